// The engine's environment inside the engine: the debug switches the life cycle sets, the
// system's temporary folder, and the cache reset the final shutdown and tests use.
#pragma once

#include <string>

#include "qeng_env.h"

namespace imgforge {

// QEENV_DEBUG and QEFINDFILE_DEBUG, read by the engine's first start. Until then each is
// read once from the process environment (set and not "0" is on).
void set_env_debug_switches(bool env_debug, bool findfile_debug);

// $TMPDIR when set and not empty, else "/tmp" (no trailing separator).
std::string system_temp_folder();

// Frees every cached variable (the clean-up at the final shutdown). Values handed out
// before become invalid.
void env_cache_clear();

}  // namespace imgforge

namespace imgforge {

// Creates the folder path (UTF-8; its parent must exist). True when it was made or
// already is a folder.
bool make_folder(const char* path);

}  // namespace imgforge
