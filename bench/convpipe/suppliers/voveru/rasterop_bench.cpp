// Raster operations on a 300 dpi A4 bilevel page: copy, AND, XOR, a clipped and an
// unaligned copy, against memcpy of the same bytes (the physical limit) and against
// Leptonica's pixRasterop on the same page in the same run.
#include "ip_frames.h"
#include "ip_rasterop.h"
#include "pixr.h"

#include "pages.h"
#include "rows.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef HAVE_LEPTONICA
#include <leptonica/allheaders.h>
#endif

namespace {

// Times each operation on two pairs of page-sized bilevel images, one pair per library, built on
// first use and then shared by that library's benchmarks. With Leptonica built in, main first runs
// the ops table on both pairs and compares the destinations, and returns 1 on a difference before
// anything is timed. The captures pick table entries by index and rows_added repeats their names,
// so the table, the captures and that list must change together. A destination keeps what the last
// run left in it; only the check clears it.
struct Op {
    const char* name;
    int32_t code;
    int32_t dx, sx;  // destination and source x: clipped and unaligned cases
};
// With dx -100 the copy starts at frame column 32 - 100 = -68, outside even the framed raster, so
// the left part must be cut off. With dx 13 every bit lands at another place in its 32-bit word,
// so whole words cannot simply be copied.
const Op ops[] = {
    {"copy", RASTEROP_SRC, 0, 0},
    {"and", RASTEROP_AND, 0, 0},
    {"xor", RASTEROP_XOR, 0, 0},
    {"clipped", RASTEROP_SRC, -100, 0},
    {"unaligned", RASTEROP_SRC, 13, 0},
};

struct Ours {
    IPWState* st = nullptr;
    Pixr* src = nullptr;
    Pixr* dst = nullptr;
    Ours() {
        const auto& page = benchsupport::a4_text_page_300dpi();
        if (ipwCreateState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                           &st) != 0 ||
            pixrCreateSimple(st, page.width, page.height, 1, 0, 0, 32, &src) != 0 ||
            pixrCreateSimple(st, page.width, page.height, 1, 0, 0, 32, &dst) != 0)
            std::abort();
        // bit() reads the raster as 32-bit words with the leftmost pixel in the top bit, while the
        // page is a plain byte array with its own row length. The converter therefore gets both
        // row lengths.
        void* origin = nullptr;
        pixrGetImageOrigin(st, src, &origin);
        ipNativePixelConvertRows(st, const_cast<std::uint8_t*>(page.bits.data()), origin,
                                 static_cast<int32_t>(page.bytes_per_row), page.height, 0, 0,
                                 static_cast<int32_t>(page.bytes_per_row), src->u.body.stride, 0);
    }
    // The rasters go first, because destroying them still needs the state.
    ~Ours() {
        pixrDestroy(st, &src);
        pixrDestroy(st, &dst);
        ipwDestroyState(&st);
    }
    // Both rasters are described with their frames: 32 pixels on each side make the extents width
    // + 64 and height + 64, and put page pixel (0, 0) at (32, 32).
    void run(const Op& op) {
        const PixrBody& s = src->u.body;
        const PixrBody& d = dst->u.body;
        const int32_t fw = s.width + 64, fh = s.height + 64;
        if (ipRasterOp(st, d.framedOrigin, fw, fh, 32, 32, op.dx, 0, s.width, s.height, 1, d.stride,
                       op.code, s.framedOrigin, fw, fh, op.sx, 0, 32, 32, 1, s.stride) != 0)
            std::abort();
    }
    // Takes page coordinates and adds the frame itself. For x = 5 the column is 37, so it reads
    // word 1 and shifts by 31 - 5 = 26.
    bool bit(int32_t x, int32_t y) const {
        const PixrBody& d = dst->u.body;
        const auto* row = reinterpret_cast<const uint32_t*>(d.framedOrigin + (y + 32) * d.stride);
        return (row[(x + 32) / 32] >> (31 - (x + 32) % 32)) & 1;
    }
};

Ours& ours() {
    static Ours o;
    return o;
}

void ours_op(benchmark::State& state, const Op& op) {
    // Fetched before the loop, so building the page is not timed.
    auto& o = ours();
    for (auto _ : state) {
        o.run(op);
        benchmark::ClobberMemory();
    }
    // Counts the whole page even for the clipped copy, which moves fewer columns, so that all
    // rates share memcpy_page's measure.
    state.SetBytesProcessed(int64_t(state.iterations()) *
                            int64_t(benchsupport::a4_text_page_300dpi().bytes()));
}

void memcpy_page(benchmark::State& state) {
    const auto& page = benchsupport::a4_text_page_300dpi();
    std::vector<std::uint8_t> out(page.bytes());
    for (auto _ : state) {
        std::memcpy(out.data(), page.bits.data(), page.bytes());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(page.bytes()));
}

#ifdef HAVE_LEPTONICA
struct Lept {
    PIX* src = nullptr;
    PIX* dst = nullptr;
    Lept() {
        const auto& page = benchsupport::a4_text_page_300dpi();
        src = pixCreate(page.width, page.height, 1);
        dst = pixCreate(page.width, page.height, 1);
        l_uint32* data = pixGetData(src);
        const l_int32 wpl = pixGetWpl(src);
        // wpl counts 32-bit words, not bytes. SET_DATA_BYTE takes the byte index in pixel order
        // and hides the machine's byte order.
        for (int y = 0; y < page.height; ++y)
            for (std::size_t b = 0; b < page.bytes_per_row; ++b)
                SET_DATA_BYTE(data + y * wpl, static_cast<l_int32>(b),
                              page.bits[y * page.bytes_per_row + b]);
    }
    ~Lept() {
        pixDestroy(&src);
        pixDestroy(&dst);
    }
    // Any code other than AND and XOR becomes a plain copy, so a new kind of operation in ops
    // needs its own case here.
    static l_int32 code_of(int32_t code) {
        switch (code & 30) {
            case RASTEROP_AND: return PIX_SRC & PIX_DST;
            case RASTEROP_XOR: return PIX_SRC ^ PIX_DST;
            default: return PIX_SRC;
        }
    }
    void run(const Op& op) {
        pixRasterop(dst, op.dx, 0, pixGetWidth(src), pixGetHeight(src), code_of(op.code), src,
                    op.sx, 0);
    }
};

Lept& lept() {
    static Lept l;
    return l;
}

void leptonica_op(benchmark::State& state, const Op& op) {
    auto& l = lept();
    for (auto _ : state) {
        l.run(op);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) *
                            int64_t(benchsupport::a4_text_page_300dpi().bytes()));
}

// Once before timing: both libraries give the same image for every operation.
bool same_results() {
    auto& o = ours();
    auto& l = lept();
    for (const auto& op : ops) {
        pixClearAll(l.dst);
        const PixrBody& d = o.dst->u.body;
        // Clears the frame rows too. Columns that a shifted copy leaves untouched are then zero in
        // both destinations and compare equal.
        std::memset(d.framedOrigin, 0, static_cast<std::size_t>(d.stride) * (d.height + 64));
        o.run(op);
        l.run(op);
        // Compares rows 0, 7, 14 and so on, each at full width.
        for (int32_t y = 0; y < d.height; y += 7)
            for (int32_t x = 0; x < d.width; ++x) {
                l_uint32 v = 0;
                pixGetPixel(l.dst, x, y, &v);
                if (o.bit(x, y) != (v != 0)) {
                    std::fprintf(stderr, "%s differs at %d,%d\n", op.name, x, y);
                    return false;
                }
            }
    }
    return true;
}
#endif

}  // namespace

BENCHMARK(memcpy_page);
BENCHMARK_CAPTURE(ours_op, copy, ops[0]);
BENCHMARK_CAPTURE(ours_op, and, ops[1]);
BENCHMARK_CAPTURE(ours_op, xor, ops[2]);
BENCHMARK_CAPTURE(ours_op, clipped, ops[3]);
BENCHMARK_CAPTURE(ours_op, unaligned, ops[4]);
#ifdef HAVE_LEPTONICA
BENCHMARK_CAPTURE(leptonica_op, copy, ops[0]);
BENCHMARK_CAPTURE(leptonica_op, and, ops[1]);
BENCHMARK_CAPTURE(leptonica_op, xor, ops[2]);
BENCHMARK_CAPTURE(leptonica_op, clipped, ops[3]);
BENCHMARK_CAPTURE(leptonica_op, unaligned, ops[4]);
#endif

// No goal is set: each operation beside memcpy and Leptonica, for information.
static const bool rows_added = [] {
    // These strings must equal the names that the captures above produce, such as ours_op/copy.
    for (const char* op : {"copy", "and", "xor", "clipped", "unaligned"}) {
        const std::string n = op;
        benchrows::add({benchrows::info("ours_op/" + n, "memcpy_page")});
#ifdef HAVE_LEPTONICA
        benchrows::add({benchrows::info("ours_op/" + n, "leptonica_op/" + n)});
#endif
    }
    return true;
}();

int main(int argc, char** argv) {
#ifdef HAVE_LEPTONICA
    if (!same_results()) return 1;
#endif
    return benchrows::main(argc, argv);
}
