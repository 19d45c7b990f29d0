// Shared by the colour operations on the plain chunk shape (matrixmult, lutmap, icc): the
// check of an input chunk, the output chunk of a converted one, and the copy of the mask
// and extra separations that pass unchanged.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/opkit.h"
#include "qeng_types.h"

namespace imgforge::colour_ops {

using opkit::chunk_holds;

// Output chunk 0: lines of the buffer, marked last when the input chunk was.
inline void deliver(opkit::ChunkOp& c, std::size_t bytes, std::size_t lines, int in_flags) {
    c.out_chunk.data = c.buffer;
    c.out_chunk.bytes = int(bytes);
    c.out_chunk.lines = int(lines);
    c.out_chunk.flags = in_flags & QENG_CHUNK_LAST;
}

// Copies the carried separations of one scanline-interleaved line: they follow in_image
// (out_image) separations, each stepped by its own bytes.
inline void copy_carried(unsigned char* dst, const std::size_t* out_bytes, unsigned out_image, const unsigned char* src,
                         const std::size_t* in_bytes, unsigned in_image, unsigned carried) {
    std::size_t from = 0, to = 0;
    for (unsigned k = 0; k < in_image; ++k) from += in_bytes[k];
    for (unsigned k = 0; k < out_image; ++k) to += out_bytes[k];
    for (unsigned k = 0; k < carried; ++k) {
        std::memcpy(dst + to, src + from, std::min(in_bytes[in_image + k], out_bytes[out_image + k]));
        from += in_bytes[in_image + k];
        to += out_bytes[out_image + k];
    }
}

}  // namespace imgforge::colour_ops
