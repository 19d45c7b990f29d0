// The colour family's operations, as the engine registers them.
#include "ops/colour/paper.h"

namespace imgforge::colour_ops {

// One line per operation of the family: &<its descriptor>,
extern const QEngFuncDesc* const operations[] = {
    &paper::descriptor,
    nullptr,
};

}  // namespace imgforge::colour_ops
