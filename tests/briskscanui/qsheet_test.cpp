// The settings sheet over the installed devlink, run in this process with the user's
// actions left in the drive file beforehand: pages by device family and their titles, the
// Close and Help buttons, the shared name and folder checks, the centring, the masked
// picture judged by ImageMagick, the PIN page and the walk-up dialog with their flags.
#include <gtest/gtest.h>

#include "bpcontrols.h"
#include "bpui.h"
#include "clientfns.h"
#include "joblist.h"
#include "leakcheck.h"
#include "machine.h"
#include "profilestore.h"
#include "quickscan.h"
#include "sheetfixture.h"
#include "userkept.h"
#include "workdir.h"

using namespace clienttest;
using briskscanui::DeviceConnection;
using briskscanui::QuickScanApp;
using briskscanui::QuickScanUi;

namespace {

RECT rect_of(const std::string& dump, int id) {
    const std::string key = "control " + std::to_string(id) + " ";
    RECT r{};
    const size_t at = dump.find(key);
    if (at == std::string::npos) return r;
    const size_t p = dump.find("rect=", at);
    std::sscanf(dump.c_str() + p, "rect=%d,%d,%d,%d", &r.left, &r.top, &r.right, &r.bottom);
    return r;
}

}  // namespace

TEST(SheetHelpers, NameAndFolderChecks) {
    struct Case {
        const char16_t* text;
        bool file_base, template_name;
    };
    const Case cases[] = {
        {u"Scan 2024_a.b", true, false},  // a space: no template name
        {u"Scan2024_a.b", true, true},
        {u"scan-1", false, false},
        {u"", false, false},
        {u"   ", false, false},
        {u"Ünïcode", false, false},
        {u"a/b", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8(c.text));
        EXPECT_EQ(briskscanui::IsValidFileBaseName(c.text), c.file_base);
        EXPECT_EQ(briskscanui::IsValidTemplateName(c.text), c.template_name);
    }
    const fs::path dir = testsupport::work_dir() / "qsheet-folders";
    fs::remove_all(dir);
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "file.txt") << "x";
    EXPECT_TRUE(briskscanui::IsExistingFolder(testsupport::backslash_path(dir / "sub").c_str()));
    EXPECT_FALSE(briskscanui::IsExistingFolder(testsupport::backslash_path(dir / "file.txt").c_str()));
    EXPECT_FALSE(briskscanui::IsExistingFolder(testsupport::backslash_path(dir / "none").c_str()));
    EXPECT_FALSE(briskscanui::IsExistingFolder(u"  "));
    EXPECT_FALSE(briskscanui::IsExistingFolder(u""));
}

TEST(SheetHelpers, CentringArithmetic) {
    HWND ref = BpCreateLocalWindow(nullptr, nullptr, u"ref"), w = BpCreateLocalWindow(nullptr, nullptr, u"w");
    SetWindowPos(ref, nullptr, 100, 50, 301, 200, 0);  // odd width: the half rounds toward zero
    SetWindowPos(w, nullptr, 0, 0, 100, 61, 0);
    briskscanui::CenterWindowOver(ref, w);
    RECT r{};
    ASSERT_TRUE(GetWindowRect(w, &r));
    EXPECT_EQ(r.left, 100 + (301 - 100) / 2);
    EXPECT_EQ(r.top, 50 + (200 - 61) / 2);
    EXPECT_EQ(r.right - r.left, 100);
    EXPECT_EQ(r.bottom - r.top, 61);
    // A window larger than its reference sits left of and above it.
    SetWindowPos(w, nullptr, 0, 0, 401, 300, 0);
    briskscanui::CenterWindowOver(ref, w);
    ASSERT_TRUE(GetWindowRect(w, &r));
    EXPECT_EQ(r.left, 100 + (301 - 401) / 2);
    EXPECT_EQ(r.top, 50 + (200 - 300) / 2);
    BpDestroyLocalWindow(ref);
    BpDestroyLocalWindow(w);
}

// The picture drawn with white as the mask colour shows the page's background where the
// picture is white: equal, pixel for pixel, to ImageMagick's composite of it made
// transparent at white over the same background.
TEST(SheetHelpers, MaskedBitmapEqualsImageMagicksComposite) {
    IMGF_REQUIRE_JUDGE("compare");
    const fs::path dir = testsupport::work_dir() / "qsheet-masked";
    fs::remove_all(dir);
    fs::create_directories(dir);
    HWND page = BpCreateLocalWindow(nullptr, nullptr, u"About");
    BpSetItemRect(page, 1136, RECT{37, 21, 101, 61});
    HBITMAP picture = briskscanui::LoadProgramBitmap(141);
    ASSERT_NE(picture, nullptr);
    ASSERT_TRUE(briskscanui::DrawMaskedBitmap(page, picture, 1136, 0xFFFFFF));
    HBITMAP surface = briskscanui::WindowSurface(page);
    ASSERT_EQ(BpGdiSaveBitmap(picture, testsupport::backslash_path(dir / "picture.bmp").c_str()), 0u);
    ASSERT_EQ(BpGdiSaveBitmap(surface, testsupport::backslash_path(dir / "got.bmp").c_str()), 0u);
    DeleteObject(picture);
    DeleteObject(surface);
    BpDestroyLocalWindow(page);
    // The real ImageMagick by path: a convert earlier in the PATH may not be it.
    ASSERT_EQ(testsupport::run("/usr/bin/convert -size 360x240 xc:'#F0F0F0' \\( " + q(dir / "picture.bmp") +
                               " -transparent white \\) -geometry +37+21 -composite " + q(dir / "expected.png")),
              0);
    std::string out;
    testsupport::run("/usr/bin/compare -metric AE " + q(dir / "got.bmp") + " " + q(dir / "expected.png") + " null: 2>&1", &out);
    EXPECT_EQ(out, "0");
    // The picture is not all white, so the test can see a wrong mask.
    out.clear();  // run appends
    testsupport::run("/usr/bin/compare -metric AE " + q(dir / "got.bmp") + " 'xc:#F0F0F0[360x240!]' null: 2>&1", &out);
    EXPECT_NE(out, "0");
}

// Four pages without a Lantor device, six with one; each title "%s - %s"; Close and Help
// side by side after Cancel is hidden; UIOpen per user while the sheet is open.
TEST_F(Sheet, PagesTitlesAndButtons) {
    struct Case {
        const char* what;
        std::vector<DeviceSpec> devices;
        std::vector<std::string> titles;
    };
    const Case cases[] = {
        {"no Lantor", {{"0000", kTwain, "R"}}, {"Scan to Email", "Copy to Folder", "Scan Settings", "About"}},
        {"a Lantor",
         {{"0000", kTwain, "R"}, {"0001", kLantorWia, "L"}},
         {"Scan to Email", "Copy to Folder", "Scan Settings", "Security Settings", "Walk-Up Scanning", "About"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        make("bsui-sheet" + std::to_string(n++), c.devices);
        std::vector<std::string> actions;
        for (size_t i = 1; i < c.titles.size(); ++i) actions.push_back("select " + std::to_string(i));
        actions.push_back("dump");
        run_sheet(actions);
        EXPECT_EQ(journal_lines("sheet open"),
                  std::vector<std::string>{"sheet open Orvel Scan Utility - Scan Template Setup pages=" +
                                           std::to_string(c.titles.size())});
        std::vector<std::string> want;
        for (const auto& t : c.titles) want.push_back("sheet title Orvel Scan Utility - " + t);
        EXPECT_EQ(journal_lines("sheet title"), want);
        const std::string dump = state();
        EXPECT_NE(dump.find("control 1 enabled=1 visible=1"), std::string::npos) << dump;
        EXPECT_NE(dump.find("text=Close"), std::string::npos) << dump;
        EXPECT_NE(dump.find("control 2 enabled=1 visible=0"), std::string::npos) << dump;
        const RECT close = rect_of(dump, 1), help = rect_of(dump, 9);
        EXPECT_EQ(close.top, help.top);
        EXPECT_LE(close.right, help.left);  // side by side, neither over the other
        EXPECT_LE(help.right, 400);         // inside the sheet
        EXPECT_NE(hive_text().find("\"UIOpen\" = dword:0"), std::string::npos);
        EXPECT_FALSE(QuickScanApp::Existing()->settings_open());
        DeviceConnection::Existing()->CloseConnection();
        DeviceConnection::Destroy();
    }
}

// The PIN page: two digits give message 15, unequal entries 111/112 (the edits emptied,
// Save disabled), four equal digits reach the store and both kinds of Lantor device, which
// keep them; unticking removes it from all three.
TEST_F(Sheet, PinPage) {
    make("bsui-pinpage", {{"0000", kTwain, "R"}, {"0001", kLantorWia, "L"}, {"0002", kLantorTwain, "T"}});
    run_sheet({"select 3", "check 1020 1", "type 1044 12", "type 1003 12", "click 1046", "dump"});
    ASSERT_EQ(BpMessageBoxCount(), 1);
    WCHAR text[512] = {}, caption[128] = {};
    ASSERT_TRUE(BpMessageBoxShown(0, text, 512, caption, 128, nullptr));
    EXPECT_EQ(utf8(text), "Enter Numeric Password (4 digits):");
    EXPECT_EQ(utf8(caption), "Security Settings");
    std::string dump = state();
    EXPECT_NE(dump.find("control 1044 enabled=1 visible=1 checked=0 rect=0,0,0,0 text=\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("control 1046 enabled=0"), std::string::npos) << dump;

    BpResetMessageBoxes();
    run_sheet({"select 3", "check 1020 1", "type 1044 1234", "type 1003 1243", "click 1046", "dump"});
    ASSERT_EQ(BpMessageBoxCount(), 1);
    ASSERT_TRUE(BpMessageBoxShown(0, text, 512, caption, 128, nullptr));
    EXPECT_EQ(utf8(caption), "Error - Passwords Don't Match");
    EXPECT_NE(utf8(text).find("The Passwords do not match"), std::string::npos);

    BpResetMessageBoxes();
    m_->clear_journal();
    run_sheet({"select 3", "check 1020 1", "type 1044 123456", "type 1003 1234", "click 1046", "dump"});
    EXPECT_EQ(BpMessageBoxCount(), 0);  // the edits take four digits
    WCHAR pin[64] = {};
    BOOL found = 0;
    sticlient::ReadUserPin(pin, &found);
    EXPECT_TRUE(found);
    EXPECT_EQ(utf8(pin), "1234");
    EXPECT_EQ(hive_text().find("1234"), std::string::npos);  // stored protected
    DeviceConnection* c = DeviceConnection::Existing();
    EXPECT_EQ(kept_on_still_image(c), (KeptValues{"1234", 0}));
    EXPECT_EQ(kept_on_wia(u"0001"), (KeptValues{"1234", 0}));
    dump = state();
    EXPECT_NE(dump.find("control 1046 enabled=0"), std::string::npos) << dump;

    // The page opens with the stored PIN ticked; unticking removes it everywhere.
    run_sheet({"select 3", "dump", "check 1020 0"});
    dump = state();
    EXPECT_NE(dump.find("control 1020 enabled=1 visible=1 checked=1"), std::string::npos) << dump;
    EXPECT_NE(dump.find("text=1234"), std::string::npos) << dump;
    sticlient::ReadUserPin(pin, &found);
    EXPECT_FALSE(found);
    EXPECT_EQ(kept_on_still_image(c), (KeptValues{"", 0}));
    EXPECT_EQ(kept_on_wia(u"0001"), (KeptValues{"", 0}));
}

// A start pushes the stored PIN to both kinds of Lantor device, and they keep it; before the
// still-image record carried the PIN, that push failed and the start ended.
TEST_F(Sheet, StartPushesTheStoredPin) {
    make("bsui-pinstart", {{"0000", kTwain, "R"}, {"0001", kLantorWia, "L"}, {"0002", kLantorTwain, "T"}});
    sticlient::WriteUserPin(u"1357");
    ASSERT_EQ(briskscanui::ConnectDevices(), S_OK);
    EXPECT_EQ(briskscanui::ApplyStartMode(briskscanui::mode_resident), S_OK);
    DeviceConnection* c = DeviceConnection::Existing();
    EXPECT_EQ(kept_on_still_image(c), (KeptValues{"1357", 0}));
    EXPECT_EQ(kept_on_wia(u"0001"), (KeptValues{"1357", 0}));
    sticlient::DeleteUserPin();
    EXPECT_EQ(c->FreeUserProperties(), S_OK);
}

namespace {

// What the walk-up dialog leaves while it is open, looked at from a timer of a window of
// the test's own, which the dialog's modal loop dispatches like the hidden window's; the
// timer then ends the dialog the way under test.
struct WalkupLook {
    std::string end_action;  // a drive line that ends the dialog
    fs::path alice_hive, alice_machine, bob_machine, sti_journal;
    bool seen = false;
    std::string hive;           // alice's hive while the dialog is open
    int device_writes = -1;     // the walk-up flag writes the devices had by then
    KeptValues still_image, wia, bob_wia;  // what the devices kept by then, for alice and bob
    int dialog_open_flag = -1;  // QuickScanUi's
    bool bob_has_flags_key = true, bob_has_walkup_key = true;
    DWORD bob_twain = 99, alice_twain = 99;
};
WalkupLook* walkup_look = nullptr;

// The walk-up flag writes the devices have had (the WIA core journals each property write).
int walkup_writes(const fs::path& journal) {
    int n = 0;
    for (const auto& l : lines_of(journal)) n += l.rfind("wia write 38950 ", 0) == 0;
    return n;
}

bool user_key_exists(const char16_t* path) {
    HKEY root = nullptr, key = nullptr;
    if (BpRegOpenCurrentUser(&root) != ERROR_SUCCESS) return false;
    const bool found = RegOpenKeyExW(root, path, KEY_READ, &key) == ERROR_SUCCESS;
    if (key != nullptr) RegCloseKey(key);
    RegCloseKey(root);
    return found;
}

LRESULT walkup_watch(HWND, UINT message, WPARAM, LPARAM) {
    WalkupLook& l = *walkup_look;
    if (message != WM_TIMER || l.seen || BpWindowDialogId(BpTopModalWindow()) != 138) return 0;
    l.seen = true;
    std::ifstream in(l.alice_hive);
    l.hive.assign(std::istreambuf_iterator<char>(in), {});
    l.device_writes = walkup_writes(l.sti_journal);
    l.dialog_open_flag = QuickScanUi::Existing()->walkup_dialog_open;
    l.alice_twain = briskscanui::IsTwainUiOpen();
    l.still_image = kept_on_still_image(DeviceConnection::Existing());
    l.wia = kept_on_wia(u"0001");
    // The same machine as bob, with his profile and identity.
    if (briskscanui::JobList* j = briskscanui::JobList::Existing()) j->WaitForWorker();
    setenv("BRISKPLAT_MACHINE", l.bob_machine.c_str(), 1);
    BpSetThreadIdentity(kBobW);
    l.bob_has_flags_key = user_key_exists(u"SOFTWARE\\Orvel\\Orvel_Scan_Utility");
    l.bob_has_walkup_key = user_key_exists(u"Software\\Orvel\\Lantor 7740MFP");
    l.bob_twain = briskscanui::IsTwainUiOpen();
    l.bob_wia = kept_on_wia(u"0001");
    setenv("BRISKPLAT_MACHINE", l.alice_machine.c_str(), 1);
    BpSetThreadIdentity(kAliceW);
    BpDriveLine(l.end_action.c_str());
    return 0;
}

}  // namespace

// The walk-up dialog, ended by Finished and by its system menu's Close alike: "WalkupScan"
// 1 while open, 0 after; the devices' walk-up flag 1 while open, 0 after; "WalkupClosed"
// set and the first page selected again. Another account on the machine sees none of
// alice's flags, not even the TWAIN source's "TwainUIOpen" she has set.
TEST_F(Sheet, WalkupDialog) {
    const char* const ends[] = {"click 1102", "close"};
    int n = 0;
    for (const char* end : ends) {
        SCOPED_TRACE(end);
        make("bsui-walkupdlg" + std::to_string(n++),
             {{"0000", kTwain, "R"}, {"0001", kLantorWia, "L"}, {"0002", kLantorTwain, "T"}});
        m_->clear_journal();
        const fs::path bob_machine = m_->dir / "machine-bob";
        std::ofstream(bob_machine) << "root " << m_->root.string() << "\nprofile Users\\bob\nversion 5.1.2600\n";
        {
            HKEY root = nullptr, key = nullptr;
            ASSERT_EQ(BpRegOpenCurrentUser(&root), ERROR_SUCCESS);
            ASSERT_EQ(RegCreateKeyExW(root, u"SOFTWARE\\Orvel\\Orvel_Scan_Utility", KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
            const DWORD one = 1;
            ASSERT_EQ(RegSetValueExW(key, u"TwainUIOpen", REG_DWORD, reinterpret_cast<const uint8_t*>(&one), 4),
                      ERROR_SUCCESS);
            RegCloseKey(key);
            RegCloseKey(root);
        }
        WalkupLook look;
        look.end_action = end;
        look.alice_hive = m_->root / "Users/alice/NTUSER.DAT";
        look.alice_machine = m_->machine_file;
        look.bob_machine = bob_machine;
        look.sti_journal = m_->dir / "journal";
        walkup_look = &look;
        HWND watcher = BpCreateLocalWindow(nullptr, walkup_watch, u"watcher");
        ASSERT_NE(SetTimer(watcher, 7, 2, nullptr), 0u);
        HNAMEDEVENT closed = BpCreateNamedEvent(u"WalkupClosed", 0, 0);
        ASSERT_NE(closed, nullptr);
        run_sheet({"select 4", "click 1041"});
        BpDestroyLocalWindow(watcher);
        walkup_look = nullptr;

        ASSERT_TRUE(look.seen);
        EXPECT_NE(look.hive.find("Lantor 7740MFP]\n\"WalkupScan\" = dword:1"), std::string::npos) << look.hive;
        EXPECT_NE(look.hive.find("\"UIOpen\" = dword:1"), std::string::npos) << look.hive;
        EXPECT_EQ(look.device_writes, 1);  // told it started before the dialog showed
        EXPECT_EQ(look.still_image, (KeptValues{"", 1}));
        EXPECT_EQ(look.wia, (KeptValues{"", 1}));
        EXPECT_EQ(look.bob_wia, (KeptValues{"", 0}));  // the device keeps alice's flag for her
        EXPECT_EQ(look.dialog_open_flag, 1);
        EXPECT_EQ(look.alice_twain, 1u);
        EXPECT_FALSE(look.bob_has_flags_key);
        EXPECT_FALSE(look.bob_has_walkup_key);
        EXPECT_EQ(look.bob_twain, 0u);

        EXPECT_EQ(journal_lines("dialog 138"), (std::vector<std::string>{"dialog 138 open", "dialog 138 end 0"}));
        EXPECT_EQ(BpWaitNamedEvent(closed, 0), WAIT_OBJECT_0);
        BpCloseNamedEvent(closed);
        // After the dialog the first page is selected again.
        const auto titles = journal_lines("sheet title");
        ASSERT_GE(titles.size(), 3u);
        EXPECT_EQ(titles.back(), "sheet title Orvel Scan Utility - Scan to Email");
        EXPECT_NE(hive_text().find("Lantor 7740MFP]\n\"WalkupScan\" = dword:0"), std::string::npos) << hive_text();
        EXPECT_EQ(QuickScanUi::Existing()->walkup_dialog_open, 0);
        EXPECT_EQ(walkup_writes(m_->dir / "journal"), 2);  // and that it ended
        EXPECT_EQ(kept_on_still_image(DeviceConnection::Existing()), (KeptValues{"", 0}));
        EXPECT_EQ(kept_on_wia(u"0001"), (KeptValues{"", 0}));
        DeviceConnection::Existing()->CloseConnection();
        DeviceConnection::Destroy();
    }
}
