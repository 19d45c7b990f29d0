// The tests' SMTP sink (smtpsink.py), a real process on 127.0.0.1 that Python's email
// parser reads, started and stopped by a test.
#ifndef TESTS_BRISKSCANUI_SMTPSINK_H
#define TESTS_BRISKSCANUI_SMTPSINK_H

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "machine.h"
#include "testsupport.h"

extern char** environ;

namespace clienttest {

// The SMTP sink, a real process on 127.0.0.1, stopped when the test ends.
class SmtpSink {
public:
    // With a certificate and its key the sink offers STARTTLS.
    explicit SmtpSink(const fs::path& dir, const fs::path& cert = {}, const fs::path& key = {}) : out_(dir / "mail") {
        fs::remove_all(out_);
        fs::create_directories(out_);
        const fs::path port_file = dir / "smtp.port";
        fs::remove(port_file);
        const std::string py = testsupport::python(),
                          script = (testsupport::source_dir() / "tests/briskscanui/smtpsink.py").string(),
                          pf = port_file.string(), out = out_.string(), c = cert.string(), k = key.string();
        std::vector<const char*> argv = {py.c_str(), script.c_str(), "--port-file", pf.c_str(), "--out", out.c_str()};
        if (!cert.empty()) argv.insert(argv.end(), {"--tls-cert", c.c_str(), "--tls-key", k.c_str()});
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, py.c_str(), nullptr, nullptr, const_cast<char**>(argv.data()), environ) != 0) pid_ = -1;
        // The sink renames its port file into place once it listens: a port read is whole.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string ended;
        while (pid_ > 0 && port_ == 0 && ended.empty()) {
            std::ifstream in(port_file);
            if (in >> port_) break;
            port_ = 0;
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                ended = "it ended with status " + std::to_string(status);
                pid_ = -1;
            } else if (std::chrono::steady_clock::now() > until) {
                ended = "30 s went by";
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        EXPECT_GT(port_, 0) << "the SMTP sink wrote no port to " << port_file << ": "
                            << (pid_ == -1 && ended.empty() ? "it could not be started" : ended);
    }
    ~SmtpSink() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    int port() const { return port_; }
    // The summaries of the messages received so far, in order.
    std::vector<std::vector<std::string>> mails() const {
        std::vector<std::vector<std::string>> all;
        for (int n = 1; fs::exists(out_ / ("mail-" + std::to_string(n) + ".txt")); ++n)
            all.push_back(lines_of(out_ / ("mail-" + std::to_string(n) + ".txt")));
        return all;
    }

private:
    fs::path out_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// The values of a summary's lines of one kind ("to", "attachment", ...), in order.
inline std::vector<std::string> with_prefix(const std::vector<std::string>& lines, const std::string& p) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.rfind(p + " ", 0) == 0) out.push_back(l.substr(p.size() + 1));
    return out;
}

}  // namespace clienttest

#endif
