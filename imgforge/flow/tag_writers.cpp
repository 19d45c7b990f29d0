// Writers of the tag sections of image headers: "OmegaSegmentation" fields, "TagDefinitions"
// fields, the family-definition splitters, and the adders that place a whole family of
// tags in an image's Omega channels.
#include <cstdarg>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/memory.h"
#include "core/messages.h"
#include "flow/tags.h"
#include "qeng_hdr.h"

namespace imgforge::tags {
namespace {

// Spells a run and its value as a key: channel 1, start 2, width 3, value 5 gives
// "ch1.bit2-4.val5". A whole channel gives "ch1..val5", and a single bit set to 1 needs no value,
// as in "ch1.bit2".
std::string format_key(int channel, int start, int width, int value) {
    const std::string ch = "ch" + std::to_string(channel);
    // The start is left out because a run of eight bits can only begin at bit 0, which writable
    // enforces.
    if (width == 8) return ch + "..val" + std::to_string(value);
    if (width == 1 && value == 1) return ch + ".bit" + std::to_string(start);
    if (width == 1) return ch + ".bit" + std::to_string(start) + ".val" + std::to_string(value);
    return ch + ".bit" + std::to_string(start) + "-" + std::to_string(start + width - 1) + ".val" + std::to_string(value);
}

// Joins expression and description as one field text, such as fat  "soft tissue". A null expr
// counts as empty, and a null desc adds neither blanks nor quotes.
std::string field_text(const char* expr, const char* desc) {
    std::string text = expr != nullptr ? expr : "";
    if (desc != nullptr) text += std::string("  \"") + desc + "\"";
    return text;
}

// Whether a field of that run and value may be written: its key must read back as the
// same run (a channel of the set's tables, a run inside the byte) and the value must fit.
bool writable(int channel, int start, int width, int value) {
    if (channel < 0 || channel >= channels || start < 0 || width < 1 || width > 8 || start + width > 8) return false;
    // A width of 3 admits values up to 7.
    if (value < 0 || value > (1 << width) - 1) return false;
    return value != 0 || QEngOmegaAllowZeroTag() != 0;
}

// Null means the field was refused or could not be set, so the caller must keep its own pointer
// until it has seen the result, as write_family does.
QEHdr* set_tag(QEHdr* hdr, int channel, int start, int width, int value, const char* expr, const char* desc) {
    if (!writable(channel, start, width, value)) return nullptr;
    const std::string key = format_key(channel, start, width, value);
    return QEHdrSetHeaderParam(hdr, omega_section, key.c_str(), field_text(expr, desc).c_str());
}

// A family definition "Family.N: a b c", split.
struct Definition {
    std::string key;    // before the colon
    std::string family; // before the first dot
    // Held wider than int so that the next decimal step cannot overflow before it is capped.
    long long nbits = 0;
    // The order matters: the name at index j gets the value j + 1.
    std::vector<std::string> names;
};

// Splits def: 0 when whole, else the adders' code (-1 no dot, colon or list; -2 no names;
// -4 a width below 1 or above 8, which no 8-bit channel holds).
int split_definition(std::string_view def, Definition& d) {
    const std::size_t dot = def.find('.');
    if (dot == std::string_view::npos) return -1;
    // The search starts after the dot, so a colon before the first dot stays part of the family
    // name.
    const std::size_t colon = def.find(':', dot + 1);
    // A colon that ends the text counts as no list (-1), while blanks alone after it are a list
    // without names (-2).
    if (colon == std::string_view::npos || colon + 1 >= def.size()) return -1;
    d.key = std::string(def.substr(0, colon));
    d.family = std::string(def.substr(0, dot));
    d.nbits = 0;
    // Reading stops at the first character that is not a digit: "Tissue.3x: a" has width 3, though
    // its key stays "Tissue.3x". With no leading digit the width stays 0 and is refused below.
    for (char c : def.substr(dot + 1, colon - dot - 1)) {
        if (c < '0' || c > '9') break;
        d.nbits = std::min<long long>(d.nbits * 10 + (c - '0'), INT_MAX);
    }
    std::string_view rest = def.substr(colon + 1);
    while (!rest.empty()) {
        std::size_t i = 0;
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
        std::size_t end = i;
        while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t') ++end;
        if (end > i) d.names.emplace_back(rest.substr(i, std::min(end - i, text_max)));
        // Each pass drops at least one character, blank or not, so the loop ends even on trailing
        // blanks.
        rest = rest.substr(end);
    }
    if (d.names.empty()) return -2;
    if (d.nbits < 1 || d.nbits > 8) return -4;
    // Only 2^N - 1 values exist; the header reader would drop further names too.
    const std::size_t values = (std::size_t{1} << d.nbits) - 1;
    // For a width of 2 this keeps three names, with values 1 to 3, and drops the rest.
    if (d.names.size() > values) d.names.resize(values);
    return 0;
}

// Writes the family's "TagDefinitions" field and one field per tag at channel and start.
// -3 when memory ran out, else 0.
int write_family(QEHdr*& hdr, const Definition& d, int channel, int start) {
    // The list is rebuilt from the split names, so the definition field holds just the names that
    // get a value, already cut and limited.
    std::string list;
    for (const std::string& n : d.names) list += (list.empty() ? "" : " ") + n;
    hdr = QEHdrSetHeaderParam(hdr, tag_definitions_section, d.key.c_str(), list.c_str());
    // The field is looked up again after the write, since its presence is what tells success here.
    if (QEHdrCheckHeaderParam(hdr, tag_definitions_section, d.key.c_str()) != 1) return -3;
    for (std::size_t j = 0; j < d.names.size(); ++j) {
        const std::string expr = d.family + "." + d.names[j];
        // Values start at 1: "Tissue.2: fat bone" writes fat as 1 and bone as 2, so the rule on
        // zero values in writable does not come into play.
        const int value = static_cast<int>(j + 1);
        QEHdr* next = set_tag(hdr, channel, start, static_cast<int>(d.nbits), value, expr.c_str(), nullptr);
        // Both callers have already checked channel and run. hdr still points to the last good
        // header here, and the fields written before stay in it.
        if (next == nullptr) return -3;
        hdr = next;
        const std::string key = format_key(channel, start, static_cast<int>(d.nbits), value);
        if (QEHdrCheckHeaderParam(hdr, omega_section, key.c_str()) != 1) return -3;
    }
    return 0;
}

// Finds free bits for the family in the image's extra channels, or appends a channel, then writes
// the fields. Returns the channel number, which may be 0, or a negative code.
int total_add(const QEngHeaderTags* tags, QEngHeaderTags** new_tags, QEngImageHeader* image, const char* def,
              int* added) {
    if (added != nullptr) *added = 0;
    if (new_tags != nullptr) *new_tags = nullptr;
    if (def == nullptr || image == nullptr) return -1;
    Definition d;
    if (const int bad = split_definition(def, d); bad != 0) return bad;
    const int n = static_cast<int>(d.nbits);
    int in_use[channels];
    QEngGetOmegaTagParts(tags, in_use, channels, nullptr);
    // For a width of 3 the run is 7. With used bits 3, shifts 0 and 1 collide, and shift 2 (28) is
    // free, so start becomes 2.
    const uint32_t run = (1u << n) - 1u;
    int channel = -1, start = 0;
    for (uint32_t c = 0; c < image->extraParts && c < static_cast<uint32_t>(channels); ++c) {
        if (!in_use[c]) continue;
        for (int s = 0; s <= 8 - n; ++s)
            if ((tags->usedBits[c] & (run << s)) == 0) {
                channel = static_cast<int>(c);  // the highest channel with room wins
                start = s;
                break;
            }
    }
    if (channel < 0) {
        // Summed in 64 bits so that the three counts cannot wrap before the limit is tested.
        const uint64_t parts = uint64_t{image->imageParts} + image->maskParts + image->extraParts;
        if (image->extraParts >= static_cast<uint32_t>(channels) || parts >= QENG_HDR_MAX_PARTS) return -5;
        // The old count is the new channel's index, so it must be read before the increment below.
        // Likewise parts is the index just past the image, mask and extra parts.
        channel = static_cast<int>(image->extraParts);
        start = 0;
        image->extraParts += 1;
        image->bitsPerSample[parts] = 8;
        // At 8 bits per sample a line takes one byte per pixel.
        image->bytesPerLine[parts] = image->dimCount > 0 ? image->dims[0] : 0;
        if (added != nullptr) *added = 1;
    }
    QEHdr* hdr = image->rest;
    const int written = write_family(hdr, d, channel, start);
    // Stored before the result is tested, because write_family may have changed the header pointer
    // even when it reports a failure.
    image->rest = hdr;
    if (written != 0) return written;
    if (new_tags != nullptr) *new_tags = QEngGetHeaderTags(image->rest, nullptr);
    return channel;
}

}  // namespace
}  // namespace imgforge::tags

using namespace imgforge;
using namespace imgforge::tags;

extern "C" {

IMGFORGE_API QEHdr* QEngSetHeaderTag(QEHdr* hdr, int channel, int start, int width, int value, const char* expr,
                                     const char* desc) {
    return guard_or<QEHdr*>(nullptr, [&] { return set_tag(hdr, channel, start, width, value, expr, desc); });
}

IMGFORGE_API QEHdr* QEngSetHeaderBitTag(QEHdr* hdr, int channel, int bit, const char* expr, const char* desc) {
    return guard_or<QEHdr*>(nullptr, [&]() -> QEHdr* {
        // The same bounds as writable, checked here because this path builds its key itself and
        // does not go through set_tag.
        if (channel < 0 || channel >= channels || bit < 0 || bit > 7) return nullptr;
        const std::string key = "ch" + std::to_string(channel) + ".bit" + std::to_string(bit);
        return QEHdrSetHeaderParam(hdr, omega_section, key.c_str(), field_text(expr, desc).c_str());
    });
}

// Treats the whole channel as one run, so values go up to 255, and 0 is subject to the same rule
// as in writable.
IMGFORGE_API QEHdr* QEngSetHeaderValueTag(QEHdr* hdr, int channel, int value, const char* expr, const char* desc) {
    return QEngSetHeaderTag(hdr, channel, 0, 8, value, expr, desc);
}

// The names must end with a null of pointer type, which stops the reading loop.
IMGFORGE_API QEHdr* QEngSetHeaderTagDefs(QEHdr* hdr, const char* family, int nbits, ...) {
    if (family == nullptr) return nullptr;
    std::vector<const char*> names;
    va_list ap;
    // va_start belongs in the body of the variadic function itself, so the names are gathered
    // before the lambda runs.
    va_start(ap, nbits);
    while (const char* n = va_arg(ap, const char*)) names.push_back(n);
    va_end(ap);
    return guard_or<QEHdr*>(nullptr, [&] {
        std::string list;
        for (const char* n : names) list += (list.empty() ? "" : " ") + std::string(n);
        const std::string key = std::string(family) + "." + std::to_string(nbits);
        return QEHdrSetHeaderParam(hdr, tag_definitions_section, key.c_str(), list.c_str());
    });
}

// Splits at the first colon after the first dot without looking at the names: "Tissue.2: fat"
// gives "Tissue.2" and " fat", leading blank included. The caller owns both strings.
IMGFORGE_API int QEngTagDef2Strs(const char* def, char** key, char** list) {
    if (key != nullptr) *key = nullptr;
    if (list != nullptr) *list = nullptr;
    if (def == nullptr) return 0;
    const std::string_view d(def);
    const std::size_t dot = d.find('.');
    // A missing dot carries npos over, so the one test below covers both a missing dot and a
    // missing colon.
    const std::size_t colon = dot == std::string_view::npos ? dot : d.find(':', dot + 1);
    if (colon == std::string_view::npos) return 0;
    engine_ptr<char> k{engine_strndup(def, colon)};
    engine_ptr<char> l;
    if (!k) return 0;
    // With nothing after the colon the call still succeeds, and the list stays null.
    if (colon + 1 < d.size()) {
        l.reset(engine_strdup(def + colon + 1));
        if (!l) return 0;
    }
    // Handed over only once both copies exist, so a return of 0 leaves both outs null.
    if (key != nullptr) *key = k.release();
    if (list != nullptr) *list = l.release();
    return 1;
}

IMGFORGE_API int QEngTagDef2Parts(const char* def, char** family, int* nbits, char** names, int* count) {
    if (family != nullptr) *family = nullptr;
    if (nbits != nullptr) *nbits = 0;
    // count is read as the number of slots before it is cleared, since it later returns the number
    // of names found.
    const int slots = count != nullptr && names != nullptr ? *count : 0;
    if (count != nullptr) *count = 0;
    if (def == nullptr) return 0;
    return guard_or(0, [&] {
        const std::string_view d(def);
        const std::size_t dot = d.find('.');
        if (dot == std::string_view::npos) return 0;
        engine_ptr<char> fam{engine_strndup(def, dot)};
        if (!fam) return 0;
        // Given out before the colon is sought: "Tissue.2" returns 0 yet sets the family, which
        // the caller then owns.
        if (family != nullptr) *family = fam.release();
        const std::size_t colon = d.find(':', dot + 1);
        if (colon == std::string_view::npos) return 0;
        long long bits = 0;
        for (char c : d.substr(dot + 1, colon - dot - 1)) {
            if (c < '0' || c > '9') break;
            bits = std::min<long long>(bits * 10 + (c - '0'), INT_MAX);
        }
        if (nbits != nullptr) *nbits = static_cast<int>(bits);
        int found = 0;
        std::string_view rest = d.substr(colon + 1);
        while (!rest.empty()) {
            std::size_t i = 0;
            while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
            std::size_t end = i;
            while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t') ++end;
            if (end > i) {
                // Names are copied only into the slots the caller counted first.
                if (names != nullptr && found < slots) {
                    names[found] = engine_strndup(rest.data() + i, end - i);
                    if (names[found] == nullptr) return 0;
                }
                // Counts names beyond the slots too: three names with two slots fill two and
                // report 3. A first call with null names thus gives the size needed.
                ++found;
            }
            rest = rest.substr(end);
        }
        if (count != nullptr) *count = found;
        return 1;
    });
}

IMGFORGE_API int QEngTotalAddOmegaFamily(const QEngHeaderTags* tags, QEngHeaderTags** newTags, QEngImageHeader* image,
                                         const char* def, int* added) {
    // The fallback -3 is the code write_family uses when memory ran out.
    return guard_or(-3, [&] { return total_add(tags, newTags, image, def, added); });
}

// Places the family at the run the caller chose; unlike total_add it does not look for free bits.
// *hdr follows the header as fields are added.
IMGFORGE_API int QEngAddOmegaFamily(QEHdr** hdr, const char* def, int channel, int start) {
    if (hdr == nullptr || def == nullptr) return -1;
    return guard_or(-3, [&] {
        Definition d;
        if (const int bad = split_definition(def, d); bad != 0) return bad;
        // nbits is a long long, so the sum is computed in that type and a large start cannot
        // overflow it.
        if (channel < 0 || channel >= channels || start < 0 || start + d.nbits > 8) return -4;
        const int written = write_family(*hdr, d, channel, start);
        return written != 0 ? written : channel;
    });
}

IMGFORGE_API int QEngRmOmegaFamily(void*, void*, void*, void*) { return -1; }
IMGFORGE_API int QEngTotalRmOmegaFamily(void*, void*, void*, void*) { return -1; }

}  // extern "C"
