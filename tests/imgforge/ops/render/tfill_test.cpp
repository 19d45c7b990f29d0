// The transparent fill against its NumPy model (tfill_model.py) in both interleaves and
// every feed, with and without a mask sample: the weights 0, 128, 255 and those held to
// them, the table of every value, windows inside and out, spans whose vector steps end
// inside a pixel; output written over a lent input and into a consumer's buffer;
// a palette image's blended colormap; the refusals; every allocation failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "optest.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "qeng_state.h"
#include "render_testing.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// The argument entry points at the four numbers, so they are kept alive by held_arg and not in the
// caller.
optest::Words window_words(std::vector<int> v) { return rendertest::held_arg<int>("window:wi", std::move(v)); }

// One setting of the fill, used twice: args_of turns it into arguments for the operation and
// judged into a case for the model.
struct Blend {
    const char* what;
    std::vector<int> colors;
    int transparency;  // -1000: not given
    std::vector<int> window = {};
    bool outside = false;
};
// Stands for an argument left out. It cannot be 0 or -1 or the like, because negative
// transparencies are themselves tested, as in the row with -5.
constexpr int not_given = -1000;

// A window is left, top, width and height in pixels. In the 37 by 29 test image {30, 5, 20, 20}
// would reach column 50 and is cut at 37, while its rows 5 to 24 fit. Other tests pick rows by
// index, so a new row belongs at the end.
const Blend blends[] = {
    {"transparency 0 leaves every sample", {255}, 0},
    {"transparency 128 toward white", {255}, 128},
    {"the default replaces", {10, 20, 30}, not_given},
    {"300 counts as 255", {7, 8, 9}, 300},
    {"-5 counts as 0", {7, 8, 9}, -5},
    {"a colour past a byte", {300}, 200},
    {"inside a window", {0, 255, 0}, 100, {3, 2, 10, 4}},
    {"outside a window", {0, 255, 0}, 100, {3, 2, 10, 4}, true},
    {"outside the whole image", {255}, 255, {}, true},
    {"a window cut by the edge", {50}, 255, {30, 5, 20, 20}},
    {"a wide window from an odd pixel", {200, 40, 90}, 77, {1, 3, 20, 20}},
    {"outside a wide window", {90, 0, 255}, 191, {5, 1, 27, 25}, true},
};

// Owns the header of a three-colour test image with an optional mask sample. get() hands out a
// pointer to the member, so the Image must outlive the runs that use it.
struct Image {
    QEngGenericHeader h{};
    Image(int interleave, unsigned width, unsigned lines, unsigned bits = 8, unsigned masks = 1) {
        h = optest::raster(bits, 3, width, lines, interleave);
        h.maskParts = masks;
        for (unsigned p = 0; p < 3 + masks; ++p) h.bitsPerSample[p] = bits;
        // The line sizes are cleared so that they are worked out again below, now with the mask
        // part and its depth counted in.
        for (auto& b : h.bytesPerLine) b = 0;
        h.photometry = QENG_COLOR_RGB_LINEAR;
        EXPECT_GT(QEngHeaderFillInBytes(optest::hs(h)), 0);
    }
    QEngHeaderStruct* get() { return optest::hs(h); }
};

// Every byte value appears in every part.
Bytes ramp_rows(std::size_t n) {
    Bytes b(n);
    std::mt19937 rng(7);
    // The first 1024 bytes count 0 to 255 four times. With four bytes a pixel that ramp gives the
    // first sample only multiples of 4, as 256 divides by 4; the random bytes after it break the
    // pattern. The fixed seed gives the same bytes in each run, for the model and the operation
    // alike.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i < 256 * 4 ? i % 256 : rng());
    return b;
}

// Adds only what the row sets, so a missing colour, transparency or window leaves the operation to
// its default.
optest::Args args_of(const Blend& b) {
    optest::Args a;
    if (!b.colors.empty()) a.ints("colors:#i", b.colors);
    if (b.transparency != not_given) a.ints("transparency:i", {b.transparency});
    if (!b.window.empty()) a.raw(window_words(b.window));
    if (b.outside) a.flag("outside:");
    return a;
}

// Makes one case per row of blends, in the table's order, and has the model add the expected
// output. Callers rely on that order to pair case k with blends[k]. The width, lines, interleave
// and mask count must be those of the Image the case is run on.
std::vector<optest::Case> judged(int interleave, unsigned width, unsigned lines, unsigned masks = 1) {
    std::vector<optest::Case> cases;
    for (const Blend& b : blends) {
        optest::Case c;
        c.set("name", std::string(b.what) + (interleave ? ", pixel" : ", scanline") + (masks ? ", mask" : ""));
        c.set("image", 3L);
        c.set("mask", long(masks));
        c.set("extra", 0L);
        c.set("width", long(width));
        c.set("lines", long(lines));
        c.set("interleave", long(interleave));
        c.set("colors", std::vector<long>(b.colors.begin(), b.colors.end()));
        // The model is told nothing either when the transparency is left out, so both sides apply
        // their own default.
        if (b.transparency != not_given) c.set("transparency", long(b.transparency));
        if (!b.window.empty()) c.set("window", std::vector<long>(b.window.begin(), b.window.end()));
        c.set("outside", b.outside ? 1L : 0L);
        c.put("in", ramp_rows(std::size_t(width) * lines * (3 + masks)));
        cases.push_back(std::move(c));
    }
    return rendertest::judged("tfill_model.py", cases);
}

class TFill : public optest::EngineTest {};

TEST_F(TFill, AgainstTheNumPyModel) {
    // A line of 37 pixels is 111 or 148 bytes, neither a multiple of 32, so each line also leaves
    // a rest after the last full vector step.
    constexpr unsigned width = 37, lines = 29;  // 1073 pixels: every value in every part
    // Three bytes a pixel end vector steps of 32 inside a pixel; four never do.
    for (unsigned masks : {1u, 0u}) {
        for (int interleave : {QENG_INTERLEAVE_SCANLINE, QENG_INTERLEAVE_PIXEL}) {
            Image img(interleave, width, lines, 8, masks);
            const auto cases = judged(interleave, width, lines, masks);
            // Cases and blends are paired by index below, so a model that dropped a case would set
            // the wrong output against a row.
            ASSERT_EQ(cases.size(), std::size(blends));
            for (std::size_t k = 0; k < cases.size(); ++k) {
                SCOPED_TRACE(cases[k].name());
                optest::expect_feeds(optest::Op("tfill", args_of(blends[k])),
                                     {optest::Input{img.get(), cases[k].bytes("in")}}, cases[k].bytes("out"));
            }
        }
    }
}

// Chunks driven by hand, the consumer offering a buffer (chunk flag 64): the input's own
// (written in place), another large enough (written there) or one too small (the
// operation's own buffer is used); or offering none with a managed input, whose lines are
// written over unless another consumer holds a reference to them as well.
TEST_F(TFill, OutputBuffers) {
    constexpr unsigned width = 37, lines = 29;
    Image img(QENG_INTERLEAVE_PIXEL, width, lines);
    const auto cases = judged(QENG_INTERLEAVE_PIXEL, width, lines);
    // Row 1, transparency 128 toward white, changes samples; row 0 leaves them as they are and
    // could not tell written output from untouched input. The arguments below must come from the
    // same row.
    const optest::Case& c = cases[1];
    const Bytes want = c.bytes("out");
    // Names the buffer in which the output must be found: the input's, the one offered, or one of
    // the operation's own.
    enum class At { input, other, own };
    struct Buffers {
        const char* what;
        int in_flags;
        const char* offer;  // null: none
        At written;
    };
    const Buffers table[] = {
        {"the input offered", 0, "the input", At::input},
        {"another large enough", 0, "large enough", At::other},
        {"another too small", 0, "too small", At::own},
        {"a managed input", QENG_CHUNK_MANAGED, nullptr, At::input},
        {"a managed input another consumer reads", QENG_CHUNK_MANAGED | QENG_CHUNK_GRAPH_REF, nullptr, At::own},
        {"an unmanaged input", 0, nullptr, At::own},
    };
    for (const Buffers& k : table) {
        SCOPED_TRACE(k.what);
        std::vector<QEngHeaderStruct*> headers = {img.get(), nullptr};
        const optest::Args a = args_of(blends[1]);
        // The argument list is put together by hand: the input entry with its null-ended list of
        // headers, then the operation's own entries, then the end mark.
        optest::Words argv = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(headers.data()), 0};
        const optest::Words entries = a.words();
        argv.insert(argv.end(), entries.begin(), entries.end());
        argv.push_back(QENG_ARGV_END);
        QEngState* st = nullptr;
        ASSERT_EQ(QEngCallInitByName("tfill", argv.data(), &st), 1);
        // A fresh copy for each row, because some rows have it overwritten.
        Bytes data = c.bytes("in");
        const std::string offer = k.offer != nullptr ? k.offer : "";
        // The output is as large as the input, 37 * 29 * 4 = 4292 bytes, so 10 bytes cannot hold
        // it and a buffer of the input's size just does.
        Bytes other(offer == "too small" ? 10 : data.size(), 0);
        QEngChunk& in = *st->inChunks[0];
        QEngChunk& out = *st->outChunks[0];
        in = QEngChunk{};
        in.data = data.data();
        in.bytes = int(data.size());
        in.capacity = in.bytes;
        in.lines = int(lines);
        // The whole image goes in as one chunk, so it is also the last one.
        in.flags = QENG_CHUNK_LAST | k.in_flags;
        out = QEngChunk{};
        if (k.offer != nullptr) {
            out.flags = 64;
            out.data = offer == "the input" ? data.data() : other.data();
            out.capacity = int(offer == "the input" ? data.size() : other.size());
        }
        ASSERT_EQ(QEngCallProcess(st), 1);
        ASSERT_EQ(out.lines, int(lines));
        // The bytes are compared first, whichever buffer they are in; the pointer checks after
        // that say where they were written.
        const Bytes got(out.data, out.data + out.bytes);
        EXPECT_EQ(optest::first_difference(got, want), "");
        if (k.written == At::input) {
            EXPECT_EQ(out.data, data.data());
        } else if (k.written == At::other) {
            EXPECT_EQ(out.data, other.data());
        } else {
            EXPECT_TRUE(out.data != other.data() && out.data != data.data());
            // When the operation uses its own buffer the input must come through unchanged, as
            // another consumer may still have to read it.
            EXPECT_EQ(data, c.bytes("in"));
        }
        // The end of the data has to be passed on, or the next consumer would go on waiting for
        // lines.
        EXPECT_NE(out.flags & QENG_CHUNK_LAST, 0);
        EXPECT_EQ(QEngCallEnd(st), 1);
    }
}

// A palette image keeps its indices; each entry v of each component becomes
// (int)(v + t / 255 (c - v) + 0.5).
TEST_F(TFill, BlendedColormap) {
    QEngGenericHeader h = optest::raster(8, 1, 6, 2);
    h.photometry = QENG_COLOR_BUILD_MAP;
    // The colormap is saved on a separate header copy, which HeaderPtr releases at the end of the
    // test.
    optest::HeaderPtr img(QEngGenericHeaderCopy(optest::hs(h)));
    const std::vector<std::int32_t> entries = {0, 0, 0, 255, 255, 255, 10, 100, 200, 128, 64, 32};
    QEngColormap* cm = QEngAllocColormap();
    ASSERT_NE(cm, nullptr);
    ASSERT_EQ(QEngSetColormapData(cm, 4, 3, nullptr, "rgbLinear", entries.data(), 1), 1);
    ASSERT_EQ(QEngSaveColormap(img.get(), cm), 1);
    // The colormap is released here while the header is still used below, so the header must not
    // depend on this object.
    cm->free(cm);
    // Each of the four indices occurs three times, so a change to any of them would show in the
    // rows.
    const Bytes rows = {0, 1, 2, 3, 0, 1, 2, 3, 3, 2, 1, 0};
    optest::RunOptions keep;
    // The result to check is in the output header's colormap, not in the rows, so the header must
    // be copied.
    keep.copy_headers = true;
    const int t = 77;
    const std::vector<int> colour = {255, 0, 90};
    for (std::size_t feed : {0, 1}) {
        const Outcome r = optest::run(optest::Op("tfill", optest::Args().ints("colors:#i", colour).ints("transparency:i", {t})),
                                      optest::Input{img.get(), rows}, feed, keep);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(r.rows(), rows);
        QEngColormap* got = nullptr;
        ASSERT_EQ(QEngLoadColormap(r.outputs.at(0).copy.get(), &got), 1);
        int n = 0, channels = 0;
        const std::int32_t* values = nullptr;
        ASSERT_EQ(QEngGetColormapData(got, &n, &channels, nullptr, nullptr, &values, nullptr), 1);
        ASSERT_EQ(n, 4);
        ASSERT_EQ(channels, 3);
        for (int e = 0; e < 4; ++e)
            for (int k = 0; k < 3; ++k) {
                const double v = entries[std::size_t(e * 3 + k)];
                // Entry 2 is 10, 100, 200 and the colour 255, 0, 90. With t = 77 the first
                // component is 10 + 77 / 255 * 245 + 0.5 = 84.48, cut to 84; the others become 70
                // and 167. Adding 0.5 before the cut rounds to the nearest value.
                EXPECT_EQ(values[e * 3 + k], int(v + t / 255.0 * (colour[std::size_t(k)] - v) + 0.5)) << e << "," << k;
            }
        // Each feed loads a colormap of its own, which the test has to free.
        got->free(got);
    }
}

TEST_F(TFill, Refusals) {
    Image deep(QENG_INTERLEAVE_SCANLINE, 8, 3, 16);
    Image img(QENG_INTERLEAVE_SCANLINE, 8, 3);
    // A copy of the valid header with one part at 4 bits. Its line sizes are cleared and worked
    // out again, so the differing depth is the only thing left to refuse.
    QEngGenericHeader mixed = img.h;
    mixed.bitsPerSample[1] = 4;
    for (auto& b : mixed.bytesPerLine) b = 0;
    ASSERT_GT(QEngHeaderFillInBytes(optest::hs(mixed)), 0);
    QEngGenericHeader packed = img.h;
    // Only the compression field is changed here; the rest of the header stays acceptable.
    packed.compression = 1;
    static double whole[4] = {0, 0, 1, 1};
    struct Refusal {
        const char* what;
        optest::Args args;
        std::vector<QEngHeaderStruct*> headers;
        const char* message;
    };
    const Refusal cases[] = {
        {"16 bits", {}, {deep.get()}, "QE-04: Image must have a bit depth of 8 bits."},
        {"depths that differ", {}, {optest::hs(mixed)}, "QE-04: Image must uniform bit depths."},
        {"compressed", {}, {optest::hs(packed)}, "QE-04: Needs uncompressed image"},
        {"no input", {}, {}, "QE-120: Requires input headers."},
        {"two inputs", {}, {img.get(), img.get()}, "QE-120: Expected 1 headers but got 2."},
        {"window and fwindow",
         optest::Args().raw(window_words({0, 0, 1, 1})).raw({reinterpret_cast<QEngWord>("fwindow:wf"),
                                                             reinterpret_cast<QEngWord>(whole), 0}),
         {img.get()}, "QE-02: Can't specify both window and fwindow."},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<optest::Input> in;
        // The inputs carry a header and no rows, which is enough because each of these is refused
        // at init, before any data is read.
        for (QEngHeaderStruct* h : c.headers) in.push_back(optest::Input{h, {}});
        const Outcome r = optest::run(optest::Op("tfill", c.args), in, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    std::string err;
    // The same refusal through the command line. A constant of 300 does not fit in 8 bits, so the
    // image made by pattern is too deep for tfill. The redirection puts the error text into the
    // output that is captured and searched.
    EXPECT_NE(testsupport::run(std::string(QERUN_PATH) + " pattern -constant 300 -dimensions 4 4 : tfill -noauto 2>&1", &err), 0);
    EXPECT_NE(err.find("QE-04: Image must have a bit depth of 8 bits."), std::string::npos) << err;
}

TEST_F(TFill, EveryAllocationFailure) {
    Image img(QENG_INTERLEAVE_SCANLINE, 9, 5);
    // The input is 5 complete lines with the value 3 in each byte, matching the 9 by 5 header; the
    // colour and transparency are set so that the blend is carried out and not skipped.
    optest::walk_allocations(optest::Op("tfill", optest::Args().ints("colors:#i", {9}).ints("transparency:i", {99})),
                             {optest::Input{img.get(), Bytes(optest::line_bytes(img.h) * 5, 3)}}, 2);
}

}  // namespace
