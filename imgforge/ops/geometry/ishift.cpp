// The window shift operation "ishift": inside a window of an 8-bit image every pixel takes
// the input pixel dx columns left and dy rows above it (a fill value where that lies
// outside the image); pixels outside the window, unflagged separations and mask and extra
// parts pass unchanged. Exports the init point QEngIshift, reached by name.
//
// Rows stream through the single-vector shape. Output row r needs input row r and, when r
// is a window row, input row r - dy; the step produces rows while both are at hand and
// keeps from the lowest row a later output row still needs, so at most |dy| + 1 input rows
// are held (the look-ahead for dy < 0, the rows above for dy > 0).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <immintrin.h>

#include "core/messages.h"
#include "core/opkit.h"
#include "core/rows.h"
#include "ipshared/i_vector.h"
#include "qeng_argv.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "qeng_shape.h"

namespace imgforge {
namespace ishift {
namespace {

struct IshiftOp {
    opkit::OpHead head;
    int has_shift, has_fill, has_seps, has_input;
    int dx, dy;
    opkit::List<int> fill, seps;
    opkit::WindowArgs window_args;
    void* input;
    opkit::Layout in;
    bool pixel;                       // pixel interleave
    unsigned parts;                   // all parts of the line
    std::size_t line_bytes;
    unsigned char fill_of[QENG_HDR_MAX_PARTS];
    bool shifted[QENG_HDR_MAX_PARTS];  // per image separation
    bool whole_pixels;                 // pixel interleave, every part of a pixel shifted
    bool whole_lines;                  // scanline, every separation shifted across its whole
                                       // unpadded line
    bool line_kernel;                  // whole lines on AVX2, each at least 32 bytes past
                                       // the shift: shift_rows_avx2
    QEngWin win;
    std::uint32_t width, height;
    std::uint32_t in_base;  // absolute index of the first input line offered
    std::uint32_t out_row;  // next output row
};

const char* const ishift_args[] = {"shift:ii", "fill:#i", "win:wi", "fwin:wf", "seps:#i", "input:h", nullptr};
const char* const ishift_formats[] = {"image( 8 ) mask( 8 ) omega( 8 ) interleave(pixel,scanline) pad(*)", nullptr};
const int ishift_depths[] = {8, -1};
const char* const ishift_categories[] = {"transformer", nullptr};

const opkit::InputRules ishift_refusals =
    opkit::InputRules()
        .dimensions_text("Expected a two-dimensional image", {true, false, 0x7fffffffu})
        .type_text(opkit::header_type(QENG_HDR_TYPE_INTERNAL) | opkit::header_type(QENG_HDR_TYPE_IMAGE_EXT) |
                       opkit::header_type(QENG_HDR_TYPE_PIXELSTREAM),
                   "Expected a two-dimensional image")
        .compression_text("Image must be uncompressed")
        .interleave_text("Image not Scanline or Pixel Interleaved.")
        .parts_text("Image must have 1 to 36 parts")
        .image_depth_text("Bits must be 8")
        .mask_depth_text("Bits must be 8")
        .omega_depth_text("Bits must be 8")
        .line_bytes_text("Line bytes of the input do not hold its pixels");

// Writes the window columns of separation p of output row dst: from row src shifted by dx,
// or all fill when src is null.
void shift_separation(const IshiftOp& op, unsigned p, const unsigned char* src, unsigned char* dst) {
    const std::int64_t x0 = op.win.x, x1 = std::int64_t(op.win.x) + op.win.width, w = op.width;
    const unsigned char fill = op.fill_of[p];
    if (!op.pixel) {
        unsigned char* d = dst + op.in.offsets[p];
        if (src == nullptr) {
            std::memset(d + x0, fill, std::size_t(x1 - x0));
            return;
        }
        const unsigned char* s = src + op.in.offsets[p];
        // Source columns c - dx inside 0 .. w - 1 are copied as one run; the rest is fill.
        const std::int64_t a = std::clamp<std::int64_t>(op.dx, x0, x1);
        const std::int64_t b = std::clamp<std::int64_t>(w + op.dx, a, x1);
        if (a > x0) std::memset(d + x0, fill, std::size_t(a - x0));
        if (b > a) copy_row_bytes(d + a, s + (a - op.dx), std::size_t(b - a));
        if (x1 > b) std::memset(d + b, fill, std::size_t(x1 - b));
        return;
    }
    const std::size_t n = op.parts;
    for (std::int64_t c = x0; c < x1; ++c) {
        const std::int64_t sc = c - op.dx;
        dst[std::size_t(c) * n + p] =
            (src == nullptr || sc < 0 || sc >= w) ? fill : src[std::size_t(sc) * n + p];
    }
}

// n pixels of the fill values, doubling a copied run.
void fill_pixels(const IshiftOp& op, unsigned char* d, std::size_t n) {
    if (n == 0) return;
    const std::size_t bytes = op.parts;
    std::memcpy(d, op.fill_of, bytes);
    for (std::size_t done = 1; done < n;) {
        const std::size_t m = std::min(done, n - done);
        std::memcpy(d + done * bytes, d, m * bytes);
        done += m;
    }
}

// Pixel interleave with every part shifted: the window's source pixels are one run of
// bytes, as in a scanline part.
void shift_pixels(const IshiftOp& op, const unsigned char* current, const unsigned char* src, unsigned char* out) {
    const std::size_t n = op.parts;
    const std::int64_t x0 = op.win.x, x1 = std::int64_t(op.win.x) + op.win.width, w = op.width;
    copy_row_bytes(out, current, std::size_t(x0) * n);
    copy_row_bytes(out + std::size_t(x1) * n, current + std::size_t(x1) * n, op.line_bytes - std::size_t(x1) * n);
    if (src == nullptr) return fill_pixels(op, out + std::size_t(x0) * n, std::size_t(x1 - x0));
    const std::int64_t a = std::clamp<std::int64_t>(op.dx, x0, x1);
    const std::int64_t b = std::clamp<std::int64_t>(w + op.dx, a, x1);
    fill_pixels(op, out + std::size_t(x0) * n, std::size_t(a - x0));
    if (b > a) copy_row_bytes(out + std::size_t(a) * n, src + std::size_t(a - op.dx) * n, std::size_t(b - a) * n);
    fill_pixels(op, out + std::size_t(b) * n, std::size_t(x1 - b));
}

// n bytes of v. A shift's fill is a few bytes a row, and a call of the C library's fill
// for them each row showed in the page's time: up to 16 bytes go as two overlapping stores.
void fill_bytes(unsigned char* d, unsigned char v, std::size_t n) {
    if (n > 16) {
        std::memset(d, v, n);
    } else if (n >= 8) {
        const std::uint64_t word = 0x0101010101010101u * v;
        std::memcpy(d, &word, 8);
        std::memcpy(d + n - 8, &word, 8);
    } else if (n >= 4) {
        const std::uint32_t word = 0x01010101u * v;
        std::memcpy(d, &word, 4);
        std::memcpy(d + n - 4, &word, 4);
    } else {
        for (std::size_t i = 0; i < n; ++i) d[i] = v;
    }
}

#if defined(__x86_64__)
// One line of w bytes shifted by n < w - 32 bytes, right (d[i] = s[i - n], fill before) or
// left (d[i] = s[i + n], fill after), in one pass without calls: the fill as one unaligned
// 32-byte store, or more where n passes 32, written before the copy, which rewrites what
// lies outside the fill; the copy's stores on 32-byte boundaries after an unaligned head,
// and one unaligned store ending on the copy's last byte. A line's calls to the row copy
// and the fill cost as much as a third of its copy.
__attribute__((target("avx2"), always_inline)) inline void shift_line_avx2(unsigned char* d, const unsigned char* s, std::size_t w,
                                                     std::size_t n, bool right, unsigned char fill) {
    const __m256i f = _mm256_set1_epi8(static_cast<char>(fill));
    unsigned char* const fill_at = right ? d : d + w - n;
    if (n > 32) {
        std::memset(fill_at, fill, n);
    } else if (right) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), f);
    } else {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + w - 32), f);
    }
    unsigned char* const to = right ? d + n : d;
    const unsigned char* const from = right ? s : s + n;
    const std::size_t bytes = w - n;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)));
    std::size_t at = 32 - (reinterpret_cast<std::uintptr_t>(to) & 31);
    for (; at + 128 <= bytes; at += 128) {
        const auto* a = reinterpret_cast<const __m256i*>(from + at);
        auto* b = reinterpret_cast<__m256i*>(to + at);
        const __m256i v0 = _mm256_loadu_si256(a), v1 = _mm256_loadu_si256(a + 1);
        const __m256i v2 = _mm256_loadu_si256(a + 2), v3 = _mm256_loadu_si256(a + 3);
        _mm256_store_si256(b, v0);
        _mm256_store_si256(b + 1, v1);
        _mm256_store_si256(b + 2, v2);
        _mm256_store_si256(b + 3, v3);
    }
    for (; at + 32 <= bytes; at += 32)
        _mm256_store_si256(reinterpret_cast<__m256i*>(to + at),
                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + at)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + bytes - 32),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + bytes - 32)));
}

// n whole-line shifts (every separation, line_kernel set): rows source[k] to out[k].
__attribute__((target("avx2"))) void shift_rows_avx2(const IshiftOp& op, unsigned char* const* source,
                                                     unsigned char* const* out, std::size_t n) {
    const std::size_t w = op.width, shift = std::size_t(op.dx < 0 ? -std::int64_t(op.dx) : op.dx);
    const bool right = op.dx >= 0;
    const unsigned separations = op.in.separations;
    for (std::size_t k = 0; k < n; ++k) {
        unsigned char* const d = out[k];
        const unsigned char* const s = source[k];
        for (unsigned p = 0; p < separations; ++p)
            shift_line_avx2(d + op.in.offsets[p], s + op.in.offsets[p], w, shift, right, op.fill_of[p]);
    }
}
#endif

bool use_avx2() { return convpipe::ip::kernel_unit() != convpipe::ip::KernelUnit::scalar; }

// Scanline with every separation shifted across its whole unpadded line: per separation one
// copy and one fill, none of the empty runs of the general path.
void shift_lines(const IshiftOp& op, const unsigned char* src, unsigned char* out) {
    const std::size_t w = op.width, n = std::size_t(op.dx < 0 ? -std::int64_t(op.dx) : op.dx);
    for (unsigned p = 0; p < op.in.separations; ++p) {
        unsigned char* d = out + op.in.offsets[p];
        if (src == nullptr || n >= w) {
            std::memset(d, op.fill_of[p], w);
            continue;
        }
        const unsigned char* s = src + op.in.offsets[p];
        if (op.dx >= 0) {
            copy_row_bytes(d + n, s, w - n);
            fill_bytes(d, op.fill_of[p], n);
        } else {
            copy_row_bytes(d, s + n, w - n);
            fill_bytes(d + w - n, op.fill_of[p], n);
        }
    }
}

void make_row(const IshiftOp& op, const unsigned char* current, const unsigned char* source, unsigned char* out) {
    if (op.whole_pixels) return shift_pixels(op, current, source, out);
    if (op.whole_lines) return shift_lines(op, source, out);
    if (op.pixel) {
        copy_row_bytes(out, current, op.line_bytes);
        for (unsigned p = 0; p < op.in.parts && p < QENG_HDR_MAX_PARTS; ++p)
            if (op.shifted[p]) shift_separation(op, p, source, out);
        return;
    }
    // Scanline: each byte is written once, the window of a shifted part by the shift and
    // the rest of the line from the current row.
    for (unsigned p = 0; p < op.in.separations; ++p) {
        const std::size_t at = op.in.offsets[p], bytes = op.in.line_bytes[p];
        if (!op.shifted[p]) {
            copy_row_bytes(out + at, current + at, bytes);
            continue;
        }
        const std::size_t x0 = std::size_t(op.win.x), x1 = x0 + std::size_t(op.win.width);
        copy_row_bytes(out + at, current + at, x0);
        copy_row_bytes(out + at + x1, current + at + x1, bytes - x1);
        shift_separation(op, p, source, out);
    }
}

// The lowest input row that output row r or any after it still needs.
std::uint32_t lowest_needed(const IshiftOp& op, std::uint32_t r) {
    std::int64_t low = r;
    if (op.dy > 0 && r < std::int64_t(op.win.y) + op.win.height) {
        const std::int64_t first_window_row = std::max<std::int64_t>(r, op.win.y);
        low = std::min(low, std::max<std::int64_t>(first_window_row - op.dy, 0));
    }
    return std::uint32_t(low);
}

// Rows of one kind, n of them: make_row for each, or for a whole-line shift on AVX2 one
// pass over the rows with the line kernel inlined (a call per row and the reloads of the
// operation's fields after it cost about as much as a tenth of the line's copy).
void make_rows(const IshiftOp& op, unsigned char* const* current, unsigned char* const* source,
               unsigned char* const* out, std::size_t n) {
#if defined(__x86_64__)
    if (source != nullptr && op.line_kernel) return shift_rows_avx2(op, source, out, n);
#endif
    for (std::size_t k = 0; k < n; ++k) make_row(op, current[k], source != nullptr ? source[k] : nullptr, out[k]);
}

int work(QEBase* base, unsigned char** in_lines, unsigned in_count, unsigned* in_held, unsigned* in_consumed,
         unsigned char** out_lines, unsigned out_count, unsigned*, unsigned* out_produced) {
    IshiftOp& op = opkit::op_of<IshiftOp>(base);
    const std::int64_t first = op.in_base, end = first + in_count, height = op.height;
    const bool window = op.win.width > 0 && op.win.height > 0;
    const std::int64_t wy0 = op.win.y, wy1 = wy0 + op.win.height;
    std::int64_t r = op.out_row, made = 0;
    // Each pass makes a run of rows of one kind: outside the window (copied), in it with
    // the source row inside the image (shifted) or outside it (fill).
    while (made < out_count && r < height && r < end) {
        std::int64_t n = std::min({std::int64_t(out_count) - made, height - r, end - r});
        unsigned char* const* out = out_lines + made;
        unsigned char* const* current = in_lines + (r - first);
        if (!window || r < wy0 || r >= wy1) {
            if (window && r < wy0) n = std::min(n, wy0 - r);
            for (std::int64_t k = 0; k < n; ++k) copy_row_bytes(out[k], current[k], op.line_bytes);
        } else {
            n = std::min(n, wy1 - r);
            const std::int64_t s = r - op.dy;
            if (s < 0 || s >= height) {
                if (s < 0) n = std::min(n, -s);
                make_rows(op, current, nullptr, out, std::size_t(n));
            } else {
                if (s >= end) break;  // the look-ahead row has not arrived yet
                n = std::min({n, height - s, end - s});
                make_rows(op, current, in_lines + (s - first), out, std::size_t(n));
            }
        }
        made += n;
        r += n;
    }
    op.out_row = std::uint32_t(r);
    const std::int64_t keep = std::clamp<std::int64_t>(lowest_needed(op, op.out_row), first, end);
    *in_consumed = unsigned(keep - first);
    *in_held = unsigned(end - keep);
    op.in_base = std::uint32_t(keep);
    *out_produced = unsigned(made);
    return 1;
}

int begin_image(QEBase* base) {
    IshiftOp& op = opkit::op_of<IshiftOp>(base);
    op.in_base = 0;
    op.out_row = 0;
    return 1;
}

int init(IshiftOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    opkit::WindowArgs& w = op.window_args;
    if (opkit::parse_args(argv, ishift_args,
                          {{&op.has_shift, &op.dx, &op.dy}, {&op.has_fill, &op.fill}, {&w.has_window, &w.window},
                           {&w.has_fwindow, &w.fwindow}, {&op.has_seps, &op.seps}, {&op.has_input, &op.input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    if (!op.has_shift) return opkit::refuse(st, msg::arguments, "X and Y shifts required.");
    QEngHeaderStruct* in = opkit::only_input(op.has_input, op.input);
    if (in == nullptr) return opkit::refuse(st, msg::headers, "Requires only one input header.");
    if (const int r = opkit::accept(st, ishift_formats, *in, ishift_refusals, op.in); r != 1) return r;
    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "Error copying input header.");
    op.width = in->dims[0];
    op.height = in->dims[1];
    op.pixel = op.in.pixel_interleave();
    op.parts = op.in.parts;
    op.line_bytes = op.in.total_bytes;
    if (const int r = opkit::resolve_window(st, "", w, int(op.width), int(op.height), false, *in, op.win); r != 1)
        return r;
    const int image = std::clamp<int>(in->imageParts, 1, QENG_HDR_MAX_PARTS);
    for (int p = 0; p < image; ++p) {
        int v = 0;
        if (!op.fill.empty()) v = op.fill[std::min(p, op.fill.count() - 1)];
        op.fill_of[p] = static_cast<unsigned char>(std::clamp(v, 0, 255));
        op.shifted[p] = op.seps.empty();
    }
    for (int s : op.seps) op.shifted[std::clamp(s, 1, image) - 1] = true;
    op.whole_pixels = op.pixel && op.parts == unsigned(image) && std::all_of(op.shifted, op.shifted + image, [](bool f) { return f; });
    op.whole_lines = !op.pixel && op.win.x == 0 && std::uint32_t(op.win.width) == op.width;
    for (unsigned p = 0; p < op.in.separations; ++p)
        op.whole_lines = op.whole_lines && p < QENG_HDR_MAX_PARTS && op.shifted[p] && op.in.line_bytes[p] == op.width;
    const std::uint64_t shift = std::uint64_t(op.dx < 0 ? -std::int64_t(op.dx) : op.dx);
    op.line_kernel = op.whole_lines && use_avx2() && std::uint64_t(op.width) >= shift + 32;
    b->workCallback.svisvo = work;
    return QEBase_SVISVO(b, in, out, 0);
}

}  // namespace
}  // namespace ishift

extern "C" int QEngIshift(QEngArgv argv, QEngState** state) {
    return opkit::run_op<ishift::IshiftOp>(state, "Ishift", {ishift::begin_image},
                                           [&](ishift::IshiftOp& op) { return ishift::init(op, argv); });
}

namespace ishift {
extern const QEngFuncDesc descriptor = opkit::Describe("ishift", "QEngIshift", QEngIshift)
                                           .args(ishift_args)
                                           .bit_depths(ishift_depths)
                                           .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
                                           .formats(ishift_formats)
                                           .about("Shifts an image/part of an image in x,y position", "")
                                           .categories(ishift_categories);
}  // namespace ishift
}  // namespace imgforge
