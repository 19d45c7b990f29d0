// The two-image high-pass detail filter: the lightness difference of two CIELAB images
// (second minus first) is high-pass filtered over square windows and added, times a gain,
// to the first image's lightness; a and b pass unchanged. It brings back detail that
// gamut mapping took from a picture. A plain state with two inputs, each gathered in a
// smart buffer; rows are held in rings of the large window's height and handed out as
// soon as they are final, g = (large - 1) / 2 rows behind the input. Exports the init
// point QEngHPF.
//
// The three window means come from one running float sum over the window offsets in
// square rings of growing distance, so the small, middle and large windows share their
// additions; the sums run over a whole row at once, offset by offset, in that order.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "ops/filters/scanrows.h"
#include "qeng_argv.h"
#include "qeng_layout.h"
#include "qeng_sb.h"

namespace imgforge::filters {
namespace {

constexpr double hpf_ratio = 10.0;
constexpr double hpf_lower = 0.1;
constexpr double hpf_upper = 25.0;

struct HpfInput {
    opkit::PairedInput lines;
    std::size_t plane[3];
};

struct Offset {
    int row, col;
};

struct HpfOp {
    QEngState state;
    int has_size;
    opkit::List<int> size;
    int has_gain;
    opkit::List<double> gain;
    int has_input;
    void* input;

    HpfInput in[2];
    QEngChunk* in_list[3];
    QEngChunk out_chunk;
    QEngChunk* out_list[2];
    opkit::OwnedHeader out_header;
    QEngHeaderStruct* header_list[2];
    scanrows::Block out;  // output rows of this call
    std::size_t out_capacity;
    std::size_t out_line_bytes;
    std::size_t out_plane[3];

    int width, height;
    int n_s, n_l, n_m, g, ring;
    double gain1, gain2;
    std::vector<Offset> offsets;     // n_l^2, in square rings from (0, 0)
    std::vector<unsigned char> lab;  // ring x (L, a, b) x width
    std::vector<std::int32_t> diff;  // ring x width: L2 - L1
    std::vector<float> sum;
    std::vector<float> mean[3];  // over the smaller of small and middle, the larger, the large
    int taken, delivered;
};

// The offsets of an n x n window (n odd) in square rings of growing distance: each ring
// from its top-left corner along the top row, down the right column, back along the
// bottom row and up the left column; the first m^2 form the centred m x m window.
std::vector<Offset> ring_offsets(int n) {
    std::vector<Offset> o{{0, 0}};
    for (int t = 1; t <= (n - 1) / 2; ++t) {
        for (int c = -t; c <= t; ++c) o.push_back({-t, c});
        for (int r = -t + 1; r <= t; ++r) o.push_back({r, t});
        for (int c = t - 1; c >= -t; --c) o.push_back({t, c});
        for (int r = t - 1; r > -t; --r) o.push_back({r, -t});
    }
    return o;
}

unsigned char* ring_plane(HpfOp& op, int row, int p) {
    return op.lab.data() + (std::size_t(row % op.ring) * 3 + std::size_t(p)) * std::size_t(op.width);
}
const std::int32_t* ring_diff(const HpfOp& op, int row) {
    return op.diff.data() + std::size_t(row % op.ring) * std::size_t(op.width);
}

void take_in(HpfOp& op, const unsigned char* first, const unsigned char* second) {
    const int row = op.taken++;
    for (int p = 0; p < 3; ++p) std::memcpy(ring_plane(op, row, p), first + op.in[0].plane[p], std::size_t(op.width));
    const unsigned char* l1 = first + op.in[0].plane[0];
    const unsigned char* l2 = second + op.in[1].plane[0];
    std::int32_t* d = op.diff.data() + std::size_t(row % op.ring) * std::size_t(op.width);
    for (int x = 0; x < op.width; ++x) d[x] = std::int32_t(l2[x]) - std::int32_t(l1[x]);
}

// Writes ring row `row` as output row k, its lightness filtered when asked.
void deliver(HpfOp& op, int row, std::size_t k, bool filtered) {
    unsigned char* to = op.out.get() + k * op.out_line_bytes;
    for (int p = 0; p < 3; ++p) std::memcpy(to + op.out_plane[p], ring_plane(op, row, p), std::size_t(op.width));
    ++op.delivered;
    const int g = op.g, w = op.width;
    if (!filtered || w < 2 * g + 1) return;
    const int cols = w - 2 * g;  // columns g .. w - g - 1
    const std::int32_t* centre = ring_diff(op, row);
    const int small_area = op.n_s * op.n_s, middle_area = op.n_m * op.n_m, large_area = op.n_l * op.n_l;
    const int lo_area = std::min(small_area, middle_area), hi_area = std::max(small_area, middle_area);
    const int stops[3] = {lo_area, hi_area, large_area};
    float* sum = op.sum.data();
    std::fill(sum, sum + cols, 0.0f);
    std::size_t k_at = 0;
    for (int s = 0; s < 3; ++s) {
        for (; k_at < std::size_t(stops[s]); ++k_at) {
            const Offset o = op.offsets[k_at];
            const std::int32_t* d = ring_diff(op, row + o.row + op.ring) + g + o.col;
            for (int i = 0; i < cols; ++i) sum[i] += float(d[i]);
        }
        const float area = float(stops[s]);
        float* m = op.mean[s].data();
        for (int i = 0; i < cols; ++i) m[i] = sum[i] / area;
    }
    const bool small_first = small_area <= middle_area;
    const float* small_mean = op.mean[small_first ? 0 : 1].data();
    const float* middle_mean = op.mean[small_first ? 1 : 0].data();
    const float* large_mean = op.mean[2].data();
    const unsigned char* l1 = ring_plane(op, row, 0);
    const unsigned char* a1 = ring_plane(op, row, 1);
    const unsigned char* b1 = ring_plane(op, row, 2);
    unsigned char* l_out = to + op.out_plane[0];
    for (int i = 0; i < cols; ++i) {
        const int x = i + g;
        if (l1[x] == 255 && a1[x] == 128 && b1[x] == 128) continue;  // white stays white
        const float dc = float(centre[x]);
        const float d = dc - small_mean[i];
        const float c = std::fabs(dc - middle_mean[i]);
        double correction = double(d) * op.gain1;
        if (hpf_lower < c && c < hpf_upper) {
            const float l = dc - large_mean[i];
            if (!(double(c) * hpf_ratio < std::fabs(double(l)))) correction = double(l) * op.gain2;
        }
        // In double, so that a huge gain saturates (and a NaN one gives 0).
        const double v = double(l1[x]) + std::trunc(correction + 0.5);
        l_out[x] = static_cast<unsigned char>(v > 0 ? (v < 255 ? v : 255) : 0);
    }
}

// Hands one pair to the filter: rows that become final are written from output row k on.
// Returns the rows written.
std::size_t hand_over(HpfOp& op, std::size_t k, const unsigned char* first, const unsigned char* second) {
    if (op.taken < op.ring) {
        const int row = op.taken;
        take_in(op, first, second);
        if (row < op.g) {
            deliver(op, row, k, false);
            return 1;
        }
        return 0;
    }
    const int r = op.delivered;
    deliver(op, r, k, r <= op.height - op.g - 2);
    take_in(op, first, second);
    return 1;
}

bool reserve_out(HpfOp& op, std::size_t rows) {
    if (rows <= op.out_capacity) return true;
    scanrows::Block grown = scanrows::new_block(rows * op.out_line_bytes);
    if (!grown) return false;
    op.out = std::move(grown);
    op.out_capacity = rows;
    return true;
}

int hpf_process(QEngState* st) {
    auto& op = *reinterpret_cast<HpfOp*>(st);
    op.out_chunk = QEngChunk{};
    opkit::PairedInput& one = op.in[0].lines;
    opkit::PairedInput& two = op.in[1].lines;
    if (!opkit::begin_paired(one, op.height) || !opkit::begin_paired(two, op.height)) return -1;
    // A pair takes the older lines from the smart buffer, then the chunk's; only the lines
    // still without a partner are kept there, so inputs in step never go through it.
    const std::size_t pairs = std::min(one.held + one.fresh, two.held + two.fresh);
    const bool ending = one.complete && two.complete;
    const std::size_t room = ending ? std::size_t(op.height - op.delivered) : pairs;
    if (!reserve_out(op, std::max<std::size_t>(room, 1)))
        return fail(st, msg::allocation, 0, "QEngHPF: Unable to grow the output buffer");
    std::size_t rows = 0;
    for (std::size_t k = 0; k < pairs && op.taken < op.height; ++k) {
        const unsigned char* first = opkit::paired_line(one, k);
        const unsigned char* second = opkit::paired_line(two, k);
        if (first == nullptr || second == nullptr) return -1;
        rows += hand_over(op, rows, first, second);
    }
    if (!opkit::keep_unpaired(one, pairs) || !opkit::keep_unpaired(two, pairs))
        return fail(st, msg::allocation, 0, "QEngHPF: Unable to buffer the input lines");
    if (ending) {
        // An input that ended short leaves the rows it never gave as the first image's.
        while (op.delivered < op.taken) deliver(op, op.delivered, rows++, false);
        op.out_chunk.flags = QENG_CHUNK_LAST;
    }
    op.out_chunk.data = rows > 0 ? op.out.get() : nullptr;
    op.out_chunk.bytes = int(rows * op.out_line_bytes);
    op.out_chunk.lines = int(rows);
    return 1;
}

const char* const hpf_args[] = {"size:#i", "gain:#f", "input:h", nullptr};
const char* const hpf_categories[] = {"filter", nullptr};
const char* const hpf_spaces[] = {"cielab", nullptr};
const int hpf_depths[] = {8, -1};

bool same_kind(const QEngHeaderStruct& a, const QEngHeaderStruct& b) {
    if (a.photometry != b.photometry || a.interleave != b.interleave || b.compression != 0 ||
        a.imageParts != b.imageParts)
        return false;
    for (unsigned p = 0; p < a.imageParts && p < QENG_HDR_MAX_PARTS; ++p)
        if (a.bitsPerSample[p] != b.bitsPerSample[p]) return false;
    return true;
}

int hpf_init(HpfOp& op, QEngArgv argv) {
    QEngState* st = &op.state;
    using opkit::refuse;
    if (opkit::parse_args(argv, hpf_args,
                          {{&op.has_size, &op.size}, {&op.has_gain, &op.gain}, {&op.has_input, &op.input}}) != 1)
        return refuse(st, msg::arguments, "Error parsing argument vector");
    op.n_s = 3;
    op.n_l = 15;
    op.n_m = 5;
    if (op.size.count() == 1) {
        op.n_s = op.n_l = op.n_m = op.size[0];
    } else if (op.size.count() == 3) {
        op.n_s = op.size[0];
        op.n_l = op.size[1];
        op.n_m = op.size[2];
        if (!(op.n_s <= op.n_m && op.n_m <= op.n_l)) return refuse(st, msg::arguments, "Invalid filter size values");
    } else if (op.size.count() != 0) {
        return refuse(st, msg::arguments, "Invalid number of filter sizes");
    }
    // The ring-ordered offsets form centred windows only for odd sizes.
    for (int n : {op.n_s, op.n_l, op.n_m})
        if (n < 1 || n % 2 == 0 || n > 4095) return refuse(st, msg::arguments, "Window sizes must be odd, 1 to 4095");
    op.gain1 = 2.5;
    op.gain2 = 1.8;
    if (op.gain.count() == 1) {
        op.gain1 = op.gain2 = op.gain[0];
    } else if (op.gain.count() == 2) {
        op.gain1 = op.gain[0];
        op.gain2 = op.gain[1];
    } else if (op.gain.count() > 2) {
        return refuse(st, msg::arguments, "Invalid number of gain values");
    }
    if (!op.has_input) return refuse(st, msg::headers, "Did not receive input headers");
    auto** headers = static_cast<QEngHeaderStruct**>(op.input);
    if (headers == nullptr) return refuse(st, msg::headers, "Input header is null");
    const int got = scanrows::header_count(op.has_input, op.input);
    if (got == 0) return refuse(st, msg::headers, "No input headers present");
    if (got != 2) return refuse(st, msg::headers, "Only two input headers required");
    const QEngHeaderStruct& first = *headers[0];
    if (!scanrows::raster_kind(first)) return refuse(st, msg::input_format, "Image is non-QEngine type");
    const unsigned parts = first.imageParts + first.maskParts + first.extraParts;
    for (unsigned p = 0; p < parts && p < QENG_HDR_MAX_PARTS; ++p)
        if (first.bitsPerSample[p] != 8) return refuse(st, msg::input_format, "Input image must be 8 bpp");
    if (first.compression != 0) return refuse(st, msg::input_format, "Input images must be identical");
    if (first.imageParts != 3 || first.interleave != QENG_INTERLEAVE_SCANLINE)
        return refuse(st, msg::input_format, "Input images must have three scanline-interleaved image parts");
    op.width = int(std::min<std::uint32_t>(scanrows::width_of(first), 0x7fffffff));
    op.height = int(std::min<std::uint32_t>(scanrows::height_of(first), 0x7fffffff));
    for (int i = 0; i < 2; ++i) {
        const QEngHeaderStruct& h = *headers[i];
        if (!same_kind(first, h)) return refuse(st, msg::input_format, "Input images must be identical");
        if (scanrows::width_of(h) != scanrows::width_of(first) || scanrows::height_of(h) != scanrows::height_of(first))
            return refuse(st, msg::input_format, "Input images must be the same size");
        scanrows::Planes planes;
        if (!scanrows::planes_of(h, planes) || !scanrows::image_parts_hold(h, 8))
            return refuse(st, msg::input_format, "Input image lines do not hold their pixels");
        HpfInput& in = op.in[i];
        for (int p = 0; p < 3; ++p) in.plane[p] = planes.offset[p];
        if (!opkit::open_paired(in.lines, planes.line_bytes))
            return refuse(st, msg::allocation, "Unable to initialize the smart buffer");
        op.in_list[i] = &in.lines.chunk;
    }

    op.out_header.reset(first.copy != nullptr ? first.copy(&first) : nullptr);
    if (!op.out_header) return 0;
    QEngHeaderStruct& out = *op.out_header;
    // Rows hold the three image parts only, as the header says.
    out.maskParts = out.extraParts = 0;
    out.compression = 0;
    for (unsigned p = 3; p < QENG_HDR_MAX_PARTS; ++p) out.bitsPerSample[p] = out.bytesPerLine[p] = 0;
    for (unsigned p = 0; p < 3; ++p) op.out_plane[p] = static_cast<std::size_t>(opkit::bytes_before(out, p));
    op.out_line_bytes = static_cast<std::size_t>(opkit::bytes_before(out, 3));
    op.header_list[0] = op.out_header.get();
    op.out_list[0] = &op.out_chunk;
    st->inChunks = op.in_list;
    st->outChunks = op.out_list;
    st->outHeaders = op.header_list;

    op.g = (op.n_l - 1) / 2;
    op.ring = 2 * op.g + 1;
    const std::size_t w = std::size_t(op.width);
    op.offsets = ring_offsets(op.n_l);
    op.lab.resize(std::size_t(op.ring) * 3 * w);
    op.diff.resize(std::size_t(op.ring) * w);
    op.sum.resize(w);
    for (auto& m : op.mean) m.resize(w);
    if (!reserve_out(op, 1)) return refuse(st, msg::allocation, "Memory allocation failed");
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngHPF(QEngArgv argv, QEngState** state) {
    return opkit::run_plain_op<HpfOp>(state, "QEngHPF", hpf_process, [&](HpfOp& op) { return hpf_init(op, argv); });
}

extern const QEngFuncDesc hpf_descriptor =
    opkit::Describe("hpf", "QEngHPF", QEngHPF)
        .args(hpf_args)
        .inputs(2)
        .color_spaces(hpf_spaces)
        .bit_depths(hpf_depths)
        .about("high-pass filter on 2 images into a single output used in spatial gamut mapping",
               "file://${QE_RELEASE}/doc/xml/qeng/hpf.xml")
        .categories(hpf_categories);

}  // namespace imgforge::filters
