// The tiled appliers: 8-bit rows mapped through grey grids (luminance, with pre-curves and
// the alpha blend of additive and multiplicative correction) or colour grids (each channel
// through its own curves), with interpolation between neighbouring tiles and optional
// painting of the tiles and curves. Exports QiTileTRCApply* and QiTileColorTRCApply*.
//
// Pixels are reached through the byte iterator's plane pointers, step and stride; every
// interpolation weight of the grey applier is computed once into its weights table.
#include <algorithm>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "qi_curves.h"
#include "toolkit/status.h"

namespace imgforge::toolkit {
namespace {

// Records the error and returns its code, so a check can refuse its input in a single return.
int invalid() { return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT); }

// One chunk's channels: plane pointers of its first row, pixel step and row stride.
struct Rows {
    uint8_t* c[3];
    std::ptrdiff_t step;
    std::ptrdiff_t stride;
    bool single;

    // In grey mode each channel number leads to plane 0, so callers may ask for channels 1 and 2
    // without a test. The factors are widened before multiplying, so offsets in large images do
    // not wrap at 32 bits.
    uint8_t* at(int channel, uint32_t y, uint32_t x) const {
        return c[single ? 0 : channel] + std::ptrdiff_t(y) * stride + std::ptrdiff_t(x) * step;
    }
};

// The iterator is set up only to turn the layout into pointers, step and stride; it is never
// advanced. The pixel loops compute their own addresses from the result.
Rows rows_of(uint32_t width, uint32_t rows, int layout, int mode, uint8_t* p0, uint8_t* p1, uint8_t* p2) {
    QiByteImageIterator it;
    QiByteImageIteratorInit3Planes(&it, int(width), int(rows), layout, mode, p0, p1, p2);
    Rows r{{it.red, it.green, it.blue}, it.step, it.stride, mode == QI_COLORSPACE_GRAY};
    return r;
}

// Without branches (a max, a min, a truncation): the levels of a scanned page would
// mispredict a test at every pixel. Non-positive values and NaN give 0, 255 and above 255.
inline uint8_t clip_byte(float v) {
#if defined(__SSE2__)
    // max(a, b) is a > b ? a : b and min(a, b) a < b ? a : b, NaN falling to the second.
    const __m128 low = _mm_max_ss(_mm_set_ss(v), _mm_setzero_ps());
    // The maximum has to come first: it turns NaN into 0 before the minimum sees it. The
    // conversion truncates, so 254.9 gives 254, and callers that want rounding add 0.5 beforehand.
    return uint8_t(_mm_cvttss_si32(_mm_min_ss(low, _mm_set_ss(255.0f))));
#else
    // A comparison with NaN is false, so NaN takes the 0 branch.
    const float low = v > 0.0f ? v : 0.0f;
    return uint8_t(int(low < 255.0f ? low : 255.0f));
#endif
}

// Entries are read as unsigned, so a negative one becomes a very large weight term: -1 counts as
// about 4.29 billion, not as a small value.
inline float curve_at(const int32_t* curve, uint32_t i) { return float(uint32_t(curve[i])); }

// A weighted sum truncated toward zero, saturated to the unsigned range.
inline uint32_t to_unsigned(float v) {
    // Written as a negated test so that NaN also gives 0.
    if (!(v > 0.0f)) return 0;
    // 4294967040 is the largest float below 2^32. Converting anything that does not fit in 32 bits
    // is undefined, so values from here up saturate.
    if (v >= 4294967040.0f) return UINT32_MAX;
    return uint32_t(v);
}

// Calls row(chunk row, tile row, row within the tile) for the n chunk rows from image row
// first_row that lie in a whole tile row of the grid: the rows the painting reaches.
template <class Row>
void tile_rows(uint32_t first_row, uint32_t n, uint32_t th, uint32_t strips_y, Row&& row) {
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t ty = (first_row + k) / th;
        // Rows left over by the division belong to no tile. With 103 rows and 4 strips the grey
        // tiles are 25 high, so rows 100 to 102 give tile row 4 and are skipped.
        if (ty < strips_y) row(k, ty, (first_row + k) % th);
    }
}

// ---- The grey applier ----

constexpr int floats_per_group = 16;

// Which curves a stretch of pixels interpolates between.
enum Blend { only, vertical, horizontal, both };

// Holds the setup and the two views of one chunk. The methods only read the position; grey_chunk
// advances it.
struct Grey {
    const QiTileTRCApply& a;
    Rows in, out;

    // Pixels x0 .. x0 + n - 1 of chunk row y through the blend of the given curves, with the
    // weights of the band row (vertical, both) or of table row 0 (horizontal) at pixel j of
    // the stretch.
    template <Blend B>
    void stretch(uint32_t y, uint32_t x0, uint32_t n, const int32_t* tl, const int32_t* bl,
                 const int32_t* tr, const int32_t* br, uint32_t band_row) const {
        // The mode is settled once per stretch, so the pixel loop carries no run-time test for it.
        if (in.single)
            pixels<B, true>(y, x0, n, tl, bl, tr, br, band_row);
        else
            pixels<B, false>(y, x0, n, tl, bl, tr, br, band_row);
    }

    // Finds each pixel's luminance, looks it up in one, two or four curves, blends the results by
    // weight, then carries the change back to the channels. Curves that the blend does not use are
    // passed as null and are not read.
    template <Blend B, bool single>
    void pixels(uint32_t y, uint32_t x0, uint32_t n, const int32_t* tl, const int32_t* bl,
                const int32_t* tr, const int32_t* br, uint32_t band_row) const {
        if (n == 0) return;
        const float* table = a.weights;
        // Row 0 of the table has its whole vertical weight on the top tile, so its entries are the
        // pure horizontal weights that the horizontal blend needs.
        const float* brow = B == vertical || B == both
                                ? table + std::size_t(band_row) * a.groups * floats_per_group
                                : table;
        const std::ptrdiff_t step = in.step, out_step = out.step;
        const uint8_t* s[3] = {in.at(0, y, x0), in.at(1, y, x0), in.at(2, y, x0)};
        uint8_t* d[3] = {out.at(0, y, x0), out.at(1, y, x0), out.at(2, y, x0)};
        // A curve may hold several entries per grey level, with values on the same finer scale. At
        // scale 4, level 200 reads entry 800 and the blended value is divided by 4 afterwards.
        const uint32_t k = a.scale;
        const float kf = float(k);
        const int32_t* pre[3] = {a.redTRC, a.greenTRC, a.blueTRC};
        const float alpha = a.alpha, one_minus_alpha = a.oneMinusAlpha;
        for (uint32_t j = 0; j < n; ++j) {
            float chan[3];
            float Y;
            uint32_t index;
            if constexpr (single) {
                // A byte's truncation is the byte.
                index = s[0][std::ptrdiff_t(j) * step];
                Y = float(index);
            } else {
                // The three channels are read before one of them is written, so the luminance
                // comes from the source pixel even when source and destination are the same
                // memory.
                for (int c = 0; c < 3; ++c) {
                    const uint32_t v = s[c][std::ptrdiff_t(j) * step];
                    // The pre-curves are either all set or all null, so testing the first covers
                    // the three.
                    chan[c] = float(pre[0] != nullptr ? pre[c][v] : int32_t(v));
                }
                Y = 0.299f * chan[0] + 0.587f * chan[1] + 0.114f * chan[2];
                // The curve is indexed by the truncated luminance, while Y keeps its fraction for
                // the shift and the gain below.
                index = uint32_t(Y);
            }
            if (k != 1) index *= k;
            float Yn;
            if constexpr (B == only) {
                Yn = curve_at(tl, index);
            } else if constexpr (B == vertical) {
                // The first pixel of a table row has its whole horizontal weight on the left, so
                // slots 0 and 4 are the plain top and bottom weights for the entire stretch.
                Yn = brow[0] * curve_at(tl, index) + brow[4] * curve_at(bl, index);
            } else {
                // Weights lie in groups of four pixels: four for top left, then bottom left, top
                // right and bottom right. Pixel 6 is in group 1 at place 2 and uses slots 2, 6, 10
                // and 14.
                const float* g = brow + std::size_t(j / 4) * floats_per_group;
                const uint32_t q = j % 4;
                if constexpr (B == horizontal)
                    Yn = g[q] * curve_at(tl, index) + g[8 + q] * curve_at(tr, index);
                else
                    Yn = g[q] * curve_at(tl, index) + g[4 + q] * curve_at(bl, index) +
                         g[8 + q] * curve_at(tr, index) + g[12 + q] * curve_at(br, index);
            }
            if (k != 1) Yn = Yn / kf;
            // floor(v + 0.5) clipped to a byte: truncation gives the same for v + 0.5 > 0.
            if constexpr (single) {
                d[0][std::ptrdiff_t(j) * out_step] = clip_byte(Yn + 0.5f);
            } else {
                // Alpha blends an equal shift of the channels (0) with a common gain (1). For
                // channels 100, 50, 20 the luminance is 61.53; if the curve gives 80, the first
                // channel becomes 118.47 by shift or 130.02 by gain, and alpha 0.5 stores 124.
                const float dY = Yn - Y;
                // A luminance of 0 has no ratio. The channels are then 0 as well, so the gain used
                // makes no difference to the product.
                const float gain = Y != 0.0f ? Yn / Y : Yn;
                for (int c = 0; c < 3; ++c)
                    d[c][std::ptrdiff_t(j) * out_step] =
                        clip_byte(one_minus_alpha * (chan[c] + dY) + alpha * chan[c] * gain + 0.5f);
            }
        }
    }

    const int32_t* tile(uint32_t x, uint32_t ty) const {
        // Curves are stored tile by tile along a tile row, size entries each. The casts keep the
        // index from wrapping in 32 bits.
        return a.grid->values + (std::size_t(x) + std::size_t(ty) * a.grid->stripsX) * a.grid->size;
    }

    // One row of the chunk: the left part, the spans between tile columns, the right part.
    void row(uint32_t y, bool middle, uint32_t top, uint32_t bottom, uint32_t band_row) const {
        const uint32_t sx = a.grid->stripsX;
        const uint32_t tw = a.tileWidth;
        QiTRCMatrix m;
        // After this call column 0 is read from the right-hand fields, which is why the left part
        // below uses topRight and bottomRight.
        QiTRCMatrixInit(&m, const_cast<int32_t*>(tile(0, top)), const_cast<int32_t*>(tile(0, bottom)));
        // Left of the first column's centre there is no neighbour to blend with, so only the
        // vertical blend remains, or a single curve in the top and bottom bands.
        if (middle) stretch<vertical>(y, 0, a.leftWidth, m.topRight, m.bottomRight, nullptr, nullptr, band_row);
        else stretch<only>(y, 0, a.leftWidth, m.topRight, nullptr, nullptr, nullptr, band_row);
        uint32_t x = a.leftWidth;
        // Each step covers one tile width between the centres of columns i - 1 and i. For width
        // 103 and 4 columns the parts are 12, three times 25, and 16, which add up to the width.
        for (uint32_t i = 1; i < sx; ++i, x += tw) {
            QiTRCMatrixMoveRight(&m, const_cast<int32_t*>(tile(i, top)), const_cast<int32_t*>(tile(i, bottom)));
            if (middle) stretch<both>(y, x, tw, m.topLeft, m.bottomLeft, m.topRight, m.bottomRight, band_row);
            else stretch<horizontal>(y, x, tw, m.topLeft, nullptr, m.topRight, nullptr, band_row);
        }
        // After the last move the right-hand fields hold the last column. This part also takes the
        // pixels left over by the division.
        if (middle) stretch<vertical>(y, x, a.rightWidth, m.topRight, m.bottomRight, nullptr, nullptr, band_row);
        else stretch<only>(y, x, a.rightWidth, m.topRight, nullptr, nullptr, nullptr, band_row);
    }

    // Whole-row path: per-pixel scaling by the one tile's curve, or the pre-curves alone.
    void whole_row(uint32_t y) const {
        // Without a grid only the pre-curves act. Alpha plays no part on this path: the correction
        // is always a common gain, in whole numbers.
        const int32_t* curve = a.grid != nullptr ? a.grid->values : nullptr;
        const uint32_t k = a.scale;
        for (uint32_t x = 0; x < a.width; ++x) {
            if (in.single) {
                uint32_t v = *in.at(0, y, x);
                // The curve's value is divided back to byte scale with truncation, then capped at
                // 255.
                if (curve != nullptr) v = std::min<uint32_t>(uint32_t(curve[v * k]) / k, 255);
                *out.at(0, y, x) = uint8_t(v);
                continue;
            }
            uint32_t c[3] = {*in.at(0, y, x), *in.at(1, y, x), *in.at(2, y, x)};
            if (a.redTRC != nullptr) {
                c[0] = uint32_t(a.redTRC[c[0]]);
                c[1] = uint32_t(a.greenTRC[c[1]]);
                c[2] = uint32_t(a.blueTRC[c[2]]);
            }
            if (curve != nullptr) {
                const uint32_t i = uint32_t(0.114f * float(c[2]) + 0.587f * float(c[1]) + 0.299f * float(c[0]));
                const uint32_t d = uint32_t(curve[i * k]) / k;
                // The channels scale by d / i: with i 80 and d 120, a value of 100 becomes 150,
                // and 200 would become 300 and is capped at 255. The product is taken in 64 bits
                // so it cannot wrap, and a luminance of 0 divides by 1.
                if (d != i)
                    for (uint32_t& v : c) v = std::min<uint64_t>(uint64_t(v) * d / (i != 0 ? i : 1), 255);
            }
            for (int ch = 0; ch < 3; ++ch) *out.at(ch, y, x) = uint8_t(c[ch]);
        }
    }

    // Paints tile borders and where each tile's curve, scaled to the tile, passes.
    void paint(uint32_t y0, uint32_t first_row, uint32_t n) const {
        const uint32_t tw = a.tileWidth, th = a.tileHeight, e = a.grid->size;
        tile_rows(first_row, n, th, a.grid->stripsY, [&](uint32_t k, uint32_t ty, uint32_t r) {
            const uint32_t y = y0 + k;
            // Row r stands for the curve values from llo up to but not including lhi, with the
            // bottom row at 0. In a tile 64 high with 256-entry curves, the last row covers 0 to 4
            // and the first 252 to 256.
            uint32_t llo = uint32_t((double(th - r - 1) * e) / th);
            uint32_t lhi = uint32_t((double(th - r) * e) / th);
            // A tile taller than the curve's size would give some rows an empty range, so each row
            // covers at least one value.
            if (lhi <= llo) lhi = llo + 1;
            for (uint32_t tx = 0; tx < a.grid->stripsX; ++tx) {
                const int32_t* curve = tile(tx, ty);
                for (uint32_t i = 0; i < tw; ++i) {
                    bool on = i == 0 || i + 1 == tw || r == 0 || r + 1 == th;
                    if (!on) {
                        // Entries jlo to jhi - 1 lie under pixel column i. At least one is
                        // examined even when the tile is wider than the curve, and the end is
                        // capped at the curve's size.
                        const uint32_t jlo = uint32_t((double(i) * e) / tw);
                        const uint32_t jhi = std::min(std::max(uint32_t((double(i + 1) * e) / tw), jlo + 1), e);
                        // Column 0 is a border and never gets here, so i - 1 cannot wrap.
                        const int64_t v = curve[uint32_t((double(i - 1) * e) / tw)];
                        bool reaches = false;
                        for (uint32_t j = jlo; j < jhi && !reaches; ++j) reaches = int64_t(curve[j]) >= int64_t(llo);
                        // The curve passes through the pixel if it was still below the row's upper
                        // limit one column earlier and reaches the lower limit within this column.
                        // Steep rises are thus drawn as unbroken vertical runs.
                        on = v < int64_t(lhi) && reaches;
                    }
                    if (!on) continue;
                    const uint32_t x = tx * tw + i;
                    if (out.single) {
                        *out.at(0, y, x) = *out.at(0, y, x) >= 129 ? 0 : 255;
                        continue;
                    }
                    // The mark is black on light pixels and white on dark ones. It is judged from
                    // the corrected output, so painting has to follow the mapping of the same
                    // rows.
                    const uint32_t L = uint32_t(0.299f * float(*out.at(0, y, x)) + 0.114f * float(*out.at(2, y, x)) +
                                                0.587f * float(*out.at(1, y, x)));
                    const uint8_t f = L >= 129 ? 0 : 255;
                    for (int c = 0; c < 3; ++c) *out.at(c, y, x) = f;
                }
            }
        });
    }
};

// With one tile or no grid there is nothing to interpolate, so neither path needs the weights
// table. set_up and grey_chunk must agree on this test, because set_up leaves weights null here.
bool whole_row_path(const QiTileTRCApply& a) { return a.grid == nullptr || (a.grid->stripsX <= 1 && a.grid->stripsY <= 1); }

// The apply keeps pointers to the caller's curve values and copies nothing, so the pre-curves must
// outlive it. Three curves with at least 256 entries each are required.
int pre_curves(QiTileTRCApply& a, const QiColorTRC* pre) {
    a.redTRC = a.greenTRC = a.blueTRC = nullptr;
    if (pre == nullptr) return 0;
    if (pre->depth < 3 || pre->trcs == nullptr) return invalid();
    int32_t** fields[3] = {&a.redTRC, &a.greenTRC, &a.blueTRC};
    for (int c = 0; c < 3; ++c) {
        const QiTRC* t = pre->trcs[c];
        if (t == nullptr || t->values == nullptr || t->size < 256) return invalid();
        // The pre-curved channels index the luminance rows of the grid's curves.
        for (uint32_t i = 0; i < 256; ++i)
            if (t->values[i] < 0 || t->values[i] > 255) return invalid();
        *fields[c] = t->values;
    }
    return 0;
}

// Weights of row r and pixel j: t × l, b × l, t × q, b × q, with t and l falling from the
// tile's size by size / (size - 1) a step and the products divided by the tile's area.
void fill_weights(QiTileTRCApply& a) {
    const uint32_t tw = a.tileWidth, th = a.tileHeight;
    const float area = float(th) * float(tw);
    // The step divides by th - 1, so set_up refuses tiles under two pixels before calling this.
    // For 5 rows the step is 1.25, and t runs 5, 3.75, 2.5, 1.25, 0: all top at the first row, all
    // bottom at the last.
    const float dt = float(th) / float(th - 1);
    const float dl = float(tw) / float(tw - 1);
    float t = float(th);
    for (uint32_t r = 0; r < th; ++r, t -= dt) {
        const float b = float(th) - t;
        float* row = a.weights + std::size_t(r) * a.groups * floats_per_group;
        float l = float(tw);
        for (uint32_t j = 0; j < tw; ++j, l -= dl) {
            // Since t + b is the tile's height and l + q its width, the four weights of a pixel
            // add up to 1, apart from rounding.
            const float q = float(tw) - l;
            float* g = row + std::size_t(j / 4) * floats_per_group;
            const uint32_t s = j % 4;
            // This slot order is the one Grey::pixels reads, so the two must change together.
            g[s] = t * l / area;
            g[4 + s] = b * l / area;
            g[8 + s] = t * q / area;
            g[12 + s] = b * q / area;
        }
        // Only the last group's slots past the tile are left: zero them, not the table.
        for (uint32_t j = tw; j < a.groups * 4; ++j) {
            // A tile 25 wide needs 7 groups, or 28 places; places 25 to 27 are cleared here
            // because the table was allocated without clearing.
            float* g = row + std::size_t(j / 4) * floats_per_group;
            for (int k = 0; k < 4; ++k) g[4 * k + j % 4] = 0.0f;
        }
    }
}

int set_up(QiTileTRCApply& a, QiTileTRC* grid, float alpha, const QiColorTRC* pre, uint32_t width,
           uint32_t height, int layout, int mode) {
    // Clearing first means that an early return leaves null buffer pointers, which
    // QiTileTRCApplyFree can take. It also forgets buffers from an earlier setup, so release those
    // before setting up again.
    a = QiTileTRCApply{};
    if (width == 0 || height == 0 || layout < QI_LAYOUT_PIXEL || layout > QI_LAYOUT_PLANES) return invalid();
    // At least 256 entries are needed for each byte to have one, and this also keeps the scale at
    // 1 or more. The grid is kept by pointer and must outlive the apply.
    if (grid != nullptr && (grid->stripsX == 0 || grid->stripsY == 0 || grid->values == nullptr || grid->size < 256))
        return invalid();
    if (int r = pre_curves(a, pre); r != 0) return r;
    a.grid = grid;
    a.alpha = alpha;
    a.oneMinusAlpha = 1.0f - alpha;
    a.width = width;
    a.height = height;
    a.layout = layout;
    a.mode = mode;
    a.scale = grid != nullptr ? grid->size >> 8 : 1;
    if (whole_row_path(a)) {
        a.tileWidth = width;
        a.tileHeight = height;
        a.tileArea = width * height;
        a.leftWidth = width;
        a.boundary = height;
        a.band = 0;
        return 0;
    }
    // The division truncates. The leftover columns go to the right part, and the leftover rows are
    // shared between the top and bottom bands.
    a.tileWidth = width / grid->stripsX;
    a.tileHeight = height / grid->stripsY;
    // The weights divide by the tile's size less one.
    if (a.tileWidth < 2 || a.tileHeight < 2) return invalid();
    a.tileArea = a.tileWidth * a.tileHeight;
    a.groups = (a.tileWidth + 3) / 4;
    a.leftWidth = a.tileWidth / 2;
    a.rightWidth = width - a.tileWidth / 2 - (grid->stripsX - 1) * a.tileWidth;
    // The first band ends here. For 103 rows and 4 strips it is 25 / 2 + 3 / 2 = 13; the later
    // bands end at 38, 63 and 88, and the last one at 103.
    a.boundary = a.tileHeight / 2 + (height % grid->stripsY) / 2;
    a.quads = static_cast<float*>(QiAllocClearElements(std::size_t(a.groups) * floats_per_group, sizeof(float)));
    a.weights = static_cast<float*>(
        QiAllocElements(std::size_t(a.tileHeight) * a.groups * floats_per_group, sizeof(float)));
    if (a.quads == nullptr || a.weights == nullptr) {
        // The failed allocation has already recorded its status, so that code is returned. The
        // release below takes care of whichever buffer was obtained.
        const int r = QiErrorGetLastError();
        QiTileTRCApplyFree(&a);
        return r;
    }
    fill_weights(a);
    return 0;
}

// The position, band, band row and boundary live in the apply and carry over between calls. Chunks
// must therefore come in order from the top of the image, one pass per setup; rows past the height
// are refused.
int grey_chunk(QiTileTRCApply& a, uint32_t rows, uint8_t* const src[3], uint8_t* const dst[3]) {
    // The sum is taken in 64 bits so that a huge row count cannot wrap and pass the test.
    if (src[0] == nullptr || dst[0] == nullptr || uint64_t(a.row) + rows > a.height) return invalid();
    if (a.layout == QI_LAYOUT_PLANES && a.mode != QI_COLORSPACE_GRAY &&
        (src[1] == nullptr || src[2] == nullptr || dst[1] == nullptr || dst[2] == nullptr))
        return invalid();
    const Grey g{a, rows_of(a.width, rows, a.layout, a.mode, src[0], src[1], src[2]),
                 rows_of(a.width, rows, a.layout, a.mode, dst[0], dst[1], dst[2])};
    if (whole_row_path(a)) {
        for (uint32_t y = 0; y < rows; ++y) g.whole_row(y);
        if ((a.flags & 1) != 0 && a.grid != nullptr) g.paint(0, a.row, rows);
        a.row += rows;
        return 0;
    }
    const uint32_t sy = a.grid->stripsY;
    for (uint32_t done = 0; done < rows;) {
        // A chunk may cross band boundaries, so it is handled in pieces that each stay inside one
        // band.
        const uint32_t n = std::min(rows - done, a.boundary - a.row);
        // Band b blends tile rows b - 1 and b. The first and last bands lie beyond the outer tile
        // centres and use a single tile row.
        const bool middle = a.band != 0 && a.band != sy;
        const uint32_t top = middle ? a.band - 1 : (a.band == 0 ? 0 : sy - 1);
        const uint32_t bottom = middle ? a.band : top;
        // A middle band is exactly one tile high, so bandRow + k stays within the rows of the
        // weights table.
        for (uint32_t k = 0; k < n; ++k) g.row(done + k, middle, top, bottom, a.bandRow + k);
        if ((a.flags & 1) != 0) g.paint(done, a.row, n);
        a.row += n;
        a.bandRow += n;
        done += n;
        if (a.row == a.boundary) {
            ++a.band;
            a.bandRow = 0;
            a.boundary = a.band >= sy ? a.height : a.boundary + a.tileHeight;
        }
    }
    return 0;
}

// ---- The colour applier ----

struct Colour {
    const QiTileColorTRCApply& a;
    Rows in, out;

    // The three channels have separate arrays with the same tile layout.
    const int32_t* curve(int channel, uint32_t x, uint32_t ty) const {
        const int32_t* arrays[3] = {a.grid->red, a.grid->green, a.grid->blue};
        return arrays[channel] + (std::size_t(x) + std::size_t(ty) * a.grid->stripsX) * a.grid->size;
    }

    // Pixels [x0, x0 + n) of chunk row y between tile columns left and right (equal for one
    // column) and tile rows top and bottom, v the top row's weight.
    void span(uint32_t y, uint32_t x0, uint32_t n, uint32_t left, uint32_t right, uint32_t top, uint32_t bottom,
              float v) const {
        // Equal column or row numbers mean that no blend is needed in that direction. The choice
        // is made once per span, so the pixel loop has no such test.
        const bool across = left != right, down = top != bottom;
        if (across && down) pixels<true, true>(y, x0, n, left, right, top, bottom, v);
        else if (across) pixels<true, false>(y, x0, n, left, right, top, bottom, v);
        else if (down) pixels<false, true>(y, x0, n, left, right, top, bottom, v);
        else pixels<false, false>(y, x0, n, left, right, top, bottom, v);
    }

    // The three channels of a pixel share its weights, stepped once a pixel: the same
    // sequence each channel's own stepping gave, at a third of the dependent additions.
    template <bool across, bool down>
    void pixels(uint32_t y, uint32_t x0, uint32_t n, uint32_t left, uint32_t right, uint32_t top, uint32_t bottom,
                float v) const {
        const float inv = a.invTileWidth;
        const int32_t *tl[3], *tr[3], *bl[3], *br[3];
        const uint8_t* src[3];
        uint8_t* dst[3];
        for (int c = 0; c < 3; ++c) {
            tl[c] = curve(c, left, top);
            tr[c] = curve(c, right, top);
            bl[c] = curve(c, left, bottom);
            br[c] = curve(c, right, bottom);
            src[c] = in.at(c, y, x0);
            dst[c] = out.at(c, y, x0);
        }
        const std::ptrdiff_t step = in.step, out_step = out.step;
        float h = 1.0f;
        // The span starts with its whole weight on the left column, split v to 1 - v between top
        // and bottom. Each pixel moves 1/tw of it to the right column, and the sum stays at 1
        // apart from rounding.
        float wtl = v, wbl = 1.0f - v, wtr = 0.0f, wbr = 0.0f;
        const float dtop = v * inv, dbottom = (1.0f - v) * inv;
        for (uint32_t j = 0; j < n; ++j) {
            for (int c = 0; c < 3; ++c) {
                const uint32_t s = src[c][std::ptrdiff_t(j) * step];
                uint32_t r;
                if constexpr (across && down)
                    r = to_unsigned(wtl * curve_at(tl[c], s) + wbl * curve_at(bl[c], s) +
                                    wtr * curve_at(tr[c], s) + wbr * curve_at(br[c], s));
                else if constexpr (across)
                    r = to_unsigned(h * curve_at(tl[c], s) + (1.0f - h) * curve_at(tr[c], s));
                else if constexpr (down)
                    r = to_unsigned(v * curve_at(tl[c], s) + (1.0f - v) * curve_at(bl[c], s));
                else
                    r = uint32_t(tl[c][s]);
                // Only the low eight bits are kept, with no clipping: 300 would come out as 44.
                // The grid's curves therefore need values within 0 to 255.
                dst[c][std::ptrdiff_t(j) * out_step] = uint8_t(r & 0xFF);
            }
            if constexpr (across && down) {
                wtl -= dtop;
                wtr += dtop;
                wbl -= dbottom;
                wbr += dbottom;
            } else if constexpr (across) {
                // Without a vertical blend one running weight is enough; the right column gets
                // what is left of 1.
                h -= inv;
            }
        }
    }

    void row(uint32_t y, uint32_t top, uint32_t bottom, float v) const {
        const uint32_t sx = a.grid->stripsX, tw = a.tileWidth, width = a.width;
        uint32_t x = 0;
        const auto run = [&](uint32_t n, uint32_t left, uint32_t right) {
            // Tile widths are rounded and may add up to more than the image, so each piece is cut
            // at the right edge.
            n = std::min(n, width - x);
            span(y, x, n, left, right, top, bottom, v);
            x += n;
        };
        run(tw / 2, 0, 0);
        // For width 103 and 4 columns the tile is 26 wide: 13 pixels of the first column, three
        // spans of 26 reaching 91, then 12 pixels of the last column.
        for (uint32_t i = 1; i < sx && x < width; ++i) run(tw, i - 1, i);
        if (x < width) run(width - x, sx - 1, sx - 1);
    }

    void paint(uint32_t y0, uint32_t first_row, uint32_t n) const {
        const uint32_t tw = a.tileWidth, th = a.tileHeight;
        tile_rows(first_row, n, th, a.grid->stripsY, [&](uint32_t k, uint32_t ty, uint32_t r) {
            const uint32_t y = y0 + k;
            // The row's height within the tile on a scale of 0 to 255, with the bottom row at 0.
            const double level = double((uint64_t(th - r - 1) * 256u) / th);
            for (uint32_t tx = 0; tx < a.grid->stripsX; ++tx) {
                const int32_t* red = curve(0, tx, ty);
                for (uint32_t j = 0; j < tw; ++j) {
                    const uint64_t x = uint64_t(tx) * tw + j;
                    // A rounded-up tile can extend past the right edge, so the rest of its columns
                    // are skipped.
                    if (x >= a.width) break;
                    bool on = j == 0 || j + 1 == tw || r == 0 || r + 1 == th;
                    if (!on) {
                        const uint32_t index = uint32_t((uint64_t(j) * 256u) / tw);
                        const double h = red[index];
                        const double m = index > 254 ? 256.0 : double(red[index + 1]);
                        // A pixel is marked where the level lies between this entry and the next,
                        // so only rising or flat parts show. Only the red curve is drawn. The last
                        // entry is treated as if 256 followed it.
                        on = h <= level && level <= m;
                    }
                    if (!on) continue;
                    const uint32_t L = uint32_t(0.299f * float(*out.at(0, y, uint32_t(x))) +
                                                0.114f * float(*out.at(2, y, uint32_t(x))) +
                                                0.587f * float(*out.at(1, y, uint32_t(x))));
                    const uint8_t f = L < 129 ? 255 : 0;
                    for (int c = 0; c < 3; ++c) *out.at(c, y, uint32_t(x)) = f;
                }
            }
        });
    }
};

int colour_chunk(QiTileColorTRCApply& a, uint32_t rows, uint8_t* src, uint8_t* dst) {
    // An apply made without a grid has a null grid and zero tile sizes, and is refused here until
    // it has been set up.
    if (a.grid == nullptr || a.tileWidth == 0 || src == nullptr || dst == nullptr ||
        uint64_t(a.row) + rows > a.height)
        return invalid();
    // The layouts accepted at setup find the three channels from one pointer, so the other planes
    // are null.
    const Colour c{a, rows_of(a.width, rows, a.layout, QI_COLORSPACE_RGB, src, nullptr, nullptr),
                   rows_of(a.width, rows, a.layout, QI_COLORSPACE_RGB, dst, nullptr, nullptr)};
    const uint32_t sy = a.grid->stripsY, th = a.tileHeight;
    for (uint32_t done = 0; done < rows;) {
        // The second choice keeps the subtraction from wrapping and n above zero; a zero n would
        // leave the loop running forever.
        const uint32_t n = std::min(rows - done, a.boundary > a.row ? a.boundary - a.row : rows - done);
        // In the first and last bands top and bottom are the same tile row, so the weight v
        // computed below has no effect there.
        const bool middle = a.band != 0 && a.band < sy;
        const uint32_t top = middle ? a.band - 1 : (a.band == 0 ? 0 : sy - 1);
        const uint32_t bottom = middle ? a.band : top;
        for (uint32_t k = 0; k < n; ++k) {
            // The top row's weight, from 1 at a band's first row down by 1/th a row.
            const float v = float(a.boundary - (a.row + k)) / float(th);
            c.row(done + k, top, bottom, v);
        }
        // Painting reads the corrected pixels to choose its contrast, so it follows the mapping of
        // these rows.
        if ((a.flags & 1) != 0) c.paint(done, a.row, n);
        a.row += n;
        done += n;
        if (a.row >= a.boundary) {
            ++a.band;
            // The last band runs to the image's end, whatever the rounding of the tile height
            // added or lost.
            a.boundary = a.band >= sy ? a.height : a.boundary + th;
        }
    }
    return 0;
}

}  // namespace
}  // namespace imgforge::toolkit

using namespace imgforge::toolkit;

extern "C" {

// Sets up an apply in the caller's own memory. Release its buffers with QiTileTRCApplyFree; a
// failed setup holds none.
IMGFORGE_API int QiTileTRCApplyInit(QiTileTRCApply* apply, QiTileTRC* grid, float alpha,
                                    const QiColorTRC* pre_curves, uint32_t width, uint32_t height,
                                    int layout, int mode) {
    if (apply == nullptr) return invalid();
    return set_up(*apply, grid, alpha, pre_curves, width, height, layout, mode);
}

// On failure the result is null and the last status is the create-object code, pushed in front of
// the message that gives the actual cause.
IMGFORGE_API QiTileTRCApply* QiTileTRCApplyNew(QiTileTRC* grid, float alpha, const QiColorTRC* pre_curves,
                                               uint32_t width, uint32_t height, int layout, int mode) {
    return new_record<QiTileTRCApply>("TileTRCApplyNew", [&](QiTileTRCApply* a) {
        return QiTileTRCApplyInit(a, grid, alpha, pre_curves, width, height, layout, mode);
    });
}

// Releases the buffers but not the record, the grid or the pre-curves, which stay with their
// owner. The pointers are nulled so that a second call does not release the same blocks again.
IMGFORGE_API int QiTileTRCApplyFree(QiTileTRCApply* apply) {
    if (apply == nullptr) return 0;
    QiFree(apply->quads);
    QiFree(apply->weights);
    apply->quads = nullptr;
    apply->weights = nullptr;
    return 0;
}

// Only for records made by QiTileTRCApplyNew, because the record itself goes back to the toolkit's
// heap.
IMGFORGE_API int QiTileTRCApplyDelete(QiTileTRCApply* apply) {
    QiTileTRCApplyFree(apply);
    QiFree(apply);
    return 0;
}

// Planes 1 and 2 are needed only for colour in separate planes; otherwise the first pointer of
// each side is enough.
IMGFORGE_API int QiTileTRCApplyToByteChunkNonInterlaced(QiTileTRCApply* apply, uint32_t rows, uint8_t* src0,
                                                        uint8_t* src1, uint8_t* src2, uint8_t* dst0,
                                                        uint8_t* dst1, uint8_t* dst2) {
    if (apply == nullptr) return invalid();
    uint8_t* const src[3] = {src0, src1, src2};
    uint8_t* const dst[3] = {dst0, dst1, dst2};
    return grey_chunk(*apply, rows, src, dst);
}

// The missing planes are passed as null, so a colour apply with separate planes is refused here
// and has to use the function above.
IMGFORGE_API int QiTileTRCApplyToByteChunk(QiTileTRCApply* apply, uint32_t rows, uint8_t* src, uint8_t* dst) {
    return QiTileTRCApplyToByteChunkNonInterlaced(apply, rows, src, nullptr, nullptr, dst, nullptr, nullptr);
}

IMGFORGE_API int QiTileColorTRCApplyInit(QiTileColorTRCApply* apply, QiTileColorTRC* grid, uint32_t width,
                                         uint32_t height, int layout) {
    if (apply == nullptr || grid == nullptr || grid->size < 256 || grid->red == nullptr || grid->green == nullptr ||
        grid->blue == nullptr || grid->stripsX == 0 || grid->stripsY == 0 || layout < QI_LAYOUT_PIXEL ||
        layout > QI_LAYOUT_PLANAR)
        return invalid();
    // The setup is built in a local and copied at the end, so a failure leaves the caller's record
    // unchanged.
    QiTileColorTRCApply a{};
    a.grid = grid;
    a.width = width;
    a.height = height;
    a.layout = layout;
    // Rounded to the nearest, unlike the grey applier's truncation: 103 over 4 gives 26, not 25. A
    // tile that rounds to 0 is refused below.
    a.tileWidth = uint32_t(std::floor(double(width) / grid->stripsX + 0.5));
    a.tileHeight = uint32_t(std::floor(double(height) / grid->stripsY + 0.5));
    if (a.tileWidth == 0 || a.tileHeight == 0) return invalid();
    // The first band is one row longer than half a tile: 14 rows for a height of 26. The next band
    // then runs from row 14 to row 39.
    a.boundary = a.tileHeight / 2 + 1;
    a.invTileWidth = 1.0f / float(a.tileWidth);
    a.invTileHeight = 1.0f / float(a.tileHeight);
    *apply = a;
    return 0;
}

IMGFORGE_API QiTileColorTRCApply* QiTileColorTRCApplyNew(QiTileColorTRC* grid, uint32_t width, uint32_t height,
                                                         int layout) {
    return new_record<QiTileColorTRCApply>("TileColorTRCApply", [&](QiTileColorTRCApply* a) {
        // A null grid is accepted and gives a zeroed record, which must go through
        // QiTileColorTRCApplyInit before it can process rows.
        return grid == nullptr ? 0 : QiTileColorTRCApplyInit(a, grid, width, height, layout);
    });
}

// The record holds no buffers of its own, and the grid stays with the caller, so only the record
// is released.
IMGFORGE_API int QiTileColorTRCApplyDelete(QiTileColorTRCApply* apply) {
    QiFree(apply);
    return 0;
}

IMGFORGE_API int QiTileColorTRCApplyFree(QiTileColorTRCApply*) { return 0; }

IMGFORGE_API int QiTileColorTRCApplyToByteChunk(QiTileColorTRCApply* apply, uint32_t rows, uint8_t* src,
                                                uint8_t* dst) {
    if (apply == nullptr) return invalid();
    return colour_chunk(*apply, rows, src, dst);
}

}  // extern "C"
