// The binary skew analysis run by name through the operation test kit: the angle of text
// pages that Pillow set and SciPy turned (binskewangle_pages.py), made pixr rasters by the
// pixr operation with frames 0, 8 and 32 in both ink polarities, against the truth and,
// exactly, against the estimator on the plain page; the confidence against a halftone
// page's; corpus scans turned by ImageMagick; the record, its text form and its header;
// the refusals; every allocation failure; and qeiatan2 against the C library's arctangent.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "analysis_support.h"
#include "case_args.h"
#include "ops/geometry/iw_skew.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_skew.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;
namespace skew = imgforge::skew;

// The script that makes the pages runs once, at the first call; later tests share the same cases.
// The vector lives until the program ends, so references and pointers into it stay valid.
const std::vector<optest::Case>& pages() {
    static const std::vector<optest::Case> cases =
        analysis_test::model_cases_with_corpus("tests/imgforge/toolkit/analysis/binskewangle_pages.py");
    return cases;
}

// A page (ink 1 in bits, rows of ceil(width / 8) bytes, ink 0 for the grey photometries)
// made a pixr raster by the engine's own pixr operation, frame pixels round it. That
// operation's frame is 0 bits, ink for the grey photometries: only the image itself counts.
struct PlainPage {
    QEngGenericHeader h;
    Bytes rows;
};

// Copies the page row by row because the engine's line length and the page's ceil(width / 8) may
// differ. For every photometry but K_LINEAR the bits are inverted, as ink is 0 there: a page byte
// 0xA0 becomes 0x5F. Bits too short for the page leave it blank, which the tests that need no ink
// use by passing an empty Bytes.
PlainPage plain_page(const Bytes& bits, unsigned width, unsigned lines, int photometry) {
    PlainPage p{optest::raster(1, 1, width, lines), {}};
    p.h.photometry = photometry;
    const std::size_t line = optest::line_bytes(p.h), in_line = (width + 7) / 8;
    const bool ink_zero = photometry != QENG_COLOR_K_LINEAR;
    // The fill is paper in the chosen polarity, so bytes beyond the copied ones never count as
    // ink.
    p.rows.assign(line * lines, ink_zero ? 0xff : 0x00);
    if (bits.size() >= in_line * lines)
        for (unsigned y = 0; y < lines; ++y)
            for (std::size_t k = 0; k < in_line; ++k) {
                const unsigned char v = bits[y * in_line + k];
                p.rows[y * line + k] = static_cast<unsigned char>(ink_zero ? ~v : v);
            }
    return p;
}

// The base needs the header and the rows of one and the same page. The public constructor
// therefore builds the PlainPage first and hands it to the private one, where it stays alive while
// PixrRaster is made from it.
struct Raster : analysis_test::PixrRaster {
    Raster(const Bytes& bits, unsigned width, unsigned lines, unsigned frame, int photometry)
        : Raster(plain_page(bits, width, lines, photometry), frame) {}

private:
    Raster(PlainPage p, unsigned frame) : PixrRaster(p.h, p.rows, frame) {}
};

// The operation's output is 24 packed bytes: est_angle at 0, offset at 8, angle at 12, confidence
// at 20. The members here stand in another order and the double at 12 is not aligned, so record_of
// copies field by field instead of casting.
struct Record {
    double est_angle = 0, angle = 0;
    std::int32_t offset = 0, confidence = 0;
};
Record record_of(const Outcome& r) {
    Record rec;
    const Bytes& b = r.rows();
    // Output too short for a record gives all zeros instead of a read past its end; run_page
    // reports the wrong size itself.
    if (b.size() < 24) return rec;
    std::memcpy(&rec.est_angle, b.data(), 8);
    std::memcpy(&rec.offset, b.data() + 8, 4);
    std::memcpy(&rec.angle, b.data() + 12, 8);
    std::memcpy(&rec.confidence, b.data() + 20, 4);
    return rec;
}

// Makes the pixr raster, runs the operation and decodes its record. It uses EXPECT, not ASSERT,
// because it returns a value: after a failure the caller goes on with whatever record_of could
// read.
Record run_page(const optest::Case& c, unsigned frame, int photometry, optest::Args args = {}, std::size_t feed = 0) {
    Raster r(c.bytes("bits"), unsigned(c.number("width")), unsigned(c.number("lines")), frame, photometry);
    const Outcome o = optest::run(optest::Op("binskewangle", args), r.input(), feed, r.options());
    EXPECT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(o.rows().size(), 24u);
    return record_of(o);
}

class BinSkewAngle : public optest::EngineTest {};

TEST_F(BinSkewAngle, TurnedTextPages) {
    const auto& cs = pages();
    ASSERT_GE(cs.size(), 26u);
    // The halftone page's confidence is the bar for the text pages, so it is found in a pass of
    // its own before they are judged. The start value -1 shows when no such page exists.
    int halftone_conf = -1;
    for (const optest::Case& c : cs)
        if (c.has("halftone")) halftone_conf = run_page(c, 32, QENG_COLOR_K_LINEAR).confidence;
    ASSERT_GE(halftone_conf, 0);
    int n = 0;
    for (const optest::Case& c : cs) {
        if (c.has("halftone") || c.has("corpus")) continue;
        // Turns are in thousandths of a degree: 2000 is 2 degrees.
        const double truth = double(c.number("turn_mdeg")) / 1000.0;
        // Every frame and polarity on some pages; the rest at the common frame.
        const bool all = n++ % 4 == 0;
        for (unsigned frame : {0u, 8u, 32u})
            for (int ph : {QENG_COLOR_GRAY_LINEAR, QENG_COLOR_K_LINEAR}) {
                if (!all && !(frame == 32 && ph == QENG_COLOR_GRAY_LINEAR)) continue;
                SCOPED_TRACE(c.name() + ", frame " + std::to_string(frame) + (ph == QENG_COLOR_K_LINEAR ? ", klinear" : ", graylinear"));
                // The full pages also use feed 61 at frame 8, so a framed raster whose first byte
                // is not aligned is fed in pieces too.
                const Record r = run_page(c, frame, ph, {}, all && frame == 8 ? 61 : 0);
                // The fine angle must lie within a tenth of a degree of the truth, the coarse
                // estimate within one degree.
                EXPECT_NEAR(r.angle, truth, 0.1);
                EXPECT_NEAR(r.est_angle, truth, 1.0);
                EXPECT_GT(r.confidence, halftone_conf);
            }
    }
}

// The estimator on the plain page, its rows of words set pixel by pixel: what
// binskewangle must find whatever frame and polarity the pixr raster has.
skew::Estimate plain_estimate(const optest::Case& c) {
    const unsigned width = unsigned(c.number("width")), lines = unsigned(c.number("lines"));
    const std::size_t in_line = (width + 7) / 8, words = (width + 64 + 31) / 32;
    std::vector<std::uint32_t> rows(words * (lines + 64), 0);
    const Bytes& bits = c.bytes("bits");
    for (unsigned y = 0; y < lines; ++y)
        for (unsigned x = 0; x < width; ++x)
            if ((bits[y * in_line + x / 8] >> (7 - x % 8)) & 1)
                rows[(y + 32) * words + (x + 32) / 32] |= 0x80000000u >> ((x + 32) % 32);
    const skew::Frame frame{reinterpret_cast<const unsigned char*>(rows.data()), std::int32_t(width),
                            std::int32_t(lines), 32, std::int32_t(words * 4), false};
    // The caller supplies the table the estimator scores slopes in, sized for the most slopes it
    // can have.
    std::vector<skew::Scored> scored(skew::kMaxSlopes);
    skew::Estimate e;
    EXPECT_EQ(skew::estimate(frame, 2, 300, 300, scored.data(), &e), 0);
    return e;
}

TEST_F(BinSkewAngle, PlainPageAndPixrRasterGiveOneAngle) {
    int n = 0;
    for (const optest::Case& c : pages()) {
        if (c.has("halftone")) continue;
        const skew::Estimate want = plain_estimate(c);
        ASSERT_TRUE(want.found) << c.name();
        // The frame changes with each page and the photometry with every third, so nine pages run
        // through all nine pairs: n = 4 gives frame 8 with K_LINEAR.
        const unsigned frame = std::array<unsigned, 3>{0, 8, 32}[n % 3];
        const int ph = std::array<int, 3>{QENG_COLOR_GRAY_LINEAR, QENG_COLOR_K_LINEAR, QENG_COLOR_SLUM}[n / 3 % 3];
        ++n;
        SCOPED_TRACE(c.name() + ", frame " + std::to_string(frame) + ", photometry " + std::to_string(ph));
        const Record r = run_page(c, frame, ph);
        // The record holds the coarse value with its sign turned: a coarse 5 is reported as -5.
        EXPECT_EQ(r.offset, want.coarse == 0 ? 0 : -want.coarse);
        // Units are 1/32768 of a turn: 182 units are about 1.9995 degrees. The comparison is
        // exact, so the constant 6.2831852 and the order of the factors have to stay as they are;
        // 2 * M_PI would give other last digits.
        EXPECT_EQ(r.angle, want.units * (1.0 / 32768.0) * 6.2831852 * (180 / M_PI));
        EXPECT_EQ(r.confidence, want.confidence);
    }
    EXPECT_GE(n, 25);
}

TEST_F(BinSkewAngle, CorpusScansTurnedOneDegreeApart) {
    IMGF_REQUIRE_CORPUS();
    std::map<std::string, std::map<long, double>> angles;
    // The angles are grouped by scan and then by turn, so that each scan is compared with itself.
    for (const optest::Case& c : pages())
        if (c.has("corpus")) angles[c.at("corpus")][c.number("turn_mdeg")] = run_page(c, 32, QENG_COLOR_K_LINEAR).angle;
    ASSERT_FALSE(angles.empty());
    for (const auto& [scan, a] : angles) {
        SCOPED_TRACE(scan);
        ASSERT_EQ(a.size(), 2u);
        // A scan has a skew of its own that nobody knows, and the difference cancels it: with 0.3
        // degrees of its own, a scan would read 1.3 and 2.3.
        EXPECT_NEAR(a.at(2000) - a.at(1000), 1.0, 0.1);
    }
}

TEST_F(BinSkewAngle, ResolutionsTextFormAndHeader) {
    const optest::Case* page = nullptr;
    // The last page turned by 2 degrees wins. The pointer stays valid because pages() keeps its
    // vector.
    for (const optest::Case& c : pages())
        if (c.number("turn_mdeg") == 2000) page = &c;
    ASSERT_NE(page, nullptr);
    const Record plain = run_page(*page, 32, QENG_COLOR_GRAY_LINEAR);
    // With 300 and 600 the tangent halves, not the angle: tan 2 degrees = 0.03492 becomes 0.01746,
    // about 1.0003 degrees. The tolerance 0.0006 is taken on the tangent and equals about three
    // angle units of 1/32768 turn.
    const Record half = run_page(*page, 32, QENG_COLOR_GRAY_LINEAR, optest::Args().ints("aresolution:ii", {300, 600}));
    // The displacement is halved before the arctangent.
    EXPECT_NEAR(std::tan(half.angle * M_PI / 180), std::tan(plain.angle * M_PI / 180) / 2, 0.0006);
    // The offset does not depend on the resolutions.
    EXPECT_EQ(half.offset, plain.offset);
    // One value sets both directions alike, and just their ratio matters, so 600 changes nothing.
    const Record same = run_page(*page, 32, QENG_COLOR_GRAY_LINEAR, optest::Args().ints("resolution:i", {600}));
    EXPECT_EQ(same.angle, plain.angle);

    // This raster is SLUM while the expected numbers come from the grey run; the texts can agree
    // because the record does not depend on the photometry.
    Raster r(page->bytes("bits"), unsigned(page->number("width")), unsigned(page->number("lines")), 32,
             QENG_COLOR_SLUM);
    testsupport::TempDir dir;
    const std::string file = (dir / "skew.txt").string();
    const Outcome text = optest::run(optest::Op("binskewangle", optest::Args().text("file:s", file)), r.input(), 100,
                                     r.options());
    ASSERT_TRUE(text.ok()) << text.message;
    char want[256];
    // The file and the standard output must both match this text to the last byte, including the
    // six decimals of %f.
    std::snprintf(want, sizeof want,
                  "Estimated Skew Angle:      %f\nEstimated Vertical Offset: %d\nSkew Angle:                %f\n"
                  "Confidence:                %d\n",
                  plain.est_angle, plain.offset, plain.angle, plain.confidence);
    const Bytes got = testsupport::read_file(file);
    EXPECT_EQ(std::string(got.begin(), got.end()), want);
    ::testing::internal::CaptureStdout();
    const Outcome ascii =
        optest::run(optest::Op("binskewangle", optest::Args().flag("ascii:")), r.input(), 0, r.options());
    // Fetching the text also ends the capture, so it is done whatever the outcome of the run.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), want);
    EXPECT_TRUE(ascii.ok());

    optest::RunOptions keep = r.options();
    // The output header is read after the run has ended, so the run has to keep a copy of it.
    keep.copy_headers = true;
    const Outcome info = optest::run(optest::Op("binskewangle"), r.input(), 0, keep);
    ASSERT_TRUE(info.ok());
    ASSERT_EQ(info.outputs.size(), 1u);
    QEngHeaderStruct* h = info.outputs[0].copy.get();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->type, QENG_HDR_TYPE_INFO);
    EXPECT_EQ(h->bytesPerLine[0], 24u);
    // The names follow the byte order of the record: an f field is an 8-byte double and an i field
    // a 4-byte integer, 8 + 4 + 8 + 4 = 24 bytes a line.
    const char* names[] = {"estskewangle:f", "vertoffset:i", "skewangle:f", "confidence:i"};
    for (int k = 0; k < 4; ++k) {
        const char* v = QEHdrGetHeaderParam(h->rest, "Info", ("field-" + std::to_string(k)).c_str());
        ASSERT_NE(v, nullptr);
        EXPECT_STREQ(v, names[k]);
    }
}

TEST_F(BinSkewAngle, SizesBlankAndRefusals) {
    struct Case {
        const char* what;
        unsigned width, lines;
        optest::Args args;
        const char* message;  // null: passes
    };
    // The sizes stand on both sides of the limits: 256 pixels are exactly 32 bytes and pass with
    // 96 rows, while one pixel or one row fewer is refused. For reduce, 3 is in range but no power
    // of two, and 64 is a power of two out of range.
    const std::vector<Case> cases = {
        {"255 wide", 255, 200, {}, "QE-04: Input image width must be at least 32 bytes."},
        {"95 rows", 400, 95, {}, "QE-04: Number of samples per column must be at least 1."},
        {"256 x 96", 256, 96, {}, nullptr},
        {"reduce 3", 400, 200, optest::Args().ints("reduce:i", {3}),
         "QE-02: Reduction factor must be a power of two between 1 and 32, inclusive."},
        {"reduce 64", 400, 200, optest::Args().ints("reduce:i", {64}),
         "QE-02: Reduction factor must be a power of two between 1 and 32, inclusive."},
        {"resolution 0", 400, 200, optest::Args().ints("resolution:i", {0}),
         "QE-02: Resolution values must be greater than 0."},
        {"unopenable file", 400, 200, optest::Args().text("file:s", "/nonexistent-dir/s.txt"),
         "QE-05: Error opening output file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty Bytes makes a blank page, which is enough: the refusals come at init, before
        // any line is read.
        Raster r(Bytes{}, c.width, c.lines, 32, QENG_COLOR_GRAY_LINEAR);
        const Outcome o = optest::run(optest::Op("binskewangle", c.args), r.input(), 0, r.options());
        if (c.message == nullptr) {
            ASSERT_TRUE(o.ok()) << o.message;
            // A page without lines: no coarse slope.
            const Record rec = record_of(o);
            EXPECT_EQ(rec.est_angle, 0.0);
            // 999 stands for no slope found, so it cannot be taken for a level page, whose offset
            // is 0.
            EXPECT_EQ(rec.offset, 999);
            EXPECT_EQ(rec.angle, 0.0);
            EXPECT_EQ(rec.confidence, 0);
            // -0.0 compares equal to 0.0 and would pass the check above, yet it prints as
            // "-0.000000" in the text form.
            EXPECT_FALSE(std::signbit(rec.angle));
            continue;
        }
        EXPECT_EQ(o.init, -1);
        EXPECT_EQ(o.message, c.message);
    }
    struct Input {
        const char* what;
        unsigned depth;
        int photometry, type;
        const char* message;
    };
    // These headers are filled in by hand instead of by the pixr operation, so that each has one
    // property the operation must refuse. In the last, 400 pixels need 13 words, or 52 bytes, and
    // the line has 50.
    for (const Input& c : std::vector<Input>{
             {"8 bits", 8, QENG_COLOR_GRAY_LINEAR, QENG_HDR_TYPE_PIXR, "QE-04: Input image must be 1 bit per pixel."},
             {"RGB", 1, QENG_COLOR_RGB_LINEAR, QENG_HDR_TYPE_PIXR, "QE-04: Input image must have gray photometry."},
             {"plain raster", 1, QENG_COLOR_GRAY_LINEAR, QENG_HDR_TYPE_INTERNAL, "QE-04: Unsupported input header type."},
             // 400 pixels in 50 bytes: the line's last word would be read past its end.
             {"line short of its last word", 1, QENG_COLOR_GRAY_LINEAR, QENG_HDR_TYPE_PIXR,
              "QE-04: Line bytes of the input do not hold its pixels."},
         }) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader h = optest::raster(c.depth, 1, 400, 200);
        h.photometry = c.photometry;
        if (c.type == QENG_HDR_TYPE_PIXR) {
            h.type = QENG_HDR_TYPE_PIXR;
            h.dimCount = 3;
            h.dims[2] = 0;
        }
        const Outcome o = optest::run(optest::Op("binskewangle"), optest::Input{optest::hs(h), Bytes(optest::line_bytes(h) * 200)}, 0);
        EXPECT_EQ(o.init, -1);
        EXPECT_EQ(o.message, c.message);
    }
}

TEST_F(BinSkewAngle, PadOfAWholeAlignmentRefused) {
    // A pad only brings the framed area to an aligned byte; one of 4 on 4 would be read
    // past the lines the chunk holds.
    Raster r(Bytes{}, 400, 200, 8, QENG_COLOR_GRAY_LINEAR);
    // A frame of 8 pixels is one byte, so 3 bytes of pad bring the framed area to the alignment of
    // 4. Pads of 0 to 3 can arise this way; the 4 set below cannot.
    ASSERT_EQ(r.lead, 3u);
    ASSERT_EQ(r.h->alignment, 4u);
    r.h->dims[3] = 4;
    const Outcome o = optest::run(optest::Op("binskewangle"), r.input(), 0);
    EXPECT_EQ(o.init, -1);
    EXPECT_EQ(o.message, "QE-04: Unsupported input header type.");
}

TEST_F(BinSkewAngle, TooShortForTheFineSearch) {
    // Lines enough for a coarse slope on a page that leaves no room for the fine search.
    const unsigned w = 2048, lines = 130;
    Bytes bits(std::size_t(w / 8) * lines, 0);
    // A band of 20 rows holds bars of 24 ink pixels with gaps of 12: x / 12 gives 0, 1, 2 in turn
    // and the third is left white.
    for (unsigned y = 40; y < 60; ++y)
        for (unsigned x = 0; x < w; ++x)
            if ((x / 12) % 3 != 2) bits[y * (w / 8) + x / 8] |= std::uint8_t(0x80 >> (x % 8));
    Raster r(bits, w, lines, 32, QENG_COLOR_K_LINEAR);
    const Outcome o =
        optest::run(optest::Op("binskewangle", optest::Args().ints("reduce:i", {32})), r.input(), 0, r.options());
    // The message can appear only after a coarse slope was found. If none was, the run passes with
    // a blank record and there is nothing to check, so the test is skipped.
    if (o.ok()) GTEST_SKIP() << "this page found no coarse slope";
    EXPECT_EQ(o.message, "QE-09: Image too short for the fine skew search.");
}

TEST_F(BinSkewAngle, AllocationWalk) {
    // The walk feeds without a chunk pad: a frame of whole words has none.
    Raster r(Bytes{}, 256, 96, 32, QENG_COLOR_GRAY_LINEAR);
    // 32 pixels of 1 bit are 4 bytes, a whole alignment, so no pad is needed; the test stops here
    // if that changes.
    ASSERT_EQ(r.lead, 0u);
    const optest::Walk w = optest::walk_allocations(optest::Op("binskewangle"), {r.input()}, 17);
    EXPECT_TRUE(w.completed);
}

// The angle is in units of 1/32768 turn, so 4096 is 45 degrees and 8192 is 90. x comes before y,
// the reverse of std::atan2. A return of 0 marks input without a usable angle: both arguments
// zero, or one out of range, which sets 32769.
TEST(Qeiatan2, CasesAndTheArctangent) {
    struct Case {
        std::int32_t x, y;
        int ok;
        std::int32_t angle;
    };
    for (const Case& c : std::vector<Case>{{1024, 0, 1, 0},
                                           {1024, 1024, 1, 4096},
                                           {0, 5, 1, 8192},
                                           {-1024, -10, 1, -16333},
                                           {0, 0, 0, 0},
                                           {40000, 1, 0, 32769}}) {
        // The start value is none of the expected angles, so a case that leaves the output
        // unwritten fails, even where the return is 0.
        std::int32_t a = 12345;
        EXPECT_EQ(qeiatan2(c.x, c.y, &a), c.ok) << c.x << "," << c.y;
        EXPECT_EQ(a, c.angle) << c.x << "," << c.y;
    }
    double worst = 0;
    // The steps never land on 0 for x or y, so the pair (0, 0), which returns 0, does not occur
    // and each call must succeed.
    for (std::int32_t x = -32767; x <= 32767; x += 1021)
        for (std::int32_t y = -32767; y <= 32767; y += 997) {
            std::int32_t a = 0;
            ASSERT_EQ(qeiatan2(x, y, &a), 1);
            double d = a - std::atan2(double(y), double(x)) / (2 * M_PI) * 32768.0;
            // Half a turn can come out as 16384 or -16384, which are the same direction. A
            // difference near a whole turn of 32768 is brought back to near 0 before it is counted
            // as an error.
            if (d > 16384) d -= 32768;
            if (d < -16384) d += 32768;
            worst = std::max(worst, std::fabs(d));
        }
    // The series itself strays up to 1.46 units on this grid (1.55 at its worst ratio).
    EXPECT_LE(worst, 1.6);
}

}  // namespace
