// Ordering of stored items by their system times (itemtime.h).
#include "itemtime.h"

namespace sticlient {

namespace {

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days from 1601-01-01 to the first of the given month (proleptic Gregorian).
int64_t days_before(int year, int month) {
    static constexpr int month_start[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const int64_t y = year - 1601;
    // The divisions count the leap days of the whole years since 1601. For 2001, y is 400, giving
    // 146000 + 100 - 4 + 1 = 146097 days.
    int64_t days = y * 365 + y / 4 - y / 100 + y / 400 + month_start[month - 1];
    // The leap day of the year itself counts from March on; January and February come before it.
    if (month > 2 && leap(year)) ++days;
    return days;
}

}  // namespace

std::optional<uint64_t> SystemTimeToFileTicks(const WORD* t) {
    if (t == nullptr) return std::nullopt;
    // t[2], the day of the week, is skipped: it neither affects the result nor makes a time
    // invalid.
    const int year = t[0], month = t[1], day = t[3], hour = t[4], minute = t[5], second = t[6], ms = t[7];
    static constexpr int month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1601 || year > 30827 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 ||
        second > 59 || ms > 999)
        return std::nullopt;
    const int last = month_days[month - 1] + (month == 2 && leap(year) ? 1 : 0);
    if (day > last) return std::nullopt;
    const int64_t days = days_before(year, month) + day - 1;
    // The sum is built in 64 bits because days is int64_t; milliseconds since 1601 would overflow
    // an int within a month.
    const int64_t ms_total = ((days * 24 + hour) * 60 + minute) * 60000 + int64_t(second) * 1000 + ms;
    return uint64_t(ms_total) * 10000u;
}

int CompareItemsByTime(const WORD* time1, const WORD* time2) {
    const auto a = SystemTimeToFileTicks(time1);
    const auto b = SystemTimeToFileTicks(time2);
    if (!a || !b) return 0;
    // The signs are reversed from a usual comparison, which puts the later time first.
    return *a > *b ? -1 : *a < *b ? 1 : 0;
}

int CompareItemsByTime(LPARAM ref1, LPARAM ref2, ItemTimeLookup lookup, void* context) {
    if (ref1 == 0 || ref2 == 0 || lookup == nullptr) return 0;
    return CompareItemsByTime(lookup(ref1, context), lookup(ref2, context));
}

}  // namespace sticlient
