// The geometry family's operations, as the engine registers them.
#include "core/opkit.h"

// One line per operation of the family: X(<namespace of its descriptor>, <descriptor>).
#define IMGF_GEOMETRY_OPERATIONS(X) X(imgforge::rotatebase, descriptor) \
    X(imgforge::nnscale, descriptor) \
    X(imgforge::spscale, descriptor) \
    X(imgforge::blscale, descriptor) \
    X(imgforge::bqscale, descriptor) \
    X(imgforge::subsample, descriptor) \
    X(imgforge::reduce, descriptor) \
    X(imgforge::scale, descriptor) \
    X(imgforge::crop, descriptor) \
    X(imgforge::shear, descriptor) \
    X(imgforge::sheary, descriptor) \
    X(imgforge::resize, descriptor) \
    X(imgforge::rotate, descriptor) \
    X(imgforge::thumbnail, descriptor) \
    X(imgforge::derotate, descriptor) \
    X(imgforge::tilt, descriptor) \
    X(imgforge::affine, descriptor) \
    X(imgforge::affine2d, descriptor) \
    X(imgforge::affine3d, descriptor) \
    X(imgforge::ishift, descriptor) \
    X(imgforge::permute, descriptor) \
    X(imgforge::qet, descriptor) \
    X(imgforge::replicate, descriptor) \
    X(imgforge::repliscale, descriptor) \
    X(imgforge::rescon, descriptor) \
    X(imgforge::aic, descriptor)

// The list is passed by name: with no parentheses after it, it stays unexpanded here, so the
// family macro can apply an X of its own to the pairs. A new operation needs its pair in the list,
// with a backslash on all lines but the last, and a descriptor with external linkage, as
// permute.cpp gets by writing extern before const.
IMGF_FAMILY_OPERATIONS(imgforge::geometry_ops, IMGF_GEOMETRY_OPERATIONS)
