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

#include "bpcontrols.h"
#include "briskplat.h"
#include "sti.h"
#include "winmsg.h"

namespace twainsrc {

// The source's version, in its identity and its about box.
constexpr char source_version_text[] = "2.14.6.01";

// Button and command ids of the dialogs.
constexpr UINT id_choice_ok = 1018, id_choice_cancel = 1019, id_progress_cancel = 1021;
constexpr UINT cmd_select_all = 40001, cmd_delete = 40002, cmd_refresh = 40003, cmd_close = 40005;

// Writes a REG_DWORD under HKEY_CURRENT_USER "SOFTWARE\Orvel\Orvel_Scan_Utility" (the key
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

// The transfer progress window (dialog 108, modeless, no owner), one a process: its bar
// (1022) runs over the bytes of the transfer, its text (1023) names the page, and its Cancel
// button (1021) sets the cancel flag and destroys the window.
class TransferProgress {
public:
    static TransferProgress* Instance(bool create);
    static void Destroy();
    ~TransferProgress();
    void Show(HMODULE resources);
    void SetRange(uint64_t n);
    void ResetPosition();
    void Advance(uint64_t n);
    void PageText(int page, int total);
    void Close();
    bool shown() const { return window_ != nullptr; }
    HWND window() const { return window_; }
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
    static intptr_t procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    void show_bar();
    PressQueue presses_;
    HWND window_ = nullptr;
    HMODULE resources_ = nullptr;
    bool cancelled_ = false;
    uint64_t range_ = 0, position_ = 0;
    std::u16string page_text_;
};

// Ids of the item list (dialog 101) and its texts.
constexpr UINT id_retrieve = 1001, id_delete = 1002, id_cancel = 1000, id_refresh = 1003, id_help = 1004,
               id_about = 1005, id_list = 1006, id_status = 1007, id_listing_bar = 1008, id_logo = 1009;
// The about box (dialog 105) and the progress window's controls (dialog 108).
constexpr UINT id_about_edit = 1010, id_about_name = 1011, id_about_version = 1012, id_about_rights = 1013,
               id_about_jpeg = 1014, id_about_logo = 1015, id_about_ok = 1016, id_about_trademark = 1020,
               id_progress_bar = 1022, id_progress_text = 1023;
constexpr UINT bitmap_about_logo = 103, bitmap_list_logo = 107;
constexpr UINT list_timer = 1, wm_draw_logo = 0x0401;
constexpr UINT str_searching = 9, str_no_image = 10, str_color = 11, str_black_white = 12, str_confirm_delete = 13,
               str_confirm_caption = 21, str_tip = 22, str_grayscale = 26;
constexpr size_t about_notice_chars = 2048;
constexpr UINT bitmap_missing_thumbnail = 104;
constexpr int thumb_width = 70, thumb_height = 90;
constexpr UINT tick_ms = 500, help_context = 61000;
constexpr int id_yes = 6, id_no = 7;
// List notifications the model takes (the list view's codes).
enum class ListNote { Click, KeyDown, Return, DoubleClick };
// WM_USER+4, posted to the quick-scan program's window.
constexpr UINT wm_quickscan_twainui = 0x0404;

// The quick-scan program's window is found by class and title in any running program.
void NotifyQuickScan();
// The tip of an item: the tip text (string 22) filled with the item's name, colour text,
// dpi, pages and megabytes. Only the text's five conversions (%s %s %d %d %f, in this
// order) are filled; any other '%' stands as it is, so that no text of a resource library
// can read arguments that are not there.
std::u16string FormatItemTip(const std::u16string& format, const std::u16string& name, const std::u16string& colour,
                             int dpi, int pages, double megabytes);
int DpiOfTipCode(int32_t code);

// The source's item list window (dialog 101), one a process: the current user's stored
// scans as 70 x 90 thumbnails, newest first, and what the user does with them. The window
// is a modeless dialog of the platform's models: its buttons and status line are its
// controls, the thumbnails a list view over an image list, its 500 ms tick a dialog timer
// that MSG_PROCESSEVENT runs when due, its question a message box. The tests and the
// application's keys reach it as commands, list notifications and ticks.
class TwainUi {
public:
    struct ListItem {         // a row of the list view, as read back from it
        std::u16string label;
        int image = -1;       // index in the image list
        uint32_t param = 0;   // the item's index in the scanner's list
        bool selected = false;
    };

    static TwainUi* Instance(bool create);
    static void Destroy();
    ~TwainUi();
    HRESULT ShowTwainUi(HWND parent, HMODULE resources, BOOL modal, const WCHAR* title, BOOL multi_select);
    HRESULT CloseTwainUi();
    HWND window() const { return dialog_; }
    bool transfer_completed = false;
    bool on_top = false;
    BOOL multi_select() const { return multi_select_; }
    // Offers a message to accelerator table 109 (MSG_PROCESSEVENT): a key of the table is
    // sent to the window as its command, and true.
    bool TranslateAccelerator(const MSG& m);
    HACCEL accelerators() const { return accelerators_; }
    // The commands the window took from its accelerators, oldest first.
    const std::vector<UINT>& commands() const { return commands_; }
    // Runs the list's timer when it is due (the application's message loop turns).
    void RunTimers();

    // The dialog's handlers.
    void Command(UINT id);
    void Notify(ListNote note, int item);
    void Tick();
    void Refresh();
    std::u16string InfoTip(uint32_t index) const;
    // Selects a list item as a click would (with extend, as Ctrl held in a multi-select list).
    void Select(size_t item, bool extend);

    std::vector<ListItem> items() const;
    HWND list_view() const { return list_; }
    HIMAGELIST image_list() const { return images_; }
    // For each image, the bitmap resource that stood in for it (0 for the item's own thumbnail).
    const std::vector<UINT>& image_sources() const { return image_sources_; }
    std::u16string status() const;
    bool retrieve_enabled() const;
    bool delete_enabled() const;
    bool single_selection() const { return single_selection_; }
    UINT timer_interval_ms() const;
    size_t refreshes() const { return refreshes_; }
    bool help_opened() const { return help_opened_; }

private:
    TwainUi() = default;
    static intptr_t procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    void init_dialog(HWND window);
    void draw_logo();
    std::u16string text(UINT id) const;
    void enable_buttons(bool on);
    bool any_selected() const;
    void retrieve();
    void remove_selected();
    void select_all();
    HRESULT help();
    void about();
    void close_request();
    void destroy_window();

    bool single_selection_ = false, help_opened_ = false, own_deletion_ = false;
    BOOL multi_select_ = 1;
    HWND parent_ = nullptr, dialog_ = nullptr, list_ = nullptr;
    HIMAGELIST images_ = nullptr;
    HACCEL accelerators_ = nullptr;
    HMODULE resources_ = nullptr;
    std::vector<UINT> commands_;
    std::vector<UINT> image_sources_;
    size_t refreshes_ = 0, shown_count_ = 0;
};

// Accelerator table 109: the resource library's (an accelerator resource of 8-byte entries:
// flags, key, command, padding; 0x80 in the flags of the last), else the source's own.
// False for a library table that is malformed or holds no entry.
bool LoadListAccelerators(HMODULE library, std::vector<ACCEL>* table);
bool ParseAcceleratorResource(const void* data, DWORD bytes, std::vector<ACCEL>* table);
constexpr UINT accelerators_list = 109;

// Centres a window on the desktop: x = left + (width - window width) / 2, y likewise.
void CenterOnDesktop(HWND window);

}  // namespace twainsrc

#endif
