/*
 * Runs an engine operation by name from init to end, feeding its inputs in bands of lines and
 * adding up what comes out. A caller describes each input with a header, which scanline_header can
 * build, and run_engine passes those headers at init and then hands over the rows call by call.
 * The run stops at the output's last chunk, at a failed call, or at one of the two call limits.
 */
#include "engine_run.h"

#include <algorithm>
#include <cstdio>

#include "qeng_argv.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_state.h"

namespace benchsupport {

namespace {

// Bounds an operation that keeps producing output without ever flagging a last chunk.
constexpr long max_calls = 1L << 20;
// Calls without input or output after which an operation counts as stalled.
constexpr long idle_calls = 64;

// A failed init may leave no state, and then the message is empty.
void report(const char* op, QEngState* st, const char* step) {
    const char* text = st != nullptr ? QEngGetErrorMsg(st) : nullptr;
    std::fprintf(stderr, "%s: %s failed: %s\n", op, step, text != nullptr ? text : "");
}

}  // namespace

// Mask parts come after the image parts in bitsPerSample, so 3 parts and 1 mask fill entries 0 to
// 3.
QEngGenericHeader scanline_header(int width, int height, int parts, int photometry, int masks) {
    QEngGenericHeader h{};
    QEngInitGenericHeader(header_of(h));
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = unsigned(parts);
    h.maskParts = unsigned(masks);
    for (int k = 0; k < parts + masks; ++k) h.bitsPerSample[k] = 8;
    h.dimCount = 2;
    h.dims[0] = unsigned(width);
    h.dims[1] = unsigned(height);
    h.interleave = QENG_INTERLEAVE_SCANLINE;
    h.photometry = photometry;
    QEngHeaderFillInBytes(header_of(h));
    return h;
}

// A stalled run comes back with ok true and ended false, so callers need to look at both. keep may
// be null; the bytes are counted either way.
EngineRun run_engine(const char* op, std::vector<QEngWord> args, const std::vector<EngineInput>& inputs,
                     int lines_per_call, std::vector<std::uint8_t>* keep) {
    EngineRun run;
    std::vector<QEngHeaderStruct*> headers;
    for (const EngineInput& in : inputs) headers.push_back(in.header);
    // The null entry ends the list, whose storage lives until this function returns, past
    // QEngCallEnd.
    headers.push_back(nullptr);
    if (!inputs.empty()) args.insert(args.end(), {QEngWord("input:h"), QEngWord(headers.data()), 0});
    args.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    if (QEngCallInitByName(op, args.data(), &st) != 1) {
        report(op, st, "init");
        if (st != nullptr) QEngCallEnd(st);
        return run;
    }
    // Without a positive lines_per_call, input 0 goes in whole; the minimum of 1 keeps y
    // advancing.
    const long step = lines_per_call > 0 ? lines_per_call : std::max(inputs.empty() ? 0 : inputs[0].height, 1);
    std::vector<int> fed(inputs.size(), 0);
    run.ok = true;
    // y is input 0's line at which this call's lines begin; it runs on past input 0's end so
    // that an input lying lower still gets its lines.
    for (long y = 0, calls = 0, idle = 0; run.ok && !run.ended && calls < max_calls && idle < idle_calls;
         ++calls, y += step) {
        bool fed_any = false;
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            const EngineInput& in = inputs[k];
            QEngChunk* c = st->inChunks[k];
            *c = QEngChunk{};
            const long end = std::min<long>(in.height, y + step - in.offset);
            const int n = int(std::max<long>(0, end - fed[k]));
            // An input not yet begun or already finished keeps its cleared chunk, so no old lines
            // or flag are seen again.
            if (n == 0) continue;
            c->data = const_cast<std::uint8_t*>(in.rows) + std::size_t(fed[k]) * in.line_bytes;
            c->lines = n;
            c->bytes = int(std::size_t(n) * in.line_bytes);
            fed[k] += n;
            c->flags = fed[k] >= in.height ? QENG_CHUNK_LAST : 0;
            fed_any = true;
        }
        const int r = QEngCallProcess(st);
        run.ok = r == 1 || r == 2;
        if (!run.ok) {
            report(op, st, "process");
            break;
        }
        // A missing output chunk counts as an empty one.
        const QEngChunk o = st->outChunks != nullptr && st->outChunks[0] != nullptr ? *st->outChunks[0] : QEngChunk{};
        run.lines += o.lines;
        if (o.data != nullptr && o.bytes > 0) {
            run.bytes += std::size_t(o.bytes);
            const auto* bytes = static_cast<const std::uint8_t*>(o.data);
            if (keep != nullptr) keep->insert(keep->end(), bytes, bytes + o.bytes);
        }
        run.ended = (o.flags & QENG_CHUNK_LAST) != 0;
        idle = fed_any || o.lines > 0 || o.bytes > 0 ? 0 : idle + 1;
    }
    // Also reached after a failed process call, since the break leaves just the loop.
    QEngCallEnd(st);
    return run;
}

}  // namespace benchsupport
