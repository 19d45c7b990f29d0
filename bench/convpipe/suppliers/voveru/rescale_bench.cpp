// Rescaling and resolution conversion beside their peers, on the same pages in one run:
//   pixrRescaleGray on the 8-bit grey A4 page and a 24-bit page made from it, at 0.5, 0.7,
//     1.5 and 2.5, beside vips_resize (linear kernel) and Pillow's BILINEAR resize (timed by
//     refresample.py in Debian's Python, best of its runs); each output's PSNR against the
//     reference of refresample.py on the output's own grid is the counter psnr_dB: the peers
//     align pixel centres, ours reads output pixel i at i * column step (14 fraction bits,
//     truncated) from the first sample and rows alike (11 bits), so its reference is centred
//     on those positions; psnr_centre_dB is ours against the centre-aligned reference;
//   pixrRescale on the corpus's bilevel pages at 0.5 and 0.7 beside Leptonica's
//     pixScaleBySampling (which must give the same size);
//   pixrConvertResolution 200 -> 300 and 300 -> 100 on the grey page beside vips_resize at
//     1.5 and 1/3.
// Throughput is source megapixels per second.
#include "pixr.h"
#include "pixr_rescale.h"
#include "pixr_resconv.h"

#include "ipw_bench.h"
#include "pages.h"
#include "rows.h"
#include "testsupport.h"

#include <benchmark/benchmark.h>
#include <leptonica/allheaders.h>
#include <vips/vips.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Brings the pages into each library's layout and times the resizes there, with Image as the
// common form between them. to_pixr and from_pixr translate it to and from framed rasters,
// vips_resize_linear wraps its memory, and run_script hands it to Python as raw files. The grey
// benchmarks work out their PSNR outside the timed loop, against references that are cached
// because several benchmarks share them. The register functions only record benchmarks and their
// comparison rows under matching tags; the work happens inside benchrows::main, so vips must be up
// before it and shut down after it.
IPWState* state() { return benchsupport::ipw_state(); }

// A one-channel raster holds its pixels itself and c is ignored; otherwise each channel is a
// raster of its own with its own body.
PixrBody& body(Pixr* r, int c) { return r->channelCount == 1 ? r->u.body : r->u.channels[c]->u.body; }

// An interleaved 8-bit image: the peers' layout and the reference's.
struct Image {
    // Rows follow each other without padding: sample c of pixel (x, y) is at (y * w + x) *
    // channels + c, and px holds w * h * channels bytes.
    int w = 0, h = 0, c = 1;
    std::vector<std::uint8_t> px;
    double megapixels() const { return double(w) * h / 1e6; }
};

// The grey page, and a colour page whose channels are the grey page shifted in value.
const Image& page(int channels) {
    // Built on the first call and kept, so the references handed out stay valid. Only 1 and 3 are
    // present; at() throws for any other count.
    static const std::map<int, Image> pages = [] {
        const auto& g = benchsupport::a4_grey_page_300dpi();
        std::map<int, Image> m;
        m[1] = {g.width, g.height, 1, g.pixels};
        Image rgb{g.width, g.height, 3, std::vector<std::uint8_t>(g.pixels.size() * 3)};
        for (std::size_t i = 0; i < g.pixels.size(); ++i) {
            // A grey value of 200 gives the samples 200, 190 and 155. The second reaches at most
            // 191 + 40 = 231, so the mask never wraps it.
            const int v = g.pixels[i];
            rgb.px[3 * i] = std::uint8_t(v);
            rgb.px[3 * i + 1] = std::uint8_t((v * 3 / 4 + 40) & 255);
            rgb.px[3 * i + 2] = std::uint8_t(255 - v / 2);
        }
        m[3] = std::move(rgb);
        return m;
    }();
    return pages.at(channels);
}

// The caller owns the raster and must destroy it. The resolution is passed shifted left by 16
// bits.
Pixr* to_pixr(const Image& im, int dpi) {
    Pixr* p = nullptr;
    if (pixrCreate(state(), im.w, im.h, 8, dpi << 16, dpi << 16, 32, im.c, im.c == 3 ? 1 : 5,
                   nullptr, &p))
        std::abort();
    for (int c = 0; c < im.c; ++c) {
        const PixrBody& b = body(p, c);
        for (int y = 0; y < im.h; ++y) {
            // Skips the frame: 32 rows above and 32 one-byte pixels on the left. The row offset is
            // computed in 64 bits so that a large raster cannot overflow it.
            std::uint8_t* row = b.framedOrigin + std::int64_t(y + 32) * b.stride + 32;
            // x ^ 3 reverses the bytes within each 32-bit word: x = 0 goes to byte 3 and x = 5 to
            // byte 6. When the width is no multiple of 4, the last pixels land up to three bytes
            // past it, in the right frame.
            for (int x = 0; x < im.w; ++x)
                row[x ^ 3] = im.px[(std::size_t(y) * im.w + x) * im.c + c];
        }
    }
    return p;
}

// The inverse of to_pixr, with the same frame offset and byte order. The size is read from channel
// 0 and used for all channels; p stays the caller's.
Image from_pixr(Pixr* p) {
    const PixrBody& r = body(p, 0);
    Image im{r.width, r.height, p->channelCount, {}};
    im.px.resize(std::size_t(im.w) * im.h * im.c);
    for (int c = 0; c < im.c; ++c) {
        const PixrBody& b = body(p, c);
        for (int y = 0; y < im.h; ++y) {
            const std::uint8_t* row = b.framedOrigin + std::int64_t(y + 32) * b.stride + 32;
            for (int x = 0; x < im.w; ++x) im.px[(std::size_t(y) * im.w + x) * im.c + c] = row[x ^ 3];
        }
    }
    return im;
}

// Halves round away from zero: 2481 at 0.5 is 1240.5 and becomes 1241.
int target(int n, double f) { return int(std::lround(n * f)); }

Image vips_resize_linear(const Image& in, double f) {
    // vips does not copy this memory, so in must outlive v.
    VipsImage* v = vips_image_new_from_memory(in.px.data(), in.px.size(), in.w, in.h, in.c,
                                              VIPS_FORMAT_UCHAR);
    VipsImage* out = nullptr;
    if (!v || vips_resize(v, &out, f, "kernel", VIPS_KERNEL_LINEAR, nullptr)) std::abort();
    std::size_t n = 0;
    // vips works lazily: the pixels are computed here, not in vips_resize. The returned buffer
    // belongs to the caller, hence the g_free once it has been copied.
    void* mem = vips_image_write_to_memory(out, &n);
    // The size is the one vips chose, not target(); if they differ, psnr reports 0.
    Image r{out->Xsize, out->Ysize, in.c, std::vector<std::uint8_t>(static_cast<std::uint8_t*>(mem),
                                                                    static_cast<std::uint8_t*>(mem) + n)};
    g_free(mem);
    g_object_unref(out);
    g_object_unref(v);
    return r;
}

std::string script() {
    return (testsupport::source_dir() / "bench/convpipe/suppliers/voveru/refresample.py").string();
}

// Runs refresample.py on the image; returns what it printed and fills `out`.
double run_script(const std::string& mode, const Image& in, int W, int H, Image& out,
                  const std::string& extra = "") {
    testsupport::TempDir dir;
    testsupport::write_file(dir / "in.raw", in.px);
    std::string printed;
    // The argument order is a contract with refresample.py. extra comes last: empty, the two grid
    // steps for a reference, or the repeat count for Pillow.
    const std::string cmd = testsupport::python() + " " + script() + " " + mode + " " +
                            (dir / "in.raw").string() + " " + std::to_string(in.w) + " " +
                            std::to_string(in.h) + " " + std::to_string(in.c) + " " +
                            std::to_string(W) + " " + std::to_string(H) + " " +
                            (dir / "out.raw").string() + " " + extra;
    if (testsupport::run(cmd, &printed) != 0) std::abort();
    // The file's length is not compared with W * H * c here; psnr returns 0 if it does not fit the
    // other image.
    out = {W, H, in.c, testsupport::read_file(dir / "out.raw")};
    // Only gray_pillow uses this number, as seconds. Text that is no number would give 0.
    return std::atof(printed.c_str());
}

double psnr(const Image& a, const Image& b) {
    // 0 marks images that cannot be compared, so a wrong size shows up as a very bad score instead
    // of reading out of bounds.
    if (a.w != b.w || a.h != b.h || a.px.size() != b.px.size()) return 0.0;
    double se = 0;
    for (std::size_t i = 0; i < a.px.size(); ++i) {
        const double d = double(a.px[i]) - b.px[i];
        se += d * d;
    }
    const double mse = se / double(a.px.size());
    // Equal images would divide by zero, so they score a fixed 99. An error of 1 in every sample
    // gives a mean of 1 and about 48.1 dB.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// The reference at factor f, centre-aligned, or on the grid of ours (its truncated steps).
const Image& reference(int channels, double f, bool our_grid = false) {
    // Each script run is costly, so a result is kept per channel count, factor and grid. Adding to
    // a map does not move its entries, so references returned earlier stay valid.
    static std::map<std::tuple<int, double, bool>, Image> refs;
    auto it = refs.find({channels, f, our_grid});
    if (it == refs.end()) {
        const Image& in = page(channels);
        const int W = target(in.w, f), H = target(in.h, f);
        std::string steps;
        if (our_grid) {
            // Truncates the steps to 14 and 11 fraction bits. For a width of 2480 at 0.7, W is
            // 1736 and the ratio 1.428571 becomes 23405 / 16384 = 1.428528; over many columns the
            // small difference adds up to a visible shift.
            const double xs = std::floor(double(in.w) / W * 16384.0) / 16384.0;
            const double ys = std::floor(double(in.h) / H * 2048.0) / 2048.0;
            char buf[64];
            // 17 significant digits carry a double through text unchanged.
            std::snprintf(buf, sizeof buf, "%.17g %.17g", xs, ys);
            steps = buf;
        }
        Image r;
        run_script("ref", in, W, H, r, steps);
        it = refs.emplace(std::tuple{channels, f, our_grid}, std::move(r)).first;
    }
    return it->second;
}

void gray_ours(benchmark::State& s, int channels, double f) {
    const Image& in = page(channels);
    Pixr* src = to_pixr(in, 300);
    Pixr* dst = nullptr;
    const int W = target(in.w, f), H = target(in.h, f);
    // This untimed call gives the image to be scored and leaves dst set, so no timed call starts
    // from a null destination.
    if (pixrRescaleGray(state(), src, W, H, &dst)) std::abort();
    // Copied out now, because the timed calls are given the same dst.
    const Image got = from_pixr(dst);
    s.counters["psnr_dB"] = psnr(got, reference(channels, f, true));
    s.counters["psnr_centre_dB"] = psnr(got, reference(channels, f));
    for (auto _ : s)
        if (pixrRescaleGray(state(), src, W, H, &dst)) std::abort();
    // kIsRate divides by the elapsed time, so the total over all iterations goes in.
    s.counters["src_MP/s"] = benchmark::Counter(in.megapixels() * double(s.iterations()),
                                                benchmark::Counter::kIsRate);
    pixrDestroy(state(), &dst);
    pixrDestroy(state(), &src);
}

void gray_vips(benchmark::State& s, int channels, double f) {
    const Image& in = page(channels);
    Image out = vips_resize_linear(in, f);
    s.counters["psnr_dB"] = psnr(out, reference(channels, f));
    // Each iteration also pays for wrapping the input and copying the result out. The temporary
    // image lives until the end of the statement, so the pointer is valid while it is used.
    for (auto _ : s) benchmark::DoNotOptimize(vips_resize_linear(in, f).px.data());
    s.counters["src_MP/s"] = benchmark::Counter(in.megapixels() * double(s.iterations()),
                                                benchmark::Counter::kIsRate);
}

// Pillow runs in its own process: the script's best time of five is this run's time.
void gray_pillow(benchmark::State& s, int channels, double f) {
    const Image& in = page(channels);
    Image out;
    const double seconds = run_script("pillow", in, target(in.w, f), target(in.h, f), out, "5");
    s.counters["psnr_dB"] = psnr(out, reference(channels, f));
    // The script has already finished. Its seconds are reported in place of this loop's own time,
    // so the rate is the page's megapixels divided by them.
    for (auto _ : s) s.SetIterationTime(seconds);
    s.counters["src_MP/s"] = benchmark::Counter(in.megapixels() * double(s.iterations()),
                                                benchmark::Counter::kIsRate);
}

void register_gray() {
    for (int channels : {1, 3})
        for (double f : {0.5, 0.7, 1.5, 2.5}) {
            // std::to_string(0.5) is 0.500000, cut to 0.5. A factor with two decimals would lose
            // its last digit and could share a tag with another.
            const std::string tag = (channels == 1 ? "8bit/" : "24bit/") + std::to_string(f).substr(0, 3);
            benchmark::RegisterBenchmark(("rescale_gray/ours/" + tag).c_str(), gray_ours, channels, f)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("rescale_gray/vips_linear/" + tag).c_str(), gray_vips, channels, f)
                ->Unit(benchmark::kMillisecond);
            // Manual time keeps Python's start-up and the file traffic out of the result. One
            // iteration is enough, since the loop would only repeat the same number.
            benchmark::RegisterBenchmark(("rescale_gray/pillow_bilinear/" + tag).c_str(), gray_pillow, channels, f)
                ->UseManualTime()
                ->Iterations(1)
                ->Unit(benchmark::kMillisecond);
            // No goal is set: ours beside each peer, for information.
            benchrows::add({benchrows::info("rescale_gray/ours/" + tag, "rescale_gray/vips_linear/" + tag),
                            benchrows::info("rescale_gray/ours/" + tag, "rescale_gray/pillow_bilinear/" + tag)});
        }
}

// ---- Bilevel sampling on the corpus pages ----

Pixr* bilevel_pixr(const benchsupport::BilevelPage& p) {
    Pixr* r = nullptr;
    if (pixrCreate(state(), p.width, p.height, 1, 300 << 16, 300 << 16, 32, 1, 5, nullptr, &r))
        std::abort();
    const PixrBody& b = r->u.body;
    for (int y = 0; y < p.height; ++y) {
        // Here the left frame of 32 pixels is 4 bytes, at one bit per pixel.
        std::uint8_t* row = b.framedOrigin + std::int64_t(y + 32) * b.stride + 4;
        // Copies whole bytes, padding bits of the last one included, with the byte order reversed
        // in each word as in to_pixr.
        for (std::size_t k = 0; k < p.bytes_per_row; ++k)
            row[k ^ 3] = p.bits[std::size_t(y) * p.bytes_per_row + k];
    }
    return r;
}

// The caller owns the result. It holds the same bits as bilevel_pixr, so both libraries sample the
// same page.
PIX* bilevel_pix(const benchsupport::BilevelPage& p) {
    PIX* pix = pixCreate(p.width, p.height, 1);
    l_uint32* data = pixGetData(pix);
    const int wpl = pixGetWpl(pix);
    for (int y = 0; y < p.height; ++y)
        for (std::size_t k = 0; k < p.bytes_per_row; ++k)
            SET_DATA_BYTE(data + std::size_t(y) * wpl, int(k), p.bits[std::size_t(y) * p.bytes_per_row + k]);
    return pix;
}

void sampling_ours(benchmark::State& s, const benchsupport::BilevelPage* p, double f) {
    Pixr* src = bilevel_pixr(*p);
    // Null at the first timed call; later iterations pass in the raster that call produced.
    Pixr* dst = nullptr;
    const int W = target(p->width, f), H = target(p->height, f);
    for (auto _ : s)
        if (pixrRescale(state(), src, W, H, &dst)) std::abort();
    s.counters["src_MP/s"] = benchmark::Counter(double(p->width) * p->height / 1e6 * double(s.iterations()),
                                                benchmark::Counter::kIsRate);
    pixrDestroy(state(), &dst);
    pixrDestroy(state(), &src);
}

void sampling_leptonica(benchmark::State& s, const benchsupport::BilevelPage* p, double f) {
    PIX* pix = bilevel_pix(*p);
    // The same target size as ours, so that both do the same work.
    const float fx = float(target(p->width, f)) / float(p->width);
    const float fy = float(target(p->height, f)) / float(p->height);
    // The factors come from the rounded size: a width of 2481 at 0.7 gives 1737, so fx is about
    // 0.70012. If Leptonica still arrives at another size, the benchmark is marked as failed and
    // its timed loop does not run.
    PIX* check = pixScaleBySampling(pix, fx, fy);
    if (!check || pixGetWidth(check) != target(p->width, f) || pixGetHeight(check) != target(p->height, f))
        s.SkipWithError("Leptonica's result has another size");
    pixDestroy(&check);
    for (auto _ : s) {
        PIX* out = pixScaleBySampling(pix, fx, fy);
        benchmark::DoNotOptimize(out);
        pixDestroy(&out);
    }
    s.counters["src_MP/s"] = benchmark::Counter(double(p->width) * p->height / 1e6 * double(s.iterations()),
                                                benchmark::Counter::kIsRate);
    pixDestroy(&pix);
}

void register_sampling() {
    // The benchmarks store &p and use it after this function has returned, so the pages must stay
    // in place until the run is over.
    for (const auto& p : benchsupport::sample_scan_pages())
        for (double f : {0.5, 0.7}) {
            const std::string tag = p.name + "/" + std::to_string(f).substr(0, 3);
            benchmark::RegisterBenchmark(("rescale_bilevel/ours/" + tag).c_str(), sampling_ours, &p, f)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("rescale_bilevel/leptonica/" + tag).c_str(), sampling_leptonica, &p, f)
                ->Unit(benchmark::kMillisecond);
            benchrows::add({benchrows::info("rescale_bilevel/ours/" + tag, "rescale_bilevel/leptonica/" + tag)});
        }
}

// ---- Resolution conversion ----

void resconv_ours(benchmark::State& s, int a, int b) {
    const Image& in = page(1);
    // The raster is given resolution a, the same value that is passed below as the source
    // resolution.
    Pixr* src = to_pixr(in, a);
    Pixr* dst = nullptr;
    for (auto _ : s)
        if (pixrConvertResolution(state(), src, a, b, &dst)) std::abort();
    s.counters["src_MP/s"] = benchmark::Counter(in.megapixels() * double(s.iterations()),
                                                benchmark::Counter::kIsRate);
    pixrDestroy(state(), &dst);
    pixrDestroy(state(), &src);
}

void resconv_vips(benchmark::State& s, int a, int b) {
    const Image& in = page(1);
    // The cast matters: as integers, 300 / 200 would be 1 and 100 / 300 would be 0.
    for (auto _ : s) benchmark::DoNotOptimize(vips_resize_linear(in, double(b) / a).px.data());
    s.counters["src_MP/s"] = benchmark::Counter(in.megapixels() * double(s.iterations()),
                                                benchmark::Counter::kIsRate);
}

void register_resconv() {
    // The first pair names its type so that the list has one; the second follows it. The tags
    // become 200to300 and 300to100.
    for (auto [a, b] : {std::pair{200, 300}, {300, 100}}) {
        const std::string tag = std::to_string(a) + "to" + std::to_string(b);
        benchmark::RegisterBenchmark(("convert_resolution/ours/" + tag).c_str(), resconv_ours, a, b)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("convert_resolution/vips_linear/" + tag).c_str(), resconv_vips, a, b)
            ->Unit(benchmark::kMillisecond);
        benchrows::add({benchrows::info("convert_resolution/ours/" + tag, "convert_resolution/vips_linear/" + tag)});
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come before any other vips call; a nonzero result means that vips could not start.
    if (VIPS_INIT(argv[0])) return 1;
    vips_concurrency_set(1);  // one thread, as ours runs
    register_gray();
    register_sampling();
    register_resconv();
    const int status = benchrows::main(argc, argv);
    // Only now, since the vips benchmarks run inside benchrows::main.
    vips_shutdown();
    return status;
}
