// writetifql beside libtiff in one run: a 300 dpi bilevel page 2,592 pixels wide (the A4
// text page widened to profile F's width) written as an MMR profile F file in one strip,
// beside libtiff writing the same page with the same tags and one TIFFWriteEncodedStrip
// with Group 4. Before timing, our strip is decoded by libtiff and must give the page back.
#include <benchmark/benchmark.h>

#include <tiffio.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_once.h"
#include "memtiff.h"
#include "pages.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"
#include "rows.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using benchsupport::engine_ready;
using benchsupport::w;
using benchsupport::Words;

constexpr int fax_width = 2592;

std::string temp_file(const std::string& name) { return (std::filesystem::temp_directory_path() / name).string(); }

// The A4 text page with white columns added on the right: 2592 x 3508, 1 = black.
const benchsupport::BilevelPage& fax_page() {
    static const benchsupport::BilevelPage page = [] {
        const benchsupport::BilevelPage& a4 = benchsupport::a4_text_page_300dpi();
        benchsupport::BilevelPage p;
        p.name = "a4_text_2592";
        p.width = fax_width;
        p.height = a4.height;
        p.bytes_per_row = fax_width / 8;
        p.bits.assign(p.bytes_per_row * std::size_t(p.height), 0);
        for (int y = 0; y < p.height; ++y)
            std::memcpy(&p.bits[std::size_t(y) * p.bytes_per_row], &a4.bits[std::size_t(y) * a4.bytes_per_row],
                        std::min(a4.bytes_per_row, p.bytes_per_row));
        return p;
    }();
    return page;
}

// writetifql, profile F, MMR, one strip, the page fed in chunks of 64 rows.
bool ours(const std::string& file) {
    const benchsupport::BilevelPage& p = fax_page();
    QEngGenericHeader h{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = 1;
    h.bitsPerSample[0] = 1;
    h.dimCount = 2;
    h.dims[0] = std::uint32_t(p.width);
    h.dims[1] = std::uint32_t(p.height);
    h.interleave = QENG_INTERLEAVE_PIXEL;
    h.photometry = QENG_COLOR_GRAY_LINEAR;
    QEngHeaderFillInBytes(reinterpret_cast<QEngHeaderStruct*>(&h));
    QEngHeaderStruct* inputs[2] = {reinterpret_cast<QEngHeaderStruct*>(&h), nullptr};
    const int profile = 2;
    const double res[2] = {300, 300};
    Words args = {w("filename:s"), w(file.c_str()), 0, w("profile:i"), w(&profile), 0, w("mmr:"), 0,
                  w("singlestrip:"), 0, w("resolution:ff"), w(&res[0]), w(&res[1]), 0, w("input:h"), w(inputs), 0,
                  QENG_ARGV_END};
    QEngState* st = nullptr;
    bool ok = QEngCallInitByName("writetifql", args.data(), &st) == 1;
    for (int y = 0; ok && y < p.height; y += 64) {
        const int n = std::min(64, p.height - y);
        ok = QEngSetChunk(st->inChunks, 0, const_cast<std::uint8_t*>(p.bits.data()) + std::size_t(y) * p.bytes_per_row,
                          int(std::size_t(n) * p.bytes_per_row), n) == 1 &&
             QEngSetChunkFlags(st->inChunks, 0, y + n >= p.height ? QENG_CHUNK_LAST : 0) == 1 &&
             QEngCallProcess(st) == 1;
    }
    if (st != nullptr) ok = QEngCallEnd(st) == 1 && ok;
    QEHdrFree(h.rest);
    return ok;
}

// libtiff: the same tags, Group 4, one TIFFWriteEncodedStrip.
bool peer(const std::string& file) {
    const benchsupport::BilevelPage& p = fax_page();
    TIFF* t = TIFFOpen(file.c_str(), "w");
    if (t == nullptr) return false;
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, 2u);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, std::uint32_t(p.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, std::uint32_t(p.height));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, std::uint32_t(p.height));
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0f);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 300.0f);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(t, TIFFTAG_PAGENUMBER, 0, 1);
    TIFFSetField(t, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    const bool ok = TIFFWriteEncodedStrip(t, 0, const_cast<std::uint8_t*>(p.bits.data()), tmsize_t(p.bits.size())) > 0;
    TIFFClose(t);
    return ok;
}

// Our file's one strip, decoded by libtiff, must be the page.
bool ours_valid(const std::string& file) {
    TIFF* t = TIFFOpen(file.c_str(), "r");
    if (t == nullptr) return false;
    Bytes strip(std::size_t(TIFFStripSize(t)));
    const tmsize_t n = TIFFReadEncodedStrip(t, 0, strip.data(), tmsize_t(strip.size()));
    const std::uint32_t strips = TIFFNumberOfStrips(t);
    TIFFClose(t);
    return strips == 1 && n == tmsize_t(fax_page().bits.size()) && strip == fax_page().bits;
}

std::uintmax_t size_of(const std::string& f) {
    std::error_code ec;
    return std::filesystem::file_size(f, ec);
}

void write_profile_f(benchmark::State& state, bool (*writer)(const std::string&), const char* name) {
    if (!engine_ready()) {
        state.SkipWithError("the engine did not start");
        return;
    }
    const std::string file = temp_file(std::string("writetifql_bench_") + name + ".tif");
    if (!writer(file) || (writer == ours && !ours_valid(file))) {
        state.SkipWithError("the writer's file is not the page");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(writer(file));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(fax_page().bits.size()));
    state.counters["out_kB"] = double(size_of(file)) / 1024.0;
    std::remove(file.c_str());
}

BENCHMARK_CAPTURE(write_profile_f, writetifql_mmr, ours, "ours")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write_profile_f, libtiff_g4, peer, "libtiff")->Unit(benchmark::kMillisecond);

// No goal is set: writetifql prints beside libtiff's G4 strip.
BENCHROWS(benchrows::info("write_profile_f/writetifql_mmr", "write_profile_f/libtiff_g4"));

}  // namespace

BENCHROWS_MAIN();
