// The flow family's operations, as the engine registers them.
#include "flow/flowops.h"
#include "flow/mathop.h"
#include "flow/nmerge.h"
#include "flow/paths.h"

namespace imgforge::flow {

// One line per operation of the family: &<its descriptor>,
extern const QEngFuncDesc* const operations[] = {
    &autoformat_descriptor,
    &cmdexec_descriptor,
    &display_descriptor,
    &dformat_descriptor,
    &qlz_descriptor,
    &qerun_descriptor,
    &pex_descriptor,
    &info_descriptor,
    &tiled_descriptor,
    &mathop::descriptor,
    &nmerge::descriptor,
    &flow_paths::nbranch_descriptor,
    &flow_paths::nsplit_descriptor,
    &flow_paths::devnull_descriptor,
    &flow_paths::joinparts_descriptor,
    &flow_paths::bitblt_descriptor,
    &flow_select::nselector_descriptor,
    nullptr,
};

}  // namespace imgforge::flow
