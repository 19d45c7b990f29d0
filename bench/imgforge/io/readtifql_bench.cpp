// readtifql beside libtiff in one run: a Group 4 sample scan of the corpus (IMGF_CORPUS or
// the tree's; without it the synthetic A4 text page coded by libtiff), given a PageNumber,
// read by readtifql under a memory limit of 16 MiB, and by libtiff's TIFFReadEncodedStrip
// loop over the same file. readtifql's rows are checked once against libtiff's (inverted:
// the scans are WhiteIsZero, which readtifql delivers with black as 0).
#include <benchmark/benchmark.h>

#include <tiffio.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pages.h"
#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_library.h"
#include "qeng_state.h"
#include "rows.h"
#include "testsupport.h"

namespace {

// Times two decoders on one bilevel TIFF page and reports their throughput. page_file prepares the
// file once, engine_ready starts the engine once, and outputs_agree decodes the page through both
// readers and compares the rows before bench_read enters its timed loop. Both readers work in two
// modes chosen by bytes_out: without it the rows are collected for the comparison, with it they
// are merely counted, so timed runs don't pay for a growing vector. The engine has to be up before
// read_ours runs, which outputs_agree sees to.
QEngWord w(const void* p) { return reinterpret_cast<QEngWord>(p); }

// The static lambda runs once and later calls return its stored result. The variable is set ahead
// of QEngineInit so that it is in place when the engine starts, and the && chain stops at the
// first call that fails.
bool engine_ready() {
    static const bool ok = [] {
        setenv("QENG_MEMORY_MAX", "16777216", 1);
        return QEngineDisableRegistryLoad(1) >= 0 && QEngineInit() == 1 && QEngineRegister(nullptr) == 1;
    }();
    return ok;
}

// The page: a G4 scan copied by tiffcp with PageNumber 0 set.
const std::string& page_file() {
    static const std::string file = [] {
        const char* env = std::getenv("IMGF_CORPUS");
        const auto dir = env != nullptr ? std::filesystem::path(env) : testsupport::corpus_dir();
        std::string src = (dir / "feyn.tif").string();
        const std::string dst = (std::filesystem::temp_directory_path() / "readtifql_bench.tif").string();
        if (!std::filesystem::exists(src)) {
            const auto& page = benchsupport::a4_text_page_300dpi();
            src = (std::filesystem::temp_directory_path() / "readtifql_bench_src.tif").string();
            TIFF* t = TIFFOpen(src.c_str(), "w");
            TIFFSetField(t, TIFFTAG_IMAGEWIDTH, page.width);
            TIFFSetField(t, TIFFTAG_IMAGELENGTH, page.height);
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
            TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
            // As many rows per strip as the page has lines puts the whole page into one strip of
            // this source file.
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, page.height);
            for (std::uint32_t y = 0; y < std::uint32_t(page.height); ++y)
                TIFFWriteScanline(t, const_cast<std::uint8_t*>(page.bits.data()) + std::size_t(y) * page.bytes_per_row, y, 0);
            TIFFClose(t);
        }
        // tiffset edits its file in place, so it works on the copy and the corpus scan stays
        // untouched. Tag 297 is PageNumber; 0 and 1 stand for the first page out of one.
        testsupport::run("tiffcp '" + src + "' '" + dst + "' && tiffset -s 297 0 1 '" + dst + "'");
        return dst;
    }();
    return file;
}

std::vector<unsigned char> read_ours(std::size_t* bytes_out = nullptr) {
    std::vector<unsigned char> out;
    QEngWord argv[] = {w("filename:s"), w(page_file().c_str()), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    std::size_t bytes = 0;
    if (QEngCallInitByName("readtifql", argv, &st) == 1) {
        while (QEngCallProcess(st) == 1) {
            const QEngChunk* c = st->outChunks[0];
            bytes += std::size_t(c->bytes);
            if (bytes_out == nullptr) out.insert(out.end(), c->data, c->data + c->bytes);
            // Tested after the chunk is counted, so the rows in the last chunk are kept.
            if (c->flags & QENG_CHUNK_LAST) break;
        }
    }
    if (st != nullptr) QEngCallEnd(st);
    if (bytes_out != nullptr) *bytes_out = bytes;
    return out;
}

std::vector<unsigned char> read_libtiff(std::size_t* bytes_out = nullptr) {
    std::vector<unsigned char> out;
    TIFF* t = TIFFOpen(page_file().c_str(), "r");
    if (t == nullptr) return out;
    // Room for a full strip. A shorter last strip returns a smaller n, and n, not the buffer size,
    // is what gets counted and copied.
    std::vector<unsigned char> strip(std::size_t(TIFFStripSize(t)));
    std::size_t bytes = 0;
    for (tstrip_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
        const tmsize_t n = TIFFReadEncodedStrip(t, s, strip.data(), tmsize_t(strip.size()));
        if (n < 0) break;
        bytes += std::size_t(n);
        if (bytes_out == nullptr) out.insert(out.end(), strip.begin(), strip.begin() + n);
    }
    TIFFClose(t);
    if (bytes_out != nullptr) *bytes_out = bytes;
    return out;
}

bool outputs_agree() {
    static const bool ok = [] {
        if (!engine_ready()) return false;
        auto ours = read_ours();
        const auto theirs = read_libtiff();
        for (auto& b : ours) b = static_cast<unsigned char>(~b);
        // Two failed reads would give two empty vectors that compare equal, hence the test for
        // empty. Whole bytes are compared, so any padding bits at row ends must match after the
        // inversion too.
        return !ours.empty() && ours == theirs;
    }();
    return ok;
}

void bench_read(benchmark::State& state, bool ours) {
    if (!outputs_agree()) {
        state.SkipWithError("readtifql and libtiff disagree on the page");
        return;
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        if (ours) read_ours(&bytes);
        else read_libtiff(&bytes);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
    // At one bit per pixel a byte holds 8 pixels: 1,000,000 bytes per pass count as 8 MPixel, and
    // kIsRate divides the total by the elapsed time.
    state.counters["MPixel/s"] = benchmark::Counter(double(state.iterations()) * double(bytes) * 8 / 1e6,
                                                    benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(bench_read, readtifql, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bench_read, libtiff_TIFFReadEncodedStrip, false)->Unit(benchmark::kMillisecond);

// No goal is set: readtifql prints beside libtiff's strip loop.
BENCHROWS(benchrows::info("bench_read/readtifql", "bench_read/libtiff_TIFFReadEncodedStrip"));

}  // namespace

BENCHROWS_MAIN();
