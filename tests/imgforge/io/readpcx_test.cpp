// readpcx against pcxtoppm and Pillow: files of ppmtopcx (-8bit, -24bit, 1 bit, four
// 1-bit planes, -palette) and ImageMagick (PCX:, -type Palette, -type Grayscale) read as
// RGB with "rgb:" as pcxtoppm and Pillow read them and without it as Pillow's raw indices;
// windows from row 10 on; the header fields; runs across the reader's read-ahead blocks; files of the judge script (values below 16
// keep the header's palette, four 8-bit planes); the refusals; no file left in the
// temporary folder; every allocation failing in turn.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "io_runner.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"

namespace {

using iotest::Bytes;
using iotest::Words;
using iotest::entry;
using iotest::operator+;

// Tests the readpcx operator by decoding PCX files and comparing header fields, bytes and messages
// with other decoders or with values computed here. The files come from command-line converters,
// from a Python script or from bytes put together in the test. read_pcx drives the operator from
// init through draining to end and hands back plain copies, so assertions run after the state is
// gone. Colour results arrive scanline-interleaved and pass through interleaved() before they meet
// pixel-ordered references. Damaged files are expected to fail in init, since the data are decoded
// there and not in process.
std::string judge() { return iotest::judge_script("pcx_judge.py"); }

struct Read {
    // process changes only when a run is drained, so after a refused init it still reads 1. Check
    // init first.
    int init = 0, process = 1;
    std::string message;
    QEngGenericHeader h{};
    std::map<std::string, std::string> origin;  // "Origin" and "Hints" fields
    Bytes bytes;
};

Read read_pcx(const std::string& file, Words more = {}) {
    Read r;
    Words args = entry("file:s", {file.c_str()}) + more;
    args.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    r.init = QEngCallInitByName("readpcx", args.data(), &st);
    if (st == nullptr) return r;
    if (r.init == 1) {
        QEngHeaderStruct* h = st->outHeaders[0];
        // The copy outlives the state, so its pointer to the parameter list is cleared. The
        // parameters are read through h, the state's own header, while that still exists.
        std::memcpy(&r.h, h, sizeof r.h);
        r.h.rest = nullptr;
        // A parameter the header lacks leaves no map entry, and a later origin.at() on it throws
        // and fails the test.
        for (const char* f : {"comment", "pcxVersion", "encoding", "hres", "vres", "reserved", "num_planes", "color_or_gray"})
            if (const char* v = QEHdrGetHeaderParam(h->rest, "Origin", f)) r.origin[f] = v;
        for (const char* f : {"fx", "fy", "fwidth", "fheight"})
            if (const char* v = QEHdrGetHeaderParam(h->rest, "Hints", f)) r.origin[f] = v;
        iotest::ReadResult d;
        iotest::drain(st, d);
        r.process = d.process;
        r.message = d.message;
        r.bytes = d.bytes;
    } else {
        r.message = iotest::message_of(st);
    }
    // The end call must follow the copies above, which read from the live state. It also runs
    // after a refused init that left a state behind.
    EXPECT_EQ(QEngCallEnd(st), 1);
    return r;
}

// Scanline-interleaved parts as interleaved pixels.
Bytes interleaved(const Read& r) {
    // Part p of row y starts at (y * parts + p) * w in the source. With w = 37 and 3 parts, part 1
    // of pixel (3, 10) moves from byte 31 * 37 + 3 = 1150 to byte (10 * 37 + 3) * 3 + 1 = 1120.
    // This holds for one byte per sample; with a single part the bytes stay as they are.
    const unsigned w = r.h.dims[0], parts = r.h.imageParts;
    Bytes out(r.bytes.size());
    for (std::size_t y = 0; y < r.h.dims[1]; ++y)
        for (unsigned p = 0; p < parts; ++p)
            for (unsigned x = 0; x < w; ++x) out[(y * w + x) * parts + p] = r.bytes[(y * parts + p) * w + x];
    return out;
}

Bytes joined(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Cuts the text header off a PPM by keeping the last n bytes, whatever the header's length. n is
// clamped to the size, so a short or empty file gives a mismatch and not an iterator before the
// beginning.
Bytes tail(const Bytes& b, std::size_t n) { return Bytes(b.end() - long(std::min(n, b.size())), b.end()); }

class ReadPcx : public optest::EngineTest {
protected:
    // A fatal failure in SetUp keeps the test body from running, so a missing tool is reported by
    // name and not as a decoding error.
    void SetUp() override {
        optest::EngineTest::SetUp();
        for (const char* tool : {"convert", "ppmtopcx", "pcxtoppm", "pnmcolormap"})
            ASSERT_TRUE(testsupport::have_tool(tool)) << testsupport::missing_judge(tool);
    }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    // kind is both the script's argument and the file stem. The script also leaves the expected
    // samples in a .expect file beside the PCX for the kinds used here. A failed run is recorded,
    // but the path is still returned.
    std::string make(const std::string& kind) const {
        std::string log;
        EXPECT_EQ(testsupport::run(judge() + " make " + kind + " " + at(kind + ".pcx"), &log), 0) << log;
        return at(kind + ".pcx");
    }
    // Each test gets its own fixture object and so its own folder, which lets tests reuse names
    // such as out.pcx.
    testsupport::TempDir dir_;
};

TEST_F(ReadPcx, ReadsAsPcxtoppmAndPillow) {
    const std::string d = dir_.path().string();
    // in.ppm comes first because the others derive from it. The colour counts suit the formats: 12
    // colours fit the 16 codes of four 1-bit planes, and 200 fit one 8-bit plane.
    ASSERT_EQ(testsupport::run("cd " + d + " && convert -size 37x23 plasma:fractal -seed 3 -depth 8 in.ppm && convert in.ppm -colors 12 -depth 8 few.ppm && "
                               "convert in.ppm -colors 200 many.ppm && convert in.ppm -threshold 50% -type bilevel bw.pbm && "
                               "pnmcolormap all few.ppm > pal.ppm 2>/dev/null"),
              0);
    struct Source {
        const char* what;
        const char* command;  // makes out.pcx
        unsigned planes;      // of the file
    };
    // planes is what the file's header must say, not the number of parts delivered: few.ppm
    // becomes four 1-bit planes but reads as one part of indices without "rgb:".
    const Source sources[] = {
        {"ppmtopcx -8bit", "ppmtopcx -8bit many.ppm", 1},
        {"ppmtopcx -24bit", "ppmtopcx -24bit in.ppm", 3},
        {"ppmtopcx four 1-bit planes", "ppmtopcx few.ppm", 4},
        {"ppmtopcx 1 bit", "ppmtopcx bw.pbm", 1},
        {"ppmtopcx -palette", "ppmtopcx -palette=pal.ppm few.ppm", 4},
        {"ImageMagick PCX:", "convert in.ppm PCX:-", 3},
        {"ImageMagick palette", "convert in.ppm -colors 50 -type Palette PCX:-", 1},
        {"ImageMagick grey", "convert in.ppm -colorspace gray -type Grayscale PCX:-", 3},
    };
    for (const Source& s : sources) {
        SCOPED_TRACE(s.what);
        ASSERT_EQ(testsupport::run("cd " + d + " && " + s.command + " > out.pcx 2>/dev/null && pcxtoppm out.pcx > out.ppm 2>/dev/null"), 0);
        std::string log;
        ASSERT_EQ(testsupport::run(judge() + " decode " + at("out.pcx") + " " + at("pil"), &log), 0) << log;
        const Bytes txt_bytes = testsupport::read_file(at("pil.txt"));
        std::istringstream txt(std::string(txt_bytes.begin(), txt_bytes.end()));
        std::string mode;
        int pw = 0, ph = 0;
        txt >> mode >> pw >> ph;
        const Bytes pil_raw = testsupport::read_file(at("pil.raw")), pil_rgb = testsupport::read_file(at("pil.rgb"));
        // Pillow's RGB size, 37 * 23 * 3 = 2553 bytes, tells how much of the PPM is pixels.
        const Bytes netpbm = tail(testsupport::read_file(at("out.ppm")), pil_rgb.size());

        const Read rgb = read_pcx(at("out.pcx"), entry("rgb:", {}));
        ASSERT_EQ(rgb.init, 1) << rgb.message;
        ASSERT_EQ(rgb.process, 1) << rgb.message;
        EXPECT_EQ(int(rgb.h.dims[0]), pw);
        EXPECT_EQ(int(rgb.h.dims[1]), ph);
        EXPECT_EQ(rgb.h.photometry, QENG_COLOR_RGB_LINEAR);
        EXPECT_EQ(rgb.h.interleave, QENG_INTERLEAVE_SCANLINE);
        EXPECT_EQ(interleaved(rgb), netpbm) << optest::first_difference(interleaved(rgb), netpbm);
        EXPECT_EQ(interleaved(rgb), pil_rgb);

        const Read plain = read_pcx(at("out.pcx"));
        ASSERT_EQ(plain.process, 1) << plain.message;
        // In Pillow's mode "1" the raw bytes are 0 or 255, while the reader's set value may be
        // another nonzero number, so both are brought to 0 and 255.
        if (mode == "1") {
            Bytes spread = plain.bytes;
            for (auto& v : spread) v = v ? 255 : 0;
            EXPECT_EQ(spread, pil_raw);
        } else {
            EXPECT_EQ(interleaved(plain), pil_raw);
        }
        // Without "rgb:" a palette file yields its indices as a single grey part, so only files
        // Pillow calls RGB keep the RGB photometry.
        EXPECT_EQ(plain.h.photometry, mode == "RGB" ? QENG_COLOR_RGB_LINEAR : QENG_COLOR_GRAY_LINEAR);
        EXPECT_EQ(plain.origin.at("num_planes"), std::to_string(s.planes));
        EXPECT_EQ(plain.origin.at("pcxVersion"), "5");
        EXPECT_EQ(plain.origin.at("comment"), "This was a PCX file");

        // A window from row 10 on is the whole reading's rows 10 onwards, columns 3 to 22.
        QEngWin win{3, 10, 20, 13};
        const Read part = read_pcx(at("out.pcx"), entry("window:wi", {&win}) + entry("rgb:", {}));
        ASSERT_EQ(part.process, 1) << part.message;
        Bytes want;
        const Bytes whole = interleaved(rgb);
        // Row 10 contributes bytes (370 + 3) * 3 = 1119 up to, but not including, (370 + 23) * 3 =
        // 1179, which is 60 bytes or 20 pixels. Rows 10 to 22 reach the image's last row.
        for (int y = 10; y < 23; ++y) want.insert(want.end(), whole.begin() + (y * 37 + 3) * 3, whole.begin() + (y * 37 + 23) * 3);
        EXPECT_EQ(interleaved(part), want);
    }
}

TEST_F(ReadPcx, JudgeFiles) {
    // Values below 16: the palette after the data is not used; the header's 16 entries are.
    const std::string low = make("low");
    const Bytes expect = testsupport::read_file(low + ".expect");
    const Read raw = read_pcx(low);
    ASSERT_EQ(raw.process, 1) << raw.message;
    EXPECT_EQ(raw.bytes, expect);
    const Read rgb = read_pcx(low, entry("rgb:", {}));
    ASSERT_EQ(rgb.process, 1) << rgb.message;
    Bytes want;
    // The header palette maps i to (16i, 255 - 16i, 5i), so index 15 must read as 240, 15, 75.
    // Colours from the palette after the data would differ and show up here.
    for (unsigned char i : expect) want.insert(want.end(), {static_cast<unsigned char>(i * 16), static_cast<unsigned char>(255 - i * 16),
                                                            static_cast<unsigned char>(i * 5)});
    EXPECT_EQ(interleaved(rgb), want);
    EXPECT_EQ(raw.origin.at("hres"), "150");
    EXPECT_EQ(raw.origin.at("vres"), "75");
    EXPECT_EQ(raw.origin.at("reserved"), "7");
    EXPECT_EQ(raw.origin.at("color_or_gray"), "2");
    EXPECT_EQ(raw.origin.at("encoding"), "1");
    // Four 8-bit planes: whole rows are read, three planes delivered.
    const std::string four = make("fourplanes");
    const Read r4 = read_pcx(four);
    ASSERT_EQ(r4.process, 1) << r4.message;
    EXPECT_EQ(r4.h.imageParts, 3u);
    EXPECT_EQ(r4.bytes, testsupport::read_file(four + ".expect"));
    // Hints: the fractional window; its rows are those of the pixel window it makes.
    QEngFWin f{0.25, 0.5, 0.5, 0.75};
    const Read hinted = read_pcx(four, entry("fwindow:wf", {&f}) + entry("hints:", {}));
    ASSERT_EQ(hinted.process, 1) << hinted.message;
    EXPECT_EQ(hinted.origin.at("fy"), "0.500000");
    EXPECT_EQ(hinted.origin.at("fheight"), "0.750000");
    EXPECT_EQ(hinted.h.dims[0], 3u);  // x = 1.75 -> 1, width 3.0 -> 3
    EXPECT_EQ(hinted.h.dims[1], 1u);  // y = 2.0 -> 2, height 2.75 -> 2, cut to 1
}

TEST_F(ReadPcx, Refusals) {
    // Builds a 128-byte PCX header. Two-byte fields are little-endian, and the window's lower
    // corner stays 0, so the upper corner holds width - 1 and height - 1. That is why a height of
    // 65536 still fits, as 255, 255.
    auto header = [](int manufacturer, int version, int bits, int planes, int bpl, int w, int h) {
        Bytes b(128, 0);
        b[0] = static_cast<unsigned char>(manufacturer);
        b[1] = static_cast<unsigned char>(version);
        b[2] = 1;
        b[3] = static_cast<unsigned char>(bits);
        b[8] = static_cast<unsigned char>((w - 1) & 255);
        b[9] = static_cast<unsigned char>((w - 1) >> 8);
        b[10] = static_cast<unsigned char>((h - 1) & 255);
        b[11] = static_cast<unsigned char>((h - 1) >> 8);
        b[65] = static_cast<unsigned char>(planes);
        b[66] = static_cast<unsigned char>(bpl & 255);
        b[67] = static_cast<unsigned char>(bpl >> 8);
        return b;
    };
    struct Case {
        const char* what;
        Bytes file;
        const char* message;
    };
    // Each header breaks one rule and keeps the rest valid, so the message shows which check
    // fired. In "data cut", 0xC5 1 is a run of five ones and 2 is a literal, giving 6 of the 4 * 4
    // = 16 bytes.
    const Case cases[] = {
        {"manufacturer 11", header(11, 5, 8, 1, 4, 4, 4),
         "QE-04: This is not a pcx file.\n\tManufacturer=11 version=5 hres=0 vres=0\n\twith (4,4)\n"},
        {"version 1", header(10, 1, 8, 1, 4, 4, 4), "QE-04: This is not a pcx file.\n\tManufacturer=10 version=1 hres=0 vres=0\n\twith (4,4)\n"},
        {"no planes", header(10, 5, 8, 0, 4, 4, 4), "QE-04: The PCX file has 0 planes (1 to 4 are read)."},
        {"five planes", header(10, 5, 8, 5, 4, 4, 4), "QE-04: The PCX file has 5 planes (1 to 4 are read)."},
        {"3 bits", header(10, 5, 3, 1, 4, 4, 4), "QE-04:  Can't unmap 3 bits per pixel."},
        {"4 bits in 4 planes", header(10, 5, 4, 4, 4, 4, 4), "QE-04:  Can't unmap 16 bits per pixel."},
        {"short lines", header(10, 5, 8, 1, 3, 4, 4), "QE-04: The PCX file's 3 bytes per line cannot hold 4 pixels of 8 bits."},
        {"short header", Bytes(100, 10), "QE-08: Can't read the PCX header."},
        // 65535 x 4 bytes a row, 65536 rows: 2^34 bytes asked of a 128-byte file.
        {"no data", header(10, 5, 8, 4, 65535, 65535, 65536), "QE-08: The PCX data end after 0 of 17179607040 bytes."},
        {"data cut", joined(header(10, 5, 8, 1, 4, 4, 4), {0xC5, 1, 2}), "QE-08: The PCX data end after 6 of 16 bytes."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::write_file(dir_ / "bad.pcx", c.file);
        const Read r = read_pcx(at("bad.pcx"));
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    // 0xD0 is 0xC0 plus a count of 16, so one run fills all four rows of the 4 x 4 image and
    // crosses their ends.
    testsupport::write_file(dir_ / "ok.pcx", joined(header(10, 5, 8, 1, 4, 4, 4), {0xD0, 9}));
    // Columns 1 to 4 are asked of an image whose last column is 3. The same file then reads whole,
    // which shows that the window alone was refused.
    QEngWin outside{1, 1, 4, 2};
    EXPECT_EQ(read_pcx(at("ok.pcx"), entry("window:wi", {&outside})).message, "QE-02: Specified cropping window is out of range.");
    const Read ok = read_pcx(at("ok.pcx"));
    EXPECT_EQ(ok.bytes, Bytes(16, 9));
    EXPECT_EQ(read_pcx(at("missing.pcx")).message, "QE-05: Unable to open PCX file.");
}

// A file of 600 kB in one-, two- and many-byte runs and literals, with a run's escape as the
// last byte of each 64 kB the reader reads ahead and a last run past the image's end:
// decoded as pcxtoppm decodes it and as the runs say.
TEST_F(ReadPcx, RunsAcrossReadAheadBlocks) {
    const int w = 1000, h = 600;
    Bytes file(128, 0);
    // The corner bytes are 231, 3 for 999 and 87, 2 for 599, low byte first.
    const unsigned char head[] = {10, 5, 1, 8, 0, 0, 0, 0, (w - 1) & 255, (w - 1) >> 8, (h - 1) & 255, (h - 1) >> 8};
    std::memcpy(file.data(), head, sizeof head);
    file[65] = 1;
    file[66] = w & 255;
    file[67] = w >> 8;
    Bytes want;
    std::uint32_t seed = 7;
    // The comma operator first advances the seed, then returns 15 of its upper bits. The fixed
    // start makes the same file on each run.
    const auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
    const std::size_t total = std::size_t(w) * h, block = std::size_t(1) << 16;
    while (want.size() < total) {
        const std::size_t at = file.size() % block;
        // At a block's last byte a run is forced, so its escape ends one block and its value opens
        // the next. At the byte before that a literal is forced, because a two-byte run there
        // would step over the last position.
        const bool run = at == block - 1 || (at != block - 2 && next() % 3 != 0);
        if (run) {
            // Most counts are 1 or 2, which keeps the file large. When r is a multiple of 50 the
            // count is r % 64: 50 gives 50, 100 gives 36, and 1600 gives 0, a run that adds no
            // pixel. The count stays within the escape's six low bits.
            const unsigned r = next(), count = r % 50 == 0 ? r % 64 : 1 + r % 2;
            const unsigned char v = static_cast<unsigned char>(next());
            file.insert(file.end(), {static_cast<unsigned char>(0xC0 | count), v});
            want.insert(want.end(), count, v);
        } else {
            // A literal must stay below 0xC0, or a decoder would take it for a run's escape.
            const unsigned char v = static_cast<unsigned char>(next() % 0xC0);
            file.push_back(v);
            want.push_back(v);
        }
    }
    // Drops what the last run wrote beyond the image; the loop ended at total or more, so this
    // never pads.
    want.resize(total);
    ASSERT_GT(file.size(), 6 * block);
    // The marker 12 and 768 palette bytes end the file. Entry i is (i, i, i), so pcxtoppm's red
    // sample equals the index and can be compared with the raw reading.
    file.push_back(12);
    for (int i = 0; i < 256; ++i) file.insert(file.end(), 3, static_cast<unsigned char>(i));
    testsupport::write_file(dir_ / "runs.pcx", file);

    const Read r = read_pcx(at("runs.pcx"));
    ASSERT_EQ(r.process, 1) << r.message;
    EXPECT_EQ(r.bytes, want) << optest::first_difference(r.bytes, want);
    ASSERT_EQ(testsupport::run("pcxtoppm " + at("runs.pcx") + " > " + at("runs.ppm") + " 2>/dev/null"), 0);
    const Bytes netpbm = tail(testsupport::read_file(at("runs.ppm")), total * 3);
    Bytes grey(total);
    for (std::size_t i = 0; i < total; ++i) grey[i] = netpbm[3 * i];
    EXPECT_EQ(r.bytes, grey) << optest::first_difference(r.bytes, grey);
}

// The decoded rows live in a file that is gone from its folder as soon as it is open.
TEST_F(ReadPcx, LeavesNoTemporaryFile) {
    const std::string file = make("fourplanes");
    // A folder of its own, apart from dir_, so that the PCX file made above does not count as a
    // leftover.
    testsupport::TempDir temp;
    const char* saved = std::getenv("QENG_TEMP");
    // The value is copied because setenv may invalidate the pointer getenv returned.
    const std::string keep = saved != nullptr ? saved : "";
    setenv("QENG_TEMP", temp.path().c_str(), 1);
    Words args = entry("file:s", {file.c_str()});
    args.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    ASSERT_EQ(QEngCallInitByName("readpcx", args.data(), &st), 1);
    // Checked while the state is still open and before process runs, so the rows must be readable
    // from a file that no longer has a name.
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
    EXPECT_EQ(QEngCallProcess(st), 1);
    EXPECT_EQ(st->outChunks[0]->lines, 3);
    EXPECT_EQ(QEngCallEnd(st), 1);
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
    if (saved != nullptr)
        setenv("QENG_TEMP", keep.c_str(), 1);
    else
        unsetenv("QENG_TEMP");
}

TEST_F(ReadPcx, AllocationFailures) {
    // make() runs while the operation is being described, before the walk starts. The "rgb:" flag
    // brings the palette conversion into the walk as well.
    const optest::Op op("readpcx", optest::Args().text("file:s", make("low")).flag("rgb:"));
    const optest::Walk w = optest::walk_allocations(op, {}, 0);
    EXPECT_TRUE(w.completed);
    // A walk in which no allocation failed would have tested nothing.
    EXPECT_GT(w.failed, 0);
}

}  // namespace
