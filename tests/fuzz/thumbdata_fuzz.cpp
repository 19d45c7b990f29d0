// Fuzzes thumbnail files as a client's GetThumbnailData reads them: the size request, a
// buffer one byte short (nothing written), and the rows into a buffer of exactly the
// size reported, whose guard bytes after it must stay.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "items.h"

#include "fuzz_reach.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1u << 16)) return 0;
    uint32_t count = 0;
    int32_t info[11];
    if (devlink::ThumbnailRows(data, size, nullptr, &count, info) != S_OK) return 0;
    fuzzreach::mark();
    if (count == 0 || count > (1u << 26)) std::abort();
    std::vector<uint8_t> buffer(size_t(count) + 16, 0xA5);
    uint32_t short_count = count - 1;
    if (devlink::ThumbnailRows(data, size, buffer.data(), &short_count, nullptr) != HRESULT(0x8007007A) ||
        short_count != count || buffer[0] != 0xA5)
        std::abort();
    uint32_t n = count;
    if (devlink::ThumbnailRows(data, size, buffer.data(), &n, info) != S_OK || n != count) std::abort();
    for (size_t i = count; i < buffer.size(); ++i)
        if (buffer[i] != 0xA5) std::abort();
    return 0;
}
