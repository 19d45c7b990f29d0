// spice run by name through the operation test kit against its float64 NumPy model
// (spice_model.py): defaults, per-part lists, white and background, 8 and 16 bits with
// mask parts, a look-ahead of one line, and the sample scans, in every feed; the lines
// held for the look-ahead at 400 dpi; a page at the white level kept away from its
// borders; the refusals; every allocation failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "optest.h"
#include "scancorr_cases.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// The static is filled on the first call, so the tests of one run share one set of model results,
// and the references that model_case hands out into this vector stay valid to the end of the
// program.
const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases = scancorr::model_cases("tests/imgforge/ops/filters/spice_model.py");
    return cases;
}

// Looks a case up by its exact name. A miss records a failure without stopping the test and
// returns an empty case with static storage, so the caller still gets a valid reference. A case
// renamed in the model must be renamed in the tests that ask for it.
const optest::Case& model_case(const std::string& name) {
    for (const optest::Case& c : model_cases())
        if (c.name() == name) return c;
    ADD_FAILURE() << "no model case " << name;
    static const optest::Case none;
    return none;
}

// A list of reals held for the run: "spec", &v0, &v1, ..., 0.
struct Reals {
    std::string spec;
    std::vector<double> values;
};

// Turns a model case into the argument list of spice. A key the case lacks is left out, which
// leaves that setting to the operation's default. The Op made here carries addresses of values
// this object owns, so a SpiceArgs must outlive the run that uses it; a temporary inside the same
// full expression as the run lives long enough.
class SpiceArgs {
public:
    explicit SpiceArgs(const optest::Case& c) {
        if (c.has("resolution")) {
            std::vector<int> r;
            for (long v : c.numbers("resolution")) r.push_back(int(v));
            args_.ints("resolution:#i", r);
        }
        // These five go in as lists, which may hold a value for each part; white and background
        // below go in as one value, under a spec without the '#'.
        for (const char* key : {"ahead", "back", "left", "right", "fraction"})
            if (c.has(key)) add(std::string(key) + ":#f", c.list(key));
        for (const char* key : {"white", "background"})
            if (c.has(key)) add(std::string(key) + ":f", {c.at(key)});
    }
    // A case with ahead 0.1 and 0.2 yields the address of the spec, the addresses of the two
    // doubles and a 0 that ends the list. The words go into a copy of args_, so a second call does
    // not append them twice.
    optest::Op op() const {
        optest::Args a = args_;
        optest::Words w;
        for (const Reals& r : reals_) {
            w.push_back(reinterpret_cast<QEngWord>(r.spec.c_str()));
            // The loop variable has to be a reference: the word must hold the address of the
            // stored double, and a copy would be gone before the operation read it.
            for (const double& v : r.values) w.push_back(reinterpret_cast<QEngWord>(&v));
            w.push_back(0);
        }
        a.raw(w);
        return optest::Op("spice", a);
    }

private:
    void add(const std::string& spec, const std::vector<std::string>& texts) {
        Reals r{spec, {}};
        for (const std::string& t : texts) r.values.push_back(std::strtod(t.c_str(), nullptr));
        reals_.push_back(std::move(r));
    }
    optest::Args args_;
    std::deque<Reals> reals_;  // the words point into it
};

QEngGenericHeader header_of(const optest::Case& c) {
    return scancorr::image(unsigned(c.number("depth")), unsigned(c.number("image")), unsigned(c.number("masks")),
                           unsigned(c.number("width")), unsigned(c.number("lines")));
}

class Spice : public optest::EngineTest {};

TEST_F(Spice, AgainstNumPyModel) {
    const auto& cases = model_cases();
    // Guards against an empty or shortened model result, with which the loop would pass having
    // compared little or nothing.
    ASSERT_GE(cases.size(), 7u);
    int pages = 0;
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        pages += c.has("corpus") ? 1 : 0;
        QEngGenericHeader h = header_of(c);
        const SpiceArgs args(c);
        optest::expect_feeds(args.op(), {optest::Input{optest::hs(h), c.bytes("in")}}, c.bytes("out"));
    }
    // The count of scanned pages is checked just where a corpus directory is set, so the test
    // still passes on a machine without the scans.
    if (!testsupport::corpus_dir().empty()) {
        EXPECT_EQ(pages, 3);
    }
}

TEST_F(Spice, LinesWaitForTheLookAheadAndTheLastChunkReleasesThem) {
    // 400 dpi and ahead 0.1 inch: 100 lines of look-ahead.
    const optest::Case& c = model_case("defaults, d 100");
    QEngGenericHeader h = header_of(c);
    const SpiceArgs args(c);
    const scancorr::Fed one = scancorr::feed(args.op(), optest::hs(h), c.bytes("in"), {1});
    ASSERT_EQ(one.init, 1) << one.message;
    ASSERT_EQ(one.lines.size(), 130u);
    for (std::size_t k = 0; k < 130; ++k) EXPECT_EQ(one.lines[k], k < 100 ? 0 : k < 129 ? 1 : 101) << "call " << k;
    EXPECT_EQ(one.rows, c.bytes("out"));
    // The first 65 lines are fewer than the look-ahead needs, so nothing leaves; the second chunk
    // ends the image and releases all 130.
    const scancorr::Fed halves = scancorr::feed(args.op(), optest::hs(h), c.bytes("in"), {65});
    EXPECT_EQ(halves.lines, (std::vector<int>{0, 130}));
}

TEST_F(Spice, APageAtTheWhiteLevelKeepsItsValuesAwayFromItsBorders) {
    const optest::Case& c = model_case("white-level page at 40 dpi");
    QEngGenericHeader h = header_of(c);
    const Outcome r = optest::run(SpiceArgs(c).op(), optest::Input{optest::hs(h), c.bytes("in")}, 0);
    ASSERT_TRUE(r.ok()) << r.message;
    const Bytes& out = r.rows();
    // Asserted before the loops, whose indexing relies on it. They cover rows 40 to 109 and
    // columns 60 to 139 of a page 200 wide and 120 lines high, which leaves out the last 10 lines.
    ASSERT_EQ(out.size(), 200u * 120);
    // Four decay lengths from the top and the sides; the bottom lines lose their look-ahead.
    for (int y = 40; y < 110; ++y)
        for (int x = 60; x < 140; ++x) ASSERT_LE(std::abs(int(out[std::size_t(y) * 200 + std::size_t(x)]) - 204), 1);
    // Darker surroundings (the background outside) raise the corners.
    EXPECT_GT(out[0], 204 + 10);
}

TEST_F(Spice, Refusals) {
    QEngGenericHeader h = scancorr::image(8, 3, 0, 16, 4);
    // Takes the vector by pointer because the words hold the addresses of its doubles. The vectors
    // are therefore named locals that live until the loop over the cases is done.
    auto reals = [](const char* spec, std::vector<double>* v) {
        optest::Words w{reinterpret_cast<QEngWord>(spec)};
        for (double& d : *v) w.push_back(reinterpret_cast<QEngWord>(&d));
        w.push_back(0);
        return w;
    };
    // In the second list the first value is valid, so its refusal shows that the check goes on
    // past the first part's value.
    std::vector<double> zero{0}, negative{0.2, -0.1};
    struct Case {
        const char* what;
        optest::Args args;
        const char* message;
    };
    // The table keeps c_str() of this string, so it has to stay alive and unchanged while the
    // cases run.
    const std::string nonpositive =
        "QE-02: QEngSpice:  Ahead, back, left, right and fraction must be greater than zero.";
    const std::vector<Case> cases = {
        {"resolution 0", optest::Args().ints("resolution:#i", {0}),
         "QE-02: QEngSpice:  Resolution must be greater than zero."},
        {"second resolution negative", optest::Args().ints("resolution:#i", {300, -2}),
         "QE-02: QEngSpice:  Resolution must be greater than zero."},
        {"ahead 0", optest::Args(reals("ahead:#f", &zero)), nonpositive.c_str()},
        {"back 0", optest::Args(reals("back:#f", &zero)), nonpositive.c_str()},
        {"left negative for a part", optest::Args(reals("left:#f", &negative)), nonpositive.c_str()},
        {"right 0", optest::Args(reals("right:#f", &zero)), nonpositive.c_str()},
        {"fraction 0", optest::Args(reals("fraction:#f", &zero)), nonpositive.c_str()},
        {"a value missing", optest::Args(optest::flag("white:f")), "QE-02: QEngSpice:  Error parsing arguments."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The input has no rows: the refusal must come out of init, from the arguments and the
        // header alone.
        const Outcome r = optest::run(optest::Op("spice", c.args), optest::Input{optest::hs(h), {}}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    // 16 bits at 4000 dpi: 999 tables of 65536 doubles for each of three parts.
    QEngGenericHeader wide = scancorr::image(16, 3, 0, 16, 4);
    // One part takes 999 * 65536 * 8 = 523,763,712 bytes, under the limit; three take
    // 1,571,291,136, above the 1,073,741,824 bytes of 1 GiB.
    const Outcome big = optest::run(optest::Op("spice", optest::Args().ints("resolution:#i", {4000})),
                                    optest::Input{optest::hs(wide), {}}, 0);
    EXPECT_EQ(big.message, "QE-02: QEngSpice:  The look-ahead tables would pass 1 GiB.");

    struct HeaderCase {
        const char* what;
        unsigned depth;
        // A plain function pointer, which the lambdas in the table convert to because they capture
        // nothing. It is null where the depth alone makes the header unacceptable.
        void (*spoil)(QEngGenericHeader&);
        const char* message;
    };
    const HeaderCase header_cases[] = {
        {"one dimension", 8, [](QEngGenericHeader& g) { g.dimCount = 1; },
         "QE-04: QEngSpice:  Input must be a two-dimensional image with pixels."},
        {"no lines", 8, [](QEngGenericHeader& g) { g.dims[1] = 0; },
         "QE-04: QEngSpice:  Input must be a two-dimensional image with pixels."},
        {"pixel interleave", 8, [](QEngGenericHeader& g) { g.interleave = QENG_INTERLEAVE_PIXEL; },
         "QE-04: QEngSpice:  Input image must be uncompressed and scanline interleaved."},
        {"4 bits", 4, nullptr, "QE-04: QEngSpice:  Image parts must all be 8 or 16 bits a sample."},
        {"pixel stream", 8, [](QEngGenericHeader& g) { g.type = QENG_HDR_TYPE_PIXELSTREAM; },
         "QE-04: QEngSpice:  Image is non-QEngine type."},
    };
    for (const HeaderCase& c : header_cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case, so that one spoiled field does not carry over and hide the
        // next message.
        QEngGenericHeader g = scancorr::image(c.depth, 3, 0, 16, 4);
        if (c.spoil != nullptr) c.spoil(g);
        const Outcome r = optest::run(optest::Op("spice"), optest::Input{optest::hs(g), {}}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    const Outcome two =
        optest::run(optest::Op("spice"), {optest::Input{optest::hs(h), {}}, optest::Input{optest::hs(h), {}}}, 0);
    EXPECT_EQ(two.message, "QE-120: QEngSpice:  Expected 1 headers but got 2.");
}

TEST_F(Spice, EveryAllocationFailureIsReportedAndLeaksNothing) {
    const optest::Case& c = model_case("8 bits with a mask");
    QEngGenericHeader h = header_of(c);
    const optest::Walk w =
        optest::walk_allocations(SpiceArgs(c).op(), {optest::Input{optest::hs(h), c.bytes("in")}}, 7);
    // A lower bound on the failures met, so the test cannot pass on a walk that hardly failed an
    // allocation.
    EXPECT_GT(w.failed, 3);
}

}  // namespace
