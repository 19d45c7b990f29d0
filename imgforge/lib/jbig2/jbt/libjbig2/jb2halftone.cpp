// Pattern dictionaries (T.88 6.7, 7.4.4) and halftone regions (T.88 6.6, 7.4.5, with the
// grey-scale image decoding of C.5), and the column extraction that cuts patterns (and
// the symbols of a height class) out of a collective bitmap.
//
// The grey-scale planes are decoded most significant first and folded into the grey
// values as they come, so only the plane being decoded and the one above it are held.
#include <algorithm>
#include <cstring>

#include "../../../../core/byteorder.h"
#include "../jbt_internal.h"
#include "../libblat/blat.h"
#include "jbt_blat.h"
#include "jb2segment.h"

using namespace imgforge::jbt;

namespace {

constexpr auto fail = jb2FormatError;
constexpr auto read_exact = jb2ReadExact;


// Leftmost pixel is the top bit of a word: x = 33 reads row[1], bit 30.
int bit_at(const uint32_t* row, int64_t x) { return int(row[x >> 5] >> (31 - (x & 31))) & 1; }

// Walks the whole count even when extraction stopped half way. That works because the array comes
// zeroed from calloc, so entries not yet reached hold null instead of garbage.
void free_patterns(Jb2Pattern* patterns, uint32_t count, JbtState* st) {
    if (!patterns) return;
    for (uint32_t i = 0; i < count; ++i) st->free(patterns[i].data);
    st->free(patterns);
}

// ceil(log2(n)) for n >= 1.
int bits_for(uint64_t n) {
    // 1 gives 0, 5 gives 3, 16 gives 4 and 17 gives 5. The shift is done in 64 bits so that a
    // count just under 2^32 still ends the loop.
    int b = 0;
    while ((uint64_t(1) << b) < n) ++b;
    return b;
}

}  // namespace

// Copies columns start to start + width - 1 of each row into a new buffer with the first column at
// bit 31. On success the caller owns *out and must free it through the same state; on failure
// neither output is written.
JbtResult jb2ExtractColumns(const uint32_t* src, intptr_t srcStrideWords, int32_t rows,
                            int64_t start, int32_t width, JbtState* st, uint32_t** out,
                            intptr_t* outStrideWords) {
    const intptr_t stride = std::max<intptr_t>((intptr_t(width) + 31) / 32, 1);
    // Both the stride and the row count are raised to at least 1, so an empty band still gets a
    // real one-word buffer and a null result can only mean lack of memory.
    auto buf = state_calloc<uint32_t>(st, size_t(stride) * size_t(std::max(rows, 1)), 4);
    if (!buf) return report(st, JBT_ERR_NO_MEMORY);
    const int64_t word0 = start >> 5;
    const int shift = int(start & 31);
    for (int32_t y = 0; y < rows; ++y) {
        const uint32_t* s = src + intptr_t(y) * srcStrideWords;
        uint32_t* d = buf.get() + intptr_t(y) * stride;
        // Bounds the reads below, so the word after the band is not touched even where the shift
        // would ask for it. With start = 30 and width = 4, last_word is 1 and the result is s[0]
        // << 30 | s[1] >> 2.
        const int64_t last_word = (start + width - 1) >> 5;  // last source word holding the band
        for (intptr_t i = 0; i < stride; ++i) {
            const int64_t w = word0 + i;
            uint32_t v = w <= last_word ? s[w] << shift : 0;
            // Without the test on shift, an aligned band would shift a 32-bit word by 32, which is
            // undefined.
            if (shift && w + 1 <= last_word) v |= s[w + 1] >> (32 - shift);
            d[i] = v;
        }
        // Clears the columns right of the band that came along in the last word: width 4 keeps
        // only the top four bits. A multiple of 32 has no such columns.
        if (width & 31) d[stride - 1] &= ~(0xFFFFFFFFu >> (width & 31));
        // A zero width passes the mask above untouched, yet its single word may have picked up
        // source bits when start is not word-aligned.
        if (width == 0) d[0] = 0;
    }
    *out = buf.release();
    *outStrideWords = stride;
    return JBT_OK;
}

// ---- Pattern dictionary ----

JbtResult jb2ReadPatternDict(Jb2DecodeContext* ctx, Jb2DataSource* src, Jb2SegmentInfo* seg,
                             Jb2SegmentInfo**) {
    // Seven header bytes: flags, pattern width, pattern height and the four-byte largest grey
    // value.
    JbtState* st = ctx->state;
    uint8_t head[7];
    JbtResult r = read_exact(src, head, 7);
    if (r != JBT_OK) return r;
    const bool mmr = head[0] & 1;
    const int tmpl = (head[0] >> 1) & 3;
    if (mmr && tmpl != 0) return fail(st, "MMR halftone dictionary has non-zero template");
    if (head[0] & 0xF8) return fail(st, "reserved bits in halftone dictionary flags aren't zero");
    const int pw = head[1], ph = head[2];
    const uint32_t graymax = imgforge::load_be32(head + 3);
    // GRAYMAX 0xFFFFFFFF would make the pattern count wrap to 0.
    if (graymax == 0xFFFFFFFFu) return fail(st, "bad pattern count in halftone dictionary");
    // Kept in 64 bits, so the product with a width of up to 255 cannot overflow before it is
    // compared with INT32_MAX.
    const uint64_t count = uint64_t(graymax) + 1;
    const int64_t total_width = int64_t(count) * pw;
    if (total_width > INT32_MAX) return fail(st, "bitmap too large");
    if ((r = jb2CheckBitmapSize(st, total_width, ph, false)) != JBT_OK) return r;

    // All patterns lie side by side in one bitmap, ph rows high, which is decoded whole and then
    // cut up.
    const intptr_t stride = (total_width + 31) / 32;
    auto collective = state_calloc<uint32_t>(st, size_t(stride) * size_t(ph), 4);
    if (!collective) return report(st, JBT_ERR_NO_MEMORY);
    if (mmr) {
        const intptr_t n = src->end - src->position;
        intptr_t used = 0;
        r = jb2MMRDecodeBitmap(collective.get(), int32_t(total_width), ph, stride,
                               src->data + src->position, n, &used, st);
        if (r != JBT_OK) return r;
        // The MMR data must fill the rest of the segment exactly; leftover bytes are an error.
        if (used != n) return fail(st, "not all MMR-encoded data consumed");
        src->position = src->end;
    } else {
        Jb2GenericTemplate t{};
        t.gbTemplate = uint8_t(tmpl);
        // The first AT pixel sits one pattern width to the left on the same row (atY[0] stays 0
        // from the initialiser). With pw = 8, column 24 is predicted from column 16, the same
        // place in the preceding pattern.
        t.atX[0] = int16_t(-pw);
        if (tmpl == 0) {
            t.atX[1] = -3, t.atY[1] = -1;
            t.atX[2] = 2, t.atY[2] = -2;
            t.atX[3] = -2, t.atY[3] = -2;
        }
        JbtMQDecoder mq;
        JbtMQ_initDec(&mq, src->data + src->position, src->end - src->position, nullptr,
                      nullptr, st);
        if ((r = jb2GenericDecodeBuffer(collective.get(), int32_t(total_width), ph, stride, &t,
                                        nullptr, ctx, &mq)) != JBT_OK)
            return r;
        // The arithmetic decoder was given everything up to the end, so the whole remainder counts
        // as consumed.
        src->position = src->end;
    }
    Jb2Pattern* patterns = static_cast<Jb2Pattern*>(st->calloc(size_t(count), sizeof(Jb2Pattern)));
    if (!patterns) return report(st, JBT_ERR_NO_MEMORY);
    // Pattern i starts at column i * pw: with pw = 8, pattern 3 takes columns 24 to 31. Each one
    // gets its own buffer, so the collective bitmap can go when the function returns.
    for (uint64_t i = 0; i < count; ++i) {
        if ((r = jb2ExtractColumns(collective.get(), stride, ph, int64_t(i) * pw, pw, st,
                                   &patterns[i].data, &patterns[i].stride)) != JBT_OK) {
            free_patterns(patterns, uint32_t(count), st);
            return r;
        }
    }
    // From here the segment owns the array and its buffers, until jb2FreePatternDict.
    seg->part.patternDict = Jb2PatternDictPart{uint32_t(count), uint16_t(pw), uint16_t(ph), patterns};
    return JBT_OK;
}

void jb2FreePatternDict(Jb2SegmentInfo* seg, JbtState* st) {
    Jb2PatternDictPart& p = seg->part.patternDict;
    free_patterns(p.patterns, p.numPatterns, st);
    p.patterns = nullptr;
    // With a count of 0, a halftone region still pointing at this dictionary fails its index test
    // in jb2HalftoneRegionBitmap before any pattern is touched.
    p.numPatterns = 0;
}

// ---- Halftone region ----

JbtResult jb2ReadHalftoneRegion(Jb2DecodeContext* ctx, Jb2DataSource* src,
                                Jb2SegmentInfo* seg, Jb2SegmentInfo** referred) {
    // Only the grey values are decoded here; drawing the patterns is left to
    // jb2HalftoneRegionBitmap.
    JbtState* st = ctx->state;
    if (seg->referredCount != 1 || !referred || !referred[0] || referred[0]->type != 16)
        return fail(st, "bad reference list for halftone region");
    Jb2SegmentInfo* dict = referred[0];
    const Jb2PatternDictPart& pd = dict->part.patternDict;
    if (!pd.patterns) return fail(st, "bad reference list for halftone region");
    // One plane per bit of a pattern index. A dictionary with a single pattern needs none, and the
    // plane loop is then skipped.
    const int hbpp = bits_for(pd.numPatterns);
    JbtResult r = jb2ReadRegionInfo(ctx, src, &seg->region);
    if (r != JBT_OK) return r;
    uint8_t h[21];
    if ((r = read_exact(src, h, 21)) != JBT_OK) return r;
    const uint8_t flags = h[0];
    const bool mmr = flags & 1;
    const int tmpl = (flags >> 1) & 3;
    const bool skip_on = flags & 8;
    const int combop = (flags >> 4) & 7;
    if (mmr && tmpl) return fail(st, "non-zero template in MMR halftone region segment");
    if (mmr && skip_on) return fail(st, "skip enabled in MMR halftone region segment");
    // This value later indexes combine_ops without another test, so the bound has to hold here.
    if (combop > 4) return fail(st, "bad combination operator in halftone region segment");
    const uint32_t hgw = imgforge::load_be32(h + 1), hgh = imgforge::load_be32(h + 5);
    const int32_t hgx = int32_t(imgforge::load_be32(h + 9)), hgy = int32_t(imgforge::load_be32(h + 13));
    const uint16_t hrx = imgforge::load_be16(h + 17), hry = imgforge::load_be16(h + 19);
    // Grey values are 16 bits wide. 32768 patterns need 15 planes and pass; 32769 need 16 and are
    // refused.
    if (hbpp >= 16) return fail(st, "unimplemented number of planes");
    // The grid, its planes and its 16-bit grey image all stay under the bitmap cap.
    if ((r = jb2CheckBitmapSize(st, hgw, hgh, true)) != JBT_OK) return r;
    const int64_t cells = int64_t(hgw) * hgh;
    if (cells > JB2_MAX_BITMAP_PIXELS / 16) return fail(st, "bitmap too large");
    if ((r = jb2CheckBitmapSize(st, seg->region.width, seg->region.height, true)) != JBT_OK)
        return r;

    JbtImage* grey = nullptr;
    if ((r = JbtImage_new(st, JBT_IMAGE_INT16, int32_t(hgw), int32_t(hgh), &grey)) != JBT_OK)
        return r;
    // grey is a raw pointer, unlike the state_ptr buffers below, so every failing return from here
    // on must go through this helper until the segment takes the image over at the end.
    auto free_grey = [&](JbtResult code) {
        JbtImage_free(grey);
        return code;
    };
    if (cells && hbpp) {
        const intptr_t stride = (intptr_t(hgw) + 31) / 32;
        const size_t plane_words = size_t(stride) * hgh;
        auto plane = state_calloc<uint32_t>(st, plane_words, 4);
        auto above = state_calloc<uint32_t>(st, plane_words, 4);
        state_ptr<uint32_t> skip(nullptr, StateFree{st});
        state_ptr<JbtMQContext> contexts(nullptr, StateFree{st});
        if (!plane || !above) return free_grey(report(st, JBT_ERR_NO_MEMORY));
        Jb2GenericTemplate t{};
        JbtMQDecoder mq;
        const uint8_t* data = src->data + src->position;
        const intptr_t length = src->end - src->position;
        intptr_t offset = 0;
        if (!mmr) {
            t.gbTemplate = uint8_t(tmpl);
            // These are the nominal AT positions of each template, unlike the pattern dictionary's
            // first AT pixel.
            t.atX[0] = tmpl <= 1 ? 3 : 2;
            t.atY[0] = -1;
            if (tmpl == 0) {
                t.atX[1] = -3, t.atY[1] = -1;
                t.atX[2] = 2, t.atY[2] = -2;
                t.atX[3] = -2, t.atY[3] = -2;
            }
            contexts = state_calloc<JbtMQContext>(st, size_t(jb2GenericContextCount(tmpl)), 1);
            if (!contexts) return free_grey(report(st, JBT_ERR_NO_MEMORY));
            // Set up once, before the plane loop: the planes form one arithmetic-coded stream, and
            // both the decoder and the context statistics carry over from one to the next.
            JbtMQ_initDec(&mq, data, length, nullptr, nullptr, st);
            if (skip_on) {
                skip = state_calloc<uint32_t>(st, plane_words, 4);
                if (!skip) return free_grey(report(st, JBT_ERR_NO_MEMORY));
                const int64_t bw = seg->region.width, bh = seg->region.height;
                for (uint32_t mg = 0; mg < hgh; ++mg)
                    for (uint32_t ng = 0; ng < hgw; ++ng) {
                        // Grid positions carry 8 fraction bits: with hgx = 0, hrx = 2048 and mg =
                        // 0, cell 3 lands at 6144 >> 8 = 24. The formulas must match those in
                        // jb2HalftoneRegionBitmap, or the mask would skip cells that are visible.
                        // A cell is skipped only if its pattern lies wholly outside: at width 8, x
                        // = -8 is skipped and x = -7 is not.
                        const int64_t x = (hgx + int64_t(mg) * hry + int64_t(ng) * hrx) >> 8;
                        const int64_t y = (hgy + int64_t(mg) * hrx - int64_t(ng) * hry) >> 8;
                        if (x + pd.width <= 0 || x >= bw || y + pd.height <= 0 || y >= bh)
                            skip.get()[mg * stride + (ng >> 5)] |= 0x80000000u >> (ng & 31);
                    }
            }
        }
        // Worked example with three planes: coded bits 1, 1, 1 become 1, then 1 ^ 1 = 0, then 1 ^
        // 0 = 1, giving index 5. The order cannot be changed, since each plane needs the decoded
        // one above it.
        for (int j = hbpp - 1; j >= 0; --j) {
            // After the swap below, this buffer still holds the plane from two steps back.
            std::fill(plane.get(), plane.get() + plane_words, 0u);
            if (mmr) {
                intptr_t used = 0;
                r = jb2MMRDecodeBitmap(plane.get(), int32_t(hgw), int32_t(hgh), stride,
                                       data + offset, length - offset, &used, st);
                // MMR planes follow one another in the data, each starting where the last one
                // stopped.
                offset += used;
            } else {
                r = jb2GenericDecodeBuffer(plane.get(), int32_t(hgw), int32_t(hgh), stride, &t,
                                           contexts.get(), ctx, &mq, skip.get());
            }
            if (r != JBT_OK) return free_grey(r);
            // Gray code: each plane's bit is XORed with the (decoded) bit of the plane above.
            if (j != hbpp - 1)
                for (size_t i = 0; i < plane_words; ++i) plane.get()[i] ^= above.get()[i];
            for (uint32_t y = 0; y < hgh; ++y) {
                uint16_t* g = static_cast<uint16_t*>(grey->rows[y]);
                const uint32_t* p = plane.get() + size_t(y) * stride;
                for (uint32_t x = 0; x < hgw; ++x)
                    if (bit_at(p, x)) g[x] = uint16_t(g[x] | (1u << j));
            }
            // Hands the plane on after its XOR, so above holds true index bits, not Gray-coded
            // ones.
            std::swap(plane, above);
        }
        src->position = src->end;
    }
    Jb2HalftonePart part{};
    part.grey = grey;
    part.hgx = hgx;
    part.hgy = hgy;
    part.hrx = hrx;
    part.hry = hry;
    part.combOp = uint8_t(combop);
    part.defPixel = flags >> 7;
    // Borrowed, not owned: the dictionary segment must outlive the drawing of this region.
    part.dictionary = dict;
    seg->part.halftone = part;
    return JBT_OK;
}

JbtResult jb2HalftoneRegionBitmap(Jb2DecodeContext* ctx, Jb2SegmentInfo* seg) {
    // The bitmap is built on first request and kept. A failed attempt leaves decoded unset and
    // stores no image.
    if (seg->decoded) return JBT_OK;
    JbtState* st = ctx->state;
    const Jb2HalftonePart& part = seg->part.halftone;
    if (!part.grey || !part.dictionary) return report(st, JBT_ERR_ASSERT);
    const Jb2PatternDictPart& pd = part.dictionary->part.patternDict;
    JbtImage* img = nullptr;
    JbtResult r = jb2NewRegionImage(st, seg, &img);
    if (r != JBT_OK) return r;
    const int32_t w = img->h.width, h = img->h.height;
    if (w && h) {
        if (part.defPixel) JbtBlat_setImage(img);
    }
    // An empty grid has no grey rows to read: the region stays at its default pixel.
    if (w && h && part.grey->h.width && part.grey->h.height) {
        uint32_t* dst = static_cast<uint32_t*>(img->rows[0]);
        const int32_t dst_stride = img->h.bytesPerRow / 4;
        const int32_t op = combine_ops[part.combOp];
        // Where patterns overlap, later cells combine onto earlier ones, so the row-then-column
        // order affects the result.
        for (int32_t mg = 0; mg < part.grey->h.height; ++mg) {
            const uint16_t* g = static_cast<const uint16_t*>(part.grey->rows[mg]);
            for (int32_t ng = 0; ng < part.grey->h.width; ++ng) {
                // The planes can express more values than there are patterns: 5 patterns use 3
                // bits, so 5, 6 and 7 can turn up in the data and would read past the array.
                if (g[ng] >= pd.numPatterns) {
                    JbtImage_free(img);
                    return fail(st, "bad halftone index");
                }
                // Cell positions in 64 bits: HGX + mg x HRY + ng x HRX cannot wrap.
                const int64_t x = (part.hgx + int64_t(mg) * part.hry + int64_t(ng) * part.hrx) >> 8;
                const int64_t y = (part.hgy + int64_t(mg) * part.hrx - int64_t(ng) * part.hry) >> 8;
                const Jb2Pattern& p = pd.patterns[g[ng]];
                // x and y may be negative or beyond the region, since the grid can be larger than
                // the region or lie at an angle to it; the pattern is clipped to w by h.
                blit_clipped(dst, dst_stride, 0, 0, w, h, p.data, int32_t(p.stride), pd.width,
                             pd.height, x, y, op);
            }
        }
    }
    seg->bitmap = img;
    seg->decoded = 1;
    return JBT_OK;
}

// Frees the grey image only; the dictionary belongs to its own segment. With grey null, a later
// request to draw an undecoded region is refused.
void jb2FreeHalftoneRegion(Jb2SegmentInfo* seg, JbtState*) {
    JbtImage_free(seg->part.halftone.grey);
    seg->part.halftone.grey = nullptr;
}
