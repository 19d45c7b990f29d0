/*
 * Drives the QEngIO stream records by calling their read, write, seek and flush pointers directly,
 * and through the QEngIO helper functions that loop over them. Streams are held in a unique_ptr
 * whose deleter calls the record's own close, so a test that needs the underlying file closed must
 * end the stream first. Files, pipes, named files, caller memory and the multiplexer each get
 * their own tests, which pin down where 0, -1 and short counts are returned. Failed allocations
 * are forced with fail_allocation(n), which makes the nth following allocation fail until
 * fail_allocation(0) turns it off.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/memory.h"
#include "qeng_io.h"
#include "testsupport.h"

namespace fs = std::filesystem;
using imgforge::memory_testing::fail_allocation;

namespace {

struct Closer {
    // A record is released through its own close pointer, not with delete. A maker that refuses
    // its arguments returns null, which leaves the Stream empty.
    void operator()(QEngIO* io) const {
        if (io != nullptr) io->close(io);
    }
};
using Stream = std::unique_ptr<QEngIO, Closer>;

// Joins reads of up to step bytes until one returns 0 or less, so an error ends the text just as
// the end does. The guard limits the calls to 100000: a back end that never reports its end then
// fails the comparison instead of hanging the test.
std::string read_all(QEngIO* io, int step) {
    std::string out;
    std::vector<char> buf(static_cast<std::size_t>(step));
    for (int guard = 0; guard < 100000; ++guard) {
        const int n = io->read(io, buf.data(), step);
        if (n <= 0) break;
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
    return out;
}

// The iterator's own descriptor on the directory is counted too. Only the difference between two
// counts means anything, not the number itself.
int open_fd_count() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// Hands out its text one byte per call, as a slow pipe would.
struct Trickle {
    // Must stay the first member: trickle_read gets the address of io and casts it back to the
    // whole Trickle.
    QEngIO io;
    const char* text;
    std::size_t pos;
};
int trickle_read(QEngIO* io, void* buf, int count) {
    auto* t = reinterpret_cast<Trickle*>(io);
    // At the terminator pos does not move, so further calls keep returning 0.
    if (count < 1 || t->text[t->pos] == '\0') return 0;
    *static_cast<char*>(buf) = t->text[t->pos++];
    return 1;
}

}  // namespace

// A regular file through each file back end: writes, seeks, a short read at the end, and
// the end itself.
TEST(FileStreams, ReadWriteSeekOnRegularFiles) {
    testsupport::TempDir dir;
    const std::string path = (dir / "f.bin").string();
    struct Maker {
        const char* what;
        std::function<Stream(int fd, FILE* fp)> make;
    };
    // Each maker uses one of its two arguments. Both name the same open file, so a single loop
    // body can serve all three back ends.
    const Maker makers[] = {
        {"descriptor", [](int fd, FILE*) { return Stream(QEngIO_FD(fd)); }},
        {"C file", [](int, FILE* fp) { return Stream(QEngIO_FP(fp)); }},
        {"handle", [](int fd, FILE*) { return Stream(QEngIO_HANDLE(fd)); }},
    };
    for (const auto& m : makers) {
        SCOPED_TRACE(m.what);
        // The back ends share one path; "w+b" truncates it, so each starts from an empty file that
        // can be both written and read.
        FILE* fp = std::fopen(path.c_str(), "w+b");
        ASSERT_NE(fp, nullptr);
        Stream io = m.make(fileno(fp), fp);
        ASSERT_NE(io, nullptr);
        EXPECT_EQ(QEngIOWriteBytes(io.get(), "0123456789", 10), 10);
        // C requires a flush or a reposition between writing and reading the same FILE, and the
        // seeks below measure from the ten bytes written here.
        io->flush(io.get());
        EXPECT_EQ(io->seek(io.get(), 2, QENG_SEEK_SET), 2);
        // 2 + 3 = 5, which leaves five of the ten bytes for the read of 8 below.
        EXPECT_EQ(io->seek(io.get(), 3, QENG_SEEK_CUR), 5);
        char buf[16] = {};
        EXPECT_EQ(QEngIOReadBytes(io.get(), buf, 8), 5);  // short read at the end
        EXPECT_STREQ(buf, "56789");
        EXPECT_EQ(io->read(io.get(), buf, 4), 0);
        // Measured from the end: 10 - 4 = 6.
        EXPECT_EQ(io->seek(io.get(), -4, QENG_SEEK_END), 6);
        EXPECT_EQ(io->seek(io.get(), 0, 7), -1);  // no such origin
        // The stream has to go before the file it wraps. Were its close to close the descriptor,
        // the fclose below would fail.
        io.reset();
        EXPECT_EQ(std::fclose(fp), 0);  // the stream left the file open
    }
}

// Pipes cannot seek; read errors are negative for descriptors and C files and look like
// the end for handles.
TEST(FileStreams, PipesAndBadDescriptors) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    {
        // Two streams share the read end. The block destroys them, and the writer, before the
        // descriptors are closed underneath.
        Stream fd(QEngIO_FD(p[0])), handle(QEngIO_HANDLE(p[0]));
        EXPECT_EQ(fd->seek(fd.get(), 0, QENG_SEEK_SET), -1);
        EXPECT_EQ(handle->seek(handle.get(), 0, QENG_SEEK_END), -1);
        Stream w(QEngIO_FD(p[1]));
        // Three bytes are now waiting, so the handle's read of 8 returns 3 at once instead of
        // blocking.
        EXPECT_EQ(QEngIOWriteString(w.get(), "xyz"), 3);
        char buf[8] = {};
        EXPECT_EQ(handle->read(handle.get(), buf, 8), 3);
    }
    close(p[0]);
    close(p[1]);
    // p[0] is closed now: every back end sees an invalid descriptor.
    char c;
    // Creation succeeds for a closed descriptor, because the number is not negative; the failure
    // appears only in the calls. These checks come before the fopen below, since a newly opened
    // file takes the lowest free number and could make p[0] valid again.
    Stream fd(QEngIO_FD(p[0])), handle(QEngIO_HANDLE(p[0]));
    EXPECT_LT(fd->read(fd.get(), &c, 1), 0);
    EXPECT_LT(fd->write(fd.get(), "a", 1), 0);
    EXPECT_EQ(handle->read(handle.get(), &c, 1), 0);
    EXPECT_EQ(handle->write(handle.get(), "a", 1), 0);
    // A size of 0 returns 0 even on a bad descriptor, while size 4 below reaches the descriptor
    // and reports -1.
    EXPECT_EQ(QEngIOReadString(fd.get(), &c, 0), 0);
    char line[8];
    EXPECT_EQ(QEngIOReadString(fd.get(), line, 4), -1);
    EXPECT_EQ(QEngIO_FD(-1), nullptr);
    EXPECT_EQ(QEngIO_HANDLE(-1), nullptr);
    EXPECT_EQ(QEngIO_FP(nullptr), nullptr);

    // A C file opened for writing only fails to read: -1, not the end.
    testsupport::TempDir dir;
    FILE* fp = std::fopen((dir / "w").c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    Stream s(QEngIO_FP(fp));
    EXPECT_EQ(s->read(s.get(), &c, 1), -1);
    s.reset();
    std::fclose(fp);
}

TEST(NamedFiles, ModesCreateTruncateAndAppend) {
    testsupport::TempDir dir;
    const std::string path = (dir / "n.txt").string();
    // The modes build on one another: "rb" must not create the file, "a+b" creates it and leaves
    // six bytes, "rb" reads those, and "wb" cuts them to three.
    EXPECT_EQ(QEngIO_FileName(path.c_str(), "rb"), nullptr);  // missing
    EXPECT_FALSE(fs::exists(path));
    {
        Stream a(QEngIO_FileName(path.c_str(), "a+b"));  // made when missing
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(QEngIOWriteString(a.get(), "one"), 3);
        EXPECT_EQ(a->seek(a.get(), 0, QENG_SEEK_SET), 0);
        EXPECT_EQ(QEngIOWriteString(a.get(), "two"), 3);  // still to the end
        EXPECT_EQ(a->seek(a.get(), 0, QENG_SEEK_SET), 0);
        // Six bytes in steps of 4 arrive as "onet" and "wo".
        EXPECT_EQ(read_all(a.get(), 4), "onetwo");
    }
    {
        Stream r(QEngIO_FileName(path.c_str(), "rb"));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->write(r.get(), "x", 1), 0);  // read-only
        EXPECT_EQ(read_all(r.get(), 5), "onetwo");
    }
    {
        Stream w(QEngIO_FileName(path.c_str(), "wb"));
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(QEngIOWriteString(w.get(), "new"), 3);
    }
    // Checked after the block has closed the stream, so the bytes have reached the file.
    EXPECT_EQ(testsupport::read_file(path).size(), 3u);  // truncated, then written

    // URLs are refused whatever the case of the scheme. "\xC3(" is not valid UTF-8, as \xC3 needs
    // a continuation byte after it. "b+" starts with none of r, w or a, and since the path beside
    // it exists, the mode alone is the reason.
    const char* refused[][2] = {
        {"http://example.org/x", "rb"}, {"HTTP://x", "wb"}, {"\xC3(", "wb"},
        {path.c_str(), "b+"},           {nullptr, "rb"},     {path.c_str(), nullptr},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r[0] ? r[0] : "(null)");
        EXPECT_EQ(QEngIO_FileName(r[0], r[1]), nullptr);
    }
}

// A program the engine starts must not inherit the engine's files: the child lists its
// open descriptors and the file is not among them.
TEST(NamedFiles, NotInheritedByChildProcesses) {
    testsupport::TempDir dir;
    const std::string path = (dir / "secret.bin").string();
    // Must stay open while the child runs, or the missing name would prove nothing.
    Stream w(QEngIO_FileName(path.c_str(), "wb"));
    ASSERT_NE(w, nullptr);
    std::string listing;
    // With -l, ls prints the target of each descriptor link, which is where the file's name would
    // appear if it were inherited.
    ASSERT_EQ(testsupport::run("ls -l /proc/self/fd/", &listing), 0);
    EXPECT_EQ(listing.find("secret.bin"), std::string::npos) << listing;
}

TEST(NamedFiles, NoMemoryClosesTheFile) {
    testsupport::TempDir dir;
    const std::string path = (dir / "m").string();
    const int before = open_fd_count();
    fail_allocation(1);
    EXPECT_EQ(QEngIO_FileName(path.c_str(), "wb"), nullptr);
    fail_allocation(0);
    // Equal counts mean that whatever the failed call opened, it also closed.
    EXPECT_EQ(open_fd_count(), before);
    char mem[4];
    int fd = 0;
    for (auto make : std::vector<std::function<QEngIO*()>>{
             [&] { return QEngIO_FD(fd); }, [&] { return QEngIO_FP(stdin); },
             [&] { return QEngIO_HANDLE(fd); }, [&] { return QEngIO_Str(mem, 4); }}) {
        fail_allocation(1);
        EXPECT_EQ(make(), nullptr);
        fail_allocation(0);
    }
    QEngIO* members[1] = {nullptr};
    for (long n : {1, 2}) {  // the member list, then the record
        fail_allocation(n);
        EXPECT_EQ(QEngIO_Multiplex(members, 1), nullptr);
        fail_allocation(0);
    }
}

TEST(TextStreams, TerminatorAndBounds) {
    char mem[10];
    // With a filler other than zero, the '\0' found at mem[4] must have come from the stream.
    std::memset(mem, '#', sizeof mem);
    Stream s(QEngIO_Str(mem, 10));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->write(s.get(), "abcd", 4), 4);
    EXPECT_EQ(mem[4], '\0');  // room was left: the memory stays a text
    EXPECT_EQ(s->write(s.get(), "efghij", 6), 6);
    EXPECT_EQ(std::string(mem, 10), "abcdefghij");  // exactly full: no terminator
    EXPECT_EQ(s->write(s.get(), "k", 1), 0);
    // Reading starts at 'a' although ten bytes were just written: the read and write positions are
    // separate.
    EXPECT_EQ(read_all(s.get(), 3), "abcdefghij");

    struct SeekCase { intptr_t offset; int origin; intptr_t expect; };
    // Valid positions in ten bytes are 0 to 9, so even the end itself is refused, and INTPTR_MAX
    // from the end must not overflow into a valid one. The last two cases fail and must leave the
    // positions at 9, where the case before them put them.
    const SeekCase seeks[] = {
        {10, QENG_SEEK_SET, -1}, {9, QENG_SEEK_SET, 9}, {-1, QENG_SEEK_SET, -1},
        {-1, QENG_SEEK_END, 9},  {0, QENG_SEEK_END, -1}, {INTPTR_MAX, QENG_SEEK_END, -1},
    };
    for (const auto& c : seeks) {
        SCOPED_TRACE(std::to_string(c.offset) + " from " + std::to_string(c.origin));
        EXPECT_EQ(s->seek(s.get(), c.offset, c.origin), c.expect);
    }
    // Both positions moved to 9.
    char ch = 0;
    EXPECT_EQ(s->read(s.get(), &ch, 1), 1);
    EXPECT_EQ(ch, 'j');
    EXPECT_EQ(s->write(s.get(), "Z", 1), 1);
    EXPECT_EQ(mem[9], 'Z');
    // The reset goes back to the start and returns the stream itself. The memory is kept, so 'a'
    // is read again.
    EXPECT_EQ(QEngIOStrReset(s.get()), s.get());
    EXPECT_EQ(s->read(s.get(), &ch, 1), 1);
    EXPECT_EQ(ch, 'a');
    // One byte was read since the reset and none written: 1 + 2 = 3, so the result is the read
    // position.
    EXPECT_EQ(s->seek(s.get(), 2, QENG_SEEK_CUR), 3);
    EXPECT_EQ(QEngIO_Str(nullptr, 4), nullptr);
    EXPECT_EQ(QEngIO_Str(mem, -1), nullptr);

    // A size of 0 is accepted where -1 is refused, but such a stream has no valid position, not
    // even 0.
    Stream empty(QEngIO_Str(mem, 0));
    EXPECT_EQ(empty->write(empty.get(), "a", 1), 0);
    EXPECT_EQ(empty->read(empty.get(), &ch, 1), 0);
    EXPECT_EQ(empty->seek(empty.get(), 0, QENG_SEEK_SET), -1);
}

TEST(Multiplexer, ReadsMembersInOrder) {
    char a[] = "ab", b[] = "", c[] = "cde";
    // The members are declared before the multiplexer, so they are destroyed after it.
    Stream m1(QEngIO_Str(a, 2)), m2(QEngIO_Str(b, 0)), m3(QEngIO_Str(c, 3));
    QEngIO* members[] = {m1.get(), m2.get(), m3.get()};
    Stream mux(QEngIO_Multiplex(members, 3));
    ASSERT_NE(mux, nullptr);
    char buf[8] = {};
    // The looping read collects 2 bytes from m1, passes over the empty m2 and takes 3 from m3.
    EXPECT_EQ(QEngIOReadBytes(mux.get(), buf, 8), 5);
    EXPECT_STREQ(buf, "abcde");
    EXPECT_EQ(mux->read(mux.get(), buf, 1), -1);  // no member left
    EXPECT_EQ(mux->seek(mux.get(), 0, QENG_SEEK_SET), -1);

    EXPECT_EQ(QEngIOMultiplexSet(mux.get(), 4), 0);
    EXPECT_EQ(QEngIOMultiplexSet(mux.get(), -1), 0);
    EXPECT_EQ(QEngIOMultiplexSet(m1.get(), 0), 0);  // not a multiplexer
    EXPECT_EQ(QEngIOMultiplexSet(mux.get(), 0), 1);
    // m1 was read to its end, so selecting it is not enough: it must be rewound too. m3 is still
    // at its end, which is why the read of 8 gets just 2.
    QEngIOStrReset(m1.get());
    EXPECT_EQ(mux->read(mux.get(), buf, 8), 2);
    EXPECT_EQ(QEngIO_Multiplex(nullptr, 2), nullptr);
    EXPECT_EQ(QEngIO_Multiplex(members, -1), nullptr);
}

// A member that takes only part of a write: the multiplexer reports what was written, so
// a looping writer offers the rest to the next member and nothing is lost.
TEST(Multiplexer, WriteReportsWhatWasWritten) {
    char a[3], b[8] = {};
    Stream m1(QEngIO_Str(a, 3)), m2(QEngIO_Str(b, 8));
    QEngIO* members[] = {m1.get(), m2.get()};
    Stream mux(QEngIO_Multiplex(members, 2));
    EXPECT_EQ(mux->write(mux.get(), "123456", 6), 3);
    // m1 is full, so the rest goes to m2 and fills 6 of its 8 bytes. That leaves room for 2 of
    // "xyz".
    EXPECT_EQ(QEngIOWriteBytes(mux.get(), "456789", 6), 6);
    EXPECT_EQ(std::string(a, 3), "123");
    EXPECT_STREQ(b, "456789");
    EXPECT_EQ(QEngIOWriteBytes(mux.get(), "xyz", 3), 2);  // b is then full
    EXPECT_EQ(mux->write(mux.get(), "x", 1), 0);           // and no member is left
    EXPECT_EQ(mux->flush(mux.get()), 1);
}

TEST(Lines, ReadStringAndGets) {
    struct LineCase {
        const char* what;
        const char* input;
        bool keep_feed;  // QEngIOGets
        int size;
        std::vector<std::string> lines;  // successive results until the end
    };
    // The size counts characters without the terminator: size 4 splits "abcdef" into "abcd" and
    // "ef". With "abc\nd" and size 3 the limit is reached before the feed, which then comes back
    // as a line of its own.
    const LineCase cases[] = {
        {"CR LF dropped", "ab\r\ncd", false, 10, {"ab", "cd"}},
        {"size limits the line", "abcdef", false, 4, {"abcd", "ef"}},
        {"empty line", "\nx", false, 10, {"", "x"}},
        {"gets keeps the feed", "ab\r\ncd", true, 10, {"ab\n", "cd"}},
        {"gets size 3", "abcdef", true, 3, {"abc", "def"}},
        {"gets size stops before feed", "abc\nd", true, 3, {"abc", "\n", "d"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Copied without its terminator, so the stream has to stop at the given size and not at a
        // zero byte.
        std::vector<char> text(c.input, c.input + std::strlen(c.input));
        Stream s(QEngIO_Str(text.data(), static_cast<intptr_t>(text.size())));
        // Room for size characters and the terminator, with one byte to spare.
        std::vector<char> buf(static_cast<std::size_t>(c.size) + 2, '#');
        for (const auto& want : c.lines) {
            if (c.keep_feed) {
                EXPECT_EQ(QEngIOGets(s.get(), buf.data(), c.size), 1);
            } else {
                // The result is the length, so an empty line gives 0 just as the end does.
                // QEngIOGets tells the two apart by returning 1 or 0.
                EXPECT_EQ(QEngIOReadString(s.get(), buf.data(), c.size),
                          static_cast<int>(want.size()));
            }
            EXPECT_EQ(std::string(buf.data()), want);
        }
        if (c.keep_feed) {
            EXPECT_EQ(QEngIOGets(s.get(), buf.data(), c.size), 0);
        } else {
            EXPECT_EQ(QEngIOReadString(s.get(), buf.data(), c.size), 0);
        }
        EXPECT_EQ(buf[0], '\0');
    }
    EXPECT_EQ(QEngIOReadString(nullptr, nullptr, 3), -1);
    EXPECT_EQ(QEngIOGets(nullptr, nullptr, 3), 0);
    EXPECT_EQ(QEngIOWriteString(nullptr, "x"), -1);
}

// A back end that moves one byte per call: the byte functions loop, and a caller's own
// record works like the engine's.
TEST(ByteFunctions, LoopOverShortCalls) {
    // Only read is set and the other pointers stay null, so QEngIOReadBytes has to manage with
    // read alone.
    Trickle t{};
    t.io.read = trickle_read;
    t.text = "hello";
    char buf[8] = {};
    EXPECT_EQ(QEngIOReadBytes(&t.io, buf, 3), 3);
    // Two bytes are left; the call that then returns 0 ends the loop before 5 is reached.
    EXPECT_EQ(QEngIOReadBytes(&t.io, buf + 3, 5), 2);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(QEngIOReadBytes(&t.io, buf, 0), 0);
    EXPECT_EQ(QEngIOReadBytes(nullptr, buf, 3), 0);
    EXPECT_EQ(QEngIOWriteBytes(nullptr, buf, 3), 0);
}
