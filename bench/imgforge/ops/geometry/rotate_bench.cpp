// The any-angle rotation beside Leptonica's pixRotate (area map, white brought in), in one
// run: by 0.5, 7, 30 and 100 degrees, on the generated 8-bit A4 page and on the corpus's
// bilevel scans (ours takes them as they are and widens them itself; Leptonica gets them
// widened by pixConvert1To8, outside the timing). Ours fills the corners with white.
// Before timing each output is compared with the order-5 rotation of
// bench/support/refresample.py over the central 80 % of the frame both outputs share
// (ours is the turned image's bounding box, Leptonica's the input's size, each about its
// own centre, give or take half a pixel): the counter psnr_dB. Throughput is source megapixels per second.
// Besides, crop of the page's central window beside memcpy of that window's rows.
// The rows (rotate/<page>/<angle>): ours beside pixRotate, goal ours at most 1.0 x
// pixRotate's time; crop beside memcpy for information.
#include <benchmark/benchmark.h>
#include <leptonica/allheaders.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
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
constexpr unsigned strip_lines = 64;

struct Page {
    std::string name;
    unsigned w = 0, h = 0, bits = 8;
    std::vector<std::uint8_t> rows;  // as ours takes them (1-bit: packed, 1 = black)
    std::vector<std::uint8_t> grey;  // 8-bit, white 255: what the peer and the reference see
    double megapixels() const { return double(w) * h / 1e6; }
};

const std::vector<Page>& pages() {
    static const std::vector<Page> all = [] {
        std::vector<Page> p;
        const auto& g = benchsupport::a4_grey_page_300dpi();
        p.push_back(Page{"grey8", unsigned(g.width), unsigned(g.height), 8, g.pixels, g.pixels});
        for (const auto& s : benchsupport::sample_scan_pages()) {
            Page b{s.name, unsigned(s.width), unsigned(s.height), 1, {}, {}};
            const std::size_t row = (s.width + 7) / 8;
            for (int y = 0; y < s.height; ++y) {
                const auto* r = s.bits.data() + std::size_t(y) * s.bytes_per_row;
                b.rows.insert(b.rows.end(), r, r + row);
                for (int x = 0; x < s.width; ++x) b.grey.push_back((r[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255);
            }
            p.push_back(std::move(b));
        }
        return p;
    }();
    return all;
}

using benchsupport::engine_ready;

// Runs an operation over the page in strips of 64 lines; the output's rows, width and height.
struct Out {
    std::vector<std::uint8_t> rows;
    unsigned w = 0, h = 0;
};
// Timed runs keep only the byte count (collect false) and hand over the page itself (copy
// false): crop, and the shear or widening that rotate starts with here, only read it.
Out run(const char* op, std::vector<QEngWord> args, const Page& page, bool collect = true, bool copy = true) {
    if (!engine_ready()) std::abort();
    QEngGenericHeader hd{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&hd);
    QEngInitGenericHeader(hs);
    hd.type = QENG_HDR_TYPE_INTERNAL;
    hd.imageParts = 1;
    hd.bitsPerSample[0] = page.bits;
    hd.dimCount = 2;
    hd.dims[0] = page.w;
    hd.dims[1] = page.h;
    hd.interleave = QENG_INTERLEAVE_SCANLINE;
    QEngHeaderFillInBytes(hs);
    QEngHeaderStruct* inputs[2] = {hs, nullptr};
    args.insert(args.end(), {QEngWord("input:h"), QEngWord(inputs), 0, QENG_ARGV_END});
    QEngState* st = nullptr;
    if (QEngCallInitByName(op, args.data(), &st) != 1) {
        std::fprintf(stderr, "%s refused %s: %s\n", op, page.name.c_str(), st ? QEngGetErrorMsg(st) : "");
        std::abort();
    }
    Out out;
    out.w = st->outHeaders[0]->dims[0];
    out.h = st->outHeaders[0]->dims[1];
    std::vector<std::uint8_t> held;
    if (copy) held = page.rows;
    unsigned char* data = copy ? held.data() : const_cast<unsigned char*>(page.rows.data());
    const std::size_t line = page.rows.size() / page.h;
    std::size_t bytes = 0;
    for (unsigned call = 0, at = 0; call < 1000000; ++call) {
        QEngChunk* in = st->inChunks[0];
        *in = QEngChunk{};
        if (at < page.h) {  // a stream of strips, as a page arrives
            const unsigned n = std::min(strip_lines, page.h - at);
            in->data = data + at * line;
            in->bytes = int(n * line);
            in->lines = int(n);
            at += n;
            in->flags = at == page.h ? QENG_CHUNK_LAST : 0;
        }
        const int r = QEngCallProcess(st);
        if (r != 1 && r != 2) {
            std::fprintf(stderr, "%s failed on %s: %s\n", op, page.name.c_str(), QEngGetErrorMsg(st));
            std::abort();
        }
        const QEngChunk* o = st->outChunks[0];
        if (o->bytes > 0 && o->data != nullptr) {
            bytes += std::size_t(o->bytes);
            if (collect) out.rows.insert(out.rows.end(), o->data, o->data + o->bytes);
        }
        if (o->flags & QENG_CHUNK_LAST) break;
    }
    QEngCallEnd(st);
    if (!collect) out.rows.assign(bytes != 0 ? 1 : 0, 0);
    return out;
}

Out ours(const Page& page, double angle, bool collect = true) {
    static const int white = 255, black_is_one = 0;
    static std::map<double, double> held;
    held[angle] = angle;
    // A 1-bit page widens with its 1 (black) to 255: its fill is 0, and the result is
    // turned back to white 255 for the comparison.
    const int* fill = page.bits == 1 ? &black_is_one : &white;
    return run("rotate", {QEngWord("fangle:f"), QEngWord(&held[angle]), 0, QEngWord("nomask:"), 0,
                          QEngWord("background:i"), QEngWord(fill), 0},
               page, collect, collect);
}

PIX* grey_pix(const Page& page) {
    PIX* pix = pixCreate(int(page.w), int(page.h), 8);
    for (unsigned y = 0; y < page.h; ++y) {
        l_uint32* line = pixGetData(pix) + std::size_t(y) * pixGetWpl(pix);
        for (unsigned x = 0; x < page.w; ++x) SET_DATA_BYTE(line, x, page.grey[std::size_t(y) * page.w + x]);
    }
    return pix;
}

// The peer's input: the page as 8 bits, a 1-bit page widened by pixConvert1To8.
PIX* peer_input(const Page& page) {
    if (page.bits == 8) return grey_pix(page);
    PIX* bits = pixCreate(int(page.w), int(page.h), 1);
    const std::size_t row = (page.w + 7) / 8;
    for (unsigned y = 0; y < page.h; ++y) {
        l_uint32* words = pixGetData(bits) + std::size_t(y) * pixGetWpl(bits);
        for (std::size_t k = 0; k < row; ++k) words[k / 4] |= l_uint32(page.rows[y * row + k]) << (24 - 8 * (k % 4));
    }
    PIX* grey = pixConvert1To8(nullptr, bits, 255, 0);
    pixDestroy(&bits);
    return grey;
}

// Leptonica turns clockwise for positive angles: ours are counter-clockwise.
PIX* lept_rotate(PIX* pix, double angle) {
    return pixRotate(pix, float(-angle * degree), L_ROTATE_AREA_MAP, L_BRING_IN_WHITE, 0, 0);
}

Out from_pix(PIX* pix) {
    Out o;
    o.w = unsigned(pixGetWidth(pix));
    o.h = unsigned(pixGetHeight(pix));
    for (unsigned y = 0; y < o.h; ++y) {
        const l_uint32* line = pixGetData(pix) + std::size_t(y) * pixGetWpl(pix);
        for (unsigned x = 0; x < o.w; ++x) o.rows.push_back(std::uint8_t(GET_DATA_BYTE(line, x)));
    }
    return o;
}

// PSNR against the order-5 reference over the central 80 % of the frame both share, the
// reference's centre at the output's or half a pixel off (the best of the four).
double psnr(const Page& page, double angle, const Out& got, unsigned frame_w, unsigned frame_h, bool invert) {
    const unsigned rw = unsigned(0.8 * frame_w), rh = unsigned(0.8 * frame_h);
    const unsigned x0 = (got.w - rw) / 2, y0 = (got.h - rh) / 2;
    testsupport::TempDir dir;
    testsupport::write_file(dir / "in.raw", page.grey);
    std::vector<std::uint8_t> rows(got.rows.begin(), got.rows.begin() + long(got.w) * got.h);
    if (invert)
        for (auto& v : rows) v = std::uint8_t(255 - v);
    testsupport::write_file(dir / "got.raw", rows);
    char cmd[1024];
    std::snprintf(cmd, sizeof cmd, "%s %s rotpsnr %s %u %u 1 8 %.17g %s %u %u %u %u %u %u", testsupport::python().c_str(),
                  (testsupport::source_dir() / "bench/support/refresample.py").string().c_str(),
                  (dir / "in.raw").string().c_str(), page.w, page.h, angle, (dir / "got.raw").string().c_str(), got.w,
                  got.h, x0, y0, rw, rh);
    std::string printed;
    if (testsupport::run(cmd, &printed) != 0) std::abort();
    return std::atof(printed.c_str());
}

// The PSNR of one side's output, measured on its first run: a row runs each side in every
// round, and the reference takes longer than the rotation.
template <class Measure>
double psnr_once(const Page& page, double angle, bool leptonica, Measure measure) {
    static std::map<std::tuple<const Page*, double, bool>, double> known;
    const auto key = std::make_tuple(&page, angle, leptonica);
    const auto it = known.find(key);
    return it != known.end() ? it->second : known[key] = measure();
}

// The frame both outputs share: ours against Leptonica's (the input's size).
void frames(const Page& page, double angle, unsigned& fw, unsigned& fh) {
    const Out o = ours(page, angle);
    fw = std::min(o.w, page.w);
    fh = std::min(o.h, page.h);
}

void rate(benchmark::State& s, const Page& p) {
    s.counters["src_MP/s"] = benchmark::Counter(p.megapixels() * double(s.iterations()), benchmark::Counter::kIsRate);
}

void bench_ours(benchmark::State& s, const Page* p, double angle) {
    s.counters["psnr_dB"] = psnr_once(*p, angle, false, [&] {
        Out check = ours(*p, angle);
        unsigned fw = 0, fh = 0;
        frames(*p, angle, fw, fh);
        return psnr(*p, angle, check, fw, fh, p->bits == 1);
    });
    for (auto _ : s) {
        Out o = ours(*p, angle, false);
        benchmark::DoNotOptimize(o.rows.data());
    }
    rate(s, *p);
}

void bench_leptonica(benchmark::State& s, const Page* p, double angle) {
    PIX* in = peer_input(*p);
    s.counters["psnr_dB"] = psnr_once(*p, angle, true, [&] {
        PIX* first = lept_rotate(in, angle);
        unsigned fw = 0, fh = 0;
        frames(*p, angle, fw, fh);
        const double db = psnr(*p, angle, from_pix(first), fw, fh, false);
        pixDestroy(&first);
        return db;
    });
    for (auto _ : s) {
        PIX* out = lept_rotate(in, angle);
        pixDestroy(&out);
    }
    pixDestroy(&in);
    rate(s, *p);
}

// crop of the central window of the 8-bit page (a byte-aligned start), beside memcpy of
// the window's rows.
void bench_crop(benchmark::State& s, const Page* p) {
    static int window[4];
    window[0] = int(p->w / 5) + 1;
    window[1] = int(p->h / 5);
    window[2] = int(p->w * 3 / 5);
    window[3] = int(p->h * 3 / 5);
    const Out check = run("crop", {QEngWord("window:wi"), QEngWord(window), 0}, *p);
    for (unsigned y = 0; y < unsigned(window[3]); ++y)
        if (std::memcmp(&check.rows[std::size_t(y) * window[2]], &p->rows[std::size_t(y + window[1]) * p->w + window[0]],
                        std::size_t(window[2])) != 0)
            std::abort();
    for (auto _ : s) {
        Out o = run("crop", {QEngWord("window:wi"), QEngWord(window), 0}, *p, false, false);
        benchmark::DoNotOptimize(o.rows.data());
    }
    s.SetBytesProcessed(std::int64_t(s.iterations()) * window[2] * window[3]);
}

void bench_memcpy(benchmark::State& s, const Page* p) {
    const std::size_t x = p->w / 5 + 1, y = p->h / 5, w = p->w * 3 / 5, h = p->h * 3 / 5;
    std::vector<std::uint8_t> out(w * h);
    for (auto _ : s) {
        for (std::size_t r = 0; r < h; ++r) std::memcpy(&out[r * w], &p->rows[(r + y) * p->w + x], w);
        benchmark::ClobberMemory();
    }
    s.SetBytesProcessed(std::int64_t(s.iterations()) * std::int64_t(w * h));
}

const double angles[] = {0.5, 7, 30, 100};

const bool registered = [] {
    for (const Page& p : pages()) {
        for (double a : angles) {
            char name[96];
            std::snprintf(name, sizeof name, "rotate/%s/%g/ours", p.name.c_str(), a);
            benchmark::RegisterBenchmark(name, bench_ours, &p, a)->Unit(benchmark::kMillisecond)->MinTime(1.0);
            std::snprintf(name, sizeof name, "rotate/%s/%g/pixRotate", p.name.c_str(), a);
            benchmark::RegisterBenchmark(name, bench_leptonica, &p, a)->Unit(benchmark::kMillisecond)->MinTime(1.0);
            std::snprintf(name, sizeof name, "rotate/%s/%g/", p.name.c_str(), a);
            benchrows::add({benchrows::at_most(name + std::string("ours"), name + std::string("pixRotate"), 1.0)});
        }
        if (p.bits == 8) {
            benchmark::RegisterBenchmark(("crop/" + p.name + "/ours").c_str(), bench_crop, &p)->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("crop/" + p.name + "/memcpy").c_str(), bench_memcpy, &p)
                ->Unit(benchmark::kMillisecond);
            benchrows::add({benchrows::info("crop/" + p.name + "/ours", "crop/" + p.name + "/memcpy")});
        }
    }
    return true;
}();

}  // namespace

BENCHROWS_MAIN();
