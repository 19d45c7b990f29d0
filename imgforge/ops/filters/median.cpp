// The median filter operation median: every sample of the chosen parts inside a window
// becomes the median of its taps, the non-zero entries of a W x H matrix of any shape.
// Exports the init point QEngMedian.
//
// Lines come through the window shape with H rows, so each output line sees the rows its
// taps read. Which taps count depends on the line alone (rows near the image's top and
// bottom edges drop out as whole rows) and on the column (columns outside the window drop
// out), so within a line every pixel whose columns all lie inside the window has the same
// tap count m. Those pixels are done 32 bytes at a time by a selection network for
// m: Batcher's odd-even merge sort for m wires, cut back to the comparators that reach
// position m / 2, each a vector min and max; for the counts of the common shapes the
// network is unrolled when compiling, so its values stay in registers. The rest, and
// counts past the largest network, take the value at position m / 2 by selection. For an
// even m that is the upper of the two middle values; a pixel with no taps left keeps its
// value.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "core/platform/files.h"
#include "ipshared/i_vector.h"
#include "ops/filters/samples.h"
#include "qeng_argv.h"
#include "qeng_layout.h"
#include "qeng_shape.h"

namespace imgforge::filters {
namespace {

constexpr unsigned max_parts = QENG_HDR_MAX_PARTS;
// Past this a filter only costs memory: the ring holds H lines.
constexpr long max_size = 65535;
// A filter file is a list of small integers; one larger than this is no filter.
constexpr std::size_t max_file_bytes = std::size_t{16} << 20;
// Tap counts up to this run through a selection network (a few hundred comparators).
constexpr int max_network = 64;
constexpr std::size_t vector_bytes = 32;

struct Tap {
    int row;  // 0 .. H - 1
    int col;  // from the centre column: c - W / 2
};

// One compare-exchange of a selection network: wire a takes the smaller value, b the
// larger; need says which of them a later comparator or the result reads.
struct Comparator {
    std::uint16_t a, b;
    std::uint8_t need;  // 1: the smaller, 2: the larger, 3: both
};

// Batcher's odd-even merge sort on m wires has at most this many comparators (m <= 64).
constexpr int max_comparators = 543;

struct Network {
    int count = 0;
    Comparator c[max_comparators] = {};
};

struct MedianOp {
    opkit::OpHead head;
    int has_filter;
    opkit::Text filter;
    int has_separations;
    opkit::List<int> separations;
    opkit::WindowArgs window_args;
    int has_input;
    void* input;

    int width, height;
    unsigned parts;
    unsigned bits[max_parts];
    std::size_t offset[max_parts];  // each part at its own place in a line
    bool selected[max_parts];
    std::size_t line_bytes;
    int fw, fh;
    std::vector<Tap> taps;
    int x0, y0, x1, y1;
    int line;
    // Networks by tap count (empty where none is needed or the count is past the largest).
    std::vector<std::unique_ptr<Network>> networks;
    // Per line: the taps that count, their rows and columns.
    std::vector<const unsigned char*> rows;
    std::vector<int> cols;
    std::vector<const unsigned char*> part_rows;
    std::vector<unsigned> values;
};

MedianOp& op_of(QEBase* b) { return opkit::op_of<MedianOp>(b); }

int begin_image(QEBase* b) {
    op_of(b).line = 0;
    return 1;
}

// Batcher's odd-even merge sort on m wires (the power-of-two network with every
// comparator on a wire past m left out: those wires hold values above all others, which
// no comparator moves), then only what reaches wire m / 2, walked back from the end.
constexpr Network selection_network(int m) {
    int n = 1;
    while (n < m) n *= 2;
    Network all{};
    for (int p = 1; p < n; p *= 2)
        for (int k = p; k >= 1; k /= 2)
            for (int j = k % p; j + k < n; j += 2 * k)
                for (int i = 0; i < k && i + j + k < n; ++i)
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p) && i + j + k < m)
                        all.c[all.count++] = {std::uint16_t(i + j), std::uint16_t(i + j + k), 0};
    bool wanted[max_network] = {};
    wanted[m / 2] = true;
    Network back{};
    for (int k = all.count - 1; k >= 0; --k) {
        const Comparator c = all.c[k];
        const std::uint8_t need = std::uint8_t((wanted[c.a] ? 1 : 0) | (wanted[c.b] ? 2 : 0));
        if (need == 0) continue;
        back.c[back.count++] = {c.a, c.b, need};
        wanted[c.a] = wanted[c.b] = true;
    }
    Network kept{};
    for (int k = back.count - 1; k >= 0; --k) kept.c[kept.count++] = back.c[k];
    return kept;
}

template <class T>
struct Lanes;
template <>
struct Lanes<std::uint8_t> {
    typedef std::uint8_t V __attribute__((vector_size(vector_bytes)));
};
template <>
struct Lanes<std::uint16_t> {
    typedef std::uint16_t V __attribute__((vector_size(vector_bytes)));
};

// out[x] for x in [from, to) through a network, vector_bytes at a time: per block, load
// gathers the m taps into v and select runs the network over them. The last block is
// moved back onto the one before it so that no sample past `to` is read or written.
// Needs to - from >= the lanes of a vector.
template <class T, class Select>
[[gnu::always_inline]] inline void network_span(int m, const unsigned char* const* rows, const int* cols, int from,
                                                int to, unsigned char* out, Select&& select) {
    using V = typename Lanes<T>::V;
    constexpr int lanes = int(vector_bytes / sizeof(T));
    V v[max_network];
    for (int x = from;; x += lanes) {
        if (x > to - lanes) x = to - lanes;
        for (int i = 0; i < m; ++i) std::memcpy(&v[i], rows[i] + std::size_t(x + cols[i]) * sizeof(T), vector_bytes);
        select(v);
        std::memcpy(out + std::size_t(x) * sizeof(T), &v[m / 2], vector_bytes);
        if (x == to - lanes) return;
    }
}

template <class V>
[[gnu::always_inline]] inline void exchange(V* v, Comparator c) {
    const V a = v[c.a], b = v[c.b];
    if (c.need & 1) v[c.a] = a < b ? a : b;
    if (c.need & 2) v[c.b] = a < b ? b : a;
}

// A network read from a table: values go through memory at every comparator.
template <class T>
[[gnu::always_inline]] inline void table_span(const Network& net, int m, const unsigned char* const* rows,
                                              const int* cols, int from, int to, unsigned char* out) {
    using V = typename Lanes<T>::V;
    network_span<T>(m, rows, cols, from, to, out, [&](V* v) {
        for (int k = 0; k < net.count; ++k) exchange(v, net.c[k]);
    });
}

template <int M>
struct Fixed {
    static constexpr Network net = selection_network(M);
};

template <class V, int M, std::size_t... K>
[[gnu::always_inline]] inline void fixed_select(V* v, std::index_sequence<K...>) {
    (exchange(v, Fixed<M>::net.c[K]), ...);
}

// One block of a network known when compiling, unrolled, so the values stay in registers.
template <class T, int M, std::size_t... I>
[[gnu::always_inline]] inline void fixed_block(const unsigned char* const* rows, const int* cols, int x,
                                               unsigned char* out, std::index_sequence<I...>) {
    using V = typename Lanes<T>::V;
    V v[M];
    (std::memcpy(&v[I], rows[I] + std::size_t(x + cols[I]) * sizeof(T), vector_bytes), ...);
    fixed_select<V, M>(v, std::make_index_sequence<std::size_t(Fixed<M>::net.count)>());
    std::memcpy(out + std::size_t(x) * sizeof(T), &v[M / 2], vector_bytes);
}

template <class T, int M>
[[gnu::always_inline]] inline void fixed_span(const unsigned char* const* rows, const int* cols, int from, int to,
                                              unsigned char* out) {
    constexpr int lanes = int(vector_bytes / sizeof(T));
    const unsigned char* r[M];
    int c[M];
    std::copy(rows, rows + M, r);
    std::copy(cols, cols + M, c);
    for (int x = from;; x += lanes) {
        if (x > to - lanes) x = to - lanes;
        fixed_block<T, M>(r, c, x, out, std::make_index_sequence<M>());
        if (x == to - lanes) return;
    }
}

// The tap counts of the common shapes and of their edge lines: the 2 x 2 form (4, 2),
// the cross (5, 4, 3), 3 x 3 (9, 6), 5 x 5 (25, 20, 15).
template <class T, int... M>
[[gnu::always_inline]] inline void any_span(const Network& net, int m, const unsigned char* const* rows,
                                            const int* cols, int from, int to, unsigned char* out) {
    const bool fixed = ((m == M ? (fixed_span<T, M>(rows, cols, from, to, out), true) : false) || ...);
    if (!fixed) table_span<T>(net, m, rows, cols, from, to, out);
}

template <class T>
void span_plain(const Network& net, int m, const unsigned char* const* rows, const int* cols, int from, int to,
                unsigned char* out) {
    any_span<T, 2, 3, 4, 5, 6, 9, 15, 20, 25>(net, m, rows, cols, from, to, out);
}
template <class T>
__attribute__((target("avx2"))) void span_avx2(const Network& net, int m, const unsigned char* const* rows,
                                               const int* cols, int from, int to, unsigned char* out) {
    any_span<T, 2, 3, 4, 5, 6, 9, 15, 20, 25>(net, m, rows, cols, from, to, out);
}

// The median of the taps of x that lie inside the window, by selection; the sample
// itself when none does.
template <class T>
void select_one(MedianOp& op, int m, int x, const unsigned char* centre, unsigned char* out) {
    unsigned* v = op.values.data();
    int n = 0;
    for (int i = 0; i < m; ++i) {
        const int cx = x + op.cols[std::size_t(i)];
        if (cx < op.x0 || cx > op.x1) continue;
        v[n++] = load_sample<T>(op.part_rows[std::size_t(i)] + std::size_t(cx) * sizeof(T));
    }
    unsigned r = load_sample<T>(centre + std::size_t(x) * sizeof(T));
    if (n > 0) {
        std::nth_element(v, v + n / 2, v + n);
        r = v[n / 2];
    }
    store_sample<T>(out + std::size_t(x) * sizeof(T), r);
}

template <class T>
void filter_part(MedianOp& op, int m, int cmin, int cmax, const unsigned char* centre, unsigned char* out) {
    constexpr int lanes = int(vector_bytes / sizeof(T));
    // Pixels all of whose taps lie inside the window.
    const int from = std::max(op.x0, op.x0 - cmin), to = std::min(op.x1, op.x1 - cmax) + 1;
    const bool vector = m <= max_network && op.networks[std::size_t(m)] && to - from >= lanes;
    if (!vector) {
        for (int x = op.x0; x <= op.x1; ++x) select_one<T>(op, m, x, centre, out);
        return;
    }
    for (int x = op.x0; x < from; ++x) select_one<T>(op, m, x, centre, out);
    static const bool avx2 = convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2;
    (avx2 ? span_avx2<T> : span_plain<T>)(*op.networks[std::size_t(m)], m, op.part_rows.data(), op.cols.data(), from,
                                          to, out);
    for (int x = to; x <= op.x1; ++x) select_one<T>(op, m, x, centre, out);
}

// The taps that count on line y: rows above the centre drop out near the top edge, rows
// from H - H/2 down near the bottom edge (for an even H the centre row too), and rows
// below the window read as its last row. Their count.
int line_taps(MedianOp& op, int y, unsigned char** window) {
    const int half = op.fh / 2;
    op.rows.clear();
    op.cols.clear();
    for (const Tap& t : op.taps) {
        if (t.row < half && y < half) continue;
        if (t.row >= op.fh - half && y >= op.height - half) continue;
        int k = t.row;
        if (y - half + k > op.y1) k = op.y1 - (y - half);
        const unsigned char* row = window[k];
        if (row == nullptr) continue;  // not reached: every row read lies in the image
        op.rows.push_back(row);
        op.cols.push_back(t.col);
    }
    return int(op.rows.size());
}

int work(QEBase* b, unsigned char** window, unsigned char* out) {
    MedianOp& op = op_of(b);
    const int y = op.line++;
    const unsigned char* centre = window[op.fh / 2];
    std::memcpy(out, centre, op.line_bytes);
    if (y < op.y0 || y > op.y1 || op.x1 < op.x0) return 1;
    const int m = line_taps(op, y, window);
    if (m == 0) return 1;
    const auto [cmin, cmax] = std::minmax_element(op.cols.begin(), op.cols.end());
    for (unsigned p = 0; p < op.parts; ++p) {
        if (!op.selected[p]) continue;
        for (int i = 0; i < m; ++i) op.part_rows[std::size_t(i)] = op.rows[std::size_t(i)] + op.offset[p];
        if (op.bits[p] == 8)
            filter_part<std::uint8_t>(op, m, *cmin, *cmax, centre + op.offset[p], out + op.offset[p]);
        else
            filter_part<std::uint16_t>(op, m, *cmin, *cmax, centre + op.offset[p], out + op.offset[p]);
    }
    return 1;
}

// A filter text's numbers: a token that does not read as an integer counts as 0, one
// past the range of long as the largest long.
std::vector<long> numbers(const std::string& text) {
    std::vector<long> out;
    TextTokens words(text);
    for (std::string_view word = words.next(); !word.empty(); word = words.next()) {
        const char* first = word.data();
        if (*first == '+') ++first;
        long v = 0;
        const auto r = std::from_chars(first, word.data() + word.size(), v);
        if (r.ec == std::errc::result_out_of_range) v = *first == '-' ? -1 : max_size + 1;
        else if (r.ec != std::errc()) v = 0;
        out.push_back(v);
    }
    return out;
}

// The filter's text: the argument itself when it holds a space, else the file it names.
// 1, or the refusal's code.
int filter_text(MedianOp& op, std::string& text) {
    const char* arg = op.filter.get();
    if (std::strchr(arg, ' ') != nullptr) {
        text = arg;
        return 1;
    }
    // One byte past the limit tells a file at the limit from a longer one; a folder opens
    // and reads as no filter.
    SmallFile file = read_small_file_checked(arg, max_file_bytes + 1);
    if (file.fault == SmallFile::Fault::open)
        return opkit::refuse(&op.head.base.state, msg::file_open, "Could not open the filter");
    text += file.bytes;
    if (text.size() > max_file_bytes)
        return fail(&op.head.base.state, msg::processing, -1, "Filter file is larger than %zu bytes", max_file_bytes);
    return 1;
}

int read_filter(MedianOp& op) {
    QEngState* st = &op.head.base.state;
    std::string text;
    if (const int r = filter_text(op, text); r != 1) return r;
    const std::vector<long> v = numbers(text);
    const long w = v.size() > 0 ? v[0] : 0, h = v.size() > 1 ? v[1] : 0;
    if (w < 1 || h < 1) return opkit::refuse(st, msg::processing, "Filter is null");
    if (w > max_size || h > max_size)
        return fail(st, msg::arguments, -1, "Filter width and height must be at most %ld", max_size);
    op.fw = int(w);
    op.fh = int(h);
    // Numbers past the text read as 0: only those given can mark taps.
    const std::size_t given = std::min<std::size_t>(v.size() - 2, std::size_t(w) * std::size_t(h));
    for (std::size_t k = 0; k < given; ++k)
        if (v[k + 2] != 0) op.taps.push_back({int(k / std::size_t(w)), int(k % std::size_t(w)) - op.fw / 2});
    return 1;
}

// The input's shape, checked where the operation first reads it.
const opkit::InputRules median_shape = opkit::InputRules().dimensions_text("Expected two-dimensional image", {false, false, 0x7fffffffu});

const char* const median_args[] = {"filter:s", "separations:#i", "window:wi", "fwindow:wf", "input:h", nullptr};
const char* const median_categories[] = {"filter", nullptr};
const int median_depths[] = {8, 16, -1};

int init(MedianOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    auto& w = op.window_args;
    if (opkit::parse_args(argv, median_args,
                          {{&op.has_filter, &op.filter},
                           {&op.has_separations, &op.separations},
                           {&w.has_window, &w.window},
                           {&w.has_fwindow, &w.fwindow},
                           {&op.has_input, &op.input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing argument vector");
    if (!op.has_input) return opkit::refuse(st, msg::headers, "No input header received");
    auto** headers = static_cast<QEngHeaderStruct**>(op.input);
    if (headers == nullptr || headers[0] == nullptr)
        return opkit::refuse(st, msg::headers, "Received an invalid input header");
    QEngHeaderStruct* in = headers[0];
    if (in->type != QENG_HDR_TYPE_INTERNAL) return opkit::refuse(st, msg::input_format, "Image is non-QEngine type");
    if (in->compression != 0) return opkit::refuse(st, msg::input_format, "Image is not uncompressed");
    if (in->interleave != QENG_INTERLEAVE_SCANLINE)
        return opkit::refuse(st, msg::input_format, "Image is not in scanline interleave format");
    if (!op.has_filter || !op.filter) return opkit::refuse(st, msg::processing, "Filter is null");
    if (const int r = read_filter(op); r != 1) return r;

    opkit::Layout lay;  // where each separation starts (filled once the parts are 1 to 36)
    if (const int r = opkit::accept(st, nullptr, *in, median_shape, lay); r != 1) return r;
    op.width = int(in->dims[0]);
    op.height = int(in->dims[1]);
    if (w.has_window && w.has_fwindow) return opkit::refuse(st, msg::arguments, "Cannot specify both window and fwindow");
    QEngWin win{0, 0, op.width, op.height};
    if (w.has_window) win = w.window;
    if (w.has_fwindow && QEngFWinToWin(op.width, op.height, &w.fwindow, &win) != 1)
        return opkit::refuse(st, msg::arguments, "Problem with windowing parameters");
    if (const int c = QEngCropWin(op.width, op.height, &win); c != 1 && c != 2)
        return opkit::refuse(st, msg::arguments, "Problem with windowing parameters");
    op.x0 = win.x;
    op.y0 = win.y;
    op.x1 = win.x + win.width - 1;
    op.y1 = win.y + win.height - 1;

    const std::uint64_t parts = std::uint64_t{in->imageParts} + in->maskParts + in->extraParts;
    if (parts == 0 || parts > max_parts)
        return fail(st, msg::input_format, -1, "Image has %llu parts; 1 to %u are taken", (unsigned long long)parts,
                    max_parts);
    op.parts = unsigned(parts);
    const unsigned first = in->bitsPerSample[0];
    if (first != 8 && first != 16) return opkit::refuse(st, msg::input_format, "Input image must be 8 or 16 bpp");
    for (unsigned p = 0; p < op.parts; ++p) {
        op.selected[p] = op.has_separations ? false : p < in->imageParts;
        if (p < in->imageParts && in->bitsPerSample[p] != first)
            return opkit::refuse(st, msg::input_format, "Input image must be 8 or 16 bpp");
    }
    for (int s : op.separations)
        if (s >= 1 && unsigned(s) <= op.parts) op.selected[s - 1] = true;
    for (unsigned p = 0; p < op.parts; ++p) {
        op.bits[p] = in->bitsPerSample[p];
        op.offset[p] = lay.offsets[p];
        if (op.selected[p] && op.bits[p] != 8 && op.bits[p] != 16)
            return opkit::refuse(st, msg::input_format, "Input image must be 8 or 16 bpp");
        if (op.selected[p] && std::uint64_t{in->bytesPerLine[p]} * 8 < std::uint64_t(op.width) * op.bits[p])
            return fail(st, msg::input_format, -1, "Line bytes of part %u do not hold its samples", p);
    }
    if (lay.total_bytes == 0 || lay.total_bytes > 0x7fffffffu)
        return opkit::refuse(st, msg::input_format, "Line bytes of the input are out of range");
    op.line_bytes = lay.total_bytes;

    // The tap counts a line can have: all, without the rows above the centre, without
    // the rows from H - H/2 down, without both.
    op.networks.resize(std::size_t(max_network) + 1);
    const int half = op.fh / 2;
    for (int drop = 0; drop < 4; ++drop) {
        int m = 0;
        for (const Tap& t : op.taps)
            if (!((drop & 1) && t.row < half) && !((drop & 2) && t.row >= op.fh - half)) ++m;
        if (m > 0 && m <= max_network && !op.networks[std::size_t(m)])
            op.networks[std::size_t(m)] = std::make_unique<Network>(selection_network(m));
    }
    op.rows.reserve(op.taps.size());
    op.cols.reserve(op.taps.size());
    op.part_rows.assign(op.taps.size(), nullptr);
    op.values.assign(op.taps.size() + 1, 0);

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "Unable to allocate an output header");
    opkit::size_chunks(*out, *in, op.line_bytes, op.line_bytes);
    b->workCallback.window = work;
    return QEBase_WINDOW(b, in, out, unsigned(op.fh), unsigned(op.fh - 1 - half));
}

}  // namespace

extern "C" IMGFORGE_API int QEngMedian(QEngArgv argv, QEngState** state) {
    return opkit::run_op<MedianOp>(state, "QEngMedian", {begin_image}, [&](MedianOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc median_descriptor = opkit::Describe("median", "QEngMedian", QEngMedian)
                                                  .args(median_args)
                                                  .interleaves(QENG_DESC_SCANLINE)
                                                  .bit_depths(median_depths)
                                                  .about("general median filter", "")
                                                  .categories(median_categories);

}  // namespace imgforge::filters
