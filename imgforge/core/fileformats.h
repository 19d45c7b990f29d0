// The file-format table inside the engine: reading a table text from any
// stream, and the signature matcher, which the tests and the fuzz target drive
// directly.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/span.h"
#include "qeng_fileformat.h"

namespace imgforge {

// One resolved signature byte: 0-255, or any_byte for "\?".
constexpr int any_byte = -1;

// Resolves a signature's escapes into one value per matched byte.
std::vector<int> signature_pattern(std::string_view signature);

// True when the whole pattern lies within bytes and matches them.
bool signature_matches(const std::vector<int>& pattern, bytes_view bytes);

// Reads table text from io as QEngReadFileFormats does once the stream is open:
// 1 with the table (null when there are no entries), 0 on a read error (nothing
// is kept).
[[nodiscard]] int read_file_formats(QEngIO* io, QEngFileFormatInfo** table);

}  // namespace imgforge
