// The page, image and strip calls: page lookup, layer tables, image selection, strip
// mapping, raw strips with fill order and JPEG tables, segmented strip headers, attached
// images, annotations and shared-data tables.
#include <gtest/gtest.h>

#include "tfx_fixture.h"

using namespace tfxtest;

namespace {

// Makes n chained one-strip bilevel pages, 8 pixels wide so that a row is one byte. The pages
// share strip offset 8, which does no harm because the tests using this helper do not look at
// pixel values.
std::vector<unsigned char> pages(int n, uint32_t height = 1) {
    TiffBuilder b;
    std::vector<int> top;
    for (int i = 0; i < n; ++i) top.push_back(bilevel_dir(b, 8, height, 8, height));
    b.chain(top);
    return b.build();
}

TEST(TfxRead, PageLookup) {
    Opened o(pages(3));
    uint16_t n = 0;
    ASSERT_EQ(o.doc(&n), 0);
    ASSERT_EQ(n, 3);
    struct Case {
        int32_t index;
        TfxResult expect;
        int32_t page_index;
    } cases[] = {{-1, 0, 2}, {0, 0, 0}, {2, 0, 2}, {3, 12, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        TfxPage* p = nullptr;
        EXPECT_EQ(o.page(c.index, &p), c.expect);
        if (c.page_index < 0) {
            EXPECT_EQ(p, nullptr);
        } else {
            ASSERT_NE(p, nullptr);
        }
    }
    TfxPage* last = nullptr;
    TfxPage* two = nullptr;
    ASSERT_EQ(o.page(-1, &last), 0);
    ASSERT_EQ(o.page(2, &two), 0);
    // Equal pointers show that a second lookup of a page returns the same object and not a new
    // copy.
    EXPECT_EQ(last, two);
    // Before the chain is counted pages are refused.
    Opened fresh(pages(1));
    TfxPage* p = nullptr;
    EXPECT_EQ(fresh.page(0, &p), 21);
}

TEST(TfxRead, LayerTableAndImageSelection) {
    Opened o(pages(1));
    ASSERT_EQ(o.doc(), 0);
    TfxPage* p = nullptr;
    const uint32_t* layers = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(o.page(0, &p, &layers, &count), 0);
    ASSERT_EQ(count, 2u);
    // Entry i of the table counts the images in layer i + 1, so a plain bilevel page has none in
    // layer 1 and one in layer 2. Layer numbers start at 1 and image indexes at 0, which is why
    // the three lookups below fail with 2.
    EXPECT_EQ(layers[0], 0u);
    EXPECT_EQ(layers[1], 1u);
    EXPECT_EQ(image_info(p, 0, 0).result, 2);
    EXPECT_EQ(image_info(p, 1, 0).result, 2);
    EXPECT_EQ(image_info(p, 2, 1).result, 2);
    const Info mask = image_info(p, 2, 0);
    ASSERT_EQ(mask.result, 0);
    EXPECT_EQ(mask.type, 1u);
    uint32_t cs = 0;
    EXPECT_EQ(tfxReadGetImageParam(mask.image, &cs), 0);
    EXPECT_EQ(cs, 1u);
}

TEST(TfxRead, StripMappingAndRawStrips) {
    // 64 rows in two 32-row strips of 0x01 and 0x03 bytes, stored in fill order 2.
    std::vector<unsigned char> strips(64);
    for (int i = 0; i < 64; ++i) strips[i] = uint8_t(i < 32 ? 0x01 : 0x03);
    // The callback receives the offset at which the strip bytes will be placed, so the second
    // strip starts at base + 32.
    const auto file = file_with_data(
        [](TiffBuilder& b, uint32_t base) {
            const int d = b.dir();
            b.longs(d, 256, {8});
            b.longs(d, 257, {64});
            b.longs(d, 278, {32});
            b.shorts(d, 266, {2});
            b.longs(d, 273, {base, base + 32});
            b.longs(d, 279, {32, 32});
            b.chain({d});
        },
        strips);
    Opened o(file);
    ASSERT_EQ(o.doc(), 0);
    TfxPage* p = nullptr;
    ASSERT_EQ(o.page(0, &p), 0);
    const Info i = image_info(p, 2, 0);
    ASSERT_EQ(i.result, 0);
    EXPECT_EQ(i.rps, 32u);
    uint32_t index, first, count;
    // Row 40 lies in strip 40 / 32 = 1, which starts at row 32. The call takes a page or an image,
    // and a row past the end, such as 1000 of 64, is answered with the last strip.
    ASSERT_EQ(tfxReadGetStripInfo(p, 40, &index, &first, &count), 0);
    EXPECT_EQ(index, 1u);
    EXPECT_EQ(first, 32u);
    EXPECT_EQ(count, 32u);
    ASSERT_EQ(tfxReadGetStripInfo(i.image, 1000, &index, &first, &count), 0);
    EXPECT_EQ(index, 1u);
    uint8_t* buf = nullptr;
    uint32_t cap = 0, n = 0;
    // Strips can be read only between begin and end. A read before begin, a second begin and a
    // second end each give 21.
    EXPECT_EQ(tfxReadRawStrip(i.image, 0, 32, &buf, &cap, &n), 21);
    ASSERT_EQ(tfxReadBeginImage(i.image, 0), 0);
    EXPECT_EQ(tfxReadBeginImage(i.image, 0), 21);
    // A read must name exactly one strip: 0 to 64 covers two, and 16 to 48 starts in the middle of
    // one, so both are refused with 2.
    EXPECT_EQ(tfxReadRawStrip(i.image, 0, 64, &buf, &cap, &n), 2);
    EXPECT_EQ(tfxReadRawStrip(i.image, 16, 32, &buf, &cap, &n), 2);
    // With a null buffer and zero capacity the reader allocates. The next read passes the same buf
    // and cap back in, so one free at the end is enough. Strips may be read in any order.
    ASSERT_EQ(tfxReadRawStrip(i.image, 32, 32, &buf, &cap, &n), 0);
    ASSERT_EQ(n, 32u);
    EXPECT_EQ(buf[0], 0xC0);  // FillOrder 2: 0x03 reversed
    ASSERT_EQ(tfxReadRawStrip(i.image, 0, 32, &buf, &cap, &n), 0);
    EXPECT_EQ(buf[31], 0x80);
    EXPECT_EQ(tfxFree(i.image, buf), 0);
    EXPECT_EQ(tfxReadEndImage(i.image), 0);
    EXPECT_EQ(tfxReadEndImage(i.image), 21);
}

TEST(TfxRead, OneStripWithoutRowsPerStripAndStripPastTheFile) {
    TiffBuilder b;
    const int d = b.dir();
    // Neither directory has tag 278, so the whole image is one strip and rows per strip is
    // reported as the height, 5.
    b.longs(d, 256, {8});
    b.longs(d, 257, {5});
    b.longs(d, 273, {8});
    b.longs(d, 279, {5});
    const int e = b.dir();
    b.longs(e, 256, {8});
    b.longs(e, 257, {5});
    // Offset plus length is 0x100000010, which wraps to 0x10 in 32 bits and would then look as if
    // it lay inside the file. The bounds check has to refuse it with 23.
    b.longs(e, 273, {0xFFFFFFF0});
    b.longs(e, 279, {0x20});
    b.chain({d, e});
    Opened o(b.build());
    ASSERT_EQ(o.doc(), 0);
    for (int page = 0; page < 2; ++page) {
        TfxPage* p = nullptr;
        ASSERT_EQ(o.page(page, &p), 0);
        const Info i = image_info(p, 2, 0);
        ASSERT_EQ(i.result, 0);
        EXPECT_EQ(i.rps, 5u);
        ASSERT_EQ(tfxReadBeginImage(i.image, 0), 0);
        uint8_t* buf = nullptr;
        uint32_t cap = 0, n = 0;
        EXPECT_EQ(tfxReadRawStrip(i.image, 0, 5, &buf, &cap, &n), page == 0 ? 0 : 23);
        EXPECT_EQ(n, page == 0 ? 5u : 0u);
        if (page == 1) {
            EXPECT_EQ(buf, nullptr);  // refused before anything was allocated
        }
        tfxFree(i.image, buf);
        tfxReadEndImage(i.image);
    }
}

TEST(TfxRead, JpegTablesGoBeforeTheFirstTableMarker) {
    // The tables are a short JPEG stream of their own: start marker, one Huffman segment, end
    // marker. The strip has an application segment and then a quantisation table, before which the
    // merged segment must land.
    const std::vector<unsigned char> tables = {0xFF, 0xD8, 0xFF, 0xC4, 0, 3, 7, 0xFF, 0xD9};
    const std::vector<unsigned char> strip = {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 'J', 'F', 0xFF, 0xDB, 0, 2, 0xFF, 0xD9};
    const auto file = file_with_data(
        [&](TiffBuilder& b, uint32_t base) {
            const int d = b.dir();
            b.longs(d, 256, {8});
            b.longs(d, 257, {8});
            b.shorts(d, 258, {8});
            b.shorts(d, 259, {7});
            b.shorts(d, 262, {1});
            b.bytes(d, 347, tables);
            b.longs(d, 273, {base});
            b.longs(d, 279, {uint32_t(strip.size())});
            b.chain({d});
        },
        strip);
    Opened o(file);
    ASSERT_EQ(o.doc(), 0);
    TfxPage* p = nullptr;
    ASSERT_EQ(o.page(0, &p), 0);
    const Info i = image_info(p, 1, 0);
    ASSERT_EQ(i.result, 0);
    EXPECT_EQ(i.compression, 32u);
    ASSERT_EQ(tfxReadBeginImage(i.image, 0), 0);
    // Capacity 0 lets the reader allocate the buffer. Capacity 64 hands it a caller's buffer that
    // already has room for the 19 merged bytes.
    for (uint32_t start_cap : {0u, 64u}) {
        SCOPED_TRACE(start_cap);
        uint8_t* buf = nullptr;
        uint32_t cap = 0, n = 0;
        if (start_cap) {
            ASSERT_EQ(tfxReadRawStrip(i.image, 0, 8, &buf, &cap, &n), 0);
            tfxFree(i.image, buf);
            // The buffer must come from the library's own allocator, because the reader may
            // replace it and tfxFree releases it.
            buf = static_cast<uint8_t*>(o.lib->allocate(start_cap, 0, o.lib->allocUserData));
            cap = start_cap;
        }
        ASSERT_EQ(tfxReadRawStrip(i.image, 0, 8, &buf, &cap, &n), 0);
        std::vector<unsigned char> want = {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 'J', 'F', 0xFF, 0xC4, 0, 3, 7,
                                           0xFF, 0xDB, 0, 2, 0xFF, 0xD9};
        // The tables lose their start and end markers, 2 bytes each, so the result is 14 + 9 - 4 =
        // 19 bytes.
        EXPECT_EQ(n, strip.size() + tables.size() - 4);
        EXPECT_EQ(std::vector<unsigned char>(buf, buf + n), want);
        tfxFree(i.image, buf);
    }
    tfxReadEndImage(i.image);
}

TEST(TfxRead, SegmentedStripHeaders) {
    Opened o(pages(1));
    ASSERT_EQ(o.doc(), 0);
    TfxPage* p = nullptr;
    ASSERT_EQ(o.page(0, &p), 0);
    const Info info = image_info(p, 2, 0);
    struct Case {
        const char* what;
        std::vector<unsigned char> strip;
        TfxResult expect;
        uint16_t k;
        uint32_t length;
    } cases[] = {
        // layout A: byte, k=1, one entry, L=2, payload of 2
        {"layout A", {9, 1, 0, 0xAA, 0, 0, 0, 2, 0, 0, 0, 'p', 'q'}, 0, 1, 2},
        // layout B: byte, L=2, k=1, one entry, payload of 2
        {"layout B", {9, 2, 0, 0, 0, 1, 0, 0xAA, 0, 0, 0, 'p', 'q'}, 0, 1, 2},
        {"too short", {9, 1, 0, 0, 0, 0}, 2, 0, 0},
        {"entries past the strip", {9, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2}, 23, 0, 0},
        {"payload past the strip", {9, 0x0A, 0, 0, 0, 1, 0, 0xAA, 0, 0, 0, 'p', 'q'}, 23, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint16_t k = 0;
        uint32_t* entries = nullptr;
        const uint8_t* payload = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(tfxReadParseSegmentHeader(info.image, c.strip.data(), uint32_t(c.strip.size()), &k,
                                            &entries, &payload, &length), c.expect);
        if (c.expect == 0) {
            EXPECT_EQ(k, c.k);
            EXPECT_EQ(length, c.length);
            ASSERT_NE(entries, nullptr);
            EXPECT_EQ(entries[0], 0xAAu);
            // The payload pointer refers into the caller's strip and lives only as long as it
            // does. The entries are a separate allocation that the caller frees.
            EXPECT_EQ(payload, c.strip.data() + c.strip.size() - 2);
        }
        tfxFree(info.image, entries);
    }
}

TEST(TfxRead, AttachedChainAnnotationsAndSharedTables) {
    TiffBuilder b;
    const int d = bilevel_dir(b, 8, 2, 8, 2);
    const int a1 = bilevel_dir(b, 4, 1, 8, 1);
    const int a2 = bilevel_dir(b, 2, 1, 8, 1);
    b.link(d, 34694, a1);
    // Tag 34694 points to the first attached image, and the others follow through the
    // next-directory links. The count of 2 therefore leaves out the page's own image.
    b.next(a1, a2);
    b.chain({d});
    Opened o(b.build());
    ASSERT_EQ(o.doc(), 0);
    TfxPage* p = nullptr;
    ASSERT_EQ(o.page(0, &p), 0);
    const Info i = image_info(p, 2, 0);
    uint32_t count = 0;
    ASSERT_EQ(tfxReadGetAttachedCount(i.image, &count), 0);
    EXPECT_EQ(count, 2u);
    const Attached second = attached_info(i.image, 1);
    ASSERT_EQ(second.result, 0);
    EXPECT_EQ(second.width, 2u);
    EXPECT_EQ(attached_info(i.image, 2).result, 2);
    uint16_t type;
    uint32_t values[5], len;
    EXPECT_EQ(tfxReadGetAnnotation(p, 0, &type, values, &len), 2);
    uint32_t off, dl, r32;
    uint16_t kind, r16;
    EXPECT_EQ(tfxReadGetSharedEntry(o.file, 0, &off, &dl, &kind, &r16, &r32), 23);

    // An attached chain that loops back.
    TiffBuilder c;
    const int e = bilevel_dir(c, 8, 2, 8, 2);
    const int f1 = bilevel_dir(c, 4, 1, 8, 1);
    c.link(e, 34694, f1);
    // The attached directory names itself as its successor. Counting must notice the repeat and
    // return 23, or it would never end.
    c.next(f1, f1);
    c.chain({e});
    Opened loop(c.build());
    ASSERT_EQ(loop.doc(), 0);
    ASSERT_EQ(loop.page(0, &p), 0);
    EXPECT_EQ(tfxReadGetAttachedCount(image_info(p, 2, 0).image, &count), 23);
}

}  // namespace
