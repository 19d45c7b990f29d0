// The pad operation: bytes or pixels added to or removed from the end of every line.
#pragma once

#include "qeng_desc.h"
#include "qeng_layoutops.h"

namespace imgforge {

extern const QEngFuncDesc pad_descriptor;


}  // namespace imgforge
