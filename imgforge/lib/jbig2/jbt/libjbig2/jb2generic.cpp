// Generic regions (T.88 6.2, 7.4.6) and generic refinement regions (T.88 6.3, 7.4.7): the
// segment readers, the generic region bitmap, and the arithmetic, refinement and MMR
// decoding over caller buffers that the dictionaries and halftone regions share.
//
// The decoders keep each template's context in registers shifted by one pixel per
// decoded pixel and load the rows they read 32 columns at a time, with the bitmap's
// borders applied at that load (a pixel outside the bitmap reads as 0), so the pixel loop
// carries no bounds check. They are templated on the template number so the inner loop
// carries no template switch.
#include <algorithm>
#include <cstring>
#include <vector>

#include "../../../../core/byteorder.h"
#include "../jbt_internal.h"
#include "../libencode/mmr.h"
#include "jb2segment.h"
#include "jb2template.h"

using namespace imgforge::jbt;

namespace {

constexpr auto fail = jb2FormatError;
constexpr auto read_exact = jb2ReadExact;

// A bitmap read 32 pixels at a time; a pixel outside [0, width) x [0, height) is 0, and
// so are the bits of a row's last word past the width, whatever the buffer holds there.
struct Plane {
    const uint32_t* data;
    int32_t width;
    int32_t height;
    intptr_t stride;
    int64_t words;       // ceil(width / 32)
    uint32_t last_mask;  // the pixels of the last word inside the width

    Plane(const uint32_t* d, int32_t w, int32_t h, intptr_t s)
        : data(d), width(d && w > 0 ? w : 0), height(d && h > 0 ? h : 0), stride(s),
          words((int64_t(width) + 31) / 32),
          last_mask(width % 32 ? ~0u << (32 - width % 32) : ~0u) {}

    const uint32_t* row(int64_t y) const {
        return (y < 0 || y >= height) ? nullptr : data + y * stride;
    }
    uint32_t word(const uint32_t* r, int64_t i) const {
        if (!r || i < 0 || i >= words) return 0;
        return i == words - 1 ? r[i] & last_mask : r[i];
    }
    // The 32 pixels from column col on, col in bit 31.
    uint32_t bits(const uint32_t* r, int64_t col) const {
        const int64_t i = col >= 0 ? col / 32 : -((31 - col) / 32);
        const int s = int(col - i * 32);
        return s ? word(r, i) << s | word(r, i + 1) >> (32 - s) : word(r, i);
    }
};

// Where an AT pixel comes from: the decoded pixels of the current row left of x (bit
// shift in w0), or a stream of 32 pixels loaded at each word of the row.
struct AtSource {
    bool from_w0;
    int shift;
    int64_t dx;
    int64_t dy;
};

// Generic decoding of one template (T.88 6.2.5.7). The row goes a word at a time: at each
// word the upper rows' next 32 columns, the AT streams and the skip bits are loaded with
// their bounds applied, and the pixel loop itself only shifts registers. Nominal: the AT
// pixels are the template's defaults, at fixed register bits; a skip bitmap (halftone
// grey planes only) takes the general path.
template <int T, bool Nominal, bool Skip>
void generic_decode(uint32_t* buffer, int32_t width, int32_t height, intptr_t stride,
                    const Jb2GenericTemplate& t, JbtMQContext* cx, JbtMQDecoder* mq,
                    const uint32_t* skip) {
    using namespace gentmpl;
    constexpr int n_at = at_count(T);
    const Plane p(buffer, width, height, stride);
    const Plane sk(skip, width, height, stride);
    AtSource at[4] = {};
    for (int i = 0; i < n_at; ++i) {
        at[i].dx = t.atX[i];
        at[i].dy = t.atY[i];
        at[i].from_w0 = t.atY[i] == 0 && t.atX[i] >= -32;
        at[i].shift = at[i].from_w0 ? -t.atX[i] - 1 : 0;
    }
    JbtMQRegs dec(mq);
    int ltp = 0;
    for (int32_t y = 0; y < height; ++y) {
        uint32_t* row = buffer + intptr_t(y) * stride;
        if (t.tpgdon) {
            ltp ^= dec.decode(&cx[sltp_context[T]]);
            if (ltp) {
                if (y > 0) std::memcpy(row, row - stride, size_t(stride) * 4);
                continue;
            }
        }
        const uint32_t* r1 = p.row(int64_t(y) - 1);
        const uint32_t* r2 = p.row(int64_t(y) - 2);
        const uint32_t* at_row[4] = {};
        for (int i = 0; i < n_at; ++i) at_row[i] = p.row(y + at[i].dy);
        const uint32_t* skip_row = sk.row(y);
        uint32_t w0 = 0;
        uint32_t w1 = p.bits(r1, lookahead - 31);
        uint32_t w2 = p.bits(r2, lookahead - 31);
        for (int32_t x0 = 0; x0 < width; x0 += 32) {
            uint32_t n1 = p.bits(r1, int64_t(x0) + lookahead + 1);
            uint32_t n2 = p.bits(r2, int64_t(x0) + lookahead + 1);
            uint32_t a[4] = {};
            if constexpr (!Nominal)
                for (int i = 0; i < n_at; ++i)
                    if (!at[i].from_w0) a[i] = p.bits(at_row[i], x0 + at[i].dx);
            uint32_t s = Skip ? sk.bits(skip_row, x0) : 0;
            const int n = std::min(32, width - x0);
            for (int k = 0; k < n; ++k) {
                uint32_t bit = 0;
                if (!Skip || !(s & 0x80000000u)) {
                    uint32_t c;
                    if constexpr (Nominal) {
                        c = nominal_full_context<T>(w0, w1, w2);
                        if (c == 0 && !(cx[0] & 0x80)) {
                            // White all round with white the likelier pixel: the pixels
                            // ahead whose context stays 0 while they come out white go
                            // at once, as far as the coder codes them without a
                            // renormalisation.
                            const int m = dec.mps_run(cx[0], white_run<T>(w1, n1, w2, n2, n - k));
                            if (m > 0) {
                                w0 = shift_in(w0, 0, m);
                                w1 = shift_in(w1, n1, m);
                                w2 = shift_in(w2, n2, m);
                                n1 = shift_in(n1, 0, m);
                                n2 = shift_in(n2, 0, m);
                                k += m - 1;
                                continue;
                            }
                        }
                    } else {
                        c = nominal_context<T>(w0, w1, w2);
                        for (int i = 0; i < n_at; ++i) {
                            const uint32_t b = at[i].from_w0 ? w0 >> at[i].shift : a[i] >> 31;
                            c |= (b & 1u) << at_bit_positions[T][i];
                        }
                    }
                    bit = uint32_t(dec.decode(&cx[c]));
                }
                w0 = w0 << 1 | bit;
                w1 = w1 << 1 | n1 >> 31;
                w2 = w2 << 1 | n2 >> 31;
                n1 <<= 1;
                n2 <<= 1;
                if constexpr (Skip) s <<= 1;
                if constexpr (!Nominal)
                    for (int i = 0; i < n_at; ++i) a[i] <<= 1;
            }
            // The word's decoded pixels are the last n shifted into w0.
            row[x0 >> 5] |= n == 32 ? w0 : w0 << (32 - n);
        }
    }
    dec.store();
}

// Nominal generic decoding of a bitmap at most 32 pixels wide (most symbols): the two rows
// above stay in registers from row to row, each as one 64-bit register holding its columns
// -27 to 36 that shifts by one pixel per pixel, so a row costs no loads or bounds. Kept
// out of line: inlined beside the other decoders its loop loses registers to spills. No
// white-run shortcut: in glyph-sized bitmaps white runs are short, and the shortcut's
// tests and registers cost the loop more than its runs save.
template <int T>
__attribute__((noinline)) void generic_decode_narrow(uint32_t* buffer, int32_t width,
                                                     int32_t height, intptr_t stride,
                                                     const Jb2GenericTemplate& t,
                                                     JbtMQContext* cx, JbtMQDecoder* mq) {
    using namespace gentmpl;
    const uint32_t mask = width % 32 ? ~0u << (32 - width % 32) : ~0u;
    JbtMQRegs dec(mq);
    int ltp = 0;
    uint32_t up1 = 0, up2 = 0;  // rows y - 1 and y - 2 inside the width
    for (int32_t y = 0; y < height; ++y) {
        uint32_t* row = buffer + intptr_t(y) * stride;
        if (t.tpgdon) {
            ltp ^= dec.decode(&cx[sltp_context[T]]);
            if (ltp) {
                if (y > 0) std::memcpy(row, row - stride, size_t(stride) * 4);
                up2 = up1;
                up1 = row[0] & mask;
                continue;
            }
        }
        // Column c in bit lookahead + 32 - c: the high halves are w1 and w2 of the wide
        // decoder, the low halves its n1 and n2.
        uint64_t r1 = uint64_t(up1) << (lookahead + 1);
        uint64_t r2 = uint64_t(up2) << (lookahead + 1);
        uint32_t w0 = 0;
        for (int32_t left = width; left > 0; --left) {
            const uint32_t c = nominal_full_context<T>(w0, uint32_t(r1 >> 32), uint32_t(r2 >> 32));
            w0 = w0 << 1 | uint32_t(dec.decode(&cx[c]));
            r1 <<= 1;
            r2 <<= 1;
        }
        row[0] |= width == 32 ? w0 : w0 << (32 - width);
        up2 = up1;
        up1 = row[0] & mask;
    }
    dec.store();
}

template <int T>
void generic_decode_template(uint32_t* buffer, int32_t width, int32_t height, intptr_t stride,
                             const Jb2GenericTemplate& t, JbtMQContext* cx, JbtMQDecoder* mq,
                             const uint32_t* skip) {
    const bool nominal = gentmpl::is_nominal(&t);
    if (skip)
        generic_decode<T, false, true>(buffer, width, height, stride, t, cx, mq, skip);
    else if (nominal && width > 0 && width <= 32)
        generic_decode_narrow<T>(buffer, width, height, stride, t, cx, mq);
    else if (nominal)
        generic_decode<T, true, false>(buffer, width, height, stride, t, cx, mq, skip);
    else
        generic_decode<T, false, false>(buffer, width, height, stride, t, cx, mq, skip);
}

// T.88 numbers the refinement template pixels from the other end: its SLTP contexts
// 0x0010 and 0x0008 are these in the bit order used here.
constexpr uint32_t refine_sltp_context[2] = {0x0100, 0x0040};

// Refinement decoding (T.88 6.3.5.6) with the same word-at-a-time loading: registers for
// the row above in the bitmap and the three reference rows around the pixel hold columns
// up to x + 1 (x - dx + 1 in the reference) in bit 0; the GRAT pixels are streams.
template <int T>
void refine_decode(uint32_t* buffer, int32_t width, int32_t height, intptr_t stride,
                   const Plane& ref, int32_t dx, int32_t dy, const Jb2RefineTemplate& t,
                   JbtMQContext* cx, JbtMQDecoder* mq) {
    const Plane img(buffer, width, height, stride);
    const int64_t ax1 = T == 0 ? t.grAtX[0] : 0, ay1 = T == 0 ? t.grAtY[0] : 0;
    const int64_t ax2 = T == 0 ? t.grAtX[1] : 0, ay2 = T == 0 ? t.grAtY[1] : 0;
    // The first GRAT pixel in the current row, left of x: from the decoded pixels.
    const bool at1_w0 = T == 0 && ay1 == 0 && ax1 >= -32;
    const int at1_shift = at1_w0 ? int(-ax1 - 1) : 0;
    JbtMQRegs dec(mq);
    int ltp = 0;
    for (int32_t y = 0; y < height; ++y) {
        uint32_t* row = buffer + intptr_t(y) * stride;
        if (t.tpgron) ltp ^= dec.decode(&cx[refine_sltp_context[T]]);
        const uint32_t* i1 = img.row(int64_t(y) - 1);
        const int64_t ry = int64_t(y) - dy;
        const uint32_t* rm = ref.row(ry - 1);
        const uint32_t* rc = ref.row(ry);
        const uint32_t* rp = ref.row(ry + 1);
        const uint32_t* at_row = T == 0 ? img.row(y + ay1) : nullptr;
        const uint32_t* ref_at_row = T == 0 ? ref.row(ry + ay2) : nullptr;
        const int64_t rx0 = -int64_t(dx);  // the reference column of x = 0
        uint32_t w0 = 0;
        uint32_t g1 = img.bits(i1, 1 - 31);
        uint32_t gm = ref.bits(rm, rx0 + 1 - 31);
        uint32_t gc = ref.bits(rc, rx0 + 1 - 31);
        uint32_t gp = ref.bits(rp, rx0 + 1 - 31);
        for (int32_t x0 = 0; x0 < width; x0 += 32) {
            uint32_t n1 = img.bits(i1, int64_t(x0) + 2);
            uint32_t nm = ref.bits(rm, rx0 + x0 + 2);
            uint32_t nc = ref.bits(rc, rx0 + x0 + 2);
            uint32_t np = ref.bits(rp, rx0 + x0 + 2);
            uint32_t a1 = 0, a2 = 0;
            if constexpr (T == 0) {
                if (!at1_w0) a1 = img.bits(at_row, x0 + ax1);
                a2 = ref.bits(ref_at_row, rx0 + x0 + ax2);
            }
            const int n = std::min(32, width - x0);
            for (int k = 0; k < n; ++k) {
                uint32_t bit;
                // Typical prediction: a uniform 3 x 3 reference neighbourhood fixes the pixel.
                const uint32_t around = (gm & 7) | (gc & 7) << 3 | (gp & 7) << 6;
                if (ltp && (around == 0 || around == 0x1FF)) {
                    bit = around & 1;
                } else {
                    uint32_t c;
                    if constexpr (T == 0) {
                        const uint32_t b1 = at1_w0 ? w0 >> at1_shift : a1 >> 31;
                        c = (w0 & 1) | (g1 & 3) << 1 | (b1 & 1) << 3 | (gp & 7) << 4 |
                            (gc & 7) << 7 | (gm & 3) << 10 | (a2 >> 31) << 12;
                    } else {
                        c = (w0 & 1) | (g1 & 7) << 1 | (gp & 3) << 4 | (gc & 7) << 6 |
                            ((gm >> 1) & 1) << 9;
                    }
                    bit = uint32_t(dec.decode(&cx[c]));
                }
                w0 = w0 << 1 | bit;
                g1 = g1 << 1 | n1 >> 31;
                gm = gm << 1 | nm >> 31;
                gc = gc << 1 | nc >> 31;
                gp = gp << 1 | np >> 31;
                n1 <<= 1;
                nm <<= 1;
                nc <<= 1;
                np <<= 1;
                a1 <<= 1;
                a2 <<= 1;
            }
            row[x0 >> 5] |= n == 32 ? w0 : w0 << (32 - n);
        }
    }
    dec.store();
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
            *rows = imgforge::load_be32(c);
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
        case 0: generic_decode_template<0>(buffer, width, height, strideWords, *t, contexts, mq, skip); break;
        case 1: generic_decode_template<1>(buffer, width, height, strideWords, *t, contexts, mq, skip); break;
        case 2: generic_decode_template<2>(buffer, width, height, strideWords, *t, contexts, mq, skip); break;
        default: generic_decode_template<3>(buffer, width, height, strideWords, *t, contexts, mq, skip); break;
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
    const Plane ref(reference, refWidth, refHeight, refStrideWords);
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
    uint32_t* buf = w && h && img->rows ? static_cast<uint32_t*>(img->rows[0]) : nullptr;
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
