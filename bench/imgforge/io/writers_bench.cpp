// writetifop and writejpgop beside their libraries in one run: Group 4 TIFF writing of the
// sample scans (IMGF_CORPUS or the tree's corpus) and of the synthetic A4 text page, beside
// libtiff alone (the same tags, one TIFFWriteEncodedStrip) and beside tiffcp -c g4; JPEG
// writing of an A4 colour page beside libjpeg-turbo alone (same quality and defaults) and
// beside cjpeg. Before timing, each writer's coded data is checked once against the
// library's: the G4 strips and the JPEG scan data must be the same bytes.
#include <benchmark/benchmark.h>

#include <tiffio.h>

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
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"
#include "rows.h"
#include "testsupport.h"
#include "whole_run.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using benchsupport::engine_ready;
using benchsupport::w;
using benchsupport::Words;

// Names are fixed and sit in the system's temporary directory, so each run writes over the files
// of the one before it.
std::string temp_file(const std::string& name) { return (std::filesystem::temp_directory_path() / name).string(); }

// Raster with rows packed top to bottom and no gap beyond line_bytes, so data holds line_bytes *
// height bytes. parts is the number of samples per pixel and bits the size of each. In bilevel
// images a 0 bit is black.
struct Image {
    std::string name;
    int width = 0, height = 0, parts = 1, bits = 1;
    std::size_t line_bytes = 0;
    Bytes data;
};

// The bilevel pages: the corpus's G4 scans decoded by libtiff, and the synthetic A4 page.
const std::vector<Image>& bilevel_pages() {
    // Built on the first call and kept, so later calls hand out the same rasters without decoding
    // again.
    static const std::vector<Image> pages = [] {
        std::vector<Image> out;
        const char* env = std::getenv("IMGF_CORPUS");
        const auto dir = env != nullptr ? std::filesystem::path(env) : testsupport::corpus_dir();
        // Both handlers are global to the process: from here on libtiff prints nothing, and an
        // absent scan raises no message.
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        for (const char* n : {"feyn.tif", "pageseg1.tif", "scots-frag.tif", "witten.tif"}) {
            const std::string p = (dir / n).string();
            TIFF* t = TIFFOpen(p.c_str(), "r");
            // A scan that cannot be opened is left out, so the set may shrink to the A4 page
            // alone. Byte counts are summed over the set itself and stay in step.
            if (t == nullptr) continue;
            // photo starts at 1, min-is-black, and keeps that value when the file has no
            // photometric tag, so such a page is not inverted.
            std::uint16_t bits = 0, photo = 1;
            std::uint32_t wd = 0, ht = 0;
            TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
            TIFFGetFieldDefaulted(t, TIFFTAG_PHOTOMETRIC, &photo);
            TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &wd);
            TIFFGetField(t, TIFFTAG_IMAGELENGTH, &ht);
            if (bits == 1 && wd > 0 && ht > 0) {
                Image im;
                im.name = n;
                im.width = int(wd);
                im.height = int(ht);
                // libtiff rounds a row up to whole bytes: 2550 pixels at one bit take 319 bytes,
                // the last with two padding bits.
                im.line_bytes = std::size_t(TIFFScanlineSize(t));
                im.data.resize(im.line_bytes * ht);
                bool ok = true;
                // Rows are read in ascending order because G4 codes each row against the one above
                // it. The first failed row ends the loop and the page is then dropped, never kept
                // in part.
                for (std::uint32_t y = 0; y < ht && ok; ++y) ok = TIFFReadScanline(t, im.data.data() + y * im.line_bytes, y, 0) == 1;
                // Photometric 0 is min-is-white, where a 1 bit is black. Flipping every byte
                // brings such scans to 0 as black, the polarity both writers are told to expect:
                // 0x0F becomes 0xF0. Padding bits flip too.
                if (photo == 0)
                    for (auto& b : im.data) b = std::uint8_t(~b);
                if (ok) out.push_back(std::move(im));
            }
            TIFFClose(t);
        }
        const auto& page = benchsupport::a4_text_page_300dpi();
        Image a4;
        a4.name = "a4";
        a4.width = page.width;
        a4.height = page.height;
        a4.line_bytes = page.bytes_per_row;
        a4.data.assign(page.bits.begin(), page.bits.end());
        // the engine's grey has black at 0; the page marks black with 1
        for (auto& b : a4.data) b = std::uint8_t(~b);
        out.push_back(std::move(a4));
        return out;
    }();
    return pages;
}

// Makes three interleaved 8-bit samples from each grey pixel, by a different formula for each
// channel, so that the page has real colour to code. Built once and shared by the JPEG cases.
const Image& a4_colour() {
    static const Image im = [] {
        const auto& g = benchsupport::a4_grey_page_300dpi();
        Image c;
        c.name = "a4 colour";
        c.width = g.width;
        c.height = g.height;
        c.parts = 3;
        c.bits = 8;
        c.line_bytes = std::size_t(g.width) * 3;
        c.data.resize(c.line_bytes * std::size_t(g.height));
        for (int y = 0; y < g.height; ++y)
            for (int x = 0; x < g.width; ++x) {
                // A grey of 200 at x = 10 gives 200, then 255 - 100 = 155, then (600 + 10) & 255 =
                // 98. Adding x makes the third sample ramp along a row even where the grey is
                // flat.
                const int v = g.pixels[std::size_t(y) * std::size_t(g.width) + std::size_t(x)];
                std::uint8_t* p = &c.data[std::size_t(y) * c.line_bytes + std::size_t(x) * 3];
                p[0] = std::uint8_t(v);
                p[1] = std::uint8_t(255 - v / 2);
                p[2] = std::uint8_t((v * 3 + x) & 255);
            }
        return c;
    }();
    return im;
}

// Runs a writer over the image in chunks of 64 lines.
bool run_writer(const char* op, const Image& im, int photometry, Words args) {
    return benchsupport::run_writer(op, im.data.data(), im.line_bytes, im.width, im.height, im.parts, im.bits,
                                    photometry, std::move(args));
}

// Setting the rows per strip to the full height puts the whole page in strip 0, which is the only
// strip the check compares. The integer options are passed by address, so four and rows must live
// until run_writer returns.
bool ours_g4(const Image& im, const std::string& file) {
    const int rows = im.height;
    const int four = 4;
    return run_writer("writetifop", im, QENG_COLOR_GRAY_LINEAR,
                      {w("filename:s"), w(file.c_str()), 0, w("ccitt:i"), w(&four), 0, w("rowps:i"), w(&rows), 0,
                       w("noicc:"), 0});
}

// Takes the same raster with the same polarity and the same single strip as ours_g4, so that the
// coded bytes can be compared directly. The result is that of the strip write; TIFFClose then
// writes the directory.
bool libtiff_g4(const Image& im, const std::string& file) {
    TIFF* t = TIFFOpen(file.c_str(), "w");
    if (t == nullptr) return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, im.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, im.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, im.height);
    const bool ok = TIFFWriteEncodedStrip(t, 0, const_cast<std::uint8_t*>(im.data.data()), tmsize_t(im.data.size())) > 0;
    TIFFClose(t);
    return ok;
}

// Reads the strip as stored, without decoding it, so the comparison is of G4 code and not of
// pixels. A file that cannot be opened or read gives an empty vector.
Bytes strip0(const std::string& file) {
    TIFF* t = TIFFOpen(file.c_str(), "r");
    if (t == nullptr) return {};
    Bytes out(std::size_t(TIFFRawStripSize(t, 0)));
    if (TIFFReadRawStrip(t, 0, out.data(), tmsize_t(out.size())) < 0) out.clear();
    TIFFClose(t);
    return out;
}

// Throughput is counted in uncompressed raster bytes, so the G4 cases share one figure per
// iteration whatever size their output has.
std::int64_t raster_bytes(const std::vector<Image>& pages) {
    std::int64_t n = 0;
    for (const Image& im : pages) n += std::int64_t(im.data.size());
    return n;
}

// The engine must be ready before the first writer call. Every page is checked before the timed
// loop starts, and one mismatch skips the whole case.
void g4_ours(benchmark::State& state) {
    if (!engine_ready()) return state.SkipWithError("engine");
    for (const Image& im : bilevel_pages()) {
        const std::string a = temp_file("wb_ours.tif"), b = temp_file("wb_lib.tif");
        if (!ours_g4(im, a) || !libtiff_g4(im, b)) return state.SkipWithError("a writer failed");
        // The test for empty is needed because two failed reads would both be empty and compare
        // equal.
        if (strip0(a) != strip0(b) || strip0(a).empty()) return state.SkipWithError(("G4 strip differs: " + im.name).c_str());
    }
    const std::string f = temp_file("wb_ours.tif");
    // One iteration writes the whole set, each page over the last in the same file, so the time is
    // for all pages together.
    for (auto _ : state)
        for (const Image& im : bilevel_pages()) ours_g4(im, f);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * raster_bytes(bilevel_pages()));
}

// Checks nothing itself: the comparison of this writer's strips with ours is made in g4_ours.
void g4_libtiff(benchmark::State& state) {
    const std::string f = temp_file("wb_lib.tif");
    for (auto _ : state)
        for (const Image& im : bilevel_pages()) libtiff_g4(im, f);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * raster_bytes(bilevel_pages()));
}

// tiffcp -c g4 from uncompressed copies of the pages (a process per page: the tool as a
// user runs it).
void g4_tiffcp(benchmark::State& state) {
    std::vector<std::string> plain;
    for (const Image& im : bilevel_pages()) {
        // The number of paths so far goes into the name (wb_plain_0.tif, wb_plain_1.tif), because
        // all the inputs must exist side by side during the timed loop.
        const std::string p = temp_file("wb_plain_" + std::to_string(plain.size()) + ".tif");
        // No compression tag is set, so libtiff stores the pixels uncompressed and tiffcp has no
        // decoding to do.
        TIFF* t = TIFFOpen(p.c_str(), "w");
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, im.width);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, im.height);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, im.height);
        TIFFWriteEncodedStrip(t, 0, const_cast<std::uint8_t*>(im.data.data()), tmsize_t(im.data.size()));
        TIFFClose(t);
        plain.push_back(p);
    }
    const std::string out = temp_file("wb_tiffcp.tif");
    // The time covers starting a shell and the tool and reading the input, as well as coding. -r
    // 100000 asks for more rows per strip than a page such as the 3508-row A4 one has, which
    // leaves it in one strip.
    for (auto _ : state)
        for (const std::string& p : plain)
            if (std::system(("tiffcp -c g4 -r 100000 " + p + " " + out).c_str()) != 0) return state.SkipWithError("tiffcp");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * raster_bytes(bilevel_pages()));
}

// No quality is passed, so the writer's own default applies; the check in jpeg_ours holds only
// while that matches libjpeg's default.
bool ours_jpeg(const std::string& file) {
    return run_writer("writejpgop", a4_colour(), QENG_COLOR_DEVICE_RGB, {w("filename:s"), w(file.c_str()), 0});
}

// jpeg_std_error's handler ends the process on a fatal error, so false comes back only when the
// file cannot be opened.
bool libjpeg_jpeg(const std::string& file) {
    const Image& im = a4_colour();
    FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) return false;
    jpeg_compress_struct c{};
    jpeg_error_mgr e{};
    c.err = jpeg_std_error(&e);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = JDIMENSION(im.width);
    c.image_height = JDIMENSION(im.height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // Must come after the input colour space is set, since libjpeg derives the component layout
    // and the coded colour space from it.
    jpeg_set_defaults(&c);
    jpeg_start_compress(&c, TRUE);
    // jpeg_write_scanlines advances next_scanline, which drives the loop. At 3508 rows that is 54
    // batches of 64 and a last one of 52. The row pointers point into the image, so no pixels are
    // copied here.
    while (c.next_scanline < c.image_height) {
        JSAMPROW rows[64];
        const JDIMENSION n = std::min<JDIMENSION>(64, c.image_height - c.next_scanline);
        for (JDIMENSION k = 0; k < n; ++k)
            rows[k] = const_cast<JSAMPROW>(im.data.data() + std::size_t(c.next_scanline + k) * im.line_bytes);
        jpeg_write_scanlines(&c, rows, n);
    }
    // Writes the remaining coded data and the end marker to the stream, so it must run before
    // fclose.
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::fclose(f);
    return true;
}

// The bytes from the first segment that is neither APPn nor a comment.
Bytes coded(const Bytes& j) {
    // Starts after the two-byte start-of-image marker. A segment's big-endian length counts its
    // own two bytes but not the marker's, hence the extra 2: FF E0 00 10 moves at from 2 to 2 + 2
    // + 16 = 20.
    std::size_t at = 2;
    while (at + 4 <= j.size() && j[at] == 0xFF && ((j[at + 1] >= 0xE0 && j[at + 1] <= 0xEF) || j[at + 1] == 0xFE))
        at += 2 + ((std::size_t(j[at + 2]) << 8) | j[at + 3]);
    // What is left runs from the first table or frame segment to the end of the file, so tables
    // and headers are compared along with the scan. A length that leads past the end gives an
    // empty result.
    return at < j.size() ? Bytes(j.begin() + long(at), j.end()) : Bytes{};
}

void jpeg_ours(benchmark::State& state) {
    if (!engine_ready()) return state.SkipWithError("engine");
    const std::string a = temp_file("wb_ours.jpg"), b = temp_file("wb_lib.jpg");
    if (!ours_jpeg(a) || !libjpeg_jpeg(b)) return state.SkipWithError("a writer failed");
    // Application segments and comments at the head may differ between the writers; everything
    // after them must match byte for byte.
    if (coded(testsupport::read_file(a)) != coded(testsupport::read_file(b))) return state.SkipWithError("scan data differ");
    for (auto _ : state) ours_jpeg(a);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(a4_colour().data.size()));
}

void jpeg_libjpeg(benchmark::State& state) {
    const std::string b = temp_file("wb_lib.jpg");
    for (auto _ : state) libjpeg_jpeg(b);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(a4_colour().data.size()));
}

void jpeg_cjpeg(benchmark::State& state) {
    const Image& im = a4_colour();
    const std::string ppm = temp_file("wb_a4.ppm");
    FILE* f = std::fopen(ppm.c_str(), "wb");
    // Binary PPM holds interleaved 8-bit RGB without row padding, which is exactly the layout of
    // the colour page, so the raster follows the header in a single write.
    std::fprintf(f, "P6\n%d %d\n255\n", im.width, im.height);
    std::fwrite(im.data.data(), 1, im.data.size(), f);
    std::fclose(f);
    const std::string out = temp_file("wb_cjpeg.jpg");
    // As with tiffcp, the time includes process start and reading the input file.
    for (auto _ : state)
        if (std::system(("cjpeg -outfile " + out + " " + ppm).c_str()) != 0) return state.SkipWithError("cjpeg");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(im.data.size()));
}

// Wall-clock time is used throughout because tiffcp and cjpeg work in child processes, whose CPU
// time is not counted here; the in-process cases use it too so that the rows compare like with
// like. The rows below find these cases by function name, so renaming one means changing both
// places.
BENCHMARK(g4_ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(g4_libtiff)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(g4_tiffcp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(jpeg_ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(jpeg_libjpeg)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(jpeg_cjpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

// No goal is set: each writer prints beside its library alone and beside its program.
BENCHROWS(benchrows::info("g4_ours", "g4_libtiff"), benchrows::info("g4_ours", "g4_tiffcp"),
          benchrows::info("jpeg_ours", "jpeg_libjpeg"), benchrows::info("jpeg_ours", "jpeg_cjpeg"));

}  // namespace

BENCHROWS_MAIN();
