// The row kernels of the point operations (trc's tables, threshold's compares, solidcolor's
// mask expansion, tvcolor's colour matrix). Each takes the path it runs on, so that tests
// run every path the processor has against the portable one; every path gives the same
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace imgforge::tone {

enum class PointPath {
    portable,  // plain C++ loops
    avx2,      // 256-bit integer unit
    avx512,    // AVX-512 with byte permutes (VBMI)
};

// The path of this process: the engine's vector unit, with the byte permutes where
// convpipe::ip::byte_permute_usable() says so.
PointPath point_path();

// Every path this processor runs, the portable one first.
std::vector<PointPath> point_paths();

// d[k] = tables[k % period][s[k]] for n bytes (period 1 to 4); d may be s.
void map_bytes(const std::uint8_t* s, std::uint8_t* d, std::size_t n, const std::uint8_t (*tables)[256],
               unsigned period, PointPath path = point_path());

// The same for n 16-bit samples (native order, any alignment) through one table of 65536.
void map_words(const std::uint8_t* s, std::uint8_t* d, std::size_t n, const std::uint16_t* table,
               PointPath path = point_path());

// d[x] = s[x] > level ? 255 : 0 for n bytes; a level below 0 makes every byte 255.
void threshold_bytes(const std::uint8_t* s, std::uint8_t* d, std::size_t n, int level,
                     PointPath path = point_path());

// The same for n 16-bit samples (native order, any alignment), 0xffff above the level.
void threshold_words(const std::uint8_t* s, std::uint8_t* d, std::size_t n, int level,
                     PointPath path = point_path());

// Pixels 0 .. n - 1 of a 1-bit row (the first pixel in the top bit) as bytes: on where the
// bit is set, off where it is clear.
void expand_bits(const std::uint8_t* bits, std::uint8_t* d, std::size_t n, std::uint8_t off, std::uint8_t on,
                 PointPath path = point_path());

// Four 32-bit lanes of a folded table.
struct FoldEntry {
    std::int32_t lane[4];
    FoldEntry() {}  // leaves the lanes unset: a table of them is filled right after it is made
};

// A 3 x 3 matrix and an offset over pixels of three bytes. With a pixel's samples, each
// through `in` where it is given, taken as a, b, c (reverse: c, b, a in stored order),
// output j is offset + m[3j] a + m[3j + 1] b + m[3j + 2] c in doubles, each product and
// sum rounded in that order, limited to 0 .. 255 and truncated (a NaN gives 0); it goes
// through `out` where given into sample j (reverse: 2 - j).
struct PixelMatrix {
    double m[9];
    double offset;
    const std::uint8_t* in;   // 256 entries, or null
    const std::uint8_t* out;  // 256 entries, or null
    bool reverse;
    // Set by prepare_matrix from the fields above.
    std::uint8_t grey[3][256];  // output j of the pixel (v, v, v) after `in`, before `out`
    // The AVX-512 kernel's exact form, in 2^-dot_shift steps (0: the kernel is not used):
    // with the samples a, b, c after `in` less 128 (signed bytes) and a fourth 127, output j
    // is the sum of each sample times 256 u + l, its coefficient's signed top 16 bits u and
    // low byte l: the words of dot_high[j][0] (u of a, of c) and [1] (u of b, of the fourth)
    // with the samples times 256 as words, the unsigned bytes of dot_low[j] (l of a, b, c,
    // the fourth) with the samples. The fourth's coefficient makes the rounded offset,
    // lifted past its error bound, and puts back the 128 the samples are less.
    std::int32_t dot_shift;
    std::int32_t dot_high[3][2];
    std::int32_t dot_low[3];
    // `in` with the top bit of each entry flipped (its samples less 128), made from the
    // table dot_in_of points to (null: none).
    std::uint8_t dot_in[256];
    const std::uint8_t* dot_in_of;
    // grey through `out` (grey where there is none), made with the table grey_out_of
    // points to.
    std::uint8_t grey_stored[3][256];
    const std::uint8_t* grey_out_of;
    // The AVX2 kernel's outputs (without `in`) lifted into a binade of 2^-15 steps, and how
    // near a whole number they are redone (0: the kernel is not used).
    float lifted_offset;
    std::int32_t unlift_bits;
    std::int32_t near_steps;
    // Two bytes at once through `out` (native order; empty without the table).
    std::vector<std::uint16_t> out_pairs;
    // With `in`, on the AVX2 unit: for stored sample c and value v, its products with the
    // matrix (output order as stored, a fourth lane to pad) in 2^-16 steps (empty otherwise).
    std::vector<std::int32_t> in_fold;
    // The entries of stored samples 0 and 1 summed, at s0 + 256 s1 (empty without in_fold).
    std::vector<FoldEntry> in_fold_pairs;
};

// Fill the derived fields; once after the others change, before matrix_pixels. The first
// prepares for every path, the second for `path` alone (the AVX2 kernels' tables, a
// megabyte with `in`, are made only where that path may take them).
void prepare_matrix(PixelMatrix& p);
void prepare_matrix(PixelMatrix& p, PointPath path);

// n pixels (3 n bytes) from s to d through the matrix; d may be s.
void matrix_pixels(const std::uint8_t* s, std::uint8_t* d, std::size_t n, const PixelMatrix& p,
                   PointPath path = point_path());

// The same for `rows` rows of n pixels, row r at s + r stride (and d + r stride), stride at
// least 3 n bytes; d may be s, else the two do not overlap. The same bytes as a call a row.
void matrix_rows(const std::uint8_t* s, std::uint8_t* d, std::size_t n, std::size_t stride, std::size_t rows,
                 const PixelMatrix& p, PointPath path = point_path());

}  // namespace imgforge::tone
