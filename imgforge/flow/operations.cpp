// The flow family's operations, as the engine registers them.
#include "core/opkit.h"

// One line per operation of the family: X(<namespace of its descriptor>, <descriptor>).
#define IMGF_FLOW_OPERATIONS(X) \
    X(imgforge::flow, autoformat_descriptor) \
    X(imgforge::flow, cmdexec_descriptor) \
    X(imgforge::flow, display_descriptor) \
    X(imgforge::flow, dformat_descriptor) \
    X(imgforge::flow, qlz_descriptor) \
    X(imgforge::flow, qerun_descriptor) \
    X(imgforge::flow, pex_descriptor) \
    X(imgforge::flow, info_descriptor) \
    X(imgforge::flow, tiled_descriptor) \
    X(imgforge::mathop, descriptor) \
    X(imgforge::nmerge, descriptor) \
    X(imgforge::flow_paths, nbranch_descriptor) \
    X(imgforge::flow_paths, nsplit_descriptor) \
    X(imgforge::flow_paths, devnull_descriptor) \
    X(imgforge::flow_paths, joinparts_descriptor) \
    X(imgforge::flow_paths, bitblt_descriptor) \
    X(imgforge::flow_select, nselector_descriptor)

IMGF_FAMILY_OPERATIONS(imgforge::flow, IMGF_FLOW_OPERATIONS)
