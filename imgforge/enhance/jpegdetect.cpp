// The JPEG detection analyzer "jpegdetect": how strongly an 8-bit image shows the 8 x 8
// block grid of JPEG coding. In every block a second-order difference in the block's middle
// is compared with the same difference across the block corner; the distance between their
// normalised histograms is the confidence, and configured limits turn it into a weight. The
// image passes on unchanged ("pass") or one 12-byte record is the output ("info"). Exports
// QEngJPEGDetect.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "enhance/analyzer_frame.h"
#include "qeng_color.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"

// Confidence and weight come from one pass over the scanlines. init checks the header, works out
// where the compared sample lies in a line, sizes four row buffers and reads the limits and the
// weight map. process then takes the chunks in image order, keeps four rows of each band of eight
// and has add_band count their differences. Row counter, open band and histograms live in Detect
// between calls, so a band may start in one chunk and end in a later one. The chunk that brings
// the last row triggers complete, which compares the histograms and delivers the results.
extern "C" IMGFORGE_API int QEngJPEGDetect(QEngArgv argv, QEngState** state);

namespace imgforge::enhance {
namespace {

constexpr char op_name[] = "QEngJPEGDetect";
constexpr std::size_t record_bytes = 12;

struct Detect {
    AnalyzerFrame frame{op_name};
    opkit::Text config_name, log_name;
    int has_conf = 0, has_weight = 0, has_input = 0, pass = 0, info = 0;
    void *conf_out = nullptr, *weight_out = nullptr, *input = nullptr;

    std::size_t line_bytes = 0;  // of a full scanline
    // Sample x of a row is read at x * step + channel. With three image parts and one mask part in
    // pixel interleave, step is 4 and channel 1, so x = 10 reads byte 41.
    std::size_t step = 1, channel = 0;
    std::uint32_t width = 0, height = 0, seen = 0;
    int bands = 0, columns = 0;
    // h1 counts the differences in the block middle, h2 those across the corner. Entries from 200
    // up stay zero because add_band drops such values.
    std::array<std::int64_t, 256> h1{}, h2{};
    int open_row = -1;  // the first row of the open band, -1 when none
    // Copies of rows 3, 4, 7 and 8 counted from the top of the block row; d is already the first
    // row of the blocks below. They are copies because the four rows may arrive in different
    // chunks.
    std::vector<std::uint8_t> a, b, c, d;
    std::vector<double> limits, map;
    double confidence = 0;
    int weight = 1;
};

// c must stay the first member: the engine hands back a QEngState pointer and op_of casts it to
// the whole DetectOp.
struct DetectOp {
    opkit::ChunkOp c;
    opkit::Owned<Detect> j;
};

// A grey or colour photometry, exactly two dimensions and 8-bit image parts among 1 to 36:
// whatever fails is refused in the words of the photometry.
constexpr const char* jpegdetect_grey_or_rgb = "Image is not grayLinear or rgbLinear";
const opkit::InputRules jpegdetect_input =
    opkit::InputRules()
        .photometry_text(jpegdetect_grey_or_rgb,
                         {QENG_COLOR_GRAY_LINEAR, QENG_COLOR_RGB_LINEAR, QENG_COLOR_SLUM, QENG_COLOR_SRGB})
        .dimensions_text(jpegdetect_grey_or_rgb, {true, true, 0})
        .own_text(jpegdetect_grey_or_rgb, [](const QEngHeaderStruct& h) {
            // Summed in 64 bits so that large counts cannot wrap round to a small total.
            // imageParts is tested first, so bitsPerSample[0] is read only when there is an image
            // part.
            const std::uint64_t parts = std::uint64_t(h.imageParts) + h.maskParts + h.extraParts;
            return h.imageParts >= 1 && parts <= QENG_HDR_MAX_PARTS && h.bitsPerSample[0] == 8;
        });

// The order is a contract with init: parse_args pairs these entries by position with its list of
// targets, so a new argument has to go into the same place in both.
const char* const jpegdetect_args[] = {"config:s", "log:s",   "confidence:v", "weight:v", "debug:",
                                       "log_fd:i", "input:h", "pass:",        "info:",    nullptr};
const char* const jpegdetect_spaces[] = {"graylinear", "rgblinear", "sLum", "sRGB", nullptr};
const int jpegdetect_depths[] = {8, -1};
const char* const jpegdetect_categories[] = {"analyzers", nullptr};

DetectOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<DetectOp*>(st)); }

// Converts to int by cutting the fraction, 2.9 to 2 and -2.9 to -2, with out-of-range values held
// at the int limits, since casting them directly would be undefined. The negated comparison also
// catches NaN, which gives 0.
int weight_of(double m) {
    if (!(m > -2147483648.0)) return m != m ? 0 : -2147483647 - 1;
    if (m >= 2147483647.0) return 2147483647;
    return int(m);
}

// Adds the band's two differences of every block column to the histograms.
void add_band(Detect& j) {
    for (int col = 0; col < j.columns; ++col) {
        // The furthest sample read is c + 8. columns leaves out the last block, so this stays
        // inside the row: a width of 24 gives 2 columns, and the second reads up to sample 16.
        const std::size_t c = std::size_t(8 * col);
        auto at = [&](const std::vector<std::uint8_t>& row, std::size_t x) { return int(row[x * j.step + j.channel]); };
        // An even slope cancels out and leaves 0. With 10, 12 in the upper row and 11, 20 in the
        // lower one the result is |10 - 12 - 11 + 20| = 7.
        const int z1 = std::abs(at(j.a, c + 3) - at(j.a, c + 4) - at(j.b, c + 3) + at(j.b, c + 4));
        // The same sum over the four pixels that meet at a block corner, each from a different
        // block, so steps left by coding the blocks separately show up here.
        const int z2 = std::abs(at(j.c, c + 7) - at(j.c, c + 8) - at(j.d, c + 7) + at(j.d, c + 8));
        // The difference can reach 510, beyond the 256 entries, so this test also keeps the index
        // in bounds. Dropped values are missing from the totals too, which is why complete sums
        // each histogram separately.
        if (z1 < 200) ++j.h1[std::size_t(z1)];
        if (z2 < 200) ++j.h2[std::size_t(z2)];
    }
}

// Runs once, after the last row. In pass mode process has already set the output chunk, and this
// adds the results and the last-chunk flag.
int complete(QEngState* st, DetectOp& op) {
    Detect& j = *op.j;
    std::int64_t n1 = 0, n2 = 0;
    for (int i = 0; i < 200; ++i) {
        n1 += j.h1[std::size_t(i)];
        n2 += j.h2[std::size_t(i)];
    }
    // Images under 16 pixels in either direction have no block to measure, so both totals are 0.
    // Dividing by 1 instead gives a confidence of 0 rather than NaN.
    if (n1 == 0) n1 = 1;
    if (n2 == 0) n2 = 1;
    double conf = 0;
    // The totals cover 200 entries but the distance just the first 50. If h1 lies wholly at 0
    // while h2 is split evenly between 0 and 4, the sum is 0.5 + 0.5 = 1; it cannot exceed 2.
    for (int i = 0; i < 50; ++i)
        conf += std::fabs(double(j.h1[std::size_t(i)]) / double(n1) - double(j.h2[std::size_t(i)]) / double(n2));
    j.confidence = conf;
    // The first limit not exceeded picks the entry, and a value equal to a limit belongs to the
    // lower band. With limits 0.1, 0.2 and 0.3, a confidence of 0.25 selects map[2].
    const std::size_t band = conf <= j.limits[0] ? 0 : conf <= j.limits[1] ? 1 : conf <= j.limits[2] ? 2 : 3;
    j.weight = weight_of(j.map[band]);
    j.frame.log(log_both, "confidence:  %.6lf\n", conf);
    j.frame.log(log_both, "center edge weight:  %d\n", j.weight);
    if (j.conf_out != nullptr) *static_cast<double*>(j.conf_out) = conf;
    if (j.weight_out != nullptr) *static_cast<std::int32_t*>(j.weight_out) = j.weight;
    if (j.info) {
        if (!opkit::reserve(op.c, record_bytes)) return fail(st, msg::allocation, 0, "Memory allocation failed");
        std::uint8_t* r = op.c.buffer;
        std::uint64_t bits = 0;
        std::memcpy(&bits, &conf, 8);
        // Written byte by byte, lowest first, so the record is the same on hosts of either byte
        // order: the confidence in bytes 0 to 7, the weight in 8 to 11. A weight of 3 ends the
        // record with 3, 0, 0, 0.
        for (int k = 0; k < 8; ++k) r[k] = std::uint8_t(bits >> (8 * k));
        const std::uint32_t w = std::uint32_t(j.weight);
        for (int k = 0; k < 4; ++k) r[8 + k] = std::uint8_t(w >> (8 * k));
        if (QEngSetChunk(op.c.out_list, 0, r, int(record_bytes), 1) != 1)
            return fail(st, msg::chunks, 0, "Error setting output chunk.");
    }
    if (QEngSetChunkFlags(op.c.out_list, 0, QENG_CHUNK_LAST) != 1)
        return fail(st, msg::chunks, 0, "Error setting output chunk.");
    return 1;
}

int process(QEngState* st) {
    return guarded(
        [&]() -> int {
            DetectOp& op = op_of(st);
            Detect& j = *op.j;
            void* d = nullptr;
            int bytes = 0, lines = 0;
            // Empties the output and clears its flags first, so a call that returns early does not
            // offer the previous chunk again.
            QEngSetChunk(op.c.out_list, 0, nullptr, 0, 0);
            QEngSetChunkFlags(op.c.out_list, 0, 0);
            if (QEngGetChunk(st->inChunks, 0, &d, &bytes, &lines) != 1)
                return fail(st, msg::chunks, 0, "%s:  Error getting input chunk.", op_name);
            if (lines <= 0 || j.seen >= j.height) return 1;
            // The band rows are sized from the header: a chunk whose lines are shorter than
            // its scanlines would be read past.
            const std::size_t stride = bytes > 0 ? std::size_t(bytes) / std::size_t(lines) : 0;
            if (d == nullptr || stride < j.line_bytes)
                return fail(st, msg::processing, 0, "%s: Unexpected chunk layout.", op_name);
            const auto* data = static_cast<const std::uint8_t*>(d);
            // Lines beyond the header's height are ignored: with 96 of 100 rows seen, a chunk of 8
            // lines contributes 4.
            const int take = int(std::min<std::uint32_t>(std::uint32_t(lines), j.height - j.seen));
            if (j.pass) {
                const std::size_t out_bytes = std::size_t(take) * j.line_bytes;
                // The chunk size is handed over as an int further down, so a larger product is
                // refused before the cast.
                if (out_bytes > 2147483647u || !opkit::reserve(op.c, out_bytes))
                    return fail(st, msg::allocation, 0, "Memory allocation failed");
            }
            for (int k = 0; k < take; ++k, ++j.seen) {
                const std::uint8_t* line = data + std::size_t(k) * stride;
                const int row = int(j.seen);
                auto keep = [&](std::vector<std::uint8_t>& r) { std::memcpy(r.data(), line, j.line_bytes); };
                if (j.open_row < 0) {
                    // Bands open at rows 3, 11, 19 and so on, and close five rows later, so one is
                    // finished before the next begins and a single set of buffers is enough. A
                    // height of 24 gives two bands, opening at rows 3 and 11.
                    if (row >= 3 && (row - 3) % 8 == 0 && (row - 3) / 8 < j.bands) {
                        j.open_row = row;
                        keep(j.a);
                    }
                } else if (row == j.open_row + 1) {
                    keep(j.b);
                } else if (row == j.open_row + 4) {
                    keep(j.c);
                } else if (row == j.open_row + 5) {
                    keep(j.d);
                    add_band(j);
                    j.open_row = -1;
                }
                // Input lines lie stride bytes apart, output lines line_bytes apart, so any
                // padding at the line ends is dropped.
                if (j.pass) std::memcpy(op.c.buffer + std::size_t(k) * j.line_bytes, line, j.line_bytes);
            }
            if (j.pass && QEngSetChunk(op.c.out_list, 0, op.c.buffer, int(std::size_t(take) * j.line_bytes), take) != 1)
                return fail(st, msg::chunks, 0, "Error setting output chunk.");
            if (j.seen >= j.height && !j.frame.done) {
                j.frame.done = true;
                return complete(st, op);
            }
            return 1;
        },
        [&](bool out_of_memory) {
            return out_of_memory ? fail(st, msg::allocation, 0, "Memory allocation failed")
                                 : fail(st, msg::processing, 0, "%s: Unexpected internal failure.", op_name);
        });
}

int make_info_header(QEngState* st, DetectOp& op) {
    return AnalyzerInfoHeader(st, msg::allocation, record_bytes, {"\"confidence:f\"", "\"weight:i\""}, &op.c.headers[0]);
}

int init(DetectOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = op_name;
    op.j = std::make_unique<Detect>();
    Detect& j = *op.j;
    AnalyzerFrame& f = j.frame;
    if (opkit::parse_args(argv, jpegdetect_args,
                          {{&f.has_config, &j.config_name},
                           {&f.has_log, &j.log_name},
                           {&j.has_conf, &j.conf_out},
                           {&j.has_weight, &j.weight_out},
                           {&f.debug},
                           {&f.has_log_fd, &f.log_fd},
                           {&j.has_input, &j.input},
                           {&j.pass},
                           {&j.info}}) != 1)
        return fail(st, msg::arguments, -1, "Error parsing argument vector");
    if (!j.pass && !j.info) j.info = 1;
    // Both given: the image passes on, as the classic analysis needs it.
    if (j.pass) j.info = 0;
    // An argument that was not given leaves a null pointer, the one thing complete tests before
    // writing through it.
    if (!j.has_conf) j.conf_out = nullptr;
    if (!j.has_weight) j.weight_out = nullptr;
    if (!j.has_input) return fail(st, msg::headers, -1, "Did not receieve an input header");
    auto** list = static_cast<QEngHeaderStruct**>(j.input);
    if (list == nullptr || list[0] == nullptr) return fail(st, msg::headers, -1, "Recieved an invalid input header");
    const QEngHeaderStruct& h = *list[0];
    if (h.type != QENG_HDR_TYPE_INTERNAL) return fail(st, msg::input_format, -1, "Image is non-QEngine type");
    if (h.compression != 0) return fail(st, msg::input_format, -1, "Image is not uncompressed");
    if (h.interleave != QENG_INTERLEAVE_SCANLINE && h.interleave != QENG_INTERLEAVE_PIXEL)
        return fail(st, msg::input_format, -1, "Image is not in pixel or scanline interleave format");
    const std::uint64_t parts = std::uint64_t(h.imageParts) + h.maskParts + h.extraParts;
    const bool pixel = h.interleave == QENG_INTERLEAVE_PIXEL;
    // The bands read samples where the header says they lie: lines that cannot hold them
    // are refused rather than read past.
    opkit::Layout lay;  // the line's bytes (its parts are 1 to 36 by now)
    if (const int r = opkit::accept(st, nullptr, h, jpegdetect_input, lay); r != 1) return r;
    j.width = h.dims[0];
    j.height = h.dims[1];
    j.step = pixel ? std::size_t(parts) : 1;
    j.line_bytes = lay.total_bytes;
    // Three-part images are measured on their second part alone: one byte into each pixel, or
    // behind the first part's whole line in scanline interleave. Other images use the first part.
    j.channel = h.imageParts == 3 ? (pixel ? 1 : h.bytesPerLine[0]) : 0;
    const bool short_lines = pixel ? lay.total_bytes < std::uint64_t(j.width) * parts
                                   : h.bytesPerLine[0] < j.width || (h.imageParts == 3 && h.bytesPerLine[1] < j.width);
    if (short_lines)
        return fail(st, msg::input_format, -1, "Image is not grayLinear or rgbLinear");
    // The last block row is left out because row 8 of a band belongs to the block below. Height
    // 100 gives 11 bands, the last using rows 83 to 88. Testing for 8 first keeps the unsigned
    // subtraction from wrapping.
    j.bands = j.height >= 8 ? int((j.height - 8) / 8) : 0;
    j.columns = j.width >= 8 ? int((j.width - 8) / 8) : 0;
    if (j.pass) {
        op.c.headers[0] = h.copy != nullptr ? h.copy(&h) : nullptr;
        if (op.c.headers[0] == nullptr) return fail(st, msg::allocation, -1, "Unable to allocate an output header");
    } else if (const int r = make_info_header(st, op); r != 1) {
        return r;
    }
    try {
        // Each buffer holds a full scanline, as process copies line_bytes into it whatever the
        // interleave.
        for (auto* r : {&j.a, &j.b, &j.c, &j.d}) r->assign(j.line_bytes, 0);
    } catch (const std::bad_alloc&) {
        return fail(st, msg::allocation, -1, "Memory allocation failed");
    }
    f.has_config = f.has_config && j.config_name;
    f.has_log = f.has_log && j.log_name;
    if (f.has_config) f.config_name = j.config_name.get();
    if (f.has_log) f.log_name = j.log_name.get();
    if (const int r = f.open_log(st, false, j.pass != 0); r != 1) return r;
    {
        AnalyzerConfig cfg;
        f.read_config("aie.dat", cfg);
        // complete indexes three limits and four map entries without checking, so the counts asked
        // for here must match it.
        j.limits = cfg.reals("sigma_jpeg_detect", 1.0, 3);
        j.map = cfg.reals("sigma_jpeg_map", 1.0, 4);
    }
    f.banner("/* JPEG Analysis                        */\n");
    return 1;
}

}  // namespace

extern const QEngFuncDesc jpegdetect_descriptor =
    opkit::Describe("jpegdetect", "QEngJPEGDetect", QEngJPEGDetect)
        .args(jpegdetect_args)
        .color_spaces(jpegdetect_spaces)
        .bit_depths(jpegdetect_depths)
        .outputs(-1)
        .synchronous(false)
        .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
        .about("determines if an image has been jpeg compressed", "file://${QE_RELEASE}/doc/xml/qeng/jpegdetect.xml")
        .categories(jpegdetect_categories);

}  // namespace imgforge::enhance

extern "C" IMGFORGE_API int QEngJPEGDetect(QEngArgv argv, QEngState** state) {
    using namespace imgforge::enhance;
    return imgforge::opkit::run_chunk_op<DetectOp>(state, process, [&](DetectOp& op) { return init(op, argv); });
}
