// The math operation run by name: every case of the NumPy model in math_model.py
// (fourteen operators at 8, 16 and 32 bits in both interleaves, placement, windows,
// separations, defaults, and random equations from the grammar) fed in several chunkings
// of the two inputs; each refusal of the set-up; the inputs' lines consumed as they must
// be, a secondary that ends short, and the known values of the operators.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "combine_runner.h"
#include "flow/equation.h"
#include "flow/mathop.h"
#include "qeng_combine.h"
#include "testsupport.h"

namespace {

using combinetest::Args;
using combinetest::Bytes;
using combinetest::image_header;
using combinetest::run;

class MathTest : public optest::EngineTest {};

// Samples equal, or within one unit (one float step at 32 bits) where allowed; NaN
// matches NaN.
::testing::AssertionResult same_samples(const Bytes& got, const Bytes& want, int depth, bool unit) {
    // Sizes are settled first because the loop is bounded by got alone and reads want at the same
    // offsets. The failure carries both sizes.
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "size " << got.size() << " against " << want.size();
    const std::size_t sb = std::size_t(depth / 8);
    // The step is one sample of 1, 2 or 4 bytes, and the bound keeps each memcpy below inside both
    // buffers.
    for (std::size_t i = 0; i + sb <= got.size(); i += sb) {
        bool ok;
        double g, w;
        if (depth == 8) {
            g = got[i];
            w = want[i];
            ok = g == w || (unit && std::fabs(g - w) <= 1);
        } else if (depth == 16) {
            std::uint16_t a, b;
            // A byte buffer promises neither the alignment nor the type of a 16-bit sample, so the
            // bytes are copied out instead of the pointer being cast.
            std::memcpy(&a, &got[i], 2);
            std::memcpy(&b, &want[i], 2);
            g = a;
            w = b;
            ok = a == b || (unit && std::abs(int(a) - int(b)) <= 1);
        } else {
            float a, b;
            std::memcpy(&a, &got[i], 4);
            std::memcpy(&b, &want[i], 4);
            g = a;
            w = b;
            // The tests run from strict to loose. Equal bits always match, and NaNs match whatever
            // their payload. Without the unit allowance +0 and -0 differ, since their bits do.
            // With it they match through a == b, and so do neighbouring floats, because nextafter
            // moves a exactly one step towards b.
            ok = std::memcmp(&a, &b, 4) == 0 || (std::isnan(a) && std::isnan(b)) ||
                 (unit && (std::nextafter(a, b) == b || a == b));
        }
        if (!ok)
            return ::testing::AssertionFailure() << "sample " << i / sb << ": " << g << " against the model's " << w;
    }
    return ::testing::AssertionSuccess();
}

TEST_F(MathTest, AgainstNumPyModel) {
    const std::vector<optest::Case> cases = optest::model_cases("tests/imgforge/flow/math_model.py");
    // A model run that yields few or no cases would let the loop below pass without testing
    // anything, so a floor on their number is required first.
    ASSERT_GT(cases.size(), 150u);
    struct Steps { unsigned pri, sec; };
    // The second and third pairs give the two inputs different chunk sizes, once with the
    // primary's smaller and once with the secondary's, so the operation can't count on matching
    // lines arriving together.
    const Steps chunkings[] = {{0, 0}, {1, 3}, {4, 1}};
    for (const optest::Case& c : cases) {
        const int depth = int(c.number("depth"));
        const int inter = c.at("interleave") == "p" ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE;
        // Each list holds width, height and number of separations, in that order. The sizes are
        // asserted before p[0] to p[2] and q[0] to q[2] are read.
        const std::vector<long> p = c.numbers("pri"), q = c.numbers("sec");
        ASSERT_EQ(p.size(), 3u) << c.name();
        ASSERT_EQ(q.size(), 3u) << c.name();
        QEngGenericHeader ph = image_header(unsigned(depth), unsigned(p[2]), 0, 0, unsigned(p[0]), unsigned(p[1]), inter);
        QEngGenericHeader sh = image_header(unsigned(depth), unsigned(q[2]), 0, 0, unsigned(q[0]), unsigned(q[1]), inter);
        const Bytes& pri = c.bytes("pri");
        const Bytes& sec = c.bytes("sec");
        const Bytes& want = c.bytes("out");
        Args args;
        std::string shown;
        // Fields whose key starts with "arg_" are the operation's arguments: rfind with position 0
        // can match only at the start, and substr(4) drops the prefix, so "arg_y:i" becomes "y:i".
        // They are also gathered in shown, so that a failing random case can be reproduced from
        // its trace.
        for (const auto& [key, value] : c.fields)
            if (key.rfind("arg_", 0) == 0) {
                args.parse(key.substr(4), value);
                shown += " " + key.substr(4) + "=" + value;
            }
        for (const Steps& s : chunkings) {
            SCOPED_TRACE(c.name() + shown + ", chunks of " + std::to_string(s.pri) + " and " + std::to_string(s.sec));
            const auto r = run("math", args, {{optest::hs(ph), pri, s.pri}, {optest::hs(sh), sec, s.sec}});
            // A refused set-up leaves nothing worth comparing, so this one is fatal, while the
            // checks on the run itself go on to report as much as they can.
            ASSERT_EQ(r.init, 1) << r.message;
            EXPECT_EQ(r.process, 1) << r.message;
            EXPECT_TRUE(r.ended) << "the output image ends once the primary is done";
            EXPECT_EQ(r.out_lines, unsigned(p[1]));
            ASSERT_TRUE(r.header);
            // The output header must ask for chunks in units of its own line: the minimum is
            // exactly one line and the preferred size a non-zero multiple of it.
            const std::uint32_t line = std::uint32_t(combinetest::line_bytes(r.header.get()));
            EXPECT_EQ(r.header->minimumChunk, line);
            EXPECT_TRUE(r.header->preferredChunk >= line && r.header->preferredChunk % line == 0)
                << "the preferred chunk is whole lines: " << r.header->preferredChunk;
            // The model decides for each case whether its samples may be one unit off; all other
            // cases must match exactly, NaN payloads aside.
            EXPECT_TRUE(same_samples(r.out, want, depth, c.at("tolerance") == "unit"));
        }
    }
}

// Primary and secondary of one sample each, combined with the operator.
template <class T>
T combine_one(int depth, T p, T s, Args args) {
    // Both images are 1 by 1 with one separation, so the buffers hold just one sample. sizeof(T)
    // must therefore equal depth / 8, which the caller ensures by pairing the type with the depth.
    QEngGenericHeader ph = image_header(unsigned(depth), 1, 0, 0, 1, 1);
    QEngGenericHeader sh = image_header(unsigned(depth), 1, 0, 0, 1, 1);
    Bytes a(sizeof(T)), b(sizeof(T));
    std::memcpy(a.data(), &p, sizeof(T));
    std::memcpy(b.data(), &s, sizeof(T));
    const auto r = run("math", args, {{optest::hs(ph), a, 0}, {optest::hs(sh), b, 0}});
    // The fatal ASSERT macros need a function returning void. This one returns T, so failures are
    // recorded without leaving it.
    EXPECT_EQ(r.init, 1) << r.message;
    // Zero is what the caller gets when no sample came out. The test has already failed by then
    // through ADD_FAILURE, even if zero was the value expected.
    T out{};
    if (r.out.size() == sizeof(T)) std::memcpy(&out, r.out.data(), sizeof(T));
    else ADD_FAILURE() << "no output sample";
    return out;
}

TEST_F(MathTest, KnownValues) {
    // CMP works out as -0.5 * (primary - secondary) + 127 by default, so equal samples give 127,
    // and 100 against 90 gives 127 - 5 = 122. The second call also shows that operator names are
    // accepted in lower case.
    EXPECT_EQ(combine_one<std::uint8_t>(8, 90, 90, Args().text("operator:s", "CMP")), 127);
    EXPECT_EQ(combine_one<std::uint8_t>(8, 100, 90, Args().text("operator:s", "cmp")), 122);
    // A non-zero sample divided by zero takes the largest value of the depth, and zero divided by
    // zero gives 0.
    EXPECT_EQ(combine_one<std::uint8_t>(8, 7, 0, Args().text("operator:s", "DIV")), 255);
    EXPECT_EQ(combine_one<std::uint8_t>(8, 0, 0, Args().text("operator:s", "DIV")), 0);
    EXPECT_EQ(combine_one<std::uint16_t>(16, 7, 0, Args().text("operator:s", "DIV")), 65535);
    // The full product is far beyond 16 bits and must be clamped, not wrapped. With the scale of
    // 1/65535 the same inputs come back to 65535 by arithmetic instead.
    EXPECT_EQ(combine_one<std::uint16_t>(16, 65535, 65535, Args().text("operator:s", "MUL")), 65535);
    EXPECT_EQ(combine_one<std::uint16_t>(16, 65535, 65535,
                                         Args().text("operator:s", "MUL").real("scale:f", 1.0 / 65535)),
              65535);
    // The offset takes the place of the bias when both are given: 50 - 0 + 10 = 60, where the bias
    // would have led to 70.5.
    EXPECT_EQ(combine_one<std::uint8_t>(8, 50, 0, Args().text("operator:s", "SUB").integer("offset:i", 10).real("bias:f", 20.5)),
              60);
    // 0x0f ^ 0x3c is 0x33, and its complement within 8 bits is 0xcc.
    EXPECT_EQ(combine_one<std::uint8_t>(8, 0x0f, 0x3c, Args().text("operator:s", "XNOR")), 0xcc);
    // Bitwise operators on floats round to integers first: 2.6 and 3.4 both become 3, and 3 & 3 is
    // 3. Truncation would give 2 & 3 = 2.
    EXPECT_EQ(combine_one<float>(32, 2.6f, 3.4f, Args().text("operator:s", "AND")), 3.0f);
    EXPECT_EQ(combine_one<float>(32, 2.5f, 0.25f, Args().text("operator:s", "ADD")), 2.75f);
    // NaN counts as 0 in a bitwise operator, so the OR leaves the 5.
    EXPECT_EQ(combine_one<float>(32, NAN, 5.0f, Args().text("operator:s", "OR")), 5.0f);
    // Floats beyond the 32-bit integer range saturate at its ends before the AND. The largest and
    // smallest integers share no bits, so the result is 0.
    EXPECT_EQ(combine_one<float>(32, 3e9f, -3e9f, Args().text("operator:s", "AND")), float(INT32_MAX & INT32_MIN));
    // At 32 bits nothing clamps the result: 1e60 doesn't fit a float and becomes infinity.
    EXPECT_EQ(combine_one<float>(32, 1e30f, 1e30f, Args().text("operator:s", "MUL")), INFINITY);
    // Equations follow the same limits as DIV: 200/0 goes to the top of the range and 0/0 to 0. A
    // negative primary over zero tends to minus infinity, which clamps to 0.
    EXPECT_EQ(combine_one<std::uint8_t>(8, 200, 0, Args().text("equation:s", "PRI/SEC")), 255);
    EXPECT_EQ(combine_one<std::uint8_t>(8, 0, 0, Args().text("equation:s", "PRI/SEC")), 0);
    EXPECT_EQ(combine_one<std::uint16_t>(16, 3, 0, Args().text("equation:s", "-PRI/SEC")), 0);
}

TEST_F(MathTest, SetupRefusals) {
    QEngGenericHeader g8 = image_header(8, 1, 0, 0, 8, 4), g8b = image_header(8, 1, 0, 0, 8, 4);
    QEngGenericHeader g16 = image_header(16, 1, 0, 0, 8, 4);
    QEngGenericHeader rgb = image_header(8, 3, 0, 0, 8, 4), one_sep = image_header(8, 1, 0, 0, 8, 4);
    QEngGenericHeader g4 = image_header(4, 1, 0, 0, 8, 4);
    QEngGenericHeader info = g8b;
    info.type = QENG_HDR_TYPE_INFO;
    QEngGenericHeader coded = g8b;
    coded.compression = QENG_COMP_JPEG;
    QEngGenericHeader mixed = image_header(8, 2, 0, 0, 8, 4);
    mixed.bitsPerSample[1] = 16;
    QEngGenericHeader frame = g8b;
    frame.interleave = QENG_INTERLEAVE_FRAME;
    // Eight samples of 8 bits need 8 bytes, so a line of 4 can't hold them.
    QEngGenericHeader short_line = g8b;
    short_line.bytesPerLine[0] = 4;
    // One refused set-up and the exact message it must give. A null sec means that only one input
    // is passed at all.
    struct Refusal {
        const char* what;
        QEngHeaderStruct* pri;
        QEngHeaderStruct* sec;
        Args args;
        const char* message;
    };
    using optest::hs;
    // Some entries break more than one rule, and their message fixes the order of the checks. The
    // 4-bit primary, for example, also differs in depth from its 8-bit secondary, yet the
    // complaint must be about the 4 bits, so each image is judged before the two are compared. The
    // two bad equations, one cut off and one nested 10001 deep, must end in the same parse error.
    Refusal refusals[] = {
        {"one input", hs(g8), nullptr, Args(), "QE-120: Requires two input headers."},
        {"not an image", hs(info), hs(g8b), Args(), "QE-04: Expected an image type"},
        {"coded", hs(g8), hs(coded), Args(), "QE-04: Needs uncompressed image"},
        {"4 bits", hs(g4), hs(g8), Args(), "QE-04: Image must have a bit depth of 8, 16 or 32 bits/sep."},
        {"mixed depths", hs(mixed), hs(g8), Args(), "QE-04: Image must have uniform bit depths."},
        {"frame interleave", hs(g8), hs(frame), Args(), "QE-04: Image must be scanline or pixel interleaved."},
        {"short lines", hs(short_line), hs(g8), Args(), "QE-04: Image lines are shorter than their samples."},
        {"depths differ", hs(g8), hs(g16), Args(), "QE-04: The primary and secondary image must have the same bit depths."},
        {"window and fwindow", hs(g8), hs(g8b), Args().window("window:wi", 0, 0, 2, 2).fwindow("fwindow:wf", 0, 0, 1, 1),
         "QE-02: Can't specify both window and fwindow."},
        {"negative fwindow", hs(g8), hs(g8b), Args().fwindow("fwindow:wf", 0, 0, -0.5, 1), "QE-02: Bad fwindow given."},
        {"x and fx", hs(g8), hs(g8b), Args().integer("x:i", 1).real("fx:f", 0.5), "QE-02: Cannot specify both x and fx"},
        {"y and fy", hs(g8), hs(g8b), Args().integer("y:i", 1).real("fy:f", 0.5), "QE-02: Cannot specify both y and fy"},
        {"pinx and fpinx", hs(g8), hs(g8b), Args().integer("pinx:i", 1).real("fpinx:f", 0.5),
         "QE-02: Cannot specify both pinx and fpinx"},
        {"piny and fpiny", hs(g8), hs(g8b), Args().integer("piny:i", 1).real("fpiny:f", 0.5),
         "QE-02: Cannot specify both piny and fpiny"},
        {"operator", hs(g8), hs(g8b), Args().text("operator:s", "POW"), "QE-02: Invalid operation given."},
        {"zero beta", hs(g8), hs(g8b), Args().text("operator:s", "DIV").real("beta:f", 0),
         "QE-02: The zero beta will cause a divide by zero."},
        {"equation", hs(g8), hs(g8b), Args().text("equation:s", "PRI +"), "QE-02: Error parsing equation."},
        {"deep equation", hs(g8), hs(g8b), Args().text("equation:s", std::string(10001, '(') + "1" + std::string(10001, ')')),
         "QE-02: Error parsing equation."},
        {"secondary lacks the separation", hs(rgb), hs(one_sep), Args().text("operator:s", "ADD"),
         "QE-04: The secondary image has no separation 2 to combine."},
        {"malformed seps", hs(g8), hs(g8b), Args().integers("seps:#i", {}), "QE-02: Error parsing arguments."},
    };
    for (Refusal& f : refusals) {
        SCOPED_TRACE(f.what);
        // The inputs carry no data, because the refusal has to come from the headers and arguments
        // alone.
        std::vector<combinetest::Input> ins = {{f.pri, {}, 0}};
        if (f.sec != nullptr) ins.push_back({f.sec, {}, 0});
        const auto r = run("math", f.args, ins);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, f.message);
    }
    // The secondary's missing separation is no refusal where nothing is combined.
    const auto passed = run("math", Args().text("operator:s", "ADD").integer("x:i", 100),
                            {{hs(rgb), Bytes(96, 1), 0}, {hs(one_sep), Bytes(32, 2), 0}});
    // With x at 100 the secondary starts to the right of the 8-sample primary, so the two never
    // overlap. The 96 bytes (8 samples, 3 separations, 4 rows) must come out as they went in.
    EXPECT_EQ(passed.init, 1) << passed.message;
    EXPECT_EQ(passed.out, Bytes(96, 1));
}

TEST_F(MathTest, SecondaryEndingShort) {
    // The secondary's header promises 6 rows; 3 come. The rows it lacks keep the primary.
    QEngGenericHeader ph = image_header(8, 1, 0, 0, 4, 6), sh = image_header(8, 1, 0, 0, 4, 6);
    // 24 bytes are all six rows of the primary, and 12 bytes are just three rows of the secondary.
    const Bytes pri(24, 10), sec(12, 5);
    for (unsigned step : {0u, 1u, 2u}) {
        SCOPED_TRACE("chunks of " + std::to_string(step));
        const auto r = run("math", Args().text("operator:s", "ADD"), {{optest::hs(ph), pri, step}, {optest::hs(sh), sec, step}});
        ASSERT_EQ(r.init, 1);
        // The output must still be completed: it is the primary's end that ends it, and a
        // secondary that stops early must not leave it waiting.
        EXPECT_TRUE(r.ended);
        Bytes want(24, 10);
        // Rows 0 to 2 had a secondary, so they hold 10 + 5 = 15; rows 3 to 5 stay at 10.
        std::fill(want.begin(), want.begin() + 12, 15);
        EXPECT_EQ(r.out, want);
    }
}

// A secondary as wide as the primary, every separation combined: runs of whole lines that
// must stop where the overlap (or a window as wide) starts and ends and at the chunks' edges, at 8 and 16 bits in
// both interleaves, with unpadded and padded lines.
TEST_F(MathTest, WholeLineRuns) {
    // Where the secondary goes: its row 0 lands on row y of the primary, which may be negative,
    // and it has sh rows.
    struct Placement {
        int y;
        unsigned sh;
        int window_y, window_height;  // a window of the full width, or none for a height of 0
    };
    // Against the primary's 50 rows these combine rows 17 to 36 (an overlap inside), 0 to 24 (the
    // secondary's first 5 rows are cut off), 40 to 49 (its last 20 are cut off) and 12 to 31 (cut
    // by the window alone).
    const Placement placements[] = {{17, 20, 0, 0}, {-5, 30, 0, 0}, {40, 30, 0, 0}, {0, 50, 12, 20}};
    struct Steps {
        unsigned pri, sec;
    };
    const Steps chunkings[] = {{0, 0}, {1, 3}, {7, 5}, {16, 16}};
    constexpr unsigned ph = 50, seps = 3;
    unsigned seed = 46;
    // A linear congruential generator with a fixed seed, so each run of the test sees the same
    // data. Unsigned overflow wraps by definition, and the low 8 bits are shifted out because they
    // repeat after very few steps. The seed carries on from one combination to the next.
    auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    for (unsigned depth : {8u, 16u})
        for (unsigned width : {64u, 9u})
            for (int inter : {QENG_INTERLEAVE_SCANLINE, QENG_INTERLEAVE_PIXEL})
                for (const Placement& pl : placements) {
                    QEngGenericHeader h = image_header(depth, seps, 0, 0, width, ph, inter);
                    QEngGenericHeader hsec = image_header(depth, seps, 0, 0, width, pl.sh, inter);
                    const std::size_t line = combinetest::line_bytes(optest::hs(h));
                    Bytes a(line * ph), b(line * pl.sh);
                    // The whole buffers are filled, padding included, so that padding has
                    // recognisable contents as well.
                    for (auto& v : a) v = std::uint8_t(next());
                    for (auto& v : b) v = std::uint8_t(next());
                    // Samples are the first depth/8 * width * seps bytes of a line in either
                    // interleave here (scanline separations are padded alike).
                    Bytes want = a;
                    const std::size_t sb = depth / 8, sep_bytes = line / seps;
                    for (unsigned y = 0; y < ph; ++y) {
                        // The secondary's row for primary row y: with y placed at -5, row 0 takes
                        // secondary row 5. Rows outside the secondary or the window are skipped
                        // and keep the primary's bytes from the copy.
                        const int sy = int(y) - pl.y;
                        if (sy < 0 || sy >= int(pl.sh)) continue;
                        if (pl.window_height > 0 && (int(y) < pl.window_y || int(y) >= pl.window_y + pl.window_height))
                            continue;
                        for (unsigned k = 0; k < seps; ++k)
                            for (unsigned x = 0; x < width; ++x) {
                                // Pixel interleave puts the separations of a sample side by side;
                                // scanline interleave gives each separation its own stretch of
                                // sep_bytes, padding included.
                                const std::size_t at = inter == QENG_INTERLEAVE_PIXEL ? (x * seps + k) * sb
                                                                                      : k * sep_bytes + x * sb;
                                unsigned p = a[y * line + at], s = b[std::size_t(sy) * line + at];
                                if (depth == 16) {
                                    // 16-bit samples are put together low byte first, which is
                                    // their order in memory on a little-endian machine, and split
                                    // the same way below.
                                    p |= unsigned(a[y * line + at + 1]) << 8;
                                    s |= unsigned(b[std::size_t(sy) * line + at + 1]) << 8;
                                }
                                // The sum is taken in a wider type and then clamped: at 8 bits 200
                                // + 100 gives 255, not 44.
                                const unsigned v = std::min(p + s, depth == 8 ? 255u : 65535u);
                                // Only sample bytes are written here, so want keeps the primary's
                                // padding, and the comparison of whole buffers requires the
                                // operation to pass that padding through unchanged.
                                want[y * line + at] = std::uint8_t(v);
                                if (depth == 16) want[y * line + at + 1] = std::uint8_t(v >> 8);
                            }
                    }
                    for (const Steps& st : chunkings) {
                        SCOPED_TRACE(std::to_string(depth) + " bits, width " + std::to_string(width) +
                                     (inter == QENG_INTERLEAVE_PIXEL ? " pixel" : " scanline") + ", y " +
                                     std::to_string(pl.y) + ", chunks of " + std::to_string(st.pri) + " and " +
                                     std::to_string(st.sec));
                        Args args = Args().text("operator:s", "ADD").integer("y:i", pl.y);
                        // A height of 0 marks a placement without a window, so the argument is
                        // then left out rather than given as an empty window.
                        if (pl.window_height > 0)
                            args.window("window:wi", 0, pl.window_y, int(width), pl.window_height);
                        const auto r = run("math", args, {{optest::hs(h), a, st.pri}, {optest::hs(hsec), b, st.sec}});
                        ASSERT_EQ(r.init, 1) << r.message;
                        EXPECT_EQ(r.out, want);
                    }
                }
}

TEST_F(MathTest, EachImageOfAStreamStartsAfresh) {
    // Two images: the secondary, placed at row 1, is combined with rows 1 and 2 of each.
    QEngGenericHeader ph = image_header(8, 1, 0, 0, 3, 4), sh = image_header(8, 1, 0, 0, 3, 2);
    // Each buffer holds two images back to back: 12 bytes apiece for the primary and 6 for the
    // secondary.
    Bytes pri(24), sec(12);
    for (std::size_t i = 0; i < pri.size(); ++i) pri[i] = std::uint8_t(i);
    for (std::size_t i = 0; i < sec.size(); ++i) sec[i] = std::uint8_t(100 + i);
    Bytes want = pri;
    for (unsigned img = 0; img < 2; ++img)
        for (unsigned r = 0; r < 2; ++r)
            for (unsigned x = 0; x < 3; ++x)
                want[img * 12 + (r + 1) * 3 + x] = std::uint8_t(pri[img * 12 + (r + 1) * 3 + x] + sec[img * 6 + r * 3 + x]);
    for (unsigned step : {0u, 1u, 3u}) {
        SCOPED_TRACE("chunks of " + std::to_string(step));
        combinetest::Input a{optest::hs(ph), pri, step}, b{optest::hs(sh), sec, step};
        // A row count or placement carried over from the first image would shift the second
        // secondary, and the expected rows would no longer match.
        a.images = b.images = 2;
        const auto r = run("math", Args().text("operator:s", "ADD").integer("y:i", 1), {a, b});
        ASSERT_EQ(r.init, 1) << r.message;
        EXPECT_EQ(r.out, want);
    }
}

}  // namespace

// At 8 bits every (primary, secondary) pair, with the operators at their defaults and at
// other arguments and with equations, gives the value of the formula, whether the line is
// done by a byte rule (scanline, with runs that end past and short of sixteen) or by the
// table (a pixel-interleaved separation, one sample in two).
TEST_F(MathTest, EveryEightBitPair) {
    using imgforge::mathop::Op;
    // The arguments handed to the operation, next to the values they should resolve to. The
    // defaults are written out on purpose: CMP without arguments must behave as scale -0.5 and
    // bias 127, and CMP with only a scale keeps the 127.
    struct Case {
        Args args;
        Op op;
        double scale, bias, alpha, beta;
        const char* equation;
    };
    const Case cases[] = {
        {Args().text("operator:s", "ADD"), Op::add, 1, 0, 1, 1, nullptr},
        {Args().text("operator:s", "SUB"), Op::sub, 1, 0, 1, 1, nullptr},
        {Args().text("operator:s", "CMP"), Op::cmp, -0.5, 127, 1, 1, nullptr},
        {Args().text("operator:s", "CMP").real("scale:f", 1), Op::cmp, 1, 127, 1, 1, nullptr},
        {Args().text("operator:s", "MUL"), Op::mul, 1, 0, 1, 1, nullptr},
        {Args().text("operator:s", "DIV"), Op::div, 1, 0, 1, 1, nullptr},
        {Args().text("operator:s", "MIN"), Op::min, 1, 0, 1, 1, nullptr},
        {Args().text("operator:s", "MAX").real("alpha:f", 2), Op::max, 1, 0, 2, 1, nullptr},
        {Args().text("operator:s", "ADD").real("scale:f", 0.5), Op::add, 0.5, 0, 1, 1, nullptr},
        {Args().text("operator:s", "SUB").integer("offset:i", 0).real("beta:f", -1), Op::sub, 1, 0, 1, -1, nullptr},
        {Args().text("operator:s", "AND"), Op::bit_and, 1, 0, 1, 1, nullptr},
        {Args().text("operator:s", "NAND"), Op::bit_nand, 1, 0, 1, 1, nullptr},
        {Args().text("operator:s", "OR"), Op::bit_or, 1, 0, 1, 1, nullptr},
        {Args().text("operator:s", "NOR"), Op::bit_nor, 1, 0, 1, 1, nullptr},
        {Args().text("operator:s", "XOR"), Op::bit_xor, 1, 0, 1, 1, nullptr},
        {Args().text("operator:s", "XNOR"), Op::bit_xnor, 1, 0, 1, 1, nullptr},
        {Args().text("equation:s", "PRI+SEC"), Op::equation, 1, 0, 1, 1, "PRI+SEC"},
        {Args().text("equation:s", "SEC"), Op::equation, 1, 0, 1, 1, "SEC"},
        {Args().text("equation:s", "(PRI+SEC)/2"), Op::equation, 1, 0, 1, 1, "(PRI+SEC)/2"},
        {Args().text("equation:s", "fabs(PRI-SEC)"), Op::equation, 1, 0, 1, 1, "fabs(PRI-SEC)"},
        {Args().text("equation:s", "sqrt(PRI*SEC) + 0.49999999999999994"), Op::equation, 1, 0, 1, 1,
         "sqrt(PRI*SEC) + 0.49999999999999994"},
    };
    // Primary row y holds y, secondary column x holds x. Placed 3 columns to the left, the
    // secondary leaves the last 3 columns of a row the primary's (only the first separation
    // is combined); placed at 0 with every separation combined, each line and the lines
    // that follow it are one run.
    constexpr unsigned side = 256;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.equation != nullptr ? c.equation : "operator");
        imgforge::mathop::Params params{c.op, c.scale, c.bias, c.alpha, c.beta};
        // Operator cases still need something that compiles, so they get "0", which is never
        // evaluated for them.
        imgforge::equation::Compiled program = imgforge::equation::compile(c.equation != nullptr ? c.equation : "0");
        // The expected value comes from the library's own functions for single samples. This test
        // therefore holds the processing of whole lines to those functions; it does not check the
        // formulas themselves independently.
        auto want = [&](unsigned p, unsigned s) -> unsigned {
            if (c.op == Op::equation) return unsigned(imgforge::mathop::to_sample(
                imgforge::equation::mathEvaluate(&program.program, p, s), 255));
            // The complementing operators also set the bits above the sample, as NOR of 0 and 0
            // does, so the result is cut to 8 bits.
            if (imgforge::mathop::is_bitwise(c.op)) return imgforge::mathop::bitwise(c.op, p, s) & 255u;
            return unsigned(imgforge::mathop::to_sample(imgforge::mathop::combine_value(params, p, s), 255));
        };
        // Bit 0 of the variant selects pixel interleave, and variants 2 and 3 combine every
        // separation with no shift. Variants 0 and 1 shift by 3 and combine only the first
        // separation.
        for (int variant = 0; variant < 4; ++variant) {
            const bool whole = variant >= 2, pixel = (variant & 1) != 0;
            const unsigned shift = whole ? 0 : 3;
            const unsigned seps = pixel ? 2 : 1;
            const int inter = pixel ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE;
            QEngGenericHeader ph = image_header(8, seps, 0, 0, side, side, inter);
            QEngGenericHeader sh = image_header(8, seps, 0, 0, side, side, inter);
            Bytes a(side * side * seps), b(side * side * seps);
            for (unsigned y = 0; y < side; ++y)
                for (unsigned x = 0; x < side; ++x)
                    for (unsigned k = 0; k < seps; ++k) {
                        // With rows as primary values and columns as secondary values, one 256 by
                        // 256 image holds all 65536 pairs. The shifted variants lose secondary
                        // values 0 to 2 off the left edge, and the unshifted ones cover them.
                        a[(y * side + x) * seps + k] = std::uint8_t(y);
                        b[(y * side + x) * seps + k] = std::uint8_t(x);
                    }
            // Each variant adds its own placement and separations, so it starts from a copy of the
            // case's arguments.
            Args args = c.args;
            args.integer("x:i", -int(shift));
            // Separations are numbered from 1 in this argument, so this picks the samples at
            // offset 0 of each pixel.
            if (!whole) args.integers("seps:#i", {1});
            const auto r = run("math", args, {{optest::hs(ph), a, 64}, {optest::hs(sh), b, 64}});
            ASSERT_EQ(r.init, 1) << r.message;
            ASSERT_EQ(r.out.size(), a.size());
            unsigned wrong = 0;
            for (unsigned y = 0; y < side; ++y)
                for (unsigned x = 0; x < side; ++x) {
                    const std::size_t at = std::size_t(y * side + x) * seps;
                    // Output column x takes secondary column x + shift. With a shift of 3, column
                    // 252 still meets column 255, while 253 to 255 have no secondary and keep the
                    // primary's y.
                    const unsigned expect = x + shift < side ? want(y, x + shift) : y;
                    // Each mismatch is counted but only the first five are printed, since a broken
                    // rule could otherwise report tens of thousands. The increment sits after the
                    // comparison so that matching samples don't count.
                    if (r.out[at] != expect && wrong++ < 5)
                        ADD_FAILURE() << (pixel ? "pixel" : "scanline") << " pair " << y << ", " << x + shift << ": "
                                      << unsigned(r.out[at]) << " for " << expect;
                    // The second separation is combined only in the whole variant. In the other it
                    // must still be the primary's y, which catches a rule that writes over its
                    // neighbours.
                    if (pixel && r.out[at + 1] != (whole ? expect : y) && wrong++ < 5)
                        ADD_FAILURE() << "separation 2 at " << x << ": " << unsigned(r.out[at + 1]);
                }
            EXPECT_EQ(wrong, 0u);
        }
    }
}

// The image checksum that self-test pipelines end in: CRC-16/ARC's table driven by a left
// shift, over each separation's significant bytes of every line, then the four bytes of
// their sum modulo 2^28, least significant first.
unsigned pipeline_crc(const QEngGenericHeader& h, const Bytes& data) {
    // The table is built once, on the first call, and shared by later ones.
    static const auto table = [] {
        std::vector<unsigned> t(256);
        for (unsigned i = 0; i < 256; ++i) {
            unsigned c = i;
            // Eight right shifts, each folding in the polynomial when a 1 drops out. Entry 1, for
            // instance, ends as 0xC0C1.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xA001u : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    unsigned crc = 0;
    std::uint32_t sum = 0;
    // The mask keeps crc within 16 bits, so crc >> 8 is at most 255 and, with b a single byte, the
    // index stays inside the table's 256 entries.
    auto add = [&](unsigned b) { crc = ((crc << 8) & 0xFFFFu) ^ table[(crc >> 8) ^ b]; };
    std::size_t at = 0;
    for (unsigned y = 0; y < h.dims[1]; ++y)
        for (unsigned k = 0; k < h.imageParts; ++k) {
            // Only dims[0] bytes of a line are read, which takes one byte per sample and scanline
            // interleave for granted. The step by bytesPerLine afterwards jumps over any padding,
            // so padding doesn't affect the checksum.
            for (unsigned x = 0; x < h.dims[0]; ++x) {
                add(data[at + x]);
                sum = (sum + data[at + x]) & 0x0FFFFFFFu;
            }
            at += h.bytesPerLine[k];
        }
    for (int k = 0; k < 4; ++k) add((sum >> (8 * k)) & 255u);
    return crc;
}

// "pattern -gaussian 0 255 255 255 0 0": sample 0 rises from 0 to 255 at the centre,
// samples 1 and 2 fall from 255 to 0; radii a third of the size.
Bytes gaussian_pattern(const QEngGenericHeader& h) {
    // The integer divisions matter to the exact figure: 512 gives a centre of 256 and a radius of
    // 170. Width and height must be at least 3, as a smaller size makes a radius of 0, which the
    // table divides by.
    const int w = int(h.dims[0]), ht = int(h.dims[1]), cx = w / 2, cy = ht / 2, rx = w / 3, ry = ht / 3;
    auto table = [](int n, int c, int r) {
        std::vector<double> g(static_cast<std::size_t>(n));
        // This is exp(-d * d / (2 * r * r)) written as a power of two: 1 at the centre and about
        // 0.61 at a distance of one radius. The two-dimensional bell is the product of a row
        // factor and a column factor, so two short tables are enough.
        for (int i = 0; i < n; ++i) g[std::size_t(i)] = std::exp2(-double(i - c) * (i - c) / (2.0 * r * r) * M_LOG2E);
        return g;
    };
    const std::vector<double> gx = table(w, cx, rx), gy = table(ht, cy, ry);
    const int from[3] = {0, 255, 255}, to[3] = {255, 0, 0};
    // The buffer starts as zeros, so padding that the loop steps over stays 0.
    Bytes data(std::size_t(QEngHeaderGetTotalBytes(reinterpret_cast<const QEngHeaderStruct*>(&h))) * std::size_t(ht));
    std::size_t at = 0;
    for (int y = 0; y < ht; ++y)
        for (unsigned k = 0; k < 3; ++k) {
            for (int x = 0; x < w; ++x) {
                // Adding 0.5 before the cut to an integer rounds to nearest. At the centre sample
                // 0 is 0.5 + 255, cut to 255, and samples 1 and 2 are 255.5 - 255 = 0.5, cut to 0.
                const int v = int(from[k] + 0.5 + (to[k] - from[k]) * gy[std::size_t(y)] * gx[std::size_t(x)]);
                data[at + std::size_t(x)] = std::uint8_t(std::clamp(v, 0, 255));
            }
            at += h.bytesPerLine[k];
        }
    return data;
}

// The descriptor's self-test as far as it runs here. Its pattern and checksum are made as
// those operations define them and first held to the pattern's own self-test figure
// (31808 at 512 x 512). Its secondary, a file of the system's test data, is not part of
// this system, so an RGB image made here stands in for it; the figure for that pair is the
// NumPy model's of CMP over the same samples.
TEST_F(MathTest, SelfTestPipeline) {
    ASSERT_NE(imgforge::mathop::descriptor.tests, nullptr);
    EXPECT_STREQ(imgforge::mathop::descriptor.tests[0],
                 "pattern -gaussian 0 255 255 255 0 0 -dimensions 458 512 : math -infile %data/tests/tovik.int -op cmp "
                 ": crc -expect 57025 58560");
    // The two helpers are proved on a known figure first, so that a wrong checksum at the end
    // points to the operation and not to them.
    const QEngGenericHeader square = image_header(8, 3, 0, 0, 512, 512);
    EXPECT_EQ(pipeline_crc(square, gaussian_pattern(square)), 31808u);

    QEngGenericHeader ph = image_header(8, 3, 0, 0, 458, 512), sh = image_header(8, 3, 0, 0, 458, 512);
    const Bytes pattern = gaussian_pattern(ph);
    Bytes stand_in(pattern.size());
    std::size_t at = 0;
    for (unsigned y = 0; y < 512; ++y)
        for (unsigned k = 0; k < 3; ++k) {
            // The values are cut to their low 8 bits, so each separation gets a different wrapping
            // pattern. At x 100, y 200 they are 500 cut to 244, 100 ^ 200 = 172, and 625 cut to
            // 113.
            for (unsigned x = 0; x < 458; ++x)
                stand_in[at + x] = std::uint8_t(k == 0 ? 3 * x + y : k == 1 ? x ^ y : (x * y) >> 5);
            at += sh.bytesPerLine[k];
        }
    const auto r = run("math", Args().text("operator:s", "cmp"), {{optest::hs(ph), pattern, 32}, {optest::hs(sh), stand_in, 32}});
    ASSERT_EQ(r.init, 1) << r.message;
    // The checksum indexes the output by the header's sizes, so a short output has to stop the
    // test here.
    ASSERT_EQ(r.out.size(), pattern.size());
    EXPECT_EQ(pipeline_crc(ph, r.out), 23233u);
}
