// Fuzzes the walk over one read's change records: records that run past the read, odd
// name lengths or misaligned offsets must end the walk, never be read past.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_reach.h"
#include "watch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the read's bytes, so that any read past them is caught.
    std::vector<uint8_t> read(data, data + size);
    size_t names = 0, units = 0;
    if (scanwatch::WalkChangeRecords(read.data(), read.size(), [&](DWORD, std::u16string_view name) {
            ++names;
            units += name.size();
        }) && names > 0)
        fuzzreach::mark();
    return names > size || units * 2 > size ? 1 : 0;
}
