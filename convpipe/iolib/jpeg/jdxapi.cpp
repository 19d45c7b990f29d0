// The JPEG wrapper's decompression calls (jdx...). Each call checks the object, sets its
// own jump point for the library's error exit, and returns the wrapper's code; see
// jpegwrap.h. Block smoothing is hooked in after each start of an output pass by putting
// a method that calls the library's inverse transform and then jpegSmoothBlock in place
// of each full-size component's inverse transform (jpegint.h has the record).
#include <cstring>

#include "iolib/jpeg/jpeg_messages.h"
#include "iolib/jpeg/jpeg_record.h"
// After jpeglib.h: the library's transform records, whose methods are replaced after start.
#include <jerror.h>
#include <jpegint.h>

using namespace convpipe::jpeg;

namespace {

constexpr int ready_state = 202;  // DSTATE_READY: header read
// The size of one refill; the buffer is allocated once in jdxCreate and used again by each fill.
constexpr std::size_t input_buffer_bytes = 4096;

j_common_ptr common(jpeg_decompress_struct* d) { return reinterpret_cast<j_common_ptr>(d); }

// 5 for an object that does not live, else 0.
int alive(jpeg_decompress_struct* d) {
    // A null err marks an object already finished, destroyed or without a record; state 0 is what
    // the library leaves after destroying. Nothing is reported, as there may be no record.
    if (!d || !d->err || d->global_state == 0) return jdx_bad_cinfo;
    return 0;
}

// The checks of the calls that need the header-read state.
int ready(jpeg_decompress_struct* d) {
    if (const int r = alive(d)) return r;
    // Starting decompression moves the state past this one, so calls that use this check work only
    // between jdxCreate and jdxBeginDecompress.
    if (d->global_state != ready_state) return fail(common(d), jerr_bad_state, d->global_state);
    return 0;
}

// The library sees only d->src, which the methods below cast back to Source, so pub must remain
// the first member.
struct Source {
    jpeg_source_mgr pub;
    JpegReadCallback read;
    void* user;
    IPWState* state;
    JOCTET* buffer;
    // Set once a fill has delivered data; it tells an empty input, which is an error, from one cut
    // short, which is only a warning.
    bool started;
};

// Nothing to prepare: jdxCreate leaves the buffer empty, and the first byte wanted causes a fill.
void init_source(j_decompress_ptr) {}

boolean fill_input_buffer(j_decompress_ptr d) {
    auto* s = reinterpret_cast<Source*>(d->src);
    // Short reads are topped up: the library's fast entropy path runs only while enough
    // bytes are buffered, so it gets a full buffer whenever the input has one.
    std::size_t n = 0;
    // Stops at a full buffer or at the first read of 0 bytes. A callback that claims more than it
    // was asked for is counted as having delivered just that much, so n never passes the buffer's
    // size.
    while (n < input_buffer_bytes) {
        const std::size_t got = s->read(s->state, s->user, s->buffer + n, input_buffer_bytes - n);
        if (got == 0) break;
        n += got < input_buffer_bytes - n ? got : input_buffer_bytes - n;
    }
    if (n == 0) {
        // ERREXIT does not return; it leaves through the record's error exit to the jump point of
        // the call in progress.
        if (!s->started) ERREXIT(d, JERR_INPUT_EMPTY);
        // A stream cut short ends at an end-of-image marker of our own.
        WARNMS(d, JWRN_JPEG_EOF);
        s->buffer[0] = 0xFF;
        s->buffer[1] = JPEG_EOI;
        n = 2;
    }
    s->started = true;
    s->pub.next_input_byte = s->buffer;
    s->pub.bytes_in_buffer = n;
    return TRUE;
}

// Skips by reading on, without seeking. With 1000 bytes buffered and 5000 to skip, a fill of 4096
// follows, the pointer moves on by 4000 and 96 bytes remain. Past the end of the input each fill
// still supplies the two marker bytes, so the loop ends.
void skip_input_data(j_decompress_ptr d, long count) {
    auto* s = reinterpret_cast<Source*>(d->src);
    if (count <= 0) return;
    while (count > long(s->pub.bytes_in_buffer)) {
        count -= long(s->pub.bytes_in_buffer);
        fill_input_buffer(d);
    }
    s->pub.next_input_byte += count;
    s->pub.bytes_in_buffer -= std::size_t(count);
}

// The input belongs to the caller, so there is nothing to close.
void term_source(j_decompress_ptr) {}

// The inverse transform of a smoothed component: the library's, then the smoothing.
void smoothed_inverse(j_decompress_ptr d, jpeg_component_info* comp, JCOEFPTR coef, JSAMPARRAY out,
                      JDIMENSION col) {
    JpegErrorRecord* r = record_of(common(d));
    const int ci = comp->component_index;
    (*r->smooth.inner[ci])(d, comp, coef, out, col);
    // The flag is tested for each block, so switching smoothing off takes effect during a pass
    // although the method stays replaced. The limit of 3 matches the size of comp, which is
    // smaller than that of inner.
    if (r->smoothing && ci < 3 && r->smooth.comp[ci].ready)
        jpegSmoothBlock(coef, r->smooth.comp[ci], d->sample_range_limit + CENTERJSAMPLE, out, col);
}

// Only single-scan images at scale 1 with up to three components are smoothed; the
// tables follow the quantisation steps this pass decodes with. The methods are replaced
// only once smoothing is on (the indirection costs every block), and only once a pass.
void install_smoothing(jpeg_decompress_struct& d, JpegErrorRecord& r) {
    if (d.inputctl->has_multiple_scans || d.buffered_image || d.num_components > 3) return;
    for (int ci = 0; ci < d.num_components; ++ci) {
        jpeg_component_info& comp = d.comp_info[ci];
        // A reference to the library's slot, so that the assignment at the end of the loop
        // replaces the method in use.
        inverse_DCT_method_ptr& method = d.idct->inverse_DCT[ci];
        // Without this test a second call would store smoothed_inverse as its own inner method,
        // and it would call itself without end.
        if (method == smoothed_inverse) continue;
        r.smooth.comp[ci].ready = false;
        // A component decoded at reduced size does not give the 8x8 blocks that jpegSmoothBlock
        // works on, and without a table there are no steps to derive thresholds from.
        if (!method || comp.DCT_scaled_size != DCTSIZE || !comp.quant_table) continue;
        jpegSmoothSetup(*comp.quant_table, d.dct_method, r.smooth.comp[ci]);
        // The library's method must be saved before its slot is overwritten, as smoothed_inverse
        // calls it for the actual transform.
        r.smooth.inner[ci] = method;
        method = smoothed_inverse;
    }
}

}  // namespace

extern "C" {

// Creates the record, the library's object and the source, then reads the header. On success the
// object is in the header-read state that the getters and setters below need.
int jdxCreate(IPWState* state, jpeg_decompress_struct* d, JpegReadCallback read, void* user) {
    if (!d) return jdx_bad_cinfo;
    JpegErrorRecord* r = new_record(state);
    // Without a record err becomes null, so that later calls find the object not alive.
    d->err = r ? &r->mgr : nullptr;
    if (!r) return jdx_no_error_record;
    // The library's object does not exist yet at this point, so text and code are put into the
    // record directly.
    if (!read) {
        std::snprintf(r->text, sizeof r->text, "%s", wrapper_text(jerr_input_empty));
        return r->code = jerr_input_empty;
    }
    JPEG_WRAPPER_JUMP_POINT(r);
    jpeg_create_decompress(d);
    // Both allocations come from the permanent pool and go with jpeg_destroy_decompress; nothing
    // else frees them.
    auto* s = static_cast<Source*>((*d->mem->alloc_small)(common(d), JPOOL_PERMANENT, sizeof(Source)));
    s->buffer = static_cast<JOCTET*>((*d->mem->alloc_small)(common(d), JPOOL_PERMANENT, input_buffer_bytes));
    s->read = read;
    s->user = user;
    s->state = state;
    s->started = false;
    s->pub.init_source = init_source;
    s->pub.fill_input_buffer = fill_input_buffer;
    s->pub.skip_input_data = skip_input_data;
    s->pub.resync_to_restart = jpeg_resync_to_restart;
    s->pub.term_source = term_source;
    // Zero bytes buffered makes the library call fill_input_buffer before it reads anything.
    s->pub.bytes_in_buffer = 0;
    s->pub.next_input_byte = nullptr;
    d->src = &s->pub;
    // TRUE demands an image: a stream holding only tables is an error.
    jpeg_read_header(d, TRUE);
    return 0;
}

int jdxGetWidth(IPWState*, jpeg_decompress_struct* d, uint32_t* width) {
    if (const int r = ready(d)) return r;
    if (width) *width = d->image_width;
    return 0;
}

int jdxGetHeight(IPWState*, jpeg_decompress_struct* d, uint32_t* height) {
    if (const int r = ready(d)) return r;
    if (height) *height = d->image_height;
    return 0;
}

// A colour space chosen with jdxSetOutColorSpace decides the count; a record value of 0 means none
// was chosen, and the file's count is given.
int jdxGetComponents(IPWState*, jpeg_decompress_struct* d, int32_t* components) {
    if (const int r = ready(d)) return r;
    const JpegErrorRecord* rec = record_of(common(d));
    if (components) *components = rec->out_components ? rec->out_components : d->num_components;
    return 0;
}

int jdxGetDensity(IPWState*, jpeg_decompress_struct* d, uint16_t* x, uint16_t* y, uint8_t* unit) {
    if (const int r = ready(d)) return r;
    if (x) *x = d->X_density;
    if (y) *y = d->Y_density;
    if (unit) *unit = d->density_unit;
    return 0;
}

// Gives the size after scaling. jdxSetScale is the call here that has the library compute it in
// this state.
int jdxGetOutputWidth(IPWState*, jpeg_decompress_struct* d, uint32_t* width) {
    if (const int r = ready(d)) return r;
    if (width) *width = d->output_width;
    return 0;
}

int jdxGetOutputHeight(IPWState*, jpeg_decompress_struct* d, uint32_t* height) {
    if (const int r = ready(d)) return r;
    if (height) *height = d->output_height;
    return 0;
}

int jdxSetScale(IPWState*, jpeg_decompress_struct* d, double scale, uint32_t* width, uint32_t* height) {
    if (const int r = ready(d)) return r;
    JpegErrorRecord* rec = record_of(common(d));
    // Unsupported scales go up to the next supported one; 1/8 is the floor, 1 the ceiling.
    unsigned denom = 8;
    // Written as a negation so that a NaN also gives full size. A scale of 0.6 gives 1, 0.5 and
    // 0.3 give 1/2, 0.2 gives 1/4, and 0.125 or less, negative values included, gives 1/8.
    if (!(scale < 1) || scale > 0.5)
        denom = 1;
    else if (scale > 0.25)
        denom = 2;
    else if (scale > 0.125)
        denom = 4;
    d->scale_num = 1;
    d->scale_denom = denom;
    JPEG_WRAPPER_JUMP_POINT(rec);
    // The library rounds sizes up: a width of 100 at 1/8 becomes 13.
    jpeg_calc_output_dimensions(d);
    if (width) *width = d->output_width;
    if (height) *height = d->output_height;
    return 0;
}

int jdxSetOutColorSpace(IPWState*, jpeg_decompress_struct* d, int32_t code) {
    if (const int r = ready(d)) return r;
    JpegErrorRecord* rec = record_of(common(d));
    const J_COLOR_SPACE file = d->jpeg_color_space;
    J_COLOR_SPACE out = d->out_color_space;
    int comps = 0;
    bool allowed = false;
    // Grey is accepted for any file here; whether the library has that conversion shows only when
    // decompression starts. The unchanged code returns without undoing an earlier choice.
    switch (code) {
    case JDX_OUT_UNCHANGED: return 0;
    case JDX_OUT_GREY: out = JCS_GRAYSCALE, comps = 1, allowed = true; break;
    case JDX_OUT_RGB: out = JCS_RGB, comps = 3, allowed = file == JCS_YCbCr || file == JCS_RGB; break;
    case JDX_OUT_YCBCR: out = JCS_YCbCr, comps = 3, allowed = file == JCS_YCbCr; break;
    case JDX_OUT_CMYK: out = JCS_CMYK, comps = 4, allowed = file == JCS_CMYK || file == JCS_YCCK; break;
    case JDX_OUT_YCCK: out = JCS_YCCK, comps = 4, allowed = file == JCS_YCCK; break;
    default: return fail(common(d), jerr_bad_in_colorspace, ready_state);
    }
    // A refused request leaves both the library's setting and the record's count as they were.
    if (!allowed) return fail(common(d), jerr_bad_j_colorspace, ready_state);
    d->out_color_space = out;
    rec->out_components = comps;
    return 0;
}

int jdxSetSmoothing(IPWState*, jpeg_decompress_struct* d, int32_t on) {
    if (const int r = alive(d)) return r;
    // Accepts any state from the header read up to, but not including, the library's stopping
    // state, 210.
    if (d->global_state < ready_state || d->global_state > 209)
        return fail(common(d), jerr_bad_state, d->global_state);
    JpegErrorRecord* rec = record_of(common(d));
    // Before the start the flag is enough, since jdxBeginDecompress reads it. Switching off needs
    // no more either: replaced methods stay and merely skip the smoothing.
    rec->smoothing = on != 0;
    // Switched on while a pass runs: the pass's methods are replaced now.
    if (rec->smoothing && d->global_state > ready_state && d->idct && d->inputctl) install_smoothing(*d, *rec);
    return 0;
}

// Writes multiScan only when the answer is yes, so the caller has to set it to 0 beforehand.
int jdxIsMultiScan(IPWState*, jpeg_decompress_struct* d, int32_t buffered, int32_t* multiScan) {
    if (const int r = alive(d)) return r;
    JpegErrorRecord* rec = record_of(common(d));
    // jpeg_has_multiple_scans raises an error outside these states; such a call returns 0 with
    // nothing changed.
    if (d->global_state < ready_state || d->global_state > 210) return 0;
    JPEG_WRAPPER_JUMP_POINT(rec);
    // Only progressive files count: a sequential file with several scans is not reported.
    if (d->progressive_mode && jpeg_has_multiple_scans(d)) {
        // Has to happen before jdxBeginDecompress, because the library reads this flag when it
        // starts.
        if (buffered) d->buffered_image = TRUE;
        if (multiScan) *multiScan = 1;
    }
    return 0;
}

int jdxBeginDecompress(IPWState*, jpeg_decompress_struct* d) {
    if (const int r = ready(d)) return r;
    JpegErrorRecord* rec = record_of(common(d));
    JPEG_WRAPPER_JUMP_POINT(rec);
    // The library chooses its transform methods while starting a pass, so replacing them earlier
    // would be undone. In buffered mode no output pass runs yet at this point.
    if (jpeg_start_decompress(d) && !d->buffered_image && rec->smoothing) install_smoothing(*d, *rec);
    return 0;
}

// One row of MCUs at full size, cut to the rows left: a sampling factor of 2 gives 16, but at row
// 96 of 100 the answer is 4, and at the end 0. The output height it needs is settled at the start,
// hence the refusal before that.
int jdxGetRowsPerRead(IPWState*, jpeg_decompress_struct* d, uint32_t* rows) {
    if (const int r = alive(d)) return r;
    if (d->global_state == ready_state) return fail(common(d), jerr_bad_state, d->global_state);
    uint32_t n = 8u * unsigned(d->max_v_samp_factor);
    const uint32_t left = d->output_height > d->output_scanline ? d->output_height - d->output_scanline : 0;
    if (rows) *rows = n < left ? n : left;
    return 0;
}

// The library may deliver fewer rows than asked, often one at a time, so the loop goes on until
// count is reached. Asking beyond the last row makes it return 0, which is reported as
// jerr_cant_suspend.
int jdxReadRows(IPWState*, jpeg_decompress_struct* d, uint8_t** rows, uint32_t count) {
    if (const int r = alive(d)) return r;
    JpegErrorRecord* rec = record_of(common(d));
    JPEG_WRAPPER_JUMP_POINT(rec);
    for (uint32_t done = 0; done < count;) {
        const JDIMENSION n = jpeg_read_scanlines(d, rows + done, count - done);
        if (n == 0) return fail(common(d), jerr_cant_suspend);
        done += n;
    }
    return 0;
}

int jdxBeginOutputPass(IPWState*, jpeg_decompress_struct* d, int32_t scan) {
    if (const int r = alive(d)) return r;
    JpegErrorRecord* rec = record_of(common(d));
    // For images not decoded in buffered mode this is a successful no-op, so a caller can use the
    // same sequence for both kinds.
    if (!d->buffered_image || !d->inputctl || !d->inputctl->has_multiple_scans) return 0;
    JPEG_WRAPPER_JUMP_POINT(rec);
    jpeg_start_output(d, scan);
    return 0;
}

// Ends the pass begun by jdxBeginOutputPass; the library then reads on to the next scan or the end
// of the image, so the next pass can start.
int jdxFinishOutputPass(IPWState*, jpeg_decompress_struct* d) {
    if (const int r = alive(d)) return r;
    JpegErrorRecord* rec = record_of(common(d));
    if (!d->buffered_image || !d->inputctl || !d->inputctl->has_multiple_scans) return 0;
    JPEG_WRAPPER_JUMP_POINT(rec);
    jpeg_finish_output(d);
    return 0;
}

int jdxIsOutputDone(IPWState*, jpeg_decompress_struct* d, int32_t* done) {
    if (const int r = alive(d)) return r;
    JpegErrorRecord* rec = record_of(common(d));
    // An image not decoded in buffered mode has a single output pass, so the answer is yes.
    int32_t v = 1;
    if (d->buffered_image && d->inputctl && d->inputctl->has_multiple_scans) {
        JPEG_WRAPPER_JUMP_POINT(rec);
        // While input remains, the answer is no if the scan being read differs from the one put
        // out: output scan 2 with input scan 3 gives 0, equal numbers give 1.
        v = jpeg_input_complete(d) ? 1 : (d->output_scan_number != d->input_scan_number ? 0 : 1);
    }
    if (done) *done = v;
    return 0;
}

int jdxGetOutputPosition(IPWState*, jpeg_decompress_struct* d, int32_t* scan, uint32_t* row) {
    if (const int r = alive(d)) return r;
    if (d->global_state != 205 && d->global_state != 206) return fail(common(d), jerr_bad_state, d->global_state);
    if (scan) *scan = d->output_scan_number;
    if (row) *row = d->output_scanline;
    return 0;
}

// The library raises an error if rows of an unbuffered image are still unread; jdxDestroy is the
// call for giving up early. The record is freed last, because the steps before it report through
// it.
int jdxFinish(IPWState*, jpeg_decompress_struct* d) {
    if (const int r = alive(d)) return r;
    JpegErrorRecord* rec = record_of(common(d));
    JPEG_WRAPPER_JUMP_POINT(rec);
    if (!jpeg_finish_decompress(d)) return fail(common(d), jerr_cant_suspend);
    jpeg_destroy_decompress(d);
    d->err = nullptr;
    free_record(rec);
    return 0;
}

int jdxDestroy(IPWState*, jpeg_decompress_struct* d) {
    if (!d) return jdx_bad_cinfo;
    // The record is looked up before err is cleared, as it is found through that pointer, and
    // freed only after the library's object is destroyed.
    JpegErrorRecord* rec = d->err ? record_of(common(d)) : nullptr;
    if (d->err && d->global_state != 0) jpeg_destroy_decompress(d);
    d->err = nullptr;
    free_record(rec);
    return 0;
}

// Frees the record only and does not call jpeg_destroy_decompress; jdxDestroy does both.
int jdxFreeErrorRecord(IPWState*, jpeg_decompress_struct* d) {
    if (!d) return jdx_bad_cinfo;
    free_record(d->err ? record_of(common(d)) : nullptr);
    d->err = nullptr;
    return 0;
}

// The pointer leads into the record and is valid until that is freed. The state does not matter,
// so the text can be read after a failed call.
int jdxGetMessageBuffer(jpeg_decompress_struct* d, const char** text) {
    if (!d || !d->err || !text) return jdx_bad_cinfo;
    *text = record_of(common(d))->text;
    return 0;
}

// Reverses the bytes within each group of four: byte 0 goes to 3, byte 1 to 2, byte 4 to 7. A
// count of 5 therefore writes dst[7], so dst needs room for whole words. The two ranges must not
// overlap, since byte 3 would be overwritten before it is read.
void jdxCopyBytesSwapped(size_t count, const uint8_t* src, uint8_t* dst) {
    for (size_t i = 0; i < count; ++i) dst[i ^ 3] = src[i];
}

}  // extern "C"
