// L*a*b* rasters and the checked single-colour routines: pixrRGBToLab and pixrLabToRGB
// judged byte for byte by a NumPy model of the integer tables (color_model.py) on random
// rasters and the corpus colour page, the known codes, grey round trips, conversion in
// place, refusals, allocation failures, and the checked forms' null refusals and reports.
#include "ipw_state.h"
#include "pixr_color.h"
#include "pixr_ops.h"

#include "alloc_walk.h"
#include "color_rasters.h"
#include "raster_pixels.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using State = testsupport::IpwState;
using rastertest::body;
using rastertest::interleaved;
using rastertest::make_rgb;
using rastertest::put_interleaved;

using Transform = IPErrorCode (*)(IPWState*, Pixr*, Pixr**);

TEST(PixrLab, BothDirectionsEqualTheTableModelOnRandomRastersAndTheColourPage) {
    State s;
    std::mt19937 rng(21);
    testsupport::TempDir dir;
    std::ofstream manifest(dir / "manifest.txt");
    std::vector<rastertest::ModelResult> results;
    // Converts one raster, checks the result's form and queues source and result for the model.
    // The suffix in the name keeps the two directions apart, so one label can serve both, as in
    // 5x3_fwd and 5x3_inv.
    auto convert = [&](Pixr* src, const std::string& what, bool forward) {
        Pixr* out = nullptr;
        ASSERT_EQ((forward ? pixrRGBToLab : pixrLabToRGB)(s.st, src, &out), 0) << what;
        const PixrBody& o = body(out);
        EXPECT_EQ(out->channelCount, 3);
        // Model 3 marks an L*a*b* raster and 1 an RGB one. The transform has to change the mark
        // along with the bytes, while the resolution is carried over.
        EXPECT_EQ(o.colorModel, forward ? 3 : 1) << what;
        EXPECT_EQ(o.colormap, nullptr);
        EXPECT_EQ(o.xResolution, body(src).xResolution);
        EXPECT_EQ(o.yResolution, body(src).yResolution);
        for (int c = 0; c < 3; ++c) EXPECT_EQ(rastertest::dirty_frame_pixels(body(out, c)), 0) << what;
        const std::string name = what + (forward ? "_fwd" : "_inv");
        testsupport::write_file(dir / (name + ".src"), interleaved(src));
        manifest << name << (forward ? " fwd " : " inv ") << o.width << ' ' << o.height << '\n';
        results.push_back({name, interleaved(out)});
        pixrDestroy(s.st, &out);
    };
    // At 8 bits a 32-bit word holds four pixels. None of the widths divides by 4, so each row ends
    // inside a word and leaves padding that must stay out of the result.
    for (auto [w, h] : {std::pair{1, 1}, {3, 2}, {5, 3}, {33, 17}, {130, 41}}) {
        const std::string what = std::to_string(w) + "x" + std::to_string(h);
        Pixr* rgb = make_rgb(s.st, w, h);
        Pixr* codes = make_rgb(s.st, w, h, 3);
        rastertest::fill_image(rgb, rng);
        rastertest::fill_image(codes, rng);  // every code byte, in range or not
        convert(rgb, what, true);
        convert(codes, what, false);
        pixrDestroy(s.st, &rgb);
        pixrDestroy(s.st, &codes);
    }
    Pixr* page = rastertest::corpus_colour_page(s.st, dir);
    const bool have_page = page != nullptr;
    if (have_page) {
        convert(page, "page", true);
        // The page is transformed again here because convert destroys its own output. The inverse
        // then runs on codes that come from real colours, next to the random bytes used above.
        Pixr* codes = nullptr;
        ASSERT_EQ(pixrRGBToLab(s.st, page, &codes), 0);
        convert(codes, "page", false);
        pixrDestroy(s.st, &codes);
        pixrDestroy(s.st, &page);
    }
    manifest.close();
    rastertest::expect_model_agrees("color_model.py", dir, results);
    if (!have_page) GTEST_SKIP() << "no corpus colour page; random rasters passed";
}

TEST(PixrLab, KnownCodesAndGreysRoundTripWithinTwo) {
    State s;
    Pixr* rgb = make_rgb(s.st, 256, 3);
    std::vector<unsigned char> v;
    // Row 0 is the grey ramp, with column i holding grey i, so the round trip below can compare
    // each column with its own index.
    for (int i = 0; i < 256; ++i) v.insert(v.end(), {uint8_t(i), uint8_t(i), uint8_t(i)});
    // Row 1: black, white; row 2: the codes for black, white and mid grey.
    for (int i = 0; i < 256; ++i) v.insert(v.end(), {uint8_t(i < 128 ? 0 : 255), uint8_t(i < 128 ? 0 : 255), uint8_t(i < 128 ? 0 : 255)});
    // These bytes are meant as codes: lightness 0, 255 or 128, with 128 for both colour parts,
    // which is the neutral middle. The forward call below treats them as RGB, and its result for
    // this row is thrown away.
    for (int i = 0; i < 256; ++i) v.insert(v.end(), {uint8_t(i < 100 ? 0 : i < 200 ? 255 : 128), 128, 128});
    put_interleaved(rgb, v);
    Pixr* lab = nullptr;
    ASSERT_EQ(pixrRGBToLab(s.st, rgb, &lab), 0);
    const auto codes = interleaved(lab);
    // Three bytes per pixel and 256 pixels per row: pixel (255, 1) starts at 3 x (256 + 255) =
    // 1533.
    auto at = [](const std::vector<unsigned char>& p, int x, int y) {
        const std::size_t i = 3 * (std::size_t(y) * 256 + std::size_t(x));
        return std::vector<int>{p[i], p[i + 1], p[i + 2]};
    };
    EXPECT_EQ(at(codes, 0, 1), (std::vector<int>{0, 128, 128}));
    EXPECT_EQ(at(codes, 255, 1), (std::vector<int>{255, 128, 128}));
    // Back: row 2 of the codes raster is overwritten with the known codes.
    Pixr* known = make_rgb(s.st, 256, 3, 3);
    // Keeps the first two rows of computed codes, 2 x 256 x 3 = 1536 bytes. The third row is then
    // taken from v, so the inverse gets exact codes there and not computed ones.
    std::vector<unsigned char> k(codes.begin(), codes.begin() + 2 * 256 * 3);
    k.insert(k.end(), v.begin() + 2 * 256 * 3, v.end());
    put_interleaved(known, k);
    Pixr* back = nullptr;
    ASSERT_EQ(pixrLabToRGB(s.st, known, &back), 0);
    const auto rgb_back = interleaved(back);
    EXPECT_EQ(at(rgb_back, 0, 2), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(at(rgb_back, 150, 2), (std::vector<int>{255, 254, 255}));  // red's 256 clamped
    // Both directions work on whole bytes, so the way back cannot be exact. Each channel may be
    // off by 2 at most.
    for (int i = 0; i < 256; ++i)
        for (int c : at(rgb_back, i, 0)) EXPECT_LE(std::abs(c - i), 2) << "grey " << i;
    for (Pixr** p : {&rgb, &lab, &known, &back}) pixrDestroy(s.st, p);
}

TEST(PixrLab, InPlaceEqualsIntoANewRaster) {
    State s;
    std::mt19937 rng(3);
    for (const bool forward : {true, false}) {
        const Transform run = forward ? pixrRGBToLab : pixrLabToRGB;
        Pixr* src = make_rgb(s.st, 45, 9, forward ? 1 : 3);
        rastertest::fill_image(src, rng);
        // The reference result must be made first, because the second run overwrites the source it
        // is computed from.
        Pixr* want = nullptr;
        ASSERT_EQ(run(s.st, src, &want), 0);
        Pixr* slot = src;
        ASSERT_EQ(run(s.st, src, &slot), 0);
        // The slot must still hold the same raster. A routine that put a new one there would leave
        // src unconverted.
        ASSERT_EQ(slot, src);
        EXPECT_EQ(interleaved(src), interleaved(want)) << forward;
        // The model is stored per channel, so all three have to be changed.
        for (int c = 0; c < 3; ++c) EXPECT_EQ(body(src, c).colorModel, forward ? 3 : 1);
        pixrDestroy(s.st, &want);
        pixrDestroy(s.st, &src);
    }
}

TEST(PixrLab, Refusals) {
    State s;
    Pixr* rgb = make_rgb(s.st, 12, 6);
    Pixr* lab_slot = make_rgb(s.st, 12, 6, 3);
    Pixr *four = nullptr, *one = nullptr, *bare = nullptr;
    ASSERT_EQ(pixrCreateClearFrame(s.st, 12, 6, 4, 1 << 16, 1 << 16, 32, 3, 1, nullptr, &four), 0);
    ASSERT_EQ(pixrCreateSimple(s.st, 12, 6, 8, 1 << 16, 1 << 16, 32, &one), 0);
    // The frame argument is 0 here, where the other rasters get 32. Depth and channel count are
    // those of a good source, so the missing frame is what gets refused.
    ASSERT_EQ(pixrCreate(s.st, 12, 6, 8, 1 << 16, 1 << 16, 0, 3, 1, nullptr, &bare), 0);
    // The forward transform asks for the source's model 1: an L*a*b* raster does not fit.
    const auto before = rastertest::framed_bytes(body(lab_slot, 0));
    Pixr* slot = lab_slot;
    EXPECT_EQ(pixrRGBToLab(s.st, rgb, &slot), IPW_BAD_DIMENSIONS);
    EXPECT_EQ(slot, lab_slot);
    EXPECT_EQ(body(lab_slot, 0).colorModel, 3);
    EXPECT_EQ(rastertest::framed_bytes(body(lab_slot, 0)), before);
    for (const Transform run : {pixrRGBToLab, pixrLabToRGB}) {
        struct Bad { const char* what; Pixr* source; IPErrorCode code; };
        // Each bad source departs from a usable one in a single way, which ties the expected code
        // to that one check. The same list is run through both directions.
        for (const Bad& b : {Bad{"4-bit", four, IPS_BAD_DEPTH}, Bad{"one channel", one, PIXR_BAD_CHANNELS},
                             Bad{"no frame", bare, PIXR_FRAME_REQUIRED}, Bad{"null", nullptr, IPW_NULL_POINTER}}) {
            Pixr* out = nullptr;
            EXPECT_EQ(run(s.st, b.source, &out), b.code) << b.what;
            EXPECT_EQ(out, nullptr) << b.what;
        }
        EXPECT_EQ(run(s.st, rgb, nullptr), IPW_NULL_POINTER);
    }
    for (Pixr** p : {&rgb, &lab_slot, &four, &one, &bare}) pixrDestroy(s.st, p);
}

TEST(PixrLab, AllocationFailuresLeaveNothingBehind) {
    rastertest::expect_clean_allocation_failures(
        12, [](IPWState* st) { return make_rgb(st, 30, 7); }, pixrRGBToLab);
    // The inverse gets a source marked as model 3, the form the forward transform produces.
    rastertest::expect_clean_allocation_failures(
        12, [](IPWState* st) { return make_rgb(st, 30, 7, 3); }, pixrLabToRGB);
}

TEST(CieCheckedForms, RecordsComeFromTheGeneralSetAndNullsAreRefusedAndReported) {
    std::string text;
    State s;
    // The callback appends each message to text through the user pointer. That pointer refers to a
    // local, which is declared before the state and so outlives it.
    ASSERT_EQ(ipwSetMessageCallback(s.st, [](void* u, const char* t) { *static_cast<std::string*>(u) += t; }, &text), 0);
    size_t size = 0;
    ASSERT_EQ(ipwLuvRecordSize(s.st, &size), 0);
    ASSERT_EQ(ipwLabRecordSize(s.st, &size), 0);
    // Both records are taken from allocator set 0 with that set's user data. The matching free
    // routines at the end must return them to the same set.
    auto* luv = static_cast<LuvWhite*>(s.st->allocMalloc[0](size, s.st->allocUserData[0]));
    auto* lab = static_cast<LabWhite*>(s.st->allocMalloc[0](size, s.st->allocUserData[0]));
    // Three zeros are accepted as a white point and give usable records: white then comes out at
    // L* = 100. A single zero among real values is refused further down.
    ASSERT_EQ(ipwLuvSetWhitePoint(s.st, 0, 0, 0, luv), 0);
    ASSERT_EQ(ipwLabSetWhitePoint(s.st, 0, 0, 0, lab), 0);
    double l = 0, u = 0, v = 0;
    EXPECT_EQ(ipwRGBToLuv(s.st, 255, 255, 255, luv, &l, &u, &v), 0);
    EXPECT_NEAR(l, 100, 1e-9);
    // u and v are reused here for the two colour parts of L*a*b*; just the lightness is checked.
    EXPECT_EQ(ipwRGBToLab(s.st, 0, 0, 0, lab, &l, &u, &v), 0);
    EXPECT_NEAR(l, 0, 1e-12);
    // This has to stand before the null calls, as it shows that the successful calls reported
    // nothing.
    EXPECT_TRUE(text.empty()) << text;
    struct Null { const char* what; IPErrorCode rc; };
    // The calls run while this array is being filled, so all their reports are in text before the
    // first code is checked. The loop afterwards merely compares the stored codes.
    const Null nulls[] = {
        {"luv size", ipwLuvRecordSize(s.st, nullptr)},
        {"lab size", ipwLabRecordSize(s.st, nullptr)},
        {"luv white", ipwLuvSetWhitePoint(s.st, 0, 0, 0, nullptr)},
        {"lab white", ipwLabSetWhitePoint(s.st, 0, 0, 0, nullptr)},
        {"luv record", ipwRGBToLuv(s.st, 1, 2, 3, nullptr, &l, &u, &v)},
        {"luv result", ipwRGBToLuv(s.st, 1, 2, 3, luv, &l, &u, nullptr)},
        {"lab record", ipwRGBToLab(s.st, 1, 2, 3, nullptr, &l, &u, &v)},
        {"lab result", ipwRGBToLab(s.st, 1, 2, 3, lab, nullptr, &u, &v)},
        {"luv free", ipwLuvFree(s.st, nullptr)},
        {"lab free", ipwLabFree(s.st, nullptr)},
    };
    for (const Null& n : nulls) EXPECT_EQ(n.rc, IPW_NULL_POINTER) << n.what;
    // The middle value is zero while the others are not, so this is neither a full white point nor
    // the all-zero form accepted above.
    EXPECT_EQ(ipwLabSetWhitePoint(s.st, 96.42, 0, 82.49, lab), IPS_BAD_PARAMETER);
    EXPECT_NE(text.find("--RIDozo Error-- File:pipeline/suppliers/voveru/ridozo/src/color Line:"),
              std::string::npos) << text;
    // Two kinds of error have been provoked by now, the null pointers and the bad white point, and
    // the collected text must contain both numbers.
    EXPECT_NE(text.find("Error: 118\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Error: 2\n"), std::string::npos) << text;
    // Given back to the general set (the leak checker sees a record kept).
    EXPECT_EQ(ipwLuvFree(s.st, luv), 0);
    EXPECT_EQ(ipwLabFree(s.st, lab), 0);
}

}  // namespace
