// Conversion and bit-rearrangement tables: the documented entries, the relations between
// the four tables of a set and its inverted form, and the allocation contract.
#include "ipw_state.h"
#include "ip_convtables.h"

#include "counting_alloc.h"

#include <gtest/gtest.h>

#include <vector>

#include <cstdint>

namespace {

using State = testsupport::IpwState;

using SetBuilder = IPErrorCode (*)(IPWState*, uint32_t*, uint32_t*, uint32_t*, uint32_t*);
// One row for each table set. step is the shift in bits between neighbouring tables of the set,
// and a null inverted builder skips the second half of the check.
struct SetCase {
    const char* what;
    SetBuilder plain, inverted;
    unsigned step;
};
const SetCase set_cases[] = {
    {"8 to 1", ipBuildMidTables8, ipBuildMidInvTables8, 1},
    {"4 to 1", ipBuildMidTables4, ipBuildMidInvTables4, 2},
    {"2 to 1", ipBuildMidTables2, ipBuildMidInvTables2, 4},
    {"8 to 2", ipBuildTables8To2, nullptr, 2},
};

TEST(ConversionTables, SetsAreShiftedAndInvertedCopies) {
    State s;
    for (const auto& c : set_cases) {
        SCOPED_TRACE(c.what);
        uint32_t p[4][256], q[4][256];
        ASSERT_EQ(c.plain(s.st, p[0], p[1], p[2], p[3]), 0);
        uint32_t seen = 0;
        for (unsigned i = 0; i < 256; ++i) {
            // Table 3 is the base and the others are left shifts of it. With step 4, table 0 is
            // table 3 shifted by 12.
            for (unsigned j = 0; j < 3; ++j) EXPECT_EQ(p[j][i], p[3][i] << ((3 - j) * c.step)) << i;
            // Eight index bits land on eight distinct output bits.
            EXPECT_EQ(__builtin_popcount(p[3][i]), __builtin_popcount(i)) << i;
            seen |= p[3][i];
        }
        // The union over the entries has just eight bits, so the indexes share one set of output
        // positions. Together with the equal bit counts, this rules out two index bits landing on
        // the same place.
        EXPECT_EQ(__builtin_popcount(seen), 8);
        if (!c.inverted) continue;
        ASSERT_EQ(c.inverted(s.st, q[0], q[1], q[2], q[3]), 0);
        // 255 - i is the complement of an eight-bit index, so inverting the pixels amounts to
        // reading the plain table backwards.
        for (unsigned j = 0; j < 4; ++j)
            for (unsigned i = 0; i < 256; ++i) EXPECT_EQ(q[j][i], p[j][255 - i]);
    }
}

TEST(ConversionTables, DocumentedEntries) {
    State s;
    uint32_t t[4][256];
    ASSERT_EQ(ipBuildMidTables8(s.st, t[0], t[1], t[2], t[3]), 0);
    // Each index bit gets a hex digit of its own. 0x55 has every other bit set, hence every other
    // digit is 1.
    EXPECT_EQ(t[3][0x55], 0x01010101u);
    // All eight digits are 1 in table 3. Table 0 is shifted by three more bits, which turns each 1
    // into 8.
    EXPECT_EQ(t[0][0xFF], 0x88888888u);
    ASSERT_EQ(ipBuildMidInvTables8(s.st, t[0], t[1], t[2], t[3]), 0);
    // Index 0 of the inverted set equals index 255 of the plain one.
    EXPECT_EQ(t[3][0], 0x11111111u);
    ASSERT_EQ(ipBuildMidTables2(s.st, t[0], t[1], t[2], t[3]), 0);
    EXPECT_EQ(t[3][0xFF], 0x000F000Fu);
    ASSERT_EQ(ipBuildMidInvTables2(s.st, t[0], t[1], t[2], t[3]), 0);
    EXPECT_EQ(t[3][0], 0x000F000Fu);
    ASSERT_EQ(ipBuildTables4To2(s.st, t[0]), 0);
    // The top index bit goes to the top bit of the word, while the lowest index bit goes to bit
    // 12.
    EXPECT_EQ(t[0][0x80], 1u << 31);
    EXPECT_EQ(t[0][0x01], 1u << 12);

    uint16_t* split = nullptr;
    ASSERT_EQ(ipBuildBitSplitTable(s.st, &split), 0);
    // The two highest index bits part company: 0x80 goes to bit 3 of the high byte and 0x40 to bit
    // 3 of the low byte.
    EXPECT_EQ(split[0x80], 0x0800);
    EXPECT_EQ(split[0x40], 0x0008);
    // The block goes back through allocator 0 with that allocator's user data. The pointer is
    // cleared because the next builder gets the same variable as its output.
    s.st->allocFree[0](split, s.st->allocUserData[0]), split = nullptr;
    ASSERT_EQ(ipBuildBitSplitInvTable(s.st, &split), 0);
    // Index 0 stands for eight set bits once inverted, four in each half.
    EXPECT_EQ(split[0], 0x0F0F);
    s.st->allocFree[0](split, s.st->allocUserData[0]), split = nullptr;

    uint8_t* b = nullptr;
    ASSERT_EQ(ipBuildBitPairSwapTable(s.st, &b), 0);
    EXPECT_EQ(b[0x40], 0x08);
    EXPECT_EQ(b[0x10], 0x02);
    // 0x12 has bits 4 and 1 set. They change places, so the value maps to itself.
    EXPECT_EQ(b[0x12], 0x12);
    s.st->allocFree[0](b, s.st->allocUserData[0]), b = nullptr;
    ASSERT_EQ(ipBuildPairReduceTable(s.st, &b), 0);
    // Only the upper bit of each two-bit pair counts: 0xAA has all four set, 0x55 has none.
    EXPECT_EQ(b[0xAA], 15);
    EXPECT_EQ(b[0x55], 0);
    s.st->allocFree[0](b, s.st->allocUserData[0]), b = nullptr;
    ASSERT_EQ(ipBuildQuadReduceTable(s.st, &b), 0);
    // Here the top bit of each nibble is kept, giving two result bits.
    EXPECT_EQ(b[0x88], 3);
    s.st->allocFree[0](b, s.st->allocUserData[0]), b = nullptr;

    uint16_t* e4 = nullptr;
    ASSERT_EQ(ipBuildEighthSplitTable4(s.st, 0, &e4), 0);
    EXPECT_EQ(e4[15] >> 8, 210);
    EXPECT_EQ(e4[15] & 0xFF, 14);
    // e4 still holds the first table at this point. The refused call must leave it as it is,
    // because the free that follows uses it.
    EXPECT_EQ(ipBuildEighthSplitTable4(s.st, 16384, &e4), IPS_BAD_PARAMETER);
    s.st->allocFree[0](e4, s.st->allocUserData[0]), e4 = nullptr;
}

TEST(ConversionTables, RescaleSplitQuartersSumToTheValue) {
    State s;
    for (int32_t step : {16384, 12000, 20480, 9000}) {
        uint16_t* split = nullptr;
        uint8_t* codes = nullptr;
        ASSERT_EQ(ipBuildEighthWeights(s.st, &split, &codes, 21, step), 0);
        // The low seven bits of an entry's index are the value, and the bits above them choose the
        // weighting. Each entry packs two byte-sized shares, one in the high byte and one in the
        // low.
        for (unsigned i = 0; i < 8192; ++i) {
            unsigned hi = 0, lo = 0;
            for (unsigned q = 0; q < 4; ++q) {
                hi += split[q * 8192 + i] >> 8;
                lo += split[q * 8192 + i] & 0xFF;
            }
            // The four quarters must add up to twice the value with no rounding loss. Entry 228
            // has value 100, so both sums are 200.
            ASSERT_EQ(hi, 2 * (i % 128)) << "step " << step << " entry " << i;
            ASSERT_EQ(lo, 2 * (i % 128)) << "step " << step << " entry " << i;
        }
        for (unsigned g = 0; g < 6; ++g) EXPECT_LE(codes[g], 4);
        s.st->allocFree[0](split, s.st->allocUserData[0]), split = nullptr;
        s.st->allocFree[0](codes, s.st->allocUserData[0]), codes = nullptr;
    }
}

TEST(ConversionTables, NullArgumentsAndFailedAllocations) {
    State s;
    uint32_t t[256];
    // One null among the four tables is enough for a refusal.
    EXPECT_EQ(ipBuildMidTables8(s.st, t, t, nullptr, t), IPW_NULL_POINTER);
    EXPECT_EQ(ipBuildTables4To2(s.st, nullptr), IPW_NULL_POINTER);
    uint8_t* b = nullptr;
    // Without a state there is no allocator, which is reported as lack of memory, and the output
    // stays null.
    EXPECT_EQ(ipBuildPairReduceTable(nullptr, &b), IPS_NO_MEMORY);
    EXPECT_EQ(b, nullptr);
    // An output that still holds the caller's table is refused, not overwritten.
    uint8_t* held = reinterpret_cast<uint8_t*>(t);
    EXPECT_EQ(ipBuildQuadReduceTable(s.st, &held), IPW_EXPECTED_NULL);
    EXPECT_EQ(held, reinterpret_cast<uint8_t*>(t));

    iptest::Budget budget;
    iptest::CountingSet set0;
    set0.budget = &budget;
    // Allocator 0 now counts into set0, which is destroyed before s. The default functions are
    // therefore put back at the end of the test, so the state keeps no pointer to a dead object.
    ipSetAllocator(s.st, 0, iptest::CountingSet::do_malloc, iptest::CountingSet::do_calloc,
                   iptest::CountingSet::do_realloc, iptest::CountingSet::do_free, &set0);
    for (long fail : {1, 2}) {
        // A request fails when the running count equals fail_at, so the count must restart for
        // each round. Round 2 lets the first block through and fails the second, which forces the
        // builder to give the first one back.
        budget.requests = 0;
        budget.fail_at = fail;
        uint16_t* split = nullptr;
        uint8_t* codes = nullptr;
        EXPECT_EQ(ipBuildEighthWeights(s.st, &split, &codes, 40, 16384), IPS_NO_MEMORY);
        EXPECT_EQ(split, nullptr);
        EXPECT_EQ(codes, nullptr);
        EXPECT_TRUE(set0.live.empty());
    }
    ipSetAllocator(s.st, 0, ipDefaultMalloc, ipDefaultCalloc, ipDefaultRealloc, ipDefaultFree,
                   nullptr);
}

TEST(ConversionTables, FractionalReplicationMaskPrograms) {
    State s;
    constexpr uint32_t sep = 5;
    struct Case {
        const char* what;
        // src_per_dst is a 16.16 fixed-point ratio: 65536 is one source pixel per destination
        // pixel, and 32768 gives each source pixel two.
        int32_t src_per_dst, width, depth, flag;
        std::vector<uint32_t> head;  // the program's first words
    };
    // A mask covers the destination bits of one source pixel. Doubling at depth 4 gives 2 * 4 = 8
    // bits, so four masks fill a word and a 0 closes it. Where a pixel crosses the word end, sep
    // takes the place of that 0, and the next mask holds the remaining bits: 12 bits split as 8
    // and 4. A flag of 1 stores the separator times four.
    const Case cases[] = {
        {"1:1 at depth 8", 65536, 8, 8, 0,
         {0xFF000000u, 0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0, 0xFF000000u}},
        {"doubling at depth 4", 32768, 16, 4, 0,
         {0xFF000000u, 0x00FF0000u, 0x0000FF00u, 0x000000FFu, 0}},
        // 12 bits a pixel: the third pixel spills over into the next word.
        {"tripling spills", 21845, 16, 4, 0,
         {0xFFF00000u, 0x000FFF00u, 0x000000FFu, sep, 0xF0000000u, 0x0FFF0000u}},
        {"spill separator times four", 21845, 16, 4, 1,
         {0xFFF00000u, 0x000FFF00u, 0x000000FFu, sep * 4, 0xF0000000u}},
        // 1.5 destination pixels a source pixel: two, then one, then two ...
        {"one and a half", 43690, 32, 1, 0, {0xC0000000u, 0x20000000u, 0x18000000u, 0x04000000u}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t* program = nullptr;
        // A failure has to end the test here, because the loop below reads through program.
        ASSERT_EQ(ipBuildFracReplicateMasks(s.st, c.src_per_dst, &program, c.width, sep, c.depth,
                                            c.flag),
                  0);
        for (std::size_t k = 0; k < c.head.size(); ++k) EXPECT_EQ(program[k], c.head[k]) << k;
        s.st->allocFree[0](program, s.st->allocUserData[0]);
    }
    uint32_t* program = nullptr;
    // Depth 3 and a ratio of zero are both turned down, each with its own code.
    EXPECT_EQ(ipBuildFracReplicateMasks(s.st, 65536, &program, 8, 0, 3, 0), IPS_BAD_DEPTH);
    EXPECT_EQ(ipBuildFracReplicateMasks(s.st, 0, &program, 8, 0, 8, 0), IPS_BAD_PARAMETER);
    // A ratio so large that no source pixel covers a destination pixel still ends.
    ASSERT_EQ(ipBuildFracReplicateMasks(s.st, 0x7FFFFFFF, &program, 64, 0, 8, 0), 0);
    s.st->allocFree[0](program, s.st->allocUserData[0]);
}

TEST(ConversionTables, RescaleTablesOfTheSecondDriver) {
    State s;
    uint32_t* table = nullptr;
    uint8_t* codes = nullptr;
    uint16_t* split = nullptr;
    uint8_t* split_codes = nullptr;
    ASSERT_EQ(ipCreateRescaleTables(s.st, &table, &codes, 21, 12000, 0, 0, 0), 0);
    ASSERT_EQ(ipBuildEighthWeights(s.st, &split, &split_codes, 21, 12000), 0);
    // The index packs two phases of eight steps each above a seven-bit value, and the result sits
    // in the upper half of the word. Phases 4 and 4 weigh the doubled value 200 by a half twice,
    // leaving 50.
    EXPECT_EQ(table[0 * 1024 + 0 * 128 + 100], 200u << 16);  // full weight in both phases
    EXPECT_EQ(table[4 * 1024 + 4 * 128 + 100], 50u << 16);   // half and half
    // Both builders get the same two parameters, so their six codes have to match.
    for (unsigned g = 0; g < 6; ++g) EXPECT_EQ(codes[g], split_codes[g]) << g;
    // The outputs still hold the tables from the first call. The refusal must not replace them, or
    // the loop below would free the wrong blocks.
    EXPECT_EQ(ipCreateRescaleTables(s.st, &table, &codes, 21, 12000, 0, 0, 0), IPW_EXPECTED_NULL);
    for (void* p : {static_cast<void*>(table), static_cast<void*>(codes),
                    static_cast<void*>(split), static_cast<void*>(split_codes)})
        s.st->allocFree[0](p, s.st->allocUserData[0]);
}

}  // namespace
