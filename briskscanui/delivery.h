// Delivery of received scans: the names delivered files and attachments get, the address
// lists, the automatic delivery of a finished job to the folder its job log names, the
// copy of the selected scans into a folder, and their send by e-mail.
#ifndef BRISKSCANUI_DELIVERY_H
#define BRISKSCANUI_DELIVERY_H

#include <string>
#include <vector>

#include "devconn.h"
#include "joblist.h"
#include "profilestore.h"

namespace briskscanui {

// The part of an item name from its first '_' or '.' to its end; empty without either.
std::u16string NameSuffix(const WCHAR* item_name);
// folder "\" item (base empty) or folder "\" base suffix, into path (text_chars units).
// False, path empty, when the result would not fit: a path is refused, never cut.
bool BuildDestinationPath(const WCHAR* item_name, const WCHAR* base_name, const WCHAR* folder, WCHAR* path);
// BuildDestinationPath for a name the device gives: false too when the item name is no
// plain file name (a separator, or only dots), since a file on a share may carry any name.
bool BuildDeliveryPath(const WCHAR* item_name, const WCHAR* base_name, const WCHAR* folder, WCHAR* path);
// item (base empty) or base suffix, into name (text_chars units); false when too long.
bool BuildAttachmentName(const WCHAR* item_name, const WCHAR* base_name, WCHAR* name);
// The entries of a ';' or ',' separated address text (at most 259 units read): a separator
// closes an entry of at least 3 units and drops a shorter one; what follows the last
// separator is always the last entry, even when empty. False for an empty text.
bool SplitAddressList(const WCHAR* text, std::vector<std::u16string>* entries);
// The "Example:" line of a delivery page for the selected count and the base name in
// force, and what the base name box then shows (item_name is the single selected item's
// name, used only when exactly one is selected).
struct ExampleLine {
    std::u16string label, base_box;
};
ExampleLine MakeExampleLine(const WCHAR* item_name, const WCHAR* base_name, int selected_count);
// The checks before a profile is saved, in order, the first failing one shown as its
// message box (OK, owner the page): the profile name (150), the base name when not empty
// (173), then the folder (109) or the To text (159). True when all pass.
bool ValidateFolderProfile(HWND page, const FolderProfile& fields);
bool ValidateEmailProfile(HWND page, const EmailProfile& fields);
// Whether a job log's delivery values may be used: the base file name empty or passing
// IsValidFileBaseName, and the folder equal (ignoring case and a closing '\') to the
// SaveTo of one of the user's templates. Whoever writes the share or the device sets
// these values, so anything else is refused.
bool IsAllowedDelivery(const WCHAR* base_name, const WCHAR* folder, CProfileStore* store);

// Results of DeliverItem.
constexpr HRESULT delivery_to_preview = S_FALSE;

// The automatic folder delivery of one stored item: S_OK delivered (*kept 1 when the item
// stays on the device, 0 when removed); delivery_to_preview when the job log's folder or
// base name is refused (nothing copied; the job is previewed instead); E_FAIL when the
// item could not be fetched or copied (the item stays) or its removal failed.
HRESULT DeliverItem(const StoredItem* item, DWORD device, int* kept);
// Copies the list's selected scans into folder under base (as the page's fields stand):
// message 173 or 109 (owned by owner; before 109 the busy cursor is put back to the arrow)
// and false for a bad base or folder; false when any item failed (the others are still
// copied). Items stay on the device.
bool DeliverSelectedToFolder(JobList* list, const WCHAR* base, const WCHAR* folder, HWND owner = nullptr);
// Sends the list's selected scans by e-mail with the page's fields: false after message
// 173 (owned by owner) for a bad base, or when no mail could be prepared. Every temporary
// file is deleted.
bool DeliverSelectedByEmail(JobList* list, const EmailProfile& fields, HWND owner = nullptr);

}  // namespace briskscanui

#endif
