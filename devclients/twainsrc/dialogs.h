// The dialogs the source's entry and transfers rely on, as models: the device choice, the
// transfer progress window and the least of the user-interface window that enabling and
// disabling need (shown, closed, its accelerators, the two registry flags). They have no
// windows on this platform. A press of a button reaches a model as a message posted to
// it, from the user's side (another thread, or a line of the file the setting
// TWAINSRC_UI_INPUT names), and is dispatched on the application's thread when that
// thread pumps the model's messages, as a window's messages are.
#ifndef TWAINSRC_DIALOGS_H
#define TWAINSRC_DIALOGS_H

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "briskplat.h"
#include "winmsg.h"

namespace twainsrc {

// Button and command ids of the dialogs.
constexpr UINT id_choice_ok = 1018, id_choice_cancel = 1019, id_progress_cancel = 1021;
constexpr UINT cmd_select_all = 40001, cmd_delete = 40002, cmd_refresh = 40003, cmd_close = 40005;

// Writes a REG_DWORD under HKEY_LOCAL_MACHINE "SOFTWARE\Orvel\Orvel_Scan_Utility" (the key
// made when missing); failures are ignored.
void WriteUiFlag(const WCHAR* name, DWORD value);

// Posted presses of one model: thread-safe, with an event that is set while one waits.
class PressQueue {
public:
    PressQueue();
    ~PressQueue();
    PressQueue(const PressQueue&) = delete;
    PressQueue& operator=(const PressQueue&) = delete;
    void Post(UINT id);
    // The presses waiting, oldest first, including new lines of the TWAINSRC_UI_INPUT file
    // that name this queue's ids (the file is read from where the last take stopped).
    std::vector<UINT> Take(const std::vector<UINT>& ids);
    HANDLE event() const { return event_; }
    // Whether presses may also come from the input file, which has no event to wait on.
    static bool HasInputFile();

private:
    std::mutex lock_;
    std::deque<UINT> posted_;
    HANDLE event_ = nullptr;
    static size_t file_offset_;
};

// The device choice: the names, the first one selected, OK or Cancel.
class ScannerSelectDialog {
public:
    ScannerSelectDialog(WCHAR* const* names, DWORD count);
    // Runs the choice until a button is pressed: id_choice_ok (the chosen name in
    // chosen()) or id_choice_cancel. The answer is the posted press; without one, the
    // setting TWAINSRC_DEVICE_CHOICE: a device name picks it, "#cancel" or a name not
    // listed cancels; unset, OK on the first name.
    UINT Run();
    const std::u16string& chosen() const { return chosen_; }
    // Presses for the next Run: a name to select (empty: keep the selection) and a button.
    static void Answer(const std::u16string& name, UINT button);

private:
    std::vector<std::u16string> names_;
    std::u16string chosen_;
};

// The transfer progress window, one a process.
class TransferProgress {
public:
    static TransferProgress* Instance(bool create);
    static void Destroy();
    void Show(HMODULE resources);
    void SetRange(uint64_t n);
    void ResetPosition() { position_ = 0; }
    void Advance(uint64_t n) { position_ += n; }
    void PageText(int page, int total);
    void Close() { shown_ = false; }
    bool shown() const { return shown_; }
    uint64_t range() const { return range_; }
    uint64_t position() const { return position_; }
    const std::u16string& page_text() const { return page_text_; }
    // Cancel: set by a press of the window's Cancel button once it is pumped.
    bool cancelled() const { return cancelled_; }
    void ClearCancel() { cancelled_ = false; }
    // Dispatches the posted presses on the calling (application's) thread.
    void Pump();
    PressQueue& presses() { return presses_; }

private:
    TransferProgress() = default;
    PressQueue presses_;
    bool shown_ = false, cancelled_ = false;
    uint64_t range_ = 0, position_ = 0;
    std::u16string page_text_;
};

// The least of the source's user-interface window: shown and closed with its flags, the
// transfer-completed flag, and the accelerator table that MSG_PROCESSEVENT offers keys to.
class TwainUi {
public:
    static TwainUi* Instance(bool create);
    static void Destroy();
    HRESULT ShowTwainUi(HWND parent, HMODULE resources, BOOL modal, const WCHAR* title, BOOL multi_select);
    HRESULT CloseTwainUi();
    HWND window() const { return shown_ ? HWND(this) : nullptr; }
    bool transfer_completed = false;
    BOOL multi_select() const { return multi_select_; }
    // Accelerator table 109: the command of a key message, 0 when it has none.
    static UINT TranslateAccelerator(const MSG& m);
    // Dialog navigation: the window takes a command while it is shown.
    bool IsDialogMessage(UINT command);
    const std::vector<UINT>& commands() const { return commands_; }
    bool on_top = false;

private:
    TwainUi() = default;
    bool shown_ = false;
    BOOL multi_select_ = 1;
    std::vector<UINT> commands_;
};

}  // namespace twainsrc

#endif
