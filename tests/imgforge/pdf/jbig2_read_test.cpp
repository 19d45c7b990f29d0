// Reading JBIG2Decode images: glyph pages coded by the library's segment writers and the
// decoder's fixture streams, placed in PDFs; pdftoppm -mono, jbig2dec -e of pdfimages -all
// output and PDFGetStreamData must all give the source pixels. Sections are read in the
// order A, B, A; images without /JBIG2Globals; damaged pages and globals fail with code 6.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "jbig2_pdf_kit.h"
#include "pdf_fixture.h"

namespace {

using namespace jbig2pdf;
using pdftest::error_of;
using pdftest::Error;

void judge_images(const fs::path& pdf, const std::vector<Page>& want, const testsupport::TempDir& dir) {
    ASSERT_EQ(testsupport::run("qpdf --check '" + pdf.string() + "' >/dev/null 2>&1"), 0);
    const std::vector<fs::path> decoded = jbig2dec_images(pdf, dir.path());
    ASSERT_EQ(decoded.size(), want.size());
    const std::vector<Page> ours = read_images(pdf);
    ASSERT_EQ(ours.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("image " + std::to_string(i));
        const fs::path source = dir / ("src" + std::to_string(i) + ".pbm");
        bilevel::write_pbm(source.string(), want[i]);
        EXPECT_EQ(compare_ae(source, render_mono(pdf, int(i) + 1, dir.path())), 0);
        EXPECT_EQ(compare_ae(source, decoded[i]), 0);
        EXPECT_EQ(ours[i].bits, want[i].bits);
    }
}

// Two sections with different dictionaries, their pages interleaved A, B, A, A: every
// image decodes with its own section's dictionary.
TEST(Jbig2Read, SectionsReadInAnyOrderAgreeWithPopplerAndJbig2dec) {
    for (const char* judge : {"qpdf", "pdftoppm", "pdfimages", "jbig2dec", "compare"}) IMGF_REQUIRE_JUDGE(judge);
    testsupport::TempDir dir;
    GlyphSet a = make_set(1, 3), b = make_set(2, 1);
    std::vector<GlyphPage> pa, pb;
    for (int i = 0; i < 3; ++i) pa.push_back(make_glyph_page(a, i, 203 + 8 * i, 150, 10 + unsigned(i)));
    pb.push_back(make_glyph_page(b, 0, 160, 97, 20));
    const Section sa = code_section(a, pa), sb = code_section(b, pb);
    ASSERT_FALSE(sa.globals.empty());
    const std::vector<CodedImage> images = {{sa.pages[0], 0, pa[0].page.width, pa[0].page.height},
                                            {sb.pages[0], 1, pb[0].page.width, pb[0].page.height},
                                            {sa.pages[1], 0, pa[1].page.width, pa[1].page.height},
                                            {sa.pages[2], 0, pa[2].page.width, pa[2].page.height}};
    const fs::path pdf = dir / "sections.pdf";
    ASSERT_TRUE(write_pdf(pdf, {sa.globals, sb.globals}, images));
    judge_images(pdf, {pa[0].page, pb[0].page, pa[1].page, pa[2].page}, dir);
}

// /JBIG2Globals is optional: page streams that carry all their symbols decode with an
// empty dictionary list, also when /JBIG2Globals names an empty stream; arithmetic and
// Huffman pages alike.
TEST(Jbig2Read, ImagesWithoutGlobalsDecode) {
    for (const char* judge : {"qpdf", "pdftoppm", "pdfimages", "jbig2dec", "compare"}) IMGF_REQUIRE_JUDGE(judge);
    testsupport::TempDir dir;
    GlyphSet set = make_set(3, 2);
    std::vector<GlyphPage> pages = {make_glyph_page(set, 0, 120, 80, 30), make_glyph_page(set, 1, 99, 61, 31)};
    for (int mode : {3, 2}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        const Section s = code_section(set, pages, false, mode);
        ASSERT_TRUE(s.globals.empty());
        const fs::path pdf = dir / "noglobals.pdf";
        // The second names an empty globals stream, as a section without shared symbols.
        ASSERT_TRUE(write_pdf(pdf, {{}}, {{s.pages[0], -1, 120, 80}, {s.pages[1], 0, 99, 61}}));
        judge_images(pdf, {pages[0].page, pages[1].page}, dir);
    }
}

// The decoder's fixture streams (generic, refinement, tables, Huffman and aggregate
// dictionaries, two-dictionary, refined and transposed text pages) as PDF images: ours,
// pdftoppm's and jbig2dec's pages are one page.
TEST(Jbig2Read, FixtureStreamsInPdfsAgreeWithJbig2dec) {
    for (const char* judge : {"qpdf", "pdftoppm", "pdfimages", "jbig2dec", "compare"}) IMGF_REQUIRE_JUDGE(judge);
    testsupport::TempDir dir;
    const fs::path fixtures = testsupport::source_dir() / "tests/imgforge/lib/jbig2/jbt/jb2fixtures";
    const std::vector<std::string> names = {"generic_t0",          "generic_t3_tpgdon",         "refine_t0",
                                            "tables",              "symbols/huff_dict_mmr",     "symbols/refagg_dict",
                                            "symbols/globals_two_dicts", "symbols/text_refined", "symbols/text_t0_c3_tr"};
    std::vector<Bytes> globals;
    std::vector<CodedImage> images;
    std::vector<Page> want;
    for (const std::string& name : names) {
        const fs::path page = fixtures / (name + ".jb2"), g = fixtures / (name + ".jb2g");
        ASSERT_TRUE(fs::exists(page)) << name;
        const fs::path pbm = dir / (std::to_string(want.size()) + ".pbm");
        std::string args = "'" + page.string() + "'";
        if (fs::exists(g)) args = "'" + g.string() + "' " + args;
        ASSERT_EQ(testsupport::run("jbig2dec -e -t pbm -o '" + pbm.string() + "' " + args + " 2>/dev/null"), 0);
        Page p;
        ASSERT_TRUE(bilevel::read_pbm(pbm.string(), p)) << name;
        int ref = -1;
        if (fs::exists(g)) {
            globals.push_back(testsupport::read_file(g));
            ref = int(globals.size()) - 1;
        }
        images.push_back({testsupport::read_file(page), ref, p.width, p.height});
        want.push_back(p);
    }
    const fs::path pdf = dir / "fixtures.pdf";
    ASSERT_TRUE(write_pdf(pdf, globals, images));
    judge_images(pdf, want, dir);
}

// Damage: a cut page, globals that are no dictionary, an image too large to render, and
// an unreadable globals reference each record code 6 of pdf_jbig2 and give no data; the
// document's other images still decode.
TEST(Jbig2Read, DamagedImagesFailWithCode6) {
    testsupport::TempDir dir;
    GlyphSet set = make_set(4, 1);
    std::vector<GlyphPage> pages = {make_glyph_page(set, 0, 64, 50, 40)};
    const Section s = code_section(set, pages);
    Bytes cut(s.pages[0].begin(), s.pages[0].begin() + std::ptrdiff_t(s.pages[0].size() / 2));
    const Bytes junk = {0, 0, 0, 9, 0x30, 0, 1, 0, 0, 0, 0x13, 1, 2, 3};
    struct Case {
        const char* label;
        std::vector<Bytes> globals;
        CodedImage image;
    };
    const std::vector<Case> cases = {
        {"cut page", {s.globals}, {cut, 0, 64, 50}},
        {"junk globals", {junk}, {s.pages[0], 0, 64, 50}},
        {"huge image", {s.globals}, {s.pages[0], 0, 40000, 40000}},
        {"junk page", {}, {junk, -1, 64, 50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path pdf = dir / "damaged.pdf";
        // The damaged image first, then a sound one of its own section.
        std::vector<Bytes> globals = c.globals;
        globals.push_back(s.globals);
        ASSERT_TRUE(write_pdf(pdf, globals, {c.image, {s.pages[0], int(globals.size()) - 1, 64, 50}}));
        std::vector<PDFErrorRecord> errors;
        const std::vector<Page> got = read_images(pdf, &errors);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_TRUE(got[0].bits.empty());
        EXPECT_EQ(errors[0].code, 6);
        EXPECT_STREQ(errors[0].module, "pdf_jbig2");
        EXPECT_EQ(got[1].bits, pages[0].page.bits);
    }
}

// A globals stream coded with JBIG2Decode that names itself as its globals fails with
// code 6 instead of recursing.
TEST(Jbig2Read, GlobalsNamingThemselvesFail) {
    const fs::path pdf = testsupport::source_dir() / "tests/fuzz/seeds/pdfread/jbig2-globals-loop.pdf";
    std::vector<PDFErrorRecord> errors;
    const std::vector<Page> got = read_images(pdf, &errors);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].bits.empty());
    EXPECT_EQ(errors[0].code, 6);
    EXPECT_STREQ(errors[0].module, "pdf_jbig2");
}

// Encoding through the codec is refused: the init records code 7 and hands out a codec
// whose step fails; the writer never runs it (coded bytes are appended as they are).
TEST(Jbig2Read, CodecRefusesToEncode) {
    pdftest::Doc d = pdftest::new_doc();
    PDFObject* s = PDFCreateStream(d.get());
    PDFCodec* codec = PDFInitJbig2Codec(d.get(), s, nullptr, 1);
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(error_of(d.get()),
              (Error{7, "pdf_jbig2", "Do not use PDFInitJbig2Codec to compress with JBIG2, use PDFJbig2TokenizeStream"}));
    d->error = PDFErrorRecord{};
    EXPECT_EQ(codec->process(d.get(), codec), 0);
    EXPECT_EQ(error_of(d.get()),
              (Error{7, "pdf_jbig2", "Do not use Jbig2Compress to compress with JBIG2, use PDFJbig2TokenizeStream"}));
    codec->free(d.get(), codec);
    PDFFreeObject(d.get(), s);
}

}  // namespace
