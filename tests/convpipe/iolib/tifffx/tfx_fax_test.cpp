// The fax row codec against libtiff: our T.6 code is libtiff's G4 strip up to its EOFB;
// our modified Huffman and T.4 strips, wrapped into TIFFs, decode through tiffcp to the
// source; our decoder reads libtiff's strips of every coding. Then input and output cut
// into pieces, the T.4 quirks (no first EOL, garbage, EOL inside a row, K), and refusals.
#include <gtest/gtest.h>

#include <random>

#include "fax_page.h"

using namespace faxtest;
namespace fs = std::filesystem;

namespace {

const char* const corpus_pages[] = {"feyn.tif", "pageseg1.tif", "witten.tif", "scots-frag.tif"};

// Row j: a white run of 64 (j mod 41) + j, then a black run of 64 ((j + 20) mod 41) + 63 - j,
// so that the rows hold every terminating and make-up code word of both colours.
Page every_run_code() {
    Page p = blank(5300, 64);
    for (int j = 0; j < 64; ++j) {
        const int white = 64 * (j % 41) + j, black = 64 * ((j + 20) % 41) + 63 - j;
        for (int x = white; x < white + black; ++x) p.set(x, j);
    }
    return p;
}

// Generated pages: widths 1 and 17, a word-crossing width, black runs past 2560, and every
// run code.
std::vector<std::pair<std::string, Page>> generated_pages() {
    return {{"1x9", generated(1, 9, 1)},
            {"17x23", generated(17, 23, 2)},
            {"333x41", generated(333, 41, 3)},
            {"6000x12 long runs", generated(6000, 12, 4)},
            {"5300x64 every run code", every_run_code()},
            {"64x5 white", blank(64, 5)}};
}

// The generated pages and the first count corpus pages (each costs the judges seconds).
std::vector<std::pair<std::string, Page>> all_pages(const testsupport::TempDir& dir, std::size_t count = 4) {
    auto pages = generated_pages();
    for (const char* name : corpus_pages) {
        if (count-- == 0) break;
        Page p = corpus_page(name, dir);
        if (p.w) pages.emplace_back(name, std::move(p));
    }
    if (!testsupport::corpus_dir().empty()) {
        EXPECT_GT(pages.size(), generated_pages().size()) << "no corpus pages in " << testsupport::corpus_dir();
    }
    return pages;
}

struct ModeCase {
    const char* what;
    FaxSetup setup;
    int compression, t4options;
};
const ModeCase our_modes[] = {
    {"modified Huffman", {Coding::mh, 0, 2, FAX_ALIGN_BYTE}, 2, 0},
    {"T.4 1-D", {Coding::t4, 0, 2, FAX_ALIGN_NONE}, 3, 0},
    {"T.4 1-D fill", {Coding::t4, 0, 2, FAX_ALIGN_BYTE}, 3, 4},
    {"T.4 2-D K 2", {Coding::t4, 1, 2, FAX_ALIGN_NONE}, 3, 1},
    {"T.4 2-D K 4 fill", {Coding::t4, 1, 4, FAX_ALIGN_BYTE}, 3, 5},
    {"T.6", {Coding::t6, 0, 2, FAX_ALIGN_NONE}, 4, 0},
};

TEST(FaxCodec, T6IsLibtiffG4UpToItsEofb) {
    IMGF_REQUIRE_JUDGE("tiffcp");
    testsupport::TempDir dir;
    for (const auto& [name, page] : all_pages(dir)) {
        SCOPED_TRACE(name);
        const auto ours = encode(page, {Coding::t6});
        const auto theirs = libtiff_strip(page, "g4", dir);
        // Our flush pads with zero bits, which is how libtiff's EOFB begins.
        ASSERT_LE(ours.size(), theirs.size());
        EXPECT_TRUE(std::equal(ours.begin(), ours.end(), theirs.begin()));
        EXPECT_LE(theirs.size() - ours.size(), 3u);
        const Decoded d = decode(theirs, page.w, page.h, {Coding::t6});
        EXPECT_EQ(d.result, 0);
        EXPECT_TRUE(d.page == page);
    }
}

TEST(FaxCodec, OurStripsDecodeThroughLibtiff) {
    IMGF_REQUIRE_JUDGE("tiffcp");
    testsupport::TempDir dir;
    const auto tif = dir / "ours.tif";
    for (const auto& [name, page] : all_pages(dir, 1))
        for (const auto& m : our_modes) {
            SCOPED_TRACE(name + ", " + m.what);
            const auto strip = encode(page, m.setup);
            fs::remove(tif);
            wrap(tif, strip, page.w, page.h, m.compression, m.t4options);
            EXPECT_TRUE(libtiff_pixels(tif, page.w, page.h, dir) == page);
            const Decoded d = decode(strip, page.w, page.h, m.setup);
            EXPECT_EQ(d.result, 0);
            EXPECT_TRUE(d.page == page);
        }
}

TEST(FaxCodec, ReadsLibtiffStripsOfEveryCoding) {
    IMGF_REQUIRE_JUDGE("tiffcp");
    testsupport::TempDir dir;
    const std::pair<const char*, FaxSetup> codings[] = {
        {"g3:1d", {Coding::t4, 0}},       {"g3:1d:fill", {Coding::t4, 0}}, {"g3:2d", {Coding::t4, 1}},
        {"g3:2d:fill", {Coding::t4, 1}}, {"g4", {Coding::t6, 0}},
    };
    for (const auto& [name, page] : all_pages(dir, 1))
        for (const auto& [coding, setup] : codings) {
            SCOPED_TRACE(name + ", " + coding);
            const Decoded d = decode(libtiff_strip(page, coding, dir), page.w, page.h, setup);
            EXPECT_EQ(d.result, 0);
            EXPECT_EQ(d.complete, 1);
            EXPECT_TRUE(d.page == page);
        }
}

TEST(FaxCodec, PiecesGiveTheOneCallResult) {
    const Page page = generated(333, 41, 7);
    std::mt19937 rng(77);
    for (const auto& m : our_modes) {
        SCOPED_TRACE(m.what);
        const auto whole = encode(page, m.setup);
        const Decoded one = decode(whole, page.w, page.h, m.setup);
        ASSERT_EQ(one.result, 0);
        ASSERT_TRUE(one.page == page);
        for (std::size_t step = 1; step <= 64; ++step) {
            SCOPED_TRACE("pieces of " + std::to_string(step));
            EXPECT_EQ(encode(page, m.setup, step), whole);
            const Decoded d = decode(whole, page.w, page.h, m.setup, {step});
            EXPECT_EQ(d.result, 0);
            EXPECT_TRUE(d.page == page);
            EXPECT_EQ(d.used, one.used);
        }
        for (int trial = 0; trial < 8; ++trial) {
            std::vector<std::size_t> cuts;
            for (int i = 0; i < 200; ++i) cuts.push_back(std::uniform_int_distribution<std::size_t>(0, 40)(rng));
            const Decoded d = decode(whole, page.w, page.h, m.setup, cuts);
            EXPECT_EQ(d.result, 0);
            EXPECT_TRUE(d.page == page);
        }
    }
}

// Code words written bit by bit, for crafted strips.
struct Bits {
    std::vector<std::uint8_t> bytes;
    int n = 0;
    Bits& put(const char* s) {
        for (; *s; ++s) {
            if (*s == ' ') continue;
            if (n % 8 == 0) bytes.push_back(0);
            if (*s == '1') bytes.back() |= std::uint8_t(0x80 >> (n % 8));
            ++n;
        }
        return *this;
    }
};
constexpr const char* eol = "000000000001";

TEST(FaxCodec, T4Quirks) {
    const Page page = generated(40, 6, 9);
    const FaxSetup one_d{Coding::t4, 0, 2, FAX_ALIGN_NONE};
    {
        SCOPED_TRACE("a first row without EOL");
        auto strip = encode(page, one_d);
        // Drop the first EOL: our strip begins with its 12 bits.
        Bits cut;
        for (int i = 12; i < int(strip.size()) * 8; ++i) cut.put(strip[i / 8] >> (7 - i % 8) & 1 ? "1" : "0");
        ASSERT_NE(cut.bytes[0], 0);
        const Decoded d = decode(cut.bytes, page.w, page.h, one_d);
        EXPECT_EQ(d.result, 0);
        EXPECT_TRUE(d.page == page);
    }
    {
        SCOPED_TRACE("garbage between rows");
        std::vector<std::uint8_t> strip;
        for (int y = 0; y < page.h; ++y) {
            Page row = blank(page.w, 1);
            std::copy_n(page.bits.begin() + y * page.row_bytes(), page.row_bytes(), row.bits.begin());
            const auto coded = encode(row, one_d);
            strip.insert(strip.end(), coded.begin(), coded.end());
            strip.push_back(0xFF);
            strip.push_back(0x5A);
        }
        const Decoded d = decode(strip, page.w, page.h, one_d);
        EXPECT_EQ(d.result, 0);
        EXPECT_TRUE(d.page == page);
    }
    {
        SCOPED_TRACE("EOL inside a one-dimensional row");
        Bits b;
        b.put(eol).put("00111 0011").put(eol);  // white 10, black 5, EOL where white is due
        b.put("1000").put(eol);                 // white 3, EOL where black is due
        b.put("00101001");                      // white 40: a whole white row
        const Decoded d = decode(b.bytes, 40, 3, one_d);
        EXPECT_EQ(d.result, 0);
        Page want = blank(40, 3);
        for (int x = 10; x < 15; ++x) want.set(x, 0);
        for (int x = 3; x < 40; ++x) want.set(x, 1);
        EXPECT_TRUE(d.page == want);
    }
    {
        SCOPED_TRACE("K = 4 codes rows 1, 5, 9 in one dimension");
        const Page tall = generated(40, 11, 10);
        const auto strip = encode(tall, {Coding::t4, 1, 4, FAX_ALIGN_BYTE});
        // With fill every EOL ends on a byte, so its tag is the next byte's first bit.
        std::vector<int> tags;
        for (std::size_t i = 1; i + 1 < strip.size(); ++i)
            if (strip[i] == 0x01 && (strip[i - 1] & 0x0F) == 0) tags.push_back(strip[i + 1] >> 7);
        EXPECT_EQ(tags, (std::vector<int>{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}));
        const Decoded d = decode(strip, tall.w, tall.h, {Coding::t4, 1, 4, FAX_ALIGN_BYTE});
        EXPECT_EQ(d.result, 0);
        EXPECT_TRUE(d.page == tall);
    }
}

TEST(FaxCodec, DamageAndRefusals) {
    const FaxSetup t6{Coding::t6};
    const Page page = generated(100, 8, 11);
    const auto strip = encode(page, t6);
    {
        SCOPED_TRACE("truncated with the final flag set");
        const std::vector<std::uint8_t> cut(strip.begin(), strip.begin() + std::ptrdiff_t(strip.size() / 2));
        EXPECT_EQ(decode(cut, page.w, page.h, t6).result, IPS_BUFFER_OVERFLOW);
        // Zero bits where data should go: data exhausted, not a bad code.
        auto zeros = cut;
        zeros.resize(cut.size() + 4, 0);
        EXPECT_EQ(decode(zeros, page.w, page.h, t6).result, IPS_BUFFER_OVERFLOW);
    }
    {
        SCOPED_TRACE("an extension code");
        Bits b;
        b.put("0000001 111 000000");
        EXPECT_EQ(decode(b.bytes, 100, 1, t6).result, IPS_DECODE_ERROR);
    }
    {
        SCOPED_TRACE("a black run past the width");
        Bits b;
        b.put("0111 000111");  // white 2, black 7 on a 5-pixel row
        EXPECT_EQ(decode(b.bytes, 5, 1, {Coding::mh, 0, 2, FAX_ALIGN_BYTE}).result, IPS_DECODE_ERROR);
    }
    {
        // Runs of length 0 advance no column; a row of them must end in 15 long before it
        // could hold more pairs than its array.
        SCOPED_TRACE("a row of empty runs");
        Bits b;
        for (int i = 0; i < 3000; ++i) b.put("00110101 0000110111");
        EXPECT_EQ(decode(b.bytes, 8, 1, {Coding::mh, 0, 2, FAX_ALIGN_BYTE}).result, IPS_DECODE_ERROR);
    }
    std::size_t size = 0;
    ASSERT_EQ(faxDecoderSize(nullptr, 164, &size), 0);
    std::vector<std::uint64_t> block(size / 8 + 1);
    auto* dec = reinterpret_cast<FaxDecoder*>(block.data());
    EXPECT_EQ(faxDecoderInit(nullptr, dec, 164, 0, 0, size - 1), IPS_BAD_PARAMETER);
    EXPECT_EQ(faxDecoderInit(nullptr, dec, 164, 0, 3, size), IPS_BAD_PARAMETER);
    EXPECT_EQ(faxDecoderInit(nullptr, nullptr, 164, 0, 0, size), IPS_BAD_PARAMETER);
    EXPECT_EQ(faxDecoderSize(nullptr, 63, &size), IPS_BAD_PARAMETER);
    ASSERT_EQ(faxDecoderSize(nullptr, 164, &size), 0);
    ASSERT_EQ(faxDecoderInit(nullptr, dec, 164, 0, FAX_ALIGN_NONE, size), 0);
    int c, u, p;
    std::size_t used;
    Framed f(100, 2);
    const std::uint8_t byte = 0;
    EXPECT_EQ(faxDecodeMH(nullptr, dec, f.base(), 32, 2, f.stride, 0, &byte, 1, 0, 0, 1, &c, &u, &p, &used),
              IPS_BAD_PARAMETER);  // modified Huffman needs byte or word alignment
    EXPECT_EQ(faxDecodeT6(nullptr, dec, f.base(), 32, 2, f.stride, 0, &byte, 1, 1, 0, 1, &c, &u, &p, &used),
              IPS_BAD_PARAMETER);  // no strip to continue
    EXPECT_EQ(faxDecodeT6(nullptr, dec, f.base(), 32, 2, f.stride, 0, &byte, 1, 0, 1, 1, &c, &u, &p, &used),
              IPS_BAD_PARAMETER);  // no bit stream to continue
    EXPECT_EQ(faxDecodeT6(nullptr, dec, f.base(), 32, 2, f.stride, 0, nullptr, 0, 0, 0, 1, &c, &u, &p, &used),
              IPS_BAD_PARAMETER);

    ASSERT_EQ(faxEncoderSize(nullptr, 164, &size), 0);
    block.assign(size / 8 + 1, 0);
    auto* enc = reinterpret_cast<FaxEncoder*>(block.data());
    EXPECT_EQ(faxEncoderInit(nullptr, enc, 164, 1, 3, 2, size), IPS_BAD_PARAMETER);
    EXPECT_EQ(faxEncoderInit(nullptr, enc, 164, 0, 0, 3, size), IPS_BAD_PARAMETER);
    {
        SCOPED_TRACE("width 0 writes nothing");
        ASSERT_EQ(faxEncoderSize(nullptr, 64, &size), 0);
        ASSERT_EQ(faxEncoderInit(nullptr, enc, 64, 1, 4, 2, size), 0);
        std::uint8_t out[4] = {};
        std::size_t n = 9;
        Framed empty(0, 3);
        EXPECT_EQ(faxEncodeT4(nullptr, enc, empty.base(), 64, 32, 3, 8, out, 4, 0, 0, &c, &u, &p, &n), 0);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(c, 1);
    }
}

TEST(FaxCodec, EolAndFlushResumeOnAFullOutput) {
    std::size_t size = 0;
    ASSERT_EQ(faxEncoderSize(nullptr, 64 + 8, &size), 0);
    std::vector<std::uint64_t> block(size / 8 + 1);
    auto* enc = reinterpret_cast<FaxEncoder*>(block.data());
    ASSERT_EQ(faxEncoderInit(nullptr, enc, 64 + 8, 1, 2, FAX_ALIGN_NONE, size), 0);
    const Page page = blank(8, 1);
    Framed f = framed(page);
    std::uint8_t out[8] = {};
    int c, full, p;
    std::size_t n = 0;
    // One white row of 8 in T.6: vertical mode V0, a single bit held.
    ASSERT_EQ(faxEncodeT6(nullptr, enc, f.base(), 72, 32, 1, f.stride, out, 8, 0, 0, &c, &full, &p, &n), 0);
    EXPECT_EQ(n, 0u);
    std::vector<std::uint8_t> got;
    // EOFB, a byte of room at a time: the EOLs are not repeated.
    for (int eols = 0; eols < 2; ++eols) {
        int r;
        do {
            r = faxEncodeEOL(nullptr, enc, 1, 0, out, 1, &n);
            got.insert(got.end(), out, out + n);
        } while (r == IPS_BUFFER_OVERFLOW);
        EXPECT_EQ(r, 0);
    }
    ASSERT_EQ(faxEncodeFlush(nullptr, enc, out, 8, &n), 0);
    got.insert(got.end(), out, out + n);
    // 1, then 000000000001 twice, then zero fill: 1000 0000 0000 1000 0000 0000 1000 0000.
    EXPECT_EQ(got, (std::vector<std::uint8_t>{0x80, 0x08, 0x00, 0x80}));
}

}  // namespace

// The coded bytes of the sample scans in each of our modes, pinned: libtiff reads these
// strips back to the pages (OurStripsDecodeThroughLibtiff), and they must not change by a
// bit when the code tables or the run spelling move. Each hash is FNV-1a 64 of the strip.
TEST(FaxCodec, SampleScanBytesArePinned) {
    testsupport::TempDir dir;
    struct Pin {
        const char* page;
        std::uint64_t fnv[std::size(our_modes)];
    };
    const Pin pins[] = {
        {"feyn.tif", {0xdd9766e40c7cdac9, 0x3b6464ffc51ce571, 0xa46cd623fe85fe73,
                      0x7ee6ab41e5596ecc, 0x21df4e7edb1eb08e, 0xe5131d13aaa0d932}},
        {"scots-frag.tif", {0x2e51c8544b56bc95, 0xbfb12bbd31ca20ff, 0x153ea3a813cd8bd5,
                            0xd0e1312e93197a3d, 0xf424d2544e73f360, 0xa803bb537e3c71f1}},
    };
    for (const Pin& pin : pins) {
        const Page p = corpus_page(pin.page, dir);
        if (!p.w) continue;
        for (std::size_t m = 0; m < std::size(our_modes); ++m) {
            SCOPED_TRACE(std::string(pin.page) + ", " + our_modes[m].what);
            const auto coded = encode(p, our_modes[m].setup, 4093);
            std::uint64_t h = 0xcbf29ce484222325ull;
            for (std::uint8_t b : coded) h = (h ^ b) * 0x100000001b3ull;
            EXPECT_EQ(h, pin.fnv[m]) << "0x" << std::hex << h;
        }
    }
}
