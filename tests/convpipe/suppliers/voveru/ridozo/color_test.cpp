// RGB to grey conversions of rasters, judged by a NumPy model of each weighting
// (convert_model.py) on random rasters and on the corpus colour page, then the fixed
// values the weightings give, the frame left clear at narrow widths, destination reuse,
// refusals, the yield stop, allocation failures and the in-place form.
#include "ipw_state.h"
#include "pixr_color.h"
#include "pixr_ops.h"
#include "raster_pixels.h"

#include "color_rasters.h"

#include "alloc_walk.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using State = testsupport::IpwState;
using rastertest::body;
using rastertest::get;
using rastertest::pixels;
using rastertest::put;

using GreyFn = IPErrorCode (*)(IPWState*, Pixr*, Pixr**);
// Holds the rule name that goes into the manifest for the model, the conversion, and the grey it
// must give for pure white, red, green and blue.
struct Form { const char* rule; GreyFn fn; unsigned white, red, green, blue; };
// In each row white is the sum of the three primaries: 64 + 175 + 16 = 255, 76 + 149 + 29 = 254
// and 63 + 158 + 31 = 252. Two of the forms therefore never reach 255.
const Form forms[] = {
    {"quantize", pixrQuantizeRGB, 255, 64, 175, 16},
    {"bt601", pixrRGBToGray, 254, 76, 149, 29},
    {"fast", pixrRGBToGrayFast, 252, 63, 158, 31},
};

using rastertest::interleaved;
using rastertest::load_jpeg_page;
using rastertest::make_rgb;

// Conversions are collected first and judged together by one run of the model. Names join the
// source and the rule, such as 5x3_bt601, and tie the .src file, the manifest line and the result
// to one another.
TEST(PixrRgbToGrey, EqualsNumpyOnRandomRastersAndTheColourPage) {
    State s;
    std::mt19937 rng(11);
    testsupport::TempDir dir;
    std::ofstream manifest(dir / "manifest.txt");
    std::vector<rastertest::ModelResult> results;
    // An ASSERT in here leaves only the lambda, so after a failure the test still goes on to the
    // next source.
    auto convert_all = [&](Pixr* src, const std::string& what) {
        for (const Form& f : forms) {
            Pixr* grey = nullptr;
            ASSERT_EQ(f.fn(s.st, src, &grey), 0) << what << " " << f.rule;
            const PixrBody& g = body(grey);
            EXPECT_EQ(grey->channelCount, 1);
            EXPECT_EQ(g.depth, 8);
            EXPECT_EQ(g.colorModel, 5);
            EXPECT_EQ(g.frame, 32);
            // make_rgb gives different x and y resolutions, so swapping them would show.
            EXPECT_EQ(g.xResolution, body(src).xResolution);
            EXPECT_EQ(g.yResolution, body(src).yResolution);
            const std::string name = what + "_" + f.rule;
            // The same source is written again for each rule, because a manifest name has a .src
            // file of its own.
            testsupport::write_file(dir / (name + ".src"), interleaved(src));
            manifest << name << ' ' << f.rule << ' ' << g.width << ' ' << g.height << '\n';
            results.push_back({name, pixels(g)});
            pixrDestroy(s.st, &grey);
        }
    };
    // Sizes run from a single pixel to several words a row; 33 is one past a multiple of 32, and 5
    // and 33 are odd.
    for (auto [w, h] : {std::pair{1, 1}, {5, 3}, {33, 17}, {130, 41}}) {
        Pixr* src = make_rgb(s.st, w, h);
        rastertest::fill_image(src, rng);
        convert_all(src, std::to_string(w) + "x" + std::to_string(h));
        pixrDestroy(s.st, &src);
    }
    const auto corpus = testsupport::corpus_dir();
    // A missing corpus only leaves the page out, but once the page is there a missing djpeg fails
    // the test.
    const bool page = !corpus.empty() && std::filesystem::exists(corpus / "1555.007.jpg");
    if (page) {
        ASSERT_TRUE(testsupport::have_tool("djpeg")) << testsupport::missing_judge("djpeg");
        Pixr* src = load_jpeg_page(s.st, corpus / "1555.007.jpg", dir);
        ASSERT_NE(src, nullptr);
        convert_all(src, "page");
        pixrDestroy(s.st, &src);
    }
    // The model reads the manifest from disk, so the buffered lines must be flushed before it
    // starts.
    manifest.close();
    rastertest::expect_model_agrees("convert_model.py", dir, results);
    // Skips only after the model has judged the random rasters, so a mismatch there is still
    // reported as a failure.
    if (!page) GTEST_SKIP() << "no corpus colour page; random rasters passed";
}

TEST(PixrRgbToGrey, WhiteAndPrimariesGiveTheWeightings) {
    State s;
    Pixr* src = make_rgb(s.st, 5, 1);
    // Black, white, red, green and blue in this order; the expected bytes below follow it pixel by
    // pixel.
    const unsigned colours[5][3] = {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    for (int32_t x = 0; x < 5; ++x)
        for (int c = 0; c < 3; ++c) put(body(src, c), x, 0, colours[x][c]);
    for (const Form& f : forms) {
        Pixr* grey = nullptr;
        ASSERT_EQ(f.fn(s.st, src, &grey), 0) << f.rule;
        const std::vector<unsigned char> want = {0, static_cast<unsigned char>(f.white),
                                                 static_cast<unsigned char>(f.red),
                                                 static_cast<unsigned char>(f.green),
                                                 static_cast<unsigned char>(f.blue)};
        EXPECT_EQ(pixels(body(grey)), want) << f.rule;
        pixrDestroy(s.st, &grey);
    }
    pixrDestroy(s.st, &src);
}

TEST(PixrRgbToGrey, NarrowWidthsLeaveTheFrameClear) {
    State s;
    std::mt19937 rng(2);
    // Covers each width from 1 to 9 and both sides of 32, where a loop that writes several pixels
    // at a time would run past the last one.
    for (int32_t w : {1, 2, 3, 4, 5, 6, 7, 8, 9, 31, 32, 33})
        for (const Form& f : forms) {
            Pixr* src = make_rgb(s.st, w, 3);
            // White everywhere: every weighting gives a non-zero pixel that a spill shows.
            for (int c = 0; c < 3; ++c)
                for (int32_t y = 0; y < 3; ++y)
                    for (int32_t x = 0; x < w; ++x) put(body(src, c), x, y, 255);
            Pixr* grey = nullptr;
            ASSERT_EQ(f.fn(s.st, src, &grey), 0);
            // The source is 255 throughout, so a pixel written beyond the width would be non-zero
            // and counted.
            EXPECT_EQ(rastertest::dirty_frame_pixels(body(grey)), 0) << f.rule << " w " << w;
            pixrDestroy(s.st, &grey);
            pixrDestroy(s.st, &src);
        }
}

// Writes a 50 by 20 source into slots that are narrower, shorter and, last, larger than it. Each
// slot keeps its size and must hold the part of the conversion that fits.
TEST(PixrRgbToGrey, ReusesASmallerSlotAndClearsWhatLandedInItsFrame) {
    State s;
    std::mt19937 rng(5);
    Pixr* src = make_rgb(s.st, 50, 20);
    rastertest::fill_image(src, rng);
    Pixr* want = nullptr;
    ASSERT_EQ(pixrQuantizeRGB(s.st, src, &want), 0);
    struct Slot { int32_t w, h; };
    for (const Slot slot : {Slot{40, 20}, Slot{50, 15}, Slot{60, 22}}) {
        SCOPED_TRACE(std::to_string(slot.w) + "x" + std::to_string(slot.h));
        Pixr* dst = nullptr;
        ASSERT_EQ(pixrCreateSimple(s.st, slot.w, slot.h, 8, 300 << 16, 150 << 16, 32, &dst), 0);
        // Random bytes go into the frame as well as the image, so the zeros looked for below can
        // come only from the conversion clearing the frame.
        rastertest::fill_framed(body(dst), rng);
        // The slot has to be reused, not swapped for a fresh raster of the source's size.
        Pixr* const kept = dst;
        ASSERT_EQ(pixrQuantizeRGB(s.st, src, &dst), 0);
        ASSERT_EQ(dst, kept);
        const PixrBody& d = body(dst);
        long wrong = 0, spilled = 0;
        for (int32_t y = 0; y < 20; ++y)
            for (int32_t x = 0; x < 52; ++x) {
                // Scans two columns past the source width. In the 40-wide slot, columns 40 to 51
                // lie in the frame and must be zero; in the 15-row slot, rows 15 to 19 must be.
                // The 60 by 22 slot has the whole scan inside, and its columns 50 and 51 enter
                // neither count.
                const bool inside = x < d.width && y < d.height;
                if (inside && x < 50 && get(d, x, y) != get(body(want), x, y)) ++wrong;
                // What the conversion wrote past a smaller slot's edge is wiped.
                if (!inside && get(d, x, y) != 0) ++spilled;
            }
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(spilled, 0);
        pixrDestroy(s.st, &dst);
    }
    pixrDestroy(s.st, &want);
    pixrDestroy(s.st, &src);
}

TEST(PixrRgbToGrey, RefusalsLeaveSlotAndSourceAlone) {
    State s;
    std::mt19937 rng(8);
    Pixr* src = make_rgb(s.st, 12, 6);
    rastertest::fill_image(src, rng);
    Pixr *deep = nullptr, *coloured = nullptr;
    // Two slots that cannot take 8-bit grey: this one has the wrong depth, and the next has one
    // 8-bit channel but colour model 1 where the conversions produce 5.
    ASSERT_EQ(pixrCreateSimple(s.st, 12, 6, 4, 300 << 16, 150 << 16, 32, &deep), 0);
    ASSERT_EQ(pixrCreate(s.st, 12, 6, 8, 300 << 16, 150 << 16, 32, 1, 1, nullptr, &coloured), 0);
    Pixr *four = nullptr, *one = nullptr, *bare = nullptr;
    // Three sources with one defect each: 4 bits a channel, a single channel, and no frame.
    ASSERT_EQ(pixrCreateClearFrame(s.st, 12, 6, 4, 1 << 16, 1 << 16, 32, 3, 1, nullptr, &four), 0);
    ASSERT_EQ(pixrCreateSimple(s.st, 12, 6, 8, 1 << 16, 1 << 16, 32, &one), 0);
    ASSERT_EQ(pixrCreate(s.st, 12, 6, 8, 1 << 16, 1 << 16, 0, 3, 1, nullptr, &bare), 0);
    for (const Form& f : forms) {
        SCOPED_TRACE(f.rule);
        for (Pixr* slot_raster : {deep, coloured}) {
            // The snapshot takes in the frame, so a refusal that came after a partial write or a
            // frame clear would be caught.
            const auto before = rastertest::framed_bytes(body(slot_raster));
            // The call gets a copy of the pointer, which leaves slot_raster as the value to
            // compare with.
            Pixr* slot = slot_raster;
            EXPECT_EQ(f.fn(s.st, src, &slot), IPW_BAD_DIMENSIONS);
            EXPECT_EQ(slot, slot_raster);
            EXPECT_EQ(rastertest::framed_bytes(body(slot_raster)), before);
        }
        struct Bad { const char* what; Pixr* source; IPErrorCode code; };
        for (const Bad& b : {Bad{"4-bit", four, IPS_BAD_DEPTH}, Bad{"one channel", one, PIXR_BAD_CHANNELS},
                             Bad{"no frame", bare, PIXR_FRAME_REQUIRED}, Bad{"null", nullptr, IPW_NULL_POINTER}}) {
            Pixr* out = nullptr;
            EXPECT_EQ(f.fn(s.st, b.source, &out), b.code) << b.what;
            EXPECT_EQ(out, nullptr) << b.what;
        }
        EXPECT_EQ(f.fn(s.st, src, nullptr), IPW_NULL_POINTER);
    }
    for (Pixr** p : {&src, &deep, &coloured, &four, &one, &bare}) pixrDestroy(s.st, p);
}

TEST(PixrRgbToGrey, ReportsFailuresWithItsModuleName) {
    // Declared before the state so that it is destroyed after it; the callback keeps a pointer to
    // this string.
    std::string text;
    State s;
    IPWState* st = s.st;
    // Appends each message, so the two searches below cover everything reported by the call.
    ASSERT_EQ(ipwSetMessageCallback(st, [](void* u, const char* t) { *static_cast<std::string*>(u) += t; }, &text), 0);
    Pixr* out = nullptr;
    EXPECT_EQ(pixrQuantizeRGB(st, nullptr, &out), IPW_NULL_POINTER);
    // The text looked for stops at "Line:", so moving code within the source file does not break
    // the test.
    EXPECT_NE(text.find("--RIDozo Error-- File:pipeline/suppliers/voveru/ridozo/src/color Line:"),
              std::string::npos) << text;
    EXPECT_NE(text.find("Error: 118\n"), std::string::npos) << text;
}

TEST(PixrRgbToGrey, YieldStopsTheShiftFormAndDropsWhatItMade) {
    State s;
    int polls = 0;
    // Counts the polls and asks for a stop on the second one only.
    ASSERT_EQ(ipwSetYieldCallback(s.st, 0, [](void* u) { return ++*static_cast<int*>(u) == 2 ? 1 : 0; }, &polls), 0);
    Pixr* src = make_rgb(s.st, 20, 6);
    Pixr* out = nullptr;
    // The conversion had already made its destination when it was stopped; it must release it and
    // leave out null.
    EXPECT_EQ(pixrRGBToGrayFast(s.st, src, &out), IPS_ABORTED);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(polls, 2);  // after the first row, then the stop after the second
    // The table forms poll nothing.
    EXPECT_EQ(pixrQuantizeRGB(s.st, src, &out), 0);
    // The callback would let a third poll pass, so the return code alone could not show that none
    // took place; the unchanged count does.
    EXPECT_EQ(polls, 2);
    pixrDestroy(s.st, &out);
    pixrDestroy(s.st, &src);
}

TEST(PixrRgbToGrey, AllocationFailuresLeaveNothingBehind) {
    // The source factory captures nothing and builds the same raster on each round, while
    // pixrQuantizeRGB already has the signature the walk calls.
    rastertest::expect_clean_allocation_failures(
        8, [](IPWState* st) { return make_rgb(st, 30, 7); }, pixrQuantizeRGB);
}

// The grey is written over the green channel's buffer, and the raster shrinks to one channel
// around it. An ordinary conversion with the same weighting supplies the expected pixels.
TEST(PixrRgbToGrey, InPlaceKeepsTheRecordOverTheGreenBuffer) {
    State s;
    std::mt19937 rng(4);
    Pixr* src = make_rgb(s.st, 37, 11);
    rastertest::fill_image(src, rng);
    Pixr* want = nullptr;
    ASSERT_EQ(pixrRGBToGray(s.st, src, &want), 0);
    // A second raster shares the buffers: the green ring must survive the change.
    Pixr* sharer = nullptr;
    ASSERT_EQ(pixrCreateShared(s.st, src, &sharer), 0);
    // Taken before the call, because afterwards src has one channel and no body 1 to ask.
    void* const green = body(src, 1).buffer;
    ASSERT_EQ(pixrRGBToGrayInPlace(s.st, src), 0);
    ASSERT_EQ(src->channelCount, 1);
    const PixrBody& g = body(src);
    EXPECT_EQ(g.buffer, green);
    EXPECT_EQ(g.colorModel, 5);
    EXPECT_EQ(g.colormap, nullptr);
    EXPECT_EQ(g.width, 37);
    EXPECT_EQ(g.xResolution, 300 << 16);
    EXPECT_EQ(pixels(g), pixels(body(want)));
    // The sharer still has three channels, but its green one now reads as grey, since the two
    // rasters hold the same buffer.
    EXPECT_EQ(pixels(body(sharer, 1)), pixels(body(want)));
    // Bodies that share a buffer are linked in a ring. Here it has two members, the grey body and
    // the sharer's green one, and each must point to the other; a stale link would break the
    // release of the buffer.
    EXPECT_EQ(g.ringNext, &body(sharer, 1));
    EXPECT_EQ(body(sharer, 1).ringNext, &g);
    pixrDestroy(s.st, &sharer);  // the grey raster keeps the green buffer
    EXPECT_EQ(pixels(body(src)), pixels(body(want)));

    Pixr *one = nullptr, *four = nullptr;
    ASSERT_EQ(pixrCreateSimple(s.st, 5, 5, 8, 1 << 16, 1 << 16, 32, &one), 0);
    ASSERT_EQ(pixrCreateClearFrame(s.st, 5, 5, 4, 1 << 16, 1 << 16, 32, 3, 1, nullptr, &four), 0);
    // A single channel is reported as a bad parameter here, whereas the forms with a destination
    // return PIXR_BAD_CHANNELS for it.
    EXPECT_EQ(pixrRGBToGrayInPlace(s.st, one), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrRGBToGrayInPlace(s.st, four), IPS_BAD_DEPTH);
    // A refusal must come before the channels are dropped, so the raster keeps its three.
    EXPECT_EQ(four->channelCount, 3);
    EXPECT_EQ(pixrRGBToGrayInPlace(s.st, nullptr), IPW_NULL_POINTER);
    for (Pixr** p : {&src, &want, &one, &four}) pixrDestroy(s.st, p);
}

}  // namespace
