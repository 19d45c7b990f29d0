// pseudo: colours a grey image without touching its pixels. It builds a 256-entry RGB
// colormap from (level, red, green, blue) records and hands the image on as a mapped one,
// so that every grey level shows the colour of the first record at or above it. Exports
// the init point QEngPseudo.
//
// The records come from a text file, one "level red green blue" a line (at most 256, up to
// the first line that does not give four integers), or inline: "colors:#i" holds "levels:i"
// records of four integers each, in the file's order.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "core/platform/files.h"
#include "ops/colour/maps.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "qeng_shape.h"

namespace imgforge::colour_ops {
namespace {

using Record = std::array<std::int32_t, 4>;  // level, red, green, blue
constexpr std::size_t max_records = 256;

struct PseudoOp {
    opkit::OpHead head;
    QEngHeaderStruct* outs[2];  // the output header, kept for the shape
};

// The records of a file, a line each, up to the first line that is not one; false when it
// cannot be opened. A line is read in pieces of at most 511 characters, as a 512-byte line
// buffer takes it, and each piece counts as a line.
bool read_records(const char* path, std::vector<Record>& records) {
    const auto text = read_small_file(path);
    if (!text) return false;
    char line[512];
    for (std::size_t at = 0; records.size() < max_records && at < text->size();) {
        std::size_t n = 0;
        while (n + 1 < sizeof line && at < text->size()) {
            line[n++] = (*text)[at++];
            if (line[n - 1] == '\n') break;
        }
        line[n] = '\0';
        Record r;
        if (std::sscanf(line, "%d %d %d %d", &r[0], &r[1], &r[2], &r[3]) != 4) break;
        records.push_back(r);
    }
    return true;
}

const char* const pseudo_parsed[] = {"file:s", "colors:#i", "levels:i", "input:h", nullptr};
const char* const pseudo_formats[] = {"photometry(grayLinear)", nullptr};
const char* const pseudo_categories[] = {"miscellaneous", nullptr};
const opkit::InputRules pseudo_rules = opkit::InputRules()
                                           .photometry_text("Input image must be gray color", {QENG_COLOR_GRAY_LINEAR})
                                           .under(msg::processing);

int init(PseudoOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    int has_file = 0, has_colors = 0, has_levels = 0, levels = 0, has_input = 0;
    opkit::Text file;
    opkit::List<int> colors;
    void* input = nullptr;
    if (opkit::parse_args(argv, pseudo_parsed,
                          {{&has_file, &file}, {&has_colors, &colors}, {&has_levels, &levels}, {&has_input, &input}}) != 1)
        return fail(st, msg::arguments, -1, "Error parsing arguments.");
    if (count_headers(has_input ? input : nullptr) != 1) return fail(st, msg::headers, -1, "Requires only one input header.");
    QEngHeaderStruct* in = static_cast<QEngHeaderStruct**>(input)[0];
    opkit::Layout layout;
    if (const int r = opkit::accept(st, pseudo_formats, *in, pseudo_rules, layout); r != 1) return r;

    std::vector<Record> records;
    if (has_file && file) {
        if (!read_records(file.get(), records))
            return fail(st, msg::arguments, -1, "pseudo: unable to load colors file <%s>", file.get());
    } else if (has_colors) {
        // Without "levels" no record is taken; a count past the list takes what it holds.
        const std::size_t count = has_levels && levels > 0 ? std::min<std::size_t>(std::size_t(levels), max_records) : 0;
        const std::vector<int> v(colors.begin(), colors.end());
        for (std::size_t r = 0; r < count && 4 * r + 3 < v.size(); ++r)
            records.push_back({v[4 * r], v[4 * r + 1], v[4 * r + 2], v[4 * r + 3]});
    } else {
        return fail(st, msg::arguments, -1, "pseudo: No color mapping defined");
    }
    std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& c) { return a[0] < c[0]; });

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return fail(st, msg::allocation, -1, "Error copying input header.");
    std::vector<std::int32_t> values(256 * 3, 0);
    int next = 0;
    for (const Record& r : records)
        for (; next <= r[0] && next < 256; ++next)
            for (int c = 0; c < 3; ++c) values[std::size_t(next) * 3 + std::size_t(c)] = r[std::size_t(c) + 1];
    ColormapPtr cm(QEngAllocColormap());
    if (!cm || QEngSetColormapData(cm.get(), 256, 3, nullptr, nullptr, values.data(), 1) != 1)
        return fail(st, msg::allocation, -1, "Could not allocate colormap.");
    if (QEngSaveColormap(out, cm.get()) != 1) return fail(st, msg::allocation, -1, "Error saving colormap to output header.");
    out->photometry = QENG_COLOR_BUILD_MAP;
    op.outs[0] = out;
    op.outs[1] = nullptr;
    return QEBase_NOPWH(b, static_cast<QEngHeaderStruct**>(input), op.outs, 1);
}

}  // namespace

extern "C" IMGFORGE_API int QEngPseudo(QEngArgv argv, QEngState** state) {
    return opkit::run_op<PseudoOp>(state, "pseudo", {}, [&](PseudoOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc pseudo_descriptor = opkit::Describe("pseudo", "QEngPseudo", QEngPseudo)
                                                  .args(pseudo_parsed)
                                                  .synchronous(false)
                                                  .interleaves(0xf)
                                                  .formats(pseudo_formats)
                                                  .about("pseudo-color colorization on grayLinear imagery", nullptr)
                                                  .categories(pseudo_categories);

}  // namespace imgforge::colour_ops
