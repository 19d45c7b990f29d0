// Reading TIFF directories: the file header, the top-level directory chain, the tags of one
// directory into an image record, the information derived from them, and the loading of a
// page's layer images (SubIFDs) and of an image's attached reduced images (tag 34694).
// Exports tfxReadOpen and tfxReadGetDocInfo.
//
// Everything is read lazily and every offset and count is checked against the file's
// length before anything is allocated for it, so a hostile directory costs at most what
// the file holds. Each chain keeps the offsets it has visited: a directory reached twice is
// a loop and the file is malformed.
#include <algorithm>
#include <cstring>

#include "core/checked.h"
#include "pixr.h"
#include "tfx_internal.h"

namespace convpipe::tfx {
namespace {

// TIFF 6.0 field types.
enum FieldType : std::uint16_t {
    // Type 13 is a later addition to the TIFF 6.0 list and holds a directory offset. It has four
    // bytes and is read just like a LONG.
    t_byte = 1, t_ascii = 2, t_short = 3, t_long = 4, t_rational = 5, t_sbyte = 6,
    t_undefined = 7, t_sshort = 8, t_slong = 9, t_srational = 10, t_float = 11, t_double = 12,
    t_ifd = 13
};

// Bytes per value of a field type. An unknown type gives 0, and callers rely on that: raw()
// refuses it as malformed, while entries_at() computes a total of 0 bytes, so an unknown tag with
// an unknown type can still be passed over.
std::uint32_t type_size(std::uint16_t type) {
    switch (type) {
    case t_byte: case t_ascii: case t_sbyte: case t_undefined: return 1;
    case t_short: case t_sshort: return 2;
    case t_long: case t_slong: case t_float: case t_ifd: return 4;
    case t_rational: case t_srational: case t_double: return 8;
    default: return 0;
    }
}

constexpr std::uint16_t max_pages = 65535;   // the page count is 16 bits
constexpr std::uint32_t max_layer = 255;     // the layer table grows to the layer number

// One 12-byte directory entry in decoded form. The value field stays as four raw bytes in file
// order, because only the type and count tell whether it holds the data itself or the offset of
// the data.
struct Entry {
    std::uint16_t tag, type;
    std::uint32_t count;
    unsigned char value[4];
    std::uint32_t value_pos;  // file position of the value (inline or at the offset)
};

// Reads one directory into an image's Tags and then derives the image fields from them. read()
// drives it: entries_at() walks the entries, entry() sends each tag to a typed reader, and
// derive() runs last because it combines tags that may stand anywhere in the directory. Errors
// stop the read at once; warnings are gathered in warning_ and returned at the end.
class IfdReader {
public:
    // The reader keeps references only, so the image and its file's stream must outlive it. t_ is
    // the image's own Tags, which means that values are stored in place even if the read later
    // fails.
    IfdReader(Image& im) : im_(im), f_(*file_of(&im)), s_(*f_.stream), t_(im.tags) {}
    TfxResult read();

private:
    TfxResult entries_at(std::uint32_t offset, int depth, std::uint16_t& count,
                         std::uint32_t& next);
    TfxResult entry(const Entry& e, int depth);
    TfxResult raw(const Entry& e, Vec<unsigned char>& bytes);
    TfxResult values(const Entry& e, Vec<std::uint16_t>& out);
    TfxResult values(const Entry& e, Vec<std::uint32_t>& out);
    template <class T>
    TfxResult one(const Entry& e, T& v);
    TfxResult text(const Entry& e, Vec<char>& out);
    TfxResult rational(const Entry& e, Rational& r);
    TfxResult strip_array(const Entry& e, Vec<std::uint32_t>& out, std::uint64_t bit,
                          std::uint64_t partner_bit, std::uint32_t& count);
    TfxResult jpeg_tables(const Entry& e);
    TfxResult derive();
    // Keeps the first warning only, so later ones cannot replace it, and lets reading go on.
    void warn(TfxResult r) {
        if (warning_ == TFX_OK) warning_ = r;
    }

    Image& im_;
    TfxFileRec& f_;
    Stream& s_;
    Tags& t_;
    TfxResult warning_ = TFX_OK;
};

// Copies the value bytes of an entry, still in file byte order. Totals of up to four bytes come
// from the entry itself, larger ones from the offset stored there. Three SHORTs need 6 bytes and
// are read at the offset; two SHORTs need 4 and are inline.
TfxResult IfdReader::raw(const Entry& e, Vec<unsigned char>& bytes) {
    const std::uint32_t size = type_size(e.type);
    if (size == 0) return TFX_FAIL(TFX_MALFORMED);
    const auto total = imgforge::checked_mul(e.count, size);
    // This test must come before the resize, since the count is whatever the file claims. A LONG
    // entry with count 1,000,000 asks for 4,000,000 bytes and is refused in a 50,000-byte file
    // without any allocation. The checked product also catches a count whose byte total overflows.
    if (!total || *total > s_.length) return TFX_FAIL(TFX_MALFORMED);
    bytes.resize(std::size_t(*total));
    if (*total == 0) return TFX_OK;
    if (*total <= 4) {
        std::memcpy(bytes.data(), e.value, std::size_t(*total));
        return TFX_OK;
    }
    return s_.read_at(s_.u32(e.value), bytes.data(), bytes.size());
}

// Values widened to 16 bits: BYTE and ASCII without sign, SBYTE with it; a 4-byte value is
// never narrowed.
TfxResult IfdReader::values(const Entry& e, Vec<std::uint16_t>& out) {
    // An unknown type has size 0 and passes this test; raw() then refuses it, so the loop below
    // only meets sizes 1 and 2.
    const std::uint32_t size = type_size(e.type);
    if (size > 2) return TFX_FAIL(TFX_UNSUPPORTED);
    Vec<unsigned char> bytes{LibAlloc<unsigned char>(s_.lib)};
    if (TfxResult r = raw(e, bytes)) return r;
    out.resize(e.count);
    for (std::uint32_t i = 0; i < e.count; ++i) {
        const unsigned char* p = bytes.data() + std::size_t(i) * size;
        if (size == 2) out[i] = s_.u16(p);
        else if (e.type == t_sbyte) out[i] = std::uint16_t(std::int16_t(std::int8_t(*p)));
        else out[i] = *p;
    }
    return TFX_OK;
}

// Values at 32 bits: narrower types widened (with sign for SBYTE and SSHORT), rationals as
// their two parts, DOUBLE refused.
TfxResult IfdReader::values(const Entry& e, Vec<std::uint32_t>& out) {
    if (e.type == t_double) return TFX_FAIL(TFX_UNSUPPORTED);
    const std::uint32_t size = type_size(e.type);
    Vec<unsigned char> bytes{LibAlloc<unsigned char>(s_.lib)};
    if (TfxResult r = raw(e, bytes)) return r;
    // An 8-byte rational yields two outputs, numerator then denominator, so the output can be
    // longer than e.count. A count of 3 gives n = 6, and the step of 4 bytes below walks through
    // the halves in order.
    const std::size_t n = size == 8 ? std::size_t(e.count) * 2 : e.count;
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char* p = bytes.data() + i * (size == 8 ? 4 : size);
        switch (e.type) {
        case t_sbyte: out[i] = std::uint32_t(std::int32_t(std::int8_t(*p))); break;
        case t_byte: case t_ascii: case t_undefined: out[i] = *p; break;
        case t_short: out[i] = s_.u16(p); break;
        case t_sshort: out[i] = std::uint32_t(std::int32_t(std::int16_t(s_.u16(p)))); break;
        default: out[i] = s_.u32(p); break;
        }
    }
    return TFX_OK;
}

// The type of the target field picks the values() overload, and with it the field types accepted:
// a 16-bit field refuses a LONG with TFX_UNSUPPORTED, while a 32-bit field takes SHORT and LONG
// alike. An empty entry is refused because out[0] would not exist.
template <class T>
TfxResult IfdReader::one(const Entry& e, T& v) {
    if (e.count == 0) return TFX_FAIL(TFX_MALFORMED);
    Entry first = e;
    first.count = 1;
    Vec<T> out{LibAlloc<T>(s_.lib)};
    if (TfxResult r = values(first, out)) return r;
    v = out[0];
    return TFX_OK;
}

// The terminator is added whether or not the file supplied one, so the stored text always ends in
// a zero. An entry with count 0 leaves the field as it was, which is why entry() sets the presence
// bits for text only when the count is not zero.
TfxResult IfdReader::text(const Entry& e, Vec<char>& out) {
    if (e.count == 0) return TFX_OK;
    Vec<unsigned char> bytes{LibAlloc<unsigned char>(s_.lib)};
    if (TfxResult r = raw(e, bytes)) return r;
    out.assign(bytes.begin(), bytes.end());
    out.push_back('\0');
    return TFX_OK;
}

TfxResult IfdReader::rational(const Entry& e, Rational& r) {
    if (e.count == 0) return TFX_FAIL(TFX_MALFORMED);
    Entry first = e;
    first.count = 1;
    Vec<std::uint32_t> out{LibAlloc<std::uint32_t>(s_.lib)};
    if (TfxResult res = values(first, out)) return res;
    r.num = out[0];
    r.den = out.size() > 1 ? out[1] : 1;  // an integer resolution stands for value / 1
    return TFX_OK;
}

// StripOffsets, StripByteCounts, TileOffsets and TileByteCounts: the first of a pair sets
// the count, its partner must agree.
TfxResult IfdReader::strip_array(const Entry& e, Vec<std::uint32_t>& out, std::uint64_t bit,
                                 std::uint64_t partner_bit, std::uint32_t& count) {
    if (TfxResult r = values(e, out)) return r;
    // The two tags of a pair may arrive in either order, so each call looks for the other's
    // presence bit. If StripOffsets came with 10 values, the count is 10 and a StripByteCounts
    // entry with 9 is malformed; code that indexes both arrays by one count depends on this.
    if (t_.present & partner_bit) {
        if (count != e.count) return TFX_FAIL(TFX_MALFORMED);
    } else {
        count = e.count;
    }
    t_.present |= bit;
    return TFX_OK;
}

// JPEGTables must be SOI followed by whole marker segments; the kept length ends at EOI or
// where the walk stopped.
TfxResult IfdReader::jpeg_tables(const Entry& e) {
    Vec<unsigned char> b{LibAlloc<unsigned char>(s_.lib)};
    if (TfxResult r = raw(e, b)) return r;
    const std::size_t n = b.size();
    // Besides rejecting data without SOI, the minimum of two bytes keeps n - 2 further down from
    // wrapping around.
    if (n < 2 || b[0] != 0xFF || b[1] != 0xD8) return TFX_FAIL(TFX_MALFORMED);
    std::size_t p = 2;
    while (p + 2 <= n) {
        if (b[p] != 0xFF) return TFX_FAIL(TFX_MALFORMED);
        const unsigned char m = b[p + 1];
        if (m == 0xD9) {
            p += 2;
            break;
        }
        // Standalone markers (TEM, RSTn) carry no length (ITU-T T.81 B.1.1.3).
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
            p += 2;
            continue;
        }
        if (p + 4 > n) return TFX_FAIL(TFX_MALFORMED);
        // The segment length is big-endian whatever the byte order of the TIFF file, and it
        // includes its own two bytes but not the marker. With the marker at p = 2 and length bytes
        // 00 43, len is 67 and the next marker is at 2 + 2 + 67 = 71. A length below 2 could not
        // even cover itself.
        const std::size_t len = std::size_t(b[p + 2]) << 8 | b[p + 3];
        if (len < 2) return TFX_FAIL(TFX_MALFORMED);
        const std::size_t next = p + 2 + len;
        // A segment has to end exactly at the end of the data or leave at least two bytes for
        // another marker. One left-over byte, or a segment running past the end, is malformed.
        if (next > n - 2 && next != n) return TFX_FAIL(TFX_MALFORMED);
        p = next;
    }
    b.resize(std::min(p, n));
    im_.jpeg_tables.assign(b.begin(), b.end());
    t_.present |= has_jpeg_tables;
    return TFX_OK;
}

// Stores one entry in the field for its tag. Most cases set the presence bit before the value is
// read, which does no harm because an error abandons the whole directory and read() starts from
// fresh Tags next time. Unknown tags are ignored. The value_pos of some tags is recorded so that
// the place of the value in the file stays known.
TfxResult IfdReader::entry(const Entry& e, int depth) {
    Tags& t = t_;
    switch (e.tag) {
    case 254: return one(e, t.new_subfile_type);
    case 256: t.present |= has_width; return one(e, t.width);
    case 257: t.present |= has_length; return one(e, t.length);
    case 258:
        if (e.count == 0) return TFX_OK;
        t.present |= has_bits;
        return values(e, t.bits_per_sample);
    case 259: t.present |= has_compression; return one(e, t.compression);
    case 262: t.present |= has_photometric; return one(e, t.photometric);
    case 263: t.present |= has_threshholding; return one(e, t.threshholding);
    case 266: {
        if (TfxResult r = one(e, t.fill_order)) return r;
        return t.fill_order == 1 || t.fill_order == 2 ? TFX_OK : TFX_FAIL(TFX_UNSUPPORTED);
    }
    case 269: case 306: case 337: return text(e, t.other_text);
    case 270: if (e.count) t.present |= has_description; return text(e, t.description);
    case 305: if (e.count) t.present |= has_software; return text(e, t.software);
    case 315: case 316: if (e.count) t.present |= has_artist_host; return text(e, t.artist_host);
    case 34693: if (e.count) t.present |= has_tag34693; return text(e, t.tag34693);
    case 273: return strip_array(e, t.strip_offsets, has_strip_offsets, has_strip_counts, t.strip_count);
    case 279: return strip_array(e, t.strip_counts, has_strip_counts, has_strip_offsets, t.strip_count);
    case 274: t.present |= has_orientation; return one(e, t.orientation);
    case 284: t.present |= has_planar; return one(e, t.planar);
    case 317: t.present |= has_predictor; return one(e, t.predictor);
    case 277: t.present |= has_samples; return one(e, t.samples);
    case 278: t.present |= has_rows_per_strip; return one(e, t.rows_per_strip);
    case 282: return rational(e, t.xres);
    case 283: return rational(e, t.yres);
    case 286: return rational(e, t.xpos);
    case 287: return rational(e, t.ypos);
    case 292: t.present |= has_t4; return one(e, t.t4);
    case 293: {
        t.present |= has_t6;
        if (TfxResult r = one(e, t.t6)) return r;
        // Bit 1 of T6Options announces uncompressed mode. The directory is still accepted, with a
        // warning.
        if (t.t6 & 2) warn(TFX_WARN_TOLERATED);
        return TFX_OK;
    }
    case 296: t.present |= has_resolution_unit; return one(e, t.resolution_unit);
    case 297: {
        Vec<std::uint16_t> v{LibAlloc<std::uint16_t>(s_.lib)};
        if (TfxResult r = values(e, v)) return r;
        t.page_number[0] = v.size() > 0 ? v[0] : 0;
        t.page_number[1] = v.size() > 1 ? v[1] : 0;
        t.present |= has_page_number;
        if (e.type == t_short) t.pos_page_number = e.value_pos;
        return TFX_OK;
    }
    case 320:
        // Colour map values are used as 16-bit quantities in derive(), so byte and 4-byte types
        // are turned away here instead of being widened or refused later.
        if (type_size(e.type) != 2) return TFX_FAIL(TFX_MALFORMED);
        t.present |= has_colormap;
        return values(e, t.colormap);
    case 322: return one(e, t.tile_width);
    case 323: t.present |= has_tiles; return one(e, t.tile_length);
    case 324: return strip_array(e, t.tile_offsets, has_tile_offsets, has_tile_counts, t.tile_count);
    case 325: return strip_array(e, t.tile_counts, has_tile_counts, has_tile_offsets, t.tile_count);
    case 330:
        if (e.count == 0) return TFX_OK;
        t.present |= has_sub_ifds;
        t.pos_sub_ifds = e.value_pos;
        return values(e, t.sub_ifds);
    case 347:
        // With a byte type, four bytes leave room for SOI and one more bare marker but for no
        // table, so such an entry counts as absent, not as malformed.
        if (e.count <= 4) return TFX_OK;
        return jpeg_tables(e);
    case 400: {
        // Global directories are read through entries_at() into the same Tags, as if their entries
        // stood at this point of the page's directory. Entries that follow tag 400 therefore
        // override them. Ignoring tag 400 at depth 1 keeps the recursion to a single level, and
        // the seen set stops a chain that loops back on itself.
        if (depth > 0) return TFX_OK;  // a global directory names no further one
        std::uint32_t value = 0;
        if (TfxResult r = one(e, value)) return r;
        OffsetSet seen{LibAlloc<std::uint32_t>(s_.lib)};
        std::uint16_t count = 0;
        for (std::uint32_t off = value; off != 0;) {
            if (!seen.insert(off).second) return TFX_FAIL(TFX_MALFORMED);
            std::uint32_t next = 0;
            if (TfxResult r = entries_at(off, depth + 1, count, next)) return r;
            off = next;
        }
        // count is overwritten by each directory of the chain, so this is the entry count of the
        // last one, or 0 when the chain is empty.
        t.global_entry_count = count;
        f_.state |= file_global_dir;
        return TFX_OK;
    }
    case 401: return one(e, t.profile_type);
    case 402: t.present |= has_fax_profile; return one(e, t.fax_profile);
    case 404: {
        Vec<unsigned char> b{LibAlloc<unsigned char>(s_.lib)};
        if (TfxResult r = raw(e, b)) return r;
        // Shorter data fills only the leading bytes, longer data is cut after four.
        for (std::size_t i = 0; i < 4 && i < b.size(); ++i) t.version_year[i] = b[i];
        return TFX_OK;
    }
    case 403: f_.pos_403 = e.value_pos; return one(e, t.coding_methods);
    case 405: f_.pos_405 = e.value_pos; f_.has_mode_position = true; return one(e, t.mode_number);
    case 406: case 34688: f_.pos_406 = e.value_pos; return one(e, f_.value_406);
    case 433:
        // Two or six signed rationals are accepted. values() splits each into numerator and
        // denominator, so t.decode ends up with 4 or 12 elements.
        if (e.type != t_srational || (e.count != 2 && e.count != 6)) return TFX_FAIL(TFX_MALFORMED);
        t.present |= has_decode;
        return values(e, t.decode);
    case 434:
        if (e.type != t_short || (e.count != 1 && e.count != 3 && e.count != 4)) return TFX_FAIL(TFX_MALFORMED);
        t.present |= has_base_colour;
        return values(e, t.base_colour);
    case 435: return one(e, t.t82);
    case 436: case 34690: t.present |= has_tag436; t.pos_436 = e.value_pos; return one(e, t.tag436);
    case 437: case 34689:
        // The four value bytes are taken directly as an offset, without regard to the entry's type
        // or count, and what they point to is not read here.
        f_.shared_offset = s_.u32(e.value);
        f_.pos_shared = e.value_pos;
        f_.has_shared = true;
        return TFX_OK;
    case 529: t.present |= has_ycc_coefficients; return values(e, t.ycc_coefficients);
    case 530: t.present |= has_ycc_subsampling; return values(e, t.ycc_subsampling);
    case 531:
        t.present |= has_ycc_positioning;
        if (TfxResult r = one(e, t.ycc_positioning)) return r;
        if (t.ycc_positioning != 1) warn(TFX_WARN_TOLERATED);
        return TFX_OK;
    case 559: {
        if (TfxResult r = values(e, t.row_counts)) return r;
        t.present |= has_row_counts;
        t.pos_row_counts = e.value_pos;
        t.strip_count = e.count;
        return TFX_OK;
    }
    case 34687: f_.pos_34687 = e.value_pos; return TFX_OK;
    case 34694: t.present |= has_tag34694; return one(e, t.tag34694);
    case 34700:
        // The count is compared with t.samples, so SamplesPerPixel (277) must already have been
        // read. TIFF's rule that entries stand in ascending tag order provides for that.
        if ((e.type != t_byte && e.type != t_short && e.type != t_slong) || e.count != t.samples)
            return TFX_FAIL(TFX_MALFORMED);
        t.present |= has_default_colour;
        t.default_colour_type = e.type;
        return values(e, t.default_colour);
    case 34730:
        t.present |= has_annotations;
        t.pos_34730 = e.value_pos;
        return values(e, t.annotations);
    case 34731: t.pos_34731 = e.value_pos; return one(e, t.tag34731);
    case 34732: {
        Vec<std::uint32_t> v{LibAlloc<std::uint32_t>(s_.lib)};
        if (e.count != 2) return TFX_FAIL(TFX_MALFORMED);
        if (TfxResult r = values(e, v)) return r;
        // Both numbers count from 1. Refusing 0 here is what lets derive() subtract 1 from the
        // second and load_image() index the layer table with layer - 1.
        if (v[0] < 1 || v[1] < 1) return TFX_FAIL(TFX_MALFORMED);
        t.image_layer[0] = v[0];
        t.image_layer[1] = v[1];
        t.present |= has_image_layer;
        t.pos_34732 = e.value_pos;
        return TFX_OK;
    }
    case 34734:
        f_.pos_34734 = e.value_pos;
        f_.state |= file_tag34734;
        t.present |= has_tag34734;
        return one(e, t.tag34734);
    default: return TFX_OK;
    }
}

// Reads the directory at offset and hands each entry to entry(). The count is 16 bits, so the
// block is at most 65535 x 12 + 4 bytes, fetched in one read that also brings in the offset of the
// next directory. That offset goes back to the caller, who decides whether to follow it.
TfxResult IfdReader::entries_at(std::uint32_t offset, int depth, std::uint16_t& count,
                                std::uint32_t& next) {
    unsigned char two[2];
    if (TfxResult r = s_.read_at(offset, two, 2)) return r;
    count = s_.u16(two);
    Vec<unsigned char> block{LibAlloc<unsigned char>(s_.lib)};
    block.resize(std::size_t(count) * 12 + 4);
    if (TfxResult r = s_.read_at(std::uint64_t(offset) + 2, block.data(), block.size())) return r;
    for (std::uint32_t i = 0; i < count; ++i) {
        const unsigned char* p = block.data() + std::size_t(i) * 12;
        Entry e;
        e.tag = s_.u16(p);
        e.type = s_.u16(p + 2);
        e.count = s_.u32(p + 4);
        std::memcpy(e.value, p + 8, 4);
        const std::uint64_t bytes = std::uint64_t(e.count) * type_size(e.type);
        // Within an entry the value field starts at byte 8, after tag, type and count. For a
        // directory at offset 8, entry 1 with an inline value gets 8 + 2 + 12 + 8 = 30.
        e.value_pos = bytes <= 4 ? offset + 2 + 12 * i + 8 : s_.u32(e.value);
        const TfxResult r = entry(e, depth);
        if (is_error(r)) return r;
        if (r != TFX_OK) warn(r);
    }
    next = s_.u32(block.data() + std::size_t(count) * 12);
    return TFX_OK;
}

// Reads the directory once; later calls return TFX_OK at once and do not repeat its warning. The
// Tags are rebuilt first so that nothing remains from a failed attempt, and jpeg_tables is cleared
// separately because it lives in the image, not in Tags. directory_read is set only after success,
// so a failed read can be tried again.
TfxResult IfdReader::read() {
    if (t_.directory_read) return TFX_OK;
    t_ = Tags(s_.lib);
    im_.jpeg_tables.clear();
    std::uint16_t count = 0;
    std::uint32_t next = 0;
    if (TfxResult r = entries_at(im_.ifd_offset, 0, count, next)) return r;
    t_.entry_count = count;
    t_.next_ifd = next;
    if (TfxResult r = derive(); is_error(r)) return r;
    t_.directory_read = true;
    return warning_;
}

// Turns a resolution into whole pixels per inch, or per unit as given when it is not in
// centimetres. 11811/100 per centimetre becomes (11811 x 254 + 100 x 50) / (100 x 100) = 300. Only
// the centimetre branch can exceed 32 bits and needs the cap. A zero denominator gives 0 instead
// of a division fault.
std::uint32_t round_resolution(const Rational& r, bool centimetres) {
    if (r.den == 0) return 0;
    if (centimetres)  // value x 2.54, rounded half up
        return std::uint32_t(std::min<std::uint64_t>(
            (std::uint64_t(r.num) * 254 + std::uint64_t(r.den) * 50) / (std::uint64_t(r.den) * 100), UINT32_MAX));
    return std::uint32_t((std::uint64_t(r.num) + r.den / 2) / r.den);
}

// Multiplies a position by a resolution and rounds to the nearest pixel: 3/2 at 300 gives (900 +
// 1) / 2 = 450. The 64-bit product cannot overflow, and the cap keeps the result within the signed
// return type. A zero denominator means position 0.
std::int32_t position_pixels(const Rational& r, std::uint32_t res) {
    if (r.den == 0) return 0;
    const std::uint64_t v = (std::uint64_t(r.num) * res + r.den / 2) / r.den;
    return std::int32_t(std::min<std::uint64_t>(v, INT32_MAX));
}

// Maps the Compression tag to the library's code. Two schemes depend on another tag: bit 0 of
// T4Options separates two-dimensional from one-dimensional Group 3, and bit 2 of tag436 separates
// the two JBIG codes. It must therefore run after all entries are read.
std::uint32_t compression_code(std::uint16_t c, const Tags& t) {
    switch (c) {
    case 1: return TFX_COMP_NONE;
    case 2: return TFX_COMP_CCITT_RLE;
    case 3: return (t.t4 & 1) ? TFX_COMP_G3_2D : TFX_COMP_G3_1D;
    case 4: return TFX_COMP_G4;
    case 5: return TFX_COMP_LZW;
    case 6: case 7: return TFX_COMP_JPEG;
    case 12: case 34715: return (t.tag436 & 4) ? TFX_COMP_JBIG_T43 : TFX_COMP_JBIG;
    case 32773: return TFX_COMP_PACKBITS;
    case 34667: return TFX_COMP_34667;
    case 34673: return TFX_COMP_34673;
    default: return TFX_COMP_OTHER;
    }
}

// Gives the bits of one sample, not of a whole pixel. A number outside 1 to 10 gives 0, which
// makes row_bytes 0 in derive().
std::uint32_t bits_of_type(std::uint32_t type) {
    switch (type) {
    case 1: case 8: return 1;
    case 2: case 4: case 6: case 9: return 4;
    case 3: case 5: case 7: case 10: return 8;
    default: return 0;
    }
}

// Works out the image fields from the finished Tags and changes no tag. Combinations of samples
// and bits that it does not know leave the type unknown and raise a warning; a colour map of the
// wrong size is an error.
TfxResult IfdReader::derive() {
    Tags& t = t_;
    Image& im = im_;
    const bool cm = t.resolution_unit == 3;
    im.xres = round_resolution(t.xres, cm);
    im.yres = round_resolution(t.yres, cm);
    // Positions are scaled by the resolution of the page's first image, so that all layers are
    // placed on one pixel grid whatever their own resolution. The first image must have been
    // derived before the others, which load_image() ensures by loading the layers after it.
    const Image* first = im.page->first;
    const std::uint32_t fx = first && first != &im ? first->xres : im.xres;
    const std::uint32_t fy = first && first != &im ? first->yres : im.yres;
    im.x = position_pixels(t.xpos, fx);
    im.y = position_pixels(t.ypos, fy);
    im.width = t.width;
    im.height = t.length;
    im.layer = 1;
    im.sequence = 0;
    // Layer and sequence come from tag 34732 only when bit 4 of NewSubfileType is set as well;
    // otherwise the image is layer 1, sequence 0. The file counts sequences from 1, the image from
    // 0, so a stored pair (3, 1) becomes layer 3, sequence 0.
    if ((t.new_subfile_type & 16) && (t.present & has_image_layer)) {
        im.layer = t.image_layer[0];
        im.sequence = t.image_layer[1] - 1;
    }
    // RowsPerStrip wins, then the tile length. With a table of row counts the strips may differ in
    // height, which 0 stands for. With none of these the whole image is one strip.
    if (t.rows_per_strip) im.rows_per_strip = t.rows_per_strip;
    else if (t.tile_count || (t.present & has_tiles)) im.rows_per_strip = t.tile_length;
    else if (t.present & has_row_counts) im.rows_per_strip = 0;
    else im.rows_per_strip = im.height;
    im.compression = compression_code(t.compression, t);

    // Only the first BitsPerSample value decides the type, and a missing tag means 1 bit, the TIFF
    // default.
    const std::uint32_t bits = t.bits_per_sample.empty() ? 1 : t.bits_per_sample[0];
    const bool has_map = t.present & has_colormap;
    im.type = TFX_TYPE_UNKNOWN;
    if (t.samples == 1 && bits == 1) im.type = TFX_TYPE_BILEVEL;
    else if (t.samples == 1 && bits == 4) im.type = has_map ? TFX_TYPE_PALETTE4 : TFX_TYPE_GREY4;
    else if (t.samples == 1 && bits == 8) im.type = has_map ? TFX_TYPE_PALETTE8 : TFX_TYPE_GREY8;
    else if (t.samples == 3 && bits == 4) im.type = TFX_TYPE_RGB4;
    else if (t.samples == 3 && bits == 8) im.type = TFX_TYPE_RGB8;
    else if (t.samples == 4 && bits == 1) im.type = TFX_TYPE_CMYK1;
    else if (t.samples == 4 && bits == 4) im.type = TFX_TYPE_CMYK4;
    else if (t.samples == 4 && bits == 8) im.type = TFX_TYPE_CMYK8;
    else warn(TFX_WARN_TOLERATED);
    if (t.samples == 3 && t.bits_per_sample.empty()) warn(TFX_WARN_TOLERATED);

    // A colour map holds 2^bits entries of each of red, green and blue (TIFF 6.0, ColorMap).
    if (has_map && (bits > 16 || t.colormap.size() != (std::size_t(3) << bits)))
        return TFX_FAIL(TFX_MALFORMED);
    // TIFF stores all reds, then all greens, then all blues; the image wants them interleaved. For
    // 8 bits n is 256, so green of entry 5 moves from index 256 + 5 = 261 to 5 x 3 + 1 = 16. The
    // size check above guarantees that every index read here exists.
    if (im.type == TFX_TYPE_PALETTE4 || im.type == TFX_TYPE_PALETTE8) {
        const std::size_t n = std::size_t(1) << bits;
        bool high = false;
        // Some maps hold 8-bit values in their 16-bit fields. If any value exceeds 255 the map is
        // taken as 16-bit and the high byte is used; if none does, the low byte is kept, as
        // shifting would turn every colour black.
        for (std::uint16_t v : t.colormap) high = high || v > 255;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t c = 0; c < 3; ++c) {
                const std::uint16_t v = t.colormap[c * n + i];
                im.colormap[i * 3 + c] = std::uint8_t(high ? v >> 8 : v & 0xFF);
            }
    }
    switch (t.photometric) {
    case 0: im.colour_space = TFX_CS_WHITE_IS_ZERO; break;
    case 1: im.colour_space = TFX_CS_BLACK_IS_ZERO; break;
    case 2: im.colour_space = TFX_CS_RGB; break;
    case 5: im.colour_space = TFX_CS_SEPARATED; break;
    case 6: im.colour_space = TFX_CS_YCBCR; break;
    case 8: im.colour_space = TFX_CS_CIELAB; break;
    case 9: im.colour_space = TFX_CS_ICCLAB; break;
    case 10: im.colour_space = im.type == TFX_TYPE_RGB8 ? TFX_CS_ITULAB : TFX_CS_BLACK_IS_ZERO; break;
    default: im.colour_space = TFX_CS_UNKNOWN; break;
    }
    // Rows are padded to whole bytes: at 1 bit and width 1730, (1730 + 7) / 8 = 217. The sum is
    // done in 64 bits because 8 x width can exceed 32, and the result is capped.
    const std::uint64_t row_bits = std::uint64_t(bits_of_type(im.type)) * im.width;
    im.row_bytes = std::uint32_t(std::min<std::uint64_t>((row_bits + 7) / 8, UINT32_MAX));
    return warning_;
}

// Takes back the count that load_image() added for this image. The counted flag makes a second
// call harmless, and the layer must not have changed since it was counted.
void uncount(Image& im) {
    Page& p = *im.page;
    if (im.counted && im.layer >= 1 && im.layer <= p.layers.size() && p.layers[im.layer - 1] > 0)
        --p.layers[im.layer - 1];
    im.counted = false;
}

// uncount() reads the image's layer, so it has to run before the image is destroyed.
void drop_further(TfxLibrary* lib, Page& p) {
    for (Image* im : p.further) {
        uncount(*im);
        destroy_image(lib, im);
    }
    p.further.clear();
}

// One SubIFD chain of a page's first image: each directory becomes a layer image, placed in
// the page's list by (layer, sequence).
TfxResult load_sub_chain(Image& first, std::uint32_t offset) {
    Page& p = *first.page;
    TfxFileRec& f = *p.file;
    TfxLibrary* lib = lib_of(&f);
    TfxResult warning = TFX_OK;
    while (offset != 0) {
        // The claimed set belongs to the file, not to this chain, so a directory used by another
        // page or by an attached chain is refused here too. That way no two images are built from
        // one directory, and a loop ends.
        if (offset == first.ifd_offset || !f.claimed.insert(offset).second) return TFX_FAIL(TFX_MALFORMED);
        Image* im = lib_new<Image>(lib, lib, &p, offset, 2);
        const TfxResult r = load_image(*im);
        if (is_error(r)) {
            // Skip the directory that failed and go on with the chain.
            uncount(*im);
            destroy_image(lib, im);
            unsigned char two[2], four[4];
            // The image is gone, so the link is read straight from the file, behind the entry
            // table. For a directory at 1000 with 10 entries it lies at 1000 + 2 + 120 = 1122. If
            // even this cannot be read, there is no way to go on.
            if (TfxResult e = f.stream->read_at(offset, two, 2)) return e;
            const std::uint16_t n = f.stream->u16(two);
            if (TfxResult e = f.stream->read_at(std::uint64_t(offset) + 2 + 12u * n, four, 4)) return e;
            offset = f.stream->u32(four);
            continue;
        }
        if (r != TFX_OK && warning == TFX_OK) warning = r;
        if (p.layers.size() >= im->layer) {
            std::uint32_t highest = 0;
            bool clash = false;
            for (Image* o : p.further)
                if (o->layer == im->layer) {
                    highest = std::max(highest, o->sequence);
                    clash = clash || o->sequence == im->sequence;
                }
            // Two images of one layer may claim the same place. The newcomer then goes behind all
            // others of its layer: with 0 and 1 taken, another 0 becomes 2.
            if (clash) im->sequence = highest + 1;
        }
        // Inserting at the upper bound keeps the list sorted by layer, then sequence, which
        // load_further() needs for its numbering.
        auto at = std::upper_bound(p.further.begin(), p.further.end(), im, [](const Image* a, const Image* b) {
            return a->layer != b->layer ? a->layer < b->layer : a->sequence < b->sequence;
        });
        p.further.insert(at, im);
        offset = im->tags.next_ifd;
    }
    return warning;
}

// Loads every SubIFD chain of the page's first image, then closes the gaps in the sequence
// numbers. An error leaves the images loaded so far in the page's list; load_image() removes them.
TfxResult load_further(Image& first) {
    Page& p = *first.page;
    TfxResult warning = TFX_OK;
    for (std::uint32_t off : first.tags.sub_ifds) {
        if (off == 0) continue;
        const TfxResult r = load_sub_chain(first, off);
        if (is_error(r)) return r;
        if (r != TFX_OK && warning == TFX_OK) warning = r;
    }
    std::uint32_t layer = 0, next_seq = 0;
    for (Image* im : p.further) {
        if (im->layer == 0) return TFX_FAIL(TFX_MALFORMED);
        if (im->layer != layer) {
            layer = im->layer;
            // Each layer is numbered from 0 without gaps, except that the first image's own layer
            // starts at 1, leaving 0 to that image. If the first image is in layer 2, the list
            // (1,0) (2,3) (2,7) (3,1) becomes (1,0) (2,1) (2,2) (3,0). This works only because
            // images of one layer are adjacent.
            next_seq = layer == first.layer ? 1 : 0;
        }
        im->sequence = next_seq++;
    }
    return warning;
}

}  // namespace

TfxResult read_ifd(Image& im) { return IfdReader(im).read(); }

// Reads an image's directory, settles its layer, counts it in the page and, for role 1, loads the
// page's other layers too. Once image_tags_read is set, further calls do nothing, so the image is
// not counted twice.
TfxResult load_image(Image& im) {
    if (im.state & image_tags_read) return TFX_OK;
    const TfxResult warning = read_ifd(im);
    if (is_error(warning)) return warning;
    Page& p = *im.page;
    if (p.layers.empty()) {
        // With no layer counted yet, a bilevel image in layer 1 or 3 is moved to layer 2. A plain
        // black-and-white page without layer tags gets layer 1 from derive() and so ends up in
        // layer 2; a colour page stays in layer 1.
        if (im.type == TFX_TYPE_BILEVEL && (im.layer == 1 || im.layer == 3)) im.layer = 2;
        if (im.layer < 1 || im.layer > 3) return TFX_FAIL(TFX_MALFORMED);
    }
    // Even layers do not take grey or colour images. This is a range test on the type codes, so it
    // depends on the order in which they are numbered.
    if (im.type >= TFX_TYPE_GREY4 && im.type <= TFX_TYPE_CMYK8 && im.layer % 2 == 0)
        return TFX_FAIL(TFX_MALFORMED);
    // This limit comes before the resize below, which grows the table to the layer number given in
    // the file.
    if (im.layer > max_layer) return TFX_FAIL(TFX_MALFORMED);
    // Attached images and those marked as reduced versions (bit 0 of NewSubfileType) are no layers
    // of the page and are left out of the count.
    if (im.role != 4 && !(im.tags.new_subfile_type & 1)) {
        if (p.layers.size() < im.layer) p.layers.resize(im.layer, 0);
        ++p.layers[im.layer - 1];
        im.counted = true;
    }
    im.state |= image_tags_read;
    TfxResult result = warning;
    if (im.role == 1) {
        // Undoes the steps above in full when a layer fails: the other layers are dropped, this
        // image is uncounted, and both read flags are cleared so that the directory is read afresh
        // on the next call.
        const TfxResult r = load_further(im);
        if (is_error(r)) {
            drop_further(lib_of(p.file), p);
            uncount(im);
            im.state &= ~std::uint32_t(image_tags_read);
            im.tags.directory_read = false;
            return r;
        }
        if (result == TFX_OK) result = r;
    }
    // RowsPerStrip may exceed the height; the TIFF default of 2^32 - 1 means a single strip. After
    // this, rows_per_strip is never larger than the height.
    if (im.height < im.rows_per_strip) im.rows_per_strip = im.height;
    return result;
}

// Loads the chain of reduced images that tag 34694 points to, once per image. The images are
// collected in a local list and handed over only when the whole chain has been read, so a failure
// leaves im.attached untouched.
TfxResult load_attached(Image& im) {
    if (im.attached_loaded) return TFX_OK;
    TfxFileRec& f = *file_of(&im);
    if (!(f.state & file_counted)) return TFX_FAIL(TFX_WRONG_SEQUENCE);
    if (TfxResult r = load_image(im); is_error(r)) return r;
    TfxLibrary* lib = lib_of(&f);
    // The TIFF header takes the first 8 bytes, so no directory can start before offset 8; smaller
    // values count as no chain.
    std::uint32_t offset = im.tags.tag34694 >= 8 ? im.tags.tag34694 : 0;
    Vec<Image*> chain{LibAlloc<Image*>(lib)};
    auto drop = [&] {
        for (Image* a : chain) destroy_image(lib, a);
    };
    while (offset != 0) {
        if (!f.claimed.insert(offset).second) {
            drop();
            return TFX_FAIL(TFX_MALFORMED);
        }
        Image* a = lib_new<Image>(lib, lib, im.page, offset, 4);
        chain.push_back(a);
        // read_ifd() is used instead of load_image() because attached images take no part in the
        // layer rules or the layer count. The state bit is therefore set by hand, so that a later
        // load_image() returns at once.
        if (TfxResult r = read_ifd(*a); is_error(r)) {
            drop();
            return r;
        }
        a->state |= image_tags_read;
        a->sequence = std::uint32_t(chain.size() - 1);
        offset = a->tags.next_ifd;
    }
    im.attached.swap(chain);
    im.attached_loaded = true;
    return TFX_OK;
}

// Frees an image with all it owns, its attached images first. Null is accepted. The page's layer
// count is not adjusted, so a caller who keeps the page calls uncount() beforehand.
void destroy_image(TfxLibrary* lib, Image* im) noexcept {
    if (!im) return;
    for (Image* a : im->attached) destroy_image(lib, a);
    im->attached.clear();
    if (im->raster && lib->ipwState) pixrDestroy(lib->ipwState, &im->raster);
    free_decode_state(lib, *im);
    destroy_write_image(lib, *im);
    im->head.self = nullptr;
    lib_delete(lib, im);
}

// The page owns its first image, its further images and its annotation tables, and all of them go
// with it. Any pointer to one of them is invalid afterwards.
void destroy_page(TfxLibrary* lib, Page* p) noexcept {
    if (!p) return;
    destroy_image(lib, p->first);
    for (Image* im : p->further) destroy_image(lib, im);
    p->further.clear();
    for (AnnotationTable* t : p->tables) lib_delete(lib, t);
    p->tables.clear();
    p->head.self = nullptr;
    lib_delete(lib, p);
}

// Extends the list of top-level directories until upto offsets are known, or to the end of the
// chain when upto is 0. It resumes from the last known offset, so with one directory known and
// upto = 3 it follows two links at most. Only the entry count and the link of a directory are
// read, not its tags.
TfxResult read_chain(TfxFileRec& f, std::uint32_t upto) {
    Stream& s = *f.stream;
    while (!f.chain_ended && (upto == 0 || f.directories.size() < upto)) {
        if (f.directories.empty()) {
            f.chain_ended = true;
            break;
        }
        if (!(f.access & 1)) return TFX_FAIL(TFX_CHAIN_UNKNOWN);
        const std::uint32_t last = f.directories.back();
        unsigned char two[2], four[4];
        if (TfxResult r = s.read_at(last, two, 2)) return r;
        if (TfxResult r = s.read_at(std::uint64_t(last) + 2 + 12u * s.u16(two), four, 4)) return r;
        const std::uint32_t next = s.u32(four);
        if (next == 0) {
            f.chain_ended = true;
            break;
        }
        // The page limit keeps the list within 16 bits, so the cast to page_count below loses
        // nothing. The set insertion fails for an offset already in the chain, which is a loop.
        if (f.directories.size() >= max_pages || !f.directory_set.insert(next).second)
            return TFX_FAIL(TFX_MALFORMED);
        f.directories.push_back(next);
    }
    // Only a walk of the whole chain gives the true count; a partial one leaves page_count alone.
    if (upto == 0) f.page_count = std::uint16_t(f.directories.size());
    return TFX_OK;
}

TfxResult page_offset(TfxFileRec& f, std::uint32_t index, std::uint32_t& offset) {
    offset = 0;
    if (!(f.state & file_counted)) return TFX_FAIL(TFX_WRONG_SEQUENCE);
    // This check also keeps index + 1 from wrapping to 0, which read_chain() would take as a
    // request for the whole chain.
    if (index >= max_pages) return TFX_FAIL(TFX_MISSING_DATA);
    if (TfxResult r = read_chain(f, index + 1)) return r;
    // A file without directories is no error: the result is TFX_OK with offset 0, for whatever
    // index below the limit.
    if (f.directories.empty()) return TFX_OK;
    if (index >= f.directories.size()) return TFX_FAIL(TFX_MISSING_DATA);
    offset = f.directories[index];
    return TFX_OK;
}

TfxResult doc_info(TfxFileRec& f) {
    if (f.state & file_counted) return TFX_OK;
    if (TfxResult r = read_chain(f, 1)) return r;
    // The flag has to be set before the first page is fetched, because page_offset() and
    // load_attached() answer TFX_WRONG_SEQUENCE without it.
    f.state |= file_counted | file_reading;
    Page* page = nullptr;
    TfxResult result = get_page(f, 0, page);
    if (!is_error(result) && !f.directories.empty() && (!page || !page->first))
        result = TFX_FAIL(TFX_MISSING_DATA);
    // The rest of the chain is walked even if the first page failed, so the page count is filled
    // in where possible. An error of the first page is reported ahead of one in the chain, and a
    // chain error ahead of a mere warning.
    const TfxResult rest = read_chain(f, 0);
    if (is_error(result)) return result;
    if (rest) return rest;
    return result;
}

}  // namespace convpipe::tfx

using namespace convpipe::tfx;

extern "C" {

// Opens a file through the caller's callbacks and checks the 8-byte header. No directory is read
// yet; only the first offset is noted for read_chain() to start from. The write callback may be
// null, the others may not. *out is cleared first and set only on success.
TfxResult tfxReadOpen(TfxLibrary* library, void* user, intptr_t, TfxReadFn read, TfxWriteFn write,
                      TfxSeekFn seek, TfxSeekEndFn seekEnd, TfxTellFn tell, TfxReadFile** out) {
    if (out) *out = nullptr;
    if (TfxResult r = check_head(library)) return r;
    if (!out || !read || !seek || !seekEnd || !tell) return TFX_FAIL(TFX_BAD_PARAMETER);
    return guard([&]() -> TfxResult {
        Stream* s = lib_new<Stream>(library);
        s->user = user;
        s->cb = TfxFileCallbacks{read, write, seek, seekEnd, tell};
        s->lib = library;
        TfxReadFile* f = nullptr;
        try {
            f = lib_new<TfxReadFile>(library, library);
        } catch (...) {
            // The file record does not exist yet at this point, so the stream has to be freed here
            // before the exception goes on to guard().
            lib_delete(library, s);
            throw;
        }
        f->stream = s;
        f->number = ++library->fileCounter;
        auto fail = [&](TfxResult r) {
            lib_delete(library, f);
            lib_delete(library, s);
            return r;
        };
        const std::int64_t length = seekEnd(user);
        if (length < 0) return fail(TFX_FAIL(TFX_SEEK_FAILED));
        // The length must be known before any directory is read, since raw() measures every
        // claimed size against it.
        s->length = std::uint64_t(length);
        if (seek(user, 0) != 0) return fail(TFX_FAIL(TFX_SEEK_FAILED));
        unsigned char order[2], version[2], first[4];
        // The version and first offset are kept as raw bytes, because they can be decoded only
        // after the order mark has set s->swap. A file beginning 49 49 2A 00 08 00 00 00 is
        // little-endian, has version 42 and its first directory at 8.
        if (TfxResult r = s->read(order, 2)) return fail(r);
        if (TfxResult r = s->read(version, 2)) return fail(r);
        if (TfxResult r = s->read(first, 4)) return fail(r);
        if (order[0] == 'I' && order[1] == 'I') s->swap = false;
        else if (order[0] == 'M' && order[1] == 'M') s->swap = true;
        else return fail(TFX_FAIL(TFX_NOT_TIFF));
        if (s->u16(version) != 42) return fail(TFX_FAIL(TFX_NOT_TIFF));
        f->state |= file_reading;
        f->access |= 1;
        f->generation = 7;
        f->second = 0;
        try {
            // An offset of 0 leaves the list empty, and such a file opens normally with a page
            // count of 0. The offset enters the set as well as the list, so that a chain leading
            // back to the first directory is noticed.
            if (const std::uint32_t ifd = s->u32(first); ifd != 0) {
                f->directories.push_back(ifd);
                f->directory_set.insert(ifd);
            }
        } catch (...) {
            // Either insertion may run out of memory. Nothing has been handed to the caller yet,
            // so file and stream are freed here before the exception moves on.
            fail(TFX_NO_MEMORY);
            throw;
        }
        *out = f;
        return TFX_OK;
    });
}

TfxResult tfxReadGetDocInfo(TfxReadFile* file, uint8_t* generation, uint8_t* second,
                            uint16_t* pageCount) {
    // The outputs are zeroed ahead of every check, so they hold 0 and not stale values whenever
    // the call fails.
    if (generation) *generation = 0;
    if (second) *second = 0;
    if (pageCount) *pageCount = 0;
    if (TfxResult r = check_head(file)) return r;
    if (!generation || !second || !pageCount) return TFX_FAIL(TFX_BAD_PARAMETER);
    return guard([&]() -> TfxResult {
        const TfxResult r = doc_info(*file);
        if (is_error(r)) return r;
        *generation = file->generation;
        *second = file->second;
        *pageCount = file->page_count;
        // r may still be a warning here; the outputs are valid in that case too. Since doc_info()
        // does its work only once, a second call returns TFX_OK without the warning.
        return r;
    });
}

}  // extern "C"
