// The interpolating scalers, the bilevel subsampling, the block reduction and thumbnails
// beside their peers, on pages made from the sample scans, in one run:
//   blscale and bqscale on an 8-bit grey page (lucasta) and a 24-bit colour page (1555) at
//     0.5, 0.75, 1.5 and 2.5, beside Pillow's BILINEAR and BICUBIC resize (timed in its own
//     process, resize only, best of five) and vips_resize (linear and cubic kernels);
//   subsample by 2, 4 and 8 of the bilevel sample scans beside Leptonica's
//     pixScaleToGray2, 4 and 8;
//   reduce 2 x 2 and 4 x 4 of both pages beside vips_shrink and Pillow's reduce;
//   thumbnail into 256 x 256 at each level beside vips_thumbnail_image and Pillow's
//     thumbnail (BILINEAR).
// Every output is made once before timing; resampling outputs are compared with the
// reference resample of bench/support/refresample.py over their interior (psnr_dB).
// Throughput is source megapixels per second; vips runs on one thread, as ours does. Our
// colour pages are pixel-interleaved for the scalers and three planes (scanline
// interleave) for reduce and thumbnail, which take no other; the peers take them
// interleaved.
#include <benchmark/benchmark.h>
#include <leptonica/allheaders.h>
#include <vips/vips.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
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
#include "scale_benching.h"
#include "testsupport.h"

namespace {

using namespace scalebench;

const std::vector<Page>& pages() {
    static const std::vector<Page> all = [] {
        if (testsupport::corpus_dir().empty()) std::abort();
        return std::vector<Page>{decoded("8bit_lucasta", "lucasta.047.jpg", true),
                                 decoded("24bit_1555", "1555.007.jpg", false)};
    }();
    return all;
}

const std::vector<Page>& bilevel_pages() {
    static const std::vector<Page> all = [] {
        std::vector<Page> v;
        for (const auto& s : benchsupport::sample_scan_pages()) v.push_back(bilevel(s));
        if (v.empty()) std::abort();
        return v;
    }();
    return all;
}

// The page's samples as three planes a line (scanline interleave).
const std::vector<std::uint8_t>& planes(const Page& p) {
    static std::map<std::string, std::vector<std::uint8_t>> made;
    auto it = made.find(p.name);
    if (it == made.end()) {
        std::vector<std::uint8_t> v(p.px.size());
        for (int y = 0; y < p.h; ++y)
            for (int c = 0; c < p.c; ++c)
                for (int x = 0; x < p.w; ++x)
                    v[(std::size_t(y) * p.c + c) * p.w + x] = p.px[(std::size_t(y) * p.w + x) * p.c + c];
        it = made.emplace(p.name, std::move(v)).first;
    }
    return it->second;
}

// ---------------- Ours, through the engine's interface ----------------

struct Result {
    std::vector<std::uint8_t> rows;
    int w = 0, h = 0;
};

// Runs the operation by name over the whole page in one chunk, calling again while the
// output goes on (a composite hands out a chunk a call); the output when keep is set.
std::size_t run_op(const char* name, const Page& p, bool planar, std::vector<QEngWord> entries, Result* keep) {
    start_engine();
    QEngGenericHeader h = header_of(p, planar);
    QEngHeaderStruct* list[] = {reinterpret_cast<QEngHeaderStruct*>(&h), nullptr};
    std::vector<QEngWord> argv = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(list), 0};
    argv.insert(argv.end(), entries.begin(), entries.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    if (QEngCallInitByName(name, argv.data(), &st) != 1) std::abort();
    const std::vector<std::uint8_t>& rows = p.bits == 1 ? p.packed : planar && p.c > 1 ? planes(p) : p.px;
    QEngChunk* in = st->inChunks[0];
    in->data = const_cast<std::uint8_t*>(rows.data());
    in->bytes = int(rows.size());
    in->lines = p.h;
    in->flags = QENG_CHUNK_LAST;
    std::size_t bytes = 0;
    for (int call = 0; call < 100000; ++call) {
        const int r = QEngCallProcess(st);
        if (r != 1 && r != 2) std::abort();
        const QEngChunk* out = st->outChunks[0];
        bytes += std::size_t(out->bytes);
        if (keep != nullptr && out->bytes > 0) keep->rows.insert(keep->rows.end(), out->data, out->data + out->bytes);
        if ((out->flags & QENG_CHUNK_LAST) != 0) break;
        *in = QEngChunk{};
    }
    if (keep != nullptr) {
        keep->w = int(st->outHeaders[0]->dims[0]);
        keep->h = int(st->outHeaders[0]->dims[1]);
    }
    QEngCallEnd(st);
    return bytes;
}

// Values that argument words point at, kept for the program's life.
template <class T>
const T* kept(std::initializer_list<T> values) {
    static std::deque<std::vector<T>> held;
    held.emplace_back(values);
    return held.back().data();
}

std::vector<QEngWord> words(std::initializer_list<const void*> w) {
    std::vector<QEngWord> v;
    for (const void* x : w) v.push_back(reinterpret_cast<QEngWord>(x));
    return v;
}

// Back to interleaved samples for comparison (ours planar).
std::vector<std::uint8_t> interleaved(const std::vector<std::uint8_t>& rows, int w, int h, int c) {
    std::vector<std::uint8_t> v(rows.size());
    for (int y = 0; y < h; ++y)
        for (int k = 0; k < c; ++k)
            for (int x = 0; x < w; ++x) v[(std::size_t(y) * w + x) * c + k] = rows[(std::size_t(y) * c + k) * w + x];
    return v;
}

// ---------------- blscale, bqscale ----------------

void bench_ours_scale(benchmark::State& s, const Page* p, double f, bool cubic) {
    const double* fp = kept({f});
    const auto args = words({"afactor:ff", fp, fp, nullptr});
    Result r;
    run_op(cubic ? "bqscale" : "blscale", *p, false, args, &r);
    s.counters["psnr_dB"] = psnr(*p, r.w, r.h, r.rows);
    for (auto _ : s) benchmark::DoNotOptimize(run_op(cubic ? "bqscale" : "blscale", *p, false, args, nullptr));
    rate(s, *p);
}

std::vector<std::uint8_t> vips_out(VipsImage* out) {
    std::size_t n = 0;
    void* mem = vips_image_write_to_memory(out, &n);
    std::vector<std::uint8_t> r(static_cast<std::uint8_t*>(mem), static_cast<std::uint8_t*>(mem) + n);
    g_free(mem);
    return r;
}

std::vector<std::uint8_t> vips_scaled(const Page& p, double f, VipsKernel kernel, int* W, int* H) {
    *W = out_size(p.w, f);
    *H = out_size(p.h, f);
    VipsImage* v = vips_image_new_from_memory(p.px.data(), p.px.size(), p.w, p.h, p.c, VIPS_FORMAT_UCHAR);
    VipsImage* out = nullptr;
    if (!v || vips_resize(v, &out, double(*W) / p.w, "vscale", double(*H) / p.h, "kernel", kernel, nullptr))
        std::abort();
    std::vector<std::uint8_t> r = vips_out(out);
    if (out->Xsize != *W || out->Ysize != *H) r.clear();
    g_object_unref(out);
    g_object_unref(v);
    return r;
}

void bench_vips_scale(benchmark::State& s, const Page* p, double f, bool cubic) {
    const VipsKernel k = cubic ? VIPS_KERNEL_CUBIC : VIPS_KERNEL_LINEAR;
    int W = 0, H = 0;
    s.counters["psnr_dB"] = psnr(*p, W, H, vips_scaled(*p, f, k, &W, &H));
    for (auto _ : s) benchmark::DoNotOptimize(vips_scaled(*p, f, k, &W, &H).data());
    rate(s, *p);
}

void bench_pillow_scale(benchmark::State& s, const Page* p, double f, bool cubic) {
    std::vector<std::uint8_t> out;
    const int W = out_size(p->w, f), H = out_size(p->h, f);
    const double seconds = pillow(*p, "pillow", W, H, cubic ? "BICUBIC" : "BILINEAR", out);
    s.counters["psnr_dB"] = psnr(*p, W, H, out);
    for (auto _ : s) s.SetIterationTime(seconds);
    rate(s, *p);
}

// ---------------- subsample ----------------

void bench_ours_subsample(benchmark::State& s, const Page* p, int n) {
    const int* np = kept({n});
    const auto args = words({"reduce:i", np, nullptr});
    Result r;
    run_op("subsample", *p, false, args, &r);
    s.counters["out_w"] = r.w;
    for (auto _ : s) benchmark::DoNotOptimize(run_op("subsample", *p, false, args, nullptr));
    rate(s, *p);
}

void bench_leptonica_subsample(benchmark::State& s, const Page* p, int n) {
    PIX* pix = to_pix(*p);
    const auto gray = [n](PIX* x) {
        return n == 2 ? pixScaleToGray2(x) : n == 4 ? pixScaleToGray4(x) : pixScaleToGray8(x);
    };
    PIX* check = gray(pix);
    if (check == nullptr)
        s.SkipWithError("Leptonica gave no result");
    else
        s.counters["out_w"] = pixGetWidth(check);
    pixDestroy(&check);
    for (auto _ : s) {
        PIX* out = gray(pix);
        benchmark::DoNotOptimize(out);
        pixDestroy(&out);
    }
    rate(s, *p);
    pixDestroy(&pix);
}

// ---------------- reduce ----------------

void bench_ours_reduce(benchmark::State& s, const Page* p, int n) {
    const int* by = kept({n, n});
    const auto args = words({"by:ii", by, by + 1, nullptr});
    Result r;
    run_op("reduce", *p, true, args, &r);
    s.counters["psnr_dB"] = psnr(*p, r.w, r.h, interleaved(r.rows, r.w, r.h, p->c));
    for (auto _ : s) benchmark::DoNotOptimize(run_op("reduce", *p, true, args, nullptr));
    rate(s, *p);
}

std::vector<std::uint8_t> vips_shrunk(const Page& p, int n, int* W, int* H) {
    VipsImage* v = vips_image_new_from_memory(p.px.data(), p.px.size(), p.w, p.h, p.c, VIPS_FORMAT_UCHAR);
    VipsImage* out = nullptr;
    if (!v || vips_shrink(v, &out, double(n), double(n), nullptr)) std::abort();
    *W = out->Xsize;
    *H = out->Ysize;
    std::vector<std::uint8_t> r = vips_out(out);
    g_object_unref(out);
    g_object_unref(v);
    return r;
}

void bench_vips_reduce(benchmark::State& s, const Page* p, int n) {
    int W = 0, H = 0;
    const std::vector<std::uint8_t> check = vips_shrunk(*p, n, &W, &H);
    s.counters["psnr_dB"] = psnr(*p, W, H, check);
    for (auto _ : s) benchmark::DoNotOptimize(vips_shrunk(*p, n, &W, &H).data());
    rate(s, *p);
}

void bench_pillow_reduce(benchmark::State& s, const Page* p, int n) {
    std::vector<std::uint8_t> out;
    const int W = p->w / n, H = p->h / n;
    const double seconds = pillow(*p, "pillow_reduce", W, H, "-", out);
    // Pillow keeps a partial last block: compare only when its size is ours.
    s.counters["psnr_dB"] = out.size() == std::size_t(W) * H * p->c ? psnr(*p, W, H, out) : 0;
    for (auto _ : s) s.SetIterationTime(seconds);
    rate(s, *p);
}

// ---------------- thumbnail ----------------
// The "quality" PSNR is bounded by its graph, not by blscale: the blocks follow the box,
// not the picture (lucasta's 4 x 7 leave 266 x 268 for a 145 x 256 picture, which the two
// taps then narrow 1.83 times without averaging), and reduce drops the partial last block
// that the picture still spans (lucasta 1 column and 3 rows, 1555 2 and 2).

void bench_ours_thumbnail(benchmark::State& s, const Page* p, const char* level) {
    const int* box = kept({256, 256});
    const auto args = words({"level:s", level, nullptr, "size:ii", box, box + 1, nullptr});
    Result r;
    run_op("thumbnail", *p, true, args, &r);
    s.counters["psnr_dB"] = psnr(*p, r.w, r.h, interleaved(r.rows, r.w, r.h, p->c));
    s.counters["out_w"] = r.w;
    s.counters["out_h"] = r.h;
    for (auto _ : s) benchmark::DoNotOptimize(run_op("thumbnail", *p, true, args, nullptr));
    rate(s, *p);
}

std::vector<std::uint8_t> vips_thumb(const Page& p, int* W, int* H) {
    VipsImage* v = vips_image_new_from_memory(p.px.data(), p.px.size(), p.w, p.h, p.c, VIPS_FORMAT_UCHAR);
    VipsImage* out = nullptr;
    if (!v || vips_thumbnail_image(v, &out, 256, "height", 256, nullptr)) std::abort();
    *W = out->Xsize;
    *H = out->Ysize;
    std::vector<std::uint8_t> r = vips_out(out);
    g_object_unref(out);
    g_object_unref(v);
    return r;
}

void bench_vips_thumbnail(benchmark::State& s, const Page* p, const char*) {
    int W = 0, H = 0;
    const std::vector<std::uint8_t> check = vips_thumb(*p, &W, &H);
    s.counters["psnr_dB"] = psnr(*p, W, H, check);
    s.counters["out_w"] = W;
    s.counters["out_h"] = H;
    for (auto _ : s) benchmark::DoNotOptimize(vips_thumb(*p, &W, &H).data());
    rate(s, *p);
}

void bench_pillow_thumbnail(benchmark::State& s, const Page* p, const char*) {
    std::vector<std::uint8_t> out;
    const double seconds = pillow(*p, "pillow_thumbnail", 256, 256, "BILINEAR", out);
    // Pillow keeps the aspect ratio, rounding the other side.
    const double f = std::min(256.0 / p->w, 256.0 / p->h);
    int W = std::max(1, int(std::lround(p->w * f))), H = std::max(1, int(std::lround(p->h * f)));
    if (out.size() != std::size_t(W) * H * p->c) W = H = 0;
    s.counters["psnr_dB"] = W > 0 ? psnr(*p, W, H, out) : 0;
    s.counters["out_w"] = W;
    s.counters["out_h"] = H;
    for (auto _ : s) s.SetIterationTime(seconds);
    rate(s, *p);
}

template <class Fn, class Arg>
void add(const std::string& name, Fn fn, const Page* p, Arg a, bool manual) {
    auto* b = benchmark::RegisterBenchmark(name.c_str(), fn, p, a);
    b->Unit(benchmark::kMillisecond);
    if (manual)
        b->UseManualTime()->Iterations(1);
    else
        b->MinTime(0.2);
}

void register_all() {
    for (const Page& p : pages()) {
        for (double f : {0.5, 0.75, 1.5, 2.5}) {
            char tag[64];
            std::snprintf(tag, sizeof tag, "%s/%g", p.name.c_str(), f);
            for (bool cubic : {false, true}) {
                const std::string kind = cubic ? "cubic/" : "linear/";
                auto add_scale = [&](const char* who, void (*fn)(benchmark::State&, const Page*, double, bool),
                                     bool manual) {
                    auto* b = benchmark::RegisterBenchmark((kind + who + "/" + tag).c_str(), fn, &p, f, cubic);
                    b->Unit(benchmark::kMillisecond);
                    if (manual)
                        b->UseManualTime()->Iterations(1);
                    else
                        b->MinTime(0.2);
                };
                add_scale(cubic ? "ours_bqscale" : "ours_blscale", bench_ours_scale, false);
                add_scale(cubic ? "pillow_bicubic" : "pillow_bilinear", bench_pillow_scale, true);
                add_scale(cubic ? "vips_cubic" : "vips_linear", bench_vips_scale, false);
                // No goal is set for these: each row shows ours beside each of its peers.
                const std::string ours = kind + (cubic ? "ours_bqscale/" : "ours_blscale/") + tag;
                benchrows::add({benchrows::info(ours, kind + (cubic ? "pillow_bicubic/" : "pillow_bilinear/") + tag),
                                benchrows::info(ours, kind + (cubic ? "vips_cubic/" : "vips_linear/") + tag)});
            }
        }
        for (int n : {2, 4}) {
            const std::string tag = p.name + "/" + std::to_string(n);
            add("reduce/ours/" + tag, bench_ours_reduce, &p, n, false);
            add("reduce/vips_shrink/" + tag, bench_vips_reduce, &p, n, false);
            add("reduce/pillow_reduce/" + tag, bench_pillow_reduce, &p, n, true);
            benchrows::add({benchrows::info("reduce/ours/" + tag, "reduce/vips_shrink/" + tag),
                            benchrows::info("reduce/ours/" + tag, "reduce/pillow_reduce/" + tag)});
        }
        for (const char* level : {"speed", "size", "quality"})
            add(std::string("thumbnail/ours_") + level + "/" + p.name, bench_ours_thumbnail, &p, level, false);
        add("thumbnail/vips_thumbnail/" + p.name, bench_vips_thumbnail, &p, "", false);
        add("thumbnail/pillow_thumbnail/" + p.name, bench_pillow_thumbnail, &p, "", true);
        for (const char* level : {"speed", "size", "quality"})
            benchrows::add({benchrows::info(std::string("thumbnail/ours_") + level + "/" + p.name,
                                            "thumbnail/vips_thumbnail/" + p.name),
                            benchrows::info(std::string("thumbnail/ours_") + level + "/" + p.name,
                                            "thumbnail/pillow_thumbnail/" + p.name)});
    }
    for (const Page& p : bilevel_pages())
        for (int n : {2, 4, 8}) {
            const std::string tag = p.name + "/" + std::to_string(n);
            add("subsample/ours/" + tag, bench_ours_subsample, &p, n, false);
            add("subsample/leptonica_scaletogray/" + tag, bench_leptonica_subsample, &p, n, false);
            benchrows::add({benchrows::info("subsample/ours/" + tag, "subsample/leptonica_scaletogray/" + tag)});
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
