// Palette expansion and colour cubes: pixrPaletteToRGB against Pillow's P -> RGB conversion
// (checked against numpy.take by color_model.py) at 4 and 8 bits, whole images and
// rectangles at odd and even x, a three-channel index raster, a smaller reused
// destination; its refusals and allocation failures; ipwColormapFillCube's cubes, byte
// map, the untouched fourth byte and its refusals.
#include "ipw_state.h"
#include "pixr_color.h"
#include "pixr_ops.h"
#include "rect.h"

#include "alloc_walk.h"
#include "color_rasters.h"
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
using rastertest::body;

// A colormap of n random entries (byte 3 random too: it must play no part).
PixrColormap* random_map(IPWState* st, int32_t n, std::mt19937& rng) {
    // Reports a failed create with EXPECT because ASSERT would need a void function. The caller
    // owns the result and frees it with pixrDestroyColormap.
    PixrColormap* m = nullptr;
    EXPECT_EQ(pixrCreateColormap(st, n, &m), 0);
    for (int32_t i = 0; i < n; ++i) m->entries[i] = rng();
    return m;
}

// Copies the entries as they lie in memory, four bytes apiece, so a 16-entry map gives a 64-byte
// .map file and a 256-entry one 1024 bytes.
std::vector<unsigned char> map_bytes(const PixrColormap* m) {
    std::vector<unsigned char> b(4 * std::size_t(m->count));
    std::memcpy(b.data(), m->entries, b.size());
    return b;
}

// Makes one channel with a 32-pixel frame. The two resolutions differ, 200 and 100, so a
// conversion that swapped or dropped them would fail the checks on its output. The caller destroys
// the raster.
Pixr* random_indexes(IPWState* st, int32_t w, int32_t h, int32_t depth, std::mt19937& rng) {
    Pixr* r = nullptr;
    EXPECT_EQ(pixrCreateClearFrame(st, w, h, depth, 200 << 16, 100 << 16, 32, 1, 5, nullptr, &r), 0);
    rastertest::fill_image(r, rng);
    return r;
}

struct Area { int32_t x, y, w, h; };

// Each conversion leaves a .src file, a .map file and a manifest line under one name, and its
// pixels go into results under that same name. The model is run once at the end over the whole
// set, so the names must stay unique.
TEST(PixrPalette, EqualsPillowAt4And8BitsWholeAndInRectangles) {
    State s;
    std::mt19937 rng(17);
    testsupport::TempDir dir;
    std::ofstream manifest(dir / "manifest.txt");
    std::vector<rastertest::ModelResult> results;
    // Odd and even starts, one pixel at (3, 0), areas ending on a high nibble and on a
    // word edge.
    const Area areas[] = {{0, 0, 37, 5}, {3, 0, 1, 1}, {1, 1, 30, 3}, {5, 2, 7, 2}, {2, 0, 32, 5}, {36, 4, 1, 1}};
    for (const int32_t depth : {4, 8}) {
        Pixr* idx = random_indexes(s.st, 37, 5, depth, rng);
        // The map has one entry for each index value the depth can hold, 2^4 = 16 or 2^8 = 256, so
        // any random index finds an entry.
        PixrColormap* map = random_map(s.st, depth == 4 ? 16 : 256, rng);
        for (const Area& a : areas) {
            // Builds names such as d4_3_0_1x1 for the single pixel at (3, 0) of the 4-bit raster.
            const std::string name = "d" + std::to_string(depth) + "_" + std::to_string(a.x) + "_" +
                                     std::to_string(a.y) + "_" + std::to_string(a.w) + "x" + std::to_string(a.h);
            SCOPED_TRACE(name);
            Rect* rect = nullptr;
            ASSERT_EQ(rectCreate(s.st, a.x, a.y, a.w, a.h, &rect), 0);
            Pixr* out = nullptr;
            // Passes null, meaning the whole raster, just for {0, 0, 37, 5}; the other five areas
            // go in as rectangles. Looking at x and w alone is enough to tell them apart in this
            // list.
            ASSERT_EQ(pixrPaletteToRGB(s.st, idx, a.x || a.w != 37 ? rect : nullptr, map, &out), 0);
            rectDestroy(s.st, &rect);
            EXPECT_EQ(out->channelCount, 3);
            EXPECT_EQ(body(out, 0).width, a.w);
            EXPECT_EQ(body(out, 0).height, a.h);
            EXPECT_EQ(body(out, 0).depth, 8);
            EXPECT_EQ(body(out, 0).colorModel, 1);
            EXPECT_EQ(body(out, 0).colormap, nullptr);
            // The resolution must be carried over from the index raster, also when only part of it
            // is converted.
            EXPECT_EQ(body(out, 0).xResolution, 200 << 16);
            EXPECT_EQ(body(out, 0).yResolution, 100 << 16);
            for (int c = 0; c < 3; ++c) EXPECT_EQ(rastertest::dirty_frame_pixels(body(out, c)), 0);
            // Writes the full 37 by 5 index raster even for a rectangle; the model gets the area
            // from the last four numbers of the manifest line and crops for itself.
            testsupport::write_file(dir / (name + ".src"), rastertest::pixels(body(idx)));
            testsupport::write_file(dir / (name + ".map"), map_bytes(map));
            manifest << name << " palette 37 5 " << a.x << ' ' << a.y << ' ' << a.w << ' ' << a.h << '\n';
            results.push_back({name, rastertest::interleaved(out)});
            pixrDestroy(s.st, &out);
        }
        // Three channels: the indexes come from the reference channel (channel 0 here).
        Pixr* three = nullptr;
        // The three channels hold different random indexes, but the model is given just channel 0,
        // so a conversion that read channel 1 or 2 would disagree with it.
        ASSERT_EQ(pixrCreateClearFrame(s.st, 37, 5, depth, 200 << 16, 100 << 16, 32, 3, 5, nullptr, &three), 0);
        rastertest::fill_image(three, rng);
        const std::string name = "three" + std::to_string(depth);
        Pixr* out = nullptr;
        ASSERT_EQ(pixrPaletteToRGB(s.st, three, nullptr, map, &out), 0);
        testsupport::write_file(dir / (name + ".src"), rastertest::pixels(body(three, 0)));
        testsupport::write_file(dir / (name + ".map"), map_bytes(map));
        manifest << name << " palette 37 5 0 0 37 5\n";
        results.push_back({name, rastertest::interleaved(out)});
        for (Pixr** p : {&idx, &three, &out}) pixrDestroy(s.st, p);
        pixrDestroyColormap(s.st, &map);
    }
    // Closing flushes the buffered lines; the model would otherwise read a manifest cut short.
    manifest.close();
    rastertest::expect_model_agrees("color_model.py", dir, results);
}

// Converts 90 columns into a slot 60 wide. The slot must keep its own size and receive the left 60
// columns of the full conversion.
TEST(PixrPalette, ReusesASmallerDestinationAndClearsItsFrame) {
    State s;
    std::mt19937 rng(6);
    for (const int32_t depth : {4, 8}) {
        Pixr* idx = random_indexes(s.st, 90, 12, depth, rng);
        // At 4 bits this map is larger than needed, which is accepted: indexes reach only its
        // first 16 entries.
        PixrColormap* map = random_map(s.st, 256, rng);
        Pixr* want = nullptr;
        ASSERT_EQ(pixrPaletteToRGB(s.st, idx, nullptr, map, &want), 0);
        Pixr* dst = nullptr;
        ASSERT_EQ(pixrCreateClearFrame(s.st, 60, 12, 8, 200 << 16, 100 << 16, 32, 3, 1, nullptr, &dst), 0);
        // Comparing against this pointer shows that the slot was written in place and not replaced
        // by a new raster.
        Pixr* const kept = dst;
        ASSERT_EQ(pixrPaletteToRGB(s.st, idx, nullptr, map, &dst), 0) << depth;
        ASSERT_EQ(dst, kept);
        for (int c = 0; c < 3; ++c) {
            // The 30 surplus columns would fit inside the 32-pixel frame, so pixels left there
            // would go unnoticed without this count.
            EXPECT_EQ(rastertest::dirty_frame_pixels(body(dst, c)), 0) << depth;
            for (int32_t y = 0; y < 12; ++y)
                for (int32_t x = 0; x < 60; ++x)
                    ASSERT_EQ(rastertest::get(body(dst, c), x, y), rastertest::get(body(want, c), x, y));
        }
        for (Pixr** p : {&idx, &want, &dst}) pixrDestroy(s.st, p);
        pixrDestroyColormap(s.st, &map);
    }
}

TEST(PixrPalette, Refusals) {
    State s;
    std::mt19937 rng(1);
    Pixr* idx8 = random_indexes(s.st, 20, 6, 8, rng);
    Pixr* idx4 = random_indexes(s.st, 20, 6, 4, rng);
    Pixr* idx1 = random_indexes(s.st, 20, 6, 1, rng);
    // Sixteen entries are exactly enough for 4-bit indexes and too few for 8-bit ones; the
    // 15-entry map is one short even for 4 bits.
    PixrColormap* map16 = random_map(s.st, 16, rng);
    PixrColormap* map15 = random_map(s.st, 15, rng);
    Pixr* grey_slot = nullptr;
    ASSERT_EQ(pixrCreateSimple(s.st, 20, 6, 8, 200 << 16, 100 << 16, 32, &grey_slot), 0);
    struct Case { const char* what; Pixr* index; Area area; bool use_rect; PixrColormap* map; IPErrorCode code; };
    // The rasters are 20 by 6, so x 17 plus width 4 ends at 21, one past the right edge, and y 3
    // plus height 4 ends at 7, one past the bottom. A zero or negative size has a different code
    // from an area that lies partly outside.
    const Case cases[] = {
        {"8-bit with 16 entries", idx8, {}, false, map16, PIXR_BAD_COLORMAP},
        {"4-bit with 15 entries", idx4, {}, false, map15, PIXR_BAD_COLORMAP},
        {"1-bit indexes", idx1, {}, false, map16, PIXR_BAD_DEPTH},
        {"negative x", idx4, {-1, 0, 4, 4}, true, map16, IPS_BAD_PARAMETER},
        {"sticks out right", idx4, {17, 0, 4, 4}, true, map16, IPS_BAD_PARAMETER},
        {"sticks out below", idx4, {0, 3, 4, 4}, true, map16, IPS_BAD_PARAMETER},
        {"empty", idx4, {2, 2, 0, 3}, true, map16, IPW_OUT_OF_BOUNDS},
        {"negative height", idx4, {2, 2, 3, -1}, true, map16, IPW_OUT_OF_BOUNDS},
        {"no index raster", nullptr, {}, false, map16, IPW_NULL_POINTER},
        {"no colormap", idx4, {}, false, nullptr, IPW_NULL_POINTER},
    };
    for (const Case& c : cases) {
        // Filled by hand on the stack, so the negative sizes reach the conversion unchanged and
        // there is nothing to destroy.
        Rect rect{};
        rect.x = c.area.x;
        rect.y = c.area.y;
        rect.width = c.area.w;
        rect.height = c.area.h;
        Pixr* out = nullptr;
        EXPECT_EQ(pixrPaletteToRGB(s.st, c.index, c.use_rect ? &rect : nullptr, c.map, &out), c.code) << c.what;
        EXPECT_EQ(out, nullptr) << c.what;
    }
    EXPECT_EQ(pixrPaletteToRGB(s.st, idx4, nullptr, map16, nullptr), IPW_NULL_POINTER);
    Pixr* slot = grey_slot;
    // A one-channel slot cannot take RGB. It is refused, and the caller's pointer must still name
    // the same raster afterwards.
    EXPECT_EQ(pixrPaletteToRGB(s.st, idx4, nullptr, map16, &slot), IPW_BAD_DIMENSIONS);
    EXPECT_EQ(slot, grey_slot);
    for (Pixr** p : {&idx8, &idx4, &idx1, &grey_slot}) pixrDestroy(s.st, p);
    pixrDestroyColormap(s.st, &map16);
    pixrDestroyColormap(s.st, &map15);
}

TEST(PixrPalette, AllocationFailuresLeaveNothingBehind) {
    // Static storage lets the conversion lambda below use the map without capturing it. Building
    // it by hand also keeps its storage out of the allocations that are made to fail.
    static PixrColormap map{256, 1, nullptr};
    static std::vector<uint32_t> entries(256, 0x00336699u);
    map.entries = entries.data();
    for (const int32_t depth : {4, 8}) {
        SCOPED_TRACE(depth);
        rastertest::expect_clean_allocation_failures(
            8,
            [depth](IPWState* st) {
                // Seeded anew on each call, so repeated rounds work on identical indexes and
                // differ only in which allocation fails.
                std::mt19937 rng(2);
                return random_indexes(st, 21, 4, depth, rng);
            },
            [](IPWState* st, Pixr* src, Pixr** out) { return pixrPaletteToRGB(st, src, nullptr, &map, out); });
    }
}

// ---- Colour cubes ----

struct Map {
    // Owns a colormap for the length of a test and frees it even when an ASSERT returns early. The
    // state must be declared before it, so that it is still alive when the destructor runs.
    IPWState* st;
    PixrColormap* m = nullptr;
    Map(IPWState* s, int32_t n) : st(s) {
        EXPECT_EQ(pixrCreateColormap(st, n, &m), 0);
        for (int32_t i = 0; i < n; ++i) m->entries[i] = 0xA5A5A5A5u;  // a fill the cube must not leave
    }
    ~Map() { pixrDestroyColormap(st, &m); }
    // Reads the bytes in memory order, red first, so the check does not depend on how the machine
    // orders bytes in a word.
    std::vector<int> rgb(int32_t i) const {
        const auto* b = reinterpret_cast<const uint8_t*>(m->entries + i);
        return {b[0], b[1], b[2]};
    }
    uint8_t fourth(int32_t i) const { return reinterpret_cast<const uint8_t*>(m->entries + i)[3]; }
    // Compares the whole word, so a write to the fourth byte alone would also count as a change.
    bool untouched(int32_t i) const { return m->entries[i] == 0xA5A5A5A5u; }
};

TEST(ColormapCube, LevelsOrderMapAndTheFourthByte) {
    State s;
    Map six(s.st, 216);
    ASSERT_EQ(ipwColormapFillCube(s.st, 6, 6, 6, 0, six.m, nullptr), 0);
    // Entry 7 is (0 * 6 + 1) * 6 + 1: red level 0, green level 1 and blue level 1, with levels 51
    // apart.
    EXPECT_EQ(six.rgb(7), (std::vector<int>{0, 51, 51}));
    EXPECT_EQ(six.rgb(215), (std::vector<int>{255, 255, 255}));
    const int levels[6] = {0, 51, 102, 153, 204, 255};
    for (int32_t r = 0; r < 6; ++r)
        for (int32_t g = 0; g < 6; ++g)
            for (int32_t b = 0; b < 6; ++b) {
                // Blue runs fastest and red slowest; the last entry is (5 * 6 + 5) * 6 + 5 = 215.
                const int32_t e = (r * 6 + g) * 6 + b;
                ASSERT_EQ(six.rgb(e), (std::vector<int>{levels[r], levels[g], levels[b]})) << e;
                ASSERT_EQ(six.fourth(e), 0xA5) << e;
            }

    // Ten entries for a cube of eight that starts at 1 leave one guard entry on each side, 0 and
    // 9.
    Map corners(s.st, 10);
    ASSERT_EQ(ipwColormapFillCube(s.st, 2, 2, 2, 1, corners.m, nullptr), 0);
    EXPECT_TRUE(corners.untouched(0));
    EXPECT_TRUE(corners.untouched(9));
    // The bits of k pick the corner: 4 is red, 2 is green, 1 is blue. For k = 5, entry 6 must be
    // 255, 0, 255.
    for (int32_t k = 0; k < 8; ++k)
        EXPECT_EQ(corners.rgb(1 + k), (std::vector<int>{k & 4 ? 255 : 0, k & 2 ? 255 : 0, k & 1 ? 255 : 0}));

    // A map passes every level through; levels of one give 0.
    uint8_t inverse[256];
    for (int i = 0; i < 256; ++i) inverse[i] = uint8_t(255 - i);
    Map mapped(s.st, 6);
    ASSERT_EQ(ipwColormapFillCube(s.st, 1, 2, 3, 0, mapped.m, inverse), 0);
    EXPECT_EQ(mapped.rgb(0), (std::vector<int>{255, 255, 255}));
    // Entry 4 is (0 * 2 + 1) * 3 + 1, the middle of three blue levels. 127.5 rounds up to 128,
    // which the inverse map turns into 127; cutting it down to 127 would give 128 here.
    EXPECT_EQ(mapped.rgb(4), (std::vector<int>{255, 0, 127}));  // blue level 0.5 + 127.5
    EXPECT_EQ(mapped.fourth(4), 0xA5);
}

TEST(ColormapCube, RefusalsWriteNothing) {
    State s;
    Map m(s.st, 255);
    struct Case { const char* what; int32_t r, g, b, first; IPErrorCode code; };
    // 40 + 216 = 256 is one more than the map holds. A start of -216 would end at 0, so a check of
    // the end alone would let it pass. Both large products are 2^32, which is 0 in 32 bits. A
    // level count of zero or less is an empty cube and succeeds.
    const Case cases[] = {
        {"255 entries, 216 from 40", 6, 6, 6, 40, IPS_BAD_PARAMETER},
        {"negative first entry", 6, 6, 6, -216, IPS_BAD_PARAMETER},
        {"negative first, tiny cube", 1, 1, 1, -1, IPS_BAD_PARAMETER},
        {"product wraps to a small count", 65536, 65536, 1, 0, IPS_BAD_PARAMETER},
        {"product past 32 bits", 2, 1 << 30, 2, 0, IPS_BAD_PARAMETER},
        {"no red levels", 0, 6, 6, 0, IPS_OK},
        {"negative red levels", -3, 6, 6, 0, IPS_OK},
        {"no blue levels", 6, 6, 0, 0, IPS_OK},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ipwColormapFillCube(s.st, c.r, c.g, c.b, c.first, m.m, nullptr), c.code) << c.what;
        // One map serves all the cases, since neither a refusal nor an empty cube may change an
        // entry.
        for (int32_t i = 0; i < 255; ++i) ASSERT_TRUE(m.untouched(i)) << c.what << " wrote entry " << i;
    }
    EXPECT_EQ(ipwColormapFillCube(s.st, 2, 2, 2, 0, nullptr, nullptr), IPW_NULL_POINTER);
}

}  // namespace
