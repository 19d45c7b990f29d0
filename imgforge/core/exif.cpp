// The EXIF directory reader (qeng_exif.h): the byte-order header, the chain of directories,
// the EXIF sub-directory pointer (tag 34665) and a few of that sub-directory's entries.
#include <cstdio>
#include <cstring>

#include "core/byteorder.h"
#include "core/checked.h"
#include "core/memory.h"
#include "qeng_exif.h"
#include "qeng_memory.h"
#include "qeng_messages.h"

// Reads chosen photo details out of an EXIF block through a caller's stream. QEngEXIFOpen works
// out the byte order and first directory offset, then has QEngEXIFSetDirectory follow the chain
// and store the EXIF sub-directory's offset in the reader. QEngEXIFGetTag needs that offset,
// rescans the sub-directory on each call and turns the matching entry into newly allocated text.
// The helpers share one stream position, so each lookup seeks before it reads. The reader borrows
// the stream and does not close it.
struct QEngEXIFReader {
    QEngIO* io;
    int swap;             // the block's byte order differs from the host's
    int big;              // the block is "MM"
    std::uint32_t first;  // offset of the first directory
    std::uint32_t exif;   // offset of the EXIF sub-directory, 0 until found
};

namespace imgforge {
namespace {

constexpr int exif_ifd_tag = 34665;

// One 12-byte directory record. The value stays undecoded because its meaning depends on type and
// count: it holds either the data itself, when that takes at most 4 bytes, or the offset of the
// data.
struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count;
    unsigned char value[4];  // as stored
};

std::uint16_t u16(const QEngEXIFReader& r, const unsigned char* p) {
    return r.big ? load_be16(p) : load_le16(p);
}
std::uint32_t u32(const QEngEXIFReader& r, const unsigned char* p) {
    return r.big ? load_be32(p) : load_le32(p);
}

// Offsets come from the file, so those above 2^31 - 1 are refused before the cast, and the stream
// must report landing exactly where asked.
bool seek(const QEngEXIFReader& r, std::uint64_t offset) {
    if (offset > 0x7fffffffu) return false;
    return r.io->seek(r.io, static_cast<intptr_t>(offset), QENG_SEEK_SET) == static_cast<intptr_t>(offset);
}
// A short read counts as failure, so callers never decode a partly filled buffer.
bool read(const QEngEXIFReader& r, void* buffer, int n) {
    return QEngIOReadBytes(r.io, buffer, n) == n;
}
bool read16(const QEngEXIFReader& r, std::uint16_t& v) {
    unsigned char b[2];
    if (!read(r, b, 2)) return false;
    v = u16(r, b);
    return true;
}
bool read_entry(const QEngEXIFReader& r, Entry& e) {
    unsigned char b[12];
    if (!read(r, b, 12)) return false;
    e.tag = u16(r, b);
    e.type = u16(r, b + 2);
    e.count = u32(r, b + 4);
    std::memcpy(e.value, b + 8, 4);
    return true;
}

// Bytes per value for types 1 to 12; 0 marks an unknown type, which callers treat as having no
// readable value.
int type_size(int type) {
    static const int sizes[13] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8};
    return type >= 1 && type <= 12 ? sizes[type] : 0;
}

// The bytes of value k (of the entry's type), from the value field or the block.
bool value_bytes(const QEngEXIFReader& r, const Entry& e, std::uint32_t k, unsigned char out[8]) {
    const int size = type_size(e.type);
    if (size == 0) return false;
    const auto all = checked_mul(e.count, static_cast<std::uint64_t>(size));
    if (!all) return false;
    // The total size, not the size of one value, decides where the data lies. Two 2-byte values (4
    // bytes) sit in the field, and k = 1 copies its bytes 2 and 3; three of them (6 bytes) are
    // stored elsewhere and the field holds their offset.
    if (*all <= 4) {
        if ((std::uint64_t{k} + 1) * static_cast<std::uint64_t>(size) > 4) return false;
        std::memcpy(out, e.value + k * static_cast<std::uint32_t>(size), static_cast<std::size_t>(size));
        return true;
    }
    // Widened to 64 bits so the sum cannot wrap; seek then rejects anything out of range.
    const std::uint64_t at = std::uint64_t{u32(r, e.value)} + std::uint64_t{k} * static_cast<std::uint64_t>(size);
    return seek(r, at) && read(r, out, size);
}

// The first value as a number; false for no value (a failed read, a zero denominator).
bool number(const QEngEXIFReader& r, const Entry& e, double& v) {
    unsigned char b[8];
    if (e.count == 0 || !value_bytes(r, e, 0, b)) return false;
    switch (e.type) {
    case 1: v = b[0]; return true;
    case 3: v = u16(r, b); return true;
    case 4: v = u32(r, b); return true;
    case 5: {
        // A rational is two 32-bit numbers, numerator first: 1 and 200 give 0.005.
        const std::uint32_t den = u32(r, b + 4);
        if (den == 0) return false;
        v = static_cast<double>(u32(r, b)) / den;
        return true;
    }
    case 11: {
        // The bits are put in host order as an integer first, then copied into the float
        // unchanged; a cast would convert the number instead.
        const std::uint32_t bits = u32(r, b);
        float f;
        std::memcpy(&f, &bits, 4);
        v = f;
        return true;
    }
    case 12: {
        const std::uint64_t bits = r.big ? load_be64(b) : load_le64(b);
        std::memcpy(&v, &bits, 8);
        return true;
    }
    default: v = 0; return true;
    }
}

// The first value as an unsigned whole number, or -1 when it is absent, unreadable or of another
// type. Callers map -1 to "Unknown".
long integer(const QEngEXIFReader& r, const Entry& e) {
    unsigned char b[8];
    if (e.count == 0 || !value_bytes(r, e, 0, b)) return -1;
    switch (e.type) {
    case 1: return b[0];
    case 3: return u16(r, b);
    case 4: return static_cast<long>(u32(r, b));
    default: return -1;
    }
}

// The raw value bytes and a zero byte; null when they do not lie inside the block.
char* raw(const QEngEXIFReader& r, const Entry& e) {
    const int size = type_size(e.type);
    if (size == 0) return nullptr;
    const auto all = checked_mul(e.count, static_cast<std::uint64_t>(size));
    // Leaves room for the closing zero byte while the length still fits an int.
    if (!all || *all > 0x7ffffffe) return nullptr;
    const int n = static_cast<int>(*all);
    if (n > 4) {
        // The block's size: the position of its last byte, plus one (a memory stream cannot
        // seek to its end).
        const intptr_t last = r.io->seek(r.io, -1, QENG_SEEK_END);
        const std::uint64_t at = u32(r, e.value);
        // Checked before allocating, so a huge count in a small block costs no memory. With 100
        // bytes last is 99, and 10 bytes at offset 90 just fit, since 90 + 10 = 99 + 1.
        if (last < 0 || at + static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(last) + 1) return nullptr;
    }
    auto* out = static_cast<char*>(qeng_internal_malloc(static_cast<std::size_t>(n) + 1));
    if (out == nullptr) return nullptr;
    if (n <= 4) {
        std::memcpy(out, e.value, static_cast<std::size_t>(n));
    } else if (!seek(r, u32(r, e.value)) || !read(r, out, n)) {
        qeng_internal_free(out);
        return nullptr;
    }
    out[n] = 0;
    return out;
}

const char* light_source(long v) {
    switch (v) {
    case 1: return "Daylight";
    case 2: return "Fluorescent";
    case 3: return "Tungsten";
    case 4: return "Flash";
    case 9: return "Fine weather";
    case 10: return "Cloudy weather";
    case 11: return "Shade";
    case 12: return "Daylight fluorescent (D 5700 - 7100K)";
    case 13: return "Day white fluorescent (N 4600 - 5400K)";
    case 14: return "Cool white fluorescent (W 3900 - 4500K)";
    case 15: return "White fluorescent (WW 3200 - 3700K)";
    case 17: return "Standard light A";
    case 18: return "Standard light B";
    case 19: return "Standard light C";
    case 20: return "D55";
    case 21: return "D65";
    case 22: return "D75";
    case 23: return "D50";
    case 24: return "ISO studio tungsten";
    default: return "Unknown";
    }
}

}  // namespace
}  // namespace imgforge

using namespace imgforge;

extern "C" {

// Returns QEngEXIFSetDirectory's result for directory 0, or 0 on an earlier failure. Once the
// allocation succeeds *reader stays set whatever is returned, so the caller must still pass it to
// QEngEXIFClose.
IMGFORGE_API int QEngEXIFOpen(QEngEXIFReader** reader, QEngIO* io) {
    if (reader == nullptr) return 0;
    *reader = static_cast<QEngEXIFReader*>(qeng_internal_calloc(1, sizeof(QEngEXIFReader)));
    if (*reader == nullptr) return 0;
    QEngEXIFReader& r = **reader;
    r.io = io;
    unsigned char head[8];
    if (io == nullptr || !seek(r, 0) || !read(r, head, 8)) return 0;
    // The byte order must be settled before any number is decoded, including the directory offset
    // in bytes 4 to 7. The reader starts zeroed, so "II" needs no assignment.
    if (head[0] == 'M' && head[1] == 'M')
        r.big = 1;
    else if (!(head[0] == 'I' && head[1] == 'I'))
        return 0;
    r.swap = r.big;  // the engine's hosts are little-endian
    r.first = u32(r, head + 4);
    QEngDebug("EXIF: Start Directory offset %d\n", static_cast<int>(r.first));
    return QEngEXIFSetDirectory(&r, 0);
}

// Selects directory n, counted from 0. Returns 1 when it has an EXIF pointer, -1 when the chain
// ends first or the directory has no such pointer, and 0 for bad arguments or a failed read.
IMGFORGE_API int QEngEXIFSetDirectory(QEngEXIFReader* reader, int n) {
    if (reader == nullptr || n < 0) return 0;
    QEngEXIFReader& r = *reader;
    // Cleared first, so after an unsuccessful call QEngEXIFGetTag returns null instead of using
    // the previous directory.
    r.exif = 0;
    std::uint32_t at = r.first;
    for (int i = 0;; ++i) {
        QEngDebug("EXIF: Set Directory %d offset %d\n", i, static_cast<int>(at));
        std::uint16_t count = 0;
        if (!seek(r, at) || !read16(r, count)) return 0;
        QEngDebug("EXIF: Directory count %d\n", count);
        if (i < n) {
            unsigned char next[4];
            // The next directory's offset follows the 2-byte count and the 12-byte entries: a
            // directory at 8 with 3 entries keeps it at 8 + 2 + 36 = 46. Zero ends the chain.
            if (!seek(r, std::uint64_t{at} + 2 + std::uint64_t{count} * 12) || !read(r, next, 4)) return 0;
            at = u32(r, next);
            if (at == 0) return -1;
            if (i > 65535) return -1;  // a chain that loops
            continue;
        }
        if (count == 0) return -1;
        for (unsigned k = 0; k < count; ++k) {
            Entry e;
            if (!read_entry(r, e)) return 0;
            if (e.tag == exif_ifd_tag && e.count == 1) {
                // A 2-byte value fills only the front of the field. In an "MM" block 26 is stored
                // as 00 1A 00 00, which read as 32 bits would give 1703936.
                r.exif = e.type == 3 ? u16(r, e.value) : u32(r, e.value);
                return 1;
            }
        }
        return -1;
    }
}

// The returned text is a new allocation that the caller owns. Null means no directory is selected,
// the tag is absent or not handled here, or its value could not be read.
IMGFORGE_API char* QEngEXIFGetTag(QEngEXIFReader* reader, int tag) {
    if (reader == nullptr || reader->exif == 0) return nullptr;
    const QEngEXIFReader& r = *reader;
    std::uint16_t count = 0;
    if (!seek(r, r.exif) || !read16(r, count) || count == 0) return nullptr;
    Entry e{};
    bool found = false;
    // Stops with e still holding the match. Decoding waits until after the loop because fetching a
    // value may move the stream away from the entries.
    for (unsigned k = 0; k < count && !found; ++k) {
        if (!read_entry(r, e)) return nullptr;
        found = e.tag == tag;
    }
    if (!found) return nullptr;
    switch (tag) {
    case 33434:
    case 33437: {
        double v = 0;
        if (!number(r, e, v)) return nullptr;
        auto* out = static_cast<char*>(qeng_internal_malloc(64));
        // Six decimals, so 1/200 becomes "0.005000"; text too long for the buffer is cut to 63
        // characters.
        if (out != nullptr) std::snprintf(out, 64, "%f", v);
        return out;
    }
    case 36864:
    case 36867:
    case 36868:
    // These values are already text, and raw adds the terminator that a 4-byte value held in the
    // field has no room for.
    case 37500: return raw(r, e);
    case 37384: return engine_strdup(light_source(integer(r, e)));
    case 40961: {
        const long v = integer(r, e);
        return engine_strdup(v == 1 ? "sRGB" : v == 65535 ? "Uncalibrated" : "Unknown");
    }
    default: return nullptr;
    }
}

IMGFORGE_API void QEngEXIFClose(QEngEXIFReader* reader) {
    qeng_internal_free(reader);
}

}  // extern "C"
