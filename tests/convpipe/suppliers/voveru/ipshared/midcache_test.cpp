// Band cache life cycle, descriptor setup and the band module's layout records.
#include "counting_alloc.h"
#include "ipband.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using iptest::Budget;
using iptest::CountingSet;

// Only allocator slot 0 is filled. The state keeps the address of set0, so the set must outlive
// the state and every block allocated through it.
IPWState state_on(CountingSet& set0) {
    IPWState st{};
    st.allocMalloc[0] = CountingSet::do_malloc;
    st.allocCalloc[0] = CountingSet::do_calloc;
    st.allocRealloc[0] = CountingSet::do_realloc;
    st.allocFree[0] = CountingSet::do_free;
    st.allocUserData[0] = &set0;
    return st;
}

TEST(BandCache, LifeCycle) {
    CountingSet set0;
    IPWState st = state_on(set0);
    void* cache = nullptr;
    EXPECT_EQ(ipGetBandCache(&st, &cache), IPW_NULL_POINTER);  // never created
    ASSERT_EQ(ipCreateBandCache(&st), IPS_OK);
    // Creation makes two blocks, one for each record, and both come from calloc, so they start out
    // zeroed.
    EXPECT_EQ(set0.live.size(), 2u);
    EXPECT_EQ(set0.callocs, 2);
    void* a = st.bandCacheA;
    // A second creation must be refused before it allocates or overwrites anything: the old
    // pointer and the count of two live blocks both stay, so the first pair is not leaked.
    EXPECT_EQ(ipCreateBandCache(&st), IPW_EXPECTED_NULL);
    EXPECT_EQ(st.bandCacheA, a);
    EXPECT_EQ(set0.live.size(), 2u);
    ASSERT_EQ(ipGetBandCache(&st, &cache), IPS_OK);
    // Of the two records, the one handed out is bandCacheB.
    EXPECT_EQ(cache, st.bandCacheB);
    EXPECT_EQ(ipGetBandCache(&st, nullptr), IPW_NULL_POINTER);
    // Releasing does not end the cache's life: the destroy below still finds both records and
    // succeeds.
    EXPECT_EQ(ipReleaseBandCache(&st, cache), IPS_OK);
    EXPECT_EQ(ipReleaseBandCache(&st, nullptr), IPW_NULL_POINTER);
    ASSERT_EQ(ipDestroyBandCache(&st), IPS_OK);
    EXPECT_TRUE(set0.live.empty());
    // The second destroy reports null pointers, so the first must have cleared the fields as well
    // as freed the blocks; otherwise this would be a double free.
    EXPECT_EQ(ipDestroyBandCache(&st), IPW_NULL_POINTER);
    EXPECT_EQ(ipCreateBandCache(nullptr), IPW_NULL_IPWSTATE);
}

TEST(BandCache, DestroyNeedsBothRecords) {
    CountingSet set0;
    IPWState st = state_on(set0);
    ASSERT_EQ(ipCreateBandCache(&st), IPS_OK);
    // Kept aside so that the field can be restored and the last destroy can free both blocks.
    void* b = st.bandCacheB;
    st.bandCacheB = nullptr;
    EXPECT_EQ(ipDestroyBandCache(&st), IPW_NULL_POINTER);
    EXPECT_EQ(set0.live.size(), 2u);  // nothing freed
    st.bandCacheB = b;
    EXPECT_EQ(ipDestroyBandCache(&st), IPS_OK);
}

TEST(BandCache, FailedAllocationIsReportedAndKeepsNothing) {
    // With 1 the first allocation fails; with 2 the first has already succeeded and must be given
    // back, which the empty live set and the two null fields check.
    for (long n : {1, 2}) {
        SCOPED_TRACE(n);
        Budget budget;
        budget.fail_at = n;
        CountingSet set0;
        set0.budget = &budget;
        IPWState st = state_on(set0);
        EXPECT_EQ(ipCreateBandCache(&st), IPS_NO_MEMORY);
        EXPECT_EQ(st.bandCacheA, nullptr);
        EXPECT_EQ(st.bandCacheB, nullptr);
        EXPECT_TRUE(set0.live.empty());
    }
}

// Unlike a zeroed request, this one has a margin of one 32-bit unit, so the row lengths with and
// without margin differ in the descriptor.
BandRequest request(intptr_t width_bits, intptr_t rows, void* data, intptr_t stride) {
    BandRequest r{};
    r.unitBytes = 4;
    r.unitBits = 32;
    r.marginBytes = 4;
    r.marginBits = 32;
    r.widthBits = width_bits;
    r.widthBytes = (width_bits + 7) / 8;
    r.rows = rows;
    r.rows2 = rows;
    r.data = data;
    r.stride = stride;
    r.one = 1;
    r.output = 1;
    r.writeOnly = 1;
    return r;
}

TEST(SetupBands, OneBandOverTheWholeRequest) {
    // One byte is enough because setup only records addresses: the first request claims 60 bytes,
    // and area + 1 may be formed but not read.
    unsigned char area[1];
    const BandRequest rq[] = {request(33, 5, area, 12), request(64, 2, area + 1, 8)};
    BandDescriptor d[2];
    ASSERT_EQ(ipSetupBands(nullptr, rq, d, 2), IPS_OK);
    EXPECT_EQ(d[0].bandCount, 1);
    // 33 bits round up to 2 units, or 8 bytes; the 4-byte margin makes 12, and 5 rows at stride 12
    // make an area of 60.
    EXPECT_EQ(d[0].leadRowBytes, 8);  // 33 bits in 32-bit units
    EXPECT_EQ(d[0].leadRowBytesMargin, 12);
    EXPECT_EQ(d[0].lastWidthBits, 33);
    EXPECT_EQ(d[0].splitIndex, 0);
    EXPECT_EQ(d[0].bandRows, 5);
    EXPECT_EQ(d[0].areaBytes, 60);
    EXPECT_EQ(d[0].stride, 12);
    EXPECT_EQ(d[0].bandData, reinterpret_cast<intptr_t>(area));
    EXPECT_EQ(d[0].firstBit, 0);
    EXPECT_EQ(d[0].firstRow, 0);
    EXPECT_EQ(d[0].output, 1);
    EXPECT_EQ(d[0].writeOnly, 1);
    // 64 bits fill two units exactly, so rounding up adds nothing and the result is again 8.
    EXPECT_EQ(d[1].leadRowBytes, 8);
    EXPECT_EQ(d[1].bandData, reinterpret_cast<intptr_t>(area + 1));
}

TEST(SetupBands, RefusesWhatWouldDivideByZeroOrWrap) {
    unsigned char area[1];
    struct Case { const char* what; BandRequest rq; };
    BandRequest zero_unit = request(33, 5, area, 12);
    zero_unit.unitBits = 0;
    BandRequest negative_width = request(-1, 5, area, 12);
    // Half of INTPTR_MAX rows at 16 bytes each is about eight times what intptr_t can hold, so the
    // product has to be checked before it is formed.
    BandRequest huge_area = request(32, INTPTR_MAX / 2, area, 16);
    BandRequest negative_rows = request(32, -3, area, 16);
    const Case cases[] = {{"zero unit bits", zero_unit},
                          {"negative width", negative_width},
                          {"area overflows", huge_area},
                          {"negative rows", negative_rows}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BandDescriptor d;
        EXPECT_EQ(ipSetupBands(nullptr, &c.rq, &d, 1), IPS_BAD_PARAMETER);
    }
    BandDescriptor d;
    EXPECT_EQ(ipSetupBands(nullptr, nullptr, &d, 1), IPS_BAD_PARAMETER);
    // With a count of 0 there is nothing to read or write, so null arrays are accepted; with a
    // count of 1, as above, a null request is refused.
    EXPECT_EQ(ipSetupBands(nullptr, nullptr, nullptr, 0), IPS_OK);
}

TEST(BandModule, ValidityHelpers) {
    intptr_t out = 0;
    EXPECT_EQ(ipGetValidValue(nullptr, 1, 2, 3, 0, &out), IPS_OK);
    EXPECT_EQ(out, 3);
    EXPECT_EQ(ipGetValidValue2(nullptr, 1, 0, 3, 0, 0, 0, 0, &out), IPW_NULL_POINTER);
    EXPECT_EQ(ipGetValidValue1(nullptr, 1, 9, &out), IPS_OK);
    EXPECT_EQ(out, 9);
    EXPECT_EQ(ipCheckFourSet(nullptr, 1, 1, 1, 0), IPW_NULL_POINTER);
    EXPECT_EQ(ipCheckFourSet2(nullptr, 1, 1, 1, 1), IPS_OK);
    EXPECT_EQ(ipCheckSet3(nullptr, 0), IPW_NULL_POINTER);
    unsigned char rec[8];
    void* p = nullptr;
    EXPECT_EQ(ipBandEntryData(nullptr, rec, 0, 0, &p), IPS_OK);
    EXPECT_EQ(p, rec + 4);
    EXPECT_EQ(ipBandNoOp() + ipBandNoOp2() + ipBandNoOp3(), 0);
}

TEST(BandModule, LayoutRecords) {
    // Filled with -1, a value neither expected record contains, so a word the call fails to write
    // shows up in the comparison.
    std::vector<intptr_t> w(IP_BAND_LAYOUT_WORDS, -1);
    ASSERT_EQ(ipInitBandLayout(nullptr, 1, 0, 3, 10, 100, 55, 66, 7, 0, w.data()), IPS_OK);
    // With the first flag at 1, the count 3 multiplies: word 6 is 3 * 10 = 30, word 10 is 3 * 7 =
    // 21, and word 18 is 100 + 30 = 130.
    const std::vector<intptr_t> tiled = {1, 3, 10, 0, 10, 0, 30, 0, 30, 0, 21, 7,
                                         66, 0, 0, 100, 100, 0, 130, 130, 0, 1, 0, 55};
    EXPECT_EQ(w, tiled);
    ASSERT_EQ(ipInitBandLayout(nullptr, 0, 0, 3, 10, 100, 55, 66, 7, 0, w.data()), IPS_OK);
    // With the flag at 0, the count 3 has no effect: word 6 stays 10, word 10 stays 7, and word 18
    // is 100 + 10 = 110.
    const std::vector<intptr_t> plain = {0, 10, 1, 0, 10, 0, 10, 0, 10, 0, 7, 0,
                                         66, 0, 0, 100, 100, 0, 110, 110, 0, 1, 0, 55};
    EXPECT_EQ(w, plain);
    // Same origin and width: nothing changes, not even the value.
    ASSERT_EQ(ipUpdateBandLayout(nullptr, w.data(), 10, 100, 99), IPS_OK);
    EXPECT_EQ(w, plain);
    ASSERT_EQ(ipUpdateBandLayout(nullptr, w.data(), 12, 200, 99), IPS_OK);
    EXPECT_EQ(w[6], 12);
    EXPECT_EQ(w[16], 200);
    // The end is worked out again from the new pair, 200 + 12 = 212, while word 10 keeps its 7.
    EXPECT_EQ(w[18], 212);
    EXPECT_EQ(w[10], 7);
    EXPECT_EQ(w[23], 99);
    EXPECT_EQ(ipInitBandLayout(nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr), IPW_NULL_POINTER);
}

IPErrorCode touch_layouts(IPWState*, intptr_t* layouts, void* u) {
    ++*static_cast<int*>(u);
    layouts[16] = 5;
    return IPS_OK;
}
IPErrorCode refuse_layouts(IPWState*, intptr_t*, void*) { return 13; }

TEST(BandModule, LayoutCallbackRun) {
    // Every word starts at 1, so the second record has a width in its word 6 while the first loses
    // its own on the next line.
    std::vector<intptr_t> recs(2 * IP_BAND_LAYOUT_RUN_WORDS, 1);
    recs[6] = 0;                                // first record: no width
    recs[IP_BAND_LAYOUT_RUN_WORDS + 16] = 8;
    int calls = 0;
    ASSERT_EQ(ipRunLayoutCallback(nullptr, 2, touch_layouts, &calls, recs.data()), IPS_OK);
    // One call serves both records; the callback gets the array, not one record at a time.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(recs[21], 0);
    // The 5 the callback wrote to word 16 appears in word 15, so that copy is made after the
    // callback returns. The second record's 8 moves the same way.
    EXPECT_EQ(recs[15], 5);
    EXPECT_EQ(recs[IP_BAND_LAYOUT_RUN_WORDS + 21], 1);
    EXPECT_EQ(recs[IP_BAND_LAYOUT_RUN_WORDS + 15], 8);
    EXPECT_EQ(ipRunLayoutCallback(nullptr, 2, refuse_layouts, nullptr, recs.data()), 13);
}

}  // namespace
