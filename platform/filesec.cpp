// Folders with security descriptors kept as SDDL in extended attributes.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "briskplat.h"
#include "fileinfo.h"
#include "wide.h"

namespace {

// BpGetFileOwner and BpGetFileFacts in platform/files.cpp read the descriptor and the creation
// time under these same names, so a change here has to be made there too.
const char kSd[] = "user.briskplat.sd";
const char kAttrib[] = "user.briskplat.attrib";
const char kCtime[] = "user.briskplat.ctime";

// Unlike the mapping in platform/files.cpp, a missing name counts as a missing path here: for
// mkdir, ENOENT means that a parent folder does not exist.
DWORD from_errno(int e) {
    switch (e) {
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOENT: case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES: case EPERM: return ERROR_ACCESS_DENIED;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    default: return ERROR_INVALID_PARAMETER;
    }
}

bool set_attr(const std::string& path, const char* name, const std::string& value) {
    return setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

std::string posix(const WCHAR* path) {
    std::string p = briskplat::utf8(path);
    for (char& c : p)
        if (c == '\\') c = '/';
    return p;
}

// Builds one SDDL allow entry, such as (A;OICI;0xC0010040;;;S-1-5-18). OICI makes files and
// folders below inherit it. The mask is "0x" and eight digits, so exactly 10 characters are
// widened.
std::u16string allow_entry(uint32_t mask, const std::u16string& sid) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", mask);
    return u"(A;OICI;" + std::u16string(hex, hex + 10) + u";;;" + sid + u")";
}

std::u16string sid_of_account(const WCHAR* name) {
    DWORD sid_len = 0, domain_len = 0;
    SID_NAME_USE use;
    // The first call passes no buffers and is meant to fail with the needed sizes. Any other error
    // means that the account cannot be resolved, and the result is empty.
    LookupAccountNameW(name, nullptr, &sid_len, nullptr, &domain_len, &use);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return {};
    std::vector<uint8_t> sid(sid_len);
    std::vector<WCHAR> domain(domain_len);
    if (!LookupAccountNameW(name, sid.data(), &sid_len, domain.data(), &domain_len, &use)) return {};
    WCHAR* text = nullptr;
    std::u16string out;
    if (ConvertSidToStringSidW(sid.data(), &text)) out = text;
    // The string was allocated by ConvertSidToStringSidW, so it is copied into out first and
    // released here.
    LocalFree(text);
    return out;
}

}  // namespace

extern "C" {

// Returns the length without the terminator on success, and the needed size with it when sddl is
// null or too small. With a buffer given, a result below cap therefore means that it was filled. A
// missing SID gives 0.
DWORD BpUserFolderSddl(const WCHAR* user_sid, WCHAR* sddl, DWORD cap) {
    if (user_sid == nullptr || *user_sid == 0) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    // Protected: nothing comes from the parent; every entry is inherited below.
    std::u16string text = u"D:P" + allow_entry(0xC0000060, user_sid) + allow_entry(0xC0010040, u"S-1-5-32-544");
    // An account that does not resolve on this system is left out, and the descriptor is built
    // without it.
    for (const WCHAR* account : {u"SYSTEM", u"SERVICE"}) {
        const std::u16string sid = sid_of_account(account);
        if (!sid.empty()) text += allow_entry(0xC0010040, sid);
    }
    if (sddl == nullptr || cap < text.size() + 1) return DWORD(text.size() + 1);
    BpWcsCopy(sddl, cap, text.c_str());
    return DWORD(text.size());
}


BOOL CreateDirectoryExW(const WCHAR* /*template_folder*/, const WCHAR* path, const SECURITY_ATTRIBUTES* security) {
    if (path == nullptr || *path == 0) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return 0;
    }
    const std::string p = posix(path);
    if (mkdir(p.c_str(), 0777) != 0) {
        SetLastError(from_errno(errno));
        return 0;
    }
    char attrib[16], ctime_text[24];
    std::snprintf(attrib, sizeof attrib, "0x%08X", FILE_ATTRIBUTE_DIRECTORY);
    std::snprintf(ctime_text, sizeof ctime_text, "%lld", static_cast<long long>(std::time(nullptr)));
    // The chain stops at the first attribute that fails, so errno still belongs to that one when
    // it is mapped below.
    bool ok = set_attr(p, kAttrib, attrib) && set_attr(p, kCtime, ctime_text);
    if (ok && security != nullptr && security->sddl != nullptr) ok = set_attr(p, kSd, briskplat::utf8(security->sddl));
    if (!ok) {
        // A folder without its descriptor would look unprotected: take it back.
        const DWORD e = from_errno(errno);
        // The error was mapped before this call because rmdir may change errno.
        rmdir(p.c_str());
        SetLastError(e);
        return 0;
    }
    return 1;
}

// Replaces the whole stored descriptor, or adds one to a file or folder that had none. The text is
// stored as given, without being parsed.
BOOL SetFileSecurityW(const WCHAR* path, const WCHAR* sddl) {
    if (path == nullptr || sddl == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!set_attr(posix(path), kSd, briskplat::utf8(sddl))) {
        SetLastError(from_errno(errno));
        return 0;
    }
    return 1;
}

}  // extern "C"
