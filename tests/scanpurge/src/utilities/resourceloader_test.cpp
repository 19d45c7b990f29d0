// The text and resource loaders with the stand-in text libraries (tests/support/dvtxt01):
// strings by id, the buffer form, custom resources, the process-wide loader found only in
// the program's own folder (judged by copies of this program in folders of their own),
// and the product texts typed from their tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "orvelexception.h"
#include "resourceloader.h"
#include "scanpurge_machine.h"
#include "scanpurge_test_text.h"
#include "simplefile.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using scanpurge_test::u8;

namespace {

const fs::path textres = TEXTRES_DIR;

using scanpurge_test::bs;

// Follows one loader from having no module through loading to Unload. Missing strings come back
// empty and missing resources as E_FAIL, while a target file that cannot be written raises an
// exception.
TEST(ResourceLoader, StringsAndResources) {
    ResourceLoader loader;
    EXPECT_EQ(u8(loader.LoadStringW(311)), "");  // no module
    ASSERT_TRUE(loader.LoadDll(bs(textres / "dvtxt01.dll")));
    // The refusal leaves the first library in use. The text "#32026" below proves it, since the
    // other library's numbered texts begin with F.
    EXPECT_FALSE(loader.LoadDll(bs(textres / "dvftxt01.dll")));  // one is held: kept
    EXPECT_EQ(u8(loader.LoadStringW(311)), "Hello");
    EXPECT_EQ(u8(loader.LoadStringW(32026)), "#32026");
    EXPECT_EQ(u8(loader.LoadStringW(7)), "");

    struct BufferRow {
        unsigned long bytes;
        HRESULT result;
        const char* text;
    };
    // The size is given in bytes and each unit takes two. "Hello" needs 5 units and a terminator,
    // so 12 bytes is the smallest size that fits. With 10 there is room for 5 units, which gives
    // "Hell" and the terminator. The failure code wraps ERROR_INSUFFICIENT_BUFFER, and even then
    // the buffer holds the cut text.
    const BufferRow rows[] = {
        {4, HRESULT(0x8007007A), "H"},  // a 5-character text in room for 1 and the terminator
        {10, HRESULT(0x8007007A), "Hell"},
        {11, HRESULT(0x8007007A), "Hell"},  // an odd byte holds no unit
        {12, S_OK, "Hello"},
        {64, S_OK, "Hello"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.bytes);
        WCHAR buffer[32];
        // Filled with x so that the comparison depends on the terminator written by the call and
        // not on a zero that happened to be there.
        std::fill(std::begin(buffer), std::end(buffer), u'x');
        EXPECT_EQ(loader.LoadStringW(311, buffer, r.bytes), r.result);
        EXPECT_EQ(u8(buffer), r.text);
    }
    WCHAR one[1];
    // One byte cannot hold even the terminator, so this is an invalid argument and not a cut text.
    EXPECT_EQ(loader.LoadStringW(311, one, 1), E_INVALIDARG);
    EXPECT_EQ(loader.LoadStringW(311, nullptr, 8), E_INVALIDARG);

    ByteBuffer bytes;
    EXPECT_EQ(loader.LoadCustomResource(101, u"BIN", bytes, false), S_OK);
    EXPECT_EQ(bytes, (ByteBuffer{0x42, 0x4d, 0x00, 0xff, 0x10}));
    EXPECT_EQ(loader.LoadCustomResource(u"notice", u"text", bytes, true), S_OK);  // names ignore case
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "named resource");
    // Id 102 does not exist under BIN, and the next line asks for the existing 101 under another
    // type. Both fail, because a resource is found by type and name together.
    EXPECT_EQ(loader.LoadCustomResource(102, u"BIN", bytes, false), E_FAIL);
    EXPECT_EQ(loader.LoadCustomResource(101, u"TEXT", bytes, false), E_FAIL);

    testsupport::TempDir dir;
    EXPECT_EQ(loader.UnpackCustomResourceToFile(101, u"BIN", bs(dir / "out.bin"), false), S_OK);
    EXPECT_EQ(testsupport::read_file(dir / "out.bin"), (std::vector<unsigned char>{0x42, 0x4d, 0x00, 0xff, 0x10}));
    // The resource is looked up before the file is created, so a failed lookup leaves no empty
    // file behind.
    EXPECT_EQ(loader.UnpackCustomResourceToFile(9, u"BIN", bs(dir / "none.bin"), false), E_FAIL);
    EXPECT_FALSE(fs::exists(dir / "none.bin"));
    // A missing folder is reported by an ExceptionFile and not by the HRESULT, so callers have to
    // be ready for both.
    EXPECT_THROW(loader.UnpackCustomResourceToFile(101, u"BIN", bs(dir / "no" / "out.bin"), false), ExceptionFile);

    loader.Unload();
    EXPECT_EQ(loader.GetModule(), nullptr);
    EXPECT_EQ(u8(loader.LoadStringW(311)), "");
    // A borrowed module is not freed by its loader.
    const HMODULE own = LoadLibraryW(bs(textres / "dvtxt01.dll"));
    { ResourceLoader borrowed(own); }
    EXPECT_EQ(LoadStringW(own, 311, one, 1), 0);  // still loaded: answers (cut to nothing)
    FreeLibrary(own);
}

// A copy of this program in a folder of its own, with the text libraries named beside it,
// runs the child test of the mode; the current folder holds current_folder's libraries.
int run_copy(const std::string& mode, const std::vector<std::string>& beside,
             const std::vector<std::string>& current_folder = {}) {
    // The folder must last until the child has finished, which holds because run returns with the
    // child's exit code before dir is destroyed.
    testsupport::TempDir dir;
    fs::create_directories(dir / "program");
    fs::create_directories(dir / "here");
    // The contents behind the link are copied, not the link, so the child's own path lies in
    // program. A link would lead back to the folder of the original.
    fs::copy_file("/proc/self/exe", dir / "program" / "copy");
    fs::permissions(dir / "program" / "copy", fs::perms::owner_all);
    for (const auto& lib : beside) fs::copy_file(textres / lib, dir / "program" / lib);
    for (const auto& lib : current_folder) fs::copy_file(textres / lib, dir / "here" / lib);
    // The shard variables are removed because a child that inherited them could assign its single
    // test to another shard, run nothing and still return 0.
    return testsupport::run("cd '" + (dir / "here").string() + "' && env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX " +
                            "TEXTRES_CHILD=" + mode + " ../program/copy --gtest_filter=TextResourceChild.* >/dev/null 2>&1");
}

// The loader is shared by the whole process, so each arrangement of libraries needs a new process
// that starts without one.
TEST(TextResourceLoader, OnlyFromTheProgramsOwnFolder) {
    EXPECT_EQ(run_copy("absent", {}), 0);
    EXPECT_EQ(run_copy("absent", {}, {"dvtxt01.dll", "dvftxt01.dll"}), 0);  // the current folder is not asked
    EXPECT_EQ(run_copy("present", {"dvtxt01.dll", "dvftxt01.dll"}), 0);
    EXPECT_EQ(run_copy("fallback", {"dvftxt01.dll"}), 0);
}

// Runs only inside the copies above (TEXTRES_CHILD names what lies beside the program).
TEST(TextResourceChild, Initialize) {
    const char* mode = std::getenv("TEXTRES_CHILD");
    // In a normal run the test stops here, before it touches the loader that the other suites
    // share.
    if (mode == nullptr) GTEST_SKIP() << "runs in a copy of the program";
    WCHAR buffer[8];
    // Must come before Initialize: with no loader the buffer form gives -1, while a loader without
    // a library gives S_OK and no text, as the absent mode shows. The size passed is in bytes, 16
    // for these 8 units.
    EXPECT_EQ(TextResourceLoader::LoadStringW(311, buffer, sizeof buffer), HRESULT(-1));  // no loader yet
    EXPECT_EQ(TextResourceLoader::GetInstance(), nullptr);
    const std::string m = mode;
    if (m == "absent") {
        EXPECT_FALSE(TextResourceLoader::Initialize(false));
        EXPECT_EQ(u8(TextResourceLoader::LoadStringW(311)), "");
        EXPECT_EQ(TextResourceLoader::LoadStringW(311, buffer, sizeof buffer), S_OK);  // a loader, with no text
        EXPECT_EQ(TextResourceLoader::GetInstance(), nullptr);
        return;
    }
    EXPECT_TRUE(TextResourceLoader::Initialize(false));
    const HMODULE first = TextResourceLoader::GetInstance();
    ASSERT_NE(first, nullptr);
    // With both libraries present dvtxt01 is preferred; dvftxt01, whose numbered texts start with
    // F, is used when it is the one there.
    EXPECT_EQ(u8(TextResourceLoader::LoadStringW(32001)), m == "present" ? "#32001" : "F#32001");
    EXPECT_TRUE(TextResourceLoader::Initialize(false));  // kept, not loaded again
    EXPECT_EQ(TextResourceLoader::GetInstance(), first);
    EXPECT_TRUE(TextResourceLoader::Initialize(true));
    // This runs in the fallback mode too, so both libraries answer "Hello" for 311.
    EXPECT_EQ(u8(TextResourceLoader::LoadStringFromResourceIdString(u"311")), "Hello");
    EXPECT_EQ(u8(TextResourceLoader::LoadStringFromResourceIdString(u"abc")), "");  // id 0
}

class ProductTexts : public ::testing::Test {
protected:
    // Once for the suite is enough, as the loader is shared by the process. The path is given
    // outright because the search covers the program's own folder, where the libraries need not
    // be.
    static void SetUpTestSuite() { ASSERT_TRUE(TextResourceLoader::Initialize(bs(textres / "dvtxt01.dll"), true)); }
};

// Products and values share one enum, so this helper serves for both.
DataModelIds::tagValueEnum value(int v) { return DataModelIds::tagValueEnum(v); }

TEST_F(ProductTexts, ValuesByProduct) {
    struct Row {
        int value, product;
        const char* text;
    };
    // The library's text for an id is # and the id, so each result shows which id was chosen.
    // Value 6800 gives 32026 for product 8430 and 32000 otherwise. Some values run in step with
    // their ids, as 6430 to 31500 and 6438 to 31508, but the step breaks between 9461 (1695) and
    // 9462 (1730). Value 6429, just below a run, has no text.
    const Row rows[] = {
        {6800, 8430, "#32026"}, {6800, 1, "#32000"}, {6801, 1, "#32001"},  {6805, 8430, "#32005"},
        {6807, 8430, "#32010"}, {6807, 5, "#32011"}, {6833, 8430, "#32013"}, {6833, 1, "#32014"},
        {6834, 8431, "#40926"}, {6834, 8430, "#32015"}, {7158, 8433, "#389"}, {7158, 8430, "#10354"},
        {7622, 8432, "#10431"}, {7622, 8430, "#40169"}, {6439, 8430, "#31588"}, {6439, 0, "#31509"},
        {6430, 0, "#31500"},    {6438, 0, "#31508"},    {9451, 0, "#1685"},   {9461, 0, "#1695"},
        {9462, 0, "#1730"},     {9465, 0, "#1733"},     {5420, 0, "#10063"},  {6018, 0, "#11090"},
        {8510, 0, "#40790"},    {8781, 0, "#41013"},    {6866, 0, "#40996"},  {6867, 0, "#40997"},
        {1, 0, ""},             {6381, 0, ""},          {6429, 0, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.value) + " for " + std::to_string(r.product));
        EXPECT_EQ(u8(ProductStringLoader(value(r.product)).GetStringForValue(value(r.value))), r.text);
    }
}

TEST_F(ProductTexts, FeaturesRemappingAndOverrides) {
    // The two loaders differ in product, and that decides the ids in the table of remapped ids
    // below.
    const ProductStringLoader other(value(1)), named(value(8430), u"Model 8430");
    const struct {
        int feature;
        const char* text;
    } features[] = {{36, "#40998"}, {37, "#40998"}, {46, "#40999"}, {115, "#41000"},
                    {143, "#41000"}, {193, "#41001"}, {619, "#11089"}, {35, ""}};
    for (const auto& f : features)
        EXPECT_EQ(u8(other.GetStringForFeature(DataModelIds::tagFeatureEnum(f.feature))), f.text) << f.feature;
    // Paired ids lead to the same text whichever is asked for: 32000 and 32026 both give 32026 for
    // product 8430 and 32000 for the other. Id 32027 becomes 32003 for both products, and 32001
    // has no pair and passes unchanged.
    const struct {
        unsigned id;
        const char* for_8430;
        const char* otherwise;
    } remap[] = {{32000, "#32026", "#32000"}, {32026, "#32026", "#32000"}, {32003, "#32003", "#32003"},
                 {32027, "#32003", "#32003"}, {32010, "#32010", "#32011"}, {32011, "#32010", "#32011"},
                 {32013, "#32013", "#32014"}, {32014, "#32013", "#32014"}, {32001, "#32001", "#32001"}};
    for (const auto& r : remap) {
        EXPECT_EQ(u8(named.LoadStringW(r.id)), r.for_8430) << r.id;
        EXPECT_EQ(u8(other.LoadStringW(r.id)), r.otherwise) << r.id;
    }
    ProductStringLoader loader(value(1));
    loader.SetStringForValue(value(6801), u"A");
    loader.SetStringForValue(value(6801), u"B");
    EXPECT_EQ(u8(loader.GetStringForValue(value(6801))), "A");  // the first one set wins
    // The copy must carry the override along. Value 6802 has none, so it still gets its text from
    // the table.
    const ProductStringLoader copy = loader;
    EXPECT_EQ(u8(copy.GetStringForValue(value(6801))), "A");
    EXPECT_EQ(u8(copy.GetStringForValue(value(6802))), "#32002");
}

}  // namespace
