// The book-binding correction: a grey scan of an open book, its binding along the
// scanlines, is corrected for the shading towards the binding (each line normalised window
// by window against its own black and white levels) and for the shrinking there (each line
// stretched about its centre by a factor that grows with the page's height above the glass,
// estimated from the line's loss of brightness). The stretch has one free parameter, a
// viewing distance, chosen per page half from a fixed series as the one that lines the
// page's content up best. On the vector shape: every output line is held until the last
// input line has been corrected, then the distortion step runs and all are released (as
// the output has room).
// Exports the init point QEngSmartScan.
//
// Failures of the distortion step (memory for a half, its fit or its buffers) are
// recorded on the state and returned through the shape; nothing ends the process.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "ops/filters/scanrows.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_layout.h"
#include "qeng_messages.h"

namespace imgforge::filters {
namespace {

constexpr int page_level = 70;                      // a pixel below it lies beside the page
constexpr int flat_mid_tones = 5;                   // fewer mid-tone pixels: the window is flat
constexpr double depth_scale = 44.052863436123346;  // 1 / 0.0227
constexpr int fit_terms = 8;                        // degrees 0 to 7
constexpr int samples = 7;                          // the degree-6 polynomial through them
constexpr int distances = 18;                       // 350, 375, ..., 775
constexpr int fewest_lines = 10;                    // below it the binding search range is empty

template <class T>
using Buffer = engine_ptr<T[]>;
template <class T>
Buffer<T> new_buffer(std::size_t count) {
    return Buffer<T>(static_cast<T*>(qeng_internal_calloc(count != 0 ? count : 1, sizeof(T))));
}

struct SmartScanOp {
    opkit::OpHead head;
    int has_windowsize, windowsize;
    int has_gamma;
    double gamma;
    int has_sv1, has_sv2, has_sv3;
    double sv1, sv2, sv3;
    int has_input;
    void* input;

    int width, height;
    std::size_t line_bytes;
    int lines_done, lines_corrected, lines_released;
    Buffer<float> black, white;   // levels of each line
    Buffer<unsigned char> image;  // the corrected lines, held until the distortion step
};

SmartScanOp& op_of(QEBase* b) { return opkit::op_of<SmartScanOp>(b); }

// ---- exposure

// The mean of the n brightest pixels of a window histogram (the missing ones count as 0).
float white_level(const int* h, int n) {
    if (h[255] >= n) return 255;
    long sum = 255L * h[255];
    int need = n - h[255], b = 254;
    for (; b >= 0 && h[b] < need; --b) {
        sum += long(b) * h[b];
        need -= h[b];
    }
    if (b >= 0) sum += long(b) * need;
    return float(sum) / float(n);
}

// The mean of the n darkest pixels above 0, or 10 when they reach past bin 32.
float black_level(const int* h, int n) {
    if (h[1] >= n) return 1;
    long sum = h[1];
    int need = n - h[1], b = 2;
    for (; b <= 255 && h[b] < need; ++b) {
        sum += long(b) * h[b];
        need -= h[b];
    }
    if (b > 32) return 10;
    sum += long(b) * need;
    return float(sum) / float(n);
}

unsigned char clamp_byte(double v) {
    const double t = std::trunc(v);
    return static_cast<unsigned char>(t > 0 ? (t < 255 ? t : 255) : 0);  // NaN gives 0
}

void correct_exposure(SmartScanOp& op, const unsigned char* p, unsigned char* q, int line) {
    const int w = op.width;
    const int half = op.windowsize / 2, n = op.windowsize / 20;
    float black = 0, white = 0;
    std::memcpy(q, p, std::size_t(w));
    int start = 0, end = w - 1;
    if (p[0] < page_level) {
        start = w - 1;
        for (int x = 1; x < w; ++x)
            if (p[x] >= page_level) {
                start = x;
                break;
            }
    }
    if (p[w - 1] < page_level) {
        end = 0;
        for (int x = w - 2; x >= 0; --x)
            if (p[x] >= page_level) {
                end = x;
                break;
            }
    }
    for (int c = half; c <= end; c += half) {
        const int first = c - half, last = std::min(c + half, end);
        int h[256] = {};
        for (int x = first; x <= last; ++x) ++h[p[x]];
        float nw = white_level(h, n), nb = black_level(h, n);
        if (white != 0) nw = (nw + white) * 0.5f;
        if (black != 0) nb = (nb + black) * 0.5f;
        white = nw;
        black = nb;
        int mid = 0;
        for (int x = first; x <= last && white != 0; ++x) {
            const double r = double(p[x]) / double(white);
            mid += r > 0.2 && r < 0.8 ? 1 : 0;
        }
        // Each window writes from its start to the line's end and the next overwrites
        // from its own start, so only up to the next window's start is kept.
        const int stop = c + half <= end ? c : w;
        if (mid < flat_mid_tones) {
            for (int x = first; x < stop; ++x) q[x] = white != 0 ? clamp_byte(double(p[x]) / double(white) * 255.0) : 0;
        } else {
            const double lo = black, span = double(white) - double(black);
            for (int x = first; x < stop; ++x) {
                double t = (double(p[x]) - lo) / span;
                if (t < 0) t = 0;
                q[x] = clamp_byte(std::pow(t, op.gamma) * 245.0 + 10.0);
            }
        }
    }
    std::memcpy(q, p, std::size_t(start));
    if (end + 1 < w) std::memcpy(q + end + 1, p + end + 1, std::size_t(w - end - 1));
    op.black[std::size_t(line)] = black;
    op.white[std::size_t(line)] = white;
}

// ---- distortion

// The least-squares fit of degrees 0 to 7 by orthogonal polynomials (three-term
// recurrence, unit weights) over the usable points, evaluated at x.
struct Fit {
    double a[fit_terms], alpha[fit_terms], beta[fit_terms];
    double at(double x) const {
        double prev = 0, cur = 1, v = a[0] * cur;
        for (int j = 0; j + 1 < fit_terms; ++j) {
            const double next = (x - alpha[j]) * cur - beta[j] * prev;
            v += a[j + 1] * next;
            prev = cur;
            cur = next;
        }
        return v;
    }
};

// Fits the points (xs[i], ys[i]); false when memory runs out.
bool fit_points(const double* xs, const double* ys, int count, Fit& f) {
    Buffer<double> prev = new_buffer<double>(std::size_t(count)), cur = new_buffer<double>(std::size_t(count)),
                   next = new_buffer<double>(std::size_t(count));
    if (!prev || !cur || !next) return false;
    for (int i = 0; i < count; ++i) cur[i] = 1;
    double s2_prev = 0;
    for (int j = 0; j < fit_terms; ++j) {
        double s2 = 0, sy = 0, sx = 0;
        for (int i = 0; i < count; ++i) {
            s2 += cur[i] * cur[i];
            sy += ys[i] * cur[i];
            sx += xs[i] * cur[i] * cur[i];
        }
        f.beta[j] = j == 0 ? 0 : s2 / s2_prev;
        f.a[j] = sy / s2;
        f.alpha[j] = sx / s2;
        for (int i = 0; i < count; ++i) next[i] = (xs[i] - f.alpha[j]) * cur[i] - f.beta[j] * prev[i];
        std::swap(prev, cur);
        std::swap(cur, next);
        s2_prev = s2;
    }
    return true;
}

// Monomial coefficients c[0..6] of the degree-6 polynomial through seven points, from its
// Lagrange form.
void lagrange(const double* xs, const double* ys, double* c) {
    std::fill(c, c + samples, 0.0);
    for (int i = 0; i < samples; ++i) {
        double poly[samples] = {1};
        int degree = 0;
        double denom = 1;
        for (int j = 0; j < samples; ++j) {
            if (j == i) continue;
            for (int k = degree + 1; k > 0; --k) poly[k] = poly[k - 1] - xs[j] * poly[k];
            poly[0] = -xs[j] * poly[0];
            ++degree;
            denom *= xs[i] - xs[j];
        }
        const double coef = ys[i] / denom;
        for (int k = 0; k < samples; ++k) c[k] += coef * poly[k];
    }
}

double poly_at(const double* c, double x) {
    double v = 0, p = 1;
    for (int k = 0; k < samples; ++k) {
        v += c[k] * p;
        p *= x;
    }
    return v;
}

// One side of the binding: its lines from the page's outer edge towards the binding.
struct Half {
    unsigned char** lines = nullptr;  // line x - 1 is x
    int m = 0;
    bool reversed = false;  // the lower half is read and written right to left
    double c[samples] = {};
};

struct Stretch {
    int length, offset;  // working length L and the crop's start
};

Stretch stretch_of(const SmartScanOp& op, const Half& half, double a, double* factors) {
    double most = 0;
    for (int x = 1; x <= half.m; ++x) {
        factors[x - 1] = (a + poly_at(half.c, double(x))) / a;
        most = std::max(most, factors[x - 1]);
    }
    // A largest factor below 1 would crop the lines shorter than they are.
    most = std::max(most, 1.0);
    // A wild fit is cut to a length the allocation can refuse rather than overflow.
    const int length = int(std::min(std::ceil(most * op.width), double(1 << 30)));
    return {length, (length - op.width) / 2};
}

// Resamples line (width pixels) to trunc(factor x width) pixels into buf (length L, zeroed),
// centred, by nearest-neighbour stepping; right to left for the lower half.
void resample(const SmartScanOp& op, const unsigned char* line, double factor, bool reversed, unsigned char* buf,
              int length) {
    const int w = op.width;
    std::memset(buf, 0, std::size_t(length));
    const double t_real = std::trunc(factor * w);
    if (!(t_real >= 1)) return;
    const long t = long(std::min<double>(t_real, length));
    const long at = std::labs(length - t) / 2;
    long err = w / 2, src = 0;
    for (long k = 0; k < t; ++k) {
        const long s = std::min<long>(src, w - 1);
        if (reversed)
            buf[length - 1 - (at + k)] = line[w - 1 - s];
        else
            buf[at + k] = line[s];
        err += w;
        while (err >= t) {
            err -= t;
            ++src;
        }
    }
}

double sample_deviation(const long* counts, long k) {
    if (k < 2) return 0;
    long long s = 0, s2 = 0;
    for (long i = 0; i < k; ++i) {
        s += counts[i];
        s2 += (long long)counts[i] * counts[i];
    }
    return std::sqrt(double(k * s2 - s * s) / double(k * (k - 1)));
}

// The score of distance a: how unevenly the dark pixels fall over the columns of the two
// sides of the middle, over the middle eight tenths of the half's lines.
[[nodiscard]] bool score(const SmartScanOp& op, const Half& half, double a, double* factors, double& result) {
    const Stretch s = stretch_of(op, half, a, factors);
    const int w = op.width;
    Buffer<unsigned char> buf = new_buffer<unsigned char>(std::size_t(s.length));
    Buffer<long> counts = new_buffer<long>(std::size_t(s.length));
    if (!buf || !counts) return false;
    for (int x = 1; x <= half.m; ++x) {
        if (x - 1 < half.m / 10 || x - 1 >= half.m - half.m / 10) continue;
        resample(op, half.lines[x - 1], factors[x - 1], half.reversed, buf.get(), s.length);
        for (int i = 0; i < s.length; ++i) counts[i] += buf[i] < 255 ? 1 : 0;
    }
    const long l0 = w / 10, l1 = w / 2 - w / 10, r0 = w / 10 + w / 2, r1 = w - w / 10;
    result = sample_deviation(counts.get() + l0, std::max(l1 - l0, 0L)) +
             sample_deviation(counts.get() + r0, std::max(r1 - r0, 0L));
    return true;
}

// Fits the depth curve of a half, chooses its distance and stretches its lines. 1; 0 with
// the message when memory runs out.
int correct_half(SmartScanOp& op, Half& half, const float* whites, const char* which) {
    QEngState* st = &op.head.base.state;
    const int m = half.m;
    if (m < fit_terms) return 1;  // the degree-7 fit is not determined
    float most = -1;
    for (int x = 0; x < m; ++x) most = std::max(most, whites[x]);
    Buffer<double> xs = new_buffer<double>(std::size_t(m)), ys = new_buffer<double>(std::size_t(m));
    Buffer<double> factors = new_buffer<double>(std::size_t(m));
    if (!xs || !ys || !factors)
        return fail(st, msg::allocation, 0, "MEMORY ERROR Could not allocate %s in __correctDistortion.", which);
    // A line without a white level has no depth: it is left out of the fit.
    int usable = 0;
    for (int x = 0; x < m; ++x) {
        if (!(whites[x] > 0)) continue;
        const float depth = float(std::log(double(most) / double(whites[x])) * depth_scale);
        xs[usable] = x + 1;
        ys[usable] = depth;
        ++usable;
    }
    if (usable < fit_terms) return 1;
    Fit f;
    if (!fit_points(xs.get(), ys.get(), usable, f))
        return fail(st, msg::allocation, 0, "MEMORY ERROR Could not allocate the fit of %s in __correctDistortion.",
                    which);
    double sx[samples], sy[samples];
    int previous = 0;
    for (int k = 0; k < samples; ++k) {
        int target = int(std::trunc(double(m - 1) / 6.0 * k + 0.5)) + 1;
        if (target <= previous) target = previous + 1;
        sx[k] = target;
        sy[k] = f.at(target);
        previous = target;
    }
    lagrange(sx, sy, half.c);

    double best = 0, chosen = 0;
    for (int k = 0; k < distances; ++k) {
        const double a = 350.0 + 25.0 * k;
        double s = 0;
        if (!score(op, half, a, factors.get(), s))
            return fail(st, msg::allocation, 0,
                        "MEMORY ERROR Could not allocate the buffer of %s in __correctDistortion.", which);
        if (s > best) {
            best = s;
            chosen = a;
        }
    }
    if (chosen == 0) return 1;  // no distance scored: the half stays as it is
    const Stretch s = stretch_of(op, half, chosen, factors.get());
    Buffer<unsigned char> buf = new_buffer<unsigned char>(std::size_t(s.length));
    Buffer<unsigned char> line = new_buffer<unsigned char>(std::size_t(op.width));
    if (!buf || !line)
        return fail(st, msg::allocation, 0, "MEMORY ERROR Could not allocate the buffer of %s in __correctDistortion.",
                    which);
    for (int x = 1; x <= m; ++x) {
        std::memcpy(line.get(), half.lines[x - 1], std::size_t(op.width));
        resample(op, line.get(), factors[x - 1], half.reversed, buf.get(), s.length);
        std::memcpy(half.lines[x - 1], buf.get() + s.offset, std::size_t(op.width));
    }
    return 1;
}

int correct_distortion(SmartScanOp& op, unsigned char** lines) {
    QEngState* st = &op.head.base.state;
    const int h = op.height;
    if (h < fewest_lines) return 1;
    int d = h / 2 - h / 10;
    for (int y = d + 1; y < h / 2 + h / 10; ++y)
        if (op.white[std::size_t(y)] < op.white[std::size_t(d)]) d = y;
    Half upper, lower;
    upper.m = d + 1;
    lower.m = h - d - 1;
    lower.reversed = true;
    Buffer<unsigned char*> up_lines = new_buffer<unsigned char*>(std::size_t(upper.m));
    Buffer<float> up_whites = new_buffer<float>(std::size_t(upper.m));
    if (!up_lines || !up_whites)
        return fail(st, msg::allocation, 0, "MEMORY ERROR Could not allocate page1 in __correctDistortion.");
    Buffer<unsigned char*> low_lines = new_buffer<unsigned char*>(std::size_t(lower.m));
    Buffer<float> low_whites = new_buffer<float>(std::size_t(lower.m));
    if (!low_lines || !low_whites)
        return fail(st, msg::allocation, 0, "MEMORY ERROR Could not allocate page2 in __correctDistortion.");
    for (int x = 0; x < upper.m; ++x) {
        up_lines[std::size_t(x)] = lines[x];
        up_whites[std::size_t(x)] = op.white[std::size_t(x)];
    }
    // The lower half counts from the page's bottom edge up to the binding.
    for (int x = 0; x < lower.m; ++x) {
        low_lines[std::size_t(x)] = lines[h - 1 - x];
        low_whites[std::size_t(x)] = op.white[std::size_t(h - 1 - x)];
    }
    upper.lines = up_lines.get();
    lower.lines = low_lines.get();
    if (correct_half(op, upper, up_whites.get(), "page1") != 1) return 0;
    return correct_half(op, lower, low_whites.get(), "page2");
}

int work(QEBase* b, unsigned char** in_lines, unsigned in_count, unsigned* in_held, unsigned* in_consumed,
         unsigned char** out_lines, unsigned out_count, unsigned* out_held, unsigned* out_produced) {
    SmartScanOp& op = op_of(b);
    const std::size_t lb = op.line_bytes;
    const unsigned n = std::min(in_count, unsigned(op.height - op.lines_done));
    QEngDebug("smartscan iLines %u oLines %u lines %u\n", in_count, out_count, n);
    for (unsigned i = 0; i < n; ++i) {
        unsigned char* line = op.image.get() + std::size_t(op.lines_done) * lb;
        std::memcpy(line, in_lines[i], lb);  // other parts travel as they are
        correct_exposure(op, in_lines[i], line, op.lines_done);
        ++op.lines_done;
    }
    *in_consumed = in_count;
    if (op.lines_done < op.height) {
        QEngDebug("smartscan iHeld %u iUsed %u oHeld %u oUsed %u\n", *in_held, *in_consumed, *out_held, 0u);
        return 1;
    }
    if (op.lines_corrected == 0) {
        QEngDebug("__correctDistortion\n");
        Buffer<unsigned char*> lines = new_buffer<unsigned char*>(std::size_t(op.height));
        if (!lines)
            return fail(&b->state, msg::allocation, 0,
                        "MEMORY ERROR Could not allocate the lines in __correctDistortion.");
        for (int y = 0; y < op.height; ++y) lines[std::size_t(y)] = op.image.get() + std::size_t(y) * lb;
        if (correct_distortion(op, lines.get()) != 1) return 0;
        op.lines_corrected = op.lines_done;
    }
    // Every line is final now: they go out as the output has room.
    unsigned made = 0;
    for (; made < out_count && op.lines_released < op.height; ++made, ++op.lines_released)
        std::memcpy(out_lines[made], op.image.get() + std::size_t(op.lines_released) * lb, lb);
    *out_produced = made;
    QEngDebug("smartscan iHeld %u iUsed %u oHeld %u oUsed %u\n", *in_held, *in_consumed, *out_held, made);
    return 1;
}

int begin_image(QEBase* b) {
    SmartScanOp& op = op_of(b);
    op.lines_done = op.lines_corrected = op.lines_released = 0;
    return 1;
}

const char* const smartscan_args[] = {
    "windowsize:i", "gammaillumadj:f", "scannervalue1:f", "scannervalue2:f", "scannervalue3:f", "input:h", nullptr};
const char* const smartscan_categories[] = {"corrector", nullptr};

int init(SmartScanOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    using opkit::refuse;
    if (opkit::parse_args(argv, smartscan_args,
                          {{&op.has_windowsize, &op.windowsize},
                           {&op.has_gamma, &op.gamma},
                           {&op.has_sv1, &op.sv1},
                           {&op.has_sv2, &op.sv2},
                           {&op.has_sv3, &op.sv3},
                           {&op.has_input, &op.input}}) != 1)
        return refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(op.has_input, op.input);
    if (in == nullptr) return refuse(st, msg::headers, "Requires only one input header.");
    if (!scanrows::raster_kind(*in)) return refuse(st, msg::input_format, "Requires image type.");
    if (in->interleave != QENG_INTERLEAVE_SCANLINE)
        return refuse(st, msg::input_format, "Requires scanline interleave.");
    if (in->photometry != QENG_COLOR_GRAY_LINEAR || in->imageParts != 1)
        return refuse(st, msg::input_format, "Requires grayLinear colorspace.");
    scanrows::Planes planes;
    if (!scanrows::planes_of(*in, planes) || !scanrows::image_parts_hold(*in, 8))
        return refuse(st, msg::input_format, "Requires 8 bit image samples.");
    if (!op.has_windowsize) op.windowsize = 0;
    if (!op.has_gamma) op.gamma = 0;
    if (op.windowsize <= 0) return refuse(st, msg::arguments, "Window size must be greater than zero.");
    // Half a window of 0 would never advance.
    if (op.windowsize < 2) return refuse(st, msg::arguments, "Window size must be at least 2.");
    if (!(op.gamma > 0)) return refuse(st, msg::arguments, "Illumination Adjustment must be greater than zero.");
    op.width = int(std::min<std::uint32_t>(scanrows::width_of(*in), 0x7fffffff));
    op.height = int(std::min<std::uint32_t>(scanrows::height_of(*in), 0x7fffffff));
    op.line_bytes = planes.line_bytes;

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return refuse(st, msg::allocation, "Error copying input header.");
    op.black = new_buffer<float>(std::size_t(op.height));
    op.white = new_buffer<float>(std::size_t(op.height));
    op.image = new_buffer<unsigned char>(std::size_t(op.height) * op.line_bytes);
    if (!op.black || !op.white || !op.image) return refuse(st, msg::allocation, "Error allocating block.");
    out->minimumChunk = std::uint32_t(op.line_bytes);
    if (out->preferredChunk == 0)
        out->preferredChunk = std::uint32_t(std::min<std::size_t>(32 * op.line_bytes, 0xffffffffu));
    b->workCallback.svisvo = work;
    return QEBase_SVISVO(b, in, out, 0);
}

}  // namespace

extern "C" IMGFORGE_API int QEngSmartScan(QEngArgv argv, QEngState** state) {
    return opkit::run_op<SmartScanOp>(state, "smartscan", {begin_image},
                                      [&](SmartScanOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc smartscan_descriptor =
    opkit::Describe("smartscan", "QEngSmartScan", QEngSmartScan)
        .args(smartscan_args)
        .interleaves(QENG_DESC_SCANLINE)
        .about("corrects distortion and exposure at the binding when scanning books",
               "file://${QE_RELEASE}/doc/xml/qeng/smartscan.xml")
        .categories(smartscan_categories);

}  // namespace imgforge::filters
