// The platform layer's processor facts, byte-order names, byte swapping, dates and
// clocks. Exports QEngIdentifyArch, QEngIdentifyProcessorCount, QEngStr2Endian,
// QEngEndian2Str, the QEngSwab* family, QEngGetCurrentDate, QEngGetClockTick and
// QEngGetPerf*. Threads and synchronisation are in platform_thread.cpp and
// platform_sync.cpp.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "core/byteorder.h"
#include "core/platform/clock.h"
#include "core/platform/files.h"
#include "qeng_platform.h"
#include "qeng_strings.h"

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif
#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace imgforge {
namespace {

std::uint64_t swap_double_bits(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return swap64(bits);
}

void swab_double(double* v) {
    const std::uint64_t bits = swap_double_bits(*v);
    std::memcpy(v, &bits, sizeof bits);
}

std::optional<std::int64_t> monotonic_ns() {
    struct timespec ts {};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return std::nullopt;
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The high-resolution counter is the processor's time-stamp counter where the kernel keeps
// its own monotonic clock on it, which saves the clock_gettime call's conversion to
// nanoseconds. The kernel picks "tsc" only when the counter is invariant and synchronised
// across processors, so counts from different threads compare.
struct TimeStamp {
    std::int64_t counts = 0;
    std::int64_t ns = 0;
};

struct TscClock {
    bool usable = false;
    TimeStamp first;  // where the rate's calibration begins
};

#if defined(__x86_64__)
std::int64_t read_tsc() {
    // RDTSCP waits for the loads before it, so a count read after seeing another thread's
    // store is not older than that thread's count. A plain RDTSC can run ahead of such a
    // load, here by more than a microsecond, as the monotonic clock never does.
    unsigned processor = 0;
    return static_cast<std::int64_t>(__rdtscp(&processor));
}

// Without the wait. Reads on one thread still come in order: the processor does not run a
// read of the counter ahead of an earlier one (the kernel's scheduler clock counts on
// that too), and a move to another processor passes through the kernel, which
// serialises, onto a counter it keeps synchronised.
std::int64_t read_tsc_unordered() { return static_cast<std::int64_t>(__rdtsc()); }

bool tsc_trustworthy() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx) == 0 || (edx & (1u << 8)) == 0) return false;
    if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) == 0 || (edx & (1u << 27)) == 0) return false;
    const auto name = read_small_file("/sys/devices/system/clocksource/clocksource0/current_clocksource", 64);
    return name && (*name == "tsc" || name->rfind("tsc\n", 0) == 0);
}

// Both clocks at one moment: the counter read on each side of the clock, the tightest of
// a few tries, so that a preemption in between does not skew the rate.
std::optional<TimeStamp> stamp_both() {
    TimeStamp at;
    std::int64_t best_width = std::numeric_limits<std::int64_t>::max();
    for (int i = 0; i < 5; ++i) {
        const std::int64_t before = read_tsc();
        const std::optional<std::int64_t> ns = monotonic_ns();
        if (!ns) return std::nullopt;
        const std::int64_t width = read_tsc() - before;
        if (width < best_width) {
            best_width = width;
            at = TimeStamp{before + width / 2, *ns};
        }
    }
    return at;
}
#else
std::int64_t read_tsc() { return 0; }
std::int64_t read_tsc_unordered() { return 0; }
bool tsc_trustworthy() { return false; }
std::optional<TimeStamp> stamp_both() { return std::nullopt; }
#endif

// Decided at the first use of the counter or its rate, once for the process.
const TscClock& tsc_clock() {
    static const TscClock clock = [] {
        TscClock c;
        if (!tsc_trustworthy()) return c;
        const std::optional<TimeStamp> first = stamp_both();
        c.usable = first.has_value();
        if (first) c.first = *first;
        return c;
    }();
    return clock;
}

// The counter's rate against the monotonic clock, measured once when first asked, over an
// interval from the counter's first use: only what is still missing of it is waited for.
std::int64_t tsc_frequency() {
    static const std::int64_t frequency = [] {
        constexpr std::int64_t interval_ns = 2000000;
        const TimeStamp& from = tsc_clock().first;
        const std::int64_t due_ns = from.ns + interval_ns;
        const struct timespec due {
            static_cast<time_t>(due_ns / 1000000000), static_cast<long>(due_ns % 1000000000)
        };
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
        }
        const std::optional<TimeStamp> to = stamp_both();
        if (!to || to->ns <= from.ns) return std::int64_t{1000000000};  // no clock to measure by
        // In whole kilohertz, as the kernel knows the rate: the digits below are noise.
        const double khz = double(to->counts - from.counts) * 1e6 / double(to->ns - from.ns);
        return std::max<std::int64_t>(1, std::llround(khz)) * 1000;
    }();
    return frequency;
}

// The counter's count, the time-stamp counter read by tsc where it is the counter. 1; 0
// when only the wall clock's milliseconds were there.
int read_counter(int64_t* counter, std::int64_t (*tsc)()) {
    if (tsc_clock().usable) {
        *counter = tsc();
        return 1;
    }
    if (const std::optional<std::int64_t> ns = monotonic_ns()) {
        *counter = *ns;
        return 1;
    }
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    *counter = int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    return 0;
}

}  // namespace

std::int64_t perf_counter_unordered() noexcept {
    int64_t c = 0;
    read_counter(&c, read_tsc_unordered);
    return c;
}

}  // namespace imgforge

using namespace imgforge;

extern "C" {

IMGFORGE_API int QEngIdentifyArch(uint32_t* signature, uint32_t* features) {
    // Read once: in a virtual machine CPUID traps to the host, microseconds a call, and
    // operations ask at every init.
    struct Leaf1 {
        unsigned eax = 0, edx = 0;
    };
    static const Leaf1 leaf = [] {
        Leaf1 l;
#if defined(__i386__) || defined(__x86_64__)
        unsigned ebx = 0, ecx = 0;
        if (__get_cpuid(1, &l.eax, &ebx, &ecx, &l.edx) == 0) l.eax = l.edx = 0;
#endif
        return l;
    }();
    if (signature != nullptr) *signature = leaf.eax;
    if (features != nullptr) *features = leaf.edx;
    return 0;
}

IMGFORGE_API int QEngIdentifyProcessorCount(void) {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1 : n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n);
}

IMGFORGE_API int QEngStr2Endian(const char* text) {
    if (text == nullptr) return QENG_ENDIAN_UNKNOWN;
    if (QEngStrCaseCmp(text, "type 1") == 0 || QEngStrCaseCmp(text, "big") == 0)
        return QENG_ENDIAN_BIG;
    if (QEngStrCaseCmp(text, "type 2") == 0 || QEngStrCaseCmp(text, "little") == 0)
        return QENG_ENDIAN_LITTLE;
    return QENG_ENDIAN_UNKNOWN;
}

IMGFORGE_API const char* QEngEndian2Str(int code) {
    switch (code) {
    case QENG_ENDIAN_LITTLE: return "type 2";
    case QENG_ENDIAN_BIG: return "type 1";
    default: return "unknown";
    }
}

IMGFORGE_API void QEngSwabShort(uint16_t* value) {
    if (value != nullptr) *value = swap16(*value);
}

IMGFORGE_API void QEngSwabDouble(double* value) {
    if (value != nullptr) swab_double(value);
}

IMGFORGE_API void QEngSwabShortArray(uint16_t* array, size_t count) {
    if (array == nullptr) return;
    for (size_t i = 0; i < count; ++i) array[i] = swap16(array[i]);
}

IMGFORGE_API void QEngSwabLongArray(uint32_t* array, size_t count) {
    if (array == nullptr) return;
    for (size_t i = 0; i < count; ++i) array[i] = swap32(array[i]);
}

IMGFORGE_API void QEngSwabDoubleArray(double* array, size_t count) {
    if (array == nullptr) return;
    for (size_t i = 0; i < count; ++i) swab_double(&array[i]);
}

IMGFORGE_API QEngDate* QEngGetCurrentDate(QEngDate* date, int universal) {
    if (date == nullptr) return nullptr;
    const time_t now = time(nullptr);
    struct tm t {};
    if ((universal ? gmtime_r(&now, &t) : localtime_r(&now, &t)) == nullptr) {
        std::memset(date, 0, sizeof *date);
        return date;
    }
    date->seconds = t.tm_sec;
    date->minutes = t.tm_min;
    date->hours = t.tm_hour;
    date->day = t.tm_mday;
    date->month = t.tm_mon + 1;
    date->year = t.tm_year + 1900;
    date->weekDay = t.tm_wday;
    date->yearDay = t.tm_yday;
    return date;
}

IMGFORGE_API uint32_t QEngGetClockTick(void) {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Kept in 64 bits and cut to 32 at the end: the tick wraps, as its users expect.
    const std::uint64_t ms = std::uint64_t(ts.tv_sec) * 1000u + std::uint64_t(ts.tv_nsec / 1000000);
    return static_cast<uint32_t>(ms);
}

IMGFORGE_API int QEngGetPerfFrequency(int64_t* frequency) {
    if (frequency == nullptr) return 0;
    if (tsc_clock().usable) {
        *frequency = tsc_frequency();
        return 1;
    }
    struct timespec ts {};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        *frequency = 1000;
        return 0;
    }
    *frequency = 1000000000;  // the monotonic clock counts nanoseconds
    return 1;
}

IMGFORGE_API int QEngGetPerfCounter(int64_t* counter) {
    if (counter == nullptr) return 0;
    return read_counter(counter, read_tsc);
}

}  // extern "C"
