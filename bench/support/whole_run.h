// One operation run by name over a whole page held in memory, a number of lines a call:
// the shape the colour and writer benchmarks time, where the run's set-up belongs inside
// the loop.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_state.h"

namespace benchsupport {

// The output bytes of op over data (h's lines) when keep, else a single byte once the last
// line has gone through; empty when the init or a process call fails. args are the
// operation's entries without "input:h" and the end word.
inline std::vector<std::uint8_t> run_whole(const char* name, const std::vector<QEngWord>& args, QEngGenericHeader& h,
                                           const std::vector<std::uint8_t>& data, bool keep, int chunk_lines = 32) {
    QEngHeaderStruct* inputs[2] = {reinterpret_cast<QEngHeaderStruct*>(&h), nullptr};
    std::vector<QEngWord> argv = {QEngWord("input:h"), QEngWord(inputs), 0};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(QENG_ARGV_END);
    std::vector<std::uint8_t> out;
    QEngState* st = nullptr;
    if (QEngCallInitByName(name, argv.data(), &st) != 1) {
        QEngCallEnd(st);
        return out;
    }
    const std::size_t line = std::size_t(QEngHeaderGetTotalBytes(reinterpret_cast<QEngHeaderStruct*>(&h)));
    const int height = int(h.dims[1]);
    for (int y = 0; y < height; y += chunk_lines) {
        const int n = std::min(chunk_lines, height - y);
        QEngChunk* c = st->inChunks[0];
        *c = QEngChunk{};
        c->data = const_cast<unsigned char*>(data.data()) + std::size_t(y) * line;
        c->lines = n;
        c->bytes = int(std::size_t(n) * line);
        c->flags = y + n >= height ? QENG_CHUNK_LAST : 0;
        if (QEngCallProcess(st) != 1) {
            out.clear();
            break;
        }
        const QEngChunk* o = st->outChunks[0];
        if (keep && o->bytes > 0) out.insert(out.end(), o->data, o->data + o->bytes);
        else
            benchmark::DoNotOptimize(o->data);
        if (y + n >= height && out.empty()) out.push_back(1);  // done, nothing kept
    }
    QEngCallEnd(st);
    return out;
}

// A writer run by name (its args without "input:h" and the end word) over height rows of a
// pixel-interleaved internal page, line_bytes a row, 64 lines a call: true when the init,
// every call and the end succeeded.
inline bool run_writer(const char* op, const std::uint8_t* rows, std::size_t line_bytes, int width, int height,
                       int parts, int bits, int photometry, std::vector<QEngWord> args) {
    QEngGenericHeader h{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = std::uint32_t(parts);
    for (int i = 0; i < parts; ++i) h.bitsPerSample[i] = std::uint32_t(bits);
    h.dimCount = 2;
    h.dims[0] = std::uint32_t(width);
    h.dims[1] = std::uint32_t(height);
    h.interleave = QENG_INTERLEAVE_PIXEL;
    h.photometry = photometry;
    QEngHeaderFillInBytes(reinterpret_cast<QEngHeaderStruct*>(&h));
    QEngHeaderStruct* inputs[2] = {reinterpret_cast<QEngHeaderStruct*>(&h), nullptr};
    args.insert(args.end(), {QEngWord("input:h"), reinterpret_cast<QEngWord>(inputs), 0, QENG_ARGV_END});
    QEngState* st = nullptr;
    bool ok = QEngCallInitByName(op, args.data(), &st) == 1;
    for (int y = 0; ok && y < height; y += 64) {
        const int n = std::min(64, height - y);
        QEngChunk& c = *st->inChunks[0];
        c = QEngChunk{};
        c.data = const_cast<std::uint8_t*>(rows) + std::size_t(y) * line_bytes;
        c.bytes = int(std::size_t(n) * line_bytes);
        c.lines = n;
        c.flags = y + n >= height ? QENG_CHUNK_LAST : 0;
        ok = QEngCallProcess(st) == 1;
    }
    if (st != nullptr) ok = QEngCallEnd(st) == 1 && ok;
    return ok;
}

}  // namespace benchsupport
