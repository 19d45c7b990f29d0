// Group 4 coding, ours against libtiff's fax codec, side by side on the same pages: the
// generated 300 dpi A4 text page and the sample scans. libtiff codes through a TIFF held
// in memory (TIFFClientOpen), so its figures include opening that TIFF and its directory,
// which is small next to a page. Before timing, each coder's output is decoded by the
// other and must give the page back.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pages.h"
#include "qeng_ccitt.h"
#include "testsupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Page {
    std::string name;
    int width = 0, height = 0, stride = 0;
    Bytes bits;
};

// --- a TIFF in memory for libtiff ------------------------------------------------------

struct MemFile {
    Bytes data;
    toff_t pos = 0;
};
tmsize_t mem_read(thandle_t h, void* buf, tmsize_t n) {
    auto* m = static_cast<MemFile*>(h);
    const toff_t avail = m->pos < m->data.size() ? m->data.size() - m->pos : 0;
    const tmsize_t got = tmsize_t(std::min<toff_t>(avail, toff_t(n)));
    std::memcpy(buf, m->data.data() + m->pos, std::size_t(got));
    m->pos += toff_t(got);
    return got;
}
tmsize_t mem_write(thandle_t h, void* buf, tmsize_t n) {
    auto* m = static_cast<MemFile*>(h);
    if (m->pos + toff_t(n) > m->data.size()) m->data.resize(m->pos + toff_t(n));
    std::memcpy(m->data.data() + m->pos, buf, std::size_t(n));
    m->pos += toff_t(n);
    return n;
}
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<MemFile*>(h);
    if (whence == SEEK_CUR) off += m->pos;
    if (whence == SEEK_END) off += m->data.size();
    m->pos = off;
    return off;
}
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemFile*>(h)->data.size(); }
int mem_map(thandle_t, void**, toff_t*) { return 0; }
void mem_unmap(thandle_t, void*, toff_t) {}

TIFF* mem_open(MemFile& m, const char* mode) {
    m.pos = 0;
    return TIFFClientOpen("mem", mode, &m, mem_read, mem_write, mem_seek, mem_close, mem_size,
                          mem_map, mem_unmap);
}

// libtiff's G4 of the page; the strip alone goes to strip when asked.
MemFile libtiff_encode(const Page& p) {
    MemFile m;
    TIFF* t = mem_open(m, "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, p.height);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFWriteEncodedStrip(t, 0, const_cast<std::uint8_t*>(p.bits.data()), tmsize_t(p.bits.size()));
    TIFFClose(t);
    return m;
}

Bytes libtiff_strip(MemFile& m) {
    TIFF* t = mem_open(m, "r");
    Bytes strip(std::size_t(TIFFRawStripSize(t, 0)));
    TIFFReadRawStrip(t, 0, strip.data(), tmsize_t(strip.size()));
    TIFFClose(t);
    return strip;
}

MemFile wrap_strip(const Page& p, const Bytes& strip) {
    MemFile m;
    TIFF* t = mem_open(m, "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, p.height);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFWriteRawStrip(t, 0, const_cast<std::uint8_t*>(strip.data()), tmsize_t(strip.size()));
    TIFFClose(t);
    return m;
}

Bytes libtiff_decode(MemFile& m, const Page& p) {
    Bytes out(p.bits.size());
    TIFF* t = mem_open(m, "r");
    TIFFReadEncodedStrip(t, 0, out.data(), tmsize_t(out.size()));
    TIFFClose(t);
    return out;
}

// --- ours -----------------------------------------------------------------------------

struct Out {
    Bytes bytes;
    Bytes buffer = Bytes(1 << 16);
};
int drain(QEngCCITTFax* f, void* user) {
    auto* o = static_cast<Out*>(user);
    o->bytes.insert(o->bytes.end(), f->bufferStart, f->bufferStart + f->count);
    f->position = f->bufferStart;
    f->count = 0;
    return 1;
}

Bytes our_encode(const Page& p) {
    QEngCCITTFax f{};
    f.width = p.width;
    f.height = p.height;
    f.bitsPerSample = 1;
    f.rowBytes = p.stride;
    f.flags = QENG_CCITT_GROUP4;
    QEngCCITTFaxInit(&f);
    Out o;
    f.bufferStart = f.position = o.buffer.data();
    f.bufferSize = int(o.buffer.size());
    f.drain = drain;
    f.userData = &o;
    QEngCCITTProcess(&f, const_cast<std::uint8_t*>(p.bits.data()), int(p.bits.size()));
    o.bytes.insert(o.bytes.end(), f.bufferStart, f.bufferStart + f.count);
    QEngCCITTClose(&f);
    return o.bytes;
}

Bytes our_decode(const Page& p, const Bytes& strip) {
    QEngCCITTFax f{};
    f.width = p.width;
    f.height = p.height;
    f.bitsPerSample = 1;
    f.rowBytes = p.stride;
    f.flags = QENG_CCITT_GROUP4 | QENG_CCITT_DECODE;
    QEngCCITTFaxInit(&f);
    f.position = const_cast<std::uint8_t*>(strip.data());
    f.count = int(strip.size());
    Bytes out(p.bits.size());
    QEngCCITTProcess(&f, out.data(), int(out.size()));
    QEngCCITTClose(&f);
    return out;
}

// --- pages ----------------------------------------------------------------------------

std::vector<Page> load_pages() {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    std::vector<Page> pages;
    const auto& a4 = benchsupport::a4_text_page_300dpi();
    pages.push_back(Page{"a4_text", a4.width, a4.height, int(a4.bytes_per_row), a4.bits});
    const auto corpus = testsupport::corpus_dir();
    if (corpus.empty()) return pages;
    for (const char* name : {"feyn.tif", "pageseg1.tif", "scots-frag.tif", "witten.tif"}) {
        TIFF* t = TIFFOpen((corpus / name).string().c_str(), "r");
        if (!t) continue;
        Page p;
        p.name = name;
        std::uint32_t w = 0, h = 0;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
        p.width = int(w);
        p.height = int(h);
        p.stride = int((w + 7) / 8);
        p.bits.resize(std::size_t(p.stride) * h);
        for (std::uint32_t y = 0; y < h; ++y)
            TIFFReadScanline(t, p.bits.data() + std::size_t(y) * std::size_t(p.stride), y);
        TIFFClose(t);
        pages.push_back(std::move(p));
    }
    return pages;
}

const std::vector<Page>& pages() {
    static const std::vector<Page> p = load_pages();
    return p;
}

// Each coder's output decoded by the other gives the page: a fast wrong answer is no result.
bool outputs_valid(const Page& p) {
    const Bytes ours = our_encode(p);
    MemFile wrapped = wrap_strip(p, ours);
    MemFile theirs = libtiff_encode(p);
    return libtiff_decode(wrapped, p) == p.bits && our_decode(p, libtiff_strip(theirs)) == p.bits;
}

void encode_g4(benchmark::State& state, bool ours) {
    const Page& p = pages()[std::size_t(state.range(0))];
    state.SetLabel(p.name);
    if (!outputs_valid(p)) {
        state.SkipWithError("outputs do not decode to the page");
        return;
    }
    std::size_t out_bytes = 0;
    for (auto _ : state) {
        if (ours) {
            out_bytes = our_encode(p).size();
        } else {
            MemFile m = libtiff_encode(p);
            out_bytes = libtiff_strip(m).size();
        }
        benchmark::DoNotOptimize(out_bytes);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.bits.size()));
    state.counters["out_kB"] = double(out_bytes) / 1024.0;
}

void decode_g4(benchmark::State& state, bool ours) {
    const Page& p = pages()[std::size_t(state.range(0))];
    state.SetLabel(p.name);
    MemFile theirs = libtiff_encode(p);
    const Bytes strip = libtiff_strip(theirs);
    if (our_decode(p, strip) != p.bits) {
        state.SkipWithError("our decode differs from the page");
        return;
    }
    for (auto _ : state) {
        if (ours) {
            benchmark::DoNotOptimize(our_decode(p, strip).data());
        } else {
            benchmark::DoNotOptimize(libtiff_decode(theirs, p).data());
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.bits.size()));
    state.counters["in_kB"] = double(strip.size()) / 1024.0;
}

void page_args(benchmark::internal::Benchmark* b) {
    for (std::size_t i = 0; i < pages().size(); ++i) b->Arg(int(i));
}

BENCHMARK_CAPTURE(encode_g4, ours, true)->Apply(page_args)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode_g4, libtiff, false)->Apply(page_args)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_g4, ours, true)->Apply(page_args)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_g4, libtiff, false)->Apply(page_args)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
