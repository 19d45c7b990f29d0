// Module tables of the linear symbologies the barcode operations draw and read.
#pragma once

namespace imgforge::render::barcode_tables {

// UPC-A (the GS1 barcode standard, section 5.2.1): the left-hand, odd-parity set A pattern of
// each digit, seven modules, '1' a bar. The right-hand set C is its complement.
extern const char* const upc_left[10];

// Code 39 (ISO/IEC 16388, table 1): the nine element widths of each character, bar first,
// '1' narrow and '2' wide, in the order of code39_chars.
constexpr int code39_count = 44;
extern const char code39_chars[code39_count + 1];
extern const char* const code39_widths[code39_count];

// The place of c in code39_chars, or -1.
int code39_index(char c);

}  // namespace imgforge::render::barcode_tables
