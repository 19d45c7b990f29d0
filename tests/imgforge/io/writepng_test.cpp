// writepng judged by pngcheck (every file passes and lists the chunks the input asks for),
// by Pillow (equal pixels) and by libpng alone (the same rows and settings give the same
// bytes); packed grey, 16-bit byte orders, masks, palettes by colour count, "rgb:", windows,
// interlacing, the refusals and a stream that stops short.
#include <gtest/gtest.h>

#include <png.h>

#include <cstdio>
#include <cstring>

#include "optest.h"
#include "png_gif_files.h"
#include "qeng_color.h"
#include "writer_runner.h"

namespace {

using namespace pgtest;
using wtest::Args;
using wtest::Raster;

// What libpng alone is given: the settings writepng derives and the rows in libpng's form.
struct Reference {
    // The two numbers are PNG's own codes: colour type 0 is grey, 2 RGB, 3 palette, 4 grey with
    // alpha and 6 RGB with alpha, and depth counts the bits of one sample.
    int colour_type = 0, depth = 8;
    bool interlace = false, swap = false;
    double gamma = 0;  // 0: no gAMA
    const double* chrm = nullptr;
    // Minus one writes no sRGB chunk. From 0 to 3 it is the PNG rendering intent: perceptual,
    // relative, saturation, absolute.
    int srgb = -1;
    std::vector<png_color> palette;
    // Transparency for the first palette entries; it may be shorter than the palette, and PNG
    // takes the entries past its end as opaque.
    std::vector<unsigned char> alpha;
    // The single transparent colour of a grey or RGB image. trans is read only when this flag is
    // set, because a transparent colour of 0 is a legal value and could not mean "none".
    bool trns_colour = false;
    png_color_16 trans{};
    unsigned width = 0, height = 0;
    // Depths below 8 are held here one sample a byte, since libpng_alone lets libpng do the
    // packing. 16-bit samples keep the raster's byte order, and swap puts them right.
    std::vector<Bytes> rows;
};

// Writes the reference image to the given path through plain libpng calls, then returns the file's
// bytes. A libpng error jumps back to the setjmp and takes the else branch; both branches meet at
// the clean-up below.
Bytes libpng_alone(const Reference& r, const std::string& file) {
    FILE* f = std::fopen(file.c_str(), "wb");
    png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop i = png_create_info_struct(p);
    if (setjmp(png_jmpbuf(p)) == 0) {
        png_init_io(p, f);
        png_set_IHDR(p, i, r.width, r.height, r.depth, r.colour_type, r.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (r.gamma != 0) png_set_gAMA(p, i, r.gamma);
        if (r.chrm) png_set_cHRM(p, i, r.chrm[0], r.chrm[1], r.chrm[2], r.chrm[3], r.chrm[4], r.chrm[5], r.chrm[6], r.chrm[7]);
        // This call sets gAMA and cHRM along with sRGB, so a reference with an intent leaves gamma
        // at 0 and chrm null.
        if (r.srgb >= 0) png_set_sRGB_gAMA_and_cHRM(p, i, r.srgb);
        if (!r.palette.empty()) png_set_PLTE(p, i, r.palette.data(), int(r.palette.size()));
        if (!r.alpha.empty()) png_set_tRNS(p, i, r.alpha.data(), int(r.alpha.size()), nullptr);
        if (r.trns_colour) png_set_tRNS(p, i, nullptr, 0, &r.trans);
        // The header must go out before the two transformations are set: libpng learns the bit
        // depth of the write here, and png_set_swap takes effect only at a depth of 16.
        png_write_info(p, i);
        png_set_packing(p);
        if (r.swap) png_set_swap(p);
        std::vector<png_bytep> rows;
        // png_write_image wants non-const row pointers, but libpng copies a row into its own
        // buffer before transforming it, so the reference rows stay as they were. The same call
        // also makes the seven Adam7 passes when interlacing is on.
        for (const Bytes& row : r.rows) rows.push_back(const_cast<png_bytep>(row.data()));
        png_write_image(p, rows.data());
        png_write_end(p, nullptr);
    } else {
        // A fatal assertion cannot be used in a function that returns a value, so the failure is
        // recorded and the clean-up still runs.
        ADD_FAILURE() << "libpng alone failed";
    }
    png_destroy_write_struct(&p, &i);
    // Closing flushes what stdio still buffers; reading the file before this could give a
    // shortened reference.
    std::fclose(f);
    return testsupport::read_file(file);
}

class WritePng : public optest::EngineTest {
protected:
    void SetUp() override {
        // The engine's own set-up comes first. A fatal failure in SetUp keeps the test body from
        // running, so a missing pngcheck is reported once and not as a string of failed checks.
        optest::EngineTest::SetUp();
        ASSERT_TRUE(testsupport::have_tool("pngcheck")) << testsupport::missing_judge("pngcheck");
    }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    std::string pngcheck(const std::string& file) const {
        std::string out;
        // The shell merges stderr into the captured text, so a complaint from pngcheck is shown in
        // the failure and can be searched by the callers.
        EXPECT_EQ(testsupport::run("pngcheck -v " + file + " 2>&1", &out), 0) << out;
        return out;
    }
    // gtest builds a new fixture for each test, so two tests never share a folder and may reuse
    // file names.
    testsupport::TempDir dir_;
};

// Samples of a packed row, one a byte.
Bytes unpacked(const unsigned char* p, unsigned n, unsigned bits) {
    Bytes out;
    // The leftmost sample sits in the high bits. With 4 bits and x = 1 the bit offset is 4, which
    // gives byte 0, a shift of 8 - 4 - 4 = 0 and the mask 15: the low half of the first byte. This
    // holds only for depths that divide 8, where no sample crosses a byte.
    for (unsigned x = 0; x < n; ++x) out.push_back(static_cast<unsigned char>((p[x * bits / 8] >> (8 - bits - x * bits % 8)) & ((1u << bits) - 1)));
    return out;
}

struct Case {
    const char* what;
    // Parts are the colour channels and masks the extra channels after them, so a pixel holds
    // parts + masks samples.
    unsigned bits, parts, masks;
    int photometry;
    int colours;            // mapped: colormap entries
    const char* args;       // more writepng arguments
    std::vector<std::pair<const char*, const char*>> fields;  // "Photometry" fields
    // Goes into the raster's header: 0 is little-endian, 1 big-endian, -1 unknown.
    int byte_order;
    // The PNG form the writer should choose. It is checked through the reference file, which is
    // built from these two values and compared byte for byte.
    int colour_type, depth;
    std::vector<const char*> listed, absent;  // in pngcheck -v
};

TEST_F(WritePng, JudgedByPngcheckPillowAndLibpngAlone) {
    // In the order png_set_cHRM takes them: white x and y, then red, green and blue. They are the
    // numbers of the GenRGB case's WhitePoint field followed by its Primaries field.
    static const double chrm[8] = {0.3127, 0.329, 0.64, 0.33, 0.3, 0.6, 0.15, 0.06};
    // The palette sizes sit on the edges where the depth changes: 2 colours fit 1 bit, 4 fit 2
    // bits, 16 fit 4 bits, and 17 need 8. Two transparency values for an RGB image are one too
    // few, and that case expects no tRNS chunk.
    const Case cases[] = {
        {"grayLinear 8", 8, 1, 0, QENG_COLOR_GRAY_LINEAR, 0, "", {}, 0, 0, 8, {"gAMA", "1.0000"}, {"sRGB"}},
        {"sLum 8", 8, 1, 0, QENG_COLOR_SLUM, 0, "", {}, 0, 0, 8, {"gAMA", "0.45455"}, {}},
        {"grey 16 little-endian", 16, 1, 0, QENG_COLOR_GRAY_LINEAR, 0, "", {}, 0, 0, 16, {"16-bit grayscale"}, {}},
        {"grey 16 big-endian", 16, 1, 0, QENG_COLOR_GRAY_LINEAR, 0, "", {}, 1, 0, 16, {"16-bit grayscale"}, {}},
        {"grey 16 unknown order", 16, 1, 0, QENG_COLOR_GRAY_LINEAR, 0, "", {}, -1, 0, 16, {"16-bit grayscale"}, {}},
        {"grey 1", 1, 1, 0, QENG_COLOR_GRAY_LINEAR, 0, "", {}, 0, 0, 1, {"1-bit grayscale"}, {}},
        {"grey 2", 2, 1, 0, QENG_COLOR_GRAY_LINEAR, 0, "", {}, 0, 0, 2, {"2-bit grayscale"}, {}},
        {"grey 4 tRNS", 4, 1, 0, QENG_COLOR_GRAY_LINEAR, 0, "", {{"transparency", "7"}}, 0, 0, 4, {"tRNS", "gray = 0x0007"}, {}},
        {"grey 8 mask", 8, 1, 1, QENG_COLOR_SLUM, 0, "", {}, 0, 4, 8, {"grayscale+alpha"}, {}},
        {"GenGRAY", 8, 1, 0, QENG_COLOR_GEN_GRAY, 0, "", {{"Gamma", "2"}}, 0, 0, 8, {"gAMA", "0.50000"}, {"cHRM"}},
        {"sRGB perceptual", 8, 3, 0, QENG_COLOR_SRGB, 0, "", {}, 0, 2, 8, {"sRGB", "perceptual"}, {}},
        {"sRGB intent any case", 8, 3, 0, QENG_COLOR_SRGB, 0, "intent:s sAtUrAtIoN", {}, 0, 2, 8, {"sRGB", "saturation"}, {}},
        {"sRGB relative", 8, 3, 0, QENG_COLOR_SRGB, 0, "intent:s relative", {}, 0, 2, 8, {"sRGB", "relative"}, {}},
        {"sRGB absolute", 8, 3, 0, QENG_COLOR_SRGB, 0, "intent:s ABSOLUTE", {}, 0, 2, 8, {"sRGB", "absolute"}, {}},
        {"GenRGB", 8, 3, 0, QENG_COLOR_GEN_RGB, 0, "",
         {{"Gamma", "2.2"}, {"WhitePoint", "0.3127 0.329"}, {"Primaries", "0.64 0.33 0.3 0.6 0.15 0.06"}}, 0, 2, 8,
         {"gAMA", "0.45455", "cHRM", "White x = 0.3127 y = 0.329"}, {"sRGB"}},
        {"rgbLinear three values", 8, 3, 0, QENG_COLOR_RGB_LINEAR, 0, "", {{"transparency", "1 2 3"}}, 0, 2, 8, {"tRNS", "red = 0x0001"}, {"gAMA"}},
        {"rgbLinear two values", 8, 3, 0, QENG_COLOR_RGB_LINEAR, 0, "", {{"transparency", "1 2"}}, 0, 2, 8, {}, {"tRNS"}},
        {"rgb 16 mask", 16, 3, 1, QENG_COLOR_RGB_LINEAR, 0, "", {}, 0, 6, 16, {"64-bit RGB+alpha"}, {}},
        {"palette 2 colours", 8, 1, 0, QENG_COLOR_BUILD_MAP, 2, "", {}, 0, 3, 1, {"1-bit palette", "2 palette entries", "sRGB"}, {}},
        {"palette 4 colours", 8, 1, 0, QENG_COLOR_BUILD_MAP, 4, "", {}, 0, 3, 2, {"2-bit palette", "4 palette entries"}, {}},
        {"palette 16 colours", 8, 1, 0, QENG_COLOR_BUILD_MAP, 16, "", {{"transparency", "0 100 200"}}, 0, 3, 4,
         {"4-bit palette", "16 palette entries", "tRNS", "3 transparency entries"}, {}},
        {"palette 17 colours", 8, 1, 0, QENG_COLOR_BUILD_MAP, 17, "", {}, 0, 3, 8, {"8-bit palette", "17 palette entries"}, {}},
        {"palette as rgb", 8, 1, 0, QENG_COLOR_BUILD_MAP, 17, "rgb:", {}, 0, 2, 8, {"24-bit RGB", "sRGB"}, {"PLTE"}},
        {"palette as rgb with mask", 8, 1, 1, QENG_COLOR_BUILD_MAP, 30, "rgb:", {}, 0, 6, 8, {"32-bit RGB+alpha"}, {"PLTE"}},
        {"interlaced", 8, 3, 0, QENG_COLOR_RGB_LINEAR, 0, "interlace:", {}, 0, 2, 8, {"interlaced"}, {"non-interlaced"}},
        {"interlaced window", 4, 1, 0, QENG_COLOR_GRAY_LINEAR, 0, "interlace: window:wi 3 2 25 9", {}, 0, 0, 4, {"25 x 9 image", "interlaced"}, {}},
        {"window", 16, 3, 0, QENG_COLOR_SRGB, 0, "window:wi 5 4 11 13", {}, 0, 2, 16, {"11 x 13 image"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A width of 37 is no multiple of 8, so packed rows end inside a byte: at 1 bit a row
        // takes 5 bytes and leaves 3 bits spare.
        Raster r(c.bits, c.parts, 37, 23, c.photometry, false, c.masks, 5);
        // Only the header changes here, not the samples, so the three 16-bit grey cases differ in
        // how the bytes are to be read.
        r.h.byteOrder = c.byte_order;
        const bool mapped = c.colours > 0;
        std::vector<std::int32_t> cmap;
        if (mapped) {
            // The entries must stay within 0 to 255. The green term 255 - 7k is the one without a
            // modulo and holds up to 36 colours; the largest case has 30, where it ends at 52.
            for (int k = 0; k < c.colours; ++k) cmap.insert(cmap.end(), {k * 13 % 256, 255 - k * 7, k * 91 % 256});
            r.colormap(c.colours, cmap);
            // Indices are folded into the colormap, for example 200 % 17 = 13. The step of 1 +
            // masks passes over the mask bytes, which keep their full range.
            for (std::size_t i = 0; i < r.data.size(); i += 1 + c.masks) r.data[i] = static_cast<unsigned char>(r.data[i] % c.colours);
        }
        for (const auto& [f, v] : c.fields) r.set("Photometry", f, v);
        const std::string file = at("out.png");
        const Args args(std::string("filename:s ") + file + " " + c.args);
        const wtest::WriteResult w = wtest::write("writepng", args.words(), r, 7);
        // Later checks read the file, so a refused or failed write ends the test here.
        ASSERT_EQ(w.init, 1) << w.message;
        ASSERT_EQ(w.process, 1) << w.message;
        ASSERT_EQ(w.end, 1);
        const std::string check = pngcheck(file);
        EXPECT_NE(check.find("No errors"), std::string::npos) << check;
        for (const char* s : c.listed) EXPECT_NE(check.find(s), std::string::npos) << s << "\n" << check;
        // The text "interlaced" is also found inside "non-interlaced", so the plain interlaced
        // case needs its absent string to tell the two apart.
        for (const char* s : c.absent) EXPECT_EQ(check.find(s), std::string::npos) << s << "\n" << check;

        // The window and the rows in libpng's form.
        QEngWin win{0, 0, 37, 23};
        // Without a window argument the rectangle stays the whole raster. "window:wi 3 2 25 9"
        // gives columns 3 to 27 of rows 2 to 10.
        if (const char* wa = std::strstr(c.args, "window:wi"))
            std::sscanf(wa, "window:wi %d %d %d %d", &win.x, &win.y, &win.width, &win.height);
        Reference ref;
        ref.colour_type = c.colour_type;
        ref.depth = c.depth;
        ref.width = unsigned(win.width);
        ref.height = unsigned(win.height);
        ref.interlace = std::strstr(c.args, "interlace:") != nullptr;
        // PNG stores 16-bit samples high byte first, so big-endian input goes through untouched.
        // An unknown order is expected to be handled like little-endian and is swapped too.
        ref.swap = c.bits == 16 && c.byte_order != 1;
        // S is the number of bytes a sample takes in the raster; depths below 8 do not use it, as
        // they are unpacked first.
        const unsigned samples = c.parts + c.masks, S = c.bits == 16 ? 2 : 1;
        Bytes pixels;  // what Pillow should give
        for (int y = win.y; y < win.y + win.height; ++y) {
            const unsigned char* line = r.data.data() + std::size_t(y) * r.line_bytes;
            Bytes row;
            // Unpacking before cutting lets the window start inside a byte: at 4 bits, column 3
            // begins at bit 12, the low half of byte 1.
            if (c.bits < 8) {
                const Bytes all = unpacked(line, 37, c.bits);
                row.assign(all.begin() + win.x, all.begin() + win.x + win.width);
            } else if (mapped && std::strstr(c.args, "rgb:")) {
                for (int x = win.x; x < win.x + win.width; ++x) {
                    const unsigned i = line[x * samples];
                    // With "rgb:" the index is replaced by its colormap entry, so index 5 reads
                    // values 15, 16 and 17 of the map. A mask byte then follows as alpha,
                    // unchanged.
                    for (int k = 0; k < 3; ++k) row.push_back(static_cast<unsigned char>(cmap[3 * i + unsigned(k)]));
                    if (c.masks) row.push_back(line[x * samples + 1]);
                }
            } else {
                // Whole-byte samples are cut straight from the line. The 16-bit RGB window at x =
                // 5, 11 wide, takes bytes 30 up to 96, which is 11 pixels of 6 bytes.
                row.assign(line + std::size_t(win.x) * samples * S, line + std::size_t(win.x + win.width) * samples * S);
            }
            ref.rows.push_back(row);
            if (c.bits == 16) {
                // Pillow gives 16-bit grey little-endian and keeps the high byte of RGB.
                for (std::size_t k = 0; k < row.size(); k += 2) {
                    // For the big-endian bytes 12 34 (hex), hi is 12 and lo is 34. A grey image
                    // then adds 34 12 to the expected pixels, while RGB adds only 12, and a mask
                    // is treated like the colours beside it.
                    const unsigned char hi = c.byte_order == 1 ? row[k] : row[k + 1], lo = c.byte_order == 1 ? row[k + 1] : row[k];
                    if (c.parts == 1) pixels.push_back(lo);
                    pixels.push_back(hi);
                }
            } else {
                pixels.insert(pixels.end(), row.begin(), row.end());
            }
        }
        EXPECT_EQ(optest::first_difference(pillow(file).raw, pixels), "");
        if (c.photometry == QENG_COLOR_SLUM) ref.gamma = 0.45454545454545453;
        if (c.photometry == QENG_COLOR_GRAY_LINEAR) ref.gamma = 1.0;
        if (c.photometry == QENG_COLOR_GEN_GRAY) ref.gamma = 0.5;
        if (c.photometry == QENG_COLOR_GEN_RGB) {
            // The file's gamma is the reciprocal of the header's Gamma field: 2.2 gives about
            // 0.45455 here, and GenGRAY's 2 gives the 0.5 above.
            ref.gamma = 1 / 2.2;
            ref.chrm = chrm;
        }
        // Palette images count as sRGB, including those expanded by "rgb:". The intent is
        // perceptual unless the arguments name another, and the search ignores case because the
        // cases spell the intents in mixed case.
        if (c.photometry == QENG_COLOR_SRGB || mapped) {
            ref.srgb = 0;
            if (strcasestr(c.args, "relative")) ref.srgb = 1;
            if (strcasestr(c.args, "saturation")) ref.srgb = 2;
            if (strcasestr(c.args, "absolute")) ref.srgb = 3;
        }
        if (mapped && c.colour_type == 3) {
            for (int k = 0; k < c.colours; ++k)
                ref.palette.push_back(png_color{png_byte(cmap[3 * unsigned(k)]), png_byte(cmap[3 * unsigned(k) + 1]), png_byte(cmap[3 * unsigned(k) + 2])});
            // Photometry fields on a mapped case mean the "0 100 200" transparency: three entries
            // for 16 colours, leaving 13 opaque.
            if (!c.fields.empty()) ref.alpha = {0, 100, 200};
        }
        // Looking at the first field's name keeps out GenGRAY and GenRGB, whose fields start with
        // Gamma. Palettes were dealt with just above.
        if (!c.fields.empty() && std::string(c.fields[0].first) == "transparency" && !mapped) {
            if (c.parts == 1) {
                ref.trns_colour = true;
                ref.trans.gray = 7;
            } else if (std::string(c.fields[0].second) == "1 2 3") {
                ref.trns_colour = true;
                ref.trans.red = 1, ref.trans.green = 2, ref.trans.blue = 3;
            }
        }
        // The reference goes to a second file so the one under test is not overwritten. Equal
        // bytes mean that chunks, their order, filtering and compression agree, which is stricter
        // than equal pixels.
        EXPECT_EQ(optest::first_difference(testsupport::read_file(file), libpng_alone(ref, at("ref.png"))), "")
            << "against libpng alone";
    }
}

TEST_F(WritePng, TimestampAndEveryFeed) {
    Raster r(8, 3, 37, 23, QENG_COLOR_SRGB);
    const std::string file = at("t.png");
    const Args args("filename:s " + file + " timestamp:");
    ASSERT_EQ(wtest::write("writepng", args.words(), r, 5).end, 1);
    const std::string check = pngcheck(file);
    EXPECT_NE(check.find("tIME"), std::string::npos) << check;
    EXPECT_NE(check.find("UTC"), std::string::npos) << check;
    // Whole, by 1 and by odd line counts: the same file.
    const Args plain("filename:s " + file);
    wtest::expect_same_file_per_feed("writepng", plain, r, file);
}

TEST_F(WritePng, Refusals) {
    struct Refusal {
        const char* what;
        unsigned bits, parts, masks;
        int photometry;
        const char* args;
        const char* message;
    };
    // No colormap is attached to a raster in this loop, which is what makes the "mapped without
    // colormap" case fail.
    const Refusal cases[] = {
        {"unknown intent", 8, 3, 0, QENG_COLOR_SRGB, "intent:s vivid", "QE-09: QEngWritePng: Unknown rendering intent."},
        {"both windows", 8, 3, 0, QENG_COLOR_SRGB, "window:wi 0 0 2 2 fwindow:wf 0 0 0.5 0.5",
         "QE-02: QEngWritePng: Can't specify both window and fwindow."},
        {"masked packed grey", 4, 1, 1, QENG_COLOR_GRAY_LINEAR, "", "QE-04: QEngWritePng: Masked grayscale images must be 8 or 16 bits/pixel."},
        {"grey of 12 bits", 12, 1, 0, QENG_COLOR_GRAY_LINEAR, "", "QE-04: QEngWritePng: Input image must be 16, 8, 4, 2, or 1 bits/pixel when grayscale."},
        {"rgb of 4 bits", 4, 3, 0, QENG_COLOR_SRGB, "", "QE-04: QEngWritePng: Input image must be 16 or 8 bits/pixel when rgb."},
        {"cmyk", 8, 4, 0, QENG_COLOR_DEVICE_CMYK, "", "QE-04: QEngWritePng: Input image must be grayscale, rgb, srgb, or buildmap."},
        {"two masks", 8, 1, 2, QENG_COLOR_GRAY_LINEAR, "", "QE-04: QEngWritePng: Only one mask channel is supported."},
        {"mapped without colormap", 8, 1, 0, QENG_COLOR_BUILD_MAP, "", "QE-09: QEngWritePng: Can't get colormap table."},
        {"mapped of 4 bits", 4, 1, 0, QENG_COLOR_BUILD_MAP, "", "QE-04: QEngWritePng: Input image must be 8 bits/pixel when mapped."},
        {"no such folder", 8, 3, 0, QENG_COLOR_SRGB, "", "QE-05: QEngWritePng: Can't open output file."},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        Raster r(c.bits, c.parts, 9, 4, c.photometry, false, c.masks);
        // The folder "none" is never created, so the open fails. The case is recognised by its
        // text, so renaming it in the table would make it write to an ordinary path.
        const std::string file = std::string(c.what) == "no such folder" ? at("none/x.png") : at("x.png");
        const Args args("filename:s " + file + " " + c.args);
        const wtest::WriteResult w = wtest::write("writepng", args.words(), r);
        EXPECT_EQ(w.init, -1);
        EXPECT_EQ(w.message, c.message);
    }
    Raster deep(16, 3, 9, 4, QENG_COLOR_SRGB, false, 1);
    // Sample 3 is the mask after the three colours; it now claims 8 bits while the colours have
    // 16.
    deep.h.bitsPerSample[3] = 8;
    EXPECT_EQ(wtest::write("writepng", Args("filename:s " + at("d.png")).words(), deep).message,
              "QE-04: QEngWritePng: The mask must have the image's bits/pixel.");
    Raster masked(8, 1, 9, 4, QENG_COLOR_BUILD_MAP, false, 1);
    // The colormap is supplied so that the mask alone causes the refusal. With "rgb:" the same
    // kind of raster is accepted, as the first test shows.
    masked.colormap(2, {0, 0, 0, 255, 255, 255});
    EXPECT_EQ(wtest::write("writepng", Args("filename:s " + at("m.png")).words(), masked).message,
              "QE-04: QEngWritePng: Masked mapped images are not supported.");
    const Words none = iotest::entry("filename:s", {"x"});
    Words argv = none;
    // The argument list ends right after the file name, so the writer gets no input header.
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    EXPECT_EQ(QEngCallInitByName("writepng", argv.data(), &st), -1);
    // The message is read from the state left by the failed init, so the state is ended only
    // afterwards.
    EXPECT_EQ(iotest::message_of(st), "QE-120: QEngWritePng:  Requires input headers.");
    QEngCallEnd(st);
}

// A stream that stops before the window's last row: the end fails, saying so.
TEST_F(WritePng, InputEndingShort) {
    Raster r(8, 1, 9, 4, QENG_COLOR_GRAY_LINEAR);
    // The message is looked for on stderr, so capturing has to start before the run and stop
    // before the checks.
    testing::internal::CaptureStderr();
    // Two of the four rows are handed over in a chunk marked as the last. Processing accepts them,
    // and the shortfall shows only at the end call, which returns 0.
    const wtest::HandRun h = wtest::run_by_hand("writepng", Args("filename:s " + at("s.png")).words(), r.get(), r.data.data(),
                                                int(2 * r.line_bytes), 2, QENG_CHUNK_LAST);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(h.init, 1);
    EXPECT_EQ(h.process, 1);
    EXPECT_EQ(h.end, 0);
    EXPECT_NE(err.find("QE-08: QEngWritePng: The image ended after 2 of 4 rows; the file is incomplete."), std::string::npos) << err;
}

TEST_F(WritePng, AllocationFailures) {
    Raster r(8, 1, 9, 4, QENG_COLOR_BUILD_MAP);
    r.colormap(3, {0, 0, 0, 9, 9, 9, 255, 255, 255});
    // Keeps the indices inside the three-entry colormap, so a failure in the walk cannot come from
    // a bad index.
    for (auto& b : r.data) b %= 3;
    // Palette and interlacing are combined so that one walk meets the allocations of both.
    const optest::Op op("writepng", optest::Args().text("filename:s", at("a.png")).flag("interlace:"));
    const optest::Walk w = optest::walk_allocations(op, {optest::Input{r.get(), r.data}}, 3);
    EXPECT_TRUE(w.completed);
}

}  // namespace
