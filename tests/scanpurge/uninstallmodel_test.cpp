// The model file's macros and the checks of expanded texts: expansion depth, unknown and
// unclosed names (one "Not Supported" box each), root digits, and the paths and keys that
// are refused before anything is removed.
#include <gtest/gtest.h>

#include <string>

#include "bpcontrols.h"
#include "scanpurge_machine.h"
#include "uninstaller.h"

using scanpurge_test::u8;

namespace {

// Table-driven tests of the text handling behind an uninstall: macros are expanded, then folders,
// file names and registry keys are accepted or refused by their text alone. Two pieces of state
// outlive a test, the message box counter and the global device table, so the tests reset them
// before relying on their counts.
TEST(MacroTable, ExpansionRows) {
    MacroTable t;
    t.Set(u"WINDIR", u"C:\\Windows");
    t.Set(u"PRODUCTNAME", u"Scan");
    t.Set(u"COMPANYNAME", u"!PRODUCTNAME! Co");   // a value holding a macro is expanded in turn
    // Each replacement puts the name back and adds one x, so the nine x's expected below mean nine
    // replacements. The name is known, so no box appears.
    t.Set(u"COMMONCOMPANYNAME", u"!COMMONCOMPANYNAME!x");  // names itself: stops at the depth
    struct Row {
        const char* what;
        const char16_t* text;
        const char* expect;
        long boxes;
    };
    const Row rows[] = {
        {"no macro", u"plain", "plain", 0},
        {"the inf pattern", u"!WINDIR!\\inf\\*.inf", "C:\\Windows\\inf\\*.inf", 0},
        {"inside a text", u"A!PRODUCTNAME!B", "AScanB", 0},
        {"a value with a macro", u"!COMPANYNAME!", "Scan Co", 0},
        {"lower case is unknown", u"!windir!\\x", "!windir!\\x", 1},
        {"unknown stays, the scan goes on", u"!FOO!\\!PRODUCTNAME!", "!FOO!\\Scan", 1},
        {"unclosed stays", u"a!PRODUCTNAME", "a!PRODUCTNAME", 0},
        {"empty name", u"!!x", "!!x", 1},
        {"a self-naming value ends", u"!COMMONCOMPANYNAME!",
         "!COMMONCOMPANYNAME!xxxxxxxxx", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The counter runs on across calls; without this reset a row would also count the boxes of
        // the rows before it.
        BpResetMessageBoxes();
        CYString out;
        t.Expand(r.text, out, 259);
        EXPECT_EQ(u8(out), r.expect);
        EXPECT_EQ(BpMessageBoxCount(), r.boxes);
    }
    CYString cut;
    // The limit counts characters of the result: 4 keeps "C:\W" of "C:\Windows".
    t.Expand(u"!WINDIR!", cut, 4);
    EXPECT_EQ(u8(cut), "C:\\W");
    CYString value;
    // OSBITS is found although this table never had it set; an unknown name returns 13.
    EXPECT_EQ(t.LookUp(u"OSBITS", value, 2), 0);
    EXPECT_EQ(t.LookUp(u"NOPE", value, 2), 13);
}

TEST(UninstallPaths, RefusedTexts) {
    using namespace uninstall_paths;
    EXPECT_TRUE(IsCleanFolder(u"\\srv\\m\\Program Files\\Orvel"));
    // One trailing backslash is accepted, while a doubled one inside the path is refused below.
    EXPECT_TRUE(IsCleanFolder(u"\\srv\\m\\Program Files\\Orvel\\"));
    for (const char16_t* bad : {u"", u"\\", u"relative\\x", u"\\srv\\..\\x", u"\\srv\\.\\x", u"\\srv\\\\x", u"\\srv\\*"})
        EXPECT_FALSE(IsCleanFolder(bad)) << u8(bad);
    EXPECT_TRUE(IsPlainFileName(u"scan.dat"));
    for (const char16_t* bad : {u"", u".", u"..", u"..\\..\\canary", u"a/b", u"c:x", u"*.inf", u"a?"})
        EXPECT_FALSE(IsPlainFileName(bad)) << u8(bad);
    EXPECT_TRUE(IsDeletableKeyPath(u"SOFTWARE\\Orvel"));
    // A bare top-level key is refused with or without its trailing backslash, so a deletable path
    // has to name something beneath it.
    for (const char16_t* bad : {u"SOFTWARE", u"SOFTWARE\\", u"SOFTWARE\\\\Orvel", u"SOFTWARE\\..\\x", u"\\SOFTWARE\\x"})
        EXPECT_FALSE(IsDeletableKeyPath(bad)) << u8(bad);
}

TEST(UninstallPaths, RootDigits) {
    struct Row {
        const char16_t* text;
        bool split;
        std::vector<int> roots;
        const char* path;
    };
    // Roots come back in ascending order and only 1 to 5 count: "53" gives {3, 5}, and "12345678"
    // loses 6, 7 and 8. "x9" still splits, with no roots.
    const Row rows[] = {
        {u"23\\Software\\X", true, {2, 3}, "Software\\X"},
        {u"53\\Software\\X", true, {3, 5}, "Software\\X"},
        {u"x9\\Software", true, {}, "Software"},
        {u"12345678\\A\\B", true, {1, 2, 3, 4, 5}, "A\\B"},
        {u"123456789\\A\\B", false, {}, ""},
        {u"1234567890\\A", false, {}, ""},  // no backslash among the first 9 characters
        {u"Software", false, {}, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(u8(r.text));
        std::vector<int> roots;
        CYString path;
        EXPECT_EQ(uninstall_paths::SplitRootDigits(r.text, roots, path), r.split);
        // After a refused split the outputs are not compared.
        if (!r.split) continue;
        EXPECT_EQ(roots, r.roots);
        EXPECT_EQ(u8(path), r.path);
    }
}

TEST(DeviceTable, HundredRecordsAndTheUsbFlag) {
    Devices() = DeviceTable{};
    AddDeviceRecord(u"", u"x", u"USB001", 0);
    EXPECT_EQ(Devices().all, 0) << "no display name: not added";
    AddDeviceRecord(u"A", u"A", u"usb002", 0);
    AddDeviceRecord(u"B", u"B", u"10.0.0.2", 0);
    EXPECT_EQ(Devices().usb, 1) << "the host compared in upper case";
    EXPECT_EQ(Devices().network, 1);
    // Two records are already listed, so 98 of these 120 fit and 22 are dropped.
    for (int i = 0; i < 120; ++i) AddDeviceRecord(u"N", u"N", u"h", 2);
    EXPECT_EQ(Devices().records.size(), 100u) << "the 101st is not listed";
    EXPECT_EQ(Devices().all, 100);
    // Empties the global table again, so later tests in this process don't see these records.
    Devices() = DeviceTable{};
}

}  // namespace
