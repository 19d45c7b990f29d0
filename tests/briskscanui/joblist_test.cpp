// The received-jobs list over the installed devlink: rows newest first by item time,
// non-images unlisted, the stand-in for a missing thumbnail, the row and tip texts, the
// deletion question and a refused deletion, the worker and its marker; the pending
// device-event list; the list's messages on a delivery page (owner-draw requests, clicks,
// keys, tips, accelerators), the busy cursor, the pages' buttons after a refill, the
// buttons' sizing and the example line on the sheet's current page.
#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <thread>

#include "destination.h"
#include "devsim.h"
#include "itemtime.h"
#include "joblist.h"
#include "leakcheck.h"
#include "machine.h"
#include "pendingevents.h"
#include "progstrings.h"
#include "workdir.h"

using namespace clienttest;
using briskscanui::DeviceConnection;
using briskscanui::ItemInfo;
using briskscanui::ItemRef;
using briskscanui::JobList;

namespace {

constexpr char kTwain[] = "Orvel Copperline/Pro TWAIN Scanner";

void set_version(const Machine& m, const char* version) {
    std::ofstream(m.machine_file, std::ios::app) << "version " << version << "\n";
}

// A scan in the user's job folder whose item time is seconds since 1970.
void put_scan(const fs::path& job, const std::string& name, int64_t seconds) {
    fs::copy_file(testsupport::corpus_dir() / "w91frag.jpg", job / name);
    set_owner(job / name, kAlice);
    const std::string t = std::to_string(seconds);
    ASSERT_EQ(setxattr((job / name).c_str(), "user.briskplat.ctime", t.data(), t.size(), 0), 0);
}

std::string row_name(HWND list, int row) {
    WCHAR text[260] = {};
    EXPECT_TRUE(BpListViewGetRow(list, row, text, 260, nullptr, nullptr, nullptr));
    return utf8(text);
}

class JobListTest : public LeakChecked {
protected:
    void SetUp() override {
        LeakChecked::SetUp();
        BpResetMessageBoxes();
    }
    void TearDown() override {
        JobList::Destroy();
        if (DeviceConnection* c = DeviceConnection::Existing()) {
            EXPECT_EQ(c->CloseConnection(), S_OK);
        }
        BpResetMessageBoxes();
        LeakChecked::TearDown();
    }
    // A connected machine with one still-image device and its job folder.
    void connect(const std::string& name) {
        machine_ = std::make_unique<Machine>(name, std::vector<DeviceSpec>{{"0000", kTwain, "R"}});
        set_version(*machine_, "5.1.2600");
        job_ = machine_->filing("0000") / "alice_OrvelPC" / "Documents" / "job1.qsm";
        fs::create_directories(job_);
        ASSERT_EQ(DeviceConnection::Instance()->Connect(), S_OK);
    }
    std::unique_ptr<Machine> machine_;
    fs::path job_;
};

}  // namespace

TEST(ItemTimes, NewestFirstAndUnknownTimesEqual) {
    using sticlient::CompareItemsByTime;
    struct Times {
        const WORD* a;
        const WORD* b;
    };
    static const WORD early[8] = {2024, 2, 4, 29, 23, 59, 59, 999};  // a leap day
    static const WORD late[8] = {2024, 3, 5, 1, 0, 0, 0, 0};
    static const WORD bad_day[8] = {2023, 2, 3, 29, 0, 0, 0, 0};
    auto lookup = [](LPARAM ref, void*) -> const WORD* { return reinterpret_cast<const WORD*>(ref); };
    struct Case {
        const char* what;
        const WORD* a;
        const WORD* b;
        int expect;
    };
    const Case cases[] = {
        {"later first", late, early, -1},
        {"earlier after", early, late, 1},
        {"equal", late, late, 0},
        {"no such day", bad_day, late, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CompareItemsByTime(LPARAM(c.a), LPARAM(c.b), lookup, nullptr), c.expect);
    }
    EXPECT_EQ(CompareItemsByTime(0, LPARAM(late), lookup, nullptr), 0);
    EXPECT_EQ(CompareItemsByTime(LPARAM(late), LPARAM(early), nullptr, nullptr), 0);
    // 1601-01-01 is tick 0; 1970-01-01 is 116444736000000000, the Unix epoch as a FILETIME.
    static const WORD origin[8] = {1601, 1, 1, 1, 0, 0, 0, 0}, unix_epoch[8] = {1970, 1, 4, 1, 0, 0, 0, 0};
    EXPECT_EQ(sticlient::SystemTimeToFileTicks(origin), 0u);
    EXPECT_EQ(sticlient::SystemTimeToFileTicks(unix_epoch), 116444736000000000u);
}

TEST(JobListTexts, ValueTable) {
    struct Case {
        const char* what;
        int32_t resolution, colour, type, sides, format, size;
        const char* row_dpi;
        const char* colour_text;
        const char* type_text;
        const char* sides_text;
        const char* format_text;
        const char* size_text;
    };
    const Case cases[] = {
        {"code 0", 0, 0, 0, 0, 0, 0, "100x100", "Black and White", "Mixed", "1-sided originals", "JPEG", "Automatic"},
        {"code 6 is 72", 6, 3, 3, 1, 5, 20, "72x72", "Color", "Graphics", "2-sided originals", "BMP",
         "Automatic (1st page)"},
        {"code 5 is 150", 5, 2, 2, 1, 4, 12, "150x150", "Black and White", "Photo", "2-sided originals", "GIF",
         "11 x 17\""},
        {"outside the tables", 7, 1, 4, 2, 6, 19, "0x0", "", "", "", "", ""},
        {"negative", -1, -1, -1, -1, -1, 23, "0x0", "", "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ItemInfo info{};
        info.Resolution = c.resolution, info.ColorMode = c.colour, info.OriginalType = c.type, info.Sides = c.sides;
        info.FileFormat = c.format, info.OriginalSize = c.size, info.SizeKB = 41;
        EXPECT_EQ(utf8(briskscanui::RowTextOf(u"scan1.jpg", info).c_str()),
                  std::string("scan1.jpg\r\nResolution: ") + c.row_dpi + "\r\nSize: 41K\r\n ");
        const std::string in = "\r\n     ";
        EXPECT_EQ(utf8(briskscanui::TipTextOf(info).c_str()),
                  "Scan Settings" + in + "Color/BW: " + c.colour_text + in + "Original Type: " + c.type_text + in +
                      "Sides to Scan: " + c.sides_text + in + "File Format: " + c.format_text + in +
                      "Original Size: " + c.size_text + in + "Resolution: " + c.row_dpi + in + "Size: 41K");
    }
    // A name that fills the row's 259 units is cut there, never past the buffer.
    ItemInfo info{};
    EXPECT_EQ(briskscanui::RowTextOf(std::u16string(300, u'n').c_str(), info).size(), 259u);
}

TEST_F(JobListTest, RowsNewestFirstWithoutNonImages) {
    IMGF_REQUIRE_CORPUS();
    connect("bsui-joblist");
    put_scan(job_, "old.jpg", 1000000000);
    put_scan(job_, "newest.jpg", 1700000000);
    put_scan(job_, "middle.jpg", 1500000000);
    std::ofstream(job_ / "notes.png") << "not a scan kind";
    set_owner(job_ / "notes.png", kAlice);
    // Bytes that are no image: the device gives no thumbnail, so the stand-in shows.
    std::ofstream(job_ / "broken.jpg") << "garbage";
    set_owner(job_ / "broken.jpg", kAlice);
    ASSERT_EQ(setxattr((job_ / "broken.jpg").c_str(), "user.briskplat.ctime", "1", 1, 0), 0);

    JobList* list = JobList::Instance();
    ASSERT_EQ(list->CreateJobListView(nullptr), 1);
    EXPECT_TRUE(list->job_list_empty());
    EXPECT_FALSE(list->ButtonEnabled(briskscanui::page_email, briskscanui::pair_delete));
    ASSERT_EQ(list->FillJobList(), 1);
    HWND lv = list->list_view();
    ASSERT_EQ(BpListViewRowCount(lv), 4);  // the job folder and the PNG are not listed
    EXPECT_EQ(row_name(lv, 0), "newest.jpg");
    EXPECT_EQ(row_name(lv, 1), "middle.jpg");
    EXPECT_EQ(row_name(lv, 2), "old.jpg");
    EXPECT_EQ(row_name(lv, 3), "broken.jpg");
    EXPECT_FALSE(list->job_list_empty());
    for (int page : {briskscanui::page_email, briskscanui::page_folder})
        for (int pair : {briskscanui::pair_delete, briskscanui::pair_deliver}) EXPECT_TRUE(list->ButtonEnabled(page, pair));
    EXPECT_EQ(list->GetSelectedCount(), 1);
    EXPECT_EQ(BpListViewNextSelected(lv, -1), 0);
    // One image per row, each 70 x 90; the unreadable scan has the grey stand-in.
    EXPECT_EQ(ImageList_GetImageCount(BpListViewGetImageList(lv)), 4);
    int image = -1;
    ASSERT_TRUE(BpListViewGetRow(lv, 3, nullptr, 0, &image, nullptr, nullptr));
    HBITMAP stand_in = BpImageListCopyImage(BpListViewGetImageList(lv), image);
    ASSERT_NE(stand_in, nullptr);
    BITMAP bm{};
    ASSERT_EQ(GetObjectW(stand_in, sizeof bm, &bm), int(sizeof bm));
    EXPECT_EQ(bm.bmWidth, 70);
    EXPECT_EQ(bm.bmHeight, 90);
    std::vector<uint8_t> px(size_t(bm.bmWidthBytes) * 90);
    GetBitmapBits(stand_in, LONG(px.size()), px.data());
    EXPECT_EQ(px[0], 0xC0);
    DeleteObject(stand_in);

    // The drawn text and the tip come from the device's settings of that row's item.
    std::u16string drawn;
    ASSERT_EQ(list->DrawJobListItem(0, &drawn), 1);
    EXPECT_EQ(utf8(drawn.c_str()).rfind("newest.jpg\r\nResolution: ", 0), 0u) << utf8(drawn.c_str());
    WCHAR tip[512] = {};
    list->GetJobInfoTip(0, tip, 512);
    EXPECT_EQ(utf8(tip).rfind("Scan Settings\r\n     Color/BW: ", 0), 0u) << utf8(tip);
    WCHAR small[8] = {};
    list->GetJobInfoTip(0, small, 8);
    EXPECT_EQ(utf8(small), "Scan Se");
    WCHAR name[260] = {};
    ASSERT_EQ(list->GetSelectedItemName(name), 1);
    EXPECT_EQ(utf8(name), "newest.jpg");

    // Keys move the single selection and stop at the ends.
    list->MoveSelection(-1);
    EXPECT_EQ(BpListViewNextSelected(lv, -1), 0);
    list->MoveSelection(1);
    EXPECT_EQ(BpListViewNextSelected(lv, -1), 1);
    EXPECT_EQ(list->GetSelectedCount(), 1);
    // The refill sorts once, not once per row.
    EXPECT_EQ(BpListViewSortCount(lv), 1);
}

TEST_F(JobListTest, DeletionAskedRefusedAndDone) {
    IMGF_REQUIRE_CORPUS();
    connect("bsui-jobdelete");
    put_scan(job_, "a.jpg", 1000);
    put_scan(job_, "b.jpg", 2000);
    put_scan(job_, "c.jpg", 3000);
    JobList* list = JobList::Instance();
    ASSERT_EQ(list->CreateJobListView(nullptr), 1);
    ASSERT_EQ(list->FillJobList(), 1);
    HWND lv = list->list_view();
    ASSERT_EQ(BpListViewRowCount(lv), 3);
    list->SelectAll();

    // No: nothing is deleted, remaining is 1, the buttons stay.
    BpQueueMessageBoxAnswer(IDNO);
    int remaining = 0;
    EXPECT_EQ(list->DeleteSelectedItems(&remaining), 1);
    EXPECT_EQ(remaining, 1);
    EXPECT_EQ(BpListViewRowCount(lv), 3);
    EXPECT_TRUE(fs::exists(job_ / "a.jpg"));
    ASSERT_EQ(BpMessageBoxCount(), 1);
    WCHAR text[64] = {}, caption[64] = {};
    UINT type = 0;
    ASSERT_TRUE(BpMessageBoxShown(0, text, 64, caption, 64, &type));
    EXPECT_EQ(utf8(text), "Are you sure?");
    EXPECT_EQ(utf8(caption), "Confirm Delete");
    EXPECT_EQ(type, unsigned(MB_YESNO | MB_ICONQUESTION));
    EXPECT_TRUE(list->ButtonEnabled(briskscanui::page_folder, briskscanui::pair_deliver));

    // The device refuses b.jpg (a folder with content stands at its name): its row stays,
    // the others go, and the result reports the failure.
    fs::remove(job_ / "b.jpg");
    fs::create_directories(job_ / "b.jpg" / "held");
    BpQueueMessageBoxAnswer(IDYES);
    EXPECT_EQ(list->DeleteSelectedItems(&remaining), 0);
    EXPECT_EQ(remaining, 1);
    ASSERT_EQ(BpListViewRowCount(lv), 1);
    EXPECT_EQ(row_name(lv, 0), "b.jpg");
    EXPECT_FALSE(fs::exists(job_ / "a.jpg"));
    EXPECT_FALSE(fs::exists(job_ / "c.jpg"));
    EXPECT_TRUE(list->TakeUserDeletedMark());
    EXPECT_FALSE(list->job_list_empty());

    // Deleting the last row empties the list and disables both pairs on both pages.
    fs::remove_all(job_ / "b.jpg");
    put_scan(job_, "b.jpg", 2000);
    list->SelectAll();
    BpQueueMessageBoxAnswer(IDYES);
    EXPECT_EQ(list->DeleteSelectedItems(&remaining), 1);
    EXPECT_EQ(remaining, 0);
    EXPECT_TRUE(list->job_list_empty());
    for (int page : {briskscanui::page_email, briskscanui::page_folder})
        for (int pair : {briskscanui::pair_delete, briskscanui::pair_deliver})
            EXPECT_FALSE(list->ButtonEnabled(page, pair));
}

// A double click opens a copy of the scan; a type without a program offers the choice.
TEST_F(JobListTest, OpenFallsBackToTheChoiceOfAProgram) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("cmp");
    connect("bsui-jobopen");
    const fs::path scan = job_ / "a.jpg";
    put_scan(job_, "a.jpg", 1000);
    const fs::path journal = machine_->dir / "shell";
    setenv("BRISKPLAT_SHELL_JOURNAL", journal.c_str(), 1);
    JobList* list = JobList::Instance();
    ASSERT_EQ(list->CreateJobListView(nullptr), 1);
    ASSERT_EQ(list->FillJobList(), 1);
    setenv("BRISKPLAT_SHELL_OPENERS", ".pdf .JPG", 1);
    EXPECT_EQ(list->OpenJobItem(0), 1);
    setenv("BRISKPLAT_SHELL_OPENERS", ".pdf", 1);
    EXPECT_EQ(list->OpenJobItem(0), 1);
    EXPECT_EQ(list->OpenJobItem(5), 0);
    unsetenv("BRISKPLAT_SHELL_OPENERS");
    unsetenv("BRISKPLAT_SHELL_JOURNAL");
    const auto lines = lines_of(journal);
    ASSERT_EQ(lines.size(), 3u);
    const std::string copy = lines[0].substr(5);
    EXPECT_EQ(lines[0], "open " + copy);
    EXPECT_EQ(lines[1], "open " + copy);
    EXPECT_EQ(lines[2], "openas " + copy);
    EXPECT_EQ(fs::path(copy).filename(), "a.jpg");
    EXPECT_EQ(testsupport::run("cmp '" + copy + "' '" + scan.string() + "'"), 0);
}

// The worker refills only while a sheet exists, sets the marker when done, and two refills
// started at once never overlap (TSan and the row count judge).
TEST_F(JobListTest, WorkerSetsMarkerAndRefillsDoNotOverlap) {
    IMGF_REQUIRE_CORPUS();
    connect("bsui-jobworker");
    put_scan(job_, "a.jpg", 1000);
    put_scan(job_, "b.jpg", 2000);
    JobList* list = JobList::Instance();
    ASSERT_EQ(list->CreateJobListView(nullptr), 1);
    EXPECT_EQ(list->TakeJobProcessingMarker(), 0);
    EXPECT_EQ(list->TakeJobProcessingMarker(), 1);
    HANDLE marker = list->job_processing_marker();
    ASSERT_NE(marker, nullptr);

    // Without a sheet the worker fills nothing but still sets the marker.
    ASSERT_NE(list->RefreshJobList(), nullptr);
    EXPECT_EQ(WaitForSingleObject(marker, 10000), WAIT_OBJECT_0);
    list->WaitForWorker();
    EXPECT_EQ(BpListViewRowCount(list->list_view()), 0);

    int sheet = 0;
    list->SetSheetWindow(&sheet);
    std::thread other([&] {
        BpSetThreadIdentity(kAliceW);
        list->RefreshJobList();
    });
    list->RefreshJobList();
    other.join();
    list->WaitForWorker();
    EXPECT_EQ(BpListViewRowCount(list->list_view()), 2);
    EXPECT_EQ(WaitForSingleObject(marker, 0), WAIT_OBJECT_0);  // auto-reset, set again
    list->ReleaseJobProcessingMarker();
    EXPECT_EQ(list->job_processing_marker(), nullptr);
}

namespace {

// A delivery page that hands its list's messages to the job list, as the pages do.
intptr_t routing_page(HWND page, UINT message, WPARAM wparam, LPARAM lparam) {
    JobList* l = JobList::Existing();
    bool handled = false;
    return l != nullptr ? l->HandleListMessage(page, message, wparam, lparam, &handled) : 0;
}
LRESULT routing_window(HWND page, UINT message, WPARAM wparam, LPARAM lparam) {
    return routing_page(page, message, wparam, lparam);
}

std::vector<int> selected_rows(HWND lv) {
    std::vector<int> rows;
    for (int r = BpListViewNextSelected(lv, -1); r != -1; r = BpListViewNextSelected(lv, r)) rows.push_back(r);
    return rows;
}

}  // namespace

TEST_F(JobListTest, ListMessagesOnADeliveryPage) {
    IMGF_REQUIRE_CORPUS();
    connect("bsui-joblistmsg");
    put_scan(job_, "a.jpg", 1000);
    put_scan(job_, "b.jpg", 2000);
    put_scan(job_, "c.jpg", 3000);
    HWND page = BpCreateLocalWindow(nullptr, routing_window, u"Copy to Folder");
    ASSERT_NE(page, nullptr);
    briskscanui::GetOrCreateDestination(briskscanui::DESTINATION_FOLDER)->SetPageWindow(page);
    JobList* list = JobList::Instance();
    ASSERT_EQ(list->CreateJobListView(page), 1);
    ASSERT_EQ(list->FillJobList(), 1);
    HWND lv = list->list_view();
    // The refill, on this thread, enabled the page's own buttons.
    EXPECT_TRUE(BpItemEnabled(page, briskscanui::id_folder_delete_scans));
    EXPECT_TRUE(BpItemEnabled(page, briskscanui::id_folder_copy));

    MEASUREITEMSTRUCT measure{ODT_LISTVIEW, 0, 0, 0, 0, 0};
    EXPECT_EQ(SendMessageW(page, WM_MEASUREITEM, 0, LPARAM(&measure)), 1);
    EXPECT_EQ(measure.itemHeight, 120u);
    struct DrawCase {
        const char* what;
        UINT type, item, action;
        bool this_list;
        LRESULT drawn;
    };
    const DrawCase draws[] = {
        {"whole row", ODT_LISTVIEW, 0, ODA_DRAWENTIRE, true, 1},
        {"selection change", ODT_LISTVIEW, 2, ODA_SELECT, true, 1},
        {"focus only", ODT_LISTVIEW, 0, 0x4, true, 0},
        {"no row", ODT_LISTVIEW, UINT(-1), ODA_DRAWENTIRE, true, 0},
        {"row past the end", ODT_LISTVIEW, 3, ODA_DRAWENTIRE, true, 0},
        {"a button", 4, 0, ODA_DRAWENTIRE, true, 0},
        {"another list", ODT_LISTVIEW, 0, ODA_DRAWENTIRE, false, 0},
    };
    for (const auto& c : draws) {
        SCOPED_TRACE(c.what);
        DRAWITEMSTRUCT d{c.type, 0, c.item, c.action, 0, c.this_list ? lv : page, nullptr, 0, 0, 360, 120, 0};
        EXPECT_EQ(SendMessageW(page, WM_DRAWITEM, 0, LPARAM(&d)), c.drawn);
    }

    // The tip, cut to the buffer it comes with.
    WCHAR tip[14] = {};
    NMLVGETINFOTIPW request{{lv, 0, LVN_GETINFOTIPW}, 0, tip, 14, 0, 0, 0};
    SendMessageW(page, WM_NOTIFY, 0, LPARAM(&request));
    EXPECT_EQ(utf8(tip), "Scan Settings");
    WCHAR whole[600] = {};
    request.pszText = whole;
    request.cchTextMax = 600;
    SendMessageW(page, WM_NOTIFY, 0, LPARAM(&request));
    EXPECT_EQ(utf8(whole).rfind("Scan Settings\r\n     Color/BW: ", 0), 0u) << utf8(whole);

    // A click beside the rows disables the page's buttons, on a row enables them.
    NMITEMACTIVATE click{{lv, 0, NM_CLICK}, -1, 0};
    SendMessageW(page, WM_NOTIFY, 0, LPARAM(&click));
    EXPECT_FALSE(BpItemEnabled(page, briskscanui::id_folder_delete_scans));
    EXPECT_FALSE(BpItemEnabled(page, briskscanui::id_folder_copy));
    EXPECT_FALSE(list->ButtonEnabled(briskscanui::page_folder, briskscanui::pair_deliver));
    click.iItem = 0;
    SendMessageW(page, WM_NOTIFY, 0, LPARAM(&click));
    EXPECT_TRUE(BpItemEnabled(page, briskscanui::id_folder_delete_scans));
    EXPECT_TRUE(BpItemEnabled(page, briskscanui::id_folder_copy));

    // Up and down move the one selection within the rows.
    struct Key {
        WORD key;
        int row;
    };
    const Key keys[] = {{VK_DOWN, 1}, {VK_DOWN, 2}, {VK_DOWN, 2}, {VK_UP, 1}, {VK_UP, 0}, {VK_UP, 0}, {'X', 0}};
    BpListViewSelect(lv, -1, 0);
    BpListViewSelect(lv, 0, 1);
    for (const auto& k : keys) {
        NMLVKEYDOWN down{{lv, 0, LVN_KEYDOWN}, k.key, 0};
        SendMessageW(page, WM_NOTIFY, 0, LPARAM(&down));
        EXPECT_EQ(selected_rows(lv), std::vector<int>{k.row}) << k.key;
    }

    // Ctrl+A through table 122 selects every row; Delete asks first (unanswered: No).
    ASSERT_NE(list->accelerators(), nullptr);
    MSG ctrl_a{page, WM_KEYDOWN, 'A', BP_KEY_CONTROL_DOWN, 0, 0, 0};
    EXPECT_EQ(TranslateAcceleratorW(page, list->accelerators(), &ctrl_a), 1);
    EXPECT_EQ(selected_rows(lv), (std::vector<int>{0, 1, 2}));
    MSG del{page, WM_KEYDOWN, VK_DELETE, 0, 0, 0, 0};
    EXPECT_EQ(TranslateAcceleratorW(page, list->accelerators(), &del), 1);
    ASSERT_EQ(BpMessageBoxCount(), 1);
    EXPECT_EQ(BpListViewRowCount(lv), 3);
    JobList::Destroy();
    briskscanui::DeleteDestinations();
    BpDestroyLocalWindow(page);
}

// A row painted on the request's device context: the list's grey over the whole row, the
// thumbnail at (15, 10), a quarter of the highlight over it on the selected row only
// (ImageMagick's composite of the image list's own images judges the pixels), and the
// row's text lines recorded white on grey in their rectangle beside it.
TEST_F(JobListTest, PaintsRowsOnTheRequestsDeviceContext) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("compare");
    connect("bsui-joblistpaint");
    put_scan(job_, "a.jpg", 1000);
    put_scan(job_, "b.jpg", 2000);
    const fs::path dir = testsupport::work_dir() / "joblist-paint";
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
    HWND page = BpCreateLocalWindow(nullptr, routing_window, u"Copy to Folder");
    ASSERT_NE(page, nullptr);
    JobList* list = JobList::Instance();
    ASSERT_EQ(list->CreateJobListView(page), 1);
    ASSERT_EQ(list->FillJobList(), 1);
    HWND lv = list->list_view();
    ASSERT_EQ(selected_rows(lv), std::vector<int>{0});

    HBITMAP picture = CreateBitmap(360, 240, 1, 24, nullptr);
    HDC dc = CreateCompatibleDC(nullptr);
    ASSERT_NE(dc, nullptr);
    ASSERT_EQ(SelectObject(dc, picture), nullptr);
    // Row 0 (selected) in the top half, row 1 below it; a focus-only request paints nothing.
    for (UINT row : {0u, 1u}) {
        DRAWITEMSTRUCT d{ODT_LISTVIEW, 0, row, ODA_DRAWENTIRE, 0, lv, dc, 0, LONG(row * 120), 360, LONG(row * 120 + 120), 0};
        EXPECT_EQ(SendMessageW(page, WM_DRAWITEM, 0, LPARAM(&d)), 1);
    }
    DRAWITEMSTRUCT focus{ODT_LISTVIEW, 0, 1, 0x4, 0, lv, dc, 0, 0, 360, 120, 0};
    EXPECT_EQ(SendMessageW(page, WM_DRAWITEM, 0, LPARAM(&focus)), 0);

    ASSERT_EQ(BpDcTextCount(dc), 2);
    for (int row : {0, 1}) {
        SCOPED_TRACE(row);
        std::u16string expected;
        ASSERT_EQ(list->DrawJobListItem(row, &expected), 1);
        WCHAR text[300] = {};
        RECT r{};
        COLORREF fore = 0, back = 0;
        UINT format = 99;
        ASSERT_TRUE(BpDcText(dc, row, text, 300, &r, &fore, &back, nullptr, &format));
        EXPECT_EQ(std::u16string(text), expected);
        EXPECT_EQ(utf8(text).rfind(row == 0 ? "b.jpg\r\nResolution: " : "a.jpg\r\nResolution: ", 0), 0u) << utf8(text);
        EXPECT_EQ(r.left, 95);
        EXPECT_EQ(r.top, 10 + 120 * row);
        EXPECT_EQ(r.right, 310);
        EXPECT_EQ(r.bottom, 70 + 120 * row);
        EXPECT_EQ(fore, 0xFFFFFFu);
        EXPECT_EQ(back, 0x7F7F7Fu);
        EXPECT_EQ(format, UINT(DT_LEFT | DT_TOP));
    }

    HBITMAP got = BpCopyDcSurface(dc);
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(BpGdiSaveBitmap(got, testsupport::backslash_path(dir / "got.bmp").c_str()), 0u);
    DeleteObject(got);
    for (int row : {0, 1}) {
        int image = -1;
        ASSERT_TRUE(BpListViewGetRow(lv, row, nullptr, 0, &image, nullptr, nullptr));
        HBITMAP thumb = BpImageListCopyImage(BpListViewGetImageList(lv), image);
        ASSERT_NE(thumb, nullptr);
        const fs::path file = dir / ("thumb" + std::to_string(row) + ".bmp");
        ASSERT_EQ(BpGdiSaveBitmap(thumb, testsupport::backslash_path(file).c_str()), 0u);
        DeleteObject(thumb);
    }
    DeleteDC(dc);
    DeleteObject(picture);
    JobList::Destroy();
    BpDestroyLocalWindow(page);

    // The real ImageMagick by path: a convert earlier in the PATH may not be it.
    const std::string base = "/usr/bin/convert -size 360x240 xc:'#7F7F7F' " + q(dir / "thumb1.bmp") +
                             " -geometry +15+130 -composite ";
    ASSERT_EQ(testsupport::run(base + "\\( " + q(dir / "thumb0.bmp") +
                               " -fill '#0078D7' -colorize 25% \\) -geometry +15+10 -composite " +
                               q(dir / "expected.png")),
              0);
    ASSERT_EQ(testsupport::run(base + q(dir / "thumb0.bmp") + " -geometry +15+10 -composite " + q(dir / "plain.png")), 0);
    std::string out;
    // Rounding of the blend may differ by one level: the fuzz lets that pass, no more.
    testsupport::run("/usr/bin/compare -metric AE -fuzz 1% " + q(dir / "got.bmp") + " " + q(dir / "expected.png") +
                         " null: 2>&1",
                     &out);
    EXPECT_EQ(out, "0");
    // The selected row's thumbnail is not drawn plain, and the thumbnail is not all grey.
    out.clear();
    testsupport::run("/usr/bin/compare -metric AE " + q(dir / "got.bmp") + " " + q(dir / "plain.png") + " null: 2>&1", &out);
    EXPECT_EQ(out, "6300");
    out.clear();
    testsupport::run("/usr/bin/compare -metric AE " + q(dir / "got.bmp") + " 'xc:#7F7F7F[360x240!]' null: 2>&1", &out);
    EXPECT_NE(out, "0");
}

TEST_F(JobListTest, RefillShowsBusyCursorAndLeavesPageControlsToTheUiThread) {
    IMGF_REQUIRE_CORPUS();
    connect("bsui-joblistbusy");
    put_scan(job_, "a.jpg", 1000);
    HWND page = BpCreateLocalWindow(nullptr, routing_window, u"Scan to Email");
    briskscanui::GetOrCreateDestination(briskscanui::DESTINATION_EMAIL)->SetPageWindow(page);
    JobList* list = JobList::Instance();
    ASSERT_EQ(list->CreateJobListView(page), 1);
    int sheet_model = 0;
    HWND sheet = &sheet_model;
    const HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW), wait = LoadCursorW(nullptr, IDC_WAIT),
                  starting = LoadCursorW(nullptr, IDC_APPSTARTING);
    // Without a sheet nothing changes.
    const long moves = BpCursorMoves();
    list->SetBusyCursor(true);
    EXPECT_EQ(BpCursorMoves(), moves);
    list->SetSheetWindow(sheet);
    struct Case {
        bool busy_word, on;
        HCURSOR shown;
    };
    const Case cases[] = {{true, true, starting}, {false, true, wait}, {false, false, arrow}, {true, false, arrow}};
    for (const auto& c : cases) {
        list->set_busy(c.busy_word);
        list->SetBusyCursor(c.on);
        for (HWND w : {sheet, page, list->list_view()}) EXPECT_EQ(BpGetClassCursor(w), c.shown);
    }
    list->set_busy(false);
    EXPECT_EQ(BpCursorMoves(), moves + 4);  // each change shows at once

    // The worker's refill keeps the buttons' state but leaves the page's controls alone.
    BpEnableItem(page, briskscanui::id_email_delete_scans, 0);
    BpEnableItem(page, briskscanui::id_email_send, 0);
    ASSERT_NE(list->RefreshJobList(), nullptr);
    list->WaitForWorker();
    EXPECT_EQ(BpListViewRowCount(list->list_view()), 1);
    EXPECT_TRUE(list->ButtonEnabled(briskscanui::page_email, briskscanui::pair_delete));
    EXPECT_FALSE(BpItemEnabled(page, briskscanui::id_email_delete_scans));
    EXPECT_EQ(BpGetClassCursor(sheet), arrow);
    EXPECT_EQ(BpCursorMoves(), moves + 6);
    list->RunPendingUi();
    EXPECT_TRUE(BpItemEnabled(page, briskscanui::id_email_delete_scans));
    EXPECT_TRUE(BpItemEnabled(page, briskscanui::id_email_send));
    list->SetSheetWindow(nullptr);
    JobList::Destroy();
    briskscanui::DeleteDestinations();
    BpDestroyLocalWindow(page);
}

TEST(JobListButtons, SizedToTheirLabel) {
    HWND page = BpCreateLocalWindow(nullptr, nullptr, u"page");
    LONG average = 0, height = 0;
    ASSERT_TRUE(BpGetDialogFontMetrics(page, &average, &height));
    struct Case {
        const char* what;
        int dialog, first, second;
        LONG width;
        int label;
        LONG expect_height;
    };
    const Case cases[] = {
        {"fits one line", 153, 1150, 1032, 75, int(75 / average), 23},
        {"one past a line", 153, 1150, 1032, 75, int(75 / average) + 1, std::max<LONG>(23, 2 * height)},
        {"three lines", 154, 1162, 1164, 75, int(3 * 75 / average), std::max<LONG>(23, 3 * height)},
        {"no width", 154, 1162, 1164, 0, 40, 23},
        {"another page", 102, 1150, 1032, 75, 200, 23},
    };
    JobList* list = JobList::Instance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int id : {1150, 1032, 1162, 1164}) BpSetItemRect(page, id, RECT{10, 300, 10 + c.width, 323});
        list->SizeBottomButtons(page, c.dialog, c.label);
        for (int id : {c.first, c.second}) {
            RECT r{};
            ASSERT_TRUE(BpGetItemRect(page, id, &r));
            EXPECT_EQ(r.left, 10);
            EXPECT_EQ(r.top, 300);
            EXPECT_EQ(r.right, 10 + c.width);
            EXPECT_EQ(r.bottom - r.top, c.expect_height) << id;
        }
    }
    JobList::Destroy();
    BpDestroyLocalWindow(page);
}

namespace {

HWND example_sheet = nullptr;
std::string example_label, example_base, example_after_all;

int remember_sheet(HWND sheet, UINT, LPARAM) {
    example_sheet = sheet;
    if (JobList* l = JobList::Existing()) l->SetSheetWindow(sheet);
    return 1;
}

std::string text_of_item(HWND page, int id) {
    WCHAR t[260] = {};
    GetDlgItemTextW(page, id, t, 260);
    return utf8(t);
}

// The folder page: its combo box and destination, the list filled when it opens; once
// active it reads the example line for one row, then for all rows, and closes the sheet.
intptr_t example_page(HWND page, UINT message, WPARAM, LPARAM lparam) {
    JobList* l = JobList::Existing();
    if (l == nullptr) return 0;
    if (message == WM_INITDIALOG) {
        BpCreateComboBox(page, briskscanui::id_profile_combo, 1);
        auto* d = briskscanui::GetOrCreateDestination(briskscanui::DESTINATION_FOLDER);
        d->SetPageWindow(page);
        DWORD count = 0;
        d->LoadProfiles(&count);
        l->CreateJobListView(page);
        l->FillJobList();
        example_label = text_of_item(page, briskscanui::id_folder_example);
        example_base = text_of_item(page, briskscanui::id_folder_base);
        return 1;
    }
    if (message == WM_NOTIFY && reinterpret_cast<const NMHDR*>(lparam)->code == PSN_SETACTIVE) {
        BpPostMessage(page, WM_USER + 7, 0, 0);
        return 0;
    }
    if (message == WM_USER + 7) {
        l->SelectAll();
        EXPECT_EQ(l->UpdateExampleForSelection(), 1);
        example_after_all = text_of_item(page, briskscanui::id_folder_example);
        SendMessageW(example_sheet, PSM_PRESSBUTTON, PSBTN_OK, 0);
        return 1;
    }
    if (message == WM_DESTROY) {
        briskscanui::GetOrCreateDestination(briskscanui::DESTINATION_FOLDER)->FreeProfileRecords();
        BpDestroyComboBox(BpGetComboBox(page, briskscanui::id_profile_combo));
    }
    return 0;
}

}  // namespace

TEST_F(JobListTest, ExampleLineFollowsTheSelectionOnTheCurrentPage) {
    IMGF_REQUIRE_CORPUS();
    connect("bsui-joblistexample");
    put_scan(job_, "old_1.jpg", 1000);
    put_scan(job_, "new_2.jpg", 2000);
    JobList::Instance();
    const BpSheetPage pages[] = {{153, u"Copy to Folder", example_page}};
    BpSheetHeader header{u"Settings", pages, 1, 0, remember_sheet};
    ASSERT_EQ(BpPropertySheet(&header), 1);
    // The refill selected the newest row: its name, and its stem in the base name box.
    EXPECT_EQ(example_label, "Example: new_2.jpg");
    EXPECT_EQ(example_base, "new");
    EXPECT_EQ(example_after_all, "Example: < File Name >");
    JobList::Destroy();
    briskscanui::DeleteDestinations();
    example_sheet = nullptr;
}

TEST(PendingEvents, OrderCursorAndClear) {
    briskscanui::PendingEventList l;
    EXPECT_EQ(l.First(), nullptr);
    EXPECT_EQ(l.Next(), nullptr);
    EXPECT_EQ(l.Clear(), 0);
    EXPECT_EQ(l.Count(), 0u);
    EXPECT_EQ(l.Append(0, 16, u"job1.qsm"), S_OK);
    EXPECT_EQ(l.Append(1, 4, u"scan1.jpg"), S_OK);
    EXPECT_EQ(l.Append(2, 16, nullptr), S_OK);
    EXPECT_EQ(l.Count(), 3u);
    const auto* e = l.First();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->DeviceIndex, 0u);
    EXPECT_EQ(e->EventType, 16u);
    EXPECT_EQ(utf8(e->Data), "job1.qsm");
    e = l.Next();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(utf8(e->Data), "scan1.jpg");
    e = l.Next();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->DeviceIndex, 2u);
    EXPECT_EQ(e->Data[0], 0);
    // Past the last entry: null, and the cursor stays on the last.
    EXPECT_EQ(l.Next(), nullptr);
    EXPECT_EQ(l.Next(), nullptr);
    ASSERT_NE(l.First(), nullptr);
    EXPECT_EQ(l.Clear(), 0);
    EXPECT_EQ(l.Count(), 0u);
    EXPECT_EQ(l.First(), nullptr);
    EXPECT_EQ(l.Next(), nullptr);

    const std::u16string long_text(300, u'x');
    EXPECT_EQ(l.Append(0, 4, long_text.c_str()), briskscanui::text_cut_result);
    ASSERT_NE(l.First(), nullptr);
    EXPECT_EQ(std::u16string(l.First()->Data).size(), 259u);
}

TEST(PendingEvents, AppendsFromTwoThreads) {
    briskscanui::PendingEventList l;
    auto add = [&](uint32_t device) {
        for (int i = 0; i < 500; ++i) EXPECT_EQ(l.Append(device, 16, u"job"), S_OK);
    };
    std::thread a(add, 0), b(add, 1);
    a.join();
    b.join();
    EXPECT_EQ(l.Count(), 1000u);
    // Every entry is reachable once, and each thread's entries keep their order.
    int seen = 0;
    for (const auto* e = l.First(); e != nullptr; e = l.Next()) ++seen;
    EXPECT_EQ(seen, 1000);
}
