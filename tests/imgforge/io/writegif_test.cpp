// writegif judged by giftext and Pillow (every file reads, with the pixels given), the
// table sizes, code sizes and transparent index by colour count and mask, grey through the
// display-grey table, comments, interlacing, windows, the refusals, a stream that stops
// short, and readgif giving back the indices and colours.
#include <gtest/gtest.h>

#include "io/display_grey.h"
#include "optest.h"
#include "png_gif_files.h"
#include "qeng_color.h"
#include "writer_runner.h"

namespace {

using namespace pgtest;
using wtest::Args;
using wtest::Raster;
using iotest::operator+;

class WriteGif : public optest::EngineTest {
protected:
    void SetUp() override {
        optest::EngineTest::SetUp();
        ASSERT_TRUE(testsupport::have_tool("giftext")) << testsupport::missing_judge("giftext");
    }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    // A non-zero exit status fails the test here, so calling this is itself a check that the file
    // can be read, even where the text is not used.
    std::string giftext(const std::string& file) const {
        std::string out;
        EXPECT_EQ(testsupport::run("giftext " + file + " 2>&1", &out), 0) << out;
        return out;
    }
    testsupport::TempDir dir_;
};

// A mapped raster of n colours (indices below n) and, with masks, an 8- or 1-bit mask.
void map_raster(Raster& r, int n) {
    std::vector<std::int32_t> cm;
    // Colour k is (13k mod 256, 255 - k, 91k mod 256) for k below 256; colour 2 is (26, 253, 182).
    // The middle value differs for each k, so up to 256 colours no two entries are equal and a
    // mixed-up index shows.
    for (int k = 0; k < n; ++k) cm.insert(cm.end(), {k * 13 % 256, 255 - k % 256, k * 91 % 256});
    r.colormap(n, cm);
    // The index is (7x + 3y) mod n, so it stays below n and leaves n free for the transparent
    // pixels. n must be above 0, and at most 256 for the indices to fit a byte.
    for (unsigned y = 0; y < r.h.dims[1]; ++y)
        for (unsigned x = 0; x < r.h.dims[0]; ++x) r.data[y * r.line_bytes + x] = static_cast<unsigned char>((x * 7 + y * 3) % unsigned(n));
}

// The file's table exponent, minimum code size and transparent index (-1 for none).
struct Layout {
    unsigned exponent = 0, code_size = 0;
    int transparent = -1;
};
// Walks the bytes of the GIF up to the first image descriptor. Access is through at, so a file
// that is too short throws and is not read past its end.
Layout layout(const Bytes& f) {
    Layout l;
    // The low three bits of this byte hold the exponent less one, so the table has 2 to the power
    // of exponent entries.
    l.exponent = (f.at(10) & 7) + 1;
    // The signature takes 6 bytes and the screen descriptor 7, then the table follows with 3 bytes
    // per entry. For exponent 4 the next block starts at 13 + 48 = 61.
    std::size_t i = 13 + 3 * (std::size_t(1) << l.exponent);
    while (f.at(i) == 0x21) {
        // 0xF9 marks a graphic control block. Bit 0 of its flag byte says whether the transparent
        // index, three bytes further on, is in use.
        if (f.at(i + 1) == 0xF9 && (f.at(i + 3) & 1)) l.transparent = f.at(i + 6);
        // Steps over the introducer and the label. The loop below then skips each sub-block by its
        // length byte until it meets a length of 0, and the increment after it passes that 0.
        i += 2;
        while (f.at(i) != 0) i += 1 + f.at(i);
        ++i;
    }
    EXPECT_EQ(f.at(i), 0x2C);
    // The descriptor is 10 bytes long, and the minimum code size follows it directly as long as
    // the image has no colour table of its own.
    l.code_size = f.at(i + 10);
    return l;
}

TEST_F(WriteGif, TablesCodeSizesAndTransparency) {
    struct Case {
        const char* what;
        int colours;  // 0: grey
        unsigned masks, mask_bits;
        const char* args;
        unsigned exponent, code_size;
        int transparent;
    };
    // The table grows to the next power of two, and a mask needs one entry more: 15 colours and a
    // mask fill 16 entries with index 15 transparent. With 256 colours no entry is left, so
    // nothing is transparent. Two colours need exponent 1, but the code size does not go below 2.
    const Case cases[] = {
        {"2 colours", 2, 0, 0, "", 1, 2, -1},
        {"3 colours", 3, 0, 0, "", 2, 2, -1},
        {"16 colours", 16, 0, 0, "interlace:", 4, 4, -1},
        {"15 colours and a mask", 15, 1, 8, "", 4, 4, 15},
        {"200 colours and a mask", 200, 1, 8, "", 8, 8, 200},
        {"200 colours and a 1-bit mask", 200, 1, 1, "interlace:", 8, 8, 200},
        {"256 colours and a mask", 256, 1, 8, "", 8, 8, -1},
        {"grey", 0, 0, 0, "", 8, 8, -1},
        {"grey, window", 0, 0, 0, "window:wi 3 2 20 9", 8, 8, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Raster r(8, 1, 37, 23, c.colours ? QENG_COLOR_BUILD_MAP : QENG_COLOR_GRAY_LINEAR, true, c.masks, 3);
        if (c.masks) {
            r.h.bitsPerSample[1] = c.mask_bits;
            // A mask line of 37 pixels takes 37 bytes at 8 bits and, rounded up, 5 bytes at 1 bit.
            r.h.bytesPerLine[1] = c.mask_bits == 8 ? 37 : 5;
        }
        if (c.colours) map_raster(r, c.colours);
        const std::string file = at("out.gif");
        const wtest::WriteResult w = wtest::write("writegif", Args("filename:s " + file + " " + c.args).words(), r, 4);
        ASSERT_EQ(w.init, 1) << w.message;
        ASSERT_EQ(w.process, 1) << w.message;
        ASSERT_EQ(w.end, 1);
        const Bytes f = testsupport::read_file(file);
        const Layout l = layout(f);
        EXPECT_EQ(l.exponent, c.exponent);
        EXPECT_EQ(l.code_size, c.code_size);
        EXPECT_EQ(l.transparent, c.transparent);
        // The version follows the presence of a mask, even in the case of 256 colours where the
        // mask cannot be expressed.
        EXPECT_EQ(std::string(f.begin(), f.begin() + 6), c.masks ? "GIF89a" : "GIF87a");
        EXPECT_EQ(f.back(), 0x3B);
        const std::string text = giftext(file);
        EXPECT_EQ(text.find("Image is Interlaced") != std::string::npos, std::strstr(c.args, "interlace:") != nullptr) << text;

        // The indices written, masked pixels at N, as Pillow and readgif read them.
        QEngWin win{0, 0, 37, 23};
        if (const char* wa = std::strstr(c.args, "window:wi"))
            std::sscanf(wa, "window:wi %d %d %d %d", &win.x, &win.y, &win.width, &win.height);
        Bytes want;
        for (int y = win.y; y < win.y + win.height; ++y)
            for (int x = win.x; x < win.x + win.width; ++x) {
                const unsigned char* line = r.data.data() + std::size_t(y) * r.line_bytes;
                bool opaque = true;
                // The mask follows the 37 index bytes of a line. At 8 bits the top bit decides, so
                // 128 and above is opaque; at 1 bit the leftmost pixel is the highest bit, so
                // pixel 10 is bit 5 of byte 38. With 256 colours the mask is passed over and every
                // index is expected unchanged.
                if (c.masks && c.colours < 256)
                    opaque = c.mask_bits == 8 ? (line[37 + x] & 0x80) != 0 : (line[37 + x / 8] >> (7 - x % 8) & 1) != 0;
                want.push_back(opaque ? line[x] : static_cast<unsigned char>(c.colours));
            }
        const Pillow p = pillow(file);
        EXPECT_EQ(p.width, win.width);
        EXPECT_EQ(optest::first_difference(p.raw, want), "") << "Pillow";
        const Read back = read("readgif", iotest::entry("filename:s", {file.c_str()}) + iotest::entry("nocomment:", {}));
        ASSERT_EQ(back.process, 1) << back.message;
        EXPECT_EQ(back.photometry, QENG_COLOR_BUILD_MAP);
        // The reader gives back the whole table including its padding, so 200 colours come back as
        // 256 entries.
        ASSERT_EQ(back.colormap.size(), std::size_t(1) << c.exponent);
        Bytes indices;
        // When the reader reports a mask, each line carries it at 1 bit per pixel after the
        // indices: 37 + 5 = 42 bytes for a width of 37. The loop below steps by that length but
        // keeps only the indices.
        const std::size_t line = std::size_t(win.width) + (back.masks ? std::size_t(win.width + 7) / 8 : 0);
        for (int y = 0; y < win.height; ++y)
            indices.insert(indices.end(), back.bytes.begin() + long(y * line), back.bytes.begin() + long(y * line) + win.width);
        EXPECT_EQ(optest::first_difference(indices, want), "") << "readgif";
        QEngColormap* cm = nullptr;
        std::vector<std::array<int, 3>> colours;
        if (c.colours) {
            ASSERT_EQ(QEngLoadColormap(r.get(), &cm), 1);
            std::int32_t v[3];
            for (int i = 0; i < cm->entries; ++i)
                if (QEngGetColormapValue(cm, i, v) == 1) colours.push_back({v[0], v[1], v[2]});
            cm->free(cm);
        } else {
            for (int i = 0; i < 256; ++i) {
                const int t = imgforge::io::display_grey[std::size_t(i)];
                colours.push_back({t, t, t});
            }
        }
        // Entries beyond the given colours are padding and must be black, such as 200 to 255 in
        // the case of 200 colours.
        for (std::size_t i = 0; i < back.colormap.size(); ++i)
            EXPECT_EQ(back.colormap[i], i < colours.size() ? colours[i] : (std::array<int, 3>{0, 0, 0})) << "entry " << i;
    }
}

TEST_F(WriteGif, CommentsAndEveryFeed) {
    Raster r(8, 1, 37, 23, QENG_COLOR_BUILD_MAP, true);
    map_raster(r, 5);
    std::string long_text(300, 'x');
    testsupport::write_file(dir_ / "note.txt", Bytes(long_text.begin(), long_text.end()));
    testsupport::write_file(dir_ / "empty.txt", {});
    const std::string file = at("c.gif");
    // note.txt holds 300 characters, empty.txt nothing, and none.txt is never created. Neither of
    // the last two may stop the write or leave a comment.
    const Args args("filename:s " + file + " comment:#s " + at("note.txt") + " " + at("empty.txt") + " " + at("none.txt") +
                    " string:#s hello world");
    ASSERT_EQ(wtest::write("writegif", args.words(), r).end, 1);
    const std::string text = giftext(file);
    EXPECT_NE(text.find("GIF89 comment"), std::string::npos) << text;
    testing::internal::CaptureStderr();
    const Read back = read("readgif", iotest::entry("filename:s", {file.c_str()}));
    // A GIF sub-block holds at most 255 bytes, so the long comment comes back as lines of 255 and
    // 45 characters. The two words of "string:#s" follow as separate comments, in the order given.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(255, 'x') + "\n" + std::string(45, 'x') + "\nhello\nworld\n");
    EXPECT_EQ(back.process, 1);
    wtest::expect_same_file_per_feed("writegif", Args("filename:s " + file + " interlace:"), r, file);
}

TEST_F(WriteGif, RefusalsAndShortInput) {
    struct Refusal {
        const char* what;
        unsigned bits, parts;
        int photometry;
        bool planar;
        const char* args;
        const char* message;
    };
    // The planar rgb image passes the interleave check and so reaches the one for colour space.
    // The first window ends at 30 + 10 = 40, beyond the width of 37, and the second starts before
    // 0. Both window messages end in a line break, which is part of the comparison.
    const Refusal cases[] = {
        {"rgb", 8, 3, QENG_COLOR_SRGB, true, "", "QE-04: QEngWriteGif:  Image is not in an acceptable color space."},
        {"pixel-interleaved rgb", 8, 3, QENG_COLOR_SRGB, false, "", "QE-04: QEngWriteGif:  Image is not in scanline interleave."},
        {"4-bit grey", 4, 1, QENG_COLOR_GRAY_LINEAR, true, "", "QE-04: QEngWriteGif:  Image must have 8 bits per pixel."},
        {"window past the edge", 8, 1, QENG_COLOR_GRAY_LINEAR, true, "window:wi 30 0 10 5", "QE-02: QEngWriteGif:  Window extends beyond image\n"},
        {"window before the edge", 8, 1, QENG_COLOR_GRAY_LINEAR, true, "window:wi -1 0 10 5", "QE-02: QEngWriteGif:  Window extends beyond image\n"},
        {"mapped without colormap", 8, 1, QENG_COLOR_BUILD_MAP, true, "", "QE-09: QEngWriteGif:  Error finishing initialization"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        Raster r(c.bits, c.parts, 37, 5, c.photometry, c.planar);
        const wtest::WriteResult w = wtest::write("writegif", Args("filename:s " + at("x.gif") + " " + c.args).words(), r);
        EXPECT_EQ(w.init, -1);
        EXPECT_EQ(w.message, c.message);
    }
    Raster mask4(8, 1, 37, 5, QENG_COLOR_GRAY_LINEAR, true, 1);
    // Only the header is changed, after the raster was made with a valid mask; the depth of 4 is
    // what the refusal is about.
    mask4.h.bitsPerSample[1] = 4;
    EXPECT_EQ(wtest::write("writegif", Args("filename:s " + at("x.gif")).words(), mask4).message,
              "QE-04: QEngWriteGif:  Image mask must have 1 or 8 bits per pixel.");
    Raster lab(8, 1, 37, 5, QENG_COLOR_BUILD_MAP, true);
    QEngColormap* cm = QEngAllocColormap();
    const std::vector<std::int32_t> v = {0, 0, 0, 9, 9, 9};
    // This image does have a colormap, unlike the last row of the table, so the refusal comes from
    // the map's space being rgbLinear.
    ASSERT_EQ(QEngSetColormapData(cm, 2, 3, nullptr, "rgbLinear", v.data(), 1), 1);
    ASSERT_EQ(QEngSaveColormap(lab.get(), cm), 1);
    cm->free(cm);
    EXPECT_EQ(wtest::write("writegif", Args("filename:s " + at("x.gif")).words(), lab).message,
              "QE-04: QEngWriteGif:  Image must be an SRGB mapped color space.");
    Raster grey(8, 1, 37, 5, QENG_COLOR_GRAY_LINEAR, true);
    // The directory "no" is never created, so the output file cannot be opened.
    EXPECT_EQ(wtest::write("writegif", Args("filename:s " + at("no/x.gif")).words(), grey).message,
              "QE-05: Error opening the output stream");

    // Two of five rows: the file is finished, the rest index 0, and the end fails.
    for (const char* more : {"", "interlace:"}) {
        SCOPED_TRACE(more);
        testing::internal::CaptureStderr();
        // Two rows are handed over with the LAST flag although the header promises five.
        const wtest::HandRun h = wtest::run_by_hand("writegif", Args("filename:s " + at("s.gif") + " " + more).words(), grey.get(),
                                                    grey.data.data(), int(2 * grey.line_bytes), 2, QENG_CHUNK_LAST);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(h.end, 0);
        EXPECT_NE(err.find("QE-08: QEngWriteGif: The image ended after 2 of 5 rows; the rest is written as index 0."),
                  std::string::npos) << err;
        // Called for its check of the exit status: the shortened image must still be a complete,
        // readable GIF.
        giftext(at("s.gif"));
        const Pillow p = pillow(at("s.gif"));
        // The size is asserted first because the next two checks reach into the pixels by fixed
        // offsets, up to 74 bytes from the start.
        ASSERT_EQ(p.raw.size(), 37u * 5);
        // The two rows given must be the top two of the picture with "interlace:" as well,
        // although an interlaced file stores its rows in another order.
        EXPECT_EQ(std::memcmp(p.raw.data(), grey.data.data(), 2 * 37), 0);
        EXPECT_EQ(std::count(p.raw.begin() + 2 * 37, p.raw.end(), 0), 3 * 37);
    }
}

TEST_F(WriteGif, AllocationFailures) {
    Raster r(8, 1, 37, 9, QENG_COLOR_BUILD_MAP, true);
    map_raster(r, 7);
    // A mapped image written with "interlace:" takes the allocation walk through the colormap and
    // the interlacing, which a plain grey image would not enter.
    const optest::Op op("writegif", optest::Args().text("filename:s", at("a.gif")).flag("interlace:"));
    const optest::Walk w = optest::walk_allocations(op, {optest::Input{r.get(), r.data}}, 3);
    EXPECT_TRUE(w.completed);
}

}  // namespace
