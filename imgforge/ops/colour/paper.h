// The paper operation's descriptor, listed among the engine's built-in operations.
#pragma once

#include "qeng_desc.h"

namespace imgforge::paper {

extern const QEngFuncDesc descriptor;

}  // namespace imgforge::paper
