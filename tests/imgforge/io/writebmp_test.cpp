// writebmp judged by Pillow, bmptopnm and a reader of the format's own tables: grey of 1, 4
// and 8 bits through the display-grey palette, RGB, palette images of 2, 16, 17 and 256
// entries, "rgb:", OS/2 headers, run-length rows byte for byte, row orders, windows, pipes
// and streams that already hold bytes; the refusals, an image that stops short, and every
// allocation failing in turn. Each file is read back by readbmp as well.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "bmp_files.h"
#include "io/display_grey.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_colormap.h"

namespace {

using namespace bmptest;
using iotest::entry;
using iotest::operator+;

// An input image: a generic header (its rest freed with it) and top-first rows.
struct Image {
    QEngGenericHeader h{};
    Bytes rows;
    // The photometry is set after optest::raster has built the layout, and the byte counts are
    // filled in last, from the finished header. A test that changes a layout field afterwards has
    // to fill them in again, as the refusals do for the interleave.
    Image(int photometry, unsigned bits, unsigned parts, unsigned width, unsigned lines) {
        h = optest::raster(bits, parts, width, lines);
        h.photometry = photometry;
        EXPECT_GT(QEngHeaderFillInBytes(optest::hs(h)), 0);
    }
    // The destructor frees h.rest, so a copy sharing that pointer would free it a second time.
    Image(const Image&) = delete;
    ~Image() { QEHdrFree(h.rest); }
    QEngHeaderStruct* get() { return optest::hs(h); }
    // Flattens the entries to three 32-bit values each, in entry order, and saves them in the
    // header under the given colour model. The model is a parameter so that a test can also store
    // a map that writebmp has to refuse. The ASSERTs leave only this method, not the test that
    // called it.
    void colormap(const std::vector<std::array<int, 3>>& entries, const char* model = "sRGB") {
        std::vector<std::int32_t> v;
        for (const auto& e : entries) v.insert(v.end(), e.begin(), e.end());
        QEngColormap* cm = QEngAllocColormap();
        ASSERT_EQ(QEngSetColormapData(cm, int(entries.size()), 3, nullptr, model, v.data(), 1), 1);
        ASSERT_EQ(QEngSaveColormap(get(), cm), 1);
        cm->free(cm);
    }
    optest::Input input() { return optest::Input{get(), rows}; }
};

// A linear congruential generator: the same seed gives the same bytes on every run, so files and
// expected pixels can be compared exactly. Each byte comes from bit 16 upwards of the state,
// reduced by mod. With seed 1 the state becomes 1103527590, which shifted is 16838, so the first
// byte is 198 for mod 256 and 8 for mod 17. Palette tests pass the entry count as mod to keep
// every index inside the map.
Bytes noise(std::size_t n, unsigned seed, unsigned mod = 256) {
    Bytes out(n);
    for (auto& b : out) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<unsigned char>((seed >> 16) % mod);
    }
    return out;
}

// Builds a palette by stepping each channel with its own odd factor modulo 256: entry 0 is {11,
// 50, 200}, entry 1 {48, 141, 253}, entry 2 {85, 232, 50}. An odd factor visits all 256 values
// before repeating, so up to 256 entries no two colours are equal and a wrong index shows as a
// wrong pixel.
std::vector<std::array<int, 3>> colours(unsigned n) {
    std::vector<std::array<int, 3>> c;
    for (unsigned i = 0; i < n; ++i) c.push_back({int((37 * i + 11) % 256), int((91 * i + 50) % 256), int((53 * i + 200) % 256)});
    return c;
}

class WriteBmp : public optest::EngineTest {
protected:
    // bmptopnm is a required judge here: without it each test fails at once with a message naming
    // the tool, rather than passing on fewer checks.
    void SetUp() override {
        optest::EngineTest::SetUp();
        ASSERT_TRUE(testsupport::have_tool("bmptopnm")) << testsupport::missing_judge("bmptopnm");
    }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    // Writes the image to name through every feed; each gives the same file.
    void write(Image& im, const std::string& name, optest::Args args = {}) {
        // args is taken by value, so the file name is added to this call's own copy and the
        // caller's list stays as it was.
        args.text("filename:s", at(name));
        Bytes first;
        // Feed 0 supplies the reference that the other feeds are compared with, so it has to come
        // first in the list; a feed run before it would be compared with an empty buffer.
        for (std::size_t feed : optest::feeds(im.h.dims[1])) {
            SCOPED_TRACE(optest::feed_name(feed));
            const optest::Outcome o = optest::run(optest::Op("writebmp", args), im.input(), feed);
            EXPECT_TRUE(o.ok()) << o.message;
            EXPECT_EQ(o.end, 1);
            const Bytes file = testsupport::read_file(at(name));
            if (feed == 0) {
                first = file;
            } else {
                EXPECT_EQ(file, first);
            }
        }
        // Puts the reference file back, so that the judges called afterwards read the result of
        // feed 0 even when a later feed has written something else.
        testsupport::write_file(at(name), first);
    }
    // bmptopnm's reading of a file as RGB (it writes PBM, PGM or PPM by the palette).
    Bytes bmptopnm(const std::string& file) {
        const std::string out = file + ".ppm";
        // ppmtoppm turns bitmap and grey output into RGB, and pamdepth brings the samples to a
        // maximum of 255, so one comparison serves every palette.
        EXPECT_EQ(testsupport::run("bmptopnm " + file + " 2>/dev/null | ppmtoppm | pamdepth 255 > " + out), 0);
        const Bytes f = testsupport::read_file(out);
        // Skips the four header fields of the PPM: magic, width, height and maximum. For "P6", "37
        // 23" and "255" on three lines, pos stops at 12, on the newline after 255, and the pixels
        // start at 13. Exactly one whitespace byte is stepped over, because the first pixel may
        // itself have the value of a space or newline. Output too short to hold pixels gives an
        // empty result, which then fails the caller's comparison.
        std::size_t pos = 0;
        for (int fields = 0; pos < f.size() && fields < 4; ++fields) {
            while (pos < f.size() && std::isspace(f[pos])) ++pos;
            while (pos < f.size() && !std::isspace(f[pos])) ++pos;
        }
        return pos < f.size() ? Bytes(f.begin() + long(pos + 1), f.end()) : Bytes{};
    }
    testsupport::TempDir dir_;
};

// The RGB a reader shows for rows of samples through a palette.
Bytes through(const Bytes& samples, const std::vector<std::array<int, 3>>& palette) {
    // An index at or past the end of the palette gives black, the same rule the "rgb:" case below
    // expects of writebmp.
    Bytes out;
    for (unsigned char s : samples)
        for (int c = 0; c < 3; ++c) out.push_back(static_cast<unsigned char>(s < palette.size() ? palette[s][std::size_t(c)] : 0));
    return out;
}

// Samples of packed rows, one a byte.
Bytes samples_of(const Image& im) {
    // Rows of 8 bits already hold one sample a byte. Narrower ones are unpacked line by line using
    // the header's bytes per line, since a line of 37 samples does not end on a byte boundary at 1
    // bit.
    const unsigned bits = im.h.bitsPerSample[0];
    return bits < 8 ? unpack(im.rows, int(im.h.dims[0]), int(im.h.dims[1]), im.h.bytesPerLine[0], int(bits)) : im.rows;
}

TEST_F(WriteBmp, GreyThroughTheDisplayPalette) {
    for (unsigned bits : {1u, 4u, 8u}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        // A width of 37 leaves the last byte of a packed row partly used: 5 bits of it at 1 bit a
        // sample, one half at 4 bits. The noise fills the unused bits too, so they must not turn
        // up as pixels.
        Image im(QENG_COLOR_GRAY_LINEAR, bits, 1, 37, 23);
        im.rows = noise(optest::line_bytes(im.h) * 23, bits);
        write(im, "grey.bmp");
        std::vector<std::array<int, 3>> t;
        for (unsigned i = 0; i < (1u << bits); ++i) {
            // Spreads the sample values evenly over the 256 entries of the display table: 1 bit
            // uses entries 0 and 255, 4 bits every 17th (i * 255 / 15), and 8 bits each one in
            // turn.
            const int v = imgforge::io::display_grey[i * 255 / ((1u << bits) - 1)];
            t.push_back({v, v, v});
        }
        const auto f = fields(at("grey.bmp"));
        EXPECT_EQ(f.at("bits"), long(bits));
        EXPECT_EQ(f.at("colours"), 1L << bits);
        EXPECT_EQ(f.at("important"), 1L << bits);
        // The pixels follow the 14-byte file header, the 40-byte information header and 4 bytes
        // for each palette entry: offset 62 at 1 bit, 118 at 4 bits and 1078 at 8 bits.
        EXPECT_EQ(f.at("offset"), 54 + 4 * (1L << bits));
        EXPECT_EQ(f.at("filesize"), f.at("offset") + f.at("imagesize"));
        // Multiplying by 0x10101 repeats the grey value in all three colour bytes, so 0x80 is
        // expected as 0x808080.
        for (std::size_t i = 0; i < t.size(); ++i) EXPECT_EQ(f.at("entry" + std::to_string(i)), t[i][0] * 0x10101L);
        const Bytes want = through(samples_of(im), t);
        EXPECT_EQ(pillow(at("grey.bmp")).rgb, want);
        EXPECT_EQ(bmptopnm(at("grey.bmp")), want);
        // Read back: the display palette is no identity ramp, so the indices come back mapped
        // (1-bit black and white excepted).
        const Read r = read_bmp(entry("filename:s", {at("grey.bmp").c_str()}) + entry("rgb:", {}));
        EXPECT_EQ(r.bytes, want);
    }
}

TEST_F(WriteBmp, RgbAndPaletteImages) {
    Image rgb(QENG_COLOR_SRGB, 8, 3, 37, 23);
    rgb.rows = noise(optest::line_bytes(rgb.h) * 23, 7);
    Bytes interleaved;
    // The input is interleaved by scanline: each row of 111 bytes holds 37 red, then 37 green,
    // then 37 blue samples. The judges return pixels, so the expected bytes are regrouped here.
    // Green of pixel 2 in row 1 is byte 111 + 37 + 2 = 150 of the input.
    for (unsigned y = 0; y < 23; ++y)
        for (unsigned x = 0; x < 37; ++x)
            for (unsigned c = 0; c < 3; ++c) interleaved.push_back(rgb.rows[y * 3 * 37 + c * 37 + x]);
    for (const bool os2 : {false, true}) {
        SCOPED_TRACE(os2 ? "OS/2" : "Windows");
        write(rgb, "rgb.bmp", os2 ? optest::Args().flag("ostwo:") : optest::Args());
        const auto f = fields(at("rgb.bmp"));
        // An OS/2 bitmap has the 12-byte core header in place of the 40-byte one; the pixels that
        // follow must read the same either way.
        EXPECT_EQ(f.at("size"), os2 ? 12 : 40);
        EXPECT_EQ(f.at("bits"), 24);
        EXPECT_EQ(pillow(at("rgb.bmp")).rgb, interleaved);
        EXPECT_EQ(bmptopnm(at("rgb.bmp")), interleaved);
    }
    // Windows starting at odd columns, narrower and wider than a vector step of pixels.
    for (const QEngWin& w : {QEngWin{1, 2, 19, 5}, QEngWin{5, 0, 40, 23}, QEngWin{36, 3, 1, 2}}) {
        SCOPED_TRACE(std::to_string(w.x) + " " + std::to_string(w.width));
        QEngWin win = w;
        write(rgb, "rgbwin.bmp", optest::Args().raw(entry("window:wi", {&win})));
        // The expected width is cut at the right edge: the window at x = 5 asks for 40 columns and
        // gets 37 - 5 = 32. The rows need no such cut, since each window's height fits the 23
        // lines.
        const unsigned ww = unsigned(std::min(w.width, 37 - w.x));
        Bytes want;
        for (unsigned y = unsigned(w.y); y < unsigned(w.y + w.height); ++y)
            want.insert(want.end(), interleaved.begin() + long((y * 37 + unsigned(w.x)) * 3),
                        interleaved.begin() + long((y * 37 + unsigned(w.x) + ww) * 3));
        EXPECT_EQ(pillow(at("rgbwin.bmp")).rgb, want);
    }
    // What writebmp should choose for a colormap of this many entries: the bits a pixel in the
    // file, and the number of palette slots written.
    struct Map {
        unsigned entries, bits, palette;
    };
    // The input is always 8-bit indices; the file's depth follows from the colormap's size. The
    // step from 16 to 17 entries crosses from 4 bits to 8, where the palette grows to 256 slots
    // although only 17 are in use.
    for (const Map& m : {Map{2, 1, 2}, Map{16, 4, 16}, Map{17, 8, 256}, Map{256, 8, 256}}) {
        SCOPED_TRACE(std::to_string(m.entries) + " entries");
        Image im(QENG_COLOR_BUILD_MAP, 8, 1, 37, 23);
        im.rows = noise(37 * 23, m.entries, m.entries);
        const auto map = colours(m.entries);
        im.colormap(map);
        for (const char* flags : {"", "compress:", "ostwo:"}) {
            SCOPED_TRACE(flags);
            write(im, "map.bmp", *flags ? optest::Args().flag(flags) : optest::Args());
            const auto f = fields(at("map.bmp"));
            // The first letter tells the flags apart. Asking for compression leaves a 1-bit file
            // uncoded, because the format has run-length codes for 4 and 8 bits only.
            const bool coded = *flags == 'c' && m.bits != 1;
            EXPECT_EQ(f.at("bits"), long(m.bits));
            // Compression 1 is the 8-bit run-length code and 2 the 4-bit one. The OS/2 header has
            // no such field, so a missing one counts as 0.
            EXPECT_EQ(f.count("compression") ? f.at("compression") : 0, coded ? (m.bits == 8 ? 1 : 2) : 0);
            // The OS/2 header has no colour counts either. In the other files "colours" counts the
            // slots written and "important" the entries in use: 256 and 17 for the map of 17.
            if (*flags != 'o') {
                EXPECT_EQ(f.at("colours"), long(m.palette));
                EXPECT_EQ(f.at("important"), long(m.entries));
            }
            // Each entry is read as red, green and blue from the high byte down, so entry 1, {48,
            // 141, 253}, is 0x308DFD. Slots beyond the colormap have to be zero, not left-over
            // memory.
            for (unsigned i = 0; i < m.palette; ++i)
                EXPECT_EQ(f.at("entry" + std::to_string(i)),
                          i < m.entries ? long(map[i][0]) << 16 | long(map[i][1]) << 8 | map[i][2] : 0L);
            const Bytes want = through(im.rows, map);
            // Pillow misreads odd literals of coded 4-bit rows: bmptopnm judges those.
            if (!(coded && m.bits == 4)) {
                EXPECT_EQ(pillow(at("map.bmp")).rgb, want);
            }
            EXPECT_EQ(bmptopnm(at("map.bmp")), want);
            // Without "rgb:" readbmp hands back indices, one a byte, so even the 1-bit and 4-bit
            // files must return the original 8-bit rows.
            const Read r = read_bmp(entry("filename:s", {at("map.bmp").c_str()}));
            EXPECT_EQ(r.bytes, im.rows);
        }
        write(im, "rgbmap.bmp", optest::Args().flag("rgb:"));
        EXPECT_EQ(fields(at("rgbmap.bmp")).at("bits"), 24);
        EXPECT_EQ(pillow(at("rgbmap.bmp")).rgb, through(im.rows, map));
    }
    // With "rgb:" an index past the colormap is black.
    Image im(QENG_COLOR_BUILD_MAP, 8, 1, 4, 1);
    im.rows = {0, 1, 2, 200};
    im.colormap({{{10, 20, 30}}, {{40, 50, 60}}, {{70, 80, 90}}});
    write(im, "past.bmp", optest::Args().flag("rgb:"));
    EXPECT_EQ(pillow(at("past.bmp")).rgb, (Bytes{10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 0}));
}

// The coded rows of the format's examples, and the end codes in both row orders.
TEST_F(WriteBmp, RunLengthRowsByteForByte) {
    // One small image and the run-length bytes expected for it. The entry count picks the code: 20
    // colours make an 8-bit file, 16 a 4-bit one. The rows of a case must have equal lengths,
    // because the width is taken from the first.
    struct Case {
        const char* what;
        std::vector<Bytes> rows;  // top first
        bool noflip;
        unsigned entries;
        std::vector<std::string> file;  // coded rows in file order
    };
    // Each string lists decimal byte values. A pair is a count and a value: "3 5 1 7" is three 5s
    // and one 7. "0 n" starts a literal of n pixels, padded to an even number of bytes, hence the
    // 0 after "0 3 1 2 3". Literals have at least three pixels, as "0 0" ends a row and "0 1" the
    // bitmap. At 4 bits a byte holds two pixels: 18 is 0x12, so "5 18" gives 1 2 1 2 1, and 115 is
    // 0x73.
    const Case cases[] = {
        {"run and one", {{5, 5, 5, 7}}, false, 20, {"3 5 1 7 0 1"}},
        {"literal", {{1, 2, 3, 4}}, false, 20, {"0 4 1 2 3 4 0 1"}},
        {"one then run", {{9, 4, 4}}, false, 20, {"1 9 2 4 0 1"}},
        {"odd literal", {{1, 2, 3, 9, 9}}, false, 20, {"0 3 1 2 3 0 2 9 0 1"}},
        {"two rows", {{5, 5, 5, 7}, {1, 2, 3, 4}}, false, 20, {"0 4 1 2 3 4 0 0", "3 5 1 7 0 1"}},
        {"two rows noflip", {{5, 5, 5, 7}, {1, 2, 3, 4}}, true, 20, {"3 5 1 7 0 0", "0 4 1 2 3 4 0 1"}},
        {"4-bit run", {{1, 2, 1, 2, 1}}, false, 16, {"5 18 0 1"}},
        {"4-bit literal", {{1, 2, 3, 4, 5}}, false, 16, {"0 5 18 52 80 0 0 1"}},
        {"4-bit pair", {{7, 3}}, false, 16, {"2 115 0 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned w = unsigned(c.rows[0].size()), h = unsigned(c.rows.size());
        Image im(QENG_COLOR_BUILD_MAP, 8, 1, w, h);
        for (const Bytes& r : c.rows) im.rows.insert(im.rows.end(), r.begin(), r.end());
        im.colormap(colours(c.entries));
        optest::Args args;
        args.flag("compress:");
        if (c.noflip) args.flag("noflip:");
        write(im, "rle.bmp", args);
        std::string out;
        // The judge prints the coded rows in file order, one line each. That order is bottom row
        // first unless "noflip:" was given, so "two rows" expects the second input row before the
        // first.
        ASSERT_EQ(testsupport::run(judge() + " rows " + at("rle.bmp"), &out), 0);
        std::string want;
        for (const auto& line : c.file) want += line + "\n";
        EXPECT_EQ(out, want);
        // A file written top row first has to be read with the same flag, or the rows would come
        // back upside down.
        const Read r = read_bmp(entry("filename:s", {at("rle.bmp").c_str()}) + (c.noflip ? entry("noflip:", {}) : Words{}));
        EXPECT_EQ(r.bytes, im.rows);
    }
}

TEST_F(WriteBmp, WindowsStreamsAndPipes) {
    Image im(QENG_COLOR_GRAY_LINEAR, 8, 1, 30, 12);
    im.rows = noise(30 * 12, 3);
    // A window wider than the image is cropped to it.
    QEngWin win{5, 2, 100, 4};
    write(im, "win.bmp", optest::Args().raw(entry("window:wi", {&win})));
    const auto f = fields(at("win.bmp"));
    EXPECT_EQ(f.at("width"), 25);
    EXPECT_EQ(f.at("height"), 4);
    const Read r = read_bmp(entry("filename:s", {at("win.bmp").c_str()}));
    // Output pixel (x, y) is input pixel (x + 5, y + 2), so the first byte read back is input byte
    // 2 * 30 + 5 = 65.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 25; ++x)
            ASSERT_EQ(int(r.bytes[std::size_t(y * 25 + x)]), int(im.rows[std::size_t((y + 2) * 30 + x + 5)]));
    // The same image written by name is the reference for both stream cases below.
    write(im, "plain.bmp");
    const Bytes plain = testsupport::read_file(at("plain.bmp"));
    // A stream that already holds bytes: the header goes where the stream stands.
    {
        const int fd = open(at("held.bmp").c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
        ASSERT_GE(fd, 0);
        // Leaves the descriptor standing at offset 10, so writing from offset 0 would destroy
        // these bytes, and the comparison below would show it.
        ASSERT_EQ(::write(fd, "0123456789", 10), 10);
        int d = fd;
        testing::internal::CaptureStderr();
        const optest::Outcome o = optest::run(optest::Op("writebmp", optest::Args().raw(entry("fd:i", {&d})).flag("debug:")),
                                              im.input(), 5);
        const std::string trace = testing::internal::GetCapturedStderr();
        close(fd);
        EXPECT_TRUE(o.ok()) << o.message;
        // A regular file could seek, but this one does not stand at its start, and the trace must
        // say that seeking is off.
        EXPECT_NE(trace.find("QEngWriteBmp: Seeking No\n"), std::string::npos) << trace;
        Bytes want = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
        want.insert(want.end(), plain.begin(), plain.end());
        EXPECT_EQ(testsupport::read_file(at("held.bmp")), want);
    }
    // A pipe cannot seek: the file is written whole at the end.
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        Bytes got;
        // The pipe is drained on a thread of its own, so that a file larger than the pipe's buffer
        // could not block the run. The loop ends when read returns 0, which needs the write end
        // closed.
        std::thread reader([&] {
            unsigned char buf[4096];
            ssize_t n;
            while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.insert(got.end(), buf, buf + n);
        });
        int d = fds[1];
        const optest::Outcome o = optest::run(optest::Op("writebmp", optest::Args().raw(entry("fd:i", {&d}))), im.input(), 7);
        // The write end is closed before the join, otherwise the reader would wait for more bytes
        // for ever. got is looked at only after the join, so the two threads never use it
        // together.
        close(fds[1]);
        reader.join();
        close(fds[0]);
        EXPECT_TRUE(o.ok()) << o.message;
        EXPECT_EQ(got, plain);
    }
}

TEST_F(WriteBmp, RefusalsAndAnImageThatStopsShort) {
    struct Case {
        const char* what;
        int photometry;
        unsigned bits, parts;
        int interleave;
        const char* model;  // colormap model, or null for none
        unsigned entries;
        // A switch for this test, not an argument of writebmp: "both" passes the two kinds of
        // window together, "wide" makes the image 70000 pixels wide and asks for an OS/2 file.
        const char* flag;
        const char* message;
    };
    const Case cases[] = {
        {"grey 2 bits", QENG_COLOR_GRAY_LINEAR, 2, 1, QENG_INTERLEAVE_SCANLINE, nullptr, 0, nullptr,
         "QE-04: QEngWriteBmp: Input image must be 1, 4, or 8 bits/pixel when grayscale."},
        {"RGB 16 bits", QENG_COLOR_SRGB, 16, 3, QENG_INTERLEAVE_SCANLINE, nullptr, 0, nullptr,
         "QE-04: QEngWriteBmp: Input image must be 8 bits/pixel/seperation when rgb."},
        {"RGB by pixels", QENG_COLOR_SRGB, 8, 3, QENG_INTERLEAVE_PIXEL, nullptr, 0, nullptr,
         "QE-04: QEngWriteBmp: Input image must scanline interleaved."},
        {"map 4 bits", QENG_COLOR_BUILD_MAP, 4, 1, QENG_INTERLEAVE_SCANLINE, "sRGB", 4, nullptr,
         "QE-04: QEngWriteBmp: Input image must be 8 bits/pixel when mapped."},
        {"map without colormap", QENG_COLOR_BUILD_MAP, 8, 1, QENG_INTERLEAVE_SCANLINE, nullptr, 0, nullptr,
         "QE-09: QEngWriteBmp: Can't get colormap table."},
        {"map in Lab", QENG_COLOR_BUILD_MAP, 8, 1, QENG_INTERLEAVE_SCANLINE, "cielab", 4, nullptr,
         "QE-04: QEngWriteBmp: Colormap must be in sRGB."},
        {"map of 300", QENG_COLOR_BUILD_MAP, 8, 1, QENG_INTERLEAVE_SCANLINE, "sRGB", 300, nullptr,
         "QE-04: QEngWriteBmp: A colormap of 300 entries does not fit a bitmap palette."},
        {"Lab", QENG_COLOR_CIELAB, 8, 3, QENG_INTERLEAVE_SCANLINE, nullptr, 0, nullptr,
         "QE-04: QEngWriteBmp: Input image must be grayscale, sRGB, or buildmap."},
        {"both windows", QENG_COLOR_GRAY_LINEAR, 8, 1, QENG_INTERLEAVE_SCANLINE, nullptr, 0, "both",
         "QE-02: QEngWriteBmp: Can't specify both window and fwindow."},
        {"OS/2 too wide", QENG_COLOR_GRAY_LINEAR, 8, 1, QENG_INTERLEAVE_SCANLINE, nullptr, 0, "wide",
         "QE-04: QEngWriteBmp: An OS/2 bitmap holds at most 65535 x 65535 pixels (70000x2)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool wide = c.flag && std::string(c.flag) == "wide";
        // 70000 is past 65535, the largest size that the 16-bit width field of an OS/2 header can
        // hold.
        Image im(c.photometry, c.bits, c.parts, wide ? 70000 : 8, 2);
        im.h.interleave = c.interleave;
        // The interleave has just been replaced, so the byte counts from the constructor may no
        // longer fit; line_bytes below sizes the rows from the new ones.
        EXPECT_GT(QEngHeaderFillInBytes(im.get()), 0);
        im.rows.assign(optest::line_bytes(im.h) * 2, 0);
        if (c.model) im.colormap(colours(c.entries), c.model);
        optest::Args args;
        args.text("filename:s", at("no.bmp"));
        QEngWin win{0, 0, 2, 2};
        QEngFWin fwin{0, 0, 0.5, 0.5};
        if (c.flag && std::string(c.flag) == "both") args.raw(entry("window:wi", {&win}) + entry("fwindow:wf", {&fwin}));
        if (wide) args.flag("ostwo:");
        const optest::Outcome o = optest::run(optest::Op("writebmp", args), im.input(), 0);
        // Every case must be refused at init, before a row is taken, and with its own message, so
        // a case stopped by some other check fails too.
        EXPECT_EQ(o.init, -1);
        EXPECT_EQ(o.message, c.message);
    }
    Image one(QENG_COLOR_GRAY_LINEAR, 8, 1, 8, 2);
    one.rows.assign(16, 0);
    // The next two runs cover the number of inputs: none at all, then the same image twice.
    const optest::Outcome none = optest::run(optest::Op("writebmp", optest::Args().text("filename:s", at("no.bmp"))),
                                             std::vector<optest::Input>{}, 0);
    EXPECT_EQ(none.message, "QE-120: QEngWriteBmp:  Requires input headers.");
    const optest::Outcome two = optest::run(optest::Op("writebmp", optest::Args().text("filename:s", at("no.bmp"))),
                                            {one.input(), one.input()}, 0);
    EXPECT_EQ(two.message, "QE-120: QEngWriteBmp:  Expected 1 headers but got 2.");

    // The image stops after 3 of 10 rows: the end call says the file is incomplete.
    Image im(QENG_COLOR_GRAY_LINEAR, 8, 1, 8, 10);
    // Only 24 bytes of rows are given while the header still promises 10 lines of 8.
    im.rows.assign(8 * 3, 9);
    optest::Input cut = im.input();
    testing::internal::CaptureStderr();
    const optest::Outcome o = optest::run(optest::Op("writebmp", optest::Args().text("filename:s", at("cut.bmp"))), cut, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    // Taking the three rows is no error in itself; that the rest is missing is known only at the
    // end, so process succeeds and end returns 0. The message is looked for on stderr.
    EXPECT_EQ(o.process, 1);
    EXPECT_EQ(o.end, 0);
    EXPECT_NE(err.find("QE-08: QEngWriteBmp: The image ended after 3 of 10 rows; the file is incomplete."), std::string::npos)
        << err;
    const auto f = fields(at("cut.bmp"));
    EXPECT_EQ(f.at("imagesize"), 0);  // the sizes are filled in only by a complete file
}

TEST_F(WriteBmp, AllocationFailures) {
    // 17 colours give an 8-bit palette file, which "compress:" can code, so the two passes walk
    // the allocations of plain and of run-length output.
    Image im(QENG_COLOR_BUILD_MAP, 8, 1, 20, 9);
    im.rows = noise(20 * 9, 5, 17);
    im.colormap(colours(17));
    for (const char* flag : {"", "compress:"}) {
        SCOPED_TRACE(flag);
        optest::Args args;
        args.text("filename:s", at("walk.bmp"));
        if (*flag) args.flag(flag);
        const optest::Walk w = optest::walk_allocations(optest::Op("writebmp", args), {im.input()}, 4);
        EXPECT_TRUE(w.completed);
        // Without this check a walk in which no allocation ever failed would pass as well.
        EXPECT_GT(w.failed, 0);
    }
}

}  // namespace
