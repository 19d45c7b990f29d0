// YDateTime against Python's calendar and strftime (every day of 1899 to 2101, a table of
// formats), and YMutex within the process: a mutex that could not be made, copies and
// assignments, and the release on destruction. Two processes of two accounts sharing one
// YMutex are in the environment tests (they need the probe program).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bptokens.h"
#include "scanpurge_machine.h"
#include "ydatetime.h"
#include "ymutex.h"

namespace {

using scanpurge_test::u8;

std::string run(const std::string& command) {
    std::string out;
    testsupport::run(command, &out);
    return out;
}

std::u16string wide(const char* s) {
    std::u16string out(BpUtf8ToWide(s, nullptr, 0), u'\0');
    BpUtf8ToWide(s, out.data(), out.size() + 1);
    return out;
}

struct tm day(int y, int m, int d) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = m - 1;
    t.tm_mday = d;
    t.tm_wday = 3;  // left as it is by AddOneDay
    t.tm_yday = 77;
    return t;
}

TEST(YDateTime, AddOneDayAgreesWithPythonFrom1899To2101) {
    const std::string days = run(
        testsupport::python() + " -c \"import datetime as d\n"
        "x = d.date(1899, 1, 1)\n"
        "while x.year < 2102:\n"
        "    print(x.year, x.month, x.day)\n"
        "    x += d.timedelta(days=1)\"");
    std::istringstream in(days);
    std::vector<std::array<int, 3>> all;
    int y, m, d;
    while (in >> y >> m >> d) all.push_back({y, m, d});
    ASSERT_EQ(all.size(), 74144u);  // 203 years of 365 days and 49 leap days
    size_t wrong = 0;
    for (size_t i = 0; i + 1 < all.size(); ++i) {
        YDateTime t(day(all[i][0], all[i][1], all[i][2]));
        EXPECT_EQ(t.AddOneDay(), 1);
        const struct tm n = t.GetTimeStruct();
        if (n.tm_year + 1900 != all[i + 1][0] || n.tm_mon + 1 != all[i + 1][1] || n.tm_mday != all[i + 1][2] ||
            n.tm_wday != 3 || n.tm_yday != 77) {
            if (++wrong < 5)
                ADD_FAILURE() << all[i][0] << "-" << all[i][1] << "-" << all[i][2] << " + 1 gave " << n.tm_year + 1900
                              << "-" << n.tm_mon + 1 << "-" << n.tm_mday;
        }
    }
    EXPECT_EQ(wrong, 0u);
}

TEST(YDateTime, LeapYearsAndDaysInMonth) {
    YDateTime t;
    const struct {
        int year;
        int leap;
    } years[] = {{1900, 0}, {2100, 0}, {2000, 1}, {2004, 1}, {2001, 0}, {1600, 1}, {1899, 0}};
    for (const auto& r : years) EXPECT_EQ(t.YIsLeapYear(r.year), r.leap) << r.year;
    const struct {
        int year, month, days;
    } months[] = {{2004, 2, 29}, {2005, 2, 28}, {1900, 2, 28}, {2000, 2, 29}, {2005, 1, 31}, {2005, 4, 30},
                  {2005, 6, 30}, {2005, 9, 30}, {2005, 11, 30}, {2005, 12, 31}, {2005, 0, -1}, {2005, 13, -1},
                  {2005, -1, -1}};
    for (const auto& r : months)
        EXPECT_EQ(t.YDaysInMonth(r.year, YDateTime::ORV_MONTH_ENUM(r.month)), r.days) << r.year << "-" << r.month;
    YDateTime end(day(2005, 12, 31));
    end.AddOneDay();
    EXPECT_EQ(end.GetTimeStruct().tm_year + 1900, 2006);
    EXPECT_EQ(end.GetTimeStruct().tm_mon, 0);
    EXPECT_EQ(end.GetTimeStruct().tm_mday, 1);
}

TEST(YDateTime, FormatTimeAgreesWithPythonStrftime) {
    // One zone with daylight saving for both sides, the system's default locale.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    tzset();
    const long when = 1120213845;  // 1 July 2005, 10:30:45 UTC: summer time
    const char* formats[] = {"%Y-%m-%d %H:%M:%S", "%A %d %B %Y", "%a %b %e", "%j %U %W %w %u", "%I:%M %p",
                             "%c",                "%x|%X",        "%y %C %G %g %V", "%Z %z", "100%% sure",
                             "Zeit: %H Uhr \xc3\xbc", ""};
    for (const char* f : formats) {
        std::string command = testsupport::python() + " -c \"import locale, sys, time\n"
                              "locale.setlocale(locale.LC_ALL, '')\n"
                              "sys.stdout.write(time.strftime(sys.argv[1], time.localtime(" +
                              std::to_string(when) + ")))\" '" + f + "'";
        const std::string python = run(command);
        YDateTime t(when);
        const std::u16string format = wide(f);
        EXPECT_EQ(u8(t.FormatTime(format.c_str())), python) << f;
    }
    unsetenv("TZ");
    unsetenv("LC_ALL");
    tzset();
}

TEST(YDateTime, ConversionsAndZero) {
    setenv("TZ", "UTC0", 1);
    tzset();
    const long t = 1136073599;  // 31 December 2005, 23:59:59 UTC
    YDateTime v(t);
    EXPECT_EQ(v.GetTimeInUTC(), t);
    EXPECT_EQ(v.GetTimeStruct().tm_year + 1900, 2005);
    EXPECT_FALSE(v.SetTime(0));
    EXPECT_EQ(v.GetTimeInUTC(), t);  // unchanged
    EXPECT_FALSE(v.SetTimeAsLocalTime(0));
    EXPECT_TRUE(v.SetTime(86400));
    EXPECT_EQ(v.GetTimeStruct().tm_mday, 2);
    EXPECT_EQ(v.GetTimeStruct().tm_year, 70);
    // 0 is no time: the current one instead.
    const long before = long(time(nullptr));
    const long now = YDateTime(0L).GetTimeInUTC();
    EXPECT_GE(now, before);
    EXPECT_LE(now, long(time(nullptr)));
    unsetenv("TZ");
    tzset();
}

class Mutexes : public scanpurge_test::MachineTest {
protected:
    void SetUp() override {
        MakeMachine("ymutex");
        settings("");
    }
    // Whether another thread gets the mutex of that name without waiting.
    static bool free_for_others(const CYString& name) {
        unsigned long got = 0;
        std::thread([&] { got = YMutex(name).Wait(0); }).join();
        return got == WAIT_OBJECT_0;
    }
};

TEST_F(Mutexes, WithoutHandleWaitGivesInvalidHandle) {
    YMutex broken(CYString(u"no/slashes"));
    EXPECT_EQ(broken.Wait(INFINITE), 6u);
    YMutex copy(broken);
    EXPECT_EQ(copy.Wait(0), 6u);
    YMutex good(CYString(u"Held"));
    good = broken;  // over a held handle: let go, and none held after
    EXPECT_EQ(good.Wait(0), 6u);
    unsetenv("BRISKPLAT_MACHINE");  // no drive root: the mutex cannot be made
    EXPECT_EQ(YMutex(CYString(u"Held")).Wait(0), 6u);
}

TEST_F(Mutexes, DestructorReleasesAndReleasingUnheldIsHarmless) {
    const CYString name(u"Global\\Orvel Test");
    {
        YMutex m(name);
        EXPECT_EQ(m.Wait(INFINITE), WAIT_OBJECT_0);
        EXPECT_EQ(m.Wait(0), WAIT_OBJECT_0);  // the owner waits again
        EXPECT_FALSE(free_for_others(name));
    }
    // The destructor let go of one wait of two: the thread's second is its own business,
    // so the mutex went with its last handle.
    EXPECT_TRUE(free_for_others(name));
    { YMutex unheld(name); }  // releasing a mutex not held fails quietly
    EXPECT_TRUE(free_for_others(name));
}

TEST_F(Mutexes, CopiesWaitOnTheSameMutexAndOutliveTheirSource) {
    const CYString name(u"Shared");
    auto source = std::make_unique<YMutex>(name);
    YMutex copy(*source);
    ASSERT_EQ(source->Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(copy.Wait(0), WAIT_OBJECT_0);  // the same mutex: this thread owns it already
    source.reset();                           // the source first: one release, the copy's handle stays
    EXPECT_FALSE(free_for_others(name));
    EXPECT_EQ(copy.Wait(0), WAIT_OBJECT_0);
    YMutex assigned(CYString(u"Other"));
    assigned = copy;
    YMutex& same = assigned;
    assigned = same;  // to itself: nothing changes, the handle stays
    EXPECT_EQ(assigned.Wait(0), WAIT_OBJECT_0);
}

TEST_F(Mutexes, AssignmentReleasesTheHeldMutexFirst) {
    YMutex held(CYString(u"First"));
    ASSERT_EQ(held.Wait(0), WAIT_OBJECT_0);
    EXPECT_FALSE(free_for_others(CYString(u"First")));
    const YMutex other(CYString(u"Second"));
    held = other;
    EXPECT_TRUE(free_for_others(CYString(u"First")));
    EXPECT_EQ(held.Wait(0), WAIT_OBJECT_0);
    EXPECT_FALSE(free_for_others(CYString(u"Second")));
}

}  // namespace
