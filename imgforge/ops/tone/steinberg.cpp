// The steinberg operation: an 8-bit red, green and blue image diffused onto a colour map
// the caller gives (in memory or as a text file): each pixel takes the nearest entry after
// its neighbours' error is added, and passes its own error on, split Floyd-Steinberg
// fashion or sent whole to one neighbour drawn at random. The output is one 8-bit index
// plane, with the mask and extra planes kept. A plain state that takes whole input chunks.
// Exports the init point QEngSteinberg.
//
// The nearest entry is searched among the entries sorted by red, outwards from the
// value's red, stopping in each direction once the red distance alone passes the best:
// an entry left unvisited is strictly farther, and ties are settled by index wherever
// they are met, so the lowest index still wins.
#include "steinberg.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "core/platform/files.h"
#include "ops/colour/nearest_entry.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_layout.h"

namespace imgforge::tone {
namespace {

// Turns three colour planes into one plane of map indices by error diffusion, line by line.
// steinberg_init checks the input, loads the map, lays out the output header and builds the
// nearest-entry search; steinberg_process then runs diffuse_line on each line of a chunk and
// copies the remaining planes behind the indices. The error rows and the line count live in the
// operation, so an image may be split over several chunks, and restart clears them when its last
// line is done. The random mode draws from this generator state, which each thread has for itself
// and engine_srand sets.
thread_local std::uint32_t rand_state = 1;

constexpr int max_entries = 256;
constexpr unsigned max_parts = QENG_HDR_MAX_PARTS;

// No format line is given: each check the kit makes from one (the interleave, the depths)
// is the operation's own here.
const opkit::InputRules steinberg_rules =
    opkit::InputRules()
        .type_text(opkit::header_type(QENG_HDR_TYPE_INTERNAL), "QEngSteinberg: Image is non-QEngine type")
        .dimensions_text("QEngSteinberg:  Expected two-dimensional image", {true})
        .own_text("QEngSteinberg:  Needs scanline interleave",
                  [](const QEngHeaderStruct& h) { return h.interleave == QENG_INTERLEAVE_SCANLINE; })
        .compression_text("QEngSteinberg:  Needs uncompressed image")
        .own_text("QEngSteinberg: Image must have a bit depth of 8 bits.",
                  [](const QEngHeaderStruct& h) { return h.bitsPerSample[0] == 8; })
        .own_text("QEngSteinberg: All input image channels must have the same bit depths.",
                  [](const QEngHeaderStruct& h) {
                      // Bounded by max_parts as well, so this check does not rely on the part
                      // count having been tested already.
                      for (unsigned p = 1; p < h.imageParts && p < max_parts; ++p)
                          if (h.bitsPerSample[p] != h.bitsPerSample[p - 1]) return false;
                      return true;
                  })
        // Red, green and blue are read from three image planes.
        .own_text("QEngSteinberg: Image must have three image parts (red, green, blue).",
                  [](const QEngHeaderStruct& h) { return h.imageParts == 3; })
        .own_text("QEngSteinberg: Image has more than 36 parts.", [](const QEngHeaderStruct& h) {
            // Summed in 64 bits so that huge counts cannot wrap to a small total. The per-part
            // arrays of SteinbergOp have max_parts entries and depend on this limit.
            return std::uint64_t{h.imageParts} + h.maskParts + h.extraParts <= max_parts;
        });

struct ColormapFree {
    void operator()(QEngColormap* c) const noexcept {
        if (c != nullptr && c->free != nullptr) c->free(c);
    }
};

// steinberg_process casts the state pointer to this type, so the ChunkOp must stay the first
// member. The operation has to arrive zeroed: steinberg_init adds to in_line without clearing it
// first, and lines starts at 0 without being set there.
struct SteinbergOp {
    opkit::ChunkOp c;
    int debug;
    int has_cmap;
    opkit::Text cmap;
    int has_colormap;
    void* colormap;
    int has_length;
    int length;
    int random;
    int has_input;
    void* input;

    int entries;
    std::uint8_t map[max_entries][3];
    std::uint32_t width, height;
    std::uint32_t lines;  // of the current image
    std::size_t in_bytes[max_parts], out_bytes[max_parts];
    unsigned parts;
    std::size_t in_line, out_line, image_bytes;
    colour::NearestEntry nearest;
    // The two sets swap roles with the parity of lines: one holds the error for the current line
    // while the other collects it for the next. Each row has width + 2 entries, so the shares sent
    // below-left of the first pixel and below-right of the last land in entries 0 and width + 1,
    // which are not read back.
    std::vector<std::int32_t> err[2][3];  // error rows: entry j for pixel j - 1
};

// Maps one line to indices and leaves its error for the line below. It takes its place in the
// image from op.lines, so the caller must raise that after each call.
template <bool Random>
void diffuse_line(SteinbergOp& op, const unsigned char* in, unsigned char* out) {
    const int p = int(op.lines & 1);
    const unsigned char* plane[3] = {in, in + op.in_bytes[0], in + op.in_bytes[0] + op.in_bytes[1]};
    std::int32_t* next[3];
    const std::int32_t* here[3];
    for (int k = 0; k < 3; ++k) {
        next[k] = op.err[p][k].data();
        here[k] = op.err[1 - p][k].data();
        if (Random) {
            // A random share can be added to any entry the line reaches, so the whole row must be
            // cleared of its old error first.
            std::fill(op.err[p][k].begin(), op.err[p][k].end(), 0);
        } else {
            // Clearing two entries is enough here: pixel j assigns entry j + 2 before later pixels
            // add to it, which overwrites the old error there.
            next[k][0] = 0;
            next[k][1] = 0;
        }
    }
    // The error moving right starts at zero on each line, and what the last pixel sends right is
    // dropped.
    std::int32_t carry[3] = {0, 0, 0};
    for (std::size_t j = 0; j < op.width; ++j) {
        int v[3];
        // The clamp keeps the search arguments within 0 to 255. A sample of 250 with 4 from above
        // and 3 from the left would be 257 and becomes 255; the error below is taken from the
        // clamped value, so the excess 2 is lost.
        for (int k = 0; k < 3; ++k) v[k] = std::clamp(int(plane[k][j]) + here[k][j + 1] + carry[k], 0, 255);
        const unsigned i = op.nearest.find(unsigned(v[0]), unsigned(v[1]), unsigned(v[2]));
        out[j] = static_cast<unsigned char>(i);
        std::int32_t e[3];
        for (int k = 0; k < 3; ++k) e[k] = v[k] - op.map[i][k];
        if (!Random) {
            for (int k = 0; k < 3; ++k) {
                // The divisions truncate towards zero, and the last share takes the remainder so
                // that the four add up to the error. An error of 10 gives 4 right, 1 below-left, 3
                // below and 2 below-right; -10 gives the same shares negated.
                const std::int32_t right = 7 * e[k] / 16, below_left = 3 * e[k] / 16, below = 5 * e[k] / 16;
                carry[k] = right;
                next[k][j] += below_left;
                next[k][j + 1] += below;
                // This must stay an assignment: entry j + 2 still holds error from two lines
                // before.
                next[k][j + 2] = e[k] - below - below_left - right;
            }
            continue;
        }
        // Of 16 draws, 0 goes below-right, 1 to 3 below-left, 4 to 8 below and 9 to 15 right,
        // which are the weights 1, 3, 5 and 7 of the fixed split. One draw serves all three
        // colours, so a pixel's error moves as a whole.
        const int r = engine_rand() & 15;
        const std::size_t at = r == 0 ? j + 2 : r <= 3 ? j : j + 1;
        for (int k = 0; k < 3; ++k) {
            carry[k] = r >= 9 ? e[k] : 0;
            if (r < 9) next[k][at] += e[k];
        }
    }
}

void restart(SteinbergOp& op) {
    op.lines = 0;
    for (auto& set : op.err)
        for (auto& row : set) std::fill(row.begin(), row.end(), 0);
}

int steinberg_process(QEngState* st) {
    auto& op = *reinterpret_cast<SteinbergOp*>(st);
    const QEngChunk in = op.c.in_chunk;
    QEngChunk& out = op.c.out_chunk;
    out = QEngChunk{};
    // The sign tests come first because the product below casts the counts to unsigned.
    if (in.lines < 0 || in.bytes < 0 || (in.lines > 0 && in.data == nullptr) ||
        std::uint64_t(in.lines) * op.in_line > std::uint64_t(in.bytes))
        return fail(st, msg::chunks, 0, "QEngSteinberg:  Error getting input chunk.");
    const std::uint64_t need = std::uint64_t(in.lines) * op.out_line;
    // The output chunk's byte count is an int, so a larger size could not be stored in it.
    if (need > 0x7fffffffu) return fail(st, msg::chunks, 0, "QEngSteinberg:  Error setting output chunk.");
    // A chunk without lines still asks for one byte.
    if (!opkit::reserve(op.c, std::max<std::size_t>(std::size_t(need), 1)))
        return fail(st, msg::allocation, 0, "QEngSteinberg: Error allocating the output buffer.");
    for (int l = 0; l < in.lines; ++l) {
        const unsigned char* src = in.data + std::size_t(l) * op.in_line;
        unsigned char* dst = op.c.buffer + std::size_t(l) * op.out_line;
        if (op.random)
            diffuse_line<true>(op, src, dst);
        else
            diffuse_line<false>(op, src, dst);
        // Clears the padding after the indices, so no stale buffer bytes go out.
        std::memset(dst + op.width, 0, op.out_bytes[0] - op.width);
        std::size_t in_at = op.image_bytes, out_at = op.out_bytes[0];
        // Input part s becomes output part s - 2, since three colour planes shrink to one. The
        // copy takes the output's line length while the source advances by the input's, so lines
        // may be padded differently on the two sides.
        for (unsigned s = 3; s < op.parts; ++s) {
            std::memcpy(dst + out_at, src + in_at, op.out_bytes[s - 2]);
            in_at += op.in_bytes[s];
            out_at += op.out_bytes[s - 2];
        }
        // Each image of a stream starts without error.
        if (++op.lines == op.height) restart(op);
    }
    out.data = op.c.buffer;
    out.bytes = int(need);
    out.lines = in.lines;
    out.flags = in.flags & (QENG_CHUNK_LAST | QENG_CHUNK_END_IMAGE);
    return 1;
}

// Reads the map: lines of red, green and blue, up to the first empty line or 256 entries.
int read_map_file(SteinbergOp& op, QEngState* st, const char* name) {
    // A folder opens and reads as no entries.
    const SmallFile file = read_small_file_checked(name);
    if (file.fault == SmallFile::Fault::open)
        return opkit::refuse(st, msg::file_open, "QEngSteinberg: Error opening colormap file");
    const std::string& text = file.bytes;
    op.entries = 0;
    std::size_t at = 0;
    // Lines after the 256th entry are ignored. A file that yields no entries still returns 1 here;
    // steinberg_init refuses it by its count.
    while (op.entries < max_entries && at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        // Without this, a blank line ending in a carriage return would not count as empty and
        // would be refused instead of ending the map.
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        if (line.empty()) break;
        unsigned short v[3];
        // Text after the third number is ignored.
        if (std::sscanf(line.c_str(), "%hu %hu %hu", &v[0], &v[1], &v[2]) != 3)
            return opkit::refuse(st, msg::processing, "QEngSteinberg: Invalid number of columns in colormap file");
        for (int k = 0; k < 3; ++k) op.map[op.entries][k] = static_cast<std::uint8_t>(v[k]);
        ++op.entries;
    }
    return 1;
}

// Counts up to the null that ends the list; a null list counts as 0.
int count_headers(void* list) {
    int n = 0;
    for (auto** h = static_cast<QEngHeaderStruct**>(list); h != nullptr && h[n] != nullptr; ++n) {
    }
    return n;
}

const char* const steinberg_args[] = {"cmap:s", "colormap:v", "length:i", "random:", "input:h", nullptr};
// Adds debug to the advertised list above. The destinations in steinberg_init follow this order,
// not that of steinberg_args.
const char* const steinberg_parse[] = {"cmap:s", "colormap:v", "length:i", "random:", "input:h", "debug:", nullptr};
const char* const steinberg_spaces[] = {"rgbLinear", "srgb", "genrgb", nullptr};
const int steinberg_depths[] = {8, -1};
const char* const steinberg_categories[] = {"quantizers", "mapping", nullptr};

int steinberg_init(SteinbergOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = "QEngSteinberg";
    using opkit::refuse;
    if (opkit::parse_args(argv, steinberg_parse,
                          {{&op.has_cmap, &op.cmap},
                           {&op.has_colormap, &op.colormap},
                           {&op.has_length, &op.length},
                           {&op.random},
                           {&op.has_input, &op.input},
                           {&op.debug}}) != 1)
        return refuse(st, msg::arguments, "QEngSteinberg:  Error parsing arguments.");
    if (!op.has_input || op.input == nullptr) return refuse(st, msg::headers, "QEngSteinberg:  Requires input headers.");
    if (const int n = count_headers(op.input); n != 1)
        return fail(st, msg::headers, -1, "QEngSteinberg:  Expected 1 headers but got %d.", n);
    QEngHeaderStruct* in = static_cast<QEngHeaderStruct**>(op.input)[0];

    opkit::Layout in_layout;
    // Must pass before the loop below, which indexes fixed arrays by part.
    if (const int r = opkit::accept(st, nullptr, *in, steinberg_rules, in_layout); r != 1) return r;
    const std::uint64_t parts = std::uint64_t{in->imageParts} + in->maskParts + in->extraParts;
    op.parts = unsigned(parts);
    op.width = in->dims[0];
    op.height = in->dims[1];
    for (unsigned p = 0; p < op.parts; ++p) {
        op.in_bytes[p] = in->bytesPerLine[p];
        op.in_line += op.in_bytes[p];
        // A line needs its bits rounded up to whole bytes: 10 pixels take 2 bytes at 1 bit and 10
        // at 8 bits. Longer, padded lines are accepted.
        if (op.in_bytes[p] < (std::uint64_t{op.width} * in->bitsPerSample[p] + 7) / 8)
            return refuse(st, msg::input_format, "QEngSteinberg: Line bytes of the input do not hold its pixels.");
    }
    op.image_bytes = op.in_bytes[0] + op.in_bytes[1] + op.in_bytes[2];

    // The file wins when both sources are given, and length is then not looked at.
    if (op.has_cmap) {
        if (const int r = read_map_file(op, st, op.cmap.get()); r != 1) return r;
    } else {
        if (!op.has_colormap || op.colormap == nullptr) return refuse(st, msg::arguments, "QEngSteinberg: A colormap must be given");
        if (!op.has_length) return refuse(st, msg::arguments, "QEngSteinberg: The length must be given");
        op.entries = op.length;
        // Copies only a length that fits op.map; any other is left for the entry check below to
        // refuse. The caller's memory must hold three bytes per entry, packed as red, green, blue.
        if (op.length >= 1 && op.length <= max_entries)
            std::memcpy(op.map, op.colormap, std::size_t(op.length) * 3);
    }
    // Indices are 8 bits: more entries could not be told apart, and none maps nothing.
    if (op.entries < 1 || op.entries > max_entries)
        return fail(st, msg::arguments, -1, "QEngSteinberg: The colormap must have 1 to %d entries, not %d.", max_entries,
                    op.entries);

    // Starting from a copy keeps the fields that are not rewritten below.
    QEngHeaderStruct* out = in->copy != nullptr ? in->copy(in) : nullptr;
    if (out == nullptr) return refuse(st, msg::allocation, "QEngSteinberg:  Error creating output headers.");
    op.c.headers[0] = out;
    // Output part 0 is the 8-bit index plane; the input's parts from 3 on keep their depths two
    // places lower.
    unsigned depths[max_parts] = {8};
    for (unsigned p = 3; p < op.parts; ++p) depths[p - 2] = in->bitsPerSample[p];
    out->imageParts = 1;
    opkit::Layout layout;
    if (!opkit::lay_out(*out, depths, op.width, 0, layout))
        return refuse(st, msg::input_format, "QEngSteinberg: Line of the output is too long.");
    for (unsigned p = 0; p + 2 < op.parts || p == 0; ++p) op.out_bytes[p] = layout.line_bytes[p];
    op.out_line = layout.total_bytes;
    std::int32_t values[max_entries * 3];
    for (int i = 0; i < op.entries * 3; ++i) values[i] = op.map[i / 3][i % 3];
    std::unique_ptr<QEngColormap, ColormapFree> cm(QEngAllocColormap());
    if (!cm) throw std::bad_alloc();
    // A negative result is treated as running out of memory, any other than 1 as a refusal. On
    // each way out the unique_ptr releases the colormap.
    const int set = QEngSetColormapData(cm.get(), op.entries, 3, nullptr, QEngClr2Str(in->photometry), values, 1);
    if (set < 0) throw std::bad_alloc();
    if (set != 1 || QEngSaveColormap(out, cm.get()) != 1)
        return refuse(st, msg::processing, "QEngSteinberg: Error setting colormap");
    out->photometry = QENG_COLOR_BUILD_MAP;
    opkit::size_chunks(*out, *in, op.in_line, op.out_line);

    // Built only once the entry count is known to be 1 to 256. The index that find returns is used
    // directly on op.map, so the map must not change or be reordered afterwards.
    op.nearest.build(op.map, op.entries);
    for (auto& set_rows : op.err)
        for (auto& row : set_rows) row.assign(std::size_t(op.width) + 2, 0);
    return 1;
}

}  // namespace

// Advances the state modulo 2^32 and returns bits 16 to 30, a value from 0 to 32767. From state 1
// the next state is 2745024 and the result 41, whose low four bits are 9, so diffuse_line would
// send that error right.
int engine_rand() noexcept {
    rand_state = rand_state * 214013u + 2531011u;
    return int((rand_state >> 16) & 0x7fff);
}

// Affects the calling thread alone; the same seed there repeats the same draws.
void engine_srand(unsigned seed) noexcept { rand_state = seed; }

extern "C" IMGFORGE_API int QEngSteinberg(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<SteinbergOp>(state, steinberg_process,
                                            [&](SteinbergOp& op) { return steinberg_init(op, argv); });
}

extern const QEngFuncDesc steinberg_descriptor =
    opkit::Describe("steinberg", "QEngSteinberg", QEngSteinberg)
        .args(steinberg_args)
        .color_spaces(steinberg_spaces)
        .bit_depths(steinberg_depths)
        .synchronous(false)
        .interleaves(QENG_DESC_SCANLINE)
        .about("error diffusion to a give color map", "file://${QE_RELEASE}/doc/xml/qeng/steinberg.xml")
        .categories(steinberg_categories);

}  // namespace imgforge::tone
