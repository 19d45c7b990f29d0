#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/lock.h"
#include "core/memory.h"
#include "core/smartbuf.h"
#include "qeng_env.h"
#include "qeng_sb.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using imgforge::memory_testing::fail_allocation;

namespace {

// Spill files go to a folder of the test's own, so that they can be counted.
class SmartBuffer : public ::testing::Test {
protected:
    void SetUp() override {
        imgforge::lock_sections_create();
        imgforge::env_cache_clear();
        QEngSetenv("QENG_TEMP", temp_.path().c_str());
    }
    void TearDown() override {
        imgforge::env_cache_clear();
        imgforge::lock_sections_destroy();
    }
    void limits(const char* memory_max, const char* tempfile_max) {
        QEngSetenv("QENG_MEMORY_MAX", memory_max);
        QEngSetenv("QENG_TEMPFILE_MAX", tempfile_max);
    }
    std::vector<std::uintmax_t> spill_sizes() const {
        std::vector<std::uintmax_t> sizes;
        for (const auto& e : fs::directory_iterator(temp_.path())) sizes.push_back(e.file_size());
        std::sort(sizes.begin(), sizes.end());
        return sizes;
    }
    testsupport::TempDir temp_;
};

std::vector<unsigned char> pattern(std::size_t n, unsigned seed = 7) {
    std::vector<unsigned char> v(n);
    std::mt19937 gen(seed);
    for (auto& b : v) b = static_cast<unsigned char>(gen());
    return v;
}

struct SbFree {
    void operator()(QEngSB* sb) const { QEngSBFree(sb); }
};
using Buffer = std::unique_ptr<QEngSB, SbFree>;

}  // namespace

// 230 bytes with a memory limit of 100 and spill files of 50: 100 in memory and files of
// 50, 50 and 30; reading back gives the bytes in order and deletes each emptied file.
TEST_F(SmartBuffer, SpillsAndReadsBackInOrder) {
    limits("100", "50");
    Buffer sb(QEngSBInit(0, 4096));
    ASSERT_NE(sb, nullptr);
    EXPECT_EQ(sb->blockSize, 100);  // lowered to the memory limit
    const auto data = pattern(230);
    EXPECT_EQ(QEngSBAppend(sb.get(), data.data(), 230), 230);
    EXPECT_EQ(QEngSBBytesAvailable(sb.get()), 230);
    EXPECT_EQ(QEngSBBytesInMemory(sb.get()), 100);
    EXPECT_EQ(spill_sizes(), (std::vector<std::uintmax_t>{30, 50, 50}));

    std::vector<unsigned char> back;
    std::vector<std::size_t> files_left;
    unsigned char buf[7];  // odd steps cross every part boundary
    for (intptr_t n; (n = QEngSBRead(sb.get(), buf, sizeof buf)) > 0;) {
        back.insert(back.end(), buf, buf + n);
        files_left.push_back(spill_sizes().size());
    }
    EXPECT_EQ(back, data);
    EXPECT_EQ(QEngSBBytesAvailable(sb.get()), 0);
    // After 105 bytes the first file still holds bytes; after 154 it is gone, and so on.
    EXPECT_EQ(files_left[14], 3u);  // 105 read
    EXPECT_EQ(files_left[21], 2u);  // 154 read
    EXPECT_EQ(files_left.back(), 0u);
}

// A stream much larger than the memory limit, with the engine's default limits: written
// through the stream in uneven pieces, read back byte for byte, and no file left behind,
// whether it is read to the end or freed half way.
TEST_F(SmartBuffer, LargeStreamThroughDefaults) {
    for (const char* v : {"QENG_MEMORY_MAX", "QENG_TEMPFILE_MAX"}) {
        ASSERT_EQ(std::getenv(v), nullptr) << v << " is set in the test's environment";
    }
    const auto data = pattern(300000, 11);
    for (bool early : {false, true}) {
        SCOPED_TRACE(early ? "freed early" : "read to the end");
        Buffer sb(QEngSBInit(0, 256));
        ASSERT_NE(sb, nullptr);
        EXPECT_EQ(sb->memoryMax, 15360);
        EXPECT_EQ(sb->tempFileMax, 10240);
        QEngIO* io = QEngIO_SB(sb.get());
        ASSERT_NE(io, nullptr);
        std::size_t at = 0;
        for (int piece = 1; at < data.size(); piece = piece * 3 % 9001 + 1) {
            const int n = static_cast<int>(std::min<std::size_t>(piece, data.size() - at));
            ASSERT_EQ(QEngIOWriteBytes(io, data.data() + at, n), n);
            at += static_cast<std::size_t>(n);
        }
        EXPECT_EQ(QEngSBBytesInMemory(sb.get()), 15360);
        const auto sizes = spill_sizes();
        EXPECT_EQ(sizes.size(), (300000u - 15360u + 10239u) / 10240u);
        EXPECT_EQ(sizes.back(), 10240u);
        EXPECT_EQ(io->seek(io, 0, QENG_SEEK_SET), -1);

        std::vector<unsigned char> back(data.size());
        const int want = early ? 150001 : static_cast<int>(data.size());
        EXPECT_EQ(QEngIOReadBytes(io, back.data(), want), want);
        EXPECT_TRUE(std::equal(back.begin(), back.begin() + want, data.begin()));
        EXPECT_EQ(io->close(io), 1);  // the buffer stays
        if (!early) {
            EXPECT_EQ(QEngSBRead(sb.get(), back.data(), 1), 0);
        }
        sb.reset();
        EXPECT_TRUE(spill_sizes().empty());
    }
}

TEST_F(SmartBuffer, FreedWithoutReadingDeletesItsFiles) {
    limits("10", "10");
    Buffer sb(QEngSBInit(0, 10));
    const auto data = pattern(95);
    EXPECT_EQ(QEngSBAppend(sb.get(), data.data(), 95), 95);
    EXPECT_EQ(spill_sizes().size(), 9u);
    sb.reset();
    EXPECT_TRUE(spill_sizes().empty());
}

TEST_F(SmartBuffer, MemoryOnlyNeverSpills) {
    limits("10", "10");
    Buffer sb(QEngSBInit(1, 256));
    EXPECT_EQ(sb->blockSize, 256);
    const auto data = pattern(100000);
    for (std::size_t at = 0; at < data.size(); at += 1000)
        ASSERT_EQ(QEngSBAppend(sb.get(), data.data() + at, 1000), 1000);
    EXPECT_EQ(QEngSBBytesInMemory(sb.get()), 100000);
    EXPECT_TRUE(spill_sizes().empty());
    std::vector<unsigned char> back(data.size());
    EXPECT_EQ(QEngSBRead(sb.get(), back.data(), 100000), 100000);
    EXPECT_EQ(back, data);
}

// A lent back is written in place; bytes keep their order with appends and reads around it,
// an unused lent block is skipped, and a buffer that may spill lends nothing.
TEST_F(SmartBuffer, LentBackKeepsOrder) {
    Buffer sb(QEngSBInit(1, 100));
    const auto data = pattern(3000);
    ASSERT_EQ(QEngSBAppend(sb.get(), data.data(), 500), 500);
    intptr_t room = 0;
    unsigned char* tail = imgforge::sb_reserve_tail(*sb, 1000, 2000, &room);
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(room, 2000);  // the 500-byte block had no room for 1000
    std::memcpy(tail, data.data() + 500, 700);
    imgforge::sb_commit_tail(*sb, 700);
    tail = imgforge::sb_reserve_tail(*sb, 1000, 2000, &room);
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(room, 1300);  // the rest of the same block
    imgforge::sb_commit_tail(*sb, 0);
    std::vector<unsigned char> back(3000);
    ASSERT_EQ(QEngSBRead(sb.get(), back.data(), 600), 600);
    ASSERT_EQ(QEngSBAppend(sb.get(), data.data() + 1200, 1800), 1800);
    EXPECT_EQ(QEngSBBytesAvailable(sb.get()), 2400);
    EXPECT_EQ(QEngSBBytesInMemory(sb.get()), 2400);
    ASSERT_EQ(QEngSBRead(sb.get(), back.data() + 600, 2400), 2400);
    EXPECT_EQ(back, data);
    // Emptied, then lent a block that gets nothing: still empty, still usable.
    ASSERT_NE(imgforge::sb_reserve_tail(*sb, 10, 10, &room), nullptr);
    imgforge::sb_commit_tail(*sb, 0);
    EXPECT_EQ(QEngSBAdvance(sb.get(), 5), 0);
    ASSERT_EQ(QEngSBAppend(sb.get(), data.data(), 3), 3);
    EXPECT_EQ(QEngSBRead(sb.get(), back.data(), 10), 3);

    Buffer spilling(QEngSBInit(0, 100));
    EXPECT_EQ(imgforge::sb_reserve_tail(*spilling, 10, 100, &room), nullptr);
}

// A taken block joins the queue as it is: in order between appends, its bytes not copied,
// later appends never written into it, freed once read (the leak check sees it); a buffer
// that may spill takes no block past its memory limit.
TEST_F(SmartBuffer, TakenBlockKeepsOrderWithoutACopy) {
    const auto data = pattern(900);
    Buffer sb(QEngSBInit(1, 4000));
    ASSERT_EQ(QEngSBAppend(sb.get(), data.data(), 100), 100);
    auto* block = static_cast<unsigned char*>(std::malloc(500));
    ASSERT_NE(block, nullptr);
    std::memcpy(block, data.data() + 100, 500);
    ASSERT_TRUE(imgforge::sb_take_block(*sb, block, 500));
    EXPECT_EQ(sb->last->readPos, block);
    ASSERT_EQ(QEngSBAppend(sb.get(), data.data() + 600, 300), 300);
    EXPECT_NE(sb->last->readPos, block);
    EXPECT_EQ(QEngSBBytesInMemory(sb.get()), 900);
    std::vector<unsigned char> back(900);
    ASSERT_EQ(QEngSBRead(sb.get(), back.data(), 900), 900);
    EXPECT_EQ(back, data);
    EXPECT_FALSE(imgforge::sb_take_block(*sb, nullptr, 10));

    limits("400", "1000");
    Buffer spilling(QEngSBInit(0, 100));
    ASSERT_EQ(QEngSBAppend(spilling.get(), data.data(), 100), 100);
    std::vector<unsigned char> kept(data.begin(), data.begin() + 301);
    EXPECT_FALSE(imgforge::sb_take_block(*spilling, kept.data(), 301));
    EXPECT_EQ(QEngSBBytesAvailable(spilling.get()), 100);
    block = static_cast<unsigned char*>(std::malloc(300));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(imgforge::sb_take_block(*spilling, block, 300));
    EXPECT_EQ(QEngSBBytesInMemory(spilling.get()), 400);
}

// Peeking consumes nothing and finds bytes across memory and file parts.
TEST_F(SmartBuffer, PeekAtOffsets) {
    limits("20", "15");
    Buffer sb(QEngSBInit(0, 8));
    const auto data = pattern(60);
    ASSERT_EQ(QEngSBAppend(sb.get(), data.data(), 60), 60);
    struct Case { intptr_t offset, count, expect; };
    const Case cases[] = {{0, 60, 60}, {5, 20, 20}, {19, 2, 2}, {34, 10, 10},
                          {55, 10, 5}, {60, 1, 0},  {1000, 5, 0}, {-1, 5, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.count));
        std::vector<unsigned char> out(static_cast<std::size_t>(c.count));
        ASSERT_EQ(QEngSBPeek(sb.get(), c.offset, out.data(), c.count), c.expect);
        for (intptr_t i = 0; i < c.expect; ++i)
            ASSERT_EQ(out[static_cast<std::size_t>(i)],
                      data[static_cast<std::size_t>(c.offset + i)]);
    }
    EXPECT_EQ(QEngSBBytesAvailable(sb.get()), 60);
    EXPECT_EQ(QEngSBAdvance(sb.get(), 25), 25);
    unsigned char b = 0;
    EXPECT_EQ(QEngSBPeek(sb.get(), 0, &b, 1), 1);
    EXPECT_EQ(b, data[25]);
    EXPECT_EQ(QEngSBAdvance(sb.get(), 1000), 35);
    EXPECT_TRUE(spill_sizes().empty());

    // Appending after a spill keeps the order: new memory bytes go behind the files.
    const auto more = pattern(40, 3);
    ASSERT_EQ(QEngSBAppend(sb.get(), more.data(), 40), 40);
    std::vector<unsigned char> back(40);
    EXPECT_EQ(QEngSBRead(sb.get(), back.data(), 40), 40);
    EXPECT_EQ(back, more);
}

TEST_F(SmartBuffer, LimitsFromTheEnvironment) {
    struct Case { const char* memory; const char* files; intptr_t memory_max, file_max; };
    const Case cases[] = {
        {"100", "50", 100, 50},
        {" 7", "+9", 7, 9},
        {"lots", "x", 20000000, 1000000},  // not numbers
        {"", "", 20000000, 1000000},
        {"99999999999", "12abc", 20000000, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.memory) + "/" + c.files);
        limits(c.memory, c.files);
        Buffer sb(QEngSBInit(0, 64));
        ASSERT_NE(sb, nullptr);
        EXPECT_EQ(sb->memoryMax, c.memory_max);
        EXPECT_EQ(sb->tempFileMax, c.file_max);
    }
}

// Memory that runs out at any allocation of an append: the buffer takes less, says so,
// what it took comes back in order, and nothing is left over (LeakSanitizer).
TEST_F(SmartBuffer, ShortAppendsKeepWhatWasTaken) {
    limits("16", "16");
    const auto data = pattern(100);
    int short_appends = 0;
    for (long n = 1; n <= 12; ++n) {
        SCOPED_TRACE(n);
        Buffer sb(QEngSBInit(0, 16));
        ASSERT_NE(sb, nullptr);
        fail_allocation(n);
        const intptr_t taken = QEngSBAppend(sb.get(), data.data(), 100);
        fail_allocation(0);
        if (taken < 100) ++short_appends;
        EXPECT_EQ(QEngSBBytesAvailable(sb.get()), taken);
        std::vector<unsigned char> back(100);
        ASSERT_EQ(QEngSBRead(sb.get(), back.data(), 100), taken);
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + taken, back.begin()));
        sb.reset();
        EXPECT_TRUE(spill_sizes().empty());
    }
    EXPECT_GE(short_appends, 6);

    // Bad arguments take nothing.
    Buffer sb(QEngSBInit(0, 16));
    EXPECT_EQ(QEngSBAppend(nullptr, data.data(), 5), 0);
    EXPECT_EQ(QEngSBAppend(sb.get(), nullptr, 5), 0);
    EXPECT_EQ(QEngSBAppend(sb.get(), data.data(), -5), 0);
    EXPECT_EQ(QEngSBAdvance(sb.get(), -1), 0);
    EXPECT_EQ(QEngIO_SB(nullptr), nullptr);
    QEngSBFree(nullptr);
}
