// Text regions (T.88 6.4, 7.4.3) and what the symbol decoders share: the integer decoders
// of T.88 A.2 and B.4, the collection of referred symbols and tables, and the text region
// decoding procedure that also builds the aggregate symbols of symbol dictionaries.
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

// A coordinate or size sum that stays within the bitmap cap either way.
bool in_range(int64_t v) { return v >= -JB2_MAX_BITMAP_PIXELS && v <= JB2_MAX_BITMAP_PIXELS; }

// A width of 0 yields 0 without touching the reader, as needed when one symbol leaves nothing to
// choose.
JbtResult read_bits(Jb2BitFile* bits, int n, uint32_t* v) {
    *v = 0;
    return n == 0 ? JBT_OK : jb2BitFileReadBits(bits, n, v);
}

}  // namespace

// ---- Integer decoders ----

void jb2IntDecoderArith(Jb2IntDecoder* d, JbtMQDecoder* mq, JbtState* st) {
    // Each decoder learns its own statistics and starts from cleared contexts. The null table is
    // what makes jb2DecodeInt take the arithmetic path.
    std::memset(d->contexts, 0, sizeof d->contexts);
    d->table = nullptr;
    d->mq = mq;
    d->bits = nullptr;
    d->state = st;
}

// Keeps the address of the reader pointer, not the reader, so *bits is looked up at each decode
// and must stay valid as long as the decoder.
void jb2IntDecoderHuff(Jb2IntDecoder* d, const jb2HuffTable* table, Jb2BitFile** bits,
                       JbtState* st) {
    d->table = table;
    d->mq = nullptr;
    d->bits = bits;
    d->state = st;
}

// Decodes one integer, through the Huffman table if there is one, else arithmetically. OOB is no
// error: the result is JBT_OK with *oob set, and the arithmetic path then leaves *value alone, so
// callers must test oob first.
JbtResult jb2DecodeInt(Jb2IntDecoder* d, int32_t* value, int* oob) {
    *oob = 0;
    if (d->table) return jb2_huffDecodeValue(d->table, *d->bits, value, oob);
    // T.88 A.2: PREV keeps its last 8 bits once past 256.
    uint32_t prev = 1;
    auto bit = [&]() {
        const int b = JbtMQ_decode(d->mq, &d->contexts[prev]);
        // PREV is the path of bits so far behind a leading 1 and stays below 512. From 300, a 1
        // bit gives 601; the low nine bits are 89, and setting bit 8 again gives 345.
        prev = prev < 256 ? (prev << 1 | uint32_t(b)) : (((prev << 1 | uint32_t(b)) & 511) | 256);
        return b;
    };
    auto bits = [&](int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = v << 1 | uint64_t(bit());
        return v;
    };
    // After the sign, each further 1 bit moves to a wider range: 0-3, 4-19, 20-83, 84-339,
    // 340-4435, and 4436 up. The value -6 is sign 1, prefix 1 0, then 0010, which is 2 + 4
    // negated.
    const int sign = bit();
    int64_t v;
    if (!bit())
        v = int64_t(bits(2));
    else if (!bit())
        v = int64_t(bits(4)) + 4;
    else if (!bit())
        v = int64_t(bits(6)) + 20;
    else if (!bit())
        v = int64_t(bits(8)) + 84;
    else if (!bit())
        v = int64_t(bits(12)) + 340;
    else
        v = int64_t(bits(32)) + 4436;
    if (sign) {
        // Minus zero would be a second code for 0, so it stands for OOB instead.
        if (v == 0) {
            *oob = 1;
            return JBT_OK;
        }
        v = -v;
    }
    // The last range reaches 2^32 - 1 + 4436, hence the 64-bit sum and this check before
    // narrowing.
    if (v < INT32_MIN || v > INT32_MAX) return fail(d->state, "integer outside 32 bits");
    *value = int32_t(v);
    return JBT_OK;
}

// For fields where an OOB has no meaning and so counts as damage.
JbtResult jb2DecodeIntNoOOB(Jb2IntDecoder* d, int32_t* value) {
    int oob = 0;
    const JbtResult r = jb2DecodeInt(d, value, &oob);
    if (r != JBT_OK) return r;
    return oob ? fail(d->state, "bad OOB") : JBT_OK;
}

// The smallest b with 2^b >= n: 5 gives 3, 8 gives 3, and both 0 and 1 give 0. Stopping at 63
// keeps the shift defined.
int32_t jb2CeilLog2(uint64_t n) {
    int32_t b = 0;
    while (b < 63 && (uint64_t(1) << b) < n) ++b;
    return b;
}

// Allocates a zeroed bitmap and fills the record, which stays untouched on failure. The caller
// owns sym->data and frees it through the state.
JbtResult jb2NewSymbolBitmap(JbtState* st, int64_t width, int64_t height, Jb2Symbol* sym) {
    const JbtResult r = jb2CheckBitmapSize(st, width, height, true);
    if (r != JBT_OK) return r;
    // At least one word and one row are allocated, so an empty symbol still has non-null data;
    // decode_symbol treats null data as a bad ID.
    const intptr_t stride = std::max<intptr_t>((intptr_t(width) + 31) / 32, 1);
    auto* data = static_cast<uint32_t*>(
        st->calloc(size_t(stride) * size_t(std::max<int64_t>(height, 1)), 4));
    if (!data) return report(st, JBT_ERR_NO_MEMORY);
    sym->width = int32_t(width);
    sym->height = int32_t(height);
    sym->stride = stride;
    sym->data = data;
    return JBT_OK;
}

// A placement owns its refined bitmap but only borrows symbol. Entries never filled must have a
// null refined, which a zeroed array provides.
void jb2FreePlacements(Jb2Placement* placements, int64_t n, JbtState* st) {
    if (!placements) return;
    for (int64_t i = 0; i < n; ++i)
        if (Jb2Symbol* r = placements[i].refined) {
            st->free(r->data);
            st->free(r);
        }
    st->free(placements);
}

// Lists the exported symbols of the referred dictionaries in reference order, so the index in the
// list is the symbol ID. The caller frees the array, but its entries point into the dictionaries,
// which must outlive it. No symbols at all is a success with a null array.
JbtResult jb2CollectSymbols(JbtState* st, const Jb2SegmentInfo* seg, Jb2SegmentInfo** referred,
                            Jb2Symbol*** out, uint32_t* count) {
    *out = nullptr;
    *count = 0;
    // A 64-bit sum, so many large dictionaries cannot wrap it before the limit is checked. This
    // pass also refuses references other than dictionaries (0) and tables (53).
    uint64_t n = 0;
    for (int32_t i = 0; i < seg->referredCount; ++i) {
        const Jb2SegmentInfo* r = referred[i];
        if (r->type == 0)
            n += r->part.symbolDict.numExported;
        else if (r->type != 53)
            return fail(st, "bad referenced segment type");
    }
    if (n == 0) return JBT_OK;
    if (n > uint64_t(INT32_MAX) / sizeof(void*)) return fail(st, "too many symbols");
    auto syms = state_malloc<Jb2Symbol*>(st, size_t(n) * sizeof(Jb2Symbol*));
    if (!syms) return report(st, JBT_ERR_NO_MEMORY);
    uint64_t k = 0;
    for (int32_t i = 0; i < seg->referredCount; ++i) {
        const Jb2SegmentInfo* r = referred[i];
        if (r->type != 0) continue;
        for (uint32_t j = 0; j < r->part.symbolDict.numExported; ++j)
            syms.get()[k++] = &r->part.symbolDict.exported[j];
    }
    *out = syms.release();
    *count = uint32_t(n);
    return JBT_OK;
}

// Takes the referred tables in order and demands exactly count of them. The test comes before the
// store, so with count 2 a third tables segment fails without writing past the array.
JbtResult jb2CollectTables(JbtState* st, const Jb2SegmentInfo* seg, Jb2SegmentInfo** referred,
                           int count, const jb2HuffTable** tables) {
    int k = 0;
    for (int32_t i = 0; i < seg->referredCount; ++i) {
        if (referred[i]->type != 53) continue;
        if (k == count) return report(st, JBT_ERR_BAD_PARAMETER);
        tables[k++] = referred[i]->part.tables.table;
    }
    return k == count ? JBT_OK : report(st, JBT_ERR_BAD_PARAMETER);
}

// Called before decoding, so a table that could produce an OOB where none is allowed, or lacks a
// needed one, is refused up front.
JbtResult jb2CheckOOB(JbtState* st, const jb2HuffTable* table, bool wanted) {
    return (table->hasOOB != 0) == wanted ? JBT_OK : fail(st, "wrong OOB capabilities");
}

// ---- The text region decoding procedure (T.88 6.4.5) ----

namespace {

// Gets the next instance's symbol, either from an ID coder, whose values are the symbol pointers
// themselves, or from a plain index of codeLen bits.
JbtResult decode_symbol(Jb2DecodeContext* ctx, const Jb2TextParams* p, Jb2Symbol** out) {
    JbtState* st = ctx->state;
    const Jb2SymIdSource* ids = p->ids;
    *out = nullptr;
    if (ids->coder) {
        void* v = nullptr;
        const JbtResult r = jb2_decodeSymId(ids->coder, &v);
        if (r != JBT_OK) return r;
        *out = static_cast<Jb2Symbol*>(v);
    } else {
        uint32_t id = 0;
        const JbtResult r = read_bits(*p->bits, ids->codeLen, &id);
        if (r != JBT_OK) return r;
        // An index past the list leaves *out null, which the shared check below turns into an
        // error.
        if (id < ids->numSyms) *out = ids->symbols[id];
    }
    if (!*out) return fail(st, "Could not get symbol from symDecode");
    // Later steps read the pixels without asking, so a record that has none stops here.
    if (!(*out)->data) return fail(st, "bad symbol ID");
    return JBT_OK;
}

// Refined pixels of arithmetic instances. Every pixel is one decision and the MQ coder takes
// at most 2^15 decisions from a bit, so the region's bytes bound what a valid stream codes;
// and a coder past its data reads fill bytes for ever, where a valid stream needs only its
// last few bytes' worth. Bitmaps beyond either are damage (and minutes of work).
struct RefineBudget {
    int64_t coded = 0;
    // Set once per region from the bytes left, and shared by all its instances.
    int64_t cap = 0;
    int64_t past_data = 0;
};

// Decodes the refinement of sym for one instance into a new bitmap record.
JbtResult refine_instance(Jb2DecodeContext* ctx, const Jb2TextParams* p, const Jb2Symbol* sym,
                          RefineBudget* budget, Jb2Symbol** out) {
    JbtState* st = ctx->state;
    int32_t rdw = 0, rdh = 0, rdx = 0, rdy = 0, rsize = 0;
    JbtResult r;
    // The stream fixes this order, and each || goes on only while r is JBT_OK, so the first
    // failure is returned as it is.
    if ((r = jb2DecodeIntNoOOB(p->rdw, &rdw)) || (r = jb2DecodeIntNoOOB(p->rdh, &rdh)) ||
        (r = jb2DecodeIntNoOOB(p->rdx, &rdx)) || (r = jb2DecodeIntNoOOB(p->rdy, &rdy)))
        return r;
    // RSIZE exists only in Huffman regions, where each refinement is a separate arithmetic-coded
    // run of bytes.
    if (p->sbHuff && (r = jb2DecodeIntNoOOB(p->rsize, &rsize)) != JBT_OK) return r;
    const int64_t w = int64_t(sym->width) + rdw, h = int64_t(sym->height) + rdh;
    if (w < 0 || h < 0) return fail(st, "bad refinement size");
    // floor(RDW / 2): an arithmetic shift.
    const int64_t dx = (int64_t(rdw) >> 1) + rdx, dy = (int64_t(rdh) >> 1) + rdy;
    // The offsets are narrowed to int32_t when passed on. RDW -3 with RDX 1 gives -2 + 1 = -1,
    // where a division would give 0.
    if (!in_range(dx) || !in_range(dy)) return fail(st, "bad refinement offset");
    if (!p->sbHuff) {
        // jb2NewSymbolBitmap repeats this check, but it has to come before w * h is added to the
        // budget.
        if ((r = jb2CheckBitmapSize(st, w, h, true)) != JBT_OK) return r;
        if ((budget->coded += w * h) > budget->cap)
            return fail(st, "refinement bitmaps larger than their data can code");
        // past_data grows only once the coder has left its data, because && skips the sum before
        // that. All instances together may then decode 2^22 (4194304) pixels.
        if (p->mq->status != JBT_MQ_DATA && (budget->past_data += w * h) > (int64_t(1) << 22))
            return fail(st, "text region runs past its data");
    }
    auto rec = state_calloc<Jb2Symbol>(st, 1, sizeof(Jb2Symbol));
    if (!rec) return report(st, JBT_ERR_NO_MEMORY);
    if ((r = jb2NewSymbolBitmap(st, w, h, rec.get())) != JBT_OK) return r;
    // Releasing rec frees only the record, so each failure from here on must free the pixels as
    // well.
    auto drop = [&](JbtResult code) {
        st->free(rec->data);
        return code;
    };
    if (p->sbHuff) {
        // The refinement data start at the next byte and take RSIZE bytes.
        if ((r = jb2BitFileSync(*p->bits)) != JBT_OK) return drop(r);
        Jb2DataSource* src = p->src;
        // Must come before the decoder is set up, which takes RSIZE as the length of its input.
        if (rsize < 0 || rsize > src->end - src->position)
            return drop(fail(st, "refinement data beyond the segment"));
        JbtMQDecoder mq;
        // The coder is new for each instance, but p->refineContexts is not cleared, so statistics
        // carry over between instances.
        JbtMQ_initDec(&mq, src->data + src->position, rsize, nullptr, nullptr, st);
        if (w && h)
            r = jb2RefineDecodeBuffer(rec->data, int32_t(w), int32_t(h), rec->stride, sym->data,
                                      sym->width, sym->height, sym->stride, int32_t(dx),
                                      int32_t(dy), p->refineTemplate, p->refineContexts, ctx, &mq);
        // Moves on by RSIZE whatever the decoder consumed, then resets the bit reader so that it
        // resumes behind the refinement data.
        src->position += rsize;
        jb2BitFileReset(*p->bits);
        if (r != JBT_OK) return drop(r);
    } else if (w && h) {
        // Arithmetic regions go on with the region's own coder, as refinement bits are interleaved
        // with the other values.
        r = jb2RefineDecodeBuffer(rec->data, int32_t(w), int32_t(h), rec->stride, sym->data,
                                  sym->width, sym->height, sym->stride, int32_t(dx), int32_t(dy),
                                  p->refineTemplate, p->refineContexts, ctx, p->mq);
        if (r != JBT_OK) return drop(r);
    }
    *out = rec.release();
    return JBT_OK;
}

}  // namespace

// Fills placements strip by strip; the array needs numInstances entries. On failure the refined
// bitmaps made so far are freed and their pointers cleared, and the array itself stays the
// caller's.
JbtResult jb2DecodeTextRegion(Jb2DecodeContext* ctx, const Jb2TextParams* p,
                              Jb2Placement* placements) {
    JbtState* st = ctx->state;
    // Counts the finished entries, which is also how far undo has to look.
    int64_t n = 0;
    auto undo = [&](JbtResult code) {
        for (int64_t i = 0; i < n; ++i)
            if (Jb2Symbol* rf = placements[i].refined) {
                st->free(rf->data);
                st->free(rf);
                placements[i].refined = nullptr;
            }
        return code;
    };
    const int64_t strips = int64_t(1) << p->logStrips;
    int32_t v = 0;
    JbtResult r = jb2DecodeIntNoOOB(p->dt, &v);
    if (r != JBT_OK) return r;
    // The first DT is negated and each strip adds its own. With four rows per strip, a first value
    // of 3 gives -12, and a DT of 5 then moves the strip to 8.
    int64_t stript = -int64_t(v) * strips;
    int64_t firsts = 0;
    RefineBudget budget;
    // Shifting by 18 is 8 bits per byte times 2^15 decisions per bit. With 100 bytes left the cap
    // is 116 * 262144 = 30408704 pixels.
    budget.cap = (p->src->end - p->src->position + 16) << 18;
    // One pass per strip. With no instances only the initial DT is read.
    while (n < p->numInstances) {
        if ((r = jb2DecodeIntNoOOB(p->dt, &v)) != JBT_OK) return undo(r);
        stript += int64_t(v) * strips;
        if (!in_range(stript)) return undo(fail(st, "strip position out of range"));
        int64_t curs = 0;
        // Only an OOB in DS ends a strip without error, so one is expected after the last instance
        // too.
        for (bool first = true;; first = false) {
            if (first) {
                if ((r = jb2DecodeIntNoOOB(p->fs, &v)) != JBT_OK) return undo(r);
                // FIRSTS adds up over the strips, while CURS restarts from it in each.
                firsts += v;
                curs = firsts;
            } else {
                int oob = 0;
                if ((r = jb2DecodeInt(p->ds, &v, &oob)) != JBT_OK) return undo(r);
                if (oob) break;
                // The outer condition covers the first instance of a strip; the later ones need
                // this check to stay within placements.
                if (n >= p->numInstances) return undo(fail(st, "too many symbol instances"));
                // CURS rests on the last column of the previous instance, not one past it. After a
                // symbol covering columns 20-29, a DS of 2 with offset 0 puts the next at 31,
                // leaving one blank column.
                curs += int64_t(v) + p->dsOffset;
            }
            // Bounding the sums on each round keeps the 64-bit additions of the next one from
            // overflowing.
            if (!in_range(curs) || !in_range(firsts))
                return undo(fail(st, "symbol position out of range"));
            int64_t curt = 0;
            // With one-row strips nothing is coded here and CURT stays 0. Otherwise Huffman
            // regions store it as logStrips plain bits and arithmetic ones use the IT decoder.
            if (p->logStrips) {
                if (p->sbHuff) {
                    uint32_t b = 0;
                    if ((r = read_bits(*p->bits, p->logStrips, &b)) != JBT_OK) return undo(r);
                    curt = b;
                } else {
                    if ((r = jb2DecodeIntNoOOB(p->it, &v)) != JBT_OK) return undo(r);
                    curt = v;
                }
            }
            const int64_t t = stript + curt;
            if (!in_range(t)) return undo(fail(st, "symbol position out of range"));
            Jb2Symbol* sym = nullptr;
            if ((r = decode_symbol(ctx, p, &sym)) != JBT_OK) return undo(r);
            int ri = 0;
            if (p->sbRefine) {
                // A Huffman region stores RI as a single plain bit; the arithmetic integer could
                // take other values, so it is checked.
                if (p->sbHuff) {
                    uint32_t b = 0;
                    if ((r = read_bits(*p->bits, 1, &b)) != JBT_OK) return undo(r);
                    ri = int(b);
                } else {
                    int oob = 0;
                    if ((r = jb2DecodeInt(p->ri, &v, &oob)) != JBT_OK) return undo(r);
                    if (oob || (v != 0 && v != 1)) return undo(fail(st, "bad RI value"));
                    ri = v;
                }
            }
            Jb2Symbol* refined = nullptr;
            if (ri && (r = refine_instance(ctx, p, sym, &budget, &refined)) != JBT_OK) return undo(r);
            placements[n].symbol = sym;
            placements[n].refined = refined;
            // Must come before the range checks below: if one fails, undo finds the refined bitmap
            // only when n already covers this entry.
            ++n;  // the refined bitmap is the array's from here on
            // The refined size, not the dictionary symbol's, sets the position and the advance.
            const Jb2Symbol* ib = refined ? refined : sym;
            const int64_t w = ib->width, h = ib->height;
            // T.88 6.4.5 3 c) x): the right (transposed: bottom) corners advance CURS
            // before placing, the others after.
            const bool right = p->refCorner == JB2_CORNER_TOPRIGHT ||
                               p->refCorner == JB2_CORNER_BOTTOMRIGHT;
            const bool bottom = p->refCorner == JB2_CORNER_BOTTOMLEFT ||
                                p->refCorner == JB2_CORNER_BOTTOMRIGHT;
            int64_t x, y;
            if (!p->transposed) {
                // Both branches put the left edge at the old CURS and move on by w - 1. For w 10
                // and CURS 20, a left corner takes x = 20 and then CURS 29; a right corner goes to
                // 29 first and takes 29 - 10 + 1 = 20.
                if (right) curs += w - 1;
                x = right ? curs - w + 1 : curs;
                y = bottom ? t - h + 1 : t;
                if (!right) curs += w - 1;
            } else {
                // Transposed, S runs down the page and T across it, so heights advance CURS and
                // the right corners shift x by the width.
                if (bottom) curs += h - 1;
                x = right ? t - w + 1 : t;
                y = bottom ? curs - h + 1 : curs;
                if (!bottom) curs += h - 1;
            }
            // Checked before x and y are narrowed for the placement; CURS is included because the
            // next DS is added to it.
            if (!in_range(x) || !in_range(y) || !in_range(curs))
                return undo(fail(st, "symbol position out of range"));
            placements[n - 1].x = int32_t(x);
            placements[n - 1].y = int32_t(y);
        }
    }
    return JBT_OK;
}

// ---- Text region segments (T.88 7.4.3) ----

namespace {

// Reads the symbol ID code lengths (T.88 7.4.3.1.7) and makes the Huffman symbol-ID
// decoder over them; the reader is aligned afterwards.
JbtResult huff_symbol_ids(JbtState* st, Jb2BitFile* bits, Jb2Symbol** syms, uint32_t n,
                          jb2SymIdCoder** out) {
    jb2HuffLine run_lines[35] = {};
    uint32_t len = 0;
    JbtResult r;
    for (int i = 0; i < 35; ++i) {
        if ((r = jb2BitFileReadBits(bits, 4, &len)) != JBT_OK) return r;
        // Line i stands for run code i with its 4-bit prefix length; the codes themselves are
        // assigned from these lengths below.
        run_lines[i] = jb2HuffLine{0, i, uint8_t(len), 0};
    }
    jb2HuffTable runs{};
    runs.lineCount = 35;
    runs.lines = run_lines;
    intptr_t values[35];
    for (int i = 0; i < 35; ++i) values[i] = i;
    // A bad parameter here can only come from the lengths just read, so it is reported as damaged
    // data; other errors pass through.
    if ((r = jb2_assignPrefixCodes(&runs, st)) != JBT_OK)
        return r == JBT_ERR_BAD_PARAMETER ? fail(st, "bad symbol ID run codes") : r;
    if ((r = jb2_buildDecodeIndex(&runs, values, st)) != JBT_OK) return r;
    std::vector<int32_t> lengths;
    lengths.reserve(n);
    // Every way out after the index is built goes through here, since the index is allocated while
    // the lines are on the stack.
    auto done = [&](JbtResult code) {
        jb2_freeDecodeIndex(&runs, st);
        return code;
    };
    while (lengths.size() < n) {
        intptr_t code = -1;
        if ((r = jb2_huffDecode(&runs, bits, &code)) != JBT_OK) return done(r);
        if (code < 0) return done(fail(st, "no run code matches"));
        uint32_t extra = 0;
        int32_t value = 0;
        size_t repeat = 1;
        // Codes 0-31 are a length themselves. 32 repeats the last length 3-6 times, 33 gives 3-10
        // zeros and 34 gives 11-138; 34 with extra bits of 5 makes 16 zeros.
        if (code < 32) {
            value = int32_t(code);
        } else if (code == 32) {
            // A repeat as the very first code has no length to copy.
            if (lengths.empty()) return done(fail(st, "run code repeats no length"));
            if ((r = jb2BitFileReadBits(bits, 2, &extra)) != JBT_OK) return done(r);
            value = lengths.back();
            repeat = 3 + extra;
        } else if (code == 33) {
            if ((r = jb2BitFileReadBits(bits, 3, &extra)) != JBT_OK) return done(r);
            repeat = 3 + extra;
        } else {
            if ((r = jb2BitFileReadBits(bits, 7, &extra)) != JBT_OK) return done(r);
            repeat = 11 + extra;
        }
        // Runs have to end exactly at n. Testing before the insert also keeps the list within its
        // reserved size.
        if (lengths.size() + repeat > n) return done(fail(st, "too many runcodes"));
        lengths.insert(lengths.end(), repeat, value);
    }
    done(JBT_OK);
    jb2BitFileAlign(bits);
    // Symbol i gets lengths[i], and the decoder returns the symbol pointer itself, which
    // decode_symbol casts back.
    r = jb2_newHuffSymIdDecoder(reinterpret_cast<void* const*>(syms), n, bits, lengths.data(), st,
                                out);
    return r == JBT_ERR_BAD_PARAMETER ? fail(st, "bad symbol ID code lengths") : r;
}

}  // namespace

// Parses the region header, picks the integer decoders, runs jb2DecodeTextRegion and stores the
// placements in the segment. seg->part.text is set only on success; jb2FreeTextRegion releases it.
JbtResult jb2ReadTextRegion(Jb2DecodeContext* ctx, Jb2DataSource* src, Jb2SegmentInfo* seg,
                            Jb2SegmentInfo** referred) {
    JbtState* st = ctx->state;
    JbtResult r = jb2ReadRegionInfo(ctx, src, &seg->region);
    if (r != JBT_OK) return r;
    uint8_t b[4];
    if ((r = jb2ReadExact(src, b, 2)) != JBT_OK) return r;
    const uint16_t flags = imgforge::load_be16(b);
    Jb2TextParams p{};
    p.sbHuff = flags & 1;
    p.sbRefine = (flags >> 1) & 1;
    p.logStrips = (flags >> 2) & 3;
    p.refCorner = (flags >> 4) & 3;
    p.transposed = (flags >> 6) & 1;
    const uint8_t combop = (flags >> 7) & 3;
    const uint8_t defpixel = (flags >> 9) & 1;
    int32_t dsoffset = (flags >> 10) & 31;
    // The offset is a signed 5-bit field: 30 means -2 and 16 means -16.
    if (dsoffset & 16) dsoffset -= 32;
    p.dsOffset = dsoffset;
    const int sbrtemplate = flags >> 15;
    if (sbrtemplate && !p.sbRefine) return fail(st, "bad template flag for non-refining symbol region");
    uint16_t hflags = 0;
    if (p.sbHuff) {
        if ((r = jb2ReadExact(src, b, 2)) != JBT_OK) return r;
        hflags = imgforge::load_be16(b);
    }
    Jb2RefineTemplate rt{};
    rt.grTemplate = uint8_t(sbrtemplate);
    // Only refinement template 0 has adaptive pixels, as signed byte pairs; with template 1 the
    // bytes are absent from the stream.
    if (p.sbRefine && sbrtemplate == 0) {
        if ((r = jb2ReadExact(src, b, 4)) != JBT_OK) return r;
        rt.grAtX[0] = int8_t(b[0]), rt.grAtY[0] = int8_t(b[1]);
        rt.grAtX[1] = int8_t(b[2]), rt.grAtY[1] = int8_t(b[3]);
    }
    if (p.sbRefine && (r = jb2CheckRefineTemplate(st, &rt)) != JBT_OK) return r;
    if ((r = jb2ReadExact(src, b, 4)) != JBT_OK) return r;
    const uint32_t numinst = imgforge::load_be32(b);

    Jb2Symbol** syms = nullptr;
    uint32_t nsyms = 0;
    if ((r = jb2CollectSymbols(st, seg, referred, &syms, &nsyms)) != JBT_OK) return r;
    // Frees the list on every return. The ID decoder works on these pointers, so it must be gone
    // by then.
    state_ptr<Jb2Symbol*> syms_owner(syms, StateFree{st});

    // Huffman tables: selector values per field; 3 (1 for RSIZE) takes the next custom one.
    const jb2HuffTable* tables[8] = {};
    if (p.sbHuff) {
        // One row per field in the order FS, DS, DT, RDW, RDH, RDX, RDY, one column per selector.
        // Flags of 0x19 select 1, 2 and 1 for the first three: standard tables 7, 10 and 12.
        static const int standard[7][3] = {{6, 7, 0},   {8, 9, 10},  {11, 12, 13}, {14, 15, 0},
                                           {14, 15, 0}, {14, 15, 0}, {14, 15, 0}};
        static const char* const bad[7] = {
            "bad SBHUFFFS table choice",  nullptr, nullptr, "bad SBHUFFRDW table choice",
            "bad SBHUFFRDH table choice", "bad SBHUFFRDX table choice",
            "bad SBHUFFRDY table choice"};
        int sel[8];
        int customs = 0;
        for (int i = 0; i < 7; ++i) {
            sel[i] = (hflags >> (2 * i)) & 3;
            // Selector 2 is valid only for DS and DT, the fields with a third standard table and
            // no message in bad.
            if (sel[i] == 2 && bad[i]) return fail(st, bad[i]);
            if (sel[i] == 3) ++customs;
        }
        // RSIZE has a one-bit selector, turned into 3 here so that the loops below treat it like
        // the others.
        sel[7] = (hflags >> 14) & 1 ? 3 : 0;
        if (sel[7] == 3) ++customs;
        if (hflags & 0x8000) return fail(st, "reserved bit in text region Huffman flags");
        const jb2HuffTable* custom[8] = {};
        if ((r = jb2CollectTables(st, seg, referred, customs, custom)) != JBT_OK) return r;
        int k = 0;
        // Custom tables go to the fields in field order, so k advances only where a selector is 3.
        for (int i = 0; i < 8; ++i)
            tables[i] = sel[i] == 3 ? custom[k++]
                                    : jb2_standardHuffTable(i == 7 ? 1 : standard[i][sel[i]]);
        for (int i = 0; i < 8; ++i) {
            // Without refinement the last five tables are never read, so they are not checked. Of
            // the rest only DS (index 1) needs an OOB, to end a strip.
            if (!p.sbRefine && i >= 3) break;
            if ((r = jb2CheckOOB(st, tables[i], i == 1)) != JBT_OK) return r;
        }
    }
    // Every Huffman instance takes at least one bit (its S code).
    const int64_t data_left = src->end - src->position;
    // Refuses an impossible count before memory is taken for it: 50 bytes left allow at most 400
    // Huffman instances.
    if (p.sbHuff ? int64_t(numinst) > data_left * 8 : int64_t(numinst) > JB2_MAX_ARITH_COUNT)
        return fail(st, "too many symbol instances");

    // Zeroed, so refined is null in entries not reached. Asking for at least one entry keeps a
    // null result meaning failure, even for an empty region.
    Jb2Placement* placements = static_cast<Jb2Placement*>(
        st->calloc(std::max<size_t>(numinst, 1), sizeof(Jb2Placement)));
    if (!placements) return report(st, JBT_ERR_NO_MEMORY);
    auto drop = [&](JbtResult code) {
        st->free(placements);  // the decoding freed its refined bitmaps itself
        return code;
    };
    JbtMQDecoder mq{};
    Jb2BitFile* bits = nullptr;
    Jb2SymIdSource ids{};
    ids.symbols = syms;
    ids.numSyms = nsyms;
    // The parameters below keep pointers into this vector, so it must not be resized. Huffman
    // regions use eight of its decoders and arithmetic ones nine.
    std::vector<Jb2IntDecoder> dec(10);
    state_ptr<JbtMQContext> refine_cx(nullptr, StateFree{st});
    if (p.sbRefine) {
        refine_cx.reset(static_cast<JbtMQContext*>(
            st->calloc(size_t(jb2RefineContextCount(rt.grTemplate)), 1)));
        if (!refine_cx) return drop(report(st, JBT_ERR_NO_MEMORY));
    }
    if (p.sbHuff) {
        if ((r = jb2BitFileOpenReader(src, &bits)) != JBT_OK) return drop(r);
        // An error here does not return at once: r skips the decoding, and the reader is still
        // closed below.
        r = huff_symbol_ids(st, bits, syms, nsyms, &ids.coder);
        for (int i = 0; i < 8; ++i) jb2IntDecoderHuff(&dec[size_t(i)], tables[i], &bits, st);
        // FS DS DT RDW RDH RDX RDY RSIZE
        p.fs = &dec[0], p.ds = &dec[1], p.dt = &dec[2];
        p.rdw = &dec[3], p.rdh = &dec[4], p.rdx = &dec[5], p.rdy = &dec[6], p.rsize = &dec[7];
    } else {
        jb2_srcStartMQ(src, &mq);
        r = jb2_newArithSymIdDecoder(reinterpret_cast<void* const*>(syms), nsyms, &mq, st,
                                     &ids.coder);
        // All of them draw on the one coder, each with its own contexts, so values must be decoded
        // in exactly the order of the stream.
        for (auto& d : dec) jb2IntDecoderArith(&d, &mq, st);
        p.fs = &dec[0], p.ds = &dec[1], p.dt = &dec[2], p.it = &dec[3], p.ri = &dec[4];
        p.rdw = &dec[5], p.rdh = &dec[6], p.rdx = &dec[7], p.rdy = &dec[8];
    }
    if (r == JBT_OK) {
        p.ids = &ids;
        p.bits = &bits;
        p.src = src;
        p.mq = &mq;
        p.refineTemplate = &rt;
        p.refineContexts = refine_cx.get();
        p.numInstances = numinst;
        r = jb2DecodeTextRegion(ctx, &p, placements);
    }
    // The ID decoder goes before the reader is closed, because in Huffman regions it was built
    // over that reader.
    if (ids.coder) jb2_freeSymIdDecoder(ids.coder);
    if (bits) {
        const JbtResult c = jb2BitFileCloseReader(bits);
        // A close error counts only if the decoding itself succeeded.
        if (r == JBT_OK) r = c;
    }
    if (r != JBT_OK) return drop(r);
    // The segment counts as used up, whatever the decoder left unread.
    src->position = src->end;
    Jb2TextRegionPart part{};
    part.numInstances = int32_t(numinst);
    part.ownInstances = int32_t(numinst);
    part.placements = placements;
    part.combOp = combop;
    part.defPixel = defpixel;
    seg->part.text = part;
    return JBT_OK;
}

void jb2FreeTextRegion(Jb2SegmentInfo* seg, JbtState* st) {
    Jb2TextRegionPart& t = seg->part.text;
    jb2FreePlacements(t.placements, t.numInstances, st);
    // Clearing the pointer makes a second call harmless, as jb2FreePlacements returns at once on
    // null.
    t.placements = nullptr;
    t.numInstances = t.ownInstances = 0;
}
