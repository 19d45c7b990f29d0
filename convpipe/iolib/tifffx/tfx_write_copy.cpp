// Copying pages from a file open for reading into a write file without decoding them:
// every image of the page (first image, layer images, attached reduced images) is made anew
// with its geometry, coding and optional tags, and each strip goes over byte for byte.
// Shared data that strips of the private codings refer to is copied once per write file
// and the references renumbered; page annotations can come along. Exports
// tfxWriteCopyPage.
#include <algorithm>
#include <cstring>

#include "core/byteorder.h"
#include "tfx_write.h"

namespace convpipe::tfx {
namespace {

using imgforge::load_le16;
using imgforge::load_le32;
using imgforge::store_le16;
using imgforge::store_le32;

// The codings whose strip 0 opens with a list of shared-data references. copy_strips sends that
// strip through tfxCopySharedData, and later strips of these codings go over untouched.
bool private_coding(std::uint32_t c) { return c == 128 || c == 256 || c == 2048 || c == 4096; }

// A block of the library holding one strip at a time, grown to the largest met.
// The block a strip copied unchanged passes through.
constexpr std::uint32_t copy_block = 65536;

// One block serves a whole page copy, shared by reference through CopyJob, so nested reduced
// images use it too. The destructor hands it back to the library it came from on errors and
// exceptions as well. capacity must match data, since the raw strip reader is given both to work
// with.
struct CopyBuffer {
    TfxLibrary* lib;
    std::uint8_t* data = nullptr;
    std::uint32_t capacity = 0;
    ~CopyBuffer() {
        if (data) lib->release(data, 0, lib->allocUserData);
    }
};

// --- Shared-data tables of the write file ---

// Enters a block of the write file into its shared-data tables; number is its entry.
TfxResult tfxAddSharedData(TfxFileRec& wf, std::uint32_t length, std::uint32_t offset, std::uint32_t& number) {
    // Adds one table per call and links it to what is already in the file, so the write file must
    // still be open for writing and have access 2. Neither check changes anything in the file.
    if (!(wf.state & file_writing) || !wf.w) return TFX_FAIL(TFX_WRONG_SEQUENCE);
    if (wf.access != 2) return TFX_FAIL(TFX_MISSING_DATA);
    // Position 0 stands for no data, the same rule tfxCopySharedData applies to the entries it
    // reads.
    if (offset == 0) return TFX_FAIL(TFX_MISSING_DATA);
    WriteFile& w = *wf.w;
    Stream& s = *wf.stream;
    // Every entry written is used (the writer frees none), so each new one takes a new table.
    const std::uint32_t per = w.shared_per_table;
    // A table is a 16-bit entry count, the entries of 16 bytes each and a 32-bit link to the next
    // table. With 4 entries per table that makes 2 + 64 + 4 = 70 bytes.
    const std::uint32_t table_bytes = 2 + 16 * per + 4;
    std::uint32_t at = 0;
    if (TfxResult r = append_at(s, table_bytes, at)) return r;
    // A TIFF file begins with an 8-byte header, so a table cannot lie below position 8.
    if (at < 8) return TFX_FAIL(TFX_MISSING_DATA);
    Vec<std::uint8_t> table(table_bytes, 0, LibAlloc<std::uint8_t>(s.lib));
    // The used entry starts at byte 2 with the length, the position and a 16-bit 1. The other
    // entries and the link stay zero from the vector's fill, so the new table ends the chain.
    store_le16(table.data(), std::uint16_t(per));
    store_le32(table.data() + 2, length);
    store_le32(table.data() + 6, offset);
    store_le16(table.data() + 10, 1);
    if (TfxResult r = put(s, table.data(), table.size())) return r;
    // The first table is found through the value field of tag 34689, while a later one hangs on
    // the link at the end of the table before it. With 4 entries per table and the last table at
    // 1000, that link is at 1000 + 2 + 64 = 1066.
    if (w.shared_tables.empty()) {
        if (ValuePos* p = [&]() -> ValuePos* {
                for (ValuePos& v : w.global_pos)
                    if (v.tag == 34689) return &v;
                return nullptr;
            }())
            if (TfxResult r = put_u32_at(s, p->field, at)) return r;
    } else {
        if (TfxResult r = put_u32_at(s, std::uint64_t(w.shared_tables.back()) + 2 + 16 * per, at)) return r;
    }
    // Entry numbers run through all tables, and just the first entry of each is in use, so the
    // number is the count of earlier tables times the table size. With 4 per table the third block
    // gets 8. It has to be worked out before the new table joins the list.
    number = std::uint32_t(w.shared_tables.size()) * per;
    w.shared_tables.push_back(at);
    wf.state |= file_shared_written;
    return TFX_OK;
}

// The reference list of a strip of a private coding: byte 0, a count n, n entry numbers,
// a length L and L bytes, then segments of a 16-bit kind and a 32-bit length each.
TfxResult tfxCopySharedData(TfxFileRec& rf, TfxFileRec& wf, std::uint8_t* strip, std::uint32_t length) {
    if (length < 6) return TFX_FAIL(TFX_BAD_PARAMETER);
    Stream& rs = *rf.stream;
    const std::uint32_t n = rs.u16(strip + 1);
    // The list and its length word must lie inside the strip.
    if (std::uint64_t(n) * 4 + 7 > length) return TFX_FAIL(TFX_MALFORMED);
    // With n = 2 the entry numbers fill bytes 3 to 10, the length word is at 11 and its bytes
    // begin at 15. The check above has ensured that these 15 bytes exist.
    const std::uint32_t list_end = 3 + 4 * n;
    const std::uint32_t inline_bytes = rs.u32(strip + list_end);
    // The subtraction cannot wrap, because the strip is known to reach past the length word.
    // Adding inline_bytes to an offset instead could overflow with a damaged value.
    if (inline_bytes > length - list_end - 4) return TFX_FAIL(TFX_MALFORMED);
    std::uint32_t seg = list_end + 4 + inline_bytes;
    Vec<std::uint32_t> segments{LibAlloc<std::uint32_t>(rs.lib)};
    // The segments must fill the rest of the strip exactly, so a remainder shorter than a 6-byte
    // head is an error. Their offsets are remembered for turning the heads at the end, when the
    // lengths are no longer needed for walking.
    while (seg < length) {
        if (length - seg < 6) return TFX_FAIL(TFX_MALFORMED);
        const std::uint32_t bytes = rs.u32(strip + seg + 2);
        if (bytes > length - seg - 6) return TFX_FAIL(TFX_MALFORMED);
        segments.push_back(seg);
        seg += 6 + bytes;
    }
    WriteFile& w = *wf.w;
    Stream& ws = *wf.stream;
    for (std::uint32_t i = 0; i < n; ++i) {
        unsigned char* ref = strip + 3 + 4 * i;
        const std::uint32_t source = rs.u32(ref);
        std::uint32_t target = 0;
        bool cached = false;
        // A block already copied from this read file is reused, so later pages refer to the same
        // entry instead of adding the data again. The file's number is compared as well as its
        // address, because an address can come to belong to another record.
        for (const CopyCacheEntry& c : w.copy_cache)
            if (c.source_file == &rf && c.source_number == rf.number && c.source_entry == source) {
                target = c.target_entry;
                cached = true;
            }
        if (!cached) {
            std::uint32_t off = 0, len = 0, r32 = 0;
            std::uint16_t kind = 0, r16 = 0;
            // The entry number comes from the strip itself, so a refusal as wrong sequence is
            // reported as damage in the source file, not as a mistake of the caller.
            if (TfxResult r = tfxReadGetSharedEntry(&rf, source, &off, &len, &kind, &r16, &r32); is_error(r))
                return r == TFX_WRONG_SEQUENCE ? TFX_FAIL(TFX_MALFORMED) : r;
            if (kind != 1 || off == 0) return TFX_FAIL(TFX_MALFORMED);
            Vec<std::uint8_t> data(len, 0, LibAlloc<std::uint8_t>(rs.lib));
            if (TfxResult r = rs.read_at(off, data.data(), len)) return r;
            // Bytes 1 to 4 of a block hold a 32-bit value in the source file's order, which is
            // turned to little-endian here. The other bytes are copied as they are, and a block
            // under 5 bytes has no such value to turn.
            if (rs.swap && len >= 5) std::reverse(data.begin() + 1, data.begin() + 5);
            std::uint32_t at = 0;
            if (len) {
                if (TfxResult r = append_at(ws, len, at)) return r;
                if (TfxResult r = put(ws, data.data(), len)) return r;
            }
            if (TfxResult r = tfxAddSharedData(wf, len, at, target)) return r;
            // Remembered only once both the data and its table entry are in the write file, so a
            // failed copy is not found by a later lookup.
            w.copy_cache.push_back(CopyCacheEntry{&rf, rf.number, source, target});
        }
        // Stored little-endian straight away, which is why the swapping below leaves the reference
        // list out.
        store_le32(ref, target);
    }
    // Runs after the last read from the strip, since the source's order is needed to read it. It
    // turns the count, the length word and the kind and length of each segment, while the contents
    // of the segments stay as they were.
    if (rs.swap) {
        std::reverse(strip + 1, strip + 3);
        std::reverse(strip + list_end, strip + list_end + 4);
        for (std::uint32_t at : segments) {
            std::reverse(strip + at, strip + at + 2);
            std::reverse(strip + at + 2, strip + at + 6);
        }
    }
    return TFX_OK;
}

// --- Page annotations ---

TfxResult tfxAddPageAnnotation(Page& page, std::uint16_t type, const std::uint32_t values[5], const std::uint8_t* data,
                              std::uint32_t length, std::uint32_t& index) {
    if (!(page.state & (page_open | page_ended)) || !page.first || !page.first->w) return TFX_FAIL(TFX_WRONG_SEQUENCE);
    TfxFileRec& f = *page.file;
    if (f.access != 2 || !f.w) return TFX_FAIL(TFX_MISSING_DATA);
    Stream& s = *f.stream;
    TfxLibrary* lib = s.lib;
    WriteImage& fw = *page.first->w;
    // Rewrites the directory where it stands with the count, the entries per table, the entry
    // size, the number of tables and the first table's position, which is 0 while there is none.
    // It is called once to fill the new directory and again after each entry.
    auto write_header = [&]() -> TfxResult {
        unsigned char h[12];
        store_le16(h, page.annotation_count);
        store_le16(h + 2, std::uint16_t(page.per_table));
        store_le16(h + 4, std::uint16_t(page.entry_size));
        store_le16(h + 6, std::uint16_t(page.tables.size()));
        store_le32(h + 8, page.tables.empty() ? 0 : page.tables.front()->file_offset);
        return put_at(s, page.annotation_dir, h, 12);
    };
    if (page.annotation_dir == 0) {
        page.per_table = f.w->annotation_per_table;
        page.entry_size = 32;
        page.annotation_count = 0;
        std::uint32_t at = 0;
        if (TfxResult r = append_at(s, 12, at)) return r;
        page.annotation_dir = at;
        if (TfxResult r = write_header()) return r;
        // If the first image's tags are already in the file, the directory's position is patched
        // into the entry of tag 34730. Without such an entry the image is marked for rewriting. If
        // the tags are still to be written, the mark alone is left for that step.
        fw.set |= set_annotation_mark;
        ValuePos* p = nullptr;
        for (ValuePos& v : fw.pos)
            if (v.tag == 34730) p = &v;
        if (fw.written && p) {
            if (TfxResult r = put_u32_at(s, p->field, at)) return r;
        } else if (fw.written) {
            fw.rewrite = true;
        }
    }
    const std::uint32_t k = page.annotation_count;
    // With 10 entries per table, annotation 23 belongs in table 2, the third one. The loop below
    // appends tables until that one exists.
    const std::uint32_t table = k / page.per_table;
    const std::uint32_t table_bytes = 2 + page.per_table * 32 + 4;
    while (page.tables.size() <= table) {
        std::uint32_t at = 0;
        if (TfxResult r = append_at(s, table_bytes, at)) return r;
        Vec<std::uint8_t> zero(table_bytes, 0, LibAlloc<std::uint8_t>(lib));
        store_le16(zero.data(), std::uint16_t(page.tables.size() + 1));
        if (TfxResult r = put(s, zero.data(), zero.size())) return r;
        // The previous table's last four bytes are its link, and they are patched only after the
        // new table's bytes have been put in the file. Tables number themselves from 1, although
        // the vector counts from 0.
        if (!page.tables.empty())
            if (TfxResult r = put_u32_at(s, std::uint64_t(page.tables.back()->file_offset) + table_bytes - 4, at)) return r;
        AnnotationTable* t = lib_new<AnnotationTable>(lib, lib);
        t->number = std::uint32_t(page.tables.size() + 1);
        t->file_offset = at;
        page.tables.push_back(t);
    }
    // Stays 0 for an annotation without data, so its entry carries length 0 and position 0.
    std::uint32_t data_at = 0;
    if (length) {
        if (TfxResult r = append_at(s, length, data_at)) return r;
        if (TfxResult r = put(s, data, length)) return r;
    }
    unsigned char e[32];
    store_le16(e, std::uint16_t(k));
    store_le16(e + 2, type);
    // Four of the five values come before the length and data position. The fifth goes last, at
    // byte 28.
    for (int i = 0; i < 4; ++i) store_le32(e + 4 + 4 * i, values[i]);
    store_le32(e + 20, length);
    store_le32(e + 24, data_at);
    store_le32(e + 28, values[4]);
    // Annotation 23 with 10 per table takes slot 3, which is 2 + 96 = 98 bytes into its table.
    const std::uint64_t slot = std::uint64_t(page.tables[table]->file_offset) + 2 + 32 * (k % page.per_table);
    if (TfxResult r = put_at(s, slot, e, 32)) return r;
    // The count goes up, and with it the directory, only after the entry is in place, so the
    // directory does not count an entry that failed to be written.
    page.annotation_count = std::uint16_t(k + 1);
    index = k;
    return write_header();
}

// --- Images ---

void copy_text(const Vec<char>& from, Vec<char>& to) {
    // Trailing zero bytes are dropped, since TIFF text is stored with its terminator and the
    // target value is kept without it. A text of zeros alone ends up empty, though the caller
    // still marks it as set.
    to.assign(from.begin(), from.end());
    while (!to.empty() && to.back() == 0) to.pop_back();
}

// The optional values a source image has, as write values of the target.
void copy_values(const Image& src, Image& dst, bool first_image) {
    // Only tags present in the source are taken over. Each value gets its bit in w.set, without
    // which it would not count as given.
    const Tags& t = src.tags;
    WriteImage& w = *dst.w;
    // Gives the first image's tags a reason to hold tag 34730, whose entry tfxAddPageAnnotation
    // looks for when it has a position to patch in.
    if (first_image && (t.present & has_annotations)) w.set |= set_annotation_mark;
    if (t.present & has_ycc_positioning) {
        w.positioning = t.ycc_positioning;
        w.set |= set_positioning;
    }
    // Both factors are needed, so a tag with fewer than two values is passed over.
    if ((t.present & has_ycc_subsampling) && t.ycc_subsampling.size() >= 2) {
        w.subsampling[0] = std::uint16_t(t.ycc_subsampling[0]);
        w.subsampling[1] = std::uint16_t(t.ycc_subsampling[1]);
        w.set |= set_subsampling;
    }
    if (t.present & has_compression) {
        w.compression_value = t.compression;
        w.set |= set_compression;
    }
    if (t.present & has_decode) {
        w.decode.assign(t.decode.begin(), t.decode.end());
        w.set |= set_decode;
    }
    if (t.present & has_artist_host) {
        copy_text(t.artist_host, w.host);
        w.set |= set_host;
    }
    // The names cross over here: the source's default_colour becomes layer_colour in the target,
    // and its base_colour becomes default_colour. Pairing the fields by name would swap the two
    // colours.
    if (t.present & has_default_colour) {
        w.layer_colour.clear();
        for (std::uint32_t v : t.default_colour) w.layer_colour.push_back(std::uint16_t(v));
        w.set |= set_layer_colour;
    }
    if (t.present & has_base_colour) {
        w.default_colour.clear();
        for (std::uint32_t v : t.base_colour) w.default_colour.push_back(std::uint16_t(v));
        w.set |= set_default_colour;
    }
    if (t.present & has_description) {
        copy_text(t.description, w.description);
        w.set |= set_description;
    }
    if (t.present & has_orientation) {
        w.orientation = t.orientation;
        w.set |= set_orientation;
    }
    if (t.present & has_photometric) {
        w.photometric = t.photometric;
        w.set |= set_photometric;
    }
    if (t.present & has_planar) {
        w.planar = t.planar;
        w.set |= set_planar;
    }
    if (t.present & has_tag34693) {
        copy_text(t.tag34693, w.text34693);
        w.set |= set_text34693;
    }
}

// The second half of the tag values, set by tfxCopyImage after the reduced images are copied and
// before writing of the target begins.
void copy_late_values(const Image& src, Image& dst) {
    const Tags& t = src.tags;
    WriteImage& w = *dst.w;
    if (t.present & has_resolution_unit) {
        w.resolution_unit = t.resolution_unit;
        w.set |= set_resolution_unit;
    }
    if (t.present & has_software) {
        copy_text(t.software, w.software);
        w.set |= set_software;
    }
    if (t.present & has_predictor) {
        w.predictor = std::uint16_t(t.predictor);
        w.set |= set_predictor;
    }
    if (t.present & has_t4) {
        w.t4 = t.t4;
        w.set |= set_t4;
    }
    if (t.present & has_t6) {
        w.t6 = t.t6;
        w.set |= set_t6;
    }
    // A source value of 71 is passed on as 3, with 4 and 64 cleared.
    if (t.present & has_tag436) {
        // Bits the writer adds itself come back from the coding and layer.
        w.flags34690 = t.tag436 & ~std::uint32_t(4 | 64);
        w.set |= set_flags34690;
    }
}

// What the images of one page copy have in common. It holds references only, so it must not
// outlive the call of copy_page that builds it.
struct CopyJob {
    TfxFileRec& rf;
    TfxFileRec& wf;
    Page& source_page;
    Page& target_page;
    CopyBuffer& buffer;
};

TfxResult tfxCopyImage(CopyJob& job, Image& src, Image* parent, Image*& out);

// Creates the target of an attached reduced image under parent.
TfxResult tfxCopyAttachedImage(CopyJob& job, const Image& src, Image& parent, Image*& out) {
    Page& page = job.target_page;
    if (!(page.state & page_open) || !parent.w) return TFX_FAIL(TFX_WRONG_SEQUENCE);
    // A reduced image has to match the resolution of the image it hangs on. A refusal here, as for
    // a type not listed below, makes the page go on without it.
    if (src.xres != parent.xres || src.yres != parent.yres) return TFX_FAIL(TFX_BAD_PARAMETER);
    std::uint32_t type = 0;
    switch (src.type) {
    case 1: type = 1; break;
    case 3: case 5: type = 3; break;
    default: return TFX_FAIL(TFX_UNSUPPORTED);
    }
    TfxLibrary* lib = lib_of(&job.wf);
    Image* im = lib_new<Image>(lib, lib, &page, 0u, 4);
    // Until the parent's list holds the new image nothing owns it, so a throw in between has to
    // destroy it here. After push_back it belongs to the parent.
    try {
        im->w = lib_new<WriteImage>(lib, lib);
        parent.attached.push_back(im);
    } catch (...) {
        destroy_image(lib, im);
        throw;
    }
    im->state = image_tags_read;
    im->layer = 0;
    im->sequence = 0;
    im->x = src.x;
    im->y = src.y;
    im->xres = src.xres;
    im->yres = src.yres;
    im->width = src.width;
    im->height = src.height;
    const std::uint32_t bits = type == 1 ? 1 : 8;
    std::uint32_t rps = src.rows_per_strip;
    // Without a strip height in the source, one is chosen for strips of about 8192 bytes. A width
    // of 200 at 8 bits gives 8192 / 200 = 40 rows. The lower limits of 1 keep a very narrow
    // bilevel image, whose row rounds down to 0 bytes, from dividing by zero.
    if (rps == 0) {
        const std::uint64_t row = std::max<std::uint64_t>(1, std::uint64_t(src.width) * bits / 8);
        rps = std::uint32_t(std::max<std::uint64_t>(1, 8192 / row));
    }
    im->rows_per_strip = std::min(rps, src.height);
    im->type = type;
    im->compression = src.compression;
    im->colour_space = src.colour_space;
    im->w->parent = &parent;
    WriteImage& pw = *parent.w;
    // The first reduced image makes its parent need tag 34694. If the parent's tags are already in
    // the file, the entry is reset to 0, or the parent is marked for rewriting when it has no such
    // entry.
    if (!pw.has_attached) {
        pw.has_attached = true;
        if (pw.written) {
            bool has_entry = false;
            for (ValuePos& v : pw.pos)
                if (v.tag == 34694) {
                    has_entry = true;
                    if (TfxResult r = put_u32_at(*job.wf.stream, v.field, 0)) return r;
                }
            if (!has_entry) pw.rewrite = true;
        }
    }
    out = im;
    return TFX_OK;
}

TfxResult copy_strips(CopyJob& job, Image& src, Image& dst) {
    for (std::uint32_t row = 0; row < src.height;) {
        StripSpan span;
        if (TfxResult r = strip_info(src, row, span)) return r;
        // Each round must start exactly on a strip of the source, since coded strips can be passed
        // on whole but not split.
        if (span.first != row) return TFX_FAIL(TFX_MISSING_DATA);
        // The last strip may cover fewer rows than the others: with 1000 rows in strips of 300 it
        // has 100. A count of zero is refused because row would stand still and the loop would not
        // end.
        const std::uint32_t rows = std::min(span.count, src.height - row);
        if (rows == 0) return TFX_FAIL(TFX_MISSING_DATA);
        std::uint32_t size = 0;
        if (TfxResult r = tfxReadGetStripSize(&src, row, &size); is_error(r)) return r;
        std::uint32_t bytes = 0;
        // Passing in blocks needs bytes that neither the reader nor the writer alters. Strip 0 of
        // a private coding is kept out, as its reference list must be in memory as a whole to be
        // edited.
        if (size > copy_block && strip_read_as_stored(src) && strip_written_as_given(dst) &&
            !(span.index == 0 && private_coding(src.compression))) {
            // A strip that goes over unchanged passes in blocks: a page-sized strip holds a
            // block, not its size.
            std::uint32_t offset = 0;
            if (TfxResult r = strip_place(src, row, offset, size)) return r;
            if (job.buffer.capacity < copy_block) {
                TfxLibrary* lib = job.buffer.lib;
                if (job.buffer.data) lib->release(job.buffer.data, 0, lib->allocUserData);
                // Cleared before allocating, so that a failure leaves a null block with capacity
                // 0, which the destructor can handle.
                job.buffer.capacity = 0;
                job.buffer.data = static_cast<std::uint8_t*>(lib->allocate(copy_block, 0, lib->allocUserData));
                if (!job.buffer.data) return TFX_FAIL(TFX_NO_MEMORY);
                job.buffer.capacity = copy_block;
            }
            if (TfxResult r = write_strip_from(dst, row, rows, *file_of(&src)->stream, offset, size, job.buffer.data,
                                               copy_block))
                return r;
            row += rows;
            continue;
        }
        // An empty strip is not read but still goes to write_strip, with 0 bytes and a block that
        // may be null or hold an earlier strip.
        if (size) {
            // One block of the reader's library serves every strip of the copy.
            if (TfxResult r = tfxReadRawStrip(&src, row, rows, &job.buffer.data, &job.buffer.capacity, &bytes); is_error(r))
                return r;
            if (span.index == 0 && private_coding(src.compression))
                if (TfxResult r = tfxCopySharedData(job.rf, job.wf, job.buffer.data, bytes)) return r;
        }
        if (TfxResult r = write_strip(dst, row, rows, job.buffer.data, bytes)) return r;
        row += rows;
    }
    return TFX_OK;
}

// Makes the target, fills in its values, copies its reduced images, then begins raw writing and
// passes the strips. This order matters, since the values have to be set by the time writing
// begins. out stays null unless all of it succeeds.
TfxResult tfxCopyImage(CopyJob& job, Image& src, Image* parent, Image*& out) {
    out = nullptr;
    if (TfxResult r = tfxReadBeginImage(&src, 0); is_error(r)) return r;
    // Ends the reading of the source on each way out from here on. It is created after reading has
    // begun, so a failed begin is not followed by an end.
    struct EndRead {
        Image& im;
        ~EndRead() { tfxReadEndImage(&im); }
    } end_read{src};
    Page& tp = job.target_page;
    Image* dst = nullptr;
    if (src.role == 4) {
        if (!parent) return TFX_FAIL(TFX_BAD_PARAMETER);
        if (TfxResult r = tfxCopyAttachedImage(job, src, *parent, dst)) return r;
    } else {
        const TfxResult r = tfxWriteSetPageInfo(&tp, src.layer, src.type, src.x, src.y, src.xres, src.yres, src.width,
                                                src.height, src.rows_per_strip, src.colormap, &dst);
        // A tolerated misfit counts as failure here, unlike other warnings, so a copied image must
        // fit the target page properly.
        if (is_error(r) || r == TFX_WARN_TOLERATED) return r == TFX_WARN_TOLERATED ? TFX_FAIL(TFX_MALFORMED) : r;
    }
    WriteImage& w = *dst->w;
    const bool first_image = src.role == 1;
    if (first_image) {
        // One slot fewer than the source has layers, but at least one: 3 layers give 2, and both 1
        // and 0 give 1. The inner condition keeps 0 layers from wrapping round.
        if (layered_class(job.wf.file_class))
            w.sub_slots = std::max<std::uint32_t>(1, std::uint32_t(job.source_page.layers.size()) - (job.source_page.layers.size() > 1 ? 1 : 0));
        // The numbers are those of the source file, so page index 2 of 10 keeps 2 and 10 wherever
        // it lands in the target.
        w.page_number[0] = std::uint16_t(job.source_page.index);
        w.page_number[1] = job.rf.page_count;
        w.set |= set_page_number;
        // Values belonging to the whole file travel with the source's first page. Copying later
        // pages alone does not bring them along.
        if (job.source_page.index == 0) {
            if (job.rf.has_mode_position) return TFX_FAIL(TFX_UNSUPPORTED);
            if (src.tags.present & has_fax_profile) {
                w.profile_type = src.tags.profile_type;
                w.set |= set_profile_type;
            }
            std::uint32_t value = 0;
            std::int32_t present = 0;
            if (tfxReadGetFileValue(&job.rf, &value, &present) == TFX_OK && present)
                if (TfxResult r = tfxWriteSetFileValue(&job.wf, value); is_error(r)) return r;
        }
    }
    copy_values(src, *dst, first_image);
    // The target keeps the coding and photometric sense of the source's tags.
    dst->tags.present |= src.tags.present & (has_compression | has_photometric);
    // Reduced images have no reduced images of their own here, so the recursion goes one level
    // deep.
    if (src.role != 4) {
        std::uint32_t count = 0;
        if (tfxReadGetAttachedCount(&src, &count) == TFX_OK)
            for (std::uint32_t i = 0; i < count; ++i) {
                std::int32_t ax = 0, ay = 0;
                std::uint32_t axr = 0, ayr = 0, aw = 0, ah = 0, arps = 0, acomp = 0;
                Image* attached = nullptr;
                if (tfxReadGetAttachedInfo(&src, i, &ax, &ay, &axr, &ayr, &aw, &ah, &arps, &acomp, &attached) != TFX_OK ||
                    !attached)
                    continue;
                Image* copied = nullptr;
                // A reduced image is a convenience of the page: one that cannot be copied is
                // left out, and the page still copies.
                (void)tfxCopyImage(job, *attached, dst, copied);
            }
    }
    copy_late_values(src, *dst);
    // Replaces the height chosen when the target was made, because the strips keep the source's
    // division.
    dst->rows_per_strip = src.rows_per_strip;
    // A strip table shorter than the rows need fails at its first missing strip; found
    // before the target's tables are sized by a height the file does not hold.
    const std::uint32_t stored = src.tags.strip_count ? src.tags.strip_count : src.tags.tile_count;
    // 1000 rows in strips of 300 need (1000 + 299) / 300 = 4 strips, so a table of 3 is refused.
    // The sum is made in 64 bits because height plus strip height can pass 32. The check is left
    // out when either number is unknown.
    if (src.rows_per_strip && stored &&
        (std::uint64_t(src.height) + src.rows_per_strip - 1) / src.rows_per_strip > stored)
        return TFX_FAIL(TFX_BAD_PARAMETER);
    // Raw mode means the strips arrive already coded in comp, the source's coding. tfxWritePixr
    // refuses an image begun this way.
    std::uint32_t comp = src.compression, quality = 0, cs = 0;
    if (TfxResult r = tfxWriteBeginImage(dst, TFX_BEGIN_RAW, &comp, &quality, &cs); is_error(r)) return r;
    if (TfxResult r = copy_strips(job, src, *dst)) {
        // The target was begun, so it is ended even after a failure, and the strip error is the
        // one returned.
        tfxWriteEndImage(dst);
        return r;
    }
    if (TfxResult r = tfxWriteEndImage(dst); is_error(r)) return r;
    out = dst;
    return TFX_OK;
}

// Where a layer image lies on the first image's rows: [top, bottom].
struct RowSpan {
    std::uint64_t top = 0, bottom = 0;
};

// The first image goes before the layers, because their place is judged by its strips, and the
// annotations come last, because they need its write data.
TfxResult copy_page(TfxFileRec& rf, TfxFileRec& wf, std::int32_t index, std::int32_t position, bool annotations) {
    Page* sp = nullptr;
    if (TfxResult r = get_page(rf, index, sp); is_error(r)) return r;
    if (!sp || !sp->first) return TFX_FAIL(TFX_MISSING_DATA);
    TfxPage* tp = nullptr;
    if (TfxResult r = tfxWriteAddPage(&wf, position, &tp)) return r;
    TfxFitValues fv;
    Image* first = nullptr;
    if (TfxResult r = image_info(*sp, sp->first->layer, sp->first->sequence, fv, first); is_error(r)) return r;
    CopyBuffer buffer{lib_of(&rf)};
    CopyJob job{rf, wf, *sp, *tp, buffer};
    Image* written = nullptr;
    if (TfxResult r = tfxCopyImage(job, *first, nullptr, written)) return r;
    // The layer images, each once, whatever number of the first image's strips it spans.
    for (std::uint32_t layer = 1; layer <= sp->layers.size(); ++layer) {
        const std::uint32_t count = sp->layers[layer - 1];
        for (std::uint32_t seq = 0; seq < count; ++seq) {
            TfxFitValues v;
            Image* im = nullptr;
            const TfxResult r = image_info(*sp, layer, seq, v, im);
            if (is_error(r)) return r;
            // The first image can turn up again among the layers and must not be copied twice.
            if (!im || im == first) continue;
            // A layer's resolution must divide the first image's evenly, so that its rows fall on
            // whole rows there: 600 over 200 gives a ratio of 3.
            if (im->yres == 0 || first->yres % im->yres != 0) return TFX_FAIL(TFX_MALFORMED);
            const std::uint32_t ratio = first->yres / im->yres;
            // A layer at y = 100 with 50 rows and ratio 3 reaches from row 100 to 100 + 49 * 3 =
            // 247. A negative y counts as 0, and 64 bits hold the product.
            const RowSpan rows{std::uint64_t(std::max(im->y, 0)),
                               std::uint64_t(std::max(im->y, 0)) + std::uint64_t(im->height - 1) * ratio};
            StripSpan top, bottom;
            if (TfxResult e = strip_info(*first, std::uint32_t(std::min<std::uint64_t>(rows.top, UINT32_MAX)), top)) return e;
            if (TfxResult e = strip_info(*first, std::uint32_t(std::min<std::uint64_t>(rows.bottom, UINT32_MAX)), bottom)) return e;
            if (top.index != bottom.index) {
                // A layer that crosses the first image's strips needs a layered target; the
                // reader classifies every file it reads as 14, so the target's class decides.
                if (!layered_class(wf.file_class)) return TFX_FAIL(TFX_MALFORMED);
                tp->state |= page_marked;
            }
            // Asks whether the target page accepts the layer before anything of it is made. The
            // colour map is set separately on the values to be checked.
            TfxFitValues check = fit_values_of(*im);
            check.colormap = im->colormap;
            if (TfxResult e = fit_image_params(*tp, check, nullptr); is_error(e)) return e;
            Image* done = nullptr;
            if (TfxResult e = tfxCopyImage(job, *im, nullptr, done)) return e;
        }
    }
    if (annotations) {
        for (std::uint32_t i = 0; i < sp->annotation_count; ++i) {
            std::uint16_t type = 0;
            std::uint32_t values[5] = {}, length = 0;
            if (TfxResult r = tfxReadGetAnnotation(sp, i, &type, values, &length); is_error(r)) return r;
            Vec<std::uint8_t> data(length, 0, LibAlloc<std::uint8_t>(lib_of(&rf)));
            if (length)
                if (TfxResult r = tfxReadGetAnnotationData(sp, i, length, data.data()); is_error(r)) return r;
            std::uint32_t at = 0;
            if (TfxResult r = tfxAddPageAnnotation(*tp, type, values, data.data(), length, at)) return r;
        }
    }
    return tfxWriteEndPage(tp);
}

}  // namespace
}  // namespace convpipe::tfx

using namespace convpipe::tfx;

extern "C" {

// The two handles must be different files, one for reading and one for writing. The read file's
// pages must have been counted, as that count goes into the copied page numbers. The copying runs
// inside guard because its vectors can throw and the callers are on the C side.
TfxResult tfxWriteCopyPage(TfxReadFile* readFile, TfxWriteFile* writeFile, int32_t pageIndex, int32_t position,
                           int32_t copyAnnotations) {
    if (TfxResult r = check_head(readFile)) return r;
    if (TfxResult r = check_head(writeFile)) return r;
    if (readFile->w || !writeFile->w || readFile == writeFile) return TFX_FAIL(TFX_BAD_PARAMETER);
    if (!(readFile->state & file_counted)) return TFX_FAIL(TFX_WRONG_SEQUENCE);
    if (!(writeFile->state & file_writing) || (writeFile->state & file_closing)) return TFX_FAIL(TFX_WRONG_SEQUENCE);
    return guard([&] { return copy_page(*readFile, *writeFile, pageIndex, position, copyAnnotations != 0); });
}

}  // extern "C"
