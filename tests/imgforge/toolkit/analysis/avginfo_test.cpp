// The average analysis run by name: min, max, average and percent per part against the
// NumPy model in avginfo_model.py in every feed (sep order, a mask part, a window of 255,
// clipped and empty windows); the entry count and field texts of its info header; the
// refusals; every allocation failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "analysis_support.h"
#include "optest.h"
#include "qeng_hdr.h"

namespace {

using optest::Bytes;
using optest::Outcome;

class AvgInfo : public optest::EngineTest {};

optest::Args args_of(const optest::Case& c) {
    optest::Args a;
    if (!c.numbers("window").empty()) {
        std::vector<int> w;
        for (long v : c.numbers("window")) w.push_back(int(v));
        a.ints("window:wi", w);
    }
    if (!c.numbers("seps").empty()) {
        std::vector<int> s;
        for (long v : c.numbers("seps")) s.push_back(int(v));
        a.ints("sep:#i", s);
    }
    return a;
}

TEST_F(AvgInfo, AgainstNumPyModel) {
    const auto cases = optest::model_cases("tests/imgforge/toolkit/analysis/avginfo_model.py");
    ASSERT_EQ(cases.size(), 5u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        const unsigned parts = unsigned(c.number("parts"));
        analysis_test::Image im(std::vector<unsigned>(parts, 8), unsigned(c.number("images")), unsigned(c.number("masks")),
                                unsigned(c.number("width")), unsigned(c.number("lines")), QENG_INTERLEAVE_SCANLINE, false,
                                c.bytes("samples"));
        const optest::Op op("avginfo", args_of(c));
        const Outcome r = optest::expect_feeds(op, {im.input()}, c.bytes("out"));
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_TRUE(r.outputs[0].ended);
        EXPECT_EQ(r.outputs[0].last_flags & QENG_CHUNK_LAST, QENG_CHUNK_LAST);
        if (c.name() == "10 x 10 of 255") {
            std::int32_t v[5];
            double percent = 0;
            std::memcpy(v, r.rows().data(), sizeof v);
            std::memcpy(&percent, r.rows().data() + 20, sizeof percent);
            EXPECT_EQ(v[2], 255);
            EXPECT_EQ(v[3], 255);
            EXPECT_EQ(v[4], 255);
            EXPECT_EQ(percent, 1.0);
        }
        if (c.name().rfind("sep 2 0", 0) == 0) {
            std::int32_t first = -1, second = -1;
            std::memcpy(&first, r.rows().data(), 4);
            std::memcpy(&second, r.rows().data() + 28, 4);
            EXPECT_EQ(first, 2);
            EXPECT_EQ(second, 0);
        }
    }
}

TEST_F(AvgInfo, InfoHeaderCountsItsEntries) {
    analysis_test::Image im({8, 8, 8, 8}, 3, 1, 5, 4, QENG_INTERLEAVE_SCANLINE, false, Bytes(4 * 4 * 5 * 4, 0));
    optest::RunOptions o;
    o.copy_headers = true;
    const Outcome r = optest::run(optest::Op("avginfo", optest::Args().ints("sep:#i", {3, 1})), im.input(), 0, o);
    ASSERT_TRUE(r.ok()) << r.message;
    const QEngHeaderStruct* h = r.outputs[0].copy.get();
    EXPECT_EQ(h->type, QENG_HDR_TYPE_INFO);
    EXPECT_EQ(h->dims[1], 2u);
    EXPECT_EQ(h->bytesPerLine[0], 28u);
    EXPECT_EQ(h->minimumChunk, 0u);
    EXPECT_EQ(h->preferredChunk, 0u);
    const char* fields[] = {"separation:i", "bits:i", "min:i", "max:i", "average:i", "percent:f"};
    for (int k = 0; k < 6; ++k) {
        const std::string key = "field-" + std::to_string(k);
        const char* v = QEHdrGetHeaderParam(h->rest, "Info", key.c_str());
        ASSERT_NE(v, nullptr) << key;
        EXPECT_EQ(std::string(v), fields[k]);
    }
    EXPECT_EQ(r.rows().size(), 56u);
}

TEST_F(AvgInfo, Refusals) {
    struct Refusal {
        const char* what;
        std::vector<unsigned> depths;
        int interleave;
        optest::Args args;
        const char* message;
    };
    const Refusal cases[] = {
        {"sep 3 on RGB", {8, 8, 8}, QENG_INTERLEAVE_SCANLINE, optest::Args().ints("sep:#i", {0, 3}),
         "QE-02: An invalid separation was specified"},
        {"negative sep", {8, 8, 8}, QENG_INTERLEAVE_SCANLINE, optest::Args().ints("sep:#i", {-1}),
         "QE-02: An invalid separation was specified"},
        {"16 bits", {16}, QENG_INTERLEAVE_SCANLINE, {}, "QE-04: Image must have a bit depth of 8 bits."},
        {"mixed depths", {8, 4}, QENG_INTERLEAVE_SCANLINE, {}, "QE-04: All input channels must have the same bit depths."},
        {"pixel interleave", {8, 8, 8}, QENG_INTERLEAVE_PIXEL, {}, "QE-04: Image must be scanlines interleaved"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        analysis_test::Image im(c.depths, unsigned(c.depths.size()), 0, 6, 3, c.interleave, false, Bytes());
        const Outcome r = optest::run(optest::Op("avginfo", c.args), im.input(), 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
}

TEST_F(AvgInfo, HeaderRefusals) {
    analysis_test::Image im({8}, 1, 0, 6, 3, QENG_INTERLEAVE_SCANLINE, false, Bytes());
    // Both windows: the fractional one as four doubles.
    double fw[4] = {0, 0, 1, 1};
    int w[4] = {0, 0, 2, 2};
    const optest::Words both = {reinterpret_cast<QEngWord>("window:wi"), reinterpret_cast<QEngWord>(w), 0,
                                reinterpret_cast<QEngWord>("fwindow:wf"), reinterpret_cast<QEngWord>(fw), 0};
    Outcome r = optest::run(optest::Op("avginfo", optest::Args(both)), im.input(), 0);
    EXPECT_EQ(r.init, -1);
    EXPECT_EQ(r.message, "QE-02: Can't specify both window and fwindow.");

    r = optest::run(optest::Op("avginfo"), std::vector<optest::Input>{im.input(), im.input()}, 0);
    EXPECT_EQ(r.message, "QE-120: Expected 1 headers but got 2.");
    r = optest::run(optest::Op("avginfo"), std::vector<optest::Input>{}, 0);
    EXPECT_EQ(r.message, "QE-120: Expected 1 headers but got 0.");

    QEngGenericHeader many = optest::raster(8, 1, 6, 3);
    many.imageParts = 37;
    r = optest::run(optest::Op("avginfo"), optest::Input{optest::hs(many), Bytes(18)}, 0);
    EXPECT_EQ(r.init, -1);
    EXPECT_EQ(r.message, "QE-04: Image has 37 parts; at most 36 can be measured.");

    QEngGenericHeader info = optest::raster(8, 1, 6, 3);
    info.type = QENG_HDR_TYPE_INFO;
    r = optest::run(optest::Op("avginfo"), optest::Input{optest::hs(info), Bytes(18)}, 0);
    EXPECT_EQ(r.message, "QE-04: Image is non-QEngine type");
}

TEST_F(AvgInfo, AllocationFailures) {
    analysis_test::Image im({8, 8, 8}, 3, 0, 9, 10, QENG_INTERLEAVE_SCANLINE, false, Bytes(10 * 3 * 9 * 4, 7));
    const optest::Walk w = optest::walk_allocations(optest::Op("avginfo"), {im.input()}, 3);
    EXPECT_TRUE(w.completed);
    EXPECT_GT(w.failed, 0);
}

}  // namespace
