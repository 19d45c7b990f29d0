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
#include <tuple>
#include <vector>

#include "bilevel_pages.h"
#include "jbt_api.h"
#include "jbt_dec.h"
#include "jbt_test_support.h"
#include "lib/jbig2/jbt/libjbig2/jb2decode.h"
#include "lib/jbig2/jbt/libjbig2/jbtpagedesc.h"
#include "optest.h"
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

// Ten glyph pages (560 and 360 rows, so that both split row paths run), the edge page,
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
        pages.push_back(i % 2 ? crop(g, i * 200, 150, 420, 360) : crop(g, i * 200, 60, 420, 560));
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


uint32_t be32_of(const Bytes& b) {
    return b.size() < 4 ? 0 : uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

// One stream for the judge with its source page; mode "lossless" or "lossy SHARE" (the
// share of pixels that may differ).
optest::Case judge_case(const std::string& name, const Bytes& stream, const Page& source, const std::string& mode) {
    optest::Case c;
    c.set("name", name);
    c.set("mode", mode == "lossless" ? "lossless" : "lossy");
    if (mode != "lossless") c.set("share", mode.substr(mode.find(' ') + 1));
    c.put("jb2", stream);
    testsupport::TempDir dir;
    bilevel::write_pbm((dir / "ref.pbm").string(), source);
    c.put("ref", testsupport::read_file(dir / "ref.pbm"));
    // JBTAPI_KEEP=folder keeps the streams for a look by hand.
    if (const char* keep = std::getenv("JBTAPI_KEEP")) testsupport::write_file(fs::path(keep) / (name + ".jb2"), stream);
    return c;
}

// The judge's answers; each case must agree.
std::vector<optest::Case> judged(const std::vector<optest::Case>& cases) {
    std::vector<optest::Case> answers = optest::model_answers("tests/imgforge/lib/jbig2/jbt/jbt_api_model.py", cases);
    EXPECT_EQ(answers.size(), cases.size());
    for (const optest::Case& c : answers) EXPECT_EQ(c.at("verdict"), "agrees") << c.name();
    return answers;
}

// Codes the sections with one handle; every page must pass the judge ("lossless" or
// "lossy SHARE") and JbtDec must give jbig2dec's page.
void judge_coded(const std::vector<std::vector<const Page*>>& sections, const std::string& mode, bool report_first) {
    const bool lossless = mode == "lossless";
    std::vector<optest::Case> cases;
    const JbtMatchOptions m = lossless_match();
    Handle api(pdf_params(), lossless ? &m : nullptr);
    ASSERT_EQ(api.rc, 0);
    for (size_t s = 0; s < sections.size(); ++s) {
        const Section coded = code_section(api.h, sections[s]);
        ASSERT_EQ(coded.pages.size(), sections[s].size());
        for (size_t k = 0; k < coded.pages.size(); ++k) {
            Bytes stream = coded.globals;
            stream.insert(stream.end(), coded.pages[k].begin(), coded.pages[k].end());
            cases.push_back(judge_case("s" + std::to_string(s) + "_" + std::to_string(k), stream, *sections[s][k], mode));
            if (report_first && s == 0)
                std::printf("scan part %s: %zu bytes of JBIG2\n", lossless ? "lossless" : "lossy", stream.size());
        }
    }
    testsupport::TempDir dir;
    for (const optest::Case& c : judged(cases)) {
        if (c.at("verdict") != "agrees") continue;
        // JbtDec gives jbig2dec's page.
        Page want;
        testsupport::write_file(dir / "decoded.pbm", c.bytes("decoded"));
        ASSERT_TRUE(bilevel::read_pbm((dir / "decoded.pbm").string(), want));
        const Bytes& all = c.bytes("jb2");
        const size_t cut = page_start(all);
        const Page ours = jbtdec_page(Bytes(all.begin(), all.begin() + std::ptrdiff_t(cut)),
                                      Bytes(all.begin() + std::ptrdiff_t(cut), all.end()), want.width, want.height);
        EXPECT_EQ(bilevel::first_difference(ours, want), "") << c.name();
    }
}

// Codes the pages in sections of 1 (the scan, or the edge page), 3 and 10 pages.
void judge_sections(bool lossless) {
    bool corpus = false;
    const std::vector<Page> pages = sample_pages(&corpus);
    const Page* one = corpus ? &pages.back() : &pages[10];
    judge_coded({{one},
                 {&pages[10], &pages[0], &pages[1]},
                 {&pages[0], &pages[1], &pages[2], &pages[3], &pages[4], &pages[5], &pages[6], &pages[7], &pages[8],
                  &pages[9]}},
                lossless ? "lossless" : "lossy 0.005", corpus);
}

TEST(JbtApi, LosslessSectionsGiveTheSourcePages) {
    IMGF_REQUIRE_JUDGE("jbig2dec");
    judge_sections(true);
}

TEST(JbtApi, LossySectionsDifferBySmallSpotsOnly) {
    IMGF_REQUIRE_JUDGE("jbig2dec");
    judge_sections(false);
}

// A part of a newspaper scan (rows 2000-2699, columns 2300-2799 of the corpus's
// scots-frag.tif, components cut by the crop's edges removed). Its tokens form classes
// whose templates, recomputed from merged votes, end far from some members: a short
// "l" was drawn with the template of a taller one, an error spot of 3 x 3 pixels. Every
// member must match its class's final template. Scanned edges differ by about 2 % of the
// pixels, which the matching rules admit; spots must not.
Page fixture_scan(const char* name, int width, int height) {
    bilevel::quiet_libtiff();
    Page scan;
    EXPECT_TRUE(bilevel::read_tiff_pixels(
        (testsupport::source_dir() / "tests/imgforge/lib/jbig2/jbt/jb2fixtures" / name).string(), scan));
    EXPECT_EQ(scan.width, width);
    EXPECT_EQ(scan.height, height);
    return scan;
}

TEST(JbtApi, LossyScanMembersKeepTheirShape) {
    IMGF_REQUIRE_JUDGE("jbig2dec");
    const Page scan = fixture_scan("scots_crop.tif", 500, 700);
    judge_coded({{&scan}}, "lossy 0.03", false);
}

// The last 200 rows of scots-frag, columns 2300-2799: a glyph on the bottom row whose
// template reaches a row below the page. Moved up into the page it was drawn a row off
// the place the matcher found, a 3 x 3 error spot; the part of the template on the page
// now goes where it belongs.
TEST(JbtApi, TemplatesPastThePageEdgeKeepTheirPlace) {
    IMGF_REQUIRE_JUDGE("jbig2dec");
    const Page scan = fixture_scan("scots_bottom.tif", 500, 200);
    judge_coded({{&scan}}, "lossy 0.03", false);
}

}  // namespace

namespace {

// Region information of a text region segment: width, height, x, y.
struct Region {
    uint32_t w, h, x, y;
};
Region region_of(const SegHead& s) {
    auto be = [&](size_t at) {
        return uint32_t(s.data[at]) << 24 | uint32_t(s.data[at + 1]) << 16 | uint32_t(s.data[at + 2]) << 8 |
               s.data[at + 3];
    };
    return Region{be(0), be(4), be(8), be(12)};
}

// Small pages of text-like blobs, different in each seed.
Page blob_page(unsigned seed, int w = 160, int h = 96) { return bilevel::make_page(w, h, seed, 300); }

// The stripes of a page: the end of stripe names the split row, the first region is split
// row + 1 rows high from row 0, the second starts at the split row and reaches the last
// row. A page of 500 rows or fewer splits at row 1.
TEST(JbtApi, StripesEndOnTheSplitRow) {
    const Page edge = edge_page();
    Page tall = bilevel::blank(300, 640);
    for (int y = 8; y + 12 < tall.height; y += 24)
        for (int x = 8 + y % 5; x + 10 < tall.width; x += 17)
            for (int j = 0; j < 12; ++j)
                for (int i = 0; i < 9; ++i)
                    if ((i * j + x) % 4) tall.set(x + i, y + j);
    const JbtMatchOptions m = lossless_match();
    for (const Page* p : {static_cast<const Page*>(&edge), static_cast<const Page*>(&tall)}) {
        SCOPED_TRACE(p->height);
        Handle api(pdf_params(), &m);
        ASSERT_EQ(api.rc, 0);
        const Section s = code_section(api.h, {p});
        ASSERT_EQ(s.pages.size(), 1u);
        std::vector<Region> regions;
        int64_t split = -1;
        for (const SegHead& h : headers(s.pages[0])) {
            if (h.type == 50) split = int64_t(be32_of(h.data));
            if (h.type == 6) regions.push_back(region_of(h));
            EXPECT_EQ(h.page, 1u);
        }
        ASSERT_EQ(regions.size(), 2u);
        if (p->height <= 500) {
            EXPECT_EQ(split, 1);
        } else {
            EXPECT_GT(split, 1);
        }
        EXPECT_EQ(regions[0].y, 0u);
        EXPECT_EQ(int64_t(regions[0].h), split + 1);
        EXPECT_EQ(int64_t(regions[1].y), split);
        EXPECT_EQ(int64_t(regions[1].y + regions[1].h), p->height);
        EXPECT_EQ(bilevel::first_difference(jbtdec_page(s.globals, s.pages[0], p->width, p->height), *p), "");
    }
}

// Calls out of order change nothing: pages refused before they are copied leave the page
// counter alone (numbered pages show it), a second start is a no-op, and blocks past the
// last page are refused.
TEST(JbtApi, CallsOutOfOrderAndRefusedPages) {
    JbtApiParams params = pdf_params();
    params.pageAssociation1 = 0;
    const JbtMatchOptions m = lossless_match();
    Handle api(params, &m);
    ASSERT_EQ(api.rc, 0);
    JbtApiHandle* h = api.h;
    const Page a = blob_page(1), b = blob_page(2), c = blob_page(3);
    Framed fa(a), fb(b), fc(c);
    uint8_t full = 0;
    JbtApiBlock block{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(JbtApi_addMonoPage(h, &fa.desc, &full), 12);  // no section
    EXPECT_EQ(JbtApi_getNextPosBlock(h, &block), 12);
    EXPECT_EQ(JbtApi_endSection(h, 0), 12);
    EXPECT_EQ(JbtApi_startSection(h), 0);
    EXPECT_EQ(JbtApi_startSection(h), 0);
    EXPECT_EQ(isInJbig2Section(h), 1);
    JbtPageDesc wrong = fa.desc;
    wrong.bytesPerRow += 4;
    EXPECT_EQ(JbtApi_addMonoPage(h, &wrong, &full), 10003);
    // Too large for 16-bit coordinates: refused before the (short) buffer is read.
    uint32_t tiny[4] = {};
    JbtPageDesc huge{tiny, 70000, 8, 8756, 300, 300};
    EXPECT_EQ(JbtApi_addMonoPage(h, &huge, &full), 10003);
    huge = JbtPageDesc{tiny, 8, 70000, 8, 300, 300};
    EXPECT_EQ(JbtApi_addMonoPage(h, &huge, &full), 10003);
    EXPECT_EQ(JbtApi_addMonoPage(h, nullptr, &full), 118);
    EXPECT_EQ(JbtApi_addMonoPage(h, &fa.desc, nullptr), 118);
    EXPECT_EQ(JbtApi_addMonoPage(h, &fa.desc, &full), 0);
    EXPECT_EQ(JbtApi_startSection(h), 0);  // still the same section
    EXPECT_EQ(JbtApi_addMonoPage(h, &fb.desc, &full), 0);
    EXPECT_EQ(JbtApi_getNextPosBlock(h, &block), 12);  // the section has not ended
    EXPECT_EQ(JbtApi_endSectionGetDict(h, 0, &block), 0);
    const Bytes globals = take(block);
    std::vector<Bytes> pages;
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(JbtApi_getNextPosBlock(h, &block), 0);
        pages.push_back(take(block));
    }
    EXPECT_EQ(JbtApi_getNextPosBlock(h, &block), 12);
    EXPECT_EQ(block.data, nullptr);
    EXPECT_EQ(block.length, 0u);
    // The next section goes on numbering.
    const Section next = code_section(h, {&c});
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("Error 10003"), std::string::npos) << said;
    pages.push_back(next.pages[0]);
    // Every segment but the page dictionary (page 0) names its page.
    for (uint32_t k = 0; k < 3; ++k)
        for (const SegHead& s : headers(pages[k])) EXPECT_EQ(s.page, s.type == 0 ? 0 : k + 1) << s.type;
    EXPECT_EQ(bilevel::first_difference(jbtdec_page(globals, pages[1], b.width, b.height), b), "");
    EXPECT_EQ(isInJbig2Section(nullptr), 0);
    alignas(16) unsigned char junk[512] = {};
    EXPECT_EQ(JbtApi_startSection(reinterpret_cast<JbtApiHandle*>(junk)), 10003);
    EXPECT_EQ(JbtApi_close(reinterpret_cast<JbtApiHandle*>(junk)), 10003);
    EXPECT_EQ(JbtApi_close(nullptr), 10003);
}

// A section without pages gives an empty dictionary block and no position block; the
// tokenizer then has no section to restart from.
TEST(JbtApi, EmptySection) {
    Handle api(pdf_params());
    ASSERT_EQ(api.rc, 0);
    ASSERT_EQ(JbtApi_startSection(api.h), 0);
    JbtApiBlock block{};
    block.halftonePage = 9;
    ASSERT_EQ(JbtApi_endSectionGetDict(api.h, 0, &block), 0);
    EXPECT_EQ(block.data, nullptr);
    EXPECT_EQ(block.length, 0u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(JbtApi_getNextPosBlock(api.h, &block), 12);
    EXPECT_EQ(JbtApi_startSection(api.h), 12);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("Need a previous section to restart the tokenizer."), std::string::npos) << said;
    EXPECT_EQ(isInJbig2Section(api.h), 0);
}

// A page whose one component is a box (wider than a tenth of the page): its dictionary
// memory estimate is the box's bitmap, 50 rows of 4 words, plus 32: 832 bytes.
Page box_page(int notch, int w = 200, int h = 100, int bw = 100) {
    Page p = bilevel::blank(w, h);
    for (int y = 20; y < 70; ++y)
        for (int x = 50; x < 50 + bw; ++x)
            if (y != 40 || x != 55 + notch) p.set(x, y);
    return p;
}

// With a dictionary memory limit the caller ends a section when told it is full and goes
// on with the pages the section did not keep. Pages of 832 bytes: a limit of 1500 keeps
// one page a section (the second goes over the limit and is rolled back), 2000 two (the
// third), 4000 four (the fifth finds the section at 0.9 of the limit). Every page comes
// out once, in order, numbered by its place (the rolled-back page gets its number again),
// equal to its source.
TEST(JbtApi, RollBackUnderMemoryLimit) {
    std::vector<Page> pages;
    for (int k = 0; k < 6; ++k) pages.push_back(box_page(3 * k));
    const JbtMatchOptions m = lossless_match();
    testing::internal::CaptureStderr();
    for (const auto& [limit, per_section] : std::vector<std::pair<int32_t, size_t>>{
             {1500, 1}, {2000, 2}, {4000, 4}, {1 << 20, 6}, {-1, 6}}) {
        SCOPED_TRACE(limit);
        JbtApiParams params = pdf_params();
        params.memoryLimit = limit;
        params.pageAssociation1 = 0;
        Handle api(params, &m);
        ASSERT_EQ(api.rc, 0);
        size_t first = 0;
        while (first < pages.size()) {
            ASSERT_EQ(JbtApi_startSection(api.h), 0);
            size_t j = first;
            for (; j < pages.size(); ++j) {
                Framed f(pages[j]);
                uint8_t full = 0;
                ASSERT_EQ(JbtApi_addMonoPage(api.h, &f.desc, &full), 0);
                if (full) break;
            }
            JbtApiBlock block{};
            ASSERT_EQ(JbtApi_endSectionGetDict(api.h, 0, &block), 0);
            const Bytes globals = take(block);
            size_t k = 0;
            while (JbtApi_getNextPosBlock(api.h, &block) == 0) {
                const Bytes stream = take(block);
                const Page& src = pages[first + k];
                for (const SegHead& s : headers(stream)) EXPECT_EQ(s.page, s.type == 0 ? 0 : first + k + 1);
                EXPECT_EQ(bilevel::first_difference(jbtdec_page(globals, stream, src.width, src.height), src), "")
                    << first + k;
                ++k;
            }
            EXPECT_EQ(k, std::min(per_section, pages.size() - first)) << first;
            ASSERT_GE(k, 1u);
            first += k;
        }
    }
    // A section of one page cannot be rolled back.
    JbtApiParams params = pdf_params();
    params.memoryLimit = 800;
    {
        Handle api(params, &m);
        ASSERT_EQ(api.rc, 0);
        ASSERT_EQ(JbtApi_startSection(api.h), 0);
        Framed f(pages[0]);
        uint8_t full = 0;
        ASSERT_EQ(JbtApi_addMonoPage(api.h, &f.desc, &full), 0);
        EXPECT_EQ(full, 1);
        JbtApiBlock block{};
        EXPECT_EQ(JbtApi_endSectionGetDict(api.h, 0, &block), 10003);
    }
    // A page that comes back after a roll-back and alone exceeds the limit.
    params.memoryLimit = 1500;
    const Page big = box_page(0, 400, 100, 300);  // 10 words a row: 2032 bytes
    Handle api(params, &m);
    ASSERT_EQ(api.rc, 0);
    ASSERT_EQ(JbtApi_startSection(api.h), 0);
    Framed fa(pages[0]), fb(big);
    uint8_t full = 0;
    ASSERT_EQ(JbtApi_addMonoPage(api.h, &fa.desc, &full), 0);
    ASSERT_EQ(JbtApi_addMonoPage(api.h, &fb.desc, &full), 0);
    EXPECT_EQ(full, 1);
    JbtApiBlock block{};
    ASSERT_EQ(JbtApi_endSectionGetDict(api.h, 0, &block), 0);
    std::free(block.data);
    ASSERT_EQ(JbtApi_getNextPosBlock(api.h, &block), 0);
    std::free(block.data);
    ASSERT_EQ(JbtApi_startSection(api.h), 0);
    EXPECT_EQ(JbtApi_addMonoPage(api.h, &fb.desc, &full), -1);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("Dicionary Memory limit is too small"), std::string::npos) << said;
}

// Every allocation request in turn fails: init, a section of two pages, its blocks, a
// further section after the failure and the close give back everything, whichever step
// failed.
TEST(JbtApi, AllocationFailuresLeakNothing) {
    const Page a = blob_page(41, 96, 64), b = blob_page(42, 96, 64);
    Framed fa(a), fb(b);
    JbtApiParams params = pdf_params();
    const JbtAllocOps ops = CountingAlloc::ops();
    testing::internal::CaptureStderr();
    long n = 0, init_failures = 0;
    // Every request of init and the first steps, then every fifth (each run makes a new
    // state, whose pools clear their blocks).
    for (;; n += n < 150 ? 1 : 5) {
        const long before = CountingAlloc::live;
        CountingAlloc::reset(n);
        JbtApiHandle* h = nullptr;
        JbtResult rc = JbtApi_init(&h, &ops, nullptr, &params, nullptr, nullptr, nullptr);
        if (rc) {
            EXPECT_EQ(h, nullptr);
            ++init_failures;
        } else {
            uint8_t full = 0;
            JbtApiBlock block{};
            rc = JbtApi_startSection(h);
            if (!rc) rc = JbtApi_addMonoPage(h, &fa.desc, &full);
            if (!rc) rc = JbtApi_addMonoPage(h, &fb.desc, &full);
            if (!rc) rc = JbtApi_endSectionGetDict(h, 0, &block);
            CountingAlloc::f(block.data);
            for (int k = 0; k < 2 && !rc; ++k) {
                block = JbtApiBlock{};
                rc = JbtApi_getNextPosBlock(h, &block);
                CountingAlloc::f(block.data);
            }
            if (rc) {
                // The handle stays safe to use after the failure: a new section over what
                // the failed step left (its calls may be refused).
                CountingAlloc::reset();
                uint8_t more = 0;
                JbtApiBlock late{};
                if (JbtApi_startSection(h) == 0 && JbtApi_addMonoPage(h, &fb.desc, &more) == 0 &&
                    JbtApi_endSectionGetDict(h, 0, &late) == 0) {
                    CountingAlloc::f(late.data);
                    late = JbtApiBlock{};
                    if (JbtApi_getNextPosBlock(h, &late) == 0) CountingAlloc::f(late.data);
                }
            }
            EXPECT_EQ(JbtApi_close(h), 0);
        }
        ASSERT_EQ(CountingAlloc::live, before) << "request " << n << " failing";
        if (rc == 0) break;
        ASSERT_LT(n, 20000);
    }
    CountingAlloc::reset();
    testing::internal::GetCapturedStderr();
    EXPECT_GT(init_failures, 3);
    EXPECT_GT(n, init_failures);
    std::printf("%ld requests\n", n);
}

}  // namespace

namespace {

// Partial sections (end mode 1 without a memory limit) keep their dictionaries in the
// writer and their classes matchable: a page of a later section may use the symbols of an
// earlier dictionary block, so each page is decoded after every dictionary block so far
// (the final section that ends the chain too); the section after it stands alone.
TEST(JbtApi, PartialSectionsBuildOnEarlierDictionaries) {
    IMGF_REQUIRE_JUDGE("jbig2dec");
    std::vector<Page> pages;
    for (unsigned k = 0; k < 4; ++k) pages.push_back(blob_page(60 + k % 2, 160, 96));  // pages repeat
    const JbtMatchOptions m = lossless_match();
    Handle api(pdf_params(), &m);
    ASSERT_EQ(api.rc, 0);
    Bytes globals;
    std::vector<optest::Case> cases;
    for (int s = 0; s < 4; ++s) {
        const uint8_t mode = s < 2 ? 1 : 0;
        if (s == 3) globals.clear();  // after a final section the next stands alone
        ASSERT_EQ(JbtApi_startSection(api.h), 0) << s;
        const std::vector<const Page*> these = s < 2 ? std::vector<const Page*>{&pages[size_t(2 * s)], &pages[size_t(2 * s + 1)]}
                                                     : std::vector<const Page*>{&pages[0]};
        for (const Page* p : these) {
            Framed f(*p);
            uint8_t full = 0;
            ASSERT_EQ(JbtApi_addMonoPage(api.h, &f.desc, &full), 0);
        }
        JbtApiBlock block{};
        ASSERT_EQ(JbtApi_endSectionGetDict(api.h, mode, &block), 0) << s;
        const Bytes dict = take(block);
        if (s == 1) {
            EXPECT_LT(dict.size(), 40u) << "the repeated pages' symbols are in the first dictionary";
        }
        globals.insert(globals.end(), dict.begin(), dict.end());
        for (const Page* p : these) {
            ASSERT_EQ(JbtApi_getNextPosBlock(api.h, &block), 0) << s;
            Bytes stream = globals;
            const Bytes page = take(block);
            stream.insert(stream.end(), page.begin(), page.end());
            cases.push_back(judge_case("p" + std::to_string(cases.size()), stream, *p, "lossless"));
        }
    }
    judged(cases);
}

}  // namespace

namespace {

// A section whose last position block is never taken: the next section starts over it
// and stands alone (the dictionaries of the one before are gone).
TEST(JbtApi, NextSectionAfterBlocksLeftUntaken) {
    const JbtMatchOptions m = lossless_match();
    Handle api(pdf_params(), &m);
    ASSERT_EQ(api.rc, 0);
    const Page a = blob_page(71), b = blob_page(72);
    {
        ASSERT_EQ(JbtApi_startSection(api.h), 0);
        Framed fa(a), fb(b);
        uint8_t full = 0;
        ASSERT_EQ(JbtApi_addMonoPage(api.h, &fa.desc, &full), 0);
        ASSERT_EQ(JbtApi_addMonoPage(api.h, &fb.desc, &full), 0);
        JbtApiBlock block{};
        ASSERT_EQ(JbtApi_endSectionGetDict(api.h, 0, &block), 0);
        std::free(block.data);
        ASSERT_EQ(JbtApi_getNextPosBlock(api.h, &block), 0);
        std::free(block.data);
    }
    const Section s = code_section(api.h, {&b, &a});
    ASSERT_EQ(s.pages.size(), 2u);
    EXPECT_EQ(bilevel::first_difference(jbtdec_page(s.globals, s.pages[0], b.width, b.height), b), "");
    EXPECT_EQ(bilevel::first_difference(jbtdec_page(s.globals, s.pages[1], a.width, a.height), a), "");
}

}  // namespace

namespace {

// The page information carries the page's resolutions in pixels per metre, both replaced
// by the override when there is one.
TEST(JbtApi, ResolutionOverride) {
    const Page p = blob_page(81);
    for (const auto& [override_dpi, x_ppm, y_ppm] :
         std::vector<std::tuple<int32_t, uint32_t, uint32_t>>{{300, 11811, 11811}, {-1, 7874, 3937}}) {
        JbtApiParams params = pdf_params();
        params.resolutionOverride = override_dpi;
        Handle api(params);
        ASSERT_EQ(api.rc, 0);
        ASSERT_EQ(JbtApi_startSection(api.h), 0);
        Framed f(p);
        f.desc.xResolution = 200;
        f.desc.yResolution = 100;
        uint8_t full = 0;
        ASSERT_EQ(JbtApi_addMonoPage(api.h, &f.desc, &full), 0);
        JbtApiBlock block{};
        ASSERT_EQ(JbtApi_endSectionGetDict(api.h, 0, &block), 0);
        std::free(block.data);
        ASSERT_EQ(JbtApi_getNextPosBlock(api.h, &block), 0);
        const std::vector<SegHead> segs = headers(take(block));
        ASSERT_FALSE(segs.empty());
        ASSERT_EQ(segs[0].type, 48);
        const Bytes& d = segs[0].data;
        ASSERT_GE(d.size(), 16u);
        EXPECT_EQ(be32_of(Bytes(d.begin(), d.begin() + 4)), uint32_t(p.width));
        EXPECT_EQ(be32_of(Bytes(d.begin() + 8, d.begin() + 12)), x_ppm) << override_dpi;
        EXPECT_EQ(be32_of(Bytes(d.begin() + 12, d.begin() + 16)), y_ppm) << override_dpi;
    }
}

}  // namespace
