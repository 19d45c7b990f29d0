// The box blur operation blur: every sample of the chosen image parts inside a window
// becomes the floor of the mean of the xsize x ysize box around it, rows and columns past
// the image's edges repeating the edge. Exports the init point QEngBlur.
//
// The cost per sample does not depend on the box: each column keeps the running sum of
// the box's rows (the newest row added, the oldest taken away, line by line), and a
// running sum of those column sums slides along the line, divided and stored in its last
// pass. The lines come through the
// window shape with ysize rows; a row past an edge is read as the edge row, which the
// window holds, so an image shorter than the box still averages over the box.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "ipshared/i_vector.h"
#include "ops/filters/divide.h"
#include "ops/filters/runsums.h"
#include "ops/filters/samples.h"
#include "qeng_argv.h"
#include "qeng_layout.h"
#include "qeng_shape.h"

// clang tells of each hinted loop it leaves scalar after inlining (a dividing way that has
// no vector form, or code instrumented by the sanitizers): the hints stand for the rest.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wpass-failed"
#endif

namespace imgforge::filters {
namespace {

constexpr unsigned max_parts = QENG_HDR_MAX_PARTS;
// Past this a box only costs memory: every sample beyond the image repeats its edge.
constexpr int max_size = 65535;
// From this width the running sums along the line beat the window's blocks (measured on
// this machine: slower at 5, even at 9, a sixth faster at 15).
constexpr int prefix_from = 11;

struct BlurOp {
    opkit::OpHead head;
    int has_size;
    int size_x, size_y;
    int has_ssize;
    int ssize;
    int has_xsize;
    int xsize_arg;
    int has_ysize;
    int ysize_arg;
    int has_separations;
    opkit::List<int> separations;
    opkit::WindowArgs window_args;
    int has_input;
    void* input;

    int xsize, ysize, look;      // look: rows of the box below the current row
    int width, height;
    unsigned image_parts, parts;
    unsigned bits;
    std::size_t offset[max_parts];
    std::size_t line_bytes;
    bool selected[max_parts];
    QEngWin win;
    std::uint64_t divisor;
    bool wide;                   // sums pass 31 bits: 64-bit sums
    bool narrow;                 // sums stay below 2^16: 16-bit sums
    ExactDivider divide;         // for sums below 2^31
    // Sums of 16 bits (unsigned, exact modulo 2^16, where every box sum stays below it),
    // 32 bits or 64 bits.
    std::vector<std::uint16_t> sums16;  // per selected part: width + xsize column sums
    std::vector<std::int32_t> sums32;
    std::vector<std::int64_t> sums64;
    // One line's column sums with the newest row (width + xsize), then the room its window
    // sums are built in.
    std::vector<std::uint16_t> box16;
    std::vector<std::int32_t> box32;
    std::vector<std::int64_t> box64;
    std::vector<std::uint16_t> change16;
    std::vector<std::int32_t> change32;
    std::vector<std::int64_t> change64;
    int received, filtered;
};

BlurOp& op_of(QEBase* b) { return opkit::op_of<BlurOp>(b); }

int begin_image(QEBase* b) {
    BlurOp& op = op_of(b);
    op.received = op.filtered = 0;
    std::fill(op.sums16.begin(), op.sums16.end(), std::uint16_t{0});
    std::fill(op.sums32.begin(), op.sums32.end(), 0);
    std::fill(op.sums64.begin(), op.sums64.end(), 0);
    return 1;
}

// Adds (sign 1) or takes away (-1) the samples of one plane from the column sums.
template <class T, class Sum>
void add_row(Sum* s, const unsigned char* plane, int width, int sign) {
    if (sign > 0)
        for (int x = 0; x < width; ++x) s[x] += Sum(load_sample<T>(plane + std::size_t(x) * sizeof(T)));
    else
        for (int x = 0; x < width; ++x) s[x] -= Sum(load_sample<T>(plane + std::size_t(x) * sizeof(T)));
}

// The column sums' pass of one part's 8-bit line with 16-bit sums on the AVX2 unit, 16
// columns a step, which also keeps the running sum of the column sums along the line, so
// that a box's sum is the difference of two of them, whatever the box's width: s[x] moves
// on by newest[x] less oldest[x] and prefix[x] = start + the column sums up to x (with the
// newest row), modulo 2^16, for x below the returned column. A step's prefix is made in
// the register by shifts and adds (within each 128-bit half, then the low half's total
// added to the high half); the running total is carried apart from it, one add a step.
__attribute__((target("avx2"))) std::size_t column_prefix_avx2(std::uint16_t* s, std::uint16_t* prefix,
                                                               const unsigned char* newest,
                                                               const unsigned char* oldest, std::size_t w,
                                                               std::uint16_t start) {
    const __m256i last = _mm256_set1_epi16(0x0f0e);
    __m256i carry = _mm256_set1_epi16(std::int16_t(start));
    std::size_t x = 0;
    for (; x + 16 <= w; x += 16) {
        const __m256i f =
            _mm256_add_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + x)),
                             _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(newest + x))));
        _mm256_storeu_si256(
            reinterpret_cast<__m256i*>(s + x),
            _mm256_sub_epi16(f, _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(oldest + x)))));
        __m256i v = _mm256_add_epi16(f, _mm256_slli_si256(f, 2));
        v = _mm256_add_epi16(v, _mm256_slli_si256(v, 4));
        v = _mm256_add_epi16(v, _mm256_slli_si256(v, 8));
        const __m256i half = _mm256_shuffle_epi8(v, last);  // each half's total in its every lane
        v = _mm256_add_epi16(v, _mm256_permute2x128_si256(half, half, 0x08));
        const __m256i total = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, last), 0xff);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(prefix + x), _mm256_add_epi16(v, carry));
        carry = _mm256_add_epi16(carry, total);
    }
    return x;
}

template <class T, class Sum, bool Vector>
[[gnu::always_inline]] inline void blur_line(BlurOp& op, unsigned char** window, unsigned char* out) {
    const int y = op.received;
    const int centre = op.ysize - 1 - op.look;
    // Slot k holds row y - centre + k; a row past an edge reads as the edge row.
    auto row = [&](int k) -> const unsigned char* {
        if (window[k] != nullptr) return window[k];
        const int r = y - centre + k;
        return r < 0 ? window[centre - y] : window[op.height - 1 - y + centre];
    };
    const std::size_t stride = std::size_t(op.width) + std::size_t(op.xsize);
    const int left = op.xsize / 2, right = (op.xsize - 1) / 2;
    Sum* all = nullptr;
    Sum* full = nullptr;
    Sum* w8 = nullptr;
    if constexpr (sizeof(Sum) == 2) {
        all = op.sums16.data(), full = op.box16.data(), w8 = op.change16.data();
    } else if constexpr (sizeof(Sum) == 4) {
        all = op.sums32.data(), full = op.box32.data(), w8 = op.change32.data();
    } else {
        all = op.sums64.data(), full = op.box64.data(), w8 = op.change64.data();
    }
    full += left;
    const bool inside = y >= op.win.y && op.filtered < op.win.height;
    // The output is the centre line but for the samples the box replaces, which are left out
    // of the copy: over the whole width only the other parts and the lines' pads remain.
    const unsigned char* centre_line = row(centre);
    const bool whole = inside && op.win.x == 0 && op.win.width == op.width;
    for (unsigned p = 0; p < op.parts; ++p) {
        const std::size_t begin = op.offset[p], end = p + 1 < op.parts ? op.offset[p + 1] : op.line_bytes;
        const std::size_t skip = whole && p < op.image_parts && op.selected[p] ? std::size_t(op.width) * sizeof(T) : 0;
        std::memcpy(out + begin + skip, centre_line + begin + skip, end - begin - skip);
    }
    unsigned slot = 0;
    const std::size_t wide = std::size_t(op.width);
    for (unsigned p = 0; p < op.image_parts; ++p) {
        if (!op.selected[p]) continue;
        // s holds the column sums of the box's rows but the newest; full adds the newest,
        // and s moves on by it less the oldest, in one pass.
        Sum* s = all + stride * slot++ + std::size_t(left);
        if (y == 0)
            for (int k = 0; k < op.ysize - 1; ++k) add_row<T>(s, row(k) + op.offset[p], op.width, 1);
        const unsigned char* newest = row(op.ysize - 1) + op.offset[p];
        const unsigned char* oldest = row(0) + op.offset[p];
        // Wide boxes over 8-bit lines with 16-bit sums, on the AVX2 unit: the running sums of
        // the padded line, ps[j + left + 1] for the columns up to j (the left pads repeating
        // column 0, the right ones the last), in w8; box x0 + i is ps[x0 + i + xsize] -
        // ps[x0 + i], exact as the box sums stay below 2^16.
        if constexpr (Vector && sizeof(T) == 1 && sizeof(Sum) == 2)
            if (inside && op.win.width > 0 && op.xsize >= prefix_from) {
                Sum* ps = w8;
                const Sum f0 = Sum(s[0] + newest[0]);
                ps[0] = 0;
                for (int k = 1; k <= left; ++k) ps[k] = Sum(k * f0);
                std::size_t x = column_prefix_avx2(reinterpret_cast<std::uint16_t*>(s),
                                                   reinterpret_cast<std::uint16_t*>(ps + left + 1), newest, oldest, wide,
                                                   std::uint16_t(ps[left]));
                for (; x < wide; ++x) {
                    const Sum f = Sum(s[x] + newest[x]);
                    s[x] = Sum(f - oldest[x]);
                    ps[x + left + 1] = Sum(ps[x + left] + f);
                }
                const Sum f_last = Sum(s[wide - 1] + oldest[wide - 1]);
                for (int t = 1; t <= right; ++t) ps[wide + left + t] = Sum(ps[wide + left] + t * f_last);
                const int x0 = op.win.x, n = op.win.width;
                unsigned char* o = out + op.offset[p] + std::size_t(x0);
                const Sum* __restrict hi = ps + x0 + op.xsize;
                const Sum* __restrict lo = ps + x0;
                with_way<Sum>(op.divide, [&](auto way) __attribute__((always_inline)) {
IMGF_IVDEP
                    for (int i = 0; i < n; ++i) o[i] = static_cast<unsigned char>(unsigned(way(Sum(hi[i] - lo[i]))));
                });
                continue;
            }
        for (std::size_t x = 0; x < wide; ++x) {
            const Sum f = s[x] + Sum(load_sample<T>(newest + x * sizeof(T)));
            full[x] = f;
            s[x] = f - Sum(load_sample<T>(oldest + x * sizeof(T)));
        }
        std::fill(full - left, full, full[0]);
        std::fill(full + op.width, full + op.width + right, full[op.width - 1]);
        if (!inside || op.win.width <= 0) continue;
        const int x0 = op.win.x, n = op.win.width;
        unsigned char* o = out + op.offset[p] + std::size_t(x0) * sizeof(T);
        const Sum* first = full + x0 - left;  // box x0 + i covers first[i] .. first[i + xsize - 1]
        // The runs are built once for every way of dividing; the boxes are divided and
        // stored in their last pass.
        const WindowRuns<Sum> runs = window_runs(first, std::size_t(n), std::size_t(op.xsize), w8);
        auto boxes = [&](auto way) __attribute__((always_inline)) {
            window_put(runs, std::size_t(n),
                       [&](std::size_t i, Sum v)
                           __attribute__((always_inline)) { store_sample<T>(o + i * sizeof(T), unsigned(way(v))); });
        };
        if (op.wide)
            boxes([d = op.divisor](Sum v) __attribute__((always_inline)) { return unsigned(std::uint64_t(v) / d); });
        else
            with_way<Sum>(op.divide, boxes);
    }
    if (inside) ++op.filtered;
    ++op.received;
}

// The line with the sums' width.
template <class T, bool Vector>
[[gnu::always_inline]] inline void blur_sums(BlurOp& op, unsigned char** window, unsigned char* out) {
    if (op.wide)
        blur_line<T, std::int64_t, Vector>(op, window, out);
    else if (op.narrow)
        blur_line<T, std::uint16_t, Vector>(op, window, out);
    else
        blur_line<T, std::int32_t, Vector>(op, window, out);
}

template <class T>
void work_plain(BlurOp& op, unsigned char** window, unsigned char* out) {
    blur_sums<T, false>(op, window, out);
}

// The same code for the AVX2 unit, where the processor has one.
template <class T>
__attribute__((target("avx2"))) void work_avx2(BlurOp& op, unsigned char** window, unsigned char* out) {
    blur_sums<T, true>(op, window, out);
}

template <class T>
int work(QEBase* b, unsigned char** window, unsigned char* out) {
    static const bool avx2 = convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2;
    BlurOp& op = op_of(b);
    if (avx2)
        work_avx2<T>(op, window, out);
    else
        work_plain<T>(op, window, out);
    return 1;
}

// The input's shape: a line leaves room for the widest filter beside it.
constexpr const char* blur_planar_only = "QEngBlur: Expected two-dimensional image.";
const opkit::InputRules blur_shape =
    opkit::InputRules()
        .dimensions_text(blur_planar_only, {false, false, 0x7fffffffu})
        .own_text(blur_planar_only, [](const QEngHeaderStruct& h) { return h.dims[0] <= 0x7fffffffu - max_size; });

const char* const blur_args[] = {"size:ii", "ssize:i",   "xsize:i",    "ysize:i", "separations:#i",
                                 "window:wi", "fwindow:wf", "input:h", nullptr};
const char* const blur_categories[] = {"filter", nullptr};
const int blur_depths[] = {8, 16, -1};

int init(BlurOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    using opkit::refuse;
    auto& w = op.window_args;
    if (opkit::parse_args(argv, blur_args,
                          {{&op.has_size, &op.size_x, &op.size_y},
                           {&op.has_ssize, &op.ssize},
                           {&op.has_xsize, &op.xsize_arg},
                           {&op.has_ysize, &op.ysize_arg},
                           {&op.has_separations, &op.separations},
                           {&w.has_window, &w.window},
                           {&w.has_fwindow, &w.fwindow},
                           {&op.has_input, &op.input}}) != 1)
        return refuse(st, msg::arguments, "Error parsing argument vector");
    // Bound in the order of the list: a later argument overwrites what an earlier set.
    op.xsize = op.ysize = 5;
    if (op.has_size) op.xsize = op.size_x, op.ysize = op.size_y;
    if (op.has_ssize) op.xsize = op.ssize;
    if (op.has_xsize) op.xsize = op.xsize_arg;
    if (op.has_ysize) op.ysize = op.ysize_arg;
    if (op.has_ssize && !op.has_ysize) op.ysize = op.xsize;
    if (op.xsize < 1 || op.ysize < 1) return refuse(st, msg::arguments, "QEngBlur: Filter size must be positive");
    if (op.xsize > max_size || op.ysize > max_size)
        return refuse(st, msg::arguments, "QEngBlur: Filter size must be at most 65535");

    auto** headers = static_cast<QEngHeaderStruct**>(op.input);
    if (!op.has_input || headers == nullptr) return refuse(st, msg::input_format, "Input image not received");
    if (headers[0] == nullptr) return refuse(st, msg::headers, "Input image received incorrectly");
    QEngHeaderStruct* in = headers[0];
    if (in->type != QENG_HDR_TYPE_INTERNAL && in->type != 2) return refuse(st, msg::input_format, "Image is non-QEngine type");
    if (in->compression != 0) return refuse(st, msg::input_format, "QEngBlur: Input image must be uncompressed.");
    const std::uint64_t parts = std::uint64_t{in->imageParts} + in->maskParts + in->extraParts;
    if (parts > 1 && in->interleave != QENG_INTERLEAVE_SCANLINE)
        return refuse(st, msg::input_format, "QEngBlur: Input image must be scanline interleaved.");
    if (parts == 0 || parts > max_parts) return refuse(st, msg::input_format, "QEngBlur: Image must have 1 to 36 parts.");
    opkit::Layout lay;  // where each separation starts (the parts are 1 to 36 by now)
    if (const int r = opkit::accept(st, nullptr, *in, blur_shape, lay); r != 1) return r;
    op.width = int(in->dims[0]);
    op.height = int(in->dims[1]);
    op.image_parts = in->imageParts;
    op.parts = unsigned(parts);
    op.bits = 0;
    for (unsigned p = 0; p < parts; ++p) op.bits = std::max(op.bits, in->bitsPerSample[p]);
    if (op.bits != 8 && op.bits != 16) return refuse(st, msg::input_format, "Image must be 8 or 16 bits per pixel");
    op.line_bytes = lay.total_bytes;
    for (unsigned p = 0; p < parts; ++p) {
        op.offset[p] = lay.offsets[p];
        // An image part of another depth, or a line too short for its samples, would be
        // read past its plane.
        if (p < op.image_parts && (in->bitsPerSample[p] != op.bits || in->bytesPerLine[p] < in->dims[0] * (op.bits / 8)))
            return refuse(st, msg::input_format, "QEngBlur: Every image part must have the image's depth and its samples.");
    }

    op.divisor = std::uint64_t(op.xsize) * std::uint64_t(op.ysize);
    op.look = (op.ysize - 1) / 2;
    const std::uint64_t top = op.bits == 8 ? 255 : 65535;
    op.wide = op.divisor * top >= (std::uint64_t{1} << 31);
    op.narrow = op.divisor * top < (std::uint64_t{1} << 16);
    if (!op.wide) op.divide = ExactDivider(op.divisor, std::uint32_t(op.divisor * top));

    std::fill(std::begin(op.selected), std::end(op.selected), false);
    unsigned selected = 0;
    for (unsigned p = 0; p < op.image_parts; ++p) {
        op.selected[p] = !op.has_separations;
        for (int v : op.separations) op.selected[p] = op.selected[p] || v == int(p) + 1;
        selected += op.selected[p] ? 1 : 0;
    }
    const std::size_t sums = std::size_t(selected) * (std::size_t(op.width) + std::size_t(op.xsize));
    const std::size_t line_sums = std::size_t(op.width) + std::size_t(op.xsize);
    if (op.narrow) {
        op.sums16.assign(sums, 0);
        op.box16.assign(line_sums, 0);
        op.change16.assign(window_scratch(std::size_t(op.width), std::size_t(op.xsize)), 0);
    } else if (op.wide) {
        op.sums64.assign(sums, 0);
        op.box64.assign(std::size_t(op.width) + std::size_t(op.xsize), 0);
        op.change64.assign(window_scratch(std::size_t(op.width), std::size_t(op.xsize)), 0);
    } else {
        op.sums32.assign(sums, 0);
        op.box32.assign(std::size_t(op.width) + std::size_t(op.xsize), 0);
        op.change32.assign(window_scratch(std::size_t(op.width), std::size_t(op.xsize)), 0);
    }

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return refuse(st, msg::allocation, "Error copying input header.");
    opkit::size_chunks(*out, *in, op.line_bytes, op.line_bytes);
    if (const int r = opkit::resolve_window(st, "", w, op.width, op.height, true, *in, op.win); r != 1) return r;
    b->workCallback.window = op.bits == 8 ? work<std::uint8_t> : work<std::uint16_t>;
    return QEBase_WINDOW(b, in, out, unsigned(op.ysize), unsigned(op.look));
}

}  // namespace

extern "C" IMGFORGE_API int QEngBlur(QEngArgv argv, QEngState** state) {
    return opkit::run_op<BlurOp>(state, "QEngBlur", {begin_image}, [&](BlurOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc blur_descriptor = opkit::Describe("blur", "QEngBlur", QEngBlur)
                                                .args(blur_args)
                                                .bit_depths(blur_depths)
                                                .interleaves(QENG_DESC_SCANLINE)
                                                .about("optimize convolution blur", "file://${QE_RELEASE}/doc/xml/qeng/blur.xml")
                                                .categories(blur_categories);

}  // namespace imgforge::filters
