// The stand-in device of the tests: tests/support/devsim.py run as a real process on a
// loopback address, started by the constructor and stopped by the destructor.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

class DevSim {
public:
    // Starts devsim on address (127.x.x.x) with the profile text (format: devsim.py's
    // head), its files in dir; fails the running test when it does not come up. With
    // template_store it also serves its template store over HTTP. extra: more of devsim's
    // arguments (--share DIR --job-trigger FILE to file scan jobs).
    DevSim(const std::filesystem::path& dir, const std::string& address, const std::string& profile,
           double lifetime_s = 60, bool template_store = false, const std::vector<std::string>& extra = {});
    ~DevSim();
    DevSim(const DevSim&) = delete;
    DevSim& operator=(const DevSim&) = delete;

    bool running() const { return pid_ > 0; }
    void stop();
    uint16_t port() const { return port_; }
    // The template store's HTTP port (0 without one) and the folder of its templates.
    uint16_t http_port() const { return http_port_; }
    const std::filesystem::path& store() const { return store_; }
    const std::string& address() const { return address_; }
    // "address:port", as snmpget takes it.
    std::string target() const { return address_ + ":" + std::to_string(port_); }
    // The lines of devsim's log: one a datagram received.
    std::vector<std::string> requests() const;

private:
    std::filesystem::path log_, store_;
    std::string address_;
    pid_t pid_ = -1;
    uint16_t port_ = 0, http_port_ = 0;
};

}  // namespace testsupport
