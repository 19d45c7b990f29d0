// Stored items: listings of the filing folder with file facts, pipefront's page facts, a
// fresh thumbnail and the job log's values; the operations on one item; the item file
// routines.
#include "items.h"

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "device.h"
#include "jtlticket.h"
#include "records.h"

namespace devlink {

namespace {

// Counts the terminating null, as in Win32: a path passes the checks below with at most 259
// characters.
const size_t kMaxPath = 260;
const VARTYPE kTimeVector = VT_VECTOR | VT_UI2;  // eight SYSTEMTIME words

// pipefront keeps one pipeline per process and a handle belongs to one caller at a time:
// listings of several devices take it in turn.
std::mutex pipefront_lock;

using InitProcessFn = void* (*)(const char*);
using ShutdownFn = int32_t (*)(void*);
using InitDocumentFn = int32_t (*)(void*, int32_t, const char*);
using DocumentInfoFn = int32_t (*)(void*, int32_t, int32_t*);
using ThumbFn = int32_t (*)(void*, int32_t, const char*, int32_t, int32_t, int32_t*);
using CloseFn = int32_t (*)(void*, int32_t);

// PfntDocumentInfo's eleven words.
enum Info { kFormat, kCompression, kPages, kWidth, kHeight, kBits, kSamples, kWidth2, kRow, kXRes, kYRes, kInfoWords };

// pipefront opens files by the filesystem's own paths: slashes, UTF-8.
bool ansi(const std::u16string& s, char* out, int cap) { return BpPosixPath(s.c_str(), out, size_t(cap)) != 0; }

// A path without a backslash is returned whole; one that ends in a backslash gives an empty name.
std::u16string file_name_of(const std::u16string& path) {
    const size_t slash = path.rfind(u'\\');
    return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

// The path with the part from the file name's last '.' replaced by ".qtp".
std::u16string job_log_name(const std::u16string& path) {
    // A dot that belongs to a folder name does not count: "in\a.b.tif" becomes "in\a.b.qtp", while
    // "in.x\scan" (dot at 2, slash at 4) comes back unchanged.
    const size_t dot = path.rfind(u'.'), slash = path.rfind(u'\\');
    if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash)) return path;
    return path.substr(0, dot) + u".qtp";
}

// True for folders as well as files. GetItemDataByReference reads the last error straight after a
// false result, so no other platform call may come between the two.
bool exists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Call it directly after the failed call. A last error of 0 becomes E_FAIL, because
// HRESULT_FROM_WIN32(0) is S_OK and would report the failure as success.
HRESULT last_error() {
    const DWORD e = GetLastError();
    return e == 0 ? E_FAIL : HRESULT_FROM_WIN32(e);
}

// A name that names one file inside its folder.
bool plain_file_name(const WCHAR* name) {
    if (!valid_template_name(name)) return false;
    // Asks for at least one character other than a dot, so that "." is refused: joined to a folder
    // it would name the folder itself.
    for (const WCHAR* c = name; *c != 0; ++c)
        if (*c != u'.') return true;
    return false;
}

// Fills p with the eight words of a SYSTEMTIME. A known time is taken as seconds since 1970 and
// shown in UTC; an unknown one is replaced by the current local time.
void set_item_time(DeviceProperty* p, int64_t seconds, bool known) {
    clear_property(p);
    p->iSize = 72;
    p->iVersion = 1;
    p->dwPropID = 4100;
    p->wpi.lAccessFlags = WIA_PROP_READ;
    p->wpi.vt = kTimeVector;
    p->pvCurrentValue.vt = kTimeVector;
    auto* words = static_cast<uint16_t*>(GlobalAlloc(GPTR, 16));
    if (words == nullptr) return;
    std::time_t t = known ? std::time_t(seconds) : std::time(nullptr);
    std::tm tm{};
    // A time that cannot be converted leaves tm all zero, which comes out below as year 1900,
    // month 1, day 0.
    if (known ? gmtime_r(&t, &tm) == nullptr : localtime_r(&t, &tm) == nullptr) std::memset(&tm, 0, sizeof tm);
    // SYSTEMTIME puts the weekday before the day and counts months from 1, whereas tm counts years
    // from 1900 and months from 0. Tuesday 5 March 2024 gives 2024, 3, 2, 5.
    const int v[8] = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_wday, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0};
    for (int i = 0; i < 8; ++i) words[i] = uint16_t(v[i]);
    p->pvCurrentValue.u.ca.cElems = 8;
    p->pvCurrentValue.u.ca.pElems = words;
}

// Turns the format word of PfntDocumentInfo into the value of property 38933. Kinds 2 and 5 share
// code 2, and a kind not listed gives 1024.
int32_t format_code(int32_t kind) {
    switch (kind) {
    case 3: return 0;
    case 2: case 5: return 2;
    case 1: return 3;
    case 4: return 5;
    default: return 1024;
    }
}

// Kinds 2, 3 and 4 become 3, 4 and 5; every other kind, the preset 0 included, gives 0.
int32_t compression_code(int32_t kind) { return kind >= 2 && kind <= 4 ? kind + 1 : 0; }

// Reads byte by byte, so neither the alignment of p nor the byte order of the machine matters. The
// casts come before the shifts to keep the top byte out of the sign bit of an int.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// A thumbnail file's bitmap, checked against the file: rows (and palette) inside it.
struct Bitmap {
    // Both pointers point into the file buffer given to parse_bitmap and own nothing, so the
    // buffer has to outlive the Bitmap.
    const uint8_t* rows = nullptr;
    const uint8_t* palette = nullptr;  // 4-byte entries, blue green red
    uint32_t colours = 0, width = 0, height = 0, bits = 0;
    size_t stride = 0, out_stride = 0;
};

// Accepts an uncompressed bottom-up bitmap of 1, 4, 8 or 24 bits. The 54 bytes are the 14-byte
// file header and the smallest accepted info header of 40, so the fixed offsets read below lie
// inside the file.
bool parse_bitmap(const uint8_t* b, size_t n, Bitmap* bm) {
    if (n < 54 || b[0] != 'B' || b[1] != 'M') return false;
    const uint32_t offset = le32(b + 10), header = le32(b + 14);
    const int32_t w = int32_t(le32(b + 18)), h = int32_t(le32(b + 22));
    const uint32_t bits = uint32_t(b[28]) | uint32_t(b[29]) << 8, compression = le32(b + 30);
    // n is at least 54 here, so n - 14 cannot wrap. A negative height, which marks top-down rows,
    // is refused, and the limit of 65535 a side bounds the size products below.
    if (header < 40 || header > n - 14 || w <= 0 || h <= 0 || w > 65535 || h > 65535 || compression != 0) return false;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24) return false;
    bm->width = uint32_t(w);
    bm->height = uint32_t(h);
    bm->bits = bits;
    // Rows are padded to 4 bytes. A width of 70 at 1 bit takes (70 + 31) / 32 * 4 = 12 bytes, and
    // its 24-bit row (210 + 3) / 4 * 4 = 212.
    bm->stride = (size_t(bm->width) * bits + 31) / 32 * 4;
    bm->out_stride = (size_t(bm->width) * 3 + 3) / 4 * 4;
    // offset is compared with n first, because n - offset would wrap to a huge number for an
    // offset past the end and let the rows through.
    if (offset > n || bm->stride * bm->height > n - offset) return false;
    bm->rows = b + offset;
    if (bits <= 8) {
        const uint32_t used = le32(b + 46);
        // A count of 0 stands for the full palette of 2^bits entries, and a larger count is cut to
        // that: 8 bits give at most 256.
        bm->colours = used == 0 || used > (1u << bits) ? (1u << bits) : used;
        // The palette starts right behind the info header, whose length varies, and has to end
        // before the pixel rows begin.
        const size_t at = 14 + size_t(header);
        if (at + size_t(bm->colours) * 4 > offset) return false;
        bm->palette = b + at;
    }
    return true;
}

// 4- and 8-bit rows through their palette into 24-bit rows; an index past the palette
// stays black.
void widen_palette(const Bitmap& bm, uint8_t* dst) {
    for (uint32_t y = 0; y < bm.height; ++y) {
        const uint8_t* s = bm.rows + y * bm.stride;
        uint8_t* d = dst + y * bm.out_stride;
        for (uint32_t x = 0; x < bm.width; ++x) {
            // In 4-bit rows the high half of a byte is the left pixel: x = 0 takes s[0] >> 4, x =
            // 1 takes s[0] & 0x0F.
            const uint32_t index = bm.bits == 8 ? s[x] : (x & 1 ? s[x / 2] & 0x0F : s[x / 2] >> 4);
            // Three of the entry's four bytes are copied, already in the blue, green, red order of
            // a 24-bit row. The black for other indexes comes from ThumbnailRows, which zeroes the
            // buffer beforehand.
            if (index < bm.colours) std::memcpy(d + 3 * x, bm.palette + 4 * index, 3);
        }
    }
}

}  // namespace

// ---- Item file routines ----------------------------------------------------------------

bool SimpleReplaceFile(const WCHAR* existing, const WCHAR* replacement) {
    // Moves a file and gives it its former attributes and creation time again. The facts are read
    // before the move, since the old path names nothing afterwards. The result is true when all of
    // these steps succeeded.
    BpFileFacts facts;
    if (existing == nullptr || replacement == nullptr || !BpGetFileFacts(existing, &facts)) return false;
    if (!MoveFileW(existing, replacement)) return false;
    if (!SetFileAttributesW(replacement, facts.attributes & 0x21A7u)) return false;
    return BpSetFileCreationTime(replacement, facts.creation_time) != 0;
}

// Finds a job log in the image's folder: the first .qtp file that the search reports, whatever its
// stem. The image itself need not exist. out must have room for 260 characters and stays untouched
// on failure.
bool SearchForTemplate(const WCHAR* image, WCHAR* out) {
    if (image == nullptr || out == nullptr) return false;
    std::u16string folder(image, std::min<size_t>(BpWcsLen(image), kMaxPath - 1));
    const size_t slash = folder.rfind(u'\\');
    folder.resize(slash == std::u16string::npos ? 0 : slash);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + u"\\*.qtp").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    // The first match is already copied into found, so the search can be closed before the name is
    // used.
    FindClose(search);
    const std::u16string path = folder + u"\\" + found.cFileName;
    if (path.size() >= kMaxPath) return false;
    BpWcsCopy(out, kMaxPath, path.c_str());
    return true;
}

// Widens 1-bit rows to 24-bit ones. Set bits are written as white and clear bits write nothing, so
// the caller must zero dst first to get black.
bool GetDataIn24BPPFormat(const uint8_t* src, size_t src_bytes, uint32_t width, uint8_t* dst, size_t dst_bytes,
                          uint32_t height) {
    if (src == nullptr || dst == nullptr || width == 0 || height == 0 || width > 65535 || height > 65535) return false;
    const size_t in = (size_t(width) + 31) / 32 * 4, out = (size_t(width) * 3 + 3) / 4 * 4;
    if (in * height > src_bytes || out * height > dst_bytes) return false;
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* s = src + y * in;
        uint8_t* d = dst + y * out;
        // The leftmost pixel is the top bit of its byte: x = 10 tests byte 1 with the mask 0x80 >>
        // 2 = 0x20.
        for (uint32_t x = 0; x < width; ++x)
            if (s[x / 8] & (0x80 >> (x % 8))) std::memset(d + 3 * x, 255, 3);
    }
    return true;
}

// Serves both calls of the usual pair: the first with *bytes 0 to learn the size, the second with
// a buffer of that size. GetThumbnailData passes its result on unchanged.
HRESULT ThumbnailRows(const uint8_t* file, size_t size, uint8_t* buffer, uint32_t* bytes, int32_t* info) {
    if (file == nullptr || bytes == nullptr || (*bytes != 0 && buffer == nullptr)) return E_INVALIDARG;
    Bitmap bm;
    if (!parse_bitmap(file, size, &bm)) return E_FAIL;
    // For 24-bit rows both strides are the same number. A thumbnail of 70 x 90 needs 212 * 90 =
    // 19080 bytes whatever its depth.
    const size_t needed = (bm.bits == 24 ? bm.stride : bm.out_stride) * bm.height;
    if (needed > UINT32_MAX) return E_FAIL;
    // Filled before the capacity is looked at, so a mere size query gets it too. The words
    // describe the bitmap in the file, not the widened rows: 70 pixels at 1 bit give a row word of
    // 70 / 8 = 8.
    if (info != nullptr) {
        const int32_t v[kInfoWords] = {4, 1, 1, int32_t(bm.width), int32_t(bm.height), int32_t(bm.bits),
                                       bm.bits == 24 ? 3 : 1, int32_t(bm.width), int32_t(bm.width * bm.bits / 8), 0, 0};
        std::memcpy(info, v, sizeof v);
    }
    // Saved first, because *bytes is both the capacity coming in and the needed size going out.
    const uint32_t capacity = *bytes;
    *bytes = uint32_t(needed);
    if (capacity == 0) return S_OK;
    if (capacity < needed) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);  // the count says what it takes
    // The 1-bit and palette routines skip the pixels that are to be black, so old buffer contents
    // would show through without this.
    std::memset(buffer, 0, needed);
    if (bm.bits == 1)
        GetDataIn24BPPFormat(bm.rows, bm.stride * bm.height, bm.width, buffer, needed, bm.height);
    else if (bm.bits == 24)
        std::memcpy(buffer, bm.rows, needed);
    else
        widen_palette(bm, buffer);
    return S_OK;
}

// Keeps the extension inside the name, so that a.tif and a.jpg in one folder get separate
// thumbnails: "in\a.tif" gives "in\a_tif.tmb". A name without a dot just gets ".tmb" added. *out
// is left alone when the result is too long.
bool MakeThumbnailName(const std::u16string& image, std::u16string* out) {
    std::u16string name = image;
    const size_t dot = name.rfind(u'.'), slash = name.rfind(u'\\');
    if (dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash)) name[dot] = u'_';
    name += u".tmb";
    if (name.size() >= kMaxPath) return false;
    *out = name;
    return true;
}

// Every value without its own case gives 2, including the 0 that InitFileProps presets for a
// document that was not opened.
int32_t ResolutionToCode(int32_t dpi) {
    switch (dpi) {
    case 72: return 6;
    case 100: return 0;
    case 150: return 5;
    case 200: return 1;
    case 400: return 3;
    case 600: return 4;
    default: return 2;
    }
}

// Checks the reference as text and joins it to root without touching the disk; links are the
// business of resolves_under. A non-empty within is the one folder that the first component has to
// name.
HRESULT JoinItemReference(const std::u16string& root, const WCHAR* ref, const std::u16string& within,
                          std::u16string* path) {
    if (ref == nullptr || root.empty()) return E_INVALIDARG;
    std::u16string_view r(ref);
    if (!r.empty() && r[0] == u'\\') r.remove_prefix(1);  // a file in the top folder: "\a.tif"
    std::u16string_view first;
    for (size_t start = 0;;) {
        const size_t end = r.find(u'\\', start);
        const std::u16string_view p = r.substr(start, end == r.npos ? r.npos : end - start);
        // An empty component covers several cases at once: an empty reference, a trailing or
        // doubled backslash, and a UNC start, whose second backslash remains after the one removed
        // above.
        if (p.empty() || p == u"." || p == u"..") return E_INVALIDARG;
        // A colon could bring in a drive. A slash would act as a separator once the path is turned
        // into a POSIX one, so "..", hidden in "a/../b", would escape the component check.
        for (char16_t c : p)
            if (c == u':' || c == u'/') return E_INVALIDARG;
        if (start == 0) first = p;
        if (end == r.npos) break;
        start = end + 1;
    }
    // The whole component is compared, not a prefix: with within "bob", "bob\a.tif" passes and
    // "bob2\a.tif" does not. An empty within sets no bound.
    if (!within.empty() && first != within) return E_ACCESSDENIED;
    std::u16string joined = root + u"\\" + ref;
    if (joined.size() >= kMaxPath) return E_INVALIDARG;
    *path = std::move(joined);
    return S_OK;
}

// ---- Listings ----------------------------------------------------------------------------

struct Device::Listing {
    StoredItem** list = nullptr;  // null: counting only
    // capacity comes from the counting pass; count is the number of items so far and also the
    // index of the next free slot.
    uint32_t capacity = 0, count = 0;
};

// Whether what path names (through any link on the way) lies in root; a path that names
// nothing yet is judged by the deepest part of it that exists. *named: path was seen to
// name something.
bool resolves_under(const std::u16string& root, const std::u16string& path, bool* named) {
    // Folders all the way from root lead nowhere else: only links and missing parts need
    // the resolution of every part below.
    *named = BpPathBeneath(root.c_str(), path.c_str()) != 0;
    if (*named) return true;
    char r[4096], p[4096];
    if (!BpPosixPath(root.c_str(), r, sizeof r) || !BpPosixPath(path.c_str(), p, sizeof p)) return false;
    std::unique_ptr<char, decltype(&std::free)> real_root(realpath(r, nullptr), &std::free);
    if (real_root == nullptr) return true;  // no filing folder: nothing to reach
    std::string probe = p;
    std::unique_ptr<char, decltype(&std::free)> real(nullptr, &std::free);
    // Drops the last component until something resolves. If just "/f" exists, "/f/new/a.tif" is
    // tried as it is, then as "/f/new", then as "/f", and the real path of "/f" is judged.
    while (!probe.empty() && (real.reset(realpath(probe.c_str(), nullptr)), real == nullptr)) {
        const size_t slash = probe.find_last_of('/');
        probe.resize(slash == std::string::npos ? 0 : slash);
    }
    if (real == nullptr) return false;
    const std::string base = real_root.get(), found = real.get();
    // The slash added to base keeps a sibling with the same beginning out: "/scan2/x" is not under
    // "/scan".
    return found == base || found.compare(0, base.size() + 1, base + "/") == 0;
}

// The common gate of the operations on one item: it finds the folder the caller may use, checks
// the reference as text and then follows links. found is optional and tells whether the path was
// already seen to exist.
HRESULT Device::ItemPath(const WCHAR* ref, std::u16string* path, bool* found) const {
    std::u16string within;
    if (!CallerFolder(&within)) return E_ACCESSDENIED;
    const HRESULT hr = JoinItemReference(filing_path_, ref, within, path);
    if (hr != S_OK) return hr;
    bool seen = false;
    // Judged against the user's own folder when there is one, so a link from there into another
    // user's folder is refused although it stays inside the filing folder.
    const bool in = resolves_under(filing_path_ + (within.empty() ? u"" : u"\\" + within), *path, &seen);
    if (found != nullptr) *found = seen;
    return in ? S_OK : E_ACCESSDENIED;
}

HRESULT Device::GetStoredItemList(StoredItem*** items, uint32_t* count) {
    if (items == nullptr || count == nullptr) return E_INVALIDARG;
    *count = 0;
    if (!BpThreadIsAdministrator()) return E_ACCESSDENIED;  // the whole tree holds every user's scans
    return ListStoredItems(filing_path_, u"", items, count);
}

HRESULT Device::GetUserStoredItemList(const WCHAR* sid, StoredItem*** items, uint32_t* count) {
    if (items == nullptr || count == nullptr) return E_INVALIDARG;
    *count = 0;
    HRESULT hr = S_OK;
    std::u16string root, ref;
    if (!UserDocuments(sid, &hr, &root, &ref)) return hr;
    // root is where the walk starts and ref is the prefix put before each item's reference.
    return ListStoredItems(root, ref, items, count);
}

// Walks the tree twice: once to count, once to fill a block of that size. The tree can change in
// between, so the second count is the one reported. Callers have checked the outputs and set
// *count to 0.
HRESULT Device::ListStoredItems(const std::u16string& root, const std::u16string& ref, StoredItem*** items,
                                uint32_t* count) {
    std::lock_guard<std::mutex> hold(item_lock_);
    if (root.empty()) return S_OK;
    Listing counting;
    HRESULT hr = EnumItems(counting, root, ref);
    if (FAILED(hr) || counting.count == 0) return hr;
    Listing l;
    l.capacity = counting.count;
    l.list = static_cast<StoredItem**>(GlobalAlloc(GPTR, size_t(l.capacity) * sizeof(StoredItem*)));
    if (l.list == nullptr) return E_OUTOFMEMORY;
    {
        // Taken after item_lock_; keep that order wherever both are needed. The counting pass does
        // not call pipefront and so runs without this lock.
        std::lock_guard<std::mutex> pipeline(pipefront_lock);
        auto init = reinterpret_cast<InitProcessFn>(pipefront_entries_[0]);
        if (init != nullptr && pipefront_process_ == nullptr) pipefront_process_ = init(nullptr);
        hr = EnumItems(l, root, ref);
        auto shutdown = reinterpret_cast<ShutdownFn>(pipefront_entries_[1]);
        // The pipeline ends while pipefront_lock is still held, so that the next listing does not
        // start one beside it.
        if (pipefront_process_ != nullptr && shutdown != nullptr) shutdown(pipefront_process_);
        pipefront_process_ = nullptr;
    }
    *count = l.count;
    if (l.count == 0) {
        GlobalFree(l.list);  // every item vanished meanwhile: no list to hand out
        return hr;
    }
    *items = l.list;
    return hr;
}

// Appends the subfolders, each followed by its own contents, and then the folder's images. The
// same walk serves the counting pass, where l.list is null and no item is made.
HRESULT Device::EnumItems(Listing& l, const std::u16string& folder, const std::u16string& ref) {
    if (folder.empty()) return E_INVALIDARG;
    const std::u16string pattern = folder + u"\\*";
    HRESULT hr = S_OK;
    if (pattern.size() >= kMaxPath) {
        hr = HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
    } else {
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW(pattern.c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
                const std::u16string name = found.cFileName;
                const std::u16string path = folder + u"\\" + name;
                const std::u16string item_ref = ref.empty() ? name : ref + u"\\" + name;
                // Left out in both passes, together with everything below the folder.
                if (path.size() >= kMaxPath || item_ref.size() >= kMaxPath) continue;
                // AddItem writes to slot l.count, so the count goes up after it succeeded and
                // before the recursion, which puts the subtree behind its folder. A folder that
                // cannot be added is skipped with its contents.
                if (l.list != nullptr && AddItem(l, ref, item_ref, name, 4, path) != S_OK) continue;
                ++l.count;
                hr = EnumItems(l, path, item_ref);
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
    }
    for (const char16_t* ext : {u".JPG", u".TIF", u".PDF", u".BMP", u".GIF"}) LookForImages(&l, folder, ref, ext, nullptr);
    return hr;
}

// Has two modes: without a list it just counts, into l, into *count or into both; with one it adds
// an item for each match. ext goes straight behind the '*' of the search pattern.
HRESULT Device::LookForImages(Listing* l, const std::u16string& folder, const std::u16string& ref, const char16_t* ext,
                              uint32_t* count) {
    const std::u16string pattern = folder + u"\\*" + ext;
    if (pattern.size() >= kMaxPath) return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    // A folder without matches is no failure.
    if (search == INVALID_HANDLE_VALUE) return S_OK;
    HRESULT hr = S_OK;
    do {
        // A folder named like an image is listed once, as the folder it is.
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        if (l == nullptr || l->list == nullptr) {
            if (l != nullptr) ++l->count;
            if (count != nullptr) ++*count;
            continue;
        }
        const std::u16string name = found.cFileName;
        // In the top folder ref is empty and the reference becomes "\a.tif"; JoinItemReference
        // allows for that leading backslash.
        const std::u16string path = folder + u"\\" + name, item_ref = ref + u"\\" + name;
        if (path.size() >= kMaxPath || item_ref.size() >= kMaxPath) continue;
        hr = AddItem(*l, ref, item_ref, name, 2, path);
        if (hr == S_OK) ++l->count;
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return hr;
}

// Makes one item and puts it into the next free slot, without raising l.count: the caller does
// that on S_OK. From then on the list owns the item.
HRESULT Device::AddItem(Listing& l, const std::u16string& parent, const std::u16string& ref, const std::u16string& name,
                        uint32_t type, const std::u16string& path) {
    if (l.list == nullptr) return E_INVALIDARG;
    if (l.count >= l.capacity) return E_FAIL;  // appeared after the counting pass: no room
    auto* item = static_cast<StoredItem*>(GlobalAlloc(GPTR, sizeof(StoredItem)));
    if (item == nullptr) return E_OUTOFMEMORY;
    item->iSize = 36;
    item->bstrItemRef = SysAllocString(ref.c_str());
    item->bstrItemName = SysAllocString(name.c_str());
    item->bstrParentRef = SysAllocString(parent.c_str());
    item->dwItemType = type;
    // The item is not in the list yet, so it has to be freed here.
    if (item->bstrItemRef == nullptr || item->bstrItemName == nullptr || item->bstrParentRef == nullptr) {
        free_stored_item(item);
        return E_OUTOFMEMORY;
    }
    WCHAR owner[192];
    // The owner is optional: when it cannot be read, bstrOwnerSID stays null and the item is still
    // listed.
    if (BpGetFileOwner(path.c_str(), owner, 192)) item->bstrOwnerSID = SysAllocString(owner);
    // Stored before the properties are made, so that an exception from them leaves the item in the
    // list and not lost.
    l.list[l.count] = item;
    try {
        if (type == 2) InitFileProps(item, path);
        else InitFolderProps(item, path);
    } catch (const std::exception&) {
        // the item is listed with the properties made so far
    }
    return S_OK;
}

// Builds the properties in a fixed order: 22 from the file, the page and the thumbnail, then 12
// for a job log. lNumProps grows with each slot used, so the record is consistent if the work
// stops midway.
HRESULT Device::InitFileProps(StoredItem* item, const std::u16string& path) {
    DeviceProperty* p = new_properties(47);
    if (p == nullptr) return E_OUTOFMEMORY;
    item->pProps = p;
    item->lNumProps = 0;
    BpFileFacts facts{};
    const bool have_facts = BpGetFileFacts(path.c_str(), &facts) != 0;

    // What is reported when pipefront does not open the file: format 2, one page, one bit in one
    // sample, and sizes of 0.
    int32_t info[kInfoWords] = {2, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0};
    CJTLticket ticket;
    bool job_log = SUCCEEDED(ticket.Initialize(job_log_name(path).c_str()));
    // The image's own job log comes first; failing that, the first one in the folder is used.
    if (!job_log) {
        WCHAR other[kMaxPath];
        if (SearchForTemplate(path.c_str(), other)) job_log = SUCCEEDED(ticket.Initialize(other));
    }

    auto init_doc = reinterpret_cast<InitDocumentFn>(pipefront_entries_[2]);
    auto doc_info = reinterpret_cast<DocumentInfoFn>(pipefront_entries_[3]);
    auto thumb = reinterpret_cast<ThumbFn>(pipefront_entries_[4]);
    auto close_doc = reinterpret_cast<CloseFn>(pipefront_entries_[5]);
    char ansi_path[kMaxPath];
    bool open = false;
    // Each entry may be null, so pipefront is used when the process and the three entries needed
    // for page facts are there and the path fits its buffer.
    if (pipefront_process_ != nullptr && init_doc != nullptr && doc_info != nullptr && close_doc != nullptr &&
        ansi(path, ansi_path, int(kMaxPath))) {
        open = init_doc(pipefront_process_, 1, ansi_path) == 0;
        if (open) doc_info(pipefront_process_, 1, info);
    }

    const int32_t samples = info[kSamples], bits = info[kBits];
    const std::u16string name = item->bstrItemName;
    const size_t dot = name.rfind(u'.');
    const std::u16string ext = dot == std::u16string::npos ? std::u16string() : name.substr(dot + 1);
    struct Int {
        uint32_t id;
        int32_t value;
    };
    // The first value is bits per sample, 24 / 3 = 8 for a colour page, with a guard against zero
    // samples. Property 4103 is 3 for three samples, else 0 for a 1-bit page and 2 for the rest.
    const Int first[6] = {{4110, samples != 0 ? bits / samples : 0},
                          {4113, info[kRow]},
                          {4109, samples},
                          {4107, compression_code(info[kCompression])},
                          {4103, samples == 3 ? 3 : bits == 1 ? 0 : 2},
                          {4104, bits}};
    HRESULT hr = S_OK;
    auto put_int = [&](uint32_t id, int32_t value) {
        // A failed property still takes its slot, so the later ones keep their places; the failure
        // is kept in hr and the work goes on.
        if (FAILED(set_int_property(&p[item->lNumProps], id, nullptr, value, WIA_PROP_READ))) hr = E_OUTOFMEMORY;
        ++item->lNumProps;
    };
    for (const Int& i : first) put_int(i.id, i.value);
    if (FAILED(set_string_property(&p[item->lNumProps++], 4123, nullptr, ext.c_str(), WIA_PROP_READ))) hr = E_OUTOFMEMORY;
    put_int(38933, format_code(info[kFormat]));
    put_int(4116, have_facts ? int32_t(uint32_t(facts.size)) : 0);
    set_item_time(&p[item->lNumProps++], facts.creation_time, have_facts);
    const Int rest[10] = {{4114, info[kHeight]}, {4112, info[kWidth2]}, {4111, 0},    {3096, info[kPages]},
                          {6147, ResolutionToCode(info[kXRes])}, {6148, ResolutionToCode(info[kYRes])},
                          {38949, 0}, {38920, 0}, {38918, 0}, {38917, 0}};
    for (const Int& i : rest) put_int(i.id, i.value);

    int32_t thumb_width = 0, thumb_height = 0;
    // Zero sizes stay when no thumbnail was made. The document is closed whether or not the
    // thumbnail succeeded, since number 1 is used again for the next image.
    if (open) {
        std::u16string thumb_name;
        char ansi_thumb[kMaxPath];
        int32_t t[kInfoWords] = {};
        if (thumb != nullptr && MakeThumbnailName(path, &thumb_name) && ansi(thumb_name, ansi_thumb, int(kMaxPath)) &&
            thumb(pipefront_process_, 1, ansi_thumb, 70, 90, t) == 0) {
            thumb_height = t[kHeight];
            thumb_width = t[kWidth2];
        }
        close_doc(pipefront_process_, 1);
    }
    put_int(2067, thumb_height);
    put_int(2066, thumb_width);

    if (job_log) {
        static const uint32_t texts[] = {38951, 38937, 38939, 38952, 38940, 38941, 38942, 38943, 38944};
        // Lays out the job log's slots first: nine empty texts, and 0 for the numbers 38936, 38938
        // and 38953. The access value 11 is READ, WRITE and NONE together (1 + 2 + 8).
        for (uint32_t id : {38951u, 38936u, 38937u, 38938u, 38939u, 38952u, 38953u, 38940u, 38941u, 38942u, 38943u, 38944u}) {
            if (std::find(std::begin(texts), std::end(texts), id) != std::end(texts)) {
                if (FAILED(set_string_property(&p[item->lNumProps++], id, nullptr, u"", 11))) hr = E_OUTOFMEMORY;
            } else {
                put_int(id, 0);
            }
        }
        ticket.ToStoredItem(item);
    }
    return hr;
}

// Counts the images directly in the folder, not those in its subfolders. With a null listing
// LookForImages makes no items, so the path given as ref has no effect.
HRESULT Device::InitFolderProps(StoredItem* item, const std::u16string& path) {
    item->lNumProps = 0;
    DeviceProperty* p = new_properties(1);
    if (p == nullptr) return E_OUTOFMEMORY;
    item->pProps = p;
    uint32_t images = 0;
    for (const char16_t* ext : {u"JPG", u"TIF", u"PDF", u"BMP", u"GIF"}) LookForImages(nullptr, path, path, ext, &images);
    const HRESULT hr = set_int_property(p, 38934, nullptr, int32_t(images), WIA_PROP_READ);
    item->lNumProps = 1;
    return hr;
}

// ---- Operations on one item --------------------------------------------------------------

HRESULT Device::GetItemDataByReference(const WCHAR* ref, WCHAR** out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    std::u16string path;
    bool found = false;
    const HRESULT hr = ItemPath(ref, &path, &found);
    if (hr != S_OK) return hr;
    // found spares a second look at the disk. Otherwise exists has just failed and its last error
    // is still current.
    if (!found && !exists(path)) return last_error();
    auto* copy = static_cast<WCHAR*>(GlobalAlloc(GPTR, (path.size() + 1) * sizeof(WCHAR)));
    if (copy == nullptr) return E_OUTOFMEMORY;
    // The terminator is not copied: GPTR memory starts zeroed and has room for one more character.
    std::memcpy(copy, path.c_str(), path.size() * sizeof(WCHAR));
    *out = copy;
    return S_OK;
}

HRESULT Device::DeleteStoredItem(const WCHAR* ref) {
    std::u16string path;
    const HRESULT hr = ItemPath(ref, &path);
    if (hr != S_OK) return hr;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    // RemoveDirectoryW refuses a folder that is not empty, so its contents cannot be lost here.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return RemoveDirectoryW(path.c_str()) ? S_OK : last_error();
    if (!DeleteFileW(path.c_str())) return last_error();
    const std::u16string name = file_name_of(path);
    const size_t dot = name.rfind(u'.');
    // The length includes the dot: "a.tif" gives 4 and takes its log along, "a.c" gives 2 and does
    // not. Results for the log and the thumbnail are ignored, as the item itself is already gone.
    if (dot != std::u16string::npos && name.size() - dot >= 3) DeleteFileW(job_log_name(path).c_str());
    std::u16string thumb;
    if (MakeThumbnailName(path, &thumb)) DeleteFileW(thumb.c_str());
    return S_OK;
}

HRESULT Device::GetThumbnailData(const StoredItem* item, uint8_t* buffer, uint32_t* bytes, void* info) {
    if (item == nullptr || bytes == nullptr || (*bytes != 0 && buffer == nullptr)) return E_INVALIDARG;
    std::u16string path, thumb;
    HRESULT hr = ItemPath(item->bstrItemRef, &path);
    if (hr != S_OK) return hr;
    if (!MakeThumbnailName(path, &thumb)) return HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER);
    void* data = nullptr;
    size_t size = 0;
    // The buffer is allocated by the read and freed below whatever ThumbnailRows returns; the rows
    // have been copied out by then.
    if (BpReadWholeFile(thumb.c_str(), &data, &size) != 0) return E_HANDLE;
    hr = ThumbnailRows(static_cast<const uint8_t*>(data), size, buffer, bytes, static_cast<int32_t*>(info));
    GlobalFree(data);
    return hr;
}

// Works in two steps: a new name moves the image and its job log, then the log is rewritten from
// the item's properties. Both references pass through ItemPath, so the caller must have access to
// the item and to its folder.
HRESULT Device::SetItemProperties(const StoredItem* item) {
    if (item == nullptr || item->bstrParentRef == nullptr || item->bstrItemRef == nullptr || item->bstrItemName == nullptr)
        return E_INVALIDARG;
    std::u16string path, folder;
    HRESULT hr = ItemPath(item->bstrItemRef, &path);
    if (hr != S_OK) return hr;
    hr = ItemPath(item->bstrParentRef, &folder);
    if (hr != S_OK) return hr;
    if (path.compare(0, folder.size() + 1, folder + u"\\") != 0) return E_INVALIDARG;  // the item is not in that folder
    const std::u16string name = item->bstrItemName;
    std::u16string image = path, moved_log;
    if (file_name_of(path) != name) {
        if (!plain_file_name(name.c_str())) return E_INVALIDARG;
        const std::u16string renamed = folder + u"\\" + name;
        if (renamed.size() >= kMaxPath) return E_INVALIDARG;
        // Worked out from the old path, before the image moves.
        const std::u16string own_log = job_log_name(path);
        // A rename that fails does not end the call: image keeps the old path and the job log is
        // still handled.
        if (SimpleReplaceFile(path.c_str(), renamed.c_str())) image = renamed;
        // Ends at the first dot, whereas job_log_name cuts at the last: renaming to "a.b.tif"
        // gives the log "a.qtp". A name that starts with a dot has an empty stem, and its log is
        // not moved.
        const std::u16string stem = name.substr(0, name.find(u'.'));
        if (!stem.empty()) {
            WCHAR first[kMaxPath] = {};
            std::u16string log = exists(own_log) ? own_log : std::u16string();
            if (log.empty() && SearchForTemplate(renamed.c_str(), first)) log = first;
            if (log.empty()) return E_FAIL;
            const std::u16string new_log = folder + u"\\" + stem + u".qtp";
            // Remembered for the rewrite below, because job_log_name would look for "a.b.qtp" in
            // that case and miss the log.
            moved_log = log;
            // A log that already has the right name is not moved onto itself. If the move fails,
            // the log is rewritten under its old name.
            if (new_log.size() < kMaxPath && (log == new_log || SimpleReplaceFile(log.c_str(), new_log.c_str())))
                moved_log = new_log;
        }
    }
    // The job log rewritten: the one just moved, else the image's own, else the folder's first.
    std::u16string log = !moved_log.empty() ? moved_log : job_log_name(image);
    WCHAR first[kMaxPath] = {};
    if (!exists(log)) {
        if (!SearchForTemplate(image.c_str(), first)) return E_FAIL;
        log = first;
    }
    CJTLticket ticket;
    // The existing log is read before the item's properties go in, and the result is written to
    // the same file name in the item's folder.
    ticket.Initialize(log.c_str());
    ticket.FromStoredItem(item);
    return ticket.WriteTemplate(folder.c_str(), file_name_of(log).c_str(), nullptr);
}

}  // namespace devlink
