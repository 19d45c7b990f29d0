// Exact floor division by a fixed divisor with one multiply and one shift, for the running
// sums of the box and tent filters.
#pragma once

#include <cstdint>

namespace imgforge::filters {

// floor(n / divisor) for every n below 2^31 and a divisor of 1 to 2^31: with
// l = ceil(log2 divisor), magic = ceil(2^(31 + l) / divisor) lies below 2^32 and
// magic * divisor - 2^(31 + l) < 2^l, which keeps n * magic >> (31 + l) exact.
// A power of two is a plain shift (the loops that divide by one constant split on it).
struct ExactDivider {
    std::uint64_t magic = 1;
    unsigned shift = 0;
    int pow2 = 0;  // log2 of a divisor that is a power of two, else -1

    ExactDivider() = default;
    explicit ExactDivider(std::uint64_t divisor) {
        unsigned l = 0;
        while ((std::uint64_t{1} << l) < divisor) ++l;
        shift = 31 + l;
        magic = ((std::uint64_t{1} << shift) + divisor - 1) / divisor;
        pow2 = (std::uint64_t{1} << l) == divisor ? int(l) : -1;
    }
    std::uint32_t operator()(std::uint32_t n) const {
        return pow2 >= 0 ? n >> pow2 : std::uint32_t((std::uint64_t{n} * magic) >> shift);
    }
};

}  // namespace imgforge::filters
