// Depth conversions and value maps of rasters. Judges: netpbm's pamdepth for the 1-bit
// widening of the corpus pages, pnminvert for an inverting map on a colour raster, and a
// NumPy model (convert_model.py) for the 4- and 8-bit conversions. Then the tails at
// every width up to 65 in dirty reused destinations, the map's yield, reuse, refusals and
// allocation failures.
#include "ipw_state.h"
#include "pixr_depth.h"
#include "pixr_ops.h"
#include "raster_pixels.h"

#include "alloc_walk.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using State = testsupport::IpwState;
using rastertest::body;
using rastertest::get;
using rastertest::pixels;
using rastertest::put;

// Checks the depth conversions and table maps by comparing their pixels with an outside judge or
// with values written out by hand. A test builds its source with make, fills it through the
// rastertest helpers and runs one conversion into a slot. A null slot receives a new raster, while
// a raster already in the slot is reused or, if it does not fit, refused. Results are read back
// pixel by pixel, and rasters are destroyed on the same state that made them. Resolutions are
// 16.16 fixed point, so 300 << 16 means 300 dots per inch.
constexpr int32_t dpi300 = 300 << 16;

// The raster gets a 32-pixel cleared frame, and colour model 1 for three channels or 5 otherwise,
// the numbers the colorModel checks expect later. A failed creation is recorded with EXPECT
// because ASSERT cannot be used in a function that returns a value, so the caller may get null.
Pixr* make(IPWState* st, int32_t w, int32_t h, int32_t depth, int32_t channels = 1) {
    Pixr* r = nullptr;
    EXPECT_EQ(pixrCreateClearFrame(st, w, h, depth, dpi300, dpi300, 32, channels,
                                   channels == 3 ? 1 : 5, nullptr, &r),
              0);
    return r;
}

TEST(PixrDepth, OneBitPagesEqualPamdepth) {
    const auto corpus = testsupport::corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "no corpus";
    // A missing corpus only skips the test, but with a corpus present a missing tool fails it,
    // since the pages would have no judge.
    ASSERT_TRUE(testsupport::have_tool("pamdepth")) << testsupport::missing_judge("pamdepth");
    ASSERT_TRUE(testsupport::have_tool("tifftopnm")) << testsupport::missing_judge("tifftopnm");
    State s;
    testsupport::TempDir dir;
    int pages = 0;
    // feyn is 2528 wide (whole words), witten 2293 (a tail of 21 pixels).
    for (const char* scan : {"feyn.tif", "witten.tif"}) {
        // One absent scan is passed over; the test is skipped at the end only when neither page
        // was compared.
        if (!std::filesystem::exists(corpus / scan)) continue;
        SCOPED_TRACE(scan);
        const auto pbm = dir / "page.pbm", pgm = dir / "page.pgm";
        ASSERT_EQ(testsupport::run("tifftopnm " + (corpus / scan).string() + " > " + pbm.string() + " 2>/dev/null"), 0);
        ASSERT_EQ(testsupport::run("pamdepth 255 " + pbm.string() + " > " + pgm.string() + " 2>/dev/null"), 0);
        // read_pnm clears the magic of a short or malformed file, so the two magic checks below
        // also catch truncated tool output.
        const rastertest::Pnm bits = rastertest::read_pnm(pbm), grey = rastertest::read_pnm(pgm);
        ASSERT_EQ(bits.magic, "P4");
        ASSERT_EQ(grey.magic, "P5");
        Pixr* src = make(s.st, bits.width, bits.height, 1);
        PixrBody& b = body(src);
        // PBM rows are padded to whole bytes: 2293 pixels take 287 bytes, the last holding 5
        // pixels and 3 bits of padding.
        const std::size_t row = (static_cast<std::size_t>(bits.width) + 7) / 8;
        // The first pixel of a PBM byte is its high bit, so x = 10 reads byte 1 shifted right by
        // 5.
        for (int32_t y = 0; y < bits.height; ++y)
            for (int32_t x = 0; x < bits.width; ++x)
                put(b, x, y, (bits.data[static_cast<std::size_t>(y) * row + static_cast<std::size_t>(x) / 8] >> (7 - x % 8)) & 1u);
        Pixr *dark = nullptr, *light = nullptr;
        // A 1 bit in a PBM is black. Polarity 1 turns set bits into 0, which matches pamdepth's
        // grey page directly, and polarity 0 must give its exact inverse.
        ASSERT_EQ(pixrDepth1To8(s.st, src, 1, &dark), 0);
        ASSERT_EQ(pixrDepth1To8(s.st, src, 0, &light), 0);
        EXPECT_EQ(pixels(body(dark)), grey.data);
        std::vector<unsigned char> inverse = grey.data;
        for (unsigned char& v : inverse) v = static_cast<unsigned char>(255 - v);
        EXPECT_EQ(pixels(body(light)), inverse);
        EXPECT_EQ(body(dark).colorModel, 5);
        // The pages differ in how their widths end, so this also shows that whole-word writing
        // left nothing beyond the image's right edge.
        EXPECT_EQ(rastertest::dirty_frame_pixels(body(dark)), 0);
        for (Pixr** p : {&src, &dark, &light}) pixrDestroy(s.st, p);
        ++pages;
    }
    if (pages == 0) GTEST_SKIP() << "no bilevel pages in the corpus";
}

TEST(PixrDepth, OneBitWideningsGiveTheirLevels) {
    State s;
    Pixr* src = make(s.st, 3, 1, 1);
    put(body(src), 0, 0, 1);
    put(body(src), 1, 0, 0);
    put(body(src), 2, 0, 1);
    struct Case { const char* what; std::function<IPErrorCode(Pixr**)> fn; std::vector<unsigned> want; };
    // Polarity 7 is expected to act like 0, so testing for any nonzero polarity would fail here.
    // In the levels case a clear bit takes the first level, 40, and a set bit the second, 200.
    const Case cases[] = {
        {"8 polarity 1", [&](Pixr** d) { return pixrDepth1To8(s.st, src, 1, d); }, {0, 255, 0}},
        {"8 polarity 0", [&](Pixr** d) { return pixrDepth1To8(s.st, src, 0, d); }, {255, 0, 255}},
        {"8 polarity 7", [&](Pixr** d) { return pixrDepth1To8(s.st, src, 7, d); }, {255, 0, 255}},
        {"16 polarity 1", [&](Pixr** d) { return pixrDepth1To16(s.st, src, 1, d); }, {0, 65535, 0}},
        {"16 polarity 0", [&](Pixr** d) { return pixrDepth1To16(s.st, src, 0, d); }, {65535, 0, 65535}},
        {"levels 40, 200", [&](Pixr** d) { return pixrDepth1To8Levels(s.st, src, 40, 200, d); }, {200, 40, 200}},
    };
    for (const Case& c : cases) {
        Pixr* d = nullptr;
        ASSERT_EQ(c.fn(&d), 0) << c.what;
        std::vector<unsigned> got;
        for (int32_t x = 0; x < 3; ++x) got.push_back(get(body(d), x, 0));
        EXPECT_EQ(got, c.want) << c.what;
        // The expected depth is worked out from the wanted levels. 65535 stands at pixel 1 for
        // polarity 1 and at pixel 0 for polarity 0, hence the two comparisons. A new 16-bit case
        // without 65535 in those places would be taken for 8 bits.
        EXPECT_EQ(body(d).depth, c.want[1] == 65535 || c.want[0] == 65535 ? 16 : 8) << c.what;
        pixrDestroy(s.st, &d);
    }
    pixrDestroy(s.st, &src);
}

TEST(PixrDepth, FourAndEightBitConversionsEqualNumpy) {
    State s;
    // The fixed seed gives the same rasters on each run, so a mismatch can be repeated.
    std::mt19937 rng(21);
    testsupport::TempDir dir;
    std::ofstream manifest(dir / "manifest.txt");
    std::vector<rastertest::ModelResult> results;
    // A word holds 8 pixels at depth 4 and 4 at depth 8. Width 64 fills whole words at both, while
    // 17 and 129 run one pixel into a new word.
    for (auto [w, h] : {std::pair{1, 1}, {3, 2}, {17, 5}, {64, 9}, {129, 4}}) {
        for (int32_t depth : {4, 8}) {
            Pixr* src = make(s.st, w, h, depth);
            rastertest::fill_image(src, rng);
            Pixr* out = nullptr;
            ASSERT_EQ(depth == 4 ? pixrDepth4To8(s.st, src, &out) : pixrDepth8To4(s.st, src, &out), 0);
            EXPECT_EQ(body(out).depth, depth == 4 ? 8 : 4);
            const std::string name = "d" + std::to_string(depth) + "_" + std::to_string(w) + "x" + std::to_string(h);
            testsupport::write_file(dir / (name + ".src"), pixels(body(src)));
            // Each line names the case, the conversion and the size; the name also links the .src
            // file to the model's .exp file.
            manifest << name << (depth == 4 ? " d4to8 " : " d8to4 ") << w << ' ' << h << '\n';
            results.push_back({name, pixels(body(out))});
            pixrDestroy(s.st, &out);
            pixrDestroy(s.st, &src);
        }
    }
    // The model runs as a separate process, so the buffered lines must reach the disk before it
    // starts.
    manifest.close();
    rastertest::expect_model_agrees("convert_model.py", dir, results);

    // The values the rules are known by.
    Pixr *four = make(s.st, 3, 1, 4), *eight = make(s.st, 3, 1, 8, 3);
    // Widening repeats the nibble: 0x8 becomes 0x88, which is 136. Narrowing keeps the high nibble
    // without rounding: 0x0F gives 0, where rounding to the nearest level would give 1, and 0x10
    // gives 1.
    const unsigned nibbles[3] = {0x0, 0x8, 0xF}, bytes[3] = {0x0F, 0x10, 0xFF};
    for (int32_t x = 0; x < 3; ++x) {
        put(body(four), x, 0, nibbles[x]);
        for (int c = 0; c < 3; ++c) put(body(eight, c), x, 0, bytes[x]);
    }
    Pixr *wide = nullptr, *narrow = nullptr;
    ASSERT_EQ(pixrDepth4To8(s.st, four, &wide), 0);
    ASSERT_EQ(pixrDepth8To4(s.st, eight, &narrow), 0);
    EXPECT_EQ(pixels(body(wide)), (std::vector<unsigned char>{0, 136, 255}));
    ASSERT_EQ(narrow->channelCount, 3);
    EXPECT_EQ(body(narrow, 2).colorModel, 1);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(pixels(body(narrow, c)), (std::vector<unsigned char>{0, 1, 15})) << c;
    for (Pixr** p : {&four, &eight, &wide, &narrow}) pixrDestroy(s.st, p);
}

TEST(PixrDepth, InvertingMapOnColourEqualsPnminvert) {
    ASSERT_TRUE(testsupport::have_tool("pnminvert")) << testsupport::missing_judge("pnminvert");
    State s;
    std::mt19937 rng(9);
    testsupport::TempDir dir;
    uint8_t invert[256];
    for (int v = 0; v < 256; ++v) invert[v] = static_cast<uint8_t>(255 - v);
    for (auto [w, h] : {std::pair{1, 1}, {61, 23}, {300, 7}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        Pixr* src = make(s.st, w, h, 8, 3);
        rastertest::fill_image(src, rng);
        // The raster keeps each channel in a raster of its own, but a P6 file interleaves them, so
        // the bytes are collected as red, green, blue for each pixel.
        std::vector<unsigned char> rgb;
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) rgb.push_back(static_cast<unsigned char>(get(body(src, c), x, y)));
        rastertest::write_ppm(dir / "in.ppm", w, h, rgb);
        ASSERT_EQ(testsupport::run("pnminvert " + (dir / "in.ppm").string() + " > " + (dir / "out.ppm").string()), 0);
        const rastertest::Pnm want = rastertest::read_pnm(dir / "out.ppm");
        ASSERT_EQ(want.magic, "P6");
        Pixr* out = nullptr;
        // One 256-entry table serves all three channels.
        ASSERT_EQ(pixrApplyLUT(s.st, src, invert, &out), 0);
        ASSERT_EQ(out->channelCount, 3);
        EXPECT_EQ(body(out, 0).colorModel, 1);
        std::vector<unsigned char> got;
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) got.push_back(static_cast<unsigned char>(get(body(out, c), x, y)));
        EXPECT_EQ(got, want.data);
        pixrDestroy(s.st, &out);
        pixrDestroy(s.st, &src);
    }
}

// Every conversion at every width up to 65 into a reused destination whose buffer holds
// random bytes: the pixels past the width in each row's last word come out 0. The 1-bit
// widenings and the maps promise that whatever the source's frame holds; the others
// make their tails from the source's cleared frame.
TEST(PixrDepth, TailsAreZeroAtEveryWidthUpTo65) {
    State s;
    std::mt19937 rng(17);
    uint8_t map8[256], map4[16];
    // Neither map sends 0 to 0: map8[0] is 1 and map4[0] is 15. A clear tail pixel that went
    // through the map uncorrected would therefore show up as dirty. The product wraps at 256, so
    // map8[37] is 4.
    for (int v = 0; v < 256; ++v) map8[v] = static_cast<uint8_t>(v * 7 + 1);
    for (int v = 0; v < 16; ++v) map4[v] = static_cast<uint8_t>(15 - v);
    // dirty_source tells whether the conversion must produce zero tails even from a source whose
    // frame holds random bits.
    struct Conv { const char* what; int32_t src_depth, dst_depth; bool dirty_source;
                  std::function<IPErrorCode(Pixr*, Pixr**)> fn; };
    const Conv convs[] = {
        {"1to8", 1, 8, true, [&](Pixr* a, Pixr** d) { return pixrDepth1To8(s.st, a, 1, d); }},
        {"1to16", 1, 16, true, [&](Pixr* a, Pixr** d) { return pixrDepth1To16(s.st, a, 1, d); }},
        {"1to8levels", 1, 8, true, [&](Pixr* a, Pixr** d) { return pixrDepth1To8Levels(s.st, a, 9, 250, d); }},
        {"map8", 8, 8, true, [&](Pixr* a, Pixr** d) { return pixrApplyLUT(s.st, a, map8, d); }},
        {"map4", 4, 4, true, [&](Pixr* a, Pixr** d) { return pixrApplyLUT(s.st, a, map4, d); }},
        {"4to8", 4, 8, false, [&](Pixr* a, Pixr** d) { return pixrDepth4To8(s.st, a, d); }},
        {"8to4", 8, 4, false, [&](Pixr* a, Pixr** d) { return pixrDepth8To4(s.st, a, d); }},
    };
    for (const Conv& c : convs)
        for (int32_t w = 1; w <= 65; ++w) {
            Pixr* src = make(s.st, w, 2, c.src_depth);
            // fill_framed overwrites image and frame alike; fill_image leaves the frame at the
            // zeros make gave it, which the 4-to-8 and 8-to-4 conversions need for their tails.
            if (c.dirty_source) rastertest::fill_framed(body(src), rng);
            else rastertest::fill_image(src, rng);
            Pixr* dst = nullptr;
            // The destination matches the source in size and resolution and has the target depth,
            // so it must be reused. The kept pointer proves that no new raster replaced it.
            ASSERT_EQ(pixrCreateSimple(s.st, w, 2, c.dst_depth, dpi300, dpi300, 32, &dst), 0);
            rastertest::fill_framed(body(dst), rng);
            Pixr* const kept = dst;
            ASSERT_EQ(c.fn(src, &dst), 0) << c.what << " w " << w;
            ASSERT_EQ(dst, kept);
            const PixrBody& d = body(dst);
            const int32_t per_word = 32 / c.dst_depth;
            long dirty = 0;
            // Walks from the first pixel past the width to the next word boundary. At depth 8,
            // width 5 checks pixels 5, 6 and 7, and width 4 checks none. The 32-pixel frame fills
            // whole words at each tested depth, so pixel 0 starts a word.
            for (int32_t y = 0; y < 2; ++y)
                for (int32_t x = w; x % per_word != 0; ++x) dirty += get(d, x, y) != 0;
            EXPECT_EQ(dirty, 0) << c.what << " w " << w;
            pixrDestroy(s.st, &dst);
            pixrDestroy(s.st, &src);
        }
}

TEST(PixrDepth, EightBitMapYieldsEvery1024RowsAndStopsOnItsAnswer) {
    State s;
    // The count is raised before it is compared, so a stop_at of 0 never matches and the callback
    // lets the work run to its end.
    struct Poll { int count = 0, stop_at = 0; } poll;
    ASSERT_EQ(ipwSetYieldCallback(s.st, 0, [](void* u) {
        auto* p = static_cast<Poll*>(u);
        return ++p->count == p->stop_at ? 7 : 0;
    }, &poll), 0);
    // All entries are 0, so the same table is also valid for the 4-bit source, where an entry
    // above 15 is refused.
    uint8_t map[256] = {};
    Pixr* src = make(s.st, 5, 2100, 8);
    Pixr* out = nullptr;
    ASSERT_EQ(pixrApplyLUT(s.st, src, map, &out), 0);
    EXPECT_EQ(poll.count, 2);  // 2048 and 1024 rows left
    pixrDestroy(s.st, &out);
    // The second poll answers 7 with rows still to map. The call must return that number as its
    // own result and must not hand out the partly mapped raster.
    poll = Poll{0, 2};
    EXPECT_EQ(pixrApplyLUT(s.st, src, map, &out), 7);
    EXPECT_EQ(out, nullptr);
    // The 4-bit map and the widenings poll nothing.
    Pixr* four = make(s.st, 5, 2100, 4);
    poll = Poll{};
    ASSERT_EQ(pixrApplyLUT(s.st, four, map, &out), 0);
    EXPECT_EQ(poll.count, 0);
    for (Pixr** p : {&src, &four, &out}) pixrDestroy(s.st, p);
}

TEST(PixrDepth, ReusesASmallerSlotAndClearsWhatLandedInItsFrame) {
    State s;
    std::mt19937 rng(6);
    Pixr* src = make(s.st, 50, 20, 1);
    rastertest::fill_image(src, rng);
    Pixr* want = nullptr;
    ASSERT_EQ(pixrDepth1To8(s.st, src, 0, &want), 0);
    Pixr* dst = nullptr;
    // The slot is 10 columns and 6 rows smaller than the source, but its 32-pixel frame has room
    // for them. The conversion is expected to keep the slot's size and clear whatever fell outside
    // 40 by 14.
    ASSERT_EQ(pixrCreateSimple(s.st, 40, 14, 8, dpi300, dpi300, 32, &dst), 0);
    rastertest::fill_framed(body(dst), rng);
    Pixr* const kept = dst;
    ASSERT_EQ(pixrDepth1To8(s.st, src, 0, &dst), 0);
    ASSERT_EQ(dst, kept);
    long wrong = 0, spilled = 0;
    // The scan covers all 20 source rows and 52 columns, which is 50 rounded up to whole words of
    // four 8-bit pixels, so the tail of the last word is checked too.
    for (int32_t y = 0; y < 20; ++y)
        for (int32_t x = 0; x < 52; ++x) {
            const bool inside = x < 40 && y < 14;
            if (inside && get(body(dst), x, y) != get(body(want), x, y)) ++wrong;
            if (!inside && get(body(dst), x, y) != 0) ++spilled;
        }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(spilled, 0);
    for (Pixr** p : {&src, &want, &dst}) pixrDestroy(s.st, p);
}

TEST(PixrDepth, RefusalsLeaveSlotAndSourceAlone) {
    State s;
    Pixr *bits = make(s.st, 8, 4, 1), *four = make(s.st, 8, 4, 4), *eight = make(s.st, 8, 4, 8);
    Pixr *colour_bits = make(s.st, 8, 4, 1, 3), *bare = nullptr;
    // A frame of 0 makes the unframed raster that the 8-to-4 case needs.
    ASSERT_EQ(pixrCreate(s.st, 8, 4, 8, dpi300, dpi300, 0, 1, 5, nullptr, &bare), 0);
    // A slot two dots per inch off the source's resolution does not fit.
    Pixr* other_res = nullptr;
    ASSERT_EQ(pixrCreateSimple(s.st, 8, 4, 8, dpi300 + (2 << 16), dpi300, 32, &other_res), 0);
    // The snapshot includes frame and padding, so a refused call that wrote anywhere in the slot's
    // raster would be noticed.
    const auto before = rastertest::framed_bytes(body(other_res));
    // The calls get a copy of the pointer, so a replaced slot can be told from the original, which
    // still has to be destroyed.
    Pixr* slot = other_res;
    EXPECT_EQ(pixrDepth1To8(s.st, bits, 1, &slot), IPW_BAD_DIMENSIONS);
    EXPECT_EQ(pixrDepth4To8(s.st, four, &slot), IPW_BAD_DIMENSIONS);
    EXPECT_EQ(slot, other_res);
    EXPECT_EQ(rastertest::framed_bytes(body(other_res)), before);

    uint8_t map[256] = {};
    uint8_t spill[256] = {};  // a 4-bit map reads the first 16
    // 16 is one more than a 4-bit pixel can hold, and index 9 lies among the 16 entries that are
    // read.
    spill[9] = 16;
    struct Bad { const char* what; std::function<IPErrorCode(Pixr**)> fn; IPErrorCode code; };
    const Bad bad[] = {
        {"1to8 of 4 bits", [&](Pixr** d) { return pixrDepth1To8(s.st, four, 1, d); }, PIXR_BAD_DEPTH},
        {"1to16 of 3 channels", [&](Pixr** d) { return pixrDepth1To16(s.st, colour_bits, 1, d); }, PIXR_BAD_CHANNELS},
        {"levels of null", [&](Pixr** d) { return pixrDepth1To8Levels(s.st, nullptr, 0, 1, d); }, IPW_NULL_POINTER},
        {"4to8 of 8 bits", [&](Pixr** d) { return pixrDepth4To8(s.st, eight, d); }, PIXR_BAD_DEPTH},
        {"8to4 unframed", [&](Pixr** d) { return pixrDepth8To4(s.st, bare, d); }, PIXR_FRAME_REQUIRED},
        {"map of 1 bit", [&](Pixr** d) { return pixrApplyLUT(s.st, bits, map, d); }, PIXR_BAD_DEPTH},
        {"null map", [&](Pixr** d) { return pixrApplyLUT(s.st, eight, nullptr, d); }, IPW_NULL_POINTER},
        {"4-bit map entry 16", [&](Pixr** d) { return pixrApplyLUT(s.st, four, spill, d); }, IPS_BAD_PARAMETER},
    };
    for (const Bad& b : bad) {
        Pixr* out = nullptr;
        EXPECT_EQ(b.fn(&out), b.code) << b.what;
        EXPECT_EQ(out, nullptr) << b.what;
    }
    // Without a slot address there is nowhere to put a result, so this is refused even though the
    // source is valid.
    EXPECT_EQ(pixrDepth8To4(s.st, eight, nullptr), IPW_NULL_POINTER);
    // The same entry is fine in an 8-bit map.
    Pixr* out = nullptr;
    EXPECT_EQ(pixrApplyLUT(s.st, eight, spill, &out), 0);
    for (Pixr** p : {&bits, &four, &eight, &colour_bits, &bare, &other_res, &out}) pixrDestroy(s.st, p);
}

TEST(PixrDepth, AllocationFailuresLeaveNothingBehind) {
    // A new destination, then the driver's own table.
    rastertest::expect_clean_allocation_failures(
        10, [](IPWState* st) { return make(st, 30, 7, 4); }, pixrDepth4To8);
}

}  // namespace
