// The functions every device client compiles in: the current user, the family's device
// model names and each program's family code, the device's per-user key and its values,
// the user's PIN store, and the setters of one property of a device-side record.
#ifndef STICLIENT_CLIENTFNS_H
#define STICLIENT_CLIENTFNS_H

#include <cstddef>

#include "briskplat.h"
#include "devlink.h"
#include "sti.h"

namespace sticlient {

constexpr size_t name_chars = 256;  // account name, domain, template names, PIN text

// The current thread's user: the SID string (free with LocalFree), the account name and the
// domain (name_chars units each). S_OK; E_FAIL when the thread has no identity or the
// account is unknown (the SID string is kept when only the names fail); E_INVALIDARG for a
// null output.
HRESULT GetCurrentUserSid(WCHAR** sid, WCHAR* name, WCHAR* domain);

// The device descriptions of the family, tested as substrings ignoring case.
extern const char16_t* const DeviceModelNames[6];
// Whether description holds model text n (1 to 6).
bool HoldsModelName(const WCHAR* description, int n);
constexpr int not_offered = -2;
// The quick-scan program's device kind (0 to 5), or -1.
int QuickScanDeviceKind(const WCHAR* description);
// The TWAIN family index: 0 Copperline/Pro, 1 Lantor 7610_7630, 2 Lantor 7740MFP; a WIA
// model not_offered; -1 none.
int TwainFamilyIndex(const WCHAR* description);
// The control panel's model group (2, 3, 4) and WIA flag (0, 1); -1 when none applies.
int PanelModelGroup(const WCHAR* description);
int PanelWiaFlag(const WCHAR* description);

// The device's per-user key path (the DeviceData value "UserDataKey") into buffer of 512
// bytes: the service's result; E_FAIL without the service or the device's record.
HRESULT GetUserRegKeyPath(IStillImage* sti, const STI_DEVICE_INFORMATIONW* device, WCHAR* buffer);
// Opens (creating when missing) the per-user key under HKEY_CURRENT_USER into *key: 1 when
// it existed already, 0 when it was made now or could not be opened (*key null then).
int OpenUserKey(IStillImage* sti, const STI_DEVICE_INFORMATIONW* device, HKEY* key);
// "<account>_DeleteImageOnScan": the user's setting; 1 while the key is new or the value
// missing. *key is opened when null and stays open for the caller.
int GetDeleteImageOnScan(IStillImage* sti, const STI_DEVICE_INFORMATIONW* device, const WCHAR* account, HKEY* key);
// "<account>_<domain>_suffix" into out (name_chars units); E_FAIL when a part is missing or
// not shorter than name_chars.
HRESULT GetTemplateValueName(const WCHAR* account, const WCHAR* domain, WCHAR* out);
// The template name the user's TWAIN saves go under, into out (name_chars units); a
// missing value is created holding its own name, with "<account>_DeleteImageOnScan" 1.
HRESULT GetUserTemplateName(IStillImage* sti, const STI_DEVICE_INFORMATIONW* device, const WCHAR* account,
                            const WCHAR* domain, HKEY* key, WCHAR* out);

// The PIN store: "OrvUserPIN" under HKEY_CURRENT_USER "SOFTWARE\Orvel\Orvel_Scan_Utility",
// protected for the user. ReadUserPin fills text (name_chars units) and *found; a value of
// the unprotected kind is read once and stored protected at once.
void ReadUserPin(WCHAR* text, BOOL* found);
void WriteUserPin(const WCHAR* text);
void DeleteUserPin();

// The records whose property arrays the setters walk. The count and the array sit at words
// 4 and 5 of a DeviceInfo or TicketInfo, 3 and 4 of UserProperties, 7 and 8 of a
// StoredItem: the kind names which.
enum class RecordKind { DeviceInfo, TicketInfo, UserProperties, StoredItem };
// The first property of the id gets the value (its first value word). E_FAIL when absent.
HRESULT SetPropertyValueById(void* record, RecordKind kind, uint32_t id, int32_t value);
// The first property of the id gets a new automation string of text (the old one freed).
// S_OK without a record; E_FAIL when absent or no string can be made.
HRESULT SetPropertyStringById(void* record, RecordKind kind, uint32_t id, const WCHAR* text);
// The property of the id in a record, or null.
DeviceProperty* FindProperty(void* record, RecordKind kind, uint32_t id);
// A template record's name and owner become new automation strings of name and owner
// (null: empty), the old ones freed. E_FAIL, the record unchanged, when either cannot be
// made or there is no record.
HRESULT SetTicketNames(TicketInfo* ticket, const WCHAR* name, const WCHAR* owner);

}  // namespace sticlient

#endif
