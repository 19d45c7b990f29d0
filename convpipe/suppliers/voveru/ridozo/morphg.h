// Private pieces shared by the grey morphology families (morphg1, morphg2, morphg4).
#pragma once

#include "pixr.h"
#include "pixr_ops.h"
#include "strel.h"

#include <cstdint>
#include <initializer_list>

namespace convpipe::ip::greymorph {

// The farthest a hit may lie from the centre: the frame every covered sample must fall in.
constexpr std::int32_t max_reach = 32;

// Leaves a framed 8-bit buffer's frame at 0 whatever path leaves the kernel: the library
// keeps frames clear, and the kernels fill them with their border values.
class FrameZeroGuard {
public:
    FrameZeroGuard(IPWState* st, std::uint8_t* framed, std::int32_t width, std::int32_t height,
                   std::int32_t stride, std::int32_t frame)
        : st_(st), framed_(framed), width_(width), height_(height), stride_(stride), frame_(frame) {}
    FrameZeroGuard(const FrameZeroGuard&) = delete;
    FrameZeroGuard& operator=(const FrameZeroGuard&) = delete;
    ~FrameZeroGuard() { (void)fill(0); }
    [[nodiscard]] IPErrorCode fill(std::int32_t value) const {
        return pixrFillFrameBytes(st_, framed_, width_ + 2 * frame_, height_ + 2 * frame_, stride_,
                                  frame_, value);
    }

private:
    IPWState* st_;
    std::uint8_t* framed_;
    std::int32_t width_, height_, stride_, frame_;
};

// Whether every hit of the element lies within max_reach of its centre.
inline bool within_reach(const Strel& e) {
    for (std::int32_t j = 0; j < e.height; ++j)
        for (std::int32_t i = 0; i < e.width; ++i)
            if (e.rows[j][i] == STREL_CELL_HIT &&
                (i - e.centerColumn > max_reach || e.centerColumn - i > max_reach ||
                 j - e.centerRow > max_reach || e.centerRow - j > max_reach))
                return false;
    return true;
}

// Checks a source channel and a destination channel that receives the source's size (at
// most a frame narrower and lower).
inline IPErrorCode check_pair(IPWState* st, Pixr* source, Pixr* dest) {
    if (!source || !dest) return IPW_NULL_POINTER;
    for (Pixr* r : {source, dest})
        if (const IPErrorCode rc = pixrValidate(st, r, PIXR_BYTE_ORDER_0, PIXR_DEPTH_8,
                                                PIXR_CHANNELS_1, PIXR_FRAME_32))
            return rc;
    const PixrBody& s = source->u.body;
    const PixrBody& d = dest->u.body;
    if (int64_t{d.width} + d.frame < s.width || int64_t{d.height} + d.frame < s.height)
        return IPW_BAD_DIMENSIONS;
    return IPS_OK;
}

// The same, and the element's reach.
inline IPErrorCode check_channels(IPWState* st, Pixr* source, const Strel* element, Pixr* dest) {
    if (!element) return IPW_NULL_POINTER;
    if (const IPErrorCode rc = check_pair(st, source, dest)) return rc;
    if (element->width < 1 || element->height < 1 || !element->rows) return IPS_BAD_PARAMETER;
    return within_reach(*element) ? IPS_OK : IPS_BAD_PARAMETER;
}

// An element owned for one call.
struct StrelHolder {
    IPWState* st;
    Strel* e = nullptr;
    ~StrelHolder() { strelDestroy(st, &e); }
};

// Which extreme a method takes.
enum class Extreme { max, min };

}  // namespace convpipe::ip::greymorph
