// cmdexec and display: the command's standard input carries exactly writeint's stream; a
// command that exits at once gives a writeint failure (EPIPE) and leaves the host alive,
// with no child to reap and no descriptor left open; display's title and geometry reach a
// viewer as one argument each, whatever quotes or "$(...)" they hold; and the refusals.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../codecs/op_runner.h"
#include "testsupport.h"

namespace {

using namespace optest;
using Bytes = std::vector<unsigned char>;
namespace fs = std::filesystem;

QEngWord w(const void* p) { return reinterpret_cast<QEngWord>(p); }

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// True when this process has no child left, running or waiting to be reaped.
bool no_children() {
    int status = 0;
    return waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// Waits until the detached command has made file (it renames its output when done).
bool appears(const fs::path& file) {
    for (int k = 0; k < 1000; ++k) {
        if (fs::exists(file)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// One operation's state made by name from argv (which ends with QENG_ARGV_END).
struct Op {
    QEngState* st = nullptr;
    int init = 0;
    Op(const char* name, std::vector<QEngWord> argv) { init = QEngCallInitByName(name, argv.data(), &st); }
    ~Op() { end(); }
    void end() {
        if (st != nullptr) {
            EXPECT_EQ(QEngAbsoluteCallEnd(st), 1);
        }
        st = nullptr;
    }
    std::string message() const {
        const char* m = st != nullptr ? QEngGetErrorMsg(st) : nullptr;
        return m != nullptr ? m : "";
    }
    // Hands the lines to the process point in chunks of step lines; the first result
    // other than 1.
    int feed(const Bytes& image, std::size_t line_bytes, std::size_t step) {
        const std::size_t lines = image.size() / line_bytes;
        for (std::size_t at = 0; at < lines; at += step) {
            const std::size_t n = std::min(step, lines - at);
            Bytes chunk(image.begin() + long(at * line_bytes), image.begin() + long((at + n) * line_bytes));
            QEngChunk& in = *st->inChunks[0];
            in = QEngChunk{};
            in.data = chunk.data();
            in.bytes = int(chunk.size());
            in.lines = int(n);
            in.flags = at + n >= lines ? QENG_CHUNK_LAST : 0;
            const int r = QEngCallProcess(st);
            in = QEngChunk{};
            if (r != 1) return r;
        }
        return 1;
    }
};

Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 131 + i / 977);
    return b;
}

class CmdExec : public EngineTest {};

TEST_F(CmdExec, CommandReadsWriteintsExactStream) {
    testsupport::TempDir dir;
    QEngGenericHeader h = raster(8, 3, 70, 41, QENG_INTERLEAVE_PIXEL);
    const Bytes image = pattern(std::size_t(h.bytesPerLine[0]) * 41);
    QEngHeaderStruct* list[2] = {hs(h), nullptr};
    const std::string direct = (dir / "direct.int").string();
    {
        Op writer("writeint", {w("input:h"), w(list), 0, w("filename:s"), w(direct.c_str()), 0, QENG_ARGV_END});
        ASSERT_EQ(writer.init, 1) << writer.message();
        ASSERT_EQ(writer.feed(image, h.bytesPerLine[0], 9), 1) << writer.message();
    }
    const std::size_t fds_before = open_descriptors();
    const std::string command =
        "cat > " + quoted(dir / "piped.part") + " && mv " + quoted(dir / "piped.part") + " " + quoted(dir / "piped.int");
    {
        Op exec("cmdexec", {w("command:s"), w(command.c_str()), 0, w("stdin:"), 0, w("input:h"), w(list), 0, QENG_ARGV_END});
        ASSERT_EQ(exec.init, 1) << exec.message();
        EXPECT_TRUE(no_children()) << "the command must not be left to reap";
        ASSERT_EQ(exec.feed(image, h.bytesPerLine[0], 9), 1) << exec.message();
    }
    EXPECT_EQ(open_descriptors(), fds_before);
    ASSERT_TRUE(appears(dir / "piped.int"));
    const Bytes want = testsupport::read_file(direct), got = testsupport::read_file(dir / "piped.int");
    EXPECT_GT(want.size(), image.size());
    EXPECT_TRUE(got == want) << "piped " << got.size() << " bytes, writeint wrote " << want.size();
}

// The command exits before reading: once the pipe's buffer is full, writes fail with EPIPE.
// A command that is gone before the header is written fails the start the same way.
TEST_F(CmdExec, CommandThatExitsAtOnceFailsTheWrite) {
    QEngGenericHeader h = raster(8, 1, 1000, 1000);
    const Bytes image = pattern(1000 * 1000);  // far more than a pipe holds
    QEngHeaderStruct* list[2] = {hs(h), nullptr};
    const std::size_t fds_before = open_descriptors();
    {
        Op exec("cmdexec", {w("command:s"), w("exit 0"), 0, w("stdin:"), 0, w("input:h"), w(list), 0, QENG_ARGV_END});
        if (exec.init == 1) {
            EXPECT_NE(exec.feed(image, 1000, 50), 1);
            EXPECT_EQ(exec.message(),
                      "QE-05: QEngWriteInt: Error writing the output stream, QE-09: The command closed its input (broken pipe).");
        } else {
            EXPECT_EQ(exec.message(),
                      "QE-08: QEngWriteInt: Can't write header., QE-09: The command closed its input (broken pipe).");
        }
        EXPECT_TRUE(no_children());
    }
    EXPECT_EQ(open_descriptors(), fds_before);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "no SIGPIPE may be left for the host";
}

TEST_F(CmdExec, WithoutStdinTheCommandJustRuns) {
    testsupport::TempDir dir;
    const std::string command = "echo ran > " + quoted(dir / "f.part") + " && mv " + quoted(dir / "f.part") + " " +
                                quoted(dir / "f");
    Op exec("cmdexec", {w("command:s"), w(command.c_str()), 0, QENG_ARGV_END});
    ASSERT_EQ(exec.init, 1) << exec.message();
    EXPECT_EQ(QEngCallProcess(exec.st), 1);
    exec.end();
    ASSERT_TRUE(appears(dir / "f"));
    EXPECT_TRUE(no_children());
}

TEST_F(CmdExec, Refusals) {
    QEngGenericHeader h = raster(8, 1, 10, 10);
    QEngHeaderStruct* one[2] = {hs(h), nullptr};
    QEngHeaderStruct* two[3] = {hs(h), hs(h), nullptr};
    struct RefusalCase {
        const char* what;
        std::vector<QEngWord> argv;
        const char* message;
    };
    const RefusalCase cases[] = {
        {"a header without stdin", {w("command:s"), w("true"), 0, w("input:h"), w(one), 0, QENG_ARGV_END},
         "QE-120: Stdin not given, requires no input headers."},
        {"two headers with stdin", {w("command:s"), w("true"), 0, w("stdin:"), 0, w("input:h"), w(two), 0, QENG_ARGV_END},
         "QE-120: Stdin given, requires only one input header."},
        {"stdin without a header", {w("command:s"), w("true"), 0, w("stdin:"), 0, QENG_ARGV_END},
         "QE-120: Stdin given, requires only one input header."},
        {"no command", {QENG_ARGV_END}, "QE-02: No command given."},
        {"stdout", {w("command:s"), w("true"), 0, w("stdout:"), 0, QENG_ARGV_END},
         "QE-02: Stdout given, currently not supported."},
    };
    const std::size_t fds_before = open_descriptors();
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.what);
        Op exec("cmdexec", c.argv);
        EXPECT_EQ(exec.init, -1);
        EXPECT_EQ(exec.message(), c.message);
    }
    EXPECT_EQ(open_descriptors(), fds_before);
    EXPECT_TRUE(no_children());
}

// A folder of stub viewers, first on PATH while the fixture lives. Each stub writes its
// arguments one a line, reads its input to the end and renames the list when done.
class Display : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        const char* p = std::getenv("PATH");
        saved_path_ = p != nullptr ? p : "";
        setenv("PATH", (bin_.path().string() + ":" + saved_path_).c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", saved_path_.c_str(), 1);
        EngineTest::TearDown();
    }
    void stub(const char* name) {
        const fs::path file = bin_ / name;
        std::ofstream s(file);
        s << "#!/bin/sh\nout=" << quoted(bin_ / "args") << "\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.part\"\n"
          << "wc -c | tr -d ' ' >> \"$out.part\"\nmv \"$out.part\" \"$out\"\n";
        s.close();
        fs::permissions(file, fs::perms::owner_all);
    }
    // The stub's argument lines and the byte count it read, once it is done.
    std::vector<std::string> seen() {
        std::vector<std::string> lines;
        if (!appears(bin_ / "args")) return lines;
        std::ifstream in(bin_ / "args");
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    testsupport::TempDir bin_;
    std::string saved_path_;
};

TEST_F(Display, TitleAndGeometryReachTheViewerAsOneArgumentEach) {
    stub("zezivedor");
    const std::string title = std::string("it's \"my\" page $(touch ") + (bin_ / "pwned").string() + ") `id` ; echo x";
    const char* geometry = "100x80+0+0 -evil";
    QEngGenericHeader h = raster(8, 1, 64, 20);
    const Bytes image = pattern(64 * 20);
    QEngHeaderStruct* list[2] = {hs(h), nullptr};
    Op viewer("display", {w("title:s"), w(title.c_str()), 0, w("geometry:s"), w(geometry), 0, w("input:h"), w(list), 0,
                          QENG_ARGV_END});
    ASSERT_EQ(viewer.init, 1) << viewer.message();
    ASSERT_NE(viewer.st, nullptr);
    EXPECT_STREQ(viewer.st->name, "cmdexec") << "the caller holds cmdexec's state";
    ASSERT_EQ(viewer.feed(image, 64, 7), 1) << viewer.message();
    viewer.end();
    const std::vector<std::string> args = seen();
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(args[0], "-title");
    EXPECT_EQ(args[1], title);
    EXPECT_EQ(args[2], "-geometry");
    EXPECT_EQ(args[3], geometry);
    EXPECT_GT(std::stoul(args[4]), image.size()) << "the viewer reads header and image";
    EXPECT_FALSE(fs::exists(bin_ / "pwned"));
}

TEST_F(Display, ViewerChoice) {
    struct ViewerCase {
        const char* what;
        const char* stub;  // the only stub on PATH
        bool advanced;
        std::vector<std::string> want;  // its arguments
    };
    const ViewerCase cases[] = {
        {"found viewer", "zezivedor", false, {"-title", "T"}},
        {"advanced viewer", "vizidu", true, {"-buffer", "-title", "T"}},
        // Not found along PATH: the bare fallback name, which the shell finds or not.
        {"fallback name", "diruro", false, {"-title", "T"}},
        {"advanced fallback name", "daz", true, {"-buffer", "-title", "T"}},
    };
    QEngGenericHeader h = raster(8, 1, 8, 2);
    const Bytes image = pattern(16);
    QEngHeaderStruct* list[2] = {hs(h), nullptr};
    for (const ViewerCase& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* s : {"zezivedor", "vizidu", "diruro", "daz", "args"}) fs::remove(bin_ / s);
        stub(c.stub);
        std::vector<QEngWord> argv = {w("title:s"), w("T"), 0, w("input:h"), w(list), 0};
        if (c.advanced) argv.insert(argv.end(), {w("advanced:"), 0});
        argv.push_back(QENG_ARGV_END);
        Op viewer("display", argv);
        ASSERT_EQ(viewer.init, 1) << viewer.message();
        ASSERT_EQ(viewer.feed(image, 8, 2), 1) << viewer.message();
        viewer.end();
        std::vector<std::string> args = seen();
        ASSERT_FALSE(args.empty());
        args.pop_back();  // the byte count
        EXPECT_EQ(args, c.want);
    }
}

TEST_F(Display, CmdexecRefusalComesBackInItsState) {
    QEngGenericHeader h = raster(8, 1, 8, 2);
    QEngHeaderStruct* two[3] = {hs(h), hs(h), nullptr};
    Op viewer("display", {w("command:s"), w("true"), 0, w("input:h"), w(two), 0, QENG_ARGV_END});
    EXPECT_EQ(viewer.init, -1);
    ASSERT_NE(viewer.st, nullptr);
    EXPECT_STREQ(viewer.st->name, "cmdexec");
    EXPECT_EQ(viewer.message(), "QE-120: Stdin given, requires only one input header.");
}

}  // namespace
