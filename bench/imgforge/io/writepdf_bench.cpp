// The main job's road, a scan to PDF, on one core: the synthetic A4 300 dpi text page and
// the sample scans written as G4 TIFF files, then read by readimage and written by
// writepdf -ccitt 4 in-process, by the scan2pdf program (what scripts/run.sh runs), beside
// `img2pdf page.tif -o` (ImageMagick is no peer: Debian's policy refuses it PDF). Each run reports the
// PDF's bytes ("pdf_kB"); every output is checked once by qpdf --check before timing.
// Goals: at most 0.2 s a page, no slower than img2pdf, bytes at most 1.05 x img2pdf's.
// "floor" is the work the road cannot avoid, in the same run: libtiff's decode of the page
// from its file and our G4 code of the same pixels; the road's CPU is to stay within
// 1.3 x of it (bench/tools/road_profile.sh sets the two side by side and profiles the road).
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pages.h"
#include "qeng.h"
#include "qeng_ccitt.h"
#include "rows.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;

QEngWord w(const void* p) { return reinterpret_cast<QEngWord>(p); }

const testsupport::TempDir& scratch() {
    static testsupport::TempDir dir;
    return dir;
}

// The A4 text page as a G4 TIFF at 300 dpi.
std::string a4_tiff() {
    static const std::string path = [] {
        const auto& page = benchsupport::a4_text_page_300dpi();
        const std::string p = (scratch() / "a4.tif").string();
        TIFF* t = TIFFOpen(p.c_str(), "w");
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, page.width);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, page.height);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, page.height);
        TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0f);
        TIFFSetField(t, TIFFTAG_YRESOLUTION, 300.0f);
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        for (int y = 0; y < page.height; ++y)
            TIFFWriteScanline(t, const_cast<std::uint8_t*>(page.bits.data()) + std::size_t(y) * page.bytes_per_row,
                              std::uint32_t(y), 0);
        TIFFClose(t);
        return p;
    }();
    return path;
}

// A sample scan: from IMGF_CORPUS when set, else the shared corpus, else data/samples.
std::string sample(const char* name) {
    const char* env = std::getenv("IMGF_CORPUS");
    const fs::path corpus = env != nullptr ? fs::path(env) : testsupport::corpus_dir();
    if (!corpus.empty() && fs::exists(corpus / name)) return (corpus / name).string();
    return (testsupport::source_dir() / "data/samples" / name).string();
}

struct Engine {
    Engine() {
        QEngineDisableRegistryLoad(1);
        ok = QEngineInit() == 1 && QEngineRegister(nullptr) == 1;
    }
    bool ok = false;
};

// readimage ("phototype linear") into writepdf -ccitt 4, the page the scan's size.
bool convert(const std::string& scan, const std::string& pdf) {
    static Engine engine;
    if (!engine.ok) return false;
    QEngWord rargs[] = {w("filename:s"), w(scan.c_str()), 0, w("phototype:s"), w("linear"), 0, QENG_ARGV_END};
    QEngState* rs = nullptr;
    if (QEngCallInitByName("readimage", rargs, &rs) != 1) {
        if (rs != nullptr) QEngCallEnd(rs);
        return false;
    }
    QEngHeaderStruct* h = rs->outHeaders[0];
    double res = 300;
    int n = 1;
    QEHdrGetHeaderDoubles(h->rest, "Origin", "resolution", &res, &n);
    double media[2] = {h->dims[0] / res + 1.0 / 72, h->dims[1] / res + 1.0 / 72};
    static int group4 = 4;
    QEngWord wargs[] = {w("filename:s"), w(pdf.c_str()), 0, w("input:h"), w(rs->outHeaders), 0,
                        w("resolution:f"), w(&res), 0, w("mediasize:ff"), w(&media[0]), w(&media[1]), 0,
                        w("ccitt:i"), w(&group4), 0, QENG_ARGV_END};
    QEngState* ws = nullptr;
    bool ok = QEngCallInitByName("writepdf", wargs, &ws) == 1;
    while (ok) {
        ok = QEngCallProcess(rs) == 1;
        if (!ok) break;
        *ws->inChunks[0] = *rs->outChunks[0];
        ok = QEngCallProcess(ws) == 1;
        if (rs->outChunks[0]->flags & QENG_CHUNK_LAST) break;
    }
    if (ws != nullptr) ok = QEngCallEnd(ws) == 1 && ok;
    QEngCallEnd(rs);
    return ok;
}

double kilobytes(const std::string& path) {
    std::error_code ec;
    return double(fs::file_size(path, ec)) / 1024.0;
}

bool checked(const std::string& pdf) { return testsupport::run("qpdf --check " + pdf + " >/dev/null 2>&1") == 0; }

void in_process(benchmark::State& state, const std::string& scan) {
    const std::string pdf = (scratch() / "ours.pdf").string();
    if (!convert(scan, pdf) || !checked(pdf)) {
        state.SkipWithError("the PDF is not made or not valid");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(convert(scan, pdf));
    state.counters["pdf_kB"] = kilobytes(pdf);
}

void command(benchmark::State& state, const std::string& line, const std::string& pdf) {
    if (testsupport::run(line + " >/dev/null 2>&1") != 0 || !checked(pdf)) {
        state.SkipWithError(("refused: " + line).c_str());
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(testsupport::run(line + " >/dev/null 2>&1"));
    state.counters["pdf_kB"] = kilobytes(pdf);
}

// libtiff's decode of every strip of the page, then our G4 code of its rows; the coded
// bytes, or none when the file cannot be read.
std::size_t decode_and_code(const std::string& scan, std::vector<std::uint8_t>& rows,
                            std::vector<std::uint8_t>& area) {
    TIFF* t = TIFFOpen(scan.c_str(), "r");
    if (t == nullptr) return 0;
    std::uint32_t width = 0, height = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
    const tmsize_t strip = TIFFStripSize(t);
    rows.resize(std::size_t(TIFFNumberOfStrips(t)) * std::size_t(strip));
    bool ok = true;
    for (tstrip_t s = 0; ok && s < TIFFNumberOfStrips(t); ++s)
        ok = TIFFReadEncodedStrip(t, s, rows.data() + std::size_t(s) * std::size_t(strip), strip) >= 0;
    TIFFClose(t);
    if (!ok) return 0;
    QEngCCITTFax f{};
    f.width = int(width);
    f.height = int(height);
    f.bitsPerSample = 1;
    f.rowBytes = int((width + 7) / 8);
    f.flags = QENG_CCITT_GROUP4;
    if (QEngCCITTFaxInit(&f) <= 0) return 0;
    struct Sink {
        std::vector<std::uint8_t>* area;
        std::size_t total;
    } sink{&area, 0};
    f.bufferStart = f.position = area.data();
    f.bufferSize = int(area.size());
    f.userData = &sink;
    f.drain = [](QEngCCITTFax* fax, void* user) {
        static_cast<Sink*>(user)->total += std::size_t(fax->count);
        fax->position = fax->bufferStart;
        fax->count = 0;
        return 1;
    };
    QEngCCITTProcess(&f, rows.data(), int(std::size_t(f.rowBytes) * height));
    sink.total += std::size_t(f.count);
    QEngCCITTClose(&f);
    return sink.total;
}

void floor_of(benchmark::State& state, const char* name) {
    const std::string scan = name == nullptr ? a4_tiff() : sample(name);
    std::vector<std::uint8_t> rows, area(1 << 16);
    const std::size_t coded = decode_and_code(scan, rows, area);
    if (coded == 0) {
        state.SkipWithError("the page cannot be read");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(decode_and_code(scan, rows, area));
    state.counters["g4_kB"] = double(coded) / 1024.0;
}

void ours(benchmark::State& state, const char* name) {
    in_process(state, name == nullptr ? a4_tiff() : sample(name));
}
void program(benchmark::State& state, const char* name) {
    const std::string pdf = (scratch() / "prog.pdf").string();
    command(state, std::string(SCAN2PDF_PATH) + " " + (name == nullptr ? a4_tiff() : sample(name)) + " " + pdf, pdf);
}
void img2pdf(benchmark::State& state, const char* name) {
    const std::string pdf = (scratch() / "img2pdf.pdf").string();
    command(state, "img2pdf " + (name == nullptr ? a4_tiff() : sample(name)) + " -o " + pdf, pdf);
}
}  // namespace

// The programs run in child processes, which this process's CPU time does not see: their
// iterations are counted by wall-clock time.
#define SCAN_CASES(fn, timing)                                                                 \
    BENCHMARK_CAPTURE(fn, a4_text_300dpi, nullptr)->Unit(benchmark::kMillisecond)timing;       \
    BENCHMARK_CAPTURE(fn, feyn, "feyn.tif")->Unit(benchmark::kMillisecond)timing;              \
    BENCHMARK_CAPTURE(fn, pageseg1, "pageseg1.tif")->Unit(benchmark::kMillisecond)timing;      \
    BENCHMARK_CAPTURE(fn, scots_frag, "scots-frag.tif")->Unit(benchmark::kMillisecond)timing

SCAN_CASES(ours, );
SCAN_CASES(floor_of, );
SCAN_CASES(program, ->UseRealTime());
SCAN_CASES(img2pdf, ->UseRealTime());


// A page at most 0.2 s and no slower than img2pdf, the road within 1.3 x its floor; the
// bytes' goal (at most 1.05 x img2pdf's) stands in the pdf_kB counters, not in a row.
const bool page_rows = [] {
    for (const char* page : {"a4_text_300dpi", "feyn", "pageseg1", "scots_frag"}) {
        const std::string p = std::string("/") + page;
        benchrows::add({benchrows::at_most("ours" + p, "floor_of" + p, 1.3),
                        benchrows::ms_at_most("program" + p, "img2pdf" + p, 200),
                        benchrows::at_most("program" + p, "img2pdf" + p, 1.0)});
    }
    return true;
}();

BENCHROWS_MAIN();
