#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codecs/rowdiff.h"
#include "core/memory.h"
#include "qeng_rowdiff.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace rowdiff = imgforge::rowdiff;

// A bit string written as groups of 0 and 1 ("0 01000001 10 0111"), packed most
// significant bit first; with_marker adds the end marker and pads to 16-bit units.
Bytes bits(const std::string& text, bool with_marker = true) {
    std::string s;
    for (char ch : text)
        if (ch == '0' || ch == '1') s += ch;
    if (with_marker) {
        s += "10" "1111111111001";
        s += std::string(16 - s.size() % 16, '0');  // 1 to 16 zero bits
    }
    Bytes out((s.size() + 7) / 8);
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '1') out[i / 8] |= std::uint8_t(0x80 >> (i % 8));
    return out;
}

std::string literal(std::uint8_t b) {
    std::string s = "0 ";
    for (int i = 7; i >= 0; --i) s += (b >> i & 1) ? '1' : '0';
    return s + " ";
}

struct CodecFree {
    void operator()(QLZCodec* c) const { QEngQLZFree(c); }
};
using Codec = std::unique_ptr<QLZCodec, CodecFree>;

struct Coded {
    Bytes out;
    int result = -1;
};

// Runs a codec with input in steps of in_step bytes (0: all) and output buffers of
// out_size bytes; each buffer is exactly its size, so overruns are caught.
Coded drive(bool encode, const Bytes& in, int row_bytes, int rows, std::size_t in_step,
            std::size_t out_size, bool assert_end = true) {
    Coded r;
    Codec c(QEngQLZInit(encode, nullptr, 0, nullptr, 0, 0, rows, row_bytes));
    if (!c) return r;
    const std::size_t chunk_size = std::max<std::size_t>(in_step ? in_step : in.size(), 1);
    Bytes chunk(chunk_size), out(out_size);
    Bytes pending;  // input not yet consumed, carried to the next chunk
    std::size_t fed = 0;
    for (long guard = 0; guard < 10'000'000; ++guard) {
        // Keep what the codec has not consumed and top it up to a step.
        pending.erase(pending.begin(), pending.begin() + c->inputPosition);
        const std::size_t want = encode ? std::max<std::size_t>(chunk_size, std::size_t(row_bytes))
                                        : chunk_size;
        while (pending.size() < want && fed < in.size()) pending.push_back(in[fed++]);
        chunk.assign(pending.begin(), pending.end());
        chunk.resize(std::max<std::size_t>(chunk.size(), 1));
        if (QEngQLZUpdateInputBuffer(c.get(), chunk.data(), int(chunk.size()), 0,
                                     int(pending.size())) != 1) {
            ADD_FAILURE() << "input marks refused";
            return r;
        }
        if (fed == in.size() && assert_end) QEngQLZAssertEndOfData(c.get());
        QEngQLZUpdateOutputBuffer(c.get(), out.data(), int(out.size()), 0, 0);
        const int res = QEngQLZProcess(c.get());
        r.out.insert(r.out.end(), out.begin(), out.begin() + c->outputFill);
        if (res == 0 || c->endOfData) {
            r.result = res;
            return r;
        }
        const bool starved = c->inputPosition == 0 && c->outputFill == 0;
        if (starved && fed == in.size() && (!assert_end || res == 2)) {
            r.result = res;  // nothing more can happen
            return r;
        }
    }
    ADD_FAILURE() << "codec made no progress";
    return r;
}

// Rows of mixed kinds: repeats of the row above, short repeats, runs, noise.
Bytes sample_rows(int row_bytes, int rows, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(std::size_t(row_bytes) * std::size_t(rows));
    for (int y = 0; y < rows; ++y) {
        std::uint8_t* row = b.data() + std::size_t(y) * std::size_t(row_bytes);
        const std::uint8_t* above = y ? row - row_bytes : nullptr;
        for (int x = 0; x < row_bytes;) {
            const int len = std::min(row_bytes - x, int(rng() % 40) + 1);
            const unsigned kind = rng() % 5;
            for (int i = 0; i < len; ++i, ++x) {
                if (kind == 0 && above) row[x] = above[x];
                else if (kind == 1) row[x] = std::uint8_t(0x55);
                else if (kind == 2 && x >= 3) row[x] = row[x - 3];
                else if (kind == 3 && above) row[x] = std::uint8_t(above[x] + (i & 1));
                else row[x] = std::uint8_t(rng());
            }
        }
    }
    return b;
}

TEST(RowdiffEncode, TokensOfTheCodingRules) {
    const std::string x = literal('x');
    struct Case {
        const char* what;
        int row_bytes, rows;
        Bytes data;
        Bytes expect;
    };
    const Case cases[] = {
        {"literals, then a row equal to the one above", 4, 2, {'A', 'B', 'C', 'D', 'A', 'B', 'C', 'D'},
         bits(literal('A') + literal('B') + literal('C') + literal('D') + "10 0111")},
        {"600 equal bytes in a first row: a literal, then distance-1 copies", 600, 1,
         Bytes(600, 'x'),
         // 599 = 256 + 256 + 87; a near copy codes L - 1 (86: 111101 then 24 in 5 bits)
         bits(x + "1100 10101  1100 10101  1100 111101 11000")},
        {"a 257-byte repeat goes as 255 and 2", 258, 1, Bytes(258, 'x'),
         // 254: 111111 then 254 - 135 = 119 in 7 bits; 1: 00; then the two padding bytes
         bits(x + "1100 111111 1110111  1100 00" + literal(0) + literal(0))},
        {"an equal row of 600 (W 600): 256, 256, 88", 600, 2, Bytes(1200, 0),
         bits(literal(0) + "1100 10101 1100 10101 1100 111101 11000" +
              "10 10101  10 10101  10 111101 11010")},
        {"padding bytes are coded: 3 bytes at W 4", 3, 1, {'a', 'a', 'b'},
         bits(literal('a') + literal('a') + literal('b') + literal(0))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto coded = rowdiff::encode(c.data, c.row_bytes, c.rows);
        ASSERT_TRUE(coded);
        EXPECT_EQ(*coded, c.expect);
        const auto back = rowdiff::decode(*coded, c.row_bytes, c.rows);
        EXPECT_TRUE(back.ok);
        EXPECT_EQ(back.rows, c.data);
    }
}

TEST(RowdiffEncode, MarkerPaddingFillsWholeUnits) {
    // One literal row of 4 bytes is 36 bits; with the 15 marker bits that is 51, so 13
    // zero bits follow. Coded lengths are always a whole number of 16-bit units.
    for (int row_bytes : {1, 4, 5, 31, 32, 33, 100}) {
        SCOPED_TRACE(row_bytes);
        const Bytes data = sample_rows(row_bytes, 3, unsigned(row_bytes));
        const auto coded = rowdiff::encode(data, row_bytes, 3);
        ASSERT_TRUE(coded);
        EXPECT_EQ(coded->size() % 2, 0u);
    }
}

TEST(RowdiffCodec, RoundTripsWithAnySteps) {
    for (auto [row_bytes, rows] : {std::pair{1, 1}, {7, 5}, {31, 9}, {32, 9}, {33, 9}, {700, 12}}) {
        SCOPED_TRACE(std::to_string(row_bytes) + " x " + std::to_string(rows));
        const Bytes data = sample_rows(row_bytes, rows, unsigned(row_bytes * rows));
        const auto whole = rowdiff::encode(data, row_bytes, rows);
        ASSERT_TRUE(whole);
        for (auto [in_step, out_size] : {std::pair<std::size_t, std::size_t>{0, 1}, {1, 2},
                                         {3, 5}, {257, 1 << 16}}) {
            SCOPED_TRACE(std::to_string(in_step) + "/" + std::to_string(out_size));
            const Coded e = drive(true, data, row_bytes, rows, in_step, out_size);
            EXPECT_EQ(e.result, 1);
            EXPECT_EQ(e.out, *whole);
            const Coded d = drive(false, *whole, row_bytes, rows, in_step,
                                  std::max<std::size_t>(out_size, std::size_t(row_bytes)));
            EXPECT_EQ(d.result, 1);
            EXPECT_EQ(d.out, data);
        }
    }
}

TEST(RowdiffDecode, TruncatedStreamsFail) {
    const int row_bytes = 50, rows = 6;
    const Bytes data = sample_rows(row_bytes, rows, 99);
    const auto coded = rowdiff::encode(data, row_bytes, rows);
    ASSERT_TRUE(coded);
    // The marker and its padding take at most 31 bits, so a cut of 4 bytes or more always
    // reaches into the last row's tokens.
    const auto full = rowdiff::decode(*coded, row_bytes, rows);
    ASSERT_TRUE(full.ok);
    for (std::size_t cut = 0; cut + 4 <= coded->size(); ++cut) {
        SCOPED_TRACE(cut);
        const auto d = rowdiff::decode(imgforge::bytes_view(coded->data(), cut), row_bytes, rows);
        EXPECT_FALSE(d.ok);
        // Rows delivered before the cut are the real ones.
        EXPECT_TRUE(std::equal(d.rows.begin(), d.rows.end(), data.begin()));
    }
}

TEST(RowdiffDecode, DamagedStreamsFail) {
    struct Case {
        const char* what;
        int row_bytes;
        Bytes code;
    };
    const Case cases[] = {
        {"escape in place of a vertical length", 4, bits("10 111111 1111001", false)},
        {"byte code after a distance", 4, bits(literal('a') + literal('b') + "1100 110010", false)},
        {"copy reaching before the row above", 4, bits("1111100 00", false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes padded = c.code;
        padded.resize(padded.size() + 8, 0);
        Codec codec(QEngQLZInit(0, nullptr, 0, nullptr, 16, 0, 2, c.row_bytes));
        QEngQLZUpdateInputBuffer(codec.get(), padded.data(), int(padded.size()), 0, int(padded.size()));
        std::fill(codec->outputData, codec->outputData + 16, std::uint8_t{0xEE});
        QEngQLZAssertEndOfData(codec.get());
        EXPECT_EQ(QEngQLZProcess(codec.get()), 0);
        EXPECT_EQ(QEngQLZProcess(codec.get()), 0);
        EXPECT_EQ(std::count(codec->outputData, codec->outputData + 16, 0), 16);
    }
}

TEST(RowdiffDecode, ByteCodesAndContinuations) {
    // Row 1 (W 4): byte 0xFF, byte 0x00, then a distance-2 copy of 6 that runs on into
    // row 2 and reaches back into row 1's tail.
    const Bytes code = bits("10 110011  10 110010  11010 1000", false);
    Bytes padded = code;
    padded.resize(padded.size() + 4, 0);
    const auto d = rowdiff::decode(padded, 4, 2);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.rows, (Bytes{0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00}));
}

TEST(RowdiffCodec, WholeRowsOrWaiting) {
    Codec enc(QEngQLZInit(1, nullptr, 0, nullptr, 64, 0, 2, 10));
    Bytes half(5, 1);
    QEngQLZUpdateInputBuffer(enc.get(), half.data(), 5, 0, 5);
    EXPECT_EQ(QEngQLZProcess(enc.get()), 2);  // less than a row of input
    EXPECT_EQ(enc->inputPosition, 0);
    const auto coded = rowdiff::encode(Bytes(20, 3), 10, 2);
    ASSERT_TRUE(coded);
    Codec dec(QEngQLZInit(0, nullptr, 0, nullptr, 9, 0, 2, 10));
    Bytes in = *coded;
    QEngQLZUpdateInputBuffer(dec.get(), in.data(), int(in.size()), 0, int(in.size()));
    EXPECT_EQ(QEngQLZProcess(dec.get()), 2);  // room for less than a row
    EXPECT_EQ(dec->outputFill, 0);
    EXPECT_EQ(QEngQLZInit(0, nullptr, 0, nullptr, 0, 0, 0, 10), nullptr);
    EXPECT_EQ(QEngQLZInit(0, nullptr, 0, nullptr, 0, 0, 1, 0), nullptr);
    EXPECT_EQ(QEngQLZInit(0, nullptr, 0, nullptr, 0, 0, 1, INT32_MAX), nullptr);
    EXPECT_EQ(QEngQLZProcess(nullptr), 0);
}

TEST(RowdiffCodec, ResetStartsAFreshImage) {
    const Bytes a = sample_rows(40, 4, 1), b = sample_rows(40, 4, 2);
    Codec enc(QEngQLZInit(1, nullptr, 0, nullptr, 4096, 0, 4, 40));
    Bytes out[2];
    for (int i = 0; i < 2; ++i) {
        Bytes in = i ? b : a;
        QEngQLZUpdateInputBuffer(enc.get(), in.data(), int(in.size()), 0, int(in.size()));
        EXPECT_EQ(QEngQLZProcess(enc.get()), 1);
        EXPECT_EQ(QEngQLZReadEndOfData(enc.get()), 1);
        out[i].assign(enc->outputData, enc->outputData + enc->outputFill);
        QEngQLZReset(enc.get());
    }
    EXPECT_EQ(out[1], *rowdiff::encode(b, 40, 4));  // nothing carried over from image a
}

TEST(RowdiffCodec, OutOfMemoryAtEachAllocation) {
    using imgforge::memory_testing::fail_allocation;
    for (int encode : {0, 1})
        for (long nth = 1; nth <= 7; ++nth) {
            fail_allocation(nth);
            QLZCodec* c = QEngQLZInit(encode, nullptr, 10, nullptr, 10, 0, 1, 10);
            fail_allocation(0);
            EXPECT_EQ(c == nullptr, nth <= 5 + encode) << "allocation " << nth;
            QEngQLZFree(c);
        }
}

}  // namespace

namespace {

// Rows that repeat with every period of 1 to 15 bytes, starting at every offset of a word
// and broken by single odd bytes, so that copies of each distance start and end on every
// byte of a word, near the row's start (sources in the row above's tail) and its end.
Bytes periodic_rows(int row_bytes, int rows) {
    std::mt19937 rng(99);
    Bytes b(std::size_t(row_bytes) * std::size_t(rows));
    for (int y = 0; y < rows; ++y) {
        std::uint8_t* row = b.data() + std::size_t(y) * std::size_t(row_bytes);
        const int period = 1 + y % 15;
        for (int x = 0; x < row_bytes; ++x) {
            const bool odd = rng() % 23 == 0;
            row[x] = odd || x < period + (y & 3) ? std::uint8_t(rng()) : row[x - period];
        }
    }
    return b;
}

}  // namespace

TEST(RowdiffCodec, CopiesOfEveryDistanceRoundTrip) {
    for (int row_bytes : {13, 33, 64, 301}) {
        SCOPED_TRACE(row_bytes);
        const Bytes data = periodic_rows(row_bytes, 60);
        const auto coded = rowdiff::encode(data, row_bytes, 60);
        ASSERT_TRUE(coded);
        EXPECT_LT(coded->size(), data.size());
        for (std::size_t in_step : {std::size_t(0), std::size_t(1)}) {
            const Coded d = drive(false, *coded, row_bytes, 60, in_step, std::size_t(row_bytes));
            EXPECT_EQ(d.result, 1);
            EXPECT_EQ(d.out, data);
        }
    }
}
