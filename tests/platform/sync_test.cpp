// The platform's events, waits and threads, its debugger output, and folder change reads
// over inotify, read back by their record layout.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "briskplat.h"
#include "workdir.h"

namespace fs = std::filesystem;

namespace {

// Exercises events, waits, threads, debug output and folder watching through the Windows-style
// calls. The FolderChanges fixture opens a folder for overlapped reads, start() issues one read
// into the shared buffer, and collect() waits on the event in ov_, decodes the records and starts
// further reads until it has enough. A read must be started before the changes it is to report.
// The buffer and ov_ belong to the pending read until it completes, and one read at a time may be
// pending.
TEST(PlatformEvents, ResetKindsWaitOrderAndStaleHandles) {
    // The manual event starts unset and the automatic one set, so the first wait on both can be
    // met by index 1 alone.
    HANDLE manual = CreateEventW(nullptr, 1, 0, nullptr), automatic = CreateEventW(nullptr, 0, 1, nullptr);
    ASSERT_NE(manual, nullptr);
    ASSERT_NE(automatic, nullptr);
    EXPECT_EQ(CreateEventW(nullptr, 0, 0, u"shared"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
    const HANDLE both[2] = {manual, automatic};
    EXPECT_EQ(WaitForMultipleObjects(2, both, 0, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(2, both, 0, 0), WAIT_TIMEOUT);  // auto reset by that wait
    SetEvent(manual);
    SetEvent(automatic);
    EXPECT_EQ(WaitForMultipleObjects(2, both, 0, 0), WAIT_OBJECT_0);  // the lowest index first
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);       // manual stays set
    ResetEvent(manual);
    EXPECT_EQ(WaitForSingleObject(manual, 20), WAIT_TIMEOUT);
    // A wait for all the handles together, asked for by the third argument, is refused and not
    // treated as a wait for one.
    EXPECT_EQ(WaitForMultipleObjects(2, both, 1, 0), WAIT_FAILED);
    // The thread may set the event before or after the wait begins; a manual event stays set, so
    // neither order can hang.
    std::thread setter([&] { SetEvent(manual); });
    EXPECT_EQ(WaitForSingleObject(manual, INFINITE), WAIT_OBJECT_0);
    setter.join();
    EXPECT_TRUE(CloseHandle(manual));
    // The closed handle must be recognised as stale by a second close, a set and a wait alike.
    EXPECT_FALSE(CloseHandle(manual));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_FAILED);
    CloseHandle(automatic);
}

DWORD deep_work(void* p) {
    // Stays within the rounded-up small stack.
    volatile char page[4096];
    // Writing the whole page makes the thread really use 4096 bytes of stack, twice what its
    // creator asks for. The bytes are 1, so the result is 1 + 41 = 42.
    std::memset(const_cast<char*>(page), 1, sizeof page);
    *static_cast<int*>(p) = page[100] + 41;
    return 0;
}

TEST(PlatformThreads, ASmallStackIsRoundedUpAndTheHandleIsSetAtTheEnd) {
    int result = 0;
    // 2048 bytes would not hold the work's own array, so the thread can finish only if the request
    // is raised.
    HANDLE t = CreateThread(nullptr, 2048, deep_work, &result, 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(result, 42);
    EXPECT_TRUE(CloseHandle(t));
    EXPECT_EQ(CreateThread(nullptr, 0, deep_work, &result, 4, nullptr), nullptr);  // no suspended start
}

TEST(PlatformDebugOutput, GoesToTheNamedFileOrNowhere) {
    const fs::path file = testsupport::work_dir() / "debug-output.txt";
    fs::create_directories(file.parent_path());
    // A file left by an earlier run could add to the text compared at the end.
    fs::remove(file);
    unsetenv("BRISKPLAT_DEBUG_OUTPUT");
    // The variable is unset at this moment, so the text must not turn up later, once a file is
    // named.
    OutputDebugStringA("dropped\r\n");
    setenv("BRISKPLAT_DEBUG_OUTPUT", file.c_str(), 1);
    OutputDebugStringA("< one >\r\n");
    OutputDebugStringW(u"two \u00e9\r\n");
    unsetenv("BRISKPLAT_DEBUG_OUTPUT");
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Both calls add to the one file, carriage returns are kept, and the wide text arrives as
    // UTF-8, with U+00E9 as the two bytes C3 A9.
    EXPECT_EQ(text, "< one >\r\ntwo \xc3\xa9\r\n");
}

struct Record {
    DWORD action;
    std::u16string name;
};

class FolderChanges : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = testsupport::work_dir() / "dirwatch" /
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(root_);
        fs::create_directories(root_ / "tree" / "sub");
        fs::create_directories(root_ / "outside");
        std::u16string path;
        for (char c : (root_ / "tree").string()) path += c == '/' ? u'\\' : char16_t(c);
        // Windows requires FILE_FLAG_BACKUP_SEMANTICS to open a folder at all, and
        // FILE_FLAG_OVERLAPPED lets a read stay pending while the test makes its changes.
        folder_ = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(folder_, INVALID_HANDLE_VALUE);
        // A manual event stays set after a wait, so a completed read can be looked at more than
        // once.
        ov_.hEvent = CreateEventW(nullptr, 1, 0, nullptr);
    }
    void TearDown() override {
        // A test that closes the folder itself must put INVALID_HANDLE_VALUE here, or the handle
        // would be closed twice.
        if (folder_ != INVALID_HANDLE_VALUE) CloseHandle(folder_);
        CloseHandle(ov_.hEvent);
    }
    bool start(DWORD bytes = 65536) {
        // The filler is not zero, so bytes the read did not write cannot pass for a last record's
        // zero offset.
        buffer_.assign(bytes, 0xEE);
        return ReadDirectoryChangesW(folder_, buffer_.data(), bytes, 1,
                                     FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME, nullptr, &ov_, nullptr);
    }
    // Records of reads until `want` of them came (each read started anew).
    std::vector<Record> collect(size_t want) {
        std::vector<Record> out;
        // The caller has already started the first read, so a new one starts from the second round
        // on, and only while records are missing. On a full result no read is left pending. The
        // limit of 1000 stops a run of empty reads from going on for ever.
        for (int reads = 0; out.size() < want && reads < 1000; ++reads) {
            if (reads > 0 && !start(DWORD(buffer_.size()))) break;
            if (WaitForSingleObject(ov_.hEvent, 5000) != WAIT_OBJECT_0) break;
            DWORD bytes = 0;
            if (!GetOverlappedResult(folder_, &ov_, &bytes, 0)) break;
            // A read of 0 bytes carries no records and skips the loop; otherwise a zero offset to
            // the next record ends it.
            for (DWORD at = 0; bytes > 0;) {
                DWORD next, action, len;
                std::memcpy(&next, &buffer_[at], 4);
                std::memcpy(&action, &buffer_[at + 4], 4);
                // The length counts bytes and the name has no terminator, so it is halved to get
                // characters. For "c.pdf" it is 10, the record takes 12 + 10 = 22 bytes, and the
                // next starts at a multiple of 4, such as 24.
                std::memcpy(&len, &buffer_[at + 8], 4);
                EXPECT_LE(at + 12 + len, bytes);
                EXPECT_EQ(at % 4, 0u);
                out.push_back({action, std::u16string(reinterpret_cast<const char16_t*>(&buffer_[at + 12]), len / 2)});
                if (next == 0) break;
                at += next;
            }
        }
        return out;
    }
    fs::path root_;
    HANDLE folder_ = INVALID_HANDLE_VALUE;
    OVERLAPPED ov_{};
    std::vector<uint8_t> buffer_;
};

TEST_F(FolderChanges, NamesAppearGoAndMoveAsWindowsReportsThem) {
    ASSERT_TRUE(start());
    const fs::path tree = root_ / "tree";
    std::ofstream(tree / "sub" / "a.pdf");
    fs::rename(tree / "sub" / "a.pdf", tree / "sub" / "b.pdf");
    // A move out of the tree has no new name to report, so it counts as a removal; the move in,
    // two lines below, counts as an addition.
    fs::rename(tree / "sub" / "b.pdf", root_ / "outside" / "b.pdf");
    std::ofstream(root_ / "outside" / "c.pdf");
    fs::rename(root_ / "outside" / "c.pdf", tree / "c.pdf");
    // "deep" appears immediately after "new", perhaps before a watch on "new" exists, and must
    // still be reported.
    fs::create_directories(tree / "new" / "deep");
    fs::remove(tree / "c.pdf");
    const auto got = collect(8);
    // The actions are 1 for added, 2 for removed, 4 for the old name and 5 for the new one. The
    // file created in "outside" gives no record.
    const std::vector<std::pair<DWORD, std::u16string>> want = {
        {1, u"sub\\a.pdf"}, {4, u"sub\\a.pdf"}, {5, u"sub\\b.pdf"}, {2, u"sub\\b.pdf"},
        {1, u"c.pdf"},      {1, u"new"},       {1, u"new\\deep"}, {2, u"c.pdf"},
    };
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].action, want[i].first) << i;
        EXPECT_TRUE(got[i].name == want[i].second) << i;
    }
}

// A move's two halves can end one read of the kernel's events and begin the next. Names
// of 120 characters make each event 144 bytes, so a full read of 16 KB ends on a first
// half; a quick run of moves fills reads.
TEST_F(FolderChanges, AMoveSplitBetweenReadsIsStillARename) {
    ASSERT_TRUE(start());
    const fs::path sub = root_ / "tree" / "sub";
    const std::string a(120, 'a'), b(120, 'b');
    std::ofstream(sub / a);
    constexpr int moves = 3000;
    // Even rounds rename a to b and odd ones b to a, so the one file goes back and forth.
    for (int i = 0; i < moves; ++i) fs::rename(sub / (i % 2 ? b : a), sub / (i % 2 ? a : b));
    // One record for the creation and two for each move make 6001. Each name is 124 characters
    // with its folder, so a record takes 260 bytes, a buffer holds 252, and the reads stay far
    // below collect's limit.
    const auto got = collect(1 + 2 * moves);
    ASSERT_EQ(got.size(), size_t(1 + 2 * moves));
    size_t renames = 0;
    // Index 0 is the creation, so the pairs start at 1; a half reported as a plain removal or
    // addition would lower the count.
    for (size_t i = 1; i < got.size(); i += 2)
        renames += got[i].action == FILE_ACTION_RENAMED_OLD_NAME && got[i + 1].action == FILE_ACTION_RENAMED_NEW_NAME;
    EXPECT_EQ(renames, size_t(moves));
}

TEST_F(FolderChanges, CancelFullBufferAndAFolderThatWent) {
    ASSERT_TRUE(start());
    EXPECT_FALSE(start());  // one read at a time
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    DWORD bytes = 7;
    EXPECT_FALSE(GetOverlappedResult(folder_, &ov_, &bytes, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));
    // Cancelling completes the read at once: the event is set without a wait, and the result is an
    // error instead of a byte count.
    ASSERT_TRUE(CancelIo(folder_));
    EXPECT_EQ(WaitForSingleObject(ov_.hEvent, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(GetOverlappedResult(folder_, &ov_, &bytes, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));

    // A record larger than the whole buffer is reported as lost changes: 0 bytes.
    ASSERT_TRUE(start(32));
    std::ofstream(root_ / "tree" / "a-name-longer-than-the-buffer.pdf");
    ASSERT_EQ(WaitForSingleObject(ov_.hEvent, 5000), WAIT_OBJECT_0);
    EXPECT_TRUE(GetOverlappedResult(folder_, &ov_, &bytes, 0));
    EXPECT_EQ(bytes, 0u);

    // No read is pending during the removal, yet the next one still succeeds and delivers what
    // happened in between: "sub" and the long-named file going.
    fs::remove_all(root_ / "tree");
    ASSERT_TRUE(start());
    const auto went = collect(2);  // the removals inside it
    EXPECT_EQ(went.size(), 2u);
    // The folder's own end may come after its removals: a read pending then fails.
    if (start()) {
        ASSERT_EQ(WaitForSingleObject(ov_.hEvent, 5000), WAIT_OBJECT_0);
        EXPECT_FALSE(GetOverlappedResult(folder_, &ov_, &bytes, 0));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    }
    // Once the end of the folder has been reported, a new read is refused straight away.
    EXPECT_FALSE(start());
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
}

TEST_F(FolderChanges, ClosingTheFolderEndsItsPendingRead) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(CloseHandle(folder_));
    // The zero timeout shows that closing itself ended the read, so a thread waiting on the event
    // would not hang.
    EXPECT_EQ(WaitForSingleObject(ov_.hEvent, 0), WAIT_OBJECT_0);
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(folder_, &ov_, &bytes, 0));  // the handle is gone
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    // Keeps TearDown from closing the handle a second time.
    folder_ = INVALID_HANDLE_VALUE;
}

TEST(PlatformFolders, OpeningNeedsAnExistingFolder) {
    const fs::path dir = testsupport::work_dir() / "dirwatch";
    fs::create_directories(dir);
    std::ofstream(dir / "plain");
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED;
    auto open = [&](const std::string& p, DWORD f) {
        std::u16string w;
        for (char c : p) w += c == '/' ? u'\\' : char16_t(c);
        return CreateFileW(w.c_str(), FILE_LIST_DIRECTORY, 0, nullptr, OPEN_EXISTING, f, nullptr);
    };
    EXPECT_EQ(open((dir / "none").string(), flags), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    // A plain file is told apart from a missing path by its own error.
    EXPECT_EQ(open((dir / "plain").string(), flags), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DIRECTORY));
    // Without the overlapped flag the folder is not opened, even though it exists.
    EXPECT_EQ(open(dir.string(), FILE_FLAG_BACKUP_SEMANTICS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
    HANDLE event = CreateEventW(nullptr, 1, 0, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = event;
    uint8_t buffer[64];
    // The event is a live handle but not a folder, and it is refused with the same error as a
    // closed one.
    EXPECT_FALSE(ReadDirectoryChangesW(event, buffer, sizeof buffer, 1, 3, nullptr, &ov, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    CloseHandle(event);
}

}  // namespace
