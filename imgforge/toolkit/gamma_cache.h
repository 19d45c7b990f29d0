// The process-wide gamma-table cache that the curve fit reads: six gamma curves (exponents
// 0.5, 0.8, 1.0, 1.2, 1.5, 2.0) for one entry count, rebuilt only when another count is
// asked for and no reader holds the tables.
#pragma once

#include <cstdint>

namespace imgforge::toolkit {

constexpr int gamma_curve_count = 6;

// A reader reference on the cache for its life, holding tables of the asked count. When
// they cannot be built, integer and real are null (and 20 is recorded).
class GammaReader {
public:
    explicit GammaReader(std::uint32_t entries);
    ~GammaReader();
    GammaReader(const GammaReader&) = delete;
    GammaReader& operator=(const GammaReader&) = delete;
    // Curve k at entry j is at k × entries + j.
    const std::uint16_t* integer = nullptr;
    const float* real = nullptr;
};

// How many times the tables were built since the process started.
std::uint64_t gamma_cache_builds();
// The count the tables are built for (0 when empty).
std::uint32_t gamma_cache_entries();

}  // namespace imgforge::toolkit
