// The dot-constellation detector's second half: around each quarter cell with a suitable
// count of dots, hypotheses of a centre and four dots in one of the two arrangements, each
// point refined on its ring of b values, and the group accepted after the scale, distance,
// colour, gap and coverage tests.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "enhance/acd_lines.h"

namespace imgforge::enhance::acd {
namespace {

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3.
int rounded(double v) { return int(std::round(v)); }
// Distances stay squared throughout, so the limits in this file are squared pixels: 56 is about
// 7.5 pixels.
int d2(int x0, int y0, int x1, int y1) { return (x1 - x0) * (x1 - x0) + (y1 - y0) * (y1 - y0); }
// Brings an angle into 0 to 127, the index range of the cosine and sine tables; % alone would keep
// the sign, while here -24 gives 104.
int wrap128(int a) { return ((a % 128) + 128) % 128; }

// The arrangements: offsets (128ths of a turn) and radii (pixels) of points 0 to 3.
const int* offsets_of(const ACDState& s, int type) { return s.hypothesis_angles + (type == 1 ? 0 : 4); }
// hypothesis_angles holds four groups of four: the offsets of type 1 and type 2, then the radii of
// type 1 and type 2.
const int* radii_of(const ACDState& s, int type) { return s.hypothesis_angles + (type == 1 ? 8 : 12); }

// The direction before truncation.
double direction_exact(int dx, int dy) {
    // atan covers half a turn, -32 to 32 in 128ths; a negative dx adds the other half turn, so
    // results run from -32 to 96 and need wrap128 before they index a table.
    if (dx == 0) return dy <= 0 ? -32.0 : 32.0;
    return std::atan(double(dy) / dx) * 64.0 / M_PI + (dx < 0 ? 64.0 : 0.0);
}

}  // namespace

// Cuts towards zero before the half turn is added, which is not the same as cutting
// direction_exact: for (-3, 1) the arc is -6.55, giving -6 + 64 = 58, while the exact 57.45 would
// cut to 57.
int acd_direction(int dx, int dy) {
    if (dx == 0) return dy <= 0 ? -32 : 32;
    return int(std::atan(double(dy) / dx) * 64.0 / M_PI) + (dx < 0 ? 64 : 0);
}

// Compares the constant with the sum of the six squared distances between four points, so
// multiplying a measured squared distance by the result brings it to the nominal scale. A group
// twice as large gives a quarter of the ratio. Four coinciding points give 0 instead of a division
// by zero. Callers pass the arrays from index 1, to leave out the centre.
double acd_scale_ratio(const int* ys, double constant, const int* xs) {
    long sum = 0;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < i; ++j) sum += d2(xs[i], ys[i], xs[j], ys[j]);
    return sum > 0 ? constant / double(sum) : 0.0;
}

// ---------------- Ring refinement ----------------

int acd_check_ring(const ACDState& s, int left, int right, int top, int bottom, int& bg_max, int& bg_min,
                   Ring& ring) {
    // Cleared before anything is measured, so an early return leaves no values of a former point
    // behind.
    ring = Ring{0, 0, 0};
    // The outer lines lie two pixels outside the box and the lengthened ones run to bottom + 2 and
    // right + 2; these limits keep all of them inside the image.
    if (top <= 2 || bottom > s.height - 3 || left <= 2 || right > s.width - 3) return 2;
    const bool small = right - left == 3 && bottom - top == 3;
    int score = 0, weak = 0, outside = 0, sum_ob = 0, sum_ib = 0;
    for (int side = 0; side < 4; ++side) {
        const bool vertical = side < 2;  // left and right sides run down a column
        // Lines in order from the outermost: two outer, then two inner.
        int pos[4];
        // pos runs from the outside inwards on each side: left = 10 gives columns 8, 9, 10, 11,
        // and right = 13 gives 15, 14, 13, 12. The code below can then treat the four sides alike.
        if (side == 0) for (int k = 0; k < 4; ++k) pos[k] = left - 2 + k;
        if (side == 1) for (int k = 0; k < 4; ++k) pos[k] = right + 2 - k;
        if (side == 2) for (int k = 0; k < 4; ++k) pos[k] = top - 2 + k;
        if (side == 3) for (int k = 0; k < 4; ++k) pos[k] = bottom + 2 - k;
        int from = vertical ? top : left, to = vertical ? bottom : right;
        // A box of 4 x 4 is averaged without its corner pixels, so each line has two pixels
        // instead of four.
        if (small) ++from, --to;
        int mb[4], mL[4], ma[4];
        for (int k = 0; k < 4; ++k) {
            int sb = 0, sL = 0, sa = 0;
            for (int t = from; t <= to; ++t) {
                const int x = vertical ? pos[k] : t, y = vertical ? t : pos[k];
                sb += pixel_at(s, x, y, byte_b);
                sL += pixel_at(s, x, y, byte_L);
                sa += pixel_at(s, x, y, byte_a);
            }
            const int n = to - from + 1;
            mb[k] = sb / n, mL[k] = sL / n, ma[k] = sa / n;
        }
        // Outer lines 0 (far) and 1 (next to the box); inner lines 2 and 3.
        const int outer_line = mb[1] <= mb[0] ? 1 : 0;
        // The background is the outer line with the lower b and the ring the inner line with the
        // higher, so the contrast is taken where it is widest. This allows for a ring edge that
        // lies one pixel off the box.
        const int ob = mb[outer_line];
        const int ib = std::max(mb[2], mb[3]);
        const int ring_L = std::min(mL[2], mL[3]);
        const int outer_L = std::max(mL[0], mL[1]);
        int ring_a, outer_a;
        // The a values can differ in either direction, so the sums decide which way, and the pair
        // of lines farthest apart in that direction is used.
        if (ma[0] + ma[1] < ma[2] + ma[3])
            ring_a = std::max(ma[2], ma[3]), outer_a = std::min(ma[0], ma[1]);
        else
            ring_a = std::min(ma[2], ma[3]), outer_a = std::max(ma[0], ma[1]);
        // The caller gets the values of the side with the strongest b, not an average of the four.
        if (ib > ring.b) ring = Ring{ib, ring_L, ring_a};
        // These extremes belong to the caller and run on over sides, passes and points; a box that
        // fails in the end has still widened them.
        bg_max = std::max(bg_max, ob);
        bg_min = std::min(bg_min, ob);
        sum_ob += ob;
        sum_ib += ib;

        const int level = (ib + ob) / 2;
        const int ext_from = vertical ? top - 1 : left - 1, ext_to = vertical ? bottom + 2 : right + 2;
        for (int t = ext_from; t <= ext_to; ++t) {
            const int x = vertical ? pos[outer_line] : t, y = vertical ? t : pos[outer_line];
            if (pixel_at(s, x, y, byte_b) > level) ++outside;
        }
        // The count runs on over all four sides. A box three pixels wide has six pixels on each
        // lengthened line, 24 in all, and more than eight of them above the halfway level mean
        // that the colour does not end at the ring.
        if (outside > 8) return 2;

        // V is the contrast in b alone. W adds the contrast in a when the ring is farther from the
        // neutral 128 than its outside: V = 9 with ib = 140, ring_a = 140 and outer_a = 130 gives
        // W = 9 + 10 + 2 = 21, which passes as a strong side.
        const int V = ib - ob;
        int W = V;
        const int da = std::abs(ring_a - outer_a);
        const bool further = (outer_a < ring_a && ring_a > 128) || (ring_a < outer_a && ring_a < 128);
        if (further && ((da > 5 && std::abs(ring_a - 126) > 5 && ib > 132) || (outer_L - ring_L > 24 && ring_a > 130)))
            W = V + da + 2;
        // The contrast a strong side needs falls as the background b rises: 16 normally, 11 above
        // 132, 9 above 145 and 4 above 170. W = 9 is strong on a background of 150 but not on one
        // of 140. Strong sides add nothing to the score, which counts points against the ring.
        if (W < 16 && (ob <= 132 || W <= 10) && (ob <= 145 || W <= 8) && (ob <= 170 || W < 4)) {
            const bool nearer = (outer_a < ring_a && ring_a < 128) || (ring_a < outer_a && ring_a > 128);
            if (nearer && da > 9) ++score;
            if (W > 7 || (ob > 132 && W > 5) || (ob > 145 && W > 4) || (ob > 170 && W > 2)) {
                ++score;
            } else {
                // A side too faint even for the middle range must still have some contrast in b,
                // and only one such side is allowed.
                if (V < 1) return 2;
                if (++weak > 1) return 2;
            }
        }
    }
    // The lowest b inside the box shows whether the ring is hollow. If even that lies above the
    // midpoint of the mean background and ring levels, the box is filled and the score gets worse
    // by one; a hollow ring earns two points back.
    int w = 255;
    for (int y = top + 1; y <= bottom - 1; ++y)
        for (int x = left + 1; x <= right - 1; ++x) w = std::min(w, pixel_at(s, x, y, byte_b));
    const int A = sum_ob / 4 + sum_ib / 4 < 2 * w ? score + 1 : score - 2;
    // 0 is a good ring, 1 a weak one and 2 none. Three middling sides on a hollow ring leave A = 1
    // and pass; four leave A = 2 and are weak; a filled box with two middling sides has A = 3 and
    // fails.
    if (weak + A <= 1) return weak;
    if (weak == 0 && A == 2) return 1;
    return 2;
}

// Looks for the hollow centre within two pixels of (x, y), fits a box of three or four pixels
// around it and has acd_check_ring judge the box. The second pass scores the candidates in another
// way and runs only when the first found no good ring; a weak first result is kept in case the
// second finds nothing. Returns 0 good, 1 weak, 2 none, and 3 for a point too near the top to
// examine.
int acd_refine_ring_point(const ACDState& s, int& x, int& y, int& bg_max, int& bg_min, Ring& ring) {
    if (y < 5) return 3;
    const auto b = [&s](int xx, int yy) { return yy < 0 ? 0 : pixel_at(s, xx, yy, byte_b); };
    bool weak_seen = false;
    int weak_x = 0, weak_y = 0;
    Ring weak_ring{};
    for (int pass = 1; pass <= 2; ++pass) {
        int win[9][9];
        for (int j = 0; j < 9; ++j)
            for (int i = 0; i < 9; ++i) win[j][i] = b(x - 4 + i, y - 4 + j);
        int best = 0, bx = 0, by = 0;
        bool first = true;
        // The 25 candidates stay two pixels away from the window's edge, because the second pass
        // reads two pixels to each side.
        for (int j = 2; j <= 6; ++j)
            for (int i = 2; i <= 6; ++i) {
                const int c = win[j][i];
                int score;
                if (pass == 1) {
                    // The 3 x 3 sum holds c once: eight neighbours less 2c.
                    score = -3 * c;
                    for (int dj = -1; dj <= 1; ++dj)
                        for (int di = -1; di <= 1; ++di) score += win[j + dj][i + di];
                } else {
                    const int l1 = win[j][i - 1], l2 = win[j][i - 2], r1 = win[j][i + 1], r2 = win[j][i + 2];
                    const int u1 = win[j - 1][i], u2 = win[j - 2][i], d1 = win[j + 1][i], d2v = win[j + 2][i];
                    // Each direction takes its best pair of opposite pixels at distances 1 and 1,
                    // 1 and 2 or 2 and 1, the widths a box can have. The lower of the two
                    // directions counts, so a stripe that rises only across its width does not
                    // score.
                    score = std::min(std::max(std::max(l2, l1) + r1, l1 + r2), std::max(std::max(u2, u1) + d1, u1 + d2v)) -
                            2 * c;
                }
                // A tie keeps the earlier candidate in row order; first lets even a negative score
                // start the comparison.
                if (first || score > best) best = score, bx = x - 4 + i, by = y - 4 + j, first = false;
            }
        if (by < 0) by = 0;
        const auto h = [&](int d) {
            int sum = 0;
            for (int dy = -1; dy <= 1; ++dy)
                if (by + dy >= 0 && by + dy < s.height) sum += pixel_at(s, bx + d, by + dy, byte_b);
            return sum;
        };
        const auto vv = [&](int d) {
            const int yy = by + d;
            if (yy < 0 || yy >= s.height) return 0;
            return pixel_at(s, bx - 1, yy, byte_b) + 2 * pixel_at(s, bx, yy, byte_b) + pixel_at(s, bx + 1, yy, byte_b);
        };
        // Each edge goes where the summed b is higher, one or two pixels out, and a tie goes
        // outwards.
        int right = h(1) <= h(2) ? bx + 2 : bx + 1, left = h(-1) <= h(-2) ? bx - 2 : bx - 1;
        if (right == bx + 2 && left == bx - 2) {
            // With both edges two pixels out the box would be five wide, so the side that gains
            // less by the outer step moves in. h(1) = 300, h(2) = 330 on the right and h(-1) =
            // 300, h(-2) = 310 on the left give gains of 30 and 10, and the left edge moves.
            if (h(2) - h(1) < h(-2) - h(-1)) right = bx + 1;
            else left = bx - 1;
        }
        int bottom = vv(1) <= vv(2) ? by + 2 : by + 1, top = vv(-1) <= vv(-2) ? by - 2 : by - 1;
        if (bottom == by + 2 && top == by - 2) {
            if (vv(2) - vv(1) < vv(-2) - vv(-1)) bottom = by + 1;
            else top = by - 1;
        }
        Ring r{};
        const int result = acd_check_ring(s, left, right, top, bottom, bg_max, bg_min, r);
        if (result == 0) {
            x = bx, y = by, ring = r;
            return 0;
        }
        if (result == 1 && pass == 1) {
            weak_seen = true, weak_x = bx, weak_y = by, weak_ring = r;
        } else if (result == 1) {
            ring = r;
            return 1;
        } else if (pass == 2 && weak_seen) {
            x = weak_x, y = weak_y, ring = weak_ring;
            return 1;
        } else {
            ring = r;
        }
    }
    return weak_seen ? 1 : 2;
}

// ---------------- Hypotheses ----------------

namespace {

// Angles past the limit are dropped silently, so the earlier neighbours in the list take
// precedence.
void add_angle(Matcher& m, int a, int limit) {
    if (m.count < limit) m.angles[m.count++] = a;
}

// A neighbour at a fitting distance may be either of two points of the arrangement, so it proposes
// two base angles, its direction less each offset. Direction 70 in the first band proposes 4 and
// -24, which make_angles turns into 104. The second band is tried only when the first proposed
// nothing.
void angles_type1(const Neighbours& nb, int cx, int cy, Matcher& m) {
    const int off[2][2] = {{66, 94}, {0, 25}};
    const int lo[2] = {56, 146}, hi[2] = {137, 302};
    for (int band = 0; band < 2 && m.count == 0; ++band)
        for (int i = 0; i < nb.count && m.count < 8; ++i) {
            const int d = d2(cx, cy, nb.x[i], nb.y[i]);
            if (d <= lo[band] || d >= hi[band]) continue;
            const int a = acd_direction(nb.x[i] - cx, nb.y[i] - cy);
            add_angle(m, a - off[band][0], 8);
            add_angle(m, a - off[band][1], 8);
        }
}

// Works from pairs of neighbours: the distance within a pair tells which two points they may be,
// and the direction of the one nearer the centre gives the base angle. A neighbour lying on the
// centre has no direction and proposes nothing.
void angles_type2(const Neighbours& nb, int cx, int cy, Matcher& m) {
    const auto at_centre = [&](int i) { return nb.x[i] == cx && nb.y[i] == cy; };
    const auto dc = [&](int i) { return d2(cx, cy, nb.x[i], nb.y[i]); };
    if (nb.count == 2) {
        const int g = d2(nb.x[0], nb.y[0], nb.x[1], nb.y[1]);
        const int nearer = dc(0) < dc(1) ? 0 : 1;
        // The ends of the ranges count here, while the pair loop below excludes them. A pair at 22
        // < g < 68 is proposed a second time there, and make_angles removes the repeat.
        if ((g >= 22 && g <= 68) || (g >= 112 && g <= 206)) {
            if (at_centre(nearer)) return;
            const int a = acd_direction(nb.x[nearer] - cx, nb.y[nearer] - cy);
            add_angle(m, g <= 68 ? a : a - 53, 10);
        } else {
            // The pair fits neither range, so each of the two proposes an angle by itself; the
            // offset is taken from the exact direction and the result cut once.
            const double o = g < 443 ? 34.0 : 53.0;
            for (int i = 0; i < 2; ++i)
                if (!at_centre(i)) add_angle(m, int(direction_exact(nb.x[i] - cx, nb.y[i] - cy) - o), 10);
            return;
        }
    }
    for (int band = 0; band < 2; ++band) {
        if (band == 1 && m.count > 0) break;
        const int lo = band == 0 ? 22 : 112, hi = band == 0 ? 68 : 206;
        for (int i = 0; i < nb.count; ++i)
            for (int j = 0; j < i; ++j) {
                if (m.count >= 10) return;
                const int g = d2(nb.x[i], nb.y[i], nb.x[j], nb.y[j]);
                if (g <= lo || g >= hi) continue;
                const int k = dc(i) < dc(j) ? i : j;
                if (at_centre(k)) continue;
                const int a = acd_direction(nb.x[k] - cx, nb.y[k] - cy);
                add_angle(m, band == 0 ? a : a - 53, 10);
            }
    }
}

void make_angles(const Neighbours& nb, int type, int cx, int cy, Matcher& m) {
    m.count = 0;
    if (type == 1) angles_type1(nb, cx, cy, m);
    else angles_type2(nb, cx, cy, m);
    // The angles before i are already wrapped, so the comparison also finds repeats a full turn
    // apart. The first copy stays usable.
    for (int i = 0; i < m.count; ++i) {
        m.angles[i] = wrap128(m.angles[i]);
        m.usable[i] = true;
        for (int j = 0; j < i; ++j)
            if (m.angles[j] == m.angles[i]) m.usable[i] = false;
    }
}

// The next hypothesis of the type around (cx, cy); 0 when none is left.
}  // namespace

// Works as a generator: the caller sets m.index to 0 for a new type, which builds the angle list,
// and each call goes on from the angle after the last one used. Returns 1 with h filled, the
// centre at index 0 and the four dots at 1 to 4, or 0 when the angles are used up.
int acd_match_arrangement(const ACDState& s, int type, const Neighbours& nb, int cx, int cy, Matcher& m,
                          Hypothesis& h) {
    if (m.index == 0) make_angles(nb, type, cx, cy, m);
    const int* off = offsets_of(s, type);
    const int* rad = radii_of(s, type);
    for (; m.index < m.count; ++m.index) {
        if (!m.usable[m.index]) continue;
        const int base = m.angles[m.index];
        int px[4], py[4], partner[4];
        for (int k = 0; k < 4; ++k) {
            const int bk = (base + off[k]) % 128;
            // Only the lower side is clamped, as a predicted point can fall left of or above the
            // image.
            px[k] = std::max(0, cx + rounded(rad[k] * s.cos_table[bk]));
            py[k] = std::max(0, cy + rounded(rad[k] * s.sin_table[bk]));
            partner[k] = -1;
        }
        bool taken[128] = {};
        int misses = 0, first = -1, first_m = 0;
        bool end_angle = false;
        for (int k = 0; k < 4 && !end_angle; ++k) {
            int best = -1, bm = 0;
            for (int i = 0; i < nb.count; ++i) {
                if (taken[i]) continue;
                const int d = d2(px[k], py[k], nb.x[i], nb.y[i]);
                if (best < 0 || d < bm) best = i, bm = d;
            }
            // No free neighbour lies within about 31 pixels. Type 2 then gives up all its
            // remaining angles, while type 1 counts one miss.
            if (best < 0 || bm >= 1000) {
                if (type == 2) {
                    m.index = m.count;
                    return 0;
                }
                if (++misses > 2) end_angle = true;
                continue;
            }
            if (type == 2 && k == 0) first = best, first_m = bm;
            if (type == 2 && k == 1 && first >= 0) {
                // Points are matched greedily, so point 0 may have taken the neighbour that
                // belongs to point 1. If the crossed assignment is shorter in total, the two are
                // exchanged: 18 + 30 straight against 4 + 10 crossed exchanges them. misses is
                // then set afresh for point 0, and point 1 goes on to the ordinary test with its
                // new partner.
                const int cross1 = d2(px[1], py[1], nb.x[first], nb.y[first]);
                const int cross0 = d2(px[0], py[0], nb.x[best], nb.y[best]);
                if (cross1 + cross0 < first_m + bm) {
                    if (partner[0] == first) taken[first] = false;
                    partner[0] = -1;
                    if (cross0 < 20) {
                        partner[0] = best, taken[best] = true, misses = 0;
                    } else {
                        misses = 1;
                    }
                    best = first, bm = cross1;
                }
            }
            if (bm < 20) {
                partner[k] = best, taken[best] = true;
            } else if (++misses > 2) {
                end_angle = true;
            }
        }
        // Two missing dots are accepted only with three neighbours or fewer; with four or more,
        // too many would remain unexplained.
        if (end_angle || misses > 2 || (misses == 2 && nb.count > 3)) continue;
        h.type = type;
        h.x[0] = cx, h.y[0] = cy;
        bool placed[4];
        for (int k = 0; k < 4; ++k) {
            placed[k] = partner[k] >= 0;
            // A dot without a partner stands at its predicted place, where acd_refine_ring_point
            // will look for it.
            h.x[k + 1] = placed[k] ? nb.x[partner[k]] : px[k];
            h.y[k + 1] = placed[k] ? nb.y[partner[k]] : py[k];
        }
        // Of points 0 and 1, a found one gives a better direction than the base angle, so the
        // missing one is placed again from it, turned by the difference of their offsets.
        if (type == 1)
            for (int k = 0; k < 2; ++k) {
                const int p = 1 - k;
                if (placed[k] || !placed[p]) continue;
                const int dx = h.x[p + 1] - cx, dy = h.y[p + 1] - cy;
                const int a = dx == 0 && dy == 0 ? 0 : acd_direction(dx, dy);
                const int bk = wrap128(a + off[k] - off[p]);
                h.x[k + 1] = cx + rounded(rad[k] * s.cos_table[bk]);
                h.y[k + 1] = cy + rounded(rad[k] * s.sin_table[bk]);
                placed[k] = true;
            }
        // Moved on before returning, or the next call would offer the same angle again.
        ++m.index;
        return 1;
    }
    return 0;
}

namespace {

// Depth-first closing of the cycle i -> j -> k -> l -> i over the neighbours' cyclic order.
bool close_cycle(int count, int depth, int start, int current, const int* dist, int* path) {
    // The limits apply to four times the squared distance, as acd_choose_four stores it: the first
    // side must lie between 212.5 and 407.5 squared pixels.
    static const int lower[4] = {850, 1420, 300, 850}, upper[4] = {1630, 2250, 950, 1630};
    // Four steps of at least one make up one full round of count, so no single step can exceed
    // count - 3.
    for (int step = 1; step <= count - 3; ++step) {
        const int next = (current + step) % count;
        const int d = dist[current * 6 + next];
        if (depth < 3) {
            // The steps only grow, so once the start is reached too early, later ones would run
            // past it.
            if (next == start) return false;
            if (d <= lower[depth] || d >= upper[depth]) continue;
            path[depth + 1] = next;
            if (close_cycle(count, depth + 1, start, next, dist, path)) return true;
        } else if (next == start && d > lower[3] && d < upper[3]) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Picks four of five or six dots that form a closed cycle with fitting sides and moves them to the
// first four places. The tables hold six dots, so count must not be larger. The arrays change only
// on success.
int acd_choose_four(int count, int* xs, int* ys, int* ns) {
    int dist[36] = {};
    for (int i = 0; i < count; ++i)
        for (int s = 1; s <= count - 3; ++s) {
            const int j = (i + s) % count;
            dist[i * 6 + j] = 4 * d2(xs[i], ys[i], xs[j], ys[j]);
        }
    int path[4];
    bool found = false;
    for (int i = 0; i < count && !found; ++i) {
        path[0] = i;
        found = close_cycle(count, 0, i, i, dist, path);
    }
    if (!found) return 0;
    bool on[6] = {};
    for (int p : path) on[p] = true;
    bool filled = false;
    // Chosen dots in places 4 and 5 move into the unchosen places below 4. Cycle 0, 2, 3, 5 copies
    // dot 5 into place 1. The cyclic order may be lost by this, but acd_order_four works from
    // distances between all pairs.
    for (int p = 0; p < 4; ++p) {
        if (on[p]) continue;
        const int from = on[4] && !filled ? 4 : 5;
        xs[p] = xs[from], ys[p] = ys[from], ns[p] = ns[from];
        filled = true;
    }
    return 1;
}

// Turns four unordered dots into a hypothesis for a cell that has no dot of its own: the closest
// pair gives the type and the anchor for the numbering, and the centre is estimated from two of
// the dots. Returns 0 when the spacing or the overall size fits neither type.
int acd_order_four(const ACDState& s, const int* xs, const int* ys, Hypothesis& h) {
    static const int pairs[6][2] = {{1, 0}, {2, 0}, {2, 1}, {3, 0}, {3, 1}, {3, 2}};
    long sum = 0;
    int p = 0, pp = 0, d = 0;
    for (int k = 0; k < 6; ++k) {
        const int e = d2(xs[pairs[k][0]], ys[pairs[k][0]], xs[pairs[k][1]], ys[pairs[k][1]]);
        sum += e;
        if (k == 0 || e < d) d = e, p = pairs[k][0], pp = pairs[k][1];
    }
    h.type = d < 76 ? 2 : d < 850 ? 1 : -1;
    if (h.type < 0) return 0;
    const double r = (h.type == 1 ? s.type1_scale : s.type2_scale) / double(sum);
    if (r < s.ratio_min || r > s.ratio_max) {
        h.type = -1;
        return 0;
    }
    const auto nearest_other = [&](int member, int& nearer, int& farther) {
        int o[2], k = 0;
        for (int i = 0; i < 4; ++i)
            if (i != p && i != pp) o[k++] = i;
        const bool later = d2(xs[member], ys[member], xs[o[1]], ys[o[1]]) < d2(xs[member], ys[member], xs[o[0]], ys[o[0]]);
        nearer = later ? o[1] : o[0];
        farther = later ? o[0] : o[1];
        return d2(xs[member], ys[member], xs[nearer], ys[nearer]);
    };
    int pn, pf, ppn, ppf;
    const int dp = nearest_other(p, pn, pf), dpp = nearest_other(pp, ppn, ppf);
    // l is the member of the closest pair that has another dot nearest to it, and hm is its
    // partner; f and g are the other two dots, nearer and farther as seen from l.
    const int l = dp < dpp ? p : pp, hm = l == p ? pp : p;
    const int f = l == p ? pn : ppn, g = l == p ? pf : ppf;
    const int order[2][4] = {{f, g, hm, l}, {hm, l, f, g}};
    for (int k = 0; k < 4; ++k) {
        h.x[k + 1] = xs[order[h.type - 1][k]];
        h.y[k + 1] = ys[order[h.type - 1][k]];
    }
    int tx, ty, step;
    if (h.type == 1) {
        // The centre lies near the line between two dots, 0.3 of the way from dot 4 to dot 2 here
        // and halfway between dots 1 and 4 for type 2.
        h.x[0] = int(h.x[4] + 0.3 * (h.x[2] - h.x[4]));
        h.y[0] = int(h.y[4] + 0.3 * (h.y[2] - h.y[4]));
        tx = h.x[2] - h.x[4], ty = h.y[2] - h.y[4], step = 1;
    } else {
        h.x[0] = (h.x[1] + h.x[4]) / 2;
        h.y[0] = (h.y[1] + h.y[4]) / 2;
        tx = h.x[4] - h.x[1], ty = h.y[4] - h.y[1], step = 2;
    }
    // Moves the centre off that line, along the axis closer to its perpendicular. For type 1 with
    // dot 4 at (20, 20) and dot 2 at (30, 23), the estimate (23, 20) becomes (23, 21).
    if (std::abs(ty) < std::abs(tx)) h.y[0] += tx >= 1 ? step : -step;
    else h.x[0] += ty >= 1 ? -step : step;
    return 1;
}

// ---------------- Tests of a hypothesis ----------------

namespace {

// Gross violations; small and medium ones are added to the counts.
int check_distances(const ACDState& s, int type, int test, const Hypothesis& h, double ratio, int& small, int& medium) {
    int gross = 0;
    const auto bound = [&](int kind, int b, int dot) { return s.distance_table[distance_index(test, kind, b, type, dot)]; };
    // Each dot is measured to the next dot and to the centre, both scaled by ratio, and counts
    // once by the larger excess. With bounds of 300 to 400, a value of 460 is 60 outside and so a
    // medium violation; up to 50 is small and above 100 gross.
    for (int i = 0; i < 4; ++i) {
        const int j = (i + 1) % 4;
        const int d = int(ratio * d2(h.x[i + 1], h.y[i + 1], h.x[0], h.y[0]));
        const int e = int(ratio * d2(h.x[i + 1], h.y[i + 1], h.x[j + 1], h.y[j + 1]));
        const auto outside = [](int value, int lo, int hi) { return value < lo ? lo - value : value > hi ? value - hi : 0; };
        const int by = std::max(outside(e, bound(0, 1, i), bound(0, 0, i)), outside(d, bound(1, 1, i), bound(1, 0, i)));
        if (by == 0) continue;
        if (by > 100) ++gross;
        else if (by > 50) ++medium;
        else ++small;
    }
    return gross;
}

// Among points with a low b, some rings of middle lightness beside some lighter ones do not belong
// to one group. The caller adds the result to the weak points and refuses more than one, so a 2
// rejects by itself.
int check_surroundings(const Ring* rings) {
    int mid = 0, light = 0;
    for (int k = 0; k < 5; ++k) {
        if (rings[k].b > 135) continue;
        if (rings[k].L >= 121 && rings[k].L <= 136) ++mid;
        if (rings[k].L > 136) ++light;
    }
    return mid >= 1 && light >= 1 ? 2 : 0;
}

bool passes(int value, int level, bool above) { return above ? value > level : value < level; }

// Pixels of the 7 x 7 block around (x, y) above (or below) the level; outside pixels left out.
int count_block(const ACDState& s, int x, int y, int byte, int level, bool above) {
    int n = 0;
    for (int yy = std::max(0, y - 3); yy <= std::min(s.height - 1, y + 3); ++yy)
        for (int xx = std::max(0, x - 3); xx <= std::min(s.width - 1, x + 3); ++xx)
            if (passes(pixel_at(s, xx, yy, byte), level, above)) ++n;
    return n;
}

int count_disc(const ACDState& s, int x, int y, int byte, int level, bool above) {
    int n = 0;
    for (int dy = -9; dy <= 9; ++dy) {
        // Index 12 of the table is the middle row, so dy from -9 to 9 uses entries 3 to 21; a half
        // width of 0 leaves the row out.
        const int yy = y + dy, half = s.half_chords_9[12 + dy];
        if (yy >= s.height) break;
        if (yy < 0 || half == 0) continue;
        for (int xx = std::max(0, x - half); xx <= std::min(s.width - 1, x + half); ++xx)
            if (passes(pixel_at(s, xx, yy, byte), level, above)) ++n;
    }
    return n;
}

// The space between dot 4 and dot 2, or dot 1 for type 2, must hold no more colour than the centre
// explains. A disc around the middle of that line may count at most four pixels more than the
// block at the centre: 17 against 14 passes. When b fails and qa is set, a gets a second try.
bool gap_free(const ACDState& s, const Hypothesis& h, int qb, int qa) {
    const int k = h.type == 1 ? 1 : 0;
    const int gx = (h.x[4] + h.x[k + 1]) / 2, gy = (h.y[4] + h.y[k + 1]) / 2;
    int g = count_block(s, h.x[0], h.y[0], byte_sb, qb, true);
    int hh = count_disc(s, gx, gy, byte_sb, qb + 3, true);
    if (hh - g > 4 && qa > 0) {
        const bool above = qa > 127;
        g = count_block(s, h.x[0], h.y[0], byte_a, qa, above);
        hh = count_disc(s, gx, gy, byte_a, above ? qa + 3 : qa - 3, above);
    }
    return hh - g <= 4;
}

}  // namespace

// Cheap geometry comes first, then the ring refinement, which moves the points of h, so scale and
// distances are tested again on the new places with the stricter table. Returns 0 accepted, 1 when
// only the gap test was reached and failed, 2 otherwise; the search treats 1 differently from 2.
int acd_test_hypothesis(const ACDState& s, Hypothesis& h) {
    const double constant = h.type == 1 ? s.type1_scale : s.type2_scale;
    double r = acd_scale_ratio(h.y + 1, constant, h.x + 1);
    if (r < s.ratio_min || r > s.ratio_max) return 2;
    int small = 0, medium = 0;
    // Before refinement the points are rough, so up to two small violations and medium ones are
    // let through; the second test allows none.
    if (check_distances(s, h.type, 0, h, r, small, medium) > 0 || small > 2) return 2;

    Ring rings[5];
    int bg_max = 0, bg_min = 255, weak = 0, bad = 0;
    long total = 0;
    for (int k = 0; k < 5; ++k) {
        const int result = acd_refine_ring_point(s, h.x[k], h.y[k], bg_max, bg_min, rings[k]);
        if (k == 0 && result == 3) return 2;
        // bg_max and bg_min run on from point to point, so this adds ten running extremes, and
        // total / 10 below is their mean.
        total += bg_max + bg_min;
        if (result == 1) ++weak;
        else if (result >= 2) ++bad;
    }
    if (bad > 0 || weak > 1 || check_surroundings(rings) + weak > 1) return 2;

    r = acd_scale_ratio(h.y + 1, constant, h.x + 1);
    if (r < s.ratio_min || r > s.ratio_max) return 2;
    small = medium = 0;
    const double clamped = std::min(s.ratio_clamp_max, std::max(s.ratio_clamp_min, r));
    if (check_distances(s, h.type, 1, h, clamped, small, medium) > 0 || small > 0 || medium > 0) return 2;

    int sum_b = 0, sum_a = 0;
    for (const Ring& ring : rings) sum_b += ring.b, sum_a += ring.a;
    const int mean_a = sum_a / 5, chroma = std::abs(mean_a - 128);
    // The level lies a third of the way from the background to the rings: a ring mean of 160 over
    // a background of 130 gives (160 + 260) / 3 = 140.
    const int qb = (sum_b / 5 + int(total / 10) * 2) / 3;
    // Stays -1 when the dots are nearly neutral in a, which keeps gap_free from trying that plane.
    int qa = -1;
    if (chroma > s.dot_chroma_tol) {
        const auto a = [&s](int x, int y) { return y < 0 ? 0 : pixel_at(s, x, y, byte_a); };
        const int cx = h.x[0], cy = h.y[0];
        // Halfway between the centre's ring and the mean of four pixels five away from the centre.
        qa = int(((a(cx, cy - 5) + a(cx, cy + 5) + a(cx - 5, cy) + a(cx + 5, cy)) * 0.25 + rings[0].a) * 0.5);
    }
    if (!gap_free(s, h, qb, qa)) return 1;

    const bool in_b = sum_b / 5 > 140 || chroma < 11;
    const int byte = in_b ? byte_b : byte_a, level = in_b ? qb : qa;
    const bool above = in_b || mean_a > 128;
    const int stricter = above ? 5 : -5;
    for (int k = 1; k <= 5; ++k) {
        const int p = k % 5;  // the four dots, then the centre
        int n = count_block(s, h.x[p], h.y[p], byte, level, above);
        // Of the 49 pixels, 8 to 24 should have the dot's colour. A count outside that gets one
        // more try with the level moved by 5: 30 pixels above 140 still pass if no more than 24
        // are above 145.
        if (n > 24 && count_block(s, h.x[p], h.y[p], byte, level + stricter, above) > 24) return 2;
        if (n < 8 && count_block(s, h.x[p], h.y[p], byte, level - stricter, above) < 8) return 2;
    }
    return 0;
}

// ---------------- Search ----------------

namespace {

std::uint8_t* done_row(const ACDState& s, int q) { return s.constellation_done + s.quarter5_row_offsets[q]; }

// Sets counts of exactly 4 in the cells still to come to 0, so the same four dots do not start
// another search from the neighbouring cell.
void clear_near_fours(const ACDState& s, int q, int o) {
    const auto clear = [&](int row, int col) {
        if (col < 0 || col >= s.quarter_width) return;
        std::uint8_t& c = count_row(s, row)[col];
        if (c == 4) c = 0;
    };
    clear(q, o + 1), clear(q, o + 2);
    for (int row = q + 1; row <= q + 2; ++row)
        for (int col = o - 1; col <= o + 2; ++col) clear(row, col);
}

// Reaches only forwards, to the right and down three rows, because the search has already passed
// the cells before o.
void mark_group_done(const ACDState& s, int q, int o) {
    const auto mark = [&](int row, int col) {
        if (col >= 0 && col < s.quarter_width) done_row(s, row)[col] = 1;
    };
    mark(q, o + 1), mark(q, o + 2);
    for (int row = q + 1; row <= q + 3; ++row)
        for (int col = o - 2; col <= o + 2; ++col) mark(row, col);
}

// Keeps the neighbours within the gather band around the centre, then the first six.
void prune_neighbours(int cx, int cy, Neighbours& nb) {
    bool keep[128];
    int kept = 0;
    for (int i = 0; i < nb.count; ++i) {
        const int d = d2(cx, cy, nb.x[i], nb.y[i]);
        keep[i] = d >= 56 && d <= 316;
        kept += keep[i];
    }
    // There are as many kept entries behind place kept as there are gaps before it, so from always
    // finds one. Kept entries 0, 2 and 4 of five move entry 4 into place 1.
    int from = kept;
    for (int i = 0; i < kept; ++i) {
        if (keep[i]) continue;
        while (!keep[from]) ++from;
        nb.x[i] = nb.x[from], nb.y[i] = nb.y[from], nb.n[i] = nb.n[from];
        ++from;
    }
    nb.count = kept;
    if (nb.count <= 6) return;
    // The smallest dots give way to the later ones.
    for (int i = nb.count - 1; i >= 6; --i) {
        int smallest = 0;
        for (int j = 1; j < i; ++j)
            if (nb.n[j] < nb.n[smallest]) smallest = j;
        nb.x[smallest] = nb.x[i], nb.y[smallest] = nb.y[i], nb.n[smallest] = nb.n[i];
    }
    nb.count = 6;
}

}  // namespace

// Returns 0 when this centre is already listed, so a group reached from two cells counts once. The
// centres must agree exactly, which they can because refinement moves them to the same pixel.
int acd_list_group(ACDState& s, int x, int y) {
    for (int k = 0; k < s.constellations_found; ++k)
        if (s.constellation_list[2 * k] == x && s.constellation_list[2 * k + 1] == y) return 0;
    // Past 99 groups the last slot takes every further one.
    const int slot = std::min(s.constellations_found, 99);
    s.constellation_list[2 * slot] = x;
    s.constellation_list[2 * slot + 1] = y;
    if (s.constellations_found < 99) s.constellations_found += 1;
    return 1;
}

// A byte below 64 is a cell without a dot and holds its neighbour count, of which 4 to 6 qualify
// as kind 1. Each dot of the cell itself adds 64, up to two, and the rest must be 2 to 10 for kind
// 2: 133 = 128 + 5 is a cell with two dots and five neighbours.
int acd_candidate(int count_byte, int& neighbours) {
    const int a = count_byte;
    if (a < 4 || (a >= 7 && a <= 63)) return 0;
    if (a < 64) {
        neighbours = a;
        return 1;
    }
    int c = a - 64;
    if (c >= 64) c -= 64;
    neighbours = c;
    return c >= 2 && c <= 10 ? 2 : 0;
}

// Searches one quarter row per call, 36 working rows behind v: v = 40 searches quarter row 1. A
// call with v = 0 only clears the first done rows. A cell with its own dot takes that as the
// centre and tries arrangements around it; one without has its centre derived from the surrounding
// dots.
void acd_search_constellations(ACDState& s, int v) {
    const int qw = s.quarter_width, rows = s.height / 4;
    if (v == 0) {
        for (int q = 0; q < 3; ++q) std::memset(done_row(s, q), 0, std::size_t(qw));
        return;
    }
    if (v < 36) return;
    const int q = (v - 36) / 4;
    // Row q + 3 is the farthest that mark_group_done writes, so it is cleared before this row can
    // mark it.
    if (q + 3 < rows) std::memset(done_row(s, q + 3), 0, std::size_t(qw));
    Neighbours nb;
    for (int o = 0; o < qw; ++o) {
        if (done_row(s, q)[o] != 0) continue;
        const int a = count_row(s, q)[o];
        int c = 0;
        const int kind = acd_candidate(a, c);
        if (kind == 0) continue;
        const bool dotted = kind == 2;
        int cx = 0, cy = 0;
        if (dotted) {
            const int* slot = record_slot(s, q, o, 0);
            cx = slot[0], cy = slot[1];
        }
        nb.count = 0;
        for (int k = 0; k < s.dot_neighbour_count; ++k) {
            const int r = q + s.dot_neighbour_offsets[k][1], col = o + s.dot_neighbour_offsets[k][0];
            if (r < 0 || r >= rows || col < 0 || col >= qw) continue;
            const int byte = count_row(s, r)[col];
            // A count of 64 or more has one dot record and 128 or more has two, so the dots
            // gathered can outnumber the cells visited.
            for (int slot = 0; slot < 2 && byte >= 64 * (slot + 1); ++slot) {
                const int* d = record_slot(s, r, col, slot);
                nb.x[nb.count] = d[0], nb.y[nb.count] = d[1], nb.n[nb.count] = d[2];
                ++nb.count;
            }
        }
        if (dotted && nb.count > 6) {
            prune_neighbours(cx, cy, nb);
            if (nb.count < 2) continue;
        }
        Matcher matcher;
        Hypothesis undotted{};
        bool ordered = false;
        bool cell_done = false;
        for (int type = 1; type <= 2 && !cell_done; ++type) {
            // The dots are prepared once, in the type 1 turn; acd_order_four decides the type
            // itself, and the turn of the other type is passed over. Cells with a count of 5 or 6
            // are not tried as type 2.
            if (!dotted) {
                if (type == 1) {
                    clear_near_fours(s, q, o);
                    if (nb.count >= 5) {
                        if (nb.count > 6 || acd_choose_four(nb.count, nb.x, nb.y, nb.n) == 0) break;
                        nb.count = 4;
                    }
                    if (nb.count == 4) ordered = acd_order_four(s, nb.x, nb.y, undotted) != 0;
                } else if (a >= 5) {
                    continue;
                }
                if (!ordered || undotted.type != type) continue;
                Hypothesis h = undotted;
                const int result = acd_test_hypothesis(s, h);
                // A group that failed only at the gap is marked as well, so the neighbouring cells
                // do not test the same dots again.
                if (result == 1) mark_group_done(s, q, o);
                if (result != 0) continue;
                cell_done = acd_list_group(s, h.x[0], h.y[0]) != 0;
                mark_group_done(s, q, o);
                continue;
            }
            // Makes acd_match_arrangement build a new angle list for this type.
            matcher.index = 0;
            Hypothesis h{};
            while (acd_match_arrangement(s, type, nb, cx, cy, matcher, h) != 0) {
                const int result = acd_test_hypothesis(s, h);
                // Only a result of 2 goes on to the next angle. A gap failure ends this type, but
                // type 2 still gets its turn because cell_done stays false.
                if (result == 2) continue;
                mark_group_done(s, q, o);
                if (result == 0) cell_done = acd_list_group(s, h.x[0], h.y[0]) != 0;
                break;
            }
        }
    }
}

}  // namespace imgforge::enhance::acd
