// The ccitt operation: 1-bit images coded with CCITT Group 3 or Group 4, or decoded.
#pragma once

#include "qeng_codecops.h"
#include "qeng_desc.h"

namespace imgforge {

extern const QEngFuncDesc ccitt_descriptor;

}  // namespace imgforge
