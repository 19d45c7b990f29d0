// The grey skew analysis run by name through the operation test kit: its record against
// the NumPy model of its voting in skewangle_model.py on generated 1-, 8- and 16-bit pages
// (lines of slope 0.01 win near-horizontal with gradient -0.01), in every feed; the output
// header; the refusals, with a 4-bit page refused last; every allocation failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "analysis_support.h"
#include "case_args.h"
#include "optest.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// The function-local static runs the model once, on first use, and both tests that need the cases
// share it. The reference stays valid for the rest of the run.
const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases =
        optest::model_cases("tests/imgforge/toolkit/analysis/skewangle_model.py");
    return cases;
}

// Builds a one-part page from the case's own bit depth, size and samples, so the same code serves
// the 1-, 8- and 16-bit pages.
analysis_test::Image image_of(const optest::Case& c) {
    return analysis_test::Image({unsigned(c.number("bits"))}, 1, 0, unsigned(c.number("width")),
                                unsigned(c.number("lines")), 0, false, c.bytes("samples"));
}

class SkewAngle : public optest::EngineTest {};

TEST_F(SkewAngle, RecordAgainstNumPyModel) {
    const auto& cases = model_cases();
    // A model that gave few or no cases would otherwise let the loop below pass without checking
    // much.
    ASSERT_GE(cases.size(), 10u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        analysis_test::Image im = image_of(c);
        analysis_test::CaseArgs a(c.has("args") ? c.at("args") : "", {"cStep", "lineStep", "pixelStep", "threshold"});
        const Outcome r = optest::expect_feeds(optest::Op("skewangle", a.args), {im.input()}, c.bytes("out"));
        EXPECT_EQ(r.header().type, QENG_HDR_TYPE_INFO);
        // The record is one line of 24 bytes. The test decodes two fields of it: a double at byte
        // 0 and a 32-bit integer at byte 16.
        EXPECT_EQ(r.header().bytesPerLine[0], 24u);
        EXPECT_TRUE(r.outputs.at(0).ended);
        // rfind from position 0 is a prefix test, so cases whose names go on after this text are
        // checked too.
        if (c.name().rfind("lines slope 0.01", 0) == 0) {
            double g;
            std::int32_t orientation;
            std::memcpy(&g, r.rows().data(), 8);
            std::memcpy(&orientation, r.rows().data() + 16, 4);
            EXPECT_DOUBLE_EQ(g, -0.01);
            EXPECT_EQ(orientation, 1);
        }
    }
}

TEST_F(SkewAngle, Refusals) {
    // The arguments hold the addresses of these doubles, not their values, so the variables must
    // outlive the table and the runs; being static, they do.
    static double range[2] = {-2, 0.1}, eight = 8, both[2] = {-1, 1}, tiny = 1e-7, excl = 1.0;
    // Lays out a two-value argument as the spec, the address of each value and a closing 0. v must
    // point to at least two doubles.
    const auto pair = [](const char* spec, double* v) {
        return optest::Words{reinterpret_cast<QEngWord>(spec), reinterpret_cast<QEngWord>(&v[0]),
                             reinterpret_cast<QEngWord>(&v[1]), 0};
    };
    const auto one = [](const char* spec, double* v) {
        return optest::Words{reinterpret_cast<QEngWord>(spec), reinterpret_cast<QEngWord>(v), 0};
    };
    struct Case {
        const char* what;
        unsigned bits;
        optest::Args args;
        const char* message;
    };
    // Several rows sit one step outside the limit: cStep 7 above 6, lineStep 0 below 1, pixelStep
    // 7 below 8. The tiny gradStep is different: it ends in a failed allocation of 1302000372
    // bytes, since so fine a step asks for a huge voting table.
    const std::vector<Case> cases = {
        {"gradRange -2 0.1", 8, optest::Args(pair("gradRange:ff", range)), "QE-02: QEngSkewAngle: Illegal gradRange"},
        {"both ranges", 8, optest::Args(optest::join({pair("gradRange:ff", both), pair("angleRange:ff", both)})),
         "QE-02: QEngSkewAngle: Only gradRange or angleRange could be defined but not both"},
        {"angleStep 8", 8, optest::Args(one("angleStep:f", &eight)), "QE-02: QEngSkewAngle: Illegal angleStep"},
        {"cStep 7", 8, optest::Args().ints("cStep:i", {7}), "QE-02: QEngSkewAngle: Illegal cStep (0 <= cStep <= 6)"},
        {"lineStep 0", 8, optest::Args().ints("lineStep:i", {0}), "QE-02: QEngSkewAngle: Illegal lineStep (1 <= lineStep)"},
        {"pixelStep 7", 8, optest::Args().ints("pixelStep:i", {7}),
         "QE-02: QEngSkewAngle: Illegal pixelStep (8 <= pixelStep)"},
        {"threshold 256", 8, optest::Args().ints("threshold:i", {256}), "QE-02: QEngSkewAngle: Illegal threshold value"},
        {"exclusion 1", 8, optest::Args(one("exclusion:f", &excl)), "QE-02: QEngSkewAngle: Illegal exclusion value"},
        {"tiny gradStep", 8, optest::Args(one("gradStep:f", &tiny)),
         "QE-06: Error allocating Hough space[0] of 1302000372 bytes"},
        {"4 bits", 4, {}, "QE-04: QEngSkewAngle: can not support image with 4 bit per pixel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All rows use the same blank 300 x 200 page and differ only in bit depth and arguments,
        // so the message depends on those alone.
        QEngGenericHeader h = optest::raster(c.bits, 1, 300, 200);
        const Outcome r = optest::run(optest::Op("skewangle", c.args),
                                      optest::Input{optest::hs(h), Bytes(optest::line_bytes(h) * 200)}, 0);
        // Any init result other than 1 counts as a refusal; the full message is what tells the
        // cases apart.
        EXPECT_NE(r.init, 1);
        EXPECT_EQ(r.message, c.message);
    }
    // At 8 bits, 70000 pixels on 2 lines need 140000 bytes. The width alone breaks the limit of
    // 65535 pixels a line.
    QEngGenericHeader wide = optest::raster(8, 1, 70000, 2);
    const Outcome w = optest::run(optest::Op("skewangle"), optest::Input{optest::hs(wide), Bytes(140000)}, 0);
    EXPECT_EQ(w.message, "QE-04: Number of pixels per line too large (70000 > 65535)");
}

TEST_F(SkewAngle, AllocationWalk) {
    const auto& cases = model_cases();
    // back() on an empty vector is undefined, so the test has to stop here if the model gave
    // nothing.
    ASSERT_FALSE(cases.empty());
    analysis_test::Image im = image_of(cases.back());
    // Only the last case's page is used, without its arguments, so the walk runs on the
    // operation's defaults.
    const optest::Walk w = optest::walk_allocations(optest::Op("skewangle"), {im.input()}, 37);
    EXPECT_TRUE(w.completed);
}

}  // namespace
