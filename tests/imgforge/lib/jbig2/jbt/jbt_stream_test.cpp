// Byte sources and sinks, the memory sink's chunks and in-place patching, the arithmetic
// coder started on them, and the bit file over both (fields of 1 to 32 bits across chunk
// borders, peeking, aligning, positions handed back).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "jbt_test_support.h"
#include "lib/jbig2/jbt/libjbig2/jbitfile.h"

namespace {

using Bytes = std::vector<uint8_t>;
using jbttest::StateFixture;

// The memory sink's chunks joined, then freed.
Bytes take_chunks(Jb2DataSink* sink, JbtState* st, std::vector<intptr_t>* sizes = nullptr) {
    // The sink closes before the chunks are read, since closing is what hands their list over. The
    // bytes are copied out before the list is freed, so the result outlives the chunks.
    JbtAdtList* list = nullptr;
    EXPECT_EQ(jb2_closeMemSink(sink, &list), 0);
    Bytes all;
    // A null list counts as no chunks, so a close that gave nothing yields an empty result.
    for (JbtAdtListNode* n = list ? list->head : nullptr; n; n = n->next) {
        auto* c = static_cast<Jb2MemChunk*>(n->data);
        all.insert(all.end(), c->data, c->data + c->count);
        if (sizes) sizes->push_back(c->count);
    }
    jb2_freeChunkList(list, st);
    return all;
}

// A source handing out a buffer in chunks of step bytes.
struct ChunkSource {
    Jb2DataSource src;  // first: the refill gets its address
    const Bytes* data;
    std::size_t step, next = 0;
    // Seven bytes with step 2 come as 2, 2, 2 and 1. After that the refill still returns JBT_OK
    // but with an empty chunk, which is how the end of the data shows.
    static JbtResult refill(Jb2DataSource* s) {
        auto* c = reinterpret_cast<ChunkSource*>(s);
        const std::size_t n = std::min(c->step, c->data->size() - c->next);
        s->data = c->data->data() + c->next;
        s->end = intptr_t(n);
        // The position counts within the current chunk only. The bytes consumed overall are
        // therefore next minus what is left of the chunk, end minus position.
        s->position = 0;
        c->next += n;
        return JBT_OK;
    }
};

TEST(JbtMemSink, ReservedLengthsArePatchedInPlace) {
    // The four reserved bytes end exactly at the 16384 border (16380), straddle it two and two
    // (16382), lie inside the first chunk (100), or start right at the border (16384).
    for (intptr_t at : {16380, 16382, 100, 16384}) {
        SCOPED_TRACE(at);
        StateFixture fx;
        Jb2DataSink* sink = nullptr;
        ASSERT_EQ(jb2_newMemSink(fx.st, &sink), 0);
        Bytes expect(std::size_t(at), 0);
        for (intptr_t i = 0; i < at; ++i) expect[std::size_t(i)] = uint8_t(i * 7);
        intptr_t written = 0;
        ASSERT_EQ(jb2_sinkWrite(sink, expect.data(), at, &written), 0);
        // The skip reserves the length field: its four bytes count in the total now and get their
        // values from the patch, after later data has been written.
        ASSERT_EQ(jb2_sinkSkip(sink, 4), 0);
        Bytes more(20000);
        for (std::size_t i = 0; i < more.size(); ++i) more[i] = uint8_t(i * 13 + 1);
        ASSERT_EQ(jb2_sinkWrite(sink, more.data(), intptr_t(more.size()), &written), 0);
        EXPECT_EQ(jb2_sinkTotal(sink), at + 4 + 20000);
        const uint8_t length[4] = {0xDE, 0xAD, 0xBE, 0xEF};
        ASSERT_EQ(jb2_sinkPatch(sink, 4, length), 0);
        expect.insert(expect.end(), length, length + 4);
        expect.insert(expect.end(), more.begin(), more.end());
        std::vector<intptr_t> sizes;
        EXPECT_EQ(take_chunks(sink, fx.st, &sizes), expect);
        // Even the smallest case holds 100 + 4 + 20000 bytes, so the first chunk is full each
        // time, and patching must not change its size.
        EXPECT_EQ(sizes.front(), 16384);
    }
}

TEST(JbtMemSink, EdgeCases) {
    StateFixture fx;
    Jb2DataSink* sink = nullptr;
    ASSERT_EQ(jb2_newMemSink(fx.st, &sink), 0);
    // A patch past the chunk being written.
    ASSERT_EQ(jb2_sinkSkip(sink, 2), 0);
    const uint8_t b[4] = {1, 2, 3, 4};
    // Position and total are moved by hand, and together, to one byte short of 16384, in place of
    // writing that many bytes.
    sink->position = 16383;
    sink->total = 16383;
    EXPECT_EQ(jb2_sinkPatch(sink, 4, b), 0);  // lands at offset 0: room to 16384
    // A full chunk, then a patch of 16385 bytes from offset 0 would pass the capacity.
    Bytes big(16385, 9);
    EXPECT_EQ(jb2_sinkPatch(sink, intptr_t(big.size()), big.data()), JBT_ERR_ASSERT);
    take_chunks(sink, fx.st);

    // This sink is zeroed and not made by jb2_newMemSink, so closing it as a memory sink is
    // refused. The same sink then gets a buffer of two bytes of its own.
    Jb2DataSink plain{};
    JbtAdtList* list = nullptr;
    plain.state = fx.st;
    EXPECT_EQ(jb2_closeMemSink(&plain, &list), JBT_ERR_ASSERT);
    uint8_t room[2];
    plain.buffer = room;
    plain.capacity = 2;
    EXPECT_EQ(jb2_sinkPutByte(&plain, 1), 0);
    EXPECT_EQ(jb2_sinkPutByte(&plain, 2), 0);
    EXPECT_EQ(jb2_sinkPutByte(&plain, 3), JBT_ERR_NULL_POINTER);  // full, no flush

    // Every allocation of making a sink and filling three chunks failing in turn.
    for (long fail = 0; fail < 12; ++fail) {
        // The live count is taken before the failure is armed. Each round must return to it,
        // whichever request failed.
        const long live = jbttest::CountingAlloc::live;
        jbttest::CountingAlloc::reset(fail);
        Jb2DataSink* s = nullptr;
        // When making the sink fails there is nothing to close here, so the call has to release
        // its own partial allocations for the count to match.
        if (jb2_newMemSink(fx.st, &s) == 0) {
            // 40000 bytes are two chunks of 16384 and a third of 7232.
            Bytes data(40000, 5);
            intptr_t w = 0;
            const JbtResult r = jb2_sinkWrite(s, data.data(), intptr_t(data.size()), &w);
            EXPECT_TRUE(r == 0 || r == JBT_ERR_NO_MEMORY);
            JbtAdtList* l = nullptr;
            // The sink is closed after a failed write too, because the chunks already filled still
            // have to be freed.
            const JbtResult c = jb2_closeMemSink(s, &l);
            EXPECT_TRUE(c == 0 || c == JBT_ERR_NO_MEMORY);
            jb2_freeChunkList(l, fx.st);
        }
        jbttest::CountingAlloc::reset();
        EXPECT_EQ(jbttest::CountingAlloc::live, live) << fail;
    }
}

TEST(JbtSource, ReadsAndRefills) {
    StateFixture fx;
    const Bytes data = {1, 2, 3, 4, 5, 6, 7};
    // The source is given three of the seven bytes, so its end comes from that length and not from
    // the vector.
    Jb2DataSource mem = jb2_memSource(data.data(), 3, fx.st);
    uint8_t b = 0;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(jb2_srcGetByte(&mem, &b), 0);
    EXPECT_EQ(b, 3);
    EXPECT_EQ(jb2_srcGetByte(&mem, &b), JBT_ERR_NULL_POINTER);  // one past a memory source

    // The source starts with no data and an end of 0, so the first read already has to call the
    // refill.
    ChunkSource cs{{nullptr, 0, 0, ChunkSource::refill, fx.st}, &data, 2};
    uint8_t out[7];
    intptr_t copied = 0;
    EXPECT_EQ(jb2_srcRead(&cs.src, out, 7, &copied), 0);
    EXPECT_EQ(copied, 7);
    EXPECT_EQ(Bytes(out, out + 7), data);
    // With a refill, running dry is reported as a bad file length. The memory source above has
    // none and reports a null pointer.
    EXPECT_EQ(jb2_srcRead(&cs.src, out, 1, &copied), JBT_ERR_BAD_FILE_LENGTH);
    EXPECT_EQ(copied, 0);
}

TEST(JbtSource, ArithmeticCodingThroughSinkAndSource) {
    StateFixture fx;
    Jb2DataSink* sink = nullptr;
    ASSERT_EQ(jb2_newMemSink(fx.st, &sink), 0);
    std::mt19937 rng(5);
    std::vector<int> bits;
    JbtMQEncoder enc;
    // Encoder and decoder must use the same contexts in the same order from the same start. Both
    // go round the 64 by i % 64 from zero, which is why they are cleared before each decoding.
    std::vector<JbtMQContext> cx(64, 0);
    jb2_sinkStartMQ(sink, &enc);
    for (int i = 0; i < 300000; ++i) {
        bits.push_back(int(rng() % 7 == 0));
        ASSERT_EQ(JbtMQ_encode(&enc, &cx[std::size_t(i % 64)], bits.back()), 1);
    }
    ASSERT_EQ(jb2_sinkFinishMQ(sink, &enc), 0);
    Bytes coded = take_chunks(sink, fx.st);
    ASSERT_GT(coded.size(), 16384u);  // crosses chunks
    const std::size_t data_end = coded.size();
    coded.push_back(0x42);  // what follows the coded data
    // The first step gives the coder everything in one chunk, the second makes it cross a border
    // every 1000 bytes.
    for (std::size_t step : {coded.size(), std::size_t(1000)}) {
        ChunkSource cs{{nullptr, 0, 0, ChunkSource::refill, fx.st}, &coded, step};
        // The first chunk is loaded by hand, so that the decoder starts on bytes that are already
        // there.
        ASSERT_EQ(ChunkSource::refill(&cs.src), 0);
        JbtMQDecoder dec;
        std::fill(cx.begin(), cx.end(), 0);
        jb2_srcStartMQ(&cs.src, &dec);
        for (std::size_t i = 0; i < bits.size(); ++i)
            ASSERT_EQ(JbtMQ_decode(&dec, &cx[i % 64]), bits[i]) << i;
        ASSERT_NE(JbtMQ_endOfData(&dec), nullptr);
        // Resuming hands the source back just after the coded data, across refills the decoder
        // made, so the next byte read is the 0x42.
        ASSERT_EQ(jb2_srcResumeAfterMQ(&cs.src, &dec), 0);
        uint8_t next = 0;
        ASSERT_EQ(jb2_srcGetByte(&cs.src, &next), 0);
        EXPECT_EQ(next, 0x42);
        // Next counts the bytes handed out, and end minus position those not yet read. The
        // difference is the coded data plus the one byte just taken.
        EXPECT_EQ(cs.next - std::size_t(cs.src.end - cs.src.position), data_end + 1);
    }
}

TEST(JbtBitFile, FieldsOfEveryWidthAcrossChunks) {
    StateFixture fx;
    Jb2DataSink* sink = nullptr;
    ASSERT_EQ(jb2_newMemSink(fx.st, &sink), 0);
    // Three plain bytes go in first, so the bit file has to begin at the sink's current position
    // and not at its start.
    ASSERT_EQ(jb2_sinkWrite(sink, "abc", 3, nullptr), 0);
    Jb2BitFile* w = nullptr;
    ASSERT_EQ(jb2BitFileOpenWriter(sink, &w), 0);
    std::mt19937 rng(32);
    std::vector<std::pair<uint32_t, int>> fields;
    for (int i = 0; i < 20000; ++i) {
        const int n = 1 + int(rng() % 32);
        // Width 32 is kept apart because shifting a 32-bit one by 32 is undefined. For width 3 the
        // mask is 7.
        const uint32_t v = n == 32 ? uint32_t(rng()) : uint32_t(rng()) & ((1u << n) - 1);
        fields.push_back({v, n});
        ASSERT_EQ(jb2BitFileWriteBits(w, v, n), 0);
    }
    ASSERT_EQ(jb2BitFileCloseWriter(w), 0);
    std::size_t bits = 0;
    for (auto& f : fields) bits += std::size_t(f.second);
    // The last byte is padded, so 17 bits would take 3 bytes. The writer must be closed first, as
    // it may still hold bits.
    EXPECT_EQ(jb2_sinkTotal(sink), intptr_t(3 + (bits + 7) / 8));
    const Bytes all = take_chunks(sink, fx.st);
    ASSERT_EQ(all.size(), 3 + (bits + 7) / 8);
    ASSERT_GT(all.size(), 16384u * 2);

    // With step 1 the reader opens on a used-up chunk, with step 7 in the middle of one, after the
    // three plain bytes.
    for (std::size_t step : {all.size(), std::size_t(1), std::size_t(7), std::size_t(16384)}) {
        SCOPED_TRACE(step);
        ChunkSource cs{{nullptr, 0, 0, ChunkSource::refill, fx.st}, &all, step};
        uint8_t head[3];
        ASSERT_EQ(jb2_srcRead(&cs.src, head, 3, nullptr), 0);
        Jb2BitFile* r = nullptr;
        ASSERT_EQ(jb2BitFileOpenReader(&cs.src, &r), 0);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            uint32_t v = 0;
            ASSERT_EQ(jb2BitFileReadBits(r, fields[i].second, &v), 0);
            ASSERT_EQ(v, fields[i].first) << i;
        }
        ASSERT_EQ(jb2BitFileCloseReader(r), 0);
    }
}

TEST(JbtBitFile, EdgeCases) {
    StateFixture fx;
    const Bytes four = {0x12, 0x34, 0x56, 0x78};
    Jb2DataSource src = jb2_memSource(four.data(), 4, fx.st);
    Jb2BitFile* r = nullptr;
    ASSERT_EQ(jb2BitFileOpenReader(&src, &r), 0);
    uint32_t v = 0;
    ASSERT_EQ(jb2BitFileReadBits(r, 32, &v), 0);
    EXPECT_EQ(v, 0x12345678u);
    EXPECT_EQ(jb2BitFileReadBits(r, 1, &v), JBT_ERR_NULL_POINTER);  // no refill
    jb2BitFileCloseReader(r);

    src = jb2_memSource(four.data(), 4, fx.st);
    ASSERT_EQ(jb2BitFileOpenReader(&src, &r), 0);
    ASSERT_EQ(jb2BitFileReadBits(r, 3, &v), 0);
    // Three bits of 0x12 are used. Aligning drops the other five, so the next eight bits are 0x34.
    jb2BitFileAlign(r);
    ASSERT_EQ(jb2BitFileReadBits(r, 8, &v), 0);
    EXPECT_EQ(v, 0x34u);
    ASSERT_EQ(jb2BitFileReadBits(r, 2, &v), 0);  // 10 bits of the second byte pair used
    ASSERT_EQ(jb2BitFileCloseReader(r), 0);
    // 3 + 5 skipped + 8 + 2 make 18 bits, which touch three bytes. 0x78 stays for the source's
    // next user.
    EXPECT_EQ(src.position, 3);  // the partly read byte counts as consumed

    // Peeking: 2 bits held and no byte left; 2 bits held and one byte left.
    const Bytes one = {0xC0};
    src = jb2_memSource(one.data(), 1, fx.st);
    ASSERT_EQ(jb2BitFileOpenReader(&src, &r), 0);
    ASSERT_EQ(jb2BitFileReadBits(r, 6, &v), 0);
    // Two bits cannot make up a byte and nothing follows, so the peek gives -1.
    EXPECT_EQ(jb2BitFilePeekByte(r), -1);
    jb2BitFileCloseReader(r);
    const Bytes two = {0x03, 0xA5, 0xFF, 0xFF, 0x77};  // 0x03 ends in 11
    src = jb2_memSource(two.data(), 5, fx.st);
    ASSERT_EQ(jb2BitFileOpenReader(&src, &r), 0);
    ASSERT_EQ(jb2BitFileReadBits(r, 30, &v), 0);  // 2 bits (11) held, one byte (0x77) left
    EXPECT_EQ(jb2BitFilePeekByte(r), 0xDD);        // 11 011101
    // The second peek gives the same value, since peeking consumes nothing. The ten bits read next
    // still start with the held 11, followed by 0x77.
    EXPECT_EQ(jb2BitFilePeekByte(r), 0xDD);
    ASSERT_EQ(jb2BitFileReadBits(r, 10, &v), 0);
    EXPECT_EQ(v, 0x377u);
    jb2BitFileCloseReader(r);

    // A reader synchronised, the source used directly, then reset.
    const Bytes six = {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45};
    src = jb2_memSource(six.data(), 6, fx.st);
    ASSERT_EQ(jb2BitFileOpenReader(&src, &r), 0);
    ASSERT_EQ(jb2BitFileReadBits(r, 12, &v), 0);
    // Twelve bits end inside 0xCD. Synchronising gives up its low half and leaves the source at
    // the next whole byte, 0xEF.
    ASSERT_EQ(jb2BitFileSync(r), 0);
    EXPECT_EQ(src.position, 2);
    uint8_t byte = 0;
    ASSERT_EQ(jb2_srcGetByte(&src, &byte), 0);
    EXPECT_EQ(byte, 0xEF);
    // The direct read moved the source behind the reader's back. After the reset the reader goes
    // on from the new position, at 0x01.
    jb2BitFileReset(r);
    ASSERT_EQ(jb2BitFileReadBits(r, 24, &v), 0);
    EXPECT_EQ(v, 0x012345u);
    uint8_t* at = nullptr;
    ASSERT_EQ(jb2BitFilePosition(r, &at), 0);
    EXPECT_EQ(at, six.data() + 6);
    jb2BitFileCloseReader(r);

    // Writing 3 bits and closing stores one byte.
    Jb2DataSink* sink = nullptr;
    ASSERT_EQ(jb2_newMemSink(fx.st, &sink), 0);
    Jb2BitFile* w = nullptr;
    ASSERT_EQ(jb2BitFileOpenWriter(sink, &w), 0);
    // 5 in three bits is 101. Fields fill a byte from the top, so it is stored as 10100000, or
    // 0xA0.
    ASSERT_EQ(jb2BitFileWriteBits(w, 5, 3), 0);
    ASSERT_EQ(jb2BitFileCloseWriter(w), 0);
    EXPECT_EQ(sink->position, 1);
    EXPECT_EQ(jb2_sinkTotal(sink), 1);
    EXPECT_EQ(take_chunks(sink, fx.st), (Bytes{0xA0}));

    // A writer over a sink without flush that runs out of room.
    uint8_t room[3] = {};
    Jb2DataSink fixed{room, 3, 0, 0, nullptr, nullptr, nullptr, fx.st};
    ASSERT_EQ(jb2BitFileOpenWriter(&fixed, &w), 0);
    ASSERT_EQ(jb2BitFileWriteBits(w, 0xABCDEF, 24), 0);
    // The 24 bits before fill the three bytes exactly. This bit is only held, so the write
    // succeeds and the lack of room shows at the close.
    ASSERT_EQ(jb2BitFileWriteBits(w, 1, 1), 0);
    EXPECT_EQ(jb2BitFileCloseWriter(w), JBT_ERR_NULL_POINTER);
    EXPECT_EQ(room[0], 0xAB);
    EXPECT_EQ(room[2], 0xEF);

    // Nothing to read at all.
    src = jb2_memSource(four.data(), 0, fx.st);
    // Opening a reader already needs a byte, so an empty source fails here and there is no reader
    // to close.
    EXPECT_EQ(jb2BitFileOpenReader(&src, &r), JBT_ERR_NULL_POINTER);
}

}  // namespace
