// The JPEG wrapper's compression calls (jcx...); see jpegwrap.h. Like the decompression
// calls, each checks the object and sets its own jump point.
#include <cstdint>
#include <cstring>

#include "iolib/jpeg/jpeg_messages.h"
#include "iolib/jpeg/jpeg_record.h"
#include <jerror.h>
#include <jpegint.h>

#include "ip_frames.h"

using namespace convpipe::jpeg;

namespace {

constexpr int start_state = 100;  // CSTATE_START: created, tables may be set
// This is also the unit of output: empty_output_buffer hands the callback exactly this many bytes
// each time, and term_destination hands over what is left at the end.
constexpr std::size_t output_buffer_bytes = 4096;

j_common_ptr common(jpeg_compress_struct* c) { return reinterpret_cast<j_common_ptr>(c); }

// A null err covers an object whose record is gone, since jcxFinish and jcxFreeErrorRecord clear
// it. State 0 is what the library leaves after destroying. The code is returned without using the
// record, because there may be none to report through.
int alive(jpeg_compress_struct* c) {
    if (!c || !c->err || c->global_state == 0) return jdx_bad_cinfo;
    return 0;
}

// For calls that change quantisation tables. The library takes those only before compression
// starts, so a later call is refused here, with the actual state passed on to the report.
int at_start(jpeg_compress_struct* c) {
    if (const int r = alive(c)) return r;
    if (c->global_state != start_state) return fail(common(c), jerr_bad_state, c->global_state);
    return 0;
}

// The library knows only c->dest, and the methods below cast that pointer back to Destination, so
// pub has to stay the first member.
struct Destination {
    jpeg_destination_mgr pub;
    JpegWriteCallback write;
    void* user;
    IPWState* state;
    JOCTET* buffer;
};

// Runs from jpeg_start_compress. The buffer comes from the image pool, which the library empties
// when the image is finished, so nothing here frees it.
void init_destination(j_compress_ptr c) {
    auto* dst = reinterpret_cast<Destination*>(c->dest);
    dst->buffer = static_cast<JOCTET*>((*c->mem->alloc_small)(common(c), JPOOL_IMAGE, output_buffer_bytes));
    dst->pub.next_output_byte = dst->buffer;
    dst->pub.free_in_buffer = output_buffer_bytes;
}

// A result of 0 suspends the library: jpeg_write_scanlines then takes no rows and jcxWriteRows
// reports jerr_cant_suspend. Any other short count is a write error at once.
boolean empty_output_buffer(j_compress_ptr c) {
    auto* dst = reinterpret_cast<Destination*>(c->dest);
    // By the library's rule the whole buffer goes out whatever free_in_buffer says, as the entropy
    // coder may not have stored its own pointers back yet.
    const std::size_t n = dst->write(dst->state, dst->user, dst->buffer, output_buffer_bytes);
    if (n == 0) return FALSE;  // the caller suspends the compressor
    if (n != output_buffer_bytes) ERREXIT(c, JERR_FILE_WRITE);
    dst->pub.next_output_byte = dst->buffer;
    dst->pub.free_in_buffer = output_buffer_bytes;
    return TRUE;
}

// Runs from jpeg_finish_compress and writes the partly filled buffer: with 1000 bytes free, 3096
// go out. An empty remainder makes no call. Suspending is impossible here, so even a result of 0
// is an error.
void term_destination(j_compress_ptr c) {
    auto* dst = reinterpret_cast<Destination*>(c->dest);
    const std::size_t count = output_buffer_bytes - dst->pub.free_in_buffer;
    if (count && dst->write(dst->state, dst->user, dst->buffer, count) != count) ERREXIT(c, JERR_FILE_WRITE);
}

// Scales 64 values (natural order) by the quality rule into table `which`.
void add_table(jpeg_compress_struct* c, int which, int quality, const uint16_t* natural, bool baseline) {
    // The library takes the steps as unsigned int and the scale as a percentage. Quality 75 gives
    // 50, so a step of 16 becomes (16 * 50 + 50) / 100 = 8; quality 50 gives 100 and leaves steps
    // as they are. The baseline flag limits the results to 255.
    unsigned int basic[DCTSIZE2];
    for (int k = 0; k < DCTSIZE2; ++k) basic[k] = natural[k];
    jpeg_add_quant_table(c, which, basic, jpeg_quality_scaling(quality), baseline);
}

// The size setters work in set-up only. State 0 is a compressor already ended; while it
// compresses, its row buffers are sized from the width, so a new size is refused as well.
// The refusal goes through the record's exit path, which returns here: the setters never
// leave by the jump point.
int set_size(jpeg_compress_struct* c, JDIMENSION jpeg_compress_struct::*field, int32_t value) {
    // alive() is not used here, because state 0 with a record still attached must reach the
    // refusal below and be reported.
    if (!c || !c->err) return jdx_bad_cinfo;  // no record to report through: untouched
    if (c->global_state != start_state) {
        c->err->msg_code = jdx_bad_cinfo;
        return fail(common(c), jdx_bad_cinfo);
    }
    // No range test: the library checks 1 to 65500 when compression starts.
    c->*field = JDIMENSION(value);
    return 0;
}

// A negative space is derived from the component count: 3 gives RGB, while 2 has no default and is
// refused. A space given outright is not compared with the count here; the library does that when
// compression starts.
int set_input_space(jpeg_compress_struct* c, int32_t space, int32_t components) {
    if (space < 0) {
        switch (components) {
        case 1: space = JCS_GRAYSCALE; break;
        case 3: space = JCS_RGB; break;
        case 4: space = JCS_CMYK; break;
        default: return fail(common(c), jerr_bad_in_colorspace, components);
        }
    }
    c->in_color_space = J_COLOR_SPACE(space);
    c->input_components = components;
    return 0;
}

}  // namespace

extern "C" {

// On success compression has already started, so the size setters and the table and quality
// setters refuse the object from then on. An error return does not free the record here;
// jcxFreeErrorRecord does.
int jcxCreate(IPWState* state, jpeg_compress_struct* c, uint32_t width, uint32_t height, int32_t colorSpace,
              int32_t components, int32_t quality, const uint16_t* lumaTable, const uint16_t* chromaTable,
              int32_t progressive, int32_t xDensity, int32_t yDensity, int32_t dctMethod, JpegWriteCallback write,
              void* user, jpeg_destination_mgr* dest) {
    if (!c) return jdx_bad_cinfo;
    JpegErrorRecord* r = new_record(state);
    if (!r) return jdx_no_error_record;
    // The record must be attached before jpeg_create_compress, which reports its own errors
    // through it and keeps err while clearing the rest of the structure.
    c->err = &r->mgr;
    JPEG_WRAPPER_JUMP_POINT(r);
    jpeg_create_compress(c);
    // A destination manager from the caller replaces the built-in one; write and user are then not
    // used, and write may be null.
    if (dest) {
        c->dest = dest;
    } else {
        if (!write) return fail(common(c), jerr_file_write);
        // The permanent pool keeps the record until jpeg_destroy_compress. That memory is not
        // cleared, so the fields are set one by one; the output pointers wait for
        // init_destination.
        auto* d = static_cast<Destination*>((*c->mem->alloc_small)(common(c), JPOOL_PERMANENT, sizeof(Destination)));
        d->write = write;
        d->user = user;
        d->state = state;
        d->buffer = nullptr;
        d->pub.init_destination = init_destination;
        d->pub.empty_output_buffer = empty_output_buffer;
        d->pub.term_destination = term_destination;
        c->dest = &d->pub;
    }
    // The sizes can be set only now, as jpeg_create_compress has just brought the object to the
    // start state that set_size asks for.
    if (const int e = jcxSetImageWidth(state, c, int32_t(width))) return e;
    if (const int e = jcxSetImageHeight(state, c, int32_t(height))) return e;
    if (const int e = set_input_space(c, colorSpace, components)) return e;
    // The defaults depend on the input colour space, so that comes first. They also set tables,
    // transform method and density, so everything below has to follow or it would be overwritten.
    jpeg_set_defaults(c);
    if (lumaTable && chromaTable) {
        // The tables come in the order the library's files store them, zigzag.
        uint16_t natural[2][DCTSIZE2];
        // jpeg_natural_order maps a zigzag position to its row-by-row one: entry 2 goes to
        // position 8, the first column of the second row.
        for (int k = 0; k < DCTSIZE2; ++k) {
            natural[0][jpeg_natural_order[k]] = lumaTable[k];
            natural[1][jpeg_natural_order[k]] = chromaTable[k];
        }
        add_table(c, 0, 100, natural[0], true);
        add_table(c, 1, 100, natural[1], true);
    } else {
        // Quality is tested and used only when at least one of the two tables is missing; a single
        // table is ignored.
        if (quality < 0 || quality > 100) return fail(common(c), jcx_bad_quality);
        jpeg_set_quality(c, quality, TRUE);
    }
    c->dct_method = J_DCT_METHOD(dctMethod);
    // Both values must exceed 6, or the library's default density stays: 300 by 6 changes nothing.
    // Unit 1 means dots per inch.
    if (xDensity > 6 && yDensity > 6) {
        c->density_unit = 1;
        c->X_density = uint16_t(xDensity);
        c->Y_density = uint16_t(yDensity);
    }
    // The scan script has to be in place before jpeg_start_compress, which reads it to plan the
    // passes.
    if (progressive) jpeg_simple_progression(c);
    jpeg_start_compress(c, TRUE);
    return 0;
}

int jcxSetImageWidth(IPWState*, jpeg_compress_struct* c, int32_t width) {
    return set_size(c, &jpeg_compress_struct::image_width, width);
}

int jcxSetImageHeight(IPWState*, jpeg_compress_struct* c, int32_t height) {
    return set_size(c, &jpeg_compress_struct::image_height, height);
}

// Changes only the description of the input; the file's own colour space and components stay as
// they were last set.
int jcxSetInputColorSpace(IPWState*, jpeg_compress_struct* c, int32_t colorSpace, int32_t components) {
    if (const int r = alive(c)) return r;
    return set_input_space(c, colorSpace, components);
}

// Replaces both tables 0 and 1, so steps set earlier by jcxSetLumaTable or jcxSetChromaTable are
// lost.
int jcxSetQuality(IPWState*, jpeg_compress_struct* c, int32_t quality) {
    if (const int r = at_start(c)) return r;
    if (quality < 0 || quality > 100) return fail(common(c), jcx_bad_quality);
    JpegErrorRecord* rec = record_of(common(c));
    JPEG_WRAPPER_JUMP_POINT(rec);
    jpeg_set_quality(c, quality, TRUE);
    return 0;
}

// The table is read in natural order, row by row, unlike the zigzag tables of jcxCreate. Quality
// needs no range test, as the library limits it to 1 to 100. Without the baseline flag steps may
// exceed 255.
int jcxSetLumaTable(IPWState*, jpeg_compress_struct* c, int32_t quality, const uint16_t* table) {
    if (const int r = at_start(c)) return r;
    if (!table) return fail(common(c), jdx_bad_cinfo);
    JpegErrorRecord* rec = record_of(common(c));
    JPEG_WRAPPER_JUMP_POINT(rec);
    add_table(c, 0, quality, table, false);
    return 0;
}

int jcxSetChromaTable(IPWState*, jpeg_compress_struct* c, int32_t quality, const uint16_t* table) {
    if (const int r = at_start(c)) return r;
    if (!table) return fail(common(c), jdx_bad_cinfo);
    JpegErrorRecord* rec = record_of(common(c));
    JPEG_WRAPPER_JUMP_POINT(rec);
    add_table(c, 1, quality, table, false);
    return 0;
}

int jcxSetDensity(IPWState*, jpeg_compress_struct* c, uint16_t x, uint16_t y) {
    if (const int r = alive(c)) return r;
    c->density_unit = 1;
    c->X_density = x;
    c->Y_density = y;
    return 0;
}

// Handles at most three components: a grey image uses h0 and v0 only, and a fourth component keeps
// its factors.
int jcxSetSampling(IPWState*, jpeg_compress_struct* c, int32_t h0, int32_t v0, int32_t h1, int32_t v1, int32_t h2,
                   int32_t v2) {
    if (const int r = alive(c)) return r;
    const int32_t f[6] = {h0, v0, h1, v1, h2, v2};
    for (int i = 0; i < 3 && i < c->num_components; ++i) {
        c->comp_info[i].h_samp_factor = f[2 * i];
        c->comp_info[i].v_samp_factor = f[2 * i + 1];
    }
    return 0;
}

// Before the start the largest sampling factor is not known yet, so 16 is answered. Afterwards it
// is one row of MCUs, cut to what is left: factor 2 gives 16, but at row 96 of 100 the answer is
// 4, and after the last row 0.
int jcxGetRowsPerWrite(IPWState*, jpeg_compress_struct* c, uint32_t* rows) {
    if (const int r = alive(c)) return r;
    uint32_t n = 16;
    if (c->global_state != start_state) {
        n = 8u * unsigned(c->max_v_samp_factor);
        const uint32_t left = c->image_height > c->next_scanline ? c->image_height - c->next_scanline : 0;
        if (left < n) n = left;
    }
    if (rows) *rows = n;
    return 0;
}

// The library may take fewer rows than offered, hence the loop. It takes none when the destination
// suspends or when the image already has all its rows, so count must not run past the height.
int jcxWriteRows(IPWState* state, jpeg_compress_struct* c, uint8_t** rows, uint32_t count) {
    if (const int r = alive(c)) return r;
    JpegErrorRecord* rec = record_of(common(c));
    JPEG_WRAPPER_JUMP_POINT(rec);
    for (uint32_t done = 0; done < count;) {
        const JDIMENSION n = jpeg_write_scanlines(c, rows + done, count - done);
        if (n == 0) return fail(common(c), jerr_cant_suspend);
        // One-component input on the direct path: the rows are the raster's, whose pixels
        // past the width in the last word are cleared as its right edge.
        // Only rows that are seen to be whole words apart are touched, so the cleared bytes
        // lie inside the caller's rows.
        if (c->input_components == 1 && c->in_color_space == c->jpeg_color_space && c->num_scans <= 1 && n > 1) {
            bool spaced = true;
            const std::ptrdiff_t stride = rows[done + 1] - rows[done];
            for (JDIMENSION i = 1; i < n && spaced; ++i) spaced = rows[done + i] - rows[done + i - 1] == stride;
            // A width of 10 needs a stride of at least 12. Rows stored bottom-up have a negative
            // stride, fail this test and are left alone.
            if (spaced && stride % 4 == 0 && stride >= std::ptrdiff_t((c->image_width + 3) / 4 * 4) &&
                reinterpret_cast<std::uintptr_t>(rows[done]) % 4 == 0)
                (void)ipClearRightEdge(state, rows[done], int32_t(c->image_width), int32_t(n), int32_t(stride), 8);
        }
        done += n;
    }
    return 0;
}

// The record goes last, since finishing and destroying both report through it. Clearing err makes
// a further call return jdx_bad_cinfo.
int jcxFinish(IPWState*, jpeg_compress_struct* c) {
    if (const int r = alive(c)) return r;
    JpegErrorRecord* rec = record_of(common(c));
    JPEG_WRAPPER_JUMP_POINT(rec);
    jpeg_finish_compress(c);
    jpeg_destroy_compress(c);
    c->err = nullptr;
    free_record(rec);
    return 0;
}

// Releases the record alone and does not call jpeg_destroy_compress. With err cleared, the other
// calls refuse the object.
int jcxFreeErrorRecord(IPWState*, jpeg_compress_struct* c) {
    if (!c) return jdx_bad_cinfo;
    free_record(c->err ? record_of(common(c)) : nullptr);
    c->err = nullptr;
    return 0;
}

// The text lies inside the record, so the pointer holds only until jcxFinish or
// jcxFreeErrorRecord. The state is not tested, so a message can be fetched after a failed call.
int jcxGetMessageBuffer(jpeg_compress_struct* c, const char** text) {
    if (!c || !c->err || !text) return jdx_bad_cinfo;
    *text = record_of(common(c))->text;
    return 0;
}

}  // extern "C"
