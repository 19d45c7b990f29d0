// The dot-constellation detector's first half: per-cell contrast and the dot-pixel mask,
// marked eight lines behind the incoming line, then the tracing of each marked spot by a
// fixed table of steps, its measurement in the b channel and its filing per quarter cell
// with the counts of the dots around each cell.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "enhance/acd_lines.h"

namespace imgforge::enhance::acd {

// Works in two phases per line: the incoming line v updates the extremes of its cells, and on even
// v the line y = v - 8 is marked. The distance lets the marking read the pixel five lines below y
// and the finished contrast of y's cell row. Calls must go on for lines past the height, or the
// last eight lines would stay unmarked.
void acd_mark_dot_pixels(ACDState& s, int v) {
    const int cells = s.cells;
    if (v < s.height) {
        if (v % 8 == 0) {
            std::memset(s.cell_min, 255, std::size_t(cells));
            std::memset(s.cell_max, 0, std::size_t(cells));
        }
        const std::uint8_t* p = pixel_line(s, v);
        for (int i = 0; i < cells; ++i) {
            std::uint8_t mn = s.cell_min[i], mx = s.cell_max[i];
            for (int x = 8 * i; x < 8 * i + 8; ++x) {
                mn = std::min(mn, p[4 * x + byte_sb]);
                mx = std::max(mx, p[4 * x + byte_sb]);
            }
            s.cell_min[i] = s.cell_extremes[4 * i] = mn;
            s.cell_max[i] = s.cell_extremes[4 * i + 1] = mx;
        }
    }
    if (v >= 8 && v % 2 == 0) {
        const int y = v - 8, row_index = y / 2;
        const int up = y < 5 ? 0 : y - 5, tol = s.dot_chroma_tol;
        const int* contrast = s.cell_contrast + s.contrast_row_offsets[y / 8];
        std::uint8_t* row = mask_row(s, row_index);
        std::memset(row, 0, std::size_t(s.dot_mask_pitch));
        // Cell 0 is left out because x - 5 would fall left of the line for its first columns. Its
        // mask bytes keep the 0 from the memset.
        for (int i = 1; i < cells; ++i) {
            const int c = contrast[i];
            if (c == 0) continue;
            for (int k = 0; k < 4; ++k) {
                const int x = 8 * i + 2 * k;
                // The surroundings are the mean of four pixels at distance 5, above, below, left
                // and right.
                const int m = (pixel_at(s, x, up, byte_sb) + pixel_at(s, x, y + 5, byte_sb) +
                               pixel_at(s, x - 5, y, byte_sb) + pixel_at(s, x + 5, y, byte_sb)) / 4;
                const int sb = pixel_at(s, x, y, byte_sb), a = pixel_at(s, x, y, byte_a);
                bool dot;
                // A pixel with a near 128 must rise above its surroundings by the full contrast; a
                // coloured one needs half, but its a must also differ from the pixel above or
                // below. With m = 101 and c = 20, the limits are 121 and 111.
                if (std::abs(a - 128) <= tol)
                    dot = sb > m + c;
                else
                    dot = sb > m + c / 2 && (std::abs(a - pixel_at(s, x, y + 5, byte_a)) > tol ||
                                             std::abs(a - pixel_at(s, x, up, byte_a)) > tol);
                // The mask has half the resolution, so pixel x = 8i + 2k lands in column x / 2. A
                // 2 is a marked pixel no spot has claimed yet; the tracing turns it into 1 when
                // taken and 3 when touched.
                if (dot) row[4 * i + k] = 2;
            }
        }
        // The guard rows let the tracing look three rows past either end of the ring.
        const int r = s.dot_mask_rows[row_index];
        // Ring rows 26 to 28 are repeated as rows 0 to 2, and rows 3 to 5 as rows 29 to 31.
        if (r >= 26 && r <= 28) std::memcpy(mask_row(s, row_index) - 26 * s.dot_mask_pitch, row, std::size_t(s.dot_mask_pitch));
        if (r >= 3 && r <= 5) std::memcpy(row + 26 * s.dot_mask_pitch, row, std::size_t(s.dot_mask_pitch));
    }
    // The contrast is stored on the last line of a cell row, just in time: v = 7 writes row 0 and
    // v = 8 marks y = 0 with it.
    if (v % 8 == 7 && v < s.height) {
        int* contrast = s.cell_contrast + s.contrast_row_offsets[v / 8];
        const std::uint8_t* e = s.cell_extremes;
        for (int i = 0; i < cells; ++i) {
            int mn = e[4 * i], mx = e[4 * i + 1];
            // A flat inner cell borrows the extremes of its left and right neighbours, so a dot on
            // a cell border is judged by both sides. The borrowed values stay local, leaving the
            // table intact for the next cell.
            if (mx - mn < s.cell_spread_min && i > 0 && i < cells - 1) {
                mn = std::min({e[4 * i - 4], e[4 * i], e[4 * i + 4]});
                mx = std::max({e[4 * i - 3], e[4 * i + 1], e[4 * i + 5]});
            }
            // A contrast of 0 switches the cell off in the marking. Extremes 100 and 160 give 30;
            // 100 and 115 give 0, being both dark and flat.
            contrast[i] = mx >= 130 || mx - mn >= 16 ? (mx - mn) / 2 : 0;
        }
    }
}

namespace {

// Tracing over the mask buffer: positions are byte offsets into dot_mask, so a step's
// neighbour may be a guard row, as the ring layout intends.
class Tracer {
public:
    Tracer(const ACDState& s, Spot& spot, std::int64_t start) : s_(s), spot_(spot), start_(start) {}

    std::uint8_t& at(std::int64_t pos) { return s_.dot_mask[pos]; }
    std::int64_t step(int k) const { return start_ + s_.dot_step_offsets[k]; }
    int dx(int k) const { return s_.dot_steps[k]; }
    int dy(int k) const { return s_.dot_steps[15 + k]; }

    // Claims the pixel of step k if it is still 2 or 3. Setting it to 1 keeps it from being
    // counted twice or starting another spot. The sums and bounds are relative to the start pixel.
    bool take(int k) {
        std::uint8_t& p = at(step(k));
        if (p != 2 && p != 3) return false;
        if (p == 3) spot_.touched = 1;
        p = 1;
        spot_.sum_x += dx(k);
        spot_.sum_y += dy(k);
        spot_.min_x = std::min(spot_.min_x, dx(k));
        spot_.max_x = std::max(spot_.max_x, dx(k));
        spot_.min_y = std::min(spot_.min_y, dy(k));
        spot_.max_y = std::max(spot_.max_y, dy(k));
        spot_.count += 1;
        return true;
    }
    // Flags both sides of a contact: this spot at once, and through the 3 whichever spot later
    // takes that pixel.
    void touch(std::int64_t pos) {
        std::uint8_t& p = at(pos);
        if (p == 2 || p == 3) {
            p = 3;
            spot_.touched = 1;
        }
    }
    void touch_around(std::int64_t pos, char side) {
        const std::int64_t w = s_.dot_mask_pitch;
        switch (side) {
            case 'L': touch(pos - 1); touch(pos - 1 + w); break;
            case 'B': touch(pos - 1 + w); touch(pos + w); touch(pos + 1 + w); break;
            case 'R': touch(pos + 1); touch(pos + 1 - w); touch(pos + 1 + w); break;
            case 'D': touch(pos - 1 + w); touch(pos + w); touch(pos + 1 + w); touch(pos - 1); break;
        }
    }
    // Takes steps a to b; each one taken touches its neighbours on the side.
    void take_steps(int a, int b, char side) {
        // The touching comes before the next step is tried, so a pixel that a later step would
        // take also counts as a contact if it lies on that side.
        for (int k = a; k <= b; ++k)
            if (take(k)) touch_around(step(k), side);
    }
    // A pixel already taken holds 1 and is not empty, so this can be asked after the steps were
    // tried.
    bool empty(int k) { return at(step(k)) == 0; }
    // Dk, Rk and Lk: a step whose pixel is not 0 touches the given side.
    void near(int k, char side) {
        if (!empty(k)) touch_around(step(k), side);
    }

private:
    const ACDState& s_;
    Spot& spot_;
    std::int64_t start_;
};

// The pattern holds the outcome of steps 0 to 4, step 0 in the highest bit: steps 0 and 2 taken
// give 16 + 4 = 20. It selects which further steps to try and where to look for contacts.
void act_on_pattern(Tracer& t, int pattern) {
    switch (pattern) {
        case 0: break;
        case 1: t.take_steps(12, 14, 'R'); break;
        case 2: t.take_steps(11, 13, 'R'); break;
        case 3: t.take_steps(11, 14, 'R'); break;
        case 4: t.take_steps(8, 10, 'B'); t.take_steps(11, 12, 'R'); break;
        case 5: case 7: t.take_steps(8, 10, 'B'); t.take_steps(11, 14, 'R'); break;
        case 6: t.take_steps(8, 10, 'B'); t.take_steps(11, 13, 'R'); break;
        case 8: case 12: t.take_steps(7, 9, 'B'); t.near(7, 'L'); t.near(9, 'R'); break;
        case 9: case 17: t.near(0, 'D'); t.near(4, 'R'); break;
        case 10:
            t.take_steps(7, 9, 'B');
            if (t.empty(7)) t.take_steps(11, 13, 'R');
            else { t.near(3, 'R'); t.near(0, 'D'); }
            break;
        case 11: t.near(0, 'D'); t.near(3, 'R'); t.near(4, 'R'); break;
        case 13: t.near(0, 'D'); t.near(2, 'D'); break;
        case 14:
            t.take_steps(7, 9, 'B');
            if (t.empty(7)) t.take_steps(10, 12, 'R');
            else { t.near(7, 'D'); t.near(2, 'R'); }
            break;
        // Steps 3 and 4 were taken to form this pattern and hold 1, so of the second range only
        // step 5 can still add a pixel.
        case 15: t.take_steps(7, 9, 'B'); t.take_steps(3, 5, 'R'); t.near(7, 'L'); break;
        case 16: t.take_steps(5, 5, 'L'); t.take_steps(6, 8, 'B'); break;
        case 18: t.take_steps(7, 8, 'B'); t.near(7, 'L'); t.near(3, 'R'); break;
        case 19: t.near(0, 'D'); t.near(4, 'R'); t.near(3, 'R'); break;
        case 20: case 22: case 26: case 28: case 30:
            t.take_steps(7, 9, 'B'); t.near(0, 'L'); t.near(2, 'R'); break;
        case 24:
            t.take_steps(7, 9, 'B');
            if (t.empty(9)) t.take_steps(5, 6, 'L');
            else { t.near(9, 'R'); t.near(7, 'L'); }
            break;
        // Here steps 0 and 4 were both taken, with step 1 or 2 or both; no further steps are
        // tried.
        default: t.near(0, 'D'); t.near(3, 'R'); break;  // 21, 23, 25, 27, 29, 31
    }
}

// Nearest integer of num / den (den > 0), halves away from zero.
int rounded_ratio(int num, int den) { return num >= 0 ? (2 * num + den) / (2 * den) : -((-2 * num + den) / (2 * den)); }

}  // namespace

// Moves column to the next unclaimed mark and traces the spot from there, or returns 0 when the
// row has none left. The rows that the steps reach must have been marked before.
int acd_trace_spot(ACDState& s, Spot& spot, int& column, int row_index) {
    const std::uint8_t* row = mask_row(s, row_index);
    while (column < s.dot_mask_pitch && row[column] != 2 && row[column] != 3) ++column;
    if (column >= s.dot_mask_pitch) return 0;
    const std::int64_t start = row - s.dot_mask + column;
    // The count starts at 1 for the start pixel, whose offsets of 0 add nothing to the sums. A
    // start that holds 3 was touched by an earlier spot.
    spot = Spot{column, row_index, 0, 0, 0, 0, 0, 0, 1, row[column] == 3 ? 1 : 0, 0, 0};
    s.dot_mask[start] = 1;
    Tracer t(s, spot, start);
    int pattern = 0;
    for (int k = 0; k < 5; ++k)
        if (t.take(k)) pattern |= 16 >> k;
    act_on_pattern(t, pattern);
    spot.centre_x = column + rounded_ratio(spot.sum_x, spot.count);
    spot.centre_y = row_index + rounded_ratio(spot.sum_y, spot.count);
    return 1;
}

// Measures the spot again at full resolution in the b channel. The outputs are valid only when it
// returns 1, as they are written before the last test.
int acd_measure_dot(const ACDState& s, const Spot& spot, int background, int& x, int& y, int& n) {
    int left = spot.min_x, right = spot.max_x, top = spot.min_y, bottom = spot.max_y;
    // A spot one mask column or row wide is widened on both sides, so the box has room for the
    // whole dot: column 10 alone gives x from 17 to 23.
    if (right == left) --left, ++right;
    if (bottom == top) --top, ++bottom;
    const int x0 = std::max(0, 2 * (spot.start_column + left) - 1);
    const int x1 = std::min(s.width - 1, 2 * (spot.start_column + right) + 1);
    const int y0 = std::max(0, 2 * (spot.start_row + top) - 1);
    const int y1 = 2 * (spot.start_row + bottom) + 1;
    int o = 0;
    for (int yy = y0; yy <= y1; ++yy)
        for (int xx = x0; xx <= x1; ++xx) o = std::max(o, pixel_at(s, xx, yy, byte_b));
    // The threshold lies halfway between background and peak: 120 and 160 give 140. If the
    // background exceeds the peak, it may be that no pixel passes.
    const int t = (background + o) / 2;
    int count = 0, sx = 0, sy = 0, l = x1, r = x0, tp = y1, bt = y0;
    for (int yy = y0; yy <= y1; ++yy)
        for (int xx = x0; xx <= x1; ++xx)
            if (pixel_at(s, xx, yy, byte_b) >= t) {
                ++count;
                sx += xx;
                sy += yy;
                l = std::min(l, xx);
                r = std::max(r, xx);
                tp = std::min(tp, yy);
                bt = std::max(bt, yy);
            }
    // Spans of 2 to 5 mean 3 to 6 pixels each way. The lower limit on count also keeps the
    // divisions below from dividing by zero.
    if (count < 5 || count > 25 || r - l < 2 || r - l > 5 || bt - tp < 2 || bt - tp > 5) return 0;
    x = (l + r) / 2;
    y = (tp + bt) / 2;
    n = count;
    // The mean position must agree with the middle of the bounds to within one pixel, which turns
    // away lopsided shapes.
    return std::abs(sx / count - x) <= 1 && std::abs(sy / count - y) <= 1 ? 1 : 0;
}

// Files a dot in its 4 by 4 pixel cell. The count byte holds the cell's own dots in steps of 64
// and the dots around it below that, so the neighbour total must stay under 64. From 5, a first
// dot gives 69, a second 133, and a third is refused.
int acd_file_dot(ACDState& s, int x, int y, int n) {
    const int qw = s.quarter_width, qx = x / 4, qy = y / 4;
    // A dot in the last columns past the quarter cells has no cell to be filed in.
    if (qx >= qw) return 0;
    std::uint8_t& count = count_row(s, qy)[qx];
    int* a = record_slot(s, qy, qx, 0);
    if (count >= 128) return 0;
    // The same dot can be measured from two spots; a repeat of the first position is dropped
    // before it raises any count.
    if (count >= 64 && a[0] == x && a[1] == y) return 0;
    // The first dot fills both slots, and a second replaces only slot 1, so slot 1 is valid
    // whenever the cell has a dot.
    if (count < 64) a[0] = x, a[1] = y, a[2] = n;
    int* b = record_slot(s, qy, qx, 1);
    b[0] = x, b[1] = y, b[2] = n;
    count = std::uint8_t(count + 64);
    for (int k = 0; k < s.dot_neighbour_count; ++k) {
        const int cx = qx + s.dot_neighbour_offsets[k][0], cy = qy + s.dot_neighbour_offsets[k][1];
        if (cy >= 0 && cx >= 0 && cx < qw) count_row(s, cy)[cx] += 1;
    }
    return 1;
}

// Traces the mask row of line v - 16, four mask rows behind the one marked for the same v, so the
// steps find the rows below filled.
void acd_collect_dots(ACDState& s, int v) {
    const int qw = s.quarter_width;
    if (v == 0) {
        for (int q = 0; q < 5; ++q) std::memset(count_row(s, q), 0, std::size_t(qw));
        return;
    }
    if (v < 16) return;
    const int row_index = (v - 16) / 2;
    // Filing adds to the rows around a dot, so each count row is cleared ahead of its use: v = 20
    // traces quarter row 1 and clears row 6. Rows 0 to 4 were cleared at v = 0.
    if (v % 4 == 0) std::memset(count_row(s, (v - 16) / 4 + 5), 0, std::size_t(qw));
    Spot spot{};
    for (int c = 0; c < 4 * s.cells;) {
        if (acd_trace_spot(s, spot, c, row_index) == 0) break;
        c = spot.start_column + 1;
        // Contact with other marks means a line or texture rather than a lone dot. A count of 11
        // is reached only by pattern 7 with all its steps taken.
        if (spot.touched || spot.count > 10) continue;
        const int px = 2 * spot.centre_x, py = 2 * spot.centre_y;
        const auto b = [&s](int x, int y) { return pixel_at(s, x, y, byte_b); };
        // The centre is doubled back to full resolution. Near the top there is no pixel five lines
        // above, so only left and right are averaged.
        const int background = py > 5 ? (b(px, py - 5) + b(px, py + 5) + b(px - 5, py) + b(px + 5, py)) / 4
                                       : (b(px - 5, py) + b(px + 5, py)) / 2;
        int x = 0, y = 0, n = 0;
        if (acd_measure_dot(s, spot, background, x, y, n) == 0) continue;
        // The measuring box is not limited to the page height, so a centre below the last line is
        // dropped here.
        if (x < 0 || x >= s.width || y < 0 || y >= s.height) continue;
        acd_file_dot(s, x, y, n);
    }
}

}  // namespace imgforge::enhance::acd
