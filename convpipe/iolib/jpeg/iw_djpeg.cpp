// Raster JPEG decoding (djpeg...): the stepwise layer that puts the library's rows into
// the raster's layouts, and whole-image calls over it; see rasterjpeg.h.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "iolib/jpeg/iw_common.h"
#include "rasterjpeg.h"
#include "tifffx.h"

namespace {

constexpr const char* source_name = "convpipe/iolib/jpeg/iw_djpeg";
constexpr uint32_t max_side = convpipe::jpeg::max_raster_side;

IPErrorCode report(IPWState* st, long line, IPErrorCode code) {
    return convpipe::jpeg::report(st, source_name, line, code);
}
#define DJPEG_FAIL(st, code) report((st), __LINE__, (code))

int channels_of(int32_t layout) { return layout == 2 || layout == 3 ? 3 : 1; }

// Each caller row gets a whole-word copy of the plain row: the bytes of the last word
// past the width are left as they were.
void to_raster_order(const RasterJpegDecoder& d, const uint8_t* src, uint8_t* dst) {
    const uint32_t words = d.width / 4;
    d.swapper(d.state, src, dst, intptr_t(words));
    for (uint32_t x = words * 4; x < d.width; ++x) dst[x ^ 3] = src[x];
}

void split_planes(RasterJpegDecoder* d, uint8_t** const* caller, uint32_t rows) {
    for (uint32_t i = 0; i < rows; ++i) {
        const uint8_t* src = d->rows[0][i];
        for (uint32_t x = 0; x < d->width; ++x)
            for (int c = 0; c < 3; ++c) caller[c][i][x] = src[3 * x + uint32_t(c)];
    }
}

// The raster core's split takes pixels as C, B, A: the third sample goes to plane A.
void split_planes_to_raster(RasterJpegDecoder* d, uint8_t** const* caller, uint32_t rows) {
    for (uint32_t i = 0; i < rows; ++i)
        ipDeinterleave3Row(d->state, d->rows[0][i], caller[2][i], caller[1][i], caller[0][i], intptr_t(d->width));
}

void grey_to_raster(RasterJpegDecoder* d, uint8_t** const* caller, uint32_t rows) {
    for (uint32_t i = 0; i < rows; ++i) to_raster_order(*d, d->rows[0][i], caller[0][i]);
}

void grey_to_nibbles(RasterJpegDecoder* d, uint8_t** const* caller, uint32_t rows) {
    for (uint32_t i = 0; i < rows; ++i) ipPackBytesToNibbles(d->state, d->rows[0][i], caller[0][i], intptr_t(d->width));
}

void grey_to_nibbles_swapped(RasterJpegDecoder* d, uint8_t** const* caller, uint32_t rows) {
    for (uint32_t i = 0; i < rows; ++i)
        ipPackBytesToNibblesSwapped(d->state, d->rows[0][i], caller[0][i], intptr_t(d->width));
}

void free_arrays(IPWState* st, bool buffers, uint8_t** arrays[3], uint32_t rows) {
    for (int c = 0; c < 3; ++c) {
        if (!arrays[c]) continue;
        if (buffers)
            for (uint32_t i = 0; i < rows; ++i)
                if (arrays[c][i]) st->allocFree[0](arrays[c][i], st->allocUserData[0]);
        st->allocFree[0](arrays[c], st->allocUserData[0]);
        arrays[c] = nullptr;
    }
}

IPErrorCode alloc_arrays(IPWState* st, const RasterJpegDecoder& d, bool buffers, uint8_t** arrays[3]) {
    const int n = channels_of(d.layoutCode);
    const std::size_t row_bytes = (std::size_t(d.width) * 3 + 3) / 4 * 4;
    for (int c = 0; c < n; ++c) {
        arrays[c] = static_cast<uint8_t**>(st->allocCalloc[0](d.rowsPerBatch, sizeof(uint8_t*), st->allocUserData[0]));
        if (!arrays[c]) {
            free_arrays(st, buffers, arrays, d.rowsPerBatch);
            return IPS_NO_MEMORY;
        }
        for (uint32_t i = 0; buffers && i < d.rowsPerBatch; ++i) {
            arrays[c][i] = static_cast<uint8_t*>(st->allocCalloc[0](1, row_bytes, st->allocUserData[0]));
            if (!arrays[c][i]) {
                free_arrays(st, buffers, arrays, d.rowsPerBatch);
                return IPS_NO_MEMORY;
            }
        }
    }
    return IPS_OK;
}

// The decompressor ends with a failure: it is already destroyed, and its record goes.
IPErrorCode wrapper_failed(IPWState* st, RasterJpegDecoder* d, long line, int code) {
    jdxFreeErrorRecord(st, &d->jpeg);
    return report(st, line, code);
}

}  // namespace

extern "C" {

IPErrorCode djpegOpen(IPWState* st, RasterJpegDecoder* d, JpegReadCallback read, void* user, int32_t layout,
                      double scale, int32_t outColour, uint32_t* width, uint32_t* height, int32_t* components) {
    if (!d || !width || !height || !components) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    d->state = st;
    if (int e = jdxCreate(st, &d->jpeg, read, user)) return wrapper_failed(st, d, __LINE__, e);
    uint32_t w = 0, h = 0;
    int32_t comps = 0;
    int e = jdxGetComponents(st, &d->jpeg, &comps);
    if (!e) e = jdxSetScale(st, &d->jpeg, scale, &w, &h);
    if (e) return wrapper_failed(st, d, __LINE__, e);
    if (w < 1 || w > max_side || h < 1 || h > max_side || comps < 1 || comps > 3) {
        jdxDestroy(st, &d->jpeg);
        return DJPEG_FAIL(st, IPS_BAD_PARAMETER);
    }
    // Between the header and the start: a caller that knows the data is RGB stops
    // libjpeg's guess of YCbCr for a stream without an Adobe marker.
    if (d->dataIsRgb && comps == 3) d->jpeg.jpeg_color_space = JCS_RGB;
    d->layoutCode = layout;
    d->layout = nullptr;
    d->swapper = nullptr;
    if (layout >= 4 && layout <= 7 && outColour != JDX_OUT_GREY) {
        jdxDestroy(st, &d->jpeg);
        return DJPEG_FAIL(st, TFX_JPEG_LAYOUT_COLOUR);
    }
    if (layout >= 1 && layout <= 7) {
        if ((e = jdxSetOutColorSpace(st, &d->jpeg, outColour))) return wrapper_failed(st, d, __LINE__, e);
        switch (layout) {
        case 2: d->layout = split_planes; break;
        case 3: d->layout = split_planes_to_raster; break;
        case 5: d->layout = grey_to_raster; break;
        case 6: d->layout = grey_to_nibbles; break;
        case 7: d->layout = grey_to_nibbles_swapped; break;
        default: break;
        }
        if (layout == 3 || layout == 5) ipGetRowConverter(st, 0, 0, 0, &d->swapper, nullptr);
    }
    if ((e = jdxSetSmoothing(st, &d->jpeg, 0))) return wrapper_failed(st, d, __LINE__, e);
    int32_t multi = 0;
    if ((e = jdxIsMultiScan(st, &d->jpeg, d->buffered, &multi))) return wrapper_failed(st, d, __LINE__, e);
    if ((e = jdxBeginDecompress(st, &d->jpeg))) return wrapper_failed(st, d, __LINE__, e);
    d->rowsPerBatch = 8u * uint32_t(d->jpeg.max_v_samp_factor);
    d->width = w;
    uint8_t** own[3] = {};
    if (alloc_arrays(st, *d, true, own) != IPS_OK) {
        jdxDestroy(st, &d->jpeg);
        return DJPEG_FAIL(st, IPS_NO_MEMORY);
    }
    std::copy(own, own + 3, d->rows);
    d->ownsBuffers = 1;
    *width = w;
    *height = h;
    *components = comps;
    return IPS_OK;
}

IPErrorCode djpegReadRows(IPWState* st, RasterJpegDecoder* d, uint8_t** const* caller, uint32_t* rows) {
    if (!d || !caller || !rows || !caller[0]) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    uint32_t n = 0;
    int e = jdxGetRowsPerRead(st, &d->jpeg, &n);
    if (!e) e = jdxReadRows(st, &d->jpeg, d->layout ? d->rows[0] : caller[0], n);
    if (e) {
        free_arrays(st, d->ownsBuffers != 0, d->rows, d->rowsPerBatch);
        return wrapper_failed(st, d, __LINE__, e);
    }
    if (d->layout) d->layout(d, caller, n);
    *rows = n;
    return IPS_OK;
}

IPErrorCode djpegClose(IPWState* st, RasterJpegDecoder* d) {
    if (!d) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    free_arrays(st, d->ownsBuffers != 0, d->rows, d->rowsPerBatch);
    if (int e = jdxFinish(st, &d->jpeg)) return wrapper_failed(st, d, __LINE__, e);
    return IPS_OK;
}

IPErrorCode djpegAllocRows(IPWState* st, RasterJpegDecoder* d, int32_t buffers, uint8_t** arrays[3]) {
    if (!d || !arrays) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    if (arrays[0]) return DJPEG_FAIL(st, IPW_EXPECTED_NULL);
    if (alloc_arrays(st, *d, buffers != 0, arrays) != IPS_OK) return DJPEG_FAIL(st, IPS_NO_MEMORY);
    return IPS_OK;
}

IPErrorCode djpegFreeRows(IPWState* st, RasterJpegDecoder* d, int32_t buffers, uint8_t** arrays[3]) {
    if (!d || !arrays) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    free_arrays(st, buffers != 0, arrays, d->rowsPerBatch);
    return IPS_OK;
}

IPErrorCode djpegRowsPerBatch(IPWState* st, RasterJpegDecoder* d, uint32_t* rows) {
    if (!d || !rows) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    *rows = d->rowsPerBatch;
    return IPS_OK;
}

IPErrorCode djpegSetBuffered(IPWState* st, RasterJpegDecoder* d, int32_t buffered) {
    if (!d) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    d->buffered = buffered;
    return IPS_OK;
}

IPErrorCode djpegSetSmoothing(IPWState* st, RasterJpegDecoder* d, int32_t on) {
    if (!d) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    if (int e = jdxSetSmoothing(st, &d->jpeg, on)) {
        free_arrays(st, d->ownsBuffers != 0, d->rows, d->rowsPerBatch);
        return wrapper_failed(st, d, __LINE__, e);
    }
    return IPS_OK;
}

}  // extern "C"

namespace {

struct WholeImage {
    int32_t layout, out_colour, depth, channels, colour_model;
    bool progressive;
};

std::size_t read_file(IPWState*, void* user, uint8_t* buffer, std::size_t room) {
    return std::fread(buffer, 1, room, static_cast<FILE*>(user));
}

// Reads every row of the image (one output pass) into the raster's rows.
IPErrorCode read_all(IPWState* st, RasterJpegDecoder& d, uint8_t** arrays[3], uint8_t* const origin[3], int channels,
                     int32_t stride, uint32_t h) {
    for (uint32_t y = 0; y < h;) {
        const uint32_t n = std::min(d.rowsPerBatch, h - y);
        for (int c = 0; c < channels; ++c)
            for (uint32_t i = 0; i < n; ++i) arrays[c][i] = origin[c] + std::ptrdiff_t(y + i) * stride;
        uint32_t got = 0;
        if (IPErrorCode e = djpegReadRows(st, &d, arrays, &got)) return e;
        if (got == 0) break;
        y += got;
    }
    return IPS_OK;
}

IPErrorCode decode_whole(IPWState* st, JpegReadCallback read, void* user, double scale, int smoothing,
                         const WholeImage& how, Pixr** raster) {
    if (!read || !raster) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    RasterJpegDecoder d{};
    uint32_t w = 0, h = 0;
    int32_t comps = 0;
    d.buffered = how.progressive;
    if (IPErrorCode e = djpegOpen(st, &d, read, user, how.layout, scale, how.out_colour, &w, &h, &comps))
        return DJPEG_FAIL(st, e);
    auto abandon = [&](IPErrorCode code, long line) {
        free_arrays(st, true, d.rows, d.rowsPerBatch);
        jdxDestroy(st, &d.jpeg);
        return report(st, line, code);
    };
    if (how.channels == 3 && comps != 3) return abandon(IPS_BAD_PARAMETER, __LINE__);
    if (smoothing >= 0)
        if (IPErrorCode e = djpegSetSmoothing(st, &d, smoothing)) return DJPEG_FAIL(st, e);
    Pixr* made = nullptr;
    Pixr* target = *raster;
    if (target) {
        const int32_t mask = how.channels == 3 ? PIXR_CHANNELS_3 : PIXR_CHANNELS_1;
        const int32_t depth_mask = how.depth == 8 ? PIXR_DEPTH_8 : PIXR_DEPTH_4;
        if (IPErrorCode e = pixrValidate(st, target, PIXR_BYTE_ORDER_0, depth_mask, mask, PIXR_FRAME_32))
            return abandon(e, __LINE__);
        const Pixr* ref = target->channelCount > 1 ? target->u.channels[0] : target;
        // A raster smaller than the image would be written past its rows.
        if (uint32_t(ref->u.body.width) < w || uint32_t(ref->u.body.height) < h) return abandon(IPS_BAD_PARAMETER, __LINE__);
    } else {
        auto create = how.progressive ? pixrCreate : pixrCreateClearFrame;
        if (IPErrorCode e = create(st, int32_t(w), int32_t(h), how.depth, 300 << 16, 300 << 16, 32, how.channels,
                                   how.colour_model, nullptr, &made))
            return abandon(e, __LINE__);
        target = made;
        if (how.channels == 1) *raster = made;  // a grey raster is the caller's from here on
    }
    uint8_t* origin[3] = {};
    int32_t stride = 0;
    for (int c = 0; c < how.channels; ++c) {
        const PixrBody& b = (target->channelCount > 1 ? target->u.channels[c] : target)->u.body;
        stride = b.stride;
        origin[c] = b.framedOrigin + std::ptrdiff_t(b.stride) * b.frame + b.frame * b.depth / 8;
    }
    uint8_t** arrays[3] = {};
    IPErrorCode e = djpegAllocRows(st, &d, 0, arrays);
    if (!e && how.progressive) {
        // Pass after pass until the output has caught up with the whole input.
        int32_t done = 0;
        for (int32_t pass = 1; !e && !done; ++pass) {
            e = jdxBeginOutputPass(st, &d.jpeg, pass);
            if (!e) e = read_all(st, d, arrays, origin, how.channels, stride, h);
            if (!e) e = jdxFinishOutputPass(st, &d.jpeg);
            if (!e) e = jdxIsOutputDone(st, &d.jpeg, &done);
            if (e && d.jpeg.err) {
                free_arrays(st, true, d.rows, d.rowsPerBatch);
                jdxFreeErrorRecord(st, &d.jpeg);
            }
        }
    } else if (!e) {
        e = read_all(st, d, arrays, origin, how.channels, stride, h);
    }
    if (e) {
        free_arrays(st, false, arrays, d.rowsPerBatch);
        if (made && how.channels == 3) pixrDestroy(st, &made);
        return DJPEG_FAIL(st, e);
    }
    free_arrays(st, false, arrays, d.rowsPerBatch);
    if (!e) e = djpegClose(st, &d);
    if (e) {
        if (made && how.channels == 3) pixrDestroy(st, &made);
        return DJPEG_FAIL(st, e);
    }
    if (made) *raster = made;
    return IPS_OK;
}

constexpr WholeImage grey8{5, JDX_OUT_GREY, 8, 1, 2, false};
constexpr WholeImage grey4{7, JDX_OUT_GREY, 4, 1, 2, false};
constexpr WholeImage rgb{3, JDX_OUT_RGB, 8, 3, 1, false};
constexpr WholeImage ycbcr{3, JDX_OUT_YCBCR, 8, 3, 7, false};
constexpr WholeImage progressive{3, JDX_OUT_UNCHANGED, 8, 3, 1, true};

}  // namespace

extern "C" {

IPErrorCode djpegStreamToGrey8(IPWState* st, JpegReadCallback read, void* user, double scale, Pixr** raster) {
    return decode_whole(st, read, user, scale, -1, grey8, raster);
}
IPErrorCode djpegStreamToGrey4(IPWState* st, JpegReadCallback read, void* user, double scale, Pixr** raster) {
    return decode_whole(st, read, user, scale, -1, grey4, raster);
}
IPErrorCode djpegStreamToRGB(IPWState* st, JpegReadCallback read, void* user, double scale, Pixr** raster) {
    return decode_whole(st, read, user, scale, -1, rgb, raster);
}
IPErrorCode djpegStreamToYCbCr(IPWState* st, JpegReadCallback read, void* user, double scale, Pixr** raster) {
    return decode_whole(st, read, user, scale, -1, ycbcr, raster);
}
IPErrorCode djpegFileToGrey8(IPWState* st, FILE* file, double scale, Pixr** raster) {
    if (!file) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    return decode_whole(st, read_file, file, scale, -1, grey8, raster);
}
IPErrorCode djpegFileToGrey4(IPWState* st, FILE* file, double scale, Pixr** raster) {
    if (!file) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    return decode_whole(st, read_file, file, scale, -1, grey4, raster);
}
IPErrorCode djpegFileToRGB(IPWState* st, FILE* file, double scale, Pixr** raster) {
    if (!file) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    return decode_whole(st, read_file, file, scale, -1, rgb, raster);
}
IPErrorCode djpegFileToYCbCr(IPWState* st, FILE* file, double scale, Pixr** raster) {
    if (!file) return DJPEG_FAIL(st, IPW_NULL_POINTER);
    return decode_whole(st, read_file, file, scale, -1, ycbcr, raster);
}
IPErrorCode djpegStreamProgressive(IPWState* st, JpegReadCallback read, void* user, double scale, Pixr** raster) {
    return decode_whole(st, read, user, scale, -1, progressive, raster);
}
IPErrorCode djpegStreamToGrey8Smoothed(IPWState* st, JpegReadCallback read, void* user, int32_t smoothing,
                                       Pixr** raster) {
    return decode_whole(st, read, user, 1, smoothing != 0, grey8, raster);
}
IPErrorCode djpegStreamToRGBSmoothed(IPWState* st, JpegReadCallback read, void* user, int32_t smoothing,
                                     Pixr** raster) {
    return decode_whole(st, read, user, 1, smoothing != 0, rgb, raster);
}

}  // extern "C"
