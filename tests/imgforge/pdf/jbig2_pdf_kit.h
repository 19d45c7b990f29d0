// Helpers of the JBIG2-in-PDF tests: glyph pages whose classes are known by construction,
// coded into a section dictionary and embedded page streams by the library's segment
// writers; PDFs of such images written with the PDF library; the judges (pdftoppm -mono,
// pdfimages -all with jbig2dec -e, ImageMagick compare) and reading back with
// PDFGetStreamData.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bilevel_pages.h"
#include "jbt_state.h"
#include "lib/jbig2/jbt/libjbig2/jb2tokout.h"
#include "pdffile_fixture.h"
#include "qeng_pdffile.h"
#include "testsupport.h"

namespace jbig2pdf {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using bilevel::Page;

// A glyph: 32-bit word rows, first pixel in the most significant bit.
struct Glyph {
    int w = 0, h = 0;
    std::vector<std::uint32_t> words;
    int stride() const { return (w + 31) / 32; }
    bool get(int x, int y) const { return words[std::size_t(y * stride() + x / 32)] >> (31 - x % 32) & 1u; }
};

// A solid-edged random glyph (its frame rows and columns are inked, so the component is
// the whole box and no two glyphs of a set are equal).
inline Glyph make_glyph(std::mt19937& rng, int w, int h) {
    Glyph g{w, h, {}};
    g.words.assign(std::size_t(g.stride() * h), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (x == 0 || y == 0 || x == w - 1 || y == h - 1 || rng() % 3 == 0)
                g.words[std::size_t(y * g.stride() + x / 32)] |= 0x80000000u >> (x % 32);
    return g;
}

struct Placement {
    int glyph, x, y;  // top-left
};

// One section's glyphs: shared classes (placed on every page) and one single-use glyph
// per page.
struct GlyphSet {
    std::vector<Glyph> shared, single;
};

inline GlyphSet make_set(unsigned seed, int pages) {
    std::mt19937 rng(seed);
    GlyphSet s;
    for (int i = 0; i < 6; ++i) s.shared.push_back(make_glyph(rng, 5 + int(rng() % 10), 7 + int(rng() % 9)));
    for (int i = 0; i < pages; ++i) s.single.push_back(make_glyph(rng, 20 + int(rng() % 9), 17 + int(rng() % 4)));
    return s;
}

// A page of w x h with lines of glyphs 24 rows apart; split is a row no glyph crosses
// (between lines near the middle). Index >= shared.size() names the page's single glyph.
struct GlyphPage {
    Page page;
    std::vector<Placement> placed;
    int split = 0;
};

inline GlyphPage make_glyph_page(const GlyphSet& set, int index, int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    GlyphPage p;
    p.page = bilevel::blank(w, h);
    const int lines = h / 24;
    p.split = (lines / 2) * 24;
    for (int line = 0; line < lines; ++line) {
        const int top = line * 24 + 2;
        for (int x = 2; x + 30 < w; x += 18 + int(rng() % 6)) {
            const bool single = line == 0 && x == 2;
            const int g = single ? int(set.shared.size()) : int(rng() % set.shared.size());
            const Glyph& gl = single ? set.single[std::size_t(index)] : set.shared[std::size_t(g)];
            if (top + gl.h > h) continue;
            p.placed.push_back({g, x, top});
            for (int y = 0; y < gl.h; ++y)
                for (int xx = 0; xx < gl.w; ++xx)
                    if (gl.get(xx, y)) p.page.set(x + xx, top + y);
            if (single) x += 12;
        }
    }
    return p;
}

// JBIG2 streams of one section: the globals (section dictionary) and one embedded page
// stream per page, each standing alone on page 1.
struct Section {
    Bytes globals;
    std::vector<Bytes> pages;
};

inline Bytes take(jb2TokOutput* out, JbtState* st) {
    std::uint8_t* b = nullptr;
    intptr_t n = 0;
    EXPECT_EQ(jb2_outTake(out, &b, &n), 0);
    Bytes v(b, b + n);
    st->free(b);
    return v;
}

inline JbtState* jbt_state() {
    static JbtState* st = [] {
        JbtState* s = nullptr;
        Jbt_initJbtState(&s, nullptr, nullptr, nullptr, nullptr, 0, 0);
        return s;
    }();
    return st;
}

// Codes the pages with the segment writers in a coding mode (3 arithmetic, 2 Huffman with
// MMR symbol bitmaps). with_globals false puts every glyph into the page's own dictionary, so the page
// streams need no globals.
inline Section code_section(GlyphSet& set, const std::vector<GlyphPage>& pages, bool with_globals = true,
                            int mode = 3) {
    JbtState* st = jbt_state();
    Section s;
    jb2TokOutput* out = nullptr;
    int status = 0;
    EXPECT_EQ(jb2_outOpen(nullptr, st, mode, nullptr, 1, &out, &status), 0);
    if (out == nullptr) return s;
    auto entry = [](Glyph& g) {
        return jb2TokSymbolEntry{g.words.data(), nullptr, 2, std::uint16_t(g.w), std::uint16_t(g.h),
                                 std::uint16_t(g.stride()), 0};
    };
    std::vector<jb2TokSymbolEntry> shared;
    for (Glyph& g : set.shared) shared.push_back(entry(g));
    if (with_globals) {
        void* dict = nullptr;
        EXPECT_EQ(jb2_outSectionDict(shared.data(), int32_t(shared.size()), nullptr, &dict, nullptr, nullptr, out), 0);
        s.globals = take(out, st);
    }
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const GlyphPage& p = pages[i];
        std::vector<jb2TokSymbolEntry> local{entry(set.single[i])};
        if (!with_globals)
            for (auto e : shared) local.push_back(e);
        std::vector<jb2TokInstance> stripe1, stripe2;
        for (const Placement& pl : p.placed) {
            const bool single = pl.glyph == int(set.shared.size());
            jb2TokSymbolEntry* e = single ? &local[0]
                                   : with_globals ? &shared[std::size_t(pl.glyph)]
                                                  : &local[std::size_t(pl.glyph) + 1];
            const int bottom = pl.y + e->height - 1;
            if (bottom < p.split)
                stripe1.push_back({e, nullptr, std::uint16_t(pl.x), std::uint16_t(bottom)});
            else
                stripe2.push_back({e, nullptr, std::uint16_t(pl.x), std::uint16_t(bottom - p.split)});
        }
        const std::uint8_t ok = 0;
        EXPECT_EQ(jb2_outPageInfo(p.page.width, p.page.height, 300, 300, out, &ok), 0);
        void* word = nullptr;
        EXPECT_EQ(jb2_outPageDict(local.data(), int32_t(local.size()), nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, &word, nullptr, nullptr, out),
                  0);
        const int32_t zero = 0;
        EXPECT_EQ(jb2_outTextRegion(stripe1.data(), int32_t(stripe1.size()), p.page.width, p.split, 0, 0, nullptr, 1,
                                    0, 0, out, &zero),
                  0);
        EXPECT_EQ(jb2_outEndOfStripe(p.split - 1, 1, out), 0);
        EXPECT_EQ(jb2_outTextRegion(stripe2.data(), int32_t(stripe2.size()), p.page.width,
                                    p.page.height - p.split, 0, 0, nullptr, 1, 0, 1, out, &p.split),
                  0);
        EXPECT_EQ(jb2_outEndOfPage(out), 0);
        s.pages.push_back(take(out, st));
    }
    jb2_outReleaseDicts(nullptr, out);
    EXPECT_EQ(jb2_outClose(out), 0);
    return s;
}

// One image of a PDF to write: coded page data, its globals (by index into a list of
// globals streams, -1 for none), and its size.
struct CodedImage {
    Bytes data;
    int globals = -1;
    int width = 0, height = 0;
};

// Writes a PDF with one page per image, each image width x height points (one pixel per
// point), filter /JBIG2Decode; globals streams are written once and shared by reference.
inline bool write_pdf(const fs::path& file, const std::vector<Bytes>& globals, const std::vector<CodedImage>& images) {
    PDFDocument* d = PDFOpenFilename(file.string().c_str(), 'w');
    if (d == nullptr) return false;
    std::vector<int32_t> numbers;
    for (const Bytes& g : globals) {
        PDFObject* s = PDFCreateStream(d);
        PDFAppendPrecompressedStream(d, s, g.data(), intptr_t(g.size()));
        PDFMakeObjectIndirect(d, s);
        numbers.push_back(s->objNum);
    }
    for (const CodedImage& im : images) {
        pdffile_test::ImageCase c{"jbig2", im.width, im.height, "DeviceGray", 1, {}, {}, {}};
        const int32_t ref = im.globals >= 0 ? numbers[std::size_t(im.globals)] : -1;
        const Bytes data = im.data;
        c.filters = [data, ref](PDFDocument* doc, PDFObject* img) {
            PDFAppendPrecompressedStream(doc, img, data.data(), intptr_t(data.size()));
            PDFSetStreamFilter(doc, img, PDF_FILTER_JBIG2, "JBIG2GlobalsRef", int(ref), nullptr);
        };
        pdffile_test::add_image_page(d, c);
    }
    const bool ok = PDFCloseFile(d) == 1;
    return ok;
}

// Differing pixels of two images by ImageMagick's compare (-1 when it cannot compare).
inline long compare_ae(const fs::path& a, const fs::path& b) {
    std::string out;
    testsupport::run("compare -metric AE '" + a.string() + "' '" + b.string() + "' null: 2>&1", &out);
    try {
        return std::stol(out);
    } catch (...) {
        return -1;
    }
}

// pdftoppm -mono of page n (from 1) at four pixels per image pixel (poppler smooths
// images drawn near their own size), sampled at the middle of each 4 x 4 block: a PBM of
// the image's size.
inline fs::path render_mono(const fs::path& pdf, int n, const fs::path& dir) {
    const fs::path base = dir / ("mono" + std::to_string(n));
    const std::string cmd = "pdftoppm -mono -r 288 -f " + std::to_string(n) + " -l " + std::to_string(n) +
                            " -singlefile '" + pdf.string() + "' '" + base.string() + "'";
    EXPECT_EQ(testsupport::run(cmd), 0);
    Page big;
    EXPECT_TRUE(bilevel::read_pbm(base.string() + ".pbm", big));
    Page p = bilevel::blank(big.width / 4, big.height / 4);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            if (big.black(4 * x + 2, 4 * y + 2)) p.set(x, y);
    const fs::path out = base.string() + "-sampled.pbm";
    bilevel::write_pbm(out.string(), p);
    return out;
}

// pdfimages -all, then jbig2dec -e of each image with its globals: one PBM per image in
// file order.
inline std::vector<fs::path> jbig2dec_images(const fs::path& pdf, const fs::path& dir) {
    std::vector<fs::path> out;
    const fs::path base = dir / "img";
    EXPECT_EQ(testsupport::run("pdfimages -all '" + pdf.string() + "' '" + base.string() + "'"), 0);
    for (int i = 0;; ++i) {
        char num[16];
        std::snprintf(num, sizeof num, "%03d", i);
        const fs::path page = base.string() + "-" + num + ".jb2e";
        if (!fs::exists(page)) break;
        const fs::path globals = base.string() + "-" + num + ".jb2g";
        const fs::path pbm = dir / ("dec" + std::string(num) + ".pbm");
        std::string args = "'" + page.string() + "'";
        if (fs::exists(globals)) args = "'" + globals.string() + "' " + args;
        EXPECT_EQ(testsupport::run("jbig2dec -e -t pbm -o '" + pbm.string() + "' " + args + " 2>/dev/null"), 0);
        out.push_back(pbm);
    }
    return out;
}

// Our decoding of every image stream of the file, in object order, as pages.
inline std::vector<Page> read_images(const fs::path& pdf, std::vector<PDFErrorRecord>* errors = nullptr) {
    std::vector<Page> out;
    PDFDocument* d = PDFOpenFilename(pdf.string().c_str(), 'r');
    EXPECT_NE(d, nullptr);
    if (d == nullptr) return out;
    for (PDFObject* img : pdffile_test::image_streams(d)) {
        Page p = bilevel::blank(PDFGetImageWidth(d, img), PDFGetImageHeight(d, img));
        QEngSB* sb = PDFGetStreamData(d, img);
        if (sb != nullptr) {
            p.bits = pdffile_test::drain(sb);
        } else {
            p.bits.clear();
        }
        out.push_back(p);
        if (errors != nullptr) errors->push_back(d->error);
    }
    PDFCloseFile(d);
    return out;
}

}  // namespace jbig2pdf
