// What the dump and header operations share.
#pragma once

#include <string>

#include "io/rw_pattern.h"

namespace imgforge::io {

// The stream they write to: the file named, else the descriptor, else the handle (in this
// order of preference, not open_stream's), else the standard output.
StreamArgs dump_output(int has_name, const char* name, int has_fd, int fd, int has_fid, int fid);

// Appends the formatted text to s (at most 255 bytes of it).
void append(std::string& s, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace imgforge::io
