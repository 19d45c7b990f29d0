// The colour family's operations, as the engine registers them.
#include "ops/colour/colorident.h"
#include "ops/colour/iccbase.h"
#include "ops/colour/paper.h"

namespace imgforge::colour_ops {

// One line per operation of the family: &<its descriptor>,
extern const QEngFuncDesc* const operations[] = {
    &paper::descriptor,
    &colorident_descriptor,
    &iccbase_descriptor,
    nullptr,
};

}  // namespace imgforge::colour_ops
