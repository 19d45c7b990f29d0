// The bilevel resolution enhancement "qet": every pixel of a 1-bit image becomes an f x f
// block (f 1 or even), then a 3 x 3 majority vote decides what each pixel should be, and a
// pixel that disagrees with its vote exchanges its value with a 3 x 3 neighbour of the
// opposite value whose own vote wants the first pixel's. Exchanges keep the count of set
// pixels while they round off the staircases of the enlargement. Exports the init point
// QEngQET, reached by name.
//
// Rows stream through two rings of 6f rows, one byte a pixel: expanded values (0 or 255)
// and decisions. After each input line's f expanded rows, every row whose lower neighbour
// is written is decided, then every row whose lower neighbour is decided is corrected and
// packed for output, so output trails input by up to f + 2 rows until the last line. The
// order of this work is per input line, never per chunk, so any feed gives the same image.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/byteorder.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "ops/geometry/scaling.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_env.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_state.h"

namespace imgforge {
namespace qet {
namespace {

constexpr std::uint32_t max_factor = 100;
constexpr unsigned char set = 255, clear = 0;

struct QetOp {
    opkit::ChunkOp c;
    int has_scale, scale, has_input;
    void* input;
    std::uint32_t f, width, height, out_width, out_height;
    std::size_t in_bpl, out_bpl, padded, ring_width;  // padded: L, the pixels a row votes over
    std::uint32_t ring_rows;
    std::vector<unsigned char> expanded, decision, zero_row, column_counts;
    std::uint64_t seen, written, decided, corrected;
    bool debug;
};

QetOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<QetOp*>(st)); }

// The trace is asked for once per process.
bool debug_asked() {
    static const bool asked = QEngGetenv("QET_DEBUG") != nullptr || QEngGetenv("QENG_DEBUG") != nullptr;
    return asked;
}

unsigned char* row_of(std::vector<unsigned char>& ring, const QetOp& op, std::uint64_t r) {
    return ring.data() + std::size_t(r % op.ring_rows) * op.ring_width;
}

void expand(QetOp& op, const unsigned char* line) {
    unsigned char* row = row_of(op.expanded, op, op.written);
    const std::size_t bytes = (op.width + 7) / 8;
    const std::size_t f = op.f;
    for (std::size_t k = 0; k < bytes; ++k) {
        unsigned char* d = row + k * 8 * f;
        for (unsigned b = 0; b < 8; ++b) {
            const unsigned char v = (line[k] >> (7 - b)) & 1 ? set : clear;
            for (std::size_t i = 0; i < f; ++i) d[b * f + i] = v;
        }
    }
    ++op.written;
    for (std::uint32_t k = 1; k < op.f; ++k) {
        std::memcpy(row_of(op.expanded, op, op.written), row, op.padded);
        ++op.written;
    }
}

// Decides row r: set where set pixels outnumber clear ones in its 3 x 3 neighbourhood
// within the image and the padded row (a tie is clear).
void decide(QetOp& op, std::uint64_t r) {
    const std::uint64_t rows = std::uint64_t(op.out_height);
    const std::size_t L = op.padded;
    std::vector<unsigned char>& e = op.expanded;
    // A row outside the image reads as the zero row and is left out of the count.
    const unsigned char* above = r > 0 ? row_of(e, op, r - 1) : op.zero_row.data();
    const unsigned char* here = row_of(e, op, r);
    const unsigned char* below = r + 1 < rows ? row_of(e, op, r + 1) : op.zero_row.data();
    const unsigned n_rows = 1 + (r > 0) + (r + 1 < rows);
    unsigned char* d = row_of(op.decision, op, r);
    // Values are 0 or 255, so the low bit counts a set pixel. Column counts first, then
    // the sums of three: two passes without a carried dependency.
    unsigned char* col = op.column_counts.data();
    for (std::size_t c = 0; c < L; ++c) col[c] = static_cast<unsigned char>((here[c] & 1) + (above[c] & 1) + (below[c] & 1));
    const unsigned full = 3 * n_rows, edge = 2 * n_rows;
    if (L == 1) {
        d[0] = 2u * col[0] > n_rows ? set : clear;
    } else {
        d[0] = 2u * (col[0] + col[1]) > edge ? set : clear;
        for (std::size_t c = 1; c + 1 < L; ++c)
            d[c] = 2u * (unsigned(col[c - 1]) + col[c] + col[c + 1]) > full ? set : clear;
        d[L - 1] = 2u * (col[L - 2] + col[L - 1]) > edge ? set : clear;
    }
    ++op.decided;
}

// Corrects row r by exchanges and packs it, most significant bit first, into dst.
void correct(QetOp& op, std::uint64_t r, unsigned char* dst) {
    const std::uint64_t rows = op.out_height;
    const std::size_t L = op.padded;
    unsigned char* v_row = row_of(op.expanded, op, r);
    const unsigned char* d_row = row_of(op.decision, op, r);
    for (std::size_t c = 0; c < L; ++c) {
        const unsigned char v = v_row[c];
        if (op.debug) std::fputc(v == d_row[c] ? '.' : v != 0 ? '+' : '-', stderr);
        if (v == d_row[c]) {
            // Most pixels agree with their vote: skip the run of those that do.
            if (!op.debug) {
                while (c + 9 <= L && load_le64(v_row + c + 1) == load_le64(d_row + c + 1)) c += 8;
                while (c + 1 < L && v_row[c + 1] == d_row[c + 1]) ++c;
            }
            continue;
        }
        bool done = false;
        for (std::int64_t dr = -1; dr <= 1 && !done; ++dr) {
            const std::int64_t rr = std::int64_t(r) + dr;
            if (rr < 0 || std::uint64_t(rr) >= rows) continue;
            unsigned char* e = row_of(op.expanded, op, std::uint64_t(rr));
            const unsigned char* d = row_of(op.decision, op, std::uint64_t(rr));
            for (std::int64_t dc = -1; dc <= 1; ++dc) {
                const std::int64_t cc = std::int64_t(c) + dc;
                if (cc < 0 || std::size_t(cc) >= L) continue;
                if (e[cc] != v && d[cc] == v) {
                    std::swap(v_row[c], e[cc]);
                    done = true;
                    break;
                }
            }
        }
    }
    if (op.debug) {
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    // Eight pixels (0 or 255) at a time: their low bits gathered by one multiplication
    // put the first pixel in the top bit of the byte.
    for (std::size_t k = 0; k < op.out_bpl; ++k) {
        const std::uint64_t eight = load_le64(v_row + k * 8) & 0x0101010101010101ull;
        dst[k] = static_cast<unsigned char>((eight * 0x8040201008040201ull) >> 56);
    }
    ++op.corrected;
}

// Decides and corrects what the rows written allow; all of it once the image is in.
std::uint32_t advance(QetOp& op, bool all, unsigned char* dst) {
    const std::uint64_t decide_to = all ? op.written : op.written - std::min<std::uint64_t>(op.written, 1);
    while (op.decided < decide_to) decide(op, op.decided);
    const std::uint64_t correct_to = all ? op.decided : op.decided - std::min<std::uint64_t>(op.decided, 1);
    std::uint32_t made = 0;
    while (op.corrected < correct_to) correct(op, op.corrected, dst + std::size_t(made++) * op.out_bpl);
    return made;
}

int process(QEngState* st) {
    return engine_guard(st, [&]() -> int {
        QetOp& op = op_of(st);
        const scaling::Offer offer = scaling::take_offer(op.c.out_chunk);
        const QEngChunk in = op.c.in_chunk;
        if (!scaling::chunk_holds(st, in, op.in_bpl)) return 0;
        const std::uint64_t lines = std::min<std::uint64_t>(std::uint64_t(std::max(in.lines, 0)), op.height - op.seen);
        // Input that ends short of its header's height is finished with clear lines, so
        // the output still has the f x H rows its header promises and is marked last.
        const bool cut_short = (in.flags & QENG_CHUNK_LAST) != 0 && op.seen + lines < op.height;
        const bool ends = cut_short || op.seen + lines >= op.height;
        // Rows finished in this call: those of its lines, and at the end those held back.
        const std::uint64_t due = ends ? op.out_height - op.corrected : op.f * lines;
        unsigned char* dst = scaling::output_buffer(op.c, offer, in.data, due * op.out_bpl, false);
        if (dst == nullptr) return 0;
        std::uint32_t made = 0;
        for (std::uint64_t k = 0; k < lines; ++k) {
            expand(op, in.data + std::size_t(k) * op.in_bpl);
            made += advance(op, false, dst + std::size_t(made) * op.out_bpl);
        }
        op.seen += lines;
        if (cut_short) {
            const std::vector<unsigned char> blank(op.in_bpl, 0);
            for (; op.seen < op.height; ++op.seen) {
                expand(op, blank.data());
                made += advance(op, false, dst + std::size_t(made) * op.out_bpl);
            }
        }
        if (ends) made += advance(op, true, dst + std::size_t(made) * op.out_bpl);
        // The chunk that completes f x H rows is the last, so a consumer waiting for the
        // mark stops.
        scaling::set_chunk(op.c.out_chunk, dst, std::size_t(made) * op.out_bpl, made, op.corrected >= op.out_height);
        return 1;
    });
}

// One binary image part on a plane; either failing is refused in the same words.
constexpr const char* qet_binary_only = "QEngQET:  Can't deal with anything except binary images.";
const opkit::InputRules qet_input =
    opkit::InputRules()
        .own_text(qet_binary_only,
                  [](const QEngHeaderStruct& h) { return h.imageParts == 1 && h.bitsPerSample[0] == 1; })
        .dimensions_text(qet_binary_only, {true, false, 0});

const char* const qet_args[] = {"scale:i", "input:h", nullptr};
const char* const qet_spaces[] = {"grayLinear", nullptr};
const int qet_depths[] = {1, -1};
const char* const qet_categories[] = {"transformer", nullptr};
const char* const qet_tests[] = {"halftone -infile %data/tests/8.int : qet -scale 2 : crc -expect 35968 16320",
                                 nullptr};

int init(QetOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = "QEngQET";
    op.scale = 2;
    if (opkit::parse_args(argv, qet_args, {{&op.has_scale, &op.scale}, {&op.has_input, &op.input}}) != 1)
        return opkit::refuse(st, msg::arguments, "QEngQET:  Error parsing arguments.");
    auto** headers = static_cast<QEngHeaderStruct**>(op.input);
    if (!op.has_input || headers == nullptr || headers[0] == nullptr)
        return opkit::refuse(st, msg::headers, "QEngQET:  Requires input headers.");
    const QEngHeaderStruct& in = *headers[0];
    if (in.maskParts != 0 || in.extraParts != 0)
        return opkit::refuse(st, msg::input_format, "QEngQET:  Can't deal with mask and omega parts.");
    opkit::Layout seen;
    if (const int r = opkit::accept(st, nullptr, in, qet_input, seen); r != 1) return r;
    if (op.scale > int(max_factor)) return fail(st, msg::arguments, -1, "QEngQET:  Scaling %d times is not sane!\n", op.scale);
    if (op.scale != 1 && (op.scale < 2 || op.scale % 2 != 0))
        return opkit::refuse(st, msg::arguments, "QET currently does not handle odd scaling\n");
    op.f = std::uint32_t(op.scale);
    op.width = in.dims[0];
    op.height = in.dims[1];
    const std::uint64_t out_w = std::uint64_t(op.f) * op.width, out_h = std::uint64_t(op.f) * op.height;
    if (out_w > 0x7fffffffu || out_h > 0x7fffffffu)
        return fail(st, msg::arguments, -1, "QEngQET:  %u x %u pixels times %u pass 2^31 pixels.", op.width,
                    op.height, op.f);
    op.out_width = std::uint32_t(out_w);
    op.out_height = std::uint32_t(out_h);
    op.in_bpl = in.bytesPerLine[0] != 0 ? in.bytesPerLine[0] : (op.width + 7) / 8;
    if (op.in_bpl < (op.width + 7) / 8)
        return opkit::refuse(st, msg::input_format, "QEngQET:  Line bytes of the input do not hold its pixels.");
    op.out_bpl = std::size_t((out_w + 7) / 8);
    op.padded = op.out_bpl * 8;
    op.ring_width = std::size_t((op.width + 7) / 8) * 8 * op.f;
    op.ring_rows = 6 * op.f;
    QEngHeaderStruct* out = in.copy != nullptr ? in.copy(&in) : nullptr;
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "Error duplicating input header.");
    op.c.headers[0] = out;
    out->dims[0] = op.out_width;
    out->dims[1] = op.out_height;
    const unsigned depths[1] = {1};
    opkit::Layout laid;
    if (!opkit::lay_out(*out, depths, op.out_width, 0, laid) || laid.total_bytes > scaling::max_chunk_bytes)
        return opkit::refuse(st, msg::arguments, "QEngQET:  Output scanline passes 2^31 bytes.");
    opkit::size_chunks(*out, in, op.in_bpl, op.out_bpl);
    op.expanded.assign(std::size_t(op.ring_rows) * op.ring_width, 0);
    op.decision.assign(std::size_t(op.ring_rows) * op.ring_width, 0);
    op.zero_row.assign(op.ring_width, 0);
    op.column_counts.assign(op.ring_width, 0);
    op.debug = debug_asked();
    return 1;
}

}  // namespace
}  // namespace qet

extern "C" int QEngQET(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<qet::QetOp>(state, qet::process, [&](qet::QetOp& op) { return qet::init(op, argv); });
}

namespace qet {
extern const QEngFuncDesc descriptor = opkit::Describe("qet", "QEngQET", QEngQET)
                                           .args(qet_args)
                                           .color_spaces(qet_spaces)
                                           .bit_depths(qet_depths)
                                           .interleaves(QENG_DESC_SCANLINE)
                                           .tests(qet_tests)
                                           .about("resolution convert-enhance for 1 bit images, templates", "")
                                           .categories(qet_categories);
}  // namespace qet
}  // namespace imgforge
