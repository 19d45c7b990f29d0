// The detector's resampler: scales an 8-bit image of one or more parts by one factor in
// both directions into a row-planar result, averaging (the working copy) or replicating
// (the VOID tile).
//
// Each direction is planned once: for every output index the older and newer source index
// and the phase in 32nds, in the fixed point of the method (32768 when enlarging, 2048
// when reducing), or the one source index of nearest-sample selection. Rows are then made
// by the plans alone. The source is read top to bottom once, and vertical interpolation
// holds only the two horizontally resampled rows it mixes.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/checked.h"
#include "enhance/acd.h"

namespace imgforge::enhance::acd {
namespace {

struct Tap {
    std::int64_t older, newer;
    int phase;  // 0 to 31
};

struct Plan {
    bool copy = false;     // sizes equal (horizontally): samples as they are
    bool nearest = false;  // taps hold one index in older
    std::vector<Tap> taps;
};

Plan plan_interpolation(std::int64_t s, std::int64_t d, std::int64_t one) {
    Plan p;
    p.taps.resize(std::size_t(d));
    const std::int64_t step = s * one / d;
    std::int64_t n = one / 64 + one / 2 + step / 2;
    std::int64_t older = 0, newer = 0, m = 0;
    for (std::int64_t i = 0; i < d; ++i) {
        while (n >= one) {
            older = newer;
            ++m;
            newer = std::min(m, s - 1);  // past the last sample the last is repeated
            n -= one;
        }
        p.taps[std::size_t(i)] = Tap{older, newer, int(n * 32 / one)};
        n += step;
    }
    return p;
}

Plan plan_nearest(std::int64_t s, std::int64_t d) {
    Plan p;
    p.nearest = true;
    p.taps.resize(std::size_t(d));
    std::int64_t c = 0, e = (s - d) / 2, i = 0;
    while (i < d) {
        if (e > d / 2) {
            ++c;
            e -= d;
        } else {
            const std::int64_t at = std::min(c, s - 1);
            p.taps[std::size_t(i)] = Tap{at, at, 0};
            e += s;
            ++i;
        }
    }
    return p;
}

Plan plan_direction(std::int64_t s, std::int64_t d, bool horizontal) {
    if (horizontal && s == d) {
        Plan p;
        p.copy = true;
        return p;
    }
    if (d > s) return plan_interpolation(s, d, 32768);
    if (s % d != 0 && s / d > 32) return plan_nearest(s, d);
    return plan_interpolation(s, d, 2048);
}

inline std::uint8_t mix(std::uint8_t older, std::uint8_t newer, int k, ResampleMode mode) {
    if (mode == ResampleMode::replicating) return k <= 16 ? older : newer;
    if (k == 0) return older;
    if (k <= 16) return std::uint8_t((older >> 1) + (newer - (newer >> 1)));
    return std::uint8_t((older - (older >> 1)) + (newer >> 1));
}

// Result size along one direction: trunc(factor x size), refused when zero or past what
// an int holds (the arena refuses what passes its cap in bytes).
int result_size(double factor, std::int64_t size) {
    const double v = factor * double(size);
    if (!(v >= 1.0) || v >= 2147483648.0) throw Abort{abort_allocation};
    return int(v);
}

}  // namespace

Resampled acd_resample(Arena& arena, double factor, ResampleMode mode, const std::uint8_t* source,
                       std::int64_t width, std::int64_t height, std::int64_t bytes_per_line, int parts,
                       bool pixel_layout) {
    if (width < 1 || height < 1 || parts < 1) throw Abort{abort_allocation};
    const int dw = result_size(factor, width), dh = result_size(factor, height);
    const std::size_t row_bytes = std::size_t(parts) * std::size_t(dw);
    auto* out = static_cast<std::uint8_t*>(arena.malloc(std::int64_t(row_bytes) * dh));
    const Plan across = plan_direction(width, dw, true);
    const Plan down = plan_direction(height, dh, false);

    // The parts of one source row, split and resampled horizontally, into dst (row-planar).
    const std::size_t src_row = std::size_t(pixel_layout ? bytes_per_line : bytes_per_line * parts);
    auto* split = static_cast<std::uint8_t*>(arena.malloc(width));
    const auto make_row = [&](std::int64_t y, std::uint8_t* dst) {
        const std::uint8_t* row = source + std::size_t(y) * src_row;
        for (int p = 0; p < parts; ++p) {
            const std::uint8_t* part = split;
            if (pixel_layout) {
                for (std::int64_t x = 0; x < width; ++x) split[x] = row[std::size_t(x) * std::size_t(parts) + std::size_t(p)];
            } else {
                part = row + std::size_t(p) * std::size_t(bytes_per_line);
            }
            std::uint8_t* o = dst + std::size_t(p) * std::size_t(dw);
            if (across.copy) {
                std::memcpy(o, part, std::size_t(dw));
            } else if (across.nearest) {
                for (int x = 0; x < dw; ++x) o[x] = part[across.taps[std::size_t(x)].older];
            } else {
                for (int x = 0; x < dw; ++x) {
                    const Tap& t = across.taps[std::size_t(x)];
                    o[x] = mix(part[t.older], part[t.newer], t.phase, mode);
                }
            }
        }
    };

    if (down.nearest) {
        for (int y = 0; y < dh; ++y) make_row(down.taps[std::size_t(y)].older, out + std::size_t(y) * row_bytes);
    } else {
        // The pair of horizontally resampled rows the current output row mixes; the taps
        // only move forward, so each source row is made once.
        auto* older = static_cast<std::uint8_t*>(arena.malloc(std::int64_t(row_bytes)));
        auto* newer = static_cast<std::uint8_t*>(arena.malloc(std::int64_t(row_bytes)));
        std::int64_t have_older = 0, have_newer = 0;
        make_row(0, older);
        std::memcpy(newer, older, row_bytes);
        for (int y = 0; y < dh; ++y) {
            const Tap& t = down.taps[std::size_t(y)];
            if (t.older != have_older || t.newer != have_newer) {
                if (t.older == have_newer) {
                    std::swap(older, newer);
                } else if (t.older != have_older) {
                    make_row(t.older, older);
                }
                if (t.newer == t.older)
                    std::memcpy(newer, older, row_bytes);
                else
                    make_row(t.newer, newer);
                have_older = t.older;
                have_newer = t.newer;
            }
            std::uint8_t* o = out + std::size_t(y) * row_bytes;
            for (std::size_t x = 0; x < row_bytes; ++x) o[x] = mix(older[x], newer[x], t.phase, mode);
        }
        arena.free(newer);
        arena.free(older);
    }
    arena.free(split);
    return Resampled{out, dw, dh, dw};
}

}  // namespace imgforge::enhance::acd
