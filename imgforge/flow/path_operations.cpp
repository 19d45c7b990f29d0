// The data-path operations of the flow folder, as the engine registers them.
#include "flow/paths.h"

namespace imgforge::flow_paths {

// One line per operation of the family: &<its descriptor>,
extern const QEngFuncDesc* const operations[] = {
    &nbranch_descriptor,
    &nsplit_descriptor,
    &devnull_descriptor,
    &joinparts_descriptor,
    &bitblt_descriptor,
    nullptr,
};

}  // namespace imgforge::flow_paths
