// The TWAIN value tables (both directions, typed from the device's code lists) and the
// image information of stored items made in code: depth, GIF names in any case, both
// resolution columns and sizes past 32 bits.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "itemxfer.h"

using namespace twainsrc;

// Each row sends one device code through five conversions at once. Codes without an entry of their
// own must still give a usable value, so the rows run past the tables and include -1, which comes
// back as black and white, letter, BMP, and 600 or 100 dpi.
TEST(TwainValues, DeviceToTwain) {
    struct Row {
        int32_t device;
        TW_UINT16 pixel, paper, format_default;
        // The two resolution columns agree for codes 0 to 6 and part after that: an unlisted code
        // reads as 600 dpi through DpiOfDefaultCode but as 100 dpi through DpiOfItemCode, so the
        // two functions can't stand in for each other.
        int32_t dpi_default, dpi_item;
    };
    const Row rows[] = {
        {0, TWPT_BW, TWSS_NONE, TWFF_JFIF, 100, 100},          {1, TWPT_BW, TWSS_USSTATEMENT, TWFF_TIFF, 200, 200},
        {2, TWPT_GRAY, TWSS_USSTATEMENT, TWFF_TIFFMULTI, 300, 300}, {3, TWPT_RGB, TWSS_USLETTER, TWFF_BMP, 400, 400},
        {4, TWPT_BW, TWSS_USLETTER, TWFF_BMP, 600, 600},        {5, TWPT_BW, TWSS_USLETTER, TWFF_BMP, 150, 150},
        {6, TWPT_BW, TWSS_USLEGAL, TWFF_BMP, 72, 72},           {7, TWPT_BW, TWSS_USLEDGER, TWFF_BMP, 600, 100},
        {8, TWPT_BW, TWSS_A5, TWFF_BMP, 600, 100},              {9, TWPT_BW, TWSS_A5, TWFF_BMP, 600, 100},
        {10, TWPT_BW, TWSS_A4, TWFF_BMP, 600, 100},             {11, TWPT_BW, TWSS_A4, TWFF_BMP, 600, 100},
        {12, TWPT_BW, TWSS_A3, TWFF_BMP, 600, 100},             {13, TWPT_BW, TWSS_USEXECUTIVE, TWFF_BMP, 600, 100},
        {14, TWPT_BW, TWSS_USEXECUTIVE, TWFF_BMP, 600, 100},    {-1, TWPT_BW, TWSS_USLETTER, TWFF_BMP, 600, 100},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("device code " + std::to_string(r.device));
        EXPECT_EQ(values::PixelTypeOfDataType(r.device), r.pixel);
        EXPECT_EQ(values::PaperSizeOfOriginalSize(r.device), r.paper);
        EXPECT_EQ(values::FileFormatOfDefaultFormat(r.device), r.format_default);
        EXPECT_EQ(values::DpiOfDefaultCode(r.device), r.dpi_default);
        EXPECT_EQ(values::DpiOfItemCode(r.device), r.dpi_item);
    }
    // 99 is a marker that none of the expected results uses, so finding it intact after the false
    // return shows that the output was not written.
    TW_UINT16 f = 99;
    EXPECT_FALSE(values::FileFormatOfItemFormat(3, &f));  // no TWAIN format: unchanged
    EXPECT_EQ(f, 99);
    EXPECT_TRUE(values::FileFormatOfItemFormat(5, &f));
    EXPECT_EQ(f, TWFF_BMP);
}

// Orientation is folded into the device's paper code and is lost on the way back: A4 gives 10
// upright and 11 turned, and both read back as A4. Legal, ledger, A3 and none have one code for
// both orientations.
TEST(TwainValues, TwainToDeviceAndBack) {
    struct Paper {
        TW_UINT16 paper;
        int32_t portrait, landscape;
    };
    const Paper papers[] = {{TWSS_A4, 10, 11},        {TWSS_USLEGAL, 6, 6}, {TWSS_A5, 8, 9},
                            {TWSS_USLEDGER, 7, 7},     {TWSS_USEXECUTIVE, 14, 13}, {TWSS_A3, 12, 12},
                            {TWSS_USSTATEMENT, 1, 2}, {TWSS_USLETTER, 3, 4}, {TWSS_NONE, 0, 0}};
    for (const Paper& p : papers) {
        SCOPED_TRACE("paper " + std::to_string(p.paper));
        EXPECT_EQ(values::OriginalSizeOfPaperSize(p.paper, false), p.portrait);
        EXPECT_EQ(values::OriginalSizeOfPaperSize(p.paper, true), p.landscape);
        // Saved and read back as the default template: the same paper.
        EXPECT_EQ(values::PaperSizeOfOriginalSize(p.portrait), p.paper);
        EXPECT_EQ(values::PaperSizeOfOriginalSize(p.landscape), p.paper);
    }
    // 1200 dpi has no code of its own and shares 4 with 600, so it would read back as 600; that is
    // why this table is checked in one direction only.
    const int32_t dpis[][2] = {{72, 6}, {100, 0}, {150, 5}, {200, 1}, {300, 2}, {400, 3}, {600, 4}, {1200, 4}};
    for (const auto& d : dpis) EXPECT_EQ(values::ResolutionCodeOfDpi(d[0]), d[1]) << d[0];
    const TW_UINT16 pixels[][2] = {{TWPT_BW, 0}, {TWPT_GRAY, 2}, {TWPT_RGB, 3}, {7, 0}};
    for (const auto& p : pixels) {
        EXPECT_EQ(values::DataTypeOfPixelType(p[0]), p[1]) << p[0];
        // The unknown pixel type 7 falls back to code 0, which reads back as TWPT_BW and not as 7,
        // so only the real types can make the round trip.
        if (p[0] <= TWPT_RGB) {
            EXPECT_EQ(values::PixelTypeOfDataType(values::DataTypeOfPixelType(p[0])), p[0]);
        }
    }
    const TW_UINT16 formats[][2] = {{TWFF_TIFF, 1}, {TWFF_BMP, 5}, {TWFF_JFIF, 0}, {TWFF_TIFFMULTI, 2}};
    for (const auto& f : formats) EXPECT_EQ(values::DeviceFormatOfFileFormat(f[0]), f[1]) << f[0];
}

namespace {

// A stored item made in code, as the plug-in lists it.
struct FakeItem {
    // These strings and the property vector own the memory that item points into, so a FakeItem
    // has to outlive any list that holds its item. A copied one would still point into its source.
    std::u16string ref, name;
    std::vector<DeviceProperty> props;
    StoredItem item{};
    FakeItem(const char16_t* item_name, std::vector<std::pair<uint32_t, int32_t>> values) : ref(u"u\\d\\j\\"), name(item_name) {
        ref += name;
        for (auto [id, v] : values) {
            DeviceProperty p{};
            p.iSize = 72;
            p.dwPropID = id;
            p.pvCurrentValue.vt = VT_I4;
            p.pvCurrentValue.u.lVal = v;
            props.push_back(p);
        }
        item.iSize = 36;
        item.bstrItemRef = ref.data();
        item.bstrItemName = name.data();
        item.dwItemType = 2;
        item.lNumProps = uint32_t(props.size());
        // The pointer is taken only after the loop, because push_back may move the vector's
        // storage while it grows.
        item.pProps = props.data();
    }
};

}  // namespace

TEST(ImageInfo, StoredItems) {
    struct Case {
        const char16_t* name;
        int32_t depth, width, lines, resolution_code;
        TW_INT16 bits, samples, pixel, dpi;
        uint64_t bytes;
    };
    // GIF rows state depth 8 yet expect 24 bits in 3 samples, so pic.gif counts 10 * 10 * 3 = 300
    // bytes. Sizes carry no row padding: odd.bmp is 3 * 3 * 3 = 27 bytes, not the 36 that rows
    // padded to four bytes would take.
    const Case cases[] = {
        {u"scan.tif", 1, 2528, 3300, 1, 1, 1, TWPT_BW, 200, 2528ull * 3300 / 8},
        {u"scan.jpg", 8, 100, 10, 6, 8, 1, TWPT_GRAY, 72, 1000},
        {u"pic.gif", 8, 10, 10, 5, 24, 3, TWPT_RGB, 150, 300},
        {u"SCAN.GIF", 8, 10, 10, 0, 24, 3, TWPT_RGB, 100, 300},
        {u"odd.bmp", 24, 3, 3, 99, 24, 3, TWPT_RGB, 100, 27},  // a code outside the table
        // 24 bits at 1200 dpi, A3: 6.7 billion bits, past 32-bit arithmetic.
        {u"big.tif", 24, 14032, 19842, 4, 24, 3, TWPT_RGB, 600, 14032ull * 19842 * 3},
    };
    // The scanner is never initialised; use_item_list supplies the items, so the test needs no
    // device.
    CSTIScanner scanner;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.name, k.name + std::char_traits<char16_t>::length(k.name)));
        // Property 3096 carries the page count, which is why pending() is 1 below; in the next
        // test a value of 2 there makes an item count twice.
        FakeItem f(k.name, {{3096, 1}, {4104, k.depth}, {4112, k.width}, {4114, k.lines}, {6147, k.resolution_code}, {4111, 0}});
        void* items[1] = {&f.item};
        StoredItemList list{1, items};
        // Declared after the item and the list, so it is destroyed before the memory they lend it.
        ItemTransfers x(scanner);
        x.use_item_list(&list);
        const uint32_t index = 0;
        ASSERT_EQ(x.SelectItems(&index, 1), S_OK);
        TW_IMAGEINFO* info = nullptr;
        ASSERT_EQ(x.GetImageInfo(&info), S_OK);
        EXPECT_EQ(info->BitsPerPixel, k.bits);
        EXPECT_EQ(info->SamplesPerPixel, k.samples);
        EXPECT_EQ(info->PixelType, k.pixel);
        EXPECT_EQ(info->XResolution.Whole, k.dpi);
        EXPECT_EQ(info->YResolution.Whole, k.dpi);
        EXPECT_EQ(info->ImageWidth, k.width);
        EXPECT_EQ(x.GetImageByteSize(), k.bytes);
        EXPECT_EQ(x.pending(), 1u);
    }
}

// Pending counts pages, not items: a has two and b has one, so selecting both gives 3. The calls
// build on one another, since every selection replaces the state left by the one before.
TEST(ImageInfo, SelectionAndPages) {
    CSTIScanner scanner;
    FakeItem a(u"a.tif", {{3096, 2}, {4104, 1}}), b(u"b.tif", {{3096, 1}, {4104, 8}}), folder(u"job.qsm", {});
    folder.item.dwItemType = 4;
    void* items[3] = {&a.item, &b.item, &folder.item};
    StoredItemList list{3, items};
    ItemTransfers x(scanner);
    TW_IMAGEINFO* info = nullptr;
    EXPECT_EQ(x.GetImageInfo(&info), E_FAIL);  // no selection
    uint32_t count = 9;
    EXPECT_EQ(x.SelectItemByName(0, &count, u"u\\d\\j\\a.tif", 1), E_FAIL);  // no item list
    x.use_item_list(&list);
    EXPECT_EQ(x.SelectItems(nullptr, 1), E_FAIL);
    const uint32_t both[2] = {0, 1};
    ASSERT_EQ(x.SelectItems(both, 2), S_OK);
    EXPECT_EQ(x.pending(), 3u);
    ASSERT_EQ(x.GetImageInfo(&info), S_OK);
    // Two pages of a, then b; NextPage walks them.
    uint32_t left = 0;
    x.NextPage(0, &left, nullptr);
    EXPECT_EQ(left, 2u);
    EXPECT_EQ(x.position(), 0u);
    EXPECT_EQ(x.page(), 2u);
    x.NextPage(0, &left, nullptr);
    EXPECT_EQ(x.position(), 1u);
    EXPECT_EQ(x.page(), 1u);
    // Two of the three pages have been passed by now, and this call, with 1 as its first argument,
    // still reports one left.
    x.NextPage(1, &left, nullptr);
    EXPECT_EQ(left, 1u);
    // By name: the depth must match when asked; a folder never matches.
    struct ByName {
        const char16_t* path;
        BOOL depth_flag;
        int32_t depth;
        // The expected count is in pages, so finding a.tif gives 2. Its depth is 1, so asking for
        // 24 finds nothing when the flag is set and is ignored when it is clear.
        uint32_t count;
    } names[] = {{u"u\\d\\j\\a.tif", 1, 1, 2}, {u"u\\d\\j\\a.tif", 1, 24, 0}, {u"u\\d\\j\\a.tif", 0, 24, 2},
                 {u"u\\d\\j\\job.qsm", 0, 0, 0}, {u"nothing", 0, 0, 0}};
    for (const auto& n : names) {
        // A search that finds nothing still returns S_OK, so callers must look at the count;
        // starting from 9 shows that the 0 was really written.
        count = 9;
        ASSERT_EQ(x.SelectItemByName(n.depth_flag, &count, n.path, n.depth), S_OK);
        EXPECT_EQ(count, n.count);
        EXPECT_EQ(x.pending(), n.count);
        // Nothing found selects nothing, so no other item passes for it.
        EXPECT_EQ(x.GetImageInfo(&info) == S_OK, n.count > 0);
    }
    x.ResetPendingPages();
    EXPECT_EQ(x.pending(), 0u);
}
