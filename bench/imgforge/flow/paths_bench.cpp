// Throughput of the data-path operations on the 300 dpi A4 grey page, called as a host
// without a graph calls them (32 lines a call): nbranch to three outputs, nsplit into four
// windows and an 8-bit bitblt of a 1200 x 1600 rectangle, each beside memcpy of the bytes
// the operation writes, written as the operations write them: 32 page lines at a time
// into one reused chunk buffer. Every output is checked once before anything is timed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "pages.h"
#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"
#include "rows.h"

namespace {

constexpr int chunk_lines = 32;

using Bytes = std::vector<unsigned char>;
QEngWord w(const void* p) { return reinterpret_cast<QEngWord>(p); }

struct Engine {
    Engine() {
        QEngineDisableRegistryLoad(1);
        if (QEngineInit() != 1 || QEngineRegister(nullptr) != 1) throw std::runtime_error("engine start");
    }
};
Engine& engine() {
    static Engine e;
    return e;
}

const benchsupport::GreyPage& page() { return benchsupport::a4_grey_page_300dpi(); }

QEngGenericHeader grey(int width, int height) {
    QEngGenericHeader h{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = 1;
    h.bitsPerSample[0] = 8;
    h.dimCount = 2;
    h.dims[0] = unsigned(width);
    h.dims[1] = unsigned(height);
    h.interleave = QENG_INTERLEAVE_SCANLINE;
    QEngHeaderFillInBytes(reinterpret_cast<QEngHeaderStruct*>(&h));
    return h;
}

// One run of the operation over its inputs (each width bytes a line), 32 lines a call;
// every output chunk's bytes are copied to outs when given, else only counted.
std::size_t run(const char* name, std::vector<QEngWord> args, const std::vector<QEngHeaderStruct*>& headers,
                const std::vector<const Bytes*>& images, std::vector<Bytes>* outs) {
    std::vector<QEngHeaderStruct*> list = headers;
    list.push_back(nullptr);
    std::vector<QEngWord> argv = {w("input:h"), w(list.data()), 0};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    if (QEngCallInitByName(name, argv.data(), &st) != 1) throw std::runtime_error(name);
    const int n_out = st->numOutputs;
    if (outs != nullptr) outs->assign(std::size_t(n_out), Bytes{});
    std::size_t written = 0;
    std::vector<std::size_t> at(headers.size(), 0);
    std::vector<std::size_t> line(headers.size());
    for (std::size_t i = 0; i < headers.size(); ++i) line[i] = std::size_t(QEngHeaderGetTotalBytes(headers[i]));
    for (int call = 0; call < 100000; ++call) {
        bool fed = false;
        for (std::size_t i = 0; i < headers.size(); ++i) {
            QEngChunk* c = st->inChunks[i];
            *c = QEngChunk{};
            const std::size_t lines = images[i]->size() / line[i];
            if (at[i] > lines) continue;
            const std::size_t n = std::min<std::size_t>(chunk_lines, lines - at[i]);
            c->data = const_cast<unsigned char*>(images[i]->data()) + at[i] * line[i];
            c->bytes = int(n * line[i]);
            c->lines = int(n);
            at[i] += n;
            if (at[i] == lines) {
                c->flags = QENG_CHUNK_LAST;
                at[i] = lines + 1;
            }
            fed = true;
        }
        if (QEngCallProcess(st) < 1) throw std::runtime_error("process");
        bool any = false;
        for (int k = 0; k < n_out; ++k) {
            const QEngChunk* o = st->outChunks[k];
            if (o == nullptr || o->bytes <= 0) continue;
            any = true;
            written += std::size_t(o->bytes);
            if (outs != nullptr) (*outs)[std::size_t(k)].insert((*outs)[std::size_t(k)].end(), o->data, o->data + o->bytes);
        }
        if (!fed && !any) break;
    }
    QEngCallEnd(st);
    return written;
}

struct Job {
    const char* name;
    std::vector<QEngWord> args;
    std::vector<QEngHeaderStruct*> headers;
    std::vector<const Bytes*> images;
    std::size_t written = 0;
};

// Geometry shared by the jobs and their checks.
int copies = 3;
int windows[16];
// The source is fed at the destination's pace, so its rectangle starts at its first row.
int position[2] = {600, 0}, offset[2] = {100, 0}, size[2] = {1200, 1600};

const Bytes& page_bytes() {
    static const Bytes b(page().pixels.begin(), page().pixels.end());
    return b;
}

// The jobs, each checked against a plain computation on first use.
Job& job(int which) {
    static QEngGenericHeader full = grey(page().width, page().height);
    static QEngGenericHeader source = grey(1300, 1600);
    static Bytes source_bytes;
    static Job jobs[3];
    static bool made = false;
    if (!made) {
        engine();
        const int W = page().width, H = page().height;
        const int hw = W / 2, hh = H / 2;
        const int wins[16] = {0, 0, hw, hh, hw, 0, W - hw, hh, 0, hh, hw, H - hh, hw, hh, W - hw, H - hh};
        std::memcpy(windows, wins, sizeof wins);
        jobs[0] = {"nbranch", {w("copies:i"), w(&copies), 0}, {reinterpret_cast<QEngHeaderStruct*>(&full)}, {&page_bytes()}};
        std::vector<QEngWord> win_args = {w("window:#i")};
        for (int& v : windows) win_args.push_back(w(&v));
        win_args.push_back(0);
        jobs[1] = {"nsplit", win_args, {reinterpret_cast<QEngHeaderStruct*>(&full)}, {&page_bytes()}};
        source_bytes.resize(1300u * 1600u);
        for (int y = 0; y < 1600; ++y) std::memcpy(source_bytes.data() + y * 1300, page_bytes().data() + std::size_t(y + 900) * W, 1300);
        jobs[2] = {"bitblt",
                   {w("position:ii"), w(&position[0]), w(&position[1]), 0, w("offset:ii"), w(&offset[0]), w(&offset[1]), 0,
                    w("size:ii"), w(&size[0]), w(&size[1]), 0},
                   {reinterpret_cast<QEngHeaderStruct*>(&full), reinterpret_cast<QEngHeaderStruct*>(&source)},
                   {&page_bytes(), &source_bytes}};
        const Bytes& p = page_bytes();
        std::vector<Bytes> outs;
        jobs[0].written = run(jobs[0].name, jobs[0].args, jobs[0].headers, jobs[0].images, &outs);
        for (const Bytes& o : outs)
            if (o != p) throw std::runtime_error("nbranch output differs");
        jobs[1].written = run(jobs[1].name, jobs[1].args, jobs[1].headers, jobs[1].images, &outs);
        for (int k = 0; k < 4; ++k) {
            const int* v = windows + 4 * k;
            Bytes want;
            for (int y = v[1]; y < v[1] + v[3]; ++y) want.insert(want.end(), p.begin() + y * W + v[0], p.begin() + y * W + v[0] + v[2]);
            if (outs[std::size_t(k)] != want) throw std::runtime_error("nsplit output differs");
        }
        jobs[2].written = run(jobs[2].name, jobs[2].args, jobs[2].headers, jobs[2].images, &outs);
        Bytes want = p;
        for (int y = 0; y < size[1]; ++y)
            std::memcpy(want.data() + std::size_t(position[1] + y) * W + position[0],
                        source_bytes.data() + std::size_t(offset[1] + y) * 1300 + offset[0], std::size_t(size[0]));
        if (outs[0] != want) throw std::runtime_error("bitblt output differs");
        made = true;
    }
    return jobs[which];
}

void ours(benchmark::State& state, int which) {
    Job& j = job(which);
    for (auto _ : state) benchmark::DoNotOptimize(run(j.name, j.args, j.headers, j.images, nullptr));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(j.written));
}

// memcpy of the bytes the operation writes, 32 page lines at a time into a reused buffer.
void peer(benchmark::State& state, int which) {
    Job& j = job(which);
    const Bytes& p = page_bytes();
    const std::size_t chunk = std::size_t(chunk_lines) * std::size_t(page().width);
    Bytes out(chunk);
    for (auto _ : state) {
        for (std::size_t at = 0; at < j.written; at += chunk) {
            const std::size_t from = at % p.size();
            std::memcpy(out.data(), p.data() + from, std::min({chunk, j.written - at, p.size() - from}));
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(j.written));
}

BENCHMARK_CAPTURE(ours, nbranch_3_outputs, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(peer, nbranch_3_outputs_memcpy, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ours, nsplit_4_windows, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(peer, nsplit_4_windows_memcpy, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ours, bitblt_8bit, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(peer, bitblt_8bit_memcpy, 2)->Unit(benchmark::kMillisecond);

// No goal is set: each operation prints beside memcpy of the bytes it writes.
BENCHROWS(benchrows::info("ours/nbranch_3_outputs", "peer/nbranch_3_outputs_memcpy"),
          benchrows::info("ours/nsplit_4_windows", "peer/nsplit_4_windows_memcpy"),
          benchrows::info("ours/bitblt_8bit", "peer/bitblt_8bit_memcpy"));

}  // namespace

BENCHROWS_MAIN();
