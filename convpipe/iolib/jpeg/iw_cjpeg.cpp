// Raster JPEG encoding (cjpeg...): the stepwise layer that turns raster rows into the
// library's byte-per-sample rows, whole rasters into streams or memory, and the banded
// mode, which takes an image band by band into memory; see rasterjpeg.h.
//
// A banded encoder is one compressor kept open across calls: each band's rows go to the
// library in batches of exactly the band's rows, and the library carries its partial MCU
// rows from one band to the next, so the stream is the one the whole image would give.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "iolib/jpeg/iw_common.h"
#include "iolib/jpeg/jpeg_messages.h"
#include "rasterjpeg.h"
// After jpeglib.h, which rasterjpeg.h includes.
#include <jerror.h>

namespace {

constexpr const char* source_name = "convpipe/iolib/jpeg/iw_cjpeg";
constexpr uint32_t max_side = convpipe::jpeg::max_raster_side;

IPErrorCode report(IPWState* st, long line, IPErrorCode code) {
    return convpipe::jpeg::report(st, source_name, line, code);
}
#define CJPEG_FAIL(st, code) report((st), __LINE__, (code))

void use_caller_rows(RasterJpegEncoder* e, uint8_t** const* caller, uint32_t rows) {
    for (uint32_t i = 0; i < rows; ++i) e->rows[0][i] = caller[0][i];
}

void interleave_planes(RasterJpegEncoder* e, uint8_t** const* caller, uint32_t rows) {
    for (uint32_t i = 0; i < rows; ++i)
        for (uint32_t x = 0; x < e->width; ++x)
            for (int c = 0; c < 3; ++c) e->rows[0][i][3 * x + uint32_t(c)] = caller[c][i][x];
}

// The raster core's interleave gives pixels as C, B, A: plane 0 goes in as C.
void interleave_raster_planes(RasterJpegEncoder* e, uint8_t** const* caller, uint32_t rows) {
    for (uint32_t i = 0; i < rows; ++i)
        ipInterleave3Row(e->state, e->rows[0][i], caller[2][i], caller[1][i], caller[0][i], intptr_t(e->width));
}

void raster_grey_rows(RasterJpegEncoder* e, uint8_t** const* caller, uint32_t rows) {
    const uint32_t words = e->width / 4;
    for (uint32_t i = 0; i < rows; ++i) {
        e->swapper(e->state, caller[0][i], e->rows[0][i], intptr_t(words));
        for (uint32_t x = words * 4; x < e->width; ++x) e->rows[0][i][x] = caller[0][i][x ^ 3];
    }
}

// count 4-bit samples, first in the high nibble, to 8-bit ones; in the raster's byte order
// packed byte i lies at i XOR 3. An odd last sample takes the high nibble of its byte.
void unpack_row(uint32_t count, const uint8_t* packed, uint8_t* out, const uint8_t (*table)[2], bool swapped) {
    for (uint32_t x = 0; x < count; x += 2) {
        const uint8_t b = packed[swapped ? (x / 2) ^ 3 : x / 2];
        out[x] = table[b][0];
        if (x + 1 < count) out[x + 1] = table[b][1];
    }
}

void unpack_nibbles(RasterJpegEncoder* e, uint8_t** const* caller, uint32_t rows) {
    for (uint32_t i = 0; i < rows; ++i) unpack_row(e->width, caller[0][i], e->rows[0][i], e->nibbleTable, false);
}

void unpack_raster_nibbles(RasterJpegEncoder* e, uint8_t** const* caller, uint32_t rows) {
    for (uint32_t i = 0; i < rows; ++i) unpack_row(e->width, caller[0][i], e->rows[0][i], e->nibbleTable, true);
}

// The nibble table of layouts 6 and 7, from allocator set 0: the entry for byte b widens
// its two 4-bit samples by 17, so that 15 becomes 255. Null when memory runs out.
uint8_t (*make_nibble_table(IPWState* st))[2] {
    auto* table = static_cast<uint8_t(*)[2]>(st->allocCalloc[0](256, 2, st->allocUserData[0]));
    if (!table) return nullptr;
    for (unsigned b = 0; b < 256; ++b) {
        table[b][0] = uint8_t((b >> 4) * 17);
        table[b][1] = uint8_t((b & 15) * 17);
    }
    return table;
}

// The built-in quantisation tables of cjpegSetTables, row-major (row = vertical
// frequency), before quality scaling.
constexpr uint16_t builtin_luma[64] = {
    16, 24, 28, 32, 36, 40, 52, 72,
    24, 24, 28, 32, 36, 40, 60, 68,
    28, 28, 32, 36, 40, 58, 68, 56,
    32, 36, 40, 48, 52, 68, 80, 62,
    36, 46, 52, 56, 68, 110, 104, 78,
    40, 52, 56, 68, 82, 104, 114, 92,
    52, 64, 68, 88, 104, 122, 120, 102,
    72, 68, 96, 98, 112, 100, 104, 100};
constexpr uint16_t builtin_chroma[64] = {
    36, 38, 40, 48, 100, 100, 100, 100,
    38, 38, 40, 66, 100, 100, 100, 100,
    40, 38, 56, 100, 100, 100, 100, 100,
    48, 66, 100, 100, 100, 100, 100, 100,
    100, 100, 100, 100, 100, 100, 100, 100,
    100, 100, 100, 100, 100, 100, 100, 100,
    100, 100, 100, 100, 100, 100, 100, 100,
    100, 100, 100, 100, 100, 100, 100, 100};

void free_rows(IPWState* st, RasterJpegEncoder* e) {
    convpipe::jpeg::free_row_arrays(st, e->ownsBuffers != 0, e->rows, e->rowsPerBatch);
    if (e->nibbleTable) st->allocFree[0](e->nibbleTable, st->allocUserData[0]);
    e->nibbleTable = nullptr;
}

// Whatever is left of an encoder: its rows, its compressor if still alive (the wrapper
// destroys it on a failure) and the compressor's error record.
void end_encoder(IPWState* st, RasterJpegEncoder* e) {
    free_rows(st, e);
    if (e->jpeg.err && e->jpeg.global_state != 0) jpeg_destroy_compress(&e->jpeg);
    jcxFreeErrorRecord(st, &e->jpeg);
}

// The compressor ends with a failure (already destroyed by the wrapper, or here).
IPErrorCode abandon(IPWState* st, RasterJpegEncoder* e, long line, int code) {
    end_encoder(st, e);
    return report(st, line, code);
}

// The layout conversion and the write of `rows` rows (at most a batch) of the caller's.
int write_batch(IPWState* st, RasterJpegEncoder* e, uint8_t** const* caller, uint32_t rows) {
    e->layout(e, caller, rows);
    return jcxWriteRows(st, &e->jpeg, e->rows[0], rows);
}

}  // namespace

extern "C" {

IPErrorCode cjpegOpen(IPWState* st, RasterJpegEncoder* e, uint32_t width, uint32_t height, int32_t colorSpace,
                      int32_t components, int32_t quality, const uint16_t* luma, const uint16_t* chroma,
                      int32_t progressive, int32_t xDensity, int32_t yDensity, int32_t dctMethod,
                      JpegWriteCallback write, void* user, jpeg_destination_mgr* dest, int32_t layout) {
    if (width < 1 || width > max_side || height < 1 || height > max_side || components < 1 || components > 3 ||
        quality < 0 || quality > 100)
        return CJPEG_FAIL(st, IPS_BAD_PARAMETER);
    if (!e || (!write && !dest)) return CJPEG_FAIL(st, IPW_NULL_POINTER);
    e->state = st;
    if (int r = jcxCreate(st, &e->jpeg, width, height, colorSpace, components, quality, luma, chroma, progressive,
                          xDensity, yDensity, dctMethod, write, user, dest))
        return abandon(st, e, __LINE__, r);
    if (layout < 1 || layout > 7) return abandon(st, e, __LINE__, IPS_BAD_PARAMETER);
    e->layoutCode = layout;
    e->width = width;
    e->rowsPerBatch = 8u * uint32_t(e->jpeg.max_v_samp_factor);
    static const JpegEncodeLayoutRoutine routines[8] = {
        nullptr, use_caller_rows, interleave_planes, interleave_raster_planes, use_caller_rows,
        raster_grey_rows, unpack_nibbles, unpack_raster_nibbles};
    e->layout = routines[layout];
    // The library takes interleaved rows: the encoder's own rows are one channel whatever
    // the layout.
    e->ownsBuffers = layout != 1 && layout != 4;
    if (convpipe::jpeg::alloc_row_arrays(st, 1, e->rowsPerBatch, width, e->ownsBuffers != 0, e->rows) != IPS_OK)
        return abandon(st, e, __LINE__, IPS_NO_MEMORY);
    if (layout == 3 || layout == 5) ipGetRowConverter(st, 0, 0, 0, &e->swapper, nullptr);
    if (layout == 6 || layout == 7) {
        e->nibbleTable = make_nibble_table(st);
        if (!e->nibbleTable) return abandon(st, e, __LINE__, IPS_NO_MEMORY);
    }
    return IPS_OK;
}

IPErrorCode cjpegWriteRows(IPWState* st, RasterJpegEncoder* e, uint8_t** const* caller, uint32_t* rows) {
    if (!e || !caller || !caller[0] || !rows) return CJPEG_FAIL(st, IPW_NULL_POINTER);
    uint32_t n = 0;
    if (int r = jcxGetRowsPerWrite(st, &e->jpeg, &n)) return abandon(st, e, __LINE__, r);
    n = std::min(n, e->rowsPerBatch);
    if (int r = write_batch(st, e, caller, n)) return abandon(st, e, __LINE__, r);
    *rows = n;
    return IPS_OK;
}

IPErrorCode cjpegClose(IPWState* st, RasterJpegEncoder* e) {
    if (!e) return CJPEG_FAIL(st, IPW_NULL_POINTER);
    free_rows(st, e);
    if (int r = jcxFinish(st, &e->jpeg)) return abandon(st, e, __LINE__, r);
    return IPS_OK;
}

IPErrorCode cjpegRowsPerBatch(IPWState* st, RasterJpegEncoder* e, uint32_t* rows) {
    if (!e || !rows) return CJPEG_FAIL(st, IPW_NULL_POINTER);
    *rows = e->rowsPerBatch;
    return IPS_OK;
}

IPErrorCode cjpegAllocRows(IPWState* st, RasterJpegEncoder* e, int32_t buffers, uint8_t** arrays[3]) {
    if (!e || !arrays) return CJPEG_FAIL(st, IPW_NULL_POINTER);
    if (arrays[0]) return CJPEG_FAIL(st, IPW_EXPECTED_NULL);
    // A batch is sized when the encoder opens.
    if (e->rowsPerBatch == 0) return CJPEG_FAIL(st, IPS_BAD_PARAMETER);
    if (convpipe::jpeg::alloc_row_arrays(st, convpipe::jpeg::channels_of_layout(e->layoutCode), e->rowsPerBatch,
                                         e->width, buffers != 0, arrays) != IPS_OK)
        return CJPEG_FAIL(st, IPS_NO_MEMORY);
    return IPS_OK;
}

IPErrorCode cjpegFreeRows(IPWState* st, RasterJpegEncoder* e, int32_t buffers, uint8_t** arrays[3]) {
    if (!e || !arrays) return CJPEG_FAIL(st, IPW_NULL_POINTER);
    convpipe::jpeg::free_row_arrays(st, buffers != 0, arrays, e->rowsPerBatch);
    return IPS_OK;
}

IPErrorCode cjpegSetTables(IPWState* st, jpeg_compress_struct* c, int32_t quality, int32_t kind, const uint16_t* luma,
                           const uint16_t* chroma) {
    if (!c) return CJPEG_FAIL(st, IPW_NULL_POINTER);
    if (kind == 1) {
        luma = builtin_luma;
        chroma = builtin_chroma;
    } else if (kind == 2) {
        if (!luma || !chroma) return CJPEG_FAIL(st, IPW_NULL_POINTER);
    } else {
        return IPS_OK;
    }
    if (int r = jcxSetLumaTable(st, c, quality, luma)) return CJPEG_FAIL(st, r);
    if (int r = jcxSetChromaTable(st, c, quality, chroma)) return CJPEG_FAIL(st, r);
    return IPS_OK;
}

IPErrorCode cjpegGetMcuRows(IPWState* st, RasterJpegEncoder* e, uint32_t* rows) {
    if (rows) *rows = 0;
    if (!e || !rows) return CJPEG_FAIL(st, IPW_NULL_POINTER);
    // The library counts a scan's MCU rows as it starts the scan (ITU-T T.81 A.2: a scan of
    // one component is not interleaved and counts its block rows).
    const int s = e->jpeg.global_state;
    if (!e->jpeg.err || s < 101 || s > 103) return CJPEG_FAIL(st, convpipe::jpeg::jdx_bad_cinfo);
    *rows = e->jpeg.MCU_rows_in_scan;
    return IPS_OK;
}

IPErrorCode cjpegFreeErrorRecord(IPWState* st, RasterJpegEncoder* e) {
    if (!e) return CJPEG_FAIL(st, IPW_NULL_POINTER);
    end_encoder(st, e);
    return IPS_OK;
}

IPErrorCode cjpegGetMessageBuffer(IPWState* st, RasterJpegEncoder* e, const char** text) {
    if (text) *text = nullptr;
    if (!e || !text) return CJPEG_FAIL(st, IPW_NULL_POINTER);
    if (int r = jcxGetMessageBuffer(&e->jpeg, text)) {
        *text = nullptr;
        return CJPEG_FAIL(st, r);
    }
    return IPS_OK;
}

IPErrorCode cjpegUnpackNibbleRow(IPWState* st, uint32_t count, const uint8_t* packed, uint8_t* row,
                                 const uint8_t (*table)[2]) {
    if (!packed || !row || !table) return CJPEG_FAIL(st, IPW_NULL_POINTER);
    unpack_row(count, packed, row, table, false);
    return IPS_OK;
}

IPErrorCode cjpegUnpackRasterNibbleRow(IPWState* st, uint32_t count, const uint8_t* packed, uint8_t* row,
                                       const uint8_t (*table)[2]) {
    if (!packed || !row || !table) return CJPEG_FAIL(st, IPW_NULL_POINTER);
    unpack_row(count, packed, row, table, true);
    return IPS_OK;
}

}  // extern "C"

namespace {

// The memory destination of cjpegPixrToMemory and the banded mode: the library writes
// straight into the caller's buffer.
void mem_init(j_compress_ptr c) {
    auto* m = reinterpret_cast<RasterJpegMemoryDest*>(c->dest);
    m->pub.next_output_byte = m->buffer;
    m->pub.free_in_buffer = m->size;
}
// The caller's buffer is all there is: a full one fails the compression.
boolean mem_full(j_compress_ptr c) {
    ERREXIT(c, JERR_FILE_WRITE);
    return FALSE;
}
void mem_term(j_compress_ptr) {}

void set_memory(RasterJpegMemoryDest& m, uint8_t* buffer, std::size_t size) {
    m.buffer = buffer;
    m.size = size;
    m.pub.init_destination = mem_init;
    m.pub.empty_output_buffer = mem_full;
    m.pub.term_destination = mem_term;
}

int32_t density(int32_t res) { return res >= 32768 && res <= 2147450879 ? (res + 32768) >> 16 : 0; }

// What the encoder takes of a raster: its checks, channels, depth and the layout they give.
struct RasterShape {
    int channels;
    const PixrBody* ref;
    int32_t layout;
};

IPErrorCode check_raster(IPWState* st, const Pixr* raster, RasterShape* shape) {
    if (IPErrorCode r = pixrValidate(st, raster, PIXR_BYTE_ORDER_0, PIXR_DEPTH_4 | PIXR_DEPTH_8,
                                     PIXR_CHANNELS_1 | PIXR_CHANNELS_3, PIXR_FRAME_32))
        return CJPEG_FAIL(st, r);
    const int channels = raster->channelCount > 1 ? 3 : 1;
    const PixrBody& ref = (channels == 3 ? raster->u.channels[0] : raster)->u.body;
    // How three 4-bit channels would be coded is not settled; they are refused.
    if (channels == 3 && ref.depth != 8) return CJPEG_FAIL(st, IPS_BAD_PARAMETER);
    *shape = RasterShape{channels, &ref, channels == 3 ? 3 : ref.depth == 8 ? 5 : 7};
    return IPS_OK;
}

// The address of each channel's image row `row`.
void channel_rows(const Pixr* raster, int channels, int32_t row, uint8_t* out[3]) {
    for (int c = 0; c < channels; ++c) {
        const PixrBody& b = (channels == 3 ? raster->u.channels[c] : raster)->u.body;
        out[c] = b.framedOrigin + std::ptrdiff_t(b.stride) * (b.frame + row) + b.frame * b.depth / 8;
    }
}

IPErrorCode encode_raster(IPWState* st, const Pixr* raster, JpegWriteCallback write, void* user,
                          jpeg_destination_mgr* dest, int32_t quality, int32_t progressive, int32_t dct) {
    RasterShape shape{};
    if (IPErrorCode r = check_raster(st, raster, &shape)) return r;
    const PixrBody& ref = *shape.ref;
    const int channels = shape.channels;
    RasterJpegEncoder e{};
    if (IPErrorCode r = cjpegOpen(st, &e, uint32_t(ref.width), uint32_t(ref.height), -1, channels, quality, nullptr,
                                  nullptr, progressive, density(ref.xResolution), density(ref.yResolution), dct, write,
                                  user, dest, shape.layout))
        return CJPEG_FAIL(st, r);
    uint8_t* origin[3] = {};
    channel_rows(raster, channels, 0, origin);
    uint8_t** arrays[3] = {};
    if (IPErrorCode r = cjpegAllocRows(st, &e, 0, arrays)) return abandon(st, &e, __LINE__, r);
    IPErrorCode r = IPS_OK;
    for (int32_t y = 0; y < ref.height && !r;) {
        const uint32_t n = std::min(e.rowsPerBatch, uint32_t(ref.height - y));
        for (int c = 0; c < channels; ++c)
            for (uint32_t i = 0; i < n; ++i) arrays[c][i] = origin[c] + std::ptrdiff_t(y + int32_t(i)) * ref.stride;
        uint32_t went = 0;
        r = cjpegWriteRows(st, &e, arrays, &went);
        if (!r && went == 0) r = abandon(st, &e, __LINE__, IPS_INTERNAL);
        y += int32_t(went);
    }
    cjpegFreeRows(st, &e, 0, arrays);
    if (!r) r = cjpegClose(st, &e);
    return r ? CJPEG_FAIL(st, r) : IPS_OK;
}

// Ends a banded encoder on a failure: its arrays, rows, compressor, error record and the
// record itself, and the caller's pointer.
IPErrorCode end_bands(IPWState* st, RasterJpegEncoder** enc, long line, IPErrorCode code) {
    RasterJpegEncoder* e = *enc;
    convpipe::jpeg::free_row_arrays(st, false, e->bandRows, e->rowsPerBatch);
    end_encoder(st, e);
    st->allocFree[0](e, st->allocUserData[0]);
    *enc = nullptr;
    return report(st, line, code);
}

}  // namespace

extern "C" {

IPErrorCode cjpegPixrToStream(IPWState* st, const Pixr* raster, JpegWriteCallback write, void* user,
                              int32_t quality, int32_t progressive) {
    if (!raster || !write) return CJPEG_FAIL(st, IPW_NULL_POINTER);
    return encode_raster(st, raster, write, user, nullptr, quality, progressive, 0);
}

IPErrorCode cjpegPixrToFile(IPWState* st, const Pixr* raster, FILE* file, int32_t quality, int32_t progressive) {
    if (!raster || !file) return CJPEG_FAIL(st, IPW_NULL_POINTER);
    auto write_file = [](IPWState*, void* user, const uint8_t* buffer, std::size_t count) {
        return std::fwrite(buffer, 1, count, static_cast<FILE*>(user));
    };
    return encode_raster(st, raster, write_file, file, nullptr, quality, progressive, 0);
}

IPErrorCode cjpegPixrToMemory(IPWState* st, const Pixr* raster, uint8_t* buffer, size_t size, int32_t quality,
                              int32_t progressive, int32_t dctMethod, size_t* written) {
    if (written) *written = 0;
    if (!raster || !buffer || !written) return CJPEG_FAIL(st, IPW_NULL_POINTER);
    RasterJpegMemoryDest m{};
    set_memory(m, buffer, size);
    if (IPErrorCode r = encode_raster(st, raster, nullptr, nullptr, &m.pub, quality, progressive, dctMethod)) return r;
    *written = size - m.pub.free_in_buffer;
    return IPS_OK;
}

IPErrorCode cjpegBeginBands(IPWState* st, const Pixr* band, uint32_t imageHeight, uint8_t* buffer, size_t size,
                            int32_t quality, const uint16_t* luma, const uint16_t* chroma, int32_t progressive,
                            int32_t colorSpace, int32_t dctMethod, RasterJpegEncoder** encoder) {
    if (!encoder) return CJPEG_FAIL(st, IPW_NULL_POINTER);
    // The caller's pointer is cleared on failure: one that holds an encoder would lose it.
    if (*encoder) return CJPEG_FAIL(st, IPW_EXPECTED_NULL);
    if (!band || !buffer) return CJPEG_FAIL(st, IPW_NULL_POINTER);
    RasterShape shape{};
    if (IPErrorCode r = check_raster(st, band, &shape)) return r;
    const PixrBody& ref = *shape.ref;
    auto* e = static_cast<RasterJpegEncoder*>(st->allocCalloc[0](1, sizeof(RasterJpegEncoder), st->allocUserData[0]));
    if (!e) return CJPEG_FAIL(st, IPS_NO_MEMORY);
    set_memory(e->memory, buffer, size);
    if (IPErrorCode r = cjpegOpen(st, e, uint32_t(ref.width), imageHeight, colorSpace, shape.channels, quality, luma,
                                  chroma, progressive, density(ref.xResolution), density(ref.yResolution), dctMethod,
                                  nullptr, nullptr, &e->memory.pub, shape.layout)) {
        st->allocFree[0](e, st->allocUserData[0]);
        return CJPEG_FAIL(st, r);
    }
    e->bandChannels = shape.channels;
    e->bandDepth = ref.depth;
    e->height = imageHeight;
    e->rowsDone = 0;
    if (IPErrorCode r = cjpegAllocRows(st, e, 0, e->bandRows)) {
        *encoder = e;
        return end_bands(st, encoder, __LINE__, r);
    }
    *encoder = e;
    return IPS_OK;
}

IPErrorCode cjpegWriteBand(IPWState* st, const Pixr* band, int32_t firstRow, int32_t rowCount,
                           RasterJpegEncoder** encoder) {
    if (!encoder || !*encoder) return CJPEG_FAIL(st, IPW_NULL_POINTER);
    RasterJpegEncoder* e = *encoder;
    if (!band) return end_bands(st, encoder, __LINE__, IPW_NULL_POINTER);
    RasterShape shape{};
    if (IPErrorCode r = check_raster(st, band, &shape)) return end_bands(st, encoder, __LINE__, r);
    const PixrBody& ref = *shape.ref;
    // The band must continue the image the encoder was opened for, inside its own rows and
    // the image's rows still to come.
    if (shape.channels != e->bandChannels || ref.depth != e->bandDepth || uint32_t(ref.width) != e->width ||
        firstRow < 0 || rowCount < 0 || int64_t(firstRow) + rowCount > ref.height ||
        uint32_t(rowCount) > e->height - e->rowsDone)
        return end_bands(st, encoder, __LINE__, IPS_BAD_PARAMETER);
    channel_rows(band, shape.channels, firstRow, e->bandNext);
    e->bandStride = ref.stride;
    for (uint32_t left = uint32_t(rowCount); left > 0;) {
        // Exactly the band's rows go, a batch at a time; the library buffers what it
        // needs across the bands.
        const uint32_t n = std::min(left, e->rowsPerBatch);
        for (int c = 0; c < shape.channels; ++c)
            for (uint32_t i = 0; i < n; ++i) e->bandRows[c][i] = e->bandNext[c] + std::ptrdiff_t(i) * e->bandStride;
        if (int r = write_batch(st, e, e->bandRows, n)) return end_bands(st, encoder, __LINE__, r);
        for (int c = 0; c < shape.channels; ++c) e->bandNext[c] += std::ptrdiff_t(n) * e->bandStride;
        left -= n;
        e->rowsDone += n;
    }
    return IPS_OK;
}

IPErrorCode cjpegEndBands(IPWState* st, RasterJpegEncoder** encoder, size_t* written) {
    if (written) *written = 0;
    if (!encoder || !*encoder || !written) return CJPEG_FAIL(st, IPW_NULL_POINTER);
    RasterJpegEncoder* e = *encoder;
    convpipe::jpeg::free_row_arrays(st, false, e->bandRows, e->rowsPerBatch);
    if (IPErrorCode r = cjpegClose(st, e)) return end_bands(st, encoder, __LINE__, r);
    *written = e->memory.size - e->memory.pub.free_in_buffer;
    st->allocFree[0](e, st->allocUserData[0]);
    *encoder = nullptr;
    return IPS_OK;
}

}  // extern "C"
