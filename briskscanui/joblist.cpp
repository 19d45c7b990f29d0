// The received-jobs list and its refill worker (joblist.h). The list view is the layer's
// model, which keeps its own lock, so the worker fills it directly while the
// user-interface thread reads it; refills are kept apart by the run lock.
#include "joblist.h"

#include <cstdio>

#include "destination.h"
#include "itemtime.h"
#include "progstrings.h"

namespace briskscanui {

namespace {

// Guards the pointer below, not the object it points to.
std::mutex instance_lock;
std::unique_ptr<JobList> instance;

// Widens byte for byte, which is enough for the digits and sign that num produces.
std::u16string u16_of(const char* s) {
    std::u16string out;
    while (*s) out.push_back(char16_t(uint8_t(*s++)));
    return out;
}

std::u16string text_of(UINT id) { return LoadProgramString(id); }

// Time lookup for the sort: ref is the row's ItemRef, and null stands for an item whose time
// cannot be had.
const WORD* time_of(LPARAM ref, void*) {
    DeviceConnection* c = DeviceConnection::Existing();
    const auto* r = reinterpret_cast<const ItemRef*>(ref);
    const WORD* t = nullptr;
    if (c == nullptr || r == nullptr || FAILED(c->GetItemTime(r->Item, r->Device, &t))) return nullptr;
    return t;
}

int compare_rows(LPARAM a, LPARAM b, LPARAM) { return sticlient::CompareItemsByTime(a, b, time_of, nullptr); }

std::u16string cut_to(std::u16string s, size_t max_units) {
    if (s.size() > max_units) s.resize(max_units);
    return s;
}

std::u16string num(int v) {
    // The longest int, -2147483648, needs 12 bytes with its terminator.
    char b[16];
    std::snprintf(b, sizeof b, "%d", v);
    return u16_of(b);
}

// The dialog number of a delivery page: the page of a destination, else the window's own.
int delivery_page_dialog(HWND page) {
    // Comparing with the destinations' own windows comes first; the dialog id of the window is the
    // fallback for a page that no destination has registered.
    for (int kind : {DESTINATION_EMAIL, DESTINATION_FOLDER})
        if (const CDestination* d = GetDestination(kind); d != nullptr && page != nullptr && d->page_window() == page)
            return kind == DESTINATION_EMAIL ? page_email : page_folder;
    return BpWindowDialogId(page);
}

}  // namespace

int ResolutionDpi(int32_t code) {
    // Indexed by the device's resolution code, which is not in order of size: code 4 gives 600,
    // code 5 gives 150. An unknown code gives 0.
    static constexpr int dpi[] = {100, 200, 300, 400, 600, 150, 72};
    return code >= 0 && code < 7 ? dpi[code] : 0;
}

// Modes 0 and 2 share one text; a mode without a text gives an empty string.
std::u16string ColourModeText(int32_t v) { return v == 0 || v == 2 ? text_of(26) : v == 3 ? text_of(25) : u""; }

std::u16string OriginalTypeText(int32_t v) {
    static constexpr UINT ids[] = {60, 61, 62, 119};
    return v >= 0 && v < 4 ? text_of(ids[v]) : u"";
}

std::u16string SidesText(int32_t v) { return v == 0 ? text_of(63) : v == 1 ? text_of(64) : u""; }

std::u16string FileFormatText(int32_t v) {
    // Ids follow the format codes, not their own order: code 4 (GIF) is string 70 and code 5 (BMP)
    // is string 69.
    static constexpr UINT ids[] = {65, 66, 67, 68, 70, 69};
    return v >= 0 && v < 6 ? text_of(ids[v]) : u"";
}

std::u16string OriginalSizeText(int32_t v) {
    // 0 where the size has no text (19).
    static constexpr UINT ids[] = {38, 147, 147, 39, 39, 46, 47, 30, 41, 41, 42, 42, 30, 45, 45, 54, 54, 55, 55, 0,
                                   170, 172, 172};
    // The range is checked before the table is read. Code 20 gives string 170, while 19 and codes
    // outside 0 to 22 give an empty text.
    return v >= 0 && v < 23 && ids[v] != 0 ? text_of(ids[v]) : u"";
}

// Text of a drawn row: name, resolution and size on lines of their own. Resolution code 2 with
// SizeKB 120 gives "300x300" and "120K" after their labels. The cut at 259 units leaves room for a
// terminator in a 260-unit buffer, and takes from the end, so a very long name costs the later
// lines.
std::u16string RowTextOf(const WCHAR* name, const ItemInfo& info) {
    const std::u16string dpi = num(ResolutionDpi(info.Resolution));
    return cut_to(std::u16string(name ? name : u"") + u"\r\n" + text_of(80) + u" " + dpi + u"x" + dpi + u"\r\n" +
                      text_of(137) + u": " + num(info.SizeKB) + u"K\r\n ",
                  259);
}

std::u16string TipTextOf(const ItemInfo& info) {
    // in starts each setting on a new indented line under the heading, string 20.
    const std::u16string in = u"\r\n     ", dpi = num(ResolutionDpi(info.Resolution));
    return text_of(20) + in + text_of(25) + u"/" + text_of(140) + u": " + ColourModeText(info.ColorMode) + in +
           text_of(118) + u" " + OriginalTypeText(info.OriginalType) + in + text_of(27) + u" " +
           SidesText(info.Sides) + in + text_of(78) + u" " + FileFormatText(info.FileFormat) + in + text_of(79) +
           u" " + OriginalSizeText(info.OriginalSize) + in + text_of(80) + u" " + dpi + u"x" + dpi + in +
           text_of(137) + u": " + num(info.SizeKB) + u"K";
}

// Creation happens under the lock, so two threads asking at the same time get the same object.
JobList* JobList::Instance() {
    std::lock_guard<std::mutex> hold(instance_lock);
    if (!instance) instance = std::make_unique<JobList>();
    return instance.get();
}

// Null before the first Instance call and after Destroy; callers that must not bring the list to
// life use this one.
JobList* JobList::Existing() {
    std::lock_guard<std::mutex> hold(instance_lock);
    return instance.get();
}

// The pointer is moved out under the lock but the object is destroyed after the lock is released.
// The destructor waits for the worker, and a thread asking for the instance meanwhile gets null
// instead of blocking.
void JobList::Destroy() {
    std::unique_ptr<JobList> gone;
    {
        std::lock_guard<std::mutex> hold(instance_lock);
        gone = std::move(instance);
    }
}

JobList::JobList() = default;

JobList::~JobList() {
    // Must come first, because the worker uses the list view, the image list and the marker that
    // are torn down below.
    WaitForWorker();
    BpDestroyListView(list_);
    ImageList_Destroy(images_);
    DestroyAcceleratorTable(accelerators_);
    ReleaseJobProcessingMarker();
}

// Makes the list view or moves the existing one to parent, then empties it through SetUpList; a
// refill has to follow for rows to appear. The first caller's thread becomes the one allowed to
// touch the pages' controls.
int JobList::CreateJobListView(HWND parent) {
    // The worker starts after this, so it reads the id without a race.
    if (ui_thread_ == std::thread::id()) ui_thread_ = std::this_thread::get_id();
    if (list_ == nullptr) list_ = BpCreateListView(parent);
    else BpListViewSetParent(list_, parent);  // the page it stood on may have gone with its sheet
    if (list_ == nullptr) return 0;
    return SetUpList();
}

// Unlike CreateJobListView, this keeps the rows when the list already exists.
int JobList::MoveJobListView(HWND page) {
    if (list_ == nullptr) return CreateJobListView(page);
    return BpListViewSetParent(list_, page) ? 1 : 0;
}

// Keys translated with this table arrive as WM_COMMAND with a high word of 1, which
// HandleListMessage looks for. The caller owns the table.
HACCEL CreateProgramAccelerators() {
    // Table 122 as the program's own resources hold it.
    static constexpr ACCEL table_122[] = {{FVIRTKEY | FCONTROL, 'A', command_select_all},
                                          {FVIRTKEY, VK_DELETE, command_delete}};
    return CreateAcceleratorTableW(table_122, 2);
}

// Brings the list to an empty, usable state and can be called again at any refill: image list and
// accelerators are made once and reused, while images and rows are cleared each time. Returns 0
// when one of them cannot be made.
int JobList::SetUpList() {
    if (images_ == nullptr) images_ = ImageList_Create(thumb_width_px, thumb_height_px, ILC_COLOR24, 20, 1);
    if (images_ == nullptr) return 0;
    BpListViewSetImageList(list_, images_);
    ImageList_RemoveAll(images_);
    ImageList_SetIconSize(images_, thumb_width_px, thumb_height_px);
    BpListViewDeleteAll(list_);
    if (accelerators_ == nullptr) {
        accelerators_ = CreateProgramAccelerators();
        if (accelerators_ == nullptr) return 0;
    }
    return 1;
}

// Starts a worker that refills the list and returns its handle, or null when no thread could be
// started. The handle stays with the JobList, which closes it at a later refresh or wait, so the
// caller must not close it.
HANDLE JobList::RefreshJobList() {
    // This lock stays held while waiting for an older worker, here and in WaitForWorker, so code
    // running on the worker must not take it or call these two methods.
    std::lock_guard<std::mutex> hold(thread_lock_);
    // A worker that ended is done with its handle; only the newest is kept.
    if (worker_ != nullptr && WaitForSingleObject(worker_, 0) == WAIT_OBJECT_0) {
        CloseHandle(worker_);
        worker_ = nullptr;
    }
    // The worker acts as the user the program runs as, as every thread of a process does.
    auto start = std::make_unique<WorkerStart>();
    start->list = this;
    DWORD len = DWORD(sizeof start->identity / sizeof start->identity[0]);
    // An empty identity tells worker_entry to leave the thread's identity as it is.
    if (!BpGetThreadIdentity(start->identity, &len)) start->identity[0] = 0;
    HANDLE started = CreateThread(nullptr, 0, worker_entry, start.get(), 0, nullptr);
    if (started == nullptr) return nullptr;
    start.release();  // the thread owns it from here on
    if (worker_ != nullptr) {
        // Still running: its refill and this one are kept apart by the run lock; wait so
        // that no handle is lost.
        WaitForSingleObject(worker_, INFINITE);
        CloseHandle(worker_);
    }
    worker_ = started;
    return started;
}

// Returns once the newest worker has ended; with no worker it returns at once.
void JobList::WaitForWorker() {
    std::lock_guard<std::mutex> hold(thread_lock_);
    if (worker_ == nullptr) return;
    WaitForSingleObject(worker_, INFINITE);
    CloseHandle(worker_);
    worker_ = nullptr;
}

DWORD JobList::worker_entry(void* self) {
    // Takes over the block that RefreshJobList released, so it is freed when the worker ends.
    const std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(self));
    if (start->identity[0] != 0) BpSetThreadIdentity(start->identity);
    start->list->JobListWorker();
    return 0;
}

// Refills the list if a sheet is there to show it, and sets the job marker in either case;
// PollDeviceEvents waits for that signal before it lets the next job in.
void JobList::JobListWorker() {
    std::lock_guard<std::mutex> run(run_lock_);
    if (sheet_.load() != nullptr) {
        // Set before the cursor call, which reads it to choose the working-in-background cursor
        // over the plain wait cursor.
        busy_.store(true);
        SetBusyCursor(true);
        FillJobList();
        busy_.store(false);
        SetBusyCursor(false);
    }
    // Held across test and SetEvent, so that ReleaseJobProcessingMarker cannot close the handle in
    // between.
    std::lock_guard<std::mutex> start(start_lock_);
    if (marker_ != nullptr) SetEvent(marker_);
}

// Claims the job processing: 0 when the marker was made for this caller, 1 when a job already
// holds it, E_FAIL when the event could not be made. The claim lasts until
// ReleaseJobProcessingMarker.
HRESULT JobList::TakeJobProcessingMarker() {
    std::lock_guard<std::mutex> hold(start_lock_);
    if (marker_ != nullptr) return 1;
    // "JobProcessStarted" is only ever used inside this process, and the layer names no
    // events, so the marker is this process's unnamed event.
    marker_ = CreateEventW(nullptr, 0, 0, nullptr);
    return marker_ != nullptr ? 0 : E_FAIL;
}

// The handle is borrowed and becomes invalid with ReleaseJobProcessingMarker.
HANDLE JobList::job_processing_marker() {
    std::lock_guard<std::mutex> hold(start_lock_);
    return marker_;
}

void JobList::ReleaseJobProcessingMarker() {
    std::lock_guard<std::mutex> hold(start_lock_);
    if (marker_ != nullptr) CloseHandle(marker_);
    // Null marks the processing as free again and makes a second release do nothing.
    marker_ = nullptr;
}

HBITMAP JobList::MissingThumbnail() {
    // The resource library's bitmap 118 has no loader in this layer: a mid-grey image of
    // the thumbnail's size stands in.
    std::vector<uint8_t> rows(size_t((thumb_width_px * 24 + 31) / 32 * 4) * thumb_height_px, 0xC0);
    return CreateBitmap(thumb_width_px, thumb_height_px, 1, 24, rows.data());
}

// The worker's refill: clears the list, asks the connection for item counts per device, adds a row
// for each image, then sorts once and selects the first row. Returns 0 when it stopped early.
int JobList::FillJobList() {
    DeviceConnection* c = DeviceConnection::Existing();
    if (c == nullptr || list_ == nullptr) return 0;
    // Rows first, then their refs: no row ever points at a freed ref.
    if (!SetUpList()) return 0;
    FreeItemRefs();
    std::vector<std::pair<DWORD, DWORD>> pairs;
    DWORD devices = 0, total = 0;
    if (FAILED(c->GetItemLists(&pairs, &devices, &total)) || pairs.empty()) return 0;
    total_ = total;
    // The rows keep raw pointers to the refs. Each ref is allocated on its own, so those pointers
    // would stay good even if the vector had to grow.
    refs_.reserve(total);
    for (const auto& [device, count] : pairs) {
        // The device is made current before its thumbnails are fetched.
        if (FAILED(c->SelectDevice(device))) {
            BpListViewSortRows(list_, compare_rows, 1);  // the rows made so far stay, in order
            return 0;
        }
        for (DWORD i = 0; i < count; ++i) {
            HBITMAP bitmap = nullptr;
            WCHAR name[text_chars] = {};
            DWORD not_image = 0;
            const HRESULT hr = c->GetItemThumbnail(i, device, &bitmap, name, &not_image);
            if (hr == S_FALSE) continue;  // no image file: not listed
            if (FAILED(hr) || bitmap == nullptr) {
                if (bitmap != nullptr) DeleteObject(bitmap);
                bitmap = MissingThumbnail();
            }
            // The ref keeps the item's index on its device, not a row number: skipped files leave
            // gaps in the indexes, and sorting moves the rows.
            refs_.push_back(std::make_unique<ItemRef>(ItemRef{device, i}));
            AddJobListItem(bitmap, name, refs_.back().get(), false);
            empty_.store(false);
        }
    }
    // One sort for the whole refill: sorting after every insertion costs n sorts of a
    // growing list, each asking the connection for two times per comparison.
    BpListViewSortRows(list_, compare_rows, 1);
    // On the worker the calls below just record the button state and the example update;
    // RunPendingUi applies them on the user-interface thread.
    const bool on = !empty_.load();
    EnablePageButtons(pair_delete, on);
    EnablePageButtons(pair_deliver, on);
    BpListViewSelect(list_, 0, 1);
    UpdateExampleForSelection();
    return 1;
}

// Scales the bitmap to thumbnail size, adds it to the image list and inserts a row that points to
// ref. The bitmap is used up by this call, so the caller must not use it again, and ref must
// outlive the row.
void JobList::AddJobListItem(HBITMAP bitmap, const WCHAR* name, const ItemRef* ref, bool sort) {
    BITMAP bm{};
    if (bitmap == nullptr || GetObjectW(bitmap, sizeof bm, &bm) != int(sizeof bm)) return;
    HBITMAP small = BpStretchBitmap(bitmap, thumb_width_px, thumb_height_px);
    DeleteObject(bitmap);
    // With no scaled bitmap the row is still inserted, with image index -1.
    const int image = small != nullptr ? ImageList_Add(images_, small, nullptr) : -1;
    // Inserted at the top, so without the sort the rows stand in reverse order of insertion.
    BpListViewInsertRow(list_, 0, name, image, reinterpret_cast<LPARAM>(ref));
    if (sort) BpListViewSortRows(list_, compare_rows, 1);
    // ImageList_Add copies the pixels, so the scaled bitmap is no longer needed.
    if (small != nullptr) DeleteObject(small);
}

// Null when the row does not exist. The pointer is good until FreeItemRefs runs at the next
// refill.
const ItemRef* JobList::RefOfRow(int row) {
    LPARAM p = 0;
    if (!BpListViewGetRow(list_, row, nullptr, 0, nullptr, &p, nullptr)) return nullptr;
    return reinterpret_cast<const ItemRef*>(p);
}

// Builds the text from the connection's current item data and not from what the row stores;
// returns 0 when name or settings cannot be read.
int JobList::DrawJobListItem(int row, std::u16string* text) {
    DeviceConnection* c = DeviceConnection::Existing();
    const ItemRef* r = RefOfRow(row);
    if (c == nullptr || r == nullptr || text == nullptr) return 0;
    WCHAR name[text_chars] = {};
    ItemInfo info{};
    if (FAILED(c->GetItemName(r->Item, r->Device, name)) || FAILED(c->GetItemInfo(r->Item, r->Device, &info)))
        return 0;
    *text = RowTextOf(name, info);
    return 1;
}

int JobList::DrawJobListItem(const DRAWITEMSTRUCT* d, std::u16string* text) {
    // Requests for another control, for no item, or for a mere focus change are turned down.
    if (d == nullptr || d->CtlType != ODT_LISTVIEW || d->hwndItem != list_ || d->itemID == UINT(-1) ||
        (d->itemAction & (ODA_DRAWENTIRE | ODA_SELECT)) == 0)
        return 0;
    const int row = int(d->itemID);
    int image = -1;
    UINT state = 0;
    if (!BpListViewGetRow(list_, row, nullptr, 0, &image, nullptr, &state) || !DrawJobListItem(row, text)) return 0;
    // The row on the request's device context: the list's grey, the thumbnail (a quarter
    // of the highlight over it when selected), the text lines beside it in white.
    HDC dc = d->hDC;
    SetBkColor(dc, list_background);
    SetTextColor(dc, list_text);
    SetDCBrushColor(dc, list_background);
    const RECT whole{d->left, d->top, d->right, d->bottom};
    FillRect(dc, &whole, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
    ImageList_Draw(images_, image, dc, d->left + 15, d->top + 10,
                   ILD_TRANSPARENT | ((state & LVIS_SELECTED) != 0 ? ILD_BLEND25 : 0u));
    // The text area is 215 pixels wide and 60 high, to the right of the thumbnail that starts at
    // 15.
    RECT lines{d->left + 95, d->top + 10, d->left + 310, d->top + 70};
    DrawTextW(dc, text->c_str(), -1, &lines, DT_LEFT | DT_TOP);
    return 1;
}

// The buffer is left as it was when the row or its settings cannot be had.
void JobList::GetJobInfoTip(int row, WCHAR* buffer, size_t size) {
    DeviceConnection* c = DeviceConnection::Existing();
    const ItemRef* r = RefOfRow(row);
    ItemInfo info{};
    if (c == nullptr || r == nullptr || buffer == nullptr || size == 0 ||
        FAILED(c->GetItemInfo(r->Item, r->Device, &info)))
        return;
    BpWcsCopy(buffer, size, TipTextOf(info).c_str());
}

// Fetches the item's file from the device, writes it to the run's private folder and opens that
// copy, so the item on the device is not touched.
int JobList::OpenJobItem(int row) {
    DeviceConnection* c = DeviceConnection::Existing();
    const ItemRef* r = RefOfRow(row);
    if (c == nullptr || r == nullptr) return 0;
    void* data = nullptr;
    DWORD size = 0;
    WCHAR name[text_chars] = {}, path[text_chars] = {};
    if (FAILED(c->GetItemData(r->Item, r->Device, &data, &size))) return 0;
    const bool written = SUCCEEDED(c->GetItemName(r->Item, r->Device, name)) && c->WriteTempFile(name, path, data, size);
    // The data block belongs to this method and is freed whether or not the write succeeded.
    GlobalFree(data);
    if (!written) return 0;
    // A file type without an associated program gets the choice of one.
    return BpShellOpen(sheet_.load(), u"open", path) || BpShellOpen(sheet_.load(), u"openas", path) ? 1 : 0;
}

// Asks for confirmation, then deletes the selected items one by one. Returns 0 when a deletion
// failed, although the others are still carried out; remaining receives the rows left.
int JobList::DeleteSelectedItems(int* remaining) {
    if (MessageBoxW(sheet_.load(), text_of(85).c_str(), text_of(18).c_str(), MB_YESNO | MB_ICONQUESTION) != IDYES) {
        // A refusal reports one row left whatever the real count, so the caller does not take the
        // list for emptied.
        if (remaining) *remaining = 1;
        return 1;
    }
    DeviceConnection* c = DeviceConnection::Existing();
    if (c == nullptr || list_ == nullptr) return 0;
    int result = 1, n = BpListViewRowCount(list_), deletions = 0;
    // Rows whose item could not be deleted stay, and the search goes on past them.
    int after = -1;
    for (int row; (row = BpListViewNextSelected(list_, after)) != -1;) {
        ++deletions;
        const ItemRef* r = RefOfRow(row);
        // Tells the device where this deletion stands in the run. With three rows, all selected, n
        // is 3, 2, 1 and position 0, 2, 1: first, following, last one left. Here first_of_run
        // stays 0; it is 1 when the list held a single row from the start.
        const int position = n == 1 ? 1 : deletions == 1 ? 0 : 2;
        const int first_of_run = n == 1 && deletions == 1 ? 1 : 0;
        if (r == nullptr || FAILED(c->DeleteItem(r->Item, r->Device, position, first_of_run))) {
            result = 0;
            after = row;
            continue;
        }
        // Tells HandleItemDeleted that the device's coming deletion event is the user's own, so
        // the list is not refilled for it.
        MarkUserDeleted();
        BpListViewDeleteRow(list_, row);
        n = BpListViewRowCount(list_);
        // The rows below move up by one, so the search must look at this number again: with rows 2
        // and 3 selected, deleting 2 puts the old 3 at 2, and a search after 1 finds it.
        after = row - 1;
    }
    if (BpListViewRowCount(list_) == 0) {
        empty_.store(true);
        EnablePageButtons(pair_delete, false);
        EnablePageButtons(pair_deliver, false);
    } else {
        // Row -1 addresses all rows: the whole selection is cleared before the first row is
        // selected.
        BpListViewSelect(list_, -1, 0);
        BpListViewSelect(list_, 0, 1);
    }
    if (remaining) *remaining = BpListViewRowCount(list_);
    return result;
}

int JobList::GetSelectedCount() { return BpListViewSelectedCount(list_); }

// Gives the name of the first selected row. With nothing selected it returns 1 and leaves the
// buffer alone, so the caller must have initialised it.
int JobList::GetSelectedItemName(WCHAR* buffer) {
    DeviceConnection* c = DeviceConnection::Existing();
    if (c == nullptr || buffer == nullptr) return 0;
    const int row = BpListViewNextSelected(list_, -1);
    if (row == -1) return 1;
    const ItemRef* r = RefOfRow(row);
    return r != nullptr && SUCCEEDED(c->GetItemName(r->Item, r->Device, buffer)) ? 1 : 0;
}

// Sets one pair of buttons on both delivery pages. The state is recorded first and reaches the
// controls at once on the user-interface thread, otherwise through RunPendingUi.
void JobList::EnablePageButtons(int pair, bool on) {
    if (pair != pair_delete && pair != pair_deliver) return;
    {
        std::lock_guard<std::mutex> hold(buttons_lock_);
        buttons_[0][pair] = buttons_[1][pair] = on;
    }
    // The pages' controls belong to the user-interface thread.
    if (on_ui_thread()) ApplyPageButtons();
    else ui_pending_.store(true);
}

void JobList::ApplyPageButtons() {
    bool state[2][2];
    {
        std::lock_guard<std::mutex> hold(buttons_lock_);
        // Copied under the lock and applied after it, so the lock is not held during calls into
        // the windows.
        std::copy(&buttons_[0][0], &buttons_[0][0] + 4, &state[0][0]);
    }
    struct PageButtons {
        int kind, deletes, delivers;
    };
    // The order must match the first index of buttons_: 0 is the e-mail page, 1 the folder page.
    static constexpr PageButtons pages[] = {{DESTINATION_EMAIL, id_email_delete_scans, id_email_send},
                                            {DESTINATION_FOLDER, id_folder_delete_scans, id_folder_copy}};
    for (int p = 0; p < 2; ++p) {
        const CDestination* d = GetDestination(pages[p].kind);
        const HWND page = d != nullptr ? d->page_window() : nullptr;
        // A page not yet created is skipped; its state stays in buttons_ for a later call.
        if (page == nullptr) continue;
        BpEnableItem(page, pages[p].deletes, state[p][pair_delete] ? 1 : 0);
        BpEnableItem(page, pages[p].delivers, state[p][pair_deliver] ? 1 : 0);
    }
}

// Has the visible delivery page rebuild its example from the selection. Off the user-interface
// thread it just notes the request and reports success; a page that is no delivery page has
// nothing to update.
int JobList::UpdateExampleForSelection() {
    if (!on_ui_thread()) {
        ui_pending_.store(true);
        return 1;
    }
    UINT index = 0;
    const HWND page = BpSheetCurrentPage(sheet_.load(), &index);
    const int dialog = page != nullptr ? BpWindowDialogId(page) : 0;
    const int kind = dialog == page_email ? DESTINATION_EMAIL : dialog == page_folder ? DESTINATION_FOLDER : -1;
    if (kind == -1) return 1;
    const int count = GetSelectedCount();
    WCHAR name[text_chars] = {};
    // A name is passed on for exactly one selected item; for none or several it stays empty and
    // the count tells the page which case it is.
    if (count == 1 && !GetSelectedItemName(name)) name[0] = 0;
    CDestination* d = GetOrCreateDestination(kind);
    return d != nullptr && d->UpdateExample(name, u"", count, false) ? 1 : 0;
}

void JobList::RunPendingUi() {
    // The flag is cleared before the work, so a request that the worker raises meanwhile is kept
    // for the next call. Off the user-interface thread the flag is not touched.
    if (!on_ui_thread() || !ui_pending_.exchange(false)) return;
    ApplyPageButtons();
    UpdateExampleForSelection();
}

void JobList::SetBusyCursor(bool on) {
    const HWND sheet = sheet_.load();
    if (sheet == nullptr) return;
    const HCURSOR cursor = LoadCursorW(nullptr, !on ? IDC_ARROW : busy_.load() ? IDC_APPSTARTING : IDC_WAIT);
    // The delivery pages are the ones that show the list; their windows are known without
    // the sheet's page models, which belong to the user-interface thread.
    BpSetClassCursor(sheet, cursor);
    for (int kind : {DESTINATION_EMAIL, DESTINATION_FOLDER})
        if (const CDestination* d = GetDestination(kind); d != nullptr && d->page_window() != nullptr)
            BpSetClassCursor(d->page_window(), cursor);
    if (list_ != nullptr) BpSetClassCursor(list_, cursor);
    POINT at{};
    // Moving the pointer to where it already is makes Windows choose the cursor again, so the
    // change shows without the user moving the mouse.
    if (GetCursorPos(&at)) SetCursorPos(at.x, at.y);
}

// Makes a page's two bottom buttons tall enough for a label that wraps. With 40 characters of
// average width 6 the label needs 240; a button 100 wide takes (240 + 99) / 100 = 3 lines, and at
// line height 13 a button 20 high grows to 39.
void JobList::SizeBottomButtons(HWND page, int dialog, int label_length) {
    LONG average = 0, height = 0;
    if (page == nullptr || label_length <= 0 || !BpGetDialogFontMetrics(page, &average, &height)) return;
    const int* ids = nullptr;
    static constexpr int folder_ids[] = {id_folder_delete_scans, id_folder_copy};
    static constexpr int email_ids[] = {id_email_delete_scans, id_email_send};
    if (dialog == page_folder) ids = folder_ids;
    else if (dialog == page_email) ids = email_ids;
    else return;
    // 64-bit, so that a long label cannot overflow the product.
    const int64_t needed = int64_t(label_length) * average;
    for (int i = 0; i < 2; ++i) {
        RECT r{};
        if (!BpGetItemRect(page, ids[i], &r)) continue;
        const int64_t width = int64_t(r.right) - r.left, current = int64_t(r.bottom) - r.top;
        if (width <= 0) continue;  // a button of no width holds no line
        const int64_t lines = (needed + width - 1) / width;
        // A button already tall enough keeps its height; growth goes downwards, as the top edge
        // stays.
        const int64_t grown = std::max<int64_t>(current, lines * height);
        BpSetItemRect(page, ids[i], RECT{r.left, r.top, r.right, LONG(r.top + grown)});
    }
}

// The delivery pages' entry for messages about the list. handled becomes true for messages dealt
// with here, whose return value is then the answer; for the rest it stays false and the page goes
// on with its own handling.
LRESULT JobList::HandleListMessage(HWND page, UINT message, WPARAM wparam, LPARAM lparam, bool* handled) {
    bool dummy = false;
    bool& done = handled != nullptr ? *handled : dummy;
    done = false;
    if (message == WM_MEASUREITEM) {
        auto* m = reinterpret_cast<MEASUREITEMSTRUCT*>(lparam);
        if (m == nullptr || m->CtlType != ODT_LISTVIEW) return 0;
        m->itemHeight = row_height_px;
        done = true;
        return 1;
    }
    if (message == WM_DRAWITEM) {
        const auto* d = reinterpret_cast<const DRAWITEMSTRUCT*>(lparam);
        if (d == nullptr || d->hwndItem != list_) return 0;
        done = true;
        std::u16string text;
        return DrawJobListItem(d, &text);
    }
    // A high word of 1 marks a command that came from the accelerator table.
    if (message == WM_COMMAND && (wparam >> 16) == 1) {
        const WORD command = WORD(wparam & 0xFFFF);
        if (command == command_select_all) {
            SelectAll();
            done = true;
            return UpdateExampleForSelection();
        }
        if (command == command_delete) {
            int remaining = 0;
            done = true;
            return DeleteSelectedItems(&remaining);
        }
        return 0;
    }
    if (message != WM_NOTIFY) return 0;
    const auto* h = reinterpret_cast<const BpListNotifyHeader*>(lparam);
    // The null test matters before the list exists, when a header with a null window would
    // otherwise pass as the list's own.
    if (h == nullptr || h->hwndFrom != list_ || list_ == nullptr) return 0;
    const int dialog = delivery_page_dialog(page);
    switch (h->code) {
    case NM_CLICK: {
        // A click beside the rows gives item -1 and turns off the buttons of this page; the other
        // page's recorded state is left alone.
        const bool hit = reinterpret_cast<const NMITEMACTIVATE*>(lparam)->iItem != -1;
        const int deletes = dialog == page_email ? id_email_delete_scans : id_folder_delete_scans;
        const int delivers = dialog == page_email ? id_email_send : id_folder_copy;
        if (dialog == page_email || dialog == page_folder) {
            {
                std::lock_guard<std::mutex> hold(buttons_lock_);
                buttons_[dialog == page_email ? 0 : 1][pair_delete] = hit;
                buttons_[dialog == page_email ? 0 : 1][pair_deliver] = hit;
            }
            BpEnableItem(page, deletes, hit ? 1 : 0);
            BpEnableItem(page, delivers, hit ? 1 : 0);
        }
        done = true;
        return UpdateExampleForSelection();
    }
    case NM_DBLCLK: {
        const int row = reinterpret_cast<const NMITEMACTIVATE*>(lparam)->iItem;
        done = true;
        return row != -1 ? OpenJobItem(row) : 0;
    }
    case LVN_KEYDOWN: {
        const WORD key = reinterpret_cast<const NMLVKEYDOWN*>(lparam)->wVKey;
        // Other keys stay unhandled.
        if (key != VK_UP && key != VK_DOWN) return 0;
        MoveSelection(key == VK_UP ? -1 : 1);
        done = true;
        return UpdateExampleForSelection();
    }
    case LVN_GETINFOTIPW: {
        const auto* t = reinterpret_cast<const NMLVGETINFOTIPW*>(lparam);
        if (t->pszText != nullptr && t->cchTextMax > 0) GetJobInfoTip(t->iItem, t->pszText, size_t(t->cchTextMax));
        done = true;
        return 0;
    }
    default: return 0;
    }
}

// Answers from the recorded state, which can run ahead of the controls until RunPendingUi has been
// called.
bool JobList::ButtonEnabled(int page, int pair) const {
    if ((page != page_email && page != page_folder) || (pair != pair_delete && pair != pair_deliver)) return false;
    std::lock_guard<std::mutex> hold(buttons_lock_);
    return buttons_[page == page_email ? 0 : 1][pair];
}

// Moves the selection from the first selected row by one step. At either end, or with nothing
// selected, it stays as it is: from row 0 a step of -1 gives -1 and is refused.
void JobList::MoveSelection(int step) {
    const int row = BpListViewNextSelected(list_, -1);
    const int to = row + step;
    if (row == -1 || to < 0 || to >= BpListViewRowCount(list_)) return;
    BpListViewSelect(list_, row, 0);
    BpListViewSelect(list_, to, 1);
}

void JobList::SelectAll() { BpListViewSelect(list_, -1, 1); }

// Call it after the rows have been deleted, since each row holds a raw pointer to its ref.
void JobList::FreeItemRefs() {
    refs_.clear();
    total_ = 0;
}

}  // namespace briskscanui
