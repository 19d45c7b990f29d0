// The received-jobs list of the settings sheet: one list view of the user's stored scans
// over every supported device, newest first, refilled by a worker thread, with the
// operations both delivery pages share (open, delete, selection, buttons, tip texts).
#ifndef BRISKSCANUI_JOBLIST_H
#define BRISKSCANUI_JOBLIST_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bpcontrols.h"
#include "bpui.h"
#include "devconn.h"

namespace briskscanui {

// A row's parameter: the supported-device index and the item's index in that device's list.
struct ItemRef {
    uint32_t Device;
    uint32_t Item;
};
static_assert(sizeof(ItemRef) == 8, "a row's parameter is two 32-bit words");

constexpr int row_height_px = 120;
constexpr COLORREF list_background = 0x7F7F7F, list_text = 0xFFFFFF;
constexpr int thumb_width_px = 70, thumb_height_px = 90;
constexpr UINT missing_thumbnail_bitmap = 118;
constexpr int page_email = 154, page_folder = 153;
constexpr int pair_delete = 0, pair_deliver = 1;
// The bottom buttons of the delivery pages, and the list's accelerator commands.
constexpr int id_email_delete_scans = 1162, id_email_send = 1164, id_folder_delete_scans = 1150,
              id_folder_copy = 1032;
constexpr WORD command_select_all = 40001, command_delete = 40008;
// Accelerator table 122 (Ctrl+A, Delete), a new table the caller destroys.
HACCEL CreateProgramAccelerators();

// Dots per inch of a resolution code; 0 for a code outside the table.
int ResolutionDpi(int32_t code);
// The value texts of a job's settings (empty for a value without a text).
std::u16string ColourModeText(int32_t v);
std::u16string OriginalTypeText(int32_t v);
std::u16string SidesText(int32_t v);
std::u16string FileFormatText(int32_t v);
std::u16string OriginalSizeText(int32_t v);
// The text a row is drawn with and its tip, as the list shows them (at most 259 units).
std::u16string RowTextOf(const WCHAR* name, const ItemInfo& info);
std::u16string TipTextOf(const ItemInfo& info);

class JobList {
public:
    // The one list of the process, made on first request; Destroy ends it (after its
    // worker) and frees the refs, the list view and its image list.
    static JobList* Instance();
    static JobList* Existing();
    static void Destroy();

    JobList();
    ~JobList();
    JobList(const JobList&) = delete;
    JobList& operator=(const JobList&) = delete;

    // The sheet and its pages: the worker refills only while a sheet window is set.
    void SetSheetWindow(HWND sheet) { sheet_.store(sheet); }
    // Bitmap 118 of the resource library, the stand-in for a missing thumbnail (borrowed;
    // null: a grey 70 x 90 bitmap of the program's own).
    void SetResourceLibrary(HMODULE module) { resources_ = module; }

    // Makes the list (or, when it exists, moves it onto parent) and sets it up afresh,
    // its rows gone; 1 on success.
    int CreateJobListView(HWND parent);
    // Moves the list, rows and selection kept, onto the delivery page that becomes active
    // (made there when there is none yet); 1 on success.
    int MoveJobListView(HWND page);
    // Starts a refill on a new thread; the thread's handle, or null.
    HANDLE RefreshJobList();
    // Waits for the running refill, if any, to end.
    void WaitForWorker();
    HRESULT TakeJobProcessingMarker();
    // The marker event (null until taken); its user closes it with ReleaseJobProcessingMarker.
    HANDLE job_processing_marker();
    void ReleaseJobProcessingMarker();
    int FillJobList();
    // Adds a row (the bitmap is taken and deleted) and, with sort, re-sorts the list.
    void AddJobListItem(HBITMAP bitmap, const WCHAR* name, const ItemRef* ref, bool sort = true);
    // Draws row into text (the row's drawn text); 1 when drawn.
    int DrawJobListItem(int row, std::u16string* text);
    // The same for an owner-draw request: only this list's draw-entire or selection
    // requests for a real row draw.
    int DrawJobListItem(const DRAWITEMSTRUCT* request, std::u16string* text);
    void GetJobInfoTip(int row, WCHAR* buffer, size_t size);
    // Opens the row's scan (a copy in the run's private folder) with its program, or
    // offers the choice of one; 1 when the shell took it.
    int OpenJobItem(int row);
    // 1 when every selected item was deleted or the user said no; 0 on any failure, the
    // rows of items that could not be deleted kept.
    int DeleteSelectedItems(int* remaining);
    int GetSelectedCount();
    int GetSelectedItemName(WCHAR* buffer);
    // Both delivery pages' buttons of a pair (the pages are the destinations' windows).
    // Off the user-interface thread (the one that made the list view) the pages' controls
    // are left to RunPendingUi; the state is kept at once.
    void EnablePageButtons(int pair, bool on);
    // The active delivery page's destination updates its example line for the selection;
    // its result, or 1 without one. Off the user-interface thread it waits for RunPendingUi.
    int UpdateExampleForSelection();
    // On the user-interface thread: what a refill left for it (the pages' buttons as the
    // state says, the example line). The pages run it when they handle their messages.
    void RunPendingUi();
    // The busy cursor (a refill: application starting; else wait) or the arrow on the sheet,
    // the delivery pages and the list, then the mouse set where it is so that it shows.
    void SetBusyCursor(bool on);
    void set_busy(bool busy) { busy_.store(busy); }
    // Grows the page's two bottom buttons so that a label of label_length characters fits.
    void SizeBottomButtons(HWND page, int dialog, int label_length);
    // Accelerator table 122 (Ctrl+A, Delete), loaded at the first list setup; null before.
    HACCEL accelerators() const { return accelerators_; }
    // What a delivery page does with a message of its list (a notification, the owner-draw
    // requests, the accelerator commands): *handled says whether it was one; the result is
    // the message's answer.
    LRESULT HandleListMessage(HWND page, UINT message, WPARAM wparam, LPARAM lparam, bool* handled);
    bool ButtonEnabled(int page, int pair) const;
    // Moves the single selection up (-1) or down (1).
    void MoveSelection(int step);
    void SelectAll();
    void FreeItemRefs();

    HWND list_view() const { return list_; }
    bool job_list_empty() const { return empty_.load(); }
    void set_job_list_empty(bool v) { empty_.store(v); }
    // The sheet state's mark that the user deleted items (its ITEM DELETED events then do
    // not refresh); read and cleared by the event dispatch.
    bool TakeUserDeletedMark() { return user_deleted_.exchange(false); }
    void MarkUserDeleted() { user_deleted_.store(true); }
    const ItemRef* RefOfRow(int row);

private:
    struct WorkerStart {
        JobList* list;
        WCHAR identity[256];
    };
    static DWORD worker_entry(void*);
    void JobListWorker();
    int SetUpList();
    HBITMAP MissingThumbnail();

    std::atomic<HWND> sheet_{nullptr};
    HMODULE resources_ = nullptr;
    HWND list_ = nullptr;
    HIMAGELIST images_ = nullptr;
    std::vector<std::unique_ptr<ItemRef>> refs_;
    DWORD total_ = 0;
    std::atomic<bool> empty_{true}, user_deleted_{false}, busy_{false}, ui_pending_{false};
    HACCEL accelerators_ = nullptr;
    std::thread::id ui_thread_;
    bool on_ui_thread() const { return ui_thread_ == std::thread::id() || ui_thread_ == std::this_thread::get_id(); }
    void ApplyPageButtons();
    bool buttons_[2][2] = {};  // [page 154, page 153][delete, deliver]
    mutable std::mutex buttons_lock_;
    std::mutex start_lock_;   // guards the marker
    std::mutex run_lock_;     // held by a refill for its whole run
    std::mutex thread_lock_;  // guards worker_
    HANDLE marker_ = nullptr;
    HANDLE worker_ = nullptr;
};

}  // namespace briskscanui

#endif
