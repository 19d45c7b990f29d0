// readtifop and readjpgop beside their libraries in one run: readtifop on the Group 4
// sample scans of the corpus (IMGF_CORPUS or the tree's; or, without it, the synthetic
// A4 text page coded by libtiff) and on the same pages coded as LZW in strips of about
// 8 kB, beside libtiff's own strip loop; readjpgop on a 300 dpi A4 colour JPEG and on the
// corpus JPEG scans beside libjpeg reading the same file alone, and "-reduce 8" beside
// libjpeg's scaled decode. Each reader's output is checked once against the library's
// before timing.
#include <benchmark/benchmark.h>

#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "engine_once.h"
#include "pages.h"
#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_library.h"
#include "qeng_state.h"
#include "rows.h"
#include "testsupport.h"

namespace {

using benchsupport::engine_ready;
using benchsupport::w;
using benchsupport::Words;

std::string temp_file(const char* name) { return (std::filesystem::temp_directory_path() / name).string(); }

// The G4 scans to read: the corpus files coded so, else a synthetic page written by libtiff.
const std::vector<std::string>& g4_files() {
    static const std::vector<std::string> files = [] {
        std::vector<std::string> out;
        // IMGF_CORPUS names the corpus where the tree has none beside it (a worktree)
        const char* env = std::getenv("IMGF_CORPUS");
        const auto dir = env != nullptr ? std::filesystem::path(env) : testsupport::corpus_dir();
        TIFFSetErrorHandler(nullptr);
        for (const char* n : {"feyn.tif", "pageseg1.tif", "scots-frag.tif", "witten.tif"}) {
            const std::string p = (dir / n).string();
            if (TIFF* t = TIFFOpen(p.c_str(), "r")) {
                std::uint16_t c = 0;
                TIFFGetField(t, TIFFTAG_COMPRESSION, &c);
                if (c == COMPRESSION_CCITTFAX4) out.push_back(p);
                TIFFClose(t);
            }
        }
        if (out.empty()) {
            const auto& page = benchsupport::a4_text_page_300dpi();
            const std::string p = temp_file("readers_bench_g4.tif");
            TIFF* t = TIFFOpen(p.c_str(), "w");
            TIFFSetField(t, TIFFTAG_IMAGEWIDTH, page.width);
            TIFFSetField(t, TIFFTAG_IMAGELENGTH, page.height);
            TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
            TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
            TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
            TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, page.height);
            for (int y = 0; y < page.height; ++y)
                TIFFWriteScanline(t, const_cast<std::uint8_t*>(page.bits.data()) + std::size_t(y) * page.bytes_per_row, std::uint32_t(y), 0);
            TIFFClose(t);
            out.push_back(p);
        }
        return out;
    }();
    return files;
}

// The G4 pages coded again by libtiff as LZW, in its default strips of about 8 kB, the
// photometric kept.
const std::vector<std::string>& lzw_files() {
    static const std::vector<std::string> files = [] {
        std::vector<std::string> out;
        for (const auto& g4 : g4_files()) {
            TIFF* in = TIFFOpen(g4.c_str(), "r");
            if (in == nullptr) continue;
            std::uint32_t width = 0, length = 0;
            std::uint16_t photo = 0;
            TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &width);
            TIFFGetField(in, TIFFTAG_IMAGELENGTH, &length);
            TIFFGetFieldDefaulted(in, TIFFTAG_PHOTOMETRIC, &photo);
            const std::string p = temp_file(("readers_bench_lzw_" + std::filesystem::path(g4).filename().string()).c_str());
            TIFF* o = TIFFOpen(p.c_str(), "w");
            TIFFSetField(o, TIFFTAG_IMAGEWIDTH, width);
            TIFFSetField(o, TIFFTAG_IMAGELENGTH, length);
            TIFFSetField(o, TIFFTAG_BITSPERSAMPLE, 1);
            TIFFSetField(o, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
            TIFFSetField(o, TIFFTAG_PHOTOMETRIC, photo);
            TIFFSetField(o, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(o, 0));
            std::vector<std::uint8_t> row(std::size_t(TIFFScanlineSize64(in)));
            bool ok = true;
            for (std::uint32_t y = 0; y < length && ok; ++y)
                ok = TIFFReadScanline(in, row.data(), y, 0) == 1 && TIFFWriteScanline(o, row.data(), y, 0) == 1;
            TIFFClose(in);
            TIFFClose(o);
            if (ok) out.push_back(p);
        }
        return out;
    }();
    return files;
}

// The pages of a benchmark's argument: 0 the G4 pages, 1 the same pages as LZW.
const std::vector<std::string>& tif_files(std::int64_t arg) { return arg == 0 ? g4_files() : lzw_files(); }

// Runs a reader to its last chunk; the bytes delivered (and a copy of them when asked).
std::size_t run_reader(const char* name, Words args, std::vector<std::uint8_t>* keep = nullptr) {
    args.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    std::size_t bytes = 0;
    if (QEngCallInitByName(name, args.data(), &st) == 1) {
        for (;;) {
            if (QEngCallProcess(st) != 1) break;
            const QEngChunk& c = *st->outChunks[0];
            bytes += std::size_t(c.bytes);
            if (keep != nullptr && c.bytes > 0) keep->insert(keep->end(), c.data, c.data + c.bytes);
            if (c.flags & QENG_CHUNK_LAST) break;
        }
    }
    if (st != nullptr) QEngCallEnd(st);
    return bytes;
}

// libtiff's strip loop: every strip decoded, then each line inverted as readtifop does
// for white-is-zero pages.
std::size_t libtiff_read(const std::string& file, std::vector<std::uint8_t>* keep = nullptr) {
    TIFF* t = TIFFOpen(file.c_str(), "r");
    if (t == nullptr) return 0;
    std::uint16_t photo = 1;
    TIFFGetFieldDefaulted(t, TIFFTAG_PHOTOMETRIC, &photo);
    std::vector<std::uint8_t> strip(std::size_t(TIFFStripSize(t)));
    std::size_t bytes = 0;
    for (std::uint32_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
        const tmsize_t n = TIFFReadEncodedStrip(t, s, strip.data(), tmsize_t(strip.size()));
        if (n <= 0) break;
        if (photo == 0)
            for (tmsize_t i = 0; i < n; ++i) strip[std::size_t(i)] = std::uint8_t(~strip[std::size_t(i)]);
        if (keep != nullptr) keep->insert(keep->end(), strip.begin(), strip.begin() + n);
        bytes += std::size_t(n);
    }
    TIFFClose(t);
    return bytes;
}

// Whether readtifop's lines are libtiff's: libtiff leaves the pad bits after a line's
// last pixel as decoded, readtifop clears them.
bool same_lines(const std::string& file, const std::vector<std::uint8_t>& ours, std::vector<std::uint8_t> theirs) {
    TIFF* t = TIFFOpen(file.c_str(), "r");
    if (t == nullptr) return false;
    std::uint32_t width = 0;
    std::uint16_t bits = 1, samples = 1;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    const std::size_t line = std::size_t(TIFFScanlineSize64(t));
    TIFFClose(t);
    const std::size_t pad = line * 8 - std::size_t(width) * bits * samples;
    if (line == 0 || theirs.size() % line != 0) return false;
    if (pad > 0)
        for (std::size_t at = line - 1; at < theirs.size(); at += line) theirs[at] &= std::uint8_t(0xFFu << pad);
    return ours == theirs;
}

void tif_ours(benchmark::State& state) {
    if (!engine_ready()) return state.SkipWithError("engine");
    const auto& files = tif_files(state.range(0));
    if (files.empty()) return state.SkipWithError("no pages");
    std::size_t bytes = 0;
    for (const auto& f : files) {
        std::vector<std::uint8_t> a, b;
        run_reader("readtifop", {w("filename:s"), w(f.c_str()), 0}, &a);
        libtiff_read(f, &b);
        if (!same_lines(f, a, b)) return state.SkipWithError("readtifop differs from libtiff");
    }
    for (auto _ : state)
        for (const auto& f : files) bytes += run_reader("readtifop", {w("filename:s"), w(f.c_str()), 0});
    state.SetBytesProcessed(std::int64_t(bytes));
}

void tif_libtiff(benchmark::State& state) {
    const auto& files = tif_files(state.range(0));
    if (files.empty()) return state.SkipWithError("no pages");
    std::size_t bytes = 0;
    for (auto _ : state)
        for (const auto& f : files) bytes += libtiff_read(f);
    state.SetBytesProcessed(std::int64_t(bytes));
}

// The A4 colour JPEG: the grey page with each channel a different function of it.
const std::string& a4_jpeg() {
    static const std::string path = [] {
        const auto& g = benchsupport::a4_grey_page_300dpi();
        const std::string p = temp_file("readers_bench_a4.jpg");
        FILE* f = std::fopen(p.c_str(), "wb");
        jpeg_compress_struct c{};
        jpeg_error_mgr e{};
        c.err = jpeg_std_error(&e);
        jpeg_create_compress(&c);
        jpeg_stdio_dest(&c, f);
        c.image_width = JDIMENSION(g.width);
        c.image_height = JDIMENSION(g.height);
        c.input_components = 3;
        c.in_color_space = JCS_RGB;
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, 85, TRUE);
        jpeg_start_compress(&c, TRUE);
        std::vector<JSAMPLE> row(std::size_t(g.width) * 3);
        for (int y = 0; y < g.height; ++y) {
            for (int x = 0; x < g.width; ++x) {
                const int v = g.pixels[std::size_t(y) * std::size_t(g.width) + std::size_t(x)];
                row[std::size_t(x) * 3] = JSAMPLE(v);
                row[std::size_t(x) * 3 + 1] = JSAMPLE(255 - v / 2);
                row[std::size_t(x) * 3 + 2] = JSAMPLE((v * 3 + x) & 255);
            }
            JSAMPROW r[1] = {row.data()};
            jpeg_write_scanlines(&c, r, 1);
        }
        jpeg_finish_compress(&c);
        jpeg_destroy_compress(&c);
        std::fclose(f);
        return p;
    }();
    return path;
}

// The corpus JPEG scans by name; none without a corpus.
const std::vector<std::string>& corpus_jpegs() {
    static const std::vector<std::string> files = [] {
        const char* env = std::getenv("IMGF_CORPUS");
        const auto dir = env != nullptr ? std::filesystem::path(env) : testsupport::corpus_dir();
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(dir, ec))
            if (e.path().extension() == ".jpg") out.push_back(e.path().string());
        std::sort(out.begin(), out.end());
        return out;
    }();
    return files;
}

// The JPEGs to read: the A4 page, then the corpus scans.
const std::vector<std::string>& jpeg_files() {
    static const std::vector<std::string> files = [] {
        std::vector<std::string> out{a4_jpeg()};
        out.insert(out.end(), corpus_jpegs().begin(), corpus_jpegs().end());
        return out;
    }();
    return files;
}

std::size_t libjpeg_read(const std::string& file, int reduce, std::vector<std::uint8_t>* keep = nullptr) {
    FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) return 0;
    jpeg_decompress_struct d{};
    jpeg_error_mgr e{};
    d.err = jpeg_std_error(&e);
    jpeg_create_decompress(&d);
    jpeg_stdio_src(&d, f);
    jpeg_read_header(&d, TRUE);
    d.do_fancy_upsampling = FALSE;
    d.scale_num = 1;
    d.scale_denom = unsigned(reduce);
    jpeg_start_decompress(&d);
    std::vector<JSAMPLE> row(std::size_t(d.output_width) * std::size_t(d.output_components));
    std::size_t bytes = 0;
    while (d.output_scanline < d.output_height) {
        JSAMPROW r[1] = {row.data()};
        jpeg_read_scanlines(&d, r, 1);
        if (keep != nullptr) keep->insert(keep->end(), row.begin(), row.end());
        bytes += row.size();
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    std::fclose(f);
    return bytes;
}

// Arguments: the reduction, then the file's place in jpeg_files().
void jpg_ours(benchmark::State& state) {
    if (!engine_ready()) return state.SkipWithError("engine");
    const int reduce = int(state.range(0));
    if (std::size_t(state.range(1)) >= jpeg_files().size()) return state.SkipWithError("no such file");
    const std::string& file = jpeg_files()[std::size_t(state.range(1))];
    state.SetLabel(std::filesystem::path(file).filename().string());
    Words args = {w("filename:s"), w(file.c_str()), 0};
    if (reduce > 1) args.insert(args.end(), {w("reduce:i"), w(&reduce), 0});
    std::vector<std::uint8_t> a, b;
    run_reader("readjpgop", args, &a);
    libjpeg_read(file, reduce, &b);
    if (a.empty() || a != b) return state.SkipWithError("readjpgop differs from libjpeg");
    std::size_t bytes = 0;
    for (auto _ : state) bytes = run_reader("readjpgop", args);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}

void jpg_libjpeg(benchmark::State& state) {
    if (std::size_t(state.range(1)) >= jpeg_files().size()) return state.SkipWithError("no such file");
    const std::string& file = jpeg_files()[std::size_t(state.range(1))];
    state.SetLabel(std::filesystem::path(file).filename().string());
    std::size_t bytes = 0;
    for (auto _ : state) bytes = libjpeg_read(file, int(state.range(0)));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}

BENCHMARK(tif_ours)->ArgName("lzw")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(tif_libtiff)->ArgName("lzw")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// The A4 page full and reduced by 8, then each corpus scan full.
void jpg_args(benchmark::internal::Benchmark* b) {
    b->ArgNames({"reduce", "file"});
    b->Args({1, 0})->Args({8, 0});
    for (std::size_t f = 1; f <= corpus_jpegs().size(); ++f) b->Args({1, std::int64_t(f)});
}
BENCHMARK(jpg_ours)->Apply(jpg_args)->Unit(benchmark::kMillisecond);
BENCHMARK(jpg_libjpeg)->Apply(jpg_args)->Unit(benchmark::kMillisecond);

// No goal is set: each reader prints beside its library alone, on the A4 page and on every
// corpus scan found.
BENCHROWS(benchrows::info("tif_ours/lzw:0", "tif_libtiff/lzw:0"),
          benchrows::info("tif_ours/lzw:1", "tif_libtiff/lzw:1"),
          benchrows::info("jpg_ours/reduce:1/file:0", "jpg_libjpeg/reduce:1/file:0"),
          benchrows::info("jpg_ours/reduce:8/file:0", "jpg_libjpeg/reduce:8/file:0"));
const bool corpus_rows = [] {
    for (std::size_t f = 1; f <= corpus_jpegs().size(); ++f) {
        const std::string file = "/reduce:1/file:" + std::to_string(f);
        benchrows::add({benchrows::info("jpg_ours" + file, "jpg_libjpeg" + file)});
    }
    return true;
}();

}  // namespace

BENCHROWS_MAIN();
