// The parts of the histogram manipulation that work without an engine state: the
// histogram and curve text files and the curve a histogram gives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace imgforge::toolkit::analysis {

// A histogram or curve text file: an optional name line, an optional "bits N" line (8 when
// absent), then one value a line up to 2^bits values, ended early by an empty line or the
// end of the file (values not given are 0).
struct TextHistogram {
    std::string name;
    unsigned bits = 8;
    std::vector<std::int32_t> values;
};

enum class TextHistogramStatus { ok, bad_bits, unreadable };

// Reads a file's lines (line ends and carriage returns already dropped). bad_bits for a
// bits line outside 1..16; unreadable for no lines, a name line followed by neither a bits
// line nor a value, or a value line that is not an unsigned 16-bit number.
TextHistogramStatus read_histogram_lines(const std::vector<std::string>& lines, TextHistogram& out);

// How a histogram is shaped before its curve is made.
struct CurveShaping {
    bool clip = false;      // peaks pulled down towards a sixteenth of the inner maximum
    bool cuberoot = false;  // every non-zero bin by its truncated cube root
    bool has_power = false; // every non-zero bin raised to power, truncated
    double power = 1.0;
    bool stretch = false;   // a linear stretch of the occupied range, not equalisation
};

// The tone curve of histogram h (its size a power of two): the stretch, or equalisation,
// matched to target's sums when target (of the same size) is given. An empty histogram, or
// one that shaping leaves empty, gives the identity curve.
void make_curve(std::vector<std::int64_t> h, const CurveShaping& how, const std::vector<std::int32_t>* target,
                std::vector<std::int32_t>& curve);

// A curve of any size resampled to 2^bits values, its levels scaled to the new range.
void resample_curve(std::vector<std::int32_t>& values, unsigned bits);

}  // namespace imgforge::toolkit::analysis
