// What the colour edits that start other operations by name and drive them inside their
// own process call (colorize, color2bw, sgm) share: starting a step with its failure told
// in the edit's words, one call of a step of several inputs or outputs, and a failed
// process call told the same way, where a step that ran out of memory stays a memory
// failure (the engine's 0 and a "QE-06" text).
#pragma once

#include <initializer_list>
#include <new>
#include <string>

#include "flow/inner_chain.h"
#include "qeng_messages.h"
#include "qeng_state.h"

namespace imgforge::colour_ops::chained {

inline int refuse_text(QEngState* st, const std::string& text) {
    QEngSetError(st, -1, "%s", text.c_str());
    return -1;
}

// True when a step's failure is memory running out: its init gave 0 with no text, or
// its text is a "QE-06" one.
inline bool ran_out(int result, const QEngState* step) {
    const std::string m = inner::message_of(step);
    return m.find("QE-06") != std::string::npos || (result == 0 && m.empty());
}

// After a start of name that did not give 1: throws std::bad_alloc (for the init's guard)
// when the name binds and the step ran out of memory, else records text.
inline int start_failed(QEngState* st, const char* name, int result, const QEngState* step, const std::string& text) {
    QEngInitPoint point = nullptr;
    if (ran_out(result, step) && QEngLoadInitPointByName(name, &point) == 1) throw std::bad_alloc();
    return refuse_text(st, text);
}

// Starts name with argv into slot (kept even when its init fails, so that ending ends it):
// 1 when it gave 1 and an output header, else as start_failed.
inline int start(QEngState* st, const char* name, QEngArgv argv, inner::InnerPtr& slot, const std::string& text) {
    QEngState* made = nullptr;
    const int r = QEngCallInitByName(name, argv, &made);
    slot.reset(made);
    if (r == 1 && made != nullptr && made->outHeaders != nullptr && made->outHeaders[0] != nullptr) return 1;
    return start_failed(st, name, r, made, text);
}

// Starts name as the next step of chain, as start does.
inline int start(QEngState* st, inner::Chain& chain, const char* name, QEngArgv argv, const std::string& text) {
    std::string message;
    const std::size_t before = chain.size();
    const int r = chain.start(name, argv, message);
    if (r == 1 && chain.last_header() != nullptr) return 1;
    return start_failed(st, name, r, chain.size() > before ? chain.last() : nullptr, text);
}

// A step's failed process call (result r): a memory failure keeps its 0 and the step's
// text; anything else is told with text (the step's own when text is empty) and -1.
inline int process_failed(QEngState* st, int r, const QEngState* step, const std::string& text) {
    const std::string m = inner::message_of(step);
    if (r == 0 && m.find("QE-06") != std::string::npos) {
        QEngSetError(st, 0, "%s", m.c_str());
        return 0;
    }
    QEngSetError(st, -1, "%s", text.empty() ? m.c_str() : text.c_str());
    return -1;
}

// Gives pieces to the inputs of s, calls its process and takes its outputs into outs: 1,
// or the failing call's result (0 when a chunk cannot be set or read).
inline int call(QEngState* s, std::initializer_list<inner::Piece> ins, inner::Piece* outs, int outputs) {
    int k = 0;
    for (const inner::Piece& p : ins) {
        if (QEngSetChunk(s->inChunks, k, p.data, p.bytes, p.lines) != 1 ||
            QEngSetChunkFlags(s->inChunks, k, p.flags & inner::carried_flags) != 1)
            return 0;
        ++k;
    }
    const int r = QEngCallProcess(s);
    if (r != 1 && r != 2) return r;
    for (int o = 0; o < outputs; ++o) {
        inner::Piece& p = outs[o];
        p = inner::Piece{};
        int flags = 0;
        if (QEngGetChunk(s->outChunks, o, &p.data, &p.bytes, &p.lines) != 1 ||
            QEngGetChunkFlags(s->outChunks, o, &flags) != 1)
            return 0;
        if (p.lines < 0) p.lines = 0;
        p.flags = flags & inner::carried_flags;
    }
    return 1;
}

}  // namespace imgforge::colour_ops::chained
