// The TIFF writer beside libtiff: the corpus's bilevel pages coded G4 into one-strip files
// through tfxWritePixr against TIFFWriteEncodedStrip, and a 100-page G4 file (tiffcp of the
// corpus pages, repeated) copied page by page with tfxWriteCopyPage over stdio callbacks
// that flush after every write, as the pipeline's TIFF sink writes, against tiffcp of the
// same file. Before timing, the G4 strips must decode (by libtiff) to the page and the
// copy must hold every page. The copy reports the library's peak memory beside one
// decoded page.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../../../tests/convpipe/iolib/tifffx/tfx_memfile.h"
#include "../../../tests/convpipe/iolib/tifffx/tfx_write_fixture.h"
#include "ipwstate.h"
#include "memtiff.h"
#include "pages.h"
#include "testsupport.h"
#include "tfxpixr.h"
#include "rows.h"

namespace {

IPWState* ipw() {
    static IPWState* st = [] {
        IPWState* s = nullptr;
        if (ipwCreateState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, 0, nullptr, nullptr, nullptr, &s))
            std::abort();
        return s;
    }();
    return st;
}

// A page's rows in the raster core's word order, as the pipeline hands them over.
struct RasterRows {
    std::vector<std::uint8_t> data;
    std::int32_t stride = 0;
};
const RasterRows& raster_rows(const benchsupport::BilevelPage& page) {
    static std::vector<std::pair<const benchsupport::BilevelPage*, RasterRows>> made;
    for (auto& m : made)
        if (m.first == &page) return m.second;
    RasterRows r;
    r.stride = std::int32_t((page.bytes_per_row + 3) / 4 * 4);
    r.data.assign(std::size_t(r.stride) * std::size_t(page.height), 0);
    for (int y = 0; y < page.height; ++y) {
        std::memcpy(r.data.data() + std::size_t(y) * std::size_t(r.stride), page.bits.data() + std::size_t(y) * page.bytes_per_row,
                    page.bytes_per_row);
        pixrSwapWordBytes(r.data.data() + std::size_t(y) * std::size_t(r.stride), std::size_t(r.stride), 1);
    }
    made.emplace_back(&page, std::move(r));
    return made.back().second;
}

std::vector<unsigned char> g4_ours(const benchsupport::BilevelPage& page, TfxLibrary* lib) {
    const RasterRows& rows = raster_rows(page);
    tfxtest::WriteMem mem;
    mem.bytes.reserve(page.bits.size() / 4);
    TfxWriteFile* f = nullptr;
    TfxPage* p = nullptr;
    TfxImage* im = nullptr;
    if (mem.create(lib, TFX_CLASS_STRIPPED, &f) || tfxWriteAddPage(f, -1, &p) ||
        tfxWriteSetPageInfo(p, 2, TFX_TYPE_BILEVEL, 0, 0, 300, 300, std::uint32_t(page.width),
                            std::uint32_t(page.height), 0, nullptr, &im))
        std::abort();
    std::uint32_t comp = TFX_COMP_G4, q = 0, cs = 0, src = 0, taken = 0;
    const std::uint8_t* ch[1] = {rows.data.data()};
    if (tfxWriteBeginImage(im, 0, &comp, &q, &cs) ||
        tfxWritePixr(im, ch, rows.stride, &src, std::uint32_t(page.height), 0, &taken) ||
        taken != std::uint32_t(page.height) || tfxWriteEndImage(im) || tfxWriteEndPage(p) || tfxClose(f))
        std::abort();
    return mem.bytes;
}

void encode_g4(benchmark::State& state, bool ours) {
    const auto& pages = benchsupport::sample_scan_pages();
    if (pages.empty()) {
        state.SkipWithError("no sample scans (set IMGF_CORPUS)");
        return;
    }
    TfxLibrary* lib = nullptr;
    tfxCreateLibrary(nullptr, &lib);
    tfxSetIPWState(lib, ipw());
    static const bool checked = [&] {
        for (const auto& page : pages) {
            benchsupport::MemTiff m;
            m.data = g4_ours(page, lib);
            if (benchsupport::tiff_decode_strip(m) != page.bits) return false;
        }
        return true;
    }();
    if (!checked) {
        state.SkipWithError("our G4 strips do not decode to the pages");
        return;
    }
    std::size_t out = 0, in = 0;
    for (auto _ : state)
        for (const auto& page : pages) {
            out = ours ? g4_ours(page, lib).size()
                       : benchsupport::tiff_encode_bilevel(page, COMPRESSION_CCITTFAX4).data.size();
            benchmark::DoNotOptimize(out);
            in += page.bytes();
        }
    state.SetBytesProcessed(std::int64_t(in));
    state.counters["last_page_kB"] = double(out) / 1024.0;
    std::free(lib);
}

const std::string& hundred_pages() {
    static testsupport::TempDir dir;
    static const std::string path = [] {
        const char* env = std::getenv("IMGF_CORPUS");
        const std::filesystem::path corpus = env ? std::filesystem::path(env) : testsupport::corpus_dir();
        if (corpus.empty()) return std::string();
        std::string pages;
        for (int i = 0; i < 25; ++i)
            for (const char* name : {"feyn.tif", "pageseg1.tif", "scots-frag.tif", "witten.tif"})
                pages += " " + (corpus / name).string();
        const auto out = dir / "hundred.tif";
        if (testsupport::run("tiffcp -c g4" + pages + " " + out.string()) != 0) std::abort();
        return out.string();
    }();
    return path;
}

// The pipeline sink's stdio file: every write is flushed at once.
struct FlushedFile {
    FILE* f;
    static size_t read(void* u, void* b, size_t n) { return std::fread(b, 1, n, static_cast<FlushedFile*>(u)->f); }
    static size_t write(void* u, const void* b, size_t n) {
        FILE* f = static_cast<FlushedFile*>(u)->f;
        const size_t k = std::fwrite(b, 1, n, f);
        std::fflush(f);
        return k;
    }
    static int64_t seek(void* u, int64_t off) {
        return std::fseek(static_cast<FlushedFile*>(u)->f, long(off), SEEK_SET) == 0 ? off : -1;
    }
    static int64_t seek_end(void* u) {
        FILE* f = static_cast<FlushedFile*>(u)->f;
        if (std::fseek(f, 0, SEEK_END) != 0) return -1;
        return std::ftell(f);
    }
    static int64_t tell(void* u) { return std::ftell(static_cast<FlushedFile*>(u)->f); }
};

// Memory of the library while copying: its peak over the whole copy, the largest rise
// within one page (the strip buffer and the page's records), and what stays until close
// (the records of every page, which the close completes), split into what closing the
// write file releases and what the read file still holds.
struct CopyResult {
    std::uint16_t pages = 0;
    std::uint32_t peak_bytes = 0, page_peak_bytes = 0, kept_bytes = 0, kept_write_bytes = 0;
};

CopyResult copy_ours(const std::string& in_path, const std::string& out_path) {
    CopyResult r;
    TfxLibrary* lib = nullptr;
    tfxCreateLibrary(nullptr, &lib);
    FlushedFile in{std::fopen(in_path.c_str(), "rb")}, out{std::fopen(out_path.c_str(), "w+b")};
    if (!in.f || !out.f) std::abort();
    TfxReadFile* rf = nullptr;
    TfxWriteFile* wf = nullptr;
    std::uint8_t g, s;
    std::uint16_t pages = 0;
    if (tfxReadOpen(lib, &in, 0, FlushedFile::read, FlushedFile::write, FlushedFile::seek, FlushedFile::seek_end,
                    FlushedFile::tell, &rf) ||
        tfxReadGetDocInfo(rf, &g, &s, &pages) % 10000 ||
        tfxWriteOpen(lib, &out, 7, TFX_CLASS_PLAIN, FlushedFile::read, FlushedFile::write, FlushedFile::seek,
                     FlushedFile::seek_end, FlushedFile::tell, &wf))
        std::abort();
    const std::uint32_t before = lib->counters.bytesInUse;
    lib->counters.peakBytesInUse = before;
    for (std::uint16_t p = 0; p < pages; ++p) {
        const std::uint32_t at_start = lib->counters.bytesInUse;
        lib->counters.peakBytesInUse = at_start;
        if (tfxWriteCopyPage(rf, wf, p, -1, 1) % 10000) std::abort();
        r.page_peak_bytes = std::max(r.page_peak_bytes, lib->counters.peakBytesInUse - at_start);
        r.peak_bytes = std::max(r.peak_bytes, lib->counters.peakBytesInUse - before);
    }
    r.kept_bytes = lib->counters.bytesInUse - before;
    const std::uint32_t open_bytes = lib->counters.bytesInUse;
    if (tfxClose(wf)) std::abort();
    r.kept_write_bytes = open_bytes - lib->counters.bytesInUse;
    if (tfxClose(rf)) std::abort();
    std::fclose(in.f);
    std::fclose(out.f);
    std::free(lib);
    r.pages = pages;
    return r;
}

std::uint16_t pages_of(const std::string& path) {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return 0;
    const std::uint16_t n = TIFFNumberOfDirectories(t);
    TIFFClose(t);
    return n;
}

void copy_pages(benchmark::State& state, bool ours) {
    const std::string& in = hundred_pages();
    if (in.empty()) {
        state.SkipWithError("no sample scans (set IMGF_CORPUS)");
        return;
    }
    static testsupport::TempDir dir;
    const std::string out = (dir / (ours ? "ours.tif" : "tiffcp.tif")).string();
    CopyResult last;
    for (auto _ : state) {
        if (ours) last = copy_ours(in, out);
        else if (testsupport::run("tiffcp " + in + " " + out) != 0) std::abort();
    }
    if (pages_of(out) != 100) {
        state.SkipWithError("the copy does not hold the 100 pages");
        return;
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * 100);  // pages
    if (ours) {
        // One decoded page of the largest sample (2900 x 3200 at 1 bit).
        const double page_bytes = 2900.0 * 3200 / 8;
        state.counters["peak_kB"] = last.peak_bytes / 1024.0;
        state.counters["peak_per_page"] = last.peak_bytes / page_bytes;
        state.counters["page_peak_per_page"] = last.page_peak_bytes / page_bytes;
        state.counters["kept_kB"] = last.kept_bytes / 1024.0;
        state.counters["kept_write_kB"] = last.kept_write_bytes / 1024.0;
        state.counters["kept_read_kB"] = (last.kept_bytes - last.kept_write_bytes) / 1024.0;
    }
}

BENCHMARK_CAPTURE(encode_g4, ours, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode_g4, libtiff, false)->Unit(benchmark::kMillisecond);
// tiffcp runs as its own process, so the copies are timed by the clock, not by this
// process's CPU time.
BENCHMARK_CAPTURE(copy_pages, ours, true)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(copy_pages, tiffcp, false)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

// No goal is set: ours beside libtiff and tiffcp, for information.
BENCHROWS(benchrows::info("encode_g4/ours", "encode_g4/libtiff"), benchrows::info("copy_pages/ours", "copy_pages/tiffcp"));

BENCHROWS_MAIN();
