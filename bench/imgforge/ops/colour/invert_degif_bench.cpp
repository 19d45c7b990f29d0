// The colour edits over a 300 dpi A4 colour page (planar RGB, 8 bits), run by name through
// the call protocol in 32-line chunks, each beside its peer on the same bytes:
//   invert (every sample)             beside memcpy of the lines   goal >= 0.8 x
//   xyzzy with four colour pairs      beside memcpy of the lines   goal >= 0.5 x
//   degif of the page in 256 colours  beside unmap of it           goal >= 0.25 x
// The outputs are checked once before timing. One run each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine_session.h"
#include "pages.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"
#include "rows.h"

namespace {

// Shared by run_once and memcpy_page, so an operation and its memcpy peer walk the page in steps
// of the same size.
constexpr int chunk_lines = 32;

// The colour page, and the page in 3-3-2 colours: one index a pixel into a map of 256.
struct Pages {
    int width = 0, height = 0;
    // A reference to the colour page's own planes, not a copy, so that page has to outlive this
    // struct.
    const std::vector<std::uint8_t>& planes;
    std::vector<std::uint8_t> indices;
    std::vector<int> map;
};

// Built on the first call and kept. The benchmarks call this before their timing loops, so making
// the indices and the map stays out of the figures.
const Pages& pages() {
    static const Pages p = [] {
        const auto& colour = benchsupport::a4_colour_page_300dpi();
        Pages q{colour.width, colour.height, colour.planes, {}, {}};
        q.indices.resize(colour.pixel.size() / 3);
        for (std::size_t i = 0; i < q.indices.size(); ++i) {
            const std::uint8_t* v = &colour.pixel[3 * i];
            // Three bits of red, three of green, two of blue. For example (200, 100, 50) gives 6
            // << 5 | 3 << 2 | 0 = 204.
            q.indices[i] = std::uint8_t((v[0] >> 5) << 5 | (v[1] >> 5) << 2 | v[2] >> 6);
        }
        // The inverse of the packing above, as R, G, B triples with entry k at 3 * k. Index 204
        // gives 6 * 36, 3 * 36, 0 = (216, 108, 0). The factors keep the largest values within 8
        // bits: 7 * 36 = 252 and 3 * 85 = 255.
        for (int k = 0; k < 256; ++k) q.map.insert(q.map.end(), {(k >> 5) * 36, ((k >> 2) & 7) * 36, (k & 3) * 85});
        return q;
    }();
    return p;
}

using Engine = benchsupport::EngineSession;

// Owns the list hanging from h.rest and frees it on destruction, so pass it by get() and do not
// copy it: two copies would free the same list.
struct Header {
    QEngGenericHeader h{};
    Header(unsigned parts, bool mapped) {
        const Pages& p = pages();
        QEngInitGenericHeader(get());
        h.imageParts = parts;
        for (unsigned c = 0; c < parts; ++c) h.bitsPerSample[c] = 8;
        h.dimCount = 2;
        h.dims[0] = unsigned(p.width);
        h.dims[1] = unsigned(p.height);
        h.interleave = QENG_INTERLEAVE_SCANLINE;
        h.photometry = mapped ? QENG_COLOR_BUILD_MAP : QENG_COLOR_RGB_LINEAR;
        QEngHeaderFillInBytes(get());
        // The call's result is stored back into h.rest, which is also what the destructor frees.
        // The map goes in as 768 ints, three to a colour.
        if (mapped) h.rest = QEHdrSetHeaderInts(h.rest, "Photometry", "values", p.map.data(), int(p.map.size()), 3);
    }
    ~Header() { QEHdrFree(h.rest); }
    QEngHeaderStruct* get() { return reinterpret_cast<QEngHeaderStruct*>(&h); }
};

// One pass of op over the page; each output chunk goes to sink. False when a call fails.
bool run_once(const char* op, const std::vector<QEngWord>& args, QEngHeaderStruct* in, const std::uint8_t* data,
              std::size_t line, const std::function<void(const QEngChunk&)>& sink) {
    QEngHeaderStruct* inputs[2] = {in, nullptr};
    // An argument's values end with 0 and the whole list with QENG_ARGV_END, so args must bring
    // its own closing zeros.
    std::vector<QEngWord> argv = {QEngWord("input:h"), QEngWord(inputs), 0};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(QENG_ARGV_END);
    // Starts null so that the end of the function can tell whether a failed init left a state to
    // be ended.
    QEngState* st = nullptr;
    bool ok = QEngCallInitByName(op, argv.data(), &st) == 1;
    const int height = int(in->dims[1]);
    for (int y = 0; ok && y < height; y += chunk_lines) {
        // The last chunk may be short: 100 lines go in as 32, 32, 32 and 4, and only that last one
        // carries QENG_CHUNK_LAST.
        const int n = std::min(chunk_lines, height - y);
        QEngChunk* c = st->inChunks[0];
        *c = QEngChunk{};
        c->data = const_cast<std::uint8_t*>(data) + std::size_t(y) * line;
        c->lines = n;
        c->bytes = int(std::size_t(n) * line);
        c->flags = y + n >= height ? QENG_CHUNK_LAST : 0;
        const int r = QEngCallProcess(st);
        ok = r == 1 || r == 2;
        // A successful call may have no output yet, so a null data pointer is passed over and not
        // taken as a failure.
        if (ok && st->outChunks[0]->data != nullptr) sink(*st->outChunks[0]);
    }
    // Window shapes hold the last lines until asked again.
    for (int extra = 0; ok && extra < 4; ++extra) {
        *st->inChunks[0] = QEngChunk{};
        // These chunks are empty and carry no flag. All four calls are made unless one fails, and
        // those that yield no bytes do not reach the sink.
        const int r = QEngCallProcess(st);
        ok = r == 1 || r == 2;
        if (ok && st->outChunks[0]->data != nullptr && st->outChunks[0]->bytes > 0) sink(*st->outChunks[0]);
    }
    if (st != nullptr) QEngCallEnd(st);
    return ok;
}

// Joins the output chunks into one buffer. A failed run drops what had come so far and returns an
// empty vector, so callers detect failure by comparing sizes.
std::vector<std::uint8_t> collect(const char* op, const std::vector<QEngWord>& args, QEngHeaderStruct* in,
                                  const std::uint8_t* data, std::size_t line) {
    std::vector<std::uint8_t> out;
    if (!run_once(op, args, in, data, line, [&](const QEngChunk& c) { out.insert(out.end(), c.data, c.data + c.bytes); }))
        out.clear();
    return out;
}

// An iteration is a whole run_once, so init, the trailing empty calls and the end are all in the
// measured time.
void timed(benchmark::State& state, const char* op, const std::vector<QEngWord>& args, QEngHeaderStruct* in,
           const std::uint8_t* data, std::size_t line) {
    for (auto _ : state)
        if (!run_once(op, args, in, data, line, [](const QEngChunk& c) { benchmark::DoNotOptimize(c.data); })) {
            state.SkipWithError("the operation failed");
            // SkipWithError does not leave the loop by itself.
            break;
        }
    // Counts input bytes: three a pixel for the planar page, one for the indices.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(line) * in->dims[1]);
}

// The peer: the page's lines copied 32 at a time into a chunk buffer.
void memcpy_page(benchmark::State& state) {
    const Pages& p = pages();
    const std::size_t line = std::size_t(p.width) * 3;
    std::vector<std::uint8_t> chunk(line * chunk_lines);
    for (auto _ : state)
        for (int y = 0; y < p.height; y += chunk_lines) {
            const int n = std::min(chunk_lines, p.height - y);
            std::memcpy(chunk.data(), p.planes.data() + std::size_t(y) * line, std::size_t(n) * line);
            // The copy is never read, so without this and the clobber below the compiler could
            // drop the memcpy.
            benchmark::DoNotOptimize(chunk.data());
            benchmark::ClobberMemory();
        }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(line) * p.height);
}

void invert_page(benchmark::State& state) {
    // Declared before the header, so it is destroyed after it.
    Engine engine;
    const Pages& p = pages();
    Header h(3, false);
    const std::size_t line = std::size_t(p.width) * 3;
    const auto out = collect("invert", {}, h.get(), p.planes.data(), line);
    bool right = out.size() == p.planes.size();
    // A sample every 4099 bytes is enough to catch a wrong result; an input of 200 must come out
    // as 55. The size test before it keeps the index in range and also catches a failed run.
    for (std::size_t i = 0; right && i < out.size(); i += 4099) right = out[i] == 255 - p.planes[i];
    if (!right) {
        state.SkipWithError("invert gave a wrong page");
        return;
    }
    timed(state, "invert", {}, h.get(), p.planes.data(), line);
}

void xyzzy_page(benchmark::State& state) {
    Engine engine;
    const Pages& p = pages();
    Header h(3, false);
    const std::size_t line = std::size_t(p.width) * 3;
    // Four colours of the page: the first pixels of four lines.
    std::vector<int> in, out;
    for (int k = 0; k < 4; ++k) {
        const std::size_t at = std::size_t(k) * 700 * line + 37;
        // A line holds its R, G and B rows in turn, so the samples of one pixel lie a page width
        // apart.
        for (int c = 0; c < 3; ++c) in.push_back(p.planes[at + std::size_t(c) * std::size_t(p.width)]);
        out.insert(out.end(), {k, k, k});
    }
    std::vector<QEngWord> args = {QEngWord("incolor:#i")};
    // The arguments are addresses of the vector's own ints. The loop variable must be a reference,
    // and in and out must not grow from here on, or the pointers would dangle.
    for (const int& v : in) args.push_back(QEngWord(&v));
    args.insert(args.end(), {0, QEngWord("outcolor:#i")});
    for (const int& v : out) args.push_back(QEngWord(&v));
    args.push_back(0);
    const auto got = collect("xyzzy", args, h.get(), p.planes.data(), line);
    // The pixel picked for k = 1, which must have become (1, 1, 1); its red and green are tested.
    const std::size_t at = 700 * line + 37;
    if (got.size() != p.planes.size() || got[at] != 1 || got[at + std::size_t(p.width)] != 1) {
        state.SkipWithError("xyzzy gave a wrong page");
        return;
    }
    timed(state, "xyzzy", args, h.get(), p.planes.data(), line);
}

void unmap_page(benchmark::State& state) {
    Engine engine;
    const Pages& p = pages();
    Header h(1, true);
    // One index a pixel, so a line is as many bytes as the page is wide.
    timed(state, "unmap", {}, h.get(), p.indices.data(), std::size_t(p.width));
}

void degif_page(benchmark::State& state) {
    Engine engine;
    const Pages& p = pages();
    Header h(1, true);
    const std::size_t line = std::size_t(p.width);
    // The first line is plain: unmap's colours.
    const auto smooth = collect("degif", {}, h.get(), p.indices.data(), line);
    const auto plain = collect("unmap", {}, h.get(), p.indices.data(), line);
    // Two failed runs would both be empty and so equal in size, which is why the size is also held
    // against the page's. Three samples come out for an index, hence 3 * line for the first output
    // line.
    if (smooth.size() != plain.size() || smooth.size() != p.planes.size() ||
        !std::equal(plain.begin(), plain.begin() + long(3 * line), smooth.begin())) {
        state.SkipWithError("degif gave a wrong page");
        return;
    }
    timed(state, "degif", {}, h.get(), p.indices.data(), line);
}

}  // namespace

BENCHMARK(memcpy_page)->Unit(benchmark::kMillisecond);
BENCHMARK(invert_page)->Unit(benchmark::kMillisecond);
BENCHMARK(xyzzy_page)->Unit(benchmark::kMillisecond);
BENCHMARK(unmap_page)->Unit(benchmark::kMillisecond);
BENCHMARK(degif_page)->Unit(benchmark::kMillisecond);

// The rows find their benchmarks by the names BENCHMARK takes from the functions, so renaming a
// function means changing its row too.
BENCHROWS(benchrows::speed_at_least("invert_page", "memcpy_page", 0.8),
          benchrows::speed_at_least("xyzzy_page", "memcpy_page", 0.5),
          benchrows::speed_at_least("degif_page", "unmap_page", 0.25));
BENCHROWS_MAIN();
