// Small engine operations for the graph tests, registered as descriptors while a test runs.
//
//   "tsource"  no input, one output: an 8-bit internal raster of width x lines whose byte at
//              (x, y) is (x*7 + y*13 + seed) & 255, in chunks of `chunk` lines, the last
//              flagged 1.
//                width:i lines:i    image size (1 to 65536 each; defaults 64 x 16)
//                chunk:i            lines per chunk (default 4)
//                seed:i             pattern seed (default 0)
//                data:v             optional: width x lines bytes (caller's, kept until the
//                                   state ends) sent in place of the pattern; in a graph
//                                   give it as a run argument ("%name"), since pointers
//                                   are not read from parameter texts
//                own:i              1: a plain state that makes its own chunks; otherwise
//                                   built on QEBase_SO, writing into the buffers the
//                                   caller provides (state flag 2)
//   "tpass"    one input, one output, the stream unchanged.
//                own:i              1: passes the input memory through (same data
//                                   pointer); otherwise copies lines on QEBase_SISO
//                hash:i             1 (shape form): also runs FNV-1a over every line, the
//                                   work a tsink does, so that stages of equal work can
//                                   be chained
//                inplace:i          1 (shape form): the shape may write its output into
//                                   the input's buffer (QEBase_SISO in place)
//   "tsink"    one input, no output: FNV-1a over every byte and the line count, published
//              under its name (sink_result) after every chunk.
//                name:s             registry key (default "sink")
//                own:i              1: a plain state reading whole chunks; otherwise
//                                   QEBase_SI, line by line
//   "tfail"    "tpass" that fails on request, with messages beginning "QE-09: tfail".
//                at:s               "init", "process" or "end" (default: never)
//                after:i            process: chunks passed before the failing one
//                times:i            end: times the end step returns -1 before it ends
//                own:i              as "tpass"
//   "tsplit"   one input, two outputs, each a copy of the input (QEBase_MIMO).
//
// Every operation also accepts "input:h" (the engine's input headers) and ignores the
// graph's own entries ("qflow:v" and the others).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/lock.h"
#include "qeng_argv.h"
#include "qeng_desc.h"
#include "qeng_hdrmgr.h"
#include "qeng_memory.h"
#include "qeng_messages.h"
#include "qeng_shape.h"
#include "qeng_state.h"
#include "qeng_types.h"
#include "qflow.h"

namespace flowtest {

// ---- The pattern and its checksum ----

inline std::uint8_t pattern_byte(std::uint32_t x, std::uint32_t y, std::uint32_t seed) {
    return static_cast<std::uint8_t>((x * 7u + y * 13u + seed) & 255u);
}

constexpr std::uint64_t fnv_offset = 14695981039346656037ull;
constexpr std::uint64_t fnv_prime = 1099511628211ull;

inline std::uint64_t fnv1a(std::uint64_t h, const unsigned char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * fnv_prime;
    return h;
}

struct Sum {
    std::uint64_t hash = fnv_offset;
    std::uint64_t bytes = 0;
    std::uint64_t lines = 0;
    void add(const unsigned char* p, std::size_t n, std::uint64_t line_count) {
        hash = fnv1a(hash, p, n);
        bytes += n;
        lines += line_count;
    }
    bool operator==(const Sum& o) const {
        return hash == o.hash && bytes == o.bytes && lines == o.lines;
    }
};

inline std::ostream& operator<<(std::ostream& os, const Sum& s) {
    return os << "{hash " << std::hex << s.hash << std::dec << ", " << s.bytes << " bytes, "
              << s.lines << " lines}";
}

// The pattern rows [from, to) of a width-wide image as one chunk's bytes.
inline std::vector<unsigned char> pattern_rows(std::uint32_t width, std::uint32_t from,
                                               std::uint32_t to, std::uint32_t seed) {
    std::vector<unsigned char> v;
    for (std::uint32_t y = from; y < to; ++y)
        for (std::uint32_t x = 0; x < width; ++x) v.push_back(pattern_byte(x, y, seed));
    return v;
}

// The sum of the pattern rows from, from + step, ... below `to`, computed directly.
inline Sum pattern_rows_sum(std::uint32_t width, std::uint32_t from, std::uint32_t to,
                            std::uint32_t seed, std::uint32_t step = 1) {
    Sum s;
    for (std::uint32_t y = from; y < to; y += step) {
        const std::vector<unsigned char> row = pattern_rows(width, y, y + 1, seed);
        s.add(row.data(), row.size(), 1);
    }
    return s;
}

// The sum a sink must report for the whole source image.
inline Sum pattern_sum(std::uint32_t width, std::uint32_t lines, std::uint32_t seed) {
    return pattern_rows_sum(width, 0, lines, seed);
}

// A chunk over the caller's bytes, holding exactly them.
inline QEngChunk chunk_of(std::vector<unsigned char>& bytes, std::uint32_t lines, int flags) {
    QEngChunk c{};
    c.data = bytes.empty() ? nullptr : bytes.data();
    c.bytes = static_cast<int>(bytes.size());
    c.capacity = c.bytes;
    c.lines = static_cast<int>(lines);
    c.flags = flags;
    return c;
}

// A state's error message, "" when there is none.
inline std::string state_message(QEngState* st) {
    const char* m = st != nullptr ? QEngGetErrorMsg(st) : nullptr;
    return m != nullptr ? m : "";
}

// ---- What the sinks saw ----

struct SinkRecord {
    Sum sum;
    std::uint64_t chunks = 0;   // chunks that carried bytes
    bool ended = false;         // the last chunk (flag 1) or the image's end arrived
    std::uint32_t width = 0;    // of the input header
    std::uint32_t header_lines = 0;
};

struct SinkRegistry {
    std::mutex mutex;
    std::map<std::string, SinkRecord> records;
};
inline SinkRegistry& sink_registry() {
    static SinkRegistry r;
    return r;
}
inline std::optional<SinkRecord> sink_result(const std::string& name) {
    auto& r = sink_registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    auto it = r.records.find(name);
    if (it == r.records.end()) return std::nullopt;
    return it->second;
}
// The sink `name` has published and saw `want`. Call under ASSERT_NO_FATAL_FAILURE.
inline void expect_sink_sum(const std::string& name, const Sum& want) {
    const auto r = sink_result(name);
    ASSERT_TRUE(r.has_value()) << "sink " << name;
    EXPECT_EQ(r->sum, want) << "sink " << name;
}
inline void sink_clear() {
    auto& r = sink_registry();
    std::lock_guard<std::mutex> hold(r.mutex);
    r.records.clear();
}

namespace detail {

constexpr std::uint32_t max_side = 65536;
constexpr std::uint64_t max_chunk_bytes = std::uint64_t{64} << 20;

inline QEngHeaderStruct* first_input(void* words) {
    auto** headers = static_cast<QEngHeaderStruct**>(words);
    return headers != nullptr ? headers[0] : nullptr;
}

inline QEngHeaderStruct* copy_header(const QEngHeaderStruct* h) {
    return h != nullptr && h->copy != nullptr ? h->copy(h) : nullptr;
}

inline void free_header(QEngHeaderStruct*& h) {
    if (h != nullptr && h->free != nullptr) h->free(h);
    h = nullptr;
}

// The bytes of one line of an uncompressed raster over all its parts, or 0.
inline std::uint32_t line_bytes_of(const QEngHeaderStruct* h) {
    if (h == nullptr || h->compression != 0) return 0;
    const int total = QEngHeaderGetTotalBytes(h);
    return total > 0 ? static_cast<std::uint32_t>(total) : 0;
}

// Arguments every operation here reads.
struct Common {
    int own = 0;
    int has_input = 0;
    void* input = nullptr;
};

// Wraps process and end so that tfail can refuse at the step asked for.
struct FailPlan {
    int at = 0;        // 0 never, 2 process, 3 end
    int after = 0;
    int times = 0;
    int chunks_seen = 0;
    QEngStateCallback process = nullptr;
    QEngStateCallback end = nullptr;
};

// ---------------- tsource ----------------

struct SourceArgs {
    int width = 64, lines = 16, chunk = 4, seed = 0, own = 0;
    const unsigned char* data = nullptr;
};

inline int parse_source(QEngArgv argv, SourceArgs& a) {
    void* data = nullptr;
    if (QEngParseArgs(argv, "width:i", nullptr, &a.width, "lines:i", nullptr, &a.lines,
                      "chunk:i", nullptr, &a.chunk, "seed:i", nullptr, &a.seed, "own:i",
                      nullptr, &a.own, "data:v", nullptr, &data, QENG_ARGV_END) != 1)
        return 0;
    a.data = static_cast<const unsigned char*>(data);
    if (a.width < 1 || a.lines < 1 || a.chunk < 1 || std::uint32_t(a.width) > max_side ||
        std::uint32_t(a.lines) > max_side ||
        std::uint64_t(a.width) * std::uint64_t(a.chunk) > max_chunk_bytes)
        return 0;
    return 1;
}

// A new 8-bit internal raster header, chunk sizes asking for `chunk` lines per buffer.
inline QEngHeaderStruct* make_raster(const SourceArgs& a) {
    QEngGenericHeader h{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = 1;
    h.bitsPerSample[0] = 8;
    h.dimCount = 2;
    h.dims[0] = static_cast<std::uint32_t>(a.width);
    h.dims[1] = static_cast<std::uint32_t>(a.lines);
    h.interleave = QENG_INTERLEAVE_SCANLINE;
    if (QEngHeaderFillInBytes(reinterpret_cast<QEngHeaderStruct*>(&h)) < 0) return nullptr;
    h.minimumChunk = static_cast<std::uint32_t>(a.width);
    h.preferredChunk = static_cast<std::uint32_t>(a.width * a.chunk);
    return QEngGenericHeaderCopy(reinterpret_cast<QEngHeaderStruct*>(&h));
}

inline QEngHeaderStruct* make_raster(int width, int lines, int chunk = SourceArgs{}.chunk) {
    SourceArgs a;
    a.width = width;
    a.lines = lines;
    a.chunk = chunk;
    return make_raster(a);
}

// Points a plain one-output state's lists at its own chunk records (`in` null: no input)
// and sets its steps.
template <class Op>
void wire_own_state(Op& op, const char* name, QEngStateCallback process, QEngStateCallback end,
                    QEngChunk* in) {
    op.state.name = name;
    op.state.processPoint = process;
    op.state.endPoint = end;
    op.in_list[0] = in;
    op.out_list[0] = &op.out;
    op.state.inChunks = op.in_list;
    op.state.outChunks = op.out_list;
    op.state.outHeaders = op.headers;
    op.state.outFlags = op.out_flags;
    op.state.numOutputs = 1;
}

struct ShapeSource {
    QEBase base;
    QEngHeaderStruct* header;
    const unsigned char* data;
    std::uint32_t width, lines, seed, y;
};

inline int shape_source_line(QEBase* b, unsigned char* line) {
    auto& op = *reinterpret_cast<ShapeSource*>(b);
    if (op.y >= op.lines) return 0;
    if (op.data != nullptr)
        std::memcpy(line, op.data + std::size_t{op.y} * op.width, op.width);
    else
        for (std::uint32_t x = 0; x < op.width; ++x) line[x] = pattern_byte(x, op.y, op.seed);
    ++op.y;
    return 1;
}
inline int shape_source_destroy(QEBase* b) {
    free_header(reinterpret_cast<ShapeSource*>(b)->header);
    return 1;
}
inline int shape_source_begin(QEBase* b) {
    reinterpret_cast<ShapeSource*>(b)->y = 0;
    return 1;
}
inline int no_hook(QEBase*, int) { return 1; }

struct OwnSource {
    QEngState state;
    QEngChunk out;
    QEngChunk* in_list[1];
    QEngChunk* out_list[2];
    QEngHeaderStruct* headers[2];
    int out_flags[1];
    unsigned char* buffer;
    const unsigned char* data;
    std::uint32_t width, lines, chunk, seed, y;
};

inline int own_source_process(QEngState* s) {
    auto& op = *reinterpret_cast<OwnSource*>(s);
    op.out = QEngChunk{};
    if (op.y >= op.lines) return 1;
    const std::uint32_t n = std::min(op.chunk, op.lines - op.y);
    if (op.data != nullptr) {
        // The caller's rows go out as they are; its memory outlives the state.
        op.out.data = const_cast<unsigned char*>(op.data + std::size_t{op.y} * op.width);
    } else {
        for (std::uint32_t r = 0; r < n; ++r)
            for (std::uint32_t x = 0; x < op.width; ++x)
                op.buffer[std::size_t{r} * op.width + x] = pattern_byte(x, op.y + r, op.seed);
        op.out.data = op.buffer;
    }
    op.y += n;
    op.out.bytes = static_cast<int>(n * op.width);
    op.out.lines = static_cast<int>(n);
    // The caller's rows end with the image: claim no room past them.
    op.out.capacity = op.data != nullptr ? op.out.bytes : static_cast<int>(op.chunk * op.width);
    op.out.flags = op.y >= op.lines ? QENG_CHUNK_LAST : 0;
    return 1;
}
inline int own_source_end(QEngState* s) {
    auto& op = *reinterpret_cast<OwnSource*>(s);
    qeng_internal_free(op.buffer);
    free_header(op.headers[0]);
    return QEngFreeState(s);
}

inline int source_init(QEngArgv argv, QEngState** state) {
    SourceArgs a;
    const int parsed = parse_source(argv, a);
    if (a.own == 1) {
        if (QEngAllocState(state, sizeof(OwnSource)) != 1) return 0;
        auto& op = *reinterpret_cast<OwnSource*>(*state);
        wire_own_state(op, "tsource", own_source_process, own_source_end, nullptr);
        if (parsed != 1) return QEngSetError(*state, -1, "QE-02: tsource: bad arguments");
        op.width = std::uint32_t(a.width);
        op.lines = std::uint32_t(a.lines);
        op.chunk = std::uint32_t(a.chunk);
        op.seed = std::uint32_t(a.seed);
        op.data = a.data;
        op.headers[0] = make_raster(a);
        op.buffer = static_cast<unsigned char*>(
            qeng_internal_malloc(std::size_t(a.width) * std::size_t(a.chunk)));
        if (op.headers[0] == nullptr || op.buffer == nullptr)
            return QEngSetError(*state, -1, "QE-06: tsource: out of memory");
        return 1;
    }
    QEBase* b = nullptr;
    if (QEBase_New(&b, sizeof(ShapeSource), "tsource") != 1) return 0;
    *state = &b->state;
    auto& op = *reinterpret_cast<ShapeSource*>(b);
    b->destroyHook = shape_source_destroy;
    b->beginImageHook = shape_source_begin;
    b->endImageHook = no_hook;
    b->workCallback.so = shape_source_line;
    if (parsed != 1) return QEngSetError(*state, -1, "QE-02: tsource: bad arguments");
    op.width = std::uint32_t(a.width);
    op.lines = std::uint32_t(a.lines);
    op.seed = std::uint32_t(a.seed);
    op.data = a.data;
    op.header = make_raster(a);
    if (op.header == nullptr) return QEngSetError(*state, -1, "QE-06: tsource: out of memory");
    return QEBase_SO(b, op.header);
}

// ---------------- tpass and tfail ----------------

struct ShapePass {
    QEBase base;
    QEngHeaderStruct* header;
    std::uint32_t line_bytes;
    FailPlan fail;
    int hash;
    std::uint64_t work;  // the hash of hash:i, kept so that it is not optimised away
};

inline int shape_pass_line(QEBase* b, unsigned char* in, unsigned char* out) {
    auto& op = *reinterpret_cast<ShapePass*>(b);
    if (op.hash == 1) op.work = fnv1a(op.work, in, op.line_bytes);
    if (in != out) std::memcpy(out, in, op.line_bytes);
    return 1;
}
inline int shape_pass_destroy(QEBase* b) {
    free_header(reinterpret_cast<ShapePass*>(b)->header);
    return 1;
}
inline int plain_hook(QEBase*) { return 1; }

struct OwnPass {
    QEngState state;
    QEngChunk in, out;
    QEngChunk* in_list[2];
    QEngChunk* out_list[2];
    QEngHeaderStruct* headers[2];
    int out_flags[1];
    FailPlan fail;
};

inline int own_pass_process(QEngState* s) {
    auto& op = *reinterpret_cast<OwnPass*>(s);
    op.out = QEngChunk{};
    if (op.in.data == nullptr && op.in.flags == 0) return 1;
    // The same memory goes out: the graph moves the input's buffer to the output.
    op.out.data = op.in.data;
    op.out.bytes = op.in.bytes;
    op.out.lines = op.in.lines;
    op.out.capacity = op.in.capacity;
    op.out.flags = op.in.flags & (QENG_CHUNK_LAST | QENG_CHUNK_END_IMAGE);
    return 1;
}
inline int own_pass_end(QEngState* s) {
    free_header(reinterpret_cast<OwnPass*>(s)->headers[0]);
    return QEngFreeState(s);
}

template <class Op>
FailPlan& plan_of(QEngState* s) {
    return reinterpret_cast<Op*>(s)->fail;
}

template <class Op>
int failing_process(QEngState* s) {
    FailPlan& p = plan_of<Op>(s);
    const QEngChunk* in = s->inChunks != nullptr ? s->inChunks[0] : nullptr;
    if (p.at == 2 && in != nullptr && in->bytes > 0) {
        if (p.chunks_seen >= p.after)
            return QEngSetError(s, 0, "QE-09: tfail: failing at chunk %d as asked",
                                p.chunks_seen + 1);
        ++p.chunks_seen;
    }
    return p.process(s);
}

template <class Op>
int failing_end(QEngState* s) {
    FailPlan& p = plan_of<Op>(s);
    if (p.at == 3 && p.times > 0) {
        --p.times;
        QEngSetError(s, -1, "QE-09: tfail: end not finished (%d more)", p.times);
        return -1;
    }
    return p.end(s);
}

// Parses at/after/times; 0 for an unknown step name.
inline int parse_fail(QEngArgv argv, FailPlan& p) {
    char* at = nullptr;
    int has_at = 0;
    const int r = QEngParseArgs(argv, "at:s", &has_at, &at, "after:i", nullptr, &p.after,
                                "times:i", nullptr, &p.times, QENG_ARGV_END);
    std::string step = at != nullptr ? at : "";
    qeng_internal_free(at);
    if (r != 1 || p.after < 0 || p.times < 0) return 0;
    if (!has_at || step.empty()) p.at = 0;
    else if (step == "init") p.at = 1;
    else if (step == "process") p.at = 2;
    else if (step == "end") p.at = 3;
    else return 0;
    return 1;
}

template <class Op>
int arm(QEngState* s, Op& op) {
    if (op.fail.at == 1) return QEngSetError(s, -1, "QE-09: tfail: failing at init as asked");
    op.fail.process = s->processPoint;
    op.fail.end = s->endPoint;
    s->processPoint = failing_process<Op>;
    s->endPoint = failing_end<Op>;
    return 1;
}

inline int pass_init(QEngArgv argv, QEngState** state, bool failing) {
    Common c;
    FailPlan plan;
    int hash = 0, in_place = 0;
    const int parsed = QEngParseArgs(argv, "own:i", nullptr, &c.own, "hash:i", nullptr, &hash,
                                     "inplace:i", nullptr, &in_place,
                                     "input:h", &c.has_input, &c.input, QENG_ARGV_END);
    const int plan_ok = failing ? parse_fail(argv, plan) : 1;
    QEngHeaderStruct* in = first_input(c.input);
    const char* name = failing ? "tfail" : "tpass";
    if (c.own == 1) {
        if (QEngAllocState(state, sizeof(OwnPass)) != 1) return 0;
        auto& op = *reinterpret_cast<OwnPass*>(*state);
        wire_own_state(op, name, own_pass_process, own_pass_end, &op.in);
        if (parsed != 1 || plan_ok != 1)
            return QEngSetError(*state, -1, "QE-02: %s: bad arguments", name);
        if (in == nullptr) return QEngSetError(*state, -1, "QE-120: %s: needs one input", name);
        op.headers[0] = copy_header(in);
        if (op.headers[0] == nullptr)
            return QEngSetError(*state, -1, "QE-06: %s: cannot copy the header", name);
        op.fail = plan;
        return failing ? arm(*state, op) : 1;
    }
    QEBase* b = nullptr;
    if (QEBase_New(&b, sizeof(ShapePass), name) != 1) return 0;
    *state = &b->state;
    auto& op = *reinterpret_cast<ShapePass*>(b);
    b->destroyHook = shape_pass_destroy;
    b->beginImageHook = plain_hook;
    b->endImageHook = no_hook;
    b->workCallback.siso = shape_pass_line;
    if (parsed != 1 || plan_ok != 1)
        return QEngSetError(*state, -1, "QE-02: %s: bad arguments", name);
    if (in == nullptr) return QEngSetError(*state, -1, "QE-120: %s: needs one input", name);
    op.line_bytes = line_bytes_of(in);
    if (op.line_bytes == 0)
        return QEngSetError(*state, -1, "QE-04: %s: needs an uncompressed raster", name);
    op.header = copy_header(in);
    if (op.header == nullptr)
        return QEngSetError(*state, -1, "QE-06: %s: cannot copy the header", name);
    op.fail = plan;
    op.hash = hash;
    const int r = QEBase_SISO(b, in, op.header, in_place == 1 ? 1 : 0);
    if (r != 1 || !failing) return r;
    return arm(*state, op);
}
inline int tpass_init(QEngArgv argv, QEngState** state) { return pass_init(argv, state, false); }
inline int tfail_init(QEngArgv argv, QEngState** state) { return pass_init(argv, state, true); }

// ---------------- tsink ----------------

inline void publish(const std::string& name, const SinkRecord& r) {
    auto& reg = sink_registry();
    std::lock_guard<std::mutex> hold(reg.mutex);
    reg.records[name] = r;
}

constexpr std::size_t max_sink_name = 63;

struct ShapeSink {
    QEBase base;
    char name[max_sink_name + 1];
    SinkRecord record;
    std::uint32_t line_bytes;
    QEngStateCallback shape_process;
};

inline int shape_sink_line(QEBase* b, unsigned char* line) {
    auto& op = *reinterpret_cast<ShapeSink*>(b);
    op.record.sum.add(line, op.line_bytes, 1);
    return 1;
}
inline int shape_sink_end_image(QEBase* b, int) {
    auto& op = *reinterpret_cast<ShapeSink*>(b);
    op.record.ended = true;
    return 1;
}
// Counts the chunks that carry bytes before the shape splits them into lines.
inline int shape_sink_process(QEngState* s) {
    auto& op = *reinterpret_cast<ShapeSink*>(s);
    const QEngChunk* in = s->inChunks != nullptr ? s->inChunks[0] : nullptr;
    if (in != nullptr && in->bytes > 0) ++op.record.chunks;
    const int r = op.shape_process(s);
    publish(op.name, op.record);
    return r;
}

struct OwnSink {
    QEngState state;
    QEngChunk in;
    QEngChunk* in_list[2];
    QEngChunk* out_list[1];
    char name[max_sink_name + 1];
    SinkRecord record;
};

inline int own_sink_process(QEngState* s) {
    auto& op = *reinterpret_cast<OwnSink*>(s);
    if (op.in.bytes < 0 || op.in.lines < 0 || (op.in.bytes > 0 && op.in.data == nullptr))
        return QEngSetError(s, 0, "QE-04: tsink: bad chunk (%d bytes, %d lines)", op.in.bytes,
                            op.in.lines);
    SinkRecord& r = op.record;
    if (op.in.bytes > 0) {
        r.sum.add(op.in.data, std::size_t(op.in.bytes), std::uint64_t(op.in.lines));
        ++r.chunks;
    }
    if (op.in.flags & QENG_CHUNK_LAST) r.ended = true;
    publish(op.name, r);
    return 1;
}

inline int sink_init(QEngArgv argv, QEngState** state) {
    Common c;
    char* name_arg = nullptr;
    const int parsed = QEngParseArgs(argv, "name:s", nullptr, &name_arg, "own:i", nullptr,
                                     &c.own, "input:h", &c.has_input, &c.input, QENG_ARGV_END);
    const std::string name = name_arg != nullptr ? name_arg : "sink";
    qeng_internal_free(name_arg);
    QEngHeaderStruct* in = first_input(c.input);
    SinkRecord start;
    if (in != nullptr) {
        start.width = in->dimCount >= 1 ? in->dims[0] : 0;
        start.header_lines = in->dimCount >= 2 ? in->dims[1] : 0;
    }
    const bool args_ok = parsed == 1 && name.size() <= max_sink_name;
    QEngState* st = nullptr;
    char* name_field = nullptr;
    if (c.own == 1) {
        if (QEngAllocState(state, sizeof(OwnSink)) != 1) return 0;
        st = *state;
        auto& op = *reinterpret_cast<OwnSink*>(st);
        st->name = "tsink";
        st->processPoint = own_sink_process;
        op.in_list[0] = &op.in;
        op.out_list[0] = nullptr;
        st->inChunks = op.in_list;
        st->outChunks = op.out_list;
        op.record = start;
        name_field = op.name;
    } else {
        QEBase* b = nullptr;
        if (QEBase_New(&b, sizeof(ShapeSink), "tsink") != 1) return 0;
        *state = st = &b->state;
        auto& op = *reinterpret_cast<ShapeSink*>(b);
        b->destroyHook = plain_hook;
        b->beginImageHook = plain_hook;
        b->endImageHook = shape_sink_end_image;
        b->workCallback.si = shape_sink_line;
        op.record = start;
        name_field = op.name;
    }
    if (!args_ok) return QEngSetError(st, -1, "QE-02: tsink: bad arguments");
    std::memcpy(name_field, name.c_str(), name.size() + 1);
    if (in == nullptr) return QEngSetError(st, -1, "QE-120: tsink: needs one input");
    if (c.own != 1) {
        auto& op = *reinterpret_cast<ShapeSink*>(st);
        op.line_bytes = line_bytes_of(in);
        if (op.line_bytes == 0)
            return QEngSetError(st, -1, "QE-04: tsink: needs an uncompressed raster");
        const int r = QEBase_SI(&op.base, in);
        if (r != 1) return r;
        op.shape_process = st->processPoint;
        st->processPoint = shape_sink_process;
    }
    publish(name, start);
    return 1;
}

// ---------------- tsplit ----------------

struct Split {
    QEBase base;
    QEngHeaderStruct* headers[3];
    std::uint32_t line_bytes;
};

inline int split_line(QEBase* b, unsigned char** in, unsigned char** out) {
    auto& op = *reinterpret_cast<Split*>(b);
    std::memcpy(out[0], in[0], op.line_bytes);
    std::memcpy(out[1], in[0], op.line_bytes);
    return 1;
}
inline int split_destroy(QEBase* b) {
    auto& op = *reinterpret_cast<Split*>(b);
    free_header(op.headers[0]);
    free_header(op.headers[1]);
    return 1;
}

inline int split_init(QEngArgv argv, QEngState** state) {
    Common c;
    const int parsed =
        QEngParseArgs(argv, "input:h", &c.has_input, &c.input, QENG_ARGV_END);
    QEngHeaderStruct* in = first_input(c.input);
    QEBase* b = nullptr;
    if (QEBase_New(&b, sizeof(Split), "tsplit") != 1) return 0;
    *state = &b->state;
    auto& op = *reinterpret_cast<Split*>(b);
    b->destroyHook = split_destroy;
    b->beginImageHook = plain_hook;
    b->endImageHook = no_hook;
    b->workCallback.mimo = split_line;
    if (parsed != 1 || in == nullptr)
        return QEngSetError(*state, -1, "QE-120: tsplit: needs one input");
    op.line_bytes = line_bytes_of(in);
    if (op.line_bytes == 0)
        return QEngSetError(*state, -1, "QE-04: tsplit: needs an uncompressed raster");
    op.headers[0] = copy_header(in);
    op.headers[1] = copy_header(in);
    if (op.headers[0] == nullptr || op.headers[1] == nullptr)
        return QEngSetError(*state, -1, "QE-06: tsplit: cannot copy the header");
    QEngHeaderStruct* inputs[1] = {in};
    return QEBase_MIMO(b, inputs, 1, op.headers, 2);
}

inline const char* const source_specs[] = {"width:i", "lines:i", "chunk:i", "seed:i",
                                           "own:i",   "data:v",  nullptr};
inline const char* const pass_specs[] = {"own:i", "hash:i", "inplace:i", nullptr};
inline const char* const fail_specs[] = {"own:i", "at:s", "after:i", "times:i", nullptr};
inline const char* const sink_specs[] = {"name:s", "own:i", nullptr};

inline QEngFuncDesc describe(const char* name, QEngInitPoint init, const char* const* specs,
                             int inputs, int outputs) {
    QEngFuncDesc d{};
    d.name = name;
    d.initFunc = init;
    d.argSpecs = specs;
    d.numInputs = inputs;
    d.numOutputs = outputs;
    d.synchronous = 1;
    d.interleaveMask = QENG_DESC_ANY_INTERLEAVE;
    d.description = "graph test operation";
    return d;
}

inline const QEngFuncDesc* const* descriptor_list() {
    static const QEngFuncDesc descs[] = {
        describe("tsource", source_init, source_specs, 0, 1),
        describe("tpass", tpass_init, pass_specs, 1, 1),
        describe("tsink", sink_init, sink_specs, 1, 0),
        describe("tfail", tfail_init, fail_specs, 1, 1),
        describe("tsplit", split_init, nullptr, 1, 2),
    };
    static const QEngFuncDesc* const list[] = {&descs[0], &descs[1], &descs[2], &descs[3],
                                               &descs[4], nullptr};
    return list;
}

}  // namespace detail

// An 8-bit raster header of the test operations (chunks of `chunk` lines), owned by the
// object.
struct RasterHeader {
    QEngHeaderStruct* h = nullptr;
    RasterHeader(int width, int lines, int chunk = detail::SourceArgs{}.chunk)
        : h(detail::make_raster(width, lines, chunk)) {}
    ~RasterHeader() { detail::free_header(h); }
    RasterHeader(const RasterHeader&) = delete;
    RasterHeader& operator=(const RasterHeader&) = delete;
};

// ---- Operations that expand into children of their node ----

// What the init of a parent composite works with: the graph that runs it, its node, its
// input headers and its state.
struct ParentOp {
    QFlow* graph = nullptr;
    QFlowNode* node = nullptr;
    QEngHeaderStruct** inputs = nullptr;
    QEBase* base = nullptr;
};

// The start of such an init: 1 when argv names the graph and the node; otherwise what the
// init returns, the state (when one was made) saying "QE-02: <name>: needs its graph".
inline int parent_op_begin(QEngArgv argv, QEngState** state, const char* name, ParentOp& op) {
    void* graph = nullptr;
    void* self = nullptr;
    void* input = nullptr;
    const int parsed = QEngParseArgs(argv, "qflow:v", nullptr, &graph, "qflow_engine:v", nullptr,
                                     &self, "input:h", nullptr, &input, QENG_ARGV_END);
    if (QEBase_New(&op.base, sizeof(QEBase), name) != 1) return 0;
    *state = &op.base->state;
    op.graph = static_cast<QFlow*>(graph);
    op.node = static_cast<QFlowNode*>(self);
    op.inputs = static_cast<QEngHeaderStruct**>(input);
    if (parsed != 1 || op.graph == nullptr || op.node == nullptr)
        return QEngSetError(*state, -1, "QE-02: %s: needs its graph", name);
    return 1;
}

// ---- Calling operations directly, as a host without a graph does ----

inline QEngWord word(const void* p) { return reinterpret_cast<QEngWord>(p); }

// An operation state made by name; ended (completely) with the object.
struct Direct {
    QEngState* st = nullptr;
    int init = 0;
    Direct(const char* name, std::vector<QEngWord> argv) {
        argv.push_back(QENG_ARGV_END);
        init = QEngCallInitByName(name, argv.data(), &st);
    }
    ~Direct() {
        if (st != nullptr) QEngAbsoluteCallEnd(st);
    }
    Direct(const Direct&) = delete;
    Direct& operator=(const Direct&) = delete;
    std::string message() const { return state_message(st); }
};

// Runs a no-input source through one-input one-output stages into a sink, each output
// chunk handed to the next stage in the same round, until the source's last chunk. False
// when a call fails or the source stops short of its last chunk.
inline bool run_direct_chain(QEngState* source, const std::vector<QEngState*>& stages,
                             QEngState* sink) {
    auto hand_on = [](const QEngChunk& from, QEngState* to) {
        QEngChunk& in = *to->inChunks[0];
        in = from;
        in.flags &= QENG_CHUNK_LAST | QENG_CHUNK_END_IMAGE;
        in.bufferRef = 0;
    };
    for (long guard = 0; guard < 10000000; ++guard) {
        *source->outChunks[0] = QEngChunk{};
        if (QEngCallProcess(source) < 1) return false;
        const QEngChunk out = *source->outChunks[0];
        if (out.bytes == 0 && !(out.flags & QENG_CHUNK_LAST)) return false;
        QEngChunk carried = out;
        for (QEngState* st : stages) {
            hand_on(carried, st);
            if (QEngCallProcess(st) < 1) return false;
            carried = *st->outChunks[0];
            *st->inChunks[0] = QEngChunk{};
        }
        hand_on(carried, sink);
        if (QEngCallProcess(sink) < 1) return false;
        *sink->inChunks[0] = QEngChunk{};
        if (out.flags & QENG_CHUNK_LAST) return true;
    }
    return false;
}

// Registers the five operations for as long as it lives (the engine's lock sections must
// exist).
class Registration {
public:
    Registration() { ok_ = QEngRegisterFuncDescList(detail::descriptor_list(), &handle_) == 1; }
    ~Registration() {
        if (handle_ != 0) QEngUnregisterFuncDescList(handle_);
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    bool ok() const { return ok_; }

private:
    QEngFuncDescHandle handle_ = 0;
    bool ok_ = false;
};

// A test with the lock sections made and the operations registered; the sink records are
// cleared before each test.
class FlowOpsTest : public ::testing::Test {
protected:
    void SetUp() override {
        made_sections_ = imgforge::lock_sections_create();
        registration_ = std::make_unique<Registration>();
        ASSERT_TRUE(registration_->ok());
        sink_clear();
    }
    void TearDown() override {
        registration_.reset();
        if (made_sections_) imgforge::lock_sections_destroy();
    }

private:
    std::unique_ptr<Registration> registration_;
    bool made_sections_ = false;
};

}  // namespace flowtest
