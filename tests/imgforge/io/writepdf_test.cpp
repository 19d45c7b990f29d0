// The writepdf operation, judged by tools that do not share our PDF library: qpdf --check
// for structure, pdfimages -list and pdfinfo for what the images and pages are, pikepdf
// (pdf_judge.py) for the dictionaries and stream data, pdftoppm for the pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "../codecs/op_runner.h"
#include "io_runner.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "testsupport.h"

namespace {

using iotest::Bytes;
using iotest::entry;
using iotest::operator+;
using iotest::Words;
using iotest::w;
using testsupport::run;

class WritePdf : public optest::EngineTest {};

std::string judge() {
    return testsupport::python() + " " +
           (testsupport::source_dir() / "tests/imgforge/io/pdf_judge.py").string() + " ";
}

std::string output(const std::string& command) {
    std::string out;
    EXPECT_EQ(run(command, &out), 0) << command;
    return out;
}

// One input image: pixel-interleaved rows of whole bytes.
struct Picture {
    unsigned width, height, bits, parts, mask_parts;
    int photometry;
    Bytes data;
};

// Rows of a pattern that changes in every pixel and sample.
Bytes pattern(unsigned width, unsigned height, unsigned bits, unsigned samples) {
    const std::size_t row = (std::size_t(width) * samples * bits + 7) / 8;
    Bytes b(row * height);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>((i * 37 + i / row * 11) ^ 0x5A);
    if (bits == 16) return b;
    // Clear the pad bits of each row so the expected pixels are the written ones.
    const unsigned used = unsigned(std::size_t(width) * samples * bits % 8);
    if (used != 0)
        for (std::size_t r = 0; r < height; ++r) b[r * row + row - 1] &= static_cast<unsigned char>(0xFF00u >> used);
    return b;
}

struct Header {
    QEngGenericHeader h{};
    Header(const Picture& p, double resolution) {
        h = optest::raster(p.bits, p.parts + p.mask_parts, p.width, p.height,
                           p.parts + p.mask_parts > 1 ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE);
        h.imageParts = p.parts;
        h.maskParts = p.mask_parts;
        h.photometry = p.photometry;
        h.byteOrder = 0;
        if (resolution != 0) h.rest = QEHdrSetHeaderDoubles(h.rest, "Origin", "resolution", &resolution, 1, 1);
    }
    ~Header() { QEHdrFree(h.rest); }
    QEngHeaderStruct* get() { return optest::hs(h); }
};

struct WriteResult {
    int init = 0;
    int process = 1;
    int end = 1;
    std::string message;
};

// Runs writepdf with args over header, the data in chunks of step rows (0: whole), then
// ends it (which writes the file). Rows beyond `rows` are not sent.
WriteResult write_pdf(Words args, QEngHeaderStruct* header, const Bytes& data, unsigned step = 0,
                      long rows = -1) {
    WriteResult r;
    QEngHeaderStruct* list[2] = {header, nullptr};
    args = args + entry("input:h", {list});
    args.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    r.init = QEngCallInitByName("writepdf", args.data(), &st);
    if (st == nullptr) return r;
    if (r.init != 1) {
        r.message = iotest::message_of(st);
        r.end = QEngCallEnd(st);
        return r;
    }
    const std::size_t line = header->bytesPerLine[0];
    const std::size_t lines = rows >= 0 ? std::size_t(rows) : header->dims[1];
    const std::size_t per = step == 0 ? std::max<std::size_t>(lines, 1) : step;
    for (std::size_t at = 0; at < lines; at += per) {
        const std::size_t n = std::min(per, lines - at);
        Bytes chunk(data.begin() + long(at * line), data.begin() + long((at + n) * line));
        QEngChunk& c = *st->inChunks[0];
        c = QEngChunk{};
        c.data = chunk.data();
        c.bytes = int(chunk.size());
        c.lines = int(n);
        c.flags = at + n >= lines ? QENG_CHUNK_LAST : 0;
        const int p = QEngCallProcess(st);
        std::fill(chunk.begin(), chunk.end(), 0xA5);
        if (p != 1) {
            r.process = p;
            r.message = iotest::message_of(st);
            break;
        }
    }
    r.end = QEngCallEnd(st);
    return r;
}

// "type width height color comp bpc enc x-ppi" of each row of pdfimages -list.
std::vector<std::string> image_list(const std::string& pdf) {
    std::istringstream in(output("pdfimages -list " + pdf));
    std::string line;
    std::vector<std::string> rows;
    for (int n = 0; std::getline(in, line); ++n) {
        if (n < 2) continue;
        std::istringstream f(line);
        std::vector<std::string> c;
        for (std::string t; f >> t;) c.push_back(t);
        if (c.size() < 14) continue;
        rows.push_back(c[2] + " " + c[3] + " " + c[4] + " " + c[5] + " " + c[6] + " " + c[7] + " " + c[8] +
                       " " + c[12]);
    }
    return rows;
}

std::string hex(const Bytes& b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : " | ") + x;
    return s;
}

// The expected 8-bit samples of a rendered picture: bits scaled to 0-255.
Bytes expected_pixels(const Picture& p) {
    const std::size_t samples = std::size_t(p.width) * p.parts;
    const std::size_t row = (samples * p.bits + 7) / 8;
    Bytes out;
    for (unsigned y = 0; y < p.height; ++y)
        for (std::size_t i = 0; i < samples; ++i) {
            const std::size_t bit = i * p.bits;
            const unsigned v = (p.data[y * row + bit / 8] >> (8 - p.bits - bit % 8)) & ((1u << p.bits) - 1);
            out.push_back(static_cast<unsigned char>(v * 255 / ((1u << p.bits) - 1)));
        }
    return out;
}

struct Case {
    const char* what;
    Picture pic;
    Words args;
    std::string list;      // pdfimages -list rows, " | " between them
    std::string dump;      // substrings of the pikepdf dump, " ; " between them
    bool render;           // the pixels are checked (rendered bilevel, else decoded)
    Bytes want;            // the decoded stream when it is not the picture's rows
};

std::vector<Case> cases() {
    static double r72 = 72, r150 = 150, mw = 7.0 / 72, mh = 5.0 / 72;
    static double mm_w = 210, mm_h = 297;
    static int three = 3, four = 4, q150 = 150, win[4] = {2, 1, 4, 3};
    const Words page_7x5 = entry("resolution:f", {&r72}) + entry("mediasize:ff", {&mw, &mh});
    const Picture grey{7, 5, 8, 1, 0, QENG_COLOR_GRAY_LINEAR, pattern(7, 5, 8, 1)};
    const Picture rgb{7, 5, 8, 3, 0, QENG_COLOR_RGB_LINEAR, pattern(7, 5, 8, 3)};
    const Picture srgb{7, 5, 8, 3, 0, QENG_COLOR_SRGB, pattern(7, 5, 8, 3)};
    const Picture bilevel{7, 5, 1, 1, 0, QENG_COLOR_GRAY_LINEAR, pattern(7, 5, 1, 1)};
    const Picture grey4{5, 5, 4, 1, 0, QENG_COLOR_GRAY_LINEAR, pattern(5, 5, 4, 1)};
    const Picture grey2{7, 5, 2, 1, 0, QENG_COLOR_GRAY_LINEAR, pattern(7, 5, 2, 1)};
    const Picture grey16{7, 5, 16, 1, 0, QENG_COLOR_GRAY_LINEAR, pattern(7, 5, 16, 1)};
    const Picture lab{7, 5, 8, 3, 0, QENG_COLOR_CIELAB, pattern(7, 5, 8, 3)};
    const Picture cmyk{7, 5, 8, 4, 0, QENG_COLOR_CMYK_LINEAR, pattern(7, 5, 8, 4)};
    // The window 2 1 4 3 of the grey rows, and the 16-bit rows big-endian.
    Bytes window_rows;
    for (unsigned y = 1; y < 4; ++y)
        window_rows.insert(window_rows.end(), grey.data.begin() + y * 7 + 2, grey.data.begin() + y * 7 + 6);
    Bytes swapped16 = grey16.data;
    for (std::size_t i = 0; i + 1 < swapped16.size(); i += 2) std::swap(swapped16[i], swapped16[i + 1]);
    return {
        {"grey, CalGray D50, 72 ppi on a page of its size", grey, page_7x5,
         "image 7 5 gray 1 8 image 72",
         "MediaBox=[0 0 7 5] ; contents=    q|       7.000000 0.000000 0.000000 5.000000 0.000000 0.000000 cm|       /Im1 Do|    Q ; "
         "ColorSpace=[/CalGray <</WhitePoint [0.9642 1 0.8249]>>]",
         true, {}},
        {"bilevel, CCITT G4", bilevel, page_7x5 + entry("ccitt:i", {&four}), "image 7 5 gray 1 1 ccitt 72",
         "DecodeParms=<</BlackIs1 true /Columns 7 /EncodedByteAlign false /K -1>> ; Filter=/CCITTFaxDecode", true, {}},
        {"bilevel, CCITT G3 two-dimensional", bilevel, page_7x5 + entry("ccitt:i", {&three}) + entry("twod:", {}),
         "image 7 5 gray 1 1 ccitt 72", "/K 1", true, {}},
        {"2-bit grey", grey2, page_7x5, "image 7 5 gray 1 2 image 72", "BitsPerComponent=2", true, {}},
        {"4-bit grey, 5 wide", grey4, entry("resolution:f", {&r72}), "image 5 5 gray 1 4 image 72",
         "MediaBox=[0 0 612 792]", true, {}},
        {"rgbLinear, Flate, CalRGB", rgb, page_7x5 + entry("flate:", {}), "image 7 5 rgb 3 8 image 72",
         "ColorSpace=[/CalRGB <</Matrix [0.46868 0.252939 0.022318 0.356609 0.684458 0.109283 0.138621 "
         "0.062603 0.693104] /WhitePoint [0.9642 1 0.8249]>>] ; Filter=/FlateDecode",
         true, {}},
        {"sRGB, CalRGB D65 with gamma", srgb, page_7x5,
         "image 7 5 rgb 3 8 image 72",
         "ColorSpace=[/CalRGB <</Gamma [2.4 2.4 2.4] /Matrix [0.41238 0.21262 0.01934 0.35757 0.71514 "
         "0.11921 0.18045 0.07215 0.95051] /WhitePoint [0.9504 1 1.0889]>>]",
         false, {}},
        {"sRGB, JPEG quality clamped", srgb, page_7x5 + entry("jpeg:", {}) + entry("quality:i", {&q150}),
         "image 7 5 rgb 3 8 jpeg 72", "Filter=/DCTDecode", false, {}},
        {"sRGB with the built-in profile", srgb, page_7x5 + entry("useicc:", {}),
         "image 7 5 icc 3 8 image 72", "ColorSpace=[/ICCBased stream<</Alternate /DeviceRGB /N 3>>]", false, {}},
        {"cielab, Lab with its range", lab, page_7x5, "image 7 5 lab 3 8 image 72",
         "ColorSpace=[/Lab <</Range [-127 127 -127 127] /WhitePoint [0.9642 1 0.8249]>>]", false, {}},
        {"cmykLinear, DeviceCMYK", cmyk, page_7x5, "image 7 5 cmyk 4 8 image 72", "ColorSpace=/DeviceCMYK",
         false, {}},
        {"a4", grey, entry("media:s", {"a4"}), "image 7 5 gray 1 8 image 300", "MediaBox=[0 0 595 841]", false, {}},
        {"210 x 297 mm", grey, entry("units:s", {"mm"}) + entry("mediasize:ff", {&mm_w, &mm_h}),
         "image 7 5 gray 1 8 image 300", "MediaBox=[0 0 595 841]", false, {}},
        {"150 ppi: 300 x 600 pixels are 144 x 288 points",
         Picture{300, 600, 1, 1, 0, QENG_COLOR_GRAY_LINEAR, pattern(300, 600, 1, 1)},
         entry("resolution:f", {&r150}), "image 300 600 gray 1 1 image 150",
         "144.000000 0.000000 0.000000 288.000000 0.000000 0.000000 cm", false, {}},
        {"window 2 1 4 3 crops", grey,
         page_7x5 + entry("window:wi", {win}), "image 4 3 gray 1 8 image 72", "Width=4", true, window_rows},
        {"16-bit grey", grey16, page_7x5, "image 7 5 gray 1 16 image 72", "BitsPerComponent=16", true, swapped16},
    };
}

TEST_F(WritePdf, PagesAsJudgedByPopplerQpdfAndPikepdf) {
    IMGF_REQUIRE_JUDGE("qpdf");
    IMGF_REQUIRE_JUDGE("pdfimages");
    IMGF_REQUIRE_JUDGE("pdftoppm");
    testsupport::TempDir dir;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        const std::string pdf = (dir / "out.pdf").string();
        Header h(c.pic, 0);
        const WriteResult r = write_pdf(c.args + entry("filename:s", {pdf.c_str()}), h.get(), c.pic.data, 2);
        ASSERT_EQ(r.init, 1) << r.message;
        EXPECT_EQ(r.process, 1) << r.message;
        EXPECT_EQ(r.end, 1);
        EXPECT_EQ(run("qpdf --check " + pdf + " >/dev/null"), 0);
        EXPECT_EQ(join(image_list(pdf)), c.list);
        const std::string dump = output(judge() + "dump " + pdf);
        std::istringstream parts(c.dump);
        for (std::string want; std::getline(parts, want, ';');) {
            while (!want.empty() && want.front() == ' ') want.erase(0, 1);
            while (!want.empty() && want.back() == ' ') want.pop_back();
            EXPECT_NE(dump.find(want), std::string::npos) << want << "\nin\n" << dump;
        }
        if (!c.render) continue;
        if (c.pic.bits == 1) {
            // Bilevel pages render exactly at one device pixel per image pixel (pdftocairo;
            // pdftoppm's Splash resamples even at 1:1).
            const std::string base = (dir / "page").string();
            ASSERT_EQ(run("pdftocairo -r 72 -mono -png -singlefile " + pdf + " " + base), 0);
            testsupport::write_file(dir / "want.raw", expected_pixels(c.pic));
            std::string diff;
            EXPECT_EQ(run(judge() + "same " + base + ".png " + (dir / "want.raw").string() + " " +
                              std::to_string(c.pic.width) + " " + std::to_string(c.pic.height) + " 1",
                          &diff),
                      0)
                << diff;
        } else {
            // Calibrated spaces are colour managed when rendered: the decoded stream (qpdf's
            // decoders) must hold the picture's rows.
            EXPECT_EQ(output(judge() + "data " + pdf + " 1 Im1"), hex(c.want.empty() ? c.pic.data : c.want) + "\n");
        }
    }
}

}  // namespace
