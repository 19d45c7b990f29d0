// Bilevel expansion along one axis: rows copied factor times down, or pixels repeated
// factor times across through the replication tables.
#include "ipexpand.h"

#include "ipshared/i_expand.h"
#include "ipshared/i_utils.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace convpipe::ip::expand;

// These are the factors the switch in ipExpandBinaryHorizontalDriver can dispatch; its default
// branch relies on this check to mean 16.
bool axis_factor(int32_t f) { return f == 2 || f == 4 || f == 8 || f == 16; }

// With out_rows at 1, rows() makes each row from the table and copies nothing down. The width
// serves directly as the bit count because a pixel is one bit.
template <int Factor>
void across(const void* src, int32_t ss, void* dst, int32_t ds, int32_t width, int32_t n,
            const void* table) {
    rows<Factor, false>(src, ss, dst, ds, width, n, 1, table);
}

}  // namespace

extern "C" {

IPErrorCode ipExpandRowsVertical(IPWState* st, void* dst, int32_t ds, const void* src,
                                 int32_t sfw, int32_t sfh, int32_t ss, int32_t factor) {
    if (!axis_factor(factor)) return IP_FAIL(st, IPS_BAD_PARAMETER);
    // The image and the right frame: never past the end of either framed row.
    const std::size_t bytes = static_cast<std::size_t>(
        std::max(0, std::min({(sfw + 7) / 8, ss - 4, ds - 4})));
    // Both pointers start 4 bytes into a row, which is why the length is capped at stride - 4.
    // With sfw 864 and both strides 108, 104 bytes are copied: 100 of image and 4 of right frame.
    const unsigned char* s = image_start(src, ss, 1);
    unsigned char* d = image_start(dst, ds, 1);
    // The destination pointer runs on across source rows, while the source advances once per
    // factor copies.
    for (int32_t y = 0; y < sfh - 64; ++y, s += ss)
        for (int32_t r = 0; r < factor; ++r, d += ds) std::memcpy(d, s, bytes);
    return IPS_OK;
}

IPErrorCode ipExpandBinaryHorizontalDriver(IPWState* st, void* dst, int32_t ds, const void* src,
                                           int32_t sfw, int32_t sfh, int32_t ss,
                                           int32_t factor) {
    if (!axis_factor(factor)) return IP_FAIL(st, IPS_BAD_PARAMETER);
    // The factor is known only at run time, so the table is built for it first and the switch then
    // picks the matching template.
    return with_table(st, factor, 1, [&](const void* table) {
        const unsigned char* s = image_start(src, ss, 1);
        unsigned char* d = image_start(dst, ds, 1);
        switch (factor) {
            case 2: across<2>(s, ss, d, ds, sfw - 64, sfh - 64, table); break;
            case 4: across<4>(s, ss, d, ds, sfw - 64, sfh - 64, table); break;
            case 8: across<8>(s, ss, d, ds, sfw - 64, sfh - 64, table); break;
            default: across<16>(s, ss, d, ds, sfw - 64, sfh - 64, table); break;
        }
    });
}

// The caller supplies the table for the same factor at depth 1, and pointers go straight to the
// first pixel. Each of the n source rows gives one destination row.
void ipExpandBitsRow2(IPWState*, const void* src, int32_t ss, void* dst, int32_t ds,
                      int32_t width, int32_t n, const void* table) {
    across<2>(src, ss, dst, ds, width, n, table);
}
void ipExpandBitsRow4(IPWState*, const void* src, int32_t ss, void* dst, int32_t ds,
                      int32_t width, int32_t n, const void* table) {
    across<4>(src, ss, dst, ds, width, n, table);
}
void ipExpandBitsRow8(IPWState*, const void* src, int32_t ss, void* dst, int32_t ds,
                      int32_t width, int32_t n, const void* table) {
    across<8>(src, ss, dst, ds, width, n, table);
}
// A width of 10 gives 160 bits, or 5 words: four from the first source byte and one from the
// second.
void ipExpandBitsRow16(IPWState*, const void* src, int32_t ss, void* dst, int32_t ds,
                       int32_t width, int32_t n, const void* table) {
    across<16>(src, ss, dst, ds, width, n, table);
}

}  // extern "C"
