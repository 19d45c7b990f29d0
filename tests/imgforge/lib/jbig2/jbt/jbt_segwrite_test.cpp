// The encoder state and segment output: headers against bytes typed from T.88 7.2 (segment
// number widths, the long referred-to count form, page association widths), the data
// length patched across a chunk border, region information, refusals that write nothing,
// the coding modes, and the headers read back by the segment reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "jbt_enc_support.h"
#include "jbt_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using jbttest::StateFixture;
using Writer = jbttest::EncFixture;

// Spaces in the text only group digits for reading, so "00FF 01" becomes the three bytes 00, FF,
// 01. Digits are taken in pairs, and a last digit without a partner is dropped.
Bytes hex(const std::string& s) {
    Bytes out;
    std::string digits;
    for (char c : s)
        if (c != ' ') digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

struct HeaderCase {
    const char* what;
    uint32_t number;
    std::vector<uint32_t> referred;
    // One entry per referred-to segment, or empty to pass a null retain pointer, which must then
    // be written and read back as zeros.
    std::vector<uint8_t> retain;
    uint32_t page;
    uint8_t type;
    uint8_t own_retain;
    // Spaces in the text follow the header's fields: number, flags, count and retention bits,
    // referred-to numbers, page, data length.
    const char* bytes;  // header with the data length, then the data (2 bytes AB CD)
};

// The flags byte is the type, plus 0x40 when the page takes four bytes: type 48 is 30, and 70 with
// page 256. In the short form the count fills the top three bits, the segment's own retain bit is
// bit 0 and the others follow: count 4, own 1 and {0,1,0,1} give 0x80 + 0x15 = 95. In the long
// form the count follows a top digit E, and the count plus one retention bits are rounded up to
// bytes: eight segments need nine bits, hence 83 01.
const HeaderCase header_cases[] = {
    {"number 256 refers with one byte", 256, {255}, {}, 1, 36, 0,
     "00000100 24 20 FF 01 00000002 ABCD"},
    {"number 257 refers with two bytes", 257, {255}, {}, 1, 36, 0,
     "00000101 24 20 00FF 01 00000002 ABCD"},
    {"number 65536 still two bytes", 65536, {65535}, {}, 1, 36, 0,
     "00010000 24 20 FFFF 01 00000002 ABCD"},
    {"number 65537 refers with four bytes", 65537, {65536}, {}, 1, 36, 0,
     "00010001 24 20 00010000 01 00000002 ABCD"},
    {"four referred-to: short form", 9, {1, 2, 3, 4}, {0, 1, 0, 1}, 2, 0, 1,
     "00000009 00 95 01020304 02 00000002 ABCD"},
    {"five referred-to: long form, one retention byte", 9, {1, 2, 3, 4, 5}, {}, 2, 6, 0,
     "00000009 06 E0000005 00 0102030405 02 00000002 ABCD"},
    {"eight referred-to: two retention bytes", 20, {1, 2, 3, 4, 5, 6, 7, 8},
     {1, 0, 0, 0, 0, 0, 1, 1}, 2, 6, 1,
     "00000014 06 E0000008 83 01 0102030405060708 02 00000002 ABCD"},
    {"page 255 in one byte", 3, {}, {}, 255, 48, 0, "00000003 30 00 FF 00000002 ABCD"},
    {"page 256 in four bytes", 3, {}, {}, 256, 48, 0, "00000003 70 00 00000100 00000002 ABCD"},
};

TEST(JbtSegWrite, HeaderBytes) {
    for (const auto& c : header_cases) {
        SCOPED_TRACE(c.what);
        StateFixture fx;
        Writer w(fx.st);
        Jb2SegmentInfo seg{};
        seg.number = c.number;
        seg.type = c.type;
        seg.retain = c.own_retain;
        seg.pageAssociation = c.page;
        // The case is const and the segment record takes plain pointers, so copies supply writable
        // storage that must outlive both the write and the comparison below.
        std::vector<uint32_t> numbers = c.referred;
        std::vector<uint8_t> retain = c.retain;
        seg.referredCount = int32_t(numbers.size());
        seg.referredNumbers = numbers.empty() ? nullptr : numbers.data();
        seg.referredRetain = retain.empty() ? nullptr : retain.data();
        ASSERT_EQ(jb2_writeSegmentHeader(w.enc, &seg), 0);
        // The header leaves four bytes for the length. Restarting the total here makes it count
        // only what follows the header, so the two data bytes give 2 and not the header size plus
        // 2.
        jb2_sinkResetTotal(w.sink);
        const uint8_t data[2] = {0xAB, 0xCD};
        intptr_t written = 0;
        ASSERT_EQ(jb2_sinkWrite(w.sink, data, 2, &written), 0);
        seg.dataLength = uint32_t(jb2_sinkTotal(w.sink));
        // The patch goes back to the bytes reserved by the last header, so it has to come after
        // the data is written and before take() collects the output.
        jb2_patchDataLength(w.enc, &seg);
        const Bytes out = w.take();
        EXPECT_EQ(bilevel::bit_string(out), bilevel::bit_string(hex(c.bytes)));

        // The segment reader takes the same fields back.
        Jb2DecodeContext ctx{{nullptr, nullptr, nullptr}, fx.st};
        // The source reads from out, which therefore has to stay alive and unchanged until the
        // header has been parsed.
        Jb2DataSource src = jb2_memSource(out.data(), intptr_t(out.size()), fx.st);
        Jb2SegmentInfo back{};
        ASSERT_EQ(jb2ReadSegmentHeader(&ctx, &src, &back), 0);
        EXPECT_EQ(back.number, c.number);
        EXPECT_EQ(back.type, c.type);
        EXPECT_EQ(back.pageAssociation, c.page);
        EXPECT_EQ(back.dataLength, 2u);
        EXPECT_EQ(back.retain, c.own_retain);
        ASSERT_EQ(back.referredCount, int32_t(numbers.size()));
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            EXPECT_EQ(back.referredNumbers[i], numbers[i]);
            // A null retain pointer on the writing side reads back as a zero for each referred-to
            // segment.
            EXPECT_EQ(back.referredRetain[i], retain.empty() ? 0 : retain[i]);
        }
        // The reader filled the arrays in back itself, so they are released through the state;
        // those in seg belong to the local vectors.
        jb2FreeSegmentInfo(&back, fx.st);
    }
}

// An end of page has no data: its reserved length becomes zeros.
TEST(JbtSegWrite, EndOfPageHasZeroLength) {
    StateFixture fx;
    Writer w(fx.st);
    Jb2SegmentInfo seg{};
    // A new encoder hands out 0 first, which is why the expected bytes start with 00000000 and
    // nextSegment ends at 1.
    seg.number = uint32_t(jb2_nextSegmentNumber(w.enc));
    seg.type = 49;
    seg.pageAssociation = 1;
    ASSERT_EQ(jb2_writeSegmentHeader(w.enc, &seg), 0);
    jb2_sinkResetTotal(w.sink);
    // Nothing was written since the reset, so the total is 0.
    seg.dataLength = uint32_t(jb2_sinkTotal(w.sink));
    jb2_patchDataLength(w.enc, &seg);
    EXPECT_EQ(w.take(), hex("00000000 31 00 01 00000000"));
    EXPECT_EQ(w.enc->nextSegment, 1);
}

// The reserved length may end one chunk and the data start the next, or the length itself
// may straddle two chunks: the patch reaches it either way.
TEST(JbtSegWrite, LengthPatchedAcrossChunks) {
    // Seven bytes come before the length: four of number, then flags, count and page. The three
    // fillers put the chunk border right after the length, between its second and third byte, and
    // right before it.
    for (int before : {JB2_MEM_CHUNK_BYTES - 7 - 4, JB2_MEM_CHUNK_BYTES - 7 - 2,
                       JB2_MEM_CHUNK_BYTES - 7}) {
        SCOPED_TRACE(before);
        StateFixture fx;
        Writer w(fx.st);
        const Bytes filler(std::size_t(before), 0x55);
        intptr_t written = 0;
        ASSERT_EQ(jb2_sinkWrite(w.sink, filler.data(), intptr_t(filler.size()), &written), 0);
        Jb2SegmentInfo seg{};
        seg.number = 7;
        seg.type = 38;
        seg.pageAssociation = 1;
        ASSERT_EQ(jb2_writeSegmentHeader(w.enc, &seg), 0);  // 7 bytes, then the length
        jb2_sinkResetTotal(w.sink);
        // 40000 is 0x9C40, so two bytes of the length are nonzero and a half-done patch would show
        // when the length straddles the border.
        const Bytes data(40000, 0x3C);
        ASSERT_EQ(jb2_sinkWrite(w.sink, data.data(), intptr_t(data.size()), &written), 0);
        seg.dataLength = uint32_t(jb2_sinkTotal(w.sink));
        jb2_patchDataLength(w.enc, &seg);
        const Bytes out = w.take();
        // 11 is the seven header bytes plus the four of the length.
        ASSERT_EQ(out.size(), filler.size() + 11 + data.size());
        EXPECT_EQ(Bytes(out.begin() + before, out.begin() + before + 11),
                  hex("00000007 26 00 01 00009C40"));
        EXPECT_EQ(out.back(), 0x3C);
    }
}

TEST(JbtSegWrite, RegionInfoAndRefusals) {
    StateFixture fx;
    Writer w(fx.st);
    // The four numbers are written as big-endian 32-bit values and the combination operator as one
    // byte, 17 bytes in all. The value 4 is the largest accepted, as 5 is refused below.
    Jb2RegionInfo info{0x01020304, 5, 256, 0xFFFFFFFF, 4};
    ASSERT_EQ(jb2_writeRegionInfo(w.enc, w.sink, &info), 0);
    info.combOp = 5;
    EXPECT_EQ(jb2_writeRegionInfo(w.enc, w.sink, &info), JBT_ERR_ASSERT);

    // A referred-to number not below the segment's own, and numbers missing with a count.
    Jb2SegmentInfo seg{};
    seg.number = 4;
    uint32_t self[] = {4};
    seg.referredCount = 1;
    seg.referredNumbers = self;
    EXPECT_EQ(jb2_writeSegmentHeader(w.enc, &seg), JBT_ERR_ASSERT);
    seg.referredNumbers = nullptr;
    EXPECT_EQ(jb2_writeSegmentHeader(w.enc, &seg), JBT_ERR_ASSERT);
    // A null list is refused even when the count is 0.
    EXPECT_EQ(jb2_addReferredSegments(w.enc, &seg, nullptr, 0), JBT_ERR_ASSERT);
    // Nothing of the refused calls reached the sink.
    EXPECT_EQ(w.take(), hex("01020304 00000005 00000100 FFFFFFFF 04"));
    // Each of the four refused calls reports once: the region information, the two headers and the
    // null list.
    EXPECT_EQ(fx.reports.lines.size(), 4u);
}

TEST(JbtSegWrite, AddReferredSegments) {
    StateFixture fx;
    Writer w(fx.st);
    Jb2SegmentInfo a{}, b{}, c{}, seg{};
    a.number = 3;
    b.number = 9;
    c.number = 300;
    Jb2SegmentInfo* first[] = {&a, &b};
    Jb2SegmentInfo* second[] = {&c};
    ASSERT_EQ(jb2_addReferredSegments(w.enc, &seg, first, 2), 0);
    // The second call appends to the first, so c lands at index 2 behind a and b.
    ASSERT_EQ(jb2_addReferredSegments(w.enc, &seg, second, 1), 0);
    ASSERT_EQ(seg.referredCount, 3);
    EXPECT_EQ(seg.referredNumbers[0], 3u);
    EXPECT_EQ(seg.referredNumbers[2], 300u);
    EXPECT_EQ(seg.referredRetain[1], 0);
    // Growing fails cleanly when memory runs out: the record keeps what it had.
    jbttest::CountingAlloc::reset(0);
    EXPECT_EQ(jb2_addReferredSegments(w.enc, &seg, first, 2), JBT_ERR_NO_MEMORY);
    jbttest::CountingAlloc::reset();
    EXPECT_EQ(seg.referredCount, 3);
    // The two arrays were allocated through the state as the record grew, and this test has to
    // give them back itself.
    fx.st->free(seg.referredNumbers);
    fx.st->free(seg.referredRetain);
}

TEST(JbtSegWrite, CodingModes) {
    StateFixture fx;
    jb2EncState* enc = nullptr;
    ASSERT_EQ(jb2_newEncState(nullptr, nullptr, fx.st, &enc), 0);
    jb2EncOptions* o = jb2_getEncOptions(enc);
    EXPECT_EQ(o->genericTemplate, 2);
    EXPECT_EQ(o->sdCustomTables, 1);
    EXPECT_EQ(o->atX[1], -3);
    EXPECT_EQ(o->atY[3], -2);
    EXPECT_EQ(o->patternTemplate, 2);
    // A value unlike the default marks the pixel, so it shows which modes rewrite it: mode 1 keeps
    // 5, mode 3 puts back 2.
    o->atX[0] = 5;
    jb2_applyCodingMode(o, 1);
    EXPECT_EQ(o->atX[0], 5);  // mode 1 leaves AT pixels as they are
    EXPECT_EQ(o->sdStandardOnly, 1);
    EXPECT_EQ(o->trStandardOnly, 1);
    EXPECT_EQ(o->bottomLeftOnly, 1);
    EXPECT_EQ(o->arithSymbols, 0);
    // The modes are applied one after another to the same options, so each must also clear what an
    // earlier one set: sdStandardOnly was 1 under mode 1 and has to return to 0.
    jb2_applyCodingMode(o, 3);
    EXPECT_EQ(o->atX[0], 2);
    EXPECT_EQ(o->arithSymbols, 1);
    EXPECT_EQ(o->arithText, 1);
    EXPECT_EQ(o->sdStandardOnly, 0);
    EXPECT_EQ(o->neverTranspose, 1);
    EXPECT_EQ(o->arithPatterns, 0);
    // Mode 2 has to undo the arithmetic symbols and neverTranspose that mode 3 has just turned on.
    jb2_applyCodingMode(o, 2);
    EXPECT_EQ(o->arithSymbols, 0);
    EXPECT_EQ(o->bottomLeftOnly, 0);
    EXPECT_EQ(o->neverTranspose, 0);
    EXPECT_EQ(o->trCustomTables, 1);
    EXPECT_EQ(jb2_nextSegmentNumber(enc), 0);
    EXPECT_EQ(jb2_nextSegmentNumber(enc), 1);
    jb2_freeEncState(enc);
    jbttest::CountingAlloc::reset(0);
    EXPECT_EQ(jb2_newEncState(nullptr, nullptr, fx.st, &enc), JBT_ERR_NO_MEMORY);
    // enc was last set by the successful call above, so a null here shows that the failed call
    // clears its output.
    EXPECT_EQ(enc, nullptr);
    jbttest::CountingAlloc::reset();
}

}  // namespace
