// Rescaling of rasters, judged by a NumPy model written from the rules (rescale_model.py)
// and by netpbm's pamcut for windows: nearest-neighbour sampling at every depth and both
// channel counts over twenty sizes, the grey interpolation in eighths at 4 and 8 bits,
// and the masked minimum. Then resolutions, the early returns, yield stops, the source
// left as it was (frame included) and the refusals.
#include "ipw_state.h"
#include "iprescale.h"
#include "pixr_rescale.h"

#include "alloc_walk.h"
#include "ipshared/i_rescal.h"
#include "raster_pixels.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using State = testsupport::IpwState;

using namespace rastertest;

// Whole framed area of every channel, frame included.
std::vector<uint32_t> framed_words(Pixr* p) {
    // The channels follow one another in one list, so a single comparison covers the whole raster.
    std::vector<uint32_t> v;
    for (int c = 0; c < p->channelCount; ++c) {
        const PixrBody& b = body(p, c);
        const auto* w = reinterpret_cast<const uint32_t*>(b.framedOrigin);
        // The stride is in bytes, hence / 4, and the 64 extra rows are 32 of frame above and 32
        // below. The product is taken in 64 bits.
        v.insert(v.end(), w, w + int64_t{b.stride} / 4 * (b.height + 64));
    }
    return v;
}
// Fills the frame with noise as well as the image, so a result that leans on frame pixels being
// clear does not come out right by luck. It counts on a frame of 32 rows above and below, as make
// gives. Words are visited in a fixed order with one draw each, so equal seeds give equal contents
// to rasters of the same shape.
void fill_random(Pixr* p, std::mt19937& rng) {
    for (int c = 0; c < p->channelCount; ++c) {
        PixrBody& b = body(p, c);
        auto* w = reinterpret_cast<uint32_t*>(b.framedOrigin);
        for (int64_t i = 0; i < int64_t{b.stride} / 4 * (b.height + 64); ++i) w[i] = rng();
    }
}

// Every raster made here has the 32-pixel frame, on which the + 64 in the kernel calls and in
// fill_random rests. A failed creation is recorded and null returned. The caller destroys the
// raster.
Pixr* make(State& s, int32_t w, int32_t h, int32_t depth, int channels,
           int32_t res = 300 << 16) {
    Pixr* p = nullptr;
    EXPECT_EQ(pixrCreate(s.st, w, h, depth, res, res, 32, channels, channels == 3 ? 1 : 5,
                         nullptr, &p),
              0);
    return p;
}

std::string model() {
    return (testsupport::source_dir() / "tests/convpipe/suppliers/voveru/rescale_model.py").string();
}

// Collects cases for one run of the model and compares what it gives.
struct ModelRun {
    // dir has to stay above manifest: members are built in the order they are declared, and the
    // manifest is opened inside dir.
    testsupport::TempDir dir;
    std::ofstream manifest{dir / "manifest.txt"};
    struct Got { std::string name; std::vector<unsigned char> pixels; };
    std::vector<Got> got;
    // Writes the source pixels and a manifest line at once, but keeps the output pixels in memory
    // for judge(), so both rasters may be destroyed straight after. The name is also the file
    // name: two cases of the same name would overwrite each other's source.
    void add(const std::string& name, const std::string& line, const PixrBody& src,
             const PixrBody& out) {
        testsupport::write_file(dir / (name + ".src"), pixels(src));
        manifest << name << ' ' << line << '\n';
        got.push_back({name, pixels(out)});
    }
    void judge() {
        // Closing flushes the manifest; without it the model could read a file that is cut short.
        manifest.close();
        ASSERT_EQ(testsupport::run(testsupport::python() + " " + model() + " " + dir.path().string()), 0);
        // The model leaves its answer for each case in a file called after it, with the ending
        // .exp.
        for (const Got& g : got) EXPECT_EQ(g.pixels, testsupport::read_file(dir / (g.name + ".exp"))) << g.name;
    }
};

// Source width and height, then target width and height.
struct Size { int32_t sw, sh, w, h; };
// Up to three times each way, shrinking and growing, sizes that end inside a byte, a word
// and a group of four output columns.
const Size sizes[] = {
    {1, 1, 3, 3},    {1, 1, 1, 2},    {2, 2, 5, 6},    {7, 5, 3, 2},     {8, 8, 24, 24},
    {31, 3, 33, 9},  {33, 9, 31, 3},  {32, 4, 96, 12}, {37, 11, 23, 29}, {45, 20, 100, 7},
    {64, 2, 65, 1},  {65, 1, 64, 2},  {99, 7, 33, 21}, {5, 40, 15, 13},  {100, 3, 299, 8},
    {13, 13, 37, 5}, {40, 30, 20, 15}, {17, 6, 50, 18}, {3, 9, 8, 27},   {70, 70, 71, 69},
};

// Every case goes through the manifest, and the model is started once at the end for all of them.
TEST(PixrRescale, EqualsTheSamplingModelAtEveryDepth) {
    IMGF_REQUIRE_JUDGE(testsupport::python());
    State s;
    // A fixed seed makes the pixels the same on each run, so a failing case can be repeated.
    std::mt19937 rng(69);
    ModelRun run;
    for (auto [depth, channels] : {std::pair{1, 1}, {4, 1}, {8, 1}, {1, 3}, {8, 3}})
        for (const Size& z : sizes) {
            Pixr* src = make(s, z.sw, z.sh, depth, channels);
            fill_random(src, rng);
            // A null output asks the call to create the raster.
            Pixr* dst = nullptr;
            ASSERT_EQ(pixrRescale(s.st, src, z.w, z.h, &dst), 0);
            for (int c = 0; c < channels; ++c) {
                // Depth, channel, channel count and both sizes go into the name, which keeps it
                // unique across the loops.
                const std::string name = "d" + std::to_string(depth) + "c" + std::to_string(c) +
                                         "n" + std::to_string(channels) + "_" + std::to_string(z.sw) +
                                         "x" + std::to_string(z.sh) + "_" + std::to_string(z.w) +
                                         "x" + std::to_string(z.h);
                ASSERT_EQ(body(dst, c).width, z.w);
                ASSERT_EQ(body(dst, c).height, z.h);
                // Each channel is judged as a case of its own, a single plane of sw x sh made into
                // w x h.
                run.add(name,
                        "near " + std::to_string(z.sw) + " " + std::to_string(z.sh) + " " +
                            std::to_string(z.w) + " " + std::to_string(z.h),
                        body(src, c), body(dst, c));
            }
            pixrDestroy(s.st, &dst);
            pixrDestroy(s.st, &src);
        }
    // Depth 2, which the wrapper does not take, through the framed kernels.
    for (const Size& z : sizes) {
        Pixr* src = make(s, z.sw, z.sh, 2, 1);
        // The kernel writes into memory it is given, so the destination is made first, at the
        // target size.
        Pixr* dst = make(s, z.w, z.h, 2, 1);
        fill_random(src, rng);
        const PixrBody& a = body(src);
        const PixrBody& b = body(dst);
        // The kernel takes the framed origin and framed sizes, which is image size + 64 each way.
        ASSERT_EQ(ipRescaleNearest(s.st, a.framedOrigin, a.width + 64, a.height + 64, a.stride, 2,
                                   b.framedOrigin, b.width + 64, b.height + 64, b.stride, 2),
                  0);
        const std::string name = "d2_" + std::to_string(z.sw) + "x" + std::to_string(z.sh) + "_" +
                                 std::to_string(z.w) + "x" + std::to_string(z.h);
        run.add(name,
                "near " + std::to_string(z.sw) + " " + std::to_string(z.sh) + " " +
                    std::to_string(z.w) + " " + std::to_string(z.h),
                a, b);
        pixrDestroy(s.st, &dst);
        pixrDestroy(s.st, &src);
    }
    // All cases, depth 2 included, are in the manifest by now; judge() closes it, so nothing can
    // be added afterwards.
    run.judge();
}

TEST(PixrRescale, ResolutionsEmptyTargetsAndCopies) {
    State s;
    // The source is a square of side from and the target one of side to, so a single factor holds
    // both ways.
    struct ResCase { int32_t res_16_16, from, to, expect_dpi; };
    const ResCase res_cases[] = {
        {300 << 16, 40, 20, 150},
        {static_cast<int32_t>(299.6 * 65536), 40, 20, 150},  // 299.6 counts as 300
        {static_cast<int32_t>(299.6 * 65536), 40, 40, 300},
        {200 << 16, 30, 45, 300},
    };
    for (const ResCase& c : res_cases) {
        Pixr* src = make(s, c.from, c.from, 8, 1, c.res_16_16);
        Pixr* dst = nullptr;
        ASSERT_EQ(pixrRescale(s.st, src, c.to, c.to, &dst), 0);
        // The resolution follows the size: 300 * 20 / 40 = 150 and 200 * 45 / 30 = 300. The
        // source's value is first rounded to whole dots per inch, which shows even at equal size,
        // where 299.6 comes out as 300.
        EXPECT_EQ(body(dst).xResolution, c.expect_dpi << 16) << c.from << " -> " << c.to;
        EXPECT_EQ(body(dst).yResolution, c.expect_dpi << 16);
        pixrDestroy(s.st, &dst);
        pixrDestroy(s.st, &src);
    }
    std::mt19937 rng(1);
    for (int32_t depth : {1, 4, 8}) {
        Pixr* src = make(s, 37, 5, depth, 1);
        fill_random(src, rng);
        // A zero target gives a created raster and writes nothing.
        Pixr* empty = nullptr;
        // No error: a width of 0 still yields a raster, which the caller has to destroy.
        EXPECT_EQ(pixrRescale(s.st, src, 0, 5, &empty), 0);
        ASSERT_NE(empty, nullptr);
        EXPECT_EQ(body(empty).width, 0);
        pixrDestroy(s.st, &empty);
        // Equal size: the image copied as it is.
        Pixr* same = nullptr;
        ASSERT_EQ(pixrRescale(s.st, src, 37, 5, &same), 0);
        EXPECT_EQ(pixels(body(same)), pixels(body(src))) << depth;
        pixrDestroy(s.st, &same);
        pixrDestroy(s.st, &src);
    }
}

// Writes an 8-bit image as a binary PGM.
void write_pgm(const std::filesystem::path& file, const PixrBody& b) {
    // Binary mode, as translating line ends would alter pixel bytes of value 10.
    std::ofstream f(file, std::ios::binary);
    f << "P5\n" << b.width << ' ' << b.height << "\n255\n";
    const std::vector<unsigned char> p = pixels(b);
    f.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
}
std::vector<unsigned char> read_pgm_pixels(const std::filesystem::path& file, std::size_t count) {
    const std::vector<unsigned char> all = testsupport::read_file(file);
    // A file shorter than the pixels it should hold gives an empty result, which fails the
    // comparison; without this the start below would lie before the data.
    if (all.size() < count) return {};
    // The pixels are the last count bytes, so the length of the header does not matter.
    return std::vector<unsigned char>(all.end() - static_cast<std::ptrdiff_t>(count), all.end());
}

// One context made for the whole target serves every window. Each window must equal the same cut
// from the full result, so no window may restart the sampling at its own corner.
TEST(PixrRescaleWindow, AnyWindowEqualsPamcutOfTheWhole) {
    IMGF_REQUIRE_JUDGE("pamcut");
    State s;
    std::mt19937 rng(7);
    Pixr* src = make(s, 45, 31, 8, 1);
    fill_random(src, rng);
    const int32_t W = 101, H = 67;
    Pixr* whole = nullptr;
    // The reference that all windows are cut from.
    ASSERT_EQ(pixrRescale(s.st, src, W, H, &whole), 0);
    testsupport::TempDir dir;
    write_pgm(dir / "whole.pgm", body(whole));
    void* ctx = nullptr;
    ASSERT_EQ(pixrRescaleContextCreate(s.st, src, W, H, &ctx), 0);
    struct Win { int32_t x, y, w, h; };
    // The whole target, its first and last pixel, and windows that touch an edge: 1 + 100 = 101
    // and 60 + 7 = 67 end exactly on the target's right and bottom sides.
    const Win wins[] = {{0, 0, W, H}, {0, 0, 1, 1}, {W - 1, H - 1, 1, 1}, {31, 7, 33, 20},
                        {1, 60, 100, 7}, {64, 0, 37, 67}};
    for (const Win& w : wins) {
        SCOPED_TRACE(std::to_string(w.x) + "," + std::to_string(w.y) + " " + std::to_string(w.w) +
                     "x" + std::to_string(w.h));
        Rect r{};
        r.x = w.x, r.y = w.y, r.width = w.w, r.height = w.h;
        Pixr* part = nullptr;
        ASSERT_EQ(pixrRescaleWindow(s.st, src, &r, ctx, &part), 0);
        // The resolution comes from the full target and not from the window's size.
        EXPECT_EQ(body(part).xResolution, body(whole).xResolution);
        // The same file is written anew for each window, and it is read before the next one
        // overwrites it.
        const auto cut = dir / "cut.pgm";
        ASSERT_EQ(testsupport::run("pamcut -left " + std::to_string(w.x) + " -top " +
                                   std::to_string(w.y) + " -width " + std::to_string(w.w) +
                                   " -height " + std::to_string(w.h) + " " +
                                   (dir / "whole.pgm").string() + " > " + cut.string()),
                  0);
        EXPECT_EQ(pixels(body(part)),
                  read_pgm_pixels(cut, static_cast<std::size_t>(w.w) * static_cast<std::size_t>(w.h)));
        pixrDestroy(s.st, &part);
    }
    // Windows outside the target, an empty window, nulls, and a reused raster of another size.
    Rect out{};
    // 1 + 101 = 102, one column past the target.
    out.x = 1, out.y = 0, out.width = W, out.height = 1;
    Pixr* none = nullptr;
    EXPECT_EQ(pixrRescaleWindow(s.st, src, &out, ctx, &none), IPS_BAD_PARAMETER);
    out.x = -1, out.width = 2;
    EXPECT_EQ(pixrRescaleWindow(s.st, src, &out, ctx, &none), IPS_BAD_PARAMETER);
    // An empty window succeeds and creates nothing, whereas pixrRescale with a zero width does
    // create a raster.
    out.x = 0, out.width = 0;
    EXPECT_EQ(pixrRescaleWindow(s.st, src, &out, ctx, &none), 0);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(pixrRescaleWindow(s.st, src, nullptr, ctx, &none), IPW_NULL_POINTER);
    // The window is still the empty one, so the null context is noticed before the early return
    // for empty windows.
    EXPECT_EQ(pixrRescaleWindow(s.st, src, &out, nullptr, &none), IPW_NULL_POINTER);
    out.width = 10, out.height = 10;
    Pixr* small = nullptr;
    // Depth and resolution are those of the target, so only the size, 9 x 9 against a window of 10
    // x 10, speaks against reusing it.
    ASSERT_EQ(pixrCreate(s.st, 9, 9, 8, body(whole).xResolution, body(whole).yResolution, 32, 1, 5,
                         nullptr, &small),
              0);
    EXPECT_EQ(pixrRescaleWindow(s.st, src, &out, ctx, &small), IPS_BAD_PARAMETER);
    ASSERT_NE(small, nullptr);  // the caller's raster is kept
    pixrDestroy(s.st, &small);
    EXPECT_EQ(pixrRescaleContextDestroy(s.st, &ctx), 0);
    EXPECT_EQ(ctx, nullptr);
    pixrDestroy(s.st, &whole);
    pixrDestroy(s.st, &src);
}

// Counts down on each poll and asks for a stop once the counter reaches 0: with 3 the first two
// polls go on and the third stops. It stays at stop after that, so the counter must be set again
// before every run.
int stop_at(void* user) {
    int* left = static_cast<int*>(user);
    return --*left <= 0;
}

TEST(PixrRescale, YieldStopsAtDepthsTwoToEight) {
    State s;
    int left = 0;
    ipSetYieldCallback(s.st, 0, stop_at, &left);
    for (int32_t depth : {4, 8}) {
        Pixr* src = make(s, 20, 20, depth, 1);
        Pixr* dst = nullptr;
        // Set here and not before the loop, because the run of the previous depth has used the
        // counter up.
        left = 3;
        EXPECT_EQ(pixrRescale(s.st, src, 31, 29, &dst), IPS_ABORTED) << depth;
        EXPECT_EQ(dst, nullptr);  // created by the call, destroyed again
        pixrDestroy(s.st, &src);
    }
    Pixr* src = make(s, 20, 20, 2, 1);
    Pixr* dst = make(s, 31, 29, 2, 1);
    const PixrBody& a = body(src);
    const PixrBody& b = body(dst);
    left = 3;
    // The framed sizes are 20 + 64 = 84 for the source, and 31 + 64 = 95 by 29 + 64 = 93 for the
    // destination.
    EXPECT_EQ(ipRescaleNearest(s.st, a.framedOrigin, 84, 84, a.stride, 2, b.framedOrigin, 95, 93,
                               b.stride, 2),
              IPS_ABORTED);
    pixrDestroy(s.st, &dst);
    pixrDestroy(s.st, &src);
    // Depth 1 has no yield point.
    src = make(s, 20, 20, 1, 1);
    // With 1 the very first poll would stop the run, so the 0 below proves that none was made.
    left = 1;
    EXPECT_EQ(pixrRescale(s.st, src, 31, 29, &dst), 0);
    pixrDestroy(s.st, &dst);
    pixrDestroy(s.st, &src);
}

TEST(PixrRescale, Refusals) {
    State s;
    Pixr* dst = nullptr;
    EXPECT_EQ(pixrRescale(s.st, nullptr, 5, 5, &dst), PIXR_NULL);
    // The framed kernel takes depth 2, as the sampling test shows, but both wrappers refuse it.
    Pixr* src = make(s, 10, 10, 2, 1);
    EXPECT_EQ(pixrRescale(s.st, src, 5, 5, &dst), PIXR_BAD_DEPTH);
    EXPECT_EQ(pixrRescaleGray(s.st, src, 5, 5, &dst), PIXR_BAD_DEPTH);
    pixrDestroy(s.st, &src);
    src = make(s, 10, 10, 8, 1);
    EXPECT_EQ(pixrRescale(s.st, src, 5, 5, nullptr), IPW_NULL_POINTER);
    // A source of width 0 would divide by zero in the resolutions.
    Pixr* flat = make(s, 0, 10, 8, 1);
    EXPECT_EQ(pixrRescale(s.st, flat, 5, 5, &dst), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrRescaleGray(s.st, flat, 5, 5, &dst), IPS_BAD_PARAMETER);
    EXPECT_EQ(dst, nullptr);
    pixrDestroy(s.st, &flat);
    // A held raster that does not fit stays the caller's.
    Pixr* wrong = make(s, 100, 100, 8, 1, 150 << 16);
    EXPECT_EQ(pixrRescale(s.st, src, 5, 5, &wrong), IPW_BAD_DIMENSIONS);
    EXPECT_NE(wrong, nullptr);
    pixrDestroy(s.st, &wrong);
    void* ctx = nullptr;
    // A context refuses a zero target, although pixrRescale accepts one.
    EXPECT_EQ(pixrRescaleContextCreate(s.st, src, 0, 5, &ctx), IPS_BAD_PARAMETER);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(pixrRescaleContextCreate(s.st, src, 5, 5, nullptr), IPW_NULL_POINTER);
    int32_t w = 0, h = 0;
    // A null context counts as a bad parameter here, while pixrRescaleWindow reports a null
    // pointer for it.
    EXPECT_EQ(ipRescaleContextGetSize(s.st, nullptr, &w, &h), IPS_BAD_PARAMETER);
    // Destroying without a context is no error.
    EXPECT_EQ(pixrRescaleContextDestroy(s.st, nullptr), 0);
    // Kernel checks: unequal depths, a window past the context.
    ASSERT_EQ(pixrRescaleContextCreate(s.st, src, 5, 5, &ctx), 0);
    EXPECT_EQ(ipRescaleContextGetSize(s.st, ctx, &w, &h), 0);
    EXPECT_EQ(w, 5);
    Pixr* out = make(s, 5, 5, 8, 1);
    const PixrBody& a = body(src);
    const PixrBody& b = body(out);
    // 74 is 10 + 64 and 69 is 5 + 64, both right for these rasters; only the destination depth, 4
    // against 8, is wrong.
    EXPECT_EQ(ipRescaleApply(s.st, a.framedOrigin, 74, 74, a.stride, 8, ctx, b.framedOrigin, 0, 0,
                             69, 69, b.stride, 4),
              IPS_BAD_DEPTH);
    // Five columns starting at column 1 end at 6, past the context's width of 5.
    EXPECT_EQ(ipRescaleApply(s.st, a.framedOrigin, 74, 74, a.stride, 8, ctx, b.framedOrigin, 1, 0,
                             69, 69, b.stride, 8),
              IPS_BAD_PARAMETER);
    // A context made for a larger source points past this one.
    Pixr* tiny = make(s, 2, 2, 8, 1);
    // The context was made for a source of 10 x 10 and this one is 2 x 2, framed 66, so its stored
    // positions would reach beyond the source.
    EXPECT_EQ(ipRescaleApply(s.st, body(tiny).framedOrigin, 66, 66, body(tiny).stride, 8, ctx,
                             b.framedOrigin, 0, 0, 69, 69, b.stride, 8),
              IPS_BAD_PARAMETER);
    pixrDestroy(s.st, &tiny);
    pixrRescaleContextDestroy(s.st, &ctx);
    pixrDestroy(s.st, &out);
    pixrDestroy(s.st, &src);
}

// ---- Masked minimum ----

TEST(PixrReduceMaskedMinimum, WorkedCasesAndTheModel) {
    IMGF_REQUIRE_JUDGE(testsupport::python());
    State s;
    // One mask pixel per case onto one destination pixel already holding `before`.
    struct Case { const char* what; unsigned before, value, after; };
    // A destination value of 0 or 1 counts as not yet written, which is why colours of 0 and 1 are
    // stored as 2. A written pixel takes the smaller value: 50 stays against 60 and gives way to
    // 40.
    const Case cases[] = {
        {"0 written as 2", 0, 0, 2},   {"1 written as 2", 0, 1, 2},
        {"keeps 50 against 60", 50, 60, 50}, {"50 becomes 40", 50, 40, 40},
        {"an unwritten 1 takes 60", 1, 60, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pixr* mask = make(s, 1, 1, 1, 1);
        Pixr* col = make(s, 1, 1, 8, 1);
        Pixr* dst = make(s, 1, 1, 8, 1);
        set(body(mask), 0, 0, 1);
        set(body(col), 0, 0, c.value);
        set(body(dst), 0, 0, c.before);
        // With both scales at 0.5 the mask's only pixel lands on the destination's only pixel.
        ASSERT_EQ(pixrReduceMaskedMinimum(s.st, mask, col, 0.5f, 0.5f, 0, dst), 0);
        EXPECT_EQ(get(body(dst), 0, 0), c.after);
        pixrDestroy(s.st, &mask);
        pixrDestroy(s.st, &col);
        pixrDestroy(s.st, &dst);
    }
    std::mt19937 rng(5);
    // Mask size, colour size and destination size, then the two scales, the first row and the
    // channel count.
    struct Rnd { int32_t w, h, cw, ch, W, H; float hs, vs; int32_t first; int channels; };
    // The colour raster may be larger than the mask, as 70 x 40 is against 64 x 33. The first
    // target is 37 * 0.5 = 18.5 and 11 * 0.5 = 5.5, each taken up to the next whole pixel: 19 x 6.
    const Rnd rnds[] = {
        {37, 11, 37, 11, 19, 6, 0.5f, 0.5f, 0, 1}, {64, 33, 70, 40, 21, 11, 0.33f, 0.34f, 3, 3},
        {5, 5, 5, 5, 5, 5, 1.0f, 1.0f, 0, 1},      {100, 9, 100, 9, 7, 4, 0.07f, 0.3f, 10, 1},
    };
    ModelRun run;
    // Counts across all rasters and channels, so that no two cases share a file name.
    int n = 0;
    for (const Rnd& r : rnds) {
        Pixr* mask = make(s, r.w, r.h, 1, 1);
        Pixr* col = make(s, r.cw, r.ch, 8, r.channels);
        Pixr* dst = make(s, r.W, r.H, 8, r.channels);
        fill_random(mask, rng);
        fill_random(col, rng);
        // About three pixels in four start at 0, the unwritten value, and the others at a random
        // one, so that first writes and minima both occur in the same raster.
        for (int c = 0; c < r.channels; ++c)
            for (int32_t y = 0; y < r.H; ++y)
                for (int32_t x = 0; x < r.W; ++x) set(body(dst, c), x, y, rng() % 4 ? 0 : rng() & 255);
        // The call updates dst in place, so the starting pixels have to be saved for the model
        // before it runs.
        std::vector<std::vector<unsigned char>> before;
        for (int c = 0; c < r.channels; ++c) before.push_back(pixels(body(dst, c)));
        ASSERT_EQ(pixrReduceMaskedMinimum(s.st, mask, col, r.hs, r.vs, r.first, dst), 0);
        for (int c = 0; c < r.channels; ++c) {
            const std::string name = "m" + std::to_string(n++);
            // The mask is written again for each channel, since every channel is a case of its own
            // with its own set of files.
            testsupport::write_file(run.dir / (name + ".mask"), pixels(body(mask)));
            testsupport::write_file(run.dir / (name + ".dst"), before[static_cast<std::size_t>(c)]);
            run.add(name,
                    "mmin " + std::to_string(r.w) + " " + std::to_string(r.h) + " " +
                        std::to_string(r.cw) + " " + std::to_string(r.ch) + " " +
                        std::to_string(r.W) + " " + std::to_string(r.H) + " " +
                        std::to_string(r.hs) + " " + std::to_string(r.vs) + " " +
                        std::to_string(r.first),
                    body(col, c), body(dst, c));
            // add() always saves its source as .src; here that source is the colour plane, which
            // goes under .col beside .mask and .dst.
            std::filesystem::rename(run.dir / (name + ".src"), run.dir / (name + ".col"));
        }
        pixrDestroy(s.st, &mask);
        pixrDestroy(s.st, &col);
        pixrDestroy(s.st, &dst);
    }
    run.judge();
}

TEST(PixrReduceMaskedMinimum, Refusals) {
    State s;
    Pixr* mask = make(s, 20, 20, 1, 1);
    Pixr* col = make(s, 20, 20, 8, 3);
    Pixr* small = make(s, 19, 20, 8, 1);
    Pixr* dst1 = make(s, 10, 10, 8, 1);
    Pixr* dst3 = make(s, 10, 10, 8, 3);
    struct Case { const char* what; Pixr* m; Pixr* c; float hs, vs; int32_t first; Pixr* d; IPErrorCode rc; };
    // In the last two rows the rasters change roles: col, with 3 channels of 8 bits, stands in as
    // the mask, and the 1-bit mask as the colour raster.
    const Case cases[] = {
        {"null destination", mask, col, 0.5f, 0.5f, 0, nullptr, IPW_NULL_POINTER},
        {"colour raster narrower than the mask", mask, small, 0.5f, 0.5f, 0, dst3, IPS_BAD_PARAMETER},
        {"fewer destination channels", mask, col, 0.5f, 0.5f, 0, dst1, IPS_BAD_PARAMETER},
        {"horizontal scale above 1", mask, col, 1.5f, 0.5f, 0, dst3, IPS_BAD_PARAMETER},
        {"vertical scale above 1", mask, col, 0.5f, 2.0f, 0, dst3, IPS_BAD_PARAMETER},
        {"negative scale", mask, col, -0.5f, 0.5f, 0, dst3, IPS_BAD_PARAMETER},
        {"negative first row", mask, col, 0.5f, 0.5f, -1, dst3, IPS_BAD_PARAMETER},
        {"mask of 8 bits", col, col, 0.5f, 0.5f, 0, dst3, PIXR_BAD_CHANNELS},
        {"colour of 1 bit", mask, mask, 0.5f, 0.5f, 0, dst3, PIXR_BAD_DEPTH},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pixrReduceMaskedMinimum(s.st, c.m, c.c, c.hs, c.vs, c.first, c.d), c.rc) << c.what;
    // p is a copy, so the named variables keep their old values and must not be used after this
    // loop.
    for (Pixr* p : {mask, col, small, dst1, dst3}) pixrDestroy(s.st, &p);
}

// ---- Grey interpolating rescale ----

TEST(PixrRescaleGray, EqualsTheEighthsModel) {
    IMGF_REQUIRE_JUDGE(testsupport::python());
    State s;
    std::mt19937 rng(121);
    ModelRun run;
    for (auto [depth, channels] : {std::pair{8, 1}, {4, 1}, {8, 3}, {4, 3}})
        for (const Size& z : sizes) {
            Pixr* src = make(s, z.sw, z.sh, depth, channels);
            fill_random(src, rng);
            // Taken with the frame, so a source that is altered during the call and not put back
            // shows up, even where no image pixel changed.
            const std::vector<uint32_t> before = framed_words(src);
            Pixr* dst = nullptr;
            ASSERT_EQ(pixrRescaleGray(s.st, src, z.w, z.h, &dst), 0);
            EXPECT_EQ(framed_words(src), before) << "source or its frame changed";
            const bool same = z.sw == z.w && z.sh == z.h;
            for (int c = 0; c < channels && !same; ++c) {
                const std::string name = "g" + std::to_string(depth) + "c" + std::to_string(c) +
                                         "n" + std::to_string(channels) + "_" + std::to_string(z.sw) +
                                         "x" + std::to_string(z.sh) + "_" + std::to_string(z.w) +
                                         "x" + std::to_string(z.h);
                run.add(name,
                        "grey " + std::to_string(depth) + " " + std::to_string(z.sw) + " " +
                            std::to_string(z.sh) + " " + std::to_string(z.w) + " " +
                            std::to_string(z.h),
                        body(src, c), body(dst, c));
                // Pixels right of the width in each row's last word are 0.
                const int64_t end = int64_t{z.w + 32} * depth;
                // end is the bit just past the image, counted from the start of the framed row.
                // For a width of 3 at 8 bits it is 35 * 8 = 280, which is word 8, bit 24, and the
                // mask 0xFF picks the remaining byte. When end falls on a word boundary there is
                // nothing to check and the loop does not run.
                for (int32_t y = 0; y < z.h && end % 32; ++y)
                    ASSERT_EQ(row_words(body(dst, c), y)[end / 32] & (0xFFFFFFFFu >> (end % 32)), 0u) << name;
            }
            pixrDestroy(s.st, &dst);
            pixrDestroy(s.st, &src);
        }
    // Reductions over several blocks of 32 columns, with a part block at the end.
    for (const Size& z : {Size{300, 12, 111, 5}, Size{257, 6, 200, 4}, Size{129, 7, 65, 9}}) {
        // The target widths are 3 * 32 + 15 = 111, 6 * 32 + 8 = 200 and 2 * 32 + 1 = 65. The last
        // case reduces the columns while it enlarges the rows, from 7 to 9.
        Pixr* src = make(s, z.sw, z.sh, 8, 1);
        fill_random(src, rng);
        Pixr* dst = nullptr;
        ASSERT_EQ(pixrRescaleGray(s.st, src, z.w, z.h, &dst), 0);
        run.add("wide" + std::to_string(z.sw) + "x" + std::to_string(z.sh),
                "grey 8 " + std::to_string(z.sw) + " " + std::to_string(z.sh) + " " +
                    std::to_string(z.w) + " " + std::to_string(z.h),
                body(src), body(dst));
        pixrDestroy(s.st, &dst);
        pixrDestroy(s.st, &src);
    }
    run.judge();
}

TEST(PixrRescaleGray, WorkedValues) {
    State s;
    // in holds either one value for the whole source or one for each column. x is the column to
    // check, and -1 means every pixel.
    struct Case { const char* what; int32_t depth, sw, sh, w, h; std::vector<unsigned> in; int32_t x; unsigned expect; };
    // At 8 bits the lowest bit is lost, so 201 gives 200 and 77 gives 76, while 4-bit values come
    // through whole. From 2 columns to 4 the step is a half, so column 1 lies 4 eighths between
    // 100 and 200: (4 * 100 + 4 * 200) / 8 = 150.
    const Case cases[] = {
        {"flat 200 stays", 8, 5, 4, 13, 9, {200}, -1, 200},
        {"flat 201 loses bit 0", 8, 5, 4, 3, 2, {201}, -1, 200},
        {"1 x 1 to 3 x 3", 8, 1, 1, 3, 3, {77}, -1, 76},
        {"4-bit 15 stays", 4, 3, 3, 7, 5, {15}, -1, 15},
        {"4-bit 1 stays", 4, 3, 3, 2, 2, {1}, -1, 1},
        {"100 | 200 at phase 4", 8, 2, 1, 4, 1, {100, 200}, 1, 150},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pixr* src = make(s, c.sw, c.sh, c.depth, 1);
        // Each row gets the same values, so the vertical interpolation cannot change the expected
        // result.
        for (int32_t y = 0; y < c.sh; ++y)
            for (int32_t x = 0; x < c.sw; ++x)
                set(body(src), x, y, c.in.size() == 1 ? c.in[0] : c.in[static_cast<std::size_t>(x)]);
        Pixr* dst = nullptr;
        ASSERT_EQ(pixrRescaleGray(s.st, src, c.w, c.h, &dst), 0);
        for (int32_t y = 0; y < c.h; ++y)
            for (int32_t x = 0; x < c.w; ++x)
                if (c.x < 0 || x == c.x) {
                    EXPECT_EQ(get(body(dst), x, y), c.expect) << x << "," << y;
                }
        pixrDestroy(s.st, &dst);
        pixrDestroy(s.st, &src);
    }
}

// The driver is called directly, because its batch argument picks between the two ways of
// producing rows, and both must give the same pixels.
TEST(PixrRescaleGray, BatchesOfFourRowsEqualSingleRows) {
    State s;
    std::mt19937 rng(4);
    // Vertical factor 8 with a horizontal reduction, and mixed enlargements.
    const Size cases[] = {{40, 10, 25, 80}, {13, 7, 29, 50}, {9, 3, 9, 30}, {64, 5, 100, 41}};
    for (const Size& z : cases) {
        Pixr* src = make(s, z.sw, z.sh, 8, 1);
        fill_random(src, rng);
        Pixr* batched = make(s, z.w, z.h, 8, 1);
        Pixr* single = make(s, z.w, z.h, 8, 1);
        const PixrBody& a = body(src);
        // Both runs use the same vector unit and the same source, so batch is the only difference
        // between them.
        for (auto [out, batch] : {std::pair{batched, true}, {single, false}}) {
            const PixrBody& b = body(out);
            ASSERT_EQ(convpipe::ip::rescale_gray_driver(s.st, a.framedOrigin, a.width + 64,
                                                        a.height + 64, a.stride, 8, b.framedOrigin,
                                                        b.width + 64, b.height + 64, b.stride, 8,
                                                        batch, convpipe::ip::vector_unit()),
                      0);
        }
        EXPECT_EQ(pixels(body(batched)), pixels(body(single))) << z.sw << "x" << z.sh;
        for (Pixr* p : {src, batched, single}) pixrDestroy(s.st, &p);
    }
}

TEST(PixrRescaleGray, VectorRowsEqualScalarRows) {
    // Without this the avx2 run below would execute instructions the processor lacks.
    if (!convpipe::ip::avx2_usable()) GTEST_SKIP() << "no AVX2 on this processor";
    State s;
    std::mt19937 rng(6);
    // Steps from near 1 to past the 16 bytes a group of four columns may span; widths inside
    // the first block, on block ends and past them; rows reduced and enlarged.
    const Size cases[] = {{300, 40, 111, 15}, {124, 30, 45, 11}, {100, 9, 99, 9},
                          {97, 20, 31, 7},    {34, 5, 10, 3},    {64, 8, 32, 4},
                          {65, 3, 33, 3},     {200, 3, 67, 50},  {8, 8, 3, 2},
                          {40, 2, 1, 1},      {1000, 4, 370, 4}, {96, 6, 64, 6}};
    for (const Size& z : cases) {
        SCOPED_TRACE(std::to_string(z.sw) + "x" + std::to_string(z.sh) + " to " +
                     std::to_string(z.w) + "x" + std::to_string(z.h));
        // A single channel is enough, since the driver is handed one plane at a time.
        Pixr* src = make(s, z.sw, z.sh, 8, 1);
        fill_random(src, rng);
        Pixr* vec = make(s, z.w, z.h, 8, 1);
        Pixr* scalar = make(s, z.w, z.h, 8, 1);
        // Both destinations start with one random pattern, frames included: any byte the
        // vector rows write past a row's own words shows as a difference.
        const uint32_t seed = rng();
        for (Pixr* out : {vec, scalar}) {
            // A new generator from the same seed for each raster; one generator shared by both
            // would give them different patterns.
            std::mt19937 fill(seed);
            fill_random(out, fill);
        }
        const PixrBody& a = body(src);
        // Batching is on in both runs, so a difference can only come from the unit.
        for (auto [out, unit] : {std::pair{vec, convpipe::ip::VectorUnit::avx2},
                                 {scalar, convpipe::ip::VectorUnit::scalar}}) {
            const PixrBody& b = body(out);
            ASSERT_EQ(convpipe::ip::rescale_gray_driver(s.st, a.framedOrigin, a.width + 64,
                                                        a.height + 64, a.stride, 8, b.framedOrigin,
                                                        b.width + 64, b.height + 64, b.stride, 8,
                                                        true, unit),
                      0);
        }
        // Compared over the full framed area, where the shared starting pattern makes a stray
        // write visible.
        EXPECT_EQ(framed_words(vec), framed_words(scalar));
        for (Pixr* p : {src, vec, scalar}) pixrDestroy(s.st, &p);
    }
}

// Stops the work at its first, second and fifth poll. Wherever that falls among the three
// channels, the source and its frame must read as before and the raster the call created must be
// gone.
TEST(PixrRescaleGray, YieldStopLeavesTheSourceAsItWas) {
    State s;
    int left = 0;
    ipSetYieldCallback(s.st, 0, stop_at, &left);
    std::mt19937 rng(3);
    for (int32_t depth : {4, 8})
        for (int stop_after : {1, 2, 5}) {
            Pixr* src = make(s, 23, 17, depth, 3);
            fill_random(src, rng);
            const std::vector<uint32_t> before = framed_words(src);
            Pixr* dst = nullptr;
            // The previous run left the counter at 0, which would stop this one at its first poll.
            left = stop_after;
            EXPECT_EQ(pixrRescaleGray(s.st, src, 40, 30, &dst), IPS_ABORTED) << depth;
            // The output was null on entry, so nothing of the unfinished result may be handed
            // back.
            EXPECT_EQ(dst, nullptr);
            EXPECT_EQ(framed_words(src), before) << depth << " " << stop_after;
            pixrDestroy(s.st, &src);
        }
}

TEST(PixrRescaleGray, PositionsPastTwoToTheThirtyOne) {
    // 131100 columns: i x 16384 passes 2^31 from column 131072 on.
    State s;
    // The target is only slightly wider than the source, so the last target columns read source
    // columns close to 131100.
    const int32_t sw = 131100, w = 131150;
    Pixr* src = make(s, sw, 2, 8, 1);
    for (int32_t x = 0; x < sw; ++x) {
        // A triangle wave: neighbours differ by at most 2 every 128 columns.
        const int32_t p = (x >> 7) % 254;
        // p runs from 0 to 253: 126 and 127 both give 252, and 253 gives 0 again, so the wave has
        // no jump where it starts over.
        const auto v = static_cast<unsigned>(p < 127 ? 2 * p : 2 * (253 - p));
        set(body(src), x, 0, v);
        set(body(src), x, 1, v);
    }
    Pixr* dst = nullptr;
    ASSERT_EQ(pixrRescaleGray(s.st, src, w, 2, &dst), 0);
    // Source columns per target column, with 14 fraction bits, cut to a whole number: 131100 /
    // 131150 * 16384 is about 16377.75 and becomes 16377.
    const auto step = static_cast<int64_t>(static_cast<double>(sw) / w * 16384.0);
    // Only the last 150 columns are compared. With a step of 16377 the product passes 2^31 from
    // column 131129 on, so they lie on both sides of that point.
    for (int32_t i = 131000; i < w; ++i) {
        // step is 64 bits wide, so the product is too; the shift then drops the fraction.
        const auto x = static_cast<int32_t>(i * step >> 14);
        const int a = static_cast<int>(get(body(dst), i, 0)), b = static_cast<int>(get(body(src), x, 0));
        // The fraction is ignored in x, so the interpolated value may lean towards the next
        // column, which differs by at most 2.
        ASSERT_LE(std::abs(a - b), 2) << i;
    }
    pixrDestroy(s.st, &dst);
    pixrDestroy(s.st, &src);
}

// Going from 4 to 6 columns inserts two, and from 2 to 3 rows inserts one. The inserted values are
// means of their neighbours, and the source pixels themselves must come through unchanged.
TEST(IpEnlargeGray8, KeepsEverySourcePixelAndInsertsMeans) {
    State s;
    Pixr* src = make(s, 4, 2, 8, 1);
    const unsigned vals[2][4] = {{10, 20, 30, 40}, {50, 60, 70, 80}};
    for (int32_t y = 0; y < 2; ++y)
        for (int32_t x = 0; x < 4; ++x) set(body(src), x, y, vals[y][x]);
    Pixr* dst = make(s, 6, 3, 8, 1);
    const PixrBody& a = body(src);
    const PixrBody& b = body(dst);
    // The sizes are framed: 4 + 64 = 68 by 2 + 64 = 66 for the source, and 6 + 64 = 70 by 3 + 64 =
    // 67 for the destination.
    ASSERT_EQ(ipEnlargeGray8(s.st, a.framedOrigin, 68, 66, a.stride, 8, b.framedOrigin, 70, 67,
                             b.stride, 8),
              0);
    // 15 is the mean of 10 and 20, and 35 that of 30 and 40. The middle row is the mean of the
    // rows around it, so it starts with (10 + 50) / 2 = 30.
    const std::vector<unsigned char> expect = {10, 15, 20, 30, 35, 40,  // columns after 0 and 2
                                               30, 35, 40, 50, 55, 60,  // the row mean
                                               50, 55, 60, 70, 75, 80};
    EXPECT_EQ(pixels(b), expect);
    EXPECT_EQ(ipEnlargeGray8(s.st, a.framedOrigin, 68, 66, a.stride, 8, b.framedOrigin, 70, 67,
                             b.stride, 4),
              IPS_BAD_DEPTH);
    // Nine columns are more than twice the source's four, and the call refuses that.
    Pixr* big = make(s, 9, 3, 8, 1);
    EXPECT_EQ(ipEnlargeGray8(s.st, a.framedOrigin, 68, 66, a.stride, 8, body(big).framedOrigin, 73,
                             67, body(big).stride, 8),
              IPS_BAD_PARAMETER);
    for (Pixr* p : {src, dst, big}) pixrDestroy(s.st, &p);
}

TEST(PixrRescale, AllocationFailuresLeaveNothingBehind) {
    using Fn = IPErrorCode (*)(IPWState*, Pixr*, int32_t, int32_t, Pixr**);
    std::mt19937 rng(5);
    // Both functions have the same signature, so one pointer type lets the same check run over
    // each of them.
    for (auto [fn, depth] : {std::pair<Fn, int32_t>{pixrRescale, 8}, {pixrRescaleGray, 4},
                             {pixrRescaleGray, 8}}) {
        SCOPED_TRACE(depth);
        // fn and depth are structured bindings, which a C++17 lambda cannot capture by name; the
        // lambdas below therefore copy them with init-captures.
        rastertest::expect_clean_allocation_failures(
            20,
            [&, depth = depth](IPWState* st) {
                Pixr* p = nullptr;
                EXPECT_EQ(pixrCreate(st, 37, 21, depth, 300 << 16, 300 << 16, 32, 3, 1, nullptr, &p), 0);
                // If the source could not be made, the EXPECT above has recorded it, and null is
                // returned instead of being filled.
                if (p != nullptr) fill_random(p, rng);
                return p;
            },
            [fn = fn](IPWState* st, Pixr* src, Pixr** dst) { return fn(st, src, 50, 13, dst); });
    }
}

}  // namespace
