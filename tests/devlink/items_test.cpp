// devlink's stored items: listings of test trees (order, references, properties, job-log
// values), the facts and thumbnails pipefront gives (judged by tiffinfo, identify,
// pdfinfo), the item operations, and every refusal of a reference outside its folder.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "briskplat.h"
#include "device.h"
#include "devlink.h"
#include "items.h"
#include "jtlticket.h"
#include "records.h"
#include "testsupport.h"
#include "workdir.h"

namespace fs = std::filesystem;
using devlink::Device;

namespace {

const char16_t kAliceW[] = u"S-1-5-21-7-8-9-1001";
const char16_t kBobW[] = u"S-1-5-21-7-8-9-1002";
const char16_t kAdminW[] = u"S-1-5-21-7-8-9-500";

// Three kinds of caller: admin belongs to the built-in Administrators group, alice to Users and
// bob to no group. The computer's name returns in the folder names of users, as in alice_OrvelPC.
const char kAccounts[] =
    "computer OrvelPC\n"
    "account S-1-5-18 SYSTEM NT_AUTHORITY\n"
    "account S-1-5-21-7-8-9-500 admin ORVELPC S-1-5-32-544\n"
    "account S-1-5-21-7-8-9-1001 alice ORVELPC S-1-5-32-545\n"
    "account S-1-5-21-7-8-9-1002 bob ORVELPC\n";

// Two of these values are looked up in the listing: PCDocBaseName comes back as property 38937 and
// PCEmailTo as 38940.
const char kJobLog[] =
    "< SIL 4.0.00 ASCII 7 >\n"
    "[service orv_svc_general] { string JobTemplateName = \"Invoice\"; } end\n"
    "[service pc_workflow] { string PCDestType = EMAIL; string PCEmailTo = \"a@example.org\"; "
    "string PCDocBaseName = Scan; } end\n"
    "< /SIL >\n";

std::string utf8(const WCHAR* s) {
    // Keeps a null string apart from an empty one, which the listing uses as the parent of
    // top-level files.
    if (s == nullptr) return "(null)";
    char out[1024];
    BpWideToUtf8(s, out, sizeof out);
    return out;
}

void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string sh(const std::string& command) {
    std::string out;
    EXPECT_EQ(testsupport::run(command, &out), 0) << command;
    return out;
}

// The listing's items, freed with the list.
struct Items {
    Device* d = nullptr;
    StoredItem** list = nullptr;
    uint32_t count = 0;
    // The array goes last, as it holds the pointers to the items. A test's Items are locals, so
    // they are gone before TearDown compares the live blocks. When nothing was listed, count is 0
    // and the loop is skipped.
    ~Items() {
        for (uint32_t i = 0; i < count; ++i) devlink::free_stored_item(list[i]);
        GlobalFree(list);
    }
    std::vector<std::string> refs() const {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < count; ++i) out.push_back(utf8(list[i]->bstrItemRef));
        return out;
    }
    const StoredItem* named(const std::string& ref) const {
        for (uint32_t i = 0; i < count; ++i)
            if (utf8(list[i]->bstrItemRef) == ref) return list[i];
        return nullptr;
    }
};

// A property's integer value, or -999 when the item has no such property.
int32_t prop(const StoredItem* item, uint32_t id) {
    // The value is read as an integer whatever its type tag says, so ask for integer properties
    // here and use text_prop for strings.
    for (uint32_t i = 0; i < item->lNumProps; ++i)
        if (item->pProps[i].dwPropID == id) return item->pProps[i].pvCurrentValue.u.lVal;
    return -999;
}
std::string text_prop(const StoredItem* item, uint32_t id) {
    for (uint32_t i = 0; i < item->lNumProps; ++i)
        if (item->pProps[i].dwPropID == id && item->pProps[i].pvCurrentValue.vt == VT_BSTR)
            return utf8(item->pProps[i].pvCurrentValue.u.bstrVal);
    return "(none)";
}

// Gives each test its own filing folder, accounts and devices, and fails the test if it ends with
// more or fewer live global blocks and system strings than it started with. Whatever a test gets
// from a device must therefore be freed within its body.
class ItemsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testsupport::work_dir() / "devlink-items" /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "filing");
        write_text(dir_ / "accounts", kAccounts);
        ASSERT_EQ(BpLoadAccounts((dir_ / "accounts").c_str()), ERROR_SUCCESS);
        ASSERT_TRUE(BpSetThreadIdentity(kAdminW));
        setenv("BRISKPLAT_PROGRAM_FILES", DEVLINK_PROGRAMS_DIR, 1);  // no pipefront there
        // Counted after the accounts are loaded and the identity is set, so that what those steps
        // allocate is not taken for a leak.
        blocks_ = BpGlobalLiveBlocks();
        strings_ = BpSysStringLive();
    }
    // Order matters: devices go first, then the keys they were initialized with, and the counts
    // are compared last. Anything still held at that point would show as a leak.
    void TearDown() override {
        devices_.clear();
        for (HKEY k : keys_) RegCloseKey(k);
        BpSetThreadIdentity(nullptr);
        EXPECT_EQ(BpGlobalLiveBlocks(), blocks_);
        EXPECT_EQ(BpSysStringLive(), strings_);
    }
    std::string filing() const {
        std::string f = (dir_ / "filing").string();
        for (char& c : f)
            if (c == '/') c = '\\';
        return f;
    }
    std::u16string filing_w() const { return testsupport::backslash_path(dir_ / "filing"); }
    // A device over the test's filing folder; with_pipefront binds the installed pipefront.
    Device& device(bool with_pipefront = false) {
        // Kept mapped after the devices let it go, so that a leak report names its frames.
        static void* pinned = dlopen(DEVLINK_PROGRAMS_PFNT_DIR "/Orvel/Scan/pipefront.so", RTLD_NOW | RTLD_NODELETE);
        (void)pinned;
        // The path matters during Initialize and is put back right after it, so a later call
        // without pipefront does not find the one meant for this device.
        if (with_pipefront) setenv("BRISKPLAT_PROGRAM_FILES", DEVLINK_PROGRAMS_PFNT_DIR, 1);
        std::string quoted;
        for (char c : filing()) quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
        // Every device adds two keys, so the files are named hive0, hive2 and so on, and a second
        // device does not overwrite the first one's hive.
        const fs::path hive = dir_ / ("hive" + std::to_string(keys_.size()));
        write_text(hive, "[Dev]\n\"FriendlyName\" = \"Scanner\"\n[Dev\\DeviceData]\n\"FilingPath\" = \"" + quoted + "\"\n");
        HKEY root = nullptr, key = nullptr;
        EXPECT_EQ(BpRegOpenHive(hive.c_str(), &root), ERROR_SUCCESS);
        EXPECT_EQ(RegOpenKeyExW(root, u"Dev", KEY_READ, &key), ERROR_SUCCESS);
        keys_.push_back(root);
        keys_.push_back(key);
        // Held by pointer, so the reference returned below stays good when the vector grows for
        // another device.
        devices_.push_back(std::make_unique<Device>());
        devices_.back()->Initialize(key);
        setenv("BRISKPLAT_PROGRAM_FILES", DEVLINK_PROGRAMS_DIR, 1);
        return *devices_.back();
    }
    fs::path f(const std::string& rel) const { return dir_ / "filing" / rel; }

    fs::path dir_;
    std::vector<HKEY> keys_;
    std::vector<std::unique_ptr<Device>> devices_;
    long blocks_ = 0, strings_ = 0;
};

// ---- Listings without pipefront ---------------------------------------------------------

TEST_F(ItemsTest, ListingOrderReferencesAndPresets) {
    write_text(f("u/Documents/j.qsm/a.tif"), "not read");
    write_text(f("u/Documents/j.qsm/a.qtp"), kJobLog);
    write_text(f("a.tif"), "top");
    // Named so that alphabetical order would be wrong: the listing must give y.jpg, z.tif, x.gif,
    // which is by type.
    for (const char* n : {"x.gif", "y.jpg", "z.tif"}) write_text(f(std::string("v/") + n), "x");
    write_text(f("w/a.jpg"), "x");
    write_text(f("w/b.tif"), "x");
    // Has the letters of an image type but no dot. The folder's count includes it, yet the listing
    // leaves it out.
    write_text(f("w/cJPG"), "x");
    fs::create_directories(f("w/folder.tif"));  // named like an image: listed once, as a folder
    Device& d = device();
    ASSERT_FALSE(d.has_pipefront());
    Items all;
    ASSERT_EQ(d.GetStoredItemList(&all.list, &all.count), S_OK);
    // Folders come before files at every level, and a folder's contents follow it at once. Files
    // directly in the filing folder come last. The job log a.qtp is not an item of its own.
    EXPECT_EQ(all.refs(), (std::vector<std::string>{"u", "u\\Documents", "u\\Documents\\j.qsm",
                                                    "u\\Documents\\j.qsm\\a.tif", "v", "v\\y.jpg", "v\\z.tif", "v\\x.gif",
                                                    "w", "w\\folder.tif", "w\\a.jpg", "w\\b.tif", "\\a.tif"}));
    const StoredItem* logged = all.named("u\\Documents\\j.qsm\\a.tif");
    ASSERT_NE(logged, nullptr);
    EXPECT_EQ(logged->iSize, 36u);
    EXPECT_EQ(logged->dwItemType, 2u);
    EXPECT_EQ(utf8(logged->bstrParentRef), "u\\Documents\\j.qsm");
    EXPECT_EQ(logged->lNumProps, 34u);  // with its job log's twelve
    EXPECT_EQ(text_prop(logged, 38937), "Scan");
    EXPECT_EQ(text_prop(logged, 38940), "a@example.org");
    // A file's reference is its parent's reference, a backslash and its name. At the top the
    // parent is empty, which leaves the leading backslash. No job log lies beside this file, so it
    // has 22 properties and not 34.
    const StoredItem* top = all.named("\\a.tif");
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(utf8(top->bstrParentRef), "");
    EXPECT_EQ(top->lNumProps, 22u);
    // The presets stand without pipefront.
    const std::map<uint32_t, int32_t> presets = {{4110, 1}, {4109, 1}, {4103, 0}, {4104, 1}, {3096, 1}, {38933, 2},
                                                 {6147, 2}, {6148, 2}, {2066, 0}, {2067, 0}, {4116, 3}, {4107, 0}};
    // Property 4116 is the file size, here the three bytes of "top". The file is no real TIFF, so
    // the other values cannot come from its contents.
    for (auto [id, value] : presets) EXPECT_EQ(prop(top, id), value) << id;
    EXPECT_EQ(text_prop(top, 4123), "tif");
    EXPECT_EQ(top->pProps[9].dwPropID, 4100u);
    // Eight 16-bit fields as in SYSTEMTIME, whose first is the year. The file was written a moment
    // ago, so the machine's clock must stand at 2026 or later.
    EXPECT_EQ(top->pProps[9].pvCurrentValue.u.ca.cElems, 8u);
    EXPECT_GE(static_cast<const uint16_t*>(top->pProps[9].pvCurrentValue.u.ca.pElems)[0], 2026);
    const StoredItem* w = all.named("w");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->dwItemType, 4u);
    ASSERT_EQ(w->lNumProps, 1u);
    EXPECT_EQ(w->pProps[0].dwPropID, 38934u);
    EXPECT_EQ(w->pProps[0].pvCurrentValue.u.lVal, 3);  // a.jpg, b.tif and cJPG; not the folder
    EXPECT_EQ(all.named("w\\folder.tif")->dwItemType, 4u);

    // The user's listing starts at u\Documents.
    ASSERT_TRUE(BpSetThreadIdentity(kAliceW));
    // A user has to be active before their listing works; without this step the call gives
    // E_INVALIDARG, as it does for bob in the next test. The user's own folder and Documents are
    // not listed, though they appear in the references.
    ASSERT_EQ(d.CreateUser(kAliceW), S_OK);
    write_text(f("alice_OrvelPC/Documents/j.qsm/a.tif"), "x");
    Items mine;
    ASSERT_EQ(d.GetUserStoredItemList(kAliceW, &mine.list, &mine.count), S_OK);
    EXPECT_EQ(mine.refs(), (std::vector<std::string>{"alice_OrvelPC\\Documents\\j.qsm", "alice_OrvelPC\\Documents\\j.qsm\\a.tif"}));
    EXPECT_EQ(utf8(mine.list[0]->bstrParentRef), "alice_OrvelPC\\Documents");
}

TEST_F(ItemsTest, ListingRightsAndEmptyTrees) {
    Device& d = device();
    // A marker that is never dereferenced. It shows that a call with nothing to list sets the
    // count to 0 but leaves the list pointer alone, so callers must look at the count first.
    StoredItem** list = reinterpret_cast<StoredItem**>(uintptr_t(1));
    uint32_t count = 7;
    EXPECT_EQ(d.GetStoredItemList(&list, &count), S_OK);  // empty folder
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(list, reinterpret_cast<StoredItem**>(uintptr_t(1)));
    EXPECT_EQ(d.GetStoredItemList(nullptr, &count), E_INVALIDARG);
    EXPECT_EQ(d.GetStoredItemList(&list, nullptr), E_INVALIDARG);
    ASSERT_TRUE(BpSetThreadIdentity(kAliceW));
    ASSERT_EQ(d.CreateUser(kAliceW), S_OK);
    EXPECT_EQ(d.GetStoredItemList(&list, &count), E_ACCESSDENIED);  // only administrators see every user's
    EXPECT_EQ(d.GetUserStoredItemList(kAliceW, &list, &count), S_OK);  // Documents empty
    EXPECT_EQ(count, 0u);
    ASSERT_TRUE(BpSetThreadIdentity(kBobW));
    EXPECT_EQ(d.GetUserStoredItemList(kAliceW, &list, &count), E_ACCESSDENIED);
    // Bob gets two different refusals: access denied for another user's items, and an invalid
    // argument for his own, as he was never created on this device.
    EXPECT_EQ(d.GetUserStoredItemList(kBobW, &list, &count), E_INVALIDARG);  // not active
    EXPECT_EQ(list, reinterpret_cast<StoredItem**>(uintptr_t(1)));
    // A filing path that names no folder lists nothing.
    ASSERT_TRUE(BpSetThreadIdentity(kAdminW));
    fs::remove_all(dir_ / "filing");
    count = 7;
    EXPECT_EQ(d.GetStoredItemList(&list, &count), S_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(list, reinterpret_cast<StoredItem**>(uintptr_t(1)));
}

// ---- Listings with pipefront ------------------------------------------------------------

int tiff_field(const std::string& info, const std::string& key) {
    // Returns -1 when the key is absent. atoi skips the blanks after the key and stops at the
    // first character that is no digit, so "Pages:   3" gives 3. Serves the output of pdfinfo as
    // well as tiffinfo.
    const size_t at = info.find(key);
    return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + key.size());
}

TEST_F(ItemsTest, FactsAndThumbnailsAgainstTheJudges) {
    IMGF_REQUIRE_CORPUS();
    for (const char* tool : {"tiffcp", "tiffinfo", "cjpeg", "identify", "img2pdf", "pdfinfo", "convert"}) {
        IMGF_REQUIRE_JUDGE(tool);
    }
    const fs::path c = testsupport::corpus_dir();
    fs::create_directories(f("s"));
    sh("tiffcp -c g4 '" + (c / "feyn.tif").string() + "' '" + f("s/g4.tif").string() + "'");
    // Goes through a PGM file so that cjpeg writes a JPEG with a single grey channel; the colour
    // value 2 expected below depends on that.
    sh("convert '" + (c / "w91frag.jpg").string() + "' -colorspace Gray -units PixelsPerInch -density 300 pgm:'" +
       (dir_ / "grey.pgm").string() + "'");
    sh("cjpeg -grayscale -outfile '" + f("s/grey.jpg").string() + "' '" + (dir_ / "grey.pgm").string() + "'");
    sh("convert '" + (c / "1555.007.jpg").string() + "' -units PixelsPerInch -density 1200 '" + f("s/hi.jpg").string() + "'");
    sh("img2pdf -o '" + f("s/doc.pdf").string() + "' '" + (c / "lucasta.047.jpg").string() + "'");
    // Plain text and no BMP, so the identify check at the end fails if a listing keeps either of
    // these files.
    write_text(f("s/g4_tif.tmb"), "old thumbnail");
    write_text(f("s/grey_jpg.tmb"), "old thumbnail");  // overwritten, never reused
    Device& d = device(true);
    ASSERT_TRUE(d.has_pipefront());
    Items all;
    ASSERT_EQ(d.GetStoredItemList(&all.list, &all.count), S_OK);
    // The folder s and its four images; thumbnails are not items.
    ASSERT_EQ(all.count, 5u);

    const std::string ti = sh("tiffinfo '" + f("s/g4.tif").string() + "'");
    const StoredItem* g4 = all.named("s\\g4.tif");
    ASSERT_NE(g4, nullptr);
    EXPECT_EQ(prop(g4, 4112), tiff_field(ti, "Image Width: "));
    EXPECT_EQ(prop(g4, 4114), tiff_field(ti, "Image Length: "));
    EXPECT_EQ(prop(g4, 4104), 1);
    EXPECT_EQ(prop(g4, 4103), 0);
    EXPECT_EQ(prop(g4, 4107), 4);  // group 4
    EXPECT_EQ(prop(g4, 38933), 2);
    EXPECT_EQ(prop(g4, 4116), int32_t(fs::file_size(f("s/g4.tif"))));

    for (const char* name : {"grey.jpg", "hi.jpg"}) {
        SCOPED_TRACE(name);
        const StoredItem* j = all.named(std::string("s\\") + name);
        ASSERT_NE(j, nullptr);
        const std::string id = sh("identify -format '%w %h %[channels] %[colorspace]' '" + f(std::string("s/") + name).string() + "'");
        int w = 0, h = 0;
        std::sscanf(id.c_str(), "%d %d", &w, &h);
        EXPECT_EQ(prop(j, 4112), w);
        EXPECT_EQ(prop(j, 4114), h);
        EXPECT_EQ(prop(j, 38933), 0);
        EXPECT_EQ(prop(j, 4107), 5);
        EXPECT_EQ(prop(j, 6147), 2);  // 300 and 1200 dpi both give code 2
        EXPECT_EQ(prop(j, 6148), 2);
    }
    EXPECT_EQ(prop(all.named("s\\grey.jpg"), 4103), 2);
    EXPECT_EQ(prop(all.named("s\\grey.jpg"), 4109), 1);
    EXPECT_EQ(prop(all.named("s\\hi.jpg"), 4103), 3);

    const StoredItem* pdf = all.named("s\\doc.pdf");
    ASSERT_NE(pdf, nullptr);
    const std::string pi = sh("pdfinfo '" + f("s/doc.pdf").string() + "'");
    EXPECT_EQ(prop(pdf, 3096), tiff_field(pi, "Pages:"));
    EXPECT_EQ(prop(pdf, 38933), 3);

    // Each thumbnail a 70 x 90 BMP beside its image, written anew at every listing.
    for (const char* image : {"grey.jpg", "hi.jpg", "doc.pdf", "g4.tif"}) {
        SCOPED_TRACE(image);
        std::string tmb = image;
        // The last dot becomes an underscore before .tmb is added, so grey.jpg has its thumbnail
        // in grey_jpg.tmb and images that differ in extension alone do not share one.
        tmb[tmb.rfind('.')] = '_';
        tmb = "s/" + tmb + ".tmb";
        const StoredItem* item = all.named(std::string("s\\") + image);
        EXPECT_EQ(prop(item, 2066), 70);
        EXPECT_EQ(prop(item, 2067), 90);
        EXPECT_EQ(sh("identify -format '%m %w %h' '" + f(tmb).string() + "'"), "BMP3 70 90");
    }
}

// ---- Item operations ----------------------------------------------------------------------

TEST_F(ItemsTest, PathsAndDeletion) {
    write_text(f("a.tif"), "top");
    for (const char* n : {"a.tif", "a.qtp", "a_tif.tmb", "ab.c", "ab_c.tmb", "ab.qtp"}) write_text(f(std::string("u/Documents/j.qsm/") + n), n);
    Device& d = device();
    // Starts as a non-null marker. A failed call must set the pointer to null, which the check
    // after the missing file relies on: by then path still holds the address freed above it.
    WCHAR* path = reinterpret_cast<WCHAR*>(uintptr_t(1));
    ASSERT_EQ(d.GetItemDataByReference(u"\\a.tif", &path), S_OK);
    EXPECT_EQ(std::u16string(path), filing_w() + u"\\\\a.tif");  // the doubled separator names the file
    GlobalFree(path);
    EXPECT_EQ(d.GetItemDataByReference(u"u\\Documents\\j.qsm\\none.tif", &path), HRESULT(0x80070002));
    EXPECT_EQ(path, nullptr);
    EXPECT_EQ(d.GetItemDataByReference(nullptr, &path), E_INVALIDARG);
    EXPECT_EQ(d.GetItemDataByReference(u"a.tif", nullptr), E_INVALIDARG);

    EXPECT_EQ(d.DeleteStoredItem(u"u\\Documents\\j.qsm"), HRESULT_FROM_WIN32(ERROR_DIR_NOT_EMPTY));
    EXPECT_EQ(d.DeleteStoredItem(u"u\\Documents\\j.qsm\\a.tif"), S_OK);
    for (const char* gone : {"a.tif", "a.qtp", "a_tif.tmb"}) EXPECT_FALSE(fs::exists(f(std::string("u/Documents/j.qsm/") + gone)));
    EXPECT_EQ(d.DeleteStoredItem(u"u\\Documents\\j.qsm\\ab.c"), S_OK);
    EXPECT_FALSE(fs::exists(f("u/Documents/j.qsm/ab.c")));
    EXPECT_FALSE(fs::exists(f("u/Documents/j.qsm/ab_c.tmb")));
    EXPECT_TRUE(fs::exists(f("u/Documents/j.qsm/ab.qtp")));  // ".c" is too short to have a job log
    EXPECT_EQ(d.DeleteStoredItem(u"u\\Documents\\j.qsm\\ab.c"), HRESULT(0x80070002));
    // The job log that was left behind would keep the folder from being empty, and a folder is
    // deleted only when it is.
    fs::remove(f("u/Documents/j.qsm/ab.qtp"));
    EXPECT_EQ(d.DeleteStoredItem(u"u\\Documents\\j.qsm"), S_OK);
    EXPECT_FALSE(fs::exists(f("u/Documents/j.qsm")));
}

// A thumbnail file as Pillow writes it, and Pillow's RGB rows of it, bottom-up and padded.
void pillow_thumbnail(const fs::path& tmb, const fs::path& rows, const char* mode) {
    // The fixed seed makes the pixels the same in every run. Flipping puts the bottom row first,
    // and reversing each three bytes turns RGB into the blue, green, red order of a BMP. tobytes
    // packs rows tightly, so a row here is 210 bytes.
    sh(testsupport::python() + " -c \"\nfrom PIL import Image\nimport random\nrandom.seed(7)\n"
       "im = Image.new('" + mode + "', (70, 90))\n"
       "im.putdata([random.randrange(256) for _ in range(70 * 90)])\n"
       "im.save('" + tmb.string() + "', 'BMP')\n"
       "rgb = Image.open('" + tmb.string() + "').convert('RGB').transpose(Image.FLIP_TOP_BOTTOM)\n"
       "raw = rgb.tobytes()\n"
       "open('" + rows.string() + "', 'wb').write(b''.join(raw[i:i+3][::-1] for i in range(0, len(raw), 3)))\n\"");
}

TEST_F(ItemsTest, ThumbnailRowsAgainstPillow) {
    write_text(f("j/a.tif"), "x");
    write_text(f("j/b.tif"), "x");
    Device& d = device();
    struct Case {
        const char* image;
        const char* mode;
    } cases[] = {{"a", "1"}, {"b", "L"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        const fs::path tmb = f(std::string("j/") + c.image + "_tif.tmb"), rows = dir_ / (std::string(c.image) + ".rows");
        pillow_thumbnail(tmb, rows, c.mode);
        std::vector<unsigned char> want = testsupport::read_file(rows);  // blue green red, 210 bytes a row
        StoredItem item{};
        item.bstrItemRef = SysAllocString((std::u16string(u"j\\") + char16_t(c.image[0]) + u".tif").c_str());
        uint32_t count = 0;
        int32_t info[11] = {};
        // With a null buffer and a count of 0 the call reports the size needed and fills in the
        // header facts.
        ASSERT_EQ(d.GetThumbnailData(&item, nullptr, &count, info), S_OK);
        // 70 pixels of 3 bytes make 210, rounded up to a multiple of four gives 212, and 90 such
        // rows make 19080.
        EXPECT_EQ(count, 19080u);  // 212-byte rows
        EXPECT_EQ(info[0], 4);
        EXPECT_EQ(info[3], 70);
        EXPECT_EQ(info[4], 90);
        // The depth of the stored file, although the rows handed out have 24 bits per pixel in
        // both cases.
        EXPECT_EQ(info[5], std::string(c.mode) == "1" ? 1 : 8);
        // The fill bytes betray stray writes: small must stay untouched when it is refused, and
        // the eight bytes beyond count in buffer must survive the successful call.
        std::vector<uint8_t> small(100, 0xAB), buffer(count + 8, 0xCD);
        uint32_t too_small = 100;
        EXPECT_EQ(d.GetThumbnailData(&item, small.data(), &too_small, info), HRESULT(0x8007007A));
        EXPECT_EQ(too_small, 19080u);
        EXPECT_EQ(small, std::vector<uint8_t>(100, 0xAB));  // nothing written
        uint32_t n = uint32_t(buffer.size());
        ASSERT_EQ(d.GetThumbnailData(&item, buffer.data(), &n, nullptr), S_OK);
        EXPECT_EQ(n, 19080u);
        ASSERT_EQ(want.size(), 70u * 90 * 3);
        size_t wrong = 0;
        // The two sides have different row lengths, 212 and 210, so the two padding bytes of each
        // row are not compared. Counting mismatches gives one failure instead of thousands.
        for (int y = 0; y < 90; ++y)
            for (int x = 0; x < 210; ++x) wrong += buffer[size_t(y) * 212 + x] != want[size_t(y) * 210 + x];
        EXPECT_EQ(wrong, 0u);
        EXPECT_EQ(buffer[19080], 0xCD);  // not past the rows
        // n still holds 19080 from the call before, which claims room in a buffer that is null.
        // The size queries pass a count of 0.
        EXPECT_EQ(d.GetThumbnailData(&item, nullptr, &n, nullptr), E_INVALIDARG);
        SysFreeString(item.bstrItemRef);
    }
    // Headers that do not fit their file.
    const std::vector<unsigned char> good = testsupport::read_file(f("j/a_tif.tmb"));
    StoredItem item{};
    item.bstrItemRef = SysAllocString(u"j\\a.tif");
    // A case with keep set cuts the file to that length; the others overwrite the byte at the
    // given offset. BMP numbers are little-endian, so 0x80 at 25 sets the sign of the height held
    // in bytes 22 to 25, and 0x7F at 13 makes the offset of the rows in bytes 10 to 13 huge.
    struct Damage {
        const char* what;
        size_t at;
        uint8_t value;
        size_t keep;
    } damages[] = {{"rows past the end", 0, 0, good.size() - 1}, {"zero width", 18, 0, 0}, {"negative height", 25, 0x80, 0},
                   {"offset past the end", 13, 0x7F, 0}};
    for (const Damage& dmg : damages) {
        SCOPED_TRACE(dmg.what);
        std::vector<unsigned char> bad = good;
        if (dmg.keep != 0) bad.resize(dmg.keep);
        else bad[dmg.at] = dmg.value;
        // The width takes four bytes, 18 to 21, and is zero only when all of them are.
        if (dmg.at == 18) bad[19] = bad[20] = bad[21] = 0;
        testsupport::write_file(f("j/a_tif.tmb"), bad);
        uint32_t count = 0;
        EXPECT_EQ(d.GetThumbnailData(&item, nullptr, &count, nullptr), E_FAIL);
    }
    // A missing thumbnail is told apart from a damaged one: E_HANDLE here, E_FAIL above.
    fs::remove(f("j/a_tif.tmb"));
    uint32_t count = 0;
    EXPECT_EQ(d.GetThumbnailData(&item, nullptr, &count, nullptr), E_HANDLE);
    SysFreeString(item.bstrItemRef);
}

TEST_F(ItemsTest, RenameMovesTheImageAndItsJobLog) {
    // Job logs as the device writes them: the whole default template.
    const std::string job_log = read_text(testsupport::source_dir() / "tests/fixtures/sil/default.qtp");
    write_text(f("u/Documents/j.qsm/scan01.pdf"), "pdf");
    write_text(f("u/Documents/j.qsm/scan01.qtp"), job_log);
    // A second job log in the same folder, to show that a save or rename touches the one belonging
    // to the image and no other.
    write_text(f("u/Documents/j.qsm/other.qtp"), job_log);
    Device& d = device();
    Items all;
    ASSERT_EQ(d.GetStoredItemList(&all.list, &all.count), S_OK);
    StoredItem* item = const_cast<StoredItem*>(all.named("u\\Documents\\j.qsm\\scan01.pdf"));
    ASSERT_NE(item, nullptr);
    // An unchanged name only rewrites the job log, from the item's properties.
    for (uint32_t i = 0; i < item->lNumProps; ++i) {
        if (item->pProps[i].dwPropID == 38937) {
            ASSERT_EQ(devlink::CJTLticket::SetPropertyText(&item->pProps[i], u"March"), S_OK);
        }
    }
    ASSERT_EQ(d.SetItemProperties(item), S_OK);
    EXPECT_NE(read_text(f("u/Documents/j.qsm/scan01.qtp")).find("March"), std::string::npos);
    EXPECT_EQ(read_text(f("u/Documents/j.qsm/other.qtp")), job_log);
    // The reference keeps the old name and bstrItemName carries the new one; the difference is
    // what asks for a rename. The item owns its string, so the old one is freed first and the new
    // one goes with the listing.
    SysFreeString(item->bstrItemName);
    item->bstrItemName = SysAllocString(u"Invoice.March.pdf");
    ASSERT_EQ(d.SetItemProperties(item), S_OK);
    EXPECT_FALSE(fs::exists(f("u/Documents/j.qsm/scan01.pdf")));
    EXPECT_EQ(read_text(f("u/Documents/j.qsm/Invoice.March.pdf")), "pdf");
    EXPECT_FALSE(fs::exists(f("u/Documents/j.qsm/scan01.qtp")));
    // The job log's name stops at the first dot of the new name: Invoice.March.pdf goes with
    // Invoice.qtp, not with Invoice.March.qtp.
    EXPECT_NE(read_text(f("u/Documents/j.qsm/Invoice.qtp")).find("March"), std::string::npos);
    EXPECT_EQ(read_text(f("u/Documents/j.qsm/other.qtp")), job_log);  // not the image's
}

// Every reference or new name that would reach outside its folder is refused and leaves
// the canary beside the filing folder as it was.
TEST_F(ItemsTest, ReferencesStayUnderTheFilingFolder) {
    write_text(dir_ / "canary.tif", "canary");
    write_text(dir_ / "canary.qtp", "canary");
    write_text(f("u/Documents/j.qsm/a.tif"), "a");
    write_text(f("u/Documents/j.qsm/a.qtp"), kJobLog);
    Device& d = device();
    const std::u16string up = u"..\\canary.tif";
    // Covers parent steps at the start, in the middle and after a doubled separator, an empty
    // reference, a lone separator, a server path, a drive, a colon, forward slashes, a "." step
    // and a trailing separator. Each is refused by its form, before it matters whether the file
    // exists.
    const char16_t* refs[] = {u"..\\canary.tif", u"u\\..\\..\\canary.tif", u"u\\\\..\\canary.tif", u"",
                              u"\\", u"\\\\server\\share\\canary.tif", u"C:\\canary.tif", u"u\\a:stream",
                              u"u/../../canary.tif", u"u\\.\\Documents", u"u\\Documents\\"};
    for (const char16_t* r : refs) {
        SCOPED_TRACE(utf8(r));
        WCHAR* path = nullptr;
        EXPECT_EQ(d.GetItemDataByReference(r, &path), E_INVALIDARG);
        EXPECT_EQ(path, nullptr);
        EXPECT_EQ(d.DeleteStoredItem(r), E_INVALIDARG);
        // Parent and new name are acceptable, so the refusal can come from the reference alone.
        StoredItem item{};
        item.bstrItemRef = SysAllocString(r);
        item.bstrParentRef = SysAllocString(u"u");
        item.bstrItemName = SysAllocString(u"x.tif");
        uint32_t count = 0;
        EXPECT_EQ(d.GetThumbnailData(&item, nullptr, &count, nullptr), E_INVALIDARG);
        EXPECT_EQ(d.SetItemProperties(&item), E_INVALIDARG);
        // free_stored_item gets a copy from GlobalAlloc because the item itself is on the stack.
        // The copy takes over the three strings, so they must not be freed here as well.
        devlink::free_stored_item(static_cast<StoredItem*>(std::memcpy(GlobalAlloc(GPTR, sizeof item), &item, sizeof item)));
    }
    // A link inside the folder that leads out of it is not followed.
    fs::create_directory_symlink(dir_, f("u/out"));
    {
        WCHAR* path = nullptr;
        // The link u\out leads to the folder that holds the canary, so this file exists. The
        // reference is well formed, which is why the answer is access denied and not an invalid
        // argument: it takes following the link to see where it ends.
        EXPECT_EQ(d.GetItemDataByReference(u"u\\out\\canary.tif", &path), E_ACCESSDENIED);
        EXPECT_EQ(d.DeleteStoredItem(u"u\\out\\canary.tif"), E_ACCESSDENIED);
        // Nothing exists at this path, yet the answer is the same, so a link that leads outside is
        // refused before the rest is looked for.
        EXPECT_EQ(d.DeleteStoredItem(u"u\\out\\none\\x.tif"), E_ACCESSDENIED);
        // One that stays inside is followed.
        fs::create_directory_symlink(f("u/Documents/j.qsm"), f("u/in"));
        ASSERT_EQ(d.GetItemDataByReference(u"u\\in\\a.tif", &path), S_OK);
        GlobalFree(path);
        EXPECT_EQ(d.GetItemDataByReference(u"u\\in\\none.tif", &path), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
        EXPECT_EQ(path, nullptr);
    }
    // A new name is one plain file name.
    for (const char16_t* name : {u"..\\..\\..\\canary.tif", u"x/y.tif", u"..", u"...", u"a:b.tif"}) {
        SCOPED_TRACE(utf8(name));
        StoredItem item{};
        // The reference names a real image, so the new name alone decides.
        item.bstrItemRef = SysAllocString(u"u\\Documents\\j.qsm\\a.tif");
        item.bstrParentRef = SysAllocString(u"u\\Documents\\j.qsm");
        item.bstrItemName = SysAllocString(name);
        EXPECT_EQ(d.SetItemProperties(&item), E_INVALIDARG);
        SysFreeString(item.bstrItemRef);
        SysFreeString(item.bstrParentRef);
        SysFreeString(item.bstrItemName);
    }
    // A caller who is no administrator reaches only their own folder.
    ASSERT_TRUE(BpSetThreadIdentity(kAliceW));
    ASSERT_EQ(d.CreateUser(kAliceW), S_OK);
    WCHAR* path = nullptr;
    EXPECT_EQ(d.GetItemDataByReference(u"u\\Documents\\j.qsm\\a.tif", &path), E_ACCESSDENIED);
    EXPECT_EQ(d.DeleteStoredItem(u"u\\Documents\\j.qsm\\a.tif"), E_ACCESSDENIED);
    // A reference may name a folder too. Alice reaches her own, while the image under u that admin
    // could open is denied to her.
    ASSERT_EQ(d.GetItemDataByReference(u"alice_OrvelPC\\Documents", &path), S_OK);
    GlobalFree(path);
    ASSERT_TRUE(BpSetThreadIdentity(kBobW));  // not active on the device
    EXPECT_EQ(d.GetItemDataByReference(u"alice_OrvelPC\\Documents", &path), E_ACCESSDENIED);
    EXPECT_TRUE(fs::exists(f("u/Documents/j.qsm/a.tif")));
    EXPECT_EQ(read_text(dir_ / "canary.tif"), "canary");
    EXPECT_EQ(read_text(dir_ / "canary.qtp"), "canary");
}

TEST(ItemRoutines, SizesNamesAndCodes) {
    // Width 9: source rows of 4 bytes, destination rows of 28.
    const uint8_t src[8] = {0x80, 0x80, 0, 0, 0x00, 0x80, 0, 0};
    uint8_t dst[56] = {};
    // Nine 1-bit pixels need 2 bytes, padded to 4; as 24-bit pixels they need 27, padded to 28.
    // Two rows make 8 and 56. Pixel 8 is the top bit of a row's second byte and lands at 8 * 3 =
    // 24, so in row 1 it is at 52.
    ASSERT_TRUE(devlink::GetDataIn24BPPFormat(src, 8, 9, dst, 56, 2));
    EXPECT_EQ(dst[0], 255);
    EXPECT_EQ(dst[3], 0);
    EXPECT_EQ(dst[24], 255);  // pixel 8 of row 0
    EXPECT_EQ(dst[28 + 24], 255);
    EXPECT_EQ(dst[28], 0);
    // Source and destination are each one byte short here, and then the width is 0; any of these
    // must stop the conversion.
    EXPECT_FALSE(devlink::GetDataIn24BPPFormat(src, 7, 9, dst, 56, 2));  // sizes first
    EXPECT_FALSE(devlink::GetDataIn24BPPFormat(src, 8, 9, dst, 55, 2));
    EXPECT_FALSE(devlink::GetDataIn24BPPFormat(src, 8, 0, dst, 56, 2));
    std::u16string name;
    ASSERT_TRUE(devlink::MakeThumbnailName(u"C\\j.qsm\\scan01.pdf", &name));
    EXPECT_EQ(name, u"C\\j.qsm\\scan01_pdf.tmb");
    // The dot in j.qsm belongs to a folder and must not be taken for the start of an extension.
    ASSERT_TRUE(devlink::MakeThumbnailName(u"C\\j.qsm\\plain", &name));
    EXPECT_EQ(name, u"C\\j.qsm\\plain.tmb");
    // 256 letters and ".tmb" come to 260 characters, which with a terminator no longer fits a path
    // of MAX_PATH.
    EXPECT_FALSE(devlink::MakeThumbnailName(std::u16string(256, u'a'), &name));
    // Resolutions outside the table, such as 1200 and 0, get code 2, the same as 300. The codes do
    // not rise with the resolution.
    const std::pair<int, int> codes[] = {{72, 6}, {100, 0}, {150, 5}, {200, 1}, {300, 2}, {400, 3}, {600, 4}, {1200, 2}, {0, 2}};
    for (auto [dpi, code] : codes) EXPECT_EQ(devlink::ResolutionToCode(dpi), code) << dpi;
}

TEST(ItemRoutines, ReplaceKeepsAttributesAndCreationTime) {
    testsupport::TempDir dir;
    write_text(dir / "a.tif", "a");
    const std::u16string a = testsupport::backslash_path(dir / "a.tif"), b = testsupport::backslash_path(dir / "b.tif");
    // Attributes and a creation time that a newly written file would not have, so finding them on
    // b.tif shows that they were carried over.
    ASSERT_TRUE(SetFileAttributesW(a.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(BpSetFileCreationTime(a.c_str(), 1000000000));
    ASSERT_TRUE(devlink::SimpleReplaceFile(a.c_str(), b.c_str()));
    BpFileFacts facts;
    ASSERT_TRUE(BpGetFileFacts(b.c_str(), &facts));
    EXPECT_EQ(facts.attributes, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(facts.creation_time, 1000000000);
    EXPECT_FALSE(devlink::SimpleReplaceFile(a.c_str(), b.c_str()));  // gone
    write_text(dir / "c.tif", "c");
    EXPECT_FALSE(devlink::SimpleReplaceFile(testsupport::backslash_path(dir / "c.tif").c_str(), b.c_str()));  // taken
    // In plain character order "T" comes before "o", and Two.qtp would be found first. Finding
    // one.qtp shows that case is ignored.
    write_text(dir / "one.qtp", "");
    write_text(dir / "Two.qtp", "");
    WCHAR out[260] = u"unchanged";
    ASSERT_TRUE(devlink::SearchForTemplate(b.c_str(), out));
    EXPECT_EQ(std::u16string(out), testsupport::backslash_path(dir / "one.qtp"));  // sorted ignoring case
    fs::remove(dir / "one.qtp");
    fs::remove(dir / "Two.qtp");
    // The buffer is filled again so that the check below can tell a failed search from one that
    // wrote to it.
    BpWcsCopy(out, 260, u"unchanged");
    EXPECT_FALSE(devlink::SearchForTemplate(b.c_str(), out));
    EXPECT_EQ(std::u16string(out), u"unchanged");
}

// Two devices listing at once take pipefront in turn (clean under ThreadSanitizer).
TEST_F(ItemsTest, TwoDevicesListingAtOnce) {
    IMGF_REQUIRE_CORPUS();
    fs::create_directories(f("s"));
    for (int i = 0; i < 4; ++i) fs::copy_file(testsupport::corpus_dir() / "w91frag.jpg", f("s/p" + std::to_string(i) + ".jpg").string());
    // Both devices are made on this thread, over the same filing folder, because device() changes
    // the environment and the fixture's vectors.
    Device& a = device(true);
    Device& b = device(true);
    std::vector<uint32_t> counts(2);
    // A listing holds the folder and its four images, so three rounds add up to 5 * 3 = 15. A
    // failed listing adds nothing and shows as a smaller sum. Items frees its listing at the end
    // of every round.
    auto list = [&](Device* d, uint32_t* out) {
        for (int round = 0; round < 3; ++round) {
            Items items;
            if (d->GetStoredItemList(&items.list, &items.count) == S_OK) *out += items.count;
        }
    };
    BpSetThreadIdentity(kAdminW);
    // The identity belongs to a thread, so each one sets its own; listing every user's items takes
    // an administrator. The threads write to different elements of counts and need no lock for
    // that.
    std::thread t1([&] { BpSetThreadIdentity(kAdminW); list(&a, &counts[0]); });
    std::thread t2([&] { BpSetThreadIdentity(kAdminW); list(&b, &counts[1]); });
    t1.join();
    t2.join();
    EXPECT_EQ(counts[0], 15u);
    EXPECT_EQ(counts[1], 15u);
}

}  // namespace
