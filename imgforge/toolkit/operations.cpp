// The toolkit's operations, as the engine registers them.
#include "core/opkit.h"

// One line per operation of the family: X(<namespace of its descriptor>, <descriptor>).
#define IMGF_TOOLKIT_OPERATIONS(X) \
    X(imgforge::toolkit::analysis::histogram, descriptor) \
    X(imgforge::toolkit::analysis::histostat, descriptor) \
    X(imgforge::toolkit::analysis::histomanip, descriptor) \
    X(imgforge::toolkit::analysis::simplemap, descriptor) \
    X(imgforge::toolkit::analysis::levelsmap, descriptor) \
    X(imgforge::toolkit::analysis::diversemap, descriptor) \
    X(imgforge::toolkit::analysis::heckbertmap, descriptor) \
    X(imgforge::toolkit::analysis::avginfo, descriptor) \
    X(imgforge::toolkit::analysis::viewtags, descriptor) \
    X(imgforge::toolkit::analysis::crc, descriptor) \
    X(imgforge::toolkit::analysis::de, descriptor) \
    X(imgforge::toolkit::analysis::jpgestimator, descriptor) \
    X(imgforge::toolkit::analysis::octreemap, descriptor) \
    X(imgforge::toolkit::analysis::aicinfo, descriptor) \
    X(imgforge::toolkit::analysis::aicinfo, binary_descriptor) \
    X(imgforge::toolkit::analysis::aicinfo_cluster, descriptor) \
    X(imgforge::toolkit::analysis::binskewangle, descriptor) \
    X(imgforge::toolkit::analysis::skewangle, descriptor) \
    X(imgforge::toolkit::analysis::ccinfo, descriptor) \
    X(imgforge::toolkit::analysis::bkgdetect, descriptor) \
    X(imgforge::toolkit::analysis::awlinefilt, descriptor) \
    X(imgforge::toolkit::analysis::awlineseg, descriptor) \
    X(imgforge::toolkit::analysis::plateninfo, descriptor) \
    X(imgforge::toolkit::analysis::awbldwin, descriptor) \
    X(imgforge::toolkit::analysis::hlcinfo, descriptor)

// Passes the list on by its bare name: a function-like macro without parentheses after it is not
// expanded, so the family macro can apply the list to an X of its own choosing. An entry is the
// pair of namespace and descriptor, not the namespace alone: aicinfo stands twice, with descriptor
// and with binary_descriptor, so 25 entries cover 24 namespaces. Each entry but the last needs its
// closing backslash, and a // comment inside the list would swallow the entries after it, since
// lines are joined before comments are removed.
IMGF_FAMILY_OPERATIONS(imgforge::toolkit, IMGF_TOOLKIT_OPERATIONS)
