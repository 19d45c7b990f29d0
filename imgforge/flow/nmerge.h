// The nmerge operation's bit copier.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qeng_desc.h"

namespace imgforge::nmerge {

// Copies n bits from src at bit sbit to dst at bit dbit (most significant bit first),
// where the mask (when not null, read from bit mbit) has a 1; other dst bits are kept.
// Only the bytes that hold the bits named are read or written.
void copy_bits(const std::uint8_t* src, std::size_t sbit, std::uint8_t* dst, std::size_t dbit, std::size_t n,
               const std::uint8_t* mask, std::size_t mbit);

// Sets n bits of dst from bit dbit where the mask (when not null) has a 1.
void set_bits(std::uint8_t* dst, std::size_t dbit, std::size_t n, const std::uint8_t* mask, std::size_t mbit);

}  // namespace imgforge::nmerge
