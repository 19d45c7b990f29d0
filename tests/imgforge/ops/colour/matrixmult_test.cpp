// matrixmult run by name through the operation test kit: against the NumPy model of the
// coefficient tables in matrixmult_model.py (identity, the self-test matrix on white, 3 x 1
// and 1 x 3 matrices, 3 x 4, negative and large coefficients, 8, 16 and 32 bits, mask parts,
// padded separations), exact, in every feed; a matrix from a file; the refusals (nine
// numbers on four parts, a file name with a blank read as numbers); every allocation
// failure.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "optest.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// The local static builds the list on the first call and keeps it until the program ends, so the
// two tests that walk the cases share one list by reference.
const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases = optest::model_cases("tests/imgforge/ops/colour/matrixmult_model.py");
    return cases;
}

// Owns the header's parameter list (h.rest) and frees it on destruction. Copying is deleted
// because two copies would free the same list.
struct Image {
    QEngGenericHeader h{};
    Image(unsigned image, unsigned mask, unsigned bits, unsigned width, unsigned lines, const std::string& space,
          const std::vector<long>& bytes = {}) {
        // The raster is made for the image parts alone. The mask parts are added afterwards, so
        // the depths are written again over image + mask parts before the line bytes are filled
        // in.
        h = optest::raster(bits, image, width, lines, QENG_INTERLEAVE_SCANLINE);
        h.maskParts = mask;
        for (unsigned p = 0; p < image + mask; ++p) h.bitsPerSample[p] = bits;
        h.photometry = QEngStr2Clr(space.c_str());
        // Runs once the part counts and depths are final, since the line lengths follow from them.
        // A result of 0 or less marks the test failed, but construction goes on.
        EXPECT_GT(QEngHeaderFillInBytes(get()), 0);
        // The model's own line lengths go in last and replace the computed ones, which is how a
        // case gets padded separations. With an empty list the computed lengths stand.
        for (std::size_t p = 0; p < bytes.size(); ++p) h.bytesPerLine[p] = unsigned(bytes[p]);
    }
    ~Image() { QEHdrFree(h.rest); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    QEngHeaderStruct* get() { return optest::hs(h); }
};

// One text argument carries either a file name or the coefficients. A blank in it selects the
// coefficients, which is why the literal matrices in these tests begin with one.
optest::Op matrixmult(const std::string& coeff) { return optest::Op("matrixmult", optest::Args().text("coeff:s", coeff)); }

class MatrixMult : public optest::EngineTest {};

TEST_F(MatrixMult, AgainstNumPyModel) {
    const auto& cases = model_cases();
    // Pins the number of cases, so that a short or empty list fails here and does not pass as a
    // loop with nothing to check. Change it together with the model.
    ASSERT_EQ(cases.size(), 13u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        // The first number is the image part count, the second the mask part count.
        const auto pm = c.numbers("parts");
        Image in(static_cast<unsigned>(pm[0]), static_cast<unsigned>(pm[1]), unsigned(c.number("bits")), unsigned(c.number("width")),
                 unsigned(c.number("lines")), c.at("space"), c.numbers("inbytes"));
        optest::expect_feeds(matrixmult(c.at("coeff")), {optest::Input{in.get(), c.bytes("in")}}, [&](const Outcome& r) {
            EXPECT_EQ(optest::first_difference(r.rows(), c.bytes("out")), "");
            // The matrix may change the number of image parts, so the count comes from the model,
            // while the mask parts must come out as many as went in.
            EXPECT_EQ(r.header().imageParts, unsigned(c.number("outparts")));
            EXPECT_EQ(r.header().maskParts, unsigned(pm[1]));
            EXPECT_EQ(r.header().photometry, QEngStr2Clr(c.at("outspace").c_str()));
            const auto outbytes = c.numbers("outbytes");
            for (std::size_t p = 0; p < outbytes.size(); ++p) EXPECT_EQ(r.header().bytesPerLine[p], unsigned(outbytes[p]));
        });
    }
}

TEST_F(MatrixMult, SelfTestMatrixGives242ForWhite) {
    Image in(3, 0, 8, 4, 1, "rgbLinear");
    // The first row sums to 0.46 + 0.35 + 0.14 = 0.95, and 0.95 x 255 = 242.25, which is stored as
    // 242. The columns would give another value (0.46 + 0.25 + 0.02 = 0.73, about 186), so this
    // also fixes the order of the coefficients.
    const Outcome r = optest::run(matrixmult(" 0.46 0.35 0.14 0.25 0.68 0.06 0.02 0.11 0.7"),
                                  optest::Input{in.get(), Bytes(12, 255)}, 0);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.rows()[0], 242);
}

TEST_F(MatrixMult, MatrixFromAFileAndNamesWithABlank) {
    testsupport::TempDir dir;
    const std::string plain = (dir / "iden.dat").string(), blank = (dir / "iden copy.dat").string();
    // The stream is a temporary that closes at the end of the statement, so each file is complete
    // on disk before the operation opens it.
    for (const std::string& f : {plain, blank}) std::ofstream(f) << "1 0 0\n0 1 0\n0 0 1\n";
    Image in(3, 0, 8, 6, 3, "rgbLinear");
    Bytes rows(54);
    // 54 bytes are 6 pixels x 3 parts x 3 lines. Because 7 is odd, no value repeats within them,
    // and a sample put in the wrong place shows. The identity matrix must give back the same
    // bytes.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::uint8_t(i * 7 + 3);
    optest::expect_feeds(matrixmult(plain), {optest::Input{in.get(), rows}}, rows);
    // A text with a blank is the numbers themselves: a path there reads as none.
    const Outcome r = optest::run(matrixmult(blank), optest::Input{in.get(), rows}, 0);
    EXPECT_EQ(r.init, 0);
    EXPECT_EQ(r.message, "QE-06: Problem creating SmartObjectDataStructure");
}

TEST_F(MatrixMult, Refusals) {
    struct Refusal {
        const char* what;
        const char* coeff;  // null: no argument
        unsigned image, bits;
        // Refusals come with two results, 0 and -1, so each row states its own and the test checks
        // it beside the message.
        int interleave, init;
        const char* message;
    };
    const Refusal cases[] = {
        {"nine numbers on four parts", " 1 0 0 0 1 0 0 0 1", 4, 8, QENG_INTERLEAVE_SCANLINE, 0,
         "QE-06: Problem creating SmartObjectDataStructure"},
        {"no numbers", " x", 3, 8, QENG_INTERLEAVE_SCANLINE, 0, "QE-06: Problem creating SmartObjectDataStructure"},
        {"no coeff", nullptr, 3, 8, QENG_INTERLEAVE_SCANLINE, 0, "QE-06: Problem creating SmartObjectDataStructure"},
        {"4 bits", " 1 0 0 0 1 0 0 0 1", 3, 4, QENG_INTERLEAVE_SCANLINE, 0, "QE-04: Input must be either 8 or 16 or 32 bpp"},
        {"pixel interleave", " 1 0 0 0 1 0 0 0 1", 3, 8, QENG_INTERLEAVE_PIXEL, -1,
         "QE-04: Image is not in scanline interleave format"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader h = optest::raster(c.bits, c.image, 5, 2, c.interleave);
        h.photometry = QENG_COLOR_RGB_LINEAR;
        const optest::Op op = c.coeff != nullptr ? matrixmult(c.coeff) : optest::Op("matrixmult");
        // No rows are given, because each of these cases must already stop in the set-up.
        const Outcome r = optest::run(op, optest::Input{optest::hs(h), {}}, 0);
        QEHdrFree(h.rest);
        EXPECT_EQ(r.init, c.init);
        EXPECT_EQ(r.message, c.message);
    }
    // An "input:h" of no headers.
    const Outcome none = optest::run(matrixmult(" 1"), std::vector<optest::Input>{}, 0);
    EXPECT_EQ(none.init, 0);
    EXPECT_EQ(none.message, "QE-120: Received an invalid input header");
}

TEST_F(MatrixMult, EveryAllocationFailureIsReportedAndLeaksNothing) {
    for (const optest::Case& c : model_cases()) {
        // The names must match the model's exactly, as a case with another name is passed over.
        if (c.name() != "padded separations 8 bits" && c.name() != "3 x 3 32-bit floats") continue;
        SCOPED_TRACE(c.name());
        const auto pm = c.numbers("parts");
        Image in(static_cast<unsigned>(pm[0]), static_cast<unsigned>(pm[1]), unsigned(c.number("bits")), unsigned(c.number("width")),
                 unsigned(c.number("lines")), c.at("space"), c.numbers("inbytes"));
        const optest::Walk w = optest::walk_allocations(matrixmult(c.at("coeff")), {optest::Input{in.get(), c.bytes("in")}}, 3);
        // At least three allocations must have been made to fail, so a walk that ends almost at
        // once does not pass.
        EXPECT_GT(w.failed, 2);
    }
}

}  // namespace
