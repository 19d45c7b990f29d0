// Fuzzes an info header's field descriptions and records through dump, header (listing
// and "info:") and writeascii's record lines. Input: one byte of record size (1 to 255),
// the field descriptions separated by blanks up to the first line feed, then the records
// (whole records only, at most 64). Every run must end without a crash, leak or hang.
// Seeds: make_infodump_seeds.sh.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_library.h"
#include "qeng_state.h"

#include "fuzz_engine.h"
#include "fuzz_reach.h"

namespace {

// Runs one operation from init to end on the shared header and records. Callers pass only the
// operation's own argument groups, each closed by a 0; the input group and the end marker are
// appended here.
void run_op(const char* name, std::vector<QEngWord> args, QEngHeaderStruct* header, std::vector<unsigned char>& records,
            int lines) {
    QEngHeaderStruct* inputs[2] = {header, nullptr};
    args.insert(args.end(), {QEngWord("input:h"), QEngWord(inputs), 0, QENG_ARGV_END});
    QEngState* st = nullptr;
    if (QEngCallInitByName(name, args.data(), &st) == 1) {
        fuzzreach::mark();
        QEngChunk& c = *st->inChunks[0];
        c = QEngChunk{};
        c.data = records.data();
        c.lines = lines;
        c.bytes = int(records.size());
        c.flags = QENG_CHUNK_LAST;
        // The first call carries all the records, and up to three more carry an empty chunk still
        // flagged as last. Any result but 1 stops the loop.
        for (int turn = 0; turn < 4 && QEngCallProcess(st) == 1; ++turn) {
            c = QEngChunk{};
            c.flags = QENG_CHUNK_LAST;
        }
    }
    // Outside the branch above, so a state left behind by a failed init is ended too.
    if (st != nullptr) QEngCallEnd(st);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!fuzzengine::ready() || size < 2 || size > (1u << 16)) return 0;
    // A size of 0 would divide by zero when the lines are counted.
    const int record = data[0] == 0 ? 1 : data[0];
    const auto* end = static_cast<const uint8_t*>(std::memchr(data + 1, '\n', size - 1));
    if (end == nullptr) return 0;
    const std::string specs(reinterpret_cast<const char*>(data + 1), reinterpret_cast<const char*>(end));
    const std::size_t rest = size - std::size_t(end + 1 - data);
    // With 16-byte records and 100 bytes left, this gives 6 lines, and the last 4 bytes are
    // dropped. It may be 0, which leaves an empty record buffer.
    const int lines = int(std::min<std::size_t>(rest / std::size_t(record), 64));
    std::vector<unsigned char> records(end + 1, end + 1 + std::size_t(lines) * std::size_t(record));

    QEHdrMethods m{};
    QEngHeaderStruct* h = nullptr;
    if (QEHdrGetManager_Str("info", "1.0", &m) != 1 || QEHdrCreateHeader(m, &h) != 1 || h == nullptr) return 0;
    h->type = 10;
    h->dimCount = 2;
    h->dims[0] = 1;
    h->dims[1] = unsigned(lines);
    // Must match the record size used for the chunk, whose byte count is lines times record.
    h->bytesPerLine[0] = unsigned(record);
    std::size_t at = 0;
    // Two blanks in a row make an empty description that still takes a number: "a  b" sets field-0
    // to "a", field-1 to "" and field-2 to "b".
    for (int k = 0; at < specs.size() && k < 40; ++k) {
        std::size_t blank = specs.find(' ', at);
        if (blank == std::string::npos) blank = specs.size();
        const std::string key = "field-" + std::to_string(k);
        h->rest = QEHdrSetHeaderParam(h->rest, "Info", key.c_str(), specs.substr(at, blank - at).c_str());
        at = blank + 1;
    }
    const char* sink = "/dev/null";
    run_op("dump", {QEngWord("filename:s"), QEngWord(sink), 0}, h, records, lines);
    // Passed by address, and fixed even when there are fewer than two records.
    int range[2] = {1, 2};
    run_op("dump", {QEngWord("filename:s"), QEngWord(sink), 0, QEngWord("entries:ii"), QEngWord(&range[0]), QEngWord(&range[1]), 0},
           h, records, lines);
    run_op("header", {QEngWord("filename:s"), QEngWord(sink), 0}, h, records, lines);
    run_op("header", {QEngWord("info:"), 0}, h, records, lines);
    run_op("writeascii", {QEngWord("file:s"), QEngWord(sink), 0, QEngWord("sepchar:s"), QEngWord(";"), 0}, h, records, lines);
    // Freed only here because all five runs use the same header.
    h->free(h);
    return 0;
}
