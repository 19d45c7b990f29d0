// The lzw operation: one image stream compressed with the LZW codec, or one level of LZW
// coding removed.
#pragma once

#include "qeng_codecops.h"
#include "qeng_desc.h"

namespace imgforge {

extern const QEngFuncDesc lzw_descriptor;

}  // namespace imgforge
