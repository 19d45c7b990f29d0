// The display format operation's view for its tests.
#pragma once

#include <string>
#include <vector>

#include "qeng_types.h"

namespace imgforge::flow {

// The inner operations of a display format state as they were initialised, each its name
// and arguments ("pixel encoding:#i 10 5 5 5 0 5 unit:i 16"); empty for another state.
std::vector<std::string> dformat_steps(QEngState* state);

}  // namespace imgforge::flow
