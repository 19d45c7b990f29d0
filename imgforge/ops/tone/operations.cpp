// The tone family's operations, as the engine registers them.
#include "core/opkit.h"

// One line per operation of the family: X(<namespace of its descriptor>, <descriptor>).
#define IMGF_TONE_OPERATIONS(X) \
    X(imgforge::tone, trc_descriptor) \
    X(imgforge::tone, threshold_descriptor) \
    X(imgforge::tone, gamma_descriptor) \
    X(imgforge::tone, shifter_descriptor) \
    X(imgforge::tone::floyd, floyd_descriptor) \
    X(imgforge::tone, levels_descriptor) \
    X(imgforge::tone, bindilate_descriptor) \
    X(imgforge::tone, binerode_descriptor) \
    X(imgforge::tone, graydilate_descriptor) \
    X(imgforge::tone, grayerode_descriptor) \
    X(imgforge::tone, halftone_descriptor) \
    X(imgforge::tone, steinberg_descriptor) \
    X(imgforge::tone, makedot_descriptor) \
    X(imgforge::tone, htprotect_descriptor) \
    X(imgforge::tone, htprotect2_descriptor) \
    X(imgforge::tone, tiletrc_descriptor) \
    X(imgforge::tone, tvcolor_descriptor)

IMGF_FAMILY_OPERATIONS(imgforge::tone, IMGF_TONE_OPERATIONS)
