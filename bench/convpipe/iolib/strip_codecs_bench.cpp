// The strip codecs beside their peers, on the same input in one run: G4 decoding and
// encoding of the corpus pages (and the synthetic A4 text page) by the fax row codec and by
// libtiff's fax codec in memory (TIFFReadEncodedStrip, TIFFWriteEncodedStrip); decoding an
// A4 300 dpi colour JPEG into three raster planes (djpegReadRows, layout 3) beside plain
// jpeg_read_scanlines (and through a 4096-byte source like the wrapper's); and the cost of block smoothing per megapixel. Every output is
// checked once before it is timed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

#include "faxcodec.h"
#include "ipw_bench.h"
#include "memtiff.h"
#include "pages.h"
#include "rasterjpeg.h"
#include "rows.h"

using namespace benchsupport;

namespace {

// The synthetic page goes in front, so index 0 is the A4 text page and the corpus pages follow.
// The benchmark arguments, the inputs and the result rows all count by this order.
std::vector<BilevelPage> g4_pages() {
    std::vector<BilevelPage> pages = sample_scan_pages();
    pages.insert(pages.begin(), a4_text_page_300dpi());
    return pages;
}

// One page in the three forms the benchmarks need: the plain page for libtiff, the framed raster
// for our encoder and as the reference for our decoder, and the coded strip our decoder reads.
struct G4Input {
    BilevelPage page;
    Pixr* raster;
    std::vector<std::uint8_t> strip;  // libtiff's G4 strip
};

// Built at first use and kept for the whole run, so the references handed out stay valid and the
// coding of the inputs falls outside the timed loops.
const std::vector<G4Input>& g4_inputs() {
    static const std::vector<G4Input> inputs = [] {
        std::vector<G4Input> v;
        for (const BilevelPage& p : g4_pages()) {
            MemTiff f = tiff_encode_bilevel(p, COMPRESSION_CCITTFAX4);
            v.push_back(G4Input{p, framed_bilevel(p), tiff_raw_strip(f)});
        }
        return v;
    }();
    return inputs;
}

// Working memory for a decoder or an encoder, its size asked of the codec for the width plus the
// 64 extra pixels that the init calls pass too. The codec's size is in bytes and the vector's in
// 8-byte words, which keeps the block aligned for the cast to the codec's struct. Rounding goes
// up: 100 bytes give 13 words, or 104 bytes.
std::vector<std::uint64_t> block_for(int width, bool encoder) {
    std::size_t size = 0;
    if ((encoder ? faxEncoderSize : faxDecoderSize)(ipw_state(), width + 64, &size)) std::abort();
    return std::vector<std::uint64_t>(size / 8 + 1);
}

// Decodes the strip into the framed raster (cleared first, as the reader clears a strip).
void g4_decode_ours(const G4Input& in, Pixr* out, std::vector<std::uint64_t>& block) {
    PixrBody& b = out->u.body;
    // All height + 64 rows are cleared, the frame's with the picture's. check_g4 compares this
    // same range byte for byte, so nothing may be left over from an earlier pass.
    std::memset(b.framedOrigin, 0, std::size_t(b.stride) * std::size_t(b.height + 64));
    auto* d = reinterpret_cast<FaxDecoder*>(block.data());
    // The decoder is set up anew for each strip, so its setup is part of the measured time. The
    // block's size is handed over in bytes again.
    if (faxDecoderInit(ipw_state(), d, b.width + 64, 0, FAX_ALIGN_NONE, block.size() * 8)) std::abort();
    int complete = 0, used_up = 0, pct = 0;
    std::size_t used = 0;
    // Success alone is not enough: a call that returns no error but has not completed the raster
    // also stops the run, since its time would stand for less than a page.
    if (faxDecodeT6(ipw_state(), d, b.framedOrigin, 32, b.height, b.stride, 0, in.strip.data(), in.strip.size(), 0, 0,
                    1, &complete, &used_up, &pct, &used) ||
        !complete)
        std::abort();
}

// Returns the length of the whole code: the rows' bytes and then what the flush adds. The caller
// supplies an output buffer large enough for both.
std::size_t g4_encode_ours(const G4Input& in, std::vector<std::uint8_t>& out, std::vector<std::uint64_t>& block) {
    const PixrBody& b = in.raster->u.body;
    auto* e = reinterpret_cast<FaxEncoder*>(block.data());
    if (faxEncoderInit(ipw_state(), e, b.width + 64, 1, 4, FAX_ALIGN_NONE, block.size() * 8)) std::abort();
    int complete = 0, full = 0, pct = 0;
    std::size_t n = 0, m = 0;
    if (faxEncodeT6(ipw_state(), e, b.framedOrigin, b.width + 64, 32, b.height, b.stride, out.data(), out.size(), 0, 0,
                    &complete, &full, &pct, &n) ||
        !complete)
        std::abort();
    // The flush writes straight after the rows' bytes and gets only the room that is left. With n
    // = 1000 and m = 3, the code is 1003 bytes long.
    if (faxEncodeFlush(ipw_state(), e, out.data() + n, out.size() - n, &m)) std::abort();
    return n + m;
}

// Once: our decoding paints the page, and our code is libtiff's up to its EOFB.
void check_g4(const G4Input& in) {
    Pixr* copy = nullptr;
    // The copy takes its shape from the input raster, so both have the same stride and height and
    // one memcmp can cover the frame and the picture together.
    if (pixrCreateLike(ipw_state(), in.raster, &copy)) std::abort();
    auto dblock = block_for(in.page.width, false);
    g4_decode_ours(in, copy, dblock);
    const PixrBody &a = in.raster->u.body, &c = copy->u.body;
    if (std::memcmp(a.framedOrigin, c.framedOrigin, std::size_t(a.stride) * std::size_t(a.height + 64)) != 0) {
        std::fprintf(stderr, "%s: our G4 decoding differs from the page\n", in.page.name.c_str());
        std::abort();
    }
    pixrDestroy(ipw_state(), &copy);
    // G4 can make a busy page larger than its raw bits, so the buffer has twice the page's size
    // and 1024 bytes more: 1,000,000 raw bytes get 2,001,024.
    std::vector<std::uint8_t> out(in.page.bytes() * 2 + 1024);
    auto eblock = block_for(in.page.width, true);
    const std::size_t n = g4_encode_ours(in, out, eblock);
    // Only our n bytes are compared, so libtiff's strip may go on after them but may not be
    // shorter.
    if (n > in.strip.size() || std::memcmp(out.data(), in.strip.data(), n) != 0) {
        std::fprintf(stderr, "%s: our G4 code differs from libtiff's\n", in.page.name.c_str());
        std::abort();
    }
}

void g4_decode(benchmark::State& state, bool ours) {
    // The argument is the page's index in g4_inputs. The check runs before the loop, so its cost
    // is not timed, and a wrong codec aborts the program instead of giving a figure.
    const G4Input& in = g4_inputs().at(std::size_t(state.range(0)));
    check_g4(in);
    Pixr* out = nullptr;
    if (pixrCreateLike(ipw_state(), in.raster, &out)) std::abort();
    auto block = block_for(in.page.width, false);
    // libtiff's input is coded before the loop, so that its side too measures decoding only.
    MemTiff f = tiff_encode_bilevel(in.page, COMPRESSION_CCITTFAX4);
    for (auto _ : state) {
        if (ours)
            g4_decode_ours(in, out, block);
        else
            benchmark::DoNotOptimize(tiff_decode_strip(f));
    }
    pixrDestroy(ipw_state(), &out);
    state.SetLabel(in.page.name);
    // Bytes are those of the raw page, not of the code, so the rate does not depend on how well a
    // page compresses.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.page.bytes()));
    // The counter holds the megapixels of all iterations and the library divides them by the time:
    // a page of 2000 x 3000 is 6 MP, so 50 passes in 2 s show as 150.
    state.counters["MP_per_s"] = benchmark::Counter(double(in.page.width) * in.page.height / 1e6 *
                                                        double(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

void g4_encode(benchmark::State& state, bool ours) {
    const G4Input& in = g4_inputs().at(std::size_t(state.range(0)));
    check_g4(in);
    std::vector<std::uint8_t> out(in.page.bytes() * 2 + 1024);
    auto block = block_for(in.page.width, true);
    std::size_t bytes = 0;
    for (auto _ : state) {
        if (ours)
            bytes = g4_encode_ours(in, out, block);
        else {
            MemTiff f = tiff_encode_bilevel(in.page, COMPRESSION_CCITTFAX4);
            // This is the size of the whole TIFF in memory, while our side counts the bare strip,
            // so out_kB differs by the container as well as by the code.
            bytes = f.data.size();
        }
    }
    state.SetLabel(in.page.name);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.page.bytes()));
    state.counters["out_kB"] = double(bytes) / 1024.0;
}

// Adds one run per page, named by its index. This happens while the benchmarks register, before
// main, so the page list is already needed then.
void page_args(benchmark::internal::Benchmark* b) {
    for (std::size_t i = 0; i < g4_pages().size(); ++i) b->Arg(std::int64_t(i));
}

BENCHMARK_CAPTURE(g4_decode, ours, true)->Apply(page_args)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(g4_decode, libtiff, false)->Apply(page_args)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(g4_encode, ours, true)->Apply(page_args)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(g4_encode, libtiff, false)->Apply(page_args)->Unit(benchmark::kMillisecond);

// No goal is set: each codec beside libtiff's, for information.
const bool g4_rows = [] {
    // The names have to match the registered ones, made of function, capture and argument: i = 0
    // pairs g4_decode/ours/0 with g4_decode/libtiff/0. The constant exists so that the loop runs
    // at startup.
    for (std::size_t i = 0; i < g4_pages().size(); ++i) {
        const std::string page = "/" + std::to_string(i);
        benchrows::add({benchrows::info("g4_decode/ours" + page, "g4_decode/libtiff" + page),
                        benchrows::info("g4_encode/ours" + page, "g4_encode/libtiff" + page)});
    }
    return true;
}();

// ---- JPEG ----

// An A4 300 dpi colour page (the grey page tinted), coded once by libjpeg at quality 75.
const std::vector<std::uint8_t>& a4_colour_jpeg() {
    static const std::vector<std::uint8_t> jpeg = [] {
        const GreyPage& g = a4_grey_page_300dpi();
        jpeg_compress_struct c{};
        jpeg_error_mgr err;
        // The error handler has to be in place before the compressor is created, as creating it
        // may already report an error. The standard handler ends the program on a fatal one.
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        unsigned char* buf = nullptr;
        unsigned long size = 0;
        jpeg_mem_dest(&c, &buf, &size);
        c.image_width = JDIMENSION(g.width);
        c.image_height = JDIMENSION(g.height);
        c.input_components = 3;
        c.in_color_space = JCS_RGB;
        // The defaults are chosen from the input colour space, so that is set first. The quality
        // follows, because the defaults would overwrite it.
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, 75, TRUE);
        jpeg_start_compress(&c, TRUE);
        std::vector<std::uint8_t> row(std::size_t(g.width) * 3);
        for (int y = 0; y < g.height; ++y) {
            for (int x = 0; x < g.width; ++x) {
                const std::uint8_t v = g.pixels[std::size_t(y) * std::size_t(g.width) + std::size_t(x)];
                row[3 * std::size_t(x)] = v;
                // The tint varies across and down the page, so the three planes differ and a
                // swapped plane or column shows up in check_jpeg. For v = 200, x = 300, y = 10 the
                // pixel is 200, 180, 153. Green reaches at most 223 + 31 = 254 and blue falls no
                // lower than 255 - 127 - 63 = 65, so neither wraps.
                row[3 * std::size_t(x) + 1] = std::uint8_t(v * 7 / 8 + (x % 256) / 8);
                row[3 * std::size_t(x) + 2] = std::uint8_t(255 - v / 2 - (y % 256) / 4);
            }
            JSAMPROW r = row.data();
            jpeg_write_scanlines(&c, &r, 1);
        }
        jpeg_finish_compress(&c);
        // The library allocated the buffer and leaves it to the caller. Its address and size are
        // final only after jpeg_finish_compress, so the copy is made here, before the buffer is
        // freed.
        std::vector<std::uint8_t> out(buf, buf + size);
        jpeg_destroy_compress(&c);
        std::free(buf);
        return out;
    }();
    return jpeg;
}

struct Memory {
    const std::vector<std::uint8_t>* bytes;
    std::size_t pos;
    // The decoder's read callback: it copies as much as fits or is left and moves on. At the end
    // of the data it returns 0, and pos never passes the size.
    static std::size_t read(IPWState*, void* user, std::uint8_t* buffer, std::size_t room) {
        auto* m = static_cast<Memory*>(user);
        const std::size_t n = std::min(room, m->bytes->size() - m->pos);
        std::memcpy(buffer, m->bytes->data() + m->pos, n);
        m->pos += n;
        return n;
    }
};

struct Planes {
    std::uint32_t w = 0, h = 0;
    std::vector<std::uint8_t> px[3];
};

// One full decode into three separate planes, including open and close, so that it covers the same
// span of work as decode_plain. Smoothing is switched on after the open and before the first rows
// are read.
void decode_ours(Planes& p, int smoothing) {
    Memory m{&a4_colour_jpeg(), 0};
    RasterJpegDecoder d{};
    std::int32_t comps = 0;
    if (djpegOpen(ipw_state(), &d, Memory::read, &m, 3, 1.0, JDX_OUT_RGB, &p.w, &p.h, &comps)) std::abort();
    if (smoothing && djpegSetSmoothing(ipw_state(), &d, 1)) std::abort();
    // Rows are rounded up to whole groups of four bytes because pixels are stored in reversed
    // order within each group. At a width of 2481 the last pixel, x = 2480, lies at byte 2483, so
    // the row needs 2484 bytes.
    const std::size_t stride = (std::size_t(p.w) + 3) / 4 * 4;
    for (auto& c : p.px) c.resize(stride * p.h);
    std::vector<std::uint8_t*> rows[3];
    for (std::uint32_t y = 0; y < p.h;) {
        for (int c = 0; c < 3; ++c) {
            rows[c].clear();
            // The decoder is given a full batch of row pointers even when fewer rows are left. The
            // surplus ones point at the last row and stay inside the plane: with 10 rows and
            // batches of 8, the second batch points at rows 8 and 9, then at 9 six more times.
            for (std::uint32_t i = 0; i < d.rowsPerBatch; ++i)
                rows[c].push_back(p.px[c].data() + std::min(y + i, p.h - 1) * stride);
        }
        std::uint8_t** arrays[3] = {rows[0].data(), rows[1].data(), rows[2].data()};
        std::uint32_t got = 0;
        // The number of rows delivered moves y on, so a call that delivers none has to stop the
        // run or the loop would never end.
        if (djpegReadRows(ipw_state(), &d, arrays, &got) || got == 0) std::abort();
        y += got;
    }
    if (djpegClose(ipw_state(), &d)) std::abort();
}

// A source handing the library 4096 bytes per fill, as the wrapper's source does: the
// library's fast entropy path wants more bytes in the buffer than that leaves most of the
// time, so this row shows what of the gap is the source's, not the layout's.
struct Source4k {
    // This has to stay the first member: the library knows only the jpeg_source_mgr, and fill
    // casts its address back to the whole Source4k.
    jpeg_source_mgr pub;
    std::size_t pos;
    JOCTET buffer[4096];
    static void init(j_decompress_ptr) {}
    // Hands over the next 4096 bytes, or the rest: 10000 bytes come as 4096, 4096 and 1808. With
    // nothing left it returns FALSE, which tells the library that no data was supplied.
    static boolean fill(j_decompress_ptr d) {
        auto* s = reinterpret_cast<Source4k*>(d->src);
        const auto& bytes = a4_colour_jpeg();
        const std::size_t n = std::min(sizeof s->buffer, bytes.size() - s->pos);
        std::memcpy(s->buffer, bytes.data() + s->pos, n);
        s->pos += n;
        s->pub.next_input_byte = s->buffer;
        s->pub.bytes_in_buffer = n;
        return n ? TRUE : FALSE;
    }
    // A skip can reach beyond the buffer, so whole buffers are used up first. With 1000 bytes left
    // and 5000 to skip, 4000 remain after the refill, and 96 of the new 4096 stay to be read.
    static void skip(j_decompress_ptr d, long count) {
        while (count > long(d->src->bytes_in_buffer)) {
            count -= long(d->src->bytes_in_buffer);
            fill(d);
        }
        d->src->next_input_byte += count;
        d->src->bytes_in_buffer -= std::size_t(count);
    }
    static void term(j_decompress_ptr) {}
};

void decode_plain(std::vector<std::uint8_t>& out, std::uint32_t& w, std::uint32_t& h, bool small_source = false) {
    jpeg_decompress_struct d{};
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    // Zeroed, so the position starts at 0 and the buffer counts as empty, which makes the library
    // call fill for its first byte. It lives until after the decompressor is destroyed.
    Source4k source{};
    if (small_source) {
        source.pub.init_source = Source4k::init;
        source.pub.fill_input_buffer = Source4k::fill;
        source.pub.skip_input_data = Source4k::skip;
        source.pub.resync_to_restart = jpeg_resync_to_restart;
        source.pub.term_source = Source4k::term;
        d.src = &source.pub;
    } else {
        jpeg_mem_src(&d, a4_colour_jpeg().data(), a4_colour_jpeg().size());
    }
    jpeg_read_header(&d, TRUE);
    jpeg_start_decompress(&d);
    // The output size is read only after jpeg_start_decompress, which settles it. The resize does
    // nothing when the caller passes the same vector again for the same image.
    w = d.output_width;
    h = d.output_height;
    out.resize(std::size_t(w) * h * 3);
    // jpeg_read_scanlines advances output_scanline itself, which ends the loop and places each row
    // in the output.
    while (d.output_scanline < d.output_height) {
        JSAMPROW r = out.data() + std::size_t(d.output_scanline) * w * 3;
        jpeg_read_scanlines(&d, &r, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
}

void check_jpeg() {
    // The static makes the comparison run once in the process, however often the benchmarks call
    // this function.
    static const bool checked = [] {
        Planes p;
        decode_ours(p, 0);
        std::vector<std::uint8_t> plain;
        std::uint32_t w = 0, h = 0;
        decode_plain(plain, w, h);
        const std::size_t stride = (std::size_t(w) + 3) / 4 * 4;
        // In our planes each group of four pixels is stored backwards, so pixel x is found at x ^
        // 3: 0 at 3, 1 at 2, 4 at 7. The library's rows are interleaved, three bytes a pixel
        // without padding.
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c)
                    if (p.px[c][y * stride + (x ^ 3)] != plain[(std::size_t(y) * w + x) * 3 + std::size_t(c)]) {
                        std::fprintf(stderr, "our JPEG planes differ from the library's rows\n");
                        std::abort();
                    }
        return true;
    }();
    (void)checked;
}

// Mode 0 is the plain library reading from memory, 3 the same through the 4096-byte source, 1 our
// decoder and 2 our decoder with block smoothing.
void jpeg_decode(benchmark::State& state, int mode) {
    check_jpeg();
    Planes p;
    std::vector<std::uint8_t> plain;
    std::uint32_t w = 0, h = 0;
    // One untimed decode first: the output buffers are sized, zero-filled and paged in
    // outside the timing, so every timed decode writes into warm buffers, both ways.
    if (mode == 0 || mode == 3)
        decode_plain(plain, w, h, mode == 3);
    else
        decode_ours(p, mode == 2);
    for (auto _ : state) {
        if (mode == 0 || mode == 3) {
            decode_plain(plain, w, h, mode == 3);
        } else {
            decode_ours(p, mode == 2);
            // Our decoder reports the size in the planes, so it is copied to where the counters
            // below read it; the plain decode sets w and h directly.
            w = p.w, h = p.h;
        }
    }
    const double mp = double(w) * h / 1e6;
    state.counters["MP_per_s"] = benchmark::Counter(mp * double(state.iterations()), benchmark::Counter::kIsRate);
    // The rate of megapixels / 1000 is inverted, which gives milliseconds per megapixel: 10 passes
    // over 8 MP in 0.4 s make 0.08 / 0.4 = 0.2, and its inverse is 5.
    state.counters["ms_per_MP"] =
        benchmark::Counter(mp * double(state.iterations()) / 1000.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(jpeg_decode, jpeg_read_scanlines, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(jpeg_decode, jpeg_read_scanlines_4k_source, 3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(jpeg_decode, djpegReadRows_layout3, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(jpeg_decode, djpegReadRows_layout3_smoothed, 2)->Unit(benchmark::kMillisecond);

}  // namespace

// Information only, with no limit set. The first two rows place our decoder beside the library
// with each source, and the third shows what smoothing adds to our own decoding.
BENCHROWS(benchrows::info("jpeg_decode/djpegReadRows_layout3", "jpeg_decode/jpeg_read_scanlines"),
          benchrows::info("jpeg_decode/djpegReadRows_layout3", "jpeg_decode/jpeg_read_scanlines_4k_source"),
          benchrows::info("jpeg_decode/djpegReadRows_layout3_smoothed", "jpeg_decode/djpegReadRows_layout3"));

BENCHROWS_MAIN();
