// The PDF library's Flate and DCT filters over a stream's data (PDFProcessCodecSB, 16 KB
// chunks) beside bare zlib (compress2 / uncompress) and libjpeg to memory on the same
// 300 dpi A4 grey page. Goal: at least 0.9 x the bare library each way.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

#include "pages.h"
#include "qeng_pdffile.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
const benchsupport::GreyPage& page() { return benchsupport::a4_grey_page_300dpi(); }

// Runs a codec over a grey image stream holding data; the result's size.
std::size_t run_codec(PDFCodec* (*init)(PDFDocument*, PDFObject*, PDFObject*, int), int encode, const Bytes& data,
                      int quality, Bytes* result = nullptr) {
    const auto& p = page();
    PDFDocument* d = PDFCreateHandle();
    PDFObject* s = PDFCreateStream(d);
    PDFObject* dict = s->u.stream.dict;
    PDFAddDictEntry(d, dict, "Width", PDFCreateInteger(d, p.width));
    PDFAddDictEntry(d, dict, "Height", PDFCreateInteger(d, p.height));
    PDFAddDictEntry(d, dict, "ColorSpace", PDFCreateName(d, "DeviceGray"));
    PDFAddDictEntry(d, dict, "BitsPerComponent", PDFCreateInteger(d, 8));
    QEngSBAppend(s->u.stream.data, data.data(), intptr_t(data.size()));
    PDFObject* parms = PDFCreateDict(d);
    if (quality >= 0) PDFAddDictEntry(d, parms, "Quality", PDFCreateInteger(d, quality));
    PDFCodec* c = init(d, s, parms, encode);
    std::size_t n = 0;
    if (c != nullptr && PDFProcessCodecSB(d, c) == 1) n = std::size_t(QEngSBBytesAvailable(s->u.stream.data));
    if (result != nullptr) {
        result->resize(n);
        if (n > 0) QEngSBRead(s->u.stream.data, result->data(), intptr_t(n));
    }
    if (c != nullptr) c->free(d, c);
    PDFFreeObject(d, s);
    PDFFreeObject(d, parms);
    PDFFreeHandle(d);
    return n;
}

const Bytes& raw() {
    static const Bytes b = page().pixels;
    return b;
}

const Bytes& zlib_coded() {
    static const Bytes b = [] {
        uLongf n = compressBound(uLong(raw().size()));
        Bytes out(n);
        compress2(out.data(), &n, raw().data(), uLong(raw().size()), Z_DEFAULT_COMPRESSION);
        out.resize(n);
        return out;
    }();
    return b;
}

Bytes jpeg_encode() {
    const auto& p = page();
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(p.width);
    c.image_height = JDIMENSION(p.height);
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    c.write_JFIF_header = FALSE;
    jpeg_set_quality(&c, 75, FALSE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(p.pixels.data() + std::size_t(p.width) * c.next_scanline);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes r(out, out + size);
    std::free(out);
    return r;
}

const Bytes& jpeg_coded() {
    static const Bytes b = jpeg_encode();
    return b;
}

std::size_t jpeg_decode() {
    const Bytes& in = jpeg_coded();
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, in.data(), static_cast<unsigned long>(in.size()));
    jpeg_read_header(&d, TRUE);
    jpeg_start_decompress(&d);
    Bytes out(std::size_t(d.output_width) * d.output_height);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = out.data() + std::size_t(d.output_width) * d.output_scanline;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return out.size();
}

// The page and its coded forms are made once, before any timing: made inside the first
// benchmark's loop they would count as its time. The Flate filter must give zlib's own
// bytes each way, or the timings compare different work.
void prepare() {
    static const bool checked = [] {
        Bytes coded, decoded;
        run_codec(PDFInitFlateCodec, 1, raw(), -1, &coded);
        run_codec(PDFInitFlateCodec, 0, zlib_coded(), -1, &decoded);
        return coded == zlib_coded() && decoded == raw();
    }();
    if (!checked) {
        std::fprintf(stderr, "Flate filter and zlib disagree; no timing\n");
        std::exit(1);
    }
    benchmark::DoNotOptimize(raw().data());
    benchmark::DoNotOptimize(zlib_coded().data());
    benchmark::DoNotOptimize(jpeg_coded().data());
}

void BM_FlateEncodeStream(benchmark::State& s) {
    prepare();
    for (auto _ : s) benchmark::DoNotOptimize(run_codec(PDFInitFlateCodec, 1, raw(), -1));
}
BENCHMARK(BM_FlateEncodeStream)->Unit(benchmark::kMillisecond);

// The bare calls get a new output buffer each time, as the stream does.
void BM_ZlibCompress(benchmark::State& s) {
    prepare();
    for (auto _ : s) {
        Bytes out(compressBound(uLong(raw().size())));
        uLongf n = uLongf(out.size());
        compress2(out.data(), &n, raw().data(), uLong(raw().size()), Z_DEFAULT_COMPRESSION);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_ZlibCompress)->Unit(benchmark::kMillisecond);

void BM_FlateDecodeStream(benchmark::State& s) {
    prepare();
    for (auto _ : s) benchmark::DoNotOptimize(run_codec(PDFInitFlateCodec, 0, zlib_coded(), -1));
}
BENCHMARK(BM_FlateDecodeStream)->Unit(benchmark::kMillisecond);

void BM_ZlibUncompress(benchmark::State& s) {
    prepare();
    for (auto _ : s) {
        Bytes out(raw().size());
        uLongf n = uLongf(out.size());
        uncompress(out.data(), &n, zlib_coded().data(), uLong(zlib_coded().size()));
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_ZlibUncompress)->Unit(benchmark::kMillisecond);

void BM_DctEncodeStream(benchmark::State& s) {
    prepare();
    for (auto _ : s) benchmark::DoNotOptimize(run_codec(PDFInitJpegCodec, 1, raw(), 75));
}
BENCHMARK(BM_DctEncodeStream)->Unit(benchmark::kMillisecond);

void BM_LibjpegEncode(benchmark::State& s) {
    prepare();
    for (auto _ : s) benchmark::DoNotOptimize(jpeg_encode().size());
}
BENCHMARK(BM_LibjpegEncode)->Unit(benchmark::kMillisecond);

void BM_DctDecodeStream(benchmark::State& s) {
    prepare();
    for (auto _ : s) benchmark::DoNotOptimize(run_codec(PDFInitJpegCodec, 0, jpeg_coded(), -1));
}
BENCHMARK(BM_DctDecodeStream)->Unit(benchmark::kMillisecond);

void BM_LibjpegDecode(benchmark::State& s) {
    prepare();
    for (auto _ : s) benchmark::DoNotOptimize(jpeg_decode());
}
BENCHMARK(BM_LibjpegDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
