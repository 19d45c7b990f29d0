// The tone reproduction curve operation trc: one curve per separation, applied inside a
// window to chosen separations, as look-up tables for samples of 1 to 16 bits and as
// piecewise-linear curves for 32-bit float samples. With an omega-tag map the curve set of
// each pixel is chosen by its tag; a colormapped image has its colormap transformed
// instead of its pixels. Exports the init point QEngtrc.
//
// Every integer curve is expanded once at init into a full table of 2^depth entries
// (trccurves.cpp); tables of up to 8 bits are copied into byte tables so that a sample costs
// one look-up, and 8- and 16-bit runs of samples go through the point row kernels. Lines
// run through the single-input single-output shape in place.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/colour/colormap.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "ops/colour/maps.h"
#include "ops/tone/pointrows.h"
#include "ops/tone/trc.h"
#include "ops/tone/trccurves.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "qeng_io.h"
#include "qeng_library.h"
#include "qeng_messages.h"
#include "qeng_layout.h"
#include "qeng_pwl.h"
#include "qeng_shape.h"
#include "qeng_tags.h"

namespace imgforge::tone {
namespace {

// Sizes the arrays below that are indexed by separation or part, so a count taken from a header or
// argument has to be held or refused against it before it is used as an index.
constexpr unsigned max_parts = QENG_HDR_MAX_PARTS;

// One curve set: what each separation's samples become.
struct Curves {
    // Borrowed pointers into a table set's own storage or into the caller's arrays. The set they
    // came from must stay in place for as long as this curve set is used.
    const std::uint16_t* table[max_parts];
    // Only the first 2^depth entries are filled. The rest stay 0 and are not reached, because a
    // sample of that depth cannot index past them.
    std::uint8_t lut8[max_parts][256];       // depths up to 8
    // Points into the columns of a knot section, so the section must neither be resized nor
    // destroyed while lines run.
    QEngPiecewiseLinTable curve[max_parts];  // 32-bit samples
};

void release_tags(QEngHeaderTags* t) { QEngReleaseHeaderTags(t); }

// Holds everything one running operation needs. Init fills the arguments, the layout and usually
// the curves; begin_image resets the line counters; work reads the rest for every line. Where an
// information record supplies the tables, the curve members are filled again from
// tables_from_record.
struct TrcOp {
    opkit::OpHead head;
    // Arguments.
    int debug;
    int has_trc;
    opkit::List<char*> trc;
    int has_knots;
    opkit::Text knots;
    int has_trcdata;
    void* trcdata;
    int has_knotsdata;
    void* knotsdata;
    int has_width;
    int width;
    int has_length;
    int length;
    int has_seps;
    opkit::List<int> seps;
    int has_map;
    opkit::Text map;
    int has_omegatag;
    opkit::Text omegatag;
    int ignoremap;
    opkit::WindowArgs window_args;
    int has_fields;
    opkit::List<char*> fields;
    int has_input;
    void* input;

    // Layout.
    opkit::Layout in;
    // Set when there is no curve source and no record, and again once a colormap has taken the
    // curves, since the pixel indices then stay as they are.
    bool pass;          // lines are copied unchanged
    bool pixel_stream;  // every line is one pixel
    bool pixel;         // pixel interleave: one segment of all parts
    unsigned depth;     // of every image part
    unsigned image_parts, stride;
    std::size_t offset[max_parts];  // scanline: each part's byte offset in the line
    std::size_t omega_offset;       // scanline: the first omega plane
    unsigned omega_sample;          // pixel: the first omega sample of a pixel
    // Indexed from 0, while the separations in the argument count from 1. For a colormapped image
    // the index is a colormap channel.
    bool selected[max_parts];
    QEngWin win;
    // Window lines already handled in this image. Together with line it bounds the window
    // vertically, so both must be reset together in begin_image.
    std::uint32_t win_done;
    std::int32_t line;
    // 8-bit pixels of at most four samples without omega: the window's samples as one run
    // of bytes, each through the table of its place in the pixel (places not mapped keep
    // their value); the period is 1 where every place has the same table.
    bool byte_run;
    unsigned run_period;
    std::uint8_t run_tables[4][256];

    // Curves.
    std::vector<KnotSection> sections;
    std::vector<TableSet> sets;
    std::vector<Curves> curves;  // one set, or one per mapping
    bool omega;
    // Tag value to curve set number, with -1 for pixels left unchanged. Filled only when omega is
    // true, and then for all 256 values, so any 8-bit tag can index it.
    int mapping[256];
    opkit::Handle<QEngHeaderTags, release_tags> tags;
    unsigned table_depth, table_count;
    // The largest curve set number the tag map uses, 0 without a map. It is kept because tables
    // from a record are checked against it after init has ended.
    int highest;

    // Tables from an information record.
    bool info_mode;          // two inputs
    bool info_tables;        // the tables come from the record
    bool ready;              // the curves are built
    unsigned info_index;
    unsigned info_depth;     // of the record's tables
    opkit::InfoBinding bound[max_parts];
    // While this is held, the output header is withheld too, because the header must carry the
    // transformed colormap.
    colour_ops::ColormapPtr colormap;  // withheld until the record's tables arrive
    int entries, channels;
    QEngHeaderStruct* ins[3];
    QEngHeaderStruct* outs[2];
};

TrcOp& op_of(QEBase* b) { return opkit::op_of<TrcOp>(b); }

// Puts the counters back to the top of the image. When the tables come from a record, the curves
// are also marked as not built, so those of the previous image do not count as current.
int begin_image(QEBase* b) {
    TrcOp& op = op_of(b);
    op.line = 0;
    op.win_done = 0;
    if (op.info_tables) op.ready = false;
    return 1;
}

// ---- Per-sample work ---------------------------------------------------------------------

inline unsigned field_at(const unsigned char* base, std::size_t k, unsigned depth) {
    // The first sample sits in the highest bits of a byte. For depth 2 and k = 5, bit is 10, so
    // byte 1 is shifted right by 8 - 2 - 2 = 4 and masked with 3. Depths 1, 2 and 4 divide 8, so a
    // sample never crosses a byte boundary.
    const std::size_t bit = k * depth;
    return (base[bit >> 3] >> (8 - depth - (bit & 7))) & ((1u << depth) - 1);
}

// Writes one packed sample and keeps its neighbours in the same byte. With depth 4, k = 1 and v =
// 5, the shift is 0 and the mask 0x0f, so a byte 0xA3 becomes 0xA5.
inline void put_field(unsigned char* base, std::size_t k, unsigned depth, unsigned v) {
    const std::size_t bit = k * depth;
    const unsigned shift = 8 - depth - unsigned(bit & 7);
    const unsigned m = ((1u << depth) - 1) << shift;
    base[bit >> 3] = static_cast<unsigned char>((base[bit >> 3] & ~m) | ((v << shift) & m));
}

// Sample k (counted in samples from base) of separation s through curve set c.
inline void map_sample(const TrcOp& op, Curves& c, unsigned s, unsigned char* base, std::size_t k) {
    // The default branch serves depths 1, 2 and 4. Their byte tables hold values no larger than
    // the depth allows, so the result fits the field it is written back to.
    switch (op.depth) {
    case 8: base[k] = c.lut8[s][base[k]]; break;
    case 16: {
        // The sample goes through memcpy because a byte pointer into a line carries no promise of
        // 16-bit alignment. The float branch does the same.
        std::uint16_t v;
        std::memcpy(&v, base + 2 * k, 2);
        v = c.table[s][v];
        std::memcpy(base + 2 * k, &v, 2);
        break;
    }
    case 32: {
        float v;
        std::memcpy(&v, base + 4 * k, 4);
        v = static_cast<float>(QEngInterpPieceWiseLin(double(v), &c.curve[s]));
        std::memcpy(base + 4 * k, &v, 4);
        break;
    }
    default: put_field(base, k, op.depth, c.lut8[s][field_at(base, k, op.depth)]); break;
    }
}

// The omega value of pixel x: its first omega sample, reduced to 8 bits.
unsigned omega_at(const TrcOp& op, const unsigned char* line, std::size_t x) {
    // A scanline image is accepted only with 8-bit omega parts, so one byte per pixel can be read
    // here whatever the depth of the image parts.
    if (!op.pixel) return line[op.omega_offset + x];
    const std::size_t k = x * op.stride + op.omega_sample;
    switch (op.depth) {
    case 8: return line[k];
    case 16: {
        std::uint16_t v;
        std::memcpy(&v, line + 2 * k, 2);
        // Keeps the low byte: 0x1203 gives tag 3.
        return v & 0xff;
    }
    case 32: {
        float v;
        std::memcpy(&v, line + 4 * k, 4);
        // An infinity or NaN has no integer value, and converting one to unsigned would be
        // undefined, so it counts as tag 0.
        if (!std::isfinite(v)) return 0;
        // Drops the fraction and wraps into 0..255: 258.7 gives 2, and -1.5 gives -1, which the
        // next line lifts to 255. Wrapping before the conversion keeps large values within the
        // range of unsigned.
        const double t = std::fmod(std::trunc(double(v)), 256.0);
        return unsigned(t < 0 ? t + 256 : t);
    }
    default: return field_at(line, k, op.depth);
    }
}

// Maps the window's samples in place, so the line must already hold the input's bytes. The omega
// samples lie behind the image and mask parts and are not written here, so a tag reads the same
// before and after its pixel is mapped.
void transform(TrcOp& op, unsigned char* line) {
    const std::size_t x0 = std::size_t(op.win.x), x1 = x0 + std::size_t(op.win.width);
    if (op.omega) {
        for (std::size_t x = x0; x < x1; ++x) {
            // omega_at yields 0..255, which matches the size of mapping, and init has made sure
            // that each number found there is below the number of curve sets.
            const int m = op.mapping[omega_at(op, line, x)];
            if (m < 0) continue;
            Curves& c = op.curves[std::size_t(m)];
            for (unsigned s = 0; s < op.image_parts; ++s)
                if (op.selected[s])
                    op.pixel ? map_sample(op, c, s, line, x * op.stride + s) : map_sample(op, c, s, line + op.offset[s], x);
        }
        return;
    }
    Curves& c = op.curves[0];
    for (unsigned s = 0; s < op.image_parts; ++s) {
        if (!op.selected[s]) continue;
        // A shortcut for 8-bit pixels that avoids the depth switch for every sample. With stride
        // 4, separation 1 and a window from x = 2 up to 5, k takes 9, 13 and 17 and stops before
        // 20.
        if (op.pixel && op.depth == 8) {
            const std::uint8_t* t = c.lut8[s];
            for (std::size_t k = x0 * op.stride + s, end = x1 * op.stride; k < end; k += op.stride) line[k] = t[line[k]];
            continue;
        }
        if (op.pixel) {
            for (std::size_t x = x0; x < x1; ++x) map_sample(op, c, s, line, x * op.stride + s);
            continue;
        }
        // In a scanline layout each separation is a run of its own, so the samples are counted
        // from that run's start and x is the sample index.
        unsigned char* base = line + op.offset[s];
        for (std::size_t x = x0; x < x1; ++x) map_sample(op, c, s, base, x);
    }
}

// Whether a line's samples go from the input line to the output line in one pass through
// the row kernels (the rest of the line copied around them), rather than copied first and
// mapped in place.
bool direct(const TrcOp& op) {
    // These cases need the two-step way: a tag can change the curve from pixel to pixel, a stream
    // resets its window per line, and packed or float samples have no row kernel.
    if (op.omega || op.pixel_stream || (op.depth != 8 && op.depth != 16)) return false;
    // Pixel-interleaved lines qualify as a planned byte run or as 16-bit pixels of a single
    // sample. Wider 16-bit pixels, and 8-bit pixels of more than four samples, do not.
    return op.byte_run || !op.pixel || (op.depth == 16 && op.stride == 1);
}

// Writes every byte of the output line exactly once or leaves it when both lines are the same
// buffer. The head, window and tail ranges must therefore join without gaps, or bytes of the
// output line would stay unset.
void transform_direct(TrcOp& op, const unsigned char* src, unsigned char* line) {
    const std::size_t x0 = std::size_t(op.win.x), x1 = x0 + std::size_t(op.win.width);
    const Curves& c = op.curves[0];
    // Skips the copy when the operation runs in place, where source and destination would be the
    // same bytes, and when the range is empty, as the head is for a window starting at x = 0.
    const auto copy = [&](std::size_t from, std::size_t to) {
        if (src != line && to > from) std::memcpy(line + from, src + from, to - from);
    };
    const std::size_t bytes = op.depth / 8;
    if (op.pixel) {
        // Byte range of the window. With 8-bit pixels of three samples and a window from x = 10 up
        // to 20 it is 30 to 60. The start is a multiple of the pixel size, so the first byte
        // belongs to place 0 and the tables line up.
        const std::size_t a = x0 * bytes * op.stride, e = x1 * bytes * op.stride;
        copy(0, a);
        if (op.byte_run) map_bytes(src + a, line + a, e - a, op.run_tables, op.run_period);
        else if (op.selected[0]) map_words(src + a, line + a, x1 - x0, c.table[0]);
        else copy(a, e);
        copy(e, op.in.total_bytes);
        return;
    }
    std::size_t end = 0;
    // Runs over mask and omega separations as well as image parts: they are not mapped, but their
    // bytes still have to reach the output.
    for (unsigned s = 0; s < op.in.separations; ++s) {
        const std::size_t at = op.offset[s], a = at + x0 * bytes, e = at + x1 * bytes;
        end = at + op.in.line_bytes[s];
        if (s >= op.image_parts || !op.selected[s]) {
            copy(at, end);
            continue;
        }
        // Head of the separation left of the window; the copy after the mapping takes the tail to
        // the right of it.
        copy(at, a);
        if (bytes == 1) map_bytes(src + a, line + a, x1 - x0, &c.lut8[s], 1);
        else map_words(src + a, line + a, x1 - x0, c.table[s]);
        copy(e, end);
    }
    // Carries over whatever follows the last separation, up to the full line size.
    copy(end, op.in.total_bytes);
}

// Handles one line and counts it. The paths that return early or only copy must advance line too,
// or the window would shift downwards.
int work(QEBase* b, unsigned char* in, unsigned char* out) {
    TrcOp& op = op_of(b);
    const auto copy = [&] {
        if (in != out) std::memcpy(out, in, op.in.total_bytes);
    };
    if (op.pass) {
        copy();
        ++op.line;
        return 1;
    }
    // Each line of a stream is an image of one pixel, so the window is set to that pixel and its
    // count cleared every time. Without this the second pixel would already fall outside the
    // window.
    if (op.pixel_stream) {
        op.win = QEngWin{0, 0, 1, 1};
        op.win_done = 0;
    }
    const bool inside = op.line >= op.win.y && op.win_done < std::uint32_t(op.win.height);
    ++op.line;
    if (inside) ++op.win_done;
    // A window without width still uses up its lines above, but nothing in them is mapped.
    if (!inside || op.win.width <= 0) {
        copy();
    } else if (direct(op)) {
        transform_direct(op, in, out);
    } else {
        // transform reads and writes the output buffer, so the whole line has to be there first.
        copy();
        transform(op, out);
    }
    return 1;
}

// ---- Set-up ------------------------------------------------------------------------------

const char* const trc_args[] = {"debug:",   "trc:#s",     "knots:s",    "trcdata:v",        "knotsdata:v",
                                "width:i",  "length:i",   "seps:#i",    "map:s",            "omegatag:s",
                                "ignoremap:", "window:wi", "fwindow:wf", "fieldname_trc:#s", "input:h",
                                nullptr};
// The first entry describes scanline images, the second pixel-interleaved ones. Omega is limited
// to 8 bits in the first because omega_at reads one byte per pixel there.
const char* const trc_formats[] = {
    "image(1,2,4,8,16,32) mask(1,2,4,8,16,32) omega(8) uniform(image) interleave(scanline) pad(*)",
    "image(1,2,4,8,16,32) mask(1,2,4,8,16,32) omega(1,2,4,8,16,32) interleave(pixel) pad(*)", nullptr};
const char* const trc_categories[] = {"corrector", nullptr};
const int trc_depths[] = {1, 2, 4, 8, 16, 32, -1};

// A curve text given inline (it holds a space) or the name of a file holding it, as a
// stream; null when the file does not open.
struct Source {
    // Stays a member because the stream is opened over its buffer. The destructor closes the
    // stream before the string goes away.
    std::string text;
    QEngIO* io = nullptr;
    Source(const char* value) {
        // The space decides: "0 0,255 255" is curve text and becomes two lines, while a value
        // without a space is opened as a file. A file name that contains a space is therefore
        // taken as text.
        if (std::strchr(value, ' ') != nullptr) {
            text = value;
            std::replace(text.begin(), text.end(), ',', '\n');
            io = QEngIO_Str(text.data(), intptr_t(text.size()));
            // Text in memory has no file that could be missing, so a null stream is treated as
            // lack of memory. For a file name it is left for the caller to report.
            if (io == nullptr) throw std::bad_alloc();
        } else {
            io = QEngIO_FileName(value, "r");
        }
    }
    ~Source() {
        if (io != nullptr) io->close(io);
    }
    // A copy would close the same stream twice.
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
};

// The table set the caller's vector gives: its tables, used as they stand.
TableSet caller_tables(void* vector, int width, unsigned depth) {
    // Nothing is copied and owned stays empty, so the caller's arrays must remain valid while
    // lines run. read_sources has already refused null pointers and a width below 1.
    TableSet set;
    set.name = "primary";
    set.depth = depth;
    auto** tables = static_cast<const std::uint16_t**>(vector);
    for (int k = 0; k < width; ++k) set.tables.push_back(tables[k]);
    return set;
}

// Fills a curve set from table set t (separation s takes table min(s, width - 1)), or for
// 32-bit samples from knot section k.
void fill_curves(Curves& c, const TableSet* t, KnotSection* k, unsigned count) {
    // The last table or column given serves the remaining separations: with two tables, separation
    // 0 takes the first, and 1 and 2 take the second.
    for (unsigned s = 0; s < count && s < max_parts; ++s) {
        if (k != nullptr) {
            // Column 0 holds the x values, so separation s reads column s + 1, held at the last
            // one. A section needs at least two columns, or x would be mapped to itself.
            const std::size_t col = std::min<std::size_t>(s + 1, k->columns.size() - 1);
            c.curve[s] = QEngPiecewiseLinTable{k->columns[0].data(), k->columns[col].data(), 0,
                                               std::int32_t(k->points())};
            continue;
        }
        // A set of width 0 would make width() - 1 wrap around, which is why set_up_curves refuses
        // it before coming here.
        const std::uint16_t* table = t->tables[std::min(s, t->width() - 1)];
        c.table[s] = table;
        const std::uint32_t top = (1u << t->depth) - 1;
        // The two ways differ for entries that are too large: at depth 4, an entry of 18 becomes
        // 15 in a caller's table but 18 & 15 = 2 in a table from a record.
        if (t->depth <= 8)
            // A caller's entry past the sample range is held at its top, as the tables this
            // operation builds are; an information record's gives its low bits.
            for (std::uint32_t v = 0; v <= top; ++v)
                c.lut8[s][v] = static_cast<std::uint8_t>(t->low_bits ? table[v] & top
                                                                     : std::min<std::uint32_t>(table[v], top));
    }
}

int refuse_text(TrcOp& op, msg m, const char* text) { return opkit::refuse(&op.head.base.state, m, text); }

// The curve sources, first present wins: 1, or the refusal's code; sets none when there is
// no source.
int read_sources(TrcOp& op, unsigned table_depth, double top, bool& none) {
    // Fills either sections or sets, not both, in the order knotsdata, trcdata, knots, trc. Later
    // sources are ignored without an error once one is present. An empty knots text or trc list
    // counts as absent.
    none = false;
    const bool floats = table_depth == 32;
    if (op.has_knotsdata) {
        // Here length is the number of knots and width the number of Y columns. The vector holds
        // one pointer more than width, so width 3 means four columns with x in front.
        if (!op.has_width || !op.has_length || op.length < 1)
            return refuse_text(op, msg::arguments, "QEngTRC: Width and Length must be specified when using Knotsdata");
        if (op.width < 1) return refuse_text(op, msg::arguments, "QEngTRC: No Y values given for knots");
        auto** cols = static_cast<const double**>(op.knotsdata);
        if (cols == nullptr) return refuse_text(op, msg::arguments, "QEngTRC: No knots given in Knotsdata");
        KnotSection s;
        s.name = "primary";
        for (int k = 0; k <= op.width; ++k) {
            if (cols[k] == nullptr) return refuse_text(op, msg::arguments, "QEngTRC: No knots given in Knotsdata");
            // The knots are copied, so unlike the tables of trcdata the caller's arrays are not
            // needed after init.
            s.columns.emplace_back(cols[k], cols[k] + op.length);
        }
        // Requires strictly rising x: 0, 0.5, 0.5 is refused. Written as a negated comparison, it
        // also refuses a NaN, for which any ordering test is false.
        for (int i = 1; i < op.length; ++i)
            if (!(s.columns[0][std::size_t(i)] > s.columns[0][std::size_t(i) - 1]))
                return refuse_text(op, msg::arguments, "QEngTRC: Knot x values must rise");
        op.sections.push_back(std::move(s));
        return 1;
    }
    if (op.has_trcdata) {
        if (floats) return refuse_text(op, msg::arguments, "32 bit images require the use of knots");
        if (!op.has_width) return refuse_text(op, msg::arguments, "Width must be specified when using Trcdata");
        if (op.width < 1) return refuse_text(op, msg::arguments, "QEngTRC: Zero width TRC given");
        auto** tables = static_cast<const std::uint16_t**>(op.trcdata);
        // The vector itself is tested inside the loop. Since width is at least 1, the loop runs at
        // least once and a null vector is caught.
        for (int k = 0; k < op.width; ++k)
            if (tables == nullptr || tables[k] == nullptr)
                return refuse_text(op, msg::arguments, "QEngTRC: A table of Trcdata is missing");
        op.sets.push_back(caller_tables(op.trcdata, op.width, table_depth));
        return 1;
    }
    if (op.has_knots && op.knots) {
        Source src(op.knots.get());
        if (src.io == nullptr) return refuse_text(op, msg::file_open, "QEngTRC: Error opening the TRC knots info");
        const int r = read_knots(src.io, top, op.sections);
        if (r == 0) return refuse_text(op, msg::processing, "QEngTRC: Error parsing the TRC knots info");
        // A negative result means that a section failed after others may have been read, so the
        // message names the one following those stored.
        if (r < 0)
            return fail(&op.head.base.state, msg::processing, -1, "Error parsing the TRC knots info from section %d",
                        int(op.sections.size()) + 1);
        for (const KnotSection& s : op.sections)
            if (s.columns.size() < 2) return refuse_text(op, msg::arguments, "QEngTRC: No Y values given for knots");
        return 1;
    }
    if (op.has_trc && !op.trc.empty()) {
        if (floats) return refuse_text(op, msg::arguments, "QEngTRC: 32 bit images require the use of knots");
        // Each value of the list becomes one table set, in order, so curve set m of a tag map is
        // the value at position m.
        for (const char* value : op.trc) {
            if (value == nullptr) return refuse_text(op, msg::file_open, "QEngTRC: Error opening the TRC table info");
            Source src(value);
            if (src.io == nullptr) return refuse_text(op, msg::file_open, "QEngTRC: Error opening the TRC table info");
            TableSet set;
            if (!read_table(src.io, table_depth, set))
                return refuse_text(op, msg::processing, "QEngTRC: Error parsing the TRC table info");
            op.sets.push_back(std::move(set));
        }
        return 1;
    }
    none = true;
    return 1;
}

// Whether the lines run as one run of bytes, and its tables, once the curves and the
// chosen separations are known.
void plan_byte_run(TrcOp& op) {
    // Needs the curves and the selection, so it is called at the end of init and again once tables
    // from a record have arrived. Clearing the flag first lets an unsuitable or still empty curve
    // set fall back to the other paths.
    op.byte_run = false;
    // The limit of four samples is the size of run_tables.
    if (op.omega || !op.pixel || op.depth != 8 || op.stride > 4 || op.curves.empty()) return;
    for (unsigned k = 0; k < op.stride; ++k) {
        if (k < op.image_parts && op.selected[k]) {
            std::memcpy(op.run_tables[k], op.curves[0].lut8[k], 256);
        } else {
            // Mask, omega and unselected places get a table that returns its index, so the whole
            // run can go through one kernel call without changing them.
            for (unsigned v = 0; v < 256; ++v) op.run_tables[k][v] = std::uint8_t(v);
        }
    }
    // Three samples sharing one curve keep period 1. If a fourth place is unselected, its identity
    // table normally differs from the curve and the period becomes 4.
    op.run_period = 1;
    for (unsigned k = 1; k < op.stride; ++k)
        if (std::memcmp(op.run_tables[k], op.run_tables[0], 256) != 0) op.run_period = op.stride;
    op.byte_run = true;
}

// The curve sets: one, or one per mapping 0 to highest. 1 or the refusal's code.
int set_up_curves(TrcOp& op, unsigned table_depth, unsigned count, int highest) {
    const bool floats = table_depth == 32;
    // Curve sets are numbered from 0, so a highest mapping of 2 needs three sets. The checks below
    // compare this count with what was given before anything is indexed.
    const std::size_t n = std::size_t(highest) + 1;
    if (floats) {
        if (n > op.sections.size())
            return refuse_text(op, msg::arguments, "QEngTRC: More mappings are defined then knots  are given");
    } else {
        if (op.sets.empty()) {
            // Knots given for an integer image are turned into tables. Without a tag map only the
            // first section can be used, so further ones are not converted.
            const std::size_t convert = highest > 0 || op.omega ? op.sections.size() : 1;
            for (std::size_t k = 0; k < convert && k < op.sections.size(); ++k)
                op.sets.push_back(knots_to_tables(op.sections[k], table_depth));
            if (op.sets.empty())
                return refuse_text(op, msg::processing, "Error converting TRC knots to TRC table info");
        }
        if (n > op.sets.size())
            return refuse_text(op, msg::arguments, "QEngTRC: More mappings are defined then tables  are given");
        for (std::size_t m = 0; m < n; ++m)
            if (op.sets[m].width() == 0) return refuse_text(op, msg::arguments, "QEngTRC: Zero width TRC given");
    }
    // The curves point into sets and sections, so both must have their final contents by now.
    // Changing either later calls for building the curves again.
    op.curves.assign(n, Curves{});
    for (std::size_t m = 0; m < n; ++m)
        fill_curves(op.curves[m], floats ? nullptr : &op.sets[m], floats ? &op.sections[m] : nullptr, count);
    return 1;
}

// Applies the curves to the colormap and writes it into the output header.
int transform_colormap(TrcOp& op, QEngColormap* cm, int entries, int channels, QEngHeaderStruct* out) {
    const std::int32_t* values = nullptr;
    QEngGetColormapData(cm, nullptr, nullptr, nullptr, nullptr, &values, nullptr);
    // One entry is copied out, altered and handed back through the library, so channels that are
    // not selected are written back with their old values. With three channels, entry 2 covers
    // values 6 to 8.
    std::vector<std::int32_t> entry(static_cast<std::size_t>(channels));
    // The first set is enough, since init does not set up a tag map for a colormapped image.
    Curves& c = op.curves[0];
    for (int i = 0; i < entries; ++i) {
        std::copy(values + std::size_t(i) * std::size_t(channels), values + std::size_t(i + 1) * std::size_t(channels),
                  entry.begin());
        for (int ch = 0; ch < channels && ch < int(max_parts); ++ch)
            if (op.selected[ch])
                // Values outside 0..255 have no table entry: held at the nearer edge.
                entry[std::size_t(ch)] = c.lut8[ch][std::clamp(entry[std::size_t(ch)], 0, 255)];
        if (QEngSetColormapValue(cm, i, entry.data()) != 1) return refuse_text(op, msg::input_format, "Error retrieving colormap.");
    }
    if (QEngSaveColormap(out, cm) != 1) return refuse_text(op, msg::input_format, "Error saving colormap.");
    return 1;
}

// The tables of an information record: field c gives table c, entry k the low 16 bits of
// its value k (entry 0 is 0), resampled to the image's depth.
int tables_from_record(TrcOp& op, const unsigned char* record) {
    QEngState* st = &op.head.base.state;
    const unsigned names = unsigned(op.fields.count());
    // A name that was not found in the information header got past bind_fields, and is refused
    // here before its offset is used.
    for (unsigned c = 0; c < names; ++c)
        if (!op.bound[c].found)
            return fail(st, msg::input_format, -1, "QEngTRC: The info record has no field %s", op.fields[int(c)]);
    TableSet set;
    set.depth = op.info_depth;
    set.low_bits = true;
    const std::size_t entries = std::size_t{1} << op.info_depth;
    for (unsigned c = 0; c < names; ++c) {
        std::vector<std::uint16_t> t(entries, 0);
        for (std::size_t k = 1; k < entries; ++k) {
            std::int32_t v;
            // The field is read as consecutive 32-bit integers from its byte offset in the record,
            // by memcpy since the offset need not be aligned.
            std::memcpy(&v, record + op.bound[c].offset + 4 * k, 4);
            // A value of 65537 is stored as 1, and negative values likewise keep their low 16
            // bits.
            t[k] = static_cast<std::uint16_t>(std::uint32_t(v) & 0xffff);
        }
        set.owned.push_back(std::move(t));
    }
    // The pointers are taken once owned holds all its tables, and must be there before resample
    // and fill_curves look at the set.
    for (const auto& t : set.owned) set.tables.push_back(t.data());
    resample(set, op.table_depth);
    op.sets.clear();
    // The move hands over the buffers of owned, so the pointers in tables stay valid. A copy would
    // leave them pointing into the local set.
    op.sets.push_back(std::move(set));
    // The previous curves pointed into the sets just cleared, so they are rebuilt at once, and the
    // byte run, which copies their tables, after them.
    if (const int r = set_up_curves(op, op.table_depth, op.table_count, op.highest); r != 1) return r;
    plan_byte_run(op);
    // Reached with a colormap still held, that is for the first record. Now the curves exist, the
    // colormap is transformed, the withheld header is given out, and from then on lines are copied
    // unchanged.
    if (op.colormap) {
        if (const int r = transform_colormap(op, op.colormap.get(), op.entries, op.channels, op.head.out_header); r != 1)
            return r;
        op.colormap.reset();
        op.pass = true;
        QEBase* b = &op.head.base;
        if (b->setOutputHeader(b, 0, op.head.out_header) != 1) return -1;
    }
    return 1;
}

// Binds the "fieldname_trc" names to the information header's fields: every one found
// must be an integer field as long as the tables and alike in count and type.
int bind_fields(TrcOp& op, QEngHeaderStruct& info) {
    QEngState* st = &op.head.base.state;
    const int names = op.fields.count();
    // The limit protects bound, which has one place per part.
    if (names > int(max_parts)) return opkit::refuse(st, msg::arguments, "QEngTRC: More than 36 trc fields given");
    if (const int r = opkit::bind_info_fields(st, "", info, op.fields.begin(), names, op.bound); r != 1) return r;
    // Without a length the tables are taken to have the image's own depth. A length of 10 asks for
    // at least 1024 integers per field, which are later resampled to that depth.
    op.info_depth = op.has_length ? unsigned(op.length) : op.table_depth;
    if (op.has_length && (op.length < 1 || op.length > 16))
        return opkit::refuse(st, msg::arguments, "QEngTRC: The tables of an info object must have 1 to 16 bits");
    const opkit::InfoBinding* first = nullptr;
    for (int k = 0; k < names; ++k) {
        const opkit::InfoBinding& f = op.bound[k];
        // A missing field is not refused yet; tables_from_record does so when a record arrives.
        if (!f.found) continue;
        if (first == nullptr) first = &f;
        // The tables are read as 2^depth 32-bit integers of each field.
        if (f.type != first->type || f.count != first->count || f.type != 'i' ||
            std::uint64_t(f.count) < (std::uint64_t{1} << op.info_depth))
            return opkit::refuse(st, msg::input_format,
                                 "Error parsing trc field, each trc must contain the same count and same type.");
    }
    return 1;
}

// The steps depend on each other: the layout comes before the window and the omega offset, the tag
// map before the curves because it sets how many are needed, and the selection before the byte run
// and the colormap, which both read it.
int init(TrcOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    auto& w = op.window_args;
    // The targets stand in the same order as the entries of trc_args, so an argument added to one
    // list needs its place in the other.
    if (opkit::parse_args(argv, trc_args,
                          {{&op.debug},
                           {&op.has_trc, &op.trc},
                           {&op.has_knots, &op.knots},
                           {&op.has_trcdata, &op.trcdata},
                           {&op.has_knotsdata, &op.knotsdata},
                           {&op.has_width, &op.width},
                           {&op.has_length, &op.length},
                           {&op.has_seps, &op.seps},
                           {&op.has_map, &op.map},
                           {&op.has_omegatag, &op.omegatag},
                           {&op.ignoremap},
                           {&w.has_window, &w.window},
                           {&w.has_fwindow, &w.fwindow},
                           {&op.has_fields, &op.fields},
                           {&op.has_input, &op.input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    // An omegatag with a value wins over map when both are given.
    const char* map_text = op.has_omegatag && op.omegatag ? op.omegatag.get() : op.has_map ? op.map.get() : nullptr;

    InfoInputs inputs;
    if (const int r = info_inputs(st, op.has_input, op.input, inputs); r != 1) return r;
    auto** headers = static_cast<QEngHeaderStruct**>(op.input);
    if (inputs.with_record) {
        op.info_index = inputs.info_index;
        // Without names no table would ever come, and no line be processed.
        if (!op.has_fields || op.fields.empty())
            return opkit::refuse(st, msg::arguments, "QEngTRC: An info object needs fieldname_trc");
        op.info_mode = true;
    }
    QEngHeaderStruct* in = inputs.image;

    // Geometry.
    op.pixel_stream = in->type == QENG_HDR_TYPE_PIXELSTREAM;
    op.depth = in->bitsPerSample[0];
    if (op.pixel_stream && (w.has_window || w.has_fwindow))
        return opkit::refuse(st, msg::arguments, "QEngTRC: Can't window non-image types");
    const char* depth_text = "Image must have a bit depth of 1, 2, 4, 8, 16 or 32 bits.";
    const char* mask_text = "QEngTRC: Mask parts must have 1, 2, 4, 8, 16 or 32 bits.";
    // What a pixel stream is checked for too; an image is checked against the lines besides.
    const opkit::InputRules stream_rules =
        opkit::InputRules()
            .type_text(opkit::header_type(QENG_HDR_TYPE_INTERNAL) | opkit::header_type(QENG_HDR_TYPE_PIXELSTREAM),
                       "QEngTRC: Image is non-QEngine type")
            .own_text("QEngTRC:  Expected two-dimensional image",
                      [](const QEngHeaderStruct& h) {
                          // The dimension rule applies to images; a pixel stream passes it
                          // whatever its dimensions say.
                          return h.type != QENG_HDR_TYPE_INTERNAL ||
                                 opkit::takes_dimensions({}, h);
                      })
            .compression_text("QEngTRC:  Needs uncompressed image")
            .own_text(depth_text, [](const QEngHeaderStruct& h) {
                const unsigned d = h.bitsPerSample[0];
                return d == 1 || d == 2 || d == 4 || d == 8 || d == 16 || d == 32;
            });
    const opkit::InputRules refusals =
        stream_rules.interleave_text("QEngTRC: Image must be scanline or pixel interleaved")
            .parts_text("QEngTRC: Image has %llu parts; at most %d are taken.")
            .image_depth_text(depth_text)
            .mask_depth_text(mask_text)
            .omega_depth_text("QEngTRC: Omega parts must have 8 bits in a scanline-interleaved image.")
            .uniform_text("All input image channels must have the same bit depths.")
            .line_bytes_text("QEngTRC: Line bytes of the input do not hold its pixels");
    // For a stream, accept gives only its verdict and the layout it fills is dropped. The layout
    // used by work is built by hand, with each part as a separation of its own and a width of one
    // pixel.
    if (op.pixel_stream) {
        opkit::Layout judged;
        if (const int r = opkit::accept(st, nullptr, *in, stream_rules, judged); r != 1) return r;
        // One pixel a line, each part on its own.
        op.in.parts = op.in.separations = in->imageParts + in->maskParts + in->extraParts;
        if (op.in.parts < 1 || op.in.parts > max_parts)
            return opkit::refuse(st, msg::input_format, "QEngTRC: Image has no parts or more than 36.");
        int depths[max_parts], bytes[max_parts];
        for (unsigned k = 0; k < op.in.parts; ++k) {
            depths[k] = int(in->bitsPerSample[k]);
            op.in.depths[k] = in->bitsPerSample[k];
        }
        const int total = QEngCalcBytesArray(bytes, int(op.in.parts), depths, 1);
        if (total < 0) return opkit::refuse(st, msg::input_format, mask_text);
        for (unsigned k = 0; k < op.in.parts; ++k) op.in.line_bytes[k] = std::size_t(bytes[k]);
        op.in.parts_per_separation = 1;
        op.in.pixels = 1;
        op.in.total_bytes = std::size_t(total);
    } else if (const int r = opkit::accept(st, trc_formats, *in, refusals, op.in); r != 1) {
        return r;
    }
    op.pixel = op.in.pixel_interleave();
    op.image_parts = in->imageParts;
    op.stride = op.pixel ? op.in.parts : 1;
    for (unsigned s = 0; s < op.in.separations; ++s) op.offset[s] = op.in.bytes_before(s);
    // The min keeps the index valid when there is no omega part: three image parts alone give
    // min(2, 3) = 2. That offset is not read then, since omega stays false.
    op.omega_offset = op.pixel ? 0 : op.offset[std::min(op.in.parts - 1, in->imageParts + in->maskParts)];
    op.omega_sample = in->imageParts + in->maskParts;
    const int width = op.pixel_stream ? 1 : int(in->dims[0]);
    const int height = op.pixel_stream ? 1 : int(in->dims[1]);

    // Colormap.
    colour_ops::ColormapPtr cm;
    int entries = 0, channels = 0;
    if (in->photometry == QENG_COLOR_BUILD_MAP && !op.ignoremap) {
        QEngColormap* loaded = nullptr;
        const int got = colour::load_colormap(in, &loaded);
        // Ownership is taken before the result is looked at, so a colormap that was loaded is
        // released on every path out.
        cm.reset(loaded);
        if (got < 0) throw std::bad_alloc();
        if (got != 1 || QEngGetColormapData(cm.get(), &entries, &channels, nullptr, nullptr, nullptr, nullptr) != 1 ||
            channels < 1)
            return opkit::refuse(st, msg::input_format, "Error retrieving colormap.");
    }

    if (!op.pixel_stream)
        if (const int r = opkit::resolve_window(st, "", w, width, height, true, *in, op.win); r != 1) return r;

    // Colormap values are mapped through 256-entry tables whatever the depth of the indices, so a
    // 4-bit colormapped image still takes 8-bit curves.
    const unsigned table_depth = cm ? 8 : op.depth;
    const unsigned count = cm ? unsigned(std::min<int>(channels, int(max_parts))) : op.image_parts;
    op.table_depth = table_depth;
    op.table_count = count;
    // The largest sample value, against which knots are read: 255 for 8 bits and 1.0 for float.
    // Depth 32 is kept away from the shift, which would be undefined for a 32-bit unsigned.
    const double top = table_depth == 32 ? 1.0 : double((1u << table_depth) - 1);
    bool none = false;
    if (const int r = read_sources(op, table_depth, top, none); r != 1) return r;
    // With no source given, a record decides between the two modes: without one the lines are
    // copied, with one the tables are awaited from it. An explicit source wins over the record's
    // tables.
    op.pass = none && !op.info_mode;
    op.info_tables = none && op.info_mode;
    if (op.info_tables) {
        if (table_depth == 32)
            return opkit::refuse(st, msg::arguments, "QEngTRC: 32 bit images require the use of knots");
        if (const int r = bind_fields(op, *headers[op.info_index]); r != 1) return r;
    }

    int highest = 0;
    // A map is ignored when nothing will be mapped, when the colormap takes the curves, or when
    // the image has no omega part to read tags from.
    if ((!op.pass || op.info_tables) && !cm && map_text != nullptr && in->extraParts > 0) {
        const std::string lines = map_lines(map_text);
        op.tags.reset(QEngGetHeaderTags(in->rest, lines.c_str()));
        int first = -1;
        if (!op.tags || QEngGetOmegaTagParts(op.tags.get(), nullptr, 0, &first) < 1 || first < 0 ||
            first >= QENG_TAG_CHANNELS || op.tags->mappingTable[first] == nullptr)
            return opkit::refuse(st, msg::input_format, "QEngTRC: No omega tags found in header");
        // The first mapped tag channel counts from the first omega part, so it must also exist in
        // this image, not only in the tag text.
        if (unsigned(first) >= in->extraParts)
            return opkit::refuse(st, msg::input_format, "QEngTRC: No omega tags found in header");
        for (int v = 0; v < 256; ++v) {
            const int m = op.tags->mappingTable[first][v];
            // A number below -1 would index before the curve sets.
            if (m < -1) return fail(st, msg::arguments, -1, "QEngTRC: Map number %d is below -1", m);
            op.mapping[v] = m;
            // Starts from 0, so even a map holding nothing but -1 asks for one curve set, which
            // transform and the byte run planning can rely on being there.
            highest = std::max(highest, m);
        }
        // The omega value is read from the part whose tag table is used.
        const unsigned part = in->imageParts + in->maskParts + unsigned(first);
        op.omega_sample = part;
        if (!op.pixel) op.omega_offset = op.offset[part];
        op.omega = true;
    }
    op.highest = highest;
    // Tables from a record are not known yet; the same call is then made from tables_from_record
    // with the values saved in op.
    if (!op.pass && !op.info_tables)
        if (const int r = set_up_curves(op, table_depth, count, highest); r != 1) return r;
    op.ready = !op.info_tables;

    // Separations: values are held within 1 .. the part count.
    std::fill(std::begin(op.selected), std::end(op.selected), !op.has_seps || op.seps.empty());
    // With three separations, 0 selects the first and 9 the third. Naming a separation twice has
    // no further effect.
    for (int v : op.seps) op.selected[std::clamp(v, 1, int(count)) - 1] = true;
    plan_byte_run(op);

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "Error copying input header.");
    if (op.info_mode) {
        // Suggests a chunk of 32 lines where the header leaves it open. The bound is tested by
        // division so that the product fits the 32-bit field.
        if (out->preferredChunk == 0 && op.in.total_bytes <= 0xffffffffu / 32)
            out->preferredChunk = std::uint32_t(op.in.total_bytes * 32);
        if (cm && !op.pass && op.info_tables) {
            op.colormap = std::move(cm);  // transformed, and the header given, when the tables come
            op.entries = entries;
            op.channels = channels;
        } else if (cm && !op.pass) {
            if (const int r = transform_colormap(op, cm.get(), entries, channels, out); r != 1) return r;
            op.pass = true;
        }
        op.ins[0] = headers[0];
        op.ins[1] = headers[1];
        // A null entry marks the header as still to come; tables_from_record gives it out later
        // through setOutputHeader.
        op.outs[0] = op.colormap ? nullptr : out;
        b->workCallback.mvimvo = info_work<TrcOp, tables_from_record, work>;
        return QEBase_MVIMVO(b, op.ins, 2, op.outs, 1);
    }
    // Without a record, all the work on a colormapped image ends here: the header carries the new
    // colormap and the pixels need no change. pass is set so that work, if called, merely copies.
    if (cm && !op.pass) {
        if (const int r = transform_colormap(op, cm.get(), entries, channels, out); r != 1) return r;
        op.pass = true;
        op.head.base.workCallback.siso = work;
        return QEBase_NOPWH(b, headers, &op.head.out_header, 1);
    }
    if (out->preferredChunk == 0 && op.in.total_bytes <= 0xffffffffu / 32)
        out->preferredChunk = std::uint32_t(op.in.total_bytes * 32);
    b->workCallback.siso = work;
    return QEBase_SISO(b, in, out, 1);
}

}  // namespace

// Brings a one-line map text into one line per tag channel. Text without a colon is taken as the
// map of channel 0. Otherwise "0: a(1,2),1: b" becomes two lines, since the comma inside the
// parentheses does not split.
std::string map_lines(const char* text) {
    std::string t = text;
    if (t.find(':') == std::string::npos) return "0: " + t;
    int depth = 0;
    for (char& ch : t) {
        if (ch == '(') ++depth;
        else if (ch == ')' && depth > 0) --depth;
        else if (ch == ',' && depth == 0) ch = '\n';
    }
    return t;
}

// run_op receives begin_image as a callback and init as a lambda, which passes the argument vector
// on with the TrcOp it is given.
extern "C" IMGFORGE_API int QEngtrc(QEngArgv argv, QEngState** state) {
    return opkit::run_op<TrcOp>(state, "trc", {begin_image}, [&](TrcOp& op) { return init(op, argv); });
}

// A const at namespace scope is local to its source by default; extern makes the descriptor
// visible to others.
extern const QEngFuncDesc trc_descriptor =
    opkit::Describe("trc", "QEngtrc", QEngtrc)
        .args(trc_args)
        .bit_depths(trc_depths)
        .inputs(-1)
        .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
        .formats(trc_formats)
        .about("applies a tone reproduction curve (look up table)", "file://${QE_RELEASE}/doc/xml/qeng/trc.xml")
        .categories(trc_categories);

// Sorts the inputs into image and record, which may come in either order. The result is cleared
// first, so with a single header with_record stays false. If both are information headers, the
// first counts as the record.
int info_inputs(QEngState* st, int has_input, void* input, InfoInputs& inputs) {
    inputs = InfoInputs{};
    const int count = has_input ? colour_ops::count_headers(input) : 0;
    if (count < 1 || count > 2)
        return opkit::refuse(st, msg::headers, "Requires one input header, or two with info object.");
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    inputs.image = headers[0];
    if (count == 1) return 1;
    if (headers[0]->type == QENG_HDR_TYPE_INFO)
        inputs.info_index = 0;
    else if (headers[1]->type == QENG_HDR_TYPE_INFO)
        inputs.info_index = 1;
    else
        return opkit::refuse(st, msg::input_format, "One of the inputs must be an INFO type");
    inputs.with_record = true;
    // With two headers, 1 - index is the other one.
    inputs.image = headers[1 - inputs.info_index];
    return 1;
}

int start_inner_trc(QEngState* outer, QEngArgv argv, const char* init_failure, const char* no_message,
                    QEngState** inner) {
    *inner = nullptr;
    // inner is cleared before the call, so a non-null value afterwards is a state this call made.
    // After a failure it is left in place, and disposing of it is up to the caller.
    const int r = QEngCallInitByName("trc", argv, inner);
    if (r != 1) {
        const char* said = *inner != nullptr ? QEngGetErrorMsg(*inner) : nullptr;
        if (said != nullptr && *said != '\0') {
            // init_failure is used as a format that receives the inner message, so it should hold
            // one %s.
            QEngSetError(outer, r, init_failure, said);
            return r;
        }
        QEngInitPoint point = nullptr;
        // Result 0 without any message, although trc itself can be loaded, is taken as lack of
        // memory. In the other cases the caller's own text is reported.
        if (r == 0 && QEngLoadInitPointByName("trc", &point) == 1) throw std::bad_alloc();
        // The text goes through %s so that a percent sign in it is not read as a format.
        QEngSetError(outer, -1, "%s", no_message);
        return -1;
    }
    QEngState* in = *inner;
    // The outer state takes on the inner's chunks, headers and flags as they stand, so the inner
    // one has to be kept for as long as the outer is in use.
    outer->inChunks = in->inChunks;
    outer->outChunks = in->outChunks;
    outer->outHeaders = in->outHeaders;
    outer->outFlags = in->outFlags;
    outer->numOutputs = in->numOutputs;
    // The outer state is a plain one whatever shape runs the inner.
    outer->flags = in->flags & ~QENG_STATE_SHAPED;
    return 1;
}

// Builds the argument words in groups of keyword, values and a closing 0; debug has no value. The
// windows are passed by address, so the referenced objects must outlive the inner init call.
// Callers can append groups of their own.
std::vector<QEngWord> inner_trc_args(void* input, bool debug, bool has_window, const QEngWin& window,
                                     bool has_fwindow, const QEngFWin& fwindow) {
    auto word = [](const void* p) { return reinterpret_cast<QEngWord>(p); };
    std::vector<QEngWord> args = {word("input:h"), word(input), 0};
    if (debug) args.insert(args.end(), {word("debug:"), 0});
    if (has_window) args.insert(args.end(), {word("window:wi"), word(&window), 0});
    if (has_fwindow) args.insert(args.end(), {word("fwindow:wf"), word(&fwindow), 0});
    return args;
}

// Results 1 and 2 pass through untouched; any other one is recorded on the outer state with the
// inner's message, and the code is returned in both cases. The empty string stands in for a null
// message, which %s must not be given.
int process_inner(QEngState* outer, QEngState* inner, const char* process_failure) {
    const int r = QEngCallProcess(inner);
    if (r != 1 && r != 2) {
        const char* said = QEngGetErrorMsg(inner);
        QEngSetError(outer, r, process_failure, said != nullptr ? said : "");
    }
    return r;
}

}  // namespace imgforge::tone
