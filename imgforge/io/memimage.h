// What the memory readers share: the description of an image held in the caller's memory
// (from an input header or from arguments) and its chunking into whole scanlines.
#pragma once

#include <cstdint>
#include <vector>

#include "io/rw_pattern.h"

namespace imgforge::io {

// The arguments that describe the memory when no input header is given; each flag says
// whether the argument was present.
struct MemoryArgs {
    int has_pixels = 0, pixels = 0;
    int has_scanlines = 0, scanlines = 0;
    int has_interleave = 0, interleave = 0;
    int has_interleave_text = 0;
    char* interleave_text = nullptr;
    int has_photometry = 0, photometry = 0;
    int has_photometry_text = 0;
    char* photometry_text = nullptr;
    int has_parts = 0;
    int parts[3] = {0, 0, 0};
    const int* part_list = nullptr;  // "parts:v"
    int has_bits = 0, bits_count = 0;
    int* bits = nullptr;
    const int* bits_list = nullptr;  // "bits:v"
    int has_bytes = 0, bytes_count = 0;
    int* bytes = nullptr;
    const int* bytes_list = nullptr;  // "bytes:v"
    ~MemoryArgs();
};

// The image the memory holds.
struct MemoryImage {
    int pixels = 0;
    int scanlines = 0;
    int interleave = 0;
    int photometry = 0;
    unsigned parts[3] = {0, 0, 0};
    RowLayout rows;
};

// Describes the memory from the first input header, or else from the arguments (all of
// them required: "QE-120: %s: Required information missing about the image data"). The
// keyword forms give the interleave ("pixel" 1, "scanline" 0, case ignored) and the
// colour code. Compressed data are described without checking their line layout.
// -1 with a message on failure, 1 on success.
int describe_memory(QEngState* st, const QEngHeaderStruct* header, MemoryArgs& a,
                    MemoryImage& m, bool compressed);

// The window of the image and the output line sizes (for compressed data the window only);
// -1 with a message on failure.
int window_memory(QEngState* st, const char* name, MemoryImage& m, int has_win,
                  const QEngWin& win, int has_fwin, const QEngFWin& fwin, bool compressed);

// Lines of the next chunk: the smaller of per_chunk and what remains.
inline std::uint64_t chunk_lines(std::uint64_t per_chunk, std::uint64_t delivered,
                                 std::uint64_t total) {
    const std::uint64_t left = total > delivered ? total - delivered : 0;
    return per_chunk < left ? per_chunk : left;
}

// A generic output header of the window: part counts, the entries' bits and output
// bytes, two dimensions, interleave and colour; rest copied from the input header when
// there is one. Null when memory runs out.
HeaderPtr memory_output_header(const QEngHeaderStruct* input, const MemoryImage& m);

}  // namespace imgforge::io
