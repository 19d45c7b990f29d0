// A pipeline of engine operations run by qerun, shared by the layered TIFF writer and its
// job description (base colours): started over one input header, fed rows as they come,
// and what its last stage delivers collected.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qeng_hdrmgr.h"
#include "qeng_state.h"

namespace imgforge::io::tiffql {

class Chain {
public:
    Chain() = default;
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;
    ~Chain();
    // Starts qerun with the words (stages separated by ":") over the input header in. 1, or
    // the runner's code with why set to its message (that of the stage that failed, or the
    // runner's own when a stage's operation cannot be bound).
    int start(const std::vector<std::string>& words, QEngHeaderStruct* in, std::string& why);
    // The pipeline's output header (valid once started).
    const QEngHeaderStruct* header() const { return sub_->outHeaders[0]; }
    // Hands rows to the pipeline; with last, drains it. 1, or -1 with why set.
    int feed(const unsigned char* data, std::uint64_t bytes, std::uint32_t rows, bool last, std::string& why);
    // The bytes delivered and not yet taken.
    std::vector<unsigned char>& out() { return out_; }

private:
    std::vector<std::string> own_;
    std::vector<char*> list_;
    int count_ = 0;
    QEngHeaderStruct* inputs_[2] = {nullptr, nullptr};
    QEngState* sub_ = nullptr;
    bool started_ = false;
    std::vector<unsigned char> out_;
};

// The state's message, else otherwise.
std::string message_of(QEngState* s, const char* otherwise);

}  // namespace imgforge::io::tiffql
