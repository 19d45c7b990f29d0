// Colour conversions between RGB and TIFF's three Lab encodings (tfx_lab.cpp): rows of
// page rasters in fixed point, single colours in floating point, and the raster conversion
// the strip decoder and coder run on their rows.
#pragma once

#include <array>
#include <cstdint>

#include "tfx_internal.h"

struct IPWState;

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

// The other way: sRGB samples of rows of three 8-bit channel planes (raster word order)
// become Lab samples of kind in place, in fixed point; with one channel, grey rows become
// ITULab lightness samples over the L range (nothing changes for the range 0 to 100).
void rgb_rows_to_lab(int kind, const LabRanges& ranges, std::uint8_t* const planes[3], int channels,
                     std::int32_t stride, std::uint32_t rows, std::uint32_t width);
// One-channel ITULab lightness samples back to grey, in place.
void itu_lightness_rows_to_grey(const LabRanges& ranges, std::uint8_t* rows_start, std::int32_t stride,
                                std::uint32_t rows, std::uint32_t width);

// Single colours in floating point: Lab samples of kind (ranges: ITULab's, ignored for the
// others) to sRGB, and sRGB to Lab samples. Both always succeed.
void lab_colour_to_rgb(int kind, const LabRanges& ranges, const std::uint8_t lab[3], std::uint8_t rgb[3]);
void rgb_colour_to_lab(int kind, const LabRanges& ranges, const std::uint8_t rgb[3], std::uint8_t lab[3]);

// Operation word of convert_raster.
enum ConvertOp : std::uint32_t {
    convert_invert = 0x1,          // rows inverted first
    convert_interleave = 0x10,     // after converting: channels hold the pixel-interleaved stream
    convert_deinterleave = 0x20,   // before converting: that stream spread back into planes
    convert_keep_word_order = 0x100,  // the two repackings leave the word byte order alone
    convert_to_cielab = 0x1000, convert_to_icclab = 0x2000, convert_to_itulab = 0x3000,
    convert_from_cielab = 0x4000, convert_from_icclab = 0x5000, convert_from_itulab = 0x6000,
    convert_kind_mask = 0xF000
};

// Runs op on rows [first_row, first_row + row_count) of the raster (cut to its height):
// inversion, repacking and the colour conversion of bits 12 to 15 (ITULab over itu, the
// image's ranges). One-channel rasters know only the ITULab lightness. Temporary blocks come
// from lib. Returns 0; 12 for a null state; 6 for a raster of neither one nor three
// channels, or three not of 8 bits; 1 when memory runs out; the raster core's codes.
[[nodiscard]] TfxResult convert_raster(IPWState* st, TfxLibrary* lib, const LabRanges& itu, Pixr* raster,
                                       std::uint32_t op, std::uint32_t first_row, std::uint32_t row_count);

}  // namespace convpipe::tfx
