// writepnm judged by netpbm: every form's file passes pamfile, netpbm reads back the
// samples written (grey, RGB, bitmaps in both forms, lines wider than their pixels), and
// readpnm reads them back equal; the exact headers and text rows; the refusals; a write that
// fails; every allocation failing in turn.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "optest.h"
#include "qeng_color.h"
#include "writer_runner.h"

namespace {

using iotest::Bytes;
using iotest::entry;
using iotest::operator+;

// Fixture that needs the three netpbm tools. If one is missing, the fatal check in SetUp keeps the
// test body from running.
class WritePnm : public optest::EngineTest {
protected:
    void SetUp() override {
        optest::EngineTest::SetUp();
        for (const char* tool : {"pamfile", "pamtopnm", "pnmtopnm"})
            ASSERT_TRUE(testsupport::have_tool(tool)) << testsupport::missing_judge(tool);
    }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    testsupport::TempDir dir_;
};

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The rows of a raster without their line padding (1 bit: packed).
Bytes pixels_of(const wtest::Raster& r, std::size_t row_bytes) {
    Bytes out;
    for (unsigned y = 0; y < r.h.dims[1]; ++y)
        out.insert(out.end(), r.data.begin() + long(y * r.line_bytes), r.data.begin() + long(y * r.line_bytes + row_bytes));
    return out;
}

TEST_F(WritePnm, NetpbmReadsWhatIsWritten) {
    struct Case {
        const char* what;
        unsigned bits, parts;
        int photometry;
        unsigned width;
        bool ascii;
        // Besides being the expected first two bytes of the file, this is part of the output name,
        // so each case writes a file of its own.
        const char* magic;
        const char* pamfile;  // what pamfile says of the file
    };
    // The six cases cover P1 to P6. A bitmap width of 21 fills 2 bytes and 5 bits, so the last
    // byte of a row has 3 spare bits to deal with.
    const Case cases[] = {
        {"grey binary", 8, 1, QENG_COLOR_GRAY_LINEAR, 37, false, "P5", "PGM raw, 37 by 11  maxval 255"},
        {"grey text", 8, 1, QENG_COLOR_GRAY_LINEAR, 37, true, "P2", "PGM plain, 37 by 11  maxval 255"},
        {"RGB binary", 8, 3, QENG_COLOR_RGB_LINEAR, 29, false, "P6", "PPM raw, 29 by 11  maxval 255"},
        {"sRGB text", 8, 3, QENG_COLOR_SRGB, 29, true, "P3", "PPM plain, 29 by 11  maxval 255"},
        {"bitmap binary", 1, 1, QENG_COLOR_GRAY_LINEAR, 21, false, "P4", "PBM raw, 21 by 11"},
        {"bitmap text", 1, 1, QENG_COLOR_GRAY_LINEAR, 21, true, "P1", "PBM plain, 21 by 11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wtest::Raster r(c.bits, c.parts, c.width, 11, c.photometry);
        // Lines four bytes wider than their pixels: the pad is not written.
        const std::size_t row = c.bits == 1 ? (c.width + 7) / 8 : std::size_t(c.width) * c.parts;
        r.h.bytesPerLine[0] = unsigned(row + 4);
        r.line_bytes = row + 4;
        r.data.resize(r.line_bytes * 11);
        // The pattern runs through the padding as well, so a writer that let pad bytes into the
        // file would shift or spoil the rows. The k / 13 term keeps the values from simply
        // repeating every 256 bytes.
        for (std::size_t k = 0; k < r.data.size(); ++k) r.data[k] = static_cast<unsigned char>(k * 7 + k / 13);
        const std::string file = at(std::string("out") + c.magic);
        const auto w = wtest::write("writepnm", entry("filename:s", {file.c_str()}) + (c.ascii ? entry("ascii:", {}) : iotest::Words{}), r, 4);
        ASSERT_EQ(w.init, 1) << w.message;
        ASSERT_EQ(w.process, 1) << w.message;
        EXPECT_EQ(w.end, 1);
        std::string info;
        ASSERT_EQ(testsupport::run("pamfile '" + file + "'", &info), 0) << info;
        EXPECT_NE(info.find(c.pamfile), std::string::npos) << info;
        const Bytes written = testsupport::read_file(file);
        EXPECT_EQ(text_of(written).substr(0, 2), c.magic);
        // Netpbm's raw form of the file: its rows are ours (bitmaps inverted).
        ASSERT_EQ(testsupport::run("pamtopnm '" + file + "' | pnmtopnm > '" + file + ".raw'"), 0);
        const Bytes raw = testsupport::read_file(file + ".raw");
        const Bytes want = pixels_of(r, row);
        // Guards the subtraction below: with less data than expected, the start of the copy would
        // lie before the buffer.
        ASSERT_GE(raw.size(), want.size());
        // The pixels are the last bytes of the file, so netpbm's header can be skipped without
        // parsing it.
        Bytes got(raw.end() - long(want.size()), raw.end());
        if (c.bits == 1) {
            // In a PBM file a 1 bit is black, while the raster's 1 is white, so the bits are
            // turned back before comparing.
            for (auto& b : got) b = static_cast<unsigned char>(~b);
            // The spare bits are cleared on both sides because a text bitmap cannot carry them.
            // For width 21 the shift is 24 - 21 = 3, which gives the mask F8 and keeps the upper 5
            // bits of the last byte.
            for (std::size_t y = 0; y < 11; ++y) got[y * row + row - 1] &= static_cast<unsigned char>(0xFF << (row * 8 - c.width));
            Bytes masked = want;
            for (std::size_t y = 0; y < 11; ++y) masked[y * row + row - 1] &= static_cast<unsigned char>(0xFF << (row * 8 - c.width));
            EXPECT_EQ(got, masked);
        } else {
            EXPECT_EQ(got, want);
        }
        // Read back by readpnm: 8-bit text bitmaps come back as 0 and 255 bytes.
        const auto back = iotest::read_all("readpnm", entry("filename:s", {file.c_str()}));
        ASSERT_EQ(back.process, 1) << back.message;
        if (c.bits == 1 && c.ascii) {
            // One byte a pixel comes back here, 231 for 21 by 11, while the raster is packed.
            // Pixel 10 of a row is therefore looked up in byte 1 with a shift of 7 - 2 = 5.
            ASSERT_EQ(back.bytes.size(), std::size_t(c.width) * 11);
            for (std::size_t y = 0; y < 11; ++y)
                for (std::size_t x = 0; x < c.width; ++x)
                    EXPECT_EQ(back.bytes[y * c.width + x], (want[y * row + x / 8] >> (7 - x % 8)) & 1 ? 255 : 0);
        } else if (c.bits == 1) {
            // Only the expected side is masked, so readpnm must also return the spare bits as 0.
            Bytes masked = want;
            for (std::size_t y = 0; y < 11; ++y) masked[y * row + row - 1] &= static_cast<unsigned char>(0xFF << (row * 8 - c.width));
            EXPECT_EQ(back.bytes, masked);
        } else {
            EXPECT_EQ(back.bytes, want);
        }
    }
}

TEST_F(WritePnm, ExactHeadersAndTextRows) {
    wtest::Raster bits(1, 1, 4, 1, QENG_COLOR_GRAY_LINEAR);
    bits.data[0] = 0x60;  // 0110
    const std::string b1 = at("b1"), b4 = at("b4");
    ASSERT_EQ(wtest::write("writepnm", entry("filename:s", {b1.c_str()}) + entry("ascii:", {}), bits).process, 1);
    // A text bitmap has no maxval in its header, and its digits are the raster's bits inverted:
    // 0110 becomes 1 0 0 1, each after a space.
    EXPECT_EQ(text_of(testsupport::read_file(b1)), "P1\n4 1\n 1 0 0 1\n");
    ASSERT_EQ(wtest::write("writepnm", entry("filename:s", {b4.c_str()}), bits).process, 1);
    // The whole byte is inverted, spare bits included: 60 becomes 9F (hex), with the four unused
    // bits set to 1.
    EXPECT_EQ(text_of(testsupport::read_file(b4)), std::string("P4\n4 1\n") + "\x9f");
    wtest::Raster rgb(8, 3, 2, 1, QENG_COLOR_RGB_LINEAR);
    // The samples have one, two and three digits, so the text form shows its padding to three
    // columns.
    rgb.data = {0, 9, 10, 99, 100, 255};
    const std::string p3 = at("p3"), p6 = at("p6");
    ASSERT_EQ(wtest::write("writepnm", entry("filename:s", {p3.c_str()}) + entry("ascii:", {}), rgb).process, 1);
    EXPECT_EQ(text_of(testsupport::read_file(p3)), "P3\n2 1 255\n   0   9  10  99 100 255\n");
    ASSERT_EQ(wtest::write("writepnm", entry("filename:s", {p6.c_str()}), rgb).process, 1);
    // Compared as bytes because the first sample is 0, which would end a string literal.
    EXPECT_EQ(testsupport::read_file(p6), Bytes({'P', '6', '\n', '2', ' ', '1', ' ', '2', '5', '5', '\n', 0, 9, 10, 99, 100, 255}));
}

TEST_F(WritePnm, Refusals) {
    const std::string file = at("r.pnm");
    struct Case {
        const char* what;
        unsigned bits, parts, masks;
        int photometry;
        bool planar;
        const char* message;
    };
    // The number in the depth messages is the raster's own depth. One bit is an accepted depth,
    // but only for grey, so 1-bit RGB gets a message of its own.
    const Case cases[] = {
        {"CMYK", 8, 4, 0, QENG_COLOR_CMYK_LINEAR, false, "QE-04: Only supports gray or rgb images"},
        {"grey with a mask", 8, 1, 1, QENG_COLOR_GRAY_LINEAR, false, "QE-04: Only supports gray or rgb images"},
        {"planar RGB", 8, 3, 0, QENG_COLOR_RGB_LINEAR, true, "QE-04: Only supports pixel interleave images"},
        {"4-bit grey", 4, 1, 0, QENG_COLOR_GRAY_LINEAR, false, "QE-04: All image seps must be same bit-depth (4)"},
        {"16-bit RGB", 16, 3, 0, QENG_COLOR_RGB_LINEAR, false, "QE-04: All image seps must be same bit-depth (16)"},
        {"1-bit RGB", 1, 3, 0, QENG_COLOR_RGB_LINEAR, false, "QE-04: Bit-per-pixel only supported for gray"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wtest::Raster r(c.bits, c.parts, 5, 3, c.photometry, c.planar, c.masks);
        const auto w = wtest::write("writepnm", entry("filename:s", {file.c_str()}), r);
        EXPECT_EQ(w.init, -1);
        EXPECT_EQ(w.message, c.message);
    }
    wtest::Raster r(8, 1, 5, 3, QENG_COLOR_GRAY_LINEAR);
    // Five 8-bit grey pixels need 5 bytes, so a line length of 4 is one short and must be refused
    // before any row is read.
    r.h.bytesPerLine[0] = 4;
    EXPECT_EQ(wtest::write("writepnm", entry("filename:s", {file.c_str()}), r).message, "QE-04: 4 bytes a scanline cannot hold 5 pixels.");
    // A disk that takes nothing: the header's write fails.
    wtest::Raster ok(8, 1, 5, 3, QENG_COLOR_GRAY_LINEAR);
    // On Linux this device opens normally and fails writes for lack of space. Since init itself
    // returns -1, the header has to reach the device during init and not wait in a buffer for a
    // later call.
    const auto full = wtest::write("writepnm", entry("filename:s", {"/dev/full"}), ok);
    EXPECT_EQ(full.init, -1);
    EXPECT_EQ(full.message, "QE-08: Error writing PNM file.");
    iotest::Words none = entry("filename:s", {file.c_str()});
    // Closes the list with no input header in it, which is what the expected message complains
    // about.
    none.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    EXPECT_EQ(QEngCallInitByName("writepnm", none.data(), &st), -1);
    EXPECT_EQ(iotest::message_of(st), "QE-120: No input header supplied");
    // The failed init still leaves a state holding the message, so it is ended after the message
    // has been read.
    QEngCallEnd(st);
}

// The smart writer finds writepnm by the extension; scanline-interleaved RGB is brought to
// pixel interleave on the way.
TEST_F(WritePnm, ReachedByTheSmartWriter) {
    // The last argument makes the raster scanline-interleaved: a row is stored as 7 red bytes,
    // then 7 green, then 7 blue.
    wtest::Raster r(8, 3, 7, 5, QENG_COLOR_RGB_LINEAR, true);
    const std::string file = at("smart.pnm");
    const auto w = wtest::write("writeimage", entry("filename:s", {file.c_str()}), r);
    ASSERT_EQ(w.init, 1) << w.message;
    ASSERT_EQ(w.process, 1) << w.message;
    const Bytes written = testsupport::read_file(file);
    // The header is 11 bytes long, and the pixel comparison below starts at that offset, so it has
    // to match first.
    ASSERT_EQ(text_of(written).substr(0, 11), "P6\n7 5 255\n");
    // Builds the pixel-interleaved order from the planar lines: sample k of pixel x in row y lies
    // at (3y + k) * 7 + x, so row 1, blue, pixel 3 is byte 38.
    Bytes want;
    for (unsigned y = 0; y < 5; ++y)
        for (unsigned x = 0; x < 7; ++x)
            for (unsigned k = 0; k < 3; ++k) want.push_back(r.data[(y * 3 + k) * 7 + x]);
    EXPECT_EQ(Bytes(written.begin() + 11, written.end()), want);
}

// Fed whole, by 1, 7 and an odd count of lines, the file is the same: the model's.
TEST_F(WritePnm, EveryFeedWritesTheSameFile) {
    // 23 rows do not divide evenly by 7, so that feed ends with a short piece of 2 rows. A row is
    // 6 pixels of 3 bytes, the 18 used below.
    wtest::Raster r(8, 3, 6, 23, QENG_COLOR_RGB_LINEAR);
    for (const bool ascii : {false, true}) {
        SCOPED_TRACE(ascii ? "text" : "binary");
        std::string want = ascii ? "P3\n6 23 255\n" : "P6\n6 23 255\n";
        for (unsigned y = 0; y < 23; ++y) {
            for (unsigned k = 0; k < 18; ++k) {
                const unsigned v = r.data[y * 18 + k];
                if (!ascii) {
                    want += char(v);
                    continue;
                }
                char s[8];
                // A space and a width of 3 make each sample four characters, so 5 becomes three
                // spaces and the digit, and the buffer of 8 has room to spare.
                std::snprintf(s, sizeof s, " %3u", v);
                want += s;
            }
            if (ascii) want += '\n';
        }
        optest::Args a = optest::Args().text("filename:s", at("feeds.pnm"));
        if (ascii) a.flag("ascii:");
        // The file is read back inside the callback, since the feeds share one path and a later
        // run replaces the earlier file.
        optest::expect_feeds(optest::Op("writepnm", a), {optest::Input{r.get(), r.data}},
                             [&](const optest::Outcome&) { EXPECT_EQ(text_of(testsupport::read_file(at("feeds.pnm"))), want); });
    }
}

TEST_F(WritePnm, AllocationFailures) {
    // Text and binary output are walked separately, so allocations made for only one form are
    // reached too.
    for (const bool ascii : {false, true}) {
        wtest::Raster r(8, 3, 13, 9, QENG_COLOR_RGB_LINEAR);
        optest::Args a = optest::Args().text("filename:s", at("walk.ppm"));
        if (ascii) a.flag("ascii:");
        const optest::Walk w = optest::walk_allocations(optest::Op("writepnm", a), {optest::Input{r.get(), r.data}}, 4);
        EXPECT_TRUE(w.completed);
        // Completion alone would also hold if no allocation had been made to fail, so at least one
        // failure is demanded.
        EXPECT_GT(w.failed, 0);
    }
}

}  // namespace
