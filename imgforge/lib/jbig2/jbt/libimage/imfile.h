// What the image file families share: element byte order, packed rows in file form, and
// the size check every reader makes before it allocates for sizes read from a file.
#pragma once

#include <cstdio>
#include <optional>

#include "image_internal.h"

namespace imgforge::jbt {

// Bytes a reader may allocate for width x height elements of elem bytes, or nothing when
// the sizes are negative, overflow or pass the allocation cap.
std::optional<std::size_t> file_pixels_bytes(int64_t width, int64_t height, int64_t elem);

// False when the stream is known to hold fewer than bytes more bytes; a stream whose end
// cannot be found (a pipe) is given the benefit of the doubt. Readers ask before they
// allocate, so a header's size that the data does not back costs nothing.
bool stream_holds(FILE* f, uint64_t bytes);

// Reads the packed rows of a "P4" body (ceil(width / 8) bytes a row, first pixel in the
// most significant bit) into a new type-100 image. False on short data or memory; then
// nothing is handed out.
bool read_packed_rows(JbtState* st, FILE* f, int32_t width, int32_t height, JbtImage** out);

// Writes a type-100 image's rows in that form. False when a write fails.
bool write_packed_rows(const JbtImage* im, FILE* f);

// Reverses the bytes of count elements of elem bytes (2, 4 or 8) in place, turning
// most-significant-first file order into the machine's order and back.
void swap_elements(unsigned char* p, std::size_t count, int elem);

}  // namespace imgforge::jbt
