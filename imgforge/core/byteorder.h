// Loads and stores of fixed-width integers in a stated byte order, for bytes that reach
// files, streams and wires. Never cast a buffer to a wider type.
#pragma once

#include <cstdint>

namespace imgforge {

// Bytes are combined by value, so p needs no alignment and the host's byte order does not matter;
// bytes 12 34 (hex) give 0x1234.
inline std::uint16_t load_be16(const unsigned char* p) {
    return std::uint16_t((p[0] << 8) | p[1]);
}
inline std::uint16_t load_le16(const unsigned char* p) {
    return std::uint16_t(p[0] | (p[1] << 8));
}
// Reads exactly three bytes, so the top eight bits of the result are zero.
inline std::uint32_t load_be24(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | std::uint32_t(p[2]);
}
// Each byte is widened before its shift: as a plain int, a first byte of 0x80 or more shifted by
// 24 would run into the sign bit.
inline std::uint32_t load_be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
           (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}
inline std::uint32_t load_le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}
// All eight bytes must be readable, which is why BitReader::peek gathers the last few bytes of its
// range singly. The high half is widened first, since shifting a 32-bit value by 32 is undefined.
inline std::uint64_t load_be64(const unsigned char* p) {
    return (std::uint64_t(load_be32(p)) << 32) | load_be32(p + 4);
}
inline std::uint64_t load_le64(const unsigned char* p) {
    return std::uint64_t(load_le32(p)) | (std::uint64_t(load_le32(p + 4)) << 32);
}
inline void store_be16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline void store_le16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
inline void store_be32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
inline void store_le32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}
// The high half goes first; the second cast keeps just the low 32 bits.
inline void store_be64(unsigned char* p, std::uint64_t v) {
    store_be32(p, std::uint32_t(v >> 32));
    store_be32(p + 4, std::uint32_t(v));
}
inline void store_le64(unsigned char* p, std::uint64_t v) {
    store_le32(p, std::uint32_t(v));
    store_le32(p + 4, std::uint32_t(v >> 32));
}

// These swap whatever the host's order is, so swap16(0x1234) is 0x3412 everywhere.
inline std::uint16_t swap16(std::uint16_t v) { return __builtin_bswap16(v); }
inline std::uint32_t swap32(std::uint32_t v) { return __builtin_bswap32(v); }
inline std::uint64_t swap64(std::uint64_t v) { return __builtin_bswap64(v); }

constexpr bool host_is_little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

}  // namespace imgforge
