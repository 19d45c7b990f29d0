// Row helpers: a byte row copy, and runs of bits and single samples in packed rows, most
// significant bit first, for every operation that moves pixels of 1- to 32-bit rows.
//
// The bit-run functions touch exactly the bytes that hold bits of the run: source bytes
// outside it are never read and destination bytes outside it never written, so a run that
// ends on a row's last bit is safe on a row allocated to its exact size. Destination bits
// outside the run keep their values. Runs move 64 bits a step wherever the destination
// has whole bytes left; only the partial bytes at each end go bit-masked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace imgforge {

// Copies bytes bytes of a row from src to dst, which do not overlap, as memcpy does. Rows
// are copied one at a time into buffers at a fixed distance from their source, and at some
// distances (the destination a few bytes past the source, modulo 4 KB) the C library's
// string-move path for rows from 2 KB runs up to ten times slower; this copy moves 32
// bytes a step on AVX2 and costs the same at any distance.
void copy_row_bytes(void* dst, const void* src, std::size_t bytes);

// The engine's one bit-run copy. Bits are numbered from the most significant bit of each
// byte; src and dst do not overlap. Only the bytes the run spans are read or written, and
// the bits of dst before and after the run keep their values.
// Copies bits bits of src from bit src_bit to dst at bit dst_bit.
void copy_bit_run(const std::uint8_t* src, std::size_t src_bit, std::uint8_t* dst,
                  std::size_t dst_bit, std::size_t bits);

// As copy_bit_run to the start of dst, with the rest of dst's last byte zeroed: a row cut
// from another ends in pad bits of 0, whatever dst held.
void copy_bit_run_to_row(const std::uint8_t* src, std::size_t src_bit, std::uint8_t* dst,
                         std::size_t bits);

// As copy_bit_run, but only where mask (read from bit mask_bit) has a 1; a null mask copies
// every bit.
void copy_bit_run_where(const std::uint8_t* src, std::size_t src_bit, std::uint8_t* dst,
                        std::size_t dst_bit, std::size_t bits, const std::uint8_t* mask,
                        std::size_t mask_bit);

// ANDs the run of src onto dst: a 0 in src clears the bit of dst, a 1 leaves it.
void and_bit_run(const std::uint8_t* src, std::size_t src_bit, std::uint8_t* dst,
                 std::size_t dst_bit, std::size_t bits);

// ORs the run of src onto dst: a 1 in src sets the bit of dst, a 0 leaves it.
void or_bit_run(const std::uint8_t* src, std::size_t src_bit, std::uint8_t* dst,
                std::size_t dst_bit, std::size_t bits);

// Sets (value true) or clears bits bits of dst from bit dst_bit.
void fill_bit_run(std::uint8_t* dst, std::size_t dst_bit, std::size_t bits, bool value);

// Sample index of a row of depth-bit samples. Depths 1, 2, 4 and 8 are packed from the
// most significant bit; 16 and 32 are words in the machine's order, as the engine stores
// them. Other depths are not samples of a packed row (depth is checked by the caller, once
// per row, not here).
inline std::uint32_t row_sample(const std::uint8_t* row, std::size_t index, unsigned depth) {
    switch (depth) {
    case 8: return row[index];
    case 16: {
        std::uint16_t v;
        std::memcpy(&v, row + 2 * index, 2);
        return v;
    }
    case 32: {
        std::uint32_t v;
        std::memcpy(&v, row + 4 * index, 4);
        return v;
    }
    default: {
        const std::size_t bit = index * depth;
        return (std::uint32_t(row[bit >> 3]) >> (8 - depth - (bit & 7))) & ((1u << depth) - 1);
    }
    }
}

// Stores the low depth bits of value as sample index; the row's other bits keep their values.
inline void set_row_sample(std::uint8_t* row, std::size_t index, unsigned depth,
                           std::uint32_t value) {
    switch (depth) {
    case 8: row[index] = std::uint8_t(value); return;
    case 16: {
        const auto v = std::uint16_t(value);
        std::memcpy(row + 2 * index, &v, 2);
        return;
    }
    case 32: std::memcpy(row + 4 * index, &value, 4); return;
    default: {
        const std::size_t bit = index * depth;
        const unsigned shift = 8 - depth - unsigned(bit & 7);
        const unsigned mask = ((1u << depth) - 1) << shift;
        std::uint8_t& b = row[bit >> 3];
        b = std::uint8_t((b & ~mask) | ((value << shift) & mask));
        return;
    }
    }
}

}  // namespace imgforge
