// The system's message texts, shared by the utility functions and the exceptions.
#ifndef SCANPURGE_SYSTEM_TEXT_H
#define SCANPURGE_SYSTEM_TEXT_H

#include "cystring.h"

namespace scanpurge {

// The system's message for a Win32 code, line break included; empty when it has none.
CYString system_message(DWORD code);

}  // namespace scanpurge

#endif
