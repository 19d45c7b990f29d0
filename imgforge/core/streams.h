// Byte streams inside the engine: the helpers the environment and smart-buffer families
// share with the stream back ends.
#pragma once

#include <string_view>

#include "qeng_io.h"

namespace imgforge {

// True when text is well-formed UTF-8 (what the platform's UTF-16 conversion accepts).
bool valid_utf8(std::string_view text);

}  // namespace imgforge
