// The toolkit inside: reporting shortcuts over the status functions, the hooks of the start
// and stop, and the format tables' text slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/messages.h"
#include "qi_image.h"
#include "qi_toolkit.h"

namespace imgforge::toolkit {

// Records code with its arguments, reports it at level and returns the code: the toolkit's
// one-expression failure.
template <class... Args>
int fail(int level, int code, Args... args) {
    return QiMessageSetLevel(level, QiMsg(code, args...), __FILE__, __LINE__);
}

// The toolkit's exception guard for bodies that use standard containers: memory running out
// there becomes code 21 naming the function, anything else code 12.
template <class Body>
int guard(const char* function, Body&& body) noexcept {
    return guarded(static_cast<Body&&>(body), [function](bool out_of_memory) {
        return out_of_memory ? fail(QI_LEVEL_ERROR, QI_ERR_CREATE_OBJECT, function)
                             : fail(QI_LEVEL_INTERNAL_ERROR, QI_ERR_INTERNAL, function);
    });
}

// Records code 21 for the named object after a failed construction.
inline void cannot_create(const char* what) { QiMessageSetStatus(QI_ERR_CREATE_OBJECT, what); }

// A new zeroed record laid out by init (which returns 0 or a status); on failure the record
// is freed, code 21 names it, and the result is null. The constructors' one shape.
template <class T, class Init>
T* new_record(const char* what, Init&& init) {
    auto* record = static_cast<T*>(QiCalloc(sizeof(T)));
    if (record == nullptr || init(record) != 0) {
        QiFree(record);
        cannot_create(what);
        return nullptr;
    }
    return record;
}

// Bytes of count elements of size, or nothing when that overflows.
inline std::optional<std::size_t> element_bytes(std::size_t count, std::size_t size) {
    std::size_t n;
    if (__builtin_mul_overflow(count, size, &n)) return std::nullopt;
    return n;
}

// Start and end of the error class: the first start makes the calling thread's record,
// the last end frees it.
void error_class_start();
void error_class_end();

// The gamma-table cache (gamma_cache.h): the first start builds it for entries_per_curve,
// the last stop empties it.
void gamma_cache_start(int entries_per_curve);
void gamma_cache_release();

// Fill and empty slot 1 of the four format tables with the text functions.
void register_text_format();
void unregister_text_format();

}  // namespace imgforge::toolkit
