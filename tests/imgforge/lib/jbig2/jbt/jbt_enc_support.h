// Shared by the encoder's tests: the bytes a memory sink gathered, pages as the 32-bit
// word rows the coders take, and an encoder state over a fresh memory sink.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bilevel_pages.h"
#include "lib/jbig2/jbt/libjbig2/jb2enc.h"

namespace jbttest {

// Closes a memory sink and joins its chunks.
inline std::vector<uint8_t> take_chunks(Jb2DataSink* sink, JbtState* st) {
    JbtAdtList* list = nullptr;
    EXPECT_EQ(jb2_closeMemSink(sink, &list), 0);
    std::vector<uint8_t> all;
    for (JbtAdtListNode* n = list ? list->head : nullptr; n; n = n->next) {
        auto* c = static_cast<Jb2MemChunk*>(n->data);
        all.insert(all.end(), c->data, c->data + c->count);
    }
    jb2_freeChunkList(list, st);
    return all;
}

// The page's rows as words, first pixel in the most significant bit.
inline std::vector<uint32_t> to_words(const bilevel::Page& p) {
    const int wpr = (p.width + 31) / 32;
    std::vector<uint32_t> out(std::size_t(wpr) * p.height, 0);
    for (int y = 0; y < p.height; ++y)
        for (int b = 0; b < p.stride; ++b)
            out[std::size_t(y) * wpr + b / 4] |= uint32_t(p.bits[std::size_t(y) * p.stride + b])
                                                  << (24 - 8 * (b % 4));
    return out;
}

// An encoder state whose header and data sink is one fresh memory sink.
struct EncFixture {
    JbtState* st;
    Jb2DataSink* sink = nullptr;
    jb2EncState* enc = nullptr;
    explicit EncFixture(JbtState* state) : st(state) {
        EXPECT_EQ(jb2_newMemSink(st, &sink), 0);
        EXPECT_EQ(jb2_newEncState(sink, sink, st, &enc), 0);
    }
    ~EncFixture() {
        jb2_freeEncState(enc);
        if (sink) take_chunks(sink, st);
    }
    EncFixture(const EncFixture&) = delete;
    EncFixture& operator=(const EncFixture&) = delete;
    // The bytes written; the sink is closed.
    std::vector<uint8_t> take() {
        std::vector<uint8_t> b = take_chunks(sink, st);
        sink = nullptr;
        return b;
    }
};

}  // namespace jbttest
