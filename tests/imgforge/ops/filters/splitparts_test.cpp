// splitparts: its outputs and their "Parts" sections, pixel-interleaved lines against
// OpenCV's cv2.split and NumPy (splitparts_model.py), and every split put back together by
// joinparts, compared byte for byte with cmp.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "optest.h"
#include "qeng_color.h"
#include "qeng_hdr.h"

namespace {

using optest::Bytes;
using optest::Outcome;

class SplitParts : public optest::EngineTest {};

// Keeps the low byte of each draw. The generator's sequence is fixed by the C++ standard, so a
// size and a seed give the same bytes on any platform and a failing case can be repeated.
Bytes noise(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    Bytes b(n);
    for (auto& v : b) v = static_cast<unsigned char>(g());
    return b;
}

// An image of image, mask and omega parts, all of depth.
QEngGenericHeader image(unsigned depth, unsigned images, unsigned masks, unsigned omegas, unsigned width,
                        unsigned lines, int interleave, int photometry = QENG_COLOR_RGB_LINEAR) {
    // The parts are counted as one run in the order image, mask, omega, so with three image parts
    // and one omega part the omega part has index 3. Refusals relies on this order when it changes
    // the depth of a single part.
    QEngGenericHeader h = optest::raster(depth, images + masks + omegas, width, lines, interleave);
    h.imageParts = images;
    h.maskParts = masks;
    h.extraParts = omegas;
    h.photometry = photometry;
    // Comes last because the byte counts depend on the fields set above; a test that changes a
    // depth afterwards has to call it again. EXPECT is used since ASSERT cannot return from a
    // function that yields a value.
    EXPECT_GE(QEngHeaderFillInBytes(optest::hs(h)), 0);
    return h;
}

// Reads a list of integers from a header section. A null header and an absent field both give an
// empty list, so a comparison by the caller fails cleanly instead of crashing. count goes in as
// the room, 40 values, and comes back as the number found.
std::vector<int> ints(QEngHeaderStruct* h, const char* section, const char* field) {
    int values[40] = {};
    int count = 40;
    if (h == nullptr || QEHdrGetHeaderInts(h->rest, section, field, values, &count) != 1) return {};
    return std::vector<int>(values, values + count);
}
std::string text(QEngHeaderStruct* h, const char* section, const char* field) {
    const char* v = h != nullptr ? QEHdrGetHeaderParam(h->rest, section, field) : nullptr;
    return v != nullptr ? v : "<none>";
}

// Asks the run to keep a copy of each output header. The "Parts" sections are read from those
// copies after the run, and expect_joins_back feeds them to joinparts, so both need this option.
optest::RunOptions with_headers() {
    optest::RunOptions o;
    o.copy_headers = true;
    return o;
}

// Joins the outputs with joinparts and compares the result with the input by cmp.
void expect_joins_back(const Outcome& split, const Bytes& rows) {
    // The inputs borrow the header copies that split owns, so split has to come from a run made
    // with with_headers() and must stay alive until joinparts is done. The outputs go in as they
    // came out: image, mask, omega.
    std::vector<optest::Input> parts;
    for (const optest::Output& o : split.outputs) parts.push_back(optest::Input{o.copy.get(), o.rows});
    const Outcome joined = optest::run(optest::Op("joinparts"), parts, 0);
    // Leaves just this helper when it fails; the calling test goes on with its next case.
    ASSERT_TRUE(joined.ok()) << joined.message;
    testsupport::TempDir dir;
    testsupport::write_file(dir / "in.raw", rows);
    testsupport::write_file(dir / "joined.raw", joined.rows());
    // cmp exits with 0 when the two files have the same length and the same bytes, so a missing or
    // surplus tail is caught too.
    EXPECT_EQ(testsupport::run("cmp '" + (dir / "in.raw").string() + "' '" + (dir / "joined.raw").string() + "'"), 0);
}

// One input layout and the outputs expected from it. The image outputs come first, one for each
// entry of image_lists, then the mask output and then the omega output where they are expected.
struct SplitCase {
    const char* what;
    unsigned depth, images, masks, omegas, width, lines;
    int interleave;
    bool image_flag;
    std::vector<std::vector<int>> image_lists;  // "Parts" "Image" of each image output
    bool has_mask, has_omega;
};

const int scan = QENG_INTERLEAVE_SCANLINE, pix = QENG_INTERLEAVE_PIXEL;
// The packed pixel widths are chosen so that a line ends on a byte: 44 pixels of 2 one-bit samples
// are 88 bits or 11 bytes, 21 pixels of 4 two-bit samples are 21 bytes, and 3002 pixels of 2
// two-bit samples are 1501 bytes. With another width the random pad bits would be lost and the
// comparison after joining would fail.
const SplitCase split_cases[] = {
    {"rgb and omega, scanline", 8, 3, 0, 1, 37, 9, scan, false, {{1, 2, 3}}, false, true},
    {"rgb and omega, pixel", 8, 3, 0, 1, 37, 9, pix, false, {{1, 2, 3}}, false, true},
    {"image: rgb and mask", 8, 3, 1, 0, 33, 5, scan, true, {{1}, {2}, {3}}, true, false},
    {"image: rgb, mask and omega, pixel", 8, 3, 1, 1, 31, 7, pix, true, {{1}, {2}, {3}}, true, true},
    {"16-bit grey, mask and two omega parts", 16, 1, 1, 2, 13, 6, scan, false, {{1}}, true, true},
    {"16-bit pixel rgb and omega", 16, 3, 0, 1, 11, 4, pix, false, {{1, 2, 3}}, false, true},
    // Whole bytes: the pad bits of a pixel line are not kept.
    {"1-bit pixel image and omega", 1, 1, 0, 1, 44, 5, pix, false, {{1}}, false, true},
    {"2-bit pixel rgb and mask", 2, 3, 1, 0, 21, 5, pix, true, {{1}, {2}, {3}}, true, false},
    {"4-bit scanline image and omega", 4, 1, 0, 1, 19, 5, scan, false, {{1}}, false, true},
    {"16-bit pixel rgb and mask, image:, wide", 16, 3, 1, 0, 1500, 3, pix, true, {{1}, {2}, {3}}, true, false},
    {"2-bit pixel grey and omega, wide", 2, 1, 0, 1, 3002, 2, pix, false, {{1}}, false, true},
};

TEST_F(SplitParts, OutputsAndPartsSectionsJoinBack) {
    for (const SplitCase& c : split_cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader h = image(c.depth, c.images, c.masks, c.omegas, c.width, c.lines, c.interleave);
        const Bytes rows = noise(optest::line_bytes(h) * c.lines, c.width);
        optest::Args args;
        if (c.image_flag) args.flag("image:");
        const optest::Op op("splitparts", args);
        // The callback adds no check of its own. What the outputs must hold is tested on the
        // separate run below, which keeps the header copies.
        optest::expect_feeds(op, {optest::Input{optest::hs(h), rows}}, [](const Outcome&) {});
        const Outcome o = optest::run(op, optest::Input{optest::hs(h), rows}, 3, with_headers());
        ASSERT_TRUE(o.ok()) << o.message;
        // The flags add 0 or 1. The pixel case with image:, a mask and an omega part expects 3 + 1
        // + 1 = 5 outputs; without image: the three colours share one output.
        const std::size_t want = c.image_lists.size() + c.has_mask + c.has_omega;
        ASSERT_EQ(o.outputs.size(), want);
        for (std::size_t k = 0; k < c.image_lists.size(); ++k) {
            QEngHeaderStruct* oh = o.outputs[k].copy.get();
            EXPECT_EQ(ints(oh, "Parts", "Image"), c.image_lists[k]);
            // With image: an output holds a single colour plane, so it is marked grey and the
            // colour space of the whole goes into the "name" field. Without it the input's
            // photometry is kept, which is RGB linear even for the one-part cases, because image()
            // sets that by default.
            if (c.image_flag) {
                EXPECT_EQ(text(oh, "Parts", "name"), "rgbLinear");
                EXPECT_EQ(o.outputs[k].header.photometry, QENG_COLOR_GRAY_LINEAR);
            } else {
                EXPECT_EQ(o.outputs[k].header.photometry, QENG_COLOR_RGB_LINEAR);
            }
        }
        // From here k walks over the outputs after the image ones. The mask block moves it on by
        // one, so the omega block reads the right output whether or not a mask is present.
        std::size_t k = c.image_lists.size();
        if (c.has_mask) {
            // For the mask just the length of the list is compared, not the part numbers in it.
            EXPECT_EQ(ints(o.outputs[k].copy.get(), "Parts", "Mask").size(), c.masks);
            EXPECT_EQ(o.outputs[k++].header.photometry, QENG_COLOR_GRAY_LINEAR);
        }
        if (c.has_omega) {
            std::vector<int> numbers;
            for (unsigned n = 1; n <= c.omegas; ++n) numbers.push_back(int(n));
            EXPECT_EQ(ints(o.outputs[k].copy.get(), "Parts", "Omega"), numbers);
            // Omega parts share one output and become its image parts: the case with two omega
            // parts expects one output with imageParts 2 and the list {1, 2}.
            EXPECT_EQ(o.outputs[k].header.imageParts, c.omegas);
            EXPECT_EQ(o.outputs[k].header.photometry, QENG_COLOR_GRAY_LINEAR);
        }
        // minimumChunk is taken as the bytes of one line of the output with its parts, so this
        // catches lines that are short or padded differently from what the header says.
        for (const optest::Output& out : o.outputs) EXPECT_EQ(out.rows.size(), out.copy->minimumChunk * c.lines);
        expect_joins_back(o, rows);
    }
}

// With neither mask nor omega parts nor image: there is nothing to separate: one output, the same
// bytes, still three parts and still RGB.
TEST_F(SplitParts, AnImageAlonePassesThrough) {
    QEngGenericHeader h = image(8, 3, 0, 0, 29, 5, pix);
    const Bytes rows = noise(optest::line_bytes(h) * 5, 9);
    const Outcome o = optest::expect_feeds(optest::Op("splitparts"), {optest::Input{optest::hs(h), rows}}, rows);
    ASSERT_EQ(o.outputs.size(), 1u);
    EXPECT_EQ(o.header().imageParts, 3u);
    EXPECT_EQ(o.header().photometry, QENG_COLOR_RGB_LINEAR);
}

TEST_F(SplitParts, PixelInterleavedLinesAgainstOpenCVAndNumPy) {
    struct Judged {
        const char* what;
        unsigned depth, images, omegas, width;
        bool image_flag;
    };
    // The settings make each output a single part, so output p can be compared with one plane of
    // the model. Three colours with image: and an omega part give 4 outputs; one grey part and an
    // omega part give 2 without it.
    const Judged judged[] = {{"8-bit rgb and omega, image:", 8, 3, 1, 53, true},
                             {"4-bit grey and omega", 4, 1, 1, 21, false},
                             // Wider than the block split at a time, ending inside one.
                             {"8-bit rgb and omega, image:, wide", 8, 3, 1, 2500, true},
                             {"4-bit grey and omega, wide", 4, 1, 1, 2071, false}};
    const unsigned lines = 11;
    std::vector<optest::Case> cases;
    std::vector<Bytes> inputs;
    for (const Judged& j : judged) {
        QEngGenericHeader h = image(j.depth, j.images, 0, j.omegas, j.width, lines, pix);
        // The bytes are kept because the operation is run on them later; drawing the model's input
        // and the operation's input separately would invite a mismatch. At 4 bits, widths 21 and
        // 2071 with two samples a pixel fill whole bytes.
        inputs.push_back(noise(optest::line_bytes(h) * lines, j.width));
        optest::Case c;
        c.set("name", j.what);
        c.set("width", long(j.width));
        c.set("lines", long(lines));
        c.set("samples", long(j.images + j.omegas));
        c.set("depth", long(j.depth));
        c.put("in", inputs.back());
        cases.push_back(c);
    }
    testsupport::TempDir dir;
    optest::write_cases(dir / "in.cases", cases);
    // Asserted, so that a model that could not run ends the test here and not in the reading of a
    // result file that may not exist.
    ASSERT_TRUE(optest::run_model(optest::model_path("tests/imgforge/ops/filters/splitparts_model.py"),
                                  (dir / "in.cases").string() + " " + (dir / "out.cases").string()));
    const std::vector<optest::Case> want = optest::read_cases(dir / "out.cases");
    // Results are matched to judged and inputs by position, so the count is checked before the
    // loop indexes them.
    ASSERT_EQ(want.size(), std::size(judged));
    for (std::size_t k = 0; k < want.size(); ++k) {
        const Judged& j = judged[k];
        SCOPED_TRACE(j.what);
        QEngGenericHeader h = image(j.depth, j.images, 0, j.omegas, j.width, lines, pix);
        optest::Args args;
        if (j.image_flag) args.flag("image:");
        const Outcome o = optest::run(optest::Op("splitparts", args), optest::Input{optest::hs(h), inputs[k]}, 4);
        ASSERT_TRUE(o.ok()) << o.message;
        ASSERT_EQ(o.outputs.size(), std::size_t(j.images + j.omegas));
        for (std::size_t p = 0; p < o.outputs.size(); ++p) {
            EXPECT_EQ(o.outputs[p].header.bitsPerSample[0], j.depth);
            // The model numbers its planes from 1, the outputs from 0. The comparison covers the
            // whole plane, its packing included.
            EXPECT_EQ(o.outputs[p].rows, want[k].bytes("plane" + std::to_string(p + 1))) << "output " << p;
        }
    }
}

TEST_F(SplitParts, EveryAllocationFailure) {
    QEngGenericHeader h = image(8, 3, 1, 1, 17, 9, pix);
    // One part of each further kind and image: together make five outputs, so the walk goes
    // through the set-up of image, mask and omega outputs in one run.
    optest::walk_allocations(optest::Op("splitparts", optest::Args().flag("image:")),
                             {optest::Input{optest::hs(h), noise(optest::line_bytes(h) * 9, 5)}}, 7);
}

TEST_F(SplitParts, Refusals) {
    QEngGenericHeader mixed = image(8, 3, 0, 1, 8, 2, scan);
    // Index 3 is the omega part; the three image parts stay at 8 bits.
    mixed.bitsPerSample[3] = 4;
    EXPECT_GE(QEngHeaderFillInBytes(optest::hs(mixed)), 0);
    QEngGenericHeader odd = image(8, 1, 0, 1, 8, 2, scan);
    // Both parts get the same depth. With one left at 8 the message about uniform depths would be
    // expected instead of the one about permitted depths.
    odd.bitsPerSample[0] = odd.bitsPerSample[1] = 12;
    EXPECT_GE(QEngHeaderFillInBytes(optest::hs(odd)), 0);
    QEngGenericHeader packed = image(8, 1, 0, 1, 8, 2, scan);
    packed.compression = 5;
    QEngGenericHeader flat = image(8, 1, 0, 1, 8, 2, scan);
    flat.dims[1] = 0;
    struct Refusal {
        const char* what;
        QEngGenericHeader* h;
        const char* message;
    };
    const Refusal refusals[] = {
        {"mixed depths", &mixed, "QE-04: Image must have uniform bit depths."},
        {"12 bits", &odd, "QE-04: Image must have 1, 2, 4, 8 or 16 bit depths."},
        {"compressed", &packed, "QE-04: Needs uncompressed image"},
        {"no lines", &flat, "QE-04: Expected two-dimensional image"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        const Outcome o = optest::run(optest::Op("splitparts"), optest::Input{optest::hs(*r.h), {}}, 0);
        EXPECT_EQ(o.init, -1);
        EXPECT_EQ(o.message, r.message);
    }
    QEngGenericHeader a = image(8, 1, 0, 1, 8, 2, scan), b = a;
    const Outcome two = optest::run(optest::Op("splitparts"), {optest::Input{optest::hs(a), {}}, optest::Input{optest::hs(b), {}}}, 0);
    EXPECT_EQ(two.init, -1);
    EXPECT_EQ(two.message, "QE-120: Expected 1 headers but got 2.");
}

// The header text always carries a "Photometry" section; what keeps it from being copied is
// a "Parts" section the input brings along. The message is recorded and the outputs are made.
TEST_F(SplitParts, APartsSectionOfTheInputRecordsTheMessage) {
    QEngGenericHeader h = image(8, 3, 0, 1, 16, 4, scan);
    const int earlier[3] = {4, 5, 6};
    // The call may return another pointer than it was given, so the result has to be stored back
    // in the header.
    h.rest = QEHdrSetHeaderInts(h.rest, "Parts", "Image", earlier, 3, 3);
    const Bytes rows = noise(optest::line_bytes(h) * 4, 2);
    const Outcome o = optest::run(optest::Op("splitparts"), optest::Input{optest::hs(h), rows}, 0, with_headers());
    // Frees the section list the test added to its own header. The output headers are read after
    // this point, so they must be copies that do not lean on the input's list.
    QEHdrFree(h.rest);
    // init is 1 although a message is set: a caller that took a non-empty message for a failure
    // would be wrong here.
    EXPECT_EQ(o.init, 1) << o.message;
    EXPECT_EQ(o.outputs.size(), 2u);
    EXPECT_EQ(o.message, "QE-04: Error copying photometry informaiton");
    if (!o.outputs.empty()) {
        // The list counts the parts of this input, 1 to 3; the 4, 5, 6 the input brought along are
        // not passed on.
        EXPECT_EQ(ints(o.outputs[0].copy.get(), "Parts", "Image"), (std::vector<int>{1, 2, 3}));
    }
}

}  // namespace
