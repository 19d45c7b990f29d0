// The device connection: the supported-device table built from the still-image device
// list, the user's announcement, templates, PIN and walk-up flag, event subscriptions,
// item lists, thumbnails and item data, over the still-image escapes. WIA devices take the
// forms of wiaaccess.cpp. Every escape is lock (20000 ms), one escape, unlock.
#include "devconn.h"

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <utility>
#include <new>
#include <thread>

#include "bpui.h"
#include "clientfns.h"

namespace briskscanui {

using sticlient::RecordKind;

namespace {

// The one connection object, made on demand by Instance and ended by Destroy.
DeviceConnection* instance = nullptr;

// The run's folder of WriteTempFile, emptied at exit too when the connection was never torn
// down; the handler runs before the layer's own statics go.
std::u16string& run_folder() {
    // The string is allocated and never deleted, so it is still valid when the exit handler runs,
    // whatever the order in which static objects are destroyed.
    static auto* folder = new std::u16string;
    return *folder;
}
void empty_run_folder() {
    // An empty name means no folder was made or it was already emptied. Clearing the name
    // afterwards lets both the destructor and the exit handler call this, with the second call
    // doing nothing.
    if (!run_folder().empty()) BpDeleteTree(run_folder().c_str(), u"*.*", BP_DELETE_FOLDERS);
    run_folder().clear();
}

// Sizes passed along with records in the escapes. They are fixed numbers and not sizeof
// expressions, so they do not follow a change in a structure's layout or in the width of a
// pointer.
constexpr DWORD stored_item_tag = 36, record_tag = 24, user_properties_tag = 20, pair_tag = 8;
// Does not count the terminator; fill_info adds one when it gives the copy its limit.
constexpr size_t kept_sti_chars = 255;

// Length in bytes with the terminator: a SID text of 10 characters gives (10 + 1) * 2 = 22. The
// text must not be null.
DWORD sid_bytes(const WCHAR* sid) { return DWORD((BpWcsLen(sid) + 1) * sizeof(WCHAR)); }

// Accepts a null item or one without properties and then finds nothing, so callers need to test
// only the result.
const DeviceProperty* find_property(const StoredItem* item, uint32_t id) {
    for (uint32_t i = 0; item != nullptr && item->pProps != nullptr && i < item->lNumProps; ++i)
        if (item->pProps[i].dwPropID == id) return &item->pProps[i];
    return nullptr;
}

// The name with a family prefix, or empty when it would not fit a record's text.
std::u16string prefixed(const char16_t* prefix, const WCHAR* name) {
    std::u16string s = std::u16string(prefix) + name;
    // A length equal to text_chars is refused too, because the terminator needs the last place.
    return s.size() < text_chars ? s : std::u16string();
}

bool contains_ignoring_case(const WCHAR* text, const char16_t* part) {
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
    // The length test keeps i + m within the text. For ".jpg" in "Scan1.JPG", n is 9 and m is 4,
    // so i runs to 5 at most, and the match is found there. Only the letters A to Z are folded; an
    // empty part matches any text.
    const size_t n = BpWcsLen(text), m = BpWcsLen(part);
    for (size_t i = 0; m <= n && i + m <= n; ++i) {
        size_t k = 0;
        while (k < m && lower(text[i + k]) == lower(part[k])) ++k;
        if (k == m) return true;
    }
    return false;
}

}  // namespace

int FamilyOfDescription(const WCHAR* description) {
    // A negative result marks a description that is not supported, and FindAndOpenDevices skips
    // such entries.
    return description == nullptr ? -1 : sticlient::QuickScanDeviceKind(description);
}

DeviceConnection* DeviceConnection::Instance() {
    // Allocation failure yields null and not an exception, so callers have to test the result.
    // After Destroy the next call makes a new object, while Existing never makes one.
    if (instance == nullptr) instance = new (std::nothrow) DeviceConnection;
    return instance;
}
DeviceConnection* DeviceConnection::Existing() { return instance; }
void DeviceConnection::Destroy() {
    delete instance;
    instance = nullptr;
}

DeviceConnection::DeviceConnection() {
    InitializeCriticalSection(&lock_);
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    // If the version cannot be read, os_major_ keeps its initial value.
    if (GetVersionExW(&v)) os_major_ = v.dwMajorVersion;
    // The layer has no events shared between processes: the pause event is this process's.
    wait_event_ = CreateEventW(nullptr, 1, 0, nullptr);
    // A manual-reset event: once SignalUninstall has set it, it stays set for every waiter.
    uninstall_event_ = CreateEventW(nullptr, 1, 0, nullptr);
}

// Only local objects and interfaces are let go here; no escape is sent. Memory that a device has
// to free itself, such as item lists and the user's registration, is handled by CloseConnection,
// which needs the devices still open.
DeviceConnection::~DeviceConnection() {
    if (sti_ != nullptr) sti_->lpVtbl->Release(sti_);
    sti_ = nullptr;
    // current_ merely points at one of the table's devices and holds no reference, so it is
    // cleared and not released.
    current_ = nullptr;
    for (auto& d : devices_) {
        if (d.sti != nullptr) d.sti->lpVtbl->Release(d.sti);
        if (d.root != nullptr) d.root->lpVtbl->Release(d.root);
    }
    if (wia_manager_ != nullptr) wia_manager_->lpVtbl->Release(wia_manager_);
    // Bitmaps already handed out by GetItemThumbnail are null in the records, so only those still
    // owned here are deleted.
    for (auto& l : wia_lists_)
        for (auto& r : l.records) DeleteObject(r.Thumbnail);
    for (HANDLE h : job_events_) CloseHandle(h);
    for (HANDLE h : deleted_events_) CloseHandle(h);
    if (wait_event_ != nullptr) CloseHandle(wait_event_);
    if (uninstall_event_ != nullptr) CloseHandle(uninstall_event_);
    LocalFree(sid_);
    LocalFree(sti_list_);
    GlobalFree(event_text_);
    // The scans written for delivery go with the run.
    if (!temp_folder_.empty()) empty_run_folder();
    DeleteCriticalSection(&lock_);
}

// Asks whether the table has at least one device of the given sort: true for WIA, false for the
// rest. An empty table answers false to both questions.
bool DeviceConnection::Has(bool wia) const {
    for (const auto& d : devices_)
        if (IsWiaFamily(d.family) == wia) return true;
    return false;
}

const TicketInfo* DeviceConnection::default_ticket(int f) const {
    // Accepts the families 0, 2 and 4 only, so an odd or negative value never reaches ticket_slot.
    return f >= 0 && f <= 4 && f % 2 == 0 ? tickets_[ticket_slot(f)] : nullptr;
}

// ---- The escape call ----------------------------------------------------------------------

HRESULT DeviceConnection::Escape(DWORD device, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size,
                                 DWORD* returned, bool* lock_failed) {
    // lock_failed tells a device that could not be locked from one that refused the escape.
    // Several callers treat the first as a busy device and go on, so the flag is reset before any
    // early return.
    if (lock_failed != nullptr) *lock_failed = false;
    if (device >= devices_.size() || devices_[device].sti == nullptr) return E_FAIL;
    IStiDevice* d = devices_[device].sti;
    // Every escape also makes its device the current one, which GetItemThumbnail checks.
    current_ = d;
    HRESULT hr = d->lpVtbl->LockDevice(d, lock_timeout_ms);
    if (FAILED(hr)) {
        if (lock_failed != nullptr) *lock_failed = true;
        return hr;
    }
    DWORD scratch = 0;
    // The returned argument goes to the driver as it stands, so it can carry a value in as well as
    // out: the freeing calls pass a record kind through it. Callers that give none send a zero.
    const HRESULT escaped = d->lpVtbl->Escape(d, code, in, in_size, out, out_size, returned ? returned : &scratch);
    const HRESULT unlocked = d->lpVtbl->UnLockDevice(d);
    // An unlock failure takes precedence over the escape's own result. A caller can therefore get
    // a failure although the escape itself was carried out.
    return FAILED(unlocked) ? unlocked : escaped;
}

HRESULT DeviceConnection::SendSid(DWORD device, DWORD code, bool* lock_failed) {
    return Escape(device, code, sid_, sid_bytes(sid_), nullptr, 0, nullptr, lock_failed);
}

// ---- Connecting -----------------------------------------------------------------------------

HRESULT DeviceConnection::Connect() {
    // The methods called from here take the same hold again on this thread, so the lock has to
    // allow nested entry, as a critical section does.
    Hold hold(this);
    if (wait_event_ == nullptr) wait_event_ = CreateEventW(nullptr, 1, 0, nullptr);
    // Kept across calls: a second Connect reuses the still-image object and the SID and repeats
    // only the search for devices and the announcement.
    if (sti_ == nullptr) {
        const HRESULT hr = StiCreateInstanceW(nullptr, STI_VERSION, &sti_, nullptr);
        if (FAILED(hr)) {
            sti_ = nullptr;
            return hr;
        }
        if (os_major_ != 6) {
            // Device events start the program with mode 2; a refused registration (no
            // administrator) leaves the program as it is.
            WCHAR name[text_chars] = u"Orvel Scan Utility", program[MAX_PATH] = {};
            if (resources_ != nullptr) LoadStringW(resources_, 127, name, int(text_chars));
            const DWORD n = GetModuleFileNameW(nullptr, program, MAX_PATH);
            // A length of MAX_PATH means the path was cut off, and a command built from it would
            // name the wrong program. An empty name is not registered either.
            if (n != 0 && n < MAX_PATH && name[0] != 0) {
                const std::u16string command = std::u16string(program) + u" 2";
                (void)sti_->lpVtbl->RegisterLaunchApplication(sti_, name, command.c_str());
            }
        }
    }
    if (sid_ == nullptr) {
        const HRESULT hr = sticlient::GetCurrentUserSid(&sid_, name_, domain_);
        // The SID may have been allocated before the failure, so it is freed and set to null.
        // Other methods take a non-null sid_ to mean that it is complete.
        if (FAILED(hr)) {
            LocalFree(sid_);
            sid_ = nullptr;
            return hr;
        }
    }
    search_tries_ = 0;
    // Searches until the devices open or connect_tries is used up. Setting wait_event_ cuts a
    // pause short, and because it is a manual-reset event that nothing in this loop resets, the
    // following pauses are then short as well.
    for (int attempt = 0; attempt < connect_tries; ++attempt) {
        ++search_tries_;
        if (SUCCEEDED(FindAndOpenDevices())) break;
        if (wait_event_ == nullptr || WaitForSingleObject(wait_event_, connect_pause_ms) == WAIT_FAILED)
            std::this_thread::sleep_for(std::chrono::milliseconds(connect_pause_ms));  // still a pause
    }
    // The result is that of the announcement, not of the search. With an empty table there is
    // nobody to announce to and the answer is S_OK, so a caller that needs a device must look at
    // the table.
    return CreateUser();
}

// Builds the table anew in two passes: first the supported entries are picked from the system's
// list, then each one is opened. It is all or nothing, so one device that fails to open empties
// the table and Connect tries again.
HRESULT DeviceConnection::FindAndOpenDevices() {
    for (auto& d : devices_) {
        if (d.sti != nullptr) d.sti->lpVtbl->Release(d.sti);
        if (d.root != nullptr) d.root->lpVtbl->Release(d.root);
    }
    devices_.clear();
    current_ = nullptr;
    opened_sti_ = wia_count_ = 0;
    // Device entries hold indexes into this list, so it may be replaced only together with the
    // table cleared above.
    LocalFree(sti_list_);
    sti_list_ = nullptr;
    sti_count_ = 0;
    void* list = nullptr;
    DWORD count = 0;
    HRESULT hr = sti_->lpVtbl->GetDeviceList(sti_, StiDeviceTypeDefault, 0, &count, &list);
    if (FAILED(hr)) return hr;
    sti_list_ = static_cast<STI_DEVICE_INFORMATIONW*>(list);
    sti_count_ = count;
    if (count == 0 || sti_list_ == nullptr) return E_FAIL;
    for (DWORD i = 0; i < count; ++i) {
        const int f = FamilyOfDescription(sti_list_[i].pszDeviceDescription);
        if (f < 0) continue;
        // The table holds ten devices; a further one is passed over rather than written
        // past the table.
        if (devices_.size() == max_supported_devices) break;
        Supported s;
        s.family = f;
        // The position in the system's list, which differs from the position in the table once an
        // entry was skipped. With a list of supported, unsupported, supported, the table's two
        // devices get the entries 0 and 2.
        s.entry = i;
        devices_.push_back(s);
    }
    if (devices_.empty()) return E_FAIL;
    hr = S_OK;
    // Stops at the first failure, and the block after the loop then releases the devices opened
    // before it.
    for (DWORD i = 0; i < devices_.size() && SUCCEEDED(hr); ++i) {
        Supported& d = devices_[i];
        if (!IsWiaFamily(d.family)) {
            hr = sti_->lpVtbl->CreateDevice(sti_, sti_list_[d.entry].szDeviceInternalName, STI_DEVICE_CREATE_STATUS,
                                            &d.sti, nullptr);
            if (SUCCEEDED(hr)) ++opened_sti_;
            else d.sti = nullptr;
        } else {
            // The manager is made when the first WIA device needs it. The assignment inside the
            // condition leaves its error in hr, so the break leads to the clean-up below.
            if (wia_manager_ == nullptr && FAILED(hr = BpWiaCreateDevMgr(&wia_manager_))) {
                wia_manager_ = nullptr;
                break;
            }
            hr = WiaOpenRoot(i);
            if (SUCCEEDED(hr)) ++wia_count_;
        }
    }
    // Entries that were never opened still have null pointers and are skipped. The error is
    // reduced to E_FAIL, as the caller looks only at success or failure.
    if (FAILED(hr)) {
        for (auto& d : devices_) {
            if (d.sti != nullptr) d.sti->lpVtbl->Release(d.sti);
            if (d.root != nullptr) d.root->lpVtbl->Release(d.root);
        }
        devices_.clear();
        opened_sti_ = wia_count_ = 0;
        WiaRelease();
        return E_FAIL;
    }
    WiaRelease();
    return S_OK;
}

// The order is fixed by what the calls need: freeing the lists and deleting the user are escapes
// that require open devices, and deleting the user also needs the SID. Only afterwards are the SID
// and the devices released. Results are ignored, so closing always completes.
HRESULT DeviceConnection::CloseConnection() {
    Hold hold(this);
    FreeItemLists();
    (void)DeleteUser();
    GlobalFree(event_text_);
    event_text_ = nullptr;
    LocalFree(sti_list_);
    sti_list_ = nullptr;
    sti_count_ = 0;
    LocalFree(sid_);
    sid_ = nullptr;
    for (auto& d : devices_) {
        if (d.sti != nullptr) d.sti->lpVtbl->Release(d.sti);
        if (d.root != nullptr) d.root->lpVtbl->Release(d.root);
    }
    devices_.clear();
    current_ = nullptr;
    if (sti_ != nullptr) sti_->lpVtbl->Release(sti_);
    sti_ = nullptr;
    for (auto& l : wia_lists_)
        for (auto& r : l.records) DeleteObject(r.Thumbnail);
    wia_lists_.clear();
    if (wia_manager_ != nullptr) wia_manager_->lpVtbl->Release(wia_manager_);
    wia_manager_ = nullptr;
    opened_sti_ = wia_count_ = 0;
    return S_OK;
}

// ---- The user -------------------------------------------------------------------------------

HRESULT DeviceConnection::CreateUser() {
    Hold hold(this);
    if (sid_ == nullptr) return E_FAIL;
    bool failed = false;
    for (DWORD i = 0; i < devices_.size(); ++i) {
        const int f = devices_[i].family;
        if (f == CopperlineWia) {
            failed = FAILED(WiaAnnounceUser()) || failed;
        } else if (!IsWiaFamily(f) && devices_[i].sti != nullptr) {
            bool lock_failed = false;
            const HRESULT hr = SendSid(i, ETD_CREATE_USER, &lock_failed);
            // A device that cannot be locked does not count as a failure here, unlike one that
            // refuses the escape.
            failed = (FAILED(hr) && !lock_failed) || failed;
        }
    }
    return failed ? E_FAIL : S_OK;
}

// Reaches the still-image devices only; WIA entries are passed over. It must run before sid_ is
// freed, and returns E_FAIL when there is none.
HRESULT DeviceConnection::DeleteUser() {
    Hold hold(this);
    if (sid_ == nullptr) return E_FAIL;
    bool failed = false;
    for (DWORD i = 0; i < devices_.size(); ++i) {
        if (IsWiaFamily(devices_[i].family) || devices_[i].sti == nullptr) continue;
        bool lock_failed = false;
        const HRESULT hr = SendSid(i, ETD_DELETE_USER, &lock_failed);
        failed = (FAILED(hr) && !lock_failed) || failed;
    }
    return failed ? E_FAIL : S_OK;
}

// ---- Templates ------------------------------------------------------------------------------

HRESULT DeviceConnection::GetDefaultTemplates() {
    Hold hold(this);
    HRESULT result = S_OK;
    for (DWORD i = 0; i < devices_.size(); ++i) {
        const Supported& d = devices_[i];
        if (IsWiaFamily(d.family) || d.sti == nullptr || tickets_[ticket_slot(d.family)] != nullptr) continue;
        TicketInfo* ticket = nullptr;
        bool lock_failed = false;
        const HRESULT hr = Escape(i, ETD_GET_DEFAULT_TEMPLATE, nullptr, 0, &ticket, STI_WORD_TAG, nullptr, &lock_failed);
        // Success without a ticket also counts as a failure. The slot then stays null, which later
        // calls read as no ticket and which lets a further call try again.
        if (FAILED(hr) || ticket == nullptr) result = lock_failed ? hr : E_FAIL;
        else tickets_[ticket_slot(d.family)] = ticket;
    }
    return result;
}

HRESULT DeviceConnection::FreeDefaultTemplates() {
    Hold hold(this);
    HRESULT result = S_OK;
    for (DWORD i = 0; i < devices_.size(); ++i) {
        const Supported& d = devices_[i];
        if (IsWiaFamily(d.family) || d.sti == nullptr) continue;
        TicketInfo*& ticket = tickets_[ticket_slot(d.family)];
        if (ticket == nullptr) continue;
        // The kind of record to free travels into the escape through the parameter that otherwise
        // returns a length.
        DWORD kind = ETE_ORV_TICKETINFO;
        bool lock_failed = false;
        const HRESULT hr = Escape(i, ETD_FREE_MEMPTR, ticket, record_tag, nullptr, 0, &kind, &lock_failed);
        // A failed lock ends the whole call and leaves the remaining tickets in their slots. A
        // refused free only records the error, and in both cases the pointer is kept so that it
        // can be tried again.
        if (lock_failed) return hr;
        if (SUCCEEDED(hr)) ticket = nullptr;
        else result = hr;
    }
    return result;
}

namespace {

// The default record made the user's template: name, owner and the template's values;
// a property the record lacks is left out.
HRESULT fill_ticket(TicketInfo* ticket, const UserTemplate& t, const WCHAR* sid) {
    // Both strings are allocated before the old ones are freed, so running out of memory leaves
    // the ticket as it was. From the assignments on, the ticket owns the new strings.
    BSTR name = SysAllocString(t.Name), owner = SysAllocString(sid);
    if (name == nullptr || owner == nullptr) {
        SysFreeString(name);
        SysFreeString(owner);
        return E_FAIL;
    }
    SysFreeString(ticket->bstrTicketName);
    SysFreeString(ticket->bstrOwnerSID);
    ticket->bstrTicketName = name;
    ticket->bstrOwnerSID = owner;
    const std::pair<uint32_t, int32_t> numbers[] = {
        {4103, t.ColorMode},  {38933, t.DocumentFormat}, {6147, t.Resolution}, {38917, t.OriginalSize},
        {38918, t.Plex},      {38920, t.OriginalType},   {38949, t.Preview},   {38938, t.NamingPolicy},
    };
    // Results are ignored because a ticket need not have each of these properties. For the two
    // texts below, a missing property is skipped as well, but one that exists and refuses its
    // value makes the call fail.
    for (const auto& [id, value] : numbers) (void)sticlient::SetPropertyValueById(ticket, RecordKind::TicketInfo, id, value);
    for (const auto& [id, text] : {std::pair{uint32_t(38952), t.BaseFileNaem}, {uint32_t(38939), t.SaveTo}})
        if (sticlient::FindProperty(ticket, RecordKind::TicketInfo, id) != nullptr &&
            FAILED(sticlient::SetPropertyStringById(ticket, RecordKind::TicketInfo, id, text)))
            return E_FAIL;
    (void)sticlient::SetPropertyValueById(ticket, RecordKind::TicketInfo, 38953, t.SaveCopy);
    return S_OK;
}

}  // namespace

// Sends one template to all devices. When both WIA and still-image devices are present, each sort
// gets the name with its own prefix, so "Letter" goes out as "W_Letter" and "T_Letter"; with one
// sort only, the plain name is used.
HRESULT DeviceConnection::SetTemplate(UserTemplate* t) {
    Hold hold(this);
    if (t == nullptr) return E_INVALIDARG;
    const std::u16string kept = t->Name;
    const std::u16string wia_name = prefixed(u"W_", t->Name), sti_name = prefixed(u"T_", t->Name);
    const bool both = Has(true) && Has(false);
    // Checked before the loop, so a name too long for a prefix is refused before any device has
    // been changed.
    if (both && (wia_name.empty() || sti_name.empty())) return E_INVALIDARG;
    HRESULT result = S_OK;
    for (DWORD i = 0; i < devices_.size(); ++i) {
        const Supported& d = devices_[i];
        if (d.family < 0) continue;  // released by the uninstall relay
        const bool wia = IsWiaFamily(d.family);
        // The caller's record carries the changed name during the loop, because fill_ticket and
        // WiaSetTemplate read it from there. The copy in kept is written back before returning.
        BpWcsCopy(t->Name, text_chars, both ? (wia ? wia_name : sti_name).c_str() : kept.c_str());
        HRESULT hr = S_OK;
        if (wia) {
            hr = WiaSetTemplate(i, *t);
        } else {
            TicketInfo* ticket = tickets_[ticket_slot(d.family)];
            // Without the family's default ticket there is nothing to fill in, so the device is
            // skipped and the result is unaffected. GetDefaultTemplates has to run first.
            if (ticket == nullptr) continue;
            hr = fill_ticket(ticket, *t, sid_);
            bool lock_failed = false;
            if (SUCCEEDED(hr)) hr = Escape(i, ETD_SET_TEMPLATE, ticket, record_tag, nullptr, 0, nullptr, &lock_failed);
            // A device that cannot be locked is passed over and leaves the result as it was.
            if (lock_failed) continue;
        }
        if (FAILED(hr)) result = hr;
    }
    BpWcsCopy(t->Name, text_chars, kept.c_str());
    return result;
}

HRESULT DeviceConnection::DeleteTemplate(const WCHAR* name) {
    Hold hold(this);
    if (name == nullptr || *name == 0 || sid_ == nullptr) return E_FAIL;
    CProfileStore* store = CProfileStore::Instance();
    if (store == nullptr) return E_FAIL;
    const std::u16string wia_name = prefixed(u"W_", name), sti_name = prefixed(u"T_", name);
    const bool both = Has(true) && Has(false);
    // The name the store holds: plain, else with the kind's prefix, else none.
    auto held = [&](const std::u16string& with_prefix) -> std::u16string {
        if (store->TemplateExists(name)) return name;
        if (!with_prefix.empty() && store->TemplateExists(with_prefix.c_str())) return with_prefix;
        return {};
    };
    const std::u16string sti_target = both ? sti_name : held(sti_name);
    if (sti_target.empty()) return S_OK;
    const std::u16string wia_target = both ? wia_name : held(wia_name);
    // The strings belong to this method. Every path after the check below leaves through the two
    // frees at the end, and that is why a failed lock breaks out of the loop and does not return.
    UserTicket ticket{SysAllocString(sid_), SysAllocString(sti_target.c_str())};
    if (ticket.bstrSID == nullptr || ticket.bstrTicketName == nullptr) {
        SysFreeString(ticket.bstrSID);
        SysFreeString(ticket.bstrTicketName);
        return E_OUTOFMEMORY;
    }
    HRESULT result = S_OK;
    for (DWORD i = 0; i < devices_.size(); ++i) {
        HRESULT hr = S_OK;
        if (devices_[i].family < 0) continue;
        if (IsWiaFamily(devices_[i].family)) {
            if (wia_target.empty()) continue;
            hr = WiaDeleteTemplate(i, wia_target.c_str());
        } else {
            bool lock_failed = false;
            hr = Escape(i, ETD_DELETE_USER_TICKET_ITEM, &ticket, pair_tag, nullptr, 0, nullptr, &lock_failed);
            if (lock_failed) {
                result = hr;
                break;
            }
        }
        if (FAILED(hr)) result = hr;
    }
    SysFreeString(ticket.bstrSID);
    SysFreeString(ticket.bstrTicketName);
    return result;
}

// ---- User properties, PIN, walk-up ---------------------------------------------------------

HRESULT DeviceConnection::GetUserProperties() {
    Hold hold(this);
    // Properties already fetched are kept, so a repeated call does not ask the device again.
    // FreeUserProperties has to run before fresh ones can be read.
    if (user_ != nullptr || sid_ == nullptr) return S_OK;
    for (DWORD i = 0; i < devices_.size(); ++i) {
        const int f = devices_[i].family;
        // Only these two families are asked, and the first such device in the table settles it:
        // the loop ends there whether or not the device answers.
        if (f != Lantor7610 && f != Lantor7740Twain) continue;
        IStiDevice* d = devices_[i].sti;
        if (d == nullptr) return E_FAIL;
        current_ = d;
        HRESULT hr = d->lpVtbl->LockDevice(d, lock_timeout_ms);
        if (FAILED(hr)) return hr;
        UserProperties* props = nullptr;
        DWORD returned = 0;
        const HRESULT escaped =
            d->lpVtbl->Escape(d, ETD_GET_USER_PROPERTIES, sid_, sid_bytes(sid_), &props, STI_WORD_TAG, &returned);
        if (SUCCEEDED(escaped)) user_ = props;
        return d->lpVtbl->UnLockDevice(d);
    }
    return S_OK;
}

HRESULT DeviceConnection::FreeUserProperties() {
    Hold hold(this);
    if (user_ == nullptr) return S_OK;
    for (DWORD i = 0; i < devices_.size(); ++i) {
        const int f = devices_[i].family;
        if (f != Lantor7610 && f != Lantor7740Twain) continue;
        const HRESULT hr = Escape(i, ETD_FREE_USER_PROPERTIES, user_, user_properties_tag, nullptr, 0, nullptr, nullptr);
        // The pointer is dropped only when the device confirms that it freed the record. After a
        // failure it stays, and the call can be repeated.
        if (SUCCEEDED(hr)) user_ = nullptr;
        return hr;
    }
    return S_OK;
}

HRESULT DeviceConnection::SetUserPin(const WCHAR* pin) {
    Hold hold(this);
    // A null PIN is sent as an empty text.
    if (pin == nullptr) pin = u"";
    HRESULT result = S_OK;
    for (DWORD i = 0; i < devices_.size(); ++i) {
        const int f = devices_[i].family;
        if (f == Lantor7610Wia || f == Lantor7740Wia) {
            (void)WiaPinAndWalkup(i, pin, 0);
        } else if (f == Lantor7610 || f == Lantor7740Twain) {
            if (user_ == nullptr) return E_FAIL;
            // The PIN is first written into the shared record in user_, and that whole record is
            // then sent to the device. GetUserProperties must therefore have succeeded before, or
            // the call fails at the test above.
            if (FAILED(sticlient::SetPropertyStringById(user_, RecordKind::UserProperties, 38946, pin))) return E_FAIL;
            bool lock_failed = false;
            const HRESULT hr =
                Escape(i, ETD_SET_USER_PROPERTIES, user_, user_properties_tag, nullptr, 0, nullptr, &lock_failed);
            if (lock_failed) return E_FAIL;
            if (FAILED(hr)) result = hr;
        }
    }
    return result;
}

HRESULT DeviceConnection::SetWalkupActive(int32_t active) {
    Hold hold(this);
    HRESULT result = S_OK;
    bool set = false;
    for (DWORD i = 0; i < devices_.size(); ++i) {
        const int f = devices_[i].family;
        HRESULT hr = S_OK;
        if (f == Lantor7610Wia || f == Lantor7740Wia) {
            hr = WiaPinAndWalkup(i, u"", active);
        } else if (f == Lantor7610 || f == Lantor7740Twain) {
            // The flag is written once into the record that all these devices share; sending it is
            // repeated for each device. A table with WIA devices alone never needs user_.
            if (!set) {
                if (user_ == nullptr || FAILED(sticlient::SetPropertyValueById(user_, RecordKind::UserProperties, 38950, active)))
                    return E_FAIL;
                set = true;
            }
            bool lock_failed = false;
            hr = Escape(i, ETD_SET_USER_PROPERTIES, user_, user_properties_tag, nullptr, 0, nullptr, &lock_failed);
            if (lock_failed) continue;
        }
        if (FAILED(hr)) result = hr;
    }
    return result;
}

// ---- Events ---------------------------------------------------------------------------------

HRESULT DeviceConnection::SubscribeEvents() {
    Hold hold(this);
    (void)UnsubscribeEvents();
    HRESULT result = S_OK;
    int ordinal = 0;
    for (DWORD i = 0; i < devices_.size(); ++i) {
        Supported& d = devices_[i];
        if (IsWiaFamily(d.family) || d.sti == nullptr) continue;
        // Auto-reset events: each signal wakes one waiter and clears itself.
        HANDLE job = CreateEventW(nullptr, 0, 0, nullptr), deleted = CreateEventW(nullptr, 0, 0, nullptr);
        if (job == nullptr || deleted == nullptr) {
            if (job != nullptr) CloseHandle(job);
            if (deleted != nullptr) CloseHandle(deleted);
            return E_FAIL;
        }
        IStiDevice* s = d.sti;
        current_ = s;
        // The device keeps its subscription of -1 and takes no place in the arrays. If the second
        // of three devices cannot be locked, the first and third get the ordinals 0 and 1.
        if (FAILED(s->lpVtbl->LockDevice(s, lock_timeout_ms))) {
            CloseHandle(job);
            CloseHandle(deleted);
            continue;
        }
        intptr_t job_sub = -1, deleted_sub = -1;
        // The event type goes in through the parameter for the returned length, 16 for the job
        // event and 4 for the deleted event. It is set again before the second escape because the
        // first may have written to it.
        DWORD type = 16;
        HRESULT hr = s->lpVtbl->Escape(s, ETD_SUBSCRIBE_EVENT, &job, STI_WORD_TAG, &job_sub, STI_WORD_TAG, &type);
        if (FAILED(hr)) result = hr;
        type = 4;
        hr = s->lpVtbl->Escape(s, ETD_SUBSCRIBE_EVENT, &deleted, STI_WORD_TAG, &deleted_sub, STI_WORD_TAG, &type);
        if (FAILED(hr)) result = hr;
        hr = s->lpVtbl->UnLockDevice(s);
        if (FAILED(hr)) result = hr;
        // The four arrays grow together and share one index, the device's subscription. They are
        // extended even when an escape was refused, which keeps them aligned and the handles
        // owned.
        job_events_.push_back(job);
        deleted_events_.push_back(deleted);
        job_subs_.push_back(job_sub);
        deleted_subs_.push_back(deleted_sub);
        d.subscription = ordinal++;
    }
    return result;
}

// The devices are told first and the handles closed afterwards, so that a device that could be
// reached no longer uses a handle when it is closed. A device that cannot be locked is skipped,
// yet its handles are closed too.
HRESULT DeviceConnection::UnsubscribeEvents() {
    Hold hold(this);
    HRESULT result = S_OK;
    for (auto& d : devices_) {
        if (d.sti == nullptr || d.subscription < 0 || size_t(d.subscription) >= job_subs_.size()) continue;
        IStiDevice* s = d.sti;
        current_ = s;
        if (FAILED(s->lpVtbl->LockDevice(s, lock_timeout_ms))) continue;
        for (auto [sub, type] : {std::pair{job_subs_[d.subscription], DWORD(16)}, {deleted_subs_[d.subscription], DWORD(4)}}) {
            const HRESULT hr = s->lpVtbl->Escape(s, ETD_UNSUBSCRIBE_EVENT, &sub, STI_WORD_TAG, nullptr, 0, &type);
            if (FAILED(hr)) result = hr;
        }
        const HRESULT hr = s->lpVtbl->UnLockDevice(s);
        if (FAILED(hr)) result = hr;
    }
    // Resetting the ordinals along with the arrays keeps GetEventHandle from using an index into
    // an emptied array.
    for (auto& d : devices_) d.subscription = -1;
    for (HANDLE h : job_events_) CloseHandle(h);
    for (HANDLE h : deleted_events_) CloseHandle(h);
    job_events_.clear();
    deleted_events_.clear();
    job_subs_.clear();
    deleted_subs_.clear();
    return result;
}

// The handle stays owned by the connection and must not be closed by the caller. It is null for a
// WIA device, for one without a subscription and for a type other than 4 or 16.
HANDLE DeviceConnection::GetEventHandle(DWORD device, DWORD type) const {
    if (device >= devices_.size() || IsWiaFamily(devices_[device].family)) return nullptr;
    const int o = devices_[device].subscription;
    if (o < 0 || size_t(o) >= job_events_.size()) return nullptr;
    return type == 4 ? deleted_events_[o] : type == 16 ? job_events_[o] : nullptr;
}

HRESULT DeviceConnection::GetLastEventData(DWORD device, WCHAR* text) {
    Hold hold(this);
    if (device >= devices_.size()) return E_FAIL;
    if (IsWiaFamily(devices_[device].family)) return S_OK;
    const Supported& d = devices_[device];
    if (d.sti == nullptr || d.subscription < 0 || DWORD(d.subscription) >= opened_sti_) return E_FAIL;
    // The previous text is freed before the new one is asked for, so after a failure
    // LastEventIsImage does not answer from an old event.
    GlobalFree(event_text_);
    event_text_ = nullptr;
    intptr_t zero = 0;
    WCHAR* data = nullptr;
    const HRESULT hr = Escape(device, ETD_GET_LAST_EVENT_DATA, &zero, STI_WORD_TAG, &data, STI_WORD_TAG, nullptr, nullptr);
    if (FAILED(hr)) {
        GlobalFree(data);
        return hr;
    }
    // The connection keeps this block until the next event or until it closes; the caller gets
    // only a copy in its buffer of text_chars.
    event_text_ = data;
    if (text != nullptr) BpWcsCopy(text, text_chars, event_text_ != nullptr ? event_text_ : u"");
    return hr;
}

bool DeviceConnection::IsImageFileName(const WCHAR* name) {
    if (name == nullptr) return false;
    // The ending may stand anywhere in the text, so trailing characters do no harm, and ".tif"
    // covers ".tiff" as well.
    for (const char16_t* ext : {u".pdf", u".gif", u".jpeg", u".jpg", u".bmp", u".tif"})
        if (contains_ignoring_case(name, ext)) return true;
    return false;
}

bool DeviceConnection::LastEventIsImage() const { return IsImageFileName(event_text_); }

// ---- Item lists -----------------------------------------------------------------------------

void DeviceConnection::FreeItemLists() {
    for (DWORD i = 0; i < devices_.size(); ++i) {
        Supported& d = devices_[i];
        if (IsWiaFamily(d.family)) continue;
        if (d.list >= 0 && size_t(d.list) < lists_.size()) {
            DWORD kind = ETE_ORV_ITEMLIST;
            (void)Escape(i, ETD_FREE_MEMPTR, &lists_[d.list], pair_tag, nullptr, 0, &kind, nullptr);
        }
        d.list = -1;
    }
    lists_.clear();
}

// Reads the lists of all devices afresh. Item pointers from earlier calls become invalid, since
// the old lists are freed first. The pairs line up with the table: a device with scans has its
// index and count, one that gave no list has {0, 0}.
HRESULT DeviceConnection::GetItemLists(std::vector<std::pair<DWORD, DWORD>>* pairs, DWORD* count, DWORD* total) {
    Hold hold(this);
    if (total != nullptr) *total = 0;
    if (count != nullptr) *count = 0;
    if (pairs == nullptr || devices_.empty() || sti_list_ == nullptr) return E_FAIL;
    // A failure also occurs when the thread already runs in another apartment mode. Each
    // successful call, a repeated one included, must be matched by the CoUninitialize at the end,
    // so there is no return in between.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Returned rather than passed over: a step that cannot start would list no scans and
    // look like an empty device.
    if (FAILED(com)) return com;
    pairs->assign(devices_.size(), {0, 0});
    if (count != nullptr) *count = DWORD(devices_.size());
    if (opened_sti_ != 0) FreeItemLists();
    HRESULT result = S_OK;
    for (auto& d : devices_)
        if (IsWiaFamily(d.family)) d.list = -1;  // the lists are made anew below
    if (wia_count_ != 0) {
        for (auto& l : wia_lists_)
            for (auto& r : l.records) DeleteObject(r.Thumbnail);
        wia_lists_.clear();
        if (wia_manager_ == nullptr && FAILED(result = BpWiaCreateDevMgr(&wia_manager_))) wia_manager_ = nullptr;
    }
    DWORD sum = 0;
    int wia_ordinal = 0;
    for (DWORD i = 0; i < devices_.size(); ++i) {
        Supported& d = devices_[i];
        if (!IsWiaFamily(d.family)) {
            if (d.sti == nullptr) continue;
            StoredItemList list{};
            const HRESULT hr =
                Escape(i, ETD_GET_USER_ITEM_LIST, sid_, sid_bytes(sid_), &list, pair_tag, nullptr, nullptr);
            // One unreadable device does not hide the others: the error is kept for the result
            // while the loop goes on, so a failed result can come with a usable total.
            if (FAILED(hr)) {
                result = hr;
                continue;
            }
            d.list = int(lists_.size());
            lists_.push_back(list);
            (*pairs)[i] = {i, DWORD(list.count)};
            sum += DWORD(list.count);
        } else if (wia_manager_ != nullptr) {
            DWORD filled = 0;
            const HRESULT hr = WiaReadItems(i, wia_ordinal, &filled);
            if (FAILED(hr)) result = hr;
            if (filled != 0) {
                (*pairs)[i] = {i, filled};
                sum += filled;
                // The number advances only for a device that had scans, so the lists are numbered
                // without gaps. With 4, 0 and 2 scans on three WIA devices their indexes are 0, -1
                // and 1.
                d.list = wia_ordinal++;
            }
        }
    }
    // Runs before CoUninitialize, because COM interfaces should be let go while the apartment
    // still exists.
    WiaRelease();
    CoUninitialize();
    if (total != nullptr) *total = sum;
    return result;
}

// Sets the device that GetItemThumbnail requires to be current. For WIA devices there is nothing
// to set and the answer is S_OK.
HRESULT DeviceConnection::SelectDevice(DWORD device) {
    Hold hold(this);
    if (device >= devices_.size()) return E_FAIL;
    if (IsWiaFamily(devices_[device].family)) return S_OK;
    if (devices_[device].sti == nullptr) return E_FAIL;
    current_ = devices_[device].sti;
    return S_OK;
}

// Gives the caller a list of its own, separate from the ones in lists_, to be returned through
// FreeDeviceItemList. For a WIA device the result is S_OK, but list and count are not written.
HRESULT DeviceConnection::GetDeviceItemList(DWORD device, StoredItemList* list, DWORD* count) {
    Hold hold(this);
    if (device >= devices_.size()) return E_FAIL;
    if (IsWiaFamily(devices_[device].family)) return S_OK;
    if (list == nullptr || devices_[device].sti == nullptr) return E_FAIL;
    const HRESULT hr = Escape(device, ETD_GET_USER_ITEM_LIST, sid_, sid_bytes(sid_), list, pair_tag, nullptr, nullptr);
    if (SUCCEEDED(hr) && count != nullptr) *count = DWORD(list->count);
    return hr;
}

HRESULT DeviceConnection::FreeDeviceItemList(DWORD device, StoredItemList* list) {
    Hold hold(this);
    if (device >= devices_.size()) return E_FAIL;
    if (IsWiaFamily(devices_[device].family)) return S_OK;
    if (list == nullptr) return E_FAIL;
    DWORD kind = ETE_ORV_ITEMLIST;
    return Escape(device, ETD_FREE_MEMPTR, list, pair_tag, nullptr, 0, &kind, nullptr);
}

// Checks every step from device to item and gives null when one is out of range, so the item
// methods can pass a caller's numbers straight in. The item belongs to the list and is valid until
// the lists are freed.
const StoredItem* DeviceConnection::StiItem(DWORD item, DWORD device) const {
    if (device >= devices_.size()) return nullptr;
    const int l = devices_[device].list;
    if (l < 0 || size_t(l) >= lists_.size() || lists_[l].items == nullptr || item >= lists_[l].count) return nullptr;
    return static_cast<const StoredItem*>(lists_[l].items[item]);
}

HRESULT DeviceConnection::GetItemThumbnail(DWORD item, DWORD device, HBITMAP* bitmap, WCHAR* name, DWORD* not_image) {
    Hold hold(this);
    if (device >= devices_.size() || bitmap == nullptr) return E_FAIL;
    if (IsWiaFamily(devices_[device].family)) {
        // The bitmap changes owner here: it is taken out of the record so that clearing the lists
        // does not delete it. A second request for the same item succeeds but gives a null bitmap.
        const WiaItemRecord* r = WiaRecord(item, device);
        if (r == nullptr) return E_FAIL;
        *bitmap = r->Thumbnail;
        const_cast<WiaItemRecord*>(r)->Thumbnail = nullptr;  // the caller takes it
        if (name != nullptr) BpWcsCopy(name, text_chars, r->ItemName);
        if (not_image != nullptr) *not_image = 1;
        return S_OK;
    }
    const Supported& d = devices_[device];
    const int l = d.list;
    // The device must be the current one, through SelectDevice or through an escape just made to
    // it; otherwise the request is refused.
    if (d.sti == nullptr || current_ != d.sti || l < 0 || size_t(l) >= lists_.size()) return E_FAIL;
    const StoredItem* it = StiItem(item, device);
    // Only items with type 2 are asked for a thumbnail. The rest answer S_FALSE, which passes a
    // SUCCEEDED test, so the caller must tell it from S_OK before using the bitmap.
    if (it == nullptr || it->dwItemType != 2) {
        if (not_image != nullptr) *not_image = 1;
        return S_FALSE;
    }
    if (name != nullptr) BpWcsCopy(name, text_chars, it->bstrItemName != nullptr ? it->bstrItemName : u"");
    HBITMAP made = nullptr;
    const HRESULT hr = Escape(device, ETD_GET_ITEM_THUMBNAIL, const_cast<StoredItem*>(it), stored_item_tag, &made,
                              STI_WORD_TAG, nullptr, nullptr);
    if (SUCCEEDED(hr)) *bitmap = made;
    else DeleteObject(made);
    return hr;
}

namespace {

void fill_info(const StoredItem* item, ItemInfo* info) {
    // A field is written only when the property exists with the expected type. Otherwise it keeps
    // what the caller put there, so the record should be initialised beforehand.
    auto number = [&](uint32_t id, int32_t* field) {
        const DeviceProperty* p = find_property(item, id);
        if (p != nullptr && p->pvCurrentValue.vt == VT_I4) *field = p->pvCurrentValue.u.lVal;
    };
    auto text = [&](uint32_t id, WCHAR* field) {
        const DeviceProperty* p = find_property(item, id);
        if (p != nullptr && p->pvCurrentValue.vt == VT_BSTR)
            BpWcsCopy(field, kept_sti_chars + 1, p->pvCurrentValue.u.bstrVal != nullptr ? p->pvCurrentValue.u.bstrVal : u"");
    };
    number(4103, &info->ColorMode);
    number(38920, &info->OriginalType);
    number(38918, &info->Sides);
    number(38933, &info->FileFormat);
    number(38917, &info->OriginalSize);
    number(6147, &info->Resolution);
    int32_t bytes = 0;
    if (find_property(item, 4116) != nullptr) {
        number(4116, &bytes);
        // Whole kilobytes, rounded down: 2047 bytes give 1 and 1023 give 0. The cast to unsigned
        // keeps sizes from 2 GB up to 4 GB from turning negative.
        info->SizeKB = int32_t(uint32_t(bytes) / 1024);
    }
    number(38949, &info->Preview);
    number(38953, &info->SaveCopy);
    text(38937, info->BaseName);
    text(38952, info->BaseFileName);
    text(38939, info->Folder);
}

}  // namespace

HRESULT DeviceConnection::GetItemInfo(DWORD item, DWORD device, ItemInfo* info) {
    Hold hold(this);
    if (device >= devices_.size() || info == nullptr) return E_FAIL;
    if (IsWiaFamily(devices_[device].family)) {
        const WiaItemRecord* r = WiaRecord(item, device);
        if (r == nullptr) return E_FAIL;
        info->ColorMode = r->ColorMode;
        info->OriginalType = r->OriginalType;
        info->Sides = r->Sides;
        info->FileFormat = r->FileFormat;
        info->OriginalSize = r->OriginalSize;
        info->Resolution = r->Resolution[0];
        info->SizeKB = r->SizeKB;
        info->Preview = r->Preview;
        info->SaveCopy = r->SaveCopy;
        BpWcsCopy(info->BaseName, text_chars, r->BaseName);
        BpWcsCopy(info->BaseFileName, text_chars, r->BaseFileName);
        BpWcsCopy(info->Folder, text_chars, r->Folder);
        info->Fourth[0] = 0;
        return S_OK;
    }
    const StoredItem* it = StiItem(item, device);
    // Without an item the record is left untouched while the result is still S_OK.
    if (it != nullptr) fill_info(it, info);
    return S_OK;
}

// Works on the given item alone and touches no state of the connection, so it takes no hold.
HRESULT DeviceConnection::GetStoredItemInfo(const StoredItem* item, ItemInfo* info) {
    if (item == nullptr || info == nullptr) return E_FAIL;
    fill_info(item, info);
    return S_OK;
}

HRESULT DeviceConnection::GetItemName(DWORD item, DWORD device, WCHAR* name) {
    Hold hold(this);
    if (device >= devices_.size() || name == nullptr) return E_FAIL;
    if (IsWiaFamily(devices_[device].family)) {
        const WiaItemRecord* r = WiaRecord(item, device);
        if (r == nullptr) return E_FAIL;
        BpWcsCopy(name, text_chars, r->ItemName);
        return S_OK;
    }
    const int l = devices_[device].list;
    // A device without a list answers S_OK and leaves the name unwritten, while an item number
    // outside an existing list is an error.
    if (l < 0 || size_t(l) >= lists_.size()) return S_OK;
    const StoredItem* it = StiItem(item, device);
    if (it == nullptr) return E_FAIL;
    BpWcsCopy(name, text_chars, it->bstrItemName != nullptr ? it->bstrItemName : u"");
    return S_OK;
}

// The pointer handed out leads into the item's own record, so it must be used or copied before the
// lists are read again or freed.
HRESULT DeviceConnection::GetItemTime(DWORD item, DWORD device, const WORD** time) {
    Hold hold(this);
    if (device >= devices_.size() || time == nullptr) return E_FAIL;
    if (IsWiaFamily(devices_[device].family)) {
        const WiaItemRecord* r = WiaRecord(item, device);
        if (r == nullptr || r->Time == nullptr) return E_FAIL;
        *time = r->Time;
        return S_OK;
    }
    const StoredItem* it = StiItem(item, device);
    if (it == nullptr) return E_FAIL;
    const DeviceProperty* p = find_property(it, 4100);
    // A missing property is no error, but the time is then not written, so the caller should set
    // its pointer to null first.
    if (p == nullptr) return S_OK;
    // Anything other than a vector of at least eight words is refused, so the caller can read
    // eight without a check of its own.
    if (p->pvCurrentValue.vt != (VT_VECTOR | VT_UI2) || p->pvCurrentValue.u.ca.cElems < 8) return E_FAIL;
    *time = static_cast<const WORD*>(p->pvCurrentValue.u.ca.pElems);
    return S_OK;
}

HRESULT DeviceConnection::GetPreviewFlag(const StoredItem* item, int32_t* value) {
    const DeviceProperty* p = find_property(item, 38949);
    if (p == nullptr || value == nullptr || p->pvCurrentValue.vt != VT_I4) return E_FAIL;
    *value = p->pvCurrentValue.u.lVal;
    return S_OK;
}

// ---- Item data and files ---------------------------------------------------------------------

HRESULT DeviceConnection::FileData(DWORD device, const WCHAR* ref, void** data, DWORD* size) {
    if (ref == nullptr || *ref == 0 || data == nullptr || size == nullptr) return E_FAIL;
    *data = nullptr;
    *size = 0;
    IStiDevice* d = devices_[device].sti;
    WCHAR path[text_chars] = {};
    if (!BpWcsCopy(path, text_chars, ref)) return E_FAIL;
    ItemDataRequest r{3, 0, 0, 0, 0, path};
    current_ = d;
    // One device lock spans both escapes, which is why Escape is not used: it would unlock between
    // asking for the size and fetching the data.
    if (FAILED(d->lpVtbl->LockDevice(d, lock_timeout_ms))) return E_FAIL;
    DWORD bytes = 0;
    // No output buffer is given here, so the call reports only the number of bytes needed.
    HRESULT hr = d->lpVtbl->Escape(d, ETD_GET_ITEM_DATA, &r, record_tag, nullptr, 0, &bytes);
    void* block = nullptr;
    if (SUCCEEDED(hr) && bytes != 0) block = GlobalAlloc(GPTR, bytes);
    // An empty file is treated as a failure too. The device has to be unlocked on this path, since
    // it was locked above.
    if (FAILED(hr) || bytes == 0 || block == nullptr) {
        d->lpVtbl->UnLockDevice(d);
        return E_FAIL;
    }
    DWORD got = 0;
    hr = d->lpVtbl->Escape(d, ETD_GET_ITEM_DATA, &r, record_tag, block, bytes, &got);
    d->lpVtbl->UnLockDevice(d);
    // A second answer that fails or comes short is no copy of the file.
    if (FAILED(hr) || got != bytes) {
        GlobalFree(block);
        return E_FAIL;
    }
    *data = block;
    *size = bytes;
    return S_OK;
}

HRESULT DeviceConnection::GetItemData(DWORD item, DWORD device, void** data, DWORD* size) {
    Hold hold(this);
    if (device >= devices_.size()) return E_FAIL;
    if (IsWiaFamily(devices_[device].family)) {
        const WiaItemRecord* r = WiaRecord(item, device);
        if (r == nullptr || data == nullptr || size == nullptr) return E_FAIL;
        *data = nullptr;
        *size = 0;
        void* block = nullptr;
        size_t bytes = 0;
        const DWORD e = BpReadWholeFile(r->FilePath, &block, &bytes);
        if (e == ERROR_NOT_ENOUGH_MEMORY) return E_OUTOFMEMORY;
        // The size is returned as a DWORD, so a file of 4 GB or more is refused and not cut short.
        // The constant is 64 bits wide, so the comparison also holds where size_t has 32 bits.
        if (e != 0 || bytes >= (uint64_t(1) << 32)) {
            GlobalFree(block);
            return E_FAIL;
        }
        *data = block;
        *size = DWORD(bytes);
        return S_OK;
    }
    const StoredItem* it = StiItem(item, device);
    if (devices_[device].sti == nullptr || it == nullptr) return E_FAIL;
    return FileData(device, it->bstrItemRef, data, size);
}

HRESULT DeviceConnection::GetStoredItemData(DWORD device, const StoredItem* item, void** data, DWORD* size) {
    Hold hold(this);
    if (device >= devices_.size() || item == nullptr || devices_[device].sti == nullptr) return E_FAIL;
    return FileData(device, item->bstrItemRef, data, size);
}

// Returns 1 with the full path in the caller's buffer, which must hold text_chars characters, or 0
// on any failure. Empty data counts as a failure.
int DeviceConnection::WriteTempFile(const WCHAR* name, WCHAR* path, const void* data, DWORD size) {
    Hold hold(this);
    if (name == nullptr || path == nullptr || data == nullptr || size == 0) return 0;
    // Only the last part of the name, so the file lands in the run's folder.
    const WCHAR* last = name;
    for (const WCHAR* p = name; *p != 0; ++p)
        if (*p == u'\\' || *p == u'/') last = p + 1;
    // For "a/b\c.pdf" this leaves "c.pdf". A name that ends in a separator leaves nothing, and the
    // two dot names stand for folders, so all three are refused.
    const std::u16string base = last;
    if (base.empty() || base == u"." || base == u"..") return 0;
    if (temp_folder_.empty()) {
        WCHAR folder[text_chars];
        if (BpCreateRunFolder(folder, text_chars) == 0) return 0;
        temp_folder_ = folder;
        // A static initialiser runs once per process, so the handler is registered a single time
        // even if the connection is destroyed and made again. The handler itself reads the folder
        // name set below.
        static const bool registered = std::atexit(empty_run_folder) == 0;
        (void)registered;
        run_folder() = temp_folder_;
    }
    const std::u16string file = temp_folder_ + base;
    // Refused before anything is written, because the path with its terminator would not fit the
    // caller's buffer.
    if (file.size() >= text_chars) return 0;
    if (BpWriteNewFile(file.c_str(), data, size, 1) != 0) return 0;
    BpWcsCopy(path, text_chars, file.c_str());
    return 1;
}

// The list is not updated here, so item numbers stay as they are until the lists are read again.
HRESULT DeviceConnection::DeleteItem(DWORD item, DWORD device, int position, int first_of_run) {
    Hold hold(this);
    if (device >= devices_.size()) return E_FAIL;
    if (IsWiaFamily(devices_[device].family)) return WiaDeleteItem(item, device, position, first_of_run);
    const StoredItem* it = StiItem(item, device);
    if (it == nullptr || devices_[device].sti == nullptr) return E_FAIL;
    return Escape(device, ETD_DELETE_ITEM, const_cast<StoredItem*>(it), stored_item_tag, nullptr, 0, nullptr, nullptr);
}

// Takes an item from a caller's own list and not an index. For a WIA device it does nothing and
// answers S_OK.
HRESULT DeviceConnection::DeleteStoredItem(const StoredItem* item, DWORD device) {
    Hold hold(this);
    if (device >= devices_.size() || item == nullptr) return E_FAIL;
    if (IsWiaFamily(devices_[device].family)) return S_OK;
    if (devices_[device].sti == nullptr) return E_FAIL;
    return Escape(device, ETD_DELETE_ITEM, const_cast<StoredItem*>(item), stored_item_tag, nullptr, 0, nullptr, nullptr);
}

bool DeviceConnection::HasLantorDevice() const {
    for (const auto& d : devices_)
        if (IsLantorFamily(d.family)) return true;
    return false;
}

// Also true for an empty table, so it does not prove that a WIA device is present.
bool DeviceConnection::AllDevicesAreWia() const { return !Has(false); }

// Asks the system afresh and frees that list at once. The stored list is left alone because the
// table's entries index into it. A failed request counts as 0.
DWORD DeviceConnection::CountStiDevices() {
    Hold hold(this);
    if (sti_ == nullptr) return 0;
    void* list = nullptr;
    DWORD count = 0;
    if (FAILED(sti_->lpVtbl->GetDeviceList(sti_, StiDeviceTypeDefault, 0, &count, &list))) count = 0;
    LocalFree(list);
    return count;
}

// ---- The uninstall relay ----------------------------------------------------------------------

HRESULT DeviceConnection::ReleaseUserReferences() {
    Hold hold(this);
    HRESULT result = S_OK;
    for (DWORD i = 0; i < devices_.size(); ++i) {
        const int f = devices_[i].family;
        if (f == CopperlineTwain) {
            IStiDevice* d = nullptr;
            // The device is opened separately for this one escape and released again, so the
            // table's own interface is neither needed nor changed. A device that cannot be opened
            // or locked is skipped.
            if (FAILED(sti_->lpVtbl->CreateDevice(sti_, sti_list_[devices_[i].entry].szDeviceInternalName,
                                                  STI_DEVICE_CREATE_STATUS, &d, nullptr)))
                continue;
            if (SUCCEEDED(d->lpVtbl->LockDevice(d, lock_timeout_ms))) {
                DWORD returned = 0;
                (void)d->lpVtbl->Escape(d, ETD_INCR_DECR_REFCOUNT, sid_, sid_bytes(sid_), nullptr, 0, &returned);
                d->lpVtbl->UnLockDevice(d);
            }
            d->lpVtbl->Release(d);
        } else if (f == CopperlineWia) {
            (void)WiaReleaseUser(i);
        }
    }
    return result;
}

// The table entry is cleared but not removed, so the numbers of the other devices stay valid. The
// interface pointer is simply overwritten, which means the caller must have released it before.
void DeviceConnection::SignalUninstall(DWORD device) {
    if (device < devices_.size()) {
        // The entry is cleared: no operation reaches the device again.
        devices_[device].sti = nullptr;
        devices_[device].family = -1;
        devices_[device].subscription = -1;
    }
    if (uninstall_event_ != nullptr) SetEvent(uninstall_event_);
    // The removing component waits on the named event of the machine.
    if (HNAMEDEVENT e = BpOpenNamedEvent(u"UninstallEvent")) {
        BpSetNamedEvent(e);
        BpCloseNamedEvent(e);
    }
}

HRESULT DeviceConnection::ReleaseUninstalledDevice() {
    Hold hold(this);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Orvel\\CurrentDeviceID", KEY_READ, &key) != ERROR_SUCCESS)
        return E_FAIL;
    WCHAR name[512] = {};
    // One character is held back from the size, 1022 of the 1024 bytes. Together with the zeroed
    // buffer this keeps the name terminated even when the registry value has no terminator.
    DWORD type = 0, bytes = sizeof name - sizeof(WCHAR);
    const LONG e = RegQueryValueExW(key, u"DeviceID", &type, reinterpret_cast<uint8_t*>(name), &bytes);
    RegCloseKey(key);
    if (e != ERROR_SUCCESS || type != REG_SZ) return E_FAIL;
    (void)RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Orvel\\CurrentDeviceID");
    for (DWORD i = 0; i < devices_.size(); ++i) {
        // The name is compared with the system's list through the entry index, since the table
        // does not hold names. Without a matching device the method ends with S_OK and nothing is
        // signalled.
        if (sti_list_ == nullptr || BpWcsCmp(sti_list_[devices_[i].entry].szDeviceInternalName, name) != 0) continue;
        if (IsWiaFamily(devices_[i].family)) {
            SignalUninstall(i);
            return S_OK;
        }
        IStiDevice* d = devices_[i].sti;
        if (d == nullptr || FAILED(d->lpVtbl->LockDevice(d, lock_timeout_ms))) {
            // The entry is cleared, so nothing else would let its device go.
            if (d != nullptr) d->lpVtbl->Release(d);
            if (current_ == d) current_ = nullptr;
            SignalUninstall(i);
            return E_FAIL;
        }
        // The subscriptions are withdrawn while the device is locked, and their results are
        // ignored because the device is going away. The event handles stay in the arrays, so the
        // positions of other devices do not shift; UnsubscribeEvents closes them later.
        const int o = devices_[i].subscription;
        if (o >= 0 && size_t(o) < job_subs_.size()) {
            for (auto [sub, t] : {std::pair{deleted_subs_[o], DWORD(4)}, {job_subs_[o], DWORD(16)}})
                (void)d->lpVtbl->Escape(d, ETD_UNSUBSCRIBE_EVENT, &sub, STI_WORD_TAG, nullptr, 0, &t);
        }
        const bool unlocked = SUCCEEDED(d->lpVtbl->UnLockDevice(d));
        // The release and the reset of current_ come before SignalUninstall, which clears the
        // pointer and wakes the waiting side. By then this process should have let go of the
        // device.
        d->lpVtbl->Release(d);
        if (current_ == d) current_ = nullptr;
        SignalUninstall(i);
        return unlocked ? S_OK : E_FAIL;
    }
    return S_OK;
}

}  // namespace briskscanui
