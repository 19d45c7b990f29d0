// A small operation on the shapes for the shape tests: it logs every hook and work call,
// and a driver feeds it a script of input chunks and records the output chunks.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/memory.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_shape.h"
#include "qeng_state.h"

namespace shapetest {

struct Recorder {
    std::vector<std::string> log;
    int work_result = 1;   // what the work callback returns
    int fail_on_work = -1; // the work call (from 0) that returns 0
    int works = 0;
    unsigned works_window_size = 0;
    unsigned works_window_before = 0;
    const unsigned char* caller_data = nullptr;
};

struct TestOp {
    QEBase base;
    Recorder* rec;
};

inline Recorder& rec_of(QEBase* b) { return *reinterpret_cast<TestOp*>(b)->rec; }

inline std::string line_name(const unsigned char* line) {
    return line == nullptr ? "-" : "L" + std::to_string(line[0]);
}

inline int begin_hook(QEBase* b) {
    rec_of(b).log.push_back("begin");
    return 1;
}
inline int end_hook(QEBase* b, int last) {
    rec_of(b).log.push_back("end " + std::to_string(last));
    return 1;
}
inline int work_result(QEBase* b) {
    Recorder& r = rec_of(b);
    return r.works++ == r.fail_on_work ? 0 : r.work_result;
}
// SISO: copies the line and logs its first byte.
inline int siso_work(QEBase* b, unsigned char* in, unsigned char* out) {
    std::memmove(out, in, 4);
    rec_of(b).log.push_back("work " + line_name(in));
    return work_result(b);
}
inline int si_work(QEBase* b, unsigned char* in) {
    rec_of(b).log.push_back("work " + line_name(in));
    return work_result(b);
}
// SO: numbers the lines it fills 100, 101, ...
inline int so_work(QEBase* b, unsigned char* out) {
    Recorder& r = rec_of(b);
    out[0] = static_cast<unsigned char>(100 + r.works);
    r.log.push_back("work " + line_name(out));
    return work_result(b);
}

// A raster header of bytes_per_line-byte lines.
inline QEngGenericHeader raster_header(int type, unsigned bytes_per_line, unsigned lines) {
    QEngGenericHeader h{};
    h.type = type;
    h.imageParts = 1;
    h.bitsPerSample[0] = 8;
    h.dimCount = 2;
    h.dims[0] = bytes_per_line;
    h.dims[1] = lines;
    h.interleave = QENG_INTERLEAVE_SCANLINE;
    h.bytesPerLine[0] = bytes_per_line;
    return h;
}
inline QEngHeaderStruct* hs(QEngGenericHeader& h) { return reinterpret_cast<QEngHeaderStruct*>(&h); }

struct Out {
    int lines, bytes, flags;
    std::string first_bytes;  // first byte of each line, as line names
    const unsigned char* data;
};

// Drives one state: input chunks from a script, output chunk 0 recorded after each call.
class Driver {
public:
    Driver() {
        EXPECT_EQ(QEBase_New(&base_, sizeof(TestOp), "shapetest"), 1);
        reinterpret_cast<TestOp*>(base_)->rec = &rec;
        base_->beginImageHook = begin_hook;
        base_->endImageHook = end_hook;
    }
    ~Driver() {
        if (base_ != nullptr) {
            EXPECT_EQ(QEngCallEnd(&base_->state), 1);
        }
    }
    QEBase* base() { return base_; }
    void forget() { base_ = nullptr; }

    // Feeds lines numbered from next_line_ (each line's bytes all equal that number); the
    // buffer is overwritten after the call so that kept data must have been copied.
    int feed(unsigned lines, int flags, unsigned bytes_per_line, unsigned input = 0) {
        std::vector<unsigned char> buf(std::size_t{lines} * bytes_per_line + 1, 0xEE);
        for (unsigned k = 0; k < lines; ++k)
            std::memset(&buf[std::size_t{k} * bytes_per_line], next_line_++, bytes_per_line);
        QEngChunk* c = base_->state.inChunks[input];
        c->data = lines != 0 ? buf.data() : nullptr;
        c->lines = bytes_per_line != 0 ? static_cast<int>(lines) : 0;
        c->bytes = static_cast<int>(std::size_t{lines} * bytes_per_line);
        c->flags = flags;
        const int r = QEngCallProcess(&base_->state);
        std::fill(buf.begin(), buf.end(), 0xDD);
        *c = QEngChunk{};
        return r;
    }
    // Sets input chunk input for the next call() without calling; the buffer lives until
    // the call has returned.
    void load(unsigned input, unsigned lines, int flags, unsigned bytes_per_line) {
        loaded_.emplace_back(std::size_t{lines} * bytes_per_line + 1, 0xEE);
        auto& buf = loaded_.back();
        for (unsigned k = 0; k < lines; ++k)
            std::memset(&buf[std::size_t{k} * bytes_per_line], next_line_++, bytes_per_line);
        QEngChunk* c = base_->state.inChunks[input];
        c->data = lines != 0 ? buf.data() : nullptr;
        c->lines = static_cast<int>(lines);
        c->bytes = static_cast<int>(std::size_t{lines} * bytes_per_line);
        c->flags = flags;
    }
    int call() {
        const int r = QEngCallProcess(&base_->state);
        for (auto& buf : loaded_) std::fill(buf.begin(), buf.end(), 0xDD);
        loaded_.clear();
        if (base_->state.inChunks != nullptr)
            for (int i = 0; base_->state.inChunks[i] != nullptr; ++i) *base_->state.inChunks[i] = QEngChunk{};
        return r;
    }

    Out out(unsigned output = 0, unsigned bytes_per_line = 0) const {
        const QEngChunk* c = base_->state.outChunks[output];
        Out o{c->lines, c->bytes, c->flags, "", c->data};
        for (int k = 0; bytes_per_line != 0 && k < c->lines; ++k)
            o.first_bytes += (k ? " " : "") + line_name(c->data + std::size_t(k) * bytes_per_line);
        return o;
    }
    std::string take_log() {
        std::string s;
        for (const auto& e : rec.log) s += (s.empty() ? "" : ", ") + e;
        rec.log.clear();
        return s;
    }
    std::string message() const {
        const char* m = QEngGetErrorMsg(&base_->state);  // borrowed
        return m != nullptr ? m : "";
    }
    void number_from(unsigned char n) { next_line_ = n; }

    Recorder rec;

private:
    QEBase* base_ = nullptr;
    unsigned char next_line_ = 0;
    std::vector<std::vector<unsigned char>> loaded_;
};

}  // namespace shapetest
