// The image-combining operations on a 300 dpi A4 page, run by name through the call
// protocol in 32-line chunks: 8-bit math by operator and by equation, 16-bit math, and
// nmerge of opaque inputs (a full page under a half page placed at a column offset), each beside
// a plain memory copy of its output bytes (the physical limit). Output lines are checked
// once against the rule before timing. 8-bit math runs its byte rules on the vector unit
// the process chose: run again with IMGF_SCALAR_KERNELS=1 for the baseline kernels.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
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

// A whole picture in memory. Row y starts at y * line, where line is the row's byte count taken
// from the header, so the pixels and the header must be built together.
struct Image {
    QEngGenericHeader header{};
    std::vector<unsigned char> data;
    std::size_t line = 0;
    int lines = 0;
};

// Fills any size from the one grey page by wrapping its rows and columns with modulo, then writes
// the pixels at 8 or 16 bits. Any depth other than 8 takes the 16-bit path.
Image grey_image(int width, int height, int depth, unsigned salt) {
    const auto& page = benchsupport::a4_grey_page_300dpi();
    Image im;
    auto* h = reinterpret_cast<QEngHeaderStruct*>(&im.header);
    QEngInitGenericHeader(h);
    im.header.imageParts = 1;
    im.header.bitsPerSample[0] = unsigned(depth);
    im.header.dimCount = 2;
    im.header.dims[0] = unsigned(width);
    im.header.dims[1] = unsigned(height);
    // The depth and dimensions must be in the header before this call, as the row length read next
    // is worked out from them.
    QEngHeaderFillInBytes(h);
    im.line = std::size_t(QEngHeaderGetTotalBytes(h));
    im.lines = height;
    im.data.resize(im.line * std::size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // The salt adds a diagonal ramp modulo 256, so two images differ but repeat exactly on
            // every run. With salt 3, a pixel of 250 at x + y = 4 becomes 262 & 255 = 6; salt 0
            // leaves the page as it is.
            const unsigned v = (page.pixels[std::size_t(y % page.height) * std::size_t(page.width) +
                                            std::size_t(x % page.width)] + salt * unsigned(x + y)) & 255u;
            if (depth == 8) im.data[std::size_t(y) * im.line + std::size_t(x)] = std::uint8_t(v);
            else {
                // Multiplying by 257 spreads 0..255 over the full 16-bit range: 128 becomes 32896
                // and 255 becomes 65535.
                const std::uint16_t w = std::uint16_t(v * 257u);
                std::memcpy(&im.data[std::size_t(y) * im.line + 2 * std::size_t(x)], &w, 2);
            }
        }
    return im;
}

// The argument only selects: 0 gives the plain page, anything else the one built with salt 3. Both
// are built on the first call and kept, so callers fetch them before the timed loop.
const Image& page8(unsigned salt) {
    static const Image a = grey_image(2480, 3508, 8, 0), b = grey_image(2480, 3508, 8, 3);
    return salt == 0 ? a : b;
}
const Image& half8() {
    static const Image h = grey_image(1240, 1754, 8, 5);
    return h;
}
const Image& page16(unsigned salt) {
    static const Image a = grey_image(2480, 3508, 16, 0), b = grey_image(2480, 3508, 16, 3);
    return salt == 0 ? a : b;
}

// Holds the engine up for one scope, undoing registration and start-up in reverse order. Each case
// declares it first, so it outlives the runs made in that case.
class Engine {
public:
    Engine() {
        QEngineDisableRegistryLoad(1);
        QEngineInit();
        QEngineRegister(nullptr);
    }
    ~Engine() {
        QEngineUnregister();
        QEngineEnd();
    }
};

// Runs the operation over the images; check sees each output chunk. Output bytes.
template <class Check>
std::size_t run_once(const char* name, std::vector<QEngWord> args, const std::vector<const Image*>& images,
                     Check&& check) {
    std::vector<QEngHeaderStruct*> headers;
    for (const Image* im : images)
        headers.push_back(reinterpret_cast<QEngHeaderStruct*>(const_cast<QEngGenericHeader*>(&im->header)));
    headers.push_back(nullptr);
    // Each option is a name, its values and a 0. The caller's args must bring their own closing 0,
    // as only the end mark is added after them.
    std::vector<QEngWord> argv = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(headers.data()), 0};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    if (QEngCallInitByName(name, argv.data(), &st) != 1) {
        QEngCallEnd(st);
        return 0;
    }
    constexpr int chunk_lines = 32;  // the inputs' preferred chunk, so no input backs up
    std::size_t out_bytes = 0;
    // The next unfed line of each image; images of different heights run out at different calls.
    std::vector<int> at(images.size(), 0);
    // The cap only stops an operation that never finishes: a 3508-line page needs 110 feeding
    // calls.
    for (int call = 0; call < 100000; ++call) {
        bool fed = false;
        for (std::size_t i = 0; i < images.size(); ++i) {
            // The chunk is cleared on each call, so an image that has run out offers an empty
            // chunk instead of its old lines and flags.
            QEngChunk* c = st->inChunks[i];
            *c = QEngChunk{};
            const Image& im = *images[i];
            if (at[i] >= im.lines) continue;
            const int n = std::min(chunk_lines, im.lines - at[i]);
            c->data = const_cast<unsigned char*>(im.data.data()) + std::size_t(at[i]) * im.line;
            c->lines = n;
            c->bytes = int(std::size_t(n) * im.line);
            at[i] += n;
            // The flag travels with the final lines: for 3508 lines, the 110th chunk holds the
            // remaining 20 and carries it.
            c->flags = at[i] >= im.lines ? QENG_CHUNK_LAST : 0;
            fed = true;
        }
        if (QEngCallProcess(st) < 1) break;
        const QEngChunk* o = st->outChunks[0];
        if (o->bytes > 0) {
            check(o);
            out_bytes += std::size_t(o->bytes);
        }
        // Once the inputs are used up, calls go on while output still comes. A call that neither
        // fed nor produced anything ends the loop even without the last flag.
        if ((o->flags & QENG_CHUNK_LAST) || (!fed && o->bytes <= 0)) break;
    }
    QEngCallEnd(st);
    return out_bytes;
}

// Runs once with the check, then times runs with an empty check, so comparing pixels costs nothing
// in the result. Each timed run still includes the operation's start and end.
void math_case(benchmark::State& state, const char* spec, const char* text, int depth) {
    Engine engine;
    const Image& a = depth == 8 ? page8(0) : page16(0);
    const Image& b = depth == 8 ? page8(1) : page16(1);
    std::vector<QEngWord> args = {reinterpret_cast<QEngWord>(spec), reinterpret_cast<QEngWord>(text), 0};
    bool checked = false, right = true;
    // The first line: ADD and PRI+SEC both give the clamped sum.
    auto check = [&](const QEngChunk* o) {
        // Later chunks return here, so only the page's first line is compared.
        if (checked) return;
        checked = true;
        for (std::size_t x = 0; x < 2480; ++x) {
            unsigned p, s, g;
            if (depth == 8) {
                p = a.data[x], s = b.data[x], g = o->data[x];
                // For example, 200 + 100 = 300 must come out as 255.
                right = right && g == std::min(p + s, 255u);
            } else {
                std::uint16_t w[3];
                std::memcpy(&w[0], &a.data[2 * x], 2);
                std::memcpy(&w[1], &b.data[2 * x], 2);
                std::memcpy(&w[2], o->data + 2 * x, 2);
                // The sum is formed in unsigned, so 40000 + 30000 reaches 70000 before it is
                // clamped to 65535.
                right = right && w[2] == std::min(unsigned(w[0]) + w[1], 65535u);
            }
        }
    };
    std::size_t bytes = run_once("math", args, {&a, &b}, check);
    if (bytes == 0 || !right) {
        state.SkipWithError("wrong or no output");
        return;
    }
    for (auto _ : state) bytes = run_once("math", args, {&a, &b}, [](const QEngChunk*) {});
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}

void math8_operator(benchmark::State& state) { math_case(state, "operator:s", "ADD", 8); }
void math8_equation(benchmark::State& state) { math_case(state, "equation:s", "PRI+SEC", 8); }
void math16_operator(benchmark::State& state) { math_case(state, "operator:s", "ADD", 16); }
void math16_equation(benchmark::State& state) { math_case(state, "equation:s", "PRI+SEC", 16); }

void nmerge_opaque(benchmark::State& state) {
    Engine engine;
    const Image& a = page8(0);
    const Image& b = half8();
    // The half page covers columns 600 to 1839 and rows 0 to 1753.
    int offset[2] = {600, 0};  // rows in step: no input waits to be used
    std::vector<QEngWord> args = {reinterpret_cast<QEngWord>("offset:#i"), reinterpret_cast<QEngWord>(&offset[0]),
                                  reinterpret_cast<QEngWord>(&offset[1]), 0};
    // Counts output lines across chunks, so every line is checked, however the operation divides
    // its output.
    std::size_t row = 0;
    bool right = true;
    auto check = [&](const QEngChunk* o) {
        for (int l = 0; l < o->lines; ++l, ++row) {
            const unsigned char* out = o->data + std::size_t(l) * a.line;
            for (std::size_t x = 0; x < 2480; ++x) {
                const bool in_b = row < 1754 && x >= 600 && x < 600 + 1240;
                const unsigned char want = in_b ? b.data[row * b.line + (x - 600)] : a.data[row * a.line + x];
                right = right && out[x] == want;
            }
        }
    };
    std::size_t bytes = run_once("nmerge", args, {&a, &b}, check);
    if (bytes == 0 || !right) {
        state.SkipWithError("wrong or no output");
        return;
    }
    for (auto _ : state) bytes = run_once("nmerge", args, {&a, &b}, [](const QEngChunk*) {});
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}

void memory_copy(benchmark::State& state, int depth) {
    const Image& a = depth == 8 ? page8(0) : page16(0);
    std::vector<unsigned char> out(a.data.size());
    for (auto _ : state) {
        std::memcpy(out.data(), a.data.data(), a.data.size());
        // This and the clobber make the compiler treat the copied bytes as used; otherwise it
        // could drop the copy.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(a.data.size()));
}
void memcpy8(benchmark::State& state) { memory_copy(state, 8); }
void memcpy16(benchmark::State& state) { memory_copy(state, 16); }

}  // namespace

// The function names become the benchmark names that the rows below refer to as text, so rename
// both together.
BENCHMARK(math8_operator)->Unit(benchmark::kMillisecond);
BENCHMARK(math8_equation)->Unit(benchmark::kMillisecond);
BENCHMARK(nmerge_opaque)->Unit(benchmark::kMillisecond);
BENCHMARK(memcpy8)->Unit(benchmark::kMillisecond);
BENCHMARK(math16_operator)->Unit(benchmark::kMillisecond);
BENCHMARK(math16_equation)->Unit(benchmark::kMillisecond);
BENCHMARK(memcpy16)->Unit(benchmark::kMillisecond);

// No goal is set: each operation prints beside memcpy of its output bytes.
BENCHROWS(benchrows::info("math8_operator", "memcpy8"), benchrows::info("math8_equation", "memcpy8"),
          benchrows::info("nmerge_opaque", "memcpy8"), benchrows::info("math16_operator", "memcpy16"),
          benchrows::info("math16_equation", "memcpy16"));

BENCHROWS_MAIN();
