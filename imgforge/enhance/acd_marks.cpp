// The circular-mark scan of the line analysis stage: per colour class, cells of the class
// colour band by band, their 8 x 8-cell box scores, and for each candidate the outline
// edges along a column and a row, paired into a centre that the patch verification
// (acd_patch.cpp) confirms or not.
#include <algorithm>
#include <cstring>

#include "enhance/acd_lines.h"
#include "enhance/acd_marks.h"

namespace imgforge::enhance::acd {

// ---------------- Colour cells and box scores ----------------

void acd_colour_cells(const ColourClass& k, int cells, const ACDState& s, int v, std::uint8_t* mask, bool full) {
    std::uint8_t* row = mask + s.cell_row_offsets[v / 8];
    std::memset(row, 0, std::size_t(cells));
    const int* r = k.references;
    const int l_max = r[0] + r[3];
    const auto matches = [&](const std::uint8_t* p) {
        const int L = p[byte_L], a = p[byte_a], b = p[byte_b];
        // Lightness has only an upper limit, so darker pixels always pass it; a and b must lie
        // within a tolerance on both sides of their references.
        return L <= l_max && std::abs(a - r[1]) <= r[4] && std::abs(b - r[2]) <= r[5];
    };
    for (int c = 0; c < cells; ++c) {
        bool hit = false;
        if (full) {
            for (int y = v - 7; y <= v && !hit; ++y) {
                const std::uint8_t* line = pixel_line(s, y) + 4 * 8 * c;
                for (int x = 0; x < 8 && !hit; ++x) hit = matches(line + 4 * x);
            }
        } else {
            // The sparse test samples columns 0 and 4 of two lines; 16 bytes are four pixels of
            // the ring.
            for (int y : {v - 7, v - 3}) {
                const std::uint8_t* line = pixel_line(s, y) + 4 * 8 * c;
                if (!hit) hit = matches(line) || matches(line + 16);
            }
        }
        row[c] = hit ? 1 : 0;
    }
}

// Keeps a running box sum so that no 8 x 8 block is ever added up in full. Row k is first reduced
// to horizontal window sums, then the box row three bands back is derived from its predecessor.
// With a window of 8, t[c] covers cells c - 4 to c + 3; columns without a complete window stay 0.
void acd_row_sums(int k, const ACDState& s, const std::uint8_t* mask, std::uint8_t* box, std::uint8_t* sums,
                  int window, int cells) {
    const int* rows = s.cell_row_offsets;
    std::uint8_t* t = sums + rows[k];
    const std::uint8_t* m = mask + rows[k];
    std::memset(t, 0, std::size_t(cells));
    const int half = window / 2;
    if (cells >= window) {
        int sum = 0;
        for (int c = 0; c < window; ++c) sum += m[c];
        t[half] = std::uint8_t(sum);
        for (int c = half + 1; c <= cells - half; ++c) {
            // For a window of 8, moving to c = 5 adds cell 8 and drops cell 0.
            sum += m[c + half - 1] - m[c - half - 1];
            t[c] = std::uint8_t(sum);
        }
    }
    if (k == 0)
        for (int r = 0; r <= 4; ++r) std::memset(box + rows[r], 0, std::size_t(cells));
    // Bands 0 to 7 accumulate into box row 4, the first row with a complete 8-band window, which
    // is why the rows are cleared at k = 0.
    if (k < 8) {
        std::uint8_t* b4 = box + rows[4];
        for (int c = 0; c < cells; ++c) b4[c] = std::uint8_t(b4[c] + t[c]);
    } else {
        // Box row 5, made at k = 8, is row 4 plus the sums of band 8 minus those of band 0. The
        // previous box row must still hold plain sums here, and the sums of eight bands ago must
        // still be in the ring.
        std::uint8_t* out = box + rows[k - 3];
        const std::uint8_t *up = box + rows[k - 4], *gone = sums + rows[k - 8];
        for (int c = 0; c < cells; ++c) out[c] = std::uint8_t(t[c] + up[c] - gone[c]);
    }
}

// Turns box sums into roundness scores in place, one band behind the newest box row. The running
// sum must be updated first, because it reads row k - 4 just before that row is overwritten with
// scores.
void acd_score_cells(int bands, std::uint8_t* box, std::uint8_t* sums, const ACDState& s, int k,
                     const std::uint8_t* mask, int cells, int threshold) {
    if (k < bands) acd_row_sums(k, s, mask, box, sums, 8, cells);
    // The score looks at mask rows m - 5 to m + 4, so k = 9 is the first band that has them all.
    if (k < 9 || k >= bands) return;
    const int m = k - 4;
    const int* rows = s.cell_row_offsets;
    std::uint8_t* out = box + rows[m];
    const auto at = [&](int r, int c) { return int(mask[rows[r] + c]); };
    for (int c = 5; c <= cells - 5; ++c) {
        const int sum = out[c];
        // A sum of 64 means every cell is set, a solid area rather than a disc, and it is dropped
        // like a sum that is too low.
        if (sum < threshold || sum == 64) {
            out[c] = 0;
            continue;
        }
        // A disc leaves the box corners empty and does not spill over its sides. Each set corner
        // costs 4 and each set cell in the middle parts of the surrounding border costs 1: a sum
        // of 60 with one corner and two border cells set scores 54.
        int score = sum - 4 * (at(m - 4, c - 4) + at(m - 4, c + 3) + at(m + 3, c - 4) + at(m + 3, c + 3));
        for (int r : {m - 3, m - 2, m + 1, m + 2}) score -= at(r, c - 5) + at(r, c + 4);
        for (int x : {c - 3, c - 2, c + 1, c + 2}) score -= at(m - 5, x) + at(m + 4, x);
        // The score is one byte: deductions past the box sum would wrap to a passing value.
        out[c] = std::uint8_t(std::max(score, 0));
    }
}

// ---------------- Edge search ----------------

int acd_edge_step(int position, int fixed, EdgeSearch& e, const ACDState& s, int channel, int orientation,
                  bool no_contrast) {
    const int x = orientation < 2 ? fixed : position, y = orientation < 2 ? position : fixed;
    int u = pixel_line(s, y)[4 * x + channel];
    if (s.invert_channel != 0) u = 255 - u;
    const int v = 8 * u;
    // A pixel of middle brightness still counts as light while it has not fallen by edge_hold, in
    // eighth-levels, from the brighter of the last two samples. This keeps a slow fade from being
    // taken for an edge.
    const bool light = u >= s.class_bright_level ||
                       (u >= s.class_mid_level && std::max(e.previous, e.current) - v < s.edge_hold);
    e.previous = e.current;
    e.current = v;
    if (light) {
        e.last_light = position;
        e.light_run += 1;
        e.largest_light = std::max(e.largest_light, v);
        return 0;
    }
    // An edge must come within two positions of the last light pixel: after light at 100,
    // positions 101 and 102 qualify, while 103 clears the run. The starting value -10 is too far
    // from any valid position, so no edge is reported before light has been seen.
    if (std::abs(position - e.last_light) > 2) {
        e.light_run = 0;
        return 0;
    }
    return no_contrast || (e.light_run >= 2 && e.largest_light - v > s.edge_contrast) ? 1 : 0;
}

// Walks from light towards dark and returns the first edge, with the next one in second; either is
// -1 when not found. Callers start outside the expected outline and move inwards, so the first
// edge is the outermost.
int acd_find_edge(int half_range, const ACDState& s, int direction, int channel, int column, int row,
                  int& second, bool no_contrast) {
    second = -1;
    const bool vertical = direction < 2;
    const int centre = vertical ? row : column, fixed = vertical ? column : row;
    const int limit = vertical ? s.height : s.width;
    // A centre estimated past the image gives a line outside it: nothing to search.
    if (fixed < 0 || fixed >= (vertical ? s.width : s.height)) return -1;
    // The range is half open before clipping: centre 100 with a half range of 12 covers 88 to 111.
    const int lo = std::max(0, centre - half_range), hi = std::min(limit, centre + half_range) - 1;
    int first = -1;
    EdgeSearch e;
    const bool up = direction == 0 || direction == 2;
    // Leftwards stops above the lowest column of the range; upwards takes the lowest row.
    const int end = direction == 3 ? lo + 1 : lo;
    for (int p = up ? lo : hi; up ? p <= hi : p >= end; p += up ? 1 : -1) {
        if (acd_edge_step(p, fixed, e, s, channel, direction, no_contrast) == 0) continue;
        if (first < 0) {
            first = p;
            // Forgetting the light seen so far means that a second edge needs new light pixels
            // after the first.
            e.last_light = -10;
            e.light_run = 0;
        } else {
            second = p;
            break;
        }
    }
    return first;
}

// Turns up to two edges from each side into a centre, or -1. near1 and far1 are also outputs: they
// are replaced by the edges actually used, and left unchanged on failure, so a relaxed call can
// follow a strict one with the same values.
int acd_pair_edges(bool relaxed, int D, int& near1, int& far1, int near2, int far2, bool one_sided) {
    const int h = D / 2;
    if (relaxed) {
        if (far1 > 0 && near1 > 0 && std::abs(far1 - near1 - D) < 7) return (near1 + far1 + 1) / 2;
        // With one side missing, the other side and the diameter supply it: D = 60 and near1 = 100
        // give far1 = 160 and centre 130.
        if (far1 > 0 && near1 < 0) {
            near1 = far1 - D;
            return far1 - h;
        }
        if (near1 > 0 && far1 < 0) {
            far1 = near1 + D;
            return near1 + h;
        }
        if (near1 < 0 && far1 < 0) return -1;
    } else {
        if (near1 < 0 || far1 < 0) return -1;
        if (acd_spacing_ok(far1, D, near1, 6)) return (near1 + far1 + 1) / 2;
    }
    struct Try {
        int far, near;
        bool take_near, take_far;
    };
    // The outer pair did not fit, so inner edges are substituted, beginning with the side whose
    // inner edge lies further in. For D = 60, near edges 90 and 100 and far edges 161 and 158, the
    // shifts are 10 and 3, so 100 is tried with 161 and gives centre 131.
    const Try near_first[3] = {{far1, near2, true, false}, {far2, near2, true, true}, {far2, near1, false, true}};
    const Try far_first[3] = {{far2, near1, false, true}, {far2, near2, true, true}, {far1, near2, true, false}};
    const Try* order = far1 - far2 < near2 - near1 ? near_first : far_first;
    for (int k = 0; k < 3; ++k) {
        if (!acd_spacing_ok(order[k].far, D, order[k].near, 6)) continue;
        if (order[k].take_near) near1 = near2;
        if (order[k].take_far) far1 = far2;
        return (near1 + far1 + 1) / 2;
    }
    // As a last resort one side alone fixes the centre: the near edge if the far side showed no
    // second edge, otherwise the far edge.
    if (!one_sided) return -1;
    if (far2 < 0) {
        far1 = near1 + D;
        return near1 + h;
    }
    near1 = far1 - D;
    return far1 - h;
}

// ---------------- The scan ----------------

void acd_take_class(ACDState& s, int c) {
    const ColourClass& k = s.colour_classes[c];
    const int* r = k.references;
    if (c == 0) {
        s.invert_channel = 0;
        s.class_ink_level = r[0] + r[3];
        s.class_outline_level = r[0] + r[6];
        s.class_bright_level = k.bright_level;
        s.class_mid_level = k.mid_level;
    } else {
        // The a channel is inverted so that strong colour reads as dark, letting one edge test
        // serve both channels. Limits are mirrored to match: a bright level of 140 becomes 115,
        // and a pixel with a = 130 reads as 125, which is light.
        s.invert_channel = 1;
        s.class_ink_level = 255 - (r[1] - r[4]);
        s.class_outline_level = 255 - (r[1] - r[7]);
        s.class_bright_level = 255 - k.bright_level;
        s.class_mid_level = 255 - k.mid_level;
    }
}

int acd_class_channel(const ACDState& s) { return s.invert_channel != 0 ? byte_a : byte_L; }

namespace {

// One reference orientation: the three scales with their rotation retries; 1 when all hit.
bool orientation_hits(const ACDState& s, const MarkTemplate& t, const std::uint8_t* f8, const std::uint8_t* f4,
                      int m) {
    int grid[256];
    for (int sc = 0; sc < 3; ++sc) {
        const int n = s.grid_sizes[sc], count = s.grid_counts[sc];
        const std::uint8_t* f = sc < 2 ? f8 : f4;
        const auto correlate_at = [&](int rotation) {
            acd_sample_grid(sc, rotation, s, f, grid, n);
            return acd_correlate(grid, t.templates[sc], t.energies[sc], count, t.thresholds[sc]);
        };
        const int r = correlate_at(m);
        if (r == 1) continue;
        // A result of -1 at either of the first two scales ends this orientation without retries;
        // at the last scale it still gets them.
        if (r == -1 && sc < 2) return false;
        bool hit = false;
        // Nearby rotations are tried up to six steps of 128 either way, wrapping round: m = 2 with
        // d = -6 gives 124. The rotation that hits becomes the start for the next scale.
        for (int d = -6; d <= 6 && !hit; ++d) {
            const int turned = ((m + d) % 128 + 128) % 128;
            if (correlate_at(turned) == 1) {
                m = turned;
                hit = true;
            }
        }
        if (!hit) return false;
    }
    return true;
}

}  // namespace

// Narrows a coarse cell position to a centre from the outline edges, then applies the patch tests
// in turn, any of which can reject it. acd_take_class must have run for the class, since the
// channel and levels are read from the state.
int acd_try_mark(ACDState& s, int ti, int x0, int y0) {
    const MarkTemplate& t = s.mark_templates[ti];
    const int D = t.diameter, h = D / 2, channel = acd_class_channel(s);
    const bool one_sided = t.one_sided_edge != 0, bare = t.no_contrast_test != 0;
    int p1, p2, q1, q2;
    const auto vertical = [&](int column) {
        p1 = acd_find_edge(12, s, 0, channel, column, y0 - h, p2, bare);
        q1 = acd_find_edge(12, s, 1, channel, column, y0 + h, q2, bare);
        return acd_pair_edges(false, D, p1, q1, p2, q2, one_sided);
    };
    int cy = vertical(x0);
    // The row search uses the refined centre row when there is one, so that it crosses the outline
    // near its full width.
    const int ry = cy >= 0 ? cy : y0;
    int l1, l2, r1, r2;
    l1 = acd_find_edge(12, s, 2, channel, x0 - h, ry, l2, bare);
    r1 = acd_find_edge(12, s, 3, channel, x0 + h, ry, r2, bare);
    int cx = acd_pair_edges(false, D, l1, r1, l2, r2, one_sided);
    // If the first column gave no centre, the vertical search is repeated through the column
    // centre just found, replacing all four vertical edges before any relaxed pairing.
    if (cx >= 0 && cy < 0) cy = vertical(cx);
    if (cx < 0 && (cx = acd_pair_edges(true, D, l1, r1, l2, r2, one_sided)) < 0) return 0;
    if (cy < 0 && (cy = acd_pair_edges(true, D, p1, q1, p2, q2, one_sided)) < 0) return 0;

    const int* outline = D <= 60 ? s.half_chords_31 : s.half_chords_33;
    if (acd_check_outline(patch_side, s, channel, cx, cy, s.class_outline_level, outline, t.outline_failures) == 0)
        return 0;
    Arena& arena = *s.arena;
    // One block holds the mask and both filtered planes; the guard below returns it to the arena
    // on every exit.
    auto* mask = static_cast<std::uint8_t*>(arena.malloc(3 * patch_side * patch_side));
    std::uint8_t *f8 = mask + patch_side * patch_side, *f4 = f8 + patch_side * patch_side;
    struct Release {
        Arena& a;
        void* p;
        ~Release() { a.free(p); }
    } release{arena, mask};
    const int* disc = D <= 60 ? s.half_chords_30 : s.half_chords_33;
    int n = acd_binarise_patch(s, mask, cx, cy, patch_side, channel, s.class_ink_level, disc, false);
    if (n < 0 || n > t.ink_max) return 0;
    // Too low a count gets one more attempt with raised set, which rewrites the mask used by the
    // later tests. With ink_min at 1000, the second count may be as low as 800.
    if (n < t.ink_min) {
        n = acd_binarise_patch(s, mask, cx, cy, patch_side, channel, s.class_ink_level, disc, true);
        if (n < t.ink_min - 200 || n > t.ink_max) return 0;
    }
    if (t.run_test != 0 && acd_check_runs(patch_side, mask, t) == 0) return 0;
    acd_box_filter(arena, patch_side, mask, f8, 8);
    acd_box_filter(arena, patch_side, mask, f4, 4);
    const int k = acd_ring_orientation(f8, s, ti, t.pair_offset);
    for (int o = 0; o < t.orientation_count; ++o) {
        // The difference is wrapped into 64 steps and doubled to the 128 used for sampling: k = 5
        // against a reference of 60 gives -55, then 9, then 18.
        const int m = 2 * (((k - t.orientations[o]) % 64 + 64) % 64);
        if (orientation_hits(s, t, f8, f4, m)) return 1;
    }
    return 0;
}

int acd_scan_marks(ACDState& s, int b) {
    const int v = s.line_index, cells = s.cells;
    for (int c = 0; c < 5; ++c) {
        ColourClass& k = s.colour_classes[c];
        if (k.active == 0) continue;
        // Class 0 has its own rings and classes 1 to 4 share the second set, so the running sums
        // rely on at most one of those four being active.
        const int set = c == 0 ? 0 : 1;
        std::uint8_t *mask = s.class_rings[set][0], *sums = s.class_rings[set][1], *box = s.class_rings[set][2];
        std::uint8_t* done = s.done_cells[set];
        acd_take_class(s, c);
        if (v < s.height) acd_colour_cells(k, cells, s, v, mask, c != 0);
        if (s.band_counter <= s.bands)
            acd_score_cells(s.bands, box, sums, s, s.band_counter, mask, cells, k.score_threshold);
        if (b < 3 || b >= s.bands - 3) continue;
        // The row seven bands ahead is cleared before any find can mark it, because a find writes
        // no further than row b + 3.
        std::memset(done + s.done_row_offsets[b + 7], 0, std::size_t(cells));
        const std::uint8_t* scores = box + s.cell_row_offsets[b];
        for (int x = 3; x <= cells - 4; ++x) {
            const int score = scores[x];
            if (score < k.score_threshold || score == 64 || done[s.done_row_offsets[b] + x] != 0) continue;
            for (int i = 0; i < k.template_count; ++i) {
                const int ti = k.template_list[i];
                if (s.mark_templates[ti].active == 0 || acd_try_mark(s, ti, 8 * x, 8 * b) == 0) continue;
                s.marks_found += 1;
                // Blocks the neighbouring cells in this band and the next three, so the same mark
                // is not tried again from an adjacent candidate.
                for (int r = b; r <= b + 3; ++r)
                    for (int cx = std::max(0, x - 3); cx <= std::min(cells - 1, x + 3); ++cx)
                        done[s.done_row_offsets[r] + cx] = 1;
                return 1;
            }
        }
    }
    return 0;
}

}  // namespace imgforge::enhance::acd
