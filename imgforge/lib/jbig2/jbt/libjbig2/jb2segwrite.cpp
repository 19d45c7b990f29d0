// Segment output: the segment header of T.88 7.2 with its data length reserved and
// patched in once the data are written, the region segment information field of T.88
// 7.4.1, and the referred-to list a writer builds.
#include <algorithm>
#include <cstring>

#include "../../../../core/byteorder.h"
#include "../jbt_internal.h"
#include "jb2enc.h"

using namespace imgforge::jbt;
using imgforge::store_be16;
using imgforge::store_be32;

namespace {

// A header is at most 4 + 1 + 4 + ceil((n + 1) / 8) + 4n + 4 + 4 bytes; it is gathered in
// blocks of this size so a header of any count needs no allocation.
constexpr std::size_t block_bytes = 64;

struct Gather {
    explicit Gather(Jb2DataSink* s) : sink(s) {}
    Jb2DataSink* sink;
    uint8_t buf[block_bytes] = {};
    std::size_t used = 0;
    JbtResult result = JBT_OK;

    void put(const uint8_t* p, std::size_t n) {
        if (used + n > block_bytes) flush();
        std::memcpy(buf + used, p, n);
        used += n;
    }
    void byte(uint8_t b) { put(&b, 1); }
    void be16(uint32_t v) {
        uint8_t b[2];
        store_be16(b, static_cast<uint16_t>(v));
        put(b, 2);
    }
    void be32(uint32_t v) {
        uint8_t b[4];
        store_be32(b, v);
        put(b, 4);
    }
    void flush() {
        if (used == 0 || result != JBT_OK) {
            used = 0;
            return;
        }
        intptr_t written = 0;
        const JbtResult r = jb2_sinkWrite(sink, buf, static_cast<intptr_t>(used), &written);
        if (r != JBT_OK || written != static_cast<intptr_t>(used))
            result = report(sink->state, JBT_ERR_WRITE);
        used = 0;
    }
};

JbtResult write_all(Jb2DataSink* sink, const uint8_t* p, intptr_t n) {
    intptr_t written = 0;
    const JbtResult r = jb2_sinkWrite(sink, p, n, &written);
    if (r != JBT_OK || written != n) return report(sink->state, JBT_ERR_WRITE);
    return JBT_OK;
}

}  // namespace

JbtResult jb2_writeSegmentHeader(jb2EncState* enc, const Jb2SegmentInfo* seg) {
    JbtState* st = enc->state;
    const int32_t n = seg->referredCount;
    if (n < 0 || (n > 0 && !seg->referredNumbers)) return report(st, JBT_ERR_ASSERT);
    // Every check comes before the first byte, so a refused header leaves no trace.
    for (int32_t i = 0; i < n; ++i)
        if (seg->referredNumbers[i] >= seg->number) return report(st, JBT_ERR_ASSERT);
    auto retained = [seg](int32_t i) -> uint8_t {
        return seg->referredRetain && seg->referredRetain[i] ? 1 : 0;
    };

    Gather g(enc->headerSink);
    g.be32(seg->number);
    const bool long_page = seg->pageAssociation >= 256;
    g.byte(static_cast<uint8_t>((seg->type & 0x3F) | (long_page ? 0x40 : 0) |
                                (seg->deferredNonRetain ? 0x80 : 0)));
    // T.88 7.2.4: up to four referred-to segments fit the short form's three count bits.
    if (n <= 4) {
        uint8_t b = static_cast<uint8_t>((n << 5) | (seg->retain ? 1 : 0));
        for (int32_t i = 0; i < n; ++i) b = static_cast<uint8_t>(b | (retained(i) << (i + 1)));
        g.byte(b);
    } else {
        g.be32(static_cast<uint32_t>(n) | 0xE0000000u);
        uint8_t b = seg->retain ? 1 : 0;
        for (int32_t i = 0; i < std::min<int32_t>(n, 7); ++i)
            b = static_cast<uint8_t>(b | (retained(i) << (i + 1)));
        g.byte(b);
        for (int32_t k = 7; k < n; k += 8) {
            b = 0;
            for (int32_t j = 0; j < 8 && k + j < n; ++j)
                b = static_cast<uint8_t>(b | (retained(k + j) << j));
            g.byte(b);
        }
    }
    // T.88 7.2.5: the width of a referred-to number follows this segment's own number.
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t r = seg->referredNumbers[i];
        if (seg->number <= 256)
            g.byte(static_cast<uint8_t>(r));
        else if (seg->number <= 65536)
            g.be16(r);
        else
            g.be32(r);
    }
    if (long_page)
        g.be32(seg->pageAssociation);
    else
        g.byte(static_cast<uint8_t>(seg->pageAssociation));
    g.flush();
    if (g.result != JBT_OK) return g.result;
    // The data length follows once the data are written (jb2_patchDataLength).
    const JbtResult r = jb2_sinkSkip(enc->headerSink, 4);
    return r == JBT_OK ? JBT_OK : report(st, JBT_ERR_WRITE);
}

void jb2_patchDataLength(jb2EncState* enc, const Jb2SegmentInfo* seg) {
    uint8_t b[4];
    store_be32(b, seg->dataLength);
    if (jb2_sinkPatch(enc->headerSink, 4, b) != JBT_OK) report(enc->state, JBT_ERR_ASSERT);
}

JbtResult jb2_writeRegionInfo(jb2EncState* enc, Jb2DataSink* sink, const Jb2RegionInfo* info) {
    if (info->combOp > 4) return report(enc->state, JBT_ERR_ASSERT);
    uint8_t b[17];
    store_be32(b, info->width);
    store_be32(b + 4, info->height);
    store_be32(b + 8, info->x);
    store_be32(b + 12, info->y);
    b[16] = info->combOp;
    return write_all(sink, b, sizeof b);
}

JbtResult jb2_addReferredSegments(jb2EncState* enc, Jb2SegmentInfo* seg,
                                  Jb2SegmentInfo* const* referred, int32_t n) {
    JbtState* st = enc->state;
    if ((seg->referredCount != 0 && !seg->referredNumbers) || seg->referredCount < 0 || n < 0 ||
        (n > 0 && !referred))
        return report(st, JBT_ERR_ASSERT);
    if (n == 0) return JBT_OK;
    const int64_t total = int64_t(seg->referredCount) + n;
    if (total > INT32_MAX / 4) return report(st, JBT_ERR_ASSERT);
    const auto count = static_cast<std::size_t>(total);
    auto* numbers = static_cast<uint32_t*>(
        seg->referredNumbers ? st->realloc(seg->referredNumbers, count * sizeof(uint32_t))
                             : st->malloc(count * sizeof(uint32_t)));
    if (!numbers) return report(st, JBT_ERR_NO_MEMORY);
    seg->referredNumbers = numbers;
    const bool had_flags = seg->referredRetain != nullptr;
    auto* flags = static_cast<uint8_t*>(had_flags ? st->realloc(seg->referredRetain, count)
                                                  : st->malloc(count));
    // The number array may now be larger than the count: harmless, the count still holds.
    if (!flags) return report(st, JBT_ERR_NO_MEMORY);
    seg->referredRetain = flags;
    // A record with numbers but no flag array had every flag 0.
    if (!had_flags) std::memset(flags, 0, static_cast<std::size_t>(seg->referredCount));
    for (int32_t i = 0; i < n; ++i) {
        numbers[seg->referredCount + i] = referred[i]->number;
        flags[seg->referredCount + i] = 0;
    }
    seg->referredCount = static_cast<int32_t>(total);
    return JBT_OK;
}
