// YDateTime: a calendar time held as the C run time's broken-down time, with conversions
// to and from seconds since 1970, formatting by the system's locale and day arithmetic by
// the Gregorian calendar.
#ifndef YDATETIME_H
#define YDATETIME_H

#include <ctime>

#include "cystring.h"

class SCANPURGE_UTIL_API YDateTime {
public:
    enum ORV_MONTH_ENUM {
        ORV_JANUARY = 1,
        ORV_FEBRUARY,
        ORV_MARCH,
        ORV_APRIL,
        ORV_MAY,
        ORV_JUNE,
        ORV_JULY,
        ORV_AUGUST,
        ORV_SEPTEMBER,
        ORV_OCTOBER,
        ORV_NOVEMBER,
        ORV_DECEMBER,
    };

    // The current local time.
    YDateTime();
    // t as local time; the current local time for t = 0.
    explicit YDateTime(const long& t);
    explicit YDateTime(struct tm time);
    virtual ~YDateTime();

    struct tm GetTimeStruct() const { return m_time; }
    // The held time read as local time (the run time decides daylight saving), as seconds
    // since 1970 UTC; -1 when it cannot be represented.
    long GetTimeInUTC() const;
    void SetCurrentTime();
    // False for t = 0, the value unchanged; else t as UTC (SetTime) or local time.
    bool SetTime(const long& t);
    bool SetTimeAsLocalTime(const long& t);
    // wcsftime of the held time under the system's default locale (which it makes the
    // process's, every category), at most 259 characters; empty when longer or on a null
    // format.
    CYString FormatTime(const WCHAR* format);
    // The current local time.
    static struct tm GetTickCount();

    // 1 for a leap year of the Gregorian calendar (every fourth year, but not centuries
    // unless divisible by 400), else 0.
    int YIsLeapYear(int year);
    // Days of the month, -1 for a month outside 1 to 12.
    int YDaysInMonth(int year, ORV_MONTH_ENUM month);
    // The next day: month and year advance past their ends. Day of week and day of year
    // are left as they were. Returns 1.
    int AddOneDay();

private:
    struct tm m_time;
};

#endif
