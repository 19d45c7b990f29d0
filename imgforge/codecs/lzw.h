// The LZW codec's whole-buffer helpers for engine code, tests and benchmarks. The
// resumable codec itself is the C interface in qeng_lzw.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/span.h"
#include "qeng_lzw.h"

namespace imgforge::lzw {

struct Dialect {
    bool early_change = true;
    bool lsb_first = false;
    bool blocked = false;
    int root_code_size = 8;
};

// TIFF Compression 5 and PDF LZWDecode with EarlyChange 1 (the default).
constexpr Dialect tiff_dialect{true, false, false, 8};
// PDF LZWDecode with EarlyChange 0.
constexpr Dialect late_change_dialect{false, false, false, 8};
// GIF image data: code bytes in sub-blocks, without the zero-length terminator block.
constexpr Dialect gif_dialect{false, true, true, 8};

// The whole input coded as one stream; nothing when memory runs out or a byte is not
// below 2^root_code_size.
std::optional<std::vector<std::uint8_t>> encode(bytes_view data, const Dialect& dialect);

struct Decoded {
    std::vector<std::uint8_t> bytes;  // what was decoded before the end or the failure
    bool ok = false;                  // the end code was met and the stream was sound
};

// Decodes one stream fed whole, keeping at most max_bytes of output (more makes it fail).
Decoded decode(bytes_view code, const Dialect& dialect, std::size_t max_bytes);

// For a decoder: kept promises that each process call's output stays in place and
// unchanged until the next call begins, so the decoder reads earlier strings there instead
// of copying every call's output; a later call that continues right behind the last one
// copies nothing. Clearing it copies what is needed while the caller's bytes are still
// there. Encoders ignore it.
void keep_outputs(LZWCodec* codec, bool kept);

}  // namespace imgforge::lzw
