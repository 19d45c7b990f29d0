// OrvelUtilities: path parts, printer and port registry keys, versions, device-mode fields,
// capability names, substring replacement and separated lists.
#include <gtest/gtest.h>

#include <filesystem>

#include "orvelutilities.h"
#include "scanpurge_test_text.h"

using scanpurge_test::u8;

namespace {

// Turns a list into plain strings so that gtest can compare and print it. Order and duplicates are
// kept, which the splitting tests rely on.
std::vector<std::string> u8s(const std::vector<CYString>& v) {
    std::vector<std::string> out;
    for (const CYString& s : v) out.push_back(u8(s));
    return out;
}

// The path part keeps its trailing backslash, so path and file name joined give the original
// again. Without a backslash the whole text is the file name and the path is empty.
TEST(OrvelUtilitiesPaths, Parts) {
    using namespace OrvelUtilities;
    const CYString p(u"C:\\d\\f.txt");
    EXPECT_EQ(u8(getPathFromFileName(p)), "C:\\d\\");
    EXPECT_EQ(u8(getFileNameFromFullPath(p)), "f.txt");
    EXPECT_EQ(u8(GetExtensionFromFileName(p)), ".txt");
    // Only the extension goes; the folder stays in front.
    EXPECT_EQ(u8(GetNameWithoutExtension(p)), "C:\\d\\f");
    EXPECT_EQ(u8(getFileNameFromFullPath(u"bare")), "bare");
    EXPECT_EQ(u8(getPathFromFileName(u"bare")), "");
    EXPECT_EQ(u8(GetExtensionFromFileName(u"C:\\a.b\\c")), ".b\\c");  // a dot in a folder counts
    EXPECT_EQ(u8(GetExtensionFromFileName(u"noext")), "");
    EXPECT_EQ(u8(GetNameWithoutExtension(u"noext")), "noext");
    // Spaces are removed from the text, but only the last dot counts as the start of the
    // extension, so ".v1" survives.
    EXPECT_EQ(u8(GetNameWithoutExtensionOrSpaces(u"C:\\my file.v1.txt")), "C:\\myfile.v1");
}

TEST(OrvelUtilitiesPaths, Modules) {
    const std::string self = u8(OrvelUtilities::getModuleName());
    // /proc/self/exe is a link to the running binary. canonical() resolves it, which gives an
    // expected name that doesn't come from the function under test.
    const std::string expected = u8(testsupport::backslash_path(std::filesystem::canonical("/proc/self/exe")).c_str());
    EXPECT_EQ(self, expected);
    const std::string folder = u8(OrvelUtilities::getModulePath());
    EXPECT_EQ(folder + u8(OrvelUtilities::getFileNameFromFullPath(OrvelUtilities::getModuleName())), self);
    EXPECT_EQ(folder.back(), '\\');
    // A module loaded by full path names itself.
    const std::u16string lib = testsupport::backslash_path(SCANPURGEUTIL_PATH);
    HMODULE module = LoadLibraryW(lib.c_str());
    // Stops the test on a failed load, since the lines below need a real module handle.
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(u8(OrvelUtilities::getModuleName(module)), u8(lib.c_str()));
    FreeLibrary(module);
}

TEST(OrvelUtilitiesPrinters, RegistryKeys) {
    using namespace OrvelUtilities;
    const CYString printer(u"\\\\srv\\P1,winspool,Ne01:");
    // Everything from the first comma on is dropped, and backslashes become slashes because a
    // backslash would separate registry keys.
    EXPECT_EQ(u8(ConvertPrinterNameToRegistryKey(printer)), "//srv/P1");
    EXPECT_EQ(u8(ConvertPrinterNameToFilenameCompatible(printer)), "__srv_p1");
    // The result is lower case with underscores for characters a file name can't hold. "://"
    // shrinks to one underscore, whereas "|<" gives two, so the replacement isn't strictly one for
    // one.
    EXPECT_EQ(u8(ConvertPrinterNameToFilenameCompatible(u"HTTP://h:631/Q?x|<y>\"")), "http_h_631_q_x__y__");
    EXPECT_EQ(u8(CombinePrinterNameAndPortIntoRegistryKey(u"P1", u"LPT1:")), "P1\\PrinterPorts\\LPT1:");
    // With no printer name the leading separator goes as well; with no port only the
    // "PrinterPorts" key remains.
    EXPECT_EQ(u8(CombinePrinterNameAndPortIntoRegistryKey(u"", u"LPT1:")), "PrinterPorts\\LPT1:");
    EXPECT_EQ(u8(ConvertPortNameToRegistryKey(u"")), "PrinterPorts");
    EXPECT_EQ(u8(ConvertPortNameToRegistryKey(u"\\\\h\\q,x")), "PrinterPorts\\//h/q");
    EXPECT_EQ(u8(ConvertPrinterNameToRegistryKey(u"")), "");
    EXPECT_TRUE(HkeyString(nullptr).IsEmpty());
}

TEST(OrvelUtilitiesDisplay, VersionsFieldsCapabilities) {
    using namespace OrvelUtilities;
    // The version is four 16-bit fields, highest first: 0x0001000200030004 reads as 1.2.3.4.
    EXPECT_EQ(u8(GetDisplayableFileVersion(0x0001000200030004ull)), "1.2.3.4");
    EXPECT_EQ(u8(GetDisplayableFileVersion(0xFFFF00000000FFFFull)), "65535.0.0.65535");
    DEVMODEW dm{};
    // 0x101 sets bits 0 and 8, which name orientation and copies.
    dm.dmFields = 0x101;
    EXPECT_EQ(u8(DevmodeDmFieldString(&dm)), "DM_ORIENTATION|DM_COPIES");
    // Nine bits are set. The line break comes after the eighth name and before the bar that
    // introduces the ninth.
    dm.dmFields = 0x1FF;
    EXPECT_EQ(u8(DevmodeDmFieldString(&dm)),
              "DM_ORIENTATION|DM_PAPERSIZE|DM_PAPERLENGTH|DM_PAPERWIDTH|DM_SCALE|DM_POSITION|DM_NUP|"
              "DM_DISPLAYORIENTATION\n|DM_COPIES");
    dm.dmFields = 0xE0000000u | (1u << 29);  // bits above 29 have no name
    EXPECT_EQ(u8(DevmodeDmFieldString(&dm)), "DM_DISPLAYFIXEDOUTPUT");
    dm.dmFields = 0;
    EXPECT_EQ(u8(DevmodeDmFieldString(&dm)), "");
    // A null pointer gives "Undefined", which keeps it distinct from a structure with no fields
    // set, where the text is empty.
    EXPECT_EQ(u8(DevmodeDmFieldString(nullptr)), "Undefined");

    struct Cap { DWORD code; const char* name; };
    // The codes include gaps inside the standard range (8 and 36) and both sides of the start of
    // the ORV_ range, 0xFFF3 and 0xFFF4.
    for (const Cap& c : {Cap{1, "DC_FIELDS"}, Cap{7, "DC_DUPLEX"}, Cap{8, "Unknown capability"},
                         Cap{10, "DC_VERSION"}, Cap{19, "DC_BINADJUST (Win9x only.)"}, Cap{35, "DC_MEDIATYPES"},
                         Cap{36, "Unknown capability"}, Cap{0xFFF3, "Unknown capability"},
                         Cap{0xFFF4, "ORV_DC_FORMSDATABASE"}, Cap{0xFFFF, "ORV_DC_GETOPTION"}, Cap{0, "Unknown capability"}})
        EXPECT_EQ(u8(DeviceCapabilitiesString(c.code)), c.name) << c.code;
}

TEST(OrvelUtilitiesDisplay, LastErrorTexts) {
    using OrvelUtilities::FormatLastErrorDisplayString;
    EXPECT_EQ(u8(FormatLastErrorDisplayString(2)),
              "GetLastError() = 2/0x2: The system cannot find the file specified.\r\n");
    EXPECT_EQ(u8(FormatLastErrorDisplayString(0)), "GetLastError(): The operation completed successfully.\r\n");
    // Clears the last error first, so the value read after the call can only have been set by that
    // call.
    SetLastError(0);
    EXPECT_EQ(u8(FormatLastErrorDisplayString(0xDEAD)), "GetLastError() = 57005/0xdead: Unknown value");
    EXPECT_EQ(GetLastError(), 0xDEADu);  // set back to the code it could not name
}

TEST(OrvelUtilitiesText, ReplaceAndSplit) {
    using namespace OrvelUtilities;
    EXPECT_EQ(u8(replaceSubString(u"aXbX", u"X", u"--")), "a--b--");
    // A replacement that contains the search text leaves the string unchanged. As the whole result
    // is searched again, replacing X by XX would never come to an end.
    EXPECT_EQ(u8(replaceSubString(u"aXb", u"X", u"XX")), "aXb");
    EXPECT_EQ(u8(replaceSubString(u"aaa", u"", u"b")), "aaa");
    // Traced: "abbb" becomes "abb", then "ab", then "a".
    EXPECT_EQ(u8(replaceSubString(u"abbb", u"ab", u"a")), "a");  // the whole result is searched again

    // The first flag keeps the order, and false reverses it; the second trims spaces. Empty pieces
    // are dropped either way, here the middle one once its space is trimmed.
    EXPECT_EQ(u8s(parseCharacterSeparatedStrings(u" a , , b ", u',', true, true)), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(u8s(parseCharacterSeparatedStrings(u" a , , b ", u',', false, true)), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(u8s(parseCharacterSeparatedStrings(u"a,,b", u',', true, false)), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(u8s(parseCharacterSeparatedStrings(u" x ", u',', true, false)), (std::vector<std::string>{" x "}));
    EXPECT_TRUE(parseCharacterSeparatedStrings(u"", u',', true, true).empty());

    char narrow[4];
    // The count includes the terminator, so "ab" gives 3. A result of 0 means that nothing usable
    // was converted.
    EXPECT_EQ(WideCharStrToMultiByteStr(u"ab", narrow, sizeof narrow), 3u);
    EXPECT_STREQ(narrow, "ab");
    EXPECT_EQ(WideCharStrToMultiByteStr(u"abcdef", narrow, sizeof narrow), 0u);  // does not fit
    EXPECT_EQ(WideCharStrToMultiByteStr(u"ab", narrow, 0), 0u);
    WCHAR wide[4];
    // Three bytes go in, but C3 A9 is one character, so the count is two characters plus the
    // terminator.
    EXPECT_EQ(MultiByteStrToWideCharStr("\xc3\xa9z", wide, 4), 3u);
    EXPECT_EQ(wide[0], u'\u00e9');
    CYString shared(u"abc");
    const CYString other = shared;
    // Writing through the pointer must not reach a copy made earlier, so the string has to own its
    // buffer before it is handed out.
    getCharPtr(shared)[0] = u'X';
    EXPECT_EQ(u8(other), "abc");
    EXPECT_EQ(u8(shared), "Xbc");
}

}  // namespace
