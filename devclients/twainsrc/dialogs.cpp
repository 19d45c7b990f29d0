// The dialogs of the source over the platform's models: the item list and the progress
// window are modeless dialogs serviced through the application's turns, the about box a
// modal one, the device choice a record. Presses of the progress window's and the device
// choice's buttons arrive posted, and are taken on the application's thread.
#include "dialogs.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "itemtime.h"
#include "twainsource.h"
#include "winpost.h"

namespace twainsrc {

namespace {

// The dialog procedures are plain functions without an object of their own, so they find theirs
// through these two pointers. Each is made on demand by its Instance and released by its Destroy.
std::unique_ptr<TransferProgress> progress;
std::unique_ptr<TwainUi> ui;
// Presses for the next device choice (the model runs on the application's thread).
std::mutex choice_lock;
// Each entry is a name and a button; ScannerSelectDialog::Run takes one per call, oldest first.
std::deque<std::pair<std::u16string, UINT>> choice_answers;

// The library's pictures lie outside the system; these stand in for them.
// Bitmap 104, for a missing thumbnail: a grey 70 x 90 field.
HBITMAP stand_in_bitmap() {
    // Rows of a 24-bit bitmap are padded here to a multiple of 4 bytes: 70 pixels need 210 bytes
    // and take 212.
    std::vector<uint8_t> grey(size_t((thumb_width * 3 + 3) / 4 * 4) * thumb_height, 0xC0);
    return CreateBitmap(thumb_width, thumb_height, 1, 24, grey.data());
}

// Logos 107 and 103: a dark blue block inset by a quarter on each side in a field of the
// colour the logo is drawn transparent with (bytes blue, green, red).
HBITMAP stand_in_logo(int width, int height, COLORREF field) {
    const size_t stride = size_t((width * 3 + 3) / 4 * 4);
    std::vector<uint8_t> rows(stride * size_t(height), 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &rows[size_t(y) * stride + size_t(x) * 3];
            // For a 60 x 30 logo the block covers columns 15 to 44 and rows 7 to 22. Its colour
            // must differ from the field's, since whatever has the field's colour is left out when
            // the logo is drawn.
            const bool mark = x >= width / 4 && x < width - width / 4 && y >= height / 4 && y < height - height / 4;
            p[0] = mark ? 0x80 : uint8_t(field >> 16);
            p[1] = mark ? 0x20 : uint8_t(field >> 8);
            p[2] = mark ? 0x10 : uint8_t(field);
        }
    return CreateBitmap(width, height, 1, 24, rows.data());
}

// Draws a logo at its place holder in its own size, then lets it go.
void draw_logo_at(HWND window, int place_holder, HBITMAP logo, COLORREF key) {
    // Takes over the bitmap: it is deleted even when the place holder is not found and nothing is
    // drawn, so callers must pass a fresh one each time and not use it afterwards.
    RECT at{};
    if (logo != nullptr && BpGetItemRect(window, place_holder, &at)) BpDrawTransparentBitmap(window, at.left, at.top, logo, key);
    if (logo != nullptr) DeleteObject(logo);
}

// The sizes of the dialogs, whose templates lie outside the system, and where their logos go.
constexpr int list_width = 480, list_height = 400, about_width = 320, about_height = 280, progress_width = 320,
              progress_height = 120;
constexpr int list_logo_width = 60, list_logo_height = 30, about_logo_width = 48, about_logo_height = 48;
constexpr RECT list_logo_at{10, 350, 10 + list_logo_width, 350 + list_logo_height},
    about_logo_at{12, 12, 12 + about_logo_width, 12 + about_logo_height};
constexpr COLORREF list_logo_key = RGB(0, 128, 0), about_logo_key = RGB(255, 255, 255);
constexpr int sw_show = 5;

// The low word of WM_COMMAND's wparam is the command or control; the high word tells where it came
// from.
WPARAM low_word(WPARAM w) { return w & 0xFFFFu; }

// The comparison of the list's rows: the items' times by their indexes, newest first.
int compare_rows(LPARAM a, LPARAM b, LPARAM transfers) {
    // a and b are the parameters stored with the rows, which are item indexes of the device's
    // listing and not row positions, so they stay valid while the sort moves rows. An item whose
    // time cannot be had goes to the comparison as null.
    auto* x = reinterpret_cast<ItemTransfers*>(transfers);
    const uint16_t *ta = nullptr, *tb = nullptr;
    if (FAILED(x->GetItemTime(uint32_t(a), &ta))) ta = nullptr;
    if (FAILED(x->GetItemTime(uint32_t(b), &tb))) tb = nullptr;
    return sticlient::CompareItemsByTime(ta, tb);
}

std::u16string wide_of(const char* s) {
    // UTF-8 needs at least one byte for each UTF-16 unit (a four-byte character becomes two
    // units), so the byte count plus a terminator is room enough. The string is then cut to the
    // length converted.
    std::u16string out(std::strlen(s) + 1, u'\0');
    out.resize(BpUtf8ToWide(s, out.data(), out.size()));
    return out;
}

// Fills a text of a resource library with values: the conversions it is expected to hold,
// in order (each a conversion letter and its text); any other '%' stands as it is, so that
// no text from outside can read arguments that are not there.
std::u16string fill_conversions(const std::u16string& format, const std::vector<std::pair<char16_t, std::u16string>>& values) {
    std::u16string out;
    // The next value moves on when its own letter is met, so order matters. With values for 's'
    // and then 'd', "%s: %d" takes both, while in "%d %s" the "%d" stays as text and "%s" gets the
    // first value. Widths and precisions are not understood: "%5d" is copied unchanged.
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        const char16_t c = format[i];
        if (c != u'%' || i + 1 >= format.size()) {
            out += c;
        } else if (format[i + 1] == u'%') {
            out += u'%';
            ++i;
        } else if (next < values.size() && format[i + 1] == values[next].first) {
            out += values[next++].second;
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

// whole decides the type of the argument that snprintf receives, so it must be true for "%d" and
// false for "%f"; a mismatch would be undefined behaviour. The formats are literals of this code
// and not resource texts.
std::u16string number_text(const char* format, double v, bool whole) {
    char text[64];
    if (whole) std::snprintf(text, sizeof text, format, int(v));
    else std::snprintf(text, sizeof text, format, v);
    return wide_of(text);
}


}  // namespace

void WriteUiFlag(const WCHAR* name, DWORD value) {
    // Per user, as the quick-scan program reads them: one user's open interface never
    // holds back another's jobs, and a plain user can write them.
    HKEY root = nullptr, key = nullptr;
    if (BpRegOpenCurrentUser(&root) != ERROR_SUCCESS) return;
    const LONG e = RegCreateKeyExW(root, u"SOFTWARE\\Orvel\\Orvel_Scan_Utility", KEY_ALL_ACCESS, &key);
    // The root is closed before the result is looked at, so success and failure both release it. A
    // failure is silent: the flag then keeps its earlier value.
    RegCloseKey(root);
    if (e != ERROR_SUCCESS) return;
    RegSetValueExW(key, name, REG_DWORD, reinterpret_cast<const uint8_t*>(&value), sizeof value);
    RegCloseKey(key);
}

// Shared by all queues of the process: a line of the input file is read once, by whichever queue
// takes first, and is passed over for good if that queue did not ask for its number.
size_t PressQueue::file_offset_ = 0;

// A manual-reset event, at first not signalled: once set it stays so until Take empties the queue.
// If it cannot be made, presses are still queued and taken.
PressQueue::PressQueue() : event_(CreateEventW(nullptr, 1, 0, nullptr)) {}
PressQueue::~PressQueue() {
    if (event_ != nullptr) CloseHandle(event_);
}

void PressQueue::Post(UINT id) {
    std::lock_guard<std::mutex> hold(lock_);
    // The press is stored before the event is set, so whoever wakes on the event finds it.
    posted_.push_back(id);
    if (event_ != nullptr) SetEvent(event_);
}

bool PressQueue::HasInputFile() {
    const char* f = std::getenv("TWAINSRC_UI_INPUT");
    return f != nullptr && *f != 0;
}

// Returns the presses of the input file first, then the posted ones. ids filters the file's lines;
// posted presses are all handed over, whatever their number.
std::vector<UINT> PressQueue::Take(const std::vector<UINT>& ids) {
    std::vector<UINT> out;
    std::lock_guard<std::mutex> hold(lock_);
    if (HasInputFile()) {
        // Whole lines only: a line still being written is read at the next take.
        std::ifstream in(std::getenv("TWAINSRC_UI_INPUT"), std::ios::binary);
        in.seekg(std::streamoff(file_offset_));
        for (std::string line; in && std::getline(in, line);) {
            // getline reaches the end of the file when the last line has no newline yet. Leaving
            // before the offset moves keeps that line for later.
            if (in.eof()) break;
            // The 1 is for the newline. Opening the file as binary makes the bytes read equal the
            // bytes in the file: "12\r\n" gives a line of 3 bytes and moves the offset by 4, and
            // strtoul stops at the carriage return.
            file_offset_ += line.size() + 1;
            const unsigned long id = std::strtoul(line.c_str(), nullptr, 10);
            for (UINT want : ids)
                if (id == want) out.push_back(want);
        }
    }
    for (UINT id : posted_) out.push_back(id);
    posted_.clear();
    // Done under the lock that Post holds, so a press cannot arrive between emptying the queue and
    // resetting the event and then lie there unsignalled.
    if (event_ != nullptr) ResetEvent(event_);
    return out;
}

ScannerSelectDialog::ScannerSelectDialog(WCHAR* const* names, DWORD count) {
    for (DWORD i = 0; i < count; ++i) names_.emplace_back(names[i]);
}

void ScannerSelectDialog::Answer(const std::u16string& name, UINT button) {
    std::lock_guard<std::mutex> hold(choice_lock);
    choice_answers.emplace_back(name, button);
}

UINT ScannerSelectDialog::Run() {
    // The sources of an answer are tried in order: a queued answer, the environment setting, then
    // the first device of the list. With no device there is nothing to choose, and a queued answer
    // is left for a later run.
    if (names_.empty()) return id_choice_cancel;
    std::u16string selected = names_[0];
    {
        std::lock_guard<std::mutex> hold(choice_lock);
        if (!choice_answers.empty()) {
            // The entry is copied and not referenced, because pop_front destroys it on the next
            // line.
            auto [name, button] = choice_answers.front();
            choice_answers.pop_front();
            // An answer without a name keeps the first device, so a bare OK accepts the
            // preselection.
            if (!name.empty()) selected = name;
            if (button != id_choice_ok) return id_choice_cancel;
            chosen_ = selected;
            return id_choice_ok;
        }
    }
    if (const char* setting = std::getenv("TWAINSRC_DEVICE_CHOICE")) {
        const std::u16string want = wide_of(setting);
        // The setting can stand for a Cancel. A name that is not among the devices also ends as
        // one, and does not fall back to the first device.
        if (want == u"#cancel") return id_choice_cancel;
        bool listed = false;
        for (const auto& n : names_) listed = listed || n == want;
        if (!listed) return id_choice_cancel;
        selected = want;
    }
    chosen_ = selected;
    return id_choice_ok;
}

TransferProgress* TransferProgress::Instance(bool create) {
    if (progress == nullptr && create) progress.reset(new TransferProgress);
    return progress.get();
}
// unique_ptr clears itself before it deletes the object, so messages that arrive while the
// destructor closes the window find no object and are ignored.
void TransferProgress::Destroy() { progress.reset(); }

TransferProgress::~TransferProgress() { Close(); }

intptr_t TransferProgress::procedure(HWND window, UINT message, WPARAM wparam, LPARAM) {
    TransferProgress* self = progress.get();
    if (self == nullptr) return 0;
    switch (message) {
    case WM_INITDIALOG: {
        // Stored here and not from CreateDialogParamW's result, so the window is already known
        // while that call is still running. Show relies on this.
        self->window_ = window;
        auto text = [](UINT id) {
            WCHAR buffer[256] = {};
            if (const TwainSource* source = Source()) source->resources().LoadString(id, buffer, 256);
            return std::u16string(buffer);
        };
        SetWindowTextW(window, text(24).c_str());
        SetDlgItemTextW(window, int(id_progress_cancel), text(4).c_str());
        SetWindowPos(window, nullptr, 0, 0, progress_width, progress_height, 0);
        CenterOnDesktop(window);
        return 1;
    }
    case WM_COMMAND:
        if (low_word(wparam) == id_progress_cancel) {
            // The mark outlives the window, so a transfer can still see it after the dialog has
            // gone. TwainUi::retrieve clears it before the next one starts.
            self->cancelled_ = true;
            self->Close();
        }
        return 1;
    case WM_CLOSE: self->Close(); return 1;
    default: return 0;
    }
}

void TransferProgress::Show(HMODULE resources) {
    resources_ = resources;
    position_ = 0;
    // A window that is already open is used again with its position back at 0. If none can be
    // made, the object keeps its counts and the calls that draw do nothing.
    if (window_ == nullptr && CreateDialogParamW(resources, 108, nullptr, procedure, 0) == nullptr) return;
    ShowWindow(window_, sw_show);
    show_bar();
}

// The bar counts in 32 bits: a range past that is shown in proportion.
void TransferProgress::show_bar() {
    if (window_ == nullptr) return;
    constexpr uint64_t most = 0x7FFFFFFF;
    // The divisor is rounded up so that the scaled range fits. A range of 5,000,000,000 gives 2 +
    // 1 = 3 and a bar that ends at 1,666,666,666; a position of 2,500,000,000 is then shown at
    // 833,333,333.
    const uint64_t scale = range_ > most ? range_ / most + 1 : 1;
    // The upper end is at least 1, so a range of 0 does not give the bar an empty span.
    BpProgressSetRange(window_, int(id_progress_bar), 0, int(std::max<uint64_t>(range_ / scale, 1)));
    // The position is held to the range for display alone; position_ itself keeps counting.
    BpProgressSetPos(window_, int(id_progress_bar), int(std::min(position_, range_) / scale));
}

void TransferProgress::SetRange(uint64_t n) {
    range_ = n;
    show_bar();
}
void TransferProgress::ResetPosition() {
    position_ = 0;
    show_bar();
}
void TransferProgress::Advance(uint64_t n) {
    position_ += n;
    show_bar();
}

void TransferProgress::Close() {
    if (window_ == nullptr) return;
    HWND w = window_;
    // Cleared before the window is destroyed, so a Close or a drawing call that comes back during
    // the destruction finds no window and returns.
    window_ = nullptr;
    BpDestroyDialog(w);
}

void TransferProgress::PageText(int page, int total) {
    WCHAR format[256] = {};
    const TwainSource* source = Source();
    // Without a source, or with no such text in the resources, the plain form is used: page 2 of 5
    // reads "2 / 5". The text is kept in page_text_ even while no window is open.
    if (source == nullptr || source->resources().LoadString(25, format, 256) <= 0) BpWcsCopy(format, 256, u"%d / %d");
    page_text_ = fill_conversions(format, {{u'd', number_text("%d", page, true)}, {u'd', number_text("%d", total, true)}});
    if (window_ != nullptr) SetDlgItemTextW(window_, int(id_progress_text), page_text_.c_str());
}

void TransferProgress::Pump() {
    // Sending the message runs the procedure at once on this thread. The first Cancel closes the
    // window, so window_ is tested again for each further press.
    for (UINT id : presses_.Take({id_progress_cancel}))
        if (window_ != nullptr) SendMessageW(window_, WM_COMMAND, WPARAM(id), 0);
}

void CenterOnDesktop(HWND window) {
    RECT desk{}, r{};
    if (!BpGetDesktopRect(&desk) || !GetWindowRect(window, &r)) return;
    // Works from the size the window has now, so callers set the size first. On a desktop 1920
    // wide a window of 320 is placed at 800.
    const LONG w = r.right - r.left, h = r.bottom - r.top;
    SetWindowPos(window, nullptr, int(desk.left + (desk.right - desk.left - w) / 2),
                 int(desk.top + (desk.bottom - desk.top - h) / 2), int(w), int(h), 0);
}

TwainUi* TwainUi::Instance(bool create) {
    if (ui == nullptr && create) ui.reset(new TwainUi);
    return ui.get();
}
void TwainUi::Destroy() { ui.reset(); }

// Takes down the window alone. Giving the items back to the device and lowering the registry flags
// is the work of CloseTwainUi, which has to come first.
TwainUi::~TwainUi() { destroy_window(); }

std::u16string TwainUi::text(UINT id) const {
    WCHAR buffer[1024] = {};
    if (const TwainSource* s = Source(); s != nullptr && s->resources().LoadString(id, buffer, 1024) > 0) return buffer;
    return std::u16string();
}

bool ParseAcceleratorResource(const void* data, DWORD bytes, std::vector<ACCEL>* table) {
    table->clear();
    // An accelerator entry takes 8 bytes: three little-endian words for flags, key and command,
    // then two bytes of padding. Any other length is refused, and the table was cleared first so
    // that a failure leaves it empty.
    if (data == nullptr || bytes == 0 || bytes % 8 != 0) return false;
    const auto* p = static_cast<const uint8_t*>(data);
    auto word = [&](size_t at) { return WORD(p[at] | (p[at + 1] << 8)); };
    for (size_t at = 0; at < bytes; at += 8) {
        const WORD flags = word(at);
        // Bit 0x80 marks the last entry and is not part of the key's flags, so it is stripped.
        // Flags of 0x89 mean a virtual key with Control, and the end of the table.
        table->push_back(ACCEL{uint8_t(flags & 0x7Fu), word(at + 2), word(at + 4)});
        if (flags & 0x80u) return true;
    }
    // No entry marked last: the table runs past its resource.
    table->clear();
    return false;
}

bool LoadListAccelerators(HMODULE library, std::vector<ACCEL>* table) {
    const WCHAR* rt_accelerator = MAKEINTRESOURCEW(9);
    // The built-in table below is used when there is no library or it lacks this resource. A
    // resource that is there but malformed makes the call fail instead.
    HRSRC r = library != nullptr ? FindResourceW(library, MAKEINTRESOURCEW(accelerators_list), rt_accelerator) : nullptr;
    if (r != nullptr) {
        HGLOBAL data = LoadResource(library, r);
        return ParseAcceleratorResource(data ? LockResource(data) : nullptr, SizeofResource(library, r), table);
    }
    // The source's own table 109, as its module holds it.
    static constexpr ACCEL own[] = {{FVIRTKEY | FCONTROL, 'A', WORD(cmd_select_all)},
                                    {FVIRTKEY, VK_DELETE, WORD(cmd_delete)},
                                    {FVIRTKEY, VK_F5, WORD(cmd_refresh)},
                                    {FVIRTKEY, VK_ESCAPE, WORD(cmd_close)}};
    table->assign(std::begin(own), std::end(own));
    return true;
}

intptr_t TwainUi::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    TwainUi* self = ui.get();
    if (self == nullptr) return 0;
    switch (message) {
    case WM_INITDIALOG: self->init_dialog(window); return 1;
    // No default painting runs before it here, so the logo is drawn at once.
    case WM_PAINT:
    case wm_draw_logo: self->draw_logo(); return 1;
    case WM_TIMER:
        if (wparam == list_timer) self->Tick();
        return 1;
    case WM_COMMAND:
        // A high word of 1 means that the command came from an accelerator. These are also
        // recorded in commands_; button presses are carried out without a record.
        if ((wparam >> 16) == 1) self->commands_.push_back(UINT(low_word(wparam)));  // from an accelerator
        self->Command(UINT(low_word(wparam)));
        return 1;
    case WM_NOTIFY: {
        auto* tip = reinterpret_cast<NMLVGETINFOTIPW*>(lparam);
        if (tip != nullptr && tip->hdr.code == LVN_GETINFOTIPW && tip->pszText != nullptr && tip->cchTextMax > 0) {
            // The tip is cut to the list's buffer.
            const std::u16string t = self->InfoTip(uint32_t(tip->lParam));
            BpWcsCopy(tip->pszText, size_t(tip->cchTextMax), t.substr(0, size_t(tip->cchTextMax) - 1).c_str());
        }
        return 1;
    }
    case WM_CLOSE: self->close_request(); return 1;
    default: return 0;
    }
}

void TwainUi::init_dialog(HWND window) {
    // Set before anything else, because the text, drawing and Refresh calls below and after depend
    // on dialog_. CreateDialogParamW has not yet returned at this point.
    dialog_ = window;
    BpSetDialogTimer(window, list_timer, tick_ms);
    SetWindowTextW(window, text(1).c_str());
    const struct {
        UINT control, string;
    } labels[] = {{id_retrieve, 2}, {id_delete, 3}, {id_cancel, 4}, {id_refresh, 5}, {id_help, 6}, {id_about, 7}};
    for (const auto& l : labels) SetDlgItemTextW(window, int(l.control), text(l.string).c_str());
    std::vector<ACCEL> keys;
    if (accelerators_ == nullptr && LoadListAccelerators(resources_, &keys))
        accelerators_ = CreateAcceleratorTableW(keys.data(), int(keys.size()));
    // Without its keys the window stays as it is: no list, no listing.
    if (accelerators_ == nullptr) return;
    images_ = ImageList_Create(thumb_width, thumb_height, ILC_COLOR24, 10, 1);
    list_ = BpCreateListView(window);
    BpListViewSetImageList(list_, images_);
    // Read once, when the window is made. ShowTwainUi must therefore store multi_select_ before it
    // creates the dialog.
    single_selection_ = !multi_select_;
    BpListViewSetColors(list_, RGB(127, 127, 127), RGB(255, 255, 255), CLR_NONE);
    BpListViewSetExtendedStyle(list_, LVS_EX_INFOTIP, LVS_EX_INFOTIP);
    BpSetItemRect(window, int(id_logo), list_logo_at);
    SetWindowPos(window, nullptr, 0, 0, list_width, list_height, 0);
    // Centring uses the window's present size, so it follows the sizing.
    CenterOnDesktop(window);
    Refresh();
}

void TwainUi::draw_logo() {
    if (dialog_ != nullptr)
        draw_logo_at(dialog_, int(id_logo), stand_in_logo(list_logo_width, list_logo_height, list_logo_key), list_logo_key);
}

void TwainUi::destroy_window() {
    if (dialog_ == nullptr) return;
    HWND w = dialog_;
    // Cleared first, so the methods that test dialog_ do nothing if a message reaches them while
    // the parts are being destroyed. The list goes before the image list that it draws from, and
    // the dialog that holds it goes last.
    dialog_ = nullptr;
    BpDestroyListView(list_);
    list_ = nullptr;
    ImageList_Destroy(images_);
    images_ = nullptr;
    DestroyAcceleratorTable(accelerators_);
    accelerators_ = nullptr;
    image_sources_.clear();
    BpDestroyDialog(w);
}

HRESULT TwainUi::ShowTwainUi(HWND parent, HMODULE resources, BOOL, const WCHAR*, BOOL multi_select) {
    multi_select_ = multi_select;
    resources_ = resources;
    parent_ = parent;
    help_opened_ = false;
    HRESULT hr = S_OK;
    // WM_INITDIALOG runs inside this call and uses the members set above, so they must come first.
    // A window that is already open is kept and shown again.
    if (dialog_ == nullptr && CreateDialogParamW(resources, 101, parent, procedure, 0) == nullptr) hr = E_FAIL;
    if (dialog_ != nullptr) {
        ShowWindow(dialog_, sw_show);
        SendMessageW(dialog_, WM_PAINT, 0, 0);
    }
    WriteUiFlag(u"UIOpen", 1);
    WriteUiFlag(u"TwainUIOpen", 1);
    return hr;
}

HRESULT TwainUi::CloseTwainUi() {
    help_opened_ = false;  // every help window is closed with the list
    // The timer stops before the items are freed, so no tick can start a new listing during the
    // closing. The items go back while the window still exists, and the flags are lowered last.
    if (dialog_ != nullptr) BpKillDialogTimer(dialog_, list_timer);
    if (CSTIScanner* s = CSTIScanner::Instance(false); s != nullptr && s->item_list() != nullptr) (void)s->FreeItemList();
    destroy_window();
    WriteUiFlag(u"UIOpen", 0);
    WriteUiFlag(u"TwainUIOpen", 0);
    return S_OK;
}

void TwainUi::RunTimers() {
    if (dialog_ != nullptr) BpRunDialogTimers(dialog_);
}

UINT TwainUi::timer_interval_ms() const { return dialog_ != nullptr ? BpDialogTimerPeriod(dialog_, list_timer) : 0; }

std::u16string TwainUi::status() const {
    WCHAR buffer[1024] = {};
    if (dialog_ != nullptr) GetDlgItemTextW(dialog_, int(id_status), buffer, 1024);
    return buffer;
}

bool TwainUi::retrieve_enabled() const { return dialog_ != nullptr && BpItemEnabled(dialog_, int(id_retrieve)); }
bool TwainUi::delete_enabled() const { return dialog_ != nullptr && BpItemEnabled(dialog_, int(id_delete)); }

void TwainUi::enable_buttons(bool on) {
    if (dialog_ == nullptr) return;
    BpEnableItem(dialog_, int(id_retrieve), on);
    BpEnableItem(dialog_, int(id_delete), on);
}

std::vector<TwainUi::ListItem> TwainUi::items() const {
    std::vector<ListItem> out;
    const int n = BpListViewRowCount(list_);
    for (int r = 0; r < n; ++r) {
        WCHAR label[260] = {};
        ListItem i;
        LPARAM param = 0;
        UINT state = 0;
        // A row that cannot be read is left out, so positions in the result may differ from row
        // numbers. param is the item's index in the device's listing.
        if (!BpListViewGetRow(list_, r, label, 260, &i.image, &param, &state)) continue;
        i.label = label;
        i.param = uint32_t(param);
        i.selected = (state & LVIS_SELECTED) != 0;
        out.push_back(std::move(i));
    }
    return out;
}

void TwainUi::Tick() {
    CSTIScanner* s = CSTIScanner::Instance(false);
    const TwainSource* source = Source();
    if (s == nullptr || source == nullptr) return;
    HANDLE ended = s->GetEventHandle(16), deleted = s->GetEventHandle(4);
    // A timeout of 0 only polls, so the tick does not hold up the application's thread. State 5 is
    // TWAIN's enabled source; in any other state this event does not refresh the list.
    if (ended != nullptr && WaitForSingleObject(ended, 0) == WAIT_OBJECT_0 && source->state() == 5) {
        Refresh();
        NotifyQuickScan();
    }
    // The flag stands until the deletion's own event is taken: a tick that comes before the
    // device reports it must not let that report refresh the list.
    if (deleted != nullptr && WaitForSingleObject(deleted, 0) == WAIT_OBJECT_0) {
        // A deletion made from this window has already taken its row out in remove_selected, so a
        // new listing is needed just for those made elsewhere.
        if (!own_deletion_) Refresh();
        own_deletion_ = false;
    }
}

void TwainUi::Refresh() {
    if (dialog_ == nullptr) return;
    ++refreshes_;
    BpListViewSetFocus(list_);
    // The selection goes with the rows, and the two buttons act on a selection.
    enable_buttons(false);
    SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    SetDlgItemTextW(dialog_, int(id_status), text(str_searching).c_str());
    // ImageList_SetIconSize also removes all images, so image indexes start again at 0 and keep
    // matching image_sources_, which is emptied just below.
    ImageList_SetIconSize(images_, thumb_width, thumb_height);
    BpListViewDeleteAll(list_);
    image_sources_.clear();
    shown_count_ = 0;
    CSTIScanner* s = CSTIScanner::Instance(false);
    uint32_t count = 0;
    // The previous listing's items go back to the device before the next is taken.
    if (s != nullptr && s->item_list() != nullptr) (void)s->FreeItemList();
    bool listed = s != nullptr && SUCCEEDED(s->GetItemList(&count));
    // A failed listing is shown like an empty one: no rows, the text for no image, and no sorting.
    if (!listed) count = 0;
    for (uint32_t i = 0; i < count && listed; ++i) {
        HBITMAP thumbnail = nullptr;
        WCHAR time_text[256] = {};
        const HRESULT hr = s->GetItemThumbnail(i, &thumbnail, time_text);
        if (hr == S_FALSE) {  // not this user's, or no file
            BpProgressStepIt(dialog_, int(id_listing_bar));
            continue;
        }
        // The bar is set up at the first item that is shown, over the full count, so a listing
        // without any visible item does not set its range.
        if (++shown_count_ == 1) {
            BpProgressSetRange(dialog_, int(id_listing_bar), 0, int(std::min<uint32_t>(count, 0x7FFFFFFF)));
            BpProgressSetStep(dialog_, int(id_listing_bar), 1);
        }
        BpProgressStepIt(dialog_, int(id_listing_bar));
        // A thumbnail that could not be fetched and one that could not be stretched are treated
        // alike: the grey field takes its place and the item is still listed.
        HBITMAP image = FAILED(hr) ? nullptr : BpStretchBitmap(thumbnail, thumb_width, thumb_height);
        if (thumbnail != nullptr) DeleteObject(thumbnail);
        UINT source = 0;
        if (image == nullptr) {
            image = stand_in_bitmap();
            source = bitmap_missing_thumbnail;
        }
        const int index = image != nullptr ? ImageList_Add(images_, image, nullptr) : -1;
        // ImageList_Add copies the picture, so the bitmap is released whether or not it was added.
        if (image != nullptr) DeleteObject(image);
        // An item that cannot be added ends the listing.
        const int row = index < 0 ? -1 : BpListViewInsertRow(list_, BpListViewRowCount(list_), time_text, index, LPARAM(i));
        if (row < 0) {
            // The rows added so far stay, in the device's order, since this also keeps the sort
            // below from running.
            listed = false;
            break;
        }
        BpListViewEnsureVisible(list_, row);
        image_sources_.push_back(source);
    }
    // The text is a temporary that lives until the call has returned, so its pointer must not be
    // kept beyond this line.
    SetDlgItemTextW(dialog_, int(id_status), shown_count_ == 0 ? text(str_no_image).c_str() : u" ");
    BpProgressSetPos(dialog_, int(id_listing_bar), 0);
    if (listed && Source() != nullptr && Source()->transfers() != nullptr) {
        // Sorting moves rows but not the parameters they carry: if item 2 is the newest of three,
        // row 0 holds parameter 2 afterwards. Everything that acts on an item must therefore go
        // from row to parameter.
        BpListViewSortRows(list_, compare_rows, reinterpret_cast<LPARAM>(Source()->transfers()));
        BpListViewEnsureVisible(list_, 0);
    }
    SetCursor(LoadCursorW(nullptr, IDC_ARROW));
}

bool TwainUi::any_selected() const { return BpListViewSelectedCount(list_) > 0; }

void TwainUi::Select(size_t item, bool extend) {
    if (item >= size_t(BpListViewRowCount(list_))) return;
    // Row -1 stands for all rows. A single-selection list drops its earlier choice even when
    // extend is given.
    if (!extend || single_selection_) BpListViewSelect(list_, -1, 0);
    BpListViewSelect(list_, int(item), 1);
}

void TwainUi::Notify(ListNote note, int item) {
    switch (note) {
    // A click can empty the selection, so it may also switch the buttons off; a key press here can
    // switch them on but not off.
    case ListNote::Click: enable_buttons(any_selected()); break;
    case ListNote::KeyDown:
        if (any_selected()) enable_buttons(true);
        break;
    case ListNote::Return:
        if (any_selected()) retrieve();
        break;
    case ListNote::DoubleClick:
        if (item >= 0 && item < BpListViewRowCount(list_)) retrieve();
        break;
    }
}

void TwainUi::Command(UINT id) {
    switch (id) {
    case id_retrieve: retrieve(); break;
    case id_delete:
    case cmd_delete: remove_selected(); break;
    case id_refresh:
    case cmd_refresh: Refresh(); break;
    case id_help: help(); break;
    case id_about: about(); break;
    case cmd_select_all: select_all(); break;
    case id_cancel:
    case cmd_close: close_request(); break;
    default: break;
    }
}

void TwainUi::retrieve() {
    CSTIScanner* s = CSTIScanner::Instance(false);
    TwainSource* source = Source();
    if (!any_selected() || s == nullptr || source == nullptr || source->transfers() == nullptr) return;
    std::vector<uint32_t> chosen;
    // The search starts before the first row and goes on from the last one found, so the items are
    // gathered in the order shown. If rows 0 and 2 are selected and carry items 4 and 1, chosen is
    // {4, 1}.
    for (int r = BpListViewNextSelected(list_, -1); r >= 0; r = BpListViewNextSelected(list_, r)) {
        LPARAM param = 0;
        if (BpListViewGetRow(list_, r, nullptr, 0, nullptr, &param, nullptr)) chosen.push_back(uint32_t(param));
    }
    ItemTransfers* x = source->transfers();
    const HRESULT hr = x->SelectItems(chosen.data(), uint32_t(chosen.size()));
    TransferProgress* p = TransferProgress::Instance(true);
    if (p != nullptr) {
        // A Cancel of an earlier transfer must not cancel these.
        p->ClearCancel();
        p->Show(resources_);
        p->ResetPosition();
        p->SetRange(x->GetImageByteSize());
    }
    // The application is told that a transfer is ready once the items are accepted; after a failed
    // selection no signal goes out.
    if (SUCCEEDED(hr)) source->SignalXferReady();
}

void TwainUi::remove_selected() {
    if (!any_selected()) return;
    if (MessageBoxW(dialog_, text(str_confirm_delete).c_str(), text(str_confirm_caption).c_str(),
                    MB_YESNO | MB_ICONQUESTION) != IDYES) {
        BpListViewSetFocus(list_);
        return;
    }
    CSTIScanner* s = CSTIScanner::Instance(false);
    // Always the first row still selected; a row whose deletion failed is unselected, so
    // the walk ends.
    for (int r = BpListViewNextSelected(list_, -1); r >= 0; r = BpListViewNextSelected(list_, -1)) {
        LPARAM param = 0;
        BpListViewGetRow(list_, r, nullptr, 0, nullptr, &param, nullptr);
        // Only a deletion that happened has a report to pass over: a failed one must not
        // hide the next deletion made elsewhere.
        if (s == nullptr || FAILED(s->DeleteImages(uint32_t(param)))) {
            // The scan is still on the device: its item stays, unselected, in the list.
            BpListViewSelect(list_, r, 0);
            BpListViewSetFocus(list_);
            continue;
        }
        // Tells Tick that the device's coming report is about this deletion and needs no new
        // listing.
        own_deletion_ = true;
        BpListViewDeleteRow(list_, r);
    }
    enable_buttons(any_selected());
}

void TwainUi::select_all() {
    const int n = BpListViewRowCount(list_);
    // A single-selection list keeps one: the first.
    if (single_selection_) {
        BpListViewSelect(list_, -1, 0);
        if (n > 0) BpListViewSelect(list_, 0, 1);
    } else {
        BpListViewSelect(list_, -1, 1);
    }
    BpListViewSetFocus(list_);
    if (n > 0) enable_buttons(true);
}

HRESULT TwainUi::help() {
    CSTIScanner* s = CSTIScanner::Instance(true);
    TwainSource* source = Source();
    if (s == nullptr || source == nullptr) return E_FAIL;
    if (!source->ShowHelp(s->GetFamilyIndex(), help_context)) return E_FAIL;
    help_opened_ = true;
    return S_OK;
}

namespace {

// Needs no object: its texts come from the source's resources at each call, and without a source
// they are empty.
intptr_t about_procedure(HWND window, UINT message, WPARAM wparam, LPARAM) {
    auto text = [](UINT id) {
        WCHAR buffer[about_notice_chars + 1] = {};
        if (const TwainSource* s = Source()) s->resources().LoadString(id, buffer, int(about_notice_chars + 1));
        return std::u16string(buffer);
    };
    switch (message) {
    case WM_INITDIALOG: {
        SetWindowTextW(window, text(14).c_str());
        SetDlgItemTextW(window, int(id_about_name), text(1).c_str());
        // The resource text stands before the version number, and both pass through as values, so
        // a '%' in either is not taken for a conversion.
        const std::u16string version = fill_conversions(u"%s %s", {{u's', text(15)}, {u's', wide_of(source_version_text)}});
        SetDlgItemTextW(window, int(id_about_version), version.c_str());
        SetDlgItemTextW(window, int(id_about_rights), text(16).c_str());
        SetDlgItemTextW(window, int(id_about_trademark), text(27).c_str());
        SetDlgItemTextW(window, int(id_about_jpeg), text(17).c_str());
        std::u16string notice = text(18) + text(19);
        // The notice is joined from two resource texts, each of which may fill the buffer on its
        // own, so the sum is cut to the limit.
        if (notice.size() > about_notice_chars) notice.resize(about_notice_chars);
        SetDlgItemTextW(window, int(id_about_edit), notice.c_str());
        SetDlgItemTextW(window, int(id_about_ok), text(20).c_str());
        BpSetItemRect(window, int(id_about_logo), about_logo_at);
        SetWindowPos(window, nullptr, 0, 0, about_width, about_height, 0);
        SendMessageW(window, WM_PAINT, 0, 0);
        return 1;
    }
    case WM_PAINT:
    case wm_draw_logo:
        draw_logo_at(window, int(id_about_logo), stand_in_logo(about_logo_width, about_logo_height, about_logo_key),
                     about_logo_key);
        return 1;
    case WM_COMMAND:
        // Escape reaches a dialog as IDCANCEL, so it closes the box like the button does.
        // DialogBoxParamW returns to about after this.
        if (low_word(wparam) == id_about_ok || low_word(wparam) == IDCANCEL) EndDialog(window, IDOK);
        return 1;
    case WM_CLOSE: EndDialog(window, IDOK); return 1;
    default: return 0;
    }
}

}  // namespace

void TwainUi::about() {
    if (dialog_ != nullptr) DialogBoxParamW(resources_, 105, dialog_, about_procedure, 0);
}

void TwainUi::close_request() {
    // Does not destroy the window itself: it asks the source to close, and the window stands until
    // CloseTwainUi takes it down.
    if (TwainSource* source = Source()) source->RequestCloseDs();
}

std::u16string TwainUi::InfoTip(uint32_t index) const {
    const TwainSource* source = Source();
    if (source == nullptr || source->transfers() == nullptr) return std::u16string();
    WCHAR name[256] = {};
    TW_INT16 pixel = -1;
    int32_t code = 0, pages = 0, bytes = 0;
    if (FAILED(source->transfers()->GetItemInfo(index, name, 256, &pixel, &code, &pages, &bytes)))
        return std::u16string();
    // Any type other than RGB and grey, including the -1 it starts with, is described as black and
    // white.
    const UINT colour = pixel == TWPT_RGB ? str_color : pixel == TWPT_GRAY ? str_grayscale : str_black_white;
    // The size arrives in a signed 32-bit field and is read as unsigned, so an image above 2 GB
    // does not turn negative: 3,000,000,000 bytes show as 2861.022949 megabytes.
    std::u16string tip =
        FormatItemTip(text(str_tip), name, text(colour), DpiOfTipCode(code), pages, double(uint32_t(bytes)) / 1048576.0);
    if (tip.size() > 1023) tip.resize(1023);  // the tip's buffer
    return tip;
}

// Codes outside 1 to 6, among them the 0 that InfoTip starts with, give 100.
int DpiOfTipCode(int32_t code) {
    switch (code) {
    case 1: return 200;
    case 2: return 300;
    case 3: return 400;
    case 4: return 600;
    case 5: return 150;
    case 6: return 72;
    default: return 100;
    }
}


std::u16string FormatItemTip(const std::u16string& format, const std::u16string& name, const std::u16string& colour,
                             int dpi, int pages, double megabytes) {
    // The text must hold its conversions in this order: name, colour, resolution, pages, size. The
    // size is written with six decimals, so 1.5 becomes "1.500000".
    return fill_conversions(format, {{u's', name},
                                     {u's', colour},
                                     {u'd', number_text("%d", dpi, true)},
                                     {u'd', number_text("%d", pages, true)},
                                     {u'f', number_text("%f", megabytes, false)}});
}

void NotifyQuickScan() {
    HWND w = FindWindowW(u"Orvel Brisk Scan BG Daemon", u"Brisk Scan BG Task");
    // Posting does not wait for the other program, and when its window is not found nothing is
    // sent.
    if (w != nullptr) BpPostWindowMessage(w, wm_quickscan_twainui, 0, 0);
}

bool TwainUi::TranslateAccelerator(const MSG& m) {
    if (dialog_ == nullptr || accelerators_ == nullptr) return false;
    // TranslateAcceleratorW wants a pointer it may write through, hence the copy. On a match it
    // sends WM_COMMAND to the dialog before it returns, so the command has already run when this
    // gives true and the message must not be dispatched again.
    MSG copy = m;
    return TranslateAcceleratorW(dialog_, accelerators_, &copy) != 0;
}

}  // namespace twainsrc
