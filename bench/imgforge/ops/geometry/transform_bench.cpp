// The resampling transforms beside Leptonica, in one run, on the generated 8-bit A4 page
// turned by 7 degrees counter-clockwise:
//   tilt (bilinear)          beside pixRotate, area map, embedded in the turned image's box
//   tilt "nn"                beside pixRotate, sampling, the same box
//   affine2d nearest         beside pixAffineSampled (the input's size; ours by "dimension")
//   affine2d "interpolate"   beside pixAffine
//   derotate                 beside pixRotate then pixClipRectangle to the same window,
//                            and beside "rotate" alone at that angle
// Uncovered pixels are white in all of them. Before timing, each output is compared with the
// order-5 rotation of bench/support/refresample.py over the central 80 % of the frame it
// shares with the page (the counter psnr_dB); throughput is source megapixels per second.
#include <benchmark/benchmark.h>
#include <leptonica/allheaders.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "engine_once.h"
#include "pages.h"
#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_messages.h"
#include "qeng_state.h"
#include "rows.h"
#include "testsupport.h"

namespace {

constexpr double degree = 0.017453292519943295;
constexpr double angle = 7;  // counter-clockwise
constexpr unsigned strip_lines = 64;

struct Image {
    std::vector<std::uint8_t> rows;
    unsigned w = 0, h = 0;
};

const Image& page() {
    static const Image p = [] {
        const auto& g = benchsupport::a4_grey_page_300dpi();
        return Image{g.pixels, unsigned(g.width), unsigned(g.height)};
    }();
    return p;
}
double megapixels() { return double(page().w) * page().h / 1e6; }

using benchsupport::engine_ready;

// Runs an operation over the page in strips of 64 lines, as a page arrives; the output's
// first part (collect), else only whether bytes came.
Image run(const char* op, std::vector<QEngWord> args, bool collect) {
    if (!engine_ready()) std::abort();
    const Image& p = page();
    QEngGenericHeader hd{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&hd);
    QEngInitGenericHeader(hs);
    hd.type = QENG_HDR_TYPE_INTERNAL;
    hd.imageParts = 1;
    hd.bitsPerSample[0] = 8;
    hd.dimCount = 2;
    hd.dims[0] = p.w;
    hd.dims[1] = p.h;
    hd.photometry = 1;
    hd.interleave = QENG_INTERLEAVE_SCANLINE;
    QEngHeaderFillInBytes(hs);
    QEngHeaderStruct* inputs[2] = {hs, nullptr};
    args.insert(args.end(), {QEngWord("input:h"), QEngWord(inputs), 0, QENG_ARGV_END});
    QEngState* st = nullptr;
    if (QEngCallInitByName(op, args.data(), &st) != 1) {
        std::fprintf(stderr, "%s refused the page: %s\n", op, st ? QEngGetErrorMsg(st) : "");
        std::abort();
    }
    Image out;
    out.w = st->outHeaders[0]->dims[0];
    out.h = st->outHeaders[0]->dims[1];
    const std::size_t out_line = std::size_t(QEngHeaderGetTotalBytes(st->outHeaders[0]));
    std::vector<std::uint8_t> held = p.rows;  // the shapes may write over what they are given
    std::size_t bytes = 0;
    for (unsigned call = 0, at = 0; call < 1000000; ++call) {
        QEngChunk* in = st->inChunks[0];
        *in = QEngChunk{};
        if (at < p.h) {
            const unsigned n = std::min(strip_lines, p.h - at);
            in->data = held.data() + std::size_t(at) * p.w;
            in->bytes = int(n * p.w);
            in->lines = int(n);
            at += n;
            in->flags = at == p.h ? QENG_CHUNK_LAST : 0;
        }
        const int r = QEngCallProcess(st);
        if (r != 1 && r != 2) {
            std::fprintf(stderr, "%s failed: %s\n", op, QEngGetErrorMsg(st));
            std::abort();
        }
        const QEngChunk* o = st->outChunks[0];
        if (o->bytes > 0 && o->data != nullptr) {
            bytes += std::size_t(o->bytes);
            if (collect)
                for (int l = 0; l < o->lines; ++l)
                    out.rows.insert(out.rows.end(), o->data + l * out_line, o->data + l * out_line + out.w);
        }
        if (o->flags & QENG_CHUNK_LAST) break;
    }
    QEngCallEnd(st);
    if (!collect) out.rows.assign(bytes != 0 ? 1 : 0, 0);
    return out;
}

// Values that live as long as the program, for the argument words that point at them.
const double* keep(double v) {
    static std::deque<double> held;
    held.push_back(v);
    return &held.back();
}
const int* keep_int(int v) {
    static std::deque<int> held;
    held.push_back(v);
    return &held.back();
}

std::vector<QEngWord> tilt_args(bool nn) {
    static const char* text = "7";
    std::vector<QEngWord> a = {QEngWord("angle:s"), QEngWord(text), 0, QEngWord("background:#i"),
                               QEngWord(keep_int(255)), 0};
    if (nn) a.insert(a.end(), {QEngWord("nn:"), 0});
    return a;
}
std::vector<QEngWord> affine2d_args(bool interpolate) {
    // A positive angle turns clockwise here.
    std::vector<QEngWord> a = {QEngWord("angle:f"), QEngWord(keep(-angle)), 0, QEngWord("dimension:ii"),
                               QEngWord(keep_int(int(page().h))), QEngWord(keep_int(int(page().w))), 0};
    if (interpolate) a.insert(a.end(), {QEngWord("interpolate:"), 0});
    return a;
}
std::vector<QEngWord> derotate_args() { return {QEngWord("fangle:f"), QEngWord(keep(angle)), 0}; }
// rotate as derotate starts it: the corners masked.
std::vector<QEngWord> rotate_args() { return {QEngWord("fangle:f"), QEngWord(keep(angle)), 0}; }

PIX* page_pix() {
    const Image& p = page();
    PIX* pix = pixCreate(int(p.w), int(p.h), 8);
    for (unsigned y = 0; y < p.h; ++y) {
        l_uint32* line = pixGetData(pix) + std::size_t(y) * pixGetWpl(pix);
        for (unsigned x = 0; x < p.w; ++x) SET_DATA_BYTE(line, x, p.rows[std::size_t(y) * p.w + x]);
    }
    return pix;
}

Image from_pix(PIX* pix) {
    Image o;
    o.w = unsigned(pixGetWidth(pix));
    o.h = unsigned(pixGetHeight(pix));
    for (unsigned y = 0; y < o.h; ++y) {
        const l_uint32* line = pixGetData(pix) + std::size_t(y) * pixGetWpl(pix);
        for (unsigned x = 0; x < o.w; ++x) o.rows.push_back(std::uint8_t(GET_DATA_BYTE(line, x)));
    }
    return o;
}

// Leptonica's rotations and affine maps: positive angles turn clockwise.
PIX* lept_rotate(PIX* pix, l_int32 type) {
    return pixRotate(pix, float(-angle * degree), type, L_BRING_IN_WHITE, pixGetWidth(pix), pixGetHeight(pix));
}

// The affine map of a turn by the angle about the page's centre, as three point pairs.
PIX* lept_affine(PIX* pix, bool sampled) {
    const double w = pixGetWidth(pix), h = pixGetHeight(pix), cx = w / 2, cy = h / 2;
    const double c = std::cos(angle * degree), s = std::sin(angle * degree);
    PTA* src = ptaCreate(3);
    PTA* dst = ptaCreate(3);
    const double pts[3][2] = {{0, 0}, {w, 0}, {0, h}};
    for (const auto& p : pts) {
        const double x = p[0] - cx, y = p[1] - cy;
        // Counter-clockwise on the screen (y down): x' = c x + s y, y' = -s x + c y.
        ptaAddPt(src, float(p[0]), float(p[1]));
        ptaAddPt(dst, float(cx + c * x + s * y), float(cy - s * x + c * y));
    }
    PIX* out = sampled ? pixAffineSampledPta(pix, dst, src, L_BRING_IN_WHITE)
                       : pixAffinePta(pix, dst, src, L_BRING_IN_WHITE);
    ptaDestroy(&src);
    ptaDestroy(&dst);
    return out;
}

// The derotate window of the turned page, as derotate computes it.
BOX* derotate_box(unsigned rw, unsigned rh) {
    const double a = angle * degree, W = page().w, H = page().h;
    const double E = (std::cos(a) * W - std::sin(a) * H) / std::cos(2 * a) / rw;
    const double G = (std::cos(a) * H - std::sin(a) * W) / std::cos(2 * a) / rh;
    const double x = (1 - E) / 2 * rw, y = (1 - G) / 2 * rh;
    return boxCreate(int(x + 0.4999), int(y + 0.4999), int(E * rw + 0.5), int(G * rh + 0.5));
}

PIX* lept_derotate(PIX* pix) {
    PIX* turned = lept_rotate(pix, L_ROTATE_AREA_MAP);
    BOX* box = derotate_box(unsigned(pixGetWidth(turned)), unsigned(pixGetHeight(turned)));
    PIX* out = pixClipRectangle(turned, box, nullptr);
    boxDestroy(&box);
    pixDestroy(&turned);
    return out;
}

// PSNR against the order-5 reference over the central 80 % of the frame the output shares
// with the page (an output in the turned image's box has white corners the reference lacks).
double psnr(const Image& got) {
    const Image& p = page();
    const unsigned rw = unsigned(0.8 * std::min(got.w, p.w)), rh = unsigned(0.8 * std::min(got.h, p.h));
    const unsigned x0 = (got.w - rw) / 2, y0 = (got.h - rh) / 2;
    testsupport::TempDir dir;
    testsupport::write_file(dir / "in.raw", p.rows);
    testsupport::write_file(dir / "got.raw", got.rows);
    char cmd[1024];
    std::snprintf(cmd, sizeof cmd, "%s %s rotpsnr %s %u %u 1 8 %.17g %s %u %u %u %u %u %u", testsupport::python().c_str(),
                  (testsupport::source_dir() / "bench/support/refresample.py").string().c_str(),
                  (dir / "in.raw").string().c_str(), p.w, p.h, angle, (dir / "got.raw").string().c_str(), got.w,
                  got.h, x0, y0, rw, rh);
    std::string printed;
    if (testsupport::run(cmd, &printed) != 0) std::abort();
    return std::atof(printed.c_str());
}

void rate(benchmark::State& s) {
    s.counters["src_MP/s"] = benchmark::Counter(megapixels() * double(s.iterations()), benchmark::Counter::kIsRate);
}

using ArgsOf = std::vector<QEngWord> (*)();

void bench_ours(benchmark::State& s, const char* op, ArgsOf args) {
    const Image check = run(op, args(), true);
    if (check.rows.size() != std::size_t(check.w) * check.h) std::abort();
    s.counters["psnr_dB"] = psnr(check);
    s.counters["out_MP"] = double(check.w) * check.h / 1e6;
    for (auto _ : s) {
        Image o = run(op, args(), false);
        benchmark::DoNotOptimize(o.rows.data());
    }
    rate(s);
}

using PeerOf = PIX* (*)(PIX*);

void bench_peer(benchmark::State& s, PeerOf peer) {
    PIX* in = page_pix();
    PIX* first = peer(in);
    const Image check = from_pix(first);
    s.counters["psnr_dB"] = psnr(check);
    s.counters["out_MP"] = double(check.w) * check.h / 1e6;
    pixDestroy(&first);
    for (auto _ : s) {
        PIX* out = peer(in);
        pixDestroy(&out);
    }
    pixDestroy(&in);
    rate(s);
}

void reg(const char* name, void (*fn)(benchmark::State&, const char*, ArgsOf), const char* op, ArgsOf args) {
    benchmark::RegisterBenchmark(name, fn, op, args)->Unit(benchmark::kMillisecond)->MinTime(1.0);
}
void reg_peer(const char* name, PeerOf peer) {
    benchmark::RegisterBenchmark(name, bench_peer, peer)->Unit(benchmark::kMillisecond)->MinTime(1.0);
}

const bool registered = [] {
    reg("tilt/bilinear/ours", bench_ours, "tilt", [] { return tilt_args(false); });
    reg_peer("tilt/bilinear/pixRotate_areamap", [](PIX* p) { return lept_rotate(p, L_ROTATE_AREA_MAP); });
    reg("tilt/nn/ours", bench_ours, "tilt", [] { return tilt_args(true); });
    reg_peer("tilt/nn/pixRotate_sampling", [](PIX* p) { return lept_rotate(p, L_ROTATE_SAMPLING); });
    reg("affine2d/nearest/ours", bench_ours, "affine2d", [] { return affine2d_args(false); });
    reg_peer("affine2d/nearest/pixAffineSampled", [](PIX* p) { return lept_affine(p, true); });
    reg("affine2d/interpolate/ours", bench_ours, "affine2d", [] { return affine2d_args(true); });
    reg_peer("affine2d/interpolate/pixAffine", [](PIX* p) { return lept_affine(p, false); });
    reg("derotate/ours", bench_ours, "derotate", derotate_args);
    reg("derotate/rotate_alone", bench_ours, "rotate", rotate_args);
    reg_peer("derotate/pixRotate_pixClipRectangle", lept_derotate);
    return true;
}();

// No goal is set for these: each row shows ours beside its peer.
BENCHROWS(benchrows::info("tilt/bilinear/ours", "tilt/bilinear/pixRotate_areamap"),
          benchrows::info("tilt/nn/ours", "tilt/nn/pixRotate_sampling"),
          benchrows::info("affine2d/nearest/ours", "affine2d/nearest/pixAffineSampled"),
          benchrows::info("affine2d/interpolate/ours", "affine2d/interpolate/pixAffine"),
          benchrows::info("derotate/ours", "derotate/pixRotate_pixClipRectangle"),
          benchrows::info("derotate/ours", "derotate/rotate_alone"));

}  // namespace

BENCHROWS_MAIN();
