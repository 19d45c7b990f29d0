// The tomap operation: maps an 8-bit red, green and blue image to 8-bit indices into a
// colormap the caller gives (a table in memory or a colormap text file), each pixel taking
// the nearest entry by the sum of squared differences, the lowest index winning a tie. On
// the plain state record. Exports the init point QEngTomap.
//
// The squared differences come from 256 tables of 256 entries. The search visits the
// entries in order of red, outwards from the pixel's red, and stops in each direction once
// the red difference alone passes the best distance found: the same entry as a scan of the
// whole map, since an entry left unvisited is strictly farther than the best, and ties are
// settled by index wherever they are met.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "core/platform/files.h"
#include "ops/colour/maps.h"
#include "ops/colour/nearest_entry.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_layout.h"
#include "qeng_state.h"

namespace imgforge::colour_ops {
namespace {

constexpr int max_entries = 256;
constexpr int file_line_bytes = 256;  // longer lines go on as the next line

struct TomapOp {
    opkit::ChunkOp c;
    std::uint32_t width, height, lines_done;
    opkit::Layout in, out;
    std::size_t image_bytes;  // the three image lines of an input line
    int entries;
    std::uint8_t table[max_entries][3];
    colour::NearestEntry nearest;
};

TomapOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<TomapOp*>(st)); }

void map_line(const TomapOp& op, const unsigned char* in, unsigned char* out) {
    const unsigned char* r = in;
    const unsigned char* g = r + op.in.line_bytes[0];
    const unsigned char* b = g + op.in.line_bytes[1];
    unsigned last_r = 256, last_g = 0, last_b = 0, last = 0;
    for (std::size_t x = 0; x < op.width; ++x) {
        if (r[x] != last_r || g[x] != last_g || b[x] != last_b) {  // runs of one colour search once
            last_r = r[x];
            last_g = g[x];
            last_b = b[x];
            last = op.nearest.find(last_r, last_g, last_b);
        }
        out[x] = static_cast<unsigned char>(last);
    }
    std::memset(out + op.width, 0, op.out.line_bytes[0] - op.width);
    std::size_t in_at = op.image_bytes, out_at = op.out.line_bytes[0];
    for (unsigned s = 3; s < op.in.separations; ++s) {
        const std::size_t ib = op.in.line_bytes[s], ob = op.out.line_bytes[s - 2];
        std::memcpy(out + out_at, in + in_at, std::min(ib, ob));
        if (ob > ib) std::memset(out + out_at + ib, 0, ob - ib);
        in_at += ib;
        out_at += ob;
    }
}

int tomap_process(QEngState* st) {
    TomapOp& op = op_of(st);
    const QEngChunk in = op.c.in_chunk;
    if (in.lines < 0 || in.bytes < 0 || (in.lines > 0 && in.data == nullptr) ||
        std::uint64_t(in.lines) * op.in.total_bytes > std::uint64_t(in.bytes))
        return fail(st, msg::chunks, 0, "QEngTomap: Error getting input chunk.");
    const std::uint64_t need = std::uint64_t(in.lines) * op.out.total_bytes;
    QEngChunk& out = op.c.out_chunk;
    if (need > 0x7fffffffu) return fail(st, msg::chunks, 0, "QEngTomap: Error setting output chunk.");
    if (!opkit::reserve(op.c, std::max<std::size_t>(static_cast<std::size_t>(need), 1)))
        return fail(st, msg::allocation, 0, "QEngTomap: Error allocating output buffer (%llu bytes)",
                    static_cast<unsigned long long>(need));
    for (int l = 0; l < in.lines; ++l)
        map_line(op, in.data + std::size_t(l) * op.in.total_bytes, op.c.buffer + std::size_t(l) * op.out.total_bytes);
    op.lines_done += static_cast<std::uint32_t>(in.lines);
    out = QEngChunk{};
    out.data = op.c.buffer;
    out.bytes = static_cast<int>(need);
    out.lines = in.lines;
    if (op.lines_done >= op.height || (in.flags & QENG_CHUNK_LAST) != 0) out.flags = QENG_CHUNK_LAST;
    return 1;
}

// The unsigned decimal numbers at the start of a line, separated by white space, each
// modulo 256; at most three are taken.
int line_numbers(const char* line, std::uint8_t (&v)[3]) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    int n = 0;
    const char* p = line;
    while (n < 3) {
        while (space(*p)) ++p;
        if (*p < '0' || *p > '9') break;
        unsigned value = 0;
        for (; *p >= '0' && *p <= '9'; ++p) value = (value * 10 + unsigned(*p - '0')) % 256;
        if (*p != '\0' && !space(*p)) break;  // "12,13" is not two numbers
        v[n++] = static_cast<std::uint8_t>(value);
    }
    return n;
}

int read_colormap_file(TomapOp& op, QEngState* st, const char* name) {
    // A folder opens and reads as no entries.
    const SmallFile file = read_small_file_checked(name);
    if (file.fault == SmallFile::Fault::open)
        return opkit::refuse(st, msg::file_open, "QEngTomap: Error opening colormap file");
    TextLines lines(file.bytes, file_line_bytes);
    std::string line;
    bool ended = false;
    op.entries = 0;
    while (op.entries < max_entries && lines.next(line, ended)) {
        std::uint8_t v[3];
        if (line_numbers(line.c_str(), v) < 3)
            return opkit::refuse(st, msg::processing, "QEngTomap: Invalid number of columns in colormap file");
        std::memcpy(op.table[op.entries++], v, 3);
    }
    if (op.entries == 0) return opkit::refuse(st, msg::processing, "QEngTomap: The colormap file holds no entries");
    return 1;
}

const char* const tomap_args[] = {"cmap:s", "colormap:v", "length:i", "input:h", "debug:", nullptr};
const char* const tomap_spaces[] = {"rgbLinear", "srgb", "genrgb", nullptr};
const int tomap_depths[] = {8, -1};
const char* const tomap_categories[] = {"quantizers", "mapping", nullptr};

int init(TomapOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = "QEngTomap";
    using opkit::refuse;
    int has_cmap = 0, has_colormap = 0, has_length = 0, has_input = 0, debug = 0, length = 0;
    opkit::Text cmap;
    void* colormap = nullptr;
    void* input = nullptr;
    if (opkit::parse_args(argv, tomap_args,
                          {{&has_cmap, &cmap}, {&has_colormap, &colormap}, {&has_length, &length},
                           {&has_input, &input}, {&debug}}) != 1)
        return refuse(st, msg::arguments, "QEngTomap:  Error parsing arguments.");
    const int headers = has_input ? count_headers(input) : 0;
    if (headers == 0) return refuse(st, msg::headers, "QEngTomap:  Requires input headers.");
    if (headers != 1) return fail(st, msg::headers, -1, "QEngTomap:  Expected 1 headers but got %d.", headers);
    QEngHeaderStruct* in = static_cast<QEngHeaderStruct**>(input)[0];

    const char* const formats[] = {"interleave(scanline) pad(*)", nullptr};
    // The image's own checks come first; the part count's, whose text names the count, after.
    const opkit::InputRules image_rules =
        opkit::InputRules()
            .type_text(opkit::header_type(QENG_HDR_TYPE_INTERNAL), "QEngTomap: Image is non-QEngine type")
            .dimensions_text("QEngTomap:  Expected two-dimensional image")
            .interleave_text("QEngTomap:  Needs scanline interleave")
            .compression_text("QEngTomap:  Needs uncompressed image")
            .own_text("QEngTomap: Image must have a bit depth of 8 bits.",
                      [](const QEngHeaderStruct& h) { return h.bitsPerSample[0] == 8; })
            .own_text("QEngTomap: All input image channels must have the same bit depths.",
                      [](const QEngHeaderStruct& h) {
                          for (unsigned p = 1; p < h.imageParts && p < QENG_HDR_MAX_PARTS; ++p)
                              if (h.bitsPerSample[p] != 8) return false;
                          return true;
                      });
    if (const int r = opkit::accept(st, formats, *in, image_rules, op.in); r != 1) return r;
    // Red, green and blue are read from three image lines: anything else would be read
    // past or beside them.
    if (in->imageParts != 3)
        return fail(st, msg::input_format, -1, "QEngTomap: Image must have 3 image parts (red, green, blue), not %u.",
                    in->imageParts);
    const opkit::InputRules refusals =
        opkit::InputRules()
            .parts_text("QEngTomap: Image has %llu parts; at most %d are taken.")
            .line_bytes_text("QEngTomap: Line bytes of the input do not hold its pixels");
    if (const int r = opkit::accept(st, formats, *in, refusals, op.in); r != 1) return r;

    if (has_cmap) {
        if (const int r = read_colormap_file(op, st, cmap.get()); r != 1) return r;
    } else {
        if (!has_colormap || colormap == nullptr) return refuse(st, msg::arguments, "QEngTomap: A colormap must be given");
        if (!has_length) return refuse(st, msg::arguments, "QEngTomap: The length must be given");
        // Indices are 8 bits: a table of more entries cannot be told apart.
        if (length < 1 || length > max_entries)
            return fail(st, msg::arguments, -1, "QEngTomap: The length must be 1 to %d, not %d.", max_entries, length);
        op.entries = length;
        std::memcpy(op.table, colormap, std::size_t(length) * 3);
    }

    op.width = in->dims[0];
    op.height = in->dims[1];
    op.image_bytes = op.in.line_bytes[0] + op.in.line_bytes[1] + op.in.line_bytes[2];
    QEngHeaderStruct* out = in->copy != nullptr ? in->copy(in) : nullptr;
    if (out == nullptr) return refuse(st, msg::allocation, "QEngTomap:  Error creating output headers.");
    op.c.headers[0] = out;
    unsigned depths[QENG_HDR_MAX_PARTS] = {8};
    for (unsigned p = 3; p < op.in.parts; ++p) depths[p - 2] = op.in.depths[p];
    const char* model = QEngClr2Str(in->photometry);
    out->imageParts = 1;
    if (!opkit::lay_out(*out, depths, op.width, 0, op.out))
        return refuse(st, msg::input_format, "QEngTomap: Line of the output is too long");
    out->photometry = QENG_COLOR_BUILD_MAP;
    std::int32_t values[max_entries * 3];
    for (int i = 0; i < op.entries * 3; ++i) values[i] = op.table[i / 3][i % 3];
    ColormapPtr cm(QEngAllocColormap());
    if (!cm) throw std::bad_alloc();
    const int set = QEngSetColormapData(cm.get(), op.entries, 3, nullptr, model, values, 1);
    if (set < 0) throw std::bad_alloc();
    if (set != 1 || QEngSaveColormap(out, cm.get()) != 1)
        return refuse(st, msg::processing, "QEngTomap: Error setting colormap");
    opkit::size_chunks(*out, *in, op.in.total_bytes, op.out.total_bytes);

    op.nearest.build(op.table, op.entries);
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngTomap(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<TomapOp>(state, tomap_process, [&](TomapOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc tomap_descriptor = opkit::Describe("tomap", "QEngTomap", QEngTomap)
                                                 .args(tomap_args)
                                                 .color_spaces(tomap_spaces)
                                                 .bit_depths(tomap_depths)
                                                 .synchronous(false)
                                                 .interleaves(1)
                                                 .about("maps a 24bit color image to 8bits using supplied map", nullptr)
                                                 .categories(tomap_categories);

}  // namespace imgforge::colour_ops
