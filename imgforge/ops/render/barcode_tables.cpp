// The published character tables of UPC-A and Code 39, as typed from the standards.
#include "ops/render/barcode_tables.h"

namespace imgforge::render::barcode_tables {

// Constant patterns that barcode.cpp draws from and barscan.cpp matches against. A digit's value
// is its index here; upc_modules inverts the same entry for the last six digits, so 0 gives
// 0001101 on the left and 1110010 on the right.
const char* const upc_left[10] = {"0001101", "0011001", "0010011", "0111101", "0100011",
                                  "0110001", "0101111", "0111011", "0110111", "0001011"};

const char code39_chars[code39_count + 1] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%*";

// Row k belongs to code39_chars[k], so both tables must change together: 'A' is index 10 in each.
const char* const code39_widths[code39_count] = {
    "111221211", "211211112", "112211112", "212211111", "111221112",  // 0-4
    "211221111", "112221111", "111211212", "211211211", "112211211",  // 5-9
    "211112112", "112112112", "212112111", "111122112", "211122111",  // A-E
    "112122111", "111112212", "211112211", "112112211", "111122211",  // F-J
    "211111122", "112111122", "212111121", "111121122", "211121121",  // K-O
    "112121121", "111111222", "211111221", "112111221", "111121221",  // P-T
    "221111112", "122111112", "222111111", "121121112", "221121111",  // U-Y
    "122121111", "121111212", "221111211", "122111211",               // Z - . space
    "121212111", "121211121", "121112121", "111212121",               // $ / + %
    "121121211",                                                      // *
};

int code39_index(char c) {
    // Stops before the terminating null, so '\0' gives -1; lower case does too, hence
    // code39_modules folds it first.
    for (int k = 0; k < code39_count; ++k)
        if (code39_chars[k] == c) return k;
    return -1;
}

}  // namespace imgforge::render::barcode_tables
