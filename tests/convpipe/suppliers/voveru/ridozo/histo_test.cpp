// Histograms: layout and guard bins, copies, smoothing against the worked examples and a
// NumPy model on random rasters, and the text dump as read by that model.
#include "histo.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

// Owns one library state for the length of a test. Declared first in each test that uses it, so it
// is destroyed last; the histograms are destroyed by hand before that. EXPECT stands here because
// the ASSERT macros return from the function, which a constructor does not allow.
struct State {
    IPWState* st = nullptr;
    State() {
        EXPECT_EQ(ipwCreateState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                                 nullptr, nullptr, &st),
                  IPS_OK);
    }
    ~State() { ipwDestroyState(&st); }
};

// The maximum follows from the bin count: {1, 0, 3} from -2 covers -2 to 0. bins must not be
// empty, since the maximum would then lie below the minimum. The caller destroys the result.
Histo* from(IPWState* st, int minimum, const std::vector<int32_t>& bins, int guard = 0) {
    Histo* h = nullptr;
    EXPECT_EQ(histoCreateZeroed(st, minimum, minimum + int(bins.size()) - 1, guard, &h), IPS_OK);
    for (size_t i = 0; i < bins.size(); ++i) h->valueBins[minimum + int(i)] = bins[i];
    return h;
}

// Takes the bins from minimum to maximum only, so a difference in the guard bins has to be checked
// through bins.
std::vector<int32_t> values(const Histo* h) {
    return std::vector<int32_t>(h->valueBins + h->minimum, h->valueBins + h->maximum + 1);
}

TEST(Histo, LayoutAndGuardBins) {
    State s;
    Histo* h = nullptr;
    EXPECT_EQ(histoCreate(s.st, 5, 4, 0, &h), IPS_BAD_PARAMETER);
    EXPECT_EQ(histoCreate(s.st, 0, 4, -1, &h), IPS_BAD_PARAMETER);
    // This range holds 2^32 values, more than a 32-bit bin count can express.
    EXPECT_EQ(histoCreate(s.st, INT32_MIN, INT32_MAX, 0, &h), IPS_BAD_PARAMETER);
    EXPECT_EQ(h, nullptr);
    ASSERT_EQ(histoCreateZeroed(s.st, 0, 255, 2, &h), IPS_OK);
    // 256 values and 2 guard bins at either end make 260.
    EXPECT_EQ(h->binCount, 260);
    EXPECT_EQ(h->valueBins - 2, h->bins);
    for (int v = -2; v <= 257; ++v) EXPECT_EQ(h->valueBins[v], 0) << v;  // guards cleared too
    // Range and guard are valid here, so only the histogram still held in h can cause the refusal.
    EXPECT_EQ(histoCreate(s.st, 0, 1, 0, &h), IPS_BAD_PARAMETER);  // out not empty
    histoDestroy(s.st, &h);
    EXPECT_EQ(h, nullptr);

    // A range far from 0 indexes by value all the same.
    ASSERT_EQ(histoCreateZeroed(s.st, 1000000, 1000003, 1, &h), IPS_OK);
    // With minimum 1000000 and one guard bin, valueBins is bins shifted by 1 - 1000000. Value
    // 999999 is therefore bins[0], and 1000004 is bins[5], the last of 1 + 4 + 1 bins.
    h->valueBins[999999] = 7;
    h->valueBins[1000004] = 9;
    EXPECT_EQ(h->bins[0], 7);
    EXPECT_EQ(h->bins[5], 9);
    Histo* like = nullptr;
    ASSERT_EQ(histoCreateLike(s.st, h, &like), IPS_OK);
    EXPECT_EQ(like->binCount, 6);
    EXPECT_EQ(like->valueBins - like->bins, h->valueBins - h->bins);
    histoDestroy(s.st, &like);
    histoDestroy(s.st, &h);
}

TEST(Histo, CopyNeedsTheSameLayout) {
    State s;
    Histo* src = from(s.st, 0, {1, 2, 3}, 1);
    src->bins[0] = 11;  // guard bins are copied too
    Histo* dst = nullptr;
    ASSERT_EQ(histoCopy(s.st, src, &dst), IPS_OK);
    EXPECT_EQ(values(dst), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(dst->bins[0], 11);
    Histo* same = src;
    // Copying a histogram onto itself is accepted. same is only a second pointer to src, so it is
    // left out of the destroy loop below.
    EXPECT_EQ(histoCopy(s.st, src, &same), IPS_OK);

    // Five bins in both, but this range starts at 1 and not 0: an equal bin count is not enough,
    // and the refused target keeps its bins.
    Histo* other = from(s.st, 1, {5, 5, 5}, 1);
    EXPECT_EQ(histoCopy(s.st, src, &other), IPS_BAD_PARAMETER);
    EXPECT_EQ(values(other), (std::vector<int32_t>{5, 5, 5}));
    // Same range, other guard width: still a different layout.
    Histo* narrower = from(s.st, 0, {5, 5, 5}, 0);
    EXPECT_EQ(histoCopy(s.st, src, &narrower), IPS_BAD_PARAMETER);
    EXPECT_EQ(histoCopy(s.st, nullptr, &dst), IPS_BAD_PARAMETER);
    // bins[0] held the copied 11, so the 0 shows that clearing reaches the guard bins.
    ASSERT_EQ(histoClear(s.st, dst), IPS_OK);
    EXPECT_EQ(dst->bins[0], 0);
    for (Histo** h : {&src, &dst, &other, &narrower}) histoDestroy(s.st, h);
}

TEST(Histo, SmoothingWorkedExamples) {
    State s;
    struct Case { const char* what; std::vector<int32_t> bins; int window; std::vector<int32_t> want; };
    // Bins beyond an edge repeat the edge bin and the mean is cut to an integer. {3, 9} with
    // window 7 averages 3,3,3,3,9,9,9 for the first bin: 39 / 7 gives 5. The second takes
    // 3,3,3,9,9,9,9: 45 / 7 gives 6.
    const Case cases[] = {
        {"spike, 3", {0, 0, 9, 0, 0}, 3, {0, 3, 3, 3, 0}},
        {"spike, 1", {0, 0, 9, 0, 0}, 1, {0, 0, 9, 0, 0}},
        {"left edge repeated", {6, 0, 0}, 3, {4, 2, 0}},
        {"right edge repeated", {0, 0, 6}, 3, {0, 2, 4}},
        // Even windows lean right: v averages v-1 .. v+2.
        {"window 4", {8, 0, 0, 4, 0, 0}, 4, {4, 3, 1, 1, 1, 0}},
        {"window wider than the range", {3, 9}, 7, {5, 6}},
        {"single bin", {5}, 4, {5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Histo* src = from(s.st, 3, c.bins, 2);
        // bins[0] stands two below the minimum. The window of 7 reaches three below, so reading
        // guards in place of the repeated edge would pull the 1000 into its mean.
        src->bins[0] = 1000;  // guard bins are never read
        Histo* dst = nullptr;
        ASSERT_EQ(histoSmooth(s.st, src, c.window, &dst), IPS_OK);
        EXPECT_EQ(values(dst), c.want);
        // In place gives the same.
        Histo* self = src;
        // Each mean has to come from the unsmoothed bins. In the spike with window 3, a 3 already
        // written at the second bin would make the third (3 + 9 + 0) / 3 = 4 instead of 3.
        ASSERT_EQ(histoSmooth(s.st, src, c.window, &self), IPS_OK);
        EXPECT_EQ(values(src), c.want);
        EXPECT_EQ(src->bins[0], 1000);
        histoDestroy(s.st, &src);
        histoDestroy(s.st, &dst);
    }
    Histo* src = from(s.st, 0, {1, 2});
    Histo* dst = nullptr;
    EXPECT_EQ(histoSmooth(s.st, src, 0, &dst), IPS_BAD_PARAMETER);
    Histo* other = from(s.st, 0, {1, 2, 3});
    // A target that already exists must have the source's layout, as with histoCopy: here 0 to 2
    // against 0 to 1.
    EXPECT_EQ(histoSmooth(s.st, src, 3, &other), IPS_BAD_PARAMETER);
    histoDestroy(s.st, &other);
    histoDestroy(s.st, &src);
}

TEST(Histo, RandomRastersAgainstNumPy) {
    if (!std::filesystem::exists(testsupport::python())) GTEST_SKIP() << "no Python";
    State s;
    testsupport::TempDir dir;
    const std::string model =
        (testsupport::source_dir() / "tests/convpipe/suppliers/voveru/ridozo/histo_model.py")
            .string();
    // The seed fixes the generator, but normal_distribution may give other values in another
    // standard library. The model reads the pixels from a file, so nothing depends on that.
    std::mt19937 rng(42);
    struct Case { int width, height, minimum, maximum, window; };
    // Includes a single pixel, ranges that leave out part of the grey levels, a window of 1, which
    // changes nothing, and a window of 30 over the 11 bins of 10 to 20.
    const Case cases[] = {
        {37, 5, 0, 255, 5}, {640, 480, 0, 255, 8}, {1, 1, 0, 255, 3},
        {300, 200, 40, 200, 1}, {100, 100, 10, 20, 30}, {333, 77, 0, 127, 2},
    };
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) +
                                 " window " + std::to_string(c.window);
        SCOPED_TRACE(what);
        // A grey page: a smooth ramp plus noise, so that the bins vary.
        std::vector<unsigned char> pixels(size_t(c.width) * c.height);
        std::normal_distribution<double> noise(0.0, 25.0);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                const double v = 255.0 * (x + y) / (c.width + c.height) + noise(rng);
                // Clamped first, because converting a double outside 0 to 255 to unsigned char is
                // undefined.
                pixels[size_t(y) * c.width + x] = (unsigned char)(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        Histo* h = nullptr;
        ASSERT_EQ(histoCreateZeroed(s.st, c.minimum, c.maximum, 1, &h), IPS_OK);
        // Levels outside the range are skipped, not gathered in the guard bins: with 10 to 20 and
        // one guard, a pixel of 200 would index far past the allocation.
        for (unsigned char p : pixels)
            if (p >= c.minimum && p <= c.maximum) ++h->valueBins[p];
        Histo* smooth = nullptr;
        ASSERT_EQ(histoSmooth(s.st, h, c.window, &smooth), IPS_OK);
        const auto px = dir / "pixels.bin";
        const std::string raw = (dir / "raw.txt").string();
        const std::string sm = (dir / "smooth.txt").string();
        testsupport::write_file(px, pixels);
        ASSERT_EQ(histoWriteFile(s.st, h, raw.c_str()), IPS_OK);
        ASSERT_EQ(histoWriteFile(s.st, smooth, sm.c_str()), IPS_OK);
        std::string out;
        // The model gets the raw pixels, the range, the window and both dumps, so it checks
        // counting, smoothing and text format together. Its output is shown only when it exits
        // with something other than 0.
        const int rc = testsupport::run(testsupport::python() + " " + model + " " + px.string() +
                                            " " + std::to_string(c.minimum) + " " +
                                            std::to_string(c.maximum) + " " +
                                            std::to_string(c.window) + " " + raw + " " + sm,
                                        &out);
        EXPECT_EQ(rc, 0) << out;
        histoDestroy(s.st, &h);
        histoDestroy(s.st, &smooth);
    }
}

TEST(Histo, WriteFailures) {
    State s;
    Histo* h = from(s.st, -2, {1, 0, 3});
    EXPECT_EQ(histoWriteFile(s.st, h, "/nonexistent-dir/h.txt"), IPF_WRITE_ERROR);
    EXPECT_EQ(histoWriteFile(s.st, h, nullptr), IPS_BAD_PARAMETER);
    testsupport::TempDir dir;
    const std::string path = (dir / "neg.txt").string();
    ASSERT_EQ(histoWriteFile(s.st, h, path.c_str()), IPS_OK);
    const auto bytes = testsupport::read_file(path);
    // The header repeats the path as it was passed, and a bin of 0 still gets its line.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              "#\n#\tHistogram: " + path + "\n#\n\n-2\t1\n-1\t0\n0\t3\n");
    histoDestroy(s.st, &h);

    // The four start with a sum of 10, so a sum of 0 needs them to have been written.
    int32_t a = 1, b = 2, c = 3, d = 4;
    EXPECT_EQ(ipZeroOutputs(s.st, &a, &b, &c, &d), IPS_OK);
    EXPECT_EQ(a + b + c + d, 0);
}

}  // namespace
