// The source's item list window through DS_Entry in this process, over the installed
// devlink: what it lists and how, its buttons, deletions, the tick that follows walk-up
// jobs and tells a resident quick-scan program (a stand-in process), tips, help, and the
// progress window's Cancel.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "bpcontrols.h"
#include "globalmem.h"
#include "itemtime.h"
#include "machine.h"
#include "twainsource.h"

extern char** environ;

using namespace clienttest;
using namespace twainsrc;

namespace {

const DeviceSpec kOne = {"0001", "Orvel Copperline/Pro TWAIN Scanner", "Scanner R"};

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// A machine where alice has two scans of different times and bob one, and the source
// attached, opened and enabled with its interface.
struct UiMachine {
    explicit UiMachine(const std::string& name, bool single = false) : m(name, {kOne}) {
        docs = m.filing("0001") / "alice_OrvelPC" / "Documents";
        add_scan(docs / "job1.qsm" / "older.tif", kAlice, 1700000000);
        add_scan(docs / "job2.qsm" / "newer.tif", kAlice, 1700003600);
        add_scan(m.filing("0001") / "bob_OrvelPC" / "Documents" / "job3.qsm" / "bobs.tif", kBob, 1700007200);
        EXPECT_TRUE(Attach());
        app.Id = 1;
        std::strncpy(app.ProductName, "uitest", sizeof app.ProductName - 1);
        EXPECT_EQ(Dispatch(&app, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &ds), TWRC_SUCCESS);
        if (single) {
            HGLOBAL h = BpGlobalAllocHandle(GHND, sizeof(TW_ONEVALUE));
            auto* one = static_cast<TW_ONEVALUE*>(GlobalLock(h));
            one->ItemType = TWTY_INT16;
            one->Item = 1;
            GlobalUnlock(h);
            TW_CAPABILITY cap{CAP_XFERCOUNT, TWON_ONEVALUE, h};
            EXPECT_EQ(Dispatch(&app, DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap), TWRC_SUCCESS);
            BpGlobalFreeHandle(h);
        }
        TW_USERINTERFACE ui{1, 0, nullptr};
        EXPECT_EQ(Dispatch(&app, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
    }
    ~UiMachine() {
        TW_USERINTERFACE ui{1, 0, nullptr};
        if (Source() != nullptr && Source()->state() >= 6) {
            TW_PENDINGXFERS p{};
            Dispatch(&app, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &p);
        }
        Dispatch(&app, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
        Dispatch(&app, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &ds);
        Detach();
    }
    void add_scan(const fs::path& file, const std::string& owner, int64_t seconds) {
        fs::create_directories(file.parent_path());
        EXPECT_EQ(testsupport::run("convert -size 64x48 xc:white -fill black -draw 'rectangle 8,8 40,30' -type bilevel -compress group4 " +
                                   q(file)),
                  0);
        set_owner(file, owner);
        EXPECT_TRUE(BpSetFileCreationTime(testsupport::backslash_path(file).c_str(), seconds));
    }
    TwainUi& ui() { return *TwainUi::Instance(false); }
    std::string name_of(uint32_t param) {
        return utf8(static_cast<StoredItem*>(CSTIScanner::Instance(false)->item_list()->items[param])->bstrItemName);
    }
    // Ticks as the timer would until the list refreshes once more, for at most ms.
    bool ticks_refresh(int ms) {
        const size_t before = ui().refreshes();
        for (int t = 0; t < ms && ui().refreshes() == before; t += 100) {
            ui().Tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return ui().refreshes() > before;
    }
    void end_job(const std::string& name) {
        fs::create_directories(docs / (name + ".lck"));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        fs::remove(docs / (name + ".lck"));
    }

    Machine m;
    fs::path docs;
    TW_IDENTITY app{}, ds{};
};

std::string text(const std::u16string& s) { return utf8(s.c_str()); }

}  // namespace

// Only alice's own scans, newest first, each labelled with its time as month/day/year and
// time of day; the buttons wait for a selection; the timer ticks every 500 ms.
TEST(TwainUiList, OwnScansNewestFirst) {
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_JUDGE("setfattr");
    UiMachine u("twain-ui-list");
    TwainUi& ui = u.ui();
    ASSERT_EQ(ui.items().size(), 2u);
    EXPECT_EQ(u.name_of(ui.items()[0].param), "newer.tif");
    EXPECT_EQ(u.name_of(ui.items()[1].param), "older.tif");
    for (const auto& item : ui.items()) {
        int mo = 0, d = 0, y = 0, h = 0, mi = 0, s = 0;
        char tail = 0;
        EXPECT_EQ(std::sscanf(text(item.label).c_str(), "%d/%d/%d %d:%d:%d%c", &mo, &d, &y, &h, &mi, &s, &tail), 6)
            << text(item.label);
        EXPECT_EQ(y, 2023);
    }
    EXPECT_EQ(text(ui.status()), " ");
    EXPECT_EQ(ImageList_GetImageCount(ui.image_list()), 2);
    EXPECT_EQ(ui.timer_interval_ms(), 500u);
    EXPECT_FALSE(ui.retrieve_enabled());
    ui.Notify(ListNote::Click, -1);
    EXPECT_FALSE(ui.delete_enabled());
    ui.Select(0, false);
    ui.Select(1, true);
    ui.Notify(ListNote::Click, 1);
    EXPECT_TRUE(ui.retrieve_enabled() && ui.delete_enabled());
    EXPECT_TRUE(ui.items()[0].selected && ui.items()[1].selected);
    // Help opens the family's file at context 61000.
    ui.Command(id_help);
    ASSERT_FALSE(Source()->resources().help_calls().empty());
    EXPECT_EQ(Source()->resources().help_calls().back().context, help_context);
    EXPECT_TRUE(ui.help_opened());
}

// With CAP_XFERCOUNT 1 the list takes one selection only, also through select-all.
TEST(TwainUiList, SingleSelection) {
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_JUDGE("setfattr");
    UiMachine u("twain-ui-single", true);
    TwainUi& ui = u.ui();
    ASSERT_EQ(ui.items().size(), 2u);
    EXPECT_TRUE(ui.single_selection());
    ui.Select(0, false);
    ui.Select(1, true);
    EXPECT_FALSE(ui.items()[0].selected);
    EXPECT_TRUE(ui.items()[1].selected);
    ui.Command(cmd_select_all);
    EXPECT_EQ(int(ui.items()[0].selected) + int(ui.items()[1].selected), 1);
}

// Deletion asks first; No keeps everything. Yes deletes the scan on the device, and the
// device's report of it does not refresh the list; a scan that cannot be deleted (gone
// already) keeps its item. A deletion from elsewhere refreshes the list, and once the
// list is empty its status says so.
TEST(TwainUiList, Deletions) {
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_JUDGE("setfattr");
    UiMachine u("twain-ui-delete");
    TwainUi& ui = u.ui();
    ASSERT_EQ(ui.items().size(), 2u);
    ui.Select(0, false);
    BpResetMessageBoxes();
    BpQueueMessageBoxAnswer(IDNO);
    ui.Command(id_delete);
    ASSERT_EQ(BpMessageBoxCount(), 1);
    WCHAR asked[128] = {}, caption[64] = {};
    UINT type = 0;
    ASSERT_TRUE(BpMessageBoxShown(0, asked, 128, caption, 64, &type));
    EXPECT_EQ(text(asked), "Are you sure you want to delete the selected image(s)?");
    EXPECT_EQ(text(caption), "Confirm Image Delete");
    EXPECT_EQ(type, MB_YESNO | MB_ICONQUESTION);
    EXPECT_EQ(ui.items().size(), 2u);
    EXPECT_TRUE(fs::exists(u.docs / "job2.qsm" / "newer.tif"));

    BpQueueMessageBoxAnswer(IDYES);
    ui.Command(cmd_delete);
    EXPECT_EQ(ui.items().size(), 1u);
    EXPECT_FALSE(fs::exists(u.docs / "job2.qsm" / "newer.tif"));
    EXPECT_FALSE(u.ticks_refresh(1500));

    // The remaining job vanishes behind the list's back: its deletion fails, the item stays.
    fs::remove_all(u.docs / "job1.qsm");
    ui.Select(0, false);
    BpQueueMessageBoxAnswer(IDYES);
    ui.Command(id_delete);
    EXPECT_EQ(ui.items().size(), 1u);
    EXPECT_FALSE(ui.items()[0].selected);
    // That removal was the device's news, not this window's: the list refreshes, empty now.
    EXPECT_TRUE(u.ticks_refresh(5000));
    EXPECT_TRUE(ui.items().empty());
    EXPECT_EQ(text(ui.status()), "No image found in the folder");
}

// A walk-up job that ends while the source waits in state 5 refreshes the list and tells
// the resident quick-scan program (WM_USER+4, both parameters 0); in state 6 it does
// neither.
TEST(TwainUiList, JobEndRefreshesAndNotifiesQuickScan) {
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_JUDGE("setfattr");
    UiMachine u("twain-ui-jobs");
    const fs::path record = u.m.dir / "quickscan.txt";
    std::string path = QUICKSCAN_STANDIN_PATH, arg = record.string();
    char* argv[] = {path.data(), arg.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    for (int t = 0; t < 5000 && !fs::exists(record); t += 20) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(record));

    u.end_job("job7");
    EXPECT_TRUE(u.ticks_refresh(5000));
    std::string got;
    for (int t = 0; t < 3000 && got.empty(); t += 50) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::ifstream in(record);
        std::getline(in, got);
    }
    EXPECT_EQ(got, "message=0x404 wparam=0 lparam=0");

    // Retrieve puts the source in state 6: a job that ends now changes nothing.
    u.ui().Select(0, false);
    u.ui().Command(id_retrieve);
    ASSERT_EQ(Source()->state(), 6);
    u.end_job("job8");
    EXPECT_FALSE(u.ticks_refresh(2000));
    kill(pid, SIGTERM);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    std::ifstream in(record);
    size_t lines = 0;
    for (std::string l; std::getline(in, l);) ++lines;
    EXPECT_EQ(lines, 1u);
}

// Cancel in the progress window: the native transfer answers TWRC_CANCEL and leaves no
// block; the next Retrieve clears the Cancel, and its transfer is done.
TEST(TwainUiList, CancelThenRetrieveAgain) {
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_JUDGE("setfattr");
    UiMachine u("twain-ui-cancel");
    TwainUi& ui = u.ui();
    ui.Select(0, false);
    ui.Command(id_retrieve);
    ASSERT_EQ(Source()->state(), 6);
    const long handles = BpGlobalLiveHandles();
    TransferProgress::Instance(false)->presses().Post(id_progress_cancel);
    TW_HANDLE block = nullptr;
    EXPECT_EQ(Dispatch(&u.app, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &block), TWRC_CANCEL);
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(BpGlobalLiveHandles(), handles);
    TW_PENDINGXFERS p{};
    EXPECT_EQ(Dispatch(&u.app, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &p), TWRC_SUCCESS);
    EXPECT_EQ(p.Count, 0);
    ASSERT_EQ(Source()->state(), 5);
    ui.Select(0, false);
    ui.Command(id_retrieve);
    EXPECT_EQ(Dispatch(&u.app, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &block), TWRC_XFERDONE);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(text(TransferProgress::Instance(false)->page_text()), "Transferring Page 1 of Total 1 Page(s)");
    EXPECT_EQ(BpGlobalLiveHandles(), handles + 1);
    BpGlobalFreeHandle(block);
    EXPECT_TRUE(ui.transfer_completed);
}

// The tip of an item, from a list made here: a 24-bit 300 dpi scan of two pages and
// 3 MB, and the colour texts and dpi of the other codes.
TEST(TwainUiTip, Text) {
    const std::u16string format = u"Filename: %s\r\nColorMode: %s\r\nResolution: %d dpi\r\nPages: %d  \r\nSize: %f  MB";
    EXPECT_EQ(text(FormatItemTip(format, u"scan.jpg", u"Color", DpiOfTipCode(2), 2, 3145728 / 1048576.0)),
              "Filename: scan.jpg\r\nColorMode: Color\r\nResolution: 300 dpi\r\nPages: 2  \r\nSize: 3.000000  MB");
    // A text with other conversions than the five fills only those, in order.
    EXPECT_EQ(text(FormatItemTip(u"%n%s %x %s %d %d %f %s", u"a", u"b", 1, 2, 0.5)), "%na %x b 1 2 0.500000 %s");
    const struct {
        int32_t code, dpi;
    } dpis[] = {{1, 200}, {2, 300}, {3, 400}, {4, 600}, {5, 150}, {6, 72}, {0, 100}, {9, 100}};
    for (const auto& d : dpis) EXPECT_EQ(DpiOfTipCode(d.code), d.dpi) << d.code;
}

// The list's order: the later of two times sorts first; a missing or impossible time
// compares equal to anything.
TEST(ItemOrder, NewestFirst) {
    using T = std::array<uint16_t, 8>;  // year, month, weekday, day, hour, minute, second, ms
    const T base{2024, 2, 4, 29, 10, 30, 0, 0};
    struct Case {
        const char* what;
        T other;
        int expect;  // CompareItemsByTime(base, other)
    } cases[] = {
        {"the same time", base, 0},
        {"a millisecond earlier", {2024, 2, 4, 29, 10, 29, 59, 999}, -1},
        {"a millisecond later", {2024, 2, 4, 29, 10, 30, 0, 1}, 1},
        {"a year earlier, later in its year", {2023, 12, 0, 31, 23, 59, 59, 0}, -1},
        {"the next century", {2100, 1, 5, 1, 0, 0, 0, 0}, 1},
        {"no 29 February in 2023", {2023, 2, 3, 29, 0, 0, 0, 0}, 0},
        {"month 13", {2024, 13, 0, 1, 0, 0, 0, 0}, 0},
        {"hour 24", {2024, 2, 4, 29, 24, 0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sticlient::CompareItemsByTime(base.data(), c.other.data()), c.expect);
        EXPECT_EQ(sticlient::CompareItemsByTime(c.other.data(), base.data()), -c.expect);
    }
    EXPECT_EQ(sticlient::CompareItemsByTime(nullptr, base.data()), 0);
}

namespace {

// A REG_DWORD of "SOFTWARE\Orvel\Orvel_Scan_Utility" under root, or -1 when absent.
int64_t ui_flag(HKEY root, const char16_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, u"SOFTWARE\\Orvel\\Orvel_Scan_Utility", KEY_READ, &key) != ERROR_SUCCESS) return -1;
    DWORD type = 0, value = 0, bytes = sizeof value;
    const LONG e = RegQueryValueExW(key, name, &type, reinterpret_cast<uint8_t*>(&value), &bytes);
    RegCloseKey(key);
    return e == ERROR_SUCCESS && type == REG_DWORD ? int64_t(value) : -1;
}
int64_t user_flag(const char16_t* name) {
    HKEY root = nullptr;
    if (BpRegOpenCurrentUser(&root) != ERROR_SUCCESS) return -1;
    const int64_t v = ui_flag(root, name);
    RegCloseKey(root);
    return v;
}

std::string control_text(HWND w, int id) {
    WCHAR t[256] = {};
    GetDlgItemTextW(w, id, t, 256);
    return utf8(t);
}

TW_UINT16 process_event(UiMachine& u, MSG m) {
    TW_EVENT e{&m, 0};
    return Dispatch(&u.app, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &e);
}

}  // namespace

// The window as the user sees it: dialog 101 with its caption and button texts, centred on
// the desktop, the logo drawn with its green transparent, the thumbnails in a 70 x 90 image
// list; a refresh shows the wait cursor, then the arrow, and runs the listing's bar over the
// device's items back to 0. The flags that tell the quick-scan program are the user's own.
TEST(TwainUiWindow, ShownOnTheModels) {
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_JUDGE("setfattr");
    BpSetDesktopRect(RECT{100, 20, 1380, 1044});
    std::optional<UiMachine> u;
    u.emplace("twain-ui-window");
    TwainUi& ui = u->ui();
    HWND w = ui.window();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(BpDialogTemplateId(w), 101);
    WCHAR caption[64] = {};
    GetWindowTextW(w, caption, 64);
    EXPECT_EQ(text(caption), "Orvel Scan Utility");
    const std::map<int, std::string> buttons = {{1001, "Retrieve"}, {1002, "Delete"},  {1000, "Cancel"},
                                                {1003, "Refresh"},  {1004, "Help"},    {1005, "About..."}};
    for (const auto& [id, label] : buttons) EXPECT_EQ(control_text(w, id), label) << id;
    RECT r{};
    ASSERT_TRUE(GetWindowRect(w, &r));
    const LONG width = r.right - r.left, height = r.bottom - r.top;
    EXPECT_EQ(r.left, 100 + (1280 - width) / 2);
    EXPECT_EQ(r.top, 20 + (1024 - height) / 2);

    // The logo: its blue mark at the centre of its place holder, the surface left as it was
    // where the logo is green.
    RECT logo{};
    ASSERT_TRUE(BpGetItemRect(w, int(id_logo), &logo));
    HBITMAP surface = BpCopyWindowSurface(w);
    ASSERT_NE(surface, nullptr);
    BITMAP bm{};
    ASSERT_EQ(GetObjectW(surface, sizeof bm, &bm), int(sizeof bm));
    std::vector<uint8_t> px(size_t(bm.bmWidthBytes) * size_t(bm.bmHeight));
    ASSERT_EQ(GetBitmapBits(surface, LONG(px.size()), px.data()), LONG(px.size()));
    auto pixel = [&](LONG x, LONG y) { return px.data() + size_t(bm.bmHeight - 1 - y) * size_t(bm.bmWidthBytes) + size_t(x) * 3; };
    const uint8_t* mark = pixel((logo.left + logo.right) / 2, (logo.top + logo.bottom) / 2);
    EXPECT_TRUE(mark[0] == 0x80 && mark[1] == 0x20 && mark[2] == 0x10);
    const uint8_t* corner = pixel(logo.left, logo.top);
    EXPECT_TRUE(corner[0] == 240 && corner[1] == 240 && corner[2] == 240) << "the green field is transparent";
    DeleteObject(surface);

    ASSERT_EQ(ImageList_GetImageCount(ui.image_list()), 2);
    EXPECT_EQ(BpListViewGetImageList(ui.list_view()), ui.image_list());
    for (int i = 0; i < 2; ++i) {
        HBITMAP image = BpImageListCopyImage(ui.image_list(), i);
        ASSERT_EQ(GetObjectW(image, sizeof bm, &bm), int(sizeof bm));
        EXPECT_EQ(bm.bmWidth, 70);
        EXPECT_EQ(bm.bmHeight, 90);
        DeleteObject(image);
    }

    HCURSOR wait = LoadCursorW(nullptr, IDC_WAIT), arrow = LoadCursorW(nullptr, IDC_ARROW);
    const long waits = BpCursorSetCount(wait), arrows = BpCursorSetCount(arrow);
    ui.Command(id_refresh);
    EXPECT_EQ(BpCursorSetCount(wait), waits + 1);
    EXPECT_EQ(BpCursorSetCount(arrow), arrows + 1);
    EXPECT_EQ(BpCurrentCursor(), arrow);
    int low = -1, high = -1, position = -1;
    long steps = 0;
    ASSERT_TRUE(BpProgressGet(w, int(id_listing_bar), &low, &high, &position, &steps));
    EXPECT_EQ(low, 0);
    ASSERT_NE(CSTIScanner::Instance(false)->item_list(), nullptr);
    EXPECT_EQ(uint32_t(high), CSTIScanner::Instance(false)->item_list()->count)
        << "the range is every item of the device's list, bob's too";
    EXPECT_GT(high, 2);
    EXPECT_EQ(position, 0);
    EXPECT_GE(steps, 2);

    // Per user, where the quick-scan program reads them; nothing under the machine's key.
    EXPECT_EQ(user_flag(u"UIOpen"), 1);
    EXPECT_EQ(user_flag(u"TwainUIOpen"), 1);
    EXPECT_EQ(ui_flag(HKEY_LOCAL_MACHINE, u"TwainUIOpen"), -1);
    EXPECT_EQ(ui_flag(HKEY_LOCAL_MACHINE, u"UIOpen"), -1);
    TW_USERINTERFACE off{1, 0, nullptr};
    ASSERT_EQ(Dispatch(&u->app, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &off), TWRC_SUCCESS);
    EXPECT_EQ(ui.window(), nullptr);
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(user_flag(u"UIOpen"), 0);
    EXPECT_EQ(user_flag(u"TwainUIOpen"), 0);
    BpSetDesktopRect(RECT{0, 0, 1024, 768});
    u.reset();
}

// The list's tick is a 500 ms timer of its dialog that runs in MSG_PROCESSEVENT: a job that
// ended is taken at the first event after the period, never before.
TEST(TwainUiWindow, TickRunsOnTheDialogTimer) {
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_JUDGE("setfattr");
    UiMachine u("twain-ui-timer");
    HWND w = u.ui().window();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(BpDialogTimerPeriod(w, list_timer), 500u);
    BpAdvanceDialogClock(0);  // from here on only this test moves the clock
    BpAdvanceDialogClock(500);
    EXPECT_EQ(process_event(u, MSG{}), TWRC_NOTDSEVENT);  // a tick with nothing to take
    const size_t before = u.ui().refreshes();
    u.end_job("job9");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    BpAdvanceDialogClock(499);
    for (int i = 0; i < 3; ++i) process_event(u, MSG{});
    EXPECT_EQ(u.ui().refreshes(), before) << "the timer is not due";
    bool refreshed = false;
    // The job's end may come late on a loaded machine: up to 15 s of ticks.
    for (int i = 0; i < 50 && !refreshed; ++i) {
        BpAdvanceDialogClock(i == 0 ? 1 : 500);
        process_event(u, MSG{});
        refreshed = u.ui().refreshes() > before;
        if (!refreshed) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    EXPECT_TRUE(refreshed);
}

// The list as the user finds it: grey with white labels on no background, tips on, the
// focus in it; its keys come through MSG_PROCESSEVENT and table 109 (Ctrl+A, Delete, F5,
// Esc), other keys are the application's. A listing scrolls each new item into view and
// ends at the top; select-all and a declined deletion give the focus back to the list.
TEST(TwainUiWindow, ListStateAndKeys) {
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_JUDGE("setfattr");
    UiMachine u("twain-ui-keys");
    TwainUi& ui = u.ui();
    HWND list = ui.list_view();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(ui.items().size(), 2u);
    COLORREF bk = 0, fg = 0, text_bk = 0;
    ASSERT_TRUE(BpListViewGetColors(list, &bk, &fg, &text_bk));
    EXPECT_EQ(bk, RGB(127, 127, 127));
    EXPECT_EQ(fg, RGB(255, 255, 255));
    EXPECT_EQ(text_bk, CLR_NONE);
    EXPECT_NE(BpListViewGetExtendedStyle(list) & LVS_EX_INFOTIP, 0u);
    EXPECT_TRUE(BpListViewHasFocus(list));
    EXPECT_NE(ui.accelerators(), nullptr);

    // One row shown at a time: the second item scrolls the list, the end goes back up.
    ASSERT_TRUE(BpListViewSetPageRows(list, 1));
    BpListViewSetFocus(nullptr);
    const long scrolls = BpListViewScrollCount(list);
    const size_t refreshes = ui.refreshes();
    auto key = [&](WPARAM vk, LPARAM flags) { return process_event(u, MSG{nullptr, WM_KEYDOWN, vk, flags, 0, 0, 0}); };
    EXPECT_EQ(key(VK_F5, 0), TWRC_DSEVENT);
    EXPECT_EQ(ui.refreshes(), refreshes + 1);
    EXPECT_EQ(BpListViewTopRow(list), 0);
    EXPECT_EQ(BpListViewScrollCount(list), scrolls + 2);
    EXPECT_TRUE(BpListViewHasFocus(list)) << "a refresh focuses the list";

    BpListViewSetFocus(nullptr);
    EXPECT_EQ(key('A', 0), TWRC_NOTDSEVENT);
    EXPECT_EQ(process_event(u, MSG{nullptr, WM_KEYUP, 'A', BP_KEY_CONTROL_DOWN, 0, 0, 0}), TWRC_NOTDSEVENT);
    EXPECT_EQ(BpListViewSelectedCount(list), 0);
    EXPECT_EQ(key('A', BP_KEY_CONTROL_DOWN), TWRC_DSEVENT);
    EXPECT_EQ(BpListViewSelectedCount(list), 2);
    EXPECT_TRUE(ui.retrieve_enabled() && ui.delete_enabled());
    EXPECT_TRUE(BpListViewHasFocus(list));

    BpListViewSetFocus(nullptr);
    BpResetMessageBoxes();
    BpQueueMessageBoxAnswer(IDNO);
    EXPECT_EQ(key(VK_DELETE, 0), TWRC_DSEVENT);
    EXPECT_EQ(BpMessageBoxCount(), 1);
    EXPECT_EQ(ui.items().size(), 2u);
    EXPECT_TRUE(BpListViewHasFocus(list)) << "No gives the focus back to the list";

    EXPECT_EQ(key(VK_ESCAPE, 0), TWRC_DSEVENT);
    EXPECT_EQ(ui.commands(), (std::vector<UINT>{cmd_refresh, cmd_select_all, cmd_delete, cmd_close}));
    EXPECT_EQ(ui.items().size(), 2u);

    // Resting on the newest item: its tip, cut to the list's buffer; no tips without the style.
    WCHAR tip[512] = {};
    ASSERT_TRUE(BpListViewHover(list, 0, tip, 512));
    EXPECT_EQ(text(tip).rfind("Filename: newer.tif\r\nColorMode: Black & White\r\n", 0), 0u) << text(tip);
    ASSERT_TRUE(BpListViewHover(list, 0, tip, 16));
    EXPECT_EQ(text(tip), "Filename: newer");
    BpListViewSetExtendedStyle(list, LVS_EX_INFOTIP, 0);
    tip[0] = u'x';
    EXPECT_FALSE(BpListViewHover(list, 0, tip, 512));
    EXPECT_EQ(tip[0], u'x') << "nothing was asked";
}

// Table 109 from a resource library: 8-byte entries up to the one marked last; a table
// with no end or of a broken size is refused rather than read past.
TEST(TwainUiWindow, AcceleratorResource) {
    const uint8_t good[] = {0x09, 0, 'A', 0, 0x41, 0x9C, 0, 0,   // Ctrl+A 40001
                            0x81, 0, 0x74, 0, 0x43, 0x9C, 0, 0};  // F5 40003, last
    std::vector<ACCEL> table;
    ASSERT_TRUE(ParseAcceleratorResource(good, sizeof good, &table));
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].fVirt, FVIRTKEY | FCONTROL);
    EXPECT_EQ(table[0].key, 'A');
    EXPECT_EQ(table[0].cmd, cmd_select_all);
    EXPECT_EQ(table[1].fVirt, FVIRTKEY);
    EXPECT_EQ(table[1].cmd, cmd_refresh);
    EXPECT_FALSE(ParseAcceleratorResource(good, 8, &table)) << "no entry marked last";
    EXPECT_TRUE(table.empty());
    EXPECT_FALSE(ParseAcceleratorResource(good, 12, &table));
    EXPECT_FALSE(ParseAcceleratorResource(nullptr, 0, &table));
    // Without a library of its own the source uses its own table.
    ASSERT_TRUE(LoadListAccelerators(nullptr, &table));
    ASSERT_EQ(table.size(), 4u);
    EXPECT_EQ(table[3].key, VK_ESCAPE);
    EXPECT_EQ(table[3].cmd, cmd_close);
}

// About... runs dialog 105 modally over the list, as the user would close it: its caption
// and texts, the version after string 15, and the OK button ending it.
TEST(TwainUiWindow, AboutBox) {
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_JUDGE("setfattr");
    UiMachine u("twain-ui-about");
    char drive[512] = {}, state[512] = {}, journal[512] = {};
    ASSERT_TRUE(BpUiFilePath(0, ".drive", drive, sizeof drive));
    ASSERT_TRUE(BpUiFilePath(0, ".state", state, sizeof state));
    ASSERT_TRUE(BpUiFilePath(0, ".ui", journal, sizeof journal));
    fs::create_directories(fs::path(drive).parent_path());
    fs::remove(state);
    std::ofstream(drive) << "dump\nclick 1016\n";
    u.ui().Command(id_about);
    std::map<std::string, std::string> shown;
    std::string title;
    {
        std::ifstream in(state);
        for (std::string l; std::getline(in, l);) {
            if (l.rfind("dialog ", 0) == 0) title = l;
            int id = 0;
            const size_t t = l.find(" text=");
            if (std::sscanf(l.c_str(), "control %d", &id) == 1 && t != std::string::npos)
                shown[std::to_string(id)] = l.substr(t + 6);
        }
    }
    EXPECT_EQ(title, "dialog dialog=105 title=About Orvel Scan Utility");
    EXPECT_EQ(shown["1011"], "Orvel Scan Utility");
    EXPECT_EQ(shown["1012"], "Version  2.14.6.01");
    EXPECT_EQ(shown["1014"], "This software is based in part on the work of the independent JPEG Group");
    EXPECT_EQ(shown["1016"], "OK");
    EXPECT_FALSE(shown["1010"].empty()) << "the TIFF library's notice";
    EXPECT_LE(shown["1010"].size(), 2048u);
    std::vector<std::string> lines;
    {
        std::ifstream in(journal);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), "dialog 105 open"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "dialog 105 end 1"), lines.end());
    // The list is still there and answers.
    EXPECT_NE(u.ui().window(), nullptr);
}
