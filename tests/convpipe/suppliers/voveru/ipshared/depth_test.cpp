// Bit-depth conversion of framed rasters, judged by an independent NumPy model
// (depth_model.py): every conversion at widths 1 to 257 (to 2481 where a vector start
// runs; CI runs this once more with IMGF_SCALAR_KERNELS=1), the image pixels, the tail bits
// as each conversion states them, and every byte outside the written words (frames and
// guard bytes around the destination) unchanged. Then the documented edge rules, table
// sharing, the yield poll and memory failures.
#include "ipw_state.h"
#include "ip_convtables.h"
#include "ip_depth.h"

#include "counting_alloc.h"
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

// Word indexes are computed from guard / 4, so the guard must be a multiple of four bytes.
constexpr int guard_bytes = 64;
constexpr int rows = 3;

// Bytes in a framed row: the image width plus 64 frame pixels, rounded up to whole 32-bit words,
// then extra bytes of padding. Width 1 at depth 1 gives 65 bits, so three words or 12 bytes. extra
// must be a multiple of four to keep rows on word boundaries.
int32_t stride_for(int32_t width, int32_t depth, int32_t extra) {
    return ((width + 64) * depth + 31) / 32 * 4 + extra;
}

// A framed raster in a word buffer; `guard` bytes before and after the framed area.
struct Framed {
    // The frame is 32 pixels wide on every side, so width and height describe the image alone, and
    // fw() and fh() what the conversions are given.
    int32_t width, height, depth, stride, guard;
    std::vector<uint32_t> words;
    // The generator is taken by reference, so rasters built one after another get different
    // contents, and changing their order changes the test data.
    Framed(int32_t w, int32_t h, int32_t d, int32_t extra, int32_t g, std::mt19937& rng)
        : width(w), height(h), depth(d), stride(stride_for(w, d, extra)), guard(g) {
        // Width 1, three rows, depth 1, 8 extra bytes and a guard of 64 give a stride of 20 and 20
        // * 67 + 128 = 1468 bytes, or 367 words.
        words.resize((static_cast<std::size_t>(stride) * (h + 64) + 2 * g) / 4);
        // Frames, padding and guards are filled with random bits too, so a stray write is very
        // likely to change something.
        for (auto& v : words) v = static_cast<uint32_t>(rng());
    }
    // This is the first byte of the frame, not of the image. The conversions step over the frame
    // themselves.
    unsigned char* origin() { return reinterpret_cast<unsigned char*>(words.data()) + guard; }
    int32_t fw() const { return width + 64; }
    int32_t fh() const { return height + 64; }
    std::vector<unsigned char> bytes() const {
        const auto* p = reinterpret_cast<const unsigned char*>(words.data());
        return {p, p + words.size() * 4};
    }
    // Pixel x of image row y.
    unsigned get(int32_t x, int32_t y) const {
        // Pixels are packed from the top bit of each word downwards, after 32 frame pixels. At
        // depth 8, x = 1 starts at bit 264, which is word 8 of the row with a right shift of 16.
        const int64_t bit = int64_t{x + 32} * depth;
        const std::size_t i = (guard + static_cast<std::size_t>(y + 32) * stride) / 4 + bit / 32;
        return (words[i] >> (32 - depth - bit % 32)) & ((1u << depth) - 1);
    }
    void put(int32_t x, int32_t y, unsigned v) {
        const int64_t bit = int64_t{x + 32} * depth;
        const std::size_t i = (guard + static_cast<std::size_t>(y + 32) * stride) / 4 + bit / 32;
        const unsigned s = static_cast<unsigned>(32 - depth - bit % 32);
        // The mask limits the write to the one pixel: its neighbours in the word survive, and bits
        // of v beyond the depth are dropped.
        const uint32_t m = ((1u << depth) - 1) << s;
        words[i] = (words[i] & ~m) | ((v << s) & m);
    }
};

// func is the name run_case selects on and also the name the model reads from the manifest. sd and
// dd are the source and destination depths, and the meaning of prm depends on func.
struct ConvCase {
    const char* func;
    int32_t sd, dd;
    std::vector<int32_t> prm;
};

// For Map, the first value is passed to the call, while the other two are the map's width and
// height relative to the image: {1, -5, 2} is a map five pixels narrower and two rows taller. For
// the Paint cases the first value is the depth and must equal dd. Paint carries a 0 in third place
// because its manifest line is written with three parameters.
const ConvCase conv_cases[] = {
    {"Mid8", 8, 1, {}},          {"MidInv8", 8, 1, {}},         {"Mid4", 4, 1, {}},
    {"MidInv4", 4, 1, {}},       {"Mid2", 2, 1, {}},            {"MidInv2", 2, 1, {}},
    {"At8", 8, 1, {101}},        {"At8", 8, 1, {128}},          {"At8", 8, 1, {0}},
    {"At8", 8, 1, {255}},        {"AtInv8", 8, 1, {101}},       {"AtInv8", 8, 1, {128}},
    {"At4", 4, 1, {5}},          {"At4", 4, 1, {0}},            {"AtInv4", 4, 1, {15}},
    {"Band8", 8, 1, {100, 150}}, {"Band8", 8, 1, {101, 150}},   {"Band8", 8, 1, {1, 2}},
    {"BandInv8", 8, 1, {100, 150}},                             {"Band4", 4, 1, {3, 3}},
    {"Band4", 4, 1, {0, 0}},     {"Band4", 4, 1, {2, 9}},       {"Band4", 4, 1, {3, 12}},
    {"Band4", 4, 1, {0, 15}},    {"BandInv4", 4, 1, {5, 10}},   {"BandInv4", 4, 1, {4, 4}},
    {"Map", 8, 1, {1, 0, 0}},    {"Map", 8, 1, {0, 0, 0}},      {"Map", 8, 1, {1, -5, 2}},
    {"Map", 8, 1, {0, 7, -1}},   {"Map", 8, 1, {1, 0, -2}},     {"Map", 8, 1, {0, 0, 4}},
    {"8To2", 8, 2, {}},            {"4To2", 4, 2, {}},
    {"8To4", 8, 4, {}},          {"MapNib", 4, 4, {}},          {"MapByte", 8, 8, {}},
    {"4To8", 4, 8, {}},          {"1To8", 1, 8, {0}},           {"1To8", 1, 8, {1}},
    {"1To16", 1, 16, {0}},       {"1To16", 1, 16, {1}},         {"Levels", 1, 8, {30, 200}},
    {"Paint", 1, 8, {8, 128, 0}}, {"Paint", 1, 4, {4, 6, 0}},   {"Paint2", 1, 8, {8, 90, 40}},
    {"Paint2", 1, 4, {4, 3, 12}},
};

// The widths sit on and just past multiples of 32, where a one-bit row begins a new word.
const int32_t widths[] = {1, 5, 32, 33, 64, 65, 257};

// The conversions with a vector start also run at the tail widths of its steps.
const std::vector<int32_t>& widths_for(const ConvCase& c) {
    static const std::vector<int32_t> plain(std::begin(widths), std::end(widths));
    static const std::vector<int32_t> vector = {1, 7, 8, 15, 16, 31, 32, 33, 63, 64, 65, 257, 2481};
    const std::string f = c.func;
    // The choice goes by exact name, so At8 or Band8 get the plain list. A conversion that gains a
    // vector start has to be added here to be run at the longer list.
    return f == "Mid8" || f == "MidInv8" || f == "1To8" || f == "Levels" || f == "Map" ? vector : plain;
}

// The multiplier is odd, so no two values of the given depth share a result and a mixed-up lookup
// is visible. At depth 4, 2 maps to 17 % 16 = 1. The map is not written to the manifest, so a
// change to this formula does not reach the model by itself.
uint8_t test_map(unsigned v, int depth) { return static_cast<uint8_t>((v * 7 + 3) % (1u << depth)); }

// Runs the conversion named by the case and returns its code. m may be null except for Map and the
// Paint cases, which read through it. Sizes passed on are the framed ones.
IPErrorCode run_case(IPWState* st, const ConvCase& c, Framed& s, Framed* m, Framed& d) {
    const std::string f = c.func;
    auto* so = s.origin();
    auto* dst = d.origin();
    const int32_t fw = s.fw(), fh = s.fh(), ss = s.stride, ds = d.stride;
    // Null table pointers leave it to the conversion to build its own tables, so this path also
    // exercises the state's allocator.
    if (f == "Mid8") return ipThresholdMid8To1(st, so, fw, fh, ss, dst, ds, nullptr, nullptr, nullptr, nullptr);
    if (f == "MidInv8") return ipThresholdMidInv8To1(st, so, fw, fh, ss, dst, ds, nullptr, nullptr, nullptr, nullptr);
    if (f == "Mid4") return ipThresholdMid4To1(st, so, fw, fh, ss, dst, ds, nullptr, nullptr, nullptr, nullptr);
    if (f == "MidInv4") return ipThresholdMidInv4To1(st, so, fw, fh, ss, dst, ds, nullptr, nullptr, nullptr, nullptr);
    if (f == "Mid2") return ipThresholdMid2To1(st, so, fw, fh, ss, dst, ds, nullptr, nullptr, nullptr, nullptr);
    if (f == "MidInv2") return ipThresholdMidInv2To1(st, so, fw, fh, ss, dst, ds, nullptr, nullptr, nullptr, nullptr);
    if (f == "At8") return ipThresholdAt8To1(st, so, fw, fh, ss, c.prm[0], dst, ds, nullptr, nullptr, nullptr, nullptr);
    if (f == "AtInv8") return ipThresholdAtInv8To1(st, so, fw, fh, ss, c.prm[0], dst, ds, nullptr, nullptr, nullptr, nullptr);
    if (f == "At4") return ipThresholdAt4To1(st, so, fw, fh, ss, c.prm[0], dst, ds, nullptr, nullptr, nullptr, nullptr);
    if (f == "AtInv4") return ipThresholdAtInv4To1(st, so, fw, fh, ss, c.prm[0], dst, ds, nullptr, nullptr, nullptr, nullptr);
    if (f == "Band8") return ipThresholdBand8To1(st, so, fw, fh, ss, c.prm[0], c.prm[1], dst, ds, nullptr, nullptr, nullptr, nullptr);
    if (f == "BandInv8") return ipThresholdBandInv8To1(st, so, fw, fh, ss, c.prm[0], c.prm[1], dst, ds, nullptr, nullptr, nullptr, nullptr);
    if (f == "Band4") return ipThresholdBand4To1(st, so, fw, fh, ss, c.prm[0], c.prm[1], dst, ds, nullptr, nullptr, nullptr, nullptr);
    if (f == "BandInv4") return ipThresholdBandInv4To1(st, so, fw, fh, ss, c.prm[0], c.prm[1], dst, ds, nullptr, nullptr, nullptr, nullptr);
    // The map has its own framed size and stride, independent of the source.
    if (f == "Map")
        return ipThresholdByMap8To1(st, so, fw, fh, ss, m->origin(), m->fw(), m->fh(), m->stride,
                                    c.prm[0], dst, ds, nullptr, nullptr, nullptr, nullptr);
    if (f == "8To2") return ipDepth8To2(st, so, fw, fh, ss, dst, ds, nullptr, nullptr, nullptr, nullptr);
    if (f == "4To2") return ipDepth4To2(st, so, fw, fh, ss, dst, ds, nullptr);
    if (f == "8To4") return ipDepth8To4(st, so, fw, fh, ss, dst, ds);
    if (f == "MapNib" || f == "MapByte") {
        const int depth = f == "MapNib" ? 4 : 8;
        uint8_t map[256];
        // At depth 4 the first 16 entries repeat through the whole array, so each of the 256 slots
        // holds a defined value.
        for (unsigned v = 0; v < 256; ++v) map[v] = test_map(v % (1u << depth), depth);
        return depth == 4 ? ipMapNibbles4(st, so, fw, fh, ss, dst, ds, map)
                          : ipMapBytes8(st, so, fw, fh, ss, dst, ds, map);
    }
    if (f == "4To8") return ipDepth4To8(st, so, fw, fh, ss, dst, ds, nullptr);
    if (f == "1To8") return ipDepth1To8(st, so, fw, fh, ss, dst, ds, c.prm[0]);
    if (f == "1To16") return ipDepth1To16(st, so, fw, fh, ss, dst, ds, c.prm[0]);
    if (f == "Levels")
        return ipDepth1To8Levels(st, so, fw, fh, ss, dst, ds, static_cast<uint8_t>(c.prm[0]),
                                 static_cast<uint8_t>(c.prm[1]));
    // The mask takes the same framed size as the source but its own stride. Here the destination
    // stride comes before the destination pointer, unlike in the threshold calls.
    if (f == "Paint")
        return ipPaintMaskedGray(st, so, m->origin(), fw, fh, ss, m->stride, c.prm[0], c.prm[1], ds, dst);
    if (f == "Paint2")
        return ipPaintMaskedGray2(st, so, m->origin(), fw, fh, ss, m->stride, c.prm[0], c.prm[1],
                                  c.prm[2], ds, dst);
    ADD_FAILURE() << "unknown case " << f;
    // This is not a success code, so the caller's check fails too.
    return -1;
}

// Each case writes its inputs to files and adds a line to the manifest, then runs the conversion
// and keeps the result in memory. The model is started once for the whole manifest, and only then
// are its answers compared.
TEST(DepthConversion, EveryConversionAgainstNumpyModel) {
    const std::string py = testsupport::python();
    if (testsupport::run(py + " -c 'import numpy' 2>/dev/null") != 0) GTEST_SKIP() << "no NumPy";
    testsupport::TempDir dir;
    std::ofstream manifest(dir / "manifest.txt");
    // A fixed seed makes the rasters the same on each run, so a failing case can be repeated.
    std::mt19937 rng(20261215);
    struct Ran {
        std::string what;
        std::vector<unsigned char> got;
    };
    std::vector<Ran> ran;
    State s;
    for (const auto& c : conv_cases)
        for (int32_t w : widths_for(c)) {
            const std::string what = std::string(c.func) + " width " + std::to_string(w) +
                                     " params" + [&] {
                                         std::string p;
                                         for (int32_t v : c.prm) p += " " + std::to_string(v);
                                         return p;
                                     }();
            // The extra bytes make both strides longer than the pixels need, and different from
            // each other at equal depths, so a conversion that mixes them up goes astray.
            Framed src(w, rows, c.sd, 4, 0, rng);
            Framed dst(w, rows, c.dd, 8, guard_bytes, rng);
            std::unique_ptr<Framed> map;
            int32_t mw = 0, mh = 0;
            const std::string f = c.func;
            if (f == "Map") {
                // At width 1 a map five pixels narrower would have a negative width, so one pixel
                // is the least used.
                mw = std::max(1, w + c.prm[1]);
                mh = rows + c.prm[2];
                map = std::make_unique<Framed>(mw, mh, 8, 12, 0, rng);
            } else if (f == "Paint" || f == "Paint2") {
                map = std::make_unique<Framed>(w, rows, 1, 0, 0, rng);
            }
            // This number ties together the input files, the manifest line and the entry in ran.
            // It holds only while each case adds exactly one of each.
            const std::size_t n = ran.size();
            testsupport::write_file(dir / ("src_" + std::to_string(n) + ".bin"), src.bytes());
            // The destination must be saved before the conversion runs. The model needs the old
            // bytes to say what frames, guards and untouched bits should still contain.
            testsupport::write_file(dir / ("dst_" + std::to_string(n) + ".bin"), dst.bytes());
            if (map) testsupport::write_file(dir / ("map_" + std::to_string(n) + ".bin"), map->bytes());
            // The first ten fields have the same order for each case, with 0 for a missing map.
            // The parameters follow, and their number depends on the function.
            manifest << c.func << ' ' << w << ' ' << rows << ' ' << c.sd << ' ' << c.dd << ' '
                     << src.stride << ' ' << dst.stride << ' ' << (map ? map->stride : 0) << ' '
                     << (map ? map->depth : 0) << ' ' << guard_bytes;
            // The model gets the final map size rather than the differences in the case table, so
            // the lower limit on the width is already applied.
            if (f == "Map") manifest << ' ' << c.prm[0] << ' ' << mw << ' ' << mh;
            else if (f == "Paint" || f == "Paint2") manifest << ' ' << c.prm[0] << ' ' << c.prm[1] << ' ' << c.prm[2];
            else for (int32_t v : c.prm) manifest << ' ' << v;
            manifest << '\n';
            // A wrong code is reported without leaving the loop, so the result is still stored and
            // later numbers stay in step.
            EXPECT_EQ(run_case(s.st, c, src, map.get(), dst), 0) << what;
            ran.push_back({what, dst.bytes()});
        }
    // Closing flushes the buffered lines. Without it the model could read a manifest that is cut
    // short.
    manifest.close();
    const std::string model =
        (testsupport::source_dir() / "tests/convpipe/suppliers/voveru/depth_model.py").string();
    ASSERT_EQ(testsupport::run(py + " " + model + " " + dir.path().string()), 0);
    for (std::size_t n = 0; n < ran.size(); ++n) {
        SCOPED_TRACE(ran[n].what);
        const auto expect = testsupport::read_file(dir / ("exp_" + std::to_string(n) + ".bin"));
        // The sizes must agree first, because the search below indexes both buffers by the length
        // of the expected one.
        ASSERT_EQ(expect.size(), ran[n].got.size());
        std::size_t first = 0;
        while (first < expect.size() && expect[first] == ran[n].got[first]) ++first;
        // Reaching the end means no difference. Otherwise the message gives the offset, counted
        // from the start of the front guard.
        EXPECT_EQ(first, expect.size()) << "first differing byte " << first;
    }
}

// The rules the documentation pins with numbers, on one 8-pixel row.
struct EdgeCase {
    const char* what;
    int32_t depth;
    std::vector<unsigned> pixels;
    std::vector<unsigned> expect;
};

TEST(DepthConversion, DocumentedLevelAndBandRules) {
    State s;
    std::mt19937 rng(7);
    // Builds a one-row source from the given pixels, lets call convert it to one bit, and returns
    // the image bits without the frame. Everything around the pixels is random, so the expected
    // values must not depend on it.
    auto run = [&](int32_t depth, const std::vector<unsigned>& px, auto&& call) {
        Framed src(static_cast<int32_t>(px.size()), 1, depth, 0, 0, rng);
        for (std::size_t x = 0; x < px.size(); ++x) src.put(static_cast<int32_t>(x), 0, px[x]);
        Framed dst(src.width, 1, 1, 0, 0, rng);
        EXPECT_EQ(call(src, dst), 0);
        std::vector<unsigned> out;
        for (int32_t x = 0; x < src.width; ++x) out.push_back(dst.get(x, 0));
        return out;
    };
    // The values lie just around the levels tried below, so a comparison that is off by one
    // changes a result.
    const std::vector<unsigned> p8{99, 100, 101, 127, 128, 129, 254, 255};
    auto at8 = [&](int32_t level) {
        return run(8, p8, [&](Framed& a, Framed& b) {
            return ipThresholdAt8To1(s.st, a.origin(), a.fw(), a.fh(), a.stride, level, b.origin(),
                                     b.stride, nullptr, nullptr, nullptr, nullptr);
        });
    };
    // Pixel 100 already gives 1 at level 101: the lowest bit of an eight-bit level does not count,
    // so 101 acts as 100.
    EXPECT_EQ(at8(101), (std::vector<unsigned>{0, 1, 1, 1, 1, 1, 1, 1}));
    // By the same rule 129 acts as 128.
    EXPECT_EQ(at8(128), at8(129));
    // 255 acts as 254, so pixel 254 passes as well.
    EXPECT_EQ(at8(255), (std::vector<unsigned>{0, 0, 0, 0, 0, 0, 1, 1}));
    EXPECT_EQ(at8(0), (std::vector<unsigned>(8, 1)));
    const auto at4 = run(4, {3, 4, 5, 6, 15, 0}, [&](Framed& a, Framed& b) {
        return ipThresholdAt4To1(s.st, a.origin(), a.fw(), a.fh(), a.stride, 5, b.origin(),
                                 b.stride, nullptr, nullptr, nullptr, nullptr);
    });
    // Four-bit levels are exact: at level 5, pixel 4 gives 0 and pixel 5 gives 1.
    EXPECT_EQ(at4, (std::vector<unsigned>{0, 0, 1, 1, 1, 0}));
    const auto band8 = run(8, {0, 1, 2, 3}, [&](Framed& a, Framed& b) {
        return ipThresholdBand8To1(s.st, a.origin(), a.fw(), a.fh(), a.stride, 1, 2, b.origin(),
                                   b.stride, nullptr, nullptr, nullptr, nullptr);
    });
    // The band from 1 to 2 takes in pixels 0 and 1 but not 2. The lower bound drops to 0 like an
    // odd level, and the upper bound itself is outside.
    EXPECT_EQ(band8, (std::vector<unsigned>{1, 1, 0, 0}));
}

TEST(DepthConversion, CallerTableSetGivesTheSameResult) {
    State s;
    std::mt19937 rng(11);
    Framed src(70, 4, 8, 0, 0, rng);
    Framed a(70, 4, 1, 0, 0, rng);
    // Copying a gives both destinations the same random bits, so the word-by-word comparison at
    // the end also covers the frames and the tail bits.
    Framed b = a;
    uint32_t t[4][256];
    // The inverted middle set is the one to hand to an inverted threshold, even though its level
    // is 77 and not the middle.
    ASSERT_EQ(ipBuildMidInvTables8(s.st, t[0], t[1], t[2], t[3]), 0);
    ASSERT_EQ(ipThresholdAtInv8To1(s.st, src.origin(), src.fw(), src.fh(), src.stride, 77,
                                   a.origin(), a.stride, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(ipThresholdAtInv8To1(s.st, src.origin(), src.fw(), src.fh(), src.stride, 77,
                                   b.origin(), b.stride, t[0], t[1], t[2], t[3]), 0);
    EXPECT_EQ(a.words, b.words);
}

TEST(DepthConversion, EmptyImagesAndBadArguments) {
    State s;
    std::mt19937 rng(3);
    Framed src(4, 2, 8, 0, 0, rng);
    Framed dst(4, 2, 1, 0, 0, rng);
    // One snapshot serves the whole group: neither the empty image nor the refused calls may
    // change the destination.
    const auto before = dst.words;
    // A framed width of 64 is an empty image: nothing written, nothing allocated.
    EXPECT_EQ(ipThresholdMid8To1(nullptr, src.origin(), 64, src.fh(), src.stride, dst.origin(),
                                 dst.stride, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(dst.words, before);
    // Tables are needed and no state can allocate them.
    EXPECT_EQ(ipThresholdMid8To1(nullptr, src.origin(), src.fw(), src.fh(), src.stride,
                                 dst.origin(), dst.stride, nullptr, nullptr, nullptr, nullptr),
              IPS_NO_MEMORY);
    // The map's framed width of 64 leaves no map pixels to compare with. Unlike an empty image,
    // this is an error.
    EXPECT_EQ(ipThresholdByMap8To1(s.st, src.origin(), src.fw(), src.fh(), src.stride,
                                   src.origin(), 64, src.fh(), src.stride, 1, dst.origin(),
                                   dst.stride, nullptr, nullptr, nullptr, nullptr),
              IPS_BAD_PARAMETER);
    // Gray 16 does not fit into four bits, whose largest value is 15.
    EXPECT_EQ(ipPaintMaskedGray(s.st, src.origin(), src.origin(), src.fw(), src.fh(),
                                src.stride, src.stride, 4, 16, dst.stride, dst.origin()),
              IPS_BAD_PARAMETER);
    // Depth 2 is turned down with the depth code, although gray 1 would fit.
    EXPECT_EQ(ipPaintMaskedGray(s.st, src.origin(), src.origin(), src.fw(), src.fh(),
                                src.stride, src.stride, 2, 1, dst.stride, dst.origin()),
              IPS_BAD_DEPTH);
    EXPECT_EQ(dst.words, before);

    int32_t size = -1;
    // size is the table size reported for a pair. 1024 matches 256 entries of four bytes, 8 to 4
    // reports 0, and a refused pair leaves the caller's variable as it was, hence the expected -1.
    const struct { int32_t sd, dd, expect, size; } pairs[] = {
        {8, 1, 0, 1024}, {8, 4, 0, 0}, {2, 2, 0, 1024}, {4, 4, 0, 1024},
        {1, 1, IPS_BAD_PARAMETER, -1}, {8, 8, IPS_BAD_PARAMETER, -1}, {16, 1, IPS_BAD_PARAMETER, -1},
    };
    for (const auto& p : pairs) {
        // The marker is set again for each pair, otherwise the size of an earlier pair could pass
        // for an untouched output.
        size = -1;
        EXPECT_EQ(ipDepthPairCheck(s.st, p.sd, p.dd, 0, &size), p.expect) << p.sd << "->" << p.dd;
        EXPECT_EQ(size, p.size) << p.sd << "->" << p.dd;
    }
}

// Returning 0 lets the conversion go on. The user data is the vector whose length counts the
// polls.
int yield_count(void* u) {
    auto* calls = static_cast<std::vector<int>*>(u);
    calls->push_back(static_cast<int>(calls->size()));
    return 0;
}
// A value other than 0 asks for a stop, and the conversion hands that same value back.
int yield_stop(void*) { return 77; }

TEST(DepthConversion, MapBytesYieldsEvery1024RowsLeft) {
    State s;
    std::mt19937 rng(5);
    Framed src(8, 2048, 8, 0, 0, rng);
    Framed dst(8, 2048, 8, 0, 0, rng);
    uint8_t map[256];
    // The map reverses the gray scale, so a converted pixel can be recognised as 255 minus its
    // source.
    for (int v = 0; v < 256; ++v) map[v] = static_cast<uint8_t>(255 - v);
    std::vector<int> calls;
    // The state keeps a pointer to calls, so the vector has to live until the callback is replaced
    // below.
    ipSetYieldCallback(s.st, 0, yield_count, &calls);
    EXPECT_EQ(ipMapBytes8(s.st, src.origin(), src.fw(), src.fh(), src.stride, dst.origin(),
                          dst.stride, map), 0);
    // The frame rows do not count: 2048 image rows give two polls.
    EXPECT_EQ(calls.size(), 2u);
    // A stop answer is the result, after the first row.
    ipSetYieldCallback(s.st, 0, yield_stop, nullptr);
    Framed again(8, 2048, 8, 0, 0, rng);
    EXPECT_EQ(ipMapBytes8(s.st, src.origin(), src.fw(), src.fh(), src.stride, again.origin(),
                          again.stride, map), 77);
    // The first image row was finished before the stop took effect, so its first pixel is already
    // mapped.
    EXPECT_EQ(again.get(0, 0), 255 - src.get(0, 0));
}

TEST(DepthConversion, AllocationFailuresFreeEverything) {
    std::mt19937 rng(9);
    Framed src(40, 3, 8, 0, 0, rng);
    // The map is narrower and shorter than the image, which makes the conversion stretch it and so
    // need the extra blocks.
    Framed map(30, 2, 8, 0, 0, rng);
    // Four tables, the stretched map row and its column table: six requests.
    for (long fail = 1; fail <= 7; ++fail) {
        iptest::Budget budget;
        iptest::CountingSet set0;
        set0.budget = &budget;
        // Declared after the set and its budget, the state is destroyed before them.
        State s;
        ipSetAllocator(s.st, 0, iptest::CountingSet::do_malloc, iptest::CountingSet::do_calloc,
                       iptest::CountingSet::do_realloc, iptest::CountingSet::do_free, &set0);
        budget.fail_at = fail;
        Framed dst(40, 3, 1, 0, 0, rng);
        const IPErrorCode rc =
            ipThresholdByMap8To1(s.st, src.origin(), src.fw(), src.fh(), src.stride, map.origin(),
                                 map.fw(), map.fh(), map.stride, 1, dst.origin(), dst.stride,
                                 nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(rc, fail <= 6 ? IPS_NO_MEMORY : 0) << fail;
        // This holds in the successful round too: tables and row buffers are temporary and must be
        // returned before the call ends.
        EXPECT_TRUE(set0.live.empty()) << fail;
        // The default functions go back in while the counting set still exists. Its do_free aborts
        // on a block it did not hand out, so it should not stay attached beyond the call under
        // test.
        ipSetAllocator(s.st, 0, ipDefaultMalloc, ipDefaultCalloc, ipDefaultRealloc, ipDefaultFree,
                       nullptr);
    }
}

}  // namespace
