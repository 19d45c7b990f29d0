// The automatic formatting operation (QEngAutoFormat): decides from the input headers
// alone which formatting operations make the inputs acceptable to another operation, and
// runs them as a composite graph, or adds them under its node of an enclosing graph.
//
// Init plans first and builds afterwards: the decision walks the inputs step by step
// (colour space, colormaps, depths, interleave, padding), recording each insertion and
// what it leaves of the input; only when the whole plan stands are nodes added. So a
// refusal never leaves half a chain in an enclosing graph, and an input needing nothing is
// linked straight from its port to the same output port, which costs the run no node.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/colour/colormap.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "flow/formats.h"
#include "io/front.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_desc.h"
#include "qeng_flowops.h"
#include "qeng_hdr.h"
#include "qeng_io.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_shape.h"

namespace imgforge::flow {
namespace {

// Bounds the parts of one input, the part positions of the plan and the byte array in padding_of.
// The refusal texts spell the limit out as 36, so they have to change along with it.
constexpr int max_parts = QENG_HDR_MAX_PARTS;
// The values serve as indexes into counts, positions_ and the per-kind lists, and as bit numbers
// in a line's uniform groups. Their order is also the order of the parts in the flat depth
// vectors, so it cannot be changed in one place alone.
enum Kind { image = 0, mask = 1, omega = 2 };

// A colormap carries its own release function, so deletion goes through the object. The null tests
// let colormap_step call this directly on whatever a failed load left behind.
struct ColormapFree {
    void operator()(QEngColormap* c) const noexcept {
        if (c != nullptr && c->free != nullptr) c->free(c);
    }
};

// One input as the plan has made it so far.
struct Input {
    // Borrowed from the caller's input list and not altered by the plan. Planned changes go into
    // the fields below, so after the first insertion those fields, not the header, describe the
    // raster.
    QEngHeaderStruct* header = nullptr;
    bool skipped = false;  // an info header or compressed data: passed through untouched
    std::string photometry;
    int counts[3] = {0, 0, 0};
    // A pixel-interleaved input holds its single sample depth repeated once per part, so the
    // vector's length equals total() in either interleave.
    std::vector<int> depths;  // image, mask, omega parts one after the other
    int kind = 0;             // header kind: an internal raster, an extended one or pixr
    int interleave = 0;
    int padding = 0;

    int total() const { return counts[image] + counts[mask] + counts[omega]; }
    // Offset of a kind's first entry in depths. With counts {3, 1, 2} the image starts at 0, the
    // mask at 3 and omega at 4. The result follows counts, so code that removes parts must slice
    // depths before it lowers a count.
    int first(Kind k) const { return k == image ? 0 : k == mask ? counts[image] : counts[image] + counts[mask]; }
};

// A node parameter as the plan records it.
struct Param {
    // The type decides which vector add_planned reads: none for flag, the first of ints for
    // number, all of ints for numbers, and strings for texts.
    enum Type { flag, number, numbers, texts } type;
    std::string name;
    std::vector<int> ints;
    std::vector<std::string> strings;
};

// One planned node: on one input (which continues from its output 0), or for maps on
// every listed input (input i of the node, continuing from its output i).
struct Insertion {
    std::string operation;
    std::vector<Param> params;
    std::vector<int> inputs;
};

// Plain values that can be copied whole, which init relies on to put back the starting state and
// plan a second time. The insertions are replayed in the order they were recorded, so each must
// suit what the earlier ones leave of its inputs.
struct Plan {
    std::vector<Insertion> insertions;
    std::vector<Input> inputs;
};

using Lines = std::vector<const FormatRequirement*>;

// A failure of the decision: the state's code family and text.
struct Refusal {
    msg code;
    std::string text;
};

// Use one object for one run: positions_ only grows, and frame_ and target_ keep what the run
// settled. The plan and the level list are held by reference and must outlive the object.
class Decision {
public:
    // debug: the insertions' lines; print: the selected lines' (a plan that may be dropped
    // prints neither).
    Decision(Plan& plan, bool debug, const std::vector<std::string>& levels, bool print = true)
        : plan_(plan), debug_(debug && print), print_(print), levels_(levels) {}

    // unframe: pixr inputs become internal rasters first even where the lines take pixr,
    // since a step after would insert an operation that does not take them.
    std::optional<Refusal> run(std::size_t primary, Lines selected, const std::optional<std::string>& target_colour,
                               const std::vector<int>& target_depths, bool unframe = false);

private:
    bool kind_step(Input& primary, Lines& selected, bool unframe);
    void framing_step();
    std::optional<Refusal> colour_step(Input& primary, Lines& selected, const std::optional<std::string>& target_colour);
    void colormap_step(const Input& primary);
    std::optional<Refusal> depth_step(Lines& selected, const std::vector<int>& target_depths);
    std::optional<Refusal> interleave_step(const Input& primary, Lines& selected);
    std::optional<Refusal> padding_step(const Input& primary, Lines& selected);

    // Records the node and nothing more. The caller must also update the matching Input fields,
    // because the later steps compare those fields with the lines and would otherwise insert the
    // same change again or miss one.
    void add(int input, std::string op, std::vector<Param> params = {}) {
        plan_.insertions.push_back({std::move(op), std::move(params), {input}});
    }
    // Called ahead of cspace, maps, channel, paper and convert insertions. It does nothing when
    // the input is already scanline, so repeated calls add one node at most. The depths need no
    // change, since they are stored per part in both interleaves.
    void to_scanline(int j) {
        Input& in = plan_.inputs[static_cast<std::size_t>(j)];
        if (in.interleave == QENG_INTERLEAVE_SCANLINE) return;
        add(j, "interleave", {{Param::flag, "scanline", {}, {}}});
        in.interleave = QENG_INTERLEAVE_SCANLINE;
    }
    // The depths are copied into the input before the same vector is moved into the parameter; the
    // other order would leave the input with an emptied list.
    void convert(int j, std::vector<int> to) {
        Input& in = plan_.inputs[static_cast<std::size_t>(j)];
        if (debug_) QEngDebug("Insert: convert %s", grouped(in, to).c_str());
        in.depths = to;
        add(j, "convert", {{Param::numbers, "to", std::move(to), {}}});
    }
    // "[ a b ][ c ][ ]\n": values by part kind.
    static std::string grouped(const int counts[3], const std::vector<int>& values) {
        // Counts {3, 0, 1} with the values 8 8 8 1 give "[ 8 8 8 ][ ][ 1 ]". The position runs on
        // across the kinds, and the bound on it ends the output early when there are fewer values
        // than parts.
        std::string t = "[";
        std::size_t at = 0;
        for (int k = 0; k < 3; ++k) {
            if (k > 0) t += " ][";
            for (int i = 0; i < counts[k] && at < values.size(); ++i) t += " " + std::to_string(values[at++]);
        }
        return t + " ]\n";
    }
    static std::string grouped(const Input& in, const std::vector<int>& values) { return grouped(in.counts, values); }

    bool unskipped(std::size_t j) const { return !plan_.inputs[j].skipped; }

    Plan& plan_;
    bool debug_;
    bool print_;
    const std::vector<std::string>& levels_;
    // The photometry name colour_step settled on, free of class names when it came from a line.
    // Inputs that do not match it are converted to it.
    std::string target_;
    bool frame_ = false;  // the lines take pixr rasters only: made last, after every other step
    // For each kind, the largest number of parts any unskipped input has, with the image count
    // raised to the number of target depths. The chosen depths are laid out by these counts, not
    // by those of a single input.
    int positions_[3] = {0, 0, 0};
};

// A line without photometry entries takes every colour. Here the line's entry is the pattern and
// the colour is what gets matched.
bool line_takes_colour(const FormatRequirement& r, std::string_view colour) {
    if (r.photometry.empty()) return true;
    return std::any_of(r.photometry.begin(), r.photometry.end(),
                       [&](const std::string& p) { return match_colour(colour, p); });
}

// Keeps the order of the lines, which matters because later choices fall to the first line that
// fits. The result can be empty, and the caller decides what that means.
Lines keep_colour(const Lines& lines, std::string_view colour) {
    Lines kept;
    for (const FormatRequirement* r : lines)
        if (line_takes_colour(*r, colour)) kept.push_back(r);
    return kept;
}

// The first photometry entry of the lines that matches pattern, or nothing.
std::optional<std::string> first_matching(const Lines& lines, std::string_view pattern) {
    // The roles are the reverse of line_takes_colour: the line's entry is tested against the
    // caller's pattern. The entry itself is returned, so a line naming a concrete colour of a
    // class yields that colour and not the class.
    for (const FormatRequirement* r : lines)
        for (const std::string& p : r->photometry)
            if (match_colour(p, pattern)) return p;
    return std::nullopt;
}

bool starts_with_map(std::string_view name) {
    // True for the bare word as well as for a name with a colour after the dot, so callers that
    // need the colour part must look for the dot themselves.
    constexpr std::string_view prefix = "BuildMap";
    return name.size() >= prefix.size() && same_text(name.substr(0, prefix.size()), prefix);
}

// Class names become the keyword of their class, alone or after the map's ".".
std::string resolve_classes(const std::string& name) {
    auto keyword = [](std::string_view part) -> std::string {
        if (same_text(part, class_rgb)) return QEngClr2Str(QENG_COLOR_RGB_LINEAR);
        if (same_text(part, class_gray)) return QEngClr2Str(QENG_COLOR_GRAY_LINEAR);
        return std::string(part);
    };
    // Only the part after the first dot is translated, so a mapped class keeps its map prefix and
    // becomes a map of the linear colour. A name that is not a class comes back as it was.
    const auto dot = name.find('.');
    if (dot == std::string::npos) return keyword(name);
    return name.substr(0, dot + 1) + keyword(std::string_view(name).substr(dot + 1));
}

// Settles on one colour for all inputs, narrows the lines to those that take it, and plans a
// cspace for each input that differs. It runs before the depth step because a conversion changes
// both the number of image parts and their depths.
std::optional<Refusal> Decision::colour_step(Input& primary, Lines& selected,
                                             const std::optional<std::string>& target_colour) {
    // The primary's colour is the starting point. A requested target replaces it only when
    // compare_channels ranks the target higher, so a request does not by itself bring the colour
    // down.
    std::string colour = primary.photometry;
    if (target_colour && compare_channels(*target_colour, colour) > 0) colour = *target_colour;
    Lines kept = keep_colour(selected, colour);
    // When any line takes the colour as it is, the primary needs no conversion unless the target
    // replaced its colour. The other inputs are still compared with it further down.
    if (!kept.empty()) {
        target_ = colour;
        selected = kept;
    } else {
        // A line with an empty photometry list would have been kept above, so each line that
        // reaches this branch names at least one colour. The refusal is therefore met only when
        // there are no lines at all, the case kind_step lets through.
        std::optional<std::string> fallback;
        for (const FormatRequirement* r : selected)
            if (!r->photometry.empty()) {
                fallback = r->photometry.front();
                break;
            }
        if (!fallback) return Refusal{msg::input_format, "QEngAutoformat: No target colorspace found"};
        // Candidates are tried from nearest to farthest: an entry of the same class in the same
        // form, mapped or plain; then the same colour in the other form; then the same class in
        // the other form; and last the first entry of the first line.
        const bool is_map = match_colour(colour, "BuildMap.*");
        const std::string gray_class = is_map ? "BuildMap.ClassGray" : "ClassGray";
        const std::string rgb_class = is_map ? "BuildMap.ClassRGB" : "ClassRGB";
        const bool gray = match_colour(colour, gray_class);
        const bool rgb = !gray && match_colour(colour, rgb_class);
        std::optional<std::string> chosen;
        if (gray || rgb) chosen = first_matching(selected, gray ? gray_class : rgb_class);
        if (!chosen) {
            // Switches between the mapped and the plain form of the same colour: a map of X
            // becomes X, and X becomes a map of X.
            const std::string alternative =
                is_map ? colour.substr(colour.find('.') + 1) : "BuildMap." + colour;
            if (first_matching(selected, alternative)) chosen = alternative;
        }
        if (!chosen) {
            // The prefix has eight letters, so index 8 is the character right after it. A dot
            // there means the fallback names the colour of its map, and then a map of the input's
            // own class is preferred to the fallback's colour.
            if (starts_with_map(*fallback) && fallback->size() > 8 && (*fallback)[8] == '.') {
                if (!is_map && gray) chosen = first_matching(selected, "BuildMap.ClassGray");
                else if (!is_map && rgb) chosen = first_matching(selected, "BuildMap.ClassRGB");
            } else if (is_map && gray) {
                chosen = first_matching(selected, "ClassGray");
            } else if (is_map && rgb) {
                chosen = first_matching(selected, "ClassRGB");
            }
            if (!chosen) chosen = fallback;
        }
        // Conversion needs a concrete colour space, so a class is resolved first, and the lines
        // are then filtered again with the concrete name.
        target_ = resolve_classes(*chosen);
        selected = keep_colour(selected, target_);
    }

    const bool map_target = starts_with_map(target_);
    // Without a dot, find returns npos and adding 1 wraps to 0, so the whole name is kept. With a
    // dot, only the text behind it remains.
    const std::string keyword = target_.substr(std::min(target_.size(), target_.find('.') + 1));
    const std::string op_colour = map_target ? (target_.find('.') == std::string::npos ? "rgbLinear" : keyword) : "";
    // A mapped image has one part. For other colours the library's count is used, and a count of
    // zero or less makes the input keep its own number of image parts below.
    int target_parts = map_target ? 1 : QEngGetImageParts(QEngStr2Clr(target_.c_str()));
    for (std::size_t j = 0; j < plan_.inputs.size(); ++j) {
        Input& in = plan_.inputs[j];
        if (in.skipped || match_colour(in.photometry, target_)) continue;
        const int jj = static_cast<int>(j);
        to_scanline(jj);
        if (in.counts[image] > 0) {
            // The image parts are brought to one common depth of 8, 16 or 32 before the
            // conversion, rounding the deepest part up. Depths 10, 10 and 12 all become 16, and a
            // single 1-bit part becomes 8. Parts that already agree on such a depth add no convert
            // node. Mask and omega depths are left alone.
            const int deepest = *std::max_element(in.depths.begin(), in.depths.begin() + in.counts[image]);
            const int depth = deepest <= 8 ? 8 : deepest <= 16 ? 16 : 32;
            if (std::any_of(in.depths.begin(), in.depths.begin() + in.counts[image], [&](int d) { return d != depth; })) {
                std::vector<int> to = in.depths;
                std::fill(to.begin(), to.begin() + in.counts[image], depth);
                convert(jj, std::move(to));
            }
        }
        std::vector<Param> params;
        if (map_target) {
            params.push_back({Param::texts, "outspace", {}, {"buildmap"}});
            params.push_back({Param::texts, "operator", {}, {op_colour}});
            std::optional<std::string> level;
            // The list holds pairs of a level followed by the colour it is meant for. An odd count
            // leaves one entry without a colour, which serves as the default when no pair matches.
            // With three entries the loop tests only the first pair, and the third is the default.
            for (std::size_t i = 0; i + 1 < levels_.size(); i += 2)
                if (match_colour(normalise_colour(levels_[i + 1]), op_colour)) {
                    level = levels_[i];
                    break;
                }
            if (!level && levels_.size() % 2 == 1) level = levels_.back();
            if (level) params.push_back({Param::texts, "levels", {}, {*level}});
        } else {
            params.push_back({Param::texts, "outspace", {}, {target_}});
        }
        if (debug_) QEngDebug("Insert: cspace %s\n", target_.c_str());
        add(jj, "cspace", std::move(params));

        // The colour conversion gives the target's parts; mask and omega follow them.
        const bool was_map = match_colour(in.photometry, "BuildMap.*");
        const int parts = target_parts > 0 ? target_parts : in.counts[image];
        // The depth of a map's part is no guide to the depth of its colours, so leaving a map
        // gives 8, as does an input without image parts. Otherwise the common depth made above
        // carries over.
        const int new_depth = was_map || in.counts[image] == 0 ? 8 : in.depths[0];
        std::vector<int> depths(static_cast<std::size_t>(parts), new_depth);
        // A gray input with a 1-bit mask has depths {8, 1} here. Converted to a three-part colour,
        // it starts with {8, 8, 8}, gets the 1 appended and ends as {8, 8, 8, 1}.
        depths.insert(depths.end(), in.depths.begin() + in.counts[image], in.depths.end());
        if (match_colour(target_, "ICCXYZ")) std::fill(depths.begin(), depths.begin() + parts, 16);
        if (depths.size() > static_cast<std::size_t>(max_parts))
            return Refusal{msg::input_format, "QEngAutoFormat: More than 36 parts after colour conversion"};
        in.depths = std::move(depths);
        in.counts[image] = parts;
        in.photometry = target_;
    }
    return std::nullopt;
}

// Mapped inputs can share later processing only when their indexes mean the same colours. This
// step compares the colormaps and joins all inputs in one maps node when they differ or when one
// could not be loaded. It relies on colour_step having made the colours agree, so testing the
// primary is enough.
void Decision::colormap_step(const Input& primary) {
    if (!match_colour(primary.photometry, "BuildMap.*")) return;
    std::vector<std::unique_ptr<QEngColormap, ColormapFree>> maps;
    std::vector<int> members;
    bool all_loaded = true;
    int widest = 0;
    for (std::size_t j = 0; j < plan_.inputs.size(); ++j) {
        if (!unskipped(j)) continue;
        members.push_back(static_cast<int>(j));
        QEngColormap* cm = nullptr;
        const int got = colour::load_colormap(plan_.inputs[j].header, &cm);
        // Memory that ran out is no map that differs: the init guard records it.
        if (got < 0) throw std::bad_alloc();
        if (got != 1 || cm == nullptr) {
            all_loaded = false;
            // The map has not reached the owning vector yet, so whatever the load left must be
            // released here.
            ColormapFree{}(cm);
            continue;
        }
        widest = std::max(widest, cm->channels);
        maps.emplace_back(cm);
    }
    bool equal = all_loaded;
    // Sized for the widest map, since both buffers are filled from maps of differing channel
    // counts, and at least 1 so that data() points at real storage even when no map was loaded.
    const auto width = static_cast<std::size_t>(std::max(widest, 1));
    std::vector<std::int32_t> a(width), b(width);
    // Only the entries two maps have in common are compared, so a 16-entry map equals a 256-entry
    // one that starts with the same 16 colours. This relation does not carry over from pair to
    // pair: two long maps can both agree with a short one and still differ further on. That is why
    // every pair is tested and not just neighbours.
    for (std::size_t x = 0; equal && x < maps.size(); ++x)
        for (std::size_t y = x + 1; equal && y < maps.size(); ++y) {
            const int common = std::min(maps[x]->entries, maps[y]->entries);
            for (int e = 0; equal && e < common; ++e) {
                // Cleared for each entry so that channels a narrower map does not fill compare as
                // 0 and not as values left from an earlier entry.
                std::fill(a.begin(), a.end(), 0);
                std::fill(b.begin(), b.end(), 0);
                QEngGetColormapValue(maps[x].get(), e, a.data());
                QEngGetColormapValue(maps[y].get(), e, b.data());
                equal = a == b;
            }
        }
    if (equal) return;
    // The node spans every member, so all of them are brought to scanline first, even those whose
    // own maps agree.
    for (int j : members) to_scanline(j);
    if (debug_) QEngDebug("Insert: maps\n");
    plan_.insertions.push_back({"maps", {{Param::flag, "combine", {}, {}}}, members});
}

// Whether a line takes these depths at the positions (image, mask, omega in turn).
bool accepts(const FormatRequirement& r, const std::vector<int>& depths, const int positions[3]) {
    // A depth of 0 marks a position that carries no part or whose part is to be dropped, and it
    // passes any list. An empty list takes any depth. The search is binary, so the lists must be
    // in ascending order.
    const std::vector<int>* lists[3] = {&r.image, &r.mask, &r.omega};
    std::size_t at = 0;
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < positions[k]; ++i, ++at) {
            const int d = depths[at];
            if (d != 0 && !lists[k]->empty() && !std::binary_search(lists[k]->begin(), lists[k]->end(), d))
                return false;
        }
    // Each group is a bit set over the kinds: the value 3 ties image and mask parts together.
    // Depths 8, 8, 16 can all be in the image list and still fail here, because 16 differs from
    // the 8 seen before it.
    for (unsigned group : r.uniform) {
        int seen = 0;
        at = 0;
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < positions[k]; ++i, ++at) {
                if (!(group & (1u << k)) || depths[at] == 0) continue;
                if (seen != 0 && depths[at] != seen) return false;
                seen = depths[at];
            }
    }
    return true;
}

// Works out the depth wanted at each part position over all inputs, picks the depths the lines
// allow at the least cost, and then plans for each input the deletions, the paper blend and the
// conversion that lead there. Afterwards only lines taking the chosen depths remain for the
// interleave and padding steps.
std::optional<Refusal> Decision::depth_step(Lines& selected, const std::vector<int>& target_depths) {
    for (const Input& in : plan_.inputs)
        if (!in.skipped)
            for (int k = 0; k < 3; ++k) positions_[k] = std::max(positions_[k], in.counts[k]);
    positions_[image] = std::max(positions_[image], static_cast<int>(target_depths.size()));
    const int total = positions_[image] + positions_[mask] + positions_[omega];
    if (total > max_parts)
        return Refusal{msg::input_format, "QEngAutoFormat: More than 36 part positions"};
    if (total == 0) return Refusal{msg::allocation, "QEngAutoformat: Error allocating temp bit buffer"};

    std::vector<int> wanted(static_cast<std::size_t>(total), 0);
    for (const Input& in : plan_.inputs) {
        if (in.skipped) continue;
        if (in.interleave == QENG_INTERLEAVE_PIXEL && !in.depths.empty()) {
            // Samples packed in one pixel share a single depth, so it counts for every position,
            // including positions this input has no part for.
            for (int& w : wanted) w = std::max(w, in.depths[0]);
            continue;
        }
        std::size_t at = 0;
        for (int k = 0; k < 3; ++k) {
            for (int i = 0; i < positions_[k]; ++i, ++at)
                if (i < in.counts[k]) wanted[at] = std::max(wanted[at], in.depths[static_cast<std::size_t>(in.first(static_cast<Kind>(k)) + i)]);
        }
    }
    // The targets come first in the image positions, and positions_[image] was raised to their
    // number, so the index stays in range. They only raise: a target of 8 leaves a 16-bit input at
    // 16.
    for (std::size_t i = 0; i < target_depths.size(); ++i) wanted[i] = std::max(wanted[i], target_depths[i]);

    std::vector<int> chosen;
    Lines taking;
    // Lines that take the wanted depths unchanged win outright, and no cost is worked out.
    for (const FormatRequirement* r : selected)
        if (accepts(*r, wanted, positions_)) taking.push_back(r);
    if (!taking.empty()) {
        chosen = wanted;
    } else {
        bool have = false;
        long long best = 0;
        for (const FormatRequirement* r : selected) {
            std::vector<int> fit = wanted;
            const std::vector<int>* lists[3] = {&r->image, &r->mask, &r->omega};
            std::size_t at = 0;
            for (int k = 0; k < 3; ++k)
                for (int i = 0; i < positions_[k]; ++i, ++at) {
                    const std::vector<int>& list = *lists[k];
                    if (list.empty()) continue;
                    // Takes the nearest listed depth that is not lower, or the largest listed one
                    // if all are lower. With the list {8, 16}, a wanted 10 becomes 16 and a wanted
                    // 32 also becomes 16. A list holding just 0 turns any wanted depth into 0,
                    // which marks the part for removal.
                    const auto up = std::lower_bound(list.begin(), list.end(), wanted[at]);
                    fit[at] = up != list.end() ? *up : list.back();
                }
            for (unsigned group : r->uniform) {
                // Members of a group are lifted to the deepest among them, never lowered, so tying
                // them together costs no data. Zeros stay as they are, or a dropped part would
                // come back.
                int top = 0;
                at = 0;
                for (int k = 0; k < 3; ++k)
                    for (int i = 0; i < positions_[k]; ++i, ++at)
                        if ((group & (1u << k)) && fit[at] != 0) top = std::max(top, fit[at]);
                at = 0;
                for (int k = 0; k < 3; ++k)
                    for (int i = 0; i < positions_[k]; ++i, ++at)
                        if ((group & (1u << k)) && fit[at] != 0) fit[at] = top;
            }
            // Raising a depth costs its difference, lowering it (which loses data) a
            // hundred times as much.
            long long cost = 0;
            // Going from three parts of 8 to 16 costs 24, and from 16 to 8 costs -2400. A raise by
            // 8 together with a drop by 8 gives 8 - 800 = -792, so the negative sign still tells
            // that data is lost.
            for (std::size_t p = 0; p < fit.size(); ++p) {
                const long long diff = fit[p] - wanted[p];
                cost += diff < 0 ? diff * 100 : diff;
            }
            // Any cost of zero or more beats a negative one. Among the former the smaller wins,
            // among the latter the one nearer to zero. Equal costs leave the earlier line in
            // place, so the order of the format lines breaks ties.
            const bool better = !have || (cost >= 0 && (best < 0 || cost < best)) || (cost < 0 && best < 0 && cost > best);
            if (better) {
                have = true;
                best = cost;
                chosen = fit;
            }
        }
        if (!have) return Refusal{msg::input_format, "QEngAutoformat: No target bit depths found"};
        for (const FormatRequirement* r : selected)
            if (accepts(*r, chosen, positions_)) taking.push_back(r);
    }
    selected = taking;

    for (std::size_t j = 0; j < plan_.inputs.size(); ++j) {
        Input& in = plan_.inputs[j];
        if (in.skipped) continue;
        const int jj = static_cast<int>(j);
        // The target of part i of kind k of this input.
        auto target_of = [&](int k, int i) {
            // The base comes from the shared positions, while depth_of uses the input's own
            // counts. With positions {3, 1, 0}, the mask of a one-part input has its depth at
            // index 1 but its target at index 3.
            int base = 0;
            for (int q = 0; q < k; ++q) base += positions_[q];
            return chosen[static_cast<std::size_t>(base + i)];
        };
        auto depth_of = [&](int k, int i) {
            return in.interleave == QENG_INTERLEAVE_PIXEL ? in.depths[0]
                                                          : in.depths[static_cast<std::size_t>(in.first(static_cast<Kind>(k)) + i)];
        };
        bool delete_parts = false, paper = false;
        // A target of 0 on an existing part means that part must go. Masks are taken out by paper,
        // while image and omega parts are deleted through channel commands.
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < in.counts[k]; ++i)
                if (target_of(k, i) == 0) (k == mask ? paper : delete_parts) = true;

        if (delete_parts) {
            to_scanline(jj);
            std::vector<std::string> commands;
            bool image_gone = false, omega_gone = false;
            for (int i = 0; i < in.counts[image]; ++i)
                if (target_of(image, i) == 0) {
                    commands.push_back("Delete Image " + std::to_string(i + 1));
                    image_gone = true;
                }
            for (int i = 0; i < in.counts[omega]; ++i)
                if (target_of(omega, i) == 0) {
                    commands.push_back("Delete Omega " + std::to_string(i + 1));
                    omega_gone = true;
                }
            // Turns the list round so that omega parts go before image parts and higher numbers
            // before lower ones. The numbers start at 1 and refer to the parts as they are now, so
            // deleting from the end keeps the remaining ones valid.
            std::reverse(commands.begin(), commands.end());
            if (debug_) QEngDebug("Insert: channel %s", grouped(positions_, chosen).c_str());
            add(jj, "channel", {{Param::texts, "command", {}, commands}});
            // One list serves all positions of a kind, so parts with a real depth drop to 0
            // together, and the kind is removed from the bookkeeping as a whole. The slices use
            // first(), which reads the counts, so the counts are zeroed only after the new vector
            // is complete.
            std::vector<int> depths;
            if (!image_gone) depths.insert(depths.end(), in.depths.begin(), in.depths.begin() + in.counts[image]);
            depths.insert(depths.end(), in.depths.begin() + in.first(mask), in.depths.begin() + in.first(omega));
            if (!omega_gone) depths.insert(depths.end(), in.depths.begin() + in.first(omega), in.depths.end());
            if (image_gone) in.counts[image] = 0;
            if (omega_gone) in.counts[omega] = 0;
            in.depths = std::move(depths);
        }
        if (paper) {
            to_scanline(jj);
            // Paper takes image and mask parts of one depth each: 1, 8 or 16.
            auto shared_depth = [&](Kind k) {
                int deepest = 0;
                for (int i = 0; i < in.counts[k]; ++i) deepest = std::max(deepest, depth_of(k, i));
                return deepest <= 1 ? 1 : deepest <= 8 ? 8 : 16;
            };
            const int image_depth = shared_depth(image), mask_depth = shared_depth(mask);
            std::vector<int> to = in.depths;
            for (int i = 0; i < in.counts[image]; ++i) to[static_cast<std::size_t>(i)] = image_depth;
            for (int i = 0; i < in.counts[mask]; ++i) to[static_cast<std::size_t>(in.first(mask) + i)] = mask_depth;
            if (to != in.depths) convert(jj, std::move(to));
            if (debug_) QEngDebug("Insert: paper\n");
            add(jj, "paper");
            // The blend uses the mask up, so its depths are cut out. The erase must come before
            // the count is zeroed, because the end of the range is computed from that count.
            in.depths.erase(in.depths.begin() + in.first(mask), in.depths.begin() + in.first(omega));
            in.counts[mask] = 0;
        }
        // Built after the removals, so it covers only the remaining parts. It also takes the parts
        // that paper needed at some other depth to their final one.
        std::vector<int> to = in.depths;
        bool differs = false;
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < in.counts[k]; ++i) {
                const int t = target_of(k, i);
                if (t != 0 && t != depth_of(k, i)) differs = true;
                to[static_cast<std::size_t>(in.first(static_cast<Kind>(k)) + i)] = t != 0 ? t : depth_of(k, i);
            }
        // Scanline form is forced only when a conversion is really needed, so a pixel-interleaved
        // input whose depths already fit keeps its interleave for the next step.
        if (differs) {
            to_scanline(jj);
            if (debug_) QEngDebug("Insert: convert %s", grouped(positions_, chosen).c_str());
            in.depths = to;
            add(jj, "convert", {{Param::numbers, "to", std::move(to), {}}});
        }
    }
    return std::nullopt;
}

// Keeps the lines whose list (an empty one takes anything) holds target; when none does,
// the target becomes the first value any line lists and the lines are kept by that.
// Nothing when no line lists a value.
std::optional<int> settle(Lines& selected, int target, std::vector<int> FormatRequirement::*list) {
    // The list is passed as a pointer to member, so the interleave and padding steps share the
    // same rule.
    auto takes = [&](const FormatRequirement* r, int value) {
        const std::vector<int>& l = r->*list;
        return l.empty() || std::find(l.begin(), l.end(), value) != l.end();
    };
    Lines kept;
    for (const FormatRequirement* r : selected)
        if (takes(r, target)) kept.push_back(r);
    if (kept.empty()) {
        const auto listing = std::find_if(selected.begin(), selected.end(),
                                          [&](const FormatRequirement* r) { return !(r->*list).empty(); });
        // Lines with an empty list take any value and were kept above, so this return is reached
        // only when no lines are left.
        if (listing == selected.end()) return std::nullopt;
        // Lines allowing only a padding of 1 against a primary with 4 make 1 the new target, and
        // all lines that take 1 are then kept, not just the one it came from.
        target = ((*listing)->*list).front();
        for (const FormatRequirement* r : selected)
            if (takes(r, target)) kept.push_back(r);
    }
    selected = kept;
    return target;
}

std::optional<Refusal> Decision::interleave_step(const Input& primary, Lines& selected) {
    // A line of one part is the same bytes in either interleave, and the readers call a
    // grey page pixel-interleaved; many operations that list every interleave check for
    // the scanline code, so such a page takes scanline form wherever the lines allow it.
    int wanted = primary.interleave;
    // The count is the planned one, so an input reduced to one part by the depth step qualifies
    // too.
    if (wanted == QENG_INTERLEAVE_PIXEL && primary.total() == 1 &&
        std::any_of(selected.begin(), selected.end(), [](const FormatRequirement* r) {
            return r->interleave.empty() || std::find(r->interleave.begin(), r->interleave.end(),
                                                      QENG_INTERLEAVE_SCANLINE) != r->interleave.end();
        }))
        wanted = QENG_INTERLEAVE_SCANLINE;
    const std::optional<int> target = settle(selected, wanted, &FormatRequirement::interleave);
    if (!target) return Refusal{msg::input_format, "QEngAutoformat: No target interleave found"};
    for (std::size_t j = 0; j < plan_.inputs.size(); ++j) {
        Input& in = plan_.inputs[j];
        if (in.skipped || in.interleave == *target) continue;
        // The test stands inside the loop, so another interleave code is refused only when an
        // input would have to be converted to it. Inputs that already have it pass.
        if (*target != QENG_INTERLEAVE_SCANLINE && *target != QENG_INTERLEAVE_PIXEL)
            return Refusal{msg::input_format, "QEngAutoFormat: Unsupported target interleave"};
        if (debug_) QEngDebug("Insert: interleave %d\n", *target);
        add(static_cast<int>(j), "interleave", {{Param::flag, *target == QENG_INTERLEAVE_PIXEL ? "pixel" : "scanline", {}, {}}});
        in.interleave = *target;
    }
    return std::nullopt;
}

std::optional<Refusal> Decision::padding_step(const Input& primary, Lines& selected) {
    const std::optional<int> target = settle(selected, primary.padding, &FormatRequirement::padding);
    if (!target) return Refusal{msg::input_format, "QEngAutoformat: No target padding found"};
    for (std::size_t j = 0; j < plan_.inputs.size(); ++j) {
        Input& in = plan_.inputs[j];
        if (in.skipped || in.padding == *target) continue;
        if (debug_) QEngDebug("Insert: pad %d\n", *target);
        // A target of 0 is asked for through the strip flag and has no alignment number. Any other
        // target is given as the alignment.
        if (*target == 0)
            add(static_cast<int>(j), "pad", {{Param::flag, "strip", {}, {}}});
        else
            add(static_cast<int>(j), "pad", {{Param::number, "align", {*target}, {}}});
        in.padding = *target;
    }
    return std::nullopt;
}

// The header kind the lines name ("type"): a pixr raster, with its frame, is what the bit-level
// operations take, and nothing else does. A pixr input the lines do not take becomes an
// internal raster first, since no other formatting operation takes pixr either; an internal
// one becomes pixr last, when the lines take pixr only. False when they take neither.
bool Decision::kind_step(Input& primary, Lines& selected, bool unframe) {
    if (selected.empty()) return true;  // the colour step says what is missing
    // Narrows the lines only when at least one of them takes the kind. A failed attempt leaves
    // them untouched, so another kind can be tried afterwards.
    auto keep = [&](int kind) {
        Lines kept;
        for (const FormatRequirement* r : selected)
            if (takes_kind(*r, kind)) kept.push_back(r);
        if (!kept.empty()) selected = kept;
        return !kept.empty();
    };
    const bool pixr_taken = std::any_of(selected.begin(), selected.end(), [](const FormatRequirement* r) {
        return takes_kind(*r, QENG_HDR_TYPE_PIXR);
    });
    // The primary's kind decides, but every pixr input is unframed, since the later steps plan for
    // all inputs alike. The recorded interleave is set as well because the inserted node delivers
    // scanline.
    if (primary.kind == QENG_HDR_TYPE_PIXR && (unframe || !pixr_taken)) {
        for (std::size_t j = 0; j < plan_.inputs.size(); ++j) {
            Input& in = plan_.inputs[j];
            if (in.skipped || in.kind != QENG_HDR_TYPE_PIXR) continue;
            if (debug_) QEngDebug("Insert: pixr scanline\n");
            add(static_cast<int>(j), "pixr", {{Param::flag, "scanline", {}, {}}});
            in.kind = QENG_HDR_TYPE_INTERNAL;
            in.interleave = QENG_INTERLEAVE_SCANLINE;
        }
    }
    // The primary is a reference into the plan, so this reads the kind the loop above may just
    // have changed. An unframed primary is therefore matched as an internal raster.
    if (keep(primary.kind)) return true;
    // Framing is only noted here and carried out by framing_step. Until then the input counts as
    // an internal raster, so the other steps can still insert their nodes.
    frame_ = primary.kind != QENG_HDR_TYPE_PIXR && keep(QENG_HDR_TYPE_PIXR);
    return frame_;
}

void Decision::framing_step() {
    if (!frame_) return;
    for (std::size_t j = 0; j < plan_.inputs.size(); ++j) {
        Input& in = plan_.inputs[j];
        if (in.skipped || in.kind == QENG_HDR_TYPE_PIXR) continue;
        if (debug_) QEngDebug("Insert: pixr\n");
        add(static_cast<int>(j), "pixr");
        in.kind = QENG_HDR_TYPE_PIXR;
    }
}

// The steps depend on this order: each narrows the lines and updates the inputs for the next one,
// so a line ruled out by colour cannot later decide a depth or padding. The primary is looked up
// anew for each call. A refusal can leave the plan partly changed, and the caller must then
// discard or restore it.
std::optional<Refusal> Decision::run(std::size_t primary, Lines selected, const std::optional<std::string>& target_colour,
                                     const std::vector<int>& target_depths, bool unframe) {
    if (print_)
        for (const FormatRequirement* r : selected) print_format(r);
    if (!kind_step(plan_.inputs[primary], selected, unframe))
        return Refusal{msg::input_format, "QEngAutoFormat: No line takes the input's header kind"};
    if (auto r = colour_step(plan_.inputs[primary], selected, target_colour)) return r;
    colormap_step(plan_.inputs[primary]);
    if (auto r = depth_step(selected, target_depths)) return r;
    if (auto r = interleave_step(plan_.inputs[primary], selected)) return r;
    if (auto r = padding_step(plan_.inputs[primary], selected)) return r;
    framing_step();
    return std::nullopt;
}

// ---- The operation ----

struct AutoFormatOp {
    opkit::OpHead head;
    io::GraphUse graph;
};

// The graph's messages become the operation's; 0 then, so that the end call still frees
// the state.
// The finish hook: an own graph closed, its message the operation's.
int close_own_graph(QEBase* base) { return io::close_graph(&base->state, opkit::op_of<AutoFormatOp>(base).graph); }

// These specs repeat the first ten of parse_specs, and the slots in init follow the same order. An
// added or moved argument must be changed in all three places.
const char* const autoformat_args[] = {"qengine:s", "dotfile:s", "required:v", "args:#s", "formats:#s", "primary:i",
                                       "target:s",  "levels:#s", "debug:",     "input:h",  nullptr};
// The descriptor's arguments and the two an enclosing graph appends.
const char* const parse_specs[] = {"qengine:s", "dotfile:s", "required:v", "args:#s",   "formats:#s",     "primary:i",
                                   "target:s",  "levels:#s", "debug:",     "input:h",   "qflow:v", "qflow_engine:v",
                                   nullptr};
const char* const autoformat_categories[] = {"formatter", nullptr};

// Owns a text handed out by the argument parser and releases it on each way out of init. Keep it a
// local and do not copy it, since both copies would release the same memory.
struct EngineText {
    char* p = nullptr;
    ~EngineText() { qeng_internal_free(p); }
};
struct EngineTexts {
    int count = 0;
    char** list = nullptr;
    ~EngineTexts() {
        for (int i = 0; list != nullptr && i < count; ++i) qeng_internal_free(list[i]);
        qeng_internal_free(list);
    }
    std::vector<std::string> strings() const {
        std::vector<std::string> out;
        // A null entry becomes an empty string and is not skipped, which keeps the positions
        // intact. The level list depends on that, because it is read in pairs.
        for (int i = 0; list != nullptr && i < count; ++i) out.emplace_back(list[i] != nullptr ? list[i] : "");
        return out;
    }
};
struct DescFree {
    void operator()(QEngFuncDesc* d) const noexcept { QEngFreeFuncDesc(d); }
};


// The header's alignment when its line bytes are those the alignment gives, else 1.
int padding_of(const QEngHeaderStruct& h, const Input& in) {
    // Needs depths and counts to be filled already, and no more than max_parts parts, the size of
    // the byte array; init checks that limit first. The width is tested before it is narrowed to
    // int.
    const int parts = in.total();
    if (parts == 0 || h.dimCount < 1 || h.dims[0] > 0x7fffffffu) return 1;
    const bool pixel = h.interleave == QENG_INTERLEAVE_PIXEL;
    int bytes[max_parts] = {};
    const int made = QEngCalcAlignedInterleaveBytesArray(pixel ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE, bytes,
                                                         static_cast<int>(h.alignment), parts, in.depths.data(),
                                                         static_cast<int>(h.dims[0]));
    if (made < 0) return 1;
    // A pixel-interleaved raster has one line size, a scanline one has a size per part. For ten
    // 8-bit samples with an alignment of 4 the computed size is 12: a header with 12 bytes per
    // line reports 4, and one with 10 reports 1.
    for (int i = 0; i < (pixel ? 1 : parts); ++i)
        if (static_cast<std::uint32_t>(bytes[i]) != h.bytesPerLine[i]) return 1;
    return static_cast<int>(h.alignment);
}

// A "target" text: one photometry name and image depths in the format-line item syntax.
bool parse_target(std::string_view text, std::optional<std::string>& colour, std::vector<int>& depths, bool& too_many) {
    bool seen_photometry = false, seen_image = false;
    // Splitting at the closing bracket turns "photometry(X) image(8,8,8)" into "photometry(X" and
    // "image(8,8,8", and each piece is then cut at its opening bracket. Items with other names are
    // ignored, while a repeated photometry or image item is an error. On false the outputs may be
    // partly filled.
    for (std::string_view piece : split_trimmed(text, ')')) {
        if (piece.empty()) continue;
        const auto open = piece.find('(');
        if (open == std::string_view::npos) return false;
        const std::string_view name = trim(piece.substr(0, open));
        const std::string_view values = piece.substr(open + 1);
        if (same_text(name, "photometry")) {
            if (seen_photometry) return false;
            seen_photometry = true;
            colour = normalise_colour(split_trimmed(values, ',').front());
        } else if (same_text(name, "image")) {
            if (seen_image) return false;
            seen_image = true;
            for (std::string_view v : split_trimmed(values, ',')) {
                if (v.empty()) continue;
                int d = 0;
                if (std::sscanf(std::string(v).c_str(), "%d", &d) != 1) return false;
                if (depths.size() == static_cast<std::size_t>(max_parts)) {
                    // Lets the caller tell this case from a malformed text, as the two are
                    // reported under different codes.
                    too_many = true;
                    return false;
                }
                depths.push_back(d);
            }
        }
    }
    return true;
}

// Turns one planned insertion into a node. For each input, at holds the node and output port where
// its chain ends so far, and each call moves that end on. Calls must therefore follow the order of
// the plan. Null means that a parameter, the node or a link could not be added.
QFlowNode* add_planned(QFlow* g, QFlowNode* root, const Insertion& ins, std::vector<std::pair<QFlowNode*, int>>& at) {
    io::Params params;
    for (const Param& p : ins.params) {
        bool ok = true;
        const char* n = p.name.c_str();
        switch (p.type) {
            // The two families of calls report success differently, the QFParams ones with 0 and
            // the QEBase ones with 1, so each result is compared with its own value.
            case Param::flag: ok = QFParams_AddFixed(&params.p, n, "") == 0; break;
            case Param::number: ok = QFParams_Add(&params.p, n, "%d", p.ints.front()) == 0; break;
            case Param::numbers:
                ok = QEBase_ParamsAddIntArray(&params.p, n, static_cast<int>(p.ints.size()), p.ints.data()) == 1;
                break;
            case Param::texts: {
                std::vector<const char*> list;
                for (const std::string& s : p.strings) list.push_back(s.c_str());
                ok = QEBase_ParamsAddCharArray(&params.p, n, static_cast<int>(list.size()), list.data()) == 1;
                break;
            }
        }
        if (!ok) return nullptr;
    }
    QFlowNode* node = nullptr;
    if (ins.inputs.size() == 1) {
        // src and port refer to the entry itself, so the entry may be overwritten only after the
        // node has been linked to the old end.
        auto& [src, port] = at[static_cast<std::size_t>(ins.inputs[0])];
        if (QFlow_DAGAddQEngEx(g, root, nullptr, ins.operation.c_str(), &params.p, 0, 0, &node, 1, src, port) != 0)
            return nullptr;
        at[static_cast<std::size_t>(ins.inputs[0])] = {node, 0};
        return node;
    }
    if (QFlow_DAGAddQEngEx(g, root, nullptr, ins.operation.c_str(), &params.p, 0, 0, &node, 0) != 0) return nullptr;
    // The ports follow the position in the list, not the input's number. With members 0 and 2,
    // input 2 enters at port 1 and continues from output 1.
    for (std::size_t i = 0; i < ins.inputs.size(); ++i) {
        auto& [src, port] = at[static_cast<std::size_t>(ins.inputs[i])];
        if (QFlow_DAGAddLink(g, src, port, node, static_cast<int>(i), 1, 0) != 0) return nullptr;
        at[static_cast<std::size_t>(ins.inputs[i])] = {node, static_cast<int>(i)};
    }
    return node;
}

// The state's message for a planned node that could not be added.
const char* add_failure(const Insertion& ins) {
    static constexpr std::pair<std::string_view, const char*> texts[] = {
        {"interleave", "Error adding Interleave"}, {"cspace", "Error adding CSpace"}, {"maps", "Error adding Maps"},
        {"channel", "Error adding Channel"},       {"paper", "Error adding Paper"},   {"convert", "Error adding Convert"},
        {"pad", "Error adding Pad"}};
    for (const auto& [op, text] : texts)
        if (ins.operation == op) return text;
    return "Error adding a formatting operation";
}

// Reads the arguments, describes the inputs, gathers the format lines, makes the plan and only
// then opens the graph and adds nodes. Each return before open_graph leaves an enclosing graph as
// it was.
int init(AutoFormatOp& op, QEngArgv argv) {
    QEngState* st = &op.head.base.state;
    int has_qengine = 0, has_dotfile = 0, has_required = 0, has_args = 0, has_formats = 0, has_primary = 0;
    int has_target = 0, has_levels = 0, debug = 0, has_input = 0, has_qflow = 0, has_node = 0;
    EngineText qengine, dotfile, target;
    EngineTexts args, formats, levels;
    void* required = nullptr;
    void* input = nullptr;
    void* qflow = nullptr;
    void* node = nullptr;
    int primary = 0;
    // The slots are matched to parse_specs by position, so both lists must stay in the same order.
    if (opkit::parse_args(argv, parse_specs,
                          {{&has_qengine, &qengine.p},
                           {&has_dotfile, &dotfile.p},
                           {&has_required, &required},
                           {&has_args, &args.count, &args.list},
                           {&has_formats, &formats.count, &formats.list},
                           {&has_primary, &primary},
                           {&has_target, &target.p},
                           {&has_levels, &levels.count, &levels.list},
                           {&debug},
                           {&has_input, &input},
                           {&has_qflow, &qflow},
                           {&has_node, &node}}) != 1)
        return fail(st, msg::arguments, -1, "Error parsing arguments.");

    auto** headers = static_cast<QEngHeaderStruct**>(input);
    // The input list ends with a null pointer, so the number of inputs is found by walking it.
    std::size_t count = 0;
    while (has_input && headers != nullptr && headers[count] != nullptr) ++count;
    if (count == 0) return fail(st, msg::input_format, -1, "QEngAutoFormat: No input images were given");
    if (primary < 0 || static_cast<std::size_t>(primary) >= count)
        return fail(st, msg::arguments, -1, "QEngAutoFormat: Primary input %d is not one of the %zu inputs.", primary,
                    count);

    Plan plan;
    plan.inputs.resize(count);
    for (std::size_t j = 0; j < count; ++j) {
        Input& in = plan.inputs[j];
        QEngHeaderStruct* h = headers[j];
        in.header = h;
        // Skipped inputs keep the empty defaults of Input and are passed over by every step. They
        // still take a place in the list, so input numbers and ports stay aligned.
        in.skipped = h->type == QENG_HDR_TYPE_INFO || h->compression != 0;
        if (in.skipped) continue;
        // Summed in 64 bits so that large header counts cannot wrap round to a small total and
        // slip past the limit. The casts to int below depend on this check.
        const std::uint64_t parts = std::uint64_t{h->imageParts} + h->maskParts + h->extraParts;
        if (parts > static_cast<std::uint64_t>(max_parts))
            return fail(st, msg::input_format, -1, "QEngAutoFormat: Input %zu has more than 36 parts.", j);
        in.counts[image] = static_cast<int>(h->imageParts);
        in.counts[mask] = static_cast<int>(h->maskParts);
        in.counts[omega] = static_cast<int>(h->extraParts);
        in.interleave = h->interleave;
        in.kind = h->type;
        for (std::size_t k = 0; k < parts; ++k)
            in.depths.push_back(static_cast<int>(
                std::min<std::uint32_t>(in.interleave == QENG_INTERLEAVE_PIXEL ? h->bitsPerSample[0] : h->bitsPerSample[k], 4096)));
        in.photometry = photometry_name(*h);
        in.padding = padding_of(*h, in);
    }

    // The requirements and the target, all before any node is added.
    std::optional<FormatRequirement> default_line;
    std::vector<FormatRequirement> lines;
    std::vector<std::string> given_args;
    std::optional<std::string> target_colour;
    std::vector<int> target_depths;
    // Without an operation, a dot file or format lines there is nothing to decide: the plan stays
    // empty, every input is linked straight through, and a given target or level list has no
    // effect.
    const bool decide = has_qengine || has_dotfile || has_formats;
    if (decide) {
        // Only the name before the colon matters for the conditions of a line, so an argument such
        // as "to:#d" is kept as "to".
        for (const std::string& a : args.strings()) given_args.push_back(a.substr(0, a.find(':')));
        auto parse_lines = [&](const char* const* texts, std::size_t n) -> int {
            for (std::size_t i = 0; i < n; ++i) {
                auto r = parse_format_line(texts[i] != nullptr ? texts[i] : "");
                if (!r) return fail(st, msg::arguments, -1, "QEngAutoFormat: Error parsing format line");
                lines.push_back(std::move(*r));
            }
            return 1;
        };
        // Explicit format lines win over an operation's name, and the name wins over a dot file.
        // With explicit lines there is no default line to fall back on.
        if (has_formats) {
            if (formats.count <= 0 || formats.list == nullptr)
                return fail(st, msg::allocation, -1, "QEngAutoFormat: Error allocating format buffer");
            if (parse_lines(formats.list, static_cast<std::size_t>(formats.count)) != 1) return -1;
        } else {
            std::unique_ptr<QEngFuncDesc, DescFree> desc(QEngAllocFuncDesc());
            if (!desc) return fail(st, msg::allocation, -1, "QEngAutoFormat: Error allocating function description.");
            if (has_qengine) {
                const char* name = qengine.p != nullptr ? qengine.p : "";
                QEngDebug("QEngine: %s\n", name);
                if (QEngFindAndReadFuncDesc(name, desc.get()) != 1)
                    return fail(st, msg::inner_operation, -1, "QEngAutoFormat: Error in reading description of %s.", name);
            } else {
                const char* path = dotfile.p != nullptr ? dotfile.p : "";
                QEngIO* file = QEngIO_FileName(path, "rb");
                if (file == nullptr) return fail(st, msg::file_open, -1, "QEngAutoFormat: Error opening given dot file");
                QEngDebug("QEngine Dotfile: %s\n", path);
                const int read = QEngReadFuncDesc(file, desc.get());
                // Closed before the result is tested, so a failed read releases the file too.
                file->close(file);
                if (read != 1)
                    return fail(st, msg::inner_operation, -1, "QEngAutoFormat: Error in reading description from %s", path);
            }
            default_line = default_format(*desc);
            std::size_t n = 0;
            while (desc->formats != nullptr && desc->formats[n] != nullptr) ++n;
            if (parse_lines(desc->formats, n) != 1) return -1;
        }
        if (has_target && target.p != nullptr) {
            bool too_many = false;
            if (!parse_target(target.p, target_colour, target_depths, too_many))
                return too_many ? fail(st, msg::input_format, -1, "QEngAutoFormat: More than 36 target depths.")
                                : fail(st, msg::arguments, -1, "%s: Malformed target list.", "autoformat");
        }
    }

    // If the primary is skipped, the next unskipped input takes its place, wrapping round: with
    // three inputs and primary 2 skipped, input 0 is tried next. When all are skipped the search
    // ends back at the primary, and the test below leaves the plan empty.
    std::size_t first = static_cast<std::size_t>(primary);
    for (std::size_t step = 0; step < count && plan.inputs[first].skipped; ++step) first = (first + 1) % count;
    if (decide && !plan.inputs[first].skipped) {
        // Holds pointers into lines and default_line, so neither may be changed from here on.
        Lines selected;
        for (const FormatRequirement& r : lines) {
            if (!takes_uncompressed(r)) continue;
            if (r.args.empty()) {
                selected.push_back(&r);
                continue;
            }
            // A line with conditions needs some arguments to be judged against. Without any it is
            // passed over, even if all its conditions are negated and would hold.
            if (given_args.empty()) continue;
            // Every condition must hold. A leading "!" asks for the argument to be absent, so "!X"
            // holds when X is not among the given names.
            const bool holds = std::all_of(r.args.begin(), r.args.end(), [&](const std::string& a) {
                const bool negated = !a.empty() && a[0] == '!';
                const std::string_view name = negated ? std::string_view(a).substr(1) : std::string_view(a);
                const bool given = std::any_of(given_args.begin(), given_args.end(),
                                               [&](const std::string& g) { return same_text(g, name); });
                return given != negated;
            });
            if (holds) selected.push_back(&r);
        }
        // Steps in only when no listed line applies. If there is none either, the empty list goes
        // on to the colour step, which refuses it.
        if (selected.empty() && default_line) selected.push_back(&*default_line);
        std::vector<std::string> level_pairs = levels.strings();
        // Kept for the second planning, and to tell which inputs were pixr at the start, since the
        // first plan may already have changed their kinds.
        const Plan before = plan;
        const bool any_pixr = std::any_of(plan.inputs.begin(), plan.inputs.end(),
                                          [](const Input& in) { return !in.skipped && in.kind == QENG_HDR_TYPE_PIXR; });
        // With a pixr input the first plan may be dropped (below): its debug lines wait.
        std::optional<Refusal> refusal =
            Decision(plan, debug != 0, level_pairs, !any_pixr).run(first, selected, target_colour, target_depths);
        if (any_pixr) {
            // A pixr input the lines take but that a step converts would reach an operation
            // that does not take pixr: the plan is made again with it an internal raster first.
            const bool converts_pixr =
                std::any_of(plan.insertions.begin(), plan.insertions.end(), [&](const Insertion& ins) {
                    return ins.operation != "pixr" &&
                           std::any_of(ins.inputs.begin(), ins.inputs.end(), [&](int j) {
                               return before.inputs[static_cast<std::size_t>(j)].kind == QENG_HDR_TYPE_PIXR;
                           });
                });
            plan = before;
            // With a pixr input this second run takes place in every case, because the first one
            // printed nothing. If the first refused or converted no pixr input, the call differs
            // only in printing and comes to the same result.
            refusal = Decision(plan, debug != 0, level_pairs)
                          .run(first, selected, target_colour, target_depths, !refusal && converts_pixr);
        }
        if (refusal) return fail(st, refusal->code, -1, "%s", refusal->text.c_str());
    }

    // The plan is final at this point. The graph is the enclosing one when the arguments name it,
    // with its node as parent, or else an own one that the finish hook closes.
    if (io::open_graph(st, argv, op.graph) != 1) return -1;
    QFlow* g = op.graph.graph;
    QFlowNode* root = op.graph.parent;
    std::vector<std::pair<QFlowNode*, int>> at;
    // Each chain starts at the parent's own input port of the same number. An entry still holding
    // the parent at the end had no node inserted.
    for (std::size_t j = 0; j < count; ++j) at.emplace_back(root, static_cast<int>(j));
    for (const Insertion& ins : plan.insertions)
        if (add_planned(g, root, ins, at) == nullptr)
            return fail(st, msg::inner_operation, -1, "%s", add_failure(ins));
    bool all_direct = true;
    for (std::size_t j = 0; j < count; ++j) {
        if (QFlow_DAGAddLink(g, at[j].first, at[j].second, root, static_cast<int>(j), 1, 0) != 0)
            return fail(st, msg::processing, -1, "Error adding output link");
        if (at[j].first != root) all_direct = false;
    }
    // Tells the caller whether any input needs formatting: 0 when every input is linked straight
    // through, 1 otherwise. It is written only after all links are made, so a failed call leaves
    // the value alone.
    if (has_required && required != nullptr) *static_cast<int*>(required) = all_direct ? 0 : 1;
    return QEBase_COMPOSITE(&op.head.base, headers, static_cast<unsigned>(count), g, root);
}

}  // namespace

extern const QEngFuncDesc autoformat_descriptor =
    opkit::Describe("autoformat", "QEngAutoFormat", QEngAutoFormat)
        .args(autoformat_args)
        .inputs(-1)
        .outputs(-1)
        .synchronous(false)
        .interleaves(QENG_DESC_ANY_INTERLEAVE)
        .about("does preprocessing to force a bit depth, color space, mapping or interleave",
               "file://${QE_RELEASE}/doc/xml/qeng/autoformat.xml")
        .categories(autoformat_categories);

}  // namespace imgforge::flow

using namespace imgforge;

extern "C" IMGFORGE_API int QEngAutoFormat(QEngArgv argv, QEngState** state) {
    return opkit::run_op<flow::AutoFormatOp>(state, "autoformat", opkit::Hooks{}.finishing(flow::close_own_graph),
                                             [&](flow::AutoFormatOp& op) { return flow::init(op, argv); });
}
