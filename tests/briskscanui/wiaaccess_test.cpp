// The WIA side of the connection: records from the 30 item properties, thumbnail bitmaps
// (read back by Pillow from the layer's BMP form against a model of the device's rows),
// and a WIA device served from the installed devlink: its items, their data (judged by
// cmp), deletion, and the walk-up hand-off into a template folder.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "devconn.h"
#include "leakcheck.h"
#include "machine.h"
#include "workdir.h"

using namespace clienttest;
using briskscanui::CProfileStore;
using briskscanui::DeviceConnection;
using briskscanui::ItemInfo;
using briskscanui::UserTemplate;
using briskscanui::WiaItemRecord;

namespace {

// Quotes a path for the shell; the path must hold no single quote. The unnamed namespace keeps it
// apart from a helper of the same name in another test.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// The 30 values of one item, by id; each kind freed at the end.
struct Values {
    // The values stand in the order of wia_item_properties, which is how FillWiaItemRecord
    // receives them. Zeroed entries are VT_EMPTY, so a value no test sets counts as absent and
    // clearing it is harmless.
    PROPVARIANT v[30] = {};
    ~Values() {
        for (auto& x : v) BpPropVariantClear(&x);
    }
    // Finds the value's place by searching for its id. An unknown id fails the test but still
    // returns a valid reference, so the setters never write outside the array.
    PROPVARIANT& at(uint32_t id) {
        for (size_t i = 0; i < 30; ++i)
            if (briskscanui::wia_item_properties[i] == id) return v[i];
        ADD_FAILURE() << id;
        return v[0];
    }
    void number(uint32_t id, int32_t n) {
        // A value may be set twice in one test, so the old one is cleared first; otherwise the
        // memory it owns would leak.
        BpPropVariantClear(&at(id));
        at(id).vt = VT_I4;
        at(id).u.lVal = n;
    }
    void text(uint32_t id, const char16_t* t) {
        BpPropVariantClear(&at(id));
        at(id).vt = VT_BSTR;
        at(id).u.bstrVal = SysAllocString(t);
    }
    void format(const GUID& g) {
        BpPropVariantClear(&at(4106));
        at(4106).vt = VT_CLSID;
        at(4106).u.ca.cElems = 1;
        // The identifier is copied into a global allocation of its own, which the value then owns
        // and BpPropVariantClear releases. It cannot point at the caller's constant.
        at(4106).u.ca.pElems = GlobalAlloc(GPTR, sizeof g);
        std::memcpy(at(4106).u.ca.pElems, &g, sizeof g);
    }
    void bytes(const std::vector<uint8_t>& b) {
        BpPropVariantClear(&at(5122));
        at(5122).vt = VT_VECTOR | VT_UI1;
        at(5122).u.ca.cElems = uint32_t(b.size());
        at(5122).u.ca.pElems = GlobalAlloc(GPTR, b.size());
        std::memcpy(at(5122).u.ca.pElems, b.data(), b.size());
    }
};

// The comparison gives 0 or 1, and adding it counts the lines that begin with start.
int count_if_journal(const Machine& m, const std::string& start) {
    int n = 0;
    for (const auto& l : m.journal()) n += l.rfind(start, 0) == 0;
    return n;
}

constexpr char kWiaDevice[] = "Orvel Copperline/Pro WIA Scanner";

// The job log of a walk-up scan: no preview, the folder and base name, whether a copy
// stays on the device ("ON") or not ("OFF").
void write_job_log(const fs::path& file, const fs::path& folder, const std::string& base,
                   const char* save_copy = "OFF") {
    // The folder is written with backslashes and escaped because it stands inside a quoted string.
    // The base name goes in as it is, so a caller must not pass one with a quote or backslash.
    std::ofstream(file) << "< SIL 4.0.00 ASCII 1 >\n[service pc_workflow] { string PCPreview = \"OFF\"; "
                           "string PCFolderPath = \""
                        << escaped(backslashes(folder)) << "\"; string PCBaseFileName = \"" << base
                        << "\"; string PCSaveCopyQZU = \"" << save_copy << "\"; } end\n< /SIL >\n";
}

// Equal to none of the known image formats, so a record made from it must fall to the value for
// any other format.
const GUID kOther = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 9}};

}  // namespace

class WiaRecords : public ::testing::Test {
protected:
    // Each test has to delete the bitmaps it gets; one left over shows up here as a live GDI
    // object.
    void TearDown() override { EXPECT_EQ(BpGdiLiveObjects(), 0); }
};

TEST_F(WiaRecords, FormatsAndKinds) {
    struct Case {
        const char* what;
        const GUID* format;
        int32_t multipage;
        int32_t expect;
    };
    // The page flag is what separates the two TIFF rows, 1 without it and 2 with it. An unknown
    // format gives 3, whereas a value that is no identifier at all gives 0, the same as JPEG.
    const Case cases[] = {
        {"JPEG", &WiaImgFmt_JPEG, 0, 0}, {"TIFF", &WiaImgFmt_TIFF, 0, 1}, {"TIFF of pages", &WiaImgFmt_TIFF, 1, 2},
        {"GIF", &WiaImgFmt_GIF, 0, 4},   {"BMP", &WiaImgFmt_BMP, 0, 5},   {"another", &kOther, 0, 3},
        {"no identifier", nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Values v;
        if (c.format != nullptr) v.format(*c.format);
        else v.number(4106, 7);  // a number where a class identifier belongs
        v.number(38965, c.multipage);
        WiaItemRecord r;
        briskscanui::FillWiaItemRecord(v.v, &r, nullptr);
        EXPECT_EQ(r.FileFormat, c.expect);
    }
    // Values of the wrong kind leave their fields 0 or empty.
    Values v;
    v.text(4103, u"2");
    v.number(4098, 5);
    v.number(38955, 1);
    // This value is of the right kind, amid others that are not: 8192 bytes become 8 KB. The
    // folder below is valid too, so a wrong kind costs only its own field and the rest of the
    // record is still filled.
    v.number(4116, 8192);
    v.text(38939, u"C:\\Scans");
    WiaItemRecord r;
    briskscanui::FillWiaItemRecord(v.v, &r, nullptr);
    EXPECT_EQ(r.ColorMode, 0);
    EXPECT_EQ(r.ItemName[0], 0);
    EXPECT_EQ(r.FilePath[0], 0);
    EXPECT_EQ(r.SizeKB, 8);
    EXPECT_EQ(utf8(r.Folder), "C:\\Scans");
}

TEST_F(WiaRecords, SizeFromTheFileWhenTheDeviceGivesNone) {
    const fs::path dir = testsupport::work_dir() / "briskscanui";
    fs::create_directories(dir);
    // The file has 5220 bytes; divided by 1024 that is 5 whole KB, and the remaining 100 bytes are
    // dropped.
    testsupport::write_file(dir / "five.bin", std::vector<unsigned char>(5 * 1024 + 100, 7));
    Values v;
    v.number(4116, 0);
    v.text(38955, wide(backslashes(dir / "five.bin")).c_str());
    WiaItemRecord r;
    briskscanui::FillWiaItemRecord(v.v, &r, nullptr);
    EXPECT_EQ(r.SizeKB, 5);
    v.text(38955, wide(backslashes(dir / "missing.bin")).c_str());
    // The same record is filled again, so the 0 also proves that the 5 from the call before does
    // not linger when the file cannot be found.
    briskscanui::FillWiaItemRecord(v.v, &r, nullptr);
    EXPECT_EQ(r.SizeKB, 0);
}

// Each thumbnail is saved as BMP by the layer and compared by Pillow with the greys a plain
// model makes of the device's bytes (rows bottom-up, padded to 4 bytes).
TEST_F(WiaRecords, ThumbnailBitmaps) {
    IMGF_REQUIRE_JUDGE("python3");
    const fs::path dir = testsupport::work_dir() / "briskscanui" / "thumbs";
    // Starts from an empty folder so that a picture from an earlier run cannot be judged in place
    // of one that was not written.
    fs::remove_all(dir);
    fs::create_directories(dir);
    struct Case {
        const char* name;
        int32_t width, height;
        size_t bytes;
        int bits;  // 0: no bitmap
    };
    // The depth has to follow from the byte count. For 80 x 60, 4800 bytes are 8 bits a pixel,
    // 2400 are 4 and 600 are 1, while 1200 would be 2, which gives no bitmap. At width 75 a padded
    // row is 76 bytes, so 4560 bytes are padded rows, 4500 are rows without padding, and 4499 are
    // too few for either.
    const Case cases[] = {
        {"grey8", 80, 60, 4800, 8},
        {"bilevel", 80, 60, 600, 1},
        {"grey4", 80, 60, 2400, 4},
        {"wide75", 75, 60, 76 * 60, 8},
        {"wide75_unpadded", 75, 60, 75 * 60, 8},  // padded rows would run past the bytes
        {"wide75_cut", 75, 60, 75 * 60 - 1, 0},
        {"bits2", 80, 60, 1200, 0},
        {"empty", 80, 60, 0, 0},
        {"no_height", 80, 0, 4800, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes(c.bytes);
        // The values change along a row and from one row to the next, so rows in the wrong order
        // or read with a wrong stride show as wrong greys.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 37 + i / 80);
        HBITMAP b = briskscanui::MakeThumbnailBitmap(bytes.data(), bytes.size(), c.width, c.height);
        if (c.bits == 0) {
            EXPECT_EQ(b, nullptr);
            continue;
        }
        ASSERT_NE(b, nullptr);
        const fs::path raw = dir / (std::string(c.name) + ".raw"), bmp = dir / (std::string(c.name) + ".bmp");
        testsupport::write_file(raw, std::vector<unsigned char>(bytes.begin(), bytes.end()));
        ASSERT_EQ(BpGdiSaveBitmap(b, wide(backslashes(bmp)).c_str()), 0u);
        // The picture is on disk by now, and the bitmap must be gone before TearDown() counts the
        // live objects.
        EXPECT_TRUE(DeleteObject(b));
        // The model works out the stride by itself: 75 pixels of 8 bits give (600 + 31) // 32 * 4
        // = 76, and as 76 * 60 exceeds 4500 bytes it falls back to 75. At 1 bit, pixel 9 is in
        // byte 1, shifted down by 6. Greys are spread over 0 to 255, so a 4-bit 10 becomes 170.
        const std::string model =
            testsupport::python() +
            " -c \"import sys\nfrom PIL import Image\nw, h, bits = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])\n"
            "raw = open(sys.argv[1], 'rb').read()\nstride = (w * bits + 31) // 32 * 4\n"
            "stride = stride if stride * h <= len(raw) else (w * bits + 7) // 8\nimg = Image.open(sys.argv[2]).convert('RGB')\n"
            "assert img.size == (w, h), img.size\nbad = 0\n"
            "for y in range(h):\n row = raw[(h - 1 - y) * stride:]\n for x in range(w):\n"
            "  bit = x * bits\n  v = (row[bit // 8] >> (8 - bits - bit % 8)) & ((1 << bits) - 1)\n"
            "  g = v * 255 // ((1 << bits) - 1)\n  bad += img.getpixel((x, y)) != (g, g, g)\n"
            "print(bad)\" ";
        std::string out;
        ASSERT_EQ(testsupport::run(model + q(raw) + " " + q(bmp) + " " + std::to_string(c.width) + " " +
                                       std::to_string(c.height) + " " + std::to_string(c.bits) + " 2>&1",
                                   &out),
                  0)
            << out;
        // The script prints how many pixels differ. A picture of the wrong size fails its
        // assertion instead and is caught by the exit status above.
        EXPECT_EQ(out, "0\n");
    }
}

using WiaDevice = LeakChecked;

// A Copperline/Pro WIA device whose user filed one job of two scans: the items listed
// with their properties, their data and deletion.
TEST_F(WiaDevice, ItemsAndData) {
    IMGF_REQUIRE_CORPUS();
    for (const char* tool : {"cmp", "setfattr", "tiffcp"}) {
        IMGF_REQUIRE_JUDGE(tool);
    }
    Machine m("bsui-wia", {{"0001", kWiaDevice, "W"}});
    std::ofstream(m.machine_file, std::ios::app) << "version 5.1.2600\n";
    const fs::path dest = m.dir / "dest", job = m.filing("0001") / "alice_OrvelPC" / "Documents" / "job1.qsm";
    fs::create_directories(dest);
    fs::create_directories(job);
    const fs::path corpus = testsupport::corpus_dir();
    fs::copy_file(corpus / "w91frag.jpg", job / "scan1.jpg");
    // Joins two TIFF files into one, so that the listing has an item of several pages: its format
    // must come out as 2 and its page count as 2.
    ASSERT_EQ(testsupport::run("tiffcp -c g4 " + q(corpus / "feyn.tif") + " " + q(corpus / "witten.tif") + " " +
                               q(job / "scan2.tif")),
              0);
    // The log lies beside scan1.jpg under the same stem; its folder and base name are looked for
    // in that item's record below.
    write_job_log(job / "scan1.qtp", dest, "Invoice");
    set_owner(job / "scan1.jpg", kAlice);
    set_owner(job / "scan2.tif", kAlice);
    // A folder inside the job folder is walked too.
    fs::create_directories(job / "inner");
    fs::copy_file(corpus / "w91frag.jpg", job / "inner" / "scan3.jpg");
    set_owner(job / "inner" / "scan3.jpg", kAlice);

    DeviceConnection* c = DeviceConnection::Instance();
    ASSERT_EQ(c->Connect(), S_OK);
    ASSERT_EQ(c->supported_count(), 1u);
    EXPECT_TRUE(c->AllDevicesAreWia());
    EXPECT_EQ(count_if_journal(m, "wia write 38964 hr=0x00000000"), 1);
    std::vector<std::pair<DWORD, DWORD>> pairs;
    DWORD devices = 0, total = 0;
    // A thread whose COM is of the other model: the listing cannot start and says so.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    // The thread was initialised as single-threaded just before, so COM refuses the listing's own
    // choice of model. The total must then be 0.
    EXPECT_EQ(c->GetItemLists(&pairs, &devices, &total), RPC_E_CHANGED_MODE);
    EXPECT_EQ(total, 0u);
    // Balances the initialisation above; while it stood, the next listing on this thread would
    // fail in the same way.
    CoUninitialize();
    ASSERT_EQ(c->GetItemLists(&pairs, &devices, &total), S_OK);
    ASSERT_EQ(total, 3u);  // the scans; the folders are walked, not listed
    // A pair is the device's index and the number of its items.
    ASSERT_EQ(pairs[0], (std::pair<DWORD, DWORD>{0, 3}));
    const auto* items = c->wia_items(0);
    ASSERT_NE(items, nullptr);
    // 9 stands for not found. The loop accepts the items in whatever order they come, and the
    // three checks after it make sure that each name was met, since a name that came twice would
    // leave one index at 9.
    DWORD jpg = 9, tif = 9, inner = 9;
    for (DWORD i = 0; i < 3; ++i) {
        const std::string n = utf8((*items)[i].ItemName);
        (n == "scan1.jpg" ? jpg : n == "scan2.tif" ? tif : inner) = i;
    }
    ASSERT_LT(jpg, 3u);
    ASSERT_LT(tif, 3u);
    ASSERT_LT(inner, 3u);
    // The name spells out the whole path from the device through the folders, which is what the
    // event data of the walk-up tests is written in.
    EXPECT_EQ(utf8((*items)[inner].FullItemName), "0001\\Root\\job1.qsm\\inner\\scan3.jpg");
    const WiaItemRecord& j = (*items)[jpg];
    EXPECT_EQ(utf8(j.FullItemName), "0001\\Root\\job1.qsm\\scan1.jpg");
    EXPECT_EQ(j.FileFormat, 0);
    EXPECT_EQ((*items)[tif].FileFormat, 2);  // two pages
    EXPECT_EQ((*items)[tif].Pages, 2);
    EXPECT_EQ(utf8(j.Extension), "jpg");
    EXPECT_EQ(utf8(j.FilePath), backslashes(job / "scan1.jpg"));
    EXPECT_EQ(utf8(j.BaseFileName), "Invoice");
    EXPECT_EQ(utf8(j.Folder), backslashes(dest));
    // The log says "OFF" for the copy on the device, and this field is then 1, so it reads the
    // other way round from its name.
    EXPECT_EQ(j.SaveCopy, 1);
    EXPECT_EQ(j.SizeKB, int32_t(fs::file_size(job / "scan1.jpg") / 1024));
    ASSERT_NE(j.Time, nullptr);
    EXPECT_GE(j.Time[0], 2000);

    HBITMAP bitmap = nullptr;
    WCHAR name[260] = {};
    DWORD flag = 0;
    // The item's index comes first and the device's second, the reverse of the pairs from
    // GetItemLists. The listing has to come before, as these indices refer to the records it
    // fetched.
    ASSERT_EQ(c->GetItemThumbnail(jpg, 0, &bitmap, name, &flag), S_OK);
    EXPECT_EQ(flag, 1u);
    EXPECT_EQ(utf8(name), "scan1.jpg");
    ASSERT_NE(bitmap, nullptr);  // 8-bit greys of the plug-in's thumbnail
    BITMAP bm{};
    ASSERT_EQ(GetObjectW(bitmap, sizeof bm, &bm), int(sizeof bm));
    EXPECT_GT(bm.bmWidth, 0);
    EXPECT_TRUE(DeleteObject(bitmap));
    ItemInfo info{};
    ASSERT_EQ(c->GetItemInfo(tif, 0, &info), S_OK);
    EXPECT_EQ(info.FileFormat, 2);
    // The list has items 0 to 2, so 5 is past its end and must be answered with an error.
    EXPECT_EQ(c->GetItemInfo(5, 0, &info), E_FAIL);

    void* data = nullptr;
    DWORD size = 0;
    ASSERT_EQ(c->GetItemData(tif, 0, &data, &size), S_OK);
    testsupport::write_file(m.dir / "scan2.bytes",
                            std::vector<unsigned char>(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size));
    // The data arrives in a global block that belongs to the caller; it is written to a file first
    // and then freed here.
    GlobalFree(data);
    EXPECT_EQ(testsupport::run("cmp " + q(m.dir / "scan2.bytes") + " " + q(job / "scan2.tif")), 0);

    ASSERT_EQ(c->DeleteItem(tif, 0, 1, 1), S_OK);
    EXPECT_FALSE(fs::exists(job / "scan2.tif"));
    EXPECT_TRUE(fs::exists(job / "scan1.jpg"));

    // The WIA core's answers at its edges: a name it lacks, the root's deletion, an id no
    // item carries, a write to an item's own storage.
    {
        IWiaDevMgr* manager = nullptr;
        IWiaItem* root = nullptr;
        ASSERT_EQ(BpWiaCreateDevMgr(&manager), S_OK);
        BSTR id = SysAllocString(u"0001"), missing = SysAllocString(u"0001\\Root\\job1.qsm\\scan2.tif"),
             there = SysAllocString(u"0001\\ROOT\\JOB1.QSM\\SCAN1.JPG");
        ASSERT_EQ(manager->lpVtbl->CreateDevice(manager, id, &root), S_OK);
        // Starts as a pointer that is not null, so the check for null below proves that a failed
        // search really writes its result.
        IWiaItem* found = reinterpret_cast<IWiaItem*>(1);
        EXPECT_EQ(root->lpVtbl->FindItemByName(root, 0, missing, &found), S_FALSE);
        EXPECT_EQ(found, nullptr);
        EXPECT_EQ(root->lpVtbl->FindItemByName(root, 1, there, &found), E_INVALIDARG);
        ASSERT_EQ(root->lpVtbl->FindItemByName(root, 0, there, &found), S_OK);  // ignoring case
        EXPECT_EQ(root->lpVtbl->DeleteItem(root, 0), E_INVALIDARG);
        IWiaPropertyStorage* storage = nullptr;
        ASSERT_EQ(found->lpVtbl->QueryInterface(found, &IID_IWiaPropertyStorage, reinterpret_cast<void**>(&storage)), S_OK);
        void* extras = nullptr;
        // Only the root offers the extras interface that opens the private properties; an item
        // refuses to hand it out.
        EXPECT_EQ(found->lpVtbl->QueryInterface(found, &IID_IWiaItemExtras, &extras), E_NOINTERFACE);
        PROPSPEC spec[2] = {{PRSPEC_PROPID, 99999}, {PRSPEC_PROPID, 4098}};
        PROPVARIANT v[2] = {};
        // Only the first id is read here, the one no item has. With nothing found the answer is
        // S_FALSE and the value is left empty.
        EXPECT_EQ(storage->lpVtbl->ReadMultiple(storage, 1, spec, v), S_FALSE);
        EXPECT_EQ(v[0].vt, VT_EMPTY);
        // One value found out of two is enough for S_OK, so a reader has to look at each value's
        // kind and not at the result alone.
        ASSERT_EQ(storage->lpVtbl->ReadMultiple(storage, 2, spec, v), S_OK);
        EXPECT_EQ(utf8(v[1].u.bstrVal), "scan1.jpg");
        BpPropVariantClear(&v[1]);
        PROPVARIANT pin{};
        pin.vt = VT_BSTR;
        pin.u.bstrVal = SysAllocString(u"1");
        PROPSPEC pin_spec{PRSPEC_PROPID, 38946};
        EXPECT_EQ(storage->lpVtbl->WriteMultiple(storage, 1, &pin_spec, &pin, 2), E_ACCESSDENIED);
        // The write does not take over the value, whether it is refused or not, so the string is
        // still freed here.
        BpPropVariantClear(&pin);
        storage->lpVtbl->Release(storage);
        found->lpVtbl->Release(found);
        // The root's private writes: closed without the access word; a PIN without its
        // walk-up flag, or template values without a template name, are refused whole.
        IWiaPropertyStorage* rs = nullptr;
        IWiaItemExtras* extras_root = nullptr;
        ASSERT_EQ(root->lpVtbl->QueryInterface(root, &IID_IWiaPropertyStorage, reinterpret_cast<void**>(&rs)), S_OK);
        ASSERT_EQ(root->lpVtbl->QueryInterface(root, &IID_IWiaItemExtras, reinterpret_cast<void**>(&extras_root)), S_OK);
        PROPVARIANT colour{};
        colour.vt = VT_I4;
        PROPSPEC colour_spec{PRSPEC_PROPID, 4103};
        // The same write is tried twice: now, with the private properties closed, it is denied,
        // and after the Escape call below it fails for lack of a template name. The two codes tell
        // the reasons apart.
        EXPECT_EQ(rs->lpVtbl->WriteMultiple(rs, 1, &colour_spec, &colour, 2), E_ACCESSDENIED);
        const DWORD access = BpWiaAccessValue();
        uint32_t token = 0;
        DWORD returned = 0;
        // Code 1 sends the access word and brings back a token; code 2 further down gives the
        // token back to close the properties.
        ASSERT_EQ(extras_root->lpVtbl->Escape(extras_root, 1, &access, 4, &token, 4, &returned), S_OK);
        // Cleared after the opening call, so that only an escape caused by the refused writes
        // could turn up in the check that follows.
        m.clear_journal();
        EXPECT_EQ(rs->lpVtbl->WriteMultiple(rs, 1, &colour_spec, &colour, 2), E_INVALIDARG);
        // Clearing the value emptied it, so both its kind and its string have to be set again.
        pin.vt = VT_BSTR;
        pin.u.bstrVal = SysAllocString(u"1");
        EXPECT_EQ(rs->lpVtbl->WriteMultiple(rs, 1, &pin_spec, &pin, 2), E_INVALIDARG);
        BpPropVariantClear(&pin);
        for (const auto& l : m.journal()) EXPECT_EQ(l.rfind("escape", 0), std::string::npos) << l;  // nothing sent
        EXPECT_EQ(extras_root->lpVtbl->Escape(extras_root, 2, &token, 4, &token, 4, &returned), S_OK);
        // Each interface and string obtained in this block is given back before the fixture's leak
        // check.
        rs->lpVtbl->Release(rs);
        extras_root->lpVtbl->Release(extras_root);
        root->lpVtbl->Release(root);
        manager->lpVtbl->Release(manager);
        SysFreeString(id);
        SysFreeString(missing);
        SysFreeString(there);
    }

    EXPECT_EQ(c->HandleWiaEventData(), S_OK);  // no event key: nothing to do
    EXPECT_EQ(c->CloseConnection(), S_OK);
}

// The walk-up hand-off, each case on a machine of its own whose hive holds the event (the
// program may not delete it there, so it stays for the run).
TEST_F(WiaDevice, WalkupHandOff) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("cmp");
    IMGF_REQUIRE_JUDGE("setfattr");
    struct Case {
        const char* what;
        const char* event;
        bool template_folder;
        const char* base;
        HRESULT result;
        const char* copy;  // null: none made
        bool deleted;
    };
    // The folder already holds Invoice.jpg, so the copy becomes "Invoice (2).jpg". A folder no
    // template names, or a base name that is not accepted, still ends in S_OK, with no copy and
    // the scan kept on the device. E_FAIL is left for a device or an item that cannot be found.
    const Case cases[] = {
        {"a template's folder", "0001\\Root\\job1.qsm\\scan1.jpg", true, "Invoice", S_OK, "Invoice (2).jpg", true},
        {"no template's folder", "0001\\Root\\job1.qsm\\scan1.jpg", false, "Invoice", S_OK, nullptr, false},
        {"a base name of dots", "0001\\Root\\job1.qsm\\scan1.jpg", true, "..", S_OK, nullptr, false},
        {"a base name with a separator", "0001\\Root\\job1.qsm\\scan1.jpg", true, "a-b", S_OK, nullptr, false},
        {"an empty base name: its own name", "0001\\Root\\job1.qsm\\scan1.jpg", true, "", S_OK, "scan1.jpg", true},
        {"no such device", "0009\\Root\\scan0001", true, "Invoice", E_FAIL, nullptr, false},
        {"no such item", "0001\\Root\\job1.qsm\\none.jpg", true, "Invoice", E_FAIL, nullptr, false},
    };
    int n = 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // The counter gives each case a folder of its own, so no files or hive entries pass from
        // one case to the next.
        Machine m("bsui-walkup" + std::to_string(n++), {{"0001", kWiaDevice, "W"}});
        std::ofstream(m.machine_file, std::ios::app) << "version 5.1.2600\n";
        // The event goes into the hive file before the store or the connection opens anything on
        // this machine.
        std::ofstream(m.root / "Windows/System32/config/SOFTWARE", std::ios::app)
            << "[Software\\Orvel\\OrvelScanUtility\\EventData]\n\"EventData\" = \"" << escaped(k.event) << "\"\n";
        const fs::path dest = m.dir / "dest", job = m.filing("0001") / "alice_OrvelPC" / "Documents" / "job1.qsm";
        fs::create_directories(dest);
        fs::create_directories(job);
        fs::copy_file(testsupport::corpus_dir() / "w91frag.jpg", job / "scan1.jpg");
        write_job_log(job / "scan1.qtp", dest, k.base);
        set_owner(job / "scan1.jpg", kAlice);
        // Takes the name the copy would get first, so the test can see that an existing file is
        // stepped around.
        std::ofstream(dest / "Invoice.jpg") << "kept";
        CProfileStore* store = CProfileStore::Instance();
        ASSERT_TRUE(store->OpenProfileKeys());
        UserTemplate t{};
        // The template's folder ends in a backslash and the log's does not; the two must still
        // count as the same folder.
        BpWcsCopy(t.SaveTo, 260, wide(backslashes(k.template_folder ? dest : m.dir / "elsewhere") + "\\").c_str());
        ASSERT_TRUE(store->SaveTemplate(u"Walkup", t));

        DeviceConnection* c = DeviceConnection::Instance();
        ASSERT_EQ(c->Connect(), S_OK);
        EXPECT_EQ(c->HandleWiaEventData(), k.result);
        EXPECT_EQ(lines_of(dest / "Invoice.jpg"), std::vector<std::string>{"kept"});  // never replaced
        if (k.copy != nullptr) {
            EXPECT_EQ(utf8(c->copied_to().c_str()), backslashes(dest / k.copy));
            EXPECT_EQ(testsupport::run("cmp " + q(dest / k.copy) + " " + q(testsupport::corpus_dir() / "w91frag.jpg")), 0);
        } else {
            EXPECT_TRUE(c->copied_to().empty());
            // Counting the entries also catches a copy made under a name nobody expected.
            EXPECT_EQ(std::distance(fs::directory_iterator(dest), fs::directory_iterator()), 1);
        }
        EXPECT_EQ(fs::exists(job / "scan1.jpg"), !k.deleted);
        EXPECT_EQ(c->CloseConnection(), S_OK);
        // Both objects are shared by the whole process. Without dropping them, the next case would
        // go on with the connection and the profile keys of this case's machine.
        DeviceConnection::Destroy();
        CProfileStore::Destroy();
    }
}

// The machine's event key, which a plain user may not delete, stays for every later start:
// each start (a process of its own, as the program's are) takes a posted item once, a new
// item is taken, and a start of the user elevated deletes the key, leaving no memory that
// would hide a later event. The scans stay on the device, so a start that took an item
// again would copy it again.
TEST_F(WiaDevice, WalkupHandOffTakenOnce) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("cmp");
    IMGF_REQUIRE_JUDGE("setfattr");
    Machine m("bsui-walkup-once", {{"0001", kWiaDevice, "W"}});
    std::ofstream(m.machine_file, std::ios::app) << "version 5.1.2600\n";
    const fs::path plain = m.dir / "machine-plain", elevated = m.dir / "machine-elevated";
    const fs::path elevated_accounts = m.dir / "accounts-elevated";
    // Both machine files are copied before any user line is added, so they describe the same root
    // and device and differ only in the accounts they name.
    fs::copy_file(m.machine_file, plain);
    fs::copy_file(m.machine_file, elevated);
    std::ofstream(plain, std::ios::app) << "accounts " << (m.dir / "accounts").string() << "\nuser " << kAlice << "\n";
    {
        // The machine's accounts, alice a member of Administrators too.
        std::ifstream in(m.dir / "accounts");
        std::string accounts((std::istreambuf_iterator<char>(in)), {});
        const std::string alice = "alice ORVELPC S-1-5-32-545\n";
        const size_t at = accounts.find(alice);
        // The replacement relies on the exact text of alice's line. If that text ever changes, the
        // test stops here instead of running its elevated steps with a plain user.
        ASSERT_NE(at, std::string::npos) << accounts;
        // S-1-5-32-545 is the built-in Users group and S-1-5-32-544 is Administrators.
        accounts.replace(at, alice.size(), "alice ORVELPC S-1-5-32-545,S-1-5-32-544\n");
        std::ofstream(elevated_accounts) << accounts;
    }
    std::ofstream(elevated, std::ios::app) << "accounts " << elevated_accounts.string() << "\nuser " << kAlice << "\n";

    const fs::path dest = m.dir / "dest", job = m.filing("0001") / "alice_OrvelPC" / "Documents" / "job1.qsm";
    fs::create_directories(dest);
    fs::create_directories(job);
    for (const char* scan : {"scan1.jpg", "scan2.jpg", "scan3.jpg"}) {
        fs::copy_file(testsupport::corpus_dir() / "w91frag.jpg", job / scan);
        set_owner(job / scan, kAlice);
    }
    // Only scan1 has a log, yet the copies of scan2 and scan3 are expected under the name Invoice
    // too: the log serves the whole job folder. "ON" keeps the scans on the device.
    write_job_log(job / "scan1.qtp", dest, "Invoice", "ON");
    {
        CProfileStore* store = CProfileStore::Instance();
        ASSERT_TRUE(store->OpenProfileKeys());
        UserTemplate t{};
        BpWcsCopy(t.SaveTo, 260, wide(backslashes(dest)).c_str());
        ASSERT_TRUE(store->SaveTemplate(u"Walkup", t));
        CProfileStore::Destroy();  // the starts below write the user's hive
    }
    const fs::path hive = m.root / "Windows/System32/config/SOFTWARE";
    // Appends the section once more rather than replacing it. While the key still stands, the hive
    // file then holds it twice, and the value written last has to win.
    const auto post = [&](const std::string& scan) {
        std::ofstream(hive, std::ios::app) << "[Software\\Orvel\\OrvelScanUtility\\EventData]\n\"EventData\" = \""
                                           << escaped("0001\\Root\\job1.qsm\\" + scan) << "\"\n";
    };
    // Looks for the section's header in the hive's text, so it sees what the start left on disk
    // and not what some open key still remembers.
    const auto key_held = [&] {
        std::ifstream in(hive);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("OrvelScanUtility\\EventData]") != std::string::npos;
    };
    // One start's hand-off line of qsconn.
    const auto start = [&](const fs::path& machine) {
        std::string out;
        // The variable is set for this one command only, so each start picks its user by machine
        // file while the test's own environment stays as it is.
        EXPECT_EQ(testsupport::run("BRISKPLAT_MACHINE=" + q(machine) + " " + QSCONN_PATH + " connect wia-event close 2>&1", &out), 0)
            << out;
        std::istringstream lines(out);
        for (std::string l; std::getline(lines, l);)
            if (l.rfind("wia-event ", 0) == 0) return l;
        ADD_FAILURE() << out;
        return std::string();
    };
    const auto copied = [&](const char* name) { return "wia-event 0x00000000 copied=" + backslashes(dest / name); };
    const std::string nothing = "wia-event 0x00000000";

    struct Step {
        const char* what;
        const char* posted;  // null: the key as the last step left it
        bool elevated;
        std::string line;
        bool key_stays;
    };
    // The steps build on each other and cannot be reordered. The fifth finds scan2, taken by the
    // step before, so it copies nothing and only deletes the key. The last posts scan2 again:
    // since the key was deleted in between, it counts as a new event and gives "Invoice (4).jpg".
    const Step steps[] = {
        {"a plain start takes the item", "scan1.jpg", false, copied("Invoice.jpg"), true},
        {"the next plain start leaves it", nullptr, false, nothing, true},
        {"and the one after", nullptr, false, nothing, true},
        {"a new item is taken", "scan2.jpg", false, copied("Invoice (2).jpg"), true},
        {"an elevated start deletes the key of an item taken", nullptr, true, nothing, false},
        {"an elevated start takes a new item and deletes its key", "scan3.jpg", true, copied("Invoice (3).jpg"), false},
        {"an item posted again after a deletion is taken", "scan2.jpg", false, copied("Invoice (4).jpg"), true},
    };
    size_t made = 0;
    for (const auto& k : steps) {
        SCOPED_TRACE(k.what);
        if (k.posted != nullptr) post(k.posted);
        EXPECT_EQ(start(k.elevated ? elevated : plain), k.line);
        EXPECT_EQ(key_held(), k.key_stays);
        // Grows by one for each step that expects a copy, running 1, 1, 1, 2, 2, 3, 4, so a second
        // copy of an item already taken shows at the step that made it.
        made += k.line != nothing;
        EXPECT_EQ(size_t(std::distance(fs::directory_iterator(dest), fs::directory_iterator())), made);
    }
    for (const auto& f : fs::directory_iterator(dest)) {
        EXPECT_EQ(testsupport::run("cmp " + q(f.path()) + " " + q(testsupport::corpus_dir() / "w91frag.jpg")), 0) << f.path();
    }
    // With all three scans still on the device, a step without a copy cannot be explained by a
    // scan that had gone.
    for (const char* scan : {"scan1.jpg", "scan2.jpg", "scan3.jpg"}) EXPECT_TRUE(fs::exists(job / scan)) << scan;
}
