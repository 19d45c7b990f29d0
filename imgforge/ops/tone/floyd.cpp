// The error-diffusion operation floyd: every image part of an 8- or 16-bit image is
// quantised to evenly spaced levels by error diffusion, left to right, one scanline after
// the other. Its set-up, the choice of tables and kernel, and the two-input form whose info
// record sets the edge factor, the symmetric variant and phantom levels for each image.
// Exports the init point QEngFloyd.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>

#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "ops/tone/floyd.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "qeng_memory.h"
#include "qeng_shape.h"

// Quantises image lines to a few levels with error diffusion, keeping all its settings and tables
// in one FloydOpState. The init point parses the arguments, checks the image header, settles
// weights and level counts, shapes the output header and then binds one of three work callbacks:
// single lines, a window of lines for the symmetric variant, or an image paired with an info
// record. With one input the tables are built during set-up; with two they are built when each
// image's record arrives, before any of its lines is taken. Dispatch then picks the kernel for the
// tables built, so the conditions in build_tables and dispatch must change together. Error rows
// carry over from line to line, so lines must arrive in order, and begin_image clears the rows
// between images.
extern "C" IMGFORGE_API int QEngFloyd(QEngArgv argv, QEngState** state);

namespace imgforge::tone::floyd {
namespace {

const char* const floyd_args[] = {"levels:#i", "weights:ffffff", "symmetric:", "nophantom:", "norm:f",
                                  "edge:f", "bias:i", "deworm:", "encode:", "lsb:", "msb:", "input:h",
                                  "fieldname_edge:s", "fieldname_symmetry:s", "fieldname_phantom:s", nullptr};
// What the init point binds: the descriptor's arguments and two it accepts unlisted.
const char* const parse_specs[] = {"levels:#i", "weights:ffffff", "symmetric:", "nophantom:", "norm:f",
                                   "edge:f", "bias:i", "deworm:", "encode:", "lsb:", "msb:", "input:h",
                                   "fieldname_edge:s", "fieldname_symmetry:s", "fieldname_phantom:s",
                                   "debug:", "method:s", nullptr};
const char* const floyd_spaces[] = {"rgblinear", "bgrlinear", "graylinear", "cmyklinear", "devicecmy", "devicecmyk",
                                    nullptr};
// The two layouts differ as read_header does: with pixel interleaving the mask and extra parts
// must share the image depth, while as planes of their own they may have any depth.
const char* const floyd_formats[] = {
    "image(8,16) mask(8,16) omega(8,16) interleave(pixel) pad(*) "
    "photometry(rgbLinear,grayLinear,cmykLinear,devicecmy,devicecmyk)",
    "image(8,16) mask(*) omega(*) uniform(image) interleave(scanline) pad(*) "
    "photometry(rgbLinear,grayLinear,cmykLinear,devicecmy,devicecmyk)",
    nullptr};
const int floyd_depths[] = {8, 16, -1};
const char* const floyd_categories[] = {"quantizers", nullptr};

// Beyond these the tables would not fit in memory, or their sums in 32 bits.
constexpr double max_edge = 1000.0;
constexpr double max_weight = 64.0;

// Within a millionth of 1 the factor cannot change a sample: 65535 x 1.000001 is about 65535.07,
// which rnd takes back to 65535. The plain kernel can then stand in for the edge kernel.
bool near_one(double k) { return k > 0.999999 && k < 1.000001; }

// The text goes through "%s", so a percent sign in a message is not read as a format. Set-up
// returns the result as it stands; the work callbacks report failure with 0 instead.
int refuse(FloydOpState& st, msg m, const char* text, int code = -1) {
    return fail(&st.head.base.state, m, code, "%s", text);
}

// Clearing info_read makes info_work wait for a new record before it takes lines of the next
// image, so one image's edge factor is not applied to another's lines.
int begin_image(QEBase* b) {
    FloydOpState& st = state_of(b);
    st.rows_loaded = 0;
    st.lines_produced = 0;
    st.info_read = false;
    st.holding = false;
    st.chunk_lines = 0;
    // Every image starts without the error its predecessor left.
    clear_rows(st);
    return 1;
}

// ---- Tables and line dispatch ------------------------------------------------------------

int build_tables(FloydOpState& st) {
    QEngState& s = st.head.base.state;
    // In-place work is allowed for the plain and unsymmetric edge forms. The symmetric edge form
    // leaves the flag as it was, since its kernel also needs neighbouring input lines. The flag
    // has to be settled here because init reads it when it binds the single-line callback.
    if (st.depth == 8) {
        // The encoded output is narrower than its input: it never shares the input's buffer.
        if (!st.edge_given)
            s.flags = st.encode ? s.flags & ~QENG_STATE_SHARES_INPUT : s.flags | QENG_STATE_SHARES_INPUT;
        else if (!st.symmetric)
            s.flags |= QENG_STATE_SHARES_INPUT;
        // The edge test is repeated beside phantom because a record can switch phantom on after
        // validate tied the two together, for instance in the encoded mode, which has no edge
        // factor.
        const int r = st.phantom && st.edge_given ? __NFloydMake8BitPhantomTables(&st)
                      : st.encode                  ? __NFloydMake8BitEncodeTables(&st)
                                                   : __NFloydMake8BitTables(&st);
        return r == 1 ? 1 : refuse(st, msg::processing, "Failed to make 8 bit tables.");
    }
    // No encoded case is needed at this depth: check_encoding refuses anything but 8 bits.
    if (!st.edge_given || !st.symmetric) s.flags |= QENG_STATE_SHARES_INPUT;
    const int r = st.phantom && st.edge_given ? __NFloydMake16BitPhantomTables(&st) : __NFloydMake16BitTables(&st);
    return r == 1 ? 1 : refuse(st, msg::processing, "Failed to make 16 bit tables.");
}

// Returns the kernel's own result, 1 when the line was made. At 8 bits with phantom off, a factor
// of 1.5 takes the edge kernel and a factor of 1 the normal one. The symmetric variant does not
// come through here; its callers use the symmetric functions directly.
int dispatch(FloydOpState& st, unsigned char* in, unsigned char* out) {
    if (st.depth == 8) {
        if (st.edge_given && !st.encode) {
            if (st.phantom) return __NFloyd8BitEdgePhantomProcess(&st, in, out);
            if (!near_one(st.k)) return __NFloyd8BitEdgeProcess(&st, in, out);
            return __NFloyd8BitNormalProcess(&st, in, out);
        }
        return st.encode ? __NFloyd8BitEncodeProcess(&st, in, out) : __NFloyd8BitNormalProcess(&st, in, out);
    }
    // Without phantom levels, a factor near 1 falls through to the normal kernel below, just as if
    // no edge had been given.
    if (st.edge_given) {
        if (st.phantom) return __NFloyd16BitEdgePhantomProcess(&st, in, out);
        if (!near_one(st.k)) return __NFloyd16BitEdgeProcess(&st, in, out);
    }
    return __NFloyd16BitNormalProcess(&st, in, out);
}

// When the input buffer is shared, in and out may be the same memory, so the kernels reached from
// here must read a sample before they overwrite it.
int line_work(QEBase* b, unsigned char* in, unsigned char* out) {
    FloydOpState& st = state_of(b);
    return dispatch(st, in, out) == 1 ? 1 : fail(&b->state, msg::processing, 0, "QEngFloyd: No tables for the line");
}

// window[0] is the line whose output is due, and the entries after it may be null at the image's
// end. The size test makes sure there is one set of symmetric rows per separation before the
// kernel indexes them.
int window_work(QEBase* b, unsigned char** window, unsigned char* out) {
    FloydOpState& st = state_of(b);
    if (window[0] == nullptr || st.sym.size() != st.seps)
        return fail(&b->state, msg::processing, 0, "QEngFloyd: No tables for the line");
    symmetric_window_line(st, window, out);
    return 1;
}

// ---- The two-input form ------------------------------------------------------------------

bool text_is(const unsigned char* at, std::size_t size, std::string_view word) {
    // The field has a fixed size and may be filled without a closing zero, so the scan stops at
    // size as well as at a zero byte.
    std::size_t n = 0;
    while (n < size && at[n] != 0) ++n;
    // Comparing lengths first keeps word[i] in range below and rejects prefixes: "symm" is not
    // "symmetric". An empty field matches no non-empty word.
    if (n != word.size()) return false;
    // Only the record's text is lowered, so word must be given in lower case; "Phantom" then
    // matches "phantom".
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(at[i]) != word[i]) return false;
    return true;
}

// With 256 levels at 8 bits, or 65536 at 16, every sample value is itself a level, so quantising
// leaves no error to spread.
bool every_count_full(const FloydOpState& st) {
    const long full = st.depth == 8 ? 256 : 65536;
    return std::all_of(st.levels.begin(), st.levels.end(), [&](int l) { return l == full; });
}

// Fields found in the record replace the settings for this image; those not found keep what the
// arguments gave. For the two switches, any text other than the expected word means off.
int read_record(FloydOpState& st, const unsigned char* record) {
    if (st.edge_bound) {
        double k;
        // Copied bytewise because the field's offset need not be aligned for a double.
        std::memcpy(&k, record + st.edge_offset, sizeof k);
        // validate saw only the argument's factor, so the limit is applied again to each record's
        // value before tables are built from it.
        if (!std::isfinite(k) || std::fabs(k) > max_edge)
            return fail(&st.head.base.state, msg::input_format, 0, "QEngFloyd: Edge factor %g of the info record is outside -1000 .. 1000",
                        k);
        st.edge_arg = k;
        st.k = k;
    }
    if (st.symmetry_bound) st.symmetric = text_is(record + st.symmetry_offset, st.symmetry_size, "symmetric");
    if (st.phantom_bound) st.phantom = text_is(record + st.phantom_offset, st.phantom_size, "phantom");
    // Comes after the switches are read, so that a record cannot bring the edge or symmetric form
    // into the encoded mode.
    if (st.encode) {
        st.edge_given = false;
        st.symmetric = false;
    }
    // The tables depend on the factor and switches just read, so they are rebuilt for every image.
    // A refusal's -1 becomes 0 here, and info_read stays false.
    if (build_tables(st) != 1) return 0;
    st.info_read = true;
    // An edge factor of exactly 1 asks for no enhancement: only levels that keep every
    // value let the lines pass unchanged.
    st.pass_through = st.edge_given && st.k == 1.0 && every_count_full(st);
    return 1;
}

// Takes whatever lines both inputs offer and reports how many it used, kept back and made. Image
// lines that arrive before the record are all held, with nothing produced.
int info_work(QEBase* b, unsigned char*** in_lines, unsigned* in_counts, unsigned* in_held, unsigned* in_consumed,
              unsigned char*** out_lines, unsigned* out_counts, unsigned*, unsigned* out_produced) {
    FloydOpState& st = state_of(b);
    // The two inputs have indices 0 and 1, so 1 - info is the image whichever order they were
    // given in.
    const unsigned info = st.info_input, image = 1 - info;
    if (!st.info_read && in_counts[info] > 0)
        if (read_record(st, in_lines[info][0]) != 1) return 0;
    // Only the first record of an image is used; any others offered are consumed unread.
    in_consumed[info] = in_counts[info];
    in_held[info] = 0;
    unsigned n = 0;
    if (st.info_read) {
        const unsigned room = std::min(in_counts[image], out_counts[0]);
        if (st.pass_through) {
            // Copying whole input lines is right only because the output has the input's layout
            // here: pass_through needs edge_given, which the encoded mode clears.
            for (; n < room; ++n) std::memcpy(out_lines[0][n], in_lines[image][n], st.in_line_bytes);
            // No kernel runs on this path, so the counters are moved here.
            st.rows_loaded += int(n);
            st.lines_produced += int(n);
        } else if (st.symmetric) {
            // A line waits for the one after it, unless it is the image's last.
            for (; n < room; ++n) {
                // The count is read anew on each turn, so it must rise by one for each line made.
                // With a height of 10 and 9 lines produced, the next line is the last and gets a
                // null successor.
                const bool last = st.lines_produced + 1 >= st.height;
                if (!last && n + 1 >= in_counts[image]) break;
                symmetric_line(st, in_lines[image][n], last ? nullptr : in_lines[image][n + 1], out_lines[0][n]);
            }
        } else {
            for (; n < room; ++n)
                if (dispatch(st, in_lines[image][n], out_lines[0][n]) != 1)
                    return fail(&b->state, msg::processing, 0, "QEngFloyd: No tables for the line");
        }
    }
    // One output line is made per input line, so the same n is both consumed and produced.
    in_consumed[image] = n;
    in_held[image] = in_counts[image] - n;
    out_produced[0] = n;
    return 1;
}

// ---- Set-up ------------------------------------------------------------------------------

int count_headers(void* input) {
    // A null list counts as 0, and counting tops out at 3, which is enough for init to refuse any
    // list longer than two.
    auto** h = static_cast<QEngHeaderStruct**>(input);
    int n = 0;
    while (h != nullptr && h[n] != nullptr && n < 3) ++n;
    return n;
}

// The image header's geometry and layout.
int read_header(FloydOpState& st, const QEngHeaderStruct& h) {
    // A pixel stream is exempt from the dimension checks, as its dims are not used: below it
    // becomes lines one pixel wide with the largest height an int holds.
    const bool stream = h.type == QENG_HDR_TYPE_PIXELSTREAM;
    if (h.type != QENG_HDR_TYPE_INTERNAL && !stream)
        return refuse(st, msg::input_format, "QEngFloyd: Image is neither a raster nor a pixel stream.");
    if (!stream && !opkit::takes_dimensions({}, h))
        return refuse(st, msg::input_format, "QEngFloyd: Expected two-dimensional image.");
    // Both dimensions are kept as int, and the width limit leaves room for the width + 5 entries
    // of an error row.
    if (!stream && (h.dims[0] > 0x7ffffff0u || h.dims[1] > 0x7fffffffu))
        return refuse(st, msg::input_format, "QEngFloyd: Image is too large.");
    if (h.compression != 0) return refuse(st, msg::input_format, "QEngFloyd: Needs uncompressed image.");
    if (h.interleave != QENG_INTERLEAVE_PIXEL && h.interleave != QENG_INTERLEAVE_SCANLINE)
        return refuse(st, msg::input_format, "QEngFloyd: Image must be scanline or pixel interleaved.");
    // Summed in 64 bits so that the three counts cannot wrap, and bounded by max_parts because the
    // per-plane arrays have that many entries.
    const std::uint64_t parts = std::uint64_t{h.imageParts} + h.maskParts + h.extraParts;
    if (h.imageParts == 0 || parts > max_parts)
        return refuse(st, msg::input_format, "QEngFloyd: Image must have 1 to 36 parts, an image part first.");
    const unsigned d = h.bitsPerSample[0];
    if (d != 1 && d != 2 && d != 4 && d != 8 && d != 16 && d != 32)
        return refuse(st, msg::input_format, "Image must have a bit depth of 1, 2, 4, 8, 16 or 32 bits.");
    // Only 8 and 16 bits have tables and kernels.
    if (d != 8 && d != 16) return refuse(st, msg::input_format, "QEngFloyd: Only 8 and 16 bit images are diffused.");
    st.pixel = h.interleave == QENG_INTERLEAVE_PIXEL;
    // Pixel interleaving needs one depth for all parts, where a 0 in a later part is taken as the
    // first part's depth. In scanline interleaving only the image parts are compared.
    for (unsigned p = 1; p < (st.pixel ? unsigned(parts) : h.imageParts); ++p)
        if (h.bitsPerSample[p] != d && !(st.pixel && h.bitsPerSample[p] == 0))
            return refuse(st, msg::input_format, "All input image channels must have the same bit depths.");
    st.depth = d;
    st.seps = h.imageParts;
    st.width = stream ? 1 : int(h.dims[0]);
    st.height = stream ? 0x7fffffff : int(h.dims[1]);
    // Pixel interleaving is one plane holding all samples; scanline interleaving is one plane per
    // part, each with one sample per pixel.
    st.in_planes = st.pixel ? 1 : unsigned(parts);
    st.spp = st.pixel ? unsigned(parts) : 1;
    st.in_line_bytes = 0;
    // A stream's line sizes are worked out from the depths for a width of one pixel instead of
    // being taken from bytesPerLine.
    if (stream) {
        int depths[max_parts], bytes[max_parts];
        for (unsigned p = 0; p < parts; ++p) depths[p] = int(st.pixel ? d : h.bitsPerSample[p]);
        const int total = st.pixel ? QEngCalcAlignedInterleaveBytesArray(QENG_INTERLEAVE_PIXEL, bytes, 1, int(parts), depths, 1)
                                   : QEngCalcBytesArray(bytes, int(parts), depths, 1);
        if (total < 0) return refuse(st, msg::input_format, "QEngFloyd: Bad pixel stream layout.");
        for (unsigned p = 0; p < st.in_planes; ++p) st.in_plane_bytes[p] = std::size_t(bytes[p]);
    } else {
        for (unsigned p = 0; p < st.in_planes; ++p) st.in_plane_bytes[p] = h.bytesPerLine[p];
    }
    for (unsigned p = 0; p < st.in_planes; ++p) {
        const unsigned pd = st.pixel ? d : h.bitsPerSample[p];
        // Bits rounded up to bytes, in 64 bits against overflow: 100 pixels of three interleaved
        // 8-bit parts need 300 bytes, and a 1-bit mask plane of 100 pixels needs 13.
        const std::uint64_t need = (std::uint64_t(st.width) * (st.pixel ? parts : 1) * pd + 7) / 8;
        if (st.in_plane_bytes[p] < need)
            return refuse(st, msg::input_format, "QEngFloyd: Line bytes of the input do not hold its pixels.");
        st.in_line_bytes += st.in_plane_bytes[p];
    }
    return 1;
}

// The encoded mode's checks of the given levels against the depth; each refusal is -1.
int check_encoding(FloydOpState& st) {
    // The product is capped at each step so that long lists cannot overflow it, and counts below 1
    // are taken as 1. Levels 8, 8, 4 give 256 and pass; 8, 8, 8 give 512 and are refused.
    long product = 1;
    for (int l : st.levels_arg) product = std::min<long>(product * std::max(l, 1), 1L << 20);
    if (st.has_levels && product > 256)
        return refuse(st, msg::arguments, "Number of specified levels exceeds the maximum allowable levels of 256.");
    if (st.depth != 8) return refuse(st, msg::input_format, "Encode only supported for 8 bit images");
    if (product > (1L << st.depth))
        return fail(&st.head.base.state, msg::processing, -1, "Too many colors for an %u bit table", st.depth);
    return 1;
}

// Must follow bind_record, which may set edge_given, and precede adjust_output, which needs the
// level counts. The encoded mode drops the edge settings first because phantom is derived from
// them.
int validate(FloydOpState& st) {
    if (st.encode) {
        st.edge_given = false;
        st.symmetric = false;
    }
    // Phantom levels are on by default whenever an edge factor is in play; nophantom turns them
    // off.
    st.phantom = !st.nophantom && st.edge_given;
    if (int(st.has_weights != 0) + int(st.deworm != 0) + int(st.encode != 0) > 1 || (st.lsb && st.msb))
        return refuse(st, msg::arguments, "Received mutually exclusive arguments.");
    // Both built-in sets sum to 16, so without a norm they come out as exact sixteenths.
    static const double fs[6] = {7, 1, 5, 3, 0, 0}, dw[6] = {8, 0, 4, 2, 1, 1};
    // The test is written as !(v >= 0) so that a NaN is refused along with negative weights.
    if (st.has_weights) {
        for (double v : st.weights_arg)
            if (!(v >= 0)) return refuse(st, msg::arguments, "Weights may not be negative.");
        std::copy(std::begin(st.weights_arg), std::end(st.weights_arg), st.w);
        st.kind = kind_given;
    } else {
        std::copy(std::begin(st.deworm ? dw : fs), std::end(st.deworm ? dw : fs), st.w);
        st.kind = st.deworm ? kind_deworm : kind_fs;
    }
    // A norm that is absent or 0 means the sum of the weights, so 7 of 16 becomes 0.4375. Given
    // weights that are all zero leave nothing to divide by and are refused.
    double norm = st.has_norm ? st.norm : 0.0;
    if (norm == 0.0) norm = st.w[5] + st.w[4] + st.w[3] + st.w[2] + st.w[1] + st.w[0];
    if (norm == 0.0) return refuse(st, msg::arguments, "normalization factor may not be zero.");
    for (double& v : st.w) v *= 1.0 / norm;
    // The limit applies after the division: a weight of 7 with a norm of 0.1 becomes 70 and is
    // refused, as is an overflow to infinity.
    for (double v : st.w)
        if (!std::isfinite(v) || std::fabs(v) > max_weight)
            return refuse(st, msg::arguments, "QEngFloyd: Weights divided by the norm must be finite and at most 64.");
    // Holds only if every weight is an exact multiple of 1/16. Three equal weights of 1 give 5.33
    // sixteenths each, which round to 5 and clear the flag.
    st.sixteenths = true;
    for (int i = 0; i < 6; ++i) {
        st.w16[i] = int(std::lround(st.w[i] * 16.0));
        st.sixteenths = st.sixteenths && double(st.w16[i]) == st.w[i] * 16.0;
    }
    // Decided by value, not by kind: given weights 14, 2, 10, 6, 0, 0 sum to 32 and reduce to the
    // same 7, 1, 5, 3 sixteenths.
    st.default_weights = st.sixteenths && st.w16[0] == 7 && st.w16[1] == 1 && st.w16[2] == 5 && st.w16[3] == 3 &&
                         st.w16[4] == 0 && st.w16[5] == 0;
    // With a bound edge field this value serves only until read_record puts the image's own factor
    // in its place.
    st.k = st.edge_given ? st.edge_arg : 1.0;
    if (!std::isfinite(st.k) || std::fabs(st.k) > max_edge)
        return refuse(st, msg::arguments, "QEngFloyd: The edge factor must lie within -1000 .. 1000.");
    st.r = 0;  // the error half-range the builders set, or the encoded mode's base index

    st.levels.clear();
    if (st.has_levels && !st.levels_arg.empty()) {
        // A short list is extended with its last count and surplus counts are ignored: 4, 8 on
        // three parts becomes 4, 8, 8.
        for (unsigned s = 0; s < st.seps; ++s)
            st.levels.push_back(int(s) < st.levels_arg.count() ? st.levels_arg[int(s)] : st.levels_arg.back());
        // Counts of 0, 1 or less become 2, the least that can tell two values apart.
        for (int& l : st.levels) l = std::max(l, 2);
    } else if (st.encode && QEngColorQuery(st.image->photometry, QENG_CLASS_RGB) && st.seps == 3) {
        // 7 x 9 x 4 is 252, so every colour fits an 8-bit index.
        st.levels = {7, 9, 4};
    } else if (st.encode && QEngColorQuery(st.image->photometry, QENG_CLASS_GRAY) && st.seps == 1) {
        st.levels = {252};
    } else {
        st.levels.assign(st.seps, 2);
    }
    if (st.encode) {
        // The index holds the product of all counts, a shorter list extended included.
        long colours = 1;
        // check_encoding saw the list before it was extended: 16, 8 passes there with 128, but on
        // three parts becomes 16 x 8 x 8 = 1024 and is refused here.
        for (int l : st.levels) colours = std::min<long>(colours * l, 1L << 20);
        if (colours > 256)
            return refuse(st, msg::arguments, "Number of specified levels exceeds the maximum allowable levels of 256.");
        st.colours = int(colours);
    }
    return 1;
}

// The output header: the input's layout, or in the encoded mode one 8-bit index part with
// the input's mask and extra parts and a build-map colormap of the level counts.
int adjust_output(FloydOpState& st, QEngHeaderStruct& out) {
    // Reads the input header and changes only the copy, so the input's photometry and part counts
    // stay available while the output's are rewritten.
    const QEngHeaderStruct& in = *st.image;
    const unsigned rest = in.maskParts + in.extraParts;
    if (!st.encode) {
        st.out_planes = st.in_planes;
        st.out_spp = st.spp;
        std::copy(std::begin(st.in_plane_bytes), std::end(st.in_plane_bytes), st.out_plane_bytes);
    } else {
        QEngColormap* cm = QEngAllocColormap();
        if (cm == nullptr) throw std::bad_alloc();
        // Frees the colormap on every way out, the refusals and the throws included.
        struct Free {
            QEngColormap* c;
            ~Free() { c->free(c); }
        } hold{cm};
        // The counts are settled (2 and more, 256 colours at most): only memory can fail here.
        char* spec = QEngCreateColormapSpecifier(int(st.levels.size()), st.levels.data());
        if (spec == nullptr) throw std::bad_alloc();
        const engine_ptr<char> owned(spec);
        const int made = QEngCreateColormapValues(cm, spec, 8);
        if (made < 0) throw std::bad_alloc();
        if (made != 1) return refuse(st, msg::processing, "Could not create buildmap specifier");
        int entries = 0, channels = 0;
        const std::int32_t* values = nullptr;
        QEngGetColormapData(cm, &entries, &channels, nullptr, nullptr, &values, nullptr);
        // values points into the colormap's data, which the next call replaces, so the entries are
        // copied out first.
        const std::vector<std::int32_t> copy(values, values + std::size_t(entries) * std::size_t(channels));
        // Names the input's colour space in the colormap, since the output's own photometry is
        // about to become the build map.
        if (QEngSetColormapData(cm, entries, channels, spec, QEngClr2Str(in.photometry), copy.data(), 0) != 1)
            throw std::bad_alloc();
        out.photometry = QENG_COLOR_BUILD_MAP;
        if (QEngSaveColormap(&out, cm) != 1) return refuse(st, msg::processing, "Could not create buildmap specifier");
        // The index part comes first at 8 bits; the loop fills in the depths of the mask and extra
        // parts behind it.
        unsigned depths[max_parts] = {8};
        for (unsigned p = 0; p < rest; ++p) depths[1 + p] = st.pixel ? 8 : in.bitsPerSample[in.imageParts + p];
        // Set before lay_out, which is handed this header and must see one image part.
        out.imageParts = 1;
        opkit::Layout layout;
        if (!opkit::lay_out(out, depths, std::uint32_t(st.width), in.alignment, layout))
            return refuse(st, msg::input_format, "QEngFloyd: Output lines do not fit.");
        st.out_planes = layout.separations;
        st.out_spp = st.pixel ? 1 + rest : 1;
        for (unsigned p = 0; p < max_parts; ++p) st.out_plane_bytes[p] = layout.line_bytes[p];
        if (!st.pixel)
            for (unsigned p = 0; p < rest; ++p) {
                // The mask and extra lines keep the input's bytes.
                st.out_plane_bytes[1 + p] = st.in_plane_bytes[in.imageParts + p];
                // The header must show the same sizes as the state, or readers of the output would
                // step through its planes wrongly.
                out.bytesPerLine[1 + p] = std::uint32_t(st.out_plane_bytes[1 + p]);
            }
    }
    // Summed only after the plane sizes are final, because the chunk sizes are worked out from
    // both line totals.
    st.out_line_bytes = 0;
    for (unsigned p = 0; p < st.out_planes; ++p) st.out_line_bytes += st.out_plane_bytes[p];
    opkit::size_chunks(out, in, st.in_line_bytes, st.out_line_bytes);
    return 1;
}

// Binds the info record's fields: the edge factor (one 64-bit float) and the texts of the
// symmetric and phantom switches.
int bind_record(FloydOpState& st, QEngHeaderStruct& info) {
    // A field name given as an argument takes precedence over the default name.
    const char* names[3] = {st.has_edge_field && st.edge_field ? st.edge_field.get() : "edge",
                            st.has_symmetry_field && st.symmetry_field ? st.symmetry_field.get() : "edge_symmetry",
                            st.has_phantom_field && st.phantom_field ? st.phantom_field.get() : "edge_phantom"};
    opkit::InfoBinding bound[3];
    if (const int r = opkit::bind_info_fields(&st.head.base.state, "", info, names, 3, bound); r != 1) return r;
    if (bound[0].found) {
        // read_record copies exactly sizeof(double) bytes from this offset, so any other type,
        // count or size is refused at set-up.
        if (bound[0].type != 'f' || bound[0].count != 1 || bound[0].size != sizeof(double))
            return refuse(st, msg::input_format, "Error parsing edge field, should be a single double.");
        // A bound field turns the edge form on even without an edge argument, although its value
        // is not known until the record comes.
        st.edge_given = true;
        st.edge_bound = true;
        st.edge_offset = bound[0].offset;
    }
    // The size is kept with the offset because text_is relies on it to stay within the field.
    if (bound[1].found) {
        st.symmetry_bound = true;
        st.symmetry_offset = bound[1].offset;
        st.symmetry_size = bound[1].size;
    }
    if (bound[2].found) {
        st.phantom_bound = true;
        st.phantom_offset = bound[2].offset;
        st.phantom_size = bound[2].size;
    }
    return 1;
}

// The steps build on each other: read_header supplies the depth check_encoding tests and the
// separations validate counts, and validate settles what adjust_output and build_tables use. A
// result other than 1 is returned at once.
int init(FloydOpState& st, QEngArgv argv) {
    QEBase* b = &st.head.base;
    QEngState* s = &b->state;
    // The groups of targets stand in the order of parse_specs, so a new argument has to be added
    // at the same position in both. In a group with values, the first pointer receives whether the
    // argument was given.
    if (opkit::parse_args(argv, parse_specs,
                          {{&st.has_levels, &st.levels_arg},
                           {&st.has_weights, &st.weights_arg[0], &st.weights_arg[1], &st.weights_arg[2],
                            &st.weights_arg[3], &st.weights_arg[4], &st.weights_arg[5]},
                           {&st.symmetric_arg},
                           {&st.nophantom},
                           {&st.has_norm, &st.norm},
                           {&st.has_edge_arg, &st.edge_arg},
                           {&st.has_bias, &st.bias},
                           {&st.deworm},
                           {&st.encode},
                           {&st.lsb},
                           {&st.msb},
                           {&st.has_input, &st.input},
                           {&st.has_edge_field, &st.edge_field},
                           {&st.has_symmetry_field, &st.symmetry_field},
                           {&st.has_phantom_field, &st.phantom_field},
                           {&st.debug},
                           {&st.has_method, &st.method}}) != 1)
        return refuse(st, msg::arguments, "Error parsing arguments.");
    st.edge_given = st.has_edge_arg != 0;
    st.symmetric = st.symmetric_arg != 0;
    const int inputs = st.has_input ? count_headers(st.input) : 0;
    if (inputs != 1 && inputs != 2)
        return refuse(st, msg::headers, "Requires one input header, or two with info object.");
    auto** headers = static_cast<QEngHeaderStruct**>(st.input);
    st.two_inputs = inputs == 2;
    if (st.two_inputs) {
        if (headers[0]->type == QENG_HDR_TYPE_INFO)
            st.info_input = 0;
        else if (headers[1]->type == QENG_HDR_TYPE_INFO)
            st.info_input = 1;
        else
            return refuse(st, msg::input_format, "One of the inputs must be an INFO type");
    }
    // With two inputs the image is the one that is not the info record; otherwise it is the only
    // header.
    QEngHeaderStruct* image = headers[st.two_inputs ? 1 - st.info_input : 0];
    st.image = image;
    if (const int r = read_header(st, *image); r != 1) return r;
    if (st.encode)
        if (const int r = check_encoding(st); r != 1) return r;
    if (st.two_inputs)
        if (const int r = bind_record(st, *headers[st.info_input]); r != 1) return r;
    // The encoded mode is let through because validate switches the symmetric variant off for it.
    if (st.symmetric && image->type == QENG_HDR_TYPE_PIXELSTREAM && !st.encode)
        return refuse(st, msg::input_format, "QEngFloyd: The symmetric variant needs a raster image.");

    QEngHeaderStruct* out = opkit::copy_out_header(st.head, image);
    if (out == nullptr) return refuse(st, msg::allocation, "Error copying input header.");
    if (const int r = validate(st); r != 1) return r;
    if (const int r = adjust_output(st, *out); r != 1) return r;

    // No tables are built on this path: the factor and switches may come with the record, so
    // read_record builds them. The header arrays are members of the state, so they outlive this
    // call.
    if (st.two_inputs) {
        st.ins[0] = headers[0];
        st.ins[1] = headers[1];
        st.outs[0] = out;
        b->workCallback.mvimvo = info_work;
        return QEBase_MVIMVO(b, st.ins, 2, st.outs, 1);
    }
    // Has to run before the callback is bound, since it settles the shared-input flag tested
    // below.
    if (const int r = build_tables(st); r != 1) return r;
    if (st.symmetric) {
        b->workCallback.window = window_work;
        // Two lines ahead, so that the kernel can make a line with the one after it.
        return QEBase_WINDOW(b, image, out, 3, 2);
    }
    b->workCallback.siso = line_work;
    return QEBase_SISO(b, image, out, (s->flags & QENG_STATE_SHARES_INPUT) != 0 ? 1 : 0);
}

}  // namespace

// The extern is needed: a const object at namespace scope would otherwise be visible in this
// source file alone.
extern const QEngFuncDesc floyd_descriptor =
    opkit::Describe("floyd", "QEngFloyd", QEngFloyd)
        .args(floyd_args)
        .color_spaces(floyd_spaces)
        .bit_depths(floyd_depths)
        .inputs(-1)
        .synchronous(false)
        .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
        .formats(floyd_formats)
        .about("error diffusion, supports n level diffusion", "file://${QE_RELEASE}/doc/xml/qeng/floyd.xml")
        .categories(floyd_categories);

}  // namespace imgforge::tone::floyd

extern "C" IMGFORGE_API int QEngFloyd(QEngArgv argv, QEngState** state) {
    using namespace imgforge::tone::floyd;
    // The lambda holds argv by reference, so it may be used only while this call is running.
    return imgforge::opkit::run_op<FloydOpState>(state, "QEngFloyd", {begin_image},
                                                 [&](FloydOpState& op) { return init(op, argv); });
}
