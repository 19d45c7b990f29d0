// The enhancement analysis's local contrast step: its settings, the working image handed to
// the toolkit's local contrast enhancement, the tile curves it decides on, and their knots.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "enhance/aie_analysis.h"
#include "enhance/aie_params.h"
#include "qi_curves.h"
#include "qi_filter.h"
#include "qi_image.h"
#include "qi_toolkit.h"

namespace imgforge::enhance {

enum class LceStore { none, trc, knot };

struct Knot {
    int x = 0, y = 0;
    bool operator==(const Knot& o) const { return x == o.x && y == o.y; }
};

// The knots of a curve within tolerance t: every entry lies within t of the straight pieces
// between them; the first knot ends the curve's leading flat run, the last is its end.
std::vector<Knot> aieTileKnots(const int* curve, int n, double t);

// The working size for a w x h image: the longer side max_size and the other scaled by the
// single-precision ratio (max_size 0: the image's own).
std::array<int, 2> lce_working_size(int w, int h, int max_size);

// Whether a toolkit status stands for memory running out.
bool lce_out_of_memory(int status);

struct QiColorImageFree {
    void operator()(QiColorImage* p) const noexcept { QiColorImageDelete(p); }
};
struct QiTileTRCFree {
    void operator()(QiTileTRC* p) const noexcept { QiTileTRCDelete(p); }
};
struct QiBlockFree {
    void operator()(std::uint8_t* p) const noexcept { QiFree(p); }
};

class LocalContrast {
public:
    bool enabled = false, active = false, performed = false, forced = false;
    LceStore store = LceStore::trc;
    int h = 8, v = 8;  // tile rows, tile columns
    int segments = 4, max_size = 0, config = 2;
    double scale = 1.0, max_gain = 3.0, k = 40.0, cutoff = 0.626;
    bool thresholds_given = false;
    std::array<QiLocalContrastEnhancementDMThreshold, 5> thresholds{};
    std::int64_t max_knots = 700;
    int n = 256;
    std::unique_ptr<QiTileTRC, QiTileTRCFree> grid;
    // The image's rows as they came (one byte a sample, pixel-interleaved when colour);
    // the toolkit's working image is made from them once the exposure curve is known.
    std::unique_ptr<std::uint8_t, QiBlockFree> rows;
    int image_width = 0, image_height = 0, image_depth = 1;

    // Reads the settings and makes the grid and the working image (active: not switched
    // off by "disable"). false with err set when the settings size the step beyond its
    // limits or memory runs out.
    bool init(const ParamSets& p, bool active_wanted, bool forcelce, int table_size, int width, int height,
              bool colour, const AieLog& log, AieError& err);
    // One image line into the working image: grey, or pixel-interleaved red, green, blue.
    bool take_row(const Row& row);
    // Runs the toolkit's enhancement on the working image through the exposure curve (empty:
    // the identity). false with err set on a toolkit failure.
    bool run(const Curve& exposure, double jpegness, bool debug, const AieLog& log, AieError& err);

    // Tile (c, r) of the grid as a curve, and set from one.
    Curve tile(int c, int r) const;
    void set_tile(int c, int r, const Curve& curve);

    // The entry's tile fields: their bytes, and each field's description.
    std::size_t field_bytes() const;
    std::vector<std::string> field_specs() const;
    void write_fields(unsigned char* at) const;
};

}  // namespace imgforge::enhance
