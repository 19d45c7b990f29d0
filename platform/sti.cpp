// The still-image service: the device list of the imaging class key, device values, the
// launch arguments of an event start, and the device objects with their lock; and the GDI
// bitmaps the driver hands thumbnails out as.
//
// The device lock is a lock of an open file description (F_OFD_SETLK) on one file per
// device: it excludes every other object, in this process or another, and the system
// drops it with its holder, so a program that dies while holding a device frees it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "briskplat.h"
#include "fileinfo.h"
#include "sti.h"
#include "stidrv.h"
#include "wide.h"

namespace briskplat::stidrv {
// Parent key of the devices: list_devices takes each subkey that opens as one device, and the
// device calls append that subkey's name to this path to reach a single one.
const char16_t class_key[] = u"System\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";

// Reads a REG_SZ value in two calls, the first for its type and size, the second for the text. A
// missing value, another type or a failed read gives an empty string, so callers can't tell these
// from an empty text.
std::u16string text_value(HKEY key, const WCHAR* name) {
    DWORD type = 0, bytes = 0;
    if (RegQueryValueExW(key, name, &type, nullptr, &bytes) != ERROR_SUCCESS || type != REG_SZ) return {};
    // The size is in bytes and the buffer in 16-bit units, with one zero unit to spare: 8 bytes
    // give 5 units. The spare ends the text even when the stored value has no terminator.
    std::vector<WCHAR> text(bytes / 2 + 1, 0);
    if (RegQueryValueExW(key, name, &type, reinterpret_cast<uint8_t*>(text.data()), &bytes) != ERROR_SUCCESS) return {};
    return std::u16string(text.data());
}

}  // namespace briskplat::stidrv

namespace {

using briskplat::stidrv::class_key;
using briskplat::stidrv::text_value;

// One device as read from the registry. internal is the subkey's name and the other texts may be
// empty; type stays StiDeviceTypeScanner unless the key holds a DeviceType of type REG_DWORD.
struct DeviceEntry {
    std::u16string internal, vendor, description, port, provider, local;
    DWORD type = StiDeviceTypeScanner;
};

// Reads the registry anew on each call, so a device added or removed shows in the next one.
// Without the class key the list is empty, which callers treat as no devices and not as an error.
std::vector<DeviceEntry> list_devices() {
    std::vector<DeviceEntry> out;
    HKEY cls = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, class_key, KEY_READ, &cls) != ERROR_SUCCESS) return out;
    for (DWORD i = 0;; ++i) {
        WCHAR name[STI_MAX_INTERNAL_NAME_LENGTH];
        // Set again on each turn, because RegEnumKeyExW takes the buffer's size through len and
        // writes the name's length back into it.
        DWORD len = STI_MAX_INTERNAL_NAME_LENGTH;
        const LONG e = RegEnumKeyExW(cls, i, name, &len);
        if (e == ERROR_MORE_DATA) continue;  // a name past the record's field names no device
        if (e != ERROR_SUCCESS) break;
        HKEY dev = nullptr;
        // A subkey that can't be opened is passed over, and the listing goes on with the next
        // index.
        if (RegOpenKeyExW(cls, name, KEY_READ, &dev) != ERROR_SUCCESS) continue;
        DeviceEntry d;
        d.internal = name;
        d.vendor = text_value(dev, u"Vendor");
        d.description = text_value(dev, u"DriverDesc");
        d.port = text_value(dev, u"PortName");
        d.provider = text_value(dev, u"PropertyPages");
        d.local = text_value(dev, u"FriendlyName");
        DWORD type = 0, bytes = 4, v = 0;
        if (RegQueryValueExW(dev, u"DeviceType", &type, reinterpret_cast<uint8_t*>(&v), &bytes) == ERROR_SUCCESS &&
            type == REG_DWORD)
            d.type = v;
        RegCloseKey(dev);
        out.push_back(std::move(d));
    }
    RegCloseKey(cls);
    return out;
}

// The records, then every text, in one block that LocalFree releases whole.
void* pack(const std::vector<DeviceEntry>& devices) {
    // Counts the five texts of each device plus a terminator for each: lengths 3, 4, 0, 0 and 2
    // need 9 + 5 = 14 units. The internal name isn't counted since it lies inside the record. A
    // text added to the records below must be added here too, or put writes past the block.
    size_t units = 0;
    for (const auto& d : devices)
        units += d.vendor.size() + d.description.size() + d.port.size() + d.provider.size() + d.local.size() + 5;
    const size_t head = devices.size() * sizeof(STI_DEVICE_INFORMATIONW);
    auto* block = static_cast<uint8_t*>(GlobalAlloc(GPTR, head + units * sizeof(WCHAR)));
    if (block == nullptr) return nullptr;
    auto* records = reinterpret_cast<STI_DEVICE_INFORMATIONW*>(block);
    WCHAR* text = reinterpret_cast<WCHAR*>(block + head);
    // Appends a text and its terminator at the running position and returns where it starts. The
    // records therefore point into their own block, and these pointers end with it.
    auto put = [&](const std::u16string& s) {
        WCHAR* at = text;
        std::copy(s.begin(), s.end(), text);
        text += s.size();
        *text++ = 0;
        return at;
    };
    for (size_t i = 0; i < devices.size(); ++i) {
        const DeviceEntry& d = devices[i];
        STI_DEVICE_INFORMATIONW& r = records[i];
        r.dwSize = sizeof r;
        r.DeviceType = d.type;
        BpWcsCopy(r.szDeviceInternalName, STI_MAX_INTERNAL_NAME_LENGTH, d.internal.c_str());
        r.pszVendorDescription = put(d.vendor);
        r.pszDeviceDescription = put(d.description);
        r.pszPortName = put(d.port);
        r.pszPropProvider = put(d.provider);
        r.pszLocalName = put(d.local);
    }
    return block;
}

// Finds a device by its internal name without regard to case. On success out holds the registry's
// spelling, which the callers use to build key paths in place of the text they were given. A null
// name finds nothing.
bool find_device(const WCHAR* name, DeviceEntry* out) {
    if (name == nullptr) return false;
    for (auto& d : list_devices())
        if (BpWcsICmp(d.internal.c_str(), name) == 0) {
            *out = std::move(d);
            return true;
        }
    return false;
}

// The process's own arguments, as the system started it.
std::vector<std::u16string> own_arguments() {
    // The arguments stand in this file one after another, each ended by a zero byte. If it can't
    // be read the list is empty, and the launch query then answers STIERR_UNSUPPORTED.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::u16string> args;
    size_t at = 0;
    while (at < all.size()) {
        const size_t end = all.find('\0', at);
        // For the bytes "a", 0, "b", 0 this takes "a" at 0 and "b" at 2, then at is 4, the size,
        // and the loop ends without a spurious empty argument. A last argument without its zero
        // byte is taken up to the end.
        args.push_back(briskplat::wide(all.substr(at, end == std::string::npos ? std::string::npos : end - at)));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return args;
}

// The lock file of a device: its internal name with every character that could leave the
// folder replaced, in the machine's temporary folder.
std::string lock_file_of(const std::u16string& internal) {
    // An empty result means there is no temporary folder; device_lock reports it as
    // ERROR_PATH_NOT_FOUND.
    const auto temp = briskplat::machine_folder("temp", "Temp");
    if (!temp) return {};
    std::string name = briskplat::utf8(internal.c_str());
    for (char& c : name)
        if (c == '/' || c == '\\' || c == ':' || c == '.' || static_cast<unsigned char>(c) < 0x20) c = '_';
    return *temp + "/sti-" + name + ".lock";
}

// A device object, created with one reference that belongs to the caller of service_create_device.
// No method holds both mutexes at once: device_escape lets go of lock before it takes escape_lock.
struct StiDevice : IStiDevice {
    std::atomic<uint32_t> references{1};
    std::u16string internal;
    HKEY key = nullptr;  // the device's key, open for the driver's life
    briskplat::stidrv::DriverPtr driver;
    std::mutex lock;  // over fd and held
    int fd = -1;      // the lock file, open from the first lock on
    bool held = false;
    std::mutex escape_lock;

    ~StiDevice() {
        // Members are destroyed only after this body has run, so the driver must be dropped here
        // by hand, or it would outlive its key. Closing fd afterwards also gives up a device lock
        // still held, once the driver is gone.
        driver.reset();
        if (fd >= 0) close(fd);
        if (key != nullptr) RegCloseKey(key);
    }
};

StiDevice* device_of(IStiDevice* self) { return static_cast<StiDevice*>(self); }

uint32_t device_add_ref(IStiDevice* self) { return ++device_of(self)->references; }
// The new count is kept in a local because the object may be gone by the return. The delete goes
// through StiDevice, not the interface type, so that its destructor runs.
uint32_t device_release(IStiDevice* self) {
    const uint32_t left = --device_of(self)->references;
    if (left == 0) delete device_of(self);
    return left;
}

// Takes the device for this object, trying again about every 10 ms until timeout_ms has passed.
// Locks don't nest: a second call on a holding object succeeds at once, and a single unlock then
// frees the device for all threads that share the object.
HRESULT device_lock(IStiDevice* self, DWORD timeout_ms) {
    if (self == nullptr) return E_INVALIDARG;
    StiDevice* d = device_of(self);
    std::lock_guard<std::mutex> hold(d->lock);
    if (d->held) return S_OK;
    if (d->fd < 0) {
        // Opened once for the object's life: each lock is then one call.
        const std::string file = lock_file_of(d->internal);
        if (file.empty()) return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
        // A write lock needs a descriptor open for writing, hence O_RDWR. O_CLOEXEC keeps a
        // program started by this process from inheriting the descriptor, and with it the lock.
        // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
        d->fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (d->fd < 0) return HRESULT_FROM_WIN32(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED);
    }
    std::chrono::steady_clock::time_point until{};  // taken at the first refusal
    for (bool first = true;; first = false) {
        // The zeroed fields matter: start 0 and length 0 cover the whole file, and F_OFD_SETLK
        // demands that l_pid be 0.
        struct flock f {};
        f.l_type = F_WRLCK;
        f.l_whence = SEEK_SET;
        if (fcntl(d->fd, F_OFD_SETLK, &f) == 0) {
            d->held = true;
            return S_OK;
        }
        // EAGAIN and EACCES mean another holder, EINTR a signal; these are tried again. Any other
        // error ends the wait at once, with the same STIERR_DEVICE_LOCKED as a timeout.
        if (errno != EAGAIN && errno != EACCES && errno != EINTR) break;
        const auto now = std::chrono::steady_clock::now();
        // The deadline is checked only after a failed try, so even a timeout of 0 gives two tries
        // some 10 ms apart. With 25 ms the tries fall at about 0, 10, 20 and 30 ms, and the last
        // one gives up.
        if (first) until = now + std::chrono::milliseconds(timeout_ms);
        else if (now >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return STIERR_DEVICE_LOCKED;
}

HRESULT device_unlock(IStiDevice* self) {
    if (self == nullptr) return E_INVALIDARG;
    StiDevice* d = device_of(self);
    std::lock_guard<std::mutex> hold(d->lock);
    if (!d->held) return STIERR_NEEDS_LOCK;
    struct flock f {};
    f.l_type = F_UNLCK;
    f.l_whence = SEEK_SET;
    // If the system refuses the unlock, held stays true, so the object still counts as holder and
    // the caller can try again.
    if (fcntl(d->fd, F_OFD_SETLK, &f) != 0) return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    d->held = false;
    return S_OK;
}

// Passes a driver command on, but only while this object holds the device lock; otherwise the
// answer is STIERR_NEEDS_LOCK and the driver isn't called.
HRESULT device_escape(IStiDevice* self, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size,
                      DWORD* returned) {
    if (self == nullptr) return E_INVALIDARG;
    StiDevice* d = device_of(self);
    {
        // Held just long enough to read the flag. Keeping it through the driver call would make
        // device_lock and device_unlock wait for the whole escape.
        std::lock_guard<std::mutex> hold(d->lock);
        if (!d->held) return STIERR_NEEDS_LOCK;
    }
    if (!d->driver) return STI_NOTCONNECTED;
    // Threads sharing the object share its lock: the driver takes one escape at a time.
    std::lock_guard<std::mutex> one(d->escape_lock);
    // Callers come in through a table of plain functions, so exceptions end here and become result
    // codes. The guard on escape_lock is released on these paths too.
    try {
        return briskplat::stidrv::escape(*d->driver, code, in, in_size, out, out_size, returned);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

// The entries are matched by position, so their order must follow the declaration of
// IStiDeviceVtbl.
const IStiDeviceVtbl device_table = {device_add_ref, device_release, device_lock, device_unlock, device_escape};

struct StillImage : IStillImage {
    std::atomic<uint32_t> references{1};
};

StillImage* service_of(IStillImage* self) { return static_cast<StillImage*>(self); }

uint32_t service_add_ref(IStillImage* self) { return ++service_of(self)->references; }
uint32_t service_release(IStillImage* self) {
    const uint32_t left = --service_of(self)->references;
    if (left == 0) delete service_of(self);
    return left;
}

// Returns the devices of one type, or all of them for StiDeviceTypeDefault, as a block from pack
// that the caller must free. The outputs are cleared first and count is set last, so a failure
// leaves a count of 0 and a null list.
HRESULT service_device_list(IStillImage*, DWORD type, DWORD, DWORD* count, void** list) {
    if (count == nullptr || list == nullptr) return E_INVALIDARG;
    *count = 0;
    *list = nullptr;
    std::vector<DeviceEntry> devices = list_devices();
    if (type != StiDeviceTypeDefault)
        devices.erase(std::remove_if(devices.begin(), devices.end(), [&](const DeviceEntry& d) { return d.type != type; }),
                      devices.end());
    // No matching device is a success with a null list, so callers must go by the count before
    // they read a record.
    if (devices.empty()) return S_OK;
    *list = pack(devices);
    if (*list == nullptr) return E_OUTOFMEMORY;
    *count = DWORD(devices.size());
    return S_OK;
}

HRESULT service_device_info(IStillImage*, const WCHAR* name, void** info) {
    if (info == nullptr) return E_INVALIDARG;
    *info = nullptr;
    DeviceEntry d;
    if (!find_device(name, &d)) return STIERR_INVALID_DEVICE_NAME;
    *info = pack({d});
    return *info != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Builds a device object in steps: find the entry, open its key, create the driver on that key.
// Until release() the unique_ptr owns the object, so a failure at any step closes what was opened
// and leaves *device null.
HRESULT service_create_device(IStillImage*, const WCHAR* name, DWORD mode, IStiDevice** device, void*) {
    if (device == nullptr) return E_INVALIDARG;
    *device = nullptr;
    if (mode < STI_DEVICE_CREATE_STATUS || mode > STI_DEVICE_CREATE_BOTH) return E_INVALIDARG;
    DeviceEntry entry;
    if (!find_device(name, &entry)) return STIERR_INVALID_DEVICE_NAME;
    auto d = std::make_unique<StiDevice>();
    d->lpVtbl = &device_table;
    // The registry's spelling, not the caller's: lock_file_of keeps case, so objects opened as
    // "abc" and "ABC" must store the same name to meet at one lock file.
    d->internal = entry.internal;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::u16string(class_key) + u"\\" + entry.internal).c_str(), KEY_READ,
                      &d->key) != ERROR_SUCCESS)
        return STIERR_INVALID_DEVICE_NAME;
    const HRESULT hr = briskplat::stidrv::create(d->key, &d->driver);
    if (FAILED(hr)) return hr;
    *device = d.release();
    return S_OK;
}

// Reads a value from the device's DeviceData subkey. bytes is the size of data on entry and the
// value's size on return, as in RegQueryValueExW, and registry errors come back as HRESULTs. type
// may be null.
HRESULT service_device_value(IStillImage*, const WCHAR* name, const WCHAR* value, DWORD* type, uint8_t* data,
                             DWORD* bytes) {
    if (name == nullptr || value == nullptr || bytes == nullptr) return E_INVALIDARG;
    DeviceEntry entry;
    if (!find_device(name, &entry)) return STIERR_INVALID_DEVICE_NAME;
    HKEY key = nullptr;
    LONG e = RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                           (std::u16string(class_key) + u"\\" + entry.internal + u"\\DeviceData").c_str(), KEY_READ, &key);
    if (e == ERROR_SUCCESS) {
        DWORD t = 0;
        e = RegQueryValueExW(key, value, &t, data, bytes);
        if (type != nullptr) *type = t;
        RegCloseKey(key);
    }
    return HRESULT_FROM_WIN32(e);
}

// Tells a program started by a device event which device and event it was started for, from its
// own command line. device, and event_name if given, must have room for
// STI_MAX_INTERNAL_NAME_LENGTH units, since that limit is passed on and not a size from the
// caller.
HRESULT service_launch_information(IStillImage*, WCHAR* device, DWORD* event_code, WCHAR* event_name) {
    if (device == nullptr) return E_INVALIDARG;
    device[0] = 0;
    if (event_name != nullptr) event_name[0] = 0;
    if (event_code != nullptr) *event_code = 0;
    const auto args = own_arguments();
    std::vector<const WCHAR*> pointers;
    // The pointers borrow the text in args, which must stay unchanged until the parser has
    // returned.
    for (const auto& a : args) pointers.push_back(a.c_str());
    WCHAR event[STI_MAX_INTERNAL_NAME_LENGTH];
    if (!BpStiParseLaunchArguments(pointers.data(), pointers.size(), device, event, STI_MAX_INTERNAL_NAME_LENGTH))
        return STIERR_UNSUPPORTED;
    if (event_name != nullptr) BpWcsCopy(event_name, STI_MAX_INTERNAL_NAME_LENGTH, event);
    return S_OK;
}

// Stores the command line under the program's name, creating the key if needed; registering the
// same name again replaces the earlier command line.
HRESULT service_register_launch(IStillImage*, const WCHAR* name, const WCHAR* command_line) {
    if (name == nullptr || *name == 0 || command_line == nullptr || *command_line == 0) return E_INVALIDARG;
    HKEY key = nullptr;
    LONG e = RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                             u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\StillImage\\Registered Applications",
                             KEY_ALL_ACCESS, &key);
    if (e == ERROR_SUCCESS) {
        e = RegSetValueExW(key, name, REG_SZ, reinterpret_cast<const uint8_t*>(command_line),
                           DWORD((BpWcsLen(command_line) + 1) * sizeof(WCHAR)));
        RegCloseKey(key);
    }
    return HRESULT_FROM_WIN32(e);
}

const IStillImageVtbl service_table = {service_add_ref,       service_release,       service_device_list,
                                       service_device_info,   service_create_device, service_device_value,
                                       service_launch_information, service_register_launch};

// GDI bitmaps: a table of live ones, so a stale or foreign handle is refused.
struct Bitmap {
    // row_bytes includes the padding to a multiple of 4, and rows holds exactly row_bytes * height
    // bytes.
    LONG width = 0, height = 0, row_bytes = 0;
    WORD bits = 0;
    std::vector<uint8_t> rows;
};
// Guards the table and the contents of the bitmaps in it. It isn't recursive, so code that holds
// it must not call the bitmap functions below that take it.
std::mutex bitmaps_lock;
std::unordered_set<Bitmap*>& bitmaps() {
    // Allocated once and not destroyed, so the table still works for calls made while the process
    // runs its exit handlers.
    static auto* live = new std::unordered_set<Bitmap*>;
    return *live;
}
// Call with bitmaps_lock held, and keep it for as long as the result is used. The handle is only
// compared as an address and not read through, so a stale or null one gives null.
Bitmap* find_bitmap(HGDIOBJ h) {
    auto* b = static_cast<Bitmap*>(h);
    return bitmaps().count(b) != 0 ? b : nullptr;
}

// Only the letters A to Z are folded; other characters must match exactly. A string shorter than
// the prefix doesn't match.
bool starts_with_ignoring_case(const std::u16string& s, const char16_t* prefix) {
    const size_t n = BpWcsLen(prefix);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        char16_t a = s[i], b = prefix[i];
        if (a >= u'A' && a <= u'Z') a = char16_t(a + 32);
        if (b >= u'A' && b <= u'Z') b = char16_t(b + 32);
        if (a != b) return false;
    }
    return true;
}

}  // namespace

extern "C" {

HRESULT StiCreateInstanceW(void*, DWORD version, IStillImage** out, void*) {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    // A version without this bit is refused; the other bits aren't looked at.
    if ((version & 0x01000000u) == 0) return E_INVALIDARG;
    auto* s = new (std::nothrow) StillImage;
    if (s == nullptr) return E_OUTOFMEMORY;
    s->lpVtbl = &service_table;
    *out = s;
    return S_OK;
}

// Picks the device and event names out of a list of arguments. Both must be present and not empty,
// in either order; a repeated switch replaces the earlier one and other arguments are ignored. On
// failure both outputs are empty strings, provided the buffers themselves were valid.
BOOL BpStiParseLaunchArguments(const WCHAR* const* args, size_t count, WCHAR* device, WCHAR* event, size_t cap) {
    if (device == nullptr || event == nullptr || cap == 0) return 0;
    device[0] = event[0] = 0;
    if (args == nullptr) return 0;
    std::u16string dev, ev;
    for (size_t i = 0; i < count; ++i) {
        if (args[i] == nullptr) continue;
        const std::u16string a = args[i];
        // 11 and 10 are the lengths of the two prefixes, so "/StiDevice:cam" leaves "cam". They
        // must change along with the prefixes.
        if (starts_with_ignoring_case(a, u"/StiDevice:")) dev = a.substr(11);
        else if (starts_with_ignoring_case(a, u"/StiEvent:")) ev = a.substr(10);
    }
    // A name needs room for its terminator too: with cap 128, 127 units fit and 128 are refused,
    // not cut short.
    if (dev.empty() || ev.empty() || dev.size() >= cap || ev.size() >= cap) return 0;
    BpWcsCopy(device, cap, dev.c_str());
    BpWcsCopy(event, cap, ev.c_str());
    return 1;
}

HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bits, const void* data) {
    if (width <= 0 || height <= 0 || planes != 1 || (bits != 1 && bits != 8 && bits != 24 && bits != 32) ||
        width > 65535 || height > 65535) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto b = std::make_unique<Bitmap>();
    b->width = width;
    b->height = height;
    b->bits = WORD(bits);
    // Rounds a row up to whole 32-bit words: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4
    // words, so 16 bytes.
    b->row_bytes = LONG((int64_t(width) * bits + 31) / 32 * 4);
    b->rows.assign(size_t(b->row_bytes) * size_t(height), 0);
    // data must hold the full row_bytes * height bytes, padded in the same way. Without it the
    // rows stay zero.
    if (data != nullptr) std::memcpy(b->rows.data(), data, b->rows.size());
    std::lock_guard<std::mutex> hold(bitmaps_lock);
    // Entered in the table before release(), so if the insert throws, the unique_ptr still frees
    // the bitmap.
    bitmaps().insert(b.get());
    return b.release();
}

// Turns an uncompressed DIB of 1, 4, 8, 24 or 32 bits into a 24-bit bitmap, whatever its depth.
// Only positive heights are taken, and rows keep their stored order, which for such a DIB starts
// at the bottom.
HBITMAP CreateDIBitmap(void*, const BITMAPINFOHEADER* header, DWORD init, const void* bits, const BITMAPINFO* info,
                       UINT) {
    if (header == nullptr || info == nullptr || header->biCompression != BI_RGB || header->biPlanes != 1 ||
        header->biWidth <= 0 || header->biHeight <= 0 || header->biWidth > 65535 || header->biHeight > 65535) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const int depth = header->biBitCount;
    if (depth != 1 && depth != 4 && depth != 8 && depth != 24 && depth != 32) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const LONG width = header->biWidth, height = header->biHeight;
    // Must come before bitmaps_lock is taken below, because CreateBitmap takes that lock itself.
    // Without CBM_INIT or source bits, the zeroed bitmap is the result.
    HBITMAP made = CreateBitmap(width, height, 1, 24, nullptr);
    if (made == nullptr || (init & CBM_INIT) == 0 || bits == nullptr) return made;
    const size_t in_row = size_t((int64_t(width) * depth + 31) / 32 * 4);
    // Number of usable palette entries. At 4 bits, a biClrUsed of 0 means all 16, 5 means 5, and
    // 40 is cut to 16; above 8 bits there is no palette to look up.
    const uint32_t table = depth > 8 ? 0 : header->biClrUsed != 0 ? std::min<uint32_t>(header->biClrUsed, 1u << depth)
                                                                  : 1u << depth;
    std::lock_guard<std::mutex> hold(bitmaps_lock);
    Bitmap* b = find_bitmap(made);
    for (LONG y = 0; y < height; ++y) {
        const auto* src = static_cast<const uint8_t*>(bits) + in_row * size_t(y);
        uint8_t* dst = b->rows.data() + size_t(b->row_bytes) * size_t(y);
        for (LONG x = 0; x < width; ++x, dst += 3) {
            if (depth >= 24) {
                // Both depths store blue, green, red first; the fourth byte of a 32-bit pixel is
                // dropped.
                std::memcpy(dst, src + size_t(x) * size_t(depth / 8), 3);
                continue;
            }
            const int per_byte = 8 / depth;
            const uint8_t byte = src[x / per_byte];
            // The leftmost pixel sits in the highest bits. At 4 bits, pixel 2 is in byte 1 with
            // shift 8 - 4 * 1 = 4, the high half, and pixel 3 in the same byte with shift 0.
            const int shift = 8 - depth * (x % per_byte + 1);
            const uint32_t index = uint32_t(byte >> shift) & ((1u << depth) - 1);
            // An index past the table is black, as a display shows it.
            const RGBQUAD c = index < table ? info->bmiColors[index] : RGBQUAD{0, 0, 0, 0};
            dst[0] = c.rgbBlue, dst[1] = c.rgbGreen, dst[2] = c.rgbRed;
        }
    }
    return made;
}

// Writes a bitmap as a BMP file and returns a Win32 error code. Only 24-bit bitmaps are taken:
// they need no palette, so the pixels follow the headers directly. The file is built in memory
// under the lock and written after its release, so slow storage doesn't hold up other bitmap
// calls.
DWORD BpGdiSaveBitmap(HBITMAP bitmap, const WCHAR* path) {
    std::vector<uint8_t> file;
    {
        std::lock_guard<std::mutex> hold(bitmaps_lock);
        Bitmap* b = find_bitmap(bitmap);
        if (b == nullptr) return ERROR_INVALID_HANDLE;
        if (b->bits != 24) return ERROR_NOT_SUPPORTED;
        // 14 bytes of file header and 40 of info header; fields not set below stay zero, which for
        // the compression field means BI_RGB. A 2 by 2 bitmap has rows of 8 bytes, so its file is
        // 54 + 16 = 70 bytes.
        file.assign(54, 0);
        auto le32 = [&](size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i) file[at + size_t(i)] = uint8_t(v >> (8 * i));
        };
        file[0] = 'B', file[1] = 'M';
        le32(2, uint32_t(54 + b->rows.size()));
        le32(10, 54);
        le32(14, 40);
        le32(18, uint32_t(b->width));
        le32(22, uint32_t(b->height));
        file[26] = 1;
        file[28] = 24;
        le32(34, uint32_t(b->rows.size()));
        // The rows can go in as they are, since BMP pads them to 4 bytes just as row_bytes does.
        file.insert(file.end(), b->rows.begin(), b->rows.end());
    }
    return BpReplaceFileContents(path, file.data(), file.size());
}

// Fills a BITMAP and returns its size, or 0 for an unknown handle, a null out or any size other
// than that of BITMAP.
int GetObjectW(HGDIOBJ object, int bytes, void* out) {
    std::lock_guard<std::mutex> hold(bitmaps_lock);
    Bitmap* b = find_bitmap(object);
    if (b == nullptr || out == nullptr || bytes != int(sizeof(BITMAP))) return 0;
    BITMAP bm{};
    bm.bmWidth = b->width;
    bm.bmHeight = b->height;
    bm.bmWidthBytes = b->row_bytes;
    bm.bmPlanes = 1;
    bm.bmBitsPixel = b->bits;
    std::memcpy(out, &bm, sizeof bm);
    return int(sizeof bm);
}

// Copies at most bytes bytes, padding included, and returns the number copied. The whole bitmap
// takes bmWidthBytes * bmHeight from GetObjectW; a larger request is cut to that.
LONG GetBitmapBits(HBITMAP bitmap, LONG bytes, void* out) {
    std::lock_guard<std::mutex> hold(bitmaps_lock);
    Bitmap* b = find_bitmap(bitmap);
    if (b == nullptr || out == nullptr || bytes <= 0) return 0;
    const size_t n = std::min(size_t(bytes), b->rows.size());
    std::memcpy(out, b->rows.data(), n);
    return LONG(n);
}

BOOL DeleteObject(HGDIOBJ object) {
    // Declared before the guard so that it is destroyed after it: the pixels are freed once the
    // lock is released.
    std::unique_ptr<Bitmap> gone;
    std::lock_guard<std::mutex> hold(bitmaps_lock);
    Bitmap* b = find_bitmap(object);
    if (b == nullptr) return 0;
    bitmaps().erase(b);
    gone.reset(b);
    return 1;
}

long BpGdiLiveObjects(void) {
    std::lock_guard<std::mutex> hold(bitmaps_lock);
    return long(bitmaps().size());
}

}  // extern "C"
