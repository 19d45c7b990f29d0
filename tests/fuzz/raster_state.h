// The raster core's state for fuzz targets: the default allocator and no callbacks, as a
// plain pointer or held for one input; and input bytes handed out through the core's read
// callback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ipwstate.h"

namespace fuzzraster {

// A new state; null when it cannot be made. ipwDestroyState frees it.
inline IPWState* new_state() {
    IPWState* st = nullptr;
    if (ipwCreateState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, 0, nullptr, nullptr, nullptr, &st) != IPS_OK)
        return nullptr;
    return st;
}

// A state destroyed when it goes (st null: none made).
struct State {
    IPWState* st = new_state();
    State() = default;
    ~State() { ipwDestroyState(&st); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
};

// The input as a stream: read hands out the next bytes, as many as fit, until none are left.
struct Memory {
    const std::uint8_t* data;
    std::size_t size, pos;
    static std::size_t read(IPWState*, void* user, std::uint8_t* buffer, std::size_t room) {
        auto* m = static_cast<Memory*>(user);
        const std::size_t n = room < m->size - m->pos ? room : m->size - m->pos;
        if (n) std::memcpy(buffer, m->data + m->pos, n);
        m->pos += n;
        return n;
    }
};

}  // namespace fuzzraster
