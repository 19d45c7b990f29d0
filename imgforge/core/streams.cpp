// Byte streams: the QEngIO back ends over descriptors, C files, platform handles and named
// files, text memory and sets of streams, and the byte, line and text functions over any
// stream. Exports QEngIOReadBytes, QEngIOWriteBytes, QEngIOReadString, QEngIOWriteString,
// QEngIOGets, QEngIO_FD, QEngIO_FP, QEngIO_Multiplex, QEngIOMultiplexSet, QEngIO_Str,
// QEngIOStrReset, QEngIO_HANDLE and QEngIO_FileName.
//
// Each back end is a standard-layout record whose first member is the public QEngIO, so
// a method turns the QEngIO pointer it gets back into its own record. A platform handle
// is a descriptor here; what differs from a descriptor stream is the handle's contract:
// read errors look like the end, an append flag, and optional ownership.
#include "core/streams.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/checked.h"
#include "core/memory.h"
#include "qeng_messages.h"

namespace imgforge {

// Puts descriptors, C files, text memory and lists of other streams behind one table of close,
// read, write, flush and seek pointers. A QEngIO_ constructor allocates a back-end record, fills
// its table through make_stream and returns the address of the QEngIO inside it; the exported byte
// and line functions then move data through that table alone, and the record lives until its close
// method runs. Results are not uniform: a failed descriptor read gives -1, a failed handle read
// gives 0, and a multiplexer with nothing left to read gives -1. The UTF-8 check here screens file
// names before they are opened.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // C0 and C1 are left out because they could only begin overlong forms of ASCII, so the
            // test after the loop needs no case for two-byte sequences.
            extra = 1;
            cp = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07u;
        } else {
            return false;
        }
        // i is below the size here, so the subtraction cannot wrap. With 5 bytes, a lead byte at
        // index 3 and extra 2, one byte is left and the text is refused.
        if (text.size() - i - 1 < extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        // Overlong forms, surrogates and values past U+10FFFF have no UTF-16 form.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

namespace {

// Decides whether a stream counts as seekable. Pipes, terminals and sockets give false, and so
// does a descriptor that fstat rejects.
bool regular_file(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// An unknown origin maps to -1, which the callers test for before they reach lseek or fseeko.
int seek_whence(int origin) {
    switch (origin) {
        case QENG_SEEK_SET: return SEEK_SET;
        case QENG_SEEK_CUR: return SEEK_CUR;
        case QENG_SEEK_END: return SEEK_END;
        default: return -1;
    }
}

// Repeats only when a signal interrupted the call before any byte moved. A short read is returned
// as it is, and any other error leaves its errno for the caller.
ssize_t read_retrying(int fd, void* buffer, int count) {
    ssize_t r;
    do {
        r = ::read(fd, buffer, static_cast<std::size_t>(count));
    } while (r < 0 && errno == EINTR);
    return r;
}

// May write less than count; looping over the rest is left to QEngIOWriteBytes.
ssize_t write_retrying(int fd, const void* bytes, int count) {
    ssize_t r;
    do {
        r = ::write(fd, bytes, static_cast<std::size_t>(count));
    } while (r < 0 && errno == EINTR);
    return r;
}

int no_flush(QEngIO*) { return 1; }

// Makes a back-end record of type T with its methods and back end set.
template <class T>
engine_ptr<T> make_stream(int (*close)(QEngIO*), int (*read)(QEngIO*, void*, int),
                          int (*write)(QEngIO*, const void*, int), int (*flush)(QEngIO*),
                          intptr_t (*seek)(QEngIO*, intptr_t, int), void* back_end) {
    auto s = engine_calloc<T>();
    // Tells its caller's caller that memory ran out, not the open.
    if (!s) {
        errno = ENOMEM;
        return s;
    }
    // Fields not set here or by the constructor, such as the multiplexer's current member, the
    // text positions and the append flag, rely on the record starting zeroed.
    s->io.close = close;
    s->io.read = read;
    s->io.write = write;
    s->io.flush = flush;
    s->io.seek = seek;
    s->io.backEnd = back_end;
    return s;
}

// Valid only for a T whose first member is the QEngIO and for an io that was made as a T. The
// methods get this from the table they sit in; exported functions that need a certain record
// compare the read pointer first.
template <class T>
T& rec(QEngIO* io) {
    return *reinterpret_cast<T*>(io);
}

// Frees the record alone: the descriptor, FILE or text memory behind it still belongs to the
// caller. io can be freed directly because it is the start of the allocation.
int free_record(QEngIO* io) {
    qeng_internal_free(io);
    return 1;
}

// --- descriptor ---------------------------------------------------------------------

struct FdStream {
    QEngIO io;
    int fd;
    bool seekable;
};

int fd_read(QEngIO* io, void* buffer, int count) {
    if (count < 0 || (buffer == nullptr && count > 0)) return -1;
    if (count == 0) return 0;
    // The result is at most count, so it fits an int.
    return static_cast<int>(read_retrying(rec<FdStream>(io).fd, buffer, count));
}

int fd_write(QEngIO* io, const void* bytes, int count) {
    if (count < 0 || (bytes == nullptr && count > 0)) return -1;
    if (count == 0) return 0;
    return static_cast<int>(write_retrying(rec<FdStream>(io).fd, bytes, count));
}

intptr_t fd_seek(QEngIO* io, intptr_t offset, int origin) {
    const auto& s = rec<FdStream>(io);
    const int whence = seek_whence(origin);
    // A descriptor that is not a regular file is refused here without trying lseek.
    if (!s.seekable || whence < 0) return -1;
    const off_t r = lseek(s.fd, static_cast<off_t>(offset), whence);
    return r < 0 ? -1 : static_cast<intptr_t>(r);
}

// --- C file -------------------------------------------------------------------------

struct FpStream {
    QEngIO io;
    FILE* file;
    bool seekable;
};

int fp_read(QEngIO* io, void* buffer, int count) {
    if (count < 0 || (buffer == nullptr && count > 0)) return -1;
    if (count == 0) return 0;
    FILE* f = rec<FpStream>(io).file;
    const std::size_t n = std::fread(buffer, 1, static_cast<std::size_t>(count), f);
    // Bytes that arrived before an error are returned first. The stream's error flag stays set, so
    // a later call that moves nothing reports -1 instead of an end.
    if (n == 0) return std::ferror(f) ? -1 : 0;
    return static_cast<int>(n);
}

int fp_write(QEngIO* io, const void* bytes, int count) {
    if (count < 0 || (bytes == nullptr && count > 0)) return -1;
    if (count == 0) return 0;
    FILE* f = rec<FpStream>(io).file;
    const std::size_t n = std::fwrite(bytes, 1, static_cast<std::size_t>(count), f);
    if (n == 0) return std::ferror(f) ? -1 : 0;
    return static_cast<int>(n);
}

int fp_flush(QEngIO* io) { return std::fflush(rec<FpStream>(io).file) == 0 ? 1 : 0; }

intptr_t fp_seek(QEngIO* io, intptr_t offset, int origin) {
    const auto& s = rec<FpStream>(io);
    const int whence = seek_whence(origin);
    if (!s.seekable || whence < 0) return -1;
    if (fseeko(s.file, static_cast<off_t>(offset), whence) != 0) return -1;
    // fseeko reports only success or failure, so the new position has to be asked for separately.
    const off_t pos = ftello(s.file);
    return pos < 0 ? -1 : static_cast<intptr_t>(pos);
}

// --- multiplexer --------------------------------------------------------------------

struct MuxStream {
    QEngIO io;
    int count;
    // Ranges from 0 to count, where count means no member is left. Reads and writes share it, so
    // using up a member in one direction moves the other on too.
    int current;
};

QEngIO** mux_members(QEngIO* io) { return static_cast<QEngIO**>(io->backEnd); }

// Serves one member per call and never joins two. With members of 3 and 5 bytes, a read of 10
// gives 3, the next gives 5 and the one after gives -1. A null member counts as ended. A negative
// result is returned without moving on, so the next call tries the same member again.
int mux_read(QEngIO* io, void* buffer, int count) {
    if (count < 0) return -1;
    if (count == 0) return 0;
    auto& s = rec<MuxStream>(io);
    // Each pass either returns or makes a later member current, so at most count passes.
    while (s.current < s.count) {
        QEngIO* m = mux_members(io)[s.current];
        const int r = m != nullptr ? m->read(m, buffer, count) : 0;
        if (r != 0) return r;
        ++s.current;
    }
    return -1;
}

// A member that takes nothing is passed over for good until QEngIOMultiplexSet moves back. With
// text memories of 4 and 10 bytes, QEngIOWriteBytes with 6 bytes puts 4 in the first and 2 in the
// second.
int mux_write(QEngIO* io, const void* bytes, int count) {
    if (count < 0) return -1;
    if (count == 0) return 0;
    auto& s = rec<MuxStream>(io);
    while (s.current < s.count) {
        QEngIO* m = mux_members(io)[s.current];
        const int r = m != nullptr ? m->write(m, bytes, count) : 0;
        // What the member took, not what was asked: a caller that loops (QEngIOWriteBytes)
        // then offers the rest again instead of losing it.
        if (r != 0) return r;
        ++s.current;
    }
    return 0;
}

// Flushes every member, not just the current one, and goes on after a failure so that one bad
// member does not keep the others from being flushed.
int mux_flush(QEngIO* io) {
    const auto& s = rec<MuxStream>(io);
    int ok = 1;
    for (int i = 0; i < s.count; ++i) {
        QEngIO* m = mux_members(io)[i];
        if (m != nullptr && m->flush(m) != 1) ok = 0;
    }
    return ok;
}

intptr_t no_seek(QEngIO*, intptr_t, int) { return -1; }

// Frees the copied member list and the record; the members are not closed and stay the caller's.
int mux_close(QEngIO* io) {
    qeng_internal_free(io->backEnd);
    qeng_internal_free(io);
    return 1;
}

// --- text memory --------------------------------------------------------------------

struct StrStream {
    QEngIO io;
    intptr_t size;
    intptr_t read_pos;   // offsets from the start of the memory
    intptr_t write_pos;
};

char* str_memory(QEngIO* io) { return static_cast<char*>(io->backEnd); }

// Reads up to size and does not stop at a null character, so bytes after the text are delivered as
// well.
int str_read(QEngIO* io, void* buffer, int count) {
    if (count < 0 || (buffer == nullptr && count > 0)) return -1;
    auto& s = rec<StrStream>(io);
    const intptr_t n = std::min<intptr_t>(count, s.size - s.read_pos);
    if (n <= 0) return 0;
    std::memcpy(buffer, str_memory(io) + s.read_pos, static_cast<std::size_t>(n));
    s.read_pos += n;
    return static_cast<int>(n);
}

// Keeps what fits and returns that count. With size 8 and write_pos 5, "ab" goes to 5 and 6 with a
// terminator at 7, while "abcde" stores three bytes and no terminator.
int str_write(QEngIO* io, const void* bytes, int count) {
    if (count < 0 || (bytes == nullptr && count > 0)) return -1;
    auto& s = rec<StrStream>(io);
    const intptr_t room = s.size - s.write_pos;
    const intptr_t n = std::min<intptr_t>(count, room);
    if (n > 0) std::memcpy(str_memory(io) + s.write_pos, bytes, static_cast<std::size_t>(n));
    // The terminator is not counted in write_pos, so the next write starts on top of it and the
    // pieces join into one text.
    s.write_pos += n;
    // The terminator goes only where there is room left after the text, so it stays
    // inside the memory.
    if (n < room) str_memory(io)[s.write_pos] = '\0';
    return static_cast<int>(n);
}

intptr_t str_seek(QEngIO* io, intptr_t offset, int origin) {
    auto& s = rec<StrStream>(io);
    intptr_t base;
    switch (origin) {
        case QENG_SEEK_SET: base = 0; break;
        // The read position is the base even after writes, and a successful seek then moves both
        // positions together.
        case QENG_SEEK_CUR: base = s.read_pos; break;
        case QENG_SEEK_END: base = s.size; break;
        default: return -1;
    }
    intptr_t pos;
    // The end itself is not a valid position: size 8 accepts 0 to 7, so an offset from the end
    // must be negative, and a memory of size 0 refuses every seek.
    if (__builtin_add_overflow(base, offset, &pos) || pos < 0 || pos >= s.size) return -1;
    s.read_pos = s.write_pos = pos;
    return pos;
}

// --- platform handle ----------------------------------------------------------------

struct HandleStream {
    QEngIO io;
    int fd;
    bool seekable;
    // Set only by QEngIO_FileName for an "a" mode.
    bool append;
    // True only for descriptors that QEngIO_FileName opened; handle_close leaves others open.
    bool owns;
};

int handle_read(QEngIO* io, void* buffer, int count) {
    if (count <= 0 || buffer == nullptr) return 0;
    const ssize_t r = read_retrying(rec<HandleStream>(io).fd, buffer, count);
    // An error becomes 0, so a multiplexer moves past a failing handle as if it had ended.
    return r < 0 ? 0 : static_cast<int>(r);
}

int handle_write(QEngIO* io, const void* bytes, int count) {
    if (count <= 0 || bytes == nullptr) return 0;
    const auto& s = rec<HandleStream>(io);
    // Moves to the end before each write, so an earlier seek or read does not decide where the
    // data goes. If lseek fails, as on a pipe, nothing is written.
    if (s.append && lseek(s.fd, 0, SEEK_END) < 0) return 0;
    const ssize_t r = write_retrying(s.fd, bytes, count);
    return r < 0 ? 0 : static_cast<int>(r);
}

intptr_t handle_seek(QEngIO* io, intptr_t offset, int origin) {
    const auto& s = rec<HandleStream>(io);
    // For anything but a regular file the origin is ignored and the offset counts from the start;
    // lseek then fails on descriptors that have no position.
    int whence = SEEK_SET;
    if (s.seekable) {
        whence = seek_whence(origin);
        if (whence < 0) return -1;
    }
    const off_t r = lseek(s.fd, static_cast<off_t>(offset), whence);
    return r < 0 ? -1 : static_cast<intptr_t>(r);
}

int handle_close(QEngIO* io) {
    const auto& s = rec<HandleStream>(io);
    int ok = 1;
    if (s.owns && ::close(s.fd) != 0) ok = 0;
    // Runs even when close failed, so the stream must not be used again after a result of 0. The
    // owned descriptor is closed first because s refers into this record.
    qeng_internal_free(io);
    return ok;
}

// On failure the descriptor stays open even with owns set, and the caller has to close it.
engine_ptr<HandleStream> make_handle_stream(int fd, bool owns) {
    auto s = make_stream<HandleStream>(handle_close, handle_read, handle_write, no_flush,
                                       handle_seek, nullptr);
    if (!s) return s;
    s->fd = fd;
    s->seekable = regular_file(fd);
    s->owns = owns;
    return s;
}

bool has_http_prefix(const char* name) {
    static constexpr char prefix[] = "http://";
    // Compares the seven characters before the terminator and stops at the first mismatch. A
    // shorter name mismatches at its own null, so nothing past it is read.
    for (std::size_t i = 0; i + 1 < sizeof prefix; ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

}  // namespace imgforge

using namespace imgforge;

extern "C" {

// Gathers short reads until count bytes are in or the stream gives 0 or less, so one call can run
// across several multiplexer members. An error looks like an early end: the bytes before it are
// still counted.
int QEngIOReadBytes(QEngIO* io, void* buffer, int count) {
    if (io == nullptr || buffer == nullptr || count < 1) return 0;
    auto* out = static_cast<unsigned char*>(buffer);
    int done = 0;
    // Every pass moves at least one byte, so the loop ends within count passes.
    while (done < count) {
        const int r = io->read(io, out + done, count - done);
        if (r < 1) break;
        // Caps the step, so a read method that reports more than it was asked for cannot push done
        // past count.
        done += std::min(r, count - done);
    }
    return done;
}

int QEngIOWriteBytes(QEngIO* io, const void* bytes, int count) {
    if (io == nullptr || bytes == nullptr || count < 1) return 0;
    const auto* in = static_cast<const unsigned char*>(bytes);
    int done = 0;
    while (done < count) {
        const int r = io->write(io, in + done, count - done);
        if (r < 1) break;
        done += std::min(r, count - done);
    }
    return done;
}

// The buffer needs size + 1 bytes: with size 4, text fills 0 to 3 and the terminator goes to 4. A
// line feed after a full buffer stays unread, so the next call returns 0 for it.
int QEngIOReadString(QEngIO* io, char* buffer, int size) {
    if (io == nullptr || buffer == nullptr) return -1;
    int stored = 0;
    while (stored < size) {
        char c;
        const int r = io->read(io, &c, 1);
        if (r < 0) {
            buffer[stored] = '\0';
            return -1;
        }
        // An empty line and the end of the stream both return 0; QEngIOGets can tell them apart.
        if (r == 0 || c == '\n') break;
        // Every carriage return is dropped, not only one before a line feed, and it takes no room
        // in the buffer.
        if (c == '\r') continue;
        buffer[stored++] = c;
    }
    buffer[stored] = '\0';
    return stored;
}

// Makes a single write call, so the result may be less than the text's length. A text too long for
// an int gives -1 before anything is written.
int QEngIOWriteString(QEngIO* io, const char* text) {
    if (io == nullptr || text == nullptr) return -1;
    const std::size_t n = std::strlen(text);
    if (n == 0) return 0;
    const auto count = checked_cast<int>(n);
    if (!count) return -1;
    return io->write(io, text, *count);
}

// Keeps the line feed, unlike QEngIOReadString: "ab\r\ncd" gives "ab\n", then "cd", both with 1,
// then 0. The buffer needs size + 1 bytes, and a line longer than size comes out in pieces, with
// the line feed only on the last.
int QEngIOGets(QEngIO* io, char* buffer, int size) {
    if (io == nullptr || buffer == nullptr || size < 0) return 0;
    int stored = 0;    // bytes of the line, the line feed not counted
    bool any = false;
    while (stored < size) {
        char c;
        if (io->read(io, &c, 1) != 1) break;
        if (c == '\r') continue;
        if (c == '\n') {
            buffer[stored] = '\n';
            buffer[stored + 1] = '\0';
            return 1;
        }
        buffer[stored++] = c;
        any = true;
    }
    buffer[stored] = '\0';
    return any ? 1 : 0;
}

QEngIO* QEngIO_FD(int fd) {
    if (fd < 0) return nullptr;
    auto s = make_stream<FdStream>(free_record, fd_read, fd_write, no_flush, fd_seek, nullptr);
    if (!s) return nullptr;
    s->fd = fd;
    s->seekable = regular_file(fd);
    return &s.release()->io;
}

QEngIO* QEngIO_FP(FILE* file) {
    if (file == nullptr) return nullptr;
    auto s = make_stream<FpStream>(free_record, fp_read, fp_write, fp_flush, fp_seek, file);
    if (!s) return nullptr;
    s->file = file;
    const int fd = fileno(file);
    // A FILE may have no descriptor behind it; fileno is then negative and seeking is refused.
    s->seekable = fd >= 0 && regular_file(fd);
    return &s.release()->io;
}

QEngIO* QEngIO_Multiplex(QEngIO** members, int count) {
    if (count < 0 || (members == nullptr && count > 0)) return nullptr;
    // The extra entry keeps the allocation from being empty when count is 0.
    const auto bytes = checked_size(static_cast<std::uint64_t>(count) + 1, sizeof(QEngIO*));
    if (!bytes) return nullptr;
    engine_ptr<QEngIO*> list(static_cast<QEngIO**>(
        qeng_internal_calloc(1, static_cast<std::size_t>(*bytes))));
    if (!list) return nullptr;
    for (int i = 0; i < count; ++i) list.get()[i] = members[i];
    auto s = make_stream<MuxStream>(mux_close, mux_read, mux_write, mux_flush, no_seek,
                                    nullptr);
    if (!s) return nullptr;
    s->count = count;
    // The list passes to the record only once the record exists; until then its own pointer frees
    // it on a failed return.
    s->io.backEnd = list.release();
    return &s.release()->io;
}

int QEngIOMultiplexSet(QEngIO* io, int index) {
    // The read pointer identifies a multiplexer record, which makes the cast below valid.
    if (io == nullptr || io->read != mux_read) return 0;
    auto& s = rec<MuxStream>(io);
    // An index equal to count is accepted and leaves no member current. Selecting a member does
    // not rewind it.
    if (index < 0 || index > s.count) return 0;
    s.current = index;
    return 1;
}

QEngIO* QEngIO_Str(char* buffer, intptr_t size) {
    if (buffer == nullptr || size < 0) return nullptr;
    auto s = make_stream<StrStream>(free_record, str_read, str_write, no_flush, str_seek,
                                    buffer);
    if (!s) return nullptr;
    s->size = size;
    return &s.release()->io;
}

QEngIO* QEngIOStrReset(QEngIO* io) {
    if (io == nullptr || io->read != str_read) return nullptr;
    auto& s = rec<StrStream>(io);
    // Only the positions go back to the start; the memory keeps its contents.
    s.read_pos = s.write_pos = 0;
    return io;
}

QEngIO* QEngIO_HANDLE(intptr_t handle) {
    // Rejects values that the cast to a descriptor would change.
    if (handle < 0 || handle > INT32_MAX) return nullptr;
    auto s = make_handle_stream(static_cast<int>(handle), false);
    if (!s) return nullptr;
    return &s.release()->io;
}

QEngIO* QEngIO_FileName(const char* name, const char* mode) {
    if (name == nullptr || mode == nullptr || has_http_prefix(name) || !valid_utf8(name)) {
        errno = EINVAL;
        return nullptr;
    }
    const bool plus = std::strchr(mode, '+') != nullptr;
    int flags;
    bool append = false;
    // The letters are tried in the order r, w, a wherever they stand, so "rw" opens for reading
    // only. Other letters, such as b, have no effect.
    if (std::strchr(mode, 'r') != nullptr) {
        flags = plus ? O_RDWR : O_RDONLY;
    } else if (std::strchr(mode, 'w') != nullptr) {
        flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    } else if (std::strchr(mode, 'a') != nullptr) {
        flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
        append = true;
    } else {
        errno = EINVAL;
        return nullptr;
    }
    // Close-on-exec: a file the engine opens must not leak into programs it starts.
    const int fd = ::open(name, flags | O_CLOEXEC, 0666);
    if (fd < 0) {
        QEngDebug("CreateFileW failed with code %d\n", errno);
        return nullptr;
    }
    auto s = make_handle_stream(fd, true);
    if (!s) {
        ::close(fd);
        // Set after close, which may change errno itself.
        errno = ENOMEM;
        return nullptr;
    }
    s->append = append;
    return &s.release()->io;
}

}  // extern "C"
