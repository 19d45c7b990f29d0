// The profile store: three kinds of user records, one subkey each under the current user's
// "SOFTWARE\Orvel\Orvel_Scan_Utility". Value names are those stored files already carry,
// "BaseFileNaem" included; texts keep at most 255 characters, so a longer value written by
// another tool reads as empty rather than cut.
#include "profilestore.h"

#include <initializer_list>
#include <new>
#include <utility>

#include "sti.h"

namespace briskscanui {

namespace {

// Stores each record as a registry subkey named after the record, with one value for each stored
// field. A single store object holds the user's root key and one handle per kind; Kind indexes
// both this table and keys_, so their order must agree. Counting, deleting and TemplateExists open
// what they need, but loads and saves work only on a key already open, so OpenProfileKeys or a
// count comes first. Loads fill a new record through the Read helpers, and saves pass each field
// through the Write helpers.
const WCHAR* const kind_keys[] = {
    u"SOFTWARE\\Orvel\\Orvel_Scan_Utility\\User Templates",
    u"SOFTWARE\\Orvel\\Orvel_Scan_Utility\\Folder Profiles",
    u"SOFTWARE\\Orvel\\Orvel_Scan_Utility\\Email Profiles",
};

// The registry allows key names of 255 characters; one more unit holds the terminator.
constexpr DWORD enum_name_chars = 256;
// With its terminator this takes 256 units, which fits the records' fields of 260.
constexpr size_t kept_chars = 255;

CProfileStore* instance = nullptr;

// The subkey name into a record's field: at most 255 characters.
void copy_name(WCHAR* field, const WCHAR* name) { BpWcsCopy(field, kept_chars + 1, name); }

// Closes a record's subkey on every way out of a load or save; a null key from a failed open is
// skipped.
struct KeyCloser {
    HKEY key;
    ~KeyCloser() {
        if (key != nullptr) RegCloseKey(key);
    }
};

}  // namespace

CProfileStore* CProfileStore::Instance(bool create) {
    if (instance == nullptr && create) instance = new (std::nothrow) CProfileStore;
    return instance;
}

void CProfileStore::Destroy() {
    // Deleting null does nothing, so a second Destroy is harmless.
    delete instance;
    instance = nullptr;
}

CProfileStore::~CProfileStore() { CloseProfileKeys(); }

void CProfileStore::CloseProfileKeys() {
    for (HKEY& k : keys_) {
        if (k != nullptr) RegCloseKey(k);
        // Emptied so that a later Open opens the key again and the destructor does not close it
        // twice.
        k = nullptr;
    }
    if (root_ != nullptr) RegCloseKey(root_);
    root_ = nullptr;
}

// Returns the kept handle, or opens the root and then the kind's key. The handles belong to the
// store, so callers must not close them.
HKEY CProfileStore::Open(Kind kind) {
    if (keys_[kind] != nullptr) return keys_[kind];
    if (root_ == nullptr && BpRegOpenCurrentUser(&root_) != ERROR_SUCCESS) {
        // Left null so that the next call tries again.
        root_ = nullptr;
        return nullptr;
    }
    HKEY key = nullptr;
    if (BpRegCreateKeyEx(root_, kind_keys[kind], REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return nullptr;
    return keys_[kind] = key;
}

bool CProfileStore::OpenProfileKeys() {
    bool all = true;
    // Open stands before "&& all", so the remaining kinds are still tried after one has failed.
    for (int k = 0; k < kinds; ++k) all = Open(Kind(k)) != nullptr && all;
    return all;
}

bool CProfileStore::Count(Kind kind, DWORD* count) {
    if (count == nullptr) return false;
    *count = 0;
    // Tries all three keys, but only the asked kind decides the result: a failure on the folders
    // key does not stop a template count.
    OpenProfileKeys();
    if (keys_[kind] == nullptr) return false;
    DWORD n = 0;
    if (RegQueryInfoKeyW(keys_[kind], &n, nullptr) == ERROR_SUCCESS) *count = n;
    return true;
}

bool CProfileStore::GetTemplateCount(DWORD* count) { return Count(templates, count); }
bool CProfileStore::GetFolderProfileCount(DWORD* count) { return Count(folders, count); }
bool CProfileStore::GetEmailProfileCount(DWORD* count) { return Count(emails, count); }

// The caller closes the returned key, and name must have room for enum_name_chars units. An index
// holds only until subkeys are added or deleted.
HKEY CProfileStore::OpenIndexed(Kind kind, DWORD index, WCHAR* name) {
    if (keys_[kind] == nullptr) return nullptr;
    // Goes in as the buffer's size with terminator and comes back as the name's length without it,
    // so it is set anew for each call.
    DWORD len = enum_name_chars;
    if (RegEnumKeyExW(keys_[kind], index, name, &len) != ERROR_SUCCESS) return nullptr;
    HKEY sub = nullptr;
    return RegOpenKeyExW(keys_[kind], name, KEY_ALL_ACCESS, &sub) == ERROR_SUCCESS ? sub : nullptr;
}

HKEY CProfileStore::CreateNamed(Kind kind, const WCHAR* name) {
    // An empty name is refused because it would stand for the kind's own key, and the record's
    // values would land there.
    if (keys_[kind] == nullptr || name == nullptr || *name == 0) return nullptr;
    HKEY sub = nullptr;
    return BpRegCreateKeyEx(keys_[kind], name, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, &sub) == ERROR_SUCCESS ? sub
                                                                                                              : nullptr;
}

bool CProfileStore::LoadTemplate(DWORD index, std::unique_ptr<UserTemplate>* out) {
    if (out == nullptr) return false;
    // Any earlier record is freed first, so a failed load leaves null and not old data.
    out->reset();
    auto t = std::make_unique<UserTemplate>();
    WCHAR name[enum_name_chars];
    KeyCloser sub{OpenIndexed(templates, index, name)};
    if (sub.key == nullptr) return false;
    t->ColorMode = int32_t(ReadDwordValue(sub.key, u"ColorMode"));
    t->DocumentFormat = int32_t(ReadDwordValue(sub.key, u"DocumentFormat"));
    t->Resolution = int32_t(ReadDwordValue(sub.key, u"Resolution"));
    t->OriginalSize = int32_t(ReadDwordValue(sub.key, u"OriginalSize"));
    t->OriginalType = int32_t(ReadDwordValue(sub.key, u"OriginalType"));
    t->Plex = int32_t(ReadDwordValue(sub.key, u"Plex"));
    t->Preview = int32_t(ReadDwordValue(sub.key, u"Preview"));
    t->SaveCopy = int32_t(ReadDwordValue(sub.key, u"SaveCopy"));
    ReadStringValue(sub.key, u"BaseFileNaem", t->BaseFileNaem);
    ReadStringValue(sub.key, u"SaveTo", t->SaveTo);
    // The name comes from the subkey itself; no value holds it.
    copy_name(t->Name, name);
    *out = std::move(t);
    return true;
}

bool CProfileStore::LoadFolderProfile(DWORD index, std::unique_ptr<FolderProfile>* out) {
    if (out == nullptr) return false;
    out->reset();
    auto p = std::make_unique<FolderProfile>();
    WCHAR name[enum_name_chars];
    KeyCloser sub{OpenIndexed(folders, index, name)};
    if (sub.key == nullptr) return false;
    ReadStringValue(sub.key, u"DestinationFileName", p->DestinationFileName);
    ReadStringValue(sub.key, u"Destination", p->Destination);
    copy_name(p->Name, name);
    *out = std::move(p);
    return true;
}

bool CProfileStore::LoadEmailProfile(DWORD index, std::unique_ptr<EmailProfile>* out) {
    if (out == nullptr) return false;
    out->reset();
    auto p = std::make_unique<EmailProfile>();
    WCHAR name[enum_name_chars];
    KeyCloser sub{OpenIndexed(emails, index, name)};
    if (sub.key == nullptr) return false;
    ReadStringValue(sub.key, u"AttachmentName", p->AttachmentName);
    ReadStringValue(sub.key, u"EmailTo", p->EmailTo);
    ReadStringValue(sub.key, u"EmailCc", p->EmailCc);
    ReadStringValue(sub.key, u"EmailSubject", p->EmailSubject);
    ReadStringValue(sub.key, u"EmailMessage", p->EmailMessage);
    copy_name(p->Name, name);
    *out = std::move(p);
    return true;
}

// The record is stored under the name argument; t.Name is not looked at.
bool CProfileStore::SaveTemplate(const WCHAR* name, const UserTemplate& t) {
    KeyCloser sub{CreateNamed(templates, name)};
    if (sub.key == nullptr) return false;
    bool ok = true;
    // The write comes before "&& ok", so an earlier failure neither skips it nor is forgotten.
    // Negative numbers survive the cast: -1 is stored as 4294967295 and LoadTemplate turns it back
    // into -1.
    auto dword = [&](const WCHAR* value, int32_t v) { ok = WriteDwordValue(sub.key, value, DWORD(v)) == S_OK && ok; };
    auto text = [&](const WCHAR* value, const WCHAR* v) { ok = WriteStringValue(sub.key, value, v) == S_OK && ok; };
    dword(u"ColorMode", t.ColorMode);
    dword(u"DocumentFormat", t.DocumentFormat);
    dword(u"Resolution", t.Resolution);
    dword(u"OriginalType", t.OriginalType);
    dword(u"OriginalSize", t.OriginalSize);
    dword(u"Plex", t.Plex);
    dword(u"Preview", t.Preview);
    dword(u"SaveCopy", t.SaveCopy);
    text(u"BaseFileNaem", t.BaseFileNaem);
    text(u"SaveTo", t.SaveTo);
    return ok;
}

// The record's own Name picks the subkey, so saving under an existing name overwrites that
// profile's values.
bool CProfileStore::SaveFolderProfile(const FolderProfile& p) {
    KeyCloser sub{CreateNamed(folders, p.Name)};
    if (sub.key == nullptr) return false;
    bool ok = WriteStringValue(sub.key, u"DestinationFileName", p.DestinationFileName) == S_OK;
    ok = WriteStringValue(sub.key, u"Destination", p.Destination) == S_OK && ok;
    return ok;
}

bool CProfileStore::SaveEmailProfile(const EmailProfile& p) {
    KeyCloser sub{CreateNamed(emails, p.Name)};
    if (sub.key == nullptr) return false;
    bool ok = true;
    // The pairs hold pointers to the value names and to the record's fields; the texts themselves
    // are not copied.
    for (auto [value, text] : {std::pair{u"AttachmentName", p.AttachmentName}, {u"EmailTo", p.EmailTo},
                               {u"EmailCc", p.EmailCc}, {u"EmailSubject", p.EmailSubject},
                               {u"EmailMessage", p.EmailMessage}})
        ok = WriteStringValue(sub.key, value, text) == S_OK && ok;
    return ok;
}

bool CProfileStore::DeleteNamed(Kind kind, const WCHAR* name) {
    if (name == nullptr) return false;
    OpenProfileKeys();
    if (keys_[kind] == nullptr) return false;
    DWORD count = 0;
    if (RegQueryInfoKeyW(keys_[kind], &count, nullptr) != ERROR_SUCCESS) return false;
    for (DWORD i = 0; i < count; ++i) {
        WCHAR found[enum_name_chars];
        DWORD len = enum_name_chars;
        // A subkey that cannot be enumerated is passed over, and the search goes on.
        if (RegEnumKeyExW(keys_[kind], i, found, &len) != ERROR_SUCCESS) continue;
        // The hive matches names ignoring case; the store deletes only the exact name, so
        // "scan1" never takes "Scan1" with it.
        if (BpWcsCmp(found, name) == 0) return RegDeleteKeyW(keys_[kind], found) == ERROR_SUCCESS;
    }
    return true;
}

bool CProfileStore::DeleteTemplateKey(const WCHAR* name) { return DeleteNamed(templates, name); }
bool CProfileStore::DeleteFolderProfile(const WCHAR* name) { return DeleteNamed(folders, name); }
bool CProfileStore::DeleteEmailProfile(const WCHAR* name) { return DeleteNamed(emails, name); }

// Opens only the templates key. "scan1" finds a stored "Scan1" here, though DeleteTemplateKey
// would leave that one alone.
bool CProfileStore::TemplateExists(const WCHAR* name) {
    if (name == nullptr || *name == 0 || Open(templates) == nullptr) return false;
    HKEY sub = nullptr;
    if (RegOpenKeyExW(keys_[templates], name, KEY_READ, &sub) != ERROR_SUCCESS) return false;
    RegCloseKey(sub);
    return true;
}

DWORD CProfileStore::ReadDwordValue(HKEY key, const WCHAR* name) {
    DWORD value = 0, type = 0, bytes = sizeof value;
    // The type is checked as well as the size: the REG_SZ text "1" with its terminator is also 4
    // bytes and would otherwise read as 49.
    if (RegQueryValueExW(key, name, &type, reinterpret_cast<uint8_t*>(&value), &bytes) != ERROR_SUCCESS ||
        type != REG_DWORD || bytes != sizeof value)
        return 0;
    return value;
}

void CProfileStore::ReadStringValue(HKEY key, const WCHAR* name, WCHAR* text) {
    // Emptied first, so each early return leaves an empty text.
    text[0] = 0;
    WCHAR buffer[kept_chars + 1];
    // The buffer is 512 bytes; a larger value makes the query fail and the text stays empty.
    DWORD type = 0, bytes = sizeof buffer;
    if (RegQueryValueExW(key, name, &type, reinterpret_cast<uint8_t*>(buffer), &bytes) != ERROR_SUCCESS ||
        type != REG_SZ)
        return;
    // A value stored without its terminator still holds at most 255 characters here.
    const size_t units = bytes / sizeof(WCHAR);
    // "abc" stored with its terminator is 8 bytes, so units is 4 and the last one is 0. Without
    // it, units is 3 and the terminator goes into buffer[3]. A full 256 units without one match
    // neither branch, as there is no room to end them, and the text stays empty.
    if (units > 0 && buffer[units - 1] == 0) {
        BpWcsCopy(text, text_chars, buffer);
    } else if (units <= kept_chars) {
        buffer[units] = 0;
        BpWcsCopy(text, text_chars, buffer);
    }
}

HRESULT CProfileStore::WriteDwordValue(HKEY key, const WCHAR* name, DWORD value) {
    return RegSetValueExW(key, name, REG_DWORD, reinterpret_cast<const uint8_t*>(&value), sizeof value) ==
                   ERROR_SUCCESS
               ? S_OK
               : E_FAIL;
}

HRESULT CProfileStore::WriteStringValue(HKEY key, const WCHAR* name, const WCHAR* text) {
    // A null text is stored as an empty string, so the value still exists.
    if (text == nullptr) text = u"";
    // The terminator is counted in: "abc" gives (3 + 1) x 2 = 8 bytes.
    const size_t bytes = (BpWcsLen(text) + 1) * sizeof(WCHAR);
    // The registry takes the size as a DWORD, so a larger one must fail here before the cast would
    // cut it.
    if (bytes > UINT32_MAX) return E_FAIL;
    return RegSetValueExW(key, name, REG_SZ, reinterpret_cast<const uint8_t*>(text), DWORD(bytes)) == ERROR_SUCCESS
               ? S_OK
               : E_FAIL;
}

}  // namespace briskscanui
