// Ascii85 encoding of whole groups, the run the "ascii85" coder takes between groups. Private
// to textenc.cpp; declared here so that the tests run every unit side by side on the same
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipshared/i_vector.h"

namespace imgforge::textenc::a85 {

// The vector unit's width: AVX2 codes 8 groups a block, the AVX-512 unit with byte permutes
// 16; each gives the scalar loop's bytes.
using Unit = convpipe::ip::KernelUnit;

// The widest unit the engine's choice of vector unit allows in this process.
Unit chosen_unit();

// Whether this processor runs unit.
bool usable(Unit unit);

struct Coded {
    std::size_t used = 0, produced = 0;
};

// Whole groups of src (a zero group as "z") into dst while src holds a group and dst_n
// room for its characters. Bytes of dst past the characters made may be written over.
Coded encode_groups(const std::uint8_t* src, std::size_t src_n, std::uint8_t* dst, std::size_t dst_n,
                    Unit unit = chosen_unit());

}  // namespace imgforge::textenc::a85
