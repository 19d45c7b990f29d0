// Exact floor division by a fixed divisor with one multiply and one shift, for the running
// sums of the box and tent filters.
#pragma once

#include <cstdint>

namespace imgforge::filters {

// floor(n / divisor) for every n up to a largest numerator below 2^31 and a divisor of 1
// to 2^31. With N the bits of the largest numerator and l = ceil(log2 divisor),
// magic = ceil(2^(N + l) / divisor) lies below 2^(N + 1) and magic * divisor - 2^(N + l) <
// 2^l, which keeps n * magic >> (N + l) exact. Where 2N + 1 bits hold the product, it is
// made in 32 bits, which vector units multiply twice as wide. Below 2^20 a single float
// serves too: (n + 0.5) / divisor lies at least 0.5 / divisor from an integer, farther
// than the two roundings of (n + 0.5) * (1 / divisor) can move it, so truncating it gives
// the floor. A power of two is a plain shift (the loops that divide by one constant split
// on each way). Where the largest numerator fits 16 bits, a 16-bit magic may serve too,
// the high half of a 16 x 16-bit product shifted right (half): with
// magic16 * divisor = 2^(16 + shift16) + e, n * magic16 / 2^(16 + shift16) passes n / divisor
// by n * e / (divisor * 2^(16 + shift16)), which keeps the floor while largest * e <
// 2^(16 + shift16); vector units make sixteen such products at once.
struct ExactDivider {
    std::uint64_t magic = 1;
    unsigned shift = 0;
    int pow2 = 0;        // log2 of a divisor that is a power of two, else -1
    bool narrow = false; // the product fits 32 bits
    bool single = false; // the float way
    float reciprocal = 1;
    bool half = false;   // the 16-bit way holds
    std::uint16_t magic16 = 0;
    unsigned shift16 = 0;

    ExactDivider() = default;
    explicit ExactDivider(std::uint64_t divisor, std::uint32_t largest = 0x7fffffffu) {
        unsigned l = 0, bits = 1;
        while ((std::uint64_t{1} << l) < divisor) ++l;
        while (bits < 31 && (std::uint64_t{1} << bits) <= largest) ++bits;
        shift = bits + l;
        magic = ((std::uint64_t{1} << shift) + divisor - 1) / divisor;
        pow2 = (std::uint64_t{1} << l) == divisor ? int(l) : -1;
        narrow = 2 * bits + 1 <= 32;
        single = !narrow && bits <= 20;
        reciprocal = float(1.0 / double(divisor));
        if (largest < 0x10000u && pow2 < 0) {
            // The largest shift whose magic stays within 16 bits: 2^shift16 < divisor.
            shift16 = l - 1;
            const std::uint64_t m = ((std::uint64_t{1} << (16 + shift16)) + divisor - 1) / divisor;
            const std::uint64_t e = m * divisor - (std::uint64_t{1} << (16 + shift16));
            half = m < 0x10000u && std::uint64_t{largest} * e < (std::uint64_t{1} << (16 + shift16));
            magic16 = std::uint16_t(m);
        }
    }
    // The 16-bit way, for an n up to the largest numerator where half holds.
    std::uint16_t half_divide(std::uint16_t n) const {
        return std::uint16_t(std::uint16_t((std::uint32_t{n} * magic16) >> 16) >> shift16);
    }
    // The 16-bit way as the high half of n * magic shifted right by shift, for a divisor of 2
    // or more where half holds or that is a power of two (then magic = 2^(16 - log2), whose
    // product's high half is n >> log2); held false where neither serves.
    struct HighHalf {
        bool held = false;
        std::uint16_t magic = 0;
        unsigned shift = 0;
    };
    HighHalf high_half() const {
        if (pow2 >= 1 && pow2 <= 16) return {true, std::uint16_t(1u << (16 - pow2)), 0};
        if (pow2 < 0 && half) return {true, magic16, shift16};
        return {};
    }
    std::uint32_t operator()(std::uint32_t n) const {
        if (pow2 >= 0) return n >> pow2;
        if (narrow) return (n * std::uint32_t(magic)) >> shift;
        if (single) return std::uint32_t((float(n) + 0.5f) * reciprocal);
        return std::uint32_t((std::uint64_t{n} * magic) >> shift);
    }
};

// The 16-bit ways with their shift as a constant from 1 to 8 (every narrow sum's divisor
// lies below 2^9), which vector units make in 16-bit lanes where a shift by a count held in
// a register goes by 32.
template <class Sum, unsigned S, class F>
[[gnu::always_inline]] inline void with_shift(const ExactDivider& d, F& f) {
    if constexpr (S <= 8) {
        if (d.pow2 == int(S)) return f([](Sum v) __attribute__((always_inline)) { return Sum(v >> S); });
        if (d.pow2 < 0 && d.shift16 == S) {
            const std::uint16_t magic = d.magic16;
            return f([magic](Sum v) __attribute__((always_inline)) {
                return Sum(std::uint16_t(std::uint16_t((std::uint32_t(std::uint16_t(v)) * magic) >> 16) >> S));
            });
        }
        with_shift<Sum, S + 1>(d, f);
    } else if (d.pow2 >= 0) {
        const unsigned s = unsigned(d.pow2);
        f([s](Sum v) __attribute__((always_inline)) { return Sum(v >> s); });
    } else {
        f([d](Sum v) __attribute__((always_inline)) { return Sum(d.half_divide(std::uint16_t(v))); });
    }
}

// Calls f with the divider's way as a function object, so that a loop splits on it once.
template <class Sum, class F>
[[gnu::always_inline]] inline void with_way(const ExactDivider& d, F&& f) {
    if (d.pow2 == 0) return f([](Sum v) __attribute__((always_inline)) { return v; });
    if constexpr (sizeof(Sum) == 2)
        if (d.pow2 >= 0 || d.half) return with_shift<Sum, 1>(d, f);
    if (d.pow2 >= 0) {
        const unsigned s = unsigned(d.pow2);
        f([s](Sum v) __attribute__((always_inline)) { return Sum(v >> s); });
    } else if (d.narrow) {
        const std::uint32_t magic = std::uint32_t(d.magic);
        const unsigned s = d.shift;
        f([magic, s](Sum v) __attribute__((always_inline)) { return unsigned((std::uint32_t(v) * magic) >> s); });
    } else {
        f([d](Sum v) __attribute__((always_inline)) { return unsigned(d(std::uint32_t(v))); });
    }
}

}  // namespace imgforge::filters
