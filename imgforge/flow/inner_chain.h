// The one sub-pipeline runner and argument builder of operations that run others inside
// themselves without building a graph ("derotate", "affine", "sgm", the selections): a
// chain of inner operations started by name, every chunk pushed through all of them inside
// the outer process call, and the chain ended in order; and the argument vectors their
// inits are given.
//
// The last-chunk and end-of-image marks travel with the chunk both ways: into the first
// step with the input, and out of the last step to the caller, whose driver waits for the
// mark before it stops calling.
#pragma once

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/opkit.h"
#include "core/owned.h"
#include "qeng_argv.h"
#include "qeng_hdrmgr.h"
#include "qeng_state.h"
#include "qeng_types.h"

namespace imgforge {
namespace inner {

constexpr int carried_flags = QENG_CHUNK_LAST | QENG_CHUNK_END_IMAGE;

struct InnerEnd {
    void operator()(QEngState* st) const noexcept { QEngAbsoluteCallEnd(st); }
};
using InnerPtr = opkit::Owned<QEngState, InnerEnd>;

// A chunk as it passes between steps.
struct Piece {
    void* data = nullptr;
    int bytes = 0;
    int lines = 0;
    int flags = 0;
};

inline std::string message_of(const QEngState* st) {
    const char* m = st != nullptr ? QEngGetErrorMsg(const_cast<QEngState*>(st)) : nullptr;
    return m != nullptr ? m : "";
}

class Chain {
public:
    // Starts operation op with argv as the next step. The state is kept even when its init
    // fails, so that ending the chain ends it. The init's result; message gets the step's
    // own text. An init that gives 0 with no text, or a "QE-06" one, ran out of memory: it
    // throws std::bad_alloc for the outer init's guard.
    int start(const char* op, QEngArgv argv, std::string& message) {
        QEngState* made = nullptr;
        const int r = QEngCallInitByName(op, argv, &made);
        if (made != nullptr) steps_.emplace_back(made);
        message = message_of(made);
        if (r == 0) {
            QEngInitPoint point = nullptr;
            const bool known = QEngLoadInitPointByName(op, &point) == 1;
            if (known && (message.empty() || message.find("QE-06") != std::string::npos)) throw std::bad_alloc();
        }
        return r;
    }

    std::size_t size() const { return steps_.size(); }
    bool empty() const { return steps_.empty(); }
    QEngState* step(std::size_t k) const { return steps_[k].get(); }
    QEngState* last() const { return steps_.empty() ? nullptr : steps_.back().get(); }
    // Output header 0 of the last step, or null.
    QEngHeaderStruct* last_header() const {
        QEngState* s = last();
        return s != nullptr && s->outHeaders != nullptr ? s->outHeaders[0] : nullptr;
    }

    // Pushes piece through every step; on return it is the last step's output chunk. A step
    // that holds what it was given (a mirror holds the whole image) while one before it
    // still gives a chunk a call would leave the call empty: the chain is pumped with
    // empty chunks while the last step gives nothing and an earlier one still gives
    // lines or its last mark. 1, or the failing call's result with failed set to the
    // step's index.
    int push(Piece& piece, std::size_t& failed) {
        if (seen_last_.size() != steps_.size()) seen_last_.assign(steps_.size(), false);
        for (;;) {
            bool progress = false;
            for (std::size_t k = 0; k < steps_.size(); ++k) {
                if (const int r = call(k, piece); r != 1) {
                    failed = k;
                    return r;
                }
                if (k + 1 < steps_.size() && (piece.lines > 0 || (piece.flags & QENG_CHUNK_LAST) != 0)) {
                    if (piece.lines > 0 || !seen_last_[k]) progress = true;
                }
                if ((piece.flags & QENG_CHUNK_LAST) != 0) seen_last_[k] = true;
            }
            if (piece.lines > 0 || (piece.flags & QENG_CHUNK_LAST) != 0 || !progress) return 1;
            piece = Piece{};
        }
    }

    // Ends every step in order; false as soon as one does not end cleanly (the rest are
    // ended all the same when the chain goes).
    bool end() {
        bool clean = true;
        for (InnerPtr& s : steps_) {
            if (!clean) break;
            clean = QEngAbsoluteCallEnd(s.release()) == 1;
        }
        steps_.clear();
        return clean;
    }

private:
    // Gives piece to step k and takes its output chunk in its place: 1, or the failure.
    int call(std::size_t k, Piece& piece) {
        QEngState* s = steps_[k].get();
        if (QEngSetChunk(s->inChunks, 0, piece.data, piece.bytes, piece.lines) != 1 ||
            QEngSetChunkFlags(s->inChunks, 0, piece.flags & carried_flags) != 1)
            return 0;
        const int r = QEngCallProcess(s);
        if (r != 1 && r != 2) return r;
        piece = Piece{};
        int flags = 0;
        if (QEngGetChunk(s->outChunks, 0, &piece.data, &piece.bytes, &piece.lines) != 1 ||
            QEngGetChunkFlags(s->outChunks, 0, &flags) != 1)
            return 0;
        piece.flags = flags & carried_flags;
        return 1;
    }

    std::vector<InnerPtr> steps_;
    std::vector<bool> seen_last_;  // per step: its last mark has come
};

// Puts piece as chunk 0 of a chunk list.
inline void set_out(QEngChunk& chunk, const Piece& piece) {
    chunk.data = static_cast<unsigned char*>(piece.data);
    chunk.bytes = piece.bytes;
    chunk.lines = piece.lines;
    chunk.flags = piece.flags;
}

inline Piece piece_of(const QEngChunk& chunk) {
    return Piece{chunk.data, chunk.bytes, chunk.lines, chunk.flags & carried_flags};
}

// An argument vector built entry by entry. The values add and its kin point at (texts,
// ints, doubles, header lists) are the caller's and must outlive it; those header, text,
// number, numbers and real take are copies the list keeps, for values made on the spot.
class ArgList {
public:
    ArgList& add(const char* spec, std::initializer_list<const void*> values = {}) {
        words_.push_back(reinterpret_cast<QEngWord>(spec));
        for (const void* v : values) words_.push_back(reinterpret_cast<QEngWord>(v));
        words_.push_back(0);
        return *this;
    }
    ArgList& add(const char* spec, const std::vector<const void*>& values) {
        words_.push_back(reinterpret_cast<QEngWord>(spec));
        for (const void* v : values) words_.push_back(reinterpret_cast<QEngWord>(v));
        words_.push_back(0);
        return *this;
    }
    // A "#" entry: the addresses of the values from first to last.
    template <class T>
    ArgList& add_values(const char* spec, const T* first, const T* last) {
        words_.push_back(reinterpret_cast<QEngWord>(spec));
        for (const T* v = first; v != last; ++v) words_.push_back(reinterpret_cast<QEngWord>(v));
        words_.push_back(0);
        return *this;
    }
    ArgList& add_ints(const char* spec, const int* first, const int* last) { return add_values(spec, first, last); }
    // A "#" entry of a list an argument was bound to.
    template <class T>
    ArgList& list(const char* spec, const opkit::List<T>& values) {
        return add_values(spec, values.begin(), values.end());
    }
    // A "#s" entry of the texts themselves (the list's owner keeps them).
    ArgList& texts(const char* spec, const opkit::List<char*>& values) {
        words_.push_back(reinterpret_cast<QEngWord>(spec));
        for (const char* v : values) words_.push_back(reinterpret_cast<QEngWord>(v));
        words_.push_back(0);
        return *this;
    }
    ArgList& flag(const char* spec) { return add(spec); }

    // "input:h" with a list of the one header h, kept here.
    ArgList& header(QEngHeaderStruct* h) {
        lists_.push_back(std::make_unique<HeaderPair>(HeaderPair{{h, nullptr}}));
        return add("input:h", {lists_.back()->list});
    }
    // A copy of value (null as the empty text).
    ArgList& text(const char* spec, const char* value) {
        texts_.push_back(std::make_unique<std::string>(value != nullptr ? value : ""));
        return add(spec, {texts_.back()->c_str()});
    }
    ArgList& number(const char* spec, int v) { return add(spec, {keep(ints_, v)}); }
    ArgList& numbers(const char* spec, const std::vector<int>& values) {
        std::vector<const void*> kept;
        for (int v : values) kept.push_back(keep(ints_, v));
        return add(spec, kept);
    }
    ArgList& real(const char* spec, double v) { return add(spec, {keep(reals_, v)}); }

    // The vector as built so far, ended; building may go on after it.
    QEngArgv argv() {
        built_ = words_;
        built_.push_back(QENG_ARGV_END);
        return built_.data();
    }

private:
    struct HeaderPair {
        QEngHeaderStruct* list[2];
    };
    // Each copy is a heap object of its own, so that it stays where its word points when
    // the list grows or moves.
    template <class T>
    static const T* keep(std::vector<std::unique_ptr<T>>& store, T v) {
        store.push_back(std::make_unique<T>(v));
        return store.back().get();
    }

    std::vector<QEngWord> words_, built_;
    std::vector<std::unique_ptr<HeaderPair>> lists_;
    std::vector<std::unique_ptr<std::string>> texts_;
    std::vector<std::unique_ptr<int>> ints_;
    std::vector<std::unique_ptr<double>> reals_;
};

}  // namespace inner
}  // namespace imgforge
