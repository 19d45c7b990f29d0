// The internal file and memory readers and writers on a 300 dpi A4 colour page (2480 x
// 3508, 8-bit RGB, pixel interleave), beside memcpy of the same bytes in the same run:
// readint into writeint through files (beside a bare read()/write() copy of the file), readmem into writemem whole and windowed (the
// window cut by either; cut by readmem the rows are copied twice, into its buffer and then
// into writemem's), and
// readmem alone (its chunks point into the page, so it copies nothing). Each pair is
// checked once against the page before it is timed.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pages.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_memory.h"
#include "qeng_state.h"
#include "rows.h"
#include "testsupport.h"

namespace {

using Words = std::vector<QEngWord>;
QEngWord w(const void* p) { return reinterpret_cast<QEngWord>(p); }

struct ColourPage {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    std::size_t line() const { return std::size_t(width) * 3; }
};

// The grey page turned into colour: each channel a different function of the grey level.
const ColourPage& a4_colour_page() {
    static const ColourPage page = [] {
        const auto& g = benchsupport::a4_grey_page_300dpi();
        ColourPage p;
        p.width = g.width;
        p.height = g.height;
        p.rgb.resize(std::size_t(g.width) * g.height * 3);
        for (std::size_t i = 0; i < g.pixels.size(); ++i) {
            const std::uint8_t v = g.pixels[i];
            p.rgb[3 * i] = v;
            p.rgb[3 * i + 1] = std::uint8_t(255 - v);
            p.rgb[3 * i + 2] = std::uint8_t((v * 7 + i / std::size_t(g.width)) & 0xFF);
        }
        return p;
    }();
    return page;
}

struct Engine {
    Engine() {
        QEngineDisableRegistryLoad(1);
        ok = QEngineInit() == 1 && QEngineRegister(nullptr) == 1;
    }
    bool ok = false;
};
const Engine& engine() {
    static Engine e;
    return e;
}

QEngGenericHeader page_header(const ColourPage& p) {
    QEngGenericHeader h{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = 3;
    // every part's depth, or the line size comes out 0 and the file is read as bytes of unknown lines
    for (int i = 0; i < 3; ++i) h.bitsPerSample[i] = 8;
    h.dimCount = 2;
    h.dims[0] = unsigned(p.width);
    h.dims[1] = unsigned(p.height);
    h.interleave = QENG_INTERLEAVE_PIXEL;
    h.photometry = QENG_COLOR_RGB_LINEAR;
    QEngHeaderFillInBytes(reinterpret_cast<QEngHeaderStruct*>(&h));
    return h;
}

// Runs a started reader into a writer started over its headers, to the last chunk.
bool pump(QEngState* r, QEngState* wr) {
    for (;;) {
        if (QEngCallProcess(r) != 1) return false;
        *wr->inChunks[0] = *r->outChunks[0];
        if (QEngCallProcess(wr) != 1) return false;
        if (r->outChunks[0]->flags & QENG_CHUNK_LAST) return true;
    }
}

QEngState* start(const char* op, Words args) {
    args.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    if (QEngCallInitByName(op, args.data(), &st) != 1) {
        if (st != nullptr) QEngCallEnd(st);
        return nullptr;
    }
    return st;
}

enum class Cut { none, in_reader, in_writer };

// readmem into writemem's own buffer, the window cut by the reader or by the writer; the
// buffer, or null.
unsigned char* mem_to_mem(const ColourPage& p, const QEngWin* win, bool writer_cuts) {
    const int pixels = p.width, lines = p.height, pixel = 1, rgb = QENG_COLOR_RGB_LINEAR;
    const int parts[3] = {3, 0, 0}, bits = 8, bytes = int(p.line()), chunk = 64;
    Words ra = {w("pixels:i"), w(&pixels), 0, w("scanlines:i"), w(&lines), 0, w("interleave:i"), w(&pixel), 0,
                w("photometry:i"), w(&rgb), 0, w("parts:iii"), w(&parts[0]), w(&parts[1]), w(&parts[2]), 0,
                w("bits:#i"), w(&bits), 0, w("bytes:#i"), w(&bytes), 0, w("memhandle:v"), w(p.rgb.data()), 0,
                w("linesin:i"), w(&chunk), 0};
    if (win != nullptr && !writer_cuts) ra.insert(ra.end(), {w("window:wi"), w(win), 0});
    QEngState* r = start("readmem", ra);
    if (r == nullptr) return nullptr;
    void* buffer = nullptr;
    Words wa = {w("input:h"), w(r->outHeaders), 0, w("buffer:v"), w(&buffer), 0};
    if (win != nullptr && writer_cuts) wa.insert(wa.end(), {w("window:wi"), w(win), 0});
    QEngState* wr = start("writemem", wa);
    const bool ok = wr != nullptr && pump(r, wr);
    if (wr != nullptr) QEngCallEnd(wr);
    QEngCallEnd(r);
    if (!ok) {
        qeng_internal_free(buffer);
        return nullptr;
    }
    return static_cast<unsigned char*>(buffer);
}

void copy_memcpy(benchmark::State& state) {
    const ColourPage& p = a4_colour_page();
    std::vector<std::uint8_t> out(p.rgb.size());
    for (auto _ : state) {
        std::memcpy(out.data(), p.rgb.data(), p.rgb.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.rgb.size()));
}

void readmem_writemem(benchmark::State& state, Cut cut) {
    const bool windowed = cut != Cut::none, writer_cuts = cut == Cut::in_writer;
    const ColourPage& p = a4_colour_page();
    if (!engine().ok) return state.SkipWithError("engine did not start");
    const QEngWin win{101, 50, p.width - 202, p.height - 100};
    const QEngWin* wp = windowed ? &win : nullptr;
    unsigned char* check = mem_to_mem(p, wp, writer_cuts);
    if (check == nullptr) return state.SkipWithError("readmem into writemem failed");
    bool same = true;
    const int x = windowed ? win.x : 0, y = windowed ? win.y : 0;
    const int cw = windowed ? win.width : p.width, ch = windowed ? win.height : p.height;
    for (int row = 0; row < ch && same; ++row)
        same = std::memcmp(check + std::size_t(row) * cw * 3, p.rgb.data() + (std::size_t(row + y) * p.width + x) * 3,
                           std::size_t(cw) * 3) == 0;
    qeng_internal_free(check);
    if (!same) return state.SkipWithError("stored rows differ from the page");
    for (auto _ : state) qeng_internal_free(mem_to_mem(p, wp, writer_cuts));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(std::size_t(cw) * ch * 3));
}

void readmem_alone(benchmark::State& state) {
    const ColourPage& p = a4_colour_page();
    if (!engine().ok) return state.SkipWithError("engine did not start");
    const int pixels = p.width, lines = p.height, pixel = 1, rgb = QENG_COLOR_RGB_LINEAR;
    const int parts[3] = {3, 0, 0}, bits = 8, bytes = int(p.line());
    const Words ra = {w("pixels:i"), w(&pixels), 0, w("scanlines:i"), w(&lines), 0, w("interleave:i"), w(&pixel), 0,
                      w("photometry:i"), w(&rgb), 0, w("parts:iii"), w(&parts[0]), w(&parts[1]), w(&parts[2]), 0,
                      w("bits:#i"), w(&bits), 0, w("bytes:#i"), w(&bytes), 0, w("memhandle:v"), w(p.rgb.data()), 0};
    std::size_t outside = 0;
    for (auto _ : state) {
        QEngState* r = start("readmem", ra);
        if (r == nullptr) return state.SkipWithError("readmem failed");
        for (;;) {
            if (QEngCallProcess(r) != 1) break;
            const QEngChunk& c = *r->outChunks[0];
            if (c.bytes > 0 && (c.data < p.rgb.data() || c.data >= p.rgb.data() + p.rgb.size())) ++outside;
            if (c.flags & QENG_CHUNK_LAST) break;
        }
        QEngCallEnd(r);
    }
    if (outside != 0) state.SkipWithError("a chunk did not point into the page");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.rgb.size()));
}

void readint_writeint(benchmark::State& state) {
    const ColourPage& p = a4_colour_page();
    if (!engine().ok) return state.SkipWithError("engine did not start");
    static testsupport::TempDir dir;
    const std::string in = (dir / "page.int").string(), out = (dir / "copy.int").string();
    QEngGenericHeader h = page_header(p);
    QEngHeaderStruct* list[2] = {reinterpret_cast<QEngHeaderStruct*>(&h), nullptr};
    QEngState* wr = start("writeint", {w("filename:s"), w(in.c_str()), 0, w("input:h"), w(list), 0});
    if (wr == nullptr ||
        QEngProcessSI(wr, const_cast<std::uint8_t*>(p.rgb.data()), int(p.rgb.size()), p.height) != 1)
        return state.SkipWithError("writing the page failed");
    QEngCallEnd(wr);
    const int chunk = 64;
    auto once = [&] {
        QEngState* r = start("readint", {w("filename:s"), w(in.c_str()), 0, w("linesin:i"), w(&chunk), 0});
        if (r == nullptr) return false;
        QEngState* o = start("writeint", {w("filename:s"), w(out.c_str()), 0, w("input:h"), w(r->outHeaders), 0});
        const bool ok = o != nullptr && pump(r, o);
        if (o != nullptr) QEngCallEnd(o);
        QEngCallEnd(r);
        return ok;
    };
    if (!once() || testsupport::read_file(in) != testsupport::read_file(out))
        return state.SkipWithError("readint into writeint did not copy the file");
    for (auto _ : state)
        if (!once()) return state.SkipWithError("readint into writeint failed");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.rgb.size()));
}

// The floor of a file to file copy: read() and write() of the same file in blocks of the
// 64 lines readint hands on, into an output truncated as writeint's is. The page cache's
// own work (filling the new file's pages, dropping the old ones) is most of it.
void copy_file_rw(benchmark::State& state) {
    const ColourPage& p = a4_colour_page();
    static testsupport::TempDir dir;
    const std::string in = (dir / "page.bin").string(), out = (dir / "copy.bin").string();
    {
        const int fd = ::open(in.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, p.rgb.data(), p.rgb.size()) != ssize_t(p.rgb.size()) || ::close(fd) != 0)
            return state.SkipWithError("writing the page failed");
    }
    std::vector<char> block(p.line() * 64);
    auto once = [&] {
        const int r = ::open(in.c_str(), O_RDONLY), o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        bool ok = r >= 0 && o >= 0;
        for (ssize_t n; ok && (n = ::read(r, block.data(), block.size())) > 0;) ok = ::write(o, block.data(), std::size_t(n)) == n;
        if (r >= 0) ::close(r);
        if (o >= 0) ok = ::close(o) == 0 && ok;
        return ok;
    };
    if (!once() || testsupport::read_file(in) != testsupport::read_file(out))
        return state.SkipWithError("read/write did not copy the file");
    for (auto _ : state)
        if (!once()) return state.SkipWithError("read/write failed");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.rgb.size()));
}

BENCHMARK(copy_memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(readmem_writemem, whole, Cut::none)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(readmem_writemem, window_in_readmem, Cut::in_reader)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(readmem_writemem, window_in_writemem, Cut::in_writer)->Unit(benchmark::kMillisecond);
BENCHMARK(readmem_alone)->Unit(benchmark::kMillisecond);
BENCHMARK(readint_writeint)->Unit(benchmark::kMillisecond);
BENCHMARK(copy_file_rw)->Unit(benchmark::kMillisecond);

// No goal is set: each reader and writer pair prints beside memcpy of the page, and the
// file pair beside a bare read()/write() copy of the file.
BENCHROWS(benchrows::info("readmem_writemem/whole", "copy_memcpy"),
          benchrows::info("readmem_writemem/window_in_readmem", "copy_memcpy"),
          benchrows::info("readmem_writemem/window_in_writemem", "copy_memcpy"),
          benchrows::info("readmem_alone", "copy_memcpy"), benchrows::info("readint_writeint", "copy_file_rw"));

}  // namespace

BENCHROWS_MAIN();
