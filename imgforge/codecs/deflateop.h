// The deflate operation: one image stream compressed with zlib, or one level of deflate
// coding removed.
#pragma once

#include "qeng_codecops.h"
#include "qeng_desc.h"

namespace imgforge {

extern const QEngFuncDesc deflate_descriptor;

}  // namespace imgforge
