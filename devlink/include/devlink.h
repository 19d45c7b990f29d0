/* devlink: the device plug-in that the still-image driver loads. InitDeviceInterface gives
 * one DeviceInterface per device: a size word, the device handle and 32 entries. Records
 * keep their word order with pointer-width pointers; their size words are tags (140, 72,
 * 24, 36, 20). Records handed out are zeroed global memory (briskplat's GlobalAlloc) owning
 * all they point to; give them back through the matching free entry. */
#ifndef DEVLINK_H
#define DEVLINK_H

#include <stddef.h>
#include <stdint.h>

#include "briskplat.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DEVLINK_API __attribute__((visibility("default")))

#define WIA_PROP_READ 0x1u
#define WIA_PROP_WRITE 0x2u
#define WIA_PROP_NONE 0x8u
#define WIA_PROP_LIST 0x20u

/* The valid values of a property; List when the access flags have WIA_PROP_LIST. */
typedef struct WIA_PROPERTY_INFO {
    uint32_t lAccessFlags;
    VARTYPE vt;
    union {
        struct {
            int32_t cNumList;
            int32_t Nom;
            int32_t* pList; /* cNumList values, global memory of the record */
        } List;
        int32_t reserved[6];
    } ValidVal;
} WIA_PROPERTY_INFO;

typedef struct DeviceProperty {
    uint32_t iSize; /* 72 */
    uint32_t iVersion; /* 1 */
    uint32_t dwPropID;
    BSTR bstrPropName;
    VARIANT pvCurrentValue;
    WIA_PROPERTY_INFO wpi;
} DeviceProperty;

typedef struct DeviceInfo {
    uint32_t iSize; /* 24 */
    uint32_t iVersion;
    BSTR bstrFriendlyName;
    BSTR bstrMatchingDeviceId;
    uint32_t lNumProps;
    DeviceProperty* pProps;
} DeviceInfo;

typedef struct TicketInfo {
    uint32_t iSize; /* 24 */
    uint32_t iVersion;
    BSTR bstrTicketName;
    BSTR bstrOwnerSID;
    uint32_t lNumProps;
    DeviceProperty* pProps;
} TicketInfo;

typedef struct StoredItem {
    uint32_t iSize; /* 36 */
    uint32_t dwReserved;
    BSTR bstrItemRef;
    BSTR bstrItemName;
    BSTR bstrOwnerSID;
    BSTR bstrParentRef;
    uint32_t dwItemType; /* 2 file, 4 folder */
    uint32_t lNumProps;
    DeviceProperty* pProps;
} StoredItem;

typedef struct UserProperties {
    uint32_t iSize; /* 20 */
    uint32_t iVersion;
    BSTR bstrSID;
    uint32_t lNumProps;
    DeviceProperty* pProps;
} UserProperties;

typedef uint32_t DeviceHandle;

/* The 32 entries; each takes the device handle first. A handle that names no listed device
 * gives E_INVALIDARG and nothing else happens. Entries not described here return S_OK. */
typedef struct DeviceInterface {
    uint32_t iSize; /* 140 */
    DeviceHandle hDevice; /* stable for the device's life */
    uint32_t dwReserved;
    /* A copy of the settings record (free with FreeDeviceInfo); E_INVALIDARG for a null
     * out pointer, E_OUTOFMEMORY (null out) when memory runs out. */
    HRESULT (*GetDeviceInfo)(DeviceHandle, DeviceInfo** out);
    HRESULT (*FreeDeviceInfo)(DeviceHandle, DeviceInfo* info); /* takes null */
    /* Takes the record's "Host Name" (38915, a string) and "Authentication Mode" (38924, a
     * number). A new host is resolved and asked over SNMP for its identification; a device
     * of the family has its capability lists, "Publisher", "HostName" and "MacAddr"
     * written to DeviceData. S_OK (also when nothing changed); E_INVALIDARG for null;
     * E_ACCESSDENIED unless the caller is an administrator (nothing asked or written);
     * E_FAIL when the host does not resolve or answer or is outside the family (the
     * host name in memory is then empty, the registry as it was). */
    HRESULT (*SaveDeviceSettings)(DeviceHandle, DeviceInfo* info);
    /* Writes the event mask 29; E_INVALIDARG for a null out pointer. */
    HRESULT (*GetSupportedEvents)(DeviceHandle, uint32_t* mask);
    /* Subscribes an event handle (briskplat's CreateEventW) for an event type: 1 ITEM
     * ADDED, 4 ITEM DELETED, 8 JOB STARTED, 16 JOB ENDED; devlink sets the handle when an
     * event of the type is queued and never closes it. *id gets the smallest free
     * identifier. A mask of several types is kept but never signalled. The first
     * subscription of one type starts the folder-watch thread. E_INVALIDARG for a mask
     * outside 29 or a null id; E_FAIL without memory; the platform error when the thread
     * cannot start (the subscription stays). */
    HRESULT (*SubscribeEvent)(DeviceHandle, uint32_t mask, uintptr_t event, uint32_t* id);
    /* Removes a subscription: S_OK, also for an identifier of none. When none of one
     * type is left, the watch thread is stopped and waited for. */
    HRESULT (*UnSubscribeEvent)(DeviceHandle, uint32_t id);
    /* The oldest queued event: *id gets -1, *data its text (the name relative to the
     * filing folder), owned by the caller from then on (briskplat's GlobalFree). After an
     * ITEM DELETED event, the others still queued are dropped. E_FAIL when nothing is
     * queued (outputs untouched); E_INVALIDARG for a null output. */
    HRESULT (*GetLastEventData)(DeviceHandle, uint32_t* id, WCHAR** data);
    /* Lists the filing folder's tree: each folder (type 4, property 38934: its image
     * files) followed by its subtree, then its images by extension (.JPG, .TIF, .PDF,
     * .BMP, .GIF; type 2) with 22 properties of file facts and pipefront's page facts, 34
     * when a job log (.qtp) lies beside; each image's 70 x 90 thumbnail <name>_<ext>.tmb is
     * written anew. Item references are relative to the filing folder. *items is a global
     * block of *count pointers (free each with FreeStoredItem, the block with GlobalFree);
     * with nothing found *count is 0 and *items untouched. E_INVALIDARG for a null output;
     * E_ACCESSDENIED unless the caller is an administrator; E_OUTOFMEMORY. */
    HRESULT (*GetStoredItemList)(DeviceHandle, StoredItem*** items, uint32_t* count);
    HRESULT (*ReservedStoredItemEntry)(DeviceHandle, uintptr_t, uintptr_t, uintptr_t);
    HRESULT (*FreeStoredItem)(DeviceHandle, StoredItem* item); /* takes null */
    /* Item references: backslash-separated components under the filing folder, one
     * leading backslash allowed; an empty component, ".", "..", ":", "/" or a UNC start is
     * E_INVALIDARG, and a caller who is no administrator reaches only the folder of their
     * own active user (else E_ACCESSDENIED, as for a path that a link leads out of the
     * folder). File-system failures are their Win32 error as
     * an HRESULT (0x80070002: no such file). */
    /* Deletes a file with its job log (<stem>.qtp, when the extension has 2 letters or
     * more) and thumbnail, or an empty folder. */
    HRESULT (*DeleteStoredItem)(DeviceHandle, const WCHAR* ref);
    /* The item's full path into *path (global memory, the caller's); *path null on failure. */
    HRESULT (*GetItemDataByReference)(DeviceHandle, const WCHAR* ref, WCHAR** path);
    /* The item's thumbnail as 24-bit bottom-up rows padded to 4 bytes (1-bit rows widened
     * with set bits white, 4- and 8-bit ones through their palette); info (optional) gets
     * eleven PfntDocumentInfo words. *bytes is the buffer's capacity: 0 asks for the size;
     * too small gives the size and 0x8007007A, nothing written. E_HANDLE when the item has
     * no thumbnail file, E_FAIL when its header does not fit the file. */
    HRESULT (*GetThumbnailData)(DeviceHandle, StoredItem* item, uint8_t* buffer, uint32_t* bytes, void* info);
    /* S_OK; writes nothing. */
    HRESULT (*GetTicketItem)(DeviceHandle, uintptr_t, uintptr_t);
    /* A copy of the device's default template "DEFAULT" (35 properties, the last 7 empty;
     * free with FreeTicketItem). E_INVALIDARG for null; E_OUTOFMEMORY (null out). */
    HRESULT (*GetDefaultTicketItem)(DeviceHandle, TicketInfo** out);
    HRESULT (*FreeTicketItem)(DeviceHandle, TicketInfo* ticket); /* takes null */
    /* S_OK; writes nothing. */
    HRESULT (*GetTicketItemList)(DeviceHandle, uintptr_t, uintptr_t);
    /* Saves a template of the active user bstrOwnerSID under name: a copy of the record
     * (the caller's stays as given) has its confirmation, authentication, protocol and
     * filing-policy values cleared, the filing path and login name set for the user, and
     * replaces a listed template of that name; the file <Templates>\<name>.qtp is written
     * (first copied from <TemplatePath>\default.qtp) and published. S_OK; S_FALSE when not
     * published (simulation mode or no publisher); E_INVALIDARG for null, no owner, a user
     * not active, or a name that is empty, longer than 255 or holds \ / : * ? " < > |, a
     * control character or ".."; E_ACCESSDENIED unless the owner is the caller or the caller
     * an administrator; E_FAIL when the publisher refuses it; else the file's failure. */
    HRESULT (*SaveTicketItem)(DeviceHandle, const WCHAR* name, TicketInfo* ticket);
    HRESULT (*ReservedTicketEntry)(DeviceHandle, uintptr_t);
    /* Makes the user of the SID string active and makes their folders
     * "<filing path>\<account>_<computer or domain>" with Documents, Templates and
     * TempImage, each with the user's protected access list. The active user's record
     * carries the PIN (38946, empty text) and the walk-up flag (38950, 0) after whatever
     * the fresh record had. S_OK; S_FALSE when already
     * active; E_INVALIDARG for a null, malformed or unknown SID (no folder made);
     * E_ACCESSDENIED unless the SID is the caller's own or the caller an administrator;
     * E_FAIL when a folder cannot be made. */
    HRESULT (*CreateUser)(DeviceHandle, const WCHAR* sid);
    /* Looks the user up; E_INVALIDARG for null, else S_OK; the active list is kept. */
    HRESULT (*DeleteUser)(DeviceHandle, const WCHAR* sid);
    /* Reads the active user's Templates folder again and publishes every template: S_OK,
     * S_FALSE when the last publish failed, or without a publisher (simulation mode
     * included); E_INVALIDARG for a user not active; E_ACCESSDENIED as SaveTicketItem; a
     * failed reading of the last template file. */
    HRESULT (*IncrementReferenceCount)(DeviceHandle, const WCHAR* sid);
    /* S_OK. */
    HRESULT (*DecrementReferenceCount)(DeviceHandle, const WCHAR* sid);
    HRESULT (*FreeUserPropertyList)(DeviceHandle, DeviceProperty* prop); /* takes null */
    /* A copy of the active user's record, or a fresh one (size 20, version 1, the SID, no
     * properties) for a user not active; free with FreeUserProperties. E_INVALIDARG for a
     * null SID or out pointer; E_ACCESSDENIED as CreateUser; E_OUTOFMEMORY (null out). */
    HRESULT (*GetUserProperties)(DeviceHandle, const WCHAR* sid, UserProperties** out);
    /* Stores a copy of the record for its active user (the caller keeps the record).
     * E_INVALIDARG for null, no bstrSID or a user not active; E_ACCESSDENIED as CreateUser. */
    HRESULT (*SetUserProperties)(DeviceHandle, UserProperties* props);
    HRESULT (*FreeUserProperties)(DeviceHandle, UserProperties* props); /* takes null */
    /* Unlists the template, deletes its file and removes it from the device: the
     * publisher's result, S_FALSE without one; E_INVALIDARG and E_ACCESSDENIED as
     * SaveTicketItem. */
    HRESULT (*DeleteUserTicketItem)(DeviceHandle, const WCHAR* sid, const WCHAR* name);
    /* GetStoredItemList over the Documents folder of an active user: the caller's own
     * (any for an administrator; else E_ACCESSDENIED); E_INVALIDARG for a user not active. */
    HRESULT (*GetUserStoredItemList)(DeviceHandle, const WCHAR* sid, StoredItem*** items, uint32_t* count);
    /* Renames the item when bstrItemName differs from its reference's last component (a
     * plain file name, else E_INVALIDARG), moving its job log to <name up to its first
     * '.'>.qtp, and rewrites that job log from the item's properties: the writer's result;
     * E_FAIL when the folder holds no job log. */
    HRESULT (*SetItemProperties)(DeviceHandle, StoredItem* item);
    /* With a publisher: makes the user active, removes (or publishes) every template of
     * the Templates folder on the device, ignoring the publisher's results. Then the user
     * is no longer active. S_OK; E_INVALIDARG when the user cannot be made active;
     * E_ACCESSDENIED as SaveTicketItem. The files stay. */
    HRESULT (*DeleteAllTemplates)(DeviceHandle, const WCHAR* sid);
    HRESULT (*RePublishAllTemplates)(DeviceHandle, const WCHAR* sid);
} DeviceInterface;

/* Makes a device from its driver registry key (the caller keeps the key open for the
 * device's life) and returns its table, or null when no device object can be made. */
DEVLINK_API DeviceInterface* InitDeviceInterface(HKEY device_key);
/* Ends the device of a table returned earlier: S_OK, or E_FAIL when the table is not
 * listed (never made, or released already). */
DEVLINK_API HRESULT ReleaseDeviceInterface(DeviceInterface* table);
/* Returns 1 and does nothing else. */
DEVLINK_API BOOL DllMain(void* module, uint32_t reason, void* reserved);

#ifdef __cplusplus
}
#endif
#endif
