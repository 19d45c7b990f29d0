// Raster JPEG encoding (cjpeg...): the stepwise layer that turns raster rows into the
// library's byte-per-sample rows, and whole rasters into streams or memory; see
// rasterjpeg.h.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "iolib/jpeg/iw_common.h"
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

void unpack(const RasterJpegEncoder& e, const uint8_t* packed, uint8_t* out, bool swapped) {
    for (uint32_t x = 0; x < e.width; x += 2) {
        const uint8_t b = packed[swapped ? (x / 2) ^ 3 : x / 2];
        out[x] = e.nibbleTable[b][0];
        if (x + 1 < e.width) out[x + 1] = e.nibbleTable[b][1];
    }
}

void unpack_nibbles(RasterJpegEncoder* e, uint8_t** const* caller, uint32_t rows) {
    for (uint32_t i = 0; i < rows; ++i) unpack(*e, caller[0][i], e->rows[0][i], false);
}

void unpack_raster_nibbles(RasterJpegEncoder* e, uint8_t** const* caller, uint32_t rows) {
    for (uint32_t i = 0; i < rows; ++i) unpack(*e, caller[0][i], e->rows[0][i], true);
}

void free_rows(IPWState* st, RasterJpegEncoder* e) {
    for (auto& a : e->rows) {
        if (!a) continue;
        if (e->ownsBuffers)
            for (uint32_t i = 0; i < e->rowsPerBatch; ++i)
                if (a[i]) st->allocFree[0](a[i], st->allocUserData[0]);
        st->allocFree[0](a, st->allocUserData[0]);
        a = nullptr;
    }
    if (e->nibbleTable) st->allocFree[0](e->nibbleTable, st->allocUserData[0]);
    e->nibbleTable = nullptr;
}

// The compressor ends with a failure (already destroyed by the wrapper, or here).
IPErrorCode abandon(IPWState* st, RasterJpegEncoder* e, long line, int code) {
    free_rows(st, e);
    if (e->jpeg.err && e->jpeg.global_state != 0) jpeg_destroy_compress(&e->jpeg);
    jcxFreeErrorRecord(st, &e->jpeg);
    return report(st, line, code);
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
    e->ownsBuffers = layout != 1 && layout != 4;
    e->rows[0] = static_cast<uint8_t**>(st->allocCalloc[0](e->rowsPerBatch, sizeof(uint8_t*), st->allocUserData[0]));
    if (!e->rows[0]) return abandon(st, e, __LINE__, IPS_NO_MEMORY);
    const std::size_t row_bytes = (std::size_t(width) * 3 + 3) / 4 * 4;
    for (uint32_t i = 0; e->ownsBuffers && i < e->rowsPerBatch; ++i) {
        e->rows[0][i] = static_cast<uint8_t*>(st->allocCalloc[0](1, row_bytes, st->allocUserData[0]));
        if (!e->rows[0][i]) return abandon(st, e, __LINE__, IPS_NO_MEMORY);
    }
    if (layout == 3 || layout == 5) ipGetRowConverter(st, 0, 0, 0, &e->swapper, nullptr);
    if (layout == 6 || layout == 7) {
        e->nibbleTable = static_cast<uint8_t(*)[2]>(st->allocCalloc[0](256, 2, st->allocUserData[0]));
        if (!e->nibbleTable) return abandon(st, e, __LINE__, IPS_NO_MEMORY);
        // 4-bit samples widen so that 15 becomes 255.
        for (unsigned b = 0; b < 256; ++b) {
            e->nibbleTable[b][0] = uint8_t((b >> 4) * 17);
            e->nibbleTable[b][1] = uint8_t((b & 15) * 17);
        }
    }
    return IPS_OK;
}

IPErrorCode cjpegWriteRows(IPWState* st, RasterJpegEncoder* e, uint8_t** const* caller, uint32_t* rows) {
    if (!e || !caller || !caller[0] || !rows) return CJPEG_FAIL(st, IPW_NULL_POINTER);
    uint32_t n = 0;
    if (int r = jcxGetRowsPerWrite(st, &e->jpeg, &n)) return abandon(st, e, __LINE__, r);
    n = std::min(n, e->rowsPerBatch);
    e->layout(e, caller, n);
    if (int r = jcxWriteRows(st, &e->jpeg, e->rows[0], n)) return abandon(st, e, __LINE__, r);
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

}  // extern "C"

namespace {

struct MemoryDestination {
    jpeg_destination_mgr pub;
    uint8_t* buffer;
    std::size_t size;
};
void mem_init(j_compress_ptr c) {
    auto* m = reinterpret_cast<MemoryDestination*>(c->dest);
    m->pub.next_output_byte = m->buffer;
    m->pub.free_in_buffer = m->size;
}
// The caller's buffer is all there is: a full one fails the compression.
boolean mem_full(j_compress_ptr c) {
    ERREXIT(c, JERR_FILE_WRITE);
    return FALSE;
}
void mem_term(j_compress_ptr) {}

int32_t density(int32_t res) { return res >= 32768 && res <= 2147450879 ? (res + 32768) >> 16 : 0; }

IPErrorCode encode_raster(IPWState* st, const Pixr* raster, JpegWriteCallback write, void* user,
                          jpeg_destination_mgr* dest, int32_t quality, int32_t progressive, int32_t dct) {
    if (IPErrorCode r = pixrValidate(st, raster, PIXR_BYTE_ORDER_0, PIXR_DEPTH_4 | PIXR_DEPTH_8,
                                     PIXR_CHANNELS_1 | PIXR_CHANNELS_3, PIXR_FRAME_32))
        return CJPEG_FAIL(st, r);
    const int channels = raster->channelCount > 1 ? 3 : 1;
    const PixrBody& ref = (channels == 3 ? raster->u.channels[0] : raster)->u.body;
    // How three 4-bit channels would be coded is not settled; they are refused.
    if (channels == 3 && ref.depth != 8) return CJPEG_FAIL(st, IPS_BAD_PARAMETER);
    const int32_t layout = channels == 3 ? 3 : ref.depth == 8 ? 5 : 7;
    RasterJpegEncoder e{};
    if (IPErrorCode r = cjpegOpen(st, &e, uint32_t(ref.width), uint32_t(ref.height), -1, channels, quality, nullptr,
                                  nullptr, progressive, density(ref.xResolution), density(ref.yResolution), dct, write,
                                  user, dest, layout))
        return CJPEG_FAIL(st, r);
    uint8_t* origin[3] = {};
    for (int c = 0; c < channels; ++c) {
        const PixrBody& b = (channels == 3 ? raster->u.channels[c] : raster)->u.body;
        origin[c] = b.framedOrigin + std::ptrdiff_t(b.stride) * b.frame + b.frame * b.depth / 8;
    }
    uint8_t** arrays[3] = {};
    for (int c = 0; c < channels; ++c) {
        arrays[c] = static_cast<uint8_t**>(st->allocCalloc[0](e.rowsPerBatch, sizeof(uint8_t*), st->allocUserData[0]));
        if (!arrays[c]) {
            for (auto& a : arrays)
                if (a) st->allocFree[0](a, st->allocUserData[0]);
            return abandon(st, &e, __LINE__, IPS_NO_MEMORY);
        }
    }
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
    for (auto& a : arrays)
        if (a) st->allocFree[0](a, st->allocUserData[0]);
    if (!r) r = cjpegClose(st, &e);
    return r ? CJPEG_FAIL(st, r) : IPS_OK;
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
    if (!raster || !buffer || !written) return CJPEG_FAIL(st, IPW_NULL_POINTER);
    *written = 0;
    MemoryDestination m{};
    m.buffer = buffer;
    m.size = size;
    m.pub.init_destination = mem_init;
    m.pub.empty_output_buffer = mem_full;
    m.pub.term_destination = mem_term;
    if (IPErrorCode r = encode_raster(st, raster, nullptr, nullptr, &m.pub, quality, progressive, dctMethod)) return r;
    *written = size - m.pub.free_in_buffer;
    return IPS_OK;
}

}  // extern "C"
