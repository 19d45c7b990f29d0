// The text encodings against coreutils on the same 100 MB of random bytes: Base64 and
// Base16 both ways beside `base64 -w0` / `base64 -d` and `basenc --base16 -w0` /
// `basenc --base16 -d` (a process each, writing to /dev/null), and Ascii85 both ways
// beside our own Base64, and Ascii85 encoding with lines of 76 characters. Ours runs
// through the engine by name, fed the file in chunks of 1 MB, into a buffer the consumer
// lends. Before timing, each of our encodings is checked against the peer's file (Ascii85's
// lines against its text without them).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "qeng_argv.h"
#include "qeng_compdata.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"
#include "qeng_types.h"
#include "rows.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t data_bytes = 100u << 20;
const std::string folder = "/tmp/imgf_textenc_bench";

const Bytes& random_data() {
    static const Bytes d = [] {
        std::mt19937_64 rng(151);
        Bytes b(data_bytes);
        for (std::size_t k = 0; k + 8 <= b.size(); k += 8) {
            const std::uint64_t v = rng();
            for (int j = 0; j < 8; ++j) b[k + std::size_t(j)] = std::uint8_t(v >> (8 * j));
        }
        return b;
    }();
    return d;
}

void write_file(const std::string& path, const Bytes& b) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool started() {
    static const bool ok = QEngineDisableRegistryLoad(1), done = QEngineInit() == 1 && QEngineRegister(nullptr) == 1;
    (void)ok;
    return done;
}

// The consumer's buffer, kept across runs so that its pages fault in once, as the peer
// writing to /dev/null touches no fresh memory either: the output is its first size bytes.
struct Output {
    Bytes buffer;
    std::size_t size = 0;
    bool operator==(const Bytes& b) const {
        return size == b.size() && std::equal(b.begin(), b.end(), buffer.begin());
    }
};

// Records of the state's chunk queue the operation released: the caller's to clear.
void collect_released(QEngState* st) {
    for (int i = 0; st->chunkQueue != nullptr && i < st->queueLength && st->chunkQueue[i] != nullptr; ++i)
        if (st->chunkQueue[i]->flags & QENG_CHUNK_RELEASED) *st->chunkQueue[i] = QEngChunk{};
}

// Runs op over data as a coded stream whose stack holds codes (bottom first) into out, left
// empty when a call fails. Each call lends the engine the free rest of out's buffer as a
// managed output record, as a pipeline's consumer does, so the coder writes in place.
void run_engine(const char* op, const char* method, bool decode, const Bytes& data, std::vector<int> codes,
                Output& out, const int* line_length = nullptr) {
    QEngGenericHeader raw{};
    auto* rh = reinterpret_cast<QEngHeaderStruct*>(&raw);
    QEngInitGenericHeader(rh);
    raw.type = QENG_HDR_TYPE_INTERNAL;
    raw.imageParts = 1;
    raw.bitsPerSample[0] = 8;
    raw.dimCount = 2;
    raw.dims[0] = 16;
    raw.dims[1] = 16;
    QEngHeaderFillInBytes(rh);
    raw.preferredChunk = 1u << 21;
    QEngHeaderStruct* h = rh->copy(rh);
    QEngCompressionData* comp = nullptr;
    QEngCreateCompressionData(&comp);
    for (int c : codes) QEngPushCompressionData(comp, c, nullptr);
    QEngSaveCompressionData(h, comp);
    comp->free(comp);
    QEngHeaderStruct* inputs[2] = {h, nullptr};
    std::vector<QEngWord> argv = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(inputs), 0};
    if (decode) argv.insert(argv.end(), {reinterpret_cast<QEngWord>("decode:"), 0});
    if (method != nullptr)
        argv.insert(argv.end(), {reinterpret_cast<QEngWord>("method:s"), reinterpret_cast<QEngWord>(method), 0});
    if (line_length != nullptr)
        argv.insert(argv.end(),
                    {reinterpret_cast<QEngWord>("linelength:i"), reinterpret_cast<QEngWord>(line_length), 0});
    argv.push_back(QENG_ARGV_END);
    if (out.buffer.size() < data.size() * 2 + 16) out.buffer.resize(data.size() * 2 + 16);
    out.size = 0;
    QEngState* st = nullptr;
    bool ok = QEngCallInitByName(op, argv.data(), &st) == 1;
    if (ok) {
        constexpr std::size_t piece = 1u << 20;  // a pipeline's chunks, not the whole file
        bool more = true;
        for (int call = 0; ok && more && call < 1000000; ++call) {
            QEngChunk* in = st->inChunks[0];
            *in = QEngChunk{};
            const std::size_t at = std::size_t(call) * piece;
            if (at < data.size()) {
                const std::size_t n = std::min(piece, data.size() - at);
                in->data = const_cast<std::uint8_t*>(data.data() + at);
                in->bytes = int(n);
                in->lines = int(n);
                in->flags = at + n >= data.size() ? QENG_CHUNK_LAST : 0;
            }
            QEngChunk* o = st->outChunks[0];
            *o = QEngChunk{};
            o->data = out.buffer.data() + out.size;
            o->capacity = int(std::min<std::size_t>(out.buffer.size() - out.size, 1u << 30));
            o->flags = QENG_CHUNK_MANAGED;
            const int r = QEngCallProcess(st);
            *in = QEngChunk{};
            ok = r == 1 || r == 2;
            const std::size_t made = std::size_t(std::max(o->bytes, 0));
            if (ok && made > 0) {
                // An operation may answer from a buffer of its own.
                ok = made <= out.buffer.size() - out.size;
                if (ok && o->data != out.buffer.data() + out.size)
                    std::memcpy(out.buffer.data() + out.size, o->data, made);
                out.size += made;
            }
            if (o->flags & QENG_CHUNK_LAST) more = false;
            *o = QEngChunk{};
            collect_released(st);
        }
    }
    if (!ok) out.size = 0;
    if (st != nullptr) QEngCallEnd(st);
    h->free(h);
}

Bytes run_engine(const char* op, const char* method, bool decode, const Bytes& data, std::vector<int> codes,
                 const int* line_length = nullptr) {
    Output out;
    run_engine(op, method, decode, data, std::move(codes), out, line_length);
    return Bytes(out.buffer.begin(), out.buffer.begin() + std::ptrdiff_t(out.size));
}

struct Case {
    const char* op;
    const char* method;
    int code;
    const char* peer_encode;  // coreutils, or null
    const char* peer_decode;
    const int* line_length = nullptr;
};
const Case b64{"asciiarmor", "base64", QENG_COMP_BASE64, "base64 -w0", "base64 -d"};
const Case b16{"asciiarmor", "base16", QENG_COMP_BASE16, "basenc --base16 -w0", "basenc --base16 -d"};
const Case a85{"ascii85", nullptr, QENG_COMP_ASCII85, nullptr, nullptr};
const int l76 = 76;
const Case a85_lines{"ascii85", nullptr, QENG_COMP_ASCII85, nullptr, nullptr, &l76};

// Ascii85's text in lines of l76, a line feed after each full one; the end marker unbroken.
Bytes in_lines(const Bytes& text) {
    Bytes b;
    const std::size_t n = text.size() - 2;
    for (std::size_t k = 0; k < n; k += l76) {
        b.insert(b.end(), text.begin() + std::ptrdiff_t(k), text.begin() + std::ptrdiff_t(std::min(n, k + l76)));
        if (k + l76 <= n) b.push_back('\n');
    }
    b.insert(b.end(), {'~', '>'});
    return b;
}

// The encoded file of a case, made by ours and checked against the peer's once.
const Bytes& encoded(const Case& c) {
    static Bytes texts[4];
    Bytes& t = texts[&c == &b64 ? 0 : &c == &b16 ? 1 : &c == &a85 ? 2 : 3];
    if (t.empty() && c.line_length != nullptr) {
        t = run_engine(c.op, c.method, false, random_data(), {QENG_COMP_DEFLATE}, c.line_length);
        if (t != in_lines(encoded(a85))) std::fprintf(stderr, "%s: the lines differ from the text\n", c.op);
    } else if (t.empty()) {
        std::system(("mkdir -p " + folder).c_str());
        write_file(folder + "/data", random_data());
        t = run_engine(c.op, c.method, false, random_data(), {QENG_COMP_DEFLATE});
        write_file(folder + "/" + c.op + (c.method ? c.method : ""), t);
        if (c.peer_encode != nullptr) {
            std::system((std::string(c.peer_encode) + " " + folder + "/data > " + folder + "/peer").c_str());
            if (read_file(folder + "/peer") != t) std::fprintf(stderr, "%s: ours differs from the peer's\n", c.op);
        }
    }
    return t;
}

void ours_encode(benchmark::State& state, const Case* c) {
    if (!started()) return state.SkipWithError("engine");
    const Bytes& want = encoded(*c);
    // The untimed run checks the output and leaves out's pages in place for the timed ones.
    Output out;
    run_engine(c->op, c->method, false, random_data(), {QENG_COMP_DEFLATE}, out, c->line_length);
    if (!(out == want)) return state.SkipWithError("output differs");
    for (auto _ : state) {
        run_engine(c->op, c->method, false, random_data(), {QENG_COMP_DEFLATE}, out, c->line_length);
        if (out.size != want.size()) return state.SkipWithError("output differs");
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(data_bytes));
}

void ours_decode(benchmark::State& state, const Case* c) {
    if (!started()) return state.SkipWithError("engine");
    const Bytes& text = encoded(*c);
    Output out;
    run_engine(c->op, nullptr, true, text, {QENG_COMP_DEFLATE, c->code}, out);
    if (!(out == random_data())) return state.SkipWithError("does not decode back");
    for (auto _ : state) {
        run_engine(c->op, nullptr, true, text, {QENG_COMP_DEFLATE, c->code}, out);
        if (out.size != data_bytes) return state.SkipWithError("does not decode back");
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(data_bytes));
}

void peer(benchmark::State& state, const Case* c, bool decode) {
    if (!started()) return state.SkipWithError("engine");
    encoded(*c);
    const std::string file = folder + "/" + (decode ? std::string(c->op) + c->method : "data");
    const std::string cmd = std::string(decode ? c->peer_decode : c->peer_encode) + " " + file + " > /dev/null";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) return state.SkipWithError(cmd.c_str());
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(data_bytes));
}

BENCHMARK_CAPTURE(ours_encode, base64, &b64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(peer, base64_encode_coreutils, &b64, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ours_decode, base64, &b64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(peer, base64_decode_coreutils, &b64, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ours_encode, base16, &b16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(peer, base16_encode_coreutils, &b16, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ours_decode, base16, &b16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(peer, base16_decode_coreutils, &b16, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ours_encode, ascii85, &a85)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ours_decode, ascii85, &a85)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ours_encode, ascii85_linelength_76, &a85_lines)->Unit(benchmark::kMillisecond)->UseRealTime();

// No goal is set: ours prints beside coreutils, Ascii85 beside our Base64, and its lines of
// 76 beside it without lines.
BENCHROWS(benchrows::info("ours_encode/base64", "peer/base64_encode_coreutils"),
          benchrows::info("ours_decode/base64", "peer/base64_decode_coreutils"),
          benchrows::info("ours_encode/base16", "peer/base16_encode_coreutils"),
          benchrows::info("ours_decode/base16", "peer/base16_decode_coreutils"),
          benchrows::info("ours_encode/ascii85", "ours_encode/base64"),
          benchrows::info("ours_decode/ascii85", "ours_decode/base64"),
          benchrows::info("ours_encode/ascii85_linelength_76", "ours_encode/ascii85"));

}  // namespace

BENCHROWS_MAIN();
