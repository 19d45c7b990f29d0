// readbmp against Pillow: files of ppmtobmp, ImageMagick and a small Python coder (run-length
// rows with odd literals and early ends, 64-byte headers, non-zero reserved fields) read as
// Pillow reads them, as indices with their colormap, grey samples or RGB, in both row orders,
// from a file and from a pipe; windows, the grey-ramp rule, resolutions, and the refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "bmp_files.h"
#include "optest.h"
#include "qeng_color.h"

namespace {

using namespace bmptest;
using iotest::entry;
using iotest::operator+;

// Holds the files of one test in a directory of its own, and the short forms for writing, making
// and reading them.
class ReadBmp : public optest::EngineTest {
protected:
    // An ASSERT that fails here keeps the test body from running, so a missing tool is reported
    // once by name and not as a row of broken commands. It counts as a failure, not as a skipped
    // test.
    void SetUp() override {
        optest::EngineTest::SetUp();
        for (const char* tool : {"convert", "ppmtobmp"})
            ASSERT_TRUE(testsupport::have_tool(tool)) << testsupport::missing_judge(tool);
    }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    // Returns the full path, so that a call can stand directly inside read().
    std::string write(const std::string& name, const Bytes& bytes) const {
        testsupport::write_file(dir_ / name, bytes);
        return at(name);
    }
    // Has the judge write a file of the given kind, named after it. A failure is reported, but the
    // path is returned all the same, and the reading then fails as well.
    std::string make(const std::string& kind) const {
        std::string log;
        EXPECT_EQ(testsupport::run(judge() + " make " + kind + " " + at(kind + ".bmp"), &log), 0) << log;
        return at(kind + ".bmp");
    }
    // more goes behind the file name, so a case only lists the options in which it differs.
    static Read read(const std::string& file, Words more = {}) {
        return read_bmp(entry("filename:s", {file.c_str()}) + more);
    }
    testsupport::TempDir dir_;
};

// Rows of a reading, reversed.
Bytes flipped(const Bytes& rows, std::size_t line) {
    Bytes out;
    // Copies the rows from the last to the first: 12 bytes in rows of 4 come out as bytes 8-11,
    // 4-7, 0-3. line must not be 0, or the loop would never end, and bytes short of a whole row at
    // the front are dropped.
    for (std::size_t at = rows.size(); at >= line; at -= line) out.insert(out.end(), rows.begin() + long(at - line), rows.begin() + long(at));
    return out;
}

// Reads through a pipe: the stream cannot seek, so rows come in file order.
Read read_from_pipe(const Bytes& file, Words more = {}) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // The writing needs a thread of its own: a pipe holds a limited amount, and with a larger file
    // write() blocks until read_bmp has taken some of it.
    std::thread writer([&] {
        std::size_t at = 0;
        while (at < file.size()) {
            // write() may take only part of what it is offered, so the loop goes on from where the
            // last call stopped.
            const ssize_t n = ::write(fds[1], file.data() + at, file.size() - at);
            if (n <= 0) break;
            at += std::size_t(n);
        }
        // Closing the writing end is what gives the reader its end of file.
        close(fds[1]);
    });
    int fd = fds[0];
    // "debug:" makes readbmp trace its choices on stderr, where the caller looks for the line
    // saying that it does not seek.
    Read r = read_bmp(entry("fd:i", {&fd}) + entry("debug:", {}) + more);
    // The join comes before the reading end is closed: a write to a pipe that nobody can read any
    // more raises SIGPIPE, which by default ends the process.
    writer.join();
    close(fds[0]);
    return r;
}

// The samples of the reading as Pillow's RGB: indices through the colormap, grey scaled.
Bytes as_rgb(const Read& r) {
    // RGB output is already in the form wanted; everything else goes through the loop one sample
    // at a time.
    if (r.photometry == QENG_COLOR_SRGB) return r.bytes;
    Bytes out;
    const bool packed = r.bits < 8;
    // Samples below 8 bits are spread to one a byte first. line_bytes is needed for that because
    // each row starts on a new byte, whatever the width.
    const Bytes s = packed ? unpack(r.bytes, r.width, r.lines, r.line_bytes, r.bits) : r.bytes;
    for (unsigned char v : s) {
        if (r.photometry == QENG_COLOR_BUILD_MAP) {
            // at() throws on an index the colormap does not hold, so a short colormap fails the
            // test and does not read stray memory.
            for (int c = 0; c < 3; ++c) out.push_back(static_cast<unsigned char>(r.colormap.at(v)[std::size_t(c)]));
        } else {
            // Stretches the range of the depth to 0-255: a 4-bit 5 becomes 5 * 255 / 15 = 85, a
            // 1-bit 1 becomes 255, and 8-bit samples stay as they are.
            const unsigned g = v * 255u / ((1u << r.bits) - 1);
            out.insert(out.end(), 3, static_cast<unsigned char>(g));
        }
    }
    return out;
}

// A command runs in the test's directory and must leave its result in out.bmp. Besides the two
// inputs named below, some start from few.ppm or two.ppm, whose colours fit the small palettes.
struct Source {
    const char* what;
    const char* command;  // makes out.bmp from in.ppm or in.pgm
};
const Source sources[] = {
    {"ppmtobmp 24 bits", "ppmtobmp -bpp 24 in.ppm > out.bmp"},
    {"ppmtobmp 8 bits", "ppmtobmp -bpp 8 few.ppm > out.bmp"},
    {"ppmtobmp 4 bits", "ppmtobmp -bpp 4 few.ppm > out.bmp"},
    {"ppmtobmp 1 bit", "ppmtobmp -bpp 1 two.ppm > out.bmp"},
    {"ppmtobmp grey 8 bits", "ppmtobmp -bpp 8 in.pgm > out.bmp"},
    {"ppmtobmp OS/2 8 bits", "ppmtobmp -os2 -bpp 8 few.ppm > out.bmp"},
    {"ppmtobmp OS/2 24 bits", "ppmtobmp -os2 in.ppm > out.bmp"},
    {"ppmtobmp windows 4 bits", "ppmtobmp -windows -bpp 4 few.ppm > out.bmp"},
    {"ImageMagick BMP2", "convert in.ppm BMP2:out.bmp"},
    {"ImageMagick BMP3", "convert in.ppm BMP3:out.bmp"},
    {"ImageMagick palette", "convert in.ppm -colors 200 -type Palette BMP3:out.bmp"},
    {"ImageMagick RLE8", "convert in.ppm -colors 150 -type Palette -compress RLE BMP3:out.bmp"},
    {"ImageMagick grey", "convert in.pgm -type Grayscale BMP3:out.bmp"},
    {"ImageMagick bilevel", "convert two.ppm -type Bilevel BMP3:out.bmp"},
};

// A 37 x 23 picture, a version of it in 12 colours, one in black and white, and a grey one.
void make_inputs(const testsupport::TempDir& dir) {
    // The odd width matters: 37 pixels fill 18.5 bytes at 4 bits and 111 bytes at 24 bits, so
    // packed rows end inside a byte and stored rows need padding to a multiple of 4.
    std::string ppm = "P3\n37 23\n255\n", few = ppm, two = ppm, pgm = "P2\n37 23\n255\n";
    for (int y = 0; y < 23; ++y)
        for (int x = 0; x < 37; ++x) {
            ppm += std::to_string((x * 7) % 256) + " " + std::to_string((y * 11) % 256) + " " +
                   std::to_string((x * y) % 256) + "\n";
            // Blocks of 4 x 3 pixels share a colour, and k runs from 0 to 11, so the picture fits
            // a 4-bit palette of 16. The factors keep red and green within 0-255: at k = 11 they
            // are 220 and 68.
            const int k = (x / 4 + y / 3) % 12;
            few += std::to_string(k * 20) + " " + std::to_string(255 - k * 17) + " " + std::to_string((k * 70) % 256) + "\n";
            two += (x + y) % 3 == 0 ? "0 0 0\n" : "255 255 255\n";
            pgm += std::to_string((x * 6 + y * 5) % 256) + "\n";
        }
    // The texts are plain PNM files, P3 for colour and P2 for grey, which both tools read.
    for (const auto& [name, text] : {std::pair{"in.ppm", ppm}, {"few.ppm", few}, {"two.ppm", two}, {"in.pgm", pgm}})
        testsupport::write_file(dir / name, Bytes(text.begin(), text.end()));
}

TEST_F(ReadBmp, ReadsAsPillowInEveryOrderAndFromAPipe) {
    make_inputs(dir_);
    for (const Source& s : sources) {
        SCOPED_TRACE(s.what);
        // The tools' remarks on stderr are thrown away; the exit status still stops the test if
        // the command fails. Each source overwrites the out.bmp of the one before.
        ASSERT_EQ(testsupport::run("cd " + dir_.path().string() + " && " + s.command + " 2>/dev/null"), 0);
        const std::string file = at("out.bmp");
        const Pillow p = pillow(file);
        const Read plain = read(file);
        ASSERT_EQ(plain.init, 1) << plain.message;
        ASSERT_EQ(plain.process, 1) << plain.message;
        EXPECT_EQ(plain.width, p.width);
        EXPECT_EQ(plain.lines, p.height);
        // The one comparison that holds for every source, whether readbmp gave indices, grey
        // samples or RGB.
        EXPECT_EQ(as_rgb(plain), p.rgb);
        // Raw indices can be compared only where both sides kept a palette. In another Pillow mode
        // its raw bytes are not indices, and the RGB comparison above has to do.
        if (plain.photometry == QENG_COLOR_BUILD_MAP && p.mode == "P") {
            EXPECT_EQ(plain.bytes, p.raw);
            // Pillow's palette may be longer, so only the entries of the colormap are compared.
            // The check has to come first, as std::equal is given no end for the second range.
            ASSERT_LE(plain.colormap.size(), p.palette.size());
            EXPECT_TRUE(std::equal(plain.colormap.begin(), plain.colormap.end(), p.palette.begin()));
        }
        // With "rgb:" every depth must come out as 24-bit colour, with the colormap already
        // applied.
        const Read rgb = read(file, entry("rgb:", {}));
        ASSERT_EQ(rgb.process, 1) << rgb.message;
        EXPECT_EQ(rgb.photometry, QENG_COLOR_SRGB);
        EXPECT_EQ(rgb.bytes, p.rgb);
        // Chunks of at most six lines, the last marked.
        EXPECT_EQ(*std::max_element(plain.chunk_lines.begin(), plain.chunk_lines.end()), 6);
        EXPECT_TRUE(plain.last_flags & QENG_CHUNK_LAST);
        // "noflip:" gives the rows as the file stores them, bottom row first, so they must be the
        // plain reading turned upside down.
        const Read bottom_up = read(file, entry("noflip:", {}));
        EXPECT_EQ(bottom_up.bytes, flipped(plain.bytes, plain.line_bytes));
        // The capture surrounds only the reading from the pipe; the text is fetched before the
        // checks so that it can be printed if one of them fails.
        testing::internal::CaptureStderr();
        const Read piped = read_from_pipe(testsupport::read_file(file));
        const std::string trace = testing::internal::GetCapturedStderr();
        EXPECT_NE(trace.find("QEngReadBmp: Seeking No\n"), std::string::npos) << trace;
        // No "noflip:" was given, so the top row must come first here too, although the file
        // stores it last and the pipe cannot be rewound.
        EXPECT_EQ(piped.bytes, plain.bytes);
        // "incore:" changes how the file is read, not what comes out, so the order asked for must
        // be kept.
        EXPECT_EQ(read(file, entry("incore:", {}) + entry("noflip:", {})).bytes, bottom_up.bytes);
    }
}

TEST_F(ReadBmp, CodedRowsAndOtherHeadersFromThePythonCoder) {
    for (const char* kind : {"rle4", "rle8"}) {
        SCOPED_TRACE(kind);
        const std::string file = make(kind);
        // The coder writes the expected indices itself, top row first and one a byte, so these two
        // kinds do not depend on Pillow's run-length decoding.
        const Bytes expect = testsupport::read_file(file + ".expect");
        const Read r = read(file);
        ASSERT_EQ(r.process, 1) << r.init << r.message;
        EXPECT_EQ(r.photometry, QENG_COLOR_BUILD_MAP);
        // This holds for rle4 too: its 4-bit indices are delivered one a byte.
        EXPECT_EQ(r.bits, 8);
        EXPECT_EQ(r.bytes, expect);
        // The opposite pairing to the earlier test, a pipe with the file's own row order. The
        // width serves as the row length because every index takes one byte.
        const Read piped = read_from_pipe(testsupport::read_file(file), entry("noflip:", {}));
        EXPECT_EQ(piped.bytes, flipped(expect, std::size_t(r.width)));
        // What "rgb:" should give is built from the reading's own colormap, so both forms of
        // output must agree.
        Bytes rgb;
        for (unsigned char v : expect)
            for (int c = 0; c < 3; ++c) rgb.push_back(static_cast<unsigned char>(r.colormap.at(v)[std::size_t(c)]));
        EXPECT_EQ(read(file, entry("rgb:", {})).bytes, rgb);
    }
    for (const char* kind : {"os2v2", "reserved"}) {
        SCOPED_TRACE(kind);
        const std::string file = make(kind);
        const Pillow p = pillow(file);
        const Read r = read(file);
        ASSERT_EQ(r.process, 1) << r.init << r.message;
        EXPECT_EQ(as_rgb(r), p.rgb);
        // The same file that was just read is refused once "verifyreserved:" is given, and already
        // by init. The two kinds fail on different reserved fields, hence two messages.
        const Read strict = read(file, entry("verifyreserved:", {}));
        EXPECT_EQ(strict.init, -1);
        EXPECT_EQ(strict.message, std::string(kind) == std::string("os2v2")
                                      ? "QE-04: QEngReadBmp: Reserved header value not zero."
                                      : "QE-04: QEngReadBmp: The leading bitmap header reserved values are not zero.");
    }
}

// A 4-bit grey file read through windows at odd columns: packed samples start with the
// window's first pixel, and the last byte carries the pixel after the window.
TEST_F(ReadBmp, WindowsOfPackedGrey) {
    // Sixteen even steps from 0 to 15 * 17 = 255 make the palette a grey ramp, so readbmp gives
    // 4-bit samples and no colormap.
    std::vector<std::array<int, 3>> grey;
    for (int i = 0; i < 16; ++i) grey.push_back({i * 17, i * 17, i * 17});
    std::vector<std::vector<int>> rows;
    for (int y = 0; y < 9; ++y) {
        rows.emplace_back();
        // Neighbours in a row differ by 3 and neighbours in a column by 1 (modulo 16), so a window
        // that is off by one place cannot match.
        for (int x = 0; x < 21; ++x) rows.back().push_back((x * 3 + y) % 16);
    }
    const std::string file = write("g4.bmp", windows_bmp(21, 9, 4, grey, rows));
    struct Win {
        QEngWin w;
    };
    // In order: an odd start and an odd width inside the picture, the whole picture, a window
    // ending exactly at its right and lower edges, and one reaching past both, of which 2 x 1
    // pixels remain.
    for (const Win& c : {Win{{3, 1, 5, 2}}, Win{{0, 0, 21, 9}}, Win{{1, 4, 20, 5}}, Win{{19, 8, 9, 9}}}) {
        SCOPED_TRACE(std::to_string(c.w.x) + "," + std::to_string(c.w.y) + " " + std::to_string(c.w.width));
        // Runs each window both ways, by seeking in the file and with "incore:"; the results must
        // be the same.
        for (const bool seek : {true, false}) {
            // The window is passed by address, so each run gets a fresh copy of the numbers.
            QEngWin w = c.w;
            const Words args = entry("window:wi", {&w}) + (seek ? Words{} : entry("incore:", {}));
            const Read r = read(file, args);
            ASSERT_EQ(r.process, 1) << r.message;
            EXPECT_EQ(r.photometry, QENG_COLOR_SLUM);
            EXPECT_EQ(r.bits, 4);
            // What the reading should be cut down to. For the window at 19, 8 of size 9 x 9 that
            // is min(9, 21 - 19) = 2 by min(9, 9 - 8) = 1.
            const int x0 = c.w.x, y0 = c.w.y, ww = std::min(c.w.width, 21 - x0), wh = std::min(c.w.height, 9 - y0);
            ASSERT_EQ(r.width, ww);
            ASSERT_EQ(r.lines, wh);
            for (int y = 0; y < wh; ++y) {
                const unsigned char* line = r.bytes.data() + std::size_t(y) * r.line_bytes;
                // An odd width leaves half a byte, so one more pixel is checked. For the window at
                // column 3 with width 5 the sixth sample is column 8 of the file.
                for (int x = 0; x < ww + (ww & 1); ++x) {
                    // Beyond the last column there is no pixel to carry, and the spare half byte
                    // must be 0, as in the reading of all 21 columns.
                    const int want = x0 + x < 21 ? rows[std::size_t(y0 + y)][std::size_t(x0 + x)] : 0;
                    // The first pixel of a pair sits in the high half of its byte: sample 3 is the
                    // low half of byte 1.
                    EXPECT_EQ((line[x / 2] >> (x & 1 ? 0 : 4)) & 15, want) << "row " << y << " pixel " << x;
                }
            }
        }
    }
}

// A 24-bit file read through windows whose columns and widths put every pixel of a
// group of eight at the window's start and end: red, green, blue of each file pixel.
TEST_F(ReadBmp, WindowsOfColour) {
    constexpr int W = 75, H = 5;  // whole rows pass every vector step and leave a tail
    std::vector<std::vector<int>> rows(H);  // blue, green, red as stored
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 3; ++c) rows[std::size_t(y)].push_back((x * 29 + y * 7 + c * 101) % 256);
    const std::string file = write("c24.bmp", windows_bmp(W, H, 24, {}, rows));
    // The fifth window is wider than the picture and shrinks to 75 - 5 = 70 columns; the last is a
    // single column.
    for (const QEngWin& w : {QEngWin{0, 0, W, H}, QEngWin{1, 1, 8, 2}, QEngWin{3, 0, 9, 5}, QEngWin{7, 2, 33, 3},
                             QEngWin{5, 4, 100, 1}, QEngWin{42, 0, 1, 5}}) {
        SCOPED_TRACE(std::to_string(w.x) + " " + std::to_string(w.width));
        for (const bool seek : {true, false}) {
            QEngWin win = w;
            const Read r = read(file, entry("window:wi", {&win}) + (seek ? Words{} : entry("incore:", {})));
            ASSERT_EQ(r.process, 1) << r.message;
            const int ww = std::min(w.width, W - w.x), wh = std::min(w.height, H - w.y);
            // c runs from 2 down to 0 to turn the stored order around: the second pixel of row 0
            // is stored as 29, 130, 231 and must come out as 231, 130, 29.
            Bytes want;
            for (int y = 0; y < wh; ++y)
                for (int x = 0; x < ww; ++x)
                    for (int c = 2; c >= 0; --c)
                        want.push_back(static_cast<unsigned char>(rows[std::size_t(w.y + y)][std::size_t(3 * (w.x + x) + c)]));
            EXPECT_EQ(r.photometry, QENG_COLOR_SRGB);
            EXPECT_EQ(r.bytes, want);
        }
    }
}

TEST_F(ReadBmp, GreyRampsAndResolutions) {
    std::vector<std::array<int, 3>> ramp, off, bw = {{{0, 0, 0}}, {{255, 255, 255}}}, wb = {{{255, 255, 255}}, {{0, 0, 0}}};
    for (int i = 0; i < 256; ++i) ramp.push_back({i, i, i});
    off = ramp;
    // A single channel of a single entry differs by one, which is enough to make the palette a
    // colormap and no grey ramp.
    off[77][1] = 78;
    // The first row uses index 77, the altered entry, though both palettes must give the same
    // indices.
    const std::vector<std::vector<int>> pixels = {{0, 77, 255, 1, 9}, {3, 4, 5, 6, 200}};
    const std::vector<std::vector<int>> bits = {{0, 1, 1, 0, 1}, {1, 1, 0, 0, 0}};
    struct Case {
        const char* what;
        Bytes file;
        Words flags;
        int photometry, bits;
        Bytes rows;  // samples, one a byte
    };
    // Black before white is a grey ramp and stays packed at 1 bit. White before black is not, so
    // the file is read as indices, one a byte unless "nounpack:" keeps them at 1 bit.
    const Case cases[] = {
        {"8-bit ramp", windows_bmp(5, 2, 8, ramp, pixels), {}, QENG_COLOR_SLUM, 8, {0, 77, 255, 1, 9, 3, 4, 5, 6, 200}},
        {"one entry off", windows_bmp(5, 2, 8, off, pixels), {}, QENG_COLOR_BUILD_MAP, 8, {0, 77, 255, 1, 9, 3, 4, 5, 6, 200}},
        {"black, white", windows_bmp(5, 2, 1, bw, bits), {}, QENG_COLOR_SLUM, 1, {0, 1, 1, 0, 1, 1, 1, 0, 0, 0}},
        {"white, black", windows_bmp(5, 2, 1, wb, bits), {}, QENG_COLOR_BUILD_MAP, 8, {0, 1, 1, 0, 1, 1, 1, 0, 0, 0}},
        {"white, black packed", windows_bmp(5, 2, 1, wb, bits), entry("nounpack:", {}), QENG_COLOR_BUILD_MAP, 1,
         {0, 1, 1, 0, 1, 1, 1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Read r = read(write("ramp.bmp", c.file), c.flags);
        ASSERT_EQ(r.process, 1) << r.message;
        EXPECT_EQ(r.photometry, c.photometry);
        EXPECT_EQ(r.bits, c.bits);
        // Packed rows are spread out first, so one list of samples serves both forms.
        EXPECT_EQ(r.bits < 8 ? unpack(r.bytes, 5, 2, r.line_bytes, r.bits) : r.bytes, c.rows);
    }
    // x and y are the header's pixels per metre, text the resolution expected from them in pixels
    // per inch.
    struct Res {
        std::uint32_t x, y;
        const char* text;
    };
    // The figures follow from 39.37 inches a metre: 11811 / 39.37 is exactly 300, where a factor
    // of 0.0254 would print 299.999400. Equal axes give one number and unequal ones two; if one
    // axis is 0 there is no resolution and no unit.
    for (const Res& c : {Res{2835, 2835, "72.009148"}, Res{11811, 11811, "300.000000"}, Res{11811, 2835, "300.000000 72.009148"},
                         Res{11811, 0, ""}}) {
        SCOPED_TRACE(c.text);
        const Read r = read(write("res.bmp", windows_bmp(5, 2, 8, ramp, pixels, c.x, c.y)));
        EXPECT_EQ(r.resolution, c.text);
        EXPECT_EQ(r.units, *c.text ? "inch" : "");
    }
}

TEST_F(ReadBmp, Refusals) {
    // init tells when the refusal comes: -1 for what the headers or the palette show, 1 for faults
    // in the coded rows, which are met only while reading.
    struct Case {
        const char* kind;
        Words flags;
        int init;
        const char* message;
    };
    QEngWin nothing{50, 50, 10, 10};
    const Case cases[] = {
        {"notbm", {}, -1, "QE-04: QEngReadBmp: Invalid BMP file."},
        {"hdr10", {}, -1, "QE-04: QEngReadBmp: Microsoft 1.x or 2.x bitmaps are not supported."},
        {"hdr108", {}, -1, "QE-04: QEngReadBmp: Unknown bitmap format."},
        {"hdr124", {}, -1, "QE-04: QEngReadBmp: Unknown bitmap format."},
        {"bits16", {}, -1, "QE-04: QEngReadBmp: Unsupported bit depth, only 1-8 and 24 bpp supported."},
        {"toplong", {}, -1, "QE-04: QEngReadBmp: Top-down bitmaps (negative height) are not supported."},
        {"shortpal", {}, -1, "QE-08: QEngReadBmp: Error reading file."},
        {"delta", {}, 1, "QE-04: QEngReadBmp: Unsupported delta compression."},
        {"longrun", {}, 1, "QE-04: QEngReadBmp: Scanline length exceeded."},
        {"rle8", entry("window:wi", {&nothing}), -1, "QE-06: QEngReadBmp: Can't allocate output buffer."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const Read r = read(make(c.kind), c.flags);
        EXPECT_EQ(r.init, c.init);
        // process says something only if init succeeded, so it is left alone for the other cases.
        if (c.init == 1) {
            EXPECT_EQ(r.process, 0);
        }
        EXPECT_EQ(r.message, c.message);
    }
    // The signature is right but the file ends 4 bytes in, so the complaint must be about reading
    // the header and not about an invalid file.
    const Read cut = read(write("cut.bmp", Bytes{'B', 'M', 0, 0}));
    EXPECT_EQ(cut.message, "QE-08: QEngReadBmp: Error reading the bitmap header.");
    const Read missing = read(at("missing.bmp"));
    EXPECT_EQ(missing.message, "QE-05: QEngReadBmp: Can't open input file.");
    // A file cut inside its pixels: bottom-up reading delivers every whole row before the
    // cut, top-down reading (the top row is the file's last) none.
    {
        // The first index of each row is its row number, so the checks below can tell which rows
        // arrived.
        std::vector<std::vector<int>> rows(20, std::vector<int>(8, 0));
        for (int y = 0; y < 20; ++y) rows[std::size_t(y)][0] = y;
        Bytes file = windows_bmp(8, 20, 8, {{{0, 0, 0}}, {{1, 1, 1}}}, rows);
        // Rows of 8 one-byte pixels need no padding, so the pixels take 160 bytes; taking off 59
        // leaves 101 = 12 * 8 + 5.
        file.resize(file.size() - 8 * 7 - 3);  // 12 whole rows and 5 bytes of the next
        const std::string f = write("cut8.bmp", file);
        const Read up = read(f, entry("noflip:", {}));
        EXPECT_EQ(up.process, 0);
        EXPECT_EQ(up.message, "QE-08: QEngReadBmp: Error reading file.");
        ASSERT_EQ(up.bytes.size(), 12u * 8);
        // The file starts with the bottom row, so the first row delivered is 19 and the twelfth is
        // 8.
        for (int k = 0; k < 12; ++k) EXPECT_EQ(up.bytes[std::size_t(k) * 8], 19 - k);
        const Read down = read(f);
        EXPECT_EQ(down.process, 0);
        EXPECT_TRUE(down.bytes.empty());
    }
    // Compression the depth does not take.
    Bytes one = windows_bmp(5, 2, 1, {{{0, 0, 0}}, {{255, 255, 255}}}, {{0, 1, 1, 0, 1}, {1, 1, 0, 0, 0}});
    // Byte 30 is the low byte of the header's compression field, and 1 stands for 8-bit run
    // lengths, which a 1-bit file cannot use.
    one[30] = 1;
    EXPECT_EQ(read(write("c1.bmp", one)).message, "QE-04: QEngReadBmp: This bit depth cannot be compressed.");
    Bytes eight = windows_bmp(5, 2, 8, {{{0, 0, 0}}}, {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}});
    // 2 stands for 4-bit run lengths, on a file of 8 bits.
    eight[30] = 2;
    EXPECT_EQ(read(write("c8.bmp", eight)).message, "QE-04: QEngReadBmp: Invalid compression.");
    // The compression is put back to none first, so that the depth in byte 28 is the only thing
    // left to refuse.
    eight[30] = 0;
    eight[28] = 2;
    EXPECT_EQ(read(write("b2.bmp", eight)).message, "QE-04: QEngReadBmp: Unknown bit depth.");
}

// Every allocation of a reading fails in turn: out-of-memory codes, nothing leaked.
TEST_F(ReadBmp, AllocationFailures) {
    make_inputs(dir_);
    // A palette file, so the walk also passes through the reading of a colormap.
    ASSERT_EQ(testsupport::run("cd " + dir_.path().string() + " && convert in.ppm -colors 40 -type Palette BMP3:out.bmp"), 0);
    const optest::Op op("readbmp", optest::Args().text("filename:s", at("out.bmp")));
    const optest::Walk w = optest::walk_allocations(op, {}, 0);
    EXPECT_TRUE(w.completed);
    // At least one allocation must really have failed, or the walk has shown nothing.
    EXPECT_GT(w.failed, 0);
}

}  // namespace
