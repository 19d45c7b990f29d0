// The writepdf operation, judged by tools that do not share our PDF library: qpdf --check
// for structure, pdfimages -list and pdfinfo for what the images and pages are, pikepdf
// (pdf_judge.py) for the dictionaries and stream data, pdftoppm for the pixels.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "pdf_runner.h"
#include "qeng_ccitt.h"
#include "qeng_colormap.h"

namespace {

using namespace pdftest;

// The fixture adds nothing to EngineTest; it gives the tests below a common base and the suite
// name WritePdf.
class WritePdf : public optest::EngineTest {};

// The expected 8-bit samples of a rendered picture: bits scaled to 0-255.
Bytes expected_pixels(const Picture& p) {
    // Counts the colour parts alone, so a picture that carries a mask sample per pixel would be
    // walked wrongly here. The one caller passes 1-bit cases without a mask part.
    const std::size_t samples = std::size_t(p.width) * p.parts;
    // Rows start on a byte boundary: five 4-bit samples are 20 bits and take 3 bytes.
    const std::size_t row = (samples * p.bits + 7) / 8;
    Bytes out;
    for (unsigned y = 0; y < p.height; ++y)
        for (std::size_t i = 0; i < samples; ++i) {
            // Samples are packed from the high bit down and must not straddle bytes, so this holds
            // for depths of 1, 2, 4 and 8. With 4 bits, sample 1 starts at bit 4, the shift is 8 -
            // 4 - 4 = 0, and the low nibble is taken. A depth of 16 would make the shift negative.
            const std::size_t bit = i * p.bits;
            const unsigned v = (p.data[y * row + bit / 8] >> (8 - p.bits - bit % 8)) & ((1u << p.bits) - 1);
            // Multiplying before dividing keeps the integer scaling exact at both ends: a 2-bit 2
            // becomes 2 * 255 / 3 = 170, and a 1-bit sample becomes 0 or 255.
            out.push_back(static_cast<unsigned char>(v * 255 / ((1u << p.bits) - 1)));
        }
    return out;
}

// One picture, the options it is written with and what the judges must then report. The output
// filename is not among args, because write_and_judge adds it.
struct Case {
    const char* what;
    Picture pic;
    Words args;
    std::string list;      // pdfimages -list rows, " | " between them
    std::string dump;      // substrings of the pikepdf dump, " ; " between them
    bool render;           // the pixels are checked (rendered bilevel, else decoded)
    // Empty means that the decoded stream must equal pic.data. It is filled where the writer has
    // to change the rows, by cropping or by byte order.
    Bytes want;            // the decoded stream when it is not the picture's rows
};

// Builds the table afresh on each call. The option values are static because the argument words
// are made from their addresses and are used after this function has returned.
std::vector<Case> cases() {
    static double r72 = 72, r150 = 150, mw = 7.0 / 72, mh = 5.0 / 72;
    // In points these are 210 / 25.4 * 72 = 595.276 and 297 / 25.4 * 72 = 841.89, the box that the
    // millimetre case expects.
    static double mm_w = 210, mm_h = 297;
    // The window is x, y, width, height: columns 2 to 5 of rows 1 to 3. The quality of 150 is
    // deliberately above the usual scale of 100, for the case that expects it to be clamped.
    static int three = 3, four = 4, q150 = 150, win[4] = {2, 1, 4, 3};
    // With no units entry the media size is in inches, so 7/72 by 5/72 gives a box of 7 by 5
    // points. At 72 ppi the 7 x 5 picture then fills the page with one pixel per point.
    const Words page_7x5 = entry("resolution:f", {&r72}) + entry("mediasize:ff", {&mw, &mh});
    const Picture grey{7, 5, 8, 1, 0, QENG_COLOR_GRAY_LINEAR, pattern(7, 5, 8, 1)};
    const Picture rgb{7, 5, 8, 3, 0, QENG_COLOR_RGB_LINEAR, pattern(7, 5, 8, 3)};
    const Picture srgb{7, 5, 8, 3, 0, QENG_COLOR_SRGB, pattern(7, 5, 8, 3)};
    const Picture bilevel{7, 5, 1, 1, 0, QENG_COLOR_GRAY_LINEAR, pattern(7, 5, 1, 1)};
    // Five samples of 4 bits end in the middle of a byte, so this picture exercises the padding at
    // the end of a row.
    const Picture grey4{5, 5, 4, 1, 0, QENG_COLOR_GRAY_LINEAR, pattern(5, 5, 4, 1)};
    const Picture grey2{7, 5, 2, 1, 0, QENG_COLOR_GRAY_LINEAR, pattern(7, 5, 2, 1)};
    const Picture slum{7, 5, 8, 1, 0, QENG_COLOR_SLUM, pattern(7, 5, 8, 1)};
    const Picture grey16{7, 5, 16, 1, 0, QENG_COLOR_GRAY_LINEAR, pattern(7, 5, 16, 1)};
    const Picture lab{7, 5, 8, 3, 0, QENG_COLOR_CIELAB, pattern(7, 5, 8, 3)};
    const Picture cmyk{7, 5, 8, 4, 0, QENG_COLOR_CMYK_LINEAR, pattern(7, 5, 8, 4)};
    // What the readers deliver for a file that does not calibrate its colour.
    const Picture device_grey{7, 5, 8, 1, 0, QENG_COLOR_DEVICE_GRAY, pattern(7, 5, 8, 1)};
    const Picture device_bilevel{7, 5, 1, 1, 0, QENG_COLOR_DEVICE_GRAY, pattern(7, 5, 1, 1)};
    const Picture device_rgb{7, 5, 8, 3, 0, QENG_COLOR_DEVICE_RGB, pattern(7, 5, 8, 3)};
    const Picture device_cmyk{7, 5, 8, 4, 0, QENG_COLOR_DEVICE_CMYK, pattern(7, 5, 8, 4)};
    // The window 2 1 4 3 of the grey rows, and the 16-bit rows big-endian.
    Bytes window_rows;
    // Row 1 contributes bytes 9 to 12 of the grey data, and the three rows make 12 bytes in all,
    // matching the 4 3 that the image list expects.
    for (unsigned y = 1; y < 4; ++y)
        window_rows.insert(window_rows.end(), grey.data.begin() + y * 7 + 2, grey.data.begin() + y * 7 + 6);
    // PDF stores 16-bit samples high byte first, while the picture holds them in memory order.
    // Swapping the pairs gives the expected stream on a little-endian machine.
    Bytes swapped16 = grey16.data;
    for (std::size_t i = 0; i + 1 < swapped16.size(); i += 2) std::swap(swapped16[i], swapped16[i + 1]);
    // Where no resolution is given the list shows 300 ppi, and where no media size is given the
    // box is 612 x 792. In the 150 ppi case 300 pixels are 300 / 150 * 72 = 144 points wide.
    // Expected dump texts must not contain a semicolon of their own, since write_and_judge splits
    // on it.
    return {
        {"grey, CalGray D50, 72 ppi on a page of its size", grey, page_7x5,
         "image 7 5 gray 1 8 image 72",
         "MediaBox=[0 0 7 5] ; contents=    q|       7.000000 0.000000 0.000000 5.000000 0.000000 0.000000 cm|       /Im1 Do|    Q ; "
         "ColorSpace=[/CalGray <</WhitePoint [0.9642 1 0.8249]>>]",
         true, {}},
        {"bilevel, CCITT G4", bilevel, page_7x5 + entry("ccitt:i", {&four}), "image 7 5 gray 1 1 ccitt 72",
         "DecodeParms=<</BlackIs1 false /Columns 7 /EncodedByteAlign false /K -1>> ; Filter=/CCITTFaxDecode", true, {}},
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
        {"DeviceGray as it stands", device_grey, page_7x5, "image 7 5 gray 1 8 image 72", "ColorSpace=/DeviceGray",
         true, {}},
        {"bilevel DeviceGray, CCITT G4", device_bilevel, page_7x5 + entry("ccitt:i", {&four}),
         "image 7 5 gray 1 1 ccitt 72", "ColorSpace=/DeviceGray ; Filter=/CCITTFaxDecode", true, {}},
        {"DeviceRGB as it stands", device_rgb, page_7x5, "image 7 5 rgb 3 8 image 72", "ColorSpace=/DeviceRGB",
         true, {}},
        {"DeviceCMYK", device_cmyk, page_7x5, "image 7 5 cmyk 4 8 image 72", "ColorSpace=/DeviceCMYK", false, {}},
        {"a4", grey, entry("media:s", {"a4"}), "image 7 5 gray 1 8 image 300", "MediaBox=[0 0 595 841]", false, {}},
        // A size given in units is kept exactly: a box of whole points would cut off a
        // strip of the image drawn at its physical size.
        {"210 x 297 mm", grey, entry("units:s", {"mm"}) + entry("mediasize:ff", {&mm_w, &mm_h}),
         "image 7 5 gray 1 8 image 300", "MediaBox=[0 0 595.276 841.89]", false, {}},
        {"sLum, CalGray with its gamma", slum, page_7x5, "image 7 5 gray 1 8 image 72",
         "ColorSpace=[/CalGray <</Gamma 2.2 /WhitePoint", false, {}},
        {"sLum with the built-in profile", slum, page_7x5 + entry("useicc:", {}),
         "image 7 5 icc 1 8 image 72", "ColorSpace=[/ICCBased stream<</Alternate /DeviceGray /N 1>>]", false, {}},
        {"150 ppi: 300 x 600 pixels are 144 x 288 points",
         Picture{300, 600, 1, 1, 0, QENG_COLOR_GRAY_LINEAR, pattern(300, 600, 1, 1)},
         entry("resolution:f", {&r150}), "image 300 600 gray 1 1 image 150",
         "144.000000 0.000000 0.000000 288.000000 0.000000 0.000000 cm", false, {}},
        {"window 2 1 4 3 crops", grey,
         page_7x5 + entry("window:wi", {win}), "image 4 3 gray 1 8 image 72", "Width=4", true, window_rows},
        {"16-bit grey", grey16, page_7x5, "image 7 5 gray 1 16 image 72", "BitsPerComponent=16", true, swapped16},
    };
}

// Writes data as pdf in chunks of step rows; qpdf --check must pass, pdfimages -list give
// list, and the pikepdf dump hold each of the " ; "-separated texts of dump.
void write_and_judge(const std::string& pdf, const Words& args, QEngHeaderStruct* h, const Bytes& data,
                     unsigned step, const std::string& list, const std::string& dump) {
    // The filename is appended here so that callers pass options alone; an args that already named
    // a file would give it twice.
    const WriteResult r = write_pdf(args + entry("filename:s", {pdf.c_str()}), h, data, step);
    // A failed ASSERT in a helper leaves this function but not the test that called it, so the
    // caller's later checks still run against whatever file is there.
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.process, 1) << r.message;
    EXPECT_EQ(r.end, 1);
    // qpdf exits with a non-zero status for warnings as well as for errors, so 0 demands a file
    // that gives it nothing to report.
    EXPECT_EQ(run("qpdf --check " + pdf + " >/dev/null"), 0);
    // The whole listing is compared, not searched, so an extra image or a missing mask fails as
    // surely as a wrong field.
    EXPECT_EQ(join(image_list(pdf)), list);
    const std::string got = output(judge() + "dump " + pdf);
    std::istringstream parts(dump);
    // The pieces are looked up independently, so their order in the table does not matter. Blanks
    // around a piece are trimmed first, which allows the spaced separators, and an empty dump
    // checks nothing.
    for (std::string want; std::getline(parts, want, ';');) {
        while (!want.empty() && want.front() == ' ') want.erase(0, 1);
        while (!want.empty() && want.back() == ' ') want.pop_back();
        EXPECT_NE(got.find(want), std::string::npos) << want << "\nin\n" << got;
    }
}

// Every case goes through the structural checks; those marked render also have their pixels or
// decoded samples compared. The same output name is used again for each case, so a case depends on
// the writer replacing the file.
TEST_F(WritePdf, PagesAsJudgedByPopplerQpdfAndPikepdf) {
    IMGF_REQUIRE_JUDGE("qpdf");
    IMGF_REQUIRE_JUDGE("pdfimages");
    IMGF_REQUIRE_JUDGE("pdftoppm");
    testsupport::TempDir dir;
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        const std::string pdf = (dir / "out.pdf").string();
        Header h(c.pic, 0);
        // Five rows in steps of 2 arrive as 2, 2 and 1, so the writer also meets a last chunk
        // shorter than the others.
        write_and_judge(pdf, c.args, h.get(), c.pic.data, 2, c.list, c.dump);
        // The remaining cases stop at structure, for instance JPEG, whose lossy samples could not
        // be compared byte for byte.
        if (!c.render) continue;
        if (c.pic.bits == 1) {
            // Bilevel pages render exactly at one device pixel per image pixel (pdftocairo;
            // pdftoppm's Splash resamples even at 1:1).
            const std::string base = (dir / "page").string();
            // The 72 has to match the resolution the picture was written at, or the renderer would
            // resample. With -singlefile no page number is added, so the result is base plus .png.
            ASSERT_EQ(run("pdftocairo -r 72 -mono -png -singlefile " + pdf + " " + base), 0);
            // The comparison file holds one byte per pixel, 0 or 255, without the row padding of
            // the packed picture.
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

// The codec's own Group 4 code of rows with 0 white.
Bytes codec_g4(const Bytes& rows, unsigned width, unsigned height) {
    // The encoder writes into the fixed area, and each drain moves that part to coded, so the
    // length of the result is not bound by the 4096 bytes.
    struct Sink {
        Bytes coded;
        unsigned char area[4096];
    } sink;
    // Value initialisation zeroes the fields that are not set below, among them the count that
    // drain and the final flush rely on.
    QEngCCITTFax fax{};
    fax.width = int(width);
    fax.height = int(height);
    fax.bitsPerSample = 1;
    fax.rowBytes = int((width + 7) / 8);
    fax.resolution = 300;
    fax.flags = QENG_CCITT_GROUP4;
    // The start and the write position begin together on an empty buffer; drain restores the same
    // state each time.
    fax.bufferStart = fax.position = sink.area;
    fax.bufferSize = sizeof sink.area;
    fax.userData = &sink;
    // The lambda captures nothing, so it can serve as a plain callback, and it reaches the sink
    // through the user pointer. After copying it must reset the pointers, the size and the count
    // together, or the next drain would copy old bytes again. Returning 1 reports success.
    fax.drain = [](QEngCCITTFax* f, void* user) {
        auto* s = static_cast<Sink*>(user);
        s->coded.insert(s->coded.end(), f->bufferStart, f->bufferStart + f->count);
        f->bufferStart = f->position = s->area;
        f->bufferSize = sizeof s->area;
        f->count = 0;
        return 1;
    };
    // An empty result stands for failure. It cannot equal a stream that was really written, so the
    // test comparing the two fails.
    if (QEngCCITTFaxInit(&fax) <= 0) return {};
    // The codec is given a pointer it may write through, so it works on a copy and the caller's
    // rows stay as they were.
    Bytes in = rows;
    QEngCCITTProcess(&fax, in.data(), int(in.size()));
    // A last part that did not fill the area may still be waiting there. It has to be moved out
    // before the close and the return, or the stream would lack its end.
    if (fax.count > 0) fax.drain(&fax, &sink);
    QEngCCITTClose(&fax);
    return sink.coded;
}

// A corpus page's rows with 0 white, as libtiff decodes them, and its coded strip bytes.
struct TiffPage {
    // A width of 0 marks a page that could not be read, and coded_bytes of 0 marks one with no
    // file strips to compare against.
    unsigned width = 0, height = 0;
    Bytes rows;
    std::uint64_t coded_bytes = 0;
};

// Reads a one-bit page made of strips and brings it to one polarity. A file that cannot be opened
// or decoded gives a default page, which the caller detects by its width.
TiffPage read_tiff_page(const std::string& path) {
    TiffPage p;
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (t == nullptr) return p;
    std::uint32_t w = 0, h = 0;
    // TIFFGetField leaves its argument alone when the tag is absent, so this start value is the
    // polarity assumed then. It means 0 is white, and no inversion follows.
    std::uint16_t photometric = PHOTOMETRIC_MINISWHITE;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    const tmsize_t strip = TIFFStripSize(t);
    // Room is made for full strips, though the last may hold fewer rows: 100 rows in strips of 64
    // give a buffer of 128 rows. The unused tail is cut off after decoding.
    p.rows.assign(std::size_t(TIFFNumberOfStrips(t)) * std::size_t(strip), 0);
    for (tstrip_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
        // Strip s goes to s times the strip size, which keeps the rows contiguous because just the
        // last strip can be short. The handle is closed on this path too before the empty page is
        // returned.
        if (TIFFReadEncodedStrip(t, s, p.rows.data() + std::size_t(s) * std::size_t(strip), strip) < 0) {
            TIFFClose(t);
            return TiffPage{};
        }
        // This is the compressed size recorded in the file, not the number of bytes just decoded.
        p.coded_bytes += TIFFGetStrileByteCount(t, s);
    }
    TIFFClose(t);
    p.width = w;
    p.height = h;
    // The row size is that of one bit per pixel, so the function serves bilevel pages alone.
    p.rows.resize(std::size_t((w + 7) / 8) * h);
    // Here 0 is black in the file. Flipping whole bytes gives 0 for white and also flips the
    // padding bits, which lie beyond the width.
    if (photometric == PHOTOMETRIC_MINISBLACK)
        for (auto& b : p.rows) b = static_cast<unsigned char>(~b);
    return p;
}

// The writer's Group 4 stream is the codec's code of the page (paper white), and no
// longer than the scan's own G4 strips; the page still renders as given (see above).
TEST_F(WritePdf, GroupFourStreamIsTheCodecsOwn) {
    IMGF_REQUIRE_JUDGE("qpdf");
    testsupport::TempDir dir;
    std::vector<std::pair<std::string, TiffPage>> pages;
    TiffPage generated;
    generated.width = 301;
    generated.height = 40;
    // A width of 301 is not a multiple of 8: a row takes 38 bytes, of which the last 3 bits are
    // padding that must not enter the code.
    generated.rows = pattern(301, 40, 1, 1);
    pages.emplace_back("generated", generated);
    const auto corpus = testsupport::corpus_dir();
    // Scans that are not installed are skipped, so the generated page is the one certain to be
    // tested. It also has no coded size, and so skips the length check.
    for (const char* name : {"feyn.tif", "pageseg1.tif", "scots-frag.tif", "witten.tif"})
        if (!corpus.empty() && std::filesystem::exists(corpus / name))
            pages.emplace_back(name, read_tiff_page((corpus / name).string()));
    int four = 4;
    for (const auto& [name, page] : pages) {
        SCOPED_TRACE(name);
        // A scan that exists but could not be read ends the test here, before an empty picture
        // reaches the writer.
        ASSERT_GT(page.width, 0u);
        // The writer takes linear grey, 1 white.
        Picture pic{page.width, page.height, 1, 1, 0, QENG_COLOR_GRAY_LINEAR, page.rows};
        // The page holds 0 for white, as codec_g4 takes it, so the picture for the writer is the
        // complement. The two streams agree only if the writer turns the polarity back.
        for (auto& b : pic.data) b = static_cast<unsigned char>(~b);
        Header h(pic, 0);
        const std::string pdf = (dir / "g4.pdf").string();
        // Group 4 codes a row against the one above it. A page taller than 256 rows arrives in
        // several calls, so the writer has to carry that reference row and its partly filled
        // output across them.
        const WriteResult r = write_pdf(entry("filename:s", {pdf.c_str()}) + entry("ccitt:i", {&four}), h.get(),
                                        pic.data, 256);
        ASSERT_EQ(r.init, 1) << r.message;
        ASSERT_EQ(r.end, 1);
        const std::string raw = (dir / "g4.raw").string();
        // This takes the stream undecoded, as it stands in the file, for a byte-for-byte
        // comparison with the codec's output.
        ASSERT_EQ(run(judge() + "raw " + pdf + " 1 Im1 " + raw), 0);
        const Bytes stream = testsupport::read_file(raw);
        // Comparing inside EXPECT_TRUE makes a failure print the size, where EXPECT_EQ would print
        // the contents of both vectors.
        EXPECT_TRUE(stream == codec_g4(page.rows, page.width, page.height)) << stream.size() << " bytes";
        if (page.coded_bytes > 0) {
            EXPECT_LE(stream.size(), page.coded_bytes);
        }
    }
}

// A pixel-interleaved header gives the pixel's depth in entry 0 alone, as the readers
// make it: the parts' other entries are not depths to compare.
TEST_F(WritePdf, PixelInterleavedDepthIsEntryZero) {
    testsupport::TempDir dir;
    const std::string pdf = (dir / "out.pdf").string();
    const Picture rgb{7, 5, 8, 3, 0, QENG_COLOR_SRGB, pattern(7, 5, 8, 3)};
    Header h(rgb, 0);
    // Entry 0 keeps its 8. A writer that required equal depths in all three entries would refuse
    // this header at init.
    h.get()->bitsPerSample[1] = h.get()->bitsPerSample[2] = 0;
    const WriteResult r = write_pdf(entry("filename:s", {pdf.c_str()}) + entry("flate:", {}), h.get(), rgb.data, 2);
    EXPECT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.process, 1) << r.message;
    EXPECT_EQ(r.end, 1);
}

// Each run prepares a header, adds a colormap, a profile or a gamma where the table names one,
// writes the picture and then checks whichever results the table gives. Empty fields switch their
// checks off.
TEST_F(WritePdf, MasksPalettesAndProfiles) {
    IMGF_REQUIRE_JUDGE("qpdf");
    IMGF_REQUIRE_JUDGE("pdfimages");
    testsupport::TempDir dir;
    static double r72 = 72;
    const Words at72 = entry("resolution:f", {&r72});
    // The members with default values come last, so a row can leave them out. A row without a map
    // may have 0 channels, because the division by channels is made only for a map that is not
    // empty.
    struct Run {
        const char* what;
        Picture pic;
        Words args;
        const char* model;  // colormap model of a mapped picture ("" for none)
        std::vector<std::int32_t> map;
        int channels;
        std::string list;
        std::string dump;   // substrings, " ; " between them
        std::string data;   // hex of Im1's decoded stream, or empty
        Bytes mask;         // the explicit mask as pdfimages decodes it (0 masked out), or empty
        std::string profile = "";  // a profile file the header carries as the scan's own
        double gamma = 0;          // the header's "Photometry" "Gamma", 0 for none
        std::string icc_space = "";  // the data colour space of the embedded profile
    };
    // 4 x 2 RGB pixels each followed by its mask sample.
    const Bytes rgba = {3, 3, 3, 255, 10, 20, 30, 0, 255, 3, 3, 9, 1, 2, 3, 200,
                        3, 3, 3, 0,   40, 50, 60, 127, 7, 8, 9, 128, 255, 255, 255, 255};
    // The fourth byte of each pixel is its mask sample. As a stencil the split falls between 127
    // and 128: 9 and 127 are masked out, 128 and 200 are shown. With chromakey the pixels of mask
    // 9 and 127 keep their colours and those of mask 0 become 03 03 03, while the opaque 03 03 03
    // moves to 04 03 03.
    const Picture masked{4, 2, 8, 3, 1, QENG_COLOR_RGB_LINEAR, rgba};
    // 9 x 2 one-bit grey pixels each followed by its mask bit.
    const Picture masked1{9, 2, 1, 1, 1, QENG_COLOR_GRAY_LINEAR, {0xB4, 0x5A, 0xC0, 0x00, 0x3C, 0x0F, 0xF0, 0xC0}};
    // Samples are palette indices, one byte each. The writer must pass them through unchanged,
    // which is why the expected stream is the same 00 and 01 bytes.
    const Picture indices{4, 2, 8, 1, 0, QENG_COLOR_BUILD_MAP, {0, 1, 1, 0, 1, 1, 0, 0}};
    static std::string srgb_icc = "/usr/share/color/icc/sRGB.icc";
    const std::string a98 = "/usr/share/color/icc/compatibleWithAdobeRGB1998.icc";
    // Writes the high nibble first, so 0x3c gives "3c". Inside this test it hides the hex function
    // that the page test uses.
    auto hex = [](const Bytes& b) {
        static const char digits[] = "0123456789abcdef";
        std::string t;
        for (unsigned char c : b) t += {digits[c >> 4], digits[c & 15]};
        return t;
    };
    const Picture grey16{7, 5, 16, 1, 0, QENG_COLOR_GRAY_LINEAR, pattern(7, 5, 16, 1)};
    // The expected big-endian samples, made as in cases(). The 16-bit runs compare with these
    // whether or not a predictor was used.
    Bytes swapped16 = grey16.data;
    for (std::size_t i = 0; i + 1 < swapped16.size(); i += 2) std::swap(swapped16[i], swapped16[i + 1]);
    // The one-bit masked row is 18 bits in 3 bytes: b4 5a c0 splits into the pairs 10 11 01 00 01
    // 01 10 10 11. The first bits give 110000111, or c3 80, and the second bits give the mask
    // 011011001. In the grey palette case the 1 after the base space is the highest index, for two
    // entries.
    const std::vector<Run> runs = {
        {"chromakey: transparent pixels take the key, opaque key pixels move off it", masked,
         at72 + entry("chromakey:", {}), "", {}, 0, "image 4 2 rgb 3 8 image 72", "Mask=[3 3 3 3 3 3]",
         "040303030303ff030301020303030328323c070809ffffff", {}},
        {"mask part as a Group 4 stencil", masked, at72, "", {}, 0,
         "image 4 2 rgb 3 8 image 72 | mask 4 2 - 1 1 ccitt 72", "Mask=stream<<",
         "0303030a141eff030301020303030328323c070809ffffff", {255, 0, 0, 255, 0, 0, 255, 255}},
        {"one-bit image with a mask part", masked1, at72, "", {}, 0,
         "image 9 2 gray 1 1 image 72 | mask 9 2 - 1 1 ccitt 72", "ImageMask=true", "c3800600",
         {0, 255, 255, 0, 255, 255, 0, 0, 255, 0, 0, 0, 0, 0, 255, 255, 0, 0}},
        {"palette of two RGB entries", indices, at72, "rgbLinear", {255, 0, 0, 0, 0, 255}, 3,
         "image 4 2 index 1 8 image 72", "ColorSpace=[/Indexed [/CalRGB", "0001010001010000", {}},
        {"grey palette gets a CalGray base", indices, at72, "grayLinear", {0, 255}, 1,
         "image 4 2 index 1 8 image 72", "ColorSpace=[/Indexed [/CalGray <</WhitePoint [0.9642 1 0.8249]>>] 1", "", {}},
        {"profile file", Picture{4, 2, 8, 3, 0, QENG_COLOR_SRGB, pattern(4, 2, 8, 3)},
         at72 + entry("iccprofile:s", {srgb_icc.c_str()}), "", {}, 0, "image 4 2 icc 3 8 image 72",
         "ColorSpace=[/ICCBased stream<</Alternate /DeviceRGB /N 3>>]", "", {}},
        // useicc: embeds the profile a reader kept in the header in place of the built-in one.
        {"the scan's own profile with useicc:", Picture{4, 2, 8, 3, 0, QENG_COLOR_SRGB, pattern(4, 2, 8, 3)},
         at72 + entry("useicc:", {}), "", {}, 0, "image 4 2 icc 3 8 image 72",
         "ColorSpace=[/ICCBased stream<</Alternate /DeviceRGB /N 3>>]", "", {}, a98, 0, "RGB "},
        {"a grey profile does not fit RGB samples: the built-in one",
         Picture{4, 2, 8, 3, 0, QENG_COLOR_SRGB, pattern(4, 2, 8, 3)}, at72 + entry("useicc:", {}), "", {}, 0,
         "image 4 2 icc 3 8 image 72", "ColorSpace=[/ICCBased stream<</Alternate /DeviceRGB /N 3>>]", "", {},
         "/usr/share/color/icc/Gray.icc", 0, "RGB "},
        // A generic space has no PDF space: a profile of its gamma and chromaticities.
        {"GenRGB of gamma 1.8", Picture{4, 2, 8, 3, 0, QENG_COLOR_GEN_RGB, pattern(4, 2, 8, 3)}, at72, "", {}, 0,
         "image 4 2 icc 3 8 image 72", "ColorSpace=[/ICCBased stream<</Alternate /DeviceRGB /N 3>>]", "", {}, "",
         1.8, "RGB "},
        {"GenGRAY of gamma 2", Picture{4, 2, 8, 1, 0, QENG_COLOR_GEN_GRAY, pattern(4, 2, 8, 1)}, at72, "", {}, 0,
         "image 4 2 icc 1 8 image 72", "ColorSpace=[/ICCBased stream<</Alternate /DeviceGray /N 1>>]", "", {}, "",
         2.0, "GRAY"},
        {"palette of a GenRGB model", indices, at72, "GenRGB", {255, 0, 0, 0, 0, 255}, 3,
         "image 4 2 index 1 8 image 72", "ColorSpace=[/Indexed [/ICCBased", "0001010001010000", {}, "", 1.8, ""},
        // Flate with predictor: rows of PNG differences that pikepdf (qpdf) undoes.
        {"RGB, Flate with the PNG predictor", Picture{5, 3, 8, 3, 0, QENG_COLOR_SRGB, pattern(5, 3, 8, 3)},
         at72 + entry("flate:", {}) + entry("predictor:", {}), "", {}, 0, "image 5 3 rgb 3 8 image 72",
         "DecodeParms=<</BitsPerComponent 8 /Colors 3 /Columns 5 /Predictor 15>> ; Filter=/FlateDecode",
         hex(pattern(5, 3, 8, 3)), {}},
        {"16-bit grey, Flate with the PNG predictor", grey16,
         at72 + entry("flate:", {}) + entry("predictor:", {}), "", {}, 0, "image 7 5 gray 1 16 image 72",
         "DecodeParms=<</BitsPerComponent 16 /Colors 1 /Columns 7 /Predictor 15>> ; Filter=/FlateDecode",
         hex(swapped16), {}},
        {"16-bit grey, Flate", grey16, at72 + entry("flate:", {}), "", {}, 0, "image 7 5 gray 1 16 image 72",
         "Filter=/FlateDecode", hex(swapped16), {}},
    };
    for (const Run& c : runs) {
        SCOPED_TRACE(c.what);
        const std::string pdf = (dir / "out.pdf").string();
        Header h(c.pic, 0);
        // The number of entries follows from the values: 6 values in 3 channels are 2 entries, and
        // 2 values in 1 channel are also 2.
        if (!c.map.empty()) give_colormap(h.get(), int(c.map.size()) / c.channels, c.channels, c.model, c.map);
        // Declared outside the block because the bytes are compared with the embedded profile
        // after the write.
        Bytes own;
        if (!c.profile.empty()) {
            own = testsupport::read_file(c.profile);
            // A missing or tiny file has to stop the test, as the run would otherwise test
            // something else. The bound also keeps the later read of bytes 16 to 19 inside the
            // vector.
            ASSERT_GT(own.size(), 132u) << c.profile;
            // The setter returns the list, which must be stored back in the header for the new
            // entry to be found. The gamma below is added the same way.
            h.get()->rest = QEHdrSetHeaderData(h.get()->rest, "Photometry", "iccprofile", own.data(), int(own.size()));
        }
        if (c.gamma != 0) h.get()->rest = QEHdrSetHeaderDoubles(h.get()->rest, "Photometry", "Gamma", &c.gamma, 1, 1);
        // One row per call makes every row boundary a call boundary, which tries the state kept
        // between calls by the mask splitting, the Group 4 code and the predictor.
        write_and_judge(pdf, c.args, h.get(), c.pic.data, 1, c.list, c.dump);
        if (!c.icc_space.empty()) {
            // The profile stream as qpdf decodes it: the header's own bytes when they fit the
            // samples, else a profile of the samples' data colour space.
            const std::string dumped = output(judge() + "dump " + pdf);
            // The number starts 8 characters on, after "profile=", and stoi stops at the first
            // character that is not a digit. The result is the object number that qpdf is asked
            // for.
            const auto at = dumped.find("profile=");
            ASSERT_NE(at, std::string::npos) << dumped;
            const std::string n = std::to_string(std::stoi(dumped.substr(at + 8)));
            const std::string icc = (dir / "embedded.icc").string();
            // The filtered data is the stream after its filters are undone, so the profile can be
            // compared however it was compressed.
            ASSERT_EQ(run("qpdf --show-object=" + n + " --filtered-stream-data " + pdf + " > " + icc), 0);
            const Bytes embedded = testsupport::read_file(icc);
            ASSERT_GT(embedded.size(), 20u);
            // Bytes 16 to 19 of an ICC profile name its data colour space in four characters,
            // padded with a blank, hence "RGB ".
            EXPECT_EQ(std::string(embedded.begin() + 16, embedded.begin() + 20), c.icc_space);
            // The RGB profile matches the samples' space and must come back byte for byte. The
            // grey file has another space there, so for that run just the RGB space of the
            // replacement is checked.
            if (!own.empty() && c.icc_space == std::string(own.begin() + 16, own.begin() + 20)) {
                EXPECT_EQ(embedded, own);
            }
        }
        if (!c.data.empty()) {
            EXPECT_EQ(output(judge() + "data " + pdf + " 1 Im1"), c.data + "\n");
        }
        if (!c.mask.empty()) {
            const std::string prefix = (dir / "img").string();
            // pdfimages numbers its files from 000 in the order of its list: the image is 000 and
            // its mask is 001, a PBM because it has one bit.
            ASSERT_EQ(run("pdfimages " + pdf + " " + prefix), 0);
            testsupport::write_file(dir / "mask.raw", c.mask);
            std::string diff;
            EXPECT_EQ(run(judge() + "same " + prefix + "-001.pbm " + (dir / "mask.raw").string() + " " +
                              std::to_string(c.pic.width) + " " + std::to_string(c.pic.height) + " 1",
                          &diff),
                      0)
                << diff;
        }
    }
}

// Memory running out while a mapped image's colormap loads is reported as memory, not as
// an input without a colormap.
TEST_F(WritePdf, AColormapMemoryCouldNotHoldIsReportedAsMemory) {
    IMGF_REQUIRE_JUDGE("qpdf");
    testsupport::TempDir dir;
    static double r72 = 72;
    const std::string pdf = (dir / "map.pdf").string();
    const Picture indices{4, 2, 8, 1, 0, QENG_COLOR_BUILD_MAP, {0, 1, 1, 0, 1, 1, 0, 0}};
    Header h(indices, 0);
    give_colormap(h.get(), 2, 3, "rgbLinear", {255, 0, 0, 0, 0, 255});
    const Words args = entry("resolution:f", {&r72}) + entry("filename:s", {pdf.c_str()});
    // The lambda hands the whole write to the helper, so that it can be repeated with the colormap
    // load failing. Requiring more than 0 rejects a walk in which no load was reached.
    EXPECT_GT(walk_colormap_loads([&] { return write_pdf(args, h.get(), indices.data); }), 0);
    // The file left after the walk must be a complete PDF with its palette image, so an earlier
    // failure may not spoil a later write to the same name.
    EXPECT_EQ(run("qpdf --check " + pdf + " >/dev/null"), 0);
    EXPECT_EQ(join(image_list(pdf)), "image 4 2 index 1 8 image 72");
}

TEST_F(WritePdf, MaskFileBecomesTheExplicitMask) {
    IMGF_REQUIRE_JUDGE("qpdf");
    IMGF_REQUIRE_JUDGE("pdfimages");
    testsupport::TempDir dir;
    const std::string mask = (dir / "mask.int").string(), pdf = (dir / "out.pdf").string();
    // Each 9-bit row takes two bytes: a5 80 is 101001011 and 0f 00 is 000011110.
    const Picture m{9, 2, 1, 1, 0, QENG_COLOR_GRAY_LINEAR, {0xA5, 0x80, 0x0F, 0x00}};
    Header mh(m, 0);
    // The mask goes to a file of its own first, because the mask option takes a path, not samples.
    write_int(mask, mh.get(), m.data);
    const Picture grey{9, 2, 8, 1, 0, QENG_COLOR_GRAY_LINEAR, pattern(9, 2, 8, 1)};
    // No resolution option is passed below; the 72 given to the header is the source of the 72 ppi
    // in the listing.
    Header h(grey, 72);
    // The maskcomp option has its own numbering: 2 yields Group 4, seen as /K -1 in the dump,
    // whereas the ccitt option takes 3 or 4 and refuses 2.
    static int group4 = 2;
    const WriteResult r = write_pdf(entry("filename:s", {pdf.c_str()}) + entry("mask:s", {mask.c_str()}) +
                                        entry("maskcomp:i", {&group4}),
                                    h.get(), grey.data);
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.end, 1);
    EXPECT_EQ(run("qpdf --check " + pdf + " >/dev/null"), 0);
    EXPECT_EQ(join(image_list(pdf)), "image 9 2 gray 1 8 image 72 | mask 9 2 - 1 1 ccitt 72");
    const std::string dump = output(judge() + "dump " + pdf);
    // BlackIs1 is true here but false for a bilevel page image: the mask's set bits are coded as
    // black and come back as 1, which in an explicit mask means not painted.
    EXPECT_NE(dump.find("image Im2 Width=9 Height=2 Filter=/CCITTFaxDecode DecodeParms=<</BlackIs1 true /Columns 9 "
                        "/EncodedByteAlign false /K -1>> ImageMask=true"),
              std::string::npos)
        << dump;
    // The mask's bits as they were, 1 masking out.
    const std::string prefix = (dir / "img").string();
    ASSERT_EQ(run("pdfimages " + pdf + " " + prefix), 0);
    // A set bit appears as 0 and a clear bit as 255: the first row 101001011 becomes 0 255 0 255
    // 255 0 255 0 0.
    testsupport::write_file(dir / "mask.raw", {0, 255, 0, 255, 255, 0, 255, 0, 0, 255, 255, 255, 255, 0, 0, 0, 0, 255});
    std::string diff;
    EXPECT_EQ(run(judge() + "same " + prefix + "-001.pbm " + (dir / "mask.raw").string() + " 9 2 1", &diff), 0)
        << diff;
}

// A one-page document whose objects carry generation numbers other than 0, as a file
// that has been edited in place does: "n g obj", referenced "n g R", in the xref table.
std::string generations_pdf() {
    // The samples contain no zero byte, which would end the string early when it is built from the
    // literal. There are 3 x 2 of them, and the /Length 6 below must stay in step.
    const std::string image = "\x10\x20\x30\x40\x50\x60";
    const std::string content = "q 3 0 0 2 0 0 cm /Im0 Do Q\n";
    // The objects must stand in the order 1 to 5, since the xref table has a single section and
    // gives each entry its number by position alone.
    const struct {
        int n, g;
        std::string body;
    } objects[] = {
        {1, 1, "<< /Type /Catalog /Pages 2 3 R >>"},
        {2, 3, "<< /Type /Pages /Kids [3 1 R] /Count 1 >>"},
        {3, 1, "<< /Type /Page /Parent 2 3 R /MediaBox [0 0 100 100] /Contents 4 2 R "
               "/Resources << /XObject << /Im0 5 1 R >> >> >>"},
        {4, 2, "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream"},
        {5, 1, "<< /Type /XObject /Subtype /Image /Width 3 /Height 2 /ColorSpace /DeviceGray "
               "/BitsPerComponent 8 /Length 6 >>\nstream\n" + image + "\nendstream"},
    };
    std::string pdf = "%PDF-1.4\n";
    // The section covers 6 entries from 0. Entry 0 is the head of the free list, with generation
    // 65535, so /Size in the trailer is 6 as well.
    std::string xref = "xref\n0 6\n0000000000 65535 f \n";
    for (const auto& o : objects) {
        char line[32];
        // An xref entry is exactly 20 bytes, with the blank before the newline counted. The offset
        // is the size of the text so far, so the line has to be made before the object is
        // appended.
        std::snprintf(line, sizeof line, "%010zu %05d n \n", pdf.size(), o.g);
        xref += line;
        pdf += std::to_string(o.n) + " " + std::to_string(o.g) + " obj\n" + o.body + "\nendobj\n";
    }
    // At this point pdf ends after the last object, so its size is the offset of the word xref, as
    // startxref requires.
    const std::size_t at = pdf.size();
    return pdf + xref + "trailer\n<< /Size 6 /Root 1 1 R >>\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
}

// Objects keep their generation numbers through reading and appending: the old objects
// stay where they were under their numbers, the pages made for the update refer to them as
// "n g R", and the image "5 1" is read back from the first file and from the appended one.
TEST_F(WritePdf, GenerationNumbersSurviveReadAndAppend) {
    IMGF_REQUIRE_JUDGE("qpdf");
    IMGF_REQUIRE_JUDGE("pdfimages");
    testsupport::TempDir dir;
    const std::string pdf = (dir / "gen.pdf").string();
    const std::string text = generations_pdf();
    testsupport::write_file(pdf, Bytes(text.begin(), text.end()));
    // Checking the handmade file first keeps a mistake in its offsets from looking like a failure
    // of the reader or the writer.
    ASSERT_EQ(run("qpdf --check " + pdf + " >/dev/null"), 0) << "the fixture itself";
    const Bytes image = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
    static int obj_5_1[2] = {5, 1};
    // Opens the file anew on each call and asks for object 5 of generation 1, so the same request
    // is made before and after the append.
    auto read_image = [&] {
        return iotest::read_all("readpdf", entry("filename:s", {pdf.c_str()}) + entry("obj:ii", {&obj_5_1[0], &obj_5_1[1]}));
    };
    iotest::ReadResult before = read_image();
    ASSERT_EQ(before.init, 1) << before.message;
    EXPECT_EQ(before.bytes, image);

    const Picture grey{7, 5, 8, 1, 0, QENG_COLOR_GRAY_LINEAR, pattern(7, 5, 8, 1)};
    Header h(grey, 72);
    // The existing file is named as the output; with append the new page is added to it instead of
    // replacing it.
    const WriteResult r = write_pdf(entry("filename:s", {pdf.c_str()}) + entry("append:", {}), h.get(), grey.data);
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.end, 1);
    std::string check;
    // The error output is captured as well, so that qpdf's complaints appear in the failure
    // message.
    EXPECT_EQ(run("qpdf --check " + pdf + " 2>&1", &check), 0) << check;
    const std::string xref = output("qpdf --show-xref " + pdf);
    // qpdf prints object/generation before each entry. Finding the old pairs shows that the update
    // has not renumbered them or set their generations to 0.
    for (const char* kept : {"1/1: uncompressed", "2/3: uncompressed", "3/1: uncompressed", "4/2: uncompressed",
                             "5/1: uncompressed"})
        EXPECT_NE(xref.find(kept), std::string::npos) << kept << " in\n" << xref;
    const std::string pages = output("qpdf --show-pages --with-images " + pdf);
    // The old page must still point at its content and image with generations 2 and 1. A reference
    // written as "4 0 R" would name an object that does not exist.
    EXPECT_NE(pages.find("content:\n    4 2 R"), std::string::npos) << pages;
    EXPECT_NE(pages.find("/Im0: 5 1 R"), std::string::npos) << pages;
    // One page from the fixture and one appended.
    EXPECT_EQ(output("qpdf --show-npages " + pdf), "2\n");

    iotest::ReadResult after = read_image();
    ASSERT_EQ(after.init, 1) << after.message;
    EXPECT_EQ(after.bytes, image);
}

// Goes through refused options and inputs one at a time, then the two cases that do not fit the
// table: a second header, and an input that ends early.
TEST_F(WritePdf, RefusalsAndTheirMessages) {
    testsupport::TempDir dir;
    const std::string pdf = (dir / "out.pdf").string();
    const std::string cut_mask = (dir / "cut.int").string(), grey_mask = (dir / "grey.int").string();
    // Nine bits take 2 bytes a row, and 20 rows make the 40 bytes.
    const Picture m{9, 20, 1, 1, 0, QENG_COLOR_GRAY_LINEAR, Bytes(40, 0x55)};
    Header mh(m, 0);
    write_int(cut_mask, mh.get(), m.data);
    // The full size is measured first, then the file is written again 10 bytes shorter. Its header
    // still promises 20 rows, so the shortage shows up when the mask is read.
    const long whole = long(testsupport::read_file(cut_mask).size());
    write_int(cut_mask, mh.get(), m.data, whole - 10);
    const Picture g8{9, 2, 8, 1, 0, QENG_COLOR_GRAY_LINEAR, Bytes(18, 7)};
    Header gh(g8, 0);
    write_int(grey_mask, gh.get(), g8.data);

    static int two = 2, four = 4, five = 5, q = 50, v = 50, win[4] = {0, 0, 2, 2};
    const Picture grey = g8;
    const Picture bilevel{9, 2, 1, 1, 0, QENG_COLOR_GRAY_LINEAR, Bytes(4, 0xF0)};
    // The byte counts include the mask part: 2 x 2 pixels of 4 bytes are 16, and the one-bit rows
    // below it take 18 bits, so 3 bytes each.
    const Picture rgba{2, 2, 8, 3, 1, QENG_COLOR_RGB_LINEAR, Bytes(16, 9)};
    const Picture masked1{9, 2, 1, 1, 1, QENG_COLOR_GRAY_LINEAR, Bytes(6, 0)};
    const Picture ycc{2, 2, 8, 3, 0, QENG_COLOR_YCBCR, Bytes(12, 9)};
    const Picture indices{4, 2, 8, 1, 0, QENG_COLOR_BUILD_MAP, Bytes(8, 0)};
    const Words out = entry("filename:s", {pdf.c_str()});
    // This path is never created, so opening it has to fail.
    const std::string missing = (dir / "none.icc").string();
    struct Refusal {
        const char* what;
        Picture pic;
        Words args;
        int map_entries;  // colormap entries of a mapped picture
        // Most refusals expect -1. Chromakey on one-bit samples and the cut mask file expect 0, so
        // the two return values must not be merged.
        int init;
        const char* message;
    };
    // Messages are matched as they stand, double blanks included. The row with mask compression 5
    // names the cut file but expects the compression message, so that option has to be checked
    // before the mask is read. The window row uses a valid palette of 2 entries, which leaves the
    // window as the reason for refusal.
    const std::vector<Refusal> refusals = {
        {"no output", grey, {}, 0, -1, "QE-02: QEngWritePdf:  Need to specify a filename or file descriptor."},
        {"ccitt on 8 bits", grey, out + entry("ccitt:i", {&four}), 0, -1,
         "QE-04: QEngWritePdf: Image must be 1 bpp for ccitt compression"},
        {"ccitt 2", bilevel, out + entry("ccitt:i", {&two}), 0, -1, "QE-02: QEngWritePdf: Valid CCITT options are 3 or 4"},
        {"flate on 1 bit", bilevel, out + entry("flate:", {}), 0, -1,
         "QE-04: QEngWritePdf: Image must be 8 bpp for flate compression"},
        {"quality and visual", grey, out + entry("jpeg:", {}) + entry("quality:i", {&q}) + entry("visual:i", {&v}), 0,
         -1, "QE-02: QEngWritePdf: Please specify only quality or visual."},
        {"unknown units", grey, out + entry("units:s", {"furlong"}), 0, -1, "QE-02: QEngWritePdf: Unknown units."},
        {"unknown media", grey, out + entry("media:s", {"b5"}), 0, -1, "QE-02: QEngWritePdf: Unknown media size."},
        {"YCbCr without a profile", ycc, out, 0, -1,
         "QE-04: QEngWritePdf: Image must be sRGB or rgblinear or have an ICCProfile."},
        {"3-bit depth", Picture{8, 2, 3, 1, 0, QENG_COLOR_GRAY_LINEAR, Bytes(6, 0)}, out, 0, -1,
         "QE-04: QEngWritePdf: Image must have 1, 2, 4, 8 or 16 bits per sample, not 3."},
        {"chromakey on one-bit samples", masked1, out + entry("chromakey:", {}), 0, 0,
         "QE-02: QEngWritePdf: WritePDF only support 8 bit samples when using chromakey masking."},
        {"257 palette entries", indices, out, 257, -1,
         "QE-04: QEngWritePdf:  Colormap cannot have more than 255entries."},
        {"a window on a palette image", indices, out + entry("window:wi", {win}), 2, -1,
         "QE-02: QEngWritePdf:  Can't window a mapped image (yet)."},
        {"mask compression 5", grey, out + entry("mask:s", {cut_mask.c_str()}) + entry("maskcomp:i", {&five}), 0, -1,
         "QE-02: QEngWritePdf: Illegal value for mask compression."},
        {"an 8-bit mask", grey, out + entry("mask:s", {grey_mask.c_str()}), 0, -1,
         "QE-04: QEngWritePdf: Mask needs to be 1 bpp."},
        {"a cut mask file stops", grey, out + entry("mask:s", {cut_mask.c_str()}), 0, 0,
         "QE-09: QEngWritePdf:  Error reading mask."},
        {"a missing profile", rgba, out + entry("iccprofile:s", {missing.c_str()}), 0, -1,
         "QE-05: QEngWritePdf:  Error opening the ICC profile."},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.what);
        Header h(c.pic, 0);
        // Three values per entry, all 1: the number of entries matters here, not their colours.
        if (c.map_entries > 0) give_colormap(h.get(), c.map_entries, 3, "rgbLinear", std::vector<std::int32_t>(3 * c.map_entries, 1));
        const WriteResult r = write_pdf(c.args, h.get(), c.pic.data);
        EXPECT_EQ(r.init, c.init);
        // The text is searched for, not compared whole, so the message may carry more around it.
        EXPECT_NE(r.message.find(c.message), std::string::npos) << r.message;
    }

    // Two headers.
    Header a(grey, 0), b(grey, 0);
    // The list of headers ends with a null pointer, which is how the count of 2 is found.
    QEngHeaderStruct* two_headers[3] = {a.get(), b.get(), nullptr};
    Words args = out + entry("input:h", {two_headers});
    // The operation is called directly here, not through write_pdf, so the end marker has to be
    // added by hand.
    args.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    EXPECT_EQ(QEngCallInitByName("writepdf", args.data(), &st), -1);
    // The state is set even though init refused, and the message is read from it. It therefore has
    // to be ended afterwards, as after a successful init.
    EXPECT_EQ(iotest::message_of(st), "QE-120: QEngWritePdf:  Expected 1 header but got 2.");
    QEngCallEnd(st);

    // An input that ends short of its scanlines fails the end.
    Header shorter(grey, 0);
    // The header promises 2 rows, but the last argument limits the input to 1. The process call
    // still returns 1, and the missing row is reported by the end alone.
    const WriteResult r = write_pdf(out, shorter.get(), grey.data, 1, 1);
    EXPECT_EQ(r.init, 1);
    EXPECT_EQ(r.process, 1);
    EXPECT_EQ(r.end, 0);
}

}  // namespace
