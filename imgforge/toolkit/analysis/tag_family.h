// What the tag-writing analysis operations share: adding a one-bit family to an output
// header and finding where its byte lies in an output line.
#pragma once

#include <cstddef>
#include <cstdint>

#include <string_view>

#include "qeng_hdrmgr.h"
#include "qeng_tags.h"

namespace imgforge::toolkit::analysis {

// The bytes of one line over the first parts parts (scanline interleave).
std::size_t line_bytes_of(const QEngHeaderStruct& h, std::uint32_t parts);

// Where an added family's tag lies, and the line lengths around it.
struct AddedFamily {
    std::size_t in_line_bytes = 0;
    std::size_t out_line_bytes = 0;  // the input's, plus the appended part when one was added
    std::size_t tag_offset = 0;      // of the family's part within an output line
    unsigned char keep = 0, id = 0;  // clear mask and bits of family.tag
};

enum class AddFamily { added, no_memory, refused, no_id, no_part };

// Adds def ("Name.1: tag") to out, a copy of in, in a free bit of a tag part or in an
// appended 8-bit part, and fills where family.tag lies. no_part when the part it went to
// does not hold one byte a pixel or the output line passes 31 bits.
AddFamily add_tag_family(const QEngHeaderStruct& in, QEngHeaderStruct& out, const char* def, const char* family,
                         const char* tag, AddedFamily& got);

// The family names of a tag set (QEngGetOmegaTagFamily), released with it.
struct FamilyNames {
    static constexpr int most = 32;
    char* slot[most] = {};
    int count = 0;
    FamilyNames() = default;
    FamilyNames(const FamilyNames&) = delete;
    FamilyNames& operator=(const FamilyNames&) = delete;
    ~FamilyNames() { QEngReleaseTagFamily(slot, most); }
    // False when a name of the count could not be had (memory ran out).
    bool whole() const {
        for (int f = 0; f < count && f < most; ++f)
            if (slot[f] == nullptr) return false;
        return true;
    }
    bool has(std::string_view name) const {
        for (int f = 0; f < count && f < most; ++f)
            if (slot[f] != nullptr && name == slot[f]) return true;
        return false;
    }
};

// True when the header places family.tag somewhere.
bool has_tag(QEHdr* hdr, const char* family, const char* tag);

}  // namespace imgforge::toolkit::analysis
