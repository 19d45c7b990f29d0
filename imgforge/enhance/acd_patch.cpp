// The verification of a circular-mark candidate on the 72 x 72 patch around its centre:
// the outline scans, the ink mask inside the disc, the run statistics, the box-filtered
// masks, the orientation ring and the correlation of rotated grids with the templates.
// Rows of the patch above the image are skipped and the first row below it ends a loop;
// columns are read only where the image has them.
#include <algorithm>
#include <cstring>

#include "enhance/acd_lines.h"
#include "enhance/acd_marks.h"

namespace imgforge::enhance::acd {
namespace {

int analysed(const ACDState& s, int x, int y, int channel) {
    const int u = pixel_line(s, y)[4 * x + channel];
    return s.invert_channel != 0 ? 255 - u : u;
}

// One outline scan of at most 8 samples from (x, y) by (dx, dy); true when it ends on the
// outline. Samples outside the image are skipped but counted.
bool outline_scan(const ACDState& s, int channel, int x, int y, int dx, int dy, int level) {
    int last[2] = {0, 0};
    bool seen_light = false;
    for (int k = 0; k < 8; ++k, x += dx, y += dy) {
        if (x < 0 || x >= s.width || y < 0 || y >= s.height) continue;
        const int u = analysed(s, x, y, channel);
        // Comparing with the higher of the last two samples catches an edge spread over two steps:
        // with outline_drop 16, samples 200, 190, 183 end the scan, since 183 is below 184. The
        // level test needs an earlier sample at or above level, so a scan that begins in ink does
        // not pass on darkness alone.
        if (u < std::max(last[0], last[1]) - s.outline_drop || (u < level && seen_light)) return true;
        if (u >= level) seen_light = true;
        last[0] = last[1];
        last[1] = u;
    }
    return false;
}

}  // namespace

// chords holds half-widths with the centre row at index 36. Each scan walks inward over 8 samples,
// from half-width + 2 to half-width - 5. allowed is the count that rejects, so 4 tolerates three
// failed scans in a pass.
int acd_check_outline(int, const ACDState& s, int channel, int cx, int cy, int level, const int* chords,
                      int allowed) {
    const auto c = [chords](int d) { return chords[36 + d] + 2; };
    int failures = 0;
    for (int y = cy - 20; y <= cy + 19 && y < s.height; ++y) {
        if (y < 0) continue;
        const int w = c(y - cy);
        for (int side : {-1, 1})
            if (!outline_scan(s, channel, cx + side * w, y, -side, 0, level) && ++failures >= allowed) return 0;
    }
    // The row and column passes have separate failure budgets, so with allowed at 4 three misses
    // in each still pass.
    failures = 0;
    for (int x = cx - 20; x <= cx + 19 && x < s.width; ++x) {
        if (x < 0) continue;
        const int w = c(x - cx);
        for (int side : {-1, 1}) {
            const int start = cy + side * w;
            if (start < 0 || start >= s.height) continue;
            if (!outline_scan(s, channel, x, start, 0, -side, level) && ++failures >= allowed) return 0;
        }
    }
    return 1;
}

// Works on the raw channel, without inversion, in 64 buckets of 4 levels. The result is the
// midpoint of the extreme buckets times 4: buckets 10 and 50 give 120. A spread under 7 buckets
// gives -1, and so does a disc with no pixel in the image, because lo and hi keep 64 and -1.
int acd_patch_midlevel(const ACDState& s, int cx, int cy, int side, int channel, const int* chords) {
    int lo = 64, hi = -1;
    for (int j = 0; j < side; ++j) {
        const int y = cy - side / 2 + j;
        if (y >= s.height) break;
        if (y < 0 || chords[j] == 0) continue;
        const std::uint8_t* line = pixel_line(s, y);
        const int w = chords[j];
        for (int x = std::max(0, cx - w); x <= std::min(s.width - 1, cx + w - 1); ++x) {
            const int bucket = line[4 * x + channel] / 4;
            lo = std::min(lo, bucket);
            hi = std::max(hi, bucket);
        }
    }
    return hi - lo < 7 ? -1 : 2 * (lo + hi);
}

int acd_check_surround(int cy, const ACDState& s, int cx, int side, int ink_level, const int* chords) {
    int n = 0, d = 0;
    for (int j = 0; j < side; ++j) {
        const int y = cy - side / 2 + j;
        if (y >= s.height) break;
        if (y < 0 || chords[j] == 0) continue;
        const std::uint8_t* line = pixel_line(s, y);
        for (int x : {cx - chords[j] - 3, cx + chords[j] + 3}) {
            if (x < 0 || x >= s.width) continue;
            ++n;
            if (line[4 * x + byte_L] < ink_level) ++d;
        }
    }
    // An exact tenth already fails: 7 dark points of 80 pass, 8 do not. With no point inside the
    // image the test is 0 < 0 and fails too.
    return 10 * d < n ? 1 : 0;
}

int acd_binarise_patch(const ACDState& s, std::uint8_t* mask, int cx, int cy, int side, int channel, int ink_level,
                       const int* chords, bool raised) {
    // Cleared before the tests, so a return of -1 leaves an empty mask.
    std::memset(mask, 0, std::size_t(side) * std::size_t(side));
    const int mid = acd_patch_midlevel(s, cx, cy, side, channel, chords);
    if (mid < 0 || acd_check_surround(cy, s, cx, side, ink_level, chords) == 0) return -1;
    // mid comes from raw values while the pixels below are compared after inversion, so it is
    // inverted as well. raised lifts the threshold by 20, which can only add ink.
    const int threshold = (s.invert_channel != 0 ? 255 - mid : mid) + (raised ? 20 : 0);
    const int half = side / 2;
    int count = 0;
    for (int j = 0; j < side; ++j) {
        const int y = cy - half + j;
        if (y >= s.height) break;
        if (y < 0 || chords[j] == 0) continue;
        for (int i = half - chords[j]; i <= half + chords[j] - 1; ++i) {
            const int x = cx - half + i;
            if (x < 0 || x >= s.width || analysed(s, x, y, channel) >= threshold) continue;
            mask[j * side + i] = 1;
            ++count;
        }
    }
    return count;
}

int acd_check_runs(int side, const std::uint8_t* mask, const MarkTemplate& t) {
    int histogram[72] = {}, runs = 0;
    for (int j = 0; j < side; ++j) {
        const std::uint8_t* row = mask + j * side;
        int start = 0;
        for (int i = 1; i < side; ++i) {
            if (row[i - 1] == 0 && row[i] == 1) {
                start = i;
            } else if (row[i - 1] == 1 && row[i] == 0) {
                const int length = i - start;
                if (length >= 0 && length < 72) histogram[length] += 1;
                ++runs;
            }
        }
    }
    if (runs < t.run_min || runs > t.run_max) return 0;
    // A positive run_min turns away an empty mask before this division. With a share of 0.6 and
    // 400 runs, 240 must be 1 to 3 pixels long.
    return double(histogram[1] + histogram[2] + histogram[3]) / runs >= t.short_run_share ? 1 : 0;
}

void acd_box_filter(Arena& arena, int side, const std::uint8_t* source, std::uint8_t* destination, int window) {
    // The window reaches from -b to window - b - 1, so a width of 4 covers x - 2 to x + 1;
    // positions where it would cross the patch edge stay 0. Sums are kept in bytes: on a 0/1 mask
    // a window of 15 gives at most 225, while 16 could reach 256 and wrap to 0.
    const int b = window / 2;
    auto* across = static_cast<std::uint8_t*>(arena.malloc(std::int64_t(side) * side));
    std::memset(across, 0, std::size_t(side) * std::size_t(side));
    for (int y = 0; y < side; ++y)
        for (int x = b; x <= side - window + b; ++x) {
            int sum = 0;
            for (int dx = -b; dx < window - b; ++dx) sum += source[y * side + x + dx];
            across[y * side + x] = std::uint8_t(sum);
        }
    // source has been read in full by now, so destination may be the same buffer.
    std::memset(destination, 0, std::size_t(side) * std::size_t(side));
    for (int y = b; y <= side - window + b; ++y)
        for (int x = b; x <= side - window + b; ++x) {
            int sum = 0;
            for (int dy = -b; dy < window - b; ++dy) sum += across[(y + dy) * side + x];
            destination[y * side + x] = std::uint8_t(sum);
        }
    arena.free(across);
}

int acd_ring_orientation(const std::uint8_t* filtered, const ACDState& s, int t, int pair_offset) {
    int r[64];
    for (int k = 0; k < 64; ++k) r[k] = filtered[s.ring_offsets[t][k]];
    int best = 0, best_sum = -1;
    for (int k = 0; k < 64; ++k) {
        // An offset of 0 doubles each sample and so picks the plain maximum; 48 pairs position 20
        // with 4. Ties go to the lowest k.
        const int sum = r[k] + r[(k + pair_offset) % 64];
        if (sum > best_sum) {
            best_sum = sum;
            best = k;
        }
    }
    return best;
}

void acd_sample_grid(int scale, int rotation, const ACDState& s, const std::uint8_t* filtered, int* grid, int n) {
    const int t = 128 * scale + rotation;
    // Coordinates are in 64ths of a pixel; adding 32 makes the later shift by 6 round to the
    // nearest pixel, so 100 (1.56) becomes 132 and selects 2.
    const int x0 = s.grid_tables[0][t] + 32, y0 = s.grid_tables[1][t] + 32;
    const int c = s.grid_tables[2][t], sn = s.grid_tables[3][t];
    for (int a = 0; a < n; ++a)
        for (int b = 0; b < n; ++b) {
            const int X = x0 + b * c + a * sn, Y = y0 - b * sn + a * c;
            const int px = X >> 6, py = Y >> 6;
            const bool inside = X >= 0 && Y >= 0 && px < patch_side && py < patch_side;
            grid[a * n + b] = inside ? filtered[py * patch_side + px] : 0;
        }
}

int acd_correlate(const int* grid, const int* templ, double energy, int count, double threshold) {
    double A = 0.0, B = 0.0, C = 0.0;
    for (int k = 0; k < count; ++k) {
        A += grid[k];
        B += double(grid[k]) * grid[k];
        C += double(grid[k]) * templ[k];
    }
    // V is the grid's sum of squared deviations from its mean. templ is taken as near zero-mean,
    // so C needs no such correction. Grid {1, 3} with template {-1, 1} and energy 2 has V = 2, C =
    // 2 and r2 = 1.
    const double V = B - A * A / count;
    // Squaring C would hide an inverse match, and a flat grid would divide by zero, so both leave
    // here.
    if (V <= 0.0 || C <= 0.0 || energy <= 0.0) return -1;
    const double r2 = C * C / (V * energy);
    if (r2 >= threshold) return 1;
    // With a threshold of 0.65, an r2 of 0.20 gives 0 and 0.10 gives -1.
    return r2 >= threshold - 0.5 ? 0 : -1;
}

}  // namespace imgforge::enhance::acd
