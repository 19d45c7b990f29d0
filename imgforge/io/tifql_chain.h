// The one runner of engine operation chains (qerun) for the layered TIFF reader, writer and
// job description: started over its input headers, fed rows (as they come, or all of an
// image's rows in pieces), drained after its last rows, and what its output 0 delivers
// collected. Its end is repeated while a stage reports on closing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qeng_hdrmgr.h"
#include "qeng_state.h"

namespace imgforge::io::tiffql {

// After the last rows, the calls without input a chain may take to say it is done.
constexpr int max_drain_calls = 1000;

// One input of a chain fed whole: its header and all its rows.
struct ChainInput {
    QEngHeaderStruct* header;
    const unsigned char* data;
    std::uint64_t row_bytes;
    std::uint64_t rows;
};

// The step at which a chain failed.
enum class ChainStep { none, start, input, output, chunk, process, drain };

class Chain {
public:
    Chain() = default;
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;
    ~Chain();
    // Starts qerun with the words (stages separated by ":") over the input headers (none:
    // its first stage reads its own input); with output, the chain must have an output 0,
    // whose bytes are collected. 1, or the runner's code (-1 when it started without the
    // inputs or the output asked for) with failed() telling which.
    int open(const std::vector<std::string>& words, const std::vector<QEngHeaderStruct*>& inputs, bool output);
    // open over the one input header in, with an output; on failure why is the failing
    // stage's message, else "QE-09: qerun could not be started.".
    int start(const std::vector<std::string>& words, QEngHeaderStruct* in, std::string& why);
    // The pipeline's output header (valid once started with an output).
    const QEngHeaderStruct* header() const { return sub_->outHeaders[0]; }
    // Hands rows to input 0; with last, drains the chain. 1, or -1 with why set (the failing
    // stage's message, else the runner's own).
    int feed(const unsigned char* data, std::uint64_t bytes, std::uint32_t rows, bool last, std::string& why);
    // Feeds every row of the inputs, piece rows a call (the same rows of each input in one
    // call), then drains the chain. True when it finished; false with failed() set.
    bool run(const std::vector<ChainInput>& inputs, std::uint64_t piece);
    // The bytes delivered and not yet taken.
    std::vector<unsigned char>& out() { return out_; }
    ChainStep failed() const { return failed_; }
    // The failing stage's message as the runner recorded it, else otherwise.
    std::string message(const char* otherwise) const;

private:
    // One process call with the chunks on the inputs; output 0's bytes are collected. The
    // process result; any other than 1 or 2 marks the process step failed.
    int call(const std::vector<QEngChunk>& chunks);
    // Calls without input after the last rows, until the chain is done: true, or false with
    // the step that failed.
    bool drain(std::size_t inputs);

    std::vector<std::string> own_;
    std::vector<char*> list_;
    int count_ = 0;
    std::vector<QEngHeaderStruct*> inputs_;
    QEngState* sub_ = nullptr;
    bool started_ = false;
    bool output_ = false;
    bool last_out_ = false;  // the last call's output 0 was marked last
    ChainStep failed_ = ChainStep::none;
    std::string own_why_;  // the runner's own text for a failure no stage recorded
    std::vector<unsigned char> out_;
};

// The state's message, else otherwise.
std::string message_of(QEngState* s, const char* otherwise);

}  // namespace imgforge::io::tiffql
