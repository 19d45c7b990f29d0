// Processes: CreateProcessW over posix_spawn, without a shell, the command line split by
// Windows' rules; a process handle is set when the program ends.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "briskplat.h"
#include "fileinfo.h"
#include "handles.h"
#include "wide.h"

extern char** environ;

namespace {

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
        bool quoted = false;
        while (i < n && (quoted || (line[i] != u' ' && line[i] != u'\t'))) {
            size_t slashes = 0;
            while (i < n && line[i] == u'\\') ++slashes, ++i;
            if (i < n && line[i] == u'"') {
                arg.append(slashes / 2, u'\\');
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
                if (i < n && (quoted || (line[i] != u' ' && line[i] != u'\t'))) arg += line[i++];
            }
        }
        args.push_back(arg);
    }
    return args;
}

}  // namespace

extern "C" {

BOOL CreateProcessW(const WCHAR* application, const WCHAR* command_line, const WCHAR* folder,
                    PROCESS_INFORMATION* info) {
    if (info == nullptr || (application == nullptr && command_line == nullptr)) return briskplat::fail(ERROR_INVALID_PARAMETER), 0;
    *info = PROCESS_INFORMATION{};
    std::vector<std::u16string> args = split_command_line(command_line != nullptr ? command_line : u"");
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
    for (auto& a : narrow) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::unique_ptr<Process> p(new (std::nothrow) Process);
    if (p == nullptr) return briskplat::fail(ERROR_NOT_ENOUGH_MEMORY), 0;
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
        while (waitpid(raw->pid, &status, 0) < 0 && errno == EINTR) {
        }
        {
            std::lock_guard<std::mutex> hold(briskplat::object_lock());
            raw->exit_code = WIFEXITED(status) ? DWORD(WEXITSTATUS(status)) : DWORD(128 + WTERMSIG(status));
        }
        briskplat::signal(raw);
        briskplat::release(raw);
    }).detach();
    info->hProcess = handle;
    info->dwProcessId = DWORD(pid);
    return 1;
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* code) {
    briskplat::Object* o = briskplat::acquire(process);
    if (o == nullptr) return 0;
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
