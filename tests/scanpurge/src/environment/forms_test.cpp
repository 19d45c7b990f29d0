// CForms over a spooler file's forms: the snapshot, names cut to 63 characters, searches
// by name (case-sensitive) and by index re-sorting one array, a printer without forms, and
// forms added and tested through the spooler.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "forms.h"
#include "scanpurge_machine.h"

namespace fs = std::filesystem;
using scanpurge_test::u8;

class FormsTest : public scanpurge_test::MachineTest {
protected:
    void SetUp() override {
        MakeMachine("forms");
        fs::create_directories(root_ / ".briskplat");
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before a test opens a printer. The order of the sections matters: Letter, the long name
        // and A4 become indexes 1, 2 and 3.
        std::ofstream(root_ / ".briskplat" / "spool")
            << "[Printers\\Forms Printer]\n\"Driver\" = \"D\"\n\"Port\" = \"LPT1:\"\n"
            << "[Printers\\Forms Printer\\Forms\\Letter]\n\"Flags\" = dword:2\n\"Width\" = dword:215900\n"
               "\"Height\" = dword:279400\n\"Right\" = dword:215900\n\"Bottom\" = dword:279400\n"
            << "[Printers\\Forms Printer\\Forms\\" << long_name() << "]\n\"Width\" = dword:1\n"
            << "[Printers\\Forms Printer\\Forms\\A4]\n\"Width\" = dword:210000\n\"Height\" = dword:297000\n"
            << "[Printers\\No Forms]\n\"Driver\" = \"D\"\n\"Port\" = \"LPT2:\"\n";
        settings("");
    }
    // Seventy letters, A to Z over and over, so that cutting to 63 drops the last seven and leaves
    // a name ending in K.
    static std::string long_name() {
        std::string s;
        for (int i = 0; i < 70; ++i) s += char('A' + i % 26);
        return s;
    }
};

TEST_F(FormsTest, SnapshotNamesSearchesAndResorting) {
    CForms forms(u"Forms Printer", true);
    ASSERT_EQ(forms.GetNumForms(), 3u);
    EXPECT_EQ(forms.GetPrinterFormsDBSize(), 3u * 164u);
    // Kept at 63 characters.
    CForms::_ORV_FORM_INFO* first = forms.GetFormW((unsigned short)2);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(u8(first->name), long_name().substr(0, 63));

    // The checks on first are finished before this call, because a search by name re-sorts the
    // array that first points into, and the pointer may then show another form.
    CForms::_ORV_FORM_INFO* letter = forms.GetFormW(u"Letter");
    ASSERT_NE(letter, nullptr);
    EXPECT_EQ(letter->index, 1);
    EXPECT_EQ(letter->flags, 2u);
    EXPECT_EQ(letter->width, 215900);
    EXPECT_EQ(letter->bottom, 279400);
    EXPECT_EQ(forms.GetFormW(u"letter"), nullptr);  // ordinal: case matters
    EXPECT_EQ(forms.GetFormW(u"Legal"), nullptr);
    ASSERT_NE(forms.GetFormW(u"A4"), nullptr);
    EXPECT_EQ(forms.GetFormW(u"A4")->width, 210000);
    // The form is found under its shortened name, since that is what the snapshot holds.
    const std::u16string cut(CYString(long_name().substr(0, 63).c_str()));
    EXPECT_NE(forms.GetFormW(cut.c_str()), nullptr);
    // By name the array is A4, AB..., Letter; by index it is back in enumeration order.
    CForms::_ORV_FORM_INFO* one = forms.GetFormW((unsigned short)1);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(u8(one->name), "Letter");
    // The array is already in index order, so a second search by index moves nothing and gives the
    // same address.
    EXPECT_EQ(one, forms.GetFormW((unsigned short)1));
    EXPECT_EQ(u8(forms.GetFormW((unsigned short)3)->name), "A4");
    EXPECT_EQ(forms.GetFormW((unsigned short)4), nullptr);
    // Indexes run from 1 to 3 here, so 0 and 4 both find nothing. The cast picks the index
    // overload; a plain 0 could also be a null name.
    EXPECT_EQ(forms.GetFormW((unsigned short)0), nullptr);

    forms.CleanUp();
    EXPECT_EQ(forms.GetNumForms(), 0u);
    EXPECT_EQ(forms.GetFormW(u"Letter"), nullptr);
}

TEST_F(FormsTest, NoFormsAndNoPrinter) {
    CForms none(u"No Forms", true);
    EXPECT_EQ(none.GetNumForms(), 0u);
    EXPECT_EQ(none.GetPrinterFormsDBSize(), 0u);
    EXPECT_EQ(none.GetFormW(u"Letter"), nullptr);
    EXPECT_EQ(none.GetFormW((unsigned short)1), nullptr);
    // A printer that does not exist gives an empty object, not an exception.
    CForms missing(u"Nobody", true);
    EXPECT_EQ(missing.GetNumForms(), 0u);
    EXPECT_FALSE(missing.DoesFormExist(u"Letter"));
    EXPECT_EQ(CForms().EnumPrinterForms(), 0u);
}

TEST_F(FormsTest, FormsAreAddedAndTestedThroughTheSpooler) {
    Printer admin(u"Forms Printer", true);
    // admin is declared first so that it outlives forms, which works on its handle.
    CForms forms(admin.GetPrinterHandle(false), true);
    EXPECT_TRUE(forms.DoesFormExist(u"Letter"));
    EXPECT_FALSE(forms.DoesFormExist(u"Postcard"));
    std::u16string name = u"Postcard";
    // Sizes are in thousandths of a millimetre: 100 by 148 mm, with the whole sheet as printable
    // area. The structure only points at name, which must stay alive during the calls.
    FORM_INFO_1W postcard{0, &name[0], {100000, 148000}, {0, 0, 100000, 148000}};
    EXPECT_TRUE(forms.AddFormW(&postcard));
    EXPECT_FALSE(forms.AddFormW(&postcard));  // there already
    EXPECT_TRUE(forms.DoesFormExist(u"Postcard"));
    EXPECT_EQ(forms.GetNumForms(), 3u);  // the snapshot is not changed
    // Enumerating again replaces the snapshot: the three forms from the file plus Postcard, which
    // comes last and so gets index 4.
    EXPECT_EQ(forms.EnumPrinterForms(), 4u);
    EXPECT_EQ(forms.GetFormW(u"Postcard")->index, 4);
    // A handle with default access may not add.
    CForms reader(u"Forms Printer", false);
    std::u16string other = u"Other";
    FORM_INFO_1W form{0, &other[0], {1, 1}, {0, 0, 1, 1}};
    // "Other" is a new name, so the refusal comes from the access and not from a duplicate, as it
    // did for the second Postcard.
    EXPECT_FALSE(reader.AddFormW(&form));
}
