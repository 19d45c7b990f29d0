// The example stream of T.88 Annex H split as PDF embeds JBIG2 (its page-0 segments as
// /JBIG2Globals, each page's segments as one image stream): our JBIG2Decode path,
// pdftoppm -mono and jbig2dec -e of pdfimages' streams all give jbig2dec's pages of the
// file; qpdf --check passes. Poppler misreads page 1's MMR generic region (it reports
// 12 extraneous bytes after it and loses its place in the stream), so that page is judged
// by pdftoppm -mono of a PDF written around our decoded pages, as all three are.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "jbig2_pdf_kit.h"
#include "lib/jbig2/jbt/libjbig2/jb2file.h"

namespace {

using namespace jbig2pdf;

// jbig2dec's pages of the file (it writes them one after another).
std::vector<Page> jbig2dec_pages(const fs::path& file, const fs::path& dir) {
    std::vector<Page> pages;
    std::string out;
    EXPECT_EQ(testsupport::run("jbig2dec -t pbm -o - '" + file.string() + "' 2>/dev/null", &out), 0);
    size_t i = 0;
    while (i + 2 < out.size() && out.compare(i, 2, "P4") == 0) {
        // "P4\nW H\n" then the rows: one PBM each, read by the shared reader.
        const size_t rowsAt = out.find('\n', out.find('\n', i) + 1) + 1;
        int w = 0, h = 0;
        std::sscanf(out.c_str() + i, "P4 %d %d", &w, &h);
        const size_t end = rowsAt + size_t((w + 7) / 8) * size_t(h);
        if (end > out.size()) break;
        const fs::path one = dir / ("page" + std::to_string(pages.size()) + ".pbm");
        testsupport::write_file(one, Bytes(out.begin() + std::ptrdiff_t(i), out.begin() + std::ptrdiff_t(end)));
        Page p;
        EXPECT_TRUE(bilevel::read_pbm(one.string(), p));
        pages.push_back(p);
        i = end;
    }
    return pages;
}

TEST(Jbig2AnnexH, SplitAsPdfAgreesWithPopplerAndJbig2dec) {
    for (const char* judge : {"qpdf", "pdftoppm", "pdfimages", "jbig2dec", "compare"}) IMGF_REQUIRE_JUDGE(judge);
    const fs::path file = testsupport::corpus_dir() / "jbig2/annex-h.jbig2";
    if (!fs::exists(file)) GTEST_SKIP() << "no " << file;
    testsupport::TempDir dir;
    const std::vector<Page> want = jbig2dec_pages(file, dir.path());
    ASSERT_EQ(want.size(), 3u);

    JbtState* st = jbt_state();
    Jb2DecodeContext ctx{};
    ctx.state = st;
    const Bytes bytes = testsupport::read_file(file);
    Jb2FileSplit split;
    ASSERT_EQ(jb2SplitFile(&ctx, bytes.data(), intptr_t(bytes.size()), &split), 0);
    ASSERT_EQ(split.pages.size(), 3u);
    std::vector<CodedImage> images;
    for (size_t i = 0; i < 3; ++i) images.push_back({split.pages[i], 0, want[i].width, want[i].height});
    const fs::path pdf = dir / "annex-h.pdf";
    ASSERT_TRUE(write_pdf(pdf, {split.globals}, images));

    ASSERT_EQ(testsupport::run("qpdf --check '" + pdf.string() + "' >/dev/null 2>&1"), 0);
    const std::vector<fs::path> decoded = jbig2dec_images(pdf, dir.path());
    ASSERT_EQ(decoded.size(), 3u);
    const std::vector<Page> ours = read_images(pdf);
    ASSERT_EQ(ours.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        const fs::path source = dir / ("want" + std::to_string(i) + ".pbm");
        bilevel::write_pbm(source.string(), want[i]);
        EXPECT_EQ(ours[i].bits, want[i].bits);
        if (i != 0) {
            EXPECT_EQ(compare_ae(source, render_mono(pdf, int(i) + 1, dir.path())), 0);
        }
        EXPECT_EQ(compare_ae(source, decoded[i]), 0);
    }

    // Our pages as plain 1-bit images (0 black in DeviceGray), rendered by poppler.
    const fs::path plain = dir / "decoded.pdf";
    PDFDocument* d = PDFOpenFilename(plain.string().c_str(), 'w');
    ASSERT_NE(d, nullptr);
    for (const Page& p : ours) {
        Bytes rows = p.bits;
        for (uint8_t& b : rows) b = uint8_t(~b);
        pdffile_test::add_image_page(d, {"plain", p.width, p.height, "DeviceGray", 1, rows, {}, {}});
    }
    ASSERT_EQ(PDFCloseFile(d), 1);
    testsupport::TempDir rdir;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE("decoded page " + std::to_string(i + 1));
        EXPECT_EQ(compare_ae(dir / ("want" + std::to_string(i) + ".pbm"), render_mono(plain, int(i) + 1, rdir.path())), 0);
    }
}

}  // namespace
