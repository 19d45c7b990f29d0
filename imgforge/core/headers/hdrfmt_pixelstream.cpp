// The pixel stream ("pixelstream" "1.0-ascii"): samples as decimal text, one pixel per
// line, with its structure QEngPixelStreamHeader, and the exported text-value readers and
// writers it is built on. Numbers are read and written without regard to the user's
// locale.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "core/checked.h"
#include "core/headers/hdrformats.h"
#include "core/headers/hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_textdata.h"

namespace imgforge::hdrfmt {
namespace {

// Converts samples between decimal text and binary memory, for whole pixel streams and for single
// values or records. A tokenizer cuts the input at blanks, the exported value readers parse each
// token, and read_value stores it at the width its depth asks for; write_value goes the other way.
// The readers share three results: 0 for a value, -1 for the end of data and 1 for text that does
// not convert. Loaders and emitters build on these, and the method table at the end offers the
// pixel stream to the header manager.
constexpr std::size_t max_int_token = 31;
// Both limits leave out the closing zero, so token buffers are one byte larger.
constexpr std::size_t max_real_token = 63;

// Space and the codes 9 to 13, which are tab, line feed, vertical tab, form feed and carriage
// return. Fixed codes keep the test free of the locale.
bool is_blank(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

// The value end means that no token was found; too_long means one was consumed but only its start
// was kept.
enum class Token { ok, end, too_long };

// Reads one token a byte at a time (so nothing after it is consumed but its ending byte).
// A token longer than limit is consumed whole and reported too long.
Token read_token(QEngIO* in, char* out, std::size_t limit) {
    unsigned char c = 0;
    for (;;) {
        // A failed read and a real end of input are not told apart; both end the data.
        if (in->read(in, &c, 1) != 1) return Token::end;
        if (!is_blank(c)) break;
    }
    // Either of these bytes in place of a token also ends the data.
    if (c == 0x04 || c == 0xFF) return Token::end;
    std::size_t n = 0;
    bool too_long = false;
    for (;;) {
        if (n < limit)
            out[n++] = char(c);
        else
            too_long = true;
        // The byte that ends a token is consumed with it and not given back. Running out of input
        // here still yields the token, so a last number needs no blank after it.
        if (in->read(in, &c, 1) != 1 || is_blank(c) || c == 0x04 || c == 0xFF) break;
    }
    // n is at most limit, which is why out must hold limit + 1 bytes.
    out[n] = 0;
    return too_long ? Token::too_long : Token::ok;
}

int read_real(QEngIO* in, float* value) {
    char token[max_real_token + 1];
    const Token t = read_token(in, token, max_real_token);
    if (t == Token::end) return -1;
    if (t == Token::too_long) return 1;
    // std::from_chars does not take a leading plus sign, so it is stepped over.
    const char* p = token[0] == '+' ? token + 1 : token;
    double d = 0;
    const auto r = std::from_chars(p, p + std::strlen(p), d);
    // Text with no number at its start and numbers out of range both give 1. Only the start of the
    // token has to convert: "1.5abc" is read as 1.5.
    if (r.ec != std::errc() || r.ptr == p) return 1;
    *value = float(d);
    return 0;
}

int write_text_all(QEngIO* out, const char* text, std::size_t n) {
    return QEngIOWriteBytes(out, text, int(n)) == int(n) ? 0 : -1;
}

// " %g" of a float.
int write_real(QEngIO* out, float v) {
    // The leading blank keeps a value apart from the one before it.
    char text[48] = {' '};
    // Six digits keep the text short: the longest floats, such as -3.40282e+38, take 12 of the 47
    // characters available. No closing zero is written, so the length comes from r.ptr.
    const auto r = std::to_chars(text + 1, text + sizeof text, double(v),
                                 std::chars_format::general, 6);
    return write_text_all(out, text, std::size_t(r.ptr - text));
}

// Bytes one stored value of a depth takes, 0 for unsupported depths.
std::size_t value_bytes(uint32_t bits) {
    // Depths 8 and 16 are unsigned integers, 32 is one float and 64 a pair of floats, as
    // read_value and write_value treat them. Callers use the 0 to refuse a depth before any data
    // move.
    switch (bits) {
    case 8: return 1;
    case 16: return 2;
    case 32: return 4;
    case 64: return 8;
    default: return 0;
    }
}

// Reads one value of the depth into p: 0, -1 end of data, 1 not converted.
int read_value(QEngIO* in, uint32_t bits, unsigned char* p) {
    unsigned v = 0;
    float f[2] = {};
    int r;
    switch (bits) {
    case 8:
        r = QEHdrReadAsciiInt(in, &v);
        // The number is cut to the low bits and not clamped: 300 is stored as 44 in 8 bits.
        // Nothing is stored unless the read gave 0, so the caller can use the slot again.
        if (r == 0) *p = static_cast<unsigned char>(v);
        return r;
    case 16:
        r = QEHdrReadAsciiInt(in, &v);
        if (r == 0) {
            const auto w = static_cast<uint16_t>(v);
            // memcpy is used because p need not be aligned for the wider types.
            std::memcpy(p, &w, 2);
        }
        return r;
    case 32:
        r = QEHdrReadAsciiFloat(in, f);
        if (r == 0) std::memcpy(p, f, 4);
        return r;
    case 64:
        r = QEHdrReadAsciiComplex(in, f);
        if (r == 0) std::memcpy(p, f, 8);
        return r;
    default: return 1;
    }
}

// Writes one value of the depth from p: 0, or -1 on a write failure.
int write_value(QEngIO* out, uint32_t bits, const unsigned char* p) {
    uint16_t w = 0;
    float f[2] = {};
    switch (bits) {
    case 8: return QEHdrWriteAsciiInt(out, *p);
    case 16: std::memcpy(&w, p, 2); return QEHdrWriteAsciiInt(out, w);
    case 32: std::memcpy(f, p, 4); return QEHdrWriteAsciiFloat(out, f[0]);
    case 64: std::memcpy(f, p, 8); return QEHdrWriteAsciiComplex(out, f);
    default: return -1;
    }
}

QEngPixelStreamHeader& ps(QEngHeaderStruct* s) {
    return *reinterpret_cast<QEngPixelStreamHeader*>(s);
}

void free_ps(QEngHeaderStruct* s) {
    if (s == nullptr) return;
    // A stream opened by the header reader belongs to the structure and ends with it.
    if (ps(s).ownInput != nullptr) ps(s).ownInput->close(ps(s).ownInput);
    free_structure(s, ps(s).buffer);
}

QEngHeaderStruct* copy_ps(const QEngHeaderStruct* s) {
    auto c = copy_structure<QEngPixelStreamHeader>(s);
    if (!c) return nullptr;
    const uint32_t parts = part_count(*s);
    c->samplesPerPixel = parts;
    uint64_t bpp = 0;
    for (uint32_t i = 0; i < parts; ++i) {
        // Each depth is rounded up to whole bytes, so 12 bits give (12 + 7) / 8 = 2. Three parts
        // of 8 bits add up to 3 bytes per pixel.
        c->bytesPerLine[i] = uint32_t((uint64_t{s->bitsPerSample[i]} + 7) / 8);
        bpp += c->bytesPerLine[i];
    }
    c->bytesPerPixel = uint32_t(std::min<uint64_t>(bpp, UINT32_MAX));
    c->dims[0] = 1;
    // With this at 0 the header writer and the emitter count the samples from the part counts
    // again, so later changes to those take effect.
    c->partsKnown = 0;
    return reinterpret_cast<QEngHeaderStruct*>(c.release());
}

using PsPtr =
    std::unique_ptr<QEngPixelStreamHeader, StructureDeleter<QEngPixelStreamHeader, free_ps>>;

PsPtr new_ps() {
    PsPtr s(alloc_structure<QEngPixelStreamHeader>(QENG_HDR_TYPE_PIXELSTREAM).release());
    if (!s) return s;
    s->copy = copy_ps;
    s->free = free_ps;
    s->dimCount = 1;
    // One line holds one pixel, so the only dimension is 1.
    s->dims[0] = 1;
    s->interleave = QENG_INTERLEAVE_PIXEL;
    return s;
}

uint64_t pixel_bytes(const QEngPixelStreamHeader& h) {
    // The first depth stands for all samples: 3 samples of 16 bits take 3 * 2 = 6 bytes.
    return uint64_t{h.samplesPerPixel} * value_bytes(h.bitsPerSample[0]);
}

}  // namespace

}  // namespace imgforge::hdrfmt

using namespace imgforge;
using namespace imgforge::hdrfmt;

IMGFORGE_API int QEHdrPixelStreamToHeader_10_ascii(QEHdr* hdr, QEngHeaderStruct** out) {
    if (out == nullptr) return 0;
    *out = nullptr;
    PsPtr h = new_ps();
    if (!h) return 0;
    auto& s = reinterpret_cast<QEngHeaderStruct&>(*h);
    if (!take_rest(s, hdr)) return 0;
    // Only the first character is looked at: 1, T or t makes the structure read standard input in
    // place of the stream passed to the loader.
    const char* stdin_flag = QEHdrGetHeaderParam(hdr, "Encoding", "useStdin");
    if (stdin_flag != nullptr &&
        (stdin_flag[0] == '1' || stdin_flag[0] == 'T' || stdin_flag[0] == 't')) {
        h->ownInput = QEngIO_FP(stdin);
        if (h->ownInput == nullptr) return 0;
    }
    read_part_counts(s, hdr, "imageParts", 0, 0, 0);
    if (!parts_fit(s)) return 0;
    read_uints(hdr, "Encoding", "bits/sample", s.bitsPerSample, QENG_HDR_MAX_PARTS);
    h->samplesPerPixel = part_count(s);
    // Bits are summed before rounding up: 3 samples of 8 bits give (24 + 7) / 8 = 3 bytes.
    const uint64_t bpp = (uint64_t{h->samplesPerPixel} * s.bitsPerSample[0] + 7) / 8;
    h->bytesPerPixel = uint32_t(std::min<uint64_t>(bpp, UINT32_MAX));
    s.bytesPerLine[0] = h->bytesPerPixel;
    // From here on samplesPerPixel is taken as read from the header, and the emitter does not
    // count the parts again.
    h->partsKnown = 1;
    read_photometry(s, true);
    delete_fields(s, {{"Encoding", "useStdin"}, {"Encoding", "imageParts"},
                      {"Encoding", "bits/sample"}});
    return hand_out(h, out);
}

IMGFORGE_API int QEHdrPixelStreamCreateHeader_10_ascii(QEngHeaderStruct** out) {
    return create_structure(out, new_ps);
}

IMGFORGE_API int QEHdrPixelStreamLoadChunk_10_ascii(QEngHeaderStruct* st, QEngIO* in,
                                                    QEngChunk* chunk, int pixels) {
    if (st == nullptr || chunk == nullptr) return 0;
    QEngPixelStreamHeader& h = ps(st);
    // The structure's own input wins, so in may be null when there is one.
    QEngIO* from = h.ownInput != nullptr ? h.ownInput : in;
    if (from == nullptr) return 0;
    clear_chunk(*chunk);
    const uint32_t bits = st->bitsPerSample[0];
    const std::size_t vbytes = value_bytes(bits);
    const uint32_t spp = h.samplesPerPixel;
    if (vbytes == 0 || spp == 0) return -1;  // nothing this format can store
    const uint64_t wanted = pixels > 0 ? uint64_t(pixels) : 1;
    const auto need = checked_size(wanted, pixel_bytes(h));
    // The buffer grows only when more pixels are wanted than it was made for; otherwise it is used
    // again and the previous chunk's data are overwritten.
    if (!need || (wanted > h.bufferPixels || h.buffer == nullptr)) {
        unsigned char* grown =
            need ? static_cast<unsigned char*>(qeng_internal_realloc(h.buffer, std::size_t(*need)))
                 : nullptr;
        if (grown == nullptr) {
            // No room: an empty last chunk, as the format asks.
            chunk->flags = QENG_CHUNK_LAST;
            return 1;
        }
        // The member changes only after the new block is there, so a failed call leaves the old
        // pointer and pixel count as they were.
        h.buffer = grown;
        h.bufferPixels = uint32_t(std::min<uint64_t>(wanted, UINT32_MAX));
    }
    const uint64_t values = wanted * spp;
    uint64_t stored = 0;
    unsigned char* p = h.buffer;
    for (uint64_t i = 0; i < values; ++i) {
        // A token that does not convert uses up one of the attempts but stores nothing and leaves
        // p in place.
        const int r = read_value(from, bits, p);
        if (r < 0) break;  // end of data
        if (r == 0) {
            p += vbytes;
            ++stored;
        }
    }
    // Only whole pixels are accepted. With 3 samples per pixel and 2 pixels wanted, data that end
    // after 4 values leave one over and give -1.
    if (stored % spp != 0) return -1;
    const uint64_t got = stored / spp;
    chunk->data = h.buffer;
    chunk->capacity = int(std::min<uint64_t>(uint64_t(h.bufferPixels) * pixel_bytes(h), INT32_MAX));
    chunk->lines = int(got);
    chunk->bytes = int(got * pixel_bytes(h));
    chunk->frameWord = 0;
    // Data that end exactly at a chunk's edge are noticed on the next call, which returns an empty
    // last chunk.
    if (got < wanted) chunk->flags = QENG_CHUNK_LAST;
    return 1;
}

IMGFORGE_API int QEHdrPixelStreamFromHeader_10_ascii(QEngHeaderStruct* st, QEHdr** hdr) {
    if (st == nullptr || hdr == nullptr) return 0;
    QEngPixelStreamHeader& h = ps(st);
    HdrOut text{*hdr};
    // Created and copied structures have no count from a header, so it is brought up to date from
    // the part counts before it is used below.
    if (!h.partsKnown) h.samplesPerPixel = part_count(*st);
    write_id(text, *st, "pixelstream", "1.0-ascii", false);
    const uint32_t parts[3] = {st->imageParts, st->maskParts, st->extraParts};
    write_uints(text, "Encoding", "imageParts", parts, 3);
    write_uint(text, "Encoding", "bits/sample", st->bitsPerSample[0]);
    const uint64_t bpp = (uint64_t{h.samplesPerPixel} * st->bitsPerSample[0] + 7) / 8;
    write_uint(text, "Encoding", "bytes/sl", uint32_t(std::min<uint64_t>(bpp, UINT32_MAX)));
    write_photometry(text, *st);
    write_end(text);
    return text.ok ? 1 : 0;
}

IMGFORGE_API int QEHdrPixelStreamEmitChunk_10_ascii(QEngHeaderStruct* st, QEngChunk* chunk,
                                                    QEngIO* out) {
    if (st == nullptr || chunk == nullptr || out == nullptr) return -1;
    // A chunk with a nonzero frameWord writes nothing and counts as done. The loader above sets it
    // to 0.
    if (chunk->frameWord != 0) return 1;
    const QEngPixelStreamHeader& h = ps(st);
    const uint32_t bits = st->bitsPerSample[0];
    const std::size_t vbytes = value_bytes(bits);
    if (vbytes == 0) return 0;
    const uint32_t spp = h.partsKnown ? h.samplesPerPixel : part_count(*st);
    const uint64_t pbytes = uint64_t{spp} * vbytes;
    // An empty chunk is a success, tested before the data pointer so that such a chunk may have
    // none.
    if (pbytes == 0 || chunk->bytes <= 0 || chunk->lines <= 0) return 1;
    if (chunk->data == nullptr) return -1;
    // Only pixels wholly inside the chunk's bytes are written.
    const uint64_t count = std::min<uint64_t>(uint64_t(chunk->lines), uint64_t(chunk->bytes) / pbytes);
    const unsigned char* p = chunk->data;
    for (uint64_t i = 0; i < count; ++i) {
        // One pixel becomes one line of text, each value with its blank in front: samples 12, 34
        // and 56 give " 12 34 56" and a line feed. A chunk claiming 10 pixels of 3 bytes but
        // holding 25 bytes gives 8 such lines.
        for (uint32_t k = 0; k < spp; ++k, p += vbytes)
            if (write_value(out, bits, p) != 0) return -1;
        if (write_text_all(out, "\n", 1) != 0) return -1;
    }
    return 1;
}

IMGFORGE_API int QEHdrReadAsciiInt(QEngIO* in, unsigned* value) {
    if (in == nullptr || value == nullptr) return -1;
    char token[max_int_token + 1];
    const Token t = read_token(in, token, max_int_token);
    if (t == Token::end) return -1;
    if (t == Token::too_long) return 1;
    const char* p = token[0] == '+' ? token + 1 : token;
    unsigned v = 0;
    // Parsing to an unsigned type refuses a minus sign, and a number too large for it is refused
    // as well; both give 1. Reading stops at the first character that is no digit, so "12.5" gives
    // 12.
    const auto r = std::from_chars(p, p + std::strlen(p), v);
    if (r.ec != std::errc() || r.ptr == p) return 1;
    *value = v;
    return 0;
}

IMGFORGE_API int QEHdrReadAsciiFloat(QEngIO* in, float* value) {
    if (in == nullptr || value == nullptr) return -1;
    return read_real(in, value);
}

IMGFORGE_API int QEHdrReadAsciiComplex(QEngIO* in, float* value) {
    if (in == nullptr || value == nullptr) return -1;
    // Both parts go through a local pair, so the caller's value changes only when both were read.
    // Data ending between the two report -1.
    float pair[2] = {value[0], value[1]};
    const int r = read_real(in, &pair[0]);
    if (r != 0) return r;
    const int r2 = read_real(in, &pair[1]);
    if (r2 != 0) return r2;
    value[0] = pair[0];
    value[1] = pair[1];
    return 0;
}

IMGFORGE_API int QEHdrWriteAsciiInt(QEngIO* out, unsigned value) {
    if (out == nullptr) return -1;
    // The largest 32-bit value, 4294967295, has 10 digits and fits with the blank in front.
    char text[16] = {' '};
    const auto r = std::to_chars(text + 1, text + sizeof text, value);
    return write_text_all(out, text, std::size_t(r.ptr - text));
}

IMGFORGE_API int QEHdrWriteAsciiFloat(QEngIO* out, float value) {
    if (out == nullptr) return -1;
    return write_real(out, value);
}

IMGFORGE_API int QEHdrWriteAsciiComplex(QEngIO* out, const float* value) {
    if (out == nullptr || value == nullptr) return -1;
    // The two parts are separate writes, so a failure in the second leaves the first already in
    // the stream.
    if (write_real(out, value[0]) != 0) return -1;
    return write_real(out, value[1]);
}

namespace {

int load_ascii(QEngIO* in, QEngChunk* chunk, int count, uint32_t bits) {
    if (in == nullptr || chunk == nullptr || count < 0) return 0;
    const std::size_t vbytes = value_bytes(bits);
    // The total is limited to what the chunk's int byte count can hold.
    const auto need = checked_size(uint64_t(count), vbytes, 0, INT32_MAX);
    if (!need) return 0;
    if (chunk->data == nullptr) {
        // At least one byte is requested, so a count of 0 still gives the chunk a data pointer.
        chunk->data = static_cast<unsigned char*>(qeng_internal_calloc(std::max<std::size_t>(*need, 1), 1));
        if (chunk->data == nullptr) return 0;
        chunk->capacity = int(*need);
    } else if (chunk->capacity > 0 && uint64_t(chunk->capacity) < *need) {
        // Only a positive capacity is compared. A caller who brings a buffer with capacity 0 must
        // have made it large enough for count values.
        return 0;
    }
    chunk->flags = 0;
    chunk->lines = 1;
    chunk->bytes = int(*need);
    unsigned char* p = chunk->data;
    for (int i = 0; i < count; ++i, p += vbytes) {
        const int r = read_value(in, bits, p);
        // Data that end before the first value are a normal end, reported as an empty last chunk.
        // An end further on, or a token that does not convert, makes the whole call fail with 0.
        if (r == -1 && i == 0) {
            chunk->lines = 0;
            chunk->bytes = 0;
            chunk->flags = QENG_CHUNK_LAST;
            return 1;
        }
        if (r != 0) return 0;
    }
    return 1;
}

int emit_ascii(QEngIO* out, QEngChunk* chunk, int enable, uint32_t bits) {
    if (out == nullptr || chunk == nullptr || enable == 0 || chunk->data == nullptr) return 0;
    const std::size_t vbytes = value_bytes(bits);
    const std::size_t bytes = chunk->bytes > 0 ? std::size_t(chunk->bytes) : 0;
    const unsigned char* p = chunk->data;
    // The condition admits only values that lie wholly inside the chunk.
    for (std::size_t i = 0; i + vbytes <= bytes; i += vbytes)
        if (write_value(out, bits, p + i) != 0) return 0;
    if (write_text_all(out, "\n", 1) != 0) return 0;
    // Bytes left over are reported after the whole values are out: 5 bytes at 16 bits write two
    // values and a line feed, then return -1.
    return bytes % vbytes == 0 ? 1 : -1;
}

}  // namespace

// The four loaders differ only in depth. The count is in values, not pixels, and they all become
// one line of the chunk.
IMGFORGE_API int QEHdrLoadChunk_Ascii_8(QEngIO* in, QEngChunk* chunk, int count) {
    return load_ascii(in, chunk, count, 8);
}
IMGFORGE_API int QEHdrLoadChunk_Ascii_16(QEngIO* in, QEngChunk* chunk, int count) {
    return load_ascii(in, chunk, count, 16);
}
IMGFORGE_API int QEHdrLoadChunk_Ascii_32(QEngIO* in, QEngChunk* chunk, int count) {
    return load_ascii(in, chunk, count, 32);
}
IMGFORGE_API int QEHdrLoadChunk_Ascii_64(QEngIO* in, QEngChunk* chunk, int count) {
    return load_ascii(in, chunk, count, 64);
}
// An enable of 0 makes the emitters return 0 without writing.
IMGFORGE_API int QEHdrEmitChunk_Ascii_8(QEngIO* out, QEngChunk* chunk, int enable) {
    return emit_ascii(out, chunk, enable, 8);
}
IMGFORGE_API int QEHdrEmitChunk_Ascii_16(QEngIO* out, QEngChunk* chunk, int enable) {
    return emit_ascii(out, chunk, enable, 16);
}
IMGFORGE_API int QEHdrEmitChunk_Ascii_32(QEngIO* out, QEngChunk* chunk, int enable) {
    return emit_ascii(out, chunk, enable, 32);
}
IMGFORGE_API int QEHdrEmitChunk_Ascii_64(QEngIO* out, QEngChunk* chunk, int enable) {
    return emit_ascii(out, chunk, enable, 64);
}

IMGFORGE_API int QEHdrReadAsciiValues(QEngIO* in, const int* sizes, int records,
                                      int valuesPerRecord, unsigned char** cursor,
                                      int* counter) {
    if (in == nullptr || sizes == nullptr || cursor == nullptr || *cursor == nullptr ||
        counter == nullptr)
        return 0;
    // The depths of a record are all checked first, so an unsupported one is refused before any
    // input is consumed.
    for (int k = 0; k < valuesPerRecord; ++k)
        if (value_bytes(uint32_t(sizes[k])) == 0) return 0;
    for (int r = 0; r < records; ++r)
        for (int k = 0; k < valuesPerRecord; ++k) {
            // The cursor and the counter move only after a value is stored, so after a -1 they
            // show how far reading got. The memory behind the cursor must hold all the records.
            if (read_value(in, uint32_t(sizes[k]), *cursor) != 0) return -1;
            *cursor += value_bytes(uint32_t(sizes[k]));
            ++*counter;
        }
    return 1;
}

IMGFORGE_API int QEHdrWriteAsciiValues(QEngIO* out, const int* sizes, int records,
                                       int valuesPerRecord, unsigned char** cursor,
                                       int linePerValue) {
    if (out == nullptr || sizes == nullptr || cursor == nullptr || *cursor == nullptr) return 0;
    for (int k = 0; k < valuesPerRecord; ++k)
        if (value_bytes(uint32_t(sizes[k])) == 0) return 0;
    for (int r = 0; r < records; ++r) {
        for (int k = 0; k < valuesPerRecord; ++k) {
            if (write_value(out, uint32_t(sizes[k]), *cursor) != 0) return -1;
            *cursor += value_bytes(uint32_t(sizes[k]));
            // With linePerValue set each value gets its own line; otherwise each record does. Two
            // records of 3 values make 6 lines or 2.
            if (linePerValue != 0 && write_text_all(out, "\n", 1) != 0) return -1;
        }
        if (linePerValue == 0 && write_text_all(out, "\n", 1) != 0) return -1;
    }
    return 1;
}

namespace imgforge::hdrfmt {

// Filled by position like the other format tables, but with the exported functions themselves, so
// callers of either go through the same code.
const QEHdrMethods pixelstream_methods = {nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          QEHdrPixelStreamToHeader_10_ascii,
                                          QEHdrPixelStreamLoadChunk_10_ascii,
                                          QEHdrPixelStreamFromHeader_10_ascii,
                                          QEHdrPixelStreamEmitChunk_10_ascii,
                                          QEHdrPixelStreamCreateHeader_10_ascii};

}  // namespace imgforge::hdrfmt
