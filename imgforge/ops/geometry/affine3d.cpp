// The direct 3-D rotation: turns an 8-bit grey or RGB image about the x, y and z axes in a
// chosen order (or through nine coefficients) and shows the turned image plane in parallel
// projection. Exports the init point QEngAffine3d.
//
// Each output pixel is lifted onto the turned plane (Z from the plane's normal) and mapped
// back through the inverse matrix by the resampling core that "affine2d" holds.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "affine_map.h"
#include "core/messages.h"
#include "qeng_state.h"

namespace imgforge {
namespace affine3d {
namespace {

const char* const affine3d_args[] = {"interpolate:", "eight_neighbors:", "kernel_size:i", "order:s",   "xangle:f",
                                     "yangle:f",     "zangle:f",         "scale:ff",      "offset:ii", "dimension:ii",
                                     "bgcolor:#i",   "coeffs:#f",        "input:h",       nullptr};

// r = a * b, 3 x 3 row by row.
void multiply(const double* a, const double* b, double* r) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i * 3 + j] = a[i * 3] * b[j] + a[i * 3 + 1] * b[3 + j] + a[i * 3 + 2] * b[6 + j];
}

void rotation(char axis, double t, double* m) {
    const double c = std::cos(t), s = std::sin(t);
    const double x[9] = {1, 0, 0, 0, c, s, 0, -s, c};
    const double y[9] = {c, 0, -s, 0, 1, 0, s, 0, c};
    const double z[9] = {c, s, 0, -s, c, 0, 0, 0, 1};
    std::copy_n(axis == 'x' ? x : axis == 'y' ? y : z, 9, m);
}

int init(affine_map::MapOp& op, QEngArgv argv) {
    QEngState* st = &op.head.base.state;
    op.three_d = true;
    affine_map::Request r;
    int has_order = 0, has_x = 0, has_y = 0, has_z = 0;
    opkit::Text order;
    double angles[3] = {0, 0, 0};
    if (opkit::parse_args(argv, affine3d_args,
                          {{&r.interpolate}, {&r.eight_neighbors}, {&r.has_kernel, &r.kernel}, {&has_order, &order},
                           {&has_x, &angles[0]}, {&has_y, &angles[1]}, {&has_z, &angles[2]},
                           {&r.has_scale, &r.sx, &r.sy}, {&r.has_offset, &r.offset[0], &r.offset[1]},
                           {&r.has_dimension, &r.dimension[0], &r.dimension[1]}, {&r.has_bgcolor, &r.bgcolor},
                           {&r.has_coeffs, &r.coeffs}, {&r.has_input, &r.input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = nullptr;
    if (const int res = affine_map::check_input(op, r, in); res != 1) return res;
    const char* letters = has_order && order ? order.get() : "xyz";
    const bool permutation = std::strlen(letters) == 3 && std::count(letters, letters + 3, 'x') == 1 &&
                             std::count(letters, letters + 3, 'y') == 1 && std::count(letters, letters + 3, 'z') == 1;
    if (!permutation) return opkit::refuse(st, msg::arguments, "order must specify x,y, and z.");
    if (!r.has_scale) r.sx = r.sy = 1;
    if (!has_x) angles[0] = 0;
    if (!has_y) angles[1] = 0;
    if (!has_z) angles[2] = 0;
    double m[9];
    if (r.has_coeffs) {
        if (r.coeffs.count() != 9) return opkit::refuse(st, msg::arguments, "must specify all 9 coefficients.");
        std::copy(r.coeffs.begin(), r.coeffs.end(), m);
    } else {
        // R3 R2 R1: the first letter's rotation meets a point first.
        double acc[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, step[9], next[9];
        for (int k = 0; k < 3; ++k) {
            const char axis = letters[k];
            rotation(axis, affine_map::radians(angles[axis - 'x']), step);
            multiply(step, acc, next);
            std::copy_n(next, 9, acc);
        }
        std::copy_n(acc, 9, m);
        for (int j = 0; j < 3; ++j) {
            m[j] *= r.sx;
            m[3 + j] *= r.sy;
        }
    }
    return affine_map::finish(op, r, in, m);
}

}  // namespace
}  // namespace affine3d

extern "C" IMGFORGE_API int QEngAffine3d(QEngArgv argv, QEngState** state) {
    return opkit::run_op<affine_map::MapOp>(state, "affine3d", {affine_map::begin_image},
                                            [&](affine_map::MapOp& op) { return affine3d::init(op, argv); });
}

namespace affine3d {
extern const QEngFuncDesc descriptor = opkit::Describe("affine3d", "QEngAffine3d", QEngAffine3d)
                                           .args(affine3d_args)
                                           .formats(affine_map::formats)
                                           .about("rotates an image arbritraly in the x,y,z axis", "")
                                           .categories(affine_map::categories);
}  // namespace affine3d
}  // namespace imgforge
