// Smart buffers: a byte queue of blocks with a memory part, a spill-file part or both,
// and the byte stream over it. Exports QEngSBInit, QEngSBAppend, QEngSBPeek,
// QEngSBAdvance, QEngSBRead, QEngSBBytesAvailable, QEngSBBytesInMemory, QEngSBFree and
// QEngIO_SB.
//
// Order is kept by two rules: within a block the memory part comes before the file part,
// and once a block has a file part no memory is added to it, so new memory bytes go into
// a new block behind it. Spilled bytes are read back by mapping the part of the file that
// is asked for.
#include "core/smartbuf.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/memory.h"
#include "qeng_env.h"

namespace imgforge {

// Keeps a first-in, first-out byte queue as a linked list of blocks owned by one QEngSB. Appends
// work at the tail: up to memoryMax unread bytes stay in memory and the excess goes to temporary
// files, unless the buffer is memory-only. A read copies from the head, then advances by what it
// copied, which frees memory, deletes files and unlinks blocks as they empty. The totals bytesHeld
// and bytesInMemory must move together with the list, because the limit test relies on them. The
// stream at the end borrows the buffer, which must outlive reads and writes through it.
std::optional<intptr_t> parse_unsigned(const char* text) {
    if (text == nullptr) return std::nullopt;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')
        ++p;
    if (*p == '+') ++p;
    if (*p < '0' || *p > '9') return std::nullopt;
    std::uint64_t v = 0;
    // Parsing stops at the first non-digit and ignores the rest, so "12MB" gives 12, while "-1"
    // was already turned down for lack of a leading digit. Testing the range after each digit
    // keeps v small enough that the next multiplication cannot overflow 64 bits: "4294967295"
    // passes and "4294967296" does not.
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + static_cast<std::uint64_t>(*p - '0');
        if (v > UINT_MAX) return std::nullopt;  // what "%u" holds
    }
    return static_cast<intptr_t>(v);
}

namespace {

constexpr intptr_t memory_max_unset = 20000000;
constexpr intptr_t tempfile_max_unset = 1000000;
constexpr const char* spill_template = "__SmartBuffer";

// A variable that is unset or does not parse gives the fallback, but a plain "0" parses and is
// kept as a limit of zero.
intptr_t limit_from(const char* variable, intptr_t otherwise) {
    return parse_unsigned(QEngGetenv(variable)).value_or(otherwise);
}

intptr_t memory_unread(const QEngSBBlock& b) {
    return b.memory != nullptr ? b.dataEnd - b.readPos : 0;
}

intptr_t file_unread(const QEngSBBlock& b) {
    return b.fileName != nullptr ? b.fileBytes - b.fileConsumed : 0;
}

// Deletes the file on disk as well as the names. The null test makes a second call harmless, and
// the zeroed counts keep the block reading as empty.
void drop_file(QEngSBBlock& b) {
    if (b.fileName == nullptr) return;
    QEngDeleteFile(b.fileName);
    qeng_internal_free(b.fileName);
    qeng_internal_free(b.fileNameW);
    b.fileName = nullptr;
    b.fileNameW = nullptr;
    b.fileBytes = b.fileConsumed = 0;
}

void drop_memory(QEngSBBlock& b) {
    qeng_internal_free(b.memory);
    b.memory = b.readPos = b.dataEnd = nullptr;
    b.memorySize = 0;
}

// Takes over ownership of b. Its next pointer must already be null, since it becomes the end of
// the list and is not cleared here.
void link_block(QEngSB& sb, QEngSBBlock* b) {
    if (sb.last != nullptr)
        sb.last->next = b;
    else
        sb.first = b;
    sb.last = b;
}

// Writes count bytes in pieces a stream call can take; returns what was written.
intptr_t write_all(QEngIO* io, const unsigned char* p, intptr_t count) {
    intptr_t done = 0;
    while (done < count) {
        // The stream call counts in int, so a 3000000000-byte request goes out as 2147483647 bytes
        // and then 852516353. A short write ends the loop, because going on would leave a gap in
        // the data.
        const int piece = static_cast<int>(std::min<intptr_t>(count - done, INT_MAX));
        const int w = QEngIOWriteBytes(io, p + done, piece);
        done += w;
        if (w < piece) break;
    }
    return done;
}

// Appends to a spill file through a stream opened with mode; returns what was written.
intptr_t write_spill(const char* name, const char* mode, const unsigned char* p,
                     intptr_t count) {
    QEngIO* io = QEngIO_FileName(name, mode);
    // The -1 tells a file that would not open from one that took 0 bytes; both callers treat
    // either as nothing written.
    if (io == nullptr) return -1;
    const intptr_t w = write_all(io, p, count);
    io->flush(io);
    io->close(io);
    return w;
}

// Fills the free tail of the last block, then puts all that remains into one new block. With
// blockSize 100, 30 bytes of room and n = 50, 30 bytes go into the old block and 20 into a new
// 100-byte one. If that allocation fails, the 30 stay stored and 30 is returned, so callers must
// check for a short count.
intptr_t append_memory(QEngSB& sb, const unsigned char* p, intptr_t n) {
    intptr_t left = n;
    QEngSBBlock* last = sb.last;
    if (last != nullptr && last->fileName == nullptr && last->memory != nullptr) {
        const intptr_t room = (last->memory + last->memorySize) - last->dataEnd;
        const intptr_t c = std::min(room, left);
        if (c > 0) {
            std::memcpy(last->dataEnd, p, static_cast<std::size_t>(c));
            last->dataEnd += c;
            p += c;
            left -= c;
        }
    }
    if (left > 0) {
        // blockSize is a minimum, not a cap: a larger remainder gets a block of exactly its own
        // size.
        const intptr_t size = std::max(sb.blockSize, left);
        auto b = engine_calloc<QEngSBBlock>();
        engine_ptr<unsigned char> mem(
            static_cast<unsigned char*>(qeng_internal_malloc(static_cast<std::size_t>(size))));
        if (b && mem) {
            std::memcpy(mem.get(), p, static_cast<std::size_t>(left));
            b->memorySize = size;
            b->readPos = mem.get();
            b->dataEnd = mem.get() + left;
            b->memory = mem.release();
            link_block(sb, b.release());
            left = 0;
        }
    }
    const intptr_t stored = n - left;
    sb.bytesHeld += stored;
    sb.bytesInMemory += stored;
    return stored;
}

}  // namespace

unsigned char* sb_reserve_tail(QEngSB& sb, intptr_t need, intptr_t block, intptr_t* room) {
    // A buffer that may spill is refused because nothing here checks memoryMax.
    if (!sb.memoryOnly || need < 1) return nullptr;
    QEngSBBlock* last = sb.last;
    if (last != nullptr && last->fileName == nullptr && last->memory != nullptr) {
        *room = (last->memory + last->memorySize) - last->dataEnd;
        if (*room >= need) return last->dataEnd;
    }
    // An empty block at the back is harmless: readers skip it and consuming frees it.
    const intptr_t size = std::max(block, need);
    // Once the new block is linked, any room left in the previous one stays unused, as appends
    // look only at the last block.
    auto b = engine_calloc<QEngSBBlock>();
    engine_ptr<unsigned char> mem(
        static_cast<unsigned char*>(qeng_internal_malloc(static_cast<std::size_t>(size))));
    if (!b || !mem) return nullptr;
    b->memorySize = size;
    b->readPos = b->dataEnd = mem.get();
    b->memory = mem.release();
    link_block(sb, b.release());
    *room = size;
    return sb.last->dataEnd;
}

// Until this call the written bytes are invisible to readers. There is no check here: n must not
// exceed the room that the reservation reported, and the reserved block must still be the last
// one.
void sb_commit_tail(QEngSB& sb, intptr_t n) {
    sb.last->dataEnd += n;
    sb.bytesHeld += n;
    sb.bytesInMemory += n;
}

// Looks at the first block alone. With 10 unread bytes there and n = 12 the result is null even if
// the next block holds the other 2, so a caller needs QEngSBRead to fall back on.
const unsigned char* sb_front(const QEngSB& sb, intptr_t n) {
    const QEngSBBlock* b = sb.first;
    return b != nullptr && n > 0 && memory_unread(*b) >= n ? b->readPos : nullptr;
}

bool sb_take_block(QEngSB& sb, unsigned char* block, intptr_t count) {
    intptr_t total;
    if (block == nullptr || count < 1 ||
        (!sb.memoryOnly &&
         (__builtin_add_overflow(sb.bytesInMemory, count, &total) || total > sb.memoryMax)))
        return false;
    // A block of its own keeps the order whatever the last block holds.
    auto b = engine_calloc<QEngSBBlock>();
    if (!b) return false;
    // The block counts as full, since memorySize equals count. The next append finds no room in it
    // and opens another block, so it never writes past the caller's allocation.
    b->memory = b->readPos = block;
    b->dataEnd = block + count;
    b->memorySize = count;
    link_block(sb, b.release());
    sb.bytesHeld += count;
    sb.bytesInMemory += count;
    return true;
}

namespace {

// Tops up the last block's file, then opens further files of at most tempFileMax bytes each. With
// a limit of 100, 70 bytes in the last file and n = 250, the pieces are 30, 100, 100 and 20.
// Returns the length of the stored prefix and adds to bytesHeld only, since none of this is in
// memory.
intptr_t append_files(QEngSB& sb, const unsigned char* p, intptr_t n) {
    intptr_t left = n;
    if (QEngSBBlock* last = sb.last) {
        // A last block with only memory can be given a file part: its file bytes are read after
        // its memory bytes, which is the order they arrived in.
        if (last->fileName == nullptr) {
            last->fileName = QEngMktemp(spill_template);
            if (last->fileName == nullptr) return 0;
            last->fileBytes = last->fileConsumed = 0;
        }
        // fileBytes counts everything written to the file, including bytes already consumed, so
        // reading does not make room in it again.
        const intptr_t c = std::min(left, sb.tempFileMax - last->fileBytes);
        if (c > 0) {
            // Append mode keeps what the file already holds; the new files below are opened with
            // "w+b" instead.
            const intptr_t w = write_spill(last->fileName, "a+b", p, c);
            if (w > 0) {
                last->fileBytes += w;
                p += w;
                left -= w;
            }
            // An empty file part would only wait for its deletion; delete it now.
            if (file_unread(*last) == 0) drop_file(*last);
            // After a short write nothing more may be stored, or later bytes would follow a hole.
            // The caller learns the stored length and can retry from there.
            if (w < c) {
                sb.bytesHeld += n - left;
                return n - left;
            }
        }
    }
    // Each pass either links a block holding at least one byte or ends the loop.
    while (left > 0 && sb.tempFileMax > 0) {
        auto b = engine_calloc<QEngSBBlock>();
        if (!b) break;
        b->fileName = QEngMktemp(spill_template);
        if (b->fileName == nullptr) break;
        const intptr_t c = std::min(left, sb.tempFileMax);
        const intptr_t w = write_spill(b->fileName, "w+b", p, c);
        // The block is not linked yet, so its file has to be deleted here; the block itself goes
        // with its owning pointer.
        if (w <= 0) {
            drop_file(*b);
            break;
        }
        b->fileBytes = w;
        link_block(sb, b.release());
        p += w;
        left -= w;
        if (w < c) break;
    }
    sb.bytesHeld += n - left;
    return n - left;
}

// Copies count bytes from offset of a spill file; returns what was copied.
intptr_t read_spill(const char* name, intptr_t offset, unsigned char* out, intptr_t count) {
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    intptr_t copied = 0;
    struct stat st;
    // Touching a mapped page past the end of a file raises SIGBUS, so a file that became
    // shorter than recorded is read only as far as it goes.
    if (fstat(fd, &st) == 0 && st.st_size > offset) {
        const intptr_t n = std::min<intptr_t>(count, static_cast<intptr_t>(st.st_size) - offset);
        // mmap accepts only page-aligned file offsets, so the mapping starts at the page boundary
        // below. With 4096-byte pages, offset 5000 and n = 100, base is 4096, span is 1004 and the
        // copy starts 904 bytes into the mapping.
        const long page = sysconf(_SC_PAGESIZE);
        const intptr_t base = offset - offset % (page > 0 ? page : 4096);
        const auto span = static_cast<std::size_t>(offset - base + n);
        void* map = mmap(nullptr, span, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(base));
        if (map != MAP_FAILED) {
            std::memcpy(out, static_cast<const unsigned char*>(map) + (offset - base),
                        static_cast<std::size_t>(n));
            munmap(map, span);
            copied = n;
        }
    }
    ::close(fd);
    return copied;
}

// The stream object is just the callback table. io is its first member, so the pointer handed out
// is also the address of the allocation, which lets sb_close free it.
struct SbStream {
    QEngIO io;
};

QEngSB* stream_buffer(QEngIO* io) { return static_cast<QEngSB*>(io->backEnd); }

int sb_read(QEngIO* io, void* buffer, int count) {
    if (count < 0 || (buffer == nullptr && count > 0)) return -1;
    // The cast cannot lose anything, as the result is at most count, which is an int.
    return static_cast<int>(QEngSBRead(stream_buffer(io), buffer, count));
}

int sb_write(QEngIO* io, const void* bytes, int count) {
    if (count < 0 || (bytes == nullptr && count > 0)) return -1;
    return static_cast<int>(QEngSBAppend(stream_buffer(io), bytes, count));
}

int sb_flush(QEngIO*) { return 1; }

// Consumed bytes are gone, so there is no position to return to.
intptr_t sb_seek(QEngIO*, intptr_t, int) { return -1; }

// Frees the stream only; the buffer and its unread bytes stay with their owner.
int sb_close(QEngIO* io) {
    qeng_internal_free(io);
    return 1;
}

}  // namespace

}  // namespace imgforge

using namespace imgforge;

extern "C" {

QEngSB* QEngSBInit(int memoryOnly, intptr_t blockSize) {
    auto sb = engine_calloc<QEngSB>();
    if (!sb) return nullptr;
    sb->memoryOnly = memoryOnly;
    sb->memoryMax = limit_from("QENG_MEMORY_MAX", memory_max_unset);
    sb->tempFileMax = limit_from("QENG_TEMPFILE_MAX", tempfile_max_unset);
    // A negative size becomes 0, which makes each new block from an append exactly as large as its
    // data. For a buffer that may spill, the size is also held to the memory limit.
    sb->blockSize = std::max<intptr_t>(blockSize, 0);
    if (!memoryOnly && sb->blockSize > sb->memoryMax) sb->blockSize = sb->memoryMax;
    return sb.release();
}

intptr_t QEngSBAppend(QEngSB* sb, const void* bytes, intptr_t count) {
    if (sb == nullptr || bytes == nullptr || count < 1) return 0;
    const auto* p = static_cast<const unsigned char*>(bytes);
    intptr_t total;
    if (!sb->memoryOnly &&
        (__builtin_add_overflow(sb->bytesInMemory, count, &total) || total > sb->memoryMax)) {
        // Fills memory up to the limit first. With memoryMax 1000, 900 bytes in memory and count
        // 300, 100 go to memory and 200 to files. The clamp to 0 covers memory that is already
        // full, and a sum that overflows counts as over the limit.
        const intptr_t in_memory = std::min(count, std::max<intptr_t>(
                                                       sb->memoryMax - sb->bytesInMemory, 0));
        const intptr_t stored = in_memory > 0 ? append_memory(*sb, p, in_memory) : 0;
        // Spilling the rest after a memory shortfall would put later bytes directly behind earlier
        // ones with some missing between.
        if (stored < in_memory) return stored;
        return stored + append_files(*sb, p + stored, count - stored);
    }
    return append_memory(*sb, p, count);
}

intptr_t QEngSBPeek(QEngSB* sb, intptr_t offset, void* out, intptr_t count) {
    if (sb == nullptr || out == nullptr || offset < 0 || count < 1) return 0;
    auto* dst = static_cast<unsigned char*>(out);
    // k is what remains of the offset to skip. With 10 memory and 20 file bytes in the first
    // block, offset 15 and count 10, the memory part lowers k to 5 and the copy starts 5 bytes
    // into the unread file part. Empty parts fall through the same test, since k >= 0.
    intptr_t k = offset;
    intptr_t copied = 0;
    for (const QEngSBBlock* b = sb->first; b != nullptr && copied < count; b = b->next) {
        const intptr_t mem = memory_unread(*b);
        if (k >= mem) {
            k -= mem;
        } else {
            const intptr_t c = std::min(mem - k, count - copied);
            std::memcpy(dst + copied, b->readPos + k, static_cast<std::size_t>(c));
            copied += c;
            k = 0;
        }
        if (copied == count) break;
        const intptr_t file = file_unread(*b);
        if (k >= file) {
            k -= file;
        } else {
            const intptr_t c = std::min(file - k, count - copied);
            const intptr_t r = read_spill(b->fileName, b->fileConsumed + k, dst + copied, c);
            copied += r;
            // Copying from the next block after a short file read would join bytes that are not
            // neighbours.
            if (r < c) break;
            k = 0;
        }
    }
    return copied;
}

intptr_t QEngSBAdvance(QEngSB* sb, intptr_t count) {
    if (sb == nullptr || count < 1) return 0;
    intptr_t consumed = 0;
    while (sb->first != nullptr && consumed < count) {
        QEngSBBlock* b = sb->first;
        const intptr_t mem = std::min(memory_unread(*b), count - consumed);
        b->readPos += mem;
        consumed += mem;
        sb->bytesInMemory -= mem;
        // This also releases the memory of a block that was reserved but never filled, so a
        // reserved pointer does not survive an advance that reaches it.
        if (b->memory != nullptr && b->readPos == b->dataEnd) drop_memory(*b);
        const intptr_t file = std::min(file_unread(*b), count - consumed);
        b->fileConsumed += file;
        consumed += file;
        if (b->fileName != nullptr && b->fileConsumed == b->fileBytes) drop_file(*b);
        if (b->memory != nullptr || b->fileName != nullptr) break;  // count reached
        sb->first = b->next;
        // Without this, the next append would write through a pointer to the freed block.
        if (sb->last == b) sb->last = nullptr;
        qeng_internal_free(b);
    }
    sb->bytesHeld -= consumed;
    return consumed;
}

intptr_t QEngSBRead(QEngSB* sb, void* out, intptr_t count) {
    // Only bytes that were really copied are consumed, so data in a spill file that cannot be read
    // stays queued.
    const intptr_t n = QEngSBPeek(sb, 0, out, count);
    return n > 0 ? QEngSBAdvance(sb, n) : 0;
}

intptr_t QEngSBBytesAvailable(QEngSB* sb) { return sb != nullptr ? sb->bytesHeld : 0; }

intptr_t QEngSBBytesInMemory(QEngSB* sb) { return sb != nullptr ? sb->bytesInMemory : 0; }

void QEngSBFree(QEngSB* sb) {
    if (sb == nullptr) return;
    // Frees every block outright (rather than consuming), so that a block a failed
    // spill left behind goes too.
    for (QEngSBBlock* b = sb->first; b != nullptr;) {
        QEngSBBlock* next = b->next;
        drop_memory(*b);
        drop_file(*b);
        qeng_internal_free(b);
        b = next;
    }
    qeng_internal_free(sb);
}

QEngIO* QEngIO_SB(QEngSB* sb) {
    if (sb == nullptr) return nullptr;
    auto s = engine_calloc<SbStream>();
    if (!s) return nullptr;
    s->io.close = sb_close;
    s->io.read = sb_read;
    s->io.write = sb_write;
    s->io.flush = sb_flush;
    s->io.seek = sb_seek;
    s->io.backEnd = sb;
    return &s.release()->io;
}

}  // extern "C"
