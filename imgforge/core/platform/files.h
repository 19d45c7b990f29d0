// Small files read whole straight through the system, with no stdio buffer and no size
// asked first: for tables the operations read at each set-up.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace imgforge {

// The first bytes of the file at path, up to cap, read to its end (pipes included): in
// buffer while they fit its size bytes, else in large. Empty when the file cannot be
// opened or read.
std::optional<std::string_view> read_file_head(const char* path, std::size_t cap, char* buffer, std::size_t size,
                                               std::string& large);

}  // namespace imgforge
