// The colour-map entry nearest an RGB colour (squared distance, ties to the lowest index),
// shared by the operations that map continuous colour onto a map of up to 256 entries.
#pragma once

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

namespace imgforge::colour {

class NearestEntry {
public:
    // Takes the entries of table; entries is 1 to 256.
    void build(const std::uint8_t (*table)[3], int entries) {
        entries_ = entries;
        int order[256];
        std::iota(order, order + entries, 0);
        std::stable_sort(order, order + entries, [&](int a, int b) { return table[a][0] < table[b][0]; });
        for (int j = 0; j < entries; ++j) {
            r_[j] = table[order[j]][0];
            g_[j] = table[order[j]][1];
            b_[j] = table[order[j]][2];
            index_[j] = static_cast<std::uint8_t>(order[j]);
        }
        for (int v = 0, j = 0; v < 256; ++v) {
            while (j < entries && r_[j] < v) ++j;
            red_start_[v] = static_cast<std::uint16_t>(j);
        }
    }

    // The entries sit in order of red, so the search walks out from r both ways and stops
    // where the red distance alone passes the best found.
    unsigned find(unsigned r, unsigned g, unsigned b) const {
        const std::uint16_t* sq = squares();
        const std::uint16_t* qr = sq + r * 256;
        const std::uint16_t* qg = sq + g * 256;
        const std::uint16_t* qb = sq + b * 256;
        unsigned best = ~0u, index = 256;
        const auto visit = [&](int j) {
            const unsigned d = unsigned{qr[r_[j]]} + qg[g_[j]] + qb[b_[j]];
            if (d < best || (d == best && index_[j] < index)) {
                best = d;
                index = index_[j];
            }
        };
        const int start = red_start_[r];
        for (int j = start; j < entries_ && qr[r_[j]] <= best; ++j) visit(j);
        for (int j = start - 1; j >= 0 && qr[r_[j]] <= best; --j) visit(j);
        return index;
    }

private:
    // sq[v * 256 + c] = (v - c)^2
    static const std::uint16_t* squares() {
        static const std::vector<std::uint16_t> table = [] {
            std::vector<std::uint16_t> t(256 * 256);
            for (int v = 0; v < 256; ++v)
                for (int c = 0; c < 256; ++c) t[std::size_t(v * 256 + c)] = static_cast<std::uint16_t>((v - c) * (v - c));
            return t;
        }();
        return table.data();
    }

    int entries_ = 0;
    std::uint8_t r_[256], g_[256], b_[256], index_[256];
    std::uint16_t red_start_[256];
};

}  // namespace imgforge::colour
