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

#include <algorithm>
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
    // Puts whose bits are held apart from the writer until the batch ends: byte stores
    // may alias any memory, so bits kept in the writer would be stored and loaded again
    // around every put. A batch gathers up to 63 bits in a register and sets them down
    // four bytes at a time in the writer's staging block, handed to the vector when full
    // and at the end (room for that last hand-over is reserved, so ending never throws).
    class Batch {
    public:
        explicit Batch(BitWriter& w) : w_(w), acc_(w.acc_), fill_(w.fill_) { w.reserve_block(); }
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;
        ~Batch() {
            while (fill_ >= 8) {
                fill_ -= 8;
                w_.block_[used_++] = std::uint8_t(acc_ >> fill_);
            }
            w_.bytes_.insert(w_.bytes_.end(), w_.block_, w_.block_ + used_);
            w_.acc_ = acc_ & ((std::uint64_t{1} << fill_) - 1);
            w_.fill_ = fill_;
        }
        void put(std::uint32_t code, unsigned n) {
            acc_ = (acc_ << n) | (std::uint64_t(code) & ((std::uint64_t{1} << n) - 1));
            fill_ += n;
            if (fill_ >= 32) {
                fill_ -= 32;
                store_be32(w_.block_ + used_, std::uint32_t(acc_ >> fill_));
                used_ += 4;
                if (__builtin_expect(used_ == sizeof w_.block_, 0)) {
                    w_.hand_over_block();
                    used_ = 0;
                }
            }
        }

    private:
        BitWriter& w_;
        std::uint64_t acc_;
        unsigned fill_;  // bits of acc_ not yet set down (below 32 between puts)
        std::size_t used_ = 0;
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
    // The whole staging block into the vector. Out of line and cold, so that a batch's
    // loop keeps its values in registers across the rare call.
    [[gnu::noinline, gnu::cold]] void hand_over_block() {
        bytes_.insert(bytes_.end(), block_, block_ + sizeof block_);
        reserve_block();
    }

    // Room in the vector for a batch's whole staging block and its last bytes.
    void reserve_block() {
        const std::size_t need = bytes_.size() + sizeof block_ + 8;
        if (bytes_.capacity() < need) bytes_.reserve(std::max(need, 2 * bytes_.capacity()));
    }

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
    std::uint8_t block_[256];  // a batch's bytes on their way to bytes_
    std::uint64_t acc_ = 0;
    unsigned fill_ = 0;
};

}  // namespace imgforge
