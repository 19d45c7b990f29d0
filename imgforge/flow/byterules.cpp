// The byte rules' kernels: one template per width over the rule's three forms (a byte, 16
// bytes, 32 bytes), so every width computes the same formula.
//
// The runs are mostly read from memory that is not in the cache (whole pages of two
// inputs), so each 64-byte step also asks for the bytes 4 KB further on in both inputs:
// the processor's own prefetch keeps too few lines of two streams in flight, and asking
// took about a quarter off the time of a page here. Asking past the end of a run is
// harmless (a prefetch never faults).
#include "flow/byterules.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define IMGF_RULES_X86 1
// Compiles one function for AVX2 while the rest of the file keeps the build's baseline. Such a
// function may run only on a processor that has AVX2, which kernel_of checks before it hands one
// out.
#define IMGF_AVX2 __attribute__((target("avx2")))
#else
#define IMGF_RULES_X86 0
#endif

namespace imgforge::mathop {
namespace {

constexpr std::size_t ahead = 4096;  // bytes of each input asked for in advance

#if IMGF_RULES_X86
// The vector forms see every byte as its own lane. ones holds 255 in each lane, so an xor with it
// is a bitwise not; low holds 1 in each lane and picks out the lowest bit. Many rules use neither,
// hence the maybe_unused marks.
#define IMGF_RULE_VEC(v16_expr, v32_expr)                                             \
    static __m128i v16(__m128i a, __m128i b) {                                        \
        [[maybe_unused]] const __m128i ones = _mm_set1_epi8(-1);                      \
        [[maybe_unused]] const __m128i low = _mm_set1_epi8(1);                        \
        return v16_expr;                                                              \
    }                                                                                 \
    IMGF_AVX2 static __m256i v32(__m256i a, __m256i b) {                              \
        [[maybe_unused]] const __m256i ones = _mm256_set1_epi8(-1);                   \
        [[maybe_unused]] const __m256i low = _mm256_set1_epi8(1);                     \
        return v32_expr;                                                              \
    }
#else
// Expands to nothing here, so the intrinsics named in the rule list below are dropped before the
// compiler sees them.
#define IMGF_RULE_VEC(v16_expr, v32_expr)
#endif

// The scalar form works in unsigned int on values from 0 to 255, and the mask brings the result
// back to a byte: for Nand with a = b = 255, ~255 has all its high bits set and the mask leaves 0.
#define IMGF_RULE(Name, one_expr, v16_expr, v32_expr)                                 \
    struct Name {                                                                     \
        static unsigned one(unsigned a, unsigned b) { return (one_expr) & 255u; }     \
        IMGF_RULE_VEC(v16_expr, v32_expr)                                             \
    };

// The three forms of a rule must agree for every pair, or a run's result would depend on its
// length and on the processor. Add gives 255 for 200 and 100 in each form. In Diff one of the two
// saturated differences is always 0, so the or yields the other. Cmp of 10 and 20: the scalar form
// is 265 >> 1 = 132; the vector form averages 245 and 20 to 133, then takes off 1 because 245 ^ 20
// is odd.
IMGF_RULE(Add, std::min(a + b, 255u), _mm_adds_epu8(a, b), _mm256_adds_epu8(a, b))
IMGF_RULE(Sub, a > b ? a - b : 0, _mm_subs_epu8(a, b), _mm256_subs_epu8(a, b))
IMGF_RULE(Rsub, b > a ? b - a : 0, _mm_subs_epu8(b, a), _mm256_subs_epu8(b, a))
IMGF_RULE(Diff, a > b ? a - b : b - a, _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)),
          _mm256_or_si256(_mm256_subs_epu8(a, b), _mm256_subs_epu8(b, a)))
IMGF_RULE(Min, std::min(a, b), _mm_min_epu8(a, b), _mm256_min_epu8(a, b))
IMGF_RULE(Max, std::max(a, b), _mm_max_epu8(a, b), _mm256_max_epu8(a, b))
IMGF_RULE(Avg, (a + b + 1) >> 1, _mm_avg_epu8(a, b), _mm256_avg_epu8(a, b))
// (255 - P + S) / 2, rounded down: the average of ~P and S rounded up, less the odd bit.
IMGF_RULE(Cmp, (255 - a + b) >> 1,
          _mm_sub_epi8(_mm_avg_epu8(_mm_xor_si128(a, ones), b), _mm_and_si128(_mm_xor_si128(_mm_xor_si128(a, ones), b), low)),
          _mm256_sub_epi8(_mm256_avg_epu8(_mm256_xor_si256(a, ones), b),
                          _mm256_and_si256(_mm256_xor_si256(_mm256_xor_si256(a, ones), b), low)))
IMGF_RULE(And, a & b, _mm_and_si128(a, b), _mm256_and_si256(a, b))
IMGF_RULE(Nand, ~(a & b), _mm_xor_si128(_mm_and_si128(a, b), ones), _mm256_xor_si256(_mm256_and_si256(a, b), ones))
IMGF_RULE(Or, a | b, _mm_or_si128(a, b), _mm256_or_si256(a, b))
IMGF_RULE(Nor, ~(a | b), _mm_xor_si128(_mm_or_si128(a, b), ones), _mm256_xor_si256(_mm256_or_si256(a, b), ones))
IMGF_RULE(Xor, a ^ b, _mm_xor_si128(a, b), _mm256_xor_si256(a, b))
IMGF_RULE(Xnor, ~(a ^ b), _mm_xor_si128(_mm_xor_si128(a, b), ones), _mm256_xor_si256(_mm256_xor_si256(a, b), ones))

#undef IMGF_RULE
#undef IMGF_RULE_VEC

template <class R>
void tail(const std::uint8_t* p, const std::uint8_t* s, std::uint8_t* o, std::size_t k, std::size_t n) {
    // Goes on from the k where the vector steps stopped; with k equal to n it does nothing.
    for (; k < n; ++k) o[k] = std::uint8_t(R::one(p[k], s[k]));
}

#if IMGF_RULES_X86
// The addresses are made as integers: past the end of a run they point at no object.
inline void ask_ahead(const std::uint8_t* p, const std::uint8_t* s, std::size_t k) {
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(p) + k + ahead), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(s) + k + ahead), _MM_HINT_T0);
}

template <class R>
inline void step16(const std::uint8_t* p, const std::uint8_t* s, std::uint8_t* o, std::size_t k) {
    // Unaligned loads and stores, because a run may start at any address.
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + k), R::v16(a, b));
}

template <class R>
void run16(const std::uint8_t* p, const std::uint8_t* s, std::uint8_t* o, std::size_t n) {
    std::size_t k = 0;
    // The test adds to k instead of subtracting from n: n is unsigned, and n - 64 would wrap to a
    // huge value for a short run. With n = 100 this loop does 64 bytes, the next one 32 and the
    // tail the last 4.
    for (; k + 64 <= n; k += 64) {
        ask_ahead(p, s, k);
        step16<R>(p, s, o, k);
        step16<R>(p, s, o, k + 16);
        step16<R>(p, s, o, k + 32);
        step16<R>(p, s, o, k + 48);
    }
    for (; k + 16 <= n; k += 16) step16<R>(p, s, o, k);
    tail<R>(p, s, o, k, n);
}

template <class R>
IMGF_AVX2 inline void step32(const std::uint8_t* p, const std::uint8_t* s, std::uint8_t* o, std::size_t k) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + k));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + k), R::v32(a, b));
}

template <class R>
IMGF_AVX2 void run32(const std::uint8_t* p, const std::uint8_t* s, std::uint8_t* o, std::size_t n) {
    std::size_t k = 0;
    for (; k + 64 <= n; k += 64) {
        ask_ahead(p, s, k);
        step32<R>(p, s, o, k);
        step32<R>(p, s, o, k + 32);
    }
    for (; k + 32 <= n; k += 32) step32<R>(p, s, o, k);
    // At most 31 bytes are left here, so one 16-byte step is enough and the tail gets at most 15.
    // With n = 127 the parts are 64, 32, 16 and 15.
    if (k + 16 <= n) {
        step16<R>(p, s, o, k);
        k += 16;
    }
    tail<R>(p, s, o, k, n);
}
#else
// Has the same name as the vector version, so kernel_of needs no case of its own for other
// processors.
template <class R>
void run16(const std::uint8_t* p, const std::uint8_t* s, std::uint8_t* o, std::size_t n) {
    tail<R>(p, s, o, 0, n);
}
#endif

// memcpy requires that the output does not overlap the input being copied.
void copy_primary(const std::uint8_t* p, const std::uint8_t*, std::uint8_t* o, std::size_t n) { std::memcpy(o, p, n); }
void copy_secondary(const std::uint8_t*, const std::uint8_t* s, std::uint8_t* o, std::size_t n) { std::memcpy(o, s, n); }

template <class R>
RuleKernel kernel_of(convpipe::ip::VectorUnit unit) {
#if IMGF_RULES_X86
    // Asking for AVX2 is not enough, the processor must be able to run it too; otherwise the
    // 16-byte kernel is returned, which gives the same bytes.
    if (unit == convpipe::ip::VectorUnit::avx2 && convpipe::ip::avx2_usable()) return run32<R>;
#else
    (void)unit;
#endif
    return run16<R>;
}

// Turns the run-time rule into a type: f gets an empty object and uses only its type. Its result
// type must be the same for every rule. The default stands for xnor, so callers must deal with
// none, primary and secondary first, and a rule added to the enum without a case here would be
// computed as xnor.
template <class F>
decltype(auto) with_rule(Rule r, F&& f) {
    switch (r) {
    case Rule::add: return f(Add{});
    case Rule::sub: return f(Sub{});
    case Rule::rsub: return f(Rsub{});
    case Rule::diff: return f(Diff{});
    case Rule::min: return f(Min{});
    case Rule::max: return f(Max{});
    case Rule::avg: return f(Avg{});
    case Rule::cmp: return f(Cmp{});
    case Rule::and_: return f(And{});
    case Rule::nand: return f(Nand{});
    case Rule::or_: return f(Or{});
    case Rule::nor: return f(Nor{});
    case Rule::xor_: return f(Xor{});
    default: return f(Xnor{});
    }
}

}  // namespace

RuleKernel rule_kernel(Rule r, convpipe::ip::VectorUnit unit) {
    switch (r) {
    case Rule::none: return nullptr;
    case Rule::primary: return copy_primary;
    case Rule::secondary: return copy_secondary;
    default: return with_rule(r, [&](auto rule) { return kernel_of<decltype(rule)>(unit); });
    }
}

// primary and secondary come back as given, without the mask the other rules apply, so both
// arguments should already be in 0 to 255.
unsigned rule_value(Rule r, unsigned primary, unsigned secondary) {
    switch (r) {
    case Rule::none: return 0;
    case Rule::primary: return primary;
    case Rule::secondary: return secondary;
    default: return with_rule(r, [&](auto rule) { return decltype(rule)::one(primary, secondary); });
    }
}

// The table must have 65536 readable entries, since a candidate that passes the first check is
// compared with all of them.
Rule rule_of(const std::uint8_t* table) {
    // Every (primary, secondary) pair in table order.
    static const std::vector<std::uint8_t> pairs = [] {
        // The first half holds the primaries, the second the secondaries. Entry 773 = 3 * 256 + 5
        // gets primary 3 and, from the cast that keeps the low 8 bits, secondary 5.
        std::vector<std::uint8_t> v(2 * 65536);
        for (unsigned i = 0; i < 65536; ++i) {
            v[i] = std::uint8_t(i >> 8);
            v[65536 + i] = std::uint8_t(i);
        }
        return v;
    }();
    const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[65536]);
    std::uint8_t* got = buffer.get();
    // Rule::none is left out, so the kernel fetched below is never null.
    for (Rule r : {Rule::primary, Rule::secondary, Rule::add, Rule::sub, Rule::rsub, Rule::diff, Rule::min, Rule::max,
                   Rule::avg, Rule::cmp, Rule::and_, Rule::nand, Rule::or_, Rule::nor, Rule::xor_, Rule::xnor}) {
        const RuleKernel k = rule_kernel(r);
        // The first rows reject most rules at once.
        k(pairs.data(), pairs.data() + 65536, got, 1024);
        if (std::memcmp(got, table, 1024) != 0) continue;
        // The first 1024 entries cover only primaries 0 to 3. A table may agree there and differ
        // later, so the match counts only after all 65536.
        k(pairs.data(), pairs.data() + 65536, got, 65536);
        if (std::memcmp(got, table, 65536) == 0) return r;
    }
    // rule_kernel gives null for this value, so a caller has to test for it before calling a
    // kernel.
    return Rule::none;
}

}  // namespace imgforge::mathop
