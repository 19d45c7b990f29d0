// The simple raster files on the A4 300 dpi colour page: readpnm and writepnm beside
// libnetpbm's row calls (ppm_readppmrow, ppm_writeppmrow) on the same P6 file; readpcx beside
// Pillow's PCX decode of the same file (timed inside its process, start-up excluded:
// simple_formats_pillow.py); readct, writect, readraw and readbin beside memcpy of the
// page's bytes; readct and readbin beside read() of their files (goal: at least 0.8 x its
// speed). Before timing, every file of ours is checked once against the page.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <netpbm/ppm.h>
}

#include "engine_once.h"
#include "pages.h"
#include "read_floor.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"
#include "rows.h"
#include "testsupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using benchsupport::engine_ready;
using benchsupport::w;
using benchsupport::Words;

// Measures raster readers and writers on one RGB page held in memory in two layouts, pixel
// interleaved and line by line in planes. page builds the pixels, files writes them out in the
// different formats and reads most of them back for comparison, and the timed functions then work
// on those files through read_all and write_all. page and files keep their results in statics, so
// the cost is paid once, and calling files before a timing loop is what brings the engine up and
// keeps the preparation out of the measurement. Rates are based on the page's pixel bytes,
// whatever the size of the file.
std::string temp_path(const std::string& name) { return (std::filesystem::temp_directory_path() / name).string(); }

// The grey page made colour: the page's grey, its half complement and a column ramp.
struct Page {
    int width = 0, height = 0;
    Bytes pixels;  // RGB interleaved
    Bytes planes;  // R, G, B rows of each line
};

// Builds both layouts in one pass over the grey page. With W = 4, the pixel at x = 2, y = 1 goes
// to bytes 18, 19 and 20 of pixels, but to bytes 14, 18 and 22 of planes, where each line is a row
// of R, then G, then B.
const Page& page() {
    static const Page p = [] {
        const auto& g = benchsupport::a4_grey_page_300dpi();
        Page c;
        c.width = g.width;
        c.height = g.height;
        const std::size_t W = std::size_t(g.width), H = std::size_t(g.height);
        c.pixels.resize(W * H * 3);
        c.planes.resize(W * H * 3);
        for (std::size_t y = 0; y < H; ++y)
            for (std::size_t x = 0; x < W; ++x) {
                const int v = g.pixels[y * W + x];
                // For v = 100 at x = 200 this gives R 100, G 255 - 50 = 205 and B 300 & 255 = 44.
                // Three differing channels make a swapped or shifted plane show up in the
                // comparisons.
                const std::uint8_t s[3] = {std::uint8_t(v), std::uint8_t(255 - v / 2), std::uint8_t((v + x) & 255)};
                for (std::size_t k = 0; k < 3; ++k) {
                    c.pixels[(y * W + x) * 3 + k] = s[k];
                    c.planes[(y * 3 + k) * W + x] = s[k];
                }
            }
        return c;
    }();
    return p;
}

// Runs a reader to its last chunk, copying the rows out as a consumer would; the bytes read.
std::size_t read_all(const char* op, Words args, Bytes& out) {
    // args is a copy, so the end mark can be added here and callers pass their list without it.
    args.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    bool ok = QEngCallInitByName(op, args.data(), &st) == 1;
    std::size_t at = 0;
    while (ok && QEngCallProcess(st) == 1) {
        const QEngChunk& c = *st->outChunks[0];
        // A chunk that would run past the end of out isn't copied, but it is still counted below.
        // A reader that delivers too much thus returns a total other than out.size(), which
        // callers treat as failure.
        if (c.bytes > 0 && at + std::size_t(c.bytes) <= out.size()) std::memcpy(out.data() + at, c.data, std::size_t(c.bytes));
        at += std::size_t(std::max(c.bytes, 0));
        if (c.flags & QENG_CHUNK_LAST) break;
    }
    if (st != nullptr) QEngCallEnd(st);
    // ok tells just whether the init worked. A reader that stops halfway returns the bytes it got
    // so far, so callers have to compare the result with the expected size.
    return ok ? at : 0;
}

// Feeds the page to a writer in chunks of 64 lines: pixel interleaved (writepnm) or by
// planes.
bool write_all(const char* op, Words args, bool pixel) {
    const Page& p = page();
    QEngGenericHeader h{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = 3;
    for (unsigned i = 0; i < 3; ++i) h.bitsPerSample[i] = 8;
    h.dimCount = 2;
    h.dims[0] = std::uint32_t(p.width);
    h.dims[1] = std::uint32_t(p.height);
    h.interleave = pixel ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE;
    h.photometry = QENG_COLOR_RGB_LINEAR;
    QEngHeaderFillInBytes(reinterpret_cast<QEngHeaderStruct*>(&h));
    // One input header followed by a null entry; w(inputs) passes the array's address, so h and
    // inputs must live until the call has ended.
    QEngHeaderStruct* inputs[2] = {reinterpret_cast<QEngHeaderStruct*>(&h), nullptr};
    args.insert(args.end(), {w("input:h"), w(inputs), 0, QENG_ARGV_END});
    QEngState* st = nullptr;
    bool ok = QEngCallInitByName(op, args.data(), &st) == 1;
    const Bytes& src = pixel ? p.pixels : p.planes;
    // The same length serves both layouts: a line is width RGB triples in one and three rows of
    // width bytes in the other.
    const std::size_t line = std::size_t(p.width) * 3;
    for (int y = 0; ok && y < p.height; y += 64) {
        const int n = std::min(64, p.height - y);
        QEngChunk& c = *st->inChunks[0];
        // Clears what the previous round left in the chunk before the fields are set anew.
        c = QEngChunk{};
        // Points into the page itself, without a copy; the cast is needed because the chunk's data
        // pointer isn't const.
        c.data = const_cast<std::uint8_t*>(src.data()) + std::size_t(y) * line;
        c.bytes = int(std::size_t(n) * line);
        c.lines = n;
        // A page of 150 lines goes out as 64, 64 and 22; at y = 128 the sum reaches 150 and the
        // chunk is flagged as last.
        c.flags = y + n >= p.height ? QENG_CHUNK_LAST : 0;
        ok = QEngCallProcess(st) == 1;
    }
    // QEngCallEnd stands left of && so that it runs even after a failed chunk; its own failure
    // also makes the result false.
    if (st != nullptr) ok = QEngCallEnd(st) == 1 && ok;
    return ok;
}

// The page's files, made and checked once.
struct Files {
    std::string ppm, pcx, ct, raw, bindir;
};

// Ends the whole run, since timings on files that failed their check would mean nothing.
[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "simple_formats_bench: %s\n", what);
    std::abort();
}

// The order matters: the engine comes first, and the PPM must exist before ppmtopcx converts it. A
// step that reports failure ends the program through broken, so a caller that gets the reference
// back can rely on the files being there.
const Files& files() {
    static const Files f = [] {
        if (!engine_ready()) broken("engine");
        const Page& p = page();
        Files m{temp_path("sfbench.ppm"), temp_path("sfbench.pcx"), temp_path("sfbench.ct"), temp_path("sfbench.raw"),
                temp_path("sfbench_bin")};
        if (!write_all("writepnm", {w("filename:s"), w(m.ppm.c_str()), 0}, true)) broken("writepnm");
        if (!write_all("writect", {w("filename:s"), w(m.ct.c_str()), 0}, false)) broken("writect");
        // Files left in the folder by an earlier run would otherwise be picked up by files_of and
        // counted in the read floor.
        std::filesystem::remove_all(m.bindir);
        if (!write_all("writebin", {w("write:s"), w(m.bindir.c_str()), 0}, false)) broken("writebin");
        // The raw file is the planes as they are in memory; readraw is told the width and height
        // by arguments instead.
        testsupport::write_file(m.raw, p.planes);
        if (testsupport::run("ppmtopcx -24bit " + m.ppm + " > " + m.pcx + " 2>/dev/null") != 0) broken("ppmtopcx");
        Bytes out(p.pixels.size());
        if (read_all("readpnm", {w("filename:s"), w(m.ppm.c_str()), 0}, out) != out.size() || out != p.pixels) broken("readpnm");
        // These readers deliver R, G and B rows line by line, so they are compared with planes,
        // while readpnm above is compared with pixels.
        const std::pair<const char*, Words> planar[] = {
            {"readct", {w("filename:s"), w(m.ct.c_str()), 0}},
            {"readpcx", {w("file:s"), w(m.pcx.c_str()), 0}},
            {"readbin", {w("read:s"), w(m.bindir.c_str()), 0}},
        };
        for (const auto& [op, args] : planar)
            if (read_all(op, args, out) != out.size() || out != p.planes) broken(op);
        return m;
    }();
    return f;
}

// readraw's chunks: as many lines as the other readers' largest.
const int chunk_lines = 16;

// Uses the page's RGB bytes for each benchmark, so the ratio of two rates is simply the inverse
// ratio of their times per pass.
void set_bytes(benchmark::State& s) { s.SetBytesProcessed(std::int64_t(s.iterations()) * std::int64_t(page().pixels.size())); }

void read_ours(benchmark::State& s, const char* op) {
    const Files& f = files();
    const Page& p = page();
    // Kept as named locals because the readraw arguments hold their addresses, which must stay
    // valid for as long as the loop runs.
    const int width = p.width, height = p.height;
    Words args;
    if (std::strcmp(op, "readpnm") == 0) args = {w("filename:s"), w(f.ppm.c_str()), 0};
    if (std::strcmp(op, "readpcx") == 0) args = {w("file:s"), w(f.pcx.c_str()), 0};
    if (std::strcmp(op, "readct") == 0) args = {w("filename:s"), w(f.ct.c_str()), 0};
    if (std::strcmp(op, "readbin") == 0) args = {w("read:s"), w(f.bindir.c_str()), 0};
    if (std::strcmp(op, "readraw") == 0)
        args = {w("filename:s"), w(f.raw.c_str()), 0, w("pixels:i"), w(&width), 0, w("scanlines:i"), w(&height), 0, w("linesin:i"),
                w(&chunk_lines), 0};
    // Allocated once, outside the timing. The loop checks the byte count alone; comparing the
    // contents on each pass would distort the time.
    Bytes out(p.pixels.size());
    for (auto _ : s)
        if (read_all(op, args, out) != out.size()) return s.SkipWithError(op);
    set_bytes(s);
}

// The result of files isn't used for its paths; the call makes sure the engine is up and the
// checks are done before the loop starts. Each pass writes to the same name, one per operator.
void write_ours(benchmark::State& s, const char* op) {
    const Files& f = files();
    const std::string out = temp_path(std::string("sfbench_out_") + op);
    // writepnm takes interleaved pixels; the other writer timed here, writect, takes planes.
    const bool pnm = std::strcmp(op, "writepnm") == 0;
    for (auto _ : s)
        if (!write_all(op, {w("filename:s"), w(out.c_str()), 0}, pnm)) return s.SkipWithError(op);
    (void)f;
    set_bytes(s);
}

// libnetpbm: the file's rows through ppm_readppmrow into its pixel rows, copied out as bytes.
void read_netpbm(benchmark::State& s) {
    const Files& f = files();
    Bytes out(page().pixels.size());
    for (auto _ : s) {
        // Opening, header and row allocation are inside the loop, as read_all also sets up and
        // ends its call on each pass.
        FILE* fp = std::fopen(f.ppm.c_str(), "rb");
        int cols = 0, rows = 0, format = 0;
        pixval maxval = 0;
        ppm_readppminit(fp, &cols, &rows, &maxval, &format);
        pixel* row = ppm_allocrow(cols);
        std::uint8_t* d = out.data();
        for (int y = 0; y < rows; ++y) {
            ppm_readppmrow(fp, row, cols, maxval, format);
            for (int x = 0; x < cols; ++x) {
                *d++ = std::uint8_t(PPM_GETR(row[x]));
                *d++ = std::uint8_t(PPM_GETG(row[x]));
                *d++ = std::uint8_t(PPM_GETB(row[x]));
            }
        }
        ppm_freerow(row);
        std::fclose(fp);
        // Keeps the compiler from dropping the copy into out, which nothing reads afterwards.
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(s);
}

void write_netpbm(benchmark::State& s) {
    const Page& p = page();
    (void)files();
    const std::string out = temp_path("sfbench_out_netpbm.ppm");
    for (auto _ : s) {
        FILE* fp = std::fopen(out.c_str(), "wb");
        // 255 is the maxval, giving one byte per sample, and the final 0 asks for the raw form,
        // not plain text.
        ppm_writeppminit(fp, p.width, p.height, 255, 0);
        pixel* row = ppm_allocrow(p.width);
        const std::uint8_t* src = p.pixels.data();
        for (int y = 0; y < p.height; ++y) {
            for (int x = 0; x < p.width; ++x, src += 3) PPM_ASSIGN(row[x], src[0], src[1], src[2]);
            ppm_writeppmrow(fp, row, p.width, 255, 0);
        }
        ppm_freerow(row);
        std::fclose(fp);
    }
    set_bytes(s);
}

void read_pillow(benchmark::State& s) {
    const Files& f = files();
    std::string printed;
    const std::string script = (testsupport::source_dir() / "bench/imgforge/io/simple_formats_pillow.py").string();
    if (testsupport::run(testsupport::python() + " " + script + " " + f.pcx + " 5", &printed) != 0) return s.SkipWithError("pillow");
    const double t = std::atof(printed.c_str());
    // The decode was timed in the other process. Its seconds are handed over as the iteration
    // time, which takes effect through UseManualTime at the registration.
    for (auto _ : s) s.SetIterationTime(t);
    set_bytes(s);
}

// The plain cost of moving the page's bytes once, as a yardstick for the formats that hold
// uncompressed samples.
void copy_bytes(benchmark::State& s) {
    const Page& p = page();
    Bytes out(p.planes.size());
    for (auto _ : s) {
        std::memcpy(out.data(), p.planes.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    set_bytes(s);
}

// readct's file, or every file of readbin's folder.
std::vector<std::string> files_of(const char* op) {
    const Files& f = files();
    if (std::strcmp(op, "readct") == 0) return {f.ct};
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(f.bindir))
        if (e.is_regular_file()) names.push_back(e.path().string());
    // A directory iterator gives no fixed order; sorting makes each run read the files in the same
    // sequence.
    std::sort(names.begin(), names.end());
    return names;
}

// The bytes of a reader's files through read(), each copied out (read_floor.h).
void read_floor(benchmark::State& s, const char* op, bool one_more) {
    const std::vector<std::string> names = files_of(op);
    std::size_t file_bytes = 0;
    for (const std::string& name : names) file_bytes += std::filesystem::file_size(name);
    // One buffer with room for the files' sizes added together, allocated before timing.
    Bytes raw(file_bytes);
    for (auto _ : s)
        if (!benchsupport::read_files(names, raw, one_more)) return s.SkipWithError("read");
    // Reports page bytes, not file bytes, to match read_ours. With the 0.8 goal, a floor of 8 ms
    // per pass allows the reader 10 ms.
    set_bytes(s);
}

// The second argument becomes part of the name, here read_ours/readpnm. The BENCHROWS entries
// below find their rows by these names, so a rename has to be made in both places.
BENCHMARK_CAPTURE(read_ours, readpnm, "readpnm")->Unit(benchmark::kMillisecond);
BENCHMARK(read_netpbm)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write_ours, writepnm, "writepnm")->Unit(benchmark::kMillisecond);
BENCHMARK(write_netpbm)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_ours, readpcx, "readpcx")->Unit(benchmark::kMillisecond);
// One iteration is enough, as the loop just passes on a time that was measured beforehand.
BENCHMARK(read_pillow)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_ours, readct, "readct")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write_ours, writect, "writect")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_ours, readraw, "readraw")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_ours, readbin, "readbin")->Unit(benchmark::kMillisecond);
BENCHMARK(copy_bytes)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_floor, readct_file, "readct", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_floor, readct_file_one_more_pass, "readct", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_floor, readbin_files, "readbin", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_floor, readbin_files_one_more_pass, "readbin", true)->Unit(benchmark::kMillisecond);

// readct and readbin at least 0.8 x the speed of read() of their files; the rest for
// information.
BENCHROWS(benchrows::speed_at_least("read_ours/readct", "read_floor/readct_file", 0.8),
          benchrows::speed_at_least("read_ours/readbin", "read_floor/readbin_files", 0.8),
          benchrows::info("read_floor/readct_file_one_more_pass", "read_floor/readct_file"),
          benchrows::info("read_floor/readbin_files_one_more_pass", "read_floor/readbin_files"),
          benchrows::info("read_ours/readpnm", "read_netpbm"),
          benchrows::info("write_ours/writepnm", "write_netpbm"),
          benchrows::info("read_ours/readpcx", "read_pillow"),
          benchrows::info("read_ours/readct", "copy_bytes"),
          benchrows::info("write_ours/writect", "copy_bytes"),
          benchrows::info("read_ours/readraw", "copy_bytes"),
          benchrows::info("read_ours/readbin", "copy_bytes"));

}  // namespace

// Written out, not left to a macro, because libnetpbm wants pm_init called before its other
// functions.
int main(int argc, char** argv) {
    pm_init(argv[0], 0);
    return benchrows::main(argc, argv);
}
