// The colour map operations run by name through the operation test kit: simplemap,
// levelsmap, diversemap, heckbertmap and octreemap against the NumPy models in
// colormap_model.py (palettes equal, sorted by unsigned R, G, B), in every feed; windows
// outside the image; the caller's buffer and count; levelsmap's file and its colormap
// failure; the header refusals in each operation's words; every allocation failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "analysis_support.h"
#include "optest.h"
#include "qeng_layout.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// The list is built once, on the first call, and kept for the life of the process, so the
// references that case_named hands out stay valid in every test.
const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases =
        optest::model_cases("tests/imgforge/toolkit/analysis/colormap_model.py");
    return cases;
}

// Finds a case by its exact name. An unknown name records a failure but does not stop the test:
// the first case comes back so that the caller still has a valid reference, and later mismatches
// in that test may only follow from this one. The list must not be empty.
const optest::Case& case_named(const std::string& name) {
    for (const optest::Case& c : model_cases())
        if (c.name() == name) return c;
    ADD_FAILURE() << "no case " << name;
    return model_cases().front();
}

// Turns a model case's optional fields into the operation's argument words. A field the case lacks
// adds no words, so the operation runs with that option not given.
optest::Args args_of(const optest::Case& c) {
    optest::Args a;
    if (c.has("entries")) a.ints("entries:i", {int(c.number("entries"))});
    if (c.has("window")) {
        std::vector<int> v;
        for (long x : c.numbers("window")) v.push_back(int(x));
        a.ints("window:wi", v);
    }
    if (c.has("levels")) a.text("levels:s", c.at("levels"));
    // A flag stored as 0 counts as not given. The model's keys have no colon, so it is added here
    // to form the option word.
    for (const char* f : {"counts", "partial", "fast", "slow"})
        if (c.has(f) && c.number(f) != 0) a.flag((std::string(f) + ":").c_str());
    return a;
}

// The input image of a model case, 8 bits in each part. Keep parts declared before image: members
// are initialised in declaration order, and the image's initialiser reads parts.
struct Rgb {
    unsigned parts;
    analysis_test::Image image;
    explicit Rgb(const optest::Case& c)
        : parts(unsigned(c.number("parts"))),
          image(std::vector<unsigned>(parts, 8), parts, 0, unsigned(c.number("width")), unsigned(c.number("lines")), 0,
                false, c.bytes("samples")) {}
};

// Reads packed bytes as 32-bit integers in the machine's own byte order. The copy avoids alignment
// trouble; a tail shorter than 4 bytes is dropped, so 14 bytes give 3 values.
std::vector<std::int32_t> ints(const Bytes& b) {
    std::vector<std::int32_t> v(b.size() / 4);
    std::memcpy(v.data(), b.data(), v.size() * 4);
    return v;
}

class Colormap : public optest::EngineTest {};

TEST_F(Colormap, AgainstNumPyModels) {
    const auto& cases = model_cases();
    // The exact count makes a case lost from the model, or added to it, show up here instead of
    // passing unnoticed.
    ASSERT_EQ(cases.size(), 28u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        const optest::Op op(c.at("op"), args_of(c));
        Outcome r;
        // levelsmap computes its palette from its arguments alone, so it has no input to feed in
        // different chunk sizes. It is run once with an empty input list and its rows are compared
        // directly.
        if (c.at("op") == "levelsmap") {
            r = optest::run(op, std::vector<optest::Input>{}, 0);
            ASSERT_TRUE(r.ok()) << r.message;
            EXPECT_EQ(optest::first_difference(r.rows(), c.bytes("out")), "");
        } else {
            Rgb im(c);
            r = optest::expect_feeds(op, {im.image.input()}, c.bytes("out"));
        }
        ASSERT_EQ(r.outputs.size(), 1u);
        const QEngGenericHeader& h = r.header();
        EXPECT_EQ(h.type, QENG_HDR_TYPE_INFO);
        // Values on a palette line: simplemap gives one for each image part and one more with
        // counts, the others always three. With 3 parts and counts that is 4 values, or 16 bytes a
        // line.
        const unsigned per = c.at("op") == "simplemap" ? unsigned(c.number("parts")) + (c.has("counts") ? 1 : 0) : 3;
        EXPECT_EQ(h.bytesPerLine[0], 4 * per);
        EXPECT_EQ(r.outputs[0].lines, int(c.number("count")));
        EXPECT_TRUE(r.outputs[0].ended);
    }
}

TEST_F(Colormap, NamedEdgeCases) {
    // These checks read the model's own output and run no operation. They pin the model to values
    // known by hand, while AgainstNumPyModels ties the operations to the model.
    EXPECT_EQ(ints(case_named("heckbertmap one colour").bytes("out")), (std::vector<std::int32_t>{202, 202, 202}));
    EXPECT_EQ(ints(case_named("heckbertmap black and white").bytes("out")),
              (std::vector<std::int32_t>{2, 2, 2, 254, 254, 254}));
    EXPECT_EQ(ints(case_named("octreemap 128 and 129").bytes("out")),
              (std::vector<std::int32_t>{128, 128, 128, 129, 128, 128}));
    EXPECT_EQ(ints(case_named("octreemap halves up").bytes("out")), (std::vector<std::int32_t>{2, 3, 4}));
    // Shows the unsigned order: red 12 comes before red 128. Taken as a signed byte, 128 would be
    // -128 and its line would come first.
    EXPECT_EQ(ints(case_named("diversemap two colours").bytes("out")),
              (std::vector<std::int32_t>{12, 248, 4, 128, 0, 64}));
    EXPECT_EQ(case_named("diversemap 300 cells, 256 entries").number("count"), 256);
    EXPECT_EQ(case_named("levelsmap 2 2 2").number("count"), 8);
    EXPECT_EQ(case_named("octreemap exact colours").number("count"), 5);
    // Only an upper bound, since pruning may leave fewer colours than the limit.
    EXPECT_LE(case_named("octreemap pruning").number("count"), 256);
    // partial: the popular cell weighs no more than the others, so both boxes differ.
    EXPECT_NE(case_named("heckbertmap partial").bytes("out"), case_named("heckbertmap counts").bytes("out"));
    for (const char* op : {"simplemap", "diversemap", "heckbertmap", "octreemap"})
        EXPECT_EQ(case_named(std::string(op) + " window outside").number("count"), 0) << op;
}

TEST_F(Colormap, CallersBufferAndCount) {
    for (const char* name : {"diversemap random", "heckbertmap random", "octreemap random 16"}) {
        SCOPED_TRACE(name);
        const optest::Case& c = case_named(name);
        Rgb im(c);
        // Room for 256 colours of three bytes, filled with a marker value so that a write past the
        // palette can be seen.
        std::vector<unsigned char> buffer(256 * 3, 0xEE);
        int length = -1;
        optest::Args a = args_of(c);
        // Each option is a keyword, its pointer and a closing 0. Both pointers refer to locals of
        // this loop pass, which outlive the run below.
        a.raw({reinterpret_cast<QEngWord>("colormap:v"), reinterpret_cast<QEngWord>(buffer.data()), 0,
               reinterpret_cast<QEngWord>("length:v"), reinterpret_cast<QEngWord>(&length), 0});
        const Outcome r = optest::run(optest::Op(c.at("op"), a), im.image.input(), 5);
        ASSERT_TRUE(r.ok()) << r.message;
        // With a caller's buffer the palette goes there only, and no output image is made.
        EXPECT_TRUE(r.outputs.empty());
        ASSERT_EQ(length, int(c.number("count")));
        const std::vector<std::int32_t> want = ints(c.bytes("out"));
        for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ(int(buffer[k]), want[k]) << k;
        // The first byte after the palette must still hold the marker. The index lies inside the
        // buffer only while the case has fewer than 256 colours.
        EXPECT_EQ(buffer[want.size()], 0xEE);
    }
}

TEST_F(Colormap, LevelsmapFileAndFailure) {
    testsupport::TempDir dir;
    const std::string file = (dir / "levels.txt").string();
    int length = 0;
    optest::Args a;
    a.text("levels:s", "2 2 2").text("file:s", file);
    a.raw({reinterpret_cast<QEngWord>("length:v"), reinterpret_cast<QEngWord>(&length), 0});
    const Outcome r = optest::run(optest::Op("levelsmap", a), std::vector<optest::Input>{}, 0);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_TRUE(r.outputs.empty());
    EXPECT_EQ(length, 8);
    const Bytes text = testsupport::read_file(file);
    // One colour a line with blue changing fastest; two levels give 0 and 255 in each part, hence
    // 2 * 2 * 2 = 8 lines.
    EXPECT_EQ(std::string(text.begin(), text.end()),
              "0 0 0\n0 0 255\n0 255 0\n0 255 255\n255 0 0\n255 0 255\n255 255 0\n255 255 255\n");
    // The levels may also be written as a name with dashes and a suffix, giving the same palette
    // as "2 2 2".
    const Outcome spec = optest::run(optest::Op("levelsmap", optest::Args().text("levels:s", "2-2-2.cmap")),
                                     std::vector<optest::Input>{}, 0);
    EXPECT_EQ(spec.rows(), case_named("levelsmap 2 2 2").bytes("out"));
    // 7 * 7 * 7 would be 343 colours, "2 2" lacks a third level and "two" is no number. All three
    // give the same message, and the failure is looked for in process, not in init.
    for (const char* levels : {"7 7 7", "2 2", "two"}) {
        const Outcome bad = optest::run(optest::Op("levelsmap", optest::Args().text("levels:s", levels)),
                                        std::vector<optest::Input>{}, 0);
        EXPECT_EQ(bad.process, 0) << levels;
        EXPECT_EQ(bad.message, "QE-06: QEngLevelsMap: Error creating colormap values") << levels;
    }
    const Outcome none = optest::run(optest::Op("levelsmap"), std::vector<optest::Input>{}, 0);
    EXPECT_EQ(none.message, "QE-02: QEngLevelsMap: The levels operator must be given");
    const Outcome nofile = optest::run(
        optest::Op("levelsmap", optest::Args().text("levels:s", "2 2 2").text("file:s", "/nonexistent-dir/x")),
        std::vector<optest::Input>{}, 0);
    EXPECT_EQ(nofile.message, "QE-05: Error creating output file for colormap values.");
}

TEST_F(Colormap, HeaderRefusals) {
    struct Case {
        const char* op;
        unsigned depth, parts;
        int interleave, compression, second_depth;
        const char* message;
    };
    // Messages are compared exactly, including the one or two spaces after the colon, which differ
    // between operations.
    const Case cases[] = {
        {"octreemap", 8, 3, QENG_INTERLEAVE_PIXEL, 0, 8, "QE-04: QEngOctreeMap:  Needs scanline interleave"},
        {"simplemap", 8, 3, QENG_INTERLEAVE_PIXEL, 0, 8, "QE-04: QEngSimpleMap: Needs scanline interleave"},
        {"heckbertmap", 8, 3, 0, 1, 8, "QE-04: QEngHeckbertMap:  Needs uncompressed image"},
        {"diversemap", 16, 3, 0, 0, 16, "QE-04: QEngDiverseMap: Image must have a bit depth of 8 bits."},
        {"simplemap", 8, 2, 0, 0, 4, "QE-04: QEngSimpleMap: All input image channels must have the same bit depths."},
        {"octreemap", 8, 2, 0, 0, 8, "QE-04: QEngOctreeMap: Image must have three image parts."},
        {"heckbertmap", 8, 1, 0, 0, 8, "QE-04: QEngHeckbertMap: Image must have three image parts."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        QEngGenericHeader h = optest::raster(c.depth, c.parts, 4, 4, c.interleave);
        h.compression = c.compression;
        // Gives the second part its own depth, which makes the mixed 8 and 4 bit row; a one-part
        // header has no second entry to set.
        if (c.parts > 1) h.bitsPerSample[1] = unsigned(c.second_depth);
        const Outcome r = optest::run(optest::Op(c.op), optest::Input{optest::hs(h), Bytes(optest::line_bytes(h) * 4)}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    const Outcome none = optest::run(optest::Op("diversemap"), std::vector<optest::Input>{}, 0);
    EXPECT_EQ(none.message, "QE-120: QEngDiverseMap:  Expected 1 headers but got 0.");
    optest::HeaderPtr info = optest::info_header({"color:iii"}, 12);
    const Outcome r = optest::run(optest::Op("octreemap"), optest::Input{info.get(), Bytes(12), 12}, 0);
    EXPECT_EQ(r.message, "QE-04: QEngOctreeMap: Image is non-QEngine type");
    QEngGenericHeader h = optest::raster(8, 3, 4, 4);
    // The fwindow words carry the address of each double, not its value, so the array has to stay
    // alive until the run has read them.
    static double f[4] = {0, 0, 1, 1};
    optest::Args both(optest::Words{reinterpret_cast<QEngWord>("fwindow:wf"), reinterpret_cast<QEngWord>(&f[0]),
                                    reinterpret_cast<QEngWord>(&f[1]), reinterpret_cast<QEngWord>(&f[2]),
                                    reinterpret_cast<QEngWord>(&f[3]), 0});
    both.ints("window:wi", {0, 0, 2, 2});
    const Outcome w = optest::run(optest::Op("heckbertmap", both), optest::Input{optest::hs(h), Bytes(48)}, 0);
    EXPECT_EQ(w.message, "QE-02: QEngHeckbertMap: Can't specify both window and fwindow.");
}

TEST_F(Colormap, AllocationWalk) {
    for (const char* name : {"simplemap 2 of 5, counts", "heckbertmap random", "octreemap random 16", "levelsmap 2 2 2"}) {
        SCOPED_TRACE(name);
        const optest::Case& c = case_named(name);
        // levelsmap has no image, so it must be walked with an empty input list before an Rgb is
        // built from the case.
        if (c.at("op") == "levelsmap") {
            EXPECT_TRUE(optest::walk_allocations(optest::Op(c.at("op"), args_of(c)), {}, 0).completed);
            continue;
        }
        Rgb im(c);
        EXPECT_TRUE(optest::walk_allocations(optest::Op(c.at("op"), args_of(c)), {im.image.input()}, 7).completed);
    }
}

}  // namespace
