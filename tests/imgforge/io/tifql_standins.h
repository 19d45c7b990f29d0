// Stand-ins for the operations the layered reader runs through qerun and the engine does
// not have yet: each records its arguments and does the simplest real work its name
// promises on 8-bit scanline-interleaved rows, so that a page read through them can be
// checked pixel by pixel.
//
//   hints       "combine:" "input:h": N planes in, N out; the merged dictionary is the
//               planes' dictionaries joined by " | ", and plane i's values other than 0 grow
//               by 10 x i
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../flow/standins.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_desc.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_memory.h"
#include "qeng_shape.h"

namespace tifqlstandin {

inline std::vector<std::string>& calls() {
    static std::vector<std::string> c;
    return c;
}

struct HintsData {
    std::vector<QEngChunk> in, out;
    std::vector<QEngChunk*> in_list, out_list;
    std::vector<QEngHeaderStruct*> headers;
    std::vector<int> flags;
    std::vector<std::vector<unsigned char>> rows;
};
struct Hints {
    QEngState state;  // as QEngAllocState made it
    HintsData* d;
};

inline int hints_process(QEngState* st) {
    HintsData& op = *reinterpret_cast<Hints*>(st)->d;
    for (std::size_t i = 0; i < op.in.size(); ++i) {
        const QEngChunk& c = op.in[i];
        op.rows[i].assign(c.data, c.data + std::max(c.bytes, 0));
        for (auto& v : op.rows[i])
            if (v != 0) v = static_cast<unsigned char>(v + 10 * i);
        op.out[i] = QEngChunk{};
        op.out[i].data = op.rows[i].data();
        op.out[i].bytes = c.bytes;
        op.out[i].lines = c.lines;
        op.out[i].flags = c.flags & QENG_CHUNK_LAST;
    }
    return 1;
}
inline int hints_end(QEngState* st) {
    HintsData* op = reinterpret_cast<Hints*>(st)->d;
    if (op != nullptr)
        for (QEngHeaderStruct*& h : op->headers) flowtest::detail::free_header(h);
    delete op;
    return QEngFreeState(st);
}
inline int hints_init(QEngArgv argv, QEngState** state) {
    int combine = 0, has_input = 0;
    void* input = nullptr;
    const int r = QEngParseArgs(argv, "combine:", &combine, "input:h", &has_input, &input, QENG_ARGV_END);
    if (QEngAllocState(state, sizeof(Hints)) != 1) return 0;
    auto* holder = reinterpret_cast<Hints*>(*state);
    holder->d = new HintsData;
    HintsData* op = holder->d;
    holder->state.endPoint = hints_end;
    holder->state.processPoint = hints_process;
    auto** list = static_cast<QEngHeaderStruct**>(input);
    std::string merged;
    std::size_t n = 0;
    for (; list != nullptr && list[n] != nullptr; ++n) {
        const char* d = QEHdrGetHeaderParam(list[n]->rest, "QLBHints", "dictionary");
        merged += (n ? " | " : "") + std::string(d != nullptr ? d : "");
    }
    calls().push_back("hints combine " + std::to_string(n));
    if (r != 1 || !combine || n == 0) return QEngSetError(*state, -1, "QE-04: QEngHints: No input images were given");
    op->in.resize(n);
    op->out.resize(n);
    op->rows.resize(n);
    op->flags.resize(n + 1);
    for (std::size_t i = 0; i < n; ++i) {
        op->in_list.push_back(&op->in[i]);
        op->out_list.push_back(&op->out[i]);
        op->headers.push_back(flowtest::detail::copy_header(list[i]));
        op->headers.back()->rest = QEHdrSetHeaderParam(op->headers.back()->rest, "QLBHints", "dictionary", merged.c_str());
    }
    op->in_list.push_back(nullptr);
    op->out_list.push_back(nullptr);
    op->headers.push_back(nullptr);
    holder->state.inChunks = op->in_list.data();
    holder->state.outChunks = op->out_list.data();
    holder->state.outHeaders = op->headers.data();
    holder->state.outFlags = op->flags.data();
    holder->state.numOutputs = int(n);
    return 1;
}
inline const char* const hints_args[] = {"combine:", "input:h", nullptr};
inline QEngFuncDesc hints_desc() {
    QEngFuncDesc d = standin::describe("hints", hints_init, hints_args);
    d.numInputs = -1;
    d.numOutputs = -1;
    return d;
}

// Registers the stand-ins while it lives.
class Registration {
public:
    Registration() {
        static const QEngFuncDesc all[] = {hints_desc()};
        static const QEngFuncDesc* const list[] = {&all[0], nullptr};
        ok_ = QEngRegisterFuncDescList(list, &handle_) == 1;
        calls().clear();
    }
    ~Registration() {
        if (handle_ != 0) QEngUnregisterFuncDescList(handle_);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    bool ok() const { return ok_; }

private:
    QEngFuncDescHandle handle_ = 0;
    bool ok_ = false;
};

}  // namespace tifqlstandin
