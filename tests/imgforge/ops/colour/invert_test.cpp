// invert run by name through the operation test kit: against the NumPy model in
// invert_model.py (1 to 16 bits, planar and pixel-interleaved selections, the seps,
// maskseps and omegaseps lists as one table, windows, bottom-to-top images, mapped images
// and their colormaps, raster core "pixr" lines with frames) in every feed; against
// ImageMagick's -negate, whole and with -region; the refusals; the row pattern; every
// allocation failure.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "edit_testing.h"
#include "ops/colour/fillpattern.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// Tests sample inversion by comparing rows with three kinds of expectation: the cached model
// cases, files produced by the convert command, and small results worked out in place. CaseHeader
// turns a model case into an input header and invert_op turns the same case into arguments, so the
// two must read its fields consistently. The kit then feeds the rows through and compares them,
// and mapped cases go through a further run that reads the colormap back from the output header.
// The refusal table stops at init and so passes no rows, while the row pattern helper is called
// directly, without the engine.
const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases = optest::model_cases("tests/imgforge/ops/colour/invert_model.py");
    return cases;
}

// The header a case describes: packed lines, words for a pixr header.
struct CaseHeader {
    QEngGenericHeader h{};
    // A frame of zero or more selects a pixr header, zero being pixr lines without a border; a
    // negative frame selects packed lines. The object owns h.rest and cannot be copied, because a
    // second destructor would free the same list.
    explicit CaseHeader(const optest::Case& c) {
        const auto parts = c.numbers("parts"), depths = c.numbers("depths");
        const long frame = c.number("frame");
        // Must come before the assignments below, which fill in fields of an initialised header.
        QEngInitGenericHeader(get());
        h.type = frame >= 0 ? QENG_HDR_TYPE_PIXR : QENG_HDR_TYPE_INTERNAL;
        h.imageParts = unsigned(parts[0]);
        h.maskParts = unsigned(parts[1]);
        h.extraParts = unsigned(parts[2]);
        for (std::size_t p = 0; p < depths.size(); ++p) h.bitsPerSample[p] = unsigned(depths[p]);
        h.dims[0] = unsigned(c.number("width"));
        h.dims[1] = unsigned(c.number("lines"));
        h.dimCount = 2;
        h.interleave = int(c.number("interleave"));
        // A case with map channels is marked as mapped whatever its part count; otherwise three
        // image parts mean RGB and any other number grey.
        h.photometry = c.number("channels") > 0 ? QENG_COLOR_BUILD_MAP
                       : parts[0] == 3          ? QENG_COLOR_RGB_LINEAR
                                                : QENG_COLOR_GRAY_LINEAR;
        // Pixr lines carry the frame on both sides and are padded to whole 32-bit words. A width
        // of 10 with frame 1 at 4 bits is 12 samples or 48 bits, which rounds up to two words, 8
        // bytes.
        if (frame >= 0) {
            h.dimCount = 4;
            h.dims[2] = unsigned(frame);
            h.alignment = 4;
            for (std::size_t p = 0; p < depths.size(); ++p)
                h.bytesPerLine[p] = unsigned((std::size_t(h.dims[0] + 2 * frame) * unsigned(depths[p]) + 31) / 32 * 4);
        } else {
            // Packed line sizes are derived from the dimensions, depths and interleave set above;
            // the pixr branch has written its own and must not be sent through here.
            EXPECT_GT(QEngHeaderFillInBytes(get()), 0);
        }
        // The setter returns the list to use from then on, so its result has to be stored back in
        // h.rest for the destructor to free the right one.
        if (c.number("bottomup") != 0) h.rest = QEHdrSetHeaderParam(h.rest, "Raster", "orientation", "LRBT");
        if (c.number("channels") > 0) {
            std::vector<int> values;
            // The case holds long values, while the header setter takes an array of int.
            for (long v : c.numbers("values")) values.push_back(int(v));
            h.rest = QEHdrSetHeaderInts(h.rest, "Photometry", "values", values.data(), int(values.size()),
                                        int(c.number("channels")));
        }
    }
    ~CaseHeader() { QEHdrFree(h.rest); }
    CaseHeader(const CaseHeader&) = delete;
    CaseHeader& operator=(const CaseHeader&) = delete;
    QEngHeaderStruct* get() { return optest::hs(h); }
};

using edittest::ints;
using edittest::window_arg;

optest::Op invert_op(const optest::Case& c) {
    optest::Args args;
    // Only the lists a case has are passed, so one that is left out reaches the operation as
    // absent rather than as empty.
    for (const char* list : {"seps", "maskseps", "omegaseps"})
        if (c.has(list)) args.ints((std::string(list) + ":#i").c_str(), ints(c.numbers(list)));
    if (c.has("window")) args.raw(window_arg("window:wi", ints(c.numbers("window"))));
    if (c.has("ignoremap")) args.flag("ignoremap:");
    return optest::Op("invert", args);
}

class Invert : public optest::EngineTest {};

TEST_F(Invert, AgainstNumPyModel) {
    const auto& cases = model_cases();
    // Pins the size of the model's set, so that lost cases cannot go unnoticed.
    ASSERT_EQ(cases.size(), 78u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        CaseHeader h(c);
        const optest::Op op = invert_op(c);
        optest::expect_feeds(op, {optest::Input{h.get(), c.bytes("in")}}, c.bytes("out"));
        // Cases without a map are finished here; the rest of the loop checks the colormap.
        if (c.number("channels") == 0) continue;
        // The map travels in the output header: inverted in the selected channels.
        optest::RunOptions keep;
        // Asks the kit for a copy of the output header, which is read below once run has returned.
        keep.copy_headers = true;
        const Outcome r = optest::run(op, optest::Input{h.get(), c.bytes("in")}, 0, keep);
        ASSERT_TRUE(r.ok() && r.outputs[0].copy) << r.message;
        QEngColormap* cm = nullptr;
        ASSERT_EQ(QEngLoadColormap(r.outputs[0].copy.get(), &cm), 1);
        int entries = 0, channels = 0;
        const std::int32_t* values = nullptr;
        ASSERT_EQ(QEngGetColormapData(cm, &entries, &channels, nullptr, nullptr, &values, nullptr), 1);
        // Copied out before cm is freed, because values was obtained from cm. The comparison
        // covers every entry and channel, so a channel that was not selected must be unchanged.
        const std::vector<std::int32_t> got(values, values + std::size_t(entries) * std::size_t(channels));
        cm->free(cm);
        const std::vector<int> want = ints(c.numbers("outvalues"));
        EXPECT_EQ(got, std::vector<std::int32_t>(want.begin(), want.end()));
    }
}

// ImageMagick's -negate on the same raster, written and read back as raw samples.
struct Magick {
    const char* what;
    const char* format;  // of ImageMagick's raw files, or "pbm"
    unsigned bits, parts;
    int interleave;
    std::vector<int> window;  // x y width height, or empty for the whole image
};

// Writes the samples to a temporary file, has convert negate them and returns the samples of the
// file it wrote. Raw gray and rgb files have no header, so size, depth and byte order are given on
// the command line; the same depth and byte order are repeated for the output.
Bytes negate_by_magick(const Magick& m, unsigned width, unsigned lines, const Bytes& in) {
    testsupport::TempDir dir;
    const std::string src = (dir / "in").string(), dst = (dir / "out").string();
    Bytes file = in;
    std::string reading = std::string(m.format) + ":'" + src + "'";
    // A pbm file describes itself, so a P4 header goes in front of the packed bits and the name is
    // given without a format prefix.
    if (std::string(m.format) == "pbm") {
        const std::string head = "P4\n" + std::to_string(width) + " " + std::to_string(lines) + "\n";
        file.insert(file.begin(), head.begin(), head.end());
        reading = "'" + src + "'";
    }
    testsupport::write_file(src, file);
    std::string region;
    // Reorders x, y, width, height into the form convert takes: 3, 5, 20, 10 becomes 20x10+3+5.
    if (!m.window.empty())
        region = " -region " + std::to_string(m.window[2]) + "x" + std::to_string(m.window[3]) + "+" +
                 std::to_string(m.window[0]) + "+" + std::to_string(m.window[1]);
    // The output name has no extension, so the prefix is what tells convert the format to write.
    const std::string writing = std::string(m.format) == "pbm" ? "pbm:'" + dst + "'" : std::string(m.format) + ":'" + dst + "'";
    const std::string cmd = "convert -size " + std::to_string(width) + "x" + std::to_string(lines) + " -depth " +
                            std::to_string(m.bits) + " -endian LSB " + reading + region + " -negate -depth " +
                            std::to_string(m.bits) + " -endian LSB " + writing;
    // An EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns Bytes. The caller's size check stops the test if the output is unusable.
    EXPECT_EQ(testsupport::run(cmd), 0) << cmd;
    Bytes out = testsupport::read_file(dst);
    if (std::string(m.format) == "pbm") {
        // Past the three header lines.
        std::size_t at = 0;
        // Stops just after the second newline. For "P4" and "61 43", each ending in one, that is
        // offset 9, where the samples begin. Counting stops there because a sample byte may also
        // equal a newline.
        for (int newlines = 0; at < out.size() && newlines < 2; ++at)
            if (out[at] == '\n') ++newlines;
        out.erase(out.begin(), out.begin() + long(at));
    }
    return out;
}

TEST_F(Invert, AgainstImageMagickNegate) {
    IMGF_REQUIRE_JUDGE("convert");
    const Magick cases[] = {
        {"8-bit grey, whole", "gray", 8, 1, QENG_INTERLEAVE_SCANLINE, {}},
        {"8-bit grey, region", "gray", 8, 1, QENG_INTERLEAVE_SCANLINE, {3, 5, 20, 10}},
        {"16-bit grey, region", "gray", 16, 1, QENG_INTERLEAVE_SCANLINE, {7, 0, 40, 9}},
        {"8-bit rgb pixels, region", "rgb", 8, 3, QENG_INTERLEAVE_PIXEL, {11, 13, 33, 20}},
        {"1 bit, whole", "pbm", 1, 1, QENG_INTERLEAVE_SCANLINE, {}},
        {"1 bit, region at x 3", "pbm", 1, 1, QENG_INTERLEAVE_SCANLINE, {3, 2, 50, 30}},
    };
    // 61 is not a multiple of 8, so a 1-bit line ends inside a byte: 8 bytes hold 61 samples and 3
    // spare bits.
    const unsigned width = 61, lines = 43;
    // A fixed seed gives the same samples on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (const Magick& m : cases) {
        SCOPED_TRACE(m.what);
        QEngGenericHeader h = optest::raster(m.bits, m.parts, width, lines, m.interleave);
        h.photometry = m.parts == 3 ? QENG_COLOR_RGB_LINEAR : QENG_COLOR_GRAY_LINEAR;
        Bytes in(optest::line_bytes(h) * lines);
        for (auto& b : in) b = static_cast<unsigned char>(rng());
        // The last byte holds samples 56 to 60 in its top five bits, and the mask 0xf8 keeps
        // exactly those.
        if (m.bits == 1)  // no stray bits past the line's end, which the file would not keep
            for (unsigned y = 0; y < lines; ++y) in[y * 8 + 7] &= 0xf8;
        optest::Args args;
        if (!m.window.empty()) args.raw(window_arg("window:wi", m.window));
        const Bytes want = negate_by_magick(m, width, lines, in);
        // Catches a failed conversion or a header that was not stripped before the rows are
        // compared.
        ASSERT_EQ(want.size(), in.size());
        const Outcome r = optest::expect_feeds(optest::Op("invert", args), {optest::Input{optest::hs(h), in}}, want);
        (void)r;
    }
}

TEST_F(Invert, FractionalWindowAndPassThrough) {
    QEngGenericHeader h = optest::raster(8, 1, 20, 10);
    Bytes in(200);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i);
    // A fraction 0.25 0.5 0.5 0.2 of 20 x 10 is the window 5 5 10 2.
    Bytes want = in;
    for (unsigned y = 5; y < 7; ++y)
        for (unsigned x = 5; x < 15; ++x) want[y * 20 + x] = static_cast<unsigned char>(255 - in[y * 20 + x]);
    const optest::Op op("invert", optest::Args(window_arg<double>("fwindow:wf", {0.25, 0.5, 0.5, 0.2})));
    optest::expect_feeds(op, {optest::Input{optest::hs(h), in}}, want);
    // maskseps on an image without masks selects nothing: the lines pass unchanged.
    optest::expect_feeds(optest::Op("invert", optest::Args().ints("maskseps:#i", {1})),
                         {optest::Input{optest::hs(h), in}}, in);
}

TEST_F(Invert, Refusals) {
    struct Refusal {
        const char* what;
        unsigned bits, lines;
        int type, compression;
        bool both_windows;
        const char* message;
    };
    // Every row breaks one requirement, and the init result and full message text are both
    // checked.
    const Refusal cases[] = {
        {"no lines", 8, 0, QENG_HDR_TYPE_INTERNAL, 0, false, "QE-04: Expected two-dimensional image"},
        {"compressed", 8, 3, QENG_HDR_TYPE_INTERNAL, 1, false, "QE-04: Needs uncompressed image"},
        {"an info header", 8, 3, QENG_HDR_TYPE_INFO, 0, false, "QE-04: Unsupported input header type."},
        {"32 bits", 32, 3, QENG_HDR_TYPE_INTERNAL, 0, false, "QE-04: Image must have a bit depth of 1,2,4,8 or 16 bits."},
        {"3 bits", 3, 3, QENG_HDR_TYPE_INTERNAL, 0, false, "QE-04: Image must have a bit depth of 1,2,4,8 or 16 bits."},
        {"both windows", 8, 3, QENG_HDR_TYPE_INTERNAL, 0, true, "QE-02: Can't specify both window and fwindow."},
        {"16-bit pixr", 16, 3, QENG_HDR_TYPE_PIXR, 0, false, "QE-04: Raster images take bit depths 1, 2, 4 and 8 only."},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader h = optest::raster(c.bits, 1, 8, c.lines);
        h.type = c.type;
        h.compression = c.compression;
        // A pixr header also needs four dimensions and its own line size; 8 samples of 16 bits
        // take 16 bytes. With those in place the depth is what gets refused.
        if (c.type == QENG_HDR_TYPE_PIXR) {
            h.dimCount = 4;
            h.bytesPerLine[0] = 16;
        }
        optest::Args args;
        if (c.both_windows) {
            // Both windows fit inside the 8 by 3 image, so the refusal comes from giving them
            // together.
            args.raw(window_arg<int>("window:wi", {0, 0, 2, 2}));
            args.raw(window_arg<double>("fwindow:wf", {0, 0, 0.5, 0.5}));
        }
        const Outcome r = optest::run(optest::Op("invert", args), optest::Input{optest::hs(h), {}}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    QEngGenericHeader two = optest::raster(8, 1, 8, 2);
    // The same valid header is passed twice, so the number of inputs is the only thing wrong.
    const Outcome r = optest::run(optest::Op("invert"), {optest::Input{optest::hs(two), {}}, optest::Input{optest::hs(two), {}}}, 0);
    EXPECT_EQ(r.init, -1);
    EXPECT_EQ(r.message, "QE-120: Expected 1 headers but got 2.");
}

TEST(FillPatternRow, PacksAndCutsEachSample) {
    struct Row {
        int samples, pixels, bits;
        std::vector<std::uint32_t> values;
        Bytes want;
    };
    // Samples are packed from the high bit down, and the pattern repeats for each pixel. Three
    // pixels of 1, 0 give the bits 101010, padded with zeros to 0xa8. In the 2-bit row the samples
    // 3, 0, 1 twice over make 0xc7 and 0x10.
    const Row rows[] = {
        {2, 3, 1, {1, 0}, {0xa8}},
        {3, 2, 2, {3, 0, 5}, {0xc7, 0x10}},  // 5 cut to 2 bits is 1
        {1, 3, 4, {0x1f}, {0xff, 0xf0}},
        {2, 2, 8, {0x1ff, 7}, {0xff, 7, 0xff, 7}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.bits) + " bits");
        // Prefilled with a pattern of mixed bits, so spare bits at the end of the row that were
        // left unwritten would show up in the comparison.
        Bytes got(r.want.size(), 0x55);
        EXPECT_EQ(imgforge::fillPatternRow(r.samples, r.pixels, r.bits, r.values.data(), got.data()), 1);
        EXPECT_EQ(got, r.want);
    }
    Bytes sixteen(4);
    const std::uint32_t v[] = {0x1abcd};
    EXPECT_EQ(imgforge::fillPatternRow(1, 2, 16, v, sixteen.data()), 1);
    std::uint16_t w;
    // Reads the second pixel as a 16-bit word in the machine's own byte order; 0x1abcd keeps its
    // low 16 bits, 0xabcd.
    std::memcpy(&w, sixteen.data() + 2, 2);
    EXPECT_EQ(w, 0xabcd);
    // A depth of 3 is not supported and is reported by a return of 0.
    EXPECT_EQ(imgforge::fillPatternRow(1, 2, 3, v, sixteen.data()), 0);
}

TEST_F(Invert, EveryAllocationFailureIsReportedAndLeaksNothing) {
    for (const optest::Case& c : model_cases()) {
        // One case has extra parts beside the image and the other a colormap, so the walk covers
        // both kinds of header. The names must match the model's exactly, since all others are
        // skipped.
        if (c.name() != "pixel interleave with mask and extra" && c.name() != "mapped 4 bits, seps 2 of the map") continue;
        SCOPED_TRACE(c.name());
        CaseHeader h(c);
        const optest::Walk w = optest::walk_allocations(invert_op(c), {optest::Input{h.get(), c.bytes("in")}}, 3);
        // Requires at least three failed allocations, so a walk that hardly touched the operation
        // does not count.
        EXPECT_GT(w.failed, 2);
    }
}

}  // namespace
