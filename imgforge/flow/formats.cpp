// Format requirements: parsing format lines, the default requirement of a descriptor, and
// the colour-name rules by which requirements are matched against images.
//
// A colour name is a keyword of the engine, a class name, "*", or any text an operation
// chose; a dotted name ("BuildMap.grayLinear") names a map and the colour space of its
// entries. Names are normalised once, when a line is parsed, so matching compares
// canonical spellings.
#include "flow/formats.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_messages.h"

namespace imgforge::flow {
namespace {

// A format line is cut into items at each ")" and the text after an item's "(" goes to the reader
// for that kind of value; one malformed item makes the whole line fail. A descriptor's tables can
// fill the same structure instead. For depths, interleave and compression a "*" leaves the list
// empty, so an empty list means no restriction. Colour names from lines, descriptors and image
// headers are brought to one spelling, and matching relies on it: a colour map is recognised only
// by the dot in its name. No state is kept between calls.
constexpr int max_depth_value = 4096;
constexpr std::size_t max_uniform_groups = 4;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Folds ASCII letters only, so comparisons do not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The copy is needed because a view into a line is not null-terminated, while the engine call
// takes a C string. The callers here treat code 0 as "not a keyword".
QEngColor code_of(std::string_view name) { return QEngStr2Clr(std::string(name).c_str()); }

// The class a class name stands for, or 0.
int class_query(std::string_view name) {
    if (same_text(name, class_rgb)) return QENG_CLASS_RGB;
    if (same_text(name, class_gray)) return QENG_CLASS_GRAY;
    return 0;
}

// Tries the engine's keywords first, then the class names; any other text, "*" included when it is
// no keyword, keeps its own spelling and case.
std::string normalise_part(std::string_view name) {
    if (QEngColor code = code_of(name); code != 0) {
        // Both map codes end up under one name, so the two spellings of a map compare equal later.
        if (code == QENG_COLOR_MAP) code = QENG_COLOR_BUILD_MAP;
        return QEngClr2Str(code);
    }
    if (same_text(name, class_rgb)) return std::string(class_rgb);
    if (same_text(name, class_gray)) return std::string(class_gray);
    return std::string(name);
}

// Symmetric in its arguments: equal text or a "*" on either side matches, and otherwise a class on
// one side matches the colours the engine counts in that class.
bool simple_match(std::string_view a, std::string_view b) {
    if (same_text(a, b) || a == "*" || b == "*") return true;
    const int qa = class_query(a), qb = class_query(b);
    // Equal classes have matched above, so two classes here are different ones and cannot match.
    if (qa != 0 && qb != 0) return false;
    if (qa != 0) return QEngColorQuery(code_of(b), qa) == 1;
    if (qb != 0) return QEngColorQuery(code_of(a), qb) == 1;
    return false;
}

int parts_of(std::string_view name) { return QEngGetImageParts(code_of(name)); }

// One comma list item of a depth list: a value or an inclusive range.
bool add_depths(std::string_view item, std::vector<int>& out, bool& any) {
    if (item == "*") {
        any = true;
        return true;
    }
    // Accepts a piece only if it is a number from end to end: empty text, trailing characters and
    // values too large for long long are refused.
    auto number = [](std::string_view t, int& v) {
        t = trim(t);
        long long x = 0;
        const auto r = std::from_chars(t.data(), t.data() + t.size(), x);
        if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size()) return false;
        // Clamping bounds the range loop below as well as the value: "8-99999" stops at 4096
        // instead of filling the list with every number asked for.
        v = static_cast<int>(std::clamp<long long>(x, 0, max_depth_value));
        return true;
    };
    int lo = 0, hi = 0;
    // The first dash splits the range, so a second one is left in the upper bound and fails there:
    // "8-10-12" gives 8 and the unreadable "10-12".
    const auto dash = item.find('-');
    if (dash == std::string_view::npos) {
        if (!number(item, lo)) return false;
        out.push_back(lo);
        return true;
    }
    if (!number(item.substr(0, dash), lo) || !number(item.substr(dash + 1), hi)) return false;
    // Both ends are included, so "8-10" adds 8, 9 and 10; a reversed range such as "10-8" adds
    // nothing and is not an error.
    for (int v = lo; v <= hi; ++v) out.push_back(v);
    return true;
}

// Leaves a sorted list without duplicates: "16, 8-10, 9" becomes 8, 9, 10, 16. Empty items are
// skipped.
bool parse_depths(std::string_view values, std::vector<int>& out) {
    bool any = false;
    for (std::string_view item : split_trimmed(values, ','))
        if (!item.empty() && !add_depths(item, out, any)) return false;
    // Applied after the loop so that "*" wins wherever it stands, while a bad item beside it still
    // fails the line.
    if (any) out.clear();
    std::sort(out.begin(), out.end());
    // unique drops only neighbouring equals, so it depends on the sort before it.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return true;
}

// Keeps the groups disjoint: a kind belongs to at most one of them. "image,mask,image+mask" first
// makes two groups, then the third item joins them into one.
bool parse_uniform(std::string_view values, std::vector<unsigned>& groups) {
    for (std::string_view item : split_trimmed(values, ',')) {
        if (item.empty()) continue;
        unsigned bits = 0;
        for (std::string_view word : split_trimmed(item, '+')) {
            if (same_text(word, "image")) bits |= kind_image;
            else if (same_text(word, "mask")) bits |= kind_mask;
            else if (same_text(word, "omega")) bits |= kind_omega;
        }
        // Unknown words are passed over, but an item made up of nothing else is an error.
        if (bits == 0) return false;
        auto shared = std::find_if(groups.begin(), groups.end(), [bits](unsigned g) { return (g & bits) != 0; });
        if (shared != groups.end()) {
            *shared |= bits;
            // The merged group may now share a kind with a later one.
            for (auto later = shared + 1; later != groups.end();) {
                if ((*later & *shared) != 0) {
                    *shared |= *later;
                    // Erasing behind shared leaves that iterator valid. One pass is enough,
                    // because the groups were disjoint before this item and absorbing one adds no
                    // kind held by another.
                    later = groups.erase(later);
                } else {
                    ++later;
                }
            }
        } else if (groups.size() < max_uniform_groups) {
            groups.push_back(bits);
        }
    }
    return true;
}

// Collects into flags first, so the codes come out ascending and without duplicates whatever the
// order of the words. Unknown words are ignored.
void parse_interleave(std::string_view values, std::vector<int>& codes) {
    bool seen[4] = {false, false, false, false};
    bool any = false;
    for (std::string_view word : split_trimmed(values, ',')) {
        if (word == "*") any = true;
        else if (same_text(word, "scanline")) seen[interleave_scanline] = true;
        else if (same_text(word, "pixel")) seen[interleave_pixel] = true;
        else if (same_text(word, "frame")) seen[interleave_frame] = true;
        else if (same_text(word, "compression")) seen[interleave_compression] = true;
    }
    codes.clear();
    if (any) return;
    for (int c = 0; c < 4; ++c)
        if (seen[c]) codes.push_back(c);
}

}  // namespace

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Always returns at least one piece and keeps empty ones: "a,,b" gives "a", "" and "b", so callers
// skip empties themselves. The pieces are views into text, which must outlive them.
std::vector<std::string_view> split_trimmed(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto at = text.find(separator);
        pieces.push_back(trim(text.substr(0, at)));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

// An empty line is valid and gives a requirement with nothing filled in. Unknown item names are
// ignored, but a known item given twice, or a piece with no "(", fails the line.
std::optional<FormatRequirement> parse_format_line(std::string_view line) {
    FormatRequirement r;
    enum Item { arg, photometry, image, mask, omega, padding, uniform, interleave, compression, type, items };
    // The order must follow the enum above, since the position of a name found here is used as its
    // Item value.
    static constexpr std::string_view names[items] = {"arg",     "photometry", "image",      "mask",        "omega",
                                                      "padding", "uniform",    "interleave", "compression", "type"};
    bool seen[items] = {};
    for (std::string_view piece : split_trimmed(line, ')')) {
        if (piece.empty()) continue;
        const auto open = piece.find('(');
        if (open == std::string_view::npos) return std::nullopt;
        const std::string_view name = trim(piece.substr(0, open));
        const std::string_view values = piece.substr(open + 1);
        const auto known = std::find_if(std::begin(names), std::end(names),
                                        [&](std::string_view n) { return same_text(n, name); });
        if (known == std::end(names)) continue;
        const auto item = static_cast<std::size_t>(known - std::begin(names));
        if (seen[item]) return std::nullopt;
        seen[item] = true;
        switch (item) {
            case arg:
                for (std::string_view a : split_trimmed(values, ','))
                    if (!a.empty()) r.args.emplace_back(a);
                break;
            case photometry:
                for (std::string_view c : split_trimmed(values, ','))
                    if (!c.empty()) r.photometry.push_back(normalise_colour(c));
                break;
            case image:
                if (!parse_depths(values, r.image)) return std::nullopt;
                break;
            case mask:
                if (!parse_depths(values, r.mask)) return std::nullopt;
                break;
            case omega:
                if (!parse_depths(values, r.omega)) return std::nullopt;
                break;
            case padding:
                if (!parse_depths(values, r.padding)) return std::nullopt;
                break;
            case uniform:
                if (!parse_uniform(values, r.uniform)) return std::nullopt;
                break;
            case interleave: parse_interleave(values, r.interleave); break;
            case compression:
                for (std::string_view c : split_trimmed(values, ','))
                    if (c == "*") {
                        r.compression.clear();
                        // Leaves the loop, not the switch: with "*" seen, names before it are
                        // dropped and those after it are not read.
                        break;
                    } else if (!c.empty()) {
                        r.compression.emplace_back(c);
                    }
                break;
            case type:
                for (std::string_view t : split_trimmed(values, ','))
                    if (!t.empty()) r.types.emplace_back(t);
                break;
            default: break;
        }
    }
    // Pixel interleave keeps every part of a pixel in one storage unit.
    if (r.interleave.size() == 1 && r.interleave[0] == interleave_pixel)
        r.uniform.assign(1, kind_image | kind_mask | kind_omega);
    return r;
}

// Any kind other than the two tested by name counts as "image".
bool takes_kind(const FormatRequirement& r, int kind) {
    const char* name = kind == QENG_HDR_TYPE_PIXR ? "pixr" : kind == QENG_HDR_TYPE_IMAGE_EXT ? "image_ext" : "image";
    // A line that names no kind is for the rasters every formatting operation takes, which
    // pixr, with its frame, is not.
    if (r.types.empty()) return kind != QENG_HDR_TYPE_PIXR;
    return std::any_of(r.types.begin(), r.types.end(),
                       [&](const std::string& t) { return t == "*" || same_text(t, name); });
}

bool takes_uncompressed(const FormatRequirement& r) {
    return r.compression.empty() || std::any_of(r.compression.begin(), r.compression.end(), [](const std::string& c) {
               return same_text(c, "uncompressed") || same_text(c, "none");
           });
}

// The colour table ends at a null pointer and the depth table at -1; either table may be absent,
// which leaves its lists empty.
FormatRequirement default_format(const QEngFuncDesc& desc) {
    FormatRequirement r;
    for (const char* const* c = desc.colorSpaces; c != nullptr && *c != nullptr; ++c)
        r.photometry.push_back(normalise_colour(*c));
    for (const int* d = desc.bitDepths; d != nullptr && *d != -1; ++d) r.image.push_back(*d);
    std::sort(r.image.begin(), r.image.end());
    r.mask = r.image;
    r.omega = {8};
    r.padding = {0};
    // Equality, not a bit test: the single group applies only when pixel is the one interleave the
    // descriptor allows.
    if (desc.interleaveMask == QENG_DESC_PIXEL)
        r.uniform = {kind_image | kind_mask | kind_omega};
    else
        r.uniform = {kind_image | kind_mask, kind_omega};
    // Bit c of the mask stands for interleave code c, so a mask of 5 gives codes 0 and 2.
    for (int c = 0; c < 4; ++c)
        if (desc.interleaveMask & (1 << c)) r.interleave.push_back(c);
    return r;
}

std::string normalise_colour(std::string_view name) {
    name = trim(name);
    const auto dot = name.find('.');
    if (dot != std::string_view::npos)
        return normalise_part(name.substr(0, dot)) + "." + normalise_part(name.substr(dot + 1));
    // A map named without its entries' colour space is given rgbLinear, so that a map always
    // carries a dot. The dotted case has already returned.
    if (same_text(name, "buildmap") || same_text(name, "map")) return "BuildMap.rgbLinear";
    return normalise_part(name);
}

// Both names must be dotted or neither: a plain "*" does not match "BuildMap.rgbLinear", whereas
// "BuildMap.*" does. Wildcards and classes work only after the dot, as the part before it is
// compared as text.
bool match_colour(std::string_view name, std::string_view pattern) {
    const auto nd = name.find('.'), pd = pattern.find('.');
    const bool n_dotted = nd != std::string_view::npos, p_dotted = pd != std::string_view::npos;
    if (n_dotted != p_dotted) return false;
    if (!n_dotted) return simple_match(name, pattern);
    return same_text(name.substr(0, nd + 1), pattern.substr(0, pd + 1)) &&
           simple_match(name.substr(nd + 1), pattern.substr(pd + 1));
}

// The sign tells which name has more parts: 3 against 1 gives 2, equal counts give 0. Two maps are
// compared by their entries' colour spaces, but a map against a plain colour counts the parts of
// the map image itself.
int compare_channels(std::string_view a, std::string_view b) {
    const auto ad = a.find('.'), bd = b.find('.');
    const bool a_dotted = ad != std::string_view::npos, b_dotted = bd != std::string_view::npos;
    if (a_dotted && b_dotted) return parts_of(a.substr(ad + 1)) - parts_of(b.substr(bd + 1));
    const int pa = a_dotted ? QEngGetImageParts(QENG_COLOR_BUILD_MAP) : parts_of(a);
    const int pb = b_dotted ? QEngGetImageParts(QENG_COLOR_BUILD_MAP) : parts_of(b);
    return pa - pb;
}

std::string format_text(const FormatRequirement* r) {
    if (r == nullptr) return "NULL Format\n";
    std::string t = "Format: Arg( ";
    for (const std::string& a : r->args) t += a + " ";
    t += ") Photo( ";
    for (const std::string& p : r->photometry) t += p + " ";
    t += ") ";
    // Generic over the list because the uniform groups are unsigned while the other lists hold
    // int; the groups are printed as their bit values.
    auto numbers = [&t](const char* title, const auto& list) {
        t += title;
        t += "( ";
        for (auto v : list) t += std::to_string(v) + " ";
        t += ") ";
    };
    numbers("Image", r->image);
    numbers("Mask", r->mask);
    numbers("Omega", r->omega);
    numbers("Uniform", r->uniform);
    numbers("Inter", r->interleave);
    numbers("Padding", r->padding);
    return t + "\n";
}

// The text is passed as an argument and not as the format, since names taken from a line may
// contain a percent sign.
void print_format(const FormatRequirement* r) { QEngDebug("%s", format_text(r).c_str()); }

// Gives the name in the form normalise_colour produces, map prefix included, so it can go straight
// to match_colour.
std::string photometry_name(const QEngHeaderStruct& h) {
    if (h.photometry == QENG_COLOR_UNKNOWN) {
        // An image whose colour the engine has no code for may carry its name as a header
        // parameter; without one, the engine's name for the unknown colour is used.
        const char* named = QEHdrGetHeaderParam(h.rest, "Photometry", "name");
        return named != nullptr ? normalise_colour(named) : QEngClr2Str(QENG_COLOR_UNKNOWN);
    }
    // The colour map's own reading takes the header as it stands; it changes nothing.
    if (h.photometry == QENG_COLOR_BUILD_MAP || h.photometry == QENG_COLOR_MAP)
        return std::string("BuildMap.") + QEngClr2Str(QEngGetColormapPhotometry(const_cast<QEngHeaderStruct*>(&h)));
    return QEngClr2Str(h.photometry);
}

}  // namespace imgforge::flow
