// The plane operations beside their peers, one core, on the 300 dpi A4 RGB page with an
// 8-bit tag plane (its values 0, 3, 7 and 9 in bands): tags -set "Shape:Square", splitparts
// of the scanline and of the pixel-interleaved page, slice -bit 7 and hints -compact of the
// plane, beside memcpy of the page, cv::split of the pixel-interleaved page and xyzzy alone
// with the map compact makes. Before timing, tags must change only the family's bits,
// splitparts (pixel) must equal cv::split, slice must give bit 7 of every sample and
// hints -compact must equal xyzzy.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine_session.h"
#include "pages.h"
#include "qeng_argv.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_state.h"
#include "qeng_tags.h"
#include "rows.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The page: RGB and the tag plane, scanline (per line R, G, B, tag planes) and pixel
// interleaved (R G B tag per pixel), and the plane alone.
struct Page {
    int width = 0, height = 0;
    Bytes scanline, pixel, plane;
};

const Page& page() {
    static const Page p = [] {
        const benchsupport::ColourPage& c = benchsupport::a4_colour_page_300dpi();
        Page q;
        q.width = c.width;
        q.height = c.height;
        const std::size_t w = std::size_t(c.width);
        const unsigned char values[4] = {0, 3, 7, 9};
        for (int y = 0; y < c.height; ++y)
            for (std::size_t x = 0; x < w; ++x) q.plane.push_back(values[(x / 64 + std::size_t(y) / 48) % 4]);
        for (int y = 0; y < c.height; ++y) {
            const std::size_t at = std::size_t(y) * w;
            q.scanline.insert(q.scanline.end(), c.planes.begin() + long(at * 3), c.planes.begin() + long(at * 3 + w * 3));
            q.scanline.insert(q.scanline.end(), q.plane.begin() + long(at), q.plane.begin() + long(at + w));
            for (std::size_t x = 0; x < w; ++x) {
                q.pixel.insert(q.pixel.end(), c.pixel.begin() + long((at + x) * 3), c.pixel.begin() + long((at + x) * 3 + 3));
                q.pixel.push_back(q.plane[at + x]);
            }
        }
        return q;
    }();
    return p;
}

// A header of the page: RGB and one omega part, or the plane alone; its rest owned.
struct Header {
    QEngGenericHeader h{};
    Header(const Page& p, bool pixel, bool plane_only) {
        auto* s = get();
        QEngInitGenericHeader(s);
        h.type = QENG_HDR_TYPE_INTERNAL;
        h.imageParts = plane_only ? 1 : 3;
        h.extraParts = plane_only ? 0 : 1;
        for (int k = 0; k < 4; ++k) h.bitsPerSample[k] = 8;
        h.dimCount = 2;
        h.dims[0] = unsigned(p.width);
        h.dims[1] = unsigned(p.height);
        h.interleave = pixel ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE;
        h.photometry = plane_only ? 1 : 2;
        QEngHeaderFillInBytes(s);
    }
    ~Header() { QEHdrFree(h.rest); }
    Header(const Header&) = delete;
    Header& operator=(const Header&) = delete;
    QEngHeaderStruct* get() { return reinterpret_cast<QEngHeaderStruct*>(&h); }
};

// One run of an operation over rows fed 32 lines a call (the chunk the engine's operations
// prefer); the bytes of each output when keep is given.
bool run_engine(const char* name, std::vector<QEngWord> args, QEngHeaderStruct* in, const Bytes& rows,
                std::vector<Bytes>* keep) {
    QEngHeaderStruct* inputs[2] = {in, nullptr};
    args.insert(args.end(), {QEngWord("input:h"), QEngWord(inputs), 0, QENG_ARGV_END});
    QEngState* st = nullptr;
    bool ok = QEngCallInitByName(name, args.data(), &st) == 1;
    const std::size_t line = std::size_t(QEngHeaderGetTotalBytes(in));
    const int height = int(in->dims[1]);
    int outputs = 0;
    while (ok && st->outChunks != nullptr && st->outChunks[outputs] != nullptr) ++outputs;
    if (keep != nullptr) keep->assign(std::size_t(outputs), Bytes{});
    bool ended = false;
    for (int y = 0, calls = 0; ok && !ended && calls < 1 << 20; ++calls) {
        const int n = std::min(32, height - y);
        QEngChunk* c = st->inChunks[0];
        *c = QEngChunk{};
        c->data = n > 0 ? const_cast<std::uint8_t*>(rows.data()) + std::size_t(y) * line : nullptr;
        c->lines = n;
        c->bytes = int(std::size_t(n) * line);
        c->flags = y + n >= height ? QENG_CHUNK_LAST : 0;
        y += n;
        const int r = QEngCallProcess(st);
        ok = r == 1 || r == 2;
        for (int k = 0; ok && k < outputs; ++k) {
            const QEngChunk* o = st->outChunks[k];
            if (keep != nullptr && o != nullptr && o->data != nullptr && o->bytes > 0)
                (*keep)[std::size_t(k)].insert((*keep)[std::size_t(k)].end(), o->data, o->data + o->bytes);
            if (k == 0) ended = (o != nullptr && (o->flags & QENG_CHUNK_LAST) != 0) || y >= height;
        }
    }
    if (st != nullptr) QEngCallEnd(st);
    return ok && ended;
}

const char* const square = "Shape:Square";
const char* const dictionary = "\"[3; Function.Text][7; Function.Picture][9;]\"";
const int old_values[3] = {3, 7, 9}, new_values[3] = {1, 2, 0};

std::vector<QEngWord> tags_args() { return {QEngWord("set:s"), QEngWord(square), 0}; }
std::vector<QEngWord> slice_args() {
    static const int seven = 7;
    return {QEngWord("bit:#i"), QEngWord(&seven), 0};
}
std::vector<QEngWord> compact_args() { return {QEngWord("compact:"), 0}; }
std::vector<QEngWord> xyzzy_args() {
    return {QEngWord("omega:"), 0, QEngWord("incolor:#i"), QEngWord(&old_values[0]), QEngWord(&old_values[1]),
            QEngWord(&old_values[2]), 0, QEngWord("outcolor:#i"), QEngWord(&new_values[0]), QEngWord(&new_values[1]),
            QEngWord(&new_values[2]), 0};
}

// The page with the Shape family in its omega part, and the tag plane alone as a hint plane
// (the header hints gives xyzzy, which xyzzy alone takes too).
struct Headers {
    Header scan{page(), false, false}, pix{page(), true, false}, plane{page(), false, true};
    Headers() {
        QEngAddOmegaFamily(&scan.h.rest, "Shape.2: Round Square Star", 0, 0);
        plane.h.imageParts = 0;
        plane.h.extraParts = 1;
        plane.h.rest = QEHdrSetHeaderParam(plane.h.rest, "QLBHints", "dictionary", dictionary);
    }
};
Headers& headers() {
    static Headers h;
    return h;
}

void time_op(benchmark::State& state, const char* name, std::vector<QEngWord> (*args)(), QEngHeaderStruct* in,
             const Bytes& rows) {
    for (auto _ : state)
        if (!run_engine(name, args(), in, rows, nullptr)) state.SkipWithError("the operation failed");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(rows.size()));
}

void bm_memcpy(benchmark::State& state) {
    const Bytes& rows = page().scanline;
    Bytes out(rows.size());
    for (auto _ : state) {
        std::memcpy(out.data(), rows.data(), rows.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(rows.size()));
}

void bm_cv_split(benchmark::State& state) {
    const Page& p = page();
    const cv::Mat m(p.height, p.width, CV_8UC4, const_cast<std::uint8_t*>(p.pixel.data()));
    std::vector<cv::Mat> planes;
    for (auto _ : state) {
        cv::split(m, planes);
        benchmark::DoNotOptimize(planes.data());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.pixel.size()));
}

// What every timed output must be, checked once.
bool outputs_are_valid() {
    const Page& p = page();
    Headers& h = headers();
    const std::size_t w = std::size_t(p.width), n = w * std::size_t(p.height);
    std::vector<Bytes> out;
    if (!run_engine("tags", tags_args(), h.scan.get(), p.scanline, &out) || out.size() != 1) return false;
    for (std::size_t i = 0; i < p.scanline.size(); ++i) {
        const bool tag = i % (4 * w) >= 3 * w;
        const unsigned char want = tag ? static_cast<unsigned char>((p.scanline[i] & 0xFC) | 2) : p.scanline[i];
        if (out[0][i] != want) return false;
    }
    const cv::Mat m(p.height, p.width, CV_8UC4, const_cast<std::uint8_t*>(p.pixel.data()));
    std::vector<cv::Mat> planes;
    cv::split(m, planes);
    std::vector<QEngWord> image_flag = {QEngWord("image:"), 0};
    if (!run_engine("splitparts", image_flag, h.pix.get(), p.pixel, &out) || out.size() != 4) return false;
    for (std::size_t k = 0; k < 4; ++k)
        if (out[k].size() != n || std::memcmp(out[k].data(), planes[k].data, n) != 0) return false;
    if (!run_engine("slice", slice_args(), h.scan.get(), p.scanline, &out) || out.size() != 1) return false;
    const std::size_t packed = (w + 7) / 8;
    for (std::size_t y = 0; y < std::size_t(p.height); ++y)
        for (std::size_t part = 0; part < 4; ++part)
            for (std::size_t x = 0; x < w; ++x) {
                const unsigned bit = (p.scanline[y * 4 * w + part * w + x] >> 7) & 1u;
                const unsigned got = (out[0][(y * 4 + part) * packed + x / 8] >> (7 - x % 8)) & 1u;
                if (bit != got) return false;
            }
    std::vector<Bytes> mapped;
    if (!run_engine("hints", compact_args(), h.plane.get(), p.plane, &out) ||
        !run_engine("xyzzy", xyzzy_args(), h.plane.get(), p.plane, &mapped) || out.size() != 1 || mapped.size() != 1)
        return false;
    return out[0] == mapped[0] && out[0] != p.plane;
}

}  // namespace

int main(int argc, char** argv) {
    const benchsupport::EngineSession engine;
    if (!outputs_are_valid()) {
        std::fprintf(stderr, "planes_bench: an output is not what it must be; nothing timed\n");
        return 1;
    }
    Headers& h = headers();
    const Page& p = page();
    auto add = [](const char* name, auto fn) {
        benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond);
    };
    add("a4_rgb_tag/memcpy", bm_memcpy);
    add("a4_rgb_tag/tags_set", [&](benchmark::State& s) { time_op(s, "tags", tags_args, h.scan.get(), p.scanline); });
    add("a4_rgb_tag/splitparts_scanline", [&](benchmark::State& s) {
        time_op(s, "splitparts", [] { return std::vector<QEngWord>{}; }, h.scan.get(), p.scanline);
    });
    add("a4_rgb_tag/splitparts_pixel", [&](benchmark::State& s) {
        time_op(s, "splitparts", [] { return std::vector<QEngWord>{QEngWord("image:"), 0}; }, h.pix.get(), p.pixel);
    });
    add("a4_rgb_tag/cv_split", bm_cv_split);
    add("a4_rgb_tag/slice_bit_7", [&](benchmark::State& s) { time_op(s, "slice", slice_args, h.scan.get(), p.scanline); });
    add("a4_tag_plane/hints_compact", [&](benchmark::State& s) { time_op(s, "hints", compact_args, h.plane.get(), p.plane); });
    add("a4_tag_plane/xyzzy_alone", [&](benchmark::State& s) { time_op(s, "xyzzy", xyzzy_args, h.plane.get(), p.plane); });
    // No goal is set for these: each row shows ours beside its peer.
    benchrows::add({benchrows::info("a4_rgb_tag/tags_set", "a4_rgb_tag/memcpy"),
                    benchrows::info("a4_rgb_tag/splitparts_scanline", "a4_rgb_tag/memcpy"),
                    benchrows::info("a4_rgb_tag/splitparts_pixel", "a4_rgb_tag/cv_split"),
                    benchrows::info("a4_rgb_tag/slice_bit_7", "a4_rgb_tag/memcpy"),
                    benchrows::info("a4_tag_plane/hints_compact", "a4_tag_plane/xyzzy_alone")});
    return benchrows::main(argc, argv);
}
