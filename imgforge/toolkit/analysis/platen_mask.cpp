// Platen background detection and mask filtering: the background is grown by colour
// similarity from a seed near the bottom-right corner, with running means that adapt as
// the fill spreads; whatever it does not reach is an item. A square opening then removes
// specks and thin bridges from the items.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "toolkit/analysis/platen.h"

namespace imgforge::toolkit::analysis::platen {
namespace {

constexpr int attempts = 9;

// A pending pixel: its index in the low 32 bits (its row and column follow) and above it
// the running means it was reached with, a byte each from bit 32 up, each rounded to 0-255
// (a mean moves towards a sample, so it never leaves the byte). One word, so that an entry
// is written and read back by one store and one load (a popped entry was most often pushed
// just before).
using Pending = std::uint64_t;
constexpr unsigned mean_of(Pending e, int c) { return unsigned(e >> (32 + 8 * c)) & 0xffu; }

int rounded(double v) { return int(v + 0.5); }

}  // namespace

SeedStats seed_stats(const Context& ctx) {
    SeedStats s;
    const int cx = ctx.width - 4, cy = ctx.height - 4;
    for (int c = 0; c < 3; ++c) {
        double sum = 0, squares = 0;
        for (int y = cy - 1; y <= cy + 1; ++y)
            for (int x = cx - 1; x <= cx + 1; ++x) {
                const double v = ctx.plane[c][std::size_t(y) * std::size_t(ctx.width) + std::size_t(x)];
                sum += v;
                squares += v * v;
            }
        const double m = sum / 9.0;
        s.mean[c] = m;
        s.deviation[c] = std::sqrt(std::max(0.0, squares / 9.0 - m * m));
    }
    return s;
}

Box fill_background(Context& ctx, const SeedStats& seed) {
    const int W = ctx.width, H = ctx.height;
    const std::size_t stride = std::size_t(W);
    const Settings& set = ctx.settings;
    double tol[3], lo[3], hi[3];
    for (int c = 0; c < 3; ++c) {
        tol[c] = std::max(2.66 * seed.deviation[c] * set.tolerance_factor, double(set.min_tolerance));
        lo[c] = set.lower_clamp * seed.mean[c];
        hi[c] = set.upper_clamp * seed.mean[c];
    }
    std::fill(ctx.mask.begin(), ctx.mask.end(), std::uint8_t{255});
    std::vector<std::uint8_t> visited(ctx.mask.size(), 0);
    const double per_row = 1.0 / double(W);
    // A whole difference d lies below tol exactly when d <= ceil(tol) - 1 (tol is positive).
    int within[3];
    for (int c = 0; c < 3; ++c) within[c] = int(std::min(std::ceil(tol[c]) - 1.0, 1000.0));
    const std::uint8_t* plane[3] = {ctx.plane[0].data(), ctx.plane[1].data(), ctx.plane[2].data()};
    int left = W, top = H, right = 0, bottom = 0;
    // A pixel is pushed once by each neighbour that reaches it before it is visited, so
    // the stack can outgrow the pixel count; it grows as it must.
    std::vector<Pending> stack;
    stack.reserve(ctx.mask.size() + 1);
    const auto byte = [](double m) { return std::uint8_t(std::clamp(rounded(m), 0, 255)); };
    // (value - mean) / adaptation for every difference of two bytes: the subtraction of two
    // whole numbers is exact, so each entry is the quotient the update would compute.
    double step[511];
    for (int d = -255; d <= 255; ++d) step[d + 255] = double(d) / set.adaptation;
    const auto means_word = [](unsigned m0, unsigned m1, unsigned m2) {
        return Pending(m0) << 32 | Pending(m1) << 40 | Pending(m2) << 48;
    };
    stack.push_back(Pending(std::size_t(H - 4) * stride + std::size_t(W - 4)) |
                    means_word(byte(seed.mean[0]), byte(seed.mean[1]), byte(seed.mean[2])));
    while (!stack.empty()) {
        const Pending e = stack.back();
        stack.pop_back();
        const std::uint32_t at = std::uint32_t(e);
        if (visited[at] != 0) continue;
        visited[at] = 1;
        const int v[3] = {plane[0][at], plane[1][at], plane[2][at]};
        const int mean[3] = {int(mean_of(e, 0)), int(mean_of(e, 1)), int(mean_of(e, 2))};
        if (!(std::abs(v[0] - mean[0]) <= within[0] && std::abs(v[1] - mean[1]) <= within[1] &&
              std::abs(v[2] - mean[2]) <= within[2]))
            continue;
        ctx.mask[at] = 0;
        // The row without a division: (at + 1/2) / W lies at least 1/(2W) inside its whole
        // number, far beyond a product's rounding.
        const int y = int((double(at) + 0.5) * per_row), x = int(at - std::uint32_t(y) * std::uint32_t(W));
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
        unsigned next[3];
        for (int c = 0; c < 3; ++c) {
            const double m = mean[c] + step[v[c] - mean[c] + 255];
            next[c] = m >= lo[c] && m <= hi[c] ? byte(m) : unsigned(mean[c]);
        }
        const Pending means = means_word(next[0], next[1], next[2]);
        // Left, right, upper, lower: the lower one is taken next.
        const auto push = [&](std::size_t to) {
            if (visited[to] == 0) stack.push_back(means | Pending(to));
        };
        if (x > 0) push(at - 1);
        if (x + 1 < W) push(at + 1);
        if (y > 0) push(at - stride);
        if (y + 1 < H) push(at + stride);
    }
    if (right < left) return Box{W, H, 0, 0};
    return Box{left, top, right - left + 1, bottom - top + 1};
}

int find_background(Context& ctx) {
    // The seed's block needs 5 x 5; the pending entries hold an index in 32 bits.
    if (ctx.planes != 3 || ctx.width < 5 || ctx.height < 5 || ctx.width > 65535 ||
        std::uint64_t(ctx.width) * std::uint64_t(ctx.height) > 0xffffffffu)
        return -1;
    try {
        const SeedStats seed = seed_stats(ctx);
        for (int k = 0; k < attempts; ++k) {
            if (k > 0) ++ctx.settings.min_tolerance;
            const Box b = fill_background(ctx, seed);
            if (b.width > 0.9 * ctx.width || b.height > 0.9 * ctx.height) return 0;
        }
    } catch (const std::bad_alloc&) {
        // The pending stack could not grow: the stage fails rather than the process.
    }
    return -1;
}

// Box filters by repeated doubling: after a pass with step s a window of w samples covers
// w + s, each sample combined with the one s away whose window it continues. Clipped at
// the ends, where a window simply holds fewer samples.
namespace {

template <class Pick>
void window_rows_back(std::uint8_t* a, int n, std::size_t stride, int size, Pick pick) {
    for (int w = 1; w < size;) {
        const int s = std::min(w, size - w);
        for (int i = n - 1; i >= s; --i) a[std::size_t(i) * stride] = pick(a[std::size_t(i) * stride], a[std::size_t(i - s) * stride]);
        w += s;
    }
}

template <class Pick>
void window_rows_forward(std::uint8_t* a, int n, std::size_t stride, int size, Pick pick) {
    for (int w = 1; w < size;) {
        const int s = std::min(w, size - w);
        for (int i = 0; i + s < n; ++i) a[std::size_t(i) * stride] = pick(a[std::size_t(i) * stride], a[std::size_t(i + s) * stride]);
        w += s;
    }
}

// The vertical pass over whole rows, so that each step runs along contiguous bytes.
template <class Pick>
void vertical_back(std::vector<std::uint8_t>& m, int width, int height, int size, Pick pick) {
    const std::size_t W = std::size_t(width);
    for (int w = 1; w < size;) {
        const int s = std::min(w, size - w);
        for (int y = height - 1; y >= s; --y) {
            std::uint8_t* row = m.data() + std::size_t(y) * W;
            const std::uint8_t* up = m.data() + std::size_t(y - s) * W;
            for (std::size_t x = 0; x < W; ++x) row[x] = pick(row[x], up[x]);
        }
        w += s;
    }
}

template <class Pick>
void vertical_forward(std::vector<std::uint8_t>& m, int width, int height, int size, Pick pick) {
    const std::size_t W = std::size_t(width);
    for (int w = 1; w < size;) {
        const int s = std::min(w, size - w);
        for (int y = 0; y + s < height; ++y) {
            std::uint8_t* row = m.data() + std::size_t(y) * W;
            const std::uint8_t* down = m.data() + std::size_t(y + s) * W;
            for (std::size_t x = 0; x < W; ++x) row[x] = pick(row[x], down[x]);
        }
        w += s;
    }
}

std::uint8_t lesser(std::uint8_t a, std::uint8_t b) { return a < b ? a : b; }
std::uint8_t greater(std::uint8_t a, std::uint8_t b) { return a > b ? a : b; }

}  // namespace

void erode(std::vector<std::uint8_t>& m, int width, int height, int k) {
    if (k <= 0 || width <= 0 || height <= 0) return;
    for (int y = 0; y < height; ++y) window_rows_back(m.data() + std::size_t(y) * std::size_t(width), width, 1, k + 1, lesser);
    vertical_back(m, width, height, k + 1, lesser);
}

void dilate(std::vector<std::uint8_t>& m, int width, int height, int k) {
    if (k <= 0 || width <= 0 || height <= 0) return;
    for (int y = 0; y < height; ++y)
        window_rows_forward(m.data() + std::size_t(y) * std::size_t(width), width, 1, k + 1, greater);
    vertical_forward(m, width, height, k + 1, greater);
    // The row ring's last result row is the maximum over the last k + 1 rows, and every
    // row after it takes that same row.
    const int from = std::max(0, height - 1 - k);
    const std::size_t W = std::size_t(width);
    for (int y = from + 1; y < height; ++y)
        std::copy(m.begin() + std::ptrdiff_t(std::size_t(from) * W), m.begin() + std::ptrdiff_t(std::size_t(from + 1) * W),
                  m.begin() + std::ptrdiff_t(std::size_t(y) * W));
}

int filter_mask(Context& ctx) {
    const Settings& s = ctx.settings;
    const int W = ctx.width, H = ctx.height;
    if (s.opening > 0) {
        erode(ctx.mask, W, H, s.opening);
        dilate(ctx.mask, W, H, s.opening);
    }
    if (s.closing > 0) {
        dilate(ctx.mask, W, H, s.closing);
        erode(ctx.mask, W, H, s.closing);
    }
    if (s.dilation > 0) dilate(ctx.mask, W, H, s.dilation);
    if (s.erosion > 0) erode(ctx.mask, W, H, s.erosion);
    return 0;
}

}  // namespace imgforge::toolkit::analysis::platen
