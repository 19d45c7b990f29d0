// The received-jobs list's ordering of stored items, shared with the TWAIN source's item
// list: newest first by the items' scan times.
#ifndef STICLIENT_JOBLIST_H
#define STICLIENT_JOBLIST_H

#include <cstdint>

namespace sticlient {

// Compares two items' times, each the eight 16-bit system-time fields (year, month,
// weekday, day, hour, minute, second, milliseconds) or null: -1 when the first is later
// (it sorts first), 1 when it is earlier, 0 when they are equal or either time is missing
// or no valid date.
int CompareItemsByTime(const uint16_t* time1, const uint16_t* time2);

}  // namespace sticlient

#endif
