// The automatic-crop analyses: the area of interest of a 256 × 256 or 512 × 512 page as a
// fractional window (x, y, width, height), reported in a one-line info image whose field
// "window" holds four reals. Exports the init points QEngAICInfo (8-bit grey or colour
// pages) and QEngAicinfo_Binary (1-bit pages).
//
// The page is cut into 4 × 4 blocks. A block carries content when its measure (the sample
// variance, or for 1-bit pages p - p² of its share p of set pixels) passes a threshold found
// at the knee of the sorted measures. The block map is then cleaned (holes filled, specks
// and the outer ring dropped) and the window is the bounding box of what stays marked,
// widened by the border. The whole image waits in the shape's queue until its last line
// has arrived; the block map lives only during the analysis.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_infofield.h"
#include "qeng_layout.h"
#include "qeng_shape.h"
#include "toolkit/analysis/info_output.h"

namespace imgforge::toolkit::analysis {
namespace aicinfo {
namespace {

constexpr unsigned block_side = 4;
constexpr std::size_t window_bytes = 4 * sizeof(double);

enum class Kind { grey, binary };

struct AicOp {
    opkit::OpHead head;
    Kind kind;
    int has_border, tight, mapped, has_input;
    double border;
    void* input;
    std::uint32_t size;  // pixels a side: 256 or 512
    unsigned image_parts;
    std::size_t part_at[QENG_HDR_MAX_PARTS];  // byte offset of each image part in a line
    double window[4];
    bool analysed;
    unsigned written;
    InfoFields fields;
};

// The input's shape, checked where the operation first reads it.
const opkit::InputRules aic_shape =
    opkit::InputRules().dimensions_text("Expected two-dimensional image.", {true, false, 0});

const char* const aic_args[] = {"border:f", "tight:", "mapped:", "input:h", nullptr};
const char* const aic_formats[] = {
    "image(8) photometry(grayLinear,rgbLinear) interleave(scanline) uniform(image)", nullptr};
// Packed 1-bit lines: set and clear count alike, so any photometry serves.
const char* const binary_formats[] = {"image(1) interleave(scanline) uniform(image)", nullptr};
const char* const aic_categories[] = {"analyzers", nullptr};

template <class T>
engine_ptr<T> engine_array(std::size_t count) {
    return engine_ptr<T>(static_cast<T*>(qeng_internal_calloc(count, sizeof(T))));
}

int begin_image(QEBase* base) {
    AicOp& op = opkit::op_of<AicOp>(base);
    op.written = 0;
    op.analysed = false;
    return 1;
}

// The knee of a rising curve of n values: the index from first to n - 2 that lies furthest
// below the line through its ends, by k - v[k] / slope (the earliest of equals; 1 when none
// scores above 0). False when the curve is flat, where it has no knee.
bool knee(const double* v, std::size_t n, std::size_t first, std::size_t& best) {
    const double slope = (v[n - 1] - v[0]) / double(n);
    if (!(slope > 0)) return false;
    best = 1;
    double best_score = 0;
    for (std::size_t k = first; k + 1 < n; ++k) {
        const double score = double(k) - v[k] / slope;
        if (score > best_score) {
            best_score = score;
            best = k;
        }
    }
    return true;
}

// The threshold of aicinfo from the sorted variances: smoothed by a centred moving average
// of 11 whose running sum is kept as an integer, then taken at the knee. False when the
// smoothed curve is flat (nothing carries content).
bool grey_threshold(const double* sorted, double* smooth, std::size_t N, bool mapped, double& t) {
    constexpr std::size_t half = 5;
    if (N <= 2 * half + 1) return false;
    long long sum = 0;
    for (std::size_t k = 0; k <= half; ++k) sum = static_cast<long long>(double(sum) + sorted[k]);
    for (std::size_t k = 0; k < N; ++k) {
        if (k > 0 && k <= half) {
            sum = static_cast<long long>(double(sum) + sorted[k + half]);
        } else if (k > half && k + half < N) {
            sum = static_cast<long long>(double(sum) + sorted[k + half]);
            sum = static_cast<long long>(double(sum) - sorted[k - half - 1]);
        } else if (k + half >= N) {
            sum = static_cast<long long>(double(sum) - sorted[k - half - 1]);
        }
        const std::size_t first = k > half ? k - half : 0, last = std::min(N - 1, k + half);
        const std::size_t n = last - first + 1;
        const double mean = n == 2 * half + 1 ? double(sum) * (1.0 / 11.0) : double(sum) / double(n);
        smooth[k] = double(static_cast<long long>(mean + 0.5));
    }
    std::size_t best = 0;
    if (!knee(smooth, N, 1, best)) return false;
    t = smooth[best] * (mapped ? 1.2 : 0.4);
    return true;
}

// The threshold of aicinfo_binary from the sorted measures, runs of equal values kept once.
// False with fewer than three distinct values (no knee).
bool binary_threshold(double* sorted, std::size_t N, double& t) {
    const std::size_t M = std::size_t(std::unique(sorted, sorted + N) - sorted);
    std::size_t best = 0;
    if (M < 3 || !knee(sorted, M, 0, best)) return false;
    t = sorted[best] * 1.2;
    return true;
}

// Block measures of one part: variances of 8-bit samples, or p - p² of the set pixels of
// packed 1-bit lines (first pixel in the high bit, so block column j is a nibble).
void measure_part(Kind kind, unsigned char* const* lines, std::size_t at, std::size_t n, double* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char* rows[block_side];
        for (unsigned r = 0; r < block_side; ++r) rows[r] = lines[i * block_side + r] + at;
        for (std::size_t j = 0; j < n; ++j) {
            if (kind == Kind::binary) {
                const unsigned shift = (j & 1) != 0 ? 0 : 4;
                unsigned k = 0;
                for (unsigned r = 0; r < block_side; ++r)
                    k += unsigned(__builtin_popcount((rows[r][j / 2] >> shift) & 0xfu));
                const double kd = k;
                out[i * n + j] = kd / 16 + kd * kd / 256 - 2 * kd * kd / 256;
                continue;
            }
            double s[16];
            double total = 0;
            for (unsigned r = 0; r < block_side; ++r) {
                const unsigned char* p = rows[r] + j * block_side;
                s[4 * r] = p[0];
                s[4 * r + 1] = p[1];
                s[4 * r + 2] = p[2];
                s[4 * r + 3] = p[3];
                total += s[4 * r] + s[4 * r + 1] + s[4 * r + 2] + s[4 * r + 3];
            }
            const double mean = total / 16;
            double v = 0;
            for (double x : s) v += (mean - x) * (mean - x);
            out[i * n + j] = v / 16;
        }
    }
}

// Cleans the block map (1 marked): holes of unmarked blocks (4-connected) are filled when
// they touch no edge or are smaller than 15 blocks, then groups of marked blocks
// (8-connected) lose their edge blocks and, below 4 blocks, all their marks. group is room
// for n² block indices, state for n² flags.
void clean(unsigned char* marks, std::size_t n, std::size_t* group, unsigned char* state) {
    const std::size_t N = n * n;
    auto on_edge = [n](std::size_t b) {
        const std::size_t i = b / n, j = b % n;
        return i == 0 || j == 0 || i == n - 1 || j == n - 1;
    };
    // Collects the group of start whose blocks have the mark want, through side (and with
    // corners, corner) neighbours; state flags the blocks taken. Its size.
    auto collect = [&](std::size_t start, unsigned char want, bool corners) {
        std::size_t size = 0;
        group[size++] = start;
        state[start] = 1;
        for (std::size_t k = 0; k < size; ++k) {
            const std::size_t b = group[k];
            const long i = long(b / n), j = long(b % n);
            for (long di = -1; di <= 1; ++di)
                for (long dj = -1; dj <= 1; ++dj) {
                    if ((di == 0 && dj == 0) || (!corners && di != 0 && dj != 0)) continue;
                    const long y = i + di, x = j + dj;
                    if (y < 0 || x < 0 || y >= long(n) || x >= long(n)) continue;
                    const std::size_t c = std::size_t(y) * n + std::size_t(x);
                    if (state[c] == 0 && marks[c] == want) {
                        state[c] = 1;
                        group[size++] = c;
                    }
                }
        }
        return size;
    };
    std::fill(state, state + N, 0);
    for (std::size_t b = 0; b < N; ++b) {
        if (marks[b] != 0 || state[b] != 0) continue;
        const std::size_t size = collect(b, 0, false);
        const bool edge = std::any_of(group, group + size, on_edge);
        if (!edge || size < 15)
            for (std::size_t k = 0; k < size; ++k) marks[group[k]] = 1;
    }
    std::fill(state, state + N, 0);
    // A group that loses edge blocks is looked at again from its first block: what stays of
    // it may have split. Every such round removes marks, so the scan ends.
    for (std::size_t b = 0; b < N;) {
        if (marks[b] == 0 || state[b] != 0) {
            ++b;
            continue;
        }
        const std::size_t size = collect(b, 1, true);
        bool lost = false;
        for (std::size_t k = 0; k < size; ++k)
            if (on_edge(group[k])) {
                marks[group[k]] = 0;
                lost = true;
            }
        if (lost) {
            for (std::size_t k = 0; k < size; ++k) state[group[k]] = 0;
            continue;
        }
        if (size < 4)
            for (std::size_t k = 0; k < size; ++k) marks[group[k]] = 0;
        ++b;
    }
}

// The window of the marked blocks as fractions of the image, widened by the border; the
// whole image when nothing stays marked.
void find_window(AicOp& op, const unsigned char* marks, std::size_t n) {
    std::size_t top = n, left = n, bottom = 0, right = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            if (marks[i * n + j] != 0) {
                top = std::min(top, i);
                bottom = std::max(bottom, i);
                left = std::min(left, j);
                right = std::max(right, j);
            }
    double* w = op.window;
    if (top == n) {
        w[0] = w[1] = 0;
        w[2] = w[3] = 1;
        return;
    }
    const double S = op.size;
    w[0] = double(left * block_side) / S;
    w[1] = double(top * block_side) / S;
    w[2] = double((right - left + 1) * block_side) / S;
    w[3] = double((bottom - top + 1) * block_side) / S;
    if (!op.has_border) return;
    const double b = op.border * std::max(w[2], w[3]);
    w[0] = std::max(0.0, w[0] - b);
    w[1] = std::max(0.0, w[1] - b);
    w[2] += 2 * b;
    if (w[0] + w[2] > 1) w[2] = 1 - w[0];
    w[3] += 2 * b;
    if (w[1] + w[3] > 1) w[3] = 1 - w[1];
}

// False when the block map or a work array cannot be had.
bool analyse(AicOp& op, unsigned char* const* lines) {
    const std::size_t n = op.size / block_side, N = n * n;
    engine_ptr<unsigned char> marks = engine_array<unsigned char>(N), state = engine_array<unsigned char>(N);
    engine_ptr<double> measures = engine_array<double>(N), sorted = engine_array<double>(N);
    engine_ptr<double> smooth = engine_array<double>(N);
    engine_ptr<std::size_t> group = engine_array<std::size_t>(N);
    if (!marks || !state || !measures || !sorted || !smooth || !group) return false;
    for (unsigned p = 0; p < op.image_parts; ++p) {
        measure_part(op.kind, lines, op.part_at[p], n, measures.get());
        std::copy(measures.get(), measures.get() + N, sorted.get());
        std::sort(sorted.get(), sorted.get() + N);
        double t = 0;
        if (op.kind == Kind::grey) {
            if (!grey_threshold(sorted.get(), smooth.get(), N, op.mapped != 0, t)) continue;
            for (std::size_t b = 0; b < N; ++b)
                if (measures.get()[b] > t) marks.get()[b] = 1;
        } else {
            if (!binary_threshold(sorted.get(), N, t)) continue;
            for (std::size_t b = 0; b < N; ++b)
                if (measures.get()[b] >= t) marks.get()[b] = 1;
        }
    }
    clean(marks.get(), n, group.get(), state.get());
    find_window(op, marks.get(), n);
    return true;
}

int work(QEBase* base, unsigned char** in_lines, unsigned in_count, unsigned* in_held, unsigned* in_consumed,
         unsigned char** out_lines, unsigned out_count, unsigned*, unsigned* out_produced) {
    AicOp& op = opkit::op_of<AicOp>(base);
    if (!op.analysed && in_count < op.size) {
        *in_held = in_count;
        *in_consumed = 0;
        return 1;
    }
    if (!op.analysed) {
        if (!analyse(op, in_lines)) return fail(&base->state, msg::processing, 0, "Error analyzing image.");
        op.analysed = true;
    }
    *in_consumed = in_count;
    if (out_count > 0 && op.written == 0) {
        std::memcpy(out_lines[0], op.window, window_bytes);
        op.written = 1;
        *out_produced = 1;
    }
    return 1;
}

int init(AicOp& op, Kind kind, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    op.kind = kind;
    if (opkit::parse_args(argv, aic_args,
                          {{&op.has_border, &op.border}, {&op.tight}, {&op.mapped}, {&op.has_input, &op.input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(op.has_input, op.input);
    if (in == nullptr) return fail(st, msg::headers, -1, "Requires only one input header.");
    opkit::Layout lay;  // where each separation starts (filled once the parts are 1 to 36)
    if (const int r = opkit::accept(st, nullptr, *in, aic_shape, lay); r != 1) return r;
    // One part lies the same in either interleave; readers call such lines pixel interleaved.
    const std::uint64_t parts = std::uint64_t(in->imageParts) + in->maskParts + in->extraParts;
    if (in->interleave != QENG_INTERLEAVE_SCANLINE && !(in->interleave == QENG_INTERLEAVE_PIXEL && parts == 1))
        return opkit::refuse(st, msg::input_format, "Input image must be scanline interleaved.");
    if (in->compression != 0) return opkit::refuse(st, msg::input_format, "Input image must be uncompressed.");
    if (in->imageParts == 0 || parts > QENG_HDR_MAX_PARTS)
        return opkit::refuse(st, msg::input_format, "Image must have 1 to 36 parts, at least one an image part.");
    const unsigned depth = kind == Kind::grey ? 8 : 1;
    if (in->bitsPerSample[0] != depth)
        return opkit::refuse(st, msg::input_format,
                             kind == Kind::grey ? "Image must have a bit depth of 8 bits."
                                                : "Image must have a bit depth of 1 bit.");
    for (unsigned p = 1; p < in->imageParts; ++p)
        if (in->bitsPerSample[p] != in->bitsPerSample[p - 1])
            return opkit::refuse(st, msg::input_format, "All image channels must contain the same bit depth.");
    if (op.tight) {
        op.has_border = 1;
        op.border = 0;
    } else if (!op.has_border) {
        op.has_border = 1;
        op.border = 0.1;
    }
    if (in->dims[0] != in->dims[1] || (in->dims[0] != 256 && in->dims[0] != 512))
        return opkit::refuse(st, msg::input_format, "Image must be sized either 256x256 or 512x512.");
    op.size = in->dims[0];
    // Every image part's line must hold its samples: the blocks read that far into it.
    const std::uint32_t need = kind == Kind::grey ? op.size : op.size / 8;
    op.image_parts = in->imageParts;
    for (unsigned p = 0; p < op.image_parts; ++p) {
        if (in->bytesPerLine[p] < need)
            return opkit::refuse(st, msg::input_format, "Line bytes of the input do not hold its pixels.");
        op.part_at[p] = lay.offsets[p];
    }

    QEngInfoField** raw = nullptr;
    static const char* const specs[] = {"window:ffff", nullptr};
    if (QEngParseInfoFields(specs, &raw) != 1) return fail(st, msg::allocation, 0, "Error creating header.");
    op.fields.reset(raw);
    QEngHeaderStruct* out = nullptr;
    if (const int r = make_info_header(st, "", op.fields.get(), 1, &out, msg::allocation); r != 1) return r;
    op.head.out_header = out;
    // The field as its consumers read it: four reals, each named by its letter.
    out->rest = QEHdrSetHeaderParam(out->rest, "Info", "field-0", "window:ffff");
    if (out->rest == nullptr || QEHdrGetHeaderParam(out->rest, "Info", "field-0") == nullptr)
        return fail(st, msg::allocation, 0, "Error creating header.");
    b->workCallback.svisvo = work;
    return QEBase_SVISVO(b, in, out, 0);
}

}  // namespace
}  // namespace aicinfo

namespace aicinfo {
namespace {
int start(QEngArgv argv, QEngState** state, const char* name, Kind kind) {
    return opkit::run_op<AicOp>(state, name, {begin_image, do_nothing_hook},
                                [&](AicOp& op) { return init(op, kind, argv); });
}
}  // namespace
}  // namespace aicinfo

extern "C" IMGFORGE_API int QEngAICInfo(QEngArgv argv, QEngState** state) {
    return aicinfo::start(argv, state, "aicinfo", aicinfo::Kind::grey);
}

extern "C" IMGFORGE_API int QEngAicinfo_Binary(QEngArgv argv, QEngState** state) {
    return aicinfo::start(argv, state, "aicinfo_binary", aicinfo::Kind::binary);
}

namespace aicinfo {
namespace {
// The two descriptors differ in their names, formats and documents only.
constexpr opkit::Describe describe(const char* name, const char* symbol, QEngInitPoint init,
                                   const char* const* formats, const char* documentation) {
    return opkit::Describe(name, symbol, init)
        .args(aic_args)
        .interleaves(QENG_DESC_SCANLINE)
        .formats(formats)
        .about("Automatic Image Crop, to area of interest", documentation)
        .categories(aic_categories);
}
}  // namespace
extern const QEngFuncDesc descriptor = describe("aicinfo", "QEngAICInfo", QEngAICInfo, aic_formats,
                                                "file://${QE_RELEASE}/doc/xml/qeng/aicinfo.xml");
extern const QEngFuncDesc binary_descriptor =
    describe("aicinfo_binary", "QEngAicinfo_Binary", QEngAicinfo_Binary, binary_formats,
             "file://${QE_RELEASE}/doc/xml/qeng/aicinfo_binary.xml");
}  // namespace aicinfo

}  // namespace imgforge::toolkit::analysis
