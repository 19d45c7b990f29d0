// The user weight file reader on arbitrary text: its integers, how many there were and
// whether one lies outside 0 to 1024, for every table size the scalers ask for. Seeds:
// seeds/weightfile, written by make_scale_seeds.sh (valid, short, negative and huge files).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ops/geometry/weightfile.h"

#include "fuzz_reach.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (std::size_t keep : {std::size_t{0}, std::size_t{8}, std::size_t{32}, std::size_t{1024}}) {
        const imgforge::weightfile::Weights w = imgforge::weightfile::parse(text, keep);
        if (w.values.size() > keep || w.values.size() > w.count) __builtin_trap();
        bool outside = false;
        for (int v : w.values) outside = outside || v < 0 || v > imgforge::weightfile::max_weight;
        if (outside && !w.out_of_range) __builtin_trap();
        if (w.count > 0) fuzzreach::mark();
    }
    return 0;
}
