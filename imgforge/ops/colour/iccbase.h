// ICC profile application on the line shape: iccbase's recognition of the maker's
// profiles.
#pragma once

#include "qeng_color.h"
#include "qeng_desc.h"

namespace imgforge::colour_ops {

// The colour space a profile of the maker stands for: its description begins "Orvel" (any
// case) and names a colour keyword two characters after its ';'. 0 for any other profile.
QEngColor recognised_colour(void* profile);

}  // namespace imgforge::colour_ops
