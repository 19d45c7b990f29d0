// Sums over a sliding window along a line at a cost per value that does not depend on the
// window, for the box and tent filters. A single running sum is a chain of additions, one
// after another; here the first eight values come from it and the rest run as eight
// chains side by side, out[i] = out[i - 8] + (the eight values entering) - (the eight
// leaving), which the compiler can put in vector registers.
#pragma once

#include <cstddef>

namespace imgforge::filters {

// out[i] = in[i] + .. + in[i + len - 1] for i < n; in holds n + len - 1 values, w8 room for
// n + len of them. Exact for integer sums that cannot overflow.
template <class Sum>
[[gnu::always_inline]] inline void window_sums(const Sum* in, Sum* out, std::size_t n, std::size_t len, Sum* w8) {
    if (n == 0) return;
    Sum t = 0;
    for (std::size_t j = 0; j < len; ++j) t += in[j];
    const std::size_t lead = n < 8 ? n : 8;
    for (std::size_t i = 0; i < lead; ++i) {
        out[i] = t;
        if (i + 1 < n) t += in[i + len] - in[i];
    }
    if (n <= 8) return;
    // w8[j] = in[j] + .. + in[j + 7], for the j the chains read: j < n - 8 + len.
    for (std::size_t j = 0; j + 8 < n + len; ++j) {
        Sum v = 0;
        for (std::size_t k = 0; k < 8; ++k) v += in[j + k];
        w8[j] = v;
    }
    const Sum* enter = w8 + len;
    for (std::size_t i = 8; i < n; ++i) out[i] = out[i - 8] + enter[i - 8] - w8[i - 8];
}

}  // namespace imgforge::filters
