// Vector window kernels against per-pixel loops over the same host-order rows:
// the dark-run tally of the binarizer's window choice and the edge tally of the
// edge statistics, at every start within a word, narrow and wide windows,
// windows reaching the end of the readable row, and the levels where a compare
// is empty or full.
#include "ipshared/i_vecrows.h"
#include "ipshared/i_vector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using convpipe::ip::DarkRunTally;
using convpipe::ip::EdgeTally;
using convpipe::ip::VectorUnit;

// Rows of bytes in host word order (pixel x at byte x ^ 3), a few levels so
// that runs and equal differences are common.
std::vector<std::uint8_t> random_rows(std::mt19937 &rng, int stride, int rows) {
  std::vector<std::uint8_t> b(static_cast<std::size_t>(stride) * rows);
  const std::uint8_t levels[] = {0, 1, 40, 41, 90, 128, 200, 254, 255};
  std::uniform_int_distribution<int> pick(0, 8), any(0, 255), coin(0, 3);
  for (auto &v : b)
    v = coin(rng) ? levels[pick(rng)] : static_cast<std::uint8_t>(any(rng));
  return b;
}

DarkRunTally dark_model(const std::uint8_t *row0, int stride, int rows,
                        int first, int count, int lo, int hi) {
  DarkRunTally t;
  for (int r = 0; r < rows; ++r) {
    const std::uint8_t *row = row0 + r * stride;
    bool below_lo = false, below_hi = false;
    for (int x = first; x < first + count; ++x) {
      const int p = row[x ^ 3];
      t.at_or_below_lo += p <= lo;
      t.runs_below_lo += p < lo && !below_lo;
      t.runs_below_hi += p < hi && !below_hi;
      below_lo = p < lo, below_hi = p < hi;
    }
  }
  return t;
}

EdgeTally edge_model(const std::uint8_t *buf, int stride, int x_byte, int y,
                     int width, int rows) {
  EdgeTally t;
  const int first = x_byte & ~3, n = (width + x_byte % 4 + 3) / 4 * 4;
  const auto pair = [&](int a, int b) {
    const int d = std::abs(a - b);
    if (d == 0)
      return;
    if (d > t.d)
      t.d = d, t.s = 0, t.n = 0;
    if (d == t.d)
      t.s += a + b, ++t.n;
  };
  for (int r = 0; r + 1 < rows; ++r) {
    const std::uint8_t *up = buf + (y + r) * stride;
    const std::uint8_t *lo = up + stride;
    for (int k = 0; k < n; ++k) {
      const int col = first + k, p = up[col ^ 3];
      t.sum += p, ++t.count;
      const int left = k > 0 ? col - 1 : x_byte >= 36 ? first - 1 : first + 3;
      pair(p, up[(col + 1) ^ 3]);
      pair(p, lo[left ^ 3]);
      pair(p, lo[col ^ 3]);
      pair(p, lo[(col + 1) ^ 3]);
    }
  }
  return t;
}

TEST(VectorWindows, DarkRunsEqualThePixelLoop) {
  if (!convpipe::ip::avx2_usable())
    GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(5);
  constexpr int stride = 256, rows = 6;
  const std::vector<std::uint8_t> b = random_rows(rng, stride, rows);
  const int levels[][2] = {{0, 0},    {0, 255},   {41, 41},
                           {41, 128}, {128, 254}, {255, 255}};
  for (const int first : {0, 1, 2, 3, 33, 190})
    for (const int count : {1, 3, 4, 31, 32, 33, 64, 65, 200})
      for (const auto &lv : levels) {
        if (first + count > stride)
          continue;
        SCOPED_TRACE("first " + std::to_string(first) + ", count " +
                     std::to_string(count) + ", lo " + std::to_string(lv[0]) +
                     ", hi " + std::to_string(lv[1]));
        const DarkRunTally want =
            dark_model(b.data(), stride, rows, first, count, lv[0], lv[1]);
        // The whole row readable, and only up to the window's last word.
        for (const int readable : {stride, (first + count + 3) / 4 * 4}) {
          DarkRunTally got;
          ASSERT_TRUE(convpipe::ip::dark_runs8_window(
              b.data(), stride, readable, rows, first, count, unsigned(lv[0]),
              unsigned(lv[1]), got, VectorUnit::avx2));
          EXPECT_EQ(got.at_or_below_lo, want.at_or_below_lo);
          EXPECT_EQ(got.runs_below_lo, want.runs_below_lo);
          EXPECT_EQ(got.runs_below_hi, want.runs_below_hi);
        }
      }
  DarkRunTally untouched;
  EXPECT_FALSE(convpipe::ip::dark_runs8_window(b.data(), stride, stride, rows,
                                               0, 8, 10, 20, untouched,
                                               VectorUnit::scalar));
}

TEST(VectorWindows, EdgeTallyEqualsThePixelLoop) {
  if (!convpipe::ip::avx2_usable())
    GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(9);
  constexpr int stride = 1200, rows = 7;
  std::vector<std::uint8_t> b = random_rows(rng, stride, rows);
  for (int flat = 0; flat < 2; ++flat) {
    if (flat)
      std::fill(b.begin(), b.end(), std::uint8_t{77}); // no pair differs
    for (const int x_byte : {32, 33, 35, 36, 37, 39, 100})
      for (const int width : {1, 2, 4, 28, 29, 32, 61, 64, 100, 1000})
        for (const int n_rows : {1, 2, 7}) {
          SCOPED_TRACE("x " + std::to_string(x_byte) + ", width " +
                       std::to_string(width) + ", rows " +
                       std::to_string(n_rows) + (flat ? ", flat" : ""));
          const EdgeTally want =
              edge_model(b.data(), stride, x_byte, 0, width, n_rows);
          EdgeTally got;
          ASSERT_TRUE(convpipe::ip::edge_tally8_window(b.data(), stride, x_byte,
                                                       0, width, n_rows, got,
                                                       VectorUnit::avx2));
          EXPECT_EQ(got.d, want.d);
          EXPECT_EQ(got.s, want.s);
          EXPECT_EQ(got.n, want.n);
          EXPECT_EQ(got.sum, want.sum);
          EXPECT_EQ(got.count, want.count);
        }
  }
  // Wider than the kernel takes: left to the pixel loop.
  EdgeTally untouched;
  EXPECT_FALSE(convpipe::ip::edge_tally8_window(
      b.data(), stride, 32, 0, 1100, 2, untouched, VectorUnit::avx2));
  EXPECT_FALSE(convpipe::ip::edge_tally8_window(b.data(), stride, 32, 0, 8, 2,
                                                untouched, VectorUnit::scalar));
}

} // namespace
