// The descriptors of the flow family's operations.
#pragma once

#include "qeng_desc.h"

namespace imgforge::flow {

// Declares one constant descriptor for each operation named here, so that other code can refer to
// it without seeing its definition; nselector's stands apart in a namespace of its own.
extern const QEngFuncDesc autoformat_descriptor;
extern const QEngFuncDesc cmdexec_descriptor;
extern const QEngFuncDesc display_descriptor;
extern const QEngFuncDesc dformat_descriptor;
extern const QEngFuncDesc qlz_descriptor;
extern const QEngFuncDesc qerun_descriptor;
extern const QEngFuncDesc pex_descriptor;
extern const QEngFuncDesc info_descriptor;
extern const QEngFuncDesc tiled_descriptor;

}  // namespace imgforge::flow

namespace imgforge::flow_select {

extern const QEngFuncDesc nselector_descriptor;

}  // namespace imgforge::flow_select
