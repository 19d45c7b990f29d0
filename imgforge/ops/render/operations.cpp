// The render family's operations, as the engine registers them.
#include "core/opkit.h"

// One line per operation of the family: X(<namespace of its descriptor>, <descriptor>).
#define IMGF_RENDER_OPERATIONS(X) \
    X(imgforge::render, pattern_descriptor) \
    X(imgforge::render, fill_descriptor) \
    X(imgforge::render, tfill_descriptor) \
    X(imgforge::render, barcode_descriptor) \
    X(imgforge::render, barscan_descriptor) \
    X(imgforge::render, text_descriptor) \
    X(imgforge::render, label_descriptor) \
    X(imgforge::render, frame_descriptor) \
    X(imgforge::render, grid_descriptor) \
    X(imgforge::render, histoplot_descriptor) \
    X(imgforge::render, ovalframe_descriptor) \
    X(imgforge::render, shadow_descriptor) \
    X(imgforge::render, softedge_descriptor) \
    X(imgforge::render, sheenprint_descriptor)

IMGF_FAMILY_OPERATIONS(imgforge::render, IMGF_RENDER_OPERATIONS)
