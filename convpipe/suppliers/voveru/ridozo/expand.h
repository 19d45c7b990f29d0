// What the expansion wrappers share.
#pragma once

#include <cstdint>
#include <limits>

namespace convpipe::ip {

// v x factor, or -1 past 2^31 - 1 (sizes and 16.16 resolutions of enlarged rasters).
inline int32_t times_factor(int32_t v, int32_t factor) {
    const int64_t r = int64_t{v} * factor;
    return r > std::numeric_limits<int32_t>::max() ? -1 : static_cast<int32_t>(r);
}

}  // namespace convpipe::ip
