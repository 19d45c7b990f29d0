// steinberg run by name through the operation test kit: plain and random diffusion onto
// one-entry, duplicate, grid and 256-entry maps against NumPy (steinberg_model.py), mask
// planes kept; the generator's sequence; colour-map files (300 lines, an empty line, two
// numbers on a line, "cmap" over "colormap"); the output map; two images in one stream;
// the refusals; every allocation failure.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "ops/tone/steinberg.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// The header is held by value and hs() points into it, so an Rgb has to outlive every run that
// uses it. Mask planes follow the three colour planes, and the byte counts are filled in last
// because they depend on the number of parts and their depths.
struct Rgb {
    QEngGenericHeader h{};
    Rgb(unsigned width, unsigned lines, unsigned mask = 0) {
        h = optest::raster(8, 3, width, lines, QENG_INTERLEAVE_SCANLINE);
        h.maskParts = mask;
        for (unsigned p = 3; p < 3 + mask; ++p) h.bitsPerSample[p] = 8;
        h.photometry = QENG_COLOR_SRGB;
        // A constructor cannot use the ASSERT macros, which return from the function, so a failure
        // here is recorded and the test goes on.
        EXPECT_GT(QEngHeaderFillInBytes(optest::hs(h)), 0);
    }
    QEngHeaderStruct* hs() { return optest::hs(h); }
};

// The table travels as a bare pointer to its bytes, so the caller must keep it alive and unchanged
// until the run is over. The length counts entries and not bytes: six bytes make a length of 2. It
// is passed separately from the table so that the refusal tests can give a length that does not
// match.
optest::Op with_table(const Bytes& table, int length, bool random = false) {
    optest::Args a;
    a.raw({reinterpret_cast<QEngWord>("colormap:v"), reinterpret_cast<QEngWord>(table.data()), 0});
    a.ints("length:i", {length});
    if (random) a.flag("random:");
    return optest::Op("steinberg", a);
}

// Binary mode keeps the "\r\n" endings as written on every platform. The stream is a temporary, so
// the file is flushed and closed before the function returns.
void write_text(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

// GoogleTest builds a new fixture object for each test, so each test gets its own directory
// object.
class Steinberg : public optest::EngineTest {
protected:
    testsupport::TempDir dir;
};

// The generator keeps its state between calls, so the seed must be set first and the draws
// compared in order. One extra or missing draw would shift all the values after it.
TEST(EngineRand, FollowsItsRecurrenceFromOne) {
    imgforge::tone::engine_srand(1);
    const int want[] = {41, 18467, 6334, 26500, 19169};
    for (int w : want) EXPECT_EQ(imgforge::tone::engine_rand(), w);
}

TEST_F(Steinberg, AgainstNumPy) {
    const auto cases = optest::model_cases("tests/imgforge/ops/tone/steinberg_model.py");
    ASSERT_EQ(cases.size(), 8u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        Rgb img(unsigned(c.number("width")), unsigned(c.number("lines")), unsigned(c.number("mask")));
        Bytes table;
        for (long v : c.numbers("map")) table.push_back(static_cast<unsigned char>(v));
        const bool random = c.number("random") != 0;
        // Each map entry takes three bytes, so the byte count divided by three gives the number of
        // entries.
        const optest::Op op = with_table(table, int(table.size() / 3), random);
        if (!random) {
            optest::expect_feeds(op, {optest::Input{img.hs(), c.bytes("in")}}, c.bytes("out"));
            continue;
        }
        // The generator runs on from draw to draw: every feed starts it afresh.
        for (std::size_t feed : optest::feeds(std::size_t(c.number("lines")))) {
            SCOPED_TRACE(optest::feed_name(feed));
            imgforge::tone::engine_srand(1);
            const Outcome r = optest::run(op, optest::Input{img.hs(), c.bytes("in")}, feed);
            ASSERT_TRUE(r.ok()) << r.message;
            // An empty string means that the two buffers agree. Otherwise the helper's text names
            // where they part, which says more than a failed comparison of whole buffers.
            EXPECT_EQ(optest::first_difference(r.rows(), c.bytes("out")), "");
        }
    }
}

// The squared distance from grey 128 to black is 3 x 16384 = 49152, and to white 3 x 16129 =
// 48387, so index 1 is expected. With a single pixel, no error from a neighbour can tip the
// choice.
TEST_F(Steinberg, GreyBetweenBlackAndWhiteTakesWhite) {
    // 3 x 127^2 is below 3 x 128^2.
    Rgb img(1, 1);
    const Bytes table = {0, 0, 0, 255, 255, 255};
    optest::expect_feeds(with_table(table, 2), {optest::Input{img.hs(), Bytes{128, 128, 128}}}, Bytes{1});
}

TEST_F(Steinberg, OutputHeaderCarriesTheMap) {
    Rgb img(4, 2, 1);
    const Bytes table = {1, 2, 3, 200, 100, 50};
    optest::RunOptions o;
    o.copy_headers = true;
    // Each line is 4 pixels x 4 planes = 16 bytes, three colour planes and one mask plane, and
    // there are two lines.
    const Outcome r = optest::run(with_table(table, 2), optest::Input{img.hs(), Bytes(2 * 16, 9)}, 0, o);
    ASSERT_TRUE(r.ok()) << r.message;
    const QEngGenericHeader& h = r.header();
    EXPECT_EQ(h.photometry, QENG_COLOR_BUILD_MAP);
    // The three colour planes become a single plane of 8-bit indices, while the mask plane is
    // still counted.
    EXPECT_EQ(h.imageParts, 1u);
    EXPECT_EQ(h.maskParts, 1u);
    EXPECT_EQ(h.bitsPerSample[0], 8u);
    QEngColormap* cm = nullptr;
    // The map is loaded from the copied output header, so this also shows that the header can be
    // read back. The loaded object is released by the test through its own free function.
    ASSERT_EQ(QEngLoadColormap(r.outputs[0].copy.get(), &cm), 1);
    int entries = 0, channels = 0;
    const std::int32_t* values = nullptr;
    ASSERT_EQ(QEngGetColormapData(cm, &entries, &channels, nullptr, nullptr, &values, nullptr), 1);
    EXPECT_EQ(entries, 2);
    EXPECT_EQ(channels, 3);
    // Values run entry by entry, red, green, blue, in the same order as the table passed in. They
    // are compared before cm is released.
    EXPECT_EQ(std::vector<std::int32_t>(values, values + 6), (std::vector<std::int32_t>{1, 2, 3, 200, 100, 50}));
    cm->free(cm);
}

TEST_F(Steinberg, TwoImagesInOneStreamEachStartClean) {
    // The header says 3 lines; six are fed: the second image repeats the first.
    Rgb img(5, 3);
    const Bytes table = {0, 0, 0, 255, 255, 255, 255, 0, 0};
    Bytes one;
    // 45 bytes are 3 lines x 5 pixels x 3 planes. As 37 is odd, 37 * k does not repeat modulo 256
    // within the 45 steps, so all the bytes differ and a line taken from the wrong place would
    // show.
    for (int k = 0; k < 45; ++k) one.push_back(static_cast<unsigned char>(37 * k % 256));
    const Outcome first = optest::run(with_table(table, 3), optest::Input{img.hs(), one}, 0);
    ASSERT_TRUE(first.ok()) << first.message;
    Bytes two = one;
    two.insert(two.end(), one.begin(), one.end());
    // The expected result is the first image's output twice over. Error left from the last line of
    // the first image would change the second half, whatever the feed. The 15 given with the input
    // equals 5 pixels x 3 planes, the bytes in one line.
    for (std::size_t feed : {std::size_t(0), std::size_t(1), std::size_t(2)}) {
        const Outcome r = optest::run(with_table(table, 3), optest::Input{img.hs(), two, 15}, feed);
        ASSERT_TRUE(r.ok()) << r.message;
        Bytes want = first.rows();
        want.insert(want.end(), first.rows().begin(), first.rows().end());
        EXPECT_EQ(r.rows(), want);
    }
}

TEST_F(Steinberg, ColormapFiles) {
    std::string lines300;
    // More lines than a map can hold, each with text after its third number and a carriage return.
    // Line k starts with k % 256, so the last entry kept, number 255, reads "255 3 0".
    for (int k = 0; k < 300; ++k) lines300 += std::to_string(k % 256) + " " + std::to_string(k % 7) + " 0 trailing\r\n";
    write_text(dir / "300.map", lines300);
    // The empty line ends the map: two entries are expected, and "9 9 9" after it is not taken.
    write_text(dir / "empty-line.map", "0 0 0\n255 255 255\n\n9 9 9\n");
    write_text(dir / "two.map", "0 0 0\n255 255\n");
    write_text(dir / "empty.map", "");
    write_text(dir / "wide.map", "256 511 -1\n");  // low 8 bits: 0 255 255
    const struct {
        const char* file;
        int init;
        int entries;
        const char* message;
    } cases[] = {
        {"300.map", 1, 256, ""},
        {"empty-line.map", 1, 2, ""},
        {"wide.map", 1, 1, ""},
        {"two.map", -1, 0, "QE-09: QEngSteinberg: Invalid number of columns in colormap file"},
        {"empty.map", -1, 0, "QE-02: QEngSteinberg: The colormap must have 1 to 256 entries, not 0."},
        {"absent.map", -1, 0, "QE-05: QEngSteinberg: Error opening colormap file"},
    };
    // This one-entry table is the decoy. If it were used instead of the file, the refused files
    // would succeed and wide.map would read back as 7 7 7.
    const Bytes unused = {7, 7, 7};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        Rgb img(2, 1);
        optest::Args a;
        a.text("cmap:s", (dir / c.file).string());
        // "cmap" is taken over "colormap".
        a.raw({reinterpret_cast<QEngWord>("colormap:v"), reinterpret_cast<QEngWord>(unused.data()), 0});
        a.ints("length:i", {1});
        optest::RunOptions o;
        o.copy_headers = true;
        const Outcome r = optest::run(optest::Op("steinberg", a), optest::Input{img.hs(), Bytes{255, 0, 255, 0, 255, 0}}, 0, o);
        EXPECT_EQ(r.init, c.init);
        // A refused init leaves no output header to load a map from, so the loop moves on once the
        // message has been checked.
        if (c.init != 1) {
            EXPECT_EQ(r.message, c.message);
            continue;
        }
        QEngColormap* cm = nullptr;
        ASSERT_EQ(QEngLoadColormap(r.outputs[0].copy.get(), &cm), 1);
        int entries = 0;
        const std::int32_t* values = nullptr;
        QEngGetColormapData(cm, &entries, nullptr, nullptr, nullptr, &values, nullptr);
        EXPECT_EQ(entries, c.entries);
        if (std::string(c.file) == "wide.map") {
            EXPECT_EQ(std::vector<std::int32_t>(values, values + 3), (std::vector<std::int32_t>{0, 255, 255}));
        }
        if (std::string(c.file) == "300.map") {
            EXPECT_EQ(values[255 * 3], 255);
        }
        cm->free(cm);
    }
}

TEST_F(Steinberg, Refusals) {
    // The table holds one entry, yet one case below claims 257. The length therefore has to be
    // refused before any entry is read, or the read would run past these three bytes.
    const Bytes table = {0, 0, 0};
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing. Each one edits
        // the header after Rgb has filled in its byte counts, and these are not worked out again.
        void (*spoil)(QEngGenericHeader&);
        int length;
        const char* message;
    };
    const Case cases[] = {
        {"a pixel stream", [](QEngGenericHeader& h) { h.type = 1; }, 1, "QE-04: QEngSteinberg: Image is non-QEngine type"},
        {"one dimension", [](QEngGenericHeader& h) { h.dimCount = 1; }, 1, "QE-04: QEngSteinberg:  Expected two-dimensional image"},
        {"pixel interleave", [](QEngGenericHeader& h) { h.interleave = QENG_INTERLEAVE_PIXEL; }, 1,
         "QE-04: QEngSteinberg:  Needs scanline interleave"},
        {"compressed", [](QEngGenericHeader& h) { h.compression = 4; }, 1, "QE-04: QEngSteinberg:  Needs uncompressed image"},
        {"16 bits", [](QEngGenericHeader& h) { h.bitsPerSample[0] = 16; }, 1,
         "QE-04: QEngSteinberg: Image must have a bit depth of 8 bits."},
        {"depths differ", [](QEngGenericHeader& h) { h.bitsPerSample[2] = 16; }, 1,
         "QE-04: QEngSteinberg: All input image channels must have the same bit depths."},
        {"two image parts", [](QEngGenericHeader& h) { h.imageParts = 2; }, 1,
         "QE-04: QEngSteinberg: Image must have three image parts (red, green, blue)."},
        {"no entries", [](QEngGenericHeader&) {}, 0, "QE-02: QEngSteinberg: The colormap must have 1 to 256 entries, not 0."},
        {"257 entries", [](QEngGenericHeader&) {}, 257,
         "QE-02: QEngSteinberg: The colormap must have 1 to 256 entries, not 257."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a new, valid header, so one spoiled field cannot cause the refusal
        // expected of the next.
        Rgb img(4, 2);
        c.spoil(img.h);
        const Outcome r = optest::run(with_table(table, c.length), optest::Input{img.hs(), {}}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    // With a valid image, leaving out the map and then just its length gives two different
    // messages.
    Rgb img(4, 2);
    const Outcome none = optest::run(optest::Op("steinberg"), optest::Input{img.hs(), {}}, 0);
    EXPECT_EQ(none.message, "QE-02: QEngSteinberg: A colormap must be given");
    optest::Args no_length;
    no_length.raw({reinterpret_cast<QEngWord>("colormap:v"), reinterpret_cast<QEngWord>(table.data()), 0});
    EXPECT_EQ(optest::run(optest::Op("steinberg", no_length), optest::Input{img.hs(), {}}, 0).message,
              "QE-02: QEngSteinberg: The length must be given");
}

TEST_F(Steinberg, EveryAllocationFailure) {
    Rgb img(6, 4, 1);
    // One line is 6 pixels x 4 planes = 24 bytes, and four lines are given.
    const Bytes table = {0, 0, 0, 255, 255, 255, 90, 30, 200};
    optest::walk_allocations(with_table(table, 3), {optest::Input{img.hs(), Bytes(4 * 24, 120)}}, 3);
}

}  // namespace
