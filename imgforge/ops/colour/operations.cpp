// The colour family's operations, as the engine registers them.
#include "core/opkit.h"

// One line per operation of the family: X(<namespace of its descriptor>, <descriptor>).
#define IMGF_COLOUR_OPERATIONS(X) \
    X(imgforge::paper, descriptor) \
    X(imgforge::colour_ops, colorident_descriptor) \
    X(imgforge::colour_ops, iccbase_descriptor) \
    X(imgforge::colour_ops, changespace_descriptor) \
    X(imgforge::colour_ops, quickchangespace_descriptor) \
    X(imgforge::colour_ops, fastspace_descriptor) \
    X(imgforge::colour_ops, maps_descriptor) \
    X(imgforge::colour_ops, tomap_descriptor) \
    X(imgforge::colour_ops, unmap_descriptor) \
    X(imgforge::colour_ops, cspace_descriptor) \
    X(imgforge::colour_ops, invert_descriptor) \
    X(imgforge::colour_ops, xyzzy_descriptor) \
    X(imgforge::colour_ops, degif_descriptor) \
    X(imgforge::colour_ops, range_descriptor) \
    X(imgforge::colour_ops, matrixmult_descriptor) \
    X(imgforge::colour_ops, lutmap_descriptor) \
    X(imgforge::colour_ops, icc_descriptor) \
    X(imgforge::colour_ops, inklimit_descriptor) \
    X(imgforge::colour_ops, keycolor_descriptor) \
    X(imgforge::colour_ops, hlc_descriptor) \
    X(imgforge::colour_ops, pseudo_descriptor) \
    X(imgforge::colour_ops, colorize_descriptor) \
    X(imgforge::colour_ops, color2bw_descriptor) \
    X(imgforge::colour_ops, sgm_descriptor)

// Hands the colour family's list of descriptors to the registration macro of the operation kit.
// The list is an X-macro, so the kit decides what each pair of namespace and descriptor name
// expands to. A new operation needs its own line there, and its descriptor must have external
// linkage in the namespace given. The paper operation has a namespace of its own, while the others
// share colour_ops and so need distinct descriptor names.
IMGF_FAMILY_OPERATIONS(imgforge::colour_ops, IMGF_COLOUR_OPERATIONS)
