// The integrated-cavity-effect correction: light that bright parts of a page send back
// into the scanner brightens their surroundings; each sample is divided by an estimate of
// the light reaching it, a separable kernel of exponential decays ahead, back, left and
// right. A plain state that streams: lines wait until the look-ahead below them has come,
// and each call gives out every line that can be finished. Exports the init point
// QEngSpice.
//
// The look-ahead is read from tables by sample value, one per line ahead and image part,
// so a pixel costs one addition per line; the back, left and right decays are first-order
// recursions. Every sum runs in double in one fixed order.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "ops/filters/samples.h"
#include "ops/filters/scanrows.h"
#include "qeng_argv.h"
#include "qeng_layout.h"

namespace imgforge::filters {
namespace {

// The look-ahead tables are the state's largest allocation: d - 1 lines x parts x levels
// doubles, 512 KiB each at 16 bits.
constexpr std::uint64_t max_table_bytes = std::uint64_t{1} << 30;

struct SpiceOp {
    opkit::ChunkOp c;
    int has_resolution;
    opkit::List<int> resolution;
    int has_ahead;
    opkit::List<double> ahead;
    int has_back;
    opkit::List<double> back;
    int has_left;
    opkit::List<double> left;
    int has_right;
    opkit::List<double> right;
    int has_fraction;
    opkit::List<double> fraction;
    int has_white;
    double white;
    int has_background;
    double background;
    int has_input;
    void* input;

    int d;  // look-ahead depth in lines
    unsigned parts;
    std::size_t plane[QENG_HDR_MAX_PARTS];  // offsets of the image parts
    std::size_t image_end;                  // where the other parts start
    std::size_t row_bytes;
    int width, height;
    int received, output;
    bool wide;
    int levels;
    double maxval;
    // Per image part.
    std::vector<double> hs, vs, bd, ld, rd, frac;
    std::vector<double> work, filtered, back_sum;  // rows of width, back_sum one per part
    std::vector<double> out_table;                 // parts x levels
    std::vector<double> ahead_table;               // (d - 1) x parts x levels
    // Buffered lines, oldest first.
    scanrows::Block lines;
    std::size_t capacity;  // lines the buffer holds
    int buffered;
};

template <class T>
unsigned sample(const unsigned char* plane, int x) {
    return load_sample<T>(plane + sizeof(T) * std::size_t(x));
}

// Finishes the buffered line at line (the lines below it follow) into out.
template <class T>
void finish_line(SpiceOp& op, const unsigned char* line, unsigned char* out) {
    const int w = op.width;
    const double bg = op.background;
    double* work = op.work.data();
    double* f = op.filtered.data();
    for (unsigned j = 0; j < op.parts; ++j) {
        const unsigned char* in = line + op.plane[j];
        double* b = op.back_sum.data() + std::size_t(j) * std::size_t(w);
        const double bdj = op.bd[j], vsj = op.vs[j], ldj = op.ld[j], rdj = op.rd[j], hsj = op.hs[j];
        for (int x = 0; x < w; ++x) {
            b[x] = bdj * b[x] + double(sample<T>(in, x));
            work[x] = b[x] * vsj;
        }
        for (int k = 1; k < op.d; ++k) {
            const double* table = op.ahead_table.data() + (std::size_t(k - 1) * op.parts + j) * std::size_t(op.levels);
            const unsigned char* below = in + std::size_t(k) * op.row_bytes;
            for (int x = 0; x < w; ++x) work[x] += table[sample<T>(below, x)];
        }
        double e = ldj * bg / (1 - ldj) + work[0];
        f[0] = hsj * e;
        for (int x = 1; x < w; ++x) {
            e = ldj * e + work[x];
            f[x] = hsj * e;
        }
        double h = rdj * bg / (1 - rdj);
        f[w - 1] += hsj * h;
        for (int x = w - 2; x >= 0; --x) {
            h = rdj * (h + work[x + 1]);
            f[x] += hsj * h;
        }
        const double* gain = op.out_table.data() + std::size_t(j) * std::size_t(op.levels);
        const double fj = op.frac[j], maxval = op.maxval;
        unsigned char* o = out + op.plane[j];
        for (int x = 0; x < w; ++x) {
            const double v = std::trunc(gain[sample<T>(in, x)] / (fj * f[x] + maxval) + 0.5);
            // Written so that a NaN (from an infinite white or background) becomes 0.
            const unsigned q = v > 0 ? (v < maxval ? unsigned(v) : unsigned(maxval)) : 0u;
            store_sample<T>(o + sizeof(T) * std::size_t(x), q);
        }
    }
    std::memcpy(out + op.image_end, line + op.image_end, op.row_bytes - op.image_end);
}

// Room for count buffered lines; false when memory runs out.
bool hold(SpiceOp& op, std::size_t count) {
    if (count <= op.capacity) return true;
    const std::size_t want = std::max(count, 2 * op.capacity);
    scanrows::Block grown = scanrows::new_block(want * op.row_bytes);
    if (!grown) return false;
    if (op.buffered > 0) std::memcpy(grown.get(), op.lines.get(), std::size_t(op.buffered) * op.row_bytes);
    op.lines = std::move(grown);
    op.capacity = want;
    return true;
}

int spice_process(QEngState* st) {
    auto& op = *reinterpret_cast<SpiceOp*>(st);
    const QEngChunk in = op.c.in_chunk;
    QEngChunk& out = op.c.out_chunk;
    out = QEngChunk{};
    if (op.c.in_list[0] == nullptr) return fail(st, msg::chunks, 0, "QEngSpice:  Error getting input chunk.");
    if (scanrows::check_chunk(st, "QEngSpice", in, op.row_bytes) != 1) return 0;
    if (op.received >= op.height) return 1;

    const int lines = std::max(std::min(in.lines, op.height - op.received), 0);
    op.received += lines;
    const bool last = op.received == op.height || (in.flags & QENG_CHUNK_LAST) != 0;
    const std::size_t rb = op.row_bytes;
    const std::size_t fill = last ? std::size_t(op.d) + 1 : 0;
    if (!hold(op, std::size_t(op.buffered) + std::size_t(lines) + fill))
        return fail(st, msg::allocation, 0, "QEngSpice:  Error growing the line buffer.");
    if (lines > 0) std::memcpy(op.lines.get() + std::size_t(op.buffered) * rb, in.data, std::size_t(lines) * rb);
    op.buffered += lines;
    if (last) {
        // Lines of the background below the page let its last lines be finished.
        const int v = op.background > 0 ? int(std::min(op.background, 255.0)) : 0;
        std::memset(op.lines.get() + std::size_t(op.buffered) * rb, v, fill * rb);
        op.buffered += op.d;
        op.received = op.height;
    }
    const int emit = std::max(op.buffered - op.d, 0);
    if (emit > 0) {
        if (!opkit::reserve(op.c, std::size_t(emit) * rb))
            return fail(st, msg::allocation, 0, "QEngSpice:  Error growing the output buffer.");
        for (int k = 0; k < emit; ++k) {
            const unsigned char* line = op.lines.get() + std::size_t(k) * rb;
            unsigned char* to = op.c.buffer + std::size_t(k) * rb;
            if (op.wide)
                finish_line<std::uint16_t>(op, line, to);
            else
                finish_line<std::uint8_t>(op, line, to);
        }
        // The look-ahead still waiting moves to the front.
        op.buffered -= emit;
        std::memmove(op.lines.get(), op.lines.get() + std::size_t(emit) * rb, std::size_t(op.buffered) * rb);
        out.data = op.c.buffer;
        out.bytes = int(std::size_t(emit) * rb);
        out.lines = emit;
        op.output += emit;
    }
    if (last) {
        op.buffered = 0;
        out.flags = QENG_CHUNK_LAST;
    }
    return 1;
}

// The input's shape, checked where the operation first reads it.
const opkit::InputRules spice_shape = opkit::InputRules().dimensions_text("QEngSpice:  Input must be a two-dimensional image with pixels.", {true, false, 0});

const char* const spice_args[] = {"resolution:#i", "ahead:#f", "back:#f",      "left:#f", "right:#f",
                                  "fraction:#f",   "white:f",  "background:f", "input:h", nullptr};
const char* const spice_categories[] = {"corrector", nullptr};
const char* const spice_spaces[] = {"rgb", nullptr};
const int spice_depths[] = {8, 16, -1};

// One value per image part: extra values are ignored, missing ones repeat the last given.
std::vector<double> per_part(const opkit::List<double>& given, double fallback, unsigned parts) {
    std::vector<double> v(parts, fallback);
    for (unsigned j = 0; j < parts && !given.empty(); ++j) v[j] = given[std::min(int(j), given.count() - 1)];
    return v;
}

int spice_init(SpiceOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = "QEngSpice";
    using opkit::refuse;
    if (opkit::parse_args(argv, spice_args,
                          {{&op.has_resolution, &op.resolution},
                           {&op.has_ahead, &op.ahead},
                           {&op.has_back, &op.back},
                           {&op.has_left, &op.left},
                           {&op.has_right, &op.right},
                           {&op.has_fraction, &op.fraction},
                           {&op.has_white, &op.white},
                           {&op.has_background, &op.background},
                           {&op.has_input, &op.input}}) != 1)
        return refuse(st, msg::arguments, "QEngSpice:  Error parsing arguments.");
    if (!op.has_input || op.input == nullptr) return refuse(st, msg::headers, "QEngSpice:  Requires input headers.");
    if (const int got = scanrows::header_count(op.has_input, op.input); got != 1)
        return fail(st, msg::headers, -1, "QEngSpice:  Expected 1 headers but got %d.", got);
    if (!op.has_white) op.white = 0.8;
    if (!op.has_background) op.background = 0;
    QEngHeaderStruct* in = static_cast<QEngHeaderStruct**>(op.input)[0];
    opkit::Layout seen;
    if (const int r = opkit::accept(st, nullptr, *in, spice_shape, seen); r != 1) return r;
    if (!scanrows::raster_kind(*in)) return refuse(st, msg::input_format, "QEngSpice:  Image is non-QEngine type.");
    if (in->compression != 0 ||
        (in->interleave != QENG_INTERLEAVE_SCANLINE && in->imageParts + in->maskParts + in->extraParts > 1))
        return refuse(st, msg::input_format, "QEngSpice:  Input image must be uncompressed and scanline interleaved.");
    scanrows::Planes planes;
    const unsigned depth = in->bitsPerSample[0];
    // Samples are read as bytes or 16-bit words, at the offsets the line sizes give.
    if (in->imageParts == 0 || !scanrows::planes_of(*in, planes) || (depth != 8 && depth != 16) ||
        !scanrows::image_parts_hold(*in, depth))
        return refuse(st, msg::input_format, "QEngSpice:  Image parts must all be 8 or 16 bits a sample.");
    op.width = int(std::min<std::uint32_t>(in->dims[0], 0x7fffffff));
    op.height = int(std::min<std::uint32_t>(in->dims[1], 0x7fffffff));
    op.parts = in->imageParts;
    for (unsigned j = 0; j < op.parts; ++j) op.plane[j] = planes.offset[j];
    op.row_bytes = planes.line_bytes;
    op.image_end = op.parts < planes.parts ? planes.offset[op.parts] : planes.line_bytes;
    op.wide = depth == 16;
    op.levels = op.wide ? 65536 : 256;
    op.maxval = op.levels - 1;

    // Lists: a resolution list of other than two serves both directions with its first.
    double res[2] = {400, 400};
    if (!op.resolution.empty()) {
        res[0] = op.resolution[0];
        res[1] = op.resolution.count() == 2 ? op.resolution[1] : op.resolution[0];
    }
    const std::vector<double> ahead = per_part(op.ahead, 0.1, op.parts), back = per_part(op.back, 0.25, op.parts);
    const std::vector<double> left = per_part(op.left, 0.4, op.parts), right = per_part(op.right, 0.4, op.parts);
    op.frac = per_part(op.fraction, 0.2, op.parts);
    // A length or strength of zero or below divides by zero or turns the tables to NaN.
    if (!(res[0] > 0 && res[1] > 0)) return refuse(st, msg::arguments, "QEngSpice:  Resolution must be greater than zero.");
    for (unsigned j = 0; j < op.parts; ++j)
        if (!(ahead[j] > 0 && back[j] > 0 && left[j] > 0 && right[j] > 0 && op.frac[j] > 0))
            return refuse(st, msg::arguments, "QEngSpice:  Ahead, back, left, right and fraction must be greater than zero.");
    const double depth_lines = std::trunc(res[1] * ahead[0] * 2.5 + 0.5);
    const std::uint64_t table_count = depth_lines > 1 ? std::uint64_t(std::min(depth_lines, 1e9)) - 1 : 0;
    if (table_count * op.parts * std::uint64_t(op.levels) * sizeof(double) > max_table_bytes)
        return refuse(st, msg::arguments, "QEngSpice:  The look-ahead tables would pass 1 GiB.");
    op.d = int(depth_lines);

    QEngHeaderStruct* out = in->copy != nullptr ? in->copy(in) : nullptr;
    if (out == nullptr) return refuse(st, msg::allocation, "QEngSpice:  Error creating output headers.");
    op.c.headers[0] = out;

    const double c = 1 - std::exp(-2.5);
    const std::size_t w = std::size_t(op.width), levels = std::size_t(op.levels);
    op.hs.resize(op.parts);
    op.vs.resize(op.parts);
    op.bd.resize(op.parts);
    op.ld.resize(op.parts);
    op.rd.resize(op.parts);
    op.work.resize(w);
    op.filtered.resize(w);
    op.back_sum.resize(op.parts * w);
    op.out_table.resize(op.parts * levels);
    op.ahead_table.resize(std::size_t(table_count) * op.parts * levels);
    for (unsigned j = 0; j < op.parts; ++j) {
        op.hs[j] = 1 / ((right[j] + left[j]) * res[0]);
        op.vs[j] = 1 / ((c * ahead[j] + back[j]) * res[1]);
        const double g = (op.frac[j] * op.white + 1) * op.maxval;
        op.bd[j] = std::exp(-1 / (res[1] * back[j]));
        op.ld[j] = std::exp(-1 / (res[0] * left[j]));
        op.rd[j] = std::exp(-1 / (res[0] * right[j]));
        std::fill_n(op.back_sum.begin() + long(j * w), w, op.background / (1 - op.bd[j]));
        for (std::size_t v = 0; v < levels; ++v) op.out_table[j * levels + v] = double(v) * g;
        for (std::size_t k = 1; k <= table_count; ++k) {
            const double decay = std::exp(-double(k) / (res[1] * ahead[j]));
            double* t = op.ahead_table.data() + ((k - 1) * op.parts + j) * levels;
            for (std::size_t v = 0; v < levels; ++v) t[v] = double(v) * decay * op.vs[j];
        }
    }
    if (!hold(op, std::size_t(op.d) + 2)) return refuse(st, msg::allocation, "QEngSpice:  Error allocating the line buffer.");
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngSpice(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<SpiceOp>(state, spice_process, [&](SpiceOp& op) { return spice_init(op, argv); });
}

extern const QEngFuncDesc spice_descriptor =
    opkit::Describe("spice", "QEngSpice", QEngSpice)
        .args(spice_args)
        .color_spaces(spice_spaces)
        .bit_depths(spice_depths)
        .about("corrects Integrated Cavity Effect in scanned images", "file://${QE_RELEASE}/doc/xml/qeng/spice.xml")
        .categories(spice_categories);

}  // namespace imgforge::filters
