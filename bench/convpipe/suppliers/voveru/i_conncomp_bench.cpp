// Connected components of 300 dpi bilevel pages, 4- and 8-connected: our box finder and
// our component finder (which also keeps every run) beside Leptonica's pixConnComp (boxes
// only) on the same page in the same run. Pages: the generated A4 text page and the
// sample scans, read through libtiff. Before timing, the component counts of both
// libraries must agree.
#include "ipconncomp.h"
#include "ipwstate.h"

#include "pages.h"
#include "testsupport.h"
#include "rows.h"

#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#ifdef HAVE_LEPTONICA
#include <leptonica/allheaders.h>
#endif

namespace {

// A page as 32-bit words, first pixel in the most significant bit, 1 = black.
struct WordPage {
    std::string name;
    // words is the length of a row in 32-bit words, not of the whole page.
    int width = 0, height = 0, words = 0;
    // Rows follow one another without gaps, so row y starts at y * words.
    std::vector<std::uint32_t> bits;
    double megapixels() const { return double(width) * height / 1e6; }
};

// Packs byte rows, first pixel in the top bit, into words. A row shorter than the page leaves
// zeros, and bytes beyond the last word are dropped.
WordPage from_bytes(const std::string& name, int width, int height,
                    const std::vector<std::vector<std::uint8_t>>& rows) {
    WordPage p{name, width, height, (width + 31) / 32, {}};
    p.bits.assign(std::size_t(p.words) * std::size_t(height), 0);
    // Byte 5 lands in word 1 shifted left by 16. For a width of 33 a row has two words, and the
    // mask below is ~0u << 31, which keeps one bit of the second. A width that is a multiple of 32
    // skips the mask, as a shift by 32 would be undefined.
    for (int y = 0; y < height; ++y)
        for (std::size_t b = 0; b < rows[std::size_t(y)].size() && b / 4 < std::size_t(p.words); ++b)
            p.bits[std::size_t(y) * std::size_t(p.words) + b / 4] |=
                std::uint32_t(rows[std::size_t(y)][b]) << (24 - 8 * (b % 4));
    // Clear the bits past the width so neither library sees pixels that are not there.
    if (width % 32)
        for (int y = 0; y < height; ++y)
            p.bits[std::size_t(y) * std::size_t(p.words) + std::size_t(p.words) - 1] &=
                ~0u << (32 - width % 32);
    return p;
}

// Returns false for a file that cannot be opened or read, is not one bit per sample, or has a side
// of zero or above 20000. *out is written only on success.
bool read_tiff(const std::string& path, WordPage* out) {
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    // Returning 1 tells libtiff the message is dealt with, so nothing is printed. The handlers
    // belong to this one open file, not to the whole process.
    TIFFOpenOptionsSetErrorHandlerExtR(opts, [](TIFF*, void*, const char*, const char*,
                                                va_list) { return 1; }, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, [](TIFF*, void*, const char*, const char*,
                                                  va_list) { return 1; }, nullptr);
    TIFF* t = TIFFOpenExt(path.c_str(), "r", opts);
    TIFFOpenOptionsFree(opts);
    if (!t) return false;
    std::uint32_t w = 0, h = 0;
    std::uint16_t bps = 0, photometric = PHOTOMETRIC_MINISWHITE;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(t, TIFFTAG_PHOTOMETRIC, &photometric);
    if (bps != 1 || w == 0 || h == 0 || w > 20000 || h > 20000) {
        TIFFClose(t);
        return false;
    }
    // At the limit of 20000 x 20000 one-bit pixels the rows take about 50 MB.
    std::vector<std::vector<std::uint8_t>> rows(h, std::vector<std::uint8_t>(std::size_t(TIFFScanlineSize(t))));
    // Rows are read in order from the top, since compressed data cannot in general be entered at
    // any row.
    for (std::uint32_t y = 0; y < h; ++y) {
        if (TIFFReadScanline(t, rows[y].data(), y) < 0) {
            TIFFClose(t);
            return false;
        }
        // In a min-is-black file a 1 is white, so the bytes are inverted to make 1 black. This
        // also flips the padding bits at the row's end, which from_bytes then clears.
        if (photometric == PHOTOMETRIC_MINISBLACK)
            for (auto& b : rows[y]) b = std::uint8_t(~b);
    }
    TIFFClose(t);
    // Without a slash the result is npos, and npos + 1 wraps to 0, so the whole path becomes the
    // name.
    const auto slash = path.find_last_of('/');
    *out = from_bytes(path.substr(slash + 1), int(w), int(h), rows);
    return true;
}

// The A4 page comes first, so index 0 exists even without a corpus. A scan that cannot be read is
// left out and those after it move up, so an index does not stand for a fixed file; the label
// gives the name.
const std::vector<WordPage>& pages() {
    static const std::vector<WordPage> all = [] {
        std::vector<WordPage> v;
        const auto& a4 = benchsupport::a4_text_page_300dpi();
        std::vector<std::vector<std::uint8_t>> rows(std::size_t(a4.height));
        for (int y = 0; y < a4.height; ++y)
            rows[std::size_t(y)].assign(a4.bits.begin() + std::ptrdiff_t(std::size_t(y) * a4.bytes_per_row),
                                        a4.bits.begin() + std::ptrdiff_t(std::size_t(y + 1) * a4.bytes_per_row));
        v.push_back(from_bytes("a4_text", a4.width, a4.height, rows));
        const auto corpus = testsupport::corpus_dir();
        if (!corpus.empty())
            for (const char* name : {"feyn.tif", "pageseg1.tif", "scots-frag.tif", "witten.tif"}) {
                WordPage p;
                if (read_tiff((corpus / name).string(), &p)) v.push_back(std::move(p));
            }
        return v;
    }();
    return all;
}

// One state shared by all runs, created on first use and kept until the process ends.
IPWState* state() {
    static IPWState* st = [] {
        IPWState* s = nullptr;
        if (ipwCreateState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                           nullptr, &s) != 0)
            std::abort();
        return s;
    }();
    return st;
}

struct Box {
    std::int32_t x, y, w, h;
};

// client must be the vector passed by ours_boxes, as the cast is unchecked.
int keep_box(IPWState*, void* client, int32_t x, int32_t y, int32_t w, int32_t h, int64_t,
             int32_t, int32_t, int32_t) {
    static_cast<std::vector<Box>*>(client)->push_back({x, y, w, h});
    return 0;
}

// Only counts, and ignores the runs it is handed, so the timing is almost wholly the finder's own
// work.
int count_component(IPWState*, void* client, int32_t, int32_t, int32_t, int32_t, int64_t,
                    int32_t, const CCRun*) {
    ++*static_cast<std::size_t*>(client);
    return 0;
}

// The row stride is passed in bytes, hence words * 4. The reserve holds 16384 boxes before the
// vector has to grow; it is made anew on each call, so its cost is timed. conn is 0 for
// 4-connected and 1 for 8-connected.
std::size_t ours_boxes(const WordPage& p, int conn) {
    std::vector<Box> boxes;
    boxes.reserve(1 << 14);
    if (ccFindBoxes(state(), p.bits.data(), p.words * 4, 0, 0, p.width, p.height, 0, 0, conn,
                    &boxes, keep_box, nullptr) != 0)
        std::abort();
    return boxes.size();
}

std::size_t ours_components(const WordPage& p, int conn) {
    std::size_t n = 0;
    if (ccFindComponents(state(), p.bits.data(), p.words * 4, 0, 0, p.width, p.height, 0, 0,
                         conn, &n, count_component, nullptr) != 0)
        std::abort();
    return n;
}

#ifdef HAVE_LEPTONICA
struct PixDeleter {
    void operator()(PIX* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<PIX, PixDeleter>;

// Words are copied unchanged, because Leptonica also keeps the first pixel in the most significant
// bit of a 32-bit word. The destination steps by the PIX's own words per line.
PixPtr to_pix(const WordPage& p) {
    PixPtr pix(pixCreate(p.width, p.height, 1));
    l_uint32* data = pixGetData(pix.get());
    const int wpl = pixGetWpl(pix.get());
    for (int y = 0; y < p.height; ++y)
        for (int i = 0; i < p.words; ++i)
            data[y * wpl + i] = p.bits[std::size_t(y) * std::size_t(p.words) + std::size_t(i)];
    return pix;
}

// The null second argument asks for boxes alone, without an image of each component. Releasing the
// boxes is part of the timed call.
std::size_t leptonica_boxes(PIX* pix, int conn) {
    BOXA* boxa = pixConnComp(pix, nullptr, conn ? 8 : 4);
    const std::size_t n = std::size_t(boxaGetCount(boxa));
    boxaDestroy(&boxa);
    return n;
}
#endif

// Shared by both of our finders. One untimed call gives the count to compare with Leptonica's; a
// difference marks the run as failed and returns before anything is timed.
void run_ours(benchmark::State& s, std::size_t (*find)(const WordPage&, int)) {
    const WordPage& p = pages()[std::size_t(s.range(0))];
    const int conn = int(s.range(1));
    s.SetLabel(p.name + (conn ? " 8-conn" : " 4-conn"));
    std::size_t n = find(p, conn);
#ifdef HAVE_LEPTONICA
    {
        // The inner block releases this copy before the loop starts.
        PixPtr pix = to_pix(p);
        if (n != leptonica_boxes(pix.get(), conn)) {
            s.SkipWithError("component count differs from Leptonica's");
            return;
        }
    }
#endif
    for (auto _ : s) benchmark::DoNotOptimize(n = find(p, conn));
    s.counters["components"] = double(n);
    // kIsRate divides by the measured time: 100 iterations over an 8 megapixel page in 2 seconds
    // give 400.
    s.counters["Mpixel/s"] =
        benchmark::Counter(p.megapixels() * double(s.iterations()), benchmark::Counter::kIsRate);
}

void boxes_ours(benchmark::State& s) { run_ours(s, ours_boxes); }
void components_ours(benchmark::State& s) { run_ours(s, ours_components); }

#ifdef HAVE_LEPTONICA
void boxes_leptonica(benchmark::State& s) {
    const WordPage& p = pages()[std::size_t(s.range(0))];
    const int conn = int(s.range(1));
    s.SetLabel(p.name + (conn ? " 8-conn" : " 4-conn"));
    setMsgSeverity(L_SEVERITY_NONE);
    // Converted once before the loop, so only the component search is timed.
    PixPtr pix = to_pix(p);
    std::size_t n = 0;
    for (auto _ : s) benchmark::DoNotOptimize(n = leptonica_boxes(pix.get(), conn));
    s.counters["components"] = double(n);
    s.counters["Mpixel/s"] =
        benchmark::Counter(p.megapixels() * double(s.iterations()), benchmark::Counter::kIsRate);
}
#endif

// Runs while the benchmarks are being registered, before main, so the pages are loaded then. The
// function-local static in pages() makes that independent of initialization order.
void page_args(benchmark::internal::Benchmark* b) {
    for (int i = 0; i < int(pages().size()); ++i)
        for (int conn : {0, 1}) b->Args({i, conn});
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(boxes_ours)->Apply(page_args);
BENCHMARK(components_ours)->Apply(page_args);
#ifdef HAVE_LEPTONICA
BENCHMARK(boxes_leptonica)->Apply(page_args);
#endif

}  // namespace

// No goal is set: each beside its peers, for information.
static const bool conncomp_rows = [] {
    for (int i = 0; i < int(pages().size()); ++i)
        for (int conn : {0, 1}) {
            // Must match the names page_args produces: "/2/1" is the third page, 8-connected. Both
            // of our finders are set against the same Leptonica run.
            const std::string n = "/" + std::to_string(i) + "/" + std::to_string(conn);
            benchrows::add({benchrows::info("boxes_ours" + n, "boxes_leptonica" + n),
                            benchrows::info("components_ours" + n, "boxes_leptonica" + n)});
        }
    return true;
}();

BENCHROWS_MAIN();
