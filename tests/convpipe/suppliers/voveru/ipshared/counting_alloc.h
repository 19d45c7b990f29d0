// Allocator sets for tests: each counts its calls and live blocks, and a shared budget
// makes the Nth request (of any set) fail.
#pragma once

#include "ipwstate.h"

#include <cstdlib>
#include <new>
#include <set>

namespace iptest {

struct Budget {
    long requests = 0;
    long fail_at = 0;     // 0: never fail
    bool throws = false;  // the failing request throws, as a C++ allocator would
    bool next_fails() {
        if (++requests != fail_at) return false;
        if (throws) throw std::bad_alloc();
        return true;
    }
};

struct CountingSet {
    Budget* budget = nullptr;
    long mallocs = 0, callocs = 0, reallocs = 0, frees = 0;
    std::set<void*> live;

    long requests() const { return mallocs + callocs + reallocs; }

    static void* do_malloc(size_t size, void* u) {
        auto* s = static_cast<CountingSet*>(u);
        ++s->mallocs;
        if (s->budget && s->budget->next_fails()) return nullptr;
        void* p = std::malloc(size ? size : 1);
        s->live.insert(p);
        return p;
    }
    static void* do_calloc(size_t n, size_t size, void* u) {
        auto* s = static_cast<CountingSet*>(u);
        ++s->callocs;
        if (s->budget && s->budget->next_fails()) return nullptr;
        void* p = std::calloc(n ? n : 1, size ? size : 1);
        s->live.insert(p);
        return p;
    }
    static void* do_realloc(void* block, size_t size, void* u) {
        auto* s = static_cast<CountingSet*>(u);
        ++s->reallocs;
        if (s->budget && s->budget->next_fails()) return nullptr;
        if (block && !s->live.count(block)) std::abort();  // a block of another set
        void* p = std::realloc(block, size ? size : 1);
        if (p) {
            s->live.erase(block);
            s->live.insert(p);
        }
        return p;
    }
    static void do_free(void* block, void* u) {
        auto* s = static_cast<CountingSet*>(u);
        if (!block) return;
        ++s->frees;
        if (!s->live.count(block)) std::abort();  // freed twice, or through the wrong set
        s->live.erase(block);
        std::free(block);
    }
};

}  // namespace iptest
