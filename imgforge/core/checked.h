// Checked size arithmetic: every size or offset that comes from input is computed here,
// in 64 bits, and refused when it overflows or passes the cap of its kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

namespace imgforge {

// Largest single allocation any decoder or reader makes from sizes it was given (1 GiB).
constexpr std::uint64_t max_alloc_bytes = std::uint64_t{1} << 30;

inline std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}

inline std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// a * b + c, refused on overflow or when the result exceeds cap.
inline std::optional<std::uint64_t> checked_size(std::uint64_t a, std::uint64_t b,
                                                 std::uint64_t c = 0,
                                                 std::uint64_t cap = max_alloc_bytes) {
    auto m = checked_mul(a, b);
    if (!m) return std::nullopt;
    auto s = checked_add(*m, c);
    if (!s || *s > cap) return std::nullopt;
    return s;
}

// A value narrowed to T, or nothing when it does not fit.
template <class T, class U>
std::optional<T> checked_cast(U v) {
    if constexpr (std::is_signed_v<U> && !std::is_signed_v<T>) {
        if (v < 0) return std::nullopt;
    }
    if constexpr (std::is_signed_v<T> && std::is_signed_v<U>) {
        if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
            return std::nullopt;
    } else if (static_cast<std::make_unsigned_t<U>>(v) >
               static_cast<std::make_unsigned_t<T>>(std::numeric_limits<T>::max())) {
        return std::nullopt;
    }
    return static_cast<T>(v);
}

}  // namespace imgforge
