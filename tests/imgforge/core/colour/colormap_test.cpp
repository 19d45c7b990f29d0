// Colormaps: specifiers made and parsed, grids generated (and refused when they do not fit
// or the depth is too large), entries, resizing, copies, and header round trips.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "colour_header.h"
#include "qeng_colormap.h"
#include "qeng_memory.h"

namespace {

using colour_test::Header;

// Owns one colormap for the length of a test. The map is freed through its own free pointer in the
// destructor, so a failed ASSERT that leaves the test early frees it too.
struct Map {
    QEngColormap* m = QEngAllocColormap();
    ~Map() { m->free(m); }
};

// Values lie entry by entry, so channel c of entry e is at e * channels + c. In the 2-3.cmap grid,
// channel 1 of entry 4 is values[9], which is 128.
std::vector<int> channel(const QEngColormap* m, int c) {
    std::vector<int> v;
    for (int e = 0; e < m->entries; ++e) v.push_back(m->values[e * m->channels + c]);
    return v;
}

TEST(Colormap, Specifiers) {
    const int levels[3] = {4, 12, 100};
    char* s = QEngCreateColormapSpecifier(3, levels);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "4-12-100.cmap");
    qeng_internal_free(s);
    // A level count of 0 and a channel count of 0 both give null instead of text, so there is
    // nothing to free here.
    const int zero[2] = {3, 0};
    EXPECT_EQ(QEngCreateColormapSpecifier(2, zero), nullptr);
    EXPECT_EQ(QEngCreateColormapSpecifier(0, levels), nullptr);

    struct Case { const char* text; std::vector<int> counts; };
    // The parser is looser than the maker: a count of 0 parses, and it is the grid generator that
    // refuses it later. Empty numbers, a wrong or absent suffix, another separator and a number
    // too large for an int all give 0 counts.
    const Case cases[] = {
        {"4-4-4.cmap", {4, 4, 4}},
        {"17.cmap", {17}},
        {"0-4.cmap", {0, 4}},
        {".cmap", {}},
        {"4--4.cmap", {}},
        {"-4.cmap", {}},
        {"4-.cmap", {}},
        {"4-4", {}},
        {"4-4.map", {}},
        {"4x4.cmap", {}},
        {"99999999999.cmap", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A non-null start value that is never dereferenced. It lets the null check below show
        // that the parser itself clears the pointer when it refuses the text.
        int* counts = reinterpret_cast<int*>(1);
        const int n = QEngParseColormapSpecifier(c.text, &counts);
        ASSERT_EQ(n, int(c.counts.size()));
        if (n == 0) {
            EXPECT_EQ(counts, nullptr);
            continue;
        }
        EXPECT_EQ(std::vector<int>(counts, counts + n), c.counts);
        qeng_internal_free(counts);
    }
}

TEST(Colormap, GridsAndTheirLimits) {
    Map m;
    ASSERT_EQ(QEngCreateColormapValues(m.m, "2-3.cmap", 8), 1);
    EXPECT_EQ(m.m->entries, 6);
    EXPECT_EQ(m.m->channels, 2);
    // The last channel varies fastest. Levels are spread from 0 to the depth's maximum and
    // rounded: the middle of three levels at 8 bits is 127.5, stored as 128.
    EXPECT_EQ(channel(m.m, 0), (std::vector<int>{0, 0, 0, 255, 255, 255}));
    EXPECT_EQ(channel(m.m, 1), (std::vector<int>{0, 128, 255, 0, 128, 255}));
    // The same map takes a new grid in place of the old one. At 4 bits the middle of three levels
    // is 7.5, stored as 8, and a channel with a single level stays at 0, having no interval to
    // divide.
    ASSERT_EQ(QEngCreateColormapValues(m.m, "3-1-2.cmap", 4), 1);
    EXPECT_EQ(channel(m.m, 0), (std::vector<int>{0, 0, 8, 8, 15, 15}));
    EXPECT_EQ(channel(m.m, 1), (std::vector<int>(6, 0)));
    EXPECT_EQ(channel(m.m, 2), (std::vector<int>{0, 15, 0, 15, 0, 15}));

    struct Case { const char* what; const char* spec; int bits; int result; };
    // A grid may hold at most 2^bits entries: 16 x 16 = 256 just fits 8 bits, 16 x 17 = 272 does
    // not. The product of four 65536s is 2^64, which wraps to 0 in 64 bits and would look small if
    // it were checked only after multiplying.
    const Case cases[] = {
        {"fits exactly", "16-16.cmap", 8, 1},
        {"one level too many", "16-17.cmap", 8, 0},
        {"a count of 0", "0-4.cmap", 8, 0},
        {"depth 0", "2-2.cmap", 0, 0},
        {"16 bits", "256-256.cmap", 16, 1},
        {"beyond 16 bits", "2-2.cmap", 17, 0},
        {"a header's absurd depth", "2-2.cmap", 31, 0},
        {"a product that overflows", "65536-65536-65536-65536.cmap", 16, 0},
        {"not a specifier", "2-2", 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(QEngCreateColormapValues(m.m, c.spec, c.bits), c.result);
    }
}

TEST(Colormap, EntriesResizeAndCopy) {
    Map m;
    ASSERT_EQ(QEngCreateColormapValues(m.m, "2-2-2.cmap", 8), 1);
    const int32_t entry[3] = {1, 2, 3};
    int32_t got[3] = {};
    // The grid has 8 entries, so index 8 is the first one past the end. The refused write must
    // also leave the changed flag alone, since saving depends on it.
    EXPECT_EQ(QEngSetColormapValue(m.m, 8, entry), 0);
    EXPECT_EQ(m.m->changed, 0);
    ASSERT_EQ(QEngSetColormapValue(m.m, 7, entry), 1);
    EXPECT_EQ(m.m->changed, 1);
    ASSERT_EQ(QEngGetColormapValue(m.m, 7, got), 1);
    EXPECT_EQ(got[2], 3);
    EXPECT_EQ(QEngGetColormapValue(m.m, -1, got), 0);

    // Going from 3 channels to 2 moves the entries: channel 1 of entry 7 goes from index 22 to
    // index 15, and its third value is dropped.
    ASSERT_EQ(QEngResizeColormap(m.m, 2, 10), 1);
    EXPECT_EQ(m.m->values[7 * 2 + 1], 2);   // leading channels kept
    EXPECT_EQ(m.m->values[9 * 2], 0);       // new entries are 0
    EXPECT_EQ(QEngResizeColormap(m.m, 0, 10), 0);

    const int32_t values[4] = {9, 8, 7, 6};
    ASSERT_EQ(QEngSetColormapData(m.m, 2, 2, nullptr, "rgb", values, 0), 1);
    QEngColormap* copy = m.m->copy(m.m);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->values, m.m->values);
    EXPECT_STREQ(copy->model, "rgb");
    EXPECT_EQ(copy->values[3], 6);
    copy->free(copy);
    int entries = -1, channels = -1, changed = -1;
    // Starts non-null so that the check below shows the getter writing null for a map without a
    // specifier. The values pointer it hands out is the map's own array, so the caller must not
    // free it.
    const char* map = "x";
    const int32_t* v = nullptr;
    ASSERT_EQ(QEngGetColormapData(m.m, &entries, &channels, &map, nullptr, &v, &changed), 1);
    EXPECT_EQ(entries, 2);
    EXPECT_EQ(map, nullptr);
    EXPECT_EQ(v, m.m->values);
    EXPECT_EQ(QEngSetColormapData(m.m, 2, 2, nullptr, nullptr, nullptr, 0), 0);
}

TEST(Colormap, HeaderRoundTrips) {
    Header h(QENG_COLOR_BUILD_MAP, {8});
    EXPECT_EQ(QEngGetColormapPhotometry(h.get()), QENG_COLOR_RGB_LINEAR);
    h.set("map", "2-2-2.cmap");
    h.set("operator", "cmyk");
    EXPECT_EQ(QEngGetColormapPhotometry(h.get()), QENG_COLOR_CMYK_LINEAR);
    QEngColormap* m = nullptr;
    ASSERT_EQ(QEngLoadColormap(h.get(), &m), 1);
    EXPECT_EQ(m->entries, 8);
    EXPECT_STREQ(m->map, "2-2-2.cmap");
    EXPECT_STREQ(m->model, "cmyk");
    // An unchanged grid is saved by its specifier alone, without its values, because loading can
    // generate the same entries again.
    ASSERT_EQ(QEngSaveColormap(h.get(), m), 1);
    EXPECT_EQ(h.get("map"), "2-2-2.cmap");
    EXPECT_EQ(h.get("model"), "cmyk");
    EXPECT_EQ(h.get("values"), "(none)");

    const int32_t white[3] = {255, 254, 253};
    // Once an entry differs from the grid, the specifier no longer describes the map. Saving then
    // drops it, and the next load takes the entries from the header with the changed flag back at
    // 0.
    QEngSetColormapValue(m, 7, white);
    ASSERT_EQ(QEngSaveColormap(h.get(), m), 1);
    EXPECT_EQ(h.get("map"), "(none)");
    m->free(m);
    ASSERT_EQ(QEngLoadColormap(h.get(), &m), 1);
    EXPECT_EQ(m->entries, 8);
    EXPECT_EQ(m->channels, 3);
    EXPECT_EQ(m->values[7 * 3 + 2], 253);
    EXPECT_EQ(m->changed, 0);
    m->free(m);

    QEngSaveColormap(h.get(), nullptr);
    EXPECT_EQ(h.get("model"), "(none)");
    h.set("map", "2-2-2.cmap");
    h.h.bitsPerSample[0] = 40;  // no grid has room for 2^40 entries
    EXPECT_EQ(QEngLoadColormap(h.get(), &m), 0);
    // The pointer still held the map freed above, so this shows that a failed load resets it to
    // null.
    EXPECT_EQ(m, nullptr);

    Header rgb(QENG_COLOR_RGB_LINEAR, {8, 8, 8});
    EXPECT_EQ(QEngLoadColormap(rgb.get(), &m), 0);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(QEngGetColormapPhotometry(rgb.get()), 0);
}

}  // namespace
