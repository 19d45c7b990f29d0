// The user weight files of the interpolating scalers ("wizard:s"): decimal integers
// separated by white space, read as a scanf-style reader reads them, in units of 1/1024.
// The scalers decide how many a file must hold and what they mean.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace imgforge {
namespace weightfile {

// The largest weight, 1.0 in units of 1/1024.
constexpr int max_weight = 1024;

struct Weights {
    std::vector<int> values;     // the first `keep` integers, in file order
    std::size_t count = 0;       // every integer the text held, kept or not
    bool out_of_range = false;   // some integer lies outside 0 .. max_weight
};

// The integers of text up to the first word that is not one (an optional sign, then
// digits), as the reader stops there. An integer too large for an int counts as out of
// range and is kept as the bound it passes.
Weights parse(std::string_view text, std::size_t keep);

// The file at path read as parse reads text; nothing when it cannot be opened or read.
std::optional<Weights> read(const char* path, std::size_t keep);

}  // namespace weightfile
}  // namespace imgforge
