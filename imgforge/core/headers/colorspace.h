// Colour-space codes inside the engine: the table of named codes, for code that lists or
// walks them (descriptor colour-space lists, header checks).
#pragma once

#include "core/span.h"
#include "qeng_color.h"

namespace imgforge {

struct ColourSpaceInfo {
    QEngColor code;
    const char* name;  // canonical name, as QEngClr2Str gives it
    int channels;      // -1: not fixed by the colour space
};

// Every named code in ascending order.
span<const ColourSpaceInfo> colour_spaces();

}  // namespace imgforge
