// Run-length histograms and run filters: the small rows whose answers are known, random
// pages against a NumPy model (histograms over windows and row steps; filters along rows,
// in place and into a prepared destination, and along columns), the work record, a full
// run array and a failing allocator.
#include "iprunfilter.h"

#include "counting_alloc.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A framed 1-bit raster: 32-pixel frame on every side, image one word and 32 rows in.
struct Framed {
    // words is the row length in 32-bit words, including the frame and one spare word.
    int w, h, words;
    std::vector<std::uint32_t> bits;
    // Rounds the framed width up to words and adds one more: 203 pixels give 298 / 32 = 9, plus 1,
    // so 10 words and a stride of 40 bytes. The spare word lies beyond fw() and shows writes past
    // the frame.
    Framed(int width, int height)
        : w(width), h(height), words((width + 64 + 31) / 32 + 1),
          bits(static_cast<size_t>(words) * static_cast<size_t>(height + 64), 0) {}
    int32_t stride() const { return words * 4; }
    int32_t fw() const { return w + 64; }
    int32_t fh() const { return h + 64; }
    // Framed coordinates: image pixel (x, y) is framed (x + 32, y + 32).
    bool framed_get(int fx, int fy) const {
        // The leftmost pixel of a word is its top bit. Callers must pass non-negative coordinates
        // inside the buffer, since nothing is checked.
        return (bits[static_cast<size_t>(fy * words + fx / 32)] >> (31 - fx % 32)) & 1u;
    }
    void framed_set(int fx, int fy, bool v) {
        auto& word = bits[static_cast<size_t>(fy * words + fx / 32)];
        const std::uint32_t bit = 1u << (31 - fx % 32);
        word = v ? (word | bit) : (word & ~bit);
    }
    bool get(int x, int y) const { return framed_get(x + 32, y + 32); }
    void set(int x, int y, bool v = true) { framed_set(x + 32, y + 32, v); }
    // Skips 32 frame rows and one frame word. The histogram takes this address with image
    // coordinates, whereas the filters take the start of the buffer with the framed size.
    const std::uint32_t* image_row0() const { return bits.data() + 32 * words + 1; }
    // Builds a one-row image from a string of 0 and 1, where 1 is black.
    static Framed row(const std::string& pattern) {
        Framed f(static_cast<int>(pattern.size()), 1);
        for (size_t x = 0; x < pattern.size(); ++x) f.set(static_cast<int>(x), 0, pattern[x] == '1');
        return f;
    }
    // One byte of 0 or 1 per image pixel in row order, the layout exchanged with the model.
    std::vector<unsigned char> pixels() const {
        std::vector<unsigned char> px;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) px.push_back(get(x, y));
        return px;
    }
    // Scans each framed row to the end of its last word, so that the padding beyond fw() is
    // checked along with the frame.
    bool frame_clear() const {
        for (int fy = 0; fy < fh(); ++fy)
            for (int fx = 0; fx < words * 32; ++fx) {
                const bool inside = fx >= 32 && fx < 32 + w && fy >= 32 && fy < 32 + h;
                if (!inside && framed_get(fx, fy)) return false;
            }
        return true;
    }
};

// Each test gets its own state. The two helpers fix the arguments that seldom vary, and calls that
// need others go to the library functions directly.
class RunFilter : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ipwCreateState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                                 nullptr, nullptr, &st),
                  IPS_OK);
    }
    void TearDown() override { ipwDestroyState(&st); }

    // Counts over the whole image with a row step of 1. The bins start at zero, and a return code
    // other than the expected one is reported without stopping the test.
    std::vector<uint32_t> hist(const Framed& f, int bins, int mode, int edge, int overflow = 0,
                               int weight = 0, IPErrorCode expect = IPS_OK) {
        std::vector<uint32_t> b(static_cast<size_t>(bins), 0);
        EXPECT_EQ(ipRunHistogram(st, f.image_row0(), f.stride(), 0, 0, f.w, f.h, b.data(), bins,
                                 1, mode, edge, overflow, weight),
                  expect);
        return b;
    }
    // The null run array of size 0 leaves the filter to use buffers of its own. Passing the same
    // raster as source and destination filters in place.
    IPErrorCode horizontal(const Framed& src, Framed& dst, int colour, int outside, int lo,
                           int hi, int mode) {
        return ipRunFilterHorizontal(st, nullptr, 0, src.bits.data(), src.fw(), src.fh(),
                                     src.stride(), dst.stride(), colour, outside, lo, hi, mode,
                                     dst.bits.data());
    }
    IPWState* st = nullptr;
};

// Bins as "length:count" for the non-zero ones.
std::string nonzero(const std::vector<uint32_t>& b) {
    std::string s;
    // Every entry is followed by a space, so the expected strings need their trailing space too.
    for (size_t i = 0; i < b.size(); ++i)
        if (b[i]) s += std::to_string(i) + ":" + std::to_string(b[i]) + " ";
    return s;
}

TEST_F(RunFilter, HistogramOfKnownRows) {
    // The runs are 1 black, 2 white, 2 black, 3 white, 3 black, 4 white and 1 black, where the two
    // single pixels touch the edges.
    const Framed row = Framed::row("1001100011100001");
    struct HistCase {
        const char* what;
        int mode, edge, bins, overflow, weight;
        const char* expect;
    };
    // A period is a black run plus the white run after it, 2 + 3 and 3 + 4 here; the black run at
    // the left edge starts none. With three bins, overflow puts the white runs of 2, 3 and 4 into
    // bin 2, counting 3, or 2 + 3 + 4 = 9 when weighted by length. Without overflow the longer
    // runs are dropped.
    const HistCase cases[] = {
        {"black runs inside", 1, 0, 20, 0, 0, "2:1 3:1 "},
        {"black runs with edges", 1, 1, 20, 0, 0, "1:2 2:1 3:1 "},
        {"white runs", 0, 0, 20, 0, 0, "2:1 3:1 4:1 "},
        {"periods", 2, 0, 20, 0, 0, "5:1 7:1 "},
        {"3 bins, overflow", 0, 0, 3, 1, 0, "2:3 "},
        {"3 bins, overflow, weighted", 0, 0, 3, 1, 1, "2:9 "},
        {"3 bins, no overflow", 0, 0, 3, 0, 0, "2:1 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(nonzero(hist(row, c.bins, c.mode, c.edge, c.overflow, c.weight)), c.expect);
    }
    std::string alternating;
    // Black falls on the odd columns, giving 20 runs that start two pixels apart and so 19
    // periods.
    for (int i = 0; i < 40; ++i) alternating += i % 2 ? '1' : '0';
    EXPECT_EQ(nonzero(hist(Framed::row(alternating), 10, 2, 0)), "2:19 ")
        << "the last black run has no period";

    // Mode 3 does not exist, and mode 2 cannot be combined with edge runs. The fives would reveal
    // a bin that was cleared or counted before the refusal.
    std::vector<uint32_t> b(4, 5);
    EXPECT_EQ(ipRunHistogram(st, row.image_row0(), row.stride(), 0, 0, 16, 1, b.data(), 4, 1,
                             3, 0, 0, 0),
              IPS_BAD_PARAMETER);
    EXPECT_EQ(ipRunHistogram(st, row.image_row0(), row.stride(), 0, 0, 16, 1, b.data(), 4, 1,
                             2, 1, 0, 0),
              IPS_BAD_PARAMETER);
    EXPECT_EQ(b, std::vector<uint32_t>(4, 5)) << "failures leave the bins alone";
}

// Each stretch is 1 to blob pixels long and black with a chance of percent in 100. Neighbouring
// stretches of the same colour merge, so runs can be longer than blob. Rows are drawn
// independently of each other.
Framed random_page(int w, int h, unsigned seed, int percent, int blob) {
    std::mt19937 rng(seed);
    Framed f(w, h);
    // Blobs of random width make long runs as well as specks.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w;) {
            const int len = 1 + static_cast<int>(rng() % static_cast<unsigned>(blob));
            const bool on = static_cast<int>(rng() % 100) < percent;
            for (int k = 0; k < len && x < w; ++k, ++x) f.set(x, y, on);
        }
    return f;
}

std::string model_path() {
    return (testsupport::source_dir() / "tests/convpipe/suppliers/voveru/runfilter_model.py")
        .string();
}

TEST_F(RunFilter, HistogramEqualsNumpyModel) {
    testsupport::TempDir dir;
    // The width of 203 ends inside a word, and the fixed seed gives the same page on each run.
    const Framed page = random_page(203, 57, 1, 45, 40);
    testsupport::write_file(dir / "page.raw", page.pixels());
    struct Window {
        int x0, y0, w, h, bins, step, mode, edge, overflow, weight;
    };
    // The window at x = 31 begins on the last bit of one word and ends exactly at bit 64. One
    // window is a single row, and the last has a single bin, which with overflow takes every run
    // counted.
    const Window windows[] = {
        {0, 0, 203, 57, 300, 1, 1, 1, 0, 0}, {0, 0, 203, 57, 300, 1, 0, 0, 0, 0},
        {0, 0, 203, 57, 300, 1, 2, 0, 0, 0}, {13, 5, 150, 40, 16, 3, 1, 0, 1, 0},
        {31, 0, 33, 57, 8, 2, 0, 1, 1, 1},   {40, 10, 100, 1, 50, 1, 2, 0, 1, 1},
        {0, 0, 203, 57, 1, 1, 1, 1, 1, 0},
    };
    for (const auto& c : windows) {
        std::ostringstream args;
        // The model reads these values by position, so their order has to match its command line.
        args << c.x0 << ' ' << c.y0 << ' ' << c.w << ' ' << c.h << ' ' << c.bins << ' ' << c.step
             << ' ' << c.mode << ' ' << c.edge << ' ' << c.overflow << ' ' << c.weight;
        SCOPED_TRACE(args.str());
        std::vector<uint32_t> bins(static_cast<size_t>(c.bins), 0);
        ASSERT_EQ(ipRunHistogram(st, page.image_row0(), page.stride(), c.x0, c.y0, c.w, c.h,
                                 bins.data(), c.bins, c.step, c.mode, c.edge, c.overflow,
                                 c.weight),
                  IPS_OK);
        // Receives what the model prints, one decimal count per line, and the bins are written out
        // in the same form for the comparison.
        std::string expect;
        ASSERT_EQ(testsupport::run(testsupport::python() + " " + model_path() + " hist " +
                                       (dir / "page.raw").string() + " 203 57 " + args.str(),
                                   &expect),
                  0);
        std::string got;
        for (uint32_t v : bins) got += std::to_string(v) + "\n";
        EXPECT_EQ(got, expect);
    }
}

TEST_F(RunFilter, HorizontalKnownRows) {
    // colour selects the runs that are judged. Mode 0 keeps those with a length from lo to hi, and
    // mode 1 removes them. outside tells whether a run at an edge is taken to go on beyond it.
    struct RowCase {
        const char* what;
        const char* row;
        int colour, outside, lo, hi, mode;
        bool in_place;
        const char* expect;
    };
    // The first row has black runs of 2, 3 and 2. With outside set, the two edge runs exceed the
    // limit of 3 and go, leaving the middle one. In the last case the white gap of 1 is below 2
    // and is filled, while those of 3 and 5 stay.
    const RowCase cases[] = {
        {"edge runs keep their length", "11000011100011", 1, 0, 2, 3, 0, false, "11000011100011"},
        {"edge runs reach outside", "11000011100011", 1, 1, 2, 3, 0, false, "00000011100000"},
        {"same, in place", "11000011100011", 1, 1, 2, 3, 0, true, "00000011100000"},
        {"mode 1 removes the runs in range", "11000011100011", 1, 0, 2, 2, 1, true,
         "00000011100000"},
        {"a white row reaching both edges is filled", "00000000000000", 0, 0, 1, 100, 0, true,
         "11111111111111"},
        {"short gaps filled, into a set destination", "10100011000001", 0, 1, 2, 100, 0, false,
         "11100011000001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Framed src = Framed::row(c.row);
        Framed dst(src.w, 1);
        // A separate destination must already hold the opposite colour, because the filter writes
        // just the runs it keeps. White runs therefore need a black row, while black runs need the
        // clear one Framed starts with.
        if (!c.in_place && c.colour == 0)
            for (int x = 0; x < dst.w; ++x) dst.set(x, 0);
        // In place means that source and destination are one raster, so the result is read from
        // src.
        Framed& out = c.in_place ? src : dst;
        ASSERT_EQ(horizontal(src, out, c.colour, c.outside, c.lo, c.hi, c.mode), IPS_OK);
        std::string got;
        for (int x = 0; x < out.w; ++x) got += out.get(x, 0) ? '1' : '0';
        EXPECT_EQ(got, c.expect);
    }
}

TEST_F(RunFilter, FiltersEqualNumpyModel) {
    testsupport::TempDir dir;
    struct FilterCase {
        int w, h, colour, outside, lo, hi, mode;
    };
    // Includes a page that is a single word wide and one row high, a single column, and upper
    // limits longer than the row or column they apply to.
    const FilterCase cases[] = {
        {203, 57, 1, 0, 3, 20, 0}, {203, 57, 1, 1, 1, 5, 1},  {64, 96, 0, 0, 2, 9, 0},
        {77, 33, 0, 1, 1, 4, 1},   {32, 1, 1, 1, 1, 30, 0},   {1, 70, 0, 0, 3, 200, 0},
        {300, 130, 1, 0, 10, 500, 0},
    };
    unsigned seed = 3;
    for (const auto& c : cases)
        for (const char* axis : {"h", "v"})
            for (bool in_place : {false, true}) {
                std::ostringstream args;
                args << c.colour << ' ' << c.outside << ' ' << c.lo << ' ' << c.hi << ' '
                     << c.mode;
                SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + " " + axis +
                             " " + args.str() + (in_place ? " in place" : ""));
                // The seed advances for each combination, so the separate and in-place runs see
                // different pages.
                Framed src = random_page(c.w, c.h, ++seed, 50, 12);
                // Has to be written before the filter runs, as an in-place call overwrites src.
                testsupport::write_file(dir / "page.raw", src.pixels());
                ASSERT_EQ(testsupport::run(testsupport::python() + " " + model_path() +
                                           " filter " + (dir / "page.raw").string() + " " +
                                           std::to_string(c.w) + " " + std::to_string(c.h) +
                                           " " + axis + " " + args.str() + " " +
                                           (dir / "out.raw").string()),
                          0);
                const auto expect = testsupport::read_file(dir / "out.raw");
                Framed dst(c.w, c.h);
                // The horizontal filter expects a black destination for white runs. Only image
                // pixels are set, so the frame stays clear for the check at the end.
                if (axis[0] == 'h' && c.colour == 0)
                    for (int y = 0; y < c.h; ++y)
                        for (int x = 0; x < c.w; ++x) dst.set(x, y);
                if (axis[0] == 'v')  // the vertical filter replaces whatever dst holds
                    dst = random_page(c.w, c.h, seed + 1000, 50, 3);
                Framed& out = in_place ? src : dst;
                if (axis[0] == 'h') {
                    ASSERT_EQ(horizontal(src, out, c.colour, c.outside, c.lo, c.hi, c.mode),
                              IPS_OK);
                } else {
                    ASSERT_EQ(ipRunFilterVertical(st, nullptr, 0, nullptr, 0, src.bits.data(),
                                                  src.fw(), src.fh(), src.stride(),
                                                  out.stride(), c.colour, c.outside, c.lo,
                                                  c.hi, c.mode, out.bits.data()),
                              IPS_OK);
                }
                EXPECT_TRUE(out.pixels() == expect);
                // Runs that reach an edge are the likeliest to spill, so the frame and the padding
                // must still be zero after both kinds of call.
                EXPECT_TRUE(out.frame_clear());
            }
}

TEST_F(RunFilter, WorkRecordArraysAndMemory) {
    int32_t run_bytes = 0, band_bytes = 0, band_stride = 0;
    // A row of 100 pixels holds at most 50 runs of one colour, at 8 bytes a pair, plus 24 bytes.
    // Kind 1, along rows, needs no band.
    ASSERT_EQ(ipRunFilterWorkSize(st, 64 + 100, 64 + 70, 1, &run_bytes, &band_bytes, &band_stride),
              IPS_OK);
    EXPECT_EQ(run_bytes, 8 * 50 + 24);
    EXPECT_EQ(band_bytes, 0);
    // Kind 2, along columns, adds a band whose stride must hold a framed column of 134 bits. The
    // run array is still sized for the width of 100.
    ASSERT_EQ(ipRunFilterWorkSize(st, 64 + 100, 64 + 70, 2, &run_bytes, &band_bytes, &band_stride),
              IPS_OK);
    EXPECT_EQ(run_bytes, 8 * 50 + 24);
    EXPECT_GE(band_stride, (70 + 64) / 8);
    EXPECT_GE(band_bytes, band_stride * 96);
    EXPECT_EQ(ipRunFilterWorkSize(st, 164, 134, 3, &run_bytes, &band_bytes, &band_stride),
              IPS_BAD_PARAMETER);

    // The caller's work record gives the same result as the filter's own buffers.
    Framed src = random_page(100, 70, 9, 50, 6);
    Framed own(100, 70), given(100, 70);
    // Kind 0 returns sizes for both buffers, and these are enough for the vertical filter below.
    ASSERT_EQ(ipRunFilterWorkSize(st, src.fw(), src.fh(), 0, &run_bytes, &band_bytes, &band_stride),
              IPS_OK);
    std::vector<IPRunPair> runs(static_cast<size_t>(run_bytes) / 8);
    std::vector<unsigned char> band(static_cast<size_t>(band_bytes), 0);
    ASSERT_EQ(ipRunFilterVertical(st, nullptr, 0, nullptr, 0, src.bits.data(), src.fw(), src.fh(),
                                  src.stride(), own.stride(), 1, 0, 2, 5, 0, own.bits.data()),
              IPS_OK);
    // The band is handed over one byte past its start, so the filter may not rely on an aligned
    // pointer.
    ASSERT_EQ(ipRunFilterVertical(st, runs.data(), run_bytes, band.data() + 1, band_stride,
                                  src.bits.data(), src.fw(), src.fh(), src.stride(),
                                  given.stride(), 1, 0, 2, 5, 0, given.bits.data()),
              IPS_OK);
    // Compares the whole buffers, frame included, not just the image pixels.
    EXPECT_TRUE(own.bits == given.bits);

    // A run array too small for a row.
    Framed dst(100, 70);
    // Room for two pairs, while rows of 100 pixels in stretches of at most 6 contain many more
    // runs than that.
    IPRunPair two[2];
    EXPECT_EQ(ipRunFilterHorizontal(st, two, sizeof two, src.bits.data(), src.fw(), src.fh(),
                                    src.stride(), dst.stride(), 1, 0, 1, 9, 0, dst.bits.data()),
              IPS_BUFFER_OVERFLOW);
    // Refused for the colour 2, since a run is either 0 or 1.
    EXPECT_EQ(ipRunFilterHorizontal(st, nullptr, 0, src.bits.data(), src.fw(), src.fh(),
                                    src.stride(), dst.stride(), 2, 0, 1, 9, 0, dst.bits.data()),
              IPS_BAD_PARAMETER);

    // Each allocation of the filters failing in turn gives 1 and leaks nothing.
    iptest::Budget budget;
    // Both objects are local to the test while st lives on until TearDown, so the default
    // allocator has to be restored before the test ends.
    iptest::CountingSet general;
    general.budget = &budget;
    ASSERT_EQ(ipSetAllocator(st, 0, iptest::CountingSet::do_malloc,
                             iptest::CountingSet::do_calloc, iptest::CountingSet::do_realloc,
                             iptest::CountingSet::do_free, &general),
              IPS_OK);
    // The vertical filter makes at least two requests, and each must lead to the same error code
    // with the earlier block released. Resetting the counter lets n count from the start of the
    // call.
    for (int n = 1; n <= 2; ++n) {
        budget.requests = 0;
        budget.fail_at = n;
        EXPECT_EQ(ipRunFilterVertical(st, nullptr, 0, nullptr, 0, src.bits.data(), src.fw(),
                                      src.fh(), src.stride(), dst.stride(), 1, 0, 2, 5, 0,
                                      dst.bits.data()),
                  IPS_NO_MEMORY)
            << n;
        EXPECT_TRUE(general.live.empty()) << n;
    }
    budget.requests = 0;
    // The histogram allocates memory as well, and its first request is the one that fails here.
    budget.fail_at = 1;
    std::vector<uint32_t> bins(8, 0);
    EXPECT_EQ(ipRunHistogram(st, src.image_row0(), src.stride(), 0, 0, 100, 70, bins.data(), 8, 1,
                             1, 1, 0, 0),
              IPS_NO_MEMORY);
    EXPECT_TRUE(general.live.empty());
    budget.fail_at = 0;
    // Puts the default functions back, so that destroying st in TearDown does not reach the local
    // counting set.
    ipSetAllocator(st, 0, ipDefaultMalloc, ipDefaultCalloc, ipDefaultRealloc, ipDefaultFree,
                   nullptr);
}

}  // namespace
