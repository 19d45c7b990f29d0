// Shared by the JBIG2 library's tests: a state over an allocator that counts its live
// blocks and can be told to fail from the Nth request on, and a reporter that keeps what
// it was told.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "jbt_state.h"

namespace jbttest {

// One allocator for the whole test program; the tests run one at a time.
struct CountingAlloc {
    static inline long live = 0;
    static inline long requests = 0;
    static inline long fail_at = -1;  // request number that fails first, -1: none

    static bool refuse() { return fail_at >= 0 && requests++ >= fail_at; }
    static void* m(size_t n) {
        if (refuse()) return nullptr;
        void* p = std::malloc(n ? n : 1);
        if (p) ++live;
        return p;
    }
    static void f(void* p) {
        if (p) --live;
        std::free(p);
    }
    static void* c(size_t n, size_t s) {
        if (refuse()) return nullptr;
        void* p = std::calloc(n ? n : 1, s ? s : 1);
        if (p) ++live;
        return p;
    }
    static void* r(void* p, size_t n) {
        if (refuse()) return nullptr;
        void* q = std::realloc(p, n ? n : 1);
        if (q && !p) ++live;
        return q;
    }
    static JbtAllocOps ops() { return JbtAllocOps{m, f, c, r}; }
    static void reset(long fail = -1) {
        requests = 0;
        fail_at = fail;
    }
};

// Keeps every report as "level:text".
struct Reports {
    std::vector<std::string> lines;
    static void printer(void* data, int level, const char* format, ...) {
        char text[512];
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        static_cast<Reports*>(data)->lines.push_back(std::to_string(level) + ":" + text);
    }
};

// A state over the counting allocator with a reporter; freed at the end of the scope.
struct StateFixture {
    JbtState* st = nullptr;
    Reports reports;
    StateFixture() {
        CountingAlloc::reset();
        JbtAllocOps ops = CountingAlloc::ops();
        if (Jbt_initJbtState(&st, &ops, nullptr, &reports, Reports::printer, 0, 0) != 0)
            st = nullptr;
    }
    ~StateFixture() { Jbt_cleanupJbtState(&st); }
    StateFixture(const StateFixture&) = delete;
    StateFixture& operator=(const StateFixture&) = delete;
};

}  // namespace jbttest
