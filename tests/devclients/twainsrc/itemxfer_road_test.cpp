// Item transfers of a stored scan through devlink: native and memory transfers of one page
// agree and are judged by ImageMagick, the file transfer converts only when the format
// asked differs, and every path that hands over no data leaves no block with the caller.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "dialogs.h"
#include "itemxfer.h"
#include "machine.h"

using namespace clienttest;
using namespace twainsrc;

namespace {

const DeviceSpec kOne = {"0001", "Orvel Copperline/Pro TWAIN Scanner", "Scanner R"};

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

std::string posix(const WCHAR* path) {
    std::string p = utf8(path);
    for (char& c : p)
        if (c == '\\') c = '/';
    return p;
}

}  // namespace

TEST(ItemTransfer, StoredScan) {
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_JUDGE("identify");
    IMGF_REQUIRE_JUDGE("setfattr");
    Machine m("twain-xfer", {kOne});
    {
        CSTIScanner s;
        ASSERT_EQ(s.InitializeSTI(), S_OK);
        ASSERT_EQ(s.SelectDevice(), S_OK);
        ASSERT_EQ(s.CreateUser(), S_OK);
        const fs::path job = m.filing("0001") / "alice_OrvelPC" / "Documents" / "job1.qsm";
        fs::create_directories(job);
        ASSERT_EQ(testsupport::run("convert -size 37x5 pattern:checkerboard -depth 8 -type Grayscale " +
                                   q(job / "scan1.tif")),
                  0);
        set_owner(job / "scan1.tif", kAlice);
        uint32_t count = 0;
        ASSERT_EQ(s.GetItemList(&count), S_OK);
        std::map<std::string, uint32_t> index;
        for (uint32_t i = 0; i < count; ++i)
            index[utf8(static_cast<StoredItem*>(s.item_list()->items[i])->bstrItemName)] = i;
        ASSERT_TRUE(index.count("scan1.tif"));

        const long blocks = BpGlobalLiveBlocks();
        {
            ItemTransfers x(s);
            x.set_has_window(true);
            TransferProgress* progress = TransferProgress::Instance(true);
            ASSERT_EQ(x.SelectItems(&index["scan1.tif"], 1), S_OK);
            TW_IMAGEINFO* info = nullptr;
            ASSERT_EQ(x.GetImageInfo(&info), S_OK);
            EXPECT_EQ(info->ImageWidth, 37);
            EXPECT_EQ(info->ImageLength, 5);
            EXPECT_EQ(info->BitsPerPixel, 8);
            EXPECT_EQ(info->PixelType, TWPT_GRAY);

            // The item's facts as the list holds them.
            WCHAR name[64] = {};
            TW_INT16 pixel = -1;
            int32_t code = -1, pages = -1, bytes = -1;
            ASSERT_EQ(x.GetItemInfo(index["scan1.tif"], name, 64, &pixel, &code, &pages, &bytes), S_OK);
            EXPECT_EQ(utf8(name), "scan1.tif");
            EXPECT_EQ(pixel, TWPT_GRAY);
            EXPECT_EQ(pages, 1);
            EXPECT_EQ(bytes, int32_t(fs::file_size(job / "scan1.tif")));
            EXPECT_EQ(x.GetItemInfo(count, name, 64, &pixel, &code, &pages, &bytes), E_FAIL);
            const uint16_t* when = nullptr;
            ASSERT_EQ(x.GetItemTime(index["scan1.tif"], &when), S_OK);
            EXPECT_GE(when[0], 2020);  // year
            EXPECT_GE(when[1], 1);     // month
            EXPECT_LE(when[1], 12);
            EXPECT_EQ(x.GetItemTime(count, &when), E_FAIL);

            // Native: the page's bitmap in one block, which ImageMagick reads as 37 x 5.
            void* data = nullptr;
            uint32_t size = 0;
            ASSERT_EQ(x.TransferItem(&data, &size, TWSX_NATIVE, 1, 0, 0, 0, 0), xfer_done);
            ASSERT_NE(data, nullptr);
            std::vector<uint8_t> dib(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
            GlobalFree(data);
            std::vector<uint8_t> bmp = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
            const uint32_t file_size = uint32_t(14 + dib.size()), colours = dib[32] | dib[33] << 8;
            const uint32_t offset = 14 + 40 + 4 * (colours != 0 ? colours : 256);
            std::memcpy(&bmp[2], &file_size, 4);
            std::memcpy(&bmp[10], &offset, 4);
            bmp.insert(bmp.end(), dib.begin(), dib.end());
            testsupport::write_file(m.dir / "native.bmp", bmp);
            std::string dims;
            EXPECT_EQ(testsupport::run("identify -format '%w %h' " + q(m.dir / "native.bmp"), &dims), 0);
            EXPECT_EQ(dims, "37 5");

            // Memory: pieces of at most the size asked, the last answered 6: the bitmap's
            // rows top-down, each grey index through the palette.
            const uint32_t stride = (37 * 8 + 31) / 32 * 4, pixels_at = 40 + 4 * 256;
            std::vector<uint8_t> top_down;
            for (int y = 4; y >= 0; --y)
                for (uint32_t col = 0; col < stride; ++col)
                    top_down.push_back(col < 37 ? dib[40 + 4 * dib[pixels_at + y * stride + col] + 1] : 0);
            std::vector<uint8_t> joined;
            int rc = xfer_more;
            for (int n = 0; n < 1000 && rc == xfer_more; ++n) {
                size = 64;
                rc = x.TransferItem(&data, &size, TWSX_MEMORY, 1, 0, 0, 0, 0);
                ASSERT_TRUE(rc == xfer_more || rc == xfer_done) << rc;
                ASSERT_LE(size, 64u);
                joined.insert(joined.end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
                GlobalFree(data);
            }
            EXPECT_EQ(rc, xfer_done);
            EXPECT_TRUE(joined == top_down);

            // Again with every block given back, in sizes that change: a block too small for
            // the next ask is never written past its end (the address checker watches), a
            // larger one serves a smaller ask, and the rows are the same.
            const uint32_t asks[] = {64, 24, 200, 40, 64};
            joined.clear();
            rc = xfer_more;
            for (int n = 0; n < 1000 && rc == xfer_more; ++n) {
                const uint32_t ask = asks[n % 5];
                size = ask;
                rc = x.TransferItem(&data, &size, TWSX_MEMORY, 1, 0, 0, 0, 0);
                ASSERT_TRUE(rc == xfer_more || rc == xfer_done) << rc;
                ASSERT_LE(size, ask);
                joined.insert(joined.end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
                x.GiveBackBlock(data, ask);
            }
            EXPECT_EQ(rc, xfer_done);
            EXPECT_TRUE(joined == top_down);

            // File: a TIFF item (the plug-in's multi-page TIFF) asked as JFIF is converted;
            // asked in its own format it is the item itself.
            TW_UINT16 own = 99;
            ASSERT_EQ(x.GetItemFormat(&own), S_OK);
            EXPECT_EQ(own, TWFF_TIFFMULTI);
            ASSERT_EQ(x.TransferItem(&data, &size, TWSX_FILE, 1, 0, 0, TWFF_JFIF, 0), xfer_more);
            std::string format;
            EXPECT_EQ(testsupport::run("identify -format '%m' " + q(posix(static_cast<WCHAR*>(data))), &format), 0);
            EXPECT_EQ(format, "JPEG");
            EXPECT_EQ(size, BpWcsLen(static_cast<WCHAR*>(data)));
            GlobalFree(data);
            ASSERT_EQ(x.TransferItem(&data, &size, TWSX_FILE, 1, 0, 0, TWFF_TIFFMULTI, 0), xfer_more);
            EXPECT_EQ(posix(static_cast<WCHAR*>(data)), (job / "scan1.tif").string());
            GlobalFree(data);

            // Paths that hand over no data leave no block: Cancel pressed, no window, an
            // unknown mechanism.
            const long before = BpGlobalLiveBlocks();
            struct NoData {
                const char* what;
                int mechanism;
                bool window, cancel;
                int expect;
            } cases[] = {{"memory, cancelled", TWSX_MEMORY, true, true, xfer_cancel},
                         {"native, cancelled", TWSX_NATIVE, true, true, xfer_cancel},
                         {"memory, no window", TWSX_MEMORY, false, false, xfer_failure},
                         {"native, no window", TWSX_NATIVE, false, false, xfer_failure},
                         {"unknown mechanism", 7, true, false, xfer_failure}};
            for (const auto& c : cases) {
                SCOPED_TRACE(c.what);
                x.set_has_window(c.window);
                progress->Show(nullptr);
                if (c.cancel) progress->presses().Post(id_progress_cancel);
                data = reinterpret_cast<void*>(uintptr_t(1));
                size = 64;
                EXPECT_EQ(x.TransferItem(&data, &size, c.mechanism, 1, 0, 0, 0, 0), c.expect);
                if (c.mechanism != 7) {
                    EXPECT_EQ(data, nullptr);
                }
                EXPECT_EQ(BpGlobalLiveBlocks(), before);
                progress->ClearCancel();
            }
            TransferProgress::Destroy();
        }
        EXPECT_EQ(BpGlobalLiveBlocks(), blocks);
        EXPECT_EQ(s.FreeItemList(), S_OK);
        s.ReleaseSTI();
    }
}
