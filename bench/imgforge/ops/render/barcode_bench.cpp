// barscan beside libzbar over the three sample scans (feyn.tif bilevel, lucasta.047.jpg
// grey, 1555.007.jpg colour), each with a zint Code 39 symbol of AB12 pasted in by
// ImageMagick and given to both as 8-bit grey lines:
//   barscan, one line in five (increment 5), through the call protocol in 32-line chunks
//   libzbar's zbar_scan_image with Code 39 alone enabled, y-density 5, x-density 0
// goal: ours <= 1.0 x libzbar's time. Each reader's result is checked once before timing
// (AB12 found).
// And 1,000 PDF417 symbols of 200 bytes (4 columns, level 2; modules of 2 pixels, rows of 6
// lines: libzint's image, which lacks only our 2 quiet modules a side), drawn by "barcode"
// through the call protocol beside libzint's ZBarcode_Encode_and_Buffer of the same data at
// scale 1, for bytes 128-255 and for bytes 1-255; goal: ours <= 1.0 x libzint's time. The
// first symbol of each is drawn once before timing, its pixel count a counter. One run.
#include <benchmark/benchmark.h>

#include <zbar.h>
#include <zint.h>

using namespace zbar;  // the C API lives in this namespace under C++

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine_session.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_state.h"
#include "rows.h"
#include "testsupport.h"

namespace {

constexpr int chunk_lines = 32;
const std::string folder = "/tmp/imgf_barcode_bench";

struct Page {
    std::string name;
    int width = 0, height = 0;
    std::vector<std::uint8_t> grey;
};

// Reads a binary PGM (P5, 8 bits) as ImageMagick writes it.
bool read_pgm(const std::string& path, Page& p) {
    std::ifstream f(path, std::ios::binary);
    std::string magic;
    int top = 0;
    f >> magic >> p.width >> p.height >> top;
    f.get();
    if (magic != "P5" || top != 255 || p.width < 1 || p.height < 1) return false;
    p.grey.resize(std::size_t(p.width) * std::size_t(p.height));
    f.read(reinterpret_cast<char*>(p.grey.data()), std::streamsize(p.grey.size()));
    return bool(f);
}

const std::vector<Page>& pages() {
    static const std::vector<Page> all = [] {
        std::vector<Page> out;
        if (std::system(("mkdir -p " + folder + " && zint -b 8 --notext --scale 2 -d AB12 -o " + folder +
                         "/z.png && convert " + folder + "/z.png -bordercolor white -border 40 " + folder + "/s.png")
                            .c_str()) != 0)
            return out;
        for (const char* name : {"feyn.tif", "lucasta.047.jpg", "1555.007.jpg"}) {
            const std::string src = (testsupport::corpus_dir() / name).string(), pgm = folder + "/" + name + ".pgm";
            if (std::system(("composite -geometry +120+140 " + folder + "/s.png " + src + " -colorspace gray -depth 8 -strip " +
                             pgm)
                                .c_str()) != 0)
                continue;
            Page p;
            p.name = name;
            if (read_pgm(pgm, p)) out.push_back(std::move(p));
        }
        return out;
    }();
    return all;
}

// The texts barscan gives for a page.
std::vector<std::string> barscan(const Page& p) {
    QEngGenericHeader h{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
    QEngInitGenericHeader(hs);
    h.imageParts = 1;
    h.bitsPerSample[0] = 8;
    h.dimCount = 2;
    h.dims[0] = unsigned(p.width);
    h.dims[1] = unsigned(p.height);
    h.interleave = QENG_INTERLEAVE_SCANLINE;
    h.photometry = QENG_COLOR_GRAY_LINEAR;
    QEngHeaderFillInBytes(hs);
    QEngHeaderStruct* inputs[2] = {hs, nullptr};
    QEngWord argv[] = {QEngWord("input:h"), QEngWord(inputs), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    std::vector<std::string> texts;
    bool ok = QEngCallInitByName("barscan", argv, &st) == 1;
    std::vector<unsigned char> records(256 * 16);
    const std::size_t line = std::size_t(p.width);
    for (int y = 0; ok && y <= p.height; y += chunk_lines) {
        const int n = std::min(chunk_lines, p.height - y);
        QEngChunk* c = st->inChunks[0];
        *c = QEngChunk{};
        c->data = n > 0 ? const_cast<std::uint8_t*>(p.grey.data()) + std::size_t(y) * line : nullptr;
        c->lines = std::max(n, 0);
        c->bytes = int(std::size_t(std::max(n, 0)) * line);
        c->flags = y + n >= p.height ? QENG_CHUNK_LAST : 0;
        const int r = QEngCallProcess(st);
        ok = r == 1 || r == 2;
        const QEngChunk* o = st->outChunks != nullptr ? st->outChunks[0] : nullptr;
        if (ok && o != nullptr && o->data != nullptr)
            for (int k = 0; k < o->lines; ++k) texts.emplace_back(reinterpret_cast<const char*>(o->data) + k * 256);
        if (o != nullptr && (o->flags & QENG_CHUNK_LAST) != 0) break;
        if (y + n >= p.height) y = p.height - chunk_lines;  // once more, for the records
    }
    if (st != nullptr) QEngCallEnd(st);
    return texts;
}

struct Zbar {
    zbar_image_scanner_t* scanner = zbar_image_scanner_create();
    Zbar() {
        zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
        zbar_image_scanner_set_config(scanner, ZBAR_CODE39, ZBAR_CFG_ENABLE, 1);
        zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_Y_DENSITY, 5);
        zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_X_DENSITY, 0);
    }
    ~Zbar() { zbar_image_scanner_destroy(scanner); }
    std::vector<std::string> scan(const Page& p) {
        zbar_image_t* img = zbar_image_create();
        zbar_image_set_format(img, zbar_fourcc('Y', '8', '0', '0'));
        zbar_image_set_size(img, unsigned(p.width), unsigned(p.height));
        zbar_image_set_data(img, p.grey.data(), p.grey.size(), nullptr);
        std::vector<std::string> texts;
        if (zbar_scan_image(scanner, img) > 0)
            for (const zbar_symbol_t* s = zbar_image_first_symbol(img); s != nullptr; s = zbar_symbol_next(s))
                texts.emplace_back(zbar_symbol_get_data(s));
        zbar_image_destroy(img);
        return texts;
    }
};

void read_page(benchmark::State& state, std::size_t page, bool ours) {
    static benchsupport::EngineSession engine;
    if (page >= pages().size()) {
        state.SkipWithError("the sample scan is absent");
        return;
    }
    const Page& p = pages()[page];
    Zbar zbar;
    const std::vector<std::string> found = ours ? barscan(p) : zbar.scan(p);
    if (std::find(found.begin(), found.end(), "AB12") == found.end()) {
        state.SkipWithError("AB12 was not read");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(ours ? barscan(p) : zbar.scan(p));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.grey.size()));
}

// 1,000 data strings of 200 bytes: bytes 128-255 (high), which both encoders byte-compact,
// so that the two draw the same symbol; or bytes 1-255 (mixed; a string argument holds no
// NUL), of which libzint puts runs in text compaction.
const std::vector<std::string>& symbol_data(bool high) {
    const auto make = [](int low) {
        std::vector<std::string> out;
        std::uint32_t x = 154;
        for (int k = 0; k < 1000; ++k) {
            std::string d(200, '\0');
            for (char& c : d) {
                x = x * 1664525u + 1013904223u;
                c = char(low + int((x >> 24) % unsigned(256 - low)));
            }
            out.push_back(std::move(d));
        }
        return out;
    };
    static const std::vector<std::string> high_bytes = make(128), mixed_bytes = make(1);
    return high ? high_bytes : mixed_bytes;
}

constexpr int pdf_columns = 4, pdf_level = 2, pdf_rows = 45;  // 2 + 167 + 8 codewords and 3 pads

// Draws one symbol through the call protocol; returns its width x height, or 0.
std::size_t draw_pdf417(const std::string& data) {
    static const int columns = pdf_columns, level = pdf_level, thickness = 2, height = pdf_rows * 6;
    QEngHeaderStruct* inputs[1] = {nullptr};
    QEngWord argv[] = {QEngWord("input:h"), QEngWord(inputs), 0,
                       QEngWord("data:s"), QEngWord(data.c_str()), 0,
                       QEngWord("type:s"), QEngWord("PDF417"), 0,
                       QEngWord("columns:i"), QEngWord(&columns), 0,
                       QEngWord("security:i"), QEngWord(&level), 0,
                       QEngWord("thickness:i"), QEngWord(&thickness), 0,
                       QEngWord("height:i"), QEngWord(&height), 0,
                       QENG_ARGV_END};
    QEngState* st = nullptr;
    std::size_t pixels = 0;
    if (QEngCallInitByName("barcode", argv, &st) == 1) {
        for (;;) {
            const int r = QEngCallProcess(st);
            const QEngChunk* o = st->outChunks != nullptr ? st->outChunks[0] : nullptr;
            if ((r != 1 && r != 2) || o == nullptr) {
                pixels = 0;
                break;
            }
            if (o->data != nullptr) pixels += std::size_t(o->bytes);
            if ((o->flags & QENG_CHUNK_LAST) != 0) break;
        }
    }
    if (st != nullptr) QEngCallEnd(st);
    return pixels;
}

std::size_t zint_pdf417(const std::string& data) {
    zint_symbol* s = ZBarcode_Create();
    s->symbology = BARCODE_PDF417;
    s->option_1 = pdf_level;
    s->option_2 = pdf_columns;
    s->input_mode = DATA_MODE;
    s->scale = 1;  // 2 pixels a module
    std::size_t pixels = 0;
    if (ZBarcode_Encode_and_Buffer(s, reinterpret_cast<const unsigned char*>(data.data()), int(data.size()), 0) < ZINT_ERROR)
        pixels = std::size_t(s->bitmap_width) * std::size_t(s->bitmap_height);
    ZBarcode_Delete(s);
    return pixels;
}

void draw_symbols(benchmark::State& state, bool ours, bool high) {
    static benchsupport::EngineSession engine;
    const std::vector<std::string>& data = symbol_data(high);
    const std::size_t pixels = ours ? draw_pdf417(data[0]) : zint_pdf417(data[0]);
    if (pixels == 0) {
        state.SkipWithError("the symbol was not drawn");
        return;
    }
    state.counters["pixels"] = double(pixels);
    for (auto _ : state)
        for (const std::string& d : data) benchmark::DoNotOptimize(ours ? draw_pdf417(d) : zint_pdf417(d));
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(data.size()));
}

BENCHMARK_CAPTURE(draw_symbols, barcode_pdf417_high, true, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(draw_symbols, libzint_pdf417_high, false, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(draw_symbols, barcode_pdf417_mixed, true, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(draw_symbols, libzint_pdf417_mixed, false, false)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(read_page, barscan_feyn, 0, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_page, libzbar_feyn, 0, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_page, barscan_lucasta, 1, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_page, libzbar_lucasta, 1, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_page, barscan_1555, 2, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(read_page, libzbar_1555, 2, false)->Unit(benchmark::kMillisecond);

BENCHROWS(benchrows::at_most("read_page/barscan_feyn", "read_page/libzbar_feyn", 1.0),
          benchrows::at_most("read_page/barscan_lucasta", "read_page/libzbar_lucasta", 1.0),
          benchrows::at_most("read_page/barscan_1555", "read_page/libzbar_1555", 1.0),
          benchrows::at_most("draw_symbols/barcode_pdf417_high", "draw_symbols/libzint_pdf417_high", 1.0),
          benchrows::at_most("draw_symbols/barcode_pdf417_mixed", "draw_symbols/libzint_pdf417_mixed", 1.0));

}  // namespace

BENCHROWS_MAIN();
