// The tone operations beside their peers, one core, on the same pages: 8-bit trc on two
// sample scans and a 300 dpi A4 RGB page beside OpenCV's LUT (at least its speed) and
// memcpy (at least half its speed on the A4 page), with three floors of a byte table
// (lut_floor) beside memcpy; 16-bit trc on the A4 grey page widened; threshold beside
// OpenCV's binary threshold; solidcolor beside a memcpy of its output. Each output is
// checked against its peer once before timing; the fresh copy of the page each run takes
// is not timed.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <immintrin.h>
#include <cstring>
#include <string>
#include <vector>

#include "rows.h"
#include "tone_pages.h"
#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"
#include "testsupport.h"

namespace {

using namespace tonebench;

// Two input-output pairs: 0 goes to 30 and 128 goes to 200. knot_lut works out the same curve by
// hand with the numbers written in, so a change here needs the same change there, or trc_ours
// stops at its check against the table.
const char* const knots = "0 30, 128 200";

// The table the knots make, for the peers.
std::vector<std::uint8_t> knot_lut() {
    std::vector<std::uint8_t> t(256);
    for (int k = 0; k < 256; ++k) {
        // Two straight pieces that meet at 128: the first climbs 170 over 128 steps, the second 55
        // over the remaining 127, so the curve ends at 255 for input 255. For example k = 64 gives
        // 30 + 85 = 115, and both pieces would give 200 at k = 128.
        const double y = k <= 128 ? 30 + k * 170.0 / 128 : 200 + (k - 128) * 55.0 / 127;
        // Adding 0.5 before the cut to int rounds to nearest, as y is never negative: k = 2 gives
        // 32.66 and is stored as 33. The largest value is 255.5 before the cut, so the byte cannot
        // overflow.
        t[std::size_t(k)] = std::uint8_t(int(y + 0.5));
    }
    return t;
}

const std::vector<QEngWord>& trc_args() {
    // The list holds the address of the knots text, not its characters, which is sound because
    // knots lasts as long as the program. The 0 closes the values of this one argument.
    static const std::vector<QEngWord> a = {QEngWord("knots:s"), QEngWord(knots), 0};
    return a;
}

// Takes a function that returns the page rather than the page itself, so the page is asked for
// when the benchmark runs and not when it is registered.
void trc_ours(benchmark::State& state, const Page& (*page_of)()) {
    const Page& page = page_of();
    if (page.pixels.empty() || !engine_ready()) return state.SkipWithError("no page or engine");
    // Only 8-bit pages are compared, since the table has 256 entries and is indexed by a single
    // byte; a 16-bit page goes straight to the timed loop. The comparison runs over bytes, not
    // pixels, because one curve serves every channel.
    if (page.depth == 8) {
        std::vector<std::uint8_t> got;
        const auto lut = knot_lut();
        if (!run_op("trc", trc_args(), page, 0, &got) || got.size() < page.bytes()) return state.SkipWithError("trc failed");
        for (std::size_t i = 0; i < page.bytes(); ++i)
            if (got[i] != lut[page.pixels[i]]) return state.SkipWithError("trc differs from the LUT");
    }
    // Unlike the checking call, this one passes the benchmark state and no vector for the output.
    for (auto _ : state) run_op("trc", trc_args(), page, 0, nullptr, &state);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.bytes()));
}

void lut_opencv(benchmark::State& state, const Page& (*page_of)()) {
    const Page& page = page_of();
    if (page.pixels.empty()) return state.SkipWithError("no page");
    // OpenCV may split this work over threads; one thread keeps the comparison to one core.
    cv::setNumThreads(1);
    const auto t = knot_lut();
    // Both input matrices are headers over memory owned elsewhere, so t and the page must outlive
    // the loop. The const_cast is there because the cv::Mat constructor takes a plain pointer;
    // cv::LUT only reads from them. A table of one channel is applied to every channel of the
    // input.
    const cv::Mat lut(1, 256, CV_8U, const_cast<std::uint8_t*>(t.data()));
    const cv::Mat in(page.height, page.width, CV_8UC(page.channels), const_cast<std::uint8_t*>(page.pixels.data()));
    // Kept outside the loop so that cv::LUT allocates it in the first iteration and finds it with
    // the right size and type afterwards.
    cv::Mat out;
    for (auto _ : state) {
        cv::LUT(in, lut, out);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.bytes()));
}

void copy_page(benchmark::State& state, const Page& (*page_of)()) {
    const Page& page = page_of();
    if (page.pixels.empty()) return state.SkipWithError("no page");
    // The vector is zeroed when it is made, so its memory has been written once before the timing
    // starts.
    std::vector<std::uint8_t> out(page.bytes());
    for (auto _ : state) {
        std::memcpy(out.data(), page.pixels.data(), page.bytes());
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler treat the copied bytes as read, so the memcpy cannot be dropped
        // although nobody looks at out.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.bytes()));
}

// The floor of a 256-entry byte table on the AVX2 unit, four ways: plain look-ups a byte
// at a time; sixteen 16-entry shuffles a vector, one per high nibble, each kept where the
// byte's high nibble picks it; the sixteen shuffles of the table's row differences that a
// saturated add lets through; and the sixteen shuffles put together by a tree of blends on
// the high nibble's bits (the AVX2 trc kernel's way, here without the engine around it).
// Each is checked against the table once; the fastest is the least an AVX2-only trc can
// take, beside copy_page.
__attribute__((target("avx2"))) void nibble_lut_avx2(const std::uint8_t* s, std::uint8_t* d, std::size_t n,
                                                     const std::uint8_t* t) {
    __m256i part[16];
    // A byte shuffle looks up within each 128-bit half of the vector on its own, so each row of 16
    // entries is loaded into both halves. The table must therefore have all 256 entries.
    for (int i = 0; i < 16; ++i)
        part[i] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16 * i)));
    const __m256i low = _mm256_set1_epi8(0x0f);
    std::size_t k = 0;
    for (; k + 32 <= n; k += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + k));
        // There is no shift by bytes, so the shift works on 16-bit units and drags bits of the
        // neighbouring byte into the upper nibble; the mask clears them.
        const __m256i lo = _mm256_and_si256(v, low), hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
        __m256i r = _mm256_setzero_si256();
        // All sixteen rows are looked up with the low nibble, and the comparison keeps the one
        // whose number equals the high nibble. For 0x5A only i = 5 matches, and entry 10 of that
        // row is t[90].
        for (int i = 0; i < 16; ++i)
            r = _mm256_blendv_epi8(r, _mm256_shuffle_epi8(part[i], lo), _mm256_cmpeq_epi8(hi, _mm256_set1_epi8(char(i))));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + k), r);
    }
    // The last n % 32 bytes, or the whole input when it is shorter than one vector, are done
    // singly so that no load or store passes the end.
    for (; k < n; ++k) d[k] = t[s[k]];
}

// Rests on two facts: a byte shuffle gives zero where the index has its top bit set, and a run of
// row differences joined by exclusive or collapses to its first row. No comparison or blend is
// needed.
__attribute__((target("avx2"))) void difference_lut_avx2(const std::uint8_t* s, std::uint8_t* d, std::size_t n,
                                                         const std::uint8_t* t) {
    __m256i row[17], diff[16];
    for (int r = 0; r < 16; ++r)
        row[r] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16 * r)));
    row[16] = _mm256_setzero_si256();
    // Each entry joins a row with the next one, except rows 7 and 15, which are joined with zero
    // and so stay as they are. That ends the chain separately in each half of the table: diff[5] ^
    // diff[6] ^ diff[7] is row[5].
    for (int r = 0; r < 16; ++r) diff[r] = _mm256_xor_si256(row[r], r % 8 == 7 ? row[16] : row[r + 1]);
    const __m256i top = _mm256_set1_epi8(char(0x80));
    std::size_t k = 0;
    for (; k + 32 <= n; k += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + k));
        // Flipping the top bit moves 0x80 to 0xff down to 0 to 0x7f, so the upper eight rows can
        // use the same lifts as the lower eight.
        const __m256i w = _mm256_xor_si256(v, top);
        __m256i a = _mm256_setzero_si256(), b = _mm256_setzero_si256();
        for (int r = 0; r < 8; ++r) {
            // The lift has a zero low nibble, so the column is kept, and it pushes the sum to 0x80
            // or more unless the high nibble is at most r. For 0x5A, r = 4 gives 0x8A and yields
            // zero, while r = 5, 6 and 7 give 0x7A, 0x6A and 0x5A and pass, leaving row 5.
            const __m256i lift = _mm256_set1_epi8(char((7 - r) << 4));
            // The add must saturate: 0xF0 + 0x70 would wrap to 0x60 and let a wrong row through,
            // whereas 0xFF still has its top bit set. Bytes from 0x80 up thus leave a at zero, and
            // bytes below leave b at zero.
            a = _mm256_xor_si256(a, _mm256_shuffle_epi8(diff[r], _mm256_adds_epu8(v, lift)));
            b = _mm256_xor_si256(b, _mm256_shuffle_epi8(diff[8 + r], _mm256_adds_epu8(w, lift)));
        }
        // For each byte one of the two halves is zero, so the exclusive or just picks the other.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + k), _mm256_xor_si256(a, b));
    }
    for (; k < n; ++k) d[k] = t[s[k]];
}

__attribute__((target("avx2"))) void tree_lut_avx2(const std::uint8_t* s, std::uint8_t* d, std::size_t n,
                                                   const std::uint8_t* t) {
    __m256i row[16];
    for (int r = 0; r < 16; ++r)
        row[r] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + 16 * r)));
    const __m256i low = _mm256_set1_epi8(0x0f);
    std::size_t k = 0;
    for (; k + 32 <= n; k += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + k));
        // The mask also clears the top bit, which would otherwise make the shuffles return zero
        // for bytes from 0x80 up.
        const __m256i l = _mm256_and_si256(v, low);
        // A blend looks only at the top bit of each byte, so these shifts bring bits 4, 5 and 6
        // there. Bits that cross over from the neighbouring byte land in the low positions and
        // have no effect, so no mask is needed.
        const __m256i b4 = _mm256_slli_epi16(v, 3), b5 = _mm256_slli_epi16(v, 2), b6 = _mm256_slli_epi16(v, 1);
        __m256i c[8];
        for (int i = 0; i < 8; ++i)
            c[i] = _mm256_blendv_epi8(_mm256_shuffle_epi8(row[2 * i], l), _mm256_shuffle_epi8(row[2 * i + 1], l), b4);
        // Working in place is sound only in rising order: step i reads 2i and 2i + 1, which no
        // earlier step has overwritten.
        for (int i = 0; i < 4; ++i) c[i] = _mm256_blendv_epi8(c[2 * i], c[2 * i + 1], b5);
        for (int i = 0; i < 2; ++i) c[i] = _mm256_blendv_epi8(c[2 * i], c[2 * i + 1], b6);
        // Bit 7 is already the top bit, so v itself serves as the last selector.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + k), _mm256_blendv_epi8(c[0], c[1], v));
    }
    for (; k < n; ++k) d[k] = t[s[k]];
}

__attribute__((noinline)) void plain_lut(const std::uint8_t* s, std::uint8_t* d, std::size_t n, const std::uint8_t* t) {
    for (std::size_t k = 0; k < n; ++k) d[k] = t[s[k]];
}

enum class Floor { plain, nibbles, differences, tree };

void lut_floor(benchmark::State& state, const Page& (*page_of)(), Floor way) {
    const Page& page = page_of();
    if (page.pixels.empty()) return state.SkipWithError("no page");
    // The vector functions carry their own AVX2 target, so they compile whatever the build's flags
    // are; calling one on a processor without AVX2 would be an illegal instruction.
    if (way != Floor::plain && !__builtin_cpu_supports("avx2")) return state.SkipWithError("no AVX2");
    const auto t = knot_lut();
    // The four functions share one signature, so the choice is a single pointer made before
    // timing. Differences is the fall-through case: a new Floor value needs its own branch here,
    // or it would run that one.
    const auto run = way == Floor::plain     ? plain_lut
                     : way == Floor::nibbles ? nibble_lut_avx2
                     : way == Floor::tree    ? tree_lut_avx2
                                             : difference_lut_avx2;
    std::vector<std::uint8_t> out(page.bytes());
    // This first run feeds the check and also writes all of out once before the timed loop.
    run(page.pixels.data(), out.data(), page.bytes(), t.data());
    for (std::size_t i = 0; i < page.bytes(); ++i)
        if (out[i] != t[page.pixels[i]]) return state.SkipWithError("floor differs from the LUT");
    for (auto _ : state) {
        run(page.pixels.data(), out.data(), page.bytes(), t.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.bytes()));
}

// Not const, because the engine's argument list takes its address; the OpenCV calls read the same
// variable, so both sides share one level.
int level = 128;
const std::vector<QEngWord>& threshold_args() {
    static const std::vector<QEngWord> a = {QEngWord("levels:#i"), QEngWord(&level), 0};
    return a;
}

void threshold_ours(benchmark::State& state) {
    const Page& page = a4_grey();
    if (!engine_ready()) return state.SkipWithError("engine");
    std::vector<std::uint8_t> got;
    cv::Mat want;
    // THRESH_BINARY gives 255 strictly above the level and 0 otherwise, so 128 becomes 0 and 129
    // becomes 255. The engine has to agree on that boundary to pass the comparison.
    cv::threshold(cv::Mat(page.height, page.width, CV_8U, const_cast<std::uint8_t*>(page.pixels.data())), want, level,
                  255, cv::THRESH_BINARY);
    // The size is compared before the bytes, so memcmp never reads past a short output. One byte
    // per pixel is expected on both sides.
    if (!run_op("threshold", threshold_args(), page, 0, &got) || got.size() != page.bytes() ||
        std::memcmp(got.data(), want.data, got.size()) != 0)
        return state.SkipWithError("threshold differs from OpenCV");
    for (auto _ : state) run_op("threshold", threshold_args(), page, 0, nullptr, &state);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.bytes()));
}

void threshold_opencv(benchmark::State& state) {
    const Page& page = a4_grey();
    cv::setNumThreads(1);
    const cv::Mat in(page.height, page.width, CV_8U, const_cast<std::uint8_t*>(page.pixels.data()));
    cv::Mat out;
    for (auto _ : state) {
        cv::threshold(in, out, level, 255, cv::THRESH_BINARY);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.bytes()));
}

// A 1-bit mask of the grey page.
const Page& a4_mask() {
    static const Page p = [] {
        const Page& g = a4_grey();
        Page q;
        q.width = g.width;
        q.height = g.height;
        q.channels = 1;
        // Rows are rounded up to whole bytes: a width of 10 takes 2 bytes, with the 6 spare bits
        // left at 0.
        const std::size_t row = (std::size_t(g.width) + 7) / 8;
        q.pixels.assign(row * std::size_t(g.height), 0);
        // Dark pixels, below 128, become 1 bits, the leftmost pixel in the highest bit. Pixel x =
        // 9 sets 0x40 in the second byte of its row.
        for (int y = 0; y < g.height; ++y)
            for (int x = 0; x < g.width; ++x)
                if (g.pixels[std::size_t(y) * std::size_t(g.width) + std::size_t(x)] < 128)
                    q.pixels[std::size_t(y) * row + std::size_t(x) / 8] |= std::uint8_t(0x80 >> (x % 8));
        return q;
    }();
    return p;
}

int red[3] = {255, 0, 0};
void solidcolor_ours(benchmark::State& state) {
    const Page& mask = a4_mask();
    if (!engine_ready()) return state.SkipWithError("engine");
    // One argument with three values, each passed by address, so red has to outlive the runs.
    const std::vector<QEngWord> args = {QEngWord("colors:#i"), QEngWord(&red[0]), QEngWord(&red[1]), QEngWord(&red[2]), 0};
    std::vector<std::uint8_t> got;
    if (!run_op("solidcolor", args, mask, 1, &got)) return state.SkipWithError("solidcolor failed");
    for (auto _ : state) run_op("solidcolor", args, mask, 1, nullptr, &state);
    // Counts the bytes that come out, taken from the untimed run above, since the 1-bit mask that
    // goes in is far smaller.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(got.size()));
}

void solidcolor_copy(benchmark::State& state) {
    const Page& mask = a4_mask();
    // Assumes four bytes of output for each mask pixel.
    const std::size_t bytes = std::size_t(mask.width) * std::size_t(mask.height) * 4;
    std::vector<std::uint8_t> from(bytes, 7), out(bytes);
    for (auto _ : state) {
        std::memcpy(out.data(), from.data(), bytes);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}

}  // namespace

// The second argument becomes part of the name, here trc_ours/1555_007. The rows at the end find
// their benchmarks by these strings, so a renamed capture has to be renamed there too.
BENCHMARK_CAPTURE(trc_ours, 1555_007, page_1555)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lut_opencv, 1555_007, page_1555)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(copy_page, 1555_007, page_1555)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lut_floor, 1555_007_plain, page_1555, Floor::plain)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lut_floor, 1555_007_nibbles_avx2, page_1555, Floor::nibbles)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lut_floor, 1555_007_differences_avx2, page_1555, Floor::differences)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lut_floor, 1555_007_tree_avx2, page_1555, Floor::tree)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(trc_ours, lucasta_047, page_lucasta)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lut_opencv, lucasta_047, page_lucasta)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(copy_page, lucasta_047, page_lucasta)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lut_floor, lucasta_047_plain, page_lucasta, Floor::plain)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lut_floor, lucasta_047_nibbles_avx2, page_lucasta, Floor::nibbles)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lut_floor, lucasta_047_differences_avx2, page_lucasta, Floor::differences)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lut_floor, lucasta_047_tree_avx2, page_lucasta, Floor::tree)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(trc_ours, a4_rgb, a4_rgb)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lut_opencv, a4_rgb, a4_rgb)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(copy_page, a4_rgb, a4_rgb)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lut_floor, a4_rgb_plain, a4_rgb, Floor::plain)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lut_floor, a4_rgb_nibbles_avx2, a4_rgb, Floor::nibbles)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lut_floor, a4_rgb_differences_avx2, a4_rgb, Floor::differences)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lut_floor, a4_rgb_tree_avx2, a4_rgb, Floor::tree)->Unit(benchmark::kMillisecond);
// The 16-bit page is set only beside the plain copy, as the peers' table covers 8-bit values.
BENCHMARK_CAPTURE(trc_ours, a4_grey16, a4_grey16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(copy_page, a4_grey16, a4_grey16)->Unit(benchmark::kMillisecond);
BENCHMARK(threshold_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(threshold_opencv)->Unit(benchmark::kMillisecond);
BENCHMARK(solidcolor_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(solidcolor_copy)->Unit(benchmark::kMillisecond);

// The first four rows carry a goal: no slower than OpenCV's table on the three 8-bit pages, and at
// least half the speed of memcpy on the A4 one. The info rows only show two results side by side.
BENCHROWS(benchrows::at_most("trc_ours/1555_007", "lut_opencv/1555_007", 1.0),
          benchrows::at_most("trc_ours/lucasta_047", "lut_opencv/lucasta_047", 1.0),
          benchrows::at_most("trc_ours/a4_rgb", "lut_opencv/a4_rgb", 1.0),
          benchrows::speed_at_least("trc_ours/a4_rgb", "copy_page/a4_rgb", 0.5),
          benchrows::info("trc_ours/1555_007", "copy_page/1555_007"),
          benchrows::info("trc_ours/lucasta_047", "copy_page/lucasta_047"),
          benchrows::info("lut_floor/1555_007_plain", "copy_page/1555_007"),
          benchrows::info("lut_floor/1555_007_nibbles_avx2", "copy_page/1555_007"),
          benchrows::info("lut_floor/1555_007_differences_avx2", "copy_page/1555_007"),
          benchrows::info("lut_floor/1555_007_tree_avx2", "copy_page/1555_007"),
          benchrows::info("lut_floor/lucasta_047_plain", "copy_page/lucasta_047"),
          benchrows::info("lut_floor/lucasta_047_nibbles_avx2", "copy_page/lucasta_047"),
          benchrows::info("lut_floor/lucasta_047_differences_avx2", "copy_page/lucasta_047"),
          benchrows::info("lut_floor/lucasta_047_tree_avx2", "copy_page/lucasta_047"),
          benchrows::info("lut_floor/a4_rgb_plain", "copy_page/a4_rgb"),
          benchrows::info("lut_floor/a4_rgb_nibbles_avx2", "copy_page/a4_rgb"),
          benchrows::info("lut_floor/a4_rgb_differences_avx2", "copy_page/a4_rgb"),
          benchrows::info("lut_floor/a4_rgb_tree_avx2", "copy_page/a4_rgb"),
          benchrows::info("trc_ours/a4_grey16", "copy_page/a4_grey16"),
          benchrows::info("threshold_ours", "threshold_opencv"),
          benchrows::info("solidcolor_ours", "solidcolor_copy"));
BENCHROWS_MAIN();
