// The frame operation: a band of one colour, or ramped bevels ("portal"), drawn on the edge
// of a rectangle of the image, inside it or around it, and margins ("matte") that enlarge
// the image around it. Exports the init point QEngFrame.
//
// Every span of an output line is copied from the start of one of a few whole output
// lines made at set-up: the frame line (the flat colour), the left and right lines (the
// side bands at their start) and the rows of the top and bottom bands. With flat colour all
// of them are the frame line. A band row asked past its table's end reads the last row.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "core/rows.h"
#include "ops/colour/fillpattern.h"
#include "ops/render/fill.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colorenc.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "qeng_shape.h"

namespace imgforge::render {

namespace {

using opkit::refuse;

// Bounds every per-sample and per-separation array here; a pixel's samples are numbered image
// first, then mask, then extra, and these arrays are indexed that way.
constexpr unsigned max_parts = QENG_HDR_MAX_PARTS;

// The null entry ends the list, as in the other tables here.
const char* const frame_args[] = {
    "matte:ii",     "value:#i",      "thick:#i",     "fthick:#f",     "reference_dim:i", "outside:",
    "window:wi",    "fwindow:wf",    "upperLeft:",   "upperCenter:",  "upperRight:",     "centerLeft:",
    "centerCenter:", "centerRight:", "lowerLeft:",   "lowerCenter:",  "lowerRight:",     "input:h",
    "portal:s",     "invert:#s",     "lowcolor:#i",  "highcolor:#i",  nullptr};
// What the init point parses: the descriptor's list and "angle:i", which has no effect.
const char* const parsed_args[] = {
    "matte:ii",     "value:#i",      "thick:#i",     "fthick:#f",     "reference_dim:i", "outside:",
    "window:wi",    "fwindow:wf",    "upperLeft:",   "upperCenter:",  "upperRight:",     "centerLeft:",
    "centerCenter:", "centerRight:", "lowerLeft:",   "lowerCenter:",  "lowerRight:",     "input:h",
    "portal:s",     "invert:#s",     "lowcolor:#i",  "highcolor:#i",  "angle:i",         nullptr};
// The layouts init lets through: samples of 1, 2, 4, 8 or 16 bits, so one sample never takes more
// than two bytes.
const char* const frame_formats[] = {
    "image(1,2,4,8,16) mask(1,2,4,8,16) omega(1,2,4,8,16) interleave(scanline,pixel) pad(*)", nullptr};
const char* const frame_tests[] = {
    "frame -infile %data/tests/jill.int -value 50 200 200 -thick 50 -outside : crc -expect 8000 25792", nullptr};
const char* const frame_categories[] = {"miscellaneous", "transformer", nullptr};

// Everything but in_line and out_line is settled by init and only read while lines stream through.
// The two counters carry the position from one work call to the next.
struct FrameOp {
    opkit::OpHead head;
    opkit::Layout in, out;
    std::uint32_t in_line, out_line;
    int width, height, out_width, out_height;
    // Lines and columns added around the image: the output is left + width + right by top + height
    // + bottom. They come from a matte, or from the part of an outside band that does not fit in
    // the image.
    int top, bottom, left, right;  // margins
    // The band region (input rows, output columns past the left margin) and its bands.
    int region_x, region_y, region_w, region_h, top_rows, bottom_rows, left_w, right_w;
    // True when all four margins are 0, so that input and output lines correspond one to one.
    bool in_place;
    // Per output separation: the bits of a pixel, the byte where the line's pad starts and the
    // mask of the pixel bits that byte keeps (0: the pixels end on a byte boundary).
    std::size_t pixel_bits[max_parts];
    // Ten pixels of 1 bit take 10 bits: pad_at is 1 and pad_keep 0xC0, so byte 1 keeps its two
    // upper bits and loses the six below.
    std::size_t pad_at[max_parts];
    unsigned char pad_keep[max_parts];
    bool whole_bytes;  // every pixel is whole bytes: spans are plain byte copies
    // Output-layout lines whose useful pixels start at pixel 0: column i of a side band is pixel i
    // here, wherever the band lands in the output.
    std::vector<unsigned char> frame_line, left_line, right_line;
    std::vector<std::vector<unsigned char>> top_built, bottom_built;  // portal rows
    // Entry 0 is the outermost row: the topmost of the top band, the lowest of the bottom band.
    // The pointers lead into frame_line or the built rows and own nothing, so those vectors must
    // not be resized once the tables are filled.
    std::vector<const unsigned char*> top_band, bottom_band;
};

FrameOp& op_of(QEBase* b) { return opkit::op_of<FrameOp>(b); }

int begin_image(QEBase* b) {
    // Each image of a stream starts at its first line.
    FrameOp& op = op_of(b);
    // Only the counters go back to zero; the lines and tables built by init serve each image.
    op.in_line = op.out_line = 0;
    return 1;
}

// Copies pixels [0, n) of each separation of source, which starts at from_at, to pixels
// [at, at + n) of line. On a small page the bit copier's set-up for each short band span
// costs more than the span itself, so whole-byte pixels move with memcpy.
void copy_span(const FrameOp& op, unsigned char* line, std::size_t at, const unsigned char* source,
               const std::size_t* from_at, std::size_t n) {
    // The source has to have the output's depths, since pixel_bits measures both sides. Only the
    // start of each separation may differ, which is why from_at is passed: input lines come with
    // the input's offsets, prepared lines with the output's.
    for (unsigned s = 0; s < op.out.separations; ++s) {
        const std::size_t per = op.pixel_bits[s];
        if (op.whole_bytes)
            std::memcpy(line + op.out.offsets[s] + at * per / 8, source + from_at[s], n * per / 8);
        else
            copyBitSpan(at * per, line + op.out.offsets[s], source + from_at[s], n * per);
    }
}

// Copies pixels [0, n) of source to pixels [at, at + n) of line; both in the output layout.
void put_span(const FrameOp& op, unsigned char* line, std::int64_t at, const unsigned char* source, std::int64_t n) {
    // A span is cut at the right edge only: at 90 with n 20 in a line of 100 pixels copies 10. One
    // that starts outside the line is dropped whole, and a band of zero width ends here too, so
    // callers need not test for it.
    if (n <= 0 || at < 0 || at >= op.out_width) return;
    n = std::min<std::int64_t>(n, op.out_width - at);
    copy_span(op, line, std::size_t(at), source, op.out.offsets, std::size_t(n));
}

// Entry k of a band table, the last standing for those past the end.
const unsigned char* band_row(const FrameOp& op, const std::vector<const unsigned char*>& table, std::int64_t k) {
    // A band of thickness 0 has an empty table, for which the flat frame line stands in. Otherwise
    // k is held to the table's range at both ends, so a negative k reads the outermost row.
    if (table.empty()) return op.frame_line.data();
    return table[std::size_t(std::clamp<std::int64_t>(k, 0, std::int64_t(table.size()) - 1))];
}

// The pointers are compared because memcpy must not be given overlapping buffers.
void copy_line(const FrameOp& op, unsigned char* line, const unsigned char* source) {
    if (line != source) std::memcpy(line, source, op.out.total_bytes);
}

// Builds one output line from one input line. The image pixels go down first and the bands are
// painted over them, so the order of the steps decides what shows. Row tests use the input row e,
// since the region is kept in input rows, while band rows are picked by the output line o, which
// counts the top margin.
void image_line(FrameOp& op, const unsigned char* in, unsigned char* line) {
    const std::int64_t e = op.in_line, o = op.out_line;
    if (!op.in_place) {
        // The pixels move right by the left margin, so in and line must be different buffers here.
        // Only the in-place case below accepts the same buffer for both.
        copy_span(op, line, std::size_t(op.left), in, op.in.offsets, std::size_t(op.width));
        put_span(op, line, 0, op.left_line.data(), op.left);
    } else if (in != line) {
        std::memcpy(line, in, op.out.total_bytes);
    }
    // region_x counts from the image's first column, so the left margin is added to reach the
    // output column.
    const std::int64_t r = op.region_y, d = op.region_h, x = std::int64_t(op.left) + op.region_x;
    // The top band is tested first and wins where the bands meet. With region_y 10, region_h 6,
    // four rows in each band and no margins, rows 10 to 13 are top rows and only 14 and 15 are
    // left for the bottom band.
    if (e >= r && e < r + op.top_rows) {
        put_span(op, line, x, band_row(op, op.top_band, o - r), op.region_w);
    } else if (e >= r + d - op.bottom_rows && e < r + d) {
        // The bottom table is read from its outer end. In the example above, row 14 takes entry 16
        // - 14 - 1 = 1 and row 15 takes entry 0.
        put_span(op, line, x, band_row(op, op.bottom_band, r + d - o - 1), op.region_w);
    } else if (e >= r && e < r + d) {
        // Between the bands only the sides are painted and the pixels in the middle stay. The
        // right side is written second, so it wins where the region is narrower than both sides
        // together.
        put_span(op, line, x, op.left_line.data(), op.left_w);
        put_span(op, line, x + op.region_w - op.right_w, op.right_line.data(), op.right_w);
    }
    put_span(op, line, std::int64_t(op.left) + op.width, op.right_line.data(), op.right);
    // Pad bits past the pixels are cleared, so the output does not depend on the buffer.
    for (unsigned s = 0; s < op.out.separations; ++s) {
        unsigned char* sep = line + op.out.offsets[s];
        // When the pixels end inside a byte, that byte is masked and clearing goes on from the
        // next one. With pad_keep 0 the byte at pad_at is already pure pad, or lies past the line.
        std::size_t from = op.pad_at[s];
        if (op.pad_keep[s] != 0) sep[from++] &= op.pad_keep[s];
        if (from < op.out.line_bytes[s]) std::memset(sep + from, 0, op.out.line_bytes[s] - from);
    }
}

// Runs through three stages: top margin, image lines, bottom margin. Any stage may stop when the
// output lines run out, and the next call resumes it from the counters. With a top margin of 10, 8
// output lines per call and 4 input lines waiting, the first call makes 8 margin lines and holds
// all 4 inputs; the second makes the last 2 margin lines and 4 image lines.
int work(QEBase* b, unsigned char** in_lines, unsigned in_count, unsigned* in_held, unsigned* in_consumed,
         unsigned char** out_lines, unsigned out_count, unsigned*, unsigned* out_produced) {
    FrameOp& op = op_of(b);
    unsigned j = 0, made = 0;
    // No margin line is made before an input line is at hand. These lines consume no input, so j
    // stays 0.
    if (in_count > 0)
        for (; op.out_line < std::uint32_t(op.top) && made < out_count; ++made, ++op.out_line)
            copy_line(op, out_lines[made], band_row(op, op.top_band, op.out_line));
    // Image lines wait until the top margin is complete, which keeps the output in order.
    if (op.out_line >= std::uint32_t(op.top))
        for (; j < in_count && made < out_count && op.in_line < std::uint32_t(op.height); ++j, ++made) {
            image_line(op, in_lines[j], out_lines[made]);
            ++op.in_line;
            ++op.out_line;
        }
    // This stage needs no input: a call with in_count 0 still goes on with the bottom margin. The
    // index counts back from the last output line, which takes entry 0.
    if (op.in_line >= std::uint32_t(op.height)) {
        j = in_count;  // nothing past the image's lines belongs to it
        for (; op.out_line < std::uint32_t(op.out_height) && made < out_count; ++made, ++op.out_line)
            copy_line(op, out_lines[made],
                      band_row(op, op.bottom_band, std::int64_t(op.out_height) - op.out_line - 1));
    }
    *in_consumed = j;
    *in_held = in_count - j;
    *out_produced = made;
    return 1;
}

// The ramp's fraction at pixel i of n.
double ramp(int n, int i, bool reversed, bool parabolic) {
    // A band of one pixel has no slope, and n - 1 would be a zero divisor, so t stays 0, or
    // becomes 1 when reversed. For n = 5 the linear ramp gives 0, 0.25, 0.5, 0.75, 1 and the
    // parabolic one 1, 0.25, 0, 0.25, 1.
    double t = 0;
    if (n > 1) {
        t = double(i) / double(n - 1);
        if (parabolic) t = (2 * t - 1) * (2 * t - 1);
    }
    // Reversing the parabola swaps its edges and its middle, not its two ends, since it is
    // symmetric.
    return reversed ? 1 - t : t;
}

// Writes the band colour of fraction t at pixel x of an output line.
void put_ramp(const FrameOp& op, unsigned char* line, std::int64_t x, double t, const std::uint32_t* low,
              const std::uint32_t* high) {
    // Each sample runs from low at t 0 to high at t 1, and the fraction is cut off: 0 to 255 at t
    // 0.25 gives 63.75, stored as 63. There is no check of x, so callers keep it below out_width.
    std::uint32_t values[max_parts];
    for (unsigned k = 0; k < op.out.parts; ++k)
        values[k] = std::uint32_t(int(t * (double(high[k]) - double(low[k])) + double(low[k])));
    // Two bytes a sample hold a whole interleaved pixel at the largest depth, 16 bits.
    unsigned char pixel[max_parts * 2 + 8] = {};
    // The pixel is packed at the start of the small buffer and then moved by bits to its place, so
    // neighbours that share a byte with it keep their values.
    if (op.out.pixel_interleave()) {
        fillPatternRow(int(op.out.parts), 1, int(op.out.depths[0]), values, pixel);
        const std::size_t per = std::size_t(op.out.parts) * op.out.depths[0];
        copyBitSpan(std::size_t(x) * per, line, pixel, per);
        return;
    }
    // The buffer is reused for each separation; only the first depths[s] bits, just written, are
    // copied out.
    for (unsigned s = 0; s < op.out.separations; ++s) {
        fillPatternRow(1, 1, int(op.out.depths[s]), &values[s], pixel);
        copyBitSpan(std::size_t(x) * op.out.depths[s], line + op.out.offsets[s], pixel, op.out.depths[s]);
    }
}

// Copies pixel from of source to pixel to of line.
void copy_pixel(const FrameOp& op, unsigned char* line, std::int64_t to, const unsigned char* source, std::int64_t from) {
    // A source position outside the line leaves the target pixel as it was, which is zero in a
    // freshly built row. The target position is not checked and has to lie inside the line.
    if (from < 0 || from >= op.out_width) return;
    for (unsigned s = 0; s < op.out.separations; ++s) {
        const std::size_t per = op.pixel_bits[s];
        copy_bit_run(source + op.out.offsets[s], std::size_t(from) * per, line + op.out.offsets[s], std::size_t(to) * per, per);
    }
}

// Which sides a word of "invert" names: a prefix of left, right, top, bottom or all.
void mark_inverted(const char* word, bool flags[4]) {
    // The first four names follow the order of the flags and of thick: left, right, top, bottom.
    static const char* const sides[] = {"left", "right", "top", "bottom", "all"};
    const std::size_t n = std::strlen(word);
    // An empty word would compare equal to every name and invert all sides, so it is turned away
    // first. A word that is no prefix of a name, such as "lefty", sets nothing.
    if (n == 0) return;
    for (int k = 0; k < 5; ++k)
        if (std::strncmp(word, sides[k], n) == 0) {
            // Flags are only ever set, so several words add up.
            if (k == 4) std::fill(flags, flags + 4, true);
            else flags[k] = true;
        }
}

// The portal's lines: left and right lines, then the rows of the top and bottom bands,
// whose corners split along the diagonals.
void build_portal(FrameOp& op, int thick[4], const bool inverted[4], bool parabolic, const std::uint32_t* low,
                  const std::uint32_t* high) {
    // The side lines must be built before the bands, because the corners of the band rows are
    // copied from them.
    const int L = thick[0], R = thick[1], T = thick[2], B = thick[3];
    op.left_line.assign(op.out.total_bytes, 0);
    op.right_line.assign(op.out.total_bytes, 0);
    for (int i = 0; i < L && i < op.out_width; ++i)
        put_ramp(op, op.left_line.data(), i, ramp(L, i, inverted[0], parabolic), low, high);
    // The left line begins at the outer edge, but the right line begins at the inner one, so a
    // linear ramp is turned round there to make the two sides mirror each other. A parabola reads
    // the same from both ends and needs no turn.
    const bool right_reversed = parabolic ? inverted[1] : !inverted[1];
    for (int i = 0; i < R && i < op.out_width; ++i)
        put_ramp(op, op.right_line.data(), i, ramp(R, i, right_reversed, parabolic), low, high);
    // A band row spans the region and both side margins, held to the output width so that every X
    // below is a valid pixel.
    const std::int64_t W = std::min<std::int64_t>(std::int64_t(op.region_w) + op.left + op.right, op.out_width);
    auto band = [&](int n, bool reversed, std::vector<std::vector<unsigned char>>& built,
                    std::vector<const unsigned char*>& table) {
        // All rows are allocated before their addresses are taken, so the table's pointers stay
        // good. A thickness of 0 leaves both vectors empty, the case band_row answers with the
        // frame line.
        built.assign(std::size_t(n), std::vector<unsigned char>(op.out.total_bytes, 0));
        table.resize(std::size_t(n));
        for (int j = 0; j < n; ++j) {
            unsigned char* row = built[std::size_t(j)].data();
            const double t = ramp(n, j, reversed, parabolic);
            // Row j takes j / n of each side's width from the side lines and its own colour t in
            // between. With W 20, L, R and n all 4, row 2 takes pixels 0 and 1 from the left line,
            // 2 to 17 from the ramp, and 18 and 19 from pixels 2 and 3 of the right line. Row 0 is
            // all ramp.
            for (std::int64_t X = 0; X < W; ++X) {
                // X < j * L / n and X < W - j * R / n, without rounding.
                if (X * n < std::int64_t(j) * L) copy_pixel(op, row, X, op.left_line.data(), X);
                else if (X * n < W * n - std::int64_t(j) * R) put_ramp(op, row, X, t, low, high);
                else copy_pixel(op, row, X, op.right_line.data(), X - (W - R));
            }
            table[std::size_t(j)] = row;
        }
    };
    // Both bands are built from the outermost row inwards; the bottom one comes out mirrored
    // because its table is read upwards from the lower edge.
    band(T, inverted[2], op.top_built, op.top_band);
    band(B, inverted[3], op.bottom_built, op.bottom_band);
}

// Works in dependent steps: arguments, input layout, colours, window, band and margins, placement,
// output layout, and last the prepared lines, which need the final output width. The margins are
// not final until placement is done, so nothing may be sized from them earlier.
int init(FrameOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    int has_matte = 0, has_value = 0, has_thick = 0, has_fthick = 0, has_ref = 0, outside = 0, has_input = 0,
        has_portal = 0, has_invert = 0, has_low = 0, has_high = 0, has_angle = 0;
    // Row by row from upperLeft to lowerRight: k / 3 is the row and k % 3 the column of flag k.
    int place[9] = {};
    int matte[2] = {}, reference = 0, angle = 0;
    opkit::List<int> values_arg, thick_arg, low_arg, high_arg;
    opkit::List<double> fthick_arg;
    opkit::List<char*> invert_arg;
    opkit::WindowArgs w;
    void* input = nullptr;
    opkit::Text portal;
    // The targets stand in the order of parsed_args, so an argument added to one needs the same
    // position in the other.
    if (opkit::parse_args(argv, parsed_args,
                          {{&has_matte, &matte[0], &matte[1]},
                           {&has_value, &values_arg},
                           {&has_thick, &thick_arg},
                           {&has_fthick, &fthick_arg},
                           {&has_ref, &reference},
                           {&outside},
                           {&w.has_window, &w.window},
                           {&w.has_fwindow, &w.fwindow},
                           {&place[0]},
                           {&place[1]},
                           {&place[2]},
                           {&place[3]},
                           {&place[4]},
                           {&place[5]},
                           {&place[6]},
                           {&place[7]},
                           {&place[8]},
                           {&has_input, &input},
                           {&has_portal, &portal},
                           {&has_invert, &invert_arg},
                           {&has_low, &low_arg},
                           {&has_high, &high_arg},
                           {&has_angle, &angle}}) != 1)
        return refuse(st, msg::arguments, "Error parsing arguments.");

    char text[96];
    // At most one flag may be set, on which the margin moves of the placement loop rely.
    const int places = int(std::count_if(place, place + 9, [](int p) { return p != 0; }));
    if (places > 1) {
        std::snprintf(text, sizeof text, "Specified %d locations for the image", places);
        return refuse(st, msg::arguments, text);
    }
    // One value serves all four sides; four are taken as left, right, top, bottom.
    if (has_thick && thick_arg.count() != 1 && thick_arg.count() != 4) {
        std::snprintf(text, sizeof text, "Got %d values for thick instead of 1 or 4", thick_arg.count());
        return refuse(st, msg::arguments, text);
    }
    if (has_fthick && fthick_arg.count() != 1 && fthick_arg.count() != 4) {
        std::snprintf(text, sizeof text, "Got %d values for fthick instead of 1 or 4", fthick_arg.count());
        return refuse(st, msg::arguments, text);
    }
    if (has_value && has_portal) return refuse(st, msg::arguments, "Cannot use value to specify color with the portal option.");
    // Equal counts are settled first because the next loop reads both lists with the same index.
    if (low_arg.count() != high_arg.count())
        return refuse(st, msg::arguments, "For every lowcolor there must be a coresponding highcolor.");
    for (int k = 0; k < low_arg.count(); ++k)
        if (high_arg[k] < low_arg[k])
            return refuse(st, msg::arguments, "Each lowcolor must be less than the coresponding highcolor.");
    if ((has_invert || has_low || has_high) && !has_portal)
        return refuse(st, msg::arguments, "invert, lowcolor, and highcolor are for portal use only.");

    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return refuse(st, msg::headers, "Requires only one input header.");
    const char* depth_text = "Image must have a bit depth of 1,2,4,8 or 16 bits.";
    const opkit::InputRules refusals = drawable_rules()
                                           .interleave_text("Image is not in scanline or pixel interleave format")
                                           .parts_text("Image has %llu parts; at most %d are taken.")
                                           .image_depth_text(depth_text)
                                           .mask_depth_text(depth_text)
                                           .omega_depth_text(depth_text)
                                           .line_bytes_text("Line bytes of the input do not hold its pixels");
    // op.in is filled by this call, so nothing before it may read the layout. A result other than
    // 1 is handed back unchanged.
    if (const int r = opkit::accept(st, frame_formats, *in, refusals, op.in); r != 1) return r;
    op.width = int(in->dims[0]);
    op.height = int(in->dims[1]);
    const unsigned image = in->imageParts, masks = in->maskParts, total = op.in.parts;
    const bool pixel = op.in.pixel_interleave();
    // Interleaved pixels have one depth for all samples, held in entry 0; otherwise each sample is
    // a separation with its own depth.
    unsigned depth_of[max_parts] = {};
    for (unsigned k = 0; k < total; ++k) depth_of[k] = pixel ? op.in.depths[0] : op.in.depths[k];

    // Frame values: the list, else the colour space's white (a palette's nearest entry);
    // masks opaque, extra samples 0.
    QEngColor space = QEngColor(in->photometry);
    colour_ops::ColormapPtr cm;
    int components = 0;
    if (in->photometry == QENG_COLOR_BUILD_MAP)
        if (const int r = load_palette(st, in, cm, space, components); r != 1) return r;
    // Starts at zero, which is what extra samples keep, and image samples too when the colour
    // space has no white.
    std::uint32_t values[max_parts] = {};
    float white[max_parts] = {};
    if (!values_arg.empty()) {
        for (unsigned k = 0; k < image; ++k) values[k] = listed(values_arg, k);
    } else if (QEngGetWhiteColor(space, 32, white) == 1) {
        // A mapped image has colormap indexes for samples, so white becomes the entry nearest to
        // it instead of a scaled level.
        if (cm)
            values[0] = std::uint32_t(nearest_index(cm.get(), white, std::max(QEngGetImageParts(space), 1)));
        else
            for (unsigned k = 0; k < image; ++k)
                values[k] = std::uint32_t(int(double((1u << depth_of[k]) - 1) * white[k] + 0.5));
    }
    for (unsigned k = image; k < image + masks; ++k) values[k] = (1u << depth_of[k]) - 1;

    // Orientation: a bottom-up image's top and bottom exchange.
    const bool flipped = opkit::bottom_up(*in);
    // Lines are handled in stored order from here on, so the upper and lower rows of flags trade
    // places; the top and bottom thicknesses follow below.
    if (flipped)
        for (int k = 0; k < 3; ++k) std::swap(place[k], place[6 + k]);
    QEngWin win{};
    if (const int r = opkit::resolve_window(st, "", w, op.width, op.height, true, *in, win); r != 1) return r;

    if (has_matte) {
        if (op.width >= matte[0] || op.height >= matte[1])
            return refuse(st, msg::arguments, "The matte must be larger than the image");
        // The matte is the full output size and the image is centred in it. An odd line or column
        // goes to the bottom or right: 101 lines around an image of 50 give 25 above and 26 below.
        op.top = (matte[1] - op.height) / 2;
        op.bottom = matte[1] - op.height - op.top;
        op.left = (matte[0] - op.width) / 2;
        op.right = matte[0] - op.width - op.left;
    }
    int thick[4] = {4, 4, 4, 4};  // left, right, top, bottom
    // A matte alone draws no band on the image. With a window as well, both the band and the
    // margins are made.
    if (!has_matte || w.has_window || w.has_fwindow) {
        if (has_thick && has_fthick) return refuse(st, msg::arguments, "Can't specify both thick and fthick.");
        if (has_thick) {
            for (int k = 0; k < 4; ++k) thick[k] = std::max(thick_arg[std::min(k, thick_arg.count() - 1)], 0);
        } else if (has_fthick) {
            // The fractions are of the shorter image side unless a reference is given: 0.25 of 200
            // is 50 pixels. Fractions of a pixel are cut off and negative results become 0.
            const int ref = has_ref ? reference : std::min(op.width, op.height);
            for (int k = 0; k < 4; ++k)
                thick[k] = std::max(int(ref * fthick_arg[std::min(k, fthick_arg.count() - 1)]), 0);
        }
        if (flipped) std::swap(thick[2], thick[3]);
        const int L = thick[0], R = thick[1], T = thick[2], B = thick[3];
        // An inside band lies on the rectangle's own edge, so the region is the rectangle and the
        // margins stay as they are.
        if (!outside) {
            op.region_x = win.x;
            op.region_y = win.y;
            op.region_w = win.width;
            op.region_h = win.height;
            op.top_rows = T;
            op.bottom_rows = B;
            op.left_w = L;
            op.right_w = R;
        } else {
            // The band around the rectangle; what leaves the image goes into the margins.
            op.top = std::max(op.top, T - win.y);
            // With T 50 and the rectangle at row 20, 30 rows go to the top margin, the region
            // starts at row 0 and 20 band rows fall on the image. With the rectangle at row 80 the
            // band fits: region_y is 30 and top_rows 50.
            op.region_y = std::max(win.y - T, 0);
            op.top_rows = T - (win.y < T ? T - win.y : 0);
            op.left = std::max(op.left, L - win.x);
            op.region_x = std::max(win.x - L, 0);
            op.left_w = std::min(L, win.x);
            // Rows of the band past the image's last line. For a rectangle of rows 70 to 99, B 50
            // and a height of 120, below is 30: the bottom margin grows to at least 30 and 20 band
            // rows stay on the image. Zero or less means the whole band fits.
            const std::int64_t below = std::int64_t(win.y) + win.height + B - op.height;
            op.bottom = std::max<std::int64_t>(op.bottom, below);
            op.region_h = int(below > 0 ? op.height - op.region_y : win.y + win.height + B - op.region_y);
            op.bottom_rows = int(below > 0 ? B - below : B);
            // The same split for columns past the right edge; like below, it is computed in 64
            // bits so that the sum cannot overflow an int.
            const std::int64_t beyond = std::int64_t(win.x) + win.width + R - op.width;
            op.right = std::max<std::int64_t>(op.right, beyond);
            op.region_w = int(beyond > 0 ? op.width - op.region_x : win.x + win.width + R - op.region_x);
            op.right_w = int(beyond > 0 ? R - beyond : R);
        }
    }
    // Placement: upper, centre and lower rows of flags, then left, centre and right.
    for (int k = 0; k < 9; ++k) {
        // Placing the image against an edge hands that edge's margin to the opposite side: margins
        // of 25 and 26 become 0 and 51 for an upper flag. Centre rows and columns match neither
        // test and keep their margins, and the output size never changes.
        if (place[k] == 0) continue;
        if (k / 3 == 0) op.bottom += std::exchange(op.top, 0);
        if (k / 3 == 2) op.top += std::exchange(op.bottom, 0);
        if (k % 3 == 0) op.right += std::exchange(op.left, 0);
        if (k % 3 == 2) op.left += std::exchange(op.right, 0);
    }
    const std::int64_t ow = std::int64_t(op.left) + op.width + op.right, oh = std::int64_t(op.top) + op.height + op.bottom;
    // Output sizes are kept as int, so the 64-bit sums are checked before they are narrowed.
    if (ow > 0x7fffffff || oh > 0x7fffffff) return refuse(st, msg::arguments, "The matte must be larger than the image");
    op.out_width = int(ow);
    op.out_height = int(oh);
    op.in_place = op.top == 0 && op.bottom == 0 && op.left == 0 && op.right == 0;
    // With a matte the prepared bands have to cover the margins, so the margins replace the
    // thicknesses, and the region takes the full image width to make band rows as wide as the
    // output. This comes after placement because placement moves the margins.
    if (has_matte) {
        thick[2] = op.top;
        thick[3] = op.bottom;
        thick[0] = op.left;
        thick[1] = op.right;
        op.region_w = op.width;
    }

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return refuse(st, msg::allocation, "Error copying input header.");
    out->dims[1] = std::uint32_t(op.out_height);
    // The samples keep the input's depths and alignment, while the line is laid out for the new
    // width. The loop and line buffers below all depend on op.out.
    if (!opkit::lay_out(*out, op.in.depths, std::uint32_t(op.out_width), in->alignment, op.out))
        return refuse(st, msg::input_format, "Line bytes of the output do not hold its pixels");
    op.whole_bytes = true;
    for (unsigned s = 0; s < op.out.separations; ++s) {
        // Three interleaved samples of 8 bits make 24 bits per pixel; the same samples in
        // separations make 8 in each.
        op.pixel_bits[s] = std::size_t(op.out.parts_per_separation) * op.out.depths[op.out.pixel_interleave() ? 0 : s];
        const std::size_t bits = std::size_t(op.out_width) * op.pixel_bits[s];
        op.pad_at[s] = bits / 8;
        op.pad_keep[s] = bits % 8 != 0 ? static_cast<unsigned char>(0xFF << (8 - bits % 8)) : 0;
        // One separation with a pixel that is not whole bytes sends every span through the bit
        // copier.
        op.whole_bytes = op.whole_bytes && op.pixel_bits[s] % 8 == 0;
    }
    opkit::size_chunks(*out, *in, op.in.total_bytes, op.out.total_bytes);

    // Filled even for a portal, where it still stands in for bands of no thickness.
    op.frame_line.assign(op.out.total_bytes, 0);
    if (pixel) {
        if (fillPatternRow(int(total), op.out_width, int(op.out.depths[0]), values, op.frame_line.data()) != 1)
            return refuse(st, msg::allocation, "Error allocating filling line.");
    } else {
        for (unsigned s = 0; s < op.out.separations; ++s)
            if (fillPatternRow(1, op.out_width, int(op.out.depths[s]), &values[s], op.frame_line.data() + op.out.offsets[s]) != 1)
                return refuse(st, msg::allocation, "Error allocating filling line.");
    }
    if (has_portal) {
        std::uint32_t low[max_parts], high[max_parts];
        for (unsigned k = 0; k < total; ++k) {
            // The ramp limits apply to all samples of the pixel, mask and extra samples included;
            // a short list repeats its last entry.
            low[k] = low_arg.empty() ? 0 : listed(low_arg, k);
            high[k] = high_arg.empty() ? 255 : listed(high_arg, k);
        }
        bool inverted[4] = {};
        for (char* word : invert_arg) mark_inverted(word, inverted);
        const char* p = portal ? portal.get() : "";
        // Any prefix of the word selects the parabola, and so does an empty or absent name, since
        // zero characters always match. Any other word gives the linear ramp.
        const bool parabolic = std::strncmp("parabolic", p, std::strlen(p)) == 0;
        build_portal(op, thick, inverted, parabolic, low, high);
    } else {
        op.left_line = op.frame_line;
        op.right_line = op.frame_line;
        // Each entry is the same flat line, so no rows are built. frame_line must not be
        // reassigned after this, or the tables would point at freed memory.
        op.top_band.assign(std::size_t(thick[2]), op.frame_line.data());
        op.bottom_band.assign(std::size_t(thick[3]), op.frame_line.data());
    }

    // The input and output line counts of a call differ when there are margins, which is why work
    // reports consumed, held and produced lines separately.
    b->workCallback.svisvo = work;
    return QEBase_SVISVO(b, in, out, op.in_place ? 1 : 0);
}

}  // namespace

extern "C" IMGFORGE_API int QEngFrame(QEngArgv argv, QEngState** state) {
    // begin_image is registered with the operation here, and init runs on the new FrameOp with the
    // caller's arguments; the lambda's result becomes the result of the set-up.
    return opkit::run_op<FrameOp>(state, "frame", {begin_image}, [&](FrameOp& op) { return init(op, argv); });
}

namespace {
constexpr int all_interleaves = 15;
}  // namespace

// A const object at namespace scope is private to its source file by default; extern makes the
// descriptor visible to others.
extern const QEngFuncDesc frame_descriptor = opkit::Describe("frame", "QEngFrame", QEngFrame)
                                                 .args(frame_args)
                                                 .inputs(1)
                                                 .synchronous(false)
                                                 .interleaves(all_interleaves)
                                                 .tests(frame_tests)
                                                 .about("adds a frame of a given color to an image or area",
                                                        "file://${QE_RELEASE}/doc/xml/qeng/frame.xml")
                                                 .categories(frame_categories);

}  // namespace imgforge::render
