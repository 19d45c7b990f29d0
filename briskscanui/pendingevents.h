// PendingEventList: the device events (JOB ENDED, ITEM DELETED) held back while the walk-up
// dialog is open or a job is being processed, handed out later in their order of arrival.
#ifndef BRISKSCANUI_PENDINGEVENTS_H
#define BRISKSCANUI_PENDINGEVENTS_H

#include <cstdint>
#include <memory>
#include <mutex>

#include "briskplat.h"

namespace briskscanui {

// The result of an append whose text was cut to 259 units (STRSAFE's insufficient buffer).
constexpr HRESULT text_cut_result = HRESULT(0x8007007A);

// The values of one entry, valid until the next Clear.
struct PendingEventValues {
    uint32_t DeviceIndex;
    uint32_t EventType;  // 16 JOB ENDED, 4 ITEM DELETED
    WCHAR Data[260];     // at most 259 units
};

class PendingEventList {
public:
    PendingEventList() = default;
    ~PendingEventList() { Clear(); }
    PendingEventList(const PendingEventList&) = delete;
    PendingEventList& operator=(const PendingEventList&) = delete;

    // S_OK; text_cut_result when data was longer than 259 units (the entry is kept, cut);
    // E_FAIL when no entry can be made.
    HRESULT Append(uint32_t device, uint32_t type, const WCHAR* data);
    // The head's values (the cursor moves there), or null when empty.
    const PendingEventValues* First();
    // The values after the cursor (the cursor moves there), or null with the cursor left.
    const PendingEventValues* Next();
    // Frees every entry; the count becomes 0. Always 0.
    int Clear();
    // Entries appended since the last Clear.
    uint32_t Count() const;

private:
    struct Entry {
        Entry* previous = nullptr;
        std::unique_ptr<Entry> next;
        PendingEventValues values{};
    };
    mutable std::mutex lock_;
    std::unique_ptr<Entry> head_;
    Entry* tail_ = nullptr;
    Entry* cursor_ = nullptr;
    uint32_t count_ = 0;
};

}  // namespace briskscanui

#endif
