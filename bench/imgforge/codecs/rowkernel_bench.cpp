// The per-pixel row kernels of a 300 dpi A4 page side by side with memcpy of the same bytes
// (the larger of those read and written), in one run: depth conversion 16 -> 8 and 8 -> 16
// of a three-part page, interleave of three- and four-part 8-bit pages to pixel and to
// scanline order, and the framed 8 -> 1 threshold and 1 -> 8 expansion. Each kernel runs
// on the vector unit this process chose and on the scalar one (threshold and expansion
// choose once per process: run again with IMGF_SCALAR_KERNELS=1 for their scalar
// figures). Results are checked against the scalar unit before anything is timed.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "codecs/convert.h"
#include "codecs/interleave.h"
#include "ip_convtables.h"
#include "ip_depth.h"
#include "ipshared/i_vector.h"
#include "ipwstate.h"
#include "pages.h"
#include "rows.h"

namespace {

using convpipe::ip::VectorUnit;
using Bytes = std::vector<std::uint8_t>;

// As the page holds one byte per 8-bit sample, this count is also the byte size of one plane, and
// the copy sizes and plane offsets below build on it.
std::size_t page_pixels() {
    const auto& g = benchsupport::a4_grey_page_300dpi();
    return std::size_t(g.width) * std::size_t(g.height);
}
std::size_t page_width() { return std::size_t(benchsupport::a4_grey_page_300dpi().width); }
std::size_t page_height() { return std::size_t(benchsupport::a4_grey_page_300dpi().height); }

// `parts` planes of the grey page with different offsets, so no two parts are alike.
const Bytes& planes(unsigned parts) {
    static Bytes three, four;
    // Any count other than 3 lands in the second buffer, whose size is fixed by the first call
    // that fills it, so 3 and 4 are the counts to pass. Each buffer is built once and stays in
    // place, so callers may hold the reference across runs.
    Bytes& p = parts == 3 ? three : four;
    if (p.empty()) {
        const auto& g = benchsupport::a4_grey_page_300dpi();
        p.resize(g.pixels.size() * parts);
        // Sums wrap modulo 256: a pixel of 250 in part 2 at an index with i % 5 == 3 gives 250 +
        // 122 + 3 = 375, stored as 119. The i % 5 term keeps flat areas of the page from being
        // constant.
        for (unsigned c = 0; c < parts; ++c)
            for (std::size_t i = 0; i < g.pixels.size(); ++i)
                p[c * g.pixels.size() + i] = std::uint8_t(g.pixels[i] + c * 61u + (i % 5));
    }
    return p;
}

// The three-part page at 16 bits, every 16-bit value range reached.
const Bytes& words16() {
    static const Bytes w = [] {
        const Bytes& p = planes(3);
        Bytes out(p.size() * 2);
        // Multiplying by 257 spreads 0..255 over 0..65535, and the i % 7 term varies the low byte
        // so that it is not just a copy of the high one. The sum wraps at 16 bits: 255 with i % 7
        // == 6 gives 65535 + 186, stored as 185. Words are kept in the machine's own byte order.
        for (std::size_t i = 0; i < p.size(); ++i) {
            const auto v = std::uint16_t(p[i] * 257u + (i % 7) * 31u);
            std::memcpy(out.data() + 2 * i, &v, 2);
        }
        return out;
    }();
    return w;
}

void memcpy_of(benchmark::State& state, std::size_t bytes) {
    // Filling both buffers writes to their pages before the loop, so first-touch page faults stay
    // out of the timed copies.
    Bytes in(bytes, 0x5A), out(bytes, 0);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), bytes);
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler treat the copied bytes as observed, so it can't drop the repeated
        // memcpy as a dead store.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}

VectorUnit unit_of(benchmark::State& state) {
    // A non-zero argument takes the unit the process chose, which may itself be scalar; the label
    // therefore reports the unit in use and not the argument.
    const auto u = state.range(0) != 0 ? convpipe::ip::vector_unit() : VectorUnit::scalar;
    state.SetLabel(u == VectorUnit::avx2 ? "avx2" : "scalar");
    return u;
}

// --- depth conversion, line by line over the page -----------------------------------------

void run_convert(const imgforge::convert::Converter& conv, const std::uint8_t* in,
                 std::uint8_t* out, int in_bytes, int out_bytes, VectorUnit u) {
    // Conversion treats samples alike whatever part they belong to, so a line here is simply three
    // widths of consecutive samples, and page_height() such lines cover all three planes. The byte
    // offsets scale with the sample size: 2 bytes on the 16-bit side, 1 on the other.
    const std::size_t samples = page_width() * 3;
    for (std::size_t y = 0; y < page_height(); ++y)
        conv.run(in + y * samples * std::size_t(in_bytes), out + y * samples * std::size_t(out_bytes),
                 samples, u);
}

void convert_bench(benchmark::State& state, int a, int b) {
    const VectorUnit u = unit_of(state);
    imgforge::convert::Converter conv;
    if (!conv.setup(imgforge::convert::Mode::scaling, a, b)) return state.SkipWithError("no routine");
    const Bytes& in = a == 16 ? words16() : planes(3);
    const std::size_t samples = page_pixels() * 3;
    Bytes out(samples * std::size_t(b / 8)), want(out.size());
    // The scalar result is the reference for the chosen unit. With argument 0 both runs are
    // scalar, so the comparison has meaning for argument 1.
    run_convert(conv, in.data(), want.data(), a / 8, b / 8, VectorUnit::scalar);
    run_convert(conv, in.data(), out.data(), a / 8, b / 8, u);
    if (out != want) return state.SkipWithError("vector and scalar differ");
    for (auto _ : state) {
        run_convert(conv, in.data(), out.data(), a / 8, b / 8, u);
        benchmark::DoNotOptimize(out.data());
    }
    // Two bytes a sample is the 16-bit side, the larger one in both directions, and equals the
    // size convert_memcpy copies, so the rates compare directly.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(samples * 2));
}
void convert16to8(benchmark::State& s) { convert_bench(s, 16, 8); }
void convert8to16(benchmark::State& s) { convert_bench(s, 8, 16); }
void convert_memcpy(benchmark::State& s) { memcpy_of(s, page_pixels() * 3 * 2); }

// --- interleave, line by line: planes are whole-page planes, so each line's parts lie a
// plane apart ------------------------------------------------------------------------------

void run_interleave(bool to_pixel, unsigned parts, const std::uint8_t* in, std::uint8_t* out,
                    VectorUnit u) {
    // offsets has room for four parts. Part c starts c whole planes after part 0, so the last line
    // of the last part ends exactly at parts * plane bytes, the size of the buffers.
    const std::size_t w = page_width(), plane = page_pixels();
    std::size_t offsets[4];
    for (unsigned c = 0; c < parts; ++c) offsets[c] = c * plane;
    for (std::size_t y = 0; y < page_height(); ++y) {
        // The planar side steps w bytes a line, with the offsets reaching the other parts, while
        // the pixel-order side steps w * parts. Swapping the two steps would make lines overlap or
        // run past the buffer.
        if (to_pixel)
            imgforge::interleave_to_pixel(in + y * w, offsets, parts, w, 8, out + y * w * parts,
                                          w * parts, u);
        else
            imgforge::interleave_to_scanline(in + y * w * parts, offsets, parts, w, 8, out + y * w,
                                             w * parts, u);
    }
}

void interleave_bench(benchmark::State& state, bool to_pixel, unsigned parts) {
    const VectorUnit u = unit_of(state);
    const Bytes& in = planes(parts);  // as pixel-order input it is just as good a page
    Bytes out(in.size()), want(in.size());
    // Both units get the same input, and the timed loop starts after their outputs have matched.
    run_interleave(to_pixel, parts, in.data(), want.data(), VectorUnit::scalar);
    run_interleave(to_pixel, parts, in.data(), out.data(), u);
    if (out != want) return state.SkipWithError("vector and scalar differ");
    for (auto _ : state) {
        run_interleave(to_pixel, parts, in.data(), out.data(), u);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.size()));
}
void to_pixel3(benchmark::State& s) { interleave_bench(s, true, 3); }
void to_scanline3(benchmark::State& s) { interleave_bench(s, false, 3); }
void to_pixel4(benchmark::State& s) { interleave_bench(s, true, 4); }
void to_scanline4(benchmark::State& s) { interleave_bench(s, false, 4); }
void interleave3_memcpy(benchmark::State& s) { memcpy_of(s, page_pixels() * 3); }
void interleave4_memcpy(benchmark::State& s) { memcpy_of(s, page_pixels() * 4); }

// --- framed threshold and expansion ---------------------------------------------------------

struct Framed {
    // A page with a border of 32 pixels on each side, hence the 64 added to both dimensions.
    // stride is in bytes, rounded up to whole 32-bit words: a width of 2480 at depth 1 needs 2544
    // bits, so 80 words or 320 bytes.
    int32_t width, height, depth, stride;
    std::vector<uint32_t> words;
    Framed(int32_t w, int32_t h, int32_t d) : width(w), height(h), depth(d), stride(((w + 64) * d + 31) / 32 * 4) {
        words.assign(std::size_t(stride) * std::size_t(h + 64) / 4, 0);
    }
    // The corner of the border, not the page's first pixel, so it must be passed along with the
    // enlarged width and height.
    unsigned char* origin() { return reinterpret_cast<unsigned char*>(words.data()); }
    // Skips 32 border rows, then the left border: 32 pixels of depth bits fill exactly depth
    // words, 1 at depth 1 and 8 at depth 8.
    uint32_t* row(int32_t y) { return words.data() + std::size_t(y + 32) * std::size_t(stride) / 4 + depth; }
};

struct Bilevel {
    IPWState* st = nullptr;
    // Members are initialised in declaration order, and bits and back take their size from grey,
    // so grey must stay first.
    Framed grey, bits, back;
    uint32_t tables[4][256];
    Bilevel()
        : grey(int32_t(page_width()), int32_t(page_height()), 8),
          bits(grey.width, grey.height, 1),
          back(grey.width, grey.height, 8) {
        // The state has to exist before the tables are built, and both must be ready before
        // threshold() runs.
        ipwCreateState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, &st);
        const auto& page = benchsupport::a4_grey_page_300dpi();
        for (int32_t y = 0; y < grey.height; ++y) {
            // Pixels are packed with the leftmost in the top byte of each word: x = 5 goes to word
            // 1, shifted by 16. The OR relies on the words starting at zero, and the border keeps
            // that zero.
            uint32_t* r = grey.row(y);
            for (int32_t x = 0; x < grey.width; ++x)
                r[x / 4] |= uint32_t{page.pixels[std::size_t(y) * std::size_t(page.width) + std::size_t(x)]}
                            << (24 - 8 * (x % 4));
        }
        ipBuildMidInvTables8(st, tables[0], tables[1], tables[2], tables[3]);
    }
    // This object owns the state, so a copy would release it twice; use it through the reference
    // bilevel() returns.
    ~Bilevel() { ipwDestroyState(&st); }
    void threshold() {
        ipThresholdMidInv8To1(st, grey.origin(), grey.width + 64, grey.height + 64, grey.stride, bits.origin(),
                              bits.stride, tables[0], tables[1], tables[2], tables[3]);
    }
    // Reads what threshold() left in bits, so that must run first; otherwise it expands an
    // all-zero image.
    void expand() {
        ipDepth1To8(st, bits.origin(), bits.width + 64, bits.height + 64, bits.stride, back.origin(),
                    back.stride, 1);
    }
};
Bilevel& bilevel() {
    // Built on first use and shared by both benchmarks, so the packing and the table building fall
    // outside their timed loops.
    static Bilevel b;
    return b;
}

void threshold8to1(benchmark::State& state) {
    // Called for its label alone: the unit is not handed to the kernel.
    unit_of(state);
    Bilevel& b = bilevel();
    for (auto _ : state) {
        b.threshold();
        benchmark::DoNotOptimize(b.bits.words.data());
    }
    // Counts the page's grey bytes without the border, although the kernel is given the bordered
    // size, to match grey_memcpy.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page_pixels()));
}
void expand1to8(benchmark::State& state) {
    unit_of(state);
    Bilevel& b = bilevel();
    // Fills bits here, so that this benchmark also works when it is selected alone.
    b.threshold();
    for (auto _ : state) {
        b.expand();
        benchmark::DoNotOptimize(b.back.words.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page_pixels()));
}
void grey_memcpy(benchmark::State& s) { memcpy_of(s, page_pixels()); }

// The function name and argument form the reported name, such as convert16to8/1, which the rows
// below look up; rename or change both together.
BENCHMARK(convert_memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(convert16to8)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(convert8to16)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(interleave3_memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(to_pixel3)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(to_scanline3)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(interleave4_memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(to_pixel4)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(to_scanline4)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(grey_memcpy)->Unit(benchmark::kMillisecond);
// Registered with 1 alone, as the argument can't switch these kernels to scalar.
BENCHMARK(threshold8to1)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(expand1to8)->Arg(1)->Unit(benchmark::kMillisecond);

// No goal is set: each kernel, on the vector unit (1) and the scalar one (0), prints beside
// memcpy of its bytes.
BENCHROWS(benchrows::info("convert16to8/1", "convert_memcpy"), benchrows::info("convert16to8/0", "convert_memcpy"),
          benchrows::info("convert8to16/1", "convert_memcpy"), benchrows::info("convert8to16/0", "convert_memcpy"),
          benchrows::info("to_pixel3/1", "interleave3_memcpy"), benchrows::info("to_pixel3/0", "interleave3_memcpy"),
          benchrows::info("to_scanline3/1", "interleave3_memcpy"),
          benchrows::info("to_scanline3/0", "interleave3_memcpy"),
          benchrows::info("to_pixel4/1", "interleave4_memcpy"), benchrows::info("to_pixel4/0", "interleave4_memcpy"),
          benchrows::info("to_scanline4/1", "interleave4_memcpy"),
          benchrows::info("to_scanline4/0", "interleave4_memcpy"), benchrows::info("threshold8to1/1", "grey_memcpy"),
          benchrows::info("expand1to8/1", "grey_memcpy"));

}  // namespace

BENCHROWS_MAIN();
