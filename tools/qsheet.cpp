// qsheet: a user at the quick-scan program's sheet and dialogs. Each argument after the
// program's process id is one action of the drive file (bpui.h): "click 1046",
// "type 1044 1234", "check 1020 0", "select 3", "close", "button ok", "answer 1"; "print"
// asks for the top window's state and prints it once written.
//   qsheet PID ACTION...
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "bpui.h"

namespace {

bool append_line(const std::string& path, const std::string& line) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = flock(fd, LOCK_EX) == 0;
    const std::string text = line + "\n";
    ok = ok && write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: qsheet PID ACTION...\n");
        return 2;
    }
    const DWORD pid = DWORD(std::strtoul(argv[1], nullptr, 10));
    char drive[4096], state[4096];
    if (!BpUiFilePath(pid, ".drive", drive, sizeof drive) || !BpUiFilePath(pid, ".state", state, sizeof state)) {
        std::fprintf(stderr, "qsheet: no machine root\n");
        return 2;
    }
    for (int i = 2; i < argc; ++i) {
        const std::string action = argv[i];
        if (action != "print") {
            if (!append_line(drive, action)) return std::fprintf(stderr, "qsheet: cannot write %s\n", drive), 1;
            continue;
        }
        unlink(state);
        if (!append_line(drive, "dump")) return 1;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        struct stat st {};
        while (stat(state, &st) != 0) {
            if (std::chrono::steady_clock::now() > until) return std::fprintf(stderr, "qsheet: no answer\n"), 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::cout << std::ifstream(state).rdbuf();
    }
    return 0;
}
