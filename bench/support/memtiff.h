// One-strip TIFF files in memory through TIFFClientOpen, so that a benchmark can time
// libtiff's coders memory to memory beside ours.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <vector>

#include "pages.h"

namespace benchsupport {

struct MemTiff {
    std::vector<std::uint8_t> data;
    toff_t pos = 0;
    const std::vector<std::uint8_t>* view = nullptr;  // a file read in place instead of data
    const std::vector<std::uint8_t>& bytes() const { return view ? *view : data; }
};

// Opens the memory file with libtiff ("r" or "w"); close it with TIFFClose.
TIFF* open_mem_tiff(MemTiff& f, const char* mode);

// A one-strip 8-bit grey TIFF of width x height pixels coded with compression by libtiff.
MemTiff tiff_encode(const std::vector<std::uint8_t>& pixels, std::uint32_t width,
                    std::uint32_t height, int compression);

// The page as a one-strip 1-bit (white is zero) TIFF coded with compression by libtiff, or
// with its strip already coded, written raw.
MemTiff tiff_encode_bilevel(const BilevelPage& page, int compression);
MemTiff tiff_wrap_bilevel_strip(const BilevelPage& page, const std::vector<std::uint8_t>& strip,
                                int compression);

// The raw (still coded) bytes of strip 0, and strip 0 decoded by libtiff.
std::vector<std::uint8_t> tiff_raw_strip(MemTiff& f);
std::vector<std::uint8_t> tiff_decode_strip(MemTiff& f);

}  // namespace benchsupport
