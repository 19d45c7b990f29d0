// The steps the built-in header formats share: taking fields from a text header into a
// structure and writing them back, the photometry and compression fields, the byte order
// of the data, sample swapping, and the buffer that grows as chunk data arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "core/headers/hdrmgr.h"
#include "core/memory.h"
#include "qeng_hdrmgr.h"

namespace imgforge::hdrfmt {

struct FieldName {
    const char* section;
    const char* field;
};

// A zero-filled structure of a format with its type set, or null.
template <class T>
engine_ptr<T> alloc_structure(int32_t type) {
    auto s = engine_calloc<T>();
    if (s) {
        s->type = type;
        s->byteOrder = 0;
    }
    return s;
}

// A copy method's first steps: null for a null s or no memory, else a zero-filled structure
// of the format holding the common fields of s (rest duplicated); the format's own fields
// are the caller's to copy.
template <class T>
engine_ptr<T> copy_structure(const QEngHeaderStruct* s) {
    if (s == nullptr) return nullptr;
    auto c = engine_calloc<T>();
    if (!c) return nullptr;
    if (!hdrmgr::copy_common(*reinterpret_cast<QEngHeaderStruct*>(c.get()), *s)) return nullptr;
    return c;
}

// Frees a structure of a format with the chunk buffer it owns and its rest.
void free_structure(QEngHeaderStruct* s, void* buffer);

// Frees a structure of a format that is still being built, by the format's free method.
template <class T, void (*Free)(QEngHeaderStruct*)>
struct StructureDeleter {
    void operator()(T* s) const { Free(reinterpret_cast<QEngHeaderStruct*>(s)); }
};

// Hands a built structure to the caller of a to-header or create method; returns 1.
template <class Ptr>
int hand_out(Ptr& h, QEngHeaderStruct** out) {
    *out = reinterpret_cast<QEngHeaderStruct*>(h.release());
    return 1;
}

// A create method: clears *out, then hands the caller a new structure from make (null when
// memory runs out). 1, or 0 for a null out or no memory.
template <class Make>
int create_structure(QEngHeaderStruct** out, Make make) {
    if (out == nullptr) return 0;
    *out = nullptr;
    auto h = make();
    if (!h) return 0;
    return hand_out(h, out);
}

// Sets rest to a copy of hdr (null stays null). False when memory runs out.
bool take_rest(QEngHeaderStruct& s, QEHdr* hdr);

// ID.architecture: when it names big-endian (not the engine's order) the data are to be
// swapped while loading and byteOrder becomes the engine's; otherwise byteOrder is what was
// named (-1 unknown, 0 the engine's). Returns the swap flag.
bool read_byte_order(QEngHeaderStruct& s, QEHdr* hdr);

// Up to max unsigned integers from the field's first value line into dst (tokens that are
// not numbers, and negative numbers, leave their slot). Returns the tokens walked, or -1
// when the field is missing.
int read_uints(QEHdr* hdr, const char* section, const char* field, uint32_t* dst, int max);
// One unsigned integer; true when the field was present.
bool read_uint(QEHdr* hdr, const char* section, const char* field, uint32_t& dst);

// The image, mask and extra part counts from Encoding.<field>, each starting from its
// default (a slot the field does not give keeps it).
void read_part_counts(QEngHeaderStruct& s, QEHdr* hdr, const char* field, uint32_t image,
                      uint32_t mask, uint32_t extra);

// Photometry.name through the colour keyword reader; a known code removes the field from
// rest when remove_known is set.
void read_photometry(QEngHeaderStruct& s, bool remove_known);

// The first word of Compression.compressors as a compression code (0 when missing); the
// field stays in rest.
void read_compression(QEngHeaderStruct& s);

// Removes each named field from rest.
void delete_fields(QEngHeaderStruct& s, std::initializer_list<FieldName> names);

// The four ID fields every format but the pixel stream removes.
constexpr FieldName id_fields[] = {
    {"ID", "architecture"}, {"ID", "format"}, {"ID", "version"}, {"ID", "binary"}};
void delete_id_fields(QEngHeaderStruct& s);

// Number of parts (separations of scanline interleave), or nothing when the part counts
// pass the 36 entries of the structure's arrays.
bool parts_fit(const QEngHeaderStruct& s);
uint32_t part_count(const QEngHeaderStruct& s);
// Separations of a line: 1 for pixel interleave, else the part count.
uint32_t separation_count(const QEngHeaderStruct& s);
// Bytes of one line over all separations (64 bits: the header's sizes are untrusted).
uint64_t line_bytes(const QEngHeaderStruct& s);

// A text header being written by a from-header method. The header setters leave the
// header unchanged when memory runs out; each write checks that its field arrived, so a
// from-header method reports failure instead of a header with fields missing.
struct HdrOut {
    QEHdr*& hdr;
    bool ok = true;
};

// From-header: ID.format and ID.version; with binary_and_arch also ID.binary (four zero
// bytes) and ID.architecture from byteOrder (unknown written as the engine's).
void write_id(HdrOut& hdr, const QEngHeaderStruct& s, const char* format, const char* version,
              bool binary_and_arch);
void write_uint(HdrOut& hdr, const char* section, const char* field, uint32_t value);
void write_uints(HdrOut& hdr, const char* section, const char* field, const uint32_t* values,
                 uint32_t count);
void write_text(HdrOut& hdr, const char* section, const char* field, const char* text);
// Encoding.<field>: the image, mask and extra part counts.
void write_part_counts(HdrOut& hdr, const char* field, const QEngHeaderStruct& s);
// Encoding.bytes/sl and bits/sample of the first n parts, then Encoding.interleave.
void write_part_sizes(HdrOut& hdr, const QEngHeaderStruct& s, uint32_t n);
// Photometry.name from the code; "UnknownColor" for 0 unless rest already names one.
void write_photometry(HdrOut& hdr, const QEngHeaderStruct& s);
void write_end(HdrOut& hdr);

// Swaps the samples of whole lines in place: per separation, 32-bit units above 16 bits,
// 16-bit units from 9 to 16 bits, nothing at 8 or less. Only lines wholly inside the
// bytes are touched.
void swap_lines(const QEngHeaderStruct& s, unsigned char* data, std::size_t bytes);

// The buffer a structure owns for its chunks: grows as the bytes arrive, so a size read
// from a hostile stream never allocates beyond what the stream actually delivers (at most
// twice the bytes read plus one step). Always keeps pad zero bytes after the size.
struct ChunkBuffer {
    unsigned char*& data;
    uint32_t& size;
};
// Reads up to want bytes into the buffer from its start. Returns the bytes read, or -1
// when memory runs out (the buffer stays valid).
long long read_into(ChunkBuffer buf, QEngIO* in, uint64_t want, std::size_t pad);
// Makes the buffer hold at least bytes; false when memory runs out.
bool reserve(ChunkBuffer buf, uint64_t bytes, std::size_t pad);

// Clears what a load delivers (flags, counts, data); the caller's own words stay.
inline void clear_chunk(QEngChunk& c) {
    c.flags = 0;
    c.frameWord = 0;
    c.lines = 0;
    c.bytes = 0;
    c.capacity = 0;
    c.bufferRef = 0;
    c.data = nullptr;
}

// The framed formats' loader. Reads the 16-byte frame, the data it announces (growing the
// buffer as they arrive), and swaps the frame words when swap is set. The caller swaps
// the data. Returns 1 with the chunk set (an empty last chunk at the end of the stream),
// 0 for a short frame, short data or no memory.
int load_framed(ChunkBuffer buf, bool swap, QEngIO* in, QEngChunk* chunk);

// Writes the frame (swapped when swap_frame is set) and the chunk's bytes. 1, or -1 when
// either could not be written whole.
int emit_framed(const QEngChunk* chunk, bool swap_frame, QEngIO* out);

}  // namespace imgforge::hdrfmt
