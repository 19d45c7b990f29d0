// CSTIScanner in the build that STICLIENT_BUILD names: the same operations, each build
// compiling the subset its program uses. The client never calls the device plug-in: every
// exchange is one escape under the device's lock, which reaches one device operation
// through the still-image driver.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "stiscanner.h"

#if STICLIENT_BUILD == STICLIENT_TWAINSRC
// The macro gives the class a namespace of its own in each build, so the three variants have
// different linkage names. A build value that is neither of the two tested here takes the
// scanwatch branch.
#define STICLIENT_NS twainsrc
#elif STICLIENT_BUILD == STICLIENT_DEVPANEL
#define STICLIENT_NS devpanel
#else
#define STICLIENT_NS scanwatch
#endif

namespace sticlient::STICLIENT_NS {

namespace {

// Each build of this file (scan watch, TWAIN source, panel) uses some of these.
[[maybe_unused]] constexpr uint32_t prop_item_time = 4100, prop_domain_support = 38935, prop_host = 38915,
                                    prop_delete_templates = 38916, prop_pin = 38946, prop_drop_templates = 38963;
// These go to Exchange as the sizes of records that cross to the driver. They are fixed numbers
// and not sizeof, whereas the memory allocated here for such records is sized with sizeof.
[[maybe_unused]] constexpr DWORD stored_item_tag = 36, record_tag = 24, user_properties_tag = 20, pair_tag = 8;

#if STICLIENT_BUILD != STICLIENT_SCANWATCH
// Points to the first object constructed while none is registered; the destructor of that object
// clears it again.
CSTIScanner* instance = nullptr;
#endif

}  // namespace

#if STICLIENT_BUILD == STICLIENT_SCANWATCH
// A null log becomes an empty path, which makes Log drop its lines. end_session may be null;
// DeleteAllTemplates tests it before the call.
CSTIScanner::CSTIScanner(const WCHAR* log, void (*end_session)(WPARAM, LPARAM))
    : log_(log != nullptr ? log : u""), end_session_(end_session) {}
#else
// With create false this is a plain query that can return null. An object made here stays on the
// heap until someone deletes it, and its destructor then resets instance.
CSTIScanner* CSTIScanner::Instance(bool create) {
    if (instance == nullptr && create) instance = new CSTIScanner;
    return instance;
}
// An object built directly, without Instance, registers itself too. A second object leaves the
// registered one in place.
CSTIScanner::CSTIScanner() {
    if (instance == nullptr) instance = this;
}
#endif

// The twainsrc build does the full ReleaseSTI, including the escapes that return the driver's
// records. The other builds release just the interfaces and local memory; in devpanel, returning
// ticket_ and device_info_ is the work of ReleaseSTI.
CSTIScanner::~CSTIScanner() {
#if STICLIENT_BUILD == STICLIENT_TWAINSRC
    ReleaseSTI();
#else
    // ReleaseSTI and ReleaseDevice null the pointers they release, so these tests prevent a second
    // Release when the object was closed earlier.
    if (device_ != nullptr) device_->lpVtbl->Release(device_);
    if (sti_ != nullptr) sti_->lpVtbl->Release(sti_);
    LocalFree(sid_);
#endif
#if STICLIENT_BUILD == STICLIENT_SCANWATCH
    LocalFree(list_);
#else
    if (instance == this) instance = nullptr;
#endif
}

// The timeout handed to LockDevice, in milliseconds, which differs by program.
DWORD CSTIScanner::lock_ms() const {
#if STICLIENT_BUILD == STICLIENT_TWAINSRC
    return twainsrc_lock_ms;
#elif STICLIENT_BUILD == STICLIENT_DEVPANEL
    return devpanel_lock_ms;
#else
    return scanwatch_lock_ms;
#endif
}

void CSTIScanner::Log(const char* format, ...) {
#if STICLIENT_BUILD == STICLIENT_SCANWATCH
    char line[1024];
    va_list args;
    va_start(args, format);
    // A line longer than 1023 characters is cut, not overrun; vsnprintf keeps room for the
    // terminator.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    char path[1024];
    if (log_.empty() || !BpPosixPath(log_.c_str(), path, sizeof path)) return;
    // The file is opened and closed for each line, so a line has left the stream's buffer when Log
    // returns. Binary mode keeps the \r\n of the format strings as written.
    if (FILE* f = std::fopen(path, "ab")) {
        std::fputs(line, f);
        std::fclose(f);
    }
#else
    (void)format;  // twainsrc writes no trace; devpanel's trace function writes nothing
#endif
}

// Runs one escape between LockDevice and UnLockDevice and folds the three results into one. When
// there is no device or the lock fails, returned and escape_result are left untouched, so callers
// must set them beforehand if they read them after a failure.
HRESULT CSTIScanner::Exchange(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD sub,
                              DWORD* returned, HRESULT* escape_result) {
    if (device_ == nullptr) return E_FAIL;
    HRESULT hr = device_->lpVtbl->LockDevice(device_, lock_ms());
    if (FAILED(hr)) return hr;
    // This word works in both directions: it carries the sub-code into the escape, such as
    // ETE_ORV_TICKETINFO for a free, and holds the returned size afterwards.
    DWORD size = sub;
    const HRESULT escaped = device_->lpVtbl->Escape(device_, code, in, in_size, out, out_size, &size);
    // The unlock runs even when the escape failed; returning early would leave the device locked
    // for other callers.
    const HRESULT unlocked = device_->lpVtbl->UnLockDevice(device_);
    if (returned != nullptr) *returned = size;
    if (escape_result != nullptr) *escape_result = escaped;
    hr = FAILED(escaped) ? escaped : S_OK;
    // A failed unlock wins over the escape's result, so a caller who must know how the escape
    // itself ended has to ask for escape_result. Other success codes of the escape are reduced to
    // S_OK.
    if (FAILED(unlocked)) hr = unlocked;
    return hr;
}

// Sends the user's SID string as the input of an escape, so TakeCurrentUser has to come first. The
// size is in bytes and includes the terminator: a string of 10 units goes out as 22 bytes.
HRESULT CSTIScanner::SendSid(DWORD code, void* out, DWORD out_size) {
    if (sid_ == nullptr) return E_FAIL;
    return Exchange(code, sid_, DWORD((BpWcsLen(sid_) + 1) * sizeof(WCHAR)), out, out_size);
}

// The old string is freed and nulled before the new query, so a repeated call does not leak. When
// just the names fail, sid_ is still set although the result is E_FAIL, and SendSid can go on with
// it.
HRESULT CSTIScanner::TakeCurrentUser() {
    LocalFree(sid_);
    sid_ = nullptr;
    return sticlient::GetCurrentUserSid(&sid_, name_, domain_);
}

#if STICLIENT_BUILD != STICLIENT_SCANWATCH

// Announces the user to the driver by SID. It needs an open device and a SID taken earlier, and
// any failure of the exchange comes back as plain E_FAIL.
HRESULT CSTIScanner::CreateUser() {
    if (device_ == nullptr || sid_ == nullptr) return E_FAIL;
    return FAILED(SendSid(ETD_CREATE_USER)) ? E_FAIL : S_OK;
}

// The record was handed out by the driver, so it is returned through an escape and not freed here.
// The sub-code tells the driver which kind of record the pointer is.
HRESULT CSTIScanner::FreeTicketInfo() {
    if (ticket_ == nullptr) return S_OK;
    const HRESULT hr = Exchange(ETD_FREE_MEMPTR, ticket_, record_tag, nullptr, 0, ETE_ORV_TICKETINFO);
    if (SUCCEEDED(hr)) ticket_ = nullptr;  // a failure keeps it for a later try
    return hr;
}

// Follows the same rule as FreeTicketInfo: device_info_ is cleared after a successful return and
// kept after a failure, so that the call can be repeated.
HRESULT CSTIScanner::FreeDeviceInfo() {
    if (device_info_ == nullptr) return S_OK;
    const HRESULT hr = Exchange(ETD_FREE_MEMPTR, device_info_, record_tag, nullptr, 0, ETE_ORV_DEVICEINFO);
    if (SUCCEEDED(hr)) device_info_ = nullptr;
    return hr;
}

#endif

#if STICLIENT_BUILD == STICLIENT_TWAINSRC

// A second call keeps the open service, which avoids overwriting sti_ and losing its reference.
HRESULT CSTIScanner::InitializeSTI() {
    if (sti_ != nullptr) return S_OK;
    return StiCreateInstanceW(nullptr, STI_VERSION, &sti_, nullptr);
}

// On entry *count is the number of buffers in names, each of name_chars units; on return it is the
// number of devices offered. The steps are the launch event first, then the device list.
// InitializeSTI must have succeeded before.
HRESULT CSTIScanner::EnumerateSupportedDevices(DWORD* count, WCHAR** names) {
    if (count == nullptr || names == nullptr || sti_ == nullptr) return E_FAIL;
    const DWORD wanted = *count;
    *count = 0;
    if (launch_name_ == nullptr) {
        // 512 bytes hold 256 wide characters. The buffer is kept for later calls and freed in
        // ReleaseSTI.
        launch_name_ = static_cast<WCHAR*>(GlobalAlloc(GPTR, 512));
        if (launch_name_ == nullptr) return E_OUTOFMEMORY;
    }
    WCHAR device[STI_MAX_INTERNAL_NAME_LENGTH] = {};
    DWORD event = 0;
    if (sti_->lpVtbl->GetSTILaunchInformation(sti_, device, &event, launch_name_) == S_OK) {
        // Started by the device's event: that device is the only one, and no name is offered.
        *count = 1;
        LocalFree(info_);
        // Nulling the freed pointer matters because GetDeviceInfo may fail and leave info_ unset,
        // and later code takes a non-null info_ as a chosen device.
        info_ = nullptr;
        HRESULT hr = sti_->lpVtbl->GetDeviceInfo(sti_, device, reinterpret_cast<void**>(&info_));
        if (hr == S_OK) family_ = TwainFamilyIndex(info_->pszDeviceDescription);
        return hr;
    }
    LocalFree(list_);
    list_ = nullptr;
    list_count_ = 0;
    HRESULT hr = sti_->lpVtbl->GetDeviceList(sti_, 0, 0, &list_count_, reinterpret_cast<void**>(&list_));
    if (FAILED(hr)) return hr;
    family_ = -1;
    DWORD found = 0, chosen = 0;
    // The second condition bounds the writes into names: with *count 1 on entry, the loop ends
    // after the first supported device.
    for (DWORD i = 0; i < list_count_ && found < wanted; ++i) {
        const int family = TwainFamilyIndex(list_[i].pszDeviceDescription);
        // A WIA model is passed over before family_ is touched, whereas an unknown model does set
        // family_ to -1.
        if (family == not_offered) continue;
        family_ = family;
        if (family < 0) continue;
        BpWcsCopy(names[found], name_chars, list_[i].pszLocalName);
        chosen = i;
        ++found;
    }
    *count = found;
    // A single candidate needs no choice by the user. Its record is fetched at once, and a later
    // SelectDeviceByName returns S_OK without searching.
    if (found == 1 && info_ == nullptr) {
        // The loop leaves family_ at the last model it tested: a family 0 device followed by an
        // unknown one leaves -1. The family is therefore derived again from the chosen entry.
        family_ = TwainFamilyIndex(list_[chosen].pszDeviceDescription);
        hr = sti_->lpVtbl->GetDeviceInfo(sti_, list_[chosen].szDeviceInternalName, reinterpret_cast<void**>(&info_));
    }
    return hr;
}

// Finds the device by the local name that EnumerateSupportedDevices offered and loads its record
// into info_. It works on the list kept by that call.
HRESULT CSTIScanner::SelectDeviceByName(const WCHAR* name) {
    if (info_ != nullptr) return S_OK;  // the first choice stands
    if (sti_ == nullptr || list_ == nullptr || name == nullptr) return E_FAIL;
    HRESULT hr = S_OK;
    for (DWORD i = 0; i < list_count_; ++i) {
        if (BpWcsCmp(list_[i].pszLocalName, name) != 0) continue;
        family_ = TwainFamilyIndex(list_[i].pszDeviceDescription);
        hr = sti_->lpVtbl->GetDeviceInfo(sti_, list_[i].szDeviceInternalName, reinterpret_cast<void**>(&info_));
        break;
    }
    // The list is used up by this search, whether or not a name matched. A further search needs a
    // new EnumerateSupportedDevices.
    LocalFree(list_);
    list_ = nullptr;
    list_count_ = 0;
    return hr;
}

// Picks a device without asking: the one already chosen, else the one whose event started the
// program, else the first in the list with a known family. It then opens that device through
// CreateDevice.
HRESULT CSTIScanner::SelectDevice() {
    if (sti_ == nullptr) return E_FAIL;
    if (info_ != nullptr) return CreateDevice();  // chosen already
    WCHAR device[STI_MAX_INTERNAL_NAME_LENGTH] = {};
    WCHAR event_name[STI_MAX_INTERNAL_NAME_LENGTH] = {};
    DWORD event = 0;
    HRESULT hr = S_OK;
    if (sti_->lpVtbl->GetSTILaunchInformation(sti_, device, &event, event_name) == S_OK) {
        hr = sti_->lpVtbl->GetDeviceInfo(sti_, device, reinterpret_cast<void**>(&info_));
        if (hr == S_OK) family_ = TwainFamilyIndex(info_->pszDeviceDescription);
    } else {
        STI_DEVICE_INFORMATIONW* list = nullptr;
        DWORD count = 0;
        hr = sti_->lpVtbl->GetDeviceList(sti_, 0, 0, &count, reinterpret_cast<void**>(&list));
        for (DWORD i = 0; SUCCEEDED(hr) && i < count; ++i) {
            const int family = TwainFamilyIndex(list[i].pszDeviceDescription);
            // Both negative answers, -1 for an unknown model and not_offered for a WIA model, rule
            // the entry out.
            if (family < 0) continue;
            family_ = family;
            hr = sti_->lpVtbl->GetDeviceInfo(sti_, list[i].szDeviceInternalName, reinterpret_cast<void**>(&info_));
            break;
        }
        // info_ comes from its own GetDeviceInfo call and does not point into the list, so the
        // list can go here. LocalFree accepts the null left by a failed query.
        LocalFree(list);
    }
    if (FAILED(hr)) return hr;
    return info_ != nullptr ? CreateDevice() : E_FAIL;
}

// Opens the chosen device and loads what the other methods rely on, in a fixed order: the device,
// the user's SID, the device properties, then the user properties, whose request carries that SID.
// An already open device is reused and its properties are read again.
HRESULT CSTIScanner::CreateDevice() {
    if (sti_ == nullptr || info_ == nullptr) return E_FAIL;
    if (device_ == nullptr) {
        const HRESULT hr =
            sti_->lpVtbl->CreateDevice(sti_, info_->szDeviceInternalName, STI_DEVICE_CREATE_STATUS, &device_, nullptr);
        if (FAILED(hr)) return hr;
    }
    // The result is not tested here. If no SID could be had, SendSid fails inside
    // GetUserProperties, unless user_ was loaded by an earlier call.
    GetCurrentUserSid();
    if (device_ == nullptr) return E_FAIL;
    // A failure here does not stop the opening; domain_support_ then keeps its former value.
    GetDeviceInfo();
    return GetUserProperties();
}

HRESULT CSTIScanner::GetCurrentUserSid() { return TakeCurrentUser(); }

HRESULT CSTIScanner::DeleteUser() {
    if (device_ == nullptr || sid_ == nullptr) return E_FAIL;
    return FAILED(SendSid(ETD_DELETE_USER)) ? E_FAIL : S_OK;
}

// Replaces items_ by a new container that the driver fills with a count and an item array. Call
// FreeItemList before it when a list is held, because freeing the old container loses the pointers
// to its items.
HRESULT CSTIScanner::GetItemList(uint32_t* count) {
    if (device_ == nullptr || count == nullptr) return E_FAIL;
    GlobalFree(items_);  // its items went back with FreeItemList
    // GPTR zeroes the memory, so the container starts as an empty list and the index checks of the
    // other methods reject everything until the driver fills it.
    items_ = static_cast<StoredItemList*>(GlobalAlloc(GPTR, sizeof(StoredItemList)));
    if (items_ == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = SendSid(ETD_GET_USER_ITEM_LIST, items_, pair_tag);
    if (SUCCEEDED(hr)) *count = uint32_t(items_->count);
    return hr;
}

// Fetches the thumbnail and, when time_text is given, a readable scan time. S_FALSE means the item
// has no thumbnail for this user, which is not an error; E_FAIL means bad arguments or no list.
HRESULT CSTIScanner::GetItemThumbnail(uint32_t index, HBITMAP* thumbnail, WCHAR* time_text) {
    if (device_ == nullptr || items_ == nullptr || index >= items_->count || thumbnail == nullptr) return E_FAIL;
    auto* item = static_cast<StoredItem*>(items_->items[index]);
    if (item->dwItemType != 2) return S_FALSE;
    // A user sees only the thumbnails of the scans that the user owns.
    PSID owner = nullptr;
    if (item->bstrOwnerSID == nullptr || !ConvertStringSidToSidW(item->bstrOwnerSID, &owner)) return S_FALSE;
    BOOL member = 0;
    // A null token means the calling thread's own identity. The test is for membership, so an
    // owner SID that names a group the user belongs to passes as well.
    const BOOL tested = CheckTokenMembership(nullptr, owner, &member);
    // The converted SID is freed before its result is judged, so neither return path leaks it.
    LocalFree(owner);
    if (!tested || !member) return S_FALSE;
    if (time_text != nullptr) {
        if (const DeviceProperty* p = FindProperty(item, RecordKind::StoredItem, prop_item_time)) {
            // Eight 16-bit fields in system-time order.
            const auto* t = static_cast<const uint16_t*>(p->pvCurrentValue.u.ca.pElems);
            // The value must be a vector with at least eight elements before the fields are read;
            // otherwise time_text is left as the caller passed it.
            if ((p->pvCurrentValue.vt & VT_VECTOR) != 0 && t != nullptr && p->pvCurrentValue.u.ca.cElems >= 8) {
                char text[64];
                // The order is month/day/year and numbers are not padded: the fields 2020, 3, 4,
                // 5, 9, 7, 2, 0 give "3/5/2020 9:7:2". t[2], the weekday, is skipped.
                std::snprintf(text, sizeof text, "%d/%d/%d %d:%d:%d", t[1], t[3], t[0], t[4], t[5], t[6]);
                BpUtf8ToWide(text, time_text, name_chars);
            }
        }
    }
    return Exchange(ETD_GET_ITEM_THUMBNAIL, item, stored_item_tag, thumbnail, STI_WORD_TAG);
}

// Deletes on the device side; items_ is not changed here. The indexes stay as they were until
// GetItemList fetches a new list.
HRESULT CSTIScanner::DeleteImages(uint32_t index) {
    if (device_ == nullptr || items_ == nullptr || index >= items_->count) return E_FAIL;
    return Exchange(ETD_DELETE_ITEM, items_->items[index], stored_item_tag, nullptr, 0);
}

// Returns the driver's items but keeps the container in items_. GetItemList or ReleaseSTI frees
// the container later.
HRESULT CSTIScanner::FreeItemList() {
    if (items_ == nullptr) return S_OK;
    return Exchange(ETD_FREE_MEMPTR, items_, pair_tag, nullptr, 0, ETE_ORV_ITEMLIST);
}

BOOL CSTIScanner::IsFileItem(uint32_t index) const {
    return items_ != nullptr && index < items_->count && static_cast<StoredItem*>(items_->items[index])->dwItemType == 2;
}

HRESULT CSTIScanner::SubscribeEvent() {
    if (device_ == nullptr) return E_FAIL;
    // Handles from an earlier call are reused. New ones are unnamed auto-reset events that start
    // unsignaled, so one wait consumes one signal.
    for (HANDLE& e : events_) {
        if (e == nullptr) e = CreateEventW(nullptr, 0, 0, nullptr);
        if (e == nullptr) return E_FAIL;
    }
    // Both subscriptions are made under a single lock, which is why this method calls Escape
    // itself instead of going through Exchange twice.
    HRESULT hr = device_->lpVtbl->LockDevice(device_, lock_ms());
    if (FAILED(hr)) return E_FAIL;
    // The sub-codes 16 and 4 are the type numbers that GetEventHandle maps to events_[0] and
    // events_[1]; the two methods must stay in step.
    DWORD size = 16;
    HRESULT escaped = device_->lpVtbl->Escape(device_, ETD_SUBSCRIBE_EVENT, &events_[0], STI_WORD_TAG, &subscriptions_[0],
                                              STI_WORD_TAG, &size);
    if (SUCCEEDED(escaped)) {
        size = 4;
        escaped = device_->lpVtbl->Escape(device_, ETD_SUBSCRIBE_EVENT, &events_[1], STI_WORD_TAG, &subscriptions_[1],
                                          STI_WORD_TAG, &size);
    }
    const HRESULT unlocked = device_->lpVtbl->UnLockDevice(device_);
    hr = FAILED(escaped) ? escaped : S_OK;
    return FAILED(unlocked) ? unlocked : hr;
}

// Mirrors SubscribeEvent with the tokens it stored, in the same order and under one lock. The
// second escape is skipped when the first fails. The event handles stay open until ReleaseSTI
// closes them.
HRESULT CSTIScanner::UnSubscribeEvent() {
    if (device_ == nullptr) return E_FAIL;
    HRESULT hr = device_->lpVtbl->LockDevice(device_, lock_ms());
    if (FAILED(hr)) return hr;
    DWORD size = 16;
    HRESULT escaped =
        device_->lpVtbl->Escape(device_, ETD_UNSUBSCRIBE_EVENT, &subscriptions_[0], STI_WORD_TAG, nullptr, 0, &size);
    if (SUCCEEDED(escaped)) {
        size = 4;
        escaped = device_->lpVtbl->Escape(device_, ETD_UNSUBSCRIBE_EVENT, &subscriptions_[1], STI_WORD_TAG, nullptr, 0, &size);
    }
    const HRESULT unlocked = device_->lpVtbl->UnLockDevice(device_);
    hr = FAILED(escaped) ? escaped : S_OK;
    return FAILED(unlocked) ? unlocked : hr;
}

// Fetches the text that belongs to the last event of a type. The pointer given out through data
// stays owned by this object: it is valid until the next call that brings a text, or until
// ReleaseSTI.
HRESULT CSTIScanner::GetLastEventData(DWORD type, WCHAR** data) {
    if (device_ == nullptr) return E_FAIL;
    intptr_t word = type;
    WCHAR* text = nullptr;
    const HRESULT hr = Exchange(ETD_GET_LAST_EVENT_DATA, &word, STI_WORD_TAG, &text, STI_WORD_TAG);
    if (SUCCEEDED(hr) && text != nullptr) {
        // The old text is freed after a new one has arrived, so a failed or empty answer leaves
        // last_event_ usable.
        GlobalFree(last_event_);
        last_event_ = text;
        if (data != nullptr) *data = text;
    }
    return hr;
}

HANDLE CSTIScanner::GetEventHandle(DWORD type) const {
    switch (type) {
    case 16: return events_[0];
    case 4: return events_[1];
    case 1: return events_[2];
    default: return nullptr;
    }
}

// Turns the last event of type 16 into an item name: it takes the job reference from the event,
// reads the item list afresh and copies the reference of the first item whose parent is that job.
// name must hold name_chars units.
HRESULT CSTIScanner::GetEndedJobItem(WCHAR* name) {
    if (name == nullptr) return E_FAIL;
    WCHAR* job = nullptr;
    if (FAILED(GetLastEventData(16, &job)) || job == nullptr) return E_FAIL;
    uint32_t count = 0;
    // The old items go back to the driver first, since GetItemList frees the container that holds
    // their pointers.
    if (items_ != nullptr && items_->items != nullptr) FreeItemList();
    if (FAILED(GetItemList(&count)) || items_ == nullptr) return E_FAIL;
    for (uint32_t i = 0; i < count; ++i) {
        const auto* item = static_cast<const StoredItem*>(items_->items[i]);
        if (item->bstrParentRef != nullptr && BpWcsCmp(item->bstrParentRef, job) == 0) {
            BpWcsCopy(name, name_chars, item->bstrItemRef);
            return S_OK;
        }
    }
    return E_FAIL;
}

// The ticket is fetched once and kept; a later call returns S_OK without an exchange until
// FreeTicketInfo has cleared it.
HRESULT CSTIScanner::GetDefaultTemplate() {
    if (ticket_ != nullptr) return S_OK;
    return Exchange(ETD_GET_DEFAULT_TEMPLATE, nullptr, 0, &ticket_, STI_WORD_TAG);
}

HRESULT CSTIScanner::SetTemplate() {
    if (ticket_ == nullptr || ticket_->pProps == nullptr || device_ == nullptr) return E_FAIL;
    return FAILED(Exchange(ETD_SET_TEMPLATE, ticket_, record_tag, nullptr, 0)) ? E_FAIL : S_OK;
}

// Reads the device record anew at each call, returning the held one first. A success code without
// a record counts as a failure.
HRESULT CSTIScanner::GetDeviceInfo() {
    if (device_info_ != nullptr) FreeDeviceInfo();
    const HRESULT hr = Exchange(ETD_GET_DEVICE_PROPERTY, nullptr, 0, &device_info_, STI_WORD_TAG);
    if (FAILED(hr) || device_info_ == nullptr) return E_FAIL;
    // Finding the property, whatever its value, is the sign of the support.
    if (FindProperty(device_info_, RecordKind::DeviceInfo, prop_domain_support) != nullptr) domain_support_ = 1;
    return S_OK;
}

// The record is kept once loaded, so changes made elsewhere are not seen until ReleaseSTI drops
// user_ and the device is opened again.
HRESULT CSTIScanner::GetUserProperties() {
    if (user_ != nullptr) return S_OK;
    if (device_ == nullptr) return E_FAIL;
    return SendSid(ETD_GET_USER_PROPERTIES, &user_, STI_WORD_TAG);
}

// Puts the PIN into the loaded record and sends the whole record back. It changes an existing
// property and adds none, so a device without the PIN property gets E_FAIL.
HRESULT CSTIScanner::SetUserProperties(const WCHAR* pin) {
    if (user_ == nullptr) return E_FAIL;
    if (FindProperty(user_, RecordKind::UserProperties, prop_pin) == nullptr || device_ == nullptr) return E_FAIL;
    if (FAILED(SetPropertyStringById(user_, RecordKind::UserProperties, prop_pin, pin))) return E_FAIL;
    return Exchange(ETD_SET_USER_PROPERTIES, user_, user_properties_tag, nullptr, 0);
}

HRESULT CSTIScanner::PushUserPin() {
    WCHAR pin[name_chars] = {};
    BOOL found = 0;
    ReadUserPin(pin, &found);
    const size_t n = BpWcsLen(pin);
    // A missing, empty or overlong PIN goes out as an empty string instead of being skipped, so a
    // PIN already in the record is replaced. The limit of 255 is name_chars less the terminator.
    const HRESULT hr = SetUserProperties(found && n >= 1 && n <= 255 ? pin : u"");
    std::memset(pin, 0, sizeof pin);
    return hr;
}

int CSTIScanner::GetDeleteImageOnScan() {
    // user_key_ is opened by whichever of the key methods runs first and is then shared by the
    // others until ReleaseSTI closes it.
    return sticlient::GetDeleteImageOnScan(sti_, info_, name_, &user_key_);
}

HRESULT CSTIScanner::GetTemplateValueName(WCHAR* out) const { return sticlient::GetTemplateValueName(name_, domain_, out); }

HRESULT CSTIScanner::GetUserTemplateName(WCHAR* out) {
    return sticlient::GetUserTemplateName(sti_, info_, name_, domain_, &user_key_, out);
}

// Closes everything in dependency order: the driver's records and the user while the device is
// open, then the device, then local memory and the service. Each pointer is nulled, or kept null,
// so the destructor can call this again after an explicit call.
HRESULT CSTIScanner::ReleaseSTI() {
    if (device_ != nullptr) {
        FreeTicketInfo();
        FreeItemList();
        FreeDeviceInfo();
        if (user_ != nullptr) Exchange(ETD_FREE_USER_PROPERTIES, user_, user_properties_tag, nullptr, 0);
        user_ = nullptr;
        // This has to run before sid_ is freed below, because the escape carries the SID.
        DeleteUser();
        device_->lpVtbl->Release(device_);
        device_ = nullptr;
    }
    LocalFree(info_);
    info_ = nullptr;
    LocalFree(sid_);
    sid_ = nullptr;
    GlobalFree(launch_name_);
    launch_name_ = nullptr;
    LocalFree(list_);
    list_ = nullptr;
    list_count_ = 0;
    if (sti_ != nullptr) sti_->lpVtbl->Release(sti_);
    sti_ = nullptr;
    // This frees the container alone; its items were returned by FreeItemList above, while the
    // device was still open.
    GlobalFree(items_);
    items_ = nullptr;
    GlobalFree(last_event_);
    last_event_ = nullptr;
    if (user_key_ != nullptr) RegCloseKey(user_key_);
    user_key_ = nullptr;
    for (HANDLE& e : events_) {
        if (e != nullptr) CloseHandle(e);
        // A null handle makes SubscribeEvent create a new event if the object is used again.
        e = nullptr;
    }
    return S_OK;
}

#elif STICLIENT_BUILD == STICLIENT_DEVPANEL

// info_ is borrowed from the host: this build neither copies nor frees it, so the host's record
// must outlive its use here.
HRESULT CSTIScanner::InitializeSTI(const STI_DEVICE_INFORMATIONW* host_info) {
    const HRESULT hr = StiCreateInstanceW(nullptr, STI_VERSION, &sti_, nullptr);
    if (SUCCEEDED(hr) && sti_ != nullptr) info_ = host_info;
    return hr;
}

HRESULT CSTIScanner::GetCurrentUserAndDomain() { return TakeCurrentUser(); }

// Opens the host's device and then registers the user. GetCurrentUserAndDomain must run first,
// since CreateUser needs the SID. The codes tell the two failures apart: REGDB_E_CLASSNOTREG for
// the device, E_FAIL for the user.
HRESULT CSTIScanner::GetDevice() {
    if (sti_ == nullptr || info_ == nullptr) return E_FAIL;
    if (FAILED(sti_->lpVtbl->CreateDevice(sti_, info_->szDeviceInternalName, STI_DEVICE_CREATE_STATUS, &device_, nullptr)))
        return REGDB_E_CLASSNOTREG;
    return FAILED(CreateUser()) ? E_FAIL : S_OK;
}

// Asks the driver at each call and overwrites ticket_, so a ticket already held has to go back
// through FreeTicketInfo beforehand.
HRESULT CSTIScanner::GetDefaultTemplate() {
    const HRESULT hr = Exchange(ETD_GET_DEFAULT_TEMPLATE, nullptr, 0, &ticket_, STI_WORD_TAG);
    return FAILED(hr) || ticket_ == nullptr ? E_FAIL : S_OK;
}

// Gives the current value of a ticket property together with its list of valid values. The list is
// not copied: value->list points to the property's own list, so it must not be used after
// FreeTicketInfo.
HRESULT CSTIScanner::GetPropValueList(uint32_t id, ORV_PROP_VALUE* value) {
    if (value == nullptr) return E_FAIL;
    const DeviceProperty* p = FindProperty(ticket_, RecordKind::TicketInfo, id);
    if (p == nullptr) return E_FAIL;
    value->value = p->pvCurrentValue.u.lVal;
    value->list = p->wpi.ValidVal.List.pList;
    value->count = p->wpi.ValidVal.List.cNumList;
    return S_OK;
}

HRESULT CSTIScanner::GetDefaultTemplate(ORV_TEMPLATE* t) {
    HRESULT hr = GetDefaultTemplate();
    if (FAILED(hr)) return hr;
    if (t == nullptr) return E_FAIL;
    // The position of an id in this array is its slot in props. SaveTicketInfo uses the same
    // numbering, so a change of order has to be made in both places.
    static const uint32_t ids[6] = {4103, 38933, 6147, 38920, 38917, 38918};
    for (int i = 0; i < 6; ++i) hr = GetPropValueList(ids[i], &t->props[i]);
    return hr;
}

HRESULT CSTIScanner::SaveTicketProperty(TicketInfo* ticket, uint32_t id, int32_t value) {
    return SetPropertyValueById(ticket, RecordKind::TicketInfo, id, value);
}

// Writes the panel's choices into the held ticket without sending them. The name and owner come
// first: if they cannot be set, no value is changed. The owner is the current user's SID.
HRESULT CSTIScanner::SaveTicketInfo(ORV_TEMPLATE t) {
    if (ticket_ == nullptr || FAILED(SetTicketNames(ticket_, t.name, sid_))) return E_FAIL;
    // The original type (props[3]) is not stored.
    static const struct {
        uint32_t id;
        // The slot is stored with the id because the numbering has a gap: the fourth entry takes
        // props[4] and not props[3], and puts its value into property 38917.
        int slot;
    } stored[5] = {{4103, 0}, {38933, 1}, {6147, 2}, {38917, 4}, {38918, 5}};
    HRESULT hr = S_OK;
    for (const auto& s : stored) hr = SaveTicketProperty(ticket_, s.id, int32_t(t.props[s.slot].value));
    return hr;
}

// Edits the held ticket first and sends it afterwards. When the later checks or the exchange fail,
// ticket_ keeps the new values.
HRESULT CSTIScanner::SetTemplate(ORV_TEMPLATE t) {
    HRESULT hr = SaveTicketInfo(t);
    if (FAILED(hr)) return hr;
    if (ticket_ == nullptr || ticket_->pProps == nullptr || device_ == nullptr) return E_FAIL;
    return Exchange(ETD_SET_TEMPLATE, ticket_, record_tag, nullptr, 0);
}

// Asks the driver to delete a named template of the current user. The request is a temporary
// record of the SID and the name; ticket_ must be loaded although it is not sent.
HRESULT CSTIScanner::DeleteTemplate(const WCHAR* name) {
    if (ticket_ == nullptr || device_ == nullptr) return E_FAIL;
    try {
        auto* ticket = static_cast<UserTicket*>(GlobalAlloc(GPTR, sizeof(UserTicket)));
        if (ticket == nullptr) return E_FAIL;
        ticket->bstrSID = SysAllocString(sid_);
        ticket->bstrTicketName = SysAllocString(name);
        HRESULT hr = E_FAIL;
        // SysAllocString returns null for a null source as well as for lack of memory, so a
        // missing SID or name also ends here, with E_FAIL and nothing sent.
        if (ticket->bstrSID != nullptr && ticket->bstrTicketName != nullptr)
            hr = Exchange(ETD_DELETE_USER_TICKET_ITEM, ticket, pair_tag, nullptr, 0);
        // Freeing a null string is allowed, so one cleanup serves the case where just one of the
        // two was made.
        SysFreeString(ticket->bstrSID);
        SysFreeString(ticket->bstrTicketName);
        GlobalFree(ticket);
        return hr;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT CSTIScanner::GetDeviceInfo() {
    HRESULT hr = FreeDeviceInfo();
    // Stopping here keeps device_info_ pointing to the record that the driver still holds; going
    // on would overwrite the pointer.
    if (FAILED(hr)) return hr;
    hr = Exchange(ETD_GET_DEVICE_PROPERTY, nullptr, 0, &device_info_, STI_WORD_TAG);
    if (FAILED(hr) || device_info_ == nullptr) return E_FAIL;
    return FAILED(SetDeviceProperties()) ? E_FAIL : S_OK;
}

// Copies the three properties the panel uses from the device record into members, so that
// GetDeviceProps needs no exchange. Properties that are absent leave their members as they were.
HRESULT CSTIScanner::SetDeviceProperties() {
    if (device_info_ == nullptr || device_info_->pProps == nullptr) return E_FAIL;
    HRESULT hr = S_OK;
    for (uint32_t i = 0; i < device_info_->lNumProps; ++i) {
        const DeviceProperty& p = device_info_->pProps[i];
        // The host is the one property that decides the result: it must be an automation string
        // that copies into host_. The loop goes on after a failure, so the other two members are
        // still filled.
        if (p.dwPropID == prop_host)
            hr = p.pvCurrentValue.vt == VT_BSTR && BpWcsCopy(host_, name_chars, p.pvCurrentValue.u.bstrVal) ? S_OK : E_FAIL;
        else if (p.dwPropID == prop_delete_templates)
            delete_templates_ = p.pvCurrentValue.u.lVal;
        else if (p.dwPropID == prop_domain_support)
            domain_user_support_ = p.pvCurrentValue.u.lVal;
    }
    return hr;
}

// Tells whether the current account can be used with the device: yes when the device supports
// domain users, otherwise just for an account of this machine. If the computer name cannot be
// read, the answer is 0 even with domain support.
BOOL CSTIScanner::DomainSupportBehvr() const {
    WCHAR computer[name_chars];
    DWORD len = name_chars;
    if (!GetComputerNameW(computer, &len)) return 0;
    if (domain_user_support_ != 0) return 1;
    // For a local account the domain is the computer's own name: with domain_ "DESK1" on the
    // computer DESK1 the result is 1.
    return BpWcsCmp(domain_, computer) == 0;  // a local account
}

HRESULT CSTIScanner::GetUserRegKeyPath(WCHAR* buffer) const { return sticlient::GetUserRegKeyPath(sti_, info_, buffer); }

// Fills the panel's structure from the members set by SetDeviceProperties, so GetDeviceInfo comes
// first. If the key path cannot be found, the error is returned, but the other fields are already
// filled.
HRESULT CSTIScanner::GetDeviceProps(ORV_DEV_PROPS* props) {
    if (device_info_ == nullptr || props == nullptr) return E_FAIL;
    props->delete_templates = delete_templates_;
    props->domain_user = DomainSupportBehvr();
    BpWcsCopy(props->host, name_chars, host_);
    // 256 wide characters are the 512 bytes that GetUserRegKeyPath requires of its buffer.
    WCHAR path[256];
    const HRESULT hr = GetUserRegKeyPath(path);
    if (SUCCEEDED(hr)) BpWcsCopy(props->user_key, 260, path);
    return hr;
}

HRESULT CSTIScanner::SaveDeviceProperty(DeviceInfo* info, uint32_t id, int32_t value, const WCHAR* text) {
    if (FindProperty(info, RecordKind::DeviceInfo, id) == nullptr) return E_FAIL;
    // Here 38953 serves as a marker for a text property, not as a value to store: with it, even a
    // null text takes the string setter. Other numbers without text are stored as values.
    if (text != nullptr || value == 38953) return SetPropertyStringById(info, RecordKind::DeviceInfo, id, text);
    return SetPropertyValueById(info, RecordKind::DeviceInfo, id, value);
}

HRESULT CSTIScanner::SaveDeviceInfo(ORV_DEV_PROPS props) {
    // An empty host is refused before the record is touched, so the name held in it survives.
    if (props.host[0] == 0) return E_FAIL;
    return SaveDeviceProperty(device_info_, prop_host, 38953, props.host);
}

// Changes the host in the held record and then sends the complete record, which therefore has to
// be loaded by GetDeviceInfo first.
HRESULT CSTIScanner::SetDeviceInfo(ORV_DEV_PROPS props) {
    if (device_info_ == nullptr || device_info_->pProps == nullptr) return E_FAIL;
    const HRESULT hr = SaveDeviceInfo(props);
    if (FAILED(hr)) return hr;
    if (device_ == nullptr) return E_FAIL;
    return Exchange(ETD_SET_DEVICE_PROPERTY, device_info_, record_tag, nullptr, 0);
}

HRESULT CSTIScanner::ReleaseSTI() {
    if (device_ != nullptr) {
        HRESULT hr = FreeTicketInfo();
        // Returning here leaves the device, the service and the SID in place, so ReleaseSTI can be
        // called again to retry. Once the device was released, the record could no longer be
        // returned.
        if (FAILED(hr)) return hr;
        hr = FreeDeviceInfo();
        if (FAILED(hr)) return hr;
    }
    LocalFree(sid_);
    sid_ = nullptr;
    if (device_ != nullptr) device_->lpVtbl->Release(device_);
    device_ = nullptr;
    if (sti_ != nullptr) sti_->lpVtbl->Release(sti_);
    sti_ = nullptr;
    return S_OK;
}

#else  // scanwatch

HRESULT CSTIScanner::InitializeSTI() {
    const HRESULT hr = StiCreateInstanceW(nullptr, STI_VERSION, &sti_, nullptr);
    // A null service is a failure whatever the code says, so callers may test the result alone.
    return sti_ == nullptr ? E_FAIL : hr;
}

// index refers to list_, which DeleteAllTemplates fills. device_ is overwritten, so the previous
// device must be closed with ReleaseDevice first.
HRESULT CSTIScanner::CreateDevice(DWORD index) {
    if (sti_ == nullptr || list_ == nullptr || index >= list_count_) return E_FAIL;
    return sti_->lpVtbl->CreateDevice(sti_, list_[index].szDeviceInternalName, STI_DEVICE_CREATE_STATUS, &device_, nullptr);
}

// Does its own lock, escape and unlock instead of using Exchange, so that each step can log its
// own failure. Failure of any step makes the result 0.
BOOL CSTIScanner::DeleteAllTemplate() {
    Log("\t\tDeleteAllTemplate Enter\r\n");
    BOOL ok = 1;
    if (device_ == nullptr || FAILED(device_->lpVtbl->LockDevice(device_, lock_ms()))) {
        Log("\t\tIStiDevice::LockDevice failed\r\n");
        ok = 0;
    } else {
        DWORD size = 0;
        // Without a SID the escape still goes out, with a null input of zero bytes.
        const DWORD bytes = sid_ != nullptr ? DWORD((BpWcsLen(sid_) + 1) * sizeof(WCHAR)) : 0;
        if (FAILED(device_->lpVtbl->Escape(device_, ETD_INCR_DECR_REFCOUNT, sid_, bytes, nullptr, 0, &size))) {
            Log("\t\tIStiDevice::Escape ETD_INCR_DECR_REFCOUNT failed\r\n");
            ok = 0;
        }
        if (FAILED(device_->lpVtbl->UnLockDevice(device_))) {
            Log("\t\t UnlockDevice failed\r\n");
            ok = 0;
        }
    }
    Log("\t\tDeleteAllTemplate Exit\r\n");
    return ok;
}

// Needs COM to be initialized on this thread, which DeleteWiaTemplate does before the call. A
// success code without a manager becomes E_FAIL.
HRESULT CSTIScanner::CreateWiaDeviceManager() {
    Log("CSTIScanner::CreateWiaDeviceManager Enter \r\n");
    const HRESULT hr = BpWiaCreateDevMgr(&wia_manager_);
    if (FAILED(hr) || wia_manager_ == nullptr) {
        Log("\t CoCreateInstance CLSID_WiaDevMgr FAILED!!:  %xh\r\n", unsigned(hr));
        return FAILED(hr) ? hr : E_FAIL;
    }
    return S_OK;
}

HRESULT CSTIScanner::CreateWiaDevice(DWORD index) {
    Log("CSTIScanner::CreateWiaDevice Enter\r\n");
    if (wia_manager_ == nullptr) {
        Log("\t Invalid Argument: m_pWiaDevMgr \r\n");
        return E_INVALIDARG;
    }
    if (list_ == nullptr || index >= list_count_) return E_FAIL;
    // The WIA call takes the identifier as an automation string, so a copy is made from the list
    // entry and freed right after the call.
    BSTR id = SysAllocString(list_[index].szDeviceInternalName);
    if (id == nullptr) {
        Log("\t BSTR Allocation (bstrDeviceID) FAILED!!  %d \r\n", int(GetLastError()));
        return E_FAIL;
    }
    char name[512];
    BpWideToUtf8(id, name, sizeof name);
    Log("\t Creating WIA Device for %s ", name);
    HRESULT hr = wia_manager_->lpVtbl->CreateDevice(wia_manager_, id, &wia_root_);
    SysFreeString(id);
    if (SUCCEEDED(hr) && wia_root_ != nullptr) {
        Log("\t Successfully created WIA device[%d]  %xh\r\n", int(index), unsigned(uintptr_t(wia_root_)));
    } else {
        Log("\t m_pWiaDevMgr->CreateDevice[%d] FAILED  %xh\r\n", int(index), unsigned(hr));
        // A success code without a root item is turned into a failure, which keeps the caller from
        // going on without one.
        if (SUCCEEDED(hr)) hr = E_FAIL;
    }
    Log("CSTIScanner::CreateWiaDevice Exit\r\n");
    return hr;
}

// Removes the user's templates on a WIA device by writing the SID to one property. The path is:
// COM, device manager, root item, its two interfaces, unlock, write, lock again. Each failure
// skips to the common cleanup, and 1 is returned just when the write succeeded.
BOOL CSTIScanner::DeleteWiaTemplate(DWORD index) {
    Log("DeleteAllWIATemplate Enter \r\n");
    BOOL ok = 0;
    const HRESULT joined = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(joined)) {
        Log("\t CoInitializeEx FAILED!!  %d, %xh\r\n", int(GetLastError()), unsigned(joined));
        // No CoUninitialize here: a failed CoInitializeEx must not be balanced, whereas S_FALSE,
        // for a thread already initialized, must be and so goes on below.
        return 0;
    }
    HRESULT hr = CreateWiaDeviceManager();
    if (SUCCEEDED(hr)) {
        hr = CreateWiaDevice(index);
        if (FAILED(hr)) Log("\t CreateWiaDevice FAILED!!  %xh\r\n", unsigned(hr));
    }
    IWiaPropertyStorage* storage = nullptr;
    IWiaItemExtras* extras = nullptr;
    if (SUCCEEDED(hr) && wia_root_ == nullptr) {
        Log("\t Invalid IWiaitem ptr \r\n");
    } else if (SUCCEEDED(hr)) {
        hr = wia_root_->lpVtbl->QueryInterface(wia_root_, &IID_IWiaPropertyStorage, reinterpret_cast<void**>(&storage));
        if (FAILED(hr)) Log("\t pWiaItem->QueryInterface (IID_IWiaPropertyStorage) FAILED!!! %xh\r\n", unsigned(hr));
        if (SUCCEEDED(hr)) {
            hr = wia_root_->lpVtbl->QueryInterface(wia_root_, &IID_IWiaItemExtras, reinterpret_cast<void**>(&extras));
            if (FAILED(hr)) Log("\t  QueryInterface(IID_IWiaItemExtras) failed  %xh \r\n", unsigned(hr));
        }
    }
    // Both interfaces are needed: extras opens and closes the access, storage does the write.
    if (storage != nullptr && extras != nullptr) {
        Log("\t Property Count:  %d\r\n", 1);
        PROPSPEC spec{PRSPEC_PROPID, prop_drop_templates};
        PROPVARIANT value{};
        value.vt = VT_BSTR;
        value.u.bstrVal = SysAllocString(sid_ != nullptr ? sid_ : u"");
        // The access word is the installation's setting; it is never written to the log.
        const DWORD access = BpWiaAccessValue();
        uint32_t token = 0;
        DWORD bytes = 0;
        // Escape 1 sends the access word and receives a token. The token goes back with escape 2
        // after the write.
        hr = extras->lpVtbl->Escape(extras, 1, &access, 4, &token, 4, &bytes);
        if (FAILED(hr)) {
            Log("\t pWiaItemExtras->Escape FAILED!!  %xh\r\n", unsigned(hr));
        } else {
            Log("\t dwBytes = %d\r\n", int(bytes));
            hr = storage->lpVtbl->WriteMultiple(storage, 1, &spec, &value, 2);
            if (FAILED(hr)) Log("\t pWiaPropertyStorage->WriteMultiple FAILED!!  %xh \r\n", unsigned(hr));
            else ok = 1;
            // This runs whether or not the write succeeded, provided that escape 1 returned data.
            // Its failure is logged but does not change ok.
            if (bytes != 0) {
                DWORD unlocked = 0;
                const HRESULT u = extras->lpVtbl->Escape(extras, 2, &token, 4, &unlocked, 4, &unlocked);
                if (FAILED(u)) Log("\t pWiaItemExtras->Escape UNLOOCK FAILED!!  %xh\r\n", unsigned(u));
            }
        }
        SysFreeString(value.u.bstrVal);
    }
    // All interfaces are released before CoUninitialize, which ends COM for this thread. Nulling
    // the two members leaves the object ready for the next WIA device.
    if (storage != nullptr) storage->lpVtbl->Release(storage);
    if (extras != nullptr) extras->lpVtbl->Release(extras);
    if (wia_root_ != nullptr) wia_root_->lpVtbl->Release(wia_root_);
    wia_root_ = nullptr;
    if (wia_manager_ != nullptr) wia_manager_->lpVtbl->Release(wia_manager_);
    wia_manager_ = nullptr;
    CoUninitialize();
    Log("CSTIScanner::DeleteWiaTemplate Exit \r\n");
    return ok;
}

// Closes the device between two rounds of the loop in DeleteAllTemplates, so that CreateDevice can
// fill device_ again.
HRESULT CSTIScanner::ReleaseDevice() {
    Log("CSTIScanner::ReleaseDevice Enter\r\n");
    if (device_ != nullptr) {
        Log("\tReleasing the device\r\n");
        device_->lpVtbl->Release(device_);
        device_ = nullptr;
    }
    Log("CSTIScanner::ReleaseDevice Exit\r\n");
    return S_OK;
}

// Frees the SID, the list and the service. It does not touch device_, which ReleaseDevice has
// closed by then.
HRESULT CSTIScanner::ReleaseSTI() {
    Log("ReleaseSTI Enter\r\n");
    LocalFree(sid_);
    sid_ = nullptr;
    LocalFree(list_);
    list_ = nullptr;
    list_count_ = 0;
    if (sti_ != nullptr) {
        Log("\t\tFreeing up the IStillImage SubSystem\r\n");
        sti_->lpVtbl->Release(sti_);
        sti_ = nullptr;
    }
    Log("ReleaseSTI Exit\r\n");
    return S_OK;
}

// Goes through the installed devices and removes the current user's templates from the family's
// ones, by the still-image route or by WIA. Failures are logged and the loop goes on with the next
// device.
void CSTIScanner::DeleteAllTemplates(LPARAM parameter) {
    Log("DeleteAllTemplates Enter\r\n");
    if (FAILED(InitializeSTI())) {
        Log("\t\tInitializeSTI FAILED\r\n");
    } else if (sti_ == nullptr) {
        Log("\t\t Invalid IStillImage ptr\r\n");
    } else {
        // The result is not tested: without a SID the still-image route sends no input and the WIA
        // route writes an empty string.
        TakeCurrentUser();
        STI_DEVICE_INFORMATIONW* list = nullptr;
        DWORD count = 0;
        const HRESULT hr = sti_->lpVtbl->GetDeviceList(sti_, 0, 0, &count, reinterpret_cast<void**>(&list));
        if (FAILED(hr) || count == 0) {
            Log("\t\t IStillImage::GetDeviceList FAILED. No Devices Found\r\n");
            LocalFree(list);
        } else {
            LocalFree(list_);
            // The members take over the list because CreateDevice and CreateWiaDevice look their
            // device up by index in list_; ReleaseSTI frees it.
            list_ = list;
            list_count_ = count;
            int found = 0;
            for (DWORD i = 0; i < list_count_; ++i) {
                // The narrow copy serves the log; the model is tested on the wide original.
                const std::string description = [&] {
                    char text[1024];
                    BpWideToUtf8(list_[i].pszDeviceDescription, text, sizeof text);
                    return std::string(text);
                }();
                Log("\tDevice No %d Description string: %s\r\n", int(i), description.c_str());
                // Model text 3 is tested first, so a description that held both texts would take
                // the still-image route alone.
                if (HoldsModelName(list_[i].pszDeviceDescription, 3)) {
                    Log("\t\tDevice %s is Orvel TWAIN driver\r\n", description.c_str());
                    if (FAILED(CreateDevice(i))) {
                        Log("\tCreateTWAINDevice failed for %s \r\n", description.c_str());
                        // A device that cannot be opened is not counted in found. One that opens
                        // is counted even when its deletion fails.
                        continue;
                    }
                    if (!DeleteAllTemplate()) Log("\t\tDeleteAll failed for %s \r\n", description.c_str());
                    ++found;
                    ReleaseDevice();
                } else if (HoldsModelName(list_[i].pszDeviceDescription, 4)) {
                    Log("\t\tDevice %s is Orvel WIA driver\r\n", description.c_str());
                    if (!DeleteWiaTemplate(i)) Log("\t\tDeleteAll failed for %s \r\n", description.c_str());
                    ++found;
                }
            }
            if (found > 0) Log("\t\t %d Orvel Devices found on the system\r\n", found);
            else Log("\t\t No Orvel Devices Found\r\n");
        }
        ReleaseSTI();
    }
    // The callback runs on every path, after failures too, so the caller's end-of-session handling
    // gets its call whether or not a device was found.
    if (end_session_ != nullptr) end_session_(1, parameter);
    Log("DeleteAllTemplates Exit\r\n");
}

#endif

}  // namespace sticlient::STICLIENT_NS
