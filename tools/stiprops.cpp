// stiprops: a still-image properties host. It loads a control-panel component by its full
// path, asks its EnumStiPropPages for a device's pages, collects them through its add-page
// callback and drives them as a sheet would, printing what they show.
//
//   stiprops [-s SCRIPT] LIBRARY DEVICE [COMMAND]...
//
// LIBRARY is the component's full path, DEVICE the device's internal name in the hive.
// Commands come from SCRIPT (one a line, '#' lines skipped), then from the command line:
//
//   init I                 makes page I's window (WM_INITDIALOG); pages count from 0
//   type I ID TEXT         sets an edit's text, then EN_CHANGE
//   check I ID 0|1         sets a check box or radio button, then BN_CLICKED
//   click I ID             BN_CLICKED
//   pick I ID TEXT         selects a list's entry of that text: CBN_SELCHANGE, CBN_SELENDOK
//   apply                  PSN_APPLY to the pages made, in order; a page that refuses
//                          (PSNRET_INVALID...) ends it, as a sheet stays open then
//   show I ID...           a control's state: text, enabled, visible, checked, focus
//   list I ID              a list's entries, the selected one marked '*'
//   boxes                  the message boxes shown so far
//   changed                how often the pages told the sheet of a change (PSM_CHANGED)
//   enum                   asks EnumStiPropPages again (its pages are released at once)
//   release                destroys the page windows (WM_DESTROY) and releases the pages
//
// The user is the machine's (BRISKPLAT_MACHINE). Output: one line an event, "pages N" and
// "page I DIALOG TITLE" first. Exit status 0, 1 when the component or device cannot be had
// or a command fails, 2 for bad usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bpcontrols.h"
#include "bpui.h"
#include "briskplat.h"
#include "sti.h"

namespace {

using EnumPages = BOOL (*)(STI_DEVICE_INFORMATIONW*, LPFNADDPROPSHEETPAGEW, LPARAM);

std::u16string wide(const std::string& s) {
    std::u16string out(BpUtf8ToWide(s.c_str(), nullptr, 0), u'\0');
    BpUtf8ToWide(s.c_str(), out.data(), out.size() + 1);
    return out;
}

std::string utf8(const WCHAR* s) {
    std::string out(BpWideToUtf8(s, nullptr, 0), '\0');
    BpWideToUtf8(s, out.data(), out.size() + 1);
    return out;
}

// Line breaks in texts are shown as "\n", so that one thing stays one line.
std::string one_line(const WCHAR* s) {
    std::string out;
    for (char c : utf8(s)) out += c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : std::string(1, c);
    return out;
}

struct Page {
    HPROPSHEETPAGE handle = nullptr;
    HWND window = nullptr;
};

struct Host {
    std::vector<Page> pages;
    HWND sheet = nullptr;
    long changes = 0;
};

Host host;

BOOL add_page(HPROPSHEETPAGE page, LPARAM parameter) {
    reinterpret_cast<std::vector<HPROPSHEETPAGE>*>(parameter)->push_back(page);
    return 1;
}

LRESULT sheet_proc(HWND, UINT message, WPARAM, LPARAM) {
    if (message == PSM_CHANGED) ++host.changes;
    return 0;
}

WPARAM command(int id, UINT code) { return WPARAM(uint16_t(id)) | (WPARAM(code) << 16); }

void release_pages(std::vector<Page>& pages) {
    for (Page& p : pages)
        if (p.window != nullptr) BpDestroyDialog(p.window), p.window = nullptr;
    for (Page& p : pages)
        if (p.handle != nullptr) DestroyPropertySheetPage(p.handle), p.handle = nullptr;
    pages.clear();
}

class Runner {
public:
    Runner(EnumPages enumerate, STI_DEVICE_INFORMATIONW* info) : enumerate_(enumerate), info_(info) {}

    // The pages of the first request.
    bool open() {
        std::vector<HPROPSHEETPAGE> got;
        const BOOL ok = enumerate_(info_, add_page, LPARAM(&got));
        std::printf("enum %d\n", ok ? 1 : 0);
        for (HPROPSHEETPAGE h : got) host.pages.push_back(Page{h, nullptr});
        std::printf("pages %zu\n", host.pages.size());
        for (size_t i = 0; i < host.pages.size(); ++i) {
            const PROPSHEETPAGEW* r = BpPropSheetPageRecord(host.pages[i].handle);
            std::printf("page %zu %u %s\n", i, unsigned(uintptr_t(r->pszTemplate)), utf8(r->pszTitle).c_str());
        }
        return true;
    }

    // false for a command that failed or was not understood.
    bool run(const std::string& line) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        if (verb.empty() || verb[0] == '#') return true;
        if (verb == "apply") return apply();
        if (verb == "boxes") return boxes();
        if (verb == "changed") return std::printf("changed %ld\n", host.changes), true;
        if (verb == "release") return release_pages(host.pages), std::printf("release\n"), true;
        if (verb == "enum") {
            std::vector<HPROPSHEETPAGE> got;
            const BOOL ok = enumerate_(info_, add_page, LPARAM(&got));
            std::printf("enum %d pages %zu\n", ok ? 1 : 0, got.size());
            for (HPROPSHEETPAGE h : got) DestroyPropertySheetPage(h);
            return true;
        }
        size_t index = 0;
        if (!(in >> index) || index >= host.pages.size()) return bad(line, "no such page");
        Page& page = host.pages[index];
        if (verb == "init") return init(index);
        if (page.window == nullptr) return bad(line, "page not made");
        HWND w = page.window;
        int id = 0;
        if (verb == "show") {
            while (in >> id) show(index, w, id);
            return true;
        }
        if (!(in >> id)) return bad(line, "no control");
        std::string rest;
        std::getline(in, rest);
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        if (verb == "type") {
            SetDlgItemTextW(w, id, wide(rest).c_str());
            SendMessageW(w, WM_COMMAND, command(id, EN_CHANGE), 0);
            return true;
        }
        if (verb == "check") {
            CheckDlgButton(w, id, UINT(std::atoi(rest.c_str())));
            SendMessageW(w, WM_COMMAND, command(id, BN_CLICKED), 0);
            return true;
        }
        if (verb == "click") return SendMessageW(w, WM_COMMAND, command(id, BN_CLICKED), 0), true;
        if (verb == "pick") return pick(w, id, rest) || bad(line, "no such entry");
        if (verb == "list") return list(index, w, id);
        return bad(line, "unknown command");
    }

private:
    static bool bad(const std::string& line, const char* why) {
        std::fprintf(stderr, "stiprops: %s: %s\n", line.c_str(), why);
        return false;
    }

    bool init(size_t index) {
        Page& page = host.pages[index];
        if (page.window != nullptr) return true;
        if (host.sheet == nullptr) host.sheet = BpCreateLocalWindow(nullptr, sheet_proc, u"stiprops");
        PROPSHEETPAGEW* r = BpPropSheetPageRecord(page.handle);
        page.window = CreateDialogParamW(r->hInstance, int(uintptr_t(r->pszTemplate)), host.sheet, r->pfnDlgProc, LPARAM(r));
        if (page.window == nullptr) return bad("init", "no window");
        SetWindowTextW(page.window, r->pszTitle);
        std::printf("init %zu\n", index);
        return true;
    }

    bool apply() {
        for (size_t i = 0; i < host.pages.size(); ++i) {
            if (host.pages[i].window == nullptr) continue;
            NMHDR n{host.sheet, 0, PSN_APPLY};
            const LRESULT r = SendMessageW(host.pages[i].window, WM_NOTIFY, 0, LPARAM(&n));
            std::printf("apply %zu %ld\n", i, long(r));
            if (r == PSNRET_INVALID || r == PSNRET_INVALID_NOCHANGEPAGE) {
                std::printf("apply refused\n");
                return true;
            }
        }
        return true;
    }

    static bool boxes() {
        const long n = BpMessageBoxCount();
        for (long i = 0; i < n; ++i) {
            WCHAR text[2048] = {}, caption[256] = {};
            UINT type = 0;
            BpMessageBoxShown(i, text, 2048, caption, 256, &type);
            std::printf("box %ld caption=%s text=%s\n", i, one_line(caption).c_str(), one_line(text).c_str());
        }
        std::printf("boxes %ld\n", n);
        return true;
    }

    static void show(size_t index, HWND w, int id) {
        WCHAR text[2048] = {};
        GetDlgItemTextW(w, id, text, 2048);
        std::printf("control %zu %d enabled=%d visible=%d checked=%u focus=%d text=%s\n", index, id, BpItemEnabled(w, id) ? 1 : 0,
                    BpItemVisible(w, id) ? 1 : 0, IsDlgButtonChecked(w, id), BpGetItemFocus(w) == id ? 1 : 0,
                    one_line(text).c_str());
    }

    static bool pick(HWND w, int id, const std::string& text) {
        HWND combo = BpGetComboBox(w, id);
        if (combo == nullptr) return false;
        const std::u16string want = wide(text);
        for (int i = 0, n = BpComboGetCount(combo); i < n; ++i) {
            WCHAR entry[260] = {};
            BpComboGetLBText(combo, i, entry, 260);
            if (want != entry) continue;
            BpComboSetCurSel(combo, i);
            SendMessageW(w, WM_COMMAND, command(id, CBN_SELCHANGE), 0);
            SendMessageW(w, WM_COMMAND, command(id, CBN_SELENDOK), 0);
            return true;
        }
        return false;
    }

    static bool list(size_t index, HWND w, int id) {
        HWND combo = BpGetComboBox(w, id);
        if (combo == nullptr) return bad("list", "no list");
        const int sel = BpComboGetCurSel(combo);
        for (int i = 0, n = BpComboGetCount(combo); i < n; ++i) {
            WCHAR entry[260] = {};
            BpComboGetLBText(combo, i, entry, 260);
            std::printf("entry %zu %d %s%s %ld\n", index, id, i == sel ? "*" : "", utf8(entry).c_str(),
                        long(BpComboGetItemData(combo, i)));
        }
        return true;
    }

    EnumPages enumerate_;
    STI_DEVICE_INFORMATIONW* info_;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> commands;
    int arg = 1;
    if (arg + 1 < argc && std::strcmp(argv[arg], "-s") == 0) {
        std::ifstream script(argv[arg + 1]);
        if (!script) {
            std::fprintf(stderr, "stiprops: cannot read %s\n", argv[arg + 1]);
            return 2;
        }
        for (std::string l; std::getline(script, l);) commands.push_back(l);
        arg += 2;
    }
    if (argc - arg < 2) {
        std::fprintf(stderr, "usage: stiprops [-s SCRIPT] LIBRARY DEVICE [COMMAND]...\n");
        return 2;
    }
    for (int i = arg + 2; i < argc; ++i) commands.push_back(argv[i]);
    if (std::getenv("BRISKPLAT_MACHINE") != nullptr && !BpTakeMachineUser()) {
        std::fprintf(stderr, "stiprops: no machine user (error %u)\n", unsigned(GetLastError()));
        return 1;
    }
    HMODULE component = LoadLibraryW(wide(argv[arg]).c_str());
    auto enumerate = component != nullptr ? reinterpret_cast<EnumPages>(GetProcAddress(component, "EnumStiPropPages")) : nullptr;
    if (enumerate == nullptr) {
        std::fprintf(stderr, "stiprops: %s: no EnumStiPropPages (error %u)\n", argv[arg], unsigned(GetLastError()));
        return 1;
    }
    IStillImage* sti = nullptr;
    STI_DEVICE_INFORMATIONW* info = nullptr;
    HRESULT hr = StiCreateInstanceW(nullptr, STI_VERSION, &sti, nullptr);
    if (SUCCEEDED(hr)) hr = sti->lpVtbl->GetDeviceInfo(sti, wide(argv[arg + 1]).c_str(), reinterpret_cast<void**>(&info));
    if (FAILED(hr)) {
        std::fprintf(stderr, "stiprops: device %s: 0x%08X\n", argv[arg + 1], unsigned(hr));
        if (sti != nullptr) sti->lpVtbl->Release(sti);
        return 1;
    }
    Runner runner(enumerate, info);
    runner.open();
    int status = 0;
    for (const std::string& c : commands)
        if (!runner.run(c)) {
            status = 1;
            break;
        }
    std::fflush(stdout);
    release_pages(host.pages);
    if (host.sheet != nullptr) BpDestroyLocalWindow(host.sheet);
    LocalFree(info);
    sti->lpVtbl->Release(sti);
    FreeLibrary(component);
    return status;
}
