// The internal header format, versions 2.1 and 2.0: bare raster lines after the header.
// Its structure is QEngImageHeader; 2.0 headers are read with their older defaults and
// written back as 2.1.
#include <algorithm>
#include <cstring>

#include "core/checked.h"
#include "core/headers/hdrformats.h"
#include "core/headers/hdrmgr.h"
#include "qeng_color.h"
#include "qeng_layout.h"
#include "qeng_textdata.h"

namespace imgforge::hdrfmt {
namespace {

// Without a scan-line count or a line size, one call reads this many bytes per wanted line.
constexpr uint64_t unknown_line_bytes = 1024;
// Wanted lines when the caller asks for the default.
constexpr int default_lines = 32;

// The cast is not checked: the structure must come from new_internal or copy_internal.
QEngImageHeader& image(QEngHeaderStruct* s) { return *reinterpret_cast<QEngImageHeader*>(s); }

void free_internal(QEngHeaderStruct* s) {
    if (s == nullptr) return;
    free_structure(s, image(s).buffer);
}

QEngHeaderStruct* copy_internal(const QEngHeaderStruct* s) {
    auto c = copy_structure<QEngImageHeader>(s);
    if (!c) return nullptr;
    const QEngImageHeader& from = *reinterpret_cast<const QEngImageHeader*>(s);
    // These three are worked out while a header is read, so a copy takes them over and does not
    // compute them again.
    c->swap = from.swap;
    c->lineBytes = from.lineBytes;
    c->separations = from.separations;
    return reinterpret_cast<QEngHeaderStruct*>(c.release());
}

// The result has the plain owner. The to_header functions move it into an InternalPtr, so that a
// failure runs free_internal and gives up the buffer too.
engine_ptr<QEngImageHeader> new_internal() {
    auto s = alloc_structure<QEngImageHeader>(QENG_HDR_TYPE_INTERNAL);
    if (!s) return s;
    s->copy = copy_internal;
    s->free = free_internal;
    s->dimCount = 2;
    return s;
}

using InternalPtr =
    std::unique_ptr<QEngImageHeader, StructureDeleter<QEngImageHeader, free_internal>>;

void finish_line_size(QEngImageHeader& h) {
    auto& s = reinterpret_cast<QEngHeaderStruct&>(h);
    // Part counts, sizes, interleave and compression must all be final before this runs, since the
    // separation count and line size are derived from them. A lineBytes of 0 tells load_internal
    // that there is no fixed line to count by.
    h.separations = separation_count(s);
    const uint64_t line = line_bytes(s);
    // A line the chunk counts cannot carry is treated like compressed data: read by size.
    h.lineBytes = (s.compression != 0 || line > INT32_MAX) ? 0 : uint32_t(line);
}

// Both versions use this one list; the mask fields in it are read only by to_header_20.
void delete_internal_fields(QEngHeaderStruct& s) {
    delete_id_fields(s);
    delete_fields(s, {{"Raster", "pixels"},
                      {"Raster", "scanlines"},
                      {"Encoding", "name"},
                      {"Encoding", "imageParts"},
                      {"Encoding", "bits/sample"},
                      {"Encoding", "bytes/sl"},
                      {"Encoding", "maskBits/sample"},
                      {"Encoding", "maskBytes/sl"},
                      {"Encoding", "interleave"},
                      {"Encoding", "alignment"}});
}

int to_header_21(QEHdr* hdr, QEngHeaderStruct** out) {
    *out = nullptr;
    InternalPtr h(new_internal().release());
    if (!h) return 0;
    auto& s = reinterpret_cast<QEngHeaderStruct&>(*h);
    if (!take_rest(s, hdr)) return 0;
    h->swap = read_byte_order(s, hdr) ? 1 : 0;
    read_uint(hdr, "Raster", "pixels", s.dims[0]);
    read_uint(hdr, "Raster", "scanlines", s.dims[1]);
    // The structure's present counts are passed as the fallback, where version 2.0 passes one
    // image part.
    read_part_counts(s, hdr, "imageParts", s.imageParts, s.maskParts, s.extraParts);
    if (!parts_fit(s)) return 0;
    read_uints(hdr, "Encoding", "bits/sample", s.bitsPerSample, QENG_HDR_MAX_PARTS);
    read_uints(hdr, "Encoding", "bytes/sl", s.bytesPerLine, QENG_HDR_MAX_PARTS);
    s.interleave = QEngStr2Interleave(QEHdrGetHeaderParam(hdr, "Encoding", "interleave"));
    read_uint(hdr, "Encoding", "alignment", s.alignment);
    read_photometry(s, true);
    read_compression(s);
    // The line size comes after interleave and compression because it depends on both, and before
    // the deletes, which touch only rest.
    finish_line_size(*h);
    delete_internal_fields(s);
    return hand_out(h, out);
}

int to_header_20(QEHdr* hdr, QEngHeaderStruct** out) {
    *out = nullptr;
    InternalPtr h(new_internal().release());
    if (!h) return 0;
    auto& s = reinterpret_cast<QEngHeaderStruct&>(*h);
    if (!take_rest(s, hdr)) return 0;
    s.byteOrder = 0;  // 2.0 data are little-endian
    read_uint(hdr, "Raster", "pixels", s.dims[0]);
    read_uint(hdr, "Raster", "scanlines", s.dims[1]);
    read_part_counts(s, hdr, "imageParts", 1, 0, 0);
    if (!parts_fit(s)) return 0;
    read_uints(hdr, "Encoding", "bits/sample", s.bitsPerSample, QENG_HDR_MAX_PARTS);
    read_uints(hdr, "Encoding", "bytes/sl", s.bytesPerLine, QENG_HDR_MAX_PARTS);
    // 2.0 gives one size for all image parts.
    for (uint32_t i = 1; i < s.imageParts; ++i) {
        // With 4 image parts and 8 bits given, the first four entries all become 8. Whatever the
        // field listed after its first number is overwritten.
        s.bitsPerSample[i] = s.bitsPerSample[0];
        s.bytesPerLine[i] = s.bytesPerLine[0];
    }
    // The mask entry follows the image parts; only there when the parts leave room.
    if (s.imageParts < QENG_HDR_MAX_PARTS) {
        // The mask sizes land right behind the image parts: with 4 of those, m is 4 and the reads
        // are limited to the slots that remain.
        const uint32_t m = s.imageParts;
        const bool bits = read_uints(hdr, "Encoding", "maskBits/sample", &s.bitsPerSample[m],
                                     QENG_HDR_MAX_PARTS - int(m)) >= 0;
        const bool bytes = read_uints(hdr, "Encoding", "maskBytes/sl", &s.bytesPerLine[m],
                                      QENG_HDR_MAX_PARTS - int(m)) >= 0;
        // A mask counts only when both its fields are there. Bits without a line size are set back
        // to 0, so that no stray depth stays behind the image parts.
        if (bits && bytes)
            s.maskParts = 1;
        else if (bits)
            s.bitsPerSample[m] = 0;
        // The counts are tested again because maskParts may just have gone up.
        if (!parts_fit(s)) return 0;
    }
    // Version 2.0 data are taken as scan-line interleaved without looking at any field. This must
    // be set before finish_line_size.
    s.interleave = QENG_INTERLEAVE_SCANLINE;
    const char* name = QEHdrGetHeaderParam(s.rest, "Photometry", "name");
    s.photometry = name != nullptr ? QEngStr2Clr(name) : 0;
    // The two map kinds are stored as 0 here.
    if (s.photometry == QENG_COLOR_BUILD_MAP || s.photometry == QENG_COLOR_MAP) s.photometry = 0;
    finish_line_size(*h);
    delete_internal_fields(s);
    return hand_out(h, out);
}

int create_internal(QEngHeaderStruct** out) { return create_structure(out, new_internal); }

int from_header_internal(QEngHeaderStruct* st, QEHdr** hdr) {
    if (st == nullptr || hdr == nullptr) return 0;
    const QEngHeaderStruct& s = *st;
    HdrOut h{*hdr};
    write_id(h, s, "internal", "2.1", true);
    write_uint(h, "Raster", "pixels", s.dims[0]);
    write_uint(h, "Raster", "scanlines", s.dims[1]);
    write_part_counts(h, "imageParts", s);
    write_part_sizes(h, s, separation_count(s));
    if (s.alignment != 0) write_uint(h, "Encoding", "alignment", s.alignment);
    write_photometry(h, s);
    write_end(h);
    return h.ok ? 1 : 0;
}

int load_internal(QEngHeaderStruct* st, QEngIO* in, QEngChunk* chunk, int wanted) {
    if (st == nullptr || in == nullptr || chunk == nullptr) return 0;
    QEngImageHeader& h = image(st);
    uint64_t lines = wanted > 0 ? uint64_t(wanted) : uint64_t(default_lines);
    clear_chunk(*chunk);
    // linesDelivered carries over from call to call, which is how the loader knows what is left of
    // the image.
    const uint64_t t = h.lineBytes, total = st->dims[1], done = h.linesDelivered;
    uint64_t want;
    if (t > 0) {
        // With 100 lines in all, 96 delivered and 32 wanted, this call reads 4. Once all are
        // delivered it reads 0 and ends the stream. When the total is unknown it reads one line at
        // a time.
        lines = total > 0 ? std::min(lines, total > done ? total - done : 0) : 1;
        want = lines * t;
    } else {
        // With no fixed line size the wanted lines only set a byte amount: the default of 32 asks
        // for 32 * 1024 = 32768 bytes.
        want = lines * unknown_line_bytes;
    }
    // The chunk's byte count is an int; a call delivers at most that, whole lines only.
    if (want > INT32_MAX) want = t > 0 ? (INT32_MAX / t) * t : (INT32_MAX / 1024) * 1024;
    long long got = 0;
    ChunkBuffer buf{h.buffer, h.bufferSize};
    if (want > 0) {
        got = read_into(buf, in, want, 4);
        if (got < 0) return 0;
    } else if (!reserve(buf, 0, 4)) {
        // Even a call that reads nothing reserves the buffer before handing it out.
        return 0;
    }
    // The pointer is taken only now because the read may have replaced the buffer. The next call
    // writes over the same memory.
    chunk->data = h.buffer;
    chunk->capacity = int(std::min<uint32_t>(h.bufferSize, INT32_MAX));
    if (want > 0) {
        // Only whole lines are counted and swapped. With lines of 1000 bytes and 2500 read, 2
        // lines are reported and 2000 bytes swapped, while chunk->bytes is still 2500. Without a
        // line size nothing is swapped.
        const uint64_t got_lines = t > 0 ? uint64_t(got) / t : 0;
        if (h.swap) swap_lines(*st, h.buffer, std::size_t(got_lines * t));
        chunk->bytes = int(got);
        chunk->lines = int(got_lines);
        // The count stops at the largest 32-bit value instead of wrapping round to a small one.
        h.linesDelivered = uint32_t(std::min<uint64_t>(done + got_lines, UINT32_MAX));
        // A read of nothing ends the stream even when lines are still owed: a short
        // stream must not keep its reader calling for ever.
        if (got > 0 && (total == 0 || h.linesDelivered != total)) return 1;
    }
    // Reached when all lines are delivered, when none were left to ask for, or when the read gave
    // nothing. The result is still 1: the end is told by the flag, not the return value.
    chunk->flags |= QENG_CHUNK_LAST;
    return 1;
}

int emit_internal(QEngHeaderStruct* st, QEngChunk* chunk, QEngIO* out) {
    if (st == nullptr || chunk == nullptr || out == nullptr) return -1;
    // An empty chunk is a success with nothing written, so its data pointer is not looked at.
    if (chunk->bytes <= 0) return 1;
    if (chunk->data == nullptr) return -1;
    // The bytes go out bare and in the order they have in memory; a short write counts as failure.
    return QEngIOWriteBytes(out, chunk->data, chunk->bytes) == chunk->bytes ? 1 : -1;
}

}  // namespace

const QEHdrMethods internal21_methods = {nullptr,        nullptr,        nullptr,
                                         nullptr,        to_header_21,   load_internal,
                                         from_header_internal, emit_internal, create_internal};
// Only the header reader differs from 2.1, so a structure read from a 2.0 header is loaded and
// written by the same code.
const QEHdrMethods internal20_methods = {nullptr,        nullptr,        nullptr,
                                         nullptr,        to_header_20,   load_internal,
                                         from_header_internal, emit_internal, create_internal};

}  // namespace imgforge::hdrfmt
