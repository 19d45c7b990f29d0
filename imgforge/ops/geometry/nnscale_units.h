// The units nnscale samples rows with. Private to nnscale.cpp; declared here so that the
// tests run every unit this processor has on the same images.
#pragma once

namespace imgforge::nnscale {

// portable: C++ loops at every depth; byte_permute: AVX-512 with VBMI at 1, 8 and 16 bits
// (other depths keep the portable loops); byte_shuffle: AVX2 at 8 and 16 bits where 32 output
// bytes come from 16 source bytes (enlarging by about 2 or more), else 16 output bytes from a
// few 16-byte windows where each serves two or more on average (reductions to about 1/8; the
// rest as portable). Each gives the portable loops' bytes.
enum class Unit { portable, byte_permute, byte_shuffle };

// The widest unit the engine's choice of vector unit allows in this process.
Unit chosen_unit();

// Whether this processor runs unit.
bool usable(Unit unit);

// The unit states made from now on sample with; chosen_unit() until called.
void use_unit(Unit unit);

}  // namespace imgforge::nnscale
