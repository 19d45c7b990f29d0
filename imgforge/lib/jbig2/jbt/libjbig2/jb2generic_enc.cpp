// Bitmap coding for the segment writers: generic-template arithmetic coding (the inverse
// of T.88 6.2.5 with MMR 0 and USESKIP 0), whole-bitmap MMR data (T.88 6.2.6) and the AT
// bytes of T.88 7.4.6.3.
//
// The arithmetic coder copies each row into a ring of padded lines (zero bits on both
// sides, rows above the image all zero), so no template pixel needs a bounds check. The
// nominal template pixels come from three sliding registers, one per row in the template,
// shifted by one pixel per coded pixel: the coding row's register holds x-1 in bit 0, the
// two rows above hold x+4 in bit 0. AT pixels inside a register's reach are taken from it,
// the others straight from their padded line. Bitmaps handed over as rows in the nominal
// template (symbols) skip the ring: a bitmap of one word a row keeps its rows above in
// registers, a wider one is read in place with the bits past its width cleared.
#include <algorithm>
#include <cstring>

#include "../jbt_internal.h"
#include "../libencode/mmr.h"
#include "jb2enc.h"
#include "jb2template.h"

using namespace imgforge::jbt;
using namespace imgforge::jbt::gentmpl;

namespace {

// Columns a padded line reaches left and right of the image: AT offsets run from -256 (a
// pattern dictionary's -HDPW) to 255, and the registers look 5 pixels ahead.
constexpr int pad_words = 9;
constexpr int pad_bits = pad_words * 32;
constexpr int min_at_x = -256, max_at_x = 255, min_at_y = -256;

inline uint32_t bit_at(const uint32_t* line, int64_t col) {
    const int64_t c = col + pad_bits;
    return (line[c >> 5] >> (31 - (c & 31))) & 1u;
}

// Where an AT pixel is read from.
struct AtPixel {
    int source;  // 0: coding-row register, 1 / 2: the registers above, 3: the padded line
    int shift;   // register shift, or the column offset for source 3
    int dy;
};

// The padded lines, from the state's allocator like every block of the library.
class LineRing {
public:
    LineRing(JbtState* st, int32_t width, int depth)
        : words_(intptr_t((width + 31) / 32) + 2 * pad_words),
          depth_(depth),
          storage_(state_calloc<uint32_t>(st, std::size_t(words_) * std::size_t(depth + 1),
                                          sizeof(uint32_t))),
          mask_(width % 32 ? ~0u << (32 - width % 32) : ~0u),
          data_words_((width + 31) / 32) {}

    bool ok() const { return storage_ != nullptr; }
    // The padded copy of row y (y < 0: the all-zero line kept in the last slot).
    const uint32_t* line(int64_t y) const {
        return y < 0 ? slot(depth_) : slot(int(y % depth_));
    }
    // Copies row y in; its bits past the width are cleared.
    void put(int64_t y, const uint32_t* row) {
        uint32_t* dst = slot(int(y % depth_)) + pad_words;
        // Symbols' rows are a word or two: a call would cost more than the copy.
        if (data_words_ == 1) {
            dst[0] = row[0];
        } else if (data_words_ == 2) {
            dst[0] = row[0];
            dst[1] = row[1];
        } else {
            std::memcpy(dst, row, std::size_t(data_words_) * 4);
        }
        if (data_words_) dst[data_words_ - 1] &= mask_;
    }
    bool same_rows(int64_t y) const {
        return std::memcmp(line(y) + pad_words, line(y - 1) + pad_words,
                           std::size_t(data_words_) * 4) == 0;
    }

private:
    const uint32_t* slot(int i) const { return storage_.get() + std::size_t(i) * std::size_t(words_); }
    uint32_t* slot(int i) { return storage_.get() + std::size_t(i) * std::size_t(words_); }
    intptr_t words_;
    int depth_;
    state_ptr<uint32_t> storage_;
    uint32_t mask_;
    int data_words_;
};

// The 32 columns from col on (col inside the left pad or past it): the first in bit 31.
inline uint32_t bits_from(const uint32_t* line, int64_t col) {
    const int64_t c = col + pad_bits;
    const int s = int(c & 31);
    const uint32_t* w = line + (c >> 5);
    return s ? (w[0] << s) | (w[1] >> (32 - s)) : w[0];
}

// The row registers of a coding row: each pairs a row's context pixels (high half: w0 of
// the coding row, w1 and w2 of the two above) with its next columns (low half: the coding
// word, the upper rows' look-ahead), so one shift moves a pixel along both. The coding
// row's register holds the pixel being coded in bit 32 (w0 from bit 33 up), the word's
// pixels after it below, and a one bit just after the word's last pixel, which ends the
// word: it reaches bit 32 when the word is done, its low half then being zero.
struct Rows {
    uint64_t r0, r1, r2;
};

// The coding row's register for a word of n (1-32) pixels whose first is bit 31 of bits
// (the rest of bits zero), after the word before it (prev, zero at the start of a row).
inline uint64_t next_word(uint64_t prev, uint32_t bits, int n) {
    return (prev & ~(uint64_t(1) << 32)) | uint64_t(bits) << 1 | uint64_t(1) << (32 - n);
}

// Codes the pixels of the word at x0 whose rows are r0, r1 and r2 (as Rows), moving them
// along; false when the byte-out operation failed.
template <int T, bool Nominal>
__attribute__((always_inline)) inline bool code_pixels(JbtMQEncRegs& coder, uint64_t& r0,
                                                       uint64_t& r1, uint64_t& r2,
                                                       int64_t x0, JbtMQContext* cx,
                                                       const AtPixel* at,
                                                       const uint32_t* const* at_line) {
    constexpr int n_at = T == 0 ? 4 : 1;
    [[maybe_unused]] int64_t x = x0;
    do {
        const uint32_t w0 = uint32_t(r0 >> 33), w1 = uint32_t(r1 >> 32), w2 = uint32_t(r2 >> 32);
        const uintptr_t pixel = uintptr_t(r0 >> 24) & 0x100;  // the step table's half
        uint32_t ctx;
        if constexpr (Nominal) {
            ctx = nominal_full_context64<T>(r0, r1, r2);
            if (ctx == 0 && !pixel && !(cx[0] & 0x80)) {
                // White pixels in a white context whose likelier pixel is white: as many
                // as stay so, and as the coder takes without renormalising, go at once.
                // They run up to a black pixel or the word's end (the low half is not
                // zero while the word lasts).
                const int white = 1 + __builtin_clz(uint32_t(r0));
                const int m = coder.mps_run(cx[0], white_run<T>(w1, uint32_t(r1), w2, uint32_t(r2), white));
                if (m > 0) {
                    r0 <<= m;
                    r1 <<= m;
                    r2 <<= m;
                    continue;
                }
            }
        } else {
            ctx = nominal_context<T>(w0, w1, w2);
            for (int i = 0; i < n_at; ++i) {
                uint32_t b;
                switch (at[i].source) {
                    case 0: b = w0 >> at[i].shift; break;
                    case 1: b = w1 >> at[i].shift; break;
                    case 2: b = w2 >> at[i].shift; break;
                    default: b = bit_at(at_line[i], x + at[i].shift); break;
                }
                ctx |= (b & 1u) << at_bit_positions[T][i];
            }
            ++x;
        }
        if (!coder.encode_at(&cx[ctx], pixel)) return false;
        r0 <<= 1;
        r1 <<= 1;
        r2 <<= 1;
    } while (uint32_t(r0) != 0);
    return true;
}

// Codes the pixels of the word at x0 held in rows. A function of its own, so that the
// coder's and the rows' registers stay in machine registers through the pixel loop.
template <int T, bool Nominal>
__attribute__((noinline)) bool code_word(JbtMQEncRegs& regs, Rows& rows, int64_t x0,
                                         JbtMQContext* cx, const AtPixel* at,
                                         const uint32_t* const* at_line) {
    JbtMQEncRegs coder = regs;
    uint64_t r0 = rows.r0, r1 = rows.r1, r2 = rows.r2;
    const bool ok = code_pixels<T, Nominal>(coder, r0, r1, r2, x0, cx, at, at_line);
    regs = coder;
    rows = {r0, r1, r2};
    return ok;
}

// A bitmap of 1-32 columns in the template's nominal form, such as most symbols: each row
// is one word, and the two rows above stay in registers from row to row, so nothing is
// copied or allocated. row_at(y) gives row y's word. The registers are those of
// code_rows: the rows above enter with their columns 0-31 at bits 36-5.
template <int T, class RowAt>
__attribute__((noinline)) bool code_narrow(JbtMQEncRegs& regs, RowAt row_at, int32_t width,
                                           int32_t height, bool tpgdon, JbtMQContext* cx) {
    const uint32_t mask = ~0u << (32 - width);
    JbtMQEncRegs coder = regs;
    uint32_t up1 = 0, up2 = 0, ltp = 0;
    bool ok = true;
    for (int32_t y = 0; y < height && ok; ++y) {
        const uint32_t cur = row_at(y) & mask;
        if (tpgdon) {
            const uint32_t typical = cur == up1 ? 1u : 0u;
            ok = coder.encode(&cx[sltp_context[T]], int(ltp ^ typical)) != 0;
            ltp = typical;
            if (typical || !ok) {
                up2 = up1;
                continue;
            }
        }
        uint64_t r0 = next_word(0, cur, width), r1 = uint64_t(up1) << 5, r2 = uint64_t(up2) << 5;
        ok = code_pixels<T, true>(coder, r0, r1, r2, 0, cx, nullptr, nullptr);
        up2 = up1;
        up1 = cur;
    }
    regs = coder;
    return ok;
}

// Codes the rows of an image whose template is T; Nominal: its AT pixels are the
// template's defaults, so their bits come from the registers at fixed places.
template <int T, bool Nominal>
JbtResult code_rows(const JbtImage* image, const Jb2GenericTemplate* tmpl, JbtMQContext* cx,
                    JbtMQEncoder* mq, JbtState* st) {
    const int32_t width = image->h.width, height = image->h.height;
    constexpr int n_at = T == 0 ? 4 : 1;
    AtPixel at[4];
    int deepest = -2;
    for (int i = 0; i < n_at; ++i) {
        const int dx = tmpl->atX[i], dy = tmpl->atY[i];
        deepest = std::min(deepest, dy);
        if (dy == 0 && dx >= -32)
            at[i] = {0, -dx - 1, 0};
        else if ((dy == -1 || dy == -2) && dx <= lookahead && dx > lookahead - 32)
            at[i] = {-dy, lookahead - dx, dy};
        else
            at[i] = {3, dx, dy};
    }
    LineRing ring(st, width, 1 - deepest);
    if (!ring.ok()) return report(st, JBT_ERR_NO_MEMORY);
    const bool tpgdon = tmpl->tpgdon != 0;
    JbtMQEncRegs coder(mq);
    // Every way out writes the registers back.
    auto failed = [&] {
        coder.store();
        return report(st, JBT_ERR_WRITE);
    };
    uint32_t ltp = 0;
    for (int32_t y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(
            reinterpret_cast<uintptr_t>(image->rows[image->h.yOffset + y]));
        ring.put(y, row);
        if (tpgdon) {
            // A typical row repeats the row above (zero above the first): LTP becomes 1
            // and the row's pixels are not coded.
            const uint32_t typical = ring.same_rows(y) ? 1u : 0u;
            if (!coder.encode(&cx[sltp_context[T]], int(ltp ^ typical))) return failed();
            ltp = typical;
            if (typical) continue;
        }
        const uint32_t* l0 = ring.line(y);
        const uint32_t* l1 = ring.line(int64_t(y) - 1);
        const uint32_t* l2 = ring.line(int64_t(y) - 2);
        const uint32_t* at_line[4];
        for (int i = 0; i < n_at; ++i) at_line[i] = ring.line(int64_t(y) + at[i].dy);
        Rows rows{0, uint64_t(bits_from(l1, lookahead - 31)) << 32, uint64_t(bits_from(l2, lookahead - 31)) << 32};
        for (int32_t x0 = 0; x0 < width; x0 += 32) {
            // The low halves have shifted out whole by now. The padded line is zero past
            // the width.
            rows.r0 = next_word(rows.r0, bits_from(l0, x0), std::min(width - x0, 32));
            rows.r1 |= bits_from(l1, int64_t(x0) + lookahead + 1);
            rows.r2 |= bits_from(l2, int64_t(x0) + lookahead + 1);
            if (!code_word<T, Nominal>(coder, rows, x0, cx, at, at_line)) return failed();
        }
    }
    coder.store();
    return JBT_OK;
}

// A wider bitmap in the nominal form, read in place: each word of the rows above is taken
// with the bits past the width cleared, and rows above the bitmap are white.
template <int T>
__attribute__((noinline)) bool code_in_place(JbtMQEncRegs& regs, const uint32_t* firstRow,
                                 intptr_t strideWords, int32_t width, int32_t height,
                                 bool tpgdon, JbtMQContext* cx) {
    const int32_t words = (width + 31) / 32;
    const uint32_t mask = width % 32 ? ~0u << (32 - width % 32) : ~0u;
    const auto word = [words, mask](const uint32_t* row, int32_t i) -> uint32_t {
        if (!row || i >= words) return 0;
        return i == words - 1 ? row[i] & mask : row[i];
    };
    JbtMQEncRegs coder = regs;
    const uint32_t* up1 = nullptr;
    const uint32_t* up2 = nullptr;
    uint32_t ltp = 0;
    bool ok = true;
    for (int32_t y = 0; y < height && ok; ++y) {
        const uint32_t* cur = firstRow + intptr_t(y) * strideWords;
        if (tpgdon) {
            uint32_t typical = 1;
            for (int32_t i = 0; i < words && typical; ++i)
                typical = word(cur, i) == word(up1, i) ? 1u : 0u;
            ok = coder.encode(&cx[sltp_context[T]], int(ltp ^ typical)) != 0;
            ltp = typical;
            if (typical || !ok) {
                up2 = up1;
                up1 = cur;
                continue;
            }
        }
        // The registers as code_rows starts them: the rows above from column -27.
        uint64_t r0 = 0, r1 = uint64_t(word(up1, 0) >> 27) << 32, r2 = uint64_t(word(up2, 0) >> 27) << 32;
        for (int32_t i = 0; i < words && ok; ++i) {
            r0 = next_word(r0, word(cur, i), std::min(width - 32 * i, 32));
            r1 |= word(up1, i) << 5 | word(up1, i + 1) >> 27;
            r2 |= word(up2, i) << 5 | word(up2, i + 1) >> 27;
            ok = code_pixels<T, true>(coder, r0, r1, r2, 32 * int64_t(i), cx, nullptr, nullptr);
        }
        up2 = up1;
        up1 = cur;
    }
    regs = coder;
    return ok;
}

template <int T, class RowAt>
JbtResult code_narrow_bitmap(RowAt row_at, int32_t width, int32_t height, bool tpgdon,
                             JbtMQContext* cx, JbtMQEncoder* mq, JbtState* st) {
    JbtMQEncRegs coder(mq);
    const bool ok = code_narrow<T>(coder, row_at, width, height, tpgdon, cx);
    coder.store();
    return ok ? JBT_OK : report(st, JBT_ERR_WRITE);
}

template <int T>
JbtResult code_template(const JbtImage* image, const Jb2GenericTemplate* tmpl,
                        JbtMQContext* cx, JbtMQEncoder* mq, JbtState* st) {
    if (!is_nominal(tmpl)) return code_rows<T, false>(image, tmpl, cx, mq, st);
    if (image->h.width > 32) return code_rows<T, true>(image, tmpl, cx, mq, st);
    const auto row_at = [rows = image->rows + image->h.yOffset](int32_t y) {
        return *reinterpret_cast<const uint32_t*>(reinterpret_cast<uintptr_t>(rows[y]));
    };
    return code_narrow_bitmap<T>(row_at, image->h.width, image->h.height, tmpl->tpgdon != 0,
                                 cx, mq, st);
}

// A bitmap of 1-32 columns in rows strideWords apart, its template nominal.
JbtResult code_narrow_rows(const uint32_t* firstRow, int32_t width, int32_t height,
                           intptr_t strideWords, const Jb2GenericTemplate* tmpl,
                           JbtMQContext* cx, JbtMQEncoder* mq, JbtState* st) {
    const auto row_at = [firstRow, strideWords](int32_t y) { return firstRow[intptr_t(y) * strideWords]; };
    const bool tpgdon = tmpl->tpgdon != 0;
    if (width > 32) {
        JbtMQEncRegs coder(mq);
        bool ok;
        switch (tmpl->gbTemplate) {
            case 0: ok = code_in_place<0>(coder, firstRow, strideWords, width, height, tpgdon, cx); break;
            case 1: ok = code_in_place<1>(coder, firstRow, strideWords, width, height, tpgdon, cx); break;
            case 2: ok = code_in_place<2>(coder, firstRow, strideWords, width, height, tpgdon, cx); break;
            default: ok = code_in_place<3>(coder, firstRow, strideWords, width, height, tpgdon, cx); break;
        }
        coder.store();
        return ok ? JBT_OK : report(st, JBT_ERR_WRITE);
    }
    switch (tmpl->gbTemplate) {
        case 0: return code_narrow_bitmap<0>(row_at, width, height, tpgdon, cx, mq, st);
        case 1: return code_narrow_bitmap<1>(row_at, width, height, tpgdon, cx, mq, st);
        case 2: return code_narrow_bitmap<2>(row_at, width, height, tpgdon, cx, mq, st);
        default: return code_narrow_bitmap<3>(row_at, width, height, tpgdon, cx, mq, st);
    }
}

}  // namespace

JbtResult jb2_encodeGenericBitmap(const JbtImage* image, const Jb2GenericTemplate* tmpl,
                                  JbtMQContext* contexts, JbtMQEncoder* mq, jb2EncState* enc) {
    if (!enc) return JBT_ERR_NULL_POINTER;
    JbtState* st = enc->state;
    if (!image || !tmpl || !contexts || !mq) return report(st, JBT_ERR_NULL_POINTER);
    if (tmpl->gbTemplate > 3) return JBT_OK;
    if (image->h.type != JBT_IMAGE_PACKED || image->h.width < 0 || image->h.height < 0)
        return report(st, JBT_ERR_ASSERT);
    if (image->h.width == 0 || image->h.height == 0) return JBT_OK;
    // An AT pixel must be one the decoder already has, within the reach of the lines kept.
    const int n_at = tmpl->gbTemplate == 0 ? 4 : 1;
    for (int i = 0; i < n_at; ++i) {
        const int dx = tmpl->atX[i], dy = tmpl->atY[i];
        if (dy > 0 || (dy == 0 && dx >= 0) || dx < min_at_x || dx > max_at_x || dy < min_at_y)
            return report(st, JBT_ERR_ASSERT);
    }
    switch (tmpl->gbTemplate) {
        case 0: return code_template<0>(image, tmpl, contexts, mq, st);
        case 1: return code_template<1>(image, tmpl, contexts, mq, st);
        case 2: return code_template<2>(image, tmpl, contexts, mq, st);
        default: return code_template<3>(image, tmpl, contexts, mq, st);
    }
}

JbtResult jb2_encodeBitmap(const uint32_t* firstRow, int32_t width, int32_t height,
                           intptr_t strideWords, const Jb2GenericTemplate* tmpl,
                           JbtMQContext* contexts, jb2EncState* enc, JbtMQEncoder* mq) {
    if (!enc) return JBT_ERR_NULL_POINTER;
    JbtState* st = enc->state;
    if (!firstRow || !tmpl || !mq) return report(st, JBT_ERR_NULL_POINTER);
    if (tmpl->gbTemplate > 3) return JBT_OK;
    if (strideWords > INT32_MAX) return report(st, JBT_ERR_ASSERT);
    state_ptr<JbtMQContext> own{nullptr, StateFree{st}};
    if (!contexts) {
        own = state_calloc<JbtMQContext>(st, std::size_t(jb2GenericContextCount(tmpl->gbTemplate)), 1);
        if (!own) return report(st, JBT_ERR_NO_MEMORY);
        contexts = own.get();
    }
    // Symbols: read in place, without wrapping them as an image.
    if (width >= 1 && height >= 1 && strideWords >= (width + 31) / 32 && is_nominal(tmpl))
        return code_narrow_rows(firstRow, width, height, strideWords, tmpl, contexts, mq, st);
    JbtImage* image = nullptr;
    JbtResult r = JbtImage_wrap(st, const_cast<uint32_t*>(firstRow), width, height,
                                int32_t(strideWords), &image);
    if (r != JBT_OK) return report(st, r == JBT_ERR_NULL_POINTER ? JBT_ERR_NO_MEMORY : r);
    r = jb2_encodeGenericBitmap(image, tmpl, contexts, mq, enc);
    void* data = nullptr;
    JbtImage_unwrap(image, &data);
    return r;
}

JbtResult jb2_mmrEncode(const uint32_t* firstRow, int32_t width, int32_t height,
                        intptr_t strideWords, uint8_t* out, intptr_t* outLength, int eofb,
                        JbtState* state) {
    const JbtResult r =
        JbtMMR_encodePage(firstRow, width, height, strideWords, out, outLength, eofb, state);
    if (r == JBT_OK || r == JBT_ERR_BUFFER_OVERFLOW) return r;
    return report(state, r);
}

JbtResult jb2_writeMmrBitmap(jb2EncState* enc, Jb2DataSink* sink, const uint32_t* firstRow,
                             int32_t width, int32_t height, intptr_t strideWords, int eofb) {
    if (!enc) return JBT_ERR_NULL_POINTER;
    JbtState* st = enc->state;
    if (!sink || !firstRow) return report(st, JBT_ERR_NULL_POINTER);
    if (width < 0 || height < 0) return report(st, JBT_ERR_ASSERT);
    // A first guess of one bit a pixel; a busier bitmap grows the buffer by a quarter.
    int64_t size = std::max<int64_t>(1, int64_t(width) * height / 8);
    for (;;) {
        if (size > (int64_t(1) << 40)) return report(st, JBT_ERR_NO_MEMORY);
        auto buf = state_malloc<uint8_t>(st, std::size_t(size));
        if (!buf) return report(st, JBT_ERR_NO_MEMORY);
        intptr_t length = intptr_t(size);
        const JbtResult r =
            jb2_mmrEncode(firstRow, width, height, strideWords, buf.get(), &length, eofb, st);
        if (r == JBT_ERR_BUFFER_OVERFLOW) {
            size += size / 4 + 1;
            continue;
        }
        if (r != JBT_OK) return report(st, r);
        intptr_t written = 0;
        const JbtResult w = jb2_sinkWrite(sink, buf.get(), length, &written);
        if (w != JBT_OK || written != length) return report(st, JBT_ERR_WRITE);
        return JBT_OK;
    }
}

JbtResult jb2_writeAtPixels(jb2EncState* enc, Jb2DataSink* sink, const Jb2GenericTemplate* tmpl) {
    if (!enc) return JBT_ERR_NULL_POINTER;
    JbtState* st = enc->state;
    if (!sink || !tmpl) return report(st, JBT_ERR_NULL_POINTER);
    const int n_at = tmpl->gbTemplate == 0 ? 4 : 1;
    uint8_t b[8];
    for (int i = 0; i < n_at; ++i) {
        // The AT bytes are signed bytes: an offset beyond them cannot be written.
        if (tmpl->atX[i] < -128 || tmpl->atX[i] > 127 || tmpl->atY[i] < -128 || tmpl->atY[i] > 127)
            return report(st, JBT_ERR_ASSERT);
        b[2 * i] = static_cast<uint8_t>(tmpl->atX[i]);
        b[2 * i + 1] = static_cast<uint8_t>(tmpl->atY[i]);
    }
    intptr_t written = 0;
    const JbtResult r = jb2_sinkWrite(sink, b, 2 * n_at, &written);
    if (r != JBT_OK || written != 2 * n_at) return report(st, JBT_ERR_WRITE);
    return JBT_OK;
}
