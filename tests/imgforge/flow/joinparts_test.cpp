// The joinparts operation: three grey images against ImageMagick's -combine, the "Parts"
// cases and refusals as a table, the output's "Photometry" and "Parts" sections read back
// through the header manager, and pixel interleave at every depth against a NumPy
// packing model.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pathops_util.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"

namespace {

namespace fs = std::filesystem;
using pathtest::Bytes;
using pathtest::hs;
using pathtest::Input;

class Joinparts : public optest::RegisteredEngineTest {};

// A raster header that owns its text fields.
struct Header {
    // The text fields hang from h.rest, which this object owns and frees.
    QEngGenericHeader h;
    Header(unsigned depth, unsigned parts, unsigned width, unsigned height, int interleave = QENG_INTERLEAVE_SCANLINE,
           unsigned align = 0)
        : h(pathtest::raster(depth, parts, width, height, interleave, align)) {}
    ~Header() { QEHdrFree(h.rest); }
    // A copy would share h.rest, and both destructors would free it.
    Header(const Header&) = delete;
    Header& operator=(const Header&) = delete;
    // Sets one field of the "Parts" section. The pointer returned replaces h.rest, so that later
    // calls and the destructor work on the current list.
    Header& parts(const char* field, const char* text) {
        h.rest = QEHdrSetHeaderParam(h.rest, "Parts", field, text);
        return *this;
    }
    QEngHeaderStruct* get() { return hs(h); }
};

// The output header as text, through the internal format's manager.
struct Text {
    QEHdr* hdr = nullptr;
    // A missing manager is recorded as a failure but does not stop the constructor, since an
    // ASSERT cannot be used in one. hdr belongs to this object and is freed with it.
    explicit Text(QEngHeaderStruct* s) {
        QEHdrMethods m{};
        EXPECT_EQ(QEHdrGetManager_Str("internal", "2.1", &m), 1);
        QEHdrFromHeader(m, s, &hdr);
    }
    ~Text() { QEHdrFree(hdr); }
    // An absent field reads as "(none)", which lets the tables state absence as an ordinary string
    // and keeps it apart from a field that is present but empty.
    std::string get(const char* section, const char* field) const {
        const char* v = QEHdrGetHeaderParam(hdr, section, field);
        return v != nullptr ? v : "(none)";
    }
};

// The width of 37 is no multiple of the alignment, so each row carries padding that has to be left
// out of the comparison with ImageMagick's result.
TEST_F(Joinparts, ThreeGreyImagesEqualImageMagickCombine) {
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_JUDGE("compare");
    testsupport::TempDir dir;
    const unsigned width = 37, height = 23;
    Header r(8, 1, width, height, QENG_INTERLEAVE_SCANLINE, 4), g(8, 1, width, height, QENG_INTERLEAVE_SCANLINE, 4),
        b(8, 1, width, height, QENG_INTERLEAVE_SCANLINE, 4);
    // One row of one separation: 37 bytes of samples, rounded up to 40 by the alignment of 4.
    const std::size_t lb = pathtest::line_bytes(r.get());
    // Each input gets its own seed, so a swapped or repeated separation changes the picture and
    // cannot go unnoticed.
    std::vector<Input> inputs = {{r.get(), pathtest::pattern(lb * height, 11)},
                                 {g.get(), pathtest::pattern(lb * height, 12)},
                                 {b.get(), pathtest::pattern(lb * height, 13)}};
    const char* names[] = {"r.pgm", "g.pgm", "b.pgm"};
    // ImageMagick works from the same pixels as the operation, written out as one grey file per
    // input.
    for (int i = 0; i < 3; ++i)
        pathtest::write_pnm(dir / names[i], pathtest::planes_of(inputs[std::size_t(i)].image, width, height, 1, lb, 8), width, height, 8);
    ASSERT_EQ(pathtest::magick("'" + (dir / "r.pgm").string() + "' '" + (dir / "g.pgm").string() + "' '" + (dir / "b.pgm").string() +
                               "' -combine '" + (dir / "theirs.ppm").string() + "'"),
              0);
    // The result must not depend on the step given to drive, so each run is compared with the one
    // file ImageMagick made before the loop.
    for (unsigned step : {0u, 1u, 5u}) {
        SCOPED_TRACE("step " + std::to_string(step));
        const auto run = pathtest::drive("joinparts", {}, inputs, step);
        ASSERT_EQ(run.init, 1) << run.message;
        ASSERT_EQ(run.process, 1) << run.message;
        QEngHeaderStruct& out = *run.headers[0];
        EXPECT_EQ(out.imageParts, 3u);
        EXPECT_EQ(out.photometry, QENG_COLOR_RGB_LINEAR);
        // One scanline holds a row of each of the three separations: 3 * 40 = 120 bytes.
        EXPECT_EQ(out.minimumChunk, 3 * lb);
        // The inputs carry no "Parts" section, yet the output gets one, numbered in input order.
        EXPECT_EQ(Text(&out).get("Parts", "Image"), "1 2 3");
        pathtest::write_pnm(dir / "ours.ppm", pathtest::planes_of(run.outs[0], width, height, 3, lb, 8), width, height, 8);
        // Counts the pixels that differ, so 0 means the two pictures are equal.
        EXPECT_EQ(pathtest::compare_ae(dir / "ours.ppm", dir / "theirs.ppm"), 0);
    }
}

// Input i holds the byte 10 * (i + 1) + separation everywhere, so each output separation
// tells where it came from.
Bytes marked(const QEngGenericHeader& h, unsigned i) {
    // Builds scanline interleave: for each line, one run of bytes per separation, as long as that
    // separation's row. Separation 1 of input 1 is filled with 10 * 2 + 1 = 21. The marks stay
    // distinct as long as an input has fewer than ten separations.
    const std::size_t lines = h.dims[1], seps = h.imageParts + h.maskParts + h.extraParts;
    Bytes v;
    for (std::size_t y = 0; y < lines; ++y)
        for (std::size_t s = 0; s < seps; ++s) v.insert(v.end(), h.bytesPerLine[s], static_cast<unsigned char>(10 * (i + 1) + s));
    return v;
}

// Each row builds its inputs from the "Parts" lists, runs the operation and compares either the
// refusal text or the whole output. The lists decide where each separation goes, and the marks in
// the pixels prove it.
TEST_F(Joinparts, PartsSectionsCasesAndRefusals) {
    struct In {
        // All separations of the input together. Its three lists share them out, so together they
        // may not name more than this.
        unsigned seps;
        unsigned height;
        // The lists take the separations of the input in turn: image first, then mask, then omega.
        // With "2", "1" and "1" on three separations, the first becomes image part 2, the second
        // mask part 1 and the third omega part 1.
        const char* image;  // "Parts" lists, or null
        const char* mask;
        const char* omega;
        const char* name;
    };
    struct Case {
        const char* what;
        std::vector<In> ins;
        // Compared as the full text, so any change of wording in the operation shows up here.
        const char* message;        // null: success
        // Image parts come first, then mask, then omega, each kind in ascending part number. An
        // omega list "2 1" on input 1 sends mark 20 to part 2 and mark 21 to part 1, so the output
        // reads 21, 20.
        std::vector<int> order;     // output separations by their marks
        // Image, mask and omega counts, in that order; omega is held in the header's extraParts.
        unsigned counts[3];
        const char* photometry;     // output "Photometry" "name"
        const char* parts[3];       // output "Parts" lists ("(none)" when absent)
        const char* parts_name;     // output "Parts" "name"
    };
    // In "3 1 2 named rgb" the marks 10, 20 and 30 are parts 3, 1 and 2, which gives the order 20,
    // 30, 10. A name is used only if its part count fits: "cmyk" on two image parts ends as
    // UnknownColor. On four it fits, but the photometry is then copied from the input that
    // supplies image part 1, and the run fails if that input has no section.
    const Case cases[] = {
        {"no Parts sections", {{1, 4, nullptr, nullptr, nullptr, nullptr}, {1, 4, nullptr, nullptr, nullptr, nullptr}, {1, 4, nullptr, nullptr, nullptr, nullptr}},
         nullptr, {10, 20, 30}, {3, 0, 0}, "rgbLinear", {"1 2 3", "(none)", "(none)"}, "(none)"},
        {"3 1 2 named rgb", {{1, 4, "3", nullptr, nullptr, "rgb"}, {1, 4, "1", nullptr, nullptr, "rgb"}, {1, 4, "2", nullptr, nullptr, "rgb"}},
         nullptr, {20, 30, 10}, {3, 0, 0}, "rgbLinear", {"1 2 3", "(none)", "(none)"}, "(none)"},
        {"a name of the wrong part count", {{1, 4, "2", nullptr, nullptr, "cmyk"}, {1, 4, "1", nullptr, nullptr, nullptr}},
         nullptr, {20, 10}, {2, 0, 0}, "UnknownColor", {"1 2", "(none)", "(none)"}, "(none)"},
        {"an Omega list only", {{1, 4, nullptr, nullptr, nullptr, nullptr}, {2, 4, nullptr, nullptr, "2 1", nullptr}},
         nullptr, {10, 21, 20}, {1, 0, 2}, "grayLinear", {"1", "(none)", "1 2"}, "(none)"},
        {"image, mask and omega lists", {{3, 4, "2", "1", "1", nullptr}, {1, 4, "1", nullptr, nullptr, nullptr}},
         nullptr, {20, 10, 11, 12}, {2, 1, 1}, "UnknownColor", {"1 2", "1", "1"}, "(none)"},
        {"a matched name, part 1 from an input without a section",
         {{1, 4, nullptr, nullptr, nullptr, nullptr}, {3, 4, "2 3 4", nullptr, nullptr, "cmyk"}},
         "QE-04: Error copying photometry information", {}, {}, nullptr, {}, nullptr},
        {"image collision", {{1, 4, "1", nullptr, nullptr, nullptr}, {1, 4, "1", nullptr, nullptr, nullptr}},
         "QE-120: Image collision.  See documentation.", {}, {}, nullptr, {}, nullptr},
        {"mask collision", {{2, 4, "1", "1", nullptr, nullptr}, {2, 4, "2", "1", nullptr, nullptr}},
         "QE-120: Mask collision.  See documentation.", {}, {}, nullptr, {}, nullptr},
        {"different heights", {{1, 4, nullptr, nullptr, nullptr, nullptr}, {1, 5, nullptr, nullptr, nullptr, nullptr}},
         "QE-06: Inputs are not all the same size. Pad the images to have the same pixels and scanlines.", {}, {}, nullptr, {}, nullptr},
        {"part 0", {{1, 4, "0", nullptr, nullptr, nullptr}}, "QE-120: Part numbers must be 1 to 36.", {}, {}, nullptr, {}, nullptr},
        {"part 37", {{1, 4, "37", nullptr, nullptr, nullptr}}, "QE-120: Part numbers must be 1 to 36.", {}, {}, nullptr, {}, nullptr},
        {"not a number", {{1, 4, "x", nullptr, nullptr, nullptr}}, "QE-120: Part numbers must be 1 to 36.", {}, {}, nullptr, {}, nullptr},
        {"a gap", {{1, 4, "1", nullptr, nullptr, nullptr}, {1, 4, "3", nullptr, nullptr, nullptr}},
         "QE-120: Part numbers of a kind must not have gaps.", {}, {}, nullptr, {}, nullptr},
        {"a list longer than the separations", {{1, 4, "1 2", nullptr, nullptr, nullptr}},
         "QE-120: A Parts list names more separations than its input has.", {}, {}, nullptr, {}, nullptr},
        {"lists longer together", {{2, 4, "1", "1", "1", nullptr}},
         "QE-120: A Parts list names more separations than its input has.", {}, {}, nullptr, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Header can be neither copied nor moved, so the vector holds pointers. They must live
        // until drive has returned, because the inputs refer to these headers.
        std::vector<std::unique_ptr<Header>> headers;
        std::vector<Input> inputs;
        for (std::size_t i = 0; i < c.ins.size(); ++i) {
            const In& in = c.ins[i];
            // Eight bits, six pixels wide and no alignment: each separation has rows of exactly 6
            // bytes, the run length used for the expected output below.
            headers.push_back(std::make_unique<Header>(8, in.seps, 6, in.height));
            if (in.image) headers.back()->parts("Image", in.image);
            if (in.mask) headers.back()->parts("Mask", in.mask);
            if (in.omega) headers.back()->parts("Omega", in.omega);
            if (in.name) headers.back()->parts("name", in.name);
            // A field of the section that is no list travels to the joined photometry.
            if (in.image) headers.back()->parts("whitePoint", std::to_string(i).c_str());
            inputs.push_back({headers.back()->get(), marked(headers.back()->h, unsigned(i))});
        }
        const auto run = pathtest::drive("joinparts", {}, inputs, 3);
        // These inputs are refused at initialisation, so there is no output header or image to
        // look at and the row ends here.
        if (c.message != nullptr) {
            EXPECT_EQ(run.init, -1);
            EXPECT_EQ(run.message, c.message);
            continue;
        }
        ASSERT_EQ(run.init, 1) << run.message;
        QEngHeaderStruct& out = *run.headers[0];
        EXPECT_EQ(out.imageParts, c.counts[0]);
        EXPECT_EQ(out.maskParts, c.counts[1]);
        EXPECT_EQ(out.extraParts, c.counts[2]);
        Bytes want;
        // Every row that succeeds has inputs of height 4; the height of 5 appears only in a
        // refusal.
        for (std::size_t y = 0; y < 4; ++y)
            for (int m : c.order) want.insert(want.end(), 6, static_cast<unsigned char>(m));
        EXPECT_TRUE(run.outs[0] == want);
        const Text text(&out);
        EXPECT_EQ(text.get("Photometry", "name"), c.photometry);
        // The lists must not travel with the section when it becomes the photometry.
        EXPECT_EQ(text.get("Photometry", "Image"), "(none)");
        EXPECT_EQ(text.get("Parts", "Image"), c.parts[0]);
        EXPECT_EQ(text.get("Parts", "Mask"), c.parts[1]);
        EXPECT_EQ(text.get("Parts", "Omega"), c.parts[2]);
        EXPECT_EQ(text.get("Parts", "name"), c.parts_name == nullptr ? "(none)" : c.parts_name);
        // Each input with an image list stored its own index as whitePoint, so the value read back
        // names the input the section came from.
        if (std::string(c.what) == "3 1 2 named rgb") {
            // The section of input 1, which supplies image part 1, less its lists.
            EXPECT_EQ(text.get("Photometry", "whitePoint"), "1");
            EXPECT_EQ(text.get("Parts", "whitePoint"), "(none)");
        }
        // Here input 1 holds image part 1 as well, but the name did not fit, so its fields are
        // looked for under "Parts" instead of "Photometry".
        if (std::string(c.what) == "a name of the wrong part count") {
            // Unmatched: the section stays with the lists set anew.
            EXPECT_EQ(text.get("Parts", "whitePoint"), "1");
        }
    }
}

// Besides the unsupported header type, this covers an empty input list, mixed interleaves and, for
// pixel interleave, mixed depths. Each refusal is checked by its exact text.
TEST_F(Joinparts, HeaderKindsWithoutAManagerAreRefused) {
    Header a(8, 1, 6, 4);
    // Only the type is changed; the rest of the header stays a valid raster, so nothing else can
    // cause the refusal.
    a.h.type = QENG_HDR_TYPE_PIXR;
    const auto run = pathtest::drive("joinparts", {}, {{a.get(), Bytes(24, 0)}}, 0);
    EXPECT_EQ(run.init, -1);
    EXPECT_EQ(run.message, "QE-09: joinparts: Error getting header manager.");
    EXPECT_EQ(pathtest::refusal("joinparts", {}), "QE-120: Requires one or more input headers.");
    Header p(8, 1, 6, 4, QENG_INTERLEAVE_PIXEL), s(8, 1, 6, 4);
    const auto mixed = pathtest::drive("joinparts", {}, {{p.get(), Bytes(24, 0)}, {s.get(), Bytes(24, 0)}}, 0);
    EXPECT_EQ(mixed.message, "QE-06: Not all input interleaves are the same.");
    // Six samples of 4 bits take 3 bytes a row, hence 12 bytes for four rows against 24 at 8 bits.
    // Both inputs are pixel interleaved, which leaves the depth as the only difference.
    Header p4(4, 1, 6, 4, QENG_INTERLEAVE_PIXEL);
    const auto depths = pathtest::drive("joinparts", {}, {{p.get(), Bytes(24, 0)}, {p4.get(), Bytes(12, 0)}}, 0);
    EXPECT_EQ(depths.message, "QE-06: If pixel interleave, all bit depths must be the same.");
}

// Pixel interleave: a two-sample input and a one-sample input, reordered by their lists
// (input 0 gives parts 3 and 1, input 1 part 2), at every depth, rows aligned to 4 bytes.
TEST_F(Joinparts, PixelInterleaveEqualsThePackingModel) {
    testsupport::TempDir dir;
    // An odd width makes the rows of the one-sample input and of the output end inside a byte at
    // 1, 2 and 4 bits. At 1 bit an output row has 29 * 3 = 87 bits, which is 11 bytes, padded to
    // 12.
    const unsigned width = 29, height = 5;
    for (unsigned depth : {1u, 2u, 4u, 8u, 16u}) {
        SCOPED_TRACE(std::to_string(depth) + " bits");
        Header a(depth, 2, width, height, QENG_INTERLEAVE_PIXEL, 4), b(depth, 1, width, height, QENG_INTERLEAVE_PIXEL, 4);
        a.parts("Image", "3 1");
        b.parts("Image", "2");
        // The seeds differ between the inputs and between depths, so samples taken from the wrong
        // input do not match the model.
        const std::vector<Input> inputs = {{a.get(), pathtest::pattern(a.h.bytesPerLine[0] * height, depth)},
                                           {b.get(), pathtest::pattern(b.h.bytesPerLine[0] * height, depth + 100)}};
        const auto run = pathtest::drive("joinparts", {}, inputs, 2);
        ASSERT_EQ(run.init, 1) << run.message;
        ASSERT_EQ(run.process, 1) << run.message;
        // The model gets the same input bytes and layout as the operation, but the order of
        // samples is spelled out instead of being derived from the lists.
        optest::Case c;
        c.set("name", std::to_string(depth) + " bits");
        c.set("depth", long(depth));
        c.set("width", long(width));
        c.set("height", long(height));
        c.set("alignment", 4L);
        c.set("inputs", 2L);
        c.set("samples0", 2L);
        c.set("row_bytes0", long(a.h.bytesPerLine[0]));
        c.put("in0", inputs[0].image);
        c.set("samples1", 1L);
        c.set("row_bytes1", long(b.h.bytesPerLine[0]));
        c.put("in1", inputs[1].image);
        // Pairs of input and sample, one for each output part. The list "3 1" puts sample 1 of
        // input 0 in part 1 and its sample 0 in part 3, and input 1 fills part 2: (0,1), (1,0),
        // (0,0).
        c.set("takes", std::vector<long>{0, 1, 1, 0, 0, 0});
        optest::write_cases(dir / "cases", {c});
        ASSERT_TRUE(optest::run_model(optest::model_path("tests/imgforge/flow/joinparts_model.py"),
                                      (dir / "cases").string() + " " + (dir / "judged").string()));
        const std::vector<optest::Case> judged = optest::read_cases(dir / "judged");
        // Checked before the first entry is read below.
        ASSERT_EQ(judged.size(), 1u);
        const Bytes& want = judged[0].bytes("out");
        // With pixel interleave a single row length covers all samples, so this compares the total
        // size, padding included, before the bytes themselves are compared.
        EXPECT_EQ(run.headers[0]->bytesPerLine[0] * height, want.size());
        EXPECT_EQ(run.headers[0]->imageParts, 3u);
        EXPECT_TRUE(run.outs[0] == want);
    }
}

}  // namespace
