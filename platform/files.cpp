// Files: whole-file reads, replacing a file through a temporary beside it, deletion,
// copies and the folder search.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "briskplat.h"
#include "fileinfo.h"

namespace {

DWORD from_errno(int e) { return briskplat::error_of_errno(e, ERROR_WRITE_FAULT); }
bool posix(const WCHAR* path, std::string* out) { return briskplat::posix_path(path, out); }
DWORD fail(DWORD e) { return briskplat::fail(e); }

struct Search {
    DIR* dir = nullptr;
    std::string pattern;
    ~Search() {
        if (dir != nullptr) closedir(dir);
    }
};

bool matches(const Search& s, const char* name) {
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    return briskplat::wildcard_match(s.pattern.c_str(), name);
}

BOOL next_match(Search& s, WIN32_FIND_DATAW* found) {
    while (dirent* e = readdir(s.dir)) {
        if (!matches(s, e->d_name)) continue;
        WCHAR name[MAX_PATH];
        if (BpUtf8ToWide(e->d_name, name, MAX_PATH) >= MAX_PATH) continue;
        std::memset(found, 0, sizeof *found);
        std::memcpy(found->cFileName, name, sizeof name);
        found->dwFileAttributes = e->d_type == DT_DIR   ? FILE_ATTRIBUTE_DIRECTORY
                                  : e->d_type == DT_LNK ? FILE_ATTRIBUTE_REPARSE_POINT
                                                        : FILE_ATTRIBUTE_NORMAL;
        return 1;
    }
    SetLastError(ERROR_NO_MORE_FILES);
    return 0;
}

}  // namespace

namespace briskplat {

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

bool posix_path(const WCHAR* path, std::string* out) {
    char buf[4096];
    if (path == nullptr || !BpPosixPath(path, buf, sizeof buf)) return false;
    *out = buf;
    return true;
}

DWORD fail(DWORD e) {
    SetLastError(e);
    return e;
}

// Windows' wildcards, ignoring case in the ASCII range: '*' any run, '?' one character;
// "*.*" and a trailing ".*" also match names without a dot, as on Windows.
bool wildcard_match(const char* pattern, const char* name) {
    if (std::strcmp(pattern, "*.*") == 0) return true;
    const auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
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
    if (std::strcmp(pattern, ".*") == 0) return true;
    while (*pattern == '*') ++pattern;
    return *pattern == 0;
}

}  // namespace briskplat

extern "C" {

DWORD BpReadWholeFile(const WCHAR* path, void** data, size_t* bytes) {
    if (data == nullptr || bytes == nullptr) return fail(ERROR_INVALID_PARAMETER);
    *data = nullptr;
    *bytes = 0;
    std::string p;
    if (!posix(path, &p)) return fail(ERROR_PATH_NOT_FOUND);
    const int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(from_errno(errno));
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return fail(ERROR_ACCESS_DENIED);
    }
    auto* block = static_cast<char*>(GlobalAlloc(GPTR, size_t(st.st_size) + 1));
    if (block == nullptr) {
        close(fd);
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    size_t got = 0;
    while (got < size_t(st.st_size)) {
        const ssize_t r = read(fd, block + got, size_t(st.st_size) - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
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

DWORD BpReplaceFileContents(const WCHAR* path, const void* data, size_t bytes) {
    std::string p;
    if (!posix(path, &p) || (data == nullptr && bytes > 0)) return fail(ERROR_INVALID_PARAMETER);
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
            error = w < 0 ? errno : ENOSPC;
            break;
        }
        done += size_t(w);
    }
    if (error == 0 && fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && chmod(tmp.c_str(), 0644) != 0) error = errno;
    if (error == 0 && rename(tmp.c_str(), p.c_str()) != 0) error = errno;
    if (error != 0) {
        unlink(tmp.c_str());
        return fail(from_errno(error));
    }
    return 0;
}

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
    if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return fail(ERROR_ACCESS_DENIED), 0;
    if (unlink(p.c_str()) != 0) return fail(from_errno(errno)), 0;
    return 1;
}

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
    std::unique_ptr<Search> s(new (std::nothrow) Search);
    if (s == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY), INVALID_HANDLE_VALUE;
    if (last.empty()) return fail(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
    s->pattern = last;
    s->dir = opendir(folder.c_str());
    if (s->dir == nullptr) return fail(ERROR_PATH_NOT_FOUND), INVALID_HANDLE_VALUE;
    if (!next_match(*s, found)) return fail(ERROR_FILE_NOT_FOUND), INVALID_HANDLE_VALUE;
    return s.release();
}

BOOL FindNextFileW(HANDLE search, WIN32_FIND_DATAW* found) {
    if (search == nullptr || search == INVALID_HANDLE_VALUE || found == nullptr) return fail(ERROR_INVALID_HANDLE), 0;
    return next_match(*static_cast<Search*>(search), found);
}

BOOL FindClose(HANDLE search) {
    if (search == nullptr || search == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE), 0;
    delete static_cast<Search*>(search);
    return 1;
}

}  // extern "C"
