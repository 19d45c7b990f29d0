// Item times of the stored-item lists: system times (eight 16-bit words: year, month, day
// of week, day, hour, minute, second, milliseconds) ordered newest first, for the lists
// that show received scans.
#ifndef STICLIENT_ITEMTIME_H
#define STICLIENT_ITEMTIME_H

#include <cstdint>
#include <optional>

#include "briskplat.h"

namespace sticlient {

// 100-nanosecond intervals since 1601-01-01 (a FILETIME's value) of a system time; none for
// a null time or one outside 1601..30827 or with a field out of its range.
std::optional<uint64_t> SystemTimeToFileTicks(const WORD* system_time);

// Sort order of two items' times, each the eight system-time fields or null, newest first:
// -1 when the first is later, 1 when earlier, 0 when equal or either is missing or invalid.
int CompareItemsByTime(const WORD* time1, const WORD* time2);

// The time of the item a list parameter refers to, or null when it has none.
using ItemTimeLookup = const WORD* (*)(LPARAM ref, void* context);

// Sort order of two items, newest first: -1 when ref1 is later, 1 when earlier, 0 when
// equal, and 0 when either ref, the lookup, or either time is missing or invalid.
int CompareItemsByTime(LPARAM ref1, LPARAM ref2, ItemTimeLookup lookup, void* context);

}  // namespace sticlient

#endif
