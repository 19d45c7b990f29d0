// A stand-in for the rendering family's "frame", which resize runs by name, keeping its
// outside mode as resize relies on it:
//   frame  "outside:" "thick:#i" "value:#i" "input:h": the output is the input enlarged by
//          the thicknesses left, right, top, bottom, the input's pixels at (left, top); the
//          border takes "value" per part (the last repeated) and without it full scale
//          ((1 << bits) - 1) in image parts and 0 in mask and extra parts. Scanline or pixel
//          interleave, 1, 8 or 16 bits a sample. Without "outside" it refuses.
// Each init is recorded in frame_calls() as "outside thick=l r t b value=v ...".
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/descriptors.h"
#include "qeng_argv.h"
#include "qeng_desc.h"
#include "qeng_hdrmgr.h"
#include "qeng_memory.h"
#include "qeng_messages.h"
#include "qeng_state.h"

namespace framestandin {

// Runs a border-adding operation inside the engine and logs how it was started, so a test can
// check both the pixels and the arguments passed. A Registration hands the engine a descriptor;
// from there frame_init checks the arguments and builds the widened header, frame_process turns
// chunks of input lines into bordered rows, and frame_end releases what the run holds. Data for
// one run sits in FrameOp, reached by casting the state pointer. The call log is shared by the
// whole process, and this mutex guards it.
inline std::mutex& lock() {
    static std::mutex m;
    return m;
}
// Returns the log itself without locking; frame_init and take_calls hold lock() around it, and a
// new caller has to do the same.
inline std::vector<std::string>& frame_calls() {
    static std::vector<std::string> c;
    return c;
}
// Swaps the log with an empty vector under the lock, so a caller gets just the calls made since
// the last take.
inline std::vector<std::string> take_calls() {
    std::lock_guard<std::mutex> hold(lock());
    std::vector<std::string> c;
    c.swap(frame_calls());
    return c;
}

// state must stay first: frame_init allocates sizeof(FrameOp) bytes as a QEngState, and the
// process and end functions cast that pointer straight back. The output buffer is held by pointer
// since no constructor runs on the block.
struct FrameOp {
    QEngState state;
    QEngChunk in_chunk, out_chunk;
    QEngChunk* in_list[2];
    QEngChunk* out_list[2];
    QEngHeaderStruct* headers[2];
    // Borrowed from the caller and read again in frame_process, so the input header has to outlive
    // the run; headers[0] is the operation's own copy.
    QEngHeaderStruct* in;
    std::vector<unsigned char>* out;
    // Held as left, right, top, bottom; fill has one border value per part, already resolved by
    // frame_init.
    unsigned thick[4];
    unsigned fill[QENG_HDR_MAX_PARTS];
    bool started;
};

inline unsigned parts_of(const QEngHeaderStruct& h) { return h.imageParts + h.maskParts + h.extraParts; }

// Stores sample v of part p, pixel x, into a line of h.
inline void put(const QEngHeaderStruct& h, unsigned char* line, unsigned p, std::size_t x, unsigned v) {
    const bool pixel = h.interleave == QENG_INTERLEAVE_PIXEL;
    const unsigned bits = h.bitsPerSample[pixel ? 0 : p];
    std::size_t at = 0;
    if (!pixel)
        for (unsigned q = 0; q < p; ++q) at += h.bytesPerLine[q];
    // With 3 parts in pixel interleave, x = 4 and p = 1 give sample 13. In scanline the index is
    // just 4, counted from the start of part 1, which "at" has already skipped to.
    const std::size_t index = pixel ? x * parts_of(h) + p : x;
    if (bits == 16) {
        const auto w = static_cast<std::uint16_t>(v);
        std::memcpy(line + at + 2 * index, &w, 2);
    } else if (bits == 8) {
        line[at + index] = static_cast<unsigned char>(v);
    } else {
        // Bits run from the top of each byte: index 10 lands in byte 1 at bit 5. Clearing that bit
        // before setting it leaves the seven neighbours alone.
        unsigned char& b = line[at + index / 8];
        const unsigned bit = 7 - unsigned(index % 8);
        b = static_cast<unsigned char>((b & ~(1u << bit)) | ((v & 1u) << bit));
    }
}
// Uses the same addressing as put, so the two must change together. frame_process reads through
// the input's header and writes through the output's, because their line sizes differ.
inline unsigned get(const QEngHeaderStruct& h, const unsigned char* line, unsigned p, std::size_t x) {
    const bool pixel = h.interleave == QENG_INTERLEAVE_PIXEL;
    const unsigned bits = h.bitsPerSample[pixel ? 0 : p];
    std::size_t at = 0;
    if (!pixel)
        for (unsigned q = 0; q < p; ++q) at += h.bytesPerLine[q];
    const std::size_t index = pixel ? x * parts_of(h) + p : x;
    if (bits == 16) {
        std::uint16_t w;
        std::memcpy(&w, line + at + 2 * index, 2);
        return w;
    }
    if (bits == 8) return line[at + index];
    return (line[at + index / 8] >> (7 - index % 8)) & 1u;
}

inline int frame_process(QEngState* st) {
    auto& op = *reinterpret_cast<FrameOp*>(st);
    const QEngHeaderStruct& ih = *op.in;
    const QEngHeaderStruct& oh = *op.headers[0];
    const std::size_t in_line = std::size_t(QEngHeaderGetTotalBytes(&ih));
    const std::size_t out_line = std::size_t(QEngHeaderGetTotalBytes(&oh));
    const QEngChunk in = op.in_chunk;
    // A chunk without data counts as zero lines but is still processed, so an empty final chunk
    // can bring the bottom border.
    const unsigned lines = in.lines > 0 && in.data != nullptr ? unsigned(in.lines) : 0;
    const bool last = (in.flags & 1) != 0;
    // Reads started before it is set below. Thicknesses 2 3 1 4 with five lines in one final chunk
    // give 5 + 1 + 4 = 10 rows; the same lines split as 2 and 3 give 3 rows, then 7.
    const unsigned rows = lines + (op.started ? 0 : op.thick[2]) + (last ? op.thick[3] : 0);
    // The one buffer is refilled per call, so the data put in out_chunk lasts only until the next
    // call.
    op.out->assign(std::size_t(rows) * out_line, 0);
    auto border_row = [&](unsigned char* o) {
        for (unsigned p = 0; p < parts_of(oh); ++p)
            for (std::size_t x = 0; x < oh.dims[0]; ++x) put(oh, o, p, x, op.fill[p]);
    };
    unsigned r = 0;
    if (!op.started)
        for (unsigned k = 0; k < op.thick[2]; ++k) border_row(op.out->data() + std::size_t(r++) * out_line);
    op.started = true;
    for (unsigned l = 0; l < lines; ++l) {
        unsigned char* o = op.out->data() + std::size_t(r++) * out_line;
        // The whole row is painted as border first and the input laid over it from x = thick[0],
        // which leaves both side margins filled.
        border_row(o);
        const unsigned char* s = in.data + std::size_t(l) * in_line;
        for (unsigned p = 0; p < parts_of(ih); ++p)
            for (std::size_t x = 0; x < ih.dims[0]; ++x) put(oh, o, p, x + op.thick[0], get(ih, s, p, x));
    }
    if (last)
        for (unsigned k = 0; k < op.thick[3]; ++k) border_row(op.out->data() + std::size_t(r++) * out_line);
    op.out_chunk = QEngChunk{};
    op.out_chunk.data = op.out->data();
    op.out_chunk.bytes = int(op.out->size());
    op.out_chunk.lines = int(rows);
    op.out_chunk.flags = last ? 1 : 0;
    return 1;
}

// The buffer and the header go before QEngFreeState, since the pointers to them live in the block
// it frees.
inline int frame_end(QEngState* st) {
    auto* op = reinterpret_cast<FrameOp*>(st);
    if (op->headers[0] != nullptr && op->headers[0]->free != nullptr) op->headers[0]->free(op->headers[0]);
    delete op->out;
    QEngFreeState(st);
    return 1;
}

inline int frame_init(QEngArgv argv, QEngState** state) {
    int outside = 0, h1 = 0, h2 = 0, has_input = 0, n1 = 0, n2 = 0;
    int *thick = nullptr, *values = nullptr;
    void* input = nullptr;
    const int r = QEngParseArgs(argv, "outside:", &outside, "thick:#i", &h1, &n1, &thick, "value:#i", &h2, &n2,
                                &values, "input:h", &has_input, &input, QENG_ARGV_END);
    // Copied before the parsed lists are freed; a null list becomes an empty vector, which the
    // checks below can test by size.
    const std::vector<int> t(thick, thick + (thick != nullptr ? n1 : 0)), v(values, values + (values != nullptr ? n2 : 0));
    qeng_internal_free(thick);
    qeng_internal_free(values);
    std::string call = outside ? "outside" : "";
    if (h1) {
        call += " thick=";
        for (std::size_t i = 0; i < t.size(); ++i) call += (i ? " " : "") + std::to_string(t[i]);
    }
    if (h2) {
        call += " value=";
        for (std::size_t i = 0; i < v.size(); ++i) call += (i ? " " : "") + std::to_string(v[i]);
    }
    {
        // Logged ahead of the argument checks, so a refused call is recorded too.
        std::lock_guard<std::mutex> hold(lock());
        frame_calls().push_back(call);
    }
    QEngState* st = nullptr;
    if (QEngAllocState(&st, sizeof(FrameOp)) != 1) return 0;
    *state = st;
    auto& op = *reinterpret_cast<FrameOp*>(st);
    op.in_list[0] = &op.in_chunk;
    op.out_list[0] = &op.out_chunk;
    st->inChunks = op.in_list;
    st->outChunks = op.out_list;
    st->outHeaders = op.headers;
    st->endPoint = frame_end;
    st->processPoint = frame_process;
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    if (r != 1 || !outside || t.size() != 4) return QEngSetError(st, -1, "QE-02: frame: bad arguments");
    if (!has_input || headers == nullptr || headers[0] == nullptr) return QEngSetError(st, -1, "QE-120: frame: no input");
    for (int k : t)
        if (k < 0) return QEngSetError(st, -1, "QE-02: frame: negative thickness");
    op.in = headers[0];
    const unsigned total = parts_of(*op.in);
    for (unsigned p = 0; p < total && p < QENG_HDR_MAX_PARTS; ++p) {
        const unsigned bits = op.in->bitsPerSample[op.in->interleave == QENG_INTERLEAVE_PIXEL ? 0 : p];
        if (bits != 1 && bits != 8 && bits != 16) return QEngSetError(st, -1, "QE-04: frame: 1, 8 or 16 bits only");
        // Values 7 9 on three parts give 7, 9, 9. With no values, an 8-bit image part gets 255 and
        // a mask part 0.
        op.fill[p] = !v.empty() ? unsigned(v[std::min<std::size_t>(p, v.size() - 1)])
                     : p < op.in->imageParts ? (1u << bits) - 1 : 0;
    }
    for (int k = 0; k < 4; ++k) op.thick[k] = unsigned(t[std::size_t(k)]);
    op.out = new std::vector<unsigned char>();
    op.headers[0] = op.in->copy != nullptr ? op.in->copy(op.in) : nullptr;
    if (op.headers[0] == nullptr) return QEngSetError(st, -1, "QE-06: frame: cannot copy the header");
    QEngHeaderStruct& out = *op.headers[0];
    out.dims[0] += op.thick[0] + op.thick[1];
    out.dims[1] += op.thick[2] + op.thick[3];
    // The copied line sizes belong to the narrower input, so they are cleared before
    // QEngHeaderFillInBytes runs on the new dims.
    for (unsigned p = 0; p < QENG_HDR_MAX_PARTS; ++p) out.bytesPerLine[p] = 0;
    out.alignment = 0;
    if (QEngHeaderFillInBytes(&out) < 0) return QEngSetError(st, -1, "QE-04: frame: bad layout");
    return 1;
}

inline const char* const frame_args[] = {"outside:", "thick:#i", "value:#i", "input:h", nullptr};

// The stand-in registered over the engine's own operations (newest registration wins).
class Registration {
public:
    Registration() {
        // Static, like the list below, because the engine is given pointers to them; later
        // Registration objects reuse both.
        static QEngFuncDesc d = [] {
            QEngFuncDesc f{};
            f.name = "frame";
            f.initFunc = frame_init;
            f.argSpecs = frame_args;
            f.numInputs = 1;
            f.numOutputs = 1;
            f.synchronous = 1;
            f.interleaveMask = QENG_DESC_SCANLINE | QENG_DESC_PIXEL;
            return f;
        }();
        static const QEngFuncDesc* const list[] = {&d, nullptr};
        ok_ = QEngRegisterFuncDescList(list, &handle_) == 1;
        take_calls();
    }
    ~Registration() {
        if (handle_ != 0) QEngUnregisterFuncDescList(handle_);
    }
    // A copy would unregister the same handle a second time.
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    bool ok() const { return ok_; }

private:
    QEngFuncDescHandle handle_ = 0;
    bool ok_ = false;
};

}  // namespace framestandin
