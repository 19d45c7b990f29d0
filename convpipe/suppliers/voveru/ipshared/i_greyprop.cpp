// Grey propagation by city-block distance, and lowering grey values by a weight map.
// Exports ipGreyPropagate and ipGreyPropWeightRows.
//
// Two passes give exact city-block distances: the forward pass (top to bottom, left to
// right) takes updates from the left and upper neighbours, the backward pass from the
// right and lower ones. Which of several equally near seeds a pixel takes depends on the
// order of the updates; pixels are taken in groups of those sharing one 32-bit map word
// (two 16-bit entries or four 8-bit ones), each group in the fixed order of its depth, so
// that the choice among ties is the same as the word-at-a-time form of this routine.
#include "ipgreyprop.h"

#include "i_utils.h"

#include <cstdint>
#include <cstring>

namespace {

enum class Dir : std::uint8_t { left, up, right, down };

struct Step {
    std::uint8_t pixel;  // index within the group
    Dir from;
};

// Update orders within a group, per map depth and pass; the first and last rows lack the
// vertical updates.
constexpr Step fwd16_first[] = {{0, Dir::left}, {1, Dir::left}};
constexpr Step fwd16[] = {{0, Dir::left}, {0, Dir::up}, {1, Dir::up}, {1, Dir::left}};
constexpr Step bwd16_last[] = {{1, Dir::right}, {0, Dir::right}};
constexpr Step bwd16[] = {{1, Dir::right}, {1, Dir::down}, {0, Dir::down}, {0, Dir::right}};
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

    Propagator(std::uint8_t* grey, std::int32_t grey_stride, std::uint8_t* map,
               std::int32_t map_stride, std::int32_t width, std::int32_t height)
        : grey_(grey), map_(map), gs_(grey_stride), ms_(map_stride), w_(width), h_(height) {}

    void run() {
        const std::int32_t groups = (w_ + group - 1) / group;
        for (std::int32_t y = 0; y < h_; ++y) {
            const Steps s = y == 0 ? steps(true, true) : steps(true, false);
            for (std::int32_t k = 0; k < groups; ++k) do_group(k, y, s);
        }
        for (std::int32_t y = h_ - 1; y >= 0; --y) {
            const Steps s = y == h_ - 1 ? steps(false, true) : steps(false, false);
            for (std::int32_t k = groups - 1; k >= 0; --k) do_group(k, y, s);
        }
    }

private:
    static Steps steps(bool forward, bool edge_row) {
        if (MapBits == 16) {
            if (forward) return edge_row ? Steps{fwd16_first, 2} : Steps{fwd16, count_of(fwd16)};
            return edge_row ? Steps{bwd16_last, 2} : Steps{bwd16, count_of(bwd16)};
        }
        if (forward) return edge_row ? Steps{fwd8_first, 4} : Steps{fwd8, count_of(fwd8)};
        return edge_row ? Steps{bwd8_last, 4} : Steps{bwd8, count_of(bwd8)};
    }

    std::uint8_t* grey_at(std::int32_t x, std::int32_t y) const {
        return grey_ + static_cast<std::ptrdiff_t>(y) * gs_ + (x ^ 3);
    }
    std::uint8_t* map_at(std::int32_t x, std::int32_t y) const {
        if (MapBits == 16) return map_ + static_cast<std::ptrdiff_t>(y) * ms_ + ((2 * x) ^ 2);
        return map_ + static_cast<std::ptrdiff_t>(y) * ms_ + (x ^ 3);
    }
    unsigned dist(std::int32_t x, std::int32_t y) const {
        const std::uint8_t* p = map_at(x, y);
        if (MapBits == 8) return *p;
        std::uint16_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    void set_dist(std::int32_t x, std::int32_t y, unsigned d) const {
        std::uint8_t* p = map_at(x, y);
        if (MapBits == 8) {
            *p = static_cast<std::uint8_t>(d);
            return;
        }
        const auto v = static_cast<std::uint16_t>(d);
        std::memcpy(p, &v, sizeof v);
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
                *grey_at(x, y) = *grey_at(nx, ny);
            }
        }
    }

    std::uint8_t* grey_;
    std::uint8_t* map_;
    std::int32_t gs_, ms_, w_, h_;
};

constexpr std::int32_t frame_px = 32;

}  // namespace

extern "C" {

IPErrorCode ipGreyPropagate(IPWState* state, uint8_t* grey, int32_t width, int32_t height,
                            int32_t greyStride, int32_t greyDepth, void* map,
                            int32_t mapStride, int32_t mapDepth) {
    if (mapDepth != 8 && mapDepth != 16) return IP_FAIL(state, IPS_BAD_PARAMETER);
    if (greyDepth != 8) return IP_FAIL(state, IPS_NOT_IMPLEMENTED);
    if (width < 0 || height < 0) return IP_FAIL(state, IPS_BAD_PARAMETER);
    if (width == 0 || height == 0) return IPS_OK;
    const std::int64_t framed = static_cast<std::int64_t>(width) + 2 * frame_px;
    if (!grey || !map || greyStride % 4 != 0 || mapStride % 4 != 0 || greyStride < framed ||
        mapStride < framed * (mapDepth / 8))
        return IP_FAIL(state, IPS_BAD_PARAMETER);
    auto* g = grey + static_cast<std::ptrdiff_t>(frame_px) * greyStride + frame_px;
    auto* m = static_cast<std::uint8_t*>(map) + static_cast<std::ptrdiff_t>(frame_px) * mapStride +
              frame_px * (mapDepth / 8);
    if (mapDepth == 16)
        Propagator<16>(g, greyStride, m, mapStride, width, height).run();
    else
        Propagator<8>(g, greyStride, m, mapStride, width, height).run();
    return IPS_OK;
}

IPErrorCode ipGreyPropWeightRows(IPWState* state, uint8_t* grey, int32_t width, int32_t rows,
                                 int32_t greyStride, const uint16_t* map, int32_t mapStride) {
    if (width < 1 || rows < 1) return IPS_OK;
    if (!grey || !map) return IP_FAIL(state, IPS_BAD_PARAMETER);
    const auto* mbytes = reinterpret_cast<const std::uint8_t*>(map);
    for (std::int32_t y = 0; y < rows; ++y) {
        std::uint8_t* grow = grey + static_cast<std::ptrdiff_t>(y) * greyStride;
        const std::uint8_t* mrow = mbytes + static_cast<std::ptrdiff_t>(y) * mapStride;
        for (std::int32_t x = 0; x < width; ++x) {
            std::uint16_t g;
            std::memcpy(&g, mrow + ((2 * x) ^ 2), sizeof g);
            if (g <= 1) continue;
            std::uint8_t& h = grow[x ^ 3];
            const unsigned half = h / 2u;
            h = static_cast<std::uint8_t>(half < g / 2u ? half : h - g / 2u);
        }
    }
    return IPS_OK;
}

}  // extern "C"
