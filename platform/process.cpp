// Processes: CreateProcessW over posix_spawn, without a shell, the command line split by
// Windows' rules; a process handle is set when the program ends. The machine's running
// programs (those under its drive root, from /proc), handles on them, and their
// top-level windows as the machine's window table lists them.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "briskplat.h"
#include "bptokens.h"
#include "bpui.h"
#include "fileinfo.h"
#include "handles.h"
#include "winpost.h"
#include "wide.h"

// Presents Linux processes as waitable handles and the machine's windows as files. A program
// started here gets a Process whose reaper thread collects its exit status, while one opened by
// its id gets an Opened whose watcher polls a pidfd. Listing and lookup go through /proc and
// accept programs under the machine's root. The window table is a folder with one file for each
// process, named by its id, so another program's window handle is that id turned into a pointer.
// WM_CLOSE travels as SIGTERM, which a program takes with BpWaitEndRequest after blocking it with
// BpHoldEndRequests.
extern char** environ;

namespace {

// A child of this process. Its pid is set before the handle is registered, and exit_code stays
// STILL_ACTIVE until the reaper has the status.
struct Process : briskplat::Object {
    pid_t pid = 0;
    DWORD exit_code = STILL_ACTIVE;  // under object_lock
};

// CommandLineToArgvW's rules.
std::vector<std::u16string> split_command_line(const std::u16string& line) {
    std::vector<std::u16string> args;
    size_t i = 0;
    const size_t n = line.size();
    while (true) {
        while (i < n && (line[i] == u' ' || line[i] == u'\t')) ++i;
        if (i >= n) break;
        std::u16string arg;
        // Quotes group but are not kept, so a pair of quotes with nothing between still yields an
        // empty argument. An unclosed quote runs to the end of the line.
        bool quoted = false;
        while (i < n && (quoted || (line[i] != u' ' && line[i] != u'\t'))) {
            // Backslashes are counted first, since their meaning depends on what follows: before a
            // quote each pair gives one, elsewhere they stand as written.
            size_t slashes = 0;
            while (i < n && line[i] == u'\\') ++slashes, ++i;
            if (i < n && line[i] == u'"') {
                arg.append(slashes / 2, u'\\');
                // An odd one out makes the quote literal: three backslashes and a quote give one
                // backslash and a quote character, while two and a quote give one backslash and
                // open or close the quoting.
                if (slashes % 2 == 1) {
                    arg += u'"';
                } else if (quoted && i + 1 < n && line[i + 1] == u'"') {
                    arg += u'"';  // "" inside quotes is a literal quote
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.append(slashes, u'\\');
                // Tested again because the run of backslashes may have ended at a blank, which
                // outside quotes ends the argument and must not be taken into it.
                if (i < n && (quoted || (line[i] != u' ' && line[i] != u'\t'))) arg += line[i++];
            }
        }
        args.push_back(arg);
    }
    return args;
}

}  // namespace

extern "C" {

// Starts a program by its full path; there is no search through folders. The handle comes back as
// soon as the child is spawned, and its end is reported by the reaper thread.
BOOL CreateProcessW(const WCHAR* application, const WCHAR* command_line, const WCHAR* folder,
                    PROCESS_INFORMATION* info) {
    if (info == nullptr || (application == nullptr && command_line == nullptr)) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    *info = PROCESS_INFORMATION{};
    std::vector<std::u16string> args = split_command_line(command_line != nullptr ? command_line : u"");
    // The application names the file to run when given, but the program's own arguments, the first
    // included, still come from the command line.
    const std::u16string program = application != nullptr ? std::u16string(application) : args.empty() ? u"" : args[0];
    if (args.empty()) args.push_back(program);
    std::string path, dir;
    if (program.empty() || program[0] != u'\\' || !briskplat::posix_path(program.c_str(), &path) ||
        access(path.c_str(), X_OK) != 0)
        return briskplat::fail(ERROR_FILE_NOT_FOUND), 0;
    if (folder != nullptr && !briskplat::posix_path(folder, &dir)) return briskplat::fail(ERROR_DIRECTORY), 0;
    std::vector<std::string> narrow;
    for (const auto& a : args) narrow.push_back(briskplat::utf8(a.c_str()));
    std::vector<char*> argv;
    // The pointers lead into the strings of narrow, so they are taken once it is complete: growing
    // it could move the texts.
    for (auto& a : narrow) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Applied in the child alone; the caller's working folder stays as it is.
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::unique_ptr<Process> p(new (std::nothrow) Process);
    if (p == nullptr) return briskplat::fail(ERROR_NOT_ENOUGH_MEMORY), 0;
    // An ended program stays ended, so one wait must not use up the signal for the next.
    p->manual_reset = true;
    pid_t pid = 0;
    const int e = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (e != 0) return briskplat::fail(e == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED), 0;
    p->pid = pid;
    Process* raw = p.release();
    const HANDLE handle = briskplat::register_object(raw);
    // The reaper holds its own reference until the program has ended and is signalled.
    briskplat::acquire(handle);
    std::thread([raw] {
        int status = 0;
        // Besides giving the status, this wait lets the kernel drop the ended child, which would
        // otherwise remain as a zombie. It is repeated when a signal interrupts it.
        while (waitpid(raw->pid, &status, 0) < 0 && errno == EINTR) {
        }
        {
            std::lock_guard<std::mutex> hold(briskplat::object_lock());
            // An exit with 3 gives 3; a death by signal 9 gives 128 + 9 = 137.
            raw->exit_code = WIFEXITED(status) ? DWORD(WEXITSTATUS(status)) : DWORD(128 + WTERMSIG(status));
        }
        // Signalled after the code is stored, so whoever wakes from a wait reads the final code
        // and not STILL_ACTIVE.
        briskplat::signal(raw);
        briskplat::release(raw);
    }).detach();
    info->hProcess = handle;
    info->dwProcessId = DWORD(pid);
    return 1;
}

WCHAR** CommandLineToArgvW(const WCHAR* command_line, int* count) {
    if (command_line == nullptr || count == nullptr) return briskplat::fail(ERROR_INVALID_PARAMETER), nullptr;
    const std::vector<std::u16string> args = split_command_line(command_line);
    // One block: the pointers, a null one, then the texts they point to.
    size_t units = 0;
    for (const auto& a : args) units += a.size() + 1;
    // The pointers come first to be aligned. For the two arguments a and bc the table has 3
    // entries and the texts take 2 + 3 = 5 units.
    const size_t table = (args.size() + 1) * sizeof(WCHAR*);
    auto* block = static_cast<unsigned char*>(GlobalAlloc(0, table + units * sizeof(WCHAR)));
    if (block == nullptr) return briskplat::fail(ERROR_NOT_ENOUGH_MEMORY), nullptr;
    auto** argv = reinterpret_cast<WCHAR**>(block);
    auto* text = reinterpret_cast<WCHAR*>(block + table);
    for (size_t i = 0; i < args.size(); ++i) {
        argv[i] = text;
        std::copy(args[i].begin(), args[i].end(), text);
        text += args[i].size();
        *text++ = 0;
    }
    // A blank command line gives a count of 0 and a table with just this null.
    argv[args.size()] = nullptr;
    *count = int(args.size());
    return argv;
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* code) {
    briskplat::Object* o = briskplat::acquire(process);
    if (o == nullptr) return 0;
    // Only handles made by CreateProcessW carry an exit code; one from OpenProcess fails the cast
    // and is refused as invalid.
    auto* p = dynamic_cast<Process*>(o);
    if (p != nullptr && code != nullptr) {
        std::lock_guard<std::mutex> hold(briskplat::object_lock());
        *code = p->exit_code;
    }
    briskplat::release(o);
    if (p == nullptr || code == nullptr) return briskplat::fail(ERROR_INVALID_HANDLE), 0;
    return 1;
}

}  // extern "C"

// ---- The machine's running programs and their windows --------------------------------

namespace {

// The programs as they were when the snapshot was taken. The position next belongs to the
// snapshot, so whoever uses the same handle moves the same cursor.
struct Snapshot : briskplat::Object {
    struct Entry {
        DWORD pid;
        std::u16string file;
        DWORD parent;
        bool operator<(const Entry& o) const { return pid < o.pid; }
    };
    std::vector<Entry> entries;
    size_t next = 0;
};

// A handle on a running program of the machine. A watcher thread sets it when the program
// ends; closing the handle wakes the watcher through the event descriptor and joins it, so
// that neither the thread nor the descriptors outlive the handle.
struct Opened : briskplat::Object {
    int pidfd = -1;
    int stop = -1;  // eventfd, written when the handle is closed
    pid_t pid = 0;
    std::thread watcher;
    ~Opened() override {
        // The thread must be joined before its object is destroyed, or the program would be
        // terminated, and before the descriptors it polls are closed below.
        Opened::closed();
        if (pidfd >= 0) close(pidfd);
        if (stop >= 0) close(stop);
    }
    void closed() override {
        // True when no watcher was started or it is joined already, so the call on closing and the
        // one from the destructor can both happen.
        if (!watcher.joinable()) return;
        const uint64_t one = 1;
        while (write(stop, &one, sizeof one) < 0 && errno == EINTR) {
        }
        watcher.join();
    }
};

// The machine's drive root with a trailing '/', or empty.
std::string machine_root() {
    auto root = briskplat::machine_setting("root");
    if (!root || root->empty() || (*root)[0] != '/') return std::string();
    while (root->size() > 1 && root->back() == '/') root->pop_back();
    // The closing slash keeps a prefix match to whole folder names: /srv/m/ does not match
    // /srv/machine/app.
    return *root + "/";
}

// The program file of a process when it lies under the machine's root: the script's file
// for a script (its interpreter's first argument), else the executable.
std::string machine_program(pid_t pid, const std::string& root) {
    char link[4096];
    const std::string proc = "/proc/" + std::to_string(pid);
    std::vector<std::string> candidates;
    const ssize_t n = readlink((proc + "/exe").c_str(), link, sizeof link - 1);
    // readlink adds no closing null, so the length it returns bounds the text.
    if (n > 0) candidates.emplace_back(link, size_t(n));
    std::ifstream cmd(proc + "/cmdline", std::ios::binary);
    std::string arg;
    // The arguments in cmdline are separated by null characters. The first two suffice: the
    // program's name and, for a script, the script's path.
    for (int i = 0; i < 2 && std::getline(cmd, arg, '\0'); ++i) candidates.push_back(arg);
    // Tried in order, the executable first. An interpreter outside the root does not match, and
    // the script in the second argument is then found. An empty root matches nothing.
    for (const std::string& c : candidates)
        if (!root.empty() && c.compare(0, root.size(), root) == 0) return c;
    return std::string();
}

// The parent's process id from /proc/<pid>/stat ("pid (comm) state ppid ..."; the name
// may hold blanks and parentheses, so the fields are read after its last ')'); 0 if gone.
DWORD parent_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // In 7 (a) b) S 1 the first closing bracket belongs to the name; reading after the last one
    // gives state S and parent 1.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2 || ppid < 0) return 0;
    return DWORD(ppid);
}

std::string windows_folder() {
    const std::string root = machine_root();
    return root.empty() ? std::string() : root + ".briskplat/windows";
}

}  // namespace

extern "C" {

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
    if ((flags & TH32CS_SNAPPROCESS) == 0) return briskplat::fail(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
    auto s = std::make_unique<Snapshot>();
    // A snapshot has no moment at which it could be signalled, so it is not an object to wait for.
    s->waitable = false;
    const std::string root = machine_root();
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            char* end = nullptr;
            const long pid = std::strtol(e->d_name, &end, 10);
            // Takes names that are numbers throughout, which are the process folders; entries such
            // as self stop the conversion early.
            if (*end != 0 || pid <= 0) continue;
            const std::string program = machine_program(pid_t(pid), root);
            // Also passes over a process that ended since its folder was listed, as its links can
            // no longer be read.
            if (program.empty()) continue;
            s->entries.push_back(Snapshot::Entry{DWORD(pid), briskplat::wide(program.substr(program.rfind('/') + 1)),
                                                 parent_of(pid_t(pid))});
        }
        closedir(d);
    }
    // Folder order is not defined, so the list is sorted to run by ascending process id.
    std::sort(s->entries.begin(), s->entries.end());
    return briskplat::register_object(s.release());
}

static BOOL snapshot_entry(HANDLE snapshot, PROCESSENTRY32W* entry, bool first) {
    briskplat::Object* o = briskplat::acquire(snapshot);
    if (o == nullptr) return 0;
    auto* s = dynamic_cast<Snapshot*>(o);
    BOOL ok = 0;
    // The caller must set dwSize beforehand; a different size means a structure of another layout,
    // which must not be written to.
    if (s == nullptr || entry == nullptr || entry->dwSize != sizeof(PROCESSENTRY32W)) {
        SetLastError(ERROR_INVALID_PARAMETER);
    } else {
        if (first) s->next = 0;
        // The position stays at the end, so further calls keep failing until Process32FirstW
        // starts over.
        if (s->next >= s->entries.size()) {
            SetLastError(ERROR_NO_MORE_FILES);
        } else {
            const Snapshot::Entry& e = s->entries[s->next];
            *entry = PROCESSENTRY32W{};
            entry->dwSize = sizeof(PROCESSENTRY32W);
            entry->th32ProcessID = e.pid;
            entry->th32ParentProcessID = e.parent;
            BpWcsCopy(entry->szExeFile, MAX_PATH, e.file.c_str());
            ++s->next;
            ok = 1;
        }
    }
    briskplat::release(o);
    return ok;
}

BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry) { return snapshot_entry(snapshot, entry, true); }

DWORD BpGetProcessImagePath(DWORD process_id, WCHAR* path, DWORD cap) {
    if (path == nullptr || cap == 0) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    const std::string program = machine_program(pid_t(process_id), machine_root());
    if (program.empty()) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    const std::u16string b = briskplat::backslashed(program);
    // The closing null must fit too: a path of 10 characters needs a cap of 11, and 10 is
    // returned.
    if (b.size() + 1 > cap) return briskplat::fail(ERROR_INSUFFICIENT_BUFFER), 0;
    BpWcsCopy(path, cap, b.c_str());
    return DWORD(b.size());
}
BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry) { return snapshot_entry(snapshot, entry, false); }

HANDLE OpenProcess(DWORD, BOOL, DWORD process_id) {
    // The caller may open itself wherever its program lies; others must be programs of the
    // machine.
    if (process_id == 0 ||
        (pid_t(process_id) != getpid() && machine_program(pid_t(process_id), machine_root()).empty()))
        return briskplat::fail(ERROR_INVALID_PARAMETER), nullptr;
    auto p = std::make_unique<Opened>();
    p->pid = pid_t(process_id);
    // The calling process cannot end under its own handle: nothing to watch.
    if (p->pid == getpid()) return briskplat::register_object(p.release());
    // The descriptor stands for this very process, so the handle does not pass to a later one that
    // gets the same number. It becomes readable when the process ends.
    p->pidfd = int(syscall(SYS_pidfd_open, p->pid, 0));
    if (p->pidfd < 0) return briskplat::fail(ERROR_INVALID_PARAMETER), nullptr;
    // Made before the thread, which polls it from the start. When this fails, p's destructor
    // closes the pidfd.
    p->stop = eventfd(0, EFD_CLOEXEC);
    if (p->stop < 0) return briskplat::fail(ERROR_NOT_ENOUGH_MEMORY), nullptr;
    // The watcher needs no reference: the handle's close joins it before the object goes.
    Opened* raw = p.get();
    raw->watcher = std::thread([raw] {
        pollfd fds[2] = {{raw->pidfd, POLLIN, 0}, {raw->stop, POLLIN, 0}};
        while (poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        // Waking through stop alone means that the handle is being closed while the program runs
        // on, so nothing is signalled.
        if (fds[0].revents != 0) briskplat::signal(raw);
    });
    const HANDLE handle = briskplat::register_object(p.release());
    return handle;
}

DWORD GetModuleFileNameExW(HANDLE process, HMODULE module, WCHAR* name, DWORD size) {
    if (module != nullptr || name == nullptr || size == 0) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    pid_t pid = 0;
    if (process == BP_CURRENT_PROCESS) {
        pid = getpid();
    } else if (briskplat::Object* o = briskplat::acquire(process)) {
        // Handles from OpenProcess and from CreateProcessW both serve. The id is copied while the
        // reference is held, and 0 is left for an object of another kind.
        if (auto* p = dynamic_cast<Opened*>(o)) pid = p->pid;
        else if (auto* q = dynamic_cast<Process*>(o)) pid = q->pid;
        briskplat::release(o);
    }
    if (pid == 0) return briskplat::fail(ERROR_INVALID_HANDLE), 0;
    if (pid == getpid()) return GetModuleFileNameW(nullptr, name, size);
    WCHAR path[4096];
    if (BpGetProcessImagePath(DWORD(pid), path, 4096) == 0) return briskplat::fail(ERROR_INVALID_HANDLE), 0;
    BpWcsCopy(name, size, path);
    return DWORD(BpWcsLen(name));
}

DWORD WaitForInputIdle(HANDLE process, DWORD) {
    // The layer's programs have no input queue to wait for: idle at once.
    briskplat::Object* o = process == BP_CURRENT_PROCESS ? nullptr : briskplat::acquire(process);
    if (process != BP_CURRENT_PROCESS && o == nullptr) return WAIT_FAILED;
    if (o != nullptr) briskplat::release(o);
    return 0;
}

// The wanted exit code is ignored: SIGKILL ends the program, so GetExitCodeProcess reports 137 for
// a child killed this way.
BOOL TerminateProcess(HANDLE process, UINT) {
    briskplat::Object* o = briskplat::acquire(process);
    if (o == nullptr) return 0;
    BOOL ok = 0;
    // Sending through the pidfd reaches the opened process or fails, even if its number has been
    // given to another since.
    if (auto* p = dynamic_cast<Opened*>(o))
        ok = p->pidfd >= 0 ? syscall(SYS_pidfd_send_signal, p->pidfd, SIGKILL, nullptr, 0) == 0
                           : kill(p->pid, SIGKILL) == 0;  // the calling process's own handle
    else if (auto* q = dynamic_cast<Process*>(o)) ok = kill(q->pid, SIGKILL) == 0;
    if (!ok) SetLastError(ERROR_ACCESS_DENIED);
    briskplat::release(o);
    return ok;
}

BOOL EnumWindows(BOOL (*callback)(HWND, LPARAM), LPARAM parameter) {
    if (callback == nullptr) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    // The ids are gathered and the folder is closed before the first callback, which may therefore
    // make or destroy windows without disturbing the listing.
    std::vector<long> pids;
    if (DIR* d = opendir(windows_folder().c_str())) {
        while (dirent* e = readdir(d)) {
            char* end = nullptr;
            const long pid = std::strtol(e->d_name, &end, 10);
            // Leaves out the table's other files, such as .lock and names ending in .new, which
            // are not numbers throughout.
            if (*end == 0 && pid > 0) pids.push_back(pid);
        }
        closedir(d);
    }
    std::sort(pids.begin(), pids.end());
    for (long pid : pids)
        if (!callback(reinterpret_cast<HWND>(intptr_t(pid)), parameter)) break;
    return 1;
}

DWORD GetWindowThreadProcessId(HWND window, DWORD* process_id) {
    // A window of this process answers with the thread that made it; the other program's
    // foreground window has a thread of no process of the machine.
    if (const DWORD thread = BpLocalWindowThread(window)) {
        if (process_id != nullptr) *process_id = window == BP_OTHER_FOREGROUND_WINDOW ? 0 : DWORD(getpid());
        return thread;
    }
    // Another program's window is its process id, which answers for the thread as well. The window
    // table is not asked, so the answer does not show that the window exists.
    const auto pid = DWORD(reinterpret_cast<intptr_t>(window));
    if (process_id != nullptr) *process_id = pid;
    return pid;
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    const auto pid = pid_t(reinterpret_cast<intptr_t>(window));
    struct stat st;
    // A window exists as long as its file does. Ids of 0 and below are refused first, because kill
    // would take them for whole groups of processes.
    if (pid <= 0 || stat((windows_folder() + "/" + std::to_string(pid)).c_str(), &st) != 0)
        return briskplat::fail(ERROR_INVALID_HANDLE), 0;
    // Any other message goes to the program's queue file, which its message loop reads.
    if (message != WM_CLOSE) return BpPostWindowMessage(window, message, wparam, lparam);
    return kill(pid, SIGTERM) == 0;
}

}  // extern "C"

namespace {

std::string window_file(pid_t pid) { return windows_folder() + "/" + std::to_string(pid); }

// The class and title of a live program's window file.
bool window_of(pid_t pid, std::string* cls, std::string* title) {
    // Signal 0 sends nothing and just tests for the process. A refusal for lack of rights still
    // means that it lives, so ESRCH alone counts as gone, and the file of a crashed program is
    // passed over.
    if (kill(pid, 0) != 0 && errno == ESRCH) return false;
    std::ifstream in(window_file(pid));
    return in && std::getline(in, *cls) && std::getline(in, *title);
}

// A null class or title matches any, while an empty one matches only an empty line. With several
// matches, the first in folder order is returned.
HWND find_window(const WCHAR* cls, const WCHAR* title) {
    const std::string c = cls != nullptr ? briskplat::utf8(cls) : std::string();
    const std::string t = title != nullptr ? briskplat::utf8(title) : std::string();
    HWND found = nullptr;
    if (DIR* d = opendir(windows_folder().c_str())) {
        while (dirent* e = readdir(d)) {
            char* end = nullptr;
            const long pid = std::strtol(e->d_name, &end, 10);
            std::string wc, wt;
            if (*end != 0 || pid <= 0 || !window_of(pid_t(pid), &wc, &wt)) continue;
            if ((cls == nullptr || wc == c) && (title == nullptr || wt == t)) {
                found = reinterpret_cast<HWND>(intptr_t(pid));
                break;
            }
        }
        closedir(d);
    }
    return found;
}

}  // namespace

extern "C" {

HWND FindWindowW(const WCHAR* window_class, const WCHAR* title) {
    HWND w = find_window(window_class, title);
    if (w == nullptr) briskplat::fail(ERROR_FILE_NOT_FOUND);
    return w;
}

HWND BpCreateHiddenWindow(const WCHAR* window_class, const WCHAR* title) {
    if (window_class == nullptr || title == nullptr) return briskplat::fail(ERROR_INVALID_PARAMETER), nullptr;
    const std::string folder = windows_folder();
    if (folder.empty()) return briskplat::fail(ERROR_PATH_NOT_FOUND), nullptr;
    std::string made;
    for (char c : folder) {
        made += c;
        // Failures are not looked at here, as most parents exist already; if the folder is still
        // missing, opening the lock file below fails.
        if (c == '/') mkdir(made.c_str(), 0700);
    }
    mkdir(folder.c_str(), 0700);
    const int lock = open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return briskplat::fail(briskplat::error_of_errno(errno, ERROR_ACCESS_DENIED)), nullptr;
    // Held from the search to the rename, so that two programs starting together cannot both find
    // the title free and both make the window.
    while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    HWND w = nullptr;
    if (find_window(window_class, title) != nullptr) {
        briskplat::fail(ERROR_ALREADY_EXISTS);
    } else {
        const pid_t me = getpid();
        // Written under another name and moved in place, so a reader never meets a half-written
        // file. Scans skip this name because it is not a number.
        const std::string temp = window_file(me) + ".new";
        {
            std::ofstream out(temp);
            out << briskplat::utf8(window_class) << "\n" << briskplat::utf8(title) << "\n";
        }
        // The stream is closed by now, so its text has been handed over. The file is named by
        // process id, so a process has one entry and a second window replaces the first.
        if (std::rename(temp.c_str(), window_file(me).c_str()) == 0)
            w = reinterpret_cast<HWND>(intptr_t(me));
        else
            briskplat::fail(ERROR_ACCESS_DENIED);
    }
    close(lock);
    return w;
}

// A program can remove just its own window. If it has none, the missing file is reported as an
// invalid handle.
BOOL DestroyWindow(HWND window) {
    const auto pid = pid_t(reinterpret_cast<intptr_t>(window));
    if (pid != getpid()) return briskplat::fail(ERROR_ACCESS_DENIED), 0;
    if (unlink(window_file(pid).c_str()) != 0) return briskplat::fail(ERROR_INVALID_HANDLE), 0;
    return 1;
}

void BpHoldEndRequests(void) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Blocks the signals for the calling thread, and threads started later inherit that. It must
    // therefore run before others start, since an end request delivered to an unblocked thread
    // would end the program by default. Blocked requests stay pending until BpWaitEndRequest takes
    // them.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

DWORD BpWaitEndRequest(DWORD milliseconds) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        timespec wait{};
        if (milliseconds != INFINITE) {
            // Worked out anew in each round, so that interruptions do not lengthen the wait. With
            // 1500 milliseconds left, this gives 1 second and 500000000 nanoseconds.
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return WAIT_TIMEOUT;
            wait.tv_sec = time_t(left.count() / 1000000000);
            wait.tv_nsec = long(left.count() % 1000000000);
        }
        const int s = milliseconds == INFINITE ? sigwaitinfo(&set, nullptr) : sigtimedwait(&set, nullptr, &wait);
        if (s == SIGTERM || s == SIGINT) return WAIT_OBJECT_0;
        // EAGAIN is how sigtimedwait reports that the time ran out; an interruption by another
        // signal goes round again.
        if (s < 0 && errno == EAGAIN) return WAIT_TIMEOUT;
    }
}

}  // extern "C"
