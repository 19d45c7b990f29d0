// The cabinet library: FCI writes one-folder MSZIP cabinets, FDI reads cabinets, both only
// through the caller's callbacks.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bpcabinet.h"

namespace {

// Writes and reads Microsoft cabinet files, with file access going through callbacks the caller
// supplies. For writing, add_file collects source bytes into blocks, emit_block compresses and
// checksums each into a scratch file, and flush_cabinet writes the header and tables followed by
// the scratch content. For reading, FdiCopy::run parses the tables through Reader, asks the caller
// about each file and has FolderReader decode the blocks it needs. FCIFlushCabinet must come
// before FCIDestroy, which discards the scratch file without writing a cabinet.
constexpr size_t header_bytes = 36;
constexpr size_t max_block_data = CB_MAX_CHUNK + 6144;  // the format's bound on a block's coded bytes
// The first two flags announce the names of a neighbouring cabinet in the header, the third the
// sizes of reserved areas.
constexpr uint16_t flag_prev = 1, flag_next = 2, flag_reserve = 4;
// These stand in a file's folder field in place of an index when the file's data crosses a cabinet
// boundary.
constexpr uint16_t folder_continued_from_prev = 0xFFFD, folder_continued_to_next = 0xFFFE,
                   folder_continued_both = 0xFFFF;
// Kept inside the stored attributes: add_file sets it, and run strips it and reports it
// separately.
constexpr USHORT attrib_exec = 0x40;
// The values of the Microsoft C runtime's open flags, spelled out because the callbacks expect
// those and the host's own may differ.
constexpr int o_rdonly = 0, o_rdwr = 2, o_creat = 0x100, o_trunc = 0x200, o_excl = 0x400, o_sequential = 0x20,
              o_binary = 0x8000;
constexpr int s_iread = 0x100, s_iwrite = 0x80;

// Written byte by byte, so the output is little-endian on a host of either byte order.
void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The format's block checksum: little-endian words XORed, the tail's bytes taken high first.
uint32_t cab_checksum(const uint8_t* data, size_t bytes, uint32_t seed) {
    // The seed lets one sum continue another, as block_checksum does.
    uint32_t sum = seed;
    size_t words = bytes / 4;
    // Two words at a time: the XOR of 64-bit little-endian loads folds to that of the words.
    uint64_t pairs = 0;
    for (; words >= 2; words -= 2, data += 8) {
        uint64_t pair;
        // memcpy because the data need not be aligned for a 64-bit load.
        std::memcpy(&pair, data, 8);
        if constexpr (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__) pair = __builtin_bswap64(pair);
        pairs ^= pair;
    }
    // For words a, b, c, d the low half holds a ^ c and the high half b ^ d, so folding them gives
    // the XOR of the four.
    sum ^= uint32_t(pairs) ^ uint32_t(pairs >> 32);
    // At most one whole word is left after the pairs.
    for (; words > 0; --words, data += 4) sum ^= get32(data);
    uint32_t tail = 0;
    // Left-over bytes 01 02 03 make 0x010203, the reverse of the order within whole words.
    switch (bytes & 3) {
        case 3: tail |= uint32_t(*data++) << 16; [[fallthrough]];
        case 2: tail |= uint32_t(*data++) << 8; [[fallthrough]];
        case 1: tail |= *data; break;
        default: break;
    }
    return sum ^ tail;
}

uint32_t block_checksum(const uint8_t* data, size_t bytes, uint16_t coded, uint16_t plain) {
    const uint8_t sizes[4] = {uint8_t(coded), uint8_t(coded >> 8), uint8_t(plain), uint8_t(plain >> 8)};
    // The data is summed first and the two sizes, in header order, are folded in after it, so a
    // changed size also shows as a mismatch.
    return cab_checksum(sizes, 4, cab_checksum(data, bytes, 0));
}

void set_error(ERF* erf, int oper, int type) {
    if (erf == nullptr) return;
    erf->erfOper = oper;
    erf->erfType = type;
    erf->fError = 1;
}

// A joined name as the open callbacks take it, or false when it does not fit.
bool join_name(char* out, size_t cap, const char* path, const char* name) {
    const size_t a = path ? std::strlen(path) : 0, b = name ? std::strlen(name) : 0;
    // The extra one is for the terminator. No separator is put between the parts, so a path must
    // end with its own.
    if (a + b + 1 > cap) return false;
    if (a) std::memcpy(out, path, a);
    if (b) std::memcpy(out + a, name, b);
    out[a + b] = 0;
    return true;
}

// ---- FCI ---------------------------------------------------------------------------------

struct FciFile {
    std::string name;
    uint32_t bytes;
    // Counted in the folder's uncompressed bytes, not in the cabinet.
    uint32_t folder_offset;
    uint16_t folder;
    USHORT date, time, attribs;
};

struct FciFolder {
    uint32_t data_start;  // in the scratch file
    uint16_t blocks;
    TCOMP type;
};

struct Fci {
    ERF* erf;
    PFNFCIFILEPLACED placed;
    PFNFCIALLOC alloc;
    PFNFCIFREE free;
    PFNFCIOPEN open;
    PFNFCIREAD read;
    PFNFCIWRITE write;
    PFNFCICLOSE close;
    PFNFCISEEK seek;
    PFNFCIDELETE remove;
    // A copy taken at creation, so later changes to the caller's structure have no effect here.
    CCAB ccab;
    void* pv;
    char temp_name[CB_MAX_FILENAME] = {};
    INT_PTR temp = -1;
    uint32_t temp_bytes = 0;  // block headers and data of every folder so far
    std::vector<FciFile> files;
    std::vector<FciFolder> folders;
    // The open folder: its type, block count, where its blocks start, the bytes not yet in
    // a block and the previous block's bytes, which are the next block's deflate history.
    bool folder_open = false;
    TCOMP folder_type = tcompTYPE_MSZIP;
    uint32_t folder_blocks = 0;
    uint32_t folder_start = 0;
    // Uncompressed bytes added to the open folder so far; the next file's offset in it.
    uint64_t folder_plain = 0;
    // Holds less than CB_MAX_CHUNK bytes between reads, since a full block is emitted at once.
    std::vector<uint8_t> pending;
    std::vector<uint8_t> history;
    z_stream z{};
    bool z_ready = false;

    ~Fci() {
        // Frees the zlib state alone. The scratch file needs the callbacks and is closed by
        // FCIDestroy.
        if (z_ready) deflateEnd(&z);
    }

    // Always returns false, so a failing path can record the error and return in one statement.
    bool fail(int oper, int type = 0) {
        set_error(erf, oper, type);
        return false;
    }

    bool write_all(INT_PTR hf, const uint8_t* data, size_t bytes, int failure) {
        while (bytes > 0) {
            const UINT n = UINT(std::min<size_t>(bytes, 1u << 20));
            int err = 0;
            const UINT done = write(hf, const_cast<uint8_t*>(data), n, &err, pv);
            // A short write counts as failure. The code comes from the caller because this serves
            // both the scratch file and the cabinet.
            if (done != n) return fail(failure, err);
            data += n;
            bytes -= n;
        }
        return true;
    }

    bool emit_block(PFNFCISTATUS status) {
        const uint8_t* plain = pending.data();
        const size_t plain_bytes = pending.size();
        // Eight bytes are kept free for the block header, which is filled in once the coded size
        // is known: checksum, coded size, uncompressed size.
        std::vector<uint8_t> block(8);
        if (folder_type == tcompTYPE_MSZIP) {
            if (!z_ready) {
                // Negative window bits make raw deflate without a zlib header, with the 32K window
                // MSZIP uses.
                if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return fail(FCIERR_ALLOC_FAIL);
                z_ready = true;
            } else if (deflateReset(&z) != Z_OK) {
                return fail(FCIERR_MCI_FAIL);
            }
            // Each block is a complete deflate stream of its own but may refer back to the
            // previous block's bytes. The dictionary has to be set after the reset, which drops
            // it.
            if (!history.empty() && deflateSetDictionary(&z, history.data(), uInt(history.size())) != Z_OK)
                return fail(FCIERR_MCI_FAIL);
            const size_t bound = deflateBound(&z, uLong(plain_bytes)) + 16;
            block.resize(8 + 2 + bound);
            block[8] = 'C';
            block[9] = 'K';
            z.next_in = const_cast<Bytef*>(plain);
            z.avail_in = uInt(plain_bytes);
            z.next_out = block.data() + 10;
            z.avail_out = uInt(bound);
            // The output has room for the worst case, so one call must finish the stream; another
            // result is an error.
            if (deflate(&z, Z_FINISH) != Z_STREAM_END) return fail(FCIERR_MCI_FAIL);
            // What deflate did not use of the bound is cut off, leaving 8 header bytes, the two
            // signature bytes and the coded data.
            block.resize(10 + (bound - z.avail_out));
            if (block.size() - 8 > max_block_data) return fail(FCIERR_MCI_FAIL);
            history.assign(plain, plain + plain_bytes);
        } else {
            block.insert(block.end(), plain, plain + plain_bytes);
        }
        // Both sizes fit 16 bits: the coded one was held to max_block_data, and a block has at
        // most CB_MAX_CHUNK plain bytes.
        const uint16_t coded = uint16_t(block.size() - 8), uncoded = uint16_t(plain_bytes);
        const uint32_t sum = block_checksum(block.data() + 8, coded, coded, uncoded);
        block[0] = uint8_t(sum);
        block[1] = uint8_t(sum >> 8);
        block[2] = uint8_t(sum >> 16);
        block[3] = uint8_t(sum >> 24);
        block[4] = uint8_t(coded);
        block[5] = uint8_t(coded >> 8);
        block[6] = uint8_t(uncoded);
        block[7] = uint8_t(uncoded >> 8);
        // The folder entry stores the block count in 16 bits, and the scratch size stays within a
        // signed 32-bit offset.
        if (folder_blocks >= 0xFFFF || uint64_t(temp_bytes) + block.size() > 0x7FFFFFFF) return fail(FCIERR_CAB_FILE);
        if (!write_all(temp, block.data(), block.size(), FCIERR_TEMP_FILE)) return false;
        temp_bytes += uint32_t(block.size());
        ++folder_blocks;
        pending.clear();
        if (status && status(statusFile, coded, uncoded, pv) == -1) return fail(FCIERR_USER_ABORT);
        return true;
    }

    bool flush_folder(PFNFCISTATUS status) {
        // With no folder open there is nothing to do, so flushing twice is harmless.
        if (!folder_open) return true;
        // Only here can a block come out short; the others of a folder hold CB_MAX_CHUNK bytes.
        if (!pending.empty() && !emit_block(status)) return false;
        if (folders.size() >= 0xFFFF) return fail(FCIERR_CAB_FILE);
        folders.push_back({folder_start, uint16_t(folder_blocks), folder_type});
        folder_open = false;
        // A folder is decoded on its own, so its first block must not refer to bytes of the one
        // before.
        history.clear();
        if (status && status(statusFolder, temp_bytes, temp_bytes, pv) == -1) return fail(FCIERR_USER_ABORT);
        return true;
    }

    bool add_file(char* source, char* stored, BOOL execute, PFNFCISTATUS status, PFNFCIGETOPENINFO open_info,
                  TCOMP type) {
        if (source == nullptr || stored == nullptr || open_info == nullptr) return fail(FCIERR_OPEN_SRC);
        if (type != tcompTYPE_MSZIP && type != tcompTYPE_NONE) return fail(FCIERR_BAD_COMPR_TYPE);
        // strnlen keeps the scan inside the longest name allowed. A name is 1 to 255 bytes, the
        // limit read_name applies too.
        const size_t name_bytes = strnlen(stored, CB_MAX_FILENAME);
        if (name_bytes == 0 || name_bytes >= CB_MAX_FILENAME || files.size() >= 0xFFFF) return fail(FCIERR_CAB_FILE);
        // A folder has a single compression type, so a file of another type closes the open folder
        // and starts a new one.
        if (folder_open && type != folder_type && !flush_folder(status)) return false;
        if (!folder_open) {
            folder_open = true;
            folder_type = type;
            folder_blocks = 0;
            // The new folder's blocks go to the scratch file right behind those of the folders
            // before it.
            folder_start = temp_bytes;
            folder_plain = 0;
        }
        USHORT date = 0, time = 0, attribs = 0;
        int err = 0;
        const INT_PTR hf = open_info(source, &date, &time, &attribs, &err, pv);
        if (hf == -1) return fail(FCIERR_OPEN_SRC, err);
        // Files lie back to back in the folder: after a first file of 100 bytes the next one
        // starts at 100.
        const uint64_t start = folder_plain;
        std::vector<uint8_t> chunk(CB_MAX_CHUNK);
        bool ok = true;
        for (;;) {
            // Asks for no more than the block still has room for: with 30000 bytes pending, 2768.
            const UINT want = UINT(CB_MAX_CHUNK - pending.size());
            err = 0;
            const UINT got = read(hf, chunk.data(), want, &err, pv);
            // A count above the request is refused as well, since the bytes are then taken from
            // chunk by that count.
            if (got == UINT(-1) || got > want) {
                ok = fail(FCIERR_READ_SRC, err);
                break;
            }
            if (got == 0) break;
            if (folder_plain + got > 0x7FFF8000u) {  // offsets and sizes are 32-bit
                ok = fail(FCIERR_CAB_FILE);
                break;
            }
            pending.insert(pending.end(), chunk.data(), chunk.data() + got);
            folder_plain += got;
            // Emitting as soon as the block is full keeps the next request above zero; a request
            // for zero bytes would return zero and look like the end of the file.
            if (pending.size() == CB_MAX_CHUNK && !emit_block(status)) {
                ok = false;
                break;
            }
        }
        err = 0;
        // A failed close is reported only if nothing failed earlier, so the first error is the one
        // kept.
        if (close(hf, &err, pv) == -1 && ok) ok = fail(FCIERR_READ_SRC, err);
        if (!ok) return false;
        // Listed only after the whole source was read. The open folder is not in folders yet, and
        // folders.size() is the index it will get when flushed.
        files.push_back({std::string(stored, name_bytes), uint32_t(folder_plain - start), uint32_t(start),
                         uint16_t(folders.size()), date, time, USHORT(attribs | (execute ? attrib_exec : 0))});
        if (placed) placed(&ccab, stored, long(folder_plain - start), 0, pv);
        return true;
    }

    bool flush_cabinet(PFNFCISTATUS status) {
        // Must come first: it writes the last short block and adds the folder entry, and both
        // change the sizes computed below.
        if (!flush_folder(status)) return false;
        std::vector<uint8_t> head;
        size_t files_bytes = 0;
        // A file entry is 16 fixed bytes, the name and its terminator: "a.txt" takes 22.
        for (const FciFile& f : files) files_bytes += 16 + f.name.size() + 1;
        // Header, folder table and file table come before the data: one folder and one file
        // "a.txt" give 36 + 8 + 22 = 66.
        const uint64_t data_at = header_bytes + 8 * folders.size() + files_bytes;
        const uint64_t total = data_at + temp_bytes;
        if (total > 0x7FFFFFFF) return fail(FCIERR_CAB_FILE);
        // Asked before the cabinet is opened, so an abort here leaves an existing file as it was.
        if (status && status(statusCabinet, ULONG(total), ULONG(total), pv) == -1) return fail(FCIERR_USER_ABORT);
        head.reserve(size_t(data_at));
        head.insert(head.end(), {'M', 'S', 'C', 'F'});
        put32(head, 0);
        put32(head, uint32_t(total));
        put32(head, 0);
        // Where the file table starts, right behind the folder table: 44 with one folder.
        put32(head, uint32_t(header_bytes + 8 * folders.size()));
        put32(head, 0);
        // Version 1.3, minor number first, as parse_header expects it at bytes 24 and 25.
        head.push_back(3);
        head.push_back(1);
        put16(head, uint32_t(folders.size()));
        put16(head, uint32_t(files.size()));
        // No flags: the cabinet has no neighbours and no reserved areas, so no optional header
        // fields follow.
        put16(head, 0);
        put16(head, ccab.setID);
        // The caller counts cabinets from one, the header from zero.
        put16(head, ccab.iCab > 0 ? uint32_t(ccab.iCab - 1) : 0);
        for (const FciFolder& f : folders) {
            // data_start counts from the beginning of the scratch file, which is copied to
            // data_at, so the sum is the offset in the cabinet.
            put32(head, uint32_t(data_at + f.data_start));
            put16(head, f.blocks);
            put16(head, f.type);
        }
        for (const FciFile& f : files) {
            put32(head, f.bytes);
            put32(head, f.folder_offset);
            put16(head, f.folder);
            put16(head, f.date);
            put16(head, f.time);
            put16(head, f.attribs);
            head.insert(head.end(), f.name.begin(), f.name.end());
            head.push_back(0);
        }
        char name[CB_MAX_CAB_PATH + CB_MAX_CABINET_NAME];
        if (!join_name(name, sizeof name, ccab.szCabPath, ccab.szCab)) return fail(FCIERR_CAB_FILE);
        int err = 0;
        const INT_PTR cab = open(name, o_rdwr | o_creat | o_trunc | o_binary, s_iread | s_iwrite, &err, pv);
        if (cab == -1) return fail(FCIERR_CAB_FILE, err);
        bool ok = write_all(cab, head.data(), head.size(), FCIERR_CAB_FILE);
        if (ok) {
            err = 0;
            // The scratch handle stands behind the last block written and must go back to the
            // start before it is read.
            if (seek(temp, 0, 0, &err, pv) != 0) ok = fail(FCIERR_TEMP_FILE, err);
        }
        std::vector<uint8_t> chunk(1u << 16);
        // Copies by count and not to the end of the file, because the scratch file may still hold
        // bytes of a longer, earlier cabinet.
        for (uint32_t left = temp_bytes; ok && left > 0;) {
            const UINT want = UINT(std::min<size_t>(left, chunk.size()));
            err = 0;
            const UINT got = read(temp, chunk.data(), want, &err, pv);
            if (got != want) {
                ok = fail(FCIERR_TEMP_FILE, err);
                break;
            }
            ok = write_all(cab, chunk.data(), got, FCIERR_CAB_FILE);
            left -= got;
        }
        err = 0;
        if (close(cab, &err, pv) == -1 && ok) ok = fail(FCIERR_CAB_FILE, err);
        if (!ok) return false;
        // The next cabinet of the context starts over in the same scratch file.
        files.clear();
        folders.clear();
        temp_bytes = 0;
        err = 0;
        // Blocks are written at the handle's position, which has to agree with temp_bytes, now
        // zero.
        if (seek(temp, 0, 0, &err, pv) != 0) return fail(FCIERR_TEMP_FILE, err);
        return true;
    }
};

// ---- FDI ---------------------------------------------------------------------------------

struct Fdi {
    PFNALLOC alloc;
    PFNFREE free;
    PFNOPEN open;
    PFNREAD read;
    PFNWRITE write;
    PFNCLOSE close;
    PFNSEEK seek;
    ERF* erf;
};

struct CabFolder {
    // An offset in the cabinet itself, unlike FciFolder's, which counts from the start of the
    // scratch file.
    uint32_t data_start;
    uint16_t blocks;
    uint16_t type;
};

struct CabFile {
    uint32_t bytes;
    uint32_t folder_offset;
    // Either an index into the folder table or one of the folder_continued values.
    uint16_t folder;
    USHORT date, time, attribs;
    std::string name;
};

struct CabHeader {
    uint32_t cabinet_bytes, files_at;
    uint16_t folders, files, flags, set_id, index;
    // The three reserve sizes stay zero unless flag_reserve is set, so the skips that use them do
    // nothing.
    uint16_t header_reserve = 0;
    uint8_t folder_reserve = 0, data_reserve = 0;
};

struct Reader {
    Fdi& fdi;
    INT_PTR hf;
    // Where the handle is, once a seek has said so: block after block needs no seek.
    bool at_known = false;
    // Means something only while at_known is true.
    uint64_t at = 0;

    bool read(void* dst, size_t bytes) {
        auto* p = static_cast<uint8_t*>(dst);
        while (bytes > 0) {
            const UINT got = fdi.read(hf, p, UINT(bytes));
            // Short reads are continued. Zero means the data ended early, and after a failure the
            // handle's position is no longer relied on.
            if (got == 0 || got == UINT(-1) || got > bytes) {
                at_known = false;
                return false;
            }
            p += got;
            bytes -= got;
            at += got;
        }
        return true;
    }
    bool skip(size_t bytes) {
        if (bytes == 0) return true;
        // Seeks from the current position; the callback returns the new absolute one, which makes
        // the position known.
        const long to = fdi.seek(hf, long(bytes), 1);
        at_known = to >= 0;
        at = uint64_t(to);
        return to != -1;
    }
    bool seek_to(uint32_t to) {
        // The callback takes a long, which may have 32 bits, so larger offsets are refused before
        // the cast.
        at_known = to <= 0x7FFFFFFF && fdi.seek(hf, long(to), 0) == long(to);
        at = to;
        return at_known;
    }
    // A zero-ended name of at most 255 bytes.
    bool read_name(std::string& out) {
        out.clear();
        for (;;) {
            uint8_t c;
            if (!read(&c, 1)) return false;
            if (c == 0) return true;
            if (out.size() >= CB_MAX_FILENAME - 1) return false;
            out.push_back(char(c));
        }
    }
};

// 0 when the 36 bytes are a cabinet header of version 1.3, else the FDIERROR_ code.
int parse_header(const uint8_t* h, CabHeader& out) {
    if (std::memcmp(h, "MSCF", 4) != 0) return FDIERROR_NOT_A_CABINET;
    if (h[25] != 1 || h[24] != 3) return FDIERROR_UNKNOWN_CABINET_VERSION;
    // Takes the fixed fields only. The reserve sizes and neighbour names follow these 36 bytes,
    // and run reads them when the flags say so.
    out.cabinet_bytes = get32(h + 8);
    out.files_at = get32(h + 16);
    out.folders = get16(h + 26);
    out.files = get16(h + 28);
    out.flags = get16(h + 30);
    out.set_id = get16(h + 32);
    out.index = get16(h + 34);
    return 0;
}

// Decodes a folder's blocks in order.
struct FolderReader {
    Fdi& fdi;
    Reader& in;
    const CabHeader& header;
    // Matches no folder index, so the first file copied calls start.
    int folder = -1;
    const CabFolder* info = nullptr;
    uint32_t next_block = 0;
    uint32_t next_block_at = 0;  // offset of the next block header in the cabinet
    // position + used is the folder offset of the next byte to hand out; decode_next and copy keep
    // that true.
    uint64_t position = 0;       // folder bytes decoded before `block`
    std::vector<uint8_t> block;  // the current block's decoded bytes
    size_t used = 0;             // of them, already handed out or skipped
    std::vector<uint8_t> coded;
    z_stream z{};
    bool z_ready = false;
    bool wants_next_cabinet = false;  // the data ran out where another cabinet goes on
    // Bytes decoded in the whole copy: files that go back in a folder decode it again, and
    // a table of such files could make a small cabinet decode without end.
    uint64_t budget = uint64_t(1) << 32;

    FolderReader(Fdi& f, Reader& r, const CabHeader& h) : fdi(f), in(r), header(h) {}
    ~FolderReader() {
        if (z_ready) inflateEnd(&z);
    }

    void start(int index, const CabFolder& f) {
        folder = index;
        // Kept as a pointer, so the folder table must stay in place while this reader is in use.
        info = &f;
        next_block = 0;
        next_block_at = f.data_start;
        position = 0;
        block.clear();
        used = 0;
    }

    // Decodes the next block into `block`; 0 or an FDIERROR_ code.
    int decode_next() {
        // Called once the current block is used up; its whole length moves into position and used
        // goes back to zero.
        position += block.size();
        block.clear();
        used = 0;
        if (budget < CB_MAX_CHUNK) return FDIERROR_CORRUPT_CABINET;
        // A full chunk is charged whatever the block's real size, so the budget covers 2^32 /
        // 32768 = 131072 blocks.
        budget -= CB_MAX_CHUNK;
        // More bytes are wanted than the folder has blocks for: the data goes on in the next
        // cabinet if the header names one, and is corrupt otherwise.
        if (next_block >= info->blocks) {
            wants_next_cabinet = (header.flags & flag_next) != 0;
            return FDIERROR_CORRUPT_CABINET;
        }
        uint8_t h[8];
        // Consecutive blocks lie one after the other, so a seek is needed only when the handle is
        // elsewhere or its position is unknown.
        if ((!in.at_known || in.at != next_block_at) && !in.seek_to(next_block_at)) return FDIERROR_CORRUPT_CABINET;
        if (!in.read(h, 8) || !in.skip(header.data_reserve))
            return FDIERROR_CORRUPT_CABINET;
        const uint32_t sum = get32(h);
        const uint16_t coded_bytes = get16(h + 4), plain_bytes = get16(h + 6);
        // Checked before the buffers are sized and filled, so a block header cannot ask for more
        // than the format allows.
        if (coded_bytes > max_block_data || plain_bytes > CB_MAX_CHUNK) return FDIERROR_CORRUPT_CABINET;
        if (plain_bytes == 0) {  // a block split into the next cabinet
            wants_next_cabinet = true;
            return FDIERROR_CORRUPT_CABINET;
        }
        coded.resize(coded_bytes);
        if (!in.read(coded.data(), coded_bytes)) return FDIERROR_CORRUPT_CABINET;
        // A stored sum of zero means none was recorded. With reserved bytes in each block the
        // comparison is left out, as those bytes are skipped and not summed.
        if (sum != 0 && header.data_reserve == 0 &&
            block_checksum(coded.data(), coded_bytes, coded_bytes, plain_bytes) != sum)
            return FDIERROR_CORRUPT_CABINET;
        next_block_at += 8 + header.data_reserve + coded_bytes;
        ++next_block;
        if (info->type == tcompTYPE_NONE) {
            if (coded_bytes != plain_bytes) return FDIERROR_CORRUPT_CABINET;
            block = coded;
        } else {
            // An MSZIP block begins with these two signature bytes, which are not part of the
            // deflate data.
            if (coded_bytes < 2 || coded[0] != 'C' || coded[1] != 'K') return FDIERROR_MDI_FAIL;
            // The history is inflate's own window: a folder's first block starts it empty,
            // the next ones keep it (inflateResetKeep), and a flush short of Z_FINISH has
            // inflate add each block's output to it.
            if (!z_ready) {
                if (inflateInit2(&z, -15) != Z_OK) return FDIERROR_ALLOC_FAIL;
                // next_block was already advanced, so 1 here means the folder's first block.
                z_ready = true;
            } else if ((next_block == 1 ? inflateReset(&z) : inflateResetKeep(&z)) != Z_OK) {
                return FDIERROR_MDI_FAIL;
            }
            block.resize(plain_bytes);
            z.next_in = coded.data() + 2;
            z.avail_in = uInt(coded_bytes - 2);
            z.next_out = block.data();
            z.avail_out = uInt(plain_bytes);
            // Bytes after the final deflate block (a zlib trailer) are ignored.
            const int r = inflate(&z, Z_SYNC_FLUSH);
            // The stream must end and also fill exactly the size the block header gave; a block
            // that is too short or too long is refused.
            if (r != Z_STREAM_END || z.avail_out != 0) return FDIERROR_MDI_FAIL;
        }
        return 0;
    }

    // Hands `bytes` folder bytes from `offset` to the sink (null skips); 0 or an FDIERROR_.
    template <class Sink>
    int copy(uint64_t offset, uint64_t bytes, Sink&& sink) {
        // Decoding goes forward only, so an offset already passed needs a call to start first.
        if (offset < position + used) return FDIERROR_CORRUPT_CABINET;  // caller restarts the folder
        // A file of zero bytes skips the loop, so nothing is decoded for it.
        while (bytes > 0) {
            if (used == block.size()) {
                if (const int e = decode_next()) return e;
            }
            const uint64_t here = position + used;
            if (here < offset) {
                // Skips towards the offset: for 40000 with blocks of 32768, one round uses up the
                // first block and the next takes 7232 bytes of the second.
                used += size_t(std::min<uint64_t>(offset - here, block.size() - used));
                continue;
            }
            // A file may cross blocks: 1000 bytes from offset 32268 go out as 500 from the first
            // block and 500 from the second.
            const size_t n = size_t(std::min<uint64_t>(bytes, block.size() - used));
            if (!sink(block.data() + used, n)) return FDIERROR_TARGET_FILE;
            used += n;
            bytes -= n;
        }
        return 0;
    }
};

struct FdiCopy {
    Fdi& fdi;
    PFNFDINOTIFY notify;
    void* user;
    char* path;

    bool fail(int code, int type = 0) {
        set_error(fdi.erf, code, type);
        return false;
    }

    INT_PTR tell(FDINOTIFICATIONTYPE type, FDINOTIFICATION& n) {
        // Filled in here, so each notification carries the caller's own pointer.
        n.pv = user;
        return notify(type, &n);
    }

    bool run(INT_PTR hf) {
        Reader in{fdi, hf};
        uint8_t h[header_bytes];
        if (!in.read(h, sizeof h)) return fail(FDIERROR_NOT_A_CABINET);
        CabHeader header{};
        if (const int e = parse_header(h, header)) return fail(e);
        // The optional parts come in a fixed order: reserve sizes, reserved header bytes, previous
        // names, next names, then the folder table. They can only be found by reading through them
        // in turn.
        if (header.flags & flag_reserve) {
            uint8_t r[4];
            if (!in.read(r, 4)) return fail(FDIERROR_CORRUPT_CABINET);
            header.header_reserve = get16(r);
            header.folder_reserve = r[2];
            header.data_reserve = r[3];
            if (!in.skip(header.header_reserve)) return fail(FDIERROR_CORRUPT_CABINET);
        }
        std::string prev_cab, prev_disk, next_cab, next_disk;
        if ((header.flags & flag_prev) && (!in.read_name(prev_cab) || !in.read_name(prev_disk)))
            return fail(FDIERROR_CORRUPT_CABINET);
        if ((header.flags & flag_next) && (!in.read_name(next_cab) || !in.read_name(next_disk)))
            return fail(FDIERROR_CORRUPT_CABINET);
        std::vector<CabFolder> folders(header.folders);
        for (CabFolder& f : folders) {
            uint8_t r[8];
            if (!in.read(r, 8) || !in.skip(header.folder_reserve)) return fail(FDIERROR_CORRUPT_CABINET);
            // The low four bits give the compression method; the rest of the field is dropped so
            // that it can be compared with the known types.
            f = {get32(r), get16(r + 4), uint16_t(get16(r + 6) & 0x000F)};
        }
        if (!in.seek_to(header.files_at)) return fail(FDIERROR_CORRUPT_CABINET);
        // Loaded completely before extraction starts, since decoding blocks moves the same handle
        // away from the table.
        std::vector<CabFile> files(header.files);
        for (CabFile& f : files) {
            uint8_t r[16];
            if (!in.read(r, 16) || !in.read_name(f.name)) return fail(FDIERROR_CORRUPT_CABINET);
            f.bytes = get32(r);
            f.folder_offset = get32(r + 4);
            f.folder = get16(r + 8);
            f.date = get16(r + 10);
            f.time = get16(r + 12);
            f.attribs = get16(r + 14);
        }
        {
            FDINOTIFICATION n{};
            // Points into a local string, so the callback must copy a name it wants to keep. The
            // string is empty when no next cabinet is named.
            n.psz1 = next_cab.data();
            n.psz2 = next_disk.data();
            n.psz3 = path;
            n.setID = header.set_id;
            n.iCabinet = header.index;
            if (tell(fdintCABINET_INFO, n) == -1) return fail(FDIERROR_USER_ABORT);
        }
        FolderReader folder(fdi, in, header);
        for (CabFile& f : files) {
            FDINOTIFICATION n{};
            n.psz1 = f.name.data();
            // The file's data begins in an earlier cabinet, so it is reported as partial and not
            // extracted.
            if (f.folder == folder_continued_from_prev || f.folder == folder_continued_both) {
                n.psz2 = prev_cab.data();
                n.psz3 = prev_disk.data();
                if (tell(fdintPARTIAL_FILE, n) == -1) return fail(FDIERROR_USER_ABORT);
                continue;
            }
            // A file that runs on into the next cabinet lies in the last folder. With no folders
            // the subtraction wraps, and the check that follows refuses it before the index is
            // used.
            const size_t index = f.folder == folder_continued_to_next ? folders.size() - 1 : f.folder;
            if (folders.empty() || index >= folders.size()) return fail(FDIERROR_CORRUPT_CABINET);
            if (folders[index].type != tcompTYPE_NONE && folders[index].type != tcompTYPE_MSZIP)
                return fail(FDIERROR_BAD_COMPR_TYPE);
            n.cb = long(f.bytes);
            n.date = f.date;
            n.time = f.time;
            n.attribs = f.attribs;
            n.iFolder = f.folder;
            const INT_PTR out = tell(fdintCOPY_FILE, n);
            if (out == -1) return fail(FDIERROR_USER_ABORT);
            // Zero skips the file without decoding it; if a later file of the folder is wanted,
            // copy moves past these bytes.
            if (out == 0) continue;
            // Starts the folder again only when it changes or the file lies behind the current
            // place, so files stored in order decode each block once.
            if (folder.folder != int(index) || f.folder_offset < folder.position + folder.used)
                folder.start(int(index), folders[index]);
            const int e = folder.copy(f.folder_offset, f.bytes, [&](const uint8_t* p, size_t bytes) {
                // A write that is not complete stops the copy with FDIERROR_TARGET_FILE.
                return fdi.write(out, const_cast<uint8_t*>(p), UINT(bytes)) == UINT(bytes);
            });
            if (e != 0) {
                // On failure the output handle is closed here; on success it is passed to the
                // caller in fdintCLOSE_FILE_INFO, who closes it.
                fdi.close(out);
                if (folder.wants_next_cabinet) {
                    FDINOTIFICATION next{};
                    next.psz1 = next_cab.data();
                    next.psz2 = next_disk.data();
                    next.psz3 = path;
                    next.fdie = e;
                    // The caller is told which cabinet holds the rest, but the copy ends with an
                    // error whether or not it agrees to go on.
                    if (tell(fdintNEXT_CABINET, next) == -1) return fail(FDIERROR_USER_ABORT);
                    return fail(FDIERROR_WRONG_CABINET);
                }
                return fail(e);
            }
            FDINOTIFICATION done{};
            done.psz1 = f.name.data();
            done.hf = out;
            done.date = f.date;
            done.time = f.time;
            // The execute mark is removed from the attributes and given in cb, so the caller can
            // apply the attributes as they are.
            done.attribs = USHORT(f.attribs & ~attrib_exec);
            done.cb = (f.attribs & attrib_exec) ? 1 : 0;
            done.iFolder = f.folder;
            // Here zero means failure, while the notifications before it use -1.
            if (tell(fdintCLOSE_FILE_INFO, done) == 0) return fail(FDIERROR_USER_ABORT);
        }
        return true;
    }
};

template <class T>
T* make_in(void* (*alloc)(ULONG)) {
    void* memory = alloc ? alloc(ULONG(sizeof(T))) : nullptr;
    // Constructed inside the caller's memory, so the object is ended with an explicit destructor
    // call and the caller's free function, not with delete. A null allocation gives null.
    return memory ? new (memory) T() : nullptr;
}

}  // namespace

extern "C" {

HFCI FCICreate(PERF perf, PFNFCIFILEPLACED pfnfcifp, PFNFCIALLOC pfna, PFNFCIFREE pfnf, PFNFCIOPEN pfnopen,
               PFNFCIREAD pfnread, PFNFCIWRITE pfnwrite, PFNFCICLOSE pfnclose, PFNFCISEEK pfnseek,
               PFNFCIDELETE pfndelete, PFNFCIGETTEMPFILE pfnfcigtf, PCCAB pccab, void* pv) {
    if (perf) *perf = ERF{};
    if (!pfna || !pfnf || !pfnopen || !pfnread || !pfnwrite || !pfnclose || !pfnseek || !pfndelete || !pfnfcigtf ||
        !pccab) {
        set_error(perf, FCIERR_ALLOC_FAIL, 0);
        return nullptr;
    }
    // Reserved areas are not written, so a request for them is refused. A length equal to the
    // array's size means the string has no terminator.
    if (pccab->cbReserveCFHeader || pccab->cbReserveCFFolder || pccab->cbReserveCFData ||
        strnlen(pccab->szCab, CB_MAX_CABINET_NAME) == CB_MAX_CABINET_NAME ||
        strnlen(pccab->szCabPath, CB_MAX_CAB_PATH) == CB_MAX_CAB_PATH) {
        set_error(perf, FCIERR_CAB_FILE, 0);
        return nullptr;
    }
    Fci* fci = nullptr;
    try {
        fci = make_in<Fci>(pfna);
    } catch (...) {
        fci = nullptr;
    }
    if (fci == nullptr) {
        set_error(perf, FCIERR_ALLOC_FAIL, 0);
        return nullptr;
    }
    fci->erf = perf;
    fci->placed = pfnfcifp;
    fci->alloc = pfna;
    fci->free = pfnf;
    fci->open = pfnopen;
    fci->read = pfnread;
    fci->write = pfnwrite;
    fci->close = pfnclose;
    fci->seek = pfnseek;
    fci->remove = pfndelete;
    fci->ccab = *pccab;
    fci->pv = pv;
    int err = 0;
    // The order counts: the callback supplies the name, its terminator is checked, and only then
    // is the file created, exclusively, so an existing file is not taken over.
    if (!pfnfcigtf(fci->temp_name, int(sizeof fci->temp_name), pv) ||
        strnlen(fci->temp_name, sizeof fci->temp_name) == sizeof fci->temp_name ||
        (fci->temp = pfnopen(fci->temp_name, o_rdwr | o_creat | o_excl | o_binary, s_iread | s_iwrite, &err, pv)) ==
            -1) {
        set_error(perf, FCIERR_TEMP_FILE, err);
        // No handle has to be closed on this path, because the scratch file was not opened.
        fci->~Fci();
        pfnf(fci);
        return nullptr;
    }
    return fci;
}

BOOL FCIAddFile(HFCI hfci, char* pszSourceFile, char* pszFileName, BOOL fExecute, PFNFCIGETNEXTCABINET,
                PFNFCISTATUS pfnfcis, PFNFCIGETOPENINFO pfnfcigoi, TCOMP typeCompress) {
    if (hfci == nullptr) return 0;
    auto* fci = static_cast<Fci*>(hfci);
    try {
        return fci->add_file(pszSourceFile, pszFileName, fExecute, pfnfcis, pfnfcigoi, typeCompress);
    } catch (...) {
        // Exceptions must not pass through the C interface, so one thrown while adding, such as
        // from a growing vector, becomes this error.
        return fci->fail(FCIERR_ALLOC_FAIL);
    }
}

BOOL FCIFlushFolder(HFCI hfci, PFNFCIGETNEXTCABINET, PFNFCISTATUS pfnfcis) {
    if (hfci == nullptr) return 0;
    auto* fci = static_cast<Fci*>(hfci);
    try {
        // Ends the current folder, so the next file added starts a new one even with the same
        // compression type.
        return fci->flush_folder(pfnfcis);
    } catch (...) {
        return fci->fail(FCIERR_ALLOC_FAIL);
    }
}

BOOL FCIFlushCabinet(HFCI hfci, BOOL, PFNFCIGETNEXTCABINET, PFNFCISTATUS pfnfcis) {
    if (hfci == nullptr) return 0;
    auto* fci = static_cast<Fci*>(hfci);
    try {
        return fci->flush_cabinet(pfnfcis);
    } catch (...) {
        return fci->fail(FCIERR_ALLOC_FAIL);
    }
}

BOOL FCIDestroy(HFCI hfci) {
    if (hfci == nullptr) return 0;
    auto* fci = static_cast<Fci*>(hfci);
    int err = 0;
    bool ok = fci->close(fci->temp, &err, fci->pv) != -1;
    // The call comes before "&& ok", so the scratch file is deleted even when closing it failed,
    // while the result still reports that failure.
    ok = fci->remove(fci->temp_name, &err, fci->pv) != -1 && ok;
    // Copied out first, because the pointer lives in the object that the destructor is about to
    // end.
    PFNFCIFREE release = fci->free;
    fci->~Fci();
    release(fci);
    return ok;
}

HFDI FDICreate(PFNALLOC pfnalloc, PFNFREE pfnfree, PFNOPEN pfnopen, PFNREAD pfnread, PFNWRITE pfnwrite,
               PFNCLOSE pfnclose, PFNSEEK pfnseek, int, PERF perf) {
    if (perf) *perf = ERF{};
    if (!pfnalloc || !pfnfree || !pfnopen || !pfnread || !pfnwrite || !pfnclose || !pfnseek) {
        set_error(perf, FDIERROR_ALLOC_FAIL, 0);
        return nullptr;
    }
    Fdi* fdi = make_in<Fdi>(pfnalloc);
    if (fdi == nullptr) {
        set_error(perf, FDIERROR_ALLOC_FAIL, 0);
        return nullptr;
    }
    *fdi = Fdi{pfnalloc, pfnfree, pfnopen, pfnread, pfnwrite, pfnclose, pfnseek, perf};
    return fdi;
}

BOOL FDIIsCabinet(HFDI hfdi, INT_PTR hf, PFDICABINETINFO pfdici) {
    if (hfdi == nullptr || pfdici == nullptr) return 0;
    auto* fdi = static_cast<Fdi*>(hfdi);
    // Reads from where the handle stands, so the caller passes it at the start of the cabinet and
    // has to rewind it afterwards.
    Reader in{*fdi, hf};
    uint8_t h[header_bytes];
    CabHeader header{};
    if (!in.read(h, sizeof h)) {
        set_error(fdi->erf, FDIERROR_NOT_A_CABINET, 0);
        return 0;
    }
    if (const int e = parse_header(h, header)) {
        set_error(fdi->erf, e, 0);
        return 0;
    }
    pfdici->cbCabinet = long(header.cabinet_bytes);
    pfdici->cFolders = header.folders;
    pfdici->cFiles = header.files;
    pfdici->setID = header.set_id;
    pfdici->iCabinet = header.index;
    pfdici->fReserve = (header.flags & flag_reserve) != 0;
    pfdici->hasprev = (header.flags & flag_prev) != 0;
    pfdici->hasnext = (header.flags & flag_next) != 0;
    return 1;
}

BOOL FDICopy(HFDI hfdi, char* pszCabinet, char* pszCabPath, int, PFNFDINOTIFY pfnfdin, PFNFDIDECRYPT pfnfdid,
             void* pvUser) {
    if (hfdi == nullptr) return 0;
    auto* fdi = static_cast<Fdi*>(hfdi);
    // Decryption is not supported, so passing a callback for it is refused rather than ignored.
    if (pfnfdin == nullptr || pfnfdid != nullptr || pszCabinet == nullptr) {
        set_error(fdi->erf, FDIERROR_USER_ABORT, 0);
        return 0;
    }
    char name[CB_MAX_CAB_PATH + CB_MAX_CABINET_NAME];
    if (!join_name(name, sizeof name, pszCabPath, pszCabinet)) {
        set_error(fdi->erf, FDIERROR_CABINET_NOT_FOUND, 0);
        return 0;
    }
    const INT_PTR hf = fdi->open(name, o_rdonly | o_sequential | o_binary, 0);
    if (hf == -1) {
        set_error(fdi->erf, FDIERROR_CABINET_NOT_FOUND, 0);
        return 0;
    }
    bool ok;
    try {
        // A missing path becomes an empty string, because the notifications pass it on as psz3.
        ok = FdiCopy{*fdi, pfnfdin, pvUser, pszCabPath ? pszCabPath : const_cast<char*>("")}.run(hf);
    } catch (...) {
        set_error(fdi->erf, FDIERROR_ALLOC_FAIL, 0);
        ok = false;
    }
    // Reached after success, failure and a caught exception alike, so the cabinet handle is closed
    // in each case.
    fdi->close(hf);
    return ok;
}

BOOL FDIDestroy(HFDI hfdi) {
    if (hfdi == nullptr) return 0;
    auto* fdi = static_cast<Fdi*>(hfdi);
    // Saved before the destructor ends the object that holds it, as in FCIDestroy.
    PFNFREE release = fdi->free;
    fdi->~Fdi();
    release(fdi);
    return 1;
}

}  // extern "C"
