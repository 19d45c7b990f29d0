// Tiled tone curves: grey and colour grids of one curve per tile, their comparison, the
// grey forms "GrayLinear", "GrayLinearBinary" and "GrayLinearEncoded", the tiled
// "RGBLinear" form, and the drawing of a grid's curves over an image. Exports the
// QiTileTRC* and QiTileColorTRC* families.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "qi_curves.h"
#include "toolkit/curve_files.h"
#include "toolkit/status.h"

namespace imgforge::toolkit {
namespace {

// What a loader accepts: strip counts up to 4096, at most 2^26 values a grid.
constexpr uint32_t max_strips = 4096;
// Checked by parse_counts before anything is allocated: 2^26 values of four bytes cap a grey grid
// at 256 MiB, and a colour grid at three times that.
constexpr uint64_t max_file_values = uint64_t(1) << 26;

int invalid() { return fail(QI_LEVEL_ERROR, QI_ERR_INVALID_ARGUMENT); }

// Values of a grid: size × stripsX × stripsY, or nothing when that overflows.
bool value_count(uint32_t size, uint32_t sx, uint32_t sy, std::size_t* n) {
    // The last multiplication only tests that the byte count fits; its product in a is thrown
    // away. A zero factor gives n = 0 and counts as success.
    std::size_t a;
    return !__builtin_mul_overflow(std::size_t(size), std::size_t(sx), &a) &&
           !__builtin_mul_overflow(a, std::size_t(sy), n) && !__builtin_mul_overflow(*n, sizeof(int32_t), &a);
}

// Multiplies without an overflow check, so the counts must already have passed value_count in an
// Init. parse_counts may call it earlier because its own limits keep the product at or below 2^16
// × 2^12 × 2^12 = 2^40.
std::size_t values_of(uint32_t size, uint32_t sx, uint32_t sy) {
    return std::size_t(size) * sx * sy;
}

// Tile bounds: 11 recorded, not reported.
bool inside(uint32_t x, uint32_t y, uint32_t sx, uint32_t sy) {
    if (x >= sx) {
        // The message takes ints, so larger unsigned values are clamped to INT32_MAX rather than
        // turning negative.
        QiMsg(QI_ERR_INDEX_OUT_OF_BOUNDS, int(std::min<uint32_t>(x, INT32_MAX)), 0, int(std::min<uint32_t>(sx, INT32_MAX)));
        return false;
    }
    if (y >= sy) {
        QiMsg(QI_ERR_INDEX_OUT_OF_BOUNDS, int(std::min<uint32_t>(y, INT32_MAX)), 0, int(std::min<uint32_t>(sy, INT32_MAX)));
        return false;
    }
    return true;
}

// Tiles lie row by row, each a run of size consecutive values. With size 256 and 4 strips across,
// tile (1, 2) starts at (1 + 2 × 4) × 256 = 2304.
std::size_t tile_offset(uint32_t size, uint32_t sx, uint32_t x, uint32_t y) {
    return (std::size_t(x) + std::size_t(y) * sx) * size;
}

bool same_values(const int32_t* a, const int32_t* b, std::size_t n) {
    // Two missing arrays are equal and one missing array differs from any present one, so memcmp
    // is reached only with two real pointers.
    if (a == nullptr || b == nullptr) return a == b;
    return std::memcmp(a, b, n * sizeof(int32_t)) == 0;
}

// The reader's bits line: 2^N entries (N up to 16) and two strip counts within bounds.
struct Counts {
    uint32_t size, sx, sy;
};
constexpr const char* bits3_message =
    "Invalid value, must be bits <bit per pixel> <num strips X> <num strips Y>";

bool parse_counts(const std::string& text, Counts* c) {
    uint32_t v[3];
    // The order matters: v is read only once the line has parsed, and the exponent is bounded
    // before it is used as a shift below. Zero strip counts pass and describe a grid without
    // values.
    if (!parse_bits_line(text, 3, v) || v[0] > max_curve_bits || v[1] > max_strips || v[2] > max_strips)
        return false;
    c->size = uint32_t(1) << v[0];
    c->sx = v[1];
    c->sy = v[2];
    // The separate limits are not enough. "bits 8 4 2" gives 256 × 4 × 2 = 2048 values and passes;
    // "bits 16 4096 1" gives 2^28 and is refused, although each number is in range.
    return values_of(c->size, c->sx, c->sy) <= max_file_values;
}

// ---- Grey forms ----

int save_grey(const QiTileTRC& g, const char* file_name, int form, int overwrite) {
    int bits;
    // The header stores the exponent and not the size, so a size that curve_bits cannot express is
    // refused before the file is opened.
    if (!curve_bits(g.size, &bits)) return invalid();
    // A grid without values saves as its two header lines alone; every loop below is then skipped,
    // including those that divide by g.size.
    const std::size_t n = g.values != nullptr ? values_of(g.size, g.stripsX, g.stripsY) : 0;
    // Refuse what the form would carry wrongly before a byte is written.
    for (std::size_t i = 0; i < n && (form == QI_TILETRC_BINARY || form == QI_TILETRC_ENCODED); ++i) {
        // Each tile's first entry is its difference from 0, so tiles can be decoded independently.
        // The 64-bit subtraction matters because two int32 values can differ by more than an int32
        // holds.
        const int64_t d = int64_t(g.values[i]) - (i % g.size != 0 ? int64_t(g.values[i - 1]) : 0);
        // The binary form stores a difference in one signed byte: 100 then 227 differ by 127 and
        // pass, 100 then 228 are refused. The encoded form needs differences of 0 to 4095, so a
        // tile must start at 0 or above and not fall.
        if (form == QI_TILETRC_BINARY ? (d < -128 || d > 127) : (d < 0 || d > 4095)) return invalid();
    }
    CurveFile f = open_for_save(file_name, overwrite, "wb");
    if (!f) return QiErrorGetLastError();
    // Any form value other than the two named constants is written as plain text.
    const char* keyword = form == QI_TILETRC_ENCODED ? "GrayLinearEncoded"
                          : form == QI_TILETRC_BINARY ? "GrayLinearBinary"
                                                      : "GrayLinear";
    bool ok = std::fprintf(f.get(), "%s\nbits %d %u %u\n", keyword, bits, g.stripsX, g.stripsY) > 0;
    if (form == QI_TILETRC_BINARY) {
        for (std::size_t i = 0; ok && i < n; ++i) {
            // Plain int32 arithmetic is enough here because the check above has already limited
            // this difference to a signed byte.
            const int32_t d = g.values[i] - (i % g.size != 0 ? g.values[i - 1] : 0);
            ok = std::fputc(d & 0xFF, f.get()) != EOF;
        }
    } else if (form == QI_TILETRC_ENCODED) {
        // One compressor serves all tiles in turn: SetTRC points it at the next tile's values, and
        // its work buffer is freed once after the loop, whether or not a save failed.
        QiTRCCompress compress{};
        QiTRCCompressInit(&compress, g.size);
        for (std::size_t t = 0; ok && t * g.size < n; ++t) {
            QiTRCCompressSetTRC(&compress, g.values + t * g.size);
            ok = QiTRCCompressSave(&compress, f.get(), file_name) == 0;
        }
        QiFree(compress.work);
        // The stream is taken out of f before closing, so f's destructor does not close it a
        // second time.
        if (!ok) {
            std::fclose(f.release());
            return QiErrorGetLastError();
        }
    } else {
        for (std::size_t i = 0; ok && i < n; ++i) ok = std::fprintf(f.get(), "%ld\n", long(g.values[i])) > 0;
    }
    return finish_save(f, file_name, ok);
}

// Reads the keyword line, then the counts, then the body in the keyword's form. The grid is
// changed in place, so a failure in the body leaves it resized and partly filled.
int load_grey(QiTileTRC& g, const char* file_name) {
    // Binary mode keeps the platform from translating bytes in the binary and encoded bodies.
    // These are read straight from the stream after the header, so the line reader must not take
    // bytes beyond the lines it returns.
    CurveFile f(std::fopen(file_name, "rb"));
    if (!f) return fail(QI_LEVEL_ERROR, QI_ERR_OPEN_READ, file_name);
    LineReader lines(f.get(), file_name);
    if (!lines.next()) return lines.unreadable();
    const std::string& key = lines.text();
    int form;
    // Only the prefix is compared, and "GrayLinear" is a prefix of both other keywords, so the
    // longer ones must be tested first.
    if (key.compare(0, 17, "GrayLinearEncoded") == 0) form = QI_TILETRC_ENCODED;
    else if (key.compare(0, 16, "GrayLinearBinary") == 0) form = QI_TILETRC_BINARY;
    else if (key.compare(0, 10, "GrayLinear") == 0) form = QI_TILETRC_TEXT;
    else return lines.invalid("Invalid value, must be GrayLinear or GrayLinearEncoded");
    if (!lines.next()) return lines.unreadable();
    Counts c;
    if (!parse_counts(lines.text(), &c)) return lines.invalid(bits3_message);
    // QiTileTRCFree keeps the counts, so a freed grid can match the file's counts and still have
    // no array. Without this test nothing would be allocated and the body would be skipped.
    const bool empty_grid = g.values == nullptr && c.sx != 0 && c.sy != 0;
    if (empty_grid || c.size != g.size || c.sx != g.stripsX || c.sy != g.stripsY) {
        // Init overwrites the record without releasing its array, so the old one has to go first.
        // When the counts already match, the existing array is reused and pointers into it stay
        // valid.
        QiTileTRCFree(&g);
        if (int r = QiTileTRCInit(&g, c.size, c.sx, c.sy); r != 0) return r;
    }
    const std::size_t n = g.values != nullptr ? values_of(g.size, g.stripsX, g.stripsY) : 0;
    if (form == QI_TILETRC_BINARY) {
        int32_t value = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const int b = std::fgetc(f.get());
            if (b == EOF) return fail(QI_LEVEL_ERROR, QI_ERR_READ, file_name);
            // The running sum restarts at each tile, mirroring the saver, which writes a tile's
            // first entry as a difference from 0.
            if (i % g.size == 0) value = 0;
            // The byte is reread as signed: 0xFF is -1, so 100 followed by that byte gives 99. The
            // sum cannot overflow, since 65536 entries of -128 only reach -8388608.
            value += int32_t(int8_t(uint8_t(b)));
            g.values[i] = value;
        }
    } else if (form == QI_TILETRC_ENCODED) {
        QiTRCCompress compress{};
        QiTRCCompressInit(&compress, g.size);
        for (std::size_t t = 0; t * g.size < n; ++t) {
            QiTRCCompressSetTRC(&compress, g.values + t * g.size);
            if (int r = QiTRCCompressLoad(&compress, f.get(), file_name); r != 0) return r;
        }
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            // One value a line, tile after tile. Running out of lines is a read error, and
            // whatever follows the last needed value is left unread.
            if (!lines.next()) return lines.unreadable();
            if (!parse_value_line(lines.text(), 1, &g.values[i])) return lines.invalid("Invalid value, <GRAY>");
        }
    }
    return 0;
}

// ---- Colour form ----

int save_colour(const QiTileColorTRC& g, const char* file_name, int overwrite) {
    int bits;
    if (!curve_bits(g.size, &bits)) return invalid();
    // All three channels must be present; otherwise only the header is written. Colour has just
    // this text form, so int32 values need no range check.
    const bool has = g.red != nullptr && g.green != nullptr && g.blue != nullptr;
    const std::size_t n = has ? values_of(g.size, g.stripsX, g.stripsY) : 0;
    CurveFile f = open_for_save(file_name, overwrite, "w");
    if (!f) return QiErrorGetLastError();
    bool ok = std::fprintf(f.get(), "RGBLinear\nbits %d %u %u\n", bits, g.stripsX, g.stripsY) > 0;
    for (std::size_t i = 0; ok && i < n; ++i)
        ok = std::fprintf(f.get(), "%ld %ld %ld\n", long(g.red[i]), long(g.green[i]), long(g.blue[i])) > 0;
    return finish_save(f, file_name, ok);
}

// Follows load_grey's steps for the one colour form, and likewise leaves the grid partly
// overwritten when a body line fails.
int load_colour(QiTileColorTRC& g, const char* file_name) {
    CurveFile f(std::fopen(file_name, "r"));
    if (!f) return fail(QI_LEVEL_ERROR, QI_ERR_OPEN_READ, file_name);
    LineReader lines(f.get(), file_name);
    if (!lines.next()) return lines.unreadable();
    if (lines.text().compare(0, 9, "RGBLinear") != 0)
        return lines.invalid_short("Invalid value, must be RGBLinear");
    if (!lines.next()) return lines.unreadable();
    Counts c;
    if (!parse_counts(lines.text(), &c)) return lines.invalid_short(bits3_message);
    // Testing red is enough because Init sets all three arrays or none, and Free clears them
    // together.
    const bool empty_grid = g.red == nullptr && c.sx != 0 && c.sy != 0;
    if (empty_grid || c.size != g.size || c.sx != g.stripsX || c.sy != g.stripsY) {
        QiTileColorTRCFree(&g);
        if (int r = QiTileColorTRCInit(&g, c.size, c.sx, c.sy); r != 0) return r;
    }
    const std::size_t n = g.red != nullptr ? values_of(g.size, g.stripsX, g.stripsY) : 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!lines.next()) return lines.unreadable();
        int32_t v[3];
        // The line is parsed into v first, so a bad line leaves all three channels of entry i as
        // they were.
        if (!parse_value_line(lines.text(), 3, v))
            return lines.invalid_short("Invalid value, <RED> <GREEN> <BLUE>");
        g.red[i] = v[0];
        g.green[i] = v[1];
        g.blue[i] = v[2];
    }
    return 0;
}

// Shared by the three channel getters. The null grid is caught here, which is why they may pass a
// null array along with it. The result points into the grid and lasts until its arrays are freed.
int32_t* colour_tile(const QiTileColorTRC* grid, int32_t* array, uint32_t x, uint32_t y) {
    if (grid == nullptr || !inside(x, y, grid->stripsX, grid->stripsY)) return nullptr;
    return array + tile_offset(grid->size, grid->stripsX, x, y);
}

// ---- Drawing ----

// The truncated sample's low byte; samples beyond the integers saturate first.
inline uint32_t low_byte(float v) {
    // Written as a negated comparison so that NaN also lands here and gives 0. The conversion
    // below would be undefined for NaN or values outside int32. In range, 300.7 becomes 300 and
    // then 44, and -1.5 becomes -1 and then 255.
    if (!(v > -2147483648.0f)) return 0;
    if (v >= 2147483647.0f) return 0xFF;
    return uint32_t(int32_t(v)) & 0xFF;
}

// First copies the plane as low bytes, then marks each tile's curve in its own rectangle of the
// image. The caller guarantees values, at least 256 entries a curve and an output no smaller than
// the plane.
int draw(const QiTileTRC& g, const QiRealImage& plane, QiRealImage& out) {
    const uint32_t width = plane.width, height = plane.height;
    // Tile sides are rounded to the nearest pixel, halves up. A height of 10 with 4 strips gives
    // 3, so the last tile runs over the edge; a height of 9 gives 2, so the bottom row belongs to
    // no tile.
    const uint32_t th = uint32_t(std::floor(double(height) / g.stripsY + 0.5));
    const uint32_t tw = uint32_t(std::floor(double(width) / g.stripsX + 0.5));
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) out.rows[y][x] = float(low_byte(plane.rows[y][x]));
    // With more than twice as many strips as pixels the side rounds to 0. The image then stays a
    // plain copy, and the divisions by th and tw below are avoided.
    if (tw == 0 || th == 0) return 0;
    for (uint32_t ty = 0; ty < g.stripsY; ++ty)
        for (uint32_t tx = 0; tx < g.stripsX; ++tx) {
            const int32_t* curve = g.values + tile_offset(g.size, g.stripsX, tx, ty);
            for (uint32_t r = 0; r < th; ++r) {
                const uint64_t row = uint64_t(ty) * th + r;
                if (row >= height) break;
                // Curve values grow upwards while rows grow downwards. With th = 64 the top row
                // stands for 63 × 256 / 64 = 252 and the bottom row for 0; the division is in
                // integers.
                const double f = double((uint64_t(th - r - 1) * 256u) / th);
                for (uint32_t q = 0; q < tw; ++q) {
                    const uint64_t col = uint64_t(tx) * tw + q;
                    if (col >= width) break;
                    // Columns map to entries 0 to 255 whatever the tile width: with tw = 64,
                    // column 1 reads entry 4. Of a longer curve only the first 256 entries are
                    // drawn.
                    const uint32_t i = uint32_t((uint64_t(q) * 256u) / tw);
                    const double h = curve[i];
                    // The segment runs from this entry to the next, and the last one ends at 256,
                    // which avoids reading beyond a 256-entry curve.
                    const double m = i >= 255 ? 256.0 : double(curve[i + 1]);
                    // A pixel is marked when its level lies between the two ends, so a falling
                    // segment, with h above m, marks nothing. The mark is white on samples up to
                    // 128 and black on brighter ones, to stay visible.
                    if (h <= f && f <= m)
                        out.rows[row][col] = low_byte(plane.rows[row][col]) <= 128 ? 255.0f : 0.0f;
                }
            }
        }
    return 0;
}

}  // namespace
}  // namespace imgforge::toolkit

using namespace imgforge::toolkit;

extern "C" {

IMGFORGE_API int QiTileTRCInit(QiTileTRC* grid, uint32_t size, uint32_t strips_x, uint32_t strips_y) {
    std::size_t n;
    // The old contents of the record are not looked at or freed, so uninitialised memory is fine,
    // but a grid that owns values must be freed first.
    if (grid == nullptr || !value_count(size, strips_x, strips_y, &n)) return invalid();
    *grid = QiTileTRC{size, strips_x, strips_y, nullptr};
    // Zero strips is a valid empty grid: the counts are kept and values stays null.
    if (strips_x == 0 || strips_y == 0) return 0;
    grid->values = static_cast<int32_t*>(QiAllocClearElements(n, sizeof(int32_t)));
    // A null result is an error only when values were asked for; a size of 0 may leave the array
    // null.
    if (grid->values == nullptr && n > 0) return QiErrorGetLastError();
    return 0;
}

IMGFORGE_API QiTileTRC* QiTileTRCNew(uint32_t size, uint32_t strips_x, uint32_t strips_y) {
    return new_record<QiTileTRC>("TileTRC",
                                 [&](QiTileTRC* g) { return QiTileTRCInit(g, size, strips_x, strips_y); });
}

// Releases the array but not the record, and keeps size and strip counts. Clearing the pointer
// lets the other functions recognise the grid as empty.
IMGFORGE_API int QiTileTRCFree(QiTileTRC* grid) {
    if (grid == nullptr) return 0;
    QiFree(grid->values);
    grid->values = nullptr;
    return 0;
}

// Also frees the record itself, so it is meant for grids from QiTileTRCNew and not for ones on the
// stack or inside another object.
IMGFORGE_API int QiTileTRCDelete(QiTileTRC* grid) {
    QiTileTRCFree(grid);
    QiFree(grid);
    return 0;
}

IMGFORGE_API uint32_t QiTileTRCGetSize(const QiTileTRC* grid) { return grid->size; }
IMGFORGE_API uint32_t QiTileTRCGetNumStripsX(const QiTileTRC* grid) { return grid->stripsX; }
IMGFORGE_API uint32_t QiTileTRCGetNumStripsY(const QiTileTRC* grid) { return grid->stripsY; }

IMGFORGE_API int64_t QiTileTRCGetBits(const QiTileTRC* grid) {
    // Rounds down to a whole power: 256 has 23 leading zeros and gives 8, and so does 300. Zero is
    // answered separately because __builtin_clz(0) is undefined.
    return grid->size == 0 ? 0 : int64_t(31 - __builtin_clz(grid->size));
}

IMGFORGE_API int32_t* QiTileTRCGetTRC(const QiTileTRC* grid, uint32_t x, uint32_t y) {
    if (grid == nullptr || !inside(x, y, grid->stripsX, grid->stripsY)) return nullptr;
    return grid->values + tile_offset(grid->size, grid->stripsX, x, y);
}

IMGFORGE_API int QiTileTRCSetTileFromArray(QiTileTRC* grid, uint32_t x, uint32_t y,
                                           const int32_t* values) {
    if (grid == nullptr) return invalid();
    // A bad tile position returns the index error, while null arguments return the
    // invalid-argument one. The source must hold size entries and must not overlap the tile, as
    // memcpy requires.
    if (!inside(x, y, grid->stripsX, grid->stripsY)) return QI_ERR_INDEX_OUT_OF_BOUNDS;
    if (values == nullptr) return invalid();
    std::memcpy(grid->values + tile_offset(grid->size, grid->stripsX, x, y), values,
                std::size_t(grid->size) * sizeof(int32_t));
    return 0;
}

IMGFORGE_API int QiTileTRCSetTileFromTRC(QiTileTRC* grid, uint32_t x, uint32_t y, const QiTRC* trc) {
    // Sizes must match exactly; no resampling is done. A curve without values is turned down by
    // the array version.
    if (grid == nullptr || trc == nullptr || trc->size != grid->size) return invalid();
    return QiTileTRCSetTileFromArray(grid, x, y, trc->values);
}

// Returns 1 for equal and 0 for different, the reverse of strcmp. Two null grids are equal, and
// the sizes are compared first so that both arrays are known to hold the same count.
IMGFORGE_API int QiTileTRCCompare(const QiTileTRC* a, const QiTileTRC* b) {
    if (a == nullptr || b == nullptr) return a == b;
    if (a->size != b->size || a->stripsX != b->stripsX || a->stripsY != b->stripsY) return 0;
    return same_values(a->values, b->values, values_of(a->size, a->stripsX, a->stripsY)) ? 1 : 0;
}

IMGFORGE_API int QiTileTRCSave(const QiTileTRC* grid, const char* file_name, int form, int overwrite) {
    if (grid == nullptr || file_name == nullptr) return invalid();
    return save_grey(*grid, file_name, form, overwrite);
}

IMGFORGE_API int QiTileTRCLoad(QiTileTRC* grid, const char* file_name) {
    if (grid == nullptr || file_name == nullptr) return invalid();
    return load_grey(*grid, file_name);
}

IMGFORGE_API int QiTileTRCDraw(const QiTileTRC* grid, const QiRealImage* plane, QiRealImage** slot) {
    // draw indexes entries 0 to 255 and divides by the strip counts. The size test covers the
    // first, and non-null values imply non-zero strips for a grid set up by Init.
    if (grid == nullptr || grid->values == nullptr || grid->size < 256 || plane == nullptr || slot == nullptr)
        return invalid();
    // A larger output is accepted; draw writes only the plane's width and height, so the rest of
    // it keeps its contents.
    if (*slot != nullptr && ((*slot)->width < plane->width || (*slot)->height < plane->height)) return invalid();
    if (int r = _QiRealImageApplyFunctionGetResult(plane, slot); r != 0) return r;
    return draw(*grid, *plane, **slot);
}

IMGFORGE_API int QiTileColorTRCInit(QiTileColorTRC* grid, uint32_t size, uint32_t strips_x,
                                    uint32_t strips_y) {
    std::size_t n;
    if (grid == nullptr || !value_count(size, strips_x, strips_y, &n)) return invalid();
    *grid = QiTileColorTRC{size, strips_x, strips_y, nullptr, nullptr, nullptr};
    if (strips_x == 0 || strips_y == 0 || n == 0) return 0;
    int32_t** arrays[3] = {&grid->red, &grid->green, &grid->blue};
    for (int32_t** a : arrays) {
        *a = static_cast<int32_t*>(QiAllocClearElements(n, sizeof(int32_t)));
        if (*a == nullptr) {
            // The error code is fetched before the clean-up so that freeing cannot disturb it.
            // Channels not yet reached are still null from the reset above.
            const int r = QiErrorGetLastError();
            QiTileColorTRCFree(grid);
            return r;
        }
    }
    return 0;
}

IMGFORGE_API QiTileColorTRC* QiTileColorTRCNew(uint32_t size, uint32_t strips_x, uint32_t strips_y) {
    return new_record<QiTileColorTRC>(
        "TileColorTRC", [&](QiTileColorTRC* g) { return QiTileColorTRCInit(g, size, strips_x, strips_y); });
}

IMGFORGE_API int QiTileColorTRCFree(QiTileColorTRC* grid) {
    if (grid == nullptr) return 0;
    QiFree(grid->red);
    QiFree(grid->green);
    QiFree(grid->blue);
    grid->red = grid->green = grid->blue = nullptr;
    return 0;
}

IMGFORGE_API int QiTileColorTRCDelete(QiTileColorTRC* grid) {
    QiTileColorTRCFree(grid);
    QiFree(grid);
    return 0;
}

IMGFORGE_API uint32_t QiTileColorTRCGetSize(const QiTileColorTRC* grid) { return grid->size; }
IMGFORGE_API uint32_t QiTileColorTRCGetNumStripsX(const QiTileColorTRC* grid) { return grid->stripsX; }
IMGFORGE_API uint32_t QiTileColorTRCGetNumStripsY(const QiTileColorTRC* grid) { return grid->stripsY; }

IMGFORGE_API int32_t* QiTileColorTRCGetRedTRC(const QiTileColorTRC* grid, uint32_t x, uint32_t y) {
    return colour_tile(grid, grid != nullptr ? grid->red : nullptr, x, y);
}
IMGFORGE_API int32_t* QiTileColorTRCGetGreenTRC(const QiTileColorTRC* grid, uint32_t x, uint32_t y) {
    return colour_tile(grid, grid != nullptr ? grid->green : nullptr, x, y);
}
IMGFORGE_API int32_t* QiTileColorTRCGetBlueTRC(const QiTileColorTRC* grid, uint32_t x, uint32_t y) {
    return colour_tile(grid, grid != nullptr ? grid->blue : nullptr, x, y);
}

IMGFORGE_API int QiTileColorTRCSetTileFromArray(QiTileColorTRC* grid, uint32_t x, uint32_t y,
                                                const int32_t* red, const int32_t* green,
                                                const int32_t* blue) {
    if (grid == nullptr) return invalid();
    if (!inside(x, y, grid->stripsX, grid->stripsY)) return QI_ERR_INDEX_OUT_OF_BOUNDS;
    // Every check comes before the first copy, so a refused call leaves all three channels of the
    // tile unchanged.
    if (red == nullptr || green == nullptr || blue == nullptr) return invalid();
    const std::size_t at = tile_offset(grid->size, grid->stripsX, x, y);
    const std::size_t bytes = std::size_t(grid->size) * sizeof(int32_t);
    std::memcpy(grid->red + at, red, bytes);
    std::memcpy(grid->green + at, green, bytes);
    std::memcpy(grid->blue + at, blue, bytes);
    return 0;
}

IMGFORGE_API int QiTileColorTRCSetTileFromTRC(QiTileColorTRC* grid, uint32_t x, uint32_t y,
                                              const QiTRC* red, const QiTRC* green, const QiTRC* blue) {
    if (grid == nullptr || red == nullptr || green == nullptr || blue == nullptr || red->size != grid->size ||
        green->size != grid->size || blue->size != grid->size)
        return invalid();
    return QiTileColorTRCSetTileFromArray(grid, x, y, red->values, green->values, blue->values);
}

IMGFORGE_API int QiTileColorTRCComposeTile(QiTileColorTRC* grid, uint32_t x, uint32_t y,
                                           const int32_t* red, const int32_t* green,
                                           const int32_t* blue) {
    if (grid == nullptr) return invalid();
    if (!inside(x, y, grid->stripsX, grid->stripsY)) return QI_ERR_INDEX_OUT_OF_BOUNDS;
    // Unlike the setters, a missing array here means success with the tile left as it is, even
    // when the other two are given.
    if (red == nullptr || green == nullptr || blue == nullptr) return 0;
    const std::size_t at = tile_offset(grid->size, grid->stripsX, x, y);
    int32_t* tiles[3] = {grid->red + at, grid->green + at, grid->blue + at};
    const int32_t* src[3] = {red, green, blue};
    // The tile's values index the given arrays: all are checked before any changes.
    for (const int32_t* c : tiles)
        for (uint32_t i = 0; i < grid->size; ++i)
            if (c[i] < 0 || uint32_t(c[i]) >= grid->size) return invalid();
    // Each entry is replaced by the source value it points to: an entry of 10 becomes src[10]. The
    // arrays need size entries each and must not be the tile itself, or later lookups would read
    // values already replaced.
    for (int k = 0; k < 3; ++k)
        for (uint32_t i = 0; i < grid->size; ++i) tiles[k][i] = src[k][tiles[k][i]];
    return 0;
}

IMGFORGE_API int QiTileColorTRCCompare(const QiTileColorTRC* a, const QiTileColorTRC* b) {
    if (a == nullptr || b == nullptr) return a == b;
    if (a->size != b->size || a->stripsX != b->stripsX || a->stripsY != b->stripsY) return 0;
    // One count serves all three channels, since they share the size and strip counts just
    // compared.
    const std::size_t n = values_of(a->size, a->stripsX, a->stripsY);
    return same_values(a->red, b->red, n) && same_values(a->green, b->green, n) &&
                   same_values(a->blue, b->blue, n)
               ? 1
               : 0;
}

IMGFORGE_API int QiTileColorTRCSave(const QiTileColorTRC* grid, const char* file_name, int overwrite) {
    if (grid == nullptr || file_name == nullptr) return invalid();
    return save_colour(*grid, file_name, overwrite);
}

IMGFORGE_API int QiTileColorTRCLoad(QiTileColorTRC* grid, const char* file_name) {
    if (grid == nullptr || file_name == nullptr) return invalid();
    return load_colour(*grid, file_name);
}

}  // extern "C"
