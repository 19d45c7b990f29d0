// readascii and writeascii: the reader's cases as one table (header forms, interleave
// words, rounding and clipping with their warnings, depths, scale lists, windows, raw mask
// values, short data, sizes past the engine's limits); round trips writeascii ->
// readascii of 1- to 32-bit images in both interleaves with the printed values judged by
// numpy.loadtxt; the selection forms; records read back by Python's csv module; the
// writer's refusals; every allocation failing in turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "optest.h"
#include "qeng_color.h"
#include "qeng_sortpack.h"
#include "qeng_textimage.h"

namespace {

using optest::Bytes;

class TextImage : public optest::EngineTest {
protected:
    std::string at(const std::string& name) const { return (dir_ / name).string(); }
    testsupport::TempDir dir_;
};

// A "#F" entry: the values' addresses, kept for the whole test program.
optest::Args reals(const char* spec, std::vector<double> values) {
    static std::deque<double> kept;
    optest::Words w{reinterpret_cast<QEngWord>(spec)};
    for (double v : values) {
        kept.push_back(v);
        w.push_back(reinterpret_cast<QEngWord>(&kept.back()));
    }
    w.push_back(0);
    return optest::Args(w);
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct Read {
    int init = 0, process = 1;
    std::string message, warnings;
    QEngGenericHeader header{};
    Bytes rows;
};

// Runs readascii over a file until it has the scanlines its header announces.
Read read_text(const std::string& file, optest::Args args = {}) {
    Read r;
    args.text("file:s", file);
    optest::Words argv = args.words();
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    testing::internal::CaptureStderr();
    r.init = QEngCallInitByName("readascii", argv.data(), &st);
    if (r.init == 1) {
        r.header = *reinterpret_cast<QEngGenericHeader*>(st->outHeaders[0]);
        r.header.rest = nullptr;
        for (int got = 0, turns = 0; got < int(r.header.dims[1]) && turns < 100000; ++turns) {
            r.process = QEngCallProcess(st);
            if (r.process != 1) break;
            const QEngChunk c = *st->outChunks[0];
            EXPECT_EQ(c.flags & QENG_CHUNK_LAST, 0);
            if (c.lines > 0) r.rows.insert(r.rows.end(), c.data, c.data + c.bytes);
            got += c.lines;
        }
    }
    r.warnings = testing::internal::GetCapturedStderr();
    const char* m = st != nullptr ? QEngGetErrorMsg(st) : nullptr;
    r.message = m != nullptr ? m : "";
    if (st != nullptr) {
        EXPECT_EQ(QEngCallEnd(st), 1);
    }
    return r;
}

struct ReadCase {
    const char* what;
    std::string text;
    optest::Args args;
    int result;               // init, or the failing process call's
    const char* message;      // when it fails
    unsigned width, height, parts;
    int interleave;
    int colour;
    unsigned line_bytes;
    std::vector<int> rows;    // the stored bytes
    const char* warning;      // a text the warnings hold, or null for none
};

const std::string too_long(63, 'x');
const std::string ran_out =
    "QE-04: QEngReadAscii: Ran out of data on line                                       1 when expecting 2 scanlines. \n";

std::vector<ReadCase> read_cases() {
    return {
        {"3 x 2 grey", "3 2\n0 1 2\n253 254 255\n", {}, 1, nullptr, 3, 2, 1, QENG_INTERLEAVE_SCANLINE, QENG_COLOR_GRAY_LINEAR, 3,
         {0, 1, 2, 253, 254, 255}, nullptr},
        {"4 1 3 0 0, srgb, pixel", "4 1 3 0 0\nsrgb\npixel\n1 2 3 4 5 6 7 8 9 10 11 12", {}, 1, nullptr, 4, 1, 3,
         QENG_INTERLEAVE_PIXEL, QENG_COLOR_SRGB, 12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, nullptr},
        {"nine bytes a line counted as 10", "3 1 3 0 0\nsrgb\npixel\n1 2 3 4 5 6 7 8 9", {}, 1, nullptr, 3, 1, 3,
         QENG_INTERLEAVE_PIXEL, QENG_COLOR_SRGB, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 0}, nullptr},
        {"PIXELS alone: default colour", "1 1 3 0 0\nPIXELS\n7 8 9", {}, 1, nullptr, 1, 1, 3, QENG_INTERLEAVE_PIXEL,
         QENG_COLOR_RGB_LINEAR, 2 + 2, {7, 8, 9, 0}, nullptr},
        {"Scanline after a keyword, CR LF ends", "2 1 3 0 0\r\nrgblinear\r\nScanline\r\n1 2 3 4 5 6", {}, 1, nullptr, 2, 1, 3,
         QENG_INTERLEAVE_SCANLINE, QENG_COLOR_RGB_LINEAR, 6, {1, 2, 3, 4, 5, 6}, nullptr},
        {"frame refused", "1 1 3 0 0\nframe\n1 2 3", {}, -1, "QE-02: QEngReadAscii: Can only support scanline/pixel interleave.",
         0, 0, 0, 0, 0, 0, {}, nullptr},
        {"a 63-character first line", too_long + "\n1", {}, -1, "QE-08: QEngReadAscii: Could not get first line of data.",
         0, 0, 0, 0, 0, 0, {}, nullptr},
        {"a 63-character second line", "1 1 3 0 0\n" + too_long + "\n", {}, -1,
         "QE-08: QEngReadAscii: Could not get second line of data.", 0, 0, 0, 0, 0, 0, {}, nullptr},
        {"a 63-character third line", "1 1 3 0 0\nsrgb\n" + too_long + "\n", {}, -1,
         "QE-08: QEngReadAscii: Could not get third line of data.", 0, 0, 0, 0, 0, 0, {}, nullptr},
        {"values on line 2", "1 1 3 0 0\n1 2 3\n", {}, -1,
         "QE-09: If more than 1 sep specified, then you need \nto give color space and interleave.\n"
         "QEngReadAscii: Cannot support overbite (yet).\n",
         0, 0, 0, 0, 0, 0, {}, nullptr},
        {"one number", "3\n", {}, -1, "QE-04: QEngReadAscii: Cannot find dimensions of data.", 0, 0, 0, 0, 0, 0, {}, nullptr},
        {"all parts 0", "3 2 0 0 0\n", {}, -1, "QE-04: QEngReadAscii: Invalid image parts found.", 0, 0, 0, 0, 0, 0, {}, nullptr},
        {"254.5 and 254.4 round", "2 1\n254.5 254.4\n", {}, 1, nullptr, 2, 1, 1, QENG_INTERLEAVE_SCANLINE,
         QENG_COLOR_GRAY_LINEAR, 2, {255, 254}, nullptr},
        {"255.1 clipped", "1 1\n255.1\n", {}, 1, nullptr, 1, 1, 1, QENG_INTERLEAVE_SCANLINE, QENG_COLOR_GRAY_LINEAR, 1, {255},
         "QEngReadAscii: Warning - image intensity 255.100006 is out of range for 8 bits.\n"},
        {"-0.2 clipped", "1 1\n-0.2\n", {}, 1, nullptr, 1, 1, 1, QENG_INTERLEAVE_SCANLINE, QENG_COLOR_GRAY_LINEAR, 1, {0},
         "QEngReadAscii: Warning - image intensity -0.200000 is out of range - clipped to 0.0\n"},
        {"-0, +7, 1e2 and 25.", "4 1\n-0 +7 1e2 25.\n", {}, 1, nullptr, 4, 1, 1, QENG_INTERLEAVE_SCANLINE,
         QENG_COLOR_GRAY_LINEAR, 4, {0, 7, 100, 25}, nullptr},
        {"-0.0 without a warning", "1 1\n-0.0\n", {}, 1, nullptr, 1, 1, 1, QENG_INTERLEAVE_SCANLINE, QENG_COLOR_GRAY_LINEAR, 1,
         {0}, nullptr},
        {"bits 12: 16-bit units", "3 1\n4095 1 4096\n", optest::Args().ints("bits:i", {12}), 1, nullptr, 3, 1, 1,
         QENG_INTERLEAVE_SCANLINE, QENG_COLOR_GRAY_LINEAR, unsigned(QEngCalcBytesPerSep(12, 3)), {}, "range for 12 bits."},
        {"bits 32: the real's bits", "1 1\n1.5\n", optest::Args().ints("bits:i", {32}), 1, nullptr, 1, 1, 1,
         QENG_INTERLEAVE_SCANLINE, QENG_COLOR_GRAY_LINEAR, 4, {0, 0, 0xc0, 0x3f}, nullptr},
        {"bits 24 refused", "1 1\n1\n", optest::Args().ints("bits:i", {24}), -1,
         "QE-02: QEngReadAscii: Only supports 8, 16, or 32 bits/sample.", 0, 0, 0, 0, 0, 0, {}, nullptr},
        {"two scales on three parts", "1 1 3 0 0\nrgblinear\npixel\n10 10 10", reals("scale:#F", {2, 3}), 1,
         nullptr, 1, 1, 3, QENG_INTERLEAVE_PIXEL, QENG_COLOR_RGB_LINEAR, 4, {20, 30, 30, 0}, nullptr},
        {"four scales refused", "1 1 3 0 0\nrgblinear\npixel\n1 1 1", reals("scale:#F", {1, 1, 1, 1}), -1,
         "QE-02: QEngReadAscii: invalid number of scale parameters.", 0, 0, 0, 0, 0, 0, {}, nullptr},
        {"window clipped", "3 2\n1 2 3\n4 5 6\n", optest::Args().ints("window:wi", {1, 1, 5, 1}), 1, nullptr, 2, 1, 1,
         QENG_INTERLEAVE_SCANLINE, QENG_COLOR_GRAY_LINEAR, 2, {5, 6},
         "QEngReadAscii: Warning - the specified window is too wide so we must clip.\n"},
        {"window at x = W refused", "3 2\n1 2 3\n4 5 6\n", optest::Args().ints("window:wi", {3, 0, 1, 1}), -1,
         "QE-02: QEngReadAscii: Window position lies outside of image.", 0, 0, 0, 0, 0, 0, {}, nullptr},
        {"negative window refused", "3 2\n1 2 3\n4 5 6\n", optest::Args().ints("window:wi", {0, 0, -2, 1}), -1,
         "QE-02: QEngReadAscii: Window values must not be negative.", 0, 0, 0, 0, 0, 0, {}, nullptr},
        {"mask values raw", "1 1 3 1 0\nrgblinear\npixel\n10 10 10 300", reals("scale:#F", {2}), 1, nullptr, 1,
         1, 4, QENG_INTERLEAVE_PIXEL, QENG_COLOR_RGB_LINEAR, 4, {20, 20, 20, 255}, "range for 8 bits."},
        {"one value short", "3 2\n1 2 3\n4 5\n", {}, -1, ran_out.c_str(), 3, 2, 1, QENG_INTERLEAVE_SCANLINE,
         QENG_COLOR_GRAY_LINEAR, 3, {1, 2, 3}, nullptr},
        {"a word among the values", "3 2\n1 2 3\n4 x 6\n", {}, -1, ran_out.c_str(), 3, 2, 1, QENG_INTERLEAVE_SCANLINE,
         QENG_COLOR_GRAY_LINEAR, 3, {1, 2, 3}, nullptr},
        {"width past the limits", "3000000000 1\n", {}, -1, nullptr, 0, 0, 0, 0, 0, 0, {}, nullptr},
        {"40 parts", "1 1 40 0 0\nrgblinear\npixel\n", {}, -1, nullptr, 0, 0, 0, 0, 0, 0, {}, nullptr},
        {"a line of 2^31 bytes", "2147483647 1 4 0 0\ncmyklinear\npixel\n", {}, -1, nullptr, 0, 0, 0, 0, 0, 0, {}, nullptr},
        {"28 bytes claiming rows of 3 GB", "389065060 2\n1 2\n", {}, -1,
         "QE-04: QEngReadAscii: Lines of 389065060 pixels and 1 parts pass the engine's limits.", 0, 0, 0, 0, 0, 0, {}, nullptr},
    };
}

TEST_F(TextImage, ReaderCaseTable) {
    // "bits 12" stores 4095, 1 and the clipped 4096 as 16-bit words.
    Bytes twelve(std::size_t(QEngCalcBytesPerSep(12, 3)));
    const std::int32_t v12[] = {4095, 1, 4095};
    QEngPackBits(v12, twelve.data(), 12, 3);
    for (const ReadCase& c : read_cases()) {
        SCOPED_TRACE(c.what);
        const std::string file = at("in.txt");
        std::ofstream(file, std::ios::binary) << c.text;
        const Read r = read_text(file, c.args);
        if (c.result == -1 && c.width == 0) {
            EXPECT_EQ(r.init, -1);
            if (c.message != nullptr) {
                EXPECT_EQ(r.message, c.message);
            } else {
                EXPECT_EQ(r.message.rfind("QE-04: QEngReadAscii: ", 0), 0u) << r.message;
            }
            continue;
        }
        ASSERT_EQ(r.init, 1) << r.message;
        EXPECT_EQ(r.process, c.result) << r.message;
        if (c.result != 1) {
            EXPECT_EQ(r.message, c.message);
        }
        EXPECT_EQ(r.header.dims[0], c.width);
        EXPECT_EQ(r.header.dims[1], c.height);
        EXPECT_EQ(r.header.imageParts + r.header.maskParts + r.header.extraParts, c.parts);
        EXPECT_EQ(r.header.interleave, c.interleave);
        EXPECT_EQ(r.header.photometry, c.colour);
        EXPECT_EQ(r.header.bytesPerLine[0] * (c.interleave == QENG_INTERLEAVE_PIXEL ? 1 : c.parts), c.line_bytes);
        const Bytes want = std::string(c.what) == "bits 12: 16-bit units" ? twelve : Bytes(c.rows.begin(), c.rows.end());
        EXPECT_EQ(r.rows, want);
        if (c.warning != nullptr) {
            EXPECT_NE(r.warnings.find(c.warning), std::string::npos) << r.warnings;
        } else {
            EXPECT_EQ(r.warnings.find("Warning"), std::string::npos) << r.warnings;
        }
    }
}

// An image of given samples, packed by the engine; the samples are kept for the judges.
struct Image {
    QEngGenericHeader h{};
    std::vector<std::int32_t> samples;  // row by row, in the order the text prints them
    Bytes rows;
};

Image make_image(unsigned bits, unsigned image, unsigned masks, unsigned omegas, unsigned w, unsigned hgt, int interleave) {
    Image im;
    const unsigned parts = image + masks + omegas;
    im.h = optest::raster(bits, parts, w, hgt, interleave);
    im.h.imageParts = image;
    im.h.maskParts = masks;
    im.h.extraParts = omegas;
    im.h.photometry = image == 3 ? QENG_COLOR_RGB_LINEAR : image == 4 ? QENG_COLOR_CMYK_LINEAR : QENG_COLOR_GRAY_LINEAR;
    const std::size_t line = optest::line_bytes(im.h);
    const bool pixel = interleave == QENG_INTERLEAVE_PIXEL;
    for (unsigned y = 0; y < hgt; ++y) {
        Bytes l(line);
        std::vector<std::int32_t> row(std::size_t(parts) * w);
        for (std::size_t k = 0; k < row.size(); ++k) {
            if (bits == 32) {
                const float f = float(k) * 0.75f - float(y) * 2.5f;
                std::memcpy(&row[k], &f, 4);
            } else {
                row[k] = std::int32_t((k * 2654435761u + y * 40503u) % (1ull << bits));
            }
        }
        if (pixel) {
            QEngPackBits(row.data(), l.data(), int(bits), row.size());
        } else {
            for (unsigned p = 0; p < parts; ++p)
                QEngPackBits(row.data() + std::size_t(p) * w, l.data() + std::size_t(p) * im.h.bytesPerLine[0], int(bits), w);
        }
        im.samples.insert(im.samples.end(), row.begin(), row.end());
        im.rows.insert(im.rows.end(), l.begin(), l.end());
    }
    return im;
}

// numpy.loadtxt of the printed text, past skip header lines, must equal the samples.
bool numpy_judges(const std::string& text_file, const std::string& samples_file, int skip, bool reals, int columns) {
    const std::string script =
        "import numpy as np,sys; t=np.loadtxt(sys.argv[1], skiprows=int(sys.argv[3]), ndmin=2); "
        "s=np.fromfile(sys.argv[2], dtype=np.float32 if sys.argv[4]=='1' else np.int32).reshape(-1, int(sys.argv[5])); "
        "ok = t.shape==s.shape and (np.allclose(t, s, atol=5e-7) if sys.argv[4]=='1' else (t==s).all()); "
        "print('shape', t.shape, s.shape) if not ok else None; sys.exit(0 if ok else 1)";
    std::string out;
    const int rc = testsupport::run(testsupport::python() + " -c \"" + script + "\" " + text_file + " " + samples_file + " " +
                                        std::to_string(skip) + " " + (reals ? "1" : "0") + " " + std::to_string(columns) + " 2>&1",
                                    &out);
    EXPECT_EQ(rc, 0) << out;
    return rc == 0;
}

TEST_F(TextImage, RoundTripsJudgedByNumpy) {
    struct Case {
        const char* what;
        unsigned bits, image, masks, omegas, w, h;
        int interleave;
    };
    const Case cases[] = {
        {"1-bit grey", 1, 1, 0, 0, 37, 3, QENG_INTERLEAVE_SCANLINE},
        {"8-bit RGB pixels", 8, 3, 0, 0, 5, 4, QENG_INTERLEAVE_PIXEL},
        {"8-bit RGB planes", 8, 3, 0, 0, 5, 4, QENG_INTERLEAVE_SCANLINE},
        {"12-bit grey", 12, 1, 0, 0, 7, 3, QENG_INTERLEAVE_SCANLINE},
        {"16-bit CMYK pixels", 16, 4, 0, 0, 3, 2, QENG_INTERLEAVE_PIXEL},
        {"32-bit reals", 32, 1, 0, 0, 4, 3, QENG_INTERLEAVE_SCANLINE},
        {"RGB with mask and omega", 8, 3, 1, 1, 4, 3, QENG_INTERLEAVE_PIXEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image im = make_image(c.bits, c.image, c.masks, c.omegas, c.w, c.h, c.interleave);
        const std::string text = at("image.txt"), samples = at("samples.bin");
        const optest::Outcome wr =
            optest::run(optest::Op("writeascii", optest::Args().text("file:s", text)), optest::Input{optest::hs(im.h), im.rows}, 2);
        ASSERT_TRUE(wr.ok()) << wr.message;
        testsupport::write_file(samples, Bytes(reinterpret_cast<const unsigned char*>(im.samples.data()),
                                               reinterpret_cast<const unsigned char*>(im.samples.data() + im.samples.size())));
        const unsigned parts = c.image + c.masks + c.omegas;
        EXPECT_TRUE(numpy_judges(text, samples, parts == 1 ? 1 : 3, c.bits == 32, int(parts * c.w)));
        const Read back = read_text(text, optest::Args().ints("bits:i", {int(c.bits)}));
        ASSERT_EQ(back.init, 1) << back.message;
        EXPECT_EQ(back.process, 1) << back.message;
        EXPECT_EQ(back.header.imageParts, c.image);
        EXPECT_EQ(back.header.maskParts, c.masks);
        EXPECT_EQ(back.header.extraParts, c.omegas);
        EXPECT_EQ(back.header.interleave, c.interleave);
        // The reader pads pixel lines to an even byte count: compare the samples.
        const std::size_t line = back.header.bytesPerLine[0] * (c.interleave == QENG_INTERLEAVE_PIXEL ? 1 : parts);
        ASSERT_EQ(back.rows.size(), line * c.h);
        std::vector<std::int32_t> got(im.samples.size());
        for (unsigned y = 0; y < c.h; ++y) {
            const unsigned char* src = back.rows.data() + y * line;
            std::int32_t* dst = got.data() + std::size_t(y) * parts * c.w;
            if (c.interleave == QENG_INTERLEAVE_PIXEL)
                QEngUnpackBits(src, dst, int(c.bits), std::size_t(parts) * c.w);
            else
                for (unsigned p = 0; p < parts; ++p)
                    QEngUnpackBits(src + p * back.header.bytesPerLine[0], dst + std::size_t(p) * c.w, int(c.bits), c.w);
        }
        EXPECT_EQ(got, im.samples);
    }
}

TEST_F(TextImage, SelectionForms) {
    Image im = make_image(8, 3, 1, 1, 10, 4, QENG_INTERLEAVE_PIXEL);
    struct Case {
        const char* what;
        optest::Args args;
        const char* header;  // the header text; the value lines follow
        int part;            // the part the values are of, -1 all
    };
    const Case cases[] = {
        {"sep 2: green", optest::Args().ints("sep:i", {2}), "10 4 1 0 0 \ngraylinear\npixel\n", 1},
        {"mask", optest::Args().flag("mask:"), "10 4 0 1 0 \ngraylinear\npixel\n", 3},
        {"omega 1", optest::Args().ints("omega:i", {1}), "10 4 0 0 1 \ngraylinear\npixel\n", 4},
        {"dot", optest::Args().flag("dot:"), "40 4 5 \n", 0},
        {"noHeader", optest::Args().flag("noHeader:"), "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = at("sel.txt"), samples = at("sel.bin");
        const optest::Outcome wr = optest::run(optest::Op("writeascii", optest::Args(c.args).text("file:s", text)),
                                               optest::Input{optest::hs(im.h), im.rows}, 3);
        ASSERT_TRUE(wr.ok()) << wr.message;
        const std::string printed = text_of(testsupport::read_file(text));
        EXPECT_EQ(printed.substr(0, std::strlen(c.header)), c.header);
        std::vector<std::int32_t> want;
        for (std::size_t k = 0; k < im.samples.size(); ++k)
            if (c.part < 0 || int(k % 5) == c.part) want.push_back(im.samples[k]);
        testsupport::write_file(samples, Bytes(reinterpret_cast<const unsigned char*>(want.data()),
                                               reinterpret_cast<const unsigned char*>(want.data() + want.size())));
        const int skip = int(std::count(c.header, c.header + std::strlen(c.header), '\n'));
        EXPECT_TRUE(numpy_judges(text, samples, skip, false, c.part < 0 ? 50 : 10));
    }
}

TEST_F(TextImage, RecordsReadByCsv) {
    optest::HeaderPtr h = optest::info_header({"n:i", "tag:4c", "pair:2ff", "three:iii"}, 4 + 4 + 32 + 12 + 3);
    h->dims[1] = 3;
    const std::size_t size = 55;
    Bytes rows(size * 3, 0);
    for (int r = 0; r < 3; ++r) {
        unsigned char* p = rows.data() + size * std::size_t(r);
        const std::int32_t n = -7 + r * 1000;
        std::memcpy(p, &n, 4);
        std::memcpy(p + 4, r == 1 ? "ab\0d" : "wxyz", 4);
        for (int k = 0; k < 4; ++k) {
            const double d = 0.5 * k - r;
            std::memcpy(p + 8 + 8 * k, &d, 8);
        }
        for (int k = 0; k < 3; ++k) {
            const std::int32_t v = k * r;
            std::memcpy(p + 40 + 4 * k, &v, 4);
        }
    }
    const std::string text = at("records.txt");
    const optest::Outcome wr = optest::run(optest::Op("writeascii", optest::Args().text("file:s", text).text("sepchar:s", ";")),
                                           optest::Input{h.get(), rows, size}, 2);
    ASSERT_TRUE(wr.ok()) << wr.message;
    std::string out;
    const std::string script =
        "import csv,sys; [print('|'.join(r)) for r in csv.reader(open(sys.argv[1], newline=''), delimiter=';')]";
    ASSERT_EQ(testsupport::run(testsupport::python() + " -c \"" + script + "\" " + text, &out), 0) << out;
    EXPECT_EQ(out,
              "-7|wxyz|0.000000|0.500000|1.000000|1.500000|0|0|0\n"
              "993|ab|-1.000000|-0.500000|0.000000|0.500000|0|1|2\n"
              "1993|wxyz|-2.000000|-1.500000|-1.000000|-0.500000|0|2|4\n");
}

TEST_F(TextImage, WriterRefusals) {
    Image im = make_image(8, 3, 0, 0, 4, 2, QENG_INTERLEAVE_PIXEL);
    Image deep = make_image(8, 1, 0, 0, 2, 2, QENG_INTERLEAVE_SCANLINE);
    deep.h.bitsPerSample[0] = 24;
    deep.h.bytesPerLine[0] = 6;
    deep.rows.assign(12, 0);
    struct Case {
        const char* what;
        optest::Args args;
        Image* image;
        const char* message;
    };
    const Case cases[] = {
        {"mask without a mask part", optest::Args().flag("mask:"), &im,
         "QE-02: QEngWriteAscii: no mask in image, but -mask option invoked."},
        {"sep 0 prints nothing", optest::Args().ints("sep:i", {0}), &im, "QE-02: QEngWriteAscii: invalid sep value given."},
        {"sep past the parts", optest::Args().ints("sep:i", {4}), &im, "QE-02: QEngWriteAscii: invalid sep value given."},
        {"two selections", optest::Args().ints("sep:i", {1}).flag("mask:"), &im,
         "QE-02: QEngWriteAscii: you can only choose 1: -mask, -sep, or -omega."},
        {"a scale of 0", reals("scale:#F", {1, 0}), &im, "QE-02: QEngWriteAscii: Cannot have a scale of 0.0."},
        {"four scales", reals("scale:#F", {1, 1, 1, 1}), &im,
         "QE-02: QEngWriteAscii: invalid number of scale parameters."},
        {"negative window", optest::Args().ints("window:wi", {-1, 0, 2, 2}), &im,
         "QE-02: QEngWriteAscii: Window values must not be negative."},
        {"24 bits after the header", optest::Args(), &deep, "QE-04: QEngWriteAscii: Only supports 1 through 16, or 32 bits/sample."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string text = at("refused.txt");
        const optest::Outcome r = optest::run(optest::Op("writeascii", optest::Args(c.args).text("file:s", text)),
                                              optest::Input{optest::hs(c.image->h), c.image->rows}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    EXPECT_EQ(text_of(testsupport::read_file(at("refused.txt"))), "2 2 \n");
}

TEST_F(TextImage, EveryAllocationFailing) {
    Image im = make_image(8, 3, 0, 0, 5, 4, QENG_INTERLEAVE_PIXEL);
    optest::walk_allocations(optest::Op("writeascii", optest::Args().text("file:s", at("walk.txt"))),
                             {optest::Input{optest::hs(im.h), im.rows}}, 2);
    const std::string file = at("walk_in.txt");
    std::ofstream(file) << "2 2 3 0 0\nrgblinear\npixel\n1 2 3 4 5 6\n7 8 9 10 11 12\n";
    optest::walk_allocations(optest::Op("readascii", optest::Args().text("file:s", file)), {}, 0);
}

}  // namespace
