// Child processes over posix_spawn, and writes into pipes without SIGPIPE.
#include "core/platform/process.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <initializer_list>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace imgforge {
namespace {

// The intermediate shell: it runs the command text (its $1, never spliced into this
// script) in the background and exits. A background job's standard input is /dev/null
// until redirected, so the pipe comes in as descriptor 3 and is moved onto 0 there.
constexpr const char* launcher = "/bin/sh -c \"$1\" <&3 3<&- &";

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    bool actions_made = false, attributes_made = false;
    ~SpawnSetup() {
        if (actions_made) posix_spawn_file_actions_destroy(&actions);
        if (attributes_made) posix_spawnattr_destroy(&attributes);
    }
};

sigset_t only_sigpipe() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGPIPE);
    return s;
}

}  // namespace

bool make_pipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) == 0) return true;
    fds[0] = fds[1] = -1;
    return false;
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool start_detached(const char* command, int input_fd) {
    if (command == nullptr || input_fd < 0) return false;
    SpawnSetup s;
    if (posix_spawn_file_actions_init(&s.actions) != 0) return false;
    s.actions_made = true;
    if (posix_spawnattr_init(&s.attributes) != 0) return false;
    s.attributes_made = true;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGHUP}) sigaddset(&defaults, sig);
    const bool ok =
        posix_spawn_file_actions_adddup2(&s.actions, input_fd, 3) == 0 &&
        posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
        posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
        posix_spawn_file_actions_adddup2(&s.actions, 1, 2) == 0 &&
        posix_spawn_file_actions_addclosefrom_np(&s.actions, 4) == 0 &&
        posix_spawnattr_setsigmask(&s.attributes, &none) == 0 &&
        posix_spawnattr_setsigdefault(&s.attributes, &defaults) == 0 &&
        posix_spawnattr_setflags(&s.attributes,
                                 POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    if (!ok) return false;
    char sh[] = "sh", dash_c[] = "-c";
    char* const argv[] = {sh, dash_c, const_cast<char*>(launcher), sh, const_cast<char*>(command), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", &s.actions, &s.attributes, argv, environ) != 0) return false;
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    // A host that ignores SIGCHLD has its children reaped by the system: nothing to check.
    if (r < 0) return errno == ECHILD;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

BrokenPipeGuard::BrokenPipeGuard() {
    const sigset_t block = only_sigpipe();
    pthread_sigmask(SIG_BLOCK, &block, &old_mask_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
}

bool BrokenPipeGuard::broke() {
    if (was_pending_) return false;  // not ours to take
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
        const sigset_t wait_for = only_sigpipe();
        const timespec now{0, 0};
        while (sigtimedwait(&wait_for, nullptr, &now) < 0 && errno == EINTR) {
        }
        broke_ = true;
    }
    return broke_;
}

BrokenPipeGuard::~BrokenPipeGuard() {
    broke();
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

}  // namespace imgforge
