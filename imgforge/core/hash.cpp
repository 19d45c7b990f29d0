// The engine's bucket hash and the FNV-1 hash. Exports QEngHashBytes and QEngFNVHashBytes.
#include <cstdint>

#include "qeng_hash.h"

extern "C" {

IMGFORGE_API int QEngHashBytes(const void* bytes, size_t count) {
    if (bytes == nullptr) return 0;
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::uint32_t sum = 0;
    unsigned k = 1;
    for (size_t i = 0; i < count; ++i) {
        sum += ((2u * p[i] + 1u) * k) & 0xFFu;
        k += 2;
        if (k >= 255) k = 1;  // the factor stays odd, so every byte value moves the sum
    }
    return static_cast<int>(sum & 0xFFFFu);
}

IMGFORGE_API uint32_t QEngFNVHashBytes(const void* bytes, size_t count, uint32_t start) {
    if (bytes == nullptr) return start;
    const auto* p = static_cast<const unsigned char*>(bytes);
    std::uint32_t h = start;
    for (size_t i = 0; i < count; ++i) h = (h * 16777619u) ^ p[i];
    return h;
}

}  // extern "C"
