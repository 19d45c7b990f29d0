// The PDF codec driver against coding one buffer in one call: 16 MiB of grey page bytes
// through LZW and ASCII85 by PDFProcessCodecSB (16 KiB chunks over a stream buffer), by the
// same PDF codec given the whole input and an output buffer of full size in one step, by
// that codec fed the driver's chunks into one buffer (LZW), by the engine LZW codec over
// one buffer, and by libtiff's LZW (one strip in a memory TIFF). The driver's cost is the
// difference between the first two; the chunked row parts it into what the chunks cost
// the codec and what the stream buffer costs. Stream buffers stay in
// memory here (QENG_MEMORY_MAX is raised), so no spill-file traffic is timed. Before
// timing, every output is checked against the others and decoded back.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codecs/lzw.h"
#include "memtiff.h"
#include "pages.h"
#include "pdf/codec.h"
#include "qeng_env.h"
#include "qeng_pdf.h"
#include "rows.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Init = PDFCodec* (*)(PDFDocument*, PDFObject*, PDFObject*, int);

constexpr std::uint32_t width = 4096, height = 4096;  // 16 MiB of 8-bit samples

const Bytes& input() {
    static const Bytes data = [] {
        const auto& page = benchsupport::a4_grey_page_300dpi().pixels;
        Bytes b;
        b.reserve(std::size_t(width) * height);
        while (b.size() < std::size_t(width) * height)
            b.insert(b.end(), page.begin(), page.begin() + std::ptrdiff_t(std::min(page.size(), std::size_t(width) * height - b.size())));
        return b;
    }();
    return data;
}

void fail(const char* what) {
    std::fprintf(stderr, "%s: outputs disagree; no timing\n", what);
    std::exit(1);
}

// The stream driver: fills a stream buffer, runs the codec, takes the result into out
// (resized to it). With a state, only PDFProcessCodecSB is timed: filling the stream and
// taking the result out are the caller's work either way.
void through_driver(PDFDocument* doc, Init init, int encode, const Bytes& in, Bytes& out,
                    benchmark::State* state = nullptr) {
    PDFObject* stream = PDFCreateStream(doc);
    QEngSBAppend(stream->u.stream.data, in.data(), intptr_t(in.size()));
    PDFCodec* codec = init(doc, stream, nullptr, encode);
    if (state != nullptr) state->ResumeTiming();
    const int ok = PDFProcessCodecSB(doc, codec);
    if (state != nullptr) state->PauseTiming();
    if (ok != 1) fail("driver");
    codec->free(doc, codec);
    out.resize(std::size_t(QEngSBBytesAvailable(stream->u.stream.data)));
    QEngSBRead(stream->u.stream.data, out.data(), intptr_t(out.size()));
    PDFFreeObject(doc, stream);
}

Bytes through_driver(PDFDocument* doc, Init init, int encode, const Bytes& in) {
    Bytes out;
    through_driver(doc, init, encode, in, out);
    return out;
}

// Times the driver alone over in, leaving the result in out.
void timed_driver(benchmark::State& state, PDFDocument* doc, Init init, int encode,
                  const Bytes& in, Bytes& out) {
    state.PauseTiming();
    through_driver(doc, init, encode, in, out, &state);
    state.ResumeTiming();
}

// The same codec over one input chunk and an output buffer that holds the whole result,
// in one step; returns the output size. The buffer is the caller's, allocated once, so
// that page faults of a fresh 32 MiB block are not timed.
std::size_t in_one_buffer(PDFDocument* doc, Init init, int encode, const Bytes& in, Bytes& out) {
    PDFCodec* codec = init(doc, nullptr, nullptr, encode);
    PDFCodecInput chunk{const_cast<std::uint8_t*>(in.data()), int32_t(in.size()), 0,
                        int32_t(in.size()), int32_t(in.size()), 1};
    codec->input = &chunk;
    codec->output = out.data();
    codec->outputSize = int32_t(out.size());
    if (codec->process(doc, codec) != 1 || !codec->endOfData) fail("one buffer");
    imgforge::pdf::codec_keep_outputs(codec, false);
    const std::size_t n = std::size_t(codec->outputEnd);
    codec->free(doc, codec);
    return n;
}

Bytes one_buffer_result(PDFDocument* doc, Init init, int encode, const Bytes& in) {
    Bytes out(input().size() * 2);
    out.resize(in_one_buffer(doc, init, encode, in, out));
    return out;
}

// The PDF codec fed the driver's 16384-byte chunks but writing into one buffer of full
// size, allocated once: what chunking alone costs, without the stream buffer's blocks.
std::size_t in_chunks(PDFDocument* doc, Init init, int encode, const Bytes& in, Bytes& out) {
    PDFCodec* codec = init(doc, nullptr, nullptr, encode);
    PDFCodecInput chunk{nullptr, 0, 0, 0, 0, 0};
    codec->input = &chunk;
    codec->output = out.data();
    codec->outputSize = int32_t(out.size());
    imgforge::pdf::codec_keep_outputs(codec, true);  // as the driver does: earlier output stays in place
    for (std::size_t at = 0; !codec->endOfData;) {
        if (chunk.count == 0) {
            const std::size_t n = std::min<std::size_t>(PDF_CODEC_CHUNK_BYTES, in.size() - at);
            chunk = {const_cast<std::uint8_t*>(in.data() + at), int32_t(n), 0, int32_t(n), int32_t(n), at + n == in.size()};
            at += n;
        }
        if (codec->process(doc, codec) != 1) fail("chunks");
    }
    imgforge::pdf::codec_keep_outputs(codec, false);
    const std::size_t n = std::size_t(codec->outputEnd);
    codec->free(doc, codec);
    return n;
}

struct Doc {
    PDFDocument* d = PDFCreateHandle();
    ~Doc() { PDFFreeHandle(d); }
};

void check() {
    static bool done = false;
    if (done) return;
    QEngSetenv("QENG_MEMORY_MAX", "1000000000");
    Doc doc;
    const Bytes& in = input();
    const Bytes lzw = through_driver(doc.d, PDFInitLZWCodec, 1, in);
    if (lzw != *imgforge::lzw::encode(in, imgforge::lzw::tiff_dialect)) fail("LZW encode");
    if (one_buffer_result(doc.d, PDFInitLZWCodec, 1, in) != lzw) fail("LZW one buffer");
    benchsupport::MemTiff lib = benchsupport::tiff_encode(in, width, height, COMPRESSION_LZW);
    if (benchsupport::tiff_decode_strip(lib) != in) fail("libtiff LZW");
    const Bytes strip = benchsupport::tiff_raw_strip(lib);
    if (through_driver(doc.d, PDFInitLZWCodec, 0, strip) != in) fail("LZW decode of libtiff's strip");
    Bytes chunked(in.size() * 2);
    chunked.resize(in_chunks(doc.d, PDFInitLZWCodec, 0, strip, chunked));
    if (chunked != in) fail("LZW decode in chunks");
    chunked.resize(in.size() * 2);
    chunked.resize(in_chunks(doc.d, PDFInitLZWCodec, 1, in, chunked));
    if (chunked != lzw) fail("LZW encode in chunks");
    const Bytes a85 = through_driver(doc.d, PDFInitAscii85Codec, 1, in);
    if (one_buffer_result(doc.d, PDFInitAscii85Codec, 1, in) != a85) fail("ASCII85");
    if (through_driver(doc.d, PDFInitAscii85Codec, 0, a85) != in) fail("ASCII85 decode");
    done = true;
}

enum class Way { driver, one_buffer, engine, libtiff, chunks };

void lzw_encode(benchmark::State& state, Way way) {
    check();
    Doc doc;
    const Bytes& in = input();
    Bytes out(in.size() * 2);
    std::size_t out_bytes = 0;
    for (auto _ : state) {
        switch (way) {
            case Way::driver: timed_driver(state, doc.d, PDFInitLZWCodec, 1, in, out); out_bytes = out.size(); break;
            case Way::one_buffer: out_bytes = in_one_buffer(doc.d, PDFInitLZWCodec, 1, in, out); break;
            case Way::engine: out_bytes = imgforge::lzw::encode(in, imgforge::lzw::tiff_dialect)->size(); break;
            case Way::libtiff: out_bytes = benchsupport::tiff_encode(in, width, height, COMPRESSION_LZW).data.size(); break;
            case Way::chunks: out_bytes = in_chunks(doc.d, PDFInitLZWCodec, 1, in, out); break;
        }
        benchmark::DoNotOptimize(out_bytes);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.size()));
    state.counters["out_kB"] = double(out_bytes) / 1024.0;
}

void lzw_decode(benchmark::State& state, Way way) {
    check();
    Doc doc;
    const Bytes& in = input();
    benchsupport::MemTiff lib = benchsupport::tiff_encode(in, width, height, COMPRESSION_LZW);
    const Bytes coded = benchsupport::tiff_raw_strip(lib);
    Bytes out(in.size());
    for (auto _ : state) {
        switch (way) {
            case Way::driver: timed_driver(state, doc.d, PDFInitLZWCodec, 0, coded, out); break;
            case Way::one_buffer: benchmark::DoNotOptimize(in_one_buffer(doc.d, PDFInitLZWCodec, 0, coded, out)); break;
            case Way::chunks: benchmark::DoNotOptimize(in_chunks(doc.d, PDFInitLZWCodec, 0, coded, out)); break;
            case Way::engine: benchmark::DoNotOptimize(imgforge::lzw::decode(coded, imgforge::lzw::tiff_dialect, in.size()).bytes.data()); break;
            case Way::libtiff: benchmark::DoNotOptimize(benchsupport::tiff_decode_strip(lib).data()); break;
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.size()));
}

void ascii85(benchmark::State& state, int encode, Way way) {
    check();
    Doc doc;
    const Bytes& plain = input();
    const Bytes coded = through_driver(doc.d, PDFInitAscii85Codec, 1, plain);
    const Bytes& in = encode ? plain : coded;
    Bytes out(plain.size() * 2);
    for (auto _ : state) {
        if (way == Way::driver)
            timed_driver(state, doc.d, PDFInitAscii85Codec, encode, in, out);
        else
            benchmark::DoNotOptimize(in_one_buffer(doc.d, PDFInitAscii85Codec, encode, in, out));
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(plain.size()));
}

}  // namespace

BENCHMARK_CAPTURE(lzw_encode, pdf_driver, Way::driver)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lzw_encode, pdf_one_buffer, Way::one_buffer)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lzw_encode, pdf_chunks, Way::chunks)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lzw_encode, engine_lzw, Way::engine)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lzw_encode, libtiff, Way::libtiff)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lzw_decode, pdf_driver, Way::driver)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lzw_decode, pdf_one_buffer, Way::one_buffer)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lzw_decode, pdf_chunks, Way::chunks)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lzw_decode, engine_lzw, Way::engine)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(lzw_decode, libtiff, Way::libtiff)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ascii85, encode_pdf_driver, 1, Way::driver)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ascii85, encode_pdf_one_buffer, 1, Way::one_buffer)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ascii85, decode_pdf_driver, 0, Way::driver)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ascii85, decode_pdf_one_buffer, 0, Way::one_buffer)->Unit(benchmark::kMillisecond);

// No goal is set: the driver prints beside the codec in one step (the difference is its
// cost), the chunked run beside that, and the one-step codec beside the engine's LZW and
// the engine's beside libtiff's.
BENCHROWS(benchrows::info("lzw_encode/pdf_driver", "lzw_encode/pdf_one_buffer"),
          benchrows::info("lzw_encode/pdf_chunks", "lzw_encode/pdf_one_buffer"),
          benchrows::info("lzw_encode/pdf_one_buffer", "lzw_encode/engine_lzw"),
          benchrows::info("lzw_encode/engine_lzw", "lzw_encode/libtiff"),
          benchrows::info("lzw_decode/pdf_driver", "lzw_decode/pdf_one_buffer"),
          benchrows::info("lzw_decode/pdf_chunks", "lzw_decode/pdf_one_buffer"),
          benchrows::info("lzw_decode/pdf_one_buffer", "lzw_decode/engine_lzw"),
          benchrows::info("lzw_decode/engine_lzw", "lzw_decode/libtiff"),
          benchrows::info("ascii85/encode_pdf_driver", "ascii85/encode_pdf_one_buffer"),
          benchrows::info("ascii85/decode_pdf_driver", "ascii85/decode_pdf_one_buffer"));

BENCHROWS_MAIN();
