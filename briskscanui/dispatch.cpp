// The devices' events, polled at every tick of the main window's timer: a finished job's
// images go straight to their template's folder or to the settings sheet; events that come
// while the walk-up dialog is open or a job is being processed wait in the pending list and
// are handled later in one batch.
#include <memory>
#include <vector>

#include "delivery.h"
#include "joblist.h"
#include "quickscan.h"

namespace briskscanui {

namespace {

// Event types as the connection's GetEventHandle expects them and as the pending list stores them.
constexpr uint32_t job_ended = 16, item_deleted = 4;
// The job list's marker while a job is being processed, borrowed: JobList closes it, so this copy
// must be set to null whenever the marker is released.
HANDLE watched_marker = nullptr;
// Set when a job's end had to be queued behind another job; deletions that follow are then queued
// too, so they are not handled ahead of it.
bool jobs_waiting = false;

WCHAR lower(WCHAR c) { return c >= u'A' && c <= u'Z' ? WCHAR(c + 32) : c; }

// A zero timeout keeps the timer tick from blocking. On an auto-reset event such as the job
// marker, a wait that succeeds also uses up the signal.
bool signalled(HANDLE h) { return h != nullptr && WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

// A device hands out the data of all its events from one queue, oldest first, so a job's
// end can sit behind an earlier deletion that was not yet read (and the other way round).
// The data are taken by kind: a job's ends in ".qsm"; what is taken for the other kind
// waits here for its own event.
struct HeldData {
    std::vector<std::u16string> jobs, deletions;
};
// Indexed by device and grown on demand in TakeEventData.
std::vector<HeldData> held;

bool is_job_name(const WCHAR* text) {
    // The length test comes first, since n - 4 would otherwise point before the start of a short
    // text.
    const size_t n = BpWcsLen(text);
    return n >= 4 && BpWcsICmp(text + n - 4, u".qsm") == 0;
}

// Gives the oldest name of the wanted kind: first from the names held back for this kind, then by
// reading the device's queue and setting aside names of the other kind. out needs 260 units and is
// empty on failure.
HRESULT TakeEventData(DeviceConnection* c, DWORD device, bool job, WCHAR* out) {
    out[0] = 0;
    // The resize must come before the two references below are bound, since growing the vector
    // would leave them dangling.
    if (held.size() <= device) held.resize(device + 1);
    auto& mine = job ? held[device].jobs : held[device].deletions;
    auto& theirs = job ? held[device].deletions : held[device].jobs;
    if (!mine.empty()) {
        BpWcsCopy(out, 260, mine.front().c_str());
        mine.erase(mine.begin());
        return S_OK;
    }
    // The bound ends the tick's work even if the device keeps handing out names of the other kind.
    for (int tries = 0; tries < 32; ++tries) {
        WCHAR text[260] = {};
        if (FAILED(c->GetLastEventData(device, text))) return E_FAIL;
        if (is_job_name(text) == job) {
            BpWcsCopy(out, 260, text);
            return S_OK;
        }
        if (theirs.size() < 32) theirs.push_back(text);
    }
    return E_FAIL;
}

// Signals that the current job is done. A later poll sees the signal and releases the marker,
// which lets the next job take it.
void set_marker() {
    if (JobList* l = JobList::Existing()) {
        if (HANDLE m = l->job_processing_marker()) SetEvent(m);
    }
}

// Handle and borrowed copy go together; a copy left behind would make the next poll wait on a
// closed handle.
void close_marker() {
    if (JobList* l = JobList::Existing()) l->ReleaseJobProcessingMarker();
    watched_marker = nullptr;
}

// With the settings open a refill is enough, and its worker sets the job marker when it ends;
// otherwise the sheet is opened.
void show_or_refresh() {
    QuickScanApp* app = QuickScanApp::Existing();
    if (HWND sheet = SettingsSheetWindow()) ShowWindow(sheet, SW_RESTORE);
    if (app != nullptr && app->settings_open()) {
        if (JobList* l = JobList::Instance()) l->RefreshJobList();
    } else if (QuickScanUi* ui = QuickScanUi::Instance()) {
        ShowSettingsSheet(ui);
    }
}

// A device's stored items, returned to the connection when it goes.
struct Items {
    DWORD device = 0;
    StoredItemList list{};
    DWORD count = 0;
    bool fetched = false;
    // A list that was not fetched is not handed back, and nothing is returned once the connection
    // is gone.
    ~Items() {
        if (fetched)
            if (DeviceConnection* c = DeviceConnection::Existing()) c->FreeDeviceItemList(device, &list);
    }
};

const StoredItem* item_at(const StoredItemList& list, DWORD i) {
    return list.items != nullptr && i < list.count ? static_cast<const StoredItem*>(list.items[i]) : nullptr;
}

// Walks the job's images: direct delivery or a need for the sheet.
void sort_job(DeviceConnection* c, const Items& items, const WCHAR* job, bool* show, bool* kept, HRESULT* last) {
    for (DWORD i = 0; i < items.count; ++i) {
        const StoredItem* item = item_at(items.list, i);
        if (item == nullptr || item->dwItemType != 2 || !ItemInJob(item->bstrItemRef, job)) continue;
        int32_t preview = 0;
        // An unreadable flag counts as 0, which sends the image to the sheet instead of delivering
        // it directly.
        if (FAILED(c->GetPreviewFlag(item, &preview))) preview = 0;
        if (preview == 1) {
            int copy = 0;
            *last = DeliverToFolder(item, items.device, &copy);
            // Delivery itself can ask for the sheet. A delivered image with the copy flag set is
            // reported through kept, which also brings up or refreshes the list.
            if (*last == delivery_to_preview) *show = true;
            else if (SUCCEEDED(*last) && copy) *kept = true;
        } else {
            *show = true;
        }
    }
}

}  // namespace

// True when the item's folder ends in the job's name as whole path parts, ignoring ASCII case. For
// item "Root\Scan\a.qsm\1.jpg" and job "a.qsm" the folder has 15 units and the job 5, so the
// comparison starts at 10, just after a backslash, and matches.
bool ItemInJob(const WCHAR* item_ref, const WCHAR* job_name) {
    if (item_ref == nullptr || job_name == nullptr || job_name[0] == 0) return false;
    std::u16string folder(item_ref);
    const size_t cut = folder.find_last_of(u'\\');
    if (cut == std::u16string::npos) return false;
    folder.resize(cut);
    std::u16string job(job_name);
    while (!job.empty() && job.back() == u'\\') job.pop_back();
    // An empty job would match any folder, and a job longer than the folder would make the
    // unsigned subtraction below wrap.
    if (job.empty() || job.size() > folder.size()) return false;
    const size_t start = folder.size() - job.size();
    // Without this, job "1.qsm" would also claim the folder "11.qsm": start is 1 and the unit
    // before it is '1', not a backslash.
    if (start > 0 && folder[start - 1] != u'\\') return false;
    for (size_t i = 0; i < job.size(); ++i)
        if (lower(folder[start + i]) != lower(job[i])) return false;
    return true;
}

// Forgets the marker without closing it, since the handle belongs to the job list.
void ResetDispatch() {
    held.clear();
    watched_marker = nullptr;
    jobs_waiting = false;
}

// Takes the event's name now, so the pending entry carries it until the batch runs. If no name can
// be had the entry is stored with an empty one, which for a job's end matches no item in
// ItemInJob.
HRESULT QueueDeviceEvent(DWORD device, uint32_t type) {
    QuickScanApp* app = QuickScanApp::Existing();
    DeviceConnection* c = DeviceConnection::Existing();
    if (app == nullptr || c == nullptr) return E_FAIL;
    WCHAR data[260] = {};
    if (FAILED(TakeEventData(c, device, type == job_ended, data))) data[0] = 0;
    return app->pending().Append(device, type, data);
}

// Runs after the poll has taken the job marker. Past the first check, each way out either sets the
// marker or goes through show_or_refresh, so that the marker can be released later. Returns the
// last direct delivery's result, or 1 when there was none.
HRESULT HandleJobEnded(DWORD device) {
    DeviceConnection* c = DeviceConnection::Existing();
    if (QuickScanUi::Existing() == nullptr || c == nullptr) return 0;
    auto items = std::make_unique<Items>();
    items->device = device;
    if (FAILED(c->GetDeviceItemList(device, &items->list, &items->count))) {
        set_marker();
        return E_FAIL;
    }
    items->fetched = true;
    if (items->count == 0) {
        items.reset();
        set_marker();
        return E_FAIL;
    }
    WCHAR job[260] = {};
    if (FAILED(TakeEventData(c, device, true, job))) {
        items.reset();
        set_marker();
        return 0;
    }
    bool show = false, kept = false;
    HRESULT last = 1;
    sort_job(c, *items, job, &show, &kept, &last);
    // The stored list goes back to the connection before a refill or the sheet asks for lists of
    // its own.
    items.reset();
    if (show || kept) {
        show_or_refresh();
    } else {
        set_marker();
    }
    return last;
}

HRESULT HandleItemDeleted(DWORD device) {
    DeviceConnection* c = DeviceConnection::Existing();
    QuickScanApp* app = QuickScanApp::Existing();
    if (QuickScanUi::Existing() == nullptr || c == nullptr) return 0;
    WCHAR name[260] = {};
    if (FAILED(TakeEventData(c, device, false, name))) return 0;
    JobList* l = JobList::Instance();
    // DeleteSelectedItems marks its deletions and removes the rows itself, so a deletion by the
    // user needs no refill here.
    const bool own = l != nullptr && l->TakeUserDeletedMark();
    if (DeviceConnection::IsImageFileName(name) && app != nullptr && app->settings_open() && !own && l != nullptr)
        return l->RefreshJobList() != nullptr ? 1 : 0;
    return 1;
}

// Handles the pending events as one batch: each device's list is fetched once, all queued jobs are
// sorted against those lists, and at most one refresh or sheet follows at the end.
void ProcessQueuedEvents() {
    DeviceConnection* c = DeviceConnection::Existing();
    QuickScanApp* app = QuickScanApp::Existing();
    if (c == nullptr || app == nullptr || QuickScanUi::Existing() == nullptr) return;
    const DWORD devices = c->supported_count();
    std::vector<std::unique_ptr<Items>> lists;
    for (DWORD i = 0; i < devices; ++i) {
        auto items = std::make_unique<Items>();
        items->device = i;
        if (SUCCEEDED(c->GetDeviceItemList(i, &items->list, &items->count))) items->fetched = true;
        else items->count = 0;
        // Pushed even when the fetch failed, with count 0, so that lists[i] stays the list of
        // device i.
        lists.push_back(std::move(items));
    }
    bool show = false, kept = false;
    // Reads the other way round from its name: 0 records an image deletion that was not the user's
    // own while the settings are open, and calls for a refresh; 1 calls for nothing.
    int deletion_seen = 1;
    JobList* l = JobList::Instance();
    HRESULT last = 1;
    for (const PendingEventValues* e = app->pending().First(); e != nullptr; e = app->pending().Next()) {
        if (e->EventType == job_ended) {
            if (e->DeviceIndex < devices) sort_job(c, *lists[e->DeviceIndex], e->Data, &show, &kept, &last);
        } else if (e->EventType == item_deleted) {
            const bool own = l != nullptr && l->TakeUserDeletedMark();
            if (DeviceConnection::IsImageFileName(e->Data) && app->settings_open()) deletion_seen = own ? 1 : 0;
        }
    }
    app->pending().Clear();
    lists.clear();
    if (!show && deletion_seen != 0 && !kept) return;
    if (app->settings_open()) {
        if (l != nullptr) l->RefreshJobList();
    } else if (QuickScanUi* ui = QuickScanUi::Instance()) {
        ShowSettingsSheet(ui);
    }
}

// Deals first with the queued batch and the marker of the running job, then with each device's two
// events. While the dialog is open or another job runs, events are queued instead of handled.
// Returns 1 when nothing was waiting.
int PollDeviceEvents() {
    DeviceConnection* c = DeviceConnection::Existing();
    QuickScanUi* ui = QuickScanUi::Existing();
    QuickScanApp* app = QuickScanApp::Existing();
    if (c == nullptr || ui == nullptr || app == nullptr) return 0;
    PendingEventList& pending = app->pending();
    // Events queued while the dialog was open are handled once it is closed, provided no job is in
    // process.
    if (!ui->walkup_dialog_open && watched_marker == nullptr && pending.Count() != 0) ProcessQueuedEvents();
    // The marker is tested last because a successful wait resets it; tested earlier, its signal
    // could be lost without the batch being run.
    if (watched_marker != nullptr && pending.Count() != 0 && signalled(watched_marker)) {
        jobs_waiting = false;
        ProcessQueuedEvents();
        close_marker();
    }
    // The job is done and nothing waits behind it, so the marker is released for the next one.
    if (watched_marker != nullptr && pending.Count() == 0 && !jobs_waiting && signalled(watched_marker)) close_marker();
    int answer = 1;
    const DWORD devices = c->supported_count();
    for (DWORD i = 0; i < devices; ++i) {
        HANDLE ended = c->GetEventHandle(i, job_ended);
        if (ended == nullptr) continue;
        if (signalled(ended)) {
            if (ui->walkup_dialog_open) {
                QueueDeviceEvent(i, job_ended);
                // Leaving here loses nothing: events not yet waited on stay signalled for the next
                // tick.
                return 1;
            }
            JobList* l = JobList::Instance();
            const HRESULT took = l != nullptr ? l->TakeJobProcessingMarker() : E_FAIL;
            // S_OK means this job now owns the marker; any other result means that another job
            // holds it or that it could not be made.
            if (took != S_OK) {
                jobs_waiting = true;
                QueueDeviceEvent(i, job_ended);
                // Watching the running job's marker lets its signal start the batch that holds
                // this event.
                if (l != nullptr && l->job_processing_marker() != nullptr) watched_marker = l->job_processing_marker();
            } else {
                watched_marker = l->job_processing_marker();
                if (IsTwainUiOpen() == 0) answer = int(HandleJobEnded(i));
                else {
                    // The TWAIN source takes this job; its event data is taken too, so the
                    // next job does not read this one's name.
                    WCHAR skipped[260] = {};
                    (void)TakeEventData(c, i, true, skipped);
                    // No work follows here, so the marker is signalled at once and the next tick
                    // can release it.
                    set_marker();
                }
            }
        }
        HANDLE deleted = c->GetEventHandle(i, item_deleted);
        if (deleted == nullptr) return 0;
        if (signalled(deleted)) {
            if (ui->walkup_dialog_open || jobs_waiting) {
                QueueDeviceEvent(i, item_deleted);
                return 1;
            }
            answer = int(HandleItemDeleted(i));
        }
    }
    return answer;
}

}  // namespace briskscanui
