// Directory reading: header, byte order, the chain with its loops, the tag checks and the
// derived information, on small files built in code.
#include <gtest/gtest.h>

#include "tfx_fixture.h"

using namespace tfxtest;

namespace {

// Builds small TIFF files in memory, opens them and checks the result codes and derived values
// that come back. Opening settles only the header; the tag and chain cases get their verdict from
// doc(), so each test opens, calls doc(), then page(), and passes that page to image_info().
// Tables drive most cases, and a scoped trace names the one that failed. Whatever the outcome, the
// Opened destructor closes the file and expects no library memory to remain in use.
std::vector<unsigned char> one_image(TiffBuilder& b) {
    b.chain({0});
    return b.build();
}

TEST(TfxDirectory, HeaderAndEmptyFile) {
    struct Case {
        const char* what;
        std::vector<unsigned char> bytes;
        TfxResult open;
    } cases[] = {
        {"no directories", {'I', 'I', 42, 0, 0, 0, 0, 0}, 0},
        {"bad mark", {'I', 'M', 42, 0, 0, 0, 0, 0}, 19},
        {"bad version", {'I', 'I', 43, 0, 8, 0, 0, 0}, 19},
        {"big-endian version", {'M', 'M', 0, 42, 0, 0, 0, 0}, 0},
        {"short header", {'I', 'I', 42, 0, 8}, 2000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Opened o(c.bytes);
        EXPECT_EQ(o.open_result, c.open);
        // A refused header leaves the file pointer null, and the calls below need an open file, so
        // the case ends here.
        if (o.open_result != 0) {
            EXPECT_EQ(o.file, nullptr);
            continue;
        }
        uint16_t pages = 99;
        EXPECT_EQ(o.doc(&pages), 0);
        EXPECT_EQ(pages, 0);
        // A non-null junk pointer, never dereferenced: the null seen afterwards must have been
        // written by the page call. Asking for page 0 of an empty file is thus a success with no
        // page, not an error.
        TfxPage* p = reinterpret_cast<TfxPage*>(&o);
        EXPECT_EQ(o.page(0, &p), 0);
        EXPECT_EQ(p, nullptr);
    }
}

TEST(TfxDirectory, BigEndianValuesInlineAndAtOffsets) {
    for (bool be : {false, true}) {
        SCOPED_TRACE(be ? "MM" : "II");
        TiffBuilder b(be);
        // 300 pixels at one bit take 37.5 bytes, rounded up to 38 per row; two rows give the 76
        // strip bytes.
        const int d = bilevel_dir(b, 300, 2, 8, 76);
        // A rational needs eight bytes, so it lies at an offset, while the single shorts and longs
        // fit inside their entries: both paths get byte-swapped. The two fractions differ, yet
        // 400/2 and 600/3 both reduce to 200.
        b.rational(d, 282, 400, 2);
        b.rational(d, 283, 600, 3);
        b.shorts(d, 296, {2});
        Opened o(one_image(b));
        ASSERT_EQ(o.doc(), 0);
        TfxPage* p = nullptr;
        ASSERT_EQ(o.page(0, &p), 0);
        const Info i = image_info(p, 2, 0);
        ASSERT_EQ(i.result, 0);
        EXPECT_EQ(i.width, 300u);
        EXPECT_EQ(i.height, 2u);
        EXPECT_EQ(i.xres, 200u);
        EXPECT_EQ(i.yres, 200u);
        uint32_t bytes = 0;
        EXPECT_EQ(tfxReadGetStripSize(i.image, 0, &bytes), 0);
        EXPECT_EQ(bytes, 76u);
    }
}

TEST(TfxDirectory, ChainLoopsAndLimits) {
    // Two directories pointing at each other.
    TiffBuilder b;
    const int a = bilevel_dir(b, 8, 1, 8, 1);
    const int c = bilevel_dir(b, 8, 1, 8, 1);
    b.chain({a, c});
    // Replaces the end of the chain with a link back to the first directory; a reader that merely
    // followed offsets would never stop.
    b.next(c, a);
    Opened loop(b.build());
    EXPECT_EQ(loop.doc(), 23);
    // The page count is 16 bits: 65535 directories open, 65536 are refused.
    for (uint32_t total : {65535u, 65536u}) {
        SCOPED_TRACE(total);
        TiffBuilder one;
        bilevel_dir(one, 8, 1, 8, 1);
        one.chain({0});
        auto bytes = one.build();
        // All eight entries of this directory hold their values inline, so nothing follows its
        // next offset and that field is the last four bytes. The assertion below confirms it: 8
        // header bytes, 2 for the entry count and 8 entries of 12 put it at 106.
        const std::size_t next_at = bytes.size() - 4 - 0;  // the lone directory's next offset
        std::size_t dir_end = 8 + 2 + 12 * 8;
        ASSERT_EQ(next_at, dir_end);
        for (uint32_t k = 1; k < total; ++k) {
            const uint32_t here = uint32_t(bytes.size());
            // Points the previous directory at the current end of the file, in little-endian
            // order, before the new six-byte directory is appended there.
            for (int i = 0; i < 4; ++i) bytes[dir_end + i] = uint8_t(here >> (8 * i));
            bytes.insert(bytes.end(), {0, 0, 0, 0, 0, 0});  // no entries, next 0
            // The next offset of an empty directory follows its two-byte entry count.
            dir_end = here + 2;
        }
        Opened many(bytes);
        uint16_t n = 0;
        EXPECT_EQ(many.doc(&n), total == 65535 ? 0 : 23);
        if (total == 65535) {
            EXPECT_EQ(n, 65535);
        }
    }
    // A directory past the end of the file.
    Opened far({'I', 'I', 42, 0, 0xF0, 0xFF, 0xFF, 0xFF});
    // The offset 0xFFFFFFF0 fits in 32 bits but lies far beyond this eight-byte file.
    EXPECT_EQ(far.doc(), 23);
}

// One defect or oddity: add puts it into a directory that so far holds only width and height, and
// expect is what doc() must then return.
struct TagCase {
    const char* what;
    void (*add)(TiffBuilder&, int);
    TfxResult expect;
};

// Each case spoils one thing. The LONG colour map has the right count, 6 for one bit, so only its
// type is wrong. In the JPEG tables a segment length counts its own two bytes: 3 covers one more
// byte and fits, 30 overruns. The 100-byte value at offset 8 would end at 108 in a 50-byte file.
// The count 0x40000001 times 4 bytes is 0x100000004, which would wrap to a harmless-looking 4 in
// 32-bit arithmetic.
const TagCase tag_cases[] = {
    {"10 strip offsets against 9 counts",
     [](TiffBuilder& b, int d) {
         b.longs(d, 273, std::vector<uint32_t>(10, 8));
         b.longs(d, 279, std::vector<uint32_t>(9, 1));
     }, 23},
    {"fill order 3", [](TiffBuilder& b, int d) { b.shorts(d, 266, {3}); }, 6},
    {"colour map of LONG", [](TiffBuilder& b, int d) { b.longs(d, 320, std::vector<uint32_t>(6, 1)); }, 23},
    {"colour map count not 3 x 2^bits",
     [](TiffBuilder& b, int d) { b.shorts(d, 320, std::vector<uint32_t>(5, 1)); }, 23},
    {"decode of RATIONAL", [](TiffBuilder& b, int d) { b.rational(d, 433, 1, 1); }, 23},
    {"image base colour count 2", [](TiffBuilder& b, int d) { b.shorts(d, 434, {1, 2}); }, 23},
    {"34700 count against samples", [](TiffBuilder& b, int d) { b.shorts(d, 34700, {1, 2}); }, 23},
    {"image layer 0", [](TiffBuilder& b, int d) { b.longs(d, 34732, {0, 1}); }, 23},
    {"image layer count 1", [](TiffBuilder& b, int d) { b.longs(d, 34732, {1}); }, 23},
    {"JPEG tables without SOI", [](TiffBuilder& b, int d) { b.bytes(d, 347, {0xFF, 0xD9, 0, 0, 0, 0}); }, 23},
    {"JPEG tables of 4 bytes are ignored", [](TiffBuilder& b, int d) { b.bytes(d, 347, {1, 2, 3, 4}); }, 0},
    {"JPEG tables SOI DQT EOI",
     [](TiffBuilder& b, int d) { b.bytes(d, 347, {0xFF, 0xD8, 0xFF, 0xDB, 0, 3, 9, 0xFF, 0xD9}); }, 0},
    {"JPEG tables segment past the end",
     [](TiffBuilder& b, int d) { b.bytes(d, 347, {0xFF, 0xD8, 0xFF, 0xDB, 0, 30, 9, 0xFF, 0xD9}); }, 23},
    {"YCbCrPositioning 2", [](TiffBuilder& b, int d) { b.shorts(d, 531, {2}); }, 10000},
    {"T6 options allow uncompressed", [](TiffBuilder& b, int d) { b.longs(d, 293, {2}); }, 10000},
    {"value past the file", [](TiffBuilder& b, int d) { b.raw_entry(d, 305, 2, 100, 8); }, 23},
    {"count x width past 2^32", [](TiffBuilder& b, int d) { b.raw_entry(d, 330, 4, 0x40000001, 8); }, 23},
    {"SubIFD that points at itself", [](TiffBuilder& b, int d) { b.link(d, 330, d); }, 23},
};

TEST(TfxDirectory, TagChecks) {
    for (const TagCase& c : tag_cases) {
        SCOPED_TRACE(c.what);
        TiffBuilder b;
        const int d = b.dir();
        b.longs(d, 256, {8});
        b.longs(d, 257, {1});
        c.add(b, d);
        Opened o(one_image(b));
        // Keeps the cases honest: the header must pass, so a refusal can come only from reading
        // the directory.
        ASSERT_EQ(o.open_result, 0);
        const TfxResult r = o.doc();
        EXPECT_EQ(r, c.expect);
    }
}

TEST(TfxDirectory, ResolutionColourMapAndLayers) {
    {
        SCOPED_TRACE("80 per cm");
        TiffBuilder b;
        const int d = bilevel_dir(b, 8, 1, 8, 1);
        b.rational(d, 282, 80, 1);
        b.rational(d, 283, 40, 1);
        // Unit 3 is the centimetre, so the values are scaled by 2.54 and rounded to nearest: 80
        // gives 203.2, hence 203, and 40 gives 101.6, hence 102.
        b.shorts(d, 296, {3});
        Opened o(one_image(b));
        TfxPage* p = nullptr;
        ASSERT_EQ(o.doc(), 0);
        ASSERT_EQ(o.page(0, &p), 0);
        const Info i = image_info(p, 2, 0);
        EXPECT_EQ(i.xres, 203u);
        EXPECT_EQ(i.yres, 102u);
    }
    // The largest entry decides how the map is scaled. Up to 255 the entries are taken as 8-bit
    // values; a single 256 makes them all 16-bit, and the high byte is used.
    for (uint16_t top : {255, 256}) {
        SCOPED_TRACE("colour map peak " + std::to_string(top));
        TiffBuilder b;
        const int d = b.dir();
        b.longs(d, 256, {8});
        b.longs(d, 257, {1});
        b.shorts(d, 258, {4});
        b.shorts(d, 262, {3});
        std::vector<uint32_t> map(48);
        // The product modulo 256 is just i, so the map holds 0 to 47 and stays below 256 until the
        // peak is set.
        for (int i = 0; i < 48; ++i) map[i] = uint32_t(i * 0x101 % 256);
        map[5] = top;
        b.shorts(d, 320, map);
        Opened o(one_image(b));
        TfxPage* p = nullptr;
        ASSERT_EQ(o.doc(), 0);
        ASSERT_EQ(o.page(0, &p), 0);
        // Room for 256 colours of three bytes. The file stores all reds, then greens, then blues;
        // the result is interleaved, hence the index times 3 below.
        uint8_t cmap[768];
        const Info i = image_info(p, 1, 0, cmap);
        EXPECT_EQ(i.type, 4u);
        // entry 5 is red 5 (index 5 of the reds); entry 1 green is map[17]
        if (top == 255) {
            EXPECT_EQ(cmap[5 * 3], 255);
            EXPECT_EQ(cmap[1 * 3 + 1], map[17] & 0xFF);
        } else {
            EXPECT_EQ(cmap[5 * 3], 1);
            // Here map[17] is 17, whose high byte is 0; in the 8-bit case the same entry comes
            // through as 17.
            EXPECT_EQ(cmap[1 * 3 + 1], map[17] >> 8);
        }
    }
    // layer is both the expected layer count and the layer the image lands in; it is unused when
    // expect is an error.
    struct LayerCase {
        const char* what;
        uint16_t bits;
        bool layered;
        uint32_t layer;
        TfxResult expect;
    } layer_cases[] = {
        {"bilevel without ImageLayer", 1, false, 2, 0},
        {"grey without ImageLayer", 8, false, 1, 0},
        {"bilevel tagged layer 3", 1, true, 2, 0},
        {"grey tagged layer 2", 8, true, 0, 23},
    };
    for (const LayerCase& c : layer_cases) {
        SCOPED_TRACE(c.what);
        TiffBuilder b;
        const int d = b.dir();
        b.longs(d, 256, {8});
        b.longs(d, 257, {1});
        b.shorts(d, 258, {c.bits});
        if (c.layered) {
            b.longs(d, 254, {16});
            // The pair is layer, then sequence. A bilevel image tagged 3 is still reported in
            // layer 2, while grey tagged 2 is refused.
            b.longs(d, 34732, {c.bits == 1 ? 3u : 2u, 1});
        }
        Opened o(one_image(b));
        ASSERT_EQ(o.doc(), c.expect);
        if (c.expect) continue;
        TfxPage* p = nullptr;
        const uint32_t* layers = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(o.page(0, &p, &layers, &count), 0);
        // Must hold before the array is indexed: layers are numbered from 1, so layer n is at n -
        // 1.
        ASSERT_EQ(count, c.layer);
        EXPECT_EQ(layers[c.layer - 1], 1u);
    }
}

}  // namespace
