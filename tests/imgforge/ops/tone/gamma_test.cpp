// gamma run by name through the operation test kit: exponents per separation on 8 and
// 16-bit tables and 32-bit knots against the NumPy model in gamma_model.py, in every feed;
// no exponent; the refusals and the inner trc's failure; every allocation failure.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "optest.h"
#include "point_cases.h"

namespace {

using optest::Bytes;
using optest::Outcome;

optest::Op gamma_op(const optest::Case& c) {
    // The word list is the spec string, one pointer for each exponent and a closing 0. The
    // pointers lead into held, which is static so that the doubles outlive this call. A later call
    // may make held grow and move its inner vectors, but a moved vector keeps its buffer, so
    // pointers handed out earlier still hold.
    optest::Words w = {reinterpret_cast<QEngWord>("gamma:#f")};
    static std::vector<std::vector<double>> held;
    held.emplace_back();
    for (const std::string& v : c.list("values")) held.back().push_back(std::stod(v));
    // The addresses are taken only once the inner vector is full, because push_back can move its
    // buffer.
    for (const double& v : held.back()) w.push_back(reinterpret_cast<QEngWord>(&v));
    w.push_back(0);
    return optest::Op("gamma", optest::Args(w));
}

class Gamma : public optest::EngineTest {};

TEST_F(Gamma, AgainstNumPyModel) {
    const auto cases = pointcases::cases_of("gamma");
    ASSERT_EQ(cases.size(), 6u);
    for (const optest::Case* c : cases) {
        SCOPED_TRACE(c->name());
        QEngGenericHeader h = pointcases::header(*c);
        const Outcome r = optest::expect_feeds(gamma_op(*c), {optest::Input{optest::hs(h), c->bytes("in")}}, c->bytes("out"));
        // Worked by hand: 255 * (128 / 255)^2 is 64.25, so 64.
        if (c->name() == "gamma 2 on a ramp") {
            EXPECT_EQ(r.rows()[128], 64);
        }
        // 245 is 255 - 10: the exponent -1 gives the complement, not a reciprocal power.
        if (c->name() == "gamma -1 inverts") {
            EXPECT_EQ(r.rows()[10], 245);
        }
    }
}

TEST_F(Gamma, WithoutAnExponentTheImagePasses) {
    QEngGenericHeader h = optest::raster(8, 3, 13, 4);
    Bytes rows(optest::line_bytes(h) * 4);
    // i * 11 wraps at 256, and as 11 is odd no value comes twice within 256 bytes, so a shifted or
    // swapped byte shows.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::uint8_t(i * 11);
    optest::expect_feeds(optest::Op("gamma"), {optest::Input{optest::hs(h), rows}}, rows);
}

TEST_F(Gamma, Refusals) {
    QEngGenericHeader one = optest::raster(1, 1, 8, 2);
    const Outcome r = optest::run(optest::Op("gamma"), optest::Input{optest::hs(one), {}}, 0);
    EXPECT_EQ(r.init, -1);
    EXPECT_EQ(r.message, "QE-04: Input image must be 8, 16, or 32 bits/pixel");
    // The inner trc's refusal, told as its own.
    QEngGenericHeader pix = optest::raster(8, 3, 8, 2, QENG_INTERLEAVE_SCANLINE);
    // Eight bits per sample get past gamma's own depth check, so the refusal comes from trc and
    // arrives wrapped in the Gamma SubState text.
    pix.compression = 1;
    static std::array<double, 1> g = {2.0};
    const Outcome c = optest::run(
        optest::Op("gamma", optest::Args({reinterpret_cast<QEngWord>("gamma:#f"), reinterpret_cast<QEngWord>(g.data()), 0})),
        optest::Input{optest::hs(pix), {}}, 0);
    EXPECT_EQ(c.init, -1);
    EXPECT_EQ(c.message, "Gamma SubState[QE-04: QEngTRC:  Needs uncompressed image]");
}

TEST_F(Gamma, EveryAllocationFailureIsReportedAndLeaksNothing) {
    for (const optest::Case* c : pointcases::cases_of("gamma")) {
        // The names must match the model's exactly, or the case is skipped.
        if (c->name() != "gamma 1 and 2 on three parts" && c->name() != "gamma on 32-bit floats") continue;
        SCOPED_TRACE(c->name());
        QEngGenericHeader h = pointcases::header(*c);
        const optest::Walk w = optest::walk_allocations(gamma_op(*c), {optest::Input{optest::hs(h), c->bytes("in")}}, 2);
        EXPECT_GT(w.failed, 2);
    }
}

}  // namespace
