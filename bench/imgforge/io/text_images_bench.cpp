// readascii and writeascii of a 1000 x 1000 8-bit RGB text image beside numpy.loadtxt and
// numpy.savetxt of the same text (timed inside their process, start-up excluded:
// text_images_numpy.py). Our text is checked once against NumPy's reading before timing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_once.h"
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

// Compares writing and reading an RGB image as text with NumPy doing the same work. pixels makes
// the image, text_file writes it once through write_ours and has it read back by read_ours and by
// NumPy, and the benchmarks then use that file. The NumPy rows run a script and report the seconds
// it prints. The benchmarks test engine_ready before they call text_file, because text_file itself
// uses the engine and aborts if a step fails.
constexpr int side = 1000;

std::string temp_file(const std::string& name) { return (std::filesystem::temp_directory_path() / name).string(); }

// A deterministic photo-like RGB image: smooth ramps with a little noise.
const Bytes& pixels() {
    static const Bytes p = [] {
        Bytes b(std::size_t(side) * side * 3);
        std::uint32_t s = 12345;
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                for (int c = 0; c < 3; ++c) {
                    // Unsigned arithmetic wraps at 32 bits, as this generator needs. The noise
                    // comes from bits 16 to 18, since the lowest bits of such a sequence repeat
                    // after a few steps.
                    s = s * 1103515245u + 12345u;
                    // For x = 100, y = 30, c = 1 the ramps give 50 + 10, and the noise adds 0 to
                    // 7, so 60 to 67. Larger sums wrap at 256, which puts jumps into the ramps.
                    b[(std::size_t(y) * side + x) * 3 + c] = std::uint8_t((x * (c + 1) / 4 + y / 3 + ((s >> 16) & 7)) & 255);
                }
        return b;
    }();
    return p;
}

bool write_ours(const std::string& file) {
    QEngGenericHeader h{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = 3;
    h.bitsPerSample[0] = 8;
    h.dimCount = 2;
    h.dims[0] = side;
    h.dims[1] = side;
    h.interleave = QENG_INTERLEAVE_PIXEL;
    h.bytesPerLine[0] = side * 3;
    h.photometry = QENG_COLOR_RGB_LINEAR;
    QEngHeaderStruct* inputs[2] = {reinterpret_cast<QEngHeaderStruct*>(&h), nullptr};
    Words argv = {w("file:s"), w(file.c_str()), 0, w("input:h"), w(inputs), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    bool ok = QEngCallInitByName("writeascii", argv.data(), &st) == 1;
    const Bytes& p = pixels();
    // 1000 lines make 31 chunks of 32 and a last one of 8 at y = 992, which carries the end flag.
    for (int y = 0; ok && y < side; y += 32) {
        const int n = std::min(32, side - y);
        QEngChunk& c = *st->inChunks[0];
        c = QEngChunk{};
        c.data = const_cast<std::uint8_t*>(p.data()) + std::size_t(y) * side * 3;
        c.lines = n;
        c.bytes = n * side * 3;
        c.flags = y + n >= side ? QENG_CHUNK_LAST : 0;
        ok = QEngCallProcess(st) == 1;
    }
    // The call is ended even after a failed chunk, and a failure at the end counts as a failed
    // write.
    if (st != nullptr) ok = QEngCallEnd(st) == 1 && ok;
    return ok;
}

bool read_ours(const std::string& file, Bytes& out) {
    Words argv = {w("file:s"), w(file.c_str()), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    bool ok = QEngCallInitByName("readascii", argv.data(), &st) == 1;
    std::size_t at = 0;
    for (int y = 0; ok && y < side;) {
        ok = QEngCallProcess(st) == 1;
        const QEngChunk& c = *st->outChunks[0];
        // Chunks without lines are skipped and the reader is asked again; after a failure,
        // continue leads to the loop condition, which ends the loop.
        if (!ok || c.lines <= 0) continue;
        // Copies one line of 3000 bytes per chunk. If a chunk held two lines, y would move on by 2
        // but at by one line, and the size test at the end would fail. As y grows by at least 1
        // per copy, out can't overflow.
        std::memcpy(out.data() + at, c.data, side * 3);
        at += side * 3;
        y += c.lines;
    }
    if (st != nullptr) QEngCallEnd(st);
    return ok && at == out.size();
}

std::string script() { return (testsupport::source_dir() / "bench/imgforge/io/text_images_numpy.py").string(); }

// Returns -1 if the process fails; output that isn't a number becomes 0 through atof. Callers
// therefore reject anything not above 0.
double numpy_seconds(const std::string& args) {
    std::string printed;
    if (testsupport::run(testsupport::python() + " " + script() + " " + args, &printed) != 0) return -1;
    return std::atof(printed.c_str());
}

// Our text of the image, checked once: NumPy reads it back as the pixels, and so do we.
const std::string& text_file() {
    static std::string f;
    if (!f.empty()) return f;
    const std::string name = temp_file("textbench_rgb.txt");
    Bytes back(pixels().size());
    if (!write_ours(name) || !read_ours(name, back) || back != pixels()) std::abort();
    // The raw pixels serve twice: as the reference for the check below and, under the same name,
    // as the input of write_text_numpy.
    const std::string raw = temp_file("textbench_rgb.raw");
    testsupport::write_file(raw, pixels());
    // The first three lines of the text are skipped before the comparison. A wrong number of
    // values makes reshape raise an error, so that also ends in a non-zero exit.
    if (testsupport::run(testsupport::python() + " -c \"import numpy as np; t=np.loadtxt('" + name +
                         "', skiprows=3); r=np.fromfile('" + raw + "', dtype=np.uint8).reshape(t.shape); "
                         "raise SystemExit(0 if (t==r).all() else 1)\"") != 0)
        std::abort();
    // Set last, so a name is stored just for a file that passed the checks, and later calls return
    // at the top.
    f = name;
    return f;
}

// Both sides are rated by the size of our text, even when NumPy writes its own, so their rates
// differ by time alone.
double text_bytes() { return double(std::filesystem::file_size(text_file())); }

void read_text_ours(benchmark::State& s) {
    if (!engine_ready()) return s.SkipWithError("engine");
    const std::string& f = text_file();
    Bytes out(pixels().size());
    for (auto _ : s)
        if (!read_ours(f, out)) return s.SkipWithError("readascii");
    s.SetBytesProcessed(std::int64_t(double(s.iterations()) * text_bytes()));
}

void read_text_numpy(benchmark::State& s) {
    if (!engine_ready()) return s.SkipWithError("engine");
    const double t = numpy_seconds("load " + text_file() + " 3 3");
    if (t <= 0) return s.SkipWithError("numpy");
    for (auto _ : s) s.SetIterationTime(t);
    s.SetBytesProcessed(std::int64_t(double(s.iterations()) * text_bytes()));
}

void write_text_ours(benchmark::State& s) {
    if (!engine_ready()) return s.SkipWithError("engine");
    (void)text_file();
    // A separate name keeps the checked file from being overwritten by the timed writes.
    const std::string f = temp_file("textbench_write.txt");
    for (auto _ : s)
        if (!write_ours(f)) return s.SkipWithError("writeascii");
    s.SetBytesProcessed(std::int64_t(double(s.iterations()) * text_bytes()));
}

void write_text_numpy(benchmark::State& s) {
    if (!engine_ready()) return s.SkipWithError("engine");
    (void)text_file();
    // Written by text_file, which is why that call has to come first. The 1000 1000 3 below
    // repeats the image size as text and must follow side if that changes.
    const std::string raw = temp_file("textbench_rgb.raw");
    const double t = numpy_seconds("save " + raw + " 1000 1000 3 " + temp_file("textbench_numpy.txt"));
    if (t <= 0) return s.SkipWithError("numpy");
    for (auto _ : s) s.SetIterationTime(t);
    s.SetBytesProcessed(std::int64_t(double(s.iterations()) * text_bytes()));
}

}  // namespace

BENCHMARK(read_text_ours)->Unit(benchmark::kMillisecond);
// The manual time is one value measured by the script, so a single iteration passes it on.
BENCHMARK(read_text_numpy)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(write_text_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(write_text_numpy)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);


// No goal is set: ours prints beside NumPy.
BENCHROWS(benchrows::info("read_text_ours", "read_text_numpy"), benchrows::info("write_text_ours", "write_text_numpy"));

BENCHROWS_MAIN();
