// The JBIG2 segment reader and region decoders: every page of mkfixtures.py decodes to
// jbig2dec's page; header forms; a table of crafted segments and the code and text each
// is refused with; tables segments against the standard table they spell; extensions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bilevel_pages.h"
#include "jb2_page_kit.h"
#include "jbt_test_support.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

fs::path fixture_dir() {
    return testsupport::source_dir() / "tests/imgforge/lib/jbig2/jbt/jb2fixtures";
}

// Appends the four bytes most significant first, the order the multi-byte fields take here;
// 0x01020304 goes out as 01 02 03 04.
void put32(Bytes* b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b->push_back(uint8_t(v >> s));
}
void put16(Bytes* b, uint32_t v) {
    b->push_back(uint8_t(v >> 8));
    b->push_back(uint8_t(v));
}

// A segment header and its data as T.88 7.2 lays them out.
Bytes segment(uint32_t number, int type, const std::vector<uint32_t>& refs, const Bytes& data,
              uint32_t page = 1, int64_t length = -1) {
    // The fields go out in the order number, flags, referral count, referred numbers, page, data
    // length, data. The count, the referred numbers and the page each change width with their
    // value, so a header has no fixed size.
    Bytes b;
    put32(&b, number);
    // The type sits in the low six bits. Bit 6 announces a four-byte page association, so the test
    // here must match the one that writes the page field below.
    b.push_back(uint8_t(type | (page > 255 ? 0x40 : 0)));
    const size_t n = refs.size();
    // Up to four references the count goes into the top three bits of a single byte, with the
    // retention bits left at 0.
    if (n <= 4) {
        b.push_back(uint8_t(n << 5));
    } else {
        // The long form has 111 in the top three bits and the count in the other 29.
        put32(&b, 0xE0000000u | uint32_t(n));
        // One retention bit for the segment itself and one for each referred segment, rounded up
        // to bytes: 7 references need (7 + 8) / 8 = 1 byte, 8 need 2.
        for (size_t i = 0; i < (n + 8) / 8; ++i) b.push_back(0);
    }
    for (uint32_t r : refs) {
        // The width follows this segment's own number, not the referred one: a segment numbered
        // 256 or less writes one byte, up to 65536 two bytes, above that four.
        if (number <= 256)
            b.push_back(uint8_t(r));
        else if (number <= 65536)
            put16(&b, r);
        else
            put32(&b, r);
    }
    if (page > 255)
        put32(&b, page);
    else
        b.push_back(uint8_t(page));
    // A negative length means the real data size. Other values are written as given, so a case can
    // declare more bytes than it holds or the unknown length 0xFFFFFFFF; the parameter has 64 bits
    // so that this last value stays positive.
    put32(&b, length < 0 ? uint32_t(data.size()) : uint32_t(length));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// The 17 bytes that open a region segment's data. The parameters put flags before x and y because
// more callers set it, but in the bytes it comes last; its low three bits are the combination
// operator.
Bytes region(uint32_t w, uint32_t h, uint8_t flags = 0, uint32_t x = 0, uint32_t y = 0) {
    Bytes b;
    put32(&b, w);
    put32(&b, h);
    put32(&b, x);
    put32(&b, y);
    b.push_back(flags);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Nineteen bytes: a 16 x 16 page, both resolutions 0 for unknown, the flags, and a striping field
// of 0.
Bytes page_info(uint8_t flags = 0) {
    Bytes b;
    for (uint32_t v : {16u, 16u, 0u, 0u}) put32(&b, v);
    b.push_back(flags);
    put16(&b, 0);
    return b;
}

// An 8 x 8 white MMR bitmap: each row is V0 against a white reference, one bit.
const Bytes white_mmr = {0xFF};

// Flag bit 0 selects MMR. No adaptive template bytes follow it then, so the coded rows start
// straight after the flags byte.
Bytes generic_mmr(uint32_t w, uint32_t h, const Bytes& coded) {
    return cat({region(w, h), {0x01}, coded});
}

// The last field is the highest pattern index, not the count: graymax 1 makes two patterns, and
// their shared bitmap is (graymax + 1) * pw pixels wide and ph high.
Bytes pattern_dict(uint8_t flags, uint8_t pw, uint8_t ph, uint32_t graymax, const Bytes& coded) {
    Bytes b{flags, pw, ph};
    put32(&b, graymax);
    b.insert(b.end(), coded.begin(), coded.end());
    return b;
}

// The grid starts at offset (0, 0). Its vector is (256, 0) in units of 1/256 pixel, so
// neighbouring cells lie one pixel apart.
Bytes halftone(uint8_t flags, uint32_t hgw, uint32_t hgh, const Bytes& coded,
               uint32_t w = 16, uint32_t h = 16) {
    Bytes b = cat({region(w, h), {flags}});
    for (uint32_t v : {hgw, hgh, 0u, 0u}) put32(&b, v);
    put16(&b, 256);
    put16(&b, 0);
    b.insert(b.end(), coded.begin(), coded.end());
    return b;
}

// Our page against a judge's: the count of pixels that differ.
long differing(const jb2kit::Page& ours, const bilevel::Page& want) {
    // The loop runs over the judge's size, so pixels of ours beyond it are not counted; a test
    // that needs equal sizes has to assert them itself.
    long wrong = 0;
    for (int y = 0; y < want.height; ++y)
        for (int x = 0; x < want.width; ++x) wrong += ours.pixel(x, y) != want.black(x, y);
    return wrong;
}

// Builds the smallest complete page: page information numbered 0, an immediate generic region
// (type 38) numbered 1, and end of page numbered 2. The region data must already carry its own
// 17-byte region header; w and h here size only the page.
Bytes one_region_page(uint32_t w, uint32_t h, const Bytes& region_segment_data) {
    Bytes pi;
    for (uint32_t v : {w, h, 0u, 0u}) put32(&pi, v);
    pi.push_back(0);
    put16(&pi, 0);
    return cat({segment(0, 48, {}, pi), segment(1, 38, {}, region_segment_data),
                segment(2, 49, {}, {})});
}

TEST(Jb2Fixtures, EachPageEqualsJbig2decsPage) {
    IMGF_REQUIRE_JUDGE("jbig2dec");
    testsupport::TempDir tmp;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(fixture_dir()))
        if (e.path().extension() == ".jb2") files.push_back(e.path());
    // Directory order is unspecified; sorting makes failures come out in the same order on each
    // run.
    std::sort(files.begin(), files.end());
    // Without a lower bound an empty or half-filled fixture directory would pass, since the loop
    // below would have little or nothing to check.
    ASSERT_GE(files.size(), 40u);
    for (const fs::path& file : files) {
        std::string name = file.stem().string();
        // jbig2dec draws no intermediate generic region: the intermediate form of a
        // refinement is judged by its page form, which carries the same refinement data.
        std::string judged = name;
        const std::string inter = "_inter";
        // A name such as x_inter is shortened to x, and jbig2dec is then run on x.jb2, while our
        // reader still gets x_inter.jb2. The length test keeps a name that is nothing but the
        // suffix from becoming empty.
        if (judged.size() > inter.size() && judged.compare(judged.size() - inter.size(), inter.size(), inter) == 0)
            judged.erase(judged.size() - inter.size());
        // jbig2dec starts every halftone region from 0: the HDEFPIXEL 1 pages come with the
        // page T.88 6.6.5 draws, written by the fixture script beside them.
        fs::path pbm = fixture_dir() / (name + ".pbm");
        // The lookup uses the full name, so a page stored beside the fixture takes precedence;
        // jbig2dec runs only when there is none.
        if (!fs::exists(pbm)) {
            pbm = tmp / (name + ".pbm");
            ASSERT_EQ(testsupport::run("jbig2dec -e -t pbm -o '" + pbm.string() + "' '" +
                                       (fixture_dir() / (judged + ".jb2")).string() +
                                       "' 2>/dev/null"),
                      0)
                << name;
        }
        bilevel::Page want;
        ASSERT_TRUE(bilevel::read_pbm(pbm.string(), want)) << name;
        // Taken before the state and page exist and compared after the inner scope has destroyed
        // both, so a block that either still holds shows up as a difference.
        const long live = jbttest::CountingAlloc::live;
        {
            jbttest::StateFixture f;
            const Bytes data = testsupport::read_file(file);
            // Declared after the state it is built on, so it is destroyed first, while that state
            // still exists.
            jb2kit::Page page(f.st);
            ASSERT_EQ(page.read(data.data(), data.size()), 0) << name << ": " << (f.reports.lines.empty() ? "" : f.reports.lines.back());
            // The sizes are fatal checks because the pixel comparison below indexes our page with
            // the judge's dimensions.
            ASSERT_EQ(page.width, want.width) << name;
            ASSERT_EQ(page.height, want.height) << name;
            EXPECT_GE(page.drawn, 1) << name;
            EXPECT_EQ(differing(page, want), 0) << name;
        }
        EXPECT_EQ(jbttest::CountingAlloc::live, live) << name << " leaks";
    }
}

// The sample scans' Group 4 strips, as MMR generic regions, decode to jbig2dec's page and
// to libtiff's samples.
TEST(Jb2Corpus, ScansAsMMRRegionsEqualJbig2decAndLibtiff) {
    const fs::path dir = testsupport::corpus_dir();
    if (dir.empty()) GTEST_SKIP() << "no sample scans";
    IMGF_REQUIRE_JUDGE("jbig2dec");
    bilevel::quiet_libtiff();
    testsupport::TempDir tmp;
    for (const char* name : {"feyn.tif", "witten.tif"}) {
        Bytes strip;
        int compression = 0;
        bool min_is_black = false;
        ASSERT_TRUE(bilevel::read_raw_strip((dir / name).string(), strip, compression, min_is_black));
        // Group 4 and MMR share the same two-dimensional coding, which is what lets the strip's
        // bytes go into the region without being coded again. Another compression would make the
        // stream meaningless.
        ASSERT_EQ(compression, COMPRESSION_CCITTFAX4);
        // The region holds the coded runs: compare with libtiff's samples as coded, whatever
        // the photometric interpretation makes of them.
        bilevel::Page tiff;
        ASSERT_TRUE(bilevel::read_tiff_pixels((dir / name).string(), tiff, true));
        // The region is declared as large as the whole image, so the one strip has to contain all
        // of its rows.
        const Bytes stream = one_region_page(uint32_t(tiff.width), uint32_t(tiff.height),
                                             cat({region(uint32_t(tiff.width), uint32_t(tiff.height)), {0x01}, strip}));
        const fs::path jb2 = tmp / "page.jb2", pbm = tmp / "page.pbm";
        testsupport::write_file(jb2, stream);
        ASSERT_EQ(testsupport::run("jbig2dec -e -t pbm -o '" + pbm.string() + "' '" + jb2.string() + "' 2>/dev/null"), 0);
        bilevel::Page judged;
        ASSERT_TRUE(bilevel::read_pbm(pbm.string(), judged));
        jbttest::StateFixture f;
        jb2kit::Page page(f.st);
        ASSERT_EQ(page.read(stream.data(), stream.size()), 0) << name;
        // Two independent judges: jbig2dec reads the same JBIG2 stream as we do, while libtiff
        // decodes the original file and so also covers the wrapping done here.
        EXPECT_EQ(differing(page, judged), 0) << name;
        EXPECT_EQ(differing(page, tiff), 0) << name;
    }
}

// The unknown-length regions take their height from the row count behind the end
// sequence, and their data length becomes what was read.
TEST(Jb2Fixtures, StreamedRegionsTakeTheRowCount) {
    for (const char* name : {"streamed_arith", "streamed_mmr"}) {
        jbttest::StateFixture f;
        const Bytes data = testsupport::read_file(fixture_dir() / (std::string(name) + ".jb2"));
        jb2kit::Page page(f.st);
        ASSERT_EQ(page.read(data.data(), data.size()), 0) << name;
        // The region has to be the second segment of the fixture, right behind the first one in
        // the list.
        const auto* seg = static_cast<Jb2SegmentInfo*>(page.list()->head->next->data);
        // The row count behind the data must replace the height in the region header, and likewise
        // the unknown-length mark must be gone from dataLength; a reader that kept either would
        // lose the true size.
        EXPECT_EQ(seg->region.height, 41u) << name;
        EXPECT_NE(seg->dataLength, JB2_UNKNOWN_LENGTH) << name;
        EXPECT_TRUE(seg->part.generic.streamed) << name;
    }
}

// A tables segment spelling Table B.2 gives B.2's lines and codes.
TEST(Jb2Tables, CustomTableEqualsTheStandardOne) {
    jbttest::StateFixture f;
    const Bytes data = testsupport::read_file(fixture_dir() / "tables.jb2");
    jb2kit::Page page(f.st);
    ASSERT_EQ(page.read(data.data(), data.size()), 0);
    const auto* seg = static_cast<Jb2SegmentInfo*>(page.list()->head->next->data);
    // The type is asserted first because part.tables is meaningful for a tables segment alone.
    ASSERT_EQ(seg->type, 53);
    const jb2HuffTable* got = seg->part.tables.table;
    const jb2HuffTable* want = jb2_standardHuffTable(2);
    // A fatal check, since the loop below indexes both line arrays with one counter.
    ASSERT_EQ(got->lineCount, want->lineCount);
    EXPECT_EQ(got->hasLower, want->hasLower);
    EXPECT_EQ(got->hasUpper, want->hasUpper);
    EXPECT_EQ(got->hasOOB, want->hasOOB);
    for (int i = 0; i < want->lineCount; ++i) {
        EXPECT_EQ(got->lines[i].rangeLow, want->lines[i].rangeLow) << i;
        EXPECT_EQ(got->lines[i].prefLen, want->lines[i].prefLen) << i;
        EXPECT_EQ(got->lines[i].rangeLen, want->lines[i].rangeLen) << i;
        // Codes are assigned from the prefix lengths, so this checks the assignment as well as the
        // parsed lengths.
        EXPECT_EQ(got->lines[i].code, want->lines[i].code) << i;
    }
    // Decoding through it: 0 is '0', 75 the upper-range line '111110' + 32 bits of 0,
    // then the out-of-band code '111111'.
    const Bytes coded = {0x7C, 0x00, 0x00, 0x00, 0x01, 0xF8};
    // The bits split as 0, then 111110, then 32 zeros (the last bit of 0x7C, three zero bytes and
    // seven bits of 0x01), then 111111 from the final bit of 0x01 and the top five of 0xF8. Three
    // padding bits remain.
    Jb2DataSource src = jb2_memSource(coded.data(), intptr_t(coded.size()), f.st);
    Jb2BitFile* bits = nullptr;
    ASSERT_EQ(jb2BitFileOpenReader(&src, &bits), 0);
    // Starts at -1 so that a decoder which returned success without storing a value would not pass
    // for the expected 0.
    int32_t v = -1;
    int oob = 0;
    ASSERT_EQ(jb2_huffDecodeValue(got, bits, &v, &oob), 0);
    EXPECT_EQ(v, 0);
    ASSERT_EQ(jb2_huffDecodeValue(got, bits, &v, &oob), 0);
    // The upper-range line begins at 75 and adds its 32-bit offset, here 0.
    EXPECT_EQ(v, 75);
    // For the out-of-band code the flag is the result, so v is not looked at.
    ASSERT_EQ(jb2_huffDecodeValue(got, bits, &v, &oob), 0);
    EXPECT_EQ(oob, 1);
    jb2BitFileCloseReader(bits);
}

// ---- Headers ----

struct HeaderCase {
    uint32_t number;
    std::vector<uint32_t> refs;
    uint32_t page;
    // Written as a sum in field order: number, flags, referral count with any retention bytes,
    // referred numbers, page, data length.
    size_t header_bytes;
};

TEST(Jb2Header, ReadsEveryNumberAndReferralForm) {
    // The values sit on both sides of each change of width: segment 256 still refers with one byte
    // and 257 with two, 65537 needs four; page 255 fits one byte and 256 takes four.
    const HeaderCase cases[] = {
        {256, {255}, 1, 4 + 1 + 1 + 1 + 1 + 4},
        {257, {256}, 1, 4 + 1 + 1 + 2 + 1 + 4},
        {65537, {65536}, 1, 4 + 1 + 1 + 4 + 1 + 4},
        {10, {1, 2, 3, 4, 5}, 1, 4 + 1 + 4 + 1 + 5 + 1 + 4},           // 5: long form
        {10, {1, 2, 3, 4, 5, 6, 7}, 1, 4 + 1 + 4 + 1 + 7 + 1 + 4},     // 7: one retain byte
        {10, {1, 2, 3, 4, 5, 6, 7, 8}, 1, 4 + 1 + 4 + 2 + 8 + 1 + 4},  // 8: two
        {3, {}, 255, 4 + 1 + 1 + 1 + 4},
        {3, {}, 256, 4 + 1 + 1 + 4 + 4},
    };
    for (const HeaderCase& c : cases) {
        jbttest::StateFixture f;
        Jb2DecodeContext ctx{};
        ctx.state = f.st;
        const Bytes b = segment(c.number, 48, c.refs, {}, c.page);
        // Checks the builder before the reader, so that a wrong width in segment() is not blamed
        // on the parser.
        ASSERT_EQ(b.size(), c.header_bytes);
        Jb2DataSource src = jb2_memSource(b.data(), intptr_t(b.size()), f.st);
        Jb2SegmentInfo seg{};
        ASSERT_EQ(jb2ReadSegmentHeader(&ctx, &src, &seg), 0) << c.number;
        EXPECT_EQ(seg.number, c.number);
        EXPECT_EQ(seg.type, 48);
        EXPECT_EQ(seg.pageAssociation, c.page);
        // Fatal, because the next line indexes referredNumbers up to the expected count.
        ASSERT_EQ(seg.referredCount, int32_t(c.refs.size()));
        for (size_t i = 0; i < c.refs.size(); ++i) EXPECT_EQ(seg.referredNumbers[i], c.refs[i]);
        // The reader must stop exactly behind the length field, where the segment's data begins.
        EXPECT_EQ(src.position, intptr_t(b.size()));
        // The header read allocates for the segment, so it has to be released with the same state
        // before the fixture goes away.
        jb2FreeSegmentInfo(&seg, f.st);
    }
}

TEST(Jb2Header, ShortFormCountsFiveAndSixAndRetentionBits) {
    jbttest::StateFixture f;
    Jb2DecodeContext ctx{};
    ctx.state = f.st;
    // Short form: count 6 in the top three bits (0xC0), own retain bit 0, bits 1-6 for
    // the referred segments; here own and the second and sixth set.
    Bytes b;
    // Put together by hand because segment() switches to the long form above four references and
    // so cannot produce a short count of 6.
    put32(&b, 9);
    b.push_back(48);
    // The byte is 0xC5. With six references the retention bits run into the count: bit 6 is
    // already set by 0xC0, and bit 5 is clear because 6 is 110 in binary. So the fifth flag reads
    // 0 and the sixth reads 1 whatever is added here.
    b.push_back(0xC0 | 0x01 | 0x04 | 0x40);
    for (uint8_t r : {1, 2, 3, 4, 5, 6}) b.push_back(r);
    b.push_back(1);
    put32(&b, 0);
    Jb2DataSource src = jb2_memSource(b.data(), intptr_t(b.size()), f.st);
    Jb2SegmentInfo seg{};
    ASSERT_EQ(jb2ReadSegmentHeader(&ctx, &src, &seg), 0);
    ASSERT_EQ(seg.referredCount, 6);
    EXPECT_EQ(seg.retain, 1);
    const uint8_t want[6] = {0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(seg.referredRetain[i], want[i]) << i;
    jb2FreeSegmentInfo(&seg, f.st);
}

// ---- Refusals ----

struct Refusal {
    // Printed with each failed check, so it should tell the cases apart.
    const char* name;
    Bytes stream;
    JbtResult code;
    const char* text;  // null: the code's own text
};

std::vector<Refusal> refusals() {
    const Bytes pi = segment(0, 48, {}, page_info());
    // This dictionary has to decode without error: the cases that put a halftone region behind it
    // expect the refusal to come from the region.
    const Bytes pd = segment(1, 16, {}, pattern_dict(0x01, 1, 1, 1, {0xFF}));  // two patterns
    // The stream ends right after the count, so the reader has to compare the count with the bytes
    // that are left.
    Bytes big_count;
    put32(&big_count, 5);
    big_count.push_back(48);
    put32(&big_count, 0xFFFFFFFFu);  // long form, 2^29 - 1 referred segments
    // The flags byte is 0x70: bits 4 to 6 hold the range length width less one, giving 8 bits, and
    // bits 1 to 3 hold 0, giving 1-bit prefix lengths. The table runs from 0 to 9.
    Bytes tables_long = {uint8_t(((8 - 1) << 4) | 0), 0, 0, 0, 0, 0, 0, 0, 9};
    tables_long.push_back(0x12);  // PREFLEN 1 bit '0', RANGELEN 8 bits: 0x24 = 36
    tables_long.push_back(0x40);
    // Both fields are one bit wide and the range ends at 0x7FFFFFFF. Each pair 10 in 0xAA is a
    // prefix length of 1 with a range length of 0, which covers one value, so the single byte
    // gives four lines of the two thousand million needed.
    Bytes tables_many = {0x00, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF, 0xAA};
    Bytes comment;
    put32(&comment, JB2_EXT_COMMENT);
    for (char c : std::string("name")) comment.push_back(uint8_t(c));
    Bytes unknown_ext;
    put32(&unknown_ext, 0x80000000u);
    // The height is left unknown, 00 00 is the sequence that ends MMR data, and the row count
    // follows it. A width of 2^20 with 2^20 rows asks for 2^40 pixels, so the refusal depends on
    // checking the size again once the count is known.
    Bytes streamed = cat({region(1u << 20, 0xFFFFFFFFu), {0x01}, {0x00, 0x00}});
    put32(&streamed, 1u << 20);
    // In the halftone flags bit 0 is MMR, bits 1 and 2 the template, bit 3 skip and bits 4 to 6
    // the operator: 0x03 is MMR with template 1, 0x09 MMR with skip, 0x50 operator 5. 65536
    // patterns need 16 bit planes. Where a case needs an earlier segment, that one is well formed,
    // so the last report belongs to the segment under test. Texts are compared exactly, so
    // rewording a message in the library means changing it here.
    return {
        {"type 1", segment(0, 1, {}, {}), 107, "bad segment type"},
        {"type 5", segment(0, 5, {}, {}), 107, "bad segment type"},
        {"own number referred", cat({pi, segment(1, 49, {1}, {})}), 107,
         "bad referenced segment number"},
        {"referred count past the data", big_count, 107,
         "referred-to segment count beyond the data"},
        {"referred number missing", cat({pi, segment(5, 38, {3}, {})}), 118, nullptr},
        {"data past the stream", segment(0, 48, {}, page_info(), 1, 40), 2003, nullptr},
        {"combination operator 5", segment(0, 38, {}, cat({region(8, 8, 5), {1}, white_mmr})), 107,
         "bad combination operator"},
        {"region flags 8", segment(0, 38, {}, cat({region(8, 8, 8), {1}, white_mmr})), 107,
         "bad region flags"},
        {"generic with a reference", cat({pi, segment(1, 38, {0}, generic_mmr(8, 8, white_mmr))}),
         107, "generic region segment can't refer to anything"},
        {"AT1 at (0, 0)", segment(0, 38, {}, cat({region(8, 8), {0x00}, {0, 0, 0xFD, 0xFF, 2, 0xFE, 0xFE, 0xFE}})),
         2, "bad AT params"},
        {"AT1 at (1, 0)", segment(0, 38, {}, cat({region(8, 8), {0x02}, {1, 0}})), 2,
         "bad AT params"},
        {"template 1 AT below", segment(0, 38, {}, cat({region(8, 8), {0x02}, {0, 1}})), 2,
         "bad AT params"},
        {"streamed intermediate", segment(0, 36, {}, generic_mmr(8, 8, white_mmr), 1, 0xFFFFFFFF),
         107, "non-immediate streaming generic region"},
        {"streamed row count over the cap", segment(0, 38, {}, streamed, 1, 0xFFFFFFFF), 107,
         "bitmap too large"},
        {"unknown length page info", segment(0, 48, {}, page_info(), 1, 0xFFFFFFFF), 107,
         "unknown data length for this segment type"},
        {"MMR bytes left over", segment(0, 38, {}, generic_mmr(8, 8, {0xFF, 0, 0})), 107,
         "not all MMR-encoded data consumed"},
        {"region over the cap", segment(0, 38, {}, generic_mmr(1u << 16, 1u << 16, white_mmr)), 107,
         "bitmap too large"},
        {"intermediate refinement without reference",
         segment(0, 40, {}, cat({region(8, 8), {0x01}})), 107,
         "intermediate refinement refers to != 1 segments"},
        {"immediate refinement with two",
         cat({pi, segment(1, 36, {}, generic_mmr(8, 8, white_mmr)),
              segment(2, 42, {0, 1}, cat({region(8, 8), {0x01}}))}),
         107, "immediate refinement refers to != (0,1) segments"},
        {"refinement of page information", cat({pi, segment(1, 42, {0}, cat({region(8, 8), {0x01}}))}),
         107, "refinement refers to non-intermediate region segment"},
        {"refinement of another size",
         cat({segment(0, 36, {}, generic_mmr(8, 8, white_mmr)),
              segment(1, 42, {0}, cat({region(8, 7), {0x01}}))}),
         107, "refinement segment doesn't match segment it's refining"},
        {"refinement GRAT1 at (0, 0)", segment(0, 42, {}, cat({region(8, 8), {0x00}, {0, 0, 0, 0}})),
         2, "bad RAT params"},
        {"page info with reference", cat({pi, segment(1, 48, {0}, page_info())}), 107,
         "page info segment referencing another segment"},
        {"page info flag 7", segment(0, 48, {}, page_info(0x80)), 107,
         "reserved flag is 1 in page info segment"},
        {"end of page with data", segment(0, 49, {}, {0}), 107, "end of page segment has data!"},
        {"end of page with reference", cat({pi, segment(1, 49, {0}, {})}), 107,
         "end of page segment referencing another segment"},
        {"end of file with data", segment(0, 51, {}, {0}), 107, "end of file segment has data!"},
        {"end of file with reference", cat({pi, segment(1, 51, {0}, {})}), 107,
         "end of file segment referencing another segment"},
        {"end of stripe with reference", cat({pi, segment(1, 50, {0}, {0, 0, 0, 1})}), 107,
         "end of stripe segment referencing another segment"},
        {"tables with reference", cat({pi, segment(1, 53, {0}, tables_many)}), 107,
         "tables segment referencing another segment"},
        {"tables range length 36", segment(0, 53, {}, tables_long), 107,
         "range length above 32 in tables segment"},
        {"tables lines past the data", segment(0, 53, {}, tables_many), 107,
         "tables segment has more lines than its data"},
        {"extension of 3 bytes", segment(0, 62, {}, {0x20, 0, 0}), 107,
         "extension segment shorter than its type"},
        {"unknown extension", segment(0, 62, {}, unknown_ext), 107, "unrecognised segment type"},
        {"comment without its NUL", segment(0, 62, {}, comment), 107,
         "comment string not terminated inside its segment"},
        {"MMR dictionary with a template", segment(0, 16, {}, pattern_dict(0x03, 1, 1, 1, {0xFF})),
         107, "MMR halftone dictionary has non-zero template"},
        {"dictionary reserved bits", segment(0, 16, {}, pattern_dict(0x08, 1, 1, 1, {0xFF})), 107,
         "reserved bits in halftone dictionary flags aren't zero"},
        {"GRAYMAX 0xFFFFFFFF", segment(0, 16, {}, pattern_dict(0x01, 1, 1, 0xFFFFFFFFu, {})), 107,
         "bad pattern count in halftone dictionary"},
        {"HNUMPATS x HDPW over the cap", segment(0, 16, {}, pattern_dict(0x01, 255, 255, 1u << 24, {})),
         107, "bitmap too large"},
        {"halftone of page information", cat({pi, segment(1, 22, {0}, halftone(0x01, 2, 2, {}))}), 107,
         "bad reference list for halftone region"},
        {"halftone without reference", segment(0, 22, {}, halftone(0x01, 2, 2, {})), 107,
         "bad reference list for halftone region"},
        {"MMR halftone with a template", cat({pd, segment(2, 22, {1}, halftone(0x03, 2, 2, {}))}), 107,
         "non-zero template in MMR halftone region segment"},
        {"MMR halftone with skip", cat({pd, segment(2, 22, {1}, halftone(0x09, 2, 2, {}))}), 107,
         "skip enabled in MMR halftone region segment"},
        {"halftone operator 5", cat({pd, segment(2, 22, {1}, halftone(0x50, 2, 2, {}))}), 107,
         "bad combination operator in halftone region segment"},
        {"halftone grid over the cap", cat({pd, segment(2, 22, {1}, halftone(0x01, 1u << 20, 1u << 20, {}))}),
         107, "bitmap too large"},
        {"65536 patterns", cat({segment(1, 16, {}, pattern_dict(0x00, 1, 1, 65535, {0xFF, 0xAC})),
                                segment(2, 22, {1}, halftone(0x00, 2, 2, {0xFF, 0xAC}))}),
         107, "unimplemented number of planes"},
    };
}

TEST(Jb2Refusals, EachCraftedSegmentGetsItsCodeAndText) {
    for (const Refusal& c : refusals()) {
        // Refusals leave the reader half way through a segment, so the count checks that what was
        // allocated up to that point is given back as well.
        const long live = jbttest::CountingAlloc::live;
        {
            jbttest::StateFixture f;
            jb2kit::Page page(f.st);
            EXPECT_EQ(page.read(c.stream.data(), c.stream.size()), c.code) << c.name;
            // Fatal, since back() on an empty vector is undefined.
            ASSERT_FALSE(f.reports.lines.empty()) << c.name;
            // A report reads as code, colon, text, for example 107:bad segment type. A null text
            // in the table asks the library for its own wording of the code.
            const std::string want = std::to_string(c.code) + ":" +
                                     (c.text ? std::string(c.text) : std::string(Jbt_getErrStr(c.code)));
            EXPECT_EQ(f.reports.lines.back(), want) << c.name;
        }
        EXPECT_EQ(jbttest::CountingAlloc::live, live) << c.name << " leaks";
    }
}

// Streams that must be accepted, with what they leave in the record.
TEST(Jb2Segments, ExtensionsProfilesAndStripes) {
    jbttest::StateFixture f;
    Bytes comment;
    put32(&comment, JB2_EXT_COMMENT);
    const std::string long_name(40, 'n'), long_value(70, 'v');
    // Strings alternate name and value, which makes two pairs. The second value is empty on
    // purpose: an empty value must be kept, whereas an empty name ends the list.
    for (const std::string& s : {long_name, long_value, std::string("k"), std::string("")}) {
        comment.insert(comment.end(), s.begin(), s.end());
        comment.push_back(0);
    }
    comment.push_back(0);  // the empty name that ends the pairs
    Bytes empty_comment;
    put32(&empty_comment, JB2_EXT_COMMENT);
    // The terminating empty name comes at once, so this comment is valid and has no pairs.
    empty_comment.push_back(0);
    Bytes priv;
    put32(&priv, JB2_EXT_PRIVATE);
    for (uint8_t b : {1, 2, 3}) priv.push_back(b);
    // Extensions are type 62, profiles 52, end of stripe 50 and end of file 51. The stripe's row
    // is the big-endian number 00 00 01 02, which is 258.
    const Bytes stream = cat({segment(0, 62, {}, comment), segment(1, 62, {}, empty_comment),
                              segment(2, 62, {}, priv), segment(3, 52, {}, {9, 9, 9}),
                              segment(4, 50, {}, {0, 0, 1, 2}), segment(5, 51, {}, {})});
    jb2kit::Page page(f.st);
    ASSERT_EQ(page.read(stream.data(), stream.size()), 0);
    ASSERT_EQ(page.segments, 6);
    JbtAdtListNode* n = page.list()->head;
    const auto& c = static_cast<Jb2SegmentInfo*>(n->data)->part.extension;
    // The count must hold before the name and value arrays are indexed.
    ASSERT_EQ(c.pairCount, 2);
    EXPECT_EQ(std::string(c.names[0]), long_name);
    EXPECT_EQ(std::string(c.values[0]), long_value);
    EXPECT_EQ(std::string(c.names[1]), "k");
    EXPECT_EQ(std::string(c.values[1]), "");
    n = n->next;
    EXPECT_EQ(static_cast<Jb2SegmentInfo*>(n->data)->part.extension.pairCount, 0);
    n = n->next;
    const auto& p = static_cast<Jb2SegmentInfo*>(n->data)->part.extension;
    ASSERT_EQ(p.privateCount, 3);
    EXPECT_EQ(p.privateData[2], 3);
    // Two steps: over the profiles segment, whose three bytes are not examined, to the end of
    // stripe.
    n = n->next->next;
    EXPECT_EQ(static_cast<Jb2SegmentInfo*>(n->data)->part.endRow, 258);
}

// A segment's reader sees only its own bytes: a generic region whose declared length
// ends before its MQ data would run out still leaves the next header in place.
TEST(Jb2Segments, NextHeaderStartsAtDataStartPlusLength) {
    jbttest::StateFixture f;
    // Flags 0 mean arithmetic coding with template 0, which takes four adaptive pairs: (3, -1),
    // (-3, -1), (2, -2) and (-2, -2).
    Bytes arith = cat({region(8, 8), {0x00}, {3, 0xFF, 0xFD, 0xFF, 2, 0xFE, 0xFE, 0xFE}});
    for (uint8_t b : {0x12, 0x34, 0x56}) arith.push_back(b);  // no closing marker
    // The first header takes 11 bytes and its data 17 + 1 + 8 + 3 = 29, so the next header must be
    // read at offset 40 however many bytes the arithmetic decoder consumed or wanted.
    const Bytes stream = cat({segment(0, 38, {}, arith), segment(1, 49, {}, {})});
    jb2kit::Page page(f.st);
    ASSERT_EQ(page.read(stream.data(), stream.size()), 0);
    EXPECT_EQ(page.segments, 2);
    // Reading type 49 at the tail shows that the second header was found at the right place.
    EXPECT_EQ(static_cast<Jb2SegmentInfo*>(page.list()->tail->data)->type, 49);
}

// Template checks the segments cannot reach: unused AT pairs and template 1's GRAT.
TEST(Jb2Templates, UnusedPairsMustBeZero) {
    jbttest::StateFixture f;
    Jb2GenericTemplate g{};
    // Template 2 has one adaptive pixel, so only pair 0 is in use; (2, -1) is a legal place for
    // it.
    g.gbTemplate = 2;
    g.atX[0] = 2;
    g.atY[0] = -1;
    EXPECT_EQ(jb2CheckGenericTemplate(f.st, &g), 0);
    // Pair 1 is unused with this template, and a nonzero coordinate there is enough to be refused
    // with code 2.
    g.atX[1] = 1;
    EXPECT_EQ(jb2CheckGenericTemplate(f.st, &g), 2);
    // Pair 0 at (-1, 0) is the pixel just to the left on the current row, which is already decoded
    // and so may be used.
    Jb2GenericTemplate t0{0, {-1, -3, 2, -2}, {0, -1, -2, -2}, 0};
    EXPECT_EQ(jb2CheckGenericTemplate(f.st, &t0), 0);
    // On the row above, a pixel to the right is decoded too, so (5, -1) is accepted, while (1, 0)
    // on the current row is refused in the table of refusals.
    t0.atX[0] = 5, t0.atY[0] = -1;
    EXPECT_EQ(jb2CheckGenericTemplate(f.st, &t0), 0);
    // Refinement template 1 has no adaptive pixels, so both pairs must be zero; here the second y
    // is 1.
    Jb2RefineTemplate r{1, {0, 0}, {0, 1}, 0};
    EXPECT_EQ(jb2CheckRefineTemplate(f.st, &r), 2);
    r.grAtY[1] = 0;
    EXPECT_EQ(jb2CheckRefineTemplate(f.st, &r), 0);
    // The accepted check in between added no report, so the last line is still the one from the
    // refusal.
    EXPECT_EQ(f.reports.lines.back(), "2:bad RAT params");
}

// A band of columns comes out left-aligned with the bits past its width clear, from any
// bit offset, across word boundaries.
TEST(Jb2Columns, ExtractsBandsAtAnyOffset) {
    jbttest::StateFixture f;
    // Pixels run from the most significant bit of each word. The second row changes colour exactly
    // at the word boundaries, which exposes a shift that drops or repeats a bit there.
    const uint32_t src[2][3] = {{0xDEADBEEF, 0x01234567, 0x89ABCDEF},
                                {0xFFFFFFFF, 0x00000000, 0xFFFFFFFF}};
    for (int start : {0, 3, 30, 33, 60}) {
        for (int width : {1, 3, 32, 35}) {
            // A source row is 3 words, 96 columns, and a band must end inside it; the furthest one
            // here ends at 60 + 35 = 95.
            if (start + width > 96) continue;
            uint32_t* out = nullptr;
            intptr_t stride = 0;
            // Starting at 30 with width 35, the band covers columns 30 to 64 and so draws on all
            // three source words.
            ASSERT_EQ(jb2ExtractColumns(&src[0][0], 3, 2, start, width, f.st, &out, &stride), 0);
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < int(stride) * 32; ++x) {
                    const int got = (out[y * stride + x / 32] >> (31 - x % 32)) & 1;
                    const int sx = start + x;
                    // Columns past the width are expected to be 0 and the source is not read for
                    // them. That matters because the output is padded to whole words: with start
                    // 60, x = 40 would already point at column 100, beyond the row.
                    const int want = x < width ? int(src[y][sx / 32] >> (31 - sx % 32)) & 1 : 0;
                    ASSERT_EQ(got, want) << start << " " << width << " " << x;
                }
            // The extracted buffer belongs to the caller and goes back through the state's own
            // free.
            f.st->free(out);
        }
    }
}

}  // namespace
