// The framed header formats: "image-ext" 1.0 and "pixr" 1.0 (raster chunks, structure
// QEngFramedHeader) and "info" 1.0 (records of typed fields, structure QEngInfoHeader).
// Every chunk travels behind a 16-byte frame (see qeng_hdrmgr.h).
//
// An info stream from a big-endian writer is swapped per entry by a table made from the
// header's info fields. The table comes from the header, so each of its entries is checked
// to lie inside one entry of bytes/entry before it is ever used.
#include <algorithm>
#include <cstring>

#include "core/byteorder.h"
#include "core/checked.h"
#include "core/headers/hdrformats.h"
#include "core/headers/hdrmgr.h"
#include "qeng_infofield.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_platform.h"
#include "qeng_textdata.h"

namespace imgforge::hdrfmt {
namespace {

// Turns header text into structures and back for three formats whose chunks travel behind frames,
// and moves those chunks between streams and memory. A to_header function builds the structure and
// notes in its swap member whether the stream is big-endian; the matching loader later reads
// frames by that flag into a buffer the structure owns. Emitters take the frame order from
// byteOrder instead. The info format also needs a swap table, which to_header_info must build
// before a big-endian chunk is loaded. The method tables at the end are the way in from outside.
QEngFramedHeader& framed(QEngHeaderStruct* s) {
    return *reinterpret_cast<QEngFramedHeader*>(s);
}
QEngInfoHeader& info(QEngHeaderStruct* s) { return *reinterpret_cast<QEngInfoHeader*>(s); }

// ---- image-ext and pixr ----

void free_framed(QEngHeaderStruct* s) {
    // A null structure is accepted and ignored. The buffer is passed along with the structure
    // because only the format's own type knows where that member is.
    if (s == nullptr) return;
    free_structure(s, framed(s).buffer);
}

QEngHeaderStruct* copy_framed(const QEngHeaderStruct* s) {
    auto c = copy_structure<QEngFramedHeader>(s);
    if (!c) return nullptr;
    // The copy must load a big-endian stream as its source does, so the flag is set here and not
    // left at its starting value.
    c->swap = reinterpret_cast<const QEngFramedHeader*>(s)->swap;
    // Ownership passes to the caller, who ends it through the structure's free member.
    return reinterpret_cast<QEngHeaderStruct*>(c.release());
}

using FramedPtr =
    std::unique_ptr<QEngFramedHeader, StructureDeleter<QEngFramedHeader, free_framed>>;

FramedPtr new_framed(int32_t type) {
    // The block is moved from its plain owner into a FramedPtr, whose deleter is named with
    // free_framed, so an early return in a to_header function also gives up the chunk buffer.
    FramedPtr s(alloc_structure<QEngFramedHeader>(type).release());
    if (!s) return s;
    // Code that holds only a QEngHeaderStruct pointer copies and frees through these two members,
    // so they have to match the real type of the block.
    s->copy = copy_framed;
    s->free = free_framed;
    return s;
}

// The raster fields both framed formats share, once the part counts are read: the sizes,
// interleave and chunk sizes, photometry and compression go into the structure, and the
// fields taken leave rest with the ID fields. False when the part counts pass the arrays.
bool take_raster_encoding(QEngHeaderStruct& s, QEHdr* hdr) {
    // The part counts come from header text, so they are tested before any code uses them to walk
    // the per-part arrays.
    if (!parts_fit(s)) return false;
    read_uints(hdr, "Encoding", "bits/sample", s.bitsPerSample, QENG_HDR_MAX_PARTS);
    read_uints(hdr, "Encoding", "bytes/sl", s.bytesPerLine, QENG_HDR_MAX_PARTS);
    s.interleave = QEngStr2Interleave(QEHdrGetHeaderParam(hdr, "Encoding", "interleave"));
    read_uint(hdr, "Encoding", "alignment", s.alignment);
    read_uint(hdr, "Encoding", "minimumChunk", s.minimumChunk);
    read_uint(hdr, "Encoding", "preferredChunk", s.preferredChunk);
    // These two calls get only the structure, not hdr, so they work from the fields kept in rest.
    // They must run before the deletes below.
    read_photometry(s, true);
    read_compression(s);
    // Values that now have a member of their own are dropped from rest, leaving the member as the
    // one place that holds them. Fields whose names differ between the two formats are deleted by
    // the callers.
    delete_id_fields(s);
    delete_fields(s, {{"Encoding", "bits/sample"},
                      {"Encoding", "bytes/sl"},
                      {"Encoding", "interleave"},
                      {"Encoding", "alignment"},
                      {"Encoding", "minimumChunk"},
                      {"Encoding", "preferredChunk"}});
    return true;
}

void write_chunk_sizes(HdrOut& h, const QEngHeaderStruct& s) {
    // Zero counts as not given: the field is left out rather than written as 0.
    if (s.alignment != 0) write_uint(h, "Encoding", "alignment", s.alignment);
    if (s.minimumChunk != 0) write_uint(h, "Encoding", "minimumChunk", s.minimumChunk);
    if (s.preferredChunk != 0) write_uint(h, "Encoding", "preferredChunk", s.preferredChunk);
}

int to_header_imageext(QEHdr* hdr, QEngHeaderStruct** out) {
    *out = nullptr;
    FramedPtr h = new_framed(QENG_HDR_TYPE_IMAGE_EXT);
    if (!h) return 0;
    auto& s = reinterpret_cast<QEngHeaderStruct&>(*h);
    // A header that names no sizes still describes one dimension of size 1. The reads below
    // replace these values only where a field is found.
    s.dimCount = 1;
    s.dims[0] = 1;
    // This comes first because the photometry, compression and delete steps all work on rest.
    if (!take_rest(s, hdr)) return 0;
    h->swap = read_byte_order(s, hdr) ? 1 : 0;
    read_uint(hdr, "Raster", "pixels", s.dims[0]);
    // The dimension count grows with the highest field present. Pixels 640 and scanlines 480 give
    // a count of 2; a blobs field makes it 3 even when scanlines is absent.
    if (read_uint(hdr, "Raster", "scanlines", s.dims[1])) s.dimCount = 2;
    if (read_uint(hdr, "Raster", "blobs", s.dims[2])) s.dimCount = 3;
    read_part_counts(s, hdr, "imageParts", 0, 0, 0);
    // On failure h goes out of scope and frees the half-filled structure, while *out stays null.
    if (!take_raster_encoding(s, hdr)) return 0;
    // The mask size fields are deleted without being read: this format takes its sizes from
    // bits/sample and bytes/sl alone.
    delete_fields(s, {{"Raster", "pixels"},
                      {"Raster", "scanlines"},
                      {"Raster", "blobs"},
                      {"Encoding", "name"},
                      {"Encoding", "imageParts"},
                      {"Encoding", "maskBits/sample"},
                      {"Encoding", "maskBytes/sl"}});
    return hand_out(h, out);
}

int create_imageext(QEngHeaderStruct** out) {
    if (out == nullptr) return 0;
    *out = nullptr;
    FramedPtr h = new_framed(QENG_HDR_TYPE_IMAGE_EXT);
    if (!h) return 0;
    // The same starting shape as in to_header_imageext, so a created structure and one read from a
    // bare header agree.
    h->dimCount = 1;
    h->dims[0] = 1;
    return hand_out(h, out);
}

int from_header_imageext(QEngHeaderStruct* st, QEHdr** hdr) {
    if (st == nullptr || hdr == nullptr) return 0;
    const QEngHeaderStruct& s = *st;
    // Single writes are not tested. HdrOut gathers their outcome in ok, which decides the result
    // at the end.
    HdrOut h{*hdr};
    write_id(h, s, "image-ext", "1.0", true);
    write_uint(h, "Raster", "pixels", s.dims[0]);
    // A dimension is written only if dimCount covers it and it is not zero. With a count of 2 and
    // sizes 640 and 480, pixels and scanlines appear and blobs does not.
    if (s.dimCount > 1 && s.dims[1] != 0) write_uint(h, "Raster", "scanlines", s.dims[1]);
    if (s.dimCount > 2 && s.dims[2] != 0) write_uint(h, "Raster", "blobs", s.dims[2]);
    write_part_counts(h, "imageParts", s);
    // The number of sizes listed follows the interleave here, unlike pixr, which lists one for
    // each part.
    write_part_sizes(h, s, separation_count(s));
    write_chunk_sizes(h, s);
    write_photometry(h, s);
    write_end(h);
    return h.ok ? 1 : 0;
}

// The last argument, the wanted amount, is ignored: the frame in the stream sets how much one call
// delivers.
int load_imageext(QEngHeaderStruct* st, QEngIO* in, QEngChunk* chunk, int) {
    if (st == nullptr || in == nullptr || chunk == nullptr) return 0;
    QEngFramedHeader& h = framed(st);
    // The flag passed here covers the frame only; the samples are swapped in a separate step
    // below. The buffer belongs to the structure and is used again by the next load, so chunk data
    // must be used or copied before then.
    const int r = load_framed(ChunkBuffer{h.buffer, h.bufferSize}, h.swap != 0, in, chunk);
    // Coded data are bytes, not samples: swapping them would corrupt the stream (the
    // internal format likewise has no lines to swap once compressed).
    if (r == 1 && h.swap && st->compression == 0 && chunk->bytes > 0)
        swap_lines(*st, chunk->data, std::size_t(chunk->bytes));
    return r;
}

// Bad arguments give -1 here, while the loaders answer 0 for them.
int emit_framed_chunk(QEngHeaderStruct* st, QEngChunk* chunk, QEngIO* out) {
    if (st == nullptr || chunk == nullptr || out == nullptr) return -1;
    // Frames follow the order the structure names, so a reader of its header finds them.
    const bool swap = st->byteOrder == QENG_ENDIAN_BIG;
    return emit_framed(chunk, swap, out);
}

int to_header_pixr(QEHdr* hdr, QEngHeaderStruct** out) {
    *out = nullptr;
    FramedPtr h = new_framed(QENG_HDR_TYPE_PIXR);
    if (!h) return 0;
    auto& s = reinterpret_cast<QEngHeaderStruct&>(*h);
    // Four dimensions are always present: pixels, scanlines, frame and offset. The offset sits in
    // the Encoding group of the text but is kept as dims[3]; a blobs field adds dims[4] and raises
    // the count to 5.
    s.dimCount = 4;
    if (!take_rest(s, hdr)) return 0;
    h->swap = read_byte_order(s, hdr) ? 1 : 0;
    read_uint(hdr, "Raster", "pixels", s.dims[0]);
    read_uint(hdr, "Raster", "scanlines", s.dims[1]);
    read_uint(hdr, "Raster", "frame", s.dims[2]);
    read_uint(hdr, "Encoding", "offset", s.dims[3]);
    if (read_uint(hdr, "Raster", "blobs", s.dims[4])) s.dimCount = 5;
    // This format calls the field "parts" where image-ext has "imageParts", and the name deleted
    // below has to match.
    read_part_counts(s, hdr, "parts", 0, 0, 0);
    if (!take_raster_encoding(s, hdr)) return 0;
    delete_fields(s, {{"Raster", "pixels"},
                      {"Raster", "scanlines"},
                      {"Raster", "frame"},
                      {"Raster", "blobs"},
                      {"Encoding", "offset"},
                      {"Encoding", "parts"}});
    return hand_out(h, out);
}

int create_pixr(QEngHeaderStruct** out) {
    if (out == nullptr) return 0;
    *out = nullptr;
    FramedPtr h = new_framed(QENG_HDR_TYPE_PIXR);
    if (!h) return 0;
    h->dimCount = 4;
    return hand_out(h, out);
}

int from_header_pixr(QEngHeaderStruct* st, QEHdr** hdr) {
    if (st == nullptr || hdr == nullptr) return 0;
    const QEngHeaderStruct& s = *st;
    HdrOut h{*hdr};
    write_id(h, s, "pixr", "1.0", true);
    // The four fixed dimensions are written even when zero; only blobs is optional.
    write_uint(h, "Raster", "pixels", s.dims[0]);
    write_uint(h, "Raster", "scanlines", s.dims[1]);
    write_uint(h, "Raster", "frame", s.dims[2]);
    if (s.dimCount > 4 && s.dims[4] != 0) write_uint(h, "Raster", "blobs", s.dims[4]);
    write_part_counts(h, "parts", s);
    write_uint(h, "Encoding", "offset", s.dims[3]);
    // Every part is listed, whatever the interleave.
    write_part_sizes(h, s, part_count(s));
    write_chunk_sizes(h, s);
    write_photometry(h, s);
    write_end(h);
    return h.ok ? 1 : 0;
}

int load_pixr(QEngHeaderStruct* st, QEngIO* in, QEngChunk* chunk, int) {
    if (st == nullptr || in == nullptr || chunk == nullptr) return 0;
    QEngFramedHeader& h = framed(st);
    // No line swap follows as it does in load_imageext: samples reach the caller in the byte order
    // of the stream.
    return load_framed(ChunkBuffer{h.buffer, h.bufferSize}, h.swap != 0, in, chunk);
}

// ---- info ----

void free_info(QEngHeaderStruct* s) {
    if (s == nullptr) return;
    // The table goes first, since it can be reached only through the structure that the next call
    // gives up.
    qeng_internal_free(info(s).swapTable);
    free_structure(s, info(s).buffer);
}

QEngHeaderStruct* copy_info(const QEngHeaderStruct* s) {
    auto c = copy_structure<QEngInfoHeader>(s);
    if (!c) return nullptr;
    auto* h = reinterpret_cast<QEngHeaderStruct*>(c.get());
    const QEngInfoHeader& from = *reinterpret_cast<const QEngInfoHeader*>(s);
    // The table is duplicated, not shared, because free_info frees it for each structure; a shared
    // one would be freed twice.
    if (from.swapCount > 0 && from.swapTable != nullptr) {
        auto* table = static_cast<QEngInfoSwapEntry*>(
            qeng_internal_calloc(std::size_t(from.swapCount), sizeof(QEngInfoSwapEntry)));
        if (table == nullptr) {
            // The copy already has its own rest header at this point, which is released by hand
            // before c gives up the block itself.
            QEngFreeUserCMData(h->rest);
            return nullptr;
        }
        std::memcpy(table, from.swapTable, std::size_t(from.swapCount) * sizeof *table);
        c->swapTable = table;
        // The count is set only together with a table, so swap_entries never walks a null pointer.
        c->swapCount = from.swapCount;
    }
    c->swap = from.swap;
    return reinterpret_cast<QEngHeaderStruct*>(c.release());
}

using InfoPtr = std::unique_ptr<QEngInfoHeader, StructureDeleter<QEngInfoHeader, free_info>>;

InfoPtr new_info() {
    InfoPtr s(alloc_structure<QEngInfoHeader>(QENG_HDR_TYPE_INFO).release());
    if (!s) return s;
    s->copy = copy_info;
    s->free = free_info;
    // dims[0] stays 1 for info data; entries and blobs go in the dimensions after it.
    s->dimCount = 1;
    s->dims[0] = 1;
    return s;
}

// Builds the swap table from the header's info fields. False for fields that do not
// parse, or whose values would reach past one entry (a hostile header must not make the
// loader swap bytes outside the entry it belongs to).
bool build_swap_table(QEngInfoHeader& h) {
    auto& s = reinterpret_cast<QEngHeaderStruct&>(h);
    QEngInfoField** fields = nullptr;
    if (QEngParseInfoFieldsFromHdr(&s, &fields) != 1) return false;
    // The entry size is the bound for each field, so bytes/entry must have been read into the
    // structure before this function runs.
    const uint64_t entry = s.bytesPerLine[0];
    int n = 0;
    bool ok = true;
    for (QEngInfoField** f = fields; *f != nullptr; ++f) {
        // Only integer and float fields need swapping. Other types are neither checked nor
        // counted.
        if ((*f)->type != 'i' && (*f)->type != 'f') continue;
        const uint64_t unit = (*f)->type == 'i' ? 4 : 8;
        // The end is count times unit plus offset, with overflow caught. In an entry of 64 bytes,
        // 4 floats at offset 32 end at 4 * 8 + 32 = 64 and fit; at offset 40 they end at 72 and
        // the header is refused.
        const auto end = checked_size(uint64_t((*f)->count), unit, uint64_t((*f)->offset),
                                      UINT64_MAX);
        // A bad field only clears ok. The loop goes on, so that the parsed array is freed at the
        // single exit below.
        if ((*f)->count < 0 || (*f)->offset < 0 || !end || *end > entry) ok = false;
        ++n;
    }
    // With no numeric field there is nothing to swap: no table is made and the result is still
    // true.
    if (ok && n > 0) {
        h.swapTable = static_cast<QEngInfoSwapEntry*>(
            qeng_internal_calloc(std::size_t(n), sizeof(QEngInfoSwapEntry)));
        if (h.swapTable == nullptr) ok = false;
    }
    if (ok && n > 0) {
        // This pass must skip the same types as the counting pass, or i would run past the n
        // entries allocated.
        int i = 0;
        for (QEngInfoField** f = fields; *f != nullptr; ++f) {
            if ((*f)->type != 'i' && (*f)->type != 'f') continue;
            h.swapTable[i++] = QEngInfoSwapEntry{(*f)->type == 'i' ? 4 : 8, (*f)->count,
                                                 (*f)->offset};
        }
        h.swapCount = n;
    }
    QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(fields));
    return ok;
}

void swap_entries(const QEngInfoHeader& h, unsigned char* data, std::size_t bytes) {
    const uint64_t entry = h.bytesPerLine[0];
    // A zero entry size would keep the loop below from ever advancing.
    if (entry == 0) return;
    // Every table entry lies inside one entry (checked when the table was made), and
    // only whole entries are walked.
    for (uint64_t at = 0; at + entry <= bytes; at += entry)
        for (int32_t i = 0; i < h.swapCount; ++i) {
            // Swapping is done in place: each unit is read whole as big-endian before its
            // little-endian form is stored at the same spot. The bytes 00 00 01 02 become 02 01 00
            // 00, the value 258. With 130 bytes and entries of 64, two entries are swapped and the
            // last 2 bytes stay as they are.
            const QEngInfoSwapEntry& e = h.swapTable[i];
            unsigned char* p = data + at + uint64_t(e.offset);
            for (int32_t k = 0; k < e.unitCount; ++k, p += e.unitSize) {
                if (e.unitSize == 2)
                    store_le16(p, load_be16(p));
                else if (e.unitSize == 4)
                    store_le32(p, load_be32(p));
                else if (e.unitSize == 8)
                    store_le64(p, load_be64(p));
            }
        }
}

int to_header_info(QEHdr* hdr, QEngHeaderStruct** out) {
    *out = nullptr;
    InfoPtr h = new_info();
    if (!h) return 0;
    auto& s = reinterpret_cast<QEngHeaderStruct&>(*h);
    if (!take_rest(s, hdr)) return 0;
    h->swap = read_byte_order(s, hdr) ? 1 : 0;
    if (read_uint(hdr, "Info", "entries", s.dims[1])) s.dimCount = 2;
    if (read_uint(hdr, "Info", "blobs", s.dims[2])) s.dimCount = 3;
    read_uint(hdr, "Encoding", "bytes/entry", s.bytesPerLine[0]);
    read_uint(hdr, "Encoding", "alignment", s.alignment);
    read_uint(hdr, "Encoding", "minimumChunk", s.minimumChunk);
    read_uint(hdr, "Encoding", "preferredChunk", s.preferredChunk);
    delete_id_fields(s);
    delete_fields(s, {{"Info", "entries"},
                      {"Info", "blobs"},
                      {"Encoding", "name"},
                      {"Encoding", "bytes/entry"},
                      {"Encoding", "alignment"},
                      {"Encoding", "minimumChunk"},
                      {"Encoding", "preferredChunk"}});
    // Only a big-endian stream needs the table, so a little-endian header is accepted without its
    // info fields being parsed. The call stands after the bytes/entry read because it tests
    // against that value.
    if (h->swap && !build_swap_table(*h)) {
        QEngDebug("QEHdrInfoToHeader: info fields do not fit an entry of %u bytes\n",
                  unsigned(s.bytesPerLine[0]));
        return 0;
    }
    return hand_out(h, out);
}

int create_info(QEngHeaderStruct** out) { return create_structure(out, new_info); }

int from_header_info(QEngHeaderStruct* st, QEHdr** hdr) {
    if (st == nullptr || hdr == nullptr) return 0;
    const QEngHeaderStruct& s = *st;
    HdrOut h{*hdr};
    write_id(h, s, "info", "1.0", true);
    // The name is fixed text. to_header_info deletes it from rest, so the structure does not carry
    // it.
    write_text(h, "Encoding", "name", "packed");
    write_uint(h, "Encoding", "bytes/entry", s.bytesPerLine[0]);
    write_chunk_sizes(h, s);
    if (s.dimCount > 1 && s.dims[1] != 0) write_uint(h, "Info", "entries", s.dims[1]);
    if (s.dimCount > 2 && s.dims[2] != 0) write_uint(h, "Info", "blobs", s.dims[2]);
    write_end(h);
    return h.ok ? 1 : 0;
}

int load_info(QEngHeaderStruct* st, QEngIO* in, QEngChunk* chunk, int) {
    if (st == nullptr || in == nullptr || chunk == nullptr) return 0;
    QEngInfoHeader& h = info(st);
    const int r = load_framed(ChunkBuffer{h.buffer, h.bufferSize}, h.swap != 0, in, chunk);
    // A count of zero makes swap_entries do nothing, which covers headers without numeric fields.
    if (r == 1 && h.swap && chunk->bytes > 0) swap_entries(h, chunk->data, std::size_t(chunk->bytes));
    return r;
}

int emit_info(QEngHeaderStruct* st, QEngChunk* chunk, QEngIO* out) {
    if (st == nullptr || chunk == nullptr || out == nullptr) return -1;
    // The header names the structure's byte order and a reader swaps the frames by it,
    // so frames follow that order here too, as in the raster formats.
    return emit_framed(chunk, st->byteOrder == QENG_ENDIAN_BIG, out);
}

}  // namespace

// The entries are filled by position: to_header, load, from_header, emit and create follow four
// unused slots.
const QEHdrMethods imageext_methods = {nullptr,         nullptr,           nullptr,
                                       nullptr,         to_header_imageext, load_imageext,
                                       from_header_imageext, emit_framed_chunk, create_imageext};
// Both raster formats share one emitter, since writing a framed chunk does not depend on which of
// them it is.
const QEHdrMethods pixr_methods = {nullptr,    nullptr,          nullptr,
                                   nullptr,    to_header_pixr,   load_pixr,
                                   from_header_pixr, emit_framed_chunk, create_pixr};
const QEHdrMethods info_methods = {nullptr,    nullptr,          nullptr,
                                   nullptr,    to_header_info,   load_info,
                                   from_header_info, emit_info, create_info};

}  // namespace imgforge::hdrfmt
