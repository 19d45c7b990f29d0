// CProfileStore: the quick-scan program's scan templates, folder profiles and e-mail
// profiles in the current user's hive under "SOFTWARE\Orvel\Orvel_Scan_Utility".
#ifndef BRISKSCANUI_PROFILESTORE_H
#define BRISKSCANUI_PROFILESTORE_H

#include <cstdint>
#include <memory>

#include "briskplat.h"

namespace briskscanui {

constexpr size_t text_chars = 260;  // every text field of the records, terminator included

// One saved scan template. The field order is the one the pages and the device
// connection read.
struct UserTemplate {
    int32_t ColorMode;
    int32_t DocumentFormat;
    int32_t Resolution;
    int32_t OriginalType;
    int32_t OriginalSize;
    int32_t Plex;
    int32_t Preview;
    int32_t NamingPolicy;  // not stored: 0 after a load
    int32_t SaveCopy;
    WCHAR Name[text_chars];
    WCHAR BaseFileNaem[text_chars];
    WCHAR SaveTo[text_chars];
};

struct FolderProfile {
    WCHAR Name[text_chars];
    WCHAR DestinationFileName[text_chars];
    WCHAR Destination[text_chars];
};

struct EmailProfile {
    WCHAR Name[text_chars];
    WCHAR AttachmentName[text_chars];
    WCHAR EmailTo[text_chars];
    WCHAR EmailCc[text_chars];
    WCHAR EmailSubject[text_chars];
    WCHAR EmailMessage[text_chars];
};

class CProfileStore {
public:
    // The one store of the process: made on the first call with create set, else the
    // current one or null. Destroy closes its keys and clears the instance.
    static CProfileStore* Instance(bool create = true);
    static void Destroy();

    CProfileStore() = default;
    ~CProfileStore();
    CProfileStore(const CProfileStore&) = delete;
    CProfileStore& operator=(const CProfileStore&) = delete;

    // Opens, creating when missing, each kind's key not yet open; a failure leaves that
    // handle empty. True when all three are open.
    bool OpenProfileKeys();
    void CloseProfileKeys();

    // False with *count 0 when the kind's key cannot be opened, else true with the number
    // of its subkeys (0 when it cannot be queried).
    bool GetTemplateCount(DWORD* count);
    bool GetFolderProfileCount(DWORD* count);
    bool GetEmailProfileCount(DWORD* count);

    // A new zero-filled record from the index-th subkey (registry order) into *out, owned
    // by the caller; false and null when the key is not open or the subkey cannot be
    // enumerated or opened.
    bool LoadTemplate(DWORD index, std::unique_ptr<UserTemplate>* out);
    bool LoadFolderProfile(DWORD index, std::unique_ptr<FolderProfile>* out);
    bool LoadEmailProfile(DWORD index, std::unique_ptr<EmailProfile>* out);

    // Creates or opens the subkey and writes every value; a failed write makes the result
    // false while the rest are still written. The key must be open.
    bool SaveTemplate(const WCHAR* name, const UserTemplate& record);
    bool SaveFolderProfile(const FolderProfile& record);
    bool SaveEmailProfile(const EmailProfile& record);

    // Deletes the first subkey whose name equals name, case-sensitively; true when none
    // matches (nothing changes), false when the key cannot be opened or queried or the
    // delete fails.
    bool DeleteTemplateKey(const WCHAR* name);
    bool DeleteFolderProfile(const WCHAR* name);
    bool DeleteEmailProfile(const WCHAR* name);

    // Whether a "User Templates" subkey of that name opens (the hive ignores case).
    bool TemplateExists(const WCHAR* name);

    // The DWORD value, 0 when missing or of another type.
    static DWORD ReadDwordValue(HKEY key, const WCHAR* name);
    // The text of at most 255 characters into text (text_chars units); empty when
    // missing, of another type or longer.
    static void ReadStringValue(HKEY key, const WCHAR* name, WCHAR* text);
    static HRESULT WriteDwordValue(HKEY key, const WCHAR* name, DWORD value);
    // REG_SZ of (length + 1) x 2 bytes.
    static HRESULT WriteStringValue(HKEY key, const WCHAR* name, const WCHAR* text);

private:
    enum Kind { templates, folders, emails, kinds };
    HKEY Open(Kind kind);
    bool Count(Kind kind, DWORD* count);
    bool DeleteNamed(Kind kind, const WCHAR* name);
    HKEY OpenIndexed(Kind kind, DWORD index, WCHAR* name);
    HKEY CreateNamed(Kind kind, const WCHAR* name);

    HKEY root_ = nullptr;  // HKEY_CURRENT_USER, while any kind's key is open
    HKEY keys_[kinds] = {};
};

}  // namespace briskscanui

#endif
