// The degif operation: a mapped image (8-bit indices into a map of at most 256 colours)
// back to continuous tone. Every pixel takes its entry's colour; in the interior the colour
// is a weighted mean over the 3 x 3 neighbourhood in which only neighbours close enough to
// the centre take part, so a palette's dither smooths back into tones while edges between
// colours stay sharp. Exports the init point QEngDeGIF.
//
// How close is close enough comes from the map itself, once: the spacings between its grey
// levels, or channel by channel between its colours, weighted by how often they occur. One
// input runs on the window shape (the row above, the centre row, the row below); with an
// information header beside the image, the vector shape offers lines as they come and the
// operation keeps the row above itself, so both forms give the same lines. An image that
// is not mapped passes unchanged.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "core/colour/colormap.h"
#include "core/colour/photometry.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "ops/colour/degif.h"
#include "ops/colour/maps.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "qeng_shape.h"

namespace imgforge::colour_ops {

DegifLimits degif_limits(const std::int32_t (*table)[3], int entries) {
    DegifLimits lim;
    std::vector<int> grey;
    std::vector<const std::int32_t*> colour;
    for (int i = 0; i < 256; ++i) {
        const std::int32_t* e = table[i];
        if (e[0] == 0 && e[1] == 0 && e[2] == 0) continue;  // black entries and the empty slots
        if (e[0] == e[1] && e[1] == e[2])
            grey.push_back(e[0]);
        else
            colour.push_back(e);
    }
    // The spacing with the largest weight (count times spacing; the higher wins ties, so 255
    // when none weighs) and the largest spacing that occurs, each at least 32.
    const auto spacings = [](const std::vector<int>& sorted, int& weighted, int& largest) {
        unsigned bins[256] = {};
        int previous = 0;
        for (int v : sorted) {
            bins[std::clamp(v - previous, 0, 255)] += 1;
            previous = v;
        }
        int best = 255, high = 0;
        unsigned best_weight = 0;
        for (int k = 255; k >= 0; --k) {
            const unsigned w = bins[k] * unsigned(k);
            if (w > best_weight) {
                best_weight = w;
                best = k;
            }
            if (w > 0 && high == 0) high = k;
        }
        weighted = std::max(best, 32);
        largest = std::max(high, 32);
    };
    std::sort(grey.begin(), grey.end());
    int grey_weighted = 32, grey_largest = 32;
    spacings(grey, grey_weighted, grey_largest);
    for (int c = 0; c < 3; ++c) {
        std::vector<int> values;
        for (const std::int32_t* e : colour) values.push_back(e[c]);
        std::sort(values.begin(), values.end());
        int weighted = 32, largest = 32;
        spacings(values, weighted, largest);
        const bool all_grey = int(grey.size()) == entries;
        lim.near[c] = all_grey ? grey_largest : largest;
        lim.step[c] = all_grey ? grey_weighted : weighted;
        lim.busy[c] = 2 * lim.near[c];
    }
    return lim;
}

namespace {

// A neighbourhood's colour as filtered: the eight neighbours' indices row-major in ring.
struct DegifCached {
    std::uint64_t ring;
    std::uint8_t centre;
    bool filled;
    std::uint8_t rgb[3];
};
constexpr unsigned cache_bits = 16;

struct DegifOp {
    opkit::OpHead head;
    opkit::Layout in, out;
    bool pass;          // not mapped
    bool transparency;  // a mask plane made from the transparent index
    bool pixel_out;
    int transparent;
    int entries;                    // of the map
    unsigned mask, extra;           // the input's mask and extra parts
    std::int32_t table[256][3];     // the map's colours, by index
    DegifLimits lim;
    bool info_form, ready;
    unsigned info_index;
    QEngHeaderStruct* ins[2];
    QEngHeaderStruct* outs[1];
    std::uint32_t height, line;     // lines of the image; the next output line
    std::uint32_t first_offered;    // the image line the vector shape offers first
    std::uint32_t lines_seen, lines_filtered;
    std::vector<DegifCached> cache;  // 2^cache_bits slots, by a hash of the neighbourhood
};

DegifOp& op_of(QEBase* b) { return opkit::op_of<DegifOp>(b); }

int begin_image(QEBase* b) {
    DegifOp& op = op_of(b);
    op.lines_seen = op.lines_filtered = 0;
    op.line = op.first_offered = 0;
    return 1;
}

// Where the samples of a row lie: the index of pixel x, the other samples after it.
struct RowView {
    const unsigned char* row;
    std::size_t stride;  // bytes between indices
    unsigned at(std::size_t x) const { return row[x * stride]; }
};

// The mean of the neighbours close enough to the centre (the middle of n, row-major), by
// the limits of each channel.
void filter_pixel(const DegifOp& op, const unsigned (&n)[9], int (&result)[3]) {
    const DegifLimits& lim = op.lim;
    int v[3][9];
    int upper[3], lower[3];
    bool smooth = false;
    int weight = 2;
    for (int c = 0; c < 3; ++c) {
        int lo = 1 << 30, hi = -(1 << 30);
        for (int k = 0; k < 9; ++k) {
            v[c][k] = op.table[n[k]][c];
            lo = std::min(lo, v[c][k]);
            hi = std::max(hi, v[c][k]);
        }
        const int range = hi - lo, x = v[c][4];
        if (range < lim.busy[c]) {
            upper[c] = lower[c] = lim.near[c];
            smooth = true;
            weight = 4;
        } else if (range == lim.busy[c]) {
            upper[c] = lower[c] = lim.step[c];
            smooth = false;
            weight = 2;
        } else {
            smooth = false;
            weight = 2;
            // Which side of an edge the centre lies on, from the corners that share its value.
            bool below = false, not_below = false;
            const int ul = v[c][0], up = v[c][1], ur = v[c][2], left = v[c][3], right = v[c][5];
            const int dl = v[c][6], down = v[c][7], dr = v[c][8];
            const auto mark = [&](bool holds, int neighbour) {
                if (!holds) return;
                if (x < neighbour) below = true; else not_below = true;
            };
            mark(ul == x && ur == x, up);
            mark(ul == x && dl == x, left);
            mark(ur == x && dr == x, right);
            mark(dl == x && dr == x, down);
            if (!below && !not_below) below = not_below = true;
            upper[c] = below ? lim.step[c] : 0;
            lower[c] = not_below ? lim.step[c] : 0;
        }
    }
    int sum[3], count[3];
    for (int c = 0; c < 3; ++c) {
        sum[c] = weight * v[c][4];
        count[c] = weight;
    }
    for (int k = 0; k < 9; ++k) {
        if (k == 4) continue;
        if (smooth) {
            int close = 0;
            for (int c = 0; c < 3; ++c) close += std::abs(v[c][k] - v[c][4]) <= lim.step[c] ? 1 : 0;
            if (close >= 2) {
                for (int c = 0; c < 3; ++c) {
                    sum[c] += v[c][k];
                    count[c] += 1;
                }
                continue;
            }
        }
        for (int c = 0; c < 3; ++c) {
            const int d = v[c][k] - v[c][4];
            if ((d >= 0 && d <= upper[c]) || (d < 0 && -d <= lower[c])) {
                sum[c] += v[c][k];
                count[c] += 1;
            }
        }
    }
    // The integer part of sum / count + 0.5, in integers: both are positive.
    for (int c = 0; c < 3; ++c) result[c] = (2 * sum[c] + count[c]) / (2 * count[c]);
}

// Converts one line: above and below are null past the image's edges.
void convert_line(DegifOp& op, const unsigned char* above, const unsigned char* centre, const unsigned char* below,
                  unsigned char* out) {
    const std::size_t width = op.in.pixels;
    const std::size_t stride = op.in.pixel_interleave() ? op.in.parts : 1;
    const RowView up{above, stride}, mid{centre, stride}, down{below, stride};
    const std::uint32_t y = op.lines_seen++;
    const bool plain_line = y < 2 || y + 1 >= op.height || above == nullptr || below == nullptr || width <= 2;
    if (!plain_line) ++op.lines_filtered;
    // The colour of each pixel, three channels; the other samples follow.
    const unsigned samples = op.pixel_out ? op.out.parts : 1;
    std::size_t plane_at[3] = {0, op.out.line_bytes[0], op.out.line_bytes[0] + op.out.line_bytes[1]};
    auto put = [&](std::size_t x, const int (&rgb)[3]) {
        for (int c = 0; c < 3; ++c) {
            const auto v = static_cast<unsigned char>(rgb[c]);
            if (op.pixel_out)
                out[x * samples + unsigned(c)] = v;
            else
                out[plane_at[c] + x] = v;
        }
    };
    for (std::size_t x = 0; x < width; ++x) {
        const unsigned i = mid.at(x);
        int rgb[3] = {op.table[i][0] & 0xff, op.table[i][1] & 0xff, op.table[i][2] & 0xff};
        if (!plain_line && x > 0 && x + 1 < width) {
            const unsigned n[9] = {up.at(x - 1),  up.at(x),  up.at(x + 1),  mid.at(x - 1), i,
                                   mid.at(x + 1), down.at(x - 1), down.at(x), down.at(x + 1)};
            // The colour is a function of the nine indices alone, so a neighbourhood met
            // before is looked up; dither repeats its few patterns all over a page.
            std::uint64_t ring = 0;
            for (int k : {0, 1, 2, 3, 5, 6, 7, 8}) ring = ring << 8 | n[k];
            DegifCached& slot = op.cache[std::size_t(((ring ^ i) * 0x9e3779b97f4a7c15ull) >> (64 - cache_bits))];
            if (slot.filled && slot.ring == ring && slot.centre == i) {
                for (int c = 0; c < 3; ++c) rgb[c] = slot.rgb[c];
            } else {
                // A pixel among its own colour stays that colour; only edges and dither are weighed.
                if (std::any_of(std::begin(n), std::end(n), [i](unsigned k) { return k != i; })) filter_pixel(op, n, rgb);
                slot = DegifCached{ring, std::uint8_t(i), true, {std::uint8_t(rgb[0]), std::uint8_t(rgb[1]), std::uint8_t(rgb[2])}};
            }
        }
        put(x, rgb);
    }
    // Mask and extra samples: from the transparent index, or copied from the input.
    if (op.pixel_out) {
        for (std::size_t x = 0; x < width; ++x) {
            unsigned char* o = out + x * samples + 3;
            if (op.transparency) *o++ = int(mid.at(x)) == op.transparent ? 0 : 255;
            for (unsigned k = 1; k < stride; ++k) *o++ = centre[x * stride + k];
        }
        const std::size_t used = width * samples;
        std::memset(out + used, 0, op.out.total_bytes - used);
        return;
    }
    for (int c = 0; c < 3; ++c) std::memset(out + plane_at[c] + width, 0, op.out.line_bytes[c] - width);
    std::size_t at = plane_at[2] + op.out.line_bytes[2];
    unsigned s = 3;
    if (op.transparency) {
        for (std::size_t x = 0; x < width; ++x) out[at + x] = int(mid.at(x)) == op.transparent ? 0 : 255;
        std::memset(out + at + width, 0, op.out.line_bytes[s] - width);
        at += op.out.line_bytes[s++];
    }
    std::size_t in_at = op.in.line_bytes[0];
    for (unsigned p = 1; p < op.in.separations; ++p, ++s) {
        const std::size_t keep = std::min(op.in.line_bytes[p], op.out.line_bytes[s]);
        std::memcpy(out + at, centre + in_at, keep);
        std::memset(out + at + keep, 0, op.out.line_bytes[s] - keep);
        in_at += op.in.line_bytes[p];
        at += op.out.line_bytes[s];
    }
}

int window_work(QEBase* b, unsigned char** window, unsigned char* out) {
    convert_line(op_of(b), window[0], window[1], window[2], out);
    return 1;
}

// The two-input form: lines come as the vector shape offers them. The row above the next
// output line is held back (offered again), so every output line sees its three rows.
int vector_work(QEBase* b, unsigned char*** in_lines, unsigned* in_counts, unsigned* in_held, unsigned* in_consumed,
                unsigned char*** out_lines, unsigned* out_counts, unsigned*, unsigned* out_produced) {
    DegifOp& op = op_of(b);
    const unsigned info = op.info_index, image = 1 - info;
    if (!op.ready && in_counts[info] > 0) {
        if (!op.pass) op.lim = degif_limits(op.table, op.entries);
        op.ready = true;
    }
    in_consumed[info] = in_counts[info];
    in_held[info] = 0;
    unsigned made = 0;
    unsigned char** lines = in_lines[image];
    const unsigned count = in_counts[image];
    while (op.ready && made < out_counts[0] && op.line < op.height) {
        const std::uint32_t y = op.line, base = op.first_offered;
        const bool last = y + 1 >= op.height;
        if (y - base >= count || (!last && y + 1 - base >= count)) break;  // the row below has not come
        unsigned char* o = out_lines[0][made++];
        if (op.pass)
            std::memcpy(o, lines[y - base], op.in.total_bytes);
        else
            convert_line(op, y > 0 ? lines[y - 1 - base] : nullptr, lines[y - base], last ? nullptr : lines[y + 1 - base], o);
        ++op.line;
    }
    // Keep the row above the next line (none for the first); lines past it stay offered.
    const std::uint32_t keep_from = op.line > 0 ? op.line - 1 : 0;
    const unsigned done = std::min<std::uint32_t>(count, keep_from - std::min(keep_from, op.first_offered));
    in_consumed[image] = done;
    in_held[image] = count - done;
    op.first_offered += done;
    out_produced[0] = made;
    return 1;
}

const char* const degif_args[] = {"input:h", nullptr};
const char* const degif_spaces[] = {"rgblinear", "graylinear", "buildmap.rgblinear", nullptr};
const int degif_depths[] = {8, -1};
const char* const degif_categories[] = {"filter", "mapping", nullptr};
const char* const info_fields[] = {"sigma", "spacing", "centerWeight"};
const char* const info_refusals[] = {"Error parsing sigma field, should be a single integer.",
                                     "Error parsing spacing field, should be a single integer.",
                                     "Error parsing centerWeight field, should be a single integer."};

// The image header's checks and, for a mapped image, its map into the colour table.
int take_image(DegifOp& op, QEngHeaderStruct* in, QEngColor& photometry) {
    QEngState* st = &op.head.base.state;
    using opkit::refuse;
    if (in->dimCount < 2 || in->dims[0] == 0 || in->dims[1] == 0)
        return refuse(st, msg::input_format, "Expected two-dimensional image");
    if (in->compression != 0) return refuse(st, msg::input_format, "Needs uncompressed image");
    if (in->bitsPerSample[0] != 8) return refuse(st, msg::input_format, "Image must have a bit depth of 8 bits.");
    const opkit::Refusals refusals = {0, nullptr, nullptr, "Image is not in scanline or pixel interleave format",
                                      "Image has %llu parts; at most %d are taken.", nullptr, nullptr, nullptr,
                                      nullptr, "Line bytes of the input do not hold its pixels"};
    const char* const formats[] = {"interleave(scanline,pixel)", nullptr};
    if (const int r = opkit::accept(st, formats, *in, refusals, op.in); r != 1) return r;
    op.height = in->dims[1];
    photometry = static_cast<QEngColor>(in->photometry);
    if (in->photometry != QENG_COLOR_BUILD_MAP) {
        op.pass = true;
        return 1;
    }
    if (in->imageParts != 1) return refuse(st, msg::input_format, "Image should have only one separation");
    QEngColormap* loaded = nullptr;
    const int got = colour::load_colormap(in, &loaded);
    ColormapPtr cm(loaded);
    if (got < 0) throw std::bad_alloc();
    int entries = 0, channels = 0;
    const char* model = nullptr;
    const std::int32_t* values = nullptr;
    if (got != 1) return refuse(st, msg::input_format, "Error retrieving colormap.");
    if (QEngGetColormapData(cm.get(), &entries, &channels, nullptr, &model, &values, nullptr) != 1 || values == nullptr)
        return refuse(st, msg::input_format, "Error handling colormap.");
    // The colour table has a slot for each of 256 indices and three channels: a larger map
    // would overrun it, and another channel count leave it empty.
    if (channels != 3 || entries < 1 || entries > 256)
        return refuse(st, msg::input_format, "Colormaps must have three channels and at most 256 entries.");
    for (int i = 0; i < entries; ++i)
        for (int c = 0; c < 3; ++c) op.table[i][c] = values[std::size_t(i) * 3 + std::size_t(c)] & 0xff;
    op.mask = in->maskParts;
    op.extra = in->extraParts;
    long t = -1;
    op.transparency = in->maskParts == 0 && transparent_index(in, t);
    op.transparent = op.transparency ? int(std::clamp(t, -1L, 256L)) : -1;
    op.entries = entries;
    photometry = model != nullptr ? QEngStr2Clr(model) : QENG_COLOR_RGB_LINEAR;
    return 1;
}

int make_output(DegifOp& op, QEngHeaderStruct* in, QEngColor photometry) {
    QEngState* st = &op.head.base.state;
    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "Error copying input header.");
    if (op.pass) {
        op.out = op.in;
        return 1;
    }
    const bool single = op.in.parts == 1;
    op.pixel_out = !single && in->interleave == QENG_INTERLEAVE_PIXEL;
    const unsigned m = op.transparency ? 1 : op.mask;
    unsigned depths[QENG_HDR_MAX_PARTS] = {8, 8, 8};
    unsigned k = 3;
    if (op.transparency) depths[k++] = 8;
    for (unsigned p = 1; p < op.in.parts && k < QENG_HDR_MAX_PARTS; ++p) depths[k++] = op.pixel_out ? 8 : op.in.depths[p];
    if (std::uint64_t{3} + m + op.extra > QENG_HDR_MAX_PARTS)
        return opkit::refuse(st, msg::input_format, "Image has too many parts for its colours.");
    out->imageParts = 3;
    out->maskParts = m;
    out->extraParts = op.extra;
    out->interleave = op.pixel_out ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE;
    out->photometry = photometry;
    if (!opkit::lay_out(*out, depths, op.in.pixels, in->alignment, op.out))
        return opkit::refuse(st, msg::input_format, "Line of the output is too long");
    for (const char* key : {"map", "model", "values", "transparency"}) colour::photo_delete(out, key);
    opkit::size_chunks(*out, *in, op.in.total_bytes, op.out.total_bytes);
    return 1;
}

int init(DegifOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    using opkit::refuse;
    int has_input = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, degif_args, {{&has_input, &input}}) != 1)
        return refuse(st, msg::arguments, "Error parsing arguments.");
    const int inputs = count_headers(has_input ? input : nullptr);
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    if (inputs != 1 && inputs != 2) return refuse(st, msg::headers, "Requires one input header, or two with info object.");
    QEngHeaderStruct* in = headers[0];
    if (inputs == 2) {
        if (headers[0]->type == QENG_HDR_TYPE_INFO)
            op.info_index = 0;
        else if (headers[1]->type == QENG_HDR_TYPE_INFO)
            op.info_index = 1;
        else
            return refuse(st, msg::input_format, "One of the inputs must be an INFO type");
        op.info_form = true;
        in = headers[1 - op.info_index];
    }
    QEngColor photometry = QENG_COLOR_UNKNOWN;
    if (const int r = take_image(op, in, photometry); r != 1) return r;
    if (op.info_form) {
        // The fields are checked only: their values do not enter the smoothing.
        opkit::InfoBinding bound[3];
        if (const int r = opkit::bind_info_fields(st, "", *headers[op.info_index], info_fields, 3, bound); r != 1)
            return r;
        for (int k = 0; k < 3; ++k)
            if (bound[k].found && (bound[k].count != 1 || bound[k].type != 'f'))
                return refuse(st, msg::input_format, info_refusals[k]);
    } else if (!op.pass) {
        op.lim = degif_limits(op.table, op.entries);
    }
    if (const int r = make_output(op, in, photometry); r != 1) return r;
    if (!op.pass) op.cache.assign(std::size_t{1} << cache_bits, DegifCached{});
    if (op.info_form) {
        op.ins[0] = headers[0];
        op.ins[1] = headers[1];
        op.outs[0] = op.head.out_header;
        b->workCallback.mvimvo = vector_work;
        return QEBase_MVIMVO(b, op.ins, 2, op.outs, 1);
    }
    if (op.pass) return QEBase_NOPWH(b, headers, &op.head.out_header, 1);
    b->workCallback.window = window_work;
    return QEBase_WINDOW(b, in, op.head.out_header, 3, 1);
}

}  // namespace

extern "C" IMGFORGE_API int QEngDeGIF(QEngArgv argv, QEngState** state) {
    return opkit::run_op<DegifOp>(state, "degif", {begin_image}, [&](DegifOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc degif_descriptor = opkit::Describe("degif", "QEngDeGIF", QEngDeGIF)
                                                 .args(degif_args)
                                                 .color_spaces(degif_spaces)
                                                 .bit_depths(degif_depths)
                                                 .inputs(-1)
                                                 .synchronous(false)
                                                 .interleaves(3)
                                                 .about("used to convert mapped images to continuous", nullptr)
                                                 .categories(degif_categories);

}  // namespace imgforge::colour_ops
