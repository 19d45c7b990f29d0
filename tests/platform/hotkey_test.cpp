// The global atom table: names ignoring case, counts, the name limit, the machine's table
// file with a damaged line and a name holding a line end, and the process's own table
// while there is no machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "bpinput.h"

namespace fs = std::filesystem;

namespace {

// Gives a test its own machine with an empty root, and points the environment at it for the
// object's lifetime. The destructor unsets the variable and does not restore an earlier value, so
// these objects must not be nested.
struct AtomMachine {
    fs::path dir;
    explicit AtomMachine(const std::string& name) : dir(fs::path(IMGF_BINARY_DIR) / "tests-work" / "platform" / name) {
        fs::remove_all(dir);
        fs::create_directories(dir / "root");
        std::ofstream(dir / "machine") << "root " << (dir / "root").string() << "\n";
        setenv("BRISKPLAT_MACHINE", (dir / "machine").c_str(), 1);
    }
    ~AtomMachine() { unsetenv("BRISKPLAT_MACHINE"); }
    fs::path table() const { return dir / "root/.briskplat/windows/atoms"; }
    // A table not yet written reads as empty text.
    std::string table_text() const {
        std::ifstream f(table());
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
};

TEST(GlobalAtoms, CountedNamesIgnoringCase) {
    AtomMachine m("atoms-counted");
    const ATOM a = GlobalAddAtomW(u"Orvel Atom");
    ASSERT_GE(a, 0xC000u);
    EXPECT_EQ(a, RegisterWindowMessageW(u"orvel atom")) << "one value for one name, as the window messages";
    // The name's count is now 2. Registering the window message above added nothing to it, since
    // two deletions are enough to remove the atom below.
    EXPECT_EQ(GlobalAddAtomW(u"ORVEL ATOM"), a);
    EXPECT_EQ(GlobalFindAtomW(u"orvel atom"), a);
    // The name as first added; a short buffer cuts it.
    WCHAR name[16];
    EXPECT_EQ(GlobalGetAtomNameW(a, name, 16), 10u);
    EXPECT_EQ(std::u16string(name), u"Orvel Atom");
    // Four units hold three characters and the terminating zero.
    EXPECT_EQ(GlobalGetAtomNameW(a, name, 4), 3u);
    EXPECT_EQ(std::u16string(name), u"Orv");
    EXPECT_EQ(GlobalGetAtomNameW(a, name, 0), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    // 0 means success for a deletion; a failed one hands the atom back, as further down.
    EXPECT_EQ(GlobalDeleteAtom(a), 0);
    EXPECT_EQ(GlobalFindAtomW(u"Orvel Atom"), a) << "added twice, deleted once";
    EXPECT_EQ(GlobalDeleteAtom(a), 0);
    EXPECT_EQ(GlobalFindAtomW(u"Orvel Atom"), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(GlobalDeleteAtom(a), a);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(GlobalGetAtomNameW(a, name, 16), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));

    // The limit lies between these two: 255 characters are accepted, 256 are not.
    const std::u16string longest(255, u'x'), too_long(256, u'x');
    const ATOM l = GlobalAddAtomW(longest.c_str());
    EXPECT_NE(l, 0);
    EXPECT_EQ(GlobalFindAtomW(longest.c_str()), l);
    for (const WCHAR* bad : {static_cast<const WCHAR*>(nullptr), u"", too_long.c_str()}) {
        SetLastError(0);
        EXPECT_EQ(GlobalAddAtomW(bad), 0);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(GlobalFindAtomW(bad), 0);
    }
}

TEST(GlobalAtoms, TheMachinesTableFile) {
    AtomMachine m("atoms-file");
    const ATOM odd = GlobalAddAtomW(u"two\nlines \u00e9");
    ASSERT_NE(odd, 0);
    const ATOM plain = GlobalAddAtomW(u"AB");
    // Another process's damage: lines that are no atom's are passed over, the rest stays.
    {
        // Each line breaks one rule: no fields, a value below C000, a count of 0, a name of three
        // digits, and digits that aren't hexadecimal. The well-formed names all spell "a", so the
        // search for "a" below would reveal a line wrongly accepted.
        std::ofstream f(m.table(), std::ios::app);
        f << "garbage\nBFFF 1 0061\nC001 0 0061\nC002 1 006\nC003 1 zz61\n";
    }
    EXPECT_EQ(GlobalFindAtomW(u"two\nLINES \u00e9"), odd) << "a line end in a name breaks no line";
    EXPECT_EQ(GlobalFindAtomW(u"ab"), plain);
    EXPECT_EQ(GlobalFindAtomW(u"a"), 0);
    // This deletion is the change that rewrites the file, dropping both the odd name and the
    // damaged lines.
    EXPECT_EQ(GlobalDeleteAtom(odd), 0);
    char head[8];
    std::snprintf(head, sizeof head, "%04X", unsigned(plain));
    // The fields are the atom, its count and the name at four hex digits per unit: 0041 0042 is
    // "AB".
    EXPECT_EQ(m.table_text(), std::string(head) + " 1 00410042\n") << "the next change writes the whole table back, names as first added";
}

TEST(GlobalAtoms, WithoutAMachineTheProcessHasItsOwn) {
    unsetenv("BRISKPLAT_MACHINE");
    const ATOM a = GlobalAddAtomW(u"local only");
    ASSERT_NE(a, 0);
    {
        // The inner scope switches to a machine's table; leaving it unsets the variable, and the
        // process's own table answers again with the atom still in it.
        AtomMachine m("atoms-local");
        EXPECT_EQ(GlobalFindAtomW(u"local only"), 0) << "the machine's table does not hold it";
    }
    EXPECT_EQ(GlobalFindAtomW(u"local only"), a);
    EXPECT_EQ(GlobalDeleteAtom(a), 0);
}

}  // namespace
