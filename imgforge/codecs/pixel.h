// The pixel operation: packs the top bits of 8-bit parts into one unit per pixel.
#pragma once

#include "qeng_desc.h"
#include "qeng_layoutops.h"

namespace imgforge {

extern const QEngFuncDesc pixel_descriptor;

}  // namespace imgforge
