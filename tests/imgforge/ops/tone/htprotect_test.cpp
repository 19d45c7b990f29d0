// htprotect and htprotect2 run by name through the operation test kit: the htProtect marks
// against the models in htprotect_model.py (htprotect's whole-image definition over
// placements inside the image, htprotect2's seven steps) on generated halftone-dot tag
// planes, in every feed; the family in a free bit of the nonBackgnd channel (only that bit
// changes, the channel's other tag kept) and in an appended channel; grey and RGB with a
// mask; htprotect2's empty chunks before its one chunk; the refusals; every allocation
// failure.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "optest.h"
#include "qeng_hdr.h"
#include "qeng_tags.h"

namespace {

using optest::Bytes;
using optest::Outcome;

const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases = optest::model_cases("tests/imgforge/ops/tone/htprotect_model.py");
    return cases;
}

unsigned char noise(std::size_t k) { return static_cast<unsigned char>((k * 2654435761u) >> 13); }

// A page of `images` grey or colour parts, `masks` mask parts and one tag channel made from
// a nonBackgnd plane. In the bit layout the channel holds nonBackgnd.yes at bit 0 and
// awBldWin.yes (noise) at bit 2, so htProtect takes bit 1; in the byte layout the whole
// byte is the tag (value 1, the noise's values 2 and 3 other tags), so htProtect needs a
// channel of its own.
class Page {
public:
    Page(const Bytes& plane, unsigned width, unsigned lines, bool byte_layout, unsigned images = 1,
         unsigned masks = 0, bool with_non_backgnd = true)
        : width_(width), lines_(lines), byte_(byte_layout), images_(images), masks_(masks) {
        h_ = optest::raster(8, images + masks + 1, width, lines);
        h_.imageParts = images;
        h_.maskParts = masks;
        h_.extraParts = 1;
        EXPECT_GT(QEngHeaderFillInBytes(optest::hs(h_)), 0);
        if (with_non_backgnd) {
            h_.rest = QEngSetHeaderTagDefs(h_.rest, "nonBackgnd", 1, "yes", static_cast<const char*>(nullptr));
            h_.rest = QEHdrSetHeaderParam(h_.rest, "OmegaSegmentation", byte_ ? "ch0..val1" : "ch0.bit0",
                                          "nonBackgnd.yes");
        }
        h_.rest = QEngSetHeaderTagDefs(h_.rest, "awBldWin", 1, "yes", static_cast<const char*>(nullptr));
        h_.rest = QEHdrSetHeaderParam(h_.rest, "OmegaSegmentation", byte_ ? "ch0..val3" : "ch0.bit2", "awBldWin.yes");
        const std::size_t parts = images + masks + 1;
        for (unsigned y = 0; y < lines; ++y) {
            for (std::size_t p = 0; p + 1 < parts; ++p)
                for (unsigned x = 0; x < width; ++x) rows_.push_back(noise((y * parts + p) * width + x));
            for (unsigned x = 0; x < width; ++x) {
                const bool nb = plane[std::size_t(y) * width + x] != 0;
                const unsigned char n = noise(std::size_t(y) * width + x + 7);
                rows_.push_back(byte_ ? static_cast<unsigned char>(nb ? 1 : 2 + (n & 1))
                                      : static_cast<unsigned char>((nb ? 1 : 0) | (n & 4)));
            }
        }
    }
    ~Page() {
        if (h_.rest != nullptr) QEHdrFree(h_.rest);
    }
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;
    optest::Input input() { return optest::Input{optest::hs(h_), rows_}; }

    // The output the marks give: the bit layout sets bit 1 of the channel, the byte layout
    // appends a zeroed channel holding 1 where marked.
    Bytes marked(const Bytes& marks) const {
        Bytes out;
        const std::size_t line = std::size_t(width_) * (images_ + masks_ + 1);
        for (unsigned y = 0; y < lines_; ++y) {
            const auto at = rows_.begin() + long(y * line);
            Bytes l(at, at + long(line));
            if (byte_) l.resize(line + width_, 0);
            for (unsigned x = 0; x < width_; ++x) {
                if (marks[std::size_t(y) * width_ + x] == 0) continue;
                if (byte_)
                    l[line + x] = 1;
                else
                    l[line - width_ + x] |= 2;
            }
            out.insert(out.end(), l.begin(), l.end());
        }
        return out;
    }

private:
    QEngGenericHeader h_{};
    Bytes rows_;
    unsigned width_, lines_;
    bool byte_;
    unsigned images_, masks_;
};

optest::Op op_of(const optest::Case& c, const std::string& name) {
    return optest::Op(name, optest::Args()
                                .ints("seh:i", {int(c.number("seh"))})
                                .ints("sev:i", {int(c.number("sev"))})
                                .ints("seclose:i", {int(c.number("seclose"))})
                                .ints("seopen:i", {int(c.number("seopen"))}));
}

// The pages' "TagDefinitions" replace the process-wide definitions: put back the defaults
// for the tests that follow.
class HtProtect : public optest::EngineTest {
protected:
    void TearDown() override {
        QEngReleaseTagDefinitions();
        optest::EngineTest::TearDown();
    }
};

TEST_F(HtProtect, AgainstModelsInEveryFeed) {
    const auto& cases = model_cases();
    ASSERT_GE(cases.size(), 18u);
    for (const optest::Case& c : cases)
        for (bool byte_layout : {false, true}) {
            SCOPED_TRACE(c.name() + (byte_layout ? ", appended channel" : ", free bit"));
            const unsigned w = unsigned(c.number("width")), lines = unsigned(c.number("lines"));
            Page page(c.bytes("in"), w, lines, byte_layout);
            const std::string op = c.at("op");
            optest::RunOptions keep;
            keep.copy_headers = true;
            const Outcome r = optest::expect_feeds(op_of(c, op), {page.input()}, page.marked(c.bytes("out")));
            ASSERT_TRUE(r.ok()) << r.message;
            EXPECT_EQ(r.header().extraParts, byte_layout ? 2u : 1u);
            // Where the output header says the family lies.
            const Outcome h = optest::run(op_of(c, op), page.input(), 0, keep);
            int channel = -1, start = -1, width = -1, value = -1;
            QEngGetOmegaTagUsage(h.outputs.at(0).copy->rest, "htProtect", "yes", &channel, &start, &width, &value);
            EXPECT_EQ(channel, byte_layout ? 1 : 0);
            EXPECT_EQ(start, byte_layout ? 0 : 1);
            if (op == "htprotect2") {
                // Fed by 7: empty chunks, then one with every line.
                const Outcome by7 = optest::run(op_of(c, op), page.input(), 7);
                ASSERT_TRUE(by7.ok()) << by7.message;
                EXPECT_EQ(by7.outputs.at(0).chunk_bytes.size(), 1u);
                EXPECT_EQ(by7.outputs.at(0).lines, int(lines));
            }
        }
}

// Colour with a mask: five parts a line before the family's channel is appended.
TEST_F(HtProtect, ColourWithAMask) {
    const auto& cases = model_cases();
    for (const optest::Case& c : cases) {
        if (c.name().find("halftone page 5 5 3 3") == std::string::npos) continue;
        for (bool byte_layout : {false, true}) {
            SCOPED_TRACE(c.name() + (byte_layout ? ", appended channel" : ", free bit"));
            Page page(c.bytes("in"), unsigned(c.number("width")), unsigned(c.number("lines")), byte_layout, 3, 1);
            const Outcome r = optest::expect_feeds(op_of(c, c.at("op")), {page.input()}, page.marked(c.bytes("out")));
            EXPECT_TRUE(r.ok()) << r.message;
        }
    }
}

TEST_F(HtProtect, Refusals) {
    const Bytes plane(20 * 6, 1);
    Page page(plane, 20, 6, false);
    const auto sized = [](const char* name, std::vector<int> s) {
        optest::Args a;
        const char* specs[] = {"seh:i", "sev:i", "seclose:i", "seopen:i"};
        for (std::size_t k = 0; k < s.size(); ++k) a.ints(specs[k], {s[k]});
        return optest::Op(name, a);
    };
    struct Bad {
        const char* name;
        std::vector<int> sizes;
        const char* message;
    };
    for (const Bad& b : {Bad{"htprotect", {3, 3, 3}, "QE-02: Requires four structuring elements"},
                         Bad{"htprotect", {3, 0, 3, 3}, "QE-02: QEngHtProtect:  Structuring element sizes must be 1 to 32767."},
                         Bad{"htprotect", {3, 3, -2, 3}, "QE-02: QEngHtProtect:  Structuring element sizes must be 1 to 32767."},
                         Bad{"htprotect2", {3, 3, 3, 64}, "QE-02: QEngHtProtect2:  Structuring element sizes must be 1 to 63."},
                         Bad{"htprotect2", {0, 3, 3, 3}, "QE-02: QEngHtProtect2:  Structuring element sizes must be 1 to 63."}}) {
        SCOPED_TRACE(std::string(b.name) + " " + b.message);
        const Outcome r = optest::run(sized(b.name, b.sizes), page.input(), 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, b.message);
    }
    for (const char* name : {"htprotect", "htprotect2"}) {
        SCOPED_TRACE(name);
        const std::string who = std::string(name) == "htprotect" ? "QEngHtProtect" : "QEngHtProtect2";
        // Its own output again: the family is there.
        optest::RunOptions keep;
        keep.copy_headers = true;
        const Outcome first = optest::run(sized(name, {2, 2, 2, 2}), page.input(), 0, keep);
        ASSERT_TRUE(first.ok()) << first.message;
        const Outcome second =
            optest::run(sized(name, {2, 2, 2, 2}), optest::Input{first.outputs[0].copy.get(), first.rows()}, 0);
        EXPECT_EQ(second.init, -1);
        EXPECT_EQ(second.message, "QE-04: " + who + ": halftone protection tag already exists, QE-09: " + who +
                                      ":  Unable to process header for tag operations.");
        Page untagged(plane, 20, 6, false, 1, 0, false);
        const Outcome none = optest::run(sized(name, {2, 2, 2, 2}), untagged.input(), 0);
        EXPECT_EQ(none.init, -1);
        EXPECT_EQ(none.message, "QE-04: " + who + ": no background tag exists, QE-09: " + who +
                                    ":  Unable to process header for tag operations.");
        const Outcome no_input = optest::run(sized(name, {2, 2, 2, 2}), std::vector<optest::Input>{}, 0);
        EXPECT_EQ(no_input.init, -1);
        EXPECT_EQ(no_input.message, "QE-120: Recieved an invalid input header");
    }
    // htprotect2 takes the internal raster kind only; htprotect the engine's raster kinds.
    optest::Input framed = page.input();
    framed.header->type = QENG_HDR_TYPE_PIXR;
    const Outcome kind2 = optest::run(sized("htprotect2", {2, 2, 2, 2}), framed, 0);
    EXPECT_EQ(kind2.init, -1);
    EXPECT_EQ(kind2.message, "QE-04: Input must be an Image type");
    framed.header->type = QENG_HDR_TYPE_INFO;
    const Outcome kind1 = optest::run(sized("htprotect", {2, 2, 2, 2}), framed, 0);
    EXPECT_EQ(kind1.init, -1);
    EXPECT_EQ(kind1.message, "QE-04: Image is non-QEngine type");
    framed.header->type = QENG_HDR_TYPE_INTERNAL;
    framed.header->compression = 1;
    const Outcome packed = optest::run(sized("htprotect", {2, 2, 2, 2}), framed, 0);
    EXPECT_EQ(packed.message, "QE-04: Image is not uncompressed");
    framed.header->compression = 0;
}

// An input that ends short of its height: the chunk marked last emits every line held.
TEST_F(HtProtect, ShortInputEndsOnTheLastChunk) {
    const Bytes plane(24 * 10, 1);
    Page page(plane, 24, 10, false);
    optest::Input in = page.input();
    in.rows.resize(in.rows.size() * 6 / 10);
    for (const char* name : {"htprotect", "htprotect2"})
        for (std::size_t feed : {0, 1, 4}) {
            const Outcome r = optest::run(
                optest::Op(name, optest::Args().ints("seh:i", {3}).ints("sev:i", {3}).ints("seclose:i", {3}).ints("seopen:i", {3})),
                in, feed);
            ASSERT_TRUE(r.ok()) << r.message;
            EXPECT_EQ(r.outputs.at(0).lines, 6) << name << ", feed " << feed;
            EXPECT_TRUE(r.outputs.at(0).ended);
        }
}

TEST_F(HtProtect, EveryAllocationFailure) {
    const auto& cases = model_cases();
    ASSERT_FALSE(cases.empty());
    for (const char* name : {"htprotect", "htprotect2"}) {
        SCOPED_TRACE(name);
        const optest::Case& c = cases.front();
        Page page(c.bytes("in"), unsigned(c.number("width")), unsigned(c.number("lines")), true);
        const optest::Walk w = optest::walk_allocations(op_of(c, name), {page.input()}, 7);
        EXPECT_TRUE(w.completed);
    }
}

}  // namespace
