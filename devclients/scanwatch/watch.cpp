// The folder watch thread: change reads over one device's TempImage folder, every record
// of a read handled, images and device jobs filed into job folders under lock folders.
#include "watch.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bpui.h"

namespace scanwatch {

namespace {

using Clock = std::chrono::steady_clock;

// Room for a burst of arrivals: a read that overflows anyway is followed by a rescan.
constexpr DWORD kChangeBytes = 64 * 1024;
constexpr DWORD kDefaultLockWaitMs = 30000;
// Counted in UTF-16 units after the arguments are filled in, closing CR LF included: a line of 510
// is written, one of 511 is dropped.
constexpr size_t kMaxLine = 510;

// Guards log_path, which SetTaskLogPath may replace while a watch thread is writing a line.
std::mutex log_path_lock;
// Empty stands for the default path, which WriteTaskLog then works out for each line.
std::u16string log_path;

// Folds A to Z and nothing else, so accented letters must match exactly; that is enough for the
// fixed extensions compared here.
char16_t fold(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; }

bool iequal(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// Built byte by byte, so p needs no alignment and the host's byte order does not matter: 14 00 00
// 00 gives 20.
uint32_t load_le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::u16string default_log_path() {
    WCHAR temp[kPathUnits] = {};
    const DWORD n = GetTempPathW(kPathUnits, temp);
    // GetTempPathW returns 0 on failure and the needed size when the buffer is too small. Both
    // leave p empty, and the log name then stands without a folder.
    std::u16string p(temp, n < kPathUnits ? n : 0);
    if (!p.empty() && p.back() != u'\\') p += u'\\';
    return p + u"scanwatchtask.log";
}

// printf over wide text: %s takes a wide text, %d an int.
bool format_line(const WCHAR* format, va_list args, std::u16string* out) {
    for (const WCHAR* f = format; *f != 0; ++f) {
        if (*f != u'%') {
            *out += *f;
            continue;
        }
        // A format that ends in a lone % lands on the terminator here and is refused below, before
        // the loop could step past the end.
        ++f;
        if (*f == u's') {
            const WCHAR* s = va_arg(args, const WCHAR*);
            *out += s != nullptr ? s : u"(null)";
        } else if (*f == u'd') {
            // The longest int, -2147483648, takes 11 characters and the terminator.
            char digits[16];
            std::snprintf(digits, sizeof digits, "%d", va_arg(args, int));
            for (const char* d = digits; *d != 0; ++d) *out += char16_t(*d);
        } else if (*f == u'%') {
            *out += u'%';
        } else {
            return false;
        }
        // Stops a line that an argument has made too long. Plain characters skip this test through
        // their continue, so the return below tests the length once more.
        if (out->size() > kMaxLine) return false;
    }
    return out->size() <= kMaxLine;
}

// Files and folders count alike, and any failure to read the attributes counts as absent.
bool exists(const std::u16string& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// "<name>" split at its last '.': the extension keeps the dot; no dot, no extension.
struct Name {
    std::u16string base, ext;
};

// Refuses a name without a dot, one whose only dot comes first (".pdf" has no base) and an
// extension over 24 units, dot included. "a.b.pdf" gives "a.b" and ".pdf".
bool split(std::u16string_view n, Name* out) {
    const size_t dot = n.rfind(u'.');
    if (dot == std::u16string_view::npos || dot == 0 || n.size() - dot > 24) return false;
    out->base.assign(n.substr(0, dot));
    out->ext.assign(n.substr(dot));
    return true;
}

// Files one device's arrivals. An image is filed at once; a device job waits until its ".lck" name
// goes, with locks_ remembering the wait between calls. There is no locking inside, so an instance
// belongs to one thread.
class Filer {
public:
    explicit Filer(WatchedDevice* d)
        : d_(d), temp_(d->temp_image), docs_(d->documents), user_folder_(d->user_folder),
          lock_wait_(std::chrono::milliseconds(d->lock_wait_ms != 0 ? d->lock_wait_ms : kDefaultLockWaitMs)) {}

    // A name added to TempImage, or the new name of a rename.
    void Arrival(std::u16string_view n) {
        Name name;
        if (n.find(u'\\') != std::u16string_view::npos || !split(n, &name)) return;
        if (iequal(name.ext, u".pdf") || iequal(name.ext, u".tif")) {
            FileImage(name);
        } else if (iequal(name.ext, u".lck")) {
            // The record may be handled after the device has already taken its lock away. The job
            // is then filed now, and the later removal record finds no entry in locks_ and does
            // nothing.
            if (!exists(temp_ + u"\\" + name.base + name.ext)) {
                FileDeviceJob(name.base);
            } else {
                // emplace keeps an entry that is already there, so a rescan that meets the same
                // lock again does not extend its deadline.
                locks_.emplace(std::u16string(n), Clock::now() + lock_wait_);
            }
        }
    }

    // A name gone from TempImage: only a device lock that holds a job back matters.
    void Removal(std::u16string_view n) {
        // The map compares names exactly, case included, unlike the extension tests.
        auto it = locks_.find(std::u16string(n));
        if (it == locks_.end()) return;
        Name name;
        // Cannot fail: Arrival enters a name in locks_ after the same split has succeeded.
        split(n, &name);
        // Erased before filing, so a second removal of the same name files nothing.
        locks_.erase(it);
        FileDeviceJob(name.base);
    }

    // Every name in TempImage as an arrival: names that came while no read was pending.
    void Rescan() {
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((temp_ + u"\\*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) return;
        // Names are gathered first because Arrival moves entries out of the folder that the search
        // is still walking.
        std::vector<std::u16string> names;
        do {
            names.emplace_back(found.cFileName);
        } while (FindNextFileW(search, &found));
        FindClose(search);
        for (const auto& n : names)
            if (n != u"." && n != u"..") Arrival(n);
        // A lock that went while nothing was watching.
        std::vector<std::u16string> gone;
        for (const auto& l : locks_)
            if (!exists(temp_ + u"\\" + l.first)) gone.push_back(l.first);
        // Removal erases from locks_, so this loop runs over copies of the names and not over the
        // map.
        for (const auto& n : gone) Removal(n);
    }

    // Locks past their time leave their jobs in TempImage. Returns the time to the next.
    DWORD Expire() {
        const auto now = Clock::now();
        // INFINITE is the largest DWORD, so any real wait replaces it, and with no locks held the
        // watch sleeps until a change or a stop.
        DWORD next = INFINITE;
        for (auto it = locks_.begin(); it != locks_.end();) {
            if (it->second <= now) {
                WriteTaskLog(u" The device lock %s did not go away; its job stays in TempImage\r\n", it->first.c_str());
                it = locks_.erase(it);
                continue;
            }
            // The cast rounds down, so one is added to avoid waking just before the deadline: with
            // 0.4 ms left the wait is 1 ms, where 0 would make the watch loop spin.
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(it->second - now).count() + 1;
            if (DWORD(ms) < next) next = DWORD(ms);
            ++it;
        }
        return next;
    }

private:
    // The terminator must fit as well: with kPathUnits at 261, a path of 260 units passes and one
    // of 261 is refused.
    bool fits(const std::u16string& path) {
        if (path.size() < kPathUnits) return true;
        WriteTaskLog(u" The path %s does not fit; nothing is filed\r\n", path.c_str());
        return false;
    }

    // The job folder's name, stamped while the plain one (or the last stamp) is taken.
    bool ChooseJob(const std::u16string& base, std::u16string* stamp) {
        // An empty stamp means that the plain name is free. If "scan.qsm" is taken in Documents,
        // the loop tries "scan_<stamp>.qsm" until a name is free. False means that the caller must
        // leave its source in TempImage.
        stamp->clear();
        if (!fits(docs_ + u"\\" + base + u".qsm")) return false;
        while (exists(docs_ + u"\\" + base + (stamp->empty() ? u"" : u"_" + *stamp) + u".qsm")) {
            WCHAR s[kPathUnits];
            if (MakeTimeStamp(s, kPathUnits) <= 0) {
                WriteTaskLog(u" Generating Time Stamp Faild \r\n");
                continue;
            }
            // Stamps have a resolution of one second, so a second collision within it yields the
            // same text. The loop then looks again every 50 ms, and a stop during that wait gives
            // up the name.
            if (!stamp->empty() && *stamp == s) {
                // Same second as a folder already there: the next second frees the name.
                if (WaitForSingleObject(d_->stop != nullptr ? d_->stop : Pause(), 50) == WAIT_OBJECT_0) return false;
                continue;
            }
            *stamp = s;
            if (!fits(docs_ + u"\\" + base + u"_" + *stamp + u".qsm")) return false;
        }
        return true;
    }

    // An event nothing sets: a pause when the device has no stop event.
    HANDLE Pause() {
        // Made on first need, kept for later pauses and closed by the destructor.
        if (pause_ == nullptr) pause_ = CreateEventW(nullptr, 1, 0, nullptr);
        return pause_;
    }

    // A failed move is logged but not reported to the caller, so the filing steps after it still
    // run.
    void Move(const std::u16string& from, const std::u16string& to) {
        if (MoveFileW(from.c_str(), to.c_str()))
            WriteTaskLog(u" The File %s was successfully moved\r\n", to.c_str());
        else
            WriteTaskLog(u" Trying to move the file %s has FAILED\r\n", to.c_str());
    }

    // A lock that cannot be made is logged and the job is filed without it.
    void MakeLock(const std::u16string& lock) {
        if (SUCCEEDED(CreateSecuredFolder(user_folder_.c_str(), lock.c_str(), d_->user_sid)))
            WriteTaskLog(u" Lock Folder For New Job Sucessfully Created at %s\r\n", lock.c_str());
        else
            WriteTaskLog(u" Lock Folder For New Job Creation FAILED at %s\r\n", lock.c_str());
    }

    // Files a single image as a job of its own: "scan.pdf" becomes "scan.qsm\scan.pdf" in
    // Documents. The lock folder is there before the image moves in and goes after the last move,
    // so whoever watches the lock sees its end when the job is complete.
    void FileImage(const Name& n) {
        const std::u16string image = temp_ + u"\\" + n.base + n.ext;
        // A name handled twice (a rescan's and the read's) finds its image gone.
        if (!fits(image) || !exists(image)) return;
        std::u16string stamp;
        if (!ChooseJob(n.base, &stamp)) return;
        // The stamp goes into the folder, the image and the log alike, so their bases stay equal:
        // "scan_<stamp>.qsm" holds "scan_<stamp>.pdf" and "scan_<stamp>.qtp".
        const std::u16string named = n.base + (stamp.empty() ? u"" : u"_" + stamp);
        const std::u16string job = docs_ + u"\\" + named + u".qsm", lock = docs_ + u"\\" + named + u".lck";
        // Every target is measured before anything is made, so a path that is too long leaves the
        // image in TempImage and no half-made job in Documents.
        if (!fits(job + u"\\" + named + n.ext) || !fits(job + u"\\" + named + u".qtp") || !fits(lock)) return;
        if (SUCCEEDED(CreateSecuredFolder(user_folder_.c_str(), job.c_str(), d_->user_sid)))
            WriteTaskLog(u" New Job Folder Sucessfully Created at %s\r\n", job.c_str());
        else
            WriteTaskLog(u" New Job Folder Creation FAILED at %s\r\n", job.c_str());
        MakeLock(lock);
        Move(image, job + u"\\" + named + n.ext);
        const std::u16string job_log = temp_ + u"\\" + n.base + u".qtp";
        // The log is optional: an image without one is still a complete job.
        if (exists(job_log)) Move(job_log, job + u"\\" + named + u".qtp");
        RemoveDirectoryW(lock.c_str());
    }

    // Files a job folder that the device built itself. The whole ".qsm" folder is moved first,
    // then its files are renamed in place and each image is given a log. A lock without a matching
    // ".qsm" entry files nothing.
    void FileDeviceJob(const std::u16string& base) {
        const std::u16string source = temp_ + u"\\" + base + u".qsm";
        if (!fits(source) || !exists(source)) return;
        std::u16string stamp;
        if (!ChooseJob(base, &stamp)) return;
        const std::u16string suffix = stamp.empty() ? u"" : u"_" + stamp;
        const std::u16string job = docs_ + u"\\" + base + suffix + u".qsm";
        const std::u16string lock = docs_ + u"\\" + base + suffix + u".lck";
        if (!fits(lock)) return;
        // Made before the move, because the move puts the job in Documents at once while its files
        // still have the device's names.
        MakeLock(lock);
        Move(source, job);
        // Listed in full before any renaming, so the search cannot return a file again under its
        // new name.
        std::vector<std::u16string> entries;
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((job + u"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const std::u16string e(found.cFileName);
                if (e != u"." && e != u".." && !(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) entries.push_back(e);
            } while (FindNextFileW(search, &found));
            FindClose(search);
        }
        // The job's own log: devlink finds an image's log under the image's base, so every
        // image renamed below gets its own, the device's per-image log when it wrote one.
        const std::u16string job_log = job + u"\\" + base + u".qtp";
        std::vector<std::u16string> images;
        for (const auto& e : entries) {
            Name n;
            if (!split(e, &n)) continue;
            const bool image = iequal(n.ext, u".tif") || iequal(n.ext, u".pdf");
            const bool prefixed = image || iequal(n.ext, u".tmb") || iequal(n.ext, u".jpg");
            // A log of some other base is left for its image's turn, which moves it by way of
            // "own" below. The job's own log goes on and takes the suffix like any other file.
            if (iequal(n.ext, u".qtp") && !iequal(n.base, base)) continue;  // follows its image
            // In job "job1", "page.tif" becomes "job1_page.tif", or "job1_page_<stamp>.tif" when
            // the folder is stamped. The job's own log gets no prefix: "job1.qtp" becomes
            // "job1_<stamp>.qtp".
            const std::u16string to_base = (prefixed ? base + u"_" : u"") + n.base + suffix;
            const std::u16string to = job + u"\\" + to_base + n.ext;
            if (!fits(to)) continue;
            // Without a stamp, files that take no prefix keep their names, and there is nothing to
            // move.
            if (to_base + n.ext != e) Move(job + u"\\" + e, to);
            if (!image) continue;
            const std::u16string own = job + u"\\" + n.base + u".qtp", log = job + u"\\" + to_base + u".qtp";
            if (!fits(log)) continue;
            // A log that belongs to this image alone is moved. Otherwise the job's log is copied,
            // so that it remains for the next image. It may already have been renamed earlier in
            // this loop, in which case the copy is taken from its stamped name. The final 1 makes
            // the copy fail rather than replace a log that is already there.
            if (exists(own) && !iequal(n.base, base)) {
                Move(own, log);
            } else if (CopyFileW(exists(job_log) ? job_log.c_str() : (job + u"\\" + base + suffix + u".qtp").c_str(),
                                 log.c_str(), 1)) {
                WriteTaskLog(u" The File %s was successfully moved\r\n", log.c_str());
            }
        }
        RemoveDirectoryW(lock.c_str());
    }

public:
    ~Filer() {
        if (pause_ != nullptr) CloseHandle(pause_);
    }

private:
    // Borrowed: the device must outlive this object, since its stop event and SID are read through
    // this pointer during filing.
    WatchedDevice* d_;
    std::u16string temp_, docs_, user_folder_;
    Clock::duration lock_wait_;
    // Lock name, extension included, to the time at which waiting for its removal ends.
    std::map<std::u16string, Clock::time_point> locks_;
    HANDLE pause_ = nullptr;
};

// One second between attempts to open the folder: on "WaitEvent", which the quick-scan
// program shares and nothing sets (a set one ends the pauses at once), or, without it, on a
// private event; the device's stop ends it early. True when stopped.
bool pause_attempt(const WatchedDevice* d, HNAMEDEVENT wait_event) {
    // With a stop event and the named event both in use, the second is cut into 20 slices of 50
    // ms, so a stop is noticed within about one slice.
    constexpr DWORD kPauseMs = 1000, kSliceMs = 50;
    if (wait_event == nullptr) {
        HANDLE pause = d->stop != nullptr ? d->stop : CreateEventW(nullptr, 1, 0, nullptr);
        const DWORD w = WaitForSingleObject(pause, kPauseMs);
        // The device's own stop event must stay open; just the private one made above is closed.
        if (pause != d->stop) CloseHandle(pause);
        return pause == d->stop && w == WAIT_OBJECT_0;
    }
    // With no stop event to look at, the whole second is one wait. A failed wait is logged and
    // counts as a pause.
    if (d->stop == nullptr) {
        const DWORD w = BpWaitNamedEvent(wait_event, kPauseMs);
        if (w == WAIT_FAILED) WriteTaskLog(u"  >  WaitForSingleObject FAILED!! %d\r\n", int(GetLastError()));
        return false;
    }
    for (DWORD waited = 0; waited < kPauseMs; waited += kSliceMs) {
        // The zero timeout makes this a mere look at the event; the time passes in the wait on
        // stop below.
        if (BpWaitNamedEvent(wait_event, 0) == WAIT_OBJECT_0) return false;
        if (WaitForSingleObject(d->stop, kSliceMs) == WAIT_OBJECT_0) return true;
    }
    return false;
}

// Lets the unique_ptr below close the event on each way out of open_temp_image.
struct CloseNamedEvent {
    void operator()(BpNamedEvent* e) const { BpCloseNamedEvent(e); }
};

// Tries up to 51 times with a pause of up to a second after each failure, so a folder that appears
// within that time is still picked up. Giving up and being stopped both return
// INVALID_HANDLE_VALUE, and the thread then ends.
HANDLE open_temp_image(WatchedDevice* d) {
    std::unique_ptr<BpNamedEvent, CloseNamedEvent> wait_event(BpCreateNamedEvent(u"WaitEvent", 1, 0));
    if (wait_event == nullptr) WriteTaskLog(u" Cannot Create Event : %d\r\n", int(GetLastError()));
    for (int attempt = 0; attempt < 51; ++attempt) {
        // A directory opens only with the backup flag, and the overlapped flag lets the thread
        // wait for changes and for stop together. Sharing delete lets others rename or remove the
        // folder while it is watched.
        HANDLE h = CreateFileW(d->temp_image, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            WriteTaskLog(u"  >  Got the file handle!! \r\n");
            return h;
        }
        WriteTaskLog(u"  > Getting a file handle to the device's directory failed. Waiting for %d seconds  \r\n",
                     attempt);
        if (pause_attempt(d, wait_event.get())) return INVALID_HANDLE_VALUE;
    }
    WriteTaskLog(u"  > Aborting the attempts  \r\n");
    return INVALID_HANDLE_VALUE;
}

}  // namespace

// A record is a 12-byte header (offset of the next record, action, name length in bytes) followed
// by the name in UTF-16. Each field is tested against the bytes left before it is used.
bool WalkChangeRecords(const uint8_t* buffer, size_t bytes,
                       const std::function<void(DWORD action, std::u16string_view name)>& visit) {
    size_t at = 0;
    while (at < bytes) {
        if (at % 4 != 0 || bytes - at < 12) return false;
        const uint32_t next = load_le32(buffer + at), action = load_le32(buffer + at + 4);
        const uint32_t name_bytes = load_le32(buffer + at + 8);
        // The length is compared with what is left rather than added to the position, so a huge
        // value cannot wrap round. The header test above keeps the subtraction from going below
        // zero.
        if (name_bytes % 2 != 0 || name_bytes > bytes - at - 12) return false;
        // The next record must begin after this one's name: with a name of 8 bytes, the offset
        // must be at least 20.
        if (next != 0 && (next < 12 + name_bytes || next > bytes - at)) return false;
        // Names in the buffer have no terminator; the length field alone tells where they end.
        std::u16string name(name_bytes / 2, u'\0');
        for (size_t i = 0; i < name.size(); ++i)
            name[i] = char16_t(buffer[at + 12 + 2 * i] | buffer[at + 13 + 2 * i] << 8);
        visit(action, name);
        if (next == 0) return true;
        at += next;
    }
    return true;
}

// Returns the length without the terminator, or -1 on failure. Fields are not padded, so the third
// month is "3" and stamps do not sort as text.
int MakeTimeStamp(WCHAR* buf, size_t units) {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    if (buf == nullptr || units == 0 || localtime_r(&now, &t) == nullptr) return -1;
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%d-%d-%d_%d-%d-%d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                                t.tm_hour, t.tm_min, t.tm_sec);
    if (n < 0 || size_t(n) >= units) return -1;
    // Runs to n inclusive to take the terminator along.
    for (int i = 0; i <= n; ++i) buf[i] = char16_t(text[i]);
    return n;
}

void SetTaskLogPath(const WCHAR* path) {
    std::lock_guard<std::mutex> hold(log_path_lock);
    log_path = path != nullptr ? path : u"";
}

void WriteTaskLog(const WCHAR* format, ...) {
    std::u16string line;
    va_list args;
    va_start(args, format);
    // A null format is caught before format_line can read it. The result is kept so that va_end
    // runs on both outcomes.
    const bool ok = format != nullptr && format_line(format, args, &line);
    va_end(args);
    if (!ok) return;
    std::u16string path;
    {
        // Held just while the path is copied, so a slow write does not hold up SetTaskLogPath or
        // other threads' lines here.
        std::lock_guard<std::mutex> hold(log_path_lock);
        path = log_path.empty() ? default_log_path() : log_path;
    }
    std::vector<uint8_t> bytes(line.size() * 2);
    for (size_t i = 0; i < line.size(); ++i) {
        bytes[2 * i] = uint8_t(line[i]);
        bytes[2 * i + 1] = uint8_t(line[i] >> 8);
    }
    BpAppendFileLocked(path.c_str(), bytes.data(), bytes.size());
}

HRESULT CreateSecuredFolder(const WCHAR* template_folder, const WCHAR* path, const WCHAR* user_sid) {
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(user_sid, &sid)) return HRESULT_FROM_WIN32(GetLastError());
    WCHAR* canonical = nullptr;
    // The SID goes from text to binary and back, which rejects malformed text and gives the access
    // list the canonical form.
    const bool named = ConvertSidToStringSidW(sid, &canonical);
    LocalFree(sid);
    if (!named) return E_FAIL;
    // The first call, without a buffer, returns the size to allocate; the second fills it. Zero
    // from either means failure.
    std::vector<WCHAR> sddl(BpUserFolderSddl(canonical, nullptr, 0));
    const bool built = !sddl.empty() && BpUserFolderSddl(canonical, sddl.data(), DWORD(sddl.size())) > 0;
    LocalFree(canonical);
    if (!built) return E_FAIL;
    // The descriptor field carries the access list as text here, not a binary descriptor, and
    // SetFileSecurityW below is given the same text.
    SECURITY_ATTRIBUTES sa{sizeof sa, sddl.data(), 0};
    if (CreateDirectoryExW(template_folder, path, &sa)) return S_OK;
    // A folder that is already there keeps its contents and just has its list replaced.
    if (GetLastError() == ERROR_ALREADY_EXISTS && SetFileSecurityW(path, sddl.data())) return S_OK;
    return E_FAIL;
}

DWORD WatchTempFolder(void* argument) {
    auto* d = static_cast<WatchedDevice*>(argument);
    WriteTaskLog(u"  > Entering WatchTempFolder  \r\n");
    // Manual-reset, so it stays signaled after a wait until the loop resets it.
    HANDLE read_event = CreateEventW(nullptr, 1, 0, nullptr);
    if (read_event == nullptr) {
        OutputDebugStringA("  > CreateEvent failed\r\n");
        WriteTaskLog(u"  > CreateEvent failed  \r\n");
        return 0;
    }
    HANDLE folder = open_temp_image(d);
    if (folder == INVALID_HANDLE_VALUE) {
        CloseHandle(read_event);
        return 0;
    }
    std::vector<uint32_t> buffer(kChangeBytes / 4);  // records sit at 4-byte boundaries
    Filer filer(d);
    OVERLAPPED overlapped{};
    overlapped.hEvent = read_event;
    // A read stays pending across the timeouts that Expire asks for; a new one starts when the
    // last has completed. The first pass rescans to pick up what was in the folder before the
    // watch began.
    bool pending = false, rescan = true;
    for (;;) {
        if (!pending) {
            std::memset(buffer.data(), 0, kChangeBytes);
            if (!ReadDirectoryChangesW(folder, buffer.data(), kChangeBytes, 0,
                                       FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME, nullptr,
                                       &overlapped, nullptr)) {
                WriteTaskLog(u"  > Directory watch failed  \r\n");
                WriteTaskLog(u" The Last Error is %d\r\n", int(GetLastError()));
                break;
            }
            pending = true;
            // After the read is started, so that nothing arriving meanwhile is missed.
            if (rescan) filer.Rescan();
            rescan = false;
        }
        // The read comes first, so when both are signaled the finished read is handled before the
        // stop. With a null stop the count is 1 and the second slot is ignored.
        const HANDLE waits[2] = {read_event, d->stop};
        // Expire runs before each wait: it drops overdue locks and gives the time to the next
        // deadline, so a lock can run out even when nothing changes in the folder.
        const DWORD r = WaitForMultipleObjects(d->stop != nullptr ? 2 : 1, waits, 0, filer.Expire());
        if (r == WAIT_TIMEOUT) continue;
        if (r != WAIT_OBJECT_0) break;
        // Cleared before the result is looked at, so each continue below leads to a fresh read.
        pending = false;
        ResetEvent(read_event);
        WriteTaskLog(u"  > FILE CHANGE EVENT OCCURRED!!! \r\n");
        DWORD bytes = 0;
        if (!GetOverlappedResult(folder, &overlapped, &bytes, 0)) {
            if (GetLastError() == ERROR_ACCESS_DENIED) break;  // TempImage itself is gone
            continue;
        }
        // A read that completes with no bytes means that more changed than the buffer could hold
        // and the records were dropped. The folder itself is listed after the next read has
        // started.
        if (bytes == 0) {
            WriteTaskLog(u"  > Changes were lost; TempImage is read again  \r\n");
            rescan = true;
            continue;
        }
        // The walk's verdict is not needed: records before a malformed one have been visited and
        // are filed. Names are copied because the view passed to the visitor ends with the call.
        std::vector<std::pair<DWORD, std::u16string>> changes;
        WalkChangeRecords(reinterpret_cast<const uint8_t*>(buffer.data()), bytes,
                          [&](DWORD action, std::u16string_view name) { changes.emplace_back(action, name); });
        for (const auto& c : changes) {
            WriteTaskLog(u"  >  EVENT DATA:  %s\r\n", c.second.c_str());
            // Removals and old names would make phantom jobs: only what arrived is filed.
            if (c.first == FILE_ACTION_ADDED || c.first == FILE_ACTION_RENAMED_NEW_NAME)
                filer.Arrival(c.second);
            else if (c.first == FILE_ACTION_REMOVED || c.first == FILE_ACTION_RENAMED_OLD_NAME)
                filer.Removal(c.second);
        }
    }
    // A pending read still writes into buffer and overlapped, which are locals of this function,
    // so it is cancelled and waited for before they go. CancelIo reaches the calling thread's own
    // requests, so this has to happen on the thread that started the read.
    if (pending) {
        CancelIo(folder);
        const DWORD w = WaitForSingleObject(read_event, 2000);
        const char* line = w == WAIT_TIMEOUT    ? "    > Wait timed out\r\n"
                           : w == WAIT_OBJECT_0 ? "    > Wait event was signaled\r\n"
                                                : "    > Wait abandoned\r\n";
        OutputDebugStringA(line);
        WriteTaskLog(w == WAIT_TIMEOUT    ? u"    > Wait timed out\r\n"
                     : w == WAIT_OBJECT_0 ? u"    > Wait event was signaled\r\n"
                                          : u"    > Wait abandoned\r\n");
    }
    CloseHandle(folder);
    CloseHandle(read_event);
    return 0;
}

}  // namespace scanwatch
