// inklimit run by name through the operation test kit: the seven worked pixels, the NumPy
// model of inklimit_model.py over random 8-, 16- and 32-bit CMYK and RGB pages with and
// without mask parts, in every feed; no limit passes the image unchanged; the producer's
// chunk of caller memory is left as it was; the init refusals, one table; every
// allocation failure.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "optest.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_shape.h"

// Tests an ink limiter that brings a pixel's component sum down to a percentage of one full
// component, taking equal shares from the colours and touching K only when K alone is over. Image
// builds the header and must stay alive while a run reads it; inklimit and model_op turn a limit
// into an operation; the kit runs that and the rows are compared byte for byte. Expected rows come
// from tables in the tests or from the cached model cases. One test calls the entry point declared
// here directly and fills the input chunk itself, so it can look at its own buffer afterwards.
extern "C" int QEngInkLimit(QEngArgv argv, QEngState** state);

namespace {

using optest::Bytes;
using optest::Outcome;

// Built on the first call and kept for the whole run, so the tests share one set and may hold
// references into it.
const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases = optest::model_cases("tests/imgforge/ops/colour/inklimit_model.py");
    return cases;
}

// Owns the parameter list in h.rest, which the destructor frees; copying is deleted because two
// copies would free the same list. get() points into the object itself, so an Image has to outlive
// the run that takes it.
struct Image {
    QEngGenericHeader h{};
    Image(unsigned image, unsigned mask, unsigned bits, unsigned width, unsigned lines, const std::string& space) {
        h = optest::raster(bits, image, width, lines, QENG_INTERLEAVE_SCANLINE);
        h.maskParts = mask;
        // raster was told of the image parts alone, so the depth is written again for every part,
        // masks included.
        for (unsigned p = 0; p < image + mask; ++p) h.bitsPerSample[p] = bits;
        h.photometry = QEngStr2Clr(space.c_str());
        // Has to follow the mask count and depths, because the bytes per line are worked out from
        // them.
        EXPECT_GT(QEngHeaderFillInBytes(get()), 0);
    }
    ~Image() { QEHdrFree(h.rest); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    QEngHeaderStruct* get() { return optest::hs(h); }
};

// The model's limit -1 stands for none given.
optest::Op inklimit(int limit, bool given = true) {
    // With given false the operation gets no limit argument at all, which is not the same as
    // passing a zero; zero is refused at init.
    return given ? optest::Op("inklimit", optest::Args().ints("limit:i", {limit})) : optest::Op("inklimit");
}
optest::Op model_op(const optest::Case& c) { return inklimit(int(c.number("limit")), c.number("limit") >= 0); }

// One 8-bit pixel's components as planes of one sample each.
Bytes pixel(std::vector<int> v) { return Bytes(v.begin(), v.end()); }

class InkLimit : public optest::EngineTest {};

TEST_F(InkLimit, WorkedPixels) {
    struct Worked {
        const char* what;
        int limit;
        std::vector<int> in, out;
    };
    // The limit is a percentage of 255. In the first row 300 allows 765 of a sum of 1020, and the
    // excess of 255 is split into 85 each for C, M and Y. In the RGB row 350 is 95 over 255, a
    // third is 31.67, and each component loses 32. With K alone at limit 90, 229.5 is allowed and
    // K becomes 229.
    const Worked cases[] = {
        {"full CMYK at 300: three shares of 85", 300, {255, 255, 255, 255}, {170, 170, 170, 255}},
        {"under the limit", 200, {200, 100, 10, 0}, {200, 100, 10, 0}},
        {"excess equal to the smallest times three", 200, {250, 250, 20, 50}, {230, 230, 0, 50}},
        {"K alone reaches the limit", 90, {10, 200, 200, 255}, {0, 0, 0, 229}},
        {"RGB, all three share", 100, {200, 100, 50}, {168, 68, 18}},
    };
    for (const Worked& c : cases) {
        SCOPED_TRACE(c.what);
        // The number of components picks the colour space: four values make a CMYK pixel, three an
        // RGB one.
        Image in(unsigned(c.in.size()), 0, 8, 1, 1, c.in.size() == 4 ? "cmykLinear" : "rgbLinear");
        const Outcome r = optest::run(inklimit(c.limit), optest::Input{in.get(), pixel(c.in)}, 0);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(r.rows(), pixel(c.out));
        EXPECT_EQ(r.header().imageParts, unsigned(c.in.size()));
    }
    // 32-bit CMYK at 400: values above 1.0 are cut to it, nothing else changes.
    Image in(4, 0, 32, 2, 1, "cmykLinear");
    // Two pixels stored plane by plane, so the pairs are C, M, Y and K. The first pixel is 1.5,
    // -0.5, 0.9, 1.0, and only its 1.5 changes; the negative value stays.
    const float values[] = {1.5f, 0.25f, -0.5f, 0.75f, 0.9f, 2.0f, 1.0f, 0.0f};
    const float want[] = {1.0f, 0.25f, -0.5f, 0.75f, 0.9f, 1.0f, 1.0f, 0.0f};
    // Floats are copied into byte buffers so that the comparison is on exact bit patterns, with no
    // tolerance.
    Bytes rows(sizeof values), expected(sizeof want);
    std::memcpy(rows.data(), values, sizeof values);
    std::memcpy(expected.data(), want, sizeof want);
    const Outcome r = optest::run(inklimit(400), optest::Input{in.get(), rows}, 0);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.rows(), expected);
}

TEST_F(InkLimit, AgainstNumPyModel) {
    const auto& cases = model_cases();
    // Pins the number of cases, since a model that produced none would let the loop below pass
    // without checking anything.
    ASSERT_EQ(cases.size(), 35u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        // Holds the image part count first and the mask part count second.
        const auto split = c.numbers("parts");
        Image in(static_cast<unsigned>(split[0]), static_cast<unsigned>(split[1]), unsigned(c.number("bits")), unsigned(c.number("width")),
                 unsigned(c.number("lines")), c.at("space"));
        optest::expect_feeds(model_op(c), {optest::Input{in.get(), c.bytes("in")}},
                             c.bytes("out"));
        // Checks the model itself: without a limit its output must equal its input, so the feeds
        // above have proved a pass-through.
        if (c.number("limit") < 0) {
            EXPECT_EQ(c.bytes("in"), c.bytes("out"));
        }
    }
}

// The input chunk is caller memory: the limited lines go to a buffer of the operation's.
TEST_F(InkLimit, ProducersChunkIsLeftAsItWas) {
    // Two pixels by two lines of four planes give 8 bytes a line. The first line is over 300
    // percent in both pixels; the second sums to 570 of the allowed 765 and must come out as it
    // went in.
    Image in(4, 0, 8, 2, 2, "cmykLinear");
    Bytes rows = {255, 255, 255, 255, 255, 255, 255, 255, 250, 250, 250, 250, 20, 20, 50, 50};
    const Bytes kept = rows;
    std::vector<QEngHeaderStruct*> headers = {in.get(), nullptr};
    int limit = 300;
    // Each argument is a key, a pointer and a zero word, and QENG_ARGV_END closes the list. The
    // pointers lead to locals of this test, which stay in scope until the state is ended.
    optest::Words argv = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(headers.data()), 0,
                          reinterpret_cast<QEngWord>("limit:i"), reinterpret_cast<QEngWord>(&limit), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    ASSERT_EQ(QEngInkLimit(argv.data(), &st), 1);
    ASSERT_NE(st->inChunks, nullptr);
    QEngChunk* c = st->inChunks[0];
    *c = QEngChunk{};
    // Both lines go in as one chunk marked last, so a single process call has the whole image.
    c->data = rows.data();
    c->bytes = int(rows.size());
    c->lines = 2;
    c->flags = QENG_CHUNK_LAST;
    ASSERT_EQ(QEngCallProcess(st), 1);
    EXPECT_EQ(rows, kept);
    const QEngChunk* o = st->outChunks[0];
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(o->lines, 2);
    // Equal contents alone would not show that a separate output buffer was used, so the addresses
    // are compared too.
    EXPECT_NE(o->data, rows.data());
    const Bytes got(o->data, o->data + o->bytes);
    EXPECT_EQ(got, Bytes({170, 170, 170, 170, 170, 170, 255, 255, 250, 250, 250, 250, 20, 20, 50, 50}));
    *c = QEngChunk{};
    // The chunk is cleared beforehand so that the state no longer points at rows, which belongs to
    // this test, when it is ended.
    EXPECT_EQ(QEngCallEnd(st), 1);
}

TEST_F(InkLimit, InitMessages) {
    struct Refusal {
        const char* what;
        unsigned parts, bits;
        int interleave, compression, limit, init;
        const char* message;
    };
    // Each row departs from an acceptable header or limit in one respect, so the message can be
    // tied to that cause.
    const Refusal cases[] = {
        {"limit 0", 4, 8, QENG_INTERLEAVE_SCANLINE, 0, 0, -1, "QE-02: Problem with limit value"},
        {"negative limit", 4, 8, QENG_INTERLEAVE_SCANLINE, 0, -3, -1, "QE-02: Problem with limit value"},
        {"4 bits", 4, 4, QENG_INTERLEAVE_SCANLINE, 0, 200, -1, "QE-04: Image must be 8 or 16 or 32 bits per pixel"},
        {"pixel interleave", 3, 8, QENG_INTERLEAVE_PIXEL, 0, 200, -1, "QE-04: Image is not in scanline interleave format"},
        {"compressed", 3, 8, QENG_INTERLEAVE_SCANLINE, 5, 200, -1, "QE-04: Image is not uncompressed"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader h = optest::raster(c.bits, c.parts, 5, 2, c.interleave);
        h.photometry = QENG_COLOR_CMYK_LINEAR;
        h.compression = c.compression;
        // No rows are supplied, because init is expected to refuse before any would be read.
        const Outcome r = optest::run(inklimit(c.limit), optest::Input{optest::hs(h), {}}, 0);
        QEHdrFree(h.rest);
        EXPECT_EQ(r.init, c.init);
        EXPECT_EQ(r.message, c.message);
    }
    const Outcome none = optest::run(inklimit(200), std::vector<optest::Input>{}, 0);
    EXPECT_EQ(none.init, -1);
    EXPECT_EQ(none.message, "QE-120: Received an invalid input header");
    QEngGenericHeader h = optest::raster(8, 3, 5, 2);
    // Set after raster has filled in the header, so that the type is the only thing wrong with it.
    h.type = QENG_HDR_TYPE_INFO;
    const Outcome info = optest::run(inklimit(200), optest::Input{optest::hs(h), {}}, 0);
    QEHdrFree(h.rest);
    EXPECT_EQ(info.message, "QE-04: Image is non-QEngine type");
}

TEST_F(InkLimit, EveryAllocationFailureIsReportedAndLeaksNothing) {
    for (const optest::Case& c : model_cases()) {
        // Cases are picked by exact name and the rest skipped, so a name changed in the model has
        // to be changed here as well.
        if (c.name() != "8 bits cmyk with a mask, limit 200" && c.name() != "32 bits 4 components limit 260") continue;
        SCOPED_TRACE(c.name());
        const auto split = c.numbers("parts");
        Image in(static_cast<unsigned>(split[0]), static_cast<unsigned>(split[1]), unsigned(c.number("bits")), unsigned(c.number("width")),
                 unsigned(c.number("lines")), c.at("space"));
        const optest::Walk w = optest::walk_allocations(model_op(c),
                                                        {optest::Input{in.get(), c.bytes("in")}}, 3);
        // At least two allocations must have failed, which shows that the walk really reached the
        // operation.
        EXPECT_GT(w.failed, 1);
    }
}

}  // namespace
