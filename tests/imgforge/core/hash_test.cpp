// Hashes: the engine's bucket hash and FNV-1 on known values, MD5 judged by md5sum.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qeng_hash.h"
#include "testsupport.h"

namespace {

// Checks two bucket-style hashes against fixed numbers and an MD5 implementation against the
// md5sum program. The fixed-value cases cover zero lengths, a caller-chosen start value and a
// result range of 0 to 65535. For MD5, random messages are written to a file for md5sum and also
// fed to the engine through one helper, whole or in pieces, and both digests must match as hex
// text. A last case looks at the context after the digest is taken.
TEST(EngineHash, KnownValues) {
    EXPECT_EQ(QEngHashBytes("abc", 3), 501);
    std::vector<unsigned char> ramp(200);
    for (int i = 0; i < 200; ++i) ramp[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(QEngHashBytes(ramp.data(), ramp.size()), 24550);  // the factor restarts at byte 128
    EXPECT_EQ(QEngHashBytes("abc", 0), 0);
    const std::vector<unsigned char> ff(1000, 0xFF);
    const int h = QEngHashBytes(ff.data(), ff.size());
    EXPECT_GE(h, 0);
    EXPECT_LE(h, 65535);

    // FNV-1 reference vectors (offset basis 2166136261).
    EXPECT_EQ(QEngFNVHashBytes("a", 1, 2166136261u), 0x050c5d7eu);
    EXPECT_EQ(QEngFNVHashBytes("foobar", 6, 2166136261u), 0x31f0b262u);
    EXPECT_EQ(QEngFNVHashBytes("abc", 0, 12345u), 12345u);
    EXPECT_EQ(QEngFNVHashBytes("abc", 3, 0u), 0x84f09160u);  // the caller's start, not the basis
}

// Step 0 hands over the message in one call, even an empty one. With any other step an empty
// message makes no update call at all, so both routes to the empty digest are covered.
std::string md5_hex(const std::vector<unsigned char>& data, std::size_t step) {
    QEngMD5Context ctx;
    EXPECT_EQ(QEngMD5Init(&ctx), &ctx);
    if (step == 0) {
        QEngMD5Update(&ctx, data.data(), data.size());
    } else {
        for (std::size_t off = 0; off < data.size(); off += step)
            QEngMD5Update(&ctx, data.data() + off, std::min(step, data.size() - off));
    }
    unsigned char digest[16];
    QEngMD5Final(digest, &ctx);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        // High half first, with leading zeros kept: byte 0x0f becomes "0f", as md5sum prints it.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

TEST(EngineMD5, AgreesWithMd5sum) {
    IMGF_REQUIRE_JUDGE("md5sum");
    testsupport::TempDir dir;
    // The fixed seed repeats the same messages on each run, so a mismatch can be reproduced.
    std::mt19937 rng(99);
    // Around the 64-byte block and the 56-byte length slot, and a few longer messages.
    for (std::size_t size : {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 65537}) {
        // At 55 bytes the padding byte and 8-byte length still fit one block (55 + 1 + 8 = 64); at
        // 56 they need a second.
        std::vector<unsigned char> data(size);
        for (auto& b : data) b = static_cast<unsigned char>(rng());
        const auto file = dir / ("data" + std::to_string(size));
        testsupport::write_file(file, data);
        std::string out;
        ASSERT_EQ(testsupport::run("md5sum " + file.string(), &out), 0);
        // md5sum prints 32 hex digits ahead of the file name.
        const std::string expected = out.substr(0, 32);
        for (std::size_t step : {0, 1, 7, 63, 64}) {  // 0: the whole message in one call
            SCOPED_TRACE("size " + std::to_string(size) + ", step " + std::to_string(step));
            EXPECT_EQ(md5_hex(data, step), expected);
        }
    }
}

TEST(EngineMD5, FinalClearsTheContext) {
    QEngMD5Context ctx;
    QEngMD5Init(&ctx);
    QEngMD5Update(&ctx, "secret", 6);
    unsigned char digest[16];
    QEngMD5Final(digest, &ctx);
    const QEngMD5Context zero{};
    EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
    EXPECT_EQ(md5_hex({}, 0), "d41d8cd98f00b204e9800998ecf8427e");  // RFC 1321 A.5
}

}  // namespace
