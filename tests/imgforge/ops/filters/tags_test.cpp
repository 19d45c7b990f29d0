// tags: the five listings as the tag service reads the headers, family additions and
// deletions, set and unset against a NumPy model (tags_model.py), and the refusals.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "optest.h"
#include "qeng_hdr.h"
#include "qeng_tags.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// Adding families leaves definitions in the tag service that outlast a single test, so they are
// released after each one. That is done before the base class takes down its part, while the
// engine's set-up is still in place.
class Tags : public optest::EngineTest {
protected:
    void TearDown() override {
        QEngReleaseTagDefinitions();
        optest::EngineTest::TearDown();
    }
};

Bytes noise(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    Bytes b(n);
    for (auto& v : b) v = static_cast<unsigned char>(g());
    return b;
}

// A grey image with omega parts of the given depths; families placed by the tag service as
// (definition, channel, start bit).
struct Image {
    QEngGenericHeader h{};
    struct Family {
        const char* def;
        int channel, start;
    };
    // Part 0 is the grey image at 8 bits and the omega parts follow it, which is why omegas[k]
    // goes to bitsPerSample[1 + k]. A family's channel counts omega parts from 0 and leaves the
    // image part out.
    Image(unsigned width, unsigned lines, std::vector<unsigned> omegas, std::vector<Family> families = {}) {
        h = optest::raster(8, 1 + unsigned(omegas.size()), width, lines);
        h.imageParts = 1;
        h.extraParts = unsigned(omegas.size());
        for (std::size_t k = 0; k < omegas.size(); ++k) h.bitsPerSample[1 + k] = omegas[k];
        // Recomputed after the depths are changed, since raster was told 8 bits for every part and
        // line() would otherwise be too long for a 4-bit one.
        EXPECT_GE(QEngHeaderFillInBytes(optest::hs(h)), 0);
        // The service returns the part it used, so this checks that the family went where the test
        // asked. It gets the address of h.rest because it may have to put a new list there.
        for (const Family& f : families) EXPECT_EQ(QEngAddOmegaFamily(&h.rest, f.def, f.channel, f.start), f.channel);
    }
    // The object owns the header's section list. Copying is deleted below because two objects with
    // one list would free it twice.
    ~Image() { QEHdrFree(h.rest); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    // Points into this object, so an Input made from it is valid no longer than the Image.
    QEngHeaderStruct* get() { return optest::hs(h); }
    std::size_t line() { return optest::line_bytes(h); }
};

// Shape in bits 0-1 and Edge in bit 2 of the first omega part.
Image shaped(unsigned width, unsigned lines, unsigned omega_depth = 8) {
    // Two bits hold the values 1 to 3 for Round, Square and Star, with 0 left for no tag, so Edge
    // can start at bit 2 and bits 3 to 7 stay free. Returning the Image without a copy or move
    // constructor works because C++17 builds the result directly in the caller's object.
    return Image(width, lines, {omega_depth}, {{"Shape.2: Round Square Star", 0, 0}, {"Edge.1: Yes", 0, 2}});
}

// Runs tags for its printed text. A null kind leaves the list argument out. A listing must print
// and nothing more, so the outputs, if there are some, have to be without rows.
std::string listing(const char* kind, std::vector<optest::Input> inputs) {
    optest::Args a;
    if (kind != nullptr) a.text("list:s", kind);
    // Capturing starts just before the run and is ended before the assertions, so the text holds
    // what the run printed and a failure message is not swallowed.
    testing::internal::CaptureStdout();
    const Outcome o = optest::run(optest::Op("tags", a), inputs, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(o.ok()) << o.message;
    EXPECT_TRUE(o.outputs.empty() || o.outputs[0].rows.empty());
    return out;
}

TEST_F(Tags, Listings) {
    Image a = shaped(5, 2), plain(5, 2, {});
    const std::vector<optest::Input> both = {optest::Input{a.get(), Bytes(a.line() * 2)},
                                             optest::Input{plain.get(), Bytes(plain.line() * 2)}};
    const std::string tags_text =
        "HEADER 0:\n\tOmegaTags - Family:Names:\n\t\tShape:Round\n\t\tShape:Square\n\t\tShape:Star\n\t\tEdge:Yes\n\n"
        "HEADER 1:\n\tNo OmegaTag Information\n";
    // Three ways to the same listing: no kind at all, "tags" by name, and a kind the operation
    // does not know, which is treated as "tags" and not refused.
    EXPECT_EQ(listing(nullptr, both), tags_text);
    EXPECT_EQ(listing("tags", both), tags_text);
    EXPECT_EQ(listing("no such kind", both), tags_text);
    EXPECT_EQ(listing("parts", both), "HEADER 0:\n\tOmega Channels used: 0 \nHEADER 1:\n\tNo OmegaTag Information\n");
    EXPECT_EQ(listing("family", {both[0]}), "HEADER 0:\n\tOmegaTag Families: Shape Edge \n");
    // Nothing in the test sets a map, and the value printed for each tag is 0.
    EXPECT_EQ(listing("map", {both[0]}),
              "HEADER 0:\n\tMapping for OmegaTags - Family:Name  Map_Value\n\t\tShape:Round   0\n\t\tShape:Square   0\n"
              "\t\tShape:Star   0\n\t\tEdge:Yes   0\n\n");
    // Shape prints 0:0:2, which is omega part 0, from bit 0, two bits; Edge prints 0:2:1, from bit
    // 2, one bit. The number after the name is the tag's value, counted from 1 inside its family.
    EXPECT_EQ(listing("channel", {both[0]}),
              "HEADER 0:\n\tChannel Usage for OmegaTags - Family:Name:Value  Chan:Start_bit:Stop_bit\n"
              "\t\tShape:Round:1  0:0:2\n\t\tShape:Square:2  0:0:2\n\t\tShape:Star:3  0:0:2\n\t\tEdge:Yes:1  0:2:1\n\n");
}

TEST_F(Tags, AddAndDeleteFamilies) {
    {
        SCOPED_TRACE("into free bits: only the header changes");
        // Shape and Edge take bits 0 to 2, so the two bits of Mark fit into the same part at bits
        // 3 and 4. No part is added and the rows have to pass through unchanged.
        Image a = shaped(13, 6);
        const Bytes rows = noise(a.line() * 6, 1);
        optest::RunOptions keep;
        keep.copy_headers = true;
        const Outcome o = optest::run(optest::Op("tags", optest::Args().text("add:s", "Mark.2: left right")),
                                      optest::Input{a.get(), rows}, 4, keep);
        ASSERT_TRUE(o.ok()) << o.message;
        EXPECT_EQ(o.rows(), rows);
        EXPECT_EQ(o.header().extraParts, 1u);
        QEngHeaderStruct* out = o.outputs[0].copy.get();
        EXPECT_STREQ(QEHdrGetHeaderParam(out->rest, "TagDefinitions", "Mark.2"), "left right");
        // right is the second name and so has the value 2, stored at bits 3-4 of omega part 0. The
        // key shows where the family was placed.
        EXPECT_STREQ(QEHdrGetHeaderParam(out->rest, "OmegaSegmentation", "ch0.bit3-4.val2"), "Mark.right");
        EXPECT_EQ(QEHdrGetHeaderParam(a.get()->rest, "TagDefinitions", "Mark.2"), nullptr) << "the input is not changed";
    }
    {
        SCOPED_TRACE("into a new part: every line longer by the width, zeroed");
        Image plain(11, 7, {});
        const Bytes rows = noise(plain.line() * 7, 2);
        // Without an omega part there is no room for Mark, so the operation adds one of 8 bits. A
        // line grows from 11 to 22 bytes, the old 11 followed by 11 zeros that mean no tag, and 7
        // lines make 154 bytes.
        Bytes want;
        for (std::size_t y = 0; y < 7; ++y) {
            want.insert(want.end(), rows.begin() + long(y * 11), rows.begin() + long(y * 11 + 11));
            want.insert(want.end(), 11, 0);
        }
        const Outcome o = optest::expect_feeds(optest::Op("tags", optest::Args().text("add:s", "Mark.2: left right")),
                                               {optest::Input{plain.get(), rows}}, want);
        EXPECT_EQ(o.header().extraParts, 1u);
        EXPECT_EQ(o.header().bitsPerSample[1], 8u);
    }
    {
        SCOPED_TRACE("a present family, and a text past 128 bytes kept whole");
        Image a = shaped(9, 3);
        const Bytes rows = noise(a.line() * 3, 3);
        // The family is looked up by its name and width; the other tag names given here do not
        // make it an error or change the rows.
        const Outcome same = optest::run(optest::Op("tags", optest::Args().text("add:s", "Shape.2: a b")),
                                         optest::Input{a.get(), rows}, 0);
        ASSERT_TRUE(same.ok()) << same.message;
        EXPECT_EQ(same.rows(), rows);
        // 60 + 1 + 60 + 1 + 40 = 162 characters. Three names are as many as the values 1 to 3 of a
        // two-bit family can hold.
        const std::string long_names = std::string(60, 'a') + " " + std::string(60, 'b') + " " + std::string(40, 'c');
        optest::RunOptions keep;
        keep.copy_headers = true;
        const Outcome o = optest::run(optest::Op("tags", optest::Args().text("add:s", "Wide.2: " + long_names)),
                                      optest::Input{a.get(), rows}, 0, keep);
        ASSERT_TRUE(o.ok()) << o.message;
        EXPECT_STREQ(QEHdrGetHeaderParam(o.outputs[0].copy->rest, "TagDefinitions", "Wide.2"), long_names.c_str());
    }
    {
        SCOPED_TRACE("delete");
        Image a = shaped(9, 3);
        const Bytes rows = noise(a.line() * 3, 4);
        // Deleting a family the header does not have is no error and copies the image, whereas the
        // present family below is refused, with two messages joined by a comma.
        const Outcome absent = optest::run(optest::Op("tags", optest::Args().text("delete:s", "Mark")),
                                           optest::Input{a.get(), rows}, 0);
        ASSERT_TRUE(absent.ok()) << absent.message;
        EXPECT_EQ(absent.rows(), rows);
        const Outcome present = optest::run(optest::Op("tags", optest::Args().text("delete:s", "Shape.2")),
                                            optest::Input{a.get(), rows}, 0);
        EXPECT_EQ(present.init, -1);
        EXPECT_EQ(present.message,
                  "QE-09: QEngTags:  Not able to delete tag family., "
                  "QE-120: QEngTags:  Unable to process header for tag operations.");
    }
}

TEST_F(Tags, SetAndUnsetAgainstNumPyModel) {
    struct SetCase {
        const char* what;
        const char* arg;
        const char* text;
        int mask, value;  // in place, as the model applies them
    };
    // Shape lies in bits 0-1, mask 0x03, and Edge in bit 2, mask 0x04. Setting Square on 0x75
    // clears the low two bits to 0x74 and puts in 2, which gives 0x76. Edge has no tag Round, so
    // that case falls to Shape, where Round is 1. Unset clears the mask and puts in nothing.
    const SetCase set_cases[] = {
        {"set with a family", "set:s", "Shape:Square", 0x03, 0x02},
        {"set without a family", "set:s", "Star", 0x03, 0x03},
        {"set, the family lacking the tag", "set:s", "Edge:Round", 0x03, 0x01},
        {"unset", "unset:s", "Edge:Yes", 0x04, 0x00},
        {"set a one-bit tag", "set:s", "Edge:Yes", 0x04, 0x04},
    };
    const unsigned width = 37, lines = 13;
    std::vector<optest::Case> cases;
    for (const SetCase& c : set_cases) {
        // The unrelated family sits in the first omega part and the two under test in the second,
        // so a write into the wrong part changes bytes the model leaves alone.
        Image a(width, lines, {8, 8}, {{"Other.3: p q", 0, 0}, {"Shape.2: Round Square Star", 1, 0}, {"Edge.1: Yes", 1, 2}});
        optest::Case m;
        m.set("name", c.what);
        m.set("line", long(a.line()));
        // A line is 3 * 37 = 111 bytes, one run of 37 for each part. The second omega part starts
        // after the grey part and the first omega part, at byte 74.
        m.set("offset", long(width * 2));
        m.set("width", long(width));
        m.set("mask", long(c.mask));
        m.set("value", long(c.value));
        m.put("in", noise(a.line() * lines, 7));
        cases.push_back(m);
    }
    testsupport::TempDir dir;
    optest::write_cases(dir / "in.cases", cases);
    ASSERT_TRUE(optest::run_model(optest::model_path("tests/imgforge/ops/filters/tags_model.py"),
                                  (dir / "in.cases").string() + " " + (dir / "out.cases").string()));
    const std::vector<optest::Case> want = optest::read_cases(dir / "out.cases");
    ASSERT_EQ(want.size(), std::size(set_cases));
    for (std::size_t k = 0; k < want.size(); ++k) {
        SCOPED_TRACE(set_cases[k].what);
        // Has to be laid out exactly like the image in the loop above, since the model worked out
        // its offset and masks from that one.
        Image a(width, lines, {8, 8}, {{"Other.3: p q", 0, 0}, {"Shape.2: Round Square Star", 1, 0}, {"Edge.1: Yes", 1, 2}});
        // The input is read back from the model's result file, so the operation gets the very
        // bytes the model changed.
        optest::expect_feeds(optest::Op("tags", optest::Args().text(set_cases[k].arg, set_cases[k].text)),
                             {optest::Input{a.get(), want[k].bytes("in")}}, want[k].bytes("out"));
    }
    // A tag no family holds copies the image.
    Image a = shaped(width, lines);
    const Bytes rows = noise(a.line() * lines, 8);
    const Outcome o = optest::run(optest::Op("tags", optest::Args().text("set:s", "Nowhere")), optest::Input{a.get(), rows}, 5);
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(o.rows(), rows);
}

TEST_F(Tags, EveryAllocationFailure) {
    Image a = shaped(21, 9);
    // Two walks, because the paths differ: this one rewrites bits in lines of unchanged length,
    // the second adds a part and makes the lines longer.
    optest::walk_allocations(optest::Op("tags", optest::Args().text("set:s", "Shape:Star")),
                             {optest::Input{a.get(), noise(a.line() * 9, 5)}}, 7);
    Image plain(21, 9, {});
    optest::walk_allocations(optest::Op("tags", optest::Args().text("add:s", "Mark.2: l r")),
                             {optest::Input{plain.get(), noise(plain.line() * 9, 6)}}, 7);
}

TEST_F(Tags, Refusals) {
    Image a = shaped(8, 2);
    const Outcome two = optest::run(optest::Op("tags", optest::Args().text("set:s", "Star").text("unset:s", "Star")),
                                    optest::Input{a.get(), Bytes(a.line() * 2)}, 0);
    EXPECT_EQ(two.init, -1);
    EXPECT_EQ(two.message, "QE-02: QEngTags: Only one operation may be given");

    Image pixel = shaped(8, 2), packed = shaped(8, 2);
    pixel.h.interleave = QENG_INTERLEAVE_PIXEL;
    packed.h.compression = 5;
    // Two headers with one fault each: both messages are expected, so the check goes on after the
    // first bad header and collects what it finds.
    const Outcome bad = optest::run(optest::Op("tags", optest::Args().text("set:s", "Star")),
                                    {optest::Input{pixel.get(), {}}, optest::Input{packed.get(), {}}}, 0);
    EXPECT_EQ(bad.init, -1);
    EXPECT_EQ(bad.message,
              "QE-04: QEngTags: All images must be scanline interleave., "
              "QE-04: QEngTags: All images must be uncompressed data.");

    // One byte a pixel is rewritten: a 4-bit tag part would be overrun.
    Image nibbles = shaped(8, 2, 4);
    // At 4 bits a line of 8 pixels has 8 + 4 = 12 bytes, and the tag part has two pixels in a
    // byte.
    const Outcome four = optest::run(optest::Op("tags", optest::Args().text("set:s", "Star")),
                                     optest::Input{nibbles.get(), Bytes(nibbles.line() * 2)}, 0);
    EXPECT_EQ(four.init, -1);
    EXPECT_EQ(four.message,
              "QE-04: QEngTags: Set and unset need the tag's omega part to be 8 bits per sample., "
              "QE-120: QEngTags:  Unable to process header for image operations.");
}

}  // namespace
