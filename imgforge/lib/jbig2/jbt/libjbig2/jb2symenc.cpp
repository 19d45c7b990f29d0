// Symbol dictionary segments (T.88 7.4.2, decoded by 6.5): symbols sorted into height
// classes, coded directly (no refinement or aggregation) with Huffman tables and MMR or
// raw collective bitmaps, or arithmetically with the generic template; every symbol is a
// new, exported one.
#include <algorithm>
#include <cstring>
#include <vector>

#include "../../../../core/byteorder.h"
#include "../jbt_internal.h"
#include "jbt_blat.h"
#include "../libencode/mmr.h"
#include "jb2segenc.h"

using namespace imgforge::jbt;

namespace {

// Height class walk of T.88 6.5.5 over sorted symbols: calls class_start(dh), width(dw)
// and class_end(first, count) in coding order.
template <class Start, class Width, class End>
JbtResult walk_classes(jb2EncSymbol* const* sorted, int32_t count, Start&& class_start,
                       Width&& width, End&& class_end) {
    // A first of -1 means no class is open, and height starts at 0, so the first difference is the
    // full height. Sorted symbols of 5x8, 7x8 and 4x10 (width x height) give class_start(8),
    // width(5), width(2), class_end(0, 2), class_start(2), width(4), class_end(2, 1).
    int32_t height = 0, prev_width = 0, first = -1;
    JbtResult r = JBT_OK;
    for (int32_t i = 0; i < count && r == JBT_OK; ++i) {
        const jb2EncSymbol* s = sorted[i];
        if (first < 0 || s->height != height) {
            // The open class closes before the next one starts, and class_start runs only if that
            // succeeded, so an error from class_end is not overwritten.
            if (first >= 0) r = class_end(first, i - first);
            if (r == JBT_OK) r = class_start(s->height - height);
            height = s->height;
            first = i;
            // Widths are coded as differences within a class only; the first one in each class
            // counts from 0.
            prev_width = 0;
        }
        if (r == JBT_OK) r = width(s->width - prev_width, i);
        prev_width = s->width;
    }
    // No later symbol closes the last class, so it is closed here. With count 0 no callback runs
    // at all.
    if (r == JBT_OK && first >= 0) r = class_end(first, count - first);
    return r;
}

// Owns the integer coders of one dictionary, so that an early return, even with only some of them
// created, releases what exists.
struct Coders {
    JbtState* st;
    jb2IntCoder* dw = nullptr;
    jb2IntCoder* dh = nullptr;
    jb2IntCoder* bmsize = nullptr;
    jb2IntCoder* ex = nullptr;
    ~Coders() {
        jb2_freeIntCoder(dw);
        jb2_freeIntCoder(dh);
        jb2_freeIntCoder(bmsize);
        jb2_freeIntCoder(ex);
    }
};

}  // namespace

// Picks the cheapest allowed tables for DW and DH by counting the values in a dry run of the walk
// that later codes them. A custom flag set to 1 passes ownership of that table to the caller;
// standard tables are shared and must not be freed, which is why const is merely cast away. BMSIZE
// always gets standard table 1.
JbtResult jb2_chooseSymbolDictTables(const jb2EncOptions* o, jb2EncSymbol* const* sorted,
                                     int32_t count, jb2HuffTable** widthTable,
                                     uint8_t* widthCustom, jb2HuffTable** heightTable,
                                     uint8_t* heightCustom, jb2HuffTable** sizeTable,
                                     uint8_t* sizeCustom, JbtState* st) {
    *sizeTable = const_cast<jb2HuffTable*>(jb2_standardHuffTable(1));
    *sizeCustom = 0;
    *widthCustom = *heightCustom = 0;
    // Both choices here are those that jb2_encodeSymbolDict writes as selector 0.
    if (o->sdStandardOnly) {
        *widthTable = const_cast<jb2HuffTable*>(jb2_standardHuffTable(2));
        *heightTable = const_cast<jb2HuffTable*>(jb2_standardHuffTable(4));
        return JBT_OK;
    }
    // The order matters: entries 0-1 are the width candidates and 2-3 the height candidates, and
    // w, h, standard and custom below are all split at index 2.
    const jb2HuffTable* cands[4] = {jb2_standardHuffTable(2), jb2_standardHuffTable(3),
                                    jb2_standardHuffTable(4), jb2_standardHuffTable(5)};
    jb2TableStats stats[4];
    JbtResult r = jb2_newTableStats(cands, 4, st, stats);
    if (r != JBT_OK) return r;
    jb2TableStats* w = stats;
    jb2TableStats* h = stats + 2;
    // sorted must already be in final coding order here. Another order would give other
    // differences, and costs and custom tables would then be based on values that are never coded.
    r = walk_classes(
        sorted, count,
        [&](int32_t dh) {
            for (int i = 0; i < 2; ++i) jb2_countStat(&h[i], dh, 0);
            return JBT_OK;
        },
        [&](int32_t dw, int32_t) {
            for (int i = 0; i < 2; ++i) jb2_countStat(&w[i], dw, 0);
            return JBT_OK;
        },
        [&](int32_t, int32_t) {
            // Each class ends its widths with an OOB, which is counted for the width tables only;
            // DH has no OOB.
            for (int i = 0; i < 2; ++i) jb2_countStat(&w[i], 0, 1);
            return JBT_OK;
        });
    int64_t standard[4], custom[4];
    for (int i = 0; i < 4 && r == JBT_OK; ++i)
        r = jb2_tableCosts(stats[i].table, stats[i].counts, stats[i].lengths, &standard[i],
                           &custom[i], st);
    if (r == JBT_OK)
        r = jb2_chooseTable(w, standard, custom, widthCustom, widthTable, 2, o->sdCustomTables, st);
    if (r == JBT_OK)
        r = jb2_chooseTable(h, standard + 2, custom + 2, heightCustom, heightTable, 2,
                            o->sdCustomTables, st);
    // A failure after a custom width table was made frees that table here. Clearing the flag keeps
    // the caller's guard from freeing it a second time.
    if (r != JBT_OK && *widthCustom) {
        jb2_freeHuffTable(*widthTable, st);
        *widthCustom = 0;
    }
    jb2_freeTableStats(stats, 4, st);
    return r;
}

// Joins the symbols of one height class side by side, codes the result in memory, and only then
// writes BMSIZE and the bytes, because the size comes before the data in the stream. sizeCoder
// must write through the same bits, and bits must lie over sink.
JbtResult jb2_writeCollectiveBitmap(Jb2DataSink* sink, Jb2BitFile* bits, jb2IntCoder* sizeCoder,
                                    jb2EncSymbol* const* symbols, int32_t count) {
    JbtState* st = sink->state;
    if (count < 1) return report(st, JBT_ERR_ASSERT);
    const int32_t height = symbols[0]->height;
    int64_t total = 0;
    for (int32_t i = 0; i < count; ++i) {
        // The copy below reads height rows from each symbol, so a shorter one would be read past
        // its end.
        if (symbols[i]->height != height) return report(st, JBT_ERR_ASSERT);
        total += symbols[i]->width;
    }
    // Checked in 64 bits before any size is used: the joined width still fits int32_t after
    // rounding up, and the bitmap holds at most 2^28 words (1 GiB).
    if (total > INT32_MAX - 32 || int64_t(height) * ((total + 31) / 32) > (int64_t(1) << 28))
        return report(st, JBT_ERR_ASSERT);
    const intptr_t words = intptr_t((total + 31) / 32);
    // Zeroed, so the bits between the last symbol and the end of the row are 0.
    auto bitmap = state_calloc<uint32_t>(st, std::size_t(words) * std::size_t(height) + 1, 4);
    const intptr_t row_bytes = intptr_t((total + 7) / 8);
    const intptr_t raw_size = row_bytes * height;
    // A first guess of one and a half times the raw size. A class 100 pixels wide and 20 high has
    // 13-byte rows, so raw_size is 260 and room 260 + 130 + 64 = 454.
    intptr_t room = raw_size + raw_size / 2 + 64;
    auto out = state_malloc<uint8_t>(st, std::size_t(room));
    if (!bitmap || !out) return report(st, JBT_ERR_NO_MEMORY);
    int64_t x0 = 0;
    for (int32_t i = 0; i < count; ++i) {
        const jb2EncSymbol* s = symbols[i];
        JbtBlat_copyBits(bitmap.get(), int32_t(words), s->bitmap, s->stride, 0, s->width, height,
                         int32_t(x0), 0);
        x0 += s->width;
    }
    // MMR even where the raw rows would be smaller: poppler misreads a collective bitmap
    // stored raw (BMSIZE 0), and pages must look the same in every reader. The raw rows
    // remain only for a bitmap the MMR coder refuses.
    intptr_t length = room;
    JbtResult r = JbtMMR_encodePage(bitmap.get(), int32_t(total), height, words, out.get(),
                                    &length, 0, st);
    // The retry buffer has two bytes for each pixel, with two pixels to spare per row: for 100 x
    // 20 that is 2 * 102 * 20 + 64 = 4144 bytes. If this would pass INT32_MAX there is no retry
    // and the raw rows are used.
    if (r == JBT_ERR_BUFFER_OVERFLOW && 2 * (int64_t(total) + 2) * height + 64 <= INT32_MAX) {
        // Noise: a pixel's codes never take more than 16 bits.
        room = 2 * (intptr_t(total) + 2) * height + 64;
        out = state_malloc<uint8_t>(st, std::size_t(room));
        if (!out) return report(st, JBT_ERR_NO_MEMORY);
        length = room;
        r = JbtMMR_encodePage(bitmap.get(), int32_t(total), height, words, out.get(), &length, 0, st);
    }
    uint32_t bmsize = 0;
    if (r == JBT_OK && length > 0) {
        bmsize = uint32_t(length);
    } else {
        // Reached after any MMR error, or an empty result, with bmsize still 0. The decoder then
        // works out the length from the class height and total width. Both sizes of out are larger
        // than raw_size, so the rows fit.
        for (int32_t y = 0; y < height; ++y) {
            const uint32_t* row = bitmap.get() + intptr_t(y) * words;
            // Words hold the leftmost pixel in their top bit, so bytes come out from the high end:
            // byte 5 is row[1] >> 16.
            for (intptr_t b = 0; b < row_bytes; ++b)
                out.get()[y * row_bytes + b] = uint8_t(row[b >> 2] >> (24 - 8 * (b & 3)));
        }
        length = raw_size;
    }
    // The cast loses nothing: raw_size is at most 2^30, so the first buffer is below 2^31, and the
    // retry was limited to INT32_MAX.
    r = jb2_encodeInt(sizeCoder, int32_t(bmsize), 0);
    if (r != JBT_OK) return r;
    // The bitmap bypasses the bit writer and goes straight to the sink, so the pending code bits
    // must be out first, padded to a byte.
    r = jb2BitFileSync(bits);
    if (r != JBT_OK) return r;
    intptr_t written = 0;
    r = jb2_sinkWrite(sink, out.get(), length, &written);
    // A short write is an error even when the sink reports success.
    if (r != JBT_OK || written != length) return report(st, JBT_ERR_WRITE);
    // The bit writer starts afresh behind the bytes just written, ready for the next class.
    jb2BitFileReset(bits);
    return JBT_OK;
}

// Checks and sorts the symbols, emits any custom tables as segments of their own, then writes this
// segment's header, flags, counts and coded classes. order may rearrange the sorted pointers, and
// writeBack returns the coding order to the caller's array.
JbtResult jb2_encodeSymbolDict(jb2EncState* enc, Jb2SegmentInfo* seg,
                               Jb2SegmentInfo* const* referred, jb2SymbolOrderFn order,
                               void* orderData, uint8_t writeBack) {
    if (!enc) return JBT_ERR_NULL_POINTER;
    JbtState* st = enc->state;
    if (!seg) return report(st, JBT_ERR_NULL_POINTER);
    if (seg->type != 0) return report(st, JBT_ERR_ASSERT);
    const jb2EncOptions& o = enc->options;
    const int32_t count = seg->part.symDictEnc.count;
    jb2EncSymbol* symbols = seg->part.symDictEnc.symbols;
    if (count < 0 || (count > 0 && !symbols)) return report(st, JBT_ERR_ASSERT);
    // Checked before anything is written; the coding below relies on nonempty symbols with pixels.
    for (int32_t i = 0; i < count; ++i)
        if (symbols[i].width < 1 || symbols[i].height < 1 || !symbols[i].bitmap)
            return report(st, JBT_ERR_ASSERT);
    // Input symbols: the dictionaries referred to before any tables segment is added.
    const int32_t input_refs = seg->referredCount;
    // Becomes the first export run at the end. It must be summed now, because
    // jb2_addReferredSegments below extends the segment's references while the referred array
    // covers only the first input_refs.
    int64_t input_count = 0;
    if (input_refs > 0 && !referred) return report(st, JBT_ERR_ASSERT);
    for (int32_t i = 0; i < input_refs; ++i)
        if (referred[i]->type == 0) input_count += referred[i]->part.symDictEnc.count;

    // By height, then width; equal sizes keep their order.
    std::vector<jb2EncSymbol*> sorted(static_cast<std::size_t>(count));
    if (!jb2_orderByFields<2>(
            uint32_t(count),
            [symbols](uint32_t i, int f) { return f == 0 ? symbols[i].height : symbols[i].width; },
            [&sorted, symbols](uint32_t rank, uint32_t i) { sorted[rank] = &symbols[i]; })) {
        // The fallback refills the array from the start and gives the same order by comparison
        // sorting.
        for (int32_t i = 0; i < count; ++i) sorted[std::size_t(i)] = &symbols[i];
        std::stable_sort(sorted.begin(), sorted.end(), [](const jb2EncSymbol* a, const jb2EncSymbol* b) {
            return a->height != b->height ? a->height < b->height : a->width < b->width;
        });
    }
    // A callback should keep equal heights together, since walk_classes opens a new class at every
    // change of height, and a falling height yields a negative DH.
    JbtResult r = order ? order(sorted.data(), count, orderData) : JBT_OK;
    if (r != JBT_OK) return r;
    // The symbols in coding order, copied together: every pass below reads them in turn,
    // where the caller's records lie apart (the copy's loads wait on no other).
    std::vector<jb2EncSymbol> ordered(static_cast<std::size_t>(count));
    for (int32_t i = 0; i < count; ++i) ordered[std::size_t(i)] = *sorted[std::size_t(i)];
    // From here on sorted points into ordered, which must therefore not be resized.
    for (int32_t i = 0; i < count; ++i) sorted[std::size_t(i)] = &ordered[std::size_t(i)];

    const bool huff = !o.arithSymbols;
    // The symbol dictionary flags have no bit for typical prediction, so a decoder could not be
    // told of it.
    if (!huff && o.tpgdon) return report_text(st, JBT_ERR_FORMAT, "symdict can't have TPD on", JBT_ERR_FORMAT);
    jb2HuffTable* dw_table = nullptr;
    jb2HuffTable* dh_table = nullptr;
    jb2HuffTable* size_table = nullptr;
    uint8_t dw_custom = 0, dh_custom = 0, size_custom = 0;
    // Holds the addresses of the table variables because these are filled in later. It is declared
    // before the coders, so it is destroyed after them and the tables outlive their users.
    struct CustomTables {
        JbtState* st;
        jb2HuffTable** dw;
        uint8_t* dw_custom;
        jb2HuffTable** dh;
        uint8_t* dh_custom;
        ~CustomTables() {
            if (*dw_custom) jb2_freeHuffTable(*dw, st);
            if (*dh_custom) jb2_freeHuffTable(*dh, st);
        }
    } customs{st, &dw_table, &dw_custom, &dh_table, &dh_custom};
    if (huff) {
        r = jb2_chooseSymbolDictTables(&o, sorted.data(), count, &dw_table, &dw_custom, &dh_table,
                                       &dh_custom, &size_table, &size_custom, st);
        if (r != JBT_OK) return r;
        // Heights come first because a decoder hands out the referred tables in the order of the
        // fields: DH, then DW. These segments must also be complete before this one begins.
        for (int k = 0; k < 2; ++k) {
            jb2HuffTable* t = k == 0 ? dh_table : dw_table;
            if (!(k == 0 ? dh_custom : dw_custom)) continue;
            Jb2SegmentInfo tables{};
            tables.pageAssociation = seg->pageAssociation;
            tables.part.tables.table = t;
            r = jb2_encodeTableSegment(enc, &tables);
            if (r != JBT_OK) return r;
            Jb2SegmentInfo* one = &tables;
            r = jb2_addReferredSegments(enc, seg, &one, 1);
            if (r != JBT_OK) return r;
        }
    }

    seg->retain = 1;
    seg->deferredNonRetain = 0;
    r = jb2_beginSegment(enc, seg);
    if (r != JBT_OK) return r;
    Jb2GenericTemplate tmpl{};
    tmpl.gbTemplate = uint8_t(o.genericTemplate);
    for (int i = 0; i < 4; ++i) {
        tmpl.atX[i] = o.atX[i];
        tmpl.atY[i] = o.atY[i];
    }
    uint8_t head[2];
    if (huff) {
        // Selector 0 is table 4 for heights and 2 for widths, 1 is table 5 or 3, and 3 is custom.
        // Custom heights with table 3 widths give 1 | 3 << 2 | 1 << 4 = 0x1D.
        const int dh_sel = dh_custom ? 3 : dh_table == jb2_standardHuffTable(5) ? 1 : 0;
        const int dw_sel = dw_custom ? 3 : dw_table == jb2_standardHuffTable(3) ? 1 : 0;
        imgforge::store_be16(head, uint16_t(1 | dh_sel << 2 | dw_sel << 4));
    } else {
        if (tmpl.gbTemplate > 3) return report(st, JBT_ERR_ASSERT);
        // Bit 0 stays clear for arithmetic coding; template 2 gives 0x0800.
        imgforge::store_be16(head, uint16_t(tmpl.gbTemplate << 10));
    }
    r = jb2_putBytes(enc, head, 2);
    if (r == JBT_OK && !huff) r = jb2_writeAtPixels(enc, enc->dataSink, &tmpl);
    uint8_t counts[8];
    // The exported count comes first, then the new count; they are equal because every new symbol
    // is exported.
    imgforge::store_be32(counts, uint32_t(count));
    imgforge::store_be32(counts + 4, uint32_t(count));
    if (r == JBT_OK) r = jb2_putBytes(enc, counts, 8);
    if (r != JBT_OK) return r;

    Coders c{st};
    Jb2BitFile* bits = nullptr;
    JbtMQEncoder mq;
    state_ptr<JbtMQContext> gb_cx{nullptr, StateFree{st}};
    JbtMQContext int_cx[3][JB2_INT_CONTEXTS];
    if (huff) {
        r = jb2BitFileOpenWriter(enc->dataSink, &bits);
        if (r == JBT_OK) r = jb2_newHuffIntCoder(size_table, bits, st, &c.bmsize);
        if (r == JBT_OK) r = jb2_newHuffIntCoder(dw_table, bits, st, &c.dw);
        if (r == JBT_OK) r = jb2_newHuffIntCoder(dh_table, bits, st, &c.dh);
        if (r == JBT_OK) r = jb2_newHuffIntCoder(jb2_standardHuffTable(1), bits, st, &c.ex);
    } else {
        jb2_sinkStartMQ(enc->dataSink, &mq);
        // One set of contexts serves all symbols, so statistics learned from one bitmap carry over
        // to the next.
        gb_cx = state_calloc<JbtMQContext>(st, std::size_t(jb2GenericContextCount(tmpl.gbTemplate)), 1);
        if (!gb_cx) r = report(st, JBT_ERR_NO_MEMORY);
        if (r == JBT_OK) r = jb2_newIntCoder(0, nullptr, nullptr, &mq, int_cx[0], st, &c.dw);
        if (r == JBT_OK) r = jb2_newIntCoder(0, nullptr, nullptr, &mq, int_cx[1], st, &c.dh);
        if (r == JBT_OK) r = jb2_newIntCoder(0, nullptr, nullptr, &mq, int_cx[2], st, &c.ex);
    }
    if (r == JBT_OK)
        r = walk_classes(
            sorted.data(), count, [&](int32_t dh) { return jb2_encodeInt(c.dh, dh, 0); },
            [&](int32_t dw, int32_t i) {
                // An arithmetic bitmap follows its width at once; with Huffman coding only the
                // widths are written here and the pixels wait for the end of the class.
                JbtResult e = jb2_encodeInt(c.dw, dw, 0);
                if (e == JBT_OK && !huff) {
                    // The symbols' bitmaps lie apart in memory: the one after next is
                    // fetched while this one is coded.
                    if (i + 2 < count) {
                        const jb2EncSymbol* ahead = sorted[std::size_t(i + 2)];
                        __builtin_prefetch(ahead->bitmap);
                        if (int64_t(ahead->height) * ahead->stride > 16) __builtin_prefetch(ahead->bitmap + 16);
                    }
                    const jb2EncSymbol* s = sorted[std::size_t(i)];
                    e = jb2_encodeBitmap(s->bitmap, s->width, s->height, s->stride, &tmpl,
                                         gb_cx.get(), enc, &mq);
                }
                return e;
            },
            [&](int32_t first, int32_t n) {
                // The OOB tells the decoder that the class has no more widths.
                JbtResult e = jb2_encodeInt(c.dw, 0, 1);
                if (e == JBT_OK && huff)
                    e = jb2_writeCollectiveBitmap(enc->dataSink, bits, c.bmsize,
                                                  sorted.data() + first, n);
                return e;
            });
    // Export flags: the input symbols are not exported, the new ones all are.
    if (r == JBT_OK) r = jb2_encodeInt(c.ex, int32_t(input_count), 0);
    // Run lengths alternate, starting with symbols not exported: 30 input and 12 new symbols are
    // written as 30, 12. Without input symbols the first run is still written, as 0.
    if (r == JBT_OK) r = jb2_encodeInt(c.ex, count, 0);
    if (huff) {
        // The writer is closed even after an error, and the earlier error is the one returned.
        const JbtResult e = bits ? jb2BitFileCloseWriter(bits) : JBT_OK;
        if (r == JBT_OK) r = e;
    } else if (r == JBT_OK) {
        r = jb2_sinkFinishMQ(enc->dataSink, &mq);
    }
    if (r != JBT_OK) return r;
    // The caller's records change only once all data is written, and then index i is the i-th new
    // symbol of the dictionary.
    if (writeBack && count > 0)
        std::memcpy(symbols, ordered.data(), sizeof(jb2EncSymbol) * std::size_t(count));
    jb2_endSegment(enc, seg);
    return JBT_OK;
}
