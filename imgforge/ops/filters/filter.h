// The state of the convolution filter (filter.cpp) as its line filters (filterlines.cpp)
// read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/opkit.h"
#include "ops/filters/divide.h"
#include "qeng_tags.h"

namespace imgforge::filters {

constexpr unsigned filter_max_parts = QENG_HDR_MAX_PARTS;

// One kernel, centred in the grid of the largest kernel (kw x kh, both odd).
struct FilterKernel {
    int width = 0, height = 0;  // as read, made odd
    double sum = 0;             // of the coefficients as read
    // The sum of every grid coefficient in row-then-column order: the real mode's total
    // where every tap counts, so the interior gives the bits the border loop would.
    double grid_total = 0;
    std::vector<double> coef;         // the grid, row by row (padding 0)
    std::vector<std::int64_t> icoef;  // each truncated toward zero (integer mode)
    std::int64_t divisor = 0;         // sum truncated toward zero (integer mode)
    double total_reciprocal = 0;      // 1 / grid_total when that is a power of two, else 0

    // Integer mode in 32 bits: the truncated grid, the largest |sum| and the divider of
    // |divisor|, for kernels whose sums stay inside 31 bits.
    bool fast_small = false;
    bool fast_positive = false;  // no coefficient and no bias below 0, a divisor above 0
    std::vector<std::int32_t> fast_k;
    std::uint64_t fast_bound = 0;
    ExactDivider fast_divider;
    // Real mode in integers, for whole coefficients whose sums stay small: the grid with
    // the sign that makes its total T positive, T, (2 bias + 1) T and the divider of 2T.
    bool exact = false;
    bool exact_positive = false;  // no coefficient below 0 (after the sign is made)
    std::vector<std::int32_t> exact_k;
    std::uint64_t exact_bound = 0;
    std::int64_t exact_total = 0;
    std::int32_t exact_offset = 0;
    ExactDivider exact_divider;
};

// A tap of the real interior's rows: column, coefficient, and the product row it adds
// (-1: none, multiplied where it is added).
struct FilterTap {
    int c;
    double k;
    int shared;
};

struct FilterOp;
// Computes output line f.line from the rows of the kernel's window (kh entries, row
// f.line - kh / 2 + k; rows outside the image stand for the nearest edge row).
using LineFilter = void (*)(FilterOp& f, const unsigned char* const* rows, unsigned char* out);

inline void release_filter_tags(QEngHeaderTags* t) { QEngReleaseHeaderTags(t); }

struct FilterOp {
    opkit::OpHead head;
    // Arguments.
    int has_file;
    opkit::Text file;
    int has_filter;
    opkit::List<char*> filter;
    int has_separations;
    opkit::List<int> separations;
    int has_omegatag;
    opkit::Text omegatag;
    int fast;
    int has_gaussian;
    int gaussian_width, gaussian_height;
    int has_bias;
    int bias;
    int has_sigma;
    opkit::List<int> sigma_args;
    opkit::WindowArgs window_args;
    int has_input;
    void* input;

    // Image.
    int width, height;
    unsigned parts, image_parts, mask_parts;
    unsigned bits;              // 8 or 16
    bool pixel;                 // pixel interleave (8 bits only)
    unsigned stride;            // pixel: samples of a pixel
    std::size_t plane_offset[filter_max_parts];  // planar: each part's byte offset in a line
    std::size_t line_bytes;
    std::size_t image_bytes;    // planar: the first mask plane's offset
    bool selected[filter_max_parts];
    int sigma[filter_max_parts];

    // Mode.
    bool integer, sigma_active, masked, tagged;
    std::size_t tag_offset;     // planar: byte offset of the tag plane; pixel: tag sample
    int tag_map[256];           // kernel number of each tag value, -1: copied
    opkit::Handle<QEngHeaderTags, release_filter_tags> tags;

    int kw, kh;                 // the grid: largest kernel width and height
    std::vector<FilterKernel> kernels;
    int x0, y0, x1, y1;         // the window, inclusive
    LineFilter line_filter;

    // Per line.
    int line;
    std::vector<const unsigned char*> rows;
    std::vector<double> acc;        // one sum per column (real interior)
    std::vector<double> row_values; // one input row as doubles
    // Kernel 0's taps row by row without zero coefficients (row r: real_taps from
    // real_row_start[r]), each row's coefficients given product rows, and where a row's
    // values and product rows lie in products (empty: the kernel is summed row by row).
    std::vector<FilterTap> real_taps;
    std::vector<std::size_t> real_row_start;
    std::vector<double> real_shared;
    std::vector<std::size_t> real_shared_count;
    std::vector<std::size_t> real_row_offset;
    std::vector<double> products;
    // Kernel 0 of few distinct coefficients on planar lines (real interior by classes):
    // each value, and divided by the total; its 0/1 grid; the class summed as the box less
    // the others (-1: none); the whole-number sum of each class per column; the box's
    // column sums and sliding sums' room; bias + 0.5; the margin from a whole number
    // inside which a result is made the pixel loop's way, and those columns, as bits and
    // as a list (class_value empty: not summed by classes).
    std::vector<double> class_value, class_scaled;
    std::vector<std::int32_t> class_grid;
    int class_rest = -1;
    std::vector<std::int32_t> class_sums;
    std::vector<std::int32_t> class_columns;
    std::vector<unsigned char> class_doubt;
    std::vector<std::uint32_t> class_cols;
    bool class_narrow = false;  // sums fit 16 bits unsigned
    bool class_single = false;  // finished in single precision
    double class_offset = 0, class_margin = 0;
    std::vector<std::int64_t> iacc; // one sum per column (integer)
    std::vector<std::int32_t> iacc32;
    std::vector<std::int16_t> iacc16;  // also read as unsigned 16-bit sums
};

// The line filter for the state's layout, depth, mode and mask; null for a
// pixel-interleaved 16-bit image.
LineFilter choose_line_filter(const FilterOp& f);
// Sets up the real interior's taps and buffers for kernel 0 (after the kernels are padded).
void prepare_real_interior(FilterOp& f);

}  // namespace imgforge::filters
