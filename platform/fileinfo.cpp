// File attributes, plain folders, the current folder and full path names, file handles
// with sharing and their times, and the removal of trees by folder descriptors.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "briskplat.h"
#include "fileinfo.h"
#include "handles.h"
#include "wide.h"

namespace {

// The extended attribute holds the kept bits as hexadecimal text. SetFileAttributesW writes it and
// stored_bits reads it back, so the two must agree on name and format.
const char attrib_name[] = "user.briskplat.attrib";
// The bits kept in the attribute word; read-only lives in the mode and folders are known
// by their type.
constexpr DWORD kept_bits = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

using briskplat::fail;
// An errno value without a Win32 counterpart comes out as ERROR_ACCESS_DENIED, so a failure mapped
// here still carries an error.
DWORD from_errno(int e) { return briskplat::error_of_errno(e, ERROR_ACCESS_DENIED); }
bool posix(const WCHAR* path, std::string* out) { return briskplat::posix_path(path, out); }

// A file without the attribute, or one whose attribute cannot be read, counts as having none of
// the kept bits. Hidden and system together are stored as "0x00000006", and strtoul in base 16
// accepts the 0x prefix. The mask drops whatever else the text may contain.
DWORD stored_bits(const std::string& p) {
    char text[16] = {};
    // One byte is held back so that the zeroed buffer stays terminated for strtoul. A longer value
    // makes getxattr fail, which gives 0.
    const ssize_t n = getxattr(p.c_str(), attrib_name, text, sizeof text - 1);
    if (n <= 0) return 0;
    return DWORD(std::strtoul(text, nullptr, 16)) & kept_bits;
}

// 100-nanosecond steps since 1601, as FILETIME counts.
FILETIME file_time(const timespec& t) {
    // The steps between the start of 1601 and the start of 1970, where timespec counts from.
    const uint64_t since_1601 = 116444736000000000ull;
    // One second and 500 nanoseconds after 1970 give 116444736000000000 + 10000000 + 5. A time
    // before 1970 has a negative tv_sec, and the unsigned sum still wraps round to the right value
    // as long as it is not before 1601.
    const uint64_t v = since_1601 + uint64_t(t.tv_sec) * 10000000ull + uint64_t(t.tv_nsec) / 100;
    return FILETIME{DWORD(v), DWORD(v >> 32)};
}

// Owns the descriptor behind a file handle. Both locks that open_file takes belong to the open
// file description, so closing the descriptor here also gives them up. The calls that take a
// handle use dynamic_cast to this type to tell files from other objects.
struct OpenFile : briskplat::Object {
    int fd = -1;
    ~OpenFile() override {
        if (fd >= 0) close(fd);
    }
};

// Whether what path names is reached under the resolution rules (RESOLVE_*), relative to
// dir; errno tells why not.
bool reached(int dir, const char* path, uint64_t resolve) {
    // Zeroed first, because openat2 refuses a structure with stray values in fields that the flags
    // do not use.
    open_how how{};
    // O_PATH only resolves the name: the file is not opened for reading or writing, so no read
    // permission on it is needed.
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = resolve;
    // A kernel without openat2 answers ENOSYS, which BpPathBeneath treats as a refusal. Nothing
    // may run between this call and the failing return, since the caller reads errno.
    const long fd = syscall(SYS_openat2, dir, path, &how, sizeof how);
    if (fd < 0) return false;
    close(int(fd));
    return true;
}

}  // namespace

namespace briskplat {

// Opens a file for CreateFileW: share mode 0 takes the file for this handle alone, any
// sharing takes a shared hold; a hold that cannot be had is a sharing violation, as a file
// open elsewhere without sharing is on Windows.
HANDLE open_file(const WCHAR* path, DWORD access, DWORD share, DWORD disposition) {
    std::string p;
    if (!posix(path, &p)) return fail(ERROR_PATH_NOT_FOUND), INVALID_HANDLE_VALUE;
    // O_NOFOLLOW makes a link in the last part of the path fail with ELOOP, reported below as
    // access denied. Links in earlier parts are still followed.
    int flags = O_CLOEXEC | O_NOFOLLOW;
    const bool reads = (access & (GENERIC_READ | FILE_READ_ATTRIBUTES)) != 0;
    // Append rights without GENERIC_WRITE select O_APPEND, so that each write lands at the end
    // wherever the file pointer stands. With GENERIC_WRITE the handle writes at its pointer.
    const bool appends = (access & FILE_APPEND_DATA) != 0 && (access & GENERIC_WRITE) == 0;
    const bool writes = (access & GENERIC_WRITE) != 0 || appends;
    flags |= writes ? (reads ? O_RDWR : O_WRONLY) : O_RDONLY;
    if (appends) flags |= O_APPEND;
    if (disposition == CREATE_ALWAYS) flags |= O_CREAT | O_TRUNC;
    else if (disposition == CREATE_NEW) flags |= O_CREAT | O_EXCL;
    else if (disposition == OPEN_ALWAYS) flags |= O_CREAT;
    else if (disposition != OPEN_EXISTING) return fail(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
    // Held by unique_ptr so that each failing return below closes the descriptor and drops the
    // locks already taken. Ownership leaves it only at register_object.
    std::unique_ptr<OpenFile> f(new (std::nothrow) OpenFile);
    if (f == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY), INVALID_HANDLE_VALUE;
    f->waitable = false;
    f->fd = open(p.c_str(), flags, 0644);
    if (f->fd < 0) return fail(errno == ELOOP ? ERROR_ACCESS_DENIED : from_errno(errno)), INVALID_HANDLE_VALUE;
    struct stat st;
    // A read-only open succeeds on a folder, so folders have to be turned away here.
    if (fstat(f->fd, &st) != 0 || S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED), INVALID_HANDLE_VALUE;
    // LOCK_NB makes a conflict fail at once instead of waiting. The hold belongs to this open, so
    // two handles in one process conflict as well: after an open with share 0 has LOCK_EX, a
    // second one asking for LOCK_SH gets the sharing violation.
    if (flock(f->fd, (share == 0 ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0)
        return fail(ERROR_SHARING_VIOLATION), INVALID_HANDLE_VALUE;
    // Without delete sharing the handle also holds a read lock of the delete byte, which
    // DeleteFileW looks for (an open-file-description lock, so it lives with the handle).
    if ((share & FILE_SHARE_DELETE) == 0 && reads) {
        // The word struct is needed because the function flock hides the type's name. The braces
        // zero l_pid, which open-file-description locks require. A read lock also needs a
        // descriptor open for reading, hence the test of reads above.
        struct flock l {};
        l.l_type = F_RDLCK;
        l.l_whence = SEEK_SET;
        l.l_start = delete_lock_byte;
        l.l_len = 1;
        fcntl(f->fd, F_OFD_SETLK, &l);
    }
    return register_object(f.release());
}

}  // namespace briskplat

namespace {

// Removes, below the open folder dir, every file whose name matches pattern; links of any
// kind are removed when they match and never entered. With folders, emptied folders go
// too. Returns 0 or the first error; the walk goes on past errors.
DWORD delete_below(int dir, const char* pattern, bool folders, int depth) {
    if (depth > 256) return ERROR_ACCESS_DENIED;  // deeper than any real tree: a loop
    // closedir closes the descriptor given to fdopendir, so the stream gets a duplicate and dir
    // stays usable for the calls below. If dup fails, fdopendir fails on the -1 and the error is
    // returned.
    DIR* d = fdopendir(dup(dir));
    if (d == nullptr) return from_errno(errno);
    // All names are gathered before anything is removed, because removing entries during readdir
    // can disturb the listing. It also means no stream stays open during the recursion.
    std::vector<std::string> names;
    while (dirent* e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    DWORD first = 0;
    for (const std::string& n : names) {
        struct stat st;
        // Looks at the entry itself, so a link to a folder is not taken for a folder. An entry
        // that has disappeared since the listing is skipped without an error.
        if (fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW covers the gap since fstatat: if the name has become a link meanwhile,
            // the open fails instead of leading elsewhere.
            const int sub = openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                if (first == 0) first = from_errno(errno);
                continue;
            }
            // The contents go first, since only an empty folder can be removed. Folder names are
            // not matched against the pattern. With "*.tmp" and a folder holding x.tmp and y.txt,
            // x.tmp goes, the removal of the folder gives ENOTEMPTY, and the result is still 0.
            const DWORD e = delete_below(sub, pattern, folders, depth + 1);
            close(sub);
            if (first == 0) first = e;
            // A folder still holding what did not match stays, and that is no error.
            if (folders && e == 0 && unlinkat(dir, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOTEMPTY &&
                errno != EEXIST && first == 0)
                first = from_errno(errno);
        } else if (briskplat::wildcard_match(pattern, n.c_str())) {
            if (unlinkat(dir, n.c_str(), 0) != 0 && first == 0) first = from_errno(errno);
        }
    }
    return first;
}

}  // namespace

extern "C" {

DWORD GetFileAttributesW(const WCHAR* path) {
    std::string p;
    struct stat st;
    if (!posix(path, &p)) return fail(ERROR_PATH_NOT_FOUND), INVALID_FILE_ATTRIBUTES;
    // lstat lets a link whose target is missing still report attributes.
    if (lstat(p.c_str(), &st) != 0) return fail(from_errno(errno)), INVALID_FILE_ATTRIBUTES;
    // The stored bits are not read for a link, because getxattr would follow it and return those
    // of the target.
    DWORD a = S_ISLNK(st.st_mode) ? FILE_ATTRIBUTE_REPARSE_POINT : stored_bits(p);
    if (S_ISLNK(st.st_mode) && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
    if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
    // When stat above succeeded, st now describes the link's target, so this bit is the target's.
    // A link to a folder of mode 0555 gives 0x400 | 0x10 | 0x1 = 0x411.
    if ((st.st_mode & S_IWUSR) == 0) a |= FILE_ATTRIBUTE_READONLY;
    // FILE_ATTRIBUTE_NORMAL is valid only alone, so it stands in when no other bit is set.
    return a == 0 ? FILE_ATTRIBUTE_NORMAL : a;
}

// Returns 1 only if path is root or lies below it and can be reached without a link below root.
// The names are compared first, then the kernel walks the path. The path must exist, as a missing
// one fails that walk.
BOOL BpPathBeneath(const WCHAR* root, const WCHAR* path) {
    char root_bytes[4096], path_bytes[4096];
    if (root == nullptr || path == nullptr || !BpPosixPath(root, root_bytes, sizeof root_bytes) ||
        !BpPosixPath(path, path_bytes, sizeof path_bytes))
        return fail(ERROR_INVALID_PARAMETER), 0;
    const std::string_view r(root_bytes), p(path_bytes);
    // A matching prefix must end at a part boundary: with root "/a/b", "/a/bc" is refused because
    // its next character is 'c', while "/a/b/c" passes. A root that ends in '/' brings its own
    // boundary.
    if (r.empty() || p.compare(0, r.size(), r) != 0 || (p.size() > r.size() && r.back() != '/' && p[r.size()] != '/'))
        return fail(ERROR_INVALID_PARAMETER), 0;
    size_t rest = r.size();
    while (rest < p.size() && p[rest] == '/') ++rest;
    // Names only after root: without links nothing can lead out of it.
    for (size_t at = rest; at < p.size();) {
        // find gives npos for the last part, and min turns that into the end of the path.
        const size_t end = std::min(p.find('/', at), p.size());
        if (p.compare(at, end - at, ".") == 0 || p.compare(at, end - at, "..") == 0)
            return fail(ERROR_INVALID_PARAMETER), 0;
        at = end + 1;
    }
    // One walk when the whole path is free of links; else from root, opened through its own.
    if (reached(AT_FDCWD, path_bytes, RESOLVE_NO_SYMLINKS)) return 1;
    // ELOOP means that a link was met somewhere, perhaps only on the way to root, which is
    // allowed. Other errors are final.
    if (errno == ELOOP) {
        const int dir = open(root_bytes, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return fail(from_errno(errno)), 0;
        // When path is root itself nothing is left to walk, and an empty name would fail in
        // openat2, so that case is answered first.
        const bool in = rest == p.size() || reached(dir, path_bytes + rest, RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH);
        // Saved because close may change errno, which the mapping below depends on.
        const int e = errno;
        close(dir);
        if (in) return 1;
        errno = e;
    }
    // EXDEV is how RESOLVE_BENEATH reports a path that leaves root. It, a link below root and a
    // kernel without openat2 all end as access denied.
    return fail(errno == ELOOP || errno == EXDEV || errno == ENOSYS ? ERROR_ACCESS_DENIED : from_errno(errno)), 0;
}

BOOL SetFileAttributesW(const WCHAR* path, DWORD attributes) {
    std::string p;
    struct stat st;
    if (!posix(path, &p)) return fail(ERROR_PATH_NOT_FOUND), 0;
    if (lstat(p.c_str(), &st) != 0) return fail(from_errno(errno)), 0;
    if (S_ISLNK(st.st_mode)) return fail(ERROR_ACCESS_DENIED), 0;  // never through a link
    // Read-only takes the write bit from everyone, but clearing it gives it back to the owner
    // alone: 0664 becomes 0444 and then 0644. The owner's bit is the one GetFileAttributesW tests.
    const mode_t mode = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? (st.st_mode & ~mode_t(0222)) : (st.st_mode | S_IWUSR);
    if (chmod(p.c_str(), mode & 07777) != 0) return fail(from_errno(errno)), 0;
    const DWORD bits = attributes & kept_bits;
    if (bits == 0) {
        // With no attribute stored, or a filesystem that keeps none, there is nothing to clear, so
        // ENODATA and ENOTSUP count as success.
        if (removexattr(p.c_str(), attrib_name) != 0 && errno != ENODATA && errno != ENOTSUP) return fail(from_errno(errno)), 0;
        return 1;
    }
    char text[16];
    // Ten characters, within the 15 that stored_bits can read.
    std::snprintf(text, sizeof text, "0x%08X", unsigned(bits));
    if (setxattr(p.c_str(), attrib_name, text, std::strlen(text), 0) != 0)
        return fail(errno == ENOTSUP ? ERROR_NOT_SUPPORTED : from_errno(errno)), 0;
    return 1;
}

BOOL GetFileAttributesExW(const WCHAR* path, int level, WIN32_FILE_ATTRIBUTE_DATA* data) {
    std::string p;
    struct stat st;
    if (level != 0 || data == nullptr || !posix(path, &p)) return fail(ERROR_INVALID_PARAMETER), 0;
    if (lstat(p.c_str(), &st) != 0) return fail(from_errno(errno)), 0;
    *data = WIN32_FILE_ATTRIBUTE_DATA{};
    data->dwFileAttributes = GetFileAttributesW(path);
    // lstat gives no birth time, so the time of the last status change is used.
    data->ftCreationTime = file_time(st.st_ctim);
    data->ftLastAccessTime = file_time(st.st_atim);
    data->ftLastWriteTime = file_time(st.st_mtim);
    // A size of 5 GiB, 0x140000000, becomes high 1 and low 0x40000000.
    data->nFileSizeHigh = DWORD(uint64_t(st.st_size) >> 32);
    data->nFileSizeLow = DWORD(uint64_t(st.st_size));
    return 1;
}

BOOL PathFileExistsW(const WCHAR* path) {
    std::string p;
    struct stat st;
    // stat follows links, so a link to a missing target does not exist here, although
    // GetFileAttributesW answers for it.
    return posix(path, &p) && stat(p.c_str(), &st) == 0;
}

BOOL CreateDirectoryW(const WCHAR* path, const SECURITY_ATTRIBUTES*) {
    std::string p;
    if (!posix(path, &p)) return fail(ERROR_PATH_NOT_FOUND), 0;
    // mkdir gives ENOENT when a parent folder is missing, hence path rather than file not found.
    if (mkdir(p.c_str(), 0755) != 0) return fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : from_errno(errno)), 0;
    return 1;
}

BOOL RemoveDirectoryW(const WCHAR* path) {
    std::string p;
    if (!posix(path, &p)) return fail(ERROR_PATH_NOT_FOUND), 0;
    // POSIX lets rmdir report a folder with entries as EEXIST too.
    if (rmdir(p.c_str()) != 0)
        return fail(errno == ENOTDIR ? ERROR_DIRECTORY : errno == EEXIST ? DWORD(ERROR_DIR_NOT_EMPTY) : from_errno(errno)), 0;
    return 1;
}

DWORD GetCurrentDirectoryW(DWORD cap, WCHAR* buffer) {
    char here[4096];
    if (getcwd(here, sizeof here) == nullptr) return fail(from_errno(errno)), 0;
    const std::u16string w = briskplat::backslashed(here);
    // A short buffer gets the size needed with the terminator, while success returns the length
    // without it. For a name of 4 units, cap 4 returns 5 and cap 5 returns 4.
    if (buffer == nullptr || cap < w.size() + 1) return DWORD(w.size() + 1);
    BpWcsCopy(buffer, cap, w.c_str());
    return DWORD(w.size());
}

BOOL SetCurrentDirectoryW(const WCHAR* path) {
    std::string p;
    if (!posix(path, &p)) return fail(ERROR_PATH_NOT_FOUND), 0;
    // The current folder belongs to the whole process, so this changes how relative paths resolve
    // in every thread.
    if (chdir(p.c_str()) != 0) return fail(errno == ENOENT ? ERROR_FILE_NOT_FOUND : from_errno(errno)), 0;
    return 1;
}

DWORD GetFullPathNameW(const WCHAR* path, DWORD cap, WCHAR* buffer, WCHAR** file_part) {
    if (path == nullptr || path[0] == 0) return fail(ERROR_INVALID_PARAMETER), 0;
    std::u16string full = path;
    // Only a leading backslash makes a path absolute; anything else is joined to the current
    // folder.
    if (full[0] != u'\\') {
        WCHAR here[4096];
        if (GetCurrentDirectoryW(4096, here) == 0) return 0;
        // A current folder of one unit is the root, which already ends in the separator.
        full = std::u16string(here) + (BpWcsLen(here) > 1 ? u"\\" : u"") + full;
    }
    // "." and ".." parts are resolved by name, as Windows does, without asking the disk.
    std::vector<std::u16string> parts;
    // From "\w\a\..\b\" the loop keeps w, adds a, drops it at ".." and adds b, giving "\w\b\" once
    // the trailing backslash is restored. Empty parts vanish, and ".." at the root has no effect.
    size_t at = 0;
    while (at <= full.size()) {
        const size_t next = std::min(full.find(u'\\', at), full.size());
        const std::u16string part = full.substr(at, next - at);
        if (part == u"..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != u".") {
            parts.push_back(part);
        }
        at = next + 1;
    }
    std::u16string out;
    for (const auto& part : parts) out += u"\\" + part;
    if (out.empty() || full.back() == u'\\') out += u"\\";
    if (buffer == nullptr || cap < out.size() + 1) return DWORD(out.size() + 1);
    BpWcsCopy(buffer, cap, out.c_str());
    if (file_part != nullptr) {
        // For "\w\b" the last backslash is at 2, so file_part points at index 3. A result ending
        // in a backslash has no file part and gives null.
        const size_t slash = out.rfind(u'\\');
        *file_part = slash + 1 < out.size() ? buffer + slash + 1 : nullptr;
    }
    return DWORD(out.size());
}

DWORD BpDeleteTree(const WCHAR* folder, const WCHAR* pattern, DWORD flags) {
    std::string p;
    if (!posix(folder, &p) || pattern == nullptr || (flags & ~BP_DELETE_FOLDERS) != 0) return fail(ERROR_INVALID_PARAMETER);
    const std::string pat = briskplat::utf8(pattern);
    // The folder itself may be a link: then the link alone goes, and nothing behind it.
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) return fail(from_errno(errno));
    if (S_ISLNK(st.st_mode)) {
        // Without BP_DELETE_FOLDERS the link is kept like any folder, and what it points to is
        // left alone, so there is nothing to do.
        if ((flags & BP_DELETE_FOLDERS) == 0) return 0;
        return unlink(p.c_str()) == 0 ? 0 : fail(from_errno(errno));
    }
    // O_NOFOLLOW makes the open fail if the folder was replaced by a link after lstat.
    const int dir = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return fail(errno == ENOTDIR ? ERROR_DIRECTORY : from_errno(errno));
    DWORD e = delete_below(dir, pat.c_str(), (flags & BP_DELETE_FOLDERS) != 0, 0);
    close(dir);
    // delete_below empties the folder but does not remove it, so that happens here, and only after
    // a walk without errors. A folder that still holds unmatched files is no failure.
    if (e == 0 && (flags & BP_DELETE_FOLDERS) != 0 && rmdir(p.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST)
        e = from_errno(errno);
    return e == 0 ? 0 : fail(e);
}

BOOL WriteFile(HANDLE file, const void* data, DWORD bytes, DWORD* written, OVERLAPPED* overlapped) {
    if (written != nullptr) *written = 0;
    if (overlapped != nullptr) return briskplat::fail(ERROR_NOT_SUPPORTED), 0;
    if (data == nullptr && bytes != 0) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    // Each path after a successful acquire must reach the release at the end, so errors below set
    // ok instead of returning.
    briskplat::Object* o = briskplat::acquire(file);
    if (o == nullptr) return 0;
    auto* f = dynamic_cast<OpenFile*>(o);
    BOOL ok = 1;
    DWORD done = 0;
    if (f == nullptr) {
        briskplat::fail(ERROR_INVALID_HANDLE);
        ok = 0;
    } else {
        // One write call for the whole: an appending file takes it at its end in one step.
        while (done < bytes) {
            // A write may take only part of the data: if 6 of 10 bytes go out, the next round
            // sends 4 from offset 6. A result of 0 is treated as a fault, since retrying could
            // loop forever.
            const ssize_t n = write(f->fd, static_cast<const char*>(data) + done, bytes - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                briskplat::fail(n < 0 ? from_errno(errno) : DWORD(ERROR_WRITE_FAULT));
                ok = 0;
                break;
            }
            done += DWORD(n);
        }
    }
    briskplat::release(o);
    // Set on failure too, so the caller learns how much went out before the error.
    if (written != nullptr) *written = done;
    return ok;
}

DWORD SetFilePointer(HANDLE file, LONG distance, LONG* high, DWORD method) {
    briskplat::Object* o = briskplat::acquire(file);
    if (o == nullptr) return INVALID_SET_FILE_POINTER;
    auto* f = dynamic_cast<OpenFile*>(o);
    DWORD result = INVALID_SET_FILE_POINTER;
    const int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
    if (f == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
    } else if (whence < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
    } else {
        // Without high, distance is signed and -1 moves back one byte. With high, the two halves
        // form one signed number: high 1 and distance 0 move 4294967296 bytes. The cast to
        // uint32_t keeps a negative distance from spilling into the upper half.
        const int64_t move = high != nullptr ? int64_t((uint64_t(uint32_t(*high)) << 32) | uint32_t(distance)) : distance;
        const off_t at = lseek(f->fd, off_t(move), whence);
        if (at < 0) {
            SetLastError(errno == EINVAL ? DWORD(ERROR_NEGATIVE_SEEK) : from_errno(errno));
        } else {
            if (high != nullptr) *high = LONG(uint64_t(at) >> 32);
            result = DWORD(uint64_t(at) & 0xFFFFFFFFu);
            // A valid position can have the low half 0xFFFFFFFF, the same as
            // INVALID_SET_FILE_POINTER. Clearing the last error lets the caller tell the two
            // apart.
            SetLastError(0);
        }
    }
    briskplat::release(o);
    return result;
}

BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* last_access, FILETIME* last_write) {
    briskplat::Object* o = briskplat::acquire(file);
    if (o == nullptr) return 0;
    auto* f = dynamic_cast<OpenFile*>(o);
    BOOL ok = 0;
    // statx is used because fstat has no birth time. The empty path with AT_EMPTY_PATH asks about
    // the descriptor itself.
    struct statx sx;
    if (f == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
    } else if (statx(f->fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        SetLastError(from_errno(errno));
    } else {
        const auto ts = [](const statx_timestamp& t) { return timespec{time_t(t.tv_sec), long(t.tv_nsec)}; };
        // A filesystem that keeps no birth time gives the last change in its place.
        if (creation != nullptr) *creation = file_time(ts((sx.stx_mask & STATX_BTIME) != 0 ? sx.stx_btime : sx.stx_ctime));
        if (last_access != nullptr) *last_access = file_time(ts(sx.stx_atime));
        if (last_write != nullptr) *last_write = file_time(ts(sx.stx_mtime));
        ok = 1;
    }
    briskplat::release(o);
    return ok;
}

BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info) {
    // Tested before acquire, so this return has nothing to release.
    if (info == nullptr) return SetLastError(ERROR_INVALID_PARAMETER), 0;
    briskplat::Object* o = briskplat::acquire(file);
    if (o == nullptr) return 0;
    auto* f = dynamic_cast<OpenFile*>(o);
    BOOL ok = 0;
    struct stat st {};
    if (f == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
    } else if (fstat(f->fd, &st) != 0) {
        SetLastError(from_errno(errno));
    } else if (!S_ISREG(st.st_mode)) {
        SetLastError(ERROR_INVALID_FUNCTION);  // a device or pipe has no file information
    } else {
        // Zeroed because the result of GetFileTime is not checked: should it fail, the times stay
        // zero.
        FILETIME creation{}, access{}, write{};
        GetFileTime(file, &creation, &access, &write);
        *info = BY_HANDLE_FILE_INFORMATION{};
        info->dwFileAttributes = (st.st_mode & S_IWUSR) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
        info->ftCreationTime = creation;
        info->ftLastAccessTime = access;
        info->ftLastWriteTime = write;
        info->dwVolumeSerialNumber = DWORD(st.st_dev);
        info->nFileSizeHigh = DWORD(uint64_t(st.st_size) >> 32);
        info->nFileSizeLow = DWORD(uint64_t(st.st_size) & 0xFFFFFFFFu);
        info->nNumberOfLinks = DWORD(st.st_nlink);
        // The inode number serves as the file index. Together with the volume number from st_dev
        // it lets a caller see whether two handles refer to the same file.
        info->nFileIndexHigh = DWORD(uint64_t(st.st_ino) >> 32);
        info->nFileIndexLow = DWORD(uint64_t(st.st_ino) & 0xFFFFFFFFu);
        ok = 1;
    }
    briskplat::release(o);
    return ok;
}

}  // extern "C"
