// The seed-fill passes with a mask read inverted, for the fills from the border, whose
// mask is the background of a source that must stay unchanged. Private to the library.
#pragma once

#include "ipwstate.h"

#include <cstdint>

namespace convpipe::ip::seedfill {

// ipSeedFill4 with mask pixel p read as NOT p inside the image (width pixels) and clear
// outside it. Same arguments and codes otherwise.
IPErrorCode fill4_inverted_mask(std::uint32_t* out, const std::uint32_t* seed,
                                const std::uint32_t* mask, std::int32_t out_stride,
                                std::int32_t seed_stride, std::int32_t mask_stride,
                                std::int32_t framed_width, std::int32_t framed_height,
                                bool first_pass, std::int32_t* changed);

}  // namespace convpipe::ip::seedfill
