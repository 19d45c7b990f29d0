// What the JBIG2 benchmarks share: one library state for the run, the nominal template 0
// and the writing of a whole segment with its patched data length.
#pragma once

#include <cstdint>

#include "jbt_state.h"
#include "lib/jbig2/jbt/libjbig2/jb2enc.h"

namespace benchsupport {

inline JbtState* state() {
    static JbtState* st = [] {
        JbtState* s = nullptr;
        Jbt_initJbtState(&s, nullptr, nullptr, nullptr, nullptr, 0, 0);
        return s;
    }();
    return st;
}

inline const Jb2GenericTemplate template0 = {0, {3, -3, 2, -2}, {-1, -1, -2, -2}, 1};

inline void put_be32(Jb2DataSink* sink, std::uint32_t v) {
    const std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8),
                               std::uint8_t(v)};
    jb2_sinkWrite(sink, b, 4, nullptr);
}

// A segment of page 1 whose data the callback writes.
template <class Data>
void segment(jb2EncState* enc, std::uint8_t type, Data&& data) {
    Jb2SegmentInfo seg{};
    seg.number = std::uint32_t(jb2_nextSegmentNumber(enc));
    seg.type = type;
    seg.pageAssociation = 1;
    jb2_writeSegmentHeader(enc, &seg);
    jb2_sinkResetTotal(enc->dataSink);
    data();
    seg.dataLength = std::uint32_t(jb2_sinkTotal(enc->dataSink));
    jb2_patchDataLength(enc, &seg);
}

}  // namespace benchsupport
