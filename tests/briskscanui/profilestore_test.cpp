// The profile store in the user's hive: value names and kinds as stored files carry them
// (judged from the hive file's own text), round trips of the three kinds, the exact-case
// delete, over-long values, and empty subkeys.
#include <gtest/gtest.h>

#include <cstring>

#include "machine.h"
#include "profilestore.h"

using namespace clienttest;
using briskscanui::CProfileStore;
using briskscanui::EmailProfile;
using briskscanui::FolderProfile;
using briskscanui::UserTemplate;

namespace {

// Reads the hive file in one go through the stream's buffer. A file that can't be opened gives an
// empty string, so the searches made in it fail instead of passing unnoticed.
std::string hive_text(const Machine& m) {
    std::ifstream in(m.root / "Users/alice/NTUSER.DAT");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The template key for writes the store does not make itself.
HKEY templates_key(HKEY* root) {
    // The caller gets two open handles, the user's root through the pointer and the template key
    // as the result, and must close both. The checks are EXPECT because gtest's ASSERT macros need
    // a function that returns void.
    EXPECT_EQ(BpRegOpenCurrentUser(root), ERROR_SUCCESS);
    HKEY key = nullptr;
    // Creates the key or opens one already there, so it serves both before the store has written
    // anything and after.
    EXPECT_EQ(RegCreateKeyExW(*root, u"SOFTWARE\\Orvel\\Orvel_Scan_Utility\\User Templates", KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    return key;
}

}  // namespace

TEST(ProfileStore, TemplateRoundTripAndStoredForm) {
    // Declared before the store, so it is destroyed after it.
    Machine m("bsui-profile-round", {});
    CProfileStore store;
    // Starts at 9 so that the 0 expected below must have been written by the call.
    DWORD count = 9;
    ASSERT_TRUE(store.GetTemplateCount(&count));
    EXPECT_EQ(count, 0u);
    UserTemplate t{};
    // The values 2 to 8 all differ, so a number stored under another field's name comes back
    // wrong. Name stays empty: the name read back comes from the argument to SaveTemplate.
    t.ColorMode = 2, t.DocumentFormat = 3, t.Resolution = 4, t.OriginalType = 5, t.OriginalSize = 6, t.Plex = 7;
    t.Preview = 1, t.NamingPolicy = 8, t.SaveCopy = 1;
    BpWcsCopy(t.BaseFileNaem, 260, u"Invoice");
    BpWcsCopy(t.SaveTo, 260, u"C:\\Scans");
    ASSERT_TRUE(store.SaveTemplate(u"Scan1", t));
    ASSERT_TRUE(store.GetTemplateCount(&count));
    ASSERT_EQ(count, 1u);
    std::unique_ptr<UserTemplate> back;
    ASSERT_TRUE(store.LoadTemplate(0, &back));
    EXPECT_EQ(utf8(back->Name), "Scan1");
    EXPECT_EQ(back->ColorMode, 2);
    EXPECT_EQ(back->DocumentFormat, 3);
    EXPECT_EQ(back->Resolution, 4);
    EXPECT_EQ(back->OriginalType, 5);
    EXPECT_EQ(back->OriginalSize, 6);
    EXPECT_EQ(back->Plex, 7);
    EXPECT_EQ(back->Preview, 1);
    EXPECT_EQ(back->NamingPolicy, 0);  // not stored
    EXPECT_EQ(back->SaveCopy, 1);
    EXPECT_EQ(utf8(back->BaseFileNaem), "Invoice");
    EXPECT_EQ(utf8(back->SaveTo), "C:\\Scans");
    // With one template saved, index 1 is the first past the end. The failed load must also clear
    // the pointer, which still held the template from index 0.
    EXPECT_FALSE(store.LoadTemplate(1, &back));
    EXPECT_EQ(back, nullptr);
    store.CloseProfileKeys();

    // The hive file as written: the exact value names, numbers as dwords, texts terminated.
    const std::string text = hive_text(m);
    // Backslashes in values are doubled in the file, so the four in the SaveTo literal stand for
    // two in the text and one in the value. The key path in the section header below has single
    // ones.
    for (const char* line : {"\"ColorMode\" = dword:2", "\"DocumentFormat\" = dword:3", "\"Resolution\" = dword:4",
                             "\"OriginalType\" = dword:5", "\"OriginalSize\" = dword:6", "\"Plex\" = dword:7",
                             "\"Preview\" = dword:1", "\"SaveCopy\" = dword:1", "\"BaseFileNaem\" = \"Invoice\"",
                             "\"SaveTo\" = \"C:\\\\Scans\""})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_NE(text.find("[SOFTWARE\\Orvel\\Orvel_Scan_Utility\\User Templates\\Scan1]"), std::string::npos) << text;
    // Declarators are initialised from left to right: root must be set to null before
    // templates_key fills it.
    HKEY root = nullptr, key = templates_key(&root), sub = nullptr;
    ASSERT_EQ(RegOpenKeyExW(key, u"Scan1", KEY_READ, &sub), ERROR_SUCCESS);
    DWORD type = 0, bytes = 0;
    // A null data pointer asks for the kind and size only. Seven characters and the terminator, at
    // two bytes each, make 16.
    ASSERT_EQ(RegQueryValueExW(sub, u"BaseFileNaem", &type, nullptr, &bytes), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(bytes, (7u + 1) * 2);
    RegCloseKey(sub);
    RegCloseKey(key);
    RegCloseKey(root);
}

TEST(ProfileStore, DeleteTakesTheExactNameOnly) {
    Machine m("bsui-profile-case", {});
    CProfileStore store;
    UserTemplate t{};
    ASSERT_TRUE(store.OpenProfileKeys());
    ASSERT_TRUE(store.SaveTemplate(u"Scan1", t));
    ASSERT_TRUE(store.SaveTemplate(u"Other", t));
    struct Case {
        const char16_t* name;
        bool result;
        std::vector<std::string> left;
    };
    // The rows run in order on one store, each starting from what the last one left, so the row
    // that really deletes comes last. A name not found also returns true, which leaves the list of
    // remaining names as the only sign of a deletion.
    const Case cases[] = {
        {u"scan1", true, {"Scan1", "Other"}},  // the hive would open it; the store does not delete it
        {u"Missing", true, {"Scan1", "Other"}},
        {u"Scan1", true, {"Other"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(utf8(c.name));
        EXPECT_EQ(store.DeleteTemplateKey(c.name), c.result);
        DWORD count = 0;
        ASSERT_TRUE(store.GetTemplateCount(&count));
        std::vector<std::string> names;
        for (DWORD i = 0; i < count; ++i) {
            std::unique_ptr<UserTemplate> r;
            ASSERT_TRUE(store.LoadTemplate(i, &r));
            names.push_back(utf8(r->Name));  // the case it was saved with
        }
        // The order counts too: templates are listed as they were saved, Scan1 before Other, not
        // by alphabet.
        EXPECT_EQ(names, c.left);
    }
    // Unlike the delete, this lookup ignores case, so a name it finds may still be one that
    // DeleteTemplateKey leaves alone.
    EXPECT_TRUE(store.TemplateExists(u"other"));
    EXPECT_FALSE(store.TemplateExists(u"Scan1"));
}

TEST(ProfileStore, OverlongAndMissingValues) {
    Machine m("bsui-profile-long", {});
    HKEY root = nullptr, key = templates_key(&root);
    HKEY sub = nullptr;
    ASSERT_EQ(RegCreateKeyExW(key, u"Long", KEY_ALL_ACCESS, &sub), ERROR_SUCCESS);
    // With the terminator these take 256 and 257 characters, 512 and 514 bytes. The longest text
    // that loads lies between them, below the 260 given to the copies in the other tests.
    const std::u16string fits(255, u'a'), over(256, u'b');
    ASSERT_EQ(RegSetValueExW(sub, u"BaseFileNaem", REG_SZ, reinterpret_cast<const uint8_t*>(fits.c_str()),
                             DWORD((fits.size() + 1) * 2)),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(sub, u"SaveTo", REG_SZ, reinterpret_cast<const uint8_t*>(over.c_str()),
                             DWORD((over.size() + 1) * 2)),
              ERROR_SUCCESS);
    // Four bytes, the size of a dword, so only the kind can make the store pass over the 5.
    const DWORD text_kind = 5;
    ASSERT_EQ(RegSetValueExW(sub, u"ColorMode", REG_BINARY, reinterpret_cast<const uint8_t*>(&text_kind), 4),
              ERROR_SUCCESS);
    RegCloseKey(sub);
    ASSERT_EQ(RegCreateKeyExW(key, u"Empty", KEY_ALL_ACCESS, &sub), ERROR_SUCCESS);
    RegCloseKey(sub);
    RegCloseKey(key);
    RegCloseKey(root);

    CProfileStore store;
    DWORD count = 0;
    ASSERT_TRUE(store.GetTemplateCount(&count));
    ASSERT_EQ(count, 2u);
    std::unique_ptr<UserTemplate> t;
    // Unusable values don't fail the load; their fields are left zero and the rest is filled in.
    ASSERT_TRUE(store.LoadTemplate(0, &t));
    EXPECT_EQ(utf8(t->BaseFileNaem), utf8(fits.c_str()));
    EXPECT_EQ(t->SaveTo[0], 0);    // 256 characters: empty, not cut
    EXPECT_EQ(t->ColorMode, 0);    // not a dword
    ASSERT_TRUE(store.LoadTemplate(1, &t));
    EXPECT_EQ(utf8(t->Name), "Empty");
    const UserTemplate zero{};
    // Compares 36 bytes from ColorMode on, so it relies on nine 32-bit numbers lying together
    // there. Moving or adding a field in UserTemplate changes what is covered.
    EXPECT_EQ(std::memcmp(&t->ColorMode, &zero.ColorMode, 9 * sizeof(int32_t)), 0);
    EXPECT_EQ(t->BaseFileNaem[0], 0);
    EXPECT_EQ(t->SaveTo[0], 0);
}

TEST(ProfileStore, FolderAndEmailProfiles) {
    Machine m("bsui-profile-kinds", {});
    CProfileStore store;
    DWORD count = 0;
    ASSERT_TRUE(store.GetFolderProfileCount(&count));
    // The braces zero the whole record, which the byte comparison below needs: it also covers the
    // space after each text's terminator. The name travels inside the record here, not as an
    // argument.
    FolderProfile f{};
    BpWcsCopy(f.Name, 260, u"Archive");
    BpWcsCopy(f.DestinationFileName, 260, u"scan");
    BpWcsCopy(f.Destination, 260, u"D:\\Archive");
    ASSERT_TRUE(store.SaveFolderProfile(f));
    EmailProfile e{};
    BpWcsCopy(e.Name, 260, u"Office");
    BpWcsCopy(e.AttachmentName, 260, u"page");
    BpWcsCopy(e.EmailTo, 260, u"a@example.org");
    BpWcsCopy(e.EmailCc, 260, u"b@example.org");
    BpWcsCopy(e.EmailSubject, 260, u"Scans");
    BpWcsCopy(e.EmailMessage, 260, u"Attached.");
    ASSERT_TRUE(store.SaveEmailProfile(e));
    std::unique_ptr<FolderProfile> fb;
    ASSERT_TRUE(store.LoadFolderProfile(0, &fb));
    EXPECT_EQ(std::memcmp(fb.get(), &f, sizeof f), 0);
    std::unique_ptr<EmailProfile> eb;
    ASSERT_TRUE(store.LoadEmailProfile(0, &eb));
    EXPECT_EQ(std::memcmp(eb.get(), &e, sizeof e), 0);
    store.CloseProfileKeys();
    const std::string text = hive_text(m);
    for (const char* line : {"\"DestinationFileName\" = \"scan\"", "\"Destination\" = \"D:\\\\Archive\"",
                             "\"AttachmentName\" = \"page\"", "\"EmailTo\" = \"a@example.org\"",
                             "\"EmailCc\" = \"b@example.org\"", "\"EmailSubject\" = \"Scans\"",
                             "\"EmailMessage\" = \"Attached.\""})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // The keys were closed above, so the store has to open them again by itself.
    EXPECT_TRUE(store.DeleteFolderProfile(u"Archive"));
    EXPECT_TRUE(store.DeleteEmailProfile(u"Office"));
    ASSERT_TRUE(store.GetEmailProfileCount(&count));
    EXPECT_EQ(count, 0u);
}
