// readgif against Pillow: GIFs of ImageMagick (2 to 256 colours, interlaced and its plain
// twin, a transparent colour) and of gifbuild (comments, plain text, two images, a trailer
// before the image), indices, colormaps, RGB planes and the mask; the comments printed,
// windows, truncated data and the refusals; a large page read in many batches.
#include <gtest/gtest.h>

#include <cstdio>

#include "optest.h"
#include "png_gif_files.h"
#include "qeng_color.h"

namespace {

using namespace pgtest;
using iotest::entry;
using iotest::operator+;

// Each test works in its own temporary directory, which starts with in.ppm, a picture of 37 by 23
// pixels. Shell commands run inside it and use bare file names, while the reader needs the full
// path from at().
class ReadGif : public optest::EngineTest {
protected:
    void SetUp() override {
        optest::EngineTest::SetUp();
        for (const char* tool : {"convert", "gifbuild", "giftext"})
            ASSERT_TRUE(testsupport::have_tool(tool)) << testsupport::missing_judge(tool);
        write_test_ppm(dir_);
    }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    void sh(const std::string& command) const {
        std::string out;
        EXPECT_EQ(testsupport::run("cd " + dir_.path().string() + " && " + command + " 2>&1", &out), 0) << command << "\n" << out;
    }
    // A GIF that gifbuild makes from its text form.
    std::string built(const std::string& name, const std::string& text) const {
        testsupport::write_file(dir_ / (name + ".txt"), Bytes(text.begin(), text.end()));
        sh("gifbuild " + name + ".txt > " + name);
        return at(name);
    }
    testsupport::TempDir dir_;
};

// A reading with what it printed to standard error.
struct Printed {
    Read r;
    std::string err;
};
// The capture has to end before another begins, since googletest holds one stderr capturer at a
// time. Fetching the text in the return statement closes it, so several read_gif calls in one
// test, even in one expression, do not disturb each other.
Printed read_gif(const std::string& file, Words more = {}) {
    testing::internal::CaptureStderr();
    Read r = read("readgif", entry("filename:s", {file.c_str()}) + more);
    return {std::move(r), testing::internal::GetCapturedStderr()};
}

// Holds for readings that give one index byte per pixel, not for "rgb:" ones. The ASSERT lines
// leave this function only; the calling test continues after them.
void expect_as_pillow(const Read& r, const Pillow& p) {
    ASSERT_EQ(r.init, 1) << r.message;
    ASSERT_EQ(r.process, 1) << r.message;
    ASSERT_EQ(r.width, p.width);
    ASSERT_EQ(r.lines, p.height);
    // A row is its index bytes followed, if there is a mask, by the packed mask bits. At 37 pixels
    // that is 37 + 5 = 42 bytes.
    const std::size_t w = std::size_t(r.width), line = r.line_bytes[0] + (r.masks ? r.line_bytes[1] : 0);
    Bytes indices, mask_zero;
    for (int y = 0; y < r.lines; ++y) {
        const unsigned char* l = r.bytes.data() + std::size_t(y) * line;
        indices.insert(indices.end(), l, l + w);
        // Mask bits run from the high bit down: pixel 2 is bit 5 of the first mask byte, pixel 9
        // is bit 6 of the second. A cleared bit is stored as 1, so the vector marks the
        // transparent pixels.
        for (std::size_t x = 0; r.masks && x < w; ++x) mask_zero.push_back((l[w + x / 8] >> (7 - x % 8) & 1) == 0);
    }
    EXPECT_EQ(optest::first_difference(indices, p.raw), "");
    // The reader's table may be longer than Pillow's by up to 256 entries, and only the entries
    // present in both are compared below.
    ASSERT_LE(3 * r.colormap.size(), p.palette.size() + 3 * 256);
    for (std::size_t i = 0; i < r.colormap.size() && 3 * i + 2 < p.palette.size(); ++i)
        for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(r.colormap[i][c], p.palette[3 * i + c]) << "entry " << i;
    EXPECT_EQ(r.masks, p.transparency.empty() ? 0 : 1);
    if (!p.transparency.empty()) {
        Bytes want;
        for (unsigned char v : p.raw) want.push_back(v == p.transparency[0]);
        EXPECT_EQ(optest::first_difference(mask_zero, want), "") << "mask 0 exactly at the transparent index";
    }
}

TEST_F(ReadGif, ImageMagickFilesReadAsPillow) {
    struct Case {
        const char* what;
        const char* options;
    };
    const Case cases[] = {
        {"2 colours", "-colors 2"},       {"3 colours", "-colors 3"},     {"16 colours", "-colors 16"},
        {"100 colours", "-colors 100"},   {"256 colours", "-colors 256"}, {"interlaced", "-colors 64 -interlace GIF"},
        {"transparent", "-colors 30 -fill black -draw 'point 0,0' -transparent 'rgb(0,0,0)'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sh(std::string("convert in.ppm ") + c.options + " out.gif");
        sh("giftext out.gif > /dev/null");
        const Pillow p = pillow(at("out.gif"));
        const Printed g = read_gif(at("out.gif"));
        expect_as_pillow(g.r, p);
        EXPECT_EQ(g.r.photometry, QENG_COLOR_BUILD_MAP);
        EXPECT_EQ(g.r.colormap_model, "sRGB");
        EXPECT_EQ(g.r.interleave, QENG_INTERLEAVE_SCANLINE);
        // "rgb:": the three planes through the table; "mapped:" overrides it.
        const Printed rgb = read_gif(at("out.gif"), entry("rgb:", {}));
        ASSERT_EQ(rgb.r.process, 1);
        EXPECT_EQ(rgb.r.photometry, QENG_COLOR_SRGB);
        // Each row holds the red, green and blue planes of 37 bytes, then 5 mask bytes if there is
        // a mask. The green sample of pixel 4 is therefore at 37 + 4 = 41 of its row.
        const std::size_t w = 37, line = 3 * w + (rgb.r.masks ? 5 : 0);
        for (std::size_t y = 0; y < 23; ++y)
            for (std::size_t x = 0; x < w; ++x)
                for (std::size_t k = 0; k < 3; ++k)
                    ASSERT_EQ(rgb.r.bytes[y * line + k * w + x], g.r.colormap.at(p.raw[y * w + x])[k]) << x << "," << y;
        EXPECT_EQ(read_gif(at("out.gif"), entry("rgb:", {}) + entry("mapped:", {})).r.bytes, g.r.bytes);
    }
    // The interlaced file gives the rows of its plain twin.
    sh("convert in.ppm -colors 64 plain.gif");
    sh("convert in.ppm -colors 64 -interlace GIF adam.gif");
    EXPECT_EQ(read_gif(at("plain.gif")).r.bytes, read_gif(at("adam.gif")).r.bytes);
}

const char* const screen =
    "screen width 6\nscreen height 3\nscreen colors 4\nscreen background 0\npixel aspect byte 0\n\n"
    "screen map\n\trgb 000 000 000 is 0\n\trgb 255 000 000 is 1\n\trgb 000 255 000 is 2\n\trgb 000 000 255 is 3\nend\n\n";
// The digits are colour indices. Each row starts one colour later than the row above, so swapped
// or shifted rows cannot compare equal.
const char* const image1 = "image # 1\nimage left 0\nimage top 0\nimage bits 6 by 3\n012301\n123012\n230123\n\n";
const char* const image2 = "image # 2\nimage left 0\nimage top 0\nimage bits 6 by 3\n333333\n333333\n333333\n\n";

TEST_F(ReadGif, GifbuildFilesAndTheirTexts) {
    // The doubled backslashes leave the escapes for gifbuild to turn into bytes. Real zero bytes
    // in the literal would end the C string and lose the rest of the text.
    const std::string comments = built("c.gif", std::string(screen) + "comment\nfirst line\nsecond line\nend\n\n" +
                                                    "plaintext\n\\x00\\x00\\x00\\x00\\x06\\x00\\x03\\x00\\x01\\x01\\x00\\x01\nshown text\nend\n\n" +
                                                    image1 + "comment\nafter the image\nend\n\n" + image2 +
                                                    "comment\nafter the second\nend\n");
    std::string list;
    ASSERT_EQ(testsupport::run("giftext " + comments, &list), 0);
    EXPECT_NE(list.find("first line"), std::string::npos) << list;
    const Printed g = read_gif(comments);
    expect_as_pillow(g.r, pillow(comments));
    EXPECT_EQ(g.r.bytes, (Bytes{0, 1, 2, 3, 0, 1, 1, 2, 3, 0, 1, 2, 2, 3, 0, 1, 2, 3}));
    // Plain text comes out in file order among the comments, and the reader goes on past both
    // images up to the last one. "nocomment:" silences the plain text as well.
    EXPECT_EQ(g.err, "first line\nsecond line\nshown text\nafter the image\nafter the second\n");
    EXPECT_EQ(read_gif(comments, entry("nocomment:", {})).err, "");

    const std::string early = built("e.gif", std::string(screen) + "comment\nonly\nend\n");
    const Printed e = read_gif(early);
    EXPECT_EQ(e.r.init, -1);
    EXPECT_EQ(e.r.message, "QE-04: Found GIF trailer before image\nQE-09: QEngReadGif: Error converting incoming image.\n");

    // Transparent index 2: the mask is 0 exactly there.
    const std::string gce = built("t.gif", std::string(screen) +
                                               "graphics control\n\tdisposal mode 0\n\tuser input flag off\n\tdelay 0\n\ttransparent index 2\nend\n\n" +
                                               image1);
    const Printed t = read_gif(gce);
    expect_as_pillow(t.r, pillow(gce));
    ASSERT_EQ(t.r.masks, 1);
    EXPECT_EQ(t.r.mask_bits, 1);
    // Byte 6 follows the six indices of row 0. The mask bits are 1 1 0 1 1 1 and two cleared
    // padding bits, 1101 1100.
    EXPECT_EQ(t.r.bytes[6], 0xDC);  // row 0 "012301": index 2 at pixel 2
}

TEST_F(ReadGif, WindowsTruncationAndRefusals) {
    sh("convert in.ppm -colors 50 w.gif");
    const Read whole = read_gif(at("w.gif")).r;
    // The second window runs over the edges of the 37 by 23 picture and is cut to 37 - 30 = 7
    // columns and 23 - 20 = 3 rows.
    for (const QEngWin& win : {QEngWin{3, 2, 20, 5}, QEngWin{30, 20, 20, 20}}) {
        QEngWin w = win;
        const Read r = read_gif(at("w.gif"), entry("window:wi", {&w})).r;
        ASSERT_EQ(r.process, 1) << r.message;
        const int ww = std::min(win.width, 37 - win.x), wh = std::min(win.height, 23 - win.y);
        ASSERT_EQ(r.width, ww);
        ASSERT_EQ(r.lines, wh);
        for (int y = 0; y < wh; ++y)
            EXPECT_EQ(std::memcmp(r.bytes.data() + y * ww, whole.bytes.data() + (win.y + y) * 37 + win.x, std::size_t(ww)), 0);
    }
    // Half of 37 is 18.5. A width of 19 fits before the right edge only if the window starts at
    // column 18 or earlier, so the half-covered column is kept.
    QEngFWin f{0.5, 0.5, 0.5, 0.5};
    EXPECT_EQ(read_gif(at("w.gif"), entry("fwindow:wf", {&f})).r.width, 19);  // 18.5 to 37, cropped

    // Cut inside the image data: the rows decoded stay, the rest is index 0, with a warning.
    Bytes file = testsupport::read_file(at("w.gif"));
    Bytes cut(file.begin(), file.begin() + long(file.size() / 2));
    testsupport::write_file(dir_ / "cut.gif", cut);
    const Printed c = read_gif(at("cut.gif"));
    ASSERT_EQ(c.r.init, 1) << c.r.message;
    ASSERT_EQ(c.r.bytes.size(), whole.bytes.size());
    EXPECT_NE(c.err.find("QEngReadGif: The image data end at row"), std::string::npos) << c.err;
    std::size_t same = 0;
    while (same < whole.bytes.size() && c.r.bytes[same] == whole.bytes[same]) ++same;
    EXPECT_GT(same, 37u);
    // Checking starts at the row after the first difference, as that row can mix decoded pixels
    // with filler. With same = 400 the row is 10, and the check begins at 11 * 37 = 407.
    for (std::size_t k = (same / 37 + 1) * 37; k < c.r.bytes.size(); ++k) ASSERT_EQ(c.r.bytes[k], 0) << k;

    // A minimum code size past 8 is refused.
    const std::string small = built("s.gif", std::string(screen) + image1);
    Bytes s = testsupport::read_file(small);
    std::size_t at_code = 13 + 12 + 10;  // header, table, image descriptor
    // Proves that the image descriptor sits where the sum puts it, at byte 25, before bytes are
    // overwritten by position.
    ASSERT_EQ(s[at_code - 10], 0x2C);
    s[at_code] = 12;
    testsupport::write_file(dir_ / "code12.gif", s);
    EXPECT_EQ(read_gif(at("code12.gif")).r.message,
              "QE-04: QEngReadGif: LZW minimum code size 12 is not 1 to 8.\nQE-09: QEngReadGif: Error converting incoming image.\n");
    s[at_code - 10] = 0x55;
    testsupport::write_file(dir_ / "block.gif", s);
    EXPECT_EQ(read_gif(at("block.gif")).r.message,
              "QE-04: Don't recognize GIF block type of 0x55\nQE-09: QEngReadGif: Error converting incoming image.\n");
    EXPECT_EQ(read_gif(at("none.gif")).r.message, "QE-05: QEngReadGif: Error configuring input.\n");
}

// A page of noise takes many batches of rows and many fills of the decoder's input; the
// comment after its data is still found, and windows and a cut file read as in small ones.
TEST_F(ReadGif, LargeImagesAcrossBatchesAndBlocks) {
    // Noise hardly compresses, so 640 x 900 = 576000 pixels stay above the 300000 bytes asked
    // below; the fixed seed gives the same noise in each run.
    sh("convert -seed 7 -size 640x900 xc: +noise Random -colors 256 noise.gif");
    Bytes file = testsupport::read_file(at("noise.gif"));
    ASSERT_GT(file.size(), 300000u);
    ASSERT_EQ(file.back(), 0x3B);
    const std::string text = "after the data";
    // The trailer byte checked above comes off, a comment block goes on, and a new trailer closes
    // the file. The text length of 14 has to fit in one byte, since it is written as a single
    // sub-block.
    file.pop_back();
    file.insert(file.end(), {0x21, 0xFE, std::uint8_t(text.size())});
    file.insert(file.end(), text.begin(), text.end());
    file.insert(file.end(), {0x00, 0x3B});
    testsupport::write_file(dir_ / "big.gif", file);
    const Printed g = read_gif(at("big.gif"));
    expect_as_pillow(g.r, pillow(at("big.gif")));
    EXPECT_EQ(g.err, text + "\n");
    sh("convert noise.gif -interlace GIF adam.gif");
    EXPECT_EQ(read_gif(at("adam.gif")).r.bytes, g.r.bytes);

    QEngWin win{10, 450, 100, 300};
    const Read r = read_gif(at("big.gif"), entry("window:wi", {&win})).r;
    ASSERT_EQ(r.process, 1) << r.message;
    ASSERT_EQ(r.lines, 300);
    for (int y = 0; y < 300; ++y)
        ASSERT_EQ(std::memcmp(r.bytes.data() + y * 100, g.r.bytes.data() + (450 + y) * 640 + 10, 100), 0) << y;

    Bytes cut(file.begin(), file.begin() + long(file.size() * 3 / 4));
    testsupport::write_file(dir_ / "cut.gif", cut);
    const Printed c = read_gif(at("cut.gif"));
    ASSERT_EQ(c.r.bytes.size(), g.r.bytes.size());
    EXPECT_NE(c.err.find("QEngReadGif: The image data end at row"), std::string::npos) << c.err;
    std::size_t same = 0;
    while (same < g.r.bytes.size() && c.r.bytes[same] == g.r.bytes[same]) ++same;
    // Three quarters of the file give at least half of the pixels; the slack is needed because
    // file bytes and pixels do not advance at the same rate.
    EXPECT_GT(same, g.r.bytes.size() / 2);
    for (std::size_t k = (same / 640 + 1) * 640; k < c.r.bytes.size(); ++k) ASSERT_EQ(c.r.bytes[k], 0) << k;
}

TEST_F(ReadGif, AllocationFailures) {
    sh("convert in.ppm -colors 40 -interlace GIF a.gif");
    const optest::Op op("readgif", optest::Args().text("filename:s", at("a.gif")).flag("nocomment:"));
    const optest::Walk w = optest::walk_allocations(op, {}, 0);
    // Both checks are needed: the walk has to reach its end, and a count of zero failures would
    // mean that no error path was exercised.
    EXPECT_TRUE(w.completed);
    EXPECT_GT(w.failed, 0);
}

}  // namespace
