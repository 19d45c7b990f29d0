// The resident set of the benchmark process: its size and high-water mark from
// /proc/self/status, and a reset of the mark, for the memory goals.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace benchsupport {

// The kB of a /proc/self/status line ("VmRSS", "VmHWM"), or -1.
inline long status_kb(const char* key) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    long kb = -1;
    const std::size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, key, n) == 0 && line[n] == ':') kb = std::strtol(line + n + 1, nullptr, 10);
    std::fclose(f);
    return kb;
}

// Resets the resident high-water mark to the present size (Linux: clear_refs 5).
inline void reset_high_water() {
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

}  // namespace benchsupport
