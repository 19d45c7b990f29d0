// The colour pairs of the xyzzy operation (xyzzy.cpp), and the reader of its map texts.
#pragma once

#include <cstddef>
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

// Image-mode colours on 8-bit planes: colours of parts samples each (low bytes), colour
// after colour; the outputs likewise, one for every input or a single one for all.
struct XyzzyPairs {
    const std::uint16_t* in_samples = nullptr;
    const std::uint16_t* out_samples = nullptr;
    std::size_t colours = 0;  // fewer than 255
    unsigned parts = 0;
    bool single = false;
};

// The vector units of the replacing kernel. Each gives the bytes of the baseline.
enum class XyzzyUnit { baseline, avx2, avx512 };
constexpr std::size_t xyzzy_block_pixels = 256;

// The unit this process runs: AVX-512 where the byte-permute unit serves, else AVX2 where
// the vector unit is AVX2, else the build's baseline.
XyzzyUnit xyzzy_unit();

// Pixels [x0, x1) of the planes in[0..parts) into out[0..parts) (other planes, not the same):
// each takes the pair of the first input colour it equals, or stays. x1 - x0 must be at
// least xyzzy_block_pixels. unit must run on this processor. The bytes ahead_bytes past
// each input plane's pixels (a later line's) are asked for while they are worked.
void xyzzy_replace(XyzzyUnit unit, const XyzzyPairs& pairs, const unsigned char* const* in, unsigned char* const* out,
                   std::size_t x0, std::size_t x1, std::size_t ahead_bytes = 0);

}  // namespace imgforge::colour_ops
