// Selection texts on arbitrary bytes: sel_create reads them and sel_get_row draws every
// row of an image of the size the first bytes give, with the blur they give, in bounded
// memory and time. A row reported untouched must hold one value throughout.
//   byte 0  width - 1 (1 to 256)     byte 1  height - 1 (1 to 256)
//   byte 2  blur amount              byte 3  bit 0: inside 0 and outside 255
//   the rest: the selection text (read as text, never as a file name)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ops/filters/selection.h"

#include "fuzz_reach.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] { return setenv("QE_SILENT", "1", 0) == 0; }();
    (void)quiet;
    if (size < 4 || size > (1u << 20)) return 0;
    const int width = data[0] + 1, height = data[1] + 1, blur = data[2];
    const bool inverted = (data[3] & 1) != 0;
    // A line end of its own keeps the text from being taken for a file name.
    const std::string text = std::string(reinterpret_cast<const char*>(data + 4), size - 4) + "\n";
    auto region = imgforge::selection::sel_create(text.c_str(), width, height, QEngFWin{0, 0, 1, 1}, blur,
                                                  inverted ? 0 : 255, inverted ? 255 : 0);
    if (!region) return 0;
    fuzzreach::mark();
    const QEngWin& w = region->window;
    if (region->bounded && (w.width < 0 || w.height < 0)) __builtin_trap();
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width));
    for (int y = 0; y < height; ++y) {
        const int touched = imgforge::selection::sel_get_row(*region, row.data(), y);
        if (touched == 0)
            for (std::uint8_t v : row)
                if (v != row[0]) __builtin_trap();
    }
    return 0;
}
