// The colour pairs of the xyzzy operation (xyzzy.cpp), and the reader of its map texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace imgforge::colour_ops {

// One colour of a pair list: its values, the first count of them given.
struct XyzzyColour {
    static constexpr int max_values = 36;
    int count = 0;
    std::int32_t values[max_values] = {};
};

// Reads a map text: tokens between white space, "in:" opening an input colour and "out:"
// an output colour, every other token a decimal integer appended to the colour last opened
// (integers before the first colour are ignored). Every colour of a side must have as many
// values as its first, at most max_values. 1 with ins and outs in text order; else -1 with
// error holding the message ("QE-09: Space missing after in: or out: in Mapfile\n", or
// "QE-09: Error in Mapfile line %d.\n" with the number of "in:" tokens read so far).
int parse_xyzzy_map(std::string_view text, std::vector<XyzzyColour>& ins, std::vector<XyzzyColour>& outs,
                    std::string& error);

}  // namespace imgforge::colour_ops
