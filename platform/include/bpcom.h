/* The COM minimum of briskplat: class and interface identifiers and their text form, the
 * IUnknown and IClassFactory records, the in-process class registry under
 * HKEY_CLASSES_ROOT (the machine hive's "SOFTWARE\Classes"), the registrar that runs a
 * library's registration script, and the shell-side pieces a property-sheet extension
 * meets: data objects, clipboard formats, icons and activation contexts.
 *
 * Objects are C records whose first field is their table of entries (lpVtbl), each entry
 * taking the object first, as COM lays them out. Calls go on the caller's thread: the
 * layer has no apartments, marshalling or local servers (CoInitializeEx only counts). */
#ifndef BRISKPLAT_BPCOM_H
#define BRISKPLAT_BPCOM_H

#include "bpui.h"
#include "sti.h"

#ifdef __cplusplus
extern "C" {
#endif


#define E_POINTER ((HRESULT)0x80004003)
#define E_UNEXPECTED ((HRESULT)0x8000FFFF)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111)
#define CO_E_CLASSSTRING ((HRESULT)0x800401F3)
#define DV_E_FORMATETC ((HRESULT)0x80040064)
#define TYPE_E_CANTLOADLIBRARY ((HRESULT)0x80029C4A)
/* A registration script the registrar cannot read (the text form is below). */
#define BP_E_REGISTRAR_SYNTAX ((HRESULT)0x80020009)

/* The published identifiers of the interfaces the layer knows. */
static const IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
static const IID IID_IDataObject = {0x0000010E, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
static const IID IID_IShellExtInit = {0x000214E8, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
static const IID IID_IShellPropSheetExt = {0x000214E9, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
static const IID IID_IWiaUIExtension = {0xDA319113, 0x50EE, 0x4C80, {0xB4, 0x60, 0x57, 0xD0, 0x05, 0xD4, 0x4A, 0x2C}};
static const IID IID_IWiaItem = {0x4DB1AD10, 0x3391, 0x11D2, {0x9A, 0x33, 0x00, 0xC0, 0x4F, 0xA3, 0x61, 0x45}};

/* "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper-case hex with its terminator into text
 * (cap units): the units written, terminator counted (39), or 0 when cap is below that. */
BRISKPLAT_API int StringFromGUID2(const GUID* guid, WCHAR* text, int cap);
/* The reverse, taking either case; exactly that form (braces, dashes, 38 units) else
 * CO_E_CLASSSTRING with *guid zeroed. E_INVALIDARG for null arguments. */
BRISKPLAT_API HRESULT CLSIDFromString(const WCHAR* text, CLSID* guid);

/* ---- IUnknown and class factories ------------------------------------------------------ */

typedef struct IUnknown IUnknown;
typedef struct IUnknownVtbl {
    HRESULT (*QueryInterface)(IUnknown* self, REFIID iid, void** out);
    ULONG (*AddRef)(IUnknown* self);
    ULONG (*Release)(IUnknown* self);
} IUnknownVtbl;
struct IUnknown {
    const IUnknownVtbl* lpVtbl;
};

/* CreateInstance: outer (optional) asks for an aggregated object, which then answers only
 * IID_IUnknown first (else CLASS_E_NOAGGREGATION). LockServer keeps the library loaded. */
typedef struct IClassFactory IClassFactory;
typedef struct IClassFactoryVtbl {
    HRESULT (*QueryInterface)(IClassFactory* self, REFIID iid, void** out);
    ULONG (*AddRef)(IClassFactory* self);
    ULONG (*Release)(IClassFactory* self);
    HRESULT (*CreateInstance)(IClassFactory* self, IUnknown* outer, REFIID iid, void** out);
    HRESULT (*LockServer)(IClassFactory* self, BOOL lock);
} IClassFactoryVtbl;
struct IClassFactory {
    const IClassFactoryVtbl* lpVtbl;
};

/* An in-process server's exports. */
typedef HRESULT (*LPFNGETCLASSOBJECT)(REFCLSID clsid, REFIID iid, void** out);
typedef HRESULT (*LPFNCANUNLOADNOW)(void);
typedef HRESULT (*LPFNREGISTERSERVER)(void);

/* ---- The class registry ------------------------------------------------------------- */

#define CLSCTX_INPROC_SERVER 0x1u
/* The class object of a registered class: HKEY_CLASSES_ROOT "CLSID\{...}\InprocServer32"
 * names the library (a full backslash path), which is loaded (it stays loaded) and asked
 * through its DllGetClassObject. context must hold CLSCTX_INPROC_SERVER (else
 * E_INVALIDARG); *out null on failure: E_POINTER for a null out, REGDB_E_CLASSNOTREG for a
 * class without that key, CO_E_DLLNOTFOUND for a library that cannot be loaded,
 * CO_E_ERRORINDLL for one without the export, else the export's result. */
#define CO_E_DLLNOTFOUND ((HRESULT)0x800401F8)
#define CO_E_ERRORINDLL ((HRESULT)0x800401F9)
BRISKPLAT_API HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* reserved, REFIID iid, void** out);
/* CoGetClassObject for IID_IClassFactory, then its CreateInstance(outer, iid, out). */
BRISKPLAT_API HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out);

/* ---- The registrar ------------------------------------------------------------------
 * A registration script is UTF-8 text:
 *
 *   HKCR
 *   {
 *       NoRemove CLSID
 *       {
 *           ForceRemove {...} = s 'Name'
 *           {
 *               InprocServer32 = s '%MODULE%'
 *               {
 *                   val ThreadingModel = s 'Apartment'
 *               }
 *           }
 *       }
 *   }
 *
 * A root (HKCR or HKLM) holds keys; a key is a name, bare or in single quotes, with an
 * optional default value "= s 'text'" (REG_SZ) or "= d 'number'" (REG_DWORD, decimal or
 * 0x hex) and an optional braced block of keys and "val NAME = ..." values. In quotes ''
 * is one quote. "%MODULE%" becomes the module's path and "%%" one "%" everywhere. Flags
 * before a key: ForceRemove (registering deletes the key whole first; removal deletes it
 * whole), NoRemove (removal leaves it and walks its block), Delete (registering deletes it
 * whole and writes nothing there). Removal deletes every other key after its block, unless
 * another program's subkeys are left in it. */

/* Runs script (bytes long) in registration (install non-zero) or removal mode. The whole
 * script is read before anything is written: BP_E_REGISTRAR_SYNTAX writes nothing. A
 * registry error stops the run with HRESULT_FROM_WIN32 of it (what was written stays);
 * removal ignores keys that are absent. E_INVALIDARG for a null script or module path. */
BRISKPLAT_API HRESULT BpRegistrarRun(const char* script, size_t bytes, const WCHAR* module_path, BOOL install);
/* Runs the module's resource of type "REGISTRY" and the given id with "%MODULE%" the
 * module's full file name. HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND) without it. */
BRISKPLAT_API HRESULT BpRegistrarRunResource(HMODULE module, UINT id, BOOL install);
/* The type library of a module: the layer keeps no type-library registry and reads none,
 * so a module without a "TYPELIB" resource and without a ".tlb" file of its name gives
 * TYPE_E_CANTLOADLIBRARY, and one with either E_NOTIMPL. Stands in for LoadTypeLib and
 * RegisterTypeLib. */
BRISKPLAT_API HRESULT BpRegisterModuleTypeLib(HMODULE module);

/* The module that holds address, its reference count unchanged (as GetModuleHandleExW
 * with the from-address and unchanged-refcount flags); null with ERROR_MOD_NOT_FOUND for
 * the program itself or an address in no library. */
BRISKPLAT_API HMODULE BpModuleOfAddress(const void* address);

/* ---- Data objects and clipboard formats -------------------------------------------- */

/* A registered format's number (0xC000 and above, the same for a name ignoring case within
 * the process); 0 with ERROR_INVALID_PARAMETER for an empty name. */
BRISKPLAT_API UINT RegisterClipboardFormatW(const WCHAR* name);

#define DVASPECT_CONTENT 1u
#define TYMED_HGLOBAL 1u
typedef struct FORMATETC {
    uint16_t cfFormat;
    void* ptd;
    DWORD dwAspect;
    LONG lindex;
    DWORD tymed;
} FORMATETC;
/* hGlobal is a movable block (globalmem.h); pUnkForRelease null means the receiver frees
 * it, else its Release does. */
typedef struct STGMEDIUM {
    DWORD tymed;
    HGLOBAL hGlobal;
    IUnknown* pUnkForRelease;
} STGMEDIUM;
/* Frees the medium's block (or releases pUnkForRelease) and empties it. */
BRISKPLAT_API void ReleaseStgMedium(STGMEDIUM* medium);

typedef struct IDataObject IDataObject;
typedef struct IDataObjectVtbl {
    HRESULT (*QueryInterface)(IDataObject* self, REFIID iid, void** out);
    ULONG (*AddRef)(IDataObject* self);
    ULONG (*Release)(IDataObject* self);
    /* The data of a format into medium, which the caller releases: DV_E_FORMATETC for a
     * format the object does not have. */
    HRESULT (*GetData)(IDataObject* self, const FORMATETC* format, STGMEDIUM* medium);
} IDataObjectVtbl;
struct IDataObject {
    const IDataObjectVtbl* lpVtbl;
};

/* A data object (reference count 1) that gives one format as a copy of bytes in a new
 * movable block at each GetData. When item is given, the first QueryInterface for
 * IID_IWiaItem hands it over (the item's table has no AddRef, so the receiver's Release is
 * its last) and later ones give E_NOINTERFACE; an item never asked for goes with the
 * object. Null when out of memory. */
BRISKPLAT_API IDataObject* BpCreateDataObject(UINT format, const void* bytes, size_t count, IWiaItem* item);

/* ---- Icons and activation contexts --------------------------------------------------- */

/* An icon is a handle on its size and, when its resource is an icon directory, its pixels.
 * A group resource (type RT_GROUP_ICON) is the directory of an ICO file (reserved 0, type
 * 1, count, then 14-byte entries whose last field is the RT_ICON resource of the image in
 * place of the file offset); each image is a 32-bit device-independent bitmap of twice its
 * height (colour rows, then the AND mask), its alpha deciding what shows. A group of other
 * bytes gives an icon of that size without pixels. */
typedef void* HICON;
#define RT_ICON MAKEINTRESOURCEW(3)
#define RT_GROUP_ICON MAKEINTRESOURCEW(14)
#define RT_MANIFEST MAKEINTRESOURCEW(24)
#define IMAGE_ICON 1u
#define LR_DEFAULTCOLOR 0x0u
#define LR_SHARED 0x8000u
/* The module's icon resource name at cx x cy pixels (0 takes 32): the directory's image
 * nearest cx wide (the larger on a tie), scaled by nearest pixel. With LR_SHARED a numbered
 * resource loads once per module and size: later loads give the same handle, DestroyIcon
 * leaves it alive, and BpIconLiveCount does not count it. Null with
 * ERROR_RESOURCE_NAME_NOT_FOUND, or ERROR_INVALID_PARAMETER for another type or a negative
 * size. Free an unshared one with DestroyIcon. */
BRISKPLAT_API void* LoadImageW(HMODULE module, const WCHAR* name, UINT type, int cx, int cy, UINT flags);
BRISKPLAT_API HICON CopyIcon(HICON icon);
BRISKPLAT_API BOOL DestroyIcon(HICON icon);
/* The icon's size; FALSE for a handle that is no live icon. */
BRISKPLAT_API BOOL BpIconSize(HICON icon, int* cx, int* cy);
typedef struct ICONINFO {
    BOOL fIcon;
    DWORD xHotspot, yHotspot;
    HBITMAP hbmMask;
    HBITMAP hbmColor;
} ICONINFO;
/* Two new 24-bit bitmaps of the icon's size, the caller's to delete: hbmColor its colours,
 * hbmMask white where it is see-through and black where it shows; fIcon 1, the hot spot at
 * the centre. FALSE with ERROR_INVALID_HANDLE for no live icon, ERROR_INVALID_DATA for one
 * without pixels, ERROR_INVALID_PARAMETER for a null info. */
BRISKPLAT_API BOOL GetIconInfo(HICON icon, ICONINFO* info);
/* Icons not yet destroyed. */
BRISKPLAT_API long BpIconLiveCount(void);

#define ACTCTX_FLAG_RESOURCE_NAME_VALID 0x8u
typedef struct ACTCTXW {
    uint32_t cbSize;
    DWORD dwFlags;
    const WCHAR* lpSource;      /* the module's full path */
    const WCHAR* lpResourceName; /* with ACTCTX_FLAG_RESOURCE_NAME_VALID; else 1 */
} ACTCTXW;
/* A context from the manifest resource (type RT_MANIFEST) of the module at lpSource, which
 * is loaded for the look and let go: INVALID_HANDLE_VALUE with ERROR_MOD_NOT_FOUND or
 * ERROR_RESOURCE_NAME_NOT_FOUND. The layer activates nothing; the handle only holds the
 * manifest's bytes. ReleaseActCtx takes INVALID_HANDLE_VALUE and null. */
BRISKPLAT_API HANDLE CreateActCtxW(const ACTCTXW* context);
BRISKPLAT_API void ReleaseActCtx(HANDLE context);
/* Contexts not yet released. */
BRISKPLAT_API long BpActCtxLiveCount(void);

/* The common controls' set-up: nothing to do, TRUE. */
typedef struct INITCOMMONCONTROLSEX {
    DWORD dwSize;
    DWORD dwICC;
} INITCOMMONCONTROLSEX;
BRISKPLAT_API BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* controls);

/* ---- Shell extension interfaces ------------------------------------------------------ */

/* A property-sheet extension: Initialize hands it the data object that names what the
 * sheet shows (folder and key are the shell's and may be null); AddPages asks it for its
 * pages through the host's callback. */
typedef struct IShellExtInit IShellExtInit;
typedef struct IShellExtInitVtbl {
    HRESULT (*QueryInterface)(IShellExtInit* self, REFIID iid, void** out);
    ULONG (*AddRef)(IShellExtInit* self);
    ULONG (*Release)(IShellExtInit* self);
    HRESULT (*Initialize)(IShellExtInit* self, const void* folder, IDataObject* data, HKEY key);
} IShellExtInitVtbl;
struct IShellExtInit {
    const IShellExtInitVtbl* lpVtbl;
};
typedef struct IShellPropSheetExt IShellPropSheetExt;
typedef struct IShellPropSheetExtVtbl {
    HRESULT (*QueryInterface)(IShellPropSheetExt* self, REFIID iid, void** out);
    ULONG (*AddRef)(IShellPropSheetExt* self);
    ULONG (*Release)(IShellPropSheetExt* self);
    HRESULT (*AddPages)(IShellPropSheetExt* self, LPFNADDPROPSHEETPAGEW add, LPARAM param);
    HRESULT (*ReplacePage)(IShellPropSheetExt* self, UINT page, LPFNADDPROPSHEETPAGEW replace, LPARAM param);
} IShellPropSheetExtVtbl;
struct IShellPropSheetExt {
    const IShellPropSheetExtVtbl* lpVtbl;
};
/* The WIA user-interface extension: a device's own dialog, icon and logo. */
typedef struct IWiaUIExtension IWiaUIExtension;
typedef struct IWiaUIExtensionVtbl {
    HRESULT (*QueryInterface)(IWiaUIExtension* self, REFIID iid, void** out);
    ULONG (*AddRef)(IWiaUIExtension* self);
    ULONG (*Release)(IWiaUIExtension* self);
    HRESULT (*DeviceDialog)(IWiaUIExtension* self, void* options);
    HRESULT (*GetDeviceIcon)(IWiaUIExtension* self, BSTR device_id, HICON* icon, ULONG size);
    HRESULT (*GetDeviceBitmapLogo)(IWiaUIExtension* self, BSTR device_id, HBITMAP* bitmap, ULONG max_width,
                                   ULONG max_height);
} IWiaUIExtensionVtbl;
struct IWiaUIExtension {
    const IWiaUIExtensionVtbl* lpVtbl;
};

#ifdef __cplusplus
}
#endif
#endif
