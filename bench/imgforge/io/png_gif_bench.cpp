// readpng and writepng on the A4 300 dpi colour page and the corpus page rabi.png (1 bit),
// beside libpng alone (a row loop with the same settings, so the same bytes) and Pillow
// (timed inside its process, start-up excluded: png_gif_pillow.py); readgif and writegif
// of a 256-colour A4 page beside giflib (DGifSlurp, EGifPutLine) and Pillow. Before
// timing, each file of ours is checked once: libpng alone writes the same bytes, and
// libpng and giflib read the page back.
#include <benchmark/benchmark.h>

#include <gif_lib.h>
#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_once.h"
#include "pages.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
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

// The names passed in are fixed, so a later run writes over the files of an earlier one instead of
// adding new ones.
std::string temp_file(const std::string& name) { return (std::filesystem::temp_directory_path() / name).string(); }

// kind: RGB 8-bit interleaved, 1-bit grey packed, or 8-bit indices.
enum class Kind { rgb, bilevel, mapped };
// Rows are stored top to bottom with no gap, line bytes each, so pixels holds line * height bytes.
// A bilevel row packs eight pixels to a byte. Empty pixels mark a page that could not be had, and
// callers test for that before using it.
struct Page {
    Kind kind = Kind::rgb;
    int width = 0, height = 0;
    std::size_t line = 0;
    Bytes pixels;
};

// Spreads each grey level over three channels by different formulas. A pixel with v = 200 at x =
// 10 becomes 200, 155 (255 - 100) and 98 (610 & 255).
Page colour_page() {
    const auto& g = benchsupport::a4_grey_page_300dpi();
    Page p;
    p.width = g.width;
    p.height = g.height;
    p.line = std::size_t(g.width) * 3;
    p.pixels.resize(p.line * std::size_t(g.height));
    for (std::size_t y = 0; y < std::size_t(g.height); ++y)
        for (std::size_t x = 0; x < std::size_t(g.width); ++x) {
            const int v = g.pixels[y * std::size_t(g.width) + x];
            std::uint8_t* d = &p.pixels[y * p.line + 3 * x];
            d[0] = std::uint8_t(v);
            d[1] = std::uint8_t(255 - v / 2);
            // The x term keeps blue changing along a row even where the grey is flat: on white (v
            // = 255) it runs 253, 254, 255, 0 for x = 0 to 3.
            d[2] = std::uint8_t((v * 3 + int(x)) & 255);
        }
    return p;
}

// The grey level itself serves as the palette index, one byte per pixel. The colours are not kept
// in the page: write_ours and giflib_write each build the same 256 entries.
Page mapped_page() {
    const auto& g = benchsupport::a4_grey_page_300dpi();
    Page p;
    p.kind = Kind::mapped;
    p.width = g.width;
    p.height = g.height;
    p.line = std::size_t(g.width);
    p.pixels.assign(g.pixels.begin(), g.pixels.end());
    return p;
}

// Reads a PNG with libpng alone into packed rows (no transformation).
bool libpng_read(const std::string& file, Page& p) {
    FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    bool ok = false;
    // A libpng error jumps back here with a non-zero value and lands on the clean-up below. ok is
    // set after the last libpng call in the block, so a jump finds it still false.
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, f);
        png_read_info(png, info);
        p.width = int(png_get_image_width(png, info));
        p.height = int(png_get_image_height(png, info));
        // Valid once png_read_info has run. With no transformation asked for, a 1-bit row takes
        // its width divided by 8, rounded up. On later calls with the same Page the resize below
        // finds the size already right and allocates nothing. kind is left for the caller to set.
        p.line = png_get_rowbytes(png, info);
        p.pixels.resize(p.line * std::size_t(p.height));
        for (int y = 0; y < p.height; ++y) png_read_row(png, p.pixels.data() + std::size_t(y) * p.line, nullptr);
        ok = true;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return ok;
}

// Writes the page with libpng alone with writepng's settings for it (sRGB for colour,
// gAMA 1.0 for grey), row by row.
bool libpng_write(const Page& p, const std::string& file) {
    FILE* f = std::fopen(file.c_str(), "wb");
    if (f == nullptr) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    bool ok = false;
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, f);
        const bool rgb = p.kind == Kind::rgb;
        // Whatever is not rgb is written as 1-bit grey, so a mapped page must not come here; the
        // callers send that one to giflib_write.
        png_set_IHDR(png, info, png_uint_32(p.width), png_uint_32(p.height), rgb ? 8 : 1,
                     rgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        // The colour chunks have to be set before png_write_info writes the header chunks. They
        // are part of the byte comparison in file_of, so they must agree with the photometry that
        // write_ours puts in its header.
        if (rgb)
            png_set_sRGB_gAMA_and_cHRM(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
        else
            png_set_gAMA(png, info, 1.0);
        png_write_info(png, info);
        for (int y = 0; y < p.height; ++y) png_write_row(png, p.pixels.data() + std::size_t(y) * p.line);
        png_write_end(png, nullptr);
        ok = true;
    }
    png_destroy_write_struct(&png, &info);
    // fclose comes first in the expression so that it also runs after a libpng error, and so that
    // a failed final flush counts as a failed write.
    return std::fclose(f) == 0 && ok;
}

// Ties the release of h.rest to the scope, so the early return in write_ours frees it as well as
// the normal one.
struct HeaderOwner {
    QEngGenericHeader h{};
    ~HeaderOwner() { QEHdrFree(h.rest); }
};

// Feeds the page to a writer by name in chunks of 64 lines.
bool write_ours(const char* op, const Page& p, const std::string& file) {
    // Declared before everything else in the function, so the header is released last, after
    // QEngCallEnd has finished the writer that was started over it.
    HeaderOwner o;
    QEngGenericHeader& h = o.h;
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = p.kind == Kind::rgb ? 3 : 1;
    // Each part needs its depth before QEngHeaderFillInBytes runs below, since the line size is
    // worked out from it: three parts of 8 bits at 2480 pixels make 7440 bytes.
    for (unsigned i = 0; i < h.imageParts; ++i) h.bitsPerSample[i] = p.kind == Kind::bilevel ? 1 : 8;
    h.dimCount = 2;
    h.dims[0] = std::uint32_t(p.width);
    h.dims[1] = std::uint32_t(p.height);
    h.interleave = p.kind == Kind::rgb ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE;
    // Colour is declared sRGB and grey linear, which matches the sRGB and gAMA 1.0 settings of
    // libpng_write. A change on one side alone would make the comparison in file_of fail.
    h.photometry = p.kind == Kind::rgb ? QENG_COLOR_SRGB : p.kind == Kind::bilevel ? QENG_COLOR_GRAY_LINEAR : QENG_COLOR_BUILD_MAP;
    QEngHeaderFillInBytes(reinterpret_cast<QEngHeaderStruct*>(&h));
    if (p.kind == Kind::mapped) {
        std::vector<std::int32_t> v;
        // A flat list of 768 values, three per entry: entry 100 is 100, 155, 188 (700 & 255).
        // giflib_write uses the same formula, so both GIF writers store the same palette.
        for (int i = 0; i < 256; ++i) v.insert(v.end(), {i, 255 - i, (i * 7) & 255});
        QEngColormap* cm = QEngAllocColormap();
        if (cm == nullptr || QEngSetColormapData(cm, 256, 3, nullptr, "sRGB", v.data(), 1) != 1 ||
            QEngSaveColormap(reinterpret_cast<QEngHeaderStruct*>(&h), cm) != 1)
            return false;
        cm->free(cm);
    }
    QEngHeaderStruct* inputs[2] = {reinterpret_cast<QEngHeaderStruct*>(&h), nullptr};
    // Each argument is a keyword, its values and a closing 0; QENG_ARGV_END closes the whole list.
    // The header list above is closed by a null pointer.
    Words args = {w("filename:s"), w(file.c_str()), 0, w("input:h"), w(inputs), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    bool ok = QEngCallInitByName(op, args.data(), &st) == 1;
    // For 3508 lines this makes 54 chunks of 64 and a last one of 52. At y = 3456 the sum y + n
    // reaches 3508, which is what sets QENG_CHUNK_LAST.
    for (int y = 0; ok && y < p.height; y += 64) {
        const int n = std::min(64, p.height - y);
        QEngChunk& c = *st->inChunks[0];
        // Clears the fields left from the previous round, so only the four set below carry a
        // value.
        c = QEngChunk{};
        c.data = const_cast<std::uint8_t*>(p.pixels.data()) + std::size_t(y) * p.line;
        c.bytes = int(std::size_t(n) * p.line);
        c.lines = n;
        c.flags = y + n >= p.height ? QENG_CHUNK_LAST : 0;
        ok = QEngCallProcess(st) == 1;
    }
    // The end call stands before ok in the expression, so a state that was made is ended even
    // after a failure, and an error while finishing the file fails the write.
    if (st != nullptr) ok = QEngCallEnd(st) == 1 && ok;
    return ok;
}

// Reads a file through a reader by name, the rows copied out as a consumer would.
bool read_ours(const char* op, const std::string& file, Bytes& out) {
    Words args = {w("filename:s"), w(file.c_str()), 0, w("nocomment:"), 0, QENG_ARGV_END};
    // Drops the two words at index 3 and 4, the valueless nocomment keyword and its closing 0, so
    // that argument goes to readgif and not to readpng. Any word added ahead of it shifts these
    // positions.
    if (std::strcmp(op, "readpng") == 0) args.erase(args.begin() + 3, args.begin() + 5);
    QEngState* st = nullptr;
    bool ok = QEngCallInitByName(op, args.data(), &st) == 1;
    std::size_t at = 0;
    while (ok) {
        ok = QEngCallProcess(st) == 1;
        if (!ok) break;
        const QEngChunk& c = *st->outChunks[0];
        // A chunk that would run past the end of out is not copied, but its bytes are still
        // counted below. Too much data therefore ends as a size mismatch and a false result, not
        // as an overrun.
        if (c.bytes > 0 && at + std::size_t(c.bytes) <= out.size()) std::memcpy(out.data() + at, c.data, std::size_t(c.bytes));
        at += std::size_t(std::max(c.bytes, 0));
        if (c.flags & QENG_CHUNK_LAST) break;
    }
    if (st != nullptr) QEngCallEnd(st);
    return ok && at == out.size();
}

// Takes the first image of the file as palette indices, one byte per pixel. The palette is not
// looked at, so a comparison with the result covers the indices alone.
bool giflib_read(const std::string& file, Bytes& out) {
    int err = 0;
    GifFileType* g = DGifOpenFileName(file.c_str(), &err);
    if (g == nullptr) return false;
    const bool ok = DGifSlurp(g) == GIF_OK && g->ImageCount >= 1;
    if (ok) {
        const SavedImage& im = g->SavedImages[0];
        // Copied out here because DGifCloseFile frees the saved images.
        out.assign(im.RasterBits, im.RasterBits + std::size_t(im.ImageDesc.Width) * std::size_t(im.ImageDesc.Height));
    }
    DGifCloseFile(g, &err);
    return ok;
}

bool giflib_write(const Page& p, const std::string& file) {
    int err = 0;
    GifFileType* g = EGifOpenFileName(file.c_str(), false, &err);
    if (g == nullptr) return false;
    GifColorType colours[256];
    for (int i = 0; i < 256; ++i) colours[i] = GifColorType{GifByteType(i), GifByteType(255 - i), GifByteType((i * 7) & 255)};
    ColorMapObject* map = GifMakeMapObject(256, colours);
    // The palette goes in with the screen descriptor as the global one, and the null map of the
    // image descriptor makes the image use it. GIF order is fixed: screen, then image, then the
    // lines, and the && chain stops at the first failure.
    bool ok = EGifPutScreenDesc(g, p.width, p.height, 8, 0, map) == GIF_OK &&
              EGifPutImageDesc(g, 0, 0, p.width, p.height, false, nullptr) == GIF_OK;
    for (int y = 0; ok && y < p.height; ++y)
        ok = EGifPutLine(g, const_cast<GifPixelType*>(p.pixels.data()) + std::size_t(y) * p.line, p.width) == GIF_OK;
    // giflib keeps its own copy of the map, so ours can go before the file is closed.
    GifFreeMapObject(map);
    return EGifCloseFile(g, &err) == GIF_OK && ok;
}

// Index 0 is the colour page, 1 the corpus page and 2 the mapped page. The two built pages are
// made together on the first call, whichever index is asked for.
const Page& page(int which) {
    static const Page colour = colour_page(), mapped = mapped_page();
    static Page rabi;
    static bool rabi_read = false;
    if (which == 1 && !rabi_read) {
        // Set before the attempt, so the file is tried once and not again for each benchmark.
        // Without a corpus directory rabi keeps its empty pixels and its benchmarks are skipped.
        rabi_read = true;
        const auto dir = testsupport::corpus_dir();
        if (!dir.empty() && libpng_read((dir / "rabi.png").string(), rabi)) rabi.kind = Kind::bilevel;
    }
    return which == 0 ? colour : which == 1 ? rabi : mapped;
}

// Our file of the page, checked once: the same bytes as libpng alone, or (GIF) the page
// as giflib reads it.
const std::string& file_of(int which) {
    // An empty name means the file has not been made yet. The name is filled in only after the
    // checks have passed, so later benchmarks get a verified file without repeating the work.
    static std::string names[3];
    std::string& f = names[which];
    if (!f.empty()) return f;
    const Page& p = page(which);
    const bool gif = which == 2;
    const std::string name = temp_file(std::string("pnggifbench_") + std::to_string(which) + (gif ? ".gif" : ".png"));
    // A failure here or in the checks below stops the whole program. Callers must therefore have
    // made sure that the engine is ready and the page is not empty.
    if (p.pixels.empty() || !write_ours(gif ? "writegif" : "writepng", p, name)) std::abort();
    if (gif) {
        Bytes back;
        if (!giflib_read(name, back) || back != p.pixels) std::abort();
    } else {
        const std::string ref = temp_file("pnggifbench_ref.png");
        // Comparing whole files covers the settings and chunk order as well as the pixels. Both
        // PNG pages share the one reference name, as it is rewritten just before each comparison.
        if (!libpng_write(p, ref) || testsupport::read_file(ref) != testsupport::read_file(name)) std::abort();
    }
    f = name;
    return f;
}

// The script prints the seconds it measured itself. A failed run gives -1 and output that is not a
// number gives 0, so callers treat anything not above 0 as a failure.
double pillow_seconds(const std::string& args) {
    const std::string script = (testsupport::source_dir() / "bench/imgforge/io/png_gif_pillow.py").string();
    std::string printed;
    if (testsupport::run(testsupport::python() + " " + script + " " + args, &printed) != 0) return -1;
    return std::atof(printed.c_str());
}

void read_ours_bench(benchmark::State& s, int which) {
    if (!engine_ready()) return s.SkipWithError("engine");
    const Page& p = page(which);
    if (p.pixels.empty()) return s.SkipWithError("no corpus page");
    const std::string& f = file_of(which);
    // The size is what read_ours checks the total against, and the one buffer serves all
    // iterations, so its allocation is not timed.
    Bytes out(p.pixels.size());
    for (auto _ : s)
        if (!read_ours(which == 2 ? "readgif" : "readpng", f, out)) return s.SkipWithError("reader");
    // Compared after the loop to keep it out of the timing; it sees the rows of the last
    // iteration.
    if (out != p.pixels) return s.SkipWithError("wrong pixels");
    s.SetBytesProcessed(std::int64_t(s.iterations()) * std::int64_t(out.size()));
}

void read_peer_bench(benchmark::State& s, int which) {
    // The peer needs the engine too, because the file it reads is made by our own writer in
    // file_of.
    if (!engine_ready()) return s.SkipWithError("engine");
    const Page& p = page(which);
    if (p.pixels.empty()) return s.SkipWithError("no corpus page");
    const std::string& f = file_of(which);
    // Kept outside the loop so that the peers reuse their output buffers as our reader does.
    Page got;
    Bytes gif;
    for (auto _ : s)
        if (which == 2 ? !giflib_read(f, gif) : !libpng_read(f, got)) return s.SkipWithError("peer");
    s.SetBytesProcessed(std::int64_t(s.iterations()) * std::int64_t(p.pixels.size()));
}

void write_ours_bench(benchmark::State& s, int which) {
    if (!engine_ready()) return s.SkipWithError("engine");
    const Page& p = page(which);
    if (p.pixels.empty()) return s.SkipWithError("no corpus page");
    (void)file_of(which);
    // A name of its own, so the timed writes leave alone the checked file that the read benchmarks
    // use.
    const std::string f = temp_file(which == 2 ? "pnggifbench_w.gif" : "pnggifbench_w.png");
    for (auto _ : s)
        if (!write_ours(which == 2 ? "writegif" : "writepng", p, f)) return s.SkipWithError("writer");
    s.SetBytesProcessed(std::int64_t(s.iterations()) * std::int64_t(p.pixels.size()));
    s.counters["file_kB"] = double(std::filesystem::file_size(f)) / 1024.0;
}

void write_peer_bench(benchmark::State& s, int which) {
    if (!engine_ready()) return s.SkipWithError("engine");
    const Page& p = page(which);
    if (p.pixels.empty()) return s.SkipWithError("no corpus page");
    const std::string f = temp_file(which == 2 ? "pnggifbench_p.gif" : "pnggifbench_p.png");
    for (auto _ : s)
        if (which == 2 ? !giflib_write(p, f) : !libpng_write(p, f)) return s.SkipWithError("peer");
    // Throughput counts the uncompressed pixels, not the file size, so rows for the same page can
    // be compared whatever each writer's compression achieves.
    s.SetBytesProcessed(std::int64_t(s.iterations()) * std::int64_t(p.pixels.size()));
    s.counters["file_kB"] = double(std::filesystem::file_size(f)) / 1024.0;
}

void read_pillow(benchmark::State& s, int which) {
    if (!engine_ready()) return s.SkipWithError("engine");
    const Page& p = page(which);
    if (p.pixels.empty()) return s.SkipWithError("no corpus page");
    const double t = pillow_seconds("decode " + file_of(which) + " 3");
    if (t <= 0) return s.SkipWithError("pillow");
    // The time is the one the script reported, so starting Python and reading its output are left
    // out.
    for (auto _ : s) s.SetIterationTime(t);
    s.SetBytesProcessed(std::int64_t(s.iterations()) * std::int64_t(p.pixels.size()));
}

void write_pillow(benchmark::State& s, int which) {
    const Page& p = page(which);
    if (p.pixels.empty()) return s.SkipWithError("no corpus page");
    // Lives until the function returns, so the output is still there when its size is read at the
    // end.
    testsupport::TempDir dir;
    testsupport::write_file(dir / "in.raw", p.pixels);
    // Pillow's mode names for 8-bit RGB, 1-bit and palette images. For P the script is handed the
    // indices alone; no palette is passed on the command line.
    const char* mode = which == 0 ? "RGB" : which == 1 ? "1" : "P";
    const std::string out = (dir / (which == 2 ? "out.gif" : "out.png")).string();
    const double t = pillow_seconds("encode " + (dir / "in.raw").string() + " " + std::to_string(p.width) + " " +
                                    std::to_string(p.height) + " " + mode + " 3 " + out + (which == 2 ? " GIF" : " PNG"));
    if (t <= 0) return s.SkipWithError("pillow");
    for (auto _ : s) s.SetIterationTime(t);
    s.SetBytesProcessed(std::int64_t(s.iterations()) * std::int64_t(p.pixels.size()));
    s.counters["file_kB"] = double(std::filesystem::file_size(out)) / 1024.0;
}

// The last argument is the index given to page(). The names here are repeated as text in the
// BENCHROWS list below, as in read_ours_bench/png_colour_ours, so a rename has to be made in both
// places.
BENCHMARK_CAPTURE(read_ours_bench, png_colour_ours, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_peer_bench, png_colour_libpng, 0)->Unit(benchmark::kMillisecond);
// Manual time takes the value from SetIterationTime. One fixed iteration keeps the library from
// calling the function again to fill its minimum time, which would start Python each time.
BENCHMARK_CAPTURE(read_pillow, png_colour_pillow, 0)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_ours_bench, png_rabi_ours, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_peer_bench, png_rabi_libpng, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_pillow, png_rabi_pillow, 1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write_ours_bench, png_colour_ours, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write_peer_bench, png_colour_libpng, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write_pillow, png_colour_pillow, 0)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write_ours_bench, png_rabi_ours, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write_peer_bench, png_rabi_libpng, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write_pillow, png_rabi_pillow, 1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_ours_bench, gif_256_ours, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_peer_bench, gif_256_giflib, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_pillow, gif_256_pillow, 2)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write_ours_bench, gif_256_ours, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write_peer_bench, gif_256_giflib, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(write_pillow, gif_256_pillow, 2)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// No goal is set: ours prints beside the library alone and beside Pillow.
BENCHROWS(benchrows::info("read_ours_bench/png_colour_ours", "read_peer_bench/png_colour_libpng"),
          benchrows::info("read_ours_bench/png_colour_ours", "read_pillow/png_colour_pillow"),
          benchrows::info("read_ours_bench/png_rabi_ours", "read_peer_bench/png_rabi_libpng"),
          benchrows::info("read_ours_bench/png_rabi_ours", "read_pillow/png_rabi_pillow"),
          benchrows::info("write_ours_bench/png_colour_ours", "write_peer_bench/png_colour_libpng"),
          benchrows::info("write_ours_bench/png_colour_ours", "write_pillow/png_colour_pillow"),
          benchrows::info("write_ours_bench/png_rabi_ours", "write_peer_bench/png_rabi_libpng"),
          benchrows::info("write_ours_bench/png_rabi_ours", "write_pillow/png_rabi_pillow"),
          benchrows::info("read_ours_bench/gif_256_ours", "read_peer_bench/gif_256_giflib"),
          benchrows::info("read_ours_bench/gif_256_ours", "read_pillow/gif_256_pillow"),
          benchrows::info("write_ours_bench/gif_256_ours", "write_peer_bench/gif_256_giflib"),
          benchrows::info("write_ours_bench/gif_256_ours", "write_pillow/gif_256_pillow"));

}  // namespace

BENCHROWS_MAIN();
