// The page conversion chain: the operations decided for a page and a sink, the turns of
// corpus pages against ImageMagick, the depth steps against NumPy, and a chain that needs
// segmentation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cp_fixtures.h"
#include "pipeline/cpchain.h"
#include "testsupport.h"

using namespace cptest;
using convpipe::chain::OpKind;
using convpipe::chain::Operation;
using convpipe::chain::Parameters;
using convpipe::chain::operation_list;

namespace {

// Checks the page conversion chain in two halves. The first works on numbers alone: a table row
// gives operation_list a raster description, attributes and parameters, and the steps that come
// back are compared with the row's. The second runs real pages: OpenPage opens a file, a
// CaptureSink on the same state writes the converted page as a PNM file, and ImageMagick or a
// NumPy program judges it. Sinks number their files from 1, so those sharing a folder can reuse a
// name, and a file has to be judged or renamed before the next sink writes.
struct ListCase {
    const char* what;
    SioRasterInfo source;
    // In the rows below orientation 1 goes with portrait pages and 2 with landscape ones; the
    // sink's orientation uses the same numbers, and a sink left at 0 calls for no turn.
    int32_t source_orientation, source_layer;
    SioAttributes sink;
    Parameters p;
    std::vector<OpKind> kinds;
    int32_t angle, bits, width, height, x_res, y_res;  // of the step that makes them, -1 unchecked
};

SioAttributes limited(int32_t type, int32_t contone_depth, int32_t limit, int32_t orientation = 0) {
    SioAttributes a = open_sink(type, contone_depth, orientation);
    // Both parts get the same limit on both axes, so a row's result does not depend on whether the
    // page is taken as binary or contone.
    for (SioPart* p : {&a.binary, &a.contone}) p->xResolution = p->yResolution = limit;
    return a;
}

// The resolution limit of 400 lies above those of the pages used with it (100 to 300 dpi), so a
// scale step in these rows comes from the profile's width and not from the limit.
SioAttributes profile(int32_t subtype) {
    SioAttributes a = limited(2, 24, 400);
    a.subtype = subtype;
    return a;
}

// Paired with a source of layer 2: such a page passes as it is, but once turned it needs a segment
// step after the rotation.
SioAttributes layer_unset() {
    SioAttributes a = open_sink(1, 24);
    a.layer = 0;
    return a;
}

SioAttributes layered_sink() {
    SioAttributes a = open_sink(3, 24);
    a.layer = 2;
    return a;
}

// The first five numbers are width, height, x and y resolution and bits per pixel. The sizes are
// Letter pages at the given resolution, except for those made to hit one rule.
const SioRasterInfo bilevel{2550, 3300, 300, 300, 1, 16, 1, 1};
const SioRasterInfo landscape{3300, 2550, 300, 300, 1, 16, 1, 1};
const SioRasterInfo colour{2550, 3300, 300, 300, 24, 32, 7, 3};
const SioRasterInfo grey{2550, 3300, 300, 300, 8, 32, 3, 2};
const SioRasterInfo fine{5100, 6600, 600, 600, 1, 16, 1, 1};
// Slightly above a limit of 300: the row that uses it expects no scale step, so a small excess is
// tolerated.
const SioRasterInfo near{2635, 3410, 310, 310, 1, 16, 1, 1};
const SioRasterInfo wide{2000, 2600, 200, 200, 1, 16, 1, 1};
// Width differs from height and x from y resolution, so a turn that forgets to exchange either
// pair shows in the numbers.
const SioRasterInfo odd{1000, 2000, 100, 200, 1, 16, 1, 1};

// The other parameters keep their defaults. Negative angles are allowed: -90 has to come out as a
// step of 270.
Parameters turn(int32_t degrees) {
    Parameters p;
    p.rotation = degrees;
    return p;
}

// Asked and needed turns add up: landscape into portrait takes 270, and with an asked 90 that
// makes 360, so the second row has no rotate step. Expected heights use integer division, as in
// 2600 * 2048 / 2000 = 2662. A turn comes before the limit is applied: 1000x2000 at 100x200 dpi
// turned by 90 is 2000x1000 at 200x100, and a limit of 150 then touches x alone, giving 1500x1000
// at 150x100.
const ListCase list_cases[] = {
    {"landscape into portrait, rotation 0", landscape, 2, 1, open_sink(1, 24, 1), {}, {OpKind::rotate, OpKind::writer}, 270, -1, -1, -1, -1, -1},
    {"landscape into portrait, rotation 90", landscape, 2, 1, open_sink(1, 24, 1), turn(90), {OpKind::writer}, -1, -1, -1, -1, -1, -1},
    {"portrait into landscape", bilevel, 1, 1, open_sink(1, 24, 2), {}, {OpKind::rotate, OpKind::writer}, 90, -1, -1, -1, -1, -1},
    {"rotation -90", bilevel, 1, 1, open_sink(1, 24), turn(-90), {OpKind::rotate, OpKind::writer}, 270, -1, -1, -1, -1, -1},
    {"24-bit into a sink without contone", colour, 1, 1, open_sink(1, 0), {}, {OpKind::bit_depth, OpKind::writer}, -1, 1, -1, -1, -1, -1},
    {"24-bit into contone 8", colour, 1, 1, open_sink(3, 8), {}, {OpKind::bit_depth, OpKind::writer}, -1, 8, -1, -1, -1, -1},
    {"8-bit into a sink without contone", grey, 1, 1, open_sink(1, 0), {}, {OpKind::bit_depth, OpKind::writer}, -1, 1, -1, -1, -1, -1},
    {"1-bit into JPEG", bilevel, 1, 1, open_sink(4, 24), {}, {OpKind::bit_depth, OpKind::writer}, -1, 8, -1, -1, -1, -1},
    {"1-bit into PDF", bilevel, 1, 1, open_sink(3, 24), {}, {OpKind::writer}, -1, -1, -1, -1, -1, -1},
    {"600 dpi into a 300 limit", fine, 1, 1, limited(1, 24, 300), {}, {OpKind::scale, OpKind::writer}, -1, -1, 2550, 3300, 300, 300},
    {"310 dpi into a 300 limit", near, 1, 1, limited(1, 24, 300), {}, {OpKind::writer}, -1, -1, -1, -1, -1, -1},
    {"width 2000 into profile subtype 4", wide, 1, 1, profile(4), {}, {OpKind::scale, OpKind::writer}, -1, -1, 2048, 2600 * 2048 / 2000, 200, 200},
    {"a profile width kept", SioRasterInfo{2048, 2600, 200, 200, 1, 16, 1, 1}, 1, 1, profile(4), {}, {OpKind::writer}, -1, -1, -1, -1, -1, -1},
    {"profile subtype 3", wide, 1, 1, profile(3), {}, {OpKind::scale, OpKind::writer}, -1, -1, 1728, 2600 * 1728 / 2000, 200, 200},
    // Profile widths are paper widths at one resolution each: a page keeps its resolution
    // and takes the nearest paper width there.
    {"small page into profile C", SioRasterInfo{283, 442, 300, 300, 8, 32, 3, 2}, 1, 1, profile(5), {},
     {OpKind::scale, OpKind::writer}, -1, -1, 2592, 442 * 2592 / 283, 300, 300},
    {"100 dpi page into profile C", SioRasterInfo{850, 1100, 100, 100, 8, 32, 3, 2}, 1, 1, profile(5), {},
     {OpKind::scale, OpKind::writer}, -1, -1, 864, 1100 * 864 / 850, 100, 100},
    {"300 dpi page into profile F", SioRasterInfo{2000, 2600, 300, 300, 1, 16, 1, 1}, 1, 1, profile(4), {},
     {OpKind::scale, OpKind::writer}, -1, -1, 2592, 2600 * 2592 / 2000, 300, 300},
    {"A4 at 300 dpi into profile C", SioRasterInfo{2480, 3508, 300, 300, 24, 32, 7, 3}, 1, 1, profile(5), {},
     {OpKind::scale, OpKind::writer}, -1, -1, 2592, 3508 * 2592 / 2480, 300, 300},
    {"asked size", bilevel, 1, 1, open_sink(5, 24), Parameters{0, 70, 90, 0}, {OpKind::scale, OpKind::writer}, -1, -1, 70, 90, 300, 300},
    {"turned 90 then limited", odd, 1, 1, limited(1, 24, 150), turn(90), {OpKind::rotate, OpKind::scale, OpKind::writer}, 90, -1, 2000 * 150 / 200, 1000, 150, 100},
    {"grey into a layered sink", grey, 1, 1, layered_sink(), {}, {OpKind::segment, OpKind::writer}, -1, -1, -1, -1, -1, -1},
    {"a layered page as it is", bilevel, 1, 2, layer_unset(), {}, {OpKind::writer}, -1, -1, -1, -1, -1, -1},
    {"a layered page turned", bilevel, 1, 2, layer_unset(), turn(180), {OpKind::rotate, OpKind::segment, OpKind::writer}, 180, -1, -1, -1, -1, -1},
};

class OperationList : public ::testing::TestWithParam<ListCase> {};

// Needs no file and no open sink, since the decision rests on the descriptions and attributes
// alone.
TEST_P(OperationList, Decided) {
    const ListCase& c = GetParam();
    SioAttributes source{};
    // The reset comes first, because it would overwrite the orientation and layer of the row.
    SioResetAttributes(&source);
    source.orientation = c.source_orientation;
    source.layer = c.source_layer;
    const std::vector<Operation> ops = operation_list(c.source, source, c.sink, c.p);
    std::vector<OpKind> kinds;
    for (const Operation& op : ops) kinds.push_back(op.kind);
    // The order of the kinds has to match before the details are looked at. The loop below checks
    // the steps it finds, so without this stop a list lacking its scale step would pass there
    // unnoticed.
    ASSERT_EQ(kinds, c.kinds) << c.what;
    for (const Operation& op : ops) {
        // The row's numbers are compared just for the step kind they belong to; the -1 entries of
        // a row have no such step in its list.
        if (op.kind == OpKind::rotate) {
            EXPECT_EQ(op.angle, c.angle) << c.what;
        }
        if (op.kind == OpKind::bit_depth) {
            EXPECT_EQ(op.target_bits, c.bits) << c.what;
        }
        if (op.kind == OpKind::scale) {
            EXPECT_EQ(op.width, c.width) << c.what;
            EXPECT_EQ(op.height, c.height) << c.what;
            EXPECT_EQ(op.x_res, c.x_res) << c.what;
            EXPECT_EQ(op.y_res, c.y_res) << c.what;
        }
    }
}

// Makes one test of each row. The tests are numbered by position, which is why the checks print
// the row's own text.
INSTANTIATE_TEST_SUITE_P(Cases, OperationList, ::testing::ValuesIn(list_cases));

// The nearest width of the subtype's set wins, and a tie goes to the smaller one: 1888 is 160 away
// from both 1728 and 2048 and becomes 1728, while 1889 becomes 2048. The sets differ by subtype:
// 900 rises to 1728 under 4 but falls to 864 under 5, and 2400 falls to 1728 under 3 although 4
// has 2432.
TEST(OperationList, ProfileWidths) {
    const struct {
        int32_t subtype, width, snapped;
    } cases[] = {{3, 2400, 1728}, {4, 1888, 1728}, {4, 1889, 2048}, {4, 2432, 2432}, {4, 4481, 4864},
                 {4, 900, 1728},  {5, 900, 864},   {5, 1121, 1216}, {5, 1473, 1728}, {5, 1024, 1024}};
    for (const auto& c : cases)
        EXPECT_EQ(convpipe::chain::profile_width(c.subtype, c.width), c.snapped) << c.subtype << " " << c.width;
}

// A file of the corpus or the fixtures' folder opened as a page.
struct OpenPage {
    // Declared before the page because the page is built from it; members are destroyed in reverse
    // order, so the page goes first and never outlives its source.
    siotest::Source source;
    siotest::Page page;
    explicit OpenPage(const siotest::fs::path& file) : source(file), page(source, 1) {}
};

// The one open page is converted three times, so a conversion must leave it readable from the
// start again.
TEST(Chain, TurnsEqualImageMagick) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("compare");
    const auto scan = testsupport::corpus_dir() / "feyn.tif";
    OpenPage in(scan);
    ASSERT_TRUE(in.source.ok());
    testsupport::TempDir dir;
    for (int angle : {90, 180, 270}) {
        // A new sink for each angle: its count starts at 0, so the turned page is page1.pbm every
        // time and replaces that of the angle before, which has been compared by then.
        CaptureSink k(in.source.st.s, dir.path(), open_sink(5, 24));
        ASSERT_EQ(convpipe::chain::convert_into(in.page.page, k.sink, turn(angle)), SIO_OK) << angle;
        ASSERT_EQ(k.files.size(), 1u);
        const std::string theirs = (dir.path() / ("im" + std::to_string(angle) + ".pbm")).string();
        ASSERT_EQ(testsupport::run("convert " + scan.string() + " -rotate " + std::to_string(angle) + " " + theirs), 0);
        // AE counts the pixels that differ, so 0 asks for an exact match, direction of the turn
        // included.
        EXPECT_EQ(compare_metric("AE", k.files[0].string(), theirs), 0) << angle;
    }
}

// The page measures 10 by 10 inches, 1000/100 by 2000/200, and has to keep that when turned:
// 2000/200 by 1000/100. With the resolutions left in place it would become 20 by 5 inches.
TEST(Chain, QuarterTurnExchangesSizeAndResolution) {
    testsupport::TempDir dir;
    const auto file = dir.path() / "odd.tif";
    ASSERT_EQ(testsupport::run("convert -size 1000x2000 xc:white -fill black -draw 'rectangle 10,10 200,50' "
                               "-monochrome -units PixelsPerInch -density 100x200 -compress Group4 " + file.string()), 0);
    OpenPage in(file);
    ASSERT_TRUE(in.source.ok());
    CaptureSink k(in.source.st.s, dir.path(), open_sink(5, 24));
    ASSERT_EQ(convpipe::chain::convert_into(in.page.page, k.sink, turn(90)), SIO_OK);
    ASSERT_EQ(k.infos.size(), 1u);
    EXPECT_EQ(k.infos[0].width, 2000);
    EXPECT_EQ(k.infos[0].height, 1000);
    EXPECT_EQ(k.infos[0].xResolution, 200);
    EXPECT_EQ(k.infos[0].yResolution, 100);
}

// The values of a PNM file through Pillow: the whole of the judge.
std::string numpy_check(const std::string& program) {
    std::string out;
    // The program stands between double quotes on a shell command line, so its own strings must
    // use single quotes. Errors are merged into the output and the exit code is not looked at: a
    // Python traceback fails the caller's text comparison and shows up in its message.
    testsupport::run(testsupport::python() + " -c \"" + program + "\" 2>&1", &out);
    return out;
}

TEST(Chain, OneBitToEightGivesBlackAndWhite) {
    IMGF_REQUIRE_CORPUS();
    const auto scan = testsupport::corpus_dir() / "feyn.tif";
    OpenPage in(scan);
    ASSERT_TRUE(in.source.ok());
    testsupport::TempDir dir;
    CaptureSink k(in.source.st.s, dir.path(), open_sink(4, 24));  // JPEG asks for 8 bits
    ASSERT_EQ(convpipe::chain::convert_into(in.page.page, k.sink, {}), SIO_OK);
    ASSERT_EQ(k.files.size(), 1u);
    // CaptureSink picks the extension from the bits per pixel, so .pgm proves that the depth step
    // ran.
    ASSERT_EQ(k.files[0].extension(), ".pgm");
    const std::string out = numpy_check(
        "import numpy as np\nfrom PIL import Image\n"
        "g=np.asarray(Image.open('" + k.files[0].string() + "'))\n"
        "b=np.asarray(Image.open('" + scan.string() + "').convert('L'))\n"
        "print(sorted(set(np.unique(g).tolist())), int((g!=b).sum()))");
    // Both values must occur, and no pixel may differ from Pillow's reading of the scan, which
    // also catches swapped black and white.
    EXPECT_EQ(out, "[0, 255] 0\n");
}

TEST(Chain, ColourToGreyFollowsTheWeights) {
    IMGF_REQUIRE_CORPUS();
    const auto scan = testsupport::corpus_dir() / "1555.007.jpg";
    OpenPage in(scan);
    ASSERT_TRUE(in.source.ok());
    testsupport::TempDir dir;
    // The source's own decoded pixels, so that only the weighting is judged.
    CaptureSink as_is(in.source.st.s, dir.path() / "", open_sink(5, 24));
    ASSERT_EQ(convpipe::chain::convert_into(in.page.page, as_is.sink, {}), SIO_OK);
    ASSERT_EQ(as_is.files.size(), 1u);
    ASSERT_EQ(as_is.files[0].extension(), ".ppm");
    const auto colour_file = dir.path() / "colour.ppm";
    // If the depth step were left out, the second sink would write page1.ppm as well and replace
    // the reference; the new name keeps the two apart.
    siotest::fs::rename(as_is.files[0], colour_file);
    CaptureSink k(in.source.st.s, dir.path(), open_sink(3, 8));
    ASSERT_EQ(convpipe::chain::convert_into(in.page.page, k.sink, {}), SIO_OK);
    ASSERT_EQ(k.files.size(), 1u);
    ASSERT_EQ(k.files[0].extension(), ".pgm");
    // Each weighted channel is rounded to the nearest integer before the sum, not the sum as a
    // whole. For 100, 100, 100 that makes 25 + 68 + 6 = 99, where rounding once at the end would
    // give 100. The grey values are widened to 64 bits so that the subtraction cannot wrap around.
    const std::string out = numpy_check(
        "import numpy as np\nfrom PIL import Image\n"
        "c=np.asarray(Image.open('" + colour_file.string() + "')).astype(np.float64)\n"
        "g=np.asarray(Image.open('" + k.files[0].string() + "')).astype(np.int64)\n"
        "t=lambda w,v: np.floor(w*v+0.5)\n"
        "e=(t(0.252939,c[:,:,0])+t(0.684458,c[:,:,1])+t(0.062603,c[:,:,2])).astype(np.int64)\n"
        "print(g.shape==e.shape, int(np.abs(g-e).max()))");
    // The first word says that the shapes agree, the number is the largest difference of a pixel;
    // no tolerance is given.
    EXPECT_EQ(out, "True 0\n");
}

// A depth step whose input already has the depth passes the page's pixels on; it never
// hands the writer an empty raster.
TEST(Chain, DepthStepOfTheSameDepthKeepsThePixels) {
    IMGF_REQUIRE_JUDGE("compare");
    siotest::fixtures();
    testsupport::TempDir dir;
    const struct {
        siotest::fs::path file;
        int32_t bits;
    } cases[] = {{siotest::fixtures() / "page.tif", 1}, {siotest::fixtures() / "grey.png", 8}};
    for (const auto& c : cases) {
        OpenPage in(c.file);
        ASSERT_TRUE(in.source.ok());
        CaptureSink k(in.source.st.s, dir.path(), open_sink(5, 24));
        // The step list is built by hand and goes straight to run_operations, because
        // operation_list plans no depth step for a page that already fits its sink.
        Operation depth;
        depth.kind = OpKind::bit_depth;
        depth.target_bits = c.bits;
        ASSERT_EQ(convpipe::chain::run_operations(in.page.page, k.sink, {depth, Operation{}}, 0), SIO_OK) << c.file;
        ASSERT_EQ(k.files.size(), 1u);
        // The output is compared with the input file itself, since a step that changes nothing
        // must give back the same pixels.
        EXPECT_EQ(compare_metric("AE", k.files[0].string(), c.file.string()), 0) << c.file;
    }
}

// A grey page for a sink of layer 2 needs the segment step, as the table above shows, and the
// whole conversion is refused for it.
TEST(Chain, SegmentationIsUnsupportedAndWritesNothing) {
    siotest::fixtures();
    OpenPage in(siotest::fixtures() / "grey.png");
    ASSERT_TRUE(in.source.ok());
    testsupport::TempDir dir;
    CaptureSink k(in.source.st.s, dir.path(), layered_sink());
    EXPECT_EQ(convpipe::chain::convert_into(in.page.page, k.sink, {}), SIO_UNSUPPORTED);
    // CaptureSink::write raises this count just before it opens a file, so 0 means that no page
    // got that far.
    EXPECT_EQ(k.pages, 0);
}

}  // namespace
