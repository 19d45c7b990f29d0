// The shell's open of a file with its associated program, or of a web address in the
// desktop's browser (include/bpcontrols.h).
// No exception leaves a call of the layer: memory running out is that call's failure.
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "bpcontrols.h"
#include "wide.h"

extern char** environ;

namespace {

std::mutex journal_lock;

// An http or https address of printable characters only: the opener takes it as one
// argument, and nothing in it may pass for a blank or a control.
bool is_web_address(const std::string& s) {
    if (s.rfind("http://", 0) != 0 && s.rfind("https://", 0) != 0) return false;
    for (unsigned char c : s)
        if (c <= 0x20 || c >= 0x7F) return false;
    return true;
}

// The desktop's opener on one argument, never through a shell.
bool run_opener(const std::string& what) {
    const char* argv[] = {"xdg-open", what.c_str(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/usr/bin/xdg-open", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool listed_opener(const std::string& path) {
    const char* list = std::getenv("BRISKPLAT_SHELL_OPENERS");
    const size_t dot = path.find_last_of("./");
    if (list == nullptr || dot == std::string::npos || path[dot] != '.') return false;
    std::string ext = path.substr(dot);
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    std::istringstream in(list);
    for (std::string e; in >> e;) {
        for (char& c : e) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (e == ext) return true;
    }
    return false;
}

}  // namespace

extern "C" {

BOOL BpShellOpen(HWND, const WCHAR* verb, const WCHAR* path) {
    try {
        if (verb == nullptr || path == nullptr) return SetLastError(ERROR_INVALID_PARAMETER), 0;
        const std::u16string v = verb;
        if (v != u"open" && v != u"openas") return SetLastError(ERROR_NO_ASSOCIATION), 0;
        if (const std::string url = briskplat::utf8(path); is_web_address(url)) {
            if (v != u"open") return SetLastError(ERROR_NO_ASSOCIATION), 0;
            if (const char* journal = std::getenv("BRISKPLAT_SHELL_JOURNAL")) {
                std::lock_guard<std::mutex> hold(journal_lock);
                std::ofstream(journal, std::ios::app) << "open " << url << "\n";
                return 1;
            }
            return run_opener(url) ? 1 : (SetLastError(ERROR_NO_ASSOCIATION), 0);
        }
        if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return SetLastError(ERROR_FILE_NOT_FOUND), 0;
        std::string posix(BpWcsLen(path) * 3 + 1, '\0');
        if (!BpPosixPath(path, posix.data(), posix.size())) return SetLastError(ERROR_FILE_NOT_FOUND), 0;
        posix.resize(std::char_traits<char>::length(posix.c_str()));
        if (const char* journal = std::getenv("BRISKPLAT_SHELL_JOURNAL")) {
            std::lock_guard<std::mutex> hold(journal_lock);
            std::ofstream(journal, std::ios::app) << briskplat::utf8(verb) << " " << posix << "\n";
            if (v == u"open" && !listed_opener(posix)) return SetLastError(ERROR_NO_ASSOCIATION), 0;
            return 1;
        }
        // The path is one argument of the opener, never a command line.
        return run_opener(posix) ? 1 : (SetLastError(ERROR_NO_ASSOCIATION), 0);
    } catch (...) {
        return 0;
    }
}

}  // extern "C"
