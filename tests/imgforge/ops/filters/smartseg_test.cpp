// smartseg run by name through the operation test kit: the three planes against the NumPy
// model in smartseg_model.py (a crop of 1555.007.jpg when the corpus is there, and
// generated pages with one or two tag channels, bit and whole-byte tags, other tags in
// the channels) in every feed and in chunks of 5; the output orders and headers; the
// refusals (missing families, layouts the colour planes cannot take); an input that ends
// short of its height; every allocation failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "optest.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_tags.h"

namespace {

using optest::Bytes;
using optest::Outcome;

const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases = optest::model_cases("tests/imgforge/ops/filters/smartseg_model.py");
    return cases;
}

// An image of `images` 8-bit parts and `channels` tag channels, with nonBackgnd.yes and
// awBldWin.yes placed at the given keys (an empty key leaves the family out).
class Page {
public:
    Page(unsigned images, unsigned channels, unsigned width, unsigned lines, const std::string& nb,
         const std::string& aw, Bytes rows = {}) {
        h_ = optest::raster(8, images + channels, width, lines);
        h_.imageParts = images;
        h_.extraParts = channels;
        EXPECT_GT(QEngHeaderFillInBytes(optest::hs(h_)), 0);
        if (!nb.empty()) {
            h_.rest = QEngSetHeaderTagDefs(h_.rest, "nonBackgnd", 1, "yes", static_cast<const char*>(nullptr));
            h_.rest = QEHdrSetHeaderParam(h_.rest, "OmegaSegmentation", nb.c_str(), "nonBackgnd.yes");
        }
        if (!aw.empty()) {
            h_.rest = QEngSetHeaderTagDefs(h_.rest, "awBldWin", 1, "yes", static_cast<const char*>(nullptr));
            h_.rest = QEHdrSetHeaderParam(h_.rest, "OmegaSegmentation", aw.c_str(), "awBldWin.yes");
        }
        rows_ = rows.empty() ? Bytes(optest::line_bytes(h_) * lines, 1) : std::move(rows);
    }
    ~Page() {
        if (h_.rest != nullptr) QEHdrFree(h_.rest);
    }
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;
    optest::Input input() { return optest::Input{optest::hs(h_), rows_}; }

private:
    QEngGenericHeader h_{};
    Bytes rows_;
};

std::unique_ptr<Page> page_of(const optest::Case& c) {
    return std::make_unique<Page>(3, unsigned(c.number("channels")), unsigned(c.number("width")),
                                  unsigned(c.number("lines")), c.at("nb"), c.at("aw"), c.bytes("in"));
}

// The pages' "TagDefinitions" replace the process-wide definitions: put back the defaults
// for the tests that follow.
class SmartSeg : public optest::EngineTest {
protected:
    void TearDown() override {
        QEngReleaseTagDefinitions();
        optest::EngineTest::TearDown();
    }
};

TEST_F(SmartSeg, AgainstNumPyModelInEveryFeed) {
    const auto& cases = model_cases();
    ASSERT_GE(cases.size(), 10u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        auto page = page_of(c);
        const auto check = [&](const Outcome& r) {
            ASSERT_EQ(r.outputs.size(), 3u);
            EXPECT_EQ(optest::first_difference(r.outputs[0].rows, c.bytes("lower")), "") << "lower";
            EXPECT_EQ(optest::first_difference(r.outputs[1].rows, c.bytes("selector")), "") << "selector";
            EXPECT_EQ(optest::first_difference(r.outputs[2].rows, c.bytes("upper")), "") << "upper";
            for (const optest::Output& o : r.outputs) {
                EXPECT_EQ(o.lines, c.number("lines"));
                EXPECT_TRUE(o.ended);
            }
        };
        const Outcome whole = optest::expect_feeds(optest::Op("smartseg"), {page->input()}, check);
        ASSERT_TRUE(whole.ok()) << whole.message;
        const Outcome by5 = optest::run(optest::Op("smartseg"), page->input(), 5);
        ASSERT_TRUE(by5.ok()) << by5.message;
        check(by5);
    }
}

TEST_F(SmartSeg, OutputOrdersAndHeaders) {
    const auto& cases = model_cases();
    ASSERT_FALSE(cases.empty());
    const optest::Case& c = cases.back();
    auto page = page_of(c);
    struct Order {
        std::vector<const char*> flags;
        std::vector<std::string> planes;
    };
    for (const Order& o : {Order{{"selector:"}, {"selector"}}, Order{{"upper:"}, {"upper"}},
                           Order{{"upper:", "lower:"}, {"lower", "upper"}},
                           Order{{"upper:", "selector:"}, {"selector", "upper"}},
                           Order{{"selector:", "upper:", "lower:"}, {"lower", "selector", "upper"}}}) {
        optest::Args a;
        std::string what;
        for (const char* f : o.flags) {
            a.flag(f);
            what += std::string(f) + " ";
        }
        SCOPED_TRACE(what);
        const Outcome r = optest::run(optest::Op("smartseg", a), page->input(), 3);
        ASSERT_TRUE(r.ok()) << r.message;
        ASSERT_EQ(r.outputs.size(), o.planes.size());
        for (std::size_t k = 0; k < o.planes.size(); ++k) {
            EXPECT_EQ(r.outputs[k].rows, c.bytes(o.planes[k])) << o.planes[k];
            const QEngGenericHeader& h = r.outputs[k].header;
            EXPECT_EQ(h.maskParts + h.extraParts, 0u);
            if (o.planes[k] == "selector") {
                EXPECT_EQ(h.imageParts, 1u);
                EXPECT_EQ(h.bitsPerSample[0], 8u);
                EXPECT_EQ(h.bytesPerLine[0], unsigned(c.number("width")));
                EXPECT_EQ(h.photometry, QENG_COLOR_GRAY_LINEAR);
            } else {
                EXPECT_EQ(h.imageParts, 3u);
                EXPECT_EQ(h.bytesPerLine[3], 0u);
            }
        }
    }
    // The planes carry no tags: the output headers have no header text.
    optest::RunOptions keep;
    keep.copy_headers = true;
    const Outcome r = optest::run(optest::Op("smartseg"), page->input(), 0, keep);
    ASSERT_TRUE(r.ok()) << r.message;
    for (const optest::Output& o : r.outputs) EXPECT_EQ(o.copy->rest, nullptr);
}

TEST_F(SmartSeg, Refusals) {
    struct Bad {
        const char* what;
        unsigned images, channels, width;
        const char* nb;
        const char* aw;
        std::vector<const char*> flags;
        const char* message;
    };
    const Bad bad[] = {
        {"no awBldWin", 3, 1, 16, "ch0.bit0", "", {},
         "QE-04: QEngSmartSeg: Missing Omega Tag families \t\t\t(need awBldWin and nonBackgnd)."},
        {"no nonBackgnd", 3, 1, 16, "", "ch0.bit1", {},
         "QE-04: QEngSmartSeg: Missing Omega Tag families \t\t\t(need awBldWin and nonBackgnd)."},
        {"no tags", 3, 1, 16, "", "", {},
         "QE-04: QEngSmartSeg:  Image must contain Omega Tags. Error creating Omega \t\tStructure."},
        {"upper of one grey part", 1, 1, 16, "ch0.bit0", "ch0.bit1", {"upper:"},
         "QE-04: QEngSmartSeg: Upper and lower planes need three 8-bit image parts."},
        {"lower of four parts", 4, 1, 16, "ch0.bit0", "ch0.bit1", {"lower:"},
         "QE-04: QEngSmartSeg: Upper and lower planes need three 8-bit image parts."},
        {"lower 2 wide", 3, 1, 2, "ch0.bit0", "ch0.bit1", {"lower:"},
         "QE-04: QEngSmartSeg: Lower plane needs an image at least 3 pixels wide."},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.what);
        Page page(b.images, b.channels, b.width, 4, b.nb, b.aw);
        optest::Args a;
        for (const char* f : b.flags) a.flag(f);
        const Outcome r = optest::run(optest::Op("smartseg", a), page.input(), 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, b.message);
    }
    // The selector alone takes any image parts and widths; so does the upper plane a width
    // of 2.
    for (const auto& [images, width, flag] : {std::tuple{1u, 2u, "selector:"}, std::tuple{3u, 2u, "upper:"}}) {
        Page page(images, 1, width, 4, "ch0.bit0", "ch0.bit1");
        const Outcome r = optest::run(optest::Op("smartseg", optest::Args().flag(flag)), page.input(), 1);
        EXPECT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(r.outputs.at(0).lines, 4);
    }
    // Headers: none, two, and a compressed one.
    Page one(3, 1, 16, 4, "ch0.bit0", "ch0.bit1"), two(3, 1, 16, 4, "ch0.bit0", "ch0.bit1");
    const Outcome none = optest::run(optest::Op("smartseg"), std::vector<optest::Input>{}, 0);
    EXPECT_EQ(none.init, -1);
    EXPECT_EQ(none.message, "QE-120: QEngSmartSeg:  Expected 1 headers but got 0.");
    const Outcome pair = optest::run(optest::Op("smartseg"), {one.input(), two.input()}, 0);
    EXPECT_EQ(pair.init, -1);
    EXPECT_EQ(pair.message, "QE-120: QEngSmartSeg:  Expected 1 headers but got 2.");
    optest::Input packed = one.input();
    packed.header->compression = 1;
    const Outcome compressed = optest::run(optest::Op("smartseg"), packed, 0);
    EXPECT_EQ(compressed.init, -1);
    EXPECT_EQ(compressed.message, "QE-04: QEngSmartSeg: Image must be uncompressed data.");
}

// An input that ends before its height: the chunk marked last flushes every plane, the last
// lower line as it came and the incomplete band unfilled.
TEST_F(SmartSeg, ShortInputFlushesOnTheLastChunk) {
    const auto& cases = model_cases();
    ASSERT_FALSE(cases.empty());
    for (const optest::Case& c : cases) {
        if (c.number("lines") < 12) continue;
        SCOPED_TRACE(c.name());
        // The model's page cut to 11 lines, in a header that says two more.
        const long w = c.number("width"), cut = 11;
        const std::size_t line = std::size_t(w) * std::size_t(3 + c.number("channels"));
        Bytes rows(c.bytes("in").begin(), c.bytes("in").begin() + long(line) * cut);
        Page page(3, unsigned(c.number("channels")), unsigned(w), unsigned(cut + 2), c.at("nb"), c.at("aw"), rows);
        for (std::size_t feed : {0, 1, 4}) {
            const Outcome r = optest::run(optest::Op("smartseg"), page.input(), feed);
            ASSERT_TRUE(r.ok()) << r.message;
            for (const optest::Output& o : r.outputs) {
                EXPECT_EQ(o.lines, cut) << "feed " << feed;
                EXPECT_TRUE(o.ended);
            }
            // The selector and the first band are as in the full page.
            const Bytes& sel = c.bytes("selector");
            EXPECT_EQ(r.outputs[1].rows, Bytes(sel.begin(), sel.begin() + w * cut));
            const Bytes& up = c.bytes("upper");
            EXPECT_EQ(Bytes(r.outputs[2].rows.begin(), r.outputs[2].rows.begin() + 3 * w * 8),
                      Bytes(up.begin(), up.begin() + 3 * w * 8));
        }
        break;
    }
}

TEST_F(SmartSeg, EveryAllocationFailure) {
    const auto& cases = model_cases();
    ASSERT_FALSE(cases.empty());
    auto page = page_of(cases[1]);
    const optest::Walk w = optest::walk_allocations(optest::Op("smartseg"), {page->input()}, 5);
    EXPECT_TRUE(w.completed);
}

}  // namespace
