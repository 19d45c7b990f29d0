// DataCache in the user's hive of a fake machine, its CRC from a spooler file's printer:
// entries stale under another seed, path or driver; what the driver identity counts and
// what it does not; empty payloads, trailing separators, short entries and stored times.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "datacache.h"
#include "orvelexception.h"
#include "printer.h"
#include "scanpurge_machine.h"
#include "user.h"

namespace fs = std::filesystem;
using scanpurge_test::u8;

namespace {

// The parts of a driver entry that the tests vary. Paths have doubled backslashes even after the
// C++ escapes are resolved, because they are written into quoted text in the spooler file.
struct Driver {
    std::string name = "Orvel Universal", core = "C:\\\\Drv\\\\3\\\\dvcoreZT.dll",
                dependent = "C:\\\\Drv\\\\3\\\\dvguiZT.dll", date = "2009-03-17", version = "4.20.1.0";
};

// Only the section heading uses d.name; the printer's own "Driver" line is fixed. Renaming a
// driver therefore changes the spelling of its entry while the printer goes on referring to "Orvel
// Universal".
std::string spool_text(const Driver& d) {
    return "[Printers\\Cache Printer]\n\"Driver\" = \"Orvel Universal\"\n\"Port\" = \"LPT1:\"\n[Drivers\\" + d.name +
           "]\n\"Driver\" = \"" + d.core + "\"\n\"Data File\" = \"C:\\\\Drv\\\\3\\\\dQ9K1ZT.gpd\"\n" +
           "\"Dependent Files\" = multi:\"" + d.dependent + "\",\"dvtxt01.dll\"\n\"Previous Names\" = multi:\"Old\"\n" +
           "\"Date\" = \"" + d.date + "\"\n\"Driver Version\" = \"" + d.version + "\"\n";
}

}  // namespace

class DataCacheTest : public scanpurge_test::MachineTest {
protected:
    // The folders must exist before layout() runs, since an ofstream creates a file but not its
    // directory.
    void SetUp() override {
        MakeMachine("datacache");
        fs::create_directories(root_ / ".briskplat");
        fs::create_directories(root_ / "Users" / "Default");
        layout(Driver());
        settings("");
    }
    // Overwrites the spooler file. The temporary stream closes at the end of the statement, so the
    // new text is on disk before the next lookup.
    void layout(const Driver& d) { std::ofstream(root_ / ".briskplat" / "spool") << spool_text(d); }
    // Opens the printer and builds a cache anew on each call, so the CRC reflects the layout
    // written last.
    unsigned long crc_of(unsigned long seed) {
        Printer p(u"Cache Printer", false);
        return DataCache(p.GetPrinterHandle(false), HKEY_CURRENT_USER, CYString(u"Sub"), seed).GetCurrentCRC();
    }
};

// Stores one value and reads it back through caches that differ in a single input. The default of
// -1 marks an entry that was treated as absent.
TEST_F(DataCacheTest, EntriesReadAsAbsentUnderAnotherSeedPathOrDriver) {
    Printer p(u"Cache Printer", false);
    const HANDLE h = p.GetPrinterHandle(false);
    // The trailing backslash is dropped and the printer's name goes in front, so "Sub\" and "Sub"
    // lead to the same entry.
    DataCache cache(h, HKEY_CURRENT_USER, CYString(u"Sub\\"), 7);
    EXPECT_EQ(u8(cache.GetCachePath()), "Cache Printer\\Sub");
    ASSERT_TRUE(cache.SetCachedValue(u"Answer", 42L, false));
    EXPECT_EQ(cache.GetCachedLongValue(u"Answer", -1, nullptr), 42);
    EXPECT_EQ(DataCache(h, HKEY_CURRENT_USER, CYString(u"Sub"), 7).GetCachedLongValue(u"Answer", -1, nullptr), 42);

    EXPECT_EQ(DataCache(h, HKEY_CURRENT_USER, CYString(u"Sub"), 8).GetCachedLongValue(u"Answer", -1, nullptr), -1);
    // Another path: the entry is not there, and copied there it does not match.
    DataCache other(h, HKEY_CURRENT_USER, CYString(u"Other"), 7);
    EXPECT_EQ(other.GetCachedLongValue(u"Answer", -1, nullptr), -1);
    User user(HKEY_CURRENT_USER);
    // Copies the entry as raw bytes to the other path. DoesCacheExist then finds it, but the typed
    // read still returns the default, so the path must be part of what is matched and not just the
    // place to look.
    const ByteBuffer entry = user.GetUserDataBytesFromRegistry(cache.GetCachePath(), CYString(u"Answer"), ByteBuffer(), true);
    user.StoreUserDataBytesInRegistry(other.GetCachePath(), CYString(u"Answer"), false, entry, true);
    EXPECT_TRUE(other.DoesCacheExist(u"Answer"));
    EXPECT_EQ(other.GetCachedLongValue(u"Answer", -1, nullptr), -1);

    struct Change {
        const char* what;
        Driver driver;
    } changes[2];
    changes[0] = {"date", Driver()};
    // Each change alters one field from the default driver, so a miss can be put down to that
    // field alone.
    changes[0].driver.date = "2009-03-18";
    changes[1] = {"version", Driver()};
    changes[1].driver.version = "4.20.1.1";
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        layout(c.driver);
        EXPECT_EQ(DataCache(h, HKEY_CURRENT_USER, CYString(u"Sub"), 7).GetCachedLongValue(u"Answer", -1, nullptr), -1);
    }
    // With the old driver data back, the stored value is readable again: a mismatch hides an entry
    // but doesn't delete it.
    layout(Driver());
    EXPECT_EQ(DataCache(h, HKEY_CURRENT_USER, CYString(u"Sub"), 7).GetCachedLongValue(u"Answer", -1, nullptr), 42);
}

TEST_F(DataCacheTest, FileNameCaseAndFoldersDoNotCountTheDriversNameCaseDoes) {
    const unsigned long base = crc_of(1);
    Driver moved;
    // Changes folder and letter case together for both files. The CRC must stay equal, so only the
    // file names count, and without regard to case.
    moved.core = "D:\\\\Elsewhere\\\\DVCOREZT.DLL";
    moved.dependent = "E:\\\\Other\\\\DvGuiZT.dll";
    layout(moved);
    EXPECT_EQ(crc_of(1), base);
    Driver renamed;
    renamed.name = "ORVEL UNIVERSAL";  // the printer still finds it, ignoring case
    layout(renamed);
    EXPECT_NE(crc_of(1), base);
    layout(Driver());
    // Returning to the first layout must give the first CRC again, which shows that it depends on
    // the driver data and the seed, not on when it is computed.
    EXPECT_EQ(crc_of(1), base);
    EXPECT_NE(crc_of(2), base);
}

TEST_F(DataCacheTest, PathsEmptyPayloadsShortEntriesAndStoredTimes) {
    // Without a printer the cache path is just the given path. Both spellings must agree in path
    // and CRC, or entries written through one would look stale through the other.
    DataCache slash(HKEY_CURRENT_USER, CYString(u"Plain\\"), 5), plain(HKEY_CURRENT_USER, CYString(u"Plain"), 5);
    EXPECT_EQ(u8(slash.GetCachePath()), "Plain");
    EXPECT_EQ(slash.GetCurrentCRC(), plain.GetCurrentCRC());
    // A cache can't be built without a usable place: an empty path, an empty printer name, an
    // invalid handle and an unknown printer all throw from the constructor.
    EXPECT_THROW(DataCache(HKEY_CURRENT_USER, CYString(), 5), ExceptionDataCacheFailure);
    EXPECT_THROW(DataCache(CYString(), HKEY_CURRENT_USER, 5), ExceptionDataCacheFailure);
    EXPECT_THROW(DataCache(INVALID_HANDLE_VALUE, HKEY_CURRENT_USER, 5), ExceptionDataCacheFailure);
    EXPECT_THROW(DataCache(CYString(u"Nobody"), HKEY_CURRENT_USER, 5), ExceptionDataCacheFailure);

    // An empty text stores nothing.
    EXPECT_FALSE(plain.SetCachedValue(u"Text", CYString(), false));
    EXPECT_FALSE(plain.DoesCacheExist(u"Text"));
    EXPECT_EQ(u8(plain.GetCachedStringValue(u"Text", CYString(u"default"), nullptr)), "default");
    ASSERT_TRUE(plain.SetCachedValue(u"Text", CYString(u"kept"), false));
    EXPECT_EQ(u8(plain.GetCachedStringValue(u"Text", CYString(u"default"), nullptr)), "kept");

    // Entries of 4 to 11 bytes read as absent, however they start.
    User user(HKEY_CURRENT_USER);
    for (size_t size = 4; size <= 11; ++size) {
        SCOPED_TRACE(size);
        // Writes the bytes past DataCache, straight into the registry, to get entries shorter than
        // it would store itself.
        user.StoreUserDataBytesInRegistry(plain.GetCachePath(), CYString(u"Short"), false, ByteBuffer(size, 0), true);
        EXPECT_TRUE(plain.GetCachedBytesValue(u"Short", nullptr).empty());
    }

    FILETIME before{0, 0}, after{0, 0}, stored{0, 0};
    GetSystemTimeAsFileTime(&before);
    ASSERT_TRUE(plain.SetCachedValue(u"Flag", true, true));
    GetSystemTimeAsFileTime(&after);
    // The default is false, so a result of true can only come from the stored entry. The same call
    // fills in the time at which it was stored.
    EXPECT_TRUE(plain.GetCachedBoolValue(u"Flag", false, &stored));
    // Joins the two 32-bit halves of a FILETIME into one number. The high half is widened before
    // the shift, since shifting a 32-bit value by 32 is undefined.
    const auto ticks = [](const FILETIME& t) { return (unsigned long long)t.dwHighDateTime << 32 | t.dwLowDateTime; };
    // The exact time can't be known, so the stored one is held between clock readings taken before
    // and after the write. Equal values are allowed because the clock may not have advanced.
    EXPECT_GE(ticks(stored), ticks(before));
    EXPECT_LE(ticks(stored), ticks(after));
    EXPECT_FALSE(plain.GetCachedBoolValue(u"Missing", false, nullptr));
    plain.DeleteCache(u"Flag", true);
    EXPECT_FALSE(plain.DoesCacheExist(u"Flag"));
}
