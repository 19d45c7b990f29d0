// What the geometry scaling benchmarks share: pages made from the sample scans, Leptonica's
// raster form of them, the reference resample and Pillow runs of bench/support/refresample.py,
// and the PSNR against that reference.
#pragma once

#include <benchmark/benchmark.h>
#include <leptonica/allheaders.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "pages.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "testsupport.h"

namespace scalebench {

// A page: interleaved rows of c channels of 8 or 16 bits; a 1-bit page also as packed rows.
struct Page {
    std::string name;
    int w = 0, h = 0, c = 1, bits = 8;
    std::vector<std::uint8_t> px;      // 8-bit samples (1-bit pages: 0 / 255), or 16-bit words
    std::vector<std::uint8_t> packed;  // 1-bit pages: rows of ceil(w / 8) bytes, 1 = black
    double megapixels() const { return double(w) * h / 1e6; }
};

inline std::vector<std::uint8_t> read_pnm_body(const std::string& file, int& w, int& h) {
    const auto b = testsupport::read_file(file);
    std::size_t at = 2;
    const auto number = [&]() {
        while (at < b.size() && (b[at] == ' ' || b[at] == '\n' || b[at] == '\r' || b[at] == '\t')) ++at;
        int v = 0;
        while (at < b.size() && b[at] >= '0' && b[at] <= '9') v = v * 10 + (b[at++] - '0');
        return v;
    };
    w = number();
    h = number();
    number();  // maximum
    ++at;
    return std::vector<std::uint8_t>(b.begin() + long(at), b.end());
}

// A JPEG sample scan decoded by djpeg, as grey or colour.
inline Page decoded(const std::string& name, const char* file, bool grey) {
    testsupport::TempDir dir;
    const std::string out = (dir / "page.pnm").string();
    const std::string cmd = std::string("djpeg ") + (grey ? "-grayscale " : "") + "-pnm -outfile " + out + " " +
                            (testsupport::corpus_dir() / file).string();
    if (testsupport::run(cmd) != 0) std::abort();
    Page p;
    p.name = name;
    p.c = grey ? 1 : 3;
    p.px = read_pnm_body(out, p.w, p.h);
    return p;
}

// A bilevel sample scan as a 1-bit page.
inline Page bilevel(const benchsupport::BilevelPage& s) {
    Page b;
    b.name = "1bit_" + s.name;
    b.w = s.width;
    b.h = s.height;
    b.bits = 1;
    const std::size_t row = (std::size_t(s.width) + 7) / 8;
    for (int y = 0; y < s.height; ++y) {
        const std::uint8_t* r = s.bits.data() + std::size_t(y) * s.bytes_per_row;
        b.packed.insert(b.packed.end(), r, r + row);
        for (int x = 0; x < s.width; ++x) b.px.push_back((r[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0);
    }
    return b;
}

inline int out_size(int n, double f) { return std::max(1, int(std::trunc(n * f))); }

inline PIX* to_pix(const Page& p) {
    const int depth = p.bits == 1 ? 1 : p.c == 3 ? 32 : p.bits;
    PIX* pix = pixCreate(p.w, p.h, depth);
    l_uint32* data = pixGetData(pix);
    const int wpl = pixGetWpl(pix);
    for (int y = 0; y < p.h; ++y) {
        l_uint32* line = data + std::size_t(y) * wpl;
        for (int x = 0; x < p.w; ++x) {
            const std::size_t k = std::size_t(y) * p.w + x;
            if (p.bits == 1) {
                if (p.px[k]) SET_DATA_BIT(line, x);
            } else if (p.bits == 16) {
                std::uint16_t s = 0;
                std::memcpy(&s, &p.px[2 * k], 2);
                SET_DATA_TWO_BYTES(line, x, s);
            } else if (p.c == 3) {
                composeRGBPixel(p.px[3 * k], p.px[3 * k + 1], p.px[3 * k + 2], line + x);
            } else {
                SET_DATA_BYTE(line, x, p.px[k]);
            }
        }
    }
    return pix;
}

// The samples of a raster of p's channels and depth (1-bit rasters as 0 / 255).
inline std::vector<std::uint8_t> from_pix(PIX* pix, const Page& p) {
    const int W = pixGetWidth(pix), H = pixGetHeight(pix), wpl = pixGetWpl(pix);
    const l_uint32* data = pixGetData(pix);
    std::vector<std::uint8_t> r;
    for (int y = 0; y < H; ++y) {
        const l_uint32* line = data + std::size_t(y) * wpl;
        for (int x = 0; x < W; ++x) {
            if (p.bits == 1) {
                r.push_back(GET_DATA_BIT(line, x) ? 255 : 0);
            } else if (p.bits == 16) {
                const std::uint16_t s = std::uint16_t(GET_DATA_TWO_BYTES(line, x));
                r.insert(r.end(), reinterpret_cast<const std::uint8_t*>(&s),
                         reinterpret_cast<const std::uint8_t*>(&s) + 2);
            } else if (p.c == 3) {
                l_int32 rr, gg, bb;
                extractRGBValues(line[x], &rr, &gg, &bb);
                r.insert(r.end(), {std::uint8_t(rr), std::uint8_t(gg), std::uint8_t(bb)});
            } else {
                r.push_back(std::uint8_t(GET_DATA_BYTE(line, x)));
            }
        }
    }
    return r;
}

inline std::string script() { return (testsupport::source_dir() / "bench/support/refresample.py").string(); }

inline std::string page_args(const testsupport::TempDir& dir, const Page& p) {
    testsupport::write_file(dir / "in.raw", p.px);
    return (dir / "in.raw").string() + " " + std::to_string(p.w) + " " + std::to_string(p.h) + " " +
           std::to_string(p.c) + " " + std::to_string(p.bits == 16 ? 16 : 8);
}

// Pillow in its own process (refresample.py's mode, "pillow" or another it names, with
// its filter or factor): the seconds of one run (best of five) and its output.
inline double pillow(const Page& p, const char* mode, int W, int H, const std::string& filter,
                     std::vector<std::uint8_t>& out) {
    testsupport::TempDir dir;
    std::string printed;
    const std::string cmd = testsupport::python() + " " + script() + " " + mode + " " + page_args(dir, p) + " " +
                            std::to_string(W) + " " + std::to_string(H) + " " + (dir / "out.raw").string() + " 5 " +
                            filter;
    if (testsupport::run(cmd, &printed) != 0) std::abort();
    out = testsupport::read_file(dir / "out.raw");
    return std::atof(printed.c_str());
}

// The reference resample of p to W x H (float samples in p's layout), made once.
inline const std::vector<float>& reference(const Page& p, int W, int H) {
    static std::map<std::tuple<std::string, int, int>, std::vector<float>> refs;
    auto it = refs.find({p.name, W, H});
    if (it == refs.end()) {
        testsupport::TempDir dir;
        const std::string cmd = testsupport::python() + " " + script() + " ref " + page_args(dir, p) + " " +
                                std::to_string(W) + " " + std::to_string(H) + " " + (dir / "ref.f32").string();
        if (testsupport::run(cmd) != 0) std::abort();
        const auto bytes = testsupport::read_file(dir / "ref.f32");
        std::vector<float> v(bytes.size() / 4);
        std::memcpy(v.data(), bytes.data(), v.size() * 4);
        it = refs.emplace(std::tuple{p.name, W, H}, std::move(v)).first;
    }
    return it->second;
}

// PSNR of got (W x H in p's layout) over the interior, where the reference's kernel stays
// inside the page; 0 when got has another size.
inline double psnr(const Page& p, int W, int H, const std::vector<std::uint8_t>& got) {
    const std::vector<float>& ref = reference(p, W, H);
    const std::size_t samples = std::size_t(W) * H * p.c;
    if (got.size() != samples * (p.bits == 16 ? 2 : 1) || ref.size() != samples) return 0;
    const double f = std::max(double(W) / p.w, double(H) / p.h);
    const int border = int(std::ceil(3 * std::max(1.0, f))) + 1;
    const double peak = p.bits == 16 ? 65535.0 : 255.0;
    double se = 0;
    std::size_t n = 0;
    for (int y = border; y < H - border; ++y)
        for (int x = border; x < W - border; ++x)
            for (int c = 0; c < p.c; ++c) {
                const std::size_t k = (std::size_t(y) * W + x) * p.c + c;
                double v = 0;
                if (p.bits == 16) {
                    std::uint16_t s = 0;
                    std::memcpy(&s, &got[2 * k], 2);
                    v = s;
                } else {
                    v = got[k];
                }
                const double d = v - std::clamp(double(ref[k]), 0.0, peak);
                se += d * d;
                ++n;
            }
    if (n == 0) return 0;
    const double mse = se / double(n);
    return mse == 0 ? 99.0 : 10.0 * std::log10(peak * peak / mse);
}

// The engine, started once without a registry file: its own operations are what it finds.
inline void start_engine() {
    static const bool started = QEngineDisableRegistryLoad(1), ok = QEngineInit() == 1 && QEngineRegister(nullptr) == 1;
    (void)started;
    if (!ok) std::abort();
}

// The engine's header of a page: pixel interleave for colour unless planar (a line of
// each channel in turn).
inline QEngGenericHeader header_of(const Page& p, bool planar) {
    QEngGenericHeader h{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = unsigned(p.c);
    for (int k = 0; k < p.c; ++k) h.bitsPerSample[k] = unsigned(p.bits);
    h.dimCount = 2;
    h.dims[0] = unsigned(p.w);
    h.dims[1] = unsigned(p.h);
    h.interleave = p.c > 1 && !planar ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE;
    QEngHeaderFillInBytes(reinterpret_cast<QEngHeaderStruct*>(&h));
    return h;
}

inline void rate(benchmark::State& s, const Page& p) {
    s.counters["src_MP/s"] = benchmark::Counter(p.megapixels() * double(s.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace scalebench
