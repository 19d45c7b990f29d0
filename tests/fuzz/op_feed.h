// Feeds an initialised operation a raster of whole lines, step lines a call, the last
// chunk marked, until its output ends, a call fails or the calls run out (alone, or beside
// an INFO stream); and feeds a decoding operation its coded bytes in pieces, then takes
// the output it still holds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_reach.h"

#include "qeng_argv.h"
#include "qeng_compdata.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_state.h"

namespace fuzzfeed {

// Feeds rows (lines of line_bytes) step lines a call, the last chunk marked, until the
// output ends, a call fails, max_calls calls have run or done(lines fed, lines of this
// call, call) holds after a call.
template <class Done>
void feed_until(QEngState* st, unsigned char* rows, std::size_t line_bytes, std::size_t lines, std::size_t step,
                std::size_t max_calls, Done done) {
    for (std::size_t y = 0, call = 0; call < max_calls; ++call) {
        const std::size_t n = std::min(step, lines - y);
        QEngChunk& ci = *st->inChunks[0];
        ci = QEngChunk{};
        ci.data = n != 0 ? rows + y * line_bytes : nullptr;
        ci.bytes = int(n * line_bytes);
        ci.lines = int(n);
        ci.flags = y + n >= lines ? QENG_CHUNK_LAST : 0;
        y += n;
        const int r = QEngCallProcess(st);
        ci = QEngChunk{};
        if (r != 1 && r != 2) return;
        const QEngChunk* out = st->outChunks != nullptr ? st->outChunks[0] : nullptr;
        if (out != nullptr && (out->flags & QENG_CHUNK_LAST) != 0) return;
        if (done(y, n, call)) return;
    }
}

// Feeds step lines a call (0: all at once); once the lines are done, one empty call more.
inline void feed(QEngState* st, unsigned char* rows, std::size_t line_bytes, std::size_t lines, std::size_t step) {
    if (step == 0) step = lines;
    feed_until(st, rows, line_bytes, lines, step, 3 * lines + 4,
               [lines](std::size_t y, std::size_t n, std::size_t) { return y >= lines && n == 0; });
}

// Feeds step lines a call, then empty calls while the operation may still be working off
// what it holds: slack calls beyond one a line, max_calls in all.
inline void feed_with_slack(QEngState* st, unsigned char* rows, std::size_t line_bytes, std::size_t lines,
                            std::size_t step, std::size_t slack, std::size_t max_calls = 400) {
    feed_until(st, rows, line_bytes, lines, step, max_calls,
               [lines, slack](std::size_t y, std::size_t, std::size_t call) { return y >= lines && call > lines + slack; });
}

// Feeds rows one line a call, the last marked, while the calls succeed.
inline void feed_by_line(QEngState* st, unsigned char* rows, int line, int lines) {
    QEngChunk* in = st->inChunks[0];
    for (int y = 0; y < lines; ++y) {
        *in = QEngChunk{};
        in->data = rows + y * line;
        in->bytes = line;
        in->lines = 1;
        in->flags = y == lines - 1 ? QENG_CHUNK_LAST : 0;
        const int r = QEngCallProcess(st);
        if (r != 1 && r != 2) break;
    }
}

// Feeds image (height lines of line bytes) 3 lines a call on input im, each piece a copy,
// the last marked, and beside it on input ii the INFO stream records (whole records of
// record_bytes) in the second call, marked last; until output 0 ends, a call fails or 40
// calls have run.
inline void feed_beside_records(QEngState* st, unsigned im, unsigned ii, const std::vector<unsigned char>& image,
                                std::size_t line, unsigned height, const std::vector<unsigned char>& records,
                                std::size_t record_bytes) {
    for (unsigned at = 0, call = 0; call < 40; ++call) {
        const unsigned n = at < height ? std::min(3u, height - at) : 0;
        std::vector<unsigned char> rows(image.begin() + long(at * line), image.begin() + long((at + n) * line));
        std::vector<unsigned char> recs;
        if (call == 1) recs = records;
        QEngChunk& ci = *st->inChunks[im];
        ci = QEngChunk{};
        ci.data = rows.empty() ? nullptr : rows.data();
        ci.bytes = int(rows.size());
        ci.lines = int(n);
        ci.flags = n != 0 && at + n >= height ? QENG_CHUNK_LAST : 0;
        QEngChunk& cf = *st->inChunks[ii];
        cf = QEngChunk{};
        cf.data = recs.empty() ? nullptr : recs.data();
        cf.bytes = int(recs.size());
        cf.lines = int(recs.size() / record_bytes);
        cf.flags = call == 1 ? QENG_CHUNK_LAST : 0;
        at += n;
        const int r = QEngCallProcess(st);
        ci = QEngChunk{};
        cf = QEngChunk{};
        if (r != 1 && r != 2) break;
        const QEngChunk* out = st->outChunks != nullptr ? st->outChunks[0] : nullptr;
        if (out != nullptr && (out->flags & QENG_CHUNK_LAST) != 0) break;
    }
}

// Feeds image (height lines of line bytes) lines_per_call lines a call, each piece a copy
// of its own so that a read past it is caught, then empty last chunks once the lines are
// done, until output 0 ends, a call fails or max_calls calls have run.
inline void feed_copies(QEngState* st, const std::vector<unsigned char>& image, std::size_t line, unsigned height,
                        unsigned lines_per_call, unsigned max_calls) {
    bool ended = false;
    for (unsigned at = 0, calls = 0; !ended && calls < max_calls; ++calls) {
        const unsigned n = at < height ? std::min(lines_per_call, height - at) : 0;
        std::vector<unsigned char> rows(image.begin() + long(at * line), image.begin() + long((at + n) * line));
        QEngChunk* in = st->inChunks[0];
        *in = QEngChunk{};
        in->data = rows.empty() ? nullptr : rows.data();
        in->bytes = int(rows.size());
        in->lines = int(n);
        in->flags = at + n >= height ? QENG_CHUNK_LAST : 0;
        at += n;
        const int r = QEngCallProcess(st);
        if (r != 1 && r != 2) break;
        const QEngChunk* out = st->outChunks != nullptr ? st->outChunks[0] : nullptr;
        ended = out != nullptr && (out->flags & QENG_CHUNK_LAST) != 0;
    }
}

// How feed_raw treats a call.
struct RawFeed {
    bool clear_output = false;     // the output chunk is cleared before each call
    bool stop_when_idle = false;   // stop once a call after the input took nothing and gave nothing
};

// Feeds image's bytes step lines a call (a short last piece claims a line), unmarked: the
// operation ends on the lines its header announces. Each piece is a copy overwritten once
// its call returns, so a producer that keeps a pointer into it reads garbage; the last byte
// of each output chunk is read. Until the output ends, a call fails or max_calls have run.
inline void feed_raw(QEngState* st, const std::vector<unsigned char>& image, std::size_t line, std::size_t step,
                     std::size_t max_calls, const RawFeed& how = {}) {
    std::size_t at = 0;
    bool ended = false;
    for (std::size_t call = 0; call < max_calls && !ended; ++call) {
        QEngChunk* in = st->inChunks[0];
        *in = QEngChunk{};
        std::vector<unsigned char> chunk;
        if (at < image.size()) {
            const std::size_t n = std::min<std::size_t>(step * line, image.size() - at);
            chunk.assign(image.begin() + long(at), image.begin() + long(at + n));
            at += n;
            in->data = chunk.data();
            in->bytes = int(chunk.size());
            in->lines = int((chunk.size() + line - 1) / line);
        }
        if (how.clear_output) *st->outChunks[0] = QEngChunk{};
        const int r = QEngCallProcess(st);
        if (r != 1 && r != 2) break;
        const QEngChunk* out = st->outChunks[0];
        if (out->lines > 0 && out->data != nullptr && out->bytes > 0) {
            volatile unsigned char sink = out->data[out->bytes - 1];
            (void)sink;
        }
        ended = (out->flags & QENG_CHUNK_LAST) != 0;
        std::fill(chunk.begin(), chunk.end(), 0xA5);
        if (how.stop_when_idle && at >= image.size() && chunk.empty() && out->lines == 0) break;
    }
}

// How feed_coded treats the edges of a stream.
struct CodedFeed {
    bool feed_empty = false;       // an empty stream still gets one (last) chunk
    bool output_in_bytes = false;  // output counts by its bytes, not its lines
    bool drain_after_failure = true;
};

// Feeds size coded bytes to st's first input, step bytes a call (a copy of each piece, so
// the operation cannot read past it), the last chunk marked, until a call fails; then asks
// for the output still held, one chunk a call, at most 64 calls. Output reached is marked.
inline void feed_coded(QEngState* st, const std::uint8_t* data, std::size_t size, std::size_t step,
                       const CodedFeed& how = {}) {
    auto produced = [&](const QEngChunk* o) {
        return o != nullptr && (how.output_in_bytes ? o->bytes > 0 : o->lines > 0);
    };
    std::vector<std::uint8_t> piece;
    bool failed = false;
    for (std::size_t at = 0; at < size || (how.feed_empty && at == 0); at += step) {
        const std::size_t n = size - at < step ? size - at : step;
        piece.assign(data + at, data + at + n);
        QEngChunk* in = st->inChunks[0];
        *in = QEngChunk{};
        in->data = piece.data();
        in->bytes = static_cast<int>(n);
        in->lines = static_cast<int>(n);
        in->flags = at + n >= size ? QENG_CHUNK_LAST : 0;
        const int r = QEngCallProcess(st);
        *in = QEngChunk{};
        if (r != 1 && r != 2) {
            failed = true;
            break;
        }
        if (produced(st->outChunks[0])) fuzzreach::mark();
        if (size == 0) break;
    }
    for (int k = 0; k < 64 && (how.drain_after_failure || !failed); ++k) {
        const int r = QEngCallProcess(st);
        if (r != 1 && r != 2) break;
        const QEngChunk* o = st->outChunks[0];
        if (produced(o)) fuzzreach::mark();
        if (o != nullptr && (o->flags & QENG_CHUNK_LAST)) break;
    }
}

// One step of a compression stack: its code and its parameter text (none: null).
struct Coding {
    int code;
    const char* params = nullptr;
};

// Decodes data with operation op (under "decode:"), fed as feed_coded feeds it. The input
// header is a copy of raw whose compression stack holds codings, pushed in order.
inline void decode_coded(const char* op, QEngHeaderStruct* raw, const std::vector<Coding>& codings,
                         const std::uint8_t* data, std::size_t size, std::size_t step, const CodedFeed& how = {}) {
    QEngHeaderStruct* h = raw->copy(raw);
    if (h == nullptr) return;
    QEngCompressionData* comp = nullptr;
    if (QEngCreateCompressionData(&comp) == 1) {
        for (const Coding& c : codings) QEngPushCompressionData(comp, c.code, c.params);
        QEngSaveCompressionData(h, comp);
        comp->free(comp);
    }
    QEngHeaderStruct* inputs[2] = {h, nullptr};
    QEngWord argv[] = {QEngWord("input:h"), QEngWord(inputs), 0, QEngWord("decode:"), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    if (QEngCallInitByName(op, argv, &st) == 1) feed_coded(st, data, size, step, how);
    if (st != nullptr) QEngCallEnd(st);
    h->free(h);
}

}  // namespace fuzzfeed
