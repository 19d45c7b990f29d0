// Bit-depth conversion: the per-line sample kernels of the "convert" operation. Depths 1 to 8 are packed into bytes and 9 to 16 into host-order 16-bit words,
// first sample in the most significant bits; 32 is one float per sample, 64 a complex
// sample of two floats (real, imaginary).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ipshared/i_vector.h"
#include "qeng_desc.h"

namespace imgforge::convert {

enum class Mode {
    scaling,  // values are rescaled to the new range
    packing,  // values stay as they are (colour-map indices, omega parts)
};

// One routine for a pair of depths; built once per separation at set-up, then applied to
// every line. Integer-to-integer pairs carry a table of every output value.
class Converter {
public:
    // False when no routine covers the pair (the caller reports it).
    [[nodiscard]] bool setup(Mode mode, int in_depth, int out_depth);

    // Converts count samples from in to out (separate buffers); out receives exactly
    // the bytes the samples occupy at the output depth, pad bits zero.
    void run(const std::uint8_t* in, std::uint8_t* out, std::size_t count) const {
        run(in, out, count, convpipe::ip::vector_unit());
    }
    // The same on the given vector unit (the bytes do not depend on it).
    void run(const std::uint8_t* in, std::uint8_t* out, std::size_t count,
             convpipe::ip::VectorUnit unit) const;

    int in_depth() const { return in_depth_; }
    int out_depth() const { return out_depth_; }

private:
    Mode mode_ = Mode::scaling;
    int in_depth_ = 0;
    int out_depth_ = 0;
    std::vector<std::uint16_t> table_;  // integer pairs: output value per input value
};

// Whether a routine exists for the pair.
bool has_converter(Mode mode, int in_depth, int out_depth);

}  // namespace imgforge::convert
