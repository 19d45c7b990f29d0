// The writer of the TIFF and TIFF-FX library: its calls and states, and the bytes they put
// into the file. Exports tfxWriteOpen, tfxWriteAddPage, tfxWriteSetPageInfo,
// tfxWriteSetSubsampling, tfxWriteBeginImage, tfxWriteRawStrip, tfxWriteEndImage,
// tfxWriteEndPage, tfxWriteSetFileValue and tfxNotSupported; tfxClose runs its
// completion steps.
//
// Every block is appended at the file's end on a 4-byte boundary and never moves: a
// directory is reserved whole when its image begins, each entry is written into its slot,
// and whatever is known only later (strip offsets and counts, links to later directories,
// JPEG tables, page counts) is rewritten in place through the file position remembered
// when the entry was written. A directory that must gain an entry after it was written is
// written anew at close and every reference to the old one is moved to it.
#include <algorithm>
#include <cstring>

#include "core/byteorder.h"
#include "pixr.h"
#include "tfx_write.h"

namespace convpipe::tfx {

using imgforge::store_le16;
using imgforge::store_le32;

// Writes at the stream's current position, so the caller must have placed it first. A count of
// zero succeeds without reaching the callback, and a callback that takes fewer bytes than asked
// counts as a failure.
TfxResult put(Stream& s, const void* data, std::size_t count) {
    if (count == 0) return TFX_OK;
    if (s.cb.write(s.user, data, count) != count) return TFX_FAIL(TFX_SHORT_WRITE);
    return TFX_OK;
}

// Leaves the stream just behind the bytes written, not at the file's end. An append that follows a
// patch therefore has to go through append_at again.
TfxResult put_at(Stream& s, std::uint64_t at, const void* data, std::size_t count) {
    if (TfxResult r = s.seek(at)) return r;
    return put(s, data, count);
}

TfxResult put_u32_at(Stream& s, std::uint64_t at, std::uint32_t v) {
    unsigned char b[4];
    store_le32(b, v);
    return put_at(s, at, b, 4);
}

// Finds the aligned end and writes the padding, but reserves nothing: the place is taken only once
// the caller has put its bytes there, so the put must come before any other append. When no
// padding is needed there is no further seek, and the caller's put relies on seekEnd having left
// the stream at the end.
TfxResult append_at(Stream& s, std::uint64_t size, std::uint32_t& at) {
    const std::int64_t end = s.cb.seekEnd(s.user);
    if (end < 0) return TFX_FAIL(TFX_TELL_FAILED);
    // The outer remainder turns a padding of 4 into 0. An end at 13 gives 3 zero bytes and a start
    // at 16; an end at 16 stays as it is.
    const std::uint64_t pad = (4 - std::uint64_t(end) % 4) % 4;
    const std::uint64_t start = std::uint64_t(end) + pad;
    // Classic TIFF offsets are 32 bits: a block past 4 GiB could not be referred to.
    if (start > UINT32_MAX || size > std::uint64_t(UINT32_MAX) + 1 - start) return TFX_FAIL(TFX_SHORT_WRITE);
    if (pad) {
        static const unsigned char zeros[3] = {0, 0, 0};
        if (TfxResult r = s.seek(std::uint64_t(end))) return r;
        if (TfxResult r = put(s, zeros, std::size_t(pad))) return r;
    }
    at = std::uint32_t(start);
    return TFX_OK;
}

// Gives the samples per pixel and the bits per sample of an image type: type 7 is three samples of
// 8 bits, type 4 one sample of 4 bits. An unknown type gives zeros, which tfxWriteBeginImage
// avoids by accepting only types 1 to 10.
SampleLayout sample_layout(std::uint32_t type) {
    switch (type) {
    case 1: return {1, 1};
    case 2: case 4: return {1, 4};
    case 3: case 5: return {1, 8};
    case 6: return {3, 4};
    case 7: return {3, 8};
    case 8: return {4, 1};
    case 9: return {4, 4};
    case 10: return {4, 8};
    default: return {};
    }
}

namespace {

// Bytes per element, indexed by the TIFF field type number. write_entry multiplies it by the
// count, so a new field type needs its size here as well as its name below.
constexpr std::uint32_t type_size[14] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4};
enum FieldType : std::uint16_t {
    t_byte = 1, t_ascii = 2, t_short = 3, t_long = 4, t_rational = 5, t_undefined = 7,
    t_srational = 10, t_ifd = 13
};

// Dereferences without a test, so it is for images that have write state. The exported calls
// establish that through check_write_image, while code that walks over other images tests their w
// itself.
WriteImage& wr(Image& im) { return *im.w; }
const WriteImage& wr(const Image& im) { return *im.w; }
TfxFileRec& file_of_image(Image& im) { return *im.page->file; }
Stream& stream_of(Image& im) { return *im.page->file->stream; }
TfxLibrary* lib_of_image(const Image& im) { return im.page->file->stream->lib; }
std::uint8_t class_of(const Image& im) { return im.page->file->file_class; }

// One entry as it will be written; bytes hold the value in file order.
struct Entry {
    explicit Entry(TfxLibrary* lib) : bytes(LibAlloc<std::uint8_t>(lib)) {}
    std::uint16_t tag = 0, type = 0;
    // Counts elements of the field type, not bytes. Whoever fills bytes must keep the two in step,
    // because write_entry refuses an entry whose count times type size differs from the bytes
    // held.
    std::uint32_t count = 0;
    Vec<std::uint8_t> bytes;
    bool global = false;  // tag 400: the global parameters directory goes in here
};

// Collects a directory's entries before any of them is written, so that the number of slots is
// known when the directory is reserved. Nothing sorts the list: TIFF wants ascending tags, and the
// order of the add calls has to supply that.
class EntryList {
public:
    explicit EntryList(TfxLibrary* lib) : lib_(lib), list_(LibAlloc<Entry>(lib)) {}
    // The returned reference is good only until the next add, since growing the list can move its
    // elements.
    Entry& add(std::uint16_t tag, std::uint16_t type) {
        list_.emplace_back(lib_);
        list_.back().tag = tag;
        list_.back().type = type;
        return list_.back();
    }
    // Each value is cut to its low 16 bits, so a value that may pass 65535 belongs in longs
    // instead.
    void shorts(std::uint16_t tag, std::initializer_list<std::uint32_t> v) {
        Entry& e = add(tag, t_short);
        for (std::uint32_t x : v) push16(e, x);
        e.count = std::uint32_t(v.size());
    }
    void longs(std::uint16_t tag, std::initializer_list<std::uint32_t> v, std::uint16_t type = t_long) {
        Entry& e = add(tag, type);
        for (std::uint32_t x : v) push32(e, x);
        e.count = std::uint32_t(v.size());
    }
    void rational(std::uint16_t tag, std::uint32_t num, std::uint32_t den) {
        Entry& e = add(tag, t_rational);
        push32(e, num);
        push32(e, den);
        e.count = 1;
    }
    // The limit counts the characters copied; a NUL that has to be added comes on top of it. An
    // empty text becomes a single NUL with a count of 1.
    void text(std::uint16_t tag, const Vec<char>& s, std::size_t limit = SIZE_MAX) {
        Entry& e = add(tag, t_ascii);
        const std::size_t n = std::min(s.size(), limit);
        for (std::size_t i = 0; i < n; ++i) e.bytes.push_back(std::uint8_t(s[i]));
        // The count includes the NUL, which is added when the text lacks one.
        if (e.bytes.empty() || e.bytes.back() != 0) e.bytes.push_back(0);
        e.count = std::uint32_t(e.bytes.size());
    }
    // Low byte first, whatever the host's byte order, to match the little-endian header that
    // tfxWriteOpen puts down.
    static void push16(Entry& e, std::uint32_t v) {
        e.bytes.push_back(std::uint8_t(v));
        e.bytes.push_back(std::uint8_t(v >> 8));
    }
    static void push32(Entry& e, std::uint32_t v) {
        for (int k = 0; k < 4; ++k) e.bytes.push_back(std::uint8_t(v >> (8 * k)));
    }
    Vec<Entry>& entries() { return list_; }

private:
    TfxLibrary* lib_;
    Vec<Entry> list_;
};

// Returns null when the directory has no such entry. The pointer goes into the vector itself, so
// it must not be kept across a write_entry that may add to the same list.
ValuePos* find_pos(Vec<ValuePos>& list, std::uint16_t tag) {
    for (ValuePos& p : list)
        if (p.tag == tag) return &p;
    return nullptr;
}

// Where element k of an entry's value lies (elements of size bytes).
std::uint32_t element_pos(const ValuePos& p, std::uint32_t k, std::uint32_t size) {
    // A data position of 0 means that the value sits in the entry's own 4-byte field. Zero can
    // serve as that mark because the file header occupies the first 8 bytes and no appended value
    // can lie there.
    return (p.data ? p.data : p.field) + k * size;
}

// Writes one entry into slot of the directory at dir and remembers where its value lies.
TfxResult write_entry(Stream& s, std::uint32_t dir, std::uint32_t slots, std::uint32_t slot, Entry& e,
                      std::uint32_t global_value, Vec<ValuePos>& pos) {
    // The next link follows the last reserved slot directly, so an entry beyond the reservation
    // would overwrite it and whatever was appended behind the directory.
    if (slot >= slots) return TFX_FAIL(TFX_MISSING_DATA);
    // The offset of the global parameters directory is not known when the entries are collected,
    // so the placeholder is exchanged here.
    if (e.global) {
        e.bytes.clear();
        EntryList::push32(e, global_value);
    }
    // Computed in 64 bits, so a large count cannot wrap round and agree with the byte length by
    // accident. The check runs before anything of this entry reaches the file.
    const std::uint64_t size = std::uint64_t(e.count) * type_size[e.type];
    if (size != e.bytes.size()) return TFX_FAIL(TFX_MISSING_DATA);
    // A directory is a 2-byte count followed by 12-byte entries: slot 3 of a directory at 8 starts
    // at 8 + 2 + 36 = 46.
    const std::uint32_t entry_at = dir + 2 + 12 * slot;
    unsigned char raw[12] = {};
    store_le16(raw, e.tag);
    store_le16(raw + 2, e.type);
    store_le32(raw + 4, e.count);
    ValuePos vp;
    vp.tag = e.tag;
    vp.count = e.count;
    // The position of the entry's value field. The code that patches entries later finds the
    // entry's count 4 bytes before it, so field - 4 is a count position throughout.
    vp.field = entry_at + 8;
    // Values of up to 4 bytes stand in the entry itself, left-aligned with zeros behind them. Two
    // SHORTs still fit, while three SHORTs, 6 bytes, go to the end of the file.
    if (size <= 4) {
        if (size) std::memcpy(raw + 8, e.bytes.data(), std::size_t(size));
    } else {
        // The value is appended first and the entry written afterwards with its offset. The append
        // leaves the stream at the end of the file, which is why the entry goes through put_at.
        std::uint32_t at = 0;
        if (TfxResult r = append_at(s, size, at)) return r;
        if (TfxResult r = put(s, e.bytes.data(), std::size_t(size))) return r;
        store_le32(raw + 8, at);
        vp.data = at;
    }
    if (TfxResult r = put_at(s, entry_at, raw, 12)) return r;
    // A tag written again replaces its record, so later patches reach the newest place.
    if (ValuePos* old = find_pos(pos, e.tag)) *old = vp;
    else pos.push_back(vp);
    return TFX_OK;
}

// Reserves a directory of n entries at the aligned end and writes its count.
TfxResult reserve_directory(Stream& s, std::uint32_t n, std::uint32_t& at) {
    // The size is 2 bytes of count, 12 for each entry and 4 for the link to the next directory: 20
    // entries take 246 bytes. The zeros are really written, so that values appended while the
    // entries are filled in land behind the directory, and the next link starts out as 0, the end
    // of a chain.
    if (TfxResult r = append_at(s, std::uint64_t(n) * 12 + 6, at)) return r;
    Vec<std::uint8_t> zeros(std::size_t(n) * 12 + 6, 0, LibAlloc<std::uint8_t>(s.lib));
    store_le16(zeros.data(), std::uint16_t(n));
    return put(s, zeros.data(), zeros.size());
}

// Several file classes share a profile value: 4 and 11 give 4, 6 and 12 give 6, 8 and 13 give 255.
// The other classes stand for themselves. write_global_directory stores the result in tag 402.
std::uint32_t fax_profile(std::uint8_t cls) {
    switch (cls) {
    case 4: case 11: return 4;
    case 6: case 12: return 6;
    case 8: case 13: return 255;
    default: return cls;
    }
}

// Every class but the plain ones names a TIFF-FX profile, whose FaxProfile lives in the
// global parameters directory.
bool has_global_directory(std::uint8_t cls) { return cls != 0 && cls != 14; }

// One bit for each family of codings. write_directory ORs the bit of every image it writes into
// coding_bits, which becomes the value of tag 403. Codings without a case of their own share bit
// 1.
std::uint32_t coding_bit(std::uint32_t compression) {
    switch (compression) {
    case 4: return 2;
    case 8: return 4;
    case 16: return 8;
    case 32: return 32;
    case 2048: case 4096: return 128;
    default: return 1;
    }
}

bool private_coding(std::uint32_t c) { return c == 128 || c == 256 || c == 2048 || c == 4096; }

// The Compression value of an image; 0 when the file cannot name it.
std::uint32_t compression_value(const Image& im) {
    // Codings 4 and 8 both become 3 and are told apart by the T4Options entry. JPEG is 6 in class
    // 14, which brings the entries 512 to 514 with it, and 7 elsewhere. Coding 0x10000 takes the
    // number stored with the image and gives 0 until one is set; tfxWriteBeginImage refuses an
    // image whose value is 0.
    const WriteImage& w = wr(im);
    switch (im.compression) {
    case 1: return 1;
    case 2: return 2;
    case 4: case 8: return 3;
    case 16: return 4;
    case 32: return class_of(im) == 14 ? 6 : 7;
    case 128: return 34667;
    case 256: return 34673;
    case 2048: case 4096: return 34715;
    case 0x80000: return 5;        // LZW and PackBits strips of plain files are copied as
    case 0x100000: return 32773;   // they stand, so they keep their TIFF 6.0 codes
    case 0x10000: return (w.set & set_compression) ? w.compression_value : 0;
    default: return 0;
    }
}

std::uint32_t resolution(const Image& im, std::uint32_t dpi) {
    // A centimetre unit stores dots per centimetre.
    if ((wr(im).set & set_resolution_unit) && wr(im).resolution_unit == 3) return std::uint32_t(dpi * 100ull / 254);
    return dpi;
}

std::uint32_t default_colour_count(std::uint32_t type) {
    if (type == 6 || type == 7) return 3;
    if (type >= 8 && type <= 10) return 4;
    return 1;
}

bool page_first(const Image& im) { return im.role == 1; }

// Builds the entry list from the image's current state, both when the image begins and when its
// directory is rewritten at close. Entries whose values come later are added with zeros or a count
// of 0, so that they own a slot to be patched. The add calls run in ascending tag order, and a new
// tag has to go in at its place. The closing flag affects only the page total in 297.
void collect_entries(Image& im, bool closing, EntryList& list) {
    WriteImage& w = wr(im);
    Page& page = *im.page;
    TfxFileRec& f = *page.file;
    const std::uint8_t cls = f.file_class;
    const SampleLayout sl = sample_layout(im.type);
    const bool layered = layered_class(cls);

    // The parts are separate bits and add up: the first image of a layered page gets 2 + 16 = 18,
    // an attached image in a layered class 16 + 32 = 48.
    list.longs(254, {(page_first(im) ? 2u : 0u) + (layered ? 16u : 0u) + (im.role == 4 ? 32u : 0u)});
    list.longs(256, {im.width});
    list.longs(257, {im.height});
    {
        Entry& e = list.add(258, t_short);
        // The depth is repeated for each sample, so type 7 stores 8, 8, 8. That makes 6 bytes, and
        // the value lies outside the entry.
        for (std::uint32_t i = 0; i < sl.spp; ++i) EntryList::push16(e, sl.bps);
        e.count = sl.spp;
    }
    list.shorts(259, {compression_value(im)});
    list.shorts(262, {photometric_of(im)});
    // Without a value of its own an image of class 1 is marked 2, because write_strip reverses the
    // bits of every byte it writes for that class.
    list.shorts(266, {(w.set & set_fill) ? w.fill_order : cls == 1 ? 2u : 1u});
    if (w.set & set_description) list.text(270, w.description);
    auto strip_array = [&](std::uint16_t tag, const Vec<std::uint32_t>& values) {
        Entry& e = list.add(tag, t_long);
        // With variable strips the number of strips is unknown when the image begins, so the entry
        // starts with count 0 and write_strip_tables fills it later. Once those tables exist, a
        // rewritten directory takes the full arrays from w.var; the values argument plays no part
        // in this layout.
        if (w.variable) {
            if (w.tables_written) {
                for (const VarStrip& v : w.var) EntryList::push32(e, tag == 273 ? v.offset : tag == 279 ? v.bytes : v.rows);
                e.count = std::uint32_t(w.var.size());
            }
            return;
        }
        for (std::uint32_t i = 0; i < w.strip_count; ++i) EntryList::push32(e, values[i]);
        e.count = w.strip_count;
    };
    strip_array(273, w.offsets);
    if (w.set & set_orientation) list.shorts(274, {w.orientation});
    if (sl.spp >= 2) list.shorts(277, {sl.spp});
    if (!w.variable) {
        // RowsPerStrip as SHORT, or LONG where SHORT would cut a page taller than 65535 rows.
        if (w.rows_written > 0xFFFF) list.longs(278, {w.rows_written});
        else list.shorts(278, {w.rows_written});
    }
    strip_array(279, w.counts);
    list.rational(282, resolution(im, im.xres), 1);
    list.rational(283, resolution(im, im.yres), 1);
    if ((w.set & set_planar) && w.planar != 1) list.shorts(284, {w.planar});
    // The position is a fraction of pixels over the resolution of the page's first image, not of
    // this one: x = 300 on a first image of 200 dpi is stored as 300/200, or 1.5. The fields are
    // unsigned, so a negative position becomes 0.
    if (!page_first(im) && page.first) {
        list.rational(286, std::uint32_t(std::max(im.x, 0)), page.first->xres);
        list.rational(287, std::uint32_t(std::max(im.y, 0)), page.first->yres);
    }
    const std::uint32_t comp = compression_value(im);
    // This entry separates the two codings that share Compression 3: coding 8 sets bit 0 for
    // two-dimensional coding, the other sets bit 2 for fill bits before the end-of-line codes.
    // Options stored with the image take precedence over both.
    if (comp == 3) list.longs(292, {(w.set & set_t4) ? w.t4 : im.compression == 8 ? 1u : 4u});
    if (comp == 4 && (w.set & set_t6)) list.longs(293, {w.t6});
    list.shorts(296, {(w.set & set_resolution_unit) ? w.resolution_unit : 2u});
    if (page_first(im)) {
        const std::uint32_t first = (w.set & set_page_number) ? w.page_number[0] : std::uint32_t(page.index);
        // While pages are still being written the total is unknown, and 0 is the TIFF way to say
        // so. complete_write_file puts in the final count.
        const std::uint32_t second = closing ? f.page_count : (w.set & set_page_number) ? w.page_number[1] : 0u;
        list.shorts(297, {first, second});
    }
    if (w.set & set_software) list.text(305, w.software);
    if (w.set & set_datetime) list.text(306, w.datetime, 20);
    if (w.set & set_host) list.text(316, w.host);
    // Coded rows of a copied page were differenced before coding: without the tag a
    // reader takes the differences for samples.
    if ((w.set & set_predictor) && w.predictor != 1) list.shorts(317, {w.predictor});
    // The stored map holds red, green and blue side by side in bytes, while the ColorMap tag wants
    // all reds, then all greens, then all blues in 16 bits. The factor 257 spreads a byte over the
    // full range: 255 becomes 65535 and 128 becomes 32896. Type 4 gives 3 * 16 = 48 values, type 5
    // gives 768.
    if (im.type == 4 || im.type == 5) {
        const std::uint32_t n = 1u << sl.bps;
        Entry& e = list.add(320, t_short);
        for (int c = 0; c < 3; ++c)
            for (std::uint32_t i = 0; i < n; ++i) EntryList::push16(e, im.colormap[3 * i + std::uint32_t(c)] * 257u);
        e.count = 3 * n;
    }
    // There is at least one slot, and slots without a directory yet hold 0. Reserving them now
    // lets set_sub_slot patch an offset in place instead of appending a longer array.
    if (page_first(im) && layered) {
        Entry& e = list.add(330, t_ifd);
        const std::uint32_t n = std::max<std::uint32_t>({w.sub_slots, 1, std::uint32_t(w.sub_ifds.size())});
        for (std::uint32_t i = 0; i < n; ++i) EntryList::push32(e, i < w.sub_ifds.size() ? w.sub_ifds[i] : 0);
        e.count = n;
    }
    if (w.set & set_printer) list.text(337, w.printer);
    // The tables are empty when the image begins, so the entry goes out with count 0 merely to own
    // a slot; separate_jpeg_tables completes it with the first strip. On a rewrite the real tables
    // are already here.
    if ((w.begin_flags & TFX_BEGIN_JPEG_TABLES) && (comp == 6 || comp == 7)) {
        Entry& e = list.add(347, t_undefined);
        for (std::uint8_t b : im.jpeg_tables) e.bytes.push_back(b);
        e.count = std::uint32_t(e.bytes.size());
    }
    if (w.global_writer) {
        Entry& e = list.add(400, t_ifd);
        e.count = 1;
        // The value pushed below is a placeholder of the right length; write_entry replaces it
        // with the offset of the global directory.
        e.global = true;
        EntryList::push32(e, 0);
    }
    if (w.set & set_decode) {
        // Each rational takes two of the stored 32-bit values, so type 7 needs 12 of them for its
        // 6 rationals. With fewer stored values the entry is left out rather than written partly
        // filled.
        const std::uint32_t n = im.type == 7 ? 6 : (im.type == 2 || im.type == 3) ? 2 : 0;
        if (n && w.decode.size() >= 2 * n) {
            Entry& e = list.add(433, t_srational);
            for (std::uint32_t i = 0; i < 2 * n; ++i) EntryList::push32(e, w.decode[i]);
            e.count = n;
        }
    }
    if ((w.set & set_default_colour) && (cls == 6 || cls == 7 || cls == 12 || cls == 13)) {
        Entry& e = list.add(434, t_short);
        const std::uint32_t n = default_colour_count(im.type);
        for (std::uint32_t i = 0; i < n; ++i) EntryList::push16(e, i < w.default_colour.size() ? w.default_colour[i] : 0);
        e.count = n;
    }
    // The offset and length repeat those of strip 0. They are 0 when the image begins, and
    // record_strip patches them when that strip arrives; on a rewrite the recorded numbers are
    // used at once.
    if (im.compression == 32 && cls == 14) {
        list.shorts(512, {1});
        const std::uint32_t off = w.strip_count && !w.variable ? w.offsets[0] : 0;
        const std::uint32_t len = w.strip_count && !w.variable ? w.counts[0] : 0;
        list.longs(513, {off});
        list.longs(514, {len});
    }
    if ((w.set & set_subsampling) && sl.bps > 1) list.shorts(530, {w.subsampling[0], w.subsampling[1]});
    if ((w.set & set_positioning) && sl.bps > 1) list.shorts(531, {w.positioning});
    if (w.variable) strip_array(559, w.offsets);
    if ((cls == 7 || cls == 8 || cls == 13) && private_coding(im.compression))
        list.longs(34690, {((w.set & set_flags34690) ? w.flags34690 : 0u) |
                           ((im.compression == 256 || im.compression == 4096) ? 4u : 0u) |
                           (im.layer % 2 ? 64u : 0u)});
    // An attached image gets this entry even without text, then with a count of 0. Unlike the
    // entries made by text, no NUL is added here.
    if ((w.set & set_text34693) || im.role == 4) {
        Entry& e = list.add(34693, t_ascii);
        for (char c : w.text34693) e.bytes.push_back(std::uint8_t(c));
        e.count = std::uint32_t(e.bytes.size());
    }
    // The entry exists as soon as an attachment is expected and holds 0 until link_directory
    // learns where the attached directory lies.
    if (w.has_attached) list.longs(34694, {w.attached_ref});
    if ((w.set & set_layer_colour) && (cls == 8 || cls == 13)) {
        Entry& e = list.add(34700, t_byte);
        const std::uint32_t n = default_colour_count(im.type);
        for (std::uint32_t i = 0; i < n; ++i) e.bytes.push_back(std::uint8_t(i < w.layer_colour.size() ? w.layer_colour[i] : 0));
        e.count = n;
    }
    if (page_first(im) && (w.set & set_annotation_mark)) list.longs(34730, {page.annotation_dir});
    // The sequence counts from 0 in memory and from 1 in the file. The pair takes 8 bytes, so it
    // is stored outside the entry.
    if ((im.role == 1 || im.role == 2) && layered) list.longs(34732, {im.layer, im.sequence + 1});
}

// Writes the global parameters directory at the aligned end.
TfxResult write_global_directory(TfxFileRec& f, Stream& s) {
    // Runs in the middle of writing an image's directory, when the entry 400 is reached. That is
    // possible because the image's directory is already reserved in full, so this one can be
    // appended behind it. The entry positions are kept in global_pos for patches after this point.
    WriteFile& wf = *f.w;
    const std::uint8_t cls = f.file_class;
    TfxLibrary* lib = s.lib;
    EntryList list(lib);
    if (cls == 1 || cls == 2 || cls == 6 || cls == 8 || cls == 10 || cls == 12 || cls == 13) {
        Image* first = f.pages.empty() ? nullptr : f.pages.front()->first;
        const bool set = first && first->w && (first->w->set & set_profile_type);
        list.longs(401, {set ? first->w->profile_type : 0u});
    }
    {
        Entry& e = list.add(402, t_byte);
        e.bytes.push_back(std::uint8_t(fax_profile(cls)));
        e.count = 1;
    }
    if (cls == 4 || cls == 6) {
        // The image being written has not yet added its own coding bit, since write_directory does
        // that after its entries. The value written is therefore remembered, and
        // complete_write_file patches the entry if more bits have come in by then.
        list.longs(403, {wf.coding_bits});
        wf.coding_written = wf.coding_bits;
        wf.coding_has_value = true;
    }
    if (cls == 4 || cls == 5) {
        Entry& e = list.add(404, t_byte);
        for (int b : {1, 9, 9, cls == 4 ? 2 : 7}) e.bytes.push_back(std::uint8_t(b));
        e.count = 4;
    }
    if (layered_class(cls)) {
        Image* first = f.pages.empty() ? nullptr : f.pages.front()->first;
        std::uint32_t mode = (wf.coding_bits & 7) ? 3 : 2;
        if (first && first->w && (first->w->set & set_mode_number)) mode = first->w->mode_number;
        Entry& e = list.add(405, t_byte);
        e.bytes.push_back(std::uint8_t(mode));
        e.count = 1;
    }
    if (cls == 7 || cls == 8 || cls == 13) {
        list.longs(34687, {cls == 7 ? 12u : 20u});
        if (wf.value34688 == 0) wf.value34688 = cls == 7 ? 1600 : 1952;
        list.longs(34688, {wf.value34688});
        list.longs(34689, {wf.shared_tables.empty() ? 0u : wf.shared_tables.front()});
    }
    // The entry holds the value plus one, as tfxWriteSetFileValue also writes it. It gets a slot
    // only if the value was set before this directory is written.
    if (f.state & file_tag34734) list.longs(34734, {wf.file_value + 1});
    Vec<Entry>& entries = list.entries();
    const std::uint32_t n = std::uint32_t(entries.size());
    std::uint32_t at = 0;
    if (TfxResult r = reserve_directory(s, n, at)) return r;
    wf.global_offset = at;
    wf.global_count = std::uint16_t(n);
    wf.global_pos.clear();
    for (std::uint32_t i = 0; i < n; ++i)
        if (TfxResult r = write_entry(s, at, n, i, entries[i], 0, wf.global_pos)) return r;
    // Set only after every entry has been written. From then on write_directory reuses
    // global_offset instead of writing a second global directory.
    f.state |= file_global_dir;
    return TFX_OK;
}

// The signed 64-bit index lets callers ask for the page before the first or behind the last and
// get null for it.
Page* page_at(TfxFileRec& f, std::int64_t index) {
    if (index < 0 || std::uint64_t(index) >= f.pages.size()) return nullptr;
    return f.pages[std::size_t(index)];
}

std::uint32_t next_field(const Image& im) { return im.ifd_offset + 2 + 12 * wr(im).slots; }

// The link is always kept in memory, but patched into the file only when the directory is there.
// For an unwritten image write_directory stores the remembered link later.
TfxResult set_next(Image& im, std::uint32_t v) {
    WriteImage& w = wr(im);
    w.next_ifd = v;
    if (!w.written) return TFX_OK;
    return put_u32_at(stream_of(im), next_field(im), v);
}

// Writes an image's directory: reserved on first use, anew when the reservation was
// dropped for a rewrite.
TfxResult write_directory(Image& im, bool closing) {
    // Puts the directory into the file in three steps: collect the entries, reserve room for all
    // of them, then write each one into its slot while larger values are appended behind. Nothing
    // refers to the new directory until link_directory or move_references runs.
    WriteImage& w = wr(im);
    TfxFileRec& f = file_of_image(im);
    Stream& s = *f.stream;
    TfxLibrary* lib = s.lib;
    EntryList list(lib);
    collect_entries(im, closing, list);
    Vec<Entry>& entries = list.entries();
    const std::uint32_t n = std::uint32_t(entries.size());
    if (w.slots == 0) {
        std::uint32_t at = 0;
        if (TfxResult r = reserve_directory(s, n, at)) return r;
        im.ifd_offset = at;
        w.slots = n;
    } else {
        unsigned char two[2];
        store_le16(two, std::uint16_t(n));
        if (TfxResult r = put_at(s, im.ifd_offset, two, 2)) return r;
    }
    w.written = true;
    // The remembered positions belong to the previous copy of the directory; keeping any of them
    // would send later patches into a copy that is no longer referred to.
    w.pos.clear();
    w.had_global = false;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t global_value = 0;
        if (entries[i].global) {
            if (!(f.state & file_global_dir))
                if (TfxResult r = write_global_directory(f, s)) return r;
            global_value = f.w->global_offset;
            w.had_global = true;
        }
        if (TfxResult r = write_entry(s, im.ifd_offset, w.slots, i, entries[i], global_value, w.pos)) return r;
    }
    // A page inserted before one already written has to lead on to it. With A and C written and B
    // inserted between them, B takes C's offset here, and link_directory then turns A's link to B.
    // Without this step C and the pages behind it would drop out of the chain.
    if (page_first(im) && w.next_ifd == 0)
        if (Page* following = page_at(f, std::int64_t(im.page->index) + 1))
            if (following->first && following->first->w && following->first->w->written)
                w.next_ifd = following->first->ifd_offset;
    if (TfxResult r = put_u32_at(s, next_field(im), w.next_ifd)) return r;
    f.w->coding_bits |= coding_bit(im.compression);
    return TFX_OK;
}

// A first image's SubIFDs slot takes offset; an array too short for the slot is grown to
// want slots and appended anew, its entry's count and offset rewritten.
TfxResult set_sub_slot(Image& first, std::uint32_t slot, std::uint32_t offset, std::uint32_t want = 0) {
    WriteImage& w = wr(first);
    // The array is never smaller than the slot demands: slot 2 with want 4 gives four slots, slot
    // 3 without a want also four.
    const std::size_t need = std::max<std::size_t>(slot + 1, want);
    if (w.sub_ifds.size() < need) w.sub_ifds.resize(need, 0);
    w.sub_ifds[slot] = offset;
    // For an unwritten first image the array in memory is enough, because collect_entries copies
    // it into the directory.
    if (!w.written) return TFX_OK;
    Stream& s = stream_of(first);
    ValuePos* p = find_pos(w.pos, 330);
    if (!p) return TFX_FAIL(TFX_MISSING_DATA);
    if (slot < p->count) return put_u32_at(s, element_pos(*p, slot, 4), offset);
    // Reaching this point means that at least two slots are needed, as the entry was written with
    // one or more. The array is then 8 bytes or longer and can never stand in the entry, so the
    // field takes an offset in every case. The old array stays behind in the file unused.
    const std::uint32_t n = std::uint32_t(w.sub_ifds.size());
    std::uint32_t at = 0;
    if (TfxResult r = append_at(s, std::uint64_t(n) * 4, at)) return r;
    Vec<std::uint8_t> bytes(std::size_t(n) * 4, 0, LibAlloc<std::uint8_t>(s.lib));
    for (std::uint32_t i = 0; i < n; ++i) store_le32(bytes.data() + 4 * i, w.sub_ifds[i]);
    if (TfxResult r = put(s, bytes.data(), bytes.size())) return r;
    if (TfxResult r = put_u32_at(s, p->field - 4, n)) return r;
    if (TfxResult r = put_u32_at(s, p->field, at)) return r;
    p->count = n;
    p->data = at;
    return TFX_OK;
}

// Links a directory just written into the file: pages into the top chain, layer images into
// their layer's chain or the first image's SubIFDs, attached images into their parent.
TfxResult link_directory(Image& im) {
    // Expects the directory to be in the file already, since its offset is what gets stored in the
    // referring place.
    Page& page = *im.page;
    TfxFileRec& f = *page.file;
    Stream& s = *f.stream;
    if (im.role == 1) {
        // Bytes 4 to 7 of the header hold the offset of the first directory; tfxWriteOpen leaves
        // them 0 until page 0 is written.
        if (page.index == 0) return put_u32_at(s, 4, im.ifd_offset);
        Page* before = page_at(f, page.index - 1);
        if (!before || !before->first || !before->first->w || !before->first->w->written)
            return TFX_FAIL(TFX_WRONG_SEQUENCE);
        // Overwrites the link the earlier page had. Nothing is lost by that, because
        // write_directory has already copied the way to a following page into the new directory.
        return set_next(*before->first, im.ifd_offset);
    }
    // Looks for the end of the layer's chain: the written image of the same layer with no
    // successor and the highest sequence. If there is none, this image starts the chain and its
    // offset goes into the first image's SubIFDs.
    if (im.role == 2) {
        Image* last = nullptr;
        for (Image* o : page.further)
            if (o != &im && o->layer == im.layer && o->w && o->w->written && o->w->next_ifd == 0 &&
                (!last || o->sequence > last->sequence))
                last = o;
        if (last) return set_next(*last, im.ifd_offset);
        if (!page.first || !page.first->w) return TFX_FAIL(TFX_MISSING_DATA);
        // Layers 1 and 2 map to slot 0, layer 3 to slot 1 and layer 4 to slot 2.
        const std::uint32_t slot = im.layer <= 2 ? 0 : im.layer - 2;
        WriteImage& fw = wr(*page.first);
        if (!fw.written && slot < fw.sub_ifds.size() && fw.sub_ifds[slot] != 0) {
            // The first image is still unwritten: chain behind the layer's last directory.
            Image* tail = nullptr;
            for (Image* o : page.further)
                if (o != &im && o->w && o->ifd_offset == fw.sub_ifds[slot]) tail = o;
            // Follows the next links from the directory in the slot to the last one. The step
            // count is bounded by the number of further images, so links that form a ring cannot
            // keep the loop running.
            for (std::size_t guard_steps = 0; tail && guard_steps < page.further.size(); ++guard_steps) {
                Image* after = nullptr;
                for (Image* o : page.further)
                    if (o != &im && o->w && tail->w->next_ifd != 0 && o->ifd_offset == tail->w->next_ifd) after = o;
                if (!after) break;
                tail = after;
            }
            if (tail) return set_next(*tail, im.ifd_offset);
        }
        // Grown to the layer number rounded down to even, the slots a layered page expects.
        return set_sub_slot(*page.first, slot, im.ifd_offset, im.layer / 2 * 2);
    }
    if (im.role == 4) {
        Image* parent = wr(im).parent;
        if (!parent || !parent->w) return TFX_FAIL(TFX_MISSING_DATA);
        WriteImage& pw = wr(*parent);
        // The first attached image is referred to by the parent's entry 34694, later ones hang
        // behind it through their next links. An unwritten parent just remembers the offset, and
        // collect_entries writes it.
        if (pw.attached_ref == 0) {
            pw.attached_ref = im.ifd_offset;
            if (pw.written)
                if (ValuePos* p = find_pos(pw.pos, 34694)) return put_u32_at(s, p->field, im.ifd_offset);
            return TFX_OK;
        }
        for (Image* a : parent->attached)
            if (a != &im && a->w && a->w->written && a->w->next_ifd == 0) return set_next(*a, im.ifd_offset);
    }
    return TFX_OK;
}

// Every reference to directory old moves to new (a rewritten directory): 12 when none.
TfxResult move_references(TfxFileRec& f, std::uint32_t old_offset, std::uint32_t new_offset) {
    Stream& s = *f.stream;
    bool found = false;
    // The image already carries its new offset when this runs, so page 0's directory is recognised
    // by new_offset rather than by the old one.
    if (!f.pages.empty() && f.pages.front()->first && f.pages.front()->first->ifd_offset == new_offset) {
        if (TfxResult r = put_u32_at(s, 4, new_offset)) return r;
        found = true;
    }
    // Tests the three kinds of reference a directory can hold: its next link, its SubIFDs slots
    // and its attached image. Unwritten images are passed over because they have nothing in the
    // file to patch. Empty references are 0 and cannot match, as no directory lies at offset 0.
    auto visit = [&](Image* im) -> TfxResult {
        if (!im || !im->w || !im->w->written) return TFX_OK;
        WriteImage& w = *im->w;
        if (w.next_ifd == old_offset) {
            if (TfxResult r = set_next(*im, new_offset)) return r;
            found = true;
        }
        for (std::uint32_t k = 0; k < w.sub_ifds.size(); ++k)
            if (w.sub_ifds[k] == old_offset) {
                if (TfxResult r = set_sub_slot(*im, k, new_offset)) return r;
                found = true;
            }
        if (w.attached_ref == old_offset) {
            w.attached_ref = new_offset;
            if (ValuePos* p = find_pos(w.pos, 34694))
                if (TfxResult r = put_u32_at(s, p->field, new_offset)) return r;
            found = true;
        }
        return TFX_OK;
    };
    for (Page* p : f.pages) {
        if (TfxResult r = visit(p->first)) return r;
        if (p->first)
            for (Image* a : p->first->attached)
                if (TfxResult r = visit(a)) return r;
        for (Image* im : p->further) {
            if (TfxResult r = visit(im)) return r;
            for (Image* a : im->attached)
                if (TfxResult r = visit(a)) return r;
        }
    }
    // A directory that nothing referred to would be unreachable at its new place, so finding no
    // reference is an error.
    return found ? TFX_OK : TFX_FAIL(TFX_MISSING_DATA);
}

// Setting slots to 0 makes write_directory reserve a new directory that may have more entries than
// the old one. Links and strip positions live in the write state and carry over. References move
// only after the new copy is complete, so a failure while writing leaves them on the old one.
TfxResult rewrite_directory(Image& im) {
    WriteImage& w = wr(im);
    const std::uint32_t old_offset = im.ifd_offset;
    w.slots = 0;
    if (TfxResult r = write_directory(im, true)) return r;
    w.rewrite = false;
    return move_references(file_of_image(im), old_offset, im.ifd_offset);
}

// Strip tables of the variable layout: one value in the entry, more appended.
TfxResult write_strip_tables(Image& im) {
    // Runs once per image: from record_strip when the rows reach the height, or from
    // tfxWriteEndImage when the strips stop short of it.
    WriteImage& w = wr(im);
    if (!w.variable || w.tables_written) return TFX_OK;
    Stream& s = stream_of(im);
    const std::uint32_t n = std::uint32_t(w.var.size());
    for (std::uint16_t tag : {std::uint16_t(273), std::uint16_t(279), std::uint16_t(559)}) {
        ValuePos* p = find_pos(w.pos, tag);
        if (!p) return TFX_FAIL(TFX_MISSING_DATA);
        auto value = [&](const VarStrip& v) { return tag == 273 ? v.offset : tag == 279 ? v.bytes : v.rows; };
        // A single strip's value stands in the entry itself. Three strips need 12 bytes for each
        // of the three tags, so each array is appended and the field takes its offset.
        std::uint32_t field_value = n ? value(w.var[0]) : 0;
        if (n > 1) {
            Vec<std::uint8_t> bytes(std::size_t(n) * 4, 0, LibAlloc<std::uint8_t>(s.lib));
            for (std::uint32_t i = 0; i < n; ++i) store_le32(bytes.data() + 4 * i, value(w.var[i]));
            std::uint32_t at = 0;
            if (TfxResult r = append_at(s, bytes.size(), at)) return r;
            if (TfxResult r = put(s, bytes.data(), bytes.size())) return r;
            field_value = at;
            p->data = at;
        }
        if (TfxResult r = put_u32_at(s, p->field - 4, n)) return r;
        if (TfxResult r = put_u32_at(s, p->field, field_value)) return r;
        p->count = n;
    }
    w.tables_written = true;
    return TFX_OK;
}

// Takes the DQT and DHT segments out of a JPEG strip (ITU-T T.81 B.2.4): the first strip's
// become the image's JPEGTables; the strip keeps the rest up to and with its scan.
TfxResult separate_jpeg_tables(Image& im, const std::uint8_t* data, std::uint32_t bytes,
                               Vec<std::uint8_t>& strip) {
    TfxLibrary* lib = lib_of_image(im);
    Vec<std::uint8_t> tables{LibAlloc<std::uint8_t>(lib)};
    strip.clear();
    // The strip must open with the start-of-image marker, which stays in the strip.
    if (bytes < 2 || data[0] != 0xFF || data[1] != 0xD8) return TFX_FAIL(TFX_MALFORMED);
    strip.insert(strip.end(), data, data + 2);
    std::uint32_t at = 2;
    while (true) {
        // The loop is left normally only at a start-of-scan marker. A strip that ends before one,
        // or has a byte other than 0xFF where a marker must begin, is malformed.
        if (at + 2 > bytes || data[at] != 0xFF) return TFX_FAIL(TFX_MALFORMED);
        const std::uint8_t marker = data[at + 1];
        // These markers stand alone without a length field; reading one would take the following
        // marker for a length.
        if (marker == 0x01 || marker == 0xD8 || marker == 0xD9) {
            strip.insert(strip.end(), data + at, data + at + 2);
            at += 2;
            continue;
        }
        if (at + 4 > bytes) return TFX_FAIL(TFX_MALFORMED);
        // The length is stored high byte first and counts its own two bytes but not the marker. A
        // table segment with length 67 thus covers 69 bytes, marker included.
        const std::uint32_t len = std::uint32_t(data[at + 2]) << 8 | data[at + 3];
        // The test above ensures that at + 4 does not pass the end, so the subtraction cannot go
        // below zero.
        if (len < 2 || len > bytes - at - 2) return TFX_FAIL(TFX_MALFORMED);
        const std::uint8_t* seg = data + at;
        if (marker == 0xDB || marker == 0xC4) tables.insert(tables.end(), seg, seg + 2 + len);
        else if (marker == 0xDA) break;
        else strip.insert(strip.end(), seg, seg + 2 + len);
        at += 2 + len;
    }
    // From the scan header on everything is copied unread, since coded data has no segment lengths
    // to step over.
    strip.insert(strip.end(), data + at, data + bytes);
    // Later strips lose their tables as well but do not add to the stored ones, so all strips of
    // an image must have been coded with the tables of the first.
    if (!im.jpeg_tables.empty()) return TFX_OK;
    // JPEGTables has to be a JPEG stream of its own, so the tables go between a start and an end
    // marker. A strip without any tables gives just these 4 bytes, which fit into the entry.
    im.jpeg_tables.push_back(0xFF);
    im.jpeg_tables.push_back(0xD8);
    im.jpeg_tables.insert(im.jpeg_tables.end(), tables.begin(), tables.end());
    im.jpeg_tables.push_back(0xFF);
    im.jpeg_tables.push_back(0xD9);
    WriteImage& w = wr(im);
    ValuePos* p = find_pos(w.pos, 347);
    if (!p) return TFX_FAIL(TFX_MISSING_DATA);
    Stream& s = stream_of(im);
    const std::uint32_t n = std::uint32_t(im.jpeg_tables.size());
    unsigned char field[4] = {};
    if (n <= 4) {
        std::memcpy(field, im.jpeg_tables.data(), n);
    } else {
        std::uint32_t off = 0;
        if (TfxResult r = append_at(s, n, off)) return r;
        if (TfxResult r = put(s, im.jpeg_tables.data(), n)) return r;
        store_le32(field, off);
        p->data = off;
    }
    if (TfxResult r = put_u32_at(s, p->field - 4, n)) return r;
    p->count = n;
    return put_at(s, p->field, field, 4);
}

}  // namespace

TfxFitValues fit_values_of(const Image& im) {
    TfxFitValues v{};
    v.layer = im.layer;
    v.sequence = im.sequence;
    v.type = im.type;
    v.x = im.x;
    v.y = im.y;
    v.xRes = im.xres;
    v.yRes = im.yres;
    v.width = im.width;
    v.height = im.height;
    v.rowsPerStrip = im.rows_per_strip;
    // Hands out a pointer to the image's own map instead of a copy, so the values must not outlive
    // the image. Types other than 4 and 5 have no map to offer.
    v.colormap = (im.type == 4 || im.type == 5) ? im.colormap : nullptr;
    v.compression = im.compression;
    v.colourSpace = im.colour_space;
    return v;
}

// Rows per strip and the colour map are not taken over; tfxWriteSetPageInfo sets both itself, and
// tfxWriteBeginImage keeps the rows decided there.
void take_fit_values(Image& im, const TfxFitValues& v) {
    im.layer = v.layer;
    im.sequence = v.sequence;
    im.type = v.type;
    im.x = v.x;
    im.y = v.y;
    im.xres = v.xRes;
    im.yres = v.yRes;
    im.width = v.width;
    im.height = v.height;
    im.compression = v.compression;
    im.colour_space = v.colourSpace;
}

// A value stored with the image goes before everything derived. Type 7 looks at the colour space
// only when the rows are uncompressed or JPEG, with YCbCr (6) for a space not listed; under any
// other coding it is 2.
std::uint16_t photometric_of(const Image& im) {
    const WriteImage& w = wr(im);
    if (w.set & set_photometric) return w.photometric;
    const std::uint32_t cs = im.colour_space;
    switch (im.type) {
    case 4: case 5: return 3;
    case 1: case 8: return 0;
    case 7:
        if (im.compression == 1 || im.compression == 32) {
            switch (cs) {
            case TFX_CS_RGB: return 2;
            case TFX_CS_SEPARATED: return 5;
            case TFX_CS_CIELAB: return 8;
            case TFX_CS_ICCLAB: return 9;
            case TFX_CS_ITULAB: return 10;
            default: return 6;
            }
        }
        return 2;
    default:
        switch (cs) {
        case TFX_CS_CIELAB: return 8;
        case TFX_CS_ICCLAB: return 9;
        case TFX_CS_ITULAB: return 10;
        default: return 1;
        }
    }
}

TfxResult write_strip(Image& im, std::uint32_t first_row, std::uint32_t rows, const std::uint8_t* data,
                      std::uint32_t bytes) {
    // Prepares a strip in a fixed order: tables out first, then the bit reversal, then the append.
    // The byte count recorded is that of the prepared strip, which can be smaller than what the
    // caller passed.
    WriteImage& w = wr(im);
    TfxFileRec& f = file_of_image(im);
    Stream& s = *f.stream;
    TfxLibrary* lib = s.lib;
    Vec<std::uint8_t> work{LibAlloc<std::uint8_t>(lib)};
    if ((w.begin_flags & TFX_BEGIN_JPEG_TABLES) && im.compression == 32 && bytes) {
        if (TfxResult r = separate_jpeg_tables(im, data, bytes, work)) return r;
        data = work.data();
        bytes = std::uint32_t(work.size());
    }
    if (f.file_class == 1 && bytes) {
        // FillOrder 2 (TIFF 6.0, section 8): the least significant bit first.
        if (work.data() != data) work.assign(data, data + bytes);
        for (std::uint8_t& b : work) {
            // Swaps the halves of the byte, then pairs of bits, then single bits: 0x13 becomes
            // 0x31, then 0xC4, then 0xC8.
            std::uint8_t v = b;
            v = std::uint8_t((v & 0xF0) >> 4 | (v & 0x0F) << 4);
            v = std::uint8_t((v & 0xCC) >> 2 | (v & 0x33) << 2);
            b = std::uint8_t((v & 0xAA) >> 1 | (v & 0x55) << 1);
        }
        data = work.data();
    }
    // An empty strip appends nothing and is recorded with offset 0 and length 0.
    std::uint32_t at = 0;
    if (bytes) {
        if (TfxResult r = append_at(s, bytes, at)) return r;
        if (TfxResult r = put(s, data, bytes)) return r;
    }
    return record_strip(im, first_row, rows, at, bytes);
}

// True when write_strip would neither take out JPEG tables nor reverse bits. write_strip_from does
// neither, so it suits only images for which this holds, and a new conversion in write_strip needs
// its condition here too.
bool strip_written_as_given(const Image& im) {
    const WriteImage& w = *im.w;
    return !((w.begin_flags & TFX_BEGIN_JPEG_TABLES) && im.compression == 32) && im.page->file->file_class != 1;
}

TfxResult write_strip_from(Image& im, std::uint32_t first_row, std::uint32_t rows, Stream& from,
                           std::uint64_t offset, std::uint32_t bytes, std::uint8_t* block, std::uint32_t block_size) {
    // Copies a strip between files through the caller's block, so a strip of any size needs no
    // memory of its own: 10000 bytes with a block of 4096 go over as 4096, 4096 and 1808. The
    // destination is not positioned again between blocks, so from must be a different stream than
    // the image's own.
    Stream& s = *file_of_image(im).stream;
    std::uint32_t at = 0;
    if (bytes) {
        // A block of size 0 would never advance the loop.
        if (block_size == 0) return TFX_FAIL(TFX_BAD_PARAMETER);
        if (TfxResult r = append_at(s, bytes, at)) return r;
        for (std::uint32_t done = 0; done < bytes;) {
            const std::uint32_t n = std::min(block_size, bytes - done);
            if (TfxResult r = from.read_at(offset + done, block, n)) return r;
            if (TfxResult r = put(s, block, n)) return r;
            done += n;
        }
    }
    return record_strip(im, first_row, rows, at, bytes);
}

TfxResult record_strip(Image& im, std::uint32_t first_row, std::uint32_t rows, std::uint32_t at, std::uint32_t bytes) {
    WriteImage& w = wr(im);
    Stream& s = *file_of_image(im).stream;
    // Variable strips have no row number in the file, only their row counts in sequence. They must
    // therefore arrive from the top without gaps, each starting where the last one ended.
    if (w.variable) {
        // Zero rows stands for the whole height, which passes the next test only for the image's
        // first strip.
        if (rows == 0) rows = im.height;
        // The first comparison protects the subtraction in the second. With a height of 100 and 60
        // rows recorded, a strip of 50 rows is refused because only 40 are left.
        if (w.var_rows >= im.height || rows > im.height - w.var_rows) return TFX_FAIL(TFX_BAD_PARAMETER);
        if (first_row != w.var_rows) return TFX_FAIL(TFX_MISSING_DATA);
        w.var.push_back(VarStrip{at, bytes, rows});
        w.var_rows += rows;
        if (w.var_rows >= im.height) return write_strip_tables(im);
        return TFX_OK;
    }
    // RowsPerStrip went into the directory when the image began. A strip height changed since then
    // would give strip numbers that disagree with the file.
    if (im.rows_per_strip != w.rows_written || im.rows_per_strip == 0) return TFX_FAIL(TFX_MISSING_DATA);
    // The strip number follows from the first row, so fixed strips may arrive in any order: row 64
    // with 32 rows per strip is strip 2.
    const std::uint32_t number = first_row / im.rows_per_strip;
    if (number >= w.strip_count) return TFX_FAIL(TFX_BAD_PARAMETER);
    ValuePos* po = find_pos(w.pos, 273);
    ValuePos* pc = find_pos(w.pos, 279);
    if (!po || !pc) return TFX_FAIL(TFX_MISSING_DATA);
    if (TfxResult r = put_u32_at(s, element_pos(*po, number, 4), at)) return r;
    if (TfxResult r = put_u32_at(s, element_pos(*pc, number, 4), bytes)) return r;
    // The copies in memory follow the file, as a rewritten directory is filled from them.
    w.offsets[number] = at;
    w.counts[number] = bytes;
    if (number == 0 && compression_value(im) == 6) {
        ValuePos* p513 = find_pos(w.pos, 513);
        ValuePos* p514 = find_pos(w.pos, 514);
        if (!p513 || !p514) return TFX_FAIL(TFX_MISSING_DATA);
        if (TfxResult r = put_u32_at(s, p513->field, at)) return r;
        if (TfxResult r = put_u32_at(s, p514->field, bytes)) return r;
    }
    return TFX_OK;
}

// Clearing the pointer matters as much as freeing the state: a null w is what the checks in this
// library take as an image that is not being written.
void destroy_write_image(TfxLibrary* lib, Image& im) noexcept {
    lib_delete(lib, im.w);
    im.w = nullptr;
}

void destroy_write_file(TfxLibrary* lib, TfxFileRec& f) noexcept {
    lib_delete(lib, f.w);
    f.w = nullptr;
}

// The order of the steps counts. Rewriting comes before the patches, because it replaces the
// remembered entry positions, and a patch made earlier would go to a directory that is no longer
// referred to.
TfxResult complete_write_file(TfxFileRec& f) {
    if (!f.w) return TFX_OK;
    WriteFile& wf = *f.w;
    Stream& s = *f.stream;
    // The global parameters directory belongs to page 0's first image alone (pages can be
    // inserted before the one that wrote it).
    if (layered_class(f.file_class) && !f.pages.empty() && f.pages.front()->first) {
        Image* first = f.pages.front()->first;
        // This happens when a page was inserted before the one that was written first. The new
        // first page gets an entry 400 pointing at the existing global directory, and the former
        // owner loses its entry. Both change their number of entries, hence the rewrite instead of
        // a patch.
        if (first->w && first->w->written && !first->w->had_global) {
            first->w->global_writer = true;
            first->w->rewrite = true;
            for (std::size_t i = 1; i < f.pages.size(); ++i) {
                Image* o = f.pages[i]->first;
                if (o && o->w && o->w->had_global) {
                    o->w->global_writer = false;
                    o->w->rewrite = true;
                }
            }
        }
    }
    auto rewrite_if = [&](Image* im) -> TfxResult {
        if (im && im->w && im->w->written && im->w->rewrite) return rewrite_directory(*im);
        return TFX_OK;
    };
    for (Page* p : f.pages) {
        if (TfxResult r = rewrite_if(p->first)) return r;
        for (Image* im : p->further)
            if (TfxResult r = rewrite_if(im)) return r;
    }
    // Images written after the global directory may have used further codings; the entry has room
    // for the value, so it is patched in place.
    if (wf.coding_has_value && wf.coding_bits != wf.coding_written) {
        if (ValuePos* p = find_pos(wf.global_pos, 403)) {
            if (TfxResult r = put_u32_at(s, p->field, wf.coding_bits)) return r;
            wf.coding_written = wf.coding_bits;
        }
    }
    for (Page* p : f.pages) {
        Image* im = p->first;
        if (!im || !im->w || !im->w->written) continue;
        ValuePos* pn = find_pos(im->w->pos, 297);
        if (!pn) continue;
        // A page inserted before this one moved it; a copied page keeps its own number.
        unsigned char v[4];
        const bool set = im->w->set & set_page_number;
        // Two SHORTs fit into the entry, so both numbers go over in one write: the page with index
        // 2 in a file of 5 pages gets the bytes 2, 0, 5, 0.
        store_le16(v, std::uint16_t(set ? im->w->page_number[0] : std::uint32_t(p->index)));
        store_le16(v + 2, f.page_count);
        if (TfxResult r = put_at(s, pn->field, v, 4)) return r;
    }
    return TFX_OK;
}

}  // namespace convpipe::tfx

using namespace convpipe::tfx;

namespace {

TfxResult check_write_file(TfxReadFile* file) {
    if (TfxResult r = check_head(file)) return r;
    if (file->kind != Kind::file) return TFX_FAIL(TFX_BAD_PARAMETER);
    return TFX_OK;
}

// An image opened for reading has no write state and is refused here, which allows the callers to
// use w without a further test.
TfxResult check_write_image(TfxImage* image) {
    if (TfxResult r = check_head(image)) return r;
    if (image->kind != Kind::image || !image->w) return TFX_FAIL(TFX_BAD_PARAMETER);
    return TFX_OK;
}

TfxResult check_write_page(TfxPage* page) {
    if (TfxResult r = check_head(page)) return r;
    if (page->kind != Kind::page || !page->file->w) return TFX_FAIL(TFX_BAD_PARAMETER);
    return TFX_OK;
}

// Keeps each page's index equal to its place in the list. page_at, link_directory and the page
// numbers written at close depend on that after an insertion.
void renumber(TfxFileRec& f) {
    for (std::size_t i = 0; i < f.pages.size(); ++i) f.pages[i]->index = std::int32_t(i);
}

}  // namespace

extern "C" {

TfxResult tfxWriteOpen(TfxLibrary* library, void* user, uint8_t, uint8_t fileClass, TfxReadFn read,
                       TfxWriteFn write, TfxSeekFn seek, TfxSeekEndFn seekEnd, TfxTellFn tell,
                       TfxWriteFile** out) {
    if (out) *out = nullptr;
    if (TfxResult r = check_head(library)) return r;
    if (!out || !read || !write || !seek || !seekEnd || !tell) return TFX_FAIL(TFX_BAD_PARAMETER);
    if (fileClass > 14 || fileClass == 9 || fileClass == 10) return TFX_FAIL(TFX_BAD_PARAMETER);
    return guard([&]() -> TfxResult {
        TfxFileRec* f = lib_new<TfxFileRec>(library, library);
        Stream* s = nullptr;
        try {
            // Until the stream is attached to the file record, both have to be freed separately
            // when an allocation fails; s is still null if its own allocation was the one that
            // threw.
            s = lib_new<Stream>(library);
            f->w = lib_new<WriteFile>(library, library);
        } catch (...) {
            lib_delete(library, s);
            lib_delete(library, f);
            throw;
        }
        s->user = user;
        s->cb = TfxFileCallbacks{read, write, seek, seekEnd, tell};
        s->lib = library;
        f->stream = s;
        f->number = ++library->fileCounter;
        f->generation = 7;
        f->second = 0;
        f->file_class = fileClass;
        f->access = 2;
        f->state = file_writing;
        // A little-endian TIFF header: the byte order mark, the number 42 and a first-directory
        // offset of 0, which link_directory fills in once page 0's directory exists.
        const unsigned char header[8] = {0x49, 0x49, 42, 0, 0, 0, 0, 0};
        if (TfxResult r = put_at(*s, 0, header, 8)) {
            tfxClose(f);  // not completed: nothing but the header was ever written
            return r;
        }
        *out = f;
        return TFX_OK;
    });
}

// A negative position, or one equal to the number of pages, appends; any other inserts before the
// page that now stands there. A position further out is refused.
TfxResult tfxWriteAddPage(TfxWriteFile* file, int32_t position, TfxPage** page) {
    if (page) *page = nullptr;
    if (TfxResult r = check_write_file(file)) return r;
    if (!(file->state & file_writing) || !file->w || (file->state & file_closing)) return TFX_FAIL(TFX_WRONG_SEQUENCE);
    if (!page) return TFX_FAIL(TFX_BAD_PARAMETER);
    const std::size_t count = file->pages.size();
    if (position >= 0 && std::size_t(position) > count) return TFX_FAIL(TFX_BAD_PARAMETER);
    // Page count and page numbers are stored as SHORTs, so the file ends at 65535 pages.
    if (count >= 0xFFFF) return TFX_FAIL(TFX_BAD_PARAMETER);
    return guard([&]() -> TfxResult {
        TfxLibrary* lib = lib_of(file);
        const std::size_t at = position < 0 ? count : std::size_t(position);
        // Room is made before the page is created, so the insertion cannot fail for lack of memory
        // and leave a page that nobody owns.
        file->pages.reserve(count + 1);
        Page* p = lib_new<Page>(lib, lib, file, std::int32_t(at));
        file->pages.insert(file->pages.begin() + std::ptrdiff_t(at), p);
        renumber(*file);
        file->page_count = std::uint16_t(file->pages.size());
        p->state = page_open;
        file->state |= file_has_pages;
        *page = p;
        return TFX_OK;
    });
}

TfxResult tfxWriteSetPageInfo(TfxPage* page, uint32_t layer, uint32_t type, int32_t x, int32_t y,
                              uint32_t xRes, uint32_t yRes, uint32_t width, uint32_t height,
                              uint32_t rowsPerStrip, const uint8_t* colormap, TfxImage** image) {
    if (image) *image = nullptr;
    if (TfxResult r = check_write_page(page)) return r;
    if (!image) return TFX_FAIL(TFX_BAD_PARAMETER);
    if (!(page->state & page_open)) return TFX_FAIL(TFX_WRONG_SEQUENCE);
    // A page has to start with an image of layer 1 or 2, which becomes its first image and heads
    // the page's directories.
    if (!page->first && layer != 1 && layer != 2) return TFX_FAIL(TFX_WRONG_SEQUENCE);
    TfxFileRec& f = *page->file;
    // Classes without layers hold one image per page. A second call only reports a warning, and
    // the caller's image pointer stays null.
    if (!layered_class(f.file_class) && page->first) return TFX_WARN_TOLERATED;
    if (layer == 0 || layer > 0xFFFF) return TFX_FAIL(TFX_BAD_PARAMETER);
    return guard([&]() -> TfxResult {
        TfxLibrary* lib = lib_of(&f);
        TfxFitValues v{};
        v.layer = layer;
        // The number of images the layer already has is the next free sequence, counted from 0.
        v.sequence = layer <= page->layers.size() ? page->layers[layer - 1] : 0;
        v.type = type;
        v.x = x;
        v.y = y;
        v.xRes = xRes;
        v.yRes = yRes;
        v.width = width;
        v.height = height;
        v.rowsPerStrip = rowsPerStrip;
        v.colormap = colormap;
        const TfxResult fit = fit_image_params(*page, v, nullptr);
        // Warnings pass through here and are returned at the end together with the image.
        if (is_error(fit)) return fit;
        if ((type == 4 || type == 5) && !colormap) return TFX_FAIL(TFX_BAD_PARAMETER);
        Image* im = lib_new<Image>(lib, lib, page, 0u, 2);
        try {
            im->w = lib_new<WriteImage>(lib, lib);
            im->state = image_tags_read;
            take_fit_values(*im, v);
            im->layer = layer;
            im->sequence = 0;
            im->rows_per_strip = f.file_class == 1 ? v.height : v.rowsPerStrip;
            // Three bytes for each colour: 16 colours make 48 bytes, 256 make 768. The map is
            // copied, so the caller may free its own after the call.
            if (colormap && (type == 4 || type == 5)) std::memcpy(im->colormap, colormap, type == 4 ? 48 : 768);
            if (page->layers.size() < layer) page->layers.resize(layer, 0);
            if (!page->first) {
                im->role = 1;
                page->first = im;
                page->layers[layer - 1] += 1;
                page->state |= page_has_first;
            } else {
                im->sequence = page->layers[layer - 1];
                for (Image* o : page->further)
                    if (o->layer == im->layer && o->sequence == im->sequence) {
                        destroy_image(lib, im);
                        return TFX_FAIL(TFX_MISSING_DATA);
                    }
                // Keeps the further images sorted by layer and then by sequence, whatever order
                // the calls come in.
                auto at = std::upper_bound(page->further.begin(), page->further.end(), im, [](const Image* a, const Image* b) {
                    return a->layer != b->layer ? a->layer < b->layer : a->sequence < b->sequence;
                });
                page->further.insert(at, im);
                page->layers[layer - 1] += 1;
            }
        } catch (...) {
            // The page must not keep a pointer to an image about to be destroyed. The list of
            // further images needs no such care, as nothing after the insertion can throw.
            if (page->first == im) page->first = nullptr;
            destroy_image(lib, im);
            throw;
        }
        *image = im;
        return fit;
    });
}

TfxResult tfxWriteSetSubsampling(TfxImage* image, uint32_t horizontal, uint32_t vertical) {
    if (TfxResult r = check_write_image(image)) return r;
    WriteImage& w = *image->w;
    // The factors become entry 530 when the image begins; after that the directory has no slot set
    // aside for them.
    if (w.written) return TFX_FAIL(TFX_WRONG_SEQUENCE);
    w.subsampling[0] = std::uint16_t(horizontal);
    w.subsampling[1] = std::uint16_t(vertical);
    w.set |= set_subsampling;
    return TFX_OK;
}

TfxResult tfxWriteBeginImage(TfxImage* image, uint32_t flags, uint32_t* compression, uint32_t* quality,
                             uint32_t* colourSpace) {
    if (TfxResult r = check_write_image(image)) return r;
    if (!compression || !quality || !colourSpace) return TFX_FAIL(TFX_BAD_PARAMETER);
    WriteImage& w = *image->w;
    // An image can be begun once. The begun mark outlasts tfxWriteEndImage, so ending an image
    // does not allow a second start.
    if ((image->state & image_writing) || w.begun) return TFX_FAIL(TFX_WRONG_SEQUENCE);
    if (image->type == 11) return TFX_FAIL(TFX_WRONG_SEQUENCE);
    if (image->type < 1 || image->type > 10) return TFX_FAIL(TFX_UNSUPPORTED);
    Page& page = *image->page;
    TfxFileRec& f = *page.file;
    if (!(f.state & file_writing) || (f.state & file_closing)) return TFX_FAIL(TFX_WRONG_SEQUENCE);
    return guard([&]() -> TfxResult {
        w.begin_flags = flags;
        // Factors of 1 by 1 mean no subsampling and are turned into the flag for it, as if the
        // caller had passed that flag.
        if (image->type >= 2 && image->type <= 10 && (w.set & set_subsampling) && w.subsampling[0] == 1 &&
            w.subsampling[1] == 1)
            w.begin_flags |= TFX_BEGIN_NO_SUBSAMPLING;
        TfxFitValues v = fit_values_of(*image);
        // The three pointers work both ways: they bring in what the caller wants and take back
        // what was settled on, the latter only on success.
        v.compression = *compression;
        v.colourSpace = *colourSpace;
        const TfxResult fit = fit_image_params(page, v, image);
        if (is_error(fit)) return fit;
        take_fit_values(*image, v);
        const bool raw = (flags & TFX_BEGIN_RAW) != 0;
        // Three-sample rows reach the JPEG coder only with the colour flag; without it the
        // strips would be written empty.
        if (!raw && image->compression == 32 && sample_layout(image->type).spp == 3 &&
            !(flags & std::uint32_t(TFX_BEGIN_COLOUR_JPEG)))
            return TFX_FAIL(TFX_UNSUPPORTED);
        if (compression_value(*image) == 0)
            return TFX_FAIL(image->compression == 0x10000 ? TFX_WRONG_SEQUENCE : TFX_BAD_PARAMETER);
        const std::uint8_t cls = f.file_class;
        // When the first image of the page has variable strips, the layers over it follow. A strip
        // height of 0 selects that layout further down.
        if ((cls == 8 || cls == 12 || cls == 13) && image->role == 2 && page.first && page.first->w &&
            page.first->w->variable)
            image->rows_per_strip = 0;
        // The page before must have its directory in the file, since its next link is where this
        // page gets attached. Pages therefore begin their first images in page order.
        if (image->role == 1 && page.index > 0) {
            Page* before = f.pages[std::size_t(page.index - 1)];
            if (!before->first || !before->first->w || !before->first->w->written) return TFX_FAIL(TFX_WRONG_SEQUENCE);
        }
        if (cls == 1) image->rows_per_strip = image->height;
        w.variable = image->rows_per_strip == 0;
        w.rows_written = image->rows_per_strip;
        // Quality matters for JPEG only: 0 asks for the default of 75, values over 100 become 100,
        // and other codings report 0.
        w.quality = image->compression == 32 ? (*quality == 0 ? 75 : std::min<std::uint32_t>(*quality, 100)) : 0;
        const SampleLayout sl = sample_layout(image->type);
        image->row_bytes = std::uint32_t((std::uint64_t(image->width) * sl.bps + 7) / 8);
        if (!w.variable) {
            // Rounds up so that a shorter last strip counts: 1100 rows at 256 per strip give 1355
            // / 256 = 5 strips, the last with 76 rows. The sum is made in 64 bits so it cannot
            // wrap.
            w.strip_count = std::uint32_t((std::uint64_t(image->height) + image->rows_per_strip - 1) / image->rows_per_strip);
            w.offsets.assign(w.strip_count, 0);
            w.counts.assign(w.strip_count, 0);
        }
        if (image->role == 1 && page.index == 0 && has_global_directory(cls)) w.global_writer = true;
        // A call refused before this point can be repeated. From here on bytes may have gone into
        // the file, so another attempt is turned away.
        w.begun = true;
        if (TfxResult r = write_directory(*image, false)) return r;
        if (TfxResult r = link_directory(*image)) return r;
        *compression = image->compression;
        *quality = w.quality;
        *colourSpace = image->colour_space;
        image->state |= image_writing;
        return fit;
    });
}

TfxResult tfxWriteRawStrip(TfxImage* image, uint32_t firstRow, uint32_t rowCount, const uint8_t* data,
                           uint32_t byteCount, uint32_t* taken) {
    if (taken) *taken = 0;
    if (TfxResult r = check_write_image(image)) return r;
    if (!(image->state & image_writing)) return TFX_FAIL(TFX_WRONG_SEQUENCE);
    if (!taken || (byteCount && !data)) return TFX_FAIL(TFX_BAD_PARAMETER);
    WriteImage& w = *image->w;
    // With fixed strips a strip must start on a strip boundary and be full, unless it ends exactly
    // at the image's height. At 1100 rows and 256 per strip, row 1024 goes with 256 rows or with
    // 76. The zero strip height that would break the remainder occurs only in the variable layout.
    if (!w.variable && class_of(*image) != 1) {
        const std::uint32_t rps = image->rows_per_strip;
        if (firstRow >= image->height || firstRow % rps != 0) return TFX_FAIL(TFX_BAD_PARAMETER);
        if (rowCount != rps && firstRow + std::uint64_t(rowCount) != image->height) return TFX_FAIL(TFX_BAD_PARAMETER);
    }
    return guard([&]() -> TfxResult {
        if (TfxResult r = write_strip(*image, firstRow, rowCount, data, byteCount)) return r;
        *taken = byteCount;
        return TFX_OK;
    });
}

// Releases the working memory of the image but keeps its write state, because complete_write_file
// may still have to rewrite the directory from it. Fixed strips that never came stay in the tables
// with offset and length 0.
TfxResult tfxWriteEndImage(TfxImage* image) {
    if (TfxResult r = check_write_image(image)) return r;
    if (!(image->state & image_writing)) return TFX_FAIL(TFX_WRONG_SEQUENCE);
    TfxLibrary* lib = lib_of_image(*image);
    WriteImage& w = *image->w;
    w.out.clear();
    w.out.shrink_to_fit();
    if (image->raster && lib->ipwState) pixrDestroy(lib->ipwState, &image->raster);
    free_decode_state(lib, *image);
    image->state &= ~std::uint32_t(image_writing);
    // Strips ended short of the height still get their tables, so the file reads.
    if (w.variable && !w.var.empty()) return guard([&] { return write_strip_tables(*image); });
    return TFX_OK;
}

TfxResult tfxWriteEndPage(TfxPage* page) {
    if (TfxResult r = check_write_page(page)) return r;
    if (!(page->state & page_open)) return TFX_FAIL(TFX_WRONG_SEQUENCE);
    // Without page_open no further image can be added to the page. Images it already has can still
    // be begun, as tfxWriteBeginImage does not look at the page's state.
    page->state &= ~std::uint32_t(page_open | page_has_first);
    page->state |= page_ended;
    return TFX_OK;
}

// Best called before the first image begins. Until the global directory exists the value is only
// remembered; afterwards it can be changed in place, but only if the entry was there from the
// start, because the directory has no spare slot.
TfxResult tfxWriteSetFileValue(TfxWriteFile* file, uint32_t value) {
    if (TfxResult r = check_write_file(file)) return r;
    if (!file->w || file->access != 2) return TFX_FAIL(TFX_CHAIN_UNKNOWN);
    return guard([&]() -> TfxResult {
        WriteFile& wf = *file->w;
        wf.file_value = value;
        file->state |= file_tag34734;
        if (!(file->state & file_global_dir)) return TFX_OK;
        ValuePos* p = find_pos(wf.global_pos, 34734);
        if (!p) return TFX_FAIL(TFX_WRONG_SEQUENCE);
        if (p->field < 8) return TFX_FAIL(TFX_MALFORMED);
        return put_u32_at(*file->stream, p->field, value + 1);
    });
}

TfxResult tfxNotSupported(void) { return TFX_FAIL(TFX_UNSUPPORTED); }

}  // extern "C"
