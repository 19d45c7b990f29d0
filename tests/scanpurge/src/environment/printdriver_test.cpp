// PrintDriver over the fake machine's spooler file: the 33 kinds of driver file for a
// fixture driver, each path typed from the classes' description; the dependent files; the
// language read once; the cabinet time; the text library taken from the driver's folder
// by the resource loaders, and a loader that holds one keeping it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <cctype>
#include <fcntl.h>
#include <fstream>
#include <string>

#include "bpspool.h"
#include "orvelexception.h"
#include "orvelutilities.h"
#include "printdriver.h"
#include "printer.h"
#include "resourceloader.h"
#include "scanpurge_machine.h"
#include "user.h"
#include "bptokens.h"

namespace fs = std::filesystem;
using scanpurge_test::bs;
using scanpurge_test::u8;

namespace {

std::string lower(std::string s) {
    // The cast is needed because tolower is undefined for negative values, which a plain char can
    // have for bytes outside ASCII.
    for (char& c : s) c = char(std::tolower((unsigned char)c));
    return s;
}

}  // namespace

// The tests share one spooler file with four printers and three drivers. The drivers have the same
// library and differ in the data file's extension, which decides some of the names PrintDriver
// builds. The printer "No Driver" names a driver that has no section, for the failure cases. Tests
// that need a real file, such as the text library or the cabinet, put it into folder_ themselves,
// since SetUp writes only names and paths.
class PrintDriverTest : public scanpurge_test::MachineTest {
protected:
    void SetUp() override {
        MakeMachine("printdriver");
        folder_ = root_ / "drivers" / "3";
        fs::create_directories(folder_);
        fs::create_directories(root_ / ".briskplat");
        const std::string f = u8(bs(folder_));
        // Values in the spooler file are quoted text in which a backslash is written twice, so the
        // folder's path has to be doubled before it goes in. The fixed paths below are doubled by
        // hand.
        auto esc = [](std::string s) {
            std::string out;
            for (char c : s) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
            return out;
        };
        const std::string d = esc(f);
        // The dependent files mix a full path, a path with a folder, plain names and capitals, so
        // that the tests can see which parts are cut off and which are made small.
        std::ofstream(root_ / ".briskplat" / "spool")
            << "[Printers\\Zq Printer]\n\"Driver\" = \"Orvel GPD\"\n\"Port\" = \"LPT1:\"\n"
            << "[Printers\\Zq Printer\\Data\\PrinterDriverData]\n\"qResDll\" = \"zq\"\n"
            << "[Printers\\Plain]\n\"Driver\" = \"Orvel PPD\"\n\"Port\" = \"LPT2:\"\n"
            << "[Printers\\Plain\\Data\\PrinterDriverData]\n\"qResDll\" = \"qz\"\n"
            << "[Printers\\Bare]\n\"Driver\" = \"Orvel P3P\"\n\"Port\" = \"LPT3:\"\n"
            << "[Printers\\No Driver]\n\"Driver\" = \"Missing\"\n"
            << "[Drivers\\Orvel GPD]\n\"Driver\" = \"" << d << "\\\\dvcoreZT.dll\"\n"
            << "\"Data File\" = \"" << d << "\\\\dQ9K1ZT.GPD\"\n"
            << "\"Dependent Files\" = multi:\"" << d << "\\\\dvcoreZT.dll\",\"Sub\\\\DVWFWUZT.DLL\",\"Orvel.INI\","
            << "\"x.cfg\",\"HELP.CHM\"\n"
            << "[Drivers\\Orvel PPD]\n\"Driver\" = \"" << d << "\\\\dvcoreZT.dll\"\n"
            << "\"Data File\" = \"" << d << "\\\\dQ9K1ZT.PPD\"\n"
            << "[Drivers\\Orvel P3P]\n\"Driver\" = \"" << d << "\\\\dvcoreZT.dll\"\n"
            << "\"Data File\" = \"" << d << "\\\\dQ9K1ZT.p3p\"\n";
        settings("");
    }
    std::string in(const std::string& file) const { return u8(bs(folder_)) + "\\" + file; }
    fs::path folder_;
};

TEST_F(PrintDriverTest, EveryFileKindNamesItsPath) {
    Printer p(u"Zq Printer", false);
    const HANDLE h = p.GetPrinterHandle(false);
    PrintDriver driver;
    const std::string f = u8(bs(folder_));
    // The position in the list is the value of the file kind. Names are built from two sources:
    // the ending ZT comes with the driver's files, and Q9K is taken from the data file
    // dQ9K1ZT.GPD. Entries without the folder, such as "orvel.ini" and "sub\dvwfwuzt.dll", come
    // from the dependent files in small letters. The .bud path is in small letters from beginning
    // to end.
    const std::string expected[33] = {
        in("dQ9K1ZT.GPD"),
        in("dvftxt01.dll"),
        in("dvrpclZT.dll"),
        in("dvrpsZT.dll"),
        in("dvrpclZT.dll"),
        in("dvrrasZT.dll"),
        in("dvupZT.dll"),
        in("dvcoreZT.dll"),
        in("dvguiZT.dll"),
        "sub\\dvwfwuzt.dll",
        in("dvwftuZT.dll"),
        in("dvwfwuZT.dll"),
        in("dvwmrkZT.dll"),
        in("dvcomsZT.dll"),
        in("dvbidiZT.dll"),
        in("dvqspl01.exe"),
        in("dvjobtZT.exe"),
        in("dwpp.dll"),
        in("dwprint.dll"),
        in("dvfsu02.exe"),
        in("dvfpb02.exe"),
        in("dvfpd02.dll"),
        in("dvfsu01.exe"),
        in("dvfpb01.dll"),
        "orvel.ini",
        "x.cfg",
        lower(in("dQ9K1ZT.bud")),
        in("dv_Q9K.dll"),
        in("dvQ9KZT.cab"),
        in("dvDTDZT.cab"),
        in("dvJARZT.cab"),
        "help.chm",
        ".;dvippstk.jar;dvippask.jar;dvippops.jar;dvippdat.jar;dvipputl.jar com.orvel.ipp.IppUtility",
    };
    for (int kind = 0; kind < 33; ++kind) {
        SCOPED_TRACE("kind " + std::to_string(kind));
        EXPECT_EQ(u8(driver.GetDriverFiles(h, PrintDriver::FileType(kind), CYString())), expected[kind]);
    }
    // 33 is the first value past the last kind; it gives an empty text and does not throw.
    EXPECT_EQ(u8(driver.GetDriverFiles(h, PrintDriver::FileType(33), CYString())), "");
    // A caller's product id wins over the data file's.
    EXPECT_EQ(u8(driver.GetDriverFiles(h, PrintDriver::kProductLibrary, CYString(u"AB1"))), in("dv_AB1.dll"));
    EXPECT_EQ(u8(driver.GetDriverFiles(h, PrintDriver::kProductCabinet, CYString(u"AB1"))), in("dvAB1ZT.cab"));
    EXPECT_EQ(u8(driver.GetDriverPathFromHandle(h)), f);
    EXPECT_EQ(u8(driver.GetOrvelDriverDataFilePathFromName(u"Zq Printer")), f + "\\Orvel");
    EXPECT_EQ(u8(driver.GetDriverName(h)), "Orvel GPD");
    EXPECT_EQ(driver.GetDriverInfoLevel(), 1);
}

TEST_F(PrintDriverTest, TextLibraryAndBinaryDataFileFollowThePrinter) {
    PrintDriver driver;
    // The text library follows the printer's qResDll value: "zq" gives dvftxt01.dll, while "qz" or
    // no value gives dvtxt01.dll. The binary data file follows the data file's extension: GPD
    // becomes bud, PPD and p3p become bpd.
    struct Row {
        const WCHAR* printer;
        std::string text, binary;
    } rows[] = {{u"Zq Printer", "dvftxt01.dll", "dq9k1zt.bud"},
                {u"Plain", "dvtxt01.dll", "dq9k1zt.bpd"},
                {u"Bare", "dvtxt01.dll", "dq9k1zt.bpd"}};
    for (const Row& r : rows) {
        SCOPED_TRACE(u8(r.printer));
        EXPECT_EQ(u8(driver.GetDriverFiles(r.printer, PrintDriver::kTextResources, CYString())), in(r.text));
        const std::string binary = u8(driver.GetDriverFiles(r.printer, PrintDriver::kBinaryDataFile, CYString()));
        // Only the end is compared, because the whole path comes back in small letters and the
        // test's folder may contain capitals.
        EXPECT_EQ(binary.substr(binary.size() - r.binary.size()), r.binary);
        // A driver without dependent files: empty answers, an empty list.
        if (r.printer[0] != u'Z') {
            EXPECT_TRUE(driver.GetDriverDependentFiles(r.printer).empty());
            EXPECT_EQ(u8(driver.GetDriverFiles(r.printer, PrintDriver::kHelpFile, CYString())), "");
            EXPECT_FALSE(driver.HasHelpFileForUiComponent(r.printer));
        }
    }
    const std::vector<CYString> files = driver.GetDriverDependentFiles(u"Zq Printer");
    ASSERT_EQ(files.size(), 5u);
    // The list holds bare names in small letters, so both the driver's folder and the "Sub" in
    // front of the second entry are gone. The single file kind in the test above keeps its "sub\".
    EXPECT_EQ(u8(files[0]), "dvcorezt.dll");
    EXPECT_EQ(u8(files[1]), "dvwfwuzt.dll");
    EXPECT_TRUE(driver.HasHelpFileForUiComponent(u"Zq Printer"));

    // A printer whose driver is not installed, an invalid handle, no printer.
    EXPECT_THROW(driver.GetDriverFiles(u"No Driver", PrintDriver::kCore, CYString()), ExceptionPrintDriverFailure);
    EXPECT_THROW(driver.GetDriverInfo(INVALID_HANDLE_VALUE, 3), ExceptionPrintDriverFailure);
    // After the failed query no driver information is left in the object, so a caller that catches
    // the exception must not expect a pointer here.
    EXPECT_EQ(driver.GetDriverInfoPtr(), nullptr);
    EXPECT_EQ(u8(driver.GetDriverName(u"No Driver")), "");
    EXPECT_THROW(driver.GetDriverFiles(u"Nobody", PrintDriver::kCore, CYString()), ExceptionPrinterFailure);
    EXPECT_THROW(driver.BackupDriverStore(u"Zq Printer"), ExceptionPrintDriverFailure);
    EXPECT_EQ(u8(PrintDriver::GetDisplayableDriverVersion()), "4.20.1.0N 2009.03.17");
}

TEST_F(PrintDriverTest, LanguageIsReadOnceAndKept) {
    fs::copy_file(fs::path(TEXTRES_DIR) / "dvftxt01.dll", folder_ / "dvftxt01.dll");
    // The language is the first number of the Translation line, here 0407.
    std::ofstream(folder_ / "dvftxt01.dll.version") << "FileVersion 4.20.1.0\nTranslation 0407 04B0\n";
    Printer p(u"Zq Printer", false);
    const HANDLE h = p.GetPrinterHandle(false);
    PrintDriver driver;
    EXPECT_EQ(driver.GetDriverLanguage(h), 0x407u);
    // The shift leaves the upper half of the mask, whose top 16 bits are the language 0407.
    EXPECT_EQ(driver.GetCapabilityMask() >> 32, 0x04078000u);
    fs::remove(folder_ / "dvftxt01.dll.version");
    // The version resource is gone, so this answer can only come from the object's memory. The new
    // object at the end of the test shows what happens without it.
    EXPECT_EQ(driver.GetDriverLanguage(h), 0x407u);
    EXPECT_EQ(u8(driver.GetDriverLanguageString(h)), "German");
    // The version text is the user-interface plug-in's file version.
    std::ofstream(folder_ / "dvupZT.dll") << "x";
    std::ofstream(folder_ / "dvupZT.dll.version") << "FileVersion 4.20.1.0\n";
    const uint64_t version = (uint64_t(4) << 48) | (uint64_t(20) << 32) | (uint64_t(1) << 16);
    EXPECT_EQ(u8(driver.GetDisplayableDriverVersion(h)), u8(OrvelUtilities::GetDisplayableFileVersion(version)));
    EXPECT_THROW(driver.GetDisplayableDriverVersion(INVALID_HANDLE_VALUE), ExceptionPrintDriverFailure);
    // A new object asks again, and a library without a version resource has no language.
    PrintDriver fresh;
    EXPECT_THROW(fresh.GetDriverLanguage(h), ExceptionPrintDriverFailure);
    // The text form gives an empty string where the number form on the line above throws.
    EXPECT_EQ(u8(fresh.GetDriverLanguageString(h)), "");
}

TEST_F(PrintDriverTest, CabinetTimeWithLowPartZeroIsReportedWithOne) {
    const fs::path cab = folder_ / "dvQ9KZT.cab";
    std::ofstream(cab) << "MSCF";
    // 30,000,000 × 2^32 hundred nanoseconds since 1601: a whole second of 2009.
    const unsigned long long filetime = 30000000ull << 32;
    // 116444736000000000 is the distance from 1601 to 1970 in hundreds of nanoseconds. 30,000,000
    // × 2^32 of them make 12,884,901,888 seconds, less 11,644,473,600 gives 1,240,428,288, with
    // nothing lost in the division.
    const long long seconds = (long long)((filetime - 116444736000000000ull) / 10000000ull);
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, cab.c_str(), times, 0), 0);
    Printer p(u"Zq Printer", false);
    PrintDriver driver;
    CYString name;
    // The sevens are in neither expected result, so both halves of the time must have been written
    // by the call.
    FILETIME t{7, 7};
    ASSERT_TRUE(driver.GetProductDataCabFileNameAndFileTime(p.GetPrinterHandle(false), name, &t));
    EXPECT_EQ(u8(name), "dvQ9KZT.cab");
    EXPECT_EQ(t.dwHighDateTime, 30000000u);
    // The file's time has zero in the low part, yet 1 is reported.
    EXPECT_EQ(t.dwLowDateTime, 1u);
    // No cabinet: the name still, no time.
    fs::remove(cab);
    // Emptied so that the name checked below must come from the second call, which sets it
    // although it answers false.
    name.Empty();
    EXPECT_FALSE(driver.GetProductDataCabFileNameAndFileTime(p.GetPrinterHandle(false), name, &t));
    EXPECT_EQ(u8(name), "dvQ9KZT.cab");
    EXPECT_EQ(t.dwHighDateTime, 0u);
    EXPECT_FALSE(driver.GetProductDataCabFileNameAndFileTime(nullptr, name, &t));
    EXPECT_FALSE(driver.GetProductDataCabFileNameAndFileTime(p.GetPrinterHandle(false), name, nullptr));
}

TEST_F(PrintDriverTest, TextLibraryIsLoadedFromTheDriversFolderAndAHeldOneIsKept) {
    fs::copy_file(fs::path(TEXTRES_DIR) / "dvftxt01.dll", folder_ / "dvftxt01.dll");
    Printer p(u"Zq Printer", false);
    const HANDLE h = p.GetPrinterHandle(false);
    ResourceLoader loader;
    ASSERT_TRUE(loader.LoadTextResDll(h));
    const HMODULE held = loader.GetModule();
    EXPECT_EQ(u8(loader.LoadStringW(1390)), "F#1390");  // the fallback library of the driver's folder
    // The loader already holds a library. The second call answers false and leaves the module as
    // it was, so false does not mean that no library is loaded.
    EXPECT_FALSE(loader.LoadTextResDll(h));
    EXPECT_EQ(loader.GetModule(), held);
    // The plain printer's library is not in the folder: nothing loads.
    Printer plain(u"Plain", false);
    ResourceLoader none;
    EXPECT_FALSE(none.LoadTextResDll(plain.GetPrinterHandle(false)));
    EXPECT_FALSE(none.LoadTextResDll(INVALID_HANDLE_VALUE));

    // TextResourceLoader is used through static calls, so the library loaded here serves the calls
    // that follow without an object being passed on.
    ASSERT_TRUE(TextResourceLoader::Initialize(h, true));
    EXPECT_EQ(u8(TextResourceLoader::LoadStringW(1390)), "F#1390");
    // A loader in place answers at once, without asking the driver.
    const DWORD calls = BpSpoolCalls();
    // True although the plain printer's library is not in the folder: with false as second
    // argument the library in place is enough. The count of spooler calls shows that nobody asked.
    // With true, at the end of the test, the printer is asked again and the call fails.
    EXPECT_TRUE(TextResourceLoader::Initialize(plain.GetPrinterHandle(false), false));
    EXPECT_EQ(BpSpoolCalls(), calls);
    EXPECT_EQ(u8(TextResourceLoader::LoadStringW(1390)), "F#1390");
    EXPECT_FALSE(TextResourceLoader::Initialize(plain.GetPrinterHandle(false), true));
}

TEST_F(PrintDriverTest, TheExtractedCabinetIsRecordedInTheMachinesHive) {
    // The security text gives administrators full access to the key and everyone else read access
    // only. This is what makes the two accounts below differ.
    std::ofstream(root_ / "Windows" / "System32" / "config" / "SOFTWARE")
        << "[Software\\Orvel\\PrinterDriver]\n@security = \"O:BAD:P(A;CI;KA;;;BA)(A;CI;KR;;;WD)\"\n";
    // Both accounts are ordinary users, and the one ending in 1002 is also in the administrators'
    // group S-1-5-32-544.
    std::ofstream(root_ / "accounts") << "computer ORVELPC\n"
                                         "account S-1-5-21-7-8-9-1001 alice ORVELPC S-1-5-32-545\n"
                                         "account S-1-5-21-7-8-9-1002 bob ORVELPC S-1-5-32-545,S-1-5-32-544\n";
    settings("accounts " + (root_ / "accounts").string() + "\nuser S-1-5-21-7-8-9-1002\n");
    // The hive and the accounts are loaded explicitly after their files have been written; the
    // rights tested below depend on both.
    ASSERT_EQ(BpRegReloadMachineHive(), ERROR_SUCCESS);
    ASSERT_EQ(BpLoadAccounts((root_ / "accounts").c_str()), ERROR_SUCCESS);
    const fs::path cab = folder_ / "dvQ9KZT.cab";
    std::ofstream(cab) << "MSCF";
    Printer p(u"Zq Printer", false);
    const HANDLE h = p.GetPrinterHandle(false);
    PrintDriver driver;
    CYString name;
    FILETIME t{0, 0};
    // The time read here is what the registry value is compared with at the end, so the cabinet
    // must not be touched in between.
    ASSERT_TRUE(driver.GetProductDataCabFileNameAndFileTime(h, name, &t));

    // A user without rights on the machine's hive: false, nothing thrown.
    ASSERT_TRUE(BpSetThreadIdentity(u"S-1-5-21-7-8-9-1001"));
    EXPECT_FALSE(driver.SetProductCabBeenExtractedState(h));
    ASSERT_TRUE(BpSetThreadIdentity(u"S-1-5-21-7-8-9-1002"));
    EXPECT_TRUE(driver.SetProductCabBeenExtractedState(h));
    // Ends the thread's borrowed identity before the registry value is read back.
    BpSetThreadIdentity(nullptr);
    // The value is named after the cabinet file and holds the low half of its time. The half is
    // turned into a signed number first, so 0x80000000 would be expected as -2147483648. The -1 is
    // the answer if the value is missing.
    EXPECT_EQ(User().GetDataLongFromHklmRegistry(CYString(u"CacheRefreshInstalledProdData"), CYString(u"dvQ9KZT.cab"),
                                                 -1, true),
              long(LONG(t.dwLowDateTime)));
    fs::remove(cab);
    // Without the cabinet there is no time to record, and the answer is false even though the
    // value from before exists.
    EXPECT_FALSE(driver.SetProductCabBeenExtractedState(h));
}
