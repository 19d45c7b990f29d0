// The engine's additions to the system JPEG library (qeng_jpeg.h): engine colour-space and
// DCT codes mapped onto the library's, CIELAB coded as the library's unknown space, the
// G3FAX, ICC and Exif markers through the library's marker calls, the reduced forward
// transforms replacing the library's after start, and the engine's message routing.
#include <cstring>

#include "qeng_jpeg.h"
// After jpeglib.h: the library's transform records, whose methods are replaced after start.
#include <jpegint.h>
#include <jerror.h>

#include "codecs/jpeg_artifact.h"
#include "core/memory.h"
#include "qeng_jpegtk.h"
#include "qeng_memory.h"
#include "qeng_messages.h"

namespace imgforge::jpegext {
namespace {

// The engine's library messages, as an add-on table of the error manager.
enum {
    // The codes and addon_messages run in step: the error manager finds a text by the code minus
    // msg_first, so a new message needs the same place in both, and msg_last must move with it.
    msg_first = 1000,
    msg_colorfax = msg_first,
    msg_exif,
    msg_icc,
    msg_unknown_app1,
    msg_unknown_app2,
    msg_icc_too_long,
    msg_last = msg_icc_too_long
};
const char* const addon_messages[] = {
    "ColorFax APP1 marker: version %d, resolution %d",
    "Exif APP1 marker: version %d",
    "ICC Profile APP2 marker: version %d",
    "Unknown APP1 marker (not ColorFax or Exif), length %u",
    "Unknown APP2 marker (not ICC Profile), length %u",
    "ICC profile of %d bytes needs more than 255 APP2 markers",
    nullptr,
};

// Covers a caller whose error manager was not set up by QEngJpegStdError. A table that is already
// installed is left alone.
void use_addon_table(j_common_ptr cinfo) {
    jpeg_error_mgr* err = cinfo->err;
    if (err->addon_message_table != nullptr) return;
    err->addon_message_table = addon_messages;
    err->first_addon_message = msg_first;
    err->last_addon_message = msg_last;
}

// Sent at level 1, so the library's standard manager shows it only when trace_level is at least 1.
void trace(j_common_ptr cinfo, int code, int a, int b = 0) {
    use_addon_table(cinfo);
    cinfo->err->msg_code = code;
    cinfo->err->msg_parm.i[0] = a;
    cinfo->err->msg_parm.i[1] = b;
    (*cinfo->err->emit_message)(cinfo, 1);
}

[[noreturn]] void stop(j_common_ptr cinfo, int code, int a = 0, int b = 0) {
    use_addon_table(cinfo);
    cinfo->err->msg_code = code;
    cinfo->err->msg_parm.i[0] = a;
    cinfo->err->msg_parm.i[1] = b;
    (*cinfo->err->error_exit)(cinfo);
    // error_exit must leave by a jump or by ending the process; the loop keeps the noreturn
    // promise if a handler comes back.
    for (;;) {
    }
}

void output_message(j_common_ptr cinfo) {
    char buffer[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, buffer);
    QEngError("%s\n", buffer);
}

// The library hands its callbacks a pointer to its own struct. The cast is valid only while lib
// sits at the very start of the engine record, and only for structs that were created as part of
// one.
QEngJpegCompress& engine_of(j_compress_ptr c) {
    return *reinterpret_cast<QEngJpegCompress*>(c);
}
QEngJpegDecompress& engine_of(j_decompress_ptr d) {
    return *reinterpret_cast<QEngJpegDecompress*>(d);
}

J_COLOR_SPACE library_space(int code) {
    if (code == QENG_JCS_CIELAB) return JCS_UNKNOWN;
    // The cast below relies on the engine and the library numbering the spaces up to YCCK alike; a
    // code outside that range becomes unknown, which the library passes through unconverted.
    if (code < 0 || code > QENG_JCS_YCCK) return JCS_UNKNOWN;
    return static_cast<J_COLOR_SPACE>(code);
}

[[noreturn]] void omitted(j_common_ptr cinfo) {
    ERREXIT(cinfo, JERR_NOT_COMPILED);
    for (;;) {
    }
}

// ---- reduced forward transforms

using Block = int[64];

void fdct_int1(const JSAMPROW* rows, JDIMENSION col, Block out) {
    int sum = 0;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) sum += rows[r][col + JDIMENSION(c)];
    std::memset(out, 0, sizeof(Block));
    // Removes the level shift, 64 samples * 128 = 8192. The plain sum is already the DC term
    // scaled by 8: a block of 255s gives 16320 - 8192 = 8128, which is 8 * 1016.
    out[0] = sum - 8192;
}

void fdct_int2(const JSAMPROW* rows, JDIMENSION col, Block out) {
    int q[2][2] = {{0, 0}, {0, 0}};
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) q[r >> 2][c >> 2] += rows[r][col + JDIMENSION(c)];
    std::memset(out, 0, sizeof(Block));
    const int tl = q[0][0], tr = q[0][1], bl = q[1][0], br = q[1][1];
    // Sums and differences of the four 4x4 quadrants. The level shift cancels in the differences,
    // so only the DC term subtracts it. Index 1 is left minus right, 8 is top minus bottom and 9
    // is the diagonal difference.
    out[0] = tl + tr + bl + br - 8192;
    out[1] = tl + bl - tr - br;
    out[8] = tl + tr - bl - br;
    out[9] = tl + br - tr - bl;
}

// The 4-point transform: E0, O1, E2, O3.
void four_point(const int s[4], int o[4]) {
    // Fixed-point factors with 13 fraction bits, about 0.5411 and 1.3065; adding 4096 rounds to
    // nearest before the shift. For s = {8, 0, 0, 0}, o[1] is (85624 + 4096) >> 13 = 10 and o[3]
    // is (35464 + 4096) >> 13 = 4.
    constexpr int c1 = 4433, c2 = 10703;
    const int d03 = s[0] - s[3], d12 = s[1] - s[2];
    o[0] = s[0] + s[1] + s[2] + s[3];
    o[1] = (d03 * c2 + d12 * c1 + 4096) >> 13;
    o[2] = s[0] + s[3] - s[1] - s[2];
    o[3] = (d03 * c1 - d12 * c2 + 4096) >> 13;
}

void fdct_int4(const JSAMPROW* rows, JDIMENSION col, Block out) {
    int s[4][4] = {};
    // Each entry of s is the sum of a 2x2 group of samples, not its mean. With the two
    // unnormalised passes below, a flat block of value v ends as 64 * v in the DC place, the same
    // scale of 8 that quantise expects.
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) s[r >> 1][c >> 1] += rows[r][col + JDIMENSION(c)];
    int t[4][4];  // t[output row][column]
    for (int c = 0; c < 4; ++c) {
        const int v[4] = {s[0][c], s[1][c], s[2][c], s[3][c]};
        int o[4];
        four_point(v, o);
        for (int k = 0; k < 4; ++k) t[k][c] = o[k];
    }
    std::memset(out, 0, sizeof(Block));
    for (int r = 0; r < 4; ++r) {
        int o[4];
        four_point(t[r], o);
        for (int k = 0; k < 4; ++k) out[r * 8 + k] = o[k];
    }
    out[0] -= 8192;
}

// The library's quantisation of integer-transform coefficients (divisor step x 8,
// rounded half away from zero).
void quantise(const Block in, const JQUANT_TBL* table, JCOEF* out) {
    for (int k = 0; k < 64; ++k) {
        const int q = int{table->quantval[k]} << 3;
        int v = in[k];
        if (v < 0) {
            // Works on the magnitude so that both signs round alike. With step 16, q is 128: -200
            // becomes (200 + 64) / 128 = 2 and is stored as -2, while 63 gives 127, below q, and
            // becomes 0.
            v = -v + (q >> 1);
            v = v >= q ? v / q : 0;
            v = -v;
        } else {
            v += q >> 1;
            v = v >= q ? v / q : 0;
        }
        out[k] = static_cast<JCOEF>(v);
    }
}

// Stands in for the library's forward_DCT, so it must do the whole job of that method: transform
// and quantise count neighbouring blocks of one component, each 8 columns further right. The
// method comes from the engine record, because the library's own dct_method says ISLOW for the
// reduced codes.
void reduced_forward(j_compress_ptr cinfo, jpeg_component_info* comp, JSAMPARRAY samples,
                     JBLOCKROW blocks, JDIMENSION start_row, JDIMENSION start_col,
                     JDIMENSION count) {
    const int method = engine_of(cinfo).dct_method;
    const JQUANT_TBL* table = cinfo->quant_tbl_ptrs[comp->quant_tbl_no];
    if (table == nullptr) ERREXIT1(cinfo, JERR_NO_QUANT_TABLE, comp->quant_tbl_no);
    const JSAMPROW* rows = samples + start_row;
    for (JDIMENSION b = 0; b < count; ++b) {
        Block coef;
        const JDIMENSION col = start_col + b * DCTSIZE;
        if (method == QENG_JDCT_INT1)
            fdct_int1(rows, col, coef);
        else if (method == QENG_JDCT_INT2)
            fdct_int2(rows, col, coef);
        else
            fdct_int4(rows, col, coef);
        quantise(coef, table, blocks[b]);
    }
}

// ---- markers written

void write_g3fax(QEngJpegCompress& c) {
    const jpeg_compress_struct& lib = c.lib;
    unsigned res = lib.X_density;
    // Unit 2 is dots per centimetre and the marker carries dots per inch: 118 becomes 118 * 254 /
    // 100 = 299. Other units are written as they are.
    if (lib.density_unit == 2) res = static_cast<unsigned>(lib.X_density * 254 / 100);
    // The bytes 0x07 0xCA are the version, 1994, which read_app1 requires before it accepts the
    // marker. The resolution follows, high byte first, cut to 16 bits.
    const JOCTET body[10] = {'G', '3', 'F', 'A', 'X', 0, 0x07, 0xCA,
                             static_cast<JOCTET>((res >> 8) & 0xFF), static_cast<JOCTET>(res & 0xFF)};
    jpeg_write_marker(&c.lib, JPEG_APP0 + 1, body, sizeof body);
}

// The length field of a marker holds at most 65535 and counts its own 2 bytes; the identifier,
// sequence number and count take 14 more, which leaves 65519 for profile data.
constexpr int icc_chunk_max = 65519;

void write_icc(QEngJpegCompress& c) {
    const long length = c.icc_profile_length;
    if (length <= 0 || c.icc_profile_data == nullptr) return;
    // Rounds up: a profile of 70000 bytes makes two chunks, of 65519 and 4481 bytes. The sequence
    // number and the count are one byte each, hence the limit of 255; it is checked before any
    // chunk is written.
    const long chunks = (length + icc_chunk_max - 1) / icc_chunk_max;
    if (chunks > 255) stop(reinterpret_cast<j_common_ptr>(&c.lib), msg_icc_too_long, static_cast<int>(length));
    const JOCTET* at = c.icc_profile_data;
    long left = length;
    for (long seq = 1; seq <= chunks; ++seq) {
        const unsigned n = static_cast<unsigned>(left < icc_chunk_max ? left : icc_chunk_max);
        jpeg_write_m_header(&c.lib, JPEG_APP0 + 2, n + 14);
        for (const char* id = "ICC_PROFILE"; *id != 0; ++id) jpeg_write_m_byte(&c.lib, *id);
        jpeg_write_m_byte(&c.lib, 0);
        jpeg_write_m_byte(&c.lib, static_cast<int>(seq));
        jpeg_write_m_byte(&c.lib, static_cast<int>(chunks));
        for (unsigned k = 0; k < n; ++k) jpeg_write_m_byte(&c.lib, at[k]);
        at += n;
        left -= n;
    }
}

// The library's Adobe APP14 marker, written after the engine's APPn markers.
void write_adobe(QEngJpegCompress& c) {
    int transform = 0;
    if (c.lib.jpeg_color_space == JCS_YCbCr) transform = 1;
    if (c.lib.jpeg_color_space == JCS_YCCK) transform = 2;
    const JOCTET body[12] = {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, static_cast<JOCTET>(transform)};
    jpeg_write_marker(&c.lib, JPEG_APP0 + 14, body, sizeof body);
}

// ---- markers read

// Reads one byte through the source; false when it must suspend (the marker processor is
// called again from the same point, so progress lives in the record).
bool next_byte(j_decompress_ptr d, JOCTET& b) {
    jpeg_source_mgr* src = d->src;
    if (src->bytes_in_buffer == 0 && !(*src->fill_input_buffer)(d)) return false;
    b = *src->next_input_byte++;
    --src->bytes_in_buffer;
    return true;
}

// Progress through one APP1 or APP2 segment.
struct SegmentRead {
    // Zero makes the next open_segment clear the record and begin a new segment. It must be reset
    // only when a segment is finished, or a resumed read would lose its place.
    int active;
    unsigned got;     // bytes of head taken
    unsigned length;  // the segment's length field
    JOCTET head[18];
    JOCTET* keep;     // where the rest is copied, or null to skip it
    unsigned keep_got, keep_len;
    // Set once the head has been dealt with. A resumed reader then goes straight to the remaining
    // bytes, so it neither traces the marker nor allocates for it a second time.
    bool skipping;
};

struct Smart;

struct Reader {
    SegmentRead seg;
    Smart* smart;  // the artifact filter's state, for the current output pass
};

Reader& reader_of(QEngJpegDecompress& d) {
    // Made on first use in the permanent pool, so it lasts as long as the decompressor, whereas
    // smart points into the image pool. The pool does not clear its memory, and the zeroes are
    // what mark the segment as inactive.
    if (d.engine_private == nullptr) {
        d.engine_private = (*d.lib.mem->alloc_small)(reinterpret_cast<j_common_ptr>(&d.lib), JPOOL_PERMANENT,
                                             sizeof(Reader));
        std::memset(d.engine_private, 0, sizeof(Reader));
    }
    return *static_cast<Reader*>(d.engine_private);
}

// Takes head bytes up to want; false to suspend.
bool take_head(j_decompress_ptr d, SegmentRead& s, unsigned want) {
    // want counts from the start of the segment, length field included. Bytes taken before a
    // suspension stay in head, so calling again with the same want carries on where it stopped. It
    // must not exceed the 18 bytes of head.
    while (s.got < want) {
        JOCTET b;
        if (!next_byte(d, b)) return false;
        s.head[s.got++] = b;
    }
    return true;
}

// Skips or keeps the segment's rest of n bytes; false to suspend.
bool finish_segment(j_decompress_ptr d, SegmentRead& s, long n) {
    // n counts on the first call only. After a suspension the readers pass 0, and the copy
    // continues from keep_got and keep_len.
    if (!s.skipping) {
        s.skipping = true;
        s.keep_len = n > 0 ? static_cast<unsigned>(n) : 0;
        s.keep_got = 0;
        if (s.keep == nullptr) {
            // A length field below 2 makes n negative; nothing is skipped then.
            if (n > 0) (*d->src->skip_input_data)(d, n);
            s.active = 0;
            return true;
        }
    }
    jpeg_source_mgr* src = d->src;
    while (s.keep_got < s.keep_len) {
        if (src->bytes_in_buffer == 0 && !(*src->fill_input_buffer)(d)) return false;
        size_t n_now = s.keep_len - s.keep_got;
        // Copies as much as the source holds at the moment, so a segment may span many refills.
        // The pointer and the count move together, leaving the source consistent if the next
        // refill suspends.
        if (n_now > src->bytes_in_buffer) n_now = src->bytes_in_buffer;
        std::memcpy(s.keep + s.keep_got, src->next_input_byte, n_now);
        src->next_input_byte += n_now;
        src->bytes_in_buffer -= n_now;
        s.keep_got += static_cast<unsigned>(n_now);
    }
    s.active = 0;
    return true;
}

JOCTET* image_alloc(j_decompress_ptr d, size_t n) {
    // Lives until the image is finished or aborted. An empty request still gets a byte, so the
    // pointer is not null; read_app2 relies on this, since a null entry marks a free slot.
    return static_cast<JOCTET*>((*d->mem->alloc_large)(reinterpret_cast<j_common_ptr>(d), JPOOL_IMAGE, n ? n : 1));
}

// Where a marker reader stands after resuming: suspended before the length, only the
// rest of a segment being skipped or kept, or with the segment's length read.
enum class Opening { suspend, rest, length };
Opening open_segment(j_decompress_ptr dp, SegmentRead& s) {
    if (!s.active) {
        std::memset(&s, 0, sizeof s);
        s.active = 1;
    }
    if (s.skipping) return Opening::rest;
    if (!take_head(dp, s, 2)) return Opening::suspend;
    // head is kept across a suspension, so the length is worked out again on each resume and the
    // callers can repeat their checks from the top.
    s.length = (unsigned{s.head[0]} << 8) | s.head[1];
    return Opening::length;
}

boolean read_app1(j_decompress_ptr dp) {
    QEngJpegDecompress& d = engine_of(dp);
    SegmentRead& s = reader_of(d).seg;
    j_common_ptr cp = reinterpret_cast<j_common_ptr>(dp);
    switch (open_segment(dp, s)) {
        case Opening::suspend: return FALSE;
        case Opening::rest: return finish_segment(dp, s, 0);
        case Opening::length: break;
    }
    const long len = s.length;
    // The length counts its own 2 bytes, so 8 is the least that can hold a 6-byte identifier. The
    // identifier starts at head + 2, and below this size it must not be read.
    if (len < 8) {
        trace(cp, msg_unknown_app1, static_cast<int>(len - 2));
        return finish_segment(dp, s, len - 2);
    }
    if (!take_head(dp, s, 8)) return FALSE;
    const JOCTET* id = s.head + 2;
    if (std::memcmp(id, "G3FAX\0", 6) == 0 && len >= 12) {
        if (!take_head(dp, s, 12)) return FALSE;
        if (s.head[8] == 0x07 && s.head[9] == 0xCA) {
            const unsigned res = (unsigned{s.head[10]} << 8) | s.head[11];
            trace(cp, msg_colorfax, 1994, static_cast<int>(res));
            // Unit 1 is dots per inch, the unit write_g3fax converts to. The flag set below is
            // what later lets QEngJpegDefaultColorspace recognise CIELAB.
            dp->density_unit = 1;
            dp->X_density = dp->Y_density = static_cast<UINT16>(res);
            d.saw_G3FAX_marker = TRUE;
        } else {
            trace(cp, msg_unknown_app1, static_cast<int>(len - 2));
        }
        return finish_segment(dp, s, len - 12);
    }
    if (std::memcmp(id, "Exif\0\0", 6) == 0) {
        trace(cp, msg_exif, 0);
        // The first Exif segment is kept, without its identifier. For later ones keep stays null,
        // so finish_segment skips them.
        if (!d.saw_Exif_marker) {
            d.exif_data = image_alloc(dp, static_cast<size_t>(len - 8));
            d.exif_length = static_cast<int32_t>(len - 8);
            d.saw_Exif_marker = TRUE;
            s.keep = d.exif_data;
        }
        return finish_segment(dp, s, len - 8);
    }
    // A G3FAX identifier in a segment too short for its version and resolution lands here.
    trace(cp, msg_unknown_app1, static_cast<int>(len - 2));
    return finish_segment(dp, s, len - 8);
}

boolean read_app2(j_decompress_ptr dp) {
    QEngJpegDecompress& d = engine_of(dp);
    SegmentRead& s = reader_of(d).seg;
    j_common_ptr cp = reinterpret_cast<j_common_ptr>(dp);
    switch (open_segment(dp, s)) {
        case Opening::suspend: return FALSE;
        case Opening::rest: return finish_segment(dp, s, 0);
        case Opening::length: break;
    }
    const long len = s.length;
    if (len < 16) {
        trace(cp, msg_unknown_app2, static_cast<int>(len - 2));
        return finish_segment(dp, s, len - 2);
    }
    if (!take_head(dp, s, 16)) return FALSE;
    if (std::memcmp(s.head + 2, "ICC_PROFILE\0", 12) != 0) {
        trace(cp, msg_unknown_app2, static_cast<int>(len - 2));
        return finish_segment(dp, s, len - 16);
    }
    // The chunk count of the first ICC segment sizes the three arrays; the counts in later
    // segments are not looked at. A count of 0 leaves no slots, and the data is skipped.
    if (!d.saw_ICC_marker) {
        const int count = s.head[15];
        d.icc_chunk_count = count;
        const size_t n = count ? static_cast<size_t>(count) : 1;
        d.icc_chunk_data = reinterpret_cast<JOCTET**>(image_alloc(dp, n * sizeof(JOCTET*)));
        d.icc_chunk_length = reinterpret_cast<int32_t*>(image_alloc(dp, n * sizeof(int32_t)));
        d.icc_chunk_seq = image_alloc(dp, n);
        for (size_t k = 0; k < n; ++k) d.icc_chunk_data[k] = nullptr, d.icc_chunk_length[k] = 0, d.icc_chunk_seq[k] = 0;
        d.saw_ICC_marker = TRUE;
    }
    // Chunks fill the slots in order of arrival, each with its sequence number beside it;
    // QEngJpegICCProfile sorts them out later. When no slot is free, keep stays null and the
    // segment is skipped.
    for (int k = 0; k < d.icc_chunk_count; ++k) {
        if (d.icc_chunk_data[k] != nullptr) continue;
        d.icc_chunk_data[k] = image_alloc(dp, static_cast<size_t>(len - 16));
        d.icc_chunk_length[k] = static_cast<int32_t>(len - 16);
        d.icc_chunk_seq[k] = s.head[14];
        s.keep = d.icc_chunk_data[k];
        break;
    }
    return finish_segment(dp, s, len - 16);
}


// ---- artifact reduction after the inverse transform

struct Smart {
    // The library's own transforms, by component index, which smart_inverse calls before
    // filtering.
    inverse_DCT_method_ptr inner[MAX_COMPONENTS];
    ArtifactTables tables[MAX_COMPONENTS];
    int iterations;
};

// Called by the library in place of its inverse transform, once a block. The original transform
// must run first, since the filter reworks the samples it has just written to out, using the same
// quantised coefficients.
void smart_inverse(j_decompress_ptr d, jpeg_component_info* comp, JCOEFPTR coef, JSAMPARRAY out,
                   JDIMENSION col) {
    const Smart& s = *reader_of(engine_of(d)).smart;
    const int ci = comp->component_index;
    (*s.inner[ci])(d, comp, coef, out, col);
    artifact_filter(out, col, coef, s.tables[ci], s.iterations);
}

// Wraps each full-size inverse transform of a single-scan image; the tables follow the
// quantisation steps that this pass decodes with.
void install_smart(QEngJpegDecompress& e) {
    jpeg_decompress_struct& d = e.lib;
    if (d.inputctl->has_multiple_scans || d.buffered_image) return;
    // The image pool goes with the image, so each image gets its own state.
    Reader& r = reader_of(e);
    r.smart = static_cast<Smart*>((*d.mem->alloc_small)(reinterpret_cast<j_common_ptr>(&d), JPOOL_IMAGE, sizeof(Smart)));
    Smart& s = *r.smart;
    s.iterations = e.smart_iterations > 0 ? e.smart_iterations : 0;
    for (int ci = 0; ci < d.num_components && ci < MAX_COMPONENTS; ++ci) {
        jpeg_component_info& comp = d.comp_info[ci];
        inverse_DCT_method_ptr& method = d.idct->inverse_DCT[ci];
        s.inner[ci] = nullptr;
        // The filter needs a full 8x8 block of samples and the component's steps, so a component
        // decoded at reduced size or without a table keeps the library's method.
        if (method == nullptr || method == smart_inverse || comp.DCT_scaled_size != DCTSIZE ||
            comp.quant_table == nullptr)
            continue;
        s.inner[ci] = method;
        artifact_tables(*comp.quant_table, s.tables[ci]);
        method = smart_inverse;
    }
}

}  // namespace

}  // namespace imgforge::jpegext

using namespace imgforge::jpegext;

extern "C" {

IMGFORGE_API jpeg_error_mgr* QEngJpegStdError(jpeg_error_mgr* err) {
    jpeg_std_error(err);
    // Must follow jpeg_std_error, which fills in every field and would put the library's own
    // output back.
    err->output_message = output_message;
    err->addon_message_table = addon_messages;
    err->first_addon_message = msg_first;
    err->last_addon_message = msg_last;
    return err;
}

IMGFORGE_API void QEngJpegCreateCompress(QEngJpegCompress* c) {
    // The caller sets lib.err beforehand, and it is the one field that survives the clearing.
    // Anything else set in the record before this call is lost.
    jpeg_error_mgr* err = c->lib.err;
    std::memset(c, 0, sizeof *c);
    c->lib.err = err;
    jpeg_create_compress(&c->lib);
    c->coef_limit = 64;
}

IMGFORGE_API void QEngJpegSetDefaults(QEngJpegCompress* c) {
    // The caller must have set the engine's in_color_space already. CIELAB reaches the library as
    // unknown, so its defaults do not fit and QEngJpegSetColorspace replaces them below.
    c->lib.in_color_space = library_space(c->in_color_space);
    jpeg_set_defaults(&c->lib);
    c->dct_method = QENG_JDCT_ISLOW;
    c->coef_limit = 64;
    switch (c->in_color_space) {
    case QENG_JCS_RGB:
    case QENG_JCS_YCbCr: c->jpeg_color_space = QENG_JCS_YCbCr; break;
    case QENG_JCS_CIELAB: QEngJpegSetColorspace(c, QENG_JCS_CIELAB); break;
    default: c->jpeg_color_space = c->in_color_space;
    }
}

IMGFORGE_API void QEngJpegSetColorspace(QEngJpegCompress* c, int code) {
    j_common_ptr cp = reinterpret_cast<j_common_ptr>(&c->lib);
    if (code < QENG_JCS_UNKNOWN || code > QENG_JCS_CIELAB) ERREXIT(cp, JERR_BAD_J_COLORSPACE);
    // No conversion to or from CIELAB exists, so both sides must be CIELAB or neither: CIELAB
    // input with YCbCr coding stops here. Unknown is let through because it converts nothing.
    if ((code == QENG_JCS_CIELAB) != (c->in_color_space == QENG_JCS_CIELAB) &&
        !(code == QENG_JCS_UNKNOWN))
        ERREXIT(cp, JERR_CONVERSION_NOTIMPL);
    c->jpeg_color_space = code;
    if (code != QENG_JCS_CIELAB) {
        jpeg_set_colorspace(&c->lib, static_cast<J_COLOR_SPACE>(code));
        return;
    }
    jpeg_compress_struct& lib = c->lib;
    if (lib.input_components != 3) ERREXIT(cp, JERR_CONVERSION_NOTIMPL);
    // This call resets the component fields and header flags, so the settings below have to come
    // after it.
    jpeg_set_colorspace(&lib, JCS_UNKNOWN);
    lib.num_components = 3;
    for (int k = 0; k < 3; ++k) {
        jpeg_component_info& comp = lib.comp_info[k];
        comp.component_id = k + 1;
        // Lightness keeps full resolution and the other two components are halved both ways: each
        // 16x16 area codes four blocks of the first and one of each other.
        comp.h_samp_factor = comp.v_samp_factor = k == 0 ? 2 : 1;
        comp.quant_tbl_no = comp.dc_tbl_no = comp.ac_tbl_no = k == 0 ? 0 : 1;
    }
    // Without JFIF and Adobe markers, and with G3FAX, the file meets the test in
    // QEngJpegDefaultColorspace and reads back as CIELAB.
    lib.write_JFIF_header = FALSE;
    lib.write_Adobe_marker = FALSE;
    c->write_G3FAX_marker = TRUE;
}

IMGFORGE_API void QEngJpegSetDCT(QEngJpegCompress* c, int code) {
    j_common_ptr cp = reinterpret_cast<j_common_ptr>(&c->lib);
    switch (code) {
    // The reduced codes start the library with its ISLOW transform; QEngJpegStartCompress swaps in
    // reduced_forward afterwards, picking it by coef_limit.
    case QENG_JDCT_ISLOW:
    case QENG_JDCT_INT4:
    case QENG_JDCT_INT2:
    case QENG_JDCT_INT1: c->lib.dct_method = JDCT_ISLOW; break;
    case QENG_JDCT_IFAST: c->lib.dct_method = JDCT_IFAST; break;
    case QENG_JDCT_FLOAT: c->lib.dct_method = JDCT_FLOAT; break;
    default: omitted(cp);
    }
    c->dct_method = code;
}

IMGFORGE_API void QEngJpegStartCompress(QEngJpegCompress* c, boolean write_all_tables) {
    j_common_ptr cp = reinterpret_cast<j_common_ptr>(&c->lib);
    if (c->in_color_space == QENG_JCS_CIELAB && c->lib.input_components != 3)
        ERREXIT(cp, JERR_CONVERSION_NOTIMPL);
    if (c->jpeg_color_space == QENG_JCS_CIELAB &&
        (c->in_color_space != QENG_JCS_CIELAB || c->lib.num_components != 3))
        ERREXIT(cp, JERR_CONVERSION_NOTIMPL);
    // The library writes its Adobe marker inside jpeg_start_compress, ahead of anything added
    // here. To place it after the engine's markers it is switched off for the start, written by
    // write_adobe, and the flag is then restored.
    const bool own_adobe = (c->write_G3FAX_marker || c->write_ICC_marker) && c->lib.write_Adobe_marker;
    if (own_adobe) c->lib.write_Adobe_marker = FALSE;
    switch (c->dct_method) {
    case QENG_JDCT_INT4: c->coef_limit = 26; break;
    case QENG_JDCT_INT2: c->coef_limit = 6; break;
    case QENG_JDCT_INT1: c->coef_limit = 1; break;
    default: c->coef_limit = 64;
    }
    jpeg_start_compress(&c->lib, write_all_tables);
    if (c->write_G3FAX_marker) write_g3fax(*c);
    if (c->write_ICC_marker) write_icc(*c);
    if (own_adobe) {
        write_adobe(*c);
        c->lib.write_Adobe_marker = TRUE;
    }
    // jpeg_start_compress creates the fdct record and fills in its method, so the replacement has
    // to come after it.
    if (c->coef_limit < 64) c->lib.fdct->forward_DCT = reduced_forward;
}

IMGFORGE_API void QEngJpegCreateDecompress(QEngJpegDecompress* d) {
    jpeg_error_mgr* err = d->lib.err;
    std::memset(d, 0, sizeof *d);
    d->lib.err = err;
    jpeg_create_decompress(&d->lib);
    jpeg_set_marker_processor(&d->lib, JPEG_APP0 + 1, read_app1);
    jpeg_set_marker_processor(&d->lib, JPEG_APP0 + 2, read_app2);
}

IMGFORGE_API void QEngJpegDefaultColorspace(QEngJpegDecompress* d) {
    jpeg_decompress_struct& lib = d->lib;
    // JFIF or Adobe markers tell the library the colour space, so G3FAX decides only when both are
    // absent. The header must have been read before this call.
    if (lib.num_components == 3 && !lib.saw_JFIF_marker && !lib.saw_Adobe_marker && d->saw_G3FAX_marker) {
        lib.jpeg_color_space = JCS_UNKNOWN;
        lib.out_color_space = JCS_UNKNOWN;
        d->jpeg_color_space = QENG_JCS_CIELAB;
        // CIELAB cannot be converted to RGB here: QEngJpegStartDecompress refuses this pair, so
        // the caller has to choose CIELAB or unknown output first.
        d->out_color_space = QENG_JCS_RGB;
        return;
    }
    d->jpeg_color_space = lib.jpeg_color_space;
    d->out_color_space = lib.out_color_space <= JCS_YCCK ? static_cast<int>(lib.out_color_space) : int{QENG_JCS_UNKNOWN};
}

IMGFORGE_API boolean QEngJpegStartDecompress(QEngJpegDecompress* d) {
    jpeg_decompress_struct& lib = d->lib;
    j_common_ptr cp = reinterpret_cast<j_common_ptr>(&lib);
    switch (d->dct_method) {
    case QENG_JDCT_ISLOW: lib.dct_method = JDCT_ISLOW; break;
    case QENG_JDCT_IFAST: lib.dct_method = JDCT_IFAST; break;
    case QENG_JDCT_FLOAT: lib.dct_method = JDCT_FLOAT; break;
    default: omitted(cp);
    }
    // True on the first call only. When a suspending source makes jpeg_start_decompress return
    // false, the next call finds a later state and leaves the spaces alone, as the library has by
    // then set up its conversion from them.
    if (lib.global_state == DSTATE_READY) {
        // Colour spaces in engine codes; CIELAB passes through unconverted.
        if ((d->jpeg_color_space == QENG_JCS_CIELAB) !=
                (d->out_color_space == QENG_JCS_CIELAB) &&
            d->out_color_space != QENG_JCS_UNKNOWN)
            ERREXIT(cp, JERR_CONVERSION_NOTIMPL);
        lib.jpeg_color_space = library_space(d->jpeg_color_space);
        lib.out_color_space = library_space(d->out_color_space);
    }
    const boolean started = jpeg_start_decompress(&lib);
    // The inverse transforms are chosen during the start, so they can be wrapped only once it has
    // succeeded.
    if (started && d->smart_idct) install_smart(*d);
    return started;
}

IMGFORGE_API JOCTET* QEngJpegICCProfile(const QEngJpegDecompress* d, int32_t* length) {
    if (length != nullptr) *length = 0;
    if (!d->saw_ICC_marker || d->icc_chunk_count <= 0) return nullptr;
    const int n = d->icc_chunk_count;
    long total = 0;
    int order[256];
    // Looks up each sequence number from 1 to n; a missing or repeated one yields null, with the
    // length left at 0. Chunks that arrived as 2, 1 give order = {1, 0}. The count came from a
    // single byte, so n is at most 255 and order has room.
    for (int seq = 1; seq <= n; ++seq) {
        int found = -1;
        for (int k = 0; k < n; ++k) {
            if (d->icc_chunk_data[k] == nullptr || d->icc_chunk_seq[k] != seq) continue;
            if (found >= 0) return nullptr;  // a sequence number twice
            found = k;
        }
        if (found < 0) return nullptr;
        order[seq - 1] = found;
        total += d->icc_chunk_length[found];
    }
    // A new block that outlives the decompressor's pools; the caller owns it.
    auto* out = static_cast<JOCTET*>(qeng_internal_malloc(total ? static_cast<size_t>(total) : 1));
    if (out == nullptr) return nullptr;
    long at = 0;
    for (int k = 0; k < n; ++k) {
        std::memcpy(out + at, d->icc_chunk_data[order[k]], static_cast<size_t>(d->icc_chunk_length[order[k]]));
        at += d->icc_chunk_length[order[k]];
    }
    if (length != nullptr) *length = static_cast<int32_t>(total);
    return out;
}

IMGFORGE_API void QEngJpegTiffTables(j_compress_ptr c, int visual_quality, int smoothing, int quality) {
    if (smoothing != -1) c->smoothing_factor = smoothing;
    // -1 leaves the present tables in place, and quality then has no effect.
    if (visual_quality == -1) return;
    // Turns the quality into a percentage for the table entries: 75 gives 50, so an entry of 16
    // becomes 8.
    const int scale = jpeg_quality_scaling(quality);
    for (int kind = 0; kind < 2; ++kind) {
        int table[64];
        JP_HVSqtable(table, visual_quality, 1.0f, kind, nullptr);
        unsigned basic[64];
        for (int k = 0; k < 64; ++k) basic[k] = static_cast<unsigned>(table[k]);
        // Kind 0 fills table slot 0 and kind 1 slot 1. FALSE lets scaled entries go above 255,
        // beyond the baseline limit.
        jpeg_add_quant_table(c, kind, basic, scale, FALSE);
    }
}

}  // extern "C"
