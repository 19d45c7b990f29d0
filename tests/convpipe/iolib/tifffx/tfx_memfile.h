// A file in memory behind the TIFF library's five callbacks, and a small builder of TIFF
// files for the tests, the fuzz target and the benchmark.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "tifffx.h"

namespace tfxtest {

// Gives the library a file held in a byte vector and makes the bytes to put in it. The static
// callbacks of MemFile get the object back through the user pointer and share its position, and
// open registers them. TiffBuilder collects directories, entries and blobs under plain index
// numbers, so an entry may point to a directory added later. Its build first assigns every offset
// and then writes in the same order with the same padding; the two passes must agree, or the
// stored offsets point to the wrong bytes.
struct MemFile {
    std::vector<unsigned char> bytes;
    std::size_t pos = 0;

    static size_t read(void* user, void* buffer, size_t count) {
        auto* m = static_cast<MemFile*>(user);
        // A read near the end is cut short: 4 bytes asked at position 8 of 10 give 2, and at or
        // past the end it gives 0.
        const std::size_t n = m->pos < m->bytes.size() ? std::min(count, m->bytes.size() - m->pos) : 0;
        if (n) std::memcpy(buffer, m->bytes.data() + m->pos, n);
        m->pos += n;
        return n;
    }
    // Reports nothing written, which makes the file read-only.
    static size_t write(void*, const void*, size_t) { return 0; }
    static int64_t seek(void* user, int64_t offset) {
        auto* m = static_cast<MemFile*>(user);
        // The end itself is a valid position; a refused offset leaves pos where it was.
        if (offset < 0 || std::uint64_t(offset) > m->bytes.size()) return -1;
        m->pos = std::size_t(offset);
        return offset;
    }
    static int64_t seek_end(void* user) {
        auto* m = static_cast<MemFile*>(user);
        m->pos = m->bytes.size();
        return int64_t(m->pos);
    }
    static int64_t tell(void* user) { return int64_t(static_cast<MemFile*>(user)->pos); }

    TfxResult open(TfxLibrary* lib, TfxReadFile** out) {
        // The object's own address becomes the user pointer, so it must stay in place while the
        // file is open.
        return tfxReadOpen(lib, this, 0, read, write, seek, seek_end, tell, out);
    }
};

// Builds a classic TIFF file: directories are laid out in the order they are added, values
// longer than four bytes after each directory.
class TiffBuilder {
public:
    struct Value {
        std::uint16_t tag, type;
        std::uint32_t count;
        std::vector<unsigned char> data;  // in file order
        // -2 marks a raw entry, whose four bytes go into the value field whatever its count says.
        int ref = -1;  // when >= 0: the value is the offset of directory ref (patched)
    };
    explicit TiffBuilder(bool big_endian = false) : be_(big_endian) {}

    // Starts a directory; returns its number.
    int dir() {
        dirs_.emplace_back();
        return int(dirs_.size() - 1);
    }
    void shorts(int d, std::uint16_t tag, std::vector<std::uint32_t> v, std::uint16_t type = 3) {
        Value e{tag, type, std::uint32_t(v.size()), {}};
        // Types 3 and 8 take two bytes a value; any other type is stored as one byte, keeping the
        // low eight bits.
        for (auto x : v) put(e.data, x, type == 3 || type == 8 ? 2 : 1);
        dirs_[d].push_back(e);
    }
    void longs(int d, std::uint16_t tag, std::vector<std::uint32_t> v, std::uint16_t type = 4) {
        Value e{tag, type, std::uint32_t(v.size()), {}};
        for (auto x : v) put(e.data, x, 4);
        dirs_[d].push_back(e);
    }
    void rational(int d, std::uint16_t tag, std::uint32_t num, std::uint32_t den, std::uint16_t type = 5) {
        // One rational is eight bytes under a count of 1, so it goes after the directory.
        Value e{tag, type, 1, {}};
        put(e.data, num, 4);
        put(e.data, den, 4);
        dirs_[d].push_back(e);
    }
    void bytes(int d, std::uint16_t tag, std::vector<unsigned char> v, std::uint16_t type = 7) {
        // The bytes are stored as given, so multi-byte values must already be in the file's order.
        dirs_[d].push_back(Value{tag, type, std::uint32_t(v.size()), v});
    }
    // An entry whose value is the offset of another directory (SubIFDs, 400, 34694).
    void link(int d, std::uint16_t tag, int target, std::uint16_t type = 4) {
        // The four zeros only hold the place; build writes the target's offset instead, once it is
        // known.
        Value e{tag, type, 1, {0, 0, 0, 0}};
        e.ref = target;
        dirs_[d].push_back(e);
    }
    void raw_entry(int d, std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
        // The count is not checked against the data, which allows entries that claim more than
        // they hold.
        Value e{tag, type, count, {}};
        put(e.data, value, 4);
        e.ref = -2;  // stored as the value field as it stands
        dirs_[d].push_back(e);
    }
    // Blobs placed after all directories; returns a handle whose offset patches entries.
    std::uint32_t blob_offset(const std::vector<unsigned char>& b) {
        blobs_.push_back(b);
        // The number is an index into the vector build fills through blob_offsets; real offsets
        // exist only after the layout.
        return std::uint32_t(blobs_.size() - 1);
    }
    // The chain of top-level directories, in order; others are reached by links only.
    void chain(std::vector<int> top) { top_ = std::move(top); }
    void next(int d, int n) { next_[d] = n; }

    std::vector<unsigned char> build(std::vector<std::uint32_t>* blob_offsets = nullptr) {
        const unsigned char mark = be_ ? 'M' : 'I';
        std::vector<unsigned char> f = {mark, mark};
        put(f, 42, 2);
        // Holds the place of the first directory's offset, and stays 0 when no chain was given.
        put(f, 0, 4);
        std::vector<std::uint32_t> at(dirs_.size());
        std::uint32_t pos = 8;
        for (std::size_t d = 0; d < dirs_.size(); ++d) {
            at[d] = pos;
            // Two bytes of entry count, 12 for each entry and 4 for the next offset: three entries
            // take 42, so a first directory at 8 has its long values from 50.
            pos += 2 + 12 * std::uint32_t(dirs_[d].size()) + 4;
            for (auto& e : dirs_[d])
                if (e.ref == -1 && e.data.size() > 4) pos += std::uint32_t((e.data.size() + 1) & ~std::size_t(1));
        }
        std::vector<std::uint32_t> boff;
        for (auto& b : blobs_) {
            boff.push_back(pos);
            pos += std::uint32_t((b.size() + 1) & ~std::size_t(1));
        }
        if (blob_offsets) *blob_offsets = boff;
        if (!top_.empty()) store(f, 4, at[top_[0]], 4);
        // The chain replaces any next set by hand, except for its last directory, which can still
        // be pointed onward, even back to form a loop.
        for (std::size_t i = 0; i + 1 < top_.size(); ++i) next_[top_[i]] = top_[i + 1];
        for (std::size_t d = 0; d < dirs_.size(); ++d) {
            auto& entries = dirs_[d];
            // TIFF wants entries in ascending tag order; the stable sort keeps duplicate tags in
            // the order they were added.
            std::stable_sort(entries.begin(), entries.end(), [](const Value& a, const Value& b) { return a.tag < b.tag; });
            put(f, std::uint32_t(entries.size()), 2);
            // The first byte after this directory's next offset, where its long values begin.
            std::uint32_t extra = at[d] + 2 + 12 * std::uint32_t(entries.size()) + 4;
            std::vector<unsigned char> tail;
            for (auto& e : entries) {
                put(f, e.tag, 2);
                put(f, e.type, 2);
                put(f, e.count, 4);
                if (e.ref >= 0) put(f, at[e.ref], 4);
                else if (e.ref == -2 || e.data.size() <= 4) {
                    auto v = e.data;
                    // Short values sit at the start of the field with zeros behind: one 16-bit
                    // value fills the first two bytes in either byte order.
                    v.resize(4, 0);
                    f.insert(f.end(), v.begin(), v.end());
                } else {
                    put(f, extra + std::uint32_t(tail.size()), 4);
                    tail.insert(tail.end(), e.data.begin(), e.data.end());
                    // Matches the rounding of the first pass, so 5 bytes take 6 and the next value
                    // starts at an even offset.
                    if (tail.size() & 1) tail.push_back(0);
                }
            }
            auto n = next_.find(int(d));
            // A directory with no successor, or a negative one, gets 0, which ends the chain.
            put(f, n == next_.end() || n->second < 0 ? 0 : at[n->second], 4);
            f.insert(f.end(), tail.begin(), tail.end());
        }
        for (auto& b : blobs_) {
            f.insert(f.end(), b.begin(), b.end());
            if (b.size() & 1) f.push_back(0);
        }
        return f;
    }
    void put(std::vector<unsigned char>& v, std::uint32_t x, int n) const {
        // 0x0102 in two bytes becomes 01 02 when big-endian and 02 01 otherwise.
        for (int i = 0; i < n; ++i) v.push_back(std::uint8_t(be_ ? x >> (8 * (n - 1 - i)) : x >> (8 * i)));
    }
    void store(std::vector<unsigned char>& v, std::size_t at, std::uint32_t x, int n) const {
        // Overwrites bytes already there, so the vector must reach at + n.
        for (int i = 0; i < n; ++i) v[at + i] = std::uint8_t(be_ ? x >> (8 * (n - 1 - i)) : x >> (8 * i));
    }

private:
    bool be_;
    std::vector<std::vector<Value>> dirs_;
    std::vector<std::vector<unsigned char>> blobs_;
    std::vector<int> top_;
    std::map<int, int> next_;
};

}  // namespace tfxtest
