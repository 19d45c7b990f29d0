// Device events: the event record, and COrvEventList, the list that serves a device both as
// its subscription list (ordered by identifier) and as its queue of signalled events.
#ifndef DEVLINK_EVENTS_H
#define DEVLINK_EVENTS_H

#include <mutex>
#include <optional>

#include "briskplat.h"

namespace devlink {

// Event types, one bit each.
constexpr uint32_t kItemAdded = 1, kItemAddedNoNotify = 2, kItemDeleted = 4, kJobStarted = 8, kJobEnded = 16;
constexpr uint32_t kSupportedEvents = kItemAdded | kItemDeleted | kJobStarted | kJobEnded;  // 29

// A subscription (identifier, the subscriber's event handle, its mask) or a queued event
// (-1, 0, its type, its text in global memory).
struct DeviceEvent {
    int32_t identifier = 0;
    uintptr_t parameter = 0;
    uint32_t type = 0;
    WCHAR* data = nullptr;
};

class COrvEventList {
public:
    struct Node {
        Node* prev = nullptr;
        Node* next = nullptr;
        DeviceEvent event;
    };

    COrvEventList() = default;
    ~COrvEventList();
    COrvEventList(const COrvEventList&) = delete;
    COrvEventList& operator=(const COrvEventList&) = delete;

    // Pointers into the list: valid while the node stays.
    DeviceEvent* GetFirstEvent();
    DeviceEvent* GetNextEvent();
    // Appends a queued event (identifier -1); E_FAIL when no node can be made.
    HRESULT EnQueueEvent(const DeviceEvent& event);
    // Takes the oldest event off the queue; its text goes with it.
    std::optional<DeviceEvent> DeQueueEvent();
    // Drops every queued ITEM DELETED event with its text.
    HRESULT NukeItemDeletedEvents();
    // Inserts a subscription under the smallest free identifier, counted by its type when
    // that is one bit. E_INVALIDARG for a null id; E_FAIL when no node can be made.
    HRESULT AddEvent(const DeviceEvent& event, uint32_t* id);
    int32_t GetNextFreeEventId();
    // Removes the subscription with that identifier; S_OK also when there is none.
    HRESULT DeleteEvent(int32_t id);
    Node* FindEventById(int32_t id);
    // The number of subscriptions of exactly one type whose bit the mask has.
    int32_t GetEventCount(uint32_t mask);
    void RemoveAllEvents();
    // Sets the handle of every subscription of exactly that type.
    void SignalSubscribers(uint32_t type);

private:
    // Unlinks and frees a node (not its text), lowering its type's count. Under lock_.
    HRESULT DeleteEvent(Node* node);
    int32_t next_free_id() const;
    void unlink(Node* node);
    static int counter_of(uint32_t type);

    Node* m_pHead = nullptr;
    Node* tail_ = nullptr;
    Node* cursor_ = nullptr;
    int32_t counters_[5] = {};
    std::mutex lock_;
};

}  // namespace devlink

#endif
