// YDateTime and YMutex: the calendar value with its formatting and day arithmetic, and the
// named mutex that every account of the machine shares.
#include "ydatetime.h"

#include <clocale>
#include <cwchar>
#include <string>

#include "bptokens.h"
#include "ymutex.h"

// ---- YDateTime ---------------------------------------------------------------------------

YDateTime::YDateTime() : m_time() { SetCurrentTime(); }

// A time of 0 counts as "not given": SetTimeAsLocalTime refuses it, as it does a value that
// localtime_r cannot convert, and the object then holds the current time.
YDateTime::YDateTime(const long& t) : m_time() {
    if (!SetTimeAsLocalTime(t)) SetCurrentTime();
}

YDateTime::YDateTime(struct tm time) : m_time(time) {}

YDateTime::~YDateTime() = default;

// mktime reads the fields as local time and also normalizes the structure it is given, so it works
// on a copy and this method can stay const. The -1 in tm_isdst makes mktime work out daylight
// saving itself. A result of -1 means that the fields could not be converted.
long YDateTime::GetTimeInUTC() const {
    struct tm copy = m_time;
    copy.tm_isdst = -1;
    return long(mktime(&copy));
}

void YDateTime::SetCurrentTime() {
    const time_t now = time(nullptr);
    localtime_r(&now, &m_time);
}

// Stores UTC fields, whereas SetTimeAsLocalTime stores local ones. The conversion goes to a
// temporary first, so a false result leaves the previous time untouched.
bool YDateTime::SetTime(const long& t) {
    if (t == 0) return false;
    const time_t v = time_t(t);
    struct tm out {};
    if (gmtime_r(&v, &out) == nullptr) return false;
    m_time = out;
    return true;
}

bool YDateTime::SetTimeAsLocalTime(const long& t) {
    if (t == 0) return false;
    const time_t v = time_t(t);
    struct tm out {};
    if (localtime_r(&v, &out) == nullptr) return false;
    m_time = out;
    return true;
}

// A null format gives an empty string. The setlocale call changes the locale of the whole process,
// not just of this formatting.
CYString YDateTime::FormatTime(const WCHAR* format) {
    if (format == nullptr) return CYString();
    setlocale(LC_ALL, "");
    // The run time's wide characters are 32-bit; the library's texts are UTF-16.
    std::wstring wide_format;
    for (const WCHAR* p = format; *p != 0; ++p) {
        char32_t c = *p;
        // Joins a surrogate pair into one character: D83D DE00 gives 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600. Looking at p[1] stays within the text because at worst it is the
        // terminator, and ++p skips the low half, which the loop would otherwise add again.
        if (c >= 0xD800 && c < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) c = 0x10000 + ((c - 0xD800) << 10) + (*++p - 0xDC00);
        wide_format += wchar_t(c);
    }
    wchar_t buffer[260];
    // wcsftime returns 0 when the result and its terminator do not fit in 260 characters, so a
    // text that is too long comes back empty and not cut.
    const size_t n = wcsftime(buffer, 260, wide_format.c_str(), &m_time);
    std::u16string out;
    for (size_t i = 0; i < n; ++i) {
        const char32_t c = char32_t(buffer[i]);
        if (c >= 0x10000) {
            // The reverse split: 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give D83D
            // and whose lower ten bits 0x200 give DE00.
            out += char16_t(0xD800 + ((c - 0x10000) >> 10));
            out += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += char16_t(c);
        }
    }
    return CYString(out.c_str(), int(out.size()));
}

// Returns the current local time as calendar fields, not a count of milliseconds, and does not
// touch m_time.
struct tm YDateTime::GetTickCount() {
    struct tm now {};
    const time_t t = time(nullptr);
    localtime_r(&t, &now);
    return now;
}

int YDateTime::YIsLeapYear(int year) {
    // The Gregorian rule: 1900 and 2100 have no 29 February, 2000 has.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 1 : 0;
}

// Gives -1 for a value outside the twelve months, which AddOneDay tests before it relies on the
// length.
int YDateTime::YDaysInMonth(int year, ORV_MONTH_ENUM month) {
    switch (month) {
    case ORV_FEBRUARY:
        return 28 + YIsLeapYear(year);
    case ORV_APRIL:
    case ORV_JUNE:
    case ORV_SEPTEMBER:
    case ORV_NOVEMBER:
        return 30;
    case ORV_JANUARY:
    case ORV_MARCH:
    case ORV_MAY:
    case ORV_JULY:
    case ORV_AUGUST:
    case ORV_OCTOBER:
    case ORV_DECEMBER:
        return 31;
    }
    return -1;
}

// Changes only the day, month and year fields. From 31 December 2023 the day becomes 32, exceeds
// 31 and turns into 1; the month index goes from 11 to 12 and back to 0, and tm_year rises from
// 123 to 124.
int YDateTime::AddOneDay() {
    ++m_time.tm_mday;
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
    const int days = YDaysInMonth(m_time.tm_year + 1900, ORV_MONTH_ENUM(m_time.tm_mon + 1));
    if (days > 0 && m_time.tm_mday > days) {
        m_time.tm_mday -= days;
        if (++m_time.tm_mon > 11) {
            m_time.tm_mon -= 12;
            ++m_time.tm_year;
        }
    }
    return 1;
}

// ---- YMutex ----------------------------------------------------------------------------

namespace {

// Every user of the machine may open the mutex, wait on it and release it (synchronize and
// modify state), and nothing more.
constexpr const WCHAR* everyone_may_wait = u"D:(A;;0x00100001;;;WD)";

}  // namespace

YMutex::YMutex(CYString name) : m_hMutex(nullptr) {
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), everyone_may_wait, 0};
    // The 0 means that the creator does not own the mutex yet; ownership comes from Wait. When the
    // name already exists, the handle refers to that existing mutex.
    m_hMutex = CreateMutexW(&security, 0, name);
}

// The copy is a second handle to the same mutex, so each YMutex closes its own. Null stays null,
// and a failed duplication also gives null.
HANDLE YMutex::Duplicate(HANDLE handle) {
    if (handle == nullptr) return nullptr;
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, 0, DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

YMutex::YMutex(const YMutex& other) : m_hMutex(Duplicate(other.m_hMutex)) {}

YMutex& YMutex::operator=(const YMutex& other) {
    // Without this test LetGo would close the very handle that is about to be duplicated.
    if (this == &other) return *this;
    LetGo();
    m_hMutex = Duplicate(other.m_hMutex);
    return *this;
}

YMutex::~YMutex() { LetGo(); }

void YMutex::LetGo() {
    if (m_hMutex == nullptr) return;
    ReleaseMutex(m_hMutex);  // fails quietly when this thread does not own it
    CloseHandle(m_hMutex);
    m_hMutex = nullptr;
}

// Passes on the wait result, so the caller has to tell a timeout from ownership. Without a handle
// it returns a nonzero error code, which cannot be mistaken for WAIT_OBJECT_0.
unsigned long YMutex::Wait(unsigned long milliseconds) {
    if (m_hMutex == nullptr) return ERROR_INVALID_HANDLE;
    return WaitForSingleObject(m_hMutex, DWORD(milliseconds));
}
