// Runs an engine operation by name for the operation tests, over the operation test kit
// (tests/support/optest.h: the engine fixtures, raster headers, whole runs over every feed,
// allocation walks). Kept here: run_op, the kit's run in the result form older tests read,
// and a step driver with run_stream, which feeds several images (raster or coded bytes) one
// after another, drains every output chunk and keeps the output header for a following
// decode.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qeng_argv.h"
#include "qeng_desc.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_messages.h"
#include "qeng_state.h"
#include "qeng_types.h"
#include "optest.h"
#include "testsupport.h"

namespace optest {

// One operation's state from init to end: each call hands input chunk 0 a copy that is
// spoilt afterwards (kept input must have been copied) and reports output chunk 0, which
// is valid during the call only.
class Driver {
public:
    // Inits name with the entries (specifier, values..., 0) in args plus "input:h" over
    // header; init() is the result, message() the state's message when it failed.
    Driver(const char* name, const std::vector<QEngWord>& args, QEngHeaderStruct* header) {
        inputs_[0] = header;
        std::vector<QEngWord> argv = {reinterpret_cast<QEngWord>("input:h"),
                                      reinterpret_cast<QEngWord>(inputs_), 0};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(QENG_ARGV_END);
        init_ = QEngCallInitByName(name, argv.data(), &st_);
        if (st_ != nullptr && init_ != 1) note_message();
    }
    ~Driver() {
        if (st_ != nullptr) {
            EXPECT_EQ(QEngCallEnd(st_), 1);
        }
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    int init() const { return init_; }
    // The state made and its init succeeded.
    bool ready() const { return st_ != nullptr && init_ == 1; }
    // Output header 0, or null.
    const QEngHeaderStruct* out_header() const {
        return st_->outHeaders != nullptr ? st_->outHeaders[0] : nullptr;
    }
    const std::string& message() const { return message_; }
    QEngState* state() const { return st_; }
    // The first process result other than 1 or 2, else 1.
    int process() const { return process_; }

    // One process call; take sees output chunk 0 (or null) while it is valid. False, with
    // process() set, when the call fails.
    template <class Take>
    bool call(std::vector<unsigned char>* chunk, std::size_t units, int flags, Take&& take) {
        QEngChunk* in = st_->inChunks[0];
        *in = QEngChunk{};
        if (chunk != nullptr && !chunk->empty()) in->data = chunk->data();
        in->bytes = chunk != nullptr ? static_cast<int>(chunk->size()) : 0;
        in->lines = static_cast<int>(units);
        in->flags = flags;
        const int p = QEngCallProcess(st_);
        const bool ok = p == 1 || p == 2;
        if (ok) {
            take(st_->outChunks[0]);
        } else {
            process_ = p;
            note_message();
        }
        if (chunk != nullptr) std::fill(chunk->begin(), chunk->end(), 0xA5);
        *in = QEngChunk{};
        return ok;
    }

private:
    void note_message() {
        if (const char* m = QEngGetErrorMsg(st_)) message_ = m;
    }
    QEngHeaderStruct* inputs_[2] = {nullptr, nullptr};
    QEngState* st_ = nullptr;
    int init_ = 0;
    int process_ = 1;
    std::string message_;
};

// Feeds images, each in chunks of step units (0: whole image) of unit_bytes, every chunk
// behind lead zero bytes; the last chunk of an image carries the end-of-image mark, of the
// last image the last mark. take sees each output chunk. False when a call failed.
template <class Take>
bool feed(Driver& op, const std::vector<std::vector<unsigned char>>& images,
          std::size_t unit_bytes, std::size_t step, std::size_t lead, Take&& take) {
    for (std::size_t img = 0; img < images.size(); ++img) {
        const auto& data = images[img];
        const std::size_t units = unit_bytes != 0 ? data.size() / unit_bytes : 0;
        const std::size_t per = step == 0 ? std::max<std::size_t>(units, 1) : step;
        const int end_mark = img + 1 == images.size() ? QENG_CHUNK_LAST : QENG_CHUNK_END_IMAGE;
        for (std::size_t at = 0; at < units || (at == 0 && units == 0); at += per) {
            const std::size_t n = std::min(per, units - at);
            std::vector<unsigned char> chunk(lead, 0);
            chunk.insert(chunk.end(), data.begin() + static_cast<long>(at * unit_bytes),
                         data.begin() + static_cast<long>((at + n) * unit_bytes));
            if (!op.call(&chunk, n, at + n >= units ? end_mark : 0, take)) return false;
            if (units == 0) break;
        }
    }
    return true;
}

struct OpResult {
    int init = 0;
    int process = 1;          // the first result other than 1 or 2, else 1
    std::string message;
    std::vector<unsigned char> out;
    int out_lines = 0;
    int last_flags = 0;       // flags of the last output chunk that carried lines
    std::vector<std::vector<unsigned char>> chunks;  // each output chunk's bytes
    QEngGenericHeader header{};  // common fields of output header 0 (rest not kept)
};

// The image (lines of line_bytes) goes in chunks of step lines (0: whole), each chunk
// behind lead zero bytes.
inline OpResult run_op(const char* name, std::vector<QEngWord> args, QEngHeaderStruct* header,
                       const std::vector<unsigned char>& image, std::size_t line_bytes,
                       unsigned step, std::size_t lead = 0) {
    RunOptions options;
    options.lead = lead;
    Outcome run = optest::run(Op(name, Args(std::move(args))), {Input{header, image, line_bytes}}, step, options);
    EXPECT_EQ(run.end, 1);
    OpResult r;
    r.init = run.init;
    r.process = run.process;
    if (!run.ok()) r.message = run.message;
    if (!run.outputs.empty()) {
        Output& o = run.outputs[0];
        r.header = o.header;
        r.out_lines = o.lines;
        r.last_flags = o.last_flags;
        std::size_t at = 0;
        for (std::size_t n : o.chunk_bytes) {
            r.chunks.emplace_back(o.rows.begin() + long(at), o.rows.begin() + long(at + n));
            at += n;
        }
        r.out = std::move(o.rows);
    }
    return r;
}

struct OpRun {
    int init = 0;
    int process = 1;  // the first result other than 1 or 2
    std::string message;
    std::vector<unsigned char> out;
    std::vector<std::size_t> image_ends;  // output sizes at each end-of-image mark
    bool ended = false;                   // an output chunk carried the last mark
    HeaderPtr header;                     // copy of output header 0
};

// The input: images of data, each fed in chunks of step units (0: whole image); a unit is
// unit_bytes (a line of a raster, or 1 for coded bytes).
inline OpRun run_stream(const char* name, std::vector<QEngWord> args, QEngHeaderStruct* header,
                        const std::vector<std::vector<unsigned char>>& images,
                        std::size_t unit_bytes, std::size_t step) {
    OpRun r;
    Driver op(name, args, header);
    r.init = op.init();
    r.message = op.message();
    if (!op.ready()) return r;
    if (const QEngHeaderStruct* h = op.out_header()) r.header.reset(h->copy(h));
    auto take = [&](const QEngChunk* o) {
        if (o == nullptr) return;
        if (o->bytes > 0 && o->data != nullptr) r.out.insert(r.out.end(), o->data, o->data + o->bytes);
        if (o->flags & (QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST)) r.image_ends.push_back(r.out.size());
        if (o->flags & QENG_CHUNK_LAST) r.ended = true;
    };
    auto call = [&](std::vector<unsigned char>* chunk, std::size_t units, int flags) {
        if (op.call(chunk, units, flags, take)) return true;
        r.process = op.process();
        r.message = op.message();
        return false;
    };
    if (!feed(op, images, unit_bytes, step, 0, take)) {
        r.process = op.process();
        r.message = op.message();
        return r;
    }
    // Output still held goes out one chunk per call.
    for (int k = 0; k < 100000 && !r.ended; ++k) {
        const std::size_t before = r.out.size();
        if (!call(nullptr, 0, 0)) break;
        if (r.out.size() == before && !r.ended && k > 4) break;
    }
    return r;
}

}  // namespace optest
