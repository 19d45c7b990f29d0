// The cabinet library over memory callbacks: FCI's scratch file and status answers, and
// FDI on what only other writers make: several files and folders, stored data, reserved
// areas, damaged checksums and data, unknown compression and files continued elsewhere.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bpcabinet.h"
#include "testsupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Files by name, opened into handles with their own positions.
struct Disk {
    std::map<std::string, Bytes> files;
    struct Open {
        std::string name;
        size_t at = 0;
    };
    std::map<INT_PTR, Open> open;
    // Handles count up from 100 and are not reused, so none equals 0 or the -1 that do_open
    // returns for failure.
    INT_PTR next = 100;
    int temp_names = 0;
    std::vector<std::string> deleted;
    long abort_status = 0;  // statusCabinet's answer when not 0
};

// FDI's read, write, seek and close callbacks carry no user pointer, so the disk has to be
// reachable through a global. The fixture sets it for each test, and the callbacks dereference it
// unchecked.
Disk* disk;

void* alloc(ULONG n) { return ::operator new(n); }
void release(void* p) { ::operator delete(p); }
// The flags use the Microsoft C runtime's values: 0x100 creates, 0x200 truncates. Without the
// create flag a missing file gives -1; with it, the lookup by name below inserts an empty one.
// Existing content survives unless truncation is asked for.
INT_PTR do_open(char* name, int oflag) {
    if (!(oflag & 0x100) && !disk->files.count(name)) return -1;
    if (oflag & 0x200) disk->files[name].clear();
    disk->files[name];
    disk->open[disk->next] = {name, 0};
    return disk->next++;
}
UINT do_read(INT_PTR hf, void* buffer, UINT n) {
    auto& o = disk->open.at(hf);
    const Bytes& f = disk->files[o.name];
    // A seek may leave the position past the end. Testing that first keeps the unsigned
    // subtraction from wrapping, and the read then returns 0 as at end of file.
    const size_t got = o.at >= f.size() ? 0 : std::min<size_t>(n, f.size() - o.at);
    if (got) std::memcpy(buffer, f.data() + o.at, got);
    o.at += got;
    return UINT(got);
}
UINT do_write(INT_PTR hf, void* buffer, UINT n) {
    auto& o = disk->open.at(hf);
    Bytes& f = disk->files[o.name];
    // Writing inside the file overwrites in place, which lets a header be patched after a seek
    // back. Writing past the end grows the file, and a gap left by a seek is filled with zeros.
    if (f.size() < o.at + n) f.resize(o.at + n);
    std::memcpy(f.data() + o.at, buffer, n);
    o.at += n;
    return n;
}
long do_seek(INT_PTR hf, long d, int origin) {
    auto& o = disk->open.at(hf);
    // Origin 0 counts from the start, 1 from the current position, and the rest from the end. A
    // target before the start returns -1 and leaves the position alone.
    const long base = origin == 0 ? 0 : origin == 1 ? long(o.at) : long(disk->files[o.name].size());
    if (base + d < 0) return -1;
    o.at = size_t(base + d);
    return long(o.at);
}
int do_close(INT_PTR hf) { return disk->open.erase(hf) ? 0 : -1; }

// FCI's forms.
INT_PTR fci_open(char* n, int f, int, int*, void*) { return do_open(n, f); }
UINT fci_read(INT_PTR h, void* b, UINT n, int*, void*) { return do_read(h, b, n); }
UINT fci_write(INT_PTR h, void* b, UINT n, int*, void*) { return do_write(h, b, n); }
int fci_close(INT_PTR h, int*, void*) { return do_close(h); }
long fci_seek(INT_PTR h, long d, int o, int*, void*) { return do_seek(h, d, o); }
// The name is recorded even when no such file exists, so a test can see the attempt as well as its
// effect.
int fci_delete(char* n, int*, void*) {
    disk->deleted.push_back(n);
    return disk->files.erase(n) ? 0 : -1;
}
BOOL fci_temp(char* name, int size, void*) {
    // snprintf returns the length the whole name needs, without its terminator, so a result below
    // size means nothing was cut off.
    return std::snprintf(name, size_t(size), "temp%d", disk->temp_names++) < size;
}
// Opens without the create flag, so a missing source yields -1 and shows up as FCIERR_OPEN_SRC.
// Date, time and attributes are constants, independent of the clock.
INT_PTR fci_open_info(char* n, USHORT* d, USHORT* t, USHORT* a, int*, void*) {
    *d = 0x226C;
    *t = 0x59BA;
    *a = 0x20;
    return do_open(n, 0);
}
// For statusCabinet the answer is the cabinet size to accept: handing cb2 back agrees to it, and
// -1 aborts. For the other types 0 means carry on.
long fci_status(UINT type, ULONG, ULONG cb2, void*) {
    return type == statusCabinet ? (disk->abort_status ? disk->abort_status : long(cb2)) : 0;
}

// FDI's forms, and a notification that copies every file into "out/<name>".
INT_PTR fdi_open(char* n, int f, int) { return do_open(n, f); }
// The handle returned for fdintCOPY_FILE comes back as n->hf in fdintCLOSE_FILE_INFO, where it
// must be closed and a nonzero value returned to signal success. The -1 for fdintNEXT_CABINET ends
// the copy with a user abort.
INT_PTR notify(FDINOTIFICATIONTYPE type, PFDINOTIFICATION n) {
    auto* seen = static_cast<std::vector<std::string>*>(n->pv);
    switch (type) {
        case fdintCOPY_FILE:
            seen->push_back(std::string("copy ") + n->psz1);
            // The temporary string lives until the full expression ends, and do_open copies the
            // name, so no pointer to it is kept.
            return do_open(const_cast<char*>(("out/" + std::string(n->psz1)).c_str()), 0x100 | 0x200);
        case fdintCLOSE_FILE_INFO:
            do_close(n->hf);
            return 1;
        case fdintPARTIAL_FILE:
            seen->push_back(std::string("partial ") + n->psz1);
            return 0;
        case fdintNEXT_CABINET:
            seen->push_back("next");
            return -1;
        default:
            return 0;
    }
}

struct Expanded {
    BOOL ok;
    ERF erf;
    std::vector<std::string> seen;
};

// FDI writes its errors into e.erf, so e must outlive the context, which is destroyed before
// returning. Extracted files stay on the disk under "out/" for the caller to compare.
Expanded expand(const Bytes& cabinet) {
    disk->files["in.cab"] = cabinet;
    Expanded e{};
    HFDI fdi = FDICreate(alloc, release, fdi_open, do_read, do_write, do_close, do_seek, cpu80386, &e.erf);
    char name[] = "in.cab", path[] = "";
    e.ok = FDICopy(fdi, name, path, 0, notify, nullptr, &e.seen);
    EXPECT_TRUE(FDIDestroy(fdi));
    EXPECT_TRUE(disk->open.empty());  // everything opened was closed, success or not
    return e;
}

// Low byte first, as the cabinet format requires; bits above the sixteenth are dropped.
void le16(Bytes& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void le32(Bytes& b, uint32_t v) {
    le16(b, v & 0xFFFF);
    le16(b, v >> 16);
}

// A cabinet of folders (type, data) and files (name, folder, offset, size), with the
// header's reserve area when reserve is not 0 (that many bytes in each place).
struct Spec {
    std::vector<std::pair<uint16_t, Bytes>> folders;
    struct File {
        std::string name;
        uint16_t folder;
        uint32_t offset, size;
    };
    std::vector<File> files;
    uint8_t reserve = 0;
    uint16_t flags = 0;
};

Bytes build(const Spec& s) {
    const bool res = s.reserve != 0;
    // Offsets are worked out before anything is written, so these sizes must match what is
    // appended below. The reserve adds 4 bytes of lengths plus its own content, and the
    // next-cabinet strings take 14. With two folders and a reserve of 3, the file table starts at
    // 36 + 7 + 2 * 11 = 65.
    size_t at = 36 + (res ? 4 + s.reserve : 0) + (s.flags & 2 ? 14 : 0);
    at += s.folders.size() * (8 + s.reserve);
    const uint32_t files_at = uint32_t(at);
    for (const auto& f : s.files) at += 16 + f.name.size() + 1;
    Bytes data;
    std::vector<uint32_t> starts;
    // Each folder becomes a single data block, whose sizes are 16-bit fields. The checksum of 0
    // means none was stored, so readers skip the check. Both sizes are equal because the bytes go
    // in uncompressed, whatever type the folder declares.
    for (const auto& folder : s.folders) {
        starts.push_back(uint32_t(at + data.size()));
        le32(data, 0);
        le16(data, uint32_t(folder.second.size()));
        le16(data, uint32_t(folder.second.size()));
        data.insert(data.end(), s.reserve, 0xEE);
        data.insert(data.end(), folder.second.begin(), folder.second.end());
    }
    Bytes c{'M', 'S', 'C', 'F'};
    le32(c, 0);
    le32(c, uint32_t(at + data.size()));
    le32(c, 0);
    le32(c, files_at);
    le32(c, 0);
    c.push_back(3);
    c.push_back(1);
    le16(c, uint32_t(s.folders.size()));
    le16(c, uint32_t(s.files.size()));
    // Bit 4 announces the reserve area and bit 2 the next cabinet's names; the optional parts must
    // follow the fixed header in that order.
    le16(c, s.flags | (res ? 4 : 0));
    le16(c, 1);
    le16(c, 0);
    if (res) {
        // The header's reserve length is 16 bits wide, the folder's and data block's 8 bits each.
        le16(c, s.reserve);
        c.push_back(s.reserve);
        c.push_back(s.reserve);
        c.insert(c.end(), s.reserve, 0xEE);
    }
    if (s.flags & 2) {
        const char next[] = "next.cab\0disk";
        // The array's own terminator is left out here and appended by the next line: 13 + 1 = 14
        // bytes, as counted above.
        c.insert(c.end(), next, next + sizeof next - 1);
        c.push_back(0);
    }
    for (size_t i = 0; i < s.folders.size(); ++i) {
        le32(c, starts[i]);
        le16(c, 1);
        le16(c, s.folders[i].first);
        c.insert(c.end(), s.reserve, 0xEE);
    }
    for (const auto& f : s.files) {
        le32(c, f.size);
        le32(c, f.offset);
        le16(c, f.folder);
        le16(c, 0);
        le16(c, 0);
        le16(c, 0);
        c.insert(c.end(), f.name.begin(), f.name.end());
        c.push_back(0);
    }
    c.insert(c.end(), data.begin(), data.end());
    return c;
}

Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

class Cabinet : public ::testing::Test {
protected:
    // gtest builds a new fixture for every test, so each one starts with an empty disk.
    void SetUp() override { disk = &d; }
    void TearDown() override { disk = nullptr; }
    Disk d;
};

}  // namespace

TEST_F(Cabinet, FciWritesThroughTheCallbacksAndDeletesItsScratchFile) {
    d.files["a.txt"] = text("first file, first file, first file");
    // Larger than the 32768 bytes one data block can hold, so this folder spans several blocks.
    d.files["b.txt"] = Bytes(100000, 'b');
    ERF erf{};
    CCAB ccab{};
    // The largest signed 32-bit value, so that size never splits the cabinet or starts a new
    // folder.
    ccab.cb = ccab.cbFolderThresh = 0x7FFFFFFF;
    ccab.iCab = 1;
    std::strcpy(ccab.szCab, "set.cab");
    std::strcpy(ccab.szCabPath, "dir/");
    HFCI fci = FCICreate(&erf, nullptr, alloc, release, fci_open, fci_read, fci_write, fci_close, fci_seek, fci_delete,
                         fci_temp, &ccab, nullptr);
    ASSERT_NE(fci, nullptr);
    char a[] = "a.txt", b[] = "b.txt", stored_a[] = "A", stored_b[] = "sub\\B";
    ASSERT_TRUE(FCIAddFile(fci, a, stored_a, 0, nullptr, fci_status, fci_open_info, tcompTYPE_MSZIP));
    ASSERT_TRUE(FCIAddFile(fci, b, stored_b, 1, nullptr, fci_status, fci_open_info, tcompTYPE_NONE));
    ASSERT_TRUE(FCIFlushCabinet(fci, 0, nullptr, fci_status));
    EXPECT_TRUE(FCIDestroy(fci));
    EXPECT_EQ(d.deleted, std::vector<std::string>{"temp0"});
    EXPECT_FALSE(d.files.count("temp0"));
    ASSERT_TRUE(d.files.count("dir/set.cab"));
    // Two folders (the types differ), each file back as it went in.
    const Bytes cab = d.files["dir/set.cab"];
    // Byte 26 is the low byte of the header's folder count.
    EXPECT_EQ(cab[26], 2);
    const Expanded e = expand(cab);
    ASSERT_TRUE(e.ok) << e.erf.erfOper;
    EXPECT_EQ(d.files["out/A"], d.files["a.txt"]);
    EXPECT_EQ(d.files["out/sub\\B"], d.files["b.txt"]);

    // A status answer of -1 before the cabinet is written aborts it.
    d.abort_status = -1;
    fci = FCICreate(&erf, nullptr, alloc, release, fci_open, fci_read, fci_write, fci_close, fci_seek, fci_delete,
                    fci_temp, &ccab, nullptr);
    ASSERT_TRUE(FCIAddFile(fci, a, stored_a, 0, nullptr, fci_status, fci_open_info, tcompTYPE_MSZIP));
    EXPECT_FALSE(FCIFlushCabinet(fci, 0, nullptr, fci_status));
    EXPECT_EQ(erf.erfOper, FCIERR_USER_ABORT);
    EXPECT_TRUE(FCIDestroy(fci));
    char missing[] = "missing";
    fci = FCICreate(&erf, nullptr, alloc, release, fci_open, fci_read, fci_write, fci_close, fci_seek, fci_delete,
                    fci_temp, &ccab, nullptr);
    EXPECT_FALSE(FCIAddFile(fci, missing, stored_a, 0, nullptr, fci_status, fci_open_info, tcompTYPE_MSZIP));
    EXPECT_EQ(erf.erfOper, FCIERR_OPEN_SRC);
    EXPECT_FALSE(FCIAddFile(fci, a, stored_a, 0, nullptr, fci_status, fci_open_info, 3));
    EXPECT_EQ(erf.erfOper, FCIERR_BAD_COMPR_TYPE);
    EXPECT_TRUE(FCIDestroy(fci));
}

TEST_F(Cabinet, FdiReadsStoredFoldersReservesAndSeveralFiles) {
    Spec s;
    s.folders = {{0, text("HelloWorld")}, {0, text("second folder")}};
    // The first two files split one folder, at offsets 0 and 5 of "HelloWorld".
    s.files = {{"hello", 0, 0, 5}, {"world", 0, 5, 5}, {"again", 1, 0, 13}, {"hello2", 0, 0, 5}};
    s.reserve = 3;
    const Expanded e = expand(build(s));
    ASSERT_TRUE(e.ok) << e.erf.erfOper;
    EXPECT_EQ(d.files["out/hello"], text("Hello"));
    EXPECT_EQ(d.files["out/world"], text("World"));
    EXPECT_EQ(d.files["out/again"], text("second folder"));
    EXPECT_EQ(d.files["out/hello2"], text("Hello"));  // back to an earlier folder
}

TEST_F(Cabinet, FdiRefusals) {
    Spec good;
    good.folders = {{0, text("0123456789")}};
    good.files = {{"f", 0, 0, 10}};
    struct Row {
        const char* what;
        Bytes cabinet;
        int code;
    };
    Bytes bad_sum = build(good);
    // The only block ends the file: 8 header bytes, then 10 of data. The cabinet is 80 bytes long,
    // so the checksum starts at 62.
    const size_t block = bad_sum.size() - 10 - 8;
    bad_sum[block] = 1;  // a checksum that cannot match
    Spec unknown = good;
    unknown.folders[0].first = 3;  // LZX
    Spec past = good;
    past.files[0].size = 11;  // more than the folder holds
    Spec folder = good;
    // Only folder 0 exists.
    folder.files[0].folder = 4;
    Bytes version = build(good);
    // Byte 25 is the major version, which build sets to 1.
    version[25] = 2;
    Bytes mszip = build(good);
    // The folder entry starts at 36, and its type follows a 4-byte offset and a 2-byte block
    // count, hence 42.
    mszip[42] = 1;  // the folder says MSZIP, the data has no "CK"
    Bytes cut = build(good);
    // The header still states 80 bytes while 76 remain, and the block lacks its last 4.
    cut.resize(cut.size() - 4);
    const std::vector<Row> rows = {
        {"checksum", bad_sum, FDIERROR_CORRUPT_CABINET},
        {"unknown compression", build(unknown), FDIERROR_BAD_COMPR_TYPE},
        {"file past its folder", build(past), FDIERROR_CORRUPT_CABINET},
        {"no such folder", build(folder), FDIERROR_CORRUPT_CABINET},
        {"version", version, FDIERROR_UNKNOWN_CABINET_VERSION},
        {"not a cabinet", text("MSCX and some more bytes to make thirty-six"), FDIERROR_NOT_A_CABINET},
        {"cut short", cut, FDIERROR_CORRUPT_CABINET},
        {"mszip without CK", mszip, FDIERROR_MDI_FAIL},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const Expanded e = expand(r.cabinet);
        EXPECT_FALSE(e.ok);
        EXPECT_TRUE(e.erf.fError);
        EXPECT_EQ(e.erf.erfOper, r.code);
    }
    // The unmodified cabinet must expand, which ties each refusal above to its one change.
    EXPECT_TRUE(expand(build(good)).ok);
}

TEST_F(Cabinet, FdiOffersFilesContinuedElsewhereAndNeverReadsAcross) {
    Spec s;
    s.folders = {{0, text("tail")}};
    // 0xFFFD marks a file continued from the previous cabinet and 0xFFFE one that continues into
    // the next; neither is an index into the folder table.
    s.files = {{"from-before", 0xFFFD, 0, 100}, {"here", 0, 0, 4}, {"runs-on", 0xFFFE, 0, 50}};
    s.flags = 2;
    const Expanded e = expand(build(s));
    EXPECT_FALSE(e.ok);
    EXPECT_EQ(e.erf.erfOper, FDIERROR_USER_ABORT);
    // The file from before is only announced as partial. The one running on is opened for copying
    // first, and then the next cabinet is asked for and refused, so expand's check also covers
    // closing that half-written output.
    EXPECT_EQ(e.seen, (std::vector<std::string>{"partial from-before", "copy here", "copy runs-on", "next"}));
    EXPECT_EQ(d.files["out/here"], text("tail"));
}
