// Device events: the event list, and the device's SubscribeEvent, UnSubscribeEvent and
// GetLastEventData with the start and stop of the folder-watch thread they govern.
#include "events.h"

#include <new>

#include "device.h"

namespace devlink {

// Keeps a device's subscriptions and its signalled events in two instances of one locked, doubly
// linked list, and governs the folder-watch thread. AddEvent inserts in ascending identifier order
// and counts single-type subscriptions, while EnQueueEvent appends at the tail and DeQueueEvent
// takes from the head. SubscribeEvent starts the thread when the supported count is one and no
// thread is recorded; UnSubscribeEvent stops it once that count is below one. Both do so under
// watch_lock_, which is taken before a list's own lock.
int COrvEventList::counter_of(uint32_t type) {
    switch (type) {
    case kItemAdded: return 0;
    case kItemAddedNoNotify: return 1;
    case kItemDeleted: return 2;
    case kJobStarted: return 3;
    case kJobEnded: return 4;
    default: return -1;
    }
}

COrvEventList::~COrvEventList() { RemoveAllEvents(); }

// Restarts the walk that GetNextEvent continues. A list has a single cursor, so two walks at the
// same time would move each other's position.
DeviceEvent* COrvEventList::GetFirstEvent() {
    std::lock_guard<std::mutex> hold(lock_);
    cursor_ = m_pHead;
    return cursor_ != nullptr ? &cursor_->event : nullptr;
}

DeviceEvent* COrvEventList::GetNextEvent() {
    std::lock_guard<std::mutex> hold(lock_);
    // At the last node the cursor stays put, so calls keep giving null until a node is appended or
    // GetFirstEvent restarts the walk.
    if (cursor_ == nullptr || cursor_->next == nullptr) return nullptr;
    cursor_ = cursor_->next;
    return &cursor_->event;
}

HRESULT COrvEventList::EnQueueEvent(const DeviceEvent& event) {
    Node* node = new (std::nothrow) Node;
    // Nothing is linked yet and event.data is untouched, so after this failure the text is still
    // the caller's to free.
    if (node == nullptr) return E_FAIL;
    node->event = event;
    node->event.identifier = -1;
    std::lock_guard<std::mutex> hold(lock_);
    node->prev = tail_;
    if (tail_ != nullptr) tail_->next = node;
    else m_pHead = node;
    tail_ = node;
    return S_OK;
}

void COrvEventList::unlink(Node* node) {
    if (node->prev != nullptr) node->prev->next = node->next;
    else m_pHead = node->next;
    if (node->next != nullptr) node->next->prev = node->prev;
    else tail_ = node->prev;
    // A walk whose current node goes away ends here: GetNextEvent then gives null instead of
    // following a freed node.
    if (cursor_ == node) cursor_ = nullptr;
}

std::optional<DeviceEvent> COrvEventList::DeQueueEvent() {
    std::lock_guard<std::mutex> hold(lock_);
    Node* head = m_pHead;
    if (head == nullptr) return std::nullopt;
    const DeviceEvent copy = head->event;
    unlink(head);
    delete head;
    return copy;
}

HRESULT COrvEventList::NukeItemDeletedEvents() {
    std::lock_guard<std::mutex> hold(lock_);
    for (Node* n = m_pHead; n != nullptr;) {
        Node* next = n->next;
        if (n->event.type == kItemDeleted) {
            unlink(n);
            GlobalFree(n->event.data);
            delete n;
        }
        n = next;
    }
    return S_OK;
}

// Relies on ascending identifiers and stops at the first gap: 1, 2, 4 gives 3, and an empty list
// gives 1. It takes no lock because AddEvent calls it with lock_ held, and the mutex is not
// recursive.
int32_t COrvEventList::next_free_id() const {
    int32_t candidate = 1;
    for (const Node* n = m_pHead; n != nullptr && n->event.identifier == candidate; n = n->next) ++candidate;
    return candidate;
}

int32_t COrvEventList::GetNextFreeEventId() {
    std::lock_guard<std::mutex> hold(lock_);
    return next_free_id();
}

HRESULT COrvEventList::AddEvent(const DeviceEvent& event, uint32_t* id) {
    if (id == nullptr) return E_INVALIDARG;
    Node* node = new (std::nothrow) Node;
    if (node == nullptr) return E_FAIL;
    std::lock_guard<std::mutex> hold(lock_);
    node->event = event;
    // Choosing the identifier and linking the node happen under one lock, so two concurrent
    // subscribers cannot get the same number.
    node->event.identifier = next_free_id();
    Node* after = m_pHead;
    while (after != nullptr && after->event.identifier < node->event.identifier) after = after->next;
    if (after != nullptr && after->event.identifier == node->event.identifier) {
        delete node;
        return S_FALSE;
    }
    node->next = after;
    // With 1, 2, 4 listed and 3 new, after is the node of 4 and prev becomes the node of 2. With
    // no larger identifier the node goes behind the tail.
    node->prev = after != nullptr ? after->prev : tail_;
    if (node->prev != nullptr) node->prev->next = node;
    else m_pHead = node;
    if (after != nullptr) after->prev = node;
    else tail_ = node;
    *id = uint32_t(node->event.identifier);
    // A mask of several bits, such as 5, has no counter: the subscription is listed, but
    // GetEventCount does not include it.
    if (const int c = counter_of(node->event.type); c >= 0) ++counters_[c];
    return S_OK;
}

HRESULT COrvEventList::DeleteEvent(Node* node) {
    if (m_pHead == nullptr || node == nullptr) return E_FAIL;
    unlink(node);
    if (const int c = counter_of(node->event.type); c >= 0) --counters_[c];
    delete node;
    return S_OK;
}

HRESULT COrvEventList::DeleteEvent(int32_t id) {
    std::lock_guard<std::mutex> hold(lock_);
    // The loop returns straight after the removal, because n is freed by then and its next must
    // not be read.
    for (Node* n = m_pHead; n != nullptr; n = n->next)
        if (n->event.identifier == id) return DeleteEvent(n);
    return S_OK;
}

COrvEventList::Node* COrvEventList::FindEventById(int32_t id) {
    std::lock_guard<std::mutex> hold(lock_);
    for (Node* n = m_pHead; n != nullptr; n = n->next)
        if (n->event.identifier == id) return n;
    return nullptr;
}

int32_t COrvEventList::GetEventCount(uint32_t mask) {
    std::lock_guard<std::mutex> hold(lock_);
    // The order must match the indexes of counter_of. Mask 29 is 1 + 4 + 8 + 16, so it sums every
    // counter except index 1.
    static const uint32_t bits[5] = {kItemAdded, kItemAddedNoNotify, kItemDeleted, kJobStarted, kJobEnded};
    int32_t sum = 0;
    for (int i = 0; i < 5; ++i)
        if (mask & bits[i]) sum += counters_[i];
    return sum;
}

void COrvEventList::RemoveAllEvents() {
    std::lock_guard<std::mutex> hold(lock_);
    for (Node* n = m_pHead; n != nullptr;) {
        Node* next = n->next;
        // A subscription carries no text; a queued event's text is still the list's.
        GlobalFree(n->event.data);
        delete n;
        n = next;
    }
    m_pHead = tail_ = cursor_ = nullptr;
    // The nodes were freed without DeleteEvent, so their counts are reset here together.
    for (int32_t& c : counters_) c = 0;
}

void COrvEventList::SignalSubscribers(uint32_t type) {
    std::lock_guard<std::mutex> hold(lock_);
    for (Node* n = m_pHead; n != nullptr; n = n->next)
        if (n->event.type == type && n->event.parameter != 0) SetEvent(reinterpret_cast<HANDLE>(n->event.parameter));
}

// ---- The device's event operations ----------------------------------------------------

HRESULT Device::SubscribeEvent(uint32_t mask, uintptr_t handle, uint32_t* id) {
    HRESULT hr = E_INVALIDARG;
    if ((mask & kSupportedEvents) != 0) {
        DeviceEvent e;
        e.parameter = handle;
        e.type = mask;
        hr = subscriptions_.AddEvent(e, id);
    }
    std::lock_guard<std::mutex> hold(watch_lock_);
    if (subscriptions_.GetEventCount(kSupportedEvents) == 1 && watch_thread_ == nullptr) {
        // A stop asked of no thread must not end this one at its first wait.
        ResetEvent(stop_event_);
        // The watch thread's own needs stay small: its buffer is on the heap.
        watch_thread_ = CreateThread(nullptr, 2048, &Device::watch_thread_start, this, 0, nullptr);
        if (watch_thread_ == nullptr) hr = HRESULT_FROM_WIN32(GetLastError());
    }
    return hr;
}

void Device::StopWatchThread() {
    SetEvent(stop_event_);
    if (watch_thread_ != nullptr) {
        // The thread's stop is bounded (2000 ms for the cancelled read); until it ends, the
        // folder handle, buffer and overlapped record are its own.
        WaitForSingleObject(watch_thread_, INFINITE);
        CloseHandle(watch_thread_);
        watch_thread_ = nullptr;
    }
}

HRESULT Device::UnSubscribeEvent(uint32_t id) {
    const HRESULT hr = subscriptions_.DeleteEvent(int32_t(id));
    std::lock_guard<std::mutex> hold(watch_lock_);
    // The count is read under watch_lock_, so no SubscribeEvent can start a thread between this
    // check and the stop.
    if (subscriptions_.GetEventCount(kSupportedEvents) < 1) StopWatchThread();
    return hr;
}

HRESULT Device::GetLastEventData(uint32_t* id, WCHAR** data) {
    if (id == nullptr || data == nullptr) return E_INVALIDARG;
    const std::optional<DeviceEvent> e = signalled_.DeQueueEvent();
    if (!e) return E_FAIL;
    *id = uint32_t(e->identifier);
    *data = e->data;
    // One report stands for all deletions queued so far: with deleted, added, deleted waiting,
    // this call hands out the first and leaves only the added event.
    if (e->type == kItemDeleted) signalled_.NukeItemDeletedEvents();
    return S_OK;
}

}  // namespace devlink
