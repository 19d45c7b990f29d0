// Loaded modules inside the engine: the module cache used for binding, and the switch of
// its debug messages. modules.cpp is the only file that calls the platform's loader.
#pragma once

#include <string>

#include "qeng_library.h"

namespace imgforge {

// QESHARED_DEBUG, set by the engine's first start: each new cached module is reported.
void set_shared_debug(bool on);

// The module name, loaded through the cache (compared by the whole name); the module stays
// cached until the final shutdown. Null when it cannot be loaded or the cache is full.
void* module_cache_load(const char* name);

// The folder of the module holding the engine (the shared library, or the program it is
// linked into), without a trailing '/'; empty when the platform cannot tell. Plug-ins the
// engine loads on its own come from here only, never from the loader's search path.
std::string engine_module_folder();

// Number of modules in the cache (for tests).
int module_cache_size();

}  // namespace imgforge
