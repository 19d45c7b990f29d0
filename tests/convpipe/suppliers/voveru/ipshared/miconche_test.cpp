// The band runner over one and several images.
#include "ipband.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// The stride is one word longer than the pixels need: at width 33, (33 + 31) / 32 = 2 words plus 1
// gives 3 words, or 12 bytes. All words start at zero, so a stray write into the spare word of a
// row can be noticed.
struct Image {
    int width_bits, rows, stride;
    std::vector<std::uint32_t> words;
    Image(int w, int h) : width_bits(w), rows(h), stride(((w + 31) / 32 + 1) * 4),
                          words(static_cast<size_t>(stride / 4 * h)) {}
    // The request holds a bare pointer into words, so the Image must outlive every use of it and
    // words must not be resized. Fields not set here stay 0, among them the margins.
    BandRequest request(int output) {
        BandRequest r{};
        r.unitBytes = 4;
        r.unitBits = 32;
        r.widthBits = width_bits;
        r.widthBytes = (width_bits + 7) / 8;
        r.rows = rows;
        r.rows2 = rows;
        r.data = words.data();
        r.stride = stride;
        r.one = 1;
        r.output = output;
        return r;
    }
};

// The -1 starts differ from the 0 the tests expect, so a callback that never ran cannot pass for
// one that was given band 0.
struct Seen {
    int calls = 0;
    intptr_t band = -1, spare = -1;
    std::vector<BandRecord> records;
};

// dst = a XOR b, over whole words of each row, from what the records say.
IPErrorCode xor_band(IPWState*, BandRecord* recs, intptr_t spare, intptr_t band, void* u) {
    auto* seen = static_cast<Seen*>(u);
    ++seen->calls;
    seen->band = band;
    seen->spare = spare;
    // Exactly three records are copied, so this callback fits only runs over three images: two
    // sources, then the destination.
    seen->records.assign(recs, recs + 3);
    // Rounds up to whole words but leaves out the spare one: width 33 gives 2, so word 2 of each
    // row stays untouched.
    const intptr_t words = (recs[2].widthBits + 31) / 32;
    for (intptr_t y = 0; y < recs[2].rows; ++y) {
        // The stride counts bytes, so the row offset is added to a byte pointer before the cast to
        // words.
        const auto* a = reinterpret_cast<const std::uint32_t*>(
            static_cast<const unsigned char*>(recs[0].data) + y * recs[0].stride);
        const auto* b = reinterpret_cast<const std::uint32_t*>(
            static_cast<const unsigned char*>(recs[1].data) + y * recs[1].stride);
        auto* d = reinterpret_cast<std::uint32_t*>(static_cast<unsigned char*>(recs[2].data) +
                                                   y * recs[2].stride);
        for (intptr_t x = 0; x < words; ++x) d[x] = a[x] ^ b[x];
    }
    return IPS_OK;
}

// Copies a single record, so it also serves a run over one image, where xor_band would read past
// the array.
IPErrorCode count_one(IPWState*, BandRecord* recs, intptr_t, intptr_t band, void* u) {
    auto* seen = static_cast<Seen*>(u);
    ++seen->calls;
    seen->band = band;
    seen->records.assign(recs, recs + 1);
    return IPS_OK;
}

// Counts its call before failing, which lets the test tell an error passed on from the callback
// from one raised before it was reached.
IPErrorCode fail_14(IPWState*, BandRecord*, intptr_t, intptr_t, void* u) {
    ++static_cast<Seen*>(u)->calls;
    return IPS_ABORTED;
}

TEST(RunBands, OneImageSeesTheWholeRequestOnce) {
    Image img(33, 7);
    const BandRequest rq = img.request(0);
    BandDescriptor d;
    ASSERT_EQ(ipSetupBands(nullptr, &rq, &d, 1), IPS_OK);
    // The contents are never set; the runner is only handed an address that is not null, since a
    // null cache is refused (see MissingPiecesAndCallbackResults).
    unsigned char cache[16];
    BandRecord rec[1];
    Seen seen;
    ASSERT_EQ(ipRunBands(nullptr, &d, cache, 1, rec, count_one, &seen), IPS_OK);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.band, 0);
    EXPECT_EQ(seen.records[0].data, img.words.data());
    EXPECT_EQ(seen.records[0].widthBits, 33);
    EXPECT_EQ(seen.records[0].rows, 7);
    EXPECT_EQ(seen.records[0].stride, img.stride);
    EXPECT_EQ(seen.records[0].firstBit, 0);
    EXPECT_EQ(seen.records[0].firstRow, 0);
}

TEST(RunBands, SeveralImagesInRequestOrder) {
    std::mt19937 rng(7);
    // Widths on both sides of a word edge: they use 1, 1, 1, 2 and 4 words a row.
    for (int width : {1, 31, 32, 33, 100}) {
        SCOPED_TRACE(width);
        Image a(width, 9), b(width, 9), dst(width, 9);
        for (auto& w : a.words) w = rng();
        for (auto& w : b.words) w = rng();
        const BandRequest rq[] = {a.request(0), b.request(0), dst.request(1)};
        BandDescriptor d[3];
        ASSERT_EQ(ipSetupBands(nullptr, rq, d, 3), IPS_OK);
        IPWState st{};
        unsigned char cache[16];
        // A local buffer stands in the field that ipGetBandCache hands out, so nothing is
        // allocated and nothing has to be destroyed.
        st.bandCacheB = cache;
        void* c = nullptr;
        ASSERT_EQ(ipGetBandCache(&st, &c), IPS_OK);
        BandRecord recs[3];
        Seen seen;
        ASSERT_EQ(ipRunBands(&st, d, c, 3, recs, xor_band, &seen), IPS_OK);
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.band, 0);
        EXPECT_EQ(seen.spare, 0);
        EXPECT_EQ(seen.records[0].data, a.words.data());
        EXPECT_EQ(seen.records[1].data, b.words.data());
        EXPECT_EQ(seen.records[2].data, dst.words.data());
        const size_t row_words = static_cast<size_t>(dst.stride / 4);
        const size_t used = static_cast<size_t>((width + 31) / 32);
        for (size_t y = 0; y < 9; ++y)
            for (size_t x = 0; x < row_words; ++x) {
                const size_t i = y * row_words + x;
                // The destination began as zeros, so words from used onward must still be 0. At
                // width 33, words 0 and 1 hold the XOR and word 2 is the untouched spare.
                ASSERT_EQ(dst.words[i], x < used ? (a.words[i] ^ b.words[i]) : 0u)
                    << "row " << y << " word " << x;
            }
    }
}

TEST(RunBands, MissingPiecesAndCallbackResults) {
    Image img(32, 2);
    const BandRequest rq = img.request(1);
    BandDescriptor d;
    ASSERT_EQ(ipSetupBands(nullptr, &rq, &d, 1), IPS_OK);
    unsigned char cache[16];
    BandRecord rec[1];
    Seen seen;
    // Each of these four calls puts null in place of one argument; the count of 0 after them shows
    // that the refusal comes before the callback runs.
    EXPECT_EQ(ipRunBands(nullptr, nullptr, cache, 1, rec, count_one, &seen), IPW_NULL_POINTER);
    EXPECT_EQ(ipRunBands(nullptr, &d, nullptr, 1, rec, count_one, &seen), IPW_NULL_POINTER);
    EXPECT_EQ(ipRunBands(nullptr, &d, cache, 1, nullptr, count_one, &seen), IPW_NULL_POINTER);
    EXPECT_EQ(ipRunBands(nullptr, &d, cache, 1, rec, nullptr, &seen), IPW_NULL_POINTER);
    EXPECT_EQ(seen.calls, 0);
    // The callback's own code must come back unchanged, after a single call.
    EXPECT_EQ(ipRunBands(nullptr, &d, cache, 1, rec, fail_14, &seen), IPS_ABORTED);
    EXPECT_EQ(seen.calls, 1);
}

}  // namespace
