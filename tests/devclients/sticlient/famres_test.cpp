// Family resource libraries: each family's library by full path, the program's own module
// when the library is missing or lacks a text, the ids always taken from the own module,
// and the help files opened by family (recorded).
#include <gtest/gtest.h>

#include "famres.h"
#include "machine.h"

using namespace clienttest;
using namespace sticlient;

namespace {

const BP_STRING_ENTRY kOwn[] = {{311, u"own 311"}, {5, u"own 5"}, {103, u"own 103"}, {26, u"own 26"}, {0, nullptr}};

}  // namespace

TEST(FamilyResources, LibraryNames) {
    struct Row {
        ClientProgram program;
        int family;
        const char* library;
        const char* help;
    };
    const Row rows[] = {
        {ClientProgram::Twainsrc, 0, "twainres.dll", "twainhelpc.chm"},   {ClientProgram::Twainsrc, 1, "twainresa.dll", "twainhelpa.chm"},
        {ClientProgram::Twainsrc, 2, "twainresb.dll", "twainhelpb.chm"},  {ClientProgram::Twainsrc, -1, "twainres.dll", "twainhelpc.chm"},
        {ClientProgram::Devpanel, 3, "panelres.dll", "twainhelp.chm"},    {ClientProgram::Devpanel, 2, "panelresa.dll", "twainhelpa.chm"},
        {ClientProgram::Devpanel, 4, "panelresb.dll", "twainhelpb.chm"},  {ClientProgram::Briskscanui, 0, "briskscanres.dll", "briskscanhelp.chm"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.library);
        EXPECT_EQ(utf8(FamilyLibraryName(r.program, r.family)), r.library);
        EXPECT_EQ(utf8(FamilyHelpFileName(r.program, r.family)), r.help);
    }
}

TEST(FamilyResources, LibraryThenOwnModule) {
    Machine m("famres", {});
    fs::create_directories(m.dir / "program");
    fs::copy_file(fs::path(TEXTRES_DIR) / "dvtxt01.dll", m.dir / "program" / "twainresa.dll");
    fs::copy_file(fs::path(TEXTRES_DIR) / "dvtxt01.dll", m.dir / "program" / "briskscanres.dll");
    const std::u16string folder = wide(backslashes(m.dir / "program"));
    WCHAR text[64];
    FamilyResources twain(ClientProgram::Twainsrc, kOwn);
    ASSERT_TRUE(twain.Load(1, folder.c_str()));
    EXPECT_GT(twain.LoadString(311, text, 64), 0);
    EXPECT_EQ(utf8(text), "Hello");
    EXPECT_EQ(twain.LoadString(5, text, 64), 5);  // the library lacks it
    EXPECT_EQ(utf8(text), "own 5");
    EXPECT_EQ(twain.LoadString(9999, text, 64), 0);
    // Family 2's library is not installed: the program's own module serves.
    EXPECT_FALSE(twain.Load(2, folder.c_str()));
    EXPECT_EQ(twain.library(), nullptr);
    twain.LoadString(311, text, 64);
    EXPECT_EQ(utf8(text), "own 311");
    // briskscanui takes 103 from its own module even where the library has it.
    FamilyResources quick(ClientProgram::Briskscanui, kOwn);
    ASSERT_TRUE(quick.Load(0, folder.c_str()));
    quick.LoadString(103, text, 64);
    EXPECT_EQ(utf8(text), "own 103");
    quick.LoadString(311, text, 64);
    EXPECT_EQ(utf8(text), "Hello");

    ASSERT_TRUE(twain.ShowHelp(1, 61000));
    ASSERT_TRUE(quick.ShowHelp(0, 52000, folder.c_str()));
    FamilyResources panel(ClientProgram::Devpanel, kOwn);
    ASSERT_TRUE(panel.ShowHelp(4, 67000));
    ASSERT_EQ(twain.help_calls().size(), 1u);
    EXPECT_EQ(utf8(twain.help_calls()[0].file.c_str()), backslashes(m.root / "Windows") + "\\system32\\twainhelpa.chm");
    EXPECT_EQ(twain.help_calls()[0].command, HH_HELP_CONTEXT);
    EXPECT_EQ(twain.help_calls()[0].context, 61000u);
    EXPECT_EQ(utf8(quick.help_calls()[0].file.c_str()), backslashes(m.dir / "program") + "\\briskscanhelp.chm");
    EXPECT_EQ(utf8(panel.help_calls()[0].file.c_str()), backslashes(m.root / "Windows") + "\\system32\\twainhelpb.chm");
}
