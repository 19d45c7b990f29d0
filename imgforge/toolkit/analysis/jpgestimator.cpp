// The JPEG quality estimator: predicts, without coding the image, the compression ratio
// of baseline JPEG coding at a quality factor, or the quality factor that gives a wanted
// ratio. It measures how busy the image is (per part, 256 less the mean range of the
// samples of its 8 x 8 blocks) and reads the ratio from two tables indexed by quality
// factor and activity, weighing the parts by the blocks each codes. Prints its answer; no
// image output. Exports the init point QEngJPGEstimator.
#include "toolkit/analysis/jpgestimator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_color.h"
#include "qeng_hdrmgr.h"
#include "qeng_messages.h"
#include "qeng_sb.h"
#include "toolkit/analysis/sink_inputs.h"

namespace imgforge::toolkit::analysis {
namespace jpgestimator {

namespace {
#include "toolkit/analysis/jpgestimator_tables.inc"

// "Rounding" here adds 0.5 and truncates toward zero, for negative values too.
int rounded(double v) { return int(v + 0.5); }

int quality_row(int q) { return std::clamp(q, min_quality, max_quality) - min_quality; }
}  // namespace

int luminance_entry(int quality, int activity) {
    return luminance_table[quality_row(quality)][std::clamp(activity - luminance_first, 0, luminance_columns - 1)];
}

int chrominance_entry(int quality, int activity) {
    return chrominance_table[quality_row(quality)][std::clamp(activity - chrominance_first, 0, chrominance_columns - 1)];
}

void Meter::setup(const Coding& coding, unsigned parts, std::size_t line_bytes) {
    coding_ = coding;
    parts_ = parts;
    line_bytes_ = line_bytes;
    blocks_ = line_bytes / block_rows(coding);
    std::memset(histogram_, 0, sizeof histogram_);
    std::fill(activity_, activity_ + 4, 0);
    // Part 0 of a subsampled row has twice the blocks.
    low_.assign(16 * blocks_, 0);
    high_.assign(16 * blocks_, 0);
}

namespace {

// round(v / 1000) of the thousandths v as the real-valued formula gives it (v / 1000 + 0.5
// truncated toward zero). Integers decide it except where v / 1000 + 0.5 is a whole number
// exactly: there the doubles of the formula, exact, say which side it falls.
template <class Exact>
int rounded_thousandths(int v, Exact&& exact) {
    const int w = v + 500;
    return w % 1000 != 0 ? w / 1000 : rounded(exact());
}

}  // namespace

void Meter::convert(const unsigned char* rows, unsigned char* out, unsigned lines) const {
    const std::size_t stride = std::size_t(parts_) * line_bytes_;
    for (unsigned y = 0; y < lines; ++y) {
        const unsigned char* r = rows + y * stride;
        const unsigned char* g = r + line_bytes_;
        const unsigned char* b = g + line_bytes_;
        unsigned char* y0 = out + y * stride;
        unsigned char* y1 = y0 + line_bytes_;
        unsigned char* y2 = y1 + line_bytes_;
        for (std::size_t x = 0; x < line_bytes_; ++x) {
            const int R = r[x], G = g[x], B = b[x];
            const auto dR = double(R), dG = double(G), dB = double(B);
            y0[x] = static_cast<unsigned char>(
                rounded_thousandths(300 * R + 586 * G + 114 * B, [&] { return 0.3 * dR + 0.586 * dG + 0.114 * dB; }));
            if (coding_.fast) continue;
            // The chroma differences keep their low 8 bits, as the coder's would.
            y1[x] = static_cast<unsigned char>(
                rounded_thousandths(886 * B - 586 * G - 300 * R, [&] { return 0.886 * dB - 0.586 * dG - 0.3 * dR; }) & 0xFF);
            y2[x] = static_cast<unsigned char>(
                rounded_thousandths(700 * R - 586 * G - 114 * B, [&] { return 0.7 * dR - 0.586 * dG - 0.114 * dB; }) & 0xFF);
        }
    }
}

void Meter::ranges(const unsigned char* rows, unsigned part, unsigned first_line, std::size_t blocks) {
    const std::size_t stride = std::size_t(parts_) * line_bytes_;
    const unsigned char* base = rows + std::size_t(first_line) * stride + std::size_t(part) * line_bytes_;
    // blocks x 8 <= line_bytes: every block's columns lie inside the part line. Each
    // column's extremes over the 8 lines first, in loops the compiler widens, then each
    // block's over its 8 columns.
    const std::size_t columns = 8 * blocks;
    unsigned char* lo = low_.data();
    unsigned char* hi = high_.data();
    std::memcpy(lo, base, columns);
    std::memcpy(hi, base, columns);
    for (unsigned y = 1; y < 8; ++y) {
        const unsigned char* s = base + y * stride;
        for (std::size_t x = 0; x < columns; ++x) {
            lo[x] = std::min(lo[x], s[x]);
            hi[x] = std::max(hi[x], s[x]);
        }
    }
    std::uint64_t* h = histogram_[part];
    for (std::size_t c = 0; c < blocks; ++c) {
        const unsigned char* l = lo + 8 * c;
        const unsigned char* u = hi + 8 * c;
        unsigned a = l[0], z = u[0];
        for (unsigned k = 1; k < 8; ++k) {
            a = std::min<unsigned>(a, l[k]);
            z = std::max<unsigned>(z, u[k]);
        }
        ++h[z - a];
    }
}

void Meter::halve(const unsigned char* rows, unsigned char* to, unsigned part) const {
    const std::size_t stride = std::size_t(parts_) * line_bytes_;
    const unsigned char* p = rows + std::size_t(part) * line_bytes_;
    unsigned char* q = to + std::size_t(part) * line_bytes_;
    // Row j and column i are written after every read of them (rows 2j, 2j + 1 and
    // columns 2i, 2i + 1 come at or after them), so the halving also works in place.
    for (unsigned j = 0; j < 8; ++j) {
        const unsigned char* a = p + 2 * j * stride;
        const unsigned char* b = a + stride;
        unsigned char* out = q + j * stride;
        for (std::size_t i = 0; i < 8 * blocks_; ++i)
            out[i] = static_cast<unsigned char>((a[2 * i] + a[2 * i + 1] + b[2 * i] + b[2 * i + 1] + 2) / 4);
    }
}

void Meter::update_activities() {
    for (unsigned k = 0; k < std::min(coding_.image_parts, 4u); ++k) {
        std::uint64_t n = 0;
        double weighted = 0;
        for (int j = 0; j < 256; ++j) {
            n += histogram_[k][j];
            weighted += double(histogram_[k][j]) * double(256 - j);
        }
        activity_[k] = n > 0 ? rounded(weighted / double(n)) : 0;
    }
}

void Meter::measure(const unsigned char* rows, unsigned char* scratch) {
    const bool colour = coding_.rgb && parts_ >= 3;
    const unsigned h = block_rows(coding_);
    // Converted lines and halved chroma go to scratch; what stays as it came is read
    // where it lies.
    const unsigned char* luma = rows;
    const unsigned char* chroma = rows;
    if (colour) {
        convert(rows, scratch, h);
        luma = chroma = scratch;
    }
    if (coding_.subsampled) {
        halve(chroma, scratch, 1);
        halve(chroma, scratch, 2);
        chroma = scratch;
    }
    if (!coding_.subsampled) {
        const unsigned parts = coding_.fast ? 1 : std::min(coding_.image_parts, 4u);
        for (unsigned k = 0; k < parts; ++k) ranges(k == 0 ? luma : chroma, k, 0, blocks_);
    } else {
        ranges(luma, 0, 0, 2 * blocks_);
        ranges(luma, 0, 8, 2 * blocks_);
        ranges(chroma, 1, 0, blocks_);
        ranges(chroma, 2, 0, blocks_);
    }
    update_activities();
}

double JPGEstimateRatio(const Coding& coding, const int* a, int quality) {
    const int q = std::clamp(quality, min_quality, max_quality);
    const double ry = luminance_entry(q, a[0]) / 6.0;
    if (coding.image_parts == 1) return coding.chrominance ? chrominance_entry(q, a[0]) / 3.0 : ry;
    if (coding.image_parts == 4)
        return 4.0 / (1.0 / ry + 6.0 / luminance_entry(q, a[1]) + 6.0 / luminance_entry(q, a[2]) +
                      6.0 / luminance_entry(q, a[3]));
    if (coding.luma_chroma && !coding.fast) {
        const double c1 = 3.0 / chrominance_entry(q, a[1]), c2 = 3.0 / chrominance_entry(q, a[2]);
        return coding.subsampled ? 6.0 / (4.0 / ry + c1 + c2) : 3.0 / (1.0 / ry + c1 + c2);
    }
    return coding.subsampled ? ry * (2.3125 + 0.00375 * q) : ry * (1.6875 + 0.00625 * q);
}

int quality_for_ratio(const Coding& coding, const int* activities, double wanted) {
    int best = min_quality;
    double nearest = 0;
    for (int q = min_quality; q <= max_quality; ++q) {
        const float ratio = float(JPGEstimateRatio(coding, activities, q));
        const double distance = std::fabs(double(ratio) - wanted);
        if (q == min_quality || distance < nearest) {
            best = q;
            nearest = distance;
        }
    }
    return best;
}

namespace {

void free_buffer(QEngSB* sb) noexcept { QEngSBFree(sb); }
using SmartBuffer = opkit::Handle<QEngSB, free_buffer>;

struct JPGEstimatorOp {
    QEngState state;
    SinkInputs<1> inputs;
    int has_compression, fast, subsampling, has_visual, chrominance, has_input;
    double compression;
    int visual;
    void* input;
    Coding coding;
    Meter meter;
    SmartBuffer gathered;
    std::vector<unsigned char> block_row;
    std::int64_t consumed, height;
    bool answered;
};

const char* const jpgestimator_args[] = {"compression:f", "fast:", "subsampling:", "visual:i", "chrominance:", "input:h",
                                         nullptr};
const char* const jpgestimator_categories[] = {"analyzers", nullptr};
const int jpgestimator_depths[] = {8, -1};

// Largest block row taken: 16 lines of 36 part lines of 2^26 bytes would not fit memory.
constexpr std::uint64_t max_block_row_bytes = std::uint64_t(1) << 31;

JPGEstimatorOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<JPGEstimatorOp*>(st)); }

void answer(JPGEstimatorOp& op) {
    op.answered = true;
    int a[4];
    for (unsigned k = 0; k < 4; ++k) a[k] = op.meter.activity(k);
    if (op.has_compression) {
        QEngPrintf("Visual Quality Factor: %d\n", quality_for_ratio(op.coding, a, op.compression));
        return;
    }
    QEngPrintf("Estimated Compression Ratio: %.1f\n", JPGEstimateRatio(op.coding, a, op.has_visual ? op.visual : 10));
}

void measure_row(JPGEstimatorOp& op, const unsigned char* row) {
    op.consumed += block_rows(op.coding);
    op.meter.measure(row, op.block_row.data());
    if (op.consumed > op.height - std::int64_t(block_rows(op.coding))) answer(op);
}

// Block rows are measured where the chunk holds them whole; the smart buffer keeps only
// the lines of a row that a chunk leaves unfinished, until the next completes it.
int process(QEngState* st) {
    JPGEstimatorOp& op = op_of(st);
    void* data = nullptr;
    int bytes = 0, lines = 0;
    if (QEngGetChunk(st->inChunks, 0, &data, &bytes, &lines) != 1)
        return fail(st, msg::chunks, 0, "QEngJPGEstimator:  Error getting input chunk.");
    if (op.answered || data == nullptr || bytes <= 0) return 1;
    const auto* src = static_cast<const unsigned char*>(data);
    std::size_t left = std::size_t(bytes);
    const std::size_t row = op.block_row.size();
    QEngSB* sb = op.gathered.get();
    if (const auto held = std::size_t(QEngSBBytesAvailable(sb)); held > 0) {
        const std::size_t take = std::min(left, row - held);
        if (QEngSBAppend(sb, src, intptr_t(take)) != intptr_t(take))
            return fail(st, msg::allocation, 0, "QEngJPGEstimator:  Error gathering input.");
        src += take;
        left -= take;
        if (held + take < row) return 1;
        if (QEngSBRead(sb, op.block_row.data(), intptr_t(row)) != intptr_t(row))
            return fail(st, msg::io, 0, "QEngJPGEstimator:  Error reading gathered input.");
        measure_row(op, op.block_row.data());
    }
    for (; !op.answered && left >= row; src += row, left -= row) measure_row(op, src);
    if (!op.answered && left > 0 && QEngSBAppend(sb, src, intptr_t(left)) != intptr_t(left))
        return fail(st, msg::allocation, 0, "QEngJPGEstimator:  Error gathering input.");
    return 1;
}

int init(JPGEstimatorOp& op, QEngArgv argv) {
    QEngState* st = &op.state;
    if (opkit::parse_args(argv, jpgestimator_args,
                          {{&op.has_compression, &op.compression}, {&op.fast}, {&op.subsampling}, {&op.has_visual, &op.visual},
                           {&op.chrominance}, {&op.has_input, &op.input}}) != 1)
        return opkit::refuse(st, msg::arguments, "QEngJPGEstimator:  Error parsing arguments.");
    if (op.has_visual && (op.visual < min_quality || op.visual > max_quality))
        return fail(st, msg::arguments, 0, "Quality factor must be between 10 and 100");
    if (op.has_compression && op.compression == 0)
        return fail(st, msg::arguments, 0, "Compression factor must not equal zero");
    if (!op.has_input || op.input == nullptr)
        return opkit::refuse(st, msg::headers, "QEngJPGEstimator:  Requires input headers.");
    const int count = count_headers(op.input);
    if (count != 1) return fail(st, msg::headers, -1, "QEngJPGEstimator:  Expected 1 headers but got %d.", count);
    const QEngHeaderStruct& in = **static_cast<QEngHeaderStruct**>(op.input);
    const unsigned m = in.imageParts;
    const std::uint64_t n = std::uint64_t(m) + in.maskParts + in.extraParts;
    if (m == 0 || m == 2 || m > 4 || n > QENG_HDR_MAX_PARTS)
        return opkit::refuse(st, msg::input_format, "QEngJPGEstimator:  unknown color space.");
    if (in.bitsPerSample[0] != 8) return opkit::refuse(st, msg::input_format, "QEngJPGEstimator: Input must be 8 bpp.");
    const std::size_t p = in.bytesPerLine[0];
    Coding& c = op.coding;
    c.image_parts = m;
    c.fast = op.fast != 0;
    // One part has no chroma to halve.
    c.subsampled = op.subsampling != 0 && !c.fast && m >= 3;
    c.chrominance = op.chrominance != 0;
    const int photo = in.photometry;
    c.rgb = photo == QENG_COLOR_RGB_LINEAR && m >= 3;
    c.luma_chroma = photo == QENG_COLOR_RGB_LINEAR || photo == QENG_COLOR_PHOTO_YCC || photo == QENG_COLOR_YCBCR ||
                    photo == QENG_COLOR_PHOTOMETRIC_YCBCR;
    const std::uint64_t row_bytes = std::uint64_t(block_rows(c)) * n * p;
    if (p == 0 || row_bytes > max_block_row_bytes)
        return fail(st, msg::input_format, -1, "QEngJPGEstimator:  Cannot measure lines of %zu bytes.", p);
    op.height = in.dimCount >= 2 ? std::int64_t(in.dims[1]) : 0;
    op.meter.setup(c, unsigned(n), p);
    op.block_row.assign(std::size_t(row_bytes), 0);
    op.gathered.reset(QEngSBInit(0, intptr_t(p)));
    if (!op.gathered) return fail(st, msg::allocation, 0, "QEngJPGEstimator:  Error creating input buffer.");
    op.inputs.attach(*st, 1);
    return 1;
}

}  // namespace
}  // namespace jpgestimator

extern "C" IMGFORGE_API int QEngJPGEstimator(QEngArgv argv, QEngState** state) {
    return opkit::run_plain_op<jpgestimator::JPGEstimatorOp>(
        state, "QEngJPGEstimator", jpgestimator::process,
        [&](jpgestimator::JPGEstimatorOp& op) { return jpgestimator::init(op, argv); });
}

namespace jpgestimator {
extern const QEngFuncDesc descriptor =
    opkit::Describe("jpgestimator", "QEngJPGEstimator", QEngJPGEstimator)
        .args(jpgestimator_args)
        .bit_depths(jpgestimator_depths)
        .outputs(0)
        .synchronous(false)
        .interleaves(QENG_DESC_SCANLINE)
        .about("estimates quality factors for given compression or quality at a given compression",
               "file://${QE_RELEASE}/doc/xml/qeng/jpgestimator.xml")
        .categories(jpgestimator_categories);
}  // namespace jpgestimator

}  // namespace imgforge::toolkit::analysis
