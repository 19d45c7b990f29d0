/*
 * Tests a PDF library's writing, reading and appending of files, mostly by setting its results
 * against outside tools such as qpdf, poppler's programs, libtiff and the JPEG tools. Pages made
 * from generated samples go through the writer, and the closed file is then given to those tools
 * and to the library's own reader. Reader tests also take files from other programs and small
 * hand-built ones with one thing altered. A written document has to be closed before a tool or the
 * reader opens it, since the table and trailer come last. The shared image list is used by index,
 * so its order matters to several tests.
 */
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <cctype>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "pdf_fixture.h"
#include "pdffile_fixture.h"
#include "qeng_memory.h"

namespace {

using namespace pdffile_test;
namespace fs = std::filesystem;
using testsupport::run;
using testsupport::TempDir;

// Built from a pair of iterators, so zero bytes in binary streams are kept and a later find can
// reach text that lies behind them.
std::string text_of(const fs::path& f) {
    const Bytes b = testsupport::read_file(f);
    return std::string(b.begin(), b.end());
}

// The exit status is dropped on purpose of use: callers judge the printed text or add it to a
// failure message. Where success itself matters, they call run and compare its result.
std::string out_of(const std::string& cmd) {
    std::string out;
    run(cmd, &out);
    return out;
}

// Repeatable sample bytes: equal n and seed give equal data, so a failure can be repeated. The
// cast keeps the low eight bits. For seed 1, byte 0 is 101; byte 32 is (224 + 62 + 101) ^ 1 = 386,
// stored as 130.
Bytes pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = std::uint8_t((i * 7 + (i / 13) * 31 + seed * 101) ^ (i >> 5));
    return b;
}

// A bilevel page with runs of every length the coders meet: bars, a diagonal, noise.
Bytes bilevel(int w, int h) {
    // Rows are padded to whole bytes. A width of 45 gives 52 / 8 = 6 bytes, so the last three bits
    // of each row are padding and stay 0.
    const std::size_t row = std::size_t(w + 7) / 8;
    Bytes b(row * std::size_t(h), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Bars are 1 + y % 9 pixels wide with gaps twice as wide: in row 0 they are one pixel,
            // in row 8 nine pixels with gaps of eighteen. The diagonal and the modulo 29 dots
            // break these up, so neighbouring rows differ and two-dimensional coding has real
            // work.
            const bool black = (x / (1 + y % 9)) % 3 == 0 || x == y || ((x * 31 + y * 17) % 29 == 0);
            // The leftmost pixel is the highest bit. Pixel 10 is in byte 1 under the mask 0x80 >>
            // 2 = 0x20.
            if (black) b[row * y + x / 8] |= std::uint8_t(0x80 >> (x % 8));
        }
    return b;
}

// The list all filter tests draw on. Other tests pick entries 0, 1 and 5 by number, and the
// poppler test takes page and image numbers from the position, so add new cases at the end. Each
// case carries the raw rows and a callback that puts the filters on the stream.
std::vector<ImageCase> image_cases() {
    // The listing check further down spells this size out as 45 23, so both have to change
    // together. A width that is no multiple of eight also brings in padding bits for the bilevel
    // cases.
    const int w = 45, h = 23;
    auto gray = pattern(std::size_t(w * h), 1);
    auto rgb = pattern(std::size_t(w * h * 3), 2);
    auto bits = bilevel(w, h);
    // Captures the filter number by value, since the returned callback runs long after this helper
    // has returned. The null pointer ends the variable list of parameter names and values.
    auto set = [](int filter) {
        return [filter](PDFDocument* d, PDFObject* s) { PDFSetStreamFilter(d, s, filter, nullptr); };
    };
    std::vector<ImageCase> v;
    v.push_back({"flate-gray", w, h, "DeviceGray", 8, gray, set(PDF_FILTER_FLATE), {}});
    v.push_back({"lzw-rgb", w, h, "DeviceRGB", 8, rgb, set(PDF_FILTER_LZW), {}});
    v.push_back({"ahx-a85-flate", w, h, "DeviceRGB", 8, rgb,
                 [](PDFDocument* d, PDFObject* s) {
                     // Three calls put three filters on one stream, so this case covers a chain,
                     // with binary output of one coder feeding the text coders.
                     PDFSetStreamFilter(d, s, PDF_FILTER_FLATE, nullptr);
                     PDFSetStreamFilter(d, s, PDF_FILTER_ASCII85, nullptr);
                     PDFSetStreamFilter(d, s, PDF_FILTER_ASCII_HEX, nullptr);
                 }, {}});
    // The PNG predictor the parameters name is made before the coding: row by row the
    // filter of smallest differences (15), or the one named (12, Up).
    v.push_back({"flate-png-predictor-rgb", w, h, "DeviceRGB", 8, rgb,
                 [](PDFDocument* d, PDFObject* s) {
                     // Colors and BitsPerComponent tell the predictor how far back the
                     // neighbouring sample lies: 3 * 8 bits, so three bytes. Columns gives the row
                     // length, 45 * 3 = 135 bytes, at which a new filter byte begins.
                     PDFSetStreamFilter(d, s, PDF_FILTER_FLATE, "Predictor", 15, "Colors", 3, "BitsPerComponent", 8,
                                        "Columns", w, nullptr);
                 }, {}});
    v.push_back({"lzw-png-up-gray", w, h, "DeviceGray", 8, gray,
                 [](PDFDocument* d, PDFObject* s) {
                     // Colors and BitsPerComponent may be left out because PDF's defaults, 1 and
                     // 8, fit grey rows. Columns defaults to 1 and so has to be given.
                     PDFSetStreamFilter(d, s, PDF_FILTER_LZW, "Predictor", 12, "Columns", w, nullptr);
                 }, {}});
    v.push_back({"runlength-bits", w, h, "DeviceGray", 1, bits, set(PDF_FILTER_RUN_LENGTH), {}});
    // No callback at all: the data is stored unfiltered, and code that uses a case has to test
    // filters before calling it.
    v.push_back({"plain", w, h, "DeviceGray", 8, gray, nullptr, {}});
    // K chooses the CCITT scheme: below zero is pure two-dimensional coding (Group 4), zero is
    // one-dimensional Group 3, and above zero mixes both kinds of line.
    for (int k : {-1, 0, 4}) {
        v.push_back({"ccitt-k" + std::to_string(k), w, h, "DeviceGray", 1, bits,
                     [k](PDFDocument* d, PDFObject* s) {
                         // Columns is needed because its default in PDF is 1728, which would cut
                         // these 45 pixel rows in the wrong places.
                         PDFSetStreamFilter(d, s, PDF_FILTER_CCITT_FAX, "K", k, "Columns", w, nullptr);
                     }, {}});
    }
    v.push_back({"ccitt-g3-aligned", w, h, "DeviceGray", 1, bits,
                 [](PDFDocument* d, PDFObject* s) {
                     // With byte alignment, fill bits are put in before each coded line so that it
                     // ends on a byte boundary. The reader has to skip them, which the unaligned
                     // cases do not exercise.
                     PDFSetStreamFilter(d, s, PDF_FILTER_CCITT_FAX, "K", 0, "Columns", w,
                                        "EncodedByteAlign", 1, nullptr);
                 }, {}});
    return v;
}

// A prefix test: rfind with position 0 can match only at the start. The label therefore decides
// how a case is judged, and a new CCITT case needs a label that begins with ccitt.
bool is_ccitt(const ImageCase& c) { return c.label.rfind("ccitt", 0) == 0; }

// Every filter's page: qpdf checks the file, pdfimages lists each image with its filter,
// qpdf's own decoders give back the data, and poppler draws every sample exactly.
TEST(PdfFile, EveryLosslessFilterJudgedByQpdfAndPoppler) {
    IMGF_REQUIRE_JUDGE("qpdf");
    IMGF_REQUIRE_JUDGE("pdfimages");
    IMGF_REQUIRE_JUDGE("pdftoppm");
    TempDir dir;
    const fs::path pdf = dir / "filters.pdf";
    const auto cases = image_cases();
    std::vector<int32_t> image_numbers;
    {
        // The writer lives in its own block so that the file is complete before the first tool
        // reads it.
        PDFDocument* d = PDFOpenFilename(pdf.c_str(), 'w');
        ASSERT_NE(d, nullptr);
        for (const auto& c : cases) {
            const int32_t n = add_image_page(d, c);
            PDFObject* res = PDFGetDictEntry(d, page_object(d, n), "Resources");
            // The image's object number is noted while the document is still open. It is needed
            // twice later, by qpdf's --show-object and by our reader, and image_numbers runs in
            // step with cases.
            image_numbers.push_back(PDFGetDictEntry(d, PDFGetDictEntry(d, res, "XObject"), "Im0")->objNum);
        }
        ASSERT_EQ(PDFCloseFile(d), 1);
    }
    // The streamed message is evaluated only when the check fails, so the second qpdf run, this
    // time with its output kept, costs nothing on success.
    EXPECT_EQ(run("qpdf --check '" + pdf.string() + "' >/dev/null"), 0) << out_of("qpdf --check " + pdf.string());
    const std::string info = out_of("pdfinfo " + pdf.string());
    // Skips the six characters of "Pages:"; stoi passes over the blanks that follow and stops
    // after the number.
    EXPECT_EQ(std::stoi(info.substr(info.find("Pages:") + 6)), int(cases.size()));
    const std::string list = out_of("pdfimages -list " + pdf.string());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ImageCase& c = cases[i];
        SCOPED_TRACE(c.label);
        // qpdf does not decode CCITT data, so for these pages the listing shows that the filter
        // was recognised, and the drawn samples below are left to judge the content.
        if (is_ccitt(c)) {
            // The list's columns widen with the page numbers: compare its words.
            std::istringstream rows(list);
            std::string row, words;
            // The trailing blank is part of the key: without it the key for page 1 would match the
            // row of page 10 as well.
            const std::string page = std::to_string(i + 1) + " ";
            while (std::getline(rows, row)) {
                std::istringstream in(row);
                std::string word, joined;
                while (in >> word) joined += word + " ";
                if (joined.rfind(page, 0) == 0) words = joined;
            }
            // Cuts the row before the interpolation column, whose word is "no". For the eighth
            // case, index 7, the rest has to read "8 7 image 45 23 gray 1 1 ccitt": page from 1,
            // image from 0, then size, colour, components, bits and coding.
            EXPECT_EQ(words.substr(0, words.find(" no ")),
                      page + std::to_string(i) + " image 45 23 gray 1 1 ccitt") << list;
        } else {
            const fs::path raw = dir / (c.label + ".bin");
            // The filtered data is what is left after qpdf has undone every filter, predictors
            // included, so it has to equal the rows put in byte for byte.
            ASSERT_EQ(run("qpdf --show-object=" + std::to_string(image_numbers[i]) +
                          " --filtered-stream-data '" + pdf.string() + "' > '" + raw.string() + "'"), 0);
            EXPECT_EQ(testsupport::read_file(raw), c.rows);
        }
        int w = 0, h = 0;
        const bool gray = c.colorspace == "DeviceGray";
        const Bytes drawn = rendered_samples(pdf, int(i + 1), gray, dir, w, h);
        // The size is asserted before the samples are compared; a page drawn at another scale
        // would otherwise show up only as a long list of differing bytes.
        ASSERT_EQ(w, c.width);
        ASSERT_EQ(h, c.height);
        EXPECT_EQ(drawn, expected_samples(c, is_ccitt(c)));
    }
    // Our reader decodes every image back, the CCITT ones in the coder's polarity.
    PDFDocument* r = PDFOpenFilename(pdf.c_str(), 'r');
    ASSERT_NE(r, nullptr);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // PDFFindIndirectObject gives the holder of an object, not the object, and PDFLoadObject
        // then reads it. The second number is the generation, 0 in a freshly written file.
        PDFObject* img = PDFLoadObject(r, *PDFFindIndirectObject(r, image_numbers[i], 0));
        EXPECT_EQ(drain(PDFGetStreamData(r, img)), cases[i].rows) << cases[i].label;
    }
    PDFCloseFile(r);
}

// DCT data equals cjpeg's at the same quality but for its JFIF segment; CMYK is coded
// with four components and pdfimages sees each.
TEST(PdfFile, DctMatchesCjpegAndDecodesAsDjpeg) {
    IMGF_REQUIRE_JUDGE("cjpeg");
    IMGF_REQUIRE_JUDGE("djpeg");
    IMGF_REQUIRE_JUDGE("pdfimages");
    IMGF_REQUIRE_JUDGE("qpdf");
    TempDir dir;
    const int w = 67, h = 41;
    struct Case { const char* cs; int comps; const char* magic; };
    // The magic is that of the binary PNM file given to cjpeg: P5 for grey, P6 for colour. PNM has
    // no such form for CMYK, hence the null, and the loops that use it stop after two cases.
    const Case cases[] = {{"DeviceGray", 1, "P5"}, {"DeviceRGB", 3, "P6"}, {"DeviceCMYK", 4, nullptr}};
    const fs::path pdf = dir / "dct.pdf";
    std::vector<Bytes> rows;
    PDFDocument* d = PDFOpenFilename(pdf.c_str(), 'w');
    ASSERT_NE(d, nullptr);
    for (const Case& c : cases) {
        // The component count is also the seed, so the three images hold different data. The rows
        // are kept because cjpeg is given the same samples later.
        rows.push_back(pattern(std::size_t(w * h * c.comps), unsigned(c.comps)));
        add_image_page(d, {c.cs, w, h, c.cs, 8, rows.back(), [](PDFDocument* dd, PDFObject* s) {
                               PDFSetStreamFilter(dd, s, PDF_FILTER_DCT, "Quality", 83, nullptr);
                           }, {}});
    }
    ASSERT_EQ(PDFCloseFile(d), 1);
    EXPECT_EQ(run("qpdf --check '" + pdf.string() + "' >/dev/null"), 0);
    const std::string text = text_of(pdf);
    // Quality steers the coder only and is no DCTDecode parameter, so it must not end up in the
    // file.
    EXPECT_EQ(text.find("/Quality"), std::string::npos);
    const std::string list = out_of("pdfimages -list " + pdf.string());
    EXPECT_NE(list.find("gray    1   8  jpeg"), std::string::npos) << list;
    EXPECT_NE(list.find("rgb     3   8  jpeg"), std::string::npos) << list;
    EXPECT_NE(list.find("cmyk    4   8  jpeg"), std::string::npos) << list;
    // With -j, pdfimages copies DCT data out as it stands instead of decoding it, so the files
    // show the very bytes our coder made.
    ASSERT_EQ(run("pdfimages -j '" + pdf.string() + "' '" + (dir / "img").string() + "'"), 0);
    for (int i = 0; i < 2; ++i) {
        const Case& c = cases[i];
        const fs::path pnm = dir / ("in" + std::to_string(i) + ".pnm");
        // For the grey case the header reads P5, then 67 41, then 255, each on its own line, and
        // the raw samples follow at once.
        std::string header = std::string(c.magic) + "\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
        Bytes file(header.begin(), header.end());
        file.insert(file.end(), rows[std::size_t(i)].begin(), rows[std::size_t(i)].end());
        testsupport::write_file(pnm, file);
        const fs::path ref = dir / ("ref" + std::to_string(i) + ".jpg");
        ASSERT_EQ(run("cjpeg -quality 83 '" + pnm.string() + "' > '" + ref.string() + "'"), 0);
        Bytes expected = testsupport::read_file(ref);
        // Drop the APP0 (JFIF) segment after SOI.
        ASSERT_GT(expected.size(), 6u);
        // Bytes 0 and 1 are the start marker, 2 and 3 the APP0 marker FF E0. If cjpeg put another
        // segment first, the cut below would remove the wrong one.
        ASSERT_EQ(expected[3], 0xE0);
        // The segment length is big-endian and counts its own two bytes but not the marker. A
        // length of 16 gives 2 + 2 + 16 = 20, so bytes 2 to 19 go and the start marker stays.
        const std::size_t app0 = 2 + 2 + (std::size_t(expected[4]) << 8 | expected[5]);
        expected.erase(expected.begin() + 2, expected.begin() + std::ptrdiff_t(app0));
        char name[32];
        // pdfimages numbers its output from 000 in page order, so image i belongs to cases[i].
        std::snprintf(name, sizeof name, "img-%03d.jpg", i);
        EXPECT_EQ(testsupport::read_file(dir / name), expected) << c.cs;
    }
    // Our decoder's rows equal djpeg's output of the same data.
    PDFDocument* r = PDFOpenFilename(pdf.c_str(), 'r');
    ASSERT_NE(r, nullptr);
    auto images = image_streams(r);
    ASSERT_EQ(images.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "img-%03d.jpg", int(i));
        const fs::path out = dir / ("dj" + std::to_string(i) + ".pnm");
        ASSERT_EQ(run("djpeg -pnm '" + (dir / name).string() + "' > '" + out.string() + "'"), 0);
        EXPECT_EQ(drain(PDFGetStreamData(r, images[i])), read_pnm(out).samples);
    }
    // The CMYK image has no djpeg reference here, so only its size is checked: 67 * 41 * 4 = 10988
    // bytes.
    EXPECT_EQ(drain(PDFGetStreamData(r, images[2])).size(), std::size_t(w * h * 4));
    PDFCloseFile(r);
}

// Rows handed over as a block are coded as a copy of them is, for every filter: the whole
// block (the CCITT coder reads it in place) and a block between appended pieces. A block
// the call refuses is freed (the leak check sees it).
TEST(PdfWriter, ABlockTakenAsStreamDataIsCodedAsACopy) {
    TempDir dir;
    PDFDocument* d = PDFOpenFilename((dir / "blocks.pdf").c_str(), 'w');
    ASSERT_NE(d, nullptr);
    // The block comes from the library's own allocator because the stream takes it over and has to
    // free it with the matching call. The test itself does not free these blocks.
    auto block_of = [](const Bytes& b, std::size_t from, std::size_t to) {
        auto* p = static_cast<std::uint8_t*>(qeng_internal_malloc(to - from));
        std::copy(b.begin() + std::ptrdiff_t(from), b.begin() + std::ptrdiff_t(to), p);
        return p;
    };
    for (const auto& c : image_cases()) {
        SCOPED_TRACE(c.label);
        // The three pieces meet in the middle of a row: 1035 grey bytes give a third of 345, which
        // is seven rows of 45 and 30 bytes more. A coder that took each piece as whole rows would
        // be found out.
        const std::size_t n = c.rows.size(), third = n / 3;
        PDFObject* copied = image_stream(d, c);
        PDFObject* whole = image_stream(d, c);
        PDFObject* between = image_stream(d, c);
        ASSERT_EQ(PDFAppendStream(d, copied, c.rows.data(), intptr_t(n)), 1);
        ASSERT_EQ(PDFAppendStreamBlock(d, whole, block_of(c.rows, 0, n), intptr_t(n)), 1);
        ASSERT_EQ(PDFAppendStream(d, between, c.rows.data(), intptr_t(third)), 1);
        ASSERT_EQ(PDFAppendStreamBlock(d, between, block_of(c.rows, third, 2 * third), intptr_t(third)), 1);
        // The last piece takes n - 2 * third bytes, so a remainder of the division would land here
        // and no byte is lost.
        ASSERT_EQ(PDFAppendStream(d, between, c.rows.data() + 2 * third, intptr_t(n - 2 * third)), 1);
        for (PDFObject* s : {copied, whole, between}) {
            // Filters go on after the data and before the encoding, in the same way for all three
            // streams, so that only the way the data was handed over differs.
            if (c.filters) c.filters(d, s);
            ASSERT_EQ(PDFEncodeStream(d, s), 1);
        }
        const Bytes coded = drain(copied->u.stream.data);
        // Guards the two comparisons below, which would also hold if all three streams came out
        // empty.
        EXPECT_NE(coded, Bytes{});
        EXPECT_EQ(drain(whole->u.stream.data), coded);
        EXPECT_EQ(drain(between->u.stream.data), coded);
        for (PDFObject* s : {copied, whole, between}) PDFFreeObject(d, s);
    }
    // A predictor the coder cannot make (TIFF's 2) fails rather than label rows it left as
    // they were.
    PDFObject* tiff = PDFCreateStream(d);
    // Setting the parameters succeeds; it is the encoding that refuses them. Columns 4 makes two
    // full rows of the eight bytes, so the row length cannot be the cause.
    ASSERT_EQ(PDFSetStreamFilter(d, tiff, PDF_FILTER_FLATE, "Predictor", 2, "Columns", 4, nullptr), 1);
    ASSERT_EQ(PDFAppendStream(d, tiff, "abcdefgh", 8), 1);
    EXPECT_EQ(PDFEncodeStream(d, tiff), 0);
    PDFFreeObject(d, tiff);
    // Clears the error record so that nothing from the refused encoding carries over into the
    // calls below.
    d->error = {};
    PDFObject* number = PDFCreateInteger(d, 1);
    // An integer has no stream to add to, so the call returns 0. It still has to dispose of the
    // block, as the test keeps no pointer to it.
    EXPECT_EQ(PDFAppendStreamBlock(d, number, qeng_internal_malloc(8), 8), 0);
    PDFObject* empty = PDFCreateStream(d);
    // The two edge cases differ: a real block of length 0 is accepted and adds nothing, while a
    // null block with a length of 8 is refused.
    EXPECT_EQ(PDFAppendStreamBlock(d, empty, qeng_internal_malloc(8), 0), 1);
    EXPECT_EQ(QEngSBBytesAvailable(empty->u.stream.data), 0);
    EXPECT_EQ(PDFAppendStreamBlock(d, empty, nullptr, 8), 0);
    PDFFreeObject(d, number);
    PDFFreeObject(d, empty);
    PDFFreeHandle(d);
}

// The empty document: catalog 1, pages 2, a three-entry table, startxref at "xref"; the
// version header; reals in the C locale under a German one; Info keys.
TEST(PdfWriter, EmptyDocumentInfoAndRealsUnderGermanLocale) {
    IMGF_REQUIRE_JUDGE("qpdf");
    IMGF_REQUIRE_JUDGE("pdfinfo");
    IMGF_REQUIRE_JUDGE("localedef");
    TempDir dir;
    // Builds the locale inside the temporary directory, so the test does not depend on which
    // locales the system has installed.
    ASSERT_EQ(run("localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' 2>/dev/null"), 0);
    // glibc looks for locales in LOCPATH, so this has to come before setlocale. The directory made
    // above carries the very name that is asked for next.
    setenv("LOCPATH", dir.path().c_str(), 1);
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    const fs::path pdf = dir / "empty.pdf";
    PDFDocument* d = PDFOpenFilename(pdf.c_str(), 'w');
    ASSERT_NE(d, nullptr);
    // Versions are passed as ten times the number: 13 is PDF 1.3.
    ASSERT_EQ(PDFSetVersion(d, 13), 1);
    // Under the German locale printf would write this as 0,500000, which is no PDF number. The
    // check below wants the point.
    PDFAddDictEntry(d, d->catalog, "Half", PDFCreateReal(d, 0.5));
    // Keys are matched without regard to case, and an unknown one such as Colour is dropped while
    // the call still returns 1. The next call then replaces the title through yet another
    // spelling.
    ASSERT_EQ(PDFAddInfoDict(d, "title", "First", "Colour", "skipped", "Author", "Me", nullptr), 1);
    ASSERT_EQ(PDFAddInfoDict(d, "TITLE", "T\xC3\xA9", nullptr), 1);
    ASSERT_EQ(PDFCloseFile(d), 1);
    // Back to the C locale once the file is written, so that only the writer runs under the German
    // one.
    std::setlocale(LC_ALL, "C");
    const std::string t = text_of(pdf);
    // The second line is a comment of bytes above 127, the customary sign to transfer programs
    // that the file is binary.
    EXPECT_EQ(t.rfind("%PDF-1.3\n%\xB5\xED\xAE\xFB\xB1\n", 0), 0u);
    EXPECT_NE(t.find("/Half 0.500000\n"), std::string::npos);
    EXPECT_NE(t.find("1 0 obj\n<< /Type /Catalog\n/Pages 2 0 R\n"), std::string::npos);
    EXPECT_NE(t.find("2 0 obj\n<< /Type /Pages\n/Kids []\n/Count 0\n>>\nendobj\n"), std::string::npos);
    // Four entries: number 0 is the head of the free list with generation 65535, and 1 to 3 are
    // the catalog, the page tree and the Info dictionary. That is also why /Size is 4.
    EXPECT_NE(t.find("xref\n0 4\n0000000000 65535 f \n"), std::string::npos);
    EXPECT_NE(t.find("/Size 4\n/Root 1 0 R\n/Info 3 0 R\n/ID [<"), std::string::npos);
    EXPECT_EQ(t.find("skipped"), std::string::npos);
    const std::size_t sx = t.rfind("startxref\n");
    ASSERT_NE(sx, std::string::npos);
    // Follows the file's own pointer: "startxref" and its newline are ten characters, the number
    // behind them is a byte offset, and the table has to begin exactly there.
    EXPECT_EQ(t.compare(std::size_t(std::stoll(t.substr(sx + 10))), 5, "xref\n"), 0);
    EXPECT_EQ(t.substr(t.size() - 5), "%%EOF");
    EXPECT_EQ(run("qpdf --check '" + pdf.string() + "' >/dev/null"), 0);
    // pdfinfo wants a page.
    const fs::path paged = dir / "paged.pdf";
    d = PDFOpenFilename(paged.c_str(), 'w');
    PDFSetVersion(d, 13);
    // 3 by 2 grey samples need six bytes.
    add_image_page(d, {"p", 3, 2, "DeviceGray", 8, Bytes(6, 128), nullptr, {}});
    PDFAddInfoDict(d, "author", "Me", nullptr);
    ASSERT_EQ(PDFCloseFile(d), 1);
    const std::string info = out_of("pdfinfo '" + paged.string() + "'");
    EXPECT_NE(info.find("Author:          Me"), std::string::npos) << info;
    EXPECT_NE(info.find("PDF version:     1.3"), std::string::npos) << info;
    // t still holds the text of the first document, where the title was set twice.
    EXPECT_EQ(t.find("(First)"), std::string::npos);  // replaced, not added twice
}

// A write that fails (a full device) and an object the writer cannot write make the close
// fail with a record instead of reporting success.
TEST(PdfWriter, FailedWritesAndUnwritableObjectsFailTheClose) {
    {
        // On Linux this device can be opened but refuses every write for lack of space. The open
        // therefore succeeds, and the failure has to be carried through to the close.
        PDFDocument* d = PDFOpenFilename("/dev/full", 'w');
        ASSERT_NE(d, nullptr);
        // Unlike the PDFCloseFile calls elsewhere, this one leaves the document alive, so the
        // error record can be read. PDFFreeHandle then has to follow.
        EXPECT_EQ(PDFCloseWriteFile(d), 0);
        EXPECT_EQ(d->error.code, 6);
        PDFFreeHandle(d);
    }
    TempDir dir;
    const fs::path pdf = dir / "odd.pdf";
    PDFDocument* d = PDFOpenFilename(pdf.c_str(), 'w');
    PDFObject* odd = PDFCreateDict(d);
    odd->type = PDF_OBJ_GSTATE;  // a page-layer record: no PDF text
    PDFMakeObjectIndirect(d, odd);
    EXPECT_EQ(PDFCloseWriteFile(d), 0);
    EXPECT_EQ(d->error.code, 5);
    // The type is put back before the document is freed, because the object's contents are still
    // those of a dictionary and are released according to the type.
    odd->type = PDF_OBJ_DICTIONARY;
    PDFFreeHandle(d);
    // The odd object is number 3, after the catalog and the page tree. It is written as null, so
    // its place in the file stays a readable object even though the close reports failure.
    EXPECT_NE(text_of(pdf).find("3 0 obj\nnullendobj"), std::string::npos);
}

// Finds a sample file by name, first in the configured corpus directory and, if that is empty, in
// the one IMGF_CORPUS names. A missing file gives an empty string, which the caller turns into a
// skipped test.
std::string sample_scan(const char* name) {
    fs::path dir = testsupport::corpus_dir();
    if (dir.empty() && std::getenv("IMGF_CORPUS") != nullptr) dir = std::getenv("IMGF_CORPUS");
    const fs::path p = dir / name;
    return fs::exists(p) ? p.string() : std::string();
}

// Bits of a CCITT TIFF strip as libtiff decodes them (the coder's polarity: white 0).
Bytes tiff_bits(const std::string& file, int& w, int& h) {
    TIFF* t = TIFFOpen(file.c_str(), "r");
    // An unreadable file gives empty data and leaves w and h as the caller set them.
    if (t == nullptr) return {};
    uint32_t tw = 0, th = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &tw);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &th);
    w = int(tw);
    h = int(th);
    Bytes out(std::size_t(TIFFScanlineSize(t)) * th);
    // Rows are read from the top down in order, as each Group 4 line is coded against the line
    // above it.
    for (uint32_t y = 0; y < th; ++y) TIFFReadScanline(t, out.data() + std::size_t(TIFFScanlineSize(t)) * y, y);
    TIFFClose(t);
    return out;
}

// Files of other writers: img2pdf (PNG with PNG predictors, JPEG, G4 with and without
// /BlackIs1), tiff2pdf, qpdf's linearized form. Images decode to Pillow's
// pixels, djpeg's bytes, libtiff's strip.
TEST(PdfReader, ReadsOtherWritersFiles) {
    IMGF_REQUIRE_JUDGE("img2pdf");
    IMGF_REQUIRE_JUDGE("tiff2pdf");
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_JUDGE("qpdf");
    IMGF_REQUIRE_JUDGE("djpeg");
    IMGF_REQUIRE_JUDGE("cjpeg");
    const std::string feyn = sample_scan("feyn.tif"), witten = sample_scan("witten.tif"),
                      rabi = sample_scan("rabi.png");
    // Checked before any tool runs, as the expected bits come from these scans and cannot be
    // generated.
    if (feyn.empty() || witten.empty() || rabi.empty()) GTEST_SKIP() << "sample scans absent";
    TempDir dir;
    auto path = [&](const char* n) { return (dir / n).string(); };
    // A grey PNG that img2pdf stores with PNG predictors, and a colour JPEG.
    ASSERT_EQ(run("convert -size 97x61 gradient:white-black -depth 8 '" + path("g.png") + "'"), 0);
    ASSERT_EQ(run("convert -size 97x61 plasma:fractal -seed 3 -depth 8 '" + path("c.ppm") + "'"), 0);
    ASSERT_EQ(run("cjpeg -quality 90 '" + path("c.ppm") + "' > '" + path("c.jpg") + "'"), 0);
    ASSERT_EQ(run("img2pdf -o '" + path("png.pdf") + "' '" + path("g.png") + "'"), 0);
    ASSERT_EQ(run("img2pdf -o '" + path("jpg.pdf") + "' '" + path("c.jpg") + "'"), 0);
    ASSERT_EQ(run("img2pdf -o '" + path("g4.pdf") + "' '" + feyn + "'"), 0);
    ASSERT_EQ(run("img2pdf -o '" + path("g4b.pdf") + "' '" + witten + "'"), 0);
    ASSERT_EQ(run("tiff2pdf -o '" + path("t2p.pdf") + "' '" + feyn + "'"), 0);
    // Needs jpg.pdf from the img2pdf call above, so this order has to stay. The result holds the
    // same image, which is why both files share one expected value.
    ASSERT_EQ(run("qpdf --linearize '" + path("jpg.pdf") + "' '" + path("lin.pdf") + "'"), 0);
    // The reference is raw grey, one byte per pixel without a header: 97 * 61 = 5917 bytes.
    // Converting to L first makes this hold whatever form the PNG was stored in.
    ASSERT_EQ(run(testsupport::python() + " -c \"from PIL import Image; import sys; "
                  "sys.stdout.buffer.write(Image.open('" + path("g.png") + "').convert('L').tobytes())\" > '" +
                  path("g.raw") + "'"), 0);
    ASSERT_EQ(run("djpeg -pnm '" + path("c.jpg") + "' > '" + path("c.dj") + "'"), 0);
    const Bytes grey = testsupport::read_file(path("g.raw"));
    const Bytes colour = read_pnm(path("c.dj")).samples;
    int fw = 0, fh = 0, ww = 0, wh = 0;
    const Bytes feyn_bits = tiff_bits(feyn, fw, fh), witten_bits = tiff_bits(witten, ww, wh);
    struct Case { const char* file; const Bytes* expected; bool inverted; };
    const Case cases[] = {{"png.pdf", &grey, false},     {"jpg.pdf", &colour, false},
                          {"g4.pdf", &feyn_bits, false}, {"g4b.pdf", &witten_bits, true},
                          {"t2p.pdf", &feyn_bits, false},
                          {"lin.pdf", &colour, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        PDFDocument* r = PDFOpenFilename(path(c.file).c_str(), 'r');
        ASSERT_NE(r, nullptr);
        PDFObject* pages = PDFGetDictEntry(r, r->catalog, "Pages");
        ASSERT_NE(pages, nullptr);
        EXPECT_EQ(PDFGetDictEntry(r, pages, "Count")->u.integer, 1);
        auto images = image_streams(r);
        ASSERT_EQ(images.size(), 1u);
        const Bytes got = drain(PDFGetStreamData(r, images[0]));
        // Compared as a plain truth value so that a failure prints two sizes rather than two whole
        // images.
        EXPECT_TRUE(got == *c.expected) << got.size() << " vs " << c.expected->size();
        PDFCloseFile(r);
    }
}

// Cross-reference streams and object streams are read (qpdf's copies, plain and
// linearised, and a hybrid file with /XRefStm): every object as in the classic file.
// Encryption is refused cleanly, and so are cross-reference streams that lie.
TEST(PdfReader, ReadsObjectStreamsAndRefusesEncryption) {
    IMGF_REQUIRE_JUDGE("qpdf");
    TempDir dir;
    const fs::path src = dir / "src.pdf";
    {
        PDFDocument* d = PDFOpenFilename(src.c_str(), 'w');
        // Two cases with different data, one grey and one colour, so the two images cannot be
        // mistaken for each other in the comparison of sets.
        add_image_page(d, image_cases()[0]);
        add_image_page(d, image_cases()[1]);
        ASSERT_EQ(PDFCloseFile(d), 1);
    }
    // Ends with an open quote: each command below adds the output path and the closing quote.
    const std::string s = "'" + src.string() + "' '";
    ASSERT_EQ(run("qpdf --object-streams=generate " + s + (dir / "os.pdf").string() + "'"), 0);
    ASSERT_EQ(run("qpdf --object-streams=generate --linearize " + s + (dir / "oslin.pdf").string() + "'"), 0);
    ASSERT_EQ(run("qpdf --object-streams=generate --qdf " + s + (dir / "qdf.pdf").string() + "'"), 0);
    ASSERT_EQ(run("qpdf --encrypt u o 128 --use-aes=y -- " + s + (dir / "enc.pdf").string() + "'"), 0);
    ASSERT_EQ(run("qpdf --object-streams=generate --encrypt u o 128 --use-aes=y -- " + s + (dir / "osenc.pdf").string() + "'"), 0);
    std::vector<Bytes> want;
    {
        PDFDocument* r = PDFOpenFilename(src.c_str(), 'r');
        ASSERT_NE(r, nullptr);
        for (PDFObject* img : image_streams(r)) want.push_back(drain(PDFGetStreamData(r, img)));
        PDFCloseFile(r);
    }
    ASSERT_EQ(want.size(), 2u);
    for (const char* name : {"os.pdf", "oslin.pdf", "qdf.pdf"}) {
        SCOPED_TRACE(name);
        PDFDocument* r = PDFOpenFilename((dir / name).c_str(), 'r');
        ASSERT_NE(r, nullptr);
        PDFObject* pages = PDFGetDictEntry(r, r->catalog, "Pages");
        ASSERT_NE(pages, nullptr);
        EXPECT_EQ(PDFGetDictEntry(r, pages, "Count")->u.integer, 2);
        const auto images = image_streams(r);
        ASSERT_EQ(images.size(), 2u);
        std::vector<Bytes> got;
        for (PDFObject* img : images) got.push_back(drain(PDFGetStreamData(r, img)));
        // Compared as sets because qpdf renumbers objects and the images may be met in another
        // order. A set would hide a repeated image only if both lists did the same, and both sizes
        // were asserted to be 2.
        EXPECT_EQ(std::set<Bytes>(got.begin(), got.end()), std::set<Bytes>(want.begin(), want.end()));
        PDFCloseFile(r);
    }
    EXPECT_EQ(PDFOpenFilename((dir / "enc.pdf").c_str(), 'r'), nullptr);
    // Append mode is tried as well, since it has to read the old file before it can add to it.
    EXPECT_EQ(PDFOpenFilename((dir / "enc.pdf").c_str(), 'a'), nullptr);
    EXPECT_EQ(PDFOpenFilename((dir / "osenc.pdf").c_str(), 'r'), nullptr);

    // Cross-reference streams that lie: entries past their data, widths past 8 bytes, the
    // catalog said to sit in an object stream that is itself compressed, or in itself.
    auto xref_file = [](const std::string& w, const std::string& rows, const std::string& extra) {
        std::string f = "%PDF-1.5\n";
        // The catalog second: the header check enters the first object by itself.
        const std::size_t pages = f.size();
        f += "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n";
        const std::size_t catalog = f.size();
        f += "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
        const std::size_t xref = f.size();
        std::string data = rows;
        // Writes v in n bytes, highest first, as cross-reference streams store numbers: 300 in
        // four bytes is 00 00 01 2C.
        auto be = [&](std::size_t v, int n) {
            for (int i = n - 1; i >= 0; --i) data += char((v >> (8 * i)) & 0xff);
        };
        // Without rows of its own a file gets the correct ones: six bytes each for widths 1, 4 and
        // 1, being type, offset and generation. They stand for object 0 (free), the catalog, the
        // page tree and this stream itself.
        if (rows.empty()) {
            data += '\0', be(0, 4), data += '\0';
            data += '\1', be(catalog, 4), data += '\0';
            data += '\1', be(pages, 4), data += '\0';
            data += '\1', be(xref, 4), data += '\0';
        }
        // The stream is binary and may hold any byte, so its length is taken from the data and not
        // left to a search for endstream.
        f += "3 0 obj\n<< /Type /XRef /Size 4 /W " + w + " /Root 1 0 R " + extra + " /Length " +
             std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream\nendobj\n";
        f += "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
        return f;
    };
    auto opens = [&](const std::string& text) {
        const fs::path f = dir / "x.pdf";
        testsupport::write_file(f, Bytes(text.begin(), text.end()));
        PDFDocument* r = PDFOpenFilename(f.c_str(), 'r');
        const bool ok = r != nullptr;
        // Reached after a failed open too, so the close has to accept a null document.
        PDFCloseFile(r);
        return ok;
    };
    // The control: unaltered, the file opens. The refusals that follow can then be put down to the
    // one thing changed in each.
    EXPECT_TRUE(opens(xref_file("[1 4 1]", "", "")));
    // Five entries of six bytes would need 30 bytes, but the data holds 24.
    EXPECT_FALSE(opens(xref_file("[1 4 1]", "", "/Index [0 5]")));
    EXPECT_FALSE(opens(xref_file("[1 9 1]", "", "")));
    // The length is given because the string is full of zero bytes. The second row has type 2 and
    // names object 1 as the container of object 1, so the catalog would sit inside itself.
    EXPECT_FALSE(opens(xref_file("[1 4 1]", std::string("\0\0\0\0\0\0\2\0\0\0\1\0", 12), "/Index [0 2]")));
    // /Index names objects 0, 1 and 3 for the three rows. Object 1 is said to lie in stream 3 and
    // object 3 in stream 1, so looking for either leads back to the other.
    EXPECT_FALSE(opens(xref_file("[1 4 1]", std::string("\0\0\0\0\0\0\2\0\0\0\3\0\2\0\0\0\1\0", 18), "/Index [0 1 1 1 3 1]")));

    // An object stream whose /Length is an object kept in it: the catalog in it cannot be
    // read (and reading it does not recurse).
    {
        // The text opens with pairs of object number and offset, here for objects 1 and 4. They
        // take nine bytes with the blank, which is what /First 9 skips.
        const std::string inner = "1 0 4 35 << /Type /Catalog /Pages 2 0 R >> 10 ";
        std::string f = "%PDF-1.5\n";
        const std::size_t pages = f.size();
        f += "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n";
        const std::size_t objstm = f.size();
        // /Length points to object 4, which is kept in this very stream. To read the stream its
        // length is needed, and to get the length the stream would have to be read.
        f += "3 0 obj\n<< /Type /ObjStm /N 2 /First 9 /Length 4 0 R >>\nstream\n" + inner + "\nendstream\nendobj\n";
        const std::size_t xref = f.size();
        std::string rows;
        auto row = [&](int type, std::size_t a, int b) {
            rows += char(type);
            for (int i = 3; i >= 0; --i) rows += char((a >> (8 * i)) & 0xff);
            rows += char(b);
        };
        // Rows go by object number from 0 to 5: free, catalog in stream 3 at index 0, page tree,
        // object stream, the length in stream 3 at index 1, and the cross-reference stream.
        row(0, 0, 0), row(2, 3, 0), row(1, pages, 0), row(1, objstm, 0), row(2, 3, 1), row(1, xref, 0);
        f += "5 0 obj\n<< /Type /XRef /Size 6 /W [1 4 1] /Root 1 0 R /Length " + std::to_string(rows.size()) +
             " >>\nstream\n" + rows + "\nendstream\nendobj\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
        EXPECT_FALSE(opens(f));
    }
    // After all the refusals a good file still has to open, so a failed open may leave nothing
    // behind that disturbs the next.
    PDFDocument* ok = PDFOpenFilename(src.c_str(), 'r');
    EXPECT_NE(ok, nullptr);
    PDFCloseFile(ok);
}

}  // namespace

namespace {

// A classic file of the object bodies given (object n is bodies[n - 1]), with a
// cross-reference table and a trailer holding extra.
std::string build_pdf(const std::vector<std::string>& bodies, const std::string& extra = "") {
    std::string f = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        // The offset is taken before the object is added, so it points at the object's number. The
        // header is 15 bytes, which makes the first entry 0000000015.
        at.push_back(f.size());
        f += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
    }
    const std::size_t xref = f.size();
    f += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t a : at) {
        char e[24];
        // Each entry has to be exactly 20 bytes, blank and newline included, because readers find
        // entry n by multiplying.
        std::snprintf(e, sizeof e, "%010zu 00000 n \n", a);
        f += e;
    }
    // /Root is fixed to object 1, so the first body has to be the catalog. /Size counts the free
    // entry 0 as well.
    f += "trailer\n<< /Size " + std::to_string(bodies.size() + 1) + " /Root 1 0 R " + extra +
         " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return f;
}

// An update section appended to file: the bodies given under their numbers, /Prev to
// the old section.
std::string add_update(std::string f, const std::vector<std::pair<int, std::string>>& bodies,
                       int size, const std::string& prev_override = "") {
    // The last startxref is the valid one, so an already updated file can be updated again.
    const std::size_t old_xref = std::stoul(f.substr(f.rfind("startxref\n") + 10));
    std::string xref_part;
    for (const auto& [n, body] : bodies) {
        char e[24];
        std::snprintf(e, sizeof e, "%010zu 00000 n \n", f.size());
        // Every object gets a subsection of its own, such as "4 1", so the numbers need not follow
        // one another. The offset was taken just above, before the body is added.
        xref_part += std::to_string(n) + " 1\n" + e;
        f += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
    }
    const std::size_t xref = f.size();
    // size is the count for the whole file and not for this section, so the caller has to give it.
    // prev_override replaces the true link, to build files whose chain of sections is broken.
    f += "xref\n" + xref_part + "trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R /Prev " +
         (prev_override.empty() ? std::to_string(old_xref) : prev_override) + " >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
    return f;
}

// These three bodies refer to each other by fixed numbers: catalog 1, page tree 2, page 3, content
// 4. They have to be passed to build_pdf first and in this order.
const std::string catalog = "<< /Type /Catalog /Pages 2 0 R >>";
// /MediaBox stands here and not on the page, so the page's size has to be inherited.
const std::string pages = "<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 40 30] >>";
const std::string page = "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>";

// Null both for a number the document does not know and for an object that fails to load, so a
// check can expect either failure in the same way.
PDFObject* object(PDFDocument* d, int n) {
    PDFObject** h = PDFFindIndirectObject(d, n, 0);
    return h != nullptr ? PDFLoadObject(d, *h) : nullptr;
}

std::string decoded_entry(PDFDocument* d, PDFObject* dict, const char* key) {
    return pdftest::decoded(d, PDFGetDictEntry(d, dict, key));
}

// The reader's edge cases, each a small file: what opens, what an object reads as, and
// the hostile forms that must fail without harm.
TEST(PdfReader, EdgeCasesOfHandMadeFiles) {
    TempDir dir;
    // The eight bytes are "0 0 m S" and its newline; the second newline belongs before endstream
    // and is not data.
    const std::string content = "<< /Length 8 >>\nstream\n0 0 m S\n\nendstream";
    const std::string base = build_pdf({catalog, pages, page, content});
    struct Case {
        const char* label;
        std::string file;
        bool opens;
        // Runs only on a file that opened. Null means that opening or refusing it is the whole
        // test.
        std::function<void(PDFDocument*)> check;
    };
    const std::vector<Case> cases = {
        {"update-newer-wins", add_update(base, {{4, "<< /Length 3 /New true >>\nstream\nabc\nendstream"}}, 5),
         true, [](PDFDocument* d) {
             // Both sections define object 4. The newer one has to hide the eight-byte content of
             // the base file.
             EXPECT_EQ(drain(PDFGetStreamData(d, object(d, 4))), Bytes({'a', 'b', 'c'}));
         }},
        {"prev-loop", add_update(base, {{4, "(x)"}}, 5, "0"), true, nullptr},
        {"prev-self", [&] {
             // Copies the offset of the new table into that table's own /Prev. The number lies
             // behind the start of the table, so the table does not move even if the count of
             // digits changes, and startxref stays right.
             std::string f = add_update(base, {{4, "(x)"}}, 5);
             const std::size_t sx = f.rfind("startxref\n") + 10;
             const std::string me = f.substr(sx, f.find('\n', sx) - sx);
             const std::size_t p = f.rfind("/Prev ") + 6;
             return f.substr(0, p) + me + f.substr(f.find(' ', p));
         }(), true, nullptr},
        {"length-0", build_pdf({catalog, pages, page, "<< /Length 0 >>\nstream\n\nendstream"}), true,
         [](PDFDocument* d) {
             QEngSB* sb = PDFGetStreamData(d, object(d, 4));
             // An empty stream is still a stream: a buffer with nothing in it, as opposed to the
             // null given for a length that runs past the end of the file.
             ASSERT_NE(sb, nullptr);
             EXPECT_EQ(QEngSBBytesAvailable(sb), 0);
         }},
        {"length-past-end", build_pdf({catalog, pages, page, "<< /Length 900 >>\nstream\nab\nendstream"}),
         true, [](PDFDocument* d) { EXPECT_EQ(PDFGetStreamData(d, object(d, 4)), nullptr); }},
        {"stream-cr-only", build_pdf({catalog, pages, page, "<< /Length 2 >>stream\rab\nendstream"}), true,
         [](PDFDocument* d) { EXPECT_EQ(drain(PDFGetStreamData(d, object(d, 4))), Bytes({'a', 'b'})); }},
        {"strings", build_pdf({catalog, pages, page, "<< /L (a%b\xFF\\)c) /H <41 42\n4 3> /N /A#20b >>"}),
         true, [](PDFDocument* d) {
             // In the string, the percent sign starts no comment, and the escaped parenthesis does
             // not end it. Hex digits may be split by blanks and newlines, so 4 and 3 join to 43,
             // and #20 in a name is a blank.
             PDFObject* o = object(d, 4);
             EXPECT_EQ(decoded_entry(d, o, "L"), "a%b\xFF)c");
             EXPECT_EQ(decoded_entry(d, o, "H"), "ABC");
             EXPECT_EQ(decoded_entry(d, o, "N"), "A b");
         }},
        {"refs-and-numbers", build_pdf({catalog, pages, page, "[3 0 R 5 0.5 7 -2 +4 .25]"}), true,
         [](PDFDocument* d) {
             // Nine tokens make seven elements, because "3 0 R" is one reference. Fetching element
             // 0 gives the page dictionary it points to, while 5, 0.5 and 7 must stay single
             // numbers.
             PDFObject* a = object(d, 4);
             ASSERT_EQ(PDFGetArrayLength(d, a), 7);
             EXPECT_EQ(PDFGetArrayObject(d, a, 0)->type, PDF_OBJ_DICTIONARY);
             EXPECT_EQ(PDFGetArrayObject(d, a, 1)->u.integer, 5);
             EXPECT_EQ(PDFGetArrayObject(d, a, 2)->u.real, 0.5);
             EXPECT_EQ(PDFGetArrayObject(d, a, 4)->u.integer, -2);
             EXPECT_EQ(PDFGetArrayObject(d, a, 5)->u.integer, 4);
             EXPECT_EQ(PDFGetArrayObject(d, a, 6)->u.real, 0.25);
         }},
        {"huge-reference", build_pdf({catalog, pages, page, "<< /X 2000000000 0 R >>"}), true,
         [](PDFDocument* d) { EXPECT_EQ(object(d, 4), nullptr); }},
        {"deep-nesting", build_pdf({catalog, pages, page, std::string(100000, '[')}), true,
         [](PDFDocument* d) { EXPECT_EQ(object(d, 4), nullptr); }},
        {"encrypted", build_pdf({catalog, pages, page, content}, "/Encrypt << /Filter /Standard >>"), false,
         nullptr},
        {"huge-size", [&] {
             // Only the number in the trailer is changed. The table lies before it and keeps its
             // offset, so the claimed count of 9000000 is what makes the open fail.
             std::string f = base;
             const std::size_t p = f.rfind("/Size ") + 6;
             return f.substr(0, p) + "9000000" + f.substr(f.find(' ', p));
         }(), false, nullptr},
        {"cut", base.substr(0, base.size() / 2), false, nullptr},
        {"not-pdf", "%!PS-Adobe\n" + base.substr(9), false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path f = dir / (std::string(c.label) + ".pdf");
        testsupport::write_file(f, Bytes(c.file.begin(), c.file.end()));
        PDFDocument* d = PDFOpenFilename(f.c_str(), 'r');
        EXPECT_EQ(d != nullptr, c.opens);
        // Opening does not prove every object sound: with the huge reference or the 100000 open
        // brackets the file opens, and object 4 reads as null when it is asked for.
        if (d != nullptr && c.check) c.check(d);
        PDFCloseFile(d);
    }
}

// Appending a page to our file, to img2pdf's, to a file whose page inherits /MediaBox and
// to an updated file: qpdf checks the result, pdfinfo counts one page more, and the old
// pages draw exactly as before.
TEST(PdfAppend, AddsAPageAndKeepsTheOldOnes) {
    IMGF_REQUIRE_JUDGE("qpdf");
    IMGF_REQUIRE_JUDGE("pdfinfo");
    IMGF_REQUIRE_JUDGE("pdftoppm");
    IMGF_REQUIRE_JUDGE("compare");
    IMGF_REQUIRE_JUDGE("img2pdf");
    IMGF_REQUIRE_JUDGE("convert");
    TempDir dir;
    auto path = [&](const std::string& n) { return (dir / n).string(); };
    {
        PDFDocument* d = PDFOpenFilename(path("ours.pdf").c_str(), 'w');
        auto cases = image_cases();
        // Entries 1 and 5 are an LZW colour page and a run-length bilevel one, so the old pages
        // differ in both coding and depth.
        add_image_page(d, cases[1]);
        add_image_page(d, cases[5]);
        PDFAddInfoDict(d, "Title", "Kept", nullptr);
        ASSERT_EQ(PDFCloseFile(d), 1);
    }
    ASSERT_EQ(run("convert -size 50x40 plasma:fractal -seed 5 '" + path("c.png") + "'"), 0);
    ASSERT_EQ(run("img2pdf -o '" + path("img2pdf.pdf") + "' '" + path("c.png") + "'"), 0);
    const std::string inherited =
        build_pdf({catalog, pages, page, "<< /Length 24 >>\nstream\n0 0 1 rg 5 5 20 10 re f\nendstream"});
    testsupport::write_file(path("inherited.pdf"), Bytes(inherited.begin(), inherited.end()));
    // Replaces the blue rectangle by a red one of equal length. If the appended section lost the
    // link to this update, the old page would be drawn blue again.
    const std::string updated = add_update(
        inherited, {{4, "<< /Length 24 >>\nstream\n1 0 0 rg 5 5 20 10 re f\nendstream"}}, 5);
    testsupport::write_file(path("updated.pdf"), Bytes(updated.begin(), updated.end()));
    for (const std::string name : {"ours", "img2pdf", "inherited", "updated"}) {
        SCOPED_TRACE(name);
        const std::string f = path(name + ".pdf");
        const std::string before = out_of("pdfinfo '" + f + "'");
        const int pages_before = std::stoi(before.substr(before.find("Pages:") + 6));
        // The pages are drawn before the append because the file is changed in place and the old
        // state is gone afterwards.
        ASSERT_EQ(run("pdftoppm -r 36 -png '" + f + "' '" + path(name + "-old") + "'"), 0);
        PDFDocument* d = PDFOpenFilename(f.c_str(), 'a');
        ASSERT_NE(d, nullptr);
        add_image_page(d, {"new", 20, 10, "DeviceGray", 8, pattern(200, 9), nullptr, {}});
        ASSERT_EQ(PDFCloseFile(d), 1);
        EXPECT_EQ(run("qpdf --check '" + f + "' >/dev/null"), 0) << out_of("qpdf --check '" + f + "'");
        const std::string after = out_of("pdfinfo '" + f + "'");
        EXPECT_EQ(std::stoi(after.substr(after.find("Pages:") + 6)), pages_before + 1);
        if (name == "ours") {
            EXPECT_NE(after.find("Kept"), std::string::npos);
        }
        // Stops at the last old page; the new one has no earlier picture to be compared with.
        ASSERT_EQ(run("pdftoppm -r 36 -png -l " + std::to_string(pages_before) + " '" + f + "' '" +
                      path(name + "-new") + "'"), 0);
        for (int p = 1; p <= pages_before; ++p) {
            // Follows the tool's zero padding of page numbers: with 12 old pages, page 3 ends in
            // -03 and page 11 in -11; with nine or fewer there is no padding.
            const std::string suffix = pages_before > 9 ? (p < 10 ? "-0" : "-") : "-";
            const std::string a = path(name + "-old" + suffix + std::to_string(p) + ".png");
            const std::string b = path(name + "-new" + suffix + std::to_string(p) + ".png");
            std::string ae;
            // compare prints its metric to the error stream, hence the redirection, and null:
            // discards the difference picture. AE counts the pixels that differ, so 0 means the
            // pages are the same.
            run("compare -metric AE '" + a + "' '" + b + "' null: 2>&1", &ae);
            EXPECT_EQ(ae.substr(0, 1), "0") << a << ": " << ae;
        }
    }
}

// A page that needs PDF 1.5 appended to a 1.4 file raises its header in place; a file of
// a later version than the page needs keeps its own.
TEST(PdfAppend, RaisesTheHeaderToTheVersionThePagesNeed) {
    IMGF_REQUIRE_JUDGE("qpdf");
    TempDir dir;
    const std::string f = (dir / "a.pdf").string();
    {
        PDFDocument* d = PDFOpenFilename(f.c_str(), 'w');
        add_image_page(d, image_cases()[1]);
        ASSERT_EQ(PDFCloseFile(d), 1);
    }
    auto head = [&](const std::string& path) {
        // The version ends at the eighth byte: "%PDF-1.4" is five characters and three more.
        const Bytes b = testsupport::read_file(path);
        return std::string(b.begin(), b.begin() + 8);
    };
    EXPECT_EQ(head(f), "%PDF-1.4");
    // Both passes work on the same file. The first raises it from 1.4 to 1.5; the second marks
    // that result as 1.7 and expects the append to leave the mark alone.
    for (const char* version : {"1.5", "1.7"}) {
        SCOPED_TRACE(version);
        if (std::string(version) == "1.7") {
            Bytes b = testsupport::read_file(f);
            // Byte 7 is the minor version. One digit replaces another, so every offset in the file
            // stays valid.
            b[7] = '7';
            testsupport::write_file(f, b);
        }
        PDFDocument* d = PDFOpenFilename(f.c_str(), 'a');
        ASSERT_NE(d, nullptr);
        // The caller asks for a version only if the file has a lower one: 14 is raised to 15,
        // while 17 skips the call.
        if (PDFGetVersion(d) < 15) {
            EXPECT_EQ(PDFSetVersion(d, 15), 1);
        }
        add_image_page(d, {"new", 20, 10, "DeviceGray", 8, pattern(200, 9), nullptr, {}});
        ASSERT_EQ(PDFCloseFile(d), 1);
        EXPECT_EQ(head(f), std::string("%PDF-") + version);
        EXPECT_EQ(run("qpdf --check '" + f + "' >/dev/null"), 0);
    }
}

}  // namespace

namespace qpdf_objects {

// Our reading of an object in the canonical form of qpdf_objects.py.
std::string canon(PDFDocument* d, PDFObject* o, bool top) {
    char num[64];
    if (o == nullptr) return "null";
    // Below the top level a numbered object is given as a reference such as "3 0 R" and not
    // followed. This ends the recursion where objects point back at each other, as a page and its
    // /Parent do.
    if (!top && o->objNum > 0) {
        std::snprintf(num, sizeof num, "%d %d R", o->objNum, o->generation);
        return num;
    }
    switch (o->type) {
        case PDF_OBJ_NULL: return "null";
        case PDF_OBJ_BOOLEAN: return o->u.boolean ? "true" : "false";
        case PDF_OBJ_INTEGER: return std::to_string(o->u.integer);
        // Four decimals on both sides, so 0.5 and 0.50 both become 0.5000 and the way a number was
        // written does not count.
        case PDF_OBJ_REAL: std::snprintf(num, sizeof num, "%.4f", o->u.real); return num;
        case PDF_OBJ_NAME: {
            char* t = PDFStringToCString(d, o);
            std::string s = t != nullptr ? "/" + std::string(t) : "<bad name>";
            // The converted text belongs to the caller and is freed with the library's own call,
            // after it has been copied into s.
            qeng_internal_free(t);
            return s;
        }
        case PDF_OBJ_STRING: {
            std::string hex;
            const std::string w = o->u.text != nullptr ? o->u.text : "";
            // A string whose stored text begins with an angle bracket is in hex form: only the
            // digits are kept, in lower case. An odd count is filled up with 0 as PDF demands, so
            // <41 42 4> becomes 414240.
            if (!w.empty() && w[0] == '<') {
                for (char ch : w)
                    if (std::isxdigit(static_cast<unsigned char>(ch))) hex += char(std::tolower(ch));
                if (hex.size() % 2) hex += '0';
            } else {
                char* t = PDFStringToCString(d, o);
                static const char* digits = "0123456789abcdef";
                for (const char* p = t; p != nullptr && *p; ++p) {
                    const auto b = static_cast<unsigned char>(*p);
                    // Bytes above 127 may have changed in the conversion to text, so such a string
                    // is reduced to one fixed mark instead of its digits. The text is freed here
                    // too, as this return leaves the loop early.
                    if (b > 127) {
                        qeng_internal_free(t);
                        return "<?>";
                    }
                    hex += digits[b >> 4];
                    hex += digits[b & 15];
                }
                qeng_internal_free(t);
            }
            return "<" + hex + ">";
        }
        case PDF_OBJ_ARRAY: {
            std::string s = "[";
            for (PDFArrayNode* n = o->u.array.first; n != nullptr; n = n->next)
                s += (s.size() > 1 ? " " : "") + canon(d, n->value ? *n->value : nullptr, false);
            return s + "]";
        }
        case PDF_OBJ_DICTIONARY: {
            std::vector<std::pair<std::string, std::string>> kv;
            for (PDFDictEntry* e = o->u.dict.first; e != nullptr; e = e->next)
                kv.emplace_back(canon(d, e->key, false), canon(d, e->value ? *e->value : nullptr, false));
            // The order of dictionary entries has no meaning in PDF, so both sides are sorted by
            // key before they are compared.
            std::sort(kv.begin(), kv.end());
            std::string s = "<<";
            for (std::size_t i = 0; i < kv.size(); ++i) s += (i ? " " : "") + kv[i].first + " " + kv[i].second;
            return s + ">>";
        }
        // Only the dictionary is compared, not the data. Passing true for top spells the
        // dictionary out instead of giving a reference.
        case PDF_OBJ_STREAM: return "stream" + canon(d, o->u.stream.dict, true);
        default: return "<type " + std::to_string(o->type) + ">";
    }
}

}  // namespace qpdf_objects

// Every object of other writers' files, as our reader loads it, equals qpdf's reading of it.
TEST(PdfReader, ObjectsEqualQpdfJson) {
    IMGF_REQUIRE_JUDGE("qpdf");
    IMGF_REQUIRE_JUDGE("img2pdf");
    IMGF_REQUIRE_JUDGE("tiff2pdf");
    IMGF_REQUIRE_JUDGE("convert");
    TempDir dir;
    auto path = [&](const char* n) { return (dir / n).string(); };
    ASSERT_EQ(run("convert -size 97x61 gradient:white-black -depth 8 '" + path("g.png") + "'"), 0);
    ASSERT_EQ(run("convert -size 97x61 plasma:fractal -seed 3 -quality 85 '" + path("c.jpg") + "'"), 0);
    ASSERT_EQ(run("convert -size 300x200 pattern:checkerboard -monochrome -compress Group4 '" + path("b.tif") + "'"), 0);
    ASSERT_EQ(run("img2pdf -o '" + path("png.pdf") + "' '" + path("g.png") + "'"), 0);
    // Two pictures make a file of two pages, so the page tree has more than one child.
    ASSERT_EQ(run("img2pdf -o '" + path("jpg.pdf") + "' '" + path("c.jpg") + "' '" + path("g.png") + "'"), 0);
    ASSERT_EQ(run("tiff2pdf -o '" + path("t2p.pdf") + "' -t 'A title' '" + path("b.tif") + "'"), 0);
    ASSERT_EQ(run("qpdf --linearize '" + path("t2p.pdf") + "' '" + path("lin.pdf") + "'"), 0);
    // Ends with a blank so that the quoted file name can be added directly.
    const std::string model = testsupport::python() + " '" +
                              (testsupport::source_dir() / "tests/imgforge/pdf/qpdf_objects.py").string() + "' ";
    for (const char* f : {"png.pdf", "jpg.pdf", "t2p.pdf", "lin.pdf"}) {
        SCOPED_TRACE(f);
        const std::string expected = out_of(model + "'" + path(f) + "'");
        // With no output from the script the loop below would compare nothing, so an empty answer
        // is a failure.
        ASSERT_FALSE(expected.empty());
        PDFDocument* r = PDFOpenFilename(path(f).c_str(), 'r');
        ASSERT_NE(r, nullptr);
        std::istringstream lines(expected);
        std::string line;
        int compared = 0;
        while (std::getline(lines, line)) {
            // Each line starts with the object number, and stoi stops at the blank after it. The
            // script's list decides which objects are loaded.
            const int n = std::stoi(line);
            PDFObject** holder = PDFFindIndirectObject(r, n, 0);
            ASSERT_NE(holder, nullptr) << line;
            PDFObject* o = PDFLoadObject(r, *holder);
            ASSERT_NE(o, nullptr) << line;
            // Rebuilt in the line's own layout, number, generation, colon and contents, so that
            // one text comparison covers them all.
            const std::string ours = std::to_string(o->objNum) + " " + std::to_string(o->generation) + ": " +
                                     qpdf_objects::canon(r, o, true);
            EXPECT_EQ(ours, line);
            ++compared;
        }
        // At least six objects have to be compared, so that a short listing does not pass for a
        // full one.
        EXPECT_GT(compared, 5);
        PDFCloseFile(r);
    }
}
