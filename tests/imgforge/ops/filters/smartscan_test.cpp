// smartscan run by name through the operation test kit against its NumPy model
// (smartscan_model.py): exposure levels, the flat test and the margins below 70, windowsize
// 9, the binding search in the middle fifth (1000 lines, a darker line outside it), the
// fit, the 18-distance score and the stretch, flat pages left unbent, images and halves
// too short for the distortion step, and the sample scans, in every feed; the refusals;
// every allocation failure; and, in a child under an address-space limit, the distortion
// step's failure to get memory reported as QE-06 with the process alive.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "optest.h"
#include "qeng_color.h"
#include "scancorr_cases.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// The static local runs the model on the first call and keeps the list for the life of the
// process, so the tests here share one set of cases and may hold references into it.
const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases =
        scancorr::model_cases("tests/imgforge/ops/filters/smartscan_model.py");
    return cases;
}

// windowsize and gammaillumadj, the real held for the run.
struct ScanArgs {
    int windowsize;
    double gamma;
    // The argument list carries the address of the gamma member, not its value, so the ScanArgs
    // must outlive every use of the Op. A temporary, as in ScanArgs{40, 1.0}.op() written inside a
    // run call, lives to the end of that full expression, which is long enough. Where the Op is
    // used over several statements, the ScanArgs has to be a named variable.
    optest::Op op() const {
        optest::Args a;
        a.ints("windowsize:i", {windowsize});
        a.raw({reinterpret_cast<QEngWord>("gammaillumadj:f"), reinterpret_cast<QEngWord>(&gamma), 0});
        return optest::Op("smartscan", a);
    }
};

// An 8-bit page of one part marked linear grey, which the operation insists on; Refusals spoils
// this header one property at a time.
QEngGenericHeader grey(unsigned width, unsigned lines) {
    QEngGenericHeader h = scancorr::image(8, 1, 0, width, lines);
    h.photometry = QENG_COLOR_GRAY_LINEAR;
    return h;
}

class SmartScan : public optest::EngineTest {};

TEST_F(SmartScan, AgainstNumPyModel) {
    const auto& cases = model_cases();
    // A floor rather than an exact count, because the sample scans add cases only when the corpus
    // is present. Without it, a model that printed nothing would pass through an empty loop.
    ASSERT_GE(cases.size(), 11u);
    int pages = 0;
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        pages += c.has("corpus") ? 1 : 0;
        QEngGenericHeader h = grey(unsigned(c.number("width")), unsigned(c.number("lines")));
        const ScanArgs args{int(c.number("windowsize")), std::stod(c.at("gammaillumadj"))};
        optest::expect_feeds(args.op(), {optest::Input{optest::hs(h), c.bytes("in")}}, c.bytes("out"));
    }
    if (!testsupport::corpus_dir().empty()) {
        EXPECT_EQ(pages, 3);
    }
}

// Checks the model's own findings and does not run the operation, so that agreement in
// AgainstNumPyModel rests on cases that exercise the binding search as intended.
TEST_F(SmartScan, TheModelFindsWhatThePartsSay) {
    for (const optest::Case& c : model_cases()) {
        SCOPED_TRACE(c.name());
        const long lines = c.number("lines"), d = c.number("binding");
        // Under ten lines there is no binding line, and the model marks that with -1.
        if (lines < 10) {
            EXPECT_EQ(d, -1);
            continue;
        }
        // The middle fifth in integer arithmetic, with the upper end excluded: 1000 lines give 500
        // - 100 = 400 up to 599, and 10 lines give 4 and 5.
        EXPECT_GE(d, lines / 2 - lines / 10);
        EXPECT_LT(d, lines / 2 + lines / 10);
        if (lines == 1000) {
            EXPECT_TRUE(d >= 400 && d <= 599);
        }
        if (c.name() == "flat page unbent") {
            EXPECT_EQ(c.numbers("distances"), (std::vector<long>{0, 0}));
        }
    }
}

// One-line pages are too short for a binding search, so the expected values come from the exposure
// step alone.
TEST_F(SmartScan, ExposureOfOneLine) {
    struct Case {
        const char* what;
        int windowsize;
        Bytes in, out;
    };
    // Windowsize 40: n = 2, windows 0..40 (kept up to 19) and 20..59.
    const Case cases[] = {
        {"all below 70 passes", 40, Bytes(60, 50), Bytes(60, 50)},
        {"a flat line scales by 255 / white", 40, Bytes(60, 200), Bytes(60, 255)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader h = grey(60, 1);
        optest::expect_feeds(ScanArgs{c.windowsize, 1.0}.op(), {optest::Input{optest::hs(h), c.in}}, c.out);
    }
    // Text: two dark pixels and five mid-tones in each window; black 20 maps to 10 and
    // white 200 to 255.
    Bytes text(60, 200);
    // Window 0..40 sees the dark pixels 5 and 25, with mid-tones at 9, 13, 30, 31 and 33. Window
    // 20..59 sees the dark pixels 25 and 45, with mid-tones at 30, 31, 33, 44, 50 and 52. Each
    // therefore has both text and paper to set its levels by.
    for (int x : {5, 25, 45}) text[std::size_t(x)] = 20;
    for (int x : {9, 13, 30, 31, 33, 44, 50, 52}) text[std::size_t(x)] = 100;
    QEngGenericHeader h = grey(60, 1);
    const Outcome r = optest::run(ScanArgs{40, 1.0}.op(), optest::Input{optest::hs(h), text}, 0);
    ASSERT_TRUE(r.ok()) << r.message;
    ASSERT_EQ(r.rows().size(), 60u);
    // Pixel 5 lies in the part kept from the first window; 20, 25 and 59 come from the second, 20
    // being its first pixel and 59 the last of the line.
    EXPECT_EQ(r.rows()[5], 10);
    EXPECT_EQ(r.rows()[25], 10);
    EXPECT_EQ(r.rows()[20], 255);
    EXPECT_EQ(r.rows()[59], 255);
}

TEST_F(SmartScan, Refusals) {
    struct Case {
        const char* what;
        int windowsize;
        double gamma;
        const char* message;
    };
    // Windowsize 0 and 1 are refused with different messages, so both sides of that boundary are
    // listed.
    const Case cases[] = {
        {"windowsize 0", 0, 1.0, "QE-02: Window size must be greater than zero."},
        {"windowsize 1", 1, 1.0, "QE-02: Window size must be at least 2."},
        {"gamma 0", 10, 0.0, "QE-02: Illumination Adjustment must be greater than zero."},
        {"gamma negative", 10, -1.0, "QE-02: Illumination Adjustment must be greater than zero."},
    };
    QEngGenericHeader h = grey(20, 20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The input has no rows because the refusal is expected at init, before any line is read.
        const Outcome r = optest::run(ScanArgs{c.windowsize, c.gamma}.op(), optest::Input{optest::hs(h), {}}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    // With no arguments at all, the answer is the one given for windowsize 0, and it comes ahead
    // of any complaint about gammaillumadj.
    const Outcome absent = optest::run(optest::Op("smartscan"), optest::Input{optest::hs(h), {}}, 0);
    EXPECT_EQ(absent.message, "QE-02: Window size must be greater than zero.");

    struct HeaderCase {
        const char* what;
        QEngGenericHeader header;
        const char* message;
    };
    // Works on a copy, so each case differs from a good header only in what its function spoils,
    // and h stays intact for the two-input check below.
    auto with = [&](void (*spoil)(QEngGenericHeader&)) {
        QEngGenericHeader g = h;
        spoil(g);
        return g;
    };
    const HeaderCase header_cases[] = {
        {"a pixel stream", with([](QEngGenericHeader& g) { g.type = QENG_HDR_TYPE_PIXELSTREAM; }),
         "QE-04: Requires image type."},
        {"pixel interleave", with([](QEngGenericHeader& g) { g.interleave = QENG_INTERLEAVE_PIXEL; }),
         "QE-04: Requires scanline interleave."},
        {"RGB", scancorr::image(8, 3, 0, 20, 20), "QE-04: Requires grayLinear colorspace."},
        {"16 bits", with([](QEngGenericHeader& g) {
             // The line length follows the depth, 20 pixels of 2 bytes making 40, so that the
             // sample depth is the only thing to object to.
             g.bitsPerSample[0] = 16;
             g.bytesPerLine[0] = 40;
         }),
         "QE-04: Requires 8 bit image samples."},
    };
    for (const HeaderCase& c : header_cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader g = c.header;
        const Outcome r = optest::run(ScanArgs{10, 1.0}.op(), optest::Input{optest::hs(g), {}}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    const Outcome two =
        optest::run(ScanArgs{10, 1.0}.op(), {optest::Input{optest::hs(h), {}}, optest::Input{optest::hs(h), {}}}, 0);
    EXPECT_EQ(two.message, "QE-120: Requires only one input header.");
}

TEST_F(SmartScan, EveryAllocationFailureIsReportedAndLeaksNothing) {
    const optest::Case& c = model_cases().at(1);
    QEngGenericHeader h = grey(unsigned(c.number("width")), unsigned(c.number("lines")));
    const ScanArgs args{int(c.number("windowsize")), std::stod(c.at("gammaillumadj"))};
    const optest::Walk w = optest::walk_allocations(args.op(), {optest::Input{optest::hs(h), c.bytes("in")}}, 7);
    // Guards against a walk that provoked no failures and so proved nothing.
    EXPECT_GT(w.failed, 5);
}

// Address space in use, from /proc/self/status (bytes).
std::uint64_t address_space() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmSize:") {
            std::uint64_t kb = 0;
            status >> kb;
            return kb * 1024;
        }
        std::getline(status, key);
    }
    return 0;
}

// The limit applies to the whole process, so this test runs only in a child that the parent test
// starts with SMARTSCAN_CHILD set. In an ordinary run it skips before the engine is set up.
class SmartScanChild : public optest::EngineTest {
protected:
    void SetUp() override {
        if (std::getenv("SMARTSCAN_CHILD") == nullptr) GTEST_SKIP() << "run by SmartScan.DistortionStepOutOfMemory";
        optest::EngineTest::SetUp();
    }
    void TearDown() override {
        // GoogleTest calls TearDown even after a skip in SetUp, so the same condition keeps the
        // engine from being torn down when it was not set up.
        if (std::getenv("SMARTSCAN_CHILD") != nullptr) optest::EngineTest::TearDown();
    }
};

// A page 400000 pixels wide: the distortion step's score buffers need megabytes, which
// the address-space limit set before the last line leaves no room for.
TEST_F(SmartScanChild, LimitedAddressSpace) {
    const unsigned w = 400000, lines = 24;
    QEngGenericHeader h = grey(w, lines);
    Bytes page(std::size_t(w) * lines, 220);
    // Darker pixels keep the page from being flat. As 400000 is not a multiple of 37, they shift
    // by 7 columns from one line to the next.
    for (std::size_t k = 0; k < page.size(); k += 37) page[k] = 90;
    QEngHeaderStruct* headers[2] = {optest::hs(h), nullptr};
    const ScanArgs args{40, 1.0};
    const optest::Op op = args.op();
    // The engine is driven by hand here, not through the kit, because the limit must change
    // between two process calls.
    optest::Words argv = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(headers), 0};
    const optest::Words entries = op.args.words();
    argv.insert(argv.end(), entries.begin(), entries.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    ASSERT_EQ(QEngCallInitByName("smartscan", argv.data(), &st), 1);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    int result = 1;
    for (unsigned y = 0; y < lines && result == 1; ++y) {
        QEngChunk* c = st->inChunks[0];
        *c = QEngChunk{};
        c->data = page.data() + std::size_t(y) * w;
        c->bytes = int(w);
        c->lines = 1;
        c->flags = y + 1 == lines ? QENG_CHUNK_LAST : 0;
        if (y + 1 == lines) {
            // Only the soft limit is lowered, to 1 MiB above present use, so the process may raise
            // it again afterwards. Waiting for the last line lets init and the earlier lines
            // allocate freely.
            rlimit tight = saved;
            tight.rlim_cur = address_space() + (1u << 20);
            ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
        }
        result = QEngCallProcess(st);
    }
    // Restored before the checks, since building strings and failure messages needs memory too.
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
    EXPECT_EQ(result, 0);
    const char* m = QEngGetErrorMsg(st);
    EXPECT_NE(std::string(m != nullptr ? m : "").find("QE-06: MEMORY ERROR Could not allocate"), std::string::npos)
        << (m != nullptr ? m : "");
    QEngCallEnd(st);
}

TEST_F(SmartScan, DistortionStepOutOfMemory) {
    std::string out;
    // The option makes AddressSanitizer return null from a failed allocation instead of aborting,
    // so the operation gets to handle it.
    const int rc = testsupport::run("SMARTSCAN_CHILD=1 ASAN_OPTIONS=allocator_may_return_null=1 " +
                                        testsupport::self_command("SmartScanChild.LimitedAddressSpace") + " 2>&1",
                                    &out);
    EXPECT_EQ(rc, 0) << out;
    // Exit status 0 is not enough: a skipped test, or a filter that matches nothing, also exits
    // with 0 but reports 0 tests passed.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
