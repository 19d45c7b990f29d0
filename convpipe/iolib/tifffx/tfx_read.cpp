// The reader's calls on pages, images and strips: opening a page with its layer table,
// the fitted information of an image, reading state, the mapping of rows to strips, raw
// strips (fill order undone, JPEG tables merged), segmented strip headers, attached reduced
// images, the page annotation directory, the shared-data tables and the tag values the
// page copier carries over.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "core/checked.h"
#include "pixr.h"
#include "tfx_internal.h"

namespace convpipe::tfx {
namespace {

// The fill order of TIFF 6.0: value 2 stores the first pixel in the low bit.
struct BitReverse {
    std::uint8_t table[256];
    // Fills the table by moving bit b of the index to bit 7 - b, so 0x01 becomes 0x80 and 0x06
    // becomes 0x60. Reversing twice gives the first byte back, so one table serves both
    // directions.
    constexpr BitReverse() : table() {
        for (int i = 0; i < 256; ++i) {
            int r = 0;
            for (int b = 0; b < 8; ++b)
                if (i & (1 << b)) r |= 0x80 >> b;
            table[i] = std::uint8_t(r);
        }
    }
};
constexpr BitReverse bit_reverse{};

// These file classes change two rules: image_info demands the exact (layer, sequence) instead of
// settling for a later image, and locate_strip answers a strip without stored offsets and counts
// with an empty place instead of an error.
bool layered_class(std::uint8_t c) { return c == 6 || c == 8 || c == 12 || c == 13; }

// Sets the page's annotation fields from the directory header. The defaults come first, so a page
// with no reference, or with reference 0, reads as one with no annotations and the call succeeds.
// annotation_count is set last, so it stays 0 on each failing path.
TfxResult read_annotation_header(Page& p) {
    const Tags& t = p.first->tags;
    p.annotation_count = 0;
    p.per_table = 20;
    p.entry_size = 32;
    p.first_table = 0;
    if (!(t.present & has_annotations) || t.annotations.empty()) return TFX_OK;
    if (t.annotations.size() != 1) return TFX_FAIL(TFX_MALFORMED);
    const std::uint32_t ref = t.annotations[0];
    if (ref == 0) return TFX_OK;
    Stream& s = *p.file->stream;
    unsigned char h[12];
    if (TfxResult r = s.read_at(ref, h, 6)) return r;
    // The third word has two meanings. When it is 32 it gives the entry size, and the table count
    // and first table offset follow at bytes 6 and 8. Otherwise it is itself the table count,
    // entries are 28 bytes and the offset is at byte 6. A third word of 5 thus means 5 tables of
    // 28-byte entries.
    const std::uint16_t count = s.u16(h), per = s.u16(h + 2), third = s.u16(h + 4);
    std::uint32_t first_at = 6;
    if (third == 32) {
        if (TfxResult r = s.read_at(std::uint64_t(ref) + 6, h + 6, 6)) return r;
        p.entry_size = 32;
        p.table_count = s.u16(h + 6);
        first_at = 8;
    } else {
        if (TfxResult r = s.read_at(std::uint64_t(ref) + 6, h + 6, 4)) return r;
        p.entry_size = 28;
        p.table_count = third;
    }
    // annotation_table divides by per_table, so 0 is refused as soon as there are entries. With a
    // count of 0 it does no harm, because annotation_entry turns every index away before the
    // division.
    if (count != 0 && per == 0) return TFX_FAIL(TFX_MALFORMED);
    p.per_table = per;
    p.first_table = s.u32(h + first_at);
    p.annotation_count = count;
    return TFX_OK;
}

// Reads one table of a chained layout (annotation directory, shared data) whose 2-byte
// head at offset is already read: body bytes of entries, then the offset of the next table.
// The table joins the list only when whole.
template <class Table, class Fill>
TfxResult read_table(Stream& s, std::uint32_t offset, std::size_t body, Vec<Table*>& list, Fill fill) {
    TfxLibrary* lib = s.lib;
    // The table belongs to this function until push_back succeeds, so both the failed read and the
    // exception path must delete it. fill runs before the reads, and nothing that can fail follows
    // push_back.
    auto* t = lib_new<Table>(lib, lib);
    try {
        fill(*t);
        t->bytes.resize(body);
        unsigned char four[4];
        // The 2 skips the head that the caller has read. For a table at offset 100 with 20 entries
        // of 32 bytes, the body is 640 bytes from 102 and the next offset is read at 742.
        TfxResult r = s.read_at(std::uint64_t(offset) + 2, t->bytes.data(), body);
        if (!r) r = s.read_at(std::uint64_t(offset) + 2 + body, four, 4);
        if (r) {
            lib_delete(lib, t);
            return r;
        }
        t->next_offset = s.u32(four);
        list.push_back(t);
    } catch (...) {
        lib_delete(lib, t);
        throw;
    }
    return TFX_OK;
}

// The annotation table holding entry index, reading the tables before it as needed. A
// table's number must be the next in the chain, which also stops a chain that loops.
TfxResult annotation_table(Page& p, std::uint32_t index, const AnnotationTable*& out) {
    // With 20 entries per table, index 45 lies in tables[2], so three tables must be in the list.
    // Tables stay with the page, and a later call goes on from the last one read. The caller must
    // have checked index against annotation_count, which also ensures that per_table is not 0.
    const std::uint32_t want = index / p.per_table;
    Stream& s = *p.file->stream;
    while (p.tables.size() <= want) {
        const std::uint32_t offset = p.tables.empty() ? p.first_table : p.tables.back()->next_offset;
        // The first 8 bytes of a TIFF file are its header, so no table can start there. The test
        // also catches a next offset of 0, which means that the chain ended before the wanted
        // table.
        if (offset < 8) return TFX_FAIL(TFX_MALFORMED);
        unsigned char two[2];
        if (TfxResult r = s.read_at(offset, two, 2)) return r;
        // Tables are numbered from 1 in the file but kept from 0 in the list, so the table about
        // to be added must carry the present list size plus 1.
        if (s.u16(two) != p.tables.size() + 1) return TFX_FAIL(TFX_MISSING_DATA);
        const std::uint16_t number = s.u16(two);
        // A table is read at its full size of per_table entries, even the last one, whose entries
        // may not all be in use. The next offset is found behind that full body.
        if (TfxResult r = read_table(s, offset, std::size_t(p.per_table) * p.entry_size, p.tables,
                                     [&](AnnotationTable& t) { t.number = number; }))
            return r;
    }
    out = p.tables[want];
    return TFX_OK;
}

// One directory entry decoded to host byte order. The fifth value exists only in 32-byte entries
// and is 0 for 28-byte ones.
struct AnnotationEntry {
    std::uint16_t type = 0;
    std::uint32_t values[5] = {};
    std::uint32_t data_length = 0, data_offset = 0;
};

// Decodes entry index for both annotation calls, counting from 0 over the whole page. The page
// must have been loaded through get_page, since the directory header is read there.
TfxResult annotation_entry(Page& p, std::uint32_t index, AnnotationEntry& e) {
    if (!(p.state & page_loaded)) return TFX_FAIL(TFX_WRONG_SEQUENCE);
    if (index >= p.annotation_count) return TFX_FAIL(TFX_BAD_PARAMETER);
    const AnnotationTable* t = nullptr;
    if (TfxResult r = annotation_table(p, index, t)) return r;
    const Stream& s = *p.file->stream;
    // The slot is the index within its own table: index 45 with 20 entries of 32 bytes per table
    // is slot 5, at byte 160.
    const unsigned char* b = t->bytes.data() + std::size_t(index % p.per_table) * p.entry_size;
    // Each entry repeats its own index over the whole page. A mismatch means that the table is not
    // the one the chain promised, so nothing from it is returned.
    if (s.u16(b) != index) return TFX_FAIL(TFX_MALFORMED);
    e.type = s.u16(b + 2);
    for (int i = 0; i < 4; ++i) e.values[i] = s.u32(b + 4 + 4 * i);
    e.data_length = s.u32(b + 20);
    e.data_offset = s.u32(b + 24);
    // In a 28-byte entry, byte 28 already belongs to the next entry or lies behind the table's
    // body, so it must not be read.
    e.values[4] = p.entry_size >= 32 ? s.u32(b + 28) : 0;
    return TFX_OK;
}

// How unusual a coding is for a sample layout.
TfxResult check_coding(const Image& im, std::uint8_t file_class) {
    // Each path gives either success or a warning, and image_info relies on that: it takes the
    // result over without testing for an error. A new case that returns an error would need a
    // check there.
    const std::uint32_t c = im.compression;
    if (c == TFX_COMP_LZW || c == TFX_COMP_PACKBITS) return TFX_OK;
    switch (im.type) {
    case TFX_TYPE_BILEVEL:
        switch (c) {
        case 1: case 4: case 8: case 16: case 128: case 256: case 1024: case 2048: case 4096: case 0x10000:
            return TFX_OK;
        default: return TFX_WARN_ADJUSTED;
        }
    case TFX_TYPE_GREY4: case TFX_TYPE_GREY8: case TFX_TYPE_PALETTE4: case TFX_TYPE_PALETTE8:
        return c == 1 || c == 32 || c == 0x10000 ? TFX_OK : TFX_WARN_ADJUSTED;
    case TFX_TYPE_RGB8:
        if (c == 32 || c == 0x10000 || c == 2048) return TFX_OK;
        // For RGB8, value 1 passes without a warning only in files of class 11 to 14.
        return c == 1 && file_class >= 11 && file_class <= 14 ? TFX_OK : TFX_WARN_ADJUSTED;
    default: return TFX_WARN_TOLERATED;
    }
}

}  // namespace

// The information of image (layer, sequence) of a page, fitted to its file's class.
TfxResult image_info(Page& p, std::uint32_t layer, std::uint32_t sequence, TfxFitValues& out,
                     Image*& chosen) {
    chosen = nullptr;
    out = TfxFitValues{};
    // Layer 0 asks for the page's first image and is accepted only while the layer table is empty,
    // as get_page does when it loads a page. Otherwise layers count from 1 and the table holds the
    // number of images in each. With a table of {1, 3}, layer 2 takes sequences 0 to 2.
    if (layer == 0 ? !p.layers.empty()
                   : layer > p.layers.size() || sequence >= p.layers[layer - 1])
        return TFX_FAIL(TFX_BAD_PARAMETER);
    if (!p.first) return TFX_FAIL(TFX_WRONG_SEQUENCE);
    TfxResult warning = load_image(*p.first);
    if (is_error(warning)) return warning;
    Image* first = p.first;
    Image* im = first;
    if (layer == 0) layer = first->layer;
    // The search takes the first image at or after the requested place, so it depends on further
    // being in order of layer, then sequence. Outside the layered classes a later image may stand
    // in for a gap, and the caller sees its true place only through the image handle.
    if (layer != first->layer || sequence != first->sequence) {
        im = nullptr;
        for (Image* o : p.further)
            if (o->layer > layer || (o->layer == layer && o->sequence >= sequence)) {
                im = o;
                break;
            }
        if (!im) return TFX_FAIL(TFX_MISSING_DATA);
        if (layered_class(p.file->file_class) && (im->layer != layer || im->sequence != sequence))
            return TFX_FAIL(TFX_MALFORMED);
    }
    // The mark stays on the image, so later calls also report 0 rows per strip for it.
    if (im->rows_per_strip == 0) im->state |= image_rps_unknown;

    TfxFitValues v{};
    v.layer = im->layer;
    v.sequence = im->sequence;
    v.type = im->type;
    v.x = im->x;
    v.y = im->y;
    v.xRes = im->xres;
    v.yRes = im->yres;
    v.width = im->width;
    v.height = im->height;
    v.rowsPerStrip = im->rows_per_strip;
    v.colormap = (im->tags.present & has_colormap) ? im->colormap : nullptr;
    v.compression = im->compression;
    v.colourSpace = im->colour_space;
    // Fitting may change the values in v. An error ends the call, while a warning is kept only if
    // loading gave none, so the caller gets the earliest warning.
    const TfxResult fit = fit_image_params(p, v, im);
    if (is_error(fit)) return fit;
    if (warning == TFX_OK) warning = fit;
    // The fitted height goes back into the image because strip_info and locate_strip work from
    // im.height. Without this, the rows reported to the caller and the rows mapped to strips could
    // differ.
    im->height = v.height;
    // The strips of a stored image are as its tags say; a fitted value would map rows to
    // strips that are not in the file.
    v.rowsPerStrip = std::min(im->rows_per_strip, im->height);
    // 0 tells the caller that the strip height is not known. The mark can also come from
    // tfxReadMarkRowsPerStripUnknown, in which case the image itself may still hold a value.
    if (im->state & image_rps_unknown) v.rowsPerStrip = 0;

    // Any image but the first must lie inside the first one, measured in the first one's pixels,
    // with a missing resolution counted as 300.
    if (im != first) {
        const std::uint64_t fxr = first->xres ? first->xres : 300, fyr = first->yres ? first->yres : 300;
        const std::uint64_t xr = v.xRes ? v.xRes : 300, yr = v.yRes ? v.yRes : 300;
        // The position of the last pixel is tested, hence the - 1, and the zero tests before it
        // keep that from wrapping. On a first image 2550 wide at 300, an image at x 0 with
        // resolution 100 may be 850 wide, as 849 * 300 / 100 = 2547. At 851 the result is 2550 and
        // it is refused.
        if (v.x < 0 || v.y < 0 || std::uint32_t(v.x) >= first->width || std::uint32_t(v.y) >= first->height ||
            v.width == 0 || v.height == 0 ||
            std::uint64_t(v.x) + (std::uint64_t(v.width) - 1) * fxr / xr >= first->width ||
            std::uint64_t(v.y) + (std::uint64_t(v.height) - 1) * fyr / yr >= first->height)
            return TFX_FAIL(TFX_MALFORMED);
    }
    // The default goes only into the returned values. The image keeps its 0, which
    // tfxReadGetImageParam's neighbours that read the image directly would still see.
    if (v.xRes == 0) v.xRes = 300;
    if (v.yRes == 0) v.yRes = 300;
    if (v.rowsPerStrip == 0 && !(im->state & image_rps_unknown) && !(im->tags.present & has_row_counts))
        v.rowsPerStrip = v.height;
    if (v.width == 0 || v.height == 0) return TFX_FAIL(TFX_MALFORMED);
    const TfxResult coding = check_coding(*im, p.file->file_class);
    if (warning == TFX_OK) warning = coding;
    // Both outputs are set only here, so after any failure the caller finds zeroed values and a
    // null image.
    out = v;
    chosen = im;
    return warning;
}

// Finds or creates the page record for index, loads it once and keeps it in the file's list.
// Success with a null out means that the file has no such page, so callers must test the pointer
// as well as the result. A negative index asks for the last page.
TfxResult get_page(TfxFileRec& f, std::int32_t index, Page*& out) {
    out = nullptr;
    if (!(f.state & (file_reading | file_writing)) || !(f.state & file_counted))
        return TFX_FAIL(TFX_WRONG_SEQUENCE);
    TfxLibrary* lib = lib_of(&f);
    if (index < 0) {
        // The last page is known only from the directories list, so the chain is read first. An
        // empty list then gives success without a page.
        if (TfxResult r = read_chain(f, 0)) return r;
        if (f.directories.empty()) return TFX_OK;
        index = std::int32_t(f.directories.size() - 1);
    }
    // pages is kept in order of index. The place found here serves twice: as the lookup, and as
    // the insertion point that keeps the order when the page is new.
    auto at = std::lower_bound(f.pages.begin(), f.pages.end(), index,
                               [](const Page* p, std::int32_t i) { return p->index < i; });
    Page* p = at != f.pages.end() && (*at)->index == index ? *at : nullptr;
    if (!p) {
        std::uint32_t offset = 0;
        if (TfxResult r = page_offset(f, std::uint32_t(index), offset)) return r;
        if (offset == 0) return TFX_OK;
        if (offset < 8) return TFX_FAIL(TFX_MALFORMED);
        p = lib_new<Page>(lib, lib, &f, index);
        // Until the insertion succeeds the page has no other owner, so an exception from either
        // step must destroy it here. After that it belongs to the file's list.
        try {
            p->first = lib_new<Image>(lib, lib, p, offset, 1);
            p->first->layer = 2;
            f.pages.insert(at, p);
        } catch (...) {
            destroy_page(lib, p);
            throw;
        }
    }
    TfxResult warning = TFX_OK;
    if (!(p->state & page_loaded)) {
        // Such a page has nothing to load and is handed back without page_loaded, so the
        // annotation calls refuse it with TFX_WRONG_SEQUENCE.
        if (p->layers.empty() && !p->first) {
            out = p;
            return TFX_OK;
        }
        p->state |= page_loading;
        TfxFitValues v;
        Image* im = nullptr;
        warning = image_info(*p, 0, 0, v, im);
        // page_loaded is set only when both the image and the annotation header came through
        // without an error. A page that failed stays in the list unloaded, and the next call tries
        // again. Warnings come only from the call that does the loading, and later calls return
        // success.
        if (!is_error(warning)) {
            if (TfxResult r = read_annotation_header(*p)) warning = r;
        }
        p->state &= ~std::uint32_t(page_loading);
        if (is_error(warning)) return warning;
        p->state |= page_loaded;
    }
    if (p->layers.empty()) return TFX_FAIL(TFX_MISSING_DATA);
    // tfxReadGetPage hands out a pointer into this copy, not into layers. Each further call for
    // the same page rewrites it.
    p->layer_copy.assign(p->layers.begin(), p->layers.end());
    out = p;
    return warning;
}

// Maps any row to the strip holding it. Rows past the end count as the last row, and an image of
// height 0 gives an empty span and success. This differs from locate_strip, which takes only a row
// that starts a strip.
TfxResult strip_info(const Image& im, std::uint32_t row, StripSpan& out) {
    out = StripSpan{};
    if (im.height == 0) return TFX_OK;
    if (row >= im.height) row = im.height - 1;
    const Tags& t = im.tags;
    // With 300 rows per strip and height 1000, row 950 gives index 3, first row 900 and count 300,
    // which the trim at the end cuts to 100.
    if (im.rows_per_strip) {
        out.index = row / im.rows_per_strip;
        out.first = out.index * im.rows_per_strip;
        out.count = im.rows_per_strip;
    } else if (t.strip_count || t.tile_count) {
        if (!(t.present & has_row_counts) || t.row_counts.empty()) return TFX_FAIL(TFX_MISSING_DATA);
        std::uint64_t before = 0;
        std::size_t i = 0;
        // With row counts {200, 300, 100}, row 250 passes the first strip and stops at index 1
        // with first row 200. The loop halts at the last entry, so the index stays valid even when
        // the counts add up to less than the image height.
        for (; i + 1 < t.row_counts.size() && before + t.row_counts[i] <= row; ++i) before += t.row_counts[i];
        out.index = std::uint32_t(i);
        out.first = std::uint32_t(std::min<std::uint64_t>(before, UINT32_MAX));
        out.count = t.row_counts[i];
    } else {
        return TFX_FAIL(TFX_MISSING_DATA);  // only an image being written keeps a written-strip list
    }
    // The sum is taken in 64 bits, since a large rows per strip value could wrap a 32-bit one and
    // escape the trim.
    if (std::uint64_t(out.first) + out.count > im.height) out.count = im.height - std::min(out.first, im.height);
    return TFX_OK;
}

namespace {

// A size of 0 stands for a strip without stored bytes. tfxReadRawStrip then reads nothing and
// reports 0 bytes.
struct StripPlace {
    std::uint32_t offset = 0, size = 0;
};

// Where the strip starting at row lies; 2 unless row starts a strip. Every strip must lie
// inside the file, checked before anything is allocated for it.
TfxResult locate_strip(const Image& im, std::uint32_t row, StripPlace& out) {
    out = StripPlace{};
    const Tags& t = im.tags;
    std::uint64_t index = 0;
    // The strip count takes precedence, and the tile count is used only when it is 0. Both can be
    // 0, in which case the number of strips is worked out from the height below.
    std::uint32_t strips = t.strip_count ? t.strip_count : t.tile_count;
    if (im.rows_per_strip) {
        if (row % im.rows_per_strip != 0) return TFX_FAIL(TFX_BAD_PARAMETER);
        index = row / im.rows_per_strip;
        if (index >= strips) {
            if (strips != 0) return TFX_FAIL(TFX_BAD_PARAMETER);
            if (im.height == 0) return TFX_OK;
            // Rounds up so that a short last strip counts: 1000 rows at 300 per strip give 1299 /
            // 300 = 4 strips. The 64-bit sum keeps the rounding from wrapping.
            strips = std::uint32_t((std::uint64_t(im.height) + im.rows_per_strip - 1) / im.rows_per_strip);
            if (strips == 0) return TFX_FAIL(TFX_MALFORMED);
            if (index >= strips) return TFX_FAIL(TFX_BAD_PARAMETER);
        }
    } else {
        // Adds whole strips until the sum reaches row, so only a row that starts a strip can
        // match. With counts {200, 300, 100}, row 500 gives index 2, while row 250 runs on to 500
        // and is refused. A row equal to the total leaves index behind the last strip, which the
        // next test catches.
        std::uint64_t sum = 0;
        while (index < t.row_counts.size() && sum < row) sum += t.row_counts[index++];
        if (sum != row) return TFX_FAIL(TFX_BAD_PARAMETER);
        if (index >= t.row_counts.size()) return TFX_FAIL(TFX_MALFORMED);
    }
    const Vec<std::uint32_t>* offsets = nullptr;
    const Vec<std::uint32_t>* counts = nullptr;
    // Offsets and counts must come from the same pair of tags. If either strip tag is absent, the
    // tile pair is tried as a whole.
    if ((t.present & has_strip_offsets) && (t.present & has_strip_counts)) {
        offsets = &t.strip_offsets;
        counts = &t.strip_counts;
    } else if ((t.present & has_tile_offsets) && (t.present & has_tile_counts)) {
        offsets = &t.tile_offsets;
        counts = &t.tile_counts;
    } else {
        return layered_class(file_of(&im)->file_class) ? TFX_OK : TFX_FAIL(TFX_MALFORMED);
    }
    // The arrays may be shorter than the number of strips worked out above, so the index is
    // checked against both before use.
    if (index >= offsets->size() || index >= counts->size()) return TFX_FAIL(TFX_MALFORMED);
    out.offset = (*offsets)[index];
    out.size = (*counts)[index];
    if (!file_of(&im)->stream->inside(out.offset, out.size)) return TFX_FAIL(TFX_MALFORMED);
    return TFX_OK;
}

// Puts the JPEG tables (without their SOI and EOI) before the first marker of the strip
// that is neither APPn nor COM, as an abbreviated JPEG stream needs them (ITU-T T.81 B.5).
TfxResult merge_tables(Image& im, std::uint8_t*& buffer, std::uint32_t& capacity, std::uint32_t& n) {
    const Vec<std::uint8_t>& tables = im.jpeg_tables;
    // Tables of fewer than 4 bytes have no room for anything between an SOI and an EOI, so the
    // strip is left as it is.
    if (tables.size() < 4) return TFX_OK;
    if (n < 2 || buffer[0] != 0xFF || buffer[1] != 0xD8) return TFX_FAIL(TFX_MALFORMED);
    std::size_t p = 2;
    for (;;) {
        if (p + 2 > n || buffer[p] != 0xFF) return TFX_FAIL(TFX_MALFORMED);
        const std::uint8_t m = buffer[p + 1];
        if ((m >= 0xE0 && m <= 0xEF) || m == 0xFE) {
            if (p + 4 > n) return TFX_FAIL(TFX_MALFORMED);
            // A segment's length counts its own two bytes but not the marker, hence the 2. For FF
            // E0 00 10 the step is 2 + 16 = 18 bytes. Even a length of 0 moves on by 2, and the
            // test at the top of the loop stops a step that leaves the strip.
            p += 2 + (std::size_t(buffer[p + 2]) << 8 | buffer[p + 3]);
            continue;
        }
        break;
    }
    const std::size_t insert = tables.size() - 4;
    // Tables whose last two bytes are not EOI are merged whole after their SOI.
    const bool ends_eoi = tables[tables.size() - 2] == 0xFF && tables[tables.size() - 1] == 0xD9;
    // The first two bytes are dropped in either case. Tables of 574 bytes ending in EOI add 570
    // bytes, and without that ending they add 572.
    const std::size_t body = ends_eoi ? insert : tables.size() - 2;
    const std::uint64_t total = std::uint64_t(n) + body;
    if (total > UINT32_MAX) return TFX_FAIL(TFX_MALFORMED);
    TfxLibrary* lib = lib_of(file_of(&im));
    // A separate buffer is needed, as the tables go into the middle of the strip. If the
    // allocation fails, the caller's buffer, capacity and count are unchanged.
    auto* merged = static_cast<std::uint8_t*>(lib->allocate(std::size_t(total), 0, lib->allocUserData));
    if (!merged) return TFX_FAIL(TFX_NO_MEMORY);
    std::memcpy(merged, buffer, p);
    std::memcpy(merged + p, tables.data() + 2, body);
    std::memcpy(merged + p + body, buffer + p, n - p);
    // Must come after the copy of the tail, which needs the old count. The code below already uses
    // the new one.
    n = std::uint32_t(total);
    // A buffer that is too small is released and replaced by the merged one, so it must come from
    // the library's allocator. One that is large enough keeps its address: the result is copied
    // back and the temporary buffer is freed.
    if (capacity < total) {
        lib->release(buffer, 0, lib->allocUserData);
        buffer = merged;
        capacity = n;
    } else {
        std::memcpy(buffer, merged, n);
        lib->release(merged, 0, lib->allocUserData);
    }
    return TFX_OK;
}

// Lets a call take either an image or a page. The kind is read from the bytes right behind the
// handle head, so both types must keep it there. A page stands for its first image, which may be
// null, and any other kind gives null.
Image* image_arg(void* handle) {
    auto* h = static_cast<TfxHandleHead*>(handle);
    Kind kind;
    std::memcpy(&kind, reinterpret_cast<unsigned char*>(h) + sizeof(TfxHandleHead), sizeof kind);
    if (kind == Kind::image) return static_cast<Image*>(handle);
    if (kind == Kind::page) return static_cast<Page*>(handle)->first;
    return nullptr;
}

// Fills the usual outputs of the information calls.
template <class T>
void put(T* out, T v) {
    // Skipping null lets the calls clear their outputs before they check them, so a caller finds
    // zeros even when an argument is refused.
    if (out) *out = v;
}

// The frame of the tag value calls: outputs cleared, handle and outputs checked; lookup
// gives the tag's value and presence bit, or 0 for a tag the call does not serve.
template <class T, class Lookup>
TfxResult tag_value(TfxImage* image, T* value, int32_t* present, Lookup lookup) {
    put(value, T{});
    put(present, 0);
    if (TfxResult r = check_head(image)) return r;
    if (!value || !present) return TFX_FAIL(TFX_BAD_PARAMETER);
    T v{};
    // A bit of 0 means a tag number that the call does not serve, which is an error. A served tag
    // missing from the image is no error: it gives success with present at 0.
    const std::uint64_t bit = lookup(image->tags, v);
    if (bit == 0) return TFX_FAIL(TFX_BAD_PARAMETER);
    // A number that is stored as 0 still counts as present, with value left at the 0 set above. A
    // null pointer counts as absent, because there is nothing for the caller to read.
    if ((image->tags.present & bit) && v) {
        *value = v;
        *present = 1;
    } else if (image->tags.present & bit) {
        *present = std::is_pointer_v<T> ? 0 : 1;
    }
    return TFX_OK;
}

// Finds the table holding entry n by walking the chain from its start, reading a table only when
// the walk reaches the end of those kept in the file record.
TfxResult shared_entry(TfxFileRec& f, std::uint32_t n, const SharedTable*& table) {
    if (!f.has_shared) return TFX_FAIL(TFX_MALFORMED);
    if (f.shared_offset == 0) return TFX_FAIL(TFX_WRONG_SEQUENCE);
    Stream& s = *f.stream;
    for (std::size_t i = 0;; ++i) {
        if (i == f.shared.size()) {
            const std::uint32_t offset = i == 0 ? f.shared_offset : f.shared.back()->next_offset;
            // A next offset that was visited before would make the chain loop. These tables carry
            // no number of their own, so the visited offsets are remembered instead.
            if (offset == 0 || !f.shared_seen.insert(offset).second) return TFX_FAIL(TFX_MALFORMED);
            unsigned char two[2];
            if (TfxResult r = s.read_at(offset, two, 2)) return r;
            const std::uint16_t count = s.u16(two);
            // Each table has its own count, so its first entry number is the sum of the counts
            // before it. After tables of 10 and 5 entries, the third starts at 15, and entry 12 is
            // slot 2 of the second.
            const std::uint32_t first = i == 0 ? 0 : f.shared.back()->first_entry + f.shared.back()->count;
            if (TfxResult r = read_table(s, offset, std::size_t(count) * 16, f.shared, [&](SharedTable& t) {
                    t.count = count;
                    t.first_entry = first;
                }))
                return r;
        }
        const SharedTable* t = f.shared[i];
        // Testing n against first_entry first keeps the subtraction from wrapping, and comparing
        // the difference avoids a sum that could overflow.
        if (n >= t->first_entry && n - t->first_entry < t->count) {
            table = t;
            return TFX_OK;
        }
        if (t->next_offset == 0) return TFX_FAIL(TFX_MALFORMED);
    }
}

}  // namespace

// Gives other parts of the library the result of locate_strip under the same rules. On failure the
// outputs keep their old values.
TfxResult strip_place(const Image& im, std::uint32_t row, std::uint32_t& offset, std::uint32_t& size) {
    StripPlace place;
    if (TfxResult r = locate_strip(im, row, place)) return r;
    offset = place.offset;
    size = place.size;
    return TFX_OK;
}

// True when tfxReadRawStrip would hand over the strip's bytes just as they lie in the file. The
// two conditions mirror the bit reversal and the table merge there, so a new change to the bytes
// in that call must be added here too.
bool strip_read_as_stored(const Image& im) {
    return im.tags.fill_order != 2 && !(!im.jpeg_tables.empty() && im.compression == TFX_COMP_JPEG);
}

}  // namespace convpipe::tfx

using namespace convpipe::tfx;

extern "C" {

// The layer table output may be null, the others may not. For an index past the last page the
// result is success and page stays null, which lets a caller walk the pages until then.
TfxResult tfxReadGetPage(TfxReadFile* file, int32_t index, const uint32_t** layerTable,
                         uint32_t* layerCount, uint16_t* annotationCount, TfxPage** page) {
    put(layerTable, static_cast<const uint32_t*>(nullptr));
    put(layerCount, 0u);
    put(annotationCount, std::uint16_t(0));
    put(page, static_cast<TfxPage*>(nullptr));
    if (TfxResult r = check_head(file)) return r;
    if (!layerCount || !annotationCount || !page) return TFX_FAIL(TFX_BAD_PARAMETER);
    return guard([&]() -> TfxResult {
        Page* p = nullptr;
        const TfxResult r = get_page(*file, index, p);
        if (is_error(r) || !p) return r;
        put(layerTable, static_cast<const uint32_t*>(p->layer_copy.data()));
        *layerCount = std::uint32_t(p->layer_copy.size());
        *annotationCount = p->annotation_count;
        *page = p;
        return r;
    });
}

// colormap may be null. If given, it must have room for 768 bytes, which are cleared first and
// filled only on success. A warning is returned with all outputs filled in.
TfxResult tfxReadGetImageInfo(TfxPage* page, uint32_t layer, uint32_t sequence, int32_t* x,
                              int32_t* y, uint32_t* xRes, uint32_t* yRes, uint32_t* width,
                              uint32_t* height, uint32_t* rowsPerStrip, uint32_t* compression,
                              uint32_t* type, uint8_t* colormap, TfxImage** image) {
    put(x, 0); put(y, 0); put(xRes, 0u); put(yRes, 0u); put(width, 0u); put(height, 0u);
    put(rowsPerStrip, 0u); put(compression, 0u); put(type, 0u);
    put(image, static_cast<TfxImage*>(nullptr));
    if (colormap) std::memset(colormap, 0, 768);
    if (TfxResult r = check_head(page)) return r;
    if (!x || !y || !xRes || !yRes || !width || !height || !rowsPerStrip || !compression || !type || !image)
        return TFX_FAIL(TFX_BAD_PARAMETER);
    return guard([&]() -> TfxResult {
        TfxFitValues v;
        Image* im = nullptr;
        const TfxResult r = image_info(*page, layer, sequence, v, im);
        if (is_error(r)) return r;
        *x = v.x; *y = v.y; *xRes = v.xRes; *yRes = v.yRes; *width = v.width; *height = v.height;
        *rowsPerStrip = v.rowsPerStrip; *compression = v.compression; *type = v.type;
        if (colormap) std::memcpy(colormap, im->colormap, 768);
        *image = im;
        return r;
    });
}

// A warning from loading is dropped here: once the image is loaded, the call reports plain
// success.
TfxResult tfxReadGetImageParam(TfxImage* image, uint32_t* colourSpace) {
    put(colourSpace, 0u);
    if (TfxResult r = check_head(image)) return r;
    if (!colourSpace) return TFX_FAIL(TFX_BAD_PARAMETER);
    return guard([&]() -> TfxResult {
        const TfxResult r = load_image(*image);
        if (is_error(r)) return r;
        *colourSpace = image->colour_space;
        return TFX_OK;
    });
}

TfxResult tfxReadBeginImage(TfxImage* image, uint32_t mode) {
    if (TfxResult r = check_head(image)) return r;
    // An image can be in one transfer at a time, so each begin needs its tfxReadEndImage before
    // the next one. An image being written is refused as well.
    if (image->state & (image_transfer_mask | image_writing)) return TFX_FAIL(TFX_WRONG_SEQUENCE);
    image->mode = mode;
    image->state |= image_reading;
    return TFX_OK;
}

// Ends the transfer begun by tfxReadBeginImage and frees what decoding left on the image. With no
// read under way it fails and changes nothing.
TfxResult tfxReadEndImage(TfxImage* image) {
    if (TfxResult r = check_head(image)) return r;
    if ((image->state & image_transfer_mask) != image_reading) return TFX_FAIL(TFX_WRONG_SEQUENCE);
    TfxLibrary* lib = lib_of(file_of(image));
    // pixrDestroy needs the library's ipwState, so the raster is destroyed only while that exists.
    if (image->raster && lib->ipwState) pixrDestroy(lib->ipwState, &image->raster);
    free_decode_state(lib, *image);
    image->state &= ~std::uint32_t(image_transfer_mask);
    return TFX_OK;
}

TfxResult tfxReadGetStripInfo(void* imageOrPage, uint32_t row, uint32_t* stripIndex,
                              uint32_t* firstRow, uint32_t* rowCount) {
    put(stripIndex, 0u); put(firstRow, 0u); put(rowCount, 0u);
    if (TfxResult r = check_head(imageOrPage)) return r;
    if (!stripIndex || !firstRow || !rowCount) return TFX_FAIL(TFX_BAD_PARAMETER);
    Image* im = image_arg(imageOrPage);
    if (!im) return TFX_FAIL(TFX_BAD_PARAMETER);
    // The mapping uses height, rows per strip and row counts, which mean nothing until the tags
    // are read. This call does not read them itself.
    if (!(im->state & image_tags_read)) return TFX_FAIL(TFX_WRONG_SEQUENCE);
    StripSpan s;
    if (TfxResult r = strip_info(*im, row, s)) return r;
    *stripIndex = s.index;
    *firstRow = s.first;
    *rowCount = s.count;
    return TFX_OK;
}

// Reports the stored size. tfxReadRawStrip can return more, as JPEG tables are merged in
// afterwards: a stored strip of 5000 bytes with tables of 574 can grow to 5570.
TfxResult tfxReadGetStripSize(TfxImage* image, uint32_t row, uint32_t* byteCount) {
    put(byteCount, 0u);
    if (TfxResult r = check_head(image)) return r;
    if (!byteCount) return TFX_FAIL(TFX_BAD_PARAMETER);
    if (!(image->state & image_tags_read)) return TFX_FAIL(TFX_WRONG_SEQUENCE);
    StripPlace place;
    if (TfxResult r = locate_strip(*image, row, place)) return r;
    *byteCount = place.size;
    return TFX_OK;
}

TfxResult tfxReadRawStrip(TfxImage* image, uint32_t firstRow, uint32_t rowCount, uint8_t** buffer,
                          uint32_t* capacity, uint32_t* byteCount) {
    put(byteCount, 0u);
    if (TfxResult r = check_head(image)) return r;
    if (!buffer || !capacity || !byteCount) return TFX_FAIL(TFX_BAD_PARAMETER);
    if ((image->state & image_transfer_mask) != image_reading) return TFX_FAIL(TFX_WRONG_SEQUENCE);
    return guard([&]() -> TfxResult {
        StripSpan span;
        if (TfxResult r = strip_info(*image, firstRow, span)) return r;
        // The request must name exactly one strip, with its trimmed row count. For height 1000 and
        // 300 rows per strip, the last strip is asked for as first row 900 and count 100, not 300.
        if (span.first != firstRow || span.count != rowCount) return TFX_FAIL(TFX_BAD_PARAMETER);
        StripPlace place;
        if (TfxResult r = locate_strip(*image, firstRow, place)) return r;
        TfxLibrary* lib = lib_of(file_of(image));
        // A buffer that is large enough is used again from call to call. Otherwise it goes back to
        // the library's allocator, so the caller must have got it from there, and it is cleared to
        // null and 0 so that a failed allocation leaves no stale pointer.
        if (!*buffer || *capacity < place.size) {
            if (*buffer && *capacity) lib->release(*buffer, 0, lib->allocUserData);
            *buffer = nullptr;
            *capacity = 0;
            if (place.size) {
                *buffer = static_cast<std::uint8_t*>(lib->allocate(place.size, 0, lib->allocUserData));
                if (!*buffer) return TFX_FAIL(TFX_NO_MEMORY);
                *capacity = place.size;
            }
        }
        Stream& s = *file_of(image)->stream;
        if (place.size) {
            if (TfxResult r = s.seek(place.offset)) return r;
            if (TfxResult r = s.read(*buffer, place.size)) return r;
        }
        std::uint32_t n = place.size;
        // The bits must be put right before the merge, because merge_tables looks for marker bytes
        // such as FF D8 and inserts the tables without reversing them.
        if (image->tags.fill_order == 2)
            for (std::uint32_t i = 0; i < n; ++i) (*buffer)[i] = bit_reverse.table[(*buffer)[i]];
        if (!image->jpeg_tables.empty() && image->compression == TFX_COMP_JPEG)
            if (TfxResult r = merge_tables(*image, *buffer, *capacity, n)) return r;
        *byteCount = n;
        return TFX_OK;
    });
}

// Splits a strip into its entries and payload, choosing between two header layouts by their
// lengths. payload points into the caller's strip and lives only as long as that does, while
// entries is a new block from the library's allocator that the caller must release, or null when
// there are no entries.
TfxResult tfxReadParseSegmentHeader(TfxImage* image, const uint8_t* strip, uint32_t n,
                                    uint16_t* entryCount, uint32_t** entries,
                                    const uint8_t** payload, uint32_t* payloadLength) {
    put(entryCount, std::uint16_t(0));
    put(entries, static_cast<uint32_t*>(nullptr));
    put(payload, static_cast<const uint8_t*>(nullptr));
    put(payloadLength, 0u);
    if (TfxResult r = check_head(image)) return r;
    if (!strip || !entryCount || !entries || !payload || !payloadLength) return TFX_FAIL(TFX_BAD_PARAMETER);
    // 7 bytes are the fixed part of either layout: one byte, a 2-byte count and a 4-byte length.
    // Below that the reads at fixed places would leave the strip.
    if (n < 7) return TFX_FAIL(TFX_BAD_PARAMETER);
    const Stream& s = *file_of(image)->stream;
    std::uint32_t k = s.u16(strip + 1);
    // Starts out one larger than the strip, which no real payload can be. If layout A's length
    // field does not fit, the equality test below then cannot succeed by chance.
    std::uint64_t length = std::uint64_t(n) + 1;
    const std::uint64_t a_end = 4ull * k + 3;
    std::uint64_t entries_at = 0, payload_at = 0;
    if (a_end + 4 <= n) length = s.u32(strip + a_end);
    // Layout A is taken when header and payload fill the strip exactly. With k 2 and length 100, n
    // must be 115, and the payload starts at byte 15. Bit 0x40 of tag 436 forces this layout, even
    // where the sizes do not add up.
    if (n >= a_end && (n - 4ull * k == length + 7 || (image->tags.tag436 & 0x40))) {
        // Layout A: one byte, k, k entries from byte 3, then the length.
        entries_at = 3;
        payload_at = a_end + 4;
        if (a_end + 4 > n) return TFX_FAIL(TFX_MALFORMED);
    } else {
        // Layout B: one byte, the length, k at byte 5, the entries from byte 7.
        k = s.u16(strip + 5);
        length = s.u32(strip + 1);
        // Together with the check after both layouts, this makes the length exactly n - 4k - 7, so
        // layout B allows no spare bytes behind the payload. The 64-bit arithmetic keeps the sums
        // from wrapping.
        if (n < 4ull * k + 7 || length + 4ull * k + 7 < n || length > n) return TFX_FAIL(TFX_MALFORMED);
        entries_at = 7;
        payload_at = 4ull * k + 7;
    }
    // The payload must end inside the strip, whichever layout named its length.
    if (payload_at + length > n) return TFX_FAIL(TFX_MALFORMED);
    return guard([&]() -> TfxResult {
        std::uint32_t* list = nullptr;
        if (k) {
            TfxLibrary* lib = lib_of(file_of(image));
            list = static_cast<std::uint32_t*>(lib->allocate(std::size_t(k) * 4, 0, lib->allocUserData));
            if (!list) return TFX_FAIL(TFX_NO_MEMORY);
            for (std::uint32_t i = 0; i < k; ++i) list[i] = s.u32(strip + entries_at + 4 * i);
        }
        *entryCount = std::uint16_t(k);
        *entries = list;
        *payload = strip + payload_at;
        *payloadLength = std::uint32_t(length);
        return TFX_OK;
    });
}

TfxResult tfxReadGetAttachedCount(TfxImage* image, uint32_t* count) {
    put(count, 0u);
    if (TfxResult r = check_head(image)) return r;
    if (!count) return TFX_FAIL(TFX_BAD_PARAMETER);
    return guard([&]() -> TfxResult {
        if (TfxResult r = load_image(*image); is_error(r)) return r;
        // A reference below 8 would point into the file header, so it counts as no attached
        // images. Here that is a count of 0 with success, whereas tfxReadGetAttachedInfo treats it
        // as a bad parameter.
        if (image->tags.tag34694 < 8) return TFX_OK;
        if (TfxResult r = load_attached(*image)) return r;
        *count = std::uint32_t(image->attached.size());
        return TFX_OK;
    });
}

TfxResult tfxReadGetAttachedInfo(TfxImage* image, uint32_t sequence, int32_t* x, int32_t* y,
                                 uint32_t* xRes, uint32_t* yRes, uint32_t* width, uint32_t* height,
                                 uint32_t* rowsPerStrip, uint32_t* compression, TfxImage** attached) {
    put(x, 0); put(y, 0); put(xRes, 0u); put(yRes, 0u); put(width, 0u); put(height, 0u);
    put(rowsPerStrip, 0u); put(compression, 0u);
    put(attached, static_cast<TfxImage*>(nullptr));
    if (TfxResult r = check_head(image)) return r;
    if (!x || !y || !xRes || !yRes || !width || !height || !rowsPerStrip || !compression || !attached)
        return TFX_FAIL(TFX_BAD_PARAMETER);
    return guard([&]() -> TfxResult {
        if (TfxResult r = load_image(*image); is_error(r)) return r;
        if (image->tags.tag34694 < 8) return TFX_FAIL(TFX_BAD_PARAMETER);
        if (TfxResult r = load_attached(*image)) return r;
        if (sequence >= image->attached.size()) return TFX_FAIL(TFX_BAD_PARAMETER);
        // The values come straight from the attached image, without the fitting done by
        // image_info. A missing resolution is therefore reported as 0 and not as 300. Only rows
        // per strip is limited, to the image's height.
        const Image* a = image->attached[sequence];
        *x = a->x; *y = a->y; *xRes = a->xres; *yRes = a->yres; *width = a->width;
        *height = a->height; *rowsPerStrip = std::min(a->rows_per_strip, a->height);
        *compression = a->compression;
        *attached = image->attached[sequence];
        return TFX_OK;
    });
}

// Gives the entry without its data. dataLength is the exact byte count that
// tfxReadGetAnnotationData then expects.
TfxResult tfxReadGetAnnotation(TfxPage* page, uint32_t index, uint16_t* type, uint32_t values[5],
                               uint32_t* dataLength) {
    put(type, std::uint16_t(0));
    put(dataLength, 0u);
    if (values) std::memset(values, 0, 5 * sizeof(uint32_t));
    if (TfxResult r = check_head(page)) return r;
    if (!type || !values || !dataLength) return TFX_FAIL(TFX_BAD_PARAMETER);
    return guard([&]() -> TfxResult {
        AnnotationEntry e;
        if (TfxResult r = annotation_entry(*page, index, e)) return r;
        *type = e.type;
        std::memcpy(values, e.values, sizeof e.values);
        *dataLength = e.data_length;
        return TFX_OK;
    });
}

TfxResult tfxReadGetAnnotationData(TfxPage* page, uint32_t index, uint32_t byteCount, void* buffer) {
    if (TfxResult r = check_head(page)) return r;
    if (!buffer && byteCount) return TFX_FAIL(TFX_BAD_PARAMETER);
    return guard([&]() -> TfxResult {
        AnnotationEntry e;
        if (TfxResult r = annotation_entry(*page, index, e)) return r;
        // An entry without data is refused before the sizes are compared, so asking for 0 bytes of
        // it is also an error. For other entries the count must match exactly, and a partial read
        // is not offered.
        if (e.data_length == 0) return TFX_FAIL(TFX_WRONG_SEQUENCE);
        if (byteCount != e.data_length) return TFX_FAIL(TFX_BAD_PARAMETER);
        return page->file->stream->read_at(e.data_offset, buffer, byteCount);
    });
}

TfxResult tfxReadGetSharedEntry(TfxReadFile* file, uint32_t entry, uint32_t* dataOffset,
                                uint32_t* dataLength, uint16_t* kind, uint16_t* reserved16,
                                uint32_t* reserved32) {
    put(dataOffset, 0u); put(dataLength, 0u); put(kind, std::uint16_t(0));
    put(reserved16, std::uint16_t(0)); put(reserved32, 0u);
    if (TfxResult r = check_head(file)) return r;
    if (!dataOffset || !dataLength || !kind || !reserved16 || !reserved32) return TFX_FAIL(TFX_BAD_PARAMETER);
    return guard([&]() -> TfxResult {
        const SharedTable* t = nullptr;
        if (TfxResult r = shared_entry(*file, entry, t)) return r;
        const Stream& s = *file->stream;
        // Entries are 16 bytes, counted from the table's first entry. The length is stored before
        // the offset, the reverse of the order of the call's parameters.
        const unsigned char* b = t->bytes.data() + std::size_t(entry - t->first_entry) * 16;
        *dataLength = s.u32(b);
        *dataOffset = s.u32(b + 4);
        *kind = s.u16(b + 8);
        *reserved16 = s.u16(b + 10);
        *reserved32 = s.u32(b + 12);
        return TFX_OK;
    });
}

TfxResult tfxReadMarkPage(TfxPage* page) {
    if (TfxResult r = check_head(page)) return r;
    page->state |= page_marked;
    return TFX_OK;
}

TfxResult tfxReadMarkRowsPerStripUnknown(TfxImage* image) {
    if (TfxResult r = check_head(image)) return r;
    // The mark makes image_info report 0 rows per strip. strip_info and locate_strip do not look
    // at it and go on using the image's own value.
    if (image->state & image_writing) return TFX_FAIL(TFX_WRONG_SEQUENCE);
    image->state |= image_rps_unknown;
    return TFX_OK;
}

TfxResult tfxReadGetTagShort(TfxImage* image, uint32_t tag, uint16_t* value, int32_t* present) {
    return tag_value(image, value, present, [tag](const Tags& t, std::uint16_t& v) -> std::uint64_t {
        switch (tag) {
        case 259: v = t.compression; return has_compression;
        case 262: v = t.photometric; return has_photometric;
        case 263: v = t.threshholding; return has_threshholding;
        case 274: v = t.orientation; return has_orientation;
        case 284: v = t.planar; return has_planar;
        case 296: v = t.resolution_unit; return has_resolution_unit;
        case 317: v = t.predictor; return has_predictor;
        case 531: v = t.ycc_positioning; return has_ycc_positioning;
        default: return 0;
        }
    });
}

TfxResult tfxReadGetTagLong(TfxImage* image, uint32_t tag, uint32_t* value, int32_t* present) {
    return tag_value(image, value, present, [tag](const Tags& t, std::uint32_t& v) -> std::uint64_t {
        switch (tag) {
        // This is the value of the tag as stored, while image_info limits its rows per strip to
        // the image height.
        case 278: v = t.rows_per_strip; return has_rows_per_strip;
        case 292: v = t.t4; return has_t4;
        case 293: v = t.t6; return has_t6;
        case 436: v = t.tag436; return has_tag436;
        default: return 0;
        }
    });
}

TfxResult tfxReadGetTagText(TfxImage* image, uint32_t tag, const char** text, uint32_t* length,
                            int32_t* present) {
    put(length, 0u);
    // tag_value knows nothing of this extra output, so it is checked here first. When it is null,
    // the call returns before the other outputs are cleared.
    if (!length) return TFX_FAIL(TFX_BAD_PARAMETER);
    const Vec<char>* found = nullptr;
    const TfxResult r = tag_value(image, text, present, [&](const Tags& t, const char*& v) -> std::uint64_t {
        std::uint64_t bit = 0;
        switch (tag) {
        case 270: found = &t.description; bit = has_description; break;
        case 305: found = &t.software; bit = has_software; break;
        // Both tag numbers lead to the same stored text, so the caller cannot tell from the result
        // which of them the file held.
        case 315: case 316: found = &t.artist_host; bit = has_artist_host; break;
        case 34693: found = &t.tag34693; bit = has_tag34693; break;
        default: return 0;
        }
        v = found->empty() ? nullptr : found->data();
        return bit;
    });
    // The stored count, which holds the file's own terminator when it has one.
    if (r == TFX_OK && *present) *length = std::uint32_t(found->size() - 1);
    return r;
}

TfxResult tfxReadGetTagArray(TfxImage* image, uint32_t tag, const uint32_t** values, uint32_t* count,
                             int32_t* present) {
    put(count, 0u);
    if (!count) return TFX_FAIL(TFX_BAD_PARAMETER);
    const Vec<std::uint32_t>* found = nullptr;
    const TfxResult r = tag_value(image, values, present, [&](const Tags& t, const uint32_t*& v) -> std::uint64_t {
        switch (tag) {
        case 433: found = &t.decode; v = found->data(); return has_decode;
        case 434: found = &t.base_colour; v = found->data(); return has_base_colour;
        case 529: found = &t.ycc_coefficients; v = found->data(); return has_ycc_coefficients;
        case 530: found = &t.ycc_subsampling; v = found->data(); return has_ycc_subsampling;
        case 34700: found = &t.default_colour; v = found->data(); return has_default_colour;
        default: return 0;
        }
    });
    // found is set for every tag that the lookup serves, so after a success it is not null.
    if (r == TFX_OK && *present) *count = std::uint32_t(found->size());
    return r;
}

// Hands out the raw reference and does not read the directory. The page need not be loaded, and a
// value of 0 is passed on as present.
TfxResult tfxReadGetPageAnnotationRef(TfxPage* page, uint32_t* value, int32_t* present) {
    put(value, 0u);
    put(present, 0);
    if (TfxResult r = check_head(page)) return r;
    if (!value || !present) return TFX_FAIL(TFX_BAD_PARAMETER);
    if (page->first && (page->first->tags.present & has_annotations) && !page->first->tags.annotations.empty()) {
        *value = page->first->tags.annotations[0];
        *present = 1;
    }
    return TFX_OK;
}

TfxResult tfxReadGetAttachedRef(TfxImage* image, uint32_t* value, int32_t* present) {
    put(value, 0u);
    put(present, 0);
    if (TfxResult r = check_head(image)) return r;
    if (!value || !present) return TFX_FAIL(TFX_BAD_PARAMETER);
    if (image->tags.present & has_tag34693) {
        *value = image->tags.tag34694;
        *present = 1;
    }
    return TFX_OK;
}

TfxResult tfxReadGetModePositions(TfxReadFile* file, uint32_t* modePosition, uint32_t* codingPosition,
                                  int32_t* present) {
    put(modePosition, 0u); put(codingPosition, 0u); put(present, 0);
    if (TfxResult r = check_head(file)) return r;
    if (!modePosition || !codingPosition || !present) return TFX_FAIL(TFX_BAD_PARAMETER);
    if (file->has_mode_position) {
        *modePosition = file->pos_405;
        *codingPosition = file->pos_403;
        *present = 1;
    }
    return TFX_OK;
}

TfxResult tfxReadGetFileValue(TfxReadFile* file, uint32_t* value, int32_t* present) {
    put(value, 0u);
    put(present, 0);
    if (TfxResult r = check_head(file)) return r;
    if (!value || !present) return TFX_FAIL(TFX_BAD_PARAMETER);
    return guard([&]() -> TfxResult {
        // get_page refuses a file that is not yet counted, so the file type call is made first to
        // bring the file to that state. Its warnings are dropped.
        if (!(file->state & file_counted)) {
            TfxFileType type;
            if (TfxResult r = tfxReadGetFileType(file, &type); is_error(r)) return r;
        }
        if (!(file->state & file_global_dir) || !(file->state & file_tag34734)) return TFX_OK;
        Page* p = nullptr;
        if (TfxResult r = get_page(*file, 0, p); is_error(r)) return r;
        // The tag is stored one higher than the value reported, so a stored 1 is returned as 0. It
        // is looked for only on the first page, which is loaded for this if need be.
        if (p && p->first && (p->first->tags.present & has_tag34734)) {
            *value = p->first->tags.tag34734 - 1;
            *present = 1;
        }
        return TFX_OK;
    });
}

}  // extern "C"
