// Symbol dictionaries (T.88 6.5, 7.4.2): height classes of new symbols coded as generic
// bitmaps, as Huffman collective bitmaps (plain or MMR) or by refinement and aggregation
// of known symbols, then the export flags that choose what the dictionary hands on.
#include <algorithm>
#include <cstring>
#include <vector>

#include "../../../../core/byteorder.h"
#include "../jbt_internal.h"
#include "../libblat/blat.h"
#include "jb2decode.h"

using namespace imgforge::jbt;

namespace {

constexpr auto fail = jb2FormatError;

// Frees n bitmaps and then the record array. A null array is accepted whatever n says, so a count
// may be set before its allocation is checked.
void free_symbols(Jb2Symbol* syms, int64_t n, JbtState* st) {
    if (!syms) return;
    for (int64_t i = 0; i < n; ++i) st->free(syms[i].data);
    st->free(syms);
}

// What a dictionary decoding holds until it ends; everything not handed to the segment
// is freed with it.
struct DictWork {
    JbtState* st;
    Jb2Symbol* fresh = nullptr;  // SDNUMNEWSYMS records
    int64_t numFresh = 0;
    Jb2Symbol* exported = nullptr;
    int64_t numExported = 0;
    JbtMQContext* gcx = nullptr;
    JbtMQContext* rcx = nullptr;
    Jb2Symbol** inputs = nullptr;
    Jb2Symbol** all = nullptr;  // inputs, then the new records
    uint32_t* collective = nullptr;
    Jb2BitFile* bits = nullptr;
    jb2SymIdCoder* idCoder = nullptr;
    explicit DictWork(JbtState* s) : st(s) {}
    // Runs on every return after the work record is made, so a pointer handed on elsewhere must be
    // cleared here first. The inputs and all arrays are freed as arrays only: the symbols they
    // point to belong to the referred segments or to fresh.
    ~DictWork() {
        free_symbols(fresh, numFresh, st);
        free_symbols(exported, numExported, st);
        st->free(gcx);
        st->free(rcx);
        st->free(inputs);
        st->free(all);
        st->free(collective);
        if (bits) jb2BitFileCloseReader(bits);
        if (idCoder) jb2_freeSymIdDecoder(idCoder);
    }
};

JbtResult dup_symbol(JbtState* st, const Jb2Symbol* from, Jb2Symbol* to) {
    // The stride counts 32-bit words, hence the factor 4 below. Taking at least one row keeps a
    // symbol of height 0 from asking for no rows.
    const size_t words = size_t(from->stride) * size_t(std::max(from->height, 1));
    auto* data = static_cast<uint32_t*>(st->malloc(words * 4));
    if (!data) return report(st, JBT_ERR_NO_MEMORY);
    std::memcpy(data, from->data, words * 4);
    *to = *from;
    // Replaces the pointer just copied with the record, so that the two symbols never share a
    // bitmap. On failure the target is left untouched.
    to->data = data;
    return JBT_OK;
}

}  // namespace

// Reads the header, picks the Huffman tables, gathers the input symbols, decodes the new ones
// class by class and then applies the export runs. The segment's part is written in the last step
// only, so an error leaves it unset by this function, while the source may already have moved.
JbtResult jb2ReadSymbolDict(Jb2DecodeContext* ctx, Jb2DataSource* src, Jb2SegmentInfo* seg,
                            Jb2SegmentInfo** referred) {
    JbtState* st = ctx->state;
    uint8_t b[8];
    JbtResult r = jb2ReadExact(src, b, 2);
    if (r != JBT_OK) return r;
    // Example: flags 0x1802 have bits 1, 11 and 12 set, giving refagg = 1, sdtemplate = 2 and
    // sdrtemplate = 1, with arithmetic coding because bit 0 is clear.
    const uint16_t flags = imgforge::load_be16(b);
    const bool sdhuff = flags & 1, refagg = (flags >> 1) & 1;
    const int dh = (flags >> 2) & 3, dw = (flags >> 4) & 3;
    const int bmsel = (flags >> 6) & 1, aggsel = (flags >> 7) & 1;
    const bool cx_used = (flags >> 8) & 1, cx_retained = (flags >> 9) & 1;
    const int sdtemplate = (flags >> 10) & 3, sdrtemplate = (flags >> 12) & 1;
    if (!sdhuff && (dh || dw || bmsel || aggsel))
        return fail(st, "non-zero Huffman table specifier in non-Huffman symbol dictionary");
    if (sdhuff) {
        if (dh == 2) return fail(st, "bad SDHUFFDH table choice");
        if (dw == 2) return fail(st, "bad SDHUFFDW table choice");
        if (cx_used || cx_retained)
            return fail(st, "context used or retained in Huffman symbol dictionary");
    }
    Jb2GenericTemplate gt{};
    gt.gbTemplate = uint8_t(sdtemplate);
    if (!sdhuff) {
        // Generic template 0 has four adaptive pixels and the others one, so 8 or 2 bytes follow;
        // 8 just fills b.
        const int n = sdtemplate == 0 ? 4 : 1;
        if ((r = jb2ReadExact(src, b, 2 * n)) != JBT_OK) return r;
        // The offsets are signed bytes: 0xFD becomes -3.
        for (int i = 0; i < n; ++i) gt.atX[i] = int8_t(b[2 * i]), gt.atY[i] = int8_t(b[2 * i + 1]);
        if ((r = jb2CheckGenericTemplate(st, &gt)) != JBT_OK) return r;
    }
    Jb2RefineTemplate rt{};
    rt.grTemplate = uint8_t(sdrtemplate);
    // Only refinement template 0 has adaptive pixels, two of them; for template 1 nothing is read
    // here.
    if (refagg && sdrtemplate == 0) {
        if ((r = jb2ReadExact(src, b, 4)) != JBT_OK) return r;
        rt.grAtX[0] = int8_t(b[0]), rt.grAtY[0] = int8_t(b[1]);
        rt.grAtX[1] = int8_t(b[2]), rt.grAtY[1] = int8_t(b[3]);
    }
    if (refagg && (r = jb2CheckRefineTemplate(st, &rt)) != JBT_OK) return r;
    if ((r = jb2ReadExact(src, b, 8)) != JBT_OK) return r;
    const uint32_t numex = imgforge::load_be32(b);
    const uint32_t numnew = imgforge::load_be32(b + 4);

    // Tables: DH, DW, BMSIZE, AGGINST.
    const jb2HuffTable *tdh = nullptr, *tdw = nullptr, *tbm = nullptr, *tagg = nullptr;
    if (sdhuff) {
        // Selector 3 means a custom table for DH and DW, while the other two selectors are single
        // bits. The sum is how many tables the referred segments have to supply.
        const int customs = (dh == 3) + (dw == 3) + bmsel + aggsel;
        const jb2HuffTable* custom[4] = {};
        if ((r = jb2CollectTables(st, seg, referred, customs, custom)) != JBT_OK) return r;
        // Custom tables are handed out in the fixed order DH, DW, BMSIZE, AGGINST. Example: dh = 3
        // and aggsel = 1 give tdh custom[0] and tagg custom[1], so these four lines must keep
        // their order.
        int k = 0;
        tdh = dh == 3 ? custom[k++] : jb2_standardHuffTable(dh == 0 ? 4 : 5);
        tdw = dw == 3 ? custom[k++] : jb2_standardHuffTable(dw == 0 ? 2 : 3);
        tbm = bmsel ? custom[k++] : jb2_standardHuffTable(1);
        tagg = aggsel ? custom[k++] : jb2_standardHuffTable(1);
        // Only the width table is checked with true: an out-of-band width ends a height class,
        // while the other three values are read with jb2DecodeIntNoOOB. The chain stops at the
        // first nonzero code and so relies on JBT_OK being 0.
        if ((r = jb2CheckOOB(st, tdh, false)) || (r = jb2CheckOOB(st, tdw, true)) ||
            (r = jb2CheckOOB(st, tbm, false)) || (r = jb2CheckOOB(st, tagg, false)))
            return r;
    }

    DictWork w(st);
    if (!sdhuff) {
        // Zeroed contexts are the starting state unless retained ones are copied over them below.
        // The context count serves as the byte count both here and in those copies.
        w.gcx = static_cast<JbtMQContext*>(st->calloc(size_t(jb2GenericContextCount(sdtemplate)), 1));
        if (!w.gcx) return report(st, JBT_ERR_NO_MEMORY);
    }
    if (refagg) {
        w.rcx = static_cast<JbtMQContext*>(st->calloc(size_t(jb2RefineContextCount(sdrtemplate)), 1));
        if (!w.rcx) return report(st, JBT_ERR_NO_MEMORY);
    }
    if (cx_used) {
        const Jb2SegmentInfo* prior = nullptr;
        int32_t at = seg->referredCount - 1;
        // Searches backwards for the last symbol dictionary. It must also be the last referred
        // segment: with a dictionary followed by a segment of another type, at stops one short of
        // the end and the segment is refused.
        for (; at >= 0; --at)
            if (referred[at]->type == 0) {
                prior = referred[at];
                break;
            }
        if (!prior) return fail(st, "contexts used, but no symbol dictionary referenced");
        if (at != seg->referredCount - 1)
            return fail(st, "non-Huffman symbol dictionary referencing non-symbol dictionary segment");
        const Jb2SymbolDictPart& pp = prior->part.symbolDict;
        // Contexts of another template would not fit the arrays: refused like missing ones.
        if (!pp.genericContexts || pp.sdTemplate != sdtemplate ||
            (refagg && (!pp.refineContexts || !pp.refAgg || pp.sdrTemplate != sdrtemplate)))
            return fail(st, "symbol dictionary attempting to use non-retained contexts");
        // Copied, not borrowed, because decoding changes the contexts and the earlier dictionary
        // still owns its arrays.
        std::memcpy(w.gcx, pp.genericContexts, size_t(jb2GenericContextCount(sdtemplate)));
        if (refagg) std::memcpy(w.rcx, pp.refineContexts, size_t(jb2RefineContextCount(sdrtemplate)));
    }
    uint32_t numin = 0;
    if ((r = jb2CollectSymbols(st, seg, referred, &w.inputs, &numin)) != JBT_OK) return r;

    // Bounds before allocating: a Huffman symbol takes at least its DW code's bit.
    const int64_t data_left = src->end - src->position;
    // Example: with 10 bytes left, a Huffman dictionary may declare at most 80 new symbols.
    // Arithmetic coding can spend less than a bit on a symbol, so a fixed limit applies there.
    if (sdhuff ? int64_t(numnew) > data_left * 8 : int64_t(numnew) > JB2_MAX_ARITH_COUNT)
        return fail(st, "too many symbols");
    // Summed in 64 bits, since two 32-bit counts could wrap and let a too large numex through.
    const int64_t total = int64_t(numin) + numnew;
    if (numex > total) return fail(st, "too many symbols exported");
    // At least one record is requested because calloc for zero bytes may give null, which would
    // look like lack of memory. Zeroed records also mean that a symbol not decoded yet has null
    // data.
    w.fresh = static_cast<Jb2Symbol*>(st->calloc(std::max<size_t>(numnew, 1), sizeof(Jb2Symbol)));
    w.numFresh = numnew;
    w.exported = static_cast<Jb2Symbol*>(st->calloc(std::max<size_t>(numex, 1), sizeof(Jb2Symbol)));
    if (!w.fresh || !w.exported) return report(st, JBT_ERR_NO_MEMORY);

    JbtMQDecoder mq{};
    if (sdhuff) {
        if ((r = jb2BitFileOpenReader(src, &w.bits)) != JBT_OK) return r;
    } else {
        jb2_srcStartMQ(src, &mq);
    }
    // The value decoders: DH, DW, BMSIZE, AGGINST, EX, and for aggregation the text
    // region's FS, DS, DT, IT, RI, RDW, RDH, RDX, RDY, RSIZE.
    std::vector<Jb2IntDecoder> dec(15);
    Jb2IntDecoder *idh = &dec[0], *idw = &dec[1], *ibm = &dec[2], *iagg = &dec[3], *iex = &dec[4];
    if (sdhuff) {
        // The decoders are given the address of w.bits, not the reader itself, so w has to outlive
        // their use.
        jb2IntDecoderHuff(idh, tdh, &w.bits, st);
        jb2IntDecoderHuff(idw, tdw, &w.bits, st);
        jb2IntDecoderHuff(ibm, tbm, &w.bits, st);
        jb2IntDecoderHuff(iagg, tagg, &w.bits, st);
        jb2IntDecoderHuff(iex, jb2_standardHuffTable(1), &w.bits, st);
    } else {
        for (auto& d : dec) jb2IntDecoderArith(&d, &mq, st);
    }
    Jb2TextParams tp{};
    Jb2SymIdSource ids{};
    if (refagg) {
        w.all = static_cast<Jb2Symbol**>(st->malloc(size_t(std::max<int64_t>(total, 1)) * sizeof(void*)));
        if (!w.all) return report(st, JBT_ERR_NO_MEMORY);
        for (uint32_t i = 0; i < numin; ++i) w.all[i] = w.inputs[i];
        // Records are entered before they are decoded. Their addresses do not change, so a bitmap
        // filled in later is reachable through the same entry.
        for (uint32_t i = 0; i < numnew; ++i) w.all[numin + i] = &w.fresh[i];
        ids.symbols = w.all;
        ids.numSyms = uint32_t(total);
        // The length is computed once from inputs and new symbols together, not from those decoded
        // so far, so it stays the same for the whole dictionary.
        ids.codeLen = jb2CeilLog2(uint64_t(total));
        tp.sbRefine = 1;
        tp.refCorner = JB2_CORNER_TOPLEFT;
        tp.bits = &w.bits;
        tp.src = src;
        tp.mq = &mq;
        tp.refineTemplate = &rt;
        tp.refineContexts = w.rcx;
        tp.ids = &ids;
        if (sdhuff) {
            tp.sbHuff = 1;
            // Tables and slots run in parallel: dec[5] is FS with table 6, dec[6] is DS with table
            // 8, up to dec[12], RSIZE with table 1. IT and RI get no decoder in this branch.
            const int std_tables[] = {6, 8, 11, 15, 15, 15, 15, 1};
            Jb2IntDecoder** slots[] = {&tp.fs, &tp.ds, &tp.dt, &tp.rdw, &tp.rdh, &tp.rdx, &tp.rdy, &tp.rsize};
            for (int i = 0; i < 8; ++i) {
                jb2IntDecoderHuff(&dec[size_t(5 + i)], jb2_standardHuffTable(std_tables[i]), &w.bits, st);
                *slots[i] = &dec[size_t(5 + i)];
            }
        } else {
            if ((r = jb2_newArithSymIdDecoder(reinterpret_cast<void* const*>(w.all), uint32_t(total),
                                              &mq, st, &w.idCoder)) != JBT_OK)
                return r;
            ids.coder = w.idCoder;
            // Here IT and RI do have slots and RSIZE has none: refinement data comes from the same
            // arithmetic stream, so no byte size precedes it.
            Jb2IntDecoder** slots[] = {&tp.fs, &tp.ds, &tp.dt, &tp.it, &tp.ri, &tp.rdw, &tp.rdh, &tp.rdx, &tp.rdy};
            for (int i = 0; i < 9; ++i) *slots[i] = &dec[size_t(5 + i)];
        }
    }

    // New symbols, height class by height class (T.88 6.5.5).
    int64_t height = 0, done = 0, empty_classes = 0;
    // Pixels of symbols begun after the arithmetic data ran out. A coder past its data
    // reads fill bytes for ever, and a valid stream needs at most its last few bytes'
    // worth; a dictionary declaring symbol after symbol there is damage (and hours of work).
    int64_t past_data = 0;
    // And all its pixels: every pixel is one decision, and the MQ coder takes at most 2^15
    // decisions from one bit (A drops by Qe >= 1 from below 0x10000 to 0x8000), so the
    // segment's bytes bound the pixels any valid dictionary codes, fill bits included.
    int64_t coded = 0;
    // 2^15 decisions per bit times 8 bits is 2^18 per byte, with 16 bytes added as margin.
    // Example: 100 bytes left allow 116 * 262144 = 30408704 pixels.
    const int64_t coded_cap = (data_left + 16) << 18;
    while (done < numnew) {
        int32_t v = 0;
        if ((r = jb2DecodeIntNoOOB(idh, &v)) != JBT_OK) return r;
        // Heights are coded as differences from the previous class: 10 and then 3 give classes of
        // height 10 and 13. A negative difference is accepted as long as the sum stays positive.
        height += v;
        if (height <= 0 || height > JB2_MAX_BITMAP_PIXELS) return fail(st, "bad height class height");
        const int64_t first = done;
        int64_t width = 0, total_width = 0;
        for (;;) {
            int oob = 0;
            if ((r = jb2DecodeInt(idw, &v, &oob)) != JBT_OK) return r;
            // This is the only normal way out of a class, so the marker is read even after the
            // last symbol; a further width there is refused by the next check, before fresh is
            // indexed past its end.
            if (oob) break;
            if (done >= numnew) return fail(st, "too many symbols");
            // Widths are differences too, starting from 0 in each class. Example: 8, 2, -1 give
            // widths 8, 10 and 9 and a total_width of 27, the width of the collective bitmap when
            // there is one.
            width += v;
            total_width += width;
            if (width < 0 || total_width > JB2_MAX_BITMAP_PIXELS) return fail(st, "bad symbol width");
            if ((r = jb2CheckBitmapSize(st, width, height, true)) != JBT_OK) return r;
            Jb2Symbol* sym = &w.fresh[done];
            if (sdhuff && !refagg) {
                // The bitmap comes with the class's collective bitmap.
                sym->width = int32_t(width);
                sym->height = int32_t(height);
                ++done;
                continue;
            }
            if (!sdhuff) {
                coded += width * height;
                if (coded > coded_cap) return fail(st, "symbol bitmaps larger than their data can code");
                // The second operand runs only once the decoder has left its data, so past_data
                // counts just the symbols begun after that point; the limit is 4194304 pixels.
                if (mq.status != JBT_MQ_DATA && (past_data += width * height) > (int64_t(1) << 22))
                    return fail(st, "symbol dictionary runs past its data");
            }
            Jb2Symbol made{};
            if ((r = jb2NewSymbolBitmap(st, width, height, &made)) != JBT_OK) return r;
            *sym = made;  // freed with the records from here on
            if (!refagg) {
                // A symbol of width 0 is legal and has no pixels to decode, yet it still takes up
                // a record and an ID.
                if (width && (r = jb2GenericDecodeBuffer(sym->data, int32_t(width), int32_t(height),
                                                         sym->stride, &gt, w.gcx, ctx, &mq)) != JBT_OK)
                    return r;
                ++done;
                continue;
            }
            // Refinement / aggregation (T.88 6.5.8.2).
            int32_t ninst = 0;
            if ((r = jb2DecodeIntNoOOB(iagg, &ninst)) != JBT_OK) return r;
            if (ninst <= 0) return fail(st, "bad REFAGGNINST");
            // Several instances are decoded as a small text region and drawn into the symbol; a
            // single one has a shorter form, just an ID and an offset, handled in the else branch.
            if (ninst > 1) {
                const int64_t left = src->end - src->position;
                // Example: with 100 bytes left in the source, a Huffman symbol may claim up to 832
                // instances. The check comes before the array is sized from ninst.
                if (sdhuff ? int64_t(ninst) > left * 8 + 32 : int64_t(ninst) > JB2_MAX_ARITH_COUNT)
                    return fail(st, "too many symbol instances");
                Jb2Placement* pl = static_cast<Jb2Placement*>(st->calloc(size_t(ninst), sizeof(Jb2Placement)));
                if (!pl) return report(st, JBT_ERR_NO_MEMORY);
                tp.numInstances = ninst;
                if ((r = jb2DecodeTextRegion(ctx, &tp, pl)) != JBT_OK) {
                    st->free(pl);
                    return r;
                }
                for (int32_t i = 0; i < ninst; ++i) {
                    // An instance that was refined is drawn from its own bitmap, any other
                    // straight from the dictionary symbol. Drawing copies pixels, so the
                    // placements can be released afterwards.
                    const Jb2Symbol* s = pl[i].refined ? pl[i].refined : pl[i].symbol;
                    blit_clipped(sym->data, int32_t(sym->stride), 0, 0, width, height, s->data,
                                 int32_t(s->stride), s->width, s->height, pl[i].x, pl[i].y, combine_ops[0]);
                }
                jb2FreePlacements(pl, ninst, st);
            } else {
                Jb2Symbol* ref = nullptr;
                int32_t rdx = 0, rdy = 0, size = 0;
                if (sdhuff) {
                    uint32_t id = 0;
                    // With a code length of 0 no bit is read and the ID stays 0. An ID can also
                    // exceed the symbol count, since the codes may cover more values than there
                    // are symbols, hence the range check that follows.
                    if (ids.codeLen && (r = jb2BitFileReadBits(w.bits, ids.codeLen, &id)) != JBT_OK)
                        return r;
                    ref = id < ids.numSyms ? ids.symbols[id] : nullptr;
                } else {
                    void* p = nullptr;
                    if ((r = jb2_decodeSymId(w.idCoder, &p)) != JBT_OK) return r;
                    ref = static_cast<Jb2Symbol*>(p);
                }
                if (!ref) return fail(st, "Could not get symbol from symDecode");
                // A later symbol of this dictionary already has an entry but no bitmap yet, so it
                // cannot serve as a reference.
                if (!ref->data) return fail(st, "bad symbol ID");
                if ((r = jb2DecodeIntNoOOB(tp.rdx, &rdx)) || (r = jb2DecodeIntNoOOB(tp.rdy, &rdy)))
                    return r;
                if (sdhuff && (r = jb2DecodeIntNoOOB(tp.rsize, &size)) != JBT_OK) return r;
                if (sdhuff) {
                    // The refinement data starts on a byte boundary, so the bit reader is brought
                    // in step with the source before size is compared with what is left.
                    if ((r = jb2BitFileSync(w.bits)) != JBT_OK) return r;
                    if (size < 0 || size > src->end - src->position)
                        return fail(st, "refinement data beyond the segment");
                    JbtMQDecoder rmq;
                    // Each such symbol has its own arithmetic decoder limited to size bytes, with
                    // no refill, while the contexts in w.rcx carry on from symbol to symbol.
                    JbtMQ_initDec(&rmq, src->data + src->position, size, nullptr, nullptr, st);
                    if (width)
                        r = jb2RefineDecodeBuffer(sym->data, int32_t(width), int32_t(height), sym->stride,
                                                  ref->data, ref->width, ref->height, ref->stride, rdx, rdy,
                                                  &rt, w.rcx, ctx, &rmq);
                    // Moves on by the declared size, not by where the decoder stopped; the bit
                    // reader is then reset to go on from the new position. A decoding error in r
                    // is returned just after.
                    src->position += size;
                    jb2BitFileReset(w.bits);
                } else if (width) {
                    r = jb2RefineDecodeBuffer(sym->data, int32_t(width), int32_t(height), sym->stride,
                                              ref->data, ref->width, ref->height, ref->stride, rdx, rdy,
                                              &rt, w.rcx, ctx, &mq);
                }
                if (r != JBT_OK) return r;
            }
            ++done;
        }
        // An empty height class produces nothing: a run of them is bounded like symbols.
        if (done == first && ++empty_classes > int64_t(numnew)) return fail(st, "too many symbols");
        if (!sdhuff || refagg) continue;

        // The class's collective bitmap (T.88 6.5.9).
        int32_t bmsize = 0;
        if ((r = jb2DecodeIntNoOOB(ibm, &bmsize)) != JBT_OK) return r;
        if (bmsize < 0) return fail(st, "bad BMSIZE");
        if ((r = jb2BitFileSync(w.bits)) != JBT_OK) return r;
        // Rounded up to whole 32-bit words: a total width of 70 gives 3. A class whose widths are
        // all 0 still gets one word per row.
        const intptr_t stride = std::max<intptr_t>((intptr_t(total_width) + 31) / 32, 1);
        w.collective = static_cast<uint32_t*>(st->calloc(size_t(stride) * size_t(height), 4));
        if (!w.collective) return report(st, JBT_ERR_NO_MEMORY);
        const uint8_t* data = src->data + src->position;
        const intptr_t left = src->end - src->position;
        // A size of 0 marks an uncompressed bitmap with byte-aligned rows. Example: width 70 and
        // height 10 take 9 bytes per row, 90 in all.
        if (bmsize == 0) {
            const intptr_t row_bytes = (intptr_t(total_width) + 7) / 8;
            if (row_bytes * height > left) return report(st, JBT_ERR_BAD_FILE_LENGTH);
            for (int64_t y = 0; y < height; ++y) {
                uint32_t* row = w.collective + y * stride;
                // The first byte of a row goes to the top of its word: byte 5 lands in word 1,
                // shifted left by 16. The OR depends on the bitmap having been zeroed.
                for (intptr_t i = 0; i < row_bytes; ++i)
                    row[i / 4] |= uint32_t(data[y * row_bytes + i]) << (24 - 8 * (i % 4));
                // Bits past the width stay 0 so that a symbol taking the bitmap is clean.
                if (total_width & 31) row[stride - 1] &= ~(0xFFFFFFFFu >> (total_width & 31));
            }
            src->position += row_bytes * height;
        } else {
            if (bmsize > left) return report(st, JBT_ERR_BAD_FILE_LENGTH);
            intptr_t used = 0;
            if (total_width &&
                (r = jb2MMRDecodeBitmap(w.collective, int32_t(total_width), int32_t(height), stride, data,
                                        bmsize, &used, st)) != JBT_OK)
                return r;
            // The declared size must match exactly, because the next class is read from the byte
            // after it. With total_width 0 nothing is decoded, used stays 0 and a nonzero size is
            // refused.
            if (used != bmsize) return fail(st, "not all MMR-encoded data consumed");
            src->position += bmsize;
        }
        jb2BitFileReset(w.bits);
        // A lone symbol fills the whole collective bitmap and takes it over without a copy. The
        // work record's pointer is then cleared, or the bitmap would be freed twice.
        if (done - first == 1) {
            Jb2Symbol* sym = &w.fresh[first];
            if (sym->width != total_width || std::max<intptr_t>((sym->width + 31) / 32, 1) != stride)
                return report(st, JBT_ERR_ASSERT);
            sym->data = w.collective;
            sym->stride = stride;
            w.collective = nullptr;
        } else {
            // Symbols lie side by side in decoding order: widths 8, 10 and 9 start at columns 0, 8
            // and 18.
            int64_t x = 0;
            for (int64_t i = first; i < done; ++i) {
                Jb2Symbol* sym = &w.fresh[i];
                if ((r = jb2ExtractColumns(w.collective, stride, int32_t(height), x, sym->width, st,
                                           &sym->data, &sym->stride)) != JBT_OK)
                    return r;
                x += sym->width;
            }
            st->free(w.collective);
            w.collective = nullptr;
        }
    }

    // Export flags (T.88 6.5.10): alternating runs, the first not exported.
    int64_t index = 0, runs = 0;
    bool flag = false;
    // Stops as soon as numex symbols are out, so a closing run of symbols not exported need not be
    // present. With numex = 0 no run is read.
    while (index < total && w.numExported < int64_t(numex)) {
        int32_t run = 0;
        if ((r = jb2DecodeIntNoOOB(iex, &run)) != JBT_OK) return r;
        // A zero-length run changes nothing but the flag: more runs than symbols is a loop.
        if (run < 0 || ++runs > 2 * total + 2) return fail(st, "bad export run");
        // Checked before copying, so neither the symbol arrays nor exported can be overrun.
        // Example: total = 5 and index = 3 refuse a run of 3.
        if (index + run > total || (flag && w.numExported + run > int64_t(numex)))
            return fail(st, "too many symbols exported");
        if (flag) {
            for (int64_t i = index; i < index + run; ++i) {
                Jb2Symbol* to = &w.exported[w.numExported];
                if (i < numin) {
                    // Input symbols belong to the referred dictionary and are duplicated; new ones
                    // are moved, since index only goes forward and each is met at most once.
                    if ((r = dup_symbol(st, w.inputs[i], to)) != JBT_OK) return r;
                } else {
                    *to = w.fresh[i - numin];
                    // Cleared because exported now owns the bitmap and fresh will be freed as
                    // well.
                    w.fresh[i - numin].data = nullptr;
                }
                ++w.numExported;
            }
        }
        index += run;
        flag = !flag;
    }
    if (w.bits) {
        r = jb2BitFileCloseReader(w.bits);
        // Cleared before the result is looked at, so that an error return does not close the
        // reader a second time.
        w.bits = nullptr;
        if (r != JBT_OK) return r;
    }
    src->position = src->end;
    Jb2SymbolDictPart part{};
    part.numExported = uint32_t(w.numExported);
    part.exported = w.exported;
    // From here on the part owns the records, and clearing the pointer keeps them out of the
    // cleanup.
    w.exported = nullptr;
    w.numExported = 0;
    part.sdTemplate = uint8_t(sdtemplate);
    part.sdrTemplate = uint8_t(sdrtemplate);
    part.refAgg = refagg;
    // Only an arithmetic dictionary gets here with the flag set, so generic contexts exist; the
    // refinement contexts are null without refagg. When not retained, both arrays go with the work
    // record.
    if (cx_retained) {
        part.genericContexts = w.gcx;
        part.refineContexts = w.rcx;
        w.gcx = w.rcx = nullptr;
    }
    seg->part.symbolDict = part;
    return JBT_OK;
}

// Frees what the part holds, but not the segment record itself, which is left to the caller.
void jb2FreeSymbolDict(Jb2SegmentInfo* seg, JbtState* st) {
    Jb2SymbolDictPart& d = seg->part.symbolDict;
    free_symbols(d.exported, d.numExported, st);
    st->free(d.genericContexts);
    st->free(d.refineContexts);
    if (JbtAdtList* c = d.companions) {
        for (JbtAdtListNode* n = c->head; n; n = n->next) {
            auto* other = static_cast<Jb2SegmentInfo*>(n->data);
            // The list may contain this very segment, which is already being freed here. The other
            // entries are released together with their records.
            if (other == seg) continue;
            jb2FreeSegmentInfo(other, st);
            st->free(other);
        }
        JbtAdt_liFree(c);
    }
    // Leaves null pointers and zero counts, so a second call finds nothing to free.
    d = Jb2SymbolDictPart{};
}
