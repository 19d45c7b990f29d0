// Files: whole-file reads, replacing a file through a temporary beside it, deletion,
// copies, moves, file facts and the folder search.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "briskplat.h"
#include "fileinfo.h"
#include "wide.h"

namespace {

// An errno that error_of_errno has no case for comes out as ERROR_WRITE_FAULT, in reads and
// deletions as well as writes.
DWORD from_errno(int e) { return briskplat::error_of_errno(e, ERROR_WRITE_FAULT); }
bool posix(const WCHAR* path, std::string* out) { return briskplat::posix_path(path, out); }
DWORD fail(DWORD e) { return briskplat::fail(e); }

// Creation time as decimal text in seconds. CreateDirectoryExW stores a new folder's time under
// the same attribute name, so the two spellings must stay equal.
const char kCtimeXattr[] = "user.briskplat.ctime";
// The SDDL text that CreateDirectoryExW and SetFileSecurityW store; BpGetFileOwner reads the owner
// out of it.
const char kSdXattr[] = "user.briskplat.sd";

// A folder's matching names, read whole and sorted ignoring ASCII case (ties by code
// unit), so every search of one folder lists it in one order whatever the filesystem's.
struct Search {
    struct Entry {
        std::u16string name;
        DWORD attributes;
    };
    std::vector<Entry> entries;
    // Index of the entry the next call hands out. It only moves forward, so a search cannot be
    // rewound.
    size_t next = 0;
};

char16_t fold(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; }

// Compares folded units over the common length, then puts the shorter name first, so "ab" comes
// before "ABC". Names that differ in case alone fall through to the plain comparison, which puts
// "A" before "a". Without that last step they would count as equal, and std::sort does not keep
// equal elements in any fixed order.
bool folded_less(const std::u16string& a, const std::u16string& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (fold(a[i]) != fold(b[i])) return fold(a[i]) < fold(b[i]);
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

// Shared by FindFirstFileW and FindNextFileW, so both fill the record the same way. At the end of
// the list the record is left untouched and the last error is ERROR_NO_MORE_FILES, which
// FindFirstFileW then replaces with its own code.
BOOL next_match(Search& s, WIN32_FIND_DATAW* found) {
    if (s.next < s.entries.size()) {
        const Search::Entry& e = s.entries[s.next++];
        std::memset(found, 0, sizeof *found);
        // The extra unit copies the terminating zero. The copy has no bound of its own: it relies
        // on FindFirstFileW having left out names that do not fit in MAX_PATH units.
        std::memcpy(found->cFileName, e.name.c_str(), (e.name.size() + 1) * sizeof(WCHAR));
        found->dwFileAttributes = e.attributes;
        return 1;
    }
    SetLastError(ERROR_NO_MORE_FILES);
    return 0;
}

}  // namespace

namespace briskplat {

// The caller supplies the code for values not listed, because what an unknown failure means
// depends on the operation. EISDIR counts as access denied, matching what BpReadWholeFile reports
// for a folder.
DWORD error_of_errno(int e, DWORD otherwise) {
    switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES: case EPERM: case EISDIR: return ERROR_ACCESS_DENIED;
    case ENOSPC: case EFBIG: case EDQUOT: return ERROR_DISK_FULL;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EWOULDBLOCK: return ERROR_SHARING_VIOLATION;
    default: return otherwise;
    }
}

// Returns false for a null path or one that BpPosixPath cannot convert into the 4096-byte buffer;
// *out then keeps its old value.
bool posix_path(const WCHAR* path, std::string* out) {
    char buf[4096];
    if (path == nullptr || !BpPosixPath(path, buf, sizeof buf)) return false;
    *out = buf;
    return true;
}

// Sets the last error and also returns it. Functions that return a DWORD can return the call
// itself, while BOOL and HANDLE functions write "fail(e), 0" or similar to set the error and yield
// their own failure value.
DWORD fail(DWORD e) {
    SetLastError(e);
    return e;
}

// Windows' wildcards, ignoring case in the ASCII range: '*' any run, '?' one character;
// "*.*" and a trailing ".*" also match names without a dot, as on Windows.
bool wildcard_match(const char* pattern, const char* name) {
    // The loop below would demand a dot for this pattern, so it is answered first.
    if (std::strcmp(pattern, "*.*") == 0) return true;
    const auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
    // The last '*' seen and the place in the name where its run currently ends. On a mismatch the
    // run grows by one byte and matching restarts after the star. For "*ab" on "aab", 'a' matches,
    // 'b' fails against the second 'a', the run becomes "a" and "ab" then matches. Going back to
    // the latest star is enough, since an earlier one could gain nothing by taking more.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name != 0) {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == '?' || (*pattern != 0 && fold(*pattern) == fold(*name))) {
            ++pattern, ++name;
        } else if (star != nullptr) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    // The name is used up here. For "read.*" on "read" the rest of the pattern is ".*", which
    // counts as matched; for "read.t*" the rest is ".t*" and the match fails.
    if (std::strcmp(pattern, ".*") == 0) return true;
    while (*pattern == '*') ++pattern;
    return *pattern == 0;
}

}  // namespace briskplat

extern "C" {

// On success the caller owns *data and releases it with GlobalFree, as CopyFileW does. Both
// outputs are cleared before the path is looked at, so a later failure leaves null and 0. An empty
// file gives a non-null block holding just the terminator, with *bytes 0.
DWORD BpReadWholeFile(const WCHAR* path, void** data, size_t* bytes) {
    if (data == nullptr || bytes == nullptr) return fail(ERROR_INVALID_PARAMETER);
    *data = nullptr;
    *bytes = 0;
    std::string p;
    if (!posix(path, &p)) return fail(ERROR_PATH_NOT_FOUND);
    // Without O_NONBLOCK, opening a FIFO would wait for a writer before the check below.
    const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(from_errno(errno));
    struct stat st;
    // Only a regular file has an st_size that tells how much there is to read, so folders, pipes
    // and devices are turned away here.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return fail(ERROR_ACCESS_DENIED);
    }
    // One byte more than the file, for the zero written at the end. That lets a caller treat the
    // data as a C string, though *bytes does not count it.
    auto* block = static_cast<char*>(GlobalAlloc(GPTR, size_t(st.st_size) + 1));
    if (block == nullptr) {
        close(fd);
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    size_t got = 0;
    // read may return less than asked, so the loop goes on until the size taken by fstat is
    // reached. Bytes added to the file after that are not read, which keeps the block from
    // overflowing.
    while (got < size_t(st.st_size)) {
        const ssize_t r = read(fd, block + got, size_t(st.st_size) - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            // The code is taken before close, which may change errno.
            const DWORD e = from_errno(errno);
            close(fd);
            GlobalFree(block);
            return fail(e);
        }
        if (r == 0) break;  // the file shrank meanwhile: what is there is read
        got += size_t(r);
    }
    close(fd);
    block[got] = 0;
    *data = block;
    *bytes = got;
    return 0;
}

// The new contents are written under a temporary name and renamed over the target last, so a
// reader opening the path finds either the old file or the complete new one. A failure at any step
// removes the temporary and leaves the target as it was. Null data is accepted with a count of 0
// and produces an empty file.
DWORD BpReplaceFileContents(const WCHAR* path, const void* data, size_t bytes) {
    std::string p;
    if (!posix(path, &p) || (data == nullptr && bytes > 0)) return fail(ERROR_INVALID_PARAMETER);
    // The temporary sits in the target's own folder because rename cannot cross filesystems.
    // mkstemp replaces the six X's in the string itself, so tmp then holds the real name for
    // chmod, rename and unlink.
    std::string tmp = p + ".XXXXXX";
    const int fd = mkstemp(tmp.data());
    if (fd < 0) return fail(from_errno(errno));
    const auto* b = static_cast<const char*>(data);
    size_t done = 0;
    int error = 0;
    while (done < bytes) {
        const ssize_t w = write(fd, b + done, bytes - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // A write that takes nothing sets no errno, so it is reported as a full disk instead
            // of being retried without end.
            error = w < 0 ? errno : ENOSPC;
            break;
        }
        done += size_t(w);
    }
    // The data is flushed before the rename, so that the name does not come to point at contents
    // that have not reached the disk. From here each step runs only if no error came before it,
    // and the first error is the one reported.
    if (error == 0 && fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && error == 0) error = errno;
    // mkstemp creates the file readable and writable by its owner alone; this opens it for reading
    // by everyone else.
    if (error == 0 && chmod(tmp.c_str(), 0644) != 0) error = errno;
    if (error == 0 && rename(tmp.c_str(), p.c_str()) != 0) error = errno;
    if (error != 0) {
        unlink(tmp.c_str());
        return fail(from_errno(error));
    }
    return 0;
}

// Opens the file rather than looking at its mode bits, so the answer comes from the system's own
// access check. As in BpReadWholeFile, O_NONBLOCK keeps a FIFO from stalling the open, and
// anything but a regular file counts as unreadable.
BOOL BpCanReadFile(const WCHAR* path) {
    std::string p;
    if (!posix(path, &p)) return fail(ERROR_PATH_NOT_FOUND), 0;
    const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(from_errno(errno)), 0;
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    close(fd);
    if (!regular) return fail(ERROR_ACCESS_DENIED), 0;
    return 1;
}

BOOL DeleteFileW(const WCHAR* path) {
    std::string p;
    if (!posix(path, &p)) return fail(ERROR_PATH_NOT_FOUND), 0;
    struct stat st;
    // lstat does not follow links, so a link to a folder gets past this test and is removed as a
    // name.
    if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED), 0;
    // A file some handle holds open without delete sharing stays (a link is only a name).
    const int fd = open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // A file that cannot be opened for reading skips the lock query; unlink needs rights on the
    // folder, not on the file. O_NOFOLLOW makes the open fail for a link, so its target's locks do
    // not count.
    if (fd >= 0) {
        // The braces zero the whole struct. The open-file-description lock commands require l_pid
        // to be 0 and fail otherwise.
        struct flock l {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        l.l_start = briskplat::delete_lock_byte;
        l.l_len = 1;
        // F_OFD_GETLK takes no lock. It asks whether a write lock on this byte could be placed:
        // l_type comes back as F_UNLCK if so, and otherwise describes the lock in the way.
        const bool held = fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
        close(fd);
        if (held) return fail(ERROR_SHARING_VIOLATION), 0;
    }
    if (unlink(p.c_str()) != 0) return fail(from_errno(errno)), 0;
    return 1;
}

// Reads the source whole into memory and writes it through BpReplaceFileContents, so the target
// appears complete or not at all. The two helpers set the last error for their own failures.
BOOL CopyFileW(const WCHAR* from, const WCHAR* to, BOOL fail_if_exists) {
    std::string t;
    if (!posix(to, &t)) return fail(ERROR_PATH_NOT_FOUND), 0;
    struct stat st;
    if (fail_if_exists && stat(t.c_str(), &st) == 0) return fail(ERROR_FILE_EXISTS), 0;
    void* data = nullptr;
    size_t bytes = 0;
    if (BpReadWholeFile(from, &data, &bytes) != 0) return 0;
    const DWORD e = BpReplaceFileContents(to, data, bytes);
    GlobalFree(data);
    return e == 0;
}

HANDLE FindFirstFileW(const WCHAR* pattern, WIN32_FIND_DATAW* found) {
    std::string p;
    if (found == nullptr || !posix(pattern, &p)) return fail(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
    const size_t slash = p.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : p.substr(0, slash);
    const std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
    if (last.empty()) return fail(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
    std::unique_ptr<Search> s(new (std::nothrow) Search);
    if (s == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY), INVALID_HANDLE_VALUE;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return fail(ERROR_PATH_NOT_FOUND), INVALID_HANDLE_VALUE;
    // Growing the list or building a name can throw; the exception must not cross the C interface,
    // and the folder must be closed on that path too.
    try {
        while (dirent* e = readdir(dir)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            if (!briskplat::wildcard_match(last.c_str(), e->d_name)) continue;
            WCHAR name[MAX_PATH];
            // A name that does not fit the record's MAX_PATH units is left out of the search
            // instead of being cut, since a cut name would open nothing or the wrong file.
            if (BpUtf8ToWide(e->d_name, name, MAX_PATH) >= MAX_PATH) continue;
            unsigned char type = e->d_type;
            struct stat st;
            // Some filesystems do not report the type in the folder entry, so it is looked up. If
            // lstat fails as well, the entry is listed as a normal file.
            if (type == DT_UNKNOWN && lstat((folder + "/" + e->d_name).c_str(), &st) == 0)
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
            const DWORD attributes = type == DT_DIR   ? FILE_ATTRIBUTE_DIRECTORY
                                     : type == DT_LNK ? FILE_ATTRIBUTE_REPARSE_POINT
                                                      : FILE_ATTRIBUTE_NORMAL;
            s->entries.push_back({name, attributes});
        }
    } catch (const std::bad_alloc&) {
        closedir(dir);
        return fail(ERROR_NOT_ENOUGH_MEMORY), INVALID_HANDLE_VALUE;
    }
    closedir(dir);
    std::sort(s->entries.begin(), s->entries.end(),
              [](const Search::Entry& a, const Search::Entry& b) { return folded_less(a.name, b.name); });
    if (!next_match(*s, found)) return fail(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
    // Ownership passes to the caller as the handle; FindClose deletes it. On the earlier returns
    // the unique_ptr frees the search.
    return s.release();
}

BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* found) {
    if (search == nullptr || search == INVALID_HANDLE_VALUE || found == nullptr) return fail(ERROR_INVALID_HANDLE), 0;
    return next_match(*static_cast<Search*>(search), found);
}

// Frees the Search that the handle points to, so the handle must not be used or closed again
// afterwards.
BOOL FindClose(HANDLE search) {
    if (search == nullptr || search == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE), 0;
    delete static_cast<Search*>(search);
    return 1;
}

BOOL BpGetFileFacts(const WCHAR* path, BpFileFacts* facts) {
    std::string p;
    if (facts == nullptr || !posix(path, &p)) return fail(ERROR_PATH_NOT_FOUND), 0;
    struct stat st;
    if (stat(p.c_str(), &st) != 0) return fail(from_errno(errno)), 0;
    // The attribute word is GetFileAttributesW's, so both read one format.
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
    std::memset(facts, 0, sizeof *facts);
    facts->attributes = attributes;
    facts->size = S_ISDIR(st.st_mode) ? 0 : uint64_t(st.st_size);
    facts->creation_time = int64_t(st.st_mtime);  // a file made outside the layer: its last change
    char text[32];
    // getxattr adds no terminator, so one byte is kept back for it. If the attribute is missing or
    // longer than 31 bytes the call fails and the modification time set above stands.
    const ssize_t n = getxattr(p.c_str(), kCtimeXattr, text, sizeof text - 1);
    if (n > 0) {
        text[n] = 0;
        facts->creation_time = std::strtoll(text, nullptr, 10);
    }
    return 1;
}

// Writes the decimal text that BpGetFileFacts parses, without a terminator: 1700000000 is stored
// as ten bytes. Flags of 0 create the attribute or replace it.
BOOL BpSetFileCreationTime(const WCHAR* path, int64_t seconds) {
    std::string p;
    if (!posix(path, &p)) return fail(ERROR_PATH_NOT_FOUND), 0;
    const std::string text = std::to_string(seconds);
    if (setxattr(p.c_str(), kCtimeXattr, text.data(), text.size(), 0) != 0) return fail(from_errno(errno)), 0;
    return 1;
}

BOOL MoveFileW(const WCHAR* from, const WCHAR* to) {
    std::string f, t;
    if (!posix(from, &f) || !posix(to, &t)) return fail(ERROR_PATH_NOT_FOUND), 0;
    struct stat st;
    // rename would silently replace an existing file, so the target is looked up first. lstat also
    // finds a link whose own target is gone.
    if (lstat(t.c_str(), &st) == 0) return fail(ERROR_ALREADY_EXISTS), 0;
    if (rename(f.c_str(), t.c_str()) != 0) return fail(from_errno(errno)), 0;
    return 1;
}

// Without the delay flag the move happens at once, through MoveFileW unless replacing is allowed.
// With it nothing is moved: the pair is added to a registry list for the next restart, and there a
// null target stands for deletion. Flags other than the two named are refused.
BOOL MoveFileExW(const WCHAR* from, const WCHAR* to, DWORD flags) {
    if (from == nullptr || (flags & ~DWORD(MOVEFILE_REPLACE_EXISTING | MOVEFILE_DELAY_UNTIL_REBOOT)) != 0)
        return fail(ERROR_INVALID_PARAMETER), 0;
    std::string f, t;
    if (!posix(from, &f) || (to != nullptr && !posix(to, &t))) return fail(ERROR_PATH_NOT_FOUND), 0;
    struct stat st;
    if ((flags & MOVEFILE_DELAY_UNTIL_REBOOT) == 0) {
        if (to == nullptr) return fail(ERROR_INVALID_PARAMETER), 0;
        if ((flags & MOVEFILE_REPLACE_EXISTING) == 0) return MoveFileW(from, to);
        if (lstat(t.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED), 0;
        if (rename(f.c_str(), t.c_str()) != 0) return fail(from_errno(errno)), 0;
        return 1;
    }
    // lstat: a link is named for the restart as it is, whatever it points at.
    if (lstat(f.c_str(), &st) != 0) return fail(ERROR_FILE_NOT_FOUND), 0;
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                              KEY_ALL_ACCESS, &key);
    if (rc != ERROR_SUCCESS) return fail(rc), 0;
    constexpr const WCHAR* name = u"PendingFileRenameOperations";
    std::vector<uint8_t> data;
    DWORD type = REG_NONE, bytes = 0;
    // First call asks for type and size, the second reads. When there is no such value, data stays
    // empty and the new pair starts the list.
    rc = RegQueryValueExW(key, name, &type, nullptr, &bytes);
    if (rc == ERROR_SUCCESS && type == REG_MULTI_SZ && bytes >= 2 * sizeof(WCHAR)) {
        data.resize(bytes);
        rc = RegQueryValueExW(key, name, &type, data.data(), &bytes);
        if (rc != ERROR_SUCCESS) {
            RegCloseKey(key);
            return fail(rc), 0;
        }
        data.resize(bytes - sizeof(WCHAR));  // the list's last zero unit goes after the new pair
    }
    // Each pair is the source and the target, each ended by a zero unit; an empty target
    // means deletion.
    std::u16string pair = std::u16string(u"\\??\\") + from + u'\0';
    if (to != nullptr) pair += std::u16string(u"\\??\\") + to;
    pair += u'\0';
    // One zero ends the target and this one ends the whole list. Deleting C:\a appends 4 + 4 units
    // for the source, its zero, the empty target's zero and this one: 11 units, 22 bytes. The next
    // call drops the last 2 bytes and appends after the other 20.
    pair += u'\0';
    // The registry value is bytes, so each unit is written low byte first.
    for (char16_t c : pair) {
        data.push_back(uint8_t(c & 0xFF));
        data.push_back(uint8_t(c >> 8));
    }
    rc = RegSetValueExW(key, name, REG_MULTI_SZ, data.data(), DWORD(data.size()));
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return fail(rc), 0;
    return 1;
}

BOOL BpGetFileOwner(const WCHAR* path, WCHAR* sid, size_t cap) {
    std::string p;
    if (sid == nullptr || cap == 0 || !posix(path, &p)) return fail(ERROR_INVALID_PARAMETER), 0;
    char text[4096];
    const ssize_t n = getxattr(p.c_str(), kSdXattr, text, sizeof text - 1);
    if (n <= 0) return fail(ERROR_NONE_MAPPED), 0;
    text[n] = 0;
    // "O:<sid>" leads the descriptor when it has an owner; the SID ends at the next part.
    if (std::strncmp(text, "O:", 2) != 0) return fail(ERROR_NONE_MAPPED), 0;
    std::string owner(text + 2);
    // Looks for a part letter followed by a colon. In "O:S-1-5-18G:S-1-5-18" the owner text starts
    // as "S-1-5-18G:...", the 'G' is found at index 8 and the first 8 characters remain. The 'S'
    // that starts the SID is followed by '-', so it does not end it.
    for (size_t i = 0; i + 1 < owner.size(); ++i)
        if (owner[i + 1] == ':' && (owner[i] == 'G' || owner[i] == 'D' || owner[i] == 'S')) {
            owner.resize(i);
            break;
        }
    if (owner.empty() || BpUtf8ToWide(owner.c_str(), sid, cap) >= cap) return fail(ERROR_INSUFFICIENT_BUFFER), 0;
    return 1;
}

}  // extern "C"

// Reports through the return value alone and does not set the last error for its own failures. The
// file is created if missing, even when there are no bytes to add.
DWORD BpAppendFileLocked(const WCHAR* path, const void* data, size_t bytes) {
    std::string p;
    if (data == nullptr && bytes > 0) return ERROR_INVALID_PARAMETER;
    if (!posix(path, &p)) return ERROR_PATH_NOT_FOUND;
    const int fd = open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return from_errno(errno);
    // Writers in other processes take the same lock, so lines never interleave or drop.
    DWORD result = ERROR_SUCCESS;
    // flock waits until the lock is free; a signal can interrupt the wait, which then starts
    // again. Any other failure leaves result set, so the write loop is skipped.
    while (flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) {
            result = from_errno(errno);
            break;
        }
    const char* at = static_cast<const char*>(data);
    // A short write continues where it stopped while the lock is still held, so the pieces of one
    // call stay together.
    while (result == ERROR_SUCCESS && bytes > 0) {
        const ssize_t n = write(fd, at, bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            result = n < 0 ? from_errno(errno) : ERROR_WRITE_FAULT;
            break;
        }
        at += n;
        bytes -= size_t(n);
    }
    // Closing the descriptor also releases the lock, so there is no separate unlock on any path.
    close(fd);
    return result;
}

