// median run by name through the operation test kit against its NumPy model
// (median_model.py, itself checked against SciPy's median_filter and OpenCV's medianBlur
// in the interior of the 3 x 3 and 5 x 5 boxes): tap shapes, edge rows, even counts,
// windows, separations, masks and extra parts of their own depth, 16 bits, in every feed;
// a filter file; every refusal; every allocation failure.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corpus_jpeg.h"
#include "filter_images.h"
#include "optest.h"
#include "qeng_hdr.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;
using filterimages::Image;
using filterimages::ints;

// Runs the median operation by name and compares its output bytes, or its refusal message, with
// expected ones. The expected bytes come from the model's case list, from rows worked by hand, or
// from the model script judging a decoded scan. For a model case, case_args turns the case's
// fields into arguments and Image builds the matching header. The case list is loaded once and
// shared by three tests, which find cases by looping, by name or by position, so renaming or
// reordering the model's cases can affect them.
const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases = optest::model_cases("tests/imgforge/ops/filters/median_model.py");
    return cases;
}

// The filter goes in for each case, but separations and window only when the case has them, so the
// operation also runs with those arguments not given at all.
optest::Args case_args(const optest::Case& c) {
    optest::Args a;
    a.text("filter:s", c.at("filter"));
    if (c.has("separations")) a.ints("separations:#i", ints(c.numbers("separations")));
    if (c.has("window")) a.ints("window:wi", ints(c.numbers("window")));
    return a;
}

class Median : public optest::EngineTest {};

TEST_F(Median, AgainstTheNumPyModel) {
    const auto& cases = model_cases();
    // The exact count stops a model script that yields fewer cases from passing with less checked.
    // Adding or removing a model case means changing this number.
    ASSERT_EQ(cases.size(), 32u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        Image in(c);
        // The case's expected bytes are handed to expect_feeds. The outcome it returns is used
        // here just for the header checks below.
        const Outcome o =
            optest::expect_feeds(optest::Op("median", case_args(c)), {optest::Input{in.get(), c.bytes("in")}},
                                 c.bytes("out"));
        // The analysis graphs rely on an output of the input's size, layout and depth.
        EXPECT_EQ(o.header().dims[0], in.h.dims[0]);
        EXPECT_EQ(o.header().dims[1], in.h.dims[1]);
        EXPECT_EQ(o.header().interleave, in.h.interleave);
        // Image, mask and extra parts share one index in that order: with 3 image parts, 1 mask
        // and 2 extra parts, p runs from 0 to 5 and part 3 is the mask.
        for (unsigned p = 0; p < in.h.imageParts + in.h.maskParts + in.h.extraParts; ++p) {
            EXPECT_EQ(o.header().bitsPerSample[p], in.h.bitsPerSample[p]);
            EXPECT_EQ(o.header().bytesPerLine[p], in.h.bytesPerLine[p]);
        }
    }
}

// The first line's 3 x 3 median is the value at position 3 of the six values of its
// centre row and the row below; the 2 x 2 form's first line takes the pixel and its left
// neighbour (the upper of the two), its last line the upper row alone.
TEST_F(Median, EdgeRowsByHand) {
    // One 8-bit part, 3 pixels by 3 lines. The rows are packed without padding, so pixel (x, y) is
    // byte 3 * y + x.
    Image in(8, 1, 3, 3);
    const Bytes rows = {10, 50, 20,  //
                        60, 30, 40,  //
                        90, 70, 80};
    optest::Args box;
    // The text gives width and height first, then one number per tap, row by row; nine ones select
    // the full box.
    box.text("filter:s", "3 3 1 1 1 1 1 1 1 1 1");
    const Outcome o = optest::run(optest::Op("median", box), optest::Input{in.get(), rows}, 0);
    ASSERT_TRUE(o.ok()) << o.message;
    // (1, 0): taps 10 50 20 60 30 40 -> 10 20 30 40 50 60, position 3: 40.
    EXPECT_EQ(o.rows()[1], 40);
    // (0, 0): columns 0 and 1 of rows 0 and 1: 10 50 60 30 -> position 2: 50.
    EXPECT_EQ(o.rows()[0], 50);
    optest::Args two;
    two.text("filter:s", "2 2 1 1 1 1");
    const Outcome t = optest::run(optest::Op("median", two), optest::Input{in.get(), rows}, 0);
    ASSERT_TRUE(t.ok()) << t.message;
    // The 2 x 2 first line: 10 alone gives 10; 10 50 gives 50; 50 20 gives 50 again. An even count
    // yields a value that is in the image, so the second pixel is 50 and not the mean 30.
    EXPECT_EQ(Bytes(t.rows().begin(), t.rows().begin() + 3), (Bytes{10, 50, 50}));
    // Last line: the upper row alone, its pixel and the left one: 60 | 60 30 -> 60 | 30 40 -> 40.
    EXPECT_EQ(Bytes(t.rows().begin() + 6, t.rows().end()), (Bytes{60, 60, 40}));
}

// A real scan (w91frag.jpg) against OpenCV's medianBlur and SciPy's median_filter inside
// the border, where all three take the same box.
TEST_F(Median, AScanAgainstOpenCVAndSciPy) {
    const testsupport::JpegPage page = testsupport::read_corpus_jpeg("w91frag.jpg", true);
    // An empty page means the scan could not be had, and the test is then skipped rather than
    // failed.
    if (page.pixels.empty()) GTEST_SKIP() << "w91frag.jpg is not in the corpus";
    std::vector<optest::Case> cases;
    // Both cases carry the same pixels and differ in name and box size. The script gets the size
    // from the case, and the loop over the judged cases reads it back to build the matching
    // filter.
    for (long k : {3L, 5L}) {
        optest::Case c;
        c.set("name", "w91frag " + std::to_string(k) + " x " + std::to_string(k));
        c.set("width", long(page.width));
        c.set("lines", long(page.height));
        c.set("size", k);
        c.put("in", page.pixels);
        cases.push_back(c);
    }
    // Both case files live in this directory, so it has to outlast the script's run and the
    // reading of its answer.
    testsupport::TempDir dir;
    optest::write_cases(dir / "in.cases", cases);
    // In this mode the script reads the scan from in.cases and writes to out.cases the results of
    // both libraries, read below as "cv" and "scipy".
    ASSERT_TRUE(optest::run_model(optest::model_path("tests/imgforge/ops/filters/median_model.py"),
                                  "--judge " + (dir / "in.cases").string() + " " + (dir / "out.cases").string()));
    const std::vector<optest::Case> judged = optest::read_cases(dir / "out.cases");
    ASSERT_EQ(judged.size(), 2u);
    Image in(8, 1, unsigned(page.width), unsigned(page.height));
    for (const optest::Case& c : judged) {
        SCOPED_TRACE(c.name());
        const int k = int(c.number("size"));
        optest::Args a;
        // The box is spelled out as text: for k = 3 this is "3 3" followed by nine ones, for k = 5
        // "5 5" followed by 25.
        std::string text = std::to_string(k) + " " + std::to_string(k);
        for (int i = 0; i < k * k; ++i) text += " 1";
        a.text("filter:s", text);
        const Outcome o = optest::run(optest::Op("median", a), optest::Input{in.get(), page.pixels}, 64);
        ASSERT_TRUE(o.ok()) << o.message;
        // The loops index the output by page position, so a wrong size has to stop the test before
        // they read it.
        ASSERT_EQ(o.rows().size(), page.pixels.size());
        // Differences are counted and checked once after the loops, so a bad result gives one
        // number per library instead of a message per pixel.
        std::size_t cv_off = 0, scipy_off = 0;
        // Leaving out k / 2 pixels on each side keeps the whole box inside the page: for k = 5 and
        // a width of 100, x runs from 2 to 97 and the box covers columns 0 to 99 at most.
        for (int y = k / 2; y < page.height - k / 2; ++y)
            for (int x = k / 2; x < page.width - k / 2; ++x) {
                const std::size_t i = std::size_t(y) * std::size_t(page.width) + std::size_t(x);
                cv_off += o.rows()[i] != c.bytes("cv")[i];
                scipy_off += o.rows()[i] != c.bytes("scipy")[i];
            }
        EXPECT_EQ(cv_off, 0u);
        EXPECT_EQ(scipy_off, 0u);
    }
}

// The filter argument takes a path as well as the numbers themselves. The file holds the taps of
// the model's cross, so its output must equal that case's output.
TEST_F(Median, AFilterFile) {
    testsupport::TempDir dir;
    const std::string text = "3 3\n0 1 0\n1 1 1\n0 1 0\n";
    testsupport::write_file(dir / "cross.txt", Bytes(text.begin(), text.end()));
    const optest::Case* cross = nullptr;
    for (const optest::Case& c : model_cases())
        if (c.name() == "the cross") cross = &c;
    // The case is looked up by name, and this check guards the dereferences below if the name no
    // longer matches. The pointer stays good because the case list is static.
    ASSERT_NE(cross, nullptr);
    Image in(*cross);
    optest::Args a;
    a.text("filter:s", (dir / "cross.txt").string());
    optest::expect_feeds(optest::Op("median", a), {optest::Input{in.get(), cross->bytes("in")}}, cross->bytes("out"));
}

TEST_F(Median, Refusals) {
    struct Case {
        const char* what;
        const char* filter;  // null: not given
        unsigned depth;
        int interleave;
        const char* message;
    };
    // The rows with a bad filter keep an 8-bit scanline header, and the last two rows pair a good
    // filter with a bad header, so each message has a single cause.
    const Case cases[] = {
        {"no filter", nullptr, 8, QENG_INTERLEAVE_SCANLINE, "QE-09: Filter is null"},
        {"a width of 0", "0 3 1 1 1", 8, QENG_INTERLEAVE_SCANLINE, "QE-09: Filter is null"},
        {"a negative height", "3 -1 1 1 1", 8, QENG_INTERLEAVE_SCANLINE, "QE-09: Filter is null"},
        {"no numbers", "a b", 8, QENG_INTERLEAVE_SCANLINE, "QE-09: Filter is null"},
        {"a width past 65535", "70000 1 1", 8, QENG_INTERLEAVE_SCANLINE,
         "QE-02: Filter width and height must be at most 65535"},
        {"a missing file", "/nonexistent/median.txt", 8, QENG_INTERLEAVE_SCANLINE, "QE-05: Could not open the filter"},
        {"4 bits", "3 3 1 1 1 1 1 1 1 1 1", 4, QENG_INTERLEAVE_SCANLINE, "QE-04: Input image must be 8 or 16 bpp"},
        {"pixel interleave", "3 3 1 1 1 1 1 1 1 1 1", 8, QENG_INTERLEAVE_PIXEL,
         "QE-04: Image is not in scanline interleave format"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Pixel interleave gets three parts because with one part the pixel and scanline layouts
        // would be the same bytes.
        Image in(c.depth, c.interleave == QENG_INTERLEAVE_PIXEL ? 3 : 1, 8, 2, c.interleave);
        optest::Args a;
        if (c.filter != nullptr) a.text("filter:s", c.filter);
        // No rows are supplied, since the refusal has to come from init, before image data is
        // needed; the check for -1 confirms that.
        const Outcome r = optest::run(optest::Op("median", a), optest::Input{in.get(), {}}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    optest::Args box;
    box.text("filter:s", "3 3 1 1 1 1 1 1 1 1 1");
    Image packed(8, 1, 8, 2);
    packed.h.compression = 1;
    EXPECT_EQ(optest::run(optest::Op("median", box), optest::Input{packed.get(), {}}, 0).message,
              "QE-04: Image is not uncompressed");
    Image ext(8, 1, 8, 2);
    ext.h.type = QENG_HDR_TYPE_IMAGE_EXT;
    EXPECT_EQ(optest::run(optest::Op("median", box), optest::Input{ext.get(), {}}, 0).message,
              "QE-04: Image is non-QEngine type");
    Image mixed(16, 2, 8, 2);
    // Each part's depth would be accepted alone. It is the mix of 16 and 8 bits that is refused,
    // with the same message as a bad depth.
    mixed.h.bitsPerSample[1] = 8;
    EXPECT_EQ(optest::run(optest::Op("median", box), optest::Input{mixed.get(), {}}, 0).message,
              "QE-04: Input image must be 8 or 16 bpp");
    // A named mask of 1 bit cannot be filtered; unnamed, it is copied.
    Image bilevel_mask(8, 1, 8, 2, QENG_INTERLEAVE_SCANLINE, 1);
    // Part 0 is the image and part 1 the mask. Both fields are changed together: 8 pixels of 1 bit
    // take 1 byte per line.
    bilevel_mask.h.bitsPerSample[1] = 1;
    bilevel_mask.h.bytesPerLine[1] = 1;
    optest::Args named = box;
    // Separations count from 1, so 2 names the mask at index 1. The argument goes into a copy
    // because box is used again below without it.
    named.ints("separations:#i", {2});
    EXPECT_EQ(optest::run(optest::Op("median", named), optest::Input{bilevel_mask.get(), {}}, 0).message,
              "QE-04: Input image must be 8 or 16 bpp");
    // Two lines, each with 8 image bytes and 1 mask byte: 18 bytes.
    const Bytes rows(2 * (8 + 1), 0x5a);
    EXPECT_TRUE(optest::run(optest::Op("median", box), optest::Input{bilevel_mask.get(), rows}, 0).ok());

    static const double quarter[4] = {0, 0, 0.5, 0.5};
    // The floating-point window is passed as raw argument words: name, address of the values,
    // closing 0. The words hold an address, so the array must outlive the run.
    optest::Args both({reinterpret_cast<QEngWord>("fwindow:wf"), reinterpret_cast<QEngWord>(quarter), 0});
    both.ints("window:wi", {0, 0, 2, 2});
    both.text("filter:s", "3 3 1 1 1 1 1 1 1 1 1");
    Image in(8, 1, 8, 2);
    EXPECT_EQ(optest::run(optest::Op("median", both), optest::Input{in.get(), {}}, 0).message,
              "QE-02: Cannot specify both window and fwindow");
    // Just the sign of the third value differs from the array above, and no integer window is
    // given, so the message can only concern the value itself.
    static const double negative[4] = {0, 0, -0.5, 0.5};
    optest::Args bad({reinterpret_cast<QEngWord>("fwindow:wf"), reinterpret_cast<QEngWord>(negative), 0});
    bad.text("filter:s", "3 3 1 1 1 1 1 1 1 1 1");
    EXPECT_EQ(optest::run(optest::Op("median", bad), optest::Input{in.get(), {}}, 0).message,
              "QE-02: Problem with windowing parameters");

    // A header list that is present but starts with null gets a different message from a missing
    // list. The words are written by hand because optest::run takes an input to pass on.
    QEngHeaderStruct* none[1] = {nullptr};
    const optest::Words with_none = {reinterpret_cast<QEngWord>("filter:s"), reinterpret_cast<QEngWord>("3 3 1"), 0,
                                     reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(none), 0,
                                     QENG_ARGV_END};
    EXPECT_EQ(optest::init_refusal("median", with_none), "QE-120: Received an invalid input header");
    // The filter is missing here too, yet the message is about the header, so a missing header is
    // reported ahead of a missing filter.
    EXPECT_EQ(optest::init_refusal("median", {QENG_ARGV_END}), "QE-120: No input header received");
}

TEST_F(Median, EveryAllocationFailureIsReportedAndLeaksNothing) {
    const optest::Case& c = model_cases().at(0);
    Image in(c);
    const optest::Walk w =
        optest::walk_allocations(optest::Op("median", case_args(c)), {optest::Input{in.get(), c.bytes("in")}}, 3);
    // At least three allocations must really have been made to fail; otherwise the walk could pass
    // without testing a failure path.
    EXPECT_GT(w.failed, 2);
}

}  // namespace
