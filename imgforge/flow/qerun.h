// What the chain runner shares with its program form and its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace imgforge::flow {

// The words of a runner command line: blanks separate words; a quoted part (single or
// double quotes, up to the same quote) keeps its blanks and loses its quotes. A quoted part
// after word characters continues that word; one that starts a word is a word of its own
// (an empty one too) and whatever follows its closing quote starts the next word. A quote
// without a partner is dropped.
std::vector<std::string> split_run_words(std::string_view text);

// "st", "nd", "rd" for images 1 to 3, "th" for every other number (so 21th and 22th).
const char* image_suffix(int number);

}  // namespace imgforge::flow
