// COrvScanUi: the WIA extension object. Its three interfaces are records of a table and the
// object; each forwards AddRef and Release to the outer object (the object's own inner
// IUnknown when it is not aggregated), so an aggregate counts as one.
#include "scanui.h"

#include <cstring>
#include <new>

#include "cplui.h"
#include "globalmem.h"
#include "module.h"
#include "panelutil.h"
#include "trace.h"

namespace devpanel {

namespace {

// Atomic, as objects may be made and released on different threads; each object adds one in its
// constructor and takes it off in its destructor.
std::atomic<long> lock_count{0};
// The icon instance and whether a set-up gave one yet (null is a valid "module itself").
HMODULE icon_instance = nullptr;
bool icon_instance_set = false;
// INVALID_HANDLE_VALUE stands for no context, the same value CreateActCtxW gives on failure.
HANDLE activation_context = INVALID_HANDLE_VALUE;

constexpr UINT device_icon_id = 144;
constexpr UINT manifest_id = 143;
constexpr uint32_t device_description_property = 4;

// An interface pointer handed out is the address of a ScanUiFace. Its table pointer comes first,
// as COM callers expect, and the object pointer behind it leads back here, whichever of the four
// faces was called.
COrvScanUi* owner(const void* self) { return static_cast<const ScanUiFace*>(self)->object; }

// The inner IUnknown: the object's own count and interfaces.
HRESULT inner_query(IUnknown* self, REFIID iid, void** out) { return owner(self)->QueryInterface(iid, out); }
ULONG inner_add_ref(IUnknown* self) { return owner(self)->AddRef(); }
ULONG inner_release(IUnknown* self) { return owner(self)->Release(); }
// The one table whose entries reach the object's own count directly. If the other faces' tables
// used these, an aggregate would count its parts separately.
const IUnknownVtbl inner_table = {inner_query, inner_add_ref, inner_release};

// Without aggregation outer() is the object's inner face, so the call comes back through
// inner_query to COrvScanUi::QueryInterface; with it, the outer object answers and may offer
// interfaces this one lacks.
template <class I>
HRESULT outer_query(I* self, REFIID iid, void** out) {
    IUnknown* o = owner(self)->outer();
    return o->lpVtbl->QueryInterface(o, iid, out);
}
template <class I>
ULONG outer_add_ref(I* self) {
    IUnknown* o = owner(self)->outer();
    return o->lpVtbl->AddRef(o);
}
// The release may delete the object, so self must not be touched once the call is made.
template <class I>
ULONG outer_release(I* self) {
    IUnknown* o = owner(self)->outer();
    return o->lpVtbl->Release(o);
}

HRESULT init_initialize(IShellExtInit* self, const void* folder, IDataObject* data, HKEY key) {
    return owner(self)->Initialize(folder, data, key);
}
// Entries are positional: the three IUnknown functions, then the interface's own in their declared
// order. A swapped entry would send callers to the wrong function.
const IShellExtInitVtbl shell_init_table = {outer_query<IShellExtInit>, outer_add_ref<IShellExtInit>,
                                            outer_release<IShellExtInit>, init_initialize};

HRESULT sheet_add_pages(IShellPropSheetExt* self, LPFNADDPROPSHEETPAGEW add, LPARAM param) {
    return owner(self)->AddPages(add, param);
}
HRESULT sheet_replace_page(IShellPropSheetExt* self, UINT page, LPFNADDPROPSHEETPAGEW replace, LPARAM param) {
    return owner(self)->ReplacePage(page, replace, param);
}
const IShellPropSheetExtVtbl sheet_ext_table = {outer_query<IShellPropSheetExt>, outer_add_ref<IShellPropSheetExt>,
                                                outer_release<IShellPropSheetExt>, sheet_add_pages,
                                                sheet_replace_page};

HRESULT wia_device_dialog(IWiaUIExtension* self, void* options) { return owner(self)->DeviceDialog(options); }
HRESULT wia_device_icon(IWiaUIExtension* self, BSTR id, HICON* icon, ULONG size) {
    return owner(self)->GetDeviceIcon(id, icon, size);
}
HRESULT wia_bitmap_logo(IWiaUIExtension* self, BSTR id, HBITMAP* bitmap, ULONG width, ULONG height) {
    return owner(self)->GetDeviceBitmapLogo(id, bitmap, width, height);
}
const IWiaUIExtensionVtbl wia_ext_table = {outer_query<IWiaUIExtension>, outer_add_ref<IWiaUIExtension>,
                                           outer_release<IWiaUIExtension>, wia_device_dialog, wia_device_icon,
                                           wia_bitmap_logo};

// The shell hands its description on as the compiler's wide text.
std::wstring wide_text(const WCHAR* s) {
    // Joins surrogate pairs, since WCHAR has 16 bits and the wide text takes a whole code point a
    // unit: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. Looking at s[i + 1] stays
    // inside the text, as s[i] is not the terminator. A surrogate without its partner is passed on
    // as it is.
    std::wstring out;
    for (size_t i = 0; s[i] != 0; ++i) {
        const uint32_t c = s[i];
        if (c >= 0xD800 && c < 0xDC00 && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            out += wchar_t(0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00));
            ++i;
        } else {
            out += wchar_t(c);
        }
    }
    return out;
}

}  // namespace

std::optional<std::vector<std::u16string>> parse_item_names(const uint8_t* block, size_t bytes) {
    std::vector<std::u16string> names;
    // An odd last byte is dropped. The units A, 0, 0 give one name; A, 0 alone gives none, as the
    // closing empty text is absent; a lone 0 gives an empty list, which is not the same as none.
    const size_t units = bytes / 2;
    std::u16string cur;
    // The list is bounded by the block, not only by its closing empty text: a block that
    // ends inside a name or before the empty text is refused.
    for (size_t i = 0; i < units; ++i) {
        // Built from two bytes, low one first, so the block needs no alignment.
        const char16_t c = char16_t(block[2 * i] | block[2 * i + 1] << 8);
        if (c != 0) {
            cur += c;
            continue;
        }
        if (cur.empty()) return names;
        names.push_back(std::move(cur));
        // A moved-from string has unspecified content; the clear makes it empty, which the test
        // for the closing text relies on.
        cur.clear();
    }
    return std::nullopt;
}

std::optional<std::u16string> device_id_of(const std::u16string& name) {
    std::optional<std::u16string> piece;
    size_t start = 0;
    // start may equal the size, which covers a name ending in ':'. For "a:" the first round takes
    // "a", the second finds an empty piece at 2 and start becomes 3, ending the loop. "a:b" is
    // refused at its second piece and "::" yields none.
    while (start <= name.size()) {
        size_t end = name.find(u':', start);
        if (end == std::u16string::npos) end = name.size();
        if (end > start) {
            if (piece) return std::nullopt;  // a second piece
            piece = name.substr(start, end - start);
        }
        start = end + 1;
    }
    return piece;
}

long LockCount() { return lock_count; }
void LockModule() { ++lock_count; }
void UnlockModule() { --lock_count; }

HANDLE GetMyActivationContext() {
    WCHAR path[MAX_PATH + 1] = {};
    if (GetModuleFileNameW(module_instance(), path, MAX_PATH + 1) == 0) return INVALID_HANDLE_VALUE;
    ACTCTXW ctx{};
    ctx.cbSize = sizeof ctx;
    ctx.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    ctx.lpSource = path;
    ctx.lpResourceName = MAKEINTRESOURCEW(manifest_id);
    HANDLE made = CreateActCtxW(&ctx);
    // The new context is made before the old one is released, so a failure returns
    // INVALID_HANDLE_VALUE but leaves the earlier context in place.
    if (made == INVALID_HANDLE_VALUE) return made;
    ReleaseActivationContext();
    activation_context = made;
    return made;
}

void ReleaseActivationContext() {
    ReleaseActCtx(activation_context);
    // Forgetting the handle keeps a second call from releasing the same context twice.
    activation_context = INVALID_HANDLE_VALUE;
}

// Each face stores this, so the object has to stay at its address. inner_ is declared before
// outer_ and is thus ready when outer_ falls back to it.
COrvScanUi::COrvScanUi(IUnknown* outer)
    : inner_{&inner_table, this},
      shell_init_{&shell_init_table, this},
      sheet_ext_{&sheet_ext_table, this},
      wia_ext_{&wia_ext_table, this},
      outer_(outer != nullptr ? outer : inner()) {
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), 0};
    InitCommonControlsEx(&controls);
    LockModule();
}

// Runs before the COrvWiaDriver part is destroyed, so the panel is told while the object is still
// a whole driver.
COrvScanUi::~COrvScanUi() {
    COrvCplUI::ForgetWiaObject(this);
    UnlockModule();
}

HRESULT COrvScanUi::QueryInterface(REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    // IUnknown yields the inner face, the others their own. The address of a face is returned, not
    // this, because callers expect a table pointer at the start.
    if (IsEqualGUID(iid, &IID_IUnknown)) *out = &inner_;
    else if (IsEqualGUID(iid, &IID_IShellExtInit)) *out = &shell_init_;
    else if (IsEqualGUID(iid, &IID_IShellPropSheetExt)) *out = &sheet_ext_;
    else if (IsEqualGUID(iid, &IID_IWiaUIExtension)) *out = &wia_ext_;
    else return E_NOINTERFACE;
    // A face's AddRef goes to the outer object; the inner one counts here.
    if (*out == &inner_) AddRef();
    else outer_->lpVtbl->AddRef(outer_);
    return S_OK;
}

ULONG COrvScanUi::AddRef() { return ++references_; }

// The count is taken from the decrement itself, since the member is gone after the delete. A new
// object has count 0, so its maker must first take a reference, for instance through a successful
// QueryInterface.
ULONG COrvScanUi::Release() {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
}

std::optional<std::vector<std::u16string>> COrvScanUi::GetNamesFromDataObject(IDataObject* data) {
    const UINT format = RegisterClipboardFormatW(u"WIAItemNames");
    if (format == 0) return std::nullopt;
    FORMATETC wanted{uint16_t(format), nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    if (FAILED(data->lpVtbl->GetData(data, &wanted, &medium))) return std::nullopt;
    std::optional<std::vector<std::u16string>> names;
    // GlobalSize may exceed what was asked for at allocation; the parser stops at the empty text,
    // so trailing bytes do no harm.
    const size_t bytes = GlobalSize(medium.hGlobal);
    if (const void* block = bytes > 0 ? GlobalLock(medium.hGlobal) : nullptr) {
        names = parse_item_names(static_cast<const uint8_t*>(block), bytes);
        GlobalUnlock(medium.hGlobal);
    }
    // The names are copies, so they outlive the block released here.
    ReleaseStgMedium(&medium);
    return names;
}

HRESULT COrvScanUi::CreateDeviceFromId(const std::u16string& id) {
    IWiaDevMgr* manager = nullptr;
    HRESULT hr = BpWiaCreateDevMgr(&manager);
    if (FAILED(hr)) return hr;
    BSTR text = SysAllocString(id.c_str());
    IWiaItem* root = nullptr;
    // Failure to allocate the text becomes an error code here, so that the text and the manager
    // are released on one path whatever the outcome.
    hr = text == nullptr ? E_OUTOFMEMORY : manager->lpVtbl->CreateDevice(manager, text, &root);
    SysFreeString(text);
    manager->lpVtbl->Release(manager);
    if (SUCCEEDED(hr)) SetRootItem(root);
    return hr;
}

HRESULT COrvScanUi::Initialize(const void*, IDataObject* data, HKEY) {
    trace("COrvScanUi::Initialize Enter");
    if (data == nullptr) return E_INVALIDARG;
    void* item = nullptr;
    // A data object that is itself a WIA item is used directly; only otherwise is the device
    // looked up by the name it carries.
    if (SUCCEEDED(data->lpVtbl->QueryInterface(data, &IID_IWiaItem, &item)) && item != nullptr) {
        SetRootItem(static_cast<IWiaItem*>(item));
    } else {
        const auto names = GetNamesFromDataObject(data);
        if (!names || names->size() != 1) return E_FAIL;
        const auto id = device_id_of(names->front());
        if (!id) return E_FAIL;
        const HRESULT hr = CreateDeviceFromId(*id);
        if (FAILED(hr)) return hr;
    }
    // Both routes meet here, so an item given directly and one made from a name pass the same root
    // test. The type is a set of flags, hence the mask.
    LONG type = 0;
    IWiaItem* root = root_item();
    if (root == nullptr || FAILED(root->lpVtbl->GetItemType(root, &type)) || (type & WiaItemTypeRoot) == 0) {
        // An item that is no device's root must not stand behind the pages.
        SetRootItem(nullptr);
        return E_FAIL;
    }
    return S_OK;
}

// out must hold 260 units. It is emptied first, so every early return leaves a valid empty text.
void COrvScanUi::GetWiaDeviceDesc(WCHAR* out) {
    out[0] = 0;
    IWiaItem* root = root_item();
    if (root == nullptr) return;
    void* got = nullptr;
    if (FAILED(root->lpVtbl->QueryInterface(root, &IID_IWiaPropertyStorage, &got)) || got == nullptr) return;
    auto* storage = static_cast<IWiaPropertyStorage*>(got);
    PROPSPEC spec{PRSPEC_PROPID, device_description_property};
    PROPVARIANT value{};
    if (SUCCEEDED(storage->lpVtbl->ReadMultiple(storage, 1, &spec, &value)) && value.vt == VT_BSTR)
        copy_text(out, 260, value.u.bstrVal);
    // Runs after a failed read too; value was zeroed, so it then holds VT_EMPTY.
    BpPropVariantClear(&value);
    storage->lpVtbl->Release(storage);
}

HRESULT COrvScanUi::AddPages(LPFNADDPROPSHEETPAGEW add, LPARAM param) {
    trace("COrvScanUi::AddPages Enter");
    WCHAR description[260];
    GetWiaDeviceDesc(description);
    (void)GetMyActivationContext();
    // A failure here does not stop the pages; it is kept and returned once they are added.
    const HRESULT user = GetCurrentUserAndDomain();
    SetCurrentWiaDriver(this);
    COrvCplUI* panel = COrvCplUI::Instance();
    const int pages =
        panel == nullptr ? 0 : panel->CreateOrvelPropSheet(add, param, this, wide_text(description).c_str());
    if (pages <= 0) {
        // Undoes the setting made above, but only where this object is still the current one, so
        // another driver's registration is left alone.
        if (CurrentWiaDriver() == this) SetCurrentWiaDriver(nullptr);
        if (CurrentDriver() == this) DropDriver();
        return E_FAIL;
    }
    // Pages added a second time hold one reference still, released with their pages.
    if (!pages_reference_) {
        pages_reference_ = true;
        outer_->lpVtbl->AddRef(outer_);
    }
    return user;
}

HRESULT COrvScanUi::ReleaseInterfaces() {
    const HRESULT hr = COrvWiaDriver::ReleaseInterfaces();
    // The base goes first while the object surely exists. If it fails, the reference stays for a
    // later call. The flag is cleared before the release, which may delete the object; hr is a
    // local and can still be returned.
    if (SUCCEEDED(hr) && pages_reference_) {
        pages_reference_ = false;
        outer_->lpVtbl->Release(outer_);  // may be the last: nothing of this object is used after
    }
    return hr;
}

HRESULT COrvScanUi::SetResourceInstance(HMODULE instance) {
    const HRESULT hr = COrvWiaDriver::SetResourceInstance(instance);
    if (SUCCEEDED(hr)) {
        // Kept for the whole process, so an object that added no pages can still give the icon.
        icon_instance = instance != nullptr ? instance : module_instance();
        icon_instance_set = true;
    }
    return hr;
}

HRESULT COrvScanUi::GetDeviceIcon(BSTR, HICON* icon, ULONG size) {
    if (icon == nullptr) return E_POINTER;
    *icon = nullptr;
    // A larger size would turn negative in the int that LoadImageW takes.
    if (!icon_instance_set || size > 0x7FFFFFFFu) return E_NOTIMPL;
    HICON loaded = static_cast<HICON>(
        LoadImageW(icon_instance, MAKEINTRESOURCEW(device_icon_id), IMAGE_ICON, int(size), int(size), LR_DEFAULTCOLOR));
    if (loaded == nullptr) return E_NOTIMPL;
    *icon = CopyIcon(loaded);
    // The caller gets a copy of its own; the loaded icon is not shared, so it is destroyed here
    // whether or not the copy succeeded.
    DestroyIcon(loaded);
    return *icon != nullptr ? S_OK : E_NOTIMPL;
}

}  // namespace devpanel
