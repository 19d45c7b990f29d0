// The dialog models of the source. A model's window is a record; what a user does with it
// arrives as posted button presses, taken on the application's thread.
#include "dialogs.h"

#include <algorithm>
#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "itemtime.h"
#include "twainsource.h"
#include "winpost.h"

namespace twainsrc {

namespace {

std::unique_ptr<TransferProgress> progress;
std::unique_ptr<TwainUi> ui;
// Presses for the next device choice (the model runs on the application's thread).
std::mutex choice_lock;
std::deque<std::pair<std::u16string, UINT>> choice_answers;
std::deque<int> box_answers;

uint64_t now_ms() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// A thumbnail stretched to 70 x 90 at 24 bits, each target pixel the source pixel under
// it (colour-on-colour stretching keeps no blend); null when it cannot be read.
HBITMAP stretched(HBITMAP thumbnail) {
    BITMAP b{};
    if (thumbnail == nullptr || GetObjectW(thumbnail, sizeof b, &b) != int(sizeof b) || b.bmWidth <= 0 ||
        b.bmHeight <= 0 || b.bmBitsPixel != 24)
        return nullptr;
    const size_t src_stride = (size_t(b.bmWidth) * 3 + 3) / 4 * 4, dst_stride = (thumb_width * 3 + 3) / 4 * 4;
    std::vector<uint8_t> src(src_stride * size_t(b.bmHeight)), dst(dst_stride * thumb_height);
    if (GetBitmapBits(thumbnail, LONG(src.size()), src.data()) != LONG(src.size())) return nullptr;
    for (int y = 0; y < thumb_height; ++y) {
        const uint8_t* row = src.data() + size_t(int64_t(y) * b.bmHeight / thumb_height) * src_stride;
        for (int x = 0; x < thumb_width; ++x)
            std::memcpy(&dst[size_t(y) * dst_stride + size_t(x) * 3], row + size_t(int64_t(x) * b.bmWidth / thumb_width) * 3, 3);
    }
    return CreateBitmap(thumb_width, thumb_height, 1, 24, dst.data());
}

// Bitmap 104 of the resource library, which stands in for a missing thumbnail: a grey
// 70 x 90 field here, the library's pictures lying outside the system.
HBITMAP stand_in_bitmap() {
    std::vector<uint8_t> grey(size_t((thumb_width * 3 + 3) / 4 * 4) * thumb_height, 0xC0);
    return CreateBitmap(thumb_width, thumb_height, 1, 24, grey.data());
}

std::u16string wide_of(const char* s) {
    std::u16string out(std::strlen(s) + 1, u'\0');
    out.resize(BpUtf8ToWide(s, out.data(), out.size()));
    return out;
}

// Fills a text of a resource library with values: the conversions it is expected to hold,
// in order (each a conversion letter and its text); any other '%' stands as it is, so that
// no text from outside can read arguments that are not there.
std::u16string fill_conversions(const std::u16string& format, const std::vector<std::pair<char16_t, std::u16string>>& values) {
    std::u16string out;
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
    RegCloseKey(root);
    if (e != ERROR_SUCCESS) return;
    RegSetValueExW(key, name, REG_DWORD, reinterpret_cast<const uint8_t*>(&value), sizeof value);
    RegCloseKey(key);
}

size_t PressQueue::file_offset_ = 0;

PressQueue::PressQueue() : event_(CreateEventW(nullptr, 1, 0, nullptr)) {}
PressQueue::~PressQueue() {
    if (event_ != nullptr) CloseHandle(event_);
}

void PressQueue::Post(UINT id) {
    std::lock_guard<std::mutex> hold(lock_);
    posted_.push_back(id);
    if (event_ != nullptr) SetEvent(event_);
}

bool PressQueue::HasInputFile() {
    const char* f = std::getenv("TWAINSRC_UI_INPUT");
    return f != nullptr && *f != 0;
}

std::vector<UINT> PressQueue::Take(const std::vector<UINT>& ids) {
    std::vector<UINT> out;
    std::lock_guard<std::mutex> hold(lock_);
    if (HasInputFile()) {
        // Whole lines only: a line still being written is read at the next take.
        std::ifstream in(std::getenv("TWAINSRC_UI_INPUT"), std::ios::binary);
        in.seekg(std::streamoff(file_offset_));
        for (std::string line; in && std::getline(in, line);) {
            if (in.eof()) break;
            file_offset_ += line.size() + 1;
            const unsigned long id = std::strtoul(line.c_str(), nullptr, 10);
            for (UINT want : ids)
                if (id == want) out.push_back(want);
        }
    }
    for (UINT id : posted_) out.push_back(id);
    posted_.clear();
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
    if (names_.empty()) return id_choice_cancel;
    std::u16string selected = names_[0];
    {
        std::lock_guard<std::mutex> hold(choice_lock);
        if (!choice_answers.empty()) {
            auto [name, button] = choice_answers.front();
            choice_answers.pop_front();
            if (!name.empty()) selected = name;
            if (button != id_choice_ok) return id_choice_cancel;
            chosen_ = selected;
            return id_choice_ok;
        }
    }
    if (const char* setting = std::getenv("TWAINSRC_DEVICE_CHOICE")) {
        const std::u16string want = wide_of(setting);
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
void TransferProgress::Destroy() { progress.reset(); }

void TransferProgress::Show(HMODULE) {
    shown_ = true;
    position_ = 0;
}
void TransferProgress::SetRange(uint64_t n) { range_ = n; }

void TransferProgress::PageText(int page, int total) {
    WCHAR format[256] = {};
    const TwainSource* source = Source();
    if (source == nullptr || source->resources().LoadString(25, format, 256) <= 0) BpWcsCopy(format, 256, u"%d / %d");
    page_text_ = fill_conversions(format, {{u'd', number_text("%d", page, true)}, {u'd', number_text("%d", total, true)}});
}

void TransferProgress::Pump() {
    for (UINT id : presses_.Take({id_progress_cancel}))
        if (id == id_progress_cancel && shown_) cancelled_ = true;
}

TwainUi* TwainUi::Instance(bool create) {
    if (ui == nullptr && create) ui.reset(new TwainUi);
    return ui.get();
}
void TwainUi::Destroy() { ui.reset(); }

TwainUi::~TwainUi() { clear_images(); }

void TwainUi::AnswerMessageBox(int answer) {
    std::lock_guard<std::mutex> hold(choice_lock);
    box_answers.push_back(answer);
}

std::u16string TwainUi::text(UINT id) const {
    WCHAR buffer[1024] = {};
    if (const TwainSource* s = Source(); s != nullptr && s->resources().LoadString(id, buffer, 1024) > 0) return buffer;
    return std::u16string();
}

void TwainUi::clear_images() {
    for (HBITMAP b : images_) DeleteObject(b);
    images_.clear();
    image_sources_.clear();
}

HRESULT TwainUi::ShowTwainUi(HWND, HMODULE resources, BOOL, const WCHAR*, BOOL multi_select) {
    multi_select_ = multi_select;
    resources_ = resources;
    shown_ = true;
    // WM_INITDIALOG: the timer, the list's selection mode, then the first listing.
    timer_ms_ = tick_ms;
    next_tick_ms_ = now_ms() + tick_ms;
    single_selection_ = !multi_select_;
    help_opened_ = false;
    Refresh();
    WriteUiFlag(u"UIOpen", 1);
    WriteUiFlag(u"TwainUIOpen", 1);
    return S_OK;
}

HRESULT TwainUi::CloseTwainUi() {
    help_opened_ = false;  // every help window is closed with the list
    timer_ms_ = 0;
    clear_images();
    items_.clear();
    if (CSTIScanner* s = CSTIScanner::Instance(false); s != nullptr && s->item_list() != nullptr) (void)s->FreeItemList();
    shown_ = false;
    WriteUiFlag(u"UIOpen", 0);
    WriteUiFlag(u"TwainUIOpen", 0);
    return S_OK;
}

void TwainUi::RunTimers() {
    if (!shown_ || timer_ms_ == 0) return;
    const uint64_t now = now_ms();
    if (now < next_tick_ms_) return;
    next_tick_ms_ = now + timer_ms_;
    Tick();
}

void TwainUi::Tick() {
    CSTIScanner* s = CSTIScanner::Instance(false);
    const TwainSource* source = Source();
    if (s == nullptr || source == nullptr) return;
    HANDLE ended = s->GetEventHandle(16), deleted = s->GetEventHandle(4);
    if (ended != nullptr && WaitForSingleObject(ended, 0) == WAIT_OBJECT_0 && source->state() == 5) {
        Refresh();
        NotifyQuickScan();
    }
    // The flag stands until the deletion's own event is taken: a tick that comes before the
    // device reports it must not let that report refresh the list.
    if (deleted != nullptr && WaitForSingleObject(deleted, 0) == WAIT_OBJECT_0) {
        if (!own_deletion_) Refresh();
        own_deletion_ = false;
    }
}

void TwainUi::Refresh() {
    ++refreshes_;
    enable_buttons(false);
    status_ = text(str_searching);
    clear_images();
    items_.clear();
    shown_count_ = 0;
    CSTIScanner* s = CSTIScanner::Instance(false);
    uint32_t count = 0;
    // The previous listing's items go back to the device before the next is taken.
    if (s != nullptr && s->item_list() != nullptr) (void)s->FreeItemList();
    bool listed = s != nullptr && SUCCEEDED(s->GetItemList(&count));
    if (!listed) count = 0;
    for (uint32_t i = 0; i < count && listed; ++i) {
        HBITMAP thumbnail = nullptr;
        WCHAR time_text[256] = {};
        const HRESULT hr = s->GetItemThumbnail(i, &thumbnail, time_text);
        if (hr == S_FALSE) continue;  // not this user's, or no file
        ++shown_count_;
        HBITMAP image = FAILED(hr) ? nullptr : stretched(thumbnail);
        if (thumbnail != nullptr) DeleteObject(thumbnail);
        UINT source = 0;
        if (image == nullptr) {
            image = stand_in_bitmap();
            source = bitmap_missing_thumbnail;
        }
        if (image == nullptr) {
            listed = false;  // an item that cannot be added ends the listing
            break;
        }
        images_.push_back(image);
        image_sources_.push_back(source);
        items_.push_back({time_text, int(images_.size() - 1), i, false});
    }
    status_ = shown_count_ == 0 ? text(str_no_image) : std::u16string(u" ");
    if (listed && Source() != nullptr && Source()->transfers() != nullptr) {
        ItemTransfers* x = Source()->transfers();
        std::stable_sort(items_.begin(), items_.end(), [x](const ListItem& a, const ListItem& b) {
            const uint16_t *ta = nullptr, *tb = nullptr;
            if (FAILED(x->GetItemTime(a.param, &ta))) ta = nullptr;
            if (FAILED(x->GetItemTime(b.param, &tb))) tb = nullptr;
            return sticlient::CompareItemsByTime(ta, tb) < 0;
        });
    }
}

bool TwainUi::any_selected() const {
    for (const auto& i : items_)
        if (i.selected) return true;
    return false;
}

void TwainUi::Select(size_t item, bool extend) {
    if (item >= items_.size()) return;
    if (!extend || single_selection_)
        for (auto& i : items_) i.selected = false;
    items_[item].selected = true;
}

void TwainUi::Notify(ListNote note, int item) {
    switch (note) {
    case ListNote::Click: enable_buttons(any_selected()); break;
    case ListNote::KeyDown:
        if (any_selected()) enable_buttons(true);
        break;
    case ListNote::Return:
        if (any_selected()) retrieve();
        break;
    case ListNote::DoubleClick:
        if (item >= 0 && size_t(item) < items_.size()) retrieve();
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
    case cmd_select_all: select_all(); break;
    case id_cancel:
    case cmd_close: close_request(); break;
    default: break;  // the about box has no state a test can see
    }
}

void TwainUi::retrieve() {
    CSTIScanner* s = CSTIScanner::Instance(false);
    TwainSource* source = Source();
    if (!any_selected() || s == nullptr || source == nullptr || source->transfers() == nullptr) return;
    std::vector<uint32_t> chosen;
    for (const auto& i : items_)
        if (i.selected) chosen.push_back(i.param);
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
    if (SUCCEEDED(hr)) source->SignalXferReady();
}

void TwainUi::remove_selected() {
    if (!any_selected()) return;
    int answer = id_no;
    {
        std::lock_guard<std::mutex> hold(choice_lock);
        if (!box_answers.empty()) {
            answer = box_answers.front();
            box_answers.pop_front();
        }
    }
    boxes_.push_back({text(str_confirm_delete), text(str_confirm_caption), answer});
    if (answer != id_yes) return;
    CSTIScanner* s = CSTIScanner::Instance(false);
    for (size_t at = 0; at < items_.size();) {
        if (!items_[at].selected) {
            ++at;
            continue;
        }
        // Only a deletion that happened has a report to pass over: a failed one must not
        // hide the next deletion made elsewhere.
        if (s == nullptr || FAILED(s->DeleteImages(items_[at].param))) {
            // The scan is still on the device: its item stays, unselected, in the list.
            items_[at].selected = false;
            ++at;
            continue;
        }
        own_deletion_ = true;
        items_.erase(items_.begin() + std::ptrdiff_t(at));
    }
    enable_buttons(any_selected());
}

void TwainUi::select_all() {
    for (auto& i : items_) i.selected = true;
    if (single_selection_ && items_.size() > 1)
        for (size_t k = 1; k < items_.size(); ++k) items_[k].selected = false;
    if (!items_.empty()) enable_buttons(true);
}

HRESULT TwainUi::help() {
    CSTIScanner* s = CSTIScanner::Instance(true);
    TwainSource* source = Source();
    if (s == nullptr || source == nullptr) return E_FAIL;
    if (!source->ShowHelp(s->GetFamilyIndex(), help_context)) return E_FAIL;
    help_opened_ = true;
    return S_OK;
}

void TwainUi::close_request() {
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
    const UINT colour = pixel == TWPT_RGB ? str_color : pixel == TWPT_GRAY ? str_grayscale : str_black_white;
    std::u16string tip =
        FormatItemTip(text(str_tip), name, text(colour), DpiOfTipCode(code), pages, double(uint32_t(bytes)) / 1048576.0);
    if (tip.size() > 1023) tip.resize(1023);  // the tip's buffer
    return tip;
}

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
    return fill_conversions(format, {{u's', name},
                                     {u's', colour},
                                     {u'd', number_text("%d", dpi, true)},
                                     {u'd', number_text("%d", pages, true)},
                                     {u'f', number_text("%f", megabytes, false)}});
}

void NotifyQuickScan() {
    HWND w = FindWindowW(u"Orvel Brisk Scan BG Daemon", u"Brisk Scan BG Task");
    if (w != nullptr) BpPostWindowMessage(w, wm_quickscan_twainui, 0, 0);
}

UINT TwainUi::TranslateAccelerator(const MSG& m) {
    if (m.message != WM_KEYDOWN) return 0;
    switch (m.wParam) {
    case 'A': return (m.lParam & BP_KEY_CONTROL_DOWN) != 0 ? cmd_select_all : 0;
    case VK_DELETE: return cmd_delete;
    case VK_F5: return cmd_refresh;
    case VK_ESCAPE: return cmd_close;
    default: return 0;
    }
}

bool TwainUi::IsDialogMessage(UINT command) {
    if (!shown_) return false;
    commands_.push_back(command);
    Command(command);
    return true;
}

}  // namespace twainsrc
