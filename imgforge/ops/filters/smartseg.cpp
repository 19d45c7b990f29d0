// The segmentation planes operation smartseg: splits a colour image tagged with the
// awBldWin and nonBackgnd families into the planes of a mixed-raster page: a selector (1
// where the foreground shows), an upper plane (foreground colours, each 8 x 8 block's
// background filled with the mean of its foreground) and a lower plane (background colours,
// foreground pixels filled from their background neighbours). Exports the init point
// QEngSmartSeg.
//
// The planes stream: line-window buffers keep what the next chunk still needs, the last 8
// selector lines (a slide buffer), the lines of the upper band not yet complete (a step
// buffer), and the lower lines not yet final with the two lines above the next one (a
// hybrid buffer). A lower line is final once the line below it has arrived; an upper band
// once its 8 lines have. The chunk that completes the image, or is marked last, flushes
// what is held (an incomplete band unfilled, the last lower line as it came).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "core/byteorder.h"
#include "core/checked.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "qeng_pbuffer.h"
#include "qeng_state.h"
#include "qeng_tags.h"
#include "toolkit/analysis/tag_family.h"

namespace imgforge::filters {
namespace {

constexpr int band_lines = 8;
constexpr int block_pixels = 8;
// Chroma inside this range is near grey: a filled pixel keeps its own.
constexpr int chroma_low = 118, chroma_high = 138;

// A line-window buffer the record owns.
struct Buffer {
    QEngPB pb{};
    bool made = false;
    Buffer() noexcept = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() {
        if (made) QEngFreePB(&pb);
    }
};

// Where a tag lies in an input line: the byte of its channel and the bits that carry it.
struct TagPlace {
    std::size_t offset = 0;
    unsigned char mask = 0, value = 0;
    bool carries(unsigned char byte) const { return (byte & mask) == value; }
};

struct SmartSegOp {
    QEngState state;
    QEngChunk in_chunk;
    QEngChunk out_chunk[3];
    QEngChunk* in_list[2];
    QEngChunk* out_list[4];
    opkit::HeaderList headers;
    opkit::OwnedHeader input;  // the template of the output headers

    int width, height, received;
    std::size_t in_line_bytes;
    int lower_at, selector_at, upper_at;  // output index, -1 when not produced
    std::size_t part_bytes[3];            // line bytes of the three image parts
    std::size_t plane_bytes;              // of an upper or lower line
    TagPlace bld_win, non_backgnd;
    Buffer selector, upper, lower;
};

SmartSegOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<SmartSegOp*>(st)); }

const char* const smartseg_args[] = {"selector:", "upper:", "lower:", "input:h", nullptr};
const char* const smartseg_categories[] = {"segmentor", nullptr};
const int any_depth[] = {-1};

void free_tags(QEngHeaderTags* t) noexcept { QEngReleaseHeaderTags(t); }
using TagSet = opkit::Handle<QEngHeaderTags, free_tags>;

using toolkit::analysis::FamilyNames;

// Selector of one line: foreground where nonBackgnd.yes is and awBldWin.yes is not. The
// places are copied so that the byte stores cannot make them be read again each pixel.
void select_line(const SmartSegOp& op, const unsigned char* in, unsigned char* sel) {
    const TagPlace bw = op.bld_win, nb = op.non_backgnd;
    const unsigned char* bw_at = in + bw.offset;
    const unsigned char* nb_at = in + nb.offset;
    const int w = op.width;
    for (int x = 0; x < w; ++x)
        sel[x] = static_cast<unsigned char>(((bw_at[x] & bw.mask) != bw.value) & ((nb_at[x] & nb.mask) == nb.value));
}

inline std::uint64_t load_word(const unsigned char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// The sum of the eight bytes of x: pairs into 16-bit lanes, then the lanes into the top one.
inline unsigned byte_sum(std::uint64_t x) {
    constexpr std::uint64_t even = 0x00ff00ff00ff00ffu;
    const std::uint64_t pairs = (x & even) + ((x >> 8) & even);
    return unsigned((pairs * 0x0001000100010001u) >> 48);
}

// Fills the background of each 8 x 8 block of a band with the mean of its foreground; a
// block without foreground takes the previous block's means, the first 128. The selector
// holds 0 and 1 only, so a block row of it read as one word says at once whether it is all
// background or all foreground, as most rows of a page are.
void fill_band(const SmartSegOp& op, unsigned char* band, unsigned char* const* sel_lines) {
    static_assert(block_pixels == sizeof(std::uint64_t), "a block row is one word of selector bytes");
    constexpr std::uint64_t all_on = 0x0101010101010101u;
    unsigned char* part[band_lines][3];
    const unsigned char* sel[band_lines];
    for (int y = 0; y < band_lines; ++y) {
        sel[y] = sel_lines[y];
        part[y][0] = band + std::size_t(y) * op.plane_bytes;
        part[y][1] = part[y][0] + op.part_bytes[0];
        part[y][2] = part[y][1] + op.part_bytes[1];
    }
    unsigned mean[3] = {128, 128, 128};
    for (int x0 = 0; x0 + block_pixels <= op.width; x0 += block_pixels) {
        std::uint64_t rows[band_lines];
        unsigned sum0 = 0, sum1 = 0, sum2 = 0, count = 0;
        for (int y = 0; y < band_lines; ++y) {
            std::memcpy(&rows[y], sel[y] + x0, sizeof rows[y]);
            if (rows[y] == 0) continue;
            // The foreground bytes of each part's block row, summed in a word.
            const std::uint64_t keep = rows[y] * 0xffu;
            count += unsigned((rows[y] * all_on) >> 56);
            sum0 += byte_sum(load_word(part[y][0] + x0) & keep);
            sum1 += byte_sum(load_word(part[y][1] + x0) & keep);
            sum2 += byte_sum(load_word(part[y][2] + x0) & keep);
        }
        if (count == block_pixels * band_lines) continue;  // no background to fill
        if (count != 0) {
            mean[0] = sum0 / count;
            mean[1] = sum1 / count;
            mean[2] = sum2 / count;
        }
        for (int y = 0; y < band_lines; ++y) {
            if (rows[y] == all_on) continue;
            const std::uint64_t keep = rows[y] * 0xffu;  // 0xff in each foreground byte
            for (int p = 0; p < 3; ++p) {
                const std::uint64_t m = all_on * mean[p];
                std::uint64_t px;
                std::memcpy(&px, part[y][p] + x0, sizeof px);
                px = (px & keep) | (m & ~keep);
                std::memcpy(part[y][p] + x0, &px, sizeof px);
            }
        }
    }
}

// Truncated quotients by the neighbour counts 1 to 8, as (sum * reciprocal) >> 16: exact for
// every sum below 8 * 256, since the rounding up adds less than 1/8 to the quotient.
constexpr std::uint32_t reciprocal(unsigned n) { return n == 0 ? 0 : (65536u + n - 1) / n; }
constexpr std::uint32_t reciprocals[9] = {reciprocal(0), reciprocal(1), reciprocal(2), reciprocal(3), reciprocal(4),
                                          reciprocal(5), reciprocal(6), reciprocal(7), reciprocal(8)};

// Fills one foreground pixel x of the middle line from its neighbours lo .. hi (x - 1 ..
// x + 1 within the line) that count: the line above from lo to hi, middle x-1 (not at the
// left edge), middle x+1 where it is background, below lo..hi where background. Chroma is
// filled only where it is far from grey.
inline void fill_pixel(const std::size_t (&at)[3], const unsigned char* above, unsigned char* mid,
                       const unsigned char* below, const unsigned char* sel_mid, const unsigned char* sel_below, int x,
                       int lo, int hi, unsigned left, bool has_right) {
    const unsigned right = has_right && sel_mid[x + 1] == 0 ? 1u : 0u;
    unsigned under[3] = {0, 0, 0};
    unsigned count = unsigned(hi - lo + 1) + left + right;
    for (int k = lo; k <= hi; ++k) count += under[k - lo] = sel_below[k] == 0 ? 1u : 0u;
    const std::uint32_t by = reciprocals[count];
    const auto mean_of = [&](std::size_t a) {
        const unsigned char *u = above + a, *m = mid + a, *d = below + a;
        unsigned sum = left * m[lo] + right * m[hi];
        for (int k = lo; k <= hi; ++k) sum += u[k] + under[k - lo] * d[k];
        return static_cast<unsigned char>((sum * by) >> 16);
    };
    const int c1 = mid[at[1] + std::size_t(x)], c2 = mid[at[2] + std::size_t(x)];
    const bool chroma = c1 > chroma_high || c1 < chroma_low || c2 > chroma_high || c2 < chroma_low;
    mid[x] = mean_of(0);
    if (chroma) {
        mid[at[1] + std::size_t(x)] = mean_of(at[1]);
        mid[at[2] + std::size_t(x)] = mean_of(at[2]);
    }
}

// Fills the foreground pixels of the middle line from the background around them: the line
// above (already filled), the pixel to the left (just filled), and the background pixels to
// the right and below, left to right. The selector holds 0 and 1 only, so a word of it has
// a bit for each foreground pixel among eight, and the pixels are reached from the bits.
void fill_middle(const SmartSegOp& op, const unsigned char* above, unsigned char* mid, const unsigned char* below,
                 const unsigned char* sel_mid, const unsigned char* sel_below) {
    const int w = op.width;
    const std::size_t at[3] = {0, op.part_bytes[0], op.part_bytes[0] + op.part_bytes[1]};
    const auto edge = [&](int x) {
        fill_pixel(at, above, mid, below, sel_mid, sel_below, x, std::max(x - 1, 0), std::min(x + 1, w - 1),
                   x > 0 ? 1u : 0u, x < w - 1);
    };
    // Only the first pixel and those after the last whole word can lie on the line's ends.
    if (w > 0 && sel_mid[0] != 0) edge(0);
    int x = 1;
    for (; x + 8 <= w - 1; x += 8) {
        for (std::uint64_t on = load_le64(sel_mid + x); on != 0; on &= on - 1) {
            const int p = x + __builtin_ctzll(on) / 8;
            fill_pixel(at, above, mid, below, sel_mid, sel_below, p, p - 1, p + 1, 1u, true);
        }
    }
    for (; x < w; ++x)
        if (sel_mid[x] != 0) edge(x);
}

int process(QEngState* st) {
    SmartSegOp& op = op_of(st);
    for (int k = 0; k < 3; ++k) op.out_chunk[k] = QEngChunk{};
    void* data = nullptr;
    int bytes = 0, lines = 0;
    if (QEngGetChunk(st->inChunks, 0, &data, &bytes, &lines) != 1 || lines < 0 ||
        (lines > 0 && (data == nullptr || std::uint64_t(bytes) < std::uint64_t(lines) * op.in_line_bytes)))
        return fail(st, msg::chunks, 0, "QEngSmartSeg:  Error getting input image chunk.");
    const bool marked_last = (op.in_chunk.flags & QENG_CHUNK_LAST) != 0;
    const auto* in = static_cast<const unsigned char*>(data);
    const int32_t w = op.width;
    const auto pb_bytes = int32_t(op.plane_bytes);
    QEngPB& sp = op.selector.pb;
    QEngPB& up = op.upper.pb;
    QEngPB& lp = op.lower.pb;
    const bool with_upper = op.upper_at >= 0, with_lower = op.lower_at >= 0;
    if (sp.get(&sp, w, lines) != 1)
        return fail(st, msg::allocation, 0, "QEngSmartSeg:  Error getting internal selector buffers.");
    if (with_lower && lp.get(&lp, pb_bytes, lines) != 1)
        return fail(st, msg::allocation, 0, "QEngSmartSeg:  Error getting internal lower plane buffers.");
    if (with_upper && up.get(&up, pb_bytes, lines) != 1)
        return fail(st, msg::allocation, 0, "QEngSmartSeg:  Error getting internal upper plane buffers.");

    // The eight selector lines of the band being gathered, oldest first, and the selector of
    // the lower lines above and in the middle.
    unsigned char* band_sel[band_lines];
    std::copy(sp.lines, sp.lines + band_lines, band_sel);
    int band_count = up.keptCount;
    unsigned char* band_start = up.keptStart;
    int bands = 0;
    unsigned char* above = with_lower ? lp.lines[0] : nullptr;
    unsigned char* middle = with_lower ? lp.lines[1] : nullptr;
    const unsigned char* sel_above = sp.lines[band_lines - 2];
    const unsigned char* sel_middle = sp.lines[band_lines - 1];
    int processed = 0;
    for (int i = 0; i < lines; ++i) {
        const unsigned char* line = in + std::size_t(i) * op.in_line_bytes;
        unsigned char* sel = sp.writePos + std::size_t(i) * std::size_t(w);
        select_line(op, line, sel);
        if (with_upper) {
            std::move(band_sel + 1, band_sel + band_lines, band_sel);
            band_sel[band_lines - 1] = sel;
            std::memcpy(up.writePos + std::size_t(i) * op.plane_bytes, line, op.plane_bytes);
            if (++band_count == band_lines) {
                fill_band(op, band_start, band_sel);
                band_start += std::size_t(band_lines) * op.plane_bytes;
                band_count = 0;
                ++bands;
            }
        }
        if (with_lower) {
            unsigned char* below = lp.writePos + std::size_t(i) * op.plane_bytes;
            std::memcpy(below, line, op.plane_bytes);
            if (sel_above != nullptr && above != nullptr) {
                fill_middle(op, above, middle, below, sel_middle, sel);
                ++processed;
            }
            above = middle;
            middle = below;
            sel_above = sel_middle;
            sel_middle = sel;
        }
    }
    op.received += lines;
    const bool flush = op.received >= op.height || marked_last;
    const int out_flags = flush ? QENG_CHUNK_LAST : 0;

    if (op.selector_at >= 0) {
        QEngChunk& c = op.out_chunk[op.selector_at];
        c.data = sp.writePos;
        c.bytes = lines * w;
        c.lines = lines;
        c.flags = out_flags;
    }
    if (sp.update(&sp, w, lines) != 1)
        return fail(st, msg::allocation, 0, "QEngSmartSeg:  Error updating internal selector buffers.");
    if (with_lower) {
        const int emit = flush ? lp.keptCount + lines : processed;
        QEngChunk& c = op.out_chunk[op.lower_at];
        c.data = emit > 0 ? lp.keptStart : nullptr;
        c.bytes = emit * pb_bytes;
        c.lines = emit;
        c.flags = out_flags;
        if (lp.update(&lp, pb_bytes, flush ? 0 : lp.keptCount + lines - processed) != 1)
            return fail(st, msg::allocation, 0, "QEngSmartSeg:  Error updating internal lower buffers.");
    }
    if (with_upper) {
        const int emit = flush ? up.keptCount + lines : band_lines * bands;
        QEngChunk& c = op.out_chunk[op.upper_at];
        c.data = emit > 0 ? up.keptStart : nullptr;
        c.bytes = emit * pb_bytes;
        c.lines = emit;
        c.flags = out_flags;
        if (up.update(&up, pb_bytes, flush ? 0 : up.keptCount + lines - band_lines * bands) != 1)
            return fail(st, msg::allocation, 0, "QEngSmartSeg:  Error updating internal upper buffers.");
    }
    if (flush) {
        // A further image starts afresh; the lines handed out stay where they are until the
        // next call.
        op.received = 0;
        sp.reset(&sp);
        if (with_upper) up.reset(&up);
        if (with_lower) lp.reset(&lp);
    }
    return 1;
}

// The output header of a plane: the input's without its header text, and so without tags.
QEngHeaderStruct* plane_header(SmartSegOp& op, bool selector) {
    const QEngHeaderStruct& in = *op.input;
    QEngHeaderStruct* h = in.copy(&in);
    if (h == nullptr) return nullptr;
    if (h->rest != nullptr) QEHdrFree(h->rest);
    h->rest = nullptr;
    const unsigned keep = selector ? 1 : in.imageParts;
    h->maskParts = 0;
    h->extraParts = 0;
    h->imageParts = keep;
    for (unsigned p = keep; p < QENG_HDR_MAX_PARTS; ++p) h->bitsPerSample[p] = h->bytesPerLine[p] = 0;
    if (selector) {
        h->bitsPerSample[0] = 8;
        h->bytesPerLine[0] = std::uint32_t(op.width);
        h->alignment = 0;
        h->photometry = QENG_COLOR_GRAY_LINEAR;
    }
    opkit::size_chunks(*h, in, op.in_line_bytes, selector ? std::uint64_t(op.width) : op.plane_bytes);
    return h;
}

enum class Placed { found, absent, unusable, no_memory };

// Finds where family.yes lies in an input line: unusable when it lies in no 8-bit part that
// holds a byte a pixel.
Placed place_tag(const QEngHeaderStruct& in, const char* family, TagPlace& place) {
    int channel = -1, start = -1, width = -1, value = -1;
    QEngGetOmegaTagUsage(in.rest, family, "yes", &channel, &start, &width, &value);
    // The header places it, yet it could not be read: memory ran out.
    if (channel < 0) return QEngOmegeGetHeaderTagUse(in.rest, family, "yes") != nullptr ? Placed::no_memory : Placed::absent;
    if (std::uint32_t(channel) >= in.extraParts) return Placed::unusable;
    const std::uint32_t part = in.imageParts + in.maskParts + std::uint32_t(channel);
    if (part >= QENG_HDR_MAX_PARTS || in.bitsPerSample[part] != 8 || in.bytesPerLine[part] < in.dims[0])
        return Placed::unusable;
    unsigned char keep = 0;
    QEngTagNameToMaskID(in.rest, family, "yes", &keep, &place.value);
    place.mask = static_cast<unsigned char>(~keep);
    if (place.value == 0) return Placed::no_memory;  // a placed tag's value is never 0
    place.offset = 0;
    for (std::uint32_t p = 0; p < part; ++p) place.offset += in.bytesPerLine[p];
    return Placed::found;
}

int init(SmartSegOp& op, QEngArgv argv) {
    QEngState* st = &op.state;
    op.in_list[0] = &op.in_chunk;
    st->inChunks = op.in_list;
    op.lower_at = op.selector_at = op.upper_at = -1;
    int want_selector = 0, want_upper = 0, want_lower = 0, has_input = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, smartseg_args, {{&want_selector}, {&want_upper}, {&want_lower}, {&has_input, &input}}) !=
        1)
        return fail(st, msg::arguments, -1, "QEngSmartSeg:  Error parsing arguments.");
    if (!want_selector && !want_upper && !want_lower) want_selector = want_upper = want_lower = 1;
    int outputs = 0;
    if (want_lower) op.lower_at = outputs++;
    if (want_selector) op.selector_at = outputs++;
    if (want_upper) op.upper_at = outputs++;

    auto** list = static_cast<QEngHeaderStruct**>(has_input ? input : nullptr);
    if (list == nullptr) return fail(st, msg::headers, -1, "QEngSmartSeg:  Requires exactly 1 input header.");
    int count = 0;
    bool refused = false;
    for (; list[count] != nullptr; ++count) {
        const QEngHeaderStruct& h = *list[count];
        if (h.dimCount != 2)
            refused = fail(st, msg::input_format, -1, "QEngSmartSeg: Image must be 2 dimentional.") != 0;
        if (h.interleave != QENG_INTERLEAVE_SCANLINE && h.imageParts + h.maskParts + h.extraParts > 1)
            refused = fail(st, msg::input_format, -1, "QEngSmartSeg: Image must be scanline interleave.") != 0;
        if (h.compression != 0)
            refused = fail(st, msg::input_format, -1, "QEngSmartSeg: Image must be uncompressed data.") != 0;
    }
    if (count != 1) return fail(st, msg::headers, -1, "QEngSmartSeg:  Expected 1 headers but got %d.", count);
    if (refused) return -1;
    const QEngHeaderStruct& in = *list[0];
    const std::uint32_t parts = in.imageParts + in.maskParts + in.extraParts;
    if (parts > QENG_HDR_MAX_PARTS || in.dims[0] == 0 || in.dims[0] > 0x7fffffffu || in.dims[1] > 0x7fffffffu)
        return fail(st, msg::input_format, -1, "QEngSmartSeg: Image must be 2 dimentional.");
    op.width = int(in.dims[0]);
    op.height = int(in.dims[1]);
    op.received = 0;
    std::uint64_t line_bytes = 0;
    for (std::uint32_t p = 0; p < parts; ++p) line_bytes += in.bytesPerLine[p];
    if (line_bytes > 0x7fffffffu) return fail(st, msg::input_format, -1, "QEngSmartSeg: Image lines are too long.");
    op.in_line_bytes = std::size_t(line_bytes);

    if (in.copy == nullptr) return fail(st, msg::allocation, -1, "QEngSmartSeg:  Error making copy of input header.");
    op.input.reset(in.copy(&in));
    if (!op.input) return fail(st, msg::allocation, -1, "QEngSmartSeg:  Error making copy of input header.");
    op.out_list[outputs] = nullptr;
    for (int k = 0; k < outputs; ++k) op.out_list[k] = &op.out_chunk[k];
    st->outChunks = op.out_list;
    if (!op.headers.make(unsigned(outputs)))
        return fail(st, msg::allocation, -1, "QEngSmartSeg:  Error creating output headers.");
    st->outHeaders = op.headers.get();

    // Tags. The services give no set both for a header without tags and when memory runs
    // out: a header that places either family tells them apart.
    const bool places = QEngOmegeGetHeaderTagUse(in.rest, "nonBackgnd", "yes") != nullptr ||
                        QEngOmegeGetHeaderTagUse(in.rest, "awBldWin", "yes") != nullptr;
    TagSet set;
    set.reset(QEngGetHeaderTags(in.rest, nullptr));
    if (!set && places) return fail(st, msg::allocation, -1, "QEngSmartSeg:  Error reading the Omega Tags.");
    if (!set)
        return fail(st, msg::input_format, -1,
                    "QEngSmartSeg:  Image must contain Omega Tags. Error creating Omega \t\tStructure.");
    FamilyNames names;
    const int families = names.count = QEngGetOmegaTagFamily(set.get(), names.slot, FamilyNames::most);
    if (families <= 0 && places) return fail(st, msg::allocation, -1, "QEngSmartSeg:  Error reading the Omega Tags.");
    // Fewer names than families, or a name missing: a copy ran out of memory.
    if (!names.whole() || families < std::min(QEngGetOmegaTagFamily(set.get(), nullptr, 0), FamilyNames::most)) return fail(st, msg::allocation, -1, "QEngSmartSeg:  Error reading the Omega Tags.");
    if (families <= 0)
        return fail(st, msg::input_format, -1, "QEngSmartSeg:  Image must contain Omega Tags. No tag families found.");
    Placed bld_win = Placed::absent, non_backgnd = Placed::absent;
    if (names.has("awBldWin")) bld_win = place_tag(in, "awBldWin", op.bld_win);
    if (names.has("nonBackgnd")) non_backgnd = place_tag(in, "nonBackgnd", op.non_backgnd);
    if (bld_win == Placed::no_memory || non_backgnd == Placed::no_memory)
        return fail(st, msg::allocation, -1, "QEngSmartSeg:  Error reading the Omega Tags.");
    if (bld_win != Placed::found || non_backgnd != Placed::found)
        return fail(st, msg::input_format, -1,
                    "QEngSmartSeg: Missing Omega Tag families \t\t\t(need awBldWin and nonBackgnd).");

    // The upper and lower planes are colour planes of three 8-bit parts; the lower fill
    // looks one pixel to each side.
    if (want_upper || want_lower) {
        bool three = in.imageParts == 3;
        for (unsigned p = 0; three && p < 3; ++p) three = in.bitsPerSample[p] == 8 && in.bytesPerLine[p] >= in.dims[0];
        if (!three)
            return fail(st, msg::input_format, -1,
                        "QEngSmartSeg: Upper and lower planes need three 8-bit image parts.");
        if (want_lower && op.width < 3)
            return fail(st, msg::input_format, -1, "QEngSmartSeg: Lower plane needs an image at least 3 pixels wide.");
        op.plane_bytes = 0;
        for (unsigned p = 0; p < 3; ++p) op.plane_bytes += (op.part_bytes[p] = in.bytesPerLine[p]);
    }

    // The buffers' first storage: 16 selector lines, 10 plane lines; they grow as chunks ask.
    const auto storage = [](std::size_t line, int lines) { return checked_size(line, std::uint64_t(lines), 0, 0x7fffffffu); };
    const auto sel_size = storage(std::size_t(op.width), 16);
    const auto plane_size = storage(op.plane_bytes, 10);
    if (!sel_size || !plane_size) return fail(st, msg::input_format, -1, "QEngSmartSeg: Image lines are too long.");
    op.selector.made = true;
    if (QEngInitSlidePB(&op.selector.pb, nullptr, int32_t(*sel_size), band_lines, 1) != 1)
        return fail(st, msg::allocation, -1, "QEngSmartSeg:  Error initializing selector plane header.");
    if (want_selector) {
        QEngHeaderStruct* h = plane_header(op, true);
        if (h == nullptr) return fail(st, msg::allocation, -1, "QEngSmartSeg:  Error initializing selector plane header.");
        op.headers.put(unsigned(op.selector_at), h);
    }
    if (want_upper) {
        QEngHeaderStruct* h = plane_header(op, false);
        if (h == nullptr) return fail(st, msg::allocation, -1, "QEngSmartSeg:  Error initializing upper plane header.");
        op.headers.put(unsigned(op.upper_at), h);
        op.upper.made = true;
        if (QEngInitStepPB(&op.upper.pb, nullptr, int32_t(*plane_size), 1) != 1)
            return fail(st, msg::allocation, -1, "QEngSmartSeg:  Error initializing upper plane header.");
    }
    if (want_lower) {
        QEngHeaderStruct* h = plane_header(op, false);
        if (h == nullptr) return fail(st, msg::allocation, -1, "QEngSmartSeg:  Error initializing lower plane header.");
        op.headers.put(unsigned(op.lower_at), h);
        op.lower.made = true;
        if (QEngInitHybridPB(&op.lower.pb, nullptr, int32_t(*plane_size), 2, 1) != 1)
            return fail(st, msg::allocation, -1, "QEngSmartSeg:  Error initializing lower plane header.");
    }
    return 1;
}

}  // namespace
}  // namespace imgforge::filters

extern "C" IMGFORGE_API int QEngSmartSeg(QEngArgv argv, QEngState** state) {
    using imgforge::filters::SmartSegOp;
    return imgforge::opkit::run_plain_op<SmartSegOp>(state, "QEngSmartSeg", imgforge::filters::process,
                                                     [&](SmartSegOp& op) { return imgforge::filters::init(op, argv); });
}

namespace imgforge::filters {
extern const QEngFuncDesc smartseg_descriptor =
    opkit::Describe("smartseg", "QEngSmartSeg", QEngSmartSeg)
        .args(smartseg_args)
        .bit_depths(any_depth)
        .outputs(-1)
        .about("creates MRC image planes from a  image with Segmentation tags", "file://${QE_RELEASE}/doc/xml/qeng/smartseg.xml")
        .categories(smartseg_categories);
}  // namespace imgforge::filters
