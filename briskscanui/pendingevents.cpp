// The pending device-event list (pendingevents.h).
#include "pendingevents.h"

#include <new>

namespace briskscanui {

// Keeps events in a doubly linked list in which each entry owns the next and points back without
// owning. Append adds at the tail, and First followed by repeated Next walks from the head with
// one cursor shared by all callers. Each method takes the lock for its own call only, so a
// returned pointer must not be used after Clear.
HRESULT PendingEventList::Append(uint32_t device, uint32_t type, const WCHAR* data) {
    std::unique_ptr<Entry> e(new (std::nothrow) Entry);
    if (!e) return E_FAIL;
    e->values.DeviceIndex = device;
    e->values.EventType = type;
    const HRESULT copied = BpWcsCopy(e->values.Data, 260, data != nullptr ? data : u"") ? S_OK : text_cut_result;
    std::lock_guard<std::mutex> hold(lock_);
    Entry* added = e.get();
    if (tail_ == nullptr) {
        head_ = std::move(e);
    } else {
        e->previous = tail_;
        tail_->next = std::move(e);
    }
    tail_ = added;
    ++count_;
    return copied;
}

const PendingEventValues* PendingEventList::First() {
    std::lock_guard<std::mutex> hold(lock_);
    cursor_ = head_.get();
    return cursor_ != nullptr ? &cursor_->values : nullptr;
}

const PendingEventValues* PendingEventList::Next() {
    std::lock_guard<std::mutex> hold(lock_);
    // At the last entry the cursor stays, so an event appended later is found by another Next.
    if (cursor_ == nullptr || !cursor_->next) return nullptr;
    cursor_ = cursor_->next.get();
    return &cursor_->values;
}

int PendingEventList::Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    // From the tail back, so no chain of owners is destroyed recursively.
    for (Entry* e = tail_; e != nullptr && e != head_.get();) {
        Entry* previous = e->previous;
        previous->next.reset();
        e = previous;
    }
    head_.reset();
    tail_ = cursor_ = nullptr;
    count_ = 0;
    return 0;
}

uint32_t PendingEventList::Count() const {
    std::lock_guard<std::mutex> hold(lock_);
    return count_;
}

}  // namespace briskscanui
