// qet against a NumPy model of expansion, vote and exchange written from the rules
// (qet_model.py) at widths 1 to 70 and factors 1, 2 and 4, every feed and the last mark;
// the count of set pixels judged by netpbm's pamsumm; flat pages; the debug trace's form;
// the refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "optest.h"
#include "qeng_color.h"
#include "scale_testing.h"
#include "testsupport.h"

namespace {

using namespace optest;

class Qet : public EngineTest {};

QEngGenericHeader bilevel(unsigned w, unsigned h) {
    QEngGenericHeader hd = raster(1, 1, w, h);
    hd.photometry = QENG_COLOR_GRAY_LINEAR;
    return hd;
}

Op qet(int f) { return Op("qet", Args().ints("scale:i", {f})); }

long set_pixels(const Bytes& rows) {
    long n = 0;
    for (unsigned char b : rows) n += __builtin_popcount(b);
    return n;
}

// Runs the model over cases of w x h images with these rows.
std::vector<Case> judged(std::vector<Case> cases) {
    testsupport::TempDir dir;
    write_cases(dir / "cases", cases);
    if (!run_model(model_path("tests/imgforge/ops/geometry/qet_model.py"),
                   (dir / "cases").string() + " " + (dir / "out").string()))
        return {};
    return read_cases(dir / "out");
}

Case qet_case(const std::string& name, unsigned w, unsigned h, int f, Bytes rows) {
    Case c;
    c.set("name", name);
    c.set("w", long(w));
    c.set("h", long(h));
    c.set("f", long(f));
    c.put("in", std::move(rows));
    return c;
}

TEST_F(Qet, AgreesWithTheModel) {
    const unsigned h = 6;
    std::vector<Case> cases;
    unsigned seed = 0;
    for (int f : {1, 2, 4})
        for (unsigned w = 1; w <= 70; ++w)
            cases.push_back(qet_case("width " + std::to_string(w) + ", factor " + std::to_string(f), w, h, f,
                                     scaletest::random_bytes((w + 7) / 8 * h, ++seed)));
    // A one-pixel diagonal: its 2 x 2 blocks each hold the vote of their 3 x 3
    // neighbourhoods, so the model keeps the staircase; the count is kept either way.
    Bytes diagonal(2 * 16, 0);
    for (unsigned r = 0; r < 16; ++r) diagonal[r * 2 + r / 8] = static_cast<unsigned char>(0x80 >> (r % 8));
    cases.push_back(qet_case("diagonal", 16, 16, 2, diagonal));
    const std::vector<Case> want = judged(cases);
    ASSERT_EQ(want.size(), cases.size());
    for (const Case& c : want) {
        SCOPED_TRACE(c.name());
        const unsigned w = unsigned(c.number("w")), f = unsigned(c.number("f")), rows = unsigned(c.number("h"));
        QEngGenericHeader hd = bilevel(w, rows);
        const Outcome o = expect_feeds(qet(int(f)), {Input{hs(hd), c.bytes("in")}}, [&](const Outcome& got) {
            EXPECT_EQ(got.header().dims[0], f * w);
            EXPECT_EQ(got.header().dims[1], f * rows);
            EXPECT_EQ(got.header().bytesPerLine[0], (f * w + 7) / 8);
            EXPECT_EQ(first_difference(got.rows(), c.bytes("out")), "");
            EXPECT_TRUE(got.outputs[0].ended);
        });
        if (c.name() == "diagonal") {
            EXPECT_EQ(set_pixels(o.rows()), 4 * 16);
        }
    }
}

TEST_F(Qet, KeepsTheCountOfSetPixelsAsPamsummCountsThem) {
    IMGF_REQUIRE_JUDGE("pamsumm");
    const unsigned w = 64, h = 40;  // whole bytes: no padding takes part in the exchanges
    const Bytes in = scaletest::random_bytes(w / 8 * h, 5);
    testsupport::TempDir dir;
    auto count = [&](const Bytes& rows, unsigned pw, unsigned ph) {
        const std::string head = "P4\n" + std::to_string(pw) + " " + std::to_string(ph) + "\n";
        Bytes file(head.begin(), head.end());
        file.insert(file.end(), rows.begin(), rows.end());
        testsupport::write_file(dir / "page.pbm", file);
        std::string out;
        // PBM black is 1 on file and 0 as a sample: pamsumm sums the clear pixels.
        EXPECT_EQ(testsupport::run("pamsumm -sum -brief " + (dir / "page.pbm").string(), &out), 0);
        return long(pw) * ph - std::atol(out.c_str());
    };
    const long before = count(in, w, h);
    for (int f : {1, 2, 4}) {
        SCOPED_TRACE(f);
        QEngGenericHeader hd = bilevel(w, h);
        const Outcome o = run(qet(f), Input{hs(hd), in}, 7);
        ASSERT_TRUE(o.ok()) << o.message;
        EXPECT_EQ(count(o.rows(), f * w, f * h), long(f) * f * before);
    }
}

TEST_F(Qet, FlatPagesComeOutEnlarged) {
    for (unsigned char fill : {0x00, 0xff}) {
        SCOPED_TRACE(int(fill));
        QEngGenericHeader hd = bilevel(24, 9);
        const Outcome o = run(qet(2), Input{hs(hd), Bytes(3 * 9, fill)}, 4);
        ASSERT_TRUE(o.ok()) << o.message;
        EXPECT_EQ(o.rows(), Bytes(6 * 18, fill));
    }
}

// Run as a child with QET_DEBUG set: prints the trace of a small page to standard error.
TEST_F(Qet, TraceChild) {
    if (std::getenv("QET_DEBUG") == nullptr) GTEST_SKIP() << "run by DebugTraceHasTheModelsForm";
    QEngGenericHeader hd = bilevel(5, 3);
    const Outcome o = run(qet(2), Input{hs(hd), Bytes{0xa0, 0x58, 0x30}}, 1);
    ASSERT_TRUE(o.ok()) << o.message;
}

TEST_F(Qet, DebugTraceHasTheModelsForm) {
    const std::vector<Case> want = judged({qet_case("trace", 5, 3, 2, Bytes{0xa0, 0x58, 0x30})});
    ASSERT_EQ(want.size(), 1u);
    testsupport::TempDir dir;
    ASSERT_EQ(testsupport::run("QET_DEBUG=1 " + testsupport::self_command("Qet.TraceChild") + " > /dev/null 2> " +
                               (dir / "trace").string()),
              0);
    const Bytes trace = testsupport::read_file(dir / "trace");
    EXPECT_EQ(std::string(trace.begin(), trace.end()), want[0].at("trace"));
}

TEST_F(Qet, Refusals) {
    QEngGenericHeader grey = raster(8, 1, 20, 10), page = bilevel(20, 10);
    QEngGenericHeader masked = raster(1, 2, 20, 10);
    masked.imageParts = 1;
    masked.maskParts = 1;
    struct Refusal {
        const char* what;
        Op op;
        QEngHeaderStruct* h;
        const char* message;
    };
    const Refusal cases[] = {
        {"factor 3", qet(3), hs(page), "QE-02: QET currently does not handle odd scaling\n"},
        {"factor 0", qet(0), hs(page), "QE-02: QET currently does not handle odd scaling\n"},
        {"factor -2", qet(-2), hs(page), "QE-02: QET currently does not handle odd scaling\n"},
        {"factor 102", qet(102), hs(page), "QE-02: QEngQET:  Scaling 102 times is not sane!\n"},
        {"8 bits", qet(2), hs(grey), "QE-04: QEngQET:  Can't deal with anything except binary images."},
        {"a mask part", qet(2), hs(masked), "QE-04: QEngQET:  Can't deal with mask and omega parts."},
        {"no header", qet(2), nullptr, "QE-120: QEngQET:  Requires input headers."},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = run(c.op, Input{c.h, {}}, 0);
        EXPECT_EQ(o.init, -1);
        EXPECT_EQ(o.message, c.message);
    }
}

}  // namespace

namespace {

TEST_F(Qet, EveryAllocationFailureIsReported) {
    QEngGenericHeader hd = bilevel(37, 11);
    const optest::Walk w = optest::walk_allocations(qet(2), {optest::Input{optest::hs(hd), scaletest::random_bytes(5 * 11, 3)}}, 4);
    EXPECT_GT(w.failed, 0);
    EXPECT_TRUE(w.completed);
}

}  // namespace

namespace {

TEST_F(Qet, InputCutShortIsFinishedWithClearLines) {
    QEngGenericHeader full = bilevel(16, 9);
    Bytes rows = scaletest::random_bytes(2 * 5, 12);
    const optest::Outcome cut = optest::run(qet(2), optest::Input{optest::hs(full), rows}, 0);
    // What a header of 9 lines makes of the 5 given lines and 4 clear ones.
    Bytes padded = rows;
    padded.resize(2 * 9, 0);
    const optest::Outcome whole = optest::run(qet(2), optest::Input{optest::hs(full), padded}, 0);
    ASSERT_TRUE(cut.ok()) << cut.message;
    ASSERT_TRUE(whole.ok()) << whole.message;
    EXPECT_TRUE(cut.outputs[0].ended);
    EXPECT_EQ(optest::first_difference(cut.rows(), whole.rows()), "");
}

}  // namespace
