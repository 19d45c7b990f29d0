// Runs a codec operation by name over data fed in chunks of a chosen size, drains every
// output chunk it emits, and keeps the output header for a following decode.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qeng_argv.h"
#include "qeng_desc.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_state.h"
#include "qeng_types.h"

namespace codecop_test {

// No registry file is read; the engine's own descriptors are registered by hand.
class EngineTest : public ::testing::Test {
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

struct HeaderFree {
    void operator()(QEngHeaderStruct* h) const {
        if (h != nullptr && h->free != nullptr) h->free(h);
    }
};
using HeaderPtr = std::unique_ptr<QEngHeaderStruct, HeaderFree>;

inline QEngGenericHeader raster(unsigned depth, unsigned parts, unsigned pixels, unsigned lines) {
    QEngGenericHeader h{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = parts;
    for (unsigned i = 0; i < parts; ++i) h.bitsPerSample[i] = depth;
    h.dimCount = 2;
    h.dims[0] = pixels;
    h.dims[1] = lines;
    h.interleave = QENG_INTERLEAVE_SCANLINE;
    EXPECT_GE(QEngHeaderFillInBytes(reinterpret_cast<QEngHeaderStruct*>(&h)), 0);
    return h;
}
inline QEngHeaderStruct* hs(QEngGenericHeader& h) {
    return reinterpret_cast<QEngHeaderStruct*>(&h);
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
inline OpRun run_op(const char* name, std::vector<QEngWord> args, QEngHeaderStruct* header,
                    const std::vector<std::vector<unsigned char>>& images, std::size_t unit_bytes,
                    std::size_t step) {
    OpRun r;
    QEngHeaderStruct* inputs[2] = {header, nullptr};
    std::vector<QEngWord> argv = {reinterpret_cast<QEngWord>("input:h"),
                                  reinterpret_cast<QEngWord>(inputs), 0};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    r.init = QEngCallInitByName(name, argv.data(), &st);
    if (st == nullptr) return r;
    auto finish = [&] { EXPECT_EQ(QEngCallEnd(st), 1); };
    if (r.init != 1) {
        if (const char* m = QEngGetErrorMsg(st)) r.message = m;
        finish();
        return r;
    }
    if (st->outHeaders != nullptr && st->outHeaders[0] != nullptr)
        r.header.reset(st->outHeaders[0]->copy(st->outHeaders[0]));
    auto call = [&](std::vector<unsigned char>* chunk, std::size_t units, int flags) {
        QEngChunk* in = st->inChunks[0];
        *in = QEngChunk{};
        if (chunk != nullptr && !chunk->empty()) in->data = chunk->data();
        in->bytes = chunk != nullptr ? static_cast<int>(chunk->size()) : 0;
        in->lines = static_cast<int>(units);
        in->flags = flags;
        const int p = QEngCallProcess(st);
        if (chunk != nullptr)
            std::fill(chunk->begin(), chunk->end(), 0xA5);  // kept input is copied
        *in = QEngChunk{};
        if (p != 1 && p != 2) {
            r.process = p;
            if (const char* m = QEngGetErrorMsg(st)) r.message = m;
            return false;
        }
        const QEngChunk* o = st->outChunks[0];
        if (o != nullptr) {
            if (o->bytes > 0 && o->data != nullptr)
                r.out.insert(r.out.end(), o->data, o->data + o->bytes);
            if (o->flags & (QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST))
                r.image_ends.push_back(r.out.size());
            if (o->flags & QENG_CHUNK_LAST) r.ended = true;
        }
        return true;
    };
    for (std::size_t img = 0; img < images.size(); ++img) {
        const auto& data = images[img];
        const std::size_t units = unit_bytes != 0 ? data.size() / unit_bytes : 0;
        const std::size_t per = step == 0 ? std::max<std::size_t>(units, 1) : step;
        const bool last_image = img + 1 == images.size();
        for (std::size_t at = 0; at < units || (at == 0 && units == 0); at += per) {
            const std::size_t n = std::min(per, units - at);
            std::vector<unsigned char> chunk(
                data.begin() + static_cast<long>(at * unit_bytes),
                data.begin() + static_cast<long>((at + n) * unit_bytes));
            const bool end = at + n >= units;
            const int flags = end ? (last_image ? QENG_CHUNK_LAST : QENG_CHUNK_END_IMAGE) : 0;
            if (!call(&chunk, n, flags)) {
                finish();
                return r;
            }
            if (units == 0) break;
        }
    }
    // Output still held goes out one chunk per call.
    for (int k = 0; k < 100000 && !r.ended; ++k) {
        const std::size_t before = r.out.size();
        if (!call(nullptr, 0, 0)) break;
        if (r.out.size() == before && !r.ended && k > 4) break;
    }
    finish();
    return r;
}

inline std::vector<QEngWord> flag(const char* spec) {
    return {reinterpret_cast<QEngWord>(spec), 0};
}
inline std::vector<QEngWord> join(std::vector<std::vector<QEngWord>> parts) {
    std::vector<QEngWord> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

}  // namespace codecop_test
