// The locale records inside the engine.
#pragma once

#include <string>

#include "qeng_locale.h"

namespace imgforge {

// The system's grouping bytes (POSIX localeconv form: sizes, ended by 0 to repeat the last
// or by CHAR_MAX to stop) as the engine's text form ("3;0" = groups of three, repeating).
std::string grouping_text(const char* posix_grouping);

// Frees the user locale and marks it not loaded (the clean-up function).
void user_locale_reset();

}  // namespace imgforge
