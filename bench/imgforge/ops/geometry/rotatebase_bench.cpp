// The right-angle rotation on whole pages: every mode on both paths, with the page in the
// working buffer and with the default 4096 KB buffer (passes and blocks on file), in
// memory with its own 32-line buffer and into a page buffer the consumer lends, beside
// memcpy of the page and, for 1-bit pages, Leptonica's pixRotate90, pixRotate180 and
// pixFlipLR (when the build finds it). Pages: the corpus scans as 1-bit pages, the
// generated A4 grey page as 8 bits, that grey through a colour ramp as 24 bits, and grey
// × 257 as 16 bits.
// The rows (default_4096k/<angle>/grey8): the default buffer beside its floor, the page in
// the buffer plus a write and read-back of what the default buffer spills (the page less
// 4096 KB, written in 4 MiB slices to an unlinked scratch file and read back), goal: at most
// 1.3 x the floor's time. The other paths stand beside memcpy (and Leptonica) for information.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pages.h"
#include "qeng_argv.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_state.h"
#include "rows.h"

#ifdef HAVE_LEPTONICA
#include <leptonica/allheaders.h>
#endif

extern "C" int QEngRotateBase(QEngArgv argv, QEngState** state);

namespace {

struct Page {
    std::string name;
    unsigned width, height, bits, spp;  // spp 3: pixel-interleaved RGB (in memory only)
    std::vector<std::uint8_t> rows;
    std::size_t line() const { return rows.size() / height; }
};

const std::vector<Page>& pages() {
    static const std::vector<Page> all = [] {
        std::vector<Page> p;
        for (const auto& s : benchsupport::sample_scan_pages()) {
            Page b{s.name, unsigned(s.width), unsigned(s.height), 1, 1, {}};
            const std::size_t row = (s.width + 7) / 8;
            for (int y = 0; y < s.height; ++y)
                b.rows.insert(b.rows.end(), s.bits.begin() + long(y * s.bytes_per_row),
                              s.bits.begin() + long(y * s.bytes_per_row + row));
            p.push_back(std::move(b));
        }
        const auto& g = benchsupport::a4_grey_page_300dpi();
        const unsigned w = unsigned(g.width), h = unsigned(g.height);
        p.push_back(Page{"grey8", w, h, 8, 1, g.pixels});
        Page rgb{"rgb24", w, h, 8, 3, {}};
        Page g16{"grey16", w, h, 16, 1, {}};
        rgb.rows.resize(g.pixels.size() * 3);
        g16.rows.resize(g.pixels.size() * 2);
        for (std::size_t k = 0; k < g.pixels.size(); ++k) {
            const unsigned v = g.pixels[k];
            const bool block = (k % w / 300 + k / w / 300) % 5 == 0;
            rgb.rows[3 * k] = std::uint8_t(block ? 200 : v);
            rgb.rows[3 * k + 1] = std::uint8_t(block ? 40 : 255 - v / 2);
            rgb.rows[3 * k + 2] = std::uint8_t(block ? 90 : v / 3 + 80);
            const unsigned s = v * 257;
            std::memcpy(&g16.rows[2 * k], &s, 2);
        }
        p.push_back(std::move(rgb));
        p.push_back(std::move(g16));
        return p;
    }();
    return all;
}

// One rotation of the page, whole chunk in from data (a copy of its rows, made once
// outside the timing, like memcpy's and Leptonica's inputs); the output bytes. kb 0: the
// default buffer. lent: a consumer's buffer offered for each output chunk (the in-memory
// path takes it).
std::size_t rotate(const Page& page, std::vector<std::uint8_t>& data, const char* angle, int kb, bool incore,
                   std::vector<std::uint8_t>* keep, std::vector<std::uint8_t>* lent = nullptr) {
    QEngGenericHeader h{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = page.spp;
    for (unsigned k = 0; k < page.spp; ++k) h.bitsPerSample[k] = page.bits;
    h.dimCount = 2;
    h.dims[0] = page.width;
    h.dims[1] = page.height;
    h.interleave = page.spp > 1 ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE;
    QEngHeaderFillInBytes(reinterpret_cast<QEngHeaderStruct*>(&h));
    QEngHeaderStruct* inputs[2] = {reinterpret_cast<QEngHeaderStruct*>(&h), nullptr};
    std::vector<QEngWord> argv = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(inputs), 0,
                                  reinterpret_cast<QEngWord>("angle:s"), reinterpret_cast<QEngWord>(angle), 0};
    if (kb > 0) argv.insert(argv.end(), {reinterpret_cast<QEngWord>("buffer:i"), reinterpret_cast<QEngWord>(&kb), 0});
    if (incore) argv.insert(argv.end(), {reinterpret_cast<QEngWord>("incore:"), 0});
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    if (QEngRotateBase(argv.data(), &st) != 1) {
        std::fprintf(stderr, "rotatebase refused %s: %s\n", page.name.c_str(), st ? QEngGetErrorMsg(st) : "");
        std::abort();
    }
    std::size_t bytes = 0;
    bool first = true;
    for (int call = 0; call < 1000000; ++call) {
        QEngChunk* in = st->inChunks[0];
        *in = QEngChunk{};
        if (first) {
            in->data = data.data();
            in->bytes = int(data.size());
            in->lines = int(page.height);
            first = false;
        }
        if (lent != nullptr) {
            QEngChunk* offer = st->outChunks[0];
            *offer = QEngChunk{};
            offer->flags = 64;
            offer->data = lent->data();
            offer->capacity = int(lent->size());
        }
        if (QEngCallProcess(st) == 0) std::abort();
        const QEngChunk* out = st->outChunks[0];
        bytes += std::size_t(out->bytes > 0 ? out->bytes : 0);
        if (keep != nullptr && out->bytes > 0) keep->insert(keep->end(), out->data, out->data + out->bytes);
        if (out->flags & QENG_CHUNK_LAST) break;
    }
    QEngCallEnd(st);
    return bytes;
}

const char* const angles[] = {"90", "-90", "180", "mirx", "miry"};

void ours(benchmark::State& state, const Page* page, const char* angle, int path) {
    // path 0: streaming, page in the buffer; 1: streaming, default buffer; 2: in memory;
    // 3: in memory into a page buffer the consumer lends, as a pipeline does.
    const int kb = path == 0 ? int(page->rows.size() / 1024 + 1) : 0;
    std::vector<std::uint8_t> lent(path == 3 ? page->rows.size() + std::size_t(page->width) * 4 : 0);
    std::vector<std::uint8_t> data = page->rows;
    std::size_t bytes = 0;
    for (auto _ : state) bytes = rotate(*page, data, angle, kb, path >= 2, nullptr, path == 3 ? &lent : nullptr);
    benchmark::DoNotOptimize(bytes);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page->rows.size()));
}

// Writes the spill's bytes to an unlinked scratch file in slices and reads them back.
bool spill_floor(const std::vector<std::uint8_t>& from, std::vector<std::uint8_t>& back, std::size_t bytes) {
    const char* dir = std::getenv("TMPDIR");
    std::string name = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/rotfloorXXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return false;
    ::unlink(name.c_str());
    constexpr std::size_t slice = std::size_t(4) << 20;
    bool ok = true;
    for (std::size_t at = 0; ok && at < bytes; at += slice) {
        const std::size_t n = std::min(slice, bytes - at);
        ok = ::pwrite(fd, from.data() + at, n, off_t(at)) == ssize_t(n);
    }
    for (std::size_t at = 0; ok && at < bytes; at += slice) {
        const std::size_t n = std::min(slice, bytes - at);
        ok = ::pread(fd, back.data() + at, n, off_t(at)) == ssize_t(n);
    }
    return ::close(fd) == 0 && ok;
}

// The floor of the default buffer's run: the page rotated in the buffer, then what the
// default buffer spills (the page less 4096 KB) written to a scratch file and read back.
void in_buffer_and_spill(benchmark::State& state, const Page* page, const char* angle) {
    const int whole_kb = int(page->rows.size() / 1024 + 1);
    const std::size_t spilled = page->rows.size() > (std::size_t(4096) << 10) ? page->rows.size() - (std::size_t(4096) << 10) : 0;
    std::vector<std::uint8_t> data = page->rows, back(page->rows.size());
    bool ok = true;
    for (auto _ : state) {
        rotate(*page, data, angle, whole_kb, false, nullptr);
        ok = spill_floor(data, back, spilled) && ok;
    }
    if (!ok) return state.SkipWithError("the scratch file failed");
    state.counters["spilled_bytes"] = double(spilled);
}

void copy_page(benchmark::State& state, const Page* page) {
    std::vector<std::uint8_t> out(page->rows.size());
    for (auto _ : state) {
        std::memcpy(out.data(), page->rows.data(), out.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page->rows.size()));
}

#ifdef HAVE_LEPTONICA
// The page as a Leptonica 1-bit image: its words hold pixels most significant bit first in
// host order, so each word's bytes are swapped from ours.
PIX* to_pix(const Page& page) {
    PIX* pix = pixCreate(int(page.width), int(page.height), 1);
    const std::size_t row = page.line();
    for (unsigned y = 0; y < page.height; ++y) {
        auto* words = pixGetData(pix) + std::size_t(y) * pixGetWpl(pix);
        for (std::size_t k = 0; k < row; ++k)
            words[k / 4] |= l_uint32(page.rows[y * row + k]) << (24 - 8 * (k % 4));
    }
    return pix;
}

std::vector<std::uint8_t> from_pix(PIX* pix) {
    std::vector<std::uint8_t> rows;
    const unsigned w = pixGetWidth(pix), h = pixGetHeight(pix);
    const std::size_t row = (w + 7) / 8;
    for (unsigned y = 0; y < h; ++y) {
        const auto* words = pixGetData(pix) + std::size_t(y) * pixGetWpl(pix);
        for (std::size_t k = 0; k < row; ++k) rows.push_back(std::uint8_t(words[k / 4] >> (24 - 8 * (k % 4))));
    }
    return rows;
}

PIX* lept_turn(PIX* pix, int which) {
    if (which == 0) return pixRotate90(pix, -1);
    if (which == 1) return pixRotate90(pix, 1);
    if (which == 2) return pixRotate180(nullptr, pix);
    return pixFlipLR(nullptr, pix);
}

void leptonica(benchmark::State& state, const Page* page, int which) {
    PIX* pix = to_pix(*page);
    for (auto _ : state) {
        PIX* out = lept_turn(pix, which);
        pixDestroy(&out);
    }
    pixDestroy(&pix);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page->rows.size()));
}
#endif

// Before timing: the paths agree with each other and, for 1-bit pages, with Leptonica.
void check(const Page& page) {
    for (unsigned a = 0; a < 5; ++a) {
        std::vector<std::uint8_t> data = page.rows, stream, memory;
        if (page.spp == 1) rotate(page, data, angles[a], 0, false, &stream);
        rotate(page, data, angles[a], 0, true, &memory);
        std::vector<std::uint8_t> lent(page.rows.size() + std::size_t(page.width) * 4), into;
        rotate(page, data, angles[a], 0, true, &into, &lent);
        if (data != page.rows) {
            std::fprintf(stderr, "%s %s: the input was written\n", page.name.c_str(), angles[a]);
            std::abort();
        }
        if ((page.spp == 1 && stream != memory) || into != memory) {
            std::fprintf(stderr, "%s %s: the paths differ\n", page.name.c_str(), angles[a]);
            std::abort();
        }
#ifdef HAVE_LEPTONICA
        if (page.bits == 1 && a != 4) {
            PIX* pix = to_pix(page);
            PIX* out = lept_turn(pix, int(a));
            if (from_pix(out) != memory) {
                std::fprintf(stderr, "%s %s: Leptonica differs\n", page.name.c_str(), angles[a]);
                std::abort();
            }
            pixDestroy(&out);
            pixDestroy(&pix);
        }
#endif
    }
}

const int registered = [] {
    for (const Page& p : pages()) {
        check(p);
        benchmark::RegisterBenchmark(("memcpy/" + p.name).c_str(), copy_page, &p);
        for (unsigned a = 0; a < 5; ++a) {
            const std::string base = std::string(angles[a]) + "/" + p.name;
            if (p.spp == 1) {
                if (p.bits == 8 && a != 3) {
                    benchmark::RegisterBenchmark(("in_buffer_and_spill/" + base).c_str(), in_buffer_and_spill, &p,
                                                 angles[a]);
                    benchrows::add({benchrows::at_most("default_4096k/" + base, "in_buffer_and_spill/" + base, 1.3)});
                }
                benchmark::RegisterBenchmark(("in_buffer/" + base).c_str(), ours, &p, angles[a], 0);
                benchmark::RegisterBenchmark(("default_4096k/" + base).c_str(), ours, &p, angles[a], 1);
                benchrows::add({benchrows::info("in_buffer/" + base, "memcpy/" + p.name),
                                benchrows::info("default_4096k/" + base, "memcpy/" + p.name)});
            }
            benchmark::RegisterBenchmark(("incore/" + base).c_str(), ours, &p, angles[a], 2);
            benchmark::RegisterBenchmark(("incore_lent/" + base).c_str(), ours, &p, angles[a], 3);
            benchrows::add({benchrows::info("incore/" + base, "memcpy/" + p.name),
                            benchrows::info("incore_lent/" + base, "memcpy/" + p.name)});
#ifdef HAVE_LEPTONICA
            if (p.bits == 1 && a != 4) {
                benchmark::RegisterBenchmark(("leptonica/" + base).c_str(), leptonica, &p, int(a));
                benchrows::add({benchrows::info("incore/" + base, "leptonica/" + base)});
            }
#endif
        }
    }
    return 0;
}();

}  // namespace

BENCHROWS_MAIN();
