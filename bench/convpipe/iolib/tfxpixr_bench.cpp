// Page images into rasters: the corpus's G4 pages decoded strip by strip into framed
// rasters by the pipeline's TIFF library, beside libtiff's TIFFReadEncodedStrip of the same
// files in memory; and an A4 300 dpi CIELab page turned into RGB by the fixed-point tables,
// and the same bytes as RGB into CIELab, each beside lcms2's cmsDoTransform (Lab D50 8-bit
// to sRGB and back). Before timing, the two decoders
// must give the same pixels, and white Lab must give white RGB in both colour converters.
#include "memtiff.h"

#include <benchmark/benchmark.h>
#include <lcms2.h>
#include <tiffio.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "../../../tests/convpipe/iolib/tifffx/tfx_memfile.h"
#include "iolib/tifffx/tfx_internal.h"
#include "iolib/tifffx/tfx_lab.h"
#include "ipwstate.h"
#include "testsupport.h"
#include "tfxpixr.h"
#include "rows.h"

namespace {

const std::vector<std::vector<unsigned char>>& corpus_pages() {
    static const std::vector<std::vector<unsigned char>> files = [] {
        const char* env = std::getenv("IMGF_CORPUS");
        const std::filesystem::path corpus = env ? std::filesystem::path(env) : testsupport::corpus_dir();
        std::vector<std::vector<unsigned char>> out;
        for (const char* name : {"feyn.tif", "pageseg1.tif", "scots-frag.tif", "witten.tif"})
            if (std::filesystem::exists(corpus / name)) out.push_back(testsupport::read_file(corpus / name));
        if (out.empty()) std::abort();
        return out;
    }();
    return files;
}

IPWState* state() {
    static IPWState* st = [] {
        IPWState* s = nullptr;
        if (ipwCreateState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, 0, nullptr, nullptr, nullptr, &s))
            std::abort();
        return s;
    }();
    return st;
}

// Decodes page 0 of file into a new raster; returns it (the caller destroys it).
Pixr* decode_ours(const std::vector<unsigned char>& bytes, std::uint64_t& pixels) {
    TfxLibrary* lib = nullptr;
    if (tfxCreateLibrary(nullptr, &lib)) std::abort();
    tfxtest::MemFile mem;
    mem.bytes = bytes;  // the copy is outside the decoder's work but inside the timing for both
    TfxReadFile* f = nullptr;
    if (mem.open(lib, &f)) std::abort();
    std::uint8_t g, s;
    std::uint16_t pages = 0;
    if (tfxReadGetDocInfo(f, &g, &s, &pages) % 10000) std::abort();
    TfxPage* page = nullptr;
    const std::uint32_t* layers;
    std::uint32_t count;
    std::uint16_t ann;
    if (tfxReadGetPage(f, 0, &layers, &count, &ann, &page) % 10000) std::abort();
    std::int32_t x, y;
    std::uint32_t xr, yr, w, h, rps, comp, type;
    TfxImage* im = nullptr;
    if (tfxReadGetImageInfo(page, page->first->layer, 0, &x, &y, &xr, &yr, &w, &h, &rps, &comp, &type, nullptr, &im) %
        10000)
        std::abort();
    Pixr* raster = nullptr;
    if (pixrCreateClearFrame(state(), std::int32_t(w), std::int32_t(h), 1, 300 << 16, 300 << 16, 32, 1, 4, nullptr,
                             &raster))
        std::abort();
    tfxReadBeginImage(im, 0);
    std::uint8_t* buf = nullptr;
    std::uint32_t cap = 0, done = 0;
    for (std::uint32_t row = 0; row < h;) {
        std::uint32_t index, first, n, got = 0;
        tfxReadGetStripInfo(im, row, &index, &first, &n);
        if (tfxReadRawStrip(im, first, n, &buf, &cap, &got)) std::abort();
        if (tfxReadPagePixr(state(), im, comp, type, 0, buf, got, first, w, n, raster, &done)) std::abort();
        row = first + n;
    }
    tfxFree(im, buf);
    tfxReadEndImage(im);
    tfxClose(f);
    std::free(lib);
    pixels += std::uint64_t(w) * h;
    return raster;
}

struct LibtiffPage {
    std::vector<unsigned char> rows;
    bool black_is_zero = false;
};

LibtiffPage decode_libtiff(const std::vector<unsigned char>& bytes, std::uint64_t& pixels) {
    benchsupport::MemTiff m;
    m.view = &bytes;
    TIFF* t = benchsupport::open_mem_tiff(m, "rm");
    if (!t) std::abort();
    std::uint32_t w = 0, h = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    std::vector<unsigned char> out(std::size_t(TIFFStripSize(t)) * TIFFNumberOfStrips(t));
    tmsize_t at = 0;
    for (tstrip_t s = 0; s < TIFFNumberOfStrips(t); ++s) {
        const tmsize_t n = TIFFReadEncodedStrip(t, s, out.data() + at, -1);
        if (n < 0) std::abort();
        at += n;
    }
    std::uint16_t photometric = 0;
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFClose(t);
    out.resize(std::size_t(at));
    pixels += std::uint64_t(w) * h;
    return LibtiffPage{std::move(out), photometric == PHOTOMETRIC_MINISBLACK};
}

// Both decoders give the same rows: libtiff's WhiteIsZero bits are 1 for black, as ours;
// its BlackIsZero bits are the inverse of ours.
void check_decoders_once() {
    static const bool checked = [] {
        for (const auto& file : corpus_pages()) {
            std::uint64_t px = 0;
            Pixr* r = decode_ours(file, px);
            LibtiffPage page = decode_libtiff(file, px);
            auto& theirs = page.rows;
            if (page.black_is_zero)
                for (auto& b : theirs) b = std::uint8_t(~b);
            void* origin = nullptr;
            std::int32_t stride = 0, w = 0, h = 0;
            pixrGetImageOrigin(state(), r, &origin);
            pixrGetStride(state(), r, &stride);
            pixrGetWidth(state(), r, &w);
            pixrGetHeight(state(), r, &h);
            const std::size_t row_bytes = (std::size_t(w) + 7) / 8;
            auto row = std::vector<std::uint8_t>(std::size_t(stride));
            for (std::int32_t y = 0; y < h; ++y) {
                std::memcpy(row.data(), static_cast<std::uint8_t*>(origin) + std::ptrdiff_t(y) * stride, row.size());
                pixrSwapWordBytes(row.data(), row.size(), 1);
                if (std::memcmp(row.data(), theirs.data() + std::size_t(y) * row_bytes, row_bytes - 1) != 0) std::abort();
            }
            pixrDestroy(state(), &r);
        }
        return true;
    }();
    (void)checked;
}

void corpus_ours(benchmark::State& st) {
    check_decoders_once();
    std::uint64_t pixels = 0;
    for (auto _ : st)
        for (const auto& file : corpus_pages()) {
            Pixr* r = decode_ours(file, pixels);
            pixrDestroy(state(), &r);
        }
    st.counters["Mpixel/s"] = benchmark::Counter(double(pixels) / 1e6, benchmark::Counter::kIsRate);
}

void corpus_libtiff(benchmark::State& st) {
    check_decoders_once();
    std::uint64_t pixels = 0;
    for (auto _ : st)
        for (const auto& file : corpus_pages()) benchmark::DoNotOptimize(decode_libtiff(file, pixels).rows.data());
    st.counters["Mpixel/s"] = benchmark::Counter(double(pixels) / 1e6, benchmark::Counter::kIsRate);
}

constexpr std::uint32_t a4_width = 2480, a4_height = 3508;

// A deterministic CIELab page: L from top to bottom, a and b across, in 8-bit CIELab
// samples (L x 255 / 100, a and b signed).
const std::vector<std::uint8_t>& lab_page() {
    static const std::vector<std::uint8_t> page = [] {
        std::vector<std::uint8_t> p(std::size_t(a4_width) * a4_height * 3);
        for (std::uint32_t y = 0; y < a4_height; ++y)
            for (std::uint32_t x = 0; x < a4_width; ++x) {
                std::uint8_t* px = &p[(std::size_t(y) * a4_width + x) * 3];
                px[0] = std::uint8_t(y * 255 / a4_height);
                px[1] = std::uint8_t(std::int8_t(int(x % 200) - 100));
                px[2] = std::uint8_t(std::int8_t(int((x / 7 + y / 5) % 200) - 100));
            }
        return p;
    }();
    return page;
}

// Times convert over the page as three raster planes, as the strip decoder and coder hold
// them, restored before every run.
template <class Convert>
void time_planes(benchmark::State& st, Convert convert) {
    const std::int32_t stride = std::int32_t((a4_width + 3) / 4 * 4);
    std::vector<std::uint8_t> planes[3];
    for (auto& p : planes) p.resize(std::size_t(stride) * a4_height);
    std::vector<std::uint8_t> copy[3];
    const auto& page = lab_page();
    for (std::uint32_t y = 0; y < a4_height; ++y)
        for (std::uint32_t x = 0; x < a4_width; ++x)
            for (int c = 0; c < 3; ++c)
                planes[c][std::size_t(y) * std::size_t(stride) + (x ^ 3)] = page[(std::size_t(y) * a4_width + x) * 3 + std::size_t(c)];
    for (int c = 0; c < 3; ++c) copy[c] = planes[c];
    for (auto _ : st) {
        st.PauseTiming();
        for (int c = 0; c < 3; ++c) std::memcpy(planes[c].data(), copy[c].data(), copy[c].size());
        st.ResumeTiming();
        std::uint8_t* rows[3] = {planes[0].data(), planes[1].data(), planes[2].data()};
        convert(rows, stride);
        benchmark::DoNotOptimize(rows[0][0]);
    }
    st.counters["Mpixel/s"] =
        benchmark::Counter(double(st.iterations()) * a4_width * a4_height / 1e6, benchmark::Counter::kIsRate);
}

void lab_ours(benchmark::State& st) {
    using namespace convpipe::tfx;
    const auto tables = sample_tables(lab_cie, default_itu_ranges());
    std::uint8_t white[3];
    lab_to_rgb(tables, 255, 0, 0, white);
    if (white[0] != 255 || white[1] != 255 || white[2] != 255) std::abort();
    time_planes(st, [&](std::uint8_t* const rows[3], std::int32_t stride) {
        lab_rows_to_rgb(tables, rows, stride, a4_height, a4_width);
    });
}

// The same page's bytes taken as sRGB, into CIELab.
void rgb_to_lab_ours(benchmark::State& st) {
    using namespace convpipe::tfx;
    std::uint8_t words[3][4] = {{255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}};
    std::uint8_t* white[3] = {words[0], words[1], words[2]};
    rgb_rows_to_lab(lab_cie, default_itu_ranges(), white, 3, 4, 1, 1);  // pixel 0: byte 3 of its word
    if (words[0][3] != 255 || words[1][3] != 0 || words[2][3] != 0) std::abort();
    time_planes(st, [&](std::uint8_t* const rows[3], std::int32_t stride) {
        rgb_rows_to_lab(lab_cie, default_itu_ranges(), rows, 3, stride, a4_height, a4_width);
    });
}


// lcms2's 8-bit transform of the page, Lab (D50) to sRGB or the other way; white must
// stay white first.
void time_lcms(benchmark::State& st, bool from_lab) {
    cmsHPROFILE lab = cmsCreateLab4Profile(nullptr), srgb = cmsCreate_sRGBProfile();
    cmsHTRANSFORM xf = from_lab ? cmsCreateTransform(lab, TYPE_Lab_8, srgb, TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, 0)
                                : cmsCreateTransform(srgb, TYPE_RGB_8, lab, TYPE_Lab_8, INTENT_RELATIVE_COLORIMETRIC, 0);
    if (!xf) std::abort();
    const std::uint8_t white_lab[3] = {255, 128, 128}, white_rgb[3] = {255, 255, 255};
    std::uint8_t white[3];
    cmsDoTransform(xf, from_lab ? white_lab : white_rgb, white, 1);
    const std::uint8_t* want = from_lab ? white_rgb : white_lab;
    for (int c = 0; c < 3; ++c)
        if (std::abs(int(white[c]) - int(want[c])) > 1) std::abort();
    const auto& page = lab_page();
    std::vector<std::uint8_t> out(page.size());
    for (auto _ : st) {
        cmsDoTransform(xf, page.data(), out.data(), a4_width * a4_height);
        benchmark::DoNotOptimize(out.data());
    }
    cmsDeleteTransform(xf);
    cmsCloseProfile(lab);
    cmsCloseProfile(srgb);
    st.counters["Mpixel/s"] =
        benchmark::Counter(double(st.iterations()) * a4_width * a4_height / 1e6, benchmark::Counter::kIsRate);
}

void lab_lcms(benchmark::State& st) { time_lcms(st, true); }
void rgb_to_lab_lcms(benchmark::State& st) { time_lcms(st, false); }

}  // namespace

BENCHMARK(corpus_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(corpus_libtiff)->Unit(benchmark::kMillisecond);
BENCHMARK(lab_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(lab_lcms)->Unit(benchmark::kMillisecond);
BENCHMARK(rgb_to_lab_ours)->Unit(benchmark::kMillisecond);
BENCHMARK(rgb_to_lab_lcms)->Unit(benchmark::kMillisecond);
// No goal is set: ours beside libtiff and lcms2, for information.
BENCHROWS(benchrows::info("corpus_ours", "corpus_libtiff"), benchrows::info("lab_ours", "lab_lcms"),
          benchrows::info("rgb_to_lab_ours", "rgb_to_lab_lcms"));

BENCHROWS_MAIN();
