// The filter family's operations, as the engine registers them.
#include "core/opkit.h"

// One line per operation of the family: X(<namespace of its descriptor>, <descriptor>).
#define IMGF_FILTER_OPERATIONS(X) \
    X(imgforge::filters, solidcolor_descriptor) \
    X(imgforge::filters, filter_descriptor) \
    X(imgforge::filters, median_descriptor) \
    X(imgforge::filters, smartfilter_descriptor) \
    X(imgforge::filters, unsharpmask_descriptor) \
    X(imgforge::filters, blur_descriptor) \
    X(imgforge::filters, pyramid_descriptor) \
    X(imgforge::filters, bindespeckle_descriptor) \
    X(imgforge::filters, thin_descriptor) \
    X(imgforge::filters, sigmafilter_descriptor)

IMGF_FAMILY_OPERATIONS(imgforge::filters, IMGF_FILTER_OPERATIONS)
