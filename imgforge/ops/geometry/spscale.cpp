// The spscale operation: scaling of 8- and 16-bit images with one of several interpolators
// (nearest, sharp, cosine, linear, soft, average or user weights) over the scale library, a
// class private to this file. Exports the init point QEngSPScale.
//
// The library works in fixed point. Each direction has a unit (one input sample), a step
// (unit x input / output) and a position counter; a bin count e quantises the position's
// fraction, and one table row per bin holds the products for every sample value, so an
// interpolated sample is two table reads and an addition. Positions and steps are 64-bit:
// a 16-bit unit times a width past 8191 pixels does not fit 32. Reductions past e samples
// an output sample, and the nearest interpolator, step with the centred nearest rule.
//
// The operation feeds the library input rows as it asks for them: first rows kept from
// earlier chunks (copies, since a producer's buffer lives only during its call), then the
// current chunk's. The lines-available table is made by running the library's row
// stepping once without pixels, so each call knows which output rows its input completes.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/checked.h"
#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "ops/geometry/scaling.h"
#include "ops/geometry/weightfile.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_hdrmgr.h"
#include "qeng_state.h"

namespace imgforge {
namespace spscale {
namespace {

constexpr const char* op_name = "QEngSPScale";
constexpr const char* lib_name = "QEngScalelib";
constexpr unsigned default_bins = 32;
constexpr unsigned max_bins = 1024;
constexpr double pi_approx = 3.141592653;  // the weight shapes' own value of pi
constexpr std::uint64_t max_table_bytes = 0x7fffffff;

enum Interp { nearest = 0, sharp = 1, cosine = 2, linear = 3, soft = 4, average = 6, user = 7 };

template <class T>
engine_ptr<T> engine_array(std::uint64_t n) {
    if (n == 0 || n > max_table_bytes / sizeof(T)) return nullptr;
    return engine_ptr<T>(static_cast<T*>(qeng_internal_calloc(static_cast<std::size_t>(n), sizeof(T))));
}

// Where a row comes from: the operation's callback gives the next input row, or null when
// it has none (which the lines-available table rules out).
using FetchRow = const unsigned char* (*)(void* context);

// The row stepping of one output row: the input rows to fetch before it, and how it is
// made from what the library holds.
struct YStep {
    std::uint32_t fetches;
    std::uint32_t bin;    // interpolating rows: the bin between the upper and lower line
    bool lower;           // nearest channels of interpolating rows: take the lower line
};

// The vertical stepping of the library, without pixels: the library makes rows by it, and
// the operation runs a copy of it to count the input rows each output row needs.
struct YPlan {
    bool nearest_rows = false;
    std::uint64_t unit = 0, step = 0, pos = 0;
    std::int64_t c = 0;  // centred nearest stepping
    std::uint32_t in_h = 0, out_h = 0, bins = 0;
    bool started = false;

    YStep next() {
        YStep s{0, 0, false};
        if (!started) {
            started = true;
            s.fetches = 1;  // row 0, into both lines
        }
        if (nearest_rows) {
            while (c > static_cast<std::int64_t>(out_h / 2)) {
                ++s.fetches;
                c -= out_h;
            }
            c += in_h;
            return s;
        }
        while (pos >= unit) {
            ++s.fetches;
            pos -= unit;
        }
        s.bin = static_cast<std::uint32_t>(pos * bins / unit);
        s.lower = pos > unit / 2;
        pos += step;
        return s;
    }
};

// The scale library: one instance per operation state.
class ScaleLib {
public:
    struct Params {
        std::uint32_t in_w, in_h, out_w, out_h;
        unsigned bits;      // 8 or 16
        unsigned channels;  // parts of the image
        unsigned stride;    // samples between a channel's successive samples
        const std::size_t* in_at;   // per channel: byte offset of its first sample in a row
        const std::size_t* out_at;  // the same in an output row
        const bool* nearest;        // per channel: sampled, never interpolated
        unsigned bins;
        int interp;
        const int* weights;  // user weights: bins - 1 values, else null
        bool debug;
    };

    // 1, or -1 with the failure recorded on st.
    int create(QEngState* st, const Params& p);
    // Makes the next output row into dst, fetching input rows through fetch; false when an
    // input row was not there.
    bool make_row(unsigned char* dst, FetchRow fetch, void* context);
    YPlan plan() const { return initial_plan_; }

private:
    // Offsets of the two table rows that interpolate at bin: the left (upper) sample's
    // and, returned in second, the right (lower) one's. Bin 0 takes the identity row and
    // the zero row, so every bin is two reads and an addition.
    std::size_t rows_of(std::uint32_t bin, std::size_t& second) const;
    template <class T, bool Bounded>
    void combine(const T* left, const T* right, const std::uint32_t* lx, const std::uint32_t* rx,
                 const std::uint32_t* first, const std::uint32_t* second, std::size_t stride, T* out,
                 std::size_t out_stride) const;
    template <class T>
    void scale_line(unsigned ch, const unsigned char* row, T* line) const;
    template <class T>
    void scale_into(unsigned char* const* rows, unsigned which);
    template <class T>
    bool make_row_as(unsigned char* dst, FetchRow fetch, void* context);
    int build_tables(QEngState* st);
    template <class T>
    void fill_rows();

    std::uint32_t in_w_, in_h_, out_w_, out_h_;
    unsigned bits_, channels_, stride_, bins_;
    int interp_;
    bool debug_, x_enlarge_, y_enlarge_, x_nearest_, y_nearest_, x_copy_, first_near_row_;
    std::uint64_t x_unit_, x_step_, x_pos0_;
    std::size_t in_at_[QENG_HDR_MAX_PARTS], out_at_[QENG_HDR_MAX_PARTS];
    bool nearest_[QENG_HDR_MAX_PARTS];
    int half_[max_bins];  // o[k], units of 1/1024
    int user_[max_bins];  // the user table, o[0] .. o[e - 2]
    engine_ptr<unsigned char> table_;  // e rows of 2^bits entries of the sample type
    engine_ptr<std::uint32_t> x_left_, x_right_, x_first_, x_second_, x_near_;
    engine_ptr<unsigned char> lines_;  // per channel two lines of out_w samples
    unsigned upper_;                   // which of a channel's two lines is the upper
    std::uint32_t fetched_;
    YPlan y_;
    YPlan initial_plan_;
};

// Row k holds A_k(v) = (512 + v o[k]) >> 10, its mirror row (e - 2 - k, or e - 1 for the
// last k) the rest of v, or with user weights the rest of what bins k and e - 2 - k give.
// Mirror entries of user weights may round below 0: they are bounded, not wrapped.
template <class T>
void ScaleLib::fill_rows() {
    const unsigned e = bins_, half = e / 2;
    const std::int64_t values = std::int64_t{1} << bits_, top = values - 1;
    T* t = reinterpret_cast<T*>(table_.get());
    for (unsigned k = 0; k < half; ++k) {
        const unsigned mirror = k + 1 == half ? e - 1 : e - 2 - k;
        T* row = t + std::size_t{k} * std::size_t(values);
        T* rest = t + std::size_t{mirror} * std::size_t(values);
        const std::int64_t o = half_[k], pair = interp_ == user ? std::int64_t{user_[k]} + user_[e - 2 - k] : 1024;
        for (std::int64_t v = 0; v < values; ++v) {
            const std::int64_t a = (512 + v * o) >> 10;
            const std::int64_t m = interp_ == user ? ((pair * v) >> 10) - a : v - a;
            row[v] = static_cast<T>(std::clamp<std::int64_t>(a, 0, top));
            rest[v] = static_cast<T>(std::clamp<std::int64_t>(m, 0, top));
        }
    }
    T* identity = t + std::size_t{e} * std::size_t(values);
    for (std::int64_t v = 0; v < values; ++v) identity[v] = static_cast<T>(v);
}

int ScaleLib::build_tables(QEngState* st) {
    const unsigned e = bins_;
    const unsigned half = e / 2;
    for (unsigned k = 0; k < half; ++k) {
        const double x = k + 1;
        double o = 512;
        switch (interp_) {
            case sharp: o = (std::sqrt(std::cos(x * pi_approx / e)) + 1) * 512; break;
            case cosine: o = (std::cos(x * pi_approx / e) + 1) * 512; break;
            case linear: o = (2 - x / half) * 512; break;
            case soft: o = (std::pow(1 - x / half, 1.65) + 1) * 512; break;
            case user: o = user_[k]; break;
            default: break;
        }
        half_[k] = static_cast<int>(o);
    }
    const std::uint64_t values = std::uint64_t{1} << bits_;
    const unsigned size = bits_ / 8;
    // e rows, then the identity row and the zero row of bin 0.
    table_ = engine_array<unsigned char>(std::uint64_t{e + 2} * values * size);
    if (!table_) return fail(st, msg::allocation, -1, "%s: Memory allocation failed\n", lib_name);
    if (size == 1) fill_rows<std::uint8_t>();
    else fill_rows<std::uint16_t>();
    if (debug_) {
        std::fprintf(stderr, "Interpolation Table\n");
        for (unsigned k = 0; k < half; ++k) {
            std::fprintf(stderr, "%d ", half_[k]);
            if (interp_ == user) std::fprintf(stderr, ": %d - ", user_[e - 2 - k]);
        }
        std::fprintf(stderr, "\n");
    }
    return 1;
}

int ScaleLib::create(QEngState* st, const Params& p) {
    in_w_ = p.in_w;
    in_h_ = p.in_h;
    out_w_ = p.out_w;
    out_h_ = p.out_h;
    bits_ = p.bits;
    channels_ = p.channels;
    stride_ = p.stride;
    bins_ = p.bins;
    interp_ = p.interp;
    debug_ = p.debug;
    std::copy(p.in_at, p.in_at + channels_, in_at_);
    std::copy(p.out_at, p.out_at + channels_, out_at_);
    std::copy(p.nearest, p.nearest + channels_, nearest_);
    if (interp_ == user) std::copy(p.weights, p.weights + (bins_ - 1), user_);
    x_enlarge_ = in_w_ < out_w_;
    y_enlarge_ = in_h_ < out_h_;
    const auto unit_of = [&](bool enlarge) -> std::uint64_t {
        return bits_ == 16 ? 524288 : enlarge ? 32768 : 2048;
    };
    x_unit_ = unit_of(x_enlarge_);
    const std::uint64_t y_unit = unit_of(y_enlarge_);
    x_step_ = x_unit_ * in_w_ / out_w_;
    const std::uint64_t y_step = y_unit * in_h_ / out_h_;
    x_pos0_ = x_step_ / 2 + (x_unit_ / 2) / bins_ + x_unit_ / 2;
    if (debug_) {
        std::fprintf(stderr, "\nwiz is %d\n", interp_ == user ? 1 : 0);
        std::fprintf(stderr, "lib:algorithmType is %d\n", interp_);
    }
    x_nearest_ = interp_ == nearest || in_w_ / out_w_ > bins_;
    x_copy_ = !x_nearest_ && in_w_ == out_w_;
    y_nearest_ = interp_ == nearest || in_h_ / out_h_ > bins_;
    if (interp_ != nearest)
        if (const int r = build_tables(st); r != 1) return r;

    // Column tables: the centred nearest vector, and the interpolating walk's sample pairs
    // and bins, stepped once here as the column functions step them.
    x_near_ = engine_array<std::uint32_t>(out_w_);
    x_left_ = engine_array<std::uint32_t>(out_w_);
    x_right_ = engine_array<std::uint32_t>(out_w_);
    x_first_ = engine_array<std::uint32_t>(out_w_);
    x_second_ = engine_array<std::uint32_t>(out_w_);
    const std::uint64_t line_bytes = std::uint64_t{out_w_} * (bits_ / 8);
    lines_ = engine_array<unsigned char>(line_bytes * 2 * channels_);
    if (!x_near_ || !x_left_ || !x_right_ || !x_first_ || !x_second_ || !lines_)
        return fail(st, msg::allocation, -1, "%s: Memory allocation failed", lib_name);
    if (debug_) std::fprintf(stderr, "making scale vector for xNear\n");
    {
        std::int64_t c = (std::int64_t{in_w_} - out_w_) / 2, s = 0;
        const auto w = static_cast<std::int64_t>(out_w_);
        for (std::uint32_t i = 0; i < out_w_; ++i) {
            while (c > w / 2) {
                ++s;
                c -= w;
            }
            x_near_.get()[i] = static_cast<std::uint32_t>(std::min<std::int64_t>(s, in_w_ - 1));
            c += in_w_;
        }
    }
    std::uint32_t* left = x_left_.get();
    std::uint32_t* right = x_right_.get();
    std::vector<std::uint32_t> bin(out_w_);
    const std::uint64_t u = x_unit_, e = bins_;
    std::uint64_t pos = x_pos0_;
    std::uint32_t made = 0;
    if (x_enlarge_) {
        std::uint32_t l = 0, r = 0, next = 1;
        for (; made < out_w_; ++made) {
            if (pos >= u) {
                l = r;
                r = std::min(next, in_w_ - 1);
                if (next < in_w_) ++next;
                pos -= u;
            }
            left[made] = l;
            right[made] = r;
            bin[made] = static_cast<std::uint32_t>(pos * e / u);
            pos += x_step_;
        }
    } else {
        for (std::uint32_t i = 0; i < in_w_ && made < out_w_; ++i) {
            if (pos >= 2 * u) {
                pos -= u;
                continue;
            }
            left[made] = i;
            right[made] = std::min(i + 1, in_w_ - 1);
            bin[made] = static_cast<std::uint32_t>((pos - u) * e / u);
            ++made;
            pos += x_step_ - u;
        }
        for (; made < out_w_; ++made) {  // the walk ran out of samples: the last one stands
            left[made] = right[made] = in_w_ - 1;
            bin[made] = 0;
        }
    }

    if (table_)
        for (std::uint32_t j = 0; j < out_w_; ++j) {
            std::size_t second = 0;
            x_first_.get()[j] = static_cast<std::uint32_t>(rows_of(bin[j], second));
            x_second_.get()[j] = static_cast<std::uint32_t>(second);
        }

    YPlan& y = initial_plan_;
    y.nearest_rows = y_nearest_;
    y.unit = y_unit;
    y.step = y_step;
    y.pos = y_step / 2 + (y_unit / 2) / bins_ + y_unit / 2;
    y.c = (std::int64_t{in_h_} - out_h_) / 2;
    y.in_h = in_h_;
    y.out_h = out_h_;
    y.bins = bins_;
    y_ = initial_plan_;
    upper_ = 0;
    fetched_ = 0;
    first_near_row_ = true;
    return 1;
}

std::size_t ScaleLib::rows_of(std::uint32_t bin, std::size_t& second) const {
    const std::size_t values = std::size_t{1} << bits_;
    const unsigned e = bins_;
    if (bin == 0) {
        second = (e + 1) * values;
        return e * values;
    }
    second = (bin == e / 2 ? e - 1 : e - 1 - bin) * values;
    return (bin - 1) * values;
}

// out[j] = row first[j] at left[lx[j]] + row second[j] at right[rx[j]]. Only user weights
// can sum past the top.
template <class T, bool Bounded>
void ScaleLib::combine(const T* left, const T* right, const std::uint32_t* lx, const std::uint32_t* rx,
                       const std::uint32_t* first, const std::uint32_t* second, std::size_t stride, T* out,
                       std::size_t out_stride) const {
    const T* t = reinterpret_cast<const T*>(table_.get());
    const unsigned top = (1u << bits_) - 1;
    for (std::uint32_t j = 0; j < out_w_; ++j) {
        const unsigned sum = unsigned{t[first[j] + left[lx[j] * stride]]} + t[second[j] + right[rx[j] * stride]];
        out[j * out_stride] = static_cast<T>(Bounded ? std::min(sum, top) : sum);
    }
}

template <class T>
void ScaleLib::scale_line(unsigned ch, const unsigned char* row, T* line) const {
    const T* src = reinterpret_cast<const T*>(row + in_at_[ch]);
    const std::size_t stride = stride_;
    if (nearest_[ch] || x_nearest_) {
        const std::uint32_t* near = x_near_.get();
        for (std::uint32_t j = 0; j < out_w_; ++j) line[j] = src[near[j] * stride];
    } else if (x_copy_) {
        for (std::uint32_t j = 0; j < out_w_; ++j) line[j] = src[j * stride];
    } else {
        if (interp_ == user)
            combine<T, true>(src, src, x_left_.get(), x_right_.get(), x_first_.get(), x_second_.get(), stride, line, 1);
        else
            combine<T, false>(src, src, x_left_.get(), x_right_.get(), x_first_.get(), x_second_.get(), stride, line, 1);
    }
}

// Scales one input row into line `which` (0 or 1) of every channel.
template <class T>
void ScaleLib::scale_into(unsigned char* const* rows, unsigned which) {
    T* lines = reinterpret_cast<T*>(lines_.get());
    for (unsigned ch = 0; ch < channels_; ++ch)
        scale_line<T>(ch, rows[0], lines + (std::size_t{ch} * 2 + which) * out_w_);
}

template <class T>
bool ScaleLib::make_row_as(unsigned char* dst, FetchRow fetch, void* context) {
    T* lines = reinterpret_cast<T*>(lines_.get());
    const YStep s = y_.next();
    const auto line_of = [&](unsigned ch, unsigned which) { return lines + (std::size_t{ch} * 2 + which) * out_w_; };
    if (y_nearest_) {
        // Only the last row fetched before an output row is scaled.
        const unsigned char* row = nullptr;
        for (std::uint32_t k = 0; k < s.fetches; ++k) {
            if (fetched_ >= in_h_) break;  // the stepping never passes the last row
            row = fetch(context);
            if (row == nullptr) return false;
            ++fetched_;
        }
        if (first_near_row_ && debug_) std::fprintf(stderr, "first run of yNear\n");
        first_near_row_ = false;
        if (row != nullptr) {
            unsigned char* rows[1] = {const_cast<unsigned char*>(row)};
            scale_into<T>(rows, 0);
        }
        for (unsigned ch = 0; ch < channels_; ++ch) {
            const T* line = line_of(ch, 0);
            T* out = reinterpret_cast<T*>(dst + out_at_[ch]);
            for (std::uint32_t j = 0; j < out_w_; ++j) out[j * stride_] = line[j];
        }
        return true;
    }
    std::uint32_t k = 0;
    if (fetched_ == 0) {
        const unsigned char* row = fetch(context);
        if (row == nullptr) return false;
        ++fetched_;
        unsigned char* rows[1] = {const_cast<unsigned char*>(row)};
        scale_into<T>(rows, 0);
        scale_into<T>(rows, 1);
        k = 1;
    }
    for (; k < s.fetches; ++k) {
        upper_ ^= 1;
        const unsigned lower = upper_ ^ 1;
        if (fetched_ < in_h_) {
            const unsigned char* row = fetch(context);
            if (row == nullptr) return false;
            ++fetched_;
            unsigned char* rows[1] = {const_cast<unsigned char*>(row)};
            scale_into<T>(rows, lower);
        } else {
            for (unsigned ch = 0; ch < channels_; ++ch)
                std::copy(line_of(ch, upper_), line_of(ch, upper_) + out_w_, line_of(ch, lower));
        }
    }
    const unsigned lower = upper_ ^ 1;
    for (unsigned ch = 0; ch < channels_; ++ch) {
        const T* up = line_of(ch, upper_);
        const T* low = line_of(ch, lower);
        T* out = reinterpret_cast<T*>(dst + out_at_[ch]);
        if (s.bin == 0 || nearest_[ch]) {
            const T* from = s.bin != 0 && s.lower ? low : up;
            for (std::uint32_t j = 0; j < out_w_; ++j) out[j * stride_] = from[j];
        } else {
            std::size_t second = 0;
            const std::size_t first = rows_of(s.bin, second);
            const T* t = reinterpret_cast<const T*>(table_.get());
            const T *a = t + first, *b = t + second;
            const unsigned top = (1u << bits_) - 1;
            for (std::uint32_t j = 0; j < out_w_; ++j) {
                const unsigned sum = unsigned{a[up[j]]} + b[low[j]];
                out[j * stride_] = static_cast<T>(interp_ == user ? std::min(sum, top) : sum);
            }
        }
    }
    return true;
}

bool ScaleLib::make_row(unsigned char* dst, FetchRow fetch, void* context) {
    return bits_ == 16 ? make_row_as<std::uint16_t>(dst, fetch, context)
                       : make_row_as<std::uint8_t>(dst, fetch, context);
}

struct SPScaleOp {
    opkit::ChunkOp c;
    opkit::Layout in, out;
    std::uint32_t width, height, out_w, out_h;
    engine_ptr<std::uint32_t> available;  // height + 1 entries
    std::uint32_t received, produced, passed;
    // Rows kept from earlier chunks, oldest first.
    engine_ptr<unsigned char> ring;
    std::uint32_t ring_capacity, ring_read, ring_count;
    // The chunk of the current call.
    const unsigned char* chunk_data;
    std::uint32_t chunk_next, chunk_lines;
    ScaleLib lib;
};

SPScaleOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<SPScaleOp*>(st)); }

const unsigned char* fetch_row(void* context) {
    SPScaleOp& op = *static_cast<SPScaleOp*>(context);
    const std::size_t line = op.in.total_bytes;
    if (op.ring_count > 0) {
        const unsigned char* row = op.ring.get() + std::size_t{op.ring_read} * line;
        op.ring_read = (op.ring_read + 1) % op.ring_capacity;
        --op.ring_count;
        return row;
    }
    if (op.chunk_next < op.chunk_lines) return op.chunk_data + std::size_t{op.chunk_next++} * line;
    return nullptr;
}

// Keeps the chunk's rows that the library has not fetched: copies, in order.
bool keep_rows(SPScaleOp& op) {
    const std::uint32_t left = op.chunk_lines - op.chunk_next;
    if (left == 0) return true;
    const std::size_t line = op.in.total_bytes;
    if (op.ring_count + left > op.ring_capacity) {
        const std::uint64_t capacity = std::uint64_t{op.ring_count} + left + 4;
        engine_ptr<unsigned char> grown = engine_array<unsigned char>(capacity * line);
        if (!grown) return false;
        for (std::uint32_t k = 0; k < op.ring_count; ++k)
            std::memcpy(grown.get() + std::size_t{k} * line,
                        op.ring.get() + std::size_t{(op.ring_read + k) % op.ring_capacity} * line, line);
        op.ring = std::move(grown);
        op.ring_capacity = static_cast<std::uint32_t>(capacity);
        op.ring_read = 0;
    }
    for (std::uint32_t k = 0; k < left; ++k) {
        const std::uint32_t slot = (op.ring_read + op.ring_count) % op.ring_capacity;
        std::memcpy(op.ring.get() + std::size_t{slot} * line, op.chunk_data + std::size_t{op.chunk_next + k} * line,
                    line);
        ++op.ring_count;
    }
    op.chunk_next = op.chunk_lines;
    return true;
}

int process_scale(QEngState* st) {
    return engine_guard(st, [&]() -> int {
        SPScaleOp& op = op_of(st);
        const scaling::Offer offer = scaling::take_offer(op.c.out_chunk);
        const QEngChunk in = op.c.in_chunk;
        if (!scaling::chunk_holds(st, in, op.in.total_bytes)) return 0;
        const std::uint32_t lines = std::min<std::uint32_t>(static_cast<std::uint32_t>(in.lines), op.height - op.received);
        const std::uint32_t top = op.received + lines;
        const std::uint32_t due = op.available.get()[top] - op.produced;
        const std::size_t out_bpl = op.out.total_bytes;
        unsigned char* dst = scaling::output_buffer(op.c, offer, in.data, std::uint64_t{due} * out_bpl, false);
        if (dst == nullptr) return 0;
        op.chunk_data = in.data;
        op.chunk_next = 0;
        op.chunk_lines = lines;
        for (std::uint32_t k = 0; k < due; ++k) {
            unsigned char* row = dst + std::size_t{k} * out_bpl;
            std::memset(row, 0, out_bpl);  // the pad bytes of each separation
            if (!op.lib.make_row(row, fetch_row, &op)) return fail(st, msg::chunks, 0, "Error getting input chunk");
            ++op.produced;
        }
        if (!keep_rows(op)) return fail(st, msg::allocation, 0, "Error allocating output buffer(%d)", 0);
        op.chunk_data = nullptr;
        op.received = top;
        scaling::set_chunk(op.c.out_chunk, dst, std::size_t{due} * out_bpl, due, op.produced >= op.out_h);
        return 1;
    });
}

int process_pass(QEngState* st) {
    return engine_guard(st, [&]() -> int {
        SPScaleOp& op = op_of(st);
        return scaling::pass_through(op.c, op.in.total_bytes, op.height, op.passed);
    });
}

const char* const spscale_args[] = {"factor:f", "average:",   "cosine:",    "linear:",     "near:",
                                    "rescon:",  "sharp:",     "soft:",      "afactor:ff",  "window:ii",
                                    "awindow:ii", "greaterthan:", "lessthan:", "omega:",   "ed:f",
                                    "bins:i",   "wizard:s",   "debug:",     "input:h",     nullptr};
const char* const spscale_formats[] = {
    "image(8,16) mask(8,16) omega(8,16) uniform(image+mask+omega) interleave(scanline,pixel) pad(*)", nullptr};
const char* const spscale_tests[] = {
    "pattern -gaussian 255 255 0 0 0 127 -dimensions 512 512 : spscale -fact .5 : crc -expect 40384",
    "pattern -gaussian 255 255 0 0 0 127 -dimensions 512 512 : spscale -win 256 256 : crc -expect 40384",
    "pattern -gaussian 255 255 0 0 0 127 -dimensions 512 512 : spscale -fact 2.5 -linear : crc -expect 62272",
    "pattern -gaussian 255 255 0 0 0 127 -dimensions 512 512 : spscale -fact .5 -soft : crc -expect 14017",
    nullptr};
const int spscale_depths[] = {8, 16, -1};
const char* const spscale_categories[] = {"transformer", nullptr};

const opkit::InputRules spscale_refusals =
    opkit::InputRules()
        .compression_text("can only support uncompressed images")
        .own_text("can only support two-dimensional images",
                  [](const QEngHeaderStruct& in) {
                      return in.dims[0] != 0 && in.dims[1] != 0 && in.dims[0] <= 0x7fffffffu && in.dims[1] <= 0x7fffffffu;
                  })
        .type_text(scaling::raster_header_types, "can only support two-dimensional images")
        .interleave_text("can only support scanline or pixel interleave")
        .parts_text("can only support 1 to 36 parts")
        .image_depth_text("can only support 8 and 16 bit images")
        .uniform_text("All bit depths must be the same")
        .line_bytes_text("Line bytes of the input do not hold its pixels");

struct Request {
    int mode = 0;  // 0 factor, 1 two factors, 2 window, 3 exact size
    double fx = 1.0, fy = 1.0;
    int box[2] = {0, 0};
    bool less = false, greater = false;
};

std::optional<scaling::Size> output_size(const Request& r, std::uint32_t width, std::uint32_t height) {
    const double W = width, H = height;
    double w = 0, h = 0;
    if (r.mode == 0 || r.mode == 1) {
        w = W * r.fx;
        h = H * r.fy;
    } else if (r.mode == 2) {
        const double a = r.box[0] < 1 ? 2147483647.0 : r.box[0];
        const double b = r.box[1] < 1 ? 2147483647.0 : r.box[1];
        const double ratio = H / W;
        if (a >= b / ratio) {
            w = std::trunc(b / ratio);
            h = std::trunc(b);
        } else {
            w = std::trunc(a);
            h = std::trunc(a * ratio);
        }
        if ((r.less && W < w) || (!r.less && r.greater && w < W)) {
            w = W;
            h = H;
        }
    } else {
        w = r.box[0];
        h = r.box[1];
    }
    const auto sw = scaling::side_of(w), sh = scaling::side_of(h);
    if (!sw || !sh) return std::nullopt;
    return scaling::Size{*sw, *sh};
}

// The lines-available table: the library's row stepping run without pixels.
int build_available(SPScaleOp& op) {
    QEngState* st = &op.c.state;
    op.available = engine_array<std::uint32_t>(std::uint64_t{op.height} + 1);
    if (!op.available) return opkit::refuse(st, msg::allocation, "Error allocating the lines-available table");
    std::uint32_t* t = op.available.get();
    YPlan y = op.lib.plan();
    std::uint64_t fetched = 0;
    for (std::uint32_t i = 0; i < op.out_h; ++i) {
        fetched = std::min<std::uint64_t>(fetched + y.next().fetches, op.height);
        ++t[fetched];
    }
    for (std::uint32_t k = 1; k <= op.height; ++k) t[k] += t[k - 1];
    return 1;
}

int init(SPScaleOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = op_name;
    st->flags |= scaling::state_takes_offers;
    int has_factor = 0, average_ = 0, cosine_ = 0, linear_ = 0, near_ = 0, rescon = 0, sharp_ = 0, soft_ = 0;
    int has_afactor = 0, has_window = 0, has_awindow = 0, greater = 0, less = 0, omega = 0, has_ed = 0;
    int has_bins = 0, has_wizard = 0, debug = 0, has_input = 0;
    double factor = 1.0, fx = 1.0, fy = 1.0, ed = 0;
    int window[2] = {0, 0}, awindow[2] = {0, 0}, bins = static_cast<int>(default_bins);
    opkit::Text wizard;
    void* input = nullptr;
    if (opkit::parse_args(argv, spscale_args,
                          {{&has_factor, &factor}, {&average_}, {&cosine_}, {&linear_}, {&near_}, {&rescon}, {&sharp_},
                           {&soft_}, {&has_afactor, &fx, &fy}, {&has_window, &window[0], &window[1]},
                           {&has_awindow, &awindow[0], &awindow[1]}, {&greater}, {&less}, {&omega}, {&has_ed, &ed},
                           {&has_bins, &bins}, {&has_wizard, &wizard}, {&debug}, {&has_input, &input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Failed to initialize args");
    if (!has_input || input == nullptr) return opkit::refuse(st, msg::headers, "could not find input header array");
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    if (headers[0] == nullptr) return opkit::refuse(st, msg::headers, "could not find input header");
    const QEngHeaderStruct& in = *headers[0];
    if (const int r = opkit::accept(st, spscale_formats, in, spscale_refusals, op.in); r != 1) return r;
    // The bin is a power-of-two fraction of the position; the weight tables are indexed so.
    if (bins < 2 || bins > static_cast<int>(max_bins) || (bins & (bins - 1)) != 0)
        return fail(st, msg::arguments, -1, "bins must be a power of two from 2 to %u, got %d", max_bins, bins);

    Request req;
    if (has_factor) {
        req.mode = 0;
        req.fx = req.fy = factor;
    } else if (has_afactor) {
        req.mode = 1;
        req.fx = fx;
        req.fy = fy;
    } else if (has_window || has_awindow) {
        req.mode = has_window ? 2 : 3;
        // Both fill one box: with both given it holds the exact size.
        const int* box = has_awindow ? awindow : window;
        req.box[0] = box[0];
        req.box[1] = box[1];
    }
    req.less = less != 0;
    req.greater = greater != 0 && !req.less;
    const int interp = sharp_ ? sharp : cosine_ ? cosine : linear_ ? linear : soft_ ? soft : average_ ? average
                       : has_wizard ? user : nearest;
    const unsigned e = static_cast<unsigned>(bins);
    int weights[max_bins] = {};
    if (interp == user) {
        const char* path = wizard.get() != nullptr ? wizard.get() : "";
        const auto read = weightfile::read(path, e);
        if (!read) return fail(st, msg::file_open, -1, "unable to open %s\n", path);
        // The file's first value is the weight of bin 0, where the left sample stands alone;
        // bins 1 to e - 1 follow.
        if (read->count != e)
            return fail(st, msg::arguments, -1, "requires <%u> values, got <%zu> from use r_table\n", e, read->count);
        if (read->out_of_range)
            return fail(st, msg::arguments, -1, "user weights must lie within 0 to %d in %s\n", weightfile::max_weight,
                        path);
        std::copy(read->values.begin() + 1, read->values.end(), weights);
    }

    QEngHeaderStruct* out = in.copy != nullptr ? in.copy(&in) : nullptr;
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "Error duplicating input header.");
    op.c.headers[0] = out;
    op.width = in.dims[0];
    op.height = in.dims[1];
    const auto size = output_size(req, op.width, op.height);
    if (!size) return opkit::refuse(st, msg::arguments, "Scale factors must be finite, sides at most 2^31 - 1");
    op.out_w = size->w;
    op.out_h = size->h;
    out->dims[0] = op.out_w;
    out->dims[1] = op.out_h;
    if (op.out_w == op.width && op.out_h == op.height) {
        op.out = op.in;
        st->flags |= scaling::state_may_overwrite;
        st->processPoint = process_pass;
        return 1;
    }
    if (!opkit::lay_out(*out, op.in.depths, op.out_w, in.alignment, op.out) ||
        op.out.total_bytes > scaling::max_chunk_bytes)
        return opkit::refuse(st, msg::arguments, "Output scanline passes 2^31 bytes");
    if (std::uint64_t{op.out_w} * 4 > max_table_bytes)
        return opkit::refuse(st, msg::arguments, "Output size needs index tables past 2^31 bytes");
    // Six column tables of 4 bytes and two working lines per output column, all made before
    // a row is read: together they stay within one engine allocation's cap.
    if (std::uint64_t{op.out_w} * (6 * 4 + 2 * std::uint64_t{op.in.parts} * (op.in.depths[0] / 8 + 1)) > max_alloc_bytes)
        return opkit::refuse(st, msg::arguments, "Output size needs working tables past 1 GiB");

    const unsigned channels = op.in.parts;
    const bool pixel = op.in.separations == 1 && channels > 1;
    const unsigned size_bytes = op.in.depths[0] / 8;
    std::size_t in_at[QENG_HDR_MAX_PARTS] = {}, out_at[QENG_HDR_MAX_PARTS] = {};
    bool nearest_channel[QENG_HDR_MAX_PARTS] = {};
    for (unsigned ch = 0; ch < channels; ++ch) {
        if (pixel) {
            in_at[ch] = out_at[ch] = std::size_t{ch} * size_bytes;
        } else {
            in_at[ch] = op.in.offsets[ch];
            out_at[ch] = op.out.offsets[ch];
        }
        const bool image = ch < in.imageParts, mask = !image && ch < in.imageParts + in.maskParts;
        nearest_channel[ch] = image ? in.photometry == QENG_COLOR_BUILD_MAP : mask ? false : omega == 0;
    }
    ScaleLib::Params p{op.width, op.height, op.out_w, op.out_h, op.in.depths[0], channels, pixel ? channels : 1,
                       in_at, out_at, nearest_channel, e, interp, weights, debug != 0};
    if (const int r = op.lib.create(st, p); r != 1) return r;
    if (const int r = build_available(op); r != 1) return r;
    st->processPoint = process_scale;
    return 1;
}

}  // namespace
}  // namespace spscale

extern "C" IMGFORGE_API int QEngSPScale(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<spscale::SPScaleOp>(state, nullptr,
                                                   [&](spscale::SPScaleOp& op) { return spscale::init(op, argv); });
}

namespace spscale {
extern const QEngFuncDesc descriptor =
    opkit::Describe("spscale", "QEngSPScale", QEngSPScale)
        .args(spscale_args)
        .bit_depths(spscale_depths)
        .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
        .tests(spscale_tests)
        .formats(spscale_formats)
        .about("changes size using one of several interpolators (picks optmized if possible)", "")
        .categories(spscale_categories);
}  // namespace spscale
}  // namespace imgforge
