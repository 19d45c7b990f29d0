// The banknote template search: on the 25 dpi lightness plane, blocks of strong gradient
// vote for straight lines, pairs of perpendicular line profiles give candidate note
// rectangles, and the inside of each is compared with the bank's templates at three
// resolutions. All geometry is integer: angles in 256ths of a turn, tables scaled by 256,
// positions in 256ths of a pixel.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "enhance/acd_marks.h"

namespace imgforge::enhance::acd {

// The row index is the template number that acd_note_leader, load_template and the loaded samples
// share, so a row cannot be moved on its own.
const NoteRow note_rows[note_templates] = {
#include "enhance/acd_template_data.inc"
};

// Maps a template to the leader of its group, whose geometry and sampled grid the group shares: 33
// gives 31, 45 gives 43, 9 gives 8. The leader is the lowest number of its group and maps to
// itself; load_template relies on both.
int acd_note_leader(int t) {
    if (t < 0 || t >= note_templates) return -1;
    if (t <= 7) return 0;
    if (t >= 30 && t <= 41) return 30 + (t & 1);
    if (t >= 42 && t <= 47) return 42 + (t & 1);
    if (t >= 12 && t <= 17) return t;
    if (t >= 54) return 54;
    return t & ~1;  // 8-11, 18-29, 48-53: front and back of one note
}

namespace {

// One row per candidate angle, one bin per step of distance from the page centre; votes beyond the
// bins are dropped.
constexpr int vote_rows = 200, vote_bins = 512;

int rounded(double v) { return int(std::round(v)); }

// (2 num / den + 1) >> 1 in integers.
int ratio_rounded(std::int64_t num, std::int64_t den) { return int(((2 * num) / den + 1) >> 1); }

// Leaves a template in one of three states: no row, so length_px stays 0 and the search skips it
// as a leader; geometry without samples, inactive but still able to lead its group; or complete
// and active.
void load_template(NoteTemplate& t, Arena& arena, int k, const testing::Data* data) {
    const NoteRow& row = note_rows[k];
    t = NoteTemplate{};
    t.margin = 6;
    t.leader = acd_note_leader(k) == k ? 1 : 0;
    for (int m = k; t.leader != 0 && m < note_templates; ++m)
        if (acd_note_leader(m) == k) t.members[t.member_count++] = m;
    if (row.present == 0) return;
    t.length_px = rounded(row.length * 25.0);
    t.height_px = rounded(row.height * 25.0);
    // Each pair is the distance of an expected line from the note's near edge and the level it
    // should reach. Pairs a lie across the height, pairs b along the length, so a found line is
    // tried as either of two opposite edges.
    t.pairs_a[0][0] = 0;
    t.pairs_a[0][1] = 4;
    t.pairs_a[1][0] = t.height_px;
    t.pairs_a[1][1] = 4;
    t.pairs_b[0][0] = 0;
    t.pairs_b[0][1] = 3;
    t.pairs_b[1][0] = t.length_px;
    t.pairs_b[1][1] = 3;
    const int steps[3] = {16, 8, 3};
    bool complete = data != nullptr && data->notes[k];
    for (int r = 0; r < 3; ++r) {
        t.columns[r] = row.columns[r];
        t.rows[r] = row.rows[r];
        t.steps[r] = steps[r];
        t.thresholds[r] = row.thresholds[r];
        const int count = t.columns[r] * t.rows[r];
        // The sample loop below reads count values, so a list of another length leaves the
        // template inactive. The loop still runs on, because the group needs its leader's columns,
        // rows and steps.
        if (complete && int(data->note_samples[k][r].size()) != count) complete = false;
    }
    if (!complete) return;
    for (int r = 0; r < 3; ++r) {
        const int count = t.columns[r] * t.rows[r];
        const std::vector<int>& raw = data->note_samples[k][r];
        t.samples[r] = calloc_of<int>(arena, count);
        double sum = 0.0;
        for (int v : raw) sum += v;
        const double mean = sum / count;
        t.means[r] = rounded(mean);
        // d carries each rounding error into the next sample, which keeps the sum of the stored
        // samples near zero. Raw 1, 2, 4 with mean 7/3 become -1, -1, 2; rounding each alone would
        // give -1, 0, 2. acd_note_correlate depends on this, as it does not subtract the grid's
        // mean from its products.
        double d = 0.0, energy = 0.0;
        for (int j = 0; j < count; ++j) {
            d += raw[std::size_t(j)] - mean;
            t.samples[r][j] = rounded(d);
            d -= t.samples[r][j];
            energy += double(t.samples[r][j]) * t.samples[r][j];
        }
        t.energies[r] = energy;
    }
    t.active = 1;
}

// The angle h of a block moved by a half turn onto c's side; true when within the window.
bool near_angle(int orientation, int c, int window, int& h) {
    h = orientation + (c >= 128 ? 128 : 0);
    if (h - c > 64) h -= 128;
    if (c - h > 64) h += 128;
    // The window is open below and closed above. With c = 126 and window 5, orientation 2 becomes
    // h = 130 and passes, since 121 < 130 <= 131.
    return c - window < h && h <= c + window;
}

}  // namespace

// Allocates the planes and builds the tables for one page size; it must run before
// acd_note_prepare. Blocks start at strength 0, so entries that are not analysed cast no votes.
void acd_note_load(NoteSearch& n, Arena& arena, int width, int height) {
    n.arena = &arena;
    n.width = width;
    n.height = height;
    n.cx = width / 2;
    n.cy = height / 2;
    n.maxdim = std::max(width, height);
    n.finds = 0;
    const testing::Data* data = acd_loaded_data();
    for (int k = 0; k < note_templates; ++k) load_template(n.notes[k], arena, k, data);
    n.votes = calloc_of<int>(arena, vote_rows * vote_bins);
    const long double pi = 3.141592653589793238462643383279502884L;
    for (int k = 0; k < 256; ++k) {
        n.cos_t[k] = int(std::floor(256.0L * std::cos(2 * pi * k / 256) + 0.5L));
        n.sin_t[k] = int(std::floor(256.0L * std::sin(2 * pi * k / 256) + 0.5L));
    }
    for (int gx = 0; gx < 32; ++gx)
        for (int gy = 0; gy < 32; ++gy) {
            // Angles are measured from the y axis towards x, 0 to 64 in this quadrant, so the unit
            // vector of angle t is (sin t, cos t), as the voting uses it.
            n.direction[gx][gy] = int(std::floor(128.0L / pi * std::atan2((long double)gx, (long double)gy) + 0.5L));
            n.energy[gx][gy] = gx * gx + gy * gy;
        }
    // The three extra rows stay zero in copy and push the last page rows through the smoothing,
    // which lags its input by two rows.
    const std::int64_t rows = std::int64_t(height) + 3;
    n.copy = calloc_of<std::uint8_t>(arena, rows * width);
    n.smooth = calloc_of<std::uint8_t>(arena, rows * width);
    n.ring = calloc_of<int>(arena, 4 * std::int64_t(width));
    n.column_sums = calloc_of<int>(arena, width);
    n.block_columns = width / 4 + 1;
    n.block_rows = height / 4 + 1;
    n.blocks = calloc_of<Block>(arena, std::int64_t(n.block_columns) * n.block_rows);
}

namespace {

// Strength and orientation of the 4 x 4 block at (x0, y0) of the smoothed plane.
void analyse_block(const NoteSearch& n, int x0, int y0, Block& out) {
    const int w = n.width;
    const std::uint8_t* p = n.smooth;
    int M = 0, m = 255;
    bool passes = false;
    for (int y = y0; y < y0 + 4 && !passes; ++y)
        for (int x = x0; x < x0 + 4 && !passes; ++x) {
            // A cheap gate ahead of the gradients: a block that is too dark or too flat keeps
            // strength 0 and does not vote.
            const int v = p[y * w + x];
            if (v <= M)
                m = std::min(m, v);
            else
                M = v;
            passes = M > 80 && M - m >= 5;
        }
    out = Block{0, 0, 0, 0};
    if (!passes) return;
    std::int64_t e_sum[8] = {}, ex[8] = {}, et[8] = {}, ey[8] = {};
    for (int dy = 0; dy < 4; ++dy)
        for (int dx = 0; dx < 4; ++dx) {
            const int at = (y0 + dy) * w + x0 + dx;
            // The differences read one column and one row past the block, so the caller must keep
            // x0 + 4 inside the row and have row y0 + 4 smoothed already.
            const int gx = p[at] - p[at + 1], gy = p[at] - p[at + w];
            int ax = std::min(std::abs(gx), 63), ay = std::min(std::abs(gy), 63), scale = 1;
            // The tables end at 31, so a larger pair is halved and its energy multiplied by 4:
            // (40, 10) is looked up as (20, 5), and 425 * 4 gives the exact 1700. Differences
            // above 63 count as 63.
            if (ax > 31 || ay > 31) {
                ax >>= 1;
                ay >>= 1;
                scale = 4;
            }
            const int e = n.energy[ax][ay] * scale, d = n.direction[ax][ay];
            // Extends the first-quadrant angle to the full turn by the signs. A negative gx halved
            // to 0 gives 256, which the mask below brings back to 0.
            int t = gx >= 0 ? (gy >= 0 ? d : 128 - d) : (gy < 0 ? 128 + d : 256 - d);
            t &= 255;
            const int bin = t >> 5;
            e_sum[bin] += e;
            ex[bin] += std::int64_t(e) * dx;
            et[bin] += std::int64_t(e) * t;
            ey[bin] += std::int64_t(e) * dy;
        }
    int best = 0;
    for (int b = 1; b < 8; ++b)
        if (e_sum[b] > e_sum[best]) best = b;
    std::int64_t D = 0, sx = 0, st = 0, sy = 0;
    // The strongest sector is averaged with both neighbours, so an angle near a sector boundary is
    // not cut. Across the wrap the angles are shifted by a full turn first: 250 and 4 with equal
    // weight average to -1, not 127.
    for (int b : {(best + 7) % 8, best, (best + 1) % 8}) {
        D += e_sum[b];
        sx += ex[b];
        sy += ey[b];
        std::int64_t t = et[b];
        if (best == 0 && b == 7) t -= 256 * e_sum[b];
        if (best == 7 && b == 0) t += 256 * e_sum[b];
        st += t;
    }
    if (D == 0) return;
    int t = ratio_rounded(st, D);
    // Folds the mean to 0..127, since opposite gradients belong to the same line direction: 200
    // becomes -56 and then 72, and -1 becomes 127.
    t = ((t % 256) + 256) % 256;
    if (t >= 128) t -= 256;
    if (t < 0) t += 128;
    out = Block{x0 + ratio_rounded(sx, D), y0 + ratio_rounded(sy, D), int(D), t};
}

}  // namespace

// Smooths with a running 4 x 4 mean, over x - 1 to x + 2 and y - 1 to y + 2, and analyses each row
// of blocks as soon as its pixels are ready. The two outer columns on each side skip the
// horizontal mean, and rows 0 and 1 skip the vertical one.
void acd_note_prepare(NoteSearch& n, const std::uint8_t* L) {
    const int w = n.width, hq = n.height;
    for (int k = 0; k <= hq + 2; ++k) {
        std::uint8_t* src = n.copy + std::int64_t(k) * w;
        if (k < hq) std::memcpy(src, L + std::int64_t(k) * w, std::size_t(w));
        // Row k takes the ring slot of row k - 4, which leaves the column sums as it comes.
        int* h = n.ring + (k % 4) * w;
        // This reset, with the k >= 4 test below, keeps the sums independent of whatever an
        // earlier call left in the ring.
        if (k == 0) std::memset(n.column_sums, 0, sizeof(int) * std::size_t(w));
        for (int x = 0; x < w; ++x) {
            const int v = x >= 2 && x <= w - 3 ? (src[x - 1] + src[x] + src[x + 1] + src[x + 2]) >> 2 : src[x];
            n.column_sums[x] += v - (k >= 4 ? h[x] : 0);
            h[x] = v;
        }
        if (k < 2) {
            for (int x = 0; x < w; ++x) n.smooth[std::int64_t(k) * w + x] = std::uint8_t(h[x]);
        } else if (k >= 4) {
            for (int x = 0; x < w; ++x) n.smooth[std::int64_t(k - 2) * w + x] = std::uint8_t(n.column_sums[x] >> 2);
        }
        // At k = 11 the block row at y0 = 4 is analysed into row 0. It reads smoothed rows 4 to 8,
        // and rows up to k - 2 = 9 are done. The first four rows and columns of the page take no
        // part.
        if (k >= 10 && k % 4 == 3 && w > 8) {
            const int y0 = k - 7, row = (k - 7) / 4 - 1;
            for (int x0 = 4; x0 + 4 < w; x0 += 4)
                analyse_block(n, x0, y0, n.blocks[std::int64_t(row) * n.block_columns + x0 / 4 - 1]);
        }
    }
}

// Each block with strength votes for lines through its position: the row stands for the angle of
// the line's normal, the bin for its signed distance from the page centre. The previous votes are
// lost, so results must be read before the next call. c is not used for the coarse vote.
void acd_note_vote(NoteSearch& n, Vote kind, int c) {
    // Only the rows this use votes into need clearing: 64 coarse angles, 12 refined, one profile.
    const int rows = kind == Vote::coarse ? 64 : kind == Vote::refine ? 12 : 1;
    std::memset(n.votes, 0, sizeof(int) * std::size_t(rows) * vote_bins);
    const int shift = kind == Vote::coarse ? 3 : kind == Vote::refine ? 1 : 0;
    const auto vote = [&](const Block& b, int row, int t) {
        t &= 255;
        const std::int64_t d = (std::int64_t(n.sin_t[t]) * (b.x - n.cx) + std::int64_t(n.cos_t[t]) * (b.y - n.cy));
        // A bin spans 8, 2 or 1 pixels by kind, but the centre stays at bin maxdim / 2. With
        // maxdim 300, a distance of 10 pixels falls into bin 160 of the profile and bin 151 of the
        // coarse vote.
        const std::int64_t bin = ((d >> shift) + std::int64_t(n.maxdim >> 1) * 256 + 128) >> 8;
        if (bin >= 0 && bin < vote_bins) n.votes[row * vote_bins + bin] += 1;
    };
    const std::int64_t total = std::int64_t(n.block_columns) * n.block_rows;
    for (std::int64_t k = 0; k < total; ++k) {
        const Block& b = n.blocks[k];
        if (b.strength == 0) continue;
        int h = 0;
        switch (kind) {
            case Vote::coarse:
                // A coarse row covers two angle units, and each block votes into five rows to
                // allow for the error of its own angle: orientation 41 gives h = 21 and rows 19 to
                // 23.
                h = (b.orientation + 1) >> 1;
                for (int j = h - 2; j <= h + 2; ++j) {
                    const int t = j < 0 ? 2 * (j + 64) : j > 64 ? 2 * (j - 64) : 2 * j;
                    vote(b, ((j % 64) + 64) % 64, t);
                }
                break;
            case Vote::refine:
                if (!near_angle(b.orientation, c, 5, h)) break;
                // near_angle leaves h within 5 of c, so each accepted block votes in all 11 rows
                // from c - 5 to c + 5. The rows thus differ in how sharply the same blocks line
                // up, not in which blocks they hold.
                for (int j = h - 10; j <= h + 10; ++j)
                    if (std::abs(j - c) <= 5) vote(b, j - c + 5, j < 0 ? j + 128 : j);
                break;
            case Vote::profile:
                if (near_angle(b.orientation, c, 20, h)) vote(b, 0, c);
                break;
        }
    }
}

// Returns the angle near c at which the blocks gather into the sharpest lines. On a tie, or
// without votes, the lowest angle wins. A negative result is turned by 128, but one above 127 is
// left, so callers must accept it.
int acd_note_refine(NoteSearch& n, int c) {
    acd_note_vote(n, Vote::refine, c);
    int best = 0;
    std::int64_t best_sum = -1;
    for (int row = 0; row < 12; ++row) {
        std::int64_t sum = 0;
        for (int b = 0; b < vote_bins; ++b) {
            // Cubing favours concentration: ten votes in one bin count 1000, five in each of two
            // bins 250. The cap of 40 stops one very strong line from deciding alone.
            const std::int64_t v = std::min(n.votes[row * vote_bins + b], 40);
            sum += v * v * v;
        }
        if (sum > best_sum) {
            best_sum = sum;
            best = row;
        }
    }
    const int K = c - 5 + best;
    return K < 0 ? K + 128 : K;
}

void acd_note_profile(NoteSearch& n, int K, int* profile) {
    acd_note_vote(n, Vote::profile, K);
    // base comes to -2, so index i holds bin i - 2 and index P / 2 is the page centre, which
    // acd_note_corner relies on. The spare positions at the ends give room for lines just outside
    // the page.
    const int P = n.maxdim + 4, base = (n.maxdim >> 1) - (P >> 1);
    int* raw = calloc_of<int>(*n.arena, P);
    for (int i = 0; i < P; ++i) {
        const int d = base + i;
        raw[i] = d >= 0 && d < vote_bins ? n.votes[d] : 0;
    }
    for (int i = 0; i < P; ++i) {
        int v = raw[i];
        // Pools a line split over adjacent bins at its peak: raw 4, 9, 3 between zeros become 4,
        // 16, 3. Comparing in raw keeps the additions from spreading further.
        if (i >= 1 && raw[i - 1] <= raw[i]) v += raw[i - 1];
        if (i <= P - 2 && raw[i + 1] <= raw[i]) v += raw[i + 1];
        profile[i] = v;
    }
    n.arena->free(raw);
    // Square to the scan, the note may reach the page's border: that counts as an edge.
    if (std::abs(K - 64) <= 6 || K <= 5 || std::abs(K - 128) <= 5) {
        // Index 2 is bin 0 and P - 3 is bin maxdim - 1, the two ends of the longer page side. The
        // value 100 puts them in the top level, which begins at 21.
        profile[2] = 100;
        profile[P - 3] = 100;
    }
}

// Grades each position 1 to 4 by the strongest profile value from three before it to two after it,
// so an edge may lie slightly off its expected place.
void acd_note_levels(const int* profile, int P, int* levels) {
    for (int i = 0; i < P; ++i) {
        int top = 0;
        for (int j = std::max(0, i - 3); j <= std::min(P - 1, i + 2); ++j) top = std::max(top, profile[j]);
        levels[i] = top < 6 ? 1 : top <= 8 ? 2 : top <= 20 ? 3 : 4;
    }
}

namespace {

// Indices ordered by value, largest first; a later one displaces an earlier only when
// strictly larger (selection as the search does it).
int select_leading(const int* values, int count, int keep_above, int at_most, int* out) {
    int order[4096 + 64];
    std::vector<int> heap;
    int* o = order;
    if (count > int(sizeof order / sizeof order[0])) {
        heap.resize(std::size_t(count));
        o = heap.data();
    }
    for (int i = 0; i < count; ++i) o[i] = i;
    int kept = 0;
    for (int pos = 0; pos < count && kept < at_most; ++pos) {
        int best = pos;
        for (int q = pos + 1; q < count; ++q)
            if (values[o[q]] > values[o[best]]) best = q;
        std::swap(o[pos], o[best]);
        // The best of the rest does not exceed the limit, so no later one can.
        if (values[o[pos]] <= keep_above) break;
        out[kept++] = o[pos];
    }
    return kept;
}

}  // namespace

// The limit of 20 is the size of the line arrays in acd_note_search; a line needs at least 6
// votes, the same value at which level 2 starts.
int acd_note_lines(const int* profile, int P, int* lines) { return select_leading(profile, P, 5, 20, lines); }

// Tells which ways round a note can lie when the line at i is offset pixels from its edge: bit 1
// when it extends towards higher positions, bit 2 when it is turned by half. With P = 304, extent
// 65, offset 0 and i = 10, the span 10..75 fits and -55..10 does not, so the result is 1. One
// level less than expected is accepted.
int acd_note_edge_check(int offset, int level, int i, int P, const int* levels, int extent, int allowed) {
    if (i < 0 || i >= P || level - levels[i] > 1) return 0;
    const auto fits = [P](int from, int to) {
        // A note may overhang either end of the profile by up to two positions.
        if (from == -2 || from == -1) from = 0;
        if (to == P || to == P + 1) to = P - 1;
        return from >= 0 && to <= P - 1 && from <= to;
    };
    int bits = 0;
    if ((allowed & 1) != 0 && fits(i - offset, i - offset + extent)) bits |= 1;
    if ((allowed & 2) != 0 && fits(i + offset - extent, i + offset)) bits |= 2;
    return bits;
}

// Reads the template's grid from the smoothed plane, starting margin pixels inside the corner (x0,
// y0), which is in 256ths of a pixel. u runs along (c, -s) and v along (s, c). Points off the page
// take the nearest border pixel.
bool acd_note_sample(const NoteSearch& n, const NoteTemplate& t, int r, int x0, int y0, int angle, int* grid) {
    angle &= 255;
    const int c = n.cos_t[angle], s = n.sin_t[angle], step = t.steps[r];
    const std::int64_t ox = x0 + std::int64_t(t.margin) * (c + s), oy = y0 + std::int64_t(t.margin) * (c - s);
    int outside = 0;
    const int a = t.columns[r], b = t.rows[r];
    for (int v = 0; v < b; ++v)
        for (int u = 0; u < a; ++u) {
            const std::int64_t x = ox + std::int64_t(u) * step * c + std::int64_t(v) * step * s;
            const std::int64_t y = oy + std::int64_t(v) * step * c - std::int64_t(u) * step * s;
            std::int64_t px = x >> 8, py = y >> 8;
            if (px < 0 || px > n.width - 1) ++outside;
            if (py < 0 || py > n.height - 1) ++outside;
            px = std::clamp<std::int64_t>(px, 0, n.width - 1);
            py = std::clamp<std::int64_t>(py, 0, n.height - 1);
            grid[v * a + u] = n.smooth[py * n.width + px];
        }
    // Up to a tenth may be outside, where a point beyond the page in both x and y counts twice: of
    // 48 points, 4 pass and 5 do not.
    return outside * 10 <= a * b;
}

// Scores the grid by its squared correlation with the template, near 1 for a perfect match
// whatever the contrast. The template must be active, since an inactive one has no samples or
// energies.
bool acd_note_correlate(const NoteTemplate& m, int r, const int* grid) {
    static const int fk[3][2] = {{128, 7}, {64, 6}, {16, 4}};
    const int f = fk[r][0], k = fk[r][1];
    const int c = m.columns[r] * m.rows[r];
    std::int64_t S = 0, X = 0, Q = 0;
    for (int j = 0; j < c; ++j) {
        S += grid[j];
        X += std::int64_t(m.samples[r][j]) * grid[j];
        Q += std::int64_t(grid[j]) * grid[j];
    }
    // o is the grid mean in units of 1 / f, with f = 2^k, and R the grid's energy about that mean.
    // A flat grid gives no positive R and is refused before the division.
    const std::int64_t o = std::llround(double(f) * double(S) / c);
    const double R = double(Q - (f / 2 + S * o) / f);
    if (R <= 0.0 || m.energies[r] <= 0.0) return false;
    const std::int64_t mean = (f / 2 + o) >> k;
    // Squaring would hide the sign, so a grid with inverted contrast is set to 0 here.
    double u = X < 0 ? 0.0 : double(X) * double(X) / (m.energies[r] * R);
    // Larger grids must also resemble the template in brightness and contrast: a mean 36 levels
    // off costs (36 - 32) / 8 = 0.5, and an energy ratio of 6 costs (6 - 4) / 8 = 0.25.
    if (c > 14) {
        const std::int64_t d = std::abs(mean - m.means[r]);
        if (d > 32) u -= double(d - 32) / 8;
        const double q = std::max(m.energies[r], R) / std::min(m.energies[r], R) - 4;
        if (q > 0) u -= q / 8;
        u = std::max(u, 0.0);
    }
    return u >= m.thresholds[r];
}

// Ranks the 64 coarse angles by how well lines at an angle are matched by lines perpendicular to
// it, and returns between 1 and 64 of them, best first. Both arrays need 64 entries.
int acd_note_coarse_angles(NoteSearch& n, int* angles, int* scores) {
    acd_note_vote(n, Vote::coarse, 0);
    int strong[64], medium[64];
    for (int i = 0; i < 64; ++i) {
        strong[i] = medium[i] = 0;
        for (int b = 0; b < vote_bins; ++b) {
            const int v = n.votes[i * vote_bins + b];
            strong[i] += v > 20;
            medium[i] += v > 8;
        }
    }
    for (int i = 0; i < 64; ++i) {
        // 32 rows are a quarter turn. Three strong bins here and five medium ones across score 16
        // * 3 + 5 = 53; without a perpendicular partner just the strong bins count.
        const int ip = (i + 32) % 64, v = std::min(strong[i], medium[ip]);
        scores[i] = v >= 2 ? 16 * v + std::max(strong[i], medium[ip]) : v == 1 ? 16 : strong[i];
    }
    int kept = select_leading(scores, 64, 15, 64, angles);
    if (kept <= 5) kept = select_leading(scores, 64, 0, 64, angles);
    if (kept == 0) {
        // At least one: the first largest score.
        select_leading(scores, 64, -1, 1, angles);
        kept = 1;
    }
    return kept;
}

// Tests one placement for a whole group, from the coarsest grid to the finest, sampling once per
// resolution. A member that fails drops out, so most of the work is spared on poor placements; the
// result is true when at least one member passes all three.
bool acd_note_compare(NoteSearch& n, int g, int x0, int y0, int angle) {
    const NoteTemplate& leader = n.notes[g];
    // A group may have at most 12 members.
    bool standing[12];
    int left = 0;
    for (int i = 0; i < leader.member_count; ++i) {
        standing[i] = n.notes[leader.members[i]].active != 0;
        left += standing[i];
    }
    int grid[48 * 24];
    for (int r = 0; r < 3 && left > 0; ++r) {
        if (leader.columns[r] * leader.rows[r] > int(sizeof grid / sizeof grid[0])) return false;
        if (!acd_note_sample(n, leader, r, x0, y0, angle, grid)) return false;
        for (int i = 0; i < leader.member_count; ++i) {
            const NoteTemplate& m = n.notes[leader.members[i]];
            // A member compares over its own samples, the first of the leader's grid.
            if (!standing[i]) continue;
            if (m.columns[r] * m.rows[r] > leader.columns[r] * leader.rows[r] || !acd_note_correlate(m, r, grid)) {
                standing[i] = false;
                --left;
            }
        }
    }
    return left > 0;
}

// Turns two line positions back into the note's corner in 256ths of a pixel and returns the
// sampling angle. X is one bit of the edge check: for 2 the offsets are added instead of
// subtracted and the angle turns by half, so sampling runs from the opposite corner.
int acd_note_corner(const NoteSearch& n, int X, int pos, int perp, int oA, int oB, int j, int P, int& x0, int& y0) {
    const int m = (X == 1 ? pos - oA : pos + oA) - P / 2;
    const int nn = (X == 1 ? perp - oB : perp + oB) - P / 2;
    const int jj = j & 255;
    x0 = int(std::int64_t(nn) * n.cos_t[jj] + std::int64_t(m) * n.sin_t[jj] + std::int64_t(n.cx) * 256 + 128);
    y0 = int(std::int64_t(m) * n.cos_t[jj] - std::int64_t(nn) * n.sin_t[jj] + std::int64_t(n.cy) * 256 + 128);
    return X == 2 ? (j > 127 ? j - 128 : j + 128) : j;
}

// Refines each coarse angle, takes line profiles along it and across it, and tries every pairing
// of their lines as note edges. It returns 1 at the first placement that compares well, otherwise
// 0, and needs the blocks from acd_note_prepare.
int acd_note_search(NoteSearch& n) {
    const int P = n.maxdim + 4;
    int angles[64], scores[64];
    const int kept = acd_note_coarse_angles(n, angles, scores);
    int* p1 = calloc_of<int>(*n.arena, 4 * std::int64_t(P));
    int *p2 = p1 + P, *l1 = p2 + P, *l2 = l1 + P;
    // Neighbouring coarse angles often refine to the same K, which is then searched once.
    char examined[256] = {};
    bool any_leader = false;
    for (int g = 0; g < note_templates; ++g) {
        const NoteTemplate& t = n.notes[g];
        if (t.leader == 0 || t.length_px == 0) continue;
        for (int i = 0; i < t.member_count; ++i) any_leader |= n.notes[t.members[i]].active != 0;
    }
    if (!any_leader) return 0;  // nothing to compare with: the table lacks every sample
    for (int a = 0; a < kept; ++a) {
        const int K = acd_note_refine(n, 2 * angles[a]);
        if (examined[K & 255] != 0) continue;
        examined[K & 255] = 1;
        acd_note_profile(n, K, p1);
        const int K2 = acd_note_refine(n, K + 64);
        acd_note_profile(n, K2, p2);
        acd_note_levels(p1, P, l1);
        acd_note_levels(p2, P, l2);
        int lines1[20], lines2[20];
        const int c1 = acd_note_lines(p1, P, lines1), c2 = acd_note_lines(p2, P, lines2);
        for (int li = 0; li < c1 + c2; ++li) {
            const bool second = li >= c1;
            // Runs once per angle, on passing from the first profile's lines to the second's; the
            // next angle rebuilds both arrays.
            if (li == c1) {
                // Seen from the perpendicular, profile 1 runs the other way.
                std::reverse(l1, l1 + P);
                for (int k = 0; k < c1; ++k) lines1[k] = P - 1 - lines1[k];
            }
            const int pos = second ? lines2[li - c1] : lines1[li];
            const int* levels = second ? l2 : l1;
            const int* perp_levels = second ? l1 : l2;
            const int* perp = second ? lines1 : lines2;
            const int perp_count = second ? c1 : c2;
            const int j = second ? K + 64 : K;
            for (int g = 0; g < note_templates; ++g) {
                const NoteTemplate& t = n.notes[g];
                if (t.leader == 0 || t.length_px == 0) continue;
                for (const auto& A : t.pairs_a) {
                    const int F = acd_note_edge_check(A[0], A[1], pos, P, levels, t.height_px, 3);
                    if (F == 0) continue;
                    for (int pi = 0; pi < perp_count; ++pi)
                        for (const auto& B : t.pairs_b) {
                            // Passing F keeps the ways round that the first edge allowed, so both
                            // edges describe the same placement.
                            const int G =
                                acd_note_edge_check(B[0], B[1], perp[pi], P, perp_levels, t.length_px, F);
                            for (int X = 1; X <= 2; ++X) {
                                if ((G & X) == 0) continue;
                                int x0 = 0, y0 = 0;
                                const int sampling =
                                    acd_note_corner(n, X, pos, perp[pi], A[0], B[0], j, P, x0, y0);
                                if (acd_note_compare(n, g, x0, y0, sampling)) {
                                    n.finds += 1;
                                    return 1;
                                }
                            }
                        }
                }
            }
        }
    }
    return 0;
}

// Loads, prepares and searches in that order, since each step uses the results of the one before.
// Only the lightness plane is read, and the search state lives in the arena.
int acd_template_search(ACDState& s, int quarter_width, int quarter_rows, const std::uint8_t* l, const std::uint8_t*,
                        const std::uint8_t*) {
    Arena& arena = *s.arena;
    auto* n = new (arena.calloc(1, sizeof(NoteSearch))) NoteSearch{};
    acd_note_load(*n, arena, quarter_width, quarter_rows);
    acd_note_prepare(*n, l);
    return acd_note_search(*n);
}

}  // namespace imgforge::enhance::acd
