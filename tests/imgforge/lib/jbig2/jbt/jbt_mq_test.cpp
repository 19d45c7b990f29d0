// MQ arithmetic coder: the probability table and the test sequence of ITU-T T.88 (Table
// E.1 and Annex H.2, typed from the standard), the marker handling at the data's end, and
// random decisions over many contexts decoded from whole data and from 1-byte chunks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "lib/jbig2/jbt/libencode/mq.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct E1Row {
    uint16_t qe;
    uint8_t nmps, nlps, sw;
};
// T.88 Table E.1, indices 0-45.
const E1Row table_e1[46] = {
    {0x5601, 1, 1, 1},   {0x3401, 2, 6, 0},   {0x1801, 3, 9, 0},   {0x0AC1, 4, 12, 0},
    {0x0521, 5, 29, 0},  {0x0221, 38, 33, 0}, {0x5601, 7, 6, 1},   {0x5401, 8, 14, 0},
    {0x4801, 9, 14, 0},  {0x3801, 10, 14, 0}, {0x3001, 11, 17, 0}, {0x2401, 12, 18, 0},
    {0x1C01, 13, 20, 0}, {0x1601, 29, 21, 0}, {0x5601, 15, 14, 1}, {0x5401, 16, 14, 0},
    {0x5101, 17, 15, 0}, {0x4801, 18, 16, 0}, {0x3801, 19, 17, 0}, {0x3401, 20, 18, 0},
    {0x3001, 21, 19, 0}, {0x2801, 22, 19, 0}, {0x2401, 23, 20, 0}, {0x2201, 24, 21, 0},
    {0x1C01, 25, 22, 0}, {0x1801, 26, 23, 0}, {0x1601, 27, 24, 0}, {0x1401, 28, 25, 0},
    {0x1201, 29, 26, 0}, {0x1101, 30, 27, 0}, {0x0AC1, 31, 28, 0}, {0x09C1, 32, 29, 0},
    {0x08A1, 33, 30, 0}, {0x0521, 34, 31, 0}, {0x0441, 35, 32, 0}, {0x02A1, 36, 33, 0},
    {0x0221, 37, 34, 0}, {0x0141, 38, 35, 0}, {0x0111, 39, 36, 0}, {0x0085, 40, 37, 0},
    {0x0049, 41, 38, 0}, {0x0025, 42, 39, 0}, {0x0015, 43, 40, 0}, {0x0009, 44, 41, 0},
    {0x0005, 45, 42, 0}, {0x0001, 45, 43, 0}};

// T.88 H.2: the decisions are the bits of these bytes, most significant first, all in
// one context; the coded data that the standard prints for them.
const Bytes h2_input = {0x00, 0x02, 0x00, 0x51, 0x00, 0x00, 0x00, 0xC0, 0x03, 0x52, 0x87,
                        0x2A, 0xAA, 0xAA, 0xAA, 0xAA, 0x82, 0xC0, 0x20, 0x00, 0xFC, 0xD7,
                        0x9E, 0xF6, 0xBF, 0x7F, 0xED, 0x90, 0x4F, 0x46, 0xA3, 0xBF};
const Bytes h2_coded = {0x84, 0xC7, 0x3B, 0xFC, 0xE1, 0xA1, 0x43, 0x04, 0x02, 0x20,
                        0x00, 0x00, 0x41, 0x0D, 0xBB, 0x86, 0xF4, 0x31, 0x7F, 0xFF,
                        0x88, 0xFF, 0x37, 0x47, 0x1A, 0xDB, 0x6A, 0xDF, 0xFF, 0xAC};

struct Collect {
    Bytes out;
    std::size_t fail_after = SIZE_MAX;
    static uint8_t put(uint8_t b, void* data) {
        auto* c = static_cast<Collect*>(data);
        if (c->out.size() >= c->fail_after) return 0;
        c->out.push_back(b);
        return 1;
    }
};

// Hands out the data a chunk at a time.
struct Chunks {
    const Bytes* data;
    std::size_t step, pos = 0;
    static uint8_t refill(const uint8_t** chunk, intptr_t* len, void* p) {
        auto* c = static_cast<Chunks*>(p);
        if (c->pos >= c->data->size()) return 0;
        const std::size_t n = std::min(c->step, c->data->size() - c->pos);
        *chunk = c->data->data() + c->pos;
        *len = static_cast<intptr_t>(n);
        c->pos += n;
        return 1;
    }
};

Bytes encode(const std::vector<std::pair<int, int>>& decisions, std::size_t contexts) {
    std::vector<JbtMQContext> cx(contexts, 0);
    Collect sink;
    JbtMQEncoder enc;
    JbtMQ_initEnc(&enc, Collect::put, &sink, nullptr);
    for (auto [c, bit] : decisions) EXPECT_EQ(JbtMQ_encode(&enc, &cx[std::size_t(c)], bit), 1);
    EXPECT_EQ(JbtMQ_flush(&enc), 1);
    return sink.out;
}

// T.88 E.2 as its flowcharts draw it: one decision at a time, renormalised bit by bit, the
// output a byte array whose last byte is B (and whose first the byte before the data),
// a carry added to B in place.
struct PlainEncoder {
    uint32_t a = 0x8000, c = 0;
    int ct = 12;
    Bytes buf{0};
    std::vector<int> index, mps;
    explicit PlainEncoder(std::size_t contexts) : index(contexts, 0), mps(contexts, 0) {}
    void byte_out() {
        uint8_t& b = buf.back();
        if (b != 0xFF && c >= 0x8000000) {
            ++b;
            if (b == 0xFF) c &= 0x7FFFFFF;
        }
        if (buf.back() == 0xFF) {
            buf.push_back(uint8_t(c >> 20));
            c &= 0xFFFFF;
            ct = 7;
        } else {
            buf.push_back(uint8_t(c >> 19));
            c &= 0x7FFFF;
            ct = 8;
        }
    }
    void renorm() {
        do {
            a <<= 1;
            c <<= 1;
            if (--ct == 0) byte_out();
        } while (!(a & 0x8000));
    }
    void encode(std::size_t cx, int d) {
        const E1Row& row = table_e1[index[cx]];
        a -= row.qe;
        if (d == mps[cx]) {
            if (a & 0x8000) {
                c += row.qe;
                return;
            }
            if (a < row.qe)
                a = row.qe;
            else
                c += row.qe;
            index[cx] = row.nmps;
        } else {
            if (a < row.qe)
                c += row.qe;
            else
                a = row.qe;
            if (row.sw) mps[cx] = 1 - mps[cx];
            index[cx] = row.nlps;
        }
        renorm();
    }
};

// step 0: the whole data as the first chunk; else chunks of step bytes from the refill.
std::vector<int> decode(const Bytes& data, const std::vector<int>& contexts_used,
                        std::size_t contexts, std::size_t step, JbtMQDecoder* out = nullptr) {
    std::vector<JbtMQContext> cx(contexts, 0);
    Chunks chunks{&data, step};
    JbtMQDecoder dec;
    if (step == 0)
        JbtMQ_initDec(&dec, data.data(), intptr_t(data.size()), nullptr, nullptr, nullptr);
    else
        JbtMQ_initDec(&dec, nullptr, 0, Chunks::refill, &chunks, nullptr);
    std::vector<int> bits;
    for (int c : contexts_used) bits.push_back(JbtMQ_decode(&dec, &cx[std::size_t(c)]));
    if (out) *out = dec;
    return bits;
}

TEST(JbtMQ, ProbabilityTableIsTableE1) {
    for (int i = 0; i < 46; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(jbt_mq_qe[i], table_e1[i].qe);
        EXPECT_EQ(jbt_mq_nmps[i], table_e1[i].nmps);
        EXPECT_EQ(jbt_mq_nlps[i] & 0x7F, table_e1[i].nlps);
        EXPECT_EQ(jbt_mq_nlps[i] >> 7, table_e1[i].sw);
    }
}

TEST(JbtMQ, AnnexHSequenceEncodesAndDecodes) {
    std::vector<std::pair<int, int>> decisions;
    std::vector<int> ctx, expect;
    for (uint8_t byte : h2_input)
        for (int k = 7; k >= 0; --k) {
            decisions.push_back({0, byte >> k & 1});
            ctx.push_back(0);
            expect.push_back(byte >> k & 1);
        }
    EXPECT_EQ(encode(decisions, 1), h2_coded);
    for (std::size_t step : {0, 1, 3}) {
        SCOPED_TRACE(step);
        JbtMQDecoder dec;
        EXPECT_EQ(decode(h2_coded, ctx, 1, step, &dec), expect);
        const uint8_t* end = JbtMQ_endOfData(&dec);
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(end[-1], 0xAC);
        EXPECT_EQ(end[-2], 0xFF);
    }
}

TEST(JbtMQ, NoDecisionGivesTheMarkerOnly) { EXPECT_EQ(encode({}, 1), (Bytes{0xFF, 0xAC})); }

TEST(JbtMQ, ByteOutFailureEndsTheCoding) {
    std::vector<JbtMQContext> cx(1, 0);
    Collect sink;
    sink.fail_after = 0;
    JbtMQEncoder enc;
    JbtMQ_initEnc(&enc, Collect::put, &sink, nullptr);
    uint8_t ok = 1;
    for (int i = 0; i < 200 && ok; ++i) ok = JbtMQ_encode(&enc, &cx[0], i % 3 == 0);
    EXPECT_EQ(ok, 0);
    JbtMQ_initEnc(&enc, Collect::put, &sink, nullptr);
    EXPECT_EQ(JbtMQ_flush(&enc), 0);
}

TEST(JbtMQ, MarkersAtTheEndOfTheData) {
    JbtMQContext cx = 0;
    struct Case {
        const char* what;
        Bytes data;
        int status;
        std::ptrdiff_t end;  // offset of endOfData, -1 for null
    };
    const Case cases[] = {
        {"0xFF 0x95 is data", {0x12, 0xFF, 0x95, 0x40, 0x00, 0x00}, JBT_MQ_EXHAUSTED, -1},
        {"0xFF 0xAC is a marker", {0x12, 0xFF, 0xAC, 0x40, 0x00}, JBT_MQ_MARKER, 3},
        {"0xFF 0xA0 is a marker", {0x00, 0x00, 0xFF, 0xA0}, JBT_MQ_MARKER, 4},
        {"no marker at all", {0x55, 0x33}, JBT_MQ_EXHAUSTED, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        JbtMQDecoder dec;
        JbtMQ_initDec(&dec, c.data.data(), intptr_t(c.data.size()), nullptr, nullptr, nullptr);
        for (int i = 0; i < 64; ++i) (void)JbtMQ_decode(&dec, &cx);
        EXPECT_EQ(dec.status, c.status);
        const uint8_t* end = JbtMQ_endOfData(&dec);
        if (c.end < 0)
            EXPECT_EQ(end, nullptr);
        else
            EXPECT_EQ(end, c.data.data() + c.end);
    }
}

TEST(JbtMQ, EndOfDataLooksOneByteAhead) {
    // Stopped just after the 0xFF: the marker is found with one more byte.
    const Bytes data = {0xFF, 0xAC};
    JbtMQDecoder dec{};
    dec.b = 0xFF;
    dec.status = JBT_MQ_DATA;
    dec.pos = data.data() + 1;
    dec.end = data.data() + 2;
    EXPECT_EQ(JbtMQ_endOfData(&dec), data.data() + 2);
    EXPECT_EQ(dec.status, JBT_MQ_MARKER);
}

TEST(JbtMQ, RandomDecisionsOverManyContextsRoundTrip) {
    std::mt19937 rng(33);
    constexpr std::size_t contexts = 1000;
    std::vector<double> p_one(contexts);
    for (double& p : p_one) p = std::uniform_real_distribution<double>(0, 1)(rng);
    std::vector<std::pair<int, int>> decisions;
    std::vector<int> ctx, expect;
    for (int i = 0; i < 200000; ++i) {
        const int c = int(rng() % contexts);
        const int bit = std::uniform_real_distribution<double>(0, 1)(rng) < p_one[std::size_t(c)];
        decisions.push_back({c, bit});
        ctx.push_back(c);
        expect.push_back(bit);
    }
    const Bytes coded = encode(decisions, contexts);
    ASSERT_GE(coded.size(), 2u);
    EXPECT_EQ(coded[coded.size() - 2], 0xFF);
    EXPECT_EQ(coded.back(), 0xAC);
    // No marker inside the data: every 0xFF in it is followed by a byte below 0x90.
    for (std::size_t i = 0; i + 2 < coded.size(); ++i) {
        if (coded[i] == 0xFF) {
            EXPECT_LT(coded[i + 1], 0x90) << "at " << i;
        }
    }
    for (std::size_t step : {0, 1}) {
        SCOPED_TRACE(step);
        JbtMQDecoder dec;
        EXPECT_EQ(decode(coded, ctx, contexts, step, &dec), expect);
        EXPECT_NE(JbtMQ_endOfData(&dec), nullptr);
    }
}

// The coded bytes are those of the flowcharts, decision for decision: contexts from nearly
// always one symbol to even odds give long MPS stretches, exchanges, carries and 0xFF bytes.
TEST(JbtMQ, BytesMatchTheFlowcharts) {
    std::mt19937 rng(7);
    const double odds[] = {0.0005, 0.01, 0.1, 0.5, 0.9, 0.99, 0.9995};
    constexpr std::size_t contexts = 70;
    PlainEncoder plain(contexts);
    std::vector<JbtMQContext> cx(contexts, 0);
    Collect sink;
    JbtMQEncoder enc;
    JbtMQ_initEnc(&enc, Collect::put, &sink, nullptr);
    for (int i = 0; i < 300000; ++i) {
        // Runs in one context, as a bitmap's background gives them, between random ones.
        const std::size_t c = i % 1000 < 600 ? 0 : std::size_t(rng() % contexts);
        const int bit = std::uniform_real_distribution<double>(0, 1)(rng) < odds[c % 7] ? 1 : 0;
        plain.encode(c, bit);
        ASSERT_EQ(JbtMQ_encode(&enc, &cx[c], bit), 1);
    }
    // Ours holds B back; the flowcharts' array has it last, behind the byte before the data.
    const Bytes want(plain.buf.begin() + 1, plain.buf.end() - 1);
    EXPECT_EQ(sink.out, want);
    EXPECT_GT(std::count(want.begin(), want.end(), uint8_t(0xFF)), 10);
}

}  // namespace
