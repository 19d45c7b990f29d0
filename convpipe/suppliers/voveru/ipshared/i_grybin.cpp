// Drivers of the grey-by-mask operations: grey rows merged with a 1-bit mask, 8-bit rows
// selected by a 1-bit mask or blended by a 4-bit one, and the 4-bit-mask row kernels.
//
// A 4-bit mask level m weighs the first source 17m out of 255 and the second the rest. The
// plain kernels add two table lookups, each truncated on its own; the wide ones form the
// whole sum and shift it once, which can give one more.
#include "pixr_greymaskop.h"

#include "ip_frames.h"
#include "ip_rasterop.h"
#include "ipexptable.h"
#include "ipgreymask.h"
#include "ipkernelunit.h"
#include "iprunlist.h"

#include "i_rowbytes.h"
#include "i_utils.h"

#include <array>
#include <cstdint>

using convpipe::ip::AllocSet;
using convpipe::ip::load_word;
using convpipe::ip::row_bytes4;
using convpipe::ip::state_alloc_zeroed;
using convpipe::ip::store_word;

namespace {

// Framed rasters carry this many extra pixels on every side, so an image is fw - 64 by fh - 64 and
// its first row lies 32 strides into the buffer.
constexpr int32_t frame = 32;

const unsigned char* bytes(const void* p) { return static_cast<const unsigned char*>(p); }
unsigned char* bytes(void* p) { return static_cast<unsigned char*>(p); }

// The first image byte of framed row y of a raster of the depth.
const unsigned char* image_row(const void* framed, int32_t stride, int32_t depth, int32_t y) {
    // 32 frame pixels of depth bits take 32 * depth / 8 = 4 * depth bytes: 4 for a 1-bit mask, 32
    // for 8-bit grey. A null raster stays null instead of becoming a small bogus address, so
    // callers can still tell that a source is missing. The intptr_t operand keeps the row offset
    // from being computed in 32 bits.
    return framed ? bytes(framed) + intptr_t{frame + y} * stride + 4 * intptr_t{depth} : nullptr;
}

// ---- 4-bit-mask kernels ----

struct BlendTables {
    uint8_t first[16][256], second[16][256];  // (v 17m) >> 8, (v 17 (15 - m)) >> 8
};
// The two weights 17m and 17 (15 - m) add up to 255 and each product is shifted down by 8, so
// first[m][v] is at most 17m and second[m][v] at most 255 - 17m. The sum of one entry from each
// therefore fits a byte.
constexpr BlendTables make_blend_tables() {
    BlendTables t{};
    for (int m = 0; m < 16; ++m)
        for (int v = 0; v < 256; ++v) {
            // The shift divides by 256, not 255, so full weight is not an exact copy: m = 15 and v
            // = 255 give 65025 >> 8 = 254.
            t.first[m][v] = static_cast<uint8_t>((v * 17 * m) >> 8);
            t.second[m][v] = static_cast<uint8_t>((v * 17 * (15 - m)) >> 8);
        }
    return t;
}
constexpr BlendTables blend = make_blend_tables();

// Which sources a row has. As a template argument it lets blend_pixel drop the terms of a missing
// source when it is compiled.
enum class Sources { both, first, second, none };

// Blends one pixel of level m; f and s are read only where Which names them. Every branch yields
// at most 255, which blend_row relies on when it packs the results into a word without masking.
template <Sources Which, bool Wide>
unsigned blend_pixel(unsigned m, unsigned f, unsigned s) {
    if constexpr (Which == Sources::both) {
        // With f = s = 255 and m = 8 the whole sum is 65025 >> 8 = 254, while the tables give 135
        // + 118 = 253, because the two dropped remainders, 120 and 137, together exceed 256.
        if constexpr (Wide) return (f * 17 * m + s * (255 - 17 * m)) >> 8;
        else return unsigned{blend.first[m][f]} + blend.second[m][s];
    } else if constexpr (Which == Sources::first) {
        // A missing second source adds nothing, as if it were 0: f = 200 at m = 5 gives 17000 >> 8
        // = 66. Wide makes no difference here, since there is just one product to truncate.
        return blend.first[m][f];
    } else if constexpr (Which == Sources::second) {
        // A missing first source counts as white, and its share is the exact 17m rather than a
        // truncated product: s = 200 at m = 5 gives 132 + 85 = 217.
        return unsigned{blend.second[m][s]} + 17 * m;
    } else {
        return 17 * m;
    }
}

// Groups of eight pixels, one 32-bit weight word each; a word of all 15 copies the first
// source (255 without one).
template <Sources Which, bool Wide>
void blend_row(const void* first, const void* second, const void* weights, void* out, int32_t width) {
    // The width is rounded up to whole groups: a width of 9 runs two groups, reading 8 weight
    // bytes and writing 16 pixels. The buffers must have room for that past the image, which the
    // frame provides in ipGrayMaskOp8, and the caller has to clean up the excess.
    for (intptr_t g = 0; 8 * g < width; ++g) {
        const uint32_t w = row_bytes4(weights, 4 * g);
        // Each half of the weight word serves one 4-pixel word: the upper 16 bits go with word 2g
        // and the lower 16 with word 2g + 1.
        for (int h = 0; h < 2; ++h) {
            const intptr_t i = 2 * g + h;
            const uint32_t f = first ? load_word(bytes(first) + 4 * i) : 0xFFFFFFFFu;
            // The test needs all eight levels to be 15. It keeps fully weighted areas exact, where
            // the tables would turn 255 into 254; a level of 15 in a mixed word still goes through
            // blend_pixel. The second source is not read in this case.
            if (w == 0xFFFFFFFFu) {
                store_word(bytes(out) + 4 * i, Which == Sources::both || Which == Sources::first ? f : 0xFFFFFFFFu);
                continue;
            }
            const uint32_t s = second ? load_word(bytes(second) + 4 * i) : 0;
            uint32_t v = 0;
            for (unsigned k = 0; k < 4; ++k) {
                const unsigned shift = 24 - 8 * k;
                // Pixels run from the top of the word down, in nibbles of w as in bytes of f and
                // s. For h = 1 and k = 2 the level comes from bit 28 - 4 * 6 = 4 and the grey byte
                // from bit 8.
                const unsigned m = (w >> (28 - 4 * (4 * static_cast<unsigned>(h) + k))) & 15u;
                v |= uint32_t{blend_pixel<Which, Wide>(m, (f >> shift) & 0xFFu, (s >> shift) & 0xFFu)} << shift;
            }
            store_word(bytes(out) + 4 * i, v);
        }
    }
}

// ---- mask merge ----

IPErrorCode merge_rows(IPWState* st, const void* grey, int32_t fw, int32_t fh, int32_t gs,
                       int32_t depth, const void* mask, int32_t ms, int32_t op, void* dst, int32_t ds) {
    const int32_t width = fw - 64, height = fh - 64;
    if (width <= 0 || height <= 0) return IPS_OK;
    int32_t size = 0;
    const int32_t factor = depth;  // one mask bit becomes `depth` bits
    if (const IPErrorCode rc = ipExpTableSize(st, factor, 1, &size)) return rc;
    auto table = state_alloc_zeroed<unsigned char>(st, AllocSet::general, static_cast<std::size_t>(size));
    if (!table) return IP_FAIL(st, IPS_NO_MEMORY);
    void* t = table.get();
    // The entry type follows the depth: 16 bits at depth 2, 32 bits at depths 4 and 8. The kernels
    // chosen in the row loop cast the table the same way, so the two switches have to stay in
    // step.
    const IPErrorCode built = depth == 2   ? ipExpTableBuild2(st, 1, static_cast<uint16_t*>(t))
                              : depth == 4 ? ipExpTableBuild4(st, 1, static_cast<uint32_t*>(t))
                                           : ipExpTableBuild8(st, 1, static_cast<uint32_t*>(t));
    if (built) return built;
    // The kernels take a count of bytes, not pixels, rounded up: 5 pixels at depth 2 are 10 bits,
    // hence 2 bytes. The product is formed in 64 bits so that a large width cannot overflow it.
    const auto count = static_cast<int32_t>((int64_t{width} * depth + 7) / 8);
    for (int32_t y = 0; y < height; ++y) {
        const void* g = image_row(grey, gs, depth, y);
        const void* m = image_row(mask, ms, 1, y);
        void* o = bytes(dst) + intptr_t{frame + y} * ds + 4 * intptr_t{depth};
        // ipGrayMaskOp has already rejected everything but AND and OR, so a false value here means
        // OR.
        const bool or_not = op == RASTEROP_AND;  // white outside the mask
        switch (depth) {
            case 2:
                (or_not ? ipGrayMaskOrNot2 : ipGrayMaskAndNot2)(st, g, m, o, count, static_cast<uint16_t*>(t));
                break;
            case 4:
                (or_not ? ipGrayMaskOrNot4 : ipGrayMaskAndNot4)(st, g, m, o, count, static_cast<uint32_t*>(t));
                break;
            default:
                (or_not ? ipGrayMaskOrNot8 : ipGrayMaskAndNot8)(st, g, m, o, count, static_cast<uint32_t*>(t));
                break;
        }
    }
    // The rounded-up last byte can reach past the width, and this form can leave white there, so
    // the right edge is cleared afterwards. The call takes the image origin and the image size,
    // not the framed ones.
    if (op == RASTEROP_AND)
        return ipClearRightEdge(st, bytes(dst) + intptr_t{frame} * ds + 4 * intptr_t{depth}, width, height, ds, depth);
    return IPS_OK;
}

// Decides once for the whole image whether the wide kernels may run: both probes must report a
// unit of 32 and the kernels must be available. A probe that fails only selects the portable
// kernels; its code is not passed on as an error.
bool wide_rows(IPWState* st, const void* first, const void* second, int32_t gs, const void* mask,
               int32_t ms, const void* dst, int32_t ds) {
    int unit_a = 4, unit_b = 4;
    const auto at = [](const void* p) { return reinterpret_cast<intptr_t>(p); };
    const void* some = first ? first : second ? second : dst;
    if (ipChooseKernelUnit(st, at(some), gs, at(dst), ds, &unit_a) ||
        ipChooseKernelUnit(st, at(second ? second : some), gs, at(mask), ms, &unit_b))
        return false;
    return unit_a == 32 && unit_b == 32 && ipWideKernelsAvailable(st);
}

}  // namespace

extern "C" {

// Merges a framed grey raster with a 1-bit mask into dst, which may be the grey raster itself.
// Depth 1 is left to ipRasterOp and the deeper ones to merge_rows.
IPErrorCode ipGrayMaskOp(IPWState* st, const void* grey, int32_t fw, int32_t fh, int32_t gs,
                         int32_t depth, const void* mask, int32_t ms, int32_t op, void* dst, int32_t ds) {
    if (op != RASTEROP_AND && op != RASTEROP_OR) return IP_FAIL(st, IPS_BAD_PARAMETER);
    if (depth == 1) {
        // The operation below combines the mask with what dst already holds, so the grey raster
        // must be copied there first. The copy starts at -32, -32 and spans fw by fh, taking the
        // frame along; in place it is not needed.
        if (dst != grey)
            if (const IPErrorCode rc = ipRasterOp(st, dst, fw, fh, frame, frame, -frame, -frame, fw, fh, 1, ds,
                                                  RASTEROP_SRC | RASTEROP_NOCLIP, grey, fw, fh, -frame, -frame,
                                                  frame, frame, 1, gs))
                return rc;
        // Only the image area is combined, so the frame keeps the bits it had after the copy.
        return ipRasterOp(st, dst, fw, fh, frame, frame, 0, 0, fw - 64, fh - 64, 1, ds, op | RASTEROP_NOCLIP,
                          mask, fw, fh, 0, 0, frame, frame, 1, ms);
    }
    if (depth != 2 && depth != 4 && depth != 8) return IP_FAIL(st, IPS_BAD_PARAMETER);
    return merge_rows(st, grey, fw, fh, gs, depth, mask, ms, op, dst, ds);
}

// Passing grey as the destination too makes the depth 1 path skip its copy.
IPErrorCode ipGrayMaskOpInPlace(IPWState* st, void* grey, int32_t fw, int32_t fh, int32_t stride,
                                int32_t depth, const void* mask, int32_t ms, int32_t op) {
    return ipGrayMaskOp(st, grey, fw, fh, stride, depth, mask, ms, op, grey, stride);
}

// Selects (1-bit mask) or blends (4-bit mask) two 8-bit sources, either or both of which may be
// null. The kernel is picked once from the mask depth, the sources present and wide_rows, then run
// on each image row.
IPErrorCode ipGrayMaskOp8(IPWState* st, const void* first, const void* second, int32_t fw, int32_t fh,
                          int32_t gs, int32_t greyDepth, const void* mask, int32_t ms, int32_t maskDepth,
                          void* dst, int32_t ds) {
    if (greyDepth != 8 || (maskDepth != 1 && maskDepth != 4)) return IP_FAIL(st, IPS_BAD_PARAMETER);
    const int32_t width = fw - 64, height = fh - 64;
    if (width <= 0 || height <= 0) return IPS_OK;
    const bool wide = wide_rows(st, image_row(first, gs, 8, 0), image_row(second, gs, 8, 0), gs,
                                image_row(mask, ms, maskDepth, 0), ms, image_row(dst, ds, 8, 0), ds);
    using Row1 = void (*)(const void*, const void*, const void*, void*, int32_t, const uint32_t*);
    using Row4 = void (*)(IPWState*, const void*, const void*, const void*, void*, int32_t);
    // The portable 1-bit kernels take the 8-bit expansion table inverted (0xFF under clear
    // bits), made per call.
    convpipe::ip::state_ptr<uint32_t> inverted(nullptr, {st, AllocSet::general});
    if (maskDepth == 1 && !wide) {
        int32_t size = 0;
        if (const IPErrorCode rc = ipExpTableSize(st, 8, 1, &size)) return rc;
        // The size is in bytes and the table holds 32-bit entries, hence the division by 4 here
        // and in the inverting loop.
        inverted = state_alloc_zeroed<uint32_t>(st, AllocSet::general, static_cast<std::size_t>(size) / 4);
        if (!inverted) return IP_FAIL(st, IPS_NO_MEMORY);
        if (const IPErrorCode rc = ipExpTableBuild8(st, 1, inverted.get())) return rc;
        for (int32_t i = 0; i < size / 4; ++i) inverted.get()[i] = ~inverted.get()[i];
    }
    // Exactly one of the two gets set, according to maskDepth, and the row loop tells by row1
    // which one to call.
    Row1 row1 = nullptr;
    Row4 row4 = nullptr;
    const Sources which = first && second ? Sources::both : first ? Sources::first : second ? Sources::second : Sources::none;
    if (maskDepth == 1) {
        switch (which) {
            case Sources::both:
                // The adapters even out the kernels' argument lists: the wide ones take the output
                // before the mask and no table, the portable ones the mask before the output. They
                // capture nothing, so they convert to plain function pointers, and as Row1 has no
                // state parameter they pass a null one.
                row1 = wide ? [](const void* f, const void* s, const void* m, void* o, int32_t w, const uint32_t*) {
                    ipGrayMaskSelect8Mmx(nullptr, f, s, o, m, w);
                } : [](const void* f, const void* s, const void* m, void* o, int32_t w, const uint32_t* t) {
                    ipGrayMaskSelect8(nullptr, f, s, m, o, w, t);
                };
                break;
            case Sources::first:
                row1 = wide ? [](const void* f, const void*, const void* m, void* o, int32_t w, const uint32_t*) {
                    ipGrayMaskAnd8Mmx(nullptr, f, o, m, w);
                } : [](const void* f, const void*, const void* m, void* o, int32_t w, const uint32_t* t) {
                    ipGrayMaskAnd8(nullptr, f, m, o, w, t);
                };
                break;
            case Sources::second:
                row1 = wide ? [](const void*, const void* s, const void* m, void* o, int32_t w, const uint32_t*) {
                    ipGrayMaskOr8Mmx(nullptr, s, o, m, w);
                } : [](const void*, const void* s, const void* m, void* o, int32_t w, const uint32_t* t) {
                    ipGrayMaskOr8(nullptr, s, m, o, w, t);
                };
                break;
            case Sources::none:
                row1 = wide ? [](const void*, const void*, const void* m, void* o, int32_t w, const uint32_t*) {
                    ipMaskExpandToBytes8Mmx(nullptr, o, m, w);
                } : [](const void*, const void*, const void* m, void* o, int32_t w, const uint32_t* t) {
                    ipMaskExpandToBytes8(nullptr, m, o, w, t);
                };
                break;
        }
    } else {
        switch (which) {
            // Both of these already have the Row4 signature, so they need no adapter; the cases
            // below drop the arguments of missing sources.
            case Sources::both: row4 = wide ? ipGrayMaskSelect4Mmx : ipGrayMaskSelect4; break;
            case Sources::first:
                row4 = wide ? [](IPWState* s, const void* f, const void*, const void* m, void* o, int32_t w) {
                    ipGrayMaskAnd4Mmx(s, f, m, o, w);
                } : [](IPWState* s, const void* f, const void*, const void* m, void* o, int32_t w) {
                    ipGrayMaskAnd4(s, f, m, o, w);
                };
                break;
            case Sources::second:
                row4 = wide ? [](IPWState* s, const void*, const void* sc, const void* m, void* o, int32_t w) {
                    ipGrayMaskOr4Mmx(s, sc, m, o, w);
                } : [](IPWState* s, const void*, const void* sc, const void* m, void* o, int32_t w) {
                    ipGrayMaskOr4(s, sc, m, o, w);
                };
                break;
            case Sources::none:
                row4 = wide ? [](IPWState* s, const void*, const void*, const void* m, void* o, int32_t w) {
                    ipMaskExpandToNibblesMmx(s, m, o, w);
                } : [](IPWState* s, const void*, const void*, const void* m, void* o, int32_t w) {
                    ipMaskExpandToNibbles(s, m, o, w);
                };
                break;
        }
    }
    // Begin and end bracket the whole row loop rather than each row. An early return added in
    // between would skip the ipMmxEnd call.
    if (wide) ipMmxBegin(0);
    for (int32_t y = 0; y < height; ++y) {
        const void* f = image_row(first, gs, 8, y);
        const void* s = image_row(second, gs, 8, y);
        const void* m = image_row(mask, ms, maskDepth, y);
        void* o = bytes(dst) + intptr_t{frame + y} * ds + 4 * intptr_t{8};
        if (row1) row1(f, s, m, o, width, inverted.get());
        else row4(st, f, s, m, o, width);
    }
    if (wide) ipMmxEnd(0);
    // The kernels write whole words and blocks past the width, from the sources' frames (a
    // missing first source is white there): the frame right of the image is cleared.
    return ipClearFrameMargins(st, dst, fw, fh, ds, 8, frame, 0);
}

// The plain 4-bit kernels, here to ipMaskExpandToNibbles, run blend_row with Wide false, so two
// sources are blended through the truncated tables.
void ipGrayMaskSelect4(IPWState*, const void* first, const void* second, const void* weights, void* out,
                       int32_t width) {
    blend_row<Sources::both, false>(first, second, weights, out, width);
}
void ipGrayMaskAnd4(IPWState*, const void* first, const void* weights, void* out, int32_t width) {
    blend_row<Sources::first, false>(first, nullptr, weights, out, width);
}
void ipGrayMaskOr4(IPWState*, const void* second, const void* weights, void* out, int32_t width) {
    blend_row<Sources::second, false>(nullptr, second, weights, out, width);
}
void ipMaskExpandToNibbles(IPWState*, const void* weights, void* out, int32_t width) {
    blend_row<Sources::none, false>(nullptr, nullptr, weights, out, width);
}
// The wide counterparts run the same portable loop with Wide true. Only this one can differ from
// its plain form, by at most one per pixel; with one source or none blend_pixel ignores Wide.
void ipGrayMaskSelect4Mmx(IPWState*, const void* first, const void* second, const void* weights, void* out,
                          int32_t width) {
    blend_row<Sources::both, true>(first, second, weights, out, width);
}
void ipGrayMaskAnd4Mmx(IPWState*, const void* first, const void* weights, void* out, int32_t width) {
    blend_row<Sources::first, true>(first, nullptr, weights, out, width);
}
void ipGrayMaskOr4Mmx(IPWState*, const void* second, const void* weights, void* out, int32_t width) {
    blend_row<Sources::second, true>(nullptr, second, weights, out, width);
}
void ipMaskExpandToNibblesMmx(IPWState*, const void* weights, void* out, int32_t width) {
    blend_row<Sources::none, true>(nullptr, nullptr, weights, out, width);
}

}  // extern "C"
