// halftone and steinberg, one core. halftone (the built-in dot, hiaddr 2, two dots chosen
// by a tag plane) on lucasta.047.jpg and the A4 grey page at 8 and 16 bits, beside memcpy
// of its input and ImageMagick's "-ordered-dither o8x8"; steinberg on 1555.007.jpg to a
// 256-entry map beside ImageMagick's "-dither FloydSteinberg -remap". Each ImageMagick
// time is its command's less a plain read and write of the same file (MAGICK_THREAD_LIMIT
// 1), as the median of three runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "qeng_color.h"
#include "qeng_hdr.h"
#include "rows.h"
#include "tone_pages.h"

namespace {

using namespace tonebench;

std::size_t pixels(const Page& p) { return std::size_t(p.width) * std::size_t(p.height); }

const Page& lucasta_grey() {
    // Read on the first call and kept for the rest of the program, so each benchmark that takes
    // this page shares one copy and no later call reads the file again.
    static const Page p = read_jpeg("lucasta.047.jpg", true);
    return p;
}

// The page as planes (scanline interleave), with a tag plane of 0 and 255 in bands of 64
// columns when tags.
std::vector<std::uint8_t> planar(const Page& page, bool tags) {
    // s is the bytes per sample, 1 at depth 8 and 2 at depth 16; the copies below move whole
    // samples, so the byte order within a sample is kept.
    const std::size_t w = std::size_t(page.width), s = std::size_t(page.depth / 8);
    const std::size_t c = std::size_t(page.channels);
    std::vector<std::uint8_t> out;
    out.reserve(pixels(page) * (c * s + (tags ? 1 : 0)));
    for (int y = 0; y < page.height; ++y) {
        const std::uint8_t* row = page.pixels.data() + std::size_t(y) * w * c * s;
        // Each output line holds its planes one after another, then the tag bytes. Sample x of
        // channel k starts at byte (x * c + k) * s of the interleaved row: in 8-bit RGB, x = 2 and
        // k = 1 gives byte 7, the green of the third pixel.
        for (std::size_t k = 0; k < c; ++k)
            for (std::size_t x = 0; x < w; ++x) out.insert(out.end(), row + (x * c + k) * s, row + (x * c + k + 1) * s);
        if (tags)
            for (std::size_t x = 0; x < w; ++x) out.push_back((x / 64) % 2 != 0 ? 255 : 0);
    }
    return out;
}

// One run over the planes, fed 32 lines a call.
bool run_planar(const char* name, const std::vector<QEngWord>& extra, const Page& page, bool tags,
                const std::vector<std::uint8_t>& data) {
    QEngGenericHeader h{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
    QEngInitGenericHeader(hs);
    h.imageParts = unsigned(page.channels);
    h.extraParts = tags ? 1 : 0;
    for (int c = 0; c < page.channels; ++c) h.bitsPerSample[c] = unsigned(page.depth);
    // The tag plane follows the image planes, as planar() lays it out, and has 8 bits even when
    // the page has 16.
    if (tags) h.bitsPerSample[page.channels] = 8;
    h.dimCount = 2;
    h.dims[0] = unsigned(page.width);
    h.dims[1] = unsigned(page.height);
    h.interleave = QENG_INTERLEAVE_SCANLINE;
    h.photometry = page.channels > 1 ? QENG_COLOR_SRGB : QENG_COLOR_GRAY_LINEAR;
    // The keys 0 and 255 are the two values planar() writes into the tag plane; change them
    // together. The list made here is released by QEHdrFree below.
    if (tags) h.rest = QEHdrSetHeaderParam(nullptr, "QLBHints", "dictionary", "[0;HalftoneDot.user0][255;HalftoneDot.user1]");
    // Called once the planes, depths and dims are set. The line size read back from this header
    // below must equal the row planar() builds: width * channels * bytes per sample, plus width
    // when there are tags.
    QEngHeaderFillInBytes(hs);
    QEngHeaderStruct* inputs[2] = {hs, nullptr};
    // Each option is its name, its values and a closing 0. The entries of extra must bring their
    // own 0, since only the end mark is added after them.
    std::vector<QEngWord> argv = {QEngWord("input:h"), QEngWord(inputs), 0};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    bool ok = QEngCallInitByName(name, argv.data(), &st) == 1;
    const std::size_t line = std::size_t(QEngHeaderGetTotalBytes(hs));
    // A page of 100 lines goes in as 32, 32, 32 and 4. A failed init skips the loop and a failed
    // call ends it, so ok tells of the whole run.
    for (int y = 0; y < page.height && ok; y += 32) {
        const int n = std::min(32, page.height - y);
        QEngChunk* c = st->inChunks[0];
        *c = QEngChunk{};
        // The cast only drops const to fit the chunk's field. The same buffer feeds every timed
        // run, so a filter that wrote to its input would change what later runs measure.
        c->data = const_cast<std::uint8_t*>(data.data()) + std::size_t(y) * line;
        c->lines = n;
        c->bytes = int(std::size_t(n) * line);
        // Only the strip that reaches the bottom carries the flag: with 100 lines, the one at y =
        // 96 with n = 4.
        c->flags = y + n >= page.height ? QENG_CHUNK_LAST : 0;
        ok = QEngCallProcess(st) == 1;
        benchmark::DoNotOptimize(st->outChunks[0]->data);
    }
    // Reached after a failure too, so a state that was made is still ended. The header's list is
    // freed after that, because the state was given a pointer to this header.
    if (st != nullptr) QEngCallEnd(st);
    QEHdrFree(h.rest);
    return ok;
}

// The argument list holds the address of this value, not the value, so it has to outlive every
// run.
int hiaddr2 = 2;

// Mode 0 passes no options, mode 1 adds hiaddr, and mode 2 gives two dot strings and turns on the
// tag plane that picks between them.
void halftone_run(benchmark::State& state, const Page& (*page_of)(), int mode) {
    const Page& page = page_of();
    if (page.pixels.empty() || !engine_ready()) return state.SkipWithError("no page or engine");
    std::vector<QEngWord> args;
    if (mode == 1) args = {QEngWord("hiaddr:i"), QEngWord(&hiaddr2), 0};
    if (mode == 2)
        args = {QEngWord("strdot:#s"), QEngWord("32 4 4 116 108 100 124 132 172 164 156 60 52 68 84 220 228 236 188 "
                                                 "28 20 44 76 212 252 244 180 4 12 36 92 140 204 196 148"),
                QEngWord("4 2 2 64 128 192 255"), 0};
    const std::vector<std::uint8_t> data = planar(page, mode == 2);
    // An untimed run first, to catch a failure; the timed loop ignores the result. Each timed pass
    // is a whole run_planar, so header setup, init and end are counted along with the processing.
    if (!run_planar("halftone", args, page, mode == 2, data)) return state.SkipWithError("halftone failed");
    for (auto _ : state) run_planar("halftone", args, page, mode == 2, data);
    // Counts the page's own bytes and leaves out the tag plane, so the rate has the same base as
    // memcpy_run's in all modes.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.bytes()));
}

void memcpy_run(benchmark::State& state, const Page& (*page_of)()) {
    const Page& page = page_of();
    if (page.pixels.empty()) return state.SkipWithError("no page");
    std::vector<std::uint8_t> out(page.bytes());
    for (auto _ : state) {
        std::memcpy(out.data(), page.pixels.data(), page.bytes());
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler treat the copied bytes as read, so it can't drop the memcpy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.bytes()));
}

// ---- ImageMagick, through its command ----

std::string scratch() {
    static const std::string dir = [] {
        // mkdtemp writes the final name over the X's, so this must be a writable array. The lambda
        // runs once, and all files of the run share the directory, or /tmp if it couldn't be made.
        char t[] = "/tmp/halftone_bench.XXXXXX";
        const char* d = mkdtemp(t);
        return std::string(d != nullptr ? d : "/tmp");
    }();
    return dir;
}

// The page as a binary PGM or PPM (16-bit samples big-endian, as the format has them).
std::string write_pnm(const Page& page, const std::string& name) {
    const std::string path = scratch() + "/" + name;
    std::ofstream f(path, std::ios::binary);
    f << (page.channels == 1 ? "P5\n" : "P6\n") << page.width << " " << page.height << "\n"
      << (page.depth == 16 ? 65535 : 255) << "\n";
    if (page.depth == 8) {
        f.write(reinterpret_cast<const char*>(page.pixels.data()), std::streamsize(page.bytes()));
    } else {
        std::vector<std::uint8_t> be(page.bytes());
        // Swaps each pair, as the page holds the low byte first: 0x1234 is stored as 34 12 and
        // written as 12 34.
        for (std::size_t i = 0; i + 1 < be.size(); i += 2) {
            be[i] = page.pixels[i + 1];
            be[i + 1] = page.pixels[i];
        }
        f.write(reinterpret_cast<const char*>(be.data()), std::streamsize(be.size()));
    }
    return path;
}

double seconds_of(const std::string& command) {
    std::vector<double> t;
    for (int k = 0; k < 3; ++k) {
        const auto a = std::chrono::steady_clock::now();
        // The variable is set for this one command by the shell. A non-zero exit gives -1, which
        // no real duration can be, and callers test for a negative value.
        if (std::system(("MAGICK_THREAD_LIMIT=1 " + command + " >/dev/null 2>&1").c_str()) != 0) return -1;
        t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    // The middle of the three sorted times: 0.9, 0.7 and 0.8 give 0.8, so one slow run doesn't
    // count.
    return t[1];
}

void magick_run(benchmark::State& state, const Page& (*page_of)(), const char* name, const std::string& op,
                const std::string& extra_file) {
    const Page& page = page_of();
    if (page.pixels.empty()) return state.SkipWithError("no page");
    const std::string in = write_pnm(page, name), out = scratch() + "/out.pnm";
    (void)extra_file;
    // Both commands read the same input and write the same output path, so their difference leaves
    // the cost of op.
    const double plain = seconds_of("convert " + in + " " + out);
    const double with = seconds_of("convert " + in + " " + op + " " + out);
    if (plain < 0 || with < 0) return state.SkipWithError("convert failed");
    // The measuring is already done; the loop only reports it, which needs UseManualTime at
    // registration. The floor keeps the time positive when noise makes plain the longer one: 0.50
    // less 0.51 is reported as 1e-6.
    for (auto _ : state) state.SetIterationTime(std::max(with - plain, 1e-6));
    state.counters["plain_s"] = plain;
    state.counters["with_s"] = with;
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.bytes()));
}

// A 256-entry map: a 8 x 8 x 4 grid over red, green and blue.
std::vector<std::uint8_t>& map256() {
    static std::vector<std::uint8_t> m = [] {
        std::vector<std::uint8_t> v;
        for (int r = 0; r < 8; ++r)
            for (int g = 0; g < 8; ++g)
                for (int b = 0; b < 4; ++b) {
                    // Integer steps that reach both ends: red and green take 0, 36, 72, 109, 145,
                    // 182, 218, 255 and blue 0, 85, 170, 255. Entry r * 32 + g * 4 + b holds the
                    // colour, so (7, 7, 3) is entry 255.
                    v.push_back(std::uint8_t(r * 255 / 7));
                    v.push_back(std::uint8_t(g * 255 / 7));
                    v.push_back(std::uint8_t(b * 255 / 3));
                }
        return v;
    }();
    return m;
}

// Writes the same map as a 256 x 1 picture, so that ImageMagick and steinberg choose from the same
// colours. Depth stays at Page's default, which must be 8 for write_pnm to take these bytes as
// they are.
std::string map_file() {
    Page p;
    p.width = 256;
    p.height = 1;
    p.channels = 3;
    p.pixels = map256();
    return write_pnm(p, "map.ppm");
}

// Counts entries, not bytes: map256() holds 256 * 3 = 768 bytes. It must follow the grid's size if
// that changes.
int map_length = 256;

void steinberg_run(benchmark::State& state) {
    const Page& page = page_1555();
    if (page.pixels.empty() || !engine_ready()) return state.SkipWithError("no page or engine");
    const std::vector<QEngWord> args = {QEngWord("colormap:v"), QEngWord(map256().data()), 0, QEngWord("length:i"),
                                        QEngWord(&map_length), 0};
    const std::vector<std::uint8_t> data = planar(page, false);
    if (!run_planar("steinberg", args, page, false, data)) return state.SkipWithError("steinberg failed");
    for (auto _ : state) run_planar("steinberg", args, page, false, data);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.bytes()));
}

void register_all() {
    struct P {
        const char* name;
        const Page& (*page)();
        const char* file;
    };
    const P pages[] = {{"lucasta", lucasta_grey, "lucasta.pgm"}, {"a4_grey", a4_grey, "a4.pgm"}, {"a4_grey16", a4_grey16, "a4_16.pgm"}};
    for (const P& p : pages) {
        const std::string n = p.name;
        benchmark::RegisterBenchmark(("halftone_default/" + n).c_str(), halftone_run, p.page, 0)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("halftone_hiaddr2/" + n).c_str(), halftone_run, p.page, 1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("halftone_two_dots_by_tag/" + n).c_str(), halftone_run, p.page, 2)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("memcpy_input/" + n).c_str(), memcpy_run, p.page)->Unit(benchmark::kMillisecond);
        // No goal is set for these: each row shows ours beside its input's copy, the
        // built-in dot beside ImageMagick's ordered dither too.
        for (const char* ours : {"halftone_default/", "halftone_hiaddr2/", "halftone_two_dots_by_tag/"})
            benchrows::add({benchrows::info(ours + n, "memcpy_input/" + n)});
        // Rows find their benchmarks by name, so both strings must match the registered names
        // exactly, prefix and page.
        benchrows::add({benchrows::info("halftone_default/" + n, "magick_ordered_dither_o8x8/" + n)});
        // One iteration is enough, as magick_run takes its three timings of each command before
        // the loop and would only report the same figure again.
        benchmark::RegisterBenchmark(("magick_ordered_dither_o8x8/" + n).c_str(), magick_run, p.page, p.file,
                                     std::string("-ordered-dither o8x8"), std::string())
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("steinberg_256/1555", steinberg_run)->Unit(benchmark::kMillisecond);
    benchrows::add({benchrows::info("steinberg_256/1555", "magick_fs_remap_256/1555")});
    // map_file() runs here, during registration, so the map is on disk before any benchmark
    // starts.
    benchmark::RegisterBenchmark("magick_fs_remap_256/1555", magick_run, page_1555, "1555.ppm",
                                 "-dither FloydSteinberg -remap " + map_file(), std::string())
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    // Benchmarks and rows must be registered before benchrows::main takes over.
    register_all();
    return benchrows::main(argc, argv);
}
