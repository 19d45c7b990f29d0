// readpng against Pillow: files of ImageMagick (every colour type and depth, interlaced,
// transparent, with and without their colour chunks, which pngcheck confirms; ImageMagick
// writes no sRGB chunk for these inputs), PNGs coded by the judge with chosen gAMA, sRGB,
// cHRM and tRNS chunks, and the corpus page; packed
// grey rows, windows, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>

#include "optest.h"
#include "png_gif_files.h"
#include "qeng_color.h"

namespace {

using namespace pgtest;
using iotest::entry;
using iotest::operator+;

// Each test runs in its own scratch directory with shell tools as independent witnesses. A file is
// made by convert or by the judge and read through read_png. The result is then set against
// Pillow's reading of the same file or against values written in the test. SetUp must have run
// first, since the convert commands start from the in.ppm it puts there.
class ReadPng : public optest::EngineTest {
protected:
    void SetUp() override {
        optest::EngineTest::SetUp();
        // A missing tool is a fatal failure here, so gtest does not run the test body, where each
        // command would fail with a less clear message.
        for (const char* tool : {"convert", "pngcheck"})
            ASSERT_TRUE(testsupport::have_tool(tool)) << testsupport::missing_judge(tool);
        write_test_ppm(dir_);
    }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    std::string sh(const std::string& command) const {
        // Errors go into the same text as normal output, so a failing command shows its own
        // complaint. The check is an EXPECT because ASSERT returns without a value and cannot
        // stand in a function that returns a string.
        std::string out;
        EXPECT_EQ(testsupport::run("cd " + dir_.path().string() + " && " + command + " 2>&1", &out), 0) << command << "\n" << out;
        return out;
    }
    // A PNG coded by the judge.
    std::string coded(const std::string& name, const std::string& spec) const {
        sh(judge() + " png " + at(name) + " " + spec);
        return at(name);
    }
    // Extra entries such as a window go behind the filename. The words hold bare pointers, here
    // file.c_str(), so whatever they point to must live until read returns; a temporary from at()
    // does, as it lasts to the end of the calling expression.
    static Read read_png(const std::string& file, Words more = {}) {
        return read("readpng", entry("filename:s", {file.c_str()}) + more);
    }
    testsupport::TempDir dir_;
};

// Our reading as Pillow lays it out: packed grey unpacked, 16-bit kept or cut to its high
// byte as Pillow does.
Bytes as_pillow(const Read& r, const Pillow& p) {
    // Only the first line_bytes entry is used, as the stride of the packed rows. It is needed
    // because rows end on whole bytes: 5 pixels of 2 bits take 2 bytes, not 10 bits.
    if (r.bits < 8) return unpack(r.bytes, r.width, r.lines, r.line_bytes[0], r.bits);
    if (p.high8) return high_bytes(r.bytes);
    return r.bytes;
}

// The numbers of a field, to five decimals ("(none)" gives none).
std::vector<long> numbers(const std::string& text) {
    // Reading stops at the first word that is not a number, so "(none)" and an empty text both
    // give an empty list and compare equal. Rounding matters: 0.329 times 100000 may land just
    // under 32900, and a plain cast would then give 32899. The integers also make "2" and "2.0000"
    // equal, so a field's formatting is not tested.
    std::vector<long> out;
    std::istringstream in(text);
    for (double v; in >> v;) out.push_back(std::lround(v * 100000));
    return out;
}

// The ASSERTs leave only this function, not the test that called it, so checks after the call
// still run on a failed reading and may add further failures.
void expect_as_pillow(const Read& r, const Pillow& p) {
    ASSERT_EQ(r.process, 1) << r.message;
    EXPECT_EQ(r.width, p.width);
    EXPECT_EQ(r.lines, p.height);
    EXPECT_EQ(optest::first_difference(as_pillow(r, p), p.raw), "");
    // Palette files must come out as one byte per index whatever their depth, so even a 1-bit
    // palette file has bits equal to 8.
    if (p.colour_type == 3) {
        EXPECT_EQ(r.photometry, QENG_COLOR_BUILD_MAP);
        EXPECT_EQ(r.bits, 8);
        // Pillow's palette is a flat list of red, green and blue, so entry i starts at 3 * i. It
        // may be longer than our colormap but not shorter, or the loop would read past its end: 4
        // entries need 12 values.
        ASSERT_LE(3 * r.colormap.size(), p.palette.size());
        for (std::size_t i = 0; i < r.colormap.size(); ++i)
            for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(r.colormap[i][c], p.palette[3 * i + c]) << "entry " << i;
    }
    // The samples are joined by single blanks, so 1, 2, 3 is expected as "1 2 3". Palette files
    // are left out here; the colour chunk test compares their field itself.
    if (!p.transparency.empty() && p.colour_type != 3) {
        std::string want;
        for (int v : p.transparency) want += (want.empty() ? "" : " ") + std::to_string(v);
        EXPECT_EQ(r.field("transparency"), want);
    }
}

TEST_F(ReadPng, ImageMagickFilesReadAsPillow) {
    struct Case {
        // Besides labelling failures, this text selects the two rows that get the sRGB checks at
        // the end of the loop. Renaming one of those rows there alone would silently drop its
        // checks.
        const char* what;
        const char* options;  // convert in.ppm <options> out.png
        int colour_type, depth;
        // Any text of the listing will do, not just a chunk name: the interlaced rows look for
        // that word. An empty string asks for nothing.
        const char* chunks;   // chunks pngcheck -v must list
    };
    const Case cases[] = {
        {"grey 8", "-colorspace Gray -define png:color-type=0 -depth 8", 0, 8, "gAMA"},
        {"grey 16", "-colorspace Gray -define png:color-type=0 -depth 16 -define png:bit-depth=16", 0, 16, ""},
        {"grey 4", "-colorspace Gray -define png:color-type=0 -depth 4 -define png:bit-depth=4", 0, 4, ""},
        {"grey 2", "-colorspace Gray -define png:color-type=0 -depth 2 -define png:bit-depth=2", 0, 2, ""},
        {"grey 1", "-colorspace Gray -define png:color-type=0 -depth 1 -define png:bit-depth=1", 0, 1, ""},
        {"rgb 8", "-define png:color-type=2 -depth 8", 2, 8, "cHRM"},
        {"rgb 16", "-define png:color-type=2 -depth 16 -define png:bit-depth=16", 2, 16, ""},
        {"palette 8", "-colors 100 -define png:color-type=3 -depth 8", 3, 8, "PLTE"},
        {"palette 4", "-colors 13 -define png:color-type=3", 3, 4, "PLTE"},
        {"palette 2", "-colors 4 -define png:color-type=3", 3, 2, "PLTE"},
        {"palette 1", "-colors 2 -define png:color-type=3", 3, 1, "PLTE"},
        {"grey alpha 8", "-colorspace Gray -alpha set -channel A -fx 'i/w' +channel -define png:color-type=4 -depth 8", 4, 8, ""},
        {"rgba 8", "-alpha set -channel A -fx 'j/h' +channel -define png:color-type=6 -depth 8", 6, 8, ""},
        {"rgba 16", "-alpha set -channel A -fx 'j/h' +channel -define png:color-type=6 -depth 16 -define png:bit-depth=16", 6, 16, ""},
        {"interlaced rgb", "-define png:color-type=2 -depth 8 -interlace PNG", 2, 8, "interlaced"},
        {"interlaced grey 2", "-colorspace Gray -define png:color-type=0 -depth 2 -define png:bit-depth=2 -interlace PNG", 0, 2, "interlaced"},
        {"transparent as alpha", "-transparent 'rgb(0,0,0)'", 6, 8, ""},
        {"transparent palette", "-colors 20 -fill black -draw 'point 0,0' -transparent 'rgb(0,0,0)' -define png:format=png8", 3, 8, "tRNS"},
        {"sRGB dropped", "-define png:color-type=2 -define png:exclude-chunk=sRGB", 2, 8, "cHRM"},
        {"no colour chunks", "-define png:color-type=2 -define png:exclude-chunk=sRGB,gAMA,cHRM", 2, 8, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round overwrites out.png, so pngcheck, Pillow and the reader must all be done with
        // it before the next one.
        sh(std::string("convert in.ppm ") + c.options + " out.png");
        const std::string check = sh("pngcheck -v out.png");
        EXPECT_NE(check.find("No errors"), std::string::npos) << check;
        if (*c.chunks != 0) {
            EXPECT_NE(check.find(c.chunks), std::string::npos) << check;
        }
        const Pillow p = pillow(at("out.png"));
        // ImageMagick may pick a smaller palette depth than asked; the colour type holds.
        EXPECT_EQ(p.colour_type, c.colour_type);
        if (c.colour_type != 3) {
            EXPECT_EQ(p.depth, c.depth);
        }
        const Read r = read_png(at("out.png"));
        expect_as_pillow(r, p);
        // Alpha is counted as a mask and not among the parts: RGBA gives 3 parts and 1 mask, grey
        // with alpha 1 and 1. A palette file with tRNS still has 1 part and no mask.
        const bool alpha = c.colour_type == 4 || c.colour_type == 6;
        EXPECT_EQ(r.masks, alpha ? 1 : 0);
        EXPECT_EQ(r.parts, c.colour_type == 2 || c.colour_type == 6 ? 3 : 1);
        // Untagged, or gAMA 1/2.2 with the sRGB primaries: sRGB, nothing generic kept.
        if (std::string(c.what) == "no colour chunks" || std::string(c.what) == "sRGB dropped") {
            EXPECT_EQ(r.photometry, QENG_COLOR_SRGB);
            EXPECT_EQ(r.field("Primaries"), "(none)");
            EXPECT_EQ(r.field("Gamma"), "(none)");
        }
    }
}

TEST_F(ReadPng, ColourChunksAsTheHeaderFields) {
    struct Case {
        const char* what;
        const char* spec;  // colour type, depth, width, height, chunks
        int photometry;
        // The expected value is the inverse of the gAMA number, so a file with 0.5 gives 2. Where
        // a named photometry already states the curve, as for linear grey or sRGB, no gamma is
        // expected.
        const char* gamma;
        const char* intent;
        const char* transparency;
        // True if the white point and primaries must show up as fields, not if the file has a cHRM
        // chunk. The sRGB primaries alone, or with gAMA 1/2.2, are absorbed into the sRGB
        // photometry; with gAMA 0.5 they are kept.
        bool chrm;
    };
    const Case cases[] = {
        {"grey gAMA 1/2.2", "0 8 6 3 gama=0.45455", QENG_COLOR_SLUM, "(none)", "(none)", "(none)", false},
        {"grey gAMA 1.0", "0 8 6 3 gama=1.0", QENG_COLOR_GRAY_LINEAR, "(none)", "(none)", "(none)", false},
        {"grey gAMA 0.5", "0 8 6 3 gama=0.5", QENG_COLOR_GEN_GRAY, "2", "(none)", "(none)", false},
        {"grey without gAMA", "0 16 6 3", QENG_COLOR_SLUM, "(none)", "(none)", "(none)", false},
        {"grey tRNS", "0 8 6 3 trns=77", QENG_COLOR_SLUM, "(none)", "(none)", "77", false},
        {"grey sRGB", "0 8 6 3 srgb=0", QENG_COLOR_SLUM, "(none)", "Perceptual", "(none)", false},
        {"rgb sRGB gAMA cHRM", "2 8 6 3 srgb=2 gama=0.45455 chrm", QENG_COLOR_SRGB, "(none)", "Saturation", "(none)", false},
        {"rgb sRGB intent 3", "2 8 6 3 srgb=3", QENG_COLOR_SRGB, "(none)", "Absolute", "(none)", false},
        {"rgb none", "2 8 6 3", QENG_COLOR_SRGB, "(none)", "(none)", "(none)", false},
        {"rgb sRGB's cHRM", "2 8 6 3 chrm", QENG_COLOR_SRGB, "(none)", "(none)", "(none)", false},
        {"rgb gAMA 1/2.2 sRGB's cHRM", "2 8 6 3 gama=0.45455 chrm", QENG_COLOR_SRGB, "(none)", "(none)", "(none)", false},
        {"rgb gAMA 1.0", "2 8 6 3 gama=1.0", QENG_COLOR_GEN_RGB, "1", "(none)", "(none)", false},
        {"rgb gAMA 0.5 sRGB's cHRM", "2 8 6 3 gama=0.5 chrm", QENG_COLOR_GEN_RGB, "2", "(none)", "(none)", true},
        {"rgb gAMA tRNS", "2 16 6 3 gama=0.5 trns=1,2,3", QENG_COLOR_GEN_RGB, "2", "(none)", "1 2 3", false},
        {"palette tRNS", "3 4 6 3 trns=0,128,255", QENG_COLOR_BUILD_MAP, "(none)", "(none)", "0 128 255", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = coded("c.png", c.spec);
        EXPECT_NE(sh("pngcheck -v " + file).find("No errors"), std::string::npos);
        const Read r = read_png(file);
        expect_as_pillow(r, pillow(file));
        EXPECT_EQ(r.photometry, c.photometry);
        EXPECT_EQ(numbers(r.field("Gamma")), numbers(c.gamma));
        // gAMA is a pure power curve: the generic spaces' default offset must not apply.
        EXPECT_EQ(numbers(r.field("nonlinearOffset")), numbers(std::strcmp(c.gamma, "(none)") == 0 ? "(none)" : "0"));
        EXPECT_EQ(r.field("Intent"), c.intent);
        // For palette files this is the check on tRNS, which expect_as_pillow skips. The field
        // lists the alpha of the leading entries, as in "0 128 255".
        EXPECT_EQ(r.field("transparency"), c.transparency);
        // These are the D65 white point and the sRGB primaries, x before y, in the order red,
        // green, blue.
        EXPECT_EQ(numbers(r.field("WhitePoint")), numbers(c.chrm ? "0.3127 0.329" : "(none)"));
        EXPECT_EQ(numbers(r.field("Primaries")), numbers(c.chrm ? "0.64 0.33 0.3 0.6 0.15 0.06" : "(none)"));
    }
}

TEST_F(ReadPng, PackedGreyRowsAndWindows) {
    // 2-bit grey 5 pixels wide: 2-byte lines, the fifth pixel in the top bits of the second.
    const Read two = read_png(coded("g2.png", "0 2 5 4"));
    ASSERT_EQ(two.process, 1) << two.message;
    // The stride and size are asserted first because the loop indexes two bytes for each of four
    // rows.
    ASSERT_EQ(two.line_bytes[0], 2u);
    ASSERT_EQ(two.bytes.size(), 8u);
    for (int y = 0; y < 4; ++y) {
        // The row is rebuilt from the judge's pixel formula, first pixel highest. Row 0 has pixels
        // 0, 3, 2, 1, 0, which make the ten bits 0011100100; the shift by 6 moves them to the top
        // of 16 bits, giving 0x3900, or bytes 0x39 and 0x00. The comparison therefore also demands
        // zero pad bits.
        unsigned want = 0;
        for (int x = 0; x < 5; ++x) want = want << 2 | unsigned((x * 7 + y * 3) % 4);
        want <<= 6;
        EXPECT_EQ(two.bytes[std::size_t(2 * y)] << 8 | two.bytes[std::size_t(2 * y + 1)], int(want)) << "row " << y;
    }
    // 1-bit windows: the window's first pixel in the top bit; cropped at the image's edge.
    const std::string one = coded("g1.png", "0 1 37 9");
    const Pillow p = pillow(one);
    // The first window starts inside a byte, the second ends exactly at the right edge (3 + 34 =
    // 37), and the third runs over both edges and is cropped to 7 by 2.
    for (const QEngWin& win : {QEngWin{3, 2, 20, 5}, QEngWin{3, 0, 34, 9}, QEngWin{30, 7, 20, 20}}) {
        // The entry needs a pointer to a window that is not const. With a copy, the expected sizes
        // below rest on win, which the reader cannot reach.
        QEngWin w = win;
        const Read r = read_png(one, entry("window:wi", {&w}));
        ASSERT_EQ(r.process, 1) << r.message;
        const int ww = std::min(win.width, 37 - win.x), wh = std::min(win.height, 9 - win.y);
        ASSERT_EQ(r.width, ww);
        ASSERT_EQ(r.lines, wh);
        // Rounds up to whole bytes: 20 pixels take 3 bytes, 34 take 5 and 7 take 1.
        EXPECT_EQ(r.line_bytes[0], unsigned(ww + 7) / 8);
        const Bytes got = unpack(r.bytes, ww, wh, r.line_bytes[0], 1);
        for (int y = 0; y < wh; ++y)
            for (int x = 0; x < ww; ++x)
                EXPECT_EQ(got[std::size_t(y * ww + x)], p.raw[std::size_t((win.y + y) * 37 + win.x + x)])
                    << "window at " << win.x << ", pixel " << x << ", row " << y;
        for (int y = 0; y < wh; ++y)  // the pad bits of the last byte are zero
            if (ww % 8) {
                // The mask covers the bits behind the last pixel: for 20 pixels 20 % 8 is 4, so
                // 0x0F. When the width is a multiple of 8 there are no pad bits and the mask would
                // cover real pixels, hence the condition.
                EXPECT_EQ(r.bytes[std::size_t(y) * r.line_bytes[0] + r.line_bytes[0] - 1] & (0xFF >> (ww % 8)), 0);
            }
    }
    // A window of a 16-bit RGB image, interlaced and not.
    sh("convert in.ppm -define png:color-type=2 -depth 16 -define png:bit-depth=16 plain.png");
    sh("convert in.ppm -define png:color-type=2 -depth 16 -define png:bit-depth=16 -interlace PNG adam7.png");
    QEngWin w{5, 4, 11, 13};
    const Read plain = read_png(at("plain.png"), entry("window:wi", {&w}));
    const Read adam7 = read_png(at("adam7.png"), entry("window:wi", {&w}));
    ASSERT_EQ(plain.process, 1) << plain.message;
    // Three 16-bit samples make 6 bytes a pixel, so the 11 by 13 window holds 858 bytes.
    EXPECT_EQ(plain.bytes.size(), 11u * 13 * 6);
    EXPECT_EQ(optest::first_difference(plain.bytes, adam7.bytes), "");
    const Read whole = read_png(at("plain.png"));
    // Ties the window to its place in the full image, which the two windowed readings alone could
    // not show. Its first row starts at pixel 4 * 37 + 5 = 153, byte 918; only that row is
    // compared.
    EXPECT_EQ(std::memcmp(plain.bytes.data(), whole.bytes.data() + (4 * 37 + 5) * 6, 11 * 6), 0);
}

TEST_F(ReadPng, CorpusPage) {
    IMGF_REQUIRE_CORPUS();
    const std::string file = (testsupport::corpus_dir() / "rabi.png").string();
    const Read r = read_png(file);
    expect_as_pillow(r, pillow(file));
    // expect_as_pillow unpacks rows of fewer than 8 bits before comparing, so the depth has to be
    // checked separately.
    EXPECT_EQ(r.bits, 1);
}

TEST_F(ReadPng, Refusals) {
    const std::string good = coded("good.png", "0 8 6 3");
    Bytes bytes = testsupport::read_file(good);
    // The first window lies inside the 6x3 image, so the refusal of both windows cannot come from
    // a bad position. These variables must outlive the cases, whose entries hold their addresses.
    QEngWin win{0, 0, 2, 2}, outside{10, 10, 2, 2};
    QEngFWin fwin{0, 0, 0.5, 0.5};
    Bytes not_png = bytes;
    not_png[1] = 'Q';
    testsupport::write_file(dir_ / "bad.png", not_png);
    // The last 30 bytes include the 12-byte IEND chunk and 18 bytes before it, so the header is
    // intact while the image data is incomplete.
    testsupport::write_file(dir_ / "short.png", Bytes(bytes.begin(), bytes.begin() + long(bytes.size() - 30)));
    coded("noplte.png", "3 8 6 3 noplte");
    struct Case {
        const char* what;
        std::string file;
        Words more;
        // Init gives -1 for a refusal and 1 when reading may go on; the process result is
        // separate.
        int init;
        const char* message;  // the message; libpng's own: a part of it
    };
    const Case cases[] = {
        {"missing file", at("none.png"), {}, -1, "QE-05: QEngReadPng: Can't open input file."},
        {"both windows", good, entry("window:wi", {&win}) + entry("fwindow:wf", {&fwin}), -1,
         "QE-02: Can't specify both window and fwindow."},
        {"window outside", good, entry("window:wi", {&outside}), -1, "QE-02: QEngReadPng: The window lies outside the 6x3 image."},
        {"not a PNG", at("bad.png"), {}, -1, "Not a PNG file"},
        {"palette without PLTE", at("noplte.png"), {}, -1, "Missing PLTE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Read r = read_png(c.file, c.more);
        EXPECT_EQ(r.init, c.init);
        if (std::strncmp(c.message, "QE-", 3) == 0) {
            EXPECT_EQ(r.message, c.message);
        } else {
            EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
        }
    }
    // This file stands outside the table because its header is good: init succeeds and the failure
    // comes only when the rows are read.
    const Read cut = read_png(at("short.png"));
    EXPECT_EQ(cut.init, 1);
    EXPECT_EQ(cut.process, 0);
    EXPECT_EQ(cut.message, "QEngReadPng: Error reading file.");
    // A descriptor of -1 is never open. The call goes to read directly, since read_png would add a
    // filename entry.
    int fd = -1;
    EXPECT_EQ(read("readpng", entry("fd:i", {&fd})).message, "QE-05: QEngReadPng: Can't open input file.");
}

TEST_F(ReadPng, AllocationFailures) {
    sh("convert in.ppm -colors 40 -define png:color-type=3 -interlace PNG out.png");
    const optest::Op op("readpng", optest::Args().text("filename:s", at("out.png")));
    const optest::Walk w = optest::walk_allocations(op, {}, 0);
    EXPECT_TRUE(w.completed);
    // A walk in which no allocation was made to fail would say nothing about failure handling, so
    // the count must be above zero.
    EXPECT_GT(w.failed, 0);
}

}  // namespace

namespace {

using namespace pgtest;
using iotest::entry;

// A PNG chunk with its CRC.
void put_chunk(Bytes& out, const char* type, const Bytes& data) {
    // PNG stores its integers with the high byte first, whatever the order of the machine.
    const auto be32 = [&](std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(v >> s));
    };
    be32(std::uint32_t(data.size()));
    // Marks the start of the type, since the CRC covers type and data but not the length in front
    // of them.
    const std::size_t from = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = from; i < out.size(); ++i) {
        crc ^= out[i];
        // CRC-32 one bit at a time, low bit first. The subtraction gives all ones if the low bit
        // is set and zero otherwise, so the polynomial is applied only when a one is shifted out.
        // With the inversion at the end, an empty IEND gets the well-known AE 42 60 82.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    be32(crc ^ 0xFFFFFFFFu);
}

// The signature and an IHDR of that size, depth and colour type.
Bytes png_head(std::uint32_t width, std::uint32_t height, int depth, int colour) {
    Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    for (std::uint32_t v : {width, height})
        for (int s = 24; s >= 0; s -= 8) ihdr.push_back(std::uint8_t(v >> s));
    // The three zeros are the compression method, the filter method and no interlacing. With the
    // two sizes they bring IHDR to its fixed 13 bytes.
    ihdr.insert(ihdr.end(), {std::uint8_t(depth), std::uint8_t(colour), 0, 0, 0});
    put_chunk(out, "IHDR", ihdr);
    return out;
}

// Headers alone decide what libpng is let allocate: rows past the reader's limit are refused
// with its message while a 600 dpi A3 page in 16-bit colour is taken; a text chunk whose
// length claims gigabytes is skipped unread (the file then ends inside it), and real text
// chunks change nothing read.
TEST_F(ReadPng, HeadersCannotClaimHugeBuffers) {
    // Gives the offset of the length field of the first IDAT, or the file size if there is none.
    // The walk starts behind the 8-byte signature and steps over length, type, data and CRC, so
    // each step is 12 plus the data length: IHDR at 8 with 13 bytes leads to 33.
    const auto first_idat = [](const Bytes& f) {
        for (std::size_t i = 8; i + 8 <= f.size(); i += 12 + (std::size_t(f[i]) << 24 | f[i + 1] << 16 | f[i + 2] << 8 | f[i + 3]))
            if (std::memcmp(&f[i + 4], "IDAT", 4) == 0) return i;
        return f.size();
    };
    struct Size {
        std::uint32_t width, height;
        int depth, colour;
        bool refused;
    };
    // The limit is on the bytes of a row, not on pixels. 40000000 pixels of four 16-bit samples
    // need 320000000 bytes, and 300000000 grey pixels as many bytes as pixels, both above
    // 268435456. The widest accepted row is 7016 * 8 = 56128 bytes.
    const Size sizes[] = {
        {40000000, 1, 16, 6, true},
        {300000000, 1, 8, 0, true},
        {7016, 9921, 16, 2, false},
        {7016, 9921, 16, 6, false},
    };
    for (const Size& s : sizes) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        Bytes f = png_head(s.width, s.height, s.depth, s.colour);
        // A zlib stream holding no pixels is enough, because only the outcome of init is examined.
        put_chunk(f, "IDAT", Bytes{0x78, 0x9C, 0x03, 0x00});
        put_chunk(f, "IEND", {});
        testsupport::write_file(dir_ / "size.png", f);
        const Read r = read_png(at("size.png"));
        if (s.refused) {
            EXPECT_EQ(r.init, -1);
            EXPECT_EQ(r.message, "QE-04: QEngReadPng: Rows of " + std::to_string(s.width) +
                                     " pixels pass the reader's limit of 268435456 bytes a row.");
        } else {
            EXPECT_EQ(r.init, 1) << r.message;
        }
    }

    const Bytes good = testsupport::read_file(coded("text.png", "0 8 6 3"));
    const std::size_t idat = first_idat(good);
    ASSERT_LT(idat, good.size());
    Bytes claimed(good.begin(), good.begin() + long(idat));
    // The length bytes claim 1425823269 bytes of tEXt, but only three follow, with no CRC.
    claimed.insert(claimed.end(), {0x54, 0xFC, 0x56, 0x25, 't', 'E', 'X', 't', 'k', 0, 'v'});
    testsupport::write_file(dir_ / "claimed.png", claimed);
    const Read cut = read_png(at("claimed.png"));
    EXPECT_EQ(cut.init, -1);
    // Any message will do here; its wording is not fixed by this test.
    EXPECT_NE(cut.message, "");

    Bytes texts(good.begin(), good.begin() + long(idat));
    Bytes text{'C', 'o', 'm', 'm', 'e', 'n', 't', 0};
    // Fills up behind the keyword and its zero byte, so 200000 is the size of the whole chunk
    // data.
    text.resize(200000, 'x');
    put_chunk(texts, "tEXt", text);
    // Keyword, zero byte, compression method 0, then a complete zlib stream of an empty text,
    // ending in its checksum of 1.
    put_chunk(texts, "zTXt", Bytes{'k', 0, 0, 0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
    // The original IDAT and all that follows it go behind the new chunks, so the reader meets the
    // texts before any pixel data.
    texts.insert(texts.end(), good.begin() + long(idat), good.end());
    testsupport::write_file(dir_ / "texts.png", texts);
    const Read plain = read_png(at("text.png")), with_text = read_png(at("texts.png"));
    ASSERT_EQ(with_text.process, 1) << with_text.message;
    EXPECT_EQ(with_text.bytes, plain.bytes);
}

}  // namespace
