// What the direct affine transforms ("affine2d", "affine3d") share: the input checks, the
// output geometry from the forward map of the corners, the inverse matrix, and the
// resampling core that maps every output pixel back into the held input, by its nearest
// pixel or by a distance-weighted blend of samples taken towards the back-mapped places of
// its neighbouring output pixels. The core lives in affine2d.cpp.
#pragma once

#include <cstdint>
#include <vector>

#include "core/opkit.h"
#include "qeng_argv.h"
#include "qeng_hdrmgr.h"

namespace imgforge {
namespace affine_map {

// The arguments both take besides their matrix arguments.
struct Request {
    int interpolate = 0, eight_neighbors = 0, has_kernel = 0, kernel = 3;
    int has_scale = 0, has_offset = 0, has_dimension = 0, has_bgcolor = 0, has_coeffs = 0, has_input = 0;
    double sx = 1, sy = 1;
    int offset[2] = {0, 0};     // input row, then column
    int dimension[2] = {0, 0};  // output height, then width
    opkit::List<int> bgcolor;
    opkit::List<double> coeffs;
    void* input = nullptr;
};

struct MapOp {
    opkit::OpHead head;
    bool three_d;
    double m[9];         // the forward map, then its inverse (row by row; 2 x 2 in the first four)
    double nx, ny, inv_nz;  // the transformed plane's unit normal (3-D)
    double half_w, half_h;  // the input's halves
    std::int64_t in_w, in_h;
    std::uint32_t out_w, out_h;
    double x0, y0;       // the output's left and top edges in the centred system
    std::uint32_t row;
    unsigned channels;
    std::vector<std::size_t> in_at;  // each channel's offset in an input line
    std::vector<double> col_u, col_v;  // 2-D: each output column's share of u and v
    std::vector<unsigned char> fill;  // per channel
    // Interpolation: the neighbour offsets, the ring of back-mapped rows and its slots.
    unsigned half;
    std::vector<int> dr, dc;
    std::vector<double> ring_u, ring_v;  // K rows of out_w, slot by slot
    std::vector<unsigned> slot;          // ring slot of relative row -half .. half
    std::vector<double> su, sv, dist;    // per neighbour: the sample's place and distance
};

// The radians of degrees with pi as 3.14159, as both operations take angles.
inline double radians(double degrees) { return degrees * (1.0 / 180) * 3.14159; }

// Steps 2 of the set-up: the one input header, two-dimensional, uncompressed, image parts of
// one depth in scanline interleave. 1 with *in set, or the refusal's code.
int check_input(MapOp& op, Request& r, QEngHeaderStruct*& in);

// The rest of the set-up once the matrix (row by row: 4 values, or 9 for 3-D) is known:
// output size and origin, plane normal, interpolation tables, output header, inverse, and
// the line shape. 1 or the refusal's code.
int finish(MapOp& op, Request& r, QEngHeaderStruct* in, const double* matrix);

int begin_image(QEBase* base);

// The descriptor fields both share.
extern const char* const formats[];
extern const char* const categories[];

}  // namespace affine_map
}  // namespace imgforge
