// slice against a NumPy model (slice_model.py) of its bit packing, every feed and allocation
// failure, and its refusals.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "optest.h"

namespace {

using optest::Bytes;
using optest::Outcome;

class Slice : public optest::EngineTest {};

// The fixed seed gives the same bytes on each run, so a failing case can be repeated. Each byte is
// the low eight bits of one generator draw.
Bytes noise(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    Bytes b(n);
    for (auto& v : b) v = static_cast<unsigned char>(g());
    return b;
}

// An empty bits, lower or upper list stands for an option that is not given. high and low need one
// entry per part, since the test indexes them by part. They also spell out how a single value
// spreads: lower {5} and upper {5} on two parts are expected as {5, 5} and {5, 5}.
struct SliceCase {
    const char* what;
    unsigned depth, parts, width, lines;
    std::vector<int> bits, lower, upper;  // the arguments given
    std::vector<int> high, low;           // what each part takes
};

// The fewest bytes the packed samples of one line can take. More than 8 bits kept from 16-bit
// samples round up to whole 16-bit units, anything else to whole bytes: bits 0 to 11 at width 10
// are 120 bits, so (120 + 15) / 16 * 2 = 16 bytes and not 15, while bits 4 to 11 at width 13 are
// exactly 13 bytes.
std::size_t sliced_bytes(unsigned depth, unsigned width, int high, int low) {
    const std::size_t n = std::size_t(high - low + 1);
    return depth == 16 && n > 8 ? (width * n + 15) / 16 * 2 : (width * n + 7) / 8;
}

// The last row mixes both roundings in one image: part 0 keeps 5 bits of 11 samples, 55 bits in 7
// bytes, and part 1 keeps all 16 bits in 22 bytes.
const SliceCase slice_cases[] = {
    {"bit 7 at width 10", 8, 1, 10, 5, {7}, {}, {}, {7}, {7}},  // two bytes a line
    {"0 to 7 copies", 8, 1, 33, 4, {}, {0}, {7}, {7}, {0}},
    {"4 to 11 of 16 bits", 16, 1, 13, 6, {}, {4}, {11}, {11}, {4}},
    {"0 to 11 of 16 bits in units", 16, 1, 10, 3, {}, {0}, {11}, {11}, {0}},
    {"three parts from one bit", 8, 3, 37, 9, {0}, {}, {}, {0, 0, 0}, {0, 0, 0}},
    {"a bit per part", 8, 3, 9, 5, {7, 0, 3}, {}, {}, {7, 0, 3}, {7, 0, 3}},
    {"lower 5 upper 5", 8, 2, 17, 5, {}, {5}, {5}, {5, 5}, {5, 5}},
    {"bit 15 of 16 bits", 16, 2, 31, 4, {15}, {}, {}, {15, 15}, {15, 15}},
    {"ranges per part", 16, 2, 11, 3, {}, {2, 0}, {6, 15}, {6, 15}, {2, 0}},
};

// Options with an empty list are left out altogether, so a bit case carries no range and a range
// case no bit. Refusals expects the two together to be turned down.
optest::Args args_of(const SliceCase& c) {
    optest::Args a;
    if (!c.bits.empty()) a.ints("bit:#i", c.bits);
    if (!c.lower.empty()) a.ints("lower:#i", c.lower);
    if (!c.upper.empty()) a.ints("upper:#i", c.upper);
    return a;
}

// The first loop only collects cases, so that the model runs once for all of them; the second loop
// holds the engine to what came back.
TEST_F(Slice, AgainstNumPyModel) {
    std::vector<optest::Case> cases;
    std::vector<QEngGenericHeader> headers;
    for (const SliceCase& c : slice_cases) {
        QEngGenericHeader h = optest::raster(c.depth, c.parts, c.width, c.lines);
        optest::Case m;
        m.set("name", c.what);
        m.set("depth", long(c.depth));
        m.set("width", long(c.width));
        m.set("lines", long(c.lines));
        m.set("parts", long(c.parts));
        m.set("high", std::vector<long>(c.high.begin(), c.high.end()));
        m.set("low", std::vector<long>(c.low.begin(), c.low.end()));
        // The line bytes the engine lays out for the output; the packed bits must fit.
        const Outcome laid = optest::run(optest::Op("slice", args_of(c)), optest::Input{optest::hs(h), Bytes(optest::line_bytes(h))}, 0);
        // Only init is asserted, because this run gets a single line of zeros although the header
        // names c.lines lines. Nothing but its output header is used.
        ASSERT_EQ(laid.init, 1) << c.what << ": " << laid.message;
        std::vector<long> out_bytes;
        for (unsigned j = 0; j < c.parts; ++j) {
            // A lower bound and not an equality, since the engine may pad its lines. The real
            // length goes to the model as out_bytes, so that its rows can be compared byte for
            // byte with the engine's.
            EXPECT_GE(laid.header().bytesPerLine[j], sliced_bytes(c.depth, c.width, c.high[j], c.low[j])) << c.what;
            out_bytes.push_back(long(laid.header().bytesPerLine[j]));
        }
        m.set("out_bytes", out_bytes);
        m.put("in", noise(optest::line_bytes(h) * c.lines, c.width));
        cases.push_back(m);
    }
    testsupport::TempDir dir;
    optest::write_cases(dir / "in.cases", cases);
    ASSERT_TRUE(optest::run_model(optest::model_path("tests/imgforge/ops/filters/slice_model.py"),
                                  (dir / "in.cases").string() + " " + (dir / "out.cases").string()));
    const std::vector<optest::Case> want = optest::read_cases(dir / "out.cases");
    // The loop below pairs want[k] with slice_cases[k] by index, so a missing case must stop the
    // test here.
    ASSERT_EQ(want.size(), std::size(slice_cases));
    for (std::size_t k = 0; k < want.size(); ++k) {
        const SliceCase& c = slice_cases[k];
        SCOPED_TRACE(c.what);
        QEngGenericHeader h = optest::raster(c.depth, c.parts, c.width, c.lines);
        const optest::Op op("slice", args_of(c));
        // The input is taken from the model's answer too, so the model has to hand "in" back
        // beside "out".
        const Outcome o = optest::expect_feeds(op, {optest::Input{optest::hs(h), want[k].bytes("in")}}, want[k].bytes("out"));
        ASSERT_TRUE(o.ok()) << o.message;
        const std::vector<long> bytes = want[k].numbers("out_bytes");
        for (unsigned j = 0; j < c.parts; ++j) {
            // Both ends of a range count: bits 4 to 11 leave samples of 11 - 4 + 1 = 8 bits.
            EXPECT_EQ(o.header().bitsPerSample[j], unsigned(c.high[j] - c.low[j] + 1));
            EXPECT_EQ(long(o.header().bytesPerLine[j]), bytes[j]);
        }
    }
    // By hand: bit 7 of ten samples is two bytes, its last six bits 0.
    QEngGenericHeader h = optest::raster(8, 1, 10, 1);
    const Outcome o = optest::run(optest::Op("slice", optest::Args().ints("bit:#i", {7})),
                                  optest::Input{optest::hs(h), Bytes{0x80, 0, 0xff, 0x7f, 0x80, 0, 0, 0, 0x90, 0xc0}}, 0);
    ASSERT_TRUE(o.ok()) << o.message;
    // The first sample lands in the highest bit. The top bits of the first eight samples are 1 0 1
    // 0 1 0 0 0, which is 0xa8, and those of 0x90 and 0xc0 start the second byte as 1 1, which is
    // 0xc0. This fixes the bit order without relying on the model.
    EXPECT_EQ(o.rows(), (Bytes{0xa8, 0xc0}));
}

// The two parts take different widths, 12 bits (0 to 11) and a single bit (3 to 3), so the walk
// covers packing in 16-bit units and in bytes.
TEST_F(Slice, EveryAllocationFailure) {
    QEngGenericHeader h = optest::raster(16, 2, 19, 9);
    optest::walk_allocations(optest::Op("slice", optest::Args().ints("lower:#i", {0, 3}).ints("upper:#i", {11, 3})),
                             {optest::Input{optest::hs(h), noise(optest::line_bytes(h) * 9, 3)}}, 7);
}

// Each refusal must come at init, with its exact message. An upper value equal to its lower one is
// accepted in slice_cases, so "lower 5 upper 4" is the nearest pair that is refused.
TEST_F(Slice, Refusals) {
    struct Refusal {
        const char* what;
        optest::Args args;
        unsigned depth, parts;
        int interleave;
        const char* message;
    };
    const int scan = QENG_INTERLEAVE_SCANLINE;
    const Refusal refusals[] = {
        {"bit and lower", optest::Args().ints("bit:#i", {1}).ints("lower:#i", {0}).ints("upper:#i", {3}), 8, 1, scan,
         "QE-03: -lower/-upper option OR -bit option, not both."},
        {"neither", optest::Args(), 8, 1, scan, "QE-03: must specify -bit to slice or -lower/-upper range."},
        {"unpaired ranges", optest::Args().ints("lower:#i", {0, 1}).ints("upper:#i", {3}), 8, 2, scan,
         "QE-03: for each upper/lower, you need a corresponding lower/upper."},
        {"pixel interleave", optest::Args().ints("bit:#i", {1}), 8, 3, QENG_INTERLEAVE_PIXEL,
         "QE-03: Only Scanline interleave supported."},
        {"bit 8 of 8", optest::Args().ints("bit:#i", {8}), 8, 1, scan, "QE-03: bit slice is out of range."},
        {"second bit past its part", optest::Args().ints("bit:#i", {0, 9}), 8, 2, scan, "QE-03: bit slice is out of range."},
        {"negative bit", optest::Args().ints("bit:#i", {-1}), 8, 1, scan, "QE-03: bit slice is out of range."},
        {"more bits than parts", optest::Args().ints("bit:#i", {1, 2, 3}), 8, 2, scan,
         "QE-04: number of bits/ranges cannot exceed number of parts."},
        {"upper 8 of 8", optest::Args().ints("lower:#i", {0}).ints("upper:#i", {8}), 8, 1, scan,
         "QE-04: upper value(s) out of range."},
        {"upper 16 of 16 on the second part", optest::Args().ints("lower:#i", {0, 0}).ints("upper:#i", {15, 16}), 16, 2,
         scan, "QE-04: upper value(s) out of range."},
        {"lower 5 upper 4", optest::Args().ints("lower:#i", {5}).ints("upper:#i", {4}), 8, 1, scan,
         "QE-04: upper values must be greater than corresponding lower values."},
        {"negative lower", optest::Args().ints("lower:#i", {-2}).ints("upper:#i", {4}), 8, 1, scan,
         "QE-04: upper value(s) out of range."},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        QEngGenericHeader h = optest::raster(r.depth, r.parts, 8, 2, r.interleave);
        const Outcome o = optest::run(optest::Op("slice", r.args), optest::Input{optest::hs(h), Bytes(optest::line_bytes(h) * 2)}, 0);
        EXPECT_EQ(o.init, -1);
        EXPECT_EQ(o.message, r.message);
    }
    // The header is valid until its second dimension is cleared, so that zero is the only cause of
    // the refusal. No rows are needed, as init already fails.
    QEngGenericHeader flat = optest::raster(8, 1, 8, 2);
    flat.dims[1] = 0;
    const Outcome o = optest::run(optest::Op("slice", optest::Args().ints("bit:#i", {1})), optest::Input{optest::hs(flat), {}}, 0);
    EXPECT_EQ(o.init, -1);
    EXPECT_EQ(o.message, "QE-04: Expected a two-dimensional image");
}

}  // namespace
