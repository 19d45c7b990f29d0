// The auto-window line filter run by name: the awLineFilt plane against the NumPy model in
// awlinefilt_model.py in every feed, in a free bit beside the source tag (other bits
// kept) and in an appended part; minlength's limits; the refusals, among them a second
// run over its own output; every allocation failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analysis_support.h"
#include "optest.h"
#include "qeng_hdr.h"
#include "qeng_tags.h"

namespace {

using optest::Bytes;
using optest::Outcome;

class AwLineFilt : public optest::EngineTest {};

// A grey part and a tag part whose bit 0 is nonBackgnd.yes; with full, the whole tag byte
// holds it (value 1), so awLineFilt needs a part of its own.
struct Page {
    Page(const Bytes& marks, unsigned w, unsigned lines, bool full, const Bytes& noise) {
        Bytes s;
        for (unsigned y = 0; y < lines; ++y)
            for (unsigned part = 0; part < 2; ++part)
                for (unsigned x = 0; x < w; ++x) {
                    const std::size_t k = std::size_t(y) * w + x;
                    const std::int32_t v =
                        part == 0 ? noise[k] : full ? (marks[k] != 0 ? 1 : 2) : ((noise[k] & 0xfc) | marks[k]);
                    for (int i = 0; i < 4; ++i) s.push_back(static_cast<unsigned char>(v >> (8 * i)));
                }
        image = std::make_unique<analysis_test::Image>(std::vector<unsigned>{8, 8}, 1, 0, w, lines,
                                                       QENG_INTERLEAVE_SCANLINE, false, s);
        auto& h = image->header();
        // As bkgdetect leaves it: the family declared in the header.
        h.rest = QEngSetHeaderTagDefs(h.rest, "nonBackgnd", 1, "yes", static_cast<const char*>(nullptr));
        if (full) {
            h.rest = QEHdrSetHeaderParam(h.rest, "OmegaSegmentation", "ch0..val1", "nonBackgnd.yes");
        } else {
            h.rest = QEHdrSetHeaderParam(h.rest, "OmegaSegmentation", "ch0.bit0", "nonBackgnd.yes");
        }
        // What the line holds before the filter writes its tag.
        const Bytes rows = image->input().rows;
        for (unsigned y = 0; y < lines; ++y) {
            const auto at = rows.begin() + std::ptrdiff_t(std::size_t(y) * 2 * w);
            lines_in.emplace_back(at, at + std::ptrdiff_t(2 * w));
        }
    }
    std::unique_ptr<analysis_test::Image> image;
    std::vector<Bytes> lines_in;
};

TEST_F(AwLineFilt, AgainstNumPyModelInEveryFeed) {
    const auto cases = optest::model_cases("tests/imgforge/toolkit/analysis/awlinefilt_model.py");
    ASSERT_EQ(cases.size(), 8u);
    for (const optest::Case& c : cases)
        for (bool full : {false, true}) {
            SCOPED_TRACE(c.name() + (full ? ", appended part" : ", free bit"));
            const unsigned w = unsigned(c.number("width")), lines = unsigned(c.number("lines"));
            Bytes noise(std::size_t(w) * lines);
            for (std::size_t k = 0; k < noise.size(); ++k) noise[k] = static_cast<unsigned char>(k * 37 + 11);
            Page page(c.bytes("in"), w, lines, full, noise);
            const Bytes& out = c.bytes("out");
            Bytes want;
            for (unsigned y = 0; y < lines; ++y) {
                Bytes line = page.lines_in[y];
                if (full) line.resize(3 * w, 0);
                for (unsigned x = 0; x < w; ++x) {
                    if (out[std::size_t(y) * w + x] == 0) continue;
                    if (full)
                        line[2 * w + x] = 1;
                    else
                        line[w + x] |= 2;
                }
                want.insert(want.end(), line.begin(), line.end());
            }
            const optest::Op op("awlinefilt", optest::Args().ints("minlength:i", {int(c.number("minlength"))}));
            const Outcome r = optest::expect_feeds(op, {page.image->input()}, want);
            ASSERT_TRUE(r.ok()) << r.message;
            EXPECT_EQ(r.header().extraParts, full ? 2u : 1u);
        }
}

TEST_F(AwLineFilt, Refusals) {
    Bytes marks(40 * 3, 1), noise(40 * 3, 0);
    Page page(marks, 40, 3, false, noise);
    struct Bad {
        const char* name;
        int minlength;
        const char* message;
    };
    for (const Bad& b : {Bad{"minlength 0", 0, "QE-02: QEngAwLineFilt:  minimum length must be > 1."},
                         Bad{"minlength -3", -3, "QE-02: QEngAwLineFilt:  minimum length must be > 1."}}) {
        SCOPED_TRACE(b.name);
        const Outcome r =
            optest::run(optest::Op("awlinefilt", optest::Args().ints("minlength:i", {b.minlength})), page.image->input(), 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, b.message);
    }
    // The default minimum is 50: a first line of 40 marked pixels goes.
    const Outcome by_default = optest::run(optest::Op("awlinefilt"), page.image->input(), 0);
    ASSERT_TRUE(by_default.ok()) << by_default.message;
    for (int x = 0; x < 40; ++x) ASSERT_EQ(by_default.rows()[40 + x], 1) << x;

    // Its own output again: the family is there.
    optest::RunOptions o;
    o.copy_headers = true;
    const Outcome first = optest::run(optest::Op("awlinefilt", optest::Args().ints("minlength:i", {1})), page.image->input(), 0, o);
    ASSERT_TRUE(first.ok()) << first.message;
    const Outcome second = optest::run(optest::Op("awlinefilt"), optest::Input{first.outputs[0].copy.get(), first.rows()}, 0);
    EXPECT_EQ(second.init, -1);
    EXPECT_EQ(second.message, "QE-04: QEngAwLineFilt: awLineFilt tag is already in the image.");

    // No tags at all, and tags of no supported family.
    analysis_test::Image plain({8, 8}, 1, 0, 40, 3, QENG_INTERLEAVE_SCANLINE, false, Bytes(2 * 40 * 3 * 4, 0));
    const Outcome untagged = optest::run(optest::Op("awlinefilt"), plain.input(), 0);
    EXPECT_EQ(untagged.init, -1);
    EXPECT_EQ(untagged.message.rfind("QE-04: QEngAwLineFilt:  Image must contain Omega Tags.", 0), 0u) << untagged.message;
    plain.header().rest = QEHdrSetHeaderParam(plain.header().rest, "OmegaSegmentation", "ch0.bit0", "Function.Picture");
    const Outcome other = optest::run(optest::Op("awlinefilt"), plain.input(), 0);
    EXPECT_EQ(other.init, -1);
    EXPECT_EQ(other.message.rfind("QE-04: QEngAwLineFilt: No supported Omega Tag family found", 0), 0u) << other.message;
}

TEST_F(AwLineFilt, EveryAllocationFailure) {
    Bytes marks(40 * 9), noise(40 * 9, 0);
    for (std::size_t k = 0; k < marks.size(); ++k) marks[k] = (k / 3) % 2;
    Page page(marks, 40, 9, true, noise);
    const optest::Walk w =
        optest::walk_allocations(optest::Op("awlinefilt", optest::Args().ints("minlength:i", {2})), {page.image->input()}, 4);
    EXPECT_TRUE(w.completed);
}

}  // namespace
