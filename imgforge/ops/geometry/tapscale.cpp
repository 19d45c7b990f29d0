// The table-driven tap scalers' shared engine (tapscale.h).
#include "ops/geometry/tapscale.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

#include "core/messages.h"
#include "qeng_layout.h"

namespace imgforge {
namespace tapscale {
namespace {

// The column and row tables are addressed with 32-bit entries and int byte counts.
constexpr std::uint64_t max_table_bytes = 0x7fffffff;

// Position of output sample j on an axis of `in` samples scaled to `out`, limited to 0,
// and its whole and fractional parts: index (limited to `limit`) and bin.
struct Place {
    std::uint32_t index, bin;
};
Place place(std::uint32_t j, double step, std::uint32_t limit, unsigned bins) {
    double m = (j + 0.5) * step - 0.5;
    if (m < 0) m = 0;
    const double whole = std::floor(m);
    const std::uint32_t index = whole >= limit ? limit : static_cast<std::uint32_t>(whole);
    // The fraction stays below 1 but for rounding; the bin is kept inside its table.
    const double bin = std::trunc((m - index) * bins);
    return {index, bin <= 0 ? 0u : bin >= bins - 1 ? bins - 1 : static_cast<std::uint32_t>(bin)};
}

template <unsigned K>
inline std::uint8_t sum_taps(const std::uint8_t* tab, const std::uint8_t* const* v, std::size_t i) {
    unsigned s = 0;
    for (unsigned t = 0; t < K; ++t) s += tab[t * 256 + v[t][i]];
    return static_cast<std::uint8_t>(s > 255 ? 255 : s);
}

// Values of an input line at 8 bits a sample: interpolated samples spread over 0 .. 255,
// carried ones keep their raw value.
void expand_line(const TapScaleOp& op, const unsigned char* src, std::uint8_t* dst) {
    const unsigned bits = op.bits, per = 8 / bits, mask = (1u << bits) - 1;
    const unsigned spread = bits == 1 ? 255 : bits == 2 ? 85 : 17;
    const bool pixel = op.in.pixel_interleave();
    const std::size_t count = std::size_t{op.width} * op.samples;
    for (unsigned s = 0; s < op.in.separations; ++s) {
        const unsigned char* row = src + op.in.offsets[s];
        std::uint8_t* out = dst + s * count;
        const bool sep_interp = !pixel && s < op.interp;
        for (std::size_t j = 0; j < count; ++j) {
            const std::size_t bit = j * bits;
            const unsigned v = (row[j / per] >> (8 - bits - bit % 8)) & mask;
            const bool interp = pixel ? j % op.samples < op.interp : sep_interp;
            out[j] = static_cast<std::uint8_t>(interp ? v * spread : v);
        }
    }
}

// One input line (8-bit samples, separation s at src_at[s]) scaled to the output width.
template <unsigned K>
void scale_columns(const TapScaleOp& op, const std::uint8_t* src, const std::size_t* src_at, unsigned char* dst) {
    const std::uint32_t w = op.out_w;
    const unsigned n = op.samples;
    const std::uint32_t* cols = op.col_src.get();
    const std::uint32_t* bins = op.col_bin.get();
    const std::uint8_t* tables = op.tables.get();
    const bool pixel = op.in.pixel_interleave();
    for (unsigned s = 0; s < op.in.separations; ++s) {
        const std::uint8_t* row = src + src_at[s];
        std::uint8_t* out = dst + op.out.offsets[s];
        if (!pixel && s >= op.interp) {
            for (std::uint32_t j = 0; j < w; ++j) out[j] = row[cols[std::size_t{j} * K + op.before]];
            continue;
        }
        if (n == 1) {
            for (std::uint32_t j = 0; j < w; ++j) {
                const std::uint8_t* tab = tables + bins[j];
                const std::uint32_t* c = cols + std::size_t{j} * K;
                unsigned v = 0;
                for (unsigned t = 0; t < K; ++t) v += tab[t * 256 + row[c[t]]];
                out[j] = static_cast<std::uint8_t>(v > 255 ? 255 : v);
            }
            continue;
        }
        if (op.interp >= n) {
            // Every sample interpolated: no test per sample.
            for (std::uint32_t j = 0; j < w; ++j) {
                const std::uint8_t* tab = tables + bins[j];
                const std::uint32_t* c = cols + std::size_t{j} * K;
                std::uint8_t* o = out + std::size_t{j} * n;
                for (unsigned k = 0; k < n; ++k) {
                    unsigned v = 0;
                    for (unsigned t = 0; t < K; ++t) v += tab[t * 256 + row[c[t] + k]];
                    o[k] = static_cast<std::uint8_t>(v > 255 ? 255 : v);
                }
            }
            continue;
        }
        for (std::uint32_t j = 0; j < w; ++j) {
            const std::uint8_t* tab = tables + bins[j];
            const std::uint32_t* c = cols + std::size_t{j} * K;
            std::uint8_t* o = out + std::size_t{j} * n;
            for (unsigned k = 0; k < n; ++k) {
                if (k >= op.interp) {
                    o[k] = row[c[op.before] + k];
                    continue;
                }
                unsigned v = 0;
                for (unsigned t = 0; t < K; ++t) v += tab[t * 256 + row[c[t] + k]];
                o[k] = static_cast<std::uint8_t>(v > 255 ? 255 : v);
            }
        }
    }
}

// One output line from the ring's scaled lines with the tables of bin (offset into the
// tables). Carried samples come from the line of the row's own index.
template <unsigned K>
void combine_rows(const TapScaleOp& op, std::uint32_t bin, unsigned char* dst) {
    const std::uint8_t* tab = op.tables.get() + bin;
    const std::uint8_t* const* v = op.ring;
    const std::size_t total = op.out.total_bytes;
    const std::uint8_t* own = op.ring[op.before];
    if (!op.out.pixel_interleave()) {
        // Interpolated separations come first; their line padding is zero in every line.
        const std::size_t interp_bytes = op.interp >= op.out.separations ? total : op.out.offsets[op.interp];
        for (std::size_t i = 0; i < interp_bytes; ++i) dst[i] = sum_taps<K>(tab, v, i);
        if (interp_bytes < total) std::memcpy(dst + interp_bytes, own + interp_bytes, total - interp_bytes);
        return;
    }
    const unsigned n = op.samples;
    if (op.interp >= n) {
        for (std::size_t i = 0; i < total; ++i) dst[i] = sum_taps<K>(tab, v, i);
        return;
    }
    const std::size_t used = std::size_t{op.out_w} * n;
    for (std::size_t i = 0; i < used; i += n)
        for (unsigned k = 0; k < n; ++k) dst[i + k] = k < op.interp ? sum_taps<K>(tab, v, i + k) : own[i + k];
    if (used < total) std::memset(dst + used, 0, total - used);
}

void scale_row(const TapScaleOp& op, const unsigned char* src, unsigned char* dst) {
    std::size_t exp_at[QENG_HDR_MAX_PARTS];
    const std::uint8_t* from = src;
    const std::size_t* at = op.in.offsets;
    if (op.bits < 8) {
        expand_line(op, src, op.expanded.get());
        for (unsigned s = 0; s < op.in.separations; ++s) exp_at[s] = s * std::size_t{op.width} * op.samples;
        from = op.expanded.get();
        at = exp_at;
    }
    if (op.taps == 2)
        scale_columns<2>(op, from, at, dst);
    else
        scale_columns<4>(op, from, at, dst);
}

// Every position moves one older; the newest takes the next buffer in turn, which the
// oldest held.
void rotate(TapScaleOp& op) {
    for (unsigned t = 0; t + 1 < op.taps; ++t) op.ring[t] = op.ring[t + 1];
    op.ring[op.taps - 1] = op.lines.get() + std::size_t{op.next_buffer} * op.out.total_bytes;
    op.next_buffer = (op.next_buffer + 1) % op.taps;
}

// Makes the next group of output rows into dst once `rows` rows (real or standing in)
// reach its last tap; the rows made.
std::uint32_t make_group(TapScaleOp& op, std::uint64_t rows, unsigned char* dst, std::uint32_t room) {
    if (op.produced >= op.out_h) return 0;
    const std::uint32_t* index = op.row_index.get();
    const std::uint32_t a = index[op.produced];
    const unsigned after = op.taps - 1 - op.before;
    if (std::uint64_t{a} + after + 1 > rows) return 0;
    // One group is made per row that arrives, and group indices rise, so a group is made
    // exactly when its last tap is the newest line.
    assert(std::uint64_t{a} + after + 1 == rows);
    std::uint32_t made = 0;
    while (op.produced + made < op.out_h && index[op.produced + made] == a) ++made;
    assert(made <= room);
    made = std::min(made, room);
    for (std::uint32_t k = 0; k < made; ++k) {
        unsigned char* line = dst + std::size_t{k} * op.out.total_bytes;
        const std::uint32_t bin = op.row_bin.get()[op.produced + k];
        if (op.taps == 2)
            combine_rows<2>(op, bin, line);
        else
            combine_rows<4>(op, bin, line);
    }
    op.produced += made;
    return made;
}

int process_scale(QEngState* st) {
    return engine_guard(st, [&]() -> int {
        TapScaleOp& op = op_of(st);
        const scaling::Offer offer = scaling::take_offer(op.c.out_chunk);
        const QEngChunk in = op.c.in_chunk;
        if (!scaling::chunk_holds(st, in, op.in.total_bytes)) return 0;
        // Rows past the image's height are ignored.
        const std::uint32_t lines =
            std::min<std::uint32_t>(static_cast<std::uint32_t>(in.lines), op.height - op.received);
        const std::uint32_t top = op.received + lines;
        const std::uint32_t due = op.available.get()[top] - op.produced;
        const std::size_t out_bpl = op.out.total_bytes, in_bpl = op.in.total_bytes;
        unsigned char* dst = scaling::output_buffer(op.c, offer, in.data, std::uint64_t{due} * out_bpl, op.in_place);
        if (dst == nullptr) return 0;
        std::uint32_t made = 0;
        for (std::uint32_t i = 0; i < lines && op.produced < op.out_h; ++i) {
            scale_row(op, in.data + std::size_t{i} * in_bpl, op.ring[op.taps - 1]);
            made += make_group(op, std::uint64_t{op.received} + i + 1, dst + std::size_t{made} * out_bpl, due - made);
            rotate(op);
        }
        op.received = top;
        if (op.received == op.height) {
            // The last input row stands in for the rows below the image.
            std::uint64_t rows = op.height;
            while (op.produced < op.out_h && made < due) {
                op.ring[op.taps - 1] = op.ring[op.taps - 2];
                made += make_group(op, ++rows, dst + std::size_t{made} * out_bpl, due - made);
                rotate(op);
            }
        }
        scaling::set_chunk(op.c.out_chunk, dst, std::size_t{made} * out_bpl, made, op.produced >= op.out_h);
        return 1;
    });
}

}  // namespace

int process_pass(QEngState* st) {
    return engine_guard(st, [&]() -> int {
        TapScaleOp& op = op_of(st);
        return scaling::pass_through(op.c, op.in.total_bytes, op.height, op.passed);
    });
}

const QEngHeaderStruct* check_request(TapScaleOp& op, int has_bins, int bins, int has_input, void* input,
                                      std::initializer_list<unsigned> depths, const char* depth_text,
                                      const char* const* formats, const opkit::InputRules& refusals, unsigned* bins_out) {
    QEngState* st = &op.c.state;
    if (!has_bins || bins <= 1) bins = static_cast<int>(default_bins);
    // Every bin owns a table a tap: a count without bound would grow them without bound.
    if (bins > static_cast<int>(max_bins)) {
        fail(st, msg::arguments, -1, "bins must be at most %u, got %d", max_bins, bins);
        return nullptr;
    }
    *bins_out = static_cast<unsigned>(bins);
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    if (!has_input || headers == nullptr || headers[0] == nullptr) {
        opkit::refuse(st, msg::headers, "Requires input headers");
        return nullptr;
    }
    const QEngHeaderStruct& in = *headers[0];
    if (in.dims[0] == 0 || in.dims[1] == 0 || in.dims[0] > 0x7fffffffu || in.dims[1] > 0x7fffffffu) {
        opkit::refuse(st, msg::input_format, "Expected two-dimensional image");
        return nullptr;
    }
    if (std::find(depths.begin(), depths.end(), in.bitsPerSample[0]) == depths.end()) {
        opkit::refuse(st, msg::input_format, depth_text);
        return nullptr;
    }
    const std::uint64_t parts = std::uint64_t{in.imageParts} + in.maskParts + in.extraParts;
    const unsigned separations =
        in.interleave == QENG_INTERLEAVE_PIXEL ? 1 : unsigned(std::min<std::uint64_t>(parts, QENG_HDR_MAX_PARTS));
    for (unsigned s = 1; s < separations; ++s)
        if (in.bitsPerSample[s] != in.bitsPerSample[s - 1]) {
            opkit::refuse(st, msg::input_format, "All bit depths must be the same");
            return nullptr;
        }
    if (opkit::accept(st, formats, in, refusals, op.in) != 1) return nullptr;
    return &in;
}

int set_up(TapScaleOp& op, const QEngHeaderStruct& in, const Geometry& g, bool* identity) {
    QEngState* st = &op.c.state;
    op.taps = g.taps;
    op.before = g.before;
    op.bins = g.bins;
    op.width = in.dims[0];
    op.height = in.dims[1];
    op.bits = op.in.depths[0];
    op.samples = op.in.parts_per_separation;
    op.interp = std::min(g.interp, op.in.pixel_interleave() ? op.samples : op.in.separations);
    const auto size = scaling::common_size(g.size, op.width, op.height);
    if (!size) return opkit::refuse(st, msg::arguments, "Scale factors must be finite, sides at most 2^31 - 1");
    op.out_w = size->w;
    op.out_h = size->h;
    *identity = op.out_w == op.width && op.out_h == op.height && op.bits == 8;

    QEngHeaderStruct* out = in.copy != nullptr ? in.copy(&in) : nullptr;
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "Error allocating headers");
    op.c.headers[0] = out;  // the kit's end callback frees it
    out->dims[0] = op.out_w;
    out->dims[1] = op.out_h;
    if (*identity) {
        op.out = op.in;
    } else {
        unsigned eights[QENG_HDR_MAX_PARTS];
        std::fill(std::begin(eights), std::end(eights), 8u);
        if (!opkit::lay_out(*out, eights, op.out_w, in.alignment, op.out) ||
            op.out.total_bytes > scaling::max_chunk_bytes)
            return opkit::refuse(st, msg::arguments, "Output scanline passes 2^31 bytes");
        // Every part is 8 bits now, also the parts a pixel-interleaved line holds together.
        for (unsigned k = 0; k < op.in.parts; ++k) out->bitsPerSample[k] = 8;
    }
    // Each input row is scaled into a line of its own before any output row is written, and
    // a row makes at most one output row unless rows grow: then writing over the input
    // never overtakes the row being read.
    op.in_place = op.out.total_bytes <= op.in.total_bytes && op.out_h <= op.height;
    if (op.in_place) st->flags |= scaling::state_may_overwrite;
    return 1;
}

int make_tables(TapScaleOp& op) {
    op.tables.reset(static_cast<std::uint8_t*>(qeng_internal_calloc(std::size_t{op.bins} * op.taps, 256)));
    if (!op.tables) return opkit::refuse(&op.c.state, msg::allocation, "Error allocating weight tables");
    return 1;
}

int build(TapScaleOp& op) {
    QEngState* st = &op.c.state;
    const unsigned K = op.taps, after = K - 1 - op.before;
    const std::uint64_t col_bytes = std::uint64_t{op.out_w} * K * 4, expanded = std::uint64_t{op.width} * op.in.parts;
    if (col_bytes > max_table_bytes || (std::uint64_t{op.out_h} + 1) * 4 > max_table_bytes ||
        (std::uint64_t{op.height} + 1) * 4 > max_table_bytes || expanded > max_table_bytes)
        return opkit::refuse(st, msg::arguments, "Output size needs index tables past 2^31 bytes");
    op.col_src.reset(static_cast<std::uint32_t*>(qeng_internal_malloc(static_cast<std::size_t>(col_bytes))));
    op.col_bin.reset(static_cast<std::uint32_t*>(qeng_internal_malloc(std::size_t{op.out_w} * 4)));
    op.row_index.reset(static_cast<std::uint32_t*>(qeng_internal_malloc((std::size_t{op.out_h} + 1) * 4)));
    op.row_bin.reset(static_cast<std::uint32_t*>(qeng_internal_malloc(std::size_t{op.out_h} * 4)));
    op.available.reset(static_cast<std::uint32_t*>(qeng_internal_calloc(std::size_t{op.height} + 1, 4)));
    op.lines.reset(static_cast<std::uint8_t*>(qeng_internal_calloc(K, op.out.total_bytes)));
    if (op.bits < 8)
        op.expanded.reset(static_cast<std::uint8_t*>(qeng_internal_malloc(static_cast<std::size_t>(expanded))));
    if (!op.col_src || !op.col_bin || !op.row_index || !op.row_bin || !op.available || !op.lines ||
        (op.bits < 8 && !op.expanded))
        return opkit::refuse(st, msg::allocation, "Error allocating index tables");

    const double sx = double(op.width) / op.out_w, sy = double(op.height) / op.out_h;
    for (std::uint32_t j = 0; j < op.out_w; ++j) {
        const Place p = place(j, sx, op.width - 1, op.bins);
        for (unsigned t = 0; t < K; ++t) {
            const std::int64_t c = std::int64_t{p.index} + t - op.before;
            op.col_src.get()[std::size_t{j} * K + t] =
                static_cast<std::uint32_t>(std::clamp<std::int64_t>(c, 0, op.width - 1) * op.samples);
        }
        op.col_bin.get()[j] = p.bin * K * 256;
    }
    for (std::uint32_t j = 0; j < op.out_h; ++j) {
        const Place p = place(j, sy, op.height - 1, op.bins);
        op.row_index.get()[j] = p.index;
        op.row_bin.get()[j] = p.bin * K * 256;
    }
    op.row_index.get()[op.out_h] = op.height + 1;
    // T[k]: the output rows made once k input rows have arrived, one group at most a row.
    std::uint32_t* T = op.available.get();
    std::uint32_t next = 0;
    for (std::uint32_t k = 1; k < op.height; ++k) {
        T[k] = T[k - 1];
        const std::uint32_t a = op.row_index.get()[next];
        if (next < op.out_h && std::uint64_t{a} + after + 1 <= k) {
            while (next < op.out_h && op.row_index.get()[next] == a) ++next;
            T[k] = next;
        }
    }
    T[op.height] = op.out_h;
    for (unsigned t = 0; t < K; ++t) op.ring[t] = op.lines.get();
    op.next_buffer = 1 % K;
    op.c.state.processPoint = process_scale;
    return 1;
}

}  // namespace tapscale
}  // namespace imgforge
