// Platen outlines and edge segments: every blob of the filtered mask is traced along its
// outer outline by 8-neighbour contour following and erased with whatever lies between
// its outline points on a row; outlines long enough are thinned, each point gets the
// direction of the line through its 7 neighbours, and runs of like directions become the
// edge segments.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "toolkit/analysis/platen.h"

namespace imgforge::toolkit::analysis::platen {
namespace {

constexpr double degrees_per_radian = 57.295780490442965;  // 180 / 3.1415926
constexpr int step_x[8] = {0, -1, -1, -1, 0, 1, 1, 1};
constexpr int step_y[8] = {-1, -1, 0, 1, 1, 1, 0, -1};

}  // namespace

double atan2deg(double y, double x) {
    if (x == 0) return y < 0 ? -90.0 : 90.0;
    double a = std::atan2(y, x) * degrees_per_radian;
    if (a > 90)
        a -= 180;
    else if (a < -90)
        a += 180;
    return a;
}

double line_direction(const Sums& s, double n) {
    const double mx = s.x / n, my = s.y / n;
    const double var_x = s.xx / n - mx * mx, var_y = s.yy / n - my * my, cov = s.xy / n - mx * my;
    return std::fabs(cov) <= std::fabs(var_x) ? atan2deg(cov, var_x) : atan2deg(var_y, cov);
}

bool alike(double a, double b, double tolerance) {
    if (a > 0 && b < 0) return a - b <= tolerance || 180 - (a - b) <= tolerance;
    if (a < 0 && b > 0) return b - a <= tolerance || 180 - (b - a) <= tolerance;
    return std::fabs(a - b) <= tolerance;
}

std::vector<XY> trace_outline(const std::vector<std::uint8_t>& mask, int width, int height, int x0, int y0) {
    std::vector<XY> out{XY{x0, y0}};
    // Following a contour returns to its start; the bound only keeps a mask that is
    // changed under the trace from turning it into an endless walk.
    const std::size_t bound = 8 * mask.size() + 16;
    int x = x0, y = y0, d = 2;
    for (std::size_t moves = 0; moves < bound; ++moves) {
        int k = -1;
        for (int probe = 1; probe <= 8; ++probe) {
            const int dir = (d + probe) % 8;
            const int nx = x + step_x[dir], ny = y + step_y[dir];
            if (nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
            if (mask[std::size_t(ny) * std::size_t(width) + std::size_t(nx)] != 255) continue;
            k = dir;
            break;
        }
        if (k < 0) break;
        x += step_x[k];
        y += step_y[k];
        d = (k + 4) % 8;
        if (x == x0 && y == y0) break;
        out.push_back(XY{x, y});
    }
    return out;
}

void erase_outline(std::vector<std::uint8_t>& mask, int width, const std::vector<XY>& outline) {
    if (outline.empty()) return;
    int top = outline[0].y, bottom = outline[0].y;
    for (const XY& p : outline) {
        top = std::min(top, p.y);
        bottom = std::max(bottom, p.y);
    }
    std::vector<int> left(std::size_t(bottom - top + 1), width), right(left.size(), -1);
    for (const XY& p : outline) {
        const std::size_t r = std::size_t(p.y - top);
        left[r] = std::min(left[r], p.x);
        right[r] = std::max(right[r], p.x);
    }
    for (std::size_t r = 0; r < left.size(); ++r) {
        if (right[r] < left[r]) continue;
        std::uint8_t* row = mask.data() + (std::size_t(top) + r) * std::size_t(width);
        std::fill(row + left[r], row + right[r] + 1, std::uint8_t{0});
    }
}

void thin_and_segment(Blob& blob, const Settings& s) {
    const std::size_t keep_every = std::size_t(s.dropped_after_kept) + 1;
    blob.points.clear();
    for (std::size_t i = 0; i < blob.outline.size(); i += keep_every) blob.points.push_back(blob.outline[i]);

    const std::size_t n = blob.points.size();
    blob.directions.assign(n, 0.0);
    blob.segments.clear();
    if (n == 0) return;
    const int half = s.direction_window / 2;
    for (std::size_t i = 0; i < n; ++i) {
        Sums w;
        for (int k = -half; k <= half; ++k) {
            long j = (long(i) + k) % long(n);
            if (j < 0) j += long(n);
            w.add(blob.points[std::size_t(j)].x, blob.points[std::size_t(j)].y);
        }
        blob.directions[i] = line_direction(w, double(s.direction_window));
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (i == 0 || !alike(blob.directions[i], blob.directions[i - 1], s.direction_tolerance))
            blob.segments.emplace_back();
        Segment& seg = blob.segments.back();
        seg.points.push_back(blob.points[i]);
        seg.sums.add(blob.points[i].x, blob.points[i].y);
    }
    for (Segment& seg : blob.segments) {
        seg.mean_x = seg.sums.x / double(seg.count());
        seg.mean_y = seg.sums.y / double(seg.count());
    }
}

int find_outlines(Context& ctx) {
    const int W = ctx.width, H = ctx.height;
    std::vector<Blob> found;
    for (int y = 0; y < H; ++y) {
        const std::uint8_t* const row = ctx.mask.data() + std::size_t(y) * std::size_t(W);
        // Most of a row is background: the next item pixel is searched for a row's rest at
        // a time (erasing only clears pixels, so none behind the search comes back).
        for (int x = 0; x < W; ++x) {
            const void* hit = std::memchr(row + x, 255, std::size_t(W - x));
            if (hit == nullptr) break;
            x = int(static_cast<const std::uint8_t*>(hit) - row);
            Blob b;
            b.outline = trace_outline(ctx.mask, W, H, x, y);
            erase_outline(ctx.mask, W, b.outline);
            found.push_back(std::move(b));
        }
    }
    // Each new outline goes to the front of the list.
    ctx.blobs.assign(std::make_move_iterator(found.rbegin()), std::make_move_iterator(found.rend()));
    const std::size_t fewest = std::size_t(double(W + H) * ctx.settings.perimeter_factor);
    for (Blob& b : ctx.blobs) {
        if (b.outline.size() < fewest) {
            b.rejected = true;
            continue;
        }
        thin_and_segment(b, ctx.settings);
    }
    return 0;
}

}  // namespace imgforge::toolkit::analysis::platen
