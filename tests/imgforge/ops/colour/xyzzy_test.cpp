// xyzzy run by name through the operation test kit: against the NumPy model in
// xyzzy_model.py (8 and 16 bits, one and many pairs, one output for many inputs, windows,
// mask and omega modes) in every feed; against ImageMagick's -fill ... -opaque, whole and
// with -region; the map texts (inline and in a file, the missing space, line numbers, the
// 36-value bound); mapped images edited through their colormap; the refusals in their
// exact words; every allocation failure; the replacing kernel of every vector unit against
// a per-pixel loop on odd widths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "edit_testing.h"
#include "ipshared/i_vector.h"
#include "ops/colour/xyzzy.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// Kept in a static, so the model runs once for the comparison and for the allocation walk.
const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases = optest::model_cases("tests/imgforge/ops/colour/xyzzy_model.py");
    return cases;
}

using edittest::ints;
using edittest::window_arg;

// A planar header of the given part counts and depths.
QEngGenericHeader planar(unsigned image, unsigned mask, unsigned extra, const std::vector<unsigned>& depths,
                         unsigned width, unsigned lines) {
    QEngGenericHeader h = optest::raster(8, image, width, lines);
    h.maskParts = mask;
    h.extraParts = extra;
    // The depths run over image, mask and extra planes in that order and replace the 8 bits given
    // to raster(). Planes beyond the end of the list keep what raster() set.
    for (std::size_t p = 0; p < depths.size(); ++p) h.bitsPerSample[p] = depths[p];
    h.photometry = image == 3 ? QENG_COLOR_RGB_LINEAR : QENG_COLOR_GRAY_LINEAR;
    // The line sizes are cleared first, so that they are worked out from the depths just set and
    // not left over from 8 bits. A 16-bit plane needs twice the bytes.
    for (auto& b : h.bytesPerLine) b = 0;
    EXPECT_GT(QEngHeaderFillInBytes(optest::hs(h)), 0);
    return h;
}

// The header and the operation a model case describes.
QEngGenericHeader case_header(const optest::Case& c) {
    // The three counts are the image, mask and extra parts, in that order.
    const auto parts = c.numbers("parts");
    std::vector<unsigned> depths;
    for (long d : c.numbers("depths")) depths.push_back(unsigned(d));
    return planar(unsigned(parts[0]), unsigned(parts[1]), unsigned(parts[2]), depths, unsigned(c.number("width")),
                  unsigned(c.number("lines")));
}
optest::Op case_op(const optest::Case& c) {
    optest::Args args;
    // Colours are flat lists, one value a plane: over three planes, six values are two colours. At
    // most one mode flag is added, and a case without a window gets no window option at all.
    args.ints("incolor:#i", ints(c.numbers("incolor"))).ints("outcolor:#i", ints(c.numbers("outcolor")));
    if (c.at("mode") == "mask") args.flag("mask:");
    if (c.at("mode") == "omega") args.flag("omega:");
    if (c.has("window")) args.raw(window_arg(ints(c.numbers("window"))));
    return optest::Op("xyzzy", args);
}

class Xyzzy : public optest::EngineTest {};

TEST_F(Xyzzy, AgainstNumPyModel) {
    const auto& cases = model_cases();
    // An exact count, so that a model that produced nothing cannot pass as a loop over no cases.
    ASSERT_EQ(cases.size(), 16u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        QEngGenericHeader h = case_header(c);
        optest::expect_feeds(case_op(c), {optest::Input{optest::hs(h), c.bytes("in")}}, c.bytes("out"));
    }
}

// Planar lines of an interleaved raster of parts samples a pixel (8 or 16 bits), and back.
Bytes to_planar(const Bytes& pixels, unsigned parts, unsigned width, unsigned lines, unsigned bytes) {
    // The output is filled in order while the source index jumps. With three parts of 16 bits, the
    // second pixel's green starts at ((0 + 1) * 3 + 1) * 2 = 8. The innermost loop moves a
    // sample's bytes together, so their order within the sample is kept.
    Bytes out(pixels.size());
    std::size_t at = 0;
    for (unsigned y = 0; y < lines; ++y)
        for (unsigned p = 0; p < parts; ++p)
            for (unsigned x = 0; x < width; ++x)
                for (unsigned b = 0; b < bytes; ++b)
                    out[at++] = pixels[((std::size_t(y) * width + x) * parts + p) * bytes + b];
    return out;
}

TEST_F(Xyzzy, AgainstImageMagickOpaque) {
    IMGF_REQUIRE_JUDGE("convert");
    struct Magick {
        const char* what;
        unsigned bits;
        std::vector<std::vector<int>> pairs;  // input r g b, output r g b
        std::vector<int> window;
    };
    // ImageMagick applies the pairs one after another, while xyzzy gives a pixel the output of the
    // first colour it matches. The two agree here because no output colour is the input of a later
    // pair; keep that true when adding cases. A window is x, y, width, height, and an empty one
    // means the whole image.
    const Magick cases[] = {
        {"mid-grey to black", 8, {{127, 127, 127, 0, 0, 0}}, {}},
        {"two pairs in a region", 8, {{127, 127, 127, 0, 0, 0}, {200, 10, 30, 1, 2, 3}}, {7, 5, 30, 20}},
        {"16 bits in a region", 16, {{40000, 1, 65535, 3, 2, 1}}, {0, 9, 50, 11}},
    };
    const unsigned width = 53, lines = 37;
    // The seed is fixed, so a failure can be repeated.
    std::mt19937 rng(3);
    for (const Magick& m : cases) {
        SCOPED_TRACE(m.what);
        const unsigned bytes = m.bits / 8;
        // Pixels from the input colours and a few others.
        std::vector<std::vector<int>> palette;
        // The input colours go in first so that many pixels match. The two colours added after
        // them must stay as they are: (127, 127, 128) misses the mid-grey by one in its last
        // channel, which catches a comparison that stops early.
        for (const auto& p : m.pairs) palette.push_back({p[0], p[1], p[2]});
        palette.push_back({1, 1, 1});
        palette.push_back({127, 127, 128});
        Bytes pixels;
        for (unsigned i = 0; i < width * lines; ++i) {
            const auto& colour = palette[rng() % palette.size()];
            // Samples are written low byte first to suit -endian LSB below. 40000 is 0x9C40,
            // stored as 40 9C; with 8 bits the loop writes the one byte.
            for (int v : colour)
                for (unsigned b = 0; b < bytes; ++b) pixels.push_back(static_cast<unsigned char>(v >> (8 * b)));
        }
        testsupport::TempDir dir;
        testsupport::write_file(dir / "in", pixels);
        // The raw input has no header, so size, depth and byte order have to stand before the file
        // name.
        std::string cmd = "convert -size " + std::to_string(width) + "x" + std::to_string(lines) + " -depth " +
                          std::to_string(m.bits) + " -endian LSB rgb:'" + (dir / "in").string() + "'";
        // The window {7, 5, 30, 20} becomes 30x20+7+5. It goes ahead of the -opaque operations,
        // which it must confine.
        if (!m.window.empty())
            cmd += " -region " + std::to_string(m.window[2]) + "x" + std::to_string(m.window[3]) + "+" +
                   std::to_string(m.window[0]) + "+" + std::to_string(m.window[1]);
        // ImageMagick reads the channel depth from the number of digits: two a channel for 8 bits,
        // four for 16. The 16-bit input colour is written #9C400001FFFF.
        auto hex = [&](int r, int g, int b) {
            char t[32];
            if (m.bits == 8) std::snprintf(t, sizeof t, "#%02X%02X%02X", r, g, b);
            else std::snprintf(t, sizeof t, "#%04X%04X%04X", r, g, b);
            return std::string(t);
        };
        std::vector<int> in, out;
        // Each pair adds one -fill and -opaque to the command and, split after its third value,
        // one colour to each of xyzzy's two lists, so both sides get the pairs in the same order.
        for (const auto& p : m.pairs) {
            cmd += " -fill '" + hex(p[3], p[4], p[5]) + "' -opaque '" + hex(p[0], p[1], p[2]) + "'";
            in.insert(in.end(), p.begin(), p.begin() + 3);
            out.insert(out.end(), p.begin() + 3, p.end());
        }
        cmd += " -depth " + std::to_string(m.bits) + " -endian LSB rgb:'" + (dir / "out").string() + "'";
        ASSERT_EQ(testsupport::run(cmd), 0) << cmd;
        // ImageMagick writes interleaved pixels, while xyzzy takes and gives planes, so both its
        // result and the input are rearranged.
        const Bytes want = to_planar(testsupport::read_file(dir / "out"), 3, width, lines, bytes);
        QEngGenericHeader h = planar(3, 0, 0, {m.bits, m.bits, m.bits}, width, lines);
        optest::Args args;
        args.ints("incolor:#i", in).ints("outcolor:#i", out);
        if (!m.window.empty()) args.raw(window_arg(m.window));
        optest::expect_feeds(optest::Op("xyzzy", args), {optest::Input{optest::hs(h), to_planar(pixels, 3, width, lines, bytes)}},
                             want);
    }
}

TEST(XyzzyMapText, Reading) {
    struct Text {
        const char* what;
        std::string text;
        int result;
        std::size_t ins, outs;
        const char* error;
    };
    // One value more than the 36 that a colour may have.
    std::string long_colour = "in:";
    for (int i = 0; i < 37; ++i) long_colour += " 1";
    const Text cases[] = {
        {"one pair", "in: 128 out: 0", 1, 1, 1, ""},
        {"numbers before the first colour", "7 8 in: 1 2 3 out: 4 5 6 in: 7 8 9 out: 0 0 0", 1, 2, 2, ""},
        {"lines and tabs", "in:\t1\nout:\n2\n", 1, 1, 1, ""},
        {"the missing space", "in:128 out: 0", -1, 0, 0, "QE-09: Space missing after in: or out: in Mapfile\n"},
        {"a word", "in: 1 two out: 3", -1, 0, 0, "QE-09: Space missing after in: or out: in Mapfile\n"},
        {"a short second input", "in: 1 2 3 out: 4 5 6 in: 7 8 out: 1 2 3", -1, 0, 0, "QE-09: Error in Mapfile line 2.\n"},
        {"a short last output", "in: 1 2 3 out: 4 5 6 in: 7 8 9 out: 1 2", -1, 0, 0, "QE-09: Error in Mapfile line 2.\n"},
        {"37 values", long_colour + " out: 1", -1, 0, 0, "QE-09: Error in Mapfile line 1.\n"},
    };
    for (const Text& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh lists for each text, so that the sizes below count this text's colours alone.
        std::vector<imgforge::colour_ops::XyzzyColour> ins, outs;
        std::string error;
        EXPECT_EQ(imgforge::colour_ops::parse_xyzzy_map(c.text, ins, outs, error), c.result);
        EXPECT_EQ(error, c.error);
        // The lists are looked at only after success; for a refused text the result and the
        // message are what matters.
        if (c.result == 1) {
            EXPECT_EQ(ins.size(), c.ins);
            EXPECT_EQ(outs.size(), c.outs);
        }
    }
}

TEST_F(Xyzzy, MapTextsInlineAndInAFile) {
    QEngGenericHeader h = planar(3, 0, 0, {8, 8, 8}, 4, 2);
    // Line 0 is grey but in pixel 2; line 1 has pixels (1, 1, 1) to (4, 4, 4).
    const Bytes in = {128, 128, 7, 128, 128, 128, 128, 128, 128, 128, 128, 128,
                      1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4};
    Bytes want = in;
    for (std::size_t i : {0, 1, 3, 4, 5, 7, 8, 9, 11}) want[i] = 0;
    // One value stands for all three channels, so "in: 128" matches (128, 128, 128).
    const optest::Op inline_map("xyzzy", optest::Args().text("mapfile:s", "in: 128 out: 0"));
    optest::expect_feeds(inline_map, {optest::Input{optest::hs(h), in}}, want);

    testsupport::TempDir dir;
    const std::string file = (dir / "pairs.map").string();
    // The first pair spells out the inline map in full. The second looks for (5, 5, 5), which the
    // image does not hold, so the same output is expected.
    const std::string text = "in: 128 128 128\nout: 0 0 0\nin: 5 5 5\nout: 9 9 9\n";
    testsupport::write_file(file, Bytes(text.begin(), text.end()));
    optest::expect_feeds(optest::Op("xyzzy", optest::Args().text("mapfile:s", file)), {optest::Input{optest::hs(h), in}},
                         want);

    struct Refusal {
        const char* what;
        std::string map;
        const char* message;
    };
    // With three planes a colour has one value or three, so two are refused, with separate
    // messages for inputs and outputs. Two inputs may have two outputs or one shared output, but
    // not three.
    const Refusal refusals[] = {
        {"no such file", (dir / "absent.map").string(), "QE-05: Could not open Mapfile,"},
        {"the missing space", "in:128 out: 0", "QE-09: Space missing after in: or out: in Mapfile\n"},
        {"two values a colour", "in: 1 2 out: 3 4", "QE-09: QEngXyzzy: Wrong number of input values in mapfile\n"},
        {"two values an output", "in: 1 out: 3 4", "QE-09: QEngXyzzy: Wrong number of output values in mapfile.\n"},
        {"two inputs, three outputs", "in: 1 out: 2 in: 3 out: 4 out: 5",
         "QE-02: QEngXyzzy:  Must have equal number, or 1 of output value(s)."},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        const Outcome o = optest::run(optest::Op("xyzzy", optest::Args().text("mapfile:s", r.map)),
                                      optest::Input{optest::hs(h), {}}, 0);
        EXPECT_EQ(o.init, -1);
        EXPECT_EQ(o.message, r.message);
    }
}

TEST_F(Xyzzy, MappedImagesChangeTheirColormap) {
    QEngGenericHeader h = optest::raster(8, 1, 6, 2);
    h.photometry = QENG_COLOR_BUILD_MAP;
    // Four entries of three channels: (0, 0, 0), (120, 128, 138), (120, 0, 0) and (5, 6, 7).
    // Entries 1 and 2 share their first value, which tells a match on the whole entry from a match
    // on the first channel.
    const int values[] = {0, 0, 0, 120, 128, 138, 120, 0, 0, 5, 6, 7};
    h.rest = QEHdrSetHeaderInts(h.rest, "Photometry", "values", values, 12, 3);
    const Bytes in = {0, 1, 2, 3, 1, 0, 3, 3, 2, 1, 0, 1};
    struct Edit {
        const char* what;
        bool mapvalues;
        std::vector<int> incolor, outcolor;
        std::vector<int> map;
    };
    // With mapvalues, (120, 128, 138) matches entry 1. In the second edit 120 is compared as (120,
    // 0, 0), so entry 1 is left alone and entry 2 becomes (9, 0, 0).
    const Edit edits[] = {
        {"mapvalues, one colour", true, {120, 128, 138}, {255, 100, 10}, {0, 0, 0, 255, 100, 10, 120, 0, 0, 5, 6, 7}},
        // Without mapvalues a colour is one value, the map's other channels compared with 0.
        {"single values", false, {120}, {9}, {0, 0, 0, 120, 128, 138, 9, 0, 0, 5, 6, 7}},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.what);
        optest::Args args;
        args.ints("incolor:#i", e.incolor).ints("outcolor:#i", e.outcolor);
        if (e.mapvalues) args.flag("mapvalues:");
        optest::RunOptions keep;
        keep.copy_headers = true;
        const optest::Op op("xyzzy", args);
        optest::expect_feeds(op, {optest::Input{optest::hs(h), in}}, in);  // the indices stay
        // A further run that keeps the output header, since the edit shows in the colormap there
        // and not in the rows.
        const Outcome r = optest::run(op, optest::Input{optest::hs(h), in}, 0, keep);
        ASSERT_TRUE(r.ok() && r.outputs[0].copy) << r.message;
        QEngColormap* cm = nullptr;
        ASSERT_EQ(QEngLoadColormap(r.outputs[0].copy.get(), &cm), 1);
        const std::int32_t* got = nullptr;
        int entries = 0;
        ASSERT_EQ(QEngGetColormapData(cm, &entries, nullptr, nullptr, nullptr, &got, nullptr), 1);
        // The values are copied out and compared before the colormap that supplied them is freed.
        EXPECT_EQ(std::vector<int>(got, got + 12), e.map);
        cm->free(cm);
    }
    // Every pixel shares the map, so changing an entry cannot be kept to one part of the image,
    // and a window is refused.
    optest::Args windowed;
    windowed.ints("incolor:#i", {1}).ints("outcolor:#i", {2}).raw(window_arg({0, 0, 2, 2}));
    const Outcome r = optest::run(optest::Op("xyzzy", windowed), optest::Input{optest::hs(h), in}, 0);
    EXPECT_EQ(r.init, -1);
    EXPECT_EQ(r.message, "QE-02: QEngXyzzy:  Can't window a mapped image (yet).");
    // The edits all use this one header, so its list is freed after the last run.
    QEHdrFree(h.rest);
}

TEST_F(Xyzzy, Refusals) {
    struct Refusal {
        const char* what;
        optest::Args args;
        std::vector<unsigned> depths;
        unsigned mask;
        int interleave;
        const char* message;
    };
    using A = optest::Args;
    // The image has three planes, so each list of values must be a multiple of three, except in
    // mask mode, where a colour has one value for each mask. Mask mode on an image without a mask
    // is answered with the depth message.
    const Refusal cases[] = {
        {"two inputs, three outputs", A().ints("incolor:#i", {1, 1, 1, 2, 2, 2}).ints("outcolor:#i", {0, 0, 0, 1, 1, 1, 2, 2, 2}),
         {8, 8, 8}, 0, 0, "QE-02: QEngXyzzy:  Must have equal number, or 1 of output value(s)."},
        {"no output", A().ints("incolor:#i", {1, 1, 1}), {8, 8, 8}, 0, 0,
         "QE-02: QEngXyzzy:  Input color given, but no output color."},
        {"no input", A().ints("outcolor:#i", {1, 1, 1}), {8, 8, 8}, 0, 0,
         "QE-02: QEngXyzzy:  Output color given, but no input color."},
        {"input not a multiple", A().ints("incolor:#i", {1, 1}).ints("outcolor:#i", {1, 1, 1}), {8, 8, 8}, 0, 0,
         "QE-02: QEngXyzzy: Not enough input values. "},
        {"output not a multiple", A().ints("incolor:#i", {1, 1, 1}).ints("outcolor:#i", {1}), {8, 8, 8}, 0, 0,
         "QE-02: QEngXyzzy: Not enough output values. "},
        {"pixel interleave", A().ints("incolor:#i", {1, 1, 1}).ints("outcolor:#i", {1, 1, 1}), {8, 8, 8}, 0, 1,
         "QE-04: QEngXyzzy: Needs scanline interleave"},
        {"4 bits", A().ints("incolor:#i", {1, 1, 1}).ints("outcolor:#i", {1, 1, 1}), {4, 4, 4}, 0, 0,
         "QE-04: QEngXyzzy:  Image must be 8bpp or 16bpp"},
        {"mixed depths", A().ints("incolor:#i", {1, 1, 1}).ints("outcolor:#i", {1, 1, 1}), {8, 16, 8}, 0, 0,
         "QE-04: QEngXyzzy:  Image must be 8bpp or 16bpp"},
        {"mask mode without a mask", A().flag("mask:").ints("incolor:#i", {1}).ints("outcolor:#i", {1}), {8, 8, 8}, 0, 0,
         "QE-04: QEngXyzzy:  Image must be 8bpp or 16bpp"},
        {"mask mode, two masks", A().flag("mask:").ints("incolor:#i", {1, 2}).ints("outcolor:#i", {1, 2}),
         {8, 8, 8, 8, 8}, 2, 0, "QE-09: QEngXyzzy: Wrong number of input values for mask/omega\n"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader h = planar(3, c.mask, 0, c.depths, 8, 2);
        // Set after planar(), which fills in the line sizes for scanline interleave. The value 1
        // is pixel interleave.
        h.interleave = c.interleave;
        const Outcome r = optest::run(optest::Op("xyzzy", c.args), optest::Input{optest::hs(h), {}}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    QEngGenericHeader one = planar(3, 0, 0, {8, 8, 8}, 8, 2);
    // The number of inputs is checked as well: none and two have messages of their own, even when
    // no colour option is given.
    const Outcome none = optest::run(optest::Op("xyzzy"), std::vector<optest::Input>{}, 0);
    EXPECT_EQ(none.message, "QE-120: QEngXyzzy:  Requires input headers.");
    const Outcome two = optest::run(optest::Op("xyzzy"), {optest::Input{optest::hs(one), {}}, optest::Input{optest::hs(one), {}}}, 0);
    EXPECT_EQ(two.message, "QE-120: QEngXyzzy:  Expected 1 headers but got 2.");
}

TEST_F(Xyzzy, EveryAllocationFailureIsReportedAndLeaksNothing) {
    for (const optest::Case& c : model_cases()) {
        // One case replaces colours and the other works in mask mode, both within a window. The
        // names have to match those in the model.
        if (c.name() != "four pairs in a window" && c.name() != "mask mode in a window") continue;
        SCOPED_TRACE(c.name());
        QEngGenericHeader h = case_header(c);
        const optest::Walk w = optest::walk_allocations(case_op(c), {optest::Input{optest::hs(h), c.bytes("in")}}, 4);
        // More than two allocations must have failed, or the walk would have shown little.
        EXPECT_GT(w.failed, 2);
    }
}

// Each unit this processor runs, beside a per-pixel loop: one, three and five
// planes, no colour to 254, one output or one a colour, widths that end a block
// short, odd and far from one, windows off the line's start; bytes outside the
// window stay as they were.
TEST(XyzzyKernels, EveryUnitAgainstAPerPixelLoop) {
    using imgforge::colour_ops::XyzzyUnit;
    // The baseline unit runs on any processor. The others are added only when the processor has
    // their instructions, since calling them elsewhere would stop the program.
    std::vector<XyzzyUnit> units = {XyzzyUnit::baseline};
    if (convpipe::ip::avx2_usable()) units.push_back(XyzzyUnit::avx2);
    if (convpipe::ip::byte_permute_usable()) units.push_back(XyzzyUnit::avx512);
    std::mt19937 rng(91);
    for (unsigned parts : {1u, 3u, 5u})
        for (std::size_t colours : {0u, 1u, 2u, 3u, 4u, 9u, 254u})
            for (bool single : {false, true})
                for (std::size_t width : {256u, 257u, 288u, 319u, 1001u})
                    for (std::size_t x0 : {0u, 5u}) {
                        // From 0 the window runs to the end of the line; from 5 it stops one pixel
                        // short, so there are bytes to guard on both sides. A width of 257 then
                        // gives pixels 5 to 255, 251 in all.
                        const std::size_t x1 = width - (x0 == 0 ? 0 : 1);
                        // Windows shorter than one block are left out, so the kernels are called
                        // here with at least one block of pixels.
                        if (x1 - x0 < imgforge::colour_ops::xyzzy_block_pixels) continue;
                        SCOPED_TRACE("parts " + std::to_string(parts) + ", colours " + std::to_string(colours) +
                                     (single ? ", one output" : "") + ", width " + std::to_string(width) + ", from " +
                                     std::to_string(x0));
                        // Few sample values, so that most colours match somewhere and
                        // later colours repeat earlier ones.
                        std::vector<std::uint16_t> want(colours * parts), put(colours * parts);
                        // With three sample values there are 3, 27 or 243 possible colours for
                        // one, three or five planes, so a list of 254 must contain repeats even at
                        // five planes. That puts the rule for repeated colours to the test.
                        for (auto& v : want) v = std::uint16_t(rng() % 3);
                        for (auto& v : put) v = std::uint16_t(rng() % 256);
                        std::vector<Bytes> in(parts, Bytes(width));
                        for (auto& plane : in)
                            for (auto& v : plane) v = std::uint8_t(rng() % 3);
                        // Outside the window the output keeps what it held; inside every
                        // byte is written.
                        std::vector<Bytes> expect(parts, Bytes(width, 0xee));
                        // Inside the window the input is copied first, so a pixel that matches no
                        // colour passes through. With no colours at all this copy is the whole
                        // expected result.
                        for (unsigned p = 0; p < parts; ++p)
                            std::copy(in[p].begin() + long(x0), in[p].begin() + long(x1), expect[p].begin() + long(x0));
                        for (std::size_t x = x0; x < x1; ++x)
                            for (std::size_t c = 0; c < colours; ++c) {
                                // A pixel matches when all its planes do, and the first matching
                                // colour wins: the break below keeps a later repeat from
                                // overwriting it, and keeps a replaced pixel from being matched
                                // again.
                                bool equal = true;
                                for (unsigned p = 0; p < parts; ++p) equal = equal && in[p][x] == want[c * parts + p];
                                if (!equal) continue;
                                // With one shared output the first parts values of put are used
                                // whatever colour matched. Otherwise, with three planes, colour 2
                                // takes its second plane from put[2 * 3 + 1].
                                for (unsigned p = 0; p < parts; ++p)
                                    expect[p][x] = std::uint8_t(put[(single ? 0 : c) * parts + p]);
                                break;
                            }
                        // The pairs point into want and put, so both must stay unchanged while the
                        // units run.
                        const imgforge::colour_ops::XyzzyPairs pairs{want.data(), put.data(), colours, parts, single};
                        for (XyzzyUnit unit : units) {
                            SCOPED_TRACE("unit " + std::to_string(int(unit)));
                            // A new buffer for each unit, so that one unit's output cannot hide
                            // what the next fails to write. Input samples are 0 to 2, so a plain
                            // copy that strays outside the window shows against 0xee.
                            std::vector<Bytes> out(parts, Bytes(width, 0xee));
                            std::vector<const unsigned char*> from;
                            std::vector<unsigned char*> to;
                            for (unsigned p = 0; p < parts; ++p) {
                                from.push_back(in[p].data());
                                to.push_back(out[p].data());
                            }
                            // The plane pointers stand at the start of the line, and x0 and x1
                            // count from there, with x1 itself outside the window.
                            imgforge::colour_ops::xyzzy_replace(unit, pairs, from.data(), to.data(), x0, x1);
                            EXPECT_EQ(out, expect);
                        }
                    }
}

}  // namespace
