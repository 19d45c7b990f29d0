// Text region segments (T.88 7.4.3, decoded by 6.4): the parameters T.88 leaves to the
// encoder (transposition, corner, strip size, SBDSOFFSET, coding order), the FS, DS and
// DT tables, the run-coded symbol ID table, and the instances. No refinement; OR; default
// pixel 0.
#include <algorithm>
#include <cstring>
#include <vector>

#include "../../../../core/byteorder.h"
#include "../jbt_internal.h"
#include "jb2segenc.h"

using namespace imgforge::jbt;

namespace {

// These values go unchanged into the two-bit corner field of the region flags, so they must stay
// the T.88 corner codes.
constexpr int BOTTOMLEFT = 0, TOPLEFT = 1;

// S runs along a strip and T across it. The size is the extent along S, so s + size - 1 is the
// last pixel the symbol covers in that direction.
struct Triple {
    int32_t s, t, size;
};

// S, T and the size that advances S, by corner and transposition; false for a pair the
// encoder does not write.
bool coords(const jb2EncInstance* in, int transposed, int corner, uint8_t callerOrder, Triple* out) {
    const jb2EncSymbol* sym = in->symbol;
    // With the bottom left corner, T is the symbol's last row: y = 10 and height 5 give T = 14.
    // Symbols on one baseline then share a T whatever their heights.
    if (!transposed && corner == BOTTOMLEFT) {
        *out = {in->x, in->y + sym->height - 1, sym->width};
        return true;
    }
    // This pair needs callerOrder. Later passes hand in 1 for it, because jb2_chooseStrips has by
    // then accepted the corner for every instance.
    if (!transposed && corner == TOPLEFT && callerOrder) {
        *out = {in->x, in->y, sym->width};
        return true;
    }
    if (transposed && corner == TOPLEFT) {
        *out = {in->y, in->x, sym->height};
        return true;
    }
    return false;
}

// The encoder's own delta-T table: it exists to become a custom table when a strip must
// move backwards (values of 0 and below).
struct OwnDtTable {
    // table.lines points at this array once build has run, so the object must stay in place while
    // its table is in use; a copy would still point at the first object's lines.
    jb2HuffLine lines[14];
    jb2HuffTable table{};
    JbtResult build(JbtState* st) {
        // Each line starts where the one before it ends: 7 with 3 range bits covers 7 to 14, the
        // next line starts at 15, and the last covers 77 to 140, just below the upper range at
        // 141. A changed entry must keep this chain unbroken. The prefix lengths, with the 2 and 7
        // of the two range lines, fill the code space exactly.
        static constexpr int32_t low[12] = {1, 2, 3, 4, 5, 7, 15, 17, 21, 29, 45, 77};
        static constexpr uint8_t range[12] = {0, 0, 0, 0, 1, 3, 1, 2, 3, 4, 5, 6};
        static constexpr uint8_t pref[12] = {2, 3, 4, 5, 4, 3, 6, 6, 6, 6, 6, 7};
        for (int i = 0; i < 12; ++i) lines[i] = {0, low[i], pref[i], range[i]};
        lines[12] = {0, 0, 2, 32};    // lower range: 0 and below
        lines[13] = {0, 141, 7, 32};  // upper range
        table.hasLower = 1;
        table.hasUpper = 1;
        table.lineCount = 14;
        table.lines = lines;
        return jb2_assignPrefixCodes(&table, st);
    }
};

// Puts the symbols' owner links back when the writer returns.
struct LinkGuard {
    // Each symbol with the owner it had before jb2_encodeTextRegion pointed it at an ID record.
    // The destructor runs on early error returns too.
    std::vector<std::pair<jb2EncSymbol*, void*>> saved;
    ~LinkGuard() {
        for (auto& p : saved) p.first->owner = p.second;
    }
};

// Owns the coders of one region. Some stay null: `it` is made for arithmetic coding alone, and a
// failed creation leaves the later ones unset, so the free calls below are also made with null.
struct TextCoders {
    JbtState* st;
    jb2IntCoder* fs = nullptr;
    jb2IntCoder* ds = nullptr;
    jb2IntCoder* dt = nullptr;
    jb2IntCoder* it = nullptr;
    jb2SymIdCoder* id = nullptr;
    ~TextCoders() {
        jb2_freeIntCoder(fs);
        jb2_freeIntCoder(ds);
        jb2_freeIntCoder(dt);
        jb2_freeIntCoder(it);
        jb2_freeSymIdEncoder(id);
    }
};

int32_t int_count(const Jb2SegmentInfo* seg) { return seg->part.textEnc.count; }

}  // namespace

// Compares the fullest left column with the fullest bottom row and transposes if the column holds
// more instances. With three symbols ending on row 20 and two starting in column 5, the result is
// 0; a tie gives 0 as well.
void jb2_chooseTransposed(const Jb2SegmentInfo* seg, int32_t* transposed) {
    const int32_t n = int_count(seg);
    const jb2EncInstance* in = seg->part.textEnc.instances;
    // Counts by column and row; a region past any page size counts its first 2^24 only.
    constexpr uint32_t most = 1u << 24;
    std::vector<int32_t> cols(std::min(seg->region.width, most)), rows(std::min(seg->region.height, most));
    int32_t max_col = 0, max_row = 0;
    for (int32_t i = 0; i < n; ++i) {
        // The sum is taken in 64 bits so that a large y plus the height cannot overflow. Instances
        // that start or end outside the counted area are left out of that count.
        const int64_t x = in[i].x, bottom = int64_t(in[i].y) + in[i].symbol->height - 1;
        if (x >= 0 && x < int64_t(cols.size())) max_col = std::max(max_col, ++cols[std::size_t(x)]);
        if (bottom >= 0 && bottom < int64_t(rows.size()))
            max_row = std::max(max_row, ++rows[std::size_t(bottom)]);
    }
    *transposed = max_col > max_row ? 1 : 0;
}

// Needs transposed and refCorner set, since they decide what S and T are. It works on its own copy
// of the coordinates and sets dsOffset, strips, logStrips and firstStrip; the instances stay as
// they are.
JbtResult jb2_chooseStrips(const Jb2SegmentInfo* seg, uint8_t callerOrder, jb2TextParams* p,
                           JbtState* st) {
    const int32_t n = int_count(seg);
    std::vector<Triple> tr(static_cast<std::size_t>(n));
    // Starting from 0 keeps the minimum at or below 0, so firstStrip is at most -1. The initial
    // delta-T, coded as -firstStrip, is then at least 1, and so is the step to the first strip,
    // which the standard tables can express.
    int32_t min_t = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (!coords(&seg->part.textEnc.instances[i], p->transposed, p->refCorner, callerOrder,
                    &tr[std::size_t(i)]))
            return report(st, JBT_ERR_ASSERT);
        min_t = std::min(min_t, tr[std::size_t(i)].t);
    }
    if (!callerOrder) {
        // By band, S and size; equal ones keep their order.
        std::vector<Triple> by_band(tr.size());
        // When the packed ordering returns false, the stable sort below uses the same three keys.
        const bool packed = jb2_orderByFields<3>(
            uint32_t(n),
            [&tr](uint32_t i, int f) {
                // A band is eight rows of T, the largest strip. The shift rounds down, so T = -1
                // belongs to band -1 and not to band 0.
                const Triple& x = tr[i];
                return f == 0 ? x.t >> 3 : f == 1 ? x.s : x.size;
            },
            [&](uint32_t rank, uint32_t i) { by_band[rank] = tr[i]; });
        if (packed)
            tr.swap(by_band);
        else
            std::stable_sort(tr.begin(), tr.end(), [](const Triple& a, const Triple& b) {
                if ((a.t >> 3) != (b.t >> 3)) return (a.t >> 3) < (b.t >> 3);
                if (a.s != b.s) return a.s < b.s;
                return a.size < b.size;
            });
    }
    // SBDSOFFSET: the most frequent gap between neighbours of a band, plus one.
    int32_t bins[32] = {};
    for (std::size_t i = 1; i < tr.size(); ++i) {
        // The first symbol of a band has no neighbour before it on the same band, so it gives no
        // gap.
        if ((tr[i].t >> 3) != (tr[i - 1].t >> 3)) continue;
        const int64_t gap = int64_t(tr[i].s) - tr[i - 1].s - tr[i - 1].size;
        // Gaps from -17 to 14 map to bins 0 to 31; others could not be matched by a five-bit
        // signed offset.
        if (gap >= -17 && gap <= 14) {
            ++bins[gap + 17];
        }
    }
    // Bin b stands for offset b - 16, and on a tie the lower bin wins. Take S = 10, size 5 and a
    // frequent gap of 2: bin 19 gives offset 3, the next symbol is expected at 10 + 5 - 1 + 3 =
    // 17, which is where it stands, and its delta-S is 0. With nothing in bins 1 to 31 the offset
    // is -16.
    int best = -1;
    for (int b = 1; b < 32; ++b)
        if (bins[b] > (best < 0 ? 0 : bins[best])) best = b;
    p->dsOffset = best < 0 ? -16 : best - 16;
    // The caller's order may jump between rows, so the estimate below, which relies on sorted
    // bands, is skipped. Each strip is one row, and firstStrip lies one above the smallest T, or
    // at -1 when no T is negative.
    if (callerOrder) {
        p->strips = 1;
        p->logStrips = 0;
        p->firstStrip = min_t - 1;
        return JBT_OK;
    }
    // Estimated bits per strip size 2^k, band by band (band = T >> 3).
    int64_t cost[4] = {};
    int64_t last_strip[4], last_fs[4] = {};
    for (int k = 0; k < 4; ++k) last_strip[k] = min_t >> k;
    // 12 below -4, 8 from -4 to -1, 4 from 0 to 3, 8 up to 127, 12 above: without branches,
    // since the gaps follow no pattern a predictor could learn.
    auto s_cost = [](int64_t v) -> int64_t {
        return 4 + 4 * (int64_t(v < 0) + int64_t(v < -4) + int64_t(v >= 4) + int64_t(v > 127));
    };
    // One band holds whole strips of 1, 2, 4 and 8 rows, so a single pass prices all four sizes.
    // The inner loop advances the same index to the end of the band.
    for (std::size_t i = 0; i < tr.size();) {
        const int32_t band = tr[i].t >> 3;
        struct Slot {
            bool used;
            int64_t first_s, end;
        } slots[4][8] = {};
        for (; i < tr.size() && (tr[i].t >> 3) == band; ++i) {
            const int32_t r = tr[i].t - 8 * band;
            for (int k = 0; k < 4; ++k) {
                // T = 13 is row 5 of band 1 and falls in slot 5, 2, 1 or 0 for k = 0 to 3.
                Slot& sl = slots[k][r >> k];
                const int64_t gap_cost = s_cost(int64_t(tr[i].s) - sl.end - p->dsOffset);
                // Each instance pays k bits for its row within the strip. The first one in a slot
                // pays no gap here, because its S is priced below as the strip's first S.
                cost[k] += (sl.used ? gap_cost : 0) + k;
                // S rises within a band, so the first instance seen has the strip's smallest S.
                sl.first_s = sl.used ? sl.first_s : tr[i].s;
                sl.used = true;
                sl.end = int64_t(tr[i].s) + tr[i].size - 1;
            }
        }
        for (int k = 0; k < 4; ++k)
            for (int j = 0; j < (8 >> k); ++j) {
                // Empty strips cost nothing by themselves; they widen the delta-T of the next
                // strip in use.
                if (!slots[k][j].used) continue;
                // The strip's number over the whole region: band 1, k = 1, slot 2 gives 1 * 4 + 2
                // = 6, the same as 13 >> 1. Slots are visited in rising order, so dt does not go
                // negative.
                const int64_t strip = int64_t(band) * (8 >> k) + j;
                const int64_t dt = strip - last_strip[k];
                const int64_t dt_cost = dt == 1 ? 1 : dt < 5 ? 3 : dt <= 8 ? 5 : 8;
                const int64_t dfs = slots[k][j].first_s - last_fs[k];
                cost[k] += dt_cost + 2 + (dfs >= -32 && dfs <= 32 ? 8 : 12);
                last_strip[k] = strip;
                last_fs[k] = slots[k][j].first_s;
            }
    }
    int kbest = 0;
    // The strict comparison keeps the smaller strip on a tie, and a region without instances gets
    // strips of one row.
    for (int k = 1; k < 4; ++k)
        if (cost[k] < cost[kbest]) kbest = k;
    p->logStrips = kbest;
    p->strips = 1 << kbest;
    // Counted in strips and not in pixels. A smallest T of -5 with strips of 2 gives -3 - 1 = -4,
    // which is T = -8.
    p->firstStrip = (min_t >> kbest) - 1;
    return JBT_OK;
}

// Builds an array of pointers in coding order and leaves the instances where they are. The array
// belongs to p and is released by jb2_freeTextParams, also when a later step fails.
JbtResult jb2_sortInstances(const Jb2SegmentInfo* seg, uint8_t callerOrder, jb2TextParams* p,
                            JbtState* st) {
    const int32_t n = int_count(seg);
    jb2EncInstance* in = seg->part.textEnc.instances;
    // At least one element is requested, so a null result means lack of memory even when there are
    // no instances.
    p->sorted = static_cast<jb2EncInstance**>(st->malloc(sizeof(void*) * std::size_t(std::max(n, 1))));
    if (!p->sorted) return report(st, JBT_ERR_NO_MEMORY);
    for (int32_t i = 0; i < n; ++i) p->sorted[i] = &in[i];
    if (callerOrder) return JBT_OK;
    if (p->strips != 1 && p->strips != 2 && p->strips != 4 && p->strips != 8) return JBT_OK;
    const int lg = p->logStrips;
    // The sort keys below assume the bottom left corner, or the top left one when transposed. With
    // any other pair the order would not match the S and T that coords gives.
    if (p->refCorner != (p->transposed ? TOPLEFT : BOTTOMLEFT)) return report(st, JBT_ERR_ASSERT);
    // By strip, then S; the array order (index) breaks ties.
    jb2EncInstance** sorted = p->sorted;
    const bool transposed = p->transposed != 0;
    // The keys must agree with coords: all instances of a strip have to be adjacent and in rising
    // S, or the coding loop would open the same strip more than once.
    if (jb2_orderByFields<2>(
            uint32_t(n),
            [in, lg, transposed](uint32_t i, int f) {
                const jb2EncInstance& a = in[i];
                if (transposed) return f == 0 ? a.x >> lg : a.y;
                return f == 0 ? (a.y + a.symbol->height - 1) >> lg : a.x;
            },
            [in, sorted](uint32_t rank, uint32_t i) { sorted[rank] = &in[i]; }))
        return JBT_OK;
    if (!p->transposed) {
        std::sort(p->sorted, p->sorted + n, [lg](const jb2EncInstance* a, const jb2EncInstance* b) {
            const int32_t sa = (a->y + a->symbol->height - 1) >> lg, sb = (b->y + b->symbol->height - 1) >> lg;
            if (sa != sb) return sa < sb;
            if (a->x != b->x) return a->x < b->x;
            // All pointers lead into one array, so comparing them compares indexes. This makes the
            // order of equal instances definite, which std::sort alone would not.
            return a < b;
        });
    } else {
        std::sort(p->sorted, p->sorted + n, [lg](const jb2EncInstance* a, const jb2EncInstance* b) {
            const int32_t sa = a->x >> lg, sb = b->x >> lg;
            if (sa != sb) return sa < sb;
            if (a->y != b->y) return a->y < b->y;
            return a < b;
        });
    }
    return JBT_OK;
}

// Replays the coding loop of jb2_encodeTextRegion, counting values where that loop writes them,
// and picks tables by the resulting costs. The two loops must stay in step: a value that is coded
// but not counted could be missing from a custom table.
JbtResult jb2_chooseTextTables(const jb2EncOptions* o, const Jb2SegmentInfo* seg,
                               jb2TextParams* p, JbtState* st) {
    OwnDtTable own;
    JbtResult r = own.build(st);
    if (r != JBT_OK) return r;
    // 0-3 DT (B.11, B.12, B.13, own), 4-6 DS (B.8-B.10), 7-8 FS (B.6, B.7).
    const jb2HuffTable* cands[9] = {jb2_standardHuffTable(11), jb2_standardHuffTable(12),
                                    jb2_standardHuffTable(13), &own.table,
                                    jb2_standardHuffTable(8),  jb2_standardHuffTable(9),
                                    jb2_standardHuffTable(10), jb2_standardHuffTable(6),
                                    jb2_standardHuffTable(7)};
    jb2TableStats stats[9];
    r = jb2_newTableStats(cands, 9, st, stats);
    if (r != JBT_OK) return r;
    const int32_t n = int_count(seg);
    const int lg = p->logStrips;
    // firstStrip counts strips while strip_t is in pixels: -1 with strips of 4 gives -4.
    int64_t strip_t = int64_t(p->firstStrip) * (int64_t(1) << lg);
    int64_t first_s = 0, expected = 0;
    bool need_own = false;
    // Adds the value to every candidate from `from` up to but not including `to`, so that all
    // candidates for one field see the same data.
    auto count = [&](int from, int to, int64_t v, uint8_t oob) {
        for (int i = from; i < to; ++i) jb2_countStat(&stats[i], int32_t(v), oob);
    };
    count(0, 4, -int64_t(p->firstStrip), 0);
    for (int32_t i = 0; i < n; ++i) {
        Triple c{};
        coords(p->sorted[i], p->transposed, p->refCorner, 1, &c);
        if (i == 0 || (c.t >> lg) != (strip_t >> lg)) {
            // A strip above the current one has a negative delta-T, which the standard tables
            // lack. From here on candidate 3 alone is counted; the totals of 0 to 2 are then
            // incomplete, and the choice below does not use them.
            if (c.t < strip_t) need_own = true;
            const int64_t dt = (int64_t(c.t) - strip_t) >> lg;
            if (need_own) count(3, 4, dt, 0); else count(0, 4, dt, 0);
            count(7, 9, c.s - first_s, 0);
            first_s = c.s;
            strip_t = int64_t(c.t >> lg) << lg;
            // Out-of-band in delta-S ends the previous strip. It is counted when the next one
            // opens, and the last strip's follows after the loop.
            if (i != 0) count(4, 7, 0, 1);
        } else {
            count(4, 7, c.s - expected, 0);
        }
        // The last pixel of this symbol plus the offset. The next delta-S is measured from here,
        // as a decoder does.
        expected = int64_t(c.s) + c.size - 1 + p->dsOffset;
    }
    if (n > 0) count(4, 7, 0, 1);
    int64_t standard[9], custom[9];
    for (int i = 0; i < 9 && r == JBT_OK; ++i)
        r = jb2_tableCosts(stats[i].table, stats[i].counts, stats[i].lengths, &standard[i],
                           &custom[i], st);
    // Fixed choice of B.6, B.8 and B.11, whatever the counts say. A backward strip is refused,
    // since it would need a custom table.
    if (r == JBT_OK && o->trStandardOnly) {
        if (need_own) {
            r = report(st, JBT_ERR_BAD_PARAMETER);
        } else {
            // The parameters hold non-const pointers. The custom flags stay 0, so
            // jb2_freeTextParams leaves these shared tables alone.
            p->fs = const_cast<jb2HuffTable*>(jb2_standardHuffTable(6));
            p->ds = const_cast<jb2HuffTable*>(jb2_standardHuffTable(8));
            p->dt = const_cast<jb2HuffTable*>(jb2_standardHuffTable(11));
        }
    } else if (r == JBT_OK) {
        if (need_own) {
            r = jb2_newCustomTable(&own.table, stats[3].counts, stats[3].lengths, st, &p->dt);
            if (r == JBT_OK) p->dtCustom = 1;
        } else {
            // Three candidates, so the encoder's own table does not compete here; it serves
            // backward strips only.
            r = jb2_chooseTable(stats, standard, custom, &p->dtCustom, &p->dt, 3,
                                o->trCustomTables, st);
        }
        if (r == JBT_OK)
            r = jb2_chooseTable(stats + 4, standard + 4, custom + 4, &p->dsCustom, &p->ds, 3,
                                o->trCustomTables, st);
        if (r == JBT_OK)
            r = jb2_chooseTable(stats + 7, standard + 7, custom + 7, &p->fsCustom, &p->fs, 2,
                                o->trCustomTables, st);
    }
    jb2_freeTableStats(stats, 9, st);
    return r;
}

// Only tables marked as custom are freed; the others are the shared standard ones. Clearing the
// parameters afterwards leaves no stale pointer or flag behind.
void jb2_freeTextParams(jb2TextParams* p, JbtState* st) {
    st->free(p->sorted);
    if (p->dtCustom) jb2_freeHuffTable(p->dt, st);
    if (p->dsCustom) jb2_freeHuffTable(p->ds, st);
    if (p->fsCustom) jb2_freeHuffTable(p->fs, st);
    *p = jb2TextParams{};
}

// The order of steps matters: the corner and transposition define S and T, the strip size defines
// the sort, and the tables are chosen from the sorted sequence. On failure p is already released
// and cleared.
JbtResult jb2_textRegionParams(const Jb2SegmentInfo* seg, const jb2EncOptions* o,
                               uint8_t callerOrder, jb2TextParams* p, JbtState* st) {
    *p = jb2TextParams{};
    if (!o->neverTranspose && !callerOrder) {
        jb2_chooseTransposed(seg, &p->transposed);
        // Transposed regions are written with the top left corner alone, which this option rules
        // out. The caller's order uses that corner too, hence the similar check below.
        if (p->transposed && o->bottomLeftOnly) return report(st, JBT_ERR_ASSERT);
        p->refCorner = p->transposed ? TOPLEFT : BOTTOMLEFT;
    } else {
        p->transposed = 0;
        if (callerOrder && o->bottomLeftOnly) return report(st, JBT_ERR_BAD_PARAMETER);
        p->refCorner = callerOrder ? TOPLEFT : BOTTOMLEFT;
    }
    JbtResult r = jb2_chooseStrips(seg, callerOrder, p, st);
    if (r == JBT_OK) r = jb2_sortInstances(seg, callerOrder, p, st);
    // Arithmetic coding needs no tables, so fs, ds and dt stay unset.
    if (r == JBT_OK && !o->arithText) r = jb2_chooseTextTables(o, seg, p, st);
    if (r != JBT_OK) jb2_freeTextParams(p, st);
    return r;
}

// Writes the 35 run code lengths, then the symbols' code lengths as runs, and makes the coder for
// the IDs. Each instance's symbol must have its owner pointing into ids, as jb2_encodeTextRegion
// arranges.
JbtResult jb2_writeSymIdTable(Jb2BitFile* bits, jb2SymIdRecord* ids, int32_t numSyms,
                              const Jb2SegmentInfo* seg, jb2SymIdCoder** coder, JbtState* st) {
    *coder = nullptr;
    for (int32_t i = 0; i < numSyms; ++i) ids[i].uses = 0;
    for (int32_t i = 0; i < int_count(seg); ++i)
        ++static_cast<jb2SymIdRecord*>(seg->part.textEnc.instances[i].symbol->owner)->uses;
    std::vector<int32_t> uses(std::size_t(std::max(numSyms, 1))), lengths(uses.size());
    for (int32_t i = 0; i < numSyms; ++i) uses[std::size_t(i)] = ids[i].uses;
    JbtResult r = jb2_huffCodeLengths(uses.data(), lengths.data(), numSyms, st);
    if (r != JBT_OK) return r;
    // Run codes 0 to 31 stand for a length itself, so a longer one has no way to be written.
    for (int32_t i = 0; i < numSyms; ++i)
        if (lengths[std::size_t(i)] > 31) return report(st, JBT_ERR_ASSERT);
    // The lengths as run codes (code, extra bits, extra value).
    struct Run {
        int code, nbits;
        uint32_t extra;
    };
    std::vector<Run> runs;
    for (int32_t i = 0; i < numSyms;) {
        const int32_t len = lengths[std::size_t(i)];
        int32_t n = 1;
        while (i + n < numSyms && lengths[std::size_t(i + n)] == len) ++n;
        i += n;
        if (len == 0) {
            // Code 34 covers 11 to 138 zeros and code 33 covers 3 to 10. For 150 zeros this writes
            // 138 with extra value 127, then 12 with extra value 1. One or two zeros left over are
            // written singly.
            for (; n >= 138; n -= 138) runs.push_back({34, 7, 127});
            if (n >= 11)
                runs.push_back({34, 7, uint32_t(n - 11)});
            else if (n >= 3)
                runs.push_back({33, 3, uint32_t(n - 3)});
            else
                for (int32_t k = 0; k < n; ++k) runs.push_back({0, 0, 0});
        } else {
            // Code 32 repeats the previous length, so the length itself must come first. Ten
            // symbols of length 5 become 5, then a repeat of 6 with extra value 3, then a repeat
            // of 3 with extra value 0.
            runs.push_back({len, 0, 0});
            int32_t m = n - 1;
            for (; m > 5; m -= 6) runs.push_back({32, 2, 3});
            if (m >= 3)
                runs.push_back({32, 2, uint32_t(m - 3)});
            else
                for (int32_t k = 0; k < m; ++k) runs.push_back({len, 0, 0});
        }
    }
    int32_t code_counts[35] = {}, code_lengths[35];
    for (const Run& run : runs) ++code_counts[run.code];
    r = jb2_huffCodeLengths(code_counts, code_lengths, 35, st);
    if (r != JBT_OK) return r;
    jb2HuffLine lines[35];
    for (int i = 0; i < 35; ++i) {
        // Each run code length is stored in four bits, so 15 is the limit.
        if (code_lengths[i] > 15) return report(st, JBT_ERR_ASSERT);
        lines[i] = {0, i, uint8_t(code_lengths[i]), 0};
    }
    jb2HuffTable table{};
    table.lineCount = 35;
    table.lines = lines;
    r = jb2_assignPrefixCodes(&table, st);
    for (int i = 0; i < 35 && r == JBT_OK; ++i) r = jb2BitFileWriteBits(bits, uint32_t(code_lengths[i]), 4);
    for (const Run& run : runs) {
        if (r != JBT_OK) break;
        r = jb2BitFileWriteBits(bits, lines[run.code].code, lines[run.code].prefLen);
        if (r == JBT_OK && run.nbits) r = jb2BitFileWriteBits(bits, run.extra, run.nbits);
    }
    if (r != JBT_OK) return r;
    // The instance data starts on a byte boundary after this table.
    jb2BitFileAlign(bits);
    return jb2_newHuffSymIdEncoder(uint32_t(numSyms), bits, lengths.data(), st, coder);
}

// Checks the input, numbers the symbols, settles the parameters, writes any custom tables as
// segments of their own, then the region header and the coded instances. Symbol owners are changed
// during the call and put back on return.
JbtResult jb2_encodeTextRegion(jb2EncState* enc, Jb2SegmentInfo* seg,
                               Jb2SegmentInfo* const* referred, jb2InstanceOrderFn order,
                               void* orderData, uint8_t callerOrder) {
    if (!enc) return JBT_ERR_NULL_POINTER;
    JbtState* st = enc->state;
    if (!seg) return report(st, JBT_ERR_NULL_POINTER);
    // Intermediate, immediate and immediate lossless text regions.
    if (seg->type != 4 && seg->type != 6 && seg->type != 7) return report(st, JBT_ERR_ASSERT);
    const int32_t n = int_count(seg);
    if (n < 0 || (n > 0 && !seg->part.textEnc.instances)) return report(st, JBT_ERR_ASSERT);
    for (int32_t i = 0; i < n; ++i)
        if (!seg->part.textEnc.instances[i].symbol) return report(st, JBT_ERR_NULL_POINTER);
    const int32_t dict_refs = seg->referredCount;
    if (dict_refs > 0 && !referred) return report(st, JBT_ERR_ASSERT);
    // Symbol IDs: the referred dictionaries' symbols in order.
    int64_t num_syms = 0;
    for (int32_t i = 0; i < dict_refs; ++i)
        if (referred[i]->type == 0) num_syms += referred[i]->part.symDictEnc.count;
    // Keeps the count and every ID well within the 32-bit types they are cast to below.
    if (num_syms > INT32_MAX / 2) return report(st, JBT_ERR_ASSERT);
    // Sized once and not grown afterwards, because the symbols will hold pointers to its elements.
    std::vector<jb2SymIdRecord> ids(static_cast<std::size_t>(num_syms));
    // Declared after ids and so destroyed first: the owners are restored before the records they
    // point at go away.
    LinkGuard links;
    links.saved.reserve(static_cast<std::size_t>(num_syms));
    {
        int32_t next = 0;
        // IDs run on across dictionaries: if the first has 3 symbols, the second starts at 3. A
        // decoder numbers them in the same order, so the referred list must not be rearranged.
        for (int32_t i = 0; i < dict_refs; ++i) {
            if (referred[i]->type != 0) continue;
            const Jb2SymbolDictEncPart& d = referred[i]->part.symDictEnc;
            for (int32_t k = 0; k < d.count; ++k) {
                links.saved.emplace_back(&d.symbols[k], d.symbols[k].owner);
                ids[std::size_t(next)] = {0, next};
                d.symbols[k].owner = &ids[std::size_t(next++)];
            }
        }
    }
    // Every instance must use a symbol of the referred dictionaries.
    for (int32_t i = 0; i < n; ++i) {
        const void* o = seg->part.textEnc.instances[i].symbol->owner;
        // Symbols just relinked have an owner inside ids; any other owner means the symbol is in
        // none of the dictionaries. Without this check the casts to jb2SymIdRecord further on
        // would read unrelated memory.
        if (ids.empty() || o < static_cast<const void*>(ids.data()) ||
            o >= static_cast<const void*>(ids.data() + ids.size()))
            return report(st, JBT_ERR_ASSERT);
    }
    const jb2EncOptions& o = enc->options;
    jb2TextParams p;
    JbtResult r = jb2_textRegionParams(seg, &o, callerOrder, &p, st);
    if (r != JBT_OK) return r;
    struct ParamsGuard {
        jb2TextParams* p;
        JbtState* st;
        ~ParamsGuard() { jb2_freeTextParams(p, st); }
    } params_guard{&p, st};
    // The callback gets the pointer array itself, and coding follows whatever order it leaves
    // there.
    if (order) {
        r = order(p.sorted, n, orderData);
        if (r != JBT_OK) return r;
    }
    const bool huff = !o.arithText;
    if (huff) {
        jb2HuffTable* tables[3] = {p.fs, p.ds, p.dt};
        const uint8_t customs[3] = {p.fsCustom, p.dsCustom, p.dtCustom};
        // Custom tables must be complete segments before the region begins, because its header
        // lists the segments it refers to. The order FS, DS, DT matters: a decoder hands out the
        // referred tables to the fields in that order.
        for (int k = 0; k < 3; ++k) {
            if (!customs[k]) continue;
            Jb2SegmentInfo t{};
            t.pageAssociation = seg->pageAssociation;
            t.part.tables.table = tables[k];
            r = jb2_encodeTableSegment(enc, &t);
            if (r != JBT_OK) return r;
            Jb2SegmentInfo* one = &t;
            r = jb2_addReferredSegments(enc, seg, &one, 1);
            if (r != JBT_OK) return r;
        }
    }
    seg->retain = 0;
    seg->deferredNonRetain = 0;
    seg->region.combOp = 0;
    r = jb2_beginSegment(enc, seg);
    if (r == JBT_OK) r = jb2_writeRegionInfo(enc, enc->dataSink, &seg->region);
    if (r != JBT_OK) return r;
    uint8_t head[8];
    int at = 0;
    // The offset is masked to five bits of two's complement, so -16 becomes 16. Huffman coding,
    // strips of 2, bottom left and offset 3 give 1 + 4 + 3072 = 0x0C05.
    imgforge::store_be16(head, uint16_t((huff ? 1 : 0) | p.logStrips << 2 | p.refCorner << 4 |
                                        p.transposed << 6 | (p.dsOffset & 0x1F) << 10));
    at = 2;
    if (huff) {
        // Standard tables are recognised by pointer, so p must hold the very pointers
        // jb2_standardHuffTable returns. The result is the two-bit selector, 3 meaning custom. FS
        // has two standard tables, so its last argument is a filler.
        auto sel = [](const jb2HuffTable* t, uint8_t custom, int a, int b, int c) {
            if (custom) return 3;
            if (t == jb2_standardHuffTable(a)) return 0;
            if (t == jb2_standardHuffTable(b)) return 1;
            (void)c;
            return 2;
        };
        const int fs = sel(p.fs, p.fsCustom, 6, 7, 0);
        const int ds = sel(p.ds, p.dsCustom, 8, 9, 10);
        const int dt = sel(p.dt, p.dtCustom, 11, 12, 13);
        // The bits above DT select refinement tables and stay 0.
        imgforge::store_be16(head + at, uint16_t(fs | ds << 2 | dt << 4));
        at += 2;
    }
    imgforge::store_be32(head + at, uint32_t(n));
    at += 4;
    r = jb2_putBytes(enc, head, at);
    if (r != JBT_OK) return r;

    TextCoders c{st};
    Jb2BitFile* bits = nullptr;
    JbtMQEncoder mq;
    // One set of contexts for each of delta-T, delta-S, first S and the row within a strip, since
    // T.88 adapts these procedures separately.
    JbtMQContext cx[4][JB2_INT_CONTEXTS];
    if (huff) {
        r = jb2BitFileOpenWriter(enc->dataSink, &bits);
        if (r == JBT_OK) r = jb2_newHuffIntCoder(p.dt, bits, st, &c.dt);
        if (r == JBT_OK) r = jb2_newHuffIntCoder(p.ds, bits, st, &c.ds);
        if (r == JBT_OK) r = jb2_newHuffIntCoder(p.fs, bits, st, &c.fs);
        if (r == JBT_OK) r = jb2_writeSymIdTable(bits, ids.data(), int32_t(num_syms), seg, &c.id, st);
    } else {
        jb2_sinkStartMQ(enc->dataSink, &mq);
        r = jb2_newIntCoder(0, nullptr, nullptr, &mq, cx[0], st, &c.dt);
        if (r == JBT_OK) r = jb2_newIntCoder(0, nullptr, nullptr, &mq, cx[1], st, &c.ds);
        if (r == JBT_OK) r = jb2_newIntCoder(0, nullptr, nullptr, &mq, cx[2], st, &c.fs);
        if (r == JBT_OK) r = jb2_newIntCoder(0, nullptr, nullptr, &mq, cx[3], st, &c.it);
        if (r == JBT_OK) r = jb2_newArithSymIdEncoder(uint32_t(num_syms), &mq, st, &c.id);
    }
    // T.88 6.4.5 in reverse.
    const int lg = p.logStrips;
    // Stored negated: a decoder takes the negative of this first value as its starting strip.
    if (r == JBT_OK) r = jb2_encodeInt(c.dt, -p.firstStrip, 0);
    // Each instance's S, T, size and ID gathered first, in one pass whose loads do not wait
    // on one another, so the coding loop reads one array in order.
    struct Coded {
        Triple t;
        uint32_t id;
    };
    std::vector<Coded> coded(static_cast<std::size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        const jb2EncInstance* in = p.sorted[i];
        Coded& k = coded[std::size_t(i)];
        coords(in, p.transposed, p.refCorner, 1, &k.t);
        k.id = uint32_t(static_cast<jb2SymIdRecord*>(in->symbol->owner)->id);
    }
    int64_t strip_t = int64_t(p.firstStrip) * (int64_t(1) << lg), first_s = 0, expected = 0;
    for (int32_t i = 0; i < n && r == JBT_OK; ++i) {
        const Triple& t = coded[std::size_t(i)].t;
        // With firstStrip -1 and strips of 2, strip_t starts at -2. A first instance at T = 13
        // codes delta-T (13 + 2) >> 1 = 7, strip_t becomes 12, and the row within the strip is 1.
        if (i == 0 || (t.t >> lg) != (strip_t >> lg)) {
            // The end mark must precede the next delta-T, because a decoder keeps reading delta-S
            // until it meets one.
            if (i != 0) r = jb2_encodeInt(c.ds, 0, 1);
            if (r == JBT_OK) r = jb2_encodeInt(c.dt, int32_t((int64_t(t.t) - strip_t) >> lg), 0);
            if (r == JBT_OK) r = jb2_encodeInt(c.fs, int32_t(t.s - first_s), 0);
            first_s = t.s;
            strip_t = int64_t(t.t >> lg) << lg;
        } else {
            r = jb2_encodeInt(c.ds, int32_t(t.s - expected), 0);
        }
        // With strips of one row the position is always 0 and is not coded. Otherwise it is below
        // 2^lg, so lg raw bits hold it in Huffman mode.
        if (r == JBT_OK && lg > 0) {
            const uint32_t curt = uint32_t(int64_t(t.t) - strip_t);
            r = huff ? jb2BitFileWriteBits(bits, curt, lg) : jb2_encodeInt(c.it, int32_t(curt), 0);
        }
        if (r == JBT_OK)
            r = jb2_encodeSymId(c.id, coded[std::size_t(i)].id);
        expected = int64_t(t.s) + t.size - 1 + p.dsOffset;
    }
    if (r == JBT_OK && n > 0) r = jb2_encodeInt(c.ds, 0, 1);
    if (huff) {
        // The writer is closed even after a failure, unless it was not opened. An earlier error
        // takes precedence over one from closing.
        const JbtResult e = bits ? jb2BitFileCloseWriter(bits) : JBT_OK;
        if (r == JBT_OK) r = e;
    } else if (r == JBT_OK) {
        r = jb2_sinkFinishMQ(enc->dataSink, &mq);
    }
    if (r != JBT_OK) return r;
    jb2_endSegment(enc, seg);
    return JBT_OK;
}
