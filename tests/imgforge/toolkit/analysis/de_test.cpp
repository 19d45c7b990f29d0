// The colour difference against the NumPy model in de_model.py (skimage's deltaE_cie76
// judges its distance) in every feed: identical images, CIELAB lightness 10 apart with and
// without "scale 1 1 1", RGB noise, differences past the last bin; "nophoto"; the
// refusals, images of other than three parts among them; chunks of different line counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "optest.h"

namespace {

using optest::Bytes;
using optest::Outcome;

class DE : public optest::EngineTest {};

// Builds an 8-bit header of three parts, so one line takes width x 3 bytes in all. The photometry
// is left to the caller because the operation compares it between the two images and refuses a
// mismatch.
QEngGenericHeader rgb(unsigned width, unsigned lines, int photometry) {
    QEngGenericHeader h = optest::raster(8, 3, width, lines);
    h.photometry = photometry;
    return h;
}

// Keeps the text of both streams beside the outcome, so the tests can judge all three after the
// capture has ended.
struct Printed {
    Outcome outcome;
    std::string out, err;
};

// Runs the operation with both standard streams captured, because its results are printed rather
// than returned: the "bin count" table goes to standard output and the average and maximum go to
// standard error. Option values passed by address inside args must stay alive until this returns.
Printed run_de(const optest::Args& args, std::vector<optest::Input> inputs, std::size_t feed) {
    Printed p;
    // GoogleTest allows one open capture per stream, so both are opened here and fetched again
    // before returning. No assertion stands between, as an early exit would leave a capture open
    // for the next test.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    p.outcome = optest::run(optest::Op("de", args), inputs, feed);
    p.out = testing::internal::GetCapturedStdout();
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST_F(DE, AgainstNumPyModel) {
    const auto cases = optest::model_cases("tests/imgforge/toolkit/analysis/de_model.py");
    // Pins the number of cases, so a model script that yields fewer cannot let the loop below pass
    // with little or nothing checked.
    ASSERT_EQ(cases.size(), 6u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        QEngGenericHeader h = rgb(unsigned(c.number("width")), unsigned(c.number("lines")), int(c.number("photometry")));
        // "scale:fff" takes three doubles by address.
        double s[3] = {};
        // Stays empty when the case names no scale, which runs the operation on its default
        // scaling. Otherwise it holds the option name, three addresses and a closing 0. The
        // addresses point into s, which is declared outside the if so that it lives through the
        // runs below.
        optest::Words words;
        if (!c.list("scale").empty()) {
            for (int k = 0; k < 3; ++k) s[k] = std::stod(c.list("scale")[std::size_t(k)]);
            words = {reinterpret_cast<QEngWord>("scale:fff"), reinterpret_cast<QEngWord>(&s[0]),
                     reinterpret_cast<QEngWord>(&s[1]), reinterpret_cast<QEngWord>(&s[2]), 0};
        }
        for (std::size_t feed : optest::feeds(std::size_t(c.number("lines")))) {
            SCOPED_TRACE(optest::feed_name(feed));
            // Both images are sent with the same header and the same feed, and the expected text
            // is the same for each feed, so the printed result must not depend on how the lines
            // are cut into chunks.
            const Printed p = run_de(optest::Args(words), {{optest::hs(h), c.bytes("a")}, {optest::hs(h), c.bytes("b")}}, feed);
            ASSERT_TRUE(p.outcome.ok()) << p.outcome.message;
            EXPECT_EQ(p.err, text(c.bytes("err")));
            EXPECT_EQ(p.out, text(c.bytes("out")));
        }
        // The checks from here on look at the model's own text, which the operation has just been
        // shown to match. They tie the model to values that can be worked out by hand.
        const std::string out = text(c.bytes("out")), err = text(c.bytes("err"));
        if (c.name() == "identical") {
            EXPECT_EQ(out, "0 126\n");
        } else if (c.name() == "CIELAB 10 apart in L") {
            // Without a scale one 8-bit lightness step counts as 100/255, so codes 10 apart give
            // 10 x 100 / 255 = 3.921569. With "scale 1 1 1" the codes count as they are, which
            // gives the 10.000000 of the next case.
            EXPECT_NE(err.find("Average Delta E: 3.921569\n"), std::string::npos);
        } else if (c.name() == "CIELAB 10 apart, scale 1 1 1") {
            EXPECT_NE(err.find("Maximum Delta E: 10.000000\n"), std::string::npos);
        } else if (c.name() == "past the last bin") {
            // The searched text is 7 characters long, so finding it at size - 7 means it closes
            // the output: the differences too large for the table are gathered in bin 2047 and no
            // higher bin is printed.
            EXPECT_EQ(out.rfind("2047 9\n"), out.size() - 7);
        }
    }
}

// The pixels are equal and the photometries are 2 and 4, so photometry is the sole ground for
// refusal. With the flag the run succeeds and all 4 x 2 = 8 pixels fall in bin 0.
TEST_F(DE, NophotoLetsPhotometriesDiffer) {
    QEngGenericHeader a = rgb(4, 2, 2), b = rgb(4, 2, 4);
    const std::vector<optest::Input> in = {{optest::hs(a), Bytes(24, 9)}, {optest::hs(b), Bytes(24, 9)}};
    Printed p = run_de({}, in, 0);
    EXPECT_EQ(p.outcome.init, -1);
    EXPECT_EQ(p.outcome.message, "QE-04: QEngDE:  Image 2 has different photometry than image 1.");
    p = run_de(optest::Args().flag("nophoto:"), in, 0);
    ASSERT_TRUE(p.outcome.ok()) << p.outcome.message;
    EXPECT_EQ(p.out, "0 8\n");
}

TEST_F(DE, Refusals) {
    struct Refusal {
        const char* what;
        QEngGenericHeader b;
        const char* message;
    };
    // These are second images, compared with a 6 x 2 reference of three 8-bit parts. The one-part
    // image also differs in its part count, yet the expected message speaks of photometry, which
    // shows that photometry is compared before the number of parts.
    QEngGenericHeader narrow = rgb(5, 2, 2), short_ = rgb(6, 3, 2), one = optest::raster(8, 1, 6, 2), sixteen = rgb(6, 2, 2),
                      pixel = optest::raster(8, 3, 6, 2, QENG_INTERLEAVE_PIXEL),
                      four = optest::raster(8, 4, 6, 2);
    // Photometry is set to the reference's 2, here and for the pixel-interleaved image, so that it
    // cannot be the reported difference and hide the one under test.
    four.photometry = 2;
    // One part alone is made deeper, and the message must name that index. Its line length follows
    // the depth, 6 samples x 2 bytes = 12, to keep the header consistent.
    sixteen.bitsPerSample[1] = 16;
    sixteen.bytesPerLine[1] = 12;
    pixel.photometry = 2;
    const Refusal cases[] = {
        {"width", narrow, "QE-04: QEngDE:  Image 2 has size[0]=5, whilst image 1 has 6."},
        {"height", short_, "QE-04: QEngDE:  Image 2 has size[1]=3, whilst image 1 has 2."},
        {"interleave", pixel, "QE-04: QEngDE:  Image 2 has different interleave than image 1."},
        {"grey photometry", one, "QE-04: QEngDE:  Image 2 has different photometry than image 1."},
        {"parts", four, "QE-04: QEngDE:  Image 2 has 4 image parts, whilst image 1 has 3"},
        {"bits", sixteen, "QE-04: QEngDE:  Image 2 has bits[1]=16, whilst image 1 has 8."},
    };
    QEngGenericHeader a = rgb(6, 2, 2);
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader b = c.b;
        // Both inputs carry the reference's 6 x 2 x 3 = 36 bytes whatever the second header says.
        // That is enough because the refusal is expected at init, before image data matters.
        const Printed p = run_de({}, {{optest::hs(a), Bytes(36)}, {optest::hs(b), Bytes(36)}}, 0);
        EXPECT_EQ(p.outcome.init, -1);
        EXPECT_EQ(p.outcome.message, c.message);
        // A refused run must print nothing, neither a table nor averages.
        EXPECT_EQ(p.out + p.err, "");
    }
    // Fewer than three parts would be read past their lines.
    QEngGenericHeader grey = optest::raster(8, 1, 6, 2);
    // The two grey headers agree with each other, so the comparisons between images pass and the
    // separate minimum of three parts is what refuses them.
    Printed p = run_de(optest::Args().flag("nophoto:"), {{optest::hs(grey), Bytes(12)}, {optest::hs(grey), Bytes(12)}}, 0);
    EXPECT_EQ(p.outcome.message, "QE-04: QEngDE:  Image 1 has 1 image parts; 3 are measured.");
    p = run_de({}, {{optest::hs(a), Bytes(36)}}, 0);
    EXPECT_EQ(p.outcome.message, "QE-120: QEngDE:  Expected 2 headers but got 1.");
}

TEST_F(DE, ChunksOfDifferentLineCountsFail) {
    QEngGenericHeader a = rgb(4, 4, 2);
    // The second image fed two lines as one: its chunks carry half the lines.
    const Printed p = run_de({}, {{optest::hs(a), Bytes(48, 1)}, {optest::hs(a), Bytes(48, 1), 24}}, 0);
    EXPECT_EQ(p.outcome.init, 1);
    EXPECT_EQ(p.outcome.process, -1);
    EXPECT_EQ(p.outcome.message, "QE-09: QEngDE:  Image 1 sent 4 lines where image 2 sent 2.");
}

}  // namespace
