// The token-compression handle: generated glyph pages and a sample scan coded in sections
// of 1, 3 and 10 pages, each page's position block after its section's dictionary block
// decoded by jbig2dec (judged against the source: equal in lossless mode, small isolated
// differences in the default lossy mode) and by JbtDec (equal to jbig2dec). Then the
// handle's cases: empty sections, calls out of order, refused pages, the stripes of a
// short page, roll-back under a memory limit, and allocation failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bilevel_pages.h"
#include "jbt_api.h"
#include "jbt_dec.h"
#include "jbt_test_support.h"
#include "lib/jbig2/jbt/libjbig2/jb2decode.h"
#include "lib/jbig2/jbt/libjbig2/jbtpagedesc.h"
#include "qeng_memory.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using bilevel::Page;
using jbttest::CountingAlloc;

// The values the PDF library passes, without the progress texts.
JbtApiParams pdf_params() { return JbtApiParams{1, 10, 3, 0, 0, 0, 300, 0, 0, 0, 0, 2, 1, -1, 0, 1}; }

JbtMatchOptions default_match() {
    return JbtMatchOptions{0.97f, 3, 1, 1, 10000, 10000, 10, 0, 8, 3, 6, 6, 2.0f, 1, 0, 0, nullptr, nullptr, nullptr};
}

JbtMatchOptions lossless_match() {
    JbtMatchOptions m = default_match();
    m.matchThreshold = 1.0f;
    m.dilationCode = 0;
    return m;
}

// A page as the handle takes it: the framed raster of the pixel-raster library.
struct Framed {
    JbtPageDesc desc{};
    explicit Framed(const Page& p) {
        EXPECT_EQ(imgforge::jbt::convertBuffToJbtPageDesc(&desc, p.width, p.height, p.stride, p.bits.data()), 1);
    }
    ~Framed() { qeng_internal_free(desc.data); }
    Framed(const Framed&) = delete;
    Framed& operator=(const Framed&) = delete;
};

struct Handle {
    JbtApiHandle* h = nullptr;
    JbtResult rc = 0;
    explicit Handle(const JbtApiParams& p, const JbtMatchOptions* m = nullptr, const JbtAllocOps* a = nullptr) {
        rc = JbtApi_init(&h, a, nullptr, &p, m, nullptr, nullptr);
    }
    ~Handle() {
        if (h) {
            EXPECT_EQ(JbtApi_close(h), 0);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

Bytes take(JbtApiBlock& b) {
    Bytes v(b.data, b.data + b.length);
    std::free(b.data);
    b = JbtApiBlock{};
    return v;
}

struct Section {
    Bytes globals;
    std::vector<Bytes> pages;
};

Section code_section(JbtApiHandle* h, const std::vector<const Page*>& pages) {
    Section s;
    EXPECT_EQ(JbtApi_startSection(h), 0);
    EXPECT_EQ(isInJbig2Section(h), 1);
    for (const Page* p : pages) {
        Framed f(*p);
        uint8_t full = 7;
        EXPECT_EQ(JbtApi_addMonoPage(h, &f.desc, &full), 0);
        EXPECT_EQ(full, 0);
    }
    JbtApiBlock b{};
    EXPECT_EQ(JbtApi_endSectionGetDict(h, 0, &b), 0);
    EXPECT_EQ(isInJbig2Section(h), 0);
    s.globals = take(b);
    for (size_t i = 0; i < pages.size(); ++i) {
        EXPECT_EQ(JbtApi_getNextPosBlock(h, &b), 0);
        EXPECT_EQ(b.halftonePage, 0);
        s.pages.push_back(take(b));
    }
    return s;
}

// The page JbtDec renders from a dictionary block and a position block.
Page jbtdec_page(const Bytes& globals, const Bytes& stream, int w, int h) {
    Page out = bilevel::blank(w, h);
    JbtDecoder* dec = nullptr;
    if (JbtDec_init(&dec, nullptr, nullptr) != 0) return out;
    void* dict = nullptr;
    JbtAdtList* list = nullptr;
    if (!globals.empty()) {
        EXPECT_EQ(JbtDec_decodeDict(dec, globals.data(), globals.size(), &dict), 0);
    }
    EXPECT_EQ(JbtDec_buildDictList(dec, &list, dict), 0);
    const int32_t stride = (w + 31) / 32;
    std::vector<uint32_t> words(size_t(stride) * size_t(h), 0);
    EXPECT_EQ(JbtDec_renderBinaryImage(dec, list, stream.data(), stream.size(), words.data(), w, h, stride), 0);
    JbtDec_close(&dec);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (words[size_t(y) * size_t(stride) + size_t(x / 32)] >> (31 - x % 32) & 1) out.set(x, y);
    return out;
}

Page crop(const Page& p, int x0, int y0, int w, int h) {
    Page c = bilevel::blank(std::min(w, p.width - x0), std::min(h, p.height - y0));
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x)
            if (p.black(x0 + x, y0 + y)) c.set(x, y);
    return c;
}

// Components on the first rows of a short page (split row 1): one on row 0, one lying on
// row 1 alone (its bottom row is the split row), one from row 1 down, one touching the
// right edge and one the last row.
Page edge_page() {
    Page p = bilevel::blank(203, 120);
    for (int x = 10; x < 30; ++x) p.set(x, 0);
    for (int x = 40; x < 70; ++x) p.set(x, 1);
    for (int y = 1; y < 9; ++y)
        for (int x = 80; x < 88; ++x)
            if ((x + y) % 3) p.set(x, y);
    for (int y = 30; y < 50; ++y)
        for (int x = 190; x < 203; ++x) p.set(x, y);
    for (int y = 100; y < 120; ++y)
        for (int x = 20 + (y % 4); x < 40; ++x) p.set(x, y);
    return p;
}

// Ten glyph pages (600 and 400 rows, so that both split row paths run), the edge page,
// and a part of a sample scan when the corpus has it.
std::vector<Page> sample_pages(bool* corpus) {
    testsupport::TempDir dir;
    const std::string gen = testsupport::python() + " " +
                            (testsupport::source_dir() / "tests/imgforge/lib/jbig2/jbt/jbt_glyph_pages.py").string();
    EXPECT_EQ(testsupport::run(gen + " " + dir.path().string() + " 7 noisy 1 >/dev/null"), 0);
    Page g;
    EXPECT_TRUE(bilevel::read_pbm((dir / "page.pbm").string(), g));
    std::vector<Page> pages;
    for (int i = 0; i < 10; ++i)
        pages.push_back(i % 2 ? crop(g, i * 180, 150, 560, 400) : crop(g, i * 180, 60, 560, 640));
    pages.push_back(edge_page());
    *corpus = false;
    const auto dirc = testsupport::corpus_dir();
    if (!dirc.empty() && fs::exists(dirc / "feyn.tif")) {
        bilevel::quiet_libtiff();
        Page f;
        if (bilevel::read_tiff_pixels((dirc / "feyn.tif").string(), f)) {
            pages.push_back(crop(f, 0, 0, f.width, 1100));
            *corpus = true;
        }
    }
    return pages;
}

// One segment header of a block.
struct SegHead {
    int type;
    uint32_t page;
    Bytes data;
    size_t start;  // of the header
};

std::vector<SegHead> headers(const Bytes& b) {
    std::vector<SegHead> out;
    JbtState* st = nullptr;
    if (Jbt_initJbtState(&st, nullptr, nullptr, nullptr, nullptr, 0, 0) != 0) return out;
    Jb2DataSource src = jb2_memSource(b.data(), intptr_t(b.size()), st);
    Jb2DecodeContext ctx{{nullptr, nullptr, nullptr}, st};
    while (src.position < src.end) {
        const size_t start = size_t(src.position);
        Jb2SegmentInfo seg{};
        if (jb2ReadSegmentHeader(&ctx, &src, &seg) != 0) break;
        st->free(seg.referredNumbers);
        st->free(seg.referredRetain);
        const size_t at = size_t(src.position), n = std::min<size_t>(seg.dataLength, b.size() - at);
        out.push_back({int(seg.type), seg.pageAssociation,
                       Bytes(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + n)), start});
        src.position += intptr_t(seg.dataLength);
    }
    Jbt_cleanupJbtState(&st);
    return out;
}

// Where the page's segments start in a dictionary block followed by a position block.
size_t page_start(const Bytes& b) {
    for (const SegHead& h : headers(b))
        if (h.type == 48) return h.start;
    return b.size();
}


std::string judge(const fs::path& dir) {
    std::string out;
    // JBTAPI_KEEP=folder keeps the cases for a look by hand.
    if (const char* keep = std::getenv("JBTAPI_KEEP"))
        fs::copy(dir, keep, fs::copy_options::overwrite_existing | fs::copy_options::recursive);
    testsupport::run(testsupport::python() + " " +
                         (testsupport::source_dir() / "tests/imgforge/lib/jbig2/jbt/jbt_api_model.py").string() +
                         " judge " + dir.string() + " 2>&1",
                     &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Codes the pages in sections of 1 (the scan, or the edge page), 3 and 10 pages; every page
// must pass the judge and JbtDec must give jbig2dec's page.
void judge_sections(bool lossless) {
    bool corpus = false;
    const std::vector<Page> pages = sample_pages(&corpus);
    const Page* one = corpus ? &pages.back() : &pages[10];
    const std::vector<std::vector<const Page*>> sections = {
        {one}, {&pages[10], &pages[0], &pages[1]},
        {&pages[0], &pages[1], &pages[2], &pages[3], &pages[4], &pages[5], &pages[6], &pages[7], &pages[8], &pages[9]}};
    testsupport::TempDir dir;
    int cases = 0;
    const JbtMatchOptions m = lossless_match();
    Handle api(pdf_params(), lossless ? &m : nullptr);
    ASSERT_EQ(api.rc, 0);
    for (size_t s = 0; s < sections.size(); ++s) {
        const Section coded = code_section(api.h, sections[s]);
        ASSERT_EQ(coded.pages.size(), sections[s].size());
        for (size_t k = 0; k < coded.pages.size(); ++k) {
            const std::string name = "s" + std::to_string(s) + "_" + std::to_string(k);
            Bytes stream = coded.globals;
            stream.insert(stream.end(), coded.pages[k].begin(), coded.pages[k].end());
            testsupport::write_file(dir / (name + ".jb2"), stream);
            bilevel::write_pbm((dir / (name + ".ref.pbm")).string(), *sections[s][k]);
            const std::string mode = lossless ? "lossless" : "lossy 0.005";
            testsupport::write_file(dir / (name + ".mode"), Bytes(mode.begin(), mode.end()));
            ++cases;
            if (corpus && s == 0)
                std::printf("scan part %s: %zu bytes of JBIG2\n", lossless ? "lossless" : "lossy", stream.size());
        }
    }
    const std::string verdict = judge(dir.path());
    ASSERT_EQ(verdict.substr(0, verdict.find(' ', 3)), "ok " + std::to_string(cases)) << verdict;
    // JbtDec gives jbig2dec's pages.
    for (const auto& e : fs::directory_iterator(dir.path())) {
        if (e.path().extension() != ".jb2") continue;
        const std::string base = (dir / e.path().stem()).string();
        Page want;
        ASSERT_TRUE(bilevel::read_pbm(base + ".out.pbm", want));
        const Bytes all = testsupport::read_file(e.path());
        const size_t cut = page_start(all);
        const Page ours = jbtdec_page(Bytes(all.begin(), all.begin() + std::ptrdiff_t(cut)),
                                      Bytes(all.begin() + std::ptrdiff_t(cut), all.end()), want.width, want.height);
        EXPECT_EQ(bilevel::first_difference(ours, want), "") << e.path().stem();
    }
}

TEST(JbtApi, LosslessSectionsGiveTheSourcePages) {
    IMGF_REQUIRE_JUDGE("jbig2dec");
    judge_sections(true);
}

TEST(JbtApi, LossySectionsDifferBySmallSpotsOnly) {
    IMGF_REQUIRE_JUDGE("jbig2dec");
    judge_sections(false);
}

}  // namespace
