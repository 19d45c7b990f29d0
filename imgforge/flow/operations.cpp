// The flow family's operations, as the engine registers them.
#include "flow/flowops.h"

namespace imgforge::flow {

// One line per operation of the family: &<its descriptor>,
extern const QEngFuncDesc* const operations[] = {
    &autoformat_descriptor,
    &dformat_descriptor,
    &qlz_descriptor,
    nullptr,
};

}  // namespace imgforge::flow
