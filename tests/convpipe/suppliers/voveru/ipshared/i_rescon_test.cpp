// Resolution conversion by simple ratios and bilevel doubling, judged by a NumPy model of
// the kernel formulas (resconv_model.py) over random rasters of sizes that end inside a
// byte, a word and a kernel group; destination pixels right of the width must come out 0.
// Then the worked examples of the rules, the one-row doubling, the table checks and the
// refusals.
#include "ipw_state.h"
#include "ipexptable.h"
#include "ipresconv.h"

#include "counting_alloc.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using State = testsupport::IpwState;

// A framed raster (32-pixel frame) in a word buffer.
struct Framed {
    // w and h count image pixels without the frame, while stride is the byte length of a framed
    // row.
    int32_t w, h, depth, stride;
    std::vector<uint32_t> words;
    // The framed row is rounded up to whole 32-bit words. A width of 5 at 4 bits is 69 * 4 = 276
    // bits, so 9 words and a stride of 36. Rows of words can then be indexed by stride / 4.
    Framed(int32_t width, int32_t height, int32_t d)
        : w(width), h(height), depth(d), stride(((width + 64) * d + 31) / 32 * 4) {
        words.assign(static_cast<std::size_t>(stride / 4) * (h + 64), 0);
    }
    // Points at the corner of the frame, not at the first image pixel, so it has to be passed
    // together with fw() and fh().
    unsigned char* origin() { return reinterpret_cast<unsigned char*>(words.data()); }
    int32_t fw() const { return w + 64; }
    int32_t fh() const { return h + 64; }
    // Skips the 32 frame rows above but still starts at the left frame, which is why get and set
    // add 32 to x themselves.
    uint32_t* row(int32_t y) { return words.data() + static_cast<std::size_t>(y + 32) * (stride / 4); }
    // Pixels are packed from the top bits of a word downwards. At 4 bits, x = 1 starts at bit 132,
    // which is word 4 with a shift of 24. This needs a depth that divides 32, so that no pixel
    // straddles two words.
    unsigned get(int32_t x, int32_t y) {
        const int64_t bit = int64_t{x + 32} * depth;
        return (row(y)[bit / 32] >> (32 - depth - bit % 32)) & ((1u << depth) - 1u);
    }
    // Clears the old pixel before inserting the new one. v must fit in depth bits, since it is not
    // masked and larger values would spill into the neighbours.
    void set(int32_t x, int32_t y, unsigned v) {
        const int64_t bit = int64_t{x + 32} * depth;
        const auto sh = static_cast<unsigned>(32 - depth - bit % 32);
        uint32_t& wd = row(y)[bit / 32];
        wd = (wd & ~(((1u << depth) - 1u) << sh)) | (v << sh);
    }
    // Unpacks the image without its frame, one byte per pixel in row order. The same layout goes
    // to the model as source and is compared with what it writes back.
    std::vector<unsigned char> image() {
        std::vector<unsigned char> v;
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) v.push_back(static_cast<unsigned char>(get(x, y)));
        return v;
    }
    // Pixels right of the width in the last word holding image pixels.
    bool tails_clear() {
        // Bit position just past the image, counted from the start of the framed row. For 5 pixels
        // of 4 bits it is 148, so 20 bits of word 4 are in use and the mask covers the lower 12.
        const int64_t end = int64_t{w + 32} * depth;
        // The image ends exactly on a word here, and the mask below would otherwise test a whole
        // word of the frame.
        if (end % 32 == 0) return true;
        for (int32_t y = 0; y < h; ++y)
            if (row(y)[end / 32] & (0xFFFFFFFFu >> (end % 32))) return false;
        return true;
    }
};

// The generator is taken by reference and keeps advancing, so successive rasters differ while a
// fixed seed makes the sequence repeatable.
Framed random_image(int32_t w, int32_t h, int32_t d, std::mt19937& rng) {
    Framed f(w, h, d);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) f.set(x, y, rng() & ((1u << d) - 1u));
    return f;
}

using GreyDriver = IPErrorCode (*)(IPWState*, const void*, int32_t, int32_t, int32_t, int32_t,
                                   void*, int32_t, int32_t, int32_t, int32_t, const uint32_t*);
// Drops the unused table argument, so that the reductions fit the GreyDriver signature and can
// stand in one list with the expansions.
IPErrorCode reduce2(IPWState* st, const void* s, int32_t a, int32_t b, int32_t c, int32_t d,
                    void* o, int32_t e, int32_t f, int32_t g, int32_t h, const uint32_t*) {
    return ipResConvReduceRows2(st, s, a, b, c, d, o, e, f, g, h);
}
IPErrorCode reduce3(IPWState* st, const void* s, int32_t a, int32_t b, int32_t c, int32_t d,
                    void* o, int32_t e, int32_t f, int32_t g, int32_t h, const uint32_t*) {
    return ipResConvReduceRows3(st, s, a, b, c, d, o, e, f, g, h);
}

// op goes into the manifest for the model, and its first letter, x for expansions, also decides
// whether the tails are checked. width and height map a source size to the destination size.
struct Ratio {
    const char* op;
    GreyDriver fn;
    int32_t (*width)(int32_t);
    int32_t (*height)(int32_t);
};
// An odd last pixel or row yields a single one in the 2:3 case, so 5 becomes 3 * 2 + 1 = 7. The
// reductions drop the incomplete group, so 5 becomes 2 when halved and 1 when cut to a third.
const Ratio ratios[] = {
    {"x2", ipResConvExpand1To2, [](int32_t n) { return 2 * n; }, [](int32_t h) { return 2 * h; }},
    {"x3_2", ipResConvExpand2To3, [](int32_t n) { return 3 * n / 2; },
     [](int32_t h) { return 3 * (h / 2) + h % 2; }},
    {"r2", reduce2, [](int32_t n) { return n / 2; }, [](int32_t h) { return h / 2; }},
    {"r3", reduce3, [](int32_t n) { return n / 3; }, [](int32_t h) { return h / 3; }},
};

std::string model_path() {
    return (testsupport::source_dir() / "tests/convpipe/suppliers/voveru/resconv_model.py").string();
}

// Runs every driver first, keeping the results in memory and the sources on disk. The model then
// handles the whole manifest in one Python start, and its .exp files are compared at the end.
TEST(ResConv, GreyDriversEqualTheKernelFormulas) {
    if (!testsupport::have_tool(testsupport::python())) GTEST_SKIP() << "no python";
    struct Size { int32_t w, h; };
    const Size sizes[] = {{1, 1}, {2, 3}, {5, 5}, {9, 3}, {12, 6}, {17, 7}, {33, 9}, {70, 4}, {13, 1}, {221, 5}};  // 221: whole 32-pixel groups of the 3 x 3 reduction
    State s;
    std::mt19937 rng(132);
    testsupport::TempDir dir;
    std::ofstream manifest(dir / "manifest.txt");
    struct Got { std::string name; std::vector<unsigned char> pixels; };
    std::vector<Got> got;
    for (const Ratio& r : ratios)
        for (int32_t depth : {4, 8})
            for (const Size& sz : sizes) {
                const int32_t dw = r.width(sz.w), dh = r.height(sz.h);
                // Small sources vanish under a reduction: 1 x 1 halves to 0 x 0, and 13 x 1 has no
                // complete pair of rows. Such combinations have no result to judge.
                if (dw < 1 || dh < 1) continue;
                const std::string name = std::string(r.op) + "_d" + std::to_string(depth) + "_" +
                                         std::to_string(sz.w) + "x" + std::to_string(sz.h);
                Framed src = random_image(sz.w, sz.h, depth, rng);
                Framed dst(dw, dh, depth);
                for (auto& v : dst.words) v = rng();  // stale contents must not survive
                ASSERT_EQ(r.fn(s.st, src.origin(), src.fw(), src.fh(), src.stride, depth,
                               dst.origin(), dst.fw(), dst.fh(), dst.stride, depth, nullptr),
                          0)
                    << name;
                // The destination was filled with random words, so clear tails prove that the
                // expansion wrote them. The reductions are not held to this here.
                if (r.op[0] == 'x') {
                    EXPECT_TRUE(dst.tails_clear()) << name;
                }
                testsupport::write_file(dir / (name + ".src"), src.image());
                manifest << name << ' ' << r.op << ' ' << depth << ' ' << sz.w << ' ' << sz.h << '\n';
                got.push_back({name, dst.image()});
            }
    // The lines may still sit in the stream buffer, and the model would then read a short
    // manifest.
    manifest.close();
    ASSERT_EQ(testsupport::run(testsupport::python() + " " + model_path() + " " + dir.path().string()), 0);
    for (const Got& g : got)
        EXPECT_EQ(g.pixels, testsupport::read_file(dir / (g.name + ".exp"))) << g.name;
}

// Worked examples of the rules, one source row each.
struct RowCase {
    // The lengths of in and out set the two widths. doubling picks the 1:2 driver and otherwise
    // the 2:3 driver runs.
    const char* what;
    int32_t depth;
    bool doubling;
    std::vector<unsigned> in, out;
};
// In the first case 4 and 5 have the mean 4.5 and give 5, while 5 and 0 have 2.5 and give 2. The
// last pixel of a 1:2 row has no right neighbour and is repeated, hence the closing 10, 10.
const RowCase row_cases[] = {
    {"4-bit 1:2 rounds the odd-pixel mean by the pixel after", 4, true,
     {4, 5, 0, 10}, {4, 5, 5, 2, 0, 5, 10, 10}},
    {"4-bit 1:2 of two pixels", 4, true, {3, 4}, {3, 4, 4, 4}},
    {"4-bit 1:2 of an odd width", 4, true, {3, 4, 6}, {3, 4, 4, 5, 6, 6}},
    {"4-bit 2:3 rounds down", 4, false, {3, 8}, {3, 5, 8}},
    {"8-bit 1:2 of two pixels", 8, true, {10, 20}, {10, 15, 20, 20}},
    {"8-bit 1:2 keeps seven bits", 8, true, {11, 21, 31, 41, 51},
     {10, 16, 20, 25, 30, 35, 40, 45, 51, 51}},
};

TEST(ResConv, WorkedRowExamples) {
    State s;
    for (const RowCase& c : row_cases) {
        SCOPED_TRACE(c.what);
        const auto n = static_cast<int32_t>(c.in.size());
        Framed src(n, 1, c.depth);
        for (int32_t x = 0; x < n; ++x) src.set(x, 0, c.in[static_cast<std::size_t>(x)]);
        // One source row becomes two when doubled, but stays one at 2:3, where the height rule
        // gives 3 * 0 + 1.
        Framed dst(static_cast<int32_t>(c.out.size()), c.doubling ? 2 : 1, c.depth);
        const GreyDriver fn = c.doubling ? ipResConvExpand1To2 : ipResConvExpand2To3;
        ASSERT_EQ(fn(s.st, src.origin(), src.fw(), src.fh(), src.stride, c.depth, dst.origin(),
                     dst.fw(), dst.fh(), dst.stride, c.depth, nullptr),
                  0);
        // Looks at the first output row alone; the second row of a doubling is the subject of the
        // next test.
        for (std::size_t x = 0; x < c.out.size(); ++x)
            EXPECT_EQ(dst.get(static_cast<int32_t>(x), 0), c.out[x]) << x;
    }
    // Vertical means: 4-bit rounds up, 8-bit halves each sample first.
    uint32_t rows4[3] = {0x30000000u, 0, 0x80000000u};
    ipAverageRows4(s.st, rows4, 4, 1);
    EXPECT_EQ(rows4[1] >> 28, 6u);
    // 3 halves to 1 and 7 to 3, so the sum is 4 although the true mean is 5.
    uint32_t rows8[3] = {0x03000000u, 0, 0x07000000u};
    ipAverageRows8(s.st, rows8, 4, 1);
    EXPECT_EQ(rows8[1] >> 24, 4u);
}

TEST(ResConv, OneRowSourceDoubledWritesBothRows) {
    State s;
    for (int32_t depth : {4, 8}) {
        Framed src(7, 1, depth);
        // The values run from 3 to 9 and so fit in four bits as well as in eight.
        for (int32_t x = 0; x < 7; ++x) src.set(x, 0, static_cast<unsigned>(x + 3));
        Framed dst(14, 2, depth);
        // With this pattern in both rows beforehand, a second row left unwritten would differ from
        // the first.
        for (auto& v : dst.words) v = 0xA5A5A5A5u;
        ASSERT_EQ(ipResConvExpand1To2(s.st, src.origin(), src.fw(), src.fh(), src.stride, depth,
                                      dst.origin(), dst.fw(), dst.fh(), dst.stride, depth, nullptr),
                  0);
        for (int32_t x = 0; x < 14; ++x) EXPECT_EQ(dst.get(x, 1), dst.get(x, 0)) << depth << " " << x;
    }
}

TEST(ResConv, TablesAndRefusals) {
    State s;
    int32_t size = -1;
    // 200 to 400 is the 1:2 ratio, and 1024 bytes are 256 words, one for each pair of 4-bit
    // pixels. The 8-bit 2:3 conversion needs no table, and 200 to 500 is not a supported ratio.
    EXPECT_EQ(ipResConvTableSize(s.st, 200, 400, 4, &size), 0);
    EXPECT_EQ(size, 1024);
    EXPECT_EQ(ipResConvTableSize(s.st, 200, 300, 8, &size), 0);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(ipResConvTableSize(s.st, 200, 500, 4, &size), IPS_BAD_PARAMETER);

    uint32_t a[256] = {}, b[256] = {};
    EXPECT_EQ(ipBuildNibblePairTableA(s.st, a, 4), 0);
    EXPECT_EQ(ipBuildNibblePairTableB(s.st, b, 4), 0);
    // The index is the pixel pair itself, left one in the high nibble, so 0x38 stands for 3
    // followed by 8. Table A and table B differ in how they round the mean 5.5.
    EXPECT_EQ(a[0x38], 0x3680u);  // 3, 6, 8, 0: the mean rounded up
    EXPECT_EQ(b[0x38], 0x358u);   // 3, 5, 8: rounded down
    // A missing table is an error at 4 bits but is accepted at 8, where the size asked for above
    // was 0.
    EXPECT_EQ(ipBuildNibblePairTableA(s.st, nullptr, 4), IPW_NULL_POINTER);
    EXPECT_EQ(ipBuildNibblePairTableB(s.st, nullptr, 8), 0);

    // The first two calls are refused for their depths: 4-bit into 8-bit, then 2-bit on both
    // sides. The third has a source of width 0, which counts as success and must leave the
    // destination untouched.
    Framed four(5, 5, 4), eight(10, 10, 8), empty(0, 3, 8);
    EXPECT_EQ(ipResConvExpand1To2(s.st, four.origin(), four.fw(), four.fh(), four.stride, 4,
                                  eight.origin(), eight.fw(), eight.fh(), eight.stride, 8, nullptr),
              IPS_BAD_DEPTH);
    EXPECT_EQ(ipResConvReduceRows2(s.st, four.origin(), four.fw(), four.fh(), four.stride, 2,
                                   four.origin(), four.fw(), four.fh(), four.stride, 2),
              IPS_BAD_DEPTH);
    const std::vector<uint32_t> before = eight.words;
    EXPECT_EQ(ipResConvExpand2To3(s.st, empty.origin(), empty.fw(), empty.fh(), empty.stride, 8,
                                  eight.origin(), eight.fw(), eight.fh(), eight.stride, 8, nullptr),
              0);
    EXPECT_EQ(eight.words, before);
}

TEST(ResConv, BilevelDoublingEqualsTheTemplateModel) {
    if (!testsupport::have_tool(testsupport::python())) GTEST_SKIP() << "no python";
    struct Size { int32_t w, h; };
    const Size sizes[] = {{1, 1}, {40, 3}, {33, 5}, {64, 2}, {100, 7}, {16, 1}};
    State s;
    std::mt19937 rng(112);
    testsupport::TempDir dir;
    std::ofstream manifest(dir / "manifest.txt");
    struct Got { std::string name; std::vector<unsigned char> pixels; };
    std::vector<Got> got;
    int n = 0;
    for (const Size& sz : sizes)
        for (int sparse = 0; sparse < 2; ++sparse) {
            const std::string name = "bin" + std::to_string(n++);
            Framed src(sz.w, sz.h, 1);
            for (int32_t y = 0; y < sz.h; ++y)
                for (int32_t x = 0; x < sz.w; ++x)  // sparse pages exercise the white skip
                    src.set(x, y, sparse ? (rng() % 97 == 0) : (rng() & 1u));
            // One entry for each state of the nine pixels in a 3 x 3 window. The low four bits of
            // an entry are the 2 x 2 output pixels that replace the centre.
            std::vector<unsigned char> table(512);
            // Random high bits make the comparison fail if the driver lets them leak into the
            // output.
            for (auto& t : table) t = static_cast<unsigned char>(rng());  // high bits unused
            // An empty window may be answered by the skip or by the table. Clearing the low nibble
            // makes both ways give white, so the result does not depend on which stretches are
            // skipped.
            table[0] &= 0xF0;  // white stretches are written white without a look-up
            Framed dst(2 * sz.w, 2 * sz.h, 1);
            for (auto& v : dst.words) v = rng();
            // The destination comes before the source here, the reverse of the grey drivers, and
            // the source size is the framed one.
            ASSERT_EQ(ipResampleFramed(s.st, dst.origin(), dst.stride, src.origin(), src.fw(),
                                       src.fh(), src.stride, 3, 3, table.data()),
                      0)
                << name;
            EXPECT_TRUE(dst.tails_clear()) << name;
            testsupport::write_file(dir / (name + ".src"), src.image());
            testsupport::write_file(dir / (name + ".tab"), table);
            manifest << name << " bin 1 " << sz.w << ' ' << sz.h << '\n';
            got.push_back({name, dst.image()});
        }
    manifest.close();
    ASSERT_EQ(testsupport::run(testsupport::python() + " " + model_path() + " " + dir.path().string()), 0);
    for (const Got& g : got)
        EXPECT_EQ(g.pixels, testsupport::read_file(dir / (g.name + ".exp"))) << g.name;
}

TEST(ResConv, BilevelDoublingReplicatesAndRefuses) {
    State s;
    std::vector<unsigned char> replicate(512);
    // Bit 0x10 is the middle one of the nine window bits, the centre pixel. The value 15 sets the
    // whole 2 x 2 block, so this table copies each pixel four times.
    for (unsigned i = 0; i < 512; ++i) replicate[i] = (i & 0x10u) ? 15 : 0;
    Framed src(40, 3, 1), dst(80, 6, 1);
    // This one pixel must come out as columns 74 and 75 of rows 2 and 3.
    src.set(37, 1, 1);
    ASSERT_EQ(ipResampleFramed(s.st, dst.origin(), dst.stride, src.origin(), src.fw(), src.fh(),
                               src.stride, 3, 3, replicate.data()),
              0);
    for (int32_t y = 0; y < 6; ++y)
        for (int32_t x = 0; x < 80; ++x)
            EXPECT_EQ(dst.get(x, y), (x / 2 == 37 && y / 2 == 1) ? 1u : 0u) << x << "," << y;

    // An all-white source stays white whatever the table says of the empty window.
    std::vector<unsigned char> black(512, 15);
    Framed white(45, 4, 1), out(90, 8, 1);
    // Starts black, so the white result has to be written and cannot be left over.
    for (auto& v : out.words) v = 0xFFFFFFFFu;
    ASSERT_EQ(ipResampleFramed(s.st, out.origin(), out.stride, white.origin(), white.fw(),
                               white.fh(), white.stride, 3, 3, black.data()),
              0);
    EXPECT_EQ(out.image(), std::vector<unsigned char>(90 * 8, 0));

    // A stride of 18 bytes, a 3 x 2 window and factor 3.
    std::vector<uint32_t> buf(64 * 40);
    auto* p = reinterpret_cast<unsigned char*>(buf.data());
    EXPECT_EQ(ipResampleFramed(s.st, p, 20, p, 65, 65, 18, 3, 3, replicate.data()), IPW_STRIDE_NOT_4);
    EXPECT_EQ(ipResampleFramed(s.st, dst.origin(), dst.stride, src.origin(), src.fw(), src.fh(),
                               src.stride, 3, 2, replicate.data()),
              IPS_BAD_PARAMETER);
    DoublingContext* ctx = nullptr;
    // A factor of 3 is refused with different codes by the create and query calls. The context
    // pointer stays null, so there is nothing to release.
    EXPECT_EQ(ipResampleBinaryCreate(s.st, 3, 8, 8, 10, replicate.data(), 3, 3, &ctx), IPW_BAD_REDUCTION);
    int32_t g[6];
    EXPECT_EQ(ipResampleBinaryQuery(s.st, p, p, 3, 8, 8, &g[0], &g[1], &g[2], &g[3], &g[4], &g[5]),
              IPS_BAD_PARAMETER);
    EXPECT_EQ(ctx, nullptr);
}

TEST(ResConv, AllocationFailuresFreeEverything) {
    std::vector<unsigned char> table(512, 15);
    // 4-bit expansion: its pair table; doubling: the context, then the band records.
    for (long fail = 1; fail <= 3; ++fail) {
        iptest::Budget budget;
        iptest::CountingSet set0;
        set0.budget = &budget;
        State s;
        ipSetAllocator(s.st, 0, iptest::CountingSet::do_malloc, iptest::CountingSet::do_calloc,
                       iptest::CountingSet::do_realloc, iptest::CountingSet::do_free, &set0);
        // Armed after the state has been set up and the allocator installed, so that the count
        // begins with the drivers' own requests.
        budget.fail_at = fail;
        Framed src(9, 4, 4), dst(18, 8, 4);
        EXPECT_EQ(ipResConvExpand1To2(s.st, src.origin(), src.fw(), src.fh(), src.stride, 4,
                                      dst.origin(), dst.fw(), dst.fh(), dst.stride, 4, nullptr),
                  fail == 1 ? IPS_NO_MEMORY : 0)
            << fail;
        Framed bin(20, 3, 1), twice(40, 6, 1);
        EXPECT_EQ(ipResampleFramed(s.st, twice.origin(), twice.stride, bin.origin(), bin.fw(),
                                   bin.fh(), bin.stride, 3, 3, table.data()),
                  fail == 2 || fail == 3 ? IPS_NO_MEMORY : 0)
            << fail;
        // Holds after successful and failed calls alike: whatever was obtained through the
        // counting set has been given back.
        EXPECT_TRUE(set0.live.empty()) << fail;
        // The default functions return before s is destroyed at the end of the round, together
        // with the set and the budget.
        ipSetAllocator(s.st, 0, ipDefaultMalloc, ipDefaultCalloc, ipDefaultRealloc, ipDefaultFree,
                       nullptr);
    }
}

}  // namespace
