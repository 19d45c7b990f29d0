// Bit blitting of a 300 dpi A4 bilevel page: copy and OR at bit offsets 0 and 13, beside
// memcpy of the same bytes (the physical limit) and the raster core's pixrRasterOp on the
// same page in the same run. Goals: at least half of memcpy's speed, and no slower than
// pixrRasterOp.
//
// On a shared machine the three drift apart as the load changes between their runs, so
// the paired/* cases also time all three in turn within each iteration (wall clock: the
// thread CPU clock is a system call here) and report the median of the per-iteration
// ratios: x_memcpy (memcpy's time over ours, goal >= 0.5) and x_pixr (pixrRasterOp's time
// over ours, goal >= 1.0). Their own time is ours alone.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ip_frames.h"
#include "ip_rasterop.h"
#include "jbt_blat.h"
#include "pages.h"
#include "pixr.h"
#include "pixr_rasterop.h"
#include "rows.h"

namespace {

// Both sides blit the same source rows (the raster core's, unframed) into a destination
// 32 pixels wider than the page, so the offset placement is not clipped.
struct Pages {
    IPWState* st = nullptr;
    Pixr* src = nullptr;
    Pixr* dst = nullptr;
    std::vector<uint32_t> ours;
    int32_t width = 0, height = 0, src_words = 0, dst_words = 0;
    Pages() {
        const auto& page = benchsupport::a4_text_page_300dpi();
        width = page.width;
        height = page.height;
        if (ipwCreateState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                           &st) != 0 ||
            pixrCreateSimple(st, width, height, 1, 0, 0, 0, &src) != 0 ||
            pixrCreateSimple(st, width + 32, height, 1, 0, 0, 0, &dst) != 0)
            std::abort();
        void* origin = nullptr;
        pixrGetImageOrigin(st, src, &origin);
        ipNativePixelConvertRows(st, const_cast<std::uint8_t*>(page.bits.data()), origin,
                                 static_cast<int32_t>(page.bytes_per_row), height, 0, 0,
                                 static_cast<int32_t>(page.bytes_per_row), src->u.body.stride, 0);
        src_words = src->u.body.stride / 4;
        dst_words = dst->u.body.stride / 4;
        ours.assign(static_cast<size_t>(dst_words) * static_cast<size_t>(height), 0);
    }
    ~Pages() {
        pixrDestroy(st, &src);
        pixrDestroy(st, &dst);
        ipwDestroyState(&st);
    }
    const uint32_t* source() const {
        return reinterpret_cast<const uint32_t*>(src->u.body.framedOrigin);
    }
    void run_ours(int32_t op, int32_t x) {
        JbtBlat_blitBitsOp(ours.data(), dst_words, 0, 0, width + 32, height, source(), src_words,
                           width, height, x, 0, op, nullptr);
    }
    void run_pixr(int32_t op, int32_t x) {
        RasterOpCode code = op == JBT_BLAT_OR ? RASTEROP_OR : RASTEROP_SRC;
        if (pixrRasterOp(st, 0, 0, src, code, x, 0, width, height, dst) != 0) std::abort();
    }
    const uint32_t* pixr_rows() const {
        return reinterpret_cast<const uint32_t*>(dst->u.body.framedOrigin);
    }
};

Pages& pages() {
    static Pages p;
    return p;
}

void memcpy_page(benchmark::State& state) {
    const auto& page = benchsupport::a4_text_page_300dpi();
    std::vector<std::uint8_t> out(page.bytes());
    for (auto _ : state) {
        std::memcpy(out.data(), page.bits.data(), page.bytes());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(page.bytes()));
}

void blat(benchmark::State& state, int32_t op, int32_t x) {
    auto& p = pages();
    for (auto _ : state) {
        p.run_ours(op, x);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) *
                            int64_t(benchsupport::a4_text_page_300dpi().bytes()));
}

void pixr(benchmark::State& state, int32_t op, int32_t x) {
    auto& p = pages();
    for (auto _ : state) {
        p.run_pixr(op, x);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) *
                            int64_t(benchsupport::a4_text_page_300dpi().bytes()));
}

double median(std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// memcpy copies the page's bytes from the first of the source rows both blitters read, and
// the three take turns at going first: whoever follows another finds the source warm.
void paired(benchmark::State& state, int32_t op, int32_t x) {
    using Clock = std::chrono::steady_clock;
    auto& p = pages();
    const std::size_t bytes = benchsupport::a4_text_page_300dpi().bytes();
    std::vector<std::uint8_t> out(bytes);
    const auto* from = reinterpret_cast<const std::uint8_t*>(p.source());
    std::vector<double> x_memcpy, x_pixr;
    int turn = 0;
    for (auto _ : state) {
        double t[3];  // memcpy, ours, pixrRasterOp
        for (int k = 0; k < 3; ++k) {
            const int which = (turn + k) % 3;
            const auto start = Clock::now();
            if (which == 0) std::memcpy(out.data(), from, bytes);
            if (which == 1) p.run_ours(op, x);
            if (which == 2) p.run_pixr(op, x);
            benchmark::ClobberMemory();
            t[which] = std::chrono::duration<double>(Clock::now() - start).count();
        }
        turn = (turn + 1) % 3;
        state.SetIterationTime(t[1]);
        x_memcpy.push_back(t[0] / t[1]);
        x_pixr.push_back(t[2] / t[1]);
    }
    if (!x_memcpy.empty()) {
        state.counters["x_memcpy"] = median(x_memcpy);
        state.counters["x_pixr"] = median(x_pixr);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// Once before timing: both give the same destination for every case.
bool same_results() {
    auto& p = pages();
    for (int32_t op : {JBT_BLAT_COPY, JBT_BLAT_OR})
        for (int32_t x : {0, 13}) {
            std::fill(p.ours.begin(), p.ours.end(), 0u);
            std::memset(p.dst->u.body.framedOrigin, 0,
                        static_cast<size_t>(p.dst->u.body.stride) * static_cast<size_t>(p.height));
            p.run_ours(op, x);
            p.run_pixr(op, x);
            for (int32_t y = 0; y < p.height; ++y)
                if (std::memcmp(&p.ours[static_cast<size_t>(y) * p.dst_words],
                                p.pixr_rows() + static_cast<size_t>(y) * p.dst_words,
                                static_cast<size_t>(p.dst_words) * 4) != 0) {
                    std::fprintf(stderr, "op %d at %d differs in row %d\n", op, x, y);
                    return false;
                }
        }
    return true;
}

}  // namespace

BENCHMARK(memcpy_page);
BENCHMARK_CAPTURE(blat, copy_0, JBT_BLAT_COPY, 0);
BENCHMARK_CAPTURE(blat, copy_13, JBT_BLAT_COPY, 13);
BENCHMARK_CAPTURE(blat, or_0, JBT_BLAT_OR, 0);
BENCHMARK_CAPTURE(blat, or_13, JBT_BLAT_OR, 13);
BENCHMARK_CAPTURE(pixr, copy_0, JBT_BLAT_COPY, 0);
BENCHMARK_CAPTURE(pixr, copy_13, JBT_BLAT_COPY, 13);
BENCHMARK_CAPTURE(pixr, or_0, JBT_BLAT_OR, 0);
BENCHMARK_CAPTURE(pixr, or_13, JBT_BLAT_OR, 13);
BENCHMARK_CAPTURE(paired, copy_0, JBT_BLAT_COPY, 0)->UseManualTime();
BENCHMARK_CAPTURE(paired, copy_13, JBT_BLAT_COPY, 13)->UseManualTime();
BENCHMARK_CAPTURE(paired, or_0, JBT_BLAT_OR, 0)->UseManualTime();
BENCHMARK_CAPTURE(paired, or_13, JBT_BLAT_OR, 13)->UseManualTime();

// At least half of memcpy's speed and no slower than pixrRasterOp. A paired run's time is
// ours alone; its ratios to the other two, taken within each iteration, are its counters.
BENCHROWS(benchrows::speed_at_least("blat/copy_0", "memcpy_page", 0.5),
          benchrows::speed_at_least("blat/copy_13", "memcpy_page", 0.5),
          benchrows::speed_at_least("blat/or_0", "memcpy_page", 0.5),
          benchrows::speed_at_least("blat/or_13", "memcpy_page", 0.5),
          benchrows::at_most("blat/copy_0", "pixr/copy_0", 1.0),
          benchrows::at_most("blat/copy_13", "pixr/copy_13", 1.0),
          benchrows::at_most("blat/or_0", "pixr/or_0", 1.0), benchrows::at_most("blat/or_13", "pixr/or_13", 1.0),
          benchrows::info("paired/copy_0", ""), benchrows::info("paired/copy_13", ""),
          benchrows::info("paired/or_0", ""), benchrows::info("paired/or_13", ""));

int main(int argc, char** argv) {
    if (!same_results()) return 1;
    return benchrows::main(argc, argv);
}
