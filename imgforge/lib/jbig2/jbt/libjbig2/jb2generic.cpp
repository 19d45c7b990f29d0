// Generic regions (T.88 6.2, 7.4.6) and generic refinement regions (T.88 6.3, 7.4.7): the
// segment readers, the generic region bitmap, and the arithmetic, refinement and MMR
// decoding over caller buffers that the dictionaries and halftone regions share.
//
// Each template's context is formed pixel by pixel from three row pointers (the rows at
// y, y - 1 and y - 2); a pixel outside the bitmap reads as 0. The decoders are templated
// on the template number so the inner loop carries no template switch.
#include <algorithm>
#include <cstring>
#include <vector>

#include "../jbt_internal.h"
#include "../libencode/mmr.h"
#include "jb2segment.h"

using namespace imgforge::jbt;

namespace {

constexpr auto fail = jb2FormatError;
constexpr auto read_exact = jb2ReadExact;

// A bitmap row set: a pixel outside [0, width) x [0, height) is 0.
struct Plane {
    const uint32_t* data;
    int32_t width;
    int32_t height;
    intptr_t stride;
    const uint32_t* row(int64_t y) const {
        return (y < 0 || y >= height) ? nullptr : data + y * stride;
    }
    static int at(const uint32_t* r, int64_t x, int32_t w) {
        if (!r || x < 0 || x >= w) return 0;
        return int(r[x >> 5] >> (31 - (x & 31))) & 1;
    }
};

constexpr uint32_t sltp_context[4] = {0x9B25, 0x0795, 0x00E5, 0x0195};

// The fixed pixels of each template (T.88 6.2.5.3, Figures 3-6) as three shift registers:
// row y holds the n0 pixels left of x, rows y - 1 and y - 2 windows that reach lead
// pixels right of x; their bits sit at shift1 and shift2 of the context. The AT pixels
// are fetched one by one, at their bit positions.
struct GenericShape {
    int n0, lead1, n1, shift1, lead2, n2, shift2;
    int at_bits[4];
};
constexpr GenericShape generic_shape[4] = {
    {4, 2, 5, 5, 1, 3, 12, {4, 10, 11, 15}},
    {3, 2, 5, 4, 2, 4, 9, {3, -1, -1, -1}},
    {2, 1, 4, 3, 1, 3, 7, {2, -1, -1, -1}},
    {4, 1, 5, 5, 0, 0, 0, {4, -1, -1, -1}},
};

// Pixels [0, lead) of a row as the register holds them before the first shift.
uint32_t window_start(const uint32_t* r, int lead, int32_t w) {
    uint32_t v = 0;
    for (int p = 0; p < lead; ++p) v = v << 1 | uint32_t(Plane::at(r, p, w));
    return v;
}

template <int T>
void generic_decode(uint32_t* buffer, int32_t width, int32_t height, intptr_t stride,
                    const Jb2GenericTemplate& t, JbtMQContext* cx, JbtMQDecoder* mq,
                    const uint32_t* skip) {
    constexpr GenericShape s = generic_shape[T];
    constexpr uint32_t mask0 = (1u << s.n0) - 1, mask1 = (1u << s.n1) - 1,
                       mask2 = (1u << s.n2) - 1;
    constexpr int ats = T == 0 ? 4 : 1;
    const Plane p{buffer, width, height, stride};
    int ltp = 0;
    for (int32_t y = 0; y < height; ++y) {
        uint32_t* row = buffer + intptr_t(y) * stride;
        if (t.tpgdon) {
            ltp ^= JbtMQ_decode(mq, &cx[sltp_context[T]]);
            if (ltp) {
                if (y > 0) std::memcpy(row, row - stride, size_t(stride) * 4);
                continue;
            }
        }
        const uint32_t* r1 = p.row(y - 1);
        const uint32_t* r2 = p.row(y - 2);
        const uint32_t* at_rows[4] = {nullptr, nullptr, nullptr, nullptr};
        for (int i = 0; i < ats; ++i) at_rows[i] = p.row(int64_t(y) + t.atY[i]);
        const uint32_t* skip_row = skip ? skip + intptr_t(y) * stride : nullptr;
        uint32_t w0 = 0;
        uint32_t w1 = window_start(r1, s.lead1, width);
        uint32_t w2 = s.n2 ? window_start(r2, s.lead2, width) : 0;
        for (int32_t x = 0; x < width; ++x) {
            w1 = (w1 << 1 | uint32_t(Plane::at(r1, int64_t(x) + s.lead1, width))) & mask1;
            if constexpr (s.n2 != 0)
                w2 = (w2 << 1 | uint32_t(Plane::at(r2, int64_t(x) + s.lead2, width))) & mask2;
            int bit = 0;
            if (!(skip_row && Plane::at(skip_row, x, width))) {
                uint32_t c = w0 | w1 << s.shift1 | w2 << s.shift2;
                for (int i = 0; i < ats; ++i)
                    c |= uint32_t(Plane::at(at_rows[i], int64_t(x) + t.atX[i], width))
                         << s.at_bits[i];
                bit = JbtMQ_decode(mq, &cx[c]);
                if (bit) row[x >> 5] |= 0x80000000u >> (x & 31);
            }
            w0 = (w0 << 1 | uint32_t(bit)) & mask0;
        }
    }
}

template <int T>
uint32_t refine_context(const uint32_t* i0, const uint32_t* i1, int32_t w, const uint32_t* rm,
                        const uint32_t* rc, const uint32_t* rp, int32_t rw, int64_t x,
                        int64_t rx, const Jb2RefineTemplate& t, const uint32_t* at_row,
                        const uint32_t* ref_at_row) {
    auto g = [&](const uint32_t* r, int64_t dx) { return uint32_t(Plane::at(r, x + dx, w)); };
    auto f = [&](const uint32_t* r, int64_t dx) { return uint32_t(Plane::at(r, rx + dx, rw)); };
    if constexpr (T == 0) {
        return g(i0, -1) | g(i1, 1) << 1 | g(i1, 0) << 2 |
               uint32_t(Plane::at(at_row, x + t.grAtX[0], w)) << 3 | f(rp, 1) << 4 |
               f(rp, 0) << 5 | f(rp, -1) << 6 | f(rc, 1) << 7 | f(rc, 0) << 8 | f(rc, -1) << 9 |
               f(rm, 1) << 10 | f(rm, 0) << 11 |
               uint32_t(Plane::at(ref_at_row, rx + t.grAtX[1], rw)) << 12;
    } else {
        return g(i0, -1) | g(i1, 1) << 1 | g(i1, 0) << 2 | g(i1, -1) << 3 | f(rp, 1) << 4 |
               f(rp, 0) << 5 | f(rc, 1) << 6 | f(rc, 0) << 7 | f(rc, -1) << 8 | f(rm, 0) << 9;
    }
}

// T.88 numbers the refinement template pixels from the other end: its SLTP contexts
// 0x0010 and 0x0008 are these in the bit order used here.
constexpr uint32_t refine_sltp_context[2] = {0x0100, 0x0040};

template <int T>
void refine_decode(uint32_t* buffer, int32_t width, int32_t height, intptr_t stride,
                   const Plane& ref, int32_t dx, int32_t dy, const Jb2RefineTemplate& t,
                   JbtMQContext* cx, JbtMQDecoder* mq) {
    const Plane img{buffer, width, height, stride};
    int ltp = 0;
    for (int32_t y = 0; y < height; ++y) {
        uint32_t* row = buffer + intptr_t(y) * stride;
        if (t.tpgron) ltp ^= JbtMQ_decode(mq, &cx[refine_sltp_context[T]]);
        const uint32_t* i1 = img.row(y - 1);
        const int64_t ry = int64_t(y) - dy;
        const uint32_t* rm = ref.row(ry - 1);
        const uint32_t* rc = ref.row(ry);
        const uint32_t* rp = ref.row(ry + 1);
        const uint32_t* at_row = T == 0 ? img.row(int64_t(y) + t.grAtY[0]) : nullptr;
        const uint32_t* ref_at_row = T == 0 ? ref.row(ry + t.grAtY[1]) : nullptr;
        for (int32_t x = 0; x < width; ++x) {
            const int64_t rx = int64_t(x) - dx;
            if (ltp) {
                // Typical prediction: a uniform 3 x 3 reference neighbourhood fixes the pixel.
                int sum = 0;
                for (const uint32_t* r : {rm, rc, rp})
                    for (int k = -1; k <= 1; ++k) sum += Plane::at(r, rx + k, ref.width);
                if (sum == 0) continue;
                if (sum == 9) {
                    row[x >> 5] |= 0x80000000u >> (x & 31);
                    continue;
                }
            }
            const uint32_t c =
                refine_context<T>(row, i1, width, rm, rc, rp, ref.width, x, rx, t, at_row,
                                  ref_at_row);
            if (JbtMQ_decode(mq, &cx[c])) row[x >> 5] |= 0x80000000u >> (x & 31);
        }
    }
}

// Reads the AT bytes a generic template uses (none for MMR).
JbtResult read_at_bytes(Jb2DataSource* src, Jb2GenericTemplate* t, int* header_bytes) {
    const int pairs = t->gbTemplate == 0 ? 4 : 1;
    uint8_t b[8];
    const JbtResult r = read_exact(src, b, 2 * pairs);
    if (r != JBT_OK) return r;
    for (int i = 0; i < pairs; ++i) {
        t->atX[i] = static_cast<int8_t>(b[2 * i]);
        t->atY[i] = static_cast<int8_t>(b[2 * i + 1]);
    }
    *header_bytes += 2 * pairs;
    return JBT_OK;
}

// Collects an unknown-length region's data from the stream up to its end sequence (two
// zero bytes for MMR, 0xFF 0xAC for arithmetic data) and the row count behind it.
JbtResult read_streamed(Jb2DataSource* src, bool mmr, std::vector<uint8_t>* out,
                        uint32_t* rows) {
    const uint8_t first = mmr ? 0x00 : 0xFF;
    const uint8_t second = mmr ? 0x00 : 0xAC;
    out->clear();
    for (;;) {
        uint8_t b = 0;
        JbtResult r = jb2_srcGetByte(src, &b);
        if (r != JBT_OK) return r;
        out->push_back(b);
        const std::size_t n = out->size();
        if (n >= 2 && (*out)[n - 2] == first && (*out)[n - 1] == second) {
            uint8_t c[4];
            if ((r = read_exact(src, c, 4)) != JBT_OK) return r;
            out->insert(out->end(), c, c + 4);
            *rows = uint32_t(c[0]) << 24 | uint32_t(c[1]) << 16 | uint32_t(c[2]) << 8 | c[3];
            return JBT_OK;
        }
    }
}

JbtResult keep_data(JbtState* st, const uint8_t* bytes, intptr_t n, uint8_t** data,
                    intptr_t* length) {
    auto copy = state_malloc<uint8_t>(st, static_cast<std::size_t>(std::max<intptr_t>(n, 1)));
    if (!copy) return report(st, JBT_ERR_NO_MEMORY);
    if (n) std::memcpy(copy.get(), bytes, static_cast<std::size_t>(n));
    *data = copy.release();
    *length = n;
    return JBT_OK;
}

// The rest of a bounded source as the encoded data.
JbtResult keep_rest(Jb2DataSource* src, uint8_t** data, intptr_t* length) {
    const intptr_t n = src->end - src->position;
    const JbtResult r = keep_data(src->state, src->data + src->position, n, data, length);
    if (r == JBT_OK) src->position = src->end;
    return r;
}

}  // namespace

intptr_t jb2GenericContextCount(int gbTemplate) {
    switch (gbTemplate) {
        case 0: return 65536;
        case 1: return 8192;
        case 2:
        case 3: return 1024;
        default: return 1;
    }
}

intptr_t jb2RefineContextCount(int grTemplate) {
    return grTemplate == 0 ? 8192 : grTemplate == 1 ? 1024 : 1;
}

JbtResult jb2CheckGenericTemplate(JbtState* st, const Jb2GenericTemplate* t) {
    bool ok = t->gbTemplate <= 3;
    const int used = t->gbTemplate == 0 ? 4 : 1;
    for (int i = 0; ok && i < 4; ++i) {
        if (i < used)
            ok = t->atY[i] < 0 || (t->atY[i] == 0 && t->atX[i] < 0);
        else
            ok = t->atX[i] == 0 && t->atY[i] == 0;
    }
    return ok ? JBT_OK : report_text(st, JBT_ERR_BAD_PARAMETER, "bad AT params", JBT_ERR_BAD_PARAMETER);
}

JbtResult jb2CheckRefineTemplate(JbtState* st, const Jb2RefineTemplate* t) {
    bool ok;
    if (t->grTemplate == 0)
        ok = t->grAtY[0] < 0 || (t->grAtY[0] == 0 && t->grAtX[0] < 0);
    else
        ok = t->grTemplate == 1 && !t->grAtX[0] && !t->grAtY[0] && !t->grAtX[1] && !t->grAtY[1];
    return ok ? JBT_OK
              : report_text(st, JBT_ERR_BAD_PARAMETER, "bad RAT params", JBT_ERR_BAD_PARAMETER);
}

JbtResult jb2GenericDecodeBuffer(uint32_t* buffer, int32_t width, int32_t height,
                                 intptr_t strideWords, const Jb2GenericTemplate* t,
                                 JbtMQContext* contexts, Jb2DecodeContext* ctx,
                                 JbtMQDecoder* mq, const uint32_t* skip) {
    JbtState* st = ctx->state;
    if (!buffer || !t || !mq || t->gbTemplate > 3) return report(st, JBT_ERR_ASSERT);
    state_ptr<JbtMQContext> own(nullptr, StateFree{st});
    if (!contexts) {
        own = state_calloc<JbtMQContext>(st, size_t(jb2GenericContextCount(t->gbTemplate)), 1);
        if (!own) return report(st, JBT_ERR_NO_MEMORY);
        contexts = own.get();
    }
    switch (t->gbTemplate) {
        case 0: generic_decode<0>(buffer, width, height, strideWords, *t, contexts, mq, skip); break;
        case 1: generic_decode<1>(buffer, width, height, strideWords, *t, contexts, mq, skip); break;
        case 2: generic_decode<2>(buffer, width, height, strideWords, *t, contexts, mq, skip); break;
        default: generic_decode<3>(buffer, width, height, strideWords, *t, contexts, mq, skip); break;
    }
    return JBT_OK;
}

JbtResult jb2RefineDecodeBuffer(uint32_t* buffer, int32_t width, int32_t height,
                                intptr_t strideWords, const uint32_t* reference,
                                int32_t refWidth, int32_t refHeight, intptr_t refStrideWords,
                                int32_t dx, int32_t dy, const Jb2RefineTemplate* t,
                                JbtMQContext* contexts, Jb2DecodeContext* ctx,
                                JbtMQDecoder* mq) {
    JbtState* st = ctx->state;
    if (!buffer || !t || !mq || t->grTemplate > 1) return report(st, JBT_ERR_ASSERT);
    state_ptr<JbtMQContext> own(nullptr, StateFree{st});
    if (!contexts) {
        own = state_calloc<JbtMQContext>(st, size_t(jb2RefineContextCount(t->grTemplate)), 1);
        if (!own) return report(st, JBT_ERR_NO_MEMORY);
        contexts = own.get();
    }
    const Plane ref{reference, reference ? refWidth : 0, reference ? refHeight : 0,
                    refStrideWords};
    if (t->grTemplate == 0)
        refine_decode<0>(buffer, width, height, strideWords, ref, dx, dy, *t, contexts, mq);
    else
        refine_decode<1>(buffer, width, height, strideWords, ref, dx, dy, *t, contexts, mq);
    return JBT_OK;
}

JbtResult jb2MMRDecodeBitmap(uint32_t* buffer, int32_t width, int32_t height,
                             intptr_t strideWords, const uint8_t* data, intptr_t length,
                             intptr_t* consumed, JbtState* st) {
    intptr_t used = 0;
    const JbtResult r = JbtMMR_decode(buffer, width, height, strideWords, 0, width - 1,
                                      height - 1, data, length, 1, &used, st);
    if (consumed) *consumed = used;
    return r;
}

// ---- Generic region segments ----

JbtResult jb2ReadGenericRegion(Jb2DecodeContext* ctx, Jb2DataSource* src, Jb2SegmentInfo* seg,
                               Jb2SegmentInfo**) {
    JbtState* st = ctx->state;
    if (seg->referredCount != 0) return fail(st, "generic region segment can't refer to anything");
    const bool streamed = seg->dataLength == JB2_UNKNOWN_LENGTH;
    if (streamed && seg->type == 36) return fail(st, "non-immediate streaming generic region");
    JbtResult r = jb2ReadRegionInfo(ctx, src, &seg->region);
    if (r != JBT_OK) return r;
    uint8_t flags = 0;
    if ((r = jb2_srcGetByte(src, &flags)) != JBT_OK) return r;
    Jb2GenericPart part{};
    part.mmr = flags & 1;
    part.tmpl.gbTemplate = (flags >> 1) & 3;
    part.tmpl.tpgdon = (flags >> 3) & 1;
    int header_bytes = 18;
    if (!part.mmr) {
        if ((r = read_at_bytes(src, &part.tmpl, &header_bytes)) != JBT_OK) return r;
        if ((r = jb2CheckGenericTemplate(st, &part.tmpl)) != JBT_OK) return r;
    }
    if (streamed) {
        std::vector<uint8_t> bytes;
        uint32_t rows = 0;
        if ((r = read_streamed(src, part.mmr, &bytes, &rows)) != JBT_OK) return r;
        if ((r = jb2CheckBitmapSize(st, seg->region.width, rows, true)) != JBT_OK) return r;
        seg->region.height = rows;
        part.streamed = 1;
        if ((r = keep_data(st, bytes.data(), intptr_t(bytes.size()), &part.data, &part.length)))
            return r;
        seg->dataLength = uint32_t(std::min<uint64_t>(uint64_t(header_bytes) + bytes.size(),
                                                      JB2_UNKNOWN_LENGTH - 1));
    } else {
        if (seg->dataLength < uint32_t(header_bytes)) return report(st, JBT_ERR_BAD_FILE_LENGTH);
        if ((r = keep_rest(src, &part.data, &part.length)) != JBT_OK) return r;
    }
    seg->part.generic = part;
    return JBT_OK;
}

JbtResult jb2GenericRegionBitmap(Jb2DecodeContext* ctx, Jb2SegmentInfo* seg) {
    if (seg->decoded) return JBT_OK;
    JbtState* st = ctx->state;
    const Jb2GenericPart& part = seg->part.generic;
    JbtImage* img = nullptr;
    JbtResult r = jb2NewRegionImage(st, seg, &img);
    if (r != JBT_OK) return r;
    const int32_t w = img->h.width, h = img->h.height;
    const intptr_t stride = img->h.bytesPerRow / 4;
    uint32_t* buf = h ? static_cast<uint32_t*>(img->rows[0]) : nullptr;
    if (w && h) {
        if (part.mmr) {
            intptr_t used = 0;
            // An unknown-length region keeps its end sequence and row count behind the
            // coded rows.
            const intptr_t length = part.length - (part.streamed ? 6 : 0);
            r = jb2MMRDecodeBitmap(buf, w, h, stride, part.data, length, &used, st);
            if (r == JBT_OK && used != length)
                r = fail(st, "not all MMR-encoded data consumed");
        } else {
            JbtMQDecoder mq;
            JbtMQ_initDec(&mq, part.data, part.length, nullptr, nullptr, st);
            r = jb2GenericDecodeBuffer(buf, w, h, stride, &part.tmpl, nullptr, ctx, &mq);
        }
    }
    if (r != JBT_OK) {
        JbtImage_free(img);
        return r;
    }
    seg->bitmap = img;
    seg->decoded = 1;
    return JBT_OK;
}

void jb2FreeGenericRegion(Jb2SegmentInfo* seg, JbtState* st) {
    st->free(seg->part.generic.data);
    seg->part.generic.data = nullptr;
    seg->part.generic.length = 0;
}

// ---- Generic refinement region segments ----

JbtResult jb2ReadRefinementRegion(Jb2DecodeContext* ctx, Jb2DataSource* src,
                                  Jb2SegmentInfo* seg, Jb2SegmentInfo** referred) {
    JbtState* st = ctx->state;
    if (seg->type == 40 && seg->referredCount != 1)
        return fail(st, "intermediate refinement refers to != 1 segments");
    if (seg->type != 40 && seg->referredCount > 1)
        return fail(st, "immediate refinement refers to != (0,1) segments");
    Jb2SegmentInfo* ref = seg->referredCount == 1 && referred ? referred[0] : nullptr;
    if (seg->referredCount == 1 && !ref) return report(st, JBT_ERR_NULL_POINTER);
    if (ref && !jb2IsIntermediateRegion(ref->type))
        return fail(st, "refinement refers to non-intermediate region segment");
    JbtResult r = jb2ReadRegionInfo(ctx, src, &seg->region);
    if (r != JBT_OK) return r;
    if (ref && (ref->region.width != seg->region.width || ref->region.height != seg->region.height ||
                ref->region.x != seg->region.x || ref->region.y != seg->region.y ||
                ref->region.combOp != seg->region.combOp))
        return fail(st, "refinement segment doesn't match segment it's refining");
    uint8_t flags = 0;
    if ((r = jb2_srcGetByte(src, &flags)) != JBT_OK) return r;
    Jb2RefinePart part{};
    part.tmpl.grTemplate = flags & 1;
    part.tmpl.tpgron = (flags >> 1) & 1;
    if (part.tmpl.grTemplate == 0) {
        uint8_t b[4];
        if ((r = read_exact(src, b, 4)) != JBT_OK) return r;
        part.tmpl.grAtX[0] = int8_t(b[0]);
        part.tmpl.grAtY[0] = int8_t(b[1]);
        part.tmpl.grAtX[1] = int8_t(b[2]);
        part.tmpl.grAtY[1] = int8_t(b[3]);
    }
    if ((r = jb2CheckRefineTemplate(st, &part.tmpl)) != JBT_OK) return r;
    if ((r = keep_rest(src, &part.data, &part.length)) != JBT_OK) return r;
    part.reference = ref;
    seg->part.refine = part;
    return JBT_OK;
}

void jb2FreeRefinementRegion(Jb2SegmentInfo* seg, JbtState* st) {
    st->free(seg->part.refine.data);
    seg->part.refine.data = nullptr;
    seg->part.refine.length = 0;
}
