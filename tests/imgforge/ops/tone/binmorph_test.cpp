// bindilate and binerode run by name through the operation test kit: random pages of
// widths 1 to 200 with random elements up to 15 x 15, both photometries, pixr frames, mask
// and extra parts, the 1 x 1 elements and the corpus scans against the NumPy model of
// their rule (binmorph_model.py), in every feed; the interior against ImageMagick's
// -morphology; the element texts and their errors; the top lines of an erosion; every
// allocation failure.
#include <gtest/gtest.h>

#include <cstdint>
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

// The cases are loaded on the first call and kept for the life of the process, so references into
// them stay valid from test to test. The allocation test picks a case by its position, so the
// order of the model's cases matters here as well as their content.
const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases = optest::model_cases("tests/imgforge/ops/tone/binmorph_model.py");
    return cases;
}

// A name other than the two tested falls through to linear grey. A further photometry in the model
// needs its own branch here, or its cases would run as grey.
int photometry_code(const std::string& name) {
    if (name == "klinear") return QENG_COLOR_K_LINEAR;
    if (name == "sLum") return QENG_COLOR_SLUM;
    return QENG_COLOR_GRAY_LINEAR;
}

// A 1-bit raster: with a frame >= 0 a pixr one; mask parts at 1 bit, extra parts at 8, each
// with its own line bytes.
QEngGenericHeader bilevel(unsigned width, unsigned lines, int photometry, int frame = -1, unsigned mask = 0,
                          unsigned extra = 0, const std::vector<long>& bpl = {}) {
    // The raster starts with one image part of one bit in entry 0 of the per-part arrays. Mask
    // parts follow it and extra parts come last. The depths, type and alignment are all set before
    // the line bytes are filled in, so that the fill-in works from the final header.
    QEngGenericHeader h = optest::raster(1, 1, width, lines);
    h.photometry = photometry;
    h.maskParts = mask;
    h.extraParts = extra;
    for (unsigned k = 1; k <= mask; ++k) h.bitsPerSample[k] = 1;
    // Extra parts start after the masks: with mask 2 and extra 1, entries 1 and 2 get 1 bit and
    // entry 3 gets 8.
    for (unsigned k = 1 + mask; k <= mask + extra; ++k) h.bitsPerSample[k] = 8;
    // The default of -1 keeps the type and dimensions that optest::raster gave. Frame 0 is a real
    // frame, hence the test for >= 0 rather than for non-zero.
    if (frame >= 0) {
        h.type = QENG_HDR_TYPE_PIXR;
        h.dimCount = 4;
        h.dims[2] = unsigned(frame);
        h.dims[3] = 0;
        h.alignment = 4;
    }
    EXPECT_GT(QEngHeaderFillInBytes(optest::hs(h)), 0);
    // A case's own line bytes replace the computed ones, so this has to come after the fill-in. An
    // empty list keeps all the computed values, and a short one changes just the leading parts.
    for (std::size_t k = 0; k < bpl.size(); ++k) h.bytesPerLine[k] = std::uint32_t(bpl[k]);
    return h;
}

QEngGenericHeader case_header(const optest::Case& c) {
    return bilevel(unsigned(c.number("width")), unsigned(c.number("lines")), photometry_code(c.at("photometry")),
                   int(c.number("frame")), unsigned(c.number("mask")), unsigned(c.number("extra")), c.numbers("bpl"));
}

// The text holds width, height and then the values row by row. An empty centre leaves secenter out
// altogether, so that the operation uses its own default, which differs between dilation and
// erosion. A given centre is x first, then y.
optest::Args element_args(const std::string& se, const std::vector<int>& centre = {}) {
    optest::Args a;
    a.text("sestring:s", se);
    if (!centre.empty()) a.ints("secenter:ii", centre);
    return a;
}

optest::Args case_args(const optest::Case& c) {
    std::vector<int> centre;
    if (c.has("secenter"))
        for (long v : c.numbers("secenter")) centre.push_back(int(v));
    return element_args(c.at("se"), centre);
}

class BinMorph : public optest::EngineTest {};

TEST_F(BinMorph, AgainstNumPyModelInEveryFeed) {
    const auto& cases = model_cases();
    // The loop below would pass without testing anything if the model gave no cases, so a lower
    // bound on their number comes first.
    ASSERT_GE(cases.size(), 90u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        QEngGenericHeader h = case_header(c);
        const optest::Op op(c.at("op"), case_args(c));
        const optest::Input in{optest::hs(h), c.bytes("in")};
        // Corpus cases skip the full set of feeds and the line byte check below. The assertion on
        // r.ok() leaves the whole test, so one failed run also stops the cases after it.
        if (c.has("corpus")) {  // whole pages: the whole feed and 7 lines a call
            for (std::size_t feed : {0, 7}) {
                const Outcome r = optest::run(op, in, feed);
                ASSERT_TRUE(r.ok()) << r.message;
                EXPECT_EQ(optest::first_difference(r.rows(), c.bytes("out")), "") << optest::feed_name(feed);
            }
            continue;
        }
        const Outcome r = optest::expect_feeds(op, {in}, c.bytes("out"));
        // The output keeps the input's line bytes, including those a case sets by hand through
        // bpl.
        EXPECT_EQ(r.header().bytesPerLine[0], h.bytesPerLine[0]);
    }
}

TEST_F(BinMorph, CorpusScansAreInTheModel) {
    IMGF_REQUIRE_CORPUS();
    int pages = 0;
    // The model comparison asks just for a minimum number of cases, so it could pass with some
    // scans absent. The exact count here makes a lost page show up.
    for (const optest::Case& c : model_cases()) pages += c.has("corpus") ? 1 : 0;
    EXPECT_EQ(pages, 5);
}

// A klinear image 9 x 7; "#" black.
Bytes klinear_rows(const std::vector<std::string>& picture) {
    // Each line becomes two bytes, enough for 9 pixels, and the 7 unused bits stay 0, which is
    // white in klinear. A picture line may have at most 16 characters, the room in b.
    Bytes rows;
    for (const std::string& line : picture) {
        // The leftmost pixel is the highest bit. The dot at x = 4 sets 0x80 >> 4 = 0x08 in the
        // first byte, and x = 8 sets 0x80 in the second.
        unsigned char b[2] = {0, 0};
        for (std::size_t x = 0; x < line.size(); ++x)
            if (line[x] == '#') b[x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
        rows.insert(rows.end(), b, b + 2);
    }
    return rows;
}

TEST_F(BinMorph, OnePixelToABlockAndBack) {
    QEngGenericHeader h = bilevel(9, 7, QENG_COLOR_K_LINEAR);
    const Bytes dot = klinear_rows({".........", ".........", ".........", "....#....", ".........", ".........", "........."});
    const Bytes block = klinear_rows({".........", ".........", "...###...", "...###...", "...###...", ".........", "........."});
    optest::expect_feeds(optest::Op("bindilate"), {optest::Input{optest::hs(h), dot}}, block);
    optest::expect_feeds(optest::Op("binerode"), {optest::Input{optest::hs(h), block}}, dot);
    // 2 x 2 hits: the dilation's centre is (1, 1), the erosion's (0, 0).
    const Bytes down_right = klinear_rows({".........", ".........", ".........", "....##...", "....##...", ".........", "........."});
    optest::expect_feeds(optest::Op("bindilate", element_args("2 2 1 1 1 1")), {optest::Input{optest::hs(h), dot}}, down_right);
    optest::expect_feeds(optest::Op("binerode", element_args("2 2 1 1 1 1")), {optest::Input{optest::hs(h), down_right}}, dot);
    // The top lines of an erosion: a hit above the image fails, so an all-black page keeps
    // no black on its first and last lines or columns.
    const Bytes black = klinear_rows(std::vector<std::string>(7, "#########"));
    const Bytes inner = klinear_rows({".........", ".#######.", ".#######.", ".#######.", ".#######.", ".#######.", "........."});
    // Column 8 goes white because its right neighbour, x = 9, lies outside the image, although
    // that bit exists in the line's second byte.
    optest::expect_feeds(optest::Op("binerode"), {optest::Input{optest::hs(h), black}}, inner);
    // A miss above the image passes: nothing but white above a black top line.
    const Bytes top = klinear_rows({"#########", ".........", ".........", ".........", ".........", ".........", "........."});
    // The element is one column of two rows: 0 in the row above and 1 in row 1, which secenter {0,
    // 1} makes the centre.
    optest::expect_feeds(optest::Op("binerode", element_args("1 2 0 1", {0, 1})), {optest::Input{optest::hs(h), top}}, top);
}

TEST_F(BinMorph, ElementTextsAndTheirErrors) {
    struct Case {
        const char* what;
        const char* se;
        const char* message;  // null: accepted
    };
    // A tail passes on the final value ("1 1 1x") but not on an earlier one or on a size. The
    // sizes -1 and -1 have the product 1, which would match the single value given, so each size
    // has to be checked and not just the product. 100000 x 100000 is 10^10, past the 4294967296
    // that 32 bits can count.
    const Case cases[] = {
        {"3 1 and three hits", "3 1 1 1 1", nullptr},
        {"signs and blank lines", "\n \n  +3\t1\n+1 -1\r\n 0\n", nullptr},
        {"the size ends its line", "2 2\n1 1\n1 1", nullptr},
        {"a last value with a tail", "1 1 1x", nullptr},
        {"four values", "3 1 1 1 1 1", "QE-08: Too many structuring element values."},
        {"two values", "3 1 1 1", "QE-08: Too few structuring element values."},
        {"a 2", "3 1 1 2 1", "QE-08: Error parsing structuring element value, all values must -1, 0, or +1."},
        {"a tail before the end", "3 1 1x 1 1", "QE-08: Error parsing structuring element value, all values must -1, 0, or +1."},
        {"a word", "3 1 1 one 1", "QE-08: Error parsing structuring element value, all values must -1, 0, or +1."},
        {"nothing", " \n\t\n", "QE-09: Missing structuring element data."},
        {"width alone", "3", "QE-09: Error parsing structuring element width."},
        {"width with a tail", "3x 1 1 1 1", "QE-09: Error parsing structuring element width."},
        {"no width", "x 1", "QE-09: Error parsing structuring element width."},
        {"height with a tail", "3 1x 1 1 1", "QE-09: Error parsing structuring element height."},
        {"no height", "3 ", "QE-09: Error parsing structuring element height."},
        {"zero width", "0 3", "QE-08: Structuring element size must be at least one."},
        {"both sizes negative", "-1 -1 1", "QE-08: Structuring element size must be at least one."},
        {"a size past 32 bits", "100000 100000", "QE-08: Structuring element of 100000 x 100000 values is too large."},
    };
    QEngGenericHeader h = bilevel(20, 4, QENG_COLOR_GRAY_LINEAR);
    // The pattern of the rows does not matter: these cases look at whether the run is accepted and
    // at its message, not at the pixels.
    const Bytes rows(optest::line_bytes(h) * 4, 0x5a);
    // One line of 15 x 15 values passes 256 characters: no value is cut in two.
    std::string long_line = "15 15";
    // The 225 values alternate 1 and -1, beginning and ending with 1. With the size in front the
    // text comes to 567 characters on one line.
    for (int k = 0; k < 225; ++k) long_line += k % 2 ? " -1" : " 1";
    for (const char* op : {"bindilate", "binerode"}) {
        const Outcome r = optest::run(optest::Op(op, element_args(long_line)), optest::Input{optest::hs(h), rows}, 0);
        EXPECT_TRUE(r.ok()) << op << ": " << r.message;
    }
    for (const char* op : {"bindilate", "binerode"})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(op) + ": " + c.what);
            const Outcome r = optest::run(optest::Op(op, element_args(c.se)), optest::Input{optest::hs(h), rows}, 0);
            if (c.message == nullptr) {
                EXPECT_TRUE(r.ok()) << r.message;
            } else {
                // A bad element has to fail in the init, before any row is processed. The message
                // is compared whole, so a change of its wording breaks this test.
                EXPECT_EQ(r.init, -1);
                EXPECT_EQ(r.message, c.message);
            }
        }
}

TEST_F(BinMorph, ElementFilesAndArgumentErrors) {
    testsupport::TempDir dir;
    const auto file = dir / "se.txt";
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the operation opens the file.
    std::ofstream(file) << "3 3\n0 0 0\n0 1 0\n0 0 0\n";
    QEngGenericHeader h = bilevel(9, 7, QENG_COLOR_K_LINEAR);
    const Bytes dot = klinear_rows({".........", ".........", ".........", "....#....", ".........", ".........", "........."});
    optest::Args from_file;
    from_file.text("sefile:s", file.string());
    // One hit in the middle leaves the lone pixel standing. The default element would erase it, so
    // the result also shows that the file was read.
    optest::expect_feeds(optest::Op("binerode", from_file), {optest::Input{optest::hs(h), dot}}, dot);

    struct Case {
        const char* what;
        optest::Args args;
        const char* message;
    };
    // The file named here does not exist, yet the expected message is the one about giving both.
    // The clash must therefore be found before the file is opened.
    optest::Args both = element_args("1 1 1");
    both.text("sefile:s", (dir / "absent").string());
    optest::Args missing;
    missing.text("sefile:s", (dir / "absent").string());
    // The centre counts from 0 within the element, so a width of 3 allows x from 0 to 2. In the
    // last case x = 1 fits the 3 columns, but y = 1 is past the single row.
    const Case cases[] = {
        {"both sefile and sestring", both, "QE-02: Cannot specify both sefile and sestring."},
        {"an absent file", missing, "QE-05: Error opening structuring element data"},
        {"secenter 3 of 3", element_args("3 3 1 1 1 1 1 1 1 1 1", {3, 1}), "QE-02: Bad structuring element center x coordinate."},
        {"secenter -1", element_args("3 3 1 1 1 1 1 1 1 1 1", {-1, 1}), "QE-02: Bad structuring element center x coordinate."},
        {"secenter row 1 of 1", element_args("3 1 1 1 1", {1, 1}), "QE-02: Bad structuring element center y coordinate."},
    };
    for (const char* op : {"bindilate", "binerode"})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(op) + ": " + c.what);
            const Outcome r = optest::run(optest::Op(op, c.args), optest::Input{optest::hs(h), dot}, 0);
            EXPECT_EQ(r.init, -1);
            EXPECT_EQ(r.message, c.message);
        }
}

TEST_F(BinMorph, RefusedInputs) {
    struct Case {
        const char* what;
        unsigned depth, parts;
        int photometry, type, compression;
        const char* message;
    };
    // Each row departs from an acceptable header in one property alone, so its message can come
    // from no other check.
    const Case cases[] = {
        {"two image parts", 1, 2, QENG_COLOR_GRAY_LINEAR, QENG_HDR_TYPE_INTERNAL, 0, "QE-04: Input must have 1 separation."},
        {"rgb", 1, 1, QENG_COLOR_RGB_LINEAR, QENG_HDR_TYPE_INTERNAL, 0, "QE-04: Input image must have gray photometry."},
        {"8 bits", 8, 1, QENG_COLOR_GRAY_LINEAR, QENG_HDR_TYPE_INTERNAL, 0, "QE-04: Input image must be 1 bit per pixel."},
        {"compressed", 1, 1, QENG_COLOR_GRAY_LINEAR, QENG_HDR_TYPE_INTERNAL, 4, "QE-04: Input image must be uncompressed."},
        {"an info header", 1, 1, QENG_COLOR_GRAY_LINEAR, QENG_HDR_TYPE_INFO, 0, "QE-04: Unsupported input header type."},
    };
    for (const char* op : {"bindilate", "binerode"})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(op) + ": " + c.what);
            QEngGenericHeader h = optest::raster(c.depth, c.parts, 16, 4);
            h.photometry = c.photometry;
            h.type = c.type;
            h.compression = c.compression;
            // The input has no rows, as the refusal has to come from the header during the init.
            const Outcome r = optest::run(optest::Op(op), optest::Input{optest::hs(h), {}}, 0);
            EXPECT_EQ(r.init, -1);
            EXPECT_EQ(r.message, c.message);
        }
    QEngGenericHeader g = bilevel(16, 4, QENG_COLOR_GRAY_LINEAR);
    const Outcome two = optest::run(optest::Op("bindilate"), {optest::Input{optest::hs(g), {}}, optest::Input{optest::hs(g), {}}}, 0);
    EXPECT_EQ(two.init, -1);
    EXPECT_EQ(two.message, "QE-120: Requires only one input header.");
}

// P4 rows (1 = black) of a grey-photometry image are its lines inverted.
Bytes pbm(const Bytes& grey_rows, unsigned width, unsigned lines) {
    // P4 rows are padded to whole bytes and no further, so grey_rows must have (width + 7) / 8
    // bytes a line. Inverting whole bytes also flips the unused bits at a line's end, which the
    // later comparison never reads.
    const std::string head = "P4\n" + std::to_string(width) + " " + std::to_string(lines) + "\n";
    Bytes out(head.begin(), head.end());
    for (unsigned char b : grey_rows) out.push_back(static_cast<unsigned char>(~b));
    return out;
}

bool black(const Bytes& rows, std::size_t line_bytes, unsigned x, unsigned y, bool grey) {
    // Pixels run from the highest bit down: x = 10 is in byte 1, shifted right by 5.
    const bool bit = (rows[y * line_bytes + x / 8] >> (7 - x % 8)) & 1;
    return grey ? !bit : bit;
}

TEST_F(BinMorph, InteriorAgainstImageMagick) {
    IMGF_REQUIRE_JUDGE("convert");
    testsupport::TempDir dir;
    // 203 pixels take 26 bytes with 3 pixels in the last one, so lines that end inside a byte are
    // tested too.
    const unsigned width = 203, lines = 61;
    QEngGenericHeader h = bilevel(width, lines, QENG_COLOR_GRAY_LINEAR);
    const std::size_t lb = optest::line_bytes(h);
    Bytes rows(lb * lines);
    // A fixed seed gives the same page in each run, so a difference can be reproduced. The OR of
    // two bytes below sets about three bits in four.
    std::uint32_t seed = 23117;
    for (auto& b : rows) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<unsigned char>(seed >> 16) | static_cast<unsigned char>(seed >> 9);  // mostly white
    }
    testsupport::write_file(dir / "in.pbm", pbm(rows, width, lines));
    struct Case {
        const char* op;
        const char* kernel;
        const char* se;
        // These are the distances from the element's centre to its sides: 2 and 1 for 5 x 3.
        // Pixels closer than that to the page's border are left out, because there the result
        // depends on how each program treats what lies beyond the page.
        unsigned reach_x, reach_y;
    };
    const Case cases[] = {
        {"bindilate", "Square:1", "3 3 1 1 1 1 1 1 1 1 1", 1, 1},
        {"binerode", "Square:1", "3 3 1 1 1 1 1 1 1 1 1", 1, 1},
        {"bindilate", "Rectangle:5x3", "5 3 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1", 2, 1},
        {"binerode", "Rectangle:5x3", "5 3 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1", 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.kernel);
        const Outcome r = optest::run(optest::Op(c.op, element_args(c.se)), optest::Input{optest::hs(h), rows}, 0);
        ASSERT_TRUE(r.ok()) << r.message;
        // ImageMagick grows white: the page is negated around the operation.
        const std::string method = std::string(c.op) == "bindilate" ? "Dilate" : "Erode";
        const auto out = dir / "out.pbm";
        ASSERT_EQ(testsupport::run("convert " + (dir / "in.pbm").string() + " -negate -morphology " + method + " " +
                                   c.kernel + " -negate " + out.string()),
                  0);
        const Bytes im = testsupport::read_file(out);
        const std::size_t pbm_lb = (width + 7) / 8;
        ASSERT_GE(im.size(), pbm_lb * lines);
        // The rows are taken from the end of the file, 26 x 61 = 1586 bytes, so the length of the
        // text header before them does not matter.
        const Bytes im_rows(im.end() - std::ptrdiff_t(pbm_lb * lines), im.end());
        int differ = 0;
        // Adding the reach on the left side avoids an unsigned subtraction. With a reach of 2, x
        // runs from 2 to 200.
        for (unsigned y = c.reach_y; y + c.reach_y < lines; ++y)
            for (unsigned x = c.reach_x; x + c.reach_x < width; ++x)
                differ += black(r.rows(), lb, x, y, true) != black(im_rows, pbm_lb, x, y, false) ? 1 : 0;
        EXPECT_EQ(differ, 0);
    }
}

TEST_F(BinMorph, EveryAllocationFailureIsReportedAndLeaksNothing) {
    // The case is chosen by position, so a reordered model would change what is walked. Both
    // operations run with its element, whichever of them the case was made for, since no output is
    // compared here.
    const optest::Case& c = model_cases().at(8);  // a pixr frame
    QEngGenericHeader h = case_header(c);
    for (const char* op : {"bindilate", "binerode"}) {
        SCOPED_TRACE(op);
        const optest::Walk w = optest::walk_allocations(optest::Op(op, case_args(c)), {optest::Input{optest::hs(h), c.bytes("in")}}, 3);
        // A walk that met no failing allocation would prove nothing, so at least three must have
        // been forced.
        EXPECT_GT(w.failed, 2);
    }
}

}  // namespace
