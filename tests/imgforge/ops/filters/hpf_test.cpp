// hpf run by name over two inputs fed side by side and out of step (combine_runner.h),
// against its NumPy model (hpf_model.py): CIELAB pages from skimage's rgb2lab with a
// blurred copy as the other image, window sizes and gains as given, white kept, images
// smaller than the large window, mask parts left out, in chunks of 1, 7 and all lines;
// the rows each one-row call gives out (the g-row lag); the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../flow/combine_runner.h"
#include "optest.h"
#include "scancorr_cases.h"

namespace {

using optest::Bytes;

// Compares the rows hpf gives for pairs of images with those the Python model wrote for the same
// cases. This function runs the model once and keeps the cases, which most tests here share;
// hpf_args() and lab_header() turn one case into arguments and a header, and combinetest::run()
// feeds the two inputs at their own pace. The row lag test drives the engine by hand instead, in
// the order init, fill the input chunks, process, read the output chunk, end. Refusal tests pass
// headers with no rows, since those errors come at init.
const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases = scancorr::model_cases("tests/imgforge/ops/filters/hpf_model.py");
    return cases;
}

// A case without "size" or "gain" passes no such argument, which leaves hpf to its own defaults.
combinetest::Args hpf_args(const optest::Case& c) {
    combinetest::Args a;
    if (c.has("size")) {
        std::vector<int> v;
        for (long n : c.numbers("size")) v.push_back(int(n));
        a.integers("size:#i", v);
    }
    if (c.has("gain")) {
        std::vector<double> v;
        for (const std::string& t : c.list("gain")) v.push_back(std::stod(t));
        a.reals("gain:#f", v);
    }
    return a;
}

QEngGenericHeader lab_header(const optest::Case& c) {
    QEngGenericHeader h = combinetest::image_header(8, 3, unsigned(c.number("masks")), 0, unsigned(c.number("width")),
                                                    unsigned(c.number("lines")));
    h.photometry = QENG_COLOR_CIELAB;
    return h;
}

class Hpf : public optest::EngineTest {};

TEST_F(Hpf, AgainstNumPyModelInStepAndOutOfStep) {
    const auto& cases = model_cases();
    // A lower bound on the count keeps an empty or cut-off case list from passing as a loop with
    // nothing to do.
    ASSERT_GE(cases.size(), 12u);
    int pages = 0;
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        pages += c.has("corpus") ? 1 : 0;
        QEngGenericHeader h = lab_header(c);
        // Whole pages: whole, and out of step; the rest in every feed.
        std::vector<std::pair<unsigned, unsigned>> steps = {{0, 0}, {7, 3}};
        // Each pair is the lines per call for the first and the second image, 0 meaning all at
        // once. With {1, 0} the second image is complete while the first has given a single line.
        if (!c.has("corpus")) steps.insert(steps.end(), {{1, 1}, {7, 7}, {1, 0}});
        for (auto [first, second] : steps) {
            SCOPED_TRACE("steps " + std::to_string(first) + ", " + std::to_string(second));
            const combinetest::Run r = combinetest::run(
                "hpf", hpf_args(c), {{optest::hs(h), c.bytes("in"), first}, {optest::hs(h), c.bytes("in2"), second}});
            ASSERT_EQ(r.init, 1) << r.message;
            ASSERT_EQ(r.process, 1) << r.message;
            EXPECT_TRUE(r.ended);
            EXPECT_EQ(optest::first_difference(r.out, c.bytes("out")), "");
            ASSERT_TRUE(r.header);
            EXPECT_EQ(r.header->maskParts, 0u);
            EXPECT_EQ(r.header->imageParts, 3u);
        }
    }
    // The page cases depend on the corpus, so their number is checked only when a corpus folder is
    // set.
    if (!testsupport::corpus_dir().empty()) {
        EXPECT_EQ(pages, 2);
    }
}

TEST_F(Hpf, WhitePixelsOfTheFirstImageStay) {
    // A white first image: whatever the second holds, nothing changes.
    const optest::Case& c = model_cases().at(0);
    QEngGenericHeader h = lab_header(c);
    const std::size_t w = std::size_t(c.number("width")), lines = std::size_t(c.number("lines"));
    Bytes white;
    // A line holds its three parts one after another: w bytes of 255, then twice w bytes of 128,
    // which is white in 8-bit CIELAB. No mask bytes are written, so the case used must have no
    // mask parts.
    for (std::size_t y = 0; y < lines; ++y)
        for (unsigned char v : {255, 128, 128}) white.insert(white.end(), w, v);
    const combinetest::Run r =
        combinetest::run("hpf", {}, {{optest::hs(h), white, 0}, {optest::hs(h), c.bytes("in"), 0}});
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.out, white);
}

TEST_F(Hpf, RowsComeGRowsBehindTheInput) {
    // Large window 7 (g = 3) over 12 rows fed one pair a call: rows 0..2 as they come, then
    // rows 3..7 from the 8th pair on, and the last call the last filtered row and 4 more.
    const optest::Case& c = model_cases().at(0);
    QEngGenericHeader h = combinetest::image_header(8, 3, 0, 0, unsigned(c.number("width")), 12);
    const std::size_t lb = optest::line_bytes(h);
    // Takes the first 12 lines of the case. lb comes from a header without masks, so the case must
    // have none, and at least 12 lines.
    const Bytes first(c.bytes("in").begin(), c.bytes("in").begin() + long(12 * lb));
    const Bytes second(c.bytes("in2").begin(), c.bytes("in2").begin() + long(12 * lb));
    QEngHeaderStruct* headers[3] = {optest::hs(h), optest::hs(h), nullptr};
    // Each entry is a name, its values and a closing 0; QENG_ARGV_END closes the whole list. The
    // header list itself ends with a null pointer.
    std::vector<QEngWord> argv = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(headers), 0};
    combinetest::Args a;
    a.integers("size:#i", {7});
    const auto& words = a.words();
    argv.insert(argv.end(), words.begin(), words.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    ASSERT_EQ(QEngCallInitByName("hpf", argv.data(), &st), 1);
    std::vector<int> lines;
    for (std::size_t y = 0; y < 12; ++y) {
        Bytes one(first.begin() + long(y * lb), first.begin() + long((y + 1) * lb));
        Bytes two(second.begin() + long(y * lb), second.begin() + long((y + 1) * lb));
        for (int i = 0; i < 2; ++i) {
            // The chunks belong to the state and are filled before each call. They are cleared
            // first so that nothing set for the last call stays, and they only point at one and
            // two, which must live until the call returns.
            QEngChunk* ch = st->inChunks[i];
            *ch = QEngChunk{};
            ch->data = (i == 0 ? one : two).data();
            ch->bytes = int(lb);
            ch->lines = 1;
            ch->flags = y == 11 ? QENG_CHUNK_LAST : 0;
        }
        ASSERT_EQ(QEngCallProcess(st), 1);
        lines.push_back(st->outChunks[0]->lines);
    }
    // Calls 1 to 3 give rows 0 to 2, calls 4 to 7 nothing, calls 8 to 11 rows 3 to 6, and the last
    // call rows 7 to 11. That is 3 + 4 + 5 = 12, as many as went in.
    EXPECT_EQ(lines, (std::vector<int>{1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 5}));
    EXPECT_EQ(QEngCallEnd(st), 1);
}

TEST_F(Hpf, Refusals) {
    QEngGenericHeader h = combinetest::image_header(8, 3, 0, 0, 20, 20);
    struct Case {
        const char* what;
        combinetest::Args args;
        const char* message;
    };
    // One or three sizes pass the count check, two or four do not. {5, 3, 4} breaks two rules, the
    // order and the odd size, and its message shows that the order is checked first.
    const std::vector<Case> cases = {
        {"5 3 4: large below small", combinetest::Args().integers("size:#i", {5, 3, 4}),
         "QE-02: Invalid filter size values"},
        {"two sizes", combinetest::Args().integers("size:#i", {3, 5}), "QE-02: Invalid number of filter sizes"},
        {"four sizes", combinetest::Args().integers("size:#i", {3, 5, 5, 7}), "QE-02: Invalid number of filter sizes"},
        {"three gains", combinetest::Args().reals("gain:#f", {1, 2, 3}), "QE-02: Invalid number of gain values"},
        {"an even size", combinetest::Args().integers("size:#i", {3, 8, 5}),
         "QE-02: Window sizes must be odd, 1 to 4095"},
        {"size 0", combinetest::Args().integers("size:#i", {0}), "QE-02: Window sizes must be odd, 1 to 4095"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const combinetest::Run r = combinetest::run("hpf", c.args, {{optest::hs(h), {}, 0}, {optest::hs(h), {}, 0}});
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    struct HeaderCase {
        const char* what;
        QEngGenericHeader first, second;
        const char* message;
    };
    // Spoils a copy, so h stays valid as the other half of a pair.
    auto with = [&](void (*spoil)(QEngGenericHeader&)) {
        QEngGenericHeader g = h;
        spoil(g);
        return g;
    };
    // In "one part" both headers are alike, so the pair gets past the identity check and fails on
    // the number of parts alone.
    const HeaderCase header_cases[] = {
        {"16 bits", combinetest::image_header(16, 3, 0, 0, 20, 20), h, "QE-04: Input image must be 8 bpp"},
        {"a pixel stream", with([](QEngGenericHeader& g) { g.type = QENG_HDR_TYPE_PIXELSTREAM; }), h,
         "QE-04: Image is non-QEngine type"},
        {"other photometry", h, with([](QEngGenericHeader& g) { g.photometry = QENG_COLOR_CIELAB; }),
         "QE-04: Input images must be identical"},
        {"second compressed", h, with([](QEngGenericHeader& g) { g.compression = 1; }),
         "QE-04: Input images must be identical"},
        {"other sizes", h, combinetest::image_header(8, 3, 0, 0, 20, 21), "QE-04: Input images must be the same size"},
        {"one part", combinetest::image_header(8, 1, 0, 0, 20, 20), combinetest::image_header(8, 1, 0, 0, 20, 20),
         "QE-04: Input images must have three scanline-interleaved image parts"},
    };
    for (const HeaderCase& c : header_cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader a = c.first, b = c.second;
        const combinetest::Run r = combinetest::run("hpf", {}, {{optest::hs(a), {}, 0}, {optest::hs(b), {}, 0}});
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    const combinetest::Run one = combinetest::run("hpf", {}, {{optest::hs(h), {}, 0}});
    EXPECT_EQ(one.message, "QE-120: Only two input headers required");
    const combinetest::Run none = combinetest::run("hpf", {}, {});
    EXPECT_EQ(none.message, "QE-120: No input headers present");
}

TEST_F(Hpf, EveryAllocationFailureIsReportedAndLeaksNothing) {
    const optest::Case& c = model_cases().at(0);
    QEngGenericHeader h = lab_header(c);
    const optest::Walk w = optest::walk_allocations(
        optest::Op("hpf"), {optest::Input{optest::hs(h), c.bytes("in")}, optest::Input{optest::hs(h), c.bytes("in2")}},
        7);
    // Guards against a walk that passes because it met hardly any allocations to fail.
    EXPECT_GT(w.failed, 3);
}

}  // namespace
