// The TIFF IFD toolkit (qeng_tiff7.h): the in-memory directory tree, reading it from a
// classic TIFF file, editing it, writing it piece by piece with patched offsets, and the
// strip and tile readers and writers.
//
// A tree read from a file holds entry headers only: each entry's value field keeps the
// file position of its value, read on demand. A tree built for writing holds the values in
// file byte order. Directories may be written in any order: each one carries the file
// position of the 4-byte field that must receive its own offset (its patch location), set
// when its parent, predecessor or the header is written, and patched when it is written
// itself; slots written first hold the child's offset when that is already known.
//
// Reading guards against hostile files: the offsets of directories read so far are kept
// (a chain or SubIFD link back to one of them ends the chain), nesting is bounded by
// TIFF7_MAX_DEPTH and the directory count by TIFF7_MAX_IFDS, and every directory, value,
// strip and tile must lie inside the file, so no size from the file can make a huge
// allocation.
#include "qeng_tiff7.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "core/byteorder.h"
#include "core/checked.h"

namespace imgforge::tiff7 {
namespace {

// Deleter for the C records, which come from calloc, malloc or realloc and are released with
// std::free elsewhere too. It frees one block and nothing it points to, so code holding a c_ptr to
// a directory has to empty the entry list first, or release the record to TIFF7DestroyIfd or
// TIFF7DestroyGPIfd.
struct CFree {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using c_ptr = std::unique_ptr<T, CFree>;

// Gives a record with every byte zero, or null when memory runs out. No constructor runs, so T
// must be a plain C record. The rest of the code leans on the zeros: null links, empty lists, an
// offset of 0 for a directory without a place in the file and a patch location of 0 for no waiting
// slot.
template <class T>
T* c_new() {
    return static_cast<T*>(std::calloc(1, sizeof(T)));
}

// The reader's loop protection, one per handle, kept behind the void pointer file->guard and
// deleted by TIFF7Close. It is not cleared between calls, so a directory at a given offset can be
// read once in the life of a handle.
struct ReadGuard {
    std::unordered_set<std::uint32_t> visited;
    // Number of TIFF7ReadSubIFD calls now on the stack, not the depth of the finished tree.
    int depth = 0;
    // Counts each directory whose reading began, including those that failed later, so damaged
    // directories use up the limit as well.
    std::uint32_t ifds = 0;
};

// Dereferences without a test. The public functions that reach it check file->guard first.
ReadGuard& guard_of(TIFF7File* f) { return *static_cast<ReadGuard*>(f->guard); }

// A link with all bits set ends a directory chain just as 0 does.
constexpr std::uint32_t no_offset = 0xffffffffu;

// Bytes of one element of a field type; 0 for types the toolkit does not handle.
std::uint32_t type_size(std::uint16_t type) {
    switch (type) {
    case TIFF7_BYTE:
    case TIFF7_ASCII:
    case TIFF7_UNDEFINED: return 1;
    case TIFF7_SHORT: return 2;
    case TIFF7_LONG:
    case TIFF7_IFD: return 4;
    case TIFF7_RATIONAL:
    case TIFF7_SRATIONAL: return 8;
    // 0 is the signal for an unsupported type. Callers that size a value test it first, because a
    // product with 0 would pass for an empty value.
    default: return 0;
    }
}

// The width of the units that byte order swaps: a RATIONAL is two 4-byte units.
std::uint32_t unit_size(std::uint16_t type) {
    // A RATIONAL has to be turned in two halves: reversing all 8 bytes at once would also exchange
    // numerator and denominator.
    const std::uint32_t s = type_size(type);
    return s == 8 ? 4 : s;
}

// Accepts a TIFF7Ifd or a TIFF7GPIfd behind an untyped pointer, which lets one set of lookup and
// edit functions serve both. Any other record would be misread, and moving the list away from the
// start of either record would break every caller. The const is dropped because lookups hand out
// entries that may be edited.
TIFF7EntryList* list_of(const void* ifd) {
    // Both directory records start with their entry list.
    return static_cast<TIFF7EntryList*>(const_cast<void*>(ifd));
}

// The environment is asked once, at the first call, and the answer is kept for the process, so
// setting a variable later has no effect here.
bool debug_on() {
    static const bool on = std::getenv("TIFF_DEBUG") != nullptr || std::getenv("DUVEDOD_DEBUG") != nullptr;
    return on;
}
// Narrower than debug_on: TIFF_DEBUG alone turns on the trace lines but not the array and code
// table dumps.
bool full_dumps() { return std::getenv("DUVEDOD_DEBUG") != nullptr; }

// ---- file access -------------------------------------------------------------------

bool seek(TIFF7File* f, std::int64_t offset, int origin, std::uint32_t* pos = nullptr) {
    // The callback takes origin 0 for the start of the file and 2 for its end, and reports success
    // as 0. Where pos is given, callers use it as the position reached, which is how file sizes
    // and append positions are found.
    return f->io->seek(f->io, offset, origin, pos) == 0;
}

bool tell(TIFF7File* f, std::uint32_t& pos) { return f->io->tell(f->io, &pos) == 0; }

// The count goes in as the wanted size and comes back as the size read, so a short read is a
// failure even when the callback reports success. The count is a signed 32-bit number, hence the
// limit of 0x7fffffff bytes.
bool read_exact(TIFF7File* f, void* buffer, std::uint32_t n) {
    if (n > 0x7fffffffu) return false;
    std::int32_t count = std::int32_t(n);
    return f->io->read(f->io, buffer, &count) == 0 && count == std::int32_t(n);
}

// A length of 0 succeeds without calling the callback, so padding code can pass 0 when nothing is
// missing.
bool write_exact(TIFF7File* f, const void* buffer, std::uint32_t n) {
    if (n == 0) return true;
    if (n > 0x7fffffffu) return false;
    return f->io->write(f->io, buffer, std::int32_t(n)) == 0;
}

// swap means that the file is big-endian, not that it differs from the host. These loaders work
// from bytes and are right on either kind of host.
std::uint16_t from_file16(const TIFF7File* f, const unsigned char* p) {
    return f->swap ? load_be16(p) : load_le16(p);
}
std::uint32_t from_file32(const TIFF7File* f, const unsigned char* p) {
    return f->swap ? load_be32(p) : load_le32(p);
}
void to_file16(const TIFF7File* f, unsigned char* p, std::uint16_t v) {
    if (f->swap) store_be16(p, v);
    else store_le16(p, v);
}
void to_file32(const TIFF7File* f, unsigned char* p, std::uint32_t v) {
    if (f->swap) store_be32(p, v);
    else store_le32(p, v);
}

bool read16(TIFF7File* f, std::uint16_t& v) {
    unsigned char b[2];
    if (!read_exact(f, b, 2)) return false;
    v = from_file16(f, b);
    return true;
}
bool read32(TIFF7File* f, std::uint32_t& v) {
    unsigned char b[4];
    if (!read_exact(f, b, 4)) return false;
    v = from_file32(f, b);
    return true;
}
bool write16(TIFF7File* f, std::uint16_t v) {
    unsigned char b[2];
    to_file16(f, b, v);
    return write_exact(f, b, 2);
}
bool write32(TIFF7File* f, std::uint32_t v) {
    unsigned char b[4];
    to_file32(f, b, v);
    return write_exact(f, b, 4);
}

// Writes a 4-byte number at pos and returns to the end of the file.
bool patch32(TIFF7File* f, std::uint32_t pos, std::uint32_t v) {
    // Writers append, so the return to the end is part of the job: the next piece must not land
    // behind the patched field. The number goes out in file byte order.
    return seek(f, pos, 0) && write32(f, v) && seek(f, 0, 2);
}

// Moves to the end of the file, padded with zeros to a multiple of 4; pos receives it.
bool align_end(TIFF7File* f, std::uint32_t& pos) {
    // Directories and long values start at multiples of 4. With the end at 13, three zeros are
    // written and the second seek reports 16. The file is left positioned there, ready for the
    // caller to append.
    if (!seek(f, 0, 2, &pos)) return false;
    if (pos % 4 != 0) {
        static const unsigned char zeros[4] = {};
        if (!write_exact(f, zeros, 4 - pos % 4) || !seek(f, 0, 2, &pos)) return false;
    }
    return true;
}

// True when [pos, pos + bytes) lies inside the file being read.
bool inside(const TIFF7File* f, std::uint64_t pos, std::uint64_t bytes) {
    // The sum is made in 64 bits with an overflow check, so a large position plus a large size
    // cannot wrap into range. A range that ends exactly at the file's end counts as inside: with
    // 100 bytes, position 90 takes 10 bytes but not 11. For a handle opened for writing, fileSize
    // is 0xffffffff and the test hardly limits anything.
    auto end = checked_add(pos, bytes);
    return end && *end <= f->fileSize;
}

// Host-order values from file-order bytes (or back: the same swap), element by element.
void swap_units(const TIFF7File* f, unsigned char* bytes, std::uint64_t size, std::uint32_t unit) {
    // Reverses the bytes of each unit when the file is big-endian, which yields host numbers on a
    // little-endian host. A RATIONAL 72/1 stored as 00 00 00 48 00 00 00 01 becomes 48 00 00 00 01
    // 00 00 00. Units below 2 return early: bytes need no change, and a unit of 0 would keep the
    // loop from advancing.
    if (!f->swap || unit < 2) return;
    for (std::uint64_t i = 0; i + unit <= size; i += unit) std::reverse(bytes + i, bytes + i + unit);
}

// ---- entries -----------------------------------------------------------------------

void free_entries(TIFF7EntryList& list) {
    // The link is saved before the entry is freed. Entries read from a file have null data, which
    // free ignores. The list is left empty and can be filled again.
    for (TIFF7IfdEntry* e = list.first; e != nullptr;) {
        TIFF7IfdEntry* n = e->next;
        std::free(e->data);
        std::free(e);
        e = n;
    }
    list.first = nullptr;
    list.count = 0;
}

// The value's bytes in file order, at least 4 (zero-filled), from memory or the file;
// the size stored is count * element size.
c_ptr<unsigned char> value_bytes(TIFF7File* f, const TIFF7IfdEntry* e, std::uint64_t& size, std::uint64_t alloc_extra) {
    // Common source of every value the getters return. size leaves out alloc_extra, so a caller
    // can ask for room for a terminator without changing the count. Null stands for an unsupported
    // type, an oversized value, a range outside the file, a failed read or no memory.
    const std::uint32_t ts = type_size(e->type);
    if (ts == 0) return nullptr;
    auto s = checked_mul(e->count, ts);
    if (!s || *s > 0xffffffffu) return nullptr;
    size = *s;
    const std::uint64_t alloc = std::max<std::uint64_t>(size + alloc_extra, 4);
    // Entries set in memory keep their value in data when it is longer than 4 bytes, else in the
    // value field itself. Count and stored bytes are separate fields, so the smaller of the two
    // bounds the copy and calloc leaves the rest zero.
    if (e->inMemory) {
        c_ptr<unsigned char> out{static_cast<unsigned char*>(std::calloc(1, alloc))};
        if (!out) return nullptr;
        if (e->dataSize > 0) std::memcpy(out.get(), e->data, std::min<std::uint64_t>(e->dataSize, size));
        else std::memcpy(out.get(), &e->value, std::min<std::uint64_t>(4, size));
        return out;
    }
    // A count the file cannot hold is refused before anything is allocated.
    if (!inside(f, e->value, size)) return nullptr;
    c_ptr<unsigned char> out{static_cast<unsigned char*>(std::calloc(1, alloc))};
    if (!out) return nullptr;
    // For an entry read from a file, value is a position even when the value is small, since
    // TIFF7ReadIfdEntries points it at the entry's own field. One read therefore covers both
    // layouts.
    if (size > 0 && (!seek(f, e->value, 0) || !read_exact(f, out.get(), std::uint32_t(size)))) return nullptr;
    return out;
}

// Walks the links rather than the entries, so inserting before the first one needs no special
// case. Ascending tags are what TIFF7GetEntryByTag relies on to stop early. An equal tag would go
// in front of the old one; TIFF7AddIFDEntry looks for it beforehand.
int insert_sorted(TIFF7EntryList& list, TIFF7IfdEntry* e) {
    TIFF7IfdEntry** at = &list.first;
    while (*at != nullptr && (*at)->tag < e->tag) at = &(*at)->next;
    e->next = *at;
    *at = e;
    ++list.count;
    return 0;
}

// ---- directories -------------------------------------------------------------------

void destroy_shared(TIFF7SharedRecord* r) {
    // Frees a whole chain of shared records. A record whose items could not be allocated is
    // already linked in, with null items, and is freed the same way.
    while (r != nullptr) {
        TIFF7SharedRecord* n = r->next;
        std::free(r->items);
        std::free(r);
        r = n;
    }
}

// Called before each append, so subIfds[subIfdCount] exists afterwards. Capacity grows 0, 3, 6 and
// so on, with the new slots set to null. When realloc fails the old array stays valid and the
// directory is unchanged.
bool grow_subifds(TIFF7Ifd* ifd) {
    if (ifd->subIfdCount < ifd->subIfdCapacity) return true;
    const std::int32_t cap = ifd->subIfdCapacity + 3;
    auto* grown = static_cast<TIFF7Ifd**>(std::realloc(ifd->subIfds, sizeof(TIFF7Ifd*) * std::size_t(cap)));
    if (grown == nullptr) return false;
    for (std::int32_t i = ifd->subIfdCapacity; i < cap; ++i) grown[i] = nullptr;
    ifd->subIfds = grown;
    ifd->subIfdCapacity = cap;
    return true;
}

// Reads entries at the current position into list: count entries, dropping single
// unsupported ones; -1 when two follow each other or a read fails.
int read_entry_list(TIFF7File* f, TIFF7EntryList& list, std::uint16_t count) {
    std::vector<TIFF7IfdEntry*> got;
    // Reserving up front means that push_back cannot throw later, when the raw entry pointers have
    // no other owner.
    got.reserve(count);
    bool last_bad = false;
    int result = 0;
    for (std::uint16_t i = 0; i < count; ++i) {
        TIFF7IfdEntry* e = nullptr;
        // The result is 0 for an entry, 1 for an unsupported type whose 12 bytes were consumed,
        // and -1 for a failed read or no memory. On 1 no entry exists, so there is nothing to
        // free.
        const int r = TIFF7ReadIfdEntries(f, &e);
        if (r < 0) {
            result = -1;
            break;
        }
        if (r == 1) {
            // Bad, good, bad is accepted and leaves one entry; bad, bad is taken as a sign that
            // this is not a directory. Entries collected before the failure are still linked into
            // list below, and the caller must free them.
            if (last_bad) {
                TIFF7Error(" Entry %d, Unable to recover\n", int(i));
                result = -1;
                break;
            }
            TIFF7Error(" Entry %d\n", int(i));
            last_bad = true;
            continue;
        }
        last_bad = false;
        got.push_back(e);
    }
    // Files are meant to be sorted; a stable sort keeps the first of duplicated tags.
    std::stable_sort(got.begin(), got.end(), [](const TIFF7IfdEntry* a, const TIFF7IfdEntry* b) { return a->tag < b->tag; });
    TIFF7IfdEntry** tail = &list.first;
    const TIFF7IfdEntry* kept = nullptr;
    for (TIFF7IfdEntry* e : got) {
        // After the sort, equal tags are neighbours, so comparing with the last kept entry finds
        // every duplicate. Freeing the record alone is enough because entries just read own no
        // data.
        if (kept != nullptr && e->tag == kept->tag) {
            std::free(e);
            continue;
        }
        *tail = e;
        tail = &e->next;
        kept = e;
        ++list.count;
    }
    *tail = nullptr;
    return result;
}

// Bytes of an IFD's entries and its next field as written: 2 + 12 n + 4.
std::uint32_t entry_pos(std::uint32_t ifd_offset, int index) { return ifd_offset + 2 + 12 * std::uint32_t(index); }

// Writes count, entries and next offset of a directory at the current position (offset),
// with zero placeholders for values that live in data.
bool write_entries(TIFF7File* f, TIFF7EntryList& list, std::uint32_t next_offset) {
    // The whole directory goes out in one write, before any long value, so entry positions can be
    // computed from its offset and an index. The caller keeps the list within 65535 entries, since
    // the count is stored in 16 bits.
    std::vector<unsigned char> buf(2 + 12 * std::size_t(list.count) + 4);
    to_file16(f, buf.data(), static_cast<std::uint16_t>(list.count));
    unsigned char* p = buf.data() + 2;
    for (TIFF7IfdEntry* e = list.first; e != nullptr; e = e->next, p += 12) {
        if (e->dataSize == 0) e->fileBytes = std::min<std::uint32_t>(4, std::uint32_t(std::min<std::uint64_t>(std::uint64_t(e->count) * type_size(e->type), 4)));
        to_file16(f, p, e->tag);
        to_file16(f, p + 2, e->type);
        to_file32(f, p + 4, e->count);
        // A short value is already held as file-order bytes and must be copied raw. A big-endian
        // SHORT 5 is 00 05 00 00; passing it through to_file32 as a number would write 00 00 05
        // 00. With long data, value is a file position, a true number, and does need converting.
        if (e->dataSize == 0) std::memcpy(p + 8, &e->value, 4);
        else to_file32(f, p + 8, e->value);
    }
    to_file32(f, p, next_offset);
    return write_exact(f, buf.data(), std::uint32_t(buf.size()));
}

// Writes the value data of the entries that need it after the directory at dir_offset,
// and patches each value field.
bool write_value_data(TIFF7File* f, TIFF7EntryList& list, std::uint32_t dir_offset) {
    // Runs after write_entries, because it patches fields that must already exist. index follows
    // the list so that each entry's place can be computed: in a directory at 8, the entry with
    // index 2 starts at 8 + 2 + 24 = 34.
    int index = 0;
    for (TIFF7IfdEntry* e = list.first; e != nullptr; e = e->next, ++index) {
        if (e->dataSize == 0) continue;
        std::uint32_t pos = 0;
        if (!align_end(f, pos)) return false;
        if (TIFF7WriteBytes(f, e->data, e->dataSize) != 0) return false;
        e->value = pos;
        e->fileBytes = e->dataSize;
        // The value field comes after 2 bytes of tag, 2 of type and 4 of count, hence the 8.
        // patch32 goes back to the end, where the next value is appended.
        if (!patch32(f, entry_pos(dir_offset, index) + 8, pos)) return false;
    }
    return true;
}

const char* type_word(std::uint16_t t) {
    switch (t) {
    case TIFF7_BYTE: return "BYTE ";
    case TIFF7_ASCII: return "ASCII ";
    case TIFF7_SHORT: return "SHORT ";
    case TIFF7_LONG:
    case TIFF7_IFD: return "LONG ";
    case TIFF7_RATIONAL: return "RATIONAL ";
    case TIFF7_UNDEFINED: return "UNDEFINED ";
    case TIFF7_SRATIONAL: return "SRATIONAL ";
    default: return "UNSUPPORTED ";
    }
}

// Goes through the LONG getter, so a tag stored as SHORT or LONG is accepted; of a LONG the low 16
// bits are kept. On failure value is untouched.
int get_short(TIFF7File* f, const void* ifd, std::uint16_t tag, std::uint16_t* value) {
    std::uint32_t v = 0;
    if (value == nullptr || TIFF7GetLongValueByTag(f, ifd, tag, &v) != 0) return -1;
    *value = static_cast<std::uint16_t>(v);
    return 0;
}

// On success the caller owns the text and releases it with free; on failure it gets null. The
// terminating zero comes from TIFF7GetByteValuesByTag. label is a printf format with one %s.
int get_text(TIFF7File* f, const void* ifd, std::uint16_t tag, char** text, const char* label) {
    if (text == nullptr) return -1;
    *text = nullptr;
    std::uint32_t count = 0;
    std::uint8_t* bytes = nullptr;
    if (TIFF7GetByteValuesByTag(f, ifd, tag, &count, &bytes) != 0) return -1;
    *text = reinterpret_cast<char*>(bytes);
    if (label != nullptr) TIFF7Debug(label, *text);
    return 0;
}

// label is a printf format with one %d, which takes the count.
void dump_array(const char* label, std::uint32_t count, const std::uint32_t* a) {
    if (!debug_on() || !full_dumps()) return;
    std::fprintf(stderr, label, int(count));
    for (std::uint32_t i = 0; i < count; ++i) std::fprintf(stderr, " %ld,", long(a[i]));
    std::fputs("\n", stderr);
    std::fflush(stderr);
}

// The named value of a code table, printed as it stands.
struct Named {
    int code;
    const char* text;
};
// head and the table texts are printed as they are, while undefined is a printf format that takes
// the code. Unknown codes affect the trace alone; the getters still return them as successes.
void dump_named(const char* head, int code, const Named* table, std::size_t n, const char* undefined) {
    if (!debug_on() || !full_dumps()) return;
    std::fputs(head, stderr);
    for (std::size_t i = 0; i < n; ++i)
        if (table[i].code == code) {
            std::fputs(table[i].text, stderr);
            std::fflush(stderr);
            return;
        }
    std::fprintf(stderr, undefined, code);
    std::fflush(stderr);
}

// The caller owns the array. Null covers a missing tag as well as a failed read, which lets the
// strip reader treat the tag as optional.
std::uint32_t* long_array(TIFF7File* f, const void* ifd, std::uint16_t tag, std::uint32_t& count) {
    std::uint32_t* a = nullptr;
    if (TIFF7GetLongValueArrayByTag(f, ifd, tag, &count, &a) != 0) return nullptr;
    return a;
}

// One LONG fits the entry's own field, two or more live in separate data. TIFF7WriteIfd has to
// tell these cases apart when it looks for the sub-IFD slots.
bool set_longs(TIFF7File* f, TIFF7Ifd* ifd, std::uint16_t tag, std::uint32_t n, const std::uint32_t* v) {
    return TIFF7SetTagValues(f, ifd, tag, n, v, TIFF7_LONG) == 0;
}

}  // namespace
}  // namespace imgforge::tiff7

using namespace imgforge;
using namespace imgforge::tiff7;

namespace {

// Shared by both ways of opening; io must be ready for use. Once the guard is attached, failures
// go through TIFF7Close, which closes io and frees guard and handle, so the caller must not close
// it again.
TIFF7File* open_handle(const char* mode, TIFFFileIO* io, const char* path, int fd) {
    c_ptr<TIFF7File> f{c_new<TIFF7File>()};
    if (!f) return nullptr;
    auto guard = std::make_unique<ReadGuard>();
    f->io = io;
    // The guard is a C++ object inside a C record, so plain free would leak its set; TIFF7Close
    // deletes it through its real type.
    f->guard = guard.release();
    TIFF7File* h = f.get();
    const char m = mode != nullptr ? mode[0] : '\0';
    if (m == 'r' || m == 'a') {
        unsigned char b[8];
        std::uint32_t size = 0;
        // Seeking to the end yields the size against which all later reads are checked. A file
        // shorter than 8 bytes fails here and is reported below as not being a TIFF.
        const bool got = seek(h, 0, 2, &size) && seek(h, 0, 0) && read_exact(h, b, 8);
        h->fileSize = size;
        std::uint16_t magic = 0;
        if (got) {
            // Both bytes of the mark are equal, so it reads the same in either order: MM is
            // 0x4d4d, II is 0x4949. swap has to be set before from_file32 decodes the first
            // directory's offset.
            h->header.byteOrder = load_le16(b);
            if (h->header.byteOrder == 0x4d4d) {
                h->swap = 1;
                magic = load_be16(b + 2);
            } else if (h->header.byteOrder == 0x4949) {
                magic = load_le16(b + 2);
            }
            h->header.magic = magic;
            h->header.firstIfdOffset = from_file32(h, b + 4);
        }
        // magic stays 0 after a failed read or an unknown mark, so this single test catches those
        // as well as a wrong number.
        if (magic != 42) {
            if (path != nullptr) TIFF7Error("%s is not a TIFF file", path);
            else TIFF7Error("%d is not a TIFF file", fd);
            TIFF7Close(f.release());
            return nullptr;
        }
        // Appending starts at the end, because the writers add strips and tiles at the current
        // position.
        if (m == 'a' && !seek(h, 0, 2)) {
            TIFF7Close(f.release());
            return nullptr;
        }
        return f.release();
    }
    // Any other mode, a null one included, gets a new header at position 0. The order comes from
    // io->byteOrder, and anything but MM means little-endian.
    h->swap = io->byteOrder == 0x4d4d ? 1 : 0;
    h->header.byteOrder = h->swap ? 0x4d4d : 0x4949;
    h->header.magic = 42;
    unsigned char b[8];
    store_le16(b, h->header.byteOrder);
    to_file16(h, b + 2, 42);
    // The first directory's offset is unknown, so zero holds its place at position 4.
    // TIFF7SetFirstPrimaryIfd names that position as the patch location, and writing the directory
    // fills it.
    to_file32(h, b + 4, 0);
    if (!seek(h, 0, 0) || !write_exact(h, b, 8)) {
        TIFF7Close(f.release());
        return nullptr;
    }
    // A file being written has no fixed size, so the largest value keeps the range checks from
    // refusing data written through this handle.
    h->fileSize = 0xffffffffu;
    return f.release();
}

}  // namespace

extern "C" {

// ---- opening and closing -------------------------------------------------------------

IMGFORGE_API TIFF7File* TIFF7Open(const char* path, const char* mode, TIFFFileIO* io) {
    if (io == nullptr || io->open == nullptr) return nullptr;
    if (io->open(io, path, mode) != 0) return nullptr;
    // The interface is C, so no exception may leave it. The file was opened in this function, so
    // it is closed here when allocation throws.
    try {
        return open_handle(mode, io, path, -1);
    } catch (...) {
        io->close(io);
        return nullptr;
    }
}

IMGFORGE_API TIFF7File* TIFF7OpenFID(int fd, const char* mode, TIFFFileIO* io) {
    if (io == nullptr) return nullptr;
    // The caller has opened the descriptor already; io only receives it. After an exception io
    // stays open, and closing it is up to the caller.
    io->handle = fd;
    try {
        return open_handle(mode, io, nullptr, fd);
    } catch (...) {
        return nullptr;
    }
}

IMGFORGE_API int TIFF7Read(TIFF7File* file) {
    if (file == nullptr) return -1;
    // Position 4 holds the link to the first directory. TIFF7ReadIfdList expects to stand on such
    // a link, and the pages it reads get level 1, while child directories get 0.
    if (!seek(file, 4, 0)) return -1;
    return TIFF7ReadIfdList(file, &file->firstIfd, 1);
}

// Frees the directories attached to the handle together with it, so no directory or entry pointer
// from it may be used afterwards. Strip and tile readers and writers still hold file and must be
// ended first. A null file is accepted.
IMGFORGE_API int TIFF7Close(TIFF7File* file) {
    if (file == nullptr) return 0;
    // TIFF7DestroyIfd does not free gp, so it is released here while the first directory still
    // exists.
    if (file->firstIfd != nullptr && file->firstIfd->gp != nullptr) {
        TIFF7DestroyGPIfd(file->firstIfd->gp);
        file->firstIfd->gp = nullptr;
    }
    TIFF7DestroyAllIfds(file->firstIfd);
    if (file->io != nullptr && file->io->close != nullptr) file->io->close(file->io);
    delete static_cast<ReadGuard*>(file->guard);
    std::free(file);
    return 0;
}

// ---- reading directories --------------------------------------------------------------

IMGFORGE_API int TIFF7ReadIfdList(TIFF7File* file, TIFF7Ifd** head, int level) {
    // The file must stand on a 4-byte link. New directories are appended after those already in
    // head. The result is 0 when at least one was read, so a chain that breaks off partway still
    // counts as a success.
    if (file == nullptr || head == nullptr || file->guard == nullptr) return -1;
    TIFF7Ifd** tail = head;
    while (*tail != nullptr) tail = &(*tail)->next;
    std::uint32_t off = 0;
    if (!read32(file, off)) return -1;
    bool any = false;
    try {
        while (off != 0 && off != no_offset) {
            ReadGuard& g = guard_of(file);
            // Tested before TIFF7ReadIfd, which records the offset itself, so a loop ends the
            // chain with a message rather than a failed directory.
            if (g.visited.count(off) != 0) {
                TIFF7Error("IFD at offset %u was read before: the chain ends here\n", off);
                break;
            }
            // Only the 2-byte entry count is checked here; TIFF7ReadIfd checks the entries once it
            // knows how many there are.
            if (!inside(file, off, 2)) {
                TIFF7Error("IFD offset %u is past the end of the file (%u bytes)\n", off, file->fileSize);
                break;
            }
            if (g.ifds >= TIFF7_MAX_IFDS) {
                TIFF7Error("More than %d IFDs: the chain ends here\n", TIFF7_MAX_IFDS);
                break;
            }
            TIFF7Ifd* ifd = nullptr;
            if (!seek(file, off, 0) || TIFF7ReadIfd(file, &ifd) != 0) break;
            ifd->listLevel = level;
            *tail = ifd;
            tail = &ifd->next;
            any = true;
            // TIFF7ReadIfd leaves the file on the directory's next field, so this read fetches the
            // following link. Moving anything that seeks in between would break the chain.
            if (!read32(file, off)) break;
        }
    } catch (...) {
        // out of memory for the visited set: keep what was read
    }
    return any ? 0 : -1;
}

IMGFORGE_API int TIFF7ReadIfd(TIFF7File* file, TIFF7Ifd** out) {
    if (file == nullptr || out == nullptr || file->guard == nullptr) return -1;
    *out = nullptr;
    std::uint32_t pos = 0;
    // The directory starts at the current position, and that position is its identity for loop
    // detection. It is recorded before anything else is read, so a child that links back to its
    // parent is refused while the parent is still being read.
    if (!tell(file, pos)) return -1;
    ReadGuard& g = guard_of(file);
    try {
        if (!g.visited.insert(pos).second) return TIFF7Error("IFD at offset %u was read before\n", pos);
    } catch (...) {
        return -1;
    }
    ++g.ifds;
    std::uint16_t count = 0;
    if (!read16(file, count)) return -1;
    // Checked before memory is reserved for the entries. Ten entries need 2 + 120 = 122 bytes from
    // pos.
    if (!inside(file, pos, 2 + 12 * std::uint64_t(count)))
        return TIFF7Error("IFD at offset %u: %u entries pass the end of the file\n", pos, unsigned(count));
    c_ptr<TIFF7Ifd> ifd{c_new<TIFF7Ifd>()};
    if (!ifd) return -1;
    ifd->offset = pos;
    ifd->fromFile = 1;
    // Uses the file's count, not the list's: dropped or duplicate entries make the list shorter,
    // yet the next field stays where the file put it.
    ifd->nextLocation = pos + 2 + 12 * std::uint32_t(count);
    int r = -1;
    try {
        r = read_entry_list(file, ifd->list, count);
    } catch (...) {
        r = -1;
    }
    if (r != 0) {
        // The smart pointer frees the record alone, so the entries read so far have to go first.
        free_entries(ifd->list);
        return -1;
    }
    // The result is ignored on purpose of tolerance: a directory with unreadable children is still
    // returned, with whatever children could be read.
    TIFF7ReadSubIFD(file, ifd.get());
    // Reading children moves the file, so it is put back on the next field, where TIFF7ReadIfdList
    // reads on.
    if (!seek(file, ifd->nextLocation, 0)) {
        TIFF7DestroyIfd(ifd.release());
        return -1;
    }
    *out = ifd.release();
    return 0;
}

IMGFORGE_API int TIFF7ReadIfdEntries(TIFF7File* file, TIFF7IfdEntry** entry) {
    if (file == nullptr || entry == nullptr) return -1;
    *entry = nullptr;
    std::uint32_t pos = 0;
    unsigned char b[12];
    // All 12 bytes are consumed before the type is judged, so after an unsupported entry the file
    // stands at the next one and the caller can go on.
    if (!tell(file, pos) || !read_exact(file, b, 12)) return -1;
    const std::uint16_t tag = from_file16(file, b), type = from_file16(file, b + 2);
    const std::uint32_t count = from_file32(file, b + 4);
    TIFF7Debug("Tag %d: count = %d ", int(tag), int(count));
    const std::uint32_t ts = type_size(type);
    if (ts == 0) {
        TIFF7Debug("type = unknown\n");
        TIFF7Error("Tag 'type' err: Tag %d, Type %d ", int(tag), int(type));
        return 1;
    }
    switch (type) {
    case TIFF7_BYTE: TIFF7Debug("type = byte\n"); break;
    case TIFF7_ASCII: TIFF7Debug("type = ASCII\n"); break;
    case TIFF7_UNDEFINED: TIFF7Debug("type = undefined\n"); break;
    case TIFF7_SHORT: TIFF7Debug("type = short\n"); break;
    case TIFF7_LONG:
    case TIFF7_IFD: TIFF7Debug("type = long\n"); break;
    default: TIFF7Debug("type = rational\n"); break;
    }
    TIFF7IfdEntry* e = c_new<TIFF7IfdEntry>();
    if (e == nullptr) return -1;
    e->tag = tag;
    e->type = type;
    e->count = count;
    // A value of up to 4 bytes lies in the entry itself. For an entry at 10 holding one SHORT,
    // value becomes 18, the place of the field; for 20 ASCII bytes it is the offset stored there.
    // Either way value is a position that value_bytes can read.
    const bool inline_value = std::uint64_t(count) * ts <= 4;
    e->value = inline_value ? pos + 8 : from_file32(file, b + 8);
    e->fileBytes = std::uint32_t(std::min<std::uint64_t>(std::uint64_t(count) * ts, 0xffffffffu));
    *entry = e;
    return 0;
}

IMGFORGE_API int TIFF7ReadSubIFD(TIFF7File* file, TIFF7Ifd* ifd) {
    if (file == nullptr || ifd == nullptr || file->guard == nullptr) return -1;
    ReadGuard& g = guard_of(file);
    // Directories are read by mutual recursion: TIFF7ReadIfd calls this function, which calls
    // TIFF7ReadIfdList, which calls TIFF7ReadIfd. The depth is checked at this one point of the
    // circle, and a refused directory merely lacks its children.
    if (g.depth >= TIFF7_MAX_DEPTH) return TIFF7Error("SubIFD and hints nesting passes %d levels\n", TIFF7_MAX_DEPTH);
    ++g.depth;
    int result = 0;
    // Sorted tags let the scan stop past 34694, the highest tag of interest.
    for (const TIFF7IfdEntry* e = ifd->list.first; e != nullptr && e->tag <= 34694; e = e->next) {
        if (e->tag == 330) {
            if (e->type != TIFF7_LONG && e->type != TIFF7_IFD) continue;
            // The whole table of links is checked once before the loop, which also bounds the
            // number of rounds by the file's size. With one link, value points at the entry's
            // field, so the same arithmetic serves a single child and a table.
            if (!inside(file, e->value, 4 * std::uint64_t(e->count))) {
                result = TIFF7Error("SubIFD values of the IFD at %u pass the end of the file\n", ifd->offset);
                continue;
            }
            for (std::uint32_t i = 0; i < e->count; ++i) {
                TIFF7Ifd* chain = nullptr;
                // Reading a chain moves the file far away, so the position of each link is
                // computed afresh.
                if (!seek(file, std::int64_t(e->value) + 4 * std::int64_t(i), 0)) break;
                // An unreadable child is skipped and takes no slot, so an index in subIfds need
                // not equal the link's index in the file.
                if (TIFF7ReadIfdList(file, &chain, 0) != 0) continue;
                if (!grow_subifds(ifd)) {
                    // The chain has no owner until it is stored in the directory, so it must be
                    // destroyed here.
                    TIFF7DestroyAllIfds(chain);
                    result = -1;
                    break;
                }
                ifd->subIfds[ifd->subIfdCount++] = chain;
            }
        } else if ((e->tag == 445 || e->tag == 34694) && ifd->hints == nullptr && e->count >= 1 &&
                   (e->type == TIFF7_LONG || e->type == TIFF7_IFD)) {
            // The first of the two hint tags that yields a chain wins, because the condition above
            // requires hints to be null.
            if (seek(file, e->value, 0)) TIFF7ReadIfdList(file, &ifd->hints, 0);
        }
    }
    // No return lies between the increment and this line, so the depth is balanced however the
    // loop ends.
    --g.depth;
    return result;
}

IMGFORGE_API int TIFF7ReadGPIFD(TIFF7File* file, TIFF7GPIfd** out) {
    if (file == nullptr || out == nullptr) return -1;
    *out = nullptr;
    // The pages must have been read before. The offset is taken from the first page that carries
    // tag 400. The result belongs to the caller and is not attached to the page here.
    TIFF7Ifd* page = file->firstIfd;
    while (page != nullptr && TIFF7GetEntryByTag(page, 400) == nullptr) page = page->next;
    if (page == nullptr) return -1;
    std::uint32_t off = 0;
    if (TIFF7GetLongValueByTag(file, page, 400, &off) != 0 || off == 0 || !inside(file, off, 2)) return -1;
    std::uint16_t count = 0;
    if (!seek(file, off, 0) || !read16(file, count) || !inside(file, off, 2 + 12 * std::uint64_t(count))) return -1;
    c_ptr<TIFF7GPIfd> gp{c_new<TIFF7GPIfd>()};
    if (!gp) return -1;
    gp->offset = off;
    int r = -1;
    try {
        r = read_entry_list(file, gp->list, count);
    } catch (...) {
        r = -1;
    }
    if (r != 0) {
        free_entries(gp->list);
        return -1;
    }
    if (TIFF7GetEntryByTag(gp.get(), 34689) != nullptr) {
        // The table lies elsewhere: whoever reads on finds the position as the directory
        // left it, whether the table was read or not.
        std::uint32_t saved = 0;
        if (!tell(file, saved)) {
            TIFF7DestroyGPIfd(gp.release());
            return -1;
        }
        // Puts the file back when the block is left, on the error returns too.
        struct Restore {
            TIFF7File* file;
            std::uint32_t at;
            ~Restore() { seek(file, at, 0); }
        } restore{file, saved};
        std::uint32_t at = 0;
        if (TIFF7GetLongValueByTag(file, gp.get(), 34689, &at) != 0 || !seek(file, at, 0)) {
            TIFF7DestroyGPIfd(gp.release());
            return -1;
        }
        // Records follow each other; each takes at least 6 bytes, so the file bounds
        // their number.
        TIFF7SharedRecord** tail = &gp->shared;
        for (;;) {
            std::uint32_t rec_pos = 0;
            std::uint16_t items = 0;
            // A record is 2 bytes of count, 16 per item and 4 for the next offset: two items make
            // 38 bytes. Checking this before allocating keeps a false count from reserving memory
            // the file could not fill.
            if (!tell(file, rec_pos) || !read16(file, items) || !inside(file, rec_pos, 6 + 16 * std::uint64_t(items))) {
                TIFF7DestroyGPIfd(gp.release());
                return -1;
            }
            TIFF7SharedRecord* rec = c_new<TIFF7SharedRecord>();
            if (rec == nullptr) {
                TIFF7DestroyGPIfd(gp.release());
                return -1;
            }
            *tail = rec;
            // The record is linked before it is filled, so the error paths below can free it along
            // with the rest through TIFF7DestroyGPIfd.
            tail = &rec->next;
            rec->offset = rec_pos;
            rec->itemCount = items;
            // At least one item is requested, because calloc may return null for a size of 0,
            // which would look like a lack of memory.
            rec->items = static_cast<TIFF7SharedItem*>(std::calloc(std::max<std::size_t>(items, 1), sizeof(TIFF7SharedItem)));
            if (rec->items == nullptr) {
                TIFF7DestroyGPIfd(gp.release());
                return -1;
            }
            bool ok = true;
            for (std::uint16_t i = 0; i < items && ok; ++i) {
                TIFF7SharedItem& it = rec->items[i];
                ok = read32(file, it.first) && read32(file, it.second) && read16(file, it.kind) &&
                     read16(file, it.length) && read32(file, it.value);
            }
            if (!ok || !read32(file, rec->nextOffset)) {
                TIFF7DestroyGPIfd(gp.release());
                return -1;
            }
            // The next offset is used as an end mark alone: any other value means that another
            // record begins right where this one stopped.
            if (rec->nextOffset == 0) break;
        }
    }
    *out = gp.release();
    return 0;
}

// ---- looking up and reading values ------------------------------------------------------

IMGFORGE_API TIFF7IfdEntry* TIFF7GetEntryByTag(const void* ifd, uint16_t tag) {
    if (ifd == nullptr) return nullptr;
    // Stops at the first larger tag, so it depends on the ascending order kept by read_entry_list
    // and insert_sorted. The entry stays the property of the list.
    for (TIFF7IfdEntry* e = list_of(ifd)->first; e != nullptr && e->tag <= tag; e = e->next)
        if (e->tag == tag) return e;
    return nullptr;
}

IMGFORGE_API int TIFF7GetEntryNumberByTag(const void* ifd, uint16_t tag) {
    if (ifd == nullptr) return -1;
    // The index is the entry's place in the written directory, as entry_pos needs it, provided
    // that list and file hold the same entries.
    int i = 0;
    for (TIFF7IfdEntry* e = list_of(ifd)->first; e != nullptr; e = e->next, ++i)
        if (e->tag == tag) return i;
    return -1;
}

IMGFORGE_API int TIFF7DoesTagExist(const void*, const void* ifd, uint16_t tag) {
    // Returns 0 when the tag exists and -1 when it does not, so it must not be used as a truth
    // value.
    return TIFF7GetEntryByTag(ifd, tag) != nullptr ? 0 : -1;
}

IMGFORGE_API void* TIFF7ReadIfdEntryValue(TIFF7File* file, const TIFF7IfdEntry* entry) {
    if (file == nullptr || entry == nullptr) return nullptr;
    try {
        std::uint64_t size = 0;
        const std::uint32_t ts = type_size(entry->type);
        // Types of 1 byte get one zero byte beyond the count, on which TIFF7GetByteValuesByTag
        // relies. The result is in host order and the caller releases it with free.
        auto bytes = value_bytes(file, entry, size, ts == 1 ? 1 : 0);
        if (!bytes) return nullptr;
        swap_units(file, bytes.get(), size, unit_size(entry->type));
        return bytes.release();
    } catch (...) {
        return nullptr;
    }
}

IMGFORGE_API int TIFF7FindTagValues(TIFF7File* file, const void* ifd, uint16_t tag, void** values, uint32_t* count,
                                    uint16_t* type) {
    // On success values passes to the caller, who frees it. On a failed lookup values is null,
    // while count and type keep their former content.
    if (values == nullptr || count == nullptr || type == nullptr) return -1;
    *values = nullptr;
    const TIFF7IfdEntry* e = TIFF7GetEntryByTag(ifd, tag);
    if (e == nullptr) return -1;
    void* v = TIFF7ReadIfdEntryValue(file, e);
    if (v == nullptr) return -1;
    *values = v;
    *count = e->count;
    *type = e->type;
    return 0;
}

IMGFORGE_API int TIFF7GetByteValuesByTag(TIFF7File* file, const void* ifd, uint16_t tag, uint32_t* count,
                                         uint8_t** bytes) {
    if (count == nullptr || bytes == nullptr) return -1;
    *bytes = nullptr;
    void* v = nullptr;
    std::uint16_t type = 0;
    if (TIFF7FindTagValues(file, ifd, tag, &v, count, &type) != 0) return -1;
    // The type test has to precede the terminator: the spare byte exists for 1-byte types alone,
    // and for wider ones the count is not a byte index.
    if (type != TIFF7_BYTE && type != TIFF7_ASCII && type != TIFF7_UNDEFINED) {
        std::free(v);
        return -1;
    }
    *bytes = static_cast<std::uint8_t*>(v);
    (*bytes)[*count] = 0;
    return 0;
}

IMGFORGE_API int TIFF7GetLongValueByTag(TIFF7File* file, const void* ifd, uint16_t tag, uint32_t* value) {
    if (value == nullptr) return -1;
    const TIFF7IfdEntry* e = TIFF7GetEntryByTag(ifd, tag);
    // Accepts exactly one number, stored as LONG, IFD or SHORT. Tables of values have to go
    // through TIFF7GetLongValueArrayByTag.
    if (e == nullptr || e->count != 1) return -1;
    if (e->type != TIFF7_LONG && e->type != TIFF7_IFD && e->type != TIFF7_SHORT) return -1;
    c_ptr<void> v{TIFF7ReadIfdEntryValue(file, e)};
    if (!v) return -1;
    if (e->type == TIFF7_SHORT) {
        std::uint16_t s;
        std::memcpy(&s, v.get(), 2);
        *value = s;
    } else {
        std::memcpy(value, v.get(), 4);
    }
    return 0;
}

IMGFORGE_API int TIFF7GetLongValueArrayByTag(TIFF7File* file, const void* ifd, uint16_t tag, uint32_t* count,
                                             uint32_t** array) {
    if (count == nullptr || array == nullptr) return -1;
    *array = nullptr;
    void* v = nullptr;
    std::uint16_t type = 0;
    if (TIFF7FindTagValues(file, ifd, tag, &v, count, &type) != 0) return -1;
    // LONG values are already in the wanted form, so the block is handed over without a copy.
    // SHORT values are widened into a new block below, so callers see 32-bit numbers in both cases
    // and free one array.
    if (type == TIFF7_LONG || type == TIFF7_IFD) {
        *array = static_cast<std::uint32_t*>(v);
        return 0;
    }
    if (type == TIFF7_SHORT) {
        auto* wide = static_cast<std::uint32_t*>(std::calloc(std::max<std::uint32_t>(*count, 1), 4));
        if (wide != nullptr)
            for (std::uint32_t i = 0; i < *count; ++i) {
                std::uint16_t s;
                std::memcpy(&s, static_cast<unsigned char*>(v) + 2 * std::size_t(i), 2);
                wide[i] = s;
            }
        std::free(v);
        *array = wide;
        return wide != nullptr ? 0 : -1;
    }
    std::free(v);
    return -1;
}

IMGFORGE_API int TIFF7GetRationalValueByTag(TIFF7File* file, const void* ifd, uint16_t tag, uint32_t pair[2]) {
    if (pair == nullptr) return -1;
    const TIFF7IfdEntry* e = TIFF7GetEntryByTag(ifd, tag);
    if (e == nullptr || e->count != 1) return -1;
    // These two tags are also accepted as a single SHORT. Then pair[0] takes the number and
    // pair[1] stays as the caller set it.
    if ((tag == 286 || tag == 287) && e->type == TIFF7_SHORT) {
        std::uint32_t v = 0;
        if (TIFF7GetLongValueByTag(file, ifd, tag, &v) != 0) return -1;
        pair[0] = v;
        return 0;
    }
    if (e->type != TIFF7_RATIONAL && e->type != TIFF7_SRATIONAL) return -1;
    c_ptr<void> v{TIFF7ReadIfdEntryValue(file, e)};
    if (!v) return -1;
    // Numerator first, then denominator, each in host order. An SRATIONAL is copied bit for bit,
    // so a caller must read its two halves as signed.
    std::memcpy(pair, v.get(), 8);
    return 0;
}

IMGFORGE_API int TIFF7GetImageSize(TIFF7File* file, const void* ifd, uint32_t* width, uint32_t* length) {
    if (width == nullptr || length == nullptr) return -1;
    if (TIFF7GetLongValueByTag(file, ifd, 256, width) != 0 || TIFF7GetLongValueByTag(file, ifd, 257, length) != 0)
        return -1;
    TIFF7Debug("     width = %d, length = %d\n", int(*width), int(*length));
    return 0;
}

IMGFORGE_API int TIFF7GetTileSize(TIFF7File* file, const void* ifd, uint32_t* width, uint32_t* length) {
    if (width == nullptr || length == nullptr) return -1;
    if (TIFF7GetLongValueByTag(file, ifd, 322, width) != 0 || TIFF7GetLongValueByTag(file, ifd, 323, length) != 0)
        return -1;
    TIFF7Debug("     tile width = %d, tile length = %d\n", int(*width), int(*length));
    return 0;
}

IMGFORGE_API int TIFF7GetCompression(TIFF7File* file, const void* ifd, uint16_t* value) {
    if (get_short(file, ifd, 259, value) != 0) return -1;
    static const Named names[] = {
        {1, "1 dump mode\n"}, {2, "2 CCITT modified Huffman RLE\n"}, {3, "3 CCITT Group 3 fax encoding\n"},
        {4, "4 CCITT Group 4 fax encoding\n"}, {5, "5 Lempel-Ziv  & Welch\n"}, {6, "6 !6.0 JPEG"},
        {7, "7 %JPEG DCT compression\n"}, {32766, "32766 NeXT 2-bit RLE\n"}, {32771, "32771 #1 w/ word alignment\n"},
        {32773, "32773 Macintosh RLE\n"}, {32809, "32809 ThunderScan RLE\n"}, {32895, "32895 IT8 CT w/padding\n"},
        {32896, "32896 IT8 Linework RLE\n"}, {32897, "32897 IT8 Monochrome picture\n"},
        {32898, "32898 IT8 Binary line art\n"}, {32908, "32908 Pixar companded 10bit LZW\n"},
        {32909, "32909 Pixar companded 11bit ZIP\n"}, {32946, "32946 Deflate compression\n"},
        {32947, "32947 Kodak DCS encoding\n"}, {34661, "34661 ISO JBIG\n"}};
    dump_named("     compression: ", *value, names, std::size(names), "%d undefined compression method\n");
    return 0;
}

IMGFORGE_API int TIFF7GetPhotometric(TIFF7File* file, const void* ifd, uint16_t* value) {
    if (get_short(file, ifd, 262, value) != 0) return -1;
    static const Named names[] = {{0, "0 min value is white\n"}, {1, "1 min value is black\n"},
                                  {2, "2 RGB color model\n"},    {3, "3 color map indexed\n"},
                                  {4, "4 $holdout mask\n"},      {5, "5 !color separations\n"},
                                  {6, "6 !CCIR 601\n"},          {8, "8 !1976 CIE L*a*b*\n"}};
    dump_named("     photometric: ", *value, names, std::size(names), "%d undefined photometric interpretation\n");
    return 0;
}

IMGFORGE_API int TIFF7GetRowsPerStrip(TIFF7File* file, const void* ifd, uint32_t* value) {
    if (value == nullptr || TIFF7GetLongValueByTag(file, ifd, 278, value) != 0) return -1;
    TIFF7Debug("    rowsPerStrip = %d\n", int(*value));
    return 0;
}

IMGFORGE_API int TIFF7GetStripOffsets(TIFF7File* file, const void* ifd, uint32_t* count, uint32_t** array) {
    if (TIFF7GetLongValueArrayByTag(file, ifd, 273, count, array) != 0) return -1;
    dump_array("     StripOffsets = (%d)", *count, *array);
    return 0;
}

IMGFORGE_API int TIFF7GetStripByteCounts(TIFF7File* file, const void* ifd, uint32_t* count, uint32_t** array) {
    if (TIFF7GetLongValueArrayByTag(file, ifd, 279, count, array) != 0) return -1;
    dump_array("     StripByteCount = (%d)", *count, *array);
    return 0;
}

IMGFORGE_API int TIFF7GetStripRowCounts(TIFF7File* file, const void* ifd, uint32_t* count, uint32_t** array) {
    if (TIFF7GetLongValueArrayByTag(file, ifd, 559, count, array) != 0) return -1;
    dump_array("     StripRowCounts = (%d)", *count, *array);
    return 0;
}

IMGFORGE_API int TIFF7GetResolutions(TIFF7File* file, const void* ifd, uint32_t x[2], uint32_t y[2]) {
    if (TIFF7GetRationalValueByTag(file, ifd, 282, x) != 0 || TIFF7GetRationalValueByTag(file, ifd, 283, y) != 0)
        return -1;
    TIFF7Debug("     x-resolution = %f, y-resolution = %f\n", double(x[0] / (x[1] ? x[1] : 1)),
               double(y[0] / (y[1] ? y[1] : 1)));
    return 0;
}

IMGFORGE_API int TIFF7GetResolutionUnit(TIFF7File* file, const void* ifd, uint16_t* value) {
    if (get_short(file, ifd, 296, value) != 0) return -1;
    static const Named names[] = {{1, "1 no meaningful units\n"}, {2, "2 english\n"}, {3, "3 metric\n"}};
    dump_named("     resolution unit: ", *value, names, std::size(names), "%d undefined resolution unit\n");
    return 0;
}

IMGFORGE_API int TIFF7GetFillOrder(TIFF7File* file, const void* ifd, uint16_t* value) {
    if (get_short(file, ifd, 266, value) != 0) return -1;
    static const Named names[] = {{1, "1 most significant -> least\n"}, {2, "2 least significant -> most\n"}};
    dump_named("     fill order: ", *value, names, std::size(names), "%d undefined fill order\n");
    return 0;
}

IMGFORGE_API int TIFF7GetPlanarConfig(TIFF7File* file, const void* ifd, uint16_t* value) {
    if (get_short(file, ifd, 284, value) != 0) return -1;
    static const Named names[] = {{1, "1 single image plane\n"}, {2, "2 separate planes of data\n"}};
    dump_named("     planar config: ", *value, names, std::size(names), "%d undefined planar config\n");
    return 0;
}

IMGFORGE_API int TIFF7GetSamplesPerPixel(TIFF7File* file, const void* ifd, uint16_t* value) {
    if (get_short(file, ifd, 277, value) != 0) return -1;
    TIFF7Debug("     sample per pixel = %d\n", int(*value));
    return 0;
}

IMGFORGE_API int TIFF7GetBitsPerSample(TIFF7File* file, const void* ifd, uint32_t* count, uint16_t** bits) {
    if (count == nullptr || bits == nullptr) return -1;
    *bits = nullptr;
    std::uint32_t* wide = nullptr;
    if (TIFF7GetLongValueArrayByTag(file, ifd, 258, count, &wide) != 0) return -1;
    // The 32-bit array is temporary; this owner frees it on each return below. The caller gets the
    // narrowed copy and releases it with free.
    c_ptr<std::uint32_t> owner{wide};
    auto* b = static_cast<std::uint16_t*>(std::calloc(std::max<std::uint32_t>(*count, 1), 2));
    if (b == nullptr) return -1;
    for (std::uint32_t i = 0; i < *count; ++i) b[i] = static_cast<std::uint16_t>(wide[i]);
    if (debug_on()) {
        std::fputs("     bits per sample = ", stderr);
        for (std::uint32_t i = 0; i < *count; ++i) std::fprintf(stderr, " %ld,", long(b[i]));
        std::fputs("\n", stderr);
    }
    *bits = b;
    return 0;
}

IMGFORGE_API int TIFF7GetOrientation(TIFF7File* file, const void* ifd, uint16_t* value) {
    if (get_short(file, ifd, 274, value) != 0) return -1;
    static const Named names[] = {{1, "1 row 0 top, col 0 lhs\n"},    {2, "2 row 0 top, col 0 rhs\n"},
                                  {3, "3 row 0 bottom, col 0 rhs\n"}, {4, "4 row 0 bottom, col 0 lhs\n"},
                                  {5, "5 row 0 lhs, col 0 top\n"},    {6, "6 row 0 rhs, col 0 top\n"},
                                  {7, "7 row 0 rhs, col 0 bottom\n"}, {8, "8 row 0 lhs, col 0 bottom\n"}};
    dump_named("     orientation: ", *value, names, std::size(names), "%d undefined orientation\n");
    return 0;
}

IMGFORGE_API int TIFF7GetPositions(TIFF7File* file, const void* ifd, uint32_t x[2], uint32_t y[2]) {
    if (TIFF7GetRationalValueByTag(file, ifd, 286, x) != 0 || TIFF7GetRationalValueByTag(file, ifd, 287, y) != 0)
        return -1;
    // A denominator of 0 counts as 1 in the trace alone; the caller receives the pair as stored.
    TIFF7Debug("     x-position = %f, y-position = %f\n", double(x[0]) / (x[1] ? x[1] : 1),
               double(y[0]) / (y[1] ? y[1] : 1));
    return 0;
}

IMGFORGE_API int TIFF7GetRenderingHints(TIFF7File* file, const void* ifd, char** text) {
    // The text may be stored under either of two tags. 444 is tried first, and 34693 only when
    // that yields nothing.
    if (get_text(file, ifd, 444, text, "     image rendering hints: %s\n") == 0) return 0;
    return get_text(file, ifd, 34693, text, "     image rendering hints: %s\n");
}
IMGFORGE_API int TIFF7GetImageDescription(TIFF7File* file, const void* ifd, char** text) {
    // This getter and the text getters after it differ in tag and label. In each the caller owns
    // the returned string, and a missing tag gives -1 and a null pointer.
    return get_text(file, ifd, 270, text, "     image description: %s\n");
}
IMGFORGE_API int TIFF7GetDateTime(TIFF7File* file, const void* ifd, char** text) {
    return get_text(file, ifd, 306, text, "     date and time: %s\n");
}
IMGFORGE_API int TIFF7GetArtist(TIFF7File* file, const void* ifd, char** text) {
    return get_text(file, ifd, 315, text, "     artist: %s\n");
}
IMGFORGE_API int TIFF7GetMake(TIFF7File* file, const void* ifd, char** text) {
    return get_text(file, ifd, 271, text, "     scanner make: %s\n");
}
IMGFORGE_API int TIFF7GetModel(TIFF7File* file, const void* ifd, char** text) {
    return get_text(file, ifd, 272, text, "     scanner model: %s\n");
}
IMGFORGE_API int TIFF7GetTarget(TIFF7File* file, const void* ifd, char** text) {
    return get_text(file, ifd, 337, text, "     target printer: %s\n");
}
IMGFORGE_API int TIFF7GetHostComputer(TIFF7File* file, const void* ifd, char** text) {
    return get_text(file, ifd, 316, text, "     host computer: %s\n");
}
IMGFORGE_API int TIFF7GetCopyright(TIFF7File* file, const void* ifd, char** text) {
    return get_text(file, ifd, 33432, text, "     copyright: %s\n");
}
IMGFORGE_API int TIFF7GetDocumentName(TIFF7File* file, const void* ifd, char** text) {
    return get_text(file, ifd, 269, text, "     document name: %s\n");
}

// ---- building directories ---------------------------------------------------------------

IMGFORGE_API TIFF7Ifd* TIFF7CreateNewIfd(void) { return c_new<TIFF7Ifd>(); }
IMGFORGE_API TIFF7GPIfd* TIFF7CreateGPIfd(void) { return c_new<TIFF7GPIfd>(); }

IMGFORGE_API TIFF7IfdEntry* TIFF7AddIFDEntry(void* ifd, uint16_t tag) {
    if (ifd == nullptr) return nullptr;
    // An existing entry is returned with its old type, count and value. A new one has zeros there,
    // so the caller sets type and count before TIFF7SetIfdEntryValue, as TIFF7SetTagValues does.
    if (TIFF7IfdEntry* e = TIFF7GetEntryByTag(ifd, tag)) return e;
    // The directory's entry count is a 16-bit number in the file, so no further entry is added at
    // 65535.
    if (list_of(ifd)->count >= 0xffff) return nullptr;
    TIFF7IfdEntry* e = c_new<TIFF7IfdEntry>();
    if (e == nullptr) return nullptr;
    e->tag = tag;
    insert_sorted(*list_of(ifd), e);
    return e;
}

IMGFORGE_API int TIFF7SetIfdEntryValue(TIFF7File* file, TIFF7IfdEntry* entry, const void* values) {
    if (file == nullptr || entry == nullptr) return -1;
    // Type and count must be set already, since they give the number of bytes taken from values.
    // values is in host order and is copied, so the caller keeps its buffer.
    const std::uint32_t ts = type_size(entry->type);
    if (ts == 0) return -1;
    auto size = checked_mul(entry->count, ts);
    if (!size || *size > 0x7fffffffu || (*size > 0 && values == nullptr)) return -1;
    // Up to 4 bytes sit in the value field in file order, left-justified and padded with zeros:
    // SHORT 1 in a big-endian file is 00 01 00 00. dataSize 0 is the mark of this form, which the
    // writers test. Older long data are freed.
    if (*size <= 4) {
        unsigned char b[4] = {};
        if (*size > 0) std::memcpy(b, values, *size);
        swap_units(file, b, *size, unit_size(entry->type));
        std::free(entry->data);
        entry->data = nullptr;
        entry->dataSize = 0;
        std::memcpy(&entry->value, b, 4);
    } else {
        // When realloc fails the entry still has its old data. values must not point into those
        // data, because the block may move before the copy is made.
        auto* d = static_cast<unsigned char*>(std::realloc(entry->data, *size));
        if (d == nullptr) return -1;
        std::memcpy(d, values, *size);
        swap_units(file, d, *size, unit_size(entry->type));
        entry->data = d;
        // A value that had its own place in the file keeps it, so a rewrite lands there;
        // otherwise the field held the value itself and the data have no place yet.
        if (entry->fileBytes <= 4) entry->value = 0;
        entry->dataSize = std::uint32_t(*size);
    }
    // From now on value_bytes takes the value from the entry and no longer reads value as a file
    // position.
    entry->inMemory = 1;
    return 0;
}

IMGFORGE_API int TIFF7SetTagValues(TIFF7File* file, void* ifd, uint16_t tag, uint32_t count, const void* values,
                                   uint16_t type) {
    TIFF7IfdEntry* e = TIFF7AddIFDEntry(ifd, tag);
    if (e == nullptr) return -1;
    e->count = count;
    e->type = type;
    return TIFF7SetIfdEntryValue(file, e, values);
}

IMGFORGE_API int TIFF7SetShortValueByTag(TIFF7File* file, void* ifd, uint16_t tag, uint16_t value) {
    return TIFF7SetTagValues(file, ifd, tag, 1, &value, TIFF7_SHORT);
}
IMGFORGE_API int TIFF7SetLongValueByTag(TIFF7File* file, void* ifd, uint16_t tag, uint32_t value) {
    return TIFF7SetTagValues(file, ifd, tag, 1, &value, TIFF7_LONG);
}
IMGFORGE_API int TIFF7SetRationalValueByTag(TIFF7File* file, void* ifd, uint16_t tag, uint32_t numerator,
                                            uint32_t denominator) {
    const std::uint32_t pair[2] = {numerator, denominator};
    return TIFF7SetTagValues(file, ifd, tag, 1, pair, TIFF7_RATIONAL);
}

IMGFORGE_API int TIFF7SetFirstPrimaryIfd(TIFF7File* file, TIFF7Ifd* ifd) {
    if (file == nullptr || ifd == nullptr) return -1;
    // The handle takes the directory over, and TIFF7Close destroys it. A first directory set
    // earlier is replaced, not freed.
    file->firstIfd = ifd;
    ifd->patchLocation = 4;
    TIFF7Debug("\nThe Primary Ifd is set !");
    return 0;
}

IMGFORGE_API int TIFF7LinkNextIfd(TIFF7Ifd* chain, TIFF7Ifd* ifd) {
    if (chain == nullptr || ifd == nullptr) return -1;
    TIFF7Ifd* last = chain;
    while (last->next != nullptr) last = last->next;
    last->next = ifd;
    // If the predecessor is already in the file, its next field has a known place and the new
    // directory will patch it when written. Otherwise TIFF7WriteIfd sets the location when it
    // writes the predecessor. Without a stored nextLocation it is computed: offset 8 with 10
    // entries gives 8 + 120 + 2 = 130.
    if (last->offset != 0)
        ifd->patchLocation = last->nextLocation != 0 ? last->nextLocation : last->offset + 12 * std::uint32_t(last->list.count) + 2;
    return 0;
}

IMGFORGE_API int TIFF7LinkSubIfd(TIFF7Ifd* ifd, TIFF7Ifd* sub) {
    if (ifd == nullptr || sub == nullptr || !grow_subifds(ifd)) return -1;
    // The parent now owns sub and destroys it. The index also decides which 4-byte slot under tag
    // 330 receives the child's offset.
    ifd->subIfds[ifd->subIfdCount++] = sub;
    TIFF7Debug("\nA new subIfd is added !");
    return 0;
}

IMGFORGE_API int TIFF7AddNewSubIfd(TIFF7Ifd* ifd, TIFF7Ifd** sub) {
    if (ifd == nullptr || sub == nullptr) return -1;
    c_ptr<TIFF7Ifd> s{TIFF7CreateNewIfd()};
    // If linking fails the new record is freed here. After success the parent owns it, and the
    // caller's pointer is a loan.
    if (!s || TIFF7LinkSubIfd(ifd, s.get()) != 0) return -1;
    *sub = s.release();
    return 0;
}

IMGFORGE_API int TIFF7LinkHintsIfd(TIFF7Ifd* ifd, TIFF7Ifd* hints) {
    if (ifd == nullptr || hints == nullptr) return -1;
    // Ownership passes to ifd. The tag itself is added by TIFF7WriteIfd, so linking has to come
    // before writing.
    ifd->hints = hints;
    TIFF7Debug("\nA new hints Ifd is attched !");
    return 0;
}

IMGFORGE_API int TIFF7UpdateGPIFD(TIFF7File* file, TIFF7GPIfd* gp) {
    if (file == nullptr || gp == nullptr || gp->offset == 0) return -1;
    const int idx = TIFF7GetEntryNumberByTag(gp, 403);
    const TIFF7IfdEntry* e = TIFF7GetEntryByTag(gp, 403);
    // Rewrites the value of tag 403 in a directory that already has a place in the file. It must
    // have been set in memory and fit the field, because just those 4 bytes are overwritten; count
    // and type in the file stay.
    if (idx < 0 || e == nullptr || !e->inMemory || e->dataSize != 0) return -1;
    if (!seek(file, entry_pos(gp->offset, idx) + 8, 0) || !write_exact(file, &e->value, 4) || !seek(file, 0, 2))
        return -1;
    return 0;
}

IMGFORGE_API int TIFF7UpdateNumOfPages(TIFF7File* file, uint16_t total) {
    if (file == nullptr) return -1;
    int result = 0;
    // Sets the second number under tag 297 to the total. For page 3 with total 10, the pair (3, 0)
    // becomes (3, 10). Directories without the tag are left alone, and a failure is noted in
    // result without stopping the others.
    auto update = [&](TIFF7Ifd* ifd) {
        TIFF7IfdEntry* e = TIFF7GetEntryByTag(ifd, 297);
        if (e == nullptr || e->count == 0) return;
        if (e->type != TIFF7_SHORT && e->type != TIFF7_LONG) return;
        c_ptr<void> v{TIFF7ReadIfdEntryValue(file, e)};
        if (!v) {
            result = -1;
            return;
        }
        // The pair needs two numbers, so a count of 1 is raised to 2 and the first number is
        // carried over.
        const std::uint32_t n = std::max<std::uint32_t>(e->count, 2);
        if (e->type == TIFF7_SHORT) {
            std::vector<std::uint16_t> s(n, 0);
            std::memcpy(s.data(), v.get(), 2 * std::min<std::uint32_t>(e->count, 2));
            s[1] = total;
            e->count = n;
            if (TIFF7SetIfdEntryValue(file, e, s.data()) != 0) result = -1;
        } else {
            // Two LONGs take 8 bytes and live outside the entry, whereas two SHORTs fit into it.
            // TIFF7RewriteEntry handles both forms.
            std::vector<std::uint32_t> l(n, 0);
            std::memcpy(l.data(), v.get(), 4 * std::min<std::uint32_t>(e->count, 2));
            l[1] = total;
            e->count = n;
            if (TIFF7SetIfdEntryValue(file, e, l.data()) != 0) result = -1;
        }
        // A directory with offset 0 is not in the file yet; the new value goes out when it is
        // written.
        if (ifd->offset != 0 && TIFF7RewriteEntry(file, ifd, 297) != 0) result = -1;
    };
    try {
        // Child directories are visited only below a page that has the tag itself.
        for (TIFF7Ifd* p = file->firstIfd; p != nullptr; p = p->next) {
            const TIFF7IfdEntry* e = TIFF7GetEntryByTag(p, 297);
            if (e == nullptr || e->count == 0) continue;
            update(p);
            for (std::int32_t i = 0; i < p->subIfdCount; ++i)
                if (p->subIfds[i] != nullptr) update(p->subIfds[i]);
        }
    } catch (...) {
        return -1;
    }
    return result;
}

IMGFORGE_API int TIFF7RewriteEntry(TIFF7File* file, TIFF7Ifd* ifd, uint16_t tag) {
    if (file == nullptr || ifd == nullptr || ifd->offset == 0) return -1;
    const int idx = TIFF7GetEntryNumberByTag(ifd, tag);
    TIFF7IfdEntry* e = TIFF7GetEntryByTag(ifd, tag);
    if (idx < 0 || e == nullptr) return -1;
    const std::uint32_t place = entry_pos(ifd->offset, idx);
    // The file's entry must be the one the list says, or the list has changed since.
    std::uint16_t file_tag = 0;
    // Reading the tag back confirms that index and place belong together. An entry added since the
    // directory was written would shift the indexes, and the write would hit a neighbour.
    if (!seek(file, place, 0) || !read16(file, file_tag) || file_tag != tag) return -1;
    if (e->dataSize == 0) {
        // Count and value lie side by side, at 4 and 8 bytes into the entry. The type field is not
        // rewritten, so it has to match the one in the file.
        if (!seek(file, place + 4, 0) || !write32(file, e->count) || !write_exact(file, &e->value, 4)) return -1;
        return seek(file, 0, 2) ? 0 : -1;
    }
    // Position 0 belongs to the header, so value 0 means that the data have no place yet. Data
    // longer than the old place also go to the end: 12 bytes do not fit where 8 were. fileBytes
    // then records the new size for later rewrites.
    if (e->value == 0 || e->fileBytes < e->dataSize) {
        std::uint32_t pos = 0;
        if (!align_end(file, pos)) return -1;
        if (!seek(file, place + 4, 0) || !write32(file, e->count) || !write32(file, pos)) return -1;
        if (!seek(file, pos, 0) || TIFF7WriteBytes(file, e->data, e->dataSize) != 0) return -1;
        e->value = pos;
        e->fileBytes = e->dataSize;
    } else {
        if (!seek(file, place + 4, 0) || !write32(file, e->count)) return -1;
        if (!seek(file, e->value, 0) || TIFF7WriteBytes(file, e->data, e->dataSize) != 0) return -1;
    }
    // Whichever way was taken, the file is left at its end so that strips and tiles can be
    // appended.
    return seek(file, 0, 2) ? 0 : -1;
}

// ---- writing ------------------------------------------------------------------------------

IMGFORGE_API int TIFF7WriteBytes(TIFF7File* file, const void* data, uint32_t length) {
    return TIFF7WriteBytes2(file, data, length, 0);
}

IMGFORGE_API int TIFF7WriteBytes2(TIFF7File* file, const void* data, uint32_t length, uint32_t extra) {
    if (file == nullptr || (length > 0 && data == nullptr)) return -1;
    if (!write_exact(file, data, length)) return -1;
    static const unsigned char zeros[4] = {};
    // extra stands for bytes that count toward the 4-byte rhythm without being written here.
    // Length 10 with extra 0 needs 2 zeros, with extra 3 it needs 3. The outer remainder turns 4
    // into 0, and the 64-bit sum cannot wrap.
    const std::uint32_t pad = (4 - (std::uint64_t(length) + extra) % 4) % 4;
    return write_exact(file, zeros, pad) ? 0 : -1;
}

IMGFORGE_API int TIFF7WriteIfd(TIFF7File* file, TIFF7Ifd* ifd) {
    if (file == nullptr || ifd == nullptr) return -1;
    try {
        std::uint32_t pos = 0;
        if (!align_end(file, pos)) return -1;
        // From here on the directory counts as written, and later edits can go through
        // TIFF7RewriteEntry.
        ifd->offset = pos;
        TIFF7Debug("\n\nWrite an IFD at offset: %x ", pos);
        // Tells whoever points here. A location of 0 means that no one does yet; a parent or
        // predecessor written later finds the offset in this record.
        if (ifd->patchLocation != 0) {
            if (!patch32(file, ifd->patchLocation, pos)) return -1;
            TIFF7Debug("\n  mark this offset at location: %x ", ifd->patchLocation);
        }
        // The link tags must enter the list before its count is used, since each new entry moves
        // the next field by 12 bytes. Zeros hold the places until the real offsets are patched in.
        if (ifd->subIfdCount > 0) {
            std::vector<std::uint32_t> zeros(std::size_t(ifd->subIfdCount), 0);
            if (!set_longs(file, ifd, 330, std::uint32_t(ifd->subIfdCount), zeros.data())) return -1;
        }
        if (ifd->hints != nullptr) {
            const std::uint32_t zero = 0;
            if (TIFF7SetTagValues(file, ifd, 34694, 1, &zero, TIFF7_IFD) != 0) return -1;
        }
        if (ifd->list.count > 0xffff) return -1;
        const std::uint32_t next_field = entry_pos(pos, ifd->list.count);
        std::uint32_t next_offset = 0;
        if (ifd->next != nullptr) {
            // The following directory learns where its offset belongs. If it was written earlier
            // its offset is known and goes in at once, else 0 is stored and patched later.
            ifd->next->patchLocation = next_field;
            next_offset = ifd->next->offset;
            TIFF7Debug("\nNext Ifd offsetLocation is :%x", next_field);
        }
        TIFF7Debug("\n  the IFD tag entries start at: %x ", pos + 2);
        if (!write_entries(file, ifd->list, next_offset)) return -1;
        for (const TIFF7IfdEntry* e = ifd->list.first; e != nullptr; e = e->next) TIFF7DumpData(file, e);
        TIFF7Debug("\n  next IFD offset is: %x ", next_offset);
        ifd->nextLocation = next_field;
        // Must come before the search for slots: a table of several child offsets has no position
        // until its data are written.
        if (!write_value_data(file, ifd->list, pos)) return -1;
        std::uint32_t sub_slot = 0, hints_slot = 0;
        int index = 0;
        for (const TIFF7IfdEntry* e = ifd->list.first; e != nullptr; e = e->next, ++index) {
            // One child offset sits in the entry's own field, several form a table at e->value.
            // With the table at 200, children 0, 1 and 2 get the slots 200, 204 and 208.
            if (e->tag == 330) sub_slot = e->dataSize > 0 ? e->value : entry_pos(pos, index) + 8;
            if ((e->tag == 445 || e->tag == 34694) && e->dataSize == 0) hints_slot = entry_pos(pos, index) + 8;
        }
        for (std::int32_t i = 0; i < ifd->subIfdCount; ++i) {
            TIFF7Ifd* head = ifd->subIfds[i];
            if (head == nullptr || sub_slot == 0) continue;
            head->patchLocation = sub_slot + 4 * std::uint32_t(i);
            // head->offset is 0 for a child not yet written, and the slot then waits for it. A
            // child written first is linked by this patch.
            if (!patch32(file, head->patchLocation, head->offset)) return -1;
            TIFF7Debug("\n  child IFD offset: %x, at location %x", head->offset, head->patchLocation);
        }
        if (ifd->hints != nullptr && hints_slot != 0) {
            ifd->hints->patchLocation = hints_slot;
            if (!patch32(file, hints_slot, ifd->hints->offset)) return -1;
            TIFF7Debug("\n  hints IFD offset: %x, at location %x", ifd->hints->offset, hints_slot);
        }
        return seek(file, 0, 2) ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

IMGFORGE_API int TIFF7WriteGPIFD(TIFF7File* file, TIFF7GPIfd* gp) {
    if (file == nullptr || gp == nullptr) return -1;
    try {
        std::uint32_t pos = 0;
        if (!align_end(file, pos)) return -1;
        gp->offset = pos;
        TIFF7Ifd* first = file->firstIfd;
        if (first != nullptr) {
            TIFF7IfdEntry* e400 = TIFF7GetEntryByTag(first, 400);
            const int idx = TIFF7GetEntryNumberByTag(first, 400);
            // Without entry 400 in the first directory nothing is patched, and the file will hold
            // no link to this one.
            if (e400 != nullptr && e400->dataSize == 0) {
                // The value in memory too, so a first IFD written later carries it.
                to_file32(file, reinterpret_cast<unsigned char*>(&e400->value), pos);
                // Marks the field as holding the value itself, so value_bytes does not take the
                // offset for a position to read from.
                e400->inMemory = 1;
                if (first->offset != 0 && !patch32(file, entry_pos(first->offset, idx) + 8, pos)) return -1;
            }
        }
        // Added before the entries are written so that the field exists. The zero is replaced
        // below by the offset of the first shared record.
        if (gp->shared != nullptr && TIFF7SetLongValueByTag(file, gp, 34689, 0) != 0) return -1;
        if (gp->list.count > 0xffff) return -1;
        if (!write_entries(file, gp->list, 0)) return -1;
        if (!write_value_data(file, gp->list, pos)) return -1;
        const int idx = TIFF7GetEntryNumberByTag(gp, 34689);
        if (gp->shared != nullptr && idx >= 0) {
            const std::uint32_t slot = entry_pos(pos, idx) + 8;
            // Either order works: records written earlier supply their offset now, and records
            // written later patch this slot themselves.
            gp->shared->patchLocation = slot;
            if (!patch32(file, slot, gp->shared->offset)) return -1;
            TIFF7Debug("\n shared data table offset: %x, at location %x", gp->shared->offset, slot);
        }
        return seek(file, 0, 2) ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

IMGFORGE_API int TIFF7WriteSharedTable(TIFF7File* file, TIFF7GPIfd* gp) {
    if (file == nullptr || gp == nullptr) return -1;
    if (!seek(file, 0, 2)) return -1;
    for (TIFF7SharedRecord* r = gp->shared; r != nullptr; r = r->next) {
        std::uint32_t pos = 0;
        if (!tell(file, pos)) return -1;
        r->offset = pos;
        // patch32 ends at the end of the file, which is pos as nothing was appended; the seek
        // makes the record start there for certain. Records follow one another without padding, as
        // TIFF7ReadGPIFD expects.
        if (r->patchLocation != 0 && (!patch32(file, r->patchLocation, pos) || !seek(file, pos, 0))) return -1;
        if (!write16(file, r->itemCount)) return -1;
        for (std::uint16_t i = 0; i < r->itemCount; ++i) {
            const TIFF7SharedItem& it = r->items[i];
            if (!write32(file, it.first) || !write32(file, it.second) || !write16(file, 1) || !write16(file, it.length) ||
                !write32(file, it.value))
                return -1;
        }
        if (r->next != nullptr) {
            std::uint32_t here = 0;
            if (!tell(file, here)) return -1;
            // The next record's offset belongs in this record's last field. Zero is written there
            // first and replaced when that record is written, so the last one keeps the 0 that
            // ends the chain.
            r->next->patchLocation = here;
        }
        if (!write32(file, 0)) return -1;
    }
    return 0;
}

IMGFORGE_API int TIFF7WriteIfdList(TIFF7File* file, TIFF7Ifd* chain) {
    // Writes each directory of the chain followed by its hints. Sub-IFDs are not written here;
    // TIFF7WriteIfdAndChildren does that.
    for (TIFF7Ifd* i = chain; i != nullptr; i = i->next) {
        if (TIFF7WriteIfd(file, i) != 0) return -1;
        if (i->hints != nullptr && TIFF7WriteIfdList(file, i->hints) != 0) return -1;
    }
    return 0;
}

IMGFORGE_API int TIFF7WriteIfdAndChildren(TIFF7File* file, TIFF7Ifd* ifd) {
    if (file == nullptr || ifd == nullptr) return -1;
    // The parent goes first, which gives the children their patch locations. Each child written
    // afterwards fills its own slot. Within a child chain, writing one directory likewise prepares
    // the slot for the next.
    if (TIFF7WriteIfd(file, ifd) != 0) return -1;
    if (ifd->gp != nullptr && TIFF7WriteGPIFD(file, ifd->gp) != 0) return -1;
    for (std::int32_t s = 0; s < ifd->subIfdCount; ++s)
        for (TIFF7Ifd* c = ifd->subIfds[s]; c != nullptr; c = c->next)
            if (TIFF7WriteIfdAndChildren(file, c) != 0) return -1;
    if (ifd->hints != nullptr && TIFF7WriteIfdList(file, ifd->hints) != 0) return -1;
    return 0;
}

IMGFORGE_API int TIFF7WriteAllIfd(TIFF7File* file) {
    if (file == nullptr) return -1;
    // Shared records go first, so their offset is known when the directory that points to them is
    // written below.
    if (file->firstIfd != nullptr && file->firstIfd->gp != nullptr && file->firstIfd->gp->shared != nullptr &&
        TIFF7WriteSharedTable(file, file->firstIfd->gp) != 0)
        return -1;
    for (TIFF7Ifd* p = file->firstIfd; p != nullptr; p = p->next)
        if (TIFF7WriteIfdAndChildren(file, p) != 0) return -1;
    return 0;
}

// ---- strips and tiles ----------------------------------------------------------------------

IMGFORGE_API TIFF7StripWriter* TIFF7StartWriteStripData(TIFF7File* file, TIFF7Ifd* ifd) {
    if (file == nullptr || ifd == nullptr) return nullptr;
    c_ptr<TIFF7StripWriter> w{c_new<TIFF7StripWriter>()};
    if (!w) return nullptr;
    w->file = file;
    w->ifd = ifd;
    w->capacity = 10;
    w->offsets = static_cast<std::uint32_t*>(std::calloc(10, 4));
    w->byteCounts = static_cast<std::uint32_t*>(std::calloc(10, 4));
    w->rowCounts = static_cast<std::uint32_t*>(std::calloc(10, 4));
    // Both entries join the list before any strip is written. A directory written at this point
    // already contains them, and TIFF7EndWriteStripData can fill them in place rather than add
    // entries the file has no room for.
    TIFF7IfdEntry* a = TIFF7AddIFDEntry(ifd, 279);
    TIFF7IfdEntry* b = TIFF7AddIFDEntry(ifd, 273);
    if (w->offsets == nullptr || w->byteCounts == nullptr || w->rowCounts == nullptr || a == nullptr || b == nullptr) {
        std::free(w->offsets);
        std::free(w->byteCounts);
        std::free(w->rowCounts);
        return nullptr;
    }
    a->type = b->type = TIFF7_LONG;
    return w.release();
}

namespace {
// Tells whether one rows-per-strip number describes all strips: all but the last must be equal and
// the last no larger. {64, 64, 20} passes; {64, 32, 64} and {64, 64, 70} do not and need a row
// count per strip.
bool regular(const std::uint32_t* rows, std::uint32_t n) {
    if (n <= 1) return true;
    for (std::uint32_t i = 1; i + 1 < n; ++i)
        if (rows[i] != rows[0]) return false;
    return rows[n - 1] <= rows[0];
}
// Frees the writer and its arrays. The file and the directory are borrowed and stay.
void free_strip_writer(TIFF7StripWriter* w) {
    std::free(w->offsets);
    std::free(w->byteCounts);
    std::free(w->rowCounts);
    std::free(w);
}
}  // namespace

IMGFORGE_API TIFF7StripWriter* TIFF7StartWriteStripDataMRC(TIFF7File* file, TIFF7Ifd* ifd, uint32_t count,
                                                           const uint32_t* rowCounts) {
    if (file == nullptr || ifd == nullptr || count == 0 || rowCounts == nullptr || count > 0x3fffffffu) return nullptr;
    c_ptr<TIFF7StripWriter> w{c_new<TIFF7StripWriter>()};
    if (!w) return nullptr;
    w->file = file;
    w->ifd = ifd;
    w->capacity = count;
    // Marks a writer whose strip count and row counts are fixed in advance. It never grows, and
    // the rows passed with each strip are ignored.
    w->reserved = 1;
    w->offsets = static_cast<std::uint32_t*>(std::calloc(count, 4));
    w->byteCounts = static_cast<std::uint32_t*>(std::calloc(count, 4));
    w->rowCounts = static_cast<std::uint32_t*>(std::calloc(count, 4));
    if (w->offsets == nullptr || w->byteCounts == nullptr || w->rowCounts == nullptr) {
        free_strip_writer(w.release());
        return nullptr;
    }
    std::memcpy(w->rowCounts, rowCounts, std::size_t(count) * 4);
    // Zero tables of the final length go into the directory. If it is written before the strips,
    // its value places already have the right size, and the finished tables land there at the end.
    // byteCounts is still all zero, so it also serves as the placeholder for tag 559.
    bool ok = set_longs(file, ifd, 279, count, w->byteCounts);
    // The same test on the same counts is made when writing ends, so the tag chosen here is the
    // one rewritten then.
    if (regular(rowCounts, count)) ok = ok && TIFF7SetLongValueByTag(file, ifd, 278, rowCounts[0]) == 0;
    else ok = ok && set_longs(file, ifd, 559, count, w->byteCounts);
    ok = ok && set_longs(file, ifd, 273, count, w->offsets);
    if (!ok) {
        free_strip_writer(w.release());
        return nullptr;
    }
    return w.release();
}

IMGFORGE_API int TIFF7WriteNextStripData(TIFF7StripWriter* w, const void* data, uint32_t length, uint32_t rows) {
    if (w == nullptr) return -1;
    if (w->written == w->capacity) {
        if (w->reserved || w->capacity > 0x3fffffffu - 10) return -1;
        const std::uint32_t cap = w->capacity + 10;
        // Should one realloc fail, the arrays grown before it stay valid and capacity keeps the
        // old value, so the writer is still consistent.
        for (std::uint32_t** a : {&w->offsets, &w->byteCounts, &w->rowCounts}) {
            auto* g = static_cast<std::uint32_t*>(std::realloc(*a, std::size_t(cap) * 4));
            if (g == nullptr) return -1;
            *a = g;
        }
        w->capacity = cap;
    }
    std::uint32_t pos = 0;
    // A strip is written wherever the file stands, so nothing may leave it away from the end
    // between calls. The strip is recorded only once it is written.
    if (!tell(w->file, pos)) return -1;
    if (TIFF7WriteBytes(w->file, data, length) != 0) return -1;
    w->offsets[w->written] = pos;
    // The count leaves out the padding: a strip of 10 bytes at 200 is recorded as 10, and the next
    // one starts at 212.
    w->byteCounts[w->written] = length;
    if (!w->reserved) w->rowCounts[w->written] = rows;
    ++w->written;
    return 0;
}

IMGFORGE_API int TIFF7EndWriteStripData(TIFF7StripWriter* w) {
    if (w == nullptr) return -1;
    TIFF7File* f = w->file;
    TIFF7Ifd* ifd = w->ifd;
    // A reserved writer reports all its strips; those not written keep offset 0 and length 0.
    const std::uint32_t n = w->reserved ? w->capacity : w->written;
    int result = 0;
    if (n >= 1) {
        const bool reg = regular(w->rowCounts, n);
        // Each call stands before its && ok or is made first, so one failure does not keep the
        // remaining tags from being set.
        bool ok = set_longs(f, ifd, 279, n, w->byteCounts);
        if (reg) ok = TIFF7SetLongValueByTag(f, ifd, 278, w->rowCounts[0]) == 0 && ok;
        else ok = set_longs(f, ifd, 559, n, w->rowCounts) && ok;
        ok = set_longs(f, ifd, 273, n, w->offsets) && ok;
        if (!ok) result = -1;
        if (ifd->offset != 0) {
            // Failures mean the IFD is not in the file yet; its values go out with it.
            TIFF7RewriteEntry(f, ifd, 273);
            TIFF7RewriteEntry(f, ifd, 279);
            TIFF7RewriteEntry(f, ifd, reg ? 278 : 559);
        }
    }
    // A rewrite that failed may have left the file elsewhere, so it is moved to the end again. The
    // writer is freed whatever the result and must not be used after this.
    seek(f, 0, 2);
    free_strip_writer(w);
    return result;
}

IMGFORGE_API uint32_t TIFF7CalculateTileTotal(uint32_t width, uint32_t length, uint32_t tileWidth,
                                              uint32_t tileLength, uint32_t* across, uint32_t* down) {
    if (tileWidth == 0 || tileLength == 0) return 0;
    // A tile smaller than the image must be a multiple of 16 in that direction; a tile that covers
    // the image may have any size. 0 is the answer for every refusal, and also for an empty image.
    if (tileWidth < width && tileWidth % 16 != 0) return 0;
    if (tileLength < length && tileLength % 16 != 0) return 0;
    // Rounds up, so partial tiles at the edges count. An image of 1000 by 700 with tiles of 256 by
    // 256 gives 4 across and 3 down, 12 in all. 64 bits keep sum and product from wrapping.
    const std::uint64_t a = (std::uint64_t(width) + tileWidth - 1) / tileWidth;
    const std::uint64_t d = (std::uint64_t(length) + tileLength - 1) / tileLength;
    if (a * d > 0xffffffffu) return 0;
    if (across != nullptr) *across = std::uint32_t(a);
    if (down != nullptr) *down = std::uint32_t(d);
    return std::uint32_t(a * d);
}

IMGFORGE_API TIFF7TileWriter* TIFF7StartWriteTileData(TIFF7File* file, TIFF7Ifd* ifd, uint32_t width,
                                                      uint32_t length, uint32_t tileWidth, uint32_t tileLength) {
    if (file == nullptr || ifd == nullptr) return nullptr;
    std::uint32_t across = 0, down = 0;
    const std::uint32_t total = TIFF7CalculateTileTotal(width, length, tileWidth, tileLength, &across, &down);
    // Keeps the size of the two tables, 4 bytes per tile, below 4 GB. Unlike the strip writer,
    // this one leaves the directory untouched until TIFF7EndWriteTileData.
    if (total < 1 || total > 0x3fffffffu) return nullptr;
    c_ptr<TIFF7TileWriter> w{c_new<TIFF7TileWriter>()};
    if (!w) return nullptr;
    w->offsets = static_cast<std::uint32_t*>(std::calloc(total, 4));
    w->byteCounts = static_cast<std::uint32_t*>(std::calloc(total, 4));
    if (w->offsets == nullptr || w->byteCounts == nullptr) {
        std::free(w->offsets);
        std::free(w->byteCounts);
        return nullptr;
    }
    w->file = file;
    w->ifd = ifd;
    w->tileCount = total;
    w->tileWidth = tileWidth;
    w->tileLength = tileLength;
    w->across = across;
    w->down = down;
    return w.release();
}

IMGFORGE_API int TIFF7WriteNextTileData(TIFF7TileWriter* w, const void* data, uint32_t length) {
    // Tiles are stored in the order of the calls, and no more are taken than the image size gave.
    if (w == nullptr || w->next >= w->tileCount) return -1;
    std::uint32_t pos = 0;
    if (!tell(w->file, pos) || TIFF7WriteBytes(w->file, data, length) != 0) return -1;
    w->offsets[w->next] = pos;
    w->byteCounts[w->next] = length;
    ++w->next;
    return 0;
}

IMGFORGE_API int TIFF7EndWriteTileData(TIFF7TileWriter* w) {
    if (w == nullptr) return -1;
    TIFF7File* f = w->file;
    // The tags are set in memory alone. The directory has to be written after this call, or its
    // entries rewritten, to bring them into the file. Tiles never delivered keep offset 0 and
    // length 0.
    bool ok = TIFF7SetLongValueByTag(f, w->ifd, 322, w->tileWidth) == 0;
    ok = TIFF7SetLongValueByTag(f, w->ifd, 323, w->tileLength) == 0 && ok;
    ok = set_longs(f, w->ifd, 325, w->tileCount, w->byteCounts) && ok;
    ok = set_longs(f, w->ifd, 324, w->tileCount, w->offsets) && ok;
    std::free(w->offsets);
    std::free(w->byteCounts);
    std::free(w);
    return ok ? 0 : -1;
}

IMGFORGE_API TIFF7StripReader* TIFF7StartReadStripData(TIFF7File* file, TIFF7Ifd* ifd, int withHeaders) {
    if (file == nullptr || ifd == nullptr) return nullptr;
    c_ptr<TIFF7StripReader> r{c_new<TIFF7StripReader>()};
    if (!r) return nullptr;
    r->file = file;
    r->ifd = ifd;
    r->withHeaders = withHeaders;
    std::uint32_t n_off = 0, n_bytes = 0, n_rows = 0;
    r->offsets = long_array(file, ifd, 273, n_off);
    r->byteCounts = long_array(file, ifd, 279, n_bytes);
    bool ok = r->offsets != nullptr && r->byteCounts != nullptr && n_off == n_bytes && n_off > 0;
    if (ok) {
        r->rowCounts = long_array(file, ifd, 559, n_rows);
        // A row table of the wrong length is dropped and rows per strip is used instead. Without
        // either the reader is refused.
        if (r->rowCounts != nullptr && n_rows != n_off) {
            std::free(r->rowCounts);
            r->rowCounts = nullptr;
        }
        if (r->rowCounts == nullptr) ok = TIFF7GetLongValueByTag(file, ifd, 278, &r->rowsPerStrip) == 0;
    }
    // A missing image length is not an error here. It is needed just for the rows of the last
    // strip when no row table exists.
    r->hasLength = TIFF7GetLongValueByTag(file, ifd, 257, &r->imageLength) == 0;
    if (ok) {
        r->stripCount = n_off;
        for (std::uint32_t i = 0; i < n_off && ok; ++i) {
            // An empty strip is never read, so its offset is not checked.
            if (r->byteCounts[i] == 0) continue;
            // A strip must lie inside the file, which also bounds the buffer.
            ok = inside(file, r->offsets[i], r->byteCounts[i]);
            r->largest = std::max(r->largest, r->byteCounts[i]);
        }
        if (!ok) TIFF7Error("Strip data of the IFD at %u pass the end of the file\n", ifd->offset);
    }
    if (!ok) {
        // Frees a half-filled reader as well, since pointers not yet set are null.
        TIFF7EndReadStripData(r.release());
        return nullptr;
    }
    return r.release();
}

IMGFORGE_API int TIFF7ReadNextStripData(TIFF7StripReader* r, uint8_t** buffer, uint32_t capacity, uint32_t* bytes,
                                        uint32_t* rows) {
    if (r == nullptr || buffer == nullptr || bytes == nullptr || rows == nullptr) return -1;
    *bytes = 0;
    *rows = 0;
    if (r->next >= r->stripCount) return -1;
    // The index moves on before anything can fail, so after an error the next call reads the
    // following strip.
    const std::uint32_t i = r->next++;
    TIFF7Debug("Reading strip %d\n", int(i));
    if (r->rowCounts != nullptr) {
        *rows = r->rowCounts[i];
    } else if (i + 1 < r->stripCount) {
        *rows = r->rowsPerStrip;
    } else {
        if (!r->hasLength) return -1;
        const std::uint32_t rps = r->rowsPerStrip;
        // The last strip holds what remains: 1000 rows in strips of 300 leave 100. 900 rows leave
        // 0, which means a full strip of 300. With 0 rows per strip the single strip takes the
        // whole length, and no division by zero occurs.
        const std::uint32_t rest = rps != 0 ? r->imageLength % rps : r->imageLength;
        *rows = rest != 0 ? rest : rps;
    }
    const std::uint32_t n = r->byteCounts[i];
    // An empty strip is a success with its row count, 0 bytes and an untouched buffer.
    if (n == 0) return 0;
    if (!seek(r->file, r->offsets[i], 0)) return -1;
    // A non-null *buffer is taken as the caller's own and checked against capacity. To get the
    // reader's buffer, set *buffer to null before every call, as this function stores its own
    // pointer there. That buffer is overwritten by later strips and freed with the reader.
    std::uint8_t* dst = *buffer;
    if (dst != nullptr) {
        if (capacity < n) return TIFF7Error("Strip %u holds %u bytes, more than the buffer's %u\n", i, n, capacity);
    } else {
        if (r->buffer == nullptr) {
            r->buffer = static_cast<std::uint8_t*>(std::malloc(r->largest));
            if (r->buffer == nullptr) return -1;
        }
        dst = r->buffer;
        *buffer = dst;
    }
    if (r->withHeaders) {
        TIFF7StripHeader& h = r->header;
        std::free(h.values);
        h.values = nullptr;
        std::uint8_t kind = 0;
        if (!read_exact(r->file, &kind, 1) || !read16(r->file, h.count)) return -1;
        h.kind = kind;
        // The header is 1 byte of kind, 2 of count, 4 per value and 4 for the last number. Its
        // first 3 bytes are read already, and the rest is checked before values is allocated.
        if (!inside(r->file, std::uint64_t(r->offsets[i]) + 3, 4 * std::uint64_t(h.count) + 4)) return -1;
        h.values = static_cast<std::uint32_t*>(std::calloc(std::max<std::uint16_t>(h.count, 1), 4));
        if (h.values == nullptr) return -1;
        for (std::uint16_t k = 0; k < h.count; ++k)
            if (!read32(r->file, h.values[k])) return -1;
        // Going back to the strip's start means that the caller's bytes include the header.
        if (!read32(r->file, h.last) || !seek(r->file, r->offsets[i], 0)) return -1;
    }
    if (!read_exact(r->file, dst, n)) return -1;
    *bytes = n;
    return 0;
}

IMGFORGE_API int TIFF7EndReadStripData(TIFF7StripReader* r) {
    if (r == nullptr) return 0;
    // Strip buffers and header values handed out by the reader end with it; copy what is needed
    // longer.
    std::free(r->offsets);
    std::free(r->byteCounts);
    std::free(r->rowCounts);
    std::free(r->buffer);
    std::free(r->header.values);
    std::free(r);
    return 0;
}

IMGFORGE_API TIFF7TileReader* TIFF7StartReadTileData(TIFF7File* file, TIFF7Ifd* ifd, uint32_t imageWidth,
                                                     uint32_t imageLength) {
    if (file == nullptr || ifd == nullptr) return nullptr;
    c_ptr<TIFF7TileReader> r{c_new<TIFF7TileReader>()};
    if (!r) return nullptr;
    r->file = file;
    r->ifd = ifd;
    std::uint32_t n_off = 0, n_bytes = 0;
    bool ok = TIFF7GetLongValueByTag(file, ifd, 322, &r->tileWidth) == 0 &&
              TIFF7GetLongValueByTag(file, ifd, 323, &r->tileLength) == 0;
    if (ok) {
        r->offsets = long_array(file, ifd, 324, n_off);
        r->byteCounts = long_array(file, ifd, 325, n_bytes);
        const std::uint32_t total =
            TIFF7CalculateTileTotal(imageWidth, imageLength, r->tileWidth, r->tileLength, &r->across, &r->down);
        // Both tables must agree with each other and with the number of tiles computed from the
        // caller's image size, so a wrong size refuses the reader. total > 0 also rejects tile
        // sizes that TIFF7CalculateTileTotal does not accept.
        ok = r->offsets != nullptr && r->byteCounts != nullptr && n_off == n_bytes && n_off == total && total > 0;
        if (!ok) TIFF7Debug("Can't read tile: tile numbers mismatched !!\n");
        r->tileCount = n_off;
        for (std::uint32_t i = 0; i < n_off && ok; ++i) {
            if (r->byteCounts[i] == 0) continue;
            ok = inside(file, r->offsets[i], r->byteCounts[i]);
            r->largest = std::max(r->largest, r->byteCounts[i]);
        }
    }
    if (!ok) {
        TIFF7EndReadTileData(r.release());
        return nullptr;
    }
    return r.release();
}

IMGFORGE_API int TIFF7ReadNextTileData(TIFF7TileReader* r, uint8_t** buffer, uint32_t* bytes) {
    if (r == nullptr || buffer == nullptr || bytes == nullptr) return -1;
    *bytes = 0;
    if (r->next >= r->tileCount) return -1;
    const std::uint32_t i = r->next++;
    TIFF7Debug("Reading Tile %d\n", int(i));
    const std::uint32_t n = r->byteCounts[i];
    // Unlike an empty strip, an empty tile is reported as -1 with 0 bytes. The index has moved on,
    // so the caller may continue with the next tile.
    if (n == 0) return -1;
    if (r->buffer == nullptr) {
        // One buffer, as large as the largest tile, serves all calls, so the pointer given out is
        // good until the next tile is read or the reader ends.
        r->buffer = static_cast<std::uint8_t*>(std::malloc(r->largest));
        if (r->buffer == nullptr) return -1;
    }
    if (!seek(r->file, r->offsets[i], 0) || !read_exact(r->file, r->buffer, n)) return -1;
    *buffer = r->buffer;
    *bytes = n;
    return 0;
}

IMGFORGE_API int TIFF7EndReadTileData(TIFF7TileReader* r) {
    if (r == nullptr) return 0;
    std::free(r->offsets);
    std::free(r->byteCounts);
    std::free(r->buffer);
    std::free(r);
    return 0;
}

// ---- destroying -----------------------------------------------------------------------------

IMGFORGE_API void TIFF7DestroyIfd(TIFF7Ifd* ifd) {
    if (ifd == nullptr) return;
    // Takes the children and hints along but not the following directory or gp. A directory still
    // linked from a chain or a parent has to be unlinked before this is called on it.
    free_entries(ifd->list);
    for (std::int32_t i = 0; i < ifd->subIfdCount; ++i) TIFF7DestroyAllIfds(ifd->subIfds[i]);
    std::free(ifd->subIfds);
    TIFF7DestroyAllIfds(ifd->hints);
    std::free(ifd);
}

IMGFORGE_API void TIFF7DestroyAllIfds(TIFF7Ifd* chain) {
    while (chain != nullptr) {
        // The link is read first, because the record is gone after the call. Together with
        // TIFF7DestroyIfd this recurses as deep as the tree.
        TIFF7Ifd* n = chain->next;
        TIFF7DestroyIfd(chain);
        chain = n;
    }
}

IMGFORGE_API void TIFF7DestroyGPIfd(TIFF7GPIfd* gp) {
    if (gp == nullptr) return;
    free_entries(gp->list);
    destroy_shared(gp->shared);
    std::free(gp);
}

// ---- diagnostics ----------------------------------------------------------------------------

IMGFORGE_API int TIFF7Debug(const char* format, ...) {
    // Returns 0 whether or not anything is printed. Flushing after each message keeps the trace
    // complete up to the point where a process stops.
    if (!debug_on() || format == nullptr) return 0;
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fflush(stderr);
    return 0;
}

IMGFORGE_API int TIFF7Error(const char* format, ...) {
    if (format == nullptr) return -1;
    va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fflush(stderr);
    // The constant -1 lets callers report and fail in one statement, as in return TIFF7Error(...).
    // Unlike TIFF7Debug, it prints whether or not tracing is on.
    return -1;
}

IMGFORGE_API void TIFF7DumpData(TIFF7File* file, const TIFF7IfdEntry* e) {
    if (file == nullptr || e == nullptr || !debug_on()) return;
    std::fprintf(stderr, "%d: %s(%d) %d <", int(e->tag), type_word(e->type), int(e->type), int(e->count));
    const std::uint32_t ts = type_size(e->type);
    const std::uint64_t size = std::uint64_t(e->count) * ts;
    // Shows what the entry holds in memory and reads nothing from the file.
    const unsigned char* v = e->dataSize > 0 ? e->data : reinterpret_cast<const unsigned char*>(&e->value);
    const std::uint64_t avail = e->dataSize > 0 ? e->dataSize : 4;
    // The count may promise more bytes than are held, so the smaller number bounds the loops. The
    // numbers are decoded with the file's byte order because values are stored that way.
    const std::uint64_t n = std::min(size, avail);
    switch (e->type) {
    case TIFF7_ASCII: std::fprintf(stderr, "%.*s", int(n), reinterpret_cast<const char*>(v)); break;
    case TIFF7_BYTE:
    case TIFF7_UNDEFINED:
        for (std::uint64_t i = 0; i < n; ++i) std::fprintf(stderr, "0x%2x ", v[i]);
        break;
    case TIFF7_SHORT:
        for (std::uint64_t i = 0; i + 2 <= n; i += 2) std::fprintf(stderr, "%d ", int(from_file16(file, v + i)));
        break;
    case TIFF7_LONG:
    case TIFF7_IFD:
        for (std::uint64_t i = 0; i + 4 <= n; i += 4) std::fprintf(stderr, "%u ", from_file32(file, v + i));
        break;
    default: break;
    }
    std::fputs(">\n", stderr);
    std::fflush(stderr);
}

}  // extern "C"
