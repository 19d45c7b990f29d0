// readpnm against netpbm: files of pgmramp, pbmmake, pnmtopnm -plain, pamdepth and Pillow,
// every type, maxima 1, 15 and 255 and comments in the header and the text samples, read
// as netpbm reads them (pamdepth 255 | pamtopnm); the binary data's single whitespace byte;
// the sample refusals; the smart reader; every allocation failing in turn.
#include <gtest/gtest.h>

#include <string>

#include "io_runner.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_layout.h"

namespace {

using iotest::Bytes;
using iotest::entry;
using iotest::operator+;

// Each test gets its own temporary folder, and the helpers turn short names into paths inside it.
// Files that a test rewrites under one name, such as out.pnm or hand.pnm, therefore do not reach
// another test.
class ReadPnm : public optest::EngineTest {
protected:
    // The base class is set up first. A missing tool is a fatal failure here, and gtest then does
    // not run the test body, so no comparison runs without its judge.
    void SetUp() override {
        optest::EngineTest::SetUp();
        for (const char* tool : {"pgmramp", "pamdepth", "pamtopnm", "pbmmake", "pnmtopnm"})
            ASSERT_TRUE(testsupport::have_tool(tool)) << testsupport::missing_judge(tool);
    }
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    std::string write(const std::string& name, const std::string& text) const {
        testsupport::write_file(dir_ / name, Bytes(text.begin(), text.end()));
        return at(name);
    }
    // The argument list holds the raw pointer from c_str(), so the file string has to live until
    // read_all returns. As a reference parameter it does, even when the caller passes a temporary.
    static iotest::ReadResult read(const std::string& file) {
        return iotest::read_all("readpnm", entry("filename:s", {file.c_str()}));
    }
    testsupport::TempDir dir_;
};

// Netpbm's reading of a file as 8-bit samples: pamdepth 255, then the raw rows.
Bytes netpbm_samples(const std::string& file, int& width, int& height, int& channels) {
    std::string out;
    // The converted copy lies beside the input under the same name plus ".255". This is EXPECT and
    // not ASSERT because the function returns a value, which gtest's fatal checks do not allow.
    EXPECT_EQ(testsupport::run("pamdepth 255 '" + file + "' 2>/dev/null | pamtopnm > '" + file + ".255'"), 0);
    const Bytes all = testsupport::read_file(file + ".255");
    // "P5\n<w> <h>\n255\n" as pamtopnm writes it.
    std::size_t at = 0, fields = 0;
    // Starts as zeros, so a header that ends early gives a width or height of 0, which then fails
    // the size checks of the caller.
    int values[3] = {};
    // The second byte is the type digit: '6' means three samples per pixel. Any other type counts
    // as grey, which also covers bitmaps, since pamdepth 255 turns them into a grey map.
    channels = all.size() > 1 && all[1] == '6' ? 3 : 1;
    at = 3;
    // Each pass reads one number and then steps over the one separator behind it. For "P5\n3
    // 1\n255\n" the numbers start at 3, 5 and 7, and the last step leaves the position at 11, the
    // first sample. Skipping more whitespace there would eat samples of value 10 or 32.
    while (fields < 3 && at < all.size()) {
        int v = 0;
        while (at < all.size() && all[at] >= '0' && all[at] <= '9') v = v * 10 + (all[at++] - '0');
        values[fields++] = v;
        ++at;
    }
    width = values[0];
    height = values[1];
    return Bytes(all.begin() + long(at), all.end());
}

// Our samples as 8-bit ones: 1-bit rows spread to 0 and 255.
Bytes as_bytes(const iotest::ReadResult& r) {
    // Samples of 8 bits need no change. Only 1-bit rows are spread, so that both depths can be
    // compared with the same netpbm output.
    if (r.header.bitsPerSample[0] != 1) return r.bytes;
    Bytes out;
    // Rows are addressed by the header's bytes per line, so pad bits at the end of a row are
    // passed over. Pixel 10 is in byte 1 at bit 5, counted from the lowest. A set bit becomes 255,
    // as 1 is white here.
    const unsigned w = r.header.dims[0], lb = r.header.bytesPerLine[0];
    for (unsigned y = 0; y < r.header.dims[1]; ++y)
        for (unsigned x = 0; x < w; ++x) out.push_back((r.bytes[y * lb + x / 8] >> (7 - x % 8)) & 1 ? 255 : 0);
    return out;
}

// Each source is written by an outside tool and read twice, by netpbm and by readpnm, and the two
// results must agree in size, channels and samples. The expected values thus come from the file
// itself and not from a table.
TEST_F(ReadPnm, ReadsAsNetpbm) {
    ASSERT_EQ(testsupport::run(testsupport::python() + " -c \"import PIL\""), 0) << "Pillow is needed";
    const std::string d = dir_.path().string();
    struct Source {
        const char* what;
        const char* command;  // makes out.pnm
    };
    // The sizes are mostly odd and the types cover text and binary. Widths such as 21 and 13 leave
    // pad bits in a 1-bit row, and the maxima 1 and 15 make the reader scale its samples up to
    // 255.
    const Source sources[] = {
        {"pgmramp P5", "pgmramp -diagonal 37 23 > out.pnm"},
        {"pgmramp plain P2", "pgmramp -ellipse 41 9 | pnmtopnm -plain > out.pnm"},
        {"pamdepth 15 P5", "pgmramp -rect 33 17 | pamdepth 15 > out.pnm"},
        {"pamdepth 15 P2", "pgmramp -lr 30 5 | pamdepth 15 | pnmtopnm -plain > out.pnm"},
        {"P6", "pgmramp -lr 19 11 > a.pgm && pgmramp -tb 19 11 > b.pgm && rgb3toppm a.pgm b.pgm a.pgm > out.pnm"},
        {"P3 maximum 15", "pgmramp -lr 19 11 > a.pgm && pgmramp -tb 19 11 > b.pgm && rgb3toppm a.pgm b.pgm b.pgm | "
                          "pamdepth 15 | pnmtopnm -plain > out.pnm"},
        {"pbmmake P4 odd width", "pbmmake -gray 21 7 > out.pnm"},
        {"pbmmake P1", "pbmmake -gray 13 5 | pnmtopnm -plain > out.pnm"},
        {"P5 maximum 1", "pgmramp -lr 10 4 | pamdepth 1 | pamtopnm > out.pnm"},
        {"Pillow P6", "/usr/bin/python3 -c \"from PIL import Image; Image.radial_gradient('L').resize((29, 13)).convert('RGB')"
                      ".save('out.pnm', 'PPM')\""},
        {"Pillow P5", "/usr/bin/python3 -c \"from PIL import Image; Image.linear_gradient('L').resize((17, 6)).save('out.pnm', 'PPM')\""},
    };
    for (const Source& s : sources) {
        SCOPED_TRACE(s.what);
        // The folder change happens inside the shell and leaves the test's own working folder
        // alone. Each source overwrites the out.pnm of the one before, so the whole comparison has
        // to be finished within one pass.
        ASSERT_EQ(testsupport::run("cd " + d + " && " + s.command + " 2>/dev/null"), 0);
        int w = 0, h = 0, ch = 0;
        const Bytes want = netpbm_samples(at("out.pnm"), w, h, ch);
        const auto r = read(at("out.pnm"));
        ASSERT_EQ(r.init, 1) << r.message;
        ASSERT_EQ(r.process, 1) << r.message;
        EXPECT_EQ(int(r.header.dims[0]), w);
        EXPECT_EQ(int(r.header.dims[1]), h);
        EXPECT_EQ(int(r.header.imageParts), ch);
        // A bitmap is expected as linear grey too. Only its depth differs, which as_bytes evens
        // out.
        EXPECT_EQ(r.header.photometry, ch == 3 ? QENG_COLOR_RGB_LINEAR : QENG_COLOR_GRAY_LINEAR);
        EXPECT_EQ(r.header.interleave, QENG_INTERLEAVE_PIXEL);
        EXPECT_EQ(as_bytes(r), want) << optest::first_difference(as_bytes(r), want);
        // Chunks of up to 8 rows, the last marked.
        ASSERT_FALSE(r.chunks.empty());
        // A picture lower than 8 rows comes as one chunk of its own height: the 4-row source gives
        // 4, the 23-row one gives 8 first.
        EXPECT_EQ(r.chunks.front().lines, std::min(h, 8));
        EXPECT_TRUE(r.chunks.back().flags & QENG_CHUNK_LAST);
    }
}

// The text forms, comments, the single whitespace byte and the pad bits, written by hand.
TEST_F(ReadPnm, HandWrittenFiles) {
    // The expected rows are bytes as the reader delivers them: one per sample at 8 bits, packed
    // eight pixels to a byte when bits is 1.
    struct Case {
        const char* what;
        std::string file;
        unsigned bits, parts;
        Bytes rows;
    };
    // Samples are scaled by 255 / maximum, so 8 of 15 becomes 136. In P1 and P4 a 1 is black, so
    // "0110" reads 255 0 0 255. The P4 row F0 00 inverts to 0F FF, and with 10 pixels the last 6
    // bits are cleared, giving 0F C0. Strings holding zero bytes are built with an explicit
    // length, as a plain literal would end at the first one.
    const Case cases[] = {
        {"P2 with a comment line, maximum 15", "P2\n# made by hand\n3 1\n15\n0 8 15\n", 8, 1, {0, 136, 255}},
        {"P1 digits without blanks", "P1\n4 1\n0110\n", 8, 1, {255, 0, 0, 255}},
        {"comments inside tokens and the text samples", "P2 #a\n2#b\n 2\n#c\n255\n10 # d\n 255 0\n#e\n 7", 8, 1, {10, 255, 0, 7}},
        {"P5, one blank before the data", std::string("P5 3 1 255 ") + "\x0a\x20\x09", 8, 1, {10, 32, 9}},
        {"P5, a line feed before the data", std::string("P5\n2 2\n255\n") + "\n\n\x01\x02", 8, 1, {10, 10, 1, 2}},
        {"P6, maximum 1", std::string("P6 2 1 1\n") + std::string("\x01\x00\x01\x00\x01\x00", 6), 8, 3, {255, 0, 255, 0, 255, 0}},
        {"P4 inverted, the pad bits zero", std::string("P4\n10 2\n") + std::string("\xF0\x00\x0F\xFF", 4), 1, 1, {0x0F, 0xC0, 0xF0, 0x00}},
        {"P3 ended by the end of the file", "P3 1 1 255 1 2 3", 8, 3, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = read(write("hand.pnm", c.file));
        ASSERT_EQ(r.init, 1) << r.message;
        ASSERT_EQ(r.process, 1) << r.message;
        EXPECT_EQ(r.header.bitsPerSample[0], c.bits);
        EXPECT_EQ(r.header.imageParts, c.parts);
        EXPECT_EQ(r.bytes, c.rows);
    }
}

// Header faults must stop the reader at init, while faults in the samples can only show once rows
// are read, so those files pass init and fail in process.
TEST_F(ReadPnm, Refusals) {
    struct Case {
        const char* what;
        std::string file;
        int init;
        const char* message;
    };
    // A run of 32 digits is the shortest one tested as too long for a number. The 31-digit file
    // after the loop is the other side of that limit.
    const std::string digits32(32, '1');
    // A width or height that is not a number is reported as 0, like a real zero. The width
    // 2147483647 fits an int by itself, but three samples per pixel make a row of 6442450941
    // bytes, which does not.
    const Case cases[] = {
        {"empty", "", -1, "QE-08: Can't read PNM type"},
        {"not P", "Q5 1 1 255\n", -1, "QE-04: Token before P-header (Q)"},
        {"type 7", "P7\nWIDTH 1\n", -1, "QE-04: Unknown type of PNM (P7)"},
        {"no width", "P5\n# nothing\n", -1, "QE-08: Can't read PNM width"},
        {"width 0", "P5 0 1 255\n", -1, "QE-04: Invalid PNM width (0)"},
        {"height not a number", "P5 1 x 255\n", -1, "QE-04: Invalid PNM height (0)"},
        {"no maximum", "P2 1 1", -1, "QE-08: Can't read PNM maxSample"},
        {"maximum 0", "P5 1 1 0\n", -1, "QE-04: Invalid PNM maxSample (0)"},
        {"16-bit maximum", "P5 1 1 65535\n\0\0", -1, "QE-04: Invalid PNM maxSample (65535)"},
        {"rows too long", "P6 2147483647 1 255\n", -1, "QE-04: Invalid PNM width (2147483647)"},
        {"short binary data", "P5 4 4 255\nabc", 1, "QE-121: Failed to read incoming chunk"},
        {"binary sample above the maximum", "P5 2 1 15\n\x0f\x10", 1, "QE-121: Failed to read incoming chunk"},
        {"text sample above the maximum", "P2 2 1 15\n15 16\n", 1, "QE-121: Failed to read incoming chunk"},
        {"text sample above 255", "P3 1 1 255\n1 2 256\n", 1, "QE-121: Failed to read incoming chunk"},
        {"P1 digit 2", "P1 2 1\n12\n", 1, "QE-121: Failed to read incoming chunk"},
        {"32 digits", "P2 1 1 255\n" + digits32 + "\n", 1, "QE-121: Failed to read incoming chunk"},
        {"short text", "P2 2 2 255\n1 2 3\n", 1, "QE-121: Failed to read incoming chunk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = read(write("bad.pnm", c.file));
        EXPECT_EQ(r.init, c.init);
        // The process result says something only for a file that was accepted at init.
        if (c.init == 1) {
            EXPECT_EQ(r.process, 0);
        }
        EXPECT_EQ(r.message, c.message);
    }
    // 31 digits are a number (of value past 255: refused as a sample, not as a run).
    const auto r = read(write("d31.pnm", "P2 1 1 255\n" + std::string(30, '0') + "7\n"));
    // Thirty zeros and a 7 are 31 characters with the value 7, so the length of the run alone does
    // not refuse it and the sample is within the maximum.
    EXPECT_EQ(r.process, 1) << r.message;
    EXPECT_EQ(r.bytes, Bytes{7});
    const auto missing = read(at("missing.pnm"));
    EXPECT_EQ(missing.init, -1);
    EXPECT_EQ(missing.message, "QE-05: Can't open PNM file.");
}

// The smart reader finds readpnm through the file-format table.
TEST_F(ReadPnm, ReachedByTheSmartReader) {
    // The picture is written with the sample bytes 1 to 6 directly behind the header, so a reader
    // that starts one byte off would show it in the result.
    const std::string file = write("smart.ppm", std::string("P6\n2 1\n255\n") + "\x01\x02\x03\x04\x05\x06");
    const auto r = iotest::read_all("readimage", entry("filename:s", {file.c_str()}));
    ASSERT_EQ(r.init, 1) << r.message;
    ASSERT_EQ(r.process, 1) << r.message;
    EXPECT_EQ(r.bytes, (Bytes{1, 2, 3, 4, 5, 6}));
}

// Runs the binary and the text path separately, since they read their samples in different ways
// and may allocate differently.
TEST_F(ReadPnm, AllocationFailures) {
    for (const char* text : {"P6 5 20 255\n", "P2 5 20 15\n"}) {
        std::string file = text;
        // A 5 x 20 P6 needs exactly 300 bytes. The P2 needs only 100 numbers, so the other 200
        // stay behind the picture. The remainder by 16 keeps each text sample within the maximum
        // of 15.
        for (int i = 0; i < 300; ++i) file += text[1] == '6' ? std::string(1, char(i)) : std::to_string(i % 16) + " ";
        const optest::Op op("readpnm", optest::Args().text("filename:s", write("walk.pnm", file)));
        const optest::Walk w = optest::walk_allocations(op, {}, 0);
        EXPECT_TRUE(w.completed);
        // Without this check a walk in which no allocation was ever made to fail would pass and
        // prove nothing.
        EXPECT_GT(w.failed, 0);
    }
}

}  // namespace
