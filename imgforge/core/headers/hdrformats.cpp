// Steps shared by the built-in header formats (see hdrformats.h): field transfer between
// text headers and structures, byte order, sample swapping and the chunk framing.
#include "core/headers/hdrformats.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/byteorder.h"
#include "core/checked.h"
#include "qeng_color.h"
#include "qeng_layout.h"
#include "qeng_platform.h"
#include "qeng_textdata.h"

namespace imgforge::hdrfmt {

// The buffer comes as its own argument because only the common part of the structure is visible
// here. s goes last, since its rest pointer must still be readable when the header text is freed.
void free_structure(QEngHeaderStruct* s, void* buffer) {
    qeng_internal_free(buffer);
    QEngFreeUserCMData(s->rest);
    qeng_internal_free(s);
}

// Works on a duplicate, so the caller still owns hdr and frees it as usual; do_read_header does so
// right after the to-header method returns. A null hdr counts as success and leaves s.rest as it
// was, which is null in a freshly allocated structure.
bool take_rest(QEngHeaderStruct& s, QEHdr* hdr) {
    if (hdr == nullptr) return true;
    s.rest = QEngUserCMDupData(hdr);
    return s.rest != nullptr;
}

// A true result obliges the loader to swap the samples. byteOrder already names the order after
// that swap, not the order in the stream, so write_id later names the engine's order for the
// swapped data.
bool read_byte_order(QEngHeaderStruct& s, QEHdr* hdr) {
    const int order = QEngStr2Endian(QEHdrGetHeaderParam(hdr, "ID", "architecture"));
    if (order == QENG_ENDIAN_BIG) {
        s.byteOrder = QENG_ENDIAN_LITTLE;
        return true;
    }
    s.byteOrder = order;
    return false;
}

// Slots of dst without a usable number keep what the caller put there, which is how defaults work.
// With dst holding 1 0 0 and the text "4 -2", the result is 4 0 0: the negative token is skipped
// and the third slot has no token.
int read_uints(QEHdr* hdr, const char* section, const char* field, uint32_t* dst, int max) {
    int values[QENG_HDR_MAX_PARTS];
    // A marker no header text gives, so an unconverted token leaves its slot alone.
    constexpr int untouched = INT32_MIN;
    // The local array has a fixed size, so a larger max is cut to it before anything is filled or
    // read.
    max = std::min(max, QENG_HDR_MAX_PARTS);
    std::fill(values, values + max, untouched);
    // count goes in as the room available and comes back as the number of tokens walked, so the
    // loop below checks it against max again before indexing.
    int count = max;
    if (QEHdrGetHeaderInts(hdr, section, field, values, &count) != 1) return -1;
    for (int i = 0; i < count && i < max; ++i)
        if (values[i] != untouched && values[i] >= 0) dst[i] = uint32_t(values[i]);
    return count;
}

// True says only that the field was there. If its token is not a number or is negative, dst keeps
// its old value, so callers should set a default first.
bool read_uint(QEHdr* hdr, const char* section, const char* field, uint32_t& dst) {
    return read_uints(hdr, section, field, &dst, 1) >= 0;
}

void read_part_counts(QEngHeaderStruct& s, QEHdr* hdr, const char* field, uint32_t image,
                      uint32_t mask, uint32_t extra) {
    // The defaults are loaded first and the result of read_uints is ignored, so a missing field
    // simply yields the three defaults. The counts are not checked against the array size here;
    // parts_fit does that.
    uint32_t parts[3] = {image, mask, extra};
    read_uints(hdr, "Encoding", field, parts, 3);
    s.imageParts = parts[0];
    s.maskParts = parts[1];
    s.extraParts = parts[2];
}

// With remove_known, a name that gives code 0 stays in rest. write_photometry then finds it in the
// copied header and leaves it alone, so an unrecognized colour name survives reading and writing.
void read_photometry(QEngHeaderStruct& s, bool remove_known) {
    const char* name = QEHdrGetHeaderParam(s.rest, "Photometry", "name");
    s.photometry = name != nullptr ? QEngStr2Clr(name) : 0;
    if (s.photometry != 0 && remove_known)
        s.rest = QEHdrDeleteHeaderField(s.rest, "Photometry", "name");
}

// The word ends at a blank or an opening parenthesis, so "  abc(75) def" yields "abc". Text that
// is empty or starts with a parenthesis leaves the code at 0.
void read_compression(QEngHeaderStruct& s) {
    s.compression = 0;
    const char* text = QEHdrGetHeaderParam(s.rest, "Compression", "compressors");
    if (text == nullptr) return;
    while (*text == ' ' || *text == '\t') ++text;
    const char* end = text;
    while (*end != 0 && *end != '(' && *end != ' ' && *end != '\t') ++end;
    if (end == text) return;
    s.compression = QEngStr2Comp(std::string(text, end).c_str());
}

void delete_fields(QEngHeaderStruct& s, std::initializer_list<FieldName> names) {
    // Deleting may change the head of the header, so rest must take the returned pointer each
    // time.
    for (const FieldName& n : names) s.rest = QEHdrDeleteHeaderField(s.rest, n.section, n.field);
}

void delete_id_fields(QEngHeaderStruct& s) {
    for (const FieldName& n : id_fields) s.rest = QEHdrDeleteHeaderField(s.rest, n.section, n.field);
}

bool parts_fit(const QEngHeaderStruct& s) {
    // The first operand is widened to 64 bits so that the whole sum is. In 32 bits, counts of
    // 4294967295, 1 and 0 would wrap to 0 and pass.
    return uint64_t{s.imageParts} + s.maskParts + s.extraParts <= QENG_HDR_MAX_PARTS;
}

// Capped at the array size, so loops over bitsPerSample and bytesPerLine stay in bounds even for a
// structure that parts_fit would refuse.
uint32_t part_count(const QEngHeaderStruct& s) {
    const uint64_t n = uint64_t{s.imageParts} + s.maskParts + s.extraParts;
    return n > QENG_HDR_MAX_PARTS ? QENG_HDR_MAX_PARTS : uint32_t(n);
}

uint32_t separation_count(const QEngHeaderStruct& s) {
    return s.interleave == QENG_INTERLEAVE_PIXEL ? 1 : part_count(s);
}

uint64_t line_bytes(const QEngHeaderStruct& s) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < separation_count(s); ++i) sum += s.bytesPerLine[i];
    return sum;
}

void write_text(HdrOut& out, const char* section, const char* field, const char* text) {
    // The setter may return a new head, so out.hdr is replaced at once and the check below runs on
    // the current header.
    out.hdr = QEHdrSetHeaderParam(out.hdr, section, field, text);
    // An empty list has no value line to find.
    if (text != nullptr && text[0] != 0 && QEHdrCheckHeaderParam(out.hdr, section, field) != 1)
        out.ok = false;
}

void write_id(HdrOut& hdr, const QEngHeaderStruct& s, const char* format, const char* version,
              bool binary_and_arch) {
    write_text(hdr, "ID", "format", format);
    // The internal file's ID lines run format, binary, version, architecture.
    if (binary_and_arch) {
        // Written as a counted field rather than as text, because zero bytes would end a string at
        // once.
        const unsigned char zeros[4] = {};
        hdr.hdr = QEHdrSetHeaderField(hdr.hdr, "ID", "binary", zeros, 4);
        if (QEHdrCheckHeaderParam(hdr.hdr, "ID", "binary") != 1) hdr.ok = false;
    }
    write_text(hdr, "ID", "version", version);
    if (!binary_and_arch) return;
    const int order = s.byteOrder == QENG_ENDIAN_BIG ? QENG_ENDIAN_BIG : QENG_ENDIAN_LITTLE;
    write_text(hdr, "ID", "architecture", QEngEndian2Str(order));
}

void write_uints(HdrOut& hdr, const char* section, const char* field, const uint32_t* values,
                 uint32_t count) {
    // Values are joined by single blanks, so 4, 1, 0 becomes "4 1 0". A count of 0 gives an empty
    // string, which write_text does not check for. The caller must keep count within the array
    // behind values.
    std::string text;
    for (uint32_t i = 0; i < count; ++i) {
        if (i > 0) text += ' ';
        text += std::to_string(values[i]);
    }
    write_text(hdr, section, field, text.c_str());
}

void write_uint(HdrOut& hdr, const char* section, const char* field, uint32_t value) {
    write_uints(hdr, section, field, &value, 1);
}

void write_part_counts(HdrOut& hdr, const char* field, const QEngHeaderStruct& s) {
    const uint32_t parts[3] = {s.imageParts, s.maskParts, s.extraParts};
    write_uints(hdr, "Encoding", field, parts, 3);
}

void write_part_sizes(HdrOut& hdr, const QEngHeaderStruct& s, uint32_t n) {
    write_uints(hdr, "Encoding", "bytes/sl", s.bytesPerLine, n);
    write_uints(hdr, "Encoding", "bits/sample", s.bitsPerSample, n);
    write_text(hdr, "Encoding", "interleave", QEngInterleave2Str(s.interleave));
}

void write_photometry(HdrOut& hdr, const QEngHeaderStruct& s) {
    // A code of 0 never overwrites a name already in the header, which arrives there from the
    // copied rest.
    if (s.photometry != 0)
        write_text(hdr, "Photometry", "name", QEngClr2Str(s.photometry));
    else if (QEHdrGetHeaderParam(hdr.hdr, "Photometry", "name") == nullptr)
        write_text(hdr, "Photometry", "name", QEngClr2Str(0));
}

void write_end(HdrOut& out) {
    out.hdr = QEHdrSetHeaderParam(out.hdr, "End", nullptr, nullptr);
    if (QEngGetUserCMData(out.hdr, nullptr, "End", nullptr) == nullptr) out.ok = false;
}

void swap_lines(const QEngHeaderStruct& s, unsigned char* data, std::size_t bytes) {
    const uint64_t line = line_bytes(s);
    // A zero line size would keep the loop below from ever advancing.
    if (line == 0) return;
    const uint32_t seps = separation_count(s);
    // Each line lies wholly inside the data, and each separation inside its line because
    // the line is the sum of the separations' sizes.
    for (uint64_t at = 0; at + line <= bytes; at += line) {
        // With lines of 10 bytes and 25 bytes of data, lines at 0 and 10 are swapped and the last
        // 5 bytes are left alone. A caller that delivers data in pieces must therefore pass whole
        // lines.
        unsigned char* p = data + at;
        for (uint32_t i = 0; i < seps; ++i) {
            const uint32_t depth = s.bitsPerSample[i], size = s.bytesPerLine[i];
            if (depth > 16)
                for (uint32_t k = 0; k + 4 <= size; k += 4) store_le32(p + k, load_be32(p + k));
            else if (depth > 8)
                for (uint32_t k = 0; k + 2 <= size; k += 2) store_le16(p + k, load_be16(p + k));
            // Advances by the stated size even if it is not a multiple of the unit, so odd
            // trailing bytes stay unswapped and the next separation still starts in the right
            // place.
            p += size;
        }
    }
}

// data and size are references into the owning structure, so growth shows there at once. On
// failure neither has been changed and the old block remains valid.
bool reserve(ChunkBuffer buf, uint64_t bytes, std::size_t pad) {
    if (bytes <= buf.size && buf.data != nullptr) return true;
    const auto total = checked_size(bytes, 1, pad);
    if (!total || bytes > UINT32_MAX) return false;
    auto* grown = static_cast<unsigned char*>(qeng_internal_realloc(buf.data, std::size_t(*total)));
    if (grown == nullptr) return false;
    // New bytes are zeroed so a short read never hands out stale memory.
    const std::size_t old = buf.data == nullptr ? 0 : std::size_t(buf.size) + pad;
    if (*total > old) std::memset(grown + old, 0, std::size_t(*total - old));
    buf.data = grown;
    buf.size = uint32_t(bytes);
    return true;
}

long long read_into(ChunkBuffer buf, QEngIO* in, uint64_t want, std::size_t pad) {
    constexpr uint64_t step = 64 * 1024;
    uint64_t got = 0;
    while (got < want) {
        uint64_t target = want;
        if (target > buf.size) {
            // Grow by doubling what already arrived, never ahead of the stream by more
            // than that and one step.
            target = std::min<uint64_t>(want, std::max<uint64_t>(buf.size, got + step) * 2);
            target = std::max<uint64_t>(target, std::min<uint64_t>(want, step));
            if (!reserve(buf, target, pad)) return -1;
        } else if (buf.data == nullptr && !reserve(buf, 0, pad)) {
            return -1;
        }
        const uint64_t piece = std::min<uint64_t>(target - got, INT32_MAX);
        const int n = QEngIOReadBytes(in, buf.data + got, int(piece));
        // A negative result adds nothing and also ends the loop, so a read error looks the same to
        // the caller as a stream that ended early.
        if (n > 0) got += uint64_t(n);
        if (n < int(piece)) break;  // the stream has ended
    }
    return (long long)got;
}

int load_framed(ChunkBuffer buf, bool swap, QEngIO* in, QEngChunk* chunk) {
    clear_chunk(*chunk);
    unsigned char frame[16];
    const int n = QEngIOReadBytes(in, frame, 16);
    // Nothing at all before a frame is the normal end of the stream and succeeds with an empty
    // last chunk. Between 1 and 15 bytes means the stream was cut inside a frame, which fails.
    if (n <= 0) {
        chunk->flags = QENG_CHUNK_LAST;
        return 1;
    }
    if (n < 16) return 0;
    uint32_t w[4];
    for (int i = 0; i < 4; ++i)
        w[i] = swap ? load_be32(frame + 4 * i) : load_le32(frame + 4 * i);
    // The chunk's counts are ints; a frame beyond them is damaged, not merely large.
    if (w[0] > INT32_MAX || w[1] > INT32_MAX) return 0;
    chunk->bytes = int(w[0]);
    chunk->lines = int(w[1]);
    chunk->frameWord = int(w[2]);
    // Other bits of the flags word are dropped, both here and in emit_framed, so they do not pass
    // from a stream into the chunk or back.
    chunk->flags = int(w[3] & (QENG_CHUNK_LAST | QENG_CHUNK_END_IMAGE));
    const long long got = read_into(buf, in, w[0], 0);
    if (got < 0) return 0;
    // The chunk only borrows the buffer: the structure still owns it, and the next load may
    // overwrite or move it. The fields are set before the length check, so after short data the
    // chunk describes more bytes than arrived and the return value must be heeded.
    chunk->data = buf.data;
    chunk->capacity = int(std::min<uint32_t>(buf.size, INT32_MAX));
    if (uint64_t(got) != w[0]) return 0;
    return 1;
}

int emit_framed(const QEngChunk* chunk, bool swap_frame, QEngIO* out) {
    // Checked before anything is written, so a bad chunk does not leave a lone frame in the
    // stream. A null data pointer is fine when bytes is 0.
    if (chunk->bytes < 0 || (chunk->bytes > 0 && chunk->data == nullptr)) return -1;
    const uint32_t w[4] = {uint32_t(chunk->bytes), uint32_t(chunk->lines),
                           uint32_t(chunk->frameWord),
                           uint32_t(chunk->flags & (QENG_CHUNK_LAST | QENG_CHUNK_END_IMAGE))};
    unsigned char frame[16];
    for (int i = 0; i < 4; ++i) {
        if (swap_frame)
            store_be32(frame + 4 * i, w[i]);
        else
            store_le32(frame + 4 * i, w[i]);
    }
    if (QEngIOWriteBytes(out, frame, 16) != 16) return -1;
    if (chunk->bytes > 0 && QEngIOWriteBytes(out, chunk->data, chunk->bytes) != chunk->bytes)
        return -1;
    return 1;
}

}  // namespace imgforge::hdrfmt
