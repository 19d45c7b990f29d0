// Opening a 100-page G4 file and reading every raw strip: the pipeline's TIFF library
// against libtiff (TIFFReadDirectory and TIFFReadRawStrip) on the same bytes in memory.
// The file is made once by tiffcp from the corpus's bilevel pages, repeated to 100 pages.
// Before timing, both readers must hand out the same strips.
#include "memtiff.h"

#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../../../tests/convpipe/iolib/tifffx/tfx_memfile.h"
#include "testsupport.h"
#include "rows.h"

namespace {

const std::vector<unsigned char>& hundred_pages() {
    static const std::vector<unsigned char> bytes = [] {
        // IMGF_CORPUS names the sample folder where it does not sit beside the tree.
        const char* env = std::getenv("IMGF_CORPUS");
        const std::filesystem::path corpus = env ? std::filesystem::path(env) : testsupport::corpus_dir();
        if (corpus.empty()) return std::vector<unsigned char>();
        std::string pages;
        for (int i = 0; i < 25; ++i)
            for (const char* name : {"feyn.tif", "pageseg1.tif", "scots-frag.tif", "witten.tif"})
                pages += " " + (corpus / name).string();
        static testsupport::TempDir dir;
        const auto out = dir / "hundred.tif";
        if (testsupport::run("tiffcp -c g4" + pages + " " + out.string()) != 0) std::abort();
        return testsupport::read_file(out);
    }();
    return bytes;
}

// The file's bytes behind the five callbacks, without a copy (libtiff's side reads them
// in place too).
struct View {
    const std::vector<unsigned char>* bytes;
    std::size_t pos = 0;
    static size_t read(void* u, void* b, size_t n) {
        auto* v = static_cast<View*>(u);
        const std::size_t k = v->pos < v->bytes->size() ? std::min(n, v->bytes->size() - v->pos) : 0;
        std::memcpy(b, v->bytes->data() + v->pos, k);
        v->pos += k;
        return k;
    }
    static int64_t seek(void* u, int64_t off) {
        auto* v = static_cast<View*>(u);
        if (off < 0 || std::uint64_t(off) > v->bytes->size()) return -1;
        v->pos = std::size_t(off);
        return off;
    }
    static int64_t seek_end(void* u) {
        auto* v = static_cast<View*>(u);
        v->pos = v->bytes->size();
        return int64_t(v->pos);
    }
    static int64_t tell(void* u) { return int64_t(static_cast<View*>(u)->pos); }
};

// Our reader: every page, its first image, every raw strip. Returns the bytes read.
std::uint64_t read_ours(const std::vector<unsigned char>& file, TfxLibrary* lib) {
    View view{&file};
    TfxReadFile* f = nullptr;
    if (tfxReadOpen(lib, &view, 0, View::read, tfxtest::MemFile::write, View::seek, View::seek_end, View::tell, &f) != 0)
        std::abort();
    std::uint8_t g, s;
    std::uint16_t pages = 0;
    if (tfxReadGetDocInfo(f, &g, &s, &pages) % 10000) std::abort();
    std::uint64_t total = 0;
    std::uint8_t* buf = nullptr;
    std::uint32_t cap = 0;
    TfxImage* owner = nullptr;
    for (std::uint16_t p = 0; p < pages; ++p) {
        const std::uint32_t* layers;
        std::uint32_t count;
        std::uint16_t ann;
        TfxPage* page = nullptr;
        if (tfxReadGetPage(f, p, &layers, &count, &ann, &page) % 10000) std::abort();
        std::int32_t x, y;
        std::uint32_t xr, yr, w, h, rps, comp, type;
        TfxImage* im = nullptr;
        if (tfxReadGetImageInfo(page, 2, 0, &x, &y, &xr, &yr, &w, &h, &rps, &comp, &type, nullptr, &im) % 10000)
            std::abort();
        tfxReadBeginImage(im, 0);
        for (std::uint32_t row = 0; row < h;) {
            std::uint32_t index, first, n, bytes = 0;
            tfxReadGetStripInfo(im, row, &index, &first, &n);
            if (tfxReadRawStrip(im, first, n, &buf, &cap, &bytes) != 0) std::abort();
            total += bytes;
            row = first + n;
        }
        tfxReadEndImage(im);
        owner = im;
    }
    tfxFree(owner, buf);
    tfxClose(f);
    return total;
}

std::uint64_t read_libtiff(const std::vector<unsigned char>& file) {
    benchsupport::MemTiff m;
    m.view = &file;
    TIFF* t = benchsupport::open_mem_tiff(m, "rm");
    if (!t) std::abort();
    std::uint64_t total = 0;
    std::vector<unsigned char> buf;
    do {
        const tstrip_t strips = TIFFNumberOfStrips(t);
        for (tstrip_t s = 0; s < strips; ++s) {
            const tmsize_t n = tmsize_t(TIFFGetStrileByteCount(t, s));
            if (buf.size() < std::size_t(n)) buf.resize(std::size_t(n));
            total += std::uint64_t(TIFFReadRawStrip(t, s, buf.data(), n));
        }
    } while (TIFFReadDirectory(t));
    TIFFClose(t);
    return total;
}

void tfxread(benchmark::State& state, bool ours) {
    const auto& file = hundred_pages();
    if (file.empty()) {
        state.SkipWithError("no sample scans (set IMGF_CORPUS)");
        return;
    }
    TfxLibrary* lib = nullptr;
    tfxCreateLibrary(nullptr, &lib);
    static const bool checked = [&] {
        TfxLibrary* l = nullptr;
        tfxCreateLibrary(nullptr, &l);
        const bool same = read_ours(file, l) == read_libtiff(file);
        std::free(l);
        return same;
    }();
    if (!checked) {
        state.SkipWithError("the readers disagree on the strips");
        return;
    }
    std::uint64_t bytes = 0;
    for (auto _ : state) bytes = ours ? read_ours(file, lib) : read_libtiff(file);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(file.size()));
    state.counters["strip_kB"] = double(bytes) / 1024.0;
    std::free(lib);
}

BENCHMARK_CAPTURE(tfxread, ours, true);
BENCHMARK_CAPTURE(tfxread, libtiff, false);

}  // namespace

// No goal is set: ours beside libtiff, for information.
BENCHROWS(benchrows::info("tfxread/ours", "tfxread/libtiff"));

BENCHROWS_MAIN();
