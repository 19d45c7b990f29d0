// CExtEscape against the spooler's journal of pass-through escapes: full buffers, the
// byte left pending, empty flushes, formatted text longer than its format.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bpspool.h"
#include "extescape.h"

namespace {

// Reads back each escape recorded so far, oldest index first, one byte vector per escape, so a
// test can check both the split and the content.
std::vector<std::vector<uint8_t>> journal() {
    std::vector<std::vector<uint8_t>> out;
    for (DWORD i = 0; i < BpSpoolEscapeCount(); ++i) {
        DWORD bytes = 0;
        // A null buffer asks only for the size, which must be known before the vector is made for
        // the second call.
        BpSpoolGetEscape(i, nullptr, &bytes);
        std::vector<uint8_t> block(bytes);
        BpSpoolGetEscape(i, block.data(), &bytes);
        out.push_back(block);
    }
    return out;
}

HDC printer_dc() { return reinterpret_cast<HDC>(uintptr_t(0x5150)); }

class ExtEscapeTest : public ::testing::Test {
protected:
    // The journal outlives a single test, so it is emptied here for the counts to start at 0.
    void SetUp() override { BpSpoolClearEscapes(); }
};

}  // namespace

TEST_F(ExtEscapeTest, BlocksFillWholeEscapesAndKeepTheRestPending) {
    std::vector<unsigned char> bytes(65534);
    // The low byte of i * 7 repeats only after 256 bytes, so a shifted block would not compare
    // equal; bytes[65533], for example, is 235.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (unsigned char)(i * 7);
    {
        CExtEscape escape(printer_dc());
        ASSERT_TRUE(escape.SendBlockToBuffer(bytes.data(), 65533));
        auto sent = journal();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], std::vector<uint8_t>(bytes.begin(), bytes.begin() + 65533));
        escape.FlushBuffer();  // empty: nothing
        EXPECT_EQ(BpSpoolEscapeCount(), 1u);

        BpSpoolClearEscapes();
        ASSERT_TRUE(escape.SendBlockToBuffer(bytes.data(), 65534));
        // 65534 is one full escape of 65533 bytes plus one byte, which waits for the flush.
        EXPECT_EQ(BpSpoolEscapeCount(), 1u);
        escape.FlushBuffer();
        sent = journal();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[1], std::vector<uint8_t>{bytes[65533]});

        BpSpoolClearEscapes();
        ASSERT_TRUE(escape.SendString("tail"));
        EXPECT_EQ(BpSpoolEscapeCount(), 0u);
    }
    // The destructor sends what was pending.
    auto sent = journal();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::string(sent[0].begin(), sent[0].end()), "tail");
}

TEST_F(ExtEscapeTest, NothingWithoutADeviceContextOrBytes) {
    CExtEscape escape(nullptr);
    const unsigned char b = 1;
    EXPECT_FALSE(escape.SendBlockToBuffer(&b, 1));
    EXPECT_FALSE(escape.SendString("x"));
    escape.FlushBuffer();
    // With a device context set, the failures that follow can come only from the null pointers.
    escape.SetHDC(printer_dc());
    EXPECT_FALSE(escape.SendBlockToBuffer(nullptr, 1));
    EXPECT_FALSE(escape.SendString(nullptr));
    // A length of 0 succeeds but leaves nothing pending, as the flush and the count of 0 show.
    EXPECT_TRUE(escape.SendBlockToBuffer(&b, 0));
    escape.FlushBuffer();
    EXPECT_EQ(BpSpoolEscapeCount(), 0u);
}

TEST_F(ExtEscapeTest, AFormattedStringMuchLongerThanItsFormatGoesWhole) {
    const std::string long_text(5000, 'q');
    {
        CExtEscape escape(printer_dc());
        escape.SendFormattedString("%s", long_text.c_str());
        escape.SendFormattedString("<%d|%s>", 42, "ok");
        escape.SendFormattedString(nullptr);
    }
    auto sent = journal();
    // 5000 and 7 characters stay below 65533, so both texts leave in one escape when the object is
    // destroyed, and the null format adds nothing.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::string(sent[0].begin(), sent[0].end()), long_text + "<42|ok>");
}
