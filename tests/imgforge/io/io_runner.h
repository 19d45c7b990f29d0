// Runs the reader and writer operations for the io tests: a reader to its last chunk, a
// reader into a writer, and the Python model of the internal file.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../codecs/op_runner.h"
#include "qeng_argv.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_state.h"
#include "testsupport.h"

namespace iotest {

using Bytes = std::vector<unsigned char>;
using Words = std::vector<QEngWord>;

inline QEngWord w(const void* p) { return reinterpret_cast<QEngWord>(p); }

// One entry: specifier and values, then the null word.
inline Words entry(const char* spec, std::initializer_list<const void*> values) {
    Words out{w(spec)};
    for (const void* v : values) out.push_back(w(v));
    out.push_back(0);
    return out;
}
inline Words operator+(Words a, const Words& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Chunk {
    const unsigned char* data;
    int bytes;
    int lines;
    int flags;
};

struct ReadResult {
    int init = 0;
    int process = 1;  // the first process result other than 1, else 1
    std::string message;
    Bytes bytes;
    std::vector<Chunk> chunks;
    QEngGenericHeader header{};  // common fields of output header 0 (rest not kept)
    std::string rest;            // output header 0's "Origin" "resolution" and "aspect"
};

// The command that runs a judge script of this folder (by its file name) with Debian's Python.
inline std::string judge_script(const char* name) {
    return testsupport::python() + " " + (testsupport::source_dir() / "tests/imgforge/io" / name).string();
}

inline std::string message_of(QEngState* st) {
    const char* m = st != nullptr ? QEngGetErrorMsg(st) : nullptr;
    return m != nullptr ? m : "";
}

// Pulls chunks from a started reader until its last one; the chunks' data are copied
// into bytes as they come (the pointers stay for checks of where they pointed).
inline void drain(QEngState* st, ReadResult& r, int limit = 100000) {
    for (int turn = 0; turn < limit; ++turn) {
        const int p = QEngCallProcess(st);
        if (p != 1) {
            r.process = p;
            r.message = message_of(st);
            return;
        }
        const QEngChunk c = *st->outChunks[0];
        r.chunks.push_back({c.data, c.bytes, c.lines, c.flags});
        if (c.bytes > 0) r.bytes.insert(r.bytes.end(), c.data, c.data + c.bytes);
        if (c.flags & QENG_CHUNK_LAST) return;
    }
    ADD_FAILURE() << "no last chunk";
}

inline void keep_header(QEngState* st, ReadResult& r) {
    if (st->outHeaders == nullptr || st->outHeaders[0] == nullptr) return;
    std::memcpy(&r.header, st->outHeaders[0], sizeof r.header);
    QEHdr* rest = st->outHeaders[0]->rest;
    for (const char* f : {"resolution", "aspect"}) {
        const char* v = QEHdrGetHeaderParam(rest, "Origin", f);
        r.rest += std::string(f) + "=" + (v != nullptr ? v : "-") + " ";
    }
    r.header.rest = nullptr;
}

// Runs a reader by name with the entries (END added) to its last chunk.
inline ReadResult read_all(const char* name, Words args) {
    ReadResult r;
    args.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    r.init = QEngCallInitByName(name, args.data(), &st);
    if (st == nullptr) return r;
    if (r.init != 1) {
        r.message = message_of(st);
        EXPECT_EQ(QEngCallEnd(st), 1);
        return r;
    }
    keep_header(st, r);
    drain(st, r);
    EXPECT_EQ(QEngCallEnd(st), 1);
    return r;
}

// Runs a reader into a writer ("input:h" added): the writer's init and first failure.
struct CopyResult {
    int reader_init = 0, writer_init = 0;
    int process = 1;
    std::string message;
};
inline CopyResult copy_all(const char* reader, Words rargs, const char* writer, Words wargs) {
    CopyResult c;
    rargs.push_back(QENG_ARGV_END);
    QEngState* rs = nullptr;
    c.reader_init = QEngCallInitByName(reader, rargs.data(), &rs);
    if (c.reader_init != 1) {
        c.message = message_of(rs);
        if (rs != nullptr) QEngCallEnd(rs);
        return c;
    }
    wargs = wargs + entry("input:h", {rs->outHeaders});
    wargs.push_back(QENG_ARGV_END);
    QEngState* ws = nullptr;
    c.writer_init = QEngCallInitByName(writer, wargs.data(), &ws);
    if (c.writer_init != 1) {
        c.message = message_of(ws);
    } else {
        for (int turn = 0; turn < 100000; ++turn) {
            int p = QEngCallProcess(rs);
            if (p != 1) {
                c.process = p;
                c.message = message_of(rs);
                break;
            }
            *ws->inChunks[0] = *rs->outChunks[0];
            p = QEngCallProcess(ws);
            if (p != 1) {
                c.process = p;
                c.message = message_of(ws);
                break;
            }
            if (rs->outChunks[0]->flags & QENG_CHUNK_LAST) break;
        }
    }
    if (ws != nullptr) {
        EXPECT_EQ(QEngCallEnd(ws), 1);
    }
    EXPECT_EQ(QEngCallEnd(rs), 1);
    return c;
}

inline std::string model() {
    return testsupport::python() + " " +
           (testsupport::source_dir() / "tests/support/intfile.py").string();
}

// The model's reading of a file or directory ("color parts... md5").
inline std::string describe(const std::filesystem::path& p) {
    std::string out;
    EXPECT_EQ(testsupport::run(model() + " describe " + p.string(), &out), 0) << p;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace iotest
