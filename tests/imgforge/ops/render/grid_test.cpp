// The grid operation against its NumPy model (grid_model.py) at 1, 4 and 8 bits, grey and
// RGB with a mask, in both interleaves and every feed: spacings of each kind, the value
// maps, windows (clipped; the whole-image region writes nothing past a line, which the
// sanitizer build watches), samples picked by "sep"; the refusals in their own words.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "optest.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "render_testing.h"

namespace {

using optest::Bytes;
using optest::Outcome;
using rendertest::held_arg;

// Real arguments: one word per value, pointing at the value, kept for the test program.
optest::Words reals(const char* spec, std::vector<double> values) {
    // A deque keeps its elements where they are when push_back grows it, so the addresses handed
    // out by earlier calls still point at their values. A vector here could move them and leave
    // those words dangling. The spec goes in as a bare pointer too, so it must outlive the
    // arguments, as the string literals passed here do.
    static std::deque<double> held;
    optest::Words w{reinterpret_cast<QEngWord>(spec)};
    for (double v : values) {
        held.push_back(v);
        w.push_back(reinterpret_cast<QEngWord>(&held.back()));
    }
    // The closing 0 word ends this entry, which lets several entries be chained in one Args with
    // raw().
    w.push_back(0);
    return w;
}

// One case told twice: args goes to the operation, fields to the NumPy model. Nothing checks that
// the two agree, so a change to one needs the same change in the other.
struct Gridding {
    const char* what;
    optest::Args args;
    std::vector<std::pair<std::string, std::string>> fields;  // the model's view of args
};

// The aperiod case hands the operation 3.5 but tells the model 3, so it passes only if the
// fraction is dropped. In the sep case 9 lies past the four samples that the largest image here
// has, and on the grey images 2 matches nothing either.
std::vector<Gridding> griddings() {
    return {
        {"period 10", optest::Args().raw(reals("period:f", {10})), {{"period", "10"}, {"map", "contrast"}}},
        {"hort 20 with white", optest::Args().raw(reals("hort:f", {20})).flag("white:"), {{"hort", "20"}, {"map", "white"}}},
        {"vert 7.9 with black", optest::Args().raw(reals("vert:f", {7.9})).flag("black:"), {{"vert", "7.9"}, {"map", "black"}}},
        {"dimension 4 0", optest::Args().ints("dimension:ii", {4, 0}).flag("invert:"),
         {{"dimension", "4,0"}, {"map", "invert"}}},
        {"window 10 10 50 50, period 25", optest::Args().raw(reals("period:f", {25})).raw(held_arg<int>("window:wi", {10, 10, 50, 50})),
         {{"period", "25"}, {"window", "10,10,50,50"}, {"map", "contrast"}}},
        {"window past the edges, aperiod 3 4, rolled 100",
         optest::Args().raw(reals("aperiod:ff", {3.5, 4})).ints("rolled:i", {100}).raw(
             held_arg<int>("window:wi", {50, 40, 100, 100})),
         {{"aperiod", "3,4"}, {"window", "50,40,100,100"}, {"map", "rolled"}, {"level", "100"}}},
        {"sep 2, gray 77", optest::Args().raw(reals("period:f", {6})).ints("sep:#i", {2, 9}).ints("gray:i", {77}),
         {{"period", "6"}, {"sep", "2,9"}, {"map", "gray"}, {"level", "77"}}},
    };
}

class GridOp : public optest::EngineTest {};

TEST_F(GridOp, AgainstTheNumPyModel) {
    constexpr unsigned width = 70, lines = 61;
    const auto all = griddings();
    // Three layouts at three depths give nine rounds of seven cases, 63 in all. Each round calls
    // the model once for its whole batch.
    for (unsigned parts : {1u, 3u})
        for (int interleave : {QENG_INTERLEAVE_SCANLINE, QENG_INTERLEAVE_PIXEL})
            for (unsigned bits : {1u, 4u, 8u}) {
                // With a single sample per pixel both interleaves lay the bytes out alike, so the
                // second round would only repeat the first.
                if (parts == 1 && interleave == QENG_INTERLEAVE_PIXEL) continue;
                QEngGenericHeader h = optest::raster(bits, parts, width, lines, interleave);
                h.photometry = parts == 3 ? QENG_COLOR_RGB_LINEAR : QENG_COLOR_GRAY_LINEAR;
                if (parts == 3 && interleave == QENG_INTERLEAVE_SCANLINE) {
                    h.maskParts = 1;
                    h.bitsPerSample[3] = bits;
                    // The line sizes from raster() were worked out without the mask. Clearing them
                    // has QEngHeaderFillInBytes compute them again for four samples.
                    for (auto& b : h.bytesPerLine) b = 0;
                    ASSERT_GT(QEngHeaderFillInBytes(optest::hs(h)), 0);
                }
                // Pixel interleave keeps all samples in one line, so there is one line size to
                // report; scanline has one for each sample, the mask included.
                const unsigned separations = interleave == QENG_INTERLEAVE_PIXEL ? 1 : parts + h.maskParts;
                std::vector<optest::Case> cases;
                // The fixed seed makes a failure repeatable, and it differs for each pair of depth
                // and part count: 1 bit grey gives 4, 8 bit RGB gives 27.
                std::mt19937 rng(bits * 3 + parts);
                for (const Gridding& g : all) {
                    optest::Case c;
                    c.set("name", std::string(g.what) + ", " + std::to_string(bits) + " bits, " + std::to_string(parts) +
                                      (interleave == QENG_INTERLEAVE_PIXEL ? " pixel" : " scanline"));
                    c.set("bits", long(bits));
                    c.set("image", long(parts));
                    c.set("mask", long(h.maskParts));
                    c.set("extra", 0L);
                    c.set("width", long(width));
                    c.set("lines", long(lines));
                    c.set("interleave", long(interleave));
                    std::vector<long> bytes;
                    for (unsigned s = 0; s < separations; ++s) bytes.push_back(long(h.bytesPerLine[s]));
                    c.set("bytes", bytes);
                    for (const auto& [k, v] : g.fields) c.set(k, v);
                    Bytes rows(optest::line_bytes(h) * lines);
                    // Random bytes fill the padding as well: 70 one-bit pixels need 9 bytes, which
                    // leaves at least 2 spare bits at the end of a line.
                    for (auto& b : rows) b = static_cast<unsigned char>(rng());
                    c.put("in", rows);
                    cases.push_back(std::move(c));
                }
                cases = rendertest::judged("grid_model.py", cases);
                // Results are matched to their arguments by position below, so a missing case must
                // stop the test here.
                ASSERT_EQ(cases.size(), all.size());
                for (std::size_t k = 0; k < cases.size(); ++k) {
                    SCOPED_TRACE(cases[k].name());
                    optest::expect_feeds(optest::Op("grid", all[k].args),
                                         {optest::Input{optest::hs(h), cases[k].bytes("in")}}, cases[k].bytes("out"));
                }
                QEHdrFree(h.rest);
            }
}

TEST_F(GridOp, Refusals) {
    struct Refusal {
        optest::Args args;
        const char* message;
    };
    // A spacing of 0.5 is refused in the same words as 0, and so is dimension 20 1 on this image
    // of 10 columns.
    const Refusal refusals[] = {
        {optest::Args().flag("white:"), "QE-02: Nothing for grid to do - no grid dimensions given."},
        {optest::Args().raw(reals("hort:f", {5})).raw(reals("vert:f", {5})),
         "QE-02: Use -period or -aperiod to specify both horizontal and vertical dimensions."},
        {optest::Args().raw(reals("period:f", {0})), "QE-02: Grid size cannot be 0."},
        {optest::Args().raw(reals("period:f", {0.5})), "QE-02: Grid size cannot be 0."},
        {optest::Args().ints("dimension:ii", {20, 1}), "QE-02: Grid size cannot be 0."},
    };
    for (const Refusal& f : refusals) {
        SCOPED_TRACE(f.message);
        QEngGenericHeader h = optest::raster(8, 1, 10, 5);
        const Outcome r = optest::run(optest::Op("grid", f.args), optest::Input{optest::hs(h), Bytes(50, 0)}, 0);
        // An init of -1 means the operation refused before any line was run. The message is
        // compared whole, so a change of wording fails the test.
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, f.message);
    }
    // Period 2 is a valid spacing, so only the 16-bit depth can cause this refusal; 10 x 5 samples
    // of 2 bytes make the 100 bytes.
    QEngGenericHeader deep = optest::raster(16, 1, 10, 5);
    const Outcome r = optest::run(optest::Op("grid", optest::Args().raw(reals("period:f", {2}))),
                                  optest::Input{optest::hs(deep), Bytes(100, 0)}, 0);
    EXPECT_EQ(r.init, -1);
    EXPECT_EQ(r.message, "QE-04: Image must have 1 to 8 bits per sample.");
}

}  // namespace
