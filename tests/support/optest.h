// The operation test kit: runs an engine operation through its exported C interface only
// (init by name or init point, process, end), so a test holds whatever the operation's
// insides become.
//
//   run()              one run over input images (header + rows), fed whole or a chosen
//                      number of lines a call, collecting every output's header fields,
//                      rows and flags, each process result and the state's message.
//   feeds()            the line counts every operation is fed in: whole, 1, 7 and an odd
//                      count chosen per image so that the last chunk is short.
//   expect_feeds()     runs every feed; each must succeed and give the model's rows (or
//                      pass a check), and all feeds must agree with each other.
//   walk_allocations() makes engine allocation 1, 2, ... of a run fail until a run gets
//                      past the last one: every failed run gives the out-of-memory result
//                      and, where it records a message, a "QE-06" one, and leaks nothing
//                      (LeakSanitizer, asked after each run when the build has it).
//   Cases              the case files shared with the NumPy models (tests/support/opcases.py
//                      describes the format).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qeng_argv.h"
#include "qeng_desc.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_messages.h"
#include "qeng_state.h"
#include "qeng_types.h"
#include "testsupport.h"

namespace optest {

using Bytes = std::vector<unsigned char>;
using Words = std::vector<QEngWord>;

// The engine started over an empty data path: without a registry file it registers
// itself, so its built-in descriptors are what is found. QE_DATA_PATH is put back after.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    testsupport::TempDir empty_;
    std::string saved_;
    bool had_ = false;
};

// The engine started without reading a registry file, its own descriptors registered by
// hand.
class RegisteredEngineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};

// A generic raster header: parts of one depth, line bytes filled in by the engine.
QEngGenericHeader raster(unsigned depth, unsigned parts, unsigned pixels, unsigned lines,
                         int interleave = QENG_INTERLEAVE_SCANLINE, unsigned align = 0);
inline QEngHeaderStruct* hs(QEngGenericHeader& h) { return reinterpret_cast<QEngHeaderStruct*>(&h); }
inline const QEngHeaderStruct* hs(const QEngGenericHeader& h) {
    return reinterpret_cast<const QEngHeaderStruct*>(&h);
}
// Bytes of one line of every part (what one line of a chunk holds).
std::size_t line_bytes(const QEngHeaderStruct& h);
inline std::size_t line_bytes(const QEngGenericHeader& h) { return line_bytes(*hs(h)); }

struct HeaderFree {
    void operator()(QEngHeaderStruct* h) const {
        if (h != nullptr && h->free != nullptr) h->free(h);
    }
};
using HeaderPtr = std::unique_ptr<QEngHeaderStruct, HeaderFree>;

// Raw argument entries (specifier, values..., 0); the values are the caller's.
inline Words flag(const char* spec) { return {reinterpret_cast<QEngWord>(spec), 0}; }
inline Words join(std::vector<Words> parts) {
    Words all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// An operation's arguments, owning their values: integer entries take the addresses of
// held ints, text entries the held texts themselves. The words are made afresh for each
// run from the held values, so an Args may be copied freely.
class Args {
public:
    Args() = default;
    Args(Words raw) { this->raw(raw); }  // entries whose values the caller keeps
    Args& flag(const char* spec);
    Args& ints(const char* spec, std::vector<int> values);
    Args& text(const char* spec, std::string value);
    Args& texts(const char* spec, std::vector<std::string> values);
    Args& raw(const Words& entries);
    // The entries (without "input:h" and the end word), pointing into this object: valid
    // while it lives unchanged.
    Words words() const;

private:
    struct Entry {
        std::string spec;
        bool text = false;
        std::vector<int> ints;
        std::vector<std::string> texts;
        Words raw;  // used as they stand when spec is empty
    };
    std::deque<Entry> entries_;
};

// An operation: by name (QEngCallInitByName), or by init point when init is set.
struct Op {
    std::string name;
    Args args;
    QEngInitPoint init = nullptr;
    Op(std::string op_name, Args op_args = {}) : name(std::move(op_name)), args(std::move(op_args)) {}
    Op(QEngInitPoint point, Args op_args = {}, std::string label = "init point")
        : name(std::move(label)), args(std::move(op_args)), init(point) {}
};

// An input image: its header (borrowed; it must outlive the run) and its rows, whole
// lines of line_bytes(*header) each.
struct Input {
    QEngHeaderStruct* header = nullptr;
    Bytes rows;
    std::size_t line_bytes = 0;  // bytes a line is fed as; 0: line_bytes(*header)
};

// What one output of a run carries.
struct Output {
    QEngGenericHeader header{};  // the common fields of the output header (rest not kept)
    HeaderPtr copy;              // a full copy of the output header, when asked for
    Bytes rows;                  // every output chunk's bytes in order
    int lines = 0;
    std::vector<std::size_t> chunk_bytes;  // the size of each chunk that carried bytes
    int last_flags = 0;          // flags of the last chunk that carried bytes
    bool ended = false;          // a chunk carried the last-chunk mark
};

struct Outcome {
    int init = 0;                // the init result
    std::vector<int> codes;      // every process result, in order
    int process = 1;             // the first process result other than 1 or 2, else 1
    int end = 1;                 // the end call's result (1 when no state was made)
    std::string message;         // the state's message after a failure (or after init)
    std::vector<Output> outputs;
    bool ok() const { return init == 1 && process == 1; }
    // The result of the call that failed: the init's or the first failed process call's.
    int failure() const { return init != 1 ? init : process; }
    const Bytes& rows() const;   // output 0's rows (empty when there is none)
    const QEngGenericHeader& header() const;
};

struct RunOptions {
    std::size_t lead = 0;         // zero bytes put before every input chunk's data (part of it)
    std::size_t offset = 0;       // bytes of the buffer before the data a chunk points at, so
                                  // the data starts that far past an allocation's alignment
    bool copy_headers = false;    // keep a full copy of each output header (allocates)
    bool drain = true;            // call again after the input while output still comes
};

// Feeds every input feed_lines lines a call (0: whole image in one call), all inputs side
// by side; the last chunk of each carries the last-chunk mark. Each call's input data is
// spoilt after it, so input an operation keeps must have been copied.
Outcome run(const Op& op, const std::vector<Input>& inputs, std::size_t feed_lines,
        const RunOptions& options = {});
inline Outcome run(const Op& op, const Input& input, std::size_t feed_lines, const RunOptions& options = {}) {
    return run(op, std::vector<Input>{input}, feed_lines, options);
}

// An odd line count for an image of `lines` lines, other than 1 and 7 and not dividing
// it, so the last chunk is shorter than the others; 0 when the image is too short for one.
std::size_t odd_feed(std::size_t lines);
// The feeds every operation is tried in: whole (0), 1, 7 (when shorter than the image) and
// odd_feed (when there is one).
std::vector<std::size_t> feeds(std::size_t lines);
// "whole", "1 line", "7 lines".
std::string feed_name(std::size_t feed_lines);
// Lines of the first input.
std::size_t input_lines(const std::vector<Input>& inputs);

// Runs every feed: each must succeed, give the same rows and header fields as the whole
// feed, and pass check. Returns the whole feed's run.
Outcome expect_feeds(const Op& op, const std::vector<Input>& inputs,
                 const std::function<void(const Outcome&)>& check);
// The same, and output 0's rows must be want.
Outcome expect_feeds(const Op& op, const std::vector<Input>& inputs, const Bytes& want);

// A readable account of the first difference of two byte strings, or "" when equal.
std::string first_difference(const Bytes& got, const Bytes& want);

struct Walk {
    long allocations = 0;  // engine allocations of the run that got past every failure
    int failed = 0;        // runs that failed
    int known = 0;         // of them, runs whose message was one of the known faults
    bool completed = false;
};
// Messages that a standing fault of an operation gives where "QE-06" belongs: such a run
// counts as known (its result and leaks are still judged), and the test names the fault
// when it skips.
struct KnownFaults {
    std::vector<std::string> messages;
};
// Walks a run (fed feed_lines at a time) through every allocation failure: allocation n
// fails for n = 1, 2, ... until a run makes fewer than n allocations. A run that meets
// its failure must fail with 0 or -1 (init) or 0 (process), say "QE-06" wherever it
// records a message, and leak nothing; a run that gets by without the allocation must
// give what the clean run gives. Records test failures; returns the counts.
Walk walk_allocations(const Op& op, const std::vector<Input>& inputs, std::size_t feed_lines,
                      const KnownFaults& known = {});

// Feeds a started state two images, each with its information record: per image one
// process call with its rows (lines lines) in input chunk 0 and the record in chunk 1, the
// first call ending the image and the second the stream; then ends the state. Returns
// output 0's bytes of both calls; a call that fails is a test failure and stops the feed.
Bytes feed_images_with_records(QEngState* st, const Bytes& rows, std::size_t lines, const Bytes& first_record,
                               const Bytes& second_record);

// Starts op by name on raw argument words (ended by QENG_ARGV_END), which it must refuse
// with -1 while leaving a state; returns the state's message and ends the state. A start
// that succeeds, or leaves no state, is a test failure.
std::string init_refusal(const std::string& op, Words argv);

// An information header (one record of record_bytes, one pixel wide) whose "Info" fields
// are specs ("name:4i", ...), as an operation's second input; owned by the caller.
HeaderPtr info_header(std::vector<const char*> specs, std::size_t record_bytes);

// ---------------- Case files shared with the NumPy models ----------------

// One case: text fields and named byte blocks (tests/support/opcases.py is the format's
// description).
struct Case {
    std::map<std::string, std::string> fields;
    std::map<std::string, Bytes> data;
    std::vector<std::string> data_order;  // blocks in file order

    const std::string& name() const { return at("name"); }
    const std::string& at(const std::string& key) const;
    bool has(const std::string& key) const { return fields.count(key) != 0; }
    long number(const std::string& key) const;
    std::vector<long> numbers(const std::string& key) const;   // a comma-separated list
    std::vector<std::string> list(const std::string& key) const;
    const Bytes& bytes(const std::string& key) const;
    void set(const std::string& key, const std::string& value) { fields[key] = value; }
    void set(const std::string& key, long value) { fields[key] = std::to_string(value); }
    void set(const std::string& key, const std::vector<long>& values);
    void put(const std::string& key, Bytes block);
};

std::vector<Case> read_cases(const std::filesystem::path& file);
void write_cases(const std::filesystem::path& file, const std::vector<Case>& cases);

// Runs a model script with arguments (paths and words) through Debian's Python; false,
// with its output in a test failure, when it fails.
bool run_model(const std::filesystem::path& script, const std::string& arguments);
// A model script of the source tree by its path there.
std::filesystem::path model_path(const std::string& relative);
// The cases a model script of the source tree (by its path there) writes when given a
// case file to make; none, with a test failure, when it fails.
std::vector<Case> model_cases(const std::string& relative);
// The answers of a model script of the source tree (by its path there) to cases: it is run
// as "MODEL CASES ANSWERS" and writes the cases it was given, with what it found added;
// none, with a test failure, when it fails.
std::vector<Case> model_answers(const std::string& relative, const std::vector<Case>& cases);

}  // namespace optest
