// The two propagation passes of grey propagation, over one or more 8-bit channels that
// share one distance map. Private to the library: ipGreyPropagate runs them on one
// channel, ipGreyPropagate3 and its pass kernels on three.
//
// Which of several equally near seeds a pixel takes depends on the order of the updates;
// pixels are taken in groups of those sharing one 32-bit map word (two 16-bit entries or
// four 8-bit ones), each group in the fixed order of its depth, so that the choice among
// ties is the same as the word-at-a-time form of these passes. With 16-bit entries the
// order is a pair's pixels one after the other, forward the first pixel taking its left
// update before its upper one and the second its upper one first, backward the second
// pixel its right update before its lower one and the first its lower one first.
#pragma once

#include "i_vecprop.h"
#include "i_vector.h"
#include "ipwstate.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace convpipe::ip::greyprop {

constexpr std::int32_t frame_px = 32;

// The argument checks of the framed forms: 0 when the channels and the map can be run
// (an empty image included), else the code to return.
inline IPErrorCode check_framed(std::uint8_t* const* greys, int channels, std::int32_t width,
                                std::int32_t height, std::int32_t grey_stride,
                                std::int32_t grey_depth, const void* map,
                                std::int32_t map_stride, std::int32_t map_depth) {
    if (map_depth != 8 && map_depth != 16) return IPS_BAD_PARAMETER;
    if (grey_depth != 8) return IPS_NOT_IMPLEMENTED;
    if (width < 0 || height < 0) return IPS_BAD_PARAMETER;
    if (width == 0 || height == 0) return IPS_OK;
    const std::int64_t framed = static_cast<std::int64_t>(width) + 2 * frame_px;
    for (int c = 0; c < channels; ++c)
        if (!greys[c]) return IPS_BAD_PARAMETER;
    if (!map || grey_stride % 4 != 0 || map_stride % 4 != 0 || grey_stride < framed ||
        map_stride < framed * (map_depth / 8))
        return IPS_BAD_PARAMETER;
    return IPS_OK;
}

enum class Dir : std::uint8_t { left, up, right, down };

struct Step {
    std::uint8_t pixel;  // index within the group
    Dir from;
};

// Update orders within a group of 8-bit entries, per pass; the first and last rows lack
// the vertical updates.
constexpr Step fwd8_first[] = {{0, Dir::left}, {1, Dir::left}, {2, Dir::left}, {3, Dir::left}};
constexpr Step fwd8[] = {{0, Dir::left}, {3, Dir::up},   {1, Dir::left}, {0, Dir::up},
                         {2, Dir::left}, {1, Dir::up},   {3, Dir::left}, {2, Dir::up}};
constexpr Step bwd8_last[] = {{3, Dir::right}, {2, Dir::right}, {1, Dir::right},
                              {0, Dir::right}};
constexpr Step bwd8[] = {{3, Dir::right}, {0, Dir::down}, {2, Dir::right}, {3, Dir::down},
                         {1, Dir::right}, {2, Dir::down}, {0, Dir::right}, {1, Dir::down}};

template <class T, std::size_t N>
constexpr std::size_t count_of(const T (&)[N]) {
    return N;
}

struct Steps {
    const Step* steps;
    std::size_t count;
};

template <int MapBits>
class Propagator {
public:
    static constexpr std::int32_t group = 32 / MapBits;

    static constexpr int max_channels = 3;

    // grey holds `channels` image origins (1 to 3), each grey_stride bytes per row; map
    // the map's image origin. Only the width x height image is written; the vector rows of
    // one channel on a 16-bit map read up to 15 pixels into the right frame.
    Propagator(std::uint8_t* const* grey, int channels, std::int32_t grey_stride,
               std::uint8_t* map, std::int32_t map_stride, std::int32_t width,
               std::int32_t height)
        : channels_(channels), map_(map), gs_(grey_stride), ms_(map_stride), w_(width),
          h_(height) {
        for (int c = 0; c < channels; ++c) grey_[c] = grey[c];
    }

    // Top to bottom, updates from the left and upper neighbours.
    void forward() const {
        if constexpr (MapBits == 16) {
            pass16(true);
        } else {
            for (std::int32_t y = 0; y < h_; ++y) {
                const Steps s = y == 0 ? steps(true, true) : steps(true, false);
                for (std::int32_t k = 0; k < groups(); ++k) do_group(k, y, s);
            }
        }
    }

    // Bottom to top, updates from the right and lower neighbours.
    void backward() const {
        if constexpr (MapBits == 16) {
            pass16(false);
        } else {
            for (std::int32_t y = h_ - 1; y >= 0; --y) {
                const Steps s = y == h_ - 1 ? steps(false, true) : steps(false, false);
                for (std::int32_t k = groups() - 1; k >= 0; --k) do_group(k, y, s);
            }
        }
    }

    void run() const {
        forward();
        backward();
    }

private:
    // The group passes serve 8-bit entries; 16-bit ones go pixel by pixel (pass16).
    std::int32_t groups() const { return (w_ + group - 1) / group; }
    static Steps steps(bool forward, bool edge_row) {
        if (forward) return edge_row ? Steps{fwd8_first, 4} : Steps{fwd8, count_of(fwd8)};
        return edge_row ? Steps{bwd8_last, 4} : Steps{bwd8, count_of(bwd8)};
    }

    std::uint8_t* grey_at(int c, std::int32_t x, std::int32_t y) const {
        return grey_[c] + static_cast<std::ptrdiff_t>(y) * gs_ + (x ^ 3);
    }
    std::uint8_t* map_at(std::int32_t x, std::int32_t y) const {
        return map_ + static_cast<std::ptrdiff_t>(y) * ms_ + (x ^ 3);
    }
    unsigned dist(std::int32_t x, std::int32_t y) const { return *map_at(x, y); }
    void set_dist(std::int32_t x, std::int32_t y, unsigned d) const {
        *map_at(x, y) = static_cast<std::uint8_t>(d);
    }

    // The 16-bit order (see the head of this file) pixel by pixel. One channel's rows go in
    // vector blocks of 16 where the unit has them, the last one reading into the frame.
    void pass16(bool fwd) const {
        const VectorUnit unit = channels_ == 1 ? vector_unit() : VectorUnit::scalar;
        for (std::int32_t n = 0; n < h_; ++n) {
            const std::int32_t y = fwd ? n : h_ - 1 - n;
            const bool has_v = fwd ? y > 0 : y + 1 < h_;
            const std::int32_t vy = fwd ? y - 1 : y + 1;
            std::uint8_t* const mrow = map_ + static_cast<std::ptrdiff_t>(y) * ms_;
            const std::uint8_t* const mv = map_ + static_cast<std::ptrdiff_t>(has_v ? vy : y) * ms_;
            // The horizontal neighbour is the pixel just done: its distance and greys stay
            // in registers rather than going through the store just made.
            unsigned dh = 0xFFFFFFFFu;  // none before the row's first pixel
            std::uint8_t gh[max_channels] = {0, 0, 0};
            // Pixels [from, to) in pass order one by one.
            const auto singly = [&](std::int32_t from, std::int32_t to) {
                for (std::int32_t i = from; i < to; ++i) {
                    const std::int32_t x = fwd ? i : w_ - 1 - i;
                    unsigned d = load16(mrow, x);
                    std::uint8_t g[max_channels];
                    for (int c = 0; c < channels_; ++c) g[c] = *grey_at(c, x, y);
                    if (d != 0) {  // nothing lowers a seed
                        const unsigned dv = has_v ? load16(mv, x) : 0xFFFFFFFFu;
                        bool changed = false;
                        const auto take = [&](unsigned dn, bool vertical) {
                            if (dn >= d) return;
                            d = dn + 1, changed = true;
                            for (int c = 0; c < channels_; ++c) g[c] = vertical ? *grey_at(c, x, vy) : gh[c];
                        };
                        if (((x & 1) == 0) == fwd) {
                            take(dh, false);
                            take(dv, true);
                        } else {
                            take(dv, true);
                            take(dh, false);
                        }
                        if (changed) {
                            store16(mrow, x, d);
                            for (int c = 0; c < channels_; ++c) *grey_at(c, x, y) = g[c];
                        }
                    }
                    dh = d;
                    for (int c = 0; c < channels_; ++c) gh[c] = g[c];
                }
            };
            if (unit == VectorUnit::scalar ||
                !greyprop16_row(mrow, has_v ? mv : nullptr, grey_[0] + static_cast<std::ptrdiff_t>(y) * gs_,
                                grey_[0] + static_cast<std::ptrdiff_t>(has_v ? vy : y) * gs_, w_, fwd, unit))
                singly(0, w_);
        }
    }
    static unsigned load16(const std::uint8_t* row, std::int32_t x) {
        std::uint16_t v;
        std::memcpy(&v, row + ((2 * x) ^ 2), sizeof v);
        return v;
    }
    static void store16(std::uint8_t* row, std::int32_t x, unsigned d) {
        const auto v = static_cast<std::uint16_t>(d);
        std::memcpy(row + ((2 * x) ^ 2), &v, sizeof v);
    }

    void do_group(std::int32_t k, std::int32_t y, const Steps& s) const {
        // A group of seeds only: nothing can lower a distance of 0.
        std::uint32_t word;
        std::memcpy(&word, map_ + static_cast<std::ptrdiff_t>(y) * ms_ + 4 * k, sizeof word);
        if (word == 0) return;
        for (std::size_t i = 0; i < s.count; ++i) {
            const std::int32_t x = k * group + s.steps[i].pixel;
            if (x >= w_) continue;  // beyond the image in the last, partial group
            std::int32_t nx = x, ny = y;
            switch (s.steps[i].from) {
                case Dir::left: nx = x - 1; break;
                case Dir::right: nx = x + 1; break;
                case Dir::up: ny = y - 1; break;
                case Dir::down: ny = y + 1; break;
            }
            if (nx < 0 || nx >= w_ || ny < 0 || ny >= h_) continue;
            const unsigned dn = dist(nx, ny);
            if (dn < dist(x, y)) {
                set_dist(x, y, dn + 1);
                for (int c = 0; c < channels_; ++c) *grey_at(c, x, y) = *grey_at(c, nx, ny);
            }
        }
    }

    int channels_;
    std::uint8_t* grey_[max_channels] = {nullptr, nullptr, nullptr};
    std::uint8_t* map_;
    std::int32_t gs_, ms_, w_, h_;
};

}  // namespace convpipe::ip::greyprop
