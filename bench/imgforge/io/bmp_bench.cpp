// readbmp and writebmp on the A4 300 dpi grey and colour pages, beside Pillow's BMP decode and
// encode of the same files (timed inside its process, start-up excluded: bmp_pillow.py) and
// beside memcpy of the same bytes. Uncompressed 8-bit grey and 24-bit colour, and RLE8 grey
// (Pillow decodes RLE8 but writes only uncompressed files: its encode row is that). Before
// timing, each file of ours is checked once: Pillow reads it as the page. The floor rows
// show the file system's share of those figures: the same file's bytes read with read()
// in blocks and copied out as our reader's consumer copies them, and written with write()
// to a file of the same directory, no pixel work at all. Goal: readbmp at least 0.8 x the
// speed of read() of its file. Our write rows are means over
// many writes that each replace the file; the best5 rows time our writes as Pillow's are.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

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
#include "testsupport.h"
#include "rows.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using benchsupport::engine_ready;
using benchsupport::w;
using benchsupport::Words;

std::string temp_file(const std::string& name) { return (std::filesystem::temp_directory_path() / name).string(); }

struct Page {
    std::string name;
    bool colour = false;
    int width = 0, height = 0;
    Bytes planes;       // the writer's input lines (R, G, B planes for colour)
    Bytes interleaved;  // Pillow's input and our reader's output: L or RGB
};

Page make_page(bool colour) {
    const auto& g = benchsupport::a4_grey_page_300dpi();
    Page p;
    p.name = colour ? "colour" : "grey";
    p.colour = colour;
    p.width = g.width;
    p.height = g.height;
    if (!colour) {
        p.planes.assign(g.pixels.begin(), g.pixels.end());
        p.interleaved = p.planes;
        return p;
    }
    const std::size_t W = std::size_t(g.width);
    p.planes.resize(W * 3 * std::size_t(g.height));
    p.interleaved.resize(p.planes.size());
    for (std::size_t y = 0; y < std::size_t(g.height); ++y)
        for (std::size_t x = 0; x < W; ++x) {
            const int v = g.pixels[y * W + x];
            const std::uint8_t rgb[3] = {std::uint8_t(v), std::uint8_t(255 - v / 2), std::uint8_t((v * 3 + int(x)) & 255)};
            for (std::size_t k = 0; k < 3; ++k) {
                p.planes[y * W * 3 + k * W + x] = rgb[k];
                p.interleaved[(y * W + x) * 3 + k] = rgb[k];
            }
        }
    return p;
}

const Page& page(bool colour) {
    static const Page grey = make_page(false), rgb = make_page(true);
    return colour ? rgb : grey;
}

// Writes the page through writebmp in chunks of 64 lines.
bool write_ours(const Page& p, const std::string& file, bool rle) {
    QEngGenericHeader h{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = p.colour ? 3 : 1;
    for (unsigned i = 0; i < h.imageParts; ++i) h.bitsPerSample[i] = 8;
    h.dimCount = 2;
    h.dims[0] = std::uint32_t(p.width);
    h.dims[1] = std::uint32_t(p.height);
    h.interleave = QENG_INTERLEAVE_SCANLINE;
    h.photometry = p.colour ? QENG_COLOR_SRGB : QENG_COLOR_GRAY_LINEAR;
    QEngHeaderFillInBytes(reinterpret_cast<QEngHeaderStruct*>(&h));
    QEngHeaderStruct* inputs[2] = {reinterpret_cast<QEngHeaderStruct*>(&h), nullptr};
    Words args = {w("filename:s"), w(file.c_str()), 0};
    if (rle) args.insert(args.end(), {w("compress:"), 0});
    args.insert(args.end(), {w("input:h"), w(inputs), 0, QENG_ARGV_END});
    QEngState* st = nullptr;
    bool ok = QEngCallInitByName("writebmp", args.data(), &st) == 1;
    const std::size_t line = std::size_t(p.width) * (p.colour ? 3 : 1);
    for (int y = 0; ok && y < p.height; y += 64) {
        const int n = std::min(64, p.height - y);
        QEngChunk& c = *st->inChunks[0];
        c = QEngChunk{};
        c.data = const_cast<std::uint8_t*>(p.planes.data()) + std::size_t(y) * line;
        c.bytes = int(std::size_t(n) * line);
        c.lines = n;
        c.flags = y + n >= p.height ? QENG_CHUNK_LAST : 0;
        ok = QEngCallProcess(st) == 1;
    }
    if (st != nullptr) ok = QEngCallEnd(st) == 1 && ok;
    return ok;
}

// Reads a file through readbmp ("rgb:" for colour), the rows copied out as a consumer would.
bool read_ours(const std::string& file, bool rgb, Bytes& out) {
    Words args = {w("filename:s"), w(file.c_str()), 0};
    if (rgb) args.insert(args.end(), {w("rgb:"), 0});
    args.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    bool ok = QEngCallInitByName("readbmp", args.data(), &st) == 1;
    std::size_t at = 0;
    while (ok) {
        ok = QEngCallProcess(st) == 1;
        if (!ok) break;
        const QEngChunk& c = *st->outChunks[0];
        if (c.bytes > 0 && at + std::size_t(c.bytes) <= out.size()) std::memcpy(out.data() + at, c.data, std::size_t(c.bytes));
        at += std::size_t(std::max(c.bytes, 0));
        if (c.flags & QENG_CHUNK_LAST) break;
    }
    if (st != nullptr) QEngCallEnd(st);
    return ok && at == out.size();
}

std::string script() { return (testsupport::source_dir() / "bench/imgforge/io/bmp_pillow.py").string(); }

double pillow_seconds(const std::string& args) {
    std::string printed;
    if (testsupport::run(testsupport::python() + " " + script() + " " + args, &printed) != 0) return -1;
    return std::atof(printed.c_str());
}

// A file of ours for the page and its coding, checked once against Pillow's reading.
const std::string& file_of(const Page& p, bool rle) {
    static std::string names[4];
    std::string& f = names[(p.colour ? 2 : 0) + (rle ? 1 : 0)];
    if (!f.empty()) return f;
    const std::string name = temp_file("bmpbench_" + p.name + (rle ? "_rle" : "") + ".bmp");
    if (!write_ours(p, name, rle)) std::abort();
    // grey goes out through the display palette, so compare Pillow's reading with ours
    Bytes ours(p.interleaved.size() * (p.colour ? 1 : 3));
    if (!read_ours(name, true, ours)) std::abort();
    testsupport::TempDir dir;
    const std::string check = (dir / "check.raw").string();
    if (testsupport::run(testsupport::python() + " -c \"from PIL import Image; open('" + check +
                         "','wb').write(Image.open('" + name + "').convert('RGB').tobytes())\"") != 0 ||
        testsupport::read_file(check) != ours)
        std::abort();
    f = name;
    return f;
}

void read_bmp(benchmark::State& s, bool colour, bool rle) {
    if (!engine_ready()) return s.SkipWithError("engine");
    const Page& p = page(colour);
    const std::string& f = file_of(p, rle);
    Bytes out(p.interleaved.size());
    for (auto _ : s)
        if (!read_ours(f, false, out)) return s.SkipWithError("readbmp");
    s.SetBytesProcessed(std::int64_t(s.iterations()) * std::int64_t(out.size()));
}

void read_pillow(benchmark::State& s, bool colour, bool rle) {
    if (!engine_ready()) return s.SkipWithError("engine");
    const Page& p = page(colour);
    const double t = pillow_seconds("decode " + file_of(p, rle) + " 5");
    if (t <= 0) return s.SkipWithError("pillow");
    for (auto _ : s) s.SetIterationTime(t);
    s.SetBytesProcessed(std::int64_t(s.iterations()) * std::int64_t(p.interleaved.size()));
}

void write_bmp(benchmark::State& s, bool colour, bool rle) {
    if (!engine_ready()) return s.SkipWithError("engine");
    const Page& p = page(colour);
    (void)file_of(p, rle);
    const std::string f = temp_file("bmpbench_write.bmp");
    for (auto _ : s)
        if (!write_ours(p, f, rle)) return s.SkipWithError("writebmp");
    s.SetBytesProcessed(std::int64_t(s.iterations()) * std::int64_t(p.planes.size()));
    s.counters["file_kB"] = double(std::filesystem::file_size(f)) / 1024.0;
}

// Timed as bmp_pillow.py times Pillow: the best of five single writes, the first of them
// making a new file. A write's wall time includes the file system's wait for the pages of
// the file it replaces, which a mean over many writes always pays and a best of five may not.
void write_bmp_best5(benchmark::State& s, bool colour) {
    if (!engine_ready()) return s.SkipWithError("engine");
    const Page& p = page(colour);
    (void)file_of(p, false);
    testsupport::TempDir dir;
    const std::string f = (dir / "out.bmp").string();
    double best = 1e30;
    for (int k = 0; k < 5; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!write_ours(p, f, false)) return s.SkipWithError("writebmp");
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    for (auto _ : s) s.SetIterationTime(best);
    s.SetBytesProcessed(std::int64_t(s.iterations()) * std::int64_t(p.planes.size()));
}

void write_pillow(benchmark::State& s, bool colour) {
    const Page& p = page(colour);
    testsupport::TempDir dir;
    testsupport::write_file(dir / "in.raw", p.interleaved);
    const double t = pillow_seconds("encode " + (dir / "in.raw").string() + " " + std::to_string(p.width) + " " +
                                    std::to_string(p.height) + (colour ? " RGB" : " L") + " 5 " +
                                    (dir / "out.bmp").string());
    if (t <= 0) return s.SkipWithError("pillow");
    for (auto _ : s) s.SetIterationTime(t);
    s.SetBytesProcessed(std::int64_t(s.iterations()) * std::int64_t(p.planes.size()));
}

void copy_bytes(benchmark::State& s, bool colour) {
    const Page& p = page(colour);
    Bytes out(p.planes.size());
    for (auto _ : s) {
        std::memcpy(out.data(), p.planes.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    s.SetBytesProcessed(std::int64_t(s.iterations()) * std::int64_t(out.size()));
}

// The bytes of the file through read(), each copied out (read_floor.h).
void read_floor(benchmark::State& s, bool colour, bool one_more) {
    if (!engine_ready()) return s.SkipWithError("engine");
    const std::string& f = file_of(page(colour), false);
    Bytes out(std::filesystem::file_size(f));
    for (auto _ : s)
        if (!benchsupport::read_files({f}, out, one_more)) return s.SkipWithError("read");
    s.SetBytesProcessed(std::int64_t(s.iterations()) * std::int64_t(page(colour).interleaved.size()));
}

// The bytes of our file written with write() in pieces of a mebibyte, as the writer's
// blocks are, to a file it replaces each time.
void write_floor(benchmark::State& s, bool colour) {
    if (!engine_ready()) return s.SkipWithError("engine");
    const Bytes bytes = testsupport::read_file(file_of(page(colour), false));
    const std::string f = temp_file("bmpbench_floor.bmp");
    for (auto _ : s) {
        const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::size_t at = 0;
        for (ssize_t n; fd >= 0 && at < bytes.size(); at += std::size_t(n))
            if ((n = ::write(fd, bytes.data() + at, std::min<std::size_t>(bytes.size() - at, 1 << 20))) <= 0) break;
        if (fd < 0 || ::close(fd) != 0 || at != bytes.size()) return s.SkipWithError("write");
    }
    s.SetBytesProcessed(std::int64_t(s.iterations()) * std::int64_t(page(colour).planes.size()));
}

BENCHMARK_CAPTURE(read_bmp, grey_ours, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_pillow, grey_pillow, false, false)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_bmp, colour_ours, true, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_pillow, colour_pillow, true, false)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_bmp, grey_rle8_ours, false, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_pillow, grey_rle8_pillow, false, true)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write_bmp, grey_ours, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write_bmp, grey_rle8_ours, false, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write_bmp_best5, grey_ours_best5, false)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write_pillow, grey_pillow, false)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write_bmp, colour_ours, true, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write_bmp_best5, colour_ours_best5, true)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write_pillow, colour_pillow, true)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(copy_bytes, grey_memcpy, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(copy_bytes, colour_memcpy, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_floor, grey_read_floor, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_floor, grey_read_one_more_pass, false, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_floor, colour_read_floor, true, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_floor, colour_read_one_more_pass, true, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write_floor, grey_write_floor, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write_floor, colour_write_floor, true)->Unit(benchmark::kMillisecond);

// readbmp at least 0.8 x the speed of read() of its file; the rest for information.
BENCHROWS(benchrows::speed_at_least("read_bmp/grey_ours", "read_floor/grey_read_floor", 0.8),
          benchrows::speed_at_least("read_bmp/colour_ours", "read_floor/colour_read_floor", 0.8),
          benchrows::info("read_floor/grey_read_one_more_pass", "read_floor/grey_read_floor"),
          benchrows::info("read_floor/colour_read_one_more_pass", "read_floor/colour_read_floor"),
          benchrows::info("read_bmp/grey_ours", "read_pillow/grey_pillow"),
          benchrows::info("read_bmp/colour_ours", "read_pillow/colour_pillow"),
          benchrows::info("read_bmp/grey_rle8_ours", "read_pillow/grey_rle8_pillow"),
          benchrows::info("write_bmp/grey_ours", "write_floor/grey_write_floor"),
          benchrows::info("write_bmp/grey_rle8_ours", "write_floor/grey_write_floor"),
          benchrows::info("write_bmp_best5/grey_ours_best5", "write_pillow/grey_pillow"),
          benchrows::info("write_bmp/colour_ours", "write_floor/colour_write_floor"),
          benchrows::info("write_bmp_best5/colour_ours_best5", "write_pillow/colour_pillow"),
          benchrows::info("read_bmp/grey_ours", "copy_bytes/grey_memcpy"),
          benchrows::info("read_bmp/colour_ours", "copy_bytes/colour_memcpy"));

}  // namespace

BENCHROWS_MAIN();
