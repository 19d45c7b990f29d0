// COrvScanUi, the WIA user-interface extension of the family's WIA devices: the shell
// initialises it with a data object naming the device (or with the device's root item),
// asks it for pages, which are the control panel's own with the object's WIA driver part
// behind them, and for the device's icon. The object answers IShellExtInit,
// IShellPropSheetExt and IWiaUIExtension; it may be aggregated.
#ifndef DEVPANEL_SCANUI_H
#define DEVPANEL_SCANUI_H

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "bpcom.h"
#include "bpui.h"
#include "driver.h"

namespace devpanel {

// The name list of a "WIAItemNames" block: texts each ended by a zero unit, the list ended
// by an empty text, all inside bytes. None for a list that runs past the block.
std::optional<std::vector<std::u16string>> parse_item_names(const uint8_t* block, size_t bytes);
// The device identifier of an item name: its one non-empty piece between ':' characters;
// none for a name of no piece or of more than one.
std::optional<std::u16string> device_id_of(const std::u16string& name);

class COrvScanUi;

// The interface records the object hands out: each is its table and the object behind it.
struct ScanUiFace {
    const void* lpVtbl;
    COrvScanUi* object;
};

class COrvScanUi : public COrvWiaDriver {
public:
    // outer (optional) is the aggregating object, which then gets every AddRef and Release
    // of the interfaces; the object starts with no reference.
    explicit COrvScanUi(IUnknown* outer);
    ~COrvScanUi() override;

    // The non-delegating IUnknown (the one an aggregating object holds).
    IUnknown* inner() { return reinterpret_cast<IUnknown*>(&inner_); }
    // Where the interfaces' AddRef and Release go.
    IUnknown* outer() const { return outer_; }
    HRESULT QueryInterface(REFIID iid, void** out);
    ULONG AddRef();
    ULONG Release();

    // IShellExtInit: S_OK; E_INVALIDARG without a data object; E_FAIL for not exactly one
    // name, a name of more than one piece, a malformed list or an item that is not a root;
    // else the failing call's code (the device manager's, the device's).
    HRESULT Initialize(const void* folder, IDataObject* data, HKEY key);
    // IShellPropSheetExt: the result of reading the current user when pages were added
    // (one reference is then held until the pages' release); E_FAIL when none were.
    HRESULT AddPages(LPFNADDPROPSHEETPAGEW add, LPARAM param);
    HRESULT ReplacePage(UINT, LPFNADDPROPSHEETPAGEW, LPARAM) { return E_NOTIMPL; }
    // IWiaUIExtension: only the icon. S_OK with a new icon of size x size pixels (the
    // caller destroys it); E_NOTIMPL before any pages of the process or without the icon.
    HRESULT DeviceDialog(void*) { return E_NOTIMPL; }
    HRESULT GetDeviceIcon(BSTR device_id, HICON* icon, ULONG size);
    HRESULT GetDeviceBitmapLogo(BSTR, void*, ULONG, ULONG) { return E_NOTIMPL; }

    // The driver part: the pages' release also drops the reference AddPages took.
    HRESULT ReleaseInterfaces() override;
    // Keeps the icon instance too: the family's string library, else the module.
    HRESULT SetResourceInstance(HMODULE instance) override;

    // The "WIAItemNames" list of data; none when the object gives no such block or a
    // malformed one.
    static std::optional<std::vector<std::u16string>> GetNamesFromDataObject(IDataObject* data);

private:
    HRESULT CreateDeviceFromId(const std::u16string& id);
    void GetWiaDeviceDesc(WCHAR* out);

    ScanUiFace inner_, shell_init_, sheet_ext_, wia_ext_;
    IUnknown* outer_;  // the outer object, or the inner IUnknown
    std::atomic<ULONG> references_{0};
    bool pages_reference_ = false;
};

// The number of live COrvScanUi objects and server locks.
long LockCount();
void LockModule();
void UnlockModule();
// The activation context made from the module's manifest at AddPages (-1 when none); the
// module's unload releases it with ReleaseActivationContext.
HANDLE GetMyActivationContext();
void ReleaseActivationContext();

}  // namespace devpanel

#endif
