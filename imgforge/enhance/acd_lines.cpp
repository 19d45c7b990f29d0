// The line analysis stage: stores each working line in the 480-line rings, writes the
// quarter planes for the template search, and runs the dot-constellation detector and the
// band-wise circular-mark scan over the lines already stored. A find is final: every
// later line reports it.
#include <cstring>

#include "enhance/acd_lines.h"

namespace imgforge::enhance::acd {

// Each output byte is the rounded mean of a 2 x 2 block: columns x and x + 1 of line v and of the
// line before it. Raw values 10, 11, 12 and 14 give (47 + 2) / 4 = 12. Line v - 1 must still be
// held in plane_b.
void acd_smooth_b_row(ACDState& s, int v) {
    const int w = s.width;
    std::uint8_t* out = s.plane_b_smooth + s.plane_row_offsets[v];
    const std::uint8_t* b = s.plane_b + s.plane_row_offsets[v];
    if (v == 0) {
        std::memcpy(out, b, std::size_t(w));
        return;
    }
    const std::uint8_t* up = s.plane_b + s.plane_row_offsets[v - 1];
    for (int x = 0; x + 1 < w; ++x) out[x] = std::uint8_t((b[x] + b[x + 1] + up[x] + up[x + 1] + 2) / 4);
    out[w - 1] = 0;
}

void acd_interleave_row(ACDState& s, int v) {
    const int o = s.plane_row_offsets[v];
    const std::uint8_t *sb = s.plane_b_smooth + o, *b = s.plane_b + o, *a = s.plane_a + o, *l = s.plane_L + o;
    std::uint8_t* p = s.pixel_ring + s.pixel_row_offsets[v];
    for (int x = 0; x < s.width; ++x, p += 4) {
        p[byte_sb] = sb[x];
        p[byte_b] = b[x];
        p[byte_a] = a[x];
        p[byte_L] = l[x];
    }
}

void acd_quarter_row(ACDState& s, int v) {
    const int qw = s.quarter_width;
    const std::int64_t row = std::int64_t(v / 4) * qw;
    const std::uint8_t *up = pixel_line(s, v - 1), *p = pixel_line(s, v);
    for (int i = 0; i < qw; ++i) {
        const int x = 4 * i;
        s.quarter_L[row + i] =
            i + 1 < qw ? std::uint8_t((up[4 * x + byte_L] + up[4 * x + 4 + byte_L] + p[4 * x + byte_L] +
                                       p[4 * x + 4 + byte_L]) / 4)
                       : p[4 * x + byte_L];
        s.quarter_a[row + i] = p[4 * x + byte_a];
        s.quarter_b[row + i] = p[4 * x + byte_b];
    }
}

int acd_analyse_line(ACDState& s, const std::uint8_t* l, const std::uint8_t* a, const std::uint8_t* b) {
    const int v = s.line_index, h = s.height;
    if (v < h) {
        const int o = s.plane_row_offsets[v];
        std::memcpy(s.plane_L + o, l, std::size_t(s.width));
        std::memcpy(s.plane_a + o, a, std::size_t(s.width));
        std::memcpy(s.plane_b + o, b, std::size_t(s.width));
        acd_smooth_b_row(s, v);
        // Interleaving has to follow the smoothing, because it copies the smoothed bytes into the
        // pixel ring.
        acd_interleave_row(s, v);
        if (v % 4 == 1) acd_quarter_row(s, v);
    }
    // Calls with v at or past the height do not read l, a or b; they let marking run 8 lines
    // longer and collection 16.
    if (v < h + 8) acd_mark_dot_pixels(s, v);
    if (v < h + 16 && v % 2 == 0) acd_collect_dots(s, v);
    if (v % 4 == 0) acd_search_constellations(s, v);
    if (s.constellations_found > 0) return 1;
    if (s.band_row >= s.bands - 1 || v % 8 != 7) return 0;
    s.band_row += 1;
    s.band_counter += 1;
    return acd_scan_marks(s, s.band_row) != 0 ? 1 : 0;
}

}  // namespace imgforge::enhance::acd
