// The device installer over the machine's device file (bpsetupapi.h). A list is a snapshot
// of the file at its creation; a removal rewrites the file under a lock, so a second list
// made afterwards no longer has the device. Cabinets on disk are iterated over the cabinet
// library's decoder, with descriptors for handles.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bpcabinet.h"
#include "bpsetupapi.h"
#include "fileinfo.h"
#include "registry.h"
#include "wide.h"

namespace {

// Keeps snapshots of the machine's device file behind HDEVINFO handles, and extracts cabinets
// through callbacks. SetupDiGetClassDevsExW parses the file into a DeviceList; the other SetupDi
// calls look it up in lists under lists_lock and pick a device by its index, DevInst. Removal
// takes two calls in order: SetupDiSetClassInstallParamsW stores the parameters, then
// SetupDiCallClassInstaller drops the line from the file, deletes registry keys and adds to a
// journal. SetupIterateCabinetW fills a CabIteration, through which cab_notify reaches the
// caller's handler and the callbacks pass back their errors.
struct Device {
    std::string line;  // as in the file, to drop it again
    std::u16string instance, friendly, description, driver;
    std::vector<std::u16string> hardware_ids;
    bool needs_reboot = false;
    bool has_params = false, removed = false;
    SP_REMOVEDEVICE_PARAMS params{};
};

// A device's position here is its DevInst, so a removed device is only marked and stays in place;
// erasing it would shift the indexes callers hold.
struct DeviceList {
    std::vector<Device> devices;
};

// Guards the map and the devices inside it. device_of does not lock, so its callers must hold this
// for as long as they use the pointer it returns.
std::mutex lists_lock;
// The key is the address of the DeviceList the entry owns, so a handle is good until its entry is
// erased.
std::map<HDEVINFO, std::unique_ptr<DeviceList>> lists;

std::vector<std::string> split(const std::string& s, char by) {
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, by)) out.push_back(part);
    // getline gives no last part when the text ends with the separator, so the empty one is added:
    // "a;b;" gives "a", "b" and "". A device line with five tabs and nothing after the last thus
    // still has six fields.
    if (!s.empty() && s.back() == by) out.emplace_back();
    return out;
}

Device* device_of(HDEVINFO list, const SP_DEVINFO_DATA* data) {
    auto it = lists.find(list);
    if (it == lists.end() || data == nullptr || data->DevInst >= it->second->devices.size()) return nullptr;
    return &it->second->devices[data->DevInst];
}

// Sizes are in bytes: "AB" with its zero is three units, so need is 6. Type and size are set
// before the buffer is checked, so a caller can pass a null buffer, read the size from the failed
// call and try again.
BOOL put(const std::u16string& units, DWORD type_value, DWORD* type, uint8_t* buffer, DWORD bytes, DWORD* required) {
    const DWORD need = DWORD(units.size() * sizeof(WCHAR));
    if (type != nullptr) *type = type_value;
    if (required != nullptr) *required = need;
    if (buffer == nullptr || bytes < need) return briskplat::fail(ERROR_INSUFFICIENT_BUFFER), 0;
    std::memcpy(buffer, units.data(), need);
    return 1;
}

// Drops a line from the device file; the file is rewritten whole beside itself.
bool drop_line(const std::string& line) {
    const std::string path = briskplat::layer_folder("devices");
    if (path.empty()) return false;
    // The lock sits on a file of its own because the rename below replaces the device file; a lock
    // on that would stay with the replaced file.
    const int lock = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) return false;
    flock(lock, LOCK_EX);
    std::ifstream in(path);
    std::string text, l;
    bool found = false;
    while (std::getline(in, l)) {
        // Only the first match is dropped, so of two identical lines one remains. With no match
        // the file is left as it is and the result is false.
        if (!found && l == line) {
            found = true;
            continue;
        }
        text += l + "\n";
    }
    in.close();
    bool ok = found;
    if (found) {
        // SetupDiGetClassDevsExW reads without this lock. Writing beside the file and renaming
        // means it never opens the device file halfway through a rewrite.
        const std::string part = path + ".part";
        std::ofstream(part) << text;
        ok = rename(part.c_str(), path.c_str()) == 0;
    }
    // Closing the descriptor releases the lock, so it has to come after the rename.
    close(lock);
    return ok;
}


// ---- Cabinets on disk ----------------------------------------------------------------------

// What one iteration keeps. The decoder's file callbacks carry no context, so the running
// iteration of the thread is found through a thread-local pointer (restored on return, so a
// handler may iterate another cabinet).
struct CabIteration {
    PSP_FILE_CALLBACK_W handler;
    void* context;
    std::u16string cabinet, folder, file;  // folder with its last backslash
    // Set once: cab_write and cab_notify store an error only while this is 0, so the first cause
    // outlives the failures that follow from it.
    DWORD error = 0;                        // the error the iteration ends with
    DWORD open_error = 0;                   // of the cabinet's own open
    // Set from a target's open until its close succeeds; if the iteration fails in between,
    // SetupIterateCabinetW unlinks this path.
    std::string partial;                    // a target opened and not yet complete
    // The target as the handler named it, kept from fdintCOPY_FILE for the report at
    // fdintCLOSE_FILE_INFO.
    std::u16string target;
};
thread_local CabIteration* current_iteration = nullptr;

// Handles are descriptors plus one: the decoder takes 0 for a skipped file.
INT_PTR as_handle(int fd) { return INT_PTR(fd) + 1; }
int as_fd(INT_PTR hf) { return int(hf - 1); }

// The low two bits of oflag are the access mode; anything but 0, read-only, is refused without an
// open and recorded as access denied. Failure returns a bare -1, since as_handle would turn it
// into 0.
INT_PTR cab_open(char* file, int oflag, int) {
    // The decoder opens only the cabinet itself, for reading.
    const int fd = (oflag & 3) == 0 ? open(file, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        if (current_iteration != nullptr)
            current_iteration->open_error = (oflag & 3) == 0 ? briskplat::error_of_errno(errno, ERROR_FILE_NOT_FOUND)
                                                             : DWORD(ERROR_ACCESS_DENIED);
        return -1;
    }
    return as_handle(fd);
}
// read may return less than asked, so it repeats until cb bytes are in; a short count therefore
// means the end of the file. An error after some progress still returns UINT(-1), not the partial
// count.
UINT cab_read(INT_PTR hf, void* pv, UINT cb) {
    size_t done = 0;
    while (done < cb) {
        const ssize_t n = read(as_fd(hf), static_cast<char*>(pv) + done, cb - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return UINT(-1);
        if (n == 0) break;
        done += size_t(n);
    }
    return UINT(done);
}
UINT cab_write(INT_PTR hf, void* pv, UINT cb) {
    size_t done = 0;
    while (done < cb) {
        const ssize_t n = write(as_fd(hf), static_cast<const char*>(pv) + done, cb - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes sets no errno and could repeat forever, so it counts as a failure,
        // reported as ENOSPC.
        if (n <= 0) {
            if (current_iteration != nullptr && current_iteration->error == 0)
                current_iteration->error = briskplat::error_of_errno(n < 0 ? errno : ENOSPC, ERROR_WRITE_FAULT);
            return UINT(-1);
        }
        done += size_t(n);
    }
    return UINT(done);
}
int cab_close(INT_PTR hf) { return close(as_fd(hf)); }
long cab_seek(INT_PTR hf, long dist, int seektype) {
    const int whence = seektype == 0 ? SEEK_SET : seektype == 1 ? SEEK_CUR : SEEK_END;
    return long(lseek(as_fd(hf), off_t(dist), whence));
}
void* cab_alloc(ULONG cb) { return std::malloc(cb); }
void cab_free(void* p) { std::free(p); }

// A stored name: UTF-8 when the file's attribute 0x80 says so, else one unit a byte.
std::u16string stored_name(const char* name, USHORT attribs) {
    if ((attribs & 0x80) != 0) return briskplat::wide(name);
    std::u16string out;
    // Going through unsigned char keeps high bytes from being sign-extended: 0xE9 becomes U+00E9,
    // not U+FFE9.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) out += char16_t(*p);
    return out;
}

// The stored DOS date and time as the local time they were packed in.
time_t dos_time(USHORT date, USHORT time) {
    struct tm t {};
    // The date packs years since 1980, month and day; tm_year counts from 1900 and tm_mon from 0.
    // Date 0x586F gives 44, 3 and 15, so tm_year 124, tm_mon 2: 15 March 2024. Time 0x6BD0 gives
    // 13, 30 and 16, and as seconds are stored halved, 13:30:32.
    t.tm_year = 80 + (date >> 9);
    t.tm_mon = ((date >> 5) & 15) - 1;
    t.tm_mday = date & 31;
    t.tm_hour = time >> 11;
    t.tm_min = (time >> 5) & 63;
    t.tm_sec = (time & 31) * 2;
    // A negative value has mktime work out whether summer time applied on that date.
    t.tm_isdst = -1;
    return mktime(&t);
}

// What an answer means depends on the type: 0 carries on after fdintCABINET_INFO, skips the file
// at fdintCOPY_FILE, and is a failure at fdintCLOSE_FILE_INFO, where 1 is success. An answer of -1
// stops the decoder.
INT_PTR cab_notify(FDINOTIFICATIONTYPE type, PFDINOTIFICATION n) {
    CabIteration& it = *static_cast<CabIteration*>(n->pv);
    const auto end_with = [&](DWORD error) {
        if (it.error == 0) it.error = error;
        return INT_PTR(-1);
    };
    switch (type) {
        case fdintCABINET_INFO: {
            const std::u16string disk = briskplat::wide(n->psz2 ? n->psz2 : "");
            CABINET_INFO_W info{it.folder.c_str(), it.file.c_str(), disk.c_str(), n->setID, n->iCabinet};
            const UINT answer = it.handler(it.context, SPFILENOTIFY_CABINETINFO, uintptr_t(&info), 0);
            return answer == NO_ERROR ? 0 : end_with(answer);
        }
        // Sent for a file that began in an earlier cabinet; 0 moves on to the next entry.
        case fdintPARTIAL_FILE:
            return 0;
        case fdintCOPY_FILE: {
            const std::u16string name = stored_name(n->psz1, n->attribs);
            FILE_IN_CABINET_INFO_W info{};
            info.NameInCabinet = name.c_str();
            info.FileSize = DWORD(n->cb);
            info.DosDate = n->date;
            info.DosTime = n->time;
            info.DosAttribs = n->attribs;
            // The handler writes its choices, FullTargetName and Win32Error, into info, so both
            // are read only after it returns.
            const UINT answer =
                it.handler(it.context, SPFILENOTIFY_FILEINCABINET, uintptr_t(&info), uintptr_t(it.cabinet.c_str()));
            if (answer == FILEOP_SKIP) return 0;
            if (answer != FILEOP_DOIT) return end_with(info.Win32Error != 0 ? info.Win32Error : ERROR_OPERATION_ABORTED);
            // Ends the handler's text by force: a name filling all MAX_PATH units loses its last
            // one instead of being read past the array.
            info.FullTargetName[MAX_PATH - 1] = 0;
            std::string target;
            if (!briskplat::posix_path(info.FullTargetName, &target) || target.empty())
                return end_with(ERROR_INVALID_NAME);
            // The target's last part is never followed: a link planted there fails the file.
            const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
            // With O_NOFOLLOW a link as the last part makes open fail with ELOOP, which is
            // reported as access denied.
            if (fd < 0) return end_with(errno == ELOOP ? DWORD(ERROR_ACCESS_DENIED)
                                                       : briskplat::error_of_errno(errno, ERROR_ACCESS_DENIED));
            // Recorded only after the open succeeds, so a failed open never leads to unlinking a
            // file this iteration did not open.
            it.partial = target;
            it.target = info.FullTargetName;
            return as_handle(fd);
        }
        case fdintCLOSE_FILE_INFO: {
            const time_t when = dos_time(n->date, n->time);
            // A date mktime cannot convert leaves the file with its extraction time. The stamp
            // comes after the last write, because a later write would change it again.
            if (when != time_t(-1)) {
                const struct timespec times[2] = {{when, 0}, {when, 0}};
                futimens(as_fd(n->hf), times);
            }
            // A lost write may first show up at close, so partial stays set here and the file is
            // removed when the iteration ends.
            if (close(as_fd(n->hf)) != 0) {
                end_with(briskplat::error_of_errno(errno, ERROR_WRITE_FAULT));
                return 0;
            }
            // From here the file counts as complete: if the handler answers the next notice with
            // an error, the iteration stops but this file stays.
            it.partial.clear();
            const std::u16string name = stored_name(n->psz1, n->attribs);
            FILEPATHS_W paths{it.target.c_str(), name.c_str(), 0, 0};
            const UINT answer = it.handler(it.context, SPFILENOTIFY_FILEEXTRACTED, uintptr_t(&paths), 0);
            if (answer == NO_ERROR) return 1;
            end_with(answer);
            return 0;
        }
        case fdintNEXT_CABINET: {
            const std::u16string next = briskplat::wide(n->psz1 ? n->psz1 : ""),
                                 disk = briskplat::wide(n->psz2 ? n->psz2 : "");
            CABINET_INFO_W info{it.folder.c_str(), next.c_str(), disk.c_str(), 0, 0};
            WCHAR new_path[MAX_PATH] = {};
            const UINT answer =
                it.handler(it.context, SPFILENOTIFY_NEEDNEWCABINET, uintptr_t(&info), uintptr_t(new_path));
            // Each answer ends the iteration here: NO_ERROR becomes ERROR_INVALID_DATA, and
            // another value is passed on as the error.
            return end_with(answer == NO_ERROR ? DWORD(ERROR_INVALID_DATA) : answer);
        }
        default:
            return 0;
    }
}

DWORD error_of_fdi(int oper, const CabIteration& it) {
    // An error recorded by a callback names the cause, while the decoder's code names only the
    // kind of failure. For a failed write, the system's own error from cab_write is thus preferred
    // to ERROR_WRITE_FAULT.
    if (it.error != 0) return it.error;
    switch (oper) {
        case FDIERROR_CABINET_NOT_FOUND: return it.open_error != 0 ? it.open_error : DWORD(ERROR_FILE_NOT_FOUND);
        case FDIERROR_ALLOC_FAIL: return ERROR_NOT_ENOUGH_MEMORY;
        case FDIERROR_TARGET_FILE: return ERROR_WRITE_FAULT;
        case FDIERROR_USER_ABORT: return ERROR_OPERATION_ABORTED;
        default: return ERROR_INVALID_DATA;
    }
}

}  // namespace

extern "C" {

HDEVINFO SetupDiGetClassDevsExW(DWORD flags) {
    if (flags != (DIGCF_PRESENT | DIGCF_ALLCLASSES)) return briskplat::fail(ERROR_INVALID_PARAMETER), INVALID_HDEVINFO;
    const std::string path = briskplat::layer_folder("devices");
    if (path.empty()) return briskplat::fail(ERROR_PATH_NOT_FOUND), INVALID_HDEVINFO;
    auto list = std::make_unique<DeviceList>();
    // A file that cannot be opened yields no lines, so the caller gets a valid, empty list and not
    // an error.
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const auto f = split(line, '\t');
        // The fields are instance, hardware ids split by ';', friendly name, description, driver
        // and restart flag. A shorter line is skipped, and fields past the sixth are ignored.
        if (f.size() < 6) continue;
        Device d;
        d.line = line;
        d.instance = briskplat::wide(f[0]);
        for (const auto& id : split(f[1], ';'))
            if (!id.empty()) d.hardware_ids.push_back(briskplat::wide(id));
        d.friendly = briskplat::wide(f[2]);
        d.description = briskplat::wide(f[3]);
        d.driver = briskplat::wide(f[4]);
        d.needs_reboot = f[5] == "1";
        list->devices.push_back(std::move(d));
    }
    // Taken before the move, which empties list. The DeviceList itself stays at the same address,
    // so h matches the key.
    HDEVINFO h = list.get();
    std::lock_guard<std::mutex> hold(lists_lock);
    lists[h] = std::move(list);
    return h;
}

BOOL SetupDiGetDeviceInfoListDetailW(HDEVINFO list) {
    std::lock_guard<std::mutex> hold(lists_lock);
    return lists.count(list) != 0 ? 1 : (briskplat::fail(ERROR_INVALID_HANDLE), 0);
}

BOOL SetupDiEnumDeviceInfo(HDEVINFO list, DWORD index, SP_DEVINFO_DATA* device) {
    std::lock_guard<std::mutex> hold(lists_lock);
    auto it = lists.find(list);
    if (it == lists.end() || device == nullptr) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    // Callers count index up from 0 until ERROR_NO_MORE_ITEMS. Devices removed through this list
    // are still returned.
    if (index >= it->second->devices.size()) return briskplat::fail(ERROR_NO_MORE_ITEMS), 0;
    device->DevInst = index;
    return 1;
}

BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO list, const SP_DEVINFO_DATA* device, DWORD property, DWORD* type,
                                       uint8_t* buffer, DWORD bytes, DWORD* required) {
    std::lock_guard<std::mutex> hold(lists_lock);
    Device* d = device_of(list, device);
    if (d == nullptr) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    if (property == SPDRP_HARDWAREID) {
        if (d->hardware_ids.empty()) return briskplat::fail(ERROR_INVALID_DATA), 0;
        // Each id ends with a zero and one more closes the list: "A" and "BC" become A 0 B C 0 0,
        // 6 units or 12 bytes.
        std::u16string all;
        for (const auto& id : d->hardware_ids) all += id + u'\0';
        all += u'\0';
        return put(all, REG_MULTI_SZ, type, buffer, bytes, required);
    }
    const std::u16string* text = property == SPDRP_FRIENDLYNAME ? &d->friendly
                                 : property == SPDRP_DEVICEDESC ? &d->description
                                 : property == SPDRP_DRIVER     ? &d->driver
                                                                : nullptr;
    // A property not handled here and a field left empty in the file give the caller the same
    // error.
    if (text == nullptr || text->empty()) return briskplat::fail(ERROR_INVALID_DATA), 0;
    return put(*text + u'\0', REG_SZ, type, buffer, bytes, required);
}

BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO list, const SP_DEVINFO_DATA* device, WCHAR* id, DWORD size,
                                 DWORD* required) {
    std::lock_guard<std::mutex> hold(lists_lock);
    Device* d = device_of(list, device);
    if (d == nullptr) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    // Counted in units with the closing zero, not in bytes as in put: an id of 4 units needs 5.
    if (required != nullptr) *required = DWORD(d->instance.size() + 1);
    if (id == nullptr || size < d->instance.size() + 1) return briskplat::fail(ERROR_INSUFFICIENT_BUFFER), 0;
    BpWcsCopy(id, size, d->instance.c_str());
    return 1;
}

BOOL SetupDiSetClassInstallParamsW(HDEVINFO list, const SP_DEVINFO_DATA* device, const SP_CLASSINSTALL_HEADER* params,
                                   DWORD bytes) {
    std::lock_guard<std::mutex> hold(lists_lock);
    Device* d = device_of(list, device);
    // The order matters: the pointer and size are checked before InstallFunction is read, and the
    // size also covers the full copy below.
    if (d == nullptr || params == nullptr || bytes < sizeof(SP_REMOVEDEVICE_PARAMS) ||
        params->InstallFunction != DIF_REMOVE)
        return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    std::memcpy(&d->params, params, sizeof d->params);
    d->has_params = true;
    return 1;
}

BOOL SetupDiCallClassInstaller(DWORD function, HDEVINFO list, const SP_DEVINFO_DATA* device) {
    std::lock_guard<std::mutex> hold(lists_lock);
    Device* d = device_of(list, device);
    if (d == nullptr || function != DIF_REMOVE || !d->has_params) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    // Done first, so that if the line is already gone, for example through another list, the
    // registry and journal stay untouched.
    if (!drop_line(d->line)) return briskplat::fail(DWORD(ERROR_NO_SUCH_DEVINST)), 0;
    d->removed = true;
    // The device's registrations go with it, as the class installer removes them with the
    // system's rights.
    briskplat::AsSystem as_system;
    // Neither delete's result is checked: with its line gone the device counts as removed, whether
    // or not it had keys.
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, (u"SYSTEM\\CurrentControlSet\\Enum\\" + d->instance).c_str());
    // With no driver the path would name the Class key itself, not one driver's key below it.
    if (!d->driver.empty())
        SHDeleteKeyW(HKEY_LOCAL_MACHINE, (u"SYSTEM\\CurrentControlSet\\Control\\Class\\" + d->driver).c_str());
    const std::string journal = briskplat::layer_folder("setupapi");
    std::ostringstream line;
    line << "DIF_REMOVE " << briskplat::utf8(d->instance.c_str()) << " scope=" << d->params.Scope
         << " profile=" << d->params.HwProfile << "\n";
    const std::u16string path = briskplat::backslashed(journal);
    const std::string text = line.str();
    BpAppendFileLocked(path.c_str(), text.data(), text.size());
    return 1;
}

BOOL SetupDiGetDeviceInstallParamsW(HDEVINFO list, const SP_DEVINFO_DATA* device, SP_DEVINSTALL_PARAMS_W* params) {
    std::lock_guard<std::mutex> hold(lists_lock);
    Device* d = device_of(list, device);
    if (d == nullptr || params == nullptr) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    // The restart flag from the file shows only once the device has been removed through this same
    // list; until then the answer is 0.
    params->Flags = d->removed && d->needs_reboot ? DI_NEEDREBOOT : 0;
    return 1;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO list) {
    std::lock_guard<std::mutex> hold(lists_lock);
    // Erasing the entry frees the snapshot and its devices, so pointers from device_of end here.
    return lists.erase(list) != 0 ? 1 : (briskplat::fail(ERROR_INVALID_HANDLE), 0);
}

BOOL SetupIterateCabinetW(const WCHAR* cabinet, DWORD reserved, PSP_FILE_CALLBACK_W handler, void* context) {
    if (cabinet == nullptr || handler == nullptr || reserved != 0) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    std::string path;
    if (!briskplat::posix_path(cabinet, &path) || path.empty()) return briskplat::fail(ERROR_INVALID_NAME), 0;
    CabIteration it;
    it.handler = handler;
    it.context = context;
    it.cabinet = cabinet;
    const size_t cut = it.cabinet.rfind(u'\\');
    it.folder = cut == std::u16string::npos ? std::u16string() : it.cabinet.substr(0, cut + 1);
    it.file = cut == std::u16string::npos ? it.cabinet : it.cabinet.substr(cut + 1);
    ERF erf{};
    HFDI fdi = FDICreate(cab_alloc, cab_free, cab_open, cab_read, cab_write, cab_close, cab_seek, cpuUNKNOWN, &erf);
    if (fdi == nullptr) return briskplat::fail(ERROR_NOT_ENOUGH_MEMORY), 0;
    CabIteration* const outer = current_iteration;
    current_iteration = &it;
    char none[] = "";
    // The last argument comes back to cab_notify as n->pv; the file callbacks get no such pointer
    // and use current_iteration, which must be set by now.
    const BOOL ok = FDICopy(fdi, path.data(), none, 0, cab_notify, nullptr, &it);
    current_iteration = outer;
    FDIDestroy(fdi);
    // A recorded error fails the call even if the decoder reports success. Only the file in
    // progress is removed; those already extracted stay.
    if (!ok || it.error != 0) {
        // A file cut off by the failure is not left looking whole.
        if (!it.partial.empty()) unlink(it.partial.c_str());
        return briskplat::fail(error_of_fdi(erf.erfOper, it)), 0;
    }
    // The handler's own calls may have left an error on this thread, so success resets it.
    SetLastError(NO_ERROR);
    return 1;
}

}  // extern "C"
