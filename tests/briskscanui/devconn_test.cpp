// The device connection against the installed devlink through the still-image service,
// its driver and the WIA core, devsim standing in for the device's template store: the
// family table, the device search, templates over both kinds of device, the names a delete
// sends, PIN and walk-up writes, and one device's stored scans as lists, thumbnails, data
// (judged by cmp) and files of the run's private folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "bpui.h"
#include "devconn.h"
#include "leakcheck.h"
#include "devsim.h"
#include "machine.h"
#include "userkept.h"
#include "watched.h"

using namespace clienttest;
using briskscanui::CProfileStore;
using briskscanui::DeviceConnection;
using briskscanui::ItemInfo;
using briskscanui::UserTemplate;

namespace {

constexpr char kTwain[] = "Orvel Copperline/Pro TWAIN Scanner";
constexpr char kWia[] = "Orvel Copperline/Pro WIA Scanner";

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

void set_version(const Machine& m, const char* version) {
    std::ofstream(m.machine_file, std::ios::app) << "version " << version << "\n";
}

int count_lines(const std::vector<std::string>& lines, const std::string& start) {
    return int(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; }));
}

UserTemplate scan_template(const char16_t* name) {
    UserTemplate t{};
    t.ColorMode = 1, t.DocumentFormat = 3, t.Resolution = 2, t.OriginalSize = 0, t.Plex = 0, t.Preview = 1, t.SaveCopy = 0;
    BpWcsCopy(t.Name, 260, name);
    BpWcsCopy(t.BaseFileNaem, 260, u"Invoice");
    BpWcsCopy(t.SaveTo, 260, u"C:\\Scans");
    return t;
}

// Every escape of the journal against the sizes of the escape table (briskscanui sends
// any of them).
void check_sizes(const std::vector<std::string>& lines) {
    const unsigned sid_bytes = unsigned((std::u16string(kAliceW).size() + 1) * 2);
    for (const auto& l : lines) {
        unsigned code = 0, in = 0, out = 0, sub = 0, hr = 0;
        if (std::sscanf(l.c_str(), "escape 0x%X in=%u out=%u sub=%u hr=0x%X", &code, &in, &out, &sub, &hr) != 5) continue;
        SCOPED_TRACE(l);
        const EscapeRow* row = nullptr;
        for (const auto& r : kEscapes)
            if (r.code == code) row = &r;
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(in, row->in == -1 ? sid_bytes : row->in == -3 ? (sub == 4 ? 8u : 24u) : unsigned(row->in));
        if (row->out != -2) {
            EXPECT_EQ(int(out), row->out);
        }
        EXPECT_NE(std::find(row->subs.begin(), row->subs.end(), sub), row->subs.end());
    }
}

const char kProfile[] = "1.3.6.1.2.1.1.2.0 = OID: 1.3.6.1.4.1.59999.1\n";

}  // namespace

using Connection = LeakChecked;

TEST(DeviceFamilies, TableOrder) {
    struct Case {
        const char16_t* description;
        int family;
    };
    const Case cases[] = {
        {u"Orvel Lantor 7610_7630 WIA", 3},
        {u"orvel lantor 7610_7630", 2},  // ignoring case
        {u"Orvel Copperline/Pro TWAIN Scanner #2", 0},
        {u"Orvel Copperline/Pro WIA Scanner", 1},
        {u"Orvel Lantor 7740MFP TWAIN", 4},
        {u"Orvel Lantor 7740MFP WIA", 5},
        // The first text of the table that matches decides: the WIA model holds the other.
        {u"Orvel Lantor 7610_7630 WIA and Orvel Copperline/Pro TWAIN Scanner", 3},
        {u"Acme Flatbed", -1},
        {u"", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8(c.description));
        EXPECT_EQ(briskscanui::FamilyOfDescription(c.description), c.family);
    }
    EXPECT_EQ(briskscanui::FamilyOfDescription(nullptr), -1);
}

TEST(DeviceFamilies, ImageNames) {
    for (const char16_t* yes : {u"scan.TIF", u"a.tiff", u"b.jpeg", u"x.Pdf", u"y.gif", u"z.bmp", u"w.jpg"})
        EXPECT_TRUE(DeviceConnection::IsImageFileName(yes)) << utf8(yes);
    for (const char16_t* no : {u"c.png", u"job1.qsm", u""}) EXPECT_FALSE(DeviceConnection::IsImageFileName(no)) << utf8(no);
}

TEST_F(Connection, SearchWithoutDeviceTriesElevenTimes) {
    Machine m("bsui-search", {{"0000", "Acme Flatbed", "Other"}});
    set_version(m, "5.1.2600");
    DeviceConnection* c = DeviceConnection::Instance();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(DeviceConnection::Existing(), c);
    // Set, the pause event ends every wait at once.
    ASSERT_TRUE(SetEvent(c->wait_event()));
    EXPECT_EQ(c->Connect(), S_OK);
    EXPECT_EQ(c->search_tries(), 11);
    EXPECT_EQ(c->supported_count(), 0u);
    EXPECT_TRUE(c->IsConnected());
    EXPECT_TRUE(c->AllDevicesAreWia());
    EXPECT_FALSE(c->HasLantorDevice());
    std::vector<std::pair<DWORD, DWORD>> pairs;
    DWORD devices = 9, total = 9;
    EXPECT_EQ(c->GetItemLists(&pairs, &devices, &total), E_FAIL);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(c->CloseConnection(), S_OK);
}

TEST_F(Connection, ElevenSupportedDevicesUseTen) {
    std::vector<DeviceSpec> devices;
    for (int i = 0; i < 11; ++i) {
        char key[8];
        std::snprintf(key, sizeof key, "%04d", i);
        devices.push_back({key, kTwain, std::string("Scanner ") + key});
    }
    Machine m("bsui-eleven", devices);
    set_version(m, "5.1.2600");
    DeviceConnection* c = DeviceConnection::Instance();
    ASSERT_EQ(c->Connect(), S_OK);
    EXPECT_EQ(c->search_tries(), 1);
    EXPECT_EQ(c->supported_count(), 10u);
    // The user is announced on the ten, and the eleventh is never opened.
    EXPECT_EQ(count_lines(m.journal(), "escape 0x100F"), 10);
    EXPECT_FALSE(fs::exists(m.filing("0010") / "alice_OrvelPC"));
    EXPECT_TRUE(fs::exists(m.filing("0009") / "alice_OrvelPC"));
    EXPECT_EQ(c->CloseConnection(), S_OK);
}

// Templates on two still-image devices of one family and a WIA device, on both systems:
// version 6 opens no WIA root, so only the still-image devices receive it.
TEST_F(Connection, TemplatesOverBothKinds) {
    for (const char* version : {"5.1.2600", "6.1.7601"}) {
        SCOPED_TRACE(version);
        const bool six = version[0] == '6';
        Machine m(six ? "bsui-both6" : "bsui-both5", {{"0000", kTwain, "R", "127.0.0.62"},
                                                     {"0001", kTwain, "S"},  // no publisher: S_FALSE
                                                     {"0002", kWia, "W", "127.0.0.62"}});
        set_version(m, version);
        testsupport::DevSim sim(m.dir, "127.0.0.62", kProfile, 120, true);
        ASSERT_TRUE(sim.running());
        setenv("TESTPUB_HTTP_PORT", std::to_string(sim.http_port()).c_str(), 1);
        DeviceConnection* c = DeviceConnection::Instance();
        ASSERT_EQ(c->GetOsMajorVersion(), six ? 6u : 5u);
        ASSERT_EQ(c->Connect(), S_OK);
        ASSERT_EQ(c->supported_count(), 3u);
        EXPECT_FALSE(c->AllDevicesAreWia());
        std::vector<std::string> j = m.journal();
        EXPECT_EQ(count_lines(j, "escape 0x100F"), six ? 2 : 3);  // the WIA driver's own
        EXPECT_EQ(count_lines(j, "wia write 38964 hr=0x00000000"), six ? 0 : 1);
        EXPECT_EQ(fs::exists(m.filing("0002") / "alice_OrvelPC" / "Documents"), !six);

        ASSERT_EQ(c->GetDefaultTemplates(), S_OK);
        ASSERT_NE(c->default_ticket(0), nullptr);
        EXPECT_EQ(count_lines(m.journal(), "escape 0x1009"), 1);  // one request for the family
        EXPECT_EQ(c->GetDefaultTemplates(), S_OK);
        EXPECT_EQ(count_lines(m.journal(), "escape 0x1009"), 1);

        UserTemplate t = scan_template(u"Scan1");
        ASSERT_EQ(c->SetTemplate(&t), S_OK);
        EXPECT_EQ(utf8(t.Name), "Scan1");  // put back
        EXPECT_TRUE(fs::exists(sim.store() / "T_Scan1.qtp"));
        EXPECT_EQ(fs::exists(sim.store() / "W_Scan1.qtp"), !six);
        EXPECT_FALSE(fs::exists(sim.store() / "Scan1.qtp"));
        EXPECT_EQ(utf8(c->default_ticket(0)->bstrTicketName), "T_Scan1");
        EXPECT_EQ(utf8(c->default_ticket(0)->bstrOwnerSID), kAlice);

        CProfileStore* store = CProfileStore::Instance();
        ASSERT_TRUE(store->OpenProfileKeys());
        ASSERT_TRUE(store->SaveTemplate(u"Scan1", t));
        ASSERT_EQ(c->DeleteTemplate(u"Scan1"), S_OK);
        EXPECT_FALSE(fs::exists(sim.store() / "T_Scan1.qtp"));
        EXPECT_FALSE(fs::exists(sim.store() / "W_Scan1.qtp"));

        EXPECT_EQ(c->FreeDefaultTemplates(), S_OK);
        EXPECT_EQ(c->default_ticket(0), nullptr);
        EXPECT_EQ(c->CloseConnection(), S_OK);
        DeviceConnection::Destroy();
        CProfileStore::Destroy();
        check_sizes(m.journal());
    }
}

// With still-image devices only, a delete sends the name the store holds: the plain one,
// else the prefixed one, else nothing.
TEST_F(Connection, DeleteNamesByWhatTheStoreHolds) {
    Machine m("bsui-delete", {{"0000", kTwain, "R", "127.0.0.63"}});
    set_version(m, "5.1.2600");
    testsupport::DevSim sim(m.dir, "127.0.0.63", kProfile, 120, true);
    ASSERT_TRUE(sim.running());
    setenv("TESTPUB_HTTP_PORT", std::to_string(sim.http_port()).c_str(), 1);
    DeviceConnection* c = DeviceConnection::Instance();
    ASSERT_EQ(c->Connect(), S_OK);
    ASSERT_EQ(c->GetDefaultTemplates(), S_OK);
    CProfileStore* store = CProfileStore::Instance();
    ASSERT_TRUE(store->OpenProfileKeys());
    struct Case {
        const char16_t* held;  // the name the store and the device hold; null: none
        const char* removed;
    };
    const Case cases[] = {{u"Scan1", "Scan1.qtp"}, {u"T_Scan1", "T_Scan1.qtp"}, {nullptr, nullptr}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.held ? utf8(k.held) : "none");
        if (k.held != nullptr) {
            UserTemplate t = scan_template(k.held);
            ASSERT_EQ(c->SetTemplate(&t), S_OK);
            ASSERT_TRUE(fs::exists(sim.store() / k.removed));  // one kind: the name as it is
            ASSERT_TRUE(store->SaveTemplate(k.held, t));
        }
        const int before = count_lines(m.journal(), "escape 0x1019");
        ASSERT_EQ(c->DeleteTemplate(u"Scan1"), S_OK);
        EXPECT_EQ(count_lines(m.journal(), "escape 0x1019"), before + (k.held ? 1 : 0));
        if (k.held != nullptr) {
            EXPECT_FALSE(fs::exists(sim.store() / k.removed));
            EXPECT_TRUE(store->DeleteTemplateKey(k.held));
        }
    }
    EXPECT_EQ(c->DeleteTemplate(u""), E_FAIL);
    EXPECT_EQ(c->FreeDefaultTemplates(), S_OK);
    EXPECT_EQ(c->CloseConnection(), S_OK);
}

// PIN and walk-up go to the Lantor devices only, a WIA device taking the two together, and
// each device keeps what it was sent: the still-image record as fetched again, the WIA pair
// as a root of its own reads it back. The WIA write carries walk-up 0 with a PIN and an
// empty PIN with a walk-up flag; an empty PIN clears it on both kinds.
TEST_F(Connection, PinAndWalkupToLantorOnly) {
    Machine m("bsui-pin", {{"0000", "Orvel Lantor 7610_7630 WIA", "LW"},
                           {"0001", kWia, "CW"},
                           {"0002", kTwain, "CT"},
                           {"0003", "Orvel Lantor 7610_7630", "LT"}});
    set_version(m, "5.1.2600");
    DeviceConnection* c = DeviceConnection::Instance();
    ASSERT_EQ(c->Connect(), S_OK);
    EXPECT_TRUE(c->HasLantorDevice());
    ASSERT_EQ(c->GetUserProperties(), S_OK);
    ASSERT_NE(c->user_properties(), nullptr);
    EXPECT_EQ(values_of(c->user_properties()), (KeptValues{"", 0}));  // the active user's record
    EXPECT_EQ(kept_on_wia(u"0000"), (KeptValues{"", 0}));

    struct Step {
        const char* what;
        const char16_t* pin;  // SetUserPin with it, else SetWalkupActive(walkup)
        int32_t walkup;
        KeptValues still_image, wia;
    };
    const Step steps[] = {
        {"PIN", u"1234", 0, {"1234", 0}, {"1234", 0}},
        {"walk-up 1", nullptr, 1, {"1234", 1}, {"", 1}},
        {"walk-up 0", nullptr, 0, {"1234", 0}, {"", 0}},
        {"another PIN", u"5678", 0, {"5678", 0}, {"5678", 0}},
        {"empty PIN", u"", 0, {"", 0}, {"", 0}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        m.clear_journal();
        EXPECT_EQ(s.pin != nullptr ? c->SetUserPin(s.pin) : c->SetWalkupActive(s.walkup), S_OK);
        const std::vector<std::string> j = m.journal();
        // One WIA write of the pair, to the Lantor WIA device only, taken by the plug-in.
        EXPECT_EQ(count_lines(j, "wia write"), 2) << testing::PrintToString(j);
        EXPECT_EQ(count_lines(j, "wia write 38946 hr=0x00000000"), 1);
        EXPECT_EQ(count_lines(j, "wia write 38950 hr=0x00000000"), 1);
        // The record goes to the still-image device, and through the WIA driver to its own.
        EXPECT_EQ(count_lines(j, "escape 0x1016 in=20 out=0 sub=0 hr=0x00000000"), 2) << testing::PrintToString(j);
        EXPECT_EQ(kept_on_still_image(c), s.still_image);
        EXPECT_EQ(kept_on_wia(u"0000"), s.wia);
        EXPECT_EQ(kept_on_wia(u"0001"), (KeptValues{"", 0}));  // the Copperline device got none
    }
    ASSERT_EQ(c->SetUserPin(u"2468"), S_OK);
    EXPECT_EQ(kept_on_wia(u"0000", false), KeptValues{});  // closed: the pair reads empty
    EXPECT_EQ(c->FreeUserProperties(), S_OK);
    EXPECT_EQ(c->user_properties(), nullptr);
    EXPECT_EQ(c->CloseConnection(), S_OK);
    // No journal line carries a PIN or the SID.
    std::ifstream in(m.dir / "journal");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    for (const char* secret : {"1234", "5678", "2468", kAlice}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// One still-image device's stored scans: lists, thumbnails, settings, data, files of the
// run's private folder, deletion and its event.
TEST_F(Connection, StoredScansOfAStillImageDevice) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("cmp");
    IMGF_REQUIRE_JUDGE("setfattr");
    Machine m("bsui-scans", {{"0000", kTwain, "R"}});
    set_version(m, "5.1.2600");
    DeviceConnection* c = DeviceConnection::Instance();
    ASSERT_EQ(c->Connect(), S_OK);
    const fs::path job = m.filing("0000") / "alice_OrvelPC" / "Documents" / "job1.qsm";
    fs::create_directories(job);
    const fs::path corpus = testsupport::corpus_dir();
    fs::copy_file(corpus / "w91frag.jpg", job / "scan1.jpg");
    fs::copy_file(m.dir / "base" / "default.qtp", job / "scan1.qtp");
    set_owner(job / "scan1.jpg", kAlice);
    ASSERT_EQ(c->SubscribeEvents(), S_OK);
    // The deletion below is told once devlink's read watches the job folder.
    ASSERT_TRUE(testsupport::await_inotify_watch(job)) << "devlink does not watch " << job;
    ASSERT_NE(c->GetEventHandle(0, 4), nullptr);
    ASSERT_NE(c->GetEventHandle(0, 16), nullptr);
    EXPECT_EQ(c->GetEventHandle(0, 8), nullptr);

    std::vector<std::pair<DWORD, DWORD>> pairs;
    DWORD devices = 0, total = 0;
    ASSERT_EQ(c->GetItemLists(&pairs, &devices, &total), S_OK);
    ASSERT_EQ(devices, 1u);
    ASSERT_EQ(total, 2u);  // the job folder and its scan
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0], (std::pair<DWORD, DWORD>{0, 2}));
    ASSERT_EQ(c->SelectDevice(0), S_OK);
    DWORD folder = 9, scan = 9;
    for (DWORD i = 0; i < 2; ++i) {
        WCHAR name[260] = {};
        ASSERT_EQ(c->GetItemName(i, 0, name), S_OK);
        (utf8(name) == "job1.qsm" ? folder : scan) = i;
    }
    ASSERT_LT(folder, 2u);
    ASSERT_LT(scan, 2u);
    EXPECT_EQ(c->GetItemName(5, 0, nullptr), E_FAIL);

    // No image: flag 1, bitmap and name untouched, nothing sent.
    const size_t escapes = m.journal().size();
    HBITMAP bitmap = nullptr;
    WCHAR name[260] = u"untouched";
    DWORD not_image = 0;
    EXPECT_EQ(c->GetItemThumbnail(folder, 0, &bitmap, name, &not_image), S_FALSE);
    EXPECT_EQ(not_image, 1u);
    EXPECT_EQ(bitmap, nullptr);
    EXPECT_EQ(utf8(name), "untouched");
    EXPECT_EQ(m.journal().size(), escapes);
    not_image = 0;
    ASSERT_EQ(c->GetItemThumbnail(scan, 0, &bitmap, name, &not_image), S_OK);
    EXPECT_EQ(not_image, 0u);
    EXPECT_EQ(utf8(name), "scan1.jpg");
    BITMAP bm{};
    ASSERT_EQ(GetObjectW(bitmap, sizeof bm, &bm), int(sizeof bm));
    EXPECT_EQ(bm.bmBitsPixel, 24);
    EXPECT_TRUE(DeleteObject(bitmap));

    ItemInfo info{};
    info.Fourth[0] = u'x';
    ASSERT_EQ(c->GetItemInfo(scan, 0, &info), S_OK);
    EXPECT_EQ(info.SizeKB, int32_t(fs::file_size(job / "scan1.jpg") / 1024));
    EXPECT_EQ(info.Fourth[0], u'x');  // not the connection's
    const WORD* when = nullptr;
    ASSERT_EQ(c->GetItemTime(scan, 0, &when), S_OK);
    ASSERT_NE(when, nullptr);
    EXPECT_GE(when[0], 2000);

    // The item's bytes, judged by cmp against the file.
    void* data = nullptr;
    DWORD size = 0;
    ASSERT_EQ(c->GetItemData(scan, 0, &data, &size), S_OK);
    ASSERT_EQ(size, fs::file_size(job / "scan1.jpg"));
    WCHAR path[260] = {};
    ASSERT_EQ(c->WriteTempFile(u"a\\b\\scan 1.pdf", path, data, size), 1);
    const fs::path run = [&] {
        std::string p = utf8(c->temp_folder().c_str());
        std::replace(p.begin(), p.end(), '\\', '/');
        return fs::path(p);
    }();
    EXPECT_EQ(utf8(path), utf8(c->temp_folder().c_str()) + "scan 1.pdf");
    EXPECT_EQ(run.parent_path().parent_path(), m.root / "Users/alice/AppData/Local/Temp");
    struct stat st {};
    ASSERT_EQ(stat(run.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(testsupport::run("cmp " + q(run / "scan 1.pdf") + " " + q(job / "scan1.jpg")), 0);
    // A link planted at the name is replaced, never followed.
    const fs::path victim = m.dir / "victim";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, run / "planted.jpg");
    ASSERT_EQ(c->WriteTempFile(u"planted.jpg", path, data, size), 1);
    EXPECT_FALSE(fs::is_symlink(run / "planted.jpg"));
    EXPECT_EQ(lines_of(victim), std::vector<std::string>{"keep"});
    EXPECT_EQ(c->WriteTempFile(u"..", path, data, size), 0);
    EXPECT_EQ(c->WriteTempFile(u"x.pdf", path, nullptr, size), 0);
    GlobalFree(data);

    // Deleting the scan takes the file; ITEM DELETED names it.
    ASSERT_EQ(c->DeleteItem(scan, 0), S_OK);
    EXPECT_FALSE(fs::exists(job / "scan1.jpg"));
    ASSERT_EQ(WaitForSingleObject(c->GetEventHandle(0, 4), 10000), WAIT_OBJECT_0);
    WCHAR text[260] = {};
    ASSERT_EQ(c->GetLastEventData(0, text), S_OK);
    EXPECT_NE(utf8(text).find("scan1.jpg"), std::string::npos) << utf8(text);
    EXPECT_TRUE(c->LastEventIsImage());

    EXPECT_EQ(c->UnsubscribeEvents(), S_OK);
    EXPECT_EQ(c->GetEventHandle(0, 4), nullptr);
    EXPECT_EQ(c->CloseConnection(), S_OK);
    DeviceConnection::Destroy();
    EXPECT_FALSE(fs::exists(run));  // the run's files go with it
    check_sizes(m.journal());
}

// qsconn carries out its operations in order as the machine's user and prints each result.
TEST(QsConn, RunsOperationsInOrder) {
    Machine m("bsui-qsconn", {{"0000", kTwain, "R"}});
    std::ofstream(m.machine_file, std::ios::app) << "version 5.1.2600\naccounts " << (m.dir / "accounts").string()
                                                  << "\nuser " << kAlice << "\n";
    const fs::path job = m.filing("0000") / "alice_OrvelPC" / "Documents" / "job1.qsm";
    fs::create_directories(job);
    std::ofstream(job / "scan1.pdf") << "%PDF-1.4 not much of one";
    set_owner(job / "scan1.pdf", kAlice);
    std::string out;
    const std::string cmd = "BRISKPLAT_MACHINE=" + q(m.machine_file) + " " + QSCONN_PATH + " connect lists info:0:1 data:0:1 close";
    ASSERT_EQ(testsupport::run(cmd + " 2>&1", &out), 0) << out;
    std::istringstream lines(out);
    std::vector<std::string> got;
    for (std::string l; std::getline(lines, l);) got.push_back(l);
    ASSERT_EQ(got.size(), 5u) << out;
    EXPECT_EQ(got[0], "connect 0x00000000 devices=1 tries=1");
    EXPECT_EQ(got[1], "lists 0x00000000 total=2 0:2");
    EXPECT_EQ(got[2].rfind("info 0x00000000 name=", 0), 0u) << got[2];
    EXPECT_NE(got[3].find("bytes=24"), std::string::npos) << got[3];
    EXPECT_EQ(got[4], "close 0x00000000");
    EXPECT_NE(testsupport::run(std::string(QSCONN_PATH) + " bogus 2>/dev/null"), 0);
}

// The uninstall relay: the user's references dropped on the Copperline/Pro devices, then
// the device that the removing component names is let go (its own subscriptions ended) and
// the uninstall event set, the process's own and the machine's named one, which the
// removing component holds a handle of its own on; a name of no supported device changes
// nothing.
TEST_F(Connection, UninstallRelay) {
    struct Case {
        const char* named;
        HRESULT result;
        bool signalled;
    };
    const Case cases[] = {{"0000", S_OK, true}, {"0001", S_OK, true}, {"0042", S_OK, false}};
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.named);
        Machine m("bsui-uninstall" + std::to_string(n++), {{"0000", kTwain, "R"}, {"0001", kWia, "W"}});
        set_version(m, "5.1.2600");
        std::ofstream(m.root / "Windows/System32/config/SOFTWARE", std::ios::app)
            << "[Software\\Orvel\\CurrentDeviceID]\n\"DeviceID\" = \"" << k.named << "\"\n";
        DeviceConnection* c = DeviceConnection::Instance();
        ASSERT_EQ(c->Connect(), S_OK);
        ASSERT_EQ(c->SubscribeEvents(), S_OK);
        EXPECT_EQ(c->CountStiDevices(), 2u);
        m.clear_journal();
        EXPECT_EQ(c->ReleaseUserReferences(), S_OK);
        std::vector<std::string> j = m.journal();
        EXPECT_EQ(count_lines(j, "escape 0x101D"), 2);  // the still-image device's and the WIA driver's
        EXPECT_EQ(count_lines(j, "wia write 38963 hr=0x00000000"), 1);
        m.clear_journal();
        HNAMEDEVENT removing = BpCreateNamedEvent(u"UninstallEvent", 1, 0);
        ASSERT_NE(removing, nullptr);
        EXPECT_EQ(c->ReleaseUninstalledDevice(), k.result);
        EXPECT_EQ(WaitForSingleObject(c->uninstall_event(), 0), k.signalled ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        EXPECT_EQ(BpWaitNamedEvent(removing, 0), k.signalled ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        BpCloseNamedEvent(removing);
        j = m.journal();
        if (std::string(k.named) == "0000") {
            // ITEM DELETED first, then JOB ENDED, each with the device's own word.
            ASSERT_EQ(count_lines(j, "escape 0x1012"), 2);
            EXPECT_EQ(j[0].substr(0, 29), "escape 0x1012 in=4 out=0 sub=");
            EXPECT_NE(j[0].find("sub=4 "), std::string::npos) << j[0];
            EXPECT_NE(j[1].find("sub=16 "), std::string::npos) << j[1];
            EXPECT_EQ(c->family(0), -1);
            EXPECT_EQ(c->GetEventHandle(0, 4), nullptr);
        } else {
            EXPECT_TRUE(j.empty());
            EXPECT_EQ(c->family(0), 0);
        }
        EXPECT_EQ(c->UnsubscribeEvents(), S_OK);
        EXPECT_EQ(c->CloseConnection(), S_OK);
        DeviceConnection::Destroy();
    }
    // Without the key, nothing to release.
    Machine m("bsui-uninstall-none", {{"0000", kTwain, "R"}});
    set_version(m, "5.1.2600");
    DeviceConnection* c = DeviceConnection::Instance();
    ASSERT_EQ(c->Connect(), S_OK);
    EXPECT_EQ(c->ReleaseUninstalledDevice(), E_FAIL);
    EXPECT_EQ(c->family(0), 0);
    EXPECT_EQ(c->CloseConnection(), S_OK);
}

// A device that another holds locked is still let go: the relay fails, the entry is cleared
// and both events set, and the device object is released (the leak check at exit sees it).
TEST_F(Connection, UninstallRelayOfALockedDevice) {
    Machine m("bsui-uninstall-locked", {{"0000", kTwain, "R"}});
    set_version(m, "5.1.2600");
    std::ofstream(m.root / "Windows/System32/config/SOFTWARE", std::ios::app)
        << "[Software\\Orvel\\CurrentDeviceID]\n\"DeviceID\" = \"0000\"\n";
    DeviceConnection* c = DeviceConnection::Instance();
    ASSERT_EQ(c->Connect(), S_OK);
    ASSERT_EQ(c->SubscribeEvents(), S_OK);
    // A lock of another open file description, as another program holds it.
    const std::string lock = (m.root / "Temp" / "sti-0000.lock").string();
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0) << lock;
    struct flock f {};
    f.l_type = F_WRLCK;
    f.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &f), 0);
    HNAMEDEVENT removing = BpCreateNamedEvent(u"UninstallEvent", 1, 0);
    ASSERT_NE(removing, nullptr);
    EXPECT_EQ(c->ReleaseUninstalledDevice(), E_FAIL);
    ::close(fd);
    EXPECT_EQ(WaitForSingleObject(c->uninstall_event(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(BpWaitNamedEvent(removing, 0), WAIT_OBJECT_0);
    BpCloseNamedEvent(removing);
    EXPECT_EQ(c->family(0), -1);
    EXPECT_EQ(c->CloseConnection(), S_OK);
    DeviceConnection::Destroy();
}

// The launch registration: made by an administrator on a system before version 6, in the
// machine's hive; refused to a plain user, which Connect passes over.
TEST_F(Connection, LaunchRegistration) {
    for (const auto& [version, admin] : {std::pair{"5.1.2600", true}, {"6.1.7601", true}, {"5.1.2600", false}}) {
        SCOPED_TRACE(std::string(version) + (admin ? " admin" : " user"));
        Machine m(std::string("bsui-launch") + version[0] + (admin ? "a" : "u"), {{"0000", kTwain, "R"}});
        set_version(m, version);
        if (admin) {
            ASSERT_TRUE(BpSetThreadIdentity(u"S-1-5-21-7-8-9-500"));
        }
        DeviceConnection* c = DeviceConnection::Instance();
        ASSERT_EQ(c->Connect(), S_OK);
        EXPECT_EQ(c->CloseConnection(), S_OK);
        DeviceConnection::Destroy();
        std::ifstream in(m.root / "Windows/System32/config/SOFTWARE");
        const std::string hive((std::istreambuf_iterator<char>(in)), {});
        WCHAR program[MAX_PATH];
        ASSERT_GT(GetModuleFileNameW(nullptr, program, MAX_PATH), 0u);
        const std::string line = "\"Orvel Scan Utility\" = \"" + escaped(utf8(program)) + " 2\"";
        EXPECT_EQ(hive.find(line) != std::string::npos, admin && version[0] == '5') << hive;
        EXPECT_EQ(hive.find("Registered Applications") != std::string::npos, admin && version[0] == '5');
    }
}
