// What the JBIG2 benchmarks share: one library state for the run, the nominal template 0,
// the writing of a whole segment with its patched data length, jbig2dec's reading of a
// stream pair and a CPU clock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "jbt_state.h"
#include "lib/jbig2/jbt/libjbig2/jb2enc.h"
#include "testsupport.h"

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

// Page information of a width x height page at 300 dpi, no flags.
inline void page_info_segment(jb2EncState* enc, Jb2DataSink* sink, int32_t width, int32_t height) {
    segment(enc, 48, [&] {
        put_be32(sink, std::uint32_t(width));
        put_be32(sink, std::uint32_t(height));
        put_be32(sink, 300);
        put_be32(sink, 300);
        const std::uint8_t tail[3] = {0, 0, 0};
        jb2_sinkWrite(sink, tail, 3, nullptr);
    });
}

// The thread's CPU time in milliseconds: for benchmarks that time two coders in turn.
inline double thread_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// The page jbig2dec (the program) makes of a globals and a page stream, as PBM rows
// (width + 7) / 8 bytes each, 1 black; empty when it fails or the size differs.
inline std::vector<std::uint8_t> jbig2dec_rows(const std::vector<std::uint8_t>& globals,
                                               const std::vector<std::uint8_t>& page, int width,
                                               int height) {
    testsupport::TempDir dir;
    testsupport::write_file(dir / "g.jb2", globals);
    testsupport::write_file(dir / "p.jb2", page);
    if (testsupport::run("jbig2dec -e -t pbm -o " + (dir / "o.pbm").string() + " " + (dir / "g.jb2").string() +
                         " " + (dir / "p.jb2").string() + " >/dev/null 2>&1") != 0)
        return {};
    std::vector<std::uint8_t> pbm = testsupport::read_file(dir / "o.pbm");
    const std::string head = "P4\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
    const std::size_t rows = (std::size_t(width) + 7) / 8 * std::size_t(height);
    if (pbm.size() != head.size() + rows || !std::equal(head.begin(), head.end(), pbm.begin())) return {};
    pbm.erase(pbm.begin(), pbm.begin() + std::ptrdiff_t(head.size()));
    return pbm;
}

}  // namespace benchsupport
