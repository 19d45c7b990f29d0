// PDF417 (ISO/IEC 15438): the byte-compacted codeword sequence with its pads and
// Reed-Solomon error correction over GF(929), the symbol's rows, the row indicators and the
// modules of each row.
#pragma once

#include <cstddef>
#include <vector>

namespace imgforge::render::pdf417 {

struct Shape {
    int columns = 0;  // data codewords per row, 1 to 30
    int level = 0;    // error-correction level, 0 to 8
    int ecc = 0;      // error-correction codewords, 2^(level + 1)
    int rows = 0;     // 3 to 90
};

// The shape of a symbol of bytes data bytes, or the refusal's text (without its prefix).
// A symbol holds at most 928 codewords (rows x columns): its length descriptor is one.
const char* plan(std::size_t bytes, int columns, int level, Shape& shape);

// Every codeword of the symbol, row by row: the length descriptor, the byte-compaction
// latch, the data, the pads, then the error correction, highest degree first.
std::vector<int> codewords(const unsigned char* data, std::size_t bytes, const Shape& shape);

// The left and right row-indicator codewords of row (0-based).
int left_indicator(int row, const Shape& shape);
int right_indicator(int row, const Shape& shape);

// The coefficients a0 .. a(k-1) of level's generator polynomial, (x - 3)(x - 3^2)...(x - 3^k)
// = x^k + a(k-1) x^(k-1) + ... + a0 over GF(929), made when the library is compiled.
const int* generator(int level);

// The modules of a row, start to stop: 2 spaces, the start pattern, the left indicator, the
// row's codewords of cw (which holds every codeword of the symbol), the right indicator, the
// stop pattern and 2 spaces; 17 columns + 73 values, 1 a bar and 0 a space.
constexpr int frame_modules = 73;
void row_modules(const std::vector<int>& cw, const Shape& shape, int row, unsigned char* modules);

}  // namespace imgforge::render::pdf417
