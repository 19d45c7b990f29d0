// The enhancement family's operations, as the engine registers them.
#include "core/opkit.h"

// One line per operation of the family: X(<namespace of its descriptor>, <descriptor>).
#define IMGF_ENHANCE_OPERATIONS(X) X(imgforge::enhance, aieinfo_descriptor) \
    X(imgforge::enhance, acdlite_descriptor) \
    X(imgforge::enhance, contrast_descriptor) \
    X(imgforge::enhance, exposure_descriptor) \
    X(imgforge::enhance, sharp_descriptor) \
    X(imgforge::enhance, jpegdetect_descriptor) \
    X(imgforge::enhance, colorbalance_descriptor) \
    X(imgforge::enhance, aieinfoClassic_descriptor)

IMGF_FAMILY_OPERATIONS(imgforge::enhance, IMGF_ENHANCE_OPERATIONS)
