// The settings sheet: its pages by device family, the state the pages share, the page
// conventions (title, help, teardown), the window and name helpers every page uses, the
// masked drawing of the program's picture, and the per-user flags shared with the TWAIN
// source.
#include <map>
#include <vector>

#include "joblist.h"
#include "progstrings.h"
#include "quickscan.h"
#include "scansettings.h"

namespace briskscanui {

namespace {

// Builds and runs the settings sheet and gives its pages their common tools. ShowSettingsSheet
// chooses pages from all_pages and passes them to BpPropertySheet; SheetCallback records the new
// window in sheet_window, which the title and page-selection functions need, and the cleanup after
// the call resets it. Drawing goes to an in-memory Surface per window, made on first use and
// dropped when the sheet ends. The flags are DWORD values in the current user's registry. The
// globals have no lock, so these functions belong on the user-interface thread.
QuickScanUi* the_ui = nullptr;
HWND sheet_window = nullptr;

constexpr char16_t flags_key[] = u"SOFTWARE\\Orvel\\Orvel_Scan_Utility";
constexpr char16_t walkup_key[] = u"Software\\Orvel\\Lantor 7740MFP";

struct Surface {
    // Width 0 marks a surface that the map has just created and surface_of has yet to fill.
    int width = 0, height = 0;
    std::vector<uint8_t> bgr;  // top-down rows of 3 bytes a pixel
};
std::map<HWND, Surface> surfaces;

constexpr int surface_width = 360, surface_height = 240;
// The page background of the model: the dialog face colour.
constexpr uint8_t face[3] = {0xF0, 0xF0, 0xF0};

std::string utf8_of(const std::u16string& text) {
    // The first call, with no buffer, gives the length to reserve; the second fills it, counting
    // the extra byte that std::string keeps for its terminator.
    std::string out(BpWideToUtf8(text.c_str(), nullptr, 0), '\0');
    BpWideToUtf8(text.c_str(), out.data(), out.size() + 1);
    return out;
}

// On success the caller owns *key and must close it. With create a missing path is made; without
// it a missing path is an error, so reading a flag leaves the registry unchanged.
LONG open_user_key(const WCHAR* path, bool create, HKEY* key) {
    *key = nullptr;
    HKEY root = nullptr;
    LONG e = BpRegOpenCurrentUser(&root);
    if (e != ERROR_SUCCESS) return e;
    e = create ? RegCreateKeyExW(root, path, KEY_ALL_ACCESS, key) : RegOpenKeyExW(root, path, KEY_READ, key);
    RegCloseKey(root);
    return e;
}

LONG write_dword(const WCHAR* path, const WCHAR* name, DWORD value) {
    HKEY key = nullptr;
    LONG e = open_user_key(path, true, &key);
    if (e != ERROR_SUCCESS) return e;
    e = RegSetValueExW(key, name, REG_DWORD, reinterpret_cast<const uint8_t*>(&value), sizeof value);
    RegCloseKey(key);
    return e;
}

// A bitmap's pixels as top-down BGR rows; false for a depth other than 24 or 32.
bool pixels_of(HBITMAP bitmap, int* width, int* height, std::vector<uint8_t>* bgr) {
    BITMAP b{};
    if (bitmap == nullptr || GetObjectW(bitmap, sizeof b, &b) != int(sizeof b)) return false;
    if (b.bmBitsPixel != 24 && b.bmBitsPixel != 32) return false;
    const int step = b.bmBitsPixel / 8;
    // Rows are padded to 4 bytes: at 24 bits a width of 3 gives (72 + 31) / 32 * 4 = 12 bytes, of
    // which 9 are pixels.
    const size_t stride = size_t((b.bmWidth * b.bmBitsPixel + 31) / 32 * 4);
    std::vector<uint8_t> rows(stride * size_t(b.bmHeight));
    // A short read fails the call before the outputs are touched, so width, height and bgr are set
    // together or not at all.
    if (GetBitmapBits(bitmap, LONG(rows.size()), rows.data()) != LONG(rows.size())) return false;
    *width = b.bmWidth, *height = b.bmHeight;
    bgr->assign(size_t(b.bmWidth) * size_t(b.bmHeight) * 3, 0);
    for (int y = 0; y < b.bmHeight; ++y) {
        // The source is read as bottom row first, so output row 0 comes from row bmHeight - 1. For
        // 32-bit pixels step is 4 and the fourth byte is skipped.
        const uint8_t* src = rows.data() + stride * size_t(b.bmHeight - 1 - y);
        for (int x = 0; x < b.bmWidth; ++x)
            for (int k = 0; k < 3; ++k) (*bgr)[(size_t(y) * size_t(b.bmWidth) + size_t(x)) * 3 + size_t(k)] = src[x * step + k];
    }
    return true;
}

Surface& surface_of(HWND window) {
    // Looking up a new window inserts an empty Surface. The returned reference survives later
    // insertions into the map, but not surfaces.clear() in ShowSettingsSheet.
    Surface& s = surfaces[window];
    if (s.width == 0) {
        s.width = surface_width, s.height = surface_height;
        s.bgr.resize(size_t(s.width) * size_t(s.height) * 3);
        for (size_t i = 0; i < s.bgr.size(); ++i) s.bgr[i] = face[i % 3];
    }
    return s;
}

// Raster operations on a pixel rectangle, as the masked copy runs them.
bool draw_masked(Surface& s, HBITMAP bitmap, int x0, int y0, DWORD mask_colour) {
    int w = 0, h = 0;
    std::vector<uint8_t> src;
    if (!pixels_of(bitmap, &w, &h, &src)) return false;
    // A COLORREF keeps blue in bits 16 to 23, so 0x008000 becomes 0x00, 0x80, 0x00 in the byte
    // order of the rows.
    const uint8_t key[3] = {uint8_t(mask_colour >> 16), uint8_t(mask_colour >> 8), uint8_t(mask_colour)};
    for (int y = 0; y < h; ++y) {
        const int ty = y0 + y;
        if (ty < 0 || ty >= s.height) continue;
        for (int x = 0; x < w; ++x) {
            const int tx = x0 + x;
            // Pixels outside the surface are skipped: a bitmap 40 pixels wide placed at x 350 of a
            // 360-pixel surface draws its first 10 columns.
            if (tx < 0 || tx >= s.width) continue;
            const uint8_t* p = &src[(size_t(y) * size_t(w) + size_t(x)) * 3];
            // Mask 1 where the bitmap has the mask colour (BGR against COLORREF's RGB).
            const uint8_t mask = p[0] == key[0] && p[1] == key[1] && p[2] == key[2] ? 0xFF : 0x00;
            uint8_t* d = &s.bgr[(size_t(ty) * size_t(s.width) + size_t(tx)) * 3];
            // With mask 0xFF the surface byte stays; with 0x00 the bitmap byte replaces it.
            for (int k = 0; k < 3; ++k) d[k] = uint8_t((d[k] & mask) | (p[k] & uint8_t(~mask)));
        }
    }
    return true;
}

// The pages of the two families and the sheet's records for them.
struct PageDef {
    int dialog;
    UINT title;
    DLGPROC proc;
};
// Sheet order, so index 0, which SelectFirstPage selects, is the email page. Dialogs 111 and 112
// can be left out, which moves the About page from index 5 to 3.
const PageDef all_pages[] = {
    {154, 132, EmailPageProc},    {153, 131, CopyToFolderPageProc},  {102, 20, ScanSettingsPageProc},
    {111, 89, SecurityPageProc}, {112, 90, WalkupPageProc}, {152, 122, AboutPageProc},
};

}  // namespace

QuickScanUi* QuickScanUi::Instance() {
    // Gives null if memory runs out, so callers test the result; the next call tries again.
    if (the_ui == nullptr) the_ui = new (std::nothrow) QuickScanUi;
    return the_ui;
}
QuickScanUi* QuickScanUi::Existing() { return the_ui; }
void QuickScanUi::Destroy() {
    ScanSettingsPage::Destroy();
    DeleteDeliveryPages();
    delete the_ui;
    the_ui = nullptr;
}

HWND SettingsSheetWindow() { return sheet_window; }

void ShowSettingsSheet(QuickScanUi* ui) {
    if (ui == nullptr) return;
    DeviceConnection* c = DeviceConnection::Instance();
    // EndPageSession uses these two flags to do its cleanup once per sheet, so each new sheet
    // starts them at 0.
    ui->user_properties_freed = 0;
    ui->help_opened = 0;
    const bool lantor = c != nullptr && c->HasLantorDevice();
    std::vector<std::u16string> titles;
    std::vector<BpSheetPage> pages;
    // Titles get a pass of their own because the pages keep c_str() pointers into them: a vector
    // still growing could move its strings and leave those pointers dangling.
    for (const PageDef& p : all_pages) {
        if (!lantor && (p.dialog == 111 || p.dialog == 112)) continue;
        titles.push_back(LoadProgramString(p.title));
    }
    size_t t = 0;
    for (const PageDef& p : all_pages) {
        // Must be the same test as in the first pass, or t would pair pages with the wrong titles.
        // With the flag false both passes yield four entries.
        if (!lantor && (p.dialog == 111 || p.dialog == 112)) continue;
        pages.push_back(BpSheetPage{p.dialog, titles[t++].c_str(), p.proc});
    }
    const std::u16string caption = LoadProgramString(127) + u" - " + LoadProgramString(88);
    BpSheetHeader header{caption.c_str(), pages.data(), UINT(pages.size()), 0, SheetCallback};
    // The header points at the local caption, titles and pages, so they must live until this call
    // returns; the window state is cleared after it.
    BpPropertySheet(&header);
    if (JobList* l = JobList::Existing()) l->SetSheetWindow(nullptr);
    surfaces.clear();
    sheet_window = nullptr;
}

int SheetCallback(HWND sheet, UINT message, LPARAM) {
    QuickScanApp* app = QuickScanApp::Existing();
    if (QuickScanUi::Existing() == nullptr || app == nullptr) return 0;
    // Messages other than PSCB_INITIALIZED need no setup and are answered with 1; 0 above means
    // that the shared state or the program object is gone.
    if (message != PSCB_INITIALIZED) return 1;
    app->set_settings_open(true);
    SetUiOpen(1);
    sheet_window = sheet;
    if (JobList* l = JobList::Instance()) l->SetSheetWindow(sheet);
    InitSheetWindow(sheet);
    return 1;
}

void InitSheetWindow(HWND sheet) {
    sheet_window = sheet;
    SetDlgItemTextW(sheet, IDOK, LoadProgramString(110).c_str());
    BpShowItem(sheet, IDCANCEL, 0);
    // Close takes the hidden Cancel's place and Help keeps its own, so the two stand side
    // by side and both stay usable.
    RECT cancel{}, ok{}, help{};
    if (BpGetItemRect(sheet, IDCANCEL, &cancel) && BpGetItemRect(sheet, IDOK, &ok) && BpGetItemRect(sheet, IDHELP, &help)) {
        const LONG okw = ok.right - ok.left, okh = ok.bottom - ok.top;
        BpSetItemRect(sheet, IDOK, RECT{cancel.left, cancel.top, cancel.left + okw, cancel.top + okh});
        const LONG helpw = help.right - help.left, helph = help.bottom - help.top;
        // Help moves right only if the moved button would come within 6 of it: cancel.left 200 and
        // okw 75 give 281, which replaces a help.left of 280 but not one of 290.
        const LONG left = cancel.left + okw + 6 > help.left ? cancel.left + okw + 6 : help.left;
        BpSetItemRect(sheet, IDHELP, RECT{left, cancel.top, left + helpw, cancel.top + helph});
    }
    CenterWindowOver(nullptr, sheet);
    BpUiJournal("sheet menu +Minimize +Restore");
}

int EndPageSession() {
    QuickScanUi* ui = QuickScanUi::Existing();
    if (ui == nullptr) return 1;
    // Several pages of one sheet can end their session here; the flag lets the first one free the
    // properties and the others pass by.
    if (!ui->user_properties_freed) {
        if (DeviceConnection* c = DeviceConnection::Existing()) c->FreeUserProperties();
        ui->user_properties_freed = 1;
    }
    if (ui->help_opened) {
        BpUiJournal("help close all");
        ui->help_opened = 0;
    }
    return 1;
}

int ShowHelpTopic(DWORD topic) {
    WCHAR self[260] = {};
    // For a null module GetModuleFileNameW gives the program's own path. The cut below turns
    // "C:\App\res.dll" into "C:\App", and a path without a backslash into an empty folder.
    GetModuleFileNameW(ResourceModule(), self, 260);
    std::u16string folder(self);
    const size_t cut = folder.find_last_of(u'\\');
    folder.resize(cut == std::u16string::npos ? 0 : cut);
    BpUiJournal("help %s\\briskscanhelp.chm>main topic=%u", utf8_of(folder).c_str(), unsigned(topic));
    if (QuickScanUi* ui = QuickScanUi::Existing()) ui->help_opened = 1;
    return 1;
}

void SelectFirstPage() {
    if (sheet_window != nullptr) SendMessageW(sheet_window, PSM_SETCURSEL, 0, 0);
}

void CenterWindowOver(HWND reference, HWND window) {
    // Without a reference the window is centred in a fixed 1024 x 768 area: one of 400 x 300 lands
    // at (312, 234), and a larger one gets a negative position.
    RECT r{0, 0, 1024, 768}, w{};
    if (reference != nullptr) GetWindowRect(reference, &r);
    if (!GetWindowRect(window, &w)) return;
    const LONG ww = w.right - w.left, wh = w.bottom - w.top;
    const LONG x = r.left + ((r.right - r.left) - ww) / 2, y = r.top + ((r.bottom - r.top) - wh) / 2;
    SetWindowPos(window, nullptr, x, y, ww, wh, 0);
}

// Offsets count from the top-left corner of the parent's window rectangle, not of its client area;
// *out changes only on success.
bool GetChildRect(HWND control, HWND parent, RECT* out) {
    if (out == nullptr) return false;
    RECT c{}, p{};
    if (!GetWindowRect(control, &c) || !GetWindowRect(parent, &p)) return false;
    *out = RECT{c.left - p.left, c.top - p.top, c.right - p.left, c.bottom - p.top};
    return true;
}

void SetPageTitle(UINT title_id) {
    if (sheet_window == nullptr) return;
    const std::u16string title = LoadProgramString(127) + u" - " + LoadProgramString(title_id);
    SendMessageW(sheet_window, PSM_SETTITLEW, 0, LPARAM(title.c_str()));
}

int HandlePageNotify(LPARAM lparam, UINT title_id, DWORD help_topic) {
    const auto* n = reinterpret_cast<const NMHDR*>(lparam);
    if (n == nullptr) return 0;
    // Answering 0 to PSN_SETACTIVE accepts the activation, although the title has been handled.
    if (n->code == PSN_SETACTIVE) {
        SetPageTitle(title_id);
        return 0;
    }
    if (n->code == PSN_HELP) return ShowHelpTopic(help_topic), 1;
    return 0;
}

// Accepts ASCII letters, digits, '.' and '_': "scan_1.a" passes, while "my scan" and an empty name
// fail.
bool IsValidTemplateName(const WCHAR* text) {
    if (text == nullptr || text[0] == 0) return false;
    for (const WCHAR* p = text; *p; ++p) {
        const WCHAR c = *p;
        const bool ok = c == u'.' || c == u'_' || (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') ||
                        (c >= u'A' && c <= u'Z');
        if (!ok) return false;
    }
    return true;
}

bool IsExistingFolder(const WCHAR* path) {
    if (path == nullptr) return false;
    bool blank = true;
    for (const WCHAR* p = path; *p; ++p)
        if (*p != u' ') blank = false;
    if (blank) return false;
    const DWORD a = GetFileAttributesW(path);
    // INVALID_FILE_ATTRIBUTES has every bit set, so the directory test alone would accept a
    // missing path.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

HBITMAP WindowSurface(HWND window) {
    Surface& s = surface_of(window);
    const size_t stride = size_t((s.width * 24 + 31) / 32 * 4);
    std::vector<uint8_t> rows(stride * size_t(s.height), 0);
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x)
            for (int k = 0; k < 3; ++k)
                rows[stride * size_t(s.height - 1 - y) + size_t(x) * 3 + size_t(k)] =
                    s.bgr[(size_t(y) * size_t(s.width) + size_t(x)) * 3 + size_t(k)];
    return CreateBitmap(s.width, s.height, 1, 24, rows.data());
}

void ControlOrigin(HWND window, int control, int* x, int* y) {
    RECT r{};
    *x = 0, *y = 0;
    // A control without a rectangle leaves (0, 0), so DrawMaskedBitmap then draws at the surface's
    // corner.
    if (BpGetItemRect(window, control, &r)) *x = r.left, *y = r.top;
}

bool DrawMaskedBitmap(HWND window, HBITMAP bitmap, int control, DWORD mask_colour) {
    if (window == nullptr || bitmap == nullptr) return false;
    int x = 0, y = 0;
    ControlOrigin(window, control, &x, &y);
    return draw_masked(surface_of(window), bitmap, x, y, mask_colour);
}

HBITMAP LoadProgramBitmap(UINT id) {
    if (id != 141) return nullptr;
    // The program's picture: a blue mark with a red bar on white, 64 x 40.
    constexpr int w = 64, h = 40;
    const size_t stride = size_t((w * 24 + 31) / 32 * 4);
    std::vector<uint8_t> rows(stride * h, 0xFF);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &rows[stride * size_t(h - 1 - y) + size_t(x) * 3];
            const int dx = x - 20, dy = y - 20;
            // The pixels within 15 of (20, 20) form the mark, and the bar covers 20 x 24 pixels
            // from (40, 8). Bytes go in as blue, green, red.
            if (dx * dx + dy * dy < 225) p[0] = 0xC0, p[1] = 0x40, p[2] = 0x10;
            else if (x >= 40 && x < 60 && y >= 8 && y < 32) p[0] = 0x20, p[1] = 0x20, p[2] = 0xD0;
        }
    return CreateBitmap(w, h, 1, 24, rows.data());
}

void SetUiOpen(DWORD value) { (void)write_dword(flags_key, u"UIOpen", value); }

HRESULT SetWalkupScan(DWORD value) {
    return write_dword(walkup_key, u"WalkupScan", value) == ERROR_SUCCESS ? S_OK : E_FAIL;
}

DWORD IsTwainUiOpen() {
    HKEY key = nullptr;
    if (open_user_key(flags_key, false, &key) != ERROR_SUCCESS) return 0;
    DWORD type = 0, value = 0, bytes = sizeof value;
    const LONG e = RegQueryValueExW(key, u"TwainUIOpen", &type, reinterpret_cast<uint8_t*>(&value), &bytes);
    RegCloseKey(key);
    // A missing key or value, another type, or data longer than four bytes all read as 0.
    return e == ERROR_SUCCESS && type == REG_DWORD ? value : 0;
}

}  // namespace briskscanui
