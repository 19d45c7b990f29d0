// shadow and sheenprint over a 600 dpi A4 RGB page and the corpus scan 1555.007.jpg:
//   shadow, the chain runner's TIFF -> shadow (thick 10) -> TIFF, beside ImageMagick's
//     `convert page.tif \( +clone -shadow 60x4+10+10 \) +swap -layers merge out.tif`, a
//     process each                                                   goal <= 1.0 x its time
//   sheenprint of the page under a tiled gloss, fed in 32-line chunks by the call protocol,
//     without and with highaddr (eight times the pixels across), each pass a child process:
//     its time and cpu_ms, the processor time it took; peak_MB its peak resident memory (the
//     pages it was forked holding included), own_MB the growth over what it held at the start
//                                                  goal <= 8.5 x the time, <= 1.5 x the peak
//   the same with a mask read from a small file and scaled to the page: streamed, its
//     own_MB stays near the maskless run's instead of growing by a page of mask
// ours is checked once before timing (its size, the page at its upper left, read back by
// libtiff); ImageMagick's merge is only run, under a resource policy of its own that lets
// its pixel cache hold the page (the system's policy refuses an A4 600 dpi page). The
// corpus is found beside the source tree (IMGF_SOURCE_DIR). One run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "engine_run.h"
#include "engine_session.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "render_pages.h"
#include "rows.h"
#include "rss.h"
#include "testsupport.h"

namespace {

using renderbench::Header;
using renderbench::Page;
using renderbench::pages;

constexpr int chunk_lines = 32;

// ---- shadow: the TIFF chain beside ImageMagick's shadow merge

struct Chain {
    std::string ours, theirs, folder;
    int width = 0, height = 0;
};

const Chain& chain(std::size_t page) {
    static std::vector<Chain> made(pages().size());
    Chain& k = made[page];
    if (!k.folder.empty()) return k;
    const Page& p = pages()[page];
    k.folder = "/tmp/imgf_composite_bench/" + p.name;
    k.width = p.width;
    k.height = p.height;
    const bool grey = p.channels == 1;
    const std::string in = k.folder + "/in.tif", size = std::to_string(p.width) + "x" + std::to_string(p.height);
    if (std::system(("mkdir -p " + k.folder).c_str()) != 0) return k;
    testsupport::write_file(k.folder + "/in.raw", p.pixels);
    const std::string policy = "<policymap>\n"
                               "  <policy domain=\"resource\" name=\"memory\" value=\"8GiB\"/>\n"
                               "  <policy domain=\"resource\" name=\"map\" value=\"16GiB\"/>\n"
                               "  <policy domain=\"resource\" name=\"area\" value=\"4GP\"/>\n"
                               "  <policy domain=\"resource\" name=\"disk\" value=\"16GiB\"/>\n"
                               "</policymap>\n";
    testsupport::write_file(k.folder + "/policy.xml", std::vector<std::uint8_t>(policy.begin(), policy.end()));
    if (std::system(("/usr/bin/convert -size " + size + " -depth 8 " + (grey ? "gray:" : "rgb:") + k.folder +
                     "/in.raw " + in).c_str()) != 0)
        return k;
    const std::string linear = grey ? "grayLinear" : "rgbLinear", stored = grey ? "gray" : "rgb";
    k.ours = std::string(QERUN_PATH) + " readimage -rawcolor -filename " + in + " : modheader -modify Photometry:name:" +
             linear + " : shadow -thick 10 : modheader -modify Photometry:name:" + stored +
             " : writetif -rawcolor -filename " + k.folder + "/ours.tif 2>/dev/null";
    k.theirs = "MAGICK_CONFIGURE_PATH=" + k.folder + " /usr/bin/convert " + in + " \\( +clone -shadow 60x4+10+10 \\) +swap -layers merge " + k.folder +
               "/theirs.tif 2>/dev/null";
    return k;
}

// Ours, read back by libtiff: 10 pixels wider and taller, the page itself at its upper left.
bool ours_checked(const Chain& c, const Page& p) {
    if (std::system(c.ours.c_str()) != 0) return false;
    TIFF* t = TIFFOpen((c.folder + "/ours.tif").c_str(), "r");
    if (t == nullptr) return false;
    std::uint32_t w = 0, h = 0;
    std::uint16_t spp = 0, planar = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    bool ok = w == std::uint32_t(p.width + 10) && h == std::uint32_t(p.height + 10) && spp == p.channels &&
              planar == PLANARCONFIG_CONTIG && TIFFScanlineSize(t) >= tmsize_t(w) * spp;
    std::vector<std::uint8_t> row(ok ? std::size_t(TIFFScanlineSize(t)) : 0);
    const std::size_t line = std::size_t(p.width) * std::size_t(p.channels);
    for (int y = 0; ok && y < p.height; ++y)
        ok = TIFFReadScanline(t, row.data(), std::uint32_t(y), 0) == 1 &&
             std::memcmp(row.data(), p.pixels.data() + std::size_t(y) * line, line) == 0;
    TIFFClose(t);
    return ok;
}

void shadow_chain(benchmark::State& state, std::size_t page, bool ours) {
    if (page >= pages().size()) {
        state.SkipWithError("the corpus scan is absent");
        return;
    }
    const Chain& c = chain(page);
    if (c.ours.empty()) {
        state.SkipWithError("the page cannot be written");
        return;
    }
    if (ours ? !ours_checked(c, pages()[page]) : std::system(c.theirs.c_str()) != 0) {
        state.SkipWithError(ours ? "shadow's TIFF is wrong, or the chain failed" : "convert failed");
        return;
    }
    for (auto _ : state)
        if (std::system((ours ? c.ours : c.theirs).c_str()) != 0) state.SkipWithError("the chain failed");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(pages()[page].pixels.size()));
    state.SetLabel(pages()[page].name);
}

// ---- sheenprint: plain and at high addressability, in pieces

// A 256 x 256 gloss of 32-pixel squares, 0 and 255, tiled over the base.
const std::vector<std::uint8_t>& gloss_pixels() {
    static const std::vector<std::uint8_t> g = [] {
        std::vector<std::uint8_t> v(256 * 256);
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x) v[std::size_t(y) * 256 + std::size_t(x)] = ((x / 32 + y / 32) % 2) ? 255 : 0;
        return v;
    }();
    return g;
}

// A grey ramp of 620 x 877 (an eighth of the A4 page each way) as a binary PGM, for the
// mask passes; empty when it cannot be written.
const std::string& mask_file() {
    static const std::string path = [] {
        const std::string folder = "/tmp/imgf_composite_bench";
        if (std::system(("mkdir -p " + folder).c_str()) != 0) return std::string();
        constexpr int w = 620, h = 877;
        const std::string head = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
        std::vector<std::uint8_t> bytes(head.begin(), head.end());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) bytes.push_back(std::uint8_t((x + y) * 255 / (w + h)));
        testsupport::write_file(folder + "/mask.pgm", bytes);
        return folder + "/mask.pgm";
    }();
    return path;
}

// One sheenprint of the page, fed piece lines a call on both inputs (0: whole), with the
// mask file when mask is set.
benchsupport::EngineRun sheenprint_once(const Page& p, bool highaddr, int piece, bool mask) {
    Header base(p);
    Page g{"gloss", 256, 256, 1, gloss_pixels()};
    Header gloss(g);
    // Labelled scanline-interleaved: "interleave" leaves a one-part image labelled pixel-
    // interleaved as it is, and replicate refuses it.
    gloss.h.interleave = QENG_INTERLEAVE_SCANLINE;
    QEngHeaderFillInBytes(gloss.get());
    std::vector<QEngWord> args;
    if (highaddr) args = {QEngWord("highaddr:"), 0};
    if (mask) args.insert(args.end(), {QEngWord("mask:s"), QEngWord(mask_file().c_str()), 0});
    return benchsupport::run_engine(
        "sheenprint", args,
        {{base.get(), p.pixels.data(), std::size_t(p.width) * std::size_t(p.channels), p.height},
         {gloss.get(), g.pixels.data(), 256, 256}},
        piece);
}

struct Pass {
    double seconds = 0;
    double cpu_seconds = 0;  // less swayed than the time by other work on the machine
    long peak_kb = 0;
    long own_kb = -1;  // the peak above what the child held when it began: the page's share left out
    long lines = -1;
    std::size_t bytes = 0;
};

// A pass in a child process: its time, its peak resident memory (the page it was forked
// holding included, and without) and its output lines.
Pass sheenprint_pass(const Page& p, bool highaddr, int piece, bool mask) {
    int fd[2];
    Pass pass;
    if (pipe(fd) != 0) return pass;
    const pid_t child = fork();
    if (child == 0) {
        close(fd[0]);
        benchsupport::EngineSession engine;
        const long start_kb = benchsupport::status_kb("VmRSS");
        benchsupport::reset_high_water();
        const auto t0 = std::chrono::steady_clock::now();
        const std::clock_t c0 = std::clock();
        Pass mine;
        const benchsupport::EngineRun run = sheenprint_once(p, highaddr, piece, mask);
        if (run.ok && run.ended) mine.lines = run.lines, mine.bytes = run.bytes;
        mine.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        mine.cpu_seconds = double(std::clock() - c0) / CLOCKS_PER_SEC;
        const long high_kb = benchsupport::status_kb("VmHWM");
        if (start_kb >= 0 && high_kb >= start_kb) mine.own_kb = high_kb - start_kb;
        const bool sent = write(fd[1], &mine, sizeof mine) == ssize_t(sizeof mine);
        _exit(sent ? 0 : 1);
    }
    close(fd[1]);
    if (child < 0 || read(fd[0], &pass, sizeof pass) != ssize_t(sizeof pass)) pass = Pass{};
    close(fd[0]);
    int status = 0;
    rusage use{};
    if (child > 0 && wait4(child, &status, 0, &use) == child) pass.peak_kb = use.ru_maxrss;
    return pass;
}

void sheenprint(benchmark::State& state, std::size_t page, bool highaddr, int piece, bool mask) {
    if (page >= pages().size()) {
        state.SkipWithError("the corpus scan is absent");
        return;
    }
    if (mask && mask_file().empty()) {
        state.SkipWithError("the mask file cannot be written");
        return;
    }
    const Page& p = pages()[page];
    // Reduced back to the image resolution: the page's size, in 8-bit CMYK (and the mask).
    const long want_lines = p.height;
    const std::size_t want_bytes = std::size_t(p.width) * (mask ? 5 : 4) * std::size_t(p.height);
    Pass last;
    for (auto _ : state) {
        last = sheenprint_pass(p, highaddr, piece, mask);
        if (last.lines < 0) {
            state.SkipWithError(piece > 0 ? "sheenprint failed fed in pieces" : "sheenprint failed");
            return;
        }
        if (last.lines != want_lines || last.bytes != want_bytes) {
            state.SkipWithError("sheenprint's output is not the page's size in CMYK");
            return;
        }
        state.SetIterationTime(last.seconds);
    }
    state.counters["cpu_ms"] = last.cpu_seconds * 1000.0;
    state.counters["peak_MB"] = double(last.peak_kb) / 1024.0;
    state.counters["own_MB"] = double(last.own_kb) / 1024.0;
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.pixels.size()));
    state.SetLabel(p.name);
}

BENCHMARK_CAPTURE(shadow_chain, qerun_shadow_a4_600dpi, 0, true)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(shadow_chain, imagemagick_shadow_a4_600dpi, 0, false)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(shadow_chain, qerun_shadow_scan_1555, 1, true)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(shadow_chain, imagemagick_shadow_scan_1555, 1, false)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(sheenprint, plain_a4_600dpi, 0, false, chunk_lines, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(sheenprint, highaddr_a4_600dpi, 0, true, chunk_lines, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(sheenprint, plain_scan_1555, 1, false, chunk_lines, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(sheenprint, highaddr_scan_1555, 1, true, chunk_lines, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(sheenprint, plain_mask_a4_600dpi, 0, false, chunk_lines, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(sheenprint, highaddr_mask_a4_600dpi, 0, true, chunk_lines, true)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// The rows hold the times; highaddr's peak (at most 1.5 x the plain run's) is its counters'.
BENCHROWS(benchrows::at_most("shadow_chain/qerun_shadow_a4_600dpi", "shadow_chain/imagemagick_shadow_a4_600dpi", 1.0),
          benchrows::at_most("shadow_chain/qerun_shadow_scan_1555", "shadow_chain/imagemagick_shadow_scan_1555", 1.0),
          benchrows::at_most("sheenprint/highaddr_a4_600dpi", "sheenprint/plain_a4_600dpi", 8.5),
          benchrows::at_most("sheenprint/highaddr_scan_1555", "sheenprint/plain_scan_1555", 8.5),
          benchrows::at_most("sheenprint/highaddr_mask_a4_600dpi", "sheenprint/plain_mask_a4_600dpi", 8.5));

}  // namespace

BENCHROWS_MAIN();
