// Placement arithmetic shared by the operations that lay one image on another: fractions
// of a size become pixels, and every sum is made in 64 bits from saturated terms, so no
// argument, however extreme, can overflow it.
#pragma once

#include <cmath>
#include <cstdint>

namespace imgforge {

// Terms are kept within +-2^62 so that a sum or difference of two stays in 64 bits.
constexpr std::int64_t placement_limit = std::int64_t{1} << 62;

inline std::int64_t saturate_placement(std::int64_t v) {
    return v > placement_limit ? placement_limit : v < -placement_limit ? -placement_limit : v;
}

// fraction * size + 0.5, truncated; a NaN gives 0.
inline std::int64_t fraction_pixels(double fraction, std::int64_t size) {
    const double v = fraction * double(size) + 0.5;
    if (std::isnan(v)) return 0;
    if (v >= double(placement_limit)) return placement_limit;
    if (v <= -double(placement_limit)) return -placement_limit;
    return static_cast<std::int64_t>(v);
}

// A position given as pixels or, when has_fraction, as a fraction of size.
inline std::int64_t placed(int has_fraction, double fraction, int pixels, std::int64_t size) {
    return has_fraction ? fraction_pixels(fraction, size) : std::int64_t{pixels};
}

}  // namespace imgforge
