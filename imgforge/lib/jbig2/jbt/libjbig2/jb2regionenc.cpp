// The segments other than symbol dictionaries and text regions: generic regions (T.88
// 7.4.6), pattern dictionaries (7.4.4), halftone regions with Gray-coded bitplanes
// (7.4.5, C.5), page information (7.4.8), end of page, end of stripe and end of file.
#include <algorithm>
#include <cstring>
#include <vector>

#include "../../../../core/byteorder.h"
#include "../jbt_internal.h"
#include "jb2segenc.h"
#include "jbt_blat.h"

using namespace imgforge::jbt;
using imgforge::store_be16;
using imgforge::store_be32;

namespace {

// Starts a segment of the given type with no referred-to segments.
JbtResult begin(jb2EncState* enc, Jb2SegmentInfo* seg, uint8_t type, uint8_t retain) {
    // The header is written from these fields, so they must be set before jb2_beginSegment. Any
    // referredCount the caller had stored is overwritten, which is why the halftone writer does
    // not come through here.
    seg->type = type;
    seg->referredCount = 0;
    seg->retain = retain;
    seg->deferredNonRetain = 0;
    return jb2_beginSegment(enc, seg);
}

// Arithmetic-codes one bitmap after the other with a shared context array and coder.
struct ArithBitmaps {
    jb2EncState* enc;
    // Call start once, then code for each bitmap, then finish; the coder's state and the adapted
    // contexts carry over from one bitmap to the next.
    JbtMQEncoder mq;
    state_ptr<JbtMQContext> cx;
    Jb2GenericTemplate tmpl;
    ArithBitmaps(jb2EncState* e, const Jb2GenericTemplate& t)
        : enc(e), cx(nullptr, StateFree{e->state}), tmpl(t) {}
    JbtResult start() {
        // The check comes before the template number is used to size the context array.
        if (tmpl.gbTemplate > 3) return report(enc->state, JBT_ERR_ASSERT);
        cx = state_calloc<JbtMQContext>(enc->state, std::size_t(jb2GenericContextCount(tmpl.gbTemplate)), 1);
        if (!cx) return report(enc->state, JBT_ERR_NO_MEMORY);
        jb2_sinkStartMQ(enc->dataSink, &mq);
        return JBT_OK;
    }
    JbtResult code(const uint32_t* rows, int32_t w, int32_t h, intptr_t stride) {
        return jb2_encodeBitmap(rows, w, h, stride, &tmpl, cx.get(), enc, &mq);
    }
    JbtResult finish() { return jb2_sinkFinishMQ(enc->dataSink, &mq); }
};

// Patches the data length of a segment whose data were written; passes a failure on.
JbtResult close_segment(jb2EncState* enc, Jb2SegmentInfo* seg, JbtResult r) {
    // After a failure the length is left unpatched, as the caller abandons the stream anyway.
    if (r == JBT_OK) jb2_endSegment(enc, seg);
    return r;
}

// The nominal places of template 0's AT pixels 2 to 4 (T.88 6.7.5 and C.5 keep them).
void template0_rest(Jb2GenericTemplate* t) {
    // Templates 1 to 3 use only the first AT pixel, which the caller places itself in atX[0] and
    // atY[0].
    if (t->gbTemplate != 0) return;
    t->atX[1] = -3, t->atY[1] = -1;
    t->atX[2] = 2, t->atY[2] = -2;
    t->atX[3] = -2, t->atY[3] = -2;
}

// The first row and stride (words) of a type-100 image.
bool image_rows(const JbtImage* im, const uint32_t** first, intptr_t* stride) {
    // Rows are walked as 32-bit words, so the byte stride must divide by 4: 52 bytes give 13
    // words. Only the first row pointer is handed on, so later rows must follow it at that stride.
    if (!im || im->h.type != JBT_IMAGE_PACKED || !im->rows || im->h.bytesPerRow % 4) return false;
    *first = static_cast<const uint32_t*>(im->rows[im->h.yOffset]);
    *stride = im->h.bytesPerRow / 4;
    return true;
}

}  // namespace

// Writes region info, a flags byte, the AT pixels when arithmetic-coded, then the bitmap data.
// Arguments are checked before begin, so a rejected call writes nothing. Ready-coded bytes in
// part.generic.data take precedence over the bitmap, but mmr and tmpl must still describe them
// because the flags are built from those.
JbtResult jb2_encodeGenericRegion(jb2EncState* enc, Jb2SegmentInfo* seg) {
    if (!enc) return JBT_ERR_NULL_POINTER;
    JbtState* st = enc->state;
    if (!seg) return report(st, JBT_ERR_NULL_POINTER);
    if (seg->type != 36 && seg->type != 38 && seg->type != 39) return report(st, JBT_ERR_ASSERT);
    const Jb2GenericPart& g = seg->part.generic;
    const uint32_t* rows = nullptr;
    intptr_t stride = 0;
    // The image may be larger than the region; its top-left part is then coded. With ready-coded
    // data the image is not looked at.
    if (!g.data && (!image_rows(seg->bitmap, &rows, &stride) ||
                    seg->bitmap->h.width < int32_t(seg->region.width) ||
                    seg->bitmap->h.height < int32_t(seg->region.height)))
        return report(st, JBT_ERR_ASSERT);
    // A template of 4 would shift to 8 and be taken for the tpgdon bit in the flags.
    if (!g.mmr && g.tmpl.gbTemplate > 3) return report(st, JBT_ERR_ASSERT);
    JbtResult r = begin(enc, seg, seg->type, 0);
    if (r == JBT_OK) r = jb2_writeRegionInfo(enc, enc->dataSink, &seg->region);
    // Template 2 with tpgdon gives 2 << 1 | 8 = 12; MMR sets bit 0 alone.
    const uint8_t flags = g.mmr ? 1 : uint8_t(g.tmpl.gbTemplate << 1 | (g.tmpl.tpgdon ? 8 : 0));
    if (r == JBT_OK) r = jb2_putBytes(enc, &flags, 1);
    if (r == JBT_OK && !g.mmr) r = jb2_writeAtPixels(enc, enc->dataSink, &g.tmpl);
    if (r != JBT_OK) return r;
    const auto w = int32_t(seg->region.width), h = int32_t(seg->region.height);
    if (g.data) {
        r = jb2_putBytes(enc, g.data, g.length);
    } else if (g.mmr) {
        r = jb2_writeMmrBitmap(enc, enc->dataSink, rows, w, h, stride, 0);
    } else {
        ArithBitmaps a(enc, g.tmpl);
        r = a.start();
        if (r == JBT_OK) r = a.code(rows, w, h, stride);
        if (r == JBT_OK) r = a.finish();
    }
    return close_segment(enc, seg, r);
}

// Lays the patterns side by side in one wide bitmap and codes that as a single generic bitmap, by
// MMR or arithmetic coding as the options say.
JbtResult jb2_encodePatternDict(jb2EncState* enc, Jb2SegmentInfo* seg) {
    if (!enc) return JBT_ERR_NULL_POINTER;
    JbtState* st = enc->state;
    if (!seg) return report(st, JBT_ERR_NULL_POINTER);
    const Jb2PatternDictPart& d = seg->part.patternDict;
    // The header holds each size in one byte, so only the low byte counts; 256 becomes 0 and is
    // refused below.
    const int32_t pw = d.width & 0xFF, ph = d.height & 0xFF;
    // The limit on the total width leaves room for the + 31 when it is rounded up to words, and
    // keeps the 32-bit casts of the pattern count in range.
    if (d.numPatterns < 1 || !d.patterns || pw < 1 || ph < 1 ||
        int64_t(pw) * d.numPatterns > INT32_MAX - 32)
        return report(st, JBT_ERR_ASSERT);
    const jb2EncOptions& o = enc->options;
    // Retained, because halftone regions that follow refer to this dictionary.
    JbtResult r = begin(enc, seg, 16, 1);
    if (r != JBT_OK) return r;
    const uint8_t tmpl_no = uint8_t(o.patternTemplate & 0xFF);
    uint8_t head[7];
    head[0] = o.arithPatterns ? uint8_t(tmpl_no << 1) : 1;
    head[1] = uint8_t(pw);
    head[2] = uint8_t(ph);
    // The field holds the largest pattern index, not the count: 17 patterns store 16.
    store_be32(head + 3, d.numPatterns - 1);
    r = jb2_putBytes(enc, head, sizeof head);
    if (r != JBT_OK) return r;
    // The collective bitmap: pattern i at columns i x HDPW on.
    const int32_t width = pw * int32_t(d.numPatterns);
    // 17 patterns of width 8 make 136 columns, and (136 + 31) / 32 = 5 words a row.
    const intptr_t words = (width + 31) / 32;
    auto bitmap = state_calloc<uint32_t>(st, std::size_t(words) * std::size_t(ph), 4);
    if (!bitmap) return report(st, JBT_ERR_NO_MEMORY);
    for (uint32_t i = 0; i < d.numPatterns; ++i)
        JbtBlat_copyBits(bitmap.get(), int32_t(words), d.patterns[i].data,
                         int32_t(d.patterns[i].stride), 0, pw, ph, int32_t(i) * pw, 0);
    if (!o.arithPatterns) {
        r = jb2_writeMmrBitmap(enc, enc->dataSink, bitmap.get(), width, ph, words, 0);
    } else {
        // T.88 6.7.5: the first AT pixel one pattern to the left.
        Jb2GenericTemplate t{};
        t.gbTemplate = tmpl_no;
        // For width 8 this is the same column of the previous pattern, at (-8, 0); atY[0] stays 0
        // from the initializer. Widths up to 255 need the 16-bit offset.
        t.atX[0] = int16_t(-pw);
        template0_rest(&t);
        ArithBitmaps a(enc, t);
        r = a.start();
        if (r == JBT_OK) r = a.code(bitmap.get(), width, ph, words);
        if (r == JBT_OK) r = a.finish();
    }
    return close_segment(enc, seg, r);
}

// Writes the grid of pattern indexes as bitplanes, after a header giving the grid's size, origin
// and vectors. The type, referredCount and referredNumbers must already be set in seg, since
// jb2_beginSegment is called directly to keep the reference.
JbtResult jb2_encodeHalftoneRegion(jb2EncState* enc, Jb2SegmentInfo* seg,
                                   Jb2SegmentInfo* const* referred) {
    if (!enc) return JBT_ERR_NULL_POINTER;
    JbtState* st = enc->state;
    if (!seg) return report(st, JBT_ERR_NULL_POINTER);
    if (seg->referredCount != 1 || !referred || !referred[0] || referred[0]->type != 16 ||
        !seg->referredNumbers || (seg->type != 20 && seg->type != 22 && seg->type != 23))
        return report(st, JBT_ERR_ASSERT);
    const Jb2HalftonePart& h = seg->part.halftone;
    const JbtImage* grid = h.grey;
    if (!grid || grid->h.type != JBT_IMAGE_INT16 || !grid->rows || h.combOp > 4)
        return report(st, JBT_ERR_ASSERT);
    const uint32_t patterns = referred[0]->part.patternDict.numPatterns;
    // Finds the fewest bits that can index the patterns: 16 need 4, 17 need 5, a single one needs
    // 0. The 64-bit shift keeps the comparison valid up to 32 bits.
    int hbpp = 0;
    while (hbpp < 32 && (uint64_t(1) << hbpp) < patterns) ++hbpp;
    const int32_t gw = grid->h.width, gh = grid->h.height;
    const jb2EncOptions& o = enc->options;
    seg->retain = 0;
    seg->deferredNonRetain = 0;
    JbtResult r = jb2_beginSegment(enc, seg);
    if (r == JBT_OK) r = jb2_writeRegionInfo(enc, enc->dataSink, &seg->region);
    if (r != JBT_OK) return r;
    const uint8_t tmpl_no = uint8_t(o.halftoneTemplate & 0xFF);
    uint8_t head[21];
    // Template 1, operator 2 and a set default pixel give 0x02 | 0x20 | 0x80 = 0xA2.
    head[0] = uint8_t((o.arithText ? tmpl_no << 1 : 1) | (h.combOp & 7) << 4 | (h.defPixel ? 0x80 : 0));
    store_be32(head + 1, uint32_t(gw));
    store_be32(head + 5, uint32_t(gh));
    store_be32(head + 9, uint32_t(h.hgx));
    store_be32(head + 13, uint32_t(h.hgy));
    store_be16(head + 17, h.hrx);
    store_be16(head + 19, h.hry);
    r = jb2_putBytes(enc, head, sizeof head);
    // With a single pattern each cell can only mean index 0, so no planes are needed; an empty
    // grid has none either. The segment then ends after its header, with the length still patched.
    if (r != JBT_OK || hbpp == 0 || gw == 0 || gh == 0) {
        if (r == JBT_OK) jb2_endSegment(enc, seg);
        return r;
    }
    // Gray-coded bitplanes: a decoder XORs each plane with the one above (T.88 C.5).
    const intptr_t words = (gw + 31) / 32;
    // Planes lie back to back in one buffer, plane j starting at plane_words * j, with plane 0
    // holding the lowest bit.
    const std::size_t plane_words = std::size_t(words) * std::size_t(gh);
    auto planes = state_calloc<uint32_t>(st, plane_words * std::size_t(hbpp), 4);
    if (!planes) return report(st, JBT_ERR_NO_MEMORY);
    for (int32_t y = 0; y < gh; ++y) {
        const auto* row = static_cast<const uint16_t*>(grid->rows[grid->h.yOffset + y]);
        for (int32_t x = 0; x < gw; ++x) {
            // Value 5 (101) becomes 5 ^ 2 = 7 (111); undoing it from the top gives 1, 1 ^ 1 = 0, 1
            // ^ 0 = 1, which is 101 again. Cells should be below the pattern count, as only hbpp
            // bits are coded.
            const uint32_t g = row[x], gray = g ^ (g >> 1);
            // The leftmost pixel is the top bit of its word: x = 33 sets 0x40000000 in word 1.
            for (int j = 0; j < hbpp; ++j)
                if ((gray >> j) & 1u)
                    planes.get()[plane_words * std::size_t(j) + std::size_t(y) * std::size_t(words) +
                                 std::size_t(x >> 5)] |= 0x80000000u >> (x & 31);
        }
    }
    if (!o.arithText) {
        // The highest plane goes first, because a decoder needs it to recover the one below.
        for (int j = hbpp - 1; j >= 0 && r == JBT_OK; --j)
            r = jb2_writeMmrBitmap(enc, enc->dataSink, planes.get() + plane_words * std::size_t(j),
                                   gw, gh, words, 1);
    } else {
        Jb2GenericTemplate t{};
        t.gbTemplate = tmpl_no;
        t.atX[0] = tmpl_no <= 1 ? 3 : 2;
        t.atY[0] = -1;
        template0_rest(&t);
        // One coder spans the planes, so contexts learned on one help the next, and finish comes
        // once after the last.
        ArithBitmaps a(enc, t);
        r = a.start();
        for (int j = hbpp - 1; j >= 0 && r == JBT_OK; --j)
            r = a.code(planes.get() + plane_words * std::size_t(j), gw, gh, words);
        if (r == JBT_OK) r = a.finish();
    }
    return close_segment(enc, seg, r);
}

JbtResult jb2_encodePageInfo(jb2EncState* enc, Jb2SegmentInfo* seg) {
    if (!enc) return JBT_ERR_NULL_POINTER;
    JbtState* st = enc->state;
    if (!seg) return report(st, JBT_ERR_NULL_POINTER);
    // Page information must belong to a page, and 0 means no page.
    if (seg->pageAssociation < 1) return report(st, JBT_ERR_ASSERT);
    const Jb2PageInfoPart& p = seg->part.pageInfo;
    JbtResult r = begin(enc, seg, 48, 0);
    if (r != JBT_OK) return r;
    uint8_t b[19];
    store_be32(b, p.width);
    store_be32(b + 4, p.height);
    store_be32(b + 8, p.xResolution);
    store_be32(b + 12, p.yResolution);
    // Bit 7 is masked off and written as 0, whatever the caller put there.
    b[16] = uint8_t(p.flags & 0x7F);
    // The top bit marks striping and the low 15 bits hold the largest stripe: 128 rows give
    // 0x8080. An unstriped page stores 0, ignoring maxStripeSize.
    store_be16(b + 17, p.striped ? uint16_t(0x8000 | (p.maxStripeSize & 0x7FFF)) : 0);
    r = jb2_putBytes(enc, b, sizeof b);
    return close_segment(enc, seg, r);
}

namespace {

// Closing straight after the header patches in a data length of 0; if begin failed, close_segment
// just returns its error.
JbtResult empty_segment(jb2EncState* enc, Jb2SegmentInfo* seg, uint8_t type) {
    if (!enc) return JBT_ERR_NULL_POINTER;
    if (!seg) return report(enc->state, JBT_ERR_NULL_POINTER);
    const JbtResult r = begin(enc, seg, type, 0);
    return close_segment(enc, seg, r);
}

}  // namespace

JbtResult jb2_encodeEndOfPage(jb2EncState* enc, Jb2SegmentInfo* seg) {
    return empty_segment(enc, seg, 49);
}

JbtResult jb2_encodeEndOfFile(jb2EncState* enc, Jb2SegmentInfo* seg) {
    return empty_segment(enc, seg, 51);
}

JbtResult jb2_encodeEndOfStripe(jb2EncState* enc, Jb2SegmentInfo* seg) {
    if (!enc) return JBT_ERR_NULL_POINTER;
    JbtState* st = enc->state;
    if (!seg) return report(st, JBT_ERR_NULL_POINTER);
    if (seg->pageAssociation < 1) return report(st, JBT_ERR_ASSERT);
    JbtResult r = begin(enc, seg, 50, 0);
    if (r != JBT_OK) return r;
    uint8_t b[4];
    store_be32(b, uint32_t(seg->part.endRow));
    r = jb2_putBytes(enc, b, 4);
    return close_segment(enc, seg, r);
}
