// CSTIScanner of twainsrc against the installed devlink through the still-image service and
// its driver: the device choice, the user's folders, a job folder listed with its
// properties, its end as an event, thumbnails, the item data of every kind (judged by
// Pillow, tiffinfo, identify and cmp), the deletion, and the driver's journal against the
// escape table.
#define STICLIENT_BUILD STICLIENT_TWAINSRC
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "devsim.h"
#include "machine.h"
#include "stiscanner.h"

using namespace clienttest;
using sticlient::twainsrc::CSTIScanner;

namespace {

const std::vector<DeviceSpec> kDevices = {
    {"0000", "Orvel Copperline/Pro WIA Scanner", "Scanner W"},
    {"0001", "Orvel Copperline/Pro TWAIN Scanner", "Scanner R"},
    {"0002", "Acme Flatbed", "Other"},
};

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

std::string sh(const std::string& command) {
    std::string out;
    EXPECT_EQ(testsupport::run(command, &out), 0) << command;
    return out;
}

}  // namespace

class TwainClient : public ::testing::Test {
protected:
    void SetUp() override {
        blocks_ = BpGlobalLiveBlocks();
        strings_ = BpSysStringLive();
    }
    void TearDown() override {
        EXPECT_EQ(BpGlobalLiveBlocks(), blocks_);
        EXPECT_EQ(BpSysStringLive(), strings_);
        EXPECT_EQ(BpGdiLiveObjects(), 0);
    }
    long blocks_ = 0, strings_ = 0;
};

TEST_F(TwainClient, DeviceChoice) {
    Machine m("choice", kDevices);
    CSTIScanner s;
    ASSERT_EQ(s.InitializeSTI(), S_OK);
    WCHAR a[256], b[256], c[256];
    WCHAR* names[3] = {a, b, c};
    DWORD count = 3;
    // The WIA device is passed over and the foreign one is no family device: one name, chosen.
    ASSERT_EQ(s.EnumerateSupportedDevices(&count, names), S_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(utf8(a), "Scanner R");
    ASSERT_NE(s.chosen(), nullptr);
    EXPECT_EQ(utf8(s.chosen()->szDeviceInternalName), "0001");
    EXPECT_EQ(s.GetFamilyIndex(), 0);
    EXPECT_EQ(s.SelectDeviceByName(u"Other"), S_OK);  // the first choice stays
    EXPECT_EQ(utf8(s.chosen()->szDeviceInternalName), "0001");
    EXPECT_EQ(s.ReleaseSTI(), S_OK);
}

// Started by a still-image event: the child run of LaunchedByEvent.
TEST_F(TwainClient, LaunchedChild) {
    const char* dir = std::getenv("STICLIENT_LAUNCH_MACHINE");
    if (dir == nullptr) GTEST_SKIP() << "run by LaunchedByEvent";
    setenv("BRISKPLAT_MACHINE", dir, 1);
    ASSERT_EQ(BpLoadAccounts(std::getenv("STICLIENT_LAUNCH_ACCOUNTS")), ERROR_SUCCESS);
    CSTIScanner s;
    ASSERT_EQ(s.InitializeSTI(), S_OK);
    WCHAR a[256] = u"untouched";
    WCHAR* names[1] = {a};
    DWORD count = 1;
    ASSERT_EQ(s.EnumerateSupportedDevices(&count, names), S_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(utf8(a), "untouched");
    ASSERT_NE(s.chosen(), nullptr);
    EXPECT_EQ(utf8(s.chosen()->szDeviceInternalName), "0001");
    s.ReleaseSTI();
}

TEST_F(TwainClient, LaunchedByEvent) {
    Machine m("launch", kDevices);
    const std::string cmd = "STICLIENT_LAUNCH_MACHINE=" + q(m.machine_file) + " STICLIENT_LAUNCH_ACCOUNTS=" +
                            q(m.dir / "accounts") + " " + testsupport::self_command("TwainClient.LaunchedChild") +
                            " /StiDevice:0001 '/StiEvent:{A6C5A715-8C6E-11D2-977A-0000F87A926F}'";
    std::string out;
    EXPECT_EQ(testsupport::run(cmd + " 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(LaunchArguments, Parsed) {
    WCHAR device[128], event[128];
    const WCHAR* good[] = {u"prog", u"/stidevice:0001", u"/StiEvent:{X}"};
    EXPECT_TRUE(BpStiParseLaunchArguments(good, 3, device, event, 128));
    EXPECT_EQ(utf8(device), "0001");
    EXPECT_EQ(utf8(event), "{X}");
    const WCHAR* half[] = {u"prog", u"/StiDevice:0001"};
    EXPECT_FALSE(BpStiParseLaunchArguments(half, 2, device, event, 128));
    EXPECT_EQ(device[0], 0);
    const WCHAR* empty[] = {u"/StiDevice:", u"/StiEvent:{X}"};
    EXPECT_FALSE(BpStiParseLaunchArguments(empty, 2, device, event, 128));
    EXPECT_FALSE(BpStiParseLaunchArguments(good, 3, device, event, 4));  // too long for the buffers
}

// One device's whole road for alice, the device's publisher devsim's template store.
TEST_F(TwainClient, StoredScanRoad) {
    IMGF_REQUIRE_CORPUS();
    for (const char* tool : {"tiffcp", "cjpeg", "djpeg", "img2pdf", "tiffinfo", "identify", "cmp", "setfattr"}) {
        IMGF_REQUIRE_JUDGE(tool);
    }
    std::vector<DeviceSpec> devices = kDevices;
    devices[1].host = "127.0.0.61";
    Machine m("road", devices);
    testsupport::DevSim sim(m.dir, "127.0.0.61", "1.3.6.1.2.1.1.2.0 = OID: 1.3.6.1.4.1.59999.1\n", 120, true);
    ASSERT_TRUE(sim.running());
    setenv("TESTPUB_HTTP_PORT", std::to_string(sim.http_port()).c_str(), 1);
    const fs::path corpus = testsupport::corpus_dir();
    CSTIScanner s;
    ASSERT_EQ(s.InitializeSTI(), S_OK);
    ASSERT_EQ(s.SelectDevice(), S_OK);  // chooses 0001 and opens it
    ASSERT_NE(s.device(), nullptr);
    EXPECT_EQ(utf8(s.sid()), kAlice);
    EXPECT_TRUE(s.HasDomainUserSupport());
    ASSERT_EQ(s.CreateUser(), S_OK);
    const fs::path user = m.filing("0001") / "alice_OrvelPC";
    for (const char* sub : {"Documents", "Templates", "TempImage"}) EXPECT_TRUE(fs::is_directory(user / sub)) << sub;
    // The user's template, named after the account, published to the device.
    ASSERT_EQ(s.GetDefaultTemplate(), S_OK);
    TicketInfo* ticket = s.default_ticket();
    WCHAR template_name[256];
    ASSERT_EQ(s.GetUserTemplateName(template_name), S_OK);
    EXPECT_EQ(utf8(template_name), "alice_ORVELPC_suffix");
    SysFreeString(ticket->bstrTicketName);
    SysFreeString(ticket->bstrOwnerSID);
    ticket->bstrTicketName = SysAllocString(template_name);
    ticket->bstrOwnerSID = SysAllocString(s.sid());
    ASSERT_EQ(s.SetTemplate(), S_OK);
    EXPECT_TRUE(fs::exists(sim.store() / "alice_ORVELPC_suffix.qtp"));

    // A job the device files: its lock folder first, then the scans with a job log.
    const fs::path docs = user / "Documents", job = docs / "job1.qsm";
    fs::create_directories(docs / "job1.lck");
    fs::create_directories(job);
    sh("tiffcp -c g4 " + q(corpus / "feyn.tif") + " " + q(corpus / "witten.tif") + " " + q(job / "scan1.tif"));
    sh("djpeg -grayscale -pnm " + q(corpus / "w91frag.jpg") + " | cjpeg -grayscale -outfile " + q(job / "scan2.jpg"));
    sh("img2pdf -o " + q(job / "scan3.pdf") + " " + q(corpus / "lucasta.047.jpg"));
    fs::copy_file(corpus / "1555.007.jpg", job / "scan4.jpg");
    fs::copy_file(m.dir / "base" / "default.qtp", job / "scan1.qtp");
    set_owner(job / "scan1.tif", kAlice);
    set_owner(job / "scan2.jpg", kBob);
    set_owner(job / "scan3.pdf", kAlice);
    set_owner(job / "scan4.jpg", kAlice);

    ASSERT_EQ(s.SubscribeEvent(), S_OK);
    HANDLE ended = s.GetEventHandle(16);
    ASSERT_NE(ended, nullptr);
    EXPECT_NE(s.GetEventHandle(4), nullptr);
    EXPECT_EQ(s.GetEventHandle(8), nullptr);
    // The watch thread reads once a probe's end is reported; then the job's end is seen.
    bool watching = false;
    for (int round = 0; round < 40 && !watching; ++round) {
        fs::create_directories(docs / "probe.lck");
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        fs::remove(docs / "probe.lck");
        if (WaitForSingleObject(ended, 250) != WAIT_OBJECT_0) continue;
        WCHAR* data = nullptr;
        while (s.GetLastEventData(16, &data) == S_OK) watching = true;
    }
    ASSERT_TRUE(watching);
    fs::remove(docs / "job1.lck");
    ASSERT_EQ(WaitForSingleObject(ended, 10000), WAIT_OBJECT_0);
    WCHAR ended_item[256] = {};
    ASSERT_EQ(s.GetEndedJobItem(ended_item), S_OK);
    EXPECT_EQ(utf8(ended_item).rfind("alice_OrvelPC\\Documents\\job1.qsm\\scan", 0), 0u) << utf8(ended_item);

    // The listing the ended job made: the job folder and its three scans.
    const StoredItemList* list = s.item_list();
    ASSERT_NE(list, nullptr);
    std::map<std::string, uint32_t> index;
    for (uint32_t i = 0; i < list->count; ++i)
        index[utf8(static_cast<StoredItem*>(list->items[i])->bstrItemName)] = i;
    ASSERT_EQ(index.size(), 5u);
    for (const char* name : {"job1.qsm", "scan1.tif", "scan2.jpg", "scan3.pdf", "scan4.jpg"}) ASSERT_TRUE(index.count(name)) << name;
    EXPECT_FALSE(s.IsFileItem(index["job1.qsm"]));
    EXPECT_TRUE(s.IsFileItem(index["scan1.tif"]));
    EXPECT_FALSE(s.IsFileItem(uint32_t(list->count)));
    auto prop = [&](const std::string& name, uint32_t id) {
        auto* item = static_cast<StoredItem*>(list->items[index[name]]);
        const DeviceProperty* p = sticlient::FindProperty(item, sticlient::RecordKind::StoredItem, id);
        return p != nullptr ? p->pvCurrentValue.u.lVal : -999;
    };
    EXPECT_EQ(prop("scan1.tif", 3096), 2);     // pages
    EXPECT_EQ(prop("scan1.tif", 4112), 2528);  // pixels per line
    EXPECT_EQ(prop("scan1.tif", 4104), 1);     // depth
    EXPECT_EQ(prop("scan3.pdf", 3096), 1);
    EXPECT_NE(prop("scan1.tif", 38949), -999);  // the job log's values

    // Thumbnails: the owner's as a 70 x 90 bitmap with the item's time; another owner's
    // answers S_FALSE and sends nothing.
    const size_t escapes = m.journal().size();
    HBITMAP thumb = nullptr;
    WCHAR when[256] = u"unchanged";
    EXPECT_EQ(s.GetItemThumbnail(index["scan2.jpg"], &thumb, when), S_FALSE);
    EXPECT_EQ(thumb, nullptr);
    EXPECT_EQ(m.journal().size(), escapes);
    EXPECT_EQ(utf8(when), "unchanged");
    EXPECT_EQ(s.GetItemThumbnail(index["job1.qsm"], &thumb, when), S_FALSE);
    ASSERT_EQ(s.GetItemThumbnail(index["scan1.tif"], &thumb, when), S_OK);
    BITMAP bm{};
    ASSERT_EQ(GetObjectW(thumb, sizeof bm, &bm), int(sizeof bm));
    EXPECT_EQ(bm.bmWidth, 70);
    EXPECT_EQ(bm.bmHeight, 90);
    EXPECT_EQ(bm.bmBitsPixel, 24);
    EXPECT_TRUE(DeleteObject(thumb));
    int mo = 0, d = 0, y = 0, h = 0, mi = 0, se = 0;
    EXPECT_EQ(std::sscanf(utf8(when).c_str(), "%d/%d/%d %d:%d:%d", &mo, &d, &y, &h, &mi, &se), 6) << utf8(when);
    EXPECT_EQ(m.journal().size(), escapes + 1);

    // Item data, each kind judged outside our code.
    auto request = [&](intptr_t kind, const std::string& name, intptr_t format = 0, intptr_t convert = 0, intptr_t page = 1) {
        ItemDataRequest r{};
        r.kind = kind;
        r.format = format;
        r.page = page;
        r.convert = convert;
        r.item_path = static_cast<StoredItem*>(list->items[index[name]])->bstrItemRef;
        return r;
    };
    auto save_bmp = [&](const std::vector<uint8_t>& dib, const fs::path& file) {
        std::vector<uint8_t> bmp(14, 0);
        bmp[0] = 'B', bmp[1] = 'M';
        const uint32_t size = uint32_t(14 + dib.size()), colours = dib[32] | dib[33] << 8, offset = 14 + 40 + 4 * colours;
        std::memcpy(&bmp[2], &size, 4);
        std::memcpy(&bmp[10], &offset, 4);
        bmp.insert(bmp.end(), dib.begin(), dib.end());
        testsupport::write_file(file, bmp);
    };
    // Pillow's decode against the bitmap: equal, or for colour JPEG (whose decoders may round
    // their colour conversion apart) within a few levels on average.
    const std::string same = testsupport::python() +
                             " -c \"import sys\nfrom PIL import Image, ImageChops, ImageStat\na = Image.open(sys.argv[1]); a.seek(int(sys.argv[3]))\n"
                             "a = a.convert('RGB'); b = Image.open(sys.argv[2]).convert('RGB')\n"
                             "d = ImageChops.difference(a, b) if a.size == b.size else None\n"
                             "ok = d is not None and (d.getbbox() is None if sys.argv[4] == '0' else max(ImageStat.Stat(d).mean) < 1.0)\n"
                             "print(ok)\" ";
    struct DibCase {
        std::string name;
        int page;
        const char* near;
    };
    for (const auto& [name, page, near] : std::vector<DibCase>{{"scan1.tif", 2, "0"}, {"scan2.jpg", 1, "0"}, {"scan4.jpg", 1, "1"}}) {
        SCOPED_TRACE(name);
        // Native: the size first, then the whole bitmap.
        ItemDataRequest r = request(1, name, 0, 0, page);
        DWORD size = 0;
        ASSERT_EQ(s.Exchange(ETD_GET_ITEM_DATA, &r, 24, nullptr, 0, 0, &size), S_OK);
        ASSERT_GT(size, 40u);
        std::vector<uint8_t> dib(size);
        ASSERT_EQ(s.Exchange(ETD_GET_ITEM_DATA, &r, 24, dib.data(), size, 0, &size), S_OK);
        save_bmp(dib, m.dir / (name + ".native.bmp"));
        EXPECT_EQ(sh(same + q(job / name) + " " + q(m.dir / (name + ".native.bmp")) + " " + std::to_string(page - 1) + " " + near), "True\n");
        // Memory: pieces of 4000 bytes, S_OK until the last, which answers S_FALSE.
        ItemDataRequest p = request(0, name, 0, 0, page);
        std::vector<uint8_t> joined, piece(4000);
        HRESULT escaped = S_OK;
        for (int n = 0; n < 100000 && escaped == S_OK; ++n) {
            DWORD got = 0;
            ASSERT_EQ(s.Exchange(ETD_GET_ITEM_DATA, &p, 24, piece.data(), DWORD(piece.size()), 0, &got, &escaped), S_OK);
            ASSERT_LE(got, piece.size());
            joined.insert(joined.end(), piece.begin(), piece.begin() + got);
        }
        EXPECT_EQ(escaped, S_FALSE);
        EXPECT_TRUE(joined == dib);
    }
    // File: the path of a copy in the asked format, in the user's private temporary folder.
    struct FileCase {
        const char* name;
        intptr_t format;
        const char* judge;
        const char* expect;
    };
    const FileCase files[] = {{"scan2.jpg", 1, "tiffinfo", "Photometric Interpretation"},
                              {"scan1.tif", 0, "identify -format '%m'", "JPEG"},
                              {"scan2.jpg", 5, "identify -format '%m'", "BMP"}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        ItemDataRequest r = request(2, f.name, f.format, 1, 0);
        WCHAR* path = nullptr;
        DWORD units = 0;
        ASSERT_EQ(s.Exchange(ETD_GET_ITEM_DATA, &r, 24, &path, 4, 0, &units), S_OK);
        ASSERT_NE(path, nullptr);
        const std::string p = utf8(path);
        EXPECT_EQ(units, BpWcsLen(path));
        EXPECT_EQ(p.rfind(backslashes(m.root / "Users/alice/AppData/Local/Temp"), 0), 0u) << p;
        fs::path file = p;
        std::string posix = p;
        std::replace(posix.begin(), posix.end(), '\\', '/');
        EXPECT_NE(sh(std::string(f.judge) + " " + q(posix) + " 2>&1").find(f.expect), std::string::npos);
        GlobalFree(path);
    }
    {
        ItemDataRequest r = request(2, "scan3.pdf", 0, 0, 0);  // no conversion: the item's own path
        WCHAR* path = nullptr;
        ASSERT_EQ(s.Exchange(ETD_GET_ITEM_DATA, &r, 24, &path, 4), S_OK);
        EXPECT_EQ(utf8(path), backslashes(job / "scan3.pdf"));
        GlobalFree(path);
    }
    // Bytes: the file itself.
    for (const char* name : {"scan1.tif", "scan3.pdf"}) {
        ItemDataRequest r = request(3, name);
        DWORD size = 0;
        ASSERT_EQ(s.Exchange(ETD_GET_ITEM_DATA, &r, 24, nullptr, 0, 0, &size), S_OK);
        std::vector<uint8_t> bytes(size);
        ASSERT_EQ(s.Exchange(ETD_GET_ITEM_DATA, &r, 24, bytes.data(), size, 0, &size), S_OK);
        testsupport::write_file(m.dir / (std::string(name) + ".bytes"), bytes);
        EXPECT_EQ(testsupport::run("cmp " + q(m.dir / (std::string(name) + ".bytes")) + " " + q(job / name)), 0) << name;
        std::vector<uint8_t> small(size / 2);
        EXPECT_EQ(s.Exchange(ETD_GET_ITEM_DATA, &r, 24, small.data(), DWORD(small.size())),
                  HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
    }
    // A reference outside the user's folder is refused by the plug-in.
    {
        ItemDataRequest r = request(3, "scan1.tif");
        WCHAR outside[] = u"..\\filing-0000";
        r.item_path = outside;
        EXPECT_EQ(s.Exchange(ETD_GET_ITEM_DATA, &r, 24, nullptr, 0), E_INVALIDARG);
    }

    // Deleting an image takes its job log and thumbnail; ITEM DELETED follows.
    ASSERT_EQ(s.DeleteImages(index["scan1.tif"]), S_OK);
    for (const char* gone : {"scan1.tif", "scan1.qtp", "scan1_tif.tmb"}) EXPECT_FALSE(fs::exists(job / gone)) << gone;
    EXPECT_TRUE(fs::exists(job / "scan2.jpg"));
    EXPECT_EQ(WaitForSingleObject(s.GetEventHandle(4), 10000), WAIT_OBJECT_0);

    EXPECT_EQ(s.FreeItemList(), S_OK);
    EXPECT_EQ(s.UnSubscribeEvent(), S_OK);
    const std::u16string sid = s.sid();
    // The PIN goes to the device's record only: no journal line carries it or the SID.
    sticlient::WriteUserPin(u"2468");
    s.PushUserPin();
    EXPECT_EQ(s.ReleaseSTI(), S_OK);
    {
        std::ifstream j(m.dir / "journal");
        const std::string text((std::istreambuf_iterator<char>(j)), {});
        EXPECT_EQ(text.find("2468"), std::string::npos);
        EXPECT_EQ(text.find(kAlice), std::string::npos);
    }
    unsetenv("TESTPUB_HTTP_PORT");
    sim.stop();
    // Every escape matched the table, and each code twainsrc sends was sent.
    const auto seen = check_journal(m.journal(), 1, sid);
    for (unsigned code : {0x1005u, 0x1007u, 0x1008u, 0x1009u, 0x100Eu, 0x1010u, 0x1011u, 0x1012u, 0x1013u, 0x1017u,
                          0x1018u, 0x101Au})
        EXPECT_TRUE(seen.count(code)) << std::hex << code;
}

// The sequence of every exchange: a failed escape still unlocks; a failed unlock fails the
// call; a SID is sent with its whole length and one not ended within its size is refused.
TEST_F(TwainClient, LockEscapeUnlock) {
    Machine m("sequence", kDevices);
    CSTIScanner s;
    ASSERT_EQ(s.InitializeSTI(), S_OK);
    ASSERT_EQ(s.SelectDevice(), S_OK);
    IStillImage* sti = nullptr;
    ASSERT_EQ(StiCreateInstanceW(nullptr, STI_VERSION, &sti, nullptr), S_OK);
    IStiDevice* other = nullptr;
    ASSERT_EQ(sti->lpVtbl->CreateDevice(sti, u"0001", STI_DEVICE_CREATE_STATUS, &other, nullptr), S_OK);

    WCHAR cut[] = u"S-1-5-21-7-8-9-1001";
    EXPECT_EQ(s.Exchange(ETD_CREATE_USER, cut, 4, nullptr, 0), E_INVALIDARG);  // the old fixed size 4
    EXPECT_EQ(other->lpVtbl->LockDevice(other, 0), S_OK);                     // the failed escape unlocked
    EXPECT_EQ(s.CreateUser(), E_FAIL);                                         // held by the other object
    EXPECT_EQ(other->lpVtbl->UnLockDevice(other), S_OK);
    EXPECT_EQ(other->lpVtbl->UnLockDevice(other), STIERR_NEEDS_LOCK);
    EXPECT_EQ(s.CreateUser(), S_OK);
    DWORD size = 0;
    EXPECT_EQ(other->lpVtbl->Escape(other, ETD_DELETE_USER, cut, sizeof cut, nullptr, 0, &size), STIERR_NEEDS_LOCK);

    // A device whose unlock fails: the call fails though the escape succeeded.
    static IStiDeviceVtbl failing;
    static const IStiDeviceVtbl* real;
    real = s.device()->lpVtbl;
    failing = *real;
    failing.UnLockDevice = [](IStiDevice* self) -> HRESULT {
        real->UnLockDevice(self);
        return E_ACCESSDENIED;
    };
    s.device()->lpVtbl = &failing;
    HRESULT escaped = E_FAIL;
    EXPECT_EQ(s.Exchange(ETD_GET_DEFAULT_TEMPLATE, nullptr, 0, &size, 0, 0, nullptr, &escaped), E_ACCESSDENIED);
    EXPECT_EQ(escaped, E_INVALIDARG);  // no output word: refused before the plug-in
    TicketInfo* ticket = nullptr;
    EXPECT_EQ(s.Exchange(ETD_GET_DEFAULT_TEMPLATE, nullptr, 0, &ticket, 4, 0, nullptr, &escaped), E_ACCESSDENIED);
    EXPECT_EQ(escaped, S_OK);
    s.device()->lpVtbl = real;
    ASSERT_NE(ticket, nullptr);
    EXPECT_EQ(s.Exchange(ETD_FREE_MEMPTR, ticket, 24, nullptr, 0, ETE_ORV_TICKETINFO), S_OK);
    // A record of the wrong kind is refused by its size tag.
    EXPECT_EQ(s.Exchange(ETD_SET_USER_PROPERTIES, s.user_properties(), 24, nullptr, 0), E_INVALIDARG);

    other->lpVtbl->Release(other);
    sti->lpVtbl->Release(sti);
    s.ReleaseSTI();
}
