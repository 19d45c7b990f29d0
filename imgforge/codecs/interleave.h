// Layout kernels of the interleave operation, and the sample access the layout
// operations share (pad reads and writes pixels through it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipshared/i_vector.h"
#include "qeng_desc.h"
#include "qeng_layoutops.h"

namespace imgforge {


// Sample k of a line of depth-bit samples. Depths below 8 are a bit stream over bytes,
// 9 to 15 a bit stream over host-order 16-bit words (the engine's storage of those
// depths), each unit read from its most significant bit.
std::uint32_t get_sample(const unsigned char* line, std::size_t k, unsigned depth);
void put_sample(unsigned char* line, std::size_t k, unsigned depth, std::uint32_t value);

// Bytes of one sample for the whole-unit depths 8, 16, 32 and 64; 0 for the bit-packed ones.
unsigned whole_sample_bytes(unsigned depth);

// One line from scanline to pixel interleave: sample j of part i (the part's line starting
// at in + offsets[i]) goes to position j * parts + i of out. Bit-packed depths clear the
// output line first (out_bytes of it). The vector unit changes the speed, never the bytes.
void interleave_to_pixel(const unsigned char* in, const std::size_t* offsets, unsigned parts,
                         std::size_t pixels, unsigned depth, unsigned char* out,
                         std::size_t out_bytes,
                         convpipe::ip::VectorUnit unit = convpipe::ip::vector_unit());

// The inverse: part i's line is written at out + offsets[i], out_bytes in all. At most
// QENG_HDR_MAX_PARTS parts.
void interleave_to_scanline(const unsigned char* in, const std::size_t* offsets, unsigned parts,
                            std::size_t pixels, unsigned depth, unsigned char* out,
                            std::size_t out_bytes,
                            convpipe::ip::VectorUnit unit = convpipe::ip::vector_unit());

// The inverse into lines anywhere: part i's line is written at outs[i], the units that
// hold its samples and no more (bytes, or for 9 to 15 bits 16-bit words; bit-packed
// depths clear them first), with the bytes interleave_to_scanline gives there.
void interleave_to_planes(const unsigned char* in, unsigned char* const* outs, unsigned parts,
                          std::size_t pixels, unsigned depth,
                          convpipe::ip::VectorUnit unit = convpipe::ip::vector_unit());

}  // namespace imgforge
