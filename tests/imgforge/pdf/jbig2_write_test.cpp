// Writing JBIG2 sections: generated and sample pages through PDFJbig2TokenizeStream and
// PDFJbig2EndSection in sections of 1, 3 and 10 pages, closed page by page with
// PDFPageClose. qpdf --check, pdfimages -list (jbig2 per page), one globals stream per
// section; pdftoppm -mono, jbig2dec -e of pdfimages -all output and PDFGetStreamData agree
// pixel for pixel, and the lossy pages stay near the source (0.5 % of a generated page, 2 %
// of a scan crop) with no difference that survives a 3 x 3 opening. A lossless writer
// (match threshold 1.0, dilation 0) places JbtApi blocks itself and must give the source
// back. Then the refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "jbig2_pdf_kit.h"
#include "jbt_api.h"
#include "lib/jbig2/jbt/libjbig2/jbtpagedesc.h"
#include "pdf_fixture.h"

namespace {

using namespace jbig2pdf;
using pdftest::error_of;
using pdftest::Error;

// Adds a page showing an image of the page's rows (1 black, as the pipeline hands them;
// JBIG2Decode shows a coded 1 as black) and returns the image stream, already indirect.
PDFObject* add_bilevel_page(PDFDocument* d, const Page& p, int32_t* page_number,
                            const char* colorspace = "DeviceGray", int bits = 1) {
    PDFObject* img = nullptr;
    *page_number = pdffile_test::add_image_page(d, {"bilevel", p.width, p.height, colorspace, bits, p.bits, {}, {}}, &img);
    return img;
}

Page crop(const Page& p, int x0, int y0, int w, int h) {
    Page c = bilevel::blank(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (p.black(x0 + x, y0 + y)) c.set(x, y);
    return c;
}

// Generated glyph pages and, where the corpus is present and with_scans, crops of its
// scans (the odd pages; *scanned, when given, says which).
std::vector<Page> source_pages(int n, std::vector<bool>* scanned = nullptr, bool with_scans = true) {
    std::vector<Page> pages;
    std::vector<Page> scans;
    const auto corpus = testsupport::corpus_dir();
    for (const char* name : {"feyn.tif", "scots-frag.tif"}) {
        Page s;
        bilevel::quiet_libtiff();
        if (with_scans && !corpus.empty() && bilevel::read_tiff_pixels((corpus / name).string(), s))
            scans.push_back(s);
    }
    GlyphSet set = make_set(7, n);
    for (int i = 0; i < n; ++i) {
        if (i % 2 == 1 && !scans.empty()) {
            const Page& s = scans[std::size_t(i / 2) % scans.size()];
            pages.push_back(crop(s, 300 + 37 * i, 600 + 120 * i, 480, 300));
        } else {
            pages.push_back(make_glyph_page(set, i, 240 + 8 * i, 160, 50 + unsigned(i)).page);
        }
        if (scanned) scanned->push_back(i % 2 == 1 && !scans.empty());
    }
    return pages;
}

// Pixels set in the 3 x 3 opening of the difference of a and b.
long opened_difference(const Page& a, const Page& b) {
    auto diff = [&](int x, int y) { return a.black(x, y) != b.black(x, y); };
    long left = 0;
    for (int y = 0; y + 2 < a.height; ++y)
        for (int x = 0; x + 2 < a.width; ++x) {
            bool all = true;
            for (int dy = 0; dy < 3 && all; ++dy)
                for (int dx = 0; dx < 3 && all; ++dx) all = diff(x + dx, y + dy);
            left += all;
        }
    return left;
}

long differing(const Page& a, const Page& b) {
    long n = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) n += a.black(x, y) != b.black(x, y);
    return n;
}

// The pixels lossy coding may change: 0.5 % of a generated page. Scans keep edge noise
// within a pixel of their class templates, which the default matching accepts: up to 2 %
// of the page on the sample crops.
long allowed_difference(const Page& p, bool scanned) { return long(p.width) * p.height / (scanned ? 50 : 200); }

// The /JBIG2Globals object numbers of every image of the file.
std::vector<int32_t> globals_numbers(const fs::path& pdf) {
    std::vector<int32_t> out;
    PDFDocument* d = PDFOpenFilename(pdf.string().c_str(), 'r');
    if (d == nullptr) return out;
    for (PDFObject* img : pdffile_test::image_streams(d)) {
        PDFObject* g = PDFGetImageJBIG2Globals(d, img);
        out.push_back(g != nullptr ? g->objNum : -1);
    }
    PDFCloseFile(d);
    return out;
}

// Writes the pages in sections of the sizes given, each page closed at once; the last
// section is left open for the final write. writer_mode 0: the library's own encoder
// (writer mode 2), else PDFJbig2Init with that writer mode.
void write_sections(const fs::path& pdf, const std::vector<Page>& pages, const std::vector<int>& sections,
                    int writer_mode) {
    PDFDocument* d = PDFOpenFilename(pdf.string().c_str(), 'w');
    ASSERT_NE(d, nullptr);
    if (writer_mode != 0) {
        ASSERT_EQ(PDFJbig2Init(d, 1, 10, 3, 0, 0, 0, 300, 0, 0, 0, 0, writer_mode, 1, -1, 0, 1), 1) << error_of(d);
    }
    std::size_t next = 0;
    for (std::size_t s = 0; s < sections.size(); ++s) {
        for (int i = 0; i < sections[s]; ++i, ++next) {
            int32_t number = 0;
            PDFObject* img = add_bilevel_page(d, pages[next], &number);
            ASSERT_EQ(PDFJbig2TokenizeStream(d, img), 1) << error_of(d);
            EXPECT_EQ(QEngSBBytesAvailable(img->u.stream.data), 0);
            // The page is written now; its image waits for its block.
            ASSERT_EQ(PDFPageClose(d, number), 1) << error_of(d);
            EXPECT_EQ(img->written, 0);
        }
        if (s + 1 < sections.size()) {
            ASSERT_EQ(PDFJbig2EndSection(d), 1) << error_of(d);
        }
    }
    ASSERT_EQ(PDFCloseFile(d), 1);
}

// The library's own encoder (writer mode 2, Huffman) in sections of 1, 3 and 10 pages,
// and the arithmetic mode 3 in sections of 1 and 3 (the modes share the section handling).
TEST(Jbig2Write, SectionsOfOneThreeAndTenPagesAreJudgedByPopplerAndJbig2dec) {
    for (const char* judge : {"qpdf", "pdftoppm", "pdfimages", "jbig2dec", "compare"}) IMGF_REQUIRE_JUDGE(judge);
    std::vector<bool> scanned;
    const std::vector<Page> all_pages = source_pages(14, &scanned);
    for (int mode : {0, 3}) {
        SCOPED_TRACE("writer mode " + std::to_string(mode));
        const std::vector<int> sections = mode == 0 ? std::vector<int>{1, 3, 10} : std::vector<int>{1, 3};
        const std::vector<Page> pages(all_pages.begin(), all_pages.begin() + (mode == 0 ? 14 : 4));
        testsupport::TempDir dir;
        const fs::path pdf = dir / "sections.pdf";
        write_sections(pdf, pages, sections, mode);
        ASSERT_EQ(testsupport::run("qpdf --check '" + pdf.string() + "' >/dev/null 2>&1"), 0);
        std::string list;
        ASSERT_EQ(testsupport::run("pdfimages -list '" + pdf.string() + "'", &list), 0);
        std::size_t jbig2_rows = 0;
        for (std::size_t at = list.find(" jbig2 "); at != std::string::npos; at = list.find(" jbig2 ", at + 1))
            ++jbig2_rows;
        EXPECT_EQ(jbig2_rows, pages.size());
        const std::vector<int32_t> globals = globals_numbers(pdf);
        ASSERT_EQ(globals.size(), pages.size());
        EXPECT_EQ(std::set<int32_t>(globals.begin(), globals.end()).size(), sections.size());
        for (std::size_t s = 0, at = 0; s < sections.size(); at += std::size_t(sections[s]), ++s)
            for (int i = 1; i < sections[s]; ++i) EXPECT_EQ(globals[at + std::size_t(i)], globals[at]);
        const std::vector<fs::path> decoded = jbig2dec_images(pdf, dir.path());
        const std::vector<Page> ours = read_images(pdf);
        ASSERT_EQ(decoded.size(), pages.size());
        ASSERT_EQ(ours.size(), pages.size());
        for (std::size_t i = 0; i < pages.size(); ++i) {
            SCOPED_TRACE("page " + std::to_string(i));
            const fs::path mine = dir / ("ours" + std::to_string(i) + ".pbm");
            bilevel::write_pbm(mine.string(), ours[i]);
            EXPECT_EQ(compare_ae(mine, decoded[i]), 0);
            EXPECT_EQ(compare_ae(mine, render_mono(pdf, int(i) + 1, dir.path())), 0);
            EXPECT_LE(differing(ours[i], pages[i]), allowed_difference(pages[i], scanned[i]));
            EXPECT_EQ(opened_difference(ours[i], pages[i]), 0);
        }
    }
}

// A writer of its own: JbtApi with match threshold 1.0 and dilation 0 (lossless), the
// dictionary and blocks placed with PDFSetStreamFilter, here in writer mode 3. pdftoppm
// gives every source page.
TEST(Jbig2Write, LosslessBlocksPlacedByHandRenderAsTheirSource) {
    for (const char* judge : {"pdftoppm", "compare"}) IMGF_REQUIRE_JUDGE(judge);
    testsupport::TempDir dir;
    const std::vector<Page> pages = source_pages(3);
    const JbtApiParams params = {1, 10, 3, 0, 0, 0, 300, 0, 0, 0, 0, 3, 1, -1, 0, 1};
    JbtMatchOptions match = {1.0f, 3, 1, 1, 10000, 10000, 10, 0, 8, 3, 6, 6, 2.0f, 0, 0, 24, nullptr, nullptr, nullptr};
    JbtApiHandle* h = nullptr;
    ASSERT_EQ(JbtApi_init(&h, nullptr, nullptr, &params, &match, nullptr, nullptr), 0);
    ASSERT_EQ(JbtApi_startSection(h), 0);
    for (const Page& p : pages) {
        imgforge::jbt::JbtPageDesc framed{};
        ASSERT_EQ(imgforge::jbt::convertBuffToJbtPageDesc(&framed, p.width, p.height, p.stride, p.bits.data()), 1);
        JbtPageDesc desc{framed.data, framed.width, framed.height, framed.bytesPerRow, 300, 300};
        uint8_t full = 0;
        EXPECT_EQ(JbtApi_addMonoPage(h, &desc, &full), 0);
        EXPECT_EQ(full, 0);
        qeng_internal_free(framed.data);
    }
    JbtApiBlock dict{};
    ASSERT_EQ(JbtApi_endSectionGetDict(h, 0, &dict), 0);
    std::vector<CodedImage> images;
    for (const Page& p : pages) {
        JbtApiBlock block{};
        ASSERT_EQ(JbtApi_getNextPosBlock(h, &block), 0);
        images.push_back({Bytes(block.data, block.data + block.length), 0, p.width, p.height});
        std::free(block.data);
    }
    const Bytes globals(dict.data, dict.data + dict.length);
    std::free(dict.data);
    EXPECT_EQ(JbtApi_close(h), 0);
    const fs::path pdf = dir / "lossless.pdf";
    ASSERT_TRUE(write_pdf(pdf, {globals}, images));
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const fs::path source = dir / ("src" + std::to_string(i) + ".pbm");
        bilevel::write_pbm(source.string(), pages[i]);
        EXPECT_EQ(compare_ae(source, render_mono(pdf, int(i) + 1, dir.path())), 0) << "page " << i;
    }
}

// Two images without an explicit start share one section and one globals stream; each
// gets its own block, also the one whose page was closed before the section ended.
TEST(Jbig2Write, ImagesShareOneSectionUntilItEnds) {
    testsupport::TempDir dir;
    const std::vector<Page> pages = source_pages(2);
    const fs::path pdf = dir / "two.pdf";
    PDFDocument* d = PDFOpenFilename(pdf.string().c_str(), 'w');
    ASSERT_NE(d, nullptr);
    int32_t na = 0, nb = 0;
    PDFObject* a = add_bilevel_page(d, pages[0], &na);
    PDFObject* b = add_bilevel_page(d, pages[1], &nb);
    ASSERT_EQ(PDFJbig2TokenizeStream(d, a), 1) << error_of(d);
    ASSERT_EQ(PDFJbig2TokenizeStream(d, b), 1) << error_of(d);
    EXPECT_EQ(PDFJbig2StartSection(d), 1);  // already open
    // Closing a page leaves its pending image to the section's end, unwritten.
    ASSERT_EQ(PDFPageClose(d, na), 1) << error_of(d);
    EXPECT_EQ(a->written, 0);
    EXPECT_NE(a->u.stream.data, nullptr);
    ASSERT_EQ(PDFJbig2EndSection(d), 1) << error_of(d);
    EXPECT_GT(QEngSBBytesAvailable(a->u.stream.data), 0);
    EXPECT_GT(QEngSBBytesAvailable(b->u.stream.data), 0);
    PDFObject* ga = PDFGetImageJBIG2Globals(d, a);
    ASSERT_NE(ga, nullptr);
    EXPECT_EQ(ga, PDFGetImageJBIG2Globals(d, b));
    EXPECT_GT(QEngSBBytesAvailable(ga->u.stream.data), 0);
    // A second end finds no section.
    EXPECT_EQ(PDFJbig2EndSection(d), 0);
    EXPECT_EQ(error_of(d), (Error{6, "pdf_jbig2", "QEngJbig2: Not in section."}));
    ASSERT_EQ(PDFCloseFile(d), 1);
    const std::vector<Page> ours = read_images(pdf);
    ASSERT_EQ(ours.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(opened_difference(ours[i], pages[i]), 0);
}

// A dictionary memory limit given to PDFJbig2Init: sections end where the encoder says
// they are full (rolling their last page back into the next one), every image still gets
// its own block and the globals of the section that holds it; a second init is refused.
TEST(Jbig2Write, MemoryLimitSplitsSectionsAndRollsPagesBack) {
    testsupport::TempDir dir;
    // Generated pages only: the limit must split them whether the corpus is there or not.
    std::vector<bool> scanned;
    const std::vector<Page> pages = source_pages(6, &scanned, false);
    const fs::path pdf = dir / "limit.pdf";
    PDFDocument* d = PDFOpenFilename(pdf.string().c_str(), 'w');
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(PDFJbig2Init(d, 1, 10, 3, 0, 0, 0, 300, 0, 0, 0, 0, 2, 1, 1500, 0, 1), 1) << error_of(d);
    EXPECT_EQ(PDFJbig2Init(d, 1, 10, 3, 0, 0, 0, 300, 0, 0, 0, 0, 2, 1, 1500, 0, 1), 0);
    EXPECT_EQ(error_of(d), (Error{7, "pdf_jbig2", "QEngJbig2: Jbt init failed"}));
    d->error = PDFErrorRecord{};
    for (const Page& p : pages) {
        int32_t n = 0;
        PDFObject* img = add_bilevel_page(d, p, &n);
        ASSERT_EQ(PDFJbig2TokenizeStream(d, img), 1) << error_of(d);
        ASSERT_EQ(PDFPageClose(d, n), 1) << error_of(d);
    }
    ASSERT_EQ(PDFCloseFile(d), 1);
    const std::vector<int32_t> globals = globals_numbers(pdf);
    ASSERT_EQ(globals.size(), pages.size());
    EXPECT_GT(std::set<int32_t>(globals.begin(), globals.end()).size(), 1u);
    const std::vector<Page> ours = read_images(pdf);
    ASSERT_EQ(ours.size(), pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
        EXPECT_LE(differing(ours[i], pages[i]), allowed_difference(pages[i], scanned[i])) << i;
        EXPECT_EQ(opened_difference(ours[i], pages[i]), 0) << i;
    }
}

// PDFJbig2InitWith: the parameters as a record and the matcher's options; with every
// token sent to the lossless matcher (arithmetic mode 3) the pages read back exactly.
// A null record, or an encoder already made, is refused.
TEST(Jbig2Write, InitWithLosslessMatchingGivesThePagesExactly) {
    testsupport::TempDir dir;
    std::vector<bool> scanned;
    const std::vector<Page> pages = source_pages(3, &scanned);
    const fs::path pdf = dir / "lossless.pdf";
    PDFDocument* d = PDFOpenFilename(pdf.string().c_str(), 'w');
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(PDFJbig2InitWith(d, nullptr, nullptr), 0);
    EXPECT_EQ(error_of(d), (Error{7, "pdf_jbig2", "QEngJbig2: Jbt init failed"}));
    d->error = PDFErrorRecord{};
    const JbtApiParams params{1, 10, 3, 0, 0, 0, 300, 0, 0, 0, 0, 3, 1, -1, 0, 1};
    JbtMatchOptions match{0.97f, 3, 1, 1, 10000, 10000, 10, 0, 8, 3, 6, 6, 2.0f, 1, 0, 0, nullptr, nullptr, nullptr};
    match.losslessSizeLimit = INT32_MAX;
    ASSERT_EQ(PDFJbig2InitWith(d, &params, &match), 1) << error_of(d);
    EXPECT_EQ(PDFJbig2InitWith(d, &params, &match), 0);
    d->error = PDFErrorRecord{};
    for (const Page& p : pages) {
        int32_t n = 0;
        PDFObject* img = add_bilevel_page(d, p, &n);
        ASSERT_EQ(PDFJbig2TokenizeStream(d, img), 1) << error_of(d);
    }
    ASSERT_EQ(PDFCloseFile(d), 1);
    const std::vector<int32_t> globals = globals_numbers(pdf);
    ASSERT_EQ(globals.size(), pages.size());
    EXPECT_EQ(std::set<int32_t>(globals.begin(), globals.end()).size(), 1u);
    const std::vector<Page> ours = read_images(pdf);
    ASSERT_EQ(ours.size(), pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(differing(ours[i], pages[i]), 0) << i;
}

// With the generic choice each page takes the smaller form: glyph pages, whose shapes
// repeat, keep their symbols and one shared globals stream; a page of speckle codes
// smaller as one generic region and names no globals; a section of speckle alone drops its
// dictionary. Every page decodes exactly through our reader and jbig2dec.
TEST(Jbig2Write, ChooseGenericGivesEachPageTheSmallerForm) {
    testsupport::TempDir dir;
    std::mt19937 rng(11);
    Page speckle = bilevel::blank(400, 300);
    for (int y = 0; y < speckle.height; ++y)
        for (int x = 0; x < speckle.width; ++x)
            if (rng() % 7 == 0) speckle.set(x, y);
    GlyphSet set = make_set(5, 2);
    const Page glyphs = make_glyph_page(set, 0, 600, 400, 21).page;
    struct Case {
        const char* name;
        std::vector<Page> pages;
        std::vector<bool> symbols;
    };
    const std::vector<Case> cases = {{"mixed", {glyphs, speckle, glyphs}, {true, false, true}},
                                     {"speckle", {speckle, speckle}, {false, false}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path pdf = dir / (std::string(c.name) + ".pdf");
        PDFDocument* d = PDFOpenFilename(pdf.string().c_str(), 'w');
        ASSERT_NE(d, nullptr);
        const JbtApiParams params{1, 10, 3, 0, 0, 0, 300, 0, 0, 0, 0, 3, 1, -1, 0, 1};
        JbtMatchOptions match{0.97f, 3, 1, 1, 10000, 10000, 10, 0, 8, 3, 6, 6, 2.0f, 1, 0, 0, nullptr, nullptr, nullptr};
        match.losslessSizeLimit = INT32_MAX;
        ASSERT_EQ(PDFJbig2InitWith(d, &params, &match), 1) << error_of(d);
        ASSERT_EQ(PDFJbig2ChooseGeneric(d, 1), 1);
        for (const Page& p : c.pages) {
            int32_t n = 0;
            ASSERT_EQ(PDFJbig2TokenizeStream(d, add_bilevel_page(d, p, &n)), 1) << error_of(d);
        }
        ASSERT_EQ(PDFCloseFile(d), 1);
        EXPECT_EQ(testsupport::run("qpdf --check '" + pdf.string() + "' >/dev/null"), 0);
        const std::vector<int32_t> globals = globals_numbers(pdf);
        ASSERT_EQ(globals.size(), c.pages.size());
        std::set<int32_t> shared;
        for (std::size_t i = 0; i < globals.size(); ++i) {
            EXPECT_EQ(globals[i] > 0, c.symbols[i]) << i;
            if (c.symbols[i]) shared.insert(globals[i]);
        }
        EXPECT_LE(shared.size(), 1u);
        const std::vector<Page> ours = read_images(pdf);
        fs::create_directories(dir / c.name);
        const std::vector<fs::path> theirs = jbig2dec_images(pdf, dir / c.name);
        ASSERT_EQ(ours.size(), c.pages.size());
        ASSERT_EQ(theirs.size(), c.pages.size());
        for (std::size_t i = 0; i < c.pages.size(); ++i) {
            EXPECT_EQ(differing(ours[i], c.pages[i]), 0) << i;
            Page back;
            ASSERT_TRUE(bilevel::read_pbm(theirs[i].string(), back)) << i;
            EXPECT_EQ(differing(back, c.pages[i]), 0) << i;
        }
    }
}

// A section opened and ended without pages ends at once (its globals stream stays empty
// and unnamed) and the next section codes as any other.
TEST(Jbig2Write, EmptySectionLeavesTheNextOneWorking) {
    testsupport::TempDir dir;
    const fs::path pdf = dir / "empty.pdf";
    const Page p = source_pages(1)[0];
    PDFDocument* d = PDFOpenFilename(pdf.string().c_str(), 'w');
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(PDFJbig2StartSection(d), 1) << error_of(d);
    EXPECT_EQ(PDFJbig2EndSection(d), 1) << error_of(d);
    EXPECT_EQ(PDFJbig2StartSection(d), 1) << error_of(d);
    int32_t n = 0;
    PDFObject* img = add_bilevel_page(d, p, &n);
    EXPECT_EQ(PDFJbig2TokenizeStream(d, img), 1) << error_of(d);
    ASSERT_EQ(PDFCloseFile(d), 1);
    const std::vector<Page> ours = read_images(pdf);
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_EQ(opened_difference(ours[0], p), 0);
}

// Images the encoder cannot take are refused with their data and filter unchanged.
TEST(Jbig2Write, UnsuitableImagesAreRefused) {
    const Page p = source_pages(1)[0];
    Page eight = bilevel::blank(p.width * 8, p.height);  // as many bytes as 8-bit rows
    struct Case {
        const char* label;
        const char* colorspace;
        int bits;
        Bytes data;
        Error want;
    };
    const std::vector<Case> cases = {
        {"8-bit", "DeviceGray", 8, eight.bits, {6, "pdf_jbig2", "JBIG2 Filter used on data with bitdepth != 1"}},
        {"RGB", "DeviceRGB", 1, p.bits, {6, "pdf_jbig2", "JBIG2 Filter used on data with invalid colorspace"}},
        {"empty", "DeviceGray", 1, {}, {6, "pdf_jbig2", "No data in stream smart buffer"}},
        {"short rows", "DeviceGray", 1, Bytes(p.bits.begin(), p.bits.end() - 1),
         {6, "pdf_jbig2", "Image data shorter than its rows or image too large"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testsupport::TempDir dir;
        PDFDocument* d = PDFOpenFilename((dir / "x.pdf").string().c_str(), 'w');
        ASSERT_NE(d, nullptr);
        Page shown = p;
        shown.bits = c.data;
        int32_t n = 0;
        PDFObject* img = add_bilevel_page(d, shown, &n, c.colorspace, c.bits);
        EXPECT_EQ(PDFJbig2TokenizeStream(d, img), 0);
        EXPECT_EQ(error_of(d), c.want);
        EXPECT_EQ(QEngSBBytesAvailable(img->u.stream.data), intptr_t(c.data.size()));
        EXPECT_EQ(PDFGetNumberOfFilters(d, img), 0);
        EXPECT_EQ(PDFJbig2TokenizeStream(d, nullptr), 0);
        PDFCloseFile(d);
    }
}

}  // namespace
