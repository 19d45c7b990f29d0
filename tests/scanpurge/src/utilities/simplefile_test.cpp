// SimpleFile: whole reads with and without byte-order marks, the 065 failures, and a
// write cut short by the file size limit in a child process leaving the old file whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "orvelexception.h"
#include "simplefile.h"
#include "scanpurge_test_text.h"

using scanpurge_test::u8;
namespace fs = std::filesystem;

namespace {

// SimpleFile is given its paths with backslashes, so the native path is converted first.
CYString path_of(const fs::path& p) { return CYString(testsupport::backslash_path(p).c_str()); }

// Keeps the first seven characters, the group and the code, as in "065:001". A body that does not
// throw gives "none", which fails the comparison with a readable result. Exceptions outside
// OrvelException pass through to gtest.
std::string identifier_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const OrvelException& e) {
        return u8(e.GetExceptionIdentifierForUserDisplay()).substr(0, 7);
    }
    return "none";
}

TEST(SimpleFileRead, ByteOrderMarks) {
    struct Row { ByteBuffer data; ByteBuffer without_mark; };
    // FF FE begins both the UTF-16 and the UTF-32 little-endian mark, so the longer one has to be
    // tried first: otherwise the fourth row would keep 00 00 before its 41. A mark counts only at
    // the start and only when complete.
    const Row rows[] = {
        {{0xFF, 0xFE, 0x41, 0x00}, {0x41, 0x00}},
        {{0xFE, 0xFF, 0x00, 0x41}, {0x00, 0x41}},
        {{0xEF, 0xBB, 0xBF, 0x61}, {0x61}},
        {{0xFF, 0xFE, 0x00, 0x00, 0x41, 0x00, 0x00, 0x00}, {0x41, 0x00, 0x00, 0x00}},
        {{0x00, 0x00, 0xFE, 0xFF, 0x00}, {0x00}},
        {{0xEF, 0xBB}, {0xEF, 0xBB}},  // shorter than its mark
        {{0x61, 0xFF, 0xFE}, {0x61, 0xFF, 0xFE}},
        {{}, {}},
    };
    testsupport::TempDir dir;
    const CYString file = path_of(dir / "bom.txt");
    for (const Row& r : rows) {
        // The rows share one file, so each write must also cut off what a longer row left behind.
        SimpleFile(file, SimpleFile::AsStored).WriteTheFile(r.data);
        // Both buffers start with a byte so that the empty row shows the read replacing the
        // content and not adding to it.
        ByteBuffer as_stored{9}, without{9};
        SimpleFile(file, SimpleFile::AsStored).ReadTheFile(as_stored);
        SimpleFile(file, SimpleFile::WithoutByteOrderMark).ReadTheFile(without);
        EXPECT_EQ(as_stored, r.data);
        EXPECT_EQ(without, r.without_mark);
        // Read outside SimpleFile, this shows that the bytes were written unchanged and that
        // dropping the mark does not alter the file.
        EXPECT_EQ(testsupport::read_file(dir / "bom.txt"), std::vector<unsigned char>(r.data.begin(), r.data.end()));
    }
}

TEST(SimpleFileErrors, CodesAndExistence) {
    testsupport::TempDir dir;
    ByteBuffer out;
    EXPECT_EQ(identifier_of([&] { SimpleFile(path_of(dir / "missing"), SimpleFile::AsStored).ReadTheFile(out); }),
              "065:001");
    // A folder gives the same code as a missing file.
    EXPECT_EQ(identifier_of([&] { SimpleFile(path_of(dir.path()), SimpleFile::AsStored).ReadTheFile(out); }),
              "065:001");
    // Failing to open for writing has its own code, 002, and the missing folder is not created on
    // the way.
    EXPECT_EQ(identifier_of([&] {
                  SimpleFile(path_of(dir / "no-folder" / "f"), SimpleFile::AsStored).WriteTheFile(ByteBuffer{1});
              }),
              "065:002");
    EXPECT_FALSE(fs::exists(dir / "no-folder"));
    // A pipe is refused at once rather than waited on for a writer.
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(identifier_of([&] { SimpleFile(path_of(dir / "pipe"), SimpleFile::AsStored).ReadTheFile(out); }),
              "065:001");
    EXPECT_FALSE(SimpleFile::DoesFileExist(path_of(dir / "pipe")));
    try {
        SimpleFile(path_of(dir / "missing"), SimpleFile::AsStored).ReadTheFile(out);
    } catch (const ExceptionCreateFileForReading& e) {
        EXPECT_EQ(u8(e.GetExceptionLocationFunctionName()), "SimpleFile::ReadTheFile");
        EXPECT_TRUE(e.GetExceptionMesage().IsEmpty());
    }
    testsupport::write_file(dir / "here", {1, 2});
    EXPECT_TRUE(SimpleFile::DoesFileExist(path_of(dir / "here")));
    EXPECT_TRUE(SimpleFile(path_of(dir / "here"), SimpleFile::WithoutByteOrderMark).FileExists());
    EXPECT_FALSE(SimpleFile::DoesFileExist(path_of(dir / "missing")));
    // A folder exists but is not a file, so the answer is false, as it is for the pipe.
    EXPECT_FALSE(SimpleFile::DoesFileExist(path_of(dir.path())));
    EXPECT_EQ(u8(SimpleFile(path_of(dir / "here"), SimpleFile::AsStored).GetFullFileName()),
              u8(path_of(dir / "here")));
}

TEST(SimpleFileWrite, SizeLimitLeavesTheOldFile) {
    testsupport::TempDir dir;
    const std::vector<unsigned char> old_bytes = {'o', 'l', 'd', '\n'};
    testsupport::write_file(dir / "target", old_bytes);
    const CYString target = path_of(dir / "target");
    // The limit applies to the whole process, and a lowered hard limit cannot be raised again
    // without privilege, so it is set in a child and the other tests keep theirs.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The limit cuts the write at 4 KiB; the signal it raises would end the child.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        int code = 1;
        try {
            // 64 KiB against a limit of 4 KiB: the file can be opened and begun, so the failure
            // comes in the middle of the write, with a code other than that for opening.
            SimpleFile(target, SimpleFile::AsStored).WriteTheFile(ByteBuffer(64 * 1024, 'n'));
            code = 2;
        } catch (const ExceptionWriteFile& e) {
            // rfind with position 0 matches at the start alone, so this tests for a prefix.
            code = u8(e.GetExceptionIdentifierForUserDisplay()).rfind("065:004:", 0) == 0 ? 0 : 3;
        } catch (...) {
            code = 4;
        }
        // _exit skips destructors and exit handlers. A normal return would let the child's copy of
        // dir delete the folder that the parent still has to inspect, and would carry on with
        // gtest in two processes.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code to read, so this has to hold before WEXITSTATUS
    // is used.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no exit code, 2: no throw, 3: another code, 4: another exception";
    // The old bytes survive only if the new data does not go straight into the target.
    EXPECT_EQ(testsupport::read_file(dir / "target"), old_bytes);
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) entries += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(entries, 1u);  // no partial or temporary file left
}

}  // namespace
