// The PDF library's Flate and DCT filters over a stream's data (PDFProcessCodecSB, 16 KB
// chunks) beside bare zlib (compress2 / uncompress) and libjpeg to memory on the same
// 300 dpi A4 grey page. Goal: at least 0.9 x the bare library each way.
// Its LZW and ASCII85 filters each way by the same driver beside the same codec given the
// whole input and an output buffer of full size in one step: the driver's cost is the
// difference (goal: at most 5 %). Only the coding is timed in those, not filling the stream.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include <jpeglib.h>

#include "pages.h"
#include "qeng_pdf.h"
#include "qeng_pdffile.h"
#include "rows.h"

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

using Init = PDFCodec* (*)(PDFDocument*, PDFObject*, PDFObject*, int);

[[noreturn]] void disagree(const char* what) {
    std::fprintf(stderr, "%s: outputs disagree; no timing\n", what);
    std::exit(1);
}

struct Doc {
    PDFDocument* d = PDFCreateHandle();
    ~Doc() { PDFFreeHandle(d); }
};

// The driver over a stream holding in; the result. With a state only PDFProcessCodecSB
// is timed.
Bytes through_driver(PDFDocument* doc, Init init, int encode, const Bytes& in, benchmark::State* state = nullptr) {
    PDFObject* stream = PDFCreateStream(doc);
    QEngSBAppend(stream->u.stream.data, in.data(), intptr_t(in.size()));
    PDFCodec* codec = init(doc, stream, nullptr, encode);
    if (codec == nullptr) disagree("driver");
    if (state != nullptr) state->ResumeTiming();
    const int ok = PDFProcessCodecSB(doc, codec);
    if (state != nullptr) state->PauseTiming();
    if (ok != 1) disagree("driver");
    codec->free(doc, codec);
    Bytes out(std::size_t(QEngSBBytesAvailable(stream->u.stream.data)));
    QEngSBRead(stream->u.stream.data, out.data(), intptr_t(out.size()));
    PDFFreeObject(doc, stream);
    return out;
}

// The codec alone: the whole input as one last chunk into out (allocated once by the
// caller, so that no fresh pages are timed), in one step; the output size.
std::size_t in_one_buffer(PDFDocument* doc, Init init, int encode, const Bytes& in, Bytes& out) {
    PDFCodec* codec = init(doc, nullptr, nullptr, encode);
    if (codec == nullptr) disagree("one buffer");
    PDFCodecInput chunk{const_cast<std::uint8_t*>(in.data()), int32_t(in.size()), 0, int32_t(in.size()),
                        int32_t(in.size()), 1};
    codec->input = &chunk;
    codec->output = out.data();
    codec->outputSize = int32_t(out.size());
    if (codec->process(doc, codec) != 1 || !codec->endOfData) disagree("one buffer");
    const std::size_t n = std::size_t(codec->outputEnd);
    codec->free(doc, codec);
    return n;
}

// The page coded by a filter, checked once: the driver and the codec alone agree, and the
// coded form decodes back to the page by either.
const Bytes& coded(Init init, const char* what) {
    static std::vector<std::pair<Init, Bytes>> made;
    for (const auto& m : made)
        if (m.first == init) return m.second;
    Doc doc;
    Bytes c = through_driver(doc.d, init, 1, raw());
    Bytes out(raw().size() * 2 + 1024);
    out.resize(in_one_buffer(doc.d, init, 1, raw(), out));
    if (out != c) disagree(what);
    if (through_driver(doc.d, init, 0, c) != raw()) disagree(what);
    out.resize(raw().size() * 2 + 1024);
    out.resize(in_one_buffer(doc.d, init, 0, c, out));
    if (out != raw()) disagree(what);
    made.emplace_back(init, std::move(c));
    return made.back().second;
}

void filter_driver(benchmark::State& s, Init init, int encode, const char* what) {
    prepare();
    const Bytes& in = encode ? raw() : coded(init, what);
    Doc doc;
    for (auto _ : s) {
        s.PauseTiming();
        benchmark::DoNotOptimize(through_driver(doc.d, init, encode, in, &s).size());
        s.ResumeTiming();
    }
}

void filter_one_buffer(benchmark::State& s, Init init, int encode, const char* what) {
    prepare();
    const Bytes& in = encode ? raw() : coded(init, what);
    Doc doc;
    Bytes out(raw().size() * 2 + 1024);
    for (auto _ : s) benchmark::DoNotOptimize(in_one_buffer(doc.d, init, encode, in, out));
}

BENCHMARK_CAPTURE(filter_driver, lzw_encode, PDFInitLZWCodec, 1, "LZW")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(filter_one_buffer, lzw_encode, PDFInitLZWCodec, 1, "LZW")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(filter_driver, lzw_decode, PDFInitLZWCodec, 0, "LZW")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(filter_one_buffer, lzw_decode, PDFInitLZWCodec, 0, "LZW")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(filter_driver, ascii85_encode, PDFInitAscii85Codec, 1, "ASCII85")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(filter_one_buffer, ascii85_encode, PDFInitAscii85Codec, 1, "ASCII85")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(filter_driver, ascii85_decode, PDFInitAscii85Codec, 0, "ASCII85")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(filter_one_buffer, ascii85_decode, PDFInitAscii85Codec, 0, "ASCII85")->Unit(benchmark::kMillisecond);

// Flate and DCT at least 0.9 x the bare library each way; the driver within 5 % of the same
// codec given the whole input in one step.
BENCHROWS(benchrows::speed_at_least("BM_FlateEncodeStream", "BM_ZlibCompress", 0.9),
          benchrows::speed_at_least("BM_FlateDecodeStream", "BM_ZlibUncompress", 0.9),
          benchrows::speed_at_least("BM_DctEncodeStream", "BM_LibjpegEncode", 0.9),
          benchrows::speed_at_least("BM_DctDecodeStream", "BM_LibjpegDecode", 0.9),
          benchrows::at_most("filter_driver/lzw_encode", "filter_one_buffer/lzw_encode", 1.05),
          benchrows::at_most("filter_driver/lzw_decode", "filter_one_buffer/lzw_decode", 1.05),
          benchrows::at_most("filter_driver/ascii85_encode", "filter_one_buffer/ascii85_encode", 1.05),
          benchrows::at_most("filter_driver/ascii85_decode", "filter_one_buffer/ascii85_decode", 1.05));

}  // namespace

BENCHROWS_MAIN();
