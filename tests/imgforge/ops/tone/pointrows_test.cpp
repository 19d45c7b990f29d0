// The point operations' row kernels on every path this processor runs against a plain
// model: odd lengths around the vector blocks, starts off alignment, in place and not,
// every table period, levels at and past the sample range, colour matrices whose outputs
// fall on and beside whole numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ops/tone/pointrows.h"

namespace {

using imgforge::tone::PointPath;

const char* name_of(PointPath p) {
    return p == PointPath::portable ? "portable" : p == PointPath::avx2 ? "avx2" : "avx512";
}

const std::size_t lengths[] = {0, 1, 7, 31, 33, 63, 64, 65, 127, 129, 191, 192, 193, 250, 1001};

// Every length to 257 and a long one: each tail of every block size.
std::vector<std::size_t> every_width() {
    std::vector<std::size_t> widths(258);
    for (std::size_t n = 0; n < widths.size(); ++n) widths[n] = n;
    widths.push_back(1001);
    return widths;
}

std::vector<std::uint8_t> noise(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = std::uint8_t(g());
    return v;
}

TEST(PointRows, TablesOfEveryPeriod) {
    std::uint8_t tables[4][256];
    const auto t = noise(sizeof tables, 1);
    std::memcpy(tables, t.data(), sizeof tables);
    const auto src = noise(1100, 2);
    for (PointPath path : imgforge::tone::point_paths())
        for (unsigned period = 1; period <= 4; ++period)
            for (std::size_t n : every_width())
                for (std::size_t at : {0, 1, 3}) {
                    SCOPED_TRACE(std::string(name_of(path)) + " period " + std::to_string(period) + " length " +
                                 std::to_string(n) + " at " + std::to_string(at));
                    std::vector<std::uint8_t> want(src), apart(src), in_place(src);
                    for (std::size_t k = 0; k < n; ++k) want[at + k] = tables[k % period][src[at + k]];
                    imgforge::tone::map_bytes(src.data() + at, apart.data() + at, n, tables, period, path);
                    imgforge::tone::map_bytes(in_place.data() + at, in_place.data() + at, n, tables, period, path);
                    EXPECT_EQ(apart, want);
                    EXPECT_EQ(in_place, want);
                }
}

// Every byte value, at every offset into a vector, through tables whose rows differ in
// every way (the vector kernels build one table from rows of sixteen, the ends of the two
// halves, 0x7f, 0x80 and 0xff, being where they could slip).
TEST(PointRows, EveryByteThroughOneTable) {
    std::vector<std::uint8_t> src(256 * 33);
    for (std::size_t k = 0; k < src.size(); ++k) src[k] = std::uint8_t(k % 256 + k / 256);
    for (unsigned seed : {5u, 50u}) {
        std::uint8_t table[1][256];
        const auto t = noise(256, seed);
        std::memcpy(table, t.data(), 256);
        std::vector<std::uint8_t> want(src.size());
        for (std::size_t k = 0; k < src.size(); ++k) want[k] = table[0][src[k]];
        for (PointPath path : imgforge::tone::point_paths()) {
            SCOPED_TRACE(std::string(name_of(path)) + " seed " + std::to_string(seed));
            std::vector<std::uint8_t> got(src.size());
            imgforge::tone::map_bytes(src.data(), got.data(), src.size(), table, 1, path);
            EXPECT_EQ(got, want);
        }
    }
}

TEST(PointRows, SixteenBitTable) {
    // Random tables and samples take look-ups from every part of the table, the two ends
    // included.
    auto src = noise(2 * 1100 + 1, 4);
    std::memcpy(src.data() + 2, "\xff\xff\x00\x00", 4);
    const std::vector<std::size_t> widths = every_width();
    for (unsigned seed : {3u, 30u, 300u}) {
        std::vector<std::uint16_t> table(65536);
        std::mt19937 g(seed);
        for (auto& e : table) e = std::uint16_t(g());
        for (PointPath path : imgforge::tone::point_paths())
            for (std::size_t n : widths)
                for (std::size_t at : {0, 1}) {
                    SCOPED_TRACE(std::string(name_of(path)) + " table " + std::to_string(seed) + " length " +
                                 std::to_string(n) + " at " + std::to_string(at));
                    std::vector<std::uint8_t> want(src), apart(src), in_place(src);
                    for (std::size_t k = 0; k < n; ++k) {
                        std::uint16_t v;
                        std::memcpy(&v, &src[at + 2 * k], 2);
                        std::memcpy(&want[at + 2 * k], &table[v], 2);
                    }
                    imgforge::tone::map_words(src.data() + at, apart.data() + at, n, table.data(), path);
                    imgforge::tone::map_words(in_place.data() + at, in_place.data() + at, n, table.data(), path);
                    ASSERT_EQ(apart, want);
                    ASSERT_EQ(in_place, want);
                }
    }
}

TEST(PointRows, ThresholdsAtAndPastTheRange) {
    const auto src = noise(2 * 1100 + 1, 5);
    for (PointPath path : imgforge::tone::point_paths())
        for (std::size_t n : lengths)
            for (std::size_t at : {0, 1}) {
                for (int level : {-5, -1, 0, 1, 127, 128, 254, 255, 300}) {
                    SCOPED_TRACE(std::string(name_of(path)) + " length " + std::to_string(n) + " level " +
                                 std::to_string(level));
                    std::vector<std::uint8_t> want(src), got(src);
                    for (std::size_t x = 0; x < n; ++x) want[at + x] = int(src[at + x]) > level ? 255 : 0;
                    imgforge::tone::threshold_bytes(src.data() + at, got.data() + at, n, level, path);
                    EXPECT_EQ(got, want);
                }
                for (int level : {-1, 0, 1, 32767, 32768, 65534, 65535, 70000}) {
                    SCOPED_TRACE(std::string(name_of(path)) + " 16 bits, length " + std::to_string(n) + " level " +
                                 std::to_string(level));
                    std::vector<std::uint8_t> want(src), got(src);
                    for (std::size_t x = 0; x < n; ++x) {
                        std::uint16_t v;
                        std::memcpy(&v, &src[at + 2 * x], 2);
                        v = int(v) > level ? 0xffff : 0;
                        std::memcpy(&want[at + 2 * x], &v, 2);
                    }
                    imgforge::tone::threshold_words(src.data() + at, got.data() + at, n, level, path);
                    EXPECT_EQ(got, want);
                }
            }
}

TEST(PointRows, BitsToBytes) {
    const auto bits = noise(140, 6);
    for (PointPath path : imgforge::tone::point_paths())
        for (std::size_t n : lengths) {
            if (n > 8 * bits.size()) continue;
            SCOPED_TRACE(std::string(name_of(path)) + " length " + std::to_string(n));
            std::vector<std::uint8_t> want(n + 5, 0xa5), got(want);
            for (std::size_t x = 0; x < n; ++x) want[x] = (bits[x / 8] >> (7 - x % 8)) & 1 ? 200 : 7;
            // Only the row's own bytes are read: the last is at the end of its buffer.
            const std::vector<std::uint8_t> row(bits.begin(), bits.begin() + std::ptrdiff_t((n + 7) / 8));
            imgforge::tone::expand_bits(row.data(), got.data(), n, 7, 200, path);
            EXPECT_EQ(got, want);
        }
}

// The colour matrix in doubles, summed in the documented order.
std::vector<std::uint8_t> matrix_model(const std::vector<std::uint8_t>& src, const imgforge::tone::PixelMatrix& p) {
    std::vector<std::uint8_t> d(src.size());
    for (std::size_t k = 0; k + 3 <= src.size(); k += 3) {
        unsigned v[3];
        for (unsigned c = 0; c < 3; ++c) v[c] = p.in != nullptr ? p.in[src[k + c]] : src[k + c];
        if (p.reverse) std::swap(v[0], v[2]);
        for (unsigned j = 0; j < 3; ++j) {
            volatile double t = p.offset + p.m[3 * j] * double(v[0]);
            t = t + p.m[3 * j + 1] * double(v[1]);
            t = t + p.m[3 * j + 2] * double(v[2]);
            const double u = std::isnan(t) ? 0 : std::min(std::max(double(t), 0.0), 255.0);
            const unsigned r = unsigned(u);
            const unsigned c = p.reverse ? 2 - j : j;
            d[k + c] = p.out != nullptr ? p.out[r] : std::uint8_t(r);
        }
    }
    return d;
}

// The matrix tests' tables: `in` decodes many low samples alike.
struct MatrixTables {
    std::uint8_t decode[256], encode[256];
    MatrixTables() {
        for (unsigned v = 0; v < 256; ++v) {
            decode[v] = std::uint8_t(v * v / 255);
            encode[v] = std::uint8_t(255 - v);
        }
    }
};
const MatrixTables matrix_tables;

// A prepared matrix, with both tables or none.
imgforge::tone::PixelMatrix prepared(const double (&m)[9], double offset, bool tables, bool reverse) {
    imgforge::tone::PixelMatrix p{};
    std::copy(std::begin(m), std::end(m), p.m);
    p.offset = offset;
    p.in = tables ? matrix_tables.decode : nullptr;
    p.out = tables ? matrix_tables.encode : nullptr;
    p.reverse = reverse;
    imgforge::tone::prepare_matrix(p);
    return p;
}

TEST(PointRows, ColourMatrix) {
    const double t = 10 * 0.017453292519943295, cs = 1.2 * std::cos(t), sn = 1.2 * std::sin(t);
    struct Case {
        const char* name;
        double m[9], offset;
    } cases[] = {
        // Rows that sum to one: grey pixels land exactly on whole numbers.
        {"hue 10 chroma 1.2",
         {0.253 + 0.74725 * cs - 0.2955 * sn, 0.684 - 0.68475 * cs - 0.4205 * sn, 0.063 - 0.0625 * cs + 0.716 * sn,
          0.253 - 0.25275 * cs + 0.2045 * sn, 0.684 + 0.31525 * cs + 0.0795 * sn, 0.063 - 0.0625 * cs - 0.284 * sn,
          0.253 - 0.25275 * cs - 1.0455 * sn, 0.684 - 0.68475 * cs + 0.8295 * sn, 0.063 + 0.9375 * cs + 0.216 * sn},
         0},
        {"identity", {1, 0, 0, 0, 1, 0, 0, 0, 1}, 0},
        // A tenth is no binary fraction: sums of tenths fall a rounding either side of whole.
        {"tenths", {0.1, 0.7, 0.2, 0.3, 0.3, 0.4, 0.9, 0.1, 0.0}, 0.1},
        {"beyond both ends", {2.5, -1.25, 0.75, -3, 0.5, 0.125, 1.5, 1.5, 1.5}, -40.5},
        // Far past a byte: the single-precision outputs are held with few fraction bits.
        {"steep", {40, -25, 12.3, -30, 60.7, -20, 15, 15.1, -29.9}, 3.3},
        // Just inside the check: sums in 2^-16 steps come within 3 % of 32-bit overflow.
        {"at the edge of the check", {125, 0, 0, -125, 0, 0.0039, 0.5, 0.25, 0.25}, -120},
        // Outputs a hair below zero, subnormal in single precision.
        {"just below zero", {-1e-40, 0, 0, 0.3141, 0.7, 0.1, 0.1234, 0.2, 0.7}, -256},
        {"contrast 0.6 brightness 20", {0.1518, 0.4104, 0.0378, 0.1518, 0.4104, 0.0378, 0.1518, 0.4104, 0.0378}, 70.8},
        // Every sum whole: each output is one a fixed-point sum cannot tell from its neighbour.
        {"whole coefficients", {1, 1, -1, 2, 0, 0, 0, -1, 1}, -3},
        {"zero matrix", {0, 0, 0, 0, 0, 0, 0, 0, 0}, 7},
        {"not a number", {NAN, 0, 0, 0, 1, 0, 0, 0, 1}, 0},
        {"past the check", {3e5, 0, 0, 0, 1, 0, 0, 0, 1}, -7e7},
    };
    const std::size_t pixels = 1001;
    auto src = noise(3 * pixels, 7);
    for (std::size_t k = 0; k < pixels; k += 5)  // every fifth pixel grey
        src[3 * k + 1] = src[3 * k + 2] = src[3 * k];
    // The corners of the colour cube first: each row's farthest outputs either side.
    for (unsigned k = 0; k < 8; ++k)
        for (unsigned c = 0; c < 3; ++c) src[3 * k + c] = k >> c & 1 ? 255 : 0;
    for (const Case& c : cases)
        for (bool tables : {false, true})
            for (bool reverse : {false, true}) {
                const imgforge::tone::PixelMatrix p = prepared(c.m, c.offset, tables, reverse);
                for (PointPath path : imgforge::tone::point_paths())
                    for (std::size_t n : lengths) {
                        if (n > pixels) continue;
                        SCOPED_TRACE(std::string(name_of(path)) + " " + c.name + (tables ? " tables" : "") +
                                     (reverse ? " reverse" : "") + " length " + std::to_string(n));
                        // The source ends with its last pixel: nothing past it is read.
                        const std::vector<std::uint8_t> row(src.begin(), src.begin() + std::ptrdiff_t(3 * n));
                        const auto want = matrix_model(row, p);
                        std::vector<std::uint8_t> apart(row.size()), in_place(row);
                        imgforge::tone::matrix_pixels(row.data(), apart.data(), n, p, path);
                        imgforge::tone::matrix_pixels(in_place.data(), in_place.data(), n, p, path);
                        EXPECT_EQ(apart, want);
                        EXPECT_EQ(in_place, want);
                    }
            }
    // Tables given after the matrix was prepared still apply.
    imgforge::tone::PixelMatrix late{};
    std::copy(std::begin(cases[0].m), std::end(cases[0].m), late.m);
    imgforge::tone::prepare_matrix(late);
    late.in = matrix_tables.decode;
    late.out = matrix_tables.encode;
    const auto want = matrix_model(src, late);
    for (PointPath path : imgforge::tone::point_paths()) {
        SCOPED_TRACE(name_of(path));
        std::vector<std::uint8_t> got(src.size());
        imgforge::tone::matrix_pixels(src.data(), got.data(), pixels, late, path);
        EXPECT_EQ(got, want);
    }
}

// Grey pixels (equal after `in`) at every place of a step, among colour ones and row after
// row of them, each value once: outputs that sum to a whole number, one a fixed-point sum
// cannot tell from its neighbour. With tables, stored samples that decode alike are grey too.
TEST(PointRows, ColourMatrixGreyPixels) {
    const struct {
        const char* name;
        double m[9], offset;
    } matrices[] = {
        {"tenths", {0.1, 0.7, 0.2, 0.3, 0.3, 0.4, 0.9, 0.1, 0.0}, 0},
        {"rows apart", {0.1518, 0.4104, 0.0378, 0.3, 0.3, 0.4, 0.7, 0.2, 0.1}, 70.8},
    };
    // Rows of two steps and two pixels (the last step overlaps the one before): pixels k and
    // 64 + k grey in row k; then a row of grey pixels only.
    std::vector<std::vector<std::uint8_t>> rows;
    for (unsigned k = 0; k < 64; ++k) {
        auto row = noise(3 * 130, 50 + k);
        for (unsigned at : {k, 64 + k}) {
            const unsigned v = (37 * at + 11) & 255;
            // Stored 3, 9 and 15 all decode to 0: grey with tables alone.
            const bool apart = at % 3 == 0;
            for (unsigned c = 0; c < 3; ++c) row[3 * at + c] = std::uint8_t(apart ? 3 + 6 * c : v);
        }
        rows.push_back(row);
    }
    std::vector<std::uint8_t> grey(3 * 258);
    for (unsigned at = 0; at < 258; ++at)
        for (unsigned c = 0; c < 3; ++c) grey[3 * at + c] = std::uint8_t(at);
    rows.push_back(grey);
    for (const auto& c : matrices)
        for (bool tables : {false, true})
            for (bool reverse : {false, true}) {
                const imgforge::tone::PixelMatrix p = prepared(c.m, c.offset, tables, reverse);
                for (PointPath path : imgforge::tone::point_paths())
                    for (std::size_t r = 0; r < rows.size(); ++r) {
                        SCOPED_TRACE(std::string(name_of(path)) + " " + c.name + (tables ? " tables" : "") +
                                     (reverse ? " reverse" : "") + " row " + std::to_string(r));
                        const auto& row = rows[r];
                        std::vector<std::uint8_t> got(row.size());
                        imgforge::tone::matrix_pixels(row.data(), got.data(), row.size() / 3, p, path);
                        EXPECT_EQ(got, matrix_model(row, p));
                    }
            }
}

// tvcolor's hue 10 and chroma 1.2: rows that sum to one.
struct HueMatrix {
    double m[9];
    HueMatrix() {
        const double t = 10 * 0.017453292519943295, cs = 1.2 * std::cos(t), sn = 1.2 * std::sin(t);
        const double v[9] = {0.253 + 0.74725 * cs - 0.2955 * sn, 0.684 - 0.68475 * cs - 0.4205 * sn,
                             0.063 - 0.0625 * cs + 0.716 * sn,    0.253 - 0.25275 * cs + 0.2045 * sn,
                             0.684 + 0.31525 * cs + 0.0795 * sn,  0.063 - 0.0625 * cs - 0.284 * sn,
                             0.253 - 0.25275 * cs - 1.0455 * sn,  0.684 - 0.68475 * cs + 0.8295 * sn,
                             0.063 + 0.9375 * cs + 0.216 * sn};
        std::copy(std::begin(v), std::end(v), m);
    }
};
const HueMatrix hue;

// Several rows in one call against a call a row: rows end to end and padded (the padding
// left as it is), narrower than a step, a step and either side of two, in place and not.
// The buffers end with the last row's last pixel: nothing past it is read or written.
TEST(PointRows, ColourMatrixRows) {
    const double tenths[9] = {0.1, 0.7, 0.2, 0.3, 0.3, 0.4, 0.9, 0.1, 0.0};
    const imgforge::tone::PixelMatrix matrices[] = {prepared(hue.m, 0, true, false), prepared(tenths, 0.1, false, true)};
    const std::size_t widths[] = {1, 7, 63, 64, 65, 127, 1000}, paddings[] = {0, 1, 61, 192};
    for (const auto& p : matrices)
        for (PointPath path : imgforge::tone::point_paths())
            for (std::size_t n : widths)
                for (std::size_t pad : paddings)
                    for (std::size_t rows : {1, 2, 5}) {
                        SCOPED_TRACE(std::string(name_of(path)) + (p.in != nullptr ? " tables" : " tenths") +
                                     " width " + std::to_string(n) + " padding " + std::to_string(pad) + " rows " +
                                     std::to_string(rows));
                        const std::size_t stride = 3 * n + pad, size = stride * (rows - 1) + 3 * n;
                        auto src = noise(size, unsigned(7 * n + pad + rows));
                        for (std::size_t k = 0; 3 * k + 3 <= size; k += 5)  // every fifth pixel grey
                            src[3 * k + 1] = src[3 * k + 2] = src[3 * k];
                        std::vector<std::uint8_t> want(size, 0xa5), apart(size, 0xa5), in_place(src);
                        for (std::size_t r = 0; r < rows; ++r)
                            imgforge::tone::matrix_pixels(src.data() + r * stride, want.data() + r * stride, n, p, path);
                        imgforge::tone::matrix_rows(src.data(), apart.data(), n, stride, rows, p, path);
                        imgforge::tone::matrix_rows(in_place.data(), in_place.data(), n, stride, rows, p, path);
                        EXPECT_EQ(apart, want);
                        for (std::size_t r = 0; r < rows; ++r)
                            std::memcpy(want.data() + r * stride + 3 * n, src.data() + r * stride + 3 * n,
                                        r + 1 < rows ? pad : 0);
                        EXPECT_EQ(in_place, want);
                    }
}

// Pixels near a whole number at a step's first and last pixel, a row's first and last, in
// steps on both sides of where the vector kernel puts its near steps right (every 32 steps,
// and each row's overlapping last step after them), rows end to end and padded, in place and
// not. Whole coefficients put every pixel near, grey and colour; rows that sum to one put
// the grey ones near.
TEST(PointRows, ColourMatrixNearStepsAtEveryPlace) {
    const double whole[9] = {1, 1, -1, 2, 0, 0, 0, -1, 1};
    const struct {
        const char* name;
        const double (&m)[9];
        double offset;
    } matrices[] = {{"hue", hue.m, 0}, {"whole", whole, -3}};
    for (const auto& c : matrices)
        for (bool tables : {false, true})
            for (bool reverse : {false, true}) {
                const imgforge::tone::PixelMatrix p = prepared(c.m, c.offset, tables, reverse);
                for (PointPath path : imgforge::tone::point_paths())
                    for (std::size_t n : {64 * 32, 64 * 33 + 5})
                        for (std::size_t pad : {0, 13})
                            for (std::size_t rows : {1, 3}) {
                                SCOPED_TRACE(std::string(name_of(path)) + " " + c.name + (tables ? " tables" : "") +
                                             (reverse ? " reverse" : "") + " width " + std::to_string(n) +
                                             " padding " + std::to_string(pad) + " rows " + std::to_string(rows));
                                const std::size_t stride = 3 * n + pad, size = stride * (rows - 1) + 3 * n;
                                auto src = noise(size, unsigned(n + pad + rows));
                                for (std::size_t r = 0; r < rows; ++r)
                                    for (std::size_t x = 0; x < n; ++x)
                                        if (x % 64 == 0 || x % 64 == 63 || x + 1 == n || x + 64 == n) {
                                            std::uint8_t* const px = src.data() + r * stride + 3 * x;
                                            px[1] = px[2] = px[0];
                                        }
                                std::vector<std::uint8_t> want(src), apart(src), in_place(src);
                                for (std::size_t r = 0; r < rows; ++r) {
                                    const auto at = std::ptrdiff_t(r * stride);
                                    const auto row = matrix_model({src.begin() + at, src.begin() + at + 3 * std::ptrdiff_t(n)}, p);
                                    std::copy(row.begin(), row.end(), want.begin() + at);
                                }
                                imgforge::tone::matrix_rows(src.data(), apart.data(), n, stride, rows, p, path);
                                imgforge::tone::matrix_rows(in_place.data(), in_place.data(), n, stride, rows, p, path);
                                EXPECT_EQ(apart, want);
                                EXPECT_EQ(in_place, want);
                            }
            }
}

// Coefficients that the AVX-512 form rounds by 0.49 of its step, down or up, and one colour
// at every place of two steps (in order and reversed, with and without tables): its outputs
// lie 1 to 127 steps beside a whole number, on the other side of it from their rounded
// sums. Each offset puts the form's lift at another of its places and other pixels near
// a whole number; a lift short of the rounding, or past the near test's reach, truncates
// the other way.
TEST(PointRows, ColourMatrixLiftCoversRounding) {
    // After `in` the colour is (255, 245, 200): a quarter, a quarter and a half of it is 225.
    const std::uint8_t colour[2][3] = {{255, 245, 200}, {255, 250, 226}};
    const double share[3] = {0.25, 0.25, 0.5};
    imgforge::tone::PixelMatrix probe{};
    for (unsigned j = 0; j < 3; ++j) std::copy(std::begin(share), std::end(share), probe.m + 3 * j);
    imgforge::tone::prepare_matrix(probe);
    const int shift = probe.dot_shift;
    ASSERT_GT(shift, 0);
    for (double side : {-0.49, 0.49})  // each coefficient this part of a step short of its rounding
        for (int beside = 1; beside < 128; ++beside)
            for (bool tables : {false, true})
                for (bool reverse : {false, true}) {
                    double m[9];
                    for (unsigned k = 0; k < 9; ++k) m[k] = std::ldexp(std::ldexp(share[k % 3], shift) - side, -shift);
                    // 700 sample units of the rounding, less `beside` steps.
                    const double offset = std::ldexp(side * 700 - (side > 0 ? 1 : -1) * beside, -shift);
                    const imgforge::tone::PixelMatrix p = prepared(m, offset, tables, reverse);
                    ASSERT_EQ(p.dot_shift, shift);
                    std::vector<std::uint8_t> row(3 * 130);
                    for (std::size_t at = 0; at < row.size(); ++at)
                        row[at] = colour[tables ? 1 : 0][reverse ? 2 - at % 3 : at % 3];
                    const auto want = matrix_model(row, p);
                    const std::uint8_t whole = side > 0 ? 224 : 225;
                    ASSERT_EQ(want[0], tables ? matrix_tables.encode[whole] : whole);
                    for (PointPath path : imgforge::tone::point_paths()) {
                        SCOPED_TRACE(std::string(name_of(path)) + (side > 0 ? " below" : " above") + " by " +
                                     std::to_string(beside) + (tables ? " tables" : "") + (reverse ? " reverse" : ""));
                        std::vector<std::uint8_t> got(row.size());
                        imgforge::tone::matrix_pixels(row.data(), got.data(), row.size() / 3, p, path);
                        ASSERT_EQ(got, want);
                    }
                }
}

}  // namespace
