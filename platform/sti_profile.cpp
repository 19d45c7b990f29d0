// The current user's profile: its folder, private temporary folder and hive
// (HKEY_CURRENT_USER), and the data protection keyed to the user (CryptProtectData over
// AES-256-GCM with a key file only the user can read).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "briskplat.h"
#include "fileinfo.h"
#include "sti.h"
#include "wide.h"

namespace {

// A blob is laid out as version byte, nonce, ciphertext, tag, so it is 29 bytes longer than its
// secret: 5 bytes in give 34 out. Changing these sizes makes blobs already stored unreadable.
constexpr uint8_t blob_version = 1;
constexpr size_t key_bytes = 32, nonce_bytes = 12, tag_bytes = 16;

// An empty string stands for no profile folder. Callers test for it before appending a subfolder,
// since the result would otherwise start at the filesystem root.
std::string profile_folder() {
    return briskplat::machine_folder("profile", "Users\\Default").value_or("");
}

// Makes each missing folder of path with mode; true when path is a folder afterwards.
bool make_folders(const std::string& path, mode_t mode) {
    // Starting at 1 skips the leading slash, and the step at path.size() handles the last part:
    // "/a/b" makes "/a", then "/a/b".
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        const std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    // mkdir also reports EEXIST for a plain file of that name, so only this check proves a folder
    // is there.
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Returns the length without the terminator on success, or the size needed with it when the buffer
// is null or too small. Ten characters give 10 if cap is at least 11, else 11 with the buffer
// untouched.
DWORD put_folder(const std::string& posix_path, bool trailing, WCHAR* buffer, DWORD cap) {
    std::u16string text = briskplat::backslashed(posix_path);
    if (trailing) text += u'\\';
    if (buffer == nullptr || cap < text.size() + 1) return DWORD(text.size() + 1);
    text.copy(buffer, text.size());
    buffer[text.size()] = 0;
    return DWORD(text.size());
}

std::string key_file() {
    const std::string p = profile_folder();
    return p.empty() ? p : p + "/AppData/Roaming/Microsoft/Protect/briskplat.key";
}

// The user's key: read, or made at the first protection (create: true). A key file of
// another size or readable by others is refused, so a planted or widened file is not used.
bool user_key(bool create, uint8_t key[key_bytes]) {
    const std::string file = key_file();
    if (file.empty()) return false;
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // Only a missing file leads to a new key. Any other failure to open ends in refusal, because
    // replacing an existing key would make every blob under it unreadable.
    if (fd < 0 && errno == ENOENT && create) {
        if (!make_folders(file.substr(0, file.rfind('/')), 0700)) return false;
        uint8_t fresh[key_bytes];
        if (RAND_bytes(fresh, int(key_bytes)) != 1) return false;
        // The temporary file sits in the key's own folder because a hard link cannot cross
        // filesystems. It is written and synced before the link, so the final name never shows a
        // half-written key.
        const std::string temp = file + ".new" + std::to_string(getpid());
        const int w = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (w < 0) return false;
        const bool written = write(w, fresh, key_bytes) == ssize_t(key_bytes) && fsync(w) == 0;
        close(w);
        // A link keeps a key another program made meanwhile: both then use the first.
        const bool linked = written && link(temp.c_str(), file.c_str()) == 0;
        unlink(temp.c_str());
        (void)linked;
        // The key is read back through its final name whether or not the link succeeded, so the
        // caller gets the key that is stored, not the one just generated.
        fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    }
    if (fd < 0) return false;
    struct stat st {};
    // The checks use the open descriptor, so the file examined is the file read. Mode 0600 passes
    // the 077 mask, 0640 does not.
    const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == off_t(key_bytes) &&
                    (st.st_mode & 077) == 0 && read(fd, key, key_bytes) == ssize_t(key_bytes);
    close(fd);
    return ok;
}

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};

bool fail(DWORD error) {
    SetLastError(error);
    return false;
}

}  // namespace

extern "C" {

DWORD BpGetUserProfileDirectory(WCHAR* buffer, DWORD cap) {
    const std::string p = profile_folder();
    if (p.empty() || !make_folders(p, 0700)) return 0;
    return put_folder(p, false, buffer, cap);
}

DWORD BpCreateRunFolder(WCHAR* buffer, DWORD cap) {
    const std::string p = profile_folder();
    if (p.empty()) return SetLastError(ERROR_PATH_NOT_FOUND), 0;
    const std::string temp = p + "/AppData/Local/Temp";
    if (!make_folders(temp, 0700)) return SetLastError(ERROR_ACCESS_DENIED), 0;
    // mkdtemp replaces the six X characters in place, so pattern holds the real folder name
    // afterwards.
    std::string pattern = temp + "/run-" + std::to_string(getpid()) + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return SetLastError(ERROR_ACCESS_DENIED), 0;
    const DWORD n = put_folder(pattern, true, buffer, cap);
    // The folder exists before its name is known to fit, so it is removed again when the caller
    // cannot receive the name.
    if (buffer == nullptr || n >= cap) {
        rmdir(pattern.c_str());
        return SetLastError(ERROR_INSUFFICIENT_BUFFER), 0;
    }
    return n;
}

// The error code is the return value, 0 meaning success; the thread's last error is not set here.
DWORD BpWriteNewFile(const WCHAR* path, const void* data, size_t bytes, BOOL replace) {
    if (path == nullptr || (data == nullptr && bytes != 0)) return ERROR_INVALID_PARAMETER;
    std::vector<char> p(BpWcsLen(path) * 3 + 1);
    if (!BpPosixPath(path, p.data(), p.size())) return ERROR_PATH_NOT_FOUND;
    struct stat st {};
    // lstat looks at a link itself, so a dangling link counts as existing and replacing removes
    // the link, not its target.
    if (lstat(p.data(), &st) == 0) {
        if (!replace) return ERROR_FILE_EXISTS;
        if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
        if (unlink(p.data()) != 0) return ERROR_ACCESS_DENIED;
    }
    // O_EXCL covers the gap since lstat: a file that appears in between gives ERROR_FILE_EXISTS,
    // even with replace.
    const int fd = open(p.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno == EEXIST ? ERROR_FILE_EXISTS : errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
    size_t at = 0;
    const auto* b = static_cast<const uint8_t*>(data);
    // write may take only part of the data, so the loop resumes at the first unwritten byte and
    // retries after a signal.
    while (at < bytes) {
        const ssize_t put = write(fd, b + at, bytes - at);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        at += size_t(put);
    }
    const bool whole = close(fd) == 0 && at == bytes;
    if (!whole) unlink(p.data());
    return whole ? 0 : ERROR_WRITE_FAULT;
}

DWORD BpGetUserTempPath(DWORD cap, WCHAR* buffer) {
    const std::string p = profile_folder();
    if (p.empty()) return 0;
    const std::string temp = p + "/AppData/Local/Temp";
    // make_folders leaves the mode of an existing folder alone, so chmod narrows one that was
    // already there.
    if (!make_folders(temp, 0700) || chmod(temp.c_str(), 0700) != 0) return 0;
    return put_folder(temp, true, buffer, cap);
}

LONG BpRegOpenCurrentUser(HKEY* root) {
    if (root == nullptr) return ERROR_INVALID_PARAMETER;
    *root = nullptr;
    const std::string p = profile_folder();
    if (p.empty() || !make_folders(p, 0700)) return ERROR_PATH_NOT_FOUND;
    const std::string hive = p + "/NTUSER.DAT";
    // Without O_TRUNC an existing hive keeps its content and a missing one starts empty. The
    // descriptor only creates the file and proves it writable; the hive is then opened by path.
    const int fd = open(hive.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return ERROR_ACCESS_DENIED;
    close(fd);
    return briskplat::open_users_hive(hive.c_str(), root);
}

BOOL CryptProtectData(const DATA_BLOB* in, const WCHAR*, const DATA_BLOB* entropy, void*, void*, DWORD,
                      DATA_BLOB* out) {
    if (in == nullptr || out == nullptr || (in->cbData != 0 && in->pbData == nullptr) ||
        (entropy != nullptr && entropy->cbData != 0 && entropy->pbData == nullptr))
        return fail(ERROR_INVALID_PARAMETER);
    out->cbData = 0;
    out->pbData = nullptr;
    // The 1 GiB limit keeps the int casts of the length and the DWORD total below in range.
    if (in->cbData > (1u << 30)) return fail(ERROR_INVALID_PARAMETER);
    uint8_t key[key_bytes];
    if (!user_key(true, key)) return fail(ERROR_ACCESS_DENIED);
    const size_t total = 1 + nonce_bytes + in->cbData + tag_bytes;
    auto* blob = static_cast<uint8_t*>(GlobalAlloc(GPTR, total));
    if (blob == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
    blob[0] = blob_version;
    uint8_t* nonce = blob + 1;
    uint8_t* cipher = nonce + nonce_bytes;
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> c(EVP_CIPHER_CTX_new());
    int n = 0;
    // Each call draws a fresh nonce, since GCM loses its protection if one repeats under the same
    // key. Equal secrets therefore give different blobs.
    bool ok = c && RAND_bytes(nonce, int(nonce_bytes)) == 1 &&
              EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key, nonce) == 1;
    // The version byte is bound too, so a blob cannot pass for another version's.
    ok = ok && EVP_EncryptUpdate(c.get(), nullptr, &n, blob, 1) == 1;
    // The entropy is authenticated but not stored, so unprotecting needs the same bytes again.
    // Empty entropy counts as none.
    if (ok && entropy != nullptr && entropy->cbData != 0)
        ok = EVP_EncryptUpdate(c.get(), nullptr, &n, entropy->pbData, int(entropy->cbData)) == 1;
    if (ok && in->cbData != 0) ok = EVP_EncryptUpdate(c.get(), cipher, &n, in->pbData, int(in->cbData)) == 1;
    ok = ok && EVP_EncryptFinal_ex(c.get(), cipher + in->cbData, &n) == 1 &&
         EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, int(tag_bytes), cipher + in->cbData) == 1;
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) {
        GlobalFree(blob);
        return fail(ERROR_INVALID_DATA);
    }
    out->cbData = DWORD(total);
    out->pbData = blob;
    return 1;
}

BOOL CryptUnprotectData(const DATA_BLOB* in, WCHAR** description, const DATA_BLOB* entropy, void*, void*, DWORD,
                        DATA_BLOB* out) {
    if (description != nullptr) *description = nullptr;
    if (in == nullptr || out == nullptr || (in->cbData != 0 && in->pbData == nullptr) ||
        (entropy != nullptr && entropy->cbData != 0 && entropy->pbData == nullptr))
        return fail(ERROR_INVALID_PARAMETER);
    out->cbData = 0;
    out->pbData = nullptr;
    // The size test must come before the subtraction below, which would wrap for a shorter blob.
    // Exactly 29 bytes is a valid empty secret.
    if (in->cbData < 1 + nonce_bytes + tag_bytes || in->pbData[0] != blob_version) return fail(ERROR_INVALID_DATA);
    uint8_t key[key_bytes];
    // No key is created here, as a new one could not open an existing blob.
    if (!user_key(false, key)) return fail(ERROR_INVALID_DATA);
    const size_t plain_bytes = in->cbData - 1 - nonce_bytes - tag_bytes;
    const uint8_t* nonce = in->pbData + 1;
    const uint8_t* cipher = nonce + nonce_bytes;
    uint8_t tag[tag_bytes];
    std::memcpy(tag, cipher + plain_bytes, tag_bytes);
    // The extra byte keeps the allocation nonzero for an empty secret and, being zeroed, leaves a
    // terminator after the data.
    auto* plain = static_cast<uint8_t*>(GlobalAlloc(GPTR, plain_bytes + 1));
    if (plain == nullptr) return OPENSSL_cleanse(key, sizeof key), fail(ERROR_NOT_ENOUGH_MEMORY);
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> c(EVP_CIPHER_CTX_new());
    int n = 0;
    // The version byte, entropy and ciphertext must be fed in the order used for protection, or
    // the tag will not match.
    bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key, nonce) == 1 &&
              EVP_DecryptUpdate(c.get(), nullptr, &n, in->pbData, 1) == 1;
    if (ok && entropy != nullptr && entropy->cbData != 0)
        ok = EVP_DecryptUpdate(c.get(), nullptr, &n, entropy->pbData, int(entropy->cbData)) == 1;
    if (ok && plain_bytes != 0) ok = EVP_DecryptUpdate(c.get(), plain, &n, cipher, int(plain_bytes)) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, int(tag_bytes), tag) == 1 &&
         EVP_DecryptFinal_ex(c.get(), plain + plain_bytes, &n) == 1;
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) {
        // Decryption writes plain text before the tag is verified, so after a failure it is wiped
        // and never reaches the caller.
        OPENSSL_cleanse(plain, plain_bytes);
        GlobalFree(plain);
        return fail(ERROR_INVALID_DATA);
    }
    out->cbData = DWORD(plain_bytes);
    out->pbData = plain;
    return 1;
}

}  // extern "C"
