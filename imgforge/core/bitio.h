// Bit-level reading and writing, most significant bit first, for the engine's codecs
// (CCITT, LZW and the others that pack codes into bytes in that order).
//
// BitReader is a view: it reads a byte range it does not own and never moves past its end;
// bits past the end read as zero, so a caller can peek a full table index near the end and
// then check bits_left() against the length of the code it found. A codec whose input
// arrives in pieces keeps its own buffer and rebinds the reader to it after it grows,
// keeping the bit position.
//
// BitWriter appends to a byte vector it owns; the partial byte stays inside until
// flush_byte() pads it with zero bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/byteorder.h"

namespace imgforge {

class BitReader {
public:
    BitReader() = default;
    BitReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    // Points the reader at a new copy of the same stream (a buffer that grew or moved).
    void rebind(const std::uint8_t* data, std::size_t size) {
        data_ = data;
        size_ = size;
        if (pos_ > size_ * 8) pos_ = size_ * 8;
    }

    // The next n bits (1 <= n <= 32) as the low bits of the result; zeros past the end.
    std::uint32_t peek(unsigned n) const {
        const std::size_t byte = pos_ >> 3;
        const unsigned shift = unsigned(pos_ & 7);
        std::uint64_t window;
        if (byte + 8 <= size_) {
            window = load_be64(data_ + byte);
        } else {
            window = 0;
            for (std::size_t i = 0; i < 8 && byte + i < size_; ++i)
                window |= std::uint64_t(data_[byte + i]) << (56 - 8 * i);
        }
        return std::uint32_t((window << shift) >> (64 - n));
    }

    // Consumes n bits; never past the end.
    void skip(std::size_t n) {
        pos_ += n;
        if (pos_ > size_ * 8) pos_ = size_ * 8;
    }

    std::uint32_t read(unsigned n) {
        const std::uint32_t v = peek(n);
        skip(n);
        return v;
    }

    // Drops the rest of the current byte.
    void align_byte() { skip((8 - (pos_ & 7)) & 7); }

    std::size_t bits_left() const { return size_ * 8 - pos_; }
    std::size_t bit_position() const { return pos_; }
    void set_bit_position(std::size_t pos) { pos_ = pos > size_ * 8 ? size_ * 8 : pos; }
    std::size_t byte_position() const { return pos_ >> 3; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t pos_ = 0;  // in bits from data_
};

class BitWriter {
public:
    // Puts whose partial byte is held apart from the writer until the batch ends: the
    // bytes written go to the vector, and byte stores may alias any memory, so a partial
    // byte kept in the writer would be stored and loaded again around every put.
    class Batch {
    public:
        explicit Batch(BitWriter& w) : w_(w), acc_(w.acc_), fill_(w.fill_) {}
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;
        ~Batch() {
            w_.acc_ = acc_;
            w_.fill_ = fill_;
        }
        void put(std::uint32_t code, unsigned n) { BitWriter::put_into(w_.bytes_, acc_, fill_, code, n); }

    private:
        BitWriter& w_;
        std::uint64_t acc_;
        unsigned fill_;
    };

    // Appends the low n bits of code (n <= 32), most significant first.
    void put(std::uint32_t code, unsigned n) { put_into(bytes_, acc_, fill_, code, n); }

    // Pads the partial byte with zero bits and appends it.
    void flush_byte() {
        if (fill_ > 0) put(0, 8 - fill_);
    }

    // Bits held in the partial byte (0 to 7).
    unsigned pending_bits() const { return fill_; }

    std::vector<std::uint8_t>& bytes() { return bytes_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

    // Forgets everything written, the partial byte too; keeps the vector's capacity.
    void clear() {
        bytes_.clear();
        acc_ = 0;
        fill_ = 0;
    }

private:
    static void put_into(std::vector<std::uint8_t>& bytes, std::uint64_t& acc, unsigned& fill, std::uint32_t code,
                         unsigned n) {
        acc = (acc << n) | (std::uint64_t(code) & ((std::uint64_t{1} << n) - 1));
        fill += n;
        while (fill >= 8) {
            fill -= 8;
            bytes.push_back(std::uint8_t(acc >> fill));
        }
        acc &= (std::uint64_t{1} << fill) - 1;
    }

    std::vector<std::uint8_t> bytes_;
    std::uint64_t acc_ = 0;
    unsigned fill_ = 0;
};

}  // namespace imgforge
