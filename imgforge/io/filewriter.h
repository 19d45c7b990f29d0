// What the TIFF and JPEG writer operations share: whole files read through the engine's
// streams (profiles, Exif blocks), the test that a block is an ICC profile, the software
// text both put in their files, and the header's resolution.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qeng_types.h"

namespace imgforge::io {

// The whole content of a file (engine stream, mode "rb"); nullopt when it cannot be opened
// or read.
std::optional<std::vector<unsigned char>> read_whole_file(const char* name);

// True when the bytes are an ICC profile: a 128-byte header whose size field equals the
// length and whose signature at offset 36 is "acsp".
bool is_icc_profile(const unsigned char* data, std::size_t length);

// "OrvelQEngV4.1nov07C<code>" with the photometry's colour code.
std::string software_text(int photometry);

// The header's "Origin" "resolution" and "aspect" (0 when absent or unreadable) and its
// "units" text (empty when absent).
struct HeaderResolution {
    double resolution = 0;
    double aspect = 0;
    std::string units;
};
HeaderResolution header_resolution(QEngHeaderStruct* h);

}  // namespace imgforge::io
