// Child processes of the engine and the pipes it writes into them. process.cpp is the only
// file that starts a program or touches the broken-pipe signal.
#pragma once

#include <csignal>

namespace imgforge {

// A pipe whose two ends are closed in any program started later; fds[0] reads, fds[1]
// writes. False (nothing open) when the system refuses.
bool make_pipe(int fds[2]);

// Closes fd when it is open and marks it closed (-1).
void close_fd(int& fd);

// Starts command text under "/bin/sh -c" as a detached process: in a session of its own,
// its standard input reading from input_fd, its standard output and error on /dev/null, no
// other descriptor of the engine open in it, default signal handling. An intermediate
// shell forks the command and exits at once, and is reaped here, so the command is never
// the engine's child and leaves nothing to wait for. False when no shell could be started.
bool start_detached(const char* command, int input_fd);

// While one is alive, a write on this thread into a pipe nobody reads fails with EPIPE
// instead of raising SIGPIPE, which would end the host. broke() tells whether one did.
class BrokenPipeGuard {
public:
    BrokenPipeGuard();
    ~BrokenPipeGuard();
    BrokenPipeGuard(const BrokenPipeGuard&) = delete;
    BrokenPipeGuard& operator=(const BrokenPipeGuard&) = delete;
    // Consumes the signal a broken pipe raised during the guard's life; true when one did.
    bool broke();

private:
    sigset_t old_mask_;  // the thread's mask before the guard
    bool was_pending_;
    bool broke_ = false;
};

}  // namespace imgforge
