// The capability containers: the layouts an application reads (judged byte by byte
// against the packed layouts), enumeration indexes found by value, and reads of the
// application's blocks checked against their sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "capcontainer.h"
#include "globalmem.h"

using twainsrc::CCapContainer;

namespace {

// The copy spans the whole block as GlobalSize reports it, so the expected vectors below also list
// bytes that follow the last item. hContainer is read as a plain pointer, without a lock, which
// fits the blocks the container makes but not the handles from app_block, whose data is reached
// through GlobalLock.
std::vector<uint8_t> bytes_of(const TW_CAPABILITY& cap) {
    const auto* p = static_cast<const uint8_t*>(cap.hContainer);
    return std::vector<uint8_t>(p, p + GlobalSize(cap.hContainer));
}

// An application's movable block holding bytes.
HGLOBAL app_block(const std::vector<uint8_t>& bytes) {
    HGLOBAL h = BpGlobalAllocHandle(GHND, bytes.size());
    // An empty vector may have a null data pointer, so nothing is locked or copied for it. The
    // commas keep lock, copy and unlock under the one condition, and the lock count is back at
    // zero afterwards, which the lock check after the reads relies on.
    if (!bytes.empty()) std::memcpy(GlobalLock(h), bytes.data(), bytes.size()), GlobalUnlock(h);
    return h;
}

// Compares the live block and handle counts after a test with those taken before it, so a test has
// to free what it makes, and blocks left from elsewhere don't disturb the result.
class Containers : public ::testing::Test {
protected:
    void SetUp() override { blocks_ = BpGlobalLiveBlocks(), handles_ = BpGlobalLiveHandles(); }
    void TearDown() override {
        EXPECT_EQ(BpGlobalLiveBlocks(), blocks_);
        EXPECT_EQ(BpGlobalLiveHandles(), handles_);
    }
    CCapContainer c;
    long blocks_ = 0, handles_ = 0;
};

}  // namespace

TEST(ContainerItems, SizesOfEveryType) {
    // The index is the item type's code: TWTY_UINT16 is 4 and takes 2 bytes, TWTY_FIX32 is 7 and
    // takes 4, TWTY_STR32 is 9 and takes 34. A code without a size gives 0, as 15 and 0xFFFF do.
    const size_t sizes[] = {1, 2, 4, 1, 2, 4, 2, 4, 16, 34, 66, 130, 256, 1026, 1024, 0};
    for (TW_UINT16 t = 0; t < 16; ++t) EXPECT_EQ(CCapContainer::ItemSize(t), sizes[t]) << t;
    EXPECT_EQ(CCapContainer::ItemSize(0xFFFF), 0u);
}

TEST_F(Containers, OneValueLayout) {
    TW_CAPABILITY cap{ICAP_UNITS, 0, nullptr};
    // The value keeps its full 32 bits although the type is a 16-bit one: after the two type bytes
    // come 78 56 34 12, low byte first, which makes 6 bytes.
    ASSERT_EQ(c.MakeOneValue(&cap, TWTY_UINT16, 0x12345678), S_OK);
    EXPECT_EQ(cap.ConType, TWON_ONEVALUE);
    EXPECT_EQ(bytes_of(cap), (std::vector<uint8_t>{4, 0, 0x78, 0x56, 0x34, 0x12}));
    TW_UINT16 type = 0;
    TW_UINT32 v = 0;
    EXPECT_EQ(c.ReadOneValue(&cap, &type, &v), S_OK);
    EXPECT_EQ(type, TWTY_UINT16);
    EXPECT_EQ(v, 0x12345678u);
    EXPECT_EQ(c.ReadOneValue(&cap, nullptr, nullptr), S_OK);
    GlobalFree(cap.hContainer);
}

TEST_F(Containers, Fix32EnumerationFindsCurrentByWholePart) {
    const TW_FIX32 items[3] = {{100, 0}, {200, 0}, {300, 0}};
    TW_CAPABILITY cap{ICAP_XRESOLUTION, 0, nullptr};
    // Current and default are passed as values and stored as indexes: 200 is found at 1 and 300 at
    // 2. The head takes 2 + 4 + 4 + 4 = 14 bytes, and 300 is stored as 44, 1 because 1 x 256 + 44
    // = 300.
    ASSERT_EQ(c.MakeEnumeration(&cap, TWTY_FIX32, 3, 200, 300, items), S_OK);
    EXPECT_EQ(cap.ConType, TWON_ENUMERATION);
    const std::vector<uint8_t> want = {7, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0,  // type, count, current, default
                                       100, 0, 0, 0, 200, 0, 0, 0, 44, 1, 0, 0,   // 100.0, 200.0, 300.0
                                       0, 0};                                     // two bytes the block has beyond
    EXPECT_EQ(bytes_of(cap), want);
    TW_UINT16 type = 0, count = 0, current = 9, def = 9;
    TW_FIX32 out[3] = {};
    EXPECT_EQ(c.ReadEnumeration(&cap, &type, &count, &current, &def, out, sizeof out), S_OK);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(current, 1);
    EXPECT_EQ(def, 2);
    EXPECT_EQ(out[2].Whole, 300);
    // A buffer one byte short copies nothing.
    TW_FIX32 short_out[3] = {{-1, 0xFFFF}, {-1, 0xFFFF}, {-1, 0xFFFF}};
    EXPECT_EQ(c.ReadEnumeration(&cap, nullptr, nullptr, nullptr, nullptr, short_out, sizeof short_out - 1), E_FAIL);
    // The three items need 12 bytes and the call offered 11; the -1 set beforehand shows that the
    // first item wasn't touched.
    EXPECT_EQ(short_out[0].Whole, -1);
    // A one-value read of an enumeration fails.
    EXPECT_EQ(c.ReadOneValue(&cap, &type, nullptr), E_FAIL);
    GlobalFree(cap.hContainer);
}

TEST_F(Containers, MissingValueMakesNoBlock) {
    const TW_UINT16 items[3] = {0, 1, 2};
    struct Case {
        const char* what;
        TW_UINT32 current, def;
    } cases[] = {{"default not listed", 1, 7}, {"current not listed", 9, 0}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        TW_CAPABILITY cap{ICAP_PIXELTYPE, 0, nullptr};
        EXPECT_EQ(c.MakeEnumeration(&cap, TWTY_UINT16, 3, k.current, k.def, items), E_FAIL);
        const void* block = cap.hContainer;  // packed: copied before gtest takes a reference
        EXPECT_EQ(block, nullptr);  // the leak checker of the fixture confirms
    }
    // One-byte items are compared one byte wide, never read past the list.
    const uint8_t bytes[1] = {5};
    TW_CAPABILITY cap{ICAP_PIXELTYPE, 0, nullptr};
    EXPECT_EQ(c.MakeEnumeration(&cap, TWTY_UINT8, 1, 5, 5, bytes), S_OK);
    GlobalFree(cap.hContainer);
}

TEST_F(Containers, ArrayOfStrings) {
    TW_STR32 names[3] = {"one", "two", "three"};
    TW_CAPABILITY cap{CAP_SUPPORTEDCAPS, 0, nullptr};
    ASSERT_EQ(c.MakeArray(&cap, TWTY_STR32, 3, names), S_OK);
    EXPECT_EQ(cap.ConType, TWON_ARRAY);
    EXPECT_EQ(GlobalSize(cap.hContainer), 110u);  // 34 x 3 + 8
    const auto* p = static_cast<const uint8_t*>(cap.hContainer);
    // Strings sit at a fixed stride of 34 bytes whatever their length, so the third starts 68
    // bytes after the first.
    EXPECT_STREQ(reinterpret_cast<const char*>(p + TW_ARRAY_ITEMS + 2 * 34), "three");
    GlobalFree(cap.hContainer);
}

// Blocks an application made: counts and sizes are its word, checked against the block.
TEST_F(Containers, ApplicationBlocksAreCheckedAgainstTheirSize) {
    // An enumeration of two-byte items needs 14 + 2 x count bytes: 2 items fit the 18 bytes given,
    // 3 would need 20. With 2^31 items the item bytes come to 2^32, which is 0 in 32-bit
    // arithmetic, so a size check done in 32 bits would let that case through.
    struct Case {
        const char* what;
        TW_UINT16 con_type;
        std::vector<uint8_t> bytes;
        HRESULT expect;
    } cases[] = {
        {"one value of 6 bytes", TWON_ONEVALUE, {4, 0, 1, 0, 0, 0}, S_OK},
        {"one value cut to 5", TWON_ONEVALUE, {4, 0, 1, 0, 0}, E_FAIL},
        {"one value of no bytes", TWON_ONEVALUE, {}, E_FAIL},
        {"enumeration holding its 2 items", TWON_ENUMERATION, {4, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 6, 0}, S_OK},
        {"enumeration claiming 3 items in room for 2", TWON_ENUMERATION,
         {4, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 6, 0}, E_FAIL},
        {"enumeration claiming 2^31 items", TWON_ENUMERATION, {4, 0, 0, 0, 0, 0x80, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0}, E_FAIL},
        {"enumeration head cut", TWON_ENUMERATION, {4, 0, 2, 0, 0, 0, 1}, E_FAIL},
        {"enumeration read as one value", TWON_ENUMERATION, {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, E_FAIL},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        TW_CAPABILITY cap{ICAP_PIXELTYPE, k.con_type, app_block(k.bytes)};
        uint8_t items[64];
        // The label picks the call: a case with "one value" in its text goes to ReadOneValue, so
        // the last one hands it an enumeration. Rewording a label can change what is tested.
        const bool one = std::string(k.what).find("one value") != std::string::npos;
        const HRESULT hr = one ? c.ReadOneValue(&cap, nullptr, nullptr)
                               : c.ReadEnumeration(&cap, nullptr, nullptr, nullptr, nullptr, items, sizeof items);
        EXPECT_EQ(hr, k.expect);
        EXPECT_EQ(BpGlobalLockCount(cap.hContainer), 0);  // unlocked on every path
        BpGlobalFreeHandle(cap.hContainer);
    }
    TW_CAPABILITY freed{ICAP_PIXELTYPE, TWON_ONEVALUE, app_block({4, 0, 0, 0, 0, 0})};
    BpGlobalFreeHandle(freed.hContainer);
    EXPECT_EQ(c.ReadOneValue(&freed, nullptr, nullptr), E_FAIL);
}
