// Resolution conversion of rasters, judged by the NumPy model of the kernel formulas
// (resconv_model.py) at both depths, widths 1 to 37 and a few of hundreds, and three
// channels; the banded conversion to 1 bit against the conversion followed by the inverted
// threshold, in a separate raster and in place; the bilevel doubling against netpbm's
// pamenlarge.
#include "ipw_state.h"
#include "pixr_ops.h"
#include "pixr_resconv.h"

#include "../ipshared/counting_alloc.h"
#include "raster_pixels.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using State = testsupport::IpwState;

using namespace rastertest;

// Resolutions are stored as 16.16 fixed point, so 200 dpi becomes 200 << 16. The creation check is
// an EXPECT because an ASSERT cannot be used in a function that returns a value; after a failed
// creation the caller may therefore get a null pointer.
Pixr* make(State& s, int32_t w, int32_t h, int32_t depth, int channels, int32_t dpi) {
    Pixr* p = nullptr;
    EXPECT_EQ(pixrCreate(s.st, w, h, depth, dpi << 16, dpi << 16, 32, channels,
                         channels == 3 ? 1 : 5, nullptr, &p),
              0);
    return p;
}
// The mask keeps each random value within the channel's own depth: at depth 4 it is 0xF, at depth
// 1 it is 1. Channels are filled one after the other from the shared generator, so their contents
// differ and a mixed-up channel would show.
void fill_image(Pixr* p, std::mt19937& rng) {
    for (int c = 0; c < p->channelCount; ++c) {
        PixrBody& b = body(p, c);
        for (int32_t y = 0; y < b.height; ++y)
            for (int32_t x = 0; x < b.width; ++x) set(b, x, y, rng() & ((1u << b.depth) - 1u));
    }
}

// The size function gives the expected output extent for a source extent and is applied to widths
// and heights alike. Its integer division drops the remainder: x3_2 turns 37 into 55, r2 turns 1
// into 0 and r3 turns 2 into 0.
struct Conversion { const char* op; int32_t a, b; int32_t (*size)(int32_t); };
const Conversion conversions[] = {
    {"x3_2", 200, 300, [](int32_t n) { return n * 3 / 2; }},
    {"x2", 150, 300, [](int32_t n) { return 2 * n; }},
    {"r2", 200, 100, [](int32_t n) { return n / 2; }},
    {"r3", 300, 100, [](int32_t n) { return n / 3; }},
};

// Every width to 37, then rows of several blocks of 32 output pixels with a part block after.
const std::vector<int32_t> widths = [] {
    std::vector<int32_t> w;
    for (int32_t n = 1; n <= 37; ++n) w.push_back(n);
    for (int32_t n : {96, 192, 203, 301}) w.push_back(n);
    return w;
}();

TEST(PixrConvertResolution, EqualsTheKernelModel) {
    IMGF_REQUIRE_JUDGE(testsupport::python());
    State s;
    // A fixed seed gives the same rasters on every run, so a failing case can be repeated.
    std::mt19937 rng(122);
    testsupport::TempDir dir;
    std::ofstream manifest(dir / "manifest.txt");
    struct Got { std::string name; std::vector<unsigned char> pixels; };
    // Results are kept in memory until the loops end, so that the model runs once over the whole
    // manifest instead of once per case.
    std::vector<Got> got;
    for (const Conversion& c : conversions)
        for (int32_t depth : {4, 8})
            for (int32_t w : widths) {
                // Heights run from 1 to 9. Because 7 and 9 share no factor, any nine consecutive
                // widths meet all nine heights: width 1 gives 8, width 9 gives 1.
                const int32_t h = 1 + (w * 7) % 9;
                // Every third width is converted with three channels, which are then written and
                // judged one by one as separate single-channel cases.
                const int channels = w % 3 == 0 ? 3 : 1;
                Pixr* src = make(s, w, h, depth, channels, c.a);
                fill_image(src, rng);
                Pixr* dst = nullptr;
                ASSERT_EQ(pixrConvertResolution(s.st, src, c.a, c.b, &dst), 0) << c.op << " " << w;
                ASSERT_EQ(dst->channelCount, channels);
                EXPECT_EQ(body(dst).width, c.size(w));
                EXPECT_EQ(body(dst).height, c.size(h));
                EXPECT_EQ(body(dst).xResolution, c.b << 16);
                EXPECT_EQ(body(dst).yResolution, c.b << 16);
                // A reduction can leave nothing, as r3 does with width 2. The call must still
                // succeed and report the zero extent, but such a case is not handed to the model.
                for (int ch = 0; ch < channels && c.size(w) > 0 && c.size(h) > 0; ++ch) {
                    const std::string name = std::string(c.op) + "_d" + std::to_string(depth) +
                                             "_w" + std::to_string(w) + "_c" + std::to_string(ch);
                    testsupport::write_file(dir / (name + ".src"), pixels(body(src, ch)));
                    manifest << name << ' ' << c.op << ' ' << depth << ' ' << w << ' ' << h << '\n';
                    // The pixels have to be taken here, since the destination is destroyed before
                    // the model has produced anything to compare with.
                    got.push_back({name, pixels(body(dst, ch))});
                }
                pixrDestroy(s.st, &dst);
                pixrDestroy(s.st, &src);
            }
    // Closing flushes the manifest to disk; without it the model could read a truncated list of
    // cases.
    manifest.close();
    const std::string model =
        (testsupport::source_dir() / "tests/convpipe/suppliers/voveru/resconv_model.py").string();
    // This is an ASSERT because the loop after it reads the .exp files that the model writes.
    ASSERT_EQ(testsupport::run(testsupport::python() + " " + model + " " + dir.path().string()), 0);
    for (const Got& g : got) EXPECT_EQ(g.pixels, testsupport::read_file(dir / (g.name + ".exp"))) << g.name;
}

TEST(PixrConvertResolution, PairsOfNoRatioAreRefused) {
    State s;
    Pixr* src = make(s, 10, 10, 8, 1, 200);
    // The resolutions need not be real ones, only their ratio counts: 2 to 3 is accepted like 200
    // to 300, while 3 to 4, equal values, zeros and negative values are refused.
    struct Pair { int32_t a, b; IPErrorCode rc; };
    const Pair pairs[] = {{201, 100, IPS_BAD_PARAMETER}, {1, 1, IPS_BAD_PARAMETER},
                          {3, 4, IPS_BAD_PARAMETER},     {200, 250, IPS_BAD_PARAMETER},
                          {0, 0, IPS_BAD_PARAMETER},     {-200, -100, IPS_BAD_PARAMETER},
                          {2, 3, 0},                     {100, 200, 0}};
    for (const Pair& p : pairs) {
        Pixr* dst = nullptr;
        EXPECT_EQ(pixrConvertResolution(s.st, src, p.a, p.b, &dst), p.rc) << p.a << " -> " << p.b;
        // The output pointer must be set exactly when the call succeeds. After a refusal it is
        // still null, and the destroy call that follows is given that null.
        EXPECT_EQ(dst != nullptr, p.rc == 0);
        pixrDestroy(s.st, &dst);
    }
    EXPECT_EQ(pixrConvertResolution(s.st, src, 200, 100, nullptr), IPW_NULL_POINTER);
    // The ratio is a valid one here, so the refusal can only come from the depth of 1.
    Pixr* bilevel = make(s, 10, 10, 1, 1, 200);
    Pixr* dst = nullptr;
    EXPECT_EQ(pixrConvertResolution(s.st, bilevel, 200, 100, &dst), PIXR_BAD_DEPTH);
    pixrDestroy(s.st, &bilevel);
    pixrDestroy(s.st, &src);
}

// The inverted threshold the banded conversion applies.
unsigned inverted(unsigned p, int32_t depth, int32_t threshold) {
    // Pixels below the threshold become 1. At the middle value of the depth the comparison uses
    // the full pixel.
    if (threshold == (depth == 8 ? 128 : 8)) return p < static_cast<unsigned>(threshold);
    // Other thresholds at depth 8 are compared without the lowest bit, which matters when the
    // threshold is odd. With 77 the limit is 38, so pixel 75 (37) gives 1 but pixel 76 (38) gives
    // 0, although 76 is below 77.
    if (depth == 8) return (p >> 1) < static_cast<unsigned>(threshold >> 1);
    return p < static_cast<unsigned>(threshold);
}

TEST(PixrConvertResolutionToBinary, EqualsConversionThenTheInvertedThreshold) {
    State s;
    std::mt19937 rng(9);
    struct Case { int32_t a, b, h; };
    // Heights that give several bands and end inside one; 131 is odd for three halves.
    const Case cases[] = {{200, 100, 401}, {300, 100, 600}, {200, 300, 131}, {150, 300, 150}};
    // Each case first converts to grey and to a separate 1-bit raster, and only then in place,
    // because the in-place call overwrites the source that both other results depend on.
    for (const Case& c : cases)
        for (int32_t depth : {4, 8})
            for (int32_t threshold : {depth == 8 ? 128 : 8, depth == 8 ? 77 : 5}) {
                SCOPED_TRACE(std::to_string(c.a) + " -> " + std::to_string(c.b) + ", depth " +
                             std::to_string(depth) + ", threshold " + std::to_string(threshold));
                // Width 45 gives output widths of 22, 15, 67 and 90, none a multiple of 8, so each
                // output row ends inside a byte.
                Pixr* src = make(s, 45, c.h, depth, 1, c.a);
                // Smooth values, so that the threshold cuts through the interpolated ones.
                for (int32_t y = 0; y < c.h; ++y)
                    for (int32_t x = 0; x < 45; ++x)
                        set(body(src), x, y, ((x * 7 + y * 3 + rng() % 5) % 256) >> (8 - depth));
                Pixr* grey = nullptr;
                ASSERT_EQ(pixrConvertResolution(s.st, src, c.a, c.b, &grey), 0);
                Pixr* bits = nullptr;
                ASSERT_EQ(pixrConvertResolutionToBinary(s.st, src, c.a, c.b, threshold, &bits), 0);
                const PixrBody& g = body(grey);
                const PixrBody& o = body(bits);
                ASSERT_EQ(o.depth, 1);
                ASSERT_EQ(o.width, g.width);
                ASSERT_EQ(o.height, g.height);
                EXPECT_EQ(o.xResolution, g.xResolution);
                // Only doubling needs rows left out of the comparison. For the 300-row output
                // these are rows 127 and 255; the raster's own last row is still compared.
                const bool doubling = c.b == 2 * c.a;
                for (int32_t y = 0; y < o.height; ++y) {
                    // A doubled band's last row repeats its source row.
                    if (doubling && (y + 1) % 128 == 0 && y + 1 < o.height) continue;
                    for (int32_t x = 0; x < o.width; ++x)
                        ASSERT_EQ(get(o, x, y), inverted(get(g, x, y), depth, threshold)) << x << "," << y;
                }
                // In place: the source becomes the same 1-bit raster.
                const bool refused = doubling && depth == 4;
                // Passing a pointer equal to the source is what asks for the in-place conversion.
                // It is an alias, so only src is destroyed at the end.
                Pixr* self = src;
                EXPECT_EQ(pixrConvertResolutionToBinary(s.st, src, c.a, c.b, threshold, &self),
                          refused ? IPS_BAD_PARAMETER : 0);
                if (refused) {
                    EXPECT_EQ(body(src).depth, 4);
                } else {
                    EXPECT_EQ(self, src);
                    EXPECT_EQ(body(src).depth, 1);
                    EXPECT_EQ(body(src).width, o.width);
                    EXPECT_EQ(body(src).height, o.height);
                    // This comparison covers every row, including those skipped above, because
                    // both results come from the same banded conversion.
                    EXPECT_EQ(pixels(body(src)), pixels(o));
                }
                pixrDestroy(s.st, &bits);
                pixrDestroy(s.st, &grey);
                pixrDestroy(s.st, &src);
            }
}

TEST(PixrConvertResolutionToBinary, ChoicesAndRefusals) {
    State s;
    Pixr* src = make(s, 20, 20, 8, 1, 201);
    Pixr* out = nullptr;
    // 201 div 2 = 100: this wrapper halves where the grey one refuses.
    ASSERT_EQ(pixrConvertResolutionToBinary(s.st, src, 201, 100, 128, &out), 0);
    EXPECT_EQ(body(out).width, 10);
    // An existing destination must match the result. The result is 10 by 10, so this 1-bit raster
    // of 11 by 11 is refused, and the caller's pointer must survive the refusal.
    Pixr* wrong = make(s, 11, 11, 1, 1, 100);
    EXPECT_EQ(pixrConvertResolutionToBinary(s.st, src, 201, 100, 128, &wrong), IPS_BAD_PARAMETER);
    EXPECT_NE(wrong, nullptr);
    // The size is right this time, so the depth of 8 is the only thing left to refuse.
    Pixr* grey_dest = make(s, 10, 10, 8, 1, 100);
    EXPECT_EQ(pixrConvertResolutionToBinary(s.st, src, 201, 100, 128, &grey_dest), PIXR_BAD_DEPTH);
    struct Bad { int32_t a, b, threshold; };
    // Besides bad resolution pairs, the list holds 256 and -1, the thresholds just outside the
    // 8-bit range.
    const Bad bad[] = {{1, 1, 128}, {200, 250, 128}, {200, 100, 256}, {200, 100, -1}, {0, 0, 128}};
    for (const Bad& c : bad) {
        Pixr* none = nullptr;
        EXPECT_EQ(pixrConvertResolutionToBinary(s.st, src, c.a, c.b, c.threshold, &none),
                  IPS_BAD_PARAMETER)
            << c.a << " " << c.b << " " << c.threshold;
        EXPECT_EQ(none, nullptr);
    }
    Pixr* colour = make(s, 20, 20, 8, 3, 200);
    // The 10 by 10 bilevel raster from the first call is reused as destination and fits this
    // conversion, so the channel count is what gets refused.
    EXPECT_EQ(pixrConvertResolutionToBinary(s.st, colour, 200, 100, 128, &out), PIXR_BAD_CHANNELS);
    Pixr* four = make(s, 20, 20, 4, 1, 200);
    // Threshold 16 is just above the largest 4-bit pixel, 15, though it would be fine at depth 8.
    EXPECT_EQ(pixrConvertResolutionToBinary(s.st, four, 200, 100, 16, &out), IPS_BAD_PARAMETER);
    for (Pixr* p : {src, out, wrong, grey_dest, colour, four}) pixrDestroy(s.st, &p);
}

// Each round makes one later allocation request fail, starting with the first, until a round
// succeeds because the conversion no longer reaches the failing request. The limit of 30 rounds
// leaves room for at most 29 requests.
TEST(PixrConvertResolutionToBinary, AllocationFailuresLeaveTheSourceAndNoLeaks) {
    std::mt19937 rng(8);
    for (bool in_place : {false, true}) {
        bool reached_success = false;
        for (long fail = 1; fail <= 30 && !reached_success; ++fail) {
            iptest::Budget budget;
            iptest::CountingSet set0, set1;
            // Both allocator sets draw on one budget, so the request count runs on across them and
            // a failure can hit either.
            set0.budget = set1.budget = &budget;
            State s;
            using C = iptest::CountingSet;
            // The allocators are installed before any raster exists and replaced only after all
            // are destroyed, so every raster block is obtained and released through the same set.
            ipSetAllocator(s.st, 0, C::do_malloc, C::do_calloc, C::do_realloc, C::do_free, &set0);
            ipSetAllocator(s.st, 1, C::do_malloc, C::do_calloc, C::do_realloc, C::do_free, &set1);
            Pixr* src = make(s, 70, 150, 8, 1, 200);
            fill_image(src, rng);
            const std::vector<unsigned char> before = pixels(body(src));
            // Counting starts from the requests already made, so creating the source never fails
            // and fail = 1 means the conversion's first request.
            budget.fail_at = budget.requests + fail;
            Pixr* out = in_place ? src : nullptr;
            const IPErrorCode rc = pixrConvertResolutionToBinary(s.st, src, 200, 300, 100, &out);
            if (rc == 0) {
                reached_success = true;
            } else {
                EXPECT_EQ(rc, IPS_NO_MEMORY) << fail;
                // A failed call must leave the caller's pointer as it was, and the depth and pixel
                // checks show that even an in-place attempt has not altered the source.
                EXPECT_EQ(out, in_place ? src : nullptr) << fail;
                EXPECT_EQ(body(src).depth, 8) << fail;
                EXPECT_EQ(pixels(body(src)), before) << fail;
            }
            // The planned failure is cancelled before the releases and the leak check.
            budget.fail_at = 0;
            // In place, out and src are the same raster, and destroying both would release it
            // twice.
            if (!in_place) pixrDestroy(s.st, &out);
            pixrDestroy(s.st, &src);
            EXPECT_TRUE(set0.live.empty()) << fail;
            EXPECT_TRUE(set1.live.empty()) << fail;
            ipSetAllocator(s.st, 0, ipDefaultMalloc, ipDefaultCalloc, ipDefaultRealloc, ipDefaultFree, nullptr);
            ipSetAllocator(s.st, 1, ipDefaultMalloc, ipDefaultCalloc, ipDefaultRealloc, ipDefaultFree, nullptr);
        }
        EXPECT_TRUE(reached_success) << in_place;
    }
}

// ---- Bilevel doubling ----

// Pixels of a raw PBM, one byte each.
std::vector<unsigned char> read_pbm(const std::filesystem::path& file, int32_t& w, int32_t& h) {
    const std::vector<unsigned char> all = testsupport::read_file(file);
    // Reading starts behind the two-character magic number.
    std::size_t i = 2;
    auto number = [&]() {
        // Header numbers may be preceded by white space and by comments that run to the end of the
        // line; both are skipped before the digits are read.
        while (i < all.size() && (std::isspace(all[i]) || all[i] == '#')) {
            if (all[i] == '#')
                while (i < all.size() && all[i] != '\n') ++i;
            else
                ++i;
        }
        int32_t v = 0;
        while (i < all.size() && std::isdigit(all[i])) v = v * 10 + (all[i++] - '0');
        return v;
    };
    w = number();
    h = number();
    // Exactly one white-space byte separates the height from the pixel data. Skipping more could
    // swallow data bytes that look like white space.
    ++i;
    std::vector<unsigned char> px;
    // Rows are padded to whole bytes, so a width of 33 takes 5 bytes.
    const std::size_t row_bytes = static_cast<std::size_t>((w + 7) / 8);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const std::size_t at = i + static_cast<std::size_t>(y) * row_bytes + static_cast<std::size_t>(x / 8);
            // The leftmost pixel is the highest bit: x = 10 is read from byte 1, shifted right by
            // 5. Data missing from a short file becomes 2, which equals no bilevel pixel and so
            // fails the comparison.
            px.push_back(at < all.size() ? (all[at] >> (7 - x % 8)) & 1 : 2);
        }
    return px;
}

TEST(PixrConvertResolutionBinary, CentreTableEqualsPamenlarge) {
    IMGF_REQUIRE_JUDGE("pamenlarge");
    State s;
    std::mt19937 rng(2);
    // Bit 4 of the window code is the centre pixel; all four outputs take it.
    std::vector<uint8_t> table(512);
    // A 3 by 3 window has nine pixels and so 512 codes. Code 16 gives 0x0F and code 15 gives 0,
    // which makes the doubling plain pixel repetition, the same as pamenlarge with factor 2.
    for (unsigned code = 0; code < 512; ++code) table[code] = (code >> 4) & 1 ? 0x0F : 0x00;
    testsupport::TempDir dir;
    // Widths 31, 32 and 33 lie on both sides of a 32-pixel boundary; 1 by 1 is the case where the
    // window has no neighbours inside the raster.
    for (auto [w, h] : {std::pair{1, 1}, {31, 3}, {32, 5}, {33, 2}, {70, 9}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        Pixr* src = make(s, w, h, 1, 1, 200);
        fill_image(src, rng);
        Pixr* dst = nullptr;
        ASSERT_EQ(pixrConvertResolutionBinary(s.st, src, 200, 400, 3, 3, table.data(), &dst), 0);
        EXPECT_EQ(body(dst).xResolution, 400 << 16);
        write_pbm(dir / "in.pbm", body(src));
        ASSERT_EQ(testsupport::run("pamenlarge 2 " + (dir / "in.pbm").string() + " > " +
                                   (dir / "out.pbm").string()),
                  0);
        int32_t ew = 0, eh = 0;
        const std::vector<unsigned char> expect = read_pbm(dir / "out.pbm", ew, eh);
        // The sizes are asserted first, since the flat pixel lists mean the same only when both
        // rasters have equal widths.
        ASSERT_EQ(ew, body(dst).width);
        ASSERT_EQ(eh, body(dst).height);
        EXPECT_EQ(pixels(body(dst)), expect);
        pixrDestroy(s.st, &dst);
        pixrDestroy(s.st, &src);
    }
    Pixr* src = make(s, 8, 8, 1, 1, 200);
    Pixr* dst = nullptr;
    // Only the resolution pair is wrong here, and only the window size in the next call; neither
    // may set the output pointer.
    EXPECT_EQ(pixrConvertResolutionBinary(s.st, src, 200, 300, 3, 3, table.data(), &dst), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrConvertResolutionBinary(s.st, src, 200, 400, 5, 3, table.data(), &dst), IPS_BAD_PARAMETER);
    EXPECT_EQ(dst, nullptr);
    EXPECT_EQ(pixrConvertResolutionBinary(s.st, src, 200, 400, 3, 3, nullptr, &dst), IPW_NULL_POINTER);
    pixrDestroy(s.st, &src);
}

}  // namespace
