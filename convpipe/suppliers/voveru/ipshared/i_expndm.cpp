// Masking by an enlarged bilevel raster: the source expanded by 2, 4 or 8 both ways is
// ANDed word by word into the destination, with no full-size intermediate.
#include "ipexpand.h"

#include "ipshared/i_expand.h"

namespace {

using namespace convpipe::ip::expand;

template <int Factor>
IPErrorCode mask(IPWState* st, void* dst, int32_t ds, const void* src, int32_t sfw, int32_t sfh,
                 int32_t ss) {
    return with_table(st, Factor, 1, [&](const void* table) {
        rows<Factor, true>(image_start(src, ss, 1), ss, image_start(dst, ds, 1), ds, sfw - 64,
                           sfh - 64, Factor, table);
    });
}

}  // namespace

extern "C" {

IPErrorCode ipExpandAndMask2(IPWState* st, void* dst, int32_t ds, const void* src, int32_t sfw,
                             int32_t sfh, int32_t ss) {
    return mask<2>(st, dst, ds, src, sfw, sfh, ss);
}
IPErrorCode ipExpandAndMask4(IPWState* st, void* dst, int32_t ds, const void* src, int32_t sfw,
                             int32_t sfh, int32_t ss) {
    return mask<4>(st, dst, ds, src, sfw, sfh, ss);
}
IPErrorCode ipExpandAndMask8(IPWState* st, void* dst, int32_t ds, const void* src, int32_t sfw,
                             int32_t sfh, int32_t ss) {
    return mask<8>(st, dst, ds, src, sfw, sfh, ss);
}

}  // extern "C"
