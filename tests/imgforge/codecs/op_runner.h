// Runs an engine operation by name over an image fed in chunks of a chosen line count and
// collects what output chunk 0 carries, for the operation tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_messages.h"
#include "qeng_state.h"
#include "qeng_types.h"
#include "testsupport.h"

namespace optest {

// The engine started over an empty data path: without a registry file it registers
// itself, so its built-in descriptors are what is found. QE_DATA_PATH is put back after.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* v = std::getenv("QE_DATA_PATH")) saved_ = v;
        had_ = std::getenv("QE_DATA_PATH") != nullptr;
        setenv("QE_DATA_PATH", empty_.path().c_str(), 1);
        QEngineDisableRegistryLoad(0);
        ASSERT_EQ(QEngineInit(), 1);
    }
    void TearDown() override {
        EXPECT_EQ(QEngineEnd(), 1);
        if (had_)
            setenv("QE_DATA_PATH", saved_.c_str(), 1);
        else
            unsetenv("QE_DATA_PATH");
    }

private:
    testsupport::TempDir empty_;
    std::string saved_;
    bool had_ = false;
};

// The engine started without reading a registry file, its own descriptors registered by
// hand.
class RegisteredEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        QEngineDisableRegistryLoad(1);
        ASSERT_EQ(QEngineInit(), 1);
        ASSERT_EQ(QEngineRegister(nullptr), 1);
    }
    void TearDown() override {
        EXPECT_EQ(QEngineUnregister(), 1);
        EXPECT_EQ(QEngineEnd(), 1);
    }
};

// A generic raster header: parts of one depth, line bytes filled in by the engine.
inline QEngGenericHeader raster(unsigned depth, unsigned parts, unsigned pixels, unsigned lines,
                                int interleave = QENG_INTERLEAVE_SCANLINE, unsigned align = 0) {
    QEngGenericHeader h{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = parts;
    for (unsigned i = 0; i < parts; ++i) h.bitsPerSample[i] = depth;
    h.dimCount = 2;
    h.dims[0] = pixels;
    h.dims[1] = lines;
    h.interleave = interleave;
    h.alignment = align;
    EXPECT_GE(QEngHeaderFillInBytes(reinterpret_cast<QEngHeaderStruct*>(&h)), 0);
    return h;
}
inline QEngHeaderStruct* hs(QEngGenericHeader& h) { return reinterpret_cast<QEngHeaderStruct*>(&h); }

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

// Runs name with the entries (specifier, values..., 0) in args plus "input:h" over
// header. The image (lines of line_bytes) goes in chunks of step lines (0: whole), each
// chunk behind lead zero bytes.
inline OpResult run_op(const char* name, std::vector<QEngWord> args, QEngHeaderStruct* header,
                  const std::vector<unsigned char>& image, std::size_t line_bytes,
                  unsigned step, std::size_t lead = 0) {
    OpResult r;
    QEngHeaderStruct* inputs[2] = {header, nullptr};
    std::vector<QEngWord> argv = {reinterpret_cast<QEngWord>("input:h"),
                                  reinterpret_cast<QEngWord>(inputs), 0};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    r.init = QEngCallInitByName(name, argv.data(), &st);
    if (st == nullptr) return r;
    if (r.init != 1) {
        if (const char* m = QEngGetErrorMsg(st)) r.message = m;
        QEngCallEnd(st);
        return r;
    }
    if (st->outHeaders != nullptr && st->outHeaders[0] != nullptr) {
        std::memcpy(&r.header, st->outHeaders[0], sizeof r.header);
        r.header.rest = nullptr;
    }
    const std::size_t lines = line_bytes != 0 ? image.size() / line_bytes : 0;
    const std::size_t per = step == 0 ? (lines == 0 ? 1 : lines) : step;
    for (std::size_t at = 0; at < lines || (at == 0 && lines == 0); at += per) {
        const std::size_t n = std::min(per, lines - at);
        // A copy that is spoilt after the call: kept input must have been copied.
        std::vector<unsigned char> chunk(lead, 0);
        chunk.insert(chunk.end(), image.begin() + static_cast<long>(at * line_bytes),
                     image.begin() + static_cast<long>((at + n) * line_bytes));
        QEngChunk* in = st->inChunks[0];
        *in = QEngChunk{};
        in->data = chunk.empty() ? nullptr : chunk.data();
        in->bytes = static_cast<int>(chunk.size());
        in->lines = static_cast<int>(n);
        in->flags = at + n >= lines ? QENG_CHUNK_LAST : 0;
        const int p = QEngCallProcess(st);
        if (p != 1 && p != 2) {
            r.process = p;
            if (const char* m = QEngGetErrorMsg(st)) r.message = m;
            break;
        }
        // Output may be the input passed through, valid during this call only.
        const QEngChunk* o = st->outChunks[0];
        if (o != nullptr && o->bytes > 0 && o->data != nullptr) {
            r.out.insert(r.out.end(), o->data, o->data + o->bytes);
            r.chunks.emplace_back(o->data, o->data + o->bytes);
            r.out_lines += o->lines;
            r.last_flags = o->flags;
        }
        std::fill(chunk.begin(), chunk.end(), 0xA5);
        *in = QEngChunk{};
        if (lines == 0) break;
    }
    // A shape emits one chunk per call: collect what is still queued.
    for (int extra = 0; r.process == 1 && extra < 10000; ++extra) {
        *st->inChunks[0] = QEngChunk{};
        const int p = QEngCallProcess(st);
        if (p != 1 && p != 2) {
            r.process = p;
            if (const char* m = QEngGetErrorMsg(st)) r.message = m;
            break;
        }
        const QEngChunk* o = st->outChunks[0];
        if (o == nullptr || o->bytes <= 0 || o->data == nullptr) break;
        r.out.insert(r.out.end(), o->data, o->data + o->bytes);
        r.chunks.emplace_back(o->data, o->data + o->bytes);
        r.out_lines += o->lines;
        r.last_flags = o->flags;
    }
    EXPECT_EQ(QEngCallEnd(st), 1);
    return r;
}

inline std::vector<QEngWord> flag(const char* spec) {
    return {reinterpret_cast<QEngWord>(spec), 0};
}

}  // namespace optest
