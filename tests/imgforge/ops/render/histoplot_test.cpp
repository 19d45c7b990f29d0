// The histoplot operation on synthetic INFO streams ("separation:1i", "histogram:<B>i"),
// judged column by column: a 256-bin plot, a wider and lower plot (bins on every second
// column, rounding up past the middle), the record a "sep"
// picks, all zeros, one bin, a largest count of 1, bars held to the plot, no matching
// record; the refusals in their own words.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "optest.h"
#include "qeng_color.h"
#include "qeng_hdr.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// One line of the INFO stream: the separation number followed by its counts, all 32-bit integers.
struct Record {
    int separation;
    std::vector<std::int32_t> bins;
};

// Packs the records end to end with no gaps, in the machine's own byte order. A record of 4 bins
// takes 4 + 16 = 20 bytes, so the four records of SepPicksItsRecord make 80.
Bytes records_of(const std::vector<Record>& records) {
    Bytes out;
    for (const Record& r : records) {
        const std::size_t at = out.size();
        out.resize(at + 4 + 4 * r.bins.size());
        std::memcpy(out.data() + at, &r.separation, 4);
        std::memcpy(out.data() + at + 4, r.bins.data(), 4 * r.bins.size());
    }
    return out;
}

// Runs histoplot over the records; each record is fed alone.
Outcome plot(const std::vector<Record>& records, optest::Args args = {}) {
    // The first record sets the line length for the whole stream, so the list must not be empty
    // and all records must have the same number of bins.
    const std::size_t bins = records.front().bins.size();
    const std::string field = "histogram:" + std::to_string(bins) + "i";
    optest::HeaderPtr info = optest::info_header({"separation:1i", field.c_str()}, 4 + 4 * bins);
    // The header's second dimension is the number of lines, here one line for each record.
    info->dims[1] = unsigned(records.size());
    return optest::run(optest::Op("histoplot", args), optest::Input{info.get(), records_of(records), 4 + 4 * bins}, 1);
}

// The black pixels of each column, which must all lie at the bottom.
std::vector<int> bars(const Outcome& r) {
    const int w = int(r.header().dims[0]), h = int(r.header().dims[1]);
    std::vector<int> out(std::size_t(w), 0);
    EXPECT_EQ(r.rows().size(), std::size_t(w) * std::size_t(h));
    // ASSERT cannot be used in a function that returns a value, so the EXPECT above reports the
    // wrong size and this return keeps the loops from reading past the rows.
    if (r.rows().size() != std::size_t(w) * std::size_t(h)) return out;
    for (int c = 0; c < w; ++c) {
        int n = 0;
        for (int y = 0; y < h; ++y) {
            const unsigned char v = r.rows()[std::size_t(y) * std::size_t(w) + std::size_t(c)];
            EXPECT_TRUE(v == 0 || v == 255);
            if (v == 0) ++n;
            else EXPECT_EQ(n, 0) << "column " << c << " has white under black at row " << y;
        }
        out[std::size_t(c)] = n;
    }
    return out;
}

class HistoPlot : public optest::EngineTest {};

TEST_F(HistoPlot, OneColumnPerBinByDefault) {
    std::vector<std::int32_t> bins(256);
    // 37 and 200 share no factor, so the first 200 bins already take on every value from 0 to 199
    // and the largest count is 199. The expected bar divides by one less, 198: a count of 100
    // gives 255 * 100 / 198 + 0.5 = 129.29, a bar of 129, and 199 gives 256, the full height.
    for (int j = 0; j < 256; ++j) bins[std::size_t(j)] = (j * 37) % 200;
    const Outcome r = plot({{0, bins}});
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.header().dims[0], 256u);
    EXPECT_EQ(r.header().dims[1], 256u);
    EXPECT_EQ(r.header().bitsPerSample[0], 8u);
    EXPECT_EQ(r.header().photometry, unsigned(QENG_COLOR_GRAY_LINEAR));
    const std::vector<int> got = bars(r);
    for (int j = 0; j < 256; ++j)
        EXPECT_EQ(got[std::size_t(j)], int(255.0 * bins[std::size_t(j)] / 198 + 0.5)) << "bin " << j;
}

TEST_F(HistoPlot, WiderAndLowerPlot) {
    std::vector<std::int32_t> bins(256);
    // Counts run from 1 to 50, so the divisor is 49. A count of 25 gives 99 * 25 / 49 + 0.5 =
    // 51.01, a bar of 51, while 50 gives 101 and is held to the plot's 100 rows.
    for (int j = 0; j < 256; ++j) bins[std::size_t(j)] = 1 + j % 50;
    const Outcome r = plot({{0, bins}}, optest::Args().ints("size:ii", {512, 100}));
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.header().dims[0], 512u);
    EXPECT_EQ(r.header().dims[1], 100u);
    const std::vector<int> got = bars(r);
    // Bins are spread so that the first lands on column 0 and the last on column 511. Bin 127
    // falls at 254.498 and goes to column 254, bin 128 at 256.502 and goes to 257, so the bars
    // stand on even columns up to the middle and on odd ones after it.
    std::vector<int> want(512, 0);
    for (int j = 0; j < 256; ++j)
        want[std::size_t(std::lround(511.0 * j / 255))] = std::min(int(99.0 * bins[std::size_t(j)] / 49 + 0.5), 100);
    // Columns that no bin reaches stay white.
    for (int c = 0; c < 512; ++c) EXPECT_EQ(got[std::size_t(c)], want[std::size_t(c)]) << "column " << c;
}

TEST_F(HistoPlot, SepPicksItsRecord) {
    // Separation 2 appears twice, and the first one must win: the later record of all nines would
    // give four equal bars. In the picked one, 9 gives 3 * 9 / 8 + 0.5 = 3.875, a bar of 3, and 4
    // gives exactly 2.
    const std::vector<Record> records = {{0, {9, 0, 0, 0}}, {1, {0, 9, 0, 0}}, {2, {0, 0, 9, 4}}, {2, {9, 9, 9, 9}}};
    const Outcome r = plot(records, optest::Args().ints("sep:i", {2}));
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(bars(r), (std::vector<int>{0, 0, 3, 2}));
    // Without "sep" the first record is plotted and the others add no lines, which bars() checks
    // through the number of rows.
    const Outcome first = plot(records);
    ASSERT_TRUE(first.ok()) << first.message;
    EXPECT_EQ(bars(first), (std::vector<int>{3, 0, 0, 0}));
}

// Counts that the scaling divides by: all zeros, one bin, a largest count of 1; bars
// held to the plot's height and never below 0.
TEST_F(HistoPlot, DegenerateHistograms) {
    struct Degenerate {
        const char* what;
        std::vector<std::int32_t> bins;
        std::vector<int> size;
        std::vector<int> want;
    };
    // With a largest count of 1 the usual divisor would be 0, yet the bars must reach 3, as if
    // divided by 1. The single bin goes to column 0, where 9 * 7 / 6 + 0.5 = 11 is held to 10. In
    // the last case 4 * 2 / 1 + 0.5 is cut to 8 and held to 5, while the count of 1 gives 4.
    const Degenerate cases[] = {
        {"all zeros", {0, 0, 0, 0, 0}, {}, {0, 0, 0, 0, 0}},
        {"one bin", {7}, {3, 10}, {10, 0, 0}},
        {"largest count 1", {1, 0, 1, 0}, {}, {3, 0, 3, 0}},
        {"negative counts", {-5, 3, -1}, {}, {0, 3, 0}},
        {"a bar above the top", {2, 1, 0}, {3, 5}, {5, 4, 0}},
    };
    for (const Degenerate& d : cases) {
        SCOPED_TRACE(d.what);
        optest::Args a;
        // With no size given the plot is as wide and as high as the number of bins.
        if (!d.size.empty()) a.ints("size:ii", d.size);
        const Outcome r = plot({{0, d.bins}}, a);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(bars(r), d.want);
    }
}

TEST_F(HistoPlot, NoMatchingRecordNoLines) {
    const Outcome r = plot({{0, {1, 2}}, {1, {2, 1}}}, optest::Args().ints("sep:i", {5}));
    // The separations are known only once the records are read, so init succeeds and the plot just
    // comes out empty.
    EXPECT_EQ(r.init, 1);
    EXPECT_TRUE(r.rows().empty());
}

TEST_F(HistoPlot, Refusals) {
    struct Refusal {
        std::vector<const char*> fields;
        const char* message;
    };
    // A field of the wrong type is refused in the same words as one that is absent.
    const Refusal refusals[] = {
        {{"histogram:4i"}, "QE-04: Error no integer separation field found."},
        {{"separation:1f", "histogram:4i"}, "QE-04: Error no integer separation field found."},
        {{"separation:1i"}, "QE-04: Error no integer histogram field found."},
        {{"separation:1i", "histogram:4c"}, "QE-04: Error no integer histogram field found."},
    };
    for (const Refusal& f : refusals) {
        SCOPED_TRACE(f.message);
        optest::HeaderPtr info = optest::info_header(f.fields, 64);
        const Outcome r = optest::run(optest::Op("histoplot"), optest::Input{info.get(), Bytes(64, 0), 64}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, f.message);
    }
    QEngGenericHeader image = optest::raster(8, 1, 4, 4);
    Outcome r = optest::run(optest::Op("histoplot"), optest::Input{optest::hs(image), Bytes(16, 0)}, 0);
    EXPECT_EQ(r.init, -1);
    EXPECT_EQ(r.message, "QE-04: Expected info type header.");
    optest::HeaderPtr info = optest::info_header({"separation:1i", "histogram:4i"}, 20);
    // Both inputs may share one header, since the refusal depends only on how many there are.
    r = optest::run(optest::Op("histoplot"),
                    std::vector<optest::Input>{optest::Input{info.get(), Bytes(20, 0), 20}, optest::Input{info.get(), Bytes(20, 0), 20}}, 0);
    EXPECT_EQ(r.init, -1);
    EXPECT_EQ(r.message, "QE-120: Expected 1 headers but got 2.");
    // This refusal concerns the arguments, so the records themselves are well formed.
    r = plot({{0, {1, 2}}}, optest::Args().ints("size:ii", {0, 5}));
    EXPECT_EQ(r.init, -1);
    EXPECT_EQ(r.message, "QE-02: Invalid size 0 x 5.");
}

}  // namespace
