// Compressed tone curves: the records' exact bytes, the refusals of curves the encoding
// cannot carry, the decoder's end checks, and random curves read back by a Python reader of
// the record table.
#include <cstdio>
#include <random>

#include "qicurves.h"

using namespace qicurves;

namespace {

// Tests the encoder and decoder that pack a tone curve as records of its steps, starting from a
// level of 0. QiTRCCompressSetTRC hands over a caller's array, which Save reads and Load fills, so
// the array must outlive both calls. The stream stores no entry count: the count given to New or
// Init tells the decoder where a curve ends. Fixed byte sequences pin down the format, and random
// curves check that neighbours in one stream stay apart.
class TRCCompressTest : public Started {};

// An unnamed temporary file that closes with the object. Encoded bytes are taken out with bytes(),
// and hand-made ones go in with put().
struct Stream {
    Stream() : f(std::tmpfile()) {}
    ~Stream() { std::fclose(f); }
    std::vector<uint8_t> bytes() {
        std::fflush(f);
        // The position equals the length only while it stands at the end of what was written, so
        // it is read before the rewind. ftell gives -1 on failure, which the maximum below turns
        // into an empty result.
        const long n = std::ftell(f);
        std::vector<uint8_t> out(std::size_t(std::max(0L, n)));
        std::rewind(f);
        if (!out.empty()) {
            EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
        }
        return out;
    }
    void put(const std::vector<uint8_t>& b) {
        std::fwrite(b.data(), 1, b.size(), f);
        // The decoder reads from the current position, so the stream has to go back to its start.
        // C also demands a reposition between writing and reading one stream.
        std::rewind(f);
    }
    std::FILE* f;
};

struct CompressDelete {
    void operator()(QiTRCCompress* c) const noexcept { QiTRCCompressDelete(c); }
};
using Compress = std::unique_ptr<QiTRCCompress, CompressDelete>;

// Returns whatever reached the stream even when the save is refused, so an empty result proves
// that nothing was written before the refusal. The curve is the function's own copy and lives
// until the save is done.
std::vector<uint8_t> encode(std::vector<int32_t> curve, int* status = nullptr) {
    Compress c(QiTRCCompressNew(uint32_t(curve.size())));
    QiTRCCompressSetTRC(c.get(), curve.data());
    Stream s;
    const int r = QiTRCCompressSave(c.get(), s.f, "curve");
    if (status != nullptr) *status = r;
    return s.bytes();
}

TEST_F(TRCCompressTest, RecordsHaveTheirExactBytes) {
    std::vector<int32_t> identity(256);
    for (int i = 0; i < 256; ++i) identity[i] = i;
    const auto id = encode(identity);
    ASSERT_EQ(id.size(), 36u);
    for (int r = 0; r < 4; ++r) {
        // A one-bit record carries up to 64 steps as a header and eight data bytes, so 256 entries
        // take 4 · 9 = 36 bytes. The first entry is a step of 0 from 0, which clears the lowest
        // bit of the first data byte.
        EXPECT_EQ(id[r * 9], 0xFE);
        for (int b = 1; b < 9; ++b) EXPECT_EQ(id[r * 9 + b], r == 0 && b == 1 ? 0xFE : 0xFF) << r << " " << b;
    }
    // 200 is too large for the one-byte step that holds 3 as 0x38. The long form keeps the upper
    // four bits in the first byte and the lower eight in the second, so 4095 is its limit.
    EXPECT_EQ(encode({200}), (std::vector<uint8_t>{0x00, 0xC8}));
    EXPECT_EQ(encode({3}), (std::vector<uint8_t>{0x38}));
    EXPECT_EQ(encode({4095}), (std::vector<uint8_t>{0xF0, 0xFF}));
    const auto tail = encode({0, 1, 2, 7, 8});
    // The last step, from 7 to 8, is left over as a short step of 1.
    EXPECT_EQ(tail.back(), 0x18);
    // Two-bit steps where they pack better than one-bit runs.
    const auto two = encode({2, 4, 6, 8, 10, 12, 14, 16});
    // Eight steps of 2 fill two bytes with the bit pair 10. The header stores the count less one,
    // 7.
    EXPECT_EQ(two, (std::vector<uint8_t>{0x04 | (7 << 3), 0xAA, 0xAA}));
}

TEST_F(TRCCompressTest, DecodesEveryRecordKind) {
    Stream s;
    // 10 as a short step, then a run of two steps of 2, a one-bit record, a two-bit record
    // and a long step.
    s.put({0xA8, 0x83, 0x02 | (2 << 2), 0x05, 0x04 | (1 << 3), 0x0B, 0x10, 0x01});
    std::vector<int32_t> v(9, -1);
    Compress c(QiTRCCompressNew(9));
    QiTRCCompressSetTRC(c.get(), v.data());
    ASSERT_EQ(QiTRCCompressLoad(c.get(), s.f, "f"), 0);
    EXPECT_EQ(v, (std::vector<int32_t>{10, 12, 14, 15, 15, 16, 19, 21, 278}));
}

TEST_F(TRCCompressTest, RefusesCurvesItCannotCarry) {
    int status = 0;
    // The first two entries are valid, yet nothing is written: the whole curve is checked before
    // the first record.
    EXPECT_TRUE(encode({0, 5, 4}, &status).empty());
    EXPECT_EQ(status, QI_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(encode({-1}, &status).empty());
    EXPECT_EQ(status, QI_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(encode({0, 4096}, &status).empty());
    EXPECT_EQ(status, QI_ERR_INVALID_ARGUMENT);
    Compress c(QiTRCCompressNew(4));
    Stream s;
    // No array was set, so there is nothing to encode.
    EXPECT_EQ(QiTRCCompressSave(c.get(), s.f, "f"), QI_ERR_INVALID_ARGUMENT);
}

TEST_F(TRCCompressTest, DecoderStopsAtTheCurvesEnd) {
    const struct {
        std::vector<uint8_t> bytes;
        std::size_t size;
        int status;
        std::vector<int32_t> kept;
    } cases[] = {
        {{0x83}, 1, QI_ERR_READ, {2}},                // a run of two into one entry
        {{0xFE, 0xFF}, 4, QI_ERR_READ, {1, 2, 3, 4}},  // 64 one-bit steps into four
        {{0x18}, 2, QI_ERR_READ, {1, 0}},              // the stream ends
        {{0x00}, 1, QI_ERR_READ, {0}},                 // a long step without its byte
        {{0x02 | (9 << 2)}, 4, QI_ERR_READ, {0, 0, 0, 0}},
    };
    // Each case must fail without writing past the array, while entries decoded before the failure
    // stay. The zero fill makes untouched entries visible.
    for (const auto& c : cases) {
        Stream s;
        s.put(c.bytes);
        std::vector<int32_t> v(c.size, 0);
        Compress k(QiTRCCompressNew(uint32_t(c.size)));
        QiTRCCompressSetTRC(k.get(), v.data());
        EXPECT_EQ(QiTRCCompressLoad(k.get(), s.f, "f"), c.status);
        EXPECT_EQ(v, c.kept);
        EXPECT_NE(std::string(QiErrorGetLastErrorMessage()).find("Cannot read file \"f\""), std::string::npos);
    }
}

TEST_F(TRCCompressTest, WriteErrorsAreReported) {
    std::FILE* full = std::fopen("/dev/full", "wb");
    if (full == nullptr) GTEST_SKIP() << "no /dev/full";
    // Without a buffer each write reaches the device during the save. With one, the failure could
    // wait for fclose, after the status was already returned.
    std::setvbuf(full, nullptr, _IONBF, 0);
    std::vector<int32_t> v(300);
    for (int i = 0; i < 300; ++i) v[i] = i * 2;
    Compress c(QiTRCCompressNew(300));
    QiTRCCompressSetTRC(c.get(), v.data());
    EXPECT_EQ(QiTRCCompressSave(c.get(), full, "full"), QI_ERR_WRITE);
    std::fclose(full);
}

// Random curves, mostly small steps, one after the other in one stream as the tiled form
// keeps them, read back by the Python reader and by ours.
TEST_F(TRCCompressTest, RandomCurvesRoundTripThroughAPythonReader) {
    testsupport::TempDir dir;
    std::mt19937 rng(117);
    std::vector<int32_t> sizes, all;
    const auto stream_path = dir / "stream";
    std::FILE* f = std::fopen(stream_path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    Compress c(QiTRCCompressNew(1024));
    for (int k = 0; k < 10000; ++k) {
        const uint32_t n = 1 + rng() % 1024;
        std::vector<int32_t> curve(n);
        int32_t v = 0;
        // Style 0 has steps of 0 or 1 and style 1 steps of 0 to 3. Styles 2 and 3 are the same for
        // nine steps in ten, with some up to 15 and about one in a hundred up to 4095, the largest
        // the format carries.
        const int style = int(rng() % 4);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t r = rng() % 1000;
            int32_t step;
            if (style == 0) step = int32_t(rng() % 2);
            else if (style == 1) step = int32_t(rng() % 4);
            else if (r < 900) step = int32_t(rng() % (style == 2 ? 2 : 4));
            else if (r < 990) step = int32_t(rng() % 16);
            else step = int32_t(rng() % 4096);
            v += step;
            curve[i] = v;
        }
        // One encoder serves all curves, so its count must be set anew before each array is handed
        // over.
        QiTRCCompressInit(c.get(), n);
        QiTRCCompressSetTRC(c.get(), curve.data());
        ASSERT_EQ(QiTRCCompressSave(c.get(), f, "stream"), 0);
        sizes.push_back(int32_t(n));
        all.insert(all.end(), curve.begin(), curve.end());
    }
    // Closing flushes the last bytes, which the Python reader needs to find in the file.
    std::fclose(f);
    optest::Case q = qitest::question("decode");
    q.put("stream", testsupport::read_file(stream_path));
    // The sizes go along because the stream does not mark where one curve ends and the next
    // begins.
    q.put("sizes", ints_of(sizes.data(), sizes.size()));
    const auto decoded = qitest::values_of<int32_t>(qitest::block(model(q), "out"));
    ASSERT_EQ(decoded.size(), all.size());
    EXPECT_TRUE(decoded == all);
    // And by ours.
    f = std::fopen(stream_path.c_str(), "rb");
    std::size_t at = 0;
    for (int32_t n : sizes) {
        std::vector<int32_t> v(std::size_t(n), 0);
        QiTRCCompressInit(c.get(), uint32_t(n));
        QiTRCCompressSetTRC(c.get(), v.data());
        // Each load must consume exactly its own curve's bytes. One byte more or less would start
        // the next curve in the middle of a record.
        ASSERT_EQ(QiTRCCompressLoad(c.get(), f, "stream"), 0);
        ASSERT_TRUE(std::equal(v.begin(), v.end(), all.begin() + std::ptrdiff_t(at)));
        at += std::size_t(n);
    }
    // Nothing may be left over after the last curve.
    EXPECT_EQ(std::fgetc(f), EOF);
    std::fclose(f);
}

}  // namespace
