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

// Many windows in one sweep: overlapping, nested, sharing top rows, one row high,
// empty, listed out of page order, with gaps of rows no window crosses, and reaching
// the end of a readable row shorter than the stride, and more than 64 live at once.
TEST(VectorWindows, DarkRunSweepEqualsThePixelLoop) {
  if (!convpipe::ip::avx2_usable())
    GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(8);
  constexpr int stride = 320, rows = 90, readable = 300;
  const std::vector<std::uint8_t> b = random_rows(rng, stride, rows);
  struct Window {
    int top, rows, first, count, lo, hi;
  };
  std::vector<Window> wanted = {
      {0, 5, 0, 40, 41, 128},    {0, 5, 3, 33, 41, 200},
      {2, 1, 7, 1, 255, 255},    {3, 20, 250, 50, 90, 91},
      {4, 10, 10, 200, 0, 255},  {6, 3, 12, 20, 128, 254},
      {8, 0, 40, 10, 90, 128},   {9, 4, 60, 0, 90, 128},
      {40, 30, 1, 299, 40, 41},  {45, 10, 33, 64, 1, 2},
      {89, 1, 268, 32, 0, 0}};
  std::uniform_int_distribution<int> top(0, rows - 1), left(0, readable - 1),
      level(0, 255);
  for (int k = 0; k < 70; ++k) {
    Window w{50 + k % 8, 12, left(rng), 0, level(rng), level(rng)};
    w.count = std::uniform_int_distribution<int>(1, readable - w.first)(rng);
    wanted.push_back(w);
  }
  for (int k = 0; k < 40; ++k) {
    Window w{top(rng), 0, left(rng), 0, level(rng), level(rng)};
    w.rows = std::uniform_int_distribution<int>(1, rows - w.top)(rng);
    w.count = std::uniform_int_distribution<int>(1, readable - w.first)(rng);
    wanted.push_back(w);
  }
  std::vector<convpipe::ip::DarkRunWindow> windows(wanted.size());
  std::vector<std::int32_t> by_top, active(wanted.size());
  for (std::size_t k = 0; k < wanted.size(); ++k) {
    const Window &w = wanted[k];
    windows[k].top = w.top, windows[k].rows = w.rows;
    windows[k].first = w.first, windows[k].count = w.count;
    windows[k].lo = unsigned(w.lo), windows[k].hi = unsigned(w.hi);
    by_top.push_back(std::int32_t(k));
  }
  // Windows 2 and 3 are left out of the sweep; the rest by top row, ties in
  // reverse.
  by_top.erase(by_top.begin() + 2, by_top.begin() + 4);
  std::stable_sort(by_top.begin(), by_top.end(), [&](int a, int c) {
    return wanted[a].top < wanted[c].top ||
           (wanted[a].top == wanted[c].top && a > c);
  });
  ASSERT_TRUE(convpipe::ip::dark_runs8_windows(
      b.data(), stride, readable, windows.data(), std::int32_t(by_top.size()),
      by_top.data(), active.data(), VectorUnit::avx2));
  for (std::size_t k = 0; k < wanted.size(); ++k) {
    const Window &w = wanted[k];
    SCOPED_TRACE("window " + std::to_string(k));
    const bool swept = k != 2 && k != 3;
    const DarkRunTally want =
        swept ? dark_model(b.data() + w.top * stride, stride, w.rows, w.first,
                           w.count, w.lo, w.hi)
              : DarkRunTally{};
    EXPECT_EQ(windows[k].tally.at_or_below_lo, want.at_or_below_lo);
    EXPECT_EQ(windows[k].tally.runs_below_lo, want.runs_below_lo);
    EXPECT_EQ(windows[k].tally.runs_below_hi, want.runs_below_hi);
  }
  EXPECT_FALSE(convpipe::ip::dark_runs8_windows(
      b.data(), stride, readable, windows.data(), std::int32_t(by_top.size()),
      by_top.data(), active.data(), VectorUnit::scalar));
}

// The inverted 2 x 2 range of the binarizer's contrast mask against its rule pixel by
// pixel, groups of 32 output pixels, with levels that make empty and full ranges.
TEST(VectorWindows, InvertedRangeEqualsThePixelRule) {
  if (!convpipe::ip::avx2_usable())
    GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(21);
  constexpr int groups = 5, stride = 64 * groups;
  const std::vector<std::uint8_t> b = random_rows(rng, stride, 2);
  std::vector<std::uint8_t> out(32 * groups, 0xAA);
  ASSERT_EQ(convpipe::ip::inverted_range8_words(b.data(), b.data() + stride,
                                                out.data(), groups,
                                                VectorUnit::avx2),
            groups);
  for (int x = 0; x < 32 * groups; ++x) {
    const int p[4] = {b[(2 * x) ^ 3], b[(2 * x + 1) ^ 3],
                      b[stride + ((2 * x) ^ 3)], b[stride + ((2 * x + 1) ^ 3)]};
    const int want = 255 - (*std::max_element(p, p + 4) -
                            *std::min_element(p, p + 4));
    ASSERT_EQ(out[x ^ 3], want) << "pixel " << x;
  }
  EXPECT_EQ(convpipe::ip::inverted_range8_words(b.data(), b.data() + stride,
                                                out.data(), groups,
                                                VectorUnit::scalar),
            0);
}

TEST(VectorWindows, EdgeTallyEqualsThePixelLoop) {
  if (!convpipe::ip::avx2_usable())
    GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(9);
  // 65 rows are the most that narrow windows take in two passes.
  constexpr int stride = 1200, rows = 66;
  std::vector<std::uint8_t> b = random_rows(rng, stride, rows);
  for (int flat = 0; flat < 2; ++flat) {
    if (flat)
      std::fill(b.begin(), b.end(), std::uint8_t{77}); // no pair differs
    for (const int x_byte : {32, 33, 35, 36, 37, 39, 100})
      for (const int width : {1, 2, 4, 28, 29, 32, 61, 64, 100, 1000})
        for (const int n_rows : {1, 2, 7, 65, 66}) {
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
