// The clustering crop analysis run by name through the operation test kit: its window
// against the NumPy model in aicinfo_cluster_model.py on generated pages (corpus
// photographs and noise textures on plain paper, grey and RGB, 256 and 512) and on the
// corpus JPEGs resized by ImageMagick, in every feed; the window overlaps the pasted
// photograph; the same window on a thread whose rand() was used before; the refusals;
// every allocation failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "analysis_support.h"
#include "case_args.h"
#include "optest.h"
#include "qeng_hdr.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases =
        analysis_test::model_cases_with_corpus("tests/imgforge/toolkit/analysis/aicinfo_cluster_model.py");
    return cases;
}

analysis_test::Image image_of(const optest::Case& c) {
    const unsigned n = unsigned(c.number("channels")), size = unsigned(c.number("size"));
    return analysis_test::Image(std::vector<unsigned>(n, 8), n, 0, size, size, 0, false, c.bytes("samples"));
}

std::string args_text(const optest::Case& c) { return c.has("args") ? c.at("args") : ""; }

std::vector<double> window_of(const Bytes& rows) {
    std::vector<double> w(4);
    if (rows.size() >= 32) std::memcpy(w.data(), rows.data(), 32);
    return w;
}

// A noise block on flat paper, made here so that tests without the model need not wait for it.
analysis_test::Image block_page() {
    std::vector<std::int32_t> s(256 * 256, 240);
    std::uint32_t r = 7;
    for (unsigned y = 64; y < 128; ++y)
        for (unsigned x = 64; x < 192; ++x) s[y * 256 + x] = std::int32_t((r = r * 1103515245u + 12345u) >> 24);
    Bytes samples(s.size() * 4);
    std::memcpy(samples.data(), s.data(), samples.size());
    return analysis_test::Image({8}, 1, 0, 256, 256, 0, false, samples);
}

class AicinfoCluster : public optest::EngineTest {};

TEST_F(AicinfoCluster, WindowAgainstNumPyModel) {
    const auto& cases = model_cases();
    ASSERT_GE(cases.size(), 7u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        analysis_test::Image im = image_of(c);
        analysis_test::CaseArgs a(args_text(c), {"iterations", "num_clusters"}, {"tight"});
        const auto check = [&](const Outcome& o) {
            const std::vector<double> got = window_of(o.rows()), want = window_of(c.bytes("out"));
            ASSERT_EQ(o.rows().size(), 32u);
            for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[std::size_t(k)], want[std::size_t(k)], 1e-12) << "value " << k;
        };
        // The line callback is the same for every page: a few pages go through every feed.
        const optest::Op op("aicinfo_cluster", a.args);
        const Outcome r = &c - &cases.front() < 3 ? optest::expect_feeds(op, {im.input()}, check)
                                                  : optest::run(op, im.input(), 0);
        ASSERT_TRUE(r.ok()) << r.message;
        check(r);
        const QEngGenericHeader& h = r.header();
        EXPECT_EQ(h.type, QENG_HDR_TYPE_INFO);
        EXPECT_EQ(h.bytesPerLine[0], 32u);
        EXPECT_EQ(h.dims[1], 1u);
        // Without a margin the window lies on the cell grid and off the outermost ring.
        const std::vector<double> w = window_of(r.rows());
        const double cell = 4.0 / double(c.number("size"));
        if (args_text(c).find("border") == std::string::npos) {
            for (double v : w) EXPECT_DOUBLE_EQ(v / cell, double(long(v / cell + 0.5)));
            if (w[2] < 1) {
                EXPECT_GE(w[0], cell);
                EXPECT_LE(w[0] + w[2], 1 - cell + 1e-12);
            }
        }
        // On a page with a photograph pasted in, the window is that photograph's.
        if (c.has("photo")) {
            const std::vector<long> p = c.numbers("photo");
            const double size = double(c.number("size"));
            const double px = p[0] / size, py = p[1] / size, pw = p[2] / size, ph = p[3] / size;
            const double ix = std::max(0.0, std::min(px + pw, w[0] + w[2]) - std::max(px, w[0]));
            const double iy = std::max(0.0, std::min(py + ph, w[1] + w[3]) - std::max(py, w[1]));
            const double inter = ix * iy, iou = inter / (pw * ph + w[2] * w[3] - inter);
            if (args_text(c).find("border") == std::string::npos) {
                EXPECT_GT(iou, 0.5);
            }
        }
    }
}

TEST_F(AicinfoCluster, SameWindowOnAnyThread) {
    analysis_test::Image im = block_page();
    const optest::Op op("aicinfo_cluster", optest::Args().flag("tight:"));
    const Outcome here = optest::run(op, im.input(), 0);
    ASSERT_TRUE(here.ok()) << here.message;
    EXPECT_EQ(window_of(here.rows()), (std::vector<double>{0.25, 0.25, 0.5, 0.25}));
    Outcome there;
    std::thread t([&] {
        // A thread whose C generator has moved on must not see another window.
        for (int k = 0; k < 17; ++k) (void)std::rand();
        there = optest::run(op, im.input(), 0);
    });
    t.join();
    for (int k = 0; k < 5; ++k) (void)std::rand();
    const Outcome again = optest::run(op, im.input(), 3);
    EXPECT_EQ(there.rows(), here.rows());
    EXPECT_EQ(again.rows(), here.rows());
}

TEST_F(AicinfoCluster, Refusals) {
    struct Case {
        const char* what;
        unsigned width, height, depth, parts;
        int interleave;
        optest::Args args;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"256 x 512", 256, 512, 8, 1, QENG_INTERLEAVE_SCANLINE, {}, "QE-04: Image must be sized either 256x256 or 512x512."},
        {"300 square", 300, 300, 8, 1, QENG_INTERLEAVE_SCANLINE, {}, "QE-04: Image must be sized either 256x256 or 512x512."},
        {"16 bits", 256, 256, 16, 1, QENG_INTERLEAVE_SCANLINE, {}, "QE-04: Image must have a bit depth of 8 bits."},
        {"pixel interleave", 256, 256, 8, 3, QENG_INTERLEAVE_PIXEL, {}, "QE-04: Input image must be scanline interleaved."},
        {"no clusters", 256, 256, 8, 1, QENG_INTERLEAVE_SCANLINE, optest::Args().ints("num_clusters:i", {0}),
         "QE-02: Error parsing arguments."},
        {"more clusters than cells", 256, 256, 8, 1, QENG_INTERLEAVE_SCANLINE,
         optest::Args().ints("num_clusters:i", {4097}), "QE-02: Error parsing arguments."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader h = optest::raster(c.depth, c.parts, c.width, c.height, c.interleave);
        const Outcome r = optest::run(optest::Op("aicinfo_cluster", c.args),
                                      optest::Input{optest::hs(h), Bytes(optest::line_bytes(h) * c.height)}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    // Every cell its own cluster is allowed (64 x 64 cells).
    QEngGenericHeader most_h = optest::raster(8, 1, 256, 256);
    const Outcome most = optest::run(
        optest::Op("aicinfo_cluster", optest::Args().ints("num_clusters:i", {4096}).ints("iterations:i", {0})),
        optest::Input{optest::hs(most_h), Bytes(256 * 256, 200)}, 0);
    EXPECT_TRUE(most.ok()) << most.message;
    const Outcome none = optest::run(optest::Op("aicinfo_cluster"), std::vector<optest::Input>{}, 0);
    EXPECT_EQ(none.message, "QE-120: Requires only one input header.");
}

TEST_F(AicinfoCluster, AllocationWalk) {
    analysis_test::Image im = block_page();
    const optest::Walk w = optest::walk_allocations(optest::Op("aicinfo_cluster"), {im.input()}, 64);
    EXPECT_TRUE(w.completed);
    EXPECT_GT(w.failed, 0);
}

}  // namespace
