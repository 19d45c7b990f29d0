// pixrRunHistogram: the worked rows, windows it refuses, and the runfilter NumPy model for
// every colour mode and flag, row skips and windows.
#include "pixr_runstats.h"

#include "ipw_state.h"
#include "raster_pixels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using rastertest::body;

// Builds a 1-bit raster from a string in row order, so character i lands at column i % w and row i
// / w. The string's length should be w times h, as nothing here clips a longer one.
Pixr* page(IPWState* st, int32_t w, int32_t h, const std::string& bits) {
    Pixr* r = nullptr;
    EXPECT_EQ(pixrCreateSimple(st, w, h, 1, 0, 0, 32, &r), 0);
    for (size_t i = 0; i < bits.size(); ++i)
        rastertest::put(body(r), int32_t(i % size_t(w)), int32_t(i / size_t(w)), bits[i] == '1');
    return r;
}

// A bin's index is the run length it counts. In mode 1 the row 110011100111 has runs of 2, 3 and 3
// ones. With edge 0 the two that touch the row's ends drop out, leaving bins[3] = 1; with edge 1
// bins[2] = 1 and bins[3] = 2.
TEST(PixrRunHistogram, WorkedRowsAndWindows) {
    testsupport::IpwState s;
    struct Case { const char* what; const char* row; int edge; std::vector<uint32_t> want; };
    const Case cases[] = {
        {"inner runs, edge 0", "011100111000", 0, {0, 0, 0, 2}},
        {"inner runs, edge 1", "011100111000", 1, {0, 0, 0, 2}},
        {"edge runs left out", "110011100111", 0, {0, 0, 0, 1}},
        {"edge runs counted", "110011100111", 1, {0, 0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pixr* r = page(s.st, 12, 1, c.row);
        // The bins start at 99, so the comparison also fails if the call adds to old contents or
        // leaves an empty bin unwritten.
        std::vector<uint32_t> bins(16, 99);
        ASSERT_EQ(pixrRunHistogram(s.st, r, 0, nullptr, 1, 16, c.edge, 0, 0, bins.data()), 0);
        std::vector<uint32_t> want = c.want;
        want.resize(16, 0);
        EXPECT_EQ(bins, want);
        pixrDestroy(s.st, &r);
    }
    // All pixels are set, so each of the 3 rows is a single run of 40 touching both ends. It
    // counts only because edge is 1, and 50 bins leave room for index 40.
    Pixr* r = page(s.st, 40, 3, std::string(120, '1'));
    std::vector<uint32_t> a(50), b(50);
    const Rect whole{nullptr, nullptr, 0, 0, 40, 3, {0, 0, 0, 0}};
    ASSERT_EQ(pixrRunHistogram(s.st, r, 0, &whole, 1, 50, 1, 0, 0, a.data()), 0);
    ASSERT_EQ(pixrRunHistogram(s.st, r, 0, nullptr, 1, 50, 1, 0, 0, b.data()), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a[40], 3u);
    // In turn: negative x, negative y, zero width, a right end at 31 + 10 = 41 in a width of 40,
    // and a bottom at 2 + 2 = 4 in a height of 3. A window that leaves the raster is refused, not
    // clipped.
    const Rect bad[] = {{nullptr, nullptr, -1, 0, 10, 1, {}}, {nullptr, nullptr, 0, -1, 10, 1, {}},
                        {nullptr, nullptr, 0, 0, 0, 1, {}},   {nullptr, nullptr, 31, 0, 10, 1, {}},
                        {nullptr, nullptr, 0, 2, 10, 2, {}}};
    for (const Rect& q : bad)
        EXPECT_EQ(pixrRunHistogram(s.st, r, 0, &q, 1, 50, 1, 0, 0, a.data()), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrRunHistogram(s.st, r, 0, nullptr, 1, 50, 1, 0, 0, nullptr), IPS_BAD_PARAMETER);
    // Mode 3 is out of range, and mode 2 is refused together with edge 1, which is why the model
    // test below passes over that pair.
    EXPECT_EQ(pixrRunHistogram(s.st, r, 0, nullptr, 3, 50, 0, 0, 0, a.data()), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrRunHistogram(s.st, r, 0, nullptr, 2, 50, 1, 0, 0, a.data()), IPS_BAD_PARAMETER);
    pixrDestroy(s.st, &r);
}

TEST(PixrRunHistogram, EqualsNumpyRunModel) {
    if (!testsupport::have_tool(testsupport::python())) GTEST_SKIP() << "no python";
    testsupport::IpwState s;
    std::mt19937 rng(11);
    testsupport::TempDir dir;
    std::ofstream manifest(dir / "manifest.txt");
    std::vector<rastertest::ModelResult> results;
    const int32_t w = 97, h = 23;
    std::string bits;
    // Since w is 97, i % 97 is the column: the left 50 columns are set about 30% of the time and
    // the rest about 75%, which gives both short and long runs of either colour.
    for (int i = 0; i < w * h; ++i) bits += (rng() % 100) < (i % 97 < 50 ? 30u : 75u) ? '1' : '0';
    Pixr* r = page(s.st, w, h, bits);
    std::vector<unsigned char> src(bits.begin(), bits.end());
    for (auto& c : src) c = c == '1';
    // With null set the call gets no rectangle, while the manifest still carries the full bounds,
    // so the model needs no special case.
    struct Win { int32_t x, y, w, h; bool null; };
    // The second window starts and ends inside the raster on both axes. The third is one pixel
    // wide, so every run in it touches both window edges.
    const Win windows[] = {{0, 0, w, h, true}, {3, 2, 61, 17, false}, {33, 0, 1, h, false}};
    int n = 0;
    for (const Win& win : windows)
        for (int mode : {0, 1, 2})
            for (int edge : {0, 1})
                for (int overflow : {0, 1})
                    for (int weight : {0, 1})
                        for (int skip : {0, 2})
                            for (int nbins : {8, 128}) {
                                if (mode == 2 && edge) continue;
                                const Rect rect{nullptr, nullptr, win.x, win.y, win.w, win.h, {}};
                                std::vector<uint32_t> bins(static_cast<size_t>(nbins));
                                ASSERT_EQ(pixrRunHistogram(s.st, r, skip, win.null ? nullptr : &rect, mode,
                                                           nbins, edge, overflow, weight, bins.data()),
                                          0);
                                const std::string name = "h" + std::to_string(n++);
                                testsupport::write_file(dir / (name + ".src"), src);
                                // The call takes the number of rows to pass over, the model the
                                // step between rows: skip 2 is written as 3. Fields are
                                // positional, so their order must stay in step with the script.
                                manifest << name << " hist " << w << ' ' << h << ' ' << win.x << ' '
                                         << win.y << ' ' << win.w << ' ' << win.h << ' ' << nbins << ' '
                                         << skip + 1 << ' ' << mode << ' ' << edge << ' ' << overflow
                                         << ' ' << weight << '\n';
                                // The counts are compared as raw bytes, four to a bin in the
                                // machine's own byte order.
                                std::vector<unsigned char> got(bins.size() * 4);
                                std::memcpy(got.data(), bins.data(), got.size());
                                results.push_back({name, got});
                            }
    // Closing flushes the manifest to disk before the model script reads it.
    manifest.close();
    rastertest::expect_model_agrees("runstats_model.py", dir, results);
    pixrDestroy(s.st, &r);
}

}  // namespace
