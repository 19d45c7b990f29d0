// Integer and symbol ID coders. The arithmetic coders are read back by the decoding
// procedures of T.88 A.2 and A.3 typed here over the MQ decoder, which also shows the
// coded bits themselves (0 as 0000, -1 as 1001); the Huffman coders' bits are compared
// with codes typed from T.88 Tables B.2 and B.3.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "jbt_enc_support.h"
#include "jbt_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using jbttest::CountingAlloc;
using jbttest::StateFixture;
using jbttest::take_chunks;

// The bytes reach the caller's vector through the untyped data pointer, so that vector must
// outlive the encoder's last write, which comes at the flush.
uint8_t collect(uint8_t byte, void* data) {
    static_cast<Bytes*>(data)->push_back(byte);
    return 1;
}

// T.88 A.2, the integer decoding procedure, keeping the bits it decodes.
struct A2Decoder {
    // Borrowed, not owned: one MQ decoder can serve several readers that take turns on the same
    // stream.
    JbtMQDecoder* mq;
    std::vector<JbtMQContext> cx = std::vector<JbtMQContext>(512, 0);
    uint32_t prev = 1;
    std::string bits;
    uint32_t bit() {
        const uint32_t d = uint32_t(JbtMQ_decode(mq, &cx[prev]));
        bits += char('0' + d);
        // PREV starts at 1, and that leading 1 marks how many bits have been read. Below 256 it
        // simply grows, so bits 1, 0 take it 1, 3, 6. From 256 on it keeps the last eight bits
        // under a fixed top bit: 256 followed by a 1 gives 513 & 511 = 1, then 257. The index
        // therefore stays within 1 to 511 and fits the 512 contexts.
        prev = prev < 256 ? (prev << 1) | d : (((prev << 1) | d) & 511) | 256;
        return d;
    }
    uint64_t read(int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    // The value, or "OOB".
    std::string value() {
        // Each value restarts the context path, but cx is left alone because its adapted
        // statistics run on through the whole stream.
        prev = 1;
        bits.clear();
        const uint32_t s = bit();
        uint64_t v;
        // Each further 1 in the prefix moves to the next range, whose offset is the first
        // magnitude after the previous range. For 12 the bits are sign 0, prefix 10, then 1000: 8
        // + 4 = 12.
        if (!bit())
            v = read(2);
        else if (!bit())
            v = read(4) + 4;
        else if (!bit())
            v = read(6) + 20;
        else if (!bit())
            v = read(8) + 84;
        else if (!bit())
            v = read(12) + 340;
        else
            v = read(32) + 4436;
        // Zero with the sign bit set would be a second way to write 0, so the procedure uses it as
        // the out-of-band signal.
        if (s && v == 0) return "OOB";
        // The sum is kept in 64 bits because 32 read bits plus 4436 can pass 32 bits, and because
        // the magnitude of INT_MIN, 2147483648, has no positive int32_t.
        return std::to_string(s ? -int64_t(v) : int64_t(v));
    }
};

TEST(JbtIntCoder, ArithmeticAgainstA2) {
    StateFixture fx;
    // The pairs 3 and 4, 19 and 20, 83 and 84, 339 and 340, 4435 and 4436 stand on both sides of
    // each change of prefix. INT_MAX and INT_MIN try the 32-bit tail at its extremes.
    const std::vector<int64_t> values = {0,    -1,   1,    3,     4,     -4,      19,      20,
                                         83,   84,   339,  340,   4435,  4436,    -4436,   INT_MAX,
                                         INT_MIN, -99999, 7};
    Bytes data;
    JbtMQEncoder mq;
    JbtMQ_initEnc(&mq, collect, &data, fx.st);
    // Filled with a nonzero pattern so that the check after construction can tell whether the
    // coder cleared the contexts.
    std::vector<JbtMQContext> cx(JB2_INT_CONTEXTS, 0x55);
    jb2IntCoder* coder = nullptr;
    ASSERT_EQ(jb2_newIntCoder(0, nullptr, nullptr, &mq, cx.data(), fx.st, &coder), 0);
    EXPECT_EQ(cx[1], 0);  // cleared
    for (std::size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(jb2_encodeInt(coder, int32_t(values[i]), 0), 0);
        // One out-of-band signal goes in after the third value. The reading loop must ask for it
        // at the same place, or every later value is read out of step.
        if (i == 2) {
            ASSERT_EQ(jb2_encodeInt(coder, 0, 1), 0);
        }
    }
    // The flush pushes out the bits still held in the encoder; the data is complete for decoding
    // only after it.
    ASSERT_TRUE(JbtMQ_flush(&mq));
    jb2_freeIntCoder(coder);

    JbtMQDecoder dec;
    JbtMQ_initDec(&dec, data.data(), intptr_t(data.size()), nullptr, nullptr, fx.st);
    // The contexts start at zero, like the encoder's cleared ones. Both sides must adapt from the
    // same state to stay in step.
    A2Decoder a2{&dec, std::vector<JbtMQContext>(512, 0), 1, {}};
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(a2.value(), std::to_string(values[i]));
        if (i == 0) {
            EXPECT_EQ(a2.bits, "0000");
        }
        if (i == 1) {
            EXPECT_EQ(a2.bits, "1001");
        }
        if (i == 2) {
            // This call replaces a2.bits, so the next check sees the bits of the signal: sign 1,
            // prefix 0, then two zero bits.
            EXPECT_EQ(a2.value(), "OOB");
            EXPECT_EQ(a2.bits, "1000");
        }
    }
}

// Two coders over one context array share its statistics; the shared coder does not clear.
TEST(JbtIntCoder, SharedContexts) {
    StateFixture fx;
    Bytes data;
    JbtMQEncoder mq;
    JbtMQ_initEnc(&mq, collect, &data, fx.st);
    std::vector<JbtMQContext> cx(JB2_INT_CONTEXTS, 0);
    jb2IntCoder *a = nullptr, *b = nullptr;
    ASSERT_EQ(jb2_newIntCoder(0, nullptr, nullptr, &mq, cx.data(), fx.st, &a), 0);
    ASSERT_EQ(jb2_encodeInt(a, 12, 0), 0);
    // A snapshot taken once the first coder has adapted the contexts, so that any clearing by the
    // second constructor would show as a difference.
    const std::vector<JbtMQContext> after = cx;
    ASSERT_EQ(jb2_newSharedIntCoder(&mq, cx.data(), fx.st, &b), 0);
    EXPECT_EQ(cx, after);
    ASSERT_EQ(jb2_encodeInt(b, 12, 0), 0);
    ASSERT_TRUE(JbtMQ_flush(&mq));
    jb2_freeIntCoder(a);
    jb2_freeIntCoder(b);
    JbtMQDecoder dec;
    JbtMQ_initDec(&dec, data.data(), intptr_t(data.size()), nullptr, nullptr, fx.st);
    A2Decoder a2{&dec, std::vector<JbtMQContext>(512, 0), 1, {}};
    // A single context array reads both values, as it must when the second coder carried on from
    // the statistics the first one left.
    EXPECT_EQ(a2.value(), "12");
    EXPECT_EQ(a2.value(), "12");
}

// One value to code and what should come of it. The spaces in bits only part the prefix from the
// offset and are stripped before comparing; an empty string means that nothing may be written.
struct HuffCase {
    const char* what;
    int table;
    int32_t value;
    bool oob;
    JbtResult result;
    const char* bits;
};

// The offset counts from the start of the line's range: 5 lies in 3 to 10, so 1110 is followed by
// 2 as 010, and -5 in -256 to -1 gives 251 as 11111011. The lower range counts downwards from
// -257, so -300 gives 43 as 101011.
const HuffCase huff_cases[] = {
    {"B.2 out-of-band", 2, 0, true, 0, "111111"},
    {"B.2 zero", 2, 0, false, 0, "0"},
    {"B.2 five", 2, 5, false, 0, "1110010"},
    {"B.2 74", 2, 74, false, 0, "11110111111"},
    {"B.2 upper range", 2, 100, false, 0, "111110 00000000000000000000000000011001"},
    {"B.2 refuses a negative", 2, -1, false, JBT_ERR_ASSERT, ""},
    {"B.3 -5 in the line for -256 to -1", 3, -5, false, 0, "11111110 11111011"},
    {"B.3 lower range", 3, -300, false, 0, "11111111 00000000000000000000000000101011"},
    {"B.3 out-of-band", 3, 0, true, 0, "111110"},
    {"B.3 upper range", 3, 75, false, 0, "1111110 00000000000000000000000000000000"},
    {"B.1 has no out-of-band", 1, 0, true, JBT_ERR_ASSERT, ""},
};

std::string strip(std::string s) {
    std::string out;
    for (char c : s)
        if (c != ' ') out += c;
    return out;
}

TEST(JbtIntCoder, HuffmanAgainstTables) {
    for (const auto& c : huff_cases) {
        SCOPED_TRACE(c.what);
        StateFixture fx;
        Jb2DataSink* sink = nullptr;
        ASSERT_EQ(jb2_newMemSink(fx.st, &sink), 0);
        Jb2BitFile* bf = nullptr;
        ASSERT_EQ(jb2BitFileOpenWriter(sink, &bf), 0);
        jb2IntCoder* coder = nullptr;
        ASSERT_EQ(jb2_newIntCoder(1, jb2_standardHuffTable(c.table), bf, nullptr, nullptr, fx.st,
                                  &coder), 0);
        EXPECT_EQ(jb2_encodeInt(coder, c.value, c.oob), c.result);
        // A marker bit shows where the code ends.
        ASSERT_EQ(jb2BitFileWriteBits(bf, 1, 1), 0);
        ASSERT_EQ(jb2BitFileCloseWriter(bf), 0);
        jb2_freeIntCoder(coder);
        const std::string bits = bilevel::bit_string(take_chunks(sink, fx.st));
        // For a refused value the expected string is the marker alone, which proves that the
        // failed call left no stray bits in the stream.
        const std::string want = strip(c.bits) + "1";
        EXPECT_EQ(bits.substr(0, want.size()), want);
        // Past the marker there may only be zero padding; another 1 would mean that the code ran
        // longer than expected.
        EXPECT_EQ(bits.find('1', want.size()), std::string::npos);
    }
}

TEST(JbtIntCoder, CountsLines) {
    StateFixture fx;
    jb2IntCoder* coder = nullptr;
    const jb2HuffTable* b2 = jb2_standardHuffTable(2);
    // Counting only picks table lines and writes nothing, so the coder needs no bit file.
    ASSERT_EQ(jb2_newHuffIntCoder(b2, nullptr, fx.st, &coder), 0);
    std::vector<int32_t> counts(std::size_t(b2->lineCount), 0);
    for (int32_t v : {0, 0, 5, 100, -1, 74}) jb2_countInt(coder, v, 0, counts.data());
    jb2_countInt(coder, 0, 1, counts.data());
    // The lines are 0, 1, 2, 3 to 10, 11 to 74, 75 and up, and out-of-band. The two zeros land in
    // the first, 5, 74 and 100 in the next three ranges that hold them, and the signal in the
    // last. -1 fits no line and is counted nowhere, so seven calls make six counts.
    EXPECT_EQ(counts, (std::vector<int32_t>{2, 0, 0, 1, 1, 1, 1}));
    jb2_freeIntCoder(coder);
}

// ---- symbol IDs ----

TEST(JbtSymIdCoder, ArithmeticAgainstA3) {
    StateFixture fx;
    Bytes data;
    JbtMQEncoder mq;
    JbtMQ_initEnc(&mq, collect, &data, fx.st);
    jb2SymIdCoder *five = nullptr, *eight = nullptr;
    ASSERT_EQ(jb2_newArithSymIdEncoder(5, &mq, fx.st, &five), 0);
    ASSERT_EQ(jb2_newArithSymIdEncoder(8, &mq, fx.st, &eight), 0);
    // Five symbols need three bits, since two bits tell only four apart.
    EXPECT_EQ(five->codeLen, 3);
    const std::vector<uint32_t> ids = {0, 4, 2, 2, 3, 1};
    for (uint32_t id : ids) ASSERT_EQ(jb2_encodeSymId(five, id), 0);
    // Three bits could hold a 5, but the coder checks against the number of symbols. The refusal
    // must code nothing, because 6 and 7 are read directly after the valid IDs.
    EXPECT_EQ(jb2_encodeSymId(five, 5), JBT_ERR_ASSERT);
    // IDs 6 and 7 with the same code length, for a decoder that knows only five symbols.
    ASSERT_EQ(jb2_encodeSymId(eight, 6), 0);
    ASSERT_EQ(jb2_encodeSymId(eight, 7), 0);
    ASSERT_TRUE(JbtMQ_flush(&mq));
    jb2_freeSymIdEncoder(five);
    jb2_freeSymIdEncoder(eight);

    // T.88 A.3 typed: three bits each in the context PREV.
    {
        JbtMQDecoder dec;
        JbtMQ_initDec(&dec, data.data(), intptr_t(data.size()), nullptr, nullptr, fx.st);
        std::vector<JbtMQContext> cx5(16, 0), cx8(16, 0);
        // After three bits PREV is 8 plus the ID, hence the subtraction. ID 4, bits 100, goes 1,
        // 3, 6, 12, and 12 - 8 = 4. The contexts used are 1 to 7.
        auto a3 = [&](std::vector<JbtMQContext>& cx) {
            uint32_t prev = 1;
            for (int i = 0; i < 3; ++i) prev = (prev << 1) | uint32_t(JbtMQ_decode(&dec, &cx[prev]));
            return prev - 8;
        };
        for (uint32_t id : ids) EXPECT_EQ(a3(cx5), id);
        EXPECT_EQ(a3(cx8), 6u);
        EXPECT_EQ(a3(cx8), 7u);
    }
    // Our decoder gives the symbols; IDs past SBNUMSYMS give null. (The decoder for
    // 6 and 7 starts on its own contexts, as the second encoder did.)
    int syms[5] = {10, 11, 12, 13, 14};
    void* values[5] = {&syms[0], &syms[1], &syms[2], &syms[3], &syms[4]};
    JbtMQDecoder dec;
    JbtMQ_initDec(&dec, data.data(), intptr_t(data.size()), nullptr, nullptr, fx.st);
    jb2SymIdCoder *d5 = nullptr, *d_other = nullptr;
    ASSERT_EQ(jb2_newArithSymIdDecoder(values, 5, &dec, fx.st, &d5), 0);
    ASSERT_EQ(jb2_newArithSymIdDecoder(values, 5, &dec, fx.st, &d_other), 0);
    for (uint32_t id : ids) {
        void* v = nullptr;
        ASSERT_EQ(jb2_decodeSymId(d5, &v), 0);
        EXPECT_EQ(v, values[id]);
    }
    for (int i = 0; i < 2; ++i) {
        // Starts as a valid address, so the null seen afterwards must have been written by the
        // call, which still returns 0.
        void* v = &syms[0];
        ASSERT_EQ(jb2_decodeSymId(d_other, &v), 0);
        EXPECT_EQ(v, nullptr);
    }
    jb2_freeSymIdDecoder(d5);
    jb2_freeSymIdDecoder(d_other);
}

// One symbol: SBSYMCODELEN is 0 and an ID takes no bits at all.
TEST(JbtSymIdCoder, OneSymbolTakesNoBits) {
    StateFixture fx;
    Bytes with_ids, empty;
    // The second encoder codes nothing and serves as the yardstick: equal output after both
    // flushes shows that twenty IDs added nothing.
    JbtMQEncoder mq, mq_empty;
    JbtMQ_initEnc(&mq, collect, &with_ids, fx.st);
    JbtMQ_initEnc(&mq_empty, collect, &empty, fx.st);
    jb2SymIdCoder* one = nullptr;
    ASSERT_EQ(jb2_newArithSymIdEncoder(1, &mq, fx.st, &one), 0);
    EXPECT_EQ(one->codeLen, 0);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(jb2_encodeSymId(one, 0), 0);
    JbtMQ_flush(&mq);
    JbtMQ_flush(&mq_empty);
    EXPECT_EQ(with_ids, empty);
    jb2_freeSymIdEncoder(one);
    int sym = 0;
    void* values[1] = {&sym};
    JbtMQDecoder dec;
    JbtMQ_initDec(&dec, empty.data(), intptr_t(empty.size()), nullptr, nullptr, fx.st);
    jb2SymIdCoder* d = nullptr;
    ASSERT_EQ(jb2_newArithSymIdDecoder(values, 1, &dec, fx.st, &d), 0);
    void* v = nullptr;
    // The stream here comes from the encoder that was given no IDs, yet the single symbol must
    // still be found.
    ASSERT_EQ(jb2_decodeSymId(d, &v), 0);
    EXPECT_EQ(v, &sym);
    jb2_freeSymIdDecoder(d);
}

TEST(JbtSymIdCoder, HuffmanCodes) {
    StateFixture fx;
    // Canonical codes of T.88 B.3 for these lengths: 0 -> 00, 1 -> 01, 4 -> 10, 2 -> 110,
    // 3 -> 111.
    const int32_t lengths[5] = {2, 2, 3, 3, 2};
    Jb2DataSink* sink = nullptr;
    ASSERT_EQ(jb2_newMemSink(fx.st, &sink), 0);
    Jb2BitFile* bf = nullptr;
    ASSERT_EQ(jb2BitFileOpenWriter(sink, &bf), 0);
    jb2SymIdCoder* enc = nullptr;
    ASSERT_EQ(jb2_newHuffSymIdEncoder(5, bf, lengths, fx.st, &enc), 0);
    const std::vector<uint32_t> ids = {3, 0, 4, 2, 1};
    for (uint32_t id : ids) ASSERT_EQ(jb2_encodeSymId(enc, id), 0);
    EXPECT_EQ(jb2_encodeSymId(enc, 5), JBT_ERR_ASSERT);
    ASSERT_EQ(jb2BitFileCloseWriter(bf), 0);
    jb2_freeSymIdEncoder(enc);
    const Bytes data = take_chunks(sink, fx.st);
    // In order the codes are 111, 00, 10, 110 and 01, twelve bits in all, and closing the writer
    // fills the second byte with four zeros. The refused ID 5 adds nothing.
    EXPECT_EQ(bilevel::bit_string(data), "1110010110010000");

    int syms[5] = {};
    void* values[5] = {&syms[0], &syms[1], &syms[2], &syms[3], &syms[4]};
    Jb2DataSource src = jb2_memSource(data.data(), intptr_t(data.size()), fx.st);
    Jb2BitFile* rd = nullptr;
    ASSERT_EQ(jb2BitFileOpenReader(&src, &rd), 0);
    jb2SymIdCoder* dec = nullptr;
    ASSERT_EQ(jb2_newHuffSymIdDecoder(values, 5, rd, lengths, fx.st, &dec), 0);
    for (uint32_t id : ids) {
        void* v = nullptr;
        ASSERT_EQ(jb2_decodeSymId(dec, &v), 0);
        EXPECT_EQ(v, values[id]);
    }
    jb2_freeSymIdDecoder(dec);
    jb2BitFileCloseReader(rd);

    // Lengths that over-subscribe the code space are refused, leaving nothing behind.
    const int32_t bad[3] = {1, 1, 1};
    // A non-null placeholder that is never dereferenced; it lets the test see that a failed
    // constructor sets the pointer to null.
    jb2SymIdCoder* none = reinterpret_cast<jb2SymIdCoder*>(&syms[0]);
    // Only two codes of length 1 exist, so three cannot be given out. The null bit file does no
    // harm because the lengths are refused before anything is written.
    EXPECT_EQ(jb2_newHuffSymIdEncoder(3, nullptr, bad, fx.st, &none), 2);
    EXPECT_EQ(none, nullptr);
}

// Every allocation of the constructors may fail: 1 each time, nothing leaked.
TEST(JbtSymIdCoder, OutOfMemory) {
    StateFixture fx;
    const int32_t lengths[3] = {1, 2, 2};
    int syms[3] = {};
    void* values[3] = {&syms[0], &syms[1], &syms[2]};
    const Bytes data = {0x00};
    for (int kind = 0; kind < 3; ++kind)
        for (long n = 0;; ++n) {
            SCOPED_TRACE("kind " + std::to_string(kind) + ", failing request " + std::to_string(n));
            // Taken before the constructor runs, so that both the failing and the succeeding path
            // can be held to the same count of live blocks.
            const long before = CountingAlloc::live;
            JbtMQDecoder mq;
            JbtMQ_initDec(&mq, data.data(), 1, nullptr, nullptr, fx.st);
            // Failure is armed only around the constructor call and switched off right after it,
            // so that neither the setup nor the clean-up meets it.
            CountingAlloc::reset(n);
            jb2SymIdCoder* c = nullptr;
            jb2IntCoder* ic = nullptr;
            JbtResult r;
            if (kind == 0)
                r = jb2_newHuffSymIdDecoder(values, 3, nullptr, lengths, fx.st, &c);
            else if (kind == 1)
                r = jb2_newArithSymIdDecoder(values, 3, &mq, fx.st, &c);
            else
                r = jb2_newHuffIntCoder(jb2_standardHuffTable(3), nullptr, fx.st, &ic);
            CountingAlloc::reset();
            // Success means that n has passed the last request this constructor makes, so each
            // earlier one has been failed once and this kind is done. Only one of c and ic was
            // built, so the other free function is given null and must accept it.
            if (r == 0) {
                jb2_freeSymIdDecoder(c);
                jb2_freeIntCoder(ic);
                EXPECT_EQ(CountingAlloc::live, before);
                break;
            }
            EXPECT_EQ(r, JBT_ERR_NO_MEMORY);
            EXPECT_EQ(c, nullptr);
            EXPECT_EQ(ic, nullptr);
            EXPECT_EQ(CountingAlloc::live, before);
            // Ends the otherwise unbounded loop if a constructor keeps failing however late the
            // failure is placed.
            ASSERT_LT(n, 20);
        }
}

}  // namespace
