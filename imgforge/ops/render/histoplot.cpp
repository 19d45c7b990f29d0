// The histoplot operation: the "histogram" field of an INFO record drawn as an 8-bit grey
// picture, black bars rising from the bottom on white. Exports the init point
// QEngHistoPlot.
//
// Records are read until the one to plot; its bars go into a table of one height per plot
// column (the tallest bar where several bins share a column), from which the lines follow.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_shape.h"

namespace imgforge::render {

namespace {

using opkit::refuse;

// The entries pair by position with the variable lists that init hands to parse_args, so an option
// added here needs its list at the same place there.
const char* const parsed_args[] = {"size:ii", "sep:i", "debug:", "input:h", nullptr};
const char* const histoplot_formats[] = {"image(*) mask(*) omega(*) interleave(pixel,scanline) pad(*)", nullptr};
const char* const histoplot_categories[] = {"histogram", nullptr};

struct HistoPlotOp {
    opkit::OpHead head;
    int has_sep, sep;
    int width, height;
    opkit::InfoBinding fields[2];  // separation, histogram
    // Sized to the plot width in init; begin_image clears it and plot only raises its entries.
    std::vector<std::int32_t> columns;
    // Set by the first record drawn. It stops the search for records and lets work start on the
    // rows.
    bool plotted;
    std::uint32_t row;
};

HistoPlotOp& op_of(QEBase* b) { return opkit::op_of<HistoPlotOp>(b); }

// Starts each image afresh. The heights must go back to 0 because plot merges with max, so bars
// left from an earlier image would show through lower ones.
int begin_image(QEBase* b) {
    HistoPlotOp& op = op_of(b);
    op.plotted = false;
    op.row = 0;
    std::fill(op.columns.begin(), op.columns.end(), 0);
    return 1;
}

// Value k of a field, copied bytewise because nothing here guarantees that the offset is aligned
// for a 32-bit load. The caller keeps k below f.count: k = 3 reads the four bytes from offset +
// 12.
std::int32_t value_at(const unsigned char* record, const opkit::InfoBinding& f, int k) {
    std::int32_t v;
    std::memcpy(&v, record + f.offset + 4 * std::size_t(k), 4);
    return v;
}

// The record's bars: one bin count per bin, scaled so the largest reaches the top row; a
// largest count of 1 or less scales by H - 1 alone. Bars are held to the plot.
void plot(HistoPlotOp& op, const unsigned char* record) {
    const opkit::InfoBinding& h = op.fields[1];
    const int bins = h.count;
    // Starting from 0 means a histogram of zeros leaves most at 0, and the divisor below then
    // becomes 1 rather than -1.
    std::int32_t most = 0;
    for (int j = 0; j < bins; ++j) most = std::max(most, value_at(record, h, j));
    // With a height of 100 and a largest count of 11, top is 99 and the divisor 10: a count of 5
    // gives a bar of 50 rows, while 11 gives 109.4 and is cut to 100.
    const double top = double(op.height - 1), divisor = most > 1 ? double(most - 1) : 1.0;
    for (int j = 0; j < bins; ++j) {
        const double bar = std::clamp(top * value_at(record, h, j) / divisor + 0.5, 0.0, double(op.height));
        // Spreads the bins so that the first lands on column 0 and the last on column width - 1.
        // Three bins over five columns go to 0, 2 and 4; columns 1 and 3 get no bar and stay
        // white.
        const int c = bins > 1 ? int(double(op.width - 1) * j / (bins - 1) + 0.5) : 0;
        std::int32_t& entry = op.columns[std::size_t(std::clamp(c, 0, op.width - 1))];
        entry = std::max(entry, std::int32_t(bar));
    }
}

// Input and output advance separately: a call takes in every record it is offered, and rows come
// out once a bar table exists. The rows may be spread over several calls, with op.row holding the
// place.
int work(QEBase* b, unsigned char** in_lines, unsigned in_count, unsigned* in_held, unsigned* in_consumed,
         unsigned char** out_lines, unsigned out_count, unsigned*, unsigned* out_produced) {
    HistoPlotOp& op = op_of(b);
    // Without a sep argument the first record is drawn. Records after the drawn one are consumed
    // without being looked at.
    for (unsigned j = 0; j < in_count && !op.plotted; ++j)
        if (!op.has_sep || value_at(in_lines[j], op.fields[0], 0) == op.sep) {
            plot(op, in_lines[j]);
            op.plotted = true;
        }
    *in_consumed = in_count;
    *in_held = 0;
    unsigned made = 0;
    if (op.plotted)
        for (; made < out_count && op.row < std::uint32_t(op.height); ++made, ++op.row) {
            unsigned char* line = out_lines[made];
            // A signed copy, so that the comparison with height minus bar is made in signed
            // arithmetic.
            const std::int64_t r = op.row;
            // At height 100 a bar of 30 leaves rows 0 to 69 white and makes rows 70 to 99 black.
            for (int c = 0; c < op.width; ++c) line[c] = r < op.height - op.columns[std::size_t(c)] ? 255 : 0;
        }
    *out_produced = made;
    return 1;
}

int init(HistoPlotOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    int has_size = 0, debug = 0, has_input = 0;
    int size[2] = {};
    void* input = nullptr;
    if (opkit::parse_args(argv, parsed_args,
                          {{&has_size, &size[0], &size[1]}, {&op.has_sep, &op.sep}, {&debug}, {&has_input, &input}}) != 1)
        return refuse(st, msg::arguments, "Error parsing arguments.");
    if (!has_input || input == nullptr) return refuse(st, msg::headers, "Requires input headers.");
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    int count = 0;
    while (headers[count] != nullptr) ++count;
    if (count != 1) return fail(st, msg::headers, -1, "Expected 1 headers but got %d.", count);
    QEngHeaderStruct& in = *headers[0];
    // The order here fixes the indices used elsewhere: fields[0] is the separation, fields[1] the
    // histogram.
    static const char* const names[] = {"separation", "histogram"};
    if (const int r = opkit::bind_info_fields(st, "", in, names, 2, op.fields); r != 1) return r;
    // Type and count are checked because value_at reads four bytes per value without a test of its
    // own. The separation field is required even when no sep is given.
    if (!op.fields[0].found || op.fields[0].type != 'i' || op.fields[0].count < 1)
        return refuse(st, msg::input_format, "Error no integer separation field found.");
    if (!op.fields[1].found || op.fields[1].type != 'i' || op.fields[1].count < 1)
        return refuse(st, msg::input_format, "Error no integer histogram field found.");
    // Without a size the plot is square with one column per bin, so 256 bins give 256 x 256.
    op.width = has_size ? size[0] : op.fields[1].count;
    op.height = has_size ? size[1] : op.fields[1].count;
    if (op.width < 1 || op.height < 1) return fail(st, msg::arguments, -1, "Invalid size %d x %d.", op.width, op.height);

    QEHdrMethods methods{};
    if (QEHdrGetManager_Str("internal", "2.1", &methods) != 1)
        return refuse(st, msg::allocation, "Error getting header manager.");
    QEngHeaderStruct* made = nullptr;
    if (QEHdrCreateHeader(methods, &made) != 1 || made == nullptr) return refuse(st, msg::processing, "Error creating header.");
    op.head.out_header = made;
    QEngHeaderStruct& h = *made;
    h.dimCount = 2;
    h.dims[0] = std::uint32_t(op.width);
    h.dims[1] = std::uint32_t(op.height);
    h.imageParts = 1;
    h.maskParts = 0;
    h.extraParts = 0;
    h.bitsPerSample[0] = 8;
    h.bytesPerLine[0] = std::uint32_t(op.width);
    h.alignment = 0;
    h.interleave = QENG_INTERLEAVE_SCANLINE;
    h.compression = 0;
    h.photometry = QENG_COLOR_GRAY_LINEAR;
    h.minimumChunk = std::uint32_t(op.width);
    // Asks for 32 lines at a time, or a single line where 32 times the width would pass
    // 0x7fffffff.
    h.preferredChunk = op.width <= 0x7fffffff / 32 ? std::uint32_t(op.width) * 32 : std::uint32_t(op.width);
    // Must have its full length before the first image, since begin_image clears the table without
    // resizing it.
    op.columns.assign(std::size_t(op.width), 0);
    b->workCallback.svisvo = work;
    return QEBase_SVISVO(b, &in, made, 0);
}

}  // namespace

extern "C" IMGFORGE_API int QEngHistoPlot(QEngArgv argv, QEngState** state) {
    return opkit::run_op<HistoPlotOp>(state, "QEngHistoPlot", {begin_image},
                                      [&](HistoPlotOp& op) { return init(op, argv); });
}

namespace {
constexpr int scanline_and_pixel = QENG_DESC_SCANLINE | QENG_DESC_PIXEL;
}  // namespace

extern const QEngFuncDesc histoplot_descriptor = opkit::Describe("histoplot", "QEngHistoPlot", QEngHistoPlot)
                                                     .args(parsed_args)
                                                     .inputs(1)
                                                     .synchronous(false)
                                                     .interleaves(scanline_and_pixel)
                                                     .formats(histoplot_formats)
                                                     .about("converts a histogram into an image of the plotted histogram",
                                                            "file://${QE_RELEASE}/doc/xml/qeng/histoplot.xml")
                                                     .categories(histoplot_categories);

}  // namespace imgforge::render
