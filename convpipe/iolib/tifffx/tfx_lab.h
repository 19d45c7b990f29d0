// Lab to RGB conversion of the strip decoder (tfx_lab.cpp).
#pragma once

#include <array>
#include <cstdint>

#include "tfx_internal.h"

namespace convpipe::tfx {

enum LabKind { lab_cie = 1, lab_icc = 2, lab_itu = 3 };

struct LabRanges {
    double l_min, l_max, a_min, a_max, b_min, b_max;
};

// Components of each 8-bit sample in 1/16384 units of L*, a* and b*.
struct LabSampleTables {
    std::array<std::int32_t, 256> l, a, b;
};

LabRanges default_itu_ranges();
// The image's ITULab ranges from its Decode values; 2 for a pair whose minimum passes its
// maximum (a zero denominator or an empty range takes T.42's default).
[[nodiscard]] TfxResult itu_ranges(const Image& im, LabRanges& out);
LabSampleTables sample_tables(int kind, const LabRanges& ranges);
void lab_to_rgb(const LabSampleTables& s, std::uint8_t l, std::uint8_t a, std::uint8_t b,
                std::uint8_t rgb[3]);
// Converts rows of three 8-bit channel planes (raster word order) in place.
void lab_rows_to_rgb(const LabSampleTables& s, std::uint8_t* const planes[3], std::int32_t stride,
                     std::uint32_t rows, std::uint32_t width);

// The other way, for the writer: sRGB samples of rows of three 8-bit channel planes (raster
// word order) become Lab samples of kind in place; with one channel, grey rows become L*.
void rgb_rows_to_lab(int kind, const LabRanges& ranges, std::uint8_t* const planes[3], int channels,
                     std::int32_t stride, std::uint32_t rows, std::uint32_t width);

}  // namespace convpipe::tfx
