// Shared by the speck and picture tools (level filter, run filters, halftone segmentation,
// cleaning, page measures): the resolution in dpi, the check of a bilevel raster, and the references a call takes on predefined
// structuring elements, given back when the call ends.
#pragma once

#include "ipwstate.h"
#include "pixr.h"
#include "strel.h"

#include <cstdint>
#include <initializer_list>

namespace convpipe::ip {

// Dots per inch of one axis: the 16.16 resolution rounded half up.
inline std::int32_t axis_dpi(std::int32_t resolution_16_16) {
    return static_cast<std::int32_t>((std::int64_t{resolution_16_16} + 0x8000) >> 16);
}

// The page's dpi: the larger of its two axes.
inline std::int32_t page_dpi(const PixrBody& b) {
    const std::int32_t x = axis_dpi(b.xResolution), y = axis_dpi(b.yResolution);
    return x > y ? x : y;
}

// The rasters of these tools: depth 1, one channel, byte order 0, a 32-pixel frame.
inline IPErrorCode check_bilevel(IPWState* st, const Pixr* r) {
    return pixrValidate(st, r, PIXR_BYTE_ORDER_0, PIXR_DEPTH_1, PIXR_CHANNELS_1, PIXR_FRAME_32);
}

// Takes one reference on each element in the order given and releases each one taken
// when it goes, so the manager's counts are as they were before the call. The manager
// keeps an element (and its generated kernels) while any other reference stays.
class PredefinedRefs {
public:
    PredefinedRefs(IPWState* st, std::initializer_list<std::int32_t> numbers);
    PredefinedRefs(const PredefinedRefs&) = delete;
    PredefinedRefs& operator=(const PredefinedRefs&) = delete;
    ~PredefinedRefs();
    // The code of the first reference that could not be taken (0 when all were).
    [[nodiscard]] IPErrorCode status() const { return status_; }
    // The element (borrowed from the manager) into *out; the lookup's code.
    [[nodiscard]] IPErrorCode lookup(std::int32_t number, Strel** out) const;

private:
    IPWState* st_;
    std::int32_t taken_[12] = {};
    int count_ = 0;
    IPErrorCode status_ = 0;
};

}  // namespace convpipe::ip
