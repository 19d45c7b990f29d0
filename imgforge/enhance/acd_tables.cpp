// The detector's geometric lookup tables, built once per detection before the first
// working line: ring and rotated-grid sampling positions in the 72 x 72 verification
// patch, half chords of discs, the neighbour offsets of the dot tracing and counting, and
// cosines and sines. Positions are rounded to the nearest integer, halves away from zero,
// from the library's extended-precision cosine, sine and square root, so that a value
// near a half rounds the same way on every build.
#include <cmath>

#include "enhance/acd.h"

namespace imgforge::enhance::acd {
namespace {

constexpr long double two_pi = 6.283185307179586476925286766559005768L;

int rounded(long double v) { return int(std::lround(v)); }

// Rounded square roots of r^2 - dy^2 at index centre + dy for |dy| <= r, 0 elsewhere: a
// zero half chord is a row without a pixel of the disc.
void half_chords(int* table, int entries, int centre, int r) {
    for (int k = 0; k < entries; ++k) table[k] = 0;
    for (int dy = -r; dy <= r; ++dy)
        table[centre + dy] = rounded(std::sqrt(static_cast<long double>(r * r - dy * dy)));
}

}  // namespace

void acd_build_dot_tables(ACDState& s) {
    for (int k = 0; k < 15; ++k) s.dot_step_offsets[k] = s.dot_steps[k] + s.dot_steps[15 + k] * s.dot_mask_pitch;

    // Rings of radius 2, 3 and 4 quarter cells, each pair once, in the order of the angle
    // from 0 to almost half a turn; then the pairs of the other half by symmetry. The
    // counting and the constellation search visit them in this order.
    int n = 0;
    for (int i = 0; i < 64; ++i) {
        const long double a = two_pi * i / 128;
        for (int h = 2; h <= 4; ++h) {
            const int dx = rounded(h * std::cos(a)), dy = rounded(h * std::sin(a));
            bool seen = false;
            for (int k = 0; k < n && !seen; ++k)
                seen = s.dot_neighbour_offsets[k][0] == dx && s.dot_neighbour_offsets[k][1] == dy;
            // At most 64 pairs fit: the half turn gives 35 and their mirrors 29.
            if (!seen && n < 64) {
                s.dot_neighbour_offsets[n][0] = dx;
                s.dot_neighbour_offsets[n][1] = dy;
                ++n;
            }
        }
    }
    const int first_half = n;
    for (int k = 0; k < first_half && n < 64; ++k)
        if (s.dot_neighbour_offsets[k][1] != 0) {
            s.dot_neighbour_offsets[n][0] = -s.dot_neighbour_offsets[k][0];
            s.dot_neighbour_offsets[n][1] = -s.dot_neighbour_offsets[k][1];
            ++n;
        }
    s.dot_neighbour_count = n;

    for (int j = 0; j < 128; ++j) {
        const long double a = two_pi * j / 128;
        s.cos_table[j] = double(std::cos(a));
        s.sin_table[j] = double(std::sin(a));
    }
    half_chords(s.half_chords_9, 24, 12, 9);
}

void acd_build_patch_tables(ACDState& s) {
    for (int t = 0; t < 3; ++t) {
        const long double r = s.mark_templates[t].ring_radius;
        for (int k = 0; k < 64; ++k) {
            const long double a = -two_pi * k / 64;
            const int x = rounded(36 + r * std::cos(a)), y = rounded(36 + r * std::sin(a));
            s.ring_offsets[t][k] = x + 72 * y;
        }
    }
    for (int sc = 0; sc < 3; ++sc) {
        const int n = s.grid_sizes[sc], d = s.grid_steps[sc];
        const long double e = d * (n - 1) / 2.0L;
        for (int j = 0; j < 128; ++j) {
            const long double a = two_pi * j / 128, c = std::cos(a), sn = std::sin(a);
            s.grid_tables[0][128 * sc + j] = rounded((36 - e * (c + sn)) * 64);
            s.grid_tables[1][128 * sc + j] = rounded((36 - e * (c - sn)) * 64);
            s.grid_tables[2][128 * sc + j] = rounded(d * c * 64);
            s.grid_tables[3][128 * sc + j] = rounded(d * sn * 64);
        }
    }
    half_chords(s.half_chords_30, 72, 36, 30);
    half_chords(s.half_chords_31, 72, 36, 31);
    half_chords(s.half_chords_33, 72, 36, 33);
}

}  // namespace imgforge::enhance::acd
