/* The still-image side of briskplat: the still-image service (StiCreateInstanceW with its
 * IStillImage and IStiDevice objects), the escape protocol that the device clients speak
 * to the driver, the driver itself (stidrv, which loads the device plug-in by full path),
 * GDI bitmaps, the current user's profile (its hive, private temporary folder and the data
 * protection keyed to it). Objects are C records whose first field is their table of
 * entries (lpVtbl), each entry taking the object first, as COM lays them out.
 *
 * The machine (briskplat.h, README.md) gives the devices: each subkey of HKEY_LOCAL_MACHINE
 * "System\CurrentControlSet\Control\Class\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}" is one,
 * its name the internal name, with "DriverDesc" (description), "FriendlyName" (local
 * name), "Vendor", "PortName", "DeviceType" (dword, 1 scanner) and the subkey
 * "DeviceData", whose "PlugInPath" is the full path of the device plug-in the driver
 * loads. The profile is the machine's "profile" folder (default Users\Default). */
#ifndef BRISKPLAT_STI_H
#define BRISKPLAT_STI_H

#include "briskplat.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The still-image service ---------------------------------------------------------- */

#define STI_VERSION 0x01000002u /* version 2 with the Unicode flag */
#define STI_MAX_INTERNAL_NAME_LENGTH 128
#define STI_DEVICE_CREATE_STATUS 1u
#define STI_DEVICE_CREATE_DATA 2u
#define STI_DEVICE_CREATE_BOTH 3u
#define StiDeviceTypeDefault 0u
#define StiDeviceTypeScanner 1u

#define STI_NOTCONNECTED ((HRESULT)1)
#define STIERR_INVALID_PARAM E_INVALIDARG
#define STIERR_OUTOFMEMORY E_OUTOFMEMORY
#define STIERR_INVALID_DEVICE_NAME ((HRESULT)0x8007007B)
#define STIERR_DEVICE_LOCKED ((HRESULT)0x80070021)
#define STIERR_NEEDS_LOCK ((HRESULT)0x800700A2)
#define STIERR_UNSUPPORTED E_NOTIMPL
#define E_NOTIMPL ((HRESULT)0x80004001)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154)

/* One device of the list; the texts lie in the same block after the records. */
typedef struct STI_DEVICE_INFORMATIONW {
    DWORD dwSize;
    DWORD DeviceType;
    WCHAR szDeviceInternalName[STI_MAX_INTERNAL_NAME_LENGTH];
    DWORD DeviceCapabilitiesA;
    DWORD dwHardwareConfiguration;
    WCHAR* pszVendorDescription;
    WCHAR* pszDeviceDescription;
    WCHAR* pszPortName;
    WCHAR* pszPropProvider;
    WCHAR* pszLocalName;
} STI_DEVICE_INFORMATIONW;

typedef struct IStiDevice IStiDevice;
typedef struct IStillImage IStillImage;

typedef struct IStiDeviceVtbl {
    uint32_t (*AddRef)(IStiDevice* self);
    /* The last release ends the driver and lets a lock go. */
    uint32_t (*Release)(IStiDevice* self);
    /* Takes the device's lock, a lock of an open file description on the device's lock file
     * in the machine's temporary folder, waiting up to timeout_ms: programs exclude each
     * other and a holder that dies frees it. S_OK; STIERR_DEVICE_LOCKED after the wait; the
     * system's error when the file cannot be opened. A second lock of the same object
     * without an unlock gives S_OK (held). */
    HRESULT (*LockDevice)(IStiDevice* self, DWORD timeout_ms);
    /* STIERR_NEEDS_LOCK when the object holds no lock. */
    HRESULT (*UnLockDevice)(IStiDevice* self);
    /* One escape to the driver (stidrv_Escape), the lock held by this object (else
     * STIERR_NEEDS_LOCK, nothing sent). *returned carries the sub-code in and the bytes
     * delivered out. */
    HRESULT (*Escape)(IStiDevice* self, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size,
                      DWORD* returned);
} IStiDeviceVtbl;
struct IStiDevice {
    const IStiDeviceVtbl* lpVtbl;
};

typedef struct IStillImageVtbl {
    uint32_t (*AddRef)(IStillImage* self);
    uint32_t (*Release)(IStillImage* self);
    /* The still-image devices of the class key as one block (free with LocalFree): *count
     * records. type 0 all, else only that DeviceType; flags unused. E_INVALIDARG for null
     * outputs; S_OK with 0 and a null list when there are none. */
    HRESULT (*GetDeviceList)(IStillImage* self, DWORD type, DWORD flags, DWORD* count, void** list);
    /* One device's record by internal name (LocalFree); STIERR_INVALID_DEVICE_NAME. */
    HRESULT (*GetDeviceInfo)(IStillImage* self, const WCHAR* name, void** info);
    /* Opens the device: its driver started on the device's key (stidrv_Create). mode
     * STI_DEVICE_CREATE_*. STIERR_INVALID_DEVICE_NAME, or the driver's failure. */
    HRESULT (*CreateDevice)(IStillImage* self, const WCHAR* name, DWORD mode, IStiDevice** device, void* outer);
    /* A value of the device's DeviceData: as RegQueryValueExW, into data of *bytes bytes;
     * HRESULT_FROM_WIN32 of its error. */
    HRESULT (*GetDeviceValue)(IStillImage* self, const WCHAR* name, const WCHAR* value, DWORD* type, uint8_t* data,
                              DWORD* bytes);
    /* When the program was started by a still-image event (its arguments hold
     * "/StiDevice:<name>" and "/StiEvent:<event>"), the device's internal name into device
     * and the event's text into event_name (optional; 128 units each); *event_code
     * (optional) 0. S_OK; STIERR_UNSUPPORTED when it was not so started (outputs emptied). */
    HRESULT (*GetSTILaunchInformation)(IStillImage* self, WCHAR* device, DWORD* event_code, WCHAR* event_name);
    /* Registers a program that device events may start: the value name (REG_SZ, the
     * command line) under HKEY_LOCAL_MACHINE "SOFTWARE\Microsoft\Windows\CurrentVersion\
     * StillImage\Registered Applications". E_INVALIDARG for an empty name or command line;
     * HRESULT_FROM_WIN32 of the registry's error (ERROR_ACCESS_DENIED for a caller outside
     * the Administrators group). */
    HRESULT (*RegisterLaunchApplication)(IStillImage* self, const WCHAR* name, const WCHAR* command_line);
} IStillImageVtbl;
struct IStillImage {
    const IStillImageVtbl* lpVtbl;
};

/* The service object; module and outer are not used. E_INVALIDARG for a version without
 * the Unicode flag or a null out. */
BRISKPLAT_API HRESULT StiCreateInstanceW(void* module, DWORD version, IStillImage** out, void* outer);

/* The launch arguments among count program arguments: the texts after "/StiDevice:" and
 * "/StiEvent:" (ignoring case; the last of each counts) into device and event (cap units
 * each, terminated). 1 when both are there, not empty and each shorter than cap, else 0
 * with both emptied. The service reads the process's own arguments with it. */
BRISKPLAT_API BOOL BpStiParseLaunchArguments(const WCHAR* const* args, size_t count, WCHAR* device, WCHAR* event,
                                             size_t cap);

/* ---- The escape protocol ------------------------------------------------------------- */

#define ETD_GET_ITEM_THUMBNAIL 0x1005u
#define ETD_GET_ITEM_DATA 0x1007u
#define ETD_DELETE_ITEM 0x1008u
#define ETD_GET_DEFAULT_TEMPLATE 0x1009u
#define ETD_SET_TEMPLATE 0x100Bu
#define ETD_GET_DEVICE_PROPERTY 0x100Cu
#define ETD_SET_DEVICE_PROPERTY 0x100Du
#define ETD_FREE_MEMPTR 0x100Eu
#define ETD_CREATE_USER 0x100Fu
#define ETD_DELETE_USER 0x1010u
#define ETD_SUBSCRIBE_EVENT 0x1011u
#define ETD_UNSUBSCRIBE_EVENT 0x1012u
#define ETD_GET_LAST_EVENT_DATA 0x1013u
#define ETD_SET_USER_PROPERTIES 0x1016u
#define ETD_GET_USER_PROPERTIES 0x1017u
#define ETD_FREE_USER_PROPERTIES 0x1018u
#define ETD_DELETE_USER_TICKET_ITEM 0x1019u
#define ETD_GET_USER_ITEM_LIST 0x101Au
#define ETD_INCR_DECR_REFCOUNT 0x101Du

#define ETE_ORV_DEVICEINFO 0u
#define ETE_ORV_TICKETINFO 2u
#define ETE_ORV_ITEMLIST 4u

/* Sizes an escape gives are the device plug-in's size tags (36 a StoredItem, 24 a
 * DeviceInfo, TicketInfo or ItemDataRequest, 20 UserProperties, 8 a StoredItemList or
 * UserTicket, 4 one word), whatever the record's width in memory. A SID string goes with
 * its length in bytes with the terminator, (length + 1) x 2. */
#define STI_WORD_TAG 4u

/* The output of ETD_GET_USER_ITEM_LIST: the items and array belong to the plug-in (free
 * through ETD_FREE_MEMPTR kind 4, which zeroes both words). */
typedef struct StoredItemList {
    uintptr_t count;
    void** items; /* StoredItem* [count] */
} StoredItemList;

/* The input of ETD_DELETE_USER_TICKET_ITEM. */
typedef struct UserTicket {
    BSTR bstrSID;
    BSTR bstrTicketName;
} UserTicket;

/* The input of ETD_GET_ITEM_DATA. kind 0 memory: the page's bitmap (a packed DIB: the
 * 40-byte header, the palette, bottom-up rows padded to 4 bytes) in consecutive pieces of
 * the output's size, the returned size the bytes of this piece, S_FALSE with the last;
 * kind 1 native: no output asks for the DIB's size (the returned size), an output of at
 * least that size gets it whole; kind 2 file: the output word gets the full path of the
 * item (convert 0) or of a copy in the asked device format (0 JPEG, 1 or 2 TIFF, 5 BMP) made
 * in the user's private temporary folder, a global block the caller frees, the returned
 * size its length in units; kind 3 bytes: as kind 1 with the file's own bytes. page is
 * 1-based (0 takes 1). */
typedef struct ItemDataRequest {
    intptr_t kind;
    intptr_t format;
    intptr_t page;
    intptr_t application_flag;
    intptr_t convert;
    WCHAR* item_path; /* the item's reference, as StoredItem's bstrItemRef */
} ItemDataRequest;

/* ---- The driver (stidrv) ------------------------------------------------------------- */

/* The driver's journal: when the environment variable BRISKPLAT_STI_JOURNAL names a file,
 * every escape appends a line "escape 0x%04X in=%u out=%u sub=%u hr=0x%08X" (code, sizes,
 * sub-code, result) and every private-property write of the WIA core a line
 * "wia write %u hr=0x%08X" (property id, result). No line carries a record's content. */

/* ---- The WIA core --------------------------------------------------------------------
 * The WIA device manager of the machine (what CoCreateInstance of CLSID_WiaDevMgr as a local
 * server gives), the root item of a device (its WIA device id is the still-image internal
 * name), the item's property storage and its escapes. The driver's private properties open
 * with escape 1 (input: the 32-bit access word; output: a 32-bit lock token, returned size 4)
 * and close with escape 2 (input: the token). The access word the driver takes is the
 * installation's setting HKEY_LOCAL_MACHINE "SOFTWARE\Orvel\Scan" "WiaAccessKey" (dword;
 * 0x4F52564C when absent), which every client reads with BpWiaAccessValue; it is never
 * journaled. A private write goes to the device plug-in: 38963 (VT_BSTR, the user's SID
 * string) has the device drop the user's templates (ETD_INCR_DECR_REFCOUNT); 38964 (SID)
 * announces the user (ETD_CREATE_USER); 38951 (template name) with any of 4103, 38933,
 * 6147, 38920, 38917, 38918, 38949, 38953 (VT_I4), 38939 and 38952 (VT_BSTR) saves the
 * device's default template so filled as the caller's (ETD_SET_TEMPLATE); 38954 (name)
 * deletes the caller's template; 38946 (PIN, VT_BSTR) with 38950 (walk-up, VT_I4), always
 * together, go into the caller's user properties, E_FAIL when the plug-in's record lacks
 * them. The caller (the thread's identity) is announced before the last three, since each
 * root drives a driver of its own. The device keeps the last pair the plug-in took for
 * each user past the root's end; while the private properties are open, the root reads it
 * back as 38946 and 38950 (empty text and 0 before any write), else they read empty.
 *
 * Items: below the root ("<device id>\Root", type folder and root) lie the calling user's
 * stored items of the plug-in (ETD_GET_USER_ITEM_LIST, read at the first walk), job folders
 * as folders and scans as files, full item names "<parent's>\<name>". A scan's properties:
 * 4099, 4098 (names), 4103, 4104, 4112, 4114, 4116, 4111, 3096, 6147 and 38949, 38953,
 * 38939, 38952 (the plug-in's values), 4100 (eight VT_UI2), 4106 (VT_CLSID by extension;
 * a PDF has a format of the layer's own), 4107 0, 4109, 4110, 4113 (from the depth and
 * width), 4123 (the extension), 38937 (the name without it), 5122 (the plug-in's thumbnail
 * as 8-bit greys, rows padded to 4 bytes; VT_VECTOR | VT_UI1) with 5123 and 5124, 38955
 * (the file's full path) and 38965 (1 for a TIFF of several pages). */

typedef struct IWiaItem IWiaItem;
typedef struct IWiaDevMgr IWiaDevMgr;
typedef struct IWiaPropertyStorage IWiaPropertyStorage;
typedef struct IWiaItemExtras IWiaItemExtras;

#define PRSPEC_PROPID 1u
typedef struct PROPSPEC {
    uint32_t ulKind;
    uint32_t propid;
} PROPSPEC;
typedef VARIANT PROPVARIANT;

/* Property values beyond VARIANT's three kinds: a vector of bytes (VT_VECTOR | VT_UI1) or
 * of 16-bit values (VT_VECTOR | VT_UI2) holds its elements as VARIANT's vectors do; a class
 * identifier (VT_CLSID) is one GUID in a global block of the value's own at u.ca.pElems
 * (cElems 1). BpPropVariantClear empties any of them. */
#define VT_UI1 17
#define VT_CLSID 72
BRISKPLAT_API HRESULT BpPropVariantClear(PROPVARIANT* value);
/* The WIA item formats (WIA's published identifiers). */
static const GUID WiaImgFmt_BMP = {0xB96B3CAB, 0x0728, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
static const GUID WiaImgFmt_JPEG = {0xB96B3CAE, 0x0728, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
static const GUID WiaImgFmt_GIF = {0xB96B3CB0, 0x0728, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
static const GUID WiaImgFmt_TIFF = {0xB96B3CB1, 0x0728, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};

/* The WIA item interfaces the layer answers (WIA's published identifiers). */
static const IID IID_IWiaPropertyStorage = {0x98B5E8A0, 0x29CC, 0x491A, {0xAA, 0xC0, 0xE6, 0xDB, 0x4F, 0xDC, 0xCE, 0xB6}};
static const IID IID_IWiaItemExtras = {0x6291EF2C, 0x36EF, 0x4532, {0x87, 0x6A, 0x8E, 0x13, 0x25, 0x93, 0x77, 0x8D}};
#define E_NOINTERFACE ((HRESULT)0x80004002)

typedef struct IWiaDevMgrVtbl {
    uint32_t (*Release)(IWiaDevMgr* self);
    /* The root item of the device; E_INVALIDARG for an unknown id or a null out. */
    HRESULT (*CreateDevice)(IWiaDevMgr* self, BSTR device_id, IWiaItem** root);
} IWiaDevMgrVtbl;
struct IWiaDevMgr {
    const IWiaDevMgrVtbl* lpVtbl;
};
typedef struct IEnumWiaItem IEnumWiaItem;
#define WiaItemTypeFile 0x2
#define WiaItemTypeFolder 0x4
#define WiaItemTypeRoot 0x8
typedef struct IWiaItemVtbl {
    uint32_t (*Release)(IWiaItem* self);
    /* IID_IWiaPropertyStorage or IID_IWiaItemExtras (the root only); E_NOINTERFACE
     * for another. */
    HRESULT (*QueryInterface)(IWiaItem* self, REFIID iid, void** out);
    /* WiaItemTypeFolder | WiaItemTypeRoot for the root, WiaItemTypeFolder for a job folder,
     * WiaItemTypeFile for a scan. */
    HRESULT (*GetItemType)(IWiaItem* self, LONG* type);
    /* The children of a folder in the device's order (Release the enumerator);
     * E_INVALIDARG for a file. */
    HRESULT (*EnumChildItems)(IWiaItem* self, IEnumWiaItem** out);
    /* The item below self whose full item name (4099) is name, ignoring case; flags must
     * be 0. S_FALSE with null when there is none. */
    HRESULT (*FindItemByName)(IWiaItem* self, LONG flags, BSTR name, IWiaItem** out);
    /* Deletes the scan or empty job folder on the device (the plug-in's DeleteStoredItem);
     * E_INVALIDARG for the root; the item answers E_FAIL afterwards. */
    HRESULT (*DeleteItem)(IWiaItem* self, LONG flags);
} IWiaItemVtbl;
typedef struct IEnumWiaItemVtbl {
    uint32_t (*Release)(IEnumWiaItem* self);
    /* Up to count items into items (each to Release): S_OK when count came, S_FALSE at the
     * end with *fetched (optional) fewer. */
    HRESULT (*Next)(IEnumWiaItem* self, uint32_t count, IWiaItem** items, uint32_t* fetched);
} IEnumWiaItemVtbl;
struct IEnumWiaItem {
    const IEnumWiaItemVtbl* lpVtbl;
};
struct IWiaItem {
    const IWiaItemVtbl* lpVtbl;
};
typedef struct IWiaPropertyStorageVtbl {
    uint32_t (*Release)(IWiaPropertyStorage* self);
    /* Writes count properties: E_ACCESSDENIED while the private properties are closed,
     * E_INVALIDARG for an id the driver does not know or a value of the wrong type, else
     * the plug-in's result (the last one's). first_id is not used. */
    HRESULT (*WriteMultiple)(IWiaPropertyStorage* self, uint32_t count, const PROPSPEC* specs,
                             const PROPVARIANT* values, uint32_t first_id);
    /* Reads count properties into values (each to BpPropVariantClear): an id the item does
     * not carry gives VT_EMPTY. S_OK when any was found, S_FALSE when none, E_INVALIDARG for
     * null arguments, E_FAIL for a deleted item. */
    HRESULT (*ReadMultiple)(IWiaPropertyStorage* self, uint32_t count, const PROPSPEC* specs, PROPVARIANT* values);
} IWiaPropertyStorageVtbl;
struct IWiaPropertyStorage {
    const IWiaPropertyStorageVtbl* lpVtbl;
};
typedef struct IWiaItemExtrasVtbl {
    uint32_t (*Release)(IWiaItemExtras* self);
    /* Escapes 1 and 2 as above: E_ACCESSDENIED for a wrong word or token (returned 0). */
    HRESULT (*Escape)(IWiaItemExtras* self, DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                      DWORD* returned);
} IWiaItemExtrasVtbl;
struct IWiaItemExtras {
    const IWiaItemExtrasVtbl* lpVtbl;
};

/* The device manager (Release it). E_INVALIDARG for a null out. */
BRISKPLAT_API HRESULT BpWiaCreateDevMgr(IWiaDevMgr** out);
/* The installation's WIA access word. */
BRISKPLAT_API DWORD BpWiaAccessValue(void);

/* ---- GDI bitmaps ----------------------------------------------------------------------- */

typedef void* HBITMAP;
typedef void* HGDIOBJ;
typedef struct BITMAP {
    LONG bmType;
    LONG bmWidth;
    LONG bmHeight;
    LONG bmWidthBytes;
    WORD bmPlanes;
    WORD bmBitsPixel;
    void* bmBits;
} BITMAP;
/* A bitmap of width x height (bits 1, 8, 24 or 32, planes 1) whose rows, bottom-up, padded
 * to 4 bytes, are copied from bits (null: zeroed). Null with ERROR_INVALID_PARAMETER. */
BRISKPLAT_API HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bits, const void* data);
/* BITMAP's description of a bitmap (bytes must be sizeof(BITMAP)): the bytes written, 0 for
 * a handle that is no bitmap. */
BRISKPLAT_API int GetObjectW(HGDIOBJ object, int bytes, void* out);
/* Copies at most bytes of the rows; the bytes copied. */
BRISKPLAT_API LONG GetBitmapBits(HBITMAP bitmap, LONG bytes, void* out);
BRISKPLAT_API BOOL DeleteObject(HGDIOBJ object);
/* Bitmaps not yet deleted. */
BRISKPLAT_API long BpGdiLiveObjects(void);

/* A device-independent bitmap's description (40 bytes as stored) and its colour table. */
typedef struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
} BITMAPINFOHEADER;
typedef struct RGBQUAD {
    uint8_t rgbBlue, rgbGreen, rgbRed, rgbReserved;
} RGBQUAD;
typedef struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
    RGBQUAD bmiColors[1]; /* as many as the depth has (2, 16, 256), or none */
} BITMAPINFO;
#define BI_RGB 0u
#define CBM_INIT 4u
#define DIB_RGB_COLORS 0u
/* The screen's bitmap (24 bits) made from a device-independent one: bits (with CBM_INIT)
 * are header->biHeight rows, bottom-up, padded to 4 bytes, of 1, 4, 8, 24 or 32 bits, each
 * pixel of up to 8 bits looked up in info's colour table (biClrUsed entries, 0: all the
 * depth has). dc is not used (the screen). Null with ERROR_INVALID_PARAMETER for another
 * depth, a compression, a size past 65535, or null info. */
BRISKPLAT_API HBITMAP CreateDIBitmap(void* dc, const BITMAPINFOHEADER* header, DWORD init, const void* bits,
                                     const BITMAPINFO* info, UINT usage);
/* Writes a 24-bit bitmap as a BMP file at path (backslash path): 0 or the error
 * (ERROR_INVALID_HANDLE for a handle that is no bitmap, ERROR_NOT_SUPPORTED for another
 * depth). Lets a test hand the layer's bitmaps to an outside reader. */
BRISKPLAT_API DWORD BpGdiSaveBitmap(HBITMAP bitmap, const WCHAR* path);

/* ---- The current user's profile --------------------------------------------------------- */

/* The profile folder (the machine's "profile", default Users\Default), made when missing,
 * into buffer (cap units): the length, 0 without a machine. */
BRISKPLAT_API DWORD BpGetUserProfileDirectory(WCHAR* buffer, DWORD cap);
/* The user's private temporary folder "<profile>\AppData\Local\Temp\" (mode 0700, made
 * when missing) as GetTempPathW. */
BRISKPLAT_API DWORD BpGetUserTempPath(DWORD cap, WCHAR* buffer);
/* HKEY_CURRENT_USER: the hive file "<profile>\NTUSER.DAT" (made empty, mode 0600, when
 * missing) opened afresh into *root (RegCloseKey), so another program's writes are seen.
 * Errors as BpRegOpenHive; ERROR_PATH_NOT_FOUND without a machine. */
BRISKPLAT_API LONG BpRegOpenCurrentUser(HKEY* root);

/* A new folder of this run, mode 0700, with a name no other program can foresee, in the
 * user's private temporary folder, into buffer (cap units, with its closing backslash):
 * the length, 0 with the error when it cannot be made or does not fit. */
BRISKPLAT_API DWORD BpCreateRunFolder(WCHAR* buffer, DWORD cap);
/* Writes bytes to path as a new file (mode 0600), made exclusively and never through a
 * link. With replace, a file or link already at that name is removed first (a link as a
 * name, never followed) and a folder is refused; without, any name there gives
 * ERROR_FILE_EXISTS and stays. A name planted between the steps makes the call fail. 0 or
 * the error (ERROR_FILE_EXISTS, ERROR_ACCESS_DENIED, ERROR_WRITE_FAULT, ...); a file cut
 * short is removed. */
BRISKPLAT_API DWORD BpWriteNewFile(const WCHAR* path, const void* data, size_t bytes, BOOL replace);

typedef struct DATA_BLOB {
    DWORD cbData;
    uint8_t* pbData;
} DATA_BLOB;
#define CRYPTPROTECT_UI_FORBIDDEN 0x1u
#define ERROR_INVALID_DATA 13L
/* Protects data for the current user: AES-256-GCM under the user's key, the file
 * "<profile>\AppData\Roaming\Microsoft\Protect\briskplat.key" (32 random bytes, mode 0600,
 * made at the first protection). out->pbData is the caller's (LocalFree): a version byte,
 * the 12-byte nonce, the cipher text and the 16-byte tag; entropy (optional) is bound as
 * additional data, description, reserved, prompt are unused. FALSE with the error. */
BRISKPLAT_API BOOL CryptProtectData(const DATA_BLOB* in, const WCHAR* description, const DATA_BLOB* entropy,
                                    void* reserved, void* prompt, DWORD flags, DATA_BLOB* out);
/* The reverse; FALSE with ERROR_INVALID_DATA for a blob that is malformed, made under
 * another key or with other entropy, or altered; description out is not given (may be
 * null). */
BRISKPLAT_API BOOL CryptUnprotectData(const DATA_BLOB* in, WCHAR** description, const DATA_BLOB* entropy,
                                      void* reserved, void* prompt, DWORD flags, DATA_BLOB* out);

#ifdef __cplusplus
}
#endif
#endif
