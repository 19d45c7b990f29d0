// The scalers beside their peers, on pages made from the sample scans, in one run:
//   "scale -near" (nnscale up to 8 bits, spscale at 16) on a 1-bit page (feyn), an 8-bit
//     grey page (lucasta), a 24-bit colour page (1555) and that grey page as 16 bits
//     (x 257), at 0.125, 0.25, 0.5, 1.5 and 2, beside vips_resize (nearest kernel), Pillow's
//     NEAREST resize (timed in its own process, resize only, best of five) and Leptonica's
//     pixScaleBySampling; the peers that have no 1-bit form get the page as 0 / 255 bytes;
//   spscale -linear on the 8- and 24-bit pages beside vips_resize (linear kernel) and
//     Pillow's BILINEAR resize.
// Every output is made once before timing and compared with the reference resample of
// bench/support/refresample.py (Lanczos-3, float64) over its interior: the counter psnr_dB.
// Every peer is asked for our output size. Throughput is source megapixels per second; vips
// runs on one thread, as ours does.
#include <benchmark/benchmark.h>
#include <leptonica/allheaders.h>
#include <vips/vips.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "pages.h"
#include "rows.h"
#include "scale_benching.h"
#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"
#include "testsupport.h"

namespace {

using namespace scalebench;

const std::vector<Page>& pages() {
    static const std::vector<Page> all = [] {
        std::vector<Page> v;
        const auto& scans = benchsupport::sample_scan_pages();
        if (scans.empty() || testsupport::corpus_dir().empty()) std::abort();
        v.push_back(bilevel(scans.front()));
        v.push_back(decoded("8bit_lucasta", "lucasta.047.jpg", true));
        Page g16 = v.back();
        g16.name = "16bit_lucasta";
        g16.bits = 16;
        g16.px.resize(v.back().px.size() * 2);
        for (std::size_t k = 0; k < v.back().px.size(); ++k) {
            const std::uint16_t s16 = static_cast<std::uint16_t>(v.back().px[k] * 257);
            std::memcpy(&g16.px[2 * k], &s16, 2);
        }
        v.push_back(std::move(g16));
        v.push_back(decoded("24bit_1555", "1555.007.jpg", false));
        return v;
    }();
    return all;
}

// ---------------- Ours, through the engine's interface ----------------

// Runs the operation by init point over the whole page in one chunk; the output rows.
std::size_t run_op(const Page& p, bool linear, double f, std::vector<std::uint8_t>* keep) {
    start_engine();
    QEngGenericHeader h = header_of(p, false);
    QEngHeaderStruct* list[] = {reinterpret_cast<QEngHeaderStruct*>(&h), nullptr};
    const auto w = [](const void* v) { return reinterpret_cast<QEngWord>(v); };
    QEngWord argv[] = {w("input:h"), w(list), 0, w("afactor:ff"), w(&f), w(&f), 0,
                       w(linear ? "linear:" : "near:"), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    if (QEngCallInitByName(linear ? "spscale" : "scale", argv, &st) != 1) std::abort();
    const std::vector<std::uint8_t>& rows = p.bits == 1 ? p.packed : p.px;
    QEngChunk* in = st->inChunks[0];
    in->data = const_cast<std::uint8_t*>(rows.data());
    in->bytes = int(rows.size());
    in->lines = p.h;
    in->flags = QENG_CHUNK_LAST;
    if (QEngCallProcess(st) != 1) std::abort();
    const QEngChunk* out = st->outChunks[0];
    const std::size_t bytes = std::size_t(out->bytes);
    if (keep != nullptr) keep->assign(out->data, out->data + bytes);
    QEngCallEnd(st);
    return bytes;
}

// Our output in Page::px form (1-bit rows unpacked to 0 / 255).
std::vector<std::uint8_t> ours(const Page& p, bool linear, double f) {
    std::vector<std::uint8_t> rows;
    run_op(p, linear, f, &rows);
    if (p.bits != 1) return rows;
    const int W = out_size(p.w, f), H = out_size(p.h, f);
    const std::size_t row = (std::size_t(W) + 7) / 8;
    std::vector<std::uint8_t> px;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) px.push_back((rows[std::size_t(y) * row + x / 8] >> (7 - x % 8)) & 1 ? 255 : 0);
    return px;
}

// ---------------- Peers ----------------

VipsBandFormat vips_format(const Page& p) { return p.bits == 16 ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR; }

std::vector<std::uint8_t> vips_scaled(const Page& p, double f, VipsKernel kernel) {
    const int W = out_size(p.w, f), H = out_size(p.h, f);
    VipsImage* v = vips_image_new_from_memory(p.px.data(), p.px.size(), p.w, p.h, p.c, vips_format(p));
    VipsImage* out = nullptr;
    if (!v || vips_resize(v, &out, double(W) / p.w, "vscale", double(H) / p.h, "kernel", kernel, nullptr))
        std::abort();
    std::size_t n = 0;
    void* mem = vips_image_write_to_memory(out, &n);
    std::vector<std::uint8_t> r(static_cast<std::uint8_t*>(mem), static_cast<std::uint8_t*>(mem) + n);
    if (out->Xsize != W || out->Ysize != H) r.clear();
    g_free(mem);
    g_object_unref(out);
    g_object_unref(v);
    return r;
}

// Pillow in its own process: the seconds of one resize and its output.
double pillow(const Page& p, double f, const char* filter, std::vector<std::uint8_t>& out) {
    return scalebench::pillow(p, "pillow", out_size(p.w, f), out_size(p.h, f), filter, out);
}

double psnr(const Page& p, double f, const std::vector<std::uint8_t>& got) {
    return scalebench::psnr(p, out_size(p.w, f), out_size(p.h, f), got);
}

void bench_ours(benchmark::State& s, const Page* p, double f, bool linear) {
    s.counters["psnr_dB"] = psnr(*p, f, ours(*p, linear, f));
    for (auto _ : s) benchmark::DoNotOptimize(run_op(*p, linear, f, nullptr));
    rate(s, *p);
}

void bench_vips(benchmark::State& s, const Page* p, double f, bool linear) {
    const VipsKernel k = linear ? VIPS_KERNEL_LINEAR : VIPS_KERNEL_NEAREST;
    s.counters["psnr_dB"] = psnr(*p, f, vips_scaled(*p, f, k));
    for (auto _ : s) benchmark::DoNotOptimize(vips_scaled(*p, f, k).data());
    rate(s, *p);
}

void bench_pillow(benchmark::State& s, const Page* p, double f, bool linear) {
    std::vector<std::uint8_t> out;
    const double seconds = pillow(*p, f, linear ? "BILINEAR" : "NEAREST", out);
    s.counters["psnr_dB"] = psnr(*p, f, out);
    for (auto _ : s) s.SetIterationTime(seconds);
    rate(s, *p);
}

void bench_leptonica(benchmark::State& s, const Page* p, double f, bool) {
    PIX* pix = to_pix(*p);
    const float fx = float(out_size(p->w, f)) / float(p->w), fy = float(out_size(p->h, f)) / float(p->h);
    PIX* check = pixScaleBySampling(pix, fx, fy);
    if (check == nullptr || pixGetWidth(check) != out_size(p->w, f) || pixGetHeight(check) != out_size(p->h, f))
        s.SkipWithError("Leptonica's result has another size");
    else
        s.counters["psnr_dB"] = psnr(*p, f, from_pix(check, *p));
    pixDestroy(&check);
    for (auto _ : s) {
        PIX* out = pixScaleBySampling(pix, fx, fy);
        benchmark::DoNotOptimize(out);
        pixDestroy(&out);
    }
    rate(s, *p);
    pixDestroy(&pix);
}

void register_all() {
    using Fn = void (*)(benchmark::State&, const Page*, double, bool);
    const struct {
        const char* name;
        Fn fn;
        bool manual;
    } near_runs[] = {{"ours_scale_near", bench_ours, false},
                     {"vips_nearest", bench_vips, false},
                     {"pillow_nearest", bench_pillow, true},
                     {"leptonica_sampling", bench_leptonica, false}},
      linear_runs[] = {{"ours_spscale_linear", bench_ours, false},
                       {"vips_linear", bench_vips, false},
                       {"pillow_bilinear", bench_pillow, true}};
    for (const Page& p : pages())
        for (double f : {0.125, 0.25, 0.5, 1.5, 2.0}) {
            char tag[64];
            std::snprintf(tag, sizeof tag, "%s/%g", p.name.c_str(), f);
            // No goal is set for these: each row shows ours beside each of its peers.
            for (const char* peer : {"vips_nearest", "pillow_nearest", "leptonica_sampling"})
                benchrows::add({benchrows::info(std::string("near/ours_scale_near/") + tag,
                                                std::string("near/") + peer + "/" + tag)});
            for (const auto& r : near_runs) {
                auto* b = benchmark::RegisterBenchmark((std::string("near/") + r.name + "/" + tag).c_str(), r.fn, &p, f,
                                                       false);
                b->Unit(benchmark::kMillisecond);
                if (r.manual) b->UseManualTime()->Iterations(1);
                else b->MinTime(0.2);
            }
            if (p.bits != 8) continue;
            for (const char* peer : {"vips_linear", "pillow_bilinear"})
                benchrows::add({benchrows::info(std::string("linear/ours_spscale_linear/") + tag,
                                                std::string("linear/") + peer + "/" + tag)});
            for (const auto& r : linear_runs) {
                auto* b = benchmark::RegisterBenchmark((std::string("linear/") + r.name + "/" + tag).c_str(), r.fn, &p,
                                                       f, true);
                b->Unit(benchmark::kMillisecond);
                if (r.manual) b->UseManualTime()->Iterations(1);
                else b->MinTime(0.2);
            }
        }
}

}  // namespace

int main(int argc, char** argv) {
    if (VIPS_INIT(argv[0])) return 1;
    vips_concurrency_set(1);  // one thread, as ours runs
    register_all();
    const int status = benchrows::main(argc, argv);
    vips_shutdown();
    return status;
}
