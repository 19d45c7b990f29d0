// stidrv: the still-image driver of the device family. It loads the device plug-in by its
// full path, makes the plug-in's device on the device's key, and turns each escape into
// the call of one entry of the device's table, checking every size against the plug-in's
// size tags first, so a record of the wrong kind or a SID string not ended within its size
// never reaches the plug-in. Item data comes through the pipeline front beside the plug-in:
// a page as a device-independent bitmap, whole or in pieces, a file in another format, or
// the file's own bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "briskplat.h"
#include "devlink.h"
#include "pipefront.h"
#include "sti.h"
#include "stidrv.h"
#include "wide.h"

namespace briskplat::stidrv {

namespace {

// Size marks compared for equality, not lengths used in any copy here. ItemDataRequest, TicketInfo
// and DeviceInfo share the mark 24, so the escape code, not the mark, decides which type a record
// is read as.
constexpr DWORD stored_item_tag = 36, record_tag = 24, user_properties_tag = 20, pair_tag = 8;

// Entries of the pipeline front, looked up by name in Driver::Pipefront. GetProcAddress gives
// untyped addresses, so these signatures must be kept in step with the exported functions by hand.
// For open, to_dib and convert the driver takes 0 as success.
struct PipefrontEntries {
    PfntProcess* (*init)(const char*) = nullptr;
    int32_t (*shutdown)(PfntProcess*) = nullptr;
    int32_t (*open)(PfntProcess*, int32_t, const char*) = nullptr;
    int32_t (*close)(PfntProcess*, int32_t) = nullptr;
    int32_t (*to_dib)(PfntProcess*, int32_t, int32_t, int32_t, uint32_t*, void*, PfntDocumentInfo*) = nullptr;
    int32_t (*convert)(PfntProcess*, int32_t, const char*, const int32_t*) = nullptr;
};

// The part before the last backslash, without it: C:\dev\plug.so gives C:\dev. A path with no
// backslash gives an empty string.
std::u16string folder_of(const std::u16string& path) {
    const size_t slash = path.rfind(u'\\');
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

// A UTF-16 unit takes at most three bytes in UTF-8, and a surrogate pair takes four for its two
// units; one more byte holds the terminator. When BpPosixPath reports failure the result is empty,
// a path that open and mkdir refuse.
std::string posix(const std::u16string& path) {
    std::vector<char> out(path.size() * 3 + 1);
    return BpPosixPath(path.c_str(), out.data(), out.size()) ? std::string(out.data()) : std::string();
}

// A SID string travels as its own text with its size in bytes; it must end within them.
bool sid_in(const void* in, DWORD in_size) {
    // The smallest size let through is one unit. The loop then reads only whole units inside
    // in_size, so an odd last byte is ignored.
    if (in == nullptr || in_size < 2) return false;
    const auto* s = static_cast<const WCHAR*>(in);
    for (DWORD i = 0; i < in_size / 2; ++i)
        if (s[i] == 0) return i > 0;
    // No terminator was found within the size. An empty string, whose first unit is zero, has
    // already been refused by i > 0 above.
    return false;
}

// Gives the record only when both the caller's size and the record's own iSize equal the tag,
// otherwise null. The size is compared before iSize is read, so a short buffer is refused without
// looking into it.
template <typename Record>
Record* tagged(void* in, DWORD in_size, DWORD tag) {
    auto* r = static_cast<Record*>(in);
    return r != nullptr && in_size == tag && r->iSize == tag ? r : nullptr;
}

// Tests that out can take one pointer-sized result, such as a record pointer, a bitmap handle or a
// subscription id. The size is matched against the tag exactly; a larger buffer is refused too.
bool word_out(void* out, DWORD out_size) { return out != nullptr && out_size == STI_WORD_TAG; }

// Bytes are written one by one, so the layout is little-endian whatever the host's byte order, and
// p needs no alignment.
void put_le16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// A page's bitmap as a packed DIB: BITMAPINFOHEADER, the palette of 1- and 8-bit pages
// (a set bit is black, as the pipeline's bilevel rows have it), and the rows.
std::vector<uint8_t> packed_dib(const PfntDocumentInfo& info, const std::vector<uint8_t>& rows) {
    const int bits = info.bitsPerPixel;
    // Depths other than 1 and 8 carry no palette. For an 8-bit page the rows start at 40 + 4 * 256
    // = 1064.
    const uint32_t colours = bits == 1 ? 2 : bits == 8 ? 256 : 0;
    std::vector<uint8_t> dib(40 + 4 * colours + rows.size(), 0);
    uint8_t* h = dib.data();
    put_le32(h, 40);
    put_le32(h + 4, uint32_t(info.width));
    put_le32(h + 8, uint32_t(info.height));
    // One plane. The compression field at offset 16 keeps the zero the vector was filled with,
    // which means uncompressed rows.
    put_le16(h + 12, 1);
    put_le16(h + 14, uint16_t(bits));
    put_le32(h + 20, uint32_t(rows.size()));
    // Resolution in pixels per metre, rounded.
    put_le32(h + 24, uint32_t((info.xResolution * 10000 + 127) / 254));
    // The factor 10000 / 254 turns dots per inch into dots per metre, and 127 is half the divisor.
    // For 300: (3000000 + 127) / 254 = 11811.
    put_le32(h + 28, uint32_t((info.yResolution * 10000 + 127) / 254));
    // The palette size is stored explicitly because write_bmp reads it back from this offset to
    // find where the rows start.
    put_le32(h + 32, colours);
    for (uint32_t i = 0; i < colours; ++i) {
        // Bilevel: entry 0 is 255 (white) and entry 1 is 0 (black). 8-bit: entry i is the grey
        // level i. The fourth byte of each entry stays zero.
        const uint8_t v = colours == 2 ? uint8_t(255 - i * 255) : uint8_t(i);
        uint8_t* e = h + 40 + 4 * i;
        e[0] = e[1] = e[2] = v;
    }
    std::memcpy(dib.data() + 40 + 4 * colours, rows.data(), rows.size());
    return dib;
}

// Shared by all Driver objects in the process; being atomic, it gives each folder name tried in
// Convert its own number until it wraps.
std::atomic<unsigned> conversions{0};

}  // namespace

// One opened device: the plug-in module, its table, and the pipeline process made on first need.
// Nothing in the class takes a lock, and the transfer state and lazy set-up change during calls,
// so calls on one Driver must not overlap.
class Driver {
public:
    // Also cleans up after a Start that stopped halfway, hence the null tests. The order matters:
    // release_ is code inside module_, so the table must go back before the module is unloaded.
    ~Driver() {
        if (pfnt_process_ != nullptr) pfnt_.shutdown(pfnt_process_);
        if (table_ != nullptr && release_ != nullptr) release_(table_);
        // The pipeline front stays mapped: the plug-in loads and lets go of the same module,
        // and the pipeline's process-wide state must outlive every user of it.
        if (module_ != nullptr) FreeLibrary(module_);
    }

    // Must succeed before Escape is called, since Escape uses table_ without a null test. On
    // failure, whatever was already loaded stays in the members for the destructor to release.
    HRESULT Start(HKEY device_key) {
        HKEY data = nullptr;
        if (RegOpenKeyExW(device_key, u"DeviceData", KEY_READ, &data) != ERROR_SUCCESS) return E_FAIL;
        WCHAR path[MAX_PATH] = {};
        // The size offered is one WCHAR less than the zeroed buffer, so the path ends in a zero
        // even if the stored value has no terminator.
        DWORD type = 0, bytes = sizeof path - sizeof(WCHAR);
        const LONG e = RegQueryValueExW(data, u"PlugInPath", &type, reinterpret_cast<uint8_t*>(path), &bytes);
        RegCloseKey(data);
        if (e != ERROR_SUCCESS || type != REG_SZ || path[0] == 0) return E_FAIL;
        plugin_path_ = path;
        module_ = LoadLibraryW(path);  // a full path only; the layer refuses any other
        if (module_ == nullptr) return HRESULT_FROM_WIN32(GetLastError());
        auto init = reinterpret_cast<DeviceInterface* (*)(HKEY)>(GetProcAddress(module_, "InitDeviceInterface"));
        release_ = reinterpret_cast<HRESULT (*)(DeviceInterface*)>(GetProcAddress(module_, "ReleaseDeviceInterface"));
        if (init == nullptr || release_ == nullptr) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
        // A failed load is not an error here: escapes that need no pipeline still work, and
        // Pipefront() returns false for the others.
        pipefront_ = LoadLibraryW((folder_of(plugin_path_) + u"\\pipefront.so").c_str());
        table_ = init(device_key);
        // The table is used only if its size mark is exactly 140. With another mark table_ stays
        // set, so the destructor still hands it back through release_.
        return table_ != nullptr && table_->iSize == 140 ? S_OK : E_FAIL;
    }

    HRESULT Escape(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned);

private:
    HRESULT ItemData(const ItemDataRequest& r, void* out, DWORD out_size, DWORD* returned);
    HRESULT FullPath(const WCHAR* ref, std::u16string* path);
    HRESULT PageDib(const std::u16string& path, intptr_t page, std::vector<uint8_t>* dib);
    HRESULT Convert(const std::u16string& path, intptr_t format, std::u16string* made);
    HRESULT Thumbnail(StoredItem* item, void* out);
    bool Pipefront();

    // Owned by this object from Start on and let go in the destructor.
    HMODULE module_ = nullptr;
    DeviceInterface* table_ = nullptr;
    HRESULT (*release_)(DeviceInterface*) = nullptr;
    std::u16string plugin_path_;
    // May be null after a successful Start; Pipefront() tests it before each first use.
    HMODULE pipefront_ = nullptr;
    PipefrontEntries pfnt_;
    PfntProcess* pfnt_process_ = nullptr;
    // The memory transfer under way: its item, page, bitmap and the bytes handed out.
    std::u16string piece_ref_;
    // The page after ItemData has turned 0 into 1, so requests for page 0 and page 1 continue the
    // same transfer.
    intptr_t piece_page_ = 0;
    std::vector<uint8_t> piece_dib_;
    // While piece_dib_ is not empty this stays below its size between calls; the call that reaches
    // the end empties the bitmap.
    size_t piece_at_ = 0;
};

// Brings up the pipeline process on first need and returns true at once afterwards. After a
// failure nothing is remembered as final, so the next call tries again.
bool Driver::Pipefront() {
    if (pfnt_process_ != nullptr) return true;
    if (pipefront_ == nullptr) return false;
    if (pfnt_.init == nullptr) {
        pfnt_.init = reinterpret_cast<decltype(pfnt_.init)>(GetProcAddress(pipefront_, "initPfntProcess"));
        pfnt_.shutdown = reinterpret_cast<decltype(pfnt_.shutdown)>(GetProcAddress(pipefront_, "shutdownPfnt"));
        pfnt_.open = reinterpret_cast<decltype(pfnt_.open)>(GetProcAddress(pipefront_, "initDocument"));
        pfnt_.close = reinterpret_cast<decltype(pfnt_.close)>(GetProcAddress(pipefront_, "closeDocument"));
        pfnt_.to_dib = reinterpret_cast<decltype(pfnt_.to_dib)>(GetProcAddress(pipefront_, "pageToMemDIB"));
        pfnt_.convert = reinterpret_cast<decltype(pfnt_.convert)>(GetProcAddress(pipefront_, "convertDocument"));
    }
    // All six entries are required before the process is made, because later code calls them
    // without testing, and the destructor calls shutdown whenever a process exists.
    if (!pfnt_.init || !pfnt_.shutdown || !pfnt_.open || !pfnt_.close || !pfnt_.to_dib || !pfnt_.convert) return false;
    pfnt_process_ = pfnt_.init(nullptr);
    return pfnt_process_ != nullptr;
}

// Asks the plug-in for the full path behind an item reference. The plug-in's string is copied and
// then freed here. Success without a string becomes E_FAIL, so after S_OK the path has been set.
HRESULT Driver::FullPath(const WCHAR* ref, std::u16string* path) {
    WCHAR* full = nullptr;
    const HRESULT hr = table_->GetItemDataByReference(table_->hDevice, ref, &full);
    if (hr == S_OK && full != nullptr) *path = full;
    GlobalFree(full);
    return hr == S_OK && full == nullptr ? E_FAIL : hr;
}

// Renders one page, counted from 1, into a packed DIB. On failure *dib is left as it was; callers
// rely on the result code alone.
HRESULT Driver::PageDib(const std::u16string& path, intptr_t page, std::vector<uint8_t>* dib) {
    if (!Pipefront()) return E_FAIL;
    // The number names the open document in the pipeline process. Convert uses 2 for its own, so
    // the two never share a number.
    const int32_t number = 1;
    if (pfnt_.open(pfnt_process_, number, posix(path).c_str()) != 0) return E_FAIL;
    PfntDocumentInfo info{};
    uint32_t size = 0;
    HRESULT hr = E_FAIL;
    // The page range is tested before the narrowing to int32_t. The first call passes no buffer
    // and only learns the size; the second, with the same arguments, fills the rows. A page out of
    // range becomes E_INVALIDARG below, while a pipeline failure or a zero size stays E_FAIL.
    if (page > 0 && page <= INT32_MAX && pfnt_.to_dib(pfnt_process_, number, int32_t(page), 0, &size, nullptr, &info) == 0 &&
        size > 0) {
        std::vector<uint8_t> rows(size);
        if (pfnt_.to_dib(pfnt_process_, number, int32_t(page), 0, &size, rows.data(), &info) == 0) {
            *dib = packed_dib(info, rows);
            hr = S_OK;
        }
    } else if (page <= 0 || page > INT32_MAX) {
        hr = E_INVALIDARG;
    }
    // Reached on success and failure alike once the document is open, so the number is free for
    // the next call.
    pfnt_.close(pfnt_process_, number);
    return hr;
}

// A BMP file of the first page, for the device format that no pipeline rendition has.
HRESULT write_bmp(const std::u16string& file, const std::vector<uint8_t>& dib) {
    std::vector<uint8_t> bmp(14 + dib.size());
    // A 14-byte file header goes before the DIB: the letters BM, the file size at 2, and the
    // offset of the rows at 10. The reserved bytes between stay zero.
    bmp[0] = 'B';
    bmp[1] = 'M';
    put_le32(bmp.data() + 2, uint32_t(bmp.size()));
    // Two bytes are needed because 256 is stored as 0, 1. The rows of an 8-bit page then start at
    // 14 + 40 + 1024 = 1078, those of a 24-bit page at 54.
    uint32_t colours = uint32_t(dib[32]) | uint32_t(dib[33]) << 8;
    put_le32(bmp.data() + 10, 14 + 40 + 4 * colours);
    std::memcpy(bmp.data() + 14, dib.data(), dib.size());
    const DWORD e = BpReplaceFileContents(file.c_str(), bmp.data(), bmp.size());
    return e == 0 ? S_OK : HRESULT_FROM_WIN32(e);
}

// Writes the item in another format into a new folder and gives the path of the result. Formats 0,
// 1, 2 and 5 are known; 1 and 2 give the same TIFF conversion. *made is set only on S_OK.
HRESULT Driver::Convert(const std::u16string& path, intptr_t format, std::u16string* made) {
    int32_t kind = 0;
    const char16_t* ext = nullptr;
    switch (format) {
    case 0: kind = 3, ext = u".jpg"; break;
    case 1:
    case 2: kind = 2, ext = u".tif"; break;
    // kind stays 0, which sends this format down the PageDib and write_bmp branch below instead of
    // the pipeline's converter.
    case 5: ext = u".bmp"; break;
    default: return E_INVALIDARG;
    }
    // A folder of its own in the user's private temporary folder: the name cannot be
    // foreseen by another user, and the pipeline's numbered pages stay together.
    WCHAR temp[MAX_PATH];
    const DWORD n = BpGetUserTempPath(MAX_PATH, temp);
    if (n == 0 || n >= MAX_PATH) return E_FAIL;
    std::u16string folder;
    for (int attempt = 0; attempt < 100 && folder.empty(); ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, "sti%d-%u-%08x", int(getpid()), conversions++, unsigned(std::rand()));
        const std::u16string f = std::u16string(temp) + wide(name);
        // mkdir fails if the name exists, so success means the folder is new; mode 0700 keeps it
        // to its owner. Any failure leads to another name, up to 100 tries.
        if (mkdir(posix(f).c_str(), 0700) == 0) folder = f;
    }
    if (folder.empty()) return E_FAIL;
    // With no backslash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the base.
    // Only the last dot is cut: a.b.tif gives the stem a.b, and a name without a dot is kept
    // whole.
    const std::u16string base = path.substr(path.rfind(u'\\') + 1);
    const std::u16string stem = base.substr(0, base.rfind(u'.'));
    std::u16string file = folder + u"\\" + stem + ext;
    HRESULT hr = S_OK;
    if (kind == 0) {
        std::vector<uint8_t> dib;
        hr = PageDib(path, 1, &dib);
        if (hr == S_OK) hr = write_bmp(file, dib);
    } else {
        if (!Pipefront()) return E_FAIL;
        if (pfnt_.open(pfnt_process_, 2, posix(path).c_str()) != 0) return E_FAIL;
        hr = pfnt_.convert(pfnt_process_, 2, posix(file).c_str(), &kind) == 0 ? S_OK : E_FAIL;
        pfnt_.close(pfnt_process_, 2);
        if (hr == S_OK && !PathFileExistsW(file.c_str())) {
            // JPEG pages go to numbered files: the first page's is the file.
            WIN32_FIND_DATAW found;
            HANDLE search = FindFirstFileW((folder + u"\\*" + ext).c_str(), &found);
            if (search == INVALID_HANDLE_VALUE) return E_FAIL;
            file = folder + u"\\" + found.cFileName;
            FindClose(search);
        }
    }
    if (hr == S_OK) *made = file;
    return hr;
}

// Serves the four kinds of request: 0 a page's bitmap in pieces, 1 the bitmap whole, 2 the path of
// a file, 3 the bytes of the stored file. Page 0 means the first page.
HRESULT Driver::ItemData(const ItemDataRequest& r, void* out, DWORD out_size, DWORD* returned) {
    if (r.item_path == nullptr) return E_INVALIDARG;
    const intptr_t page = r.page == 0 ? 1 : r.page;
    std::u16string path;
    switch (r.kind) {
    case 0: {
        if (out == nullptr || out_size == 0) return E_INVALIDARG;
        // A new transfer starts when none is under way or the item or page differs. There is one
        // transfer per Driver, so asking for another page drops the unfinished one.
        if (piece_dib_.empty() || piece_ref_ != r.item_path || piece_page_ != page) {
            HRESULT hr = FullPath(r.item_path, &path);
            if (hr == S_OK) hr = PageDib(path, page, &piece_dib_);
            // PageDib leaves its output alone on failure, so the earlier transfer's bitmap is
            // dropped here, and the next call starts from a fresh one.
            if (hr != S_OK) return piece_dib_.clear(), hr;
            piece_ref_ = r.item_path;
            piece_page_ = page;
            piece_at_ = 0;
        }
        // With a bitmap of 2500 bytes and a buffer of 1000, three calls give 1000, 1000 and 500
        // bytes. The first two return S_OK, the last S_FALSE. A bitmap that fits at once returns
        // S_FALSE on the first call.
        const size_t n = std::min<size_t>(out_size, piece_dib_.size() - piece_at_);
        std::memcpy(out, piece_dib_.data() + piece_at_, n);
        piece_at_ += n;
        *returned = DWORD(n);
        if (piece_at_ < piece_dib_.size()) return S_OK;
        // Emptying the bitmap ends the transfer; the same request made again renders the page anew
        // and starts at its first byte.
        piece_dib_.clear();
        piece_ref_.clear();
        return S_FALSE;
    }
    case 1: {
        std::vector<uint8_t> dib;
        HRESULT hr = FullPath(r.item_path, &path);
        if (hr == S_OK) hr = PageDib(path, page, &dib);
        if (hr != S_OK) return hr;
        if (dib.size() > UINT32_MAX) return E_OUTOFMEMORY;
        *returned = DWORD(dib.size());
        // Without a buffer this is a size query. A buffer too small gets an error, but *returned
        // already holds the size needed. Each call renders the page again, the query included.
        if (out == nullptr || out_size == 0) return S_OK;
        if (out_size < dib.size()) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        std::memcpy(out, dib.data(), dib.size());
        return S_OK;
    }
    case 2: {
        if (!word_out(out, out_size)) return E_INVALIDARG;
        HRESULT hr = FullPath(r.item_path, &path);
        if (hr != S_OK) return hr;
        std::u16string file = path;
        // Without conversion the answer is the path of the stored file itself. The page of the
        // request plays no part in this kind.
        if (r.convert != 0 && (hr = Convert(path, r.format, &file)) != S_OK) return hr;
        // GPTR memory is zeroed, so the extra unit is already the terminator. The string passes to
        // the caller through out, and *returned counts its characters without the terminator.
        auto* text = static_cast<WCHAR*>(GlobalAlloc(GPTR, (file.size() + 1) * sizeof(WCHAR)));
        if (text == nullptr) return E_OUTOFMEMORY;
        std::copy(file.begin(), file.end(), text);
        *static_cast<WCHAR**>(out) = text;
        *returned = DWORD(file.size());
        return S_OK;
    }
    case 3: {
        HRESULT hr = FullPath(r.item_path, &path);
        if (hr != S_OK) return hr;
        // O_NOFOLLOW refuses a path whose last part is a symbolic link. Every failure to open is
        // reported as file not found.
        const int fd = open(posix(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        struct stat st {};
        // The checks use the open descriptor, so they hold for the very file read below. Folders
        // and devices are refused, and so is a size that does not fit the DWORD in *returned.
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) > UINT32_MAX) {
            close(fd);
            return E_FAIL;
        }
        const size_t size = size_t(st.st_size);
        *returned = DWORD(size);
        if (out == nullptr || out_size == 0) return close(fd), S_OK;
        if (out_size < size) return close(fd), HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
        size_t at = 0;
        // read may give fewer bytes than asked, so it is repeated from where it stopped, and an
        // interrupted call is tried again. The loop never goes past the size measured above, even
        // if the file has grown.
        while (at < size) {
            const ssize_t got = read(fd, static_cast<uint8_t*>(out) + at, size - at);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            at += size_t(got);
        }
        close(fd);
        *returned = DWORD(at);
        return at == size ? S_OK : E_FAIL;  // a file cut meanwhile is no whole copy
    }
    default:
        return E_INVALIDARG;
    }
}

// Calls the plug-in twice: first without a buffer for the byte count, then for the rows. The width
// and height are taken from entries 3 and 4 of info after the second call.
HRESULT Driver::Thumbnail(StoredItem* item, void* out) {
    uint32_t bytes = 0;
    int32_t info[11] = {};
    HRESULT hr = table_->GetThumbnailData(table_->hDevice, item, nullptr, &bytes, info);
    if (hr != S_OK) return hr;
    std::vector<uint8_t> rows(bytes);
    hr = table_->GetThumbnailData(table_->hDevice, item, rows.data(), &bytes, info);
    if (hr != S_OK) return hr;
    const int width = info[3], height = info[4];
    // Rows of 24-bit pixels are padded to four bytes: a width of 99 takes 297 bytes and is counted
    // as (2376 + 31) / 32 * 4 = 300. The 64-bit sums hold even the largest int width and height,
    // about 1.4e19 against a limit of 1.8e19.
    if (width <= 0 || height <= 0 || uint64_t((int64_t(width) * 24 + 31) / 32 * 4) * uint64_t(height) > rows.size())
        return E_FAIL;
    HBITMAP bitmap = CreateBitmap(width, height, 1, 24, rows.data());
    if (bitmap == nullptr) return E_OUTOFMEMORY;
    *static_cast<HBITMAP*>(out) = bitmap;
    return S_OK;
}

// Runs one escape. Sizes are checked here before the plug-in is called, and its result code is
// passed back. The caller must have set *returned, as it is read as well as written.
HRESULT Driver::Escape(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) {
    DWORD scratch = 0;
    if (returned == nullptr) returned = &scratch;
    // *returned carries a sub-code in and a byte or character count out, so it must be read before
    // it is cleared. A null pointer counts as sub-code 0.
    const DWORD sub = *returned;
    *returned = 0;
    const DeviceHandle h = table_->hDevice;
    DeviceInterface& t = *table_;
    switch (code) {
    case ETD_GET_ITEM_THUMBNAIL: {
        auto* item = tagged<StoredItem>(in, in_size, stored_item_tag);
        if (item == nullptr || !word_out(out, out_size)) return E_INVALIDARG;
        return Thumbnail(item, out);
    }
    case ETD_GET_ITEM_DATA: {
        if (in == nullptr || in_size != record_tag) return E_INVALIDARG;
        // The request is copied first, so writing to out cannot change it midway even if the two
        // buffers overlap.
        const ItemDataRequest r = *static_cast<const ItemDataRequest*>(in);
        return ItemData(r, out, out_size, returned);
    }
    case ETD_DELETE_ITEM: {
        auto* item = tagged<StoredItem>(in, in_size, stored_item_tag);
        return item == nullptr ? E_INVALIDARG : t.DeleteStoredItem(h, item->bstrItemRef);
    }
    case ETD_GET_DEFAULT_TEMPLATE:
        return word_out(out, out_size) ? t.GetDefaultTicketItem(h, static_cast<TicketInfo**>(out)) : E_INVALIDARG;
    case ETD_SET_TEMPLATE: {
        auto* ticket = tagged<TicketInfo>(in, in_size, record_tag);
        return ticket == nullptr ? E_INVALIDARG : t.SaveTicketItem(h, ticket->bstrTicketName, ticket);
    }
    case ETD_GET_DEVICE_PROPERTY:
        return word_out(out, out_size) ? t.GetDeviceInfo(h, static_cast<DeviceInfo**>(out)) : E_INVALIDARG;
    case ETD_SET_DEVICE_PROPERTY: {
        auto* info = tagged<DeviceInfo>(in, in_size, record_tag);
        return info == nullptr ? E_INVALIDARG : t.SaveDeviceSettings(h, info);
    }
    case ETD_FREE_MEMPTR:
        // The sub-code says what kind of memory is handed back. DeviceInfo and TicketInfo have the
        // same tag, so a wrong sub-code between these two is not caught by tagged().
        switch (sub) {
        case ETE_ORV_DEVICEINFO: {
            auto* info = tagged<DeviceInfo>(in, in_size, record_tag);
            return info == nullptr ? E_INVALIDARG : t.FreeDeviceInfo(h, info);
        }
        case ETE_ORV_TICKETINFO: {
            auto* ticket = tagged<TicketInfo>(in, in_size, record_tag);
            return ticket == nullptr ? E_INVALIDARG : t.FreeTicketItem(h, ticket);
        }
        case ETE_ORV_ITEMLIST: {
            auto* list = static_cast<StoredItemList*>(in);
            // A list has no size mark of its own, so only the caller's size can be checked.
            if (list == nullptr || in_size != pair_tag) return E_INVALIDARG;
            // Each item goes back to the plug-in, then the array itself is freed. Clearing items
            // and count makes a second release of the same list find nothing to free.
            for (uintptr_t i = 0; list->items != nullptr && i < list->count; ++i)
                t.FreeStoredItem(h, static_cast<StoredItem*>(list->items[i]));
            GlobalFree(list->items);
            list->items = nullptr;
            list->count = 0;
            return S_OK;
        }
        default:
            return E_INVALIDARG;
        }
    case ETD_CREATE_USER:
        return sid_in(in, in_size) ? t.CreateUser(h, static_cast<const WCHAR*>(in)) : E_INVALIDARG;
    case ETD_DELETE_USER:
        return sid_in(in, in_size) ? t.DeleteUser(h, static_cast<const WCHAR*>(in)) : E_INVALIDARG;
    case ETD_SUBSCRIBE_EVENT: {
        if (in == nullptr || in_size != STI_WORD_TAG || !word_out(out, out_size)) return E_INVALIDARG;
        uint32_t id = 0;
        // The input word is the caller's handle, and the sub-code goes along as the second
        // argument. The 32-bit id is widened to a full word for out, which is written only on
        // success.
        const HRESULT hr = t.SubscribeEvent(h, sub, uintptr_t(*static_cast<HANDLE*>(in)), &id);
        if (SUCCEEDED(hr)) *static_cast<intptr_t*>(out) = intptr_t(id);
        return hr;
    }
    case ETD_UNSUBSCRIBE_EVENT: {
        if (in == nullptr || in_size != STI_WORD_TAG) return E_INVALIDARG;
        const intptr_t id = *static_cast<const intptr_t*>(in);
        // The range is tested before narrowing: with a 64-bit word, 4294967296 would otherwise
        // turn into id 0 and name another subscription.
        return id < 0 || id > intptr_t(UINT32_MAX) ? E_INVALIDARG : t.UnSubscribeEvent(h, uint32_t(id));
    }
    case ETD_GET_LAST_EVENT_DATA: {
        if (in == nullptr || in_size != STI_WORD_TAG || !word_out(out, out_size)) return E_INVALIDARG;
        uint32_t id = 0;
        return t.GetLastEventData(h, &id, static_cast<WCHAR**>(out));
    }
    case ETD_SET_USER_PROPERTIES: {
        auto* props = tagged<UserProperties>(in, in_size, user_properties_tag);
        return props == nullptr ? E_INVALIDARG : t.SetUserProperties(h, props);
    }
    case ETD_GET_USER_PROPERTIES:
        if (!sid_in(in, in_size) || !word_out(out, out_size)) return E_INVALIDARG;
        return t.GetUserProperties(h, static_cast<const WCHAR*>(in), static_cast<UserProperties**>(out));
    case ETD_FREE_USER_PROPERTIES: {
        auto* props = tagged<UserProperties>(in, in_size, user_properties_tag);
        return props == nullptr ? E_INVALIDARG : t.FreeUserProperties(h, props);
    }
    case ETD_DELETE_USER_TICKET_ITEM: {
        auto* ticket = static_cast<UserTicket*>(in);
        if (ticket == nullptr || in_size != pair_tag) return E_INVALIDARG;
        return t.DeleteUserTicketItem(h, ticket->bstrSID, ticket->bstrTicketName);
    }
    case ETD_GET_USER_ITEM_LIST: {
        auto* list = static_cast<StoredItemList*>(out);
        if (!sid_in(in, in_size) || list == nullptr || out_size != pair_tag) return E_INVALIDARG;
        StoredItem** items = nullptr;
        uint32_t count = 0;
        const HRESULT hr = t.GetUserStoredItemList(h, static_cast<const WCHAR*>(in), &items, &count);
        // The list is filled only on S_OK, and an empty result has a null array. The release under
        // ETE_ORV_ITEMLIST accepts that form.
        if (hr == S_OK) {
            list->count = count;
            list->items = reinterpret_cast<void**>(count != 0 ? items : nullptr);
        }
        return hr;
    }
    case ETD_INCR_DECR_REFCOUNT:
        // Despite the name of the code, no count is changed here: the call made is
        // DeleteAllTemplates for the given SID.
        return sid_in(in, in_size) ? t.DeleteAllTemplates(h, static_cast<const WCHAR*>(in)) : E_INVALIDARG;
    default:
        return STIERR_UNSUPPORTED;
    }
}

// Defined here because Driver is complete only in this file; holders of a DriverPtr elsewhere can
// then destroy it without seeing the class.
void DriverDelete::operator()(Driver* d) const noexcept { delete d; }

// Hands over a driver only when Start has succeeded. On failure *out is untouched and the
// half-started driver is destroyed on return.
HRESULT create(HKEY device_key, DriverPtr* out) {
    DriverPtr d(new Driver);
    const HRESULT hr = d->Start(device_key);
    if (FAILED(hr)) return hr;
    *out = std::move(d);
    return S_OK;
}

// Appends one line to the file named by the environment variable; when it is unset or empty
// nothing is written. The file is opened and closed for each line, and the lock keeps lines of
// different threads apart. A file that cannot be opened is passed over silently.
void journal(const char* line) {
    static std::mutex lock;
    const char* file = std::getenv("BRISKPLAT_STI_JOURNAL");
    if (file == nullptr || *file == 0) return;
    std::lock_guard<std::mutex> hold(lock);
    if (FILE* f = std::fopen(file, "a")) {
        std::fputs(line, f);
        std::fputc('\n', f);
        std::fclose(f);
    }
}

HRESULT escape(Driver& driver, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) {
    // Saved before the call, because Driver::Escape overwrites *returned and the journal is to
    // show the sub-code that came in.
    const DWORD sub = returned != nullptr ? *returned : 0;
    const HRESULT hr = driver.Escape(code, in, in_size, out, out_size, returned);
    if (std::getenv("BRISKPLAT_STI_JOURNAL") == nullptr) return hr;
    // The longest line has 75 characters: 17 for the code, 14 for in, 15 each for out and sub, and
    // 14 for hr. Only codes and sizes are noted, not SID strings or paths.
    char line[96];
    std::snprintf(line, sizeof line, "escape 0x%04X in=%u out=%u sub=%u hr=0x%08X", unsigned(code), unsigned(in_size),
                  unsigned(out_size), unsigned(sub), unsigned(hr));
    journal(line);
    return hr;
}

}  // namespace briskplat::stidrv
