// Colour conversions of rasters and single colours. RGB to grey: pixrQuantizeRGB,
// pixrRGBToGray, pixrRGBToGrayFast and pixrRGBToGrayInPlace, each checking its source,
// taking its destination through the reuse-or-create service and running the plane driver
// of its weighting over the three channel planes. The checked CIE routines over the
// unchecked ones of i_color (ipwLuv..., ipwLab..., ipwRGBToLuv, ipwRGBToLab), the L*a*b*
// raster transforms pixrRGBToLab and pixrLabToRGB, the chroma table with its mask and test
// (ipwBuildChromaTable, pixrChromaMask, ipwChromaTest, ipwFreeChromaTable), palette
// expansion (pixrPaletteToRGB) and colour cubes (ipwColormapFillCube).
#include "ipplanes.h"
#include "pixr_color.h"
#include "pixr_ops.h"

#include "ipshared/i_color.h"
#include "ipshared/i_utils.h"
#include "ipshared/i_vector.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

constexpr const char* module_name = "pipeline/suppliers/voveru/ridozo/src/color";
#define COLOR_FAIL(st, code) IPW_FAIL_IN((st), module_name, (code))

// A checked routine's pass-through of the unchecked one it runs: a failure is reported at
// the checked routine's line and returned unchanged.
IPErrorCode passed(IPWState* st, IPErrorCode rc, long line = __builtin_LINE()) {
    return rc == IPS_OK ? rc : convpipe::ip::wrapper_fail(st, module_name, line, rc);
}

enum class Weighting { quantize, bt601, shifts };

// The framed geometry of one plane, read through the raster getters.
struct Plane {
    uint8_t* origin = nullptr;
    int32_t stride = 0;
};

IPErrorCode plane_of(IPWState* st, Pixr* raster, int32_t index, Plane* p) {
    Pixr* channel = nullptr;
    void* origin = nullptr;
    IPErrorCode rc = pixrGetChannel(st, raster, index, &channel);
    if (rc == IPS_OK) rc = pixrGetFrameOrigin(st, channel, &origin);
    if (rc == IPS_OK) rc = pixrGetStride(st, channel, &p->stride);
    p->origin = static_cast<uint8_t*>(origin);
    return rc;
}

// Accepts the three-channel sources of every form; 4-bit channels pass the check and are
// refused apart so that they get the depth code.
IPErrorCode check_source(IPWState* st, Pixr* source) {
    if (const IPErrorCode rc = pixrValidate(st, source, PIXR_BYTE_ORDER_0,
                                            PIXR_DEPTH_4 | PIXR_DEPTH_8, PIXR_CHANNELS_3,
                                            PIXR_FRAME_32))
        return rc;
    int32_t depth = 0;
    if (const IPErrorCode rc = pixrGetDepth(st, source, &depth)) return rc;
    return depth == 8 ? IPS_OK : IPS_BAD_DEPTH;
}

IPErrorCode run_planes(IPWState* st, Weighting w, const Plane (&c)[3], const Plane& d,
                       int32_t fw, int32_t fh) {
    switch (w) {
        case Weighting::quantize:
            return ipRgbPlanesToGrayAlt(st, c[0].origin, c[1].origin, c[2].origin, c[0].stride,
                                        d.origin, d.stride, fw, fh);
        case Weighting::bt601:
            return ipRgbPlanesToGray601(st, c[0].origin, c[1].origin, c[2].origin, c[0].stride,
                                        d.origin, d.stride, fw, fh);
        case Weighting::shifts:
            return ipRgbPlanesToGray(st, c[0].origin, c[1].origin, c[2].origin, c[0].stride,
                                     d.stride, fw, fh, d.origin);
    }
    return IPS_INTERNAL;
}

IPErrorCode convert(IPWState* st, Weighting w, Pixr* source, Pixr** dest) {
    if (!source || !dest) return COLOR_FAIL(st, IPW_NULL_POINTER);
    if (const IPErrorCode rc = check_source(st, source)) return COLOR_FAIL(st, rc);
    int32_t width = 0, height = 0, xres = 0, yres = 0, fw = 0, fh = 0;
    IPErrorCode rc = pixrGetWidth(st, source, &width);
    if (rc == IPS_OK) rc = pixrGetHeight(st, source, &height);
    if (rc == IPS_OK) rc = pixrGetResolution(st, source, &xres, &yres);
    if (rc == IPS_OK) rc = pixrGetFramedWidth(st, source, &fw);
    if (rc == IPS_OK) rc = pixrGetFramedHeight(st, source, &fh);
    if (rc != IPS_OK) return COLOR_FAIL(st, rc);
    Pixr* out = *dest;
    int32_t gx = 0, gy = 0, created = 0;
    if ((rc = pixrReuseOrCreateSimple(st, width, height, 8, xres, yres, 32, &out, &gx, &gy,
                                      &created)))
        return COLOR_FAIL(st, rc);
    Plane planes[3], grey;
    for (int32_t i = 0; rc == IPS_OK && i < 3; ++i) rc = plane_of(st, source, i, &planes[i]);
    if (rc == IPS_OK) rc = plane_of(st, out, 0, &grey);
    if (rc == IPS_OK) rc = run_planes(st, w, planes, grey, fw, fh);
    // A smaller reused raster took the full rows and columns into its frame.
    if (rc == IPS_OK) rc = pixrClearFrameMargin(st, out, gx, gy);
    if (rc != IPS_OK) {
        if (created) pixrDestroy(st, &out);
        return COLOR_FAIL(st, rc);
    }
    *dest = out;
    return IPS_OK;
}

// A channel's first image pixel and stride.
IPErrorCode image_plane_of(IPWState* st, Pixr* raster, int32_t index, Plane* p) {
    Pixr* channel = nullptr;
    void* origin = nullptr;
    IPErrorCode rc = pixrGetChannel(st, raster, index, &channel);
    if (rc == IPS_OK) rc = pixrGetImageOrigin(st, channel, &origin);
    if (rc == IPS_OK) rc = pixrGetStride(st, channel, &p->stride);
    p->origin = static_cast<uint8_t*>(origin);
    return rc;
}

IPErrorCode image_planes_of(IPWState* st, Pixr* raster, Plane (&p)[3]) {
    IPErrorCode rc = IPS_OK;
    for (int32_t i = 0; rc == IPS_OK && i < 3; ++i) rc = image_plane_of(st, raster, i, &p[i]);
    return rc;
}

struct Geometry {
    int32_t width = 0, height = 0, xres = 0, yres = 0;
};

IPErrorCode geometry_of(IPWState* st, Pixr* raster, Geometry* g) {
    IPErrorCode rc = pixrGetWidth(st, raster, &g->width);
    if (rc == IPS_OK) rc = pixrGetHeight(st, raster, &g->height);
    if (rc == IPS_OK) rc = pixrGetResolution(st, raster, &g->xres, &g->yres);
    return rc;
}

// A destination taken for one call: destroyed on failure when the call made it, stored in
// the caller's slot on success.
struct Destination {
    IPWState* st;
    Pixr* raster;
    int32_t grow_x = 0, grow_y = 0, created = 0;
    // Clears what a smaller reused raster took into its frame, then hands the raster over.
    IPErrorCode finish(IPErrorCode rc, Pixr** slot) {
        if (rc == IPS_OK) rc = pixrClearFrameMargin(st, raster, grow_x, grow_y);
        if (rc != IPS_OK) {
            if (created) pixrDestroy(st, &raster);
            return COLOR_FAIL(st, rc);
        }
        *slot = raster;
        return IPS_OK;
    }
};

using LabPlanes = IPErrorCode (*)(IPWState*, const uint8_t*, const uint8_t*, const uint8_t*,
                                  int32_t, int32_t, int32_t, int32_t, uint8_t*, uint8_t*,
                                  uint8_t*);

IPErrorCode lab_transform(IPWState* st, Pixr* source, Pixr** dest, int32_t result_model,
                          LabPlanes run) {
    if (!source || !dest) return COLOR_FAIL(st, IPW_NULL_POINTER);
    if (const IPErrorCode rc = check_source(st, source)) return COLOR_FAIL(st, rc);
    Geometry g;
    int32_t model = 0;
    IPErrorCode rc = geometry_of(st, source, &g);
    if (rc == IPS_OK) rc = pixrGetColorModel(st, source, &model);
    if (rc != IPS_OK) return COLOR_FAIL(st, rc);
    Destination d{st, *dest};
    // Asked for with the source's own model, so that the source itself may be reused.
    if ((rc = pixrReuseOrCreate(st, g.width, g.height, 8, g.xres, g.yres, 32, 3, model, nullptr,
                                &d.raster, &d.grow_x, &d.grow_y, &d.created)))
        return COLOR_FAIL(st, rc);
    rc = pixrSetColorModel(st, d.raster, result_model);
    Plane s[3], o[3];
    if (rc == IPS_OK) rc = image_planes_of(st, source, s);
    if (rc == IPS_OK) rc = image_planes_of(st, d.raster, o);
    if (rc == IPS_OK)
        rc = run(st, s[0].origin, s[1].origin, s[2].origin, s[0].stride, o[0].stride, g.width,
                 g.height, o[0].origin, o[1].origin, o[2].origin);
    return d.finish(rc, dest);
}

// Bit k of the table is cell k: the lower corner (R, G, B) = 16 (k >> 8, k >> 4 & 15, k & 15).
IPErrorCode fill_chroma(IPWState* st, double threshold, double weight, const LuvWhite* white,
                        ChromaTable* table) {
    uint32_t word = 0;
    for (int32_t k = 0; k < 4096; ++k) {
        double l = 0, u = 0, v = 0;
        if (const IPErrorCode rc =
                ipRGBToLuv(st, (k >> 8) * 16, (k >> 4 & 15) * 16, (k & 15) * 16, white, &l, &u, &v))
            return rc;
        const double a = l * 0.01;
        if ((a * a * weight + (1 - weight)) * (u * u + v * v) > threshold) word |= 1u << (k % 32);
        if (k % 32 == 31) {
            table->words[k / 32] = word;
            word = 0;
        }
    }
    return IPS_OK;
}

// The levels of one channel of a colour cube, level k of n = trunc(0.5 + k 255 / (n - 1)):
// a running float sum from 0.5, as the cube's levels have always been made.
struct CubeLevels {
    float step, v = 0.5f;
    explicit CubeLevels(int32_t n) : step(n > 1 ? 255.0f / static_cast<float>(n - 1) : 0.0f) {}
    // The sum of many small steps can drift past 255.5; the level stays a byte, so that it
    // indexes a 256-entry map.
    uint8_t next() {
        const auto level = static_cast<uint8_t>(std::min(static_cast<int32_t>(v), 255));
        v += step;
        return level;
    }
};

}  // namespace

extern "C" {

IPErrorCode pixrQuantizeRGB(IPWState* state, Pixr* source, Pixr** dest) {
    return convert(state, Weighting::quantize, source, dest);
}

IPErrorCode pixrRGBToGray(IPWState* state, Pixr* source, Pixr** dest) {
    return convert(state, Weighting::bt601, source, dest);
}

IPErrorCode pixrRGBToGrayFast(IPWState* state, Pixr* source, Pixr** dest) {
    return convert(state, Weighting::shifts, source, dest);
}

IPErrorCode pixrRGBToGrayInPlace(IPWState* state, Pixr* raster) {
    if (!raster) return COLOR_FAIL(state, IPW_NULL_POINTER);
    IPErrorCode rc = pixrValidate(state, raster, PIXR_BYTE_ORDER_0, PIXR_GENERAL_DEPTHS,
                                  PIXR_GENERAL_CHANNELS, PIXR_FRAME_32);
    if (rc != IPS_OK) return COLOR_FAIL(state, rc);
    if (raster->channelCount != 3) return COLOR_FAIL(state, IPS_BAD_PARAMETER);
    int32_t depth = 0, fw = 0, fh = 0;
    if ((rc = pixrGetDepth(state, raster, &depth))) return COLOR_FAIL(state, rc);
    if (depth != 8) return COLOR_FAIL(state, IPS_BAD_DEPTH);
    if ((rc = pixrGetFramedWidth(state, raster, &fw)) ||
        (rc = pixrGetFramedHeight(state, raster, &fh)))
        return COLOR_FAIL(state, rc);
    Plane planes[3];
    for (int32_t i = 0; rc == IPS_OK && i < 3; ++i) rc = plane_of(state, raster, i, &planes[i]);
    // Each grey byte replaces the green byte it was computed from, read just before.
    if (rc == IPS_OK) rc = run_planes(state, Weighting::bt601, planes, planes[1], fw, fh);
    if (rc != IPS_OK) return COLOR_FAIL(state, rc);
    Pixr* red = raster->u.channels[0];
    Pixr* green = raster->u.channels[1];
    Pixr* blue = raster->u.channels[2];
    pixrDestroy(state, &red);
    pixrDestroy(state, &blue);
    // The caller's record takes over the green body, and its place in the ring of rasters
    // sharing the buffer; the green record then goes without its buffer.
    PixrBody& g = green->u.body;
    pixrDestroyColormap(state, &g.colormap);
    raster->channelCount = 1;
    PixrBody& b = raster->u.body;
    b = g;
    b.colorModel = 5;
    if (g.ringNext == &g) {
        b.ringPrev = b.ringNext = &b;
    } else {
        b.ringPrev->ringNext = &b;
        b.ringNext->ringPrev = &b;
    }
    g.ringPrev = g.ringNext = &g;
    g.buffer = nullptr;
    pixrDestroyKeepBuffer(state, &green);
    return IPS_OK;
}

IPErrorCode ipwLuvRecordSize(IPWState* state, size_t* size) {
    return passed(state, ipColorRecordSize(state, size));
}

IPErrorCode ipwLabRecordSize(IPWState* state, size_t* size) {
    return passed(state, ipColorRecordSize(state, size));
}

IPErrorCode ipwLuvSetWhitePoint(IPWState* state, double x, double y, double z, LuvWhite* record) {
    return passed(state, ipLuvSetWhitePoint(state, x, y, z, record));
}

IPErrorCode ipwRGBToLuv(IPWState* state, int32_t r, int32_t g, int32_t b, const LuvWhite* record,
                        double* l, double* u, double* v) {
    return passed(state, ipRGBToLuv(state, r, g, b, record, l, u, v));
}

IPErrorCode ipwLuvFree(IPWState* state, LuvWhite* record) {
    if (!record) return COLOR_FAIL(state, IPW_NULL_POINTER);
    return ipLuvFree(state, record);
}

IPErrorCode ipwLabSetWhitePoint(IPWState* state, double x, double y, double z, LabWhite* record) {
    return passed(state, ipLabSetWhitePoint(state, x, y, z, record));
}

IPErrorCode ipwRGBToLab(IPWState* state, int32_t r, int32_t g, int32_t b, const LabWhite* record,
                        double* l, double* a, double* bStar) {
    return passed(state, ipRGBToLab(state, r, g, b, record, l, a, bStar));
}

IPErrorCode ipwLabFree(IPWState* state, LabWhite* record) {
    if (!record) return COLOR_FAIL(state, IPW_NULL_POINTER);
    return ipLabFree(state, record);
}

IPErrorCode pixrRGBToLab(IPWState* state, Pixr* source, Pixr** dest) {
    return lab_transform(state, source, dest, 3, ipLabBuildForwardTables);
}

IPErrorCode pixrLabToRGB(IPWState* state, Pixr* source, Pixr** dest) {
    return lab_transform(state, source, dest, 1, ipLabBuildInverseTables);
}

IPErrorCode ipwBuildChromaTable(IPWState* state, double threshold, double weight,
                                ChromaTable** table) {
    using convpipe::ip::AllocSet;
    using convpipe::ip::state_malloc;
    if (!table) return COLOR_FAIL(state, IPW_NULL_POINTER);
    if (*table) return COLOR_FAIL(state, IPW_EXPECTED_NULL);
    convpipe::ip::state_ptr<ChromaTable> built(
        static_cast<ChromaTable*>(state_malloc(state, AllocSet::general, sizeof(ChromaTable))),
        convpipe::ip::StateFree{state, AllocSet::general});
    if (!built) return COLOR_FAIL(state, IPS_NO_MEMORY);
    size_t size = 0;
    if (const IPErrorCode rc = ipwLuvRecordSize(state, &size)) return COLOR_FAIL(state, rc);
    convpipe::ip::state_ptr<LuvWhite> white(
        static_cast<LuvWhite*>(state_malloc(state, AllocSet::general, size)),
        convpipe::ip::StateFree{state, AllocSet::general});
    if (!white) return COLOR_FAIL(state, IPS_NO_MEMORY);
    IPErrorCode rc = ipwLuvSetWhitePoint(state, 0, 0, 0, white.get());
    if (rc == IPS_OK) rc = fill_chroma(state, threshold, weight, white.get(), built.get());
    if (rc != IPS_OK) return COLOR_FAIL(state, rc);
    *table = built.release();
    return IPS_OK;
}

IPErrorCode pixrChromaMask(IPWState* state, const ChromaTable* table, Pixr* source, Pixr** mask) {
    if (!table || !source || !mask) return COLOR_FAIL(state, IPW_NULL_POINTER);
    if (const IPErrorCode rc = check_source(state, source)) return COLOR_FAIL(state, rc);
    Geometry g;
    IPErrorCode rc = geometry_of(state, source, &g);
    if (rc != IPS_OK) return COLOR_FAIL(state, rc);
    Destination d{state, *mask};
    if ((rc = pixrReuseOrCreateSimple(state, g.width, g.height, 1, g.xres, g.yres, 32, &d.raster,
                                      &d.grow_x, &d.grow_y, &d.created)))
        return COLOR_FAIL(state, rc);
    Plane s[3], m;
    rc = image_planes_of(state, source, s);
    if (rc == IPS_OK) rc = image_plane_of(state, d.raster, 0, &m);
    if (rc == IPS_OK) {
        // The AVX2 blocks' pair table; without it they gather, which is slower but the same.
        const convpipe::ip::KernelUnit unit = convpipe::ip::kernel_unit();
        convpipe::ip::state_ptr<uint32_t> pairs(
            unit == convpipe::ip::KernelUnit::avx2
                ? static_cast<uint32_t*>(convpipe::ip::state_malloc(state, convpipe::ip::AllocSet::general,
                                                      convpipe::ip::chroma_pair_entries * sizeof(uint32_t)))
                : nullptr,
            convpipe::ip::StateFree{state, convpipe::ip::AllocSet::general});
        convpipe::ip::chroma_mask_rows(*table, s[0].origin, s[1].origin, s[2].origin, s[0].stride,
                                       reinterpret_cast<uint32_t*>(m.origin), m.stride, g.width,
                                       g.height, unit, pairs.get());
    }
    return d.finish(rc, mask);
}

IPErrorCode ipwChromaTest(IPWState* state, const ChromaTable* table, uint8_t r, uint8_t g,
                          uint8_t b, int32_t* chromatic) {
    if (!table || !chromatic) return COLOR_FAIL(state, IPW_NULL_POINTER);
    const unsigned k = convpipe::ip::chroma_cell(r, g, b);
    *chromatic = static_cast<int32_t>(table->words[k / 32] >> (k % 32) & 1u);
    return IPS_OK;
}

IPErrorCode ipwFreeChromaTable(IPWState* state, ChromaTable** table) {
    if (!table) return COLOR_FAIL(state, IPW_NULL_POINTER);
    if (*table) {
        convpipe::ip::state_free(state, convpipe::ip::AllocSet::general, *table);
        *table = nullptr;
    }
    return IPS_OK;
}

IPErrorCode pixrPaletteToRGB(IPWState* state, Pixr* index, const Rect* rect,
                             const PixrColormap* colormap, Pixr** dest) {
    if (!index || !colormap || !dest) return COLOR_FAIL(state, IPW_NULL_POINTER);
    IPErrorCode rc = pixrValidate(state, index, PIXR_BYTE_ORDER_0, PIXR_DEPTH_4 | PIXR_DEPTH_8,
                                  PIXR_GENERAL_CHANNELS, PIXR_FRAME_32);
    if (rc != IPS_OK) return COLOR_FAIL(state, rc);
    Pixr* indexes = nullptr;
    int32_t depth = 0;
    Geometry g;
    Plane src;
    if ((rc = pixrGetReferenceChannel(state, index, &indexes)) ||
        (rc = pixrGetDepth(state, indexes, &depth)) || (rc = geometry_of(state, indexes, &g)) ||
        (rc = image_plane_of(state, indexes, 0, &src)))
        return COLOR_FAIL(state, rc);
    if (!colormap->entries || colormap->count < (depth == 4 ? 16 : 256))
        return COLOR_FAIL(state, PIXR_BAD_COLORMAP);
    int32_t x = 0, y = 0, width = g.width, height = g.height;
    if (rect) {
        uint8_t inside = 0;
        if ((rc = rectIsInsidePixr(state, indexes, rect, &inside))) return COLOR_FAIL(state, rc);
        if (!inside) return COLOR_FAIL(state, IPS_BAD_PARAMETER);
        x = rect->x;
        y = rect->y;
        width = rect->width;
        height = rect->height;
    }
    if (width <= 0 || height <= 0) return COLOR_FAIL(state, IPW_OUT_OF_BOUNDS);
    Destination d{state, *dest};
    if ((rc = pixrReuseOrCreateClearFrame(state, width, height, 8, g.xres, g.yres, 32, 3, 1,
                                          nullptr, &d.raster, &d.grow_x, &d.grow_y, &d.created)))
        return COLOR_FAIL(state, rc);
    const auto* entries = reinterpret_cast<const uint8_t*>(colormap->entries);
    Plane o[3];
    if (depth == 8) {
        for (int32_t i = 0; rc == IPS_OK && i < 3; ++i) rc = plane_of(state, d.raster, i, &o[i]);
        if (rc == IPS_OK)
            rc = ipPalette8ToPlanes(state, src.origin, x, y, width, height, src.stride,
                                    o[0].origin, o[1].origin, o[2].origin, o[0].stride, entries);
    } else {
        // The plane driver of 4-bit indexes starts at an even pixel only.
        rc = image_planes_of(state, d.raster, o);
        if (rc == IPS_OK)
            convpipe::ip::palette4_to_planes(src.origin, src.stride, x, y, width, height, entries,
                                             o[0].origin, o[1].origin, o[2].origin, o[0].stride);
    }
    return d.finish(rc, dest);
}

IPErrorCode ipwColormapFillCube(IPWState* state, int32_t levelsR, int32_t levelsG,
                                int32_t levelsB, int32_t first, PixrColormap* colormap,
                                const uint8_t* map) {
    if (!colormap) return COLOR_FAIL(state, IPW_NULL_POINTER);
    // A negative first entry, or a cube whose size wraps, would pass the room check below
    // and write outside the entries.
    if (first < 0) return COLOR_FAIL(state, IPS_BAD_PARAMETER);
    int64_t entries = 0;
    if (levelsR > 0 && levelsG > 0 && levelsB > 0) {
        entries = int64_t{levelsR} * levelsG;
        if (entries > INT32_MAX || (entries *= levelsB) > INT32_MAX)
            return COLOR_FAIL(state, IPS_BAD_PARAMETER);
    }
    if (colormap->count < first + entries || (entries > 0 && !colormap->entries))
        return COLOR_FAIL(state, IPS_BAD_PARAMETER);
    if (entries == 0) return IPS_OK;
    // Entries are four bytes in memory order: red, green, blue and a byte left alone.
    auto* e = reinterpret_cast<uint8_t*>(colormap->entries) + 4 * std::ptrdiff_t{first};
    CubeLevels red(levelsR);
    for (int32_t r = 0; r < levelsR; ++r) {
        const uint8_t lr = red.next();
        CubeLevels green(levelsG);
        for (int32_t gi = 0; gi < levelsG; ++gi) {
            const uint8_t lg = green.next();
            CubeLevels blue(levelsB);
            for (int32_t bi = 0; bi < levelsB; ++bi, e += 4) {
                const uint8_t lb = blue.next();
                e[0] = map ? map[lr] : lr;
                e[1] = map ? map[lg] : lg;
                e[2] = map ? map[lb] : lb;
            }
        }
    }
    return IPS_OK;
}

}  // extern "C"
