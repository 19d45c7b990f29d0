// Pixel-replication tables against a NumPy model (exptable_model.py) at every factor and
// depth, the worked examples of the rules, and the refusals.
#include "ipexptable.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds pixel-replication tables for factors 2, 4, 8 and 16 and compares them byte for byte with
// files that a Python model writes into a temporary directory. The first test runs the model once,
// then asks for a table's size, allocates from it and builds. The second needs no Python: it pins
// single entries that can be worked by hand, then the refusals.
template <class T>
std::vector<unsigned char> bytes_of(const std::vector<T>& t) {
    std::vector<unsigned char> b(t.size() * sizeof(T));
    std::memcpy(b.data(), t.data(), b.size());
    return b;
}

TEST(ExpTable, EveryFactorAndDepthEqualsTheModel) {
    if (!testsupport::have_tool(testsupport::python())) GTEST_SKIP() << "no python";
    testsupport::TempDir dir;
    const std::string model =
        (testsupport::source_dir() / "tests/convpipe/suppliers/voveru/exptable_model.py").string();
    ASSERT_EQ(testsupport::run(testsupport::python() + " " + model + " " + dir.path().string()), 0);
    for (int32_t depth : {1, 2, 4, 8}) {
        const std::string tail = "_" + std::to_string(depth) + ".bin";
        int32_t size = 0;
        std::vector<uint16_t> t2(256);
        ASSERT_EQ(ipExpTableSize(nullptr, 2, depth, &size), 0);
        EXPECT_EQ(size, 512);
        ASSERT_EQ(ipExpTableBuild2(nullptr, depth, t2.data()), 0);
        EXPECT_EQ(bytes_of(t2), testsupport::read_file(dir / ("exp_2" + tail))) << depth;
        struct Wide { int32_t factor; IPErrorCode (*build)(IPWState*, int32_t, uint32_t*); };
        for (const Wide& w : {Wide{4, ipExpTableBuild4}, Wide{8, ipExpTableBuild8},
                              Wide{16, ipExpTableBuild16}}) {
            ASSERT_EQ(ipExpTableSize(nullptr, w.factor, depth, &size), 0);
            // The size is in bytes, so a quarter of it is the word count; a wrong size also shows
            // up in the comparison with the model's file.
            std::vector<uint32_t> t(static_cast<std::size_t>(size) / 4);
            ASSERT_EQ(w.build(nullptr, depth, t.data()), 0);
            EXPECT_EQ(bytes_of(t),
                      testsupport::read_file(dir / ("exp_" + std::to_string(w.factor) + tail)))
                << "factor " << w.factor << " depth " << depth;
        }
    }
}

TEST(ExpTable, WorkedExamplesAndRefusals) {
    uint16_t t2[256];
    ASSERT_EQ(ipExpTableBuild2(nullptr, 1, t2), 0);
    EXPECT_EQ(t2[0xB0], 0xCF00u);  // 1011 0000 -> 11 00 11 11 00 00 00 00
    ASSERT_EQ(ipExpTableBuild2(nullptr, 4, t2), 0);
    // 0x5A holds the pixels 5 and 10; doubled they are 0x5500 and 0x00AA, so the entry is 0x55AA.
    EXPECT_EQ(t2[0x5A], 5 * 0x1100u + 10 * 0x11u);
    uint32_t t4[256];
    ASSERT_EQ(ipExpTableBuild4(nullptr, 4, t4), 0);
    EXPECT_EQ(t4[0x3A], 0x3333AAAAu);
    uint32_t t16[1024];
    ASSERT_EQ(ipExpTableBuild16(nullptr, 8, t16), 0);
    // One 8-bit pixel repeated 16 times is 128 bits, or four words. Word sub of entry v is at sub
    // * 256 + v, so the words of one entry lie 256 apart, not side by side.
    for (int sub = 0; sub < 4; ++sub) EXPECT_EQ(t16[sub * 256 + 0x7E], 0x7E7E7E7Eu);

    int32_t size = 0;
    EXPECT_EQ(ipExpTableSize(nullptr, 3, 1, &size), IPS_BAD_PARAMETER);
    EXPECT_EQ(ipExpTableSize(nullptr, 32, 1, &size), IPS_BAD_PARAMETER);
    EXPECT_EQ(ipExpTableBuild2(nullptr, 1, nullptr), IPW_NULL_POINTER);
    for (auto& v : t4) v = 0xFFFFFFFFu;
    EXPECT_EQ(ipExpTableBuild4(nullptr, 16, t4), IPS_BAD_DEPTH);
    for (uint32_t v : t4) ASSERT_EQ(v, 0u);  // cleared before the refusal
}

}  // namespace
