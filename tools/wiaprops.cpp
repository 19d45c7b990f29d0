// wiaprops: the WIA shell's side of a WIA user-interface extension, from the command line.
// Loads the extension library by its full path, makes its class through DllGetClassObject,
// initialises it, and carries out the further arguments in order, one line of output
// each: the step, its result and what it handed out. Runs as the machine's user.
//
//   wiaprops LIBRARY CLSID INIT [STEP]...
//
// INIT: names:A|B|...  a "WIAItemNames" block of those names and its closing empty text
//       cut:A|B|...    the same block without the closing empty text
//       none           a data object without the format
//       item:DEVICE[:NAME]   a data object that gives the device's root item (or the item
//                            of that full item name below it)
// STEP: pages (AddPages; the pages are kept, as a host keeps them, until "close"),
//       icon:SIZE, replace, dialog, logo, close (the host destroys the pages), release
//       (the shell lets the object go), unload (DllCanUnloadNow). At the end the pages
//       still held are destroyed, the object released and DllCanUnloadNow's answer printed
//       as "end".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bpcom.h"

namespace {

std::u16string wide(const std::string& s) {
    std::vector<WCHAR> out(s.size() + 1);
    BpUtf8ToWide(s.c_str(), out.data(), out.size());
    return out.data();
}

std::string utf8(const WCHAR* s) {
    std::vector<char> out(BpWcsLen(s) * 3 + 1);
    BpWideToUtf8(s, out.data(), out.size());
    return out.data();
}

std::vector<HPROPSHEETPAGE> pages_held;

BOOL take_page(HPROPSHEETPAGE page, LPARAM) {
    pages_held.push_back(page);
    return 1;
}

void close_pages() {
    for (HPROPSHEETPAGE p : pages_held) DestroyPropertySheetPage(p);
    pages_held.clear();
}

// The data object of INIT, or null for an unknown form.
IDataObject* data_object(const std::string& init, HRESULT* made) {
    *made = S_OK;
    const UINT format = RegisterClipboardFormatW(u"WIAItemNames");
    if (init == "none") return BpCreateDataObject(format + 1, nullptr, 0, nullptr);
    const bool cut = init.rfind("cut:", 0) == 0;
    if (cut || init.rfind("names:", 0) == 0) {
        std::u16string block;
        std::string rest = init.substr(init.find(':') + 1);
        for (size_t at = 0;;) {
            const size_t bar = rest.find('|', at);
            block += wide(rest.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
            block += u'\0';
            if (bar == std::string::npos) break;
            at = bar + 1;
        }
        if (!cut) block += u'\0';
        return BpCreateDataObject(format, block.data(), block.size() * sizeof(WCHAR), nullptr);
    }
    if (init.rfind("item:", 0) == 0) {
        std::string rest = init.substr(5);
        const size_t colon = rest.find(':');
        const std::string device = rest.substr(0, colon);
        IWiaDevMgr* manager = nullptr;
        if (FAILED(*made = BpWiaCreateDevMgr(&manager))) return nullptr;
        const std::u16string id = wide(device);
        BSTR text = SysAllocString(id.c_str());
        IWiaItem* root = nullptr;
        *made = manager->lpVtbl->CreateDevice(manager, text, &root);
        SysFreeString(text);
        manager->lpVtbl->Release(manager);
        if (FAILED(*made)) return nullptr;
        IWiaItem* item = root;
        if (colon != std::string::npos) {
            const std::u16string name = wide(rest.substr(colon + 1));
            BSTR n = SysAllocString(name.c_str());
            item = nullptr;
            *made = root->lpVtbl->FindItemByName(root, 0, n, &item);
            SysFreeString(n);
            root->lpVtbl->Release(root);
            if (*made != S_OK || item == nullptr) return *made = E_FAIL, nullptr;
        }
        return BpCreateDataObject(0, nullptr, 0, item);
    }
    *made = E_INVALIDARG;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: wiaprops LIBRARY CLSID INIT [STEP]...\n");
        return 2;
    }
    if (!BpTakeMachineUser()) {
        std::fprintf(stderr, "wiaprops: no machine user (error %u)\n", unsigned(GetLastError()));
        return 2;
    }
    HMODULE library = LoadLibraryW(wide(argv[1]).c_str());
    auto get = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(library, "DllGetClassObject"));
    auto can_unload = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(library, "DllCanUnloadNow"));
    CLSID clsid{};
    if (get == nullptr || can_unload == nullptr || FAILED(CLSIDFromString(wide(argv[2]).c_str(), &clsid))) {
        std::fprintf(stderr, "wiaprops: %s is no COM server, or %s no class identifier\n", argv[1], argv[2]);
        return 2;
    }
    IClassFactory* factory = nullptr;
    HRESULT hr = get(&clsid, &IID_IClassFactory, reinterpret_cast<void**>(&factory));
    std::printf("class 0x%08X\n", unsigned(hr));
    if (FAILED(hr)) return 1;
    IShellExtInit* init = nullptr;
    hr = factory->lpVtbl->CreateInstance(factory, nullptr, &IID_IShellExtInit, reinterpret_cast<void**>(&init));
    factory->lpVtbl->Release(factory);
    std::printf("create 0x%08X\n", unsigned(hr));
    if (FAILED(hr)) return 1;
    HRESULT made = S_OK;
    IDataObject* data = data_object(argv[3], &made);
    if (data == nullptr) {
        std::printf("data 0x%08X\n", unsigned(made));
        init->lpVtbl->Release(init);
        return 1;
    }
    hr = init->lpVtbl->Initialize(init, nullptr, data, nullptr);
    data->lpVtbl->Release(data);
    std::printf("initialize 0x%08X\n", unsigned(hr));
    IShellPropSheetExt* sheet = nullptr;
    IWiaUIExtension* wia = nullptr;
    init->lpVtbl->QueryInterface(init, &IID_IShellPropSheetExt, reinterpret_cast<void**>(&sheet));
    init->lpVtbl->QueryInterface(init, &IID_IWiaUIExtension, reinterpret_cast<void**>(&wia));
    init->lpVtbl->Release(init);
    bool released = false;
    for (int i = 4; i < argc; ++i) {
        const std::string step = argv[i];
        if (step == "pages") {
            const size_t before = pages_held.size();
            hr = sheet->lpVtbl->AddPages(sheet, take_page, 0);
            std::printf("pages 0x%08X count=%zu", unsigned(hr), pages_held.size() - before);
            for (size_t p = before; p < pages_held.size(); ++p) {
                const PROPSHEETPAGEW* record = BpPropSheetPageRecord(pages_held[p]);
                std::printf(" %d:%s", IS_INTRESOURCE(record->pszTemplate) ? int(uintptr_t(record->pszTemplate)) : -1,
                            record->pszTitle != nullptr ? utf8(record->pszTitle).c_str() : "");
            }
            std::printf("\n");
        } else if (step.rfind("icon:", 0) == 0) {
            HICON icon = nullptr;
            hr = wia->lpVtbl->GetDeviceIcon(wia, nullptr, &icon, ULONG(std::strtoul(step.c_str() + 5, nullptr, 10)));
            int cx = 0, cy = 0;
            BpIconSize(icon, &cx, &cy);
            std::printf("icon 0x%08X %dx%d\n", unsigned(hr), cx, cy);
            if (icon != nullptr) DestroyIcon(icon);
        } else if (step == "replace") {
            std::printf("replace 0x%08X\n", unsigned(sheet->lpVtbl->ReplacePage(sheet, 0, take_page, 0)));
        } else if (step == "dialog") {
            std::printf("dialog 0x%08X\n", unsigned(wia->lpVtbl->DeviceDialog(wia, nullptr)));
        } else if (step == "logo") {
            HBITMAP logo = nullptr;
            std::printf("logo 0x%08X\n", unsigned(wia->lpVtbl->GetDeviceBitmapLogo(wia, nullptr, &logo, 64, 64)));
        } else if (step == "close") {
            close_pages();
            std::printf("close\n");
        } else if (step == "release") {
            sheet->lpVtbl->Release(sheet);
            wia->lpVtbl->Release(wia);
            released = true;
            std::printf("release\n");
        } else if (step == "unload") {
            std::printf("unload 0x%08X\n", unsigned(can_unload()));
        } else {
            std::fprintf(stderr, "wiaprops: unknown step %s\n", step.c_str());
            return 2;
        }
    }
    close_pages();
    if (!released) {
        sheet->lpVtbl->Release(sheet);
        wia->lpVtbl->Release(wia);
    }
    std::printf("end 0x%08X\n", unsigned(can_unload()));
    return 0;
}
