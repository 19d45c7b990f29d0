// The dialog models of the source. A model's window is a record; what a user does with it
// arrives as posted button presses, taken on the application's thread.
#include "dialogs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace twainsrc {

namespace {

std::unique_ptr<TransferProgress> progress;
std::unique_ptr<TwainUi> ui;
// Presses for the next device choice (the model runs on the application's thread).
std::mutex choice_lock;
std::deque<std::pair<std::u16string, UINT>> choice_answers;

std::u16string wide_of(const char* s) {
    std::u16string out(std::strlen(s) + 1, u'\0');
    out.resize(BpUtf8ToWide(s, out.data(), out.size()));
    return out;
}

}  // namespace

void WriteUiFlag(const WCHAR* name, DWORD value) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Orvel\\Orvel_Scan_Utility", KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return;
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
    char text[64];
    std::snprintf(text, sizeof text, "Page %d of %d", page, total);
    page_text_ = wide_of(text);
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

HRESULT TwainUi::ShowTwainUi(HWND, HMODULE, BOOL, const WCHAR*, BOOL multi_select) {
    multi_select_ = multi_select;
    shown_ = true;
    WriteUiFlag(u"UIOpen", 1);
    WriteUiFlag(u"TwainUIOpen", 1);
    return S_OK;
}

HRESULT TwainUi::CloseTwainUi() {
    shown_ = false;
    WriteUiFlag(u"UIOpen", 0);
    WriteUiFlag(u"TwainUIOpen", 0);
    return S_OK;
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
    return true;
}

}  // namespace twainsrc
