// Grey-level dilation and erosion of 8-bit grey images: graydilate (the largest value +
// pixel over the element, capped at 255) and grayerode (the smallest pixel - value,
// floored at 0), flat without weights, or bilevel (levels a and b marking where the
// neighbourhood reaches them), inside a window. Exports the init points QEngGraydilate and
// QEngGrayerode.
//
// The element is applied as written: the output at (x, y) gathers the input at
// (x + c - cx, y + r - cy); positions outside the image, and the value -256, take no part.
// A flat element without holes is applied in two passes: each line's row extreme once,
// kept in a ring of as many slots as the element has rows, then the extreme down the
// rows, both folding up to eight rows in one pass over contiguous samples that the
// compiler vectorises. A holed flat element folds every present position's row, copied
// once into the ring with a padding that cannot win (0 for a maximum, 255 for a minimum).
// A weighted element folds the window's rows straight, in 8-bit lanes, over the columns
// whose every position lies inside the image; the few columns near the edges go one by one.
// A capped p + w only grows with p, so the positions sharing a weight take their plain
// extreme first and the weight once. A full element whose weights are a row's plus a
// column's, all of one sign, goes in two passes as a flat rectangle does.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "core/platform/files.h"
#include "ipshared/i_vector.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_shape.h"

extern "C" IMGFORGE_API int QEngGraydilate(QEngArgv argv, QEngState** state);
extern "C" IMGFORGE_API int QEngGrayerode(QEngArgv argv, QEngState** state);

namespace imgforge::tone {
namespace {

constexpr unsigned max_parts = QENG_HDR_MAX_PARTS;
constexpr int outside = -256;              // a position that is no part of the element
constexpr std::size_t first_line_chars = 255;

// A weighted position as 8-bit lane arithmetic: the pixel p gives clamp(p, lo, hi) + add
// (modulo 256), which is p + the weight capped at 255 and floored at 0 without leaving 8
// bits: a weight w >= 0 adds to p clamped below 255 - w, a negative one takes -w from p
// clamped above it (erosion takes the weight away instead).
struct Weight {
    std::uint8_t lo, hi, add;
};

Weight weight_of(int w) {
    w = std::clamp(w, -255, 255);
    if (w >= 0) return {0, std::uint8_t(255 - w), std::uint8_t(w)};
    return {std::uint8_t(-w), 255, std::uint8_t(256 + w)};
}

struct GrayMorphOp {
    opkit::OpHead head;
    bool erosion;
    int has_file;
    opkit::Text file;
    int has_center;
    int center_x, center_y;
    int has_bilevel;
    int level_a, level_b;
    opkit::WindowArgs window_args;
    int has_input;
    void* input;

    int se_width, se_height, cx, cy;
    std::vector<int> values;
    bool weighted;       // some value other than 0 and -256
    bool use_max;        // the neighbourhood's maximum (else its minimum)
    bool rectangle;      // flat and every position present: rows apply in two passes
    int width, height;
    unsigned parts;
    std::size_t line_bytes;
    QEngWin win;
    std::size_t pad;     // samples on each side of a ring row
    std::size_t row_len; // width + 2 pad
    std::vector<std::uint8_t> rows8;    // flat: ring of padded rows
    std::vector<std::uint8_t> extreme;  // rectangle: each slot's row extreme (width)
    bool sum;            // weighted, every position present, each weight a row's plus a column's
    std::vector<Weight> row_weights, column_weights;  // sum: the two parts, of one sign
    std::vector<std::int64_t> tags;     // the line each slot holds, -1 none
    std::vector<const std::uint8_t*> sources;  // the rows one output line folds
    // Weighted: the present positions (row, column) and weights, weight by weight; level g
    // holds positions level_first[g] .. level_first[g + 1] - 1.
    std::vector<std::pair<int, int>> present;
    std::vector<Weight> weights;
    std::vector<std::size_t> level_first;
    std::vector<Weight> levels;                       // the distinct weights
    std::vector<std::size_t> level_row;               // a shared weight's row in level_rows
    std::vector<std::uint8_t> level_rows;             // a shared weight's extreme (width)
    std::vector<const std::uint8_t*> fold_sources;    // what one line's weighted fold reads
    std::vector<Weight> fold_weights;
    std::int64_t line;
};

GrayMorphOp& op_of(QEBase* b) { return opkit::op_of<GrayMorphOp>(b); }

int begin_image(QEBase* b) {
    GrayMorphOp& op = op_of(b);
    op.line = 0;
    std::fill(op.tags.begin(), op.tags.end(), -1);
    return 1;
}

// Tokens split at every single blank: two blanks in a row give an empty token.
std::vector<std::string> blank_tokens(const std::string& text) {
    std::vector<std::string> tokens;
    if (text.empty()) return tokens;
    std::size_t at = 0;
    for (;;) {
        const std::size_t end = text.find(' ', at);
        tokens.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return tokens;
}

// A token as a decimal integer: leading white space and a sign, then digits up to the
// first other character; an empty token is 0. Saturated far past any use.
int token_value(const std::string& t) {
    std::size_t i = 0;
    while (i < t.size() && (t[i] == ' ' || (t[i] >= '\t' && t[i] <= '\r'))) ++i;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    long long v = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
        if (v < (1LL << 31)) v = v * 10 + (t[i] - '0');
        ++i;
    }
    if (negative) v = -v;
    return int(std::clamp<long long>(v, -0x7fffffffLL - 1, 0x7fffffffLL));
}

bool set_size(GrayMorphOp& op, const std::vector<std::string>& tokens) {
    if (tokens.size() < 2) return false;
    op.se_width = token_value(tokens[0]);
    op.se_height = token_value(tokens[1]);
    return op.se_width >= 1 && op.se_height >= 1 &&
           std::int64_t{op.se_width} * op.se_height <= std::int64_t{0x7fffffff};
}

// The element from a file's lines: the size on the first, then one row a line. False
// when the text announces more than it holds, or a size below 1.
bool element_from_file(GrayMorphOp& op, const std::string& text) {
    std::vector<std::string> lines(1);
    for (char c : text) {
        if (c == '\r') continue;
        if (c == '\n') lines.emplace_back();
        else lines.back() += c;
    }
    // The first line is read into a buffer of its own size; the rest of a longer one
    // follows as the next line.
    if (lines[0].size() > first_line_chars) {
        lines.insert(lines.begin() + 1, lines[0].substr(first_line_chars));
        lines[0].resize(first_line_chars);
    }
    if (!set_size(op, blank_tokens(lines[0]))) return false;
    if (lines.size() - 1 < std::size_t(op.se_height)) return false;
    op.values.clear();
    for (int r = 0; r < op.se_height; ++r) {
        const std::vector<std::string> row = blank_tokens(lines[std::size_t(r) + 1]);
        if (row.size() < std::size_t(op.se_width)) return false;
        for (int c = 0; c < op.se_width; ++c) op.values.push_back(token_value(row[std::size_t(c)]));
    }
    return true;
}

// The element from a text holding the size and every value.
bool element_from_text(GrayMorphOp& op, const std::string& text) {
    const std::vector<std::string> tokens = blank_tokens(text);
    if (!set_size(op, tokens)) return false;
    const std::size_t count = std::size_t(op.se_width) * std::size_t(op.se_height);
    if (tokens.size() - 2 < count) return false;
    op.values.clear();
    for (std::size_t k = 0; k < count; ++k) op.values.push_back(token_value(tokens[k + 2]));
    return true;
}

bool read_element(GrayMorphOp& op) {
    const char* arg = op.has_file && op.file ? op.file.get() : nullptr;
    if (arg == nullptr) return element_from_text(op, "3 3 0 0 0 0 0 0 0 0 0");
    // The argument names a file when one opens, else it is the element text itself.
    const SmallFile file = read_small_file_checked(arg);
    if (file.fault == SmallFile::Fault::open) return element_from_text(op, arg);
    return file.fault == SmallFile::Fault::none && element_from_file(op, file.bytes);
}

// Where an element row's source line lies in the ring, copied there on first use; -1
// outside the image.
std::int64_t ring_slot(GrayMorphOp& op, unsigned char** window, int r, bool& fresh) {
    fresh = false;
    const std::int64_t l = op.line + r - op.cy;
    if (l < 0 || l >= op.height || window[r] == nullptr) return -1;
    const std::size_t slot = std::size_t(l) % std::size_t(op.se_height);
    if (op.tags[slot] != l) {
        op.tags[slot] = l;
        fresh = true;
        const unsigned char* src = window[r];
        if (op.rectangle || op.sum) return std::int64_t(slot);  // its row result is made from the window
        std::memcpy(op.rows8.data() + slot * op.row_len + op.pad, src, std::size_t(op.width));
    }
    return std::int64_t(slot);
}

template <bool Max>
inline std::uint8_t pick(std::uint8_t a, std::uint8_t b) {
    return Max ? (a > b ? a : b) : (a < b ? a : b);
}

// out[x] = the extreme of src[0][x] .. src[K - 1][x]: one pass, K loads a sample.
template <bool Max, int K>
[[gnu::always_inline]] inline void extreme_of(std::uint8_t* out, const std::uint8_t* const* src, std::size_t n) {
    const std::uint8_t* s[K];
    for (int k = 0; k < K; ++k) s[k] = src[k];
    for (std::size_t x = 0; x < n; ++x) {
        std::uint8_t v = s[0][x];
        for (int k = 1; k < K; ++k) v = pick<Max>(v, s[k][x]);
        out[x] = v;
    }
}

template <bool Max>
[[gnu::always_inline]] inline void extreme_group(std::uint8_t* out, const std::uint8_t* const* src, std::size_t k,
                                                 std::size_t n) {
    switch (k) {
        case 1: extreme_of<Max, 1>(out, src, n); break;
        case 2: extreme_of<Max, 2>(out, src, n); break;
        case 3: extreme_of<Max, 3>(out, src, n); break;
        case 4: extreme_of<Max, 4>(out, src, n); break;
        case 5: extreme_of<Max, 5>(out, src, n); break;
        case 6: extreme_of<Max, 6>(out, src, n); break;
        case 7: extreme_of<Max, 7>(out, src, n); break;
        default: extreme_of<Max, 8>(out, src, n); break;
    }
}

// The same for any count: eight at a time, each group after the first folding in what
// out holds.
template <bool Max>
[[gnu::always_inline]] inline void extreme_of(std::uint8_t* out, const std::uint8_t* const* src, std::size_t count,
                                              std::size_t n) {
    if (count == 0) return;
    std::size_t done = std::min<std::size_t>(count, 8);
    extreme_group<Max>(out, src, done, n);
    const std::uint8_t* group[8];
    while (done < count) {
        const std::size_t k = std::min<std::size_t>(count - done, 7);
        group[0] = out;
        for (std::size_t i = 0; i < k; ++i) group[i + 1] = src[done + i];
        extreme_group<Max>(out, group, k + 1, n);
        done += k;
    }
}

// One source per column of the element for a row's inner outputs: the line moved by that
// column, so that list[c][i] is what column c brings to output inner_first + i. The list is
// the caller's array for elements up to 64 columns wide, else many.
inline const std::uint8_t* const* column_sources(const std::uint8_t* (&fixed)[64],
                                                 std::vector<const std::uint8_t*>& many, const std::uint8_t* line,
                                                 int inner_first, int cx, int se_width) {
    const std::uint8_t** list = fixed;
    if (se_width > 64) {
        many.resize(std::size_t(se_width));
        list = many.data();
    }
    for (int c = 0; c < se_width; ++c) list[c] = line + inner_first + c - cx;
    return list;
}

// One line's extreme over a row of the element's width (every position present), the
// columns outside the image taking no part.
template <bool Max>
[[gnu::always_inline]] inline void row_extreme(const GrayMorphOp& op, const std::uint8_t* line, std::uint8_t* e) {
    const int w = op.width, cx = op.cx, right = op.se_width - 1 - cx;
    const int inner_first = std::min(cx, w), inner_end = std::max(inner_first, w - right);
    auto edge = [&](int x) {
        std::uint8_t v = Max ? 0 : 255;
        for (int c = std::max(0, x - cx); c <= std::min(w - 1, x + right); ++c) v = pick<Max>(v, line[c]);
        e[x] = v;
    };
    for (int x = 0; x < inner_first; ++x) edge(x);
    if (inner_end > inner_first) {
        const std::uint8_t* fixed[64];
        std::vector<const std::uint8_t*> many;
        const std::uint8_t* const* list = column_sources(fixed, many, line, inner_first, cx, op.se_width);
        extreme_of<Max>(e + inner_first, list, std::size_t(op.se_width), std::size_t(inner_end - inner_first));
    }
    for (int x = std::max(inner_end, inner_first); x < w; ++x) edge(x);
}

// acc[x] folds in the weighted src[k][x] for K positions in one pass.
template <bool Max, int K>
[[gnu::always_inline]] inline void weighted_of(std::uint8_t* acc, const std::uint8_t* const* src, const Weight* w,
                                               std::size_t n) {
    const std::uint8_t* s[K];
    Weight v[K];
    for (int k = 0; k < K; ++k) s[k] = src[k], v[k] = w[k];
    for (std::size_t x = 0; x < n; ++x) {
        std::uint8_t a = acc[x];
        for (int k = 0; k < K; ++k) {
            const std::uint8_t c = std::min(std::max(s[k][x], v[k].lo), v[k].hi);
            a = pick<Max>(a, std::uint8_t(c + v[k].add));
        }
        acc[x] = a;
    }
}

template <bool Max>
[[gnu::always_inline]] inline void weighted_fold(std::uint8_t* acc, const std::uint8_t* const* src, const Weight* w,
                                                 std::size_t count, std::size_t n) {
    for (std::size_t done = 0; done < count;) {
        const std::size_t k = std::min<std::size_t>(count - done, 8);
        switch (k) {
            case 1: weighted_of<Max, 1>(acc, src + done, w + done, n); break;
            case 2: weighted_of<Max, 2>(acc, src + done, w + done, n); break;
            case 3: weighted_of<Max, 3>(acc, src + done, w + done, n); break;
            case 4: weighted_of<Max, 4>(acc, src + done, w + done, n); break;
            case 5: weighted_of<Max, 5>(acc, src + done, w + done, n); break;
            case 6: weighted_of<Max, 6>(acc, src + done, w + done, n); break;
            case 7: weighted_of<Max, 7>(acc, src + done, w + done, n); break;
            default: weighted_of<Max, 8>(acc, src + done, w + done, n); break;
        }
        done += k;
    }
}

// The window's columns of one line into out: the extreme of the present rows' row
// extremes (a rectangle), or of every present position's shifted row.
template <bool Max>
[[gnu::always_inline]] inline void flat_line(GrayMorphOp& op, unsigned char** window, std::uint8_t* out, std::size_t x0, std::size_t n) {
    const std::size_t width = std::size_t(op.width);
    std::vector<const std::uint8_t*>& rows = op.sources;
    rows.clear();
    for (int r = 0; r < op.se_height; ++r) {
        bool fresh = false;
        const std::int64_t slot = ring_slot(op, window, r, fresh);
        if (slot < 0) continue;
        if (op.rectangle) {
            std::uint8_t* e = op.extreme.data() + std::size_t(slot) * width;
            if (fresh) row_extreme<Max>(op, window[r], e);
            rows.push_back(e + x0);
            continue;
        }
        const std::uint8_t* row = op.rows8.data() + std::size_t(slot) * op.row_len + op.pad;
        for (int c = 0; c < op.se_width; ++c)
            if (op.values[std::size_t(r) * std::size_t(op.se_width) + std::size_t(c)] != outside)
                rows.push_back(row + x0 + c - op.cx);
    }
    if (rows.empty()) std::fill(out, out + n, Max ? 0 : 255);
    else extreme_of<Max>(out, rows.data(), rows.size(), n);
}

// The window's columns of one line into out, weighted: the columns whose every position
// lies inside the image in one fold of whole rows, the few near the edges one by one. The
// positions are listed weight by weight at set-up; a line only points them at its rows.
template <bool Max>
[[gnu::always_inline]] inline void weighted_line(GrayMorphOp& op, unsigned char** window, std::uint8_t* out,
                                                 std::size_t x0, std::size_t n) {
    const int width = op.width, right = op.se_width - 1 - op.cx;
    const std::size_t inner_first = std::clamp<std::size_t>(std::size_t(op.cx), x0, x0 + n);
    const std::size_t inner_end =
        std::max(inner_first, std::min(x0 + n, std::size_t(std::max(0, width - right))));
    const std::uint8_t* rows[256];
    std::vector<const std::uint8_t*> many;
    const std::uint8_t** row = rows;
    if (op.se_height > 256) {
        many.resize(std::size_t(op.se_height));
        row = many.data();
    }
    for (int r = 0; r < op.se_height; ++r) {
        const std::int64_t l = op.line + r - op.cy;
        row[r] = l < 0 || l >= op.height ? nullptr : window[r];
    }
    const std::uint8_t start = Max ? 0 : 255;
    std::fill(out, out + n, start);
    const std::size_t taps = op.present.size();
    if (inner_end > inner_first) {
        const std::size_t count = inner_end - inner_first;
        const std::uint8_t** src = op.sources.data();
        std::size_t folds = 0;
        for (std::size_t g = 0; g + 1 < op.level_first.size(); ++g) {
            std::size_t k = 0;
            for (std::size_t t = op.level_first[g]; t < op.level_first[g + 1]; ++t) {
                const auto [r, c] = op.present[t];
                if (row[r] != nullptr) src[k++] = row[r] + inner_first + c - op.cx;
            }
            if (k == 0) continue;
            if (k == 1) {
                op.fold_sources[folds] = src[0];
            } else {
                std::uint8_t* e = op.level_rows.data() + op.level_row[g] * std::size_t(width);
                extreme_of<Max>(e, src, k, count);
                op.fold_sources[folds] = e;
            }
            op.fold_weights[folds++] = op.levels[g];
        }
        weighted_fold<Max>(out + (inner_first - x0), op.fold_sources.data(), op.fold_weights.data(), folds, count);
    }
    auto edge = [&](std::size_t x) {
        std::uint8_t a = start;
        for (std::size_t k = 0; k < taps; ++k) {
            const auto [r, c] = op.present[k];
            const long col = long(x) + c - op.cx;
            if (row[r] == nullptr || col < 0 || col >= width) continue;
            const Weight& w = op.weights[k];
            const std::uint8_t p = row[r][col];
            a = pick<Max>(a, std::uint8_t(std::min(std::max(p, w.lo), w.hi) + w.add));
        }
        out[x - x0] = a;
    };
    for (std::size_t x = x0; x < inner_first; ++x) edge(x);
    for (std::size_t x = inner_end; x < x0 + n; ++x) edge(x);
}

// A weight w(r, c) = a(r) + b(c), a and b of one sign, folds in two passes as a rectangle
// does: the capped p + a + b is the capped (capped p + b) + a, and a capped sum only grows
// with p. Each line's row of p + b once, then the rows' results + a down the element.
template <bool Max>
[[gnu::always_inline]] inline void sum_row(const GrayMorphOp& op, const std::uint8_t* line, std::uint8_t* e) {
    const int w = op.width, cx = op.cx, right = op.se_width - 1 - cx;
    const int inner_first = std::min(cx, w), inner_end = std::max(inner_first, w - right);
    const std::uint8_t start = Max ? 0 : 255;
    auto edge = [&](int x) {
        std::uint8_t v = start;
        for (int c = std::max(0, x - cx); c <= std::min(w - 1, x + right); ++c) {
            const Weight& b = op.column_weights[std::size_t(c - x + cx)];
            v = pick<Max>(v, std::uint8_t(std::min(std::max(line[c], b.lo), b.hi) + b.add));
        }
        e[x] = v;
    };
    for (int x = 0; x < inner_first; ++x) edge(x);
    if (inner_end > inner_first) {
        const std::uint8_t* fixed[64];
        std::vector<const std::uint8_t*> many;
        const std::uint8_t* const* list = column_sources(fixed, many, line, inner_first, cx, op.se_width);
        std::fill(e + inner_first, e + inner_end, start);
        weighted_fold<Max>(e + inner_first, list, op.column_weights.data(), std::size_t(op.se_width),
                           std::size_t(inner_end - inner_first));
    }
    for (int x = std::max(inner_end, inner_first); x < w; ++x) edge(x);
}

template <bool Max>
[[gnu::always_inline]] inline void sum_line(GrayMorphOp& op, unsigned char** window, std::uint8_t* out, std::size_t x0,
                                            std::size_t n) {
    const std::size_t width = std::size_t(op.width);
    std::vector<const std::uint8_t*>& rows = op.sources;
    rows.clear();
    op.fold_weights.clear();
    for (int r = 0; r < op.se_height; ++r) {
        bool fresh = false;
        const std::int64_t slot = ring_slot(op, window, r, fresh);
        if (slot < 0) continue;
        std::uint8_t* e = op.extreme.data() + std::size_t(slot) * width;
        if (fresh) sum_row<Max>(op, window[r], e);
        rows.push_back(e + x0);
        op.fold_weights.push_back(op.row_weights[std::size_t(r)]);
    }
    std::fill(out, out + n, Max ? 0 : 255);
    weighted_fold<Max>(out, rows.data(), op.fold_weights.data(), rows.size(), n);
}

// One line, with the kernels built for the processor's vector unit.
[[gnu::always_inline]] inline void morph_line(GrayMorphOp& op, unsigned char** window, std::uint8_t* out,
                                              std::size_t x0, std::size_t n) {
    if (op.sum) {
        op.use_max ? sum_line<true>(op, window, out, x0, n) : sum_line<false>(op, window, out, x0, n);
    } else if (op.weighted) {
        op.use_max ? weighted_line<true>(op, window, out, x0, n) : weighted_line<false>(op, window, out, x0, n);
    } else {
        op.use_max ? flat_line<true>(op, window, out, x0, n) : flat_line<false>(op, window, out, x0, n);
    }
}

void morph_line_plain(GrayMorphOp& op, unsigned char** window, std::uint8_t* out, std::size_t x0, std::size_t n) {
    morph_line(op, window, out, x0, n);
}

__attribute__((target("avx2"))) void morph_line_avx2(GrayMorphOp& op, unsigned char** window, std::uint8_t* out,
                                                     std::size_t x0, std::size_t n) {
    morph_line(op, window, out, x0, n);
}

int work(QEBase* b, unsigned char** window, unsigned char* out) {
    GrayMorphOp& op = op_of(b);
    const unsigned char* current = window[op.cy];
    const std::int64_t y = op.line;
    if (y < op.win.y || y >= std::int64_t(op.win.y) + op.win.height || op.win.width <= 0) {
        std::memcpy(out, current, op.line_bytes);
        ++op.line;
        return 1;
    }
    // Only the samples outside the window's columns come from the current line.
    const std::size_t x0 = std::size_t(op.win.x), n = std::size_t(op.win.width);
    std::memcpy(out, current, x0);
    std::memcpy(out + x0 + n, current + x0 + n, op.line_bytes - x0 - n);
    static const bool avx2 = convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2;
    if (avx2)
        morph_line_avx2(op, window, out + x0, x0, n);
    else
        morph_line_plain(op, window, out + x0, x0, n);
    if (!op.weighted) {
        if (op.has_bilevel) {
            const std::uint8_t a = std::uint8_t(op.level_a), l_b = std::uint8_t(op.level_b);
            for (std::size_t x = x0; x < x0 + n; ++x) {
                const std::uint8_t m = out[x];
                out[x] = op.erosion ? (m < l_b ? a : l_b) : (m > a ? l_b : a);
            }
        }
    }
    ++op.line;
    return 1;
}

const char* const graymorph_args[] = {"file:s", "center:ii", "bilevel:ii", "window:wi", "fwindow:wf", "input:h", nullptr};
const char* const graymorph_formats[] = {"image(8) mask(*) omega(*) interleave(scanline) photometry( grayLinear ) pad(*)",
                                         nullptr};
const char* const graymorph_categories[] = {"morphology", nullptr};
const opkit::InputRules graymorph_rules =
    opkit::InputRules()
        .photometry_text("Input must be gray linear photometry.", {QENG_COLOR_GRAY_LINEAR})
        .interleave_text("Input image must be scanline interleaved")
        .own_text("Input must be gray linear photometry.", [](const QEngHeaderStruct& h) { return h.imageParts == 1; })
        .own_text("Input image must have 8 bits / sep.",
                  [](const QEngHeaderStruct& h) { return h.bitsPerSample[0] == 8; })
        .compression_text("Input image must be uncompressed.")
        .type_text(opkit::header_type(QENG_HDR_TYPE_INTERNAL) | opkit::header_type(QENG_HDR_TYPE_IMAGE_EXT),
                   "Unsupported input header type.")
        .own_text("Image must have at most 36 parts.",
                  [](const QEngHeaderStruct& h) {
                      return std::uint64_t{h.imageParts} + h.maskParts + h.extraParts <= max_parts;
                  })
        .dimensions_text("Expected two-dimensional image.", {false, true, 0x7fffffffu});
const char* const graydilate_tests[] = {
    "graydilate -infile %data/tests/8.int : crc -expect 22976 18880",
    "graydilate -infile %data/tests/8.int -bilevel 3 7 : crc -expect 36737 51968",
    "graydilate -infile %data/tests/8.int -window 13 17 254 430 -center 2 2 : crc -expect 43841 26368", nullptr};
const char* const grayerode_tests[] = {
    "grayerode -infile %data/tests/8.int : crc -expect 27201 53441",
    "grayerode -infile %data/tests/8.int -bilevel 3 7 : crc -expect 15296 33985",
    "grayerode -infile %data/tests/8.int -window 13 17 254 430 -center 2 2 : crc -expect 31360 37377", nullptr};

int init(GrayMorphOp& op, QEngArgv argv, bool erosion) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    op.erosion = erosion;
    auto& w = op.window_args;
    if (opkit::parse_args(argv, graymorph_args,
                          {{&op.has_file, &op.file},
                           {&op.has_center, &op.center_x, &op.center_y},
                           {&op.has_bilevel, &op.level_a, &op.level_b},
                           {&w.has_window, &w.window},
                           {&w.has_fwindow, &w.fwindow},
                           {&op.has_input, &op.input}}) != 1)
        return fail(st, msg::arguments, -1, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(op.has_input, op.input);
    if (in == nullptr) return fail(st, msg::headers, -1, "Requires only one input header.");
    opkit::Layout layout;
    if (const int r = opkit::accept(st, graymorph_formats, *in, graymorph_rules, layout); r != 1) return r;
    const std::uint64_t parts = std::uint64_t{in->imageParts} + in->maskParts + in->extraParts;
    op.width = int(in->dims[0]);
    op.height = int(in->dims[1]);
    if (in->bytesPerLine[0] < in->dims[0])
        return fail(st, msg::input_format, -1, "Line bytes of the input do not hold its pixels.");
    op.parts = unsigned(parts);
    op.line_bytes = static_cast<std::size_t>(opkit::bytes_before(*in, op.parts));

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return fail(st, msg::allocation, -1, "Error copying input header.");
    if (const int r = opkit::resolve_window(st, "", w, op.width, op.height, true, *in, op.win); r != 1) return r;

    if (!read_element(op)) return fail(st, msg::input_format, -1, "Error parsing structuring element file.");
    op.weighted = false;
    bool holes = false;
    for (int v : op.values) {
        op.weighted = op.weighted || (v != 0 && v != outside);
        holes = holes || v == outside;
    }
    if (op.has_bilevel) {
        op.level_a = std::clamp(op.level_a, 0, 255);
        op.level_b = std::clamp(op.level_b, 0, 255);
        op.weighted = false;
        QEngDebug("Process Point: processBilevelSLI\n");
    } else {
        QEngDebug(op.weighted ? "Process Point: processSLI\n" : "Process Point: processSLIDefault\n");
    }
    op.rectangle = !op.weighted && !holes;
    op.sum = false;
    // Bilevel dilation spreads the dark level: the neighbourhood's minimum decides.
    op.use_max = erosion == op.has_bilevel;

    if (op.has_center) {
        op.cx = op.center_x - 1;
        op.cy = op.center_y - 1;
        if (op.cx < 0 || op.cx >= op.se_width) return fail(st, msg::arguments, -1, "Bad element horizontal center point.");
        if (op.cy < 0 || op.cy >= op.se_height) return fail(st, msg::arguments, -1, "Bad element vertical center point.");
    } else {
        op.cx = op.se_width / 2;
        op.cy = op.se_height / 2;
    }
    const int look = op.se_height - 1 - op.cy;
    if (op.height < look) return fail(st, msg::processing, -1, "Internal Error calculating line delay.");

    op.pad = std::size_t(std::max(op.cx, op.se_width - 1 - op.cx));
    op.row_len = std::size_t(op.width) + 2 * op.pad;
    const std::size_t slots = std::size_t(op.se_height);
    if (op.weighted && !holes) {
        // w(r, c) = a(r) + b(c) with a(r) = w(r, 0) - w(0, 0), b(c) = w(0, c), then a shared
        // offset t giving a - t and b + t one sign (which needs the weights of one sign).
        const auto sw = std::size_t(op.se_width), sh = std::size_t(op.se_height);
        // In 64 bits: a weight may be INT_MIN, whose negation and sums leave int. Once the
        // weights pass the test below, every value taken from here lies within +-510.
        auto at = [&](std::size_t r, std::size_t c) -> std::int64_t {
            const std::int64_t v = op.values[r * sw + c];
            return op.use_max ? v : -v;
        };
        bool sum = true;
        std::int64_t low = 255, high = -255;
        for (std::size_t r = 0; r < sh && sum; ++r)
            for (std::size_t c = 0; c < sw && sum; ++c) {
                const std::int64_t v = at(r, c);
                sum = v >= -255 && v <= 255 && v == at(r, 0) - at(0, 0) + at(0, c);
                low = std::min(low, v);
                high = std::max(high, v);
            }
        if (sum && (low >= 0 || high <= 0)) {
            std::int64_t min_a = 0, max_a = 0;
            for (std::size_t r = 0; r < sh; ++r) {
                min_a = std::min(min_a, at(r, 0) - at(0, 0));
                max_a = std::max(max_a, at(r, 0) - at(0, 0));
            }
            const std::int64_t t = low >= 0 ? min_a : max_a;
            for (std::size_t r = 0; r < sh; ++r) op.row_weights.push_back(weight_of(int(at(r, 0) - at(0, 0) - t)));
            for (std::size_t c = 0; c < sw; ++c) op.column_weights.push_back(weight_of(int(at(0, c) + t)));
            op.sum = true;
        }
    }
    if (op.sum) {
        op.extreme.assign(slots * std::size_t(op.width), 0);
        op.sources.reserve(slots);
        op.fold_weights.reserve(slots);
    } else if (op.weighted) {
        // The present positions weight by weight (equal after the cap), in element order
        // within one.
        std::vector<int> distinct;
        std::vector<std::vector<std::pair<int, int>>> members;
        for (int r = 0; r < op.se_height; ++r)
            for (int c = 0; c < op.se_width; ++c) {
                const int v = op.values[std::size_t(r) * std::size_t(op.se_width) + std::size_t(c)];
                if (v == outside) continue;
                const int level = int(std::clamp(op.use_max ? std::int64_t(v) : -std::int64_t(v), std::int64_t(-255), std::int64_t(255)));
                const auto g = std::size_t(std::find(distinct.begin(), distinct.end(), level) - distinct.begin());
                if (g == distinct.size()) {
                    distinct.push_back(level);
                    members.emplace_back();
                }
                members[g].push_back({r, c});
            }
        // A row of its own only for a weight that two positions or more share.
        std::size_t shared = 0;
        for (std::size_t g = 0; g < distinct.size(); ++g) {
            op.level_first.push_back(op.present.size());
            op.levels.push_back(weight_of(distinct[g]));
            op.level_row.push_back(members[g].size() > 1 ? shared++ : 0);
            for (const auto& rc : members[g]) {
                op.present.push_back(rc);
                op.weights.push_back(op.levels.back());
            }
        }
        op.level_first.push_back(op.present.size());
        op.sources.assign(op.present.size(), nullptr);
        op.level_rows.assign(shared * std::size_t(op.width), 0);
        op.fold_sources.assign(distinct.size(), nullptr);
        op.fold_weights.assign(distinct.size(), Weight{});
    } else {
        if (op.rectangle) op.extreme.assign(slots * std::size_t(op.width), 0);
        else op.rows8.assign(slots * op.row_len, op.use_max ? 0 : 255);
        op.sources.reserve(std::size_t(op.se_width) * slots);
    }
    op.tags.assign(slots, -1);
    b->workCallback.window = work;
    return QEBase_WINDOW(b, in, out, unsigned(op.se_height), unsigned(look));
}

}  // namespace

extern const QEngFuncDesc graydilate_descriptor =
    opkit::Describe("graydilate", "QEngGraydilate", QEngGraydilate)
        .args(graymorph_args)
        .synchronous(false)
        .formats(graymorph_formats)
        .tests(graydilate_tests)
        .about("Performs a graylevel (GL) dilation.", "file://${QE_RELEASE}/doc/xml/qeng/graydilate.xml")
        .categories(graymorph_categories);

extern const QEngFuncDesc grayerode_descriptor =
    opkit::Describe("grayerode", "QEngGrayerode", QEngGrayerode)
        .args(graymorph_args)
        .synchronous(false)
        .formats(graymorph_formats)
        .tests(grayerode_tests)
        .about("Performs a graylevel (GL) erosion.", "file://${QE_RELEASE}/doc/xml/qeng/grayerode.xml")
        .categories(graymorph_categories);

}  // namespace imgforge::tone

extern "C" IMGFORGE_API int QEngGraydilate(QEngArgv argv, QEngState** state) {
    using namespace imgforge;
    return opkit::run_op<tone::GrayMorphOp>(state, "Graydilate", {tone::begin_image},
                                            [&](tone::GrayMorphOp& op) { return tone::init(op, argv, false); });
}

extern "C" IMGFORGE_API int QEngGrayerode(QEngArgv argv, QEngState** state) {
    using namespace imgforge;
    return opkit::run_op<tone::GrayMorphOp>(state, "Grayerode", {tone::begin_image},
                                            [&](tone::GrayMorphOp& op) { return tone::init(op, argv, true); });
}
