// The received-jobs list's item order (the rest of the list belongs to the quick-scan
// program).
#include "joblist.h"

#include <optional>

namespace sticlient {

namespace {

// A system time as 100 ns ticks since 1601 (a file time); nothing for a field out of range.
std::optional<int64_t> file_time_of(const uint16_t* t) {
    const int64_t year = t[0], month = t[1], day = t[3];
    if (year < 1601 || year > 30827 || month < 1 || month > 12 || day < 1 || t[4] > 23 || t[5] > 59 || t[6] > 59 ||
        t[7] > 999)
        return std::nullopt;
    static const int month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > month_days[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
    // Days from 1601-01-01 by the proleptic Gregorian calendar (days_from_civil).
    const int64_t y = month <= 2 ? year - 1 : year, era = y / 400, yoe = y - era * 400;
    const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 584694;
    const int64_t ms = ((days * 24 + t[4]) * 60 + t[5]) * 60000 + int64_t(t[6]) * 1000 + t[7];
    return ms * 10000;
}

}  // namespace

int CompareItemsByTime(const uint16_t* time1, const uint16_t* time2) {
    if (time1 == nullptr || time2 == nullptr) return 0;
    const auto a = file_time_of(time1), b = file_time_of(time2);
    if (!a || !b) return 0;
    return *a > *b ? -1 : *a < *b ? 1 : 0;
}

}  // namespace sticlient
