// What the segmentation-tag files share: the counted definitions, name resolution over a
// given definitions list, key parsing and the word reader. tag_defs.cpp holds the
// definitions, tag_sets.cpp the tag sets, tag_writers.cpp the header writers and adders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/textdata.h"
#include "qeng_tags.h"

namespace imgforge::tags {

constexpr std::size_t text_max = QENG_TAG_TEXT_MAX;
constexpr std::size_t word_max = QENG_TAG_WORD_MAX;
constexpr int channels = QENG_TAG_CHANNELS;

constexpr char tag_definitions_section[] = "TagDefinitions";
constexpr char omega_section[] = "OmegaSegmentation";

// A definitions list with the references that tag sets and the process hold on it; freed
// with its last reference.
struct Defs;

// A reference to the definitions in force (null when none); with load, the default file
// is read first when none are.
Defs* acquire_in_force(bool load);
Defs* retain(Defs* d);
void release(Defs* d);
const QEngTagFamily* families(const Defs* d);
// The definitions' mapping list, the noop list attached first when they have none. Null
// when memory runs out.
QEngTagMapping* mappings_or_noop(Defs* d);
// Replaces the definitions in force with those of the header's "TagDefinitions" and
// returns a reference to them; null (and nothing changed) when the header has none or
// they are refused.
Defs* replace_from_header(QEHdr* hdr);

// Resolution over one definitions list (null: nothing is found).
struct Resolved {
    uint32_t mask = 0;
    uint32_t bits = 0;
    const char* description = nullptr;
    bool found = false;
};
Resolved resolve_name(const QEngTagFamily* defs, std::string_view name);
Resolved resolve_expr(const QEngTagFamily* defs, std::string_view expr);
const QEngTagFamily* find_family(const QEngTagFamily* defs, std::string_view name);

// The next word of s (blanks skipped; a double-quoted word runs to the next quote, which
// is dropped), cut to limit characters; s moves past it. Nothing when s holds no word.
std::optional<std::string> next_word(std::string_view& s, std::size_t limit);

struct Key {
    int channel = 0, start = 0, width = 0, value = 0;
};
// An "OmegaSegmentation" key; nothing when it does not parse or names no valid run.
std::optional<Key> parse_key(std::string_view key);
// Stores the key's fields into the outs that are given.
void store_key(const Key& k, int* channel, int* start, int* width, int* value);

// The leading decimal number of s (blanks, a sign, digits), saturating at the int bounds;
// 0 when there are no digits.
long long leading_decimal(std::string_view s);

// The bytes of a text for the engine's token reader.
class StringSource final : public textdata::ByteSource {
public:
    explicit StringSource(std::string_view s) : s_(s) {}
    int get() override { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_++]) : -1; }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

// Mapping lists (tag_sets.cpp).
void free_mappings(QEngTagMapping* list) noexcept;

// Case-blind equality of ASCII names.
bool same_name(std::string_view a, std::string_view b);

// The value text of a header field node (its first value), or empty.
std::string_view field_value(const QEngUserCMData* key);
// The first section of that name at the header's top level, or null.
const QEngUserCMData* find_section(const QEHdr* hdr, const char* name);

}  // namespace imgforge::tags
