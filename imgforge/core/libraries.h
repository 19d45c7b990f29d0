// Library registration inside the engine: the library whose register entry is running.
#pragma once

#include "qeng_library.h"

namespace imgforge {

// The library being registered, or null; the caller holds 'INFO'.
QEngLibrary* current_library();

}  // namespace imgforge
