// Our LZW (TIFF dialect) against libtiff's LZW, side by side on the same pages: the grey
// A4 page and the bilevel A4 text page, each coded as one strip. libtiff runs over an
// in-memory file, so both sides code memory to memory; its directory overhead is tiny
// beside a page. Before timing, each side's output is decoded by the other and checked.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codecs/lzw.h"
#include "pages.h"
#include "rows.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// pixels is borrowed from the page supplier, not owned. There is one sample per pixel, of 8 bits
// for grey and 1 bit for text.
struct Page {
    std::uint32_t width, height;
    std::uint16_t bits;
    const Bytes* pixels;
};

Page grey() {
    const auto& p = benchsupport::a4_grey_page_300dpi();
    return {std::uint32_t(p.width), std::uint32_t(p.height), 8, &p.pixels};
}
// At 1 bit per pixel, TIFF rows start on byte boundaries, so a width of 2480 would take 310 bytes
// a row.
Page text() {
    const auto& p = benchsupport::a4_text_page_300dpi();
    return {std::uint32_t(p.width), std::uint32_t(p.height), 1, &p.bits};
}

// A growable in-memory file for TIFFClientOpen.
struct MemFile {
    Bytes data;
    // The one position shared by reads, writes and seeks. It may lie past the end of data.
    toff_t pos = 0;
};
tsize_t mem_read(thandle_t h, tdata_t buf, tsize_t n) {
    auto* f = static_cast<MemFile*>(h);
    // Clamps to what is left. With 100 bytes and pos 90, a request for 20 gives 10; with pos 120
    // the inner min makes the remainder 0 instead of letting the unsigned subtraction wrap.
    const auto k = std::min<std::size_t>(std::size_t(n), f->data.size() - std::min<std::size_t>(f->pos, f->data.size()));
    std::memcpy(buf, f->data.data() + f->pos, k);
    f->pos += k;
    return tsize_t(k);
}
tsize_t mem_write(thandle_t h, tdata_t buf, tsize_t n) {
    auto* f = static_cast<MemFile*>(h);
    // Grows only when the write passes the end, so going back to patch an earlier offset keeps the
    // size. If pos was beyond the end, resize fills the gap with zeros.
    if (f->pos + std::size_t(n) > f->data.size()) f->data.resize(f->pos + std::size_t(n));
    std::memcpy(f->data.data() + f->pos, buf, std::size_t(n));
    f->pos += toff_t(n);
    return n;
}
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
    auto* f = static_cast<MemFile*>(h);
    // Moves the position only; data grows at the next write, not here.
    f->pos = whence == SEEK_SET ? off : whence == SEEK_CUR ? f->pos + off : f->data.size() + off;
    return f->pos;
}
// Closing leaves the bytes in the MemFile, which is how a written file can be reopened for
// reading.
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemFile*>(h)->data.size(); }
// Returning 0 tells libtiff that mapping is not available, so it goes through mem_read.
int mem_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void mem_unmap(thandle_t, tdata_t, toff_t) {}

// libtiff keeps the address of f, so f must stay in place until TIFFClose. Old data is rewound but
// not cleared, so writers start with a fresh MemFile.
TIFF* open_mem(MemFile& f, const char* mode) {
    f.pos = 0;
    return TIFFClientOpen("mem", mode, &f, mem_read, mem_write, mem_seek, mem_close, mem_size,
                          mem_map, mem_unmap);
}

// A one-strip LZW TIFF of the page by libtiff; raw_strip gets the strip's bytes.
MemFile libtiff_encode(const Page& p) {
    MemFile f;
    TIFF* t = open_mem(f, "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, p.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    // Rows per strip equal to the height makes the whole page strip 0, the only strip the other
    // helpers touch.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, p.height);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFWriteEncodedStrip(t, 0, const_cast<std::uint8_t*>(p.pixels->data()), tmsize_t(p.pixels->size()));
    // Closing writes out the directory, so f is a complete TIFF only after this call.
    TIFFClose(t);
    return f;
}

// Returns the strip still coded, for our decoder to read. f is not const because reading moves its
// position.
Bytes raw_strip(MemFile& f) {
    TIFF* t = open_mem(f, "r");
    Bytes raw(std::size_t(TIFFRawStripSize(t, 0)));
    TIFFReadRawStrip(t, 0, raw.data(), tmsize_t(raw.size()));
    TIFFClose(t);
    return raw;
}

Bytes libtiff_decode(MemFile& f) {
    TIFF* t = open_mem(f, "r");
    // The decoded size of a full strip, which here is the whole page. The buffer starts as zeros,
    // so a failed read shows up as a mismatch in check.
    Bytes out(std::size_t(TIFFStripSize(t)));
    TIFFReadEncodedStrip(t, 0, out.data(), tmsize_t(out.size()));
    TIFFClose(t);
    return out;
}

// A one-strip TIFF around our own strip, so that libtiff can judge it.
MemFile wrap_ours(const Page& p, const Bytes& strip) {
    MemFile f;
    TIFF* t = open_mem(f, "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, p.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, p.height);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    // Stores the bytes as they are, without coding them again. The LZW tag above is what makes
    // libtiff decode them on reading.
    TIFFWriteRawStrip(t, 0, const_cast<std::uint8_t*>(strip.data()), tmsize_t(strip.size()));
    TIFFClose(t);
    return f;
}

// Codes the page in a single call, matching the one-strip layout. The dereference relies on encode
// giving a result.
Bytes ours_encode(const Page& p) { return *imgforge::lzw::encode(*p.pixels, imgforge::lzw::tiff_dialect); }

// Each decoder gets the other side's output, so a mistake shared by our own encoder and decoder
// cannot cancel out. A mismatch ends the whole process, not just the current benchmark.
void check(const Page& p) {
    MemFile ours = wrap_ours(p, ours_encode(p));
    MemFile lib = libtiff_encode(p);
    const auto back = imgforge::lzw::decode(raw_strip(lib), imgforge::lzw::tiff_dialect, p.pixels->size());
    if (libtiff_decode(ours) != *p.pixels || !back.ok || back.bytes != *p.pixels) {
        std::fprintf(stderr, "LZW outputs disagree; no timing\n");
        std::exit(1);
    }
}

void encode_lzw(benchmark::State& state, Page (*page)(), bool libtiff) {
    const Page p = page();
    // Runs outside the timed loop, but again each time the library calls this function to settle
    // the iteration count.
    check(p);
    std::size_t out_bytes = 0;
    for (auto _ : state) {
        if (libtiff) {
            MemFile f = libtiff_encode(p);
            // This is the whole file, header and directory included, while our side counts only
            // the strip.
            out_bytes = f.data.size();
        } else {
            out_bytes = ours_encode(p).size();
        }
        benchmark::DoNotOptimize(out_bytes);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.pixels->size()));
    state.counters["out_kB"] = double(out_bytes) / 1024.0;
}

// Both sides decode the same strip, the one libtiff coded.
void decode_lzw(benchmark::State& state, Page (*page)(), bool libtiff) {
    const Page p = page();
    check(p);
    MemFile lib = libtiff_encode(p);
    // Our decoder gets the strip already extracted, while libtiff_decode opens the file and reads
    // its directory in every iteration.
    const Bytes raw = raw_strip(lib);
    for (auto _ : state) {
        if (libtiff) {
            benchmark::DoNotOptimize(libtiff_decode(lib).data());
        } else {
            benchmark::DoNotOptimize(
                imgforge::lzw::decode(raw, imgforge::lzw::tiff_dialect, p.pixels->size()).bytes.data());
        }
    }
    // Counts decoded bytes, so the rate does not depend on how well the page compressed.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.pixels->size()));
}

}  // namespace

// The second argument completes the name, here encode_lzw/grey_ours, which the rows below look up.
// The last one picks the side: false for ours, true for libtiff.
BENCHMARK_CAPTURE(encode_lzw, grey_ours, grey, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode_lzw, grey_libtiff, grey, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode_lzw, text_ours, text, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode_lzw, text_libtiff, text, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_lzw, grey_ours, grey, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_lzw, grey_libtiff, grey, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_lzw, text_ours, text, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(decode_lzw, text_libtiff, text, true)->Unit(benchmark::kMillisecond);

// No goal is set: each side prints beside libtiff's.
BENCHROWS(benchrows::info("encode_lzw/grey_ours", "encode_lzw/grey_libtiff"),
          benchrows::info("encode_lzw/text_ours", "encode_lzw/text_libtiff"),
          benchrows::info("decode_lzw/grey_ours", "decode_lzw/grey_libtiff"),
          benchrows::info("decode_lzw/text_ours", "decode_lzw/text_libtiff"));

BENCHROWS_MAIN();
