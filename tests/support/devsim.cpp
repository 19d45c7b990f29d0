// Starting and stopping the stand-in device.
#include "devsim.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "testsupport.h"

extern char** environ;

namespace testsupport {

DevSim::DevSim(const std::filesystem::path& dir, const std::string& address, const std::string& profile,
               double lifetime_s, bool template_store, const std::vector<std::string>& extra)
    : log_(dir / ("devsim-" + address + ".log")), address_(address) {
    std::filesystem::create_directories(dir);
    const auto profile_file = dir / ("devsim-" + address + ".profile");
    const auto port_file = dir / ("devsim-" + address + ".port");
    std::ofstream(profile_file) << profile;
    // A port file left by an earlier run would be taken for this one's in the wait below.
    std::filesystem::remove(port_file);
    std::filesystem::remove(log_);
    const std::string script = (source_dir() / "tests" / "support" / "devsim.py").string();
    // argv keeps bare pointers, so each converted string is a named local that lives until the
    // spawn.
    const std::string py = python(), life = std::to_string(lifetime_s);
    const std::string pf = profile_file.string(), portf = port_file.string(), lf = log_.string();
    std::vector<const char*> argv = {py.c_str(), script.c_str(), "--address", address.c_str(), "--profile", pf.c_str(),
                                     "--port-file", portf.c_str(), "--log", lf.c_str(), "--lifetime", life.c_str()};
    // Declared outside the block below, as argv still points into it at the spawn.
    std::string store;
    if (template_store) {
        store_ = dir / ("devsim-" + address + ".store");
        std::filesystem::remove_all(store_);
        store = store_.string();
        argv.push_back("--store");
        argv.push_back(store.c_str());
    }
    for (const auto& a : extra) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, py.c_str(), nullptr, nullptr, const_cast<char**>(argv.data()), environ) != 0) {
        pid_ = -1;
        ADD_FAILURE() << "devsim did not start";
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(port_file);
        int port = 0, http = 0;
        // A file that is absent, empty or, with a store, still lacking its second number fails
        // here and is read again after 10 ms. Without a store the second read is skipped and http
        // stays 0.
        if (in >> port && port > 0 && (!template_store || (in >> http && http > 0))) {
            port_ = uint16_t(port);
            http_port_ = uint16_t(http);
            return;
        }
        int status = 0;
        // The child has already exited and this call reaped it, so pid_ is cleared to keep stop()
        // from signalling a process id that may since belong to another process.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "devsim on " << address << " wrote no port";
    stop();
}

DevSim::~DevSim() { stop(); }

// Blocks until the child has ended, which also reaps it. pid_ then goes back to -1, so a repeated
// call, or the destructor after an explicit stop, does nothing.
void DevSim::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

// Reads the log afresh on each call, so it gives the lines written so far, and none while there is
// no log.
std::vector<std::string> DevSim::requests() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace testsupport
