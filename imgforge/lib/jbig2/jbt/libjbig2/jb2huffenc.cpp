// What the encoder alone does with Huffman tables: code lengths from counts, pricing a
// standard table against a custom one on the same line ranges, the choice between them,
// and the tables segment (T.88 7.4.13) that carries a custom table. Also the segment
// framing every writer shares.
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "../../../../core/byteorder.h"
#include "../jbt_internal.h"
#include "jb2segenc.h"

using namespace imgforge::jbt;

// ---- Segment framing ----

JbtResult jb2_beginSegment(jb2EncState* enc, Jb2SegmentInfo* seg) {
    seg->number = uint32_t(jb2_nextSegmentNumber(enc));
    const JbtResult r = jb2_writeSegmentHeader(enc, seg);
    if (r != JBT_OK) return r;
    // The total is reset only after the header is out, so that jb2_endSegment later reads a count
    // of data bytes alone.
    jb2_sinkResetTotal(enc->dataSink);
    return JBT_OK;
}

// The length is known only once the data is written, so the header's field is patched here.
// Everything sunk since jb2_beginSegment counts as this segment's data, so two segments must not
// overlap.
void jb2_endSegment(jb2EncState* enc, Jb2SegmentInfo* seg) {
    seg->dataLength = uint32_t(jb2_sinkTotal(enc->dataSink));
    jb2_patchDataLength(enc, seg);
}

JbtResult jb2_putBytes(jb2EncState* enc, const void* bytes, intptr_t n) {
    intptr_t written = 0;
    const JbtResult r = jb2_sinkWrite(enc->dataSink, bytes, n, &written);
    if (r != JBT_OK || written != n) return report(enc->state, JBT_ERR_WRITE);
    return JBT_OK;
}

// ---- Code lengths ----

JbtResult jb2_huffCodeLengths(const int32_t* counts, int32_t* lengths, int32_t n, JbtState* st) {
    if (!counts || !lengths || n < 0) return report(st, JBT_ERR_NULL_POINTER);
    std::vector<int32_t> leaves;
    for (int32_t i = 0; i < n; ++i) {
        lengths[i] = 0;
        if (counts[i] > 0) leaves.push_back(i);
    }
    if (leaves.empty()) return JBT_OK;
    // A lone leaf would be the root at depth 0 and look like a symbol without a code, so it gets
    // one bit.
    if (leaves.size() == 1) {
        lengths[leaves[0]] = 1;
        return JBT_OK;
    }
    // Equal counts keep increasing symbol index.
    std::stable_sort(leaves.begin(), leaves.end(),
                     [counts](int32_t a, int32_t b) { return counts[a] < counts[b]; });
    // Leaves and merged nodes share one vector and refer to each other by index. Those still to be
    // merged form a linked list sorted by weight; key is the smallest symbol index beneath a node
    // and settles equal weights.
    struct Node {
        int64_t weight;
        int32_t key;
        int32_t parent;
        int32_t prev, next;
        bool listed;
    };
    const std::size_t nl = leaves.size();
    std::vector<Node> nodes;
    nodes.reserve(2 * nl);
    for (std::size_t i = 0; i < nl; ++i)
        nodes.push_back({counts[leaves[i]], leaves[i], -1, int32_t(i) - 1,
                         i + 1 < nl ? int32_t(i + 1) : -1, true});
    int32_t head = 0, last = -1;
    auto unlink = [&](int32_t i) {
        Node& x = nodes[std::size_t(i)];
        if (x.prev >= 0) nodes[std::size_t(x.prev)].next = x.next; else head = x.next;
        if (x.next >= 0) nodes[std::size_t(x.next)].prev = x.prev;
        x.listed = false;
    };
    // Each round replaces the two lightest nodes by their sum until only the root is left. Counts
    // {5, 1, 1, 2}: symbols 1 and 2 merge to weight 2, that node and symbol 3 to 4, then symbol 0
    // joins to make 9, which gives the lengths {1, 3, 3, 2}.
    while (head >= 0 && nodes[std::size_t(head)].next >= 0) {
        const int32_t a = head, b = nodes[std::size_t(head)].next;
        unlink(a);
        unlink(b);
        const int32_t m = int32_t(nodes.size());
        const int64_t w = nodes[std::size_t(a)].weight + nodes[std::size_t(b)].weight;
        const int32_t key = std::min(nodes[std::size_t(a)].key, nodes[std::size_t(b)].key);
        nodes[std::size_t(a)].parent = nodes[std::size_t(b)].parent = m;
        nodes.push_back({w, key, -1, -1, -1, true});
        // Merged weights never decrease, so the place is at or behind the node inserted
        // last: the search starts there.
        const bool from_last = last >= 0 && nodes[std::size_t(last)].listed;
        // Once the last inserted node has itself been merged, its links no longer describe the
        // list, and the search falls back to the head.
        int32_t before = from_last ? last : -1;
        int32_t p = from_last ? nodes[std::size_t(last)].next : head;
        while (p >= 0) {
            const Node& x = nodes[std::size_t(p)];
            if (x.weight > w || (x.weight == w && x.key > key)) break;
            before = p;
            p = x.next;
        }
        Node& nn = nodes[std::size_t(m)];
        nn.prev = before;
        nn.next = p;
        if (before >= 0) nodes[std::size_t(before)].next = m; else head = m;
        if (p >= 0) nodes[std::size_t(p)].prev = m;
        last = m;
    }
    if (nodes.size() != 2 * nl - 1) return report(st, JBT_ERR_ASSERT);
    // Depths from the root down: a parent always comes after its children.
    std::vector<int32_t> depth(nodes.size(), 0);
    for (std::size_t i = nodes.size() - 1; i-- > 0;)
        depth[i] = depth[std::size_t(nodes[i].parent)] + 1;
    // The first nl nodes are the leaves, whose key is still their own symbol index.
    for (std::size_t i = 0; i < nl; ++i) lengths[nodes[i].key] = depth[i];
    return JBT_OK;
}

// Gives the table new prefix lengths and the codes that follow from them. Given lengths win;
// counts matter only when lengths is null. Whichever is used must have lineCount entries.
JbtResult jb2_setCodeLengths(jb2HuffTable* table, const int32_t* counts, const int32_t* lengths,
                             JbtState* st) {
    if (!table) return report(st, JBT_ERR_NULL_POINTER);
    std::vector<int32_t> own;
    if (!lengths) {
        if (!counts) return report(st, JBT_ERR_NULL_POINTER);
        own.resize(std::size_t(std::max(table->lineCount, 1)));
        const JbtResult r = jb2_huffCodeLengths(counts, own.data(), table->lineCount, st);
        if (r != JBT_OK) return r;
        lengths = own.data();
    }
    // The tables segment and the prefix codes hold lengths up to 31.
    for (int32_t i = 0; i < table->lineCount; ++i)
        if (lengths[i] < 0 || lengths[i] > 31) return report(st, JBT_ERR_ASSERT);
    // All lengths are checked before anything is changed, so a rejected set leaves the table as it
    // was. The decode index is dropped because it belongs to the old codes.
    jb2_freeDecodeIndex(table, st);
    for (int32_t i = 0; i < table->lineCount; ++i) table->lines[i].prefLen = uint8_t(lengths[i]);
    return jb2_assignPrefixCodes(table, st);
}

// Builds a table with the line ranges of base but its own prefix lengths, taken from lengths or
// derived from counts as in jb2_setCodeLengths. base is left alone, and the caller owns the new
// table.
JbtResult jb2_newCustomTable(const jb2HuffTable* base, const int32_t* counts,
                             const int32_t* lengths, JbtState* st, jb2HuffTable** out) {
    if (!base || !out) return report(st, JBT_ERR_NULL_POINTER);
    *out = nullptr;
    auto t = state_calloc<jb2HuffTable>(st, 1, sizeof(jb2HuffTable));
    auto lines = state_malloc<jb2HuffLine>(
        st, sizeof(jb2HuffLine) * std::size_t(std::max(base->lineCount, 1)));
    if (!t || !lines) return report(st, JBT_ERR_NO_MEMORY);
    if (base->lineCount > 0)
        std::memcpy(lines.get(), base->lines, sizeof(jb2HuffLine) * std::size_t(base->lineCount));
    t->hasLower = base->hasLower;
    t->hasUpper = base->hasUpper;
    t->hasOOB = base->hasOOB;
    t->lineCount = base->lineCount;
    t->lines = lines.release();
    JbtResult r = jb2_setCodeLengths(t.get(), counts, lengths, st);
    if (r == JBT_OK) {
        std::vector<intptr_t> values(std::size_t(std::max(t->lineCount, 1)));
        // Decoding yields the address of a line in this table's own array, so a decoded result is
        // valid only as long as the table.
        for (int32_t i = 0; i < t->lineCount; ++i) values[std::size_t(i)] = intptr_t(&t->lines[i]);
        r = jb2_buildDecodeIndex(t.get(), values.data(), st);
    }
    if (r != JBT_OK) {
        jb2_freeHuffTable(t.release(), st);
        return r;
    }
    *out = t.release();
    return JBT_OK;
}

// ---- Pricing and choice ----

JbtResult jb2_newTableStats(const jb2HuffTable* const* candidates, int32_t n, JbtState* st,
                            jb2TableStats* out) {
    if ((n > 0 && (!candidates || !out)) || n < 0) return report(st, JBT_ERR_NULL_POINTER);
    for (int32_t i = 0; i < n; ++i) out[i] = jb2TableStats{};
    for (int32_t i = 0; i < n; ++i) {
        jb2TableStats& s = out[i];
        s.table = candidates[i];
        const std::size_t lines = std::size_t(std::max(s.table->lineCount, 1));
        s.counts = static_cast<int32_t*>(st->calloc(lines, sizeof(int32_t)));
        s.lengths = static_cast<int32_t*>(st->calloc(lines, sizeof(int32_t)));
        // The coder has no writer: it serves only to find the line for a value, and jb2_encodeInt
        // on it would fail.
        JbtResult r = s.counts && s.lengths ? jb2_newHuffIntCoder(s.table, nullptr, st, &s.coder)
                                            : report(st, JBT_ERR_NO_MEMORY);
        if (r != JBT_OK) {
            jb2_freeTableStats(out, i + 1, st);
            return r;
        }
    }
    return JBT_OK;
}

void jb2_freeTableStats(jb2TableStats* stats, int32_t n, JbtState* st) {
    if (!stats) return;
    for (int32_t i = 0; i < n; ++i) {
        st->free(stats[i].counts);
        st->free(stats[i].lengths);
        jb2_freeIntCoder(stats[i].coder);
        stats[i] = jb2TableStats{};
    }
}

// jb2_countInt does not say whether it found a line, so the counts are summed before and after. An
// unchanged sum is a miss, and one miss prices the candidate at INT64_MAX in jb2_chooseTable.
void jb2_countStat(jb2TableStats* s, int32_t value, uint8_t oob) {
    int32_t sum = 0;
    for (int32_t i = 0; i < s->table->lineCount; ++i) sum += s->counts[i];
    jb2_countInt(s->coder, value, oob, s->counts);
    int32_t after = 0;
    for (int32_t i = 0; i < s->table->lineCount; ++i) after += s->counts[i];
    if (after == sum) ++s->misses;
}

// Prices the counted values in bits and leaves the custom code lengths in lengths. A line used 10
// times with 4 range bits costs 70 bits under a 3-bit standard prefix and 50 under a 1-bit custom
// one.
JbtResult jb2_tableCosts(const jb2HuffTable* t, const int32_t* counts, int32_t* lengths,
                         int64_t* standardCost, int64_t* customCost, JbtState* st) {
    const JbtResult r = jb2_huffCodeLengths(counts, lengths, t->lineCount, st);
    if (r != JBT_OK) return r;
    int64_t standard = 0, custom = 0;
    for (int32_t i = 0; i < t->lineCount; ++i) {
        standard += int64_t(counts[i]) * (t->lines[i].prefLen + t->lines[i].rangeLen);
        custom += int64_t(counts[i]) * (lengths[i] + t->lines[i].rangeLen);
    }
    *standardCost = standard;
    *customCost = custom;
    return JBT_OK;
}

// With *custom 0 the result is one of the caller's candidate tables, not a copy; with *custom 1 it
// is a new table that the caller has to free. Without candidates the result is null and still
// JBT_OK.
JbtResult jb2_chooseTable(const jb2TableStats* stats, const int64_t* standardCosts,
                          const int64_t* customCosts, uint8_t* custom, jb2HuffTable** table,
                          int32_t n, uint8_t customAllowed, JbtState* st) {
    *custom = 0;
    *table = nullptr;
    if (n <= 0) return JBT_OK;
    // A candidate that cannot code a value is priced out, standard or custom.
    auto price = [&](int32_t i, int64_t cost) { return stats[i].misses ? INT64_MAX : cost; };
    int32_t best = 0;
    int64_t best_cost = price(0, standardCosts[0]);
    for (int32_t i = 1; i < n; ++i)
        if (price(i, standardCosts[i]) < best_cost) best_cost = price(i, standardCosts[best = i]);
    int32_t best_custom = -1;
    if (customAllowed)
        for (int32_t i = 0; i < n; ++i) {
            // A custom table must also earn back a surcharge of 160 bits plus 8 per line: with 15
            // lines it has to save more than 280 bits. Adding it before price() keeps INT64_MAX
            // from overflowing.
            const int64_t c = price(i, customCosts[i] + 160 + 8 * int64_t(stats[i].table->lineCount));
            if (c < best_cost) {
                best_cost = c;
                best_custom = i;
            }
        }
    if (best_custom < 0) {
        *table = const_cast<jb2HuffTable*>(stats[best].table);
        return JBT_OK;
    }
    // These lengths are not null, so the counts are not consulted: jb2_tableCosts must have filled
    // the lengths beforehand.
    const JbtResult r = jb2_newCustomTable(stats[best_custom].table, stats[best_custom].counts,
                                           stats[best_custom].lengths, st, table);
    if (r == JBT_OK) *custom = 1;
    return r;
}

// ---- Tables segment ----

namespace {

// Bits needed to write v, at least 1 because the header stores each width less one: 0 gives 1, 7
// gives 3, 8 gives 4.
int bits_for(uint32_t v) {
    int n = 0;
    while (n < 32 && (v >> n) != 0) ++n;
    return std::max(n, 1);
}

}  // namespace

JbtResult jb2_encodeTableSegment(jb2EncState* enc, Jb2SegmentInfo* seg) {
    if (!enc) return JBT_ERR_NULL_POINTER;
    JbtState* st = enc->state;
    if (!seg || !seg->part.tables.table) return report(st, JBT_ERR_NULL_POINTER);
    const jb2HuffTable* t = seg->part.tables.table;
    // The lines must be ordered as ordinary ones, then lower range, upper range and OOB; the
    // counts and indexes below rest on that.
    const int32_t ordinary =
        t->lineCount - (t->hasLower ? 1 : 0) - (t->hasUpper ? 1 : 0) - (t->hasOOB ? 1 : 0);
    if (ordinary < 0) return report(st, JBT_ERR_ASSERT);
    seg->referredCount = 0;
    seg->type = 53;
    seg->retain = 1;
    seg->deferredNonRetain = 0;
    JbtResult r = jb2_beginSegment(enc, seg);
    if (r != JBT_OK) return r;
    uint32_t max_pref = 0, max_range = 0;
    for (int32_t i = 0; i < t->lineCount; ++i) max_pref = std::max<uint32_t>(max_pref, t->lines[i].prefLen);
    for (int32_t i = 0; i < ordinary; ++i) max_range = std::max<uint32_t>(max_range, t->lines[i].rangeLen);
    const int htps = bits_for(max_pref), htrs = bits_for(max_range);
    if (htps > 8 || htrs > 8) return report(st, JBT_ERR_ASSERT);
    uint8_t head[9];
    // OOB is in bit 0, htps - 1 in bits 1 to 3, htrs - 1 in bits 4 to 6. With OOB, htps 4 and htrs
    // 5 the byte is 1 + 6 + 64 = 71.
    head[0] = uint8_t((t->hasOOB ? 1 : 0) | (htps - 1) << 1 | (htrs - 1) << 4);
    int32_t low = 0, high = 0;
    if (ordinary > 0) {
        low = t->lines[0].rangeLow;
        const jb2HuffLine& l = t->lines[ordinary - 1];
        // high is one past the last value covered: range low 16 with 4 range bits gives 32. A
        // reader finds each line's start by adding up range sizes from low, so ordinary lines must
        // follow each other without gaps.
        high = int32_t(int64_t(l.rangeLow) + (int64_t(1) << l.rangeLen));
    }
    imgforge::store_be32(head + 1, uint32_t(low));
    imgforge::store_be32(head + 5, uint32_t(high));
    r = jb2_putBytes(enc, head, sizeof head);
    if (r != JBT_OK) return r;
    Jb2BitFile* bits = nullptr;
    r = jb2BitFileOpenWriter(enc->dataSink, &bits);
    if (r != JBT_OK) return r;
    for (int32_t i = 0; i < ordinary && r == JBT_OK; ++i) {
        r = jb2BitFileWriteBits(bits, t->lines[i].prefLen, htps);
        if (r == JBT_OK) r = jb2BitFileWriteBits(bits, t->lines[i].rangeLen, htrs);
    }
    int32_t next = ordinary;
    const uint32_t lower = t->hasLower ? t->lines[next++].prefLen : 0;
    const uint32_t upper = t->hasUpper ? t->lines[next++].prefLen : 0;
    if (r == JBT_OK) r = jb2BitFileWriteBits(bits, lower, htps);
    if (r == JBT_OK) r = jb2BitFileWriteBits(bits, upper, htps);
    if (r == JBT_OK && t->hasOOB) r = jb2BitFileWriteBits(bits, t->lines[next].prefLen, htps);
    // A common decoder wants a bit beyond the last field it reads: a table whose fields
    // fill their last byte exactly gets one more zero byte, which T.88 readers skip.
    const int64_t field_bits = int64_t(ordinary) * (htps + htrs) + htps * (t->hasOOB ? 3 : 2);
    // Two ordinary lines with htps 3, htrs 2 and no OOB take 10 + 6 = 16 bits and get the extra
    // byte; three lines take 21 and do not.
    if (r == JBT_OK && field_bits % 8 == 0) r = jb2BitFileWriteBits(bits, 0, 8);
    // The writer is closed after an error too, and the first error is the one returned. Closing
    // must precede jb2_endSegment so that bits the writer still holds count towards the data
    // length.
    const JbtResult c = jb2BitFileCloseWriter(bits);
    if (r == JBT_OK) r = c;
    if (r != JBT_OK) return r;
    jb2_endSegment(enc, seg);
    return JBT_OK;
}
