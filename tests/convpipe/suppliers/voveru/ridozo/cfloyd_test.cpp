// Colour error diffusion, judged by a NumPy model typed from the rule (cfloyd_model.py): cubes and
// colormaps at 8 and 4 bits over random pages and bands, the inverse map against numpy.argmin for
// both samplings; then the rule's own cases, one-level channels, the refusals and the allocation
// walks.
#include "ipw_state.h"
#include "pixr_cfloyd.h"

#include "../ipshared/counting_alloc.h"
#include "raster_pixels.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using State = testsupport::IpwState;
using namespace rastertest;

// 16.16 fixed point: the whole dpi sits in the upper 16 bits, so 300 becomes 19660800.
constexpr int32_t dpi300 = 300 << 16;

using Bytes = std::vector<unsigned char>;

// The caller owns the raster. A failed create only records a test failure, and r then comes back
// null. The argument after the channel count changes with it, 1 for three channels and 5
// otherwise.
Pixr* make(IPWState* st, int32_t w, int32_t h, int32_t depth, int channels) {
    Pixr* r = nullptr;
    EXPECT_EQ(pixrCreate(st, w, h, depth, dpi300, dpi300, 32, channels, channels == 3 ? 1 : 5,
                         nullptr, &r),
              0);
    return r;
}

// An RGB raster of the interleaved values.
Pixr* make_rgb(IPWState* st, int32_t w, int32_t h, const Bytes& rgb) {
    // Splits interleaved values into three planes: pixel (x, y) of channel c is read from 3 * (y *
    // w + x) + c. With w = 4, green at (2, 1) is byte 3 * 6 + 1 = 19.
    Pixr* r = make(st, w, h, 8, 3);
    for (int c = 0; c < 3; ++c)
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                put(body(r, c), x, y, rgb[3 * (static_cast<size_t>(y) * w + x) + c]);
    return r;
}

// Smooth gradients with noise, so every level and entry is visited.
Bytes random_rgb(int32_t w, int32_t h, std::mt19937& rng) {
    Bytes v(3 * static_cast<size_t>(w) * h);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                // Red climbs with x, green with y, and blue stays at 128. The max(1, ...) keeps a
                // page one pixel wide from dividing by zero; at w = 33, x = 16 the red base is 255
                // * 16 / 32 = 127.
                const int base = c == 0   ? 255 * x / std::max(1, w - 1)
                                 : c == 1 ? 255 * y / std::max(1, h - 1)
                                          : 128;
                // The noise runs from -30 to 30 and the clamp keeps the sum in a byte; without it
                // a base of 250 plus 20 would wrap to 14.
                v[3 * (static_cast<size_t>(y) * w + x) + c] = static_cast<unsigned char>(
                    std::clamp(base + static_cast<int>(rng() % 61) - 30, 0, 255));
            }
    return v;
}

// Three 256-byte tables laid end to end, one per channel; callers pass them as &t[0], &t[256] and
// &t[512]. Each maps a value to itself.
Bytes identity_tables() {
    Bytes t(768);
    for (int i = 0; i < 768; ++i) t[static_cast<size_t>(i)] = static_cast<unsigned char>(i % 256);
    return t;
}

// Same layout as identity_tables, but neither monotone nor one-to-one, so a channel whose table
// was skipped or swapped would show up against the model.
Bytes random_tables(std::mt19937& rng) {
    Bytes t(768);
    for (auto& v : t) v = static_cast<unsigned char>(rng());
    return t;
}

// A colormap of the given RGB triples (red, green, blue first in each entry's memory).
PixrColormap* colormap_of(IPWState* st, const Bytes& rgb) {
    // Three bytes are copied into each entry and the rest of it is left as pixrCreateColormap made
    // it. rgb must hold whole triples, as the entry count is its size divided by 3.
    PixrColormap* cm = nullptr;
    EXPECT_EQ(pixrCreateColormap(st, static_cast<int32_t>(rgb.size() / 3), &cm), 0);
    for (size_t i = 0; i < rgb.size() / 3; ++i) std::memcpy(&cm->entries[i], &rgb[3 * i], 3);
    return cm;
}

// Collects inputs, manifest lines and expected outputs, then has the model judge them in one go.
// dir must stay declared before manifest, since members are initialised in order and the
// manifest's path is built from dir.
struct ModelRun {
    testsupport::TempDir dir;
    std::ofstream manifest{dir / "manifest.txt"};
    std::vector<ModelResult> results;
    void file(const std::string& name, const char* ext, const Bytes& b) {
        testsupport::write_file(dir / (name + ext), b);
    }
    void judge() {
        // Closing flushes the manifest; the model could otherwise read a file with its last lines
        // missing.
        manifest.close();
        expect_model_agrees("cfloyd_model.py", dir, results);
    }
};

// Diffuses the whole raster band by band; heights are multiples of the band.
Bytes run_cube(IPWState* st, Pixr* rgb, const Bytes& tables, int a, int b, int c, int offset,
               int32_t band) {
    // The record made by Begin lives through all the bands, which are passed from the top down.
    // Begin takes the band height by address, so the loop steps by whatever value it holds after
    // that call.
    const PixrBody& s = body(rgb, 0);
    CFloydBand* rec = nullptr;
    EXPECT_EQ(pixrCFloydBeginCube(st, &tables[0], &tables[256], &tables[512], a, b, c, offset,
                                  s.width, &band, &rec),
              0);
    Pixr* dest = make(st, s.width, s.height, 8, 1);
    // Source row and destination row advance together. A height that is not a multiple of the band
    // would make the last call run past the bottom, which the band call refuses.
    for (int32_t y = 0; y < s.height; y += band)
        EXPECT_EQ(pixrCFloydBandCube(st, y, rgb, 0, y, rec, dest), 0);
    EXPECT_EQ(pixrCFloydEndCube(st, &rec), 0);
    // End takes the record's address and clears the caller's pointer, so it can't be used again by
    // mistake.
    EXPECT_EQ(rec, nullptr);
    EXPECT_EQ(dirty_frame_pixels(body(dest)), 0);
    Bytes out = pixels(body(dest));
    pixrDestroy(st, &dest);
    return out;
}

Bytes run_map(IPWState* st, Pixr* rgb, const Bytes& tables, const PixrColormap* cm,
              const uint8_t* inv, int offset, int depth, int32_t band) {
    // The same sequence as run_cube, with a colormap and its inverse in place of level counts. The
    // one depth goes both to Begin and to the destination, because a band call refuses a raster
    // whose depth differs from the record's.
    const PixrBody& s = body(rgb, 0);
    CFloydBand* rec = nullptr;
    EXPECT_EQ(pixrCFloydBeginMap(st, &tables[0], &tables[256], &tables[512], cm, inv, offset,
                                 s.width, &band, depth, &rec),
              0);
    Pixr* dest = make(st, s.width, s.height, depth, 1);
    for (int32_t y = 0; y < s.height; y += band)
        EXPECT_EQ(pixrCFloydBandMap(st, y, rgb, 0, y, rec, dest), 0);
    EXPECT_EQ(pixrCFloydEndMap(st, &rec), 0);
    // An odd last pixel of a 4-bit row is stored alone: the frame nibble beside it stays 0.
    EXPECT_EQ(dirty_frame_pixels(body(dest)), 0);
    Bytes out = pixels(body(dest));
    pixrDestroy(st, &dest);
    return out;
}

TEST(CFloydDither, CubesMapsAndInverseMapsEqualTheModel) {
    State s;
    std::mt19937 rng(112);
    ModelRun run;
    struct Cube {
        int a, b, c, offset;
    };
    // The index range is offset up to offset + a * b * c - 1 and has to end by 255. 6 * 6 * 6 from
    // 40 and 3 * 1 * 2 from 250 both end exactly there, and 8 * 8 * 4 fills all 256 values. The
    // two cubes with a 1 cover channels that have a single level.
    const Cube cubes[] = {{6, 6, 6, 40}, {2, 2, 2, 0}, {8, 8, 4, 0}, {1, 6, 6, 3}, {3, 1, 2, 250}};
    struct Page {
        int32_t w, h, band;
    };
    // Each height is a multiple of its band. The set covers a one-pixel width, single-row bands,
    // several bands to a page and a whole page in one band; the odd widths leave a lone last pixel
    // in 4-bit rows.
    const Page pages[] = {{1, 2, 1}, {33, 12, 3}, {64, 24, 24}, {17, 9, 9}};
    int n = 0;
    for (const Page& p : pages) {
        const Bytes rgb = random_rgb(p.w, p.h, rng);
        Pixr* src = make_rgb(s.st, p.w, p.h, rgb);
        for (const Cube& c : cubes) {
            // n grows by 11 per page (5 cubes and 6 maps), so its parity flips from page to page
            // and every cube meets both identity and random tables.
            const Bytes tables = n % 2 == 0 ? identity_tables() : random_tables(rng);
            const std::string name = "cube" + std::to_string(n++);
            run.file(name, ".src", rgb);
            run.file(name, ".tables", tables);
            run.manifest << name << " cube " << p.w << ' ' << p.h << ' ' << c.a << ' ' << c.b << ' '
                         << c.c << ' ' << c.offset << '\n';
            run.results.push_back(
                {name, run_cube(s.st, src, tables, c.a, c.b, c.c, c.offset, p.band)});
        }
        // Colormaps of 2, 16 and 200 random entries, at both samplings and depths.
        for (int count : {2, 16, 200})
            for (int sampling : {0, 1}) {
                Bytes colours(3 * static_cast<size_t>(count));
                for (auto& v : colours) v = static_cast<unsigned char>(rng());
                PixrColormap* cm = colormap_of(s.st, colours);
                uint8_t* inv = nullptr;
                // The inverse map is allocated by the call and has 4096 cells, 16 steps for each
                // of three channels, with one entry number per cell.
                ASSERT_EQ(pixrBuildInverseColormap(s.st, cm, sampling, &inv), 0);
                // n is not advanced here, so an inverse map and the dither that uses it share a
                // number, as in inv5 and map5.
                const std::string iname = "inv" + std::to_string(n);
                run.file(iname, ".cmap", colours);
                // The model is told the step between samples: 16 puts the last of the 16 samples
                // at 240, 17 puts it at 255.
                run.manifest << iname << " inv " << count << ' ' << (sampling ? 17 : 16) << '\n';
                run.results.push_back({iname, Bytes(inv, inv + 4096)});
                const int depth = count <= 16 ? 4 : 8;
                // At 4 bits the entries are pushed to the top of the range: 2 entries take 14 and
                // 15, 16 entries start at 0. The 200 entries at 8 bits take 3 to 202.
                const int offset = depth == 4 ? 16 - count : 3;
                const Bytes tables = random_tables(rng);
                const std::string name = "map" + std::to_string(n++);
                run.file(name, ".src", rgb);
                run.file(name, ".tables", tables);
                run.file(name, ".cmap", colours);
                run.file(name, ".inv", Bytes(inv, inv + 4096));
                run.manifest << name << " map " << p.w << ' ' << p.h << ' ' << offset << ' '
                             << count << '\n';
                run.results.push_back(
                    {name, run_map(s.st, src, tables, cm, inv, offset, depth, p.band)});
                // The map came from the state's allocator 0, so it goes back through that
                // allocator's own free function and user data.
                s.st->allocFree[0](inv, s.st->allocUserData[0]);
                pixrDestroyColormap(s.st, &cm);
            }
        pixrDestroy(s.st, &src);
    }
    // Called once after all pages, since the model works through the whole manifest in a single
    // run.
    run.judge();
}

// The one-shot drivers: one band over every row equals the banded calls.
TEST(CFloydDither, OneShotDriversEqualTheBands) {
    State s;
    std::mt19937 rng(1);
    const int32_t w = 45, h = 12;
    const Bytes rgb = random_rgb(w, h, rng);
    const Bytes tables = random_tables(rng);
    Pixr* src = make_rgb(s.st, w, h, rgb);
    // Four entries from offset 2 end at 5, so the same map fits both depths tested below.
    PixrColormap* cm = colormap_of(s.st, Bytes{0, 0, 0, 255, 255, 255, 200, 30, 30, 30, 200, 90});
    uint8_t* inv = nullptr;
    ASSERT_EQ(pixrBuildInverseColormap(s.st, cm, 1, &inv), 0);
    const PixrBody* ch[3] = {&body(src, 0), &body(src, 1), &body(src, 2)};
    for (int depth : {8, 4}) {
        for (bool map : {false, true}) {
            // Cubes are written at 8 bits only; a 4-bit destination is refused.
            if (!map && depth == 4) continue;
            Pixr* dest = make(s.st, w, h, depth, 1);
            PixrBody& d = body(dest);
            // The destination is handed over from its first image row, past 32 frame rows, while
            // the source channels are handed over from their frame origin. The cast makes the
            // product pointer-sized and signed.
            unsigned char* first = d.framedOrigin + 32 * static_cast<intptr_t>(d.stride);
            const IPErrorCode rc =
                map ? ipCFloydDitherMap(s.st, ch[0]->framedOrigin, ch[1]->framedOrigin,
                                        ch[2]->framedOrigin, ch[0]->stride, first, d.stride, 32, 32,
                                        w, h, &tables[0], &tables[256], &tables[512], cm->entries,
                                        cm->count, inv, 2, depth)
                    : ipCFloydDitherCube(s.st, ch[0]->framedOrigin, ch[1]->framedOrigin,
                                         ch[2]->framedOrigin, ch[0]->stride, first, d.stride, 32,
                                         32, w, h, &tables[0], &tables[256], &tables[512], 3, 4, 5,
                                         7);
            ASSERT_EQ(rc, 0);
            // Bands of 3 and of 4 rows both divide the height of 12. Equality with the one-shot
            // result shows that the error crosses band edges unchanged, because a restart at each
            // band would alter the rows below it.
            const Bytes banded = map ? run_map(s.st, src, tables, cm, inv, 2, depth, 3)
                                     : run_cube(s.st, src, tables, 3, 4, 5, 7, 4);
            EXPECT_EQ(pixels(d), banded) << depth << map;
            pixrDestroy(s.st, &dest);
        }
    }
    s.st->allocFree[0](inv, s.st->allocUserData[0]);
    pixrDestroyColormap(s.st, &cm);
    pixrDestroy(s.st, &src);
}

TEST(CFloydDither, TheRulesOwnCases) {
    State s;
    const Bytes tables = identity_tables();
    int32_t band = 4;
    // Shares round half up and are cut toward zero; they always add up to the error.
    IPHeap heap{};
    ASSERT_EQ(ipHeapInit(s.st, &heap), 0);
    CFloydContext ctx{};
    ASSERT_EQ(ipCFloydCreateCube(s.st, &tables[0], &tables[256], &tables[512], 2, 2, 2, 0, 8, &heap,
                                 &ctx),
              0);
    // Four shares are stored per error value, and 127 is added so that negative errors index from
    // the start of the table: -10 begins at 4 * 117 = 468.
    const int16_t* minus10 = ctx.shares + 4 * (-10 + 127);
    const int16_t* plus10 = ctx.shares + 4 * (10 + 127);
    // The first, second and fourth shares follow (k * error + 8) / 16 with k = 3, 5 and 1, and the
    // third takes what is left. For -10 these are -22 / 16 = -1, -42 / 16 = -2 and -2 / 16 = 0,
    // leaving -7. For 10 they are 2, 3 and 1, leaving 4.
    EXPECT_EQ(std::vector<int>(minus10, minus10 + 4), (std::vector<int>{-1, -2, -7, 0}));
    EXPECT_EQ(std::vector<int>(plus10, plus10 + 4), (std::vector<int>{2, 3, 4, 1}));
    EXPECT_EQ(ipCFloydFreeCube(s.st, &ctx), 0);
    // 6 x 6 x 6 from offset 40 fills 40..255 exactly; offset 41 does not fit.
    const int32_t w = 64, h = 8;
    Bytes ramp(3 * static_cast<size_t>(w) * h);
    // i / 3 is the pixel number and its remainder by w the column, so each row runs from black at
    // column 0 to white at column 63. That makes both ends of the cube appear in the output.
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<unsigned char>((i / 3 % w) * 255 / (w - 1));
    Pixr* src = make_rgb(s.st, w, h, ramp);
    const Bytes out = run_cube(s.st, src, tables, 6, 6, 6, 40, band);
    EXPECT_EQ(*std::min_element(out.begin(), out.end()), 40);
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 255);
    CFloydBand* rec = nullptr;
    // 41 + 216 = 257 values would be needed where a byte has 256.
    EXPECT_EQ(pixrCFloydBeginCube(s.st, &tables[0], &tables[256], &tables[512], 6, 6, 6, 41, w,
                                  &band, &rec),
              IPS_BAD_PARAMETER);
    EXPECT_EQ(rec, nullptr);
    // 2 x 2 x 2 on flat mid-grey: black (0) and white (7) in about equal numbers.
    Pixr* grey = make_rgb(s.st, w, h, Bytes(3 * static_cast<size_t>(w) * h, 128));
    const Bytes two = run_cube(s.st, grey, tables, 2, 2, 2, 0, band);
    const auto zeros = std::count(two.begin(), two.end(), 0),
               sevens = std::count(two.begin(), two.end(), 7);
    // With equal channels, identical tables and equal level counts, the three channels take the
    // same decision at each pixel. Only the corners 0 and 4 + 2 + 1 = 7 can occur; any other index
    // would mean the channels had drifted apart.
    EXPECT_EQ(zeros + sevens, static_cast<long>(two.size()));
    // 128 / 255 is about 0.502, so close to half the pixels must be white for the mean to hold.
    // The tolerance leaves room for edge effects on this small page.
    EXPECT_NEAR(static_cast<double>(zeros) / static_cast<double>(two.size()), 0.5, 0.05);
    // 16 entries fit depth 4 from offset 0, not from 1.
    Bytes colours(48);
    for (size_t i = 0; i < colours.size(); ++i) colours[i] = static_cast<unsigned char>(i * 5);
    PixrColormap* cm = colormap_of(s.st, colours);
    uint8_t* inv = nullptr;
    ASSERT_EQ(pixrBuildInverseColormap(s.st, cm, 0, &inv), 0);
    EXPECT_EQ(pixrCFloydBeginMap(s.st, &tables[0], &tables[256], &tables[512], cm, inv, 0, w, &band,
                                 4, &rec),
              0);
    // This End also sets rec back to null, which the check after the two refusals below relies on.
    EXPECT_EQ(pixrCFloydEndMap(s.st, &rec), 0);
    EXPECT_EQ(pixrCFloydBeginMap(s.st, &tables[0], &tables[256], &tables[512], cm, inv, 1, w, &band,
                                 4, &rec),
              IPS_BAD_PARAMETER);
    // The entries would fit here, so the depth itself is what is refused, with its own code.
    EXPECT_EQ(pixrCFloydBeginMap(s.st, &tables[0], &tables[256], &tables[512], cm, inv, 0, w, &band,
                                 5, &rec),
              IPS_BAD_DEPTH);
    EXPECT_EQ(rec, nullptr);
    // Black and white: a cell goes to the nearer; (8, 8, 8) samples 128 at 16 r, nearer white.
    PixrColormap* bw = colormap_of(s.st, Bytes{0, 0, 0, 255, 255, 255});
    uint8_t* bw_inv = nullptr;
    ASSERT_EQ(pixrBuildInverseColormap(s.st, bw, 0, &bw_inv), 0);
    // The cell index is r * 256 + g * 16 + b. Step 8 samples 128, which is 128 from black and 127
    // from white; step 7 samples 112 and stays with black.
    EXPECT_EQ(bw_inv[8 * 256 + 8 * 16 + 8], 1);
    EXPECT_EQ(bw_inv[7 * 256 + 7 * 16 + 7], 0);
    EXPECT_EQ(bw_inv[0], 0);
    EXPECT_EQ(bw_inv[4095], 1);
    // The output pointer must be null on entry. The refusal leaves bw_inv alone, so it is still
    // the first map and is freed once below.
    EXPECT_EQ(pixrBuildInverseColormap(s.st, bw, 0, &bw_inv), IPW_EXPECTED_NULL);
    EXPECT_EQ(pixrCFloydEndCube(s.st, &rec), 0);  // a null record is no error
    EXPECT_EQ(pixrCFloydEndCube(s.st, nullptr), IPW_NULL_POINTER);
    s.st->allocFree[0](inv, s.st->allocUserData[0]);
    s.st->allocFree[0](bw_inv, s.st->allocUserData[0]);
    pixrDestroyColormap(s.st, &cm);
    pixrDestroyColormap(s.st, &bw);
    pixrDestroy(s.st, &src);
    pixrDestroy(s.st, &grey);
}

TEST(CFloydDither, RefusalsOfBandsAndMaps) {
    State s;
    const Bytes tables = identity_tables();
    int32_t band = 4;
    Pixr* rgb = make(s.st, 40, 12, 8, 3);
    Pixr* dest = make(s.st, 40, 12, 8, 1);
    Pixr* dest4 = make(s.st, 40, 12, 4, 1);
    Pixr* narrow = make(s.st, 39, 12, 8, 1);
    // Both records are made for a width of 40 and a band of 4 rows, and are shared by all the
    // calls in the table, so a refusal must leave them usable.
    CFloydBand *cube = nullptr, *map4 = nullptr;
    ASSERT_EQ(pixrCFloydBeginCube(s.st, &tables[0], &tables[256], &tables[512], 2, 3, 4, 0, 40,
                                  &band, &cube),
              0);
    PixrColormap* cm = colormap_of(s.st, Bytes{0, 0, 0, 255, 255, 255, 255, 0, 0});
    uint8_t* inv = nullptr;
    ASSERT_EQ(pixrBuildInverseColormap(s.st, cm, 1, &inv), 0);
    ASSERT_EQ(pixrCFloydBeginMap(s.st, &tables[0], &tables[256], &tables[512], cm, inv, 0, 40,
                                 &band, 4, &map4),
              0);
    struct Call {
        const char* what;
        int32_t row;
        int32_t x, y;
        Pixr* dest;
        CFloydBand* rec;
        bool map;
        IPErrorCode want;
    };
    // With 4-row bands, 9 + 4 = 13 passes the height of 12, and x = 1 needs 41 columns of 40. The
    // last case starts at source row 8 and ends exactly at 12, so it succeeds, which also shows
    // that map4 survived the refusals before it.
    const Call calls[] = {
        {"band past the source bottom", 0, 0, 9, dest, cube, false, IPS_BAD_PARAMETER},
        {"x past the source edge", 0, 1, 0, dest, cube, false, IPS_BAD_PARAMETER},
        {"band past the destination", 9, 0, 0, dest, cube, false, IPS_BAD_PARAMETER},
        {"destination narrower", 0, 0, 0, narrow, cube, false, IPS_BAD_PARAMETER},
        {"a map record in the cube call", 0, 0, 0, dest, map4, false, IPS_BAD_PARAMETER},
        {"a 4-bit map into 8 bits", 0, 0, 0, dest, map4, true, PIXR_BAD_DEPTH},
        {"a cube into 4 bits", 0, 0, 0, dest4, cube, false, PIXR_BAD_DEPTH},
        {"a 4-bit map into 4 bits", 0, 0, 8, dest4, map4, true, 0},
    };
    for (const Call& c : calls)
        EXPECT_EQ((c.map ? pixrCFloydBandMap : pixrCFloydBandCube)(s.st, c.row, rgb, c.x, c.y,
                                                                   c.rec, c.dest),
                  c.want)
            << c.what;
    // A one-channel raster is given as the source, where three channels are needed.
    EXPECT_EQ(pixrCFloydBandCube(s.st, 0, dest, 0, 0, cube, dest), PIXR_BAD_CHANNELS);
    EXPECT_EQ(pixrCFloydBandCube(s.st, 0, rgb, 0, 0, nullptr, dest), IPW_NULL_POINTER);
    // An inverse map naming an entry the colormap lacks is refused, as are bad widths.
    CFloydBand* rec = nullptr;
    // The colormap has three entries, so 0 to 2 are valid and 3 is the first number past the end.
    // The change comes after map4's last band call, so it can't disturb the cases above.
    inv[100] = 3;
    EXPECT_EQ(pixrCFloydBeginMap(s.st, &tables[0], &tables[256], &tables[512], cm, inv, 0, 40,
                                 &band, 8, &rec),
              IPS_BAD_PARAMETER);
    // The refusals from here on are a width of 0, a channel with 0 levels and a null table. rec
    // must still be null after all of them.
    EXPECT_EQ(pixrCFloydBeginCube(s.st, &tables[0], &tables[256], &tables[512], 2, 2, 2, 0, 0,
                                  &band, &rec),
              IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrCFloydBeginCube(s.st, &tables[0], &tables[256], &tables[512], 0, 2, 2, 0, 4,
                                  &band, &rec),
              IPS_BAD_PARAMETER);
    EXPECT_EQ(
        pixrCFloydBeginCube(s.st, nullptr, &tables[256], &tables[512], 2, 2, 2, 0, 4, &band, &rec),
        IPW_NULL_POINTER);
    EXPECT_EQ(rec, nullptr);
    EXPECT_EQ(pixrCFloydEndCube(s.st, &cube), 0);
    EXPECT_EQ(pixrCFloydEndMap(s.st, &map4), 0);
    s.st->allocFree[0](inv, s.st->allocUserData[0]);
    pixrDestroyColormap(s.st, &cm);
    for (Pixr** p : {&rgb, &dest, &dest4, &narrow}) pixrDestroy(s.st, p);
}

// Kind 0 begins a cube, 1 begins a map and 2 builds an inverse map. Each is repeated with the
// first allocation failing, then the second and so on, until a run gets through without a failure;
// every run has a fresh state.
TEST(CFloydDither, AllocationFailuresLeakNothing) {
    const Bytes tables = identity_tables();
    const Bytes colours{0, 0, 0, 255, 255, 255, 0, 128, 255};
    for (int kind = 0; kind < 3; ++kind) {
        bool reached_success = false;
        for (long fail = 1; fail <= 40 && !reached_success; ++fail) {
            SCOPED_TRACE(std::to_string(kind) + " at " + std::to_string(fail));
            State s;
            // The colormap and the inverse map are built before the counting allocators go in, so
            // they neither use up the failure count nor appear among the live blocks.
            PixrColormap* cm = colormap_of(s.st, colours);
            uint8_t* inv = nullptr;
            if (kind == 1) {
                ASSERT_EQ(pixrBuildInverseColormap(s.st, cm, 0, &inv), 0);
            }
            iptest::Budget budget;
            iptest::CountingSet set0, set2;
            // One budget serves both allocator sets, so fail_at counts allocations in a single
            // sequence, whichever set they go to.
            set0.budget = set2.budget = &budget;
            using C = iptest::CountingSet;
            ipSetAllocator(s.st, 0, C::do_malloc, C::do_calloc, C::do_realloc, C::do_free, &set0);
            ipSetAllocator(s.st, 2, C::do_malloc, C::do_calloc, C::do_realloc, C::do_free, &set2);
            budget.fail_at = fail;
            int32_t band = 3;
            CFloydBand* rec = nullptr;
            uint8_t* made = nullptr;
            IPErrorCode rc = 0;
            if (kind == 0)
                rc = pixrCFloydBeginCube(s.st, &tables[0], &tables[256], &tables[512], 4, 4, 4, 0,
                                         21, &band, &rec);
            else if (kind == 1)
                rc = pixrCFloydBeginMap(s.st, &tables[0], &tables[256], &tables[512], cm, inv, 0,
                                        21, &band, 8, &rec);
            else
                rc = pixrBuildInverseColormap(s.st, cm, 1, &made);
            if (rc == 0) {
                // For kind 2 rec is still null, which End accepts.
                EXPECT_EQ(pixrCFloydEndCube(s.st, &rec), 0);
                // Freed while the counting set is still installed, so that the block leaves the
                // set that recorded it.
                if (made) s.st->allocFree[0](made, s.st->allocUserData[0]);
            } else {
                EXPECT_EQ(rc, IPS_NO_MEMORY);
                EXPECT_EQ(rec, nullptr);
                EXPECT_EQ(made, nullptr);
            }
            // Checked after failure and success alike: a failed call must have released its
            // partial work itself, as the caller got nothing to free.
            EXPECT_TRUE(set0.live.empty());
            EXPECT_TRUE(set2.live.empty());
            // The default functions must be back before the colormap is destroyed, since it was
            // allocated with them. The counting sets also die before s at the end of the pass, so
            // the state must not keep pointers to them.
            ipSetAllocator(s.st, 0, ipDefaultMalloc, ipDefaultCalloc, ipDefaultRealloc,
                           ipDefaultFree, nullptr);
            ipSetAllocator(s.st, 2, ipDefaultMalloc, ipDefaultCalloc, ipDefaultRealloc,
                           ipDefaultFree, nullptr);
            if (inv) ipDefaultFree(inv, nullptr);
            pixrDestroyColormap(s.st, &cm);
            reached_success = rc == 0;
        }
        // Without this check, a call that never succeeded within 40 attempts would pass unnoticed.
        EXPECT_TRUE(reached_success) << kind;
    }
}

}  // namespace
