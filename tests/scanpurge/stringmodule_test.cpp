// The string class over a module's string table and a window's text: loading past the first
// buffer, formatting from a resource id in both forms, the failure text of the message form.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bpui.h"
#include "cystring.h"
#include "scanpurge_machine.h"
#include "testsupport.h"

using scanpurge_test::u8;

namespace {

class StringModule : public ::testing::Test {
protected:
    void SetUp() override {
        module_ = LoadLibraryW(testsupport::backslash_path(QSUTEXT_PATH).c_str());
        ASSERT_NE(module_, nullptr);
    }
    void TearDown() override { FreeLibrary(module_); }
    HMODULE module_ = nullptr;
};

TEST_F(StringModule, LoadStringWholeOrEmpty) {
    CYString s(u"old");
    EXPECT_TRUE(s.LoadStringW(module_, 40901));
    EXPECT_EQ(s.GetLength(), 300) << "a 300-character text comes whole";
    EXPECT_EQ(s[299], u'!');
    EXPECT_TRUE(s.LoadStringW(module_, 191));
    EXPECT_EQ(u8(s), "OK");
    EXPECT_FALSE(s.LoadStringW(module_, 1));
    EXPECT_TRUE(s.IsEmpty()) << "a missing id leaves the string empty";
}

TEST_F(StringModule, FormatFromResources) {
    CYString s;
    s.Format(module_, 40902, u"a", u"b");
    EXPECT_EQ(u8(s), "a on b");
    s.FormatMessageW(module_, 40900, u"two", 5);
    EXPECT_EQ(u8(s), "Removed two of 5 scanners");
    const char* thrown = nullptr;
    try {
        s.FormatMessageW(module_, 1);  // no text: nothing to format
    } catch (const char* text) {
        thrown = text;
    }
    ASSERT_NE(thrown, nullptr);
    EXPECT_STREQ(thrown, "CYString::FormatMessage(HINSTANCE,UINT,...): Failed call to FormatMessage() API!\r\n");
}

TEST(StringWindow, TextBothWays) {
    HWND w = BpCreateLocalWindow(nullptr, nullptr, u"Scan Uninstaller");
    CYString s;
    EXPECT_EQ(s.GetWindowTextW(w), 16);
    EXPECT_EQ(u8(s), "Scan Uninstaller");
    CYString other(u"Remove");
    EXPECT_TRUE(other.SetWindowTextW(w));
    EXPECT_EQ(s.GetWindowTextW(w), 6);
    EXPECT_EQ(u8(s), "Remove");
    BpDestroyLocalWindow(w);
    EXPECT_EQ(s.GetWindowTextW(w), 0);
    EXPECT_TRUE(s.IsEmpty());
}

}  // namespace
