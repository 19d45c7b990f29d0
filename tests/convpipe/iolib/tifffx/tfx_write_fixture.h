// A writable file in memory behind the TIFF library's five callbacks, for the writer's
// tests, the copy fuzz target and the writer benchmark.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tifffx.h"

namespace tfxtest {

// The callbacks get the object's own address as their user pointer, so it must stay in place while
// a file is open on it.
struct WriteMem {
    std::vector<unsigned char> bytes;
    std::size_t pos = 0;
    std::uint64_t fake_end = 0;  // when set, seekEnd reports this length (tests the 4 GiB bound)

    static size_t read(void* user, void* buffer, size_t count) {
        auto* m = static_cast<WriteMem*>(user);
        // At or past the end this gives 0 instead of letting the subtraction wrap around.
        const std::size_t n = m->pos < m->bytes.size() ? std::min(count, m->bytes.size() - m->pos) : 0;
        if (n) std::memcpy(buffer, m->bytes.data() + m->pos, n);
        m->pos += n;
        return n;
    }
    static size_t write(void* user, const void* buffer, size_t count) {
        auto* m = static_cast<WriteMem*>(user);
        // A write past the end, after a seek beyond it, fills the gap with zeros.
        if (m->pos + count > m->bytes.size()) m->bytes.resize(m->pos + count);
        std::memcpy(m->bytes.data() + m->pos, buffer, count);
        m->pos += count;
        return count;
    }
    static int64_t seek(void* user, int64_t offset) {
        auto* m = static_cast<WriteMem*>(user);
        if (offset < 0) return -1;
        m->pos = std::size_t(offset);
        return offset;
    }
    static int64_t seek_end(void* user) {
        auto* m = static_cast<WriteMem*>(user);
        // The position stays put here, so the false length can be reported without holding that
        // many bytes.
        if (m->fake_end) return int64_t(m->fake_end);
        m->pos = m->bytes.size();
        return int64_t(m->pos);
    }
    static int64_t tell(void* user) { return int64_t(static_cast<WriteMem*>(user)->pos); }

    TfxResult create(TfxLibrary* lib, uint8_t cls, TfxWriteFile** out) {
        return tfxWriteOpen(lib, this, 7, cls, read, write, seek, seek_end, tell, out);
    }
    TfxResult open(TfxLibrary* lib, TfxReadFile** out) {
        // Writing leaves the position elsewhere, so reading starts again from the front.
        pos = 0;
        return tfxReadOpen(lib, this, 0, read, write, seek, seek_end, tell, out);
    }
    std::uint32_t u16(std::size_t at) const { return std::uint32_t(bytes.at(at) | bytes.at(at + 1) << 8); }
    std::uint32_t u32(std::size_t at) const {
        // The top byte is widened to unsigned before its shift, since 0x80 or more shifted by 24
        // would not fit an int.
        return std::uint32_t(bytes.at(at) | bytes.at(at + 1) << 8 | bytes.at(at + 2) << 16) |
               std::uint32_t(bytes.at(at + 3)) << 24;
    }
};

}  // namespace tfxtest
