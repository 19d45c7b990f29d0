// writeps and writepcl in one run. writeps writes the A4 300 dpi colour page and the
// corpus's colour scan (1555.007.jpg) with "85", "flate" and "lzw" beside ImageMagick's
// level 3 writer (`convert page.ppm eps3:out`: Debian's policy refuses the "ps3:" name of
// the same writer); each run reports the document's bytes ("ps_kB") and the size of the
// encoding alone ("own_kB": 5/4 of the rows for ASCII85, zlib's default deflate of the
// rows, the LZW coder's stream of them), whose ratio should stay within 1 %. writepcl sends
// the A4 text page as a grey job beside memcpy of as many bytes. Every document is rendered
// once by Ghostscript before timing and must give the page's pixels back.
// Goals: writeps at least 1.0 x ImageMagick's speed; writepcl at least 0.5 x memcpy's, and
// into a new file at most 1.5 x a create-and-write of its bytes (the rows' floor beside).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "codecs/lzw.h"
#include "corpus_jpeg.h"
#include "engine_once.h"
#include "pages.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"
#include "rows.h"
#include "testsupport.h"
#include "timing.h"
#include "whole_run.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using benchsupport::engine_ready;
using benchsupport::w;
using benchsupport::Words;

const testsupport::TempDir& scratch() {
    static testsupport::TempDir dir;
    return dir;
}
std::string temp_file(const std::string& name) { return (scratch() / name).string(); }

struct Image {
    std::string name;
    int width = 0, height = 0, parts = 3, bits = 8;
    std::size_t line_bytes = 0;
    Bytes data;
    std::string ppm;  // the page as a binary PPM, for ImageMagick
};

Image with_ppm(Image im) {
    im.ppm = temp_file(im.name + ".ppm");
    std::ofstream f(im.ppm, std::ios::binary);
    f << "P6\n" << im.width << " " << im.height << "\n255\n";
    f.write(reinterpret_cast<const char*>(im.data.data()), std::streamsize(im.data.size()));
    return im;
}

const std::vector<Image>& colour_pages() {
    static const std::vector<Image> pages = [] {
        std::vector<Image> out;
        const auto& c = benchsupport::a4_colour_page_300dpi();
        Image a4;
        a4.name = "a4_colour";
        a4.width = c.width;
        a4.height = c.height;
        a4.line_bytes = std::size_t(c.width) * 3;
        a4.data = c.pixel;
        out.push_back(with_ppm(std::move(a4)));
        const testsupport::JpegPage scan = testsupport::read_corpus_jpeg("1555.007.jpg");
        if (scan.channels == 3) {
            Image s;
            s.name = "1555.007";
            s.width = scan.width;
            s.height = scan.height;
            s.line_bytes = std::size_t(scan.width) * 3;
            s.data = scan.pixels;
            out.push_back(with_ppm(std::move(s)));
        }
        return out;
    }();
    return pages;
}

// Runs a writer over the image in chunks of 64 lines.
bool run_writer(const char* op, const Image& im, int photometry, Words args) {
    return benchsupport::run_writer(op, im.data.data(), im.line_bytes, im.width, im.height, im.parts, im.bits,
                                    photometry, std::move(args));
}

bool ours_ps(const Image& im, const char* enc, const std::string& file) {
    static const std::string pt = "pt";
    static double size[2];
    static double zero = 0;
    size[0] = im.width;
    size[1] = im.height;
    return run_writer("writeps", im, QENG_COLOR_RGB_LINEAR,
                      {w("filename:s"), w(file.c_str()), 0, w("encode:s"), w(enc), 0, w("units:s"), w(pt.c_str()), 0,
                       w("mediasize:ff"), w(&size[0]), w(&size[1]), 0, w("asize:ff"), w(&size[0]), w(&size[1]), 0,
                       w("position:ff"), w(&zero), w(&zero), 0});
}

std::size_t file_bytes(const std::string& f) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(f, ec);
    return ec ? 0 : std::size_t(n);
}

// The size of the encoding alone of the image's rows.
std::size_t own_size(const Image& im, const std::string& enc) {
    if (enc == "85") return im.data.size() * 5 / 4;
    if (enc == "flate") {
        uLongf n = compressBound(uLong(im.data.size()));
        Bytes out(n);
        if (compress2(out.data(), &n, im.data.data(), uLong(im.data.size()), Z_DEFAULT_COMPRESSION) != Z_OK) return 0;
        return n;
    }
    const auto coded = imgforge::lzw::encode(imgforge::bytes_view(im.data.data(), im.data.size()), imgforge::lzw::tiff_dialect);
    return coded ? coded->size() : 0;
}

// Ghostscript gives the page's pixels back.
bool renders_back(const Image& im, const std::string& ps) {
    const std::string out = ps + ".ppm";
    const std::string cmd = "gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=ppmraw -r72 -sOutputFile=" + out + " " + ps;
    if (testsupport::run(cmd) != 0) return false;
    const Bytes page = testsupport::read_file(out);
    std::filesystem::remove(out);
    return page.size() >= im.data.size() && std::equal(im.data.begin(), im.data.end(), page.end() - long(im.data.size()));
}

void writeps_ours(benchmark::State& state, const char* enc) {
    if (!engine_ready()) return state.SkipWithError("engine");
    std::size_t ps = 0, own = 0;
    std::int64_t raster = 0;
    for (const Image& im : colour_pages()) {
        const std::string f = temp_file(im.name + "." + enc + ".ps");
        if (!ours_ps(im, enc, f)) return state.SkipWithError("writeps failed");
        if (!renders_back(im, f)) return state.SkipWithError(("gs does not render " + im.name + " back").c_str());
        ps += file_bytes(f);
        own += own_size(im, enc);
        raster += std::int64_t(im.data.size());
    }
    const std::string f = temp_file("timed.ps");
    for (auto _ : state)
        for (const Image& im : colour_pages()) ours_ps(im, enc, f);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * raster);
    state.counters["ps_kB"] = double(ps) / 1024;
    state.counters["own_kB"] = double(own) / 1024;
    state.counters["ratio"] = own > 0 ? double(ps) / double(own) : 0;
}

void writeps_imagemagick(benchmark::State& state) {
    std::int64_t raster = 0;
    std::size_t ps = 0;
    for (const Image& im : colour_pages()) {
        const std::string f = temp_file(im.name + ".im.eps");
        if (testsupport::run("/usr/bin/convert " + im.ppm + " eps3:" + f) != 0)
            return state.SkipWithError("ImageMagick refused eps3:");
        ps += file_bytes(f);
        raster += std::int64_t(im.data.size());
    }
    const std::string f = temp_file("timed.eps");
    for (auto _ : state)
        for (const Image& im : colour_pages()) testsupport::run("/usr/bin/convert " + im.ppm + " eps3:" + f);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * raster);
    state.counters["ps_kB"] = double(ps) / 1024;
}

// The A4 text page as a grey bilevel job.
const Image& a4_text() {
    static const Image im = [] {
        const auto& page = benchsupport::a4_text_page_300dpi();
        Image a;
        a.name = "a4_text";
        a.width = page.width;
        a.height = page.height;
        a.parts = 1;
        a.bits = 1;
        a.line_bytes = page.bytes_per_row;
        a.data.assign(page.bits.begin(), page.bits.end());
        for (auto& b : a.data) b = std::uint8_t(~b);  // the engine's grey: 1 is white
        return a;
    }();
    return im;
}

bool ours_pcl(const std::string& file) {
    return run_writer("writepcl", a4_text(), QENG_COLOR_GRAY_LINEAR, {w("file:s"), w(file.c_str()), 0});
}

void writepcl_ours(benchmark::State& state) {
    if (!engine_ready()) return state.SkipWithError("engine");
    const std::string f = temp_file("a4.pcl");
    if (!ours_pcl(f)) return state.SkipWithError("writepcl failed");
    const std::size_t out = file_bytes(f);
    for (auto _ : state) ours_pcl(f);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(out));
    state.counters["pcl_kB"] = double(out) / 1024;
}

void writepcl_memcpy(benchmark::State& state) {
    const std::string f = temp_file("a4.pcl");
    if (file_bytes(f) == 0 && (!engine_ready() || !ours_pcl(f))) return state.SkipWithError("writepcl failed");
    const Bytes src = testsupport::read_file(f);
    Bytes dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(src.size()));
}

// Creates file and writes bytes into it at once: the floor of any writer of those bytes.
bool create_and_write(const std::string& file, const Bytes& bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    return ::close(fd) == 0 && ok;
}

// The least any writer of this job does: it creates the file and writes the page's rows,
// each complemented behind its row command, in batches of 256 KiB (the header and trailer
// are left out). Returns the bytes written.
std::size_t write_rows_floor(const std::string& file, const Image& im) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 0;
    const std::size_t n = im.line_bytes;
    const std::string head = "\x1b*b" + std::to_string(n) + "W";
    std::vector<unsigned char> batch(std::size_t(256) << 10);
    std::size_t used = 0, written = 0;
    bool ok = true;
    const auto flush = [&] {
        ok = ok && ::write(fd, batch.data(), used) == ssize_t(used);
        written += used;
        used = 0;
    };
    for (int y = 0; y < im.height; ++y) {
        if (used + head.size() + n > batch.size()) flush();
        std::memcpy(batch.data() + used, head.data(), head.size());
        used += head.size();
        const std::uint8_t* row = im.data.data() + std::size_t(y) * n;
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t v;
            std::memcpy(&v, row + i, 8);
            v = ~v;
            std::memcpy(batch.data() + used + i, &v, 8);
        }
        for (; i < n; ++i) batch[used + i] = std::uint8_t(~row[i]);
        used += n;
    }
    flush();
    return ::close(fd) == 0 && ok ? written : 0;
}

// writepcl's job as bytes, written once: what the create-and-write beside it writes.
const Bytes& pcl_job() {
    static const Bytes bytes = [] {
        const std::string f = temp_file("a4.job.pcl");
        return engine_ready() && ours_pcl(f) ? testsupport::read_file(f) : Bytes{};
    }();
    return bytes;
}

// Each run makes its file anew, and only the writing is timed: a truncation to zero makes
// the file system write the old blocks out at the close, which costs more than the writing
// and varies widely.
template <class Write>
void new_file_runs(benchmark::State& state, const std::string& file, Write&& write) {
    for (auto _ : state) {
        std::remove(file.c_str());
        bool ok = true;
        state.SetIterationTime(benchtiming::seconds([&] { ok = write(); }));
        if (!ok) return state.SkipWithError("the write failed");
    }
}

// writepcl beside a create-and-write of its own bytes (goal: <= 1.5 x), and the floor of a
// writer of these rows beside that.
void writepcl_new_file(benchmark::State& state) {
    if (pcl_job().empty()) return state.SkipWithError("writepcl failed");
    const std::string f = temp_file("a4.new.pcl");
    new_file_runs(state, f, [&] { return ours_pcl(f); });
    if (!state.error_occurred() && testsupport::read_file(f) != pcl_job())
        state.SkipWithError("writepcl changed its bytes");
}

void write_new_file(benchmark::State& state) {
    if (pcl_job().empty()) return state.SkipWithError("writepcl failed");
    const std::string g = temp_file("a4.copy.pcl");
    new_file_runs(state, g, [&] { return create_and_write(g, pcl_job()); });
}

void rows_floor_new_file(benchmark::State& state) {
    const std::string g = temp_file("a4.floor.pcl");
    new_file_runs(state, g, [&] { return write_rows_floor(g, a4_text()) > 0; });
}

BENCHMARK_CAPTURE(writeps_ours, ascii85, "85")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(writeps_ours, flate, "flate")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(writeps_ours, lzw, "lzw")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(writeps_imagemagick)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(writepcl_ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(writepcl_memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(writepcl_new_file)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(write_new_file)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(rows_floor_new_file)->Unit(benchmark::kMillisecond)->UseManualTime();

BENCHROWS(benchrows::speed_at_least("writeps_ours/ascii85", "writeps_imagemagick", 1.0),
          benchrows::speed_at_least("writeps_ours/flate", "writeps_imagemagick", 1.0),
          benchrows::speed_at_least("writeps_ours/lzw", "writeps_imagemagick", 1.0),
          benchrows::speed_at_least("writepcl_ours", "writepcl_memcpy", 0.5),
          benchrows::at_most("writepcl_new_file", "write_new_file", 1.5),
          benchrows::info("rows_floor_new_file", "write_new_file"));

}  // namespace

BENCHROWS_MAIN();
