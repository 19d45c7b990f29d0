// The engine's message codes and the helpers with which engine code records them.
#pragma once

#include <new>
#include <string>

#include "qeng_messages.h"

namespace imgforge {

// Every message code family the engine records, with the text that starts its messages.
#define IMGF_MESSAGE_CODES(X)           \
    X(arguments, "QE-02")               \
    X(conflict, "QE-03")                \
    X(input_format, "QE-04")            \
    X(file_open, "QE-05")               \
    X(allocation, "QE-06")              \
    X(io, "QE-08")                      \
    X(processing, "QE-09")              \
    X(inner_operation, "QE-10")         \
    X(inner_pipeline, "QE-11")          \
    X(headers, "QE-120")                \
    X(chunks, "QE-121")                 \
    X(process_call, "QE-122")           \
    X(output_chunk, "QE-123")           \
    X(table, "QE-133")                  \
    X(colour_default, "QE-2")           \
    X(colour_lookup, "QE-4")

enum class msg {
#define IMGF_MSG_ENUM(name, text) name,
    IMGF_MESSAGE_CODES(IMGF_MSG_ENUM)
#undef IMGF_MSG_ENUM
};

// "QE-06" for msg::allocation, and so on.
const char* msg_prefix(msg m);

// Records "<prefix>: <formatted text>" on the state and returns result.
int fail(QEngState* state, msg m, int result, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// "<prefix>: <formatted text>", for a message that is kept, joined or handed on before it
// is recorded or printed.
std::string msg_text(msg m, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes "<prefix>: <formatted text>" to the console and the log as QEngError does, and
// returns its -1.
int print_error(msg m, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The engine's one exception guard: body's result, or what on_throw makes of the
// exception (its argument is true when memory ran out). No exception leaves it.
template <class Body, class OnThrow>
auto guarded(Body&& body, OnThrow&& on_throw) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return on_throw(true);
    } catch (...) {
        return on_throw(false);
    }
}

// The guard of a body whose interface records no message: its result, or fallback when
// it throws.
template <class R, class Body>
R guard_or(R fallback, Body&& body) noexcept {
    return guarded([&]() -> R { return body(); }, [&](bool) -> R { return fallback; });
}

// The guard of an operation's body: whatever it throws becomes the engine's codes,
// recorded on *state as it is when the body throws (so a body that makes its state reports
// there), or on no state.
template <class Body>
int engine_guard_at(QEngState* const* state, Body&& body) noexcept {
    return guarded(static_cast<Body&&>(body), [state](bool out_of_memory) -> int {
        QEngState* st = state != nullptr ? *state : nullptr;
        return out_of_memory ? fail(st, msg::allocation, 0, "Out of memory")
                             : fail(st, msg::processing, -1, "Unexpected internal failure");
    });
}

// The guard for a body whose state is known before it runs.
template <class Body>
int engine_guard(QEngState* state, Body&& body) noexcept {
    return engine_guard_at(&state, static_cast<Body&&>(body));
}

}  // namespace imgforge
