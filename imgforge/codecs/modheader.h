// The header operations modheader and pixr.
#pragma once

#include "qeng_desc.h"
#include "qeng_headerops.h"

namespace imgforge {

extern const QEngFuncDesc modheader_descriptor;

}  // namespace imgforge
