// The example stream of T.88 Annex H: its segment table as the file reader lists it, its
// three pages through JbtDec equal to jbig2dec's (ImageMagick's compare judging too), and
// every cut of the file refused by the file reader, every cut inside a segment of a page
// stream refused by JbtDec.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "bilevel_pages.h"
#include "jbt_dec.h"
#include "jbt_test_support.h"
#include "lib/jbig2/jbt/libjbig2/jb2file.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

fs::path annex_h() { return testsupport::corpus_dir() / "jbig2/annex-h.jbig2"; }

// Concatenated P4 images, as jbig2dec writes the pages of one file to one output.
std::vector<bilevel::Page> read_pbms(const Bytes& b) {
    std::vector<bilevel::Page> pages;
    size_t i = 0;
    while (i + 2 < b.size() && b[i] == 'P' && b[i + 1] == '4') {
        i += 2;
        int fields[2] = {0, 0};
        for (int& v : fields) {
            while (i < b.size() && std::isspace(b[i])) ++i;
            while (i < b.size() && std::isdigit(b[i])) v = v * 10 + (b[i++] - '0');
        }
        ++i;
        bilevel::Page p = bilevel::blank(fields[0], fields[1]);
        if (b.size() - i < p.bits.size()) break;
        std::copy(b.begin() + std::ptrdiff_t(i), b.begin() + std::ptrdiff_t(i + p.bits.size()), p.bits.begin());
        i += p.bits.size();
        pages.push_back(std::move(p));
    }
    return pages;
}

struct Reference {
    Bytes file;
    std::vector<bilevel::Page> pages;
};

// The corpus stream and jbig2dec's pages of it, read once.
const Reference& reference() {
    static Reference ref = [] {
        Reference r;
        if (!fs::exists(annex_h())) return r;
        r.file = testsupport::read_file(annex_h());
        testsupport::TempDir tmp;
        std::string out;
        if (testsupport::run("jbig2dec -t pbm -o - '" + annex_h().string() + "' 2>/dev/null", &out) == 0)
            r.pages = read_pbms(Bytes(out.begin(), out.end()));
        return r;
    }();
    return ref;
}

#define REQUIRE_ANNEX_H()                                                                  \
    IMGF_REQUIRE_JUDGE("jbig2dec");                                                        \
    if (reference().file.empty()) GTEST_SKIP() << "no " << annex_h();                      \
    ASSERT_EQ(reference().pages.size(), 3u) << "jbig2dec gave no three pages"

JbtResult split(const Bytes& file, Jb2FileSplit* out, jbttest::StateFixture& f) {
    Jb2DecodeContext ctx{};
    ctx.state = f.st;
    return jb2SplitFile(&ctx, file.data(), intptr_t(file.size()), out);
}

// A page decoded through JbtDec with the globals as its dictionary list.
struct Decoded {
    JbtResult code = 0;
    std::string text;
    bilevel::Page page;
};

Decoded decode(const Bytes& globals, const Bytes& stream, int w, int h) {
    Decoded d;
    JbtDecoder* dec = nullptr;
    jbttest::Reports reports;
    JbtAllocOps ops = jbttest::CountingAlloc::ops();
    if ((d.code = JbtDec_init(&dec, &ops, nullptr)) != 0) return d;
    dec->state->reporter->data = &reports;
    dec->state->reporter->printer = jbttest::Reports::printer;
    void* dict = nullptr;
    JbtAdtList* list = nullptr;
    const int32_t stride = (w + 31) / 32;
    std::vector<uint32_t> words(size_t(stride) * size_t(h), 0);
    d.code = globals.empty() ? 0 : JbtDec_decodeDict(dec, globals.data(), globals.size(), &dict);
    if (d.code == 0) d.code = JbtDec_buildDictList(dec, &list, dict);
    if (d.code == 0)
        d.code = JbtDec_renderBinaryImage(dec, list, stream.data(), stream.size(), words.data(), w, h, stride);
    if (!reports.lines.empty()) d.text = reports.lines.back();
    JbtDec_close(&dec);
    d.page = bilevel::blank(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (words[size_t(y) * size_t(stride) + size_t(x / 32)] >> (31 - x % 32) & 1) d.page.set(x, y);
    return d;
}

long differing(const bilevel::Page& a, const bilevel::Page& b) {
    long wrong = 0;
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x) wrong += a.black(x, y) != b.black(x, y);
    return wrong;
}

TEST(AnnexH, SegmentTableEqualsJbig2decs) {
    REQUIRE_ANNEX_H();
    // Number, type, page association, referred-to segments, data length: as jbig2dec -v
    // lists them for this file.
    struct Row {
        uint32_t number;
        uint8_t type;
        uint32_t page;
        std::vector<uint32_t> referred;
        uint32_t length;
    };
    const std::vector<Row> want = {
        {0, 0, 0, {}, 24},      {1, 48, 1, {}, 19},     {2, 0, 1, {}, 28},      {3, 7, 1, {0, 2}, 49},
        {4, 39, 1, {}, 44},     {5, 16, 1, {}, 45},     {6, 23, 1, {5}, 87},    {7, 49, 1, {}, 0},
        {8, 48, 2, {}, 19},     {9, 0, 2, {}, 27},      {10, 7, 2, {0, 9}, 31}, {11, 39, 2, {}, 35},
        {12, 16, 2, {}, 28},    {13, 23, 2, {12}, 62},  {14, 49, 2, {}, 0},     {15, 48, 3, {}, 19},
        {16, 0, 0, {}, 22},     {17, 0, 3, {16}, 32},   {18, 7, 3, {17}, 37},   {19, 49, 3, {}, 0},
        {20, 51, 0, {}, 0},
    };
    jbttest::StateFixture f;
    Jb2FileSplit s;
    ASSERT_EQ(split(reference().file, &s, f), 0) << f.reports.lines.back();
    ASSERT_EQ(s.segments.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const Jb2FileSegment& got = s.segments[i];
        EXPECT_EQ(got.number, want[i].number) << i;
        EXPECT_EQ(got.type, want[i].type) << i;
        EXPECT_EQ(got.page, want[i].page) << i;
        EXPECT_EQ(got.referred, want[i].referred) << i;
        EXPECT_EQ(got.dataLength, want[i].length) << i;
    }
    // The split: segments 0 and 16 global, the rest by page, the end of file dropped.
    EXPECT_EQ(s.pageNumbers, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(s.globals.size(), size_t(11 + 24 + 11 + 22));
    size_t total = s.globals.size();
    for (const Bytes& p : s.pages) total += p.size();
    EXPECT_EQ(total, reference().file.size() - 13 - 11);
}

TEST(AnnexH, EveryPageEqualsJbig2decsPage) {
    REQUIRE_ANNEX_H();
    IMGF_REQUIRE_JUDGE("compare");
    jbttest::StateFixture f;
    Jb2FileSplit s;
    ASSERT_EQ(split(reference().file, &s, f), 0);
    ASSERT_EQ(s.pages.size(), 3u);
    testsupport::TempDir tmp;
    for (size_t i = 0; i < 3; ++i) {
        const bilevel::Page& want = reference().pages[i];
        const Decoded d = decode(s.globals, s.pages[i], want.width, want.height);
        ASSERT_EQ(d.code, 0) << "page " << i + 1 << ": " << d.text;
        EXPECT_EQ(differing(d.page, want), 0) << "page " << i + 1;
        const std::string ours = (tmp / ("ours" + std::to_string(i) + ".pbm")).string();
        const std::string theirs = (tmp / ("theirs" + std::to_string(i) + ".pbm")).string();
        bilevel::write_pbm(ours, d.page);
        bilevel::write_pbm(theirs, want);
        std::string ae;
        testsupport::run("compare -metric AE '" + ours + "' '" + theirs + "' null: 2>&1", &ae);
        EXPECT_EQ(ae, "0") << "page " << i + 1;
    }
}

// The random-access organisation (every header, then every data part) splits into the
// same streams; a wrong ID and a page count the pages miss are refused.
TEST(AnnexH, RandomAccessOrganisationAndRefusals) {
    REQUIRE_ANNEX_H();
    const Bytes& file = reference().file;
    jbttest::StateFixture f;
    Jb2FileSplit seq;
    ASSERT_EQ(split(file, &seq, f), 0);
    Bytes random(file.begin(), file.begin() + 13);
    random[8] &= 0xFE;
    for (const Jb2FileSegment& seg : seq.segments)
        random.insert(random.end(), file.begin() + seg.headerStart, file.begin() + seg.headerStart + seg.headerLength);
    for (const Jb2FileSegment& seg : seq.segments)
        random.insert(random.end(), file.begin() + seg.dataStart, file.begin() + seg.dataStart + seg.dataLength);
    Jb2FileSplit ra;
    ASSERT_EQ(split(random, &ra, f), 0) << f.reports.lines.back();
    EXPECT_EQ(ra.globals, seq.globals);
    EXPECT_EQ(ra.pages, seq.pages);

    Bytes wrongId = file;
    wrongId[1] = 'K';
    Bytes fourPages = file;
    fourPages[12] = 4;
    for (const Bytes* b : {&wrongId, &fourPages}) {
        Jb2FileSplit s;
        EXPECT_EQ(split(*b, &s, f), 107);
    }
}

// Every cut of the file is refused by the file reader with the library's code, reported.
TEST(AnnexH, EveryCutOfTheFileIsRefused) {
    REQUIRE_ANNEX_H();
    const Bytes& file = reference().file;
    for (size_t n = 1; n < file.size(); ++n) {
        jbttest::StateFixture f;
        Jb2FileSplit s;
        const JbtResult r = split(Bytes(file.begin(), file.begin() + std::ptrdiff_t(n)), &s, f);
        EXPECT_TRUE(r == JBT_ERR_BAD_FILE_LENGTH || r == 118) << "cut at " << n << ": " << r;
        EXPECT_FALSE(f.reports.lines.empty()) << "cut at " << n << " refused unreported";
    }
}

// Every cut of each page stream inside a segment is refused by JbtDec, without leaks. A
// cut between segments cannot be told from a shorter page: PDF's page streams need not
// end with an end of page, so those only must not crash or leak.
TEST(AnnexH, EveryCutInsideASegmentOfAPageStreamIsRefused) {
    REQUIRE_ANNEX_H();
    jbttest::StateFixture f;
    Jb2FileSplit s;
    ASSERT_EQ(split(reference().file, &s, f), 0);
    for (size_t i = 0; i < 3; ++i) {
        const bilevel::Page& want = reference().pages[i];
        std::vector<size_t> ends;  // segment ends in the page stream
        size_t at = 0;
        for (const Jb2FileSegment& seg : s.segments)
            if (seg.page == s.pageNumbers[i]) ends.push_back(at += size_t(seg.headerLength) + seg.dataLength);
        const Bytes& page = s.pages[i];
        for (size_t n = 1; n < page.size(); ++n) {
            const long live = jbttest::CountingAlloc::live;
            const Decoded d = decode(s.globals, Bytes(page.begin(), page.begin() + std::ptrdiff_t(n)), want.width, want.height);
            EXPECT_EQ(jbttest::CountingAlloc::live, live) << "page " << i + 1 << " cut at " << n << " leaks";
            const bool boundary = std::find(ends.begin(), ends.end(), n) != ends.end();
            if (!boundary) {
                EXPECT_NE(d.code, 0) << "page " << i + 1 << " cut inside a segment at " << n;
            }
        }
    }
}

}  // namespace
