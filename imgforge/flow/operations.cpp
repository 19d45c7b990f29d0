// The flow family's operations, as the engine registers them.
#include "flow/mathop.h"
#include "flow/nmerge.h"

namespace imgforge::flow {

// One line per operation of the family: &<its descriptor>,
extern const QEngFuncDesc* const operations[] = {
    &mathop::descriptor,
    &nmerge::descriptor,
    nullptr,
};

}  // namespace imgforge::flow
