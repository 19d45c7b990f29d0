// quickchangespace: 8-bit colour-space conversion through tables that changespace fills
// once, at init. A one-part source has its 256 levels converted into one lookup table per
// output part; a source of three or four parts has a grid of source colours converted into
// the nodes of an engine data map, through which every pixel is interpolated
// (tetrahedrally). A colormapped source has its colormap converted by an inner changespace
// and its indices passed on. Exports the init point QEngQuickChangespace on the
// single-input single-output shape.
//
// The inner changespace gets every argument that shapes the conversion, so a one-part
// source gives exactly changespace's result at every level and the grid holds changespace's
// results at the nodes.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/colour/colormap.h"
#include "core/colour/datamap_kernels.h"
#include "core/colour/photometry.h"
#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "flow/inner_chain.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_datamap.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_shape.h"
#include "qeng_state.h"

// Init does the colour arithmetic once and work only replays it, so changespace never runs for a
// line. init parses the options, has the source accepted into a layout, settles a Mode, and fills
// either the lookup tables or the data map by sending a small synthetic image through an inner
// changespace. That detour goes through sample_header, inner_args, forward, start_inner and
// run_inner, in that order. The results live in a Quick owned by the operation; work reads its
// mode, layouts and part counts for each line, so these must be settled before the first line
// arrives.
extern "C" IMGFORGE_API int QEngQuickChangespace(QEngArgv argv, QEngState** state);

namespace imgforge::colour_ops {
namespace {

constexpr char op_name[] = "QEngQuickChangespace";

// Releases a header through the function pointer the header itself carries; one without that
// pointer is left alone. sample_header hands out its copies in this form, so an early return or a
// throw in make_tables or make_map still frees the sample header.
struct HeaderFree {
    void operator()(QEngHeaderStruct* h) const noexcept {
        if (h != nullptr && h->free != nullptr) h->free(h);
    }
};
using HeaderPtr = std::unique_ptr<QEngHeaderStruct, HeaderFree>;

// An inner operation's state, ended when it goes.
struct InnerEnd {
    // Quick holds the inner state in this form for its whole life, not just during init, because
    // the inner output headers read by make_tables, make_map and init belong to that state.
    void operator()(QEngState* st) const noexcept { QEngAbsoluteCallEnd(st); }
};
using InnerPtr = opkit::Owned<QEngState, InnerEnd>;

// A data map that owns its nodes once it has them.
struct Datamap {
    // The braces zero every field. The destructor depends on that: it tells from null work, table
    // and positions how far make_map got before it stopped.
    QEngDatamap dm{};
    Datamap() = default;
    // Two copies would hold the same node pointers and both release them, so copying is ruled out.
    Datamap(const Datamap&) = delete;
    Datamap& operator=(const Datamap&) = delete;
    ~Datamap() {
        // A non-null work pointer marks the point where ownership moved: from then on
        // QEngDatamapEnd releases the nodes and positions along with the rest, and freeing them
        // here as well would release them twice.
        if (dm.work != nullptr) {
            QEngDatamapEnd(&dm);
            return;
        }
        // Not initialised: the nodes and positions are still ours.
        if (dm.table != nullptr) {
            // The node count is the product of the axis sizes: 16 a side gives 4096 nodes for
            // three inputs and 65536 for four. A three-input map leaves nodes[3] at zero, which
            // would make the product zero and leak every node, hence the 1. make_map sets all axis
            // sizes before it allocates the table, so the product is complete whenever the table
            // exists.
            const std::size_t n = std::size_t(dm.nodes[0]) * std::size_t(dm.nodes[1]) * std::size_t(dm.nodes[2]) *
                                  std::size_t(dm.inputs == 4 ? dm.nodes[3] : 1);
            for (std::size_t k = 0; k < n; ++k) qeng_internal_free(dm.table[k]);
            qeng_internal_free(dm.table);
        }
        for (double*& p : dm.positions) qeng_internal_free(p);
    }
};

// What work does with a line: pass copies its bytes unchanged, lookup indexes a table for each
// output part, map interpolates in the data map. init takes pass for a colormapped source or when
// source and destination space are equal, lookup for one image part, and map for three or four.
enum class Mode { pass, lookup, map };

// Everything init prepares and work reads. Which members are filled depends on the mode: tables
// only for lookup, map only for map, and planes only for map with pixel interleave. inner stays
// empty when the source is already in the destination space.
struct Quick {
    InnerPtr inner;
    Datamap map;
    Mode mode = Mode::lookup;  // settled at init
    std::vector<std::array<unsigned char, 256>> tables;  // one-part sources, per output part
    opkit::Layout in, out;
    // Counts of parts, not bytes: in_image and out_image are the colour parts of each side, and
    // extras is mask plus omega, the same number on both sides. In pass mode init leaves out_image
    // at zero, which does no harm because work returns before using it.
    unsigned in_image = 0, out_image = 0, extras = 0;
    bool padded = false;                // the output's lines hold bytes past their samples
    // Room for eight planes of one line's pixels: slots 0 to 3 take the input parts and 4 to 7 the
    // output parts, whatever the real counts are. It is allocated once in init so that work
    // allocates nothing per line.
    std::vector<unsigned char> planes;  // pixel interleave: the line's planes in and out
};

// q is created by init once the arguments have been parsed and an input header found; work
// dereferences it without a check, so lines may only follow an init that succeeded. lines counts
// the calls to work since begin_image.
struct QuickOp {
    opkit::OpHead head;
    opkit::Owned<Quick> q;
    unsigned lines;
};

QuickOp& op_of(QEBase* b) { return opkit::op_of<QuickOp>(b); }

// Resets the line count alone. The tables, the data map and the layouts depend only on the
// arguments and the input header, so they stay as init left them.
int begin_image(QEBase* b) {
    op_of(b).lines = 0;
    return 1;
}

// The mask and omega parts, copied behind the output's image parts.
void copy_extras(const Quick& q, const unsigned char* in, unsigned char* out) {
    // Testing the input's interleave is enough for both sides, because init gives the output
    // header the same interleave as the input.
    if (q.extras == 0) return;
    if (q.in.pixel_interleave()) {
        // The strides include the extras, so the same mask byte sits at different offsets on each
        // side. For RGB with one mask going to CMYK, ip is 4 and op is 5: pixel i's mask moves
        // from in[4 * i + 3] to out[5 * i + 4].
        const unsigned ip = q.in.parts_per_separation, op = q.out.parts_per_separation;
        for (std::size_t i = 0; i < q.in.pixels; ++i)
            std::memcpy(out + i * op + q.out_image, in + i * ip + q.in_image, q.extras);
        return;
    }
    // Here each extra part has a line of its own and may have a depth other than 8, so whole lines
    // of bytes are copied rather than samples. The two layouts can pad their lines differently;
    // the smaller length keeps the copy inside both.
    for (unsigned k = 0; k < q.extras; ++k) {
        const std::size_t n = std::min(q.in.line_bytes[q.in_image + k], q.out.line_bytes[q.out_image + k]);
        std::memcpy(out + q.out.bytes_before(q.out_image + k), in + q.in.bytes_before(q.in_image + k), n);
    }
}

// A pixel-interleaved line's first K parts into planes of n samples, and back; K known
// to the compiler keeps the pixel loop tight.
template <unsigned K>
void to_planes(const unsigned char* in, unsigned stride, std::size_t n, unsigned char* const* planes) {
    // stride counts all parts of a pixel, extras included, while only the first K are moved. With
    // RGB and a mask, K is 3 and stride is 4, so the mask byte is stepped over and left to
    // copy_extras.
    for (std::size_t i = 0; i < n; ++i, in += stride)
        for (unsigned c = 0; c < K; ++c) planes[c][i] = in[c];
}
template <unsigned K>
void from_planes(const unsigned char* const* planes, std::size_t n, unsigned char* out, unsigned stride) {
    for (std::size_t i = 0; i < n; ++i, out += stride)
        for (unsigned c = 0; c < K; ++c) out[c] = planes[c][i];
}
// Turns the run-time part count into the template's constant. Anything outside 1 to 3 is handled
// as 4, so callers must keep k within 1 to 4; init does so by limiting the image parts of both
// sides.
void to_planes(unsigned k, const unsigned char* in, unsigned stride, std::size_t n, unsigned char* const* planes) {
    switch (k) {
        case 1: to_planes<1>(in, stride, n, planes); break;
        case 2: to_planes<2>(in, stride, n, planes); break;
        case 3: to_planes<3>(in, stride, n, planes); break;
        default: to_planes<4>(in, stride, n, planes); break;
    }
}
void from_planes(unsigned k, const unsigned char* const* planes, std::size_t n, unsigned char* out, unsigned stride) {
    switch (k) {
        case 1: from_planes<1>(planes, n, out, stride); break;
        case 2: from_planes<2>(planes, n, out, stride); break;
        case 3: from_planes<3>(planes, n, out, stride); break;
        default: from_planes<4>(planes, n, out, stride); break;
    }
}

// Converts one line according to the mode init settled, then carries the extras across. Returns 1,
// or the result of fail when the interpolation fails; the other two modes have no failing path.
int work(QEBase* b, unsigned char* in, unsigned char* out) {
    QuickOp& op = op_of(b);
    ++op.lines;
    Quick& q = *op.q;
    const std::size_t n = q.in.pixels;
    // The copy covers the whole line, extras and padding included, since q.out equals q.in in this
    // mode. It is skipped when both pointers are the same: nothing would change, and memcpy may
    // not be given overlapping buffers.
    if (q.mode == Mode::pass) {
        if (in != out) std::memcpy(out, in, q.in.total_bytes);
        return 1;
    }
    // Pad bytes are zero, not what the buffer held before.
    if (q.padded) std::memset(out, 0, q.out.total_bytes);
    const bool pixel = q.in.pixel_interleave() || q.out.pixel_interleave();
    // Distance in bytes between a part's neighbouring samples. Scanline interleave keeps each part
    // contiguous, so it is 1 there; pixel interleave steps over the pixel's other parts.
    const unsigned ip = pixel ? q.in.parts_per_separation : 1, opp = pixel ? q.out.parts_per_separation : 1;
    if (q.mode == Mode::lookup) {
        const unsigned char* g = in;
        // Every output part is looked up from the same grey sample. With pixel interleave, grey
        // plus a mask going to RGB plus a mask has ip 2 and opp 4, so in[2 * i] yields out[4 * i +
        // p]. With scanline interleave, part p starts p lines further on; one line length serves
        // because the image parts all have 8 bits and the same width.
        for (unsigned p = 0; p < q.out_image; ++p) {
            const auto& t = q.tables[p];
            unsigned char* o = pixel ? out + p : out + std::size_t(p) * q.out.line_bytes[0];
            for (std::size_t i = 0; i < n; ++i) o[i * opp] = t[g[i * ip]];
        }
        copy_extras(q, in, out);
        return 1;
    }
    // Three samples a pixel in and the outputs alone out: the data map reads and writes the
    // lines as they are (when it has its 16-bit records), with no planes between. In place
    // too, for up to three outputs: a pixel's results never reach samples not yet read.
    const auto from = reinterpret_cast<std::uintptr_t>(in), to = reinterpret_cast<std::uintptr_t>(out);
    // ip == 3 rules out extras, as three image parts already fill the pixel. The address test
    // wants the lines either fully apart or identical; with four outputs in place, pixel 0 would
    // write byte 3, which is still the first sample of pixel 1. Any result other than 1 drops
    // through to the plane-by-plane path below.
    if (pixel && q.in_image == 3 && ip == 3 && opp == q.out_image && q.in.pixel_interleave() &&
        q.out.pixel_interleave() && (from + n * 3 <= to || to + n * opp <= from || (from == to && opp <= 3)) &&
        imgforge::colour::datamap_interp_tet_pixels(int(n), in, out, q.map.dm) == 1) {
        copy_extras(q, in, out);
        return 1;
    }
    const unsigned char* src[4] = {};
    unsigned char* dst[4] = {};
    if (pixel) {
        unsigned char* planes = q.planes.data();
        unsigned char* in_planes[4] = {};
        // Output planes start at slot 4 even for a three-part source: for 1000 pixels the inputs
        // lie at 0, 1000 and 2000 and the outputs from 4000 on, so reads and writes never share a
        // plane.
        for (unsigned c = 0; c < q.in_image; ++c) src[c] = in_planes[c] = planes + std::size_t(c) * n;
        to_planes(q.in_image, in, ip, n, in_planes);
        for (unsigned c = 0; c < q.out_image; ++c) dst[c] = planes + std::size_t(4 + c) * n;
    } else {
        // Scanline parts are already planes, so the interpolator works on the line buffers
        // directly and planes is not needed.
        for (unsigned c = 0; c < q.in_image; ++c) src[c] = in + q.in.bytes_before(c);
        for (unsigned c = 0; c < q.out_image; ++c) dst[c] = out + q.out.bytes_before(c);
    }
    // Four-part sources need the interpolator for four inputs. init refuses every count but 1, 3
    // and 4, and 1 has gone through the lookup branch, so the other call always gets three.
    const int done = q.in_image == 4 ? QEngDatamapInterpTet4(int(n), src, dst, &q.map.dm)
                                     : QEngDatamapInterpTet(int(n), src, dst, &q.map.dm);
    if (done != 1) return fail(&b->state, msg::processing, -1, "%s: Error in QEngDatamapInterpTet", op_name);
    if (pixel) from_planes(q.out_image, dst, n, out, opp);
    copy_extras(q, in, out);
    return 1;
}

// ---- arguments ----------------------------------------------------------------------

const char* const quick_args[] = {"outspace:s", "fast:i",    "inprim:#s",  "outprim:#s",   "inwhite:#s",
                                  "outwhite:#s", "ingamma:F", "outgamma:F", "inoffset:F",   "outoffset:F",
                                  "undercolor:F", "expert:",  "input:h",    nullptr};

// Each has_ field records that an option was given, separately from its value, since 0 is a value
// a caller could pass for a gamma or an offset. expert takes no value, so its one int is the flag
// itself. The initial values stand for options that are absent.
struct Args {
    int has_outspace = 0, has_fast = 0, has_inprim = 0, has_outprim = 0, has_inwhite = 0, has_outwhite = 0;
    int has_ingamma = 0, has_outgamma = 0, has_inoffset = 0, has_outoffset = 0, has_undercolor = 0;
    int expert = 0, has_input = 0;
    int fast = 16;
    opkit::Text outspace;
    opkit::List<char*> inprim, outprim, inwhite, outwhite;
    double ingamma = 0, outgamma = 0, inoffset = 0, outoffset = 0, undercolor = 1;
    void* input = nullptr;
};

// The inner changespace's arguments: the input header list and the outspace, when given.
inner::ArgList inner_args(void* headers, const char* outspace) {
    // The header list goes in by pointer, so the caller's array and the headers in it must stay
    // alive while the inner operation starts. Without an outspace the option is left out
    // altogether instead of being passed as null.
    inner::ArgList args;
    args.add("input:h", {headers});
    if (outspace != nullptr) args.add("outspace:s", {outspace});
    return args;
}

// Every option that shapes the conversion, in changespace's order of mention.
void forward(inner::ArgList& args, const Args& a) {
    // An option the caller did not give is not mentioned, which leaves changespace to its own
    // default. The numbers are passed as addresses inside a, so a must outlive the start of the
    // inner operation. fast is not forwarded: it only sets the size of the grid.
    if (a.expert) args.flag("expert:");
    if (a.has_inwhite) args.texts("inwhite:#s", a.inwhite);
    if (a.has_outwhite) args.texts("outwhite:#s", a.outwhite);
    if (a.has_ingamma) args.add("ingamma:f", {&a.ingamma});
    if (a.has_outgamma) args.add("outgamma:f", {&a.outgamma});
    if (a.has_inoffset) args.add("inoffset:f", {&a.inoffset});
    if (a.has_outoffset) args.add("outoffset:f", {&a.outoffset});
    if (a.has_inprim) args.texts("inprim:#s", a.inprim);
    if (a.has_outprim) args.texts("outprim:#s", a.outprim);
    if (a.has_undercolor) args.add("undercolor:f", {&a.undercolor});
}

// ---- the inner changespace ----------------------------------------------------------

constexpr char colormap_inner[] = "__QuickChangespaceColormap";

// Starts changespace; 1, or -1 with its message after ours.
int start_inner(QEngState* st, Quick& q, inner::ArgList& args, const char* what) {
    QEngState* inner = nullptr;
    const int r = QEngCallInitByName("changespace", args.argv(), &inner);
    // Ownership is taken before the result is looked at, so a state that failed to start is still
    // ended with Quick, and the message read from it below remains valid while the error is put
    // together.
    q.inner.reset(inner);
    if (r == 1) return 1;
    const char* m = inner != nullptr ? QEngGetErrorMsg(inner) : nullptr;
    // A failure with no message at all counts as a lack of memory, as does one whose text holds
    // QE-06. For ordinary callers this only matters when the result is 0; any other result is
    // reported with the inner text, or with what when there is none.
    const bool memory = m == nullptr || std::strstr(m, "QE-06") != nullptr;
    if (r == 0 && memory) throw std::bad_alloc();
    // The colormap path names itself in place of the operation and carries no inner text,
    // so a lack of memory in the inner conversion is reported as such.
    if (std::strcmp(what, colormap_inner) == 0) {
        if (memory) throw std::bad_alloc();
        return fail(st, msg::processing, -1, "%s: Error in initializing QEngChangespace", what);
    }
    return fail(st, msg::processing, -1, "%s: Error in initializing QEngChangespace [%s]\n", op_name,
                m != nullptr ? m : what);
}

// Runs the sample through the started inner operation; its output bytes, or false with
// the message recorded.
bool run_inner(QEngState* st, Quick& q, std::vector<unsigned char>& sample, std::uint32_t lines,
               std::size_t out_bytes, std::vector<unsigned char>& result) {
    // Drives the inner operation by hand: the first call hands over the whole sample, later calls
    // pass an empty chunk to collect the remaining lines, and the pieces are joined until
    // out_bytes have arrived. On true, result holds exactly out_bytes, which both callers rely on
    // when they index it.
    QEngState* inner = q.inner.get();
    const auto inner_message = [inner]() {
        const char* m = QEngGetErrorMsg(inner);
        return m != nullptr ? m : "";
    };
    result.clear();
    result.reserve(out_bytes);
    bool first = true;
    // Each call delivers some lines; the sample goes in whole with the first.
    for (std::uint64_t calls = 0; result.size() < out_bytes && calls <= std::uint64_t(lines) + 2; ++calls) {
        if (QEngSetChunk(inner->inChunks, 0, first ? sample.data() : nullptr, first ? int(sample.size()) : 0,
                         first ? int(lines) : 0) != 1 ||
            QEngSetChunkFlags(inner->inChunks, 0, QENG_CHUNK_LAST) != 1) {
            fail(st, msg::processing, -1, "%s: Error in QEngSetInputChunk [%s]\n", op_name, inner_message());
            return false;
        }
        first = false;
        const int r = QEngCallProcess(inner);
        // Both 1 and 2 count as progress, and the output chunk is read after either. Everything
        // else ends the run, with a lack of memory thrown instead of recorded so that it is not
        // reported as a processing error.
        if (r != 1 && r != 2) {
            if (r == 0 && std::strstr(inner_message(), "QE-06") != nullptr) throw std::bad_alloc();
            fail(st, msg::processing, -1, "%s: Error calling QEngine to process data [%s]\n", op_name,
                 inner_message());
            return false;
        }
        void* data = nullptr;
        int bytes = 0, got_lines = 0;
        if (QEngGetChunk(inner->outChunks, 0, &data, &bytes, &got_lines) != 1) {
            fail(st, msg::processing, -1, "%s: Error in QEngGetOutputChunk [%s]\n", op_name, inner_message());
            return false;
        }
        if (bytes > 0 && data != nullptr) {
            const auto* p = static_cast<const unsigned char*>(data);
            // Only what is still missing is taken, so a delivery larger than expected cannot push
            // result past out_bytes.
            result.insert(result.end(), p, p + std::min<std::size_t>(std::size_t(bytes), out_bytes - result.size()));
        } else if (r == 1 && calls > 0) {
            // An empty delivery with result 1 means nothing more is coming, but not on the first
            // call, which may take the input in without giving lines back yet.
            break;
        }
    }
    if (result.size() < out_bytes) {
        fail(st, msg::processing, -1, "%s: Error in QEngGetOutputChunk [%s]\n", op_name, "short output");
        return false;
    }
    return true;
}

// A sample image over the input header: n parts of 8 bits, width pixels, height lines.
HeaderPtr sample_header(const QEngHeaderStruct& in, QEngColor space, unsigned parts, std::uint32_t width,
                        std::uint32_t height, int interleave) {
    // Starting from a copy keeps whatever else the input header says about its colours, so the
    // inner conversion sees the same source description. Only the geometry and the photometry
    // number are replaced.
    HeaderPtr h(in.copy != nullptr ? in.copy(&in) : nullptr);
    if (!h) throw std::bad_alloc();
    h->photometry = space;
    h->imageParts = parts;
    h->maskParts = 0;
    h->extraParts = 0;
    h->dims[0] = width;
    h->dims[1] = height;
    h->interleave = interleave;
    h->alignment = 0;
    h->compression = 0;
    // Entries past the sample's parts are cleared, or depths and line lengths of the real image's
    // masks would remain in the copy. The lengths set below are unpadded: 256 bytes for the row of
    // grey levels, 3 for a one-pixel line of a three-part grid.
    for (unsigned k = 0; k < QENG_HDR_MAX_PARTS; ++k) {
        h->bitsPerSample[k] = k < parts ? 8 : 0;
        h->bytesPerLine[k] = 0;
    }
    if (interleave == QENG_INTERLEAVE_PIXEL) {
        h->bytesPerLine[0] = parts * width;
    } else {
        for (unsigned k = 0; k < parts; ++k) h->bytesPerLine[k] = width;
    }
    h->minimumChunk = 0;
    h->preferredChunk = 0;
    return h;
}

// The one-part lookup tables: changespace over the 256 levels.
int make_tables(QEngState* st, Quick& q, const Args& a, const QEngHeaderStruct& in, QEngColor src) {
    // The sample is a single line of 256 pixels in which pixel v has level v, so position v of
    // each converted part is the table entry for v.
    HeaderPtr h = sample_header(in, src, 1, 256, 1, QENG_INTERLEAVE_SCANLINE);
    QEngHeaderStruct* list[2] = {h.get(), nullptr};
    inner::ArgList args = inner_args(list, a.outspace.get());
    forward(args, a);
    if (start_inner(st, q, args, "__mapChangespaceGray") != 1) return -1;
    QEngHeaderStruct* out = q.inner->outHeaders != nullptr ? q.inner->outHeaders[0] : nullptr;
    if (out == nullptr) return fail(st, msg::processing, -1, "%s: Error in QEngGetOutputHeader \n", op_name);
    // out_image comes from the destination space alone; the inner header has to agree with it,
    // since the copying below reads 256 one-byte entries for each of out_image parts.
    if (out->bitsPerSample[0] != 8 || int(out->imageParts) != int(q.out_image))
        return fail(st, msg::input_format, -1, "%s: Only 8-bit outputs are supported.", op_name);
    std::vector<unsigned char> levels(256), result;
    for (int v = 0; v < 256; ++v) levels[std::size_t(v)] = static_cast<unsigned char>(v);
    const std::size_t line = static_cast<std::size_t>(opkit::bytes_before(*out, out->imageParts));
    if (!run_inner(st, q, levels, 1, line, result))
        return fail(st, msg::processing, -1, "%s: Error in procedure  __mapChangespaceGray", op_name);
    q.tables.resize(q.out_image);
    for (unsigned p = 0; p < q.out_image; ++p) {
        // Each part's line is located through the inner header rather than at a fixed 256 * p, so
        // padded lines are read correctly. Unpadded, part 2 starts at byte 512.
        const std::size_t at = static_cast<std::size_t>(opkit::bytes_before(*out, p));
        std::copy(result.begin() + long(at), result.begin() + long(at + 256), q.tables[p].begin());
    }
    return 1;
}

// The grid size: one the data map takes, others moved to the nearest above (below 4: 4;
// above 33: 33) with a notice.
int settle_grid(int size) {
    // An accepted size is returned silently. Otherwise 3 becomes 4, 6 becomes 8, 10 becomes 16, 20
    // becomes 32 and 40 becomes 33. The conversion goes on with the adjusted size, so a bad size
    // never fails init.
    for (int ok : {4, 5, 8, 9, 16, 17, 32, 33})
        if (size == ok) return size;
    QEngError("%s:Error lookup table size = %d\n", op_name, size);
    QEngError("Lookup Table size must be 4,5,8,9,16,17,32 or 33\n");
    const int fixed = size < 4 ? 4 : size <= 8 ? 8 : size <= 16 ? 16 : size <= 32 ? 32 : 33;
    QEngError("Setting fast table lutsize to %d and continuing...  \n", fixed);
    return fixed;
}

// The data map of a three- or four-part source: changespace over the grid's nodes.
int make_map(QEngState* st, Quick& q, const Args& a, const QEngHeaderStruct& in, QEngColor src, QEngColor dst,
             QEngHeaderStruct*& inner_out) {
    // Works in four steps: place the nodes on each axis, list every node colour as a sample pixel,
    // convert the sample, and store the results as the map's table. All allocations hang on q.map
    // as soon as they exist, so a throw at any step leaves them to Datamap's destructor.
    const int n = int(q.in_image), m = int(q.out_image);
    const int size = settle_grid(a.fast);
    QEngDatamap& dm = q.map.dm;
    dm.inputs = n;
    dm.outputs = m;
    dm.inSpace = src;
    dm.outSpace = dst;
    dm.mapping = QENG_DATAMAP_MAP_POSITIONS;
    dm.noCache = n == 4 ? 1 : 0;  // the four-input walk has no cache
    // How the nodes are spaced along an axis depends on the source space. The same positions serve
    // to build the sample and to interpolate later, which keeps both in step.
    const int mapping = src == QENG_COLOR_CIELAB ? 0 : src == QENG_COLOR_XYZ ? 3 : 1;
    for (int axis = 0; axis < n; ++axis) {
        dm.nodes[axis] = size;
        dm.positions[axis] = QEngDatamapGetNodes(mapping, size, axis);
        if (dm.positions[axis] == nullptr) throw std::bad_alloc();
    }
    std::size_t nodes = 1;
    // The size is raised to the number of inputs, so four-part sources cost far more: 33 a side is
    // 35937 nodes for three inputs but 1185921 for four.
    for (int axis = 0; axis < n; ++axis) nodes *= std::size_t(size);
    std::vector<unsigned char> sample(nodes * std::size_t(n)), result;
    for (std::size_t k = 0; k < nodes; ++k) {
        std::size_t rest = k;
        // Splits k into one index per axis, the last axis running fastest. With 16 a side, k = 275
        // gives 3, then 17 % 16 = 1, then 1, so the node is (1, 1, 3), and 1 * 256 + 1 * 16 + 3 is
        // 275 again. The table below is filled under the same k, so this order must not change on
        // its own.
        for (int axis = n - 1; axis >= 0; --axis) {
            const double v = dm.positions[axis][rest % std::size_t(size)];
            // Clamping comes first because converting a double outside the byte range to unsigned
            // char is undefined in C++.
            sample[k * std::size_t(n) + std::size_t(axis)] = static_cast<unsigned char>(std::clamp(v, 0.0, 255.0));
            rest /= std::size_t(size);
        }
    }
    HeaderPtr h = sample_header(in, src, unsigned(n), 1, std::uint32_t(nodes), QENG_INTERLEAVE_PIXEL);
    QEngHeaderStruct* list[2] = {h.get(), nullptr};
    inner::ArgList args = inner_args(list, a.outspace.get());
    forward(args, a);
    if (start_inner(st, q, args, "__mapChangespace") != 1) return -1;
    // Points into the state held by q.inner and is not a copy; init copies from it while that
    // state is alive.
    inner_out = q.inner->outHeaders != nullptr ? q.inner->outHeaders[0] : nullptr;
    if (inner_out == nullptr) return fail(st, msg::processing, -1, "%s: Error in QEngGetOutputHeader \n", op_name);
    if (inner_out->bitsPerSample[0] != 8 || int(inner_out->imageParts) != m)
        return fail(st, msg::input_format, -1, "%s: Only 8-bit outputs are supported.", op_name);
    // Expects m bytes per node with no padding between the one-pixel lines, which is also how the
    // loop below indexes the result.
    if (!run_inner(st, q, sample, std::uint32_t(nodes), nodes * std::size_t(m), result))
        return fail(st, msg::processing, -1, "%s: Error in procedure  __mapChangespace", op_name);
    // Zeroed on allocation, so that if a later node cannot be allocated the entries not yet
    // reached are null and not stray pointers when Datamap's destructor walks the table. The
    // qeng_internal allocators are needed to match the frees there.
    dm.table = static_cast<double**>(qeng_internal_calloc(nodes, sizeof(double*)));
    if (dm.table == nullptr) throw std::bad_alloc();
    for (std::size_t k = 0; k < nodes; ++k) {
        dm.table[k] = static_cast<double*>(qeng_internal_malloc(std::size_t(m) * sizeof(double)));
        if (dm.table[k] == nullptr) throw std::bad_alloc();
        for (int c = 0; c < m; ++c) dm.table[k][c] = result[k * std::size_t(m) + std::size_t(c)];
    }
    // A failure that leaves work null is treated as a lack of memory, any other as a processing
    // error.
    if (QEngDatamapInit(&dm) != 1) {
        if (dm.work == nullptr) throw std::bad_alloc();
        return fail(st, msg::processing, -1, "QEngQuickChangespace: Error in QEngDatamapInit");
    }
    return 1;
}

// ---- init ---------------------------------------------------------------------------

const char* const quick_tests[] = {
    "quickchangespace -infile %data/tests/wedge.int -outspace qrgb -fast 4 : crc -expect 24897",
    "quickchangespace -infile %data/tests/wedge.int -outspace yes -fast 5 : crc -expect 49472",
    "quickchangespace -infile %data/tests/wedge.int -outspace cielab -fast 8 : crc -expect 58433",
    "quickchangespace -infile %data/tests/wedge.int -outspace cmyk -fast 9 : crc -expect 34369",
    "quickchangespace -infile %data/tests/wedge.int -outspace xyz -fast 16 : crc -expect 52608",
    "quickchangespace -infile %data/tests/wedge.int -outspace ycbcr -fast 17 : crc -expect 7425",
    "quickchangespace -infile %data/tests/wedge.int -outspace faxlab -fast 9 : crc -expect 20929",
    "quickchangespace -infile %data/tests/wedge.int -outspace hwrgb -fast 32 : crc -expect 25792",
    "quickchangespace -infile %data/tests/wedge.int -outspace cmy -fast 4 : crc -expect 18689",
    "quickchangespace -infile %data/tests/wedge.int -outspace rlab -fast 4 : crc -expect 8640",
    "quickchangespace -infile %data/tests/wedge.int -outspace srgb -fast 33 : crc -expect 41088",
    "quickchangespace -infile %data/tests/wedge.int -outspace rommrgb -fast 4 : crc -expect 64832",
    "quickchangespace -infile %data/tests/wedge.int -outspace genrgb -ingamma 2.0 : crc -expect 1280",
    "quickchangespace -infile %data/tests/wedge.int -outspace genrgb -outgamma 2.0 : crc -expect 26880",
    "quickchangespace -infile %data/tests/wedge.int -outspace genrgb -inprim ROMM : crc -expect 63105",
    "quickchangespace -infile %data/tests/wedge.int -outspace genrgb -outprim KODAK : crc -expect 56128",
    nullptr};
// Scanline images may carry masks and omegas of any depth, while pixel interleave requires 8 bits
// throughout. init follows the same split when it sets the depths of the output's extra parts.
const char* const quick_formats[] = {
    "image(*) mask(*) omega(*) photometry(buildmap.*) pad(*)",
    "image(8) mask(*) omega(*) uniform(image) interleave(scanline) photometry(*) pad(*)",
    "image(8) mask(8) omega(8) interleave(pixel) photometry(*) pad(*)", nullptr};
const int quick_depths[] = {8, -1};
const char* const quick_categories[] = {"formatter", nullptr};

const opkit::Refusals quick_refusals = {
    opkit::header_type(QENG_HDR_TYPE_INTERNAL) | opkit::header_type(QENG_HDR_TYPE_PIXELSTREAM),
    "QEngQuickChangespace:Image is non-supported type",
    "QEngQuickChangespace: Image is not uncompressed",
    nullptr,
    "QEngQuickChangespace: Image must have 1 to 36 parts.",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "QEngQuickChangespace: Line bytes of the input do not hold its pixels",
};

bool is_mapped(QEngColor c) { return c == QENG_COLOR_BUILD_MAP || c == QENG_COLOR_MAP; }

// Runs from the cheapest checks to the conversion itself. The pass modes return before the 8-bit
// and part-count checks, so the indices of a colormapped image need not be 8 bits deep. Errors are
// returned through fail, while a lack of memory is mostly thrown as bad_alloc.
int init(QuickOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    Args a;
    if (opkit::parse_args(argv, quick_args,
                          {{&a.has_outspace, &a.outspace},
                           {&a.has_fast, &a.fast},
                           {&a.has_inprim, &a.inprim},
                           {&a.has_outprim, &a.outprim},
                           {&a.has_inwhite, &a.inwhite},
                           {&a.has_outwhite, &a.outwhite},
                           {&a.has_ingamma, &a.ingamma},
                           {&a.has_outgamma, &a.outgamma},
                           {&a.has_inoffset, &a.inoffset},
                           {&a.has_outoffset, &a.outoffset},
                           {&a.has_undercolor, &a.undercolor},
                           {&a.expert},
                           {&a.has_input, &a.input}}) != 1)
        return fail(st, msg::arguments, 0, "%s :Error parsing argument vector\n", op_name);
    if (!a.has_fast) a.fast = 16;
    if (!a.has_input) return fail(st, msg::headers, 0, "QEngQuickChangespace:Did not recieve input header");
    auto** list = static_cast<QEngHeaderStruct**>(a.input);
    QEngHeaderStruct* in = list != nullptr ? list[0] : nullptr;
    if (in == nullptr) return fail(st, msg::headers, 0, "%s: Did not recieve input header\n", op_name);

    op.q = std::make_unique<Quick>();
    Quick& q = *op.q;
    if (const int r = opkit::accept(st, quick_formats, *in, quick_refusals, q.in); r != 1) return r;
    const bool pixel = in->interleave == QENG_INTERLEAVE_PIXEL;
    // An image one pixel wide is exempt from this check; unless marked as pixel interleaved it is
    // handled as scanline from here on.
    if (in->dims[0] > 1 && !pixel && in->interleave != QENG_INTERLEAVE_SCANLINE)
        return fail(st, msg::input_format, -1,
                    "QEngQuickChangespace: Image is not in scanline or pixel interleave format");
    QEngColor src = in->photometry;
    // A missing outspace becomes the unknown colour, which is refused further down, after the
    // colormap has been read. A source with a faulty colormap therefore reports that fault first.
    QEngColor dst = a.outspace ? QEngStr2Clr(a.outspace.get()) : QENG_COLOR_UNKNOWN;
    if (src == QENG_COLOR_MULTI_PART)
        return fail(st, msg::input_format, -1, "QEngQuickChangespace:Photometry MULTIPART not-supported");
    // Device sources go to the inner changespace as they are: it converts them into every
    // space. Taken as their linear kin they came out darker than the precise converter
    // makes the same page (1 - C - K against (1 - C)(1 - K) in red), so the result hung on
    // the depth that picked the converter.
    const bool mapped = is_mapped(src);
    if (mapped) {
        QEngColormap* loaded = nullptr;
        const int got = colour::load_colormap(in, &loaded);
        // Takes ownership before the result is checked, so the colormap is released on every way
        // out of this block, the throw included.
        std::unique_ptr<QEngColormap, void (*)(QEngColormap*)> cm(loaded, [](QEngColormap* c) {
            if (c != nullptr && c->free != nullptr) c->free(c);
        });
        if (got < 0) throw std::bad_alloc();
        if (got != 1) return fail(st, msg::processing, -1, "QEngquickChangespace: Error reading colormap from header\n");
        int entries = 0, channels = 0;
        const char* model = nullptr;
        if (QEngGetColormapData(cm.get(), &entries, &channels, nullptr, &model, nullptr, nullptr) != 1)
            return fail(st, msg::processing, -1, "QEngQuickChangespace: Error reading colormap from header\n");
        // A mapped header with neither form of its map lost it to a failed allocation upstream.
        if (entries < 1 && colour::photo_get(in, "map") == nullptr && colour::photo_get(in, "values") == nullptr)
            return fail(st, msg::allocation, 0, "%s: Colormap missing from the header\n", op_name);
        if (entries < 1)
            return fail(st, msg::processing, -1, "QEngQuickChangespace: Error in colormap: numberOfEntries is %d \n",
                        entries);
        if (channels < 1)
            return fail(st, msg::processing, -1, "QEngQuickChangespace: Error in colormap: entriesPerRow is %d \n",
                        channels);
        // A colormap that names no colour model is taken as linear RGB.
        src = model != nullptr ? QEngStr2Clr(model) : QENG_COLOR_RGB_LINEAR;
    }
    if (!QEngValidColor(dst) || dst == QENG_COLOR_UNKNOWN)
        return fail(st, msg::processing, 0, "%s: Invalid input color number: %d.", op_name, int(dst));
    if (dst == QENG_COLOR_MULTI_PART) return fail(st, msg::processing, 0, "%s: MULTIPART not-supported", op_name);

    q.in_image = in->imageParts;
    q.extras = in->maskParts + in->extraParts;
    QEngHeaderStruct* out = nullptr;
    if (mapped) {
        // The inner operation converts the colormap in its own init and passes the indices.
        inner::ArgList args = inner_args(a.input, a.outspace.get());
        // Static, so the text remains valid after init returns. A D50 output white is requested
        // only for the XYZ, ICC XYZ and CIELAB destinations.
        static const char d50[] = "D50";
        const char* white[2] = {d50, nullptr};
        if (dst == QENG_COLOR_XYZ || dst == QENG_COLOR_ICC_XYZ || dst == QENG_COLOR_CIELAB)
            args.add("outwhite:#s", {white[0]});
        if (start_inner(st, q, args, colormap_inner) != 1)
            return fail(st, msg::processing, 0, "%s: error in  __QuickChangespaceColormap", op_name);
        QEngHeaderStruct* inner_out = q.inner->outHeaders != nullptr ? q.inner->outHeaders[0] : nullptr;
        // The inner output header already carries the converted colormap, so copying it is the
        // whole conversion; the pixels remain indices and go through work untouched.
        out = inner_out != nullptr ? opkit::copy_out_header(op.head, inner_out) : nullptr;
        if (out == nullptr) throw std::bad_alloc();
        q.mode = Mode::pass;
    } else if (src == dst) {
        out = opkit::copy_out_header(op.head, in);
        if (out == nullptr) throw std::bad_alloc();
        q.mode = Mode::pass;
    }
    if (q.mode == Mode::pass) {
        // Input and output lines are byte for byte the same in this mode, so one layout describes
        // both, and work may copy q.in.total_bytes into the output.
        q.out = q.in;
        opkit::size_chunks(*out, *in, q.in.total_bytes, q.out.total_bytes);
        b->workCallback.siso = work;
        return QEBase_SISO(b, in, out, 1);
    }

    // A pixel-interleaved header is judged by its first depth alone; with scanline interleave each
    // image part has its own entry to check.
    if (in->bitsPerSample[0] != 8) return fail(st, msg::input_format, -1, "%s: Only supports 8-bit images.", op_name);
    for (unsigned k = 1; !pixel && k < q.in_image; ++k)
        if (in->bitsPerSample[k] != 8) return fail(st, msg::input_format, -1, "%s: Only supports 8-bit images.", op_name);
    // The header's part count has to be the one its photometry implies, and two-part sources are
    // refused because neither the tables nor the data map cover them.
    if (int(q.in_image) != QEngGetImageParts(src) || (q.in_image != 1 && q.in_image != 3 && q.in_image != 4))
        return fail(st, msg::input_format, -1, "%s: Image parts does not match photometry.", op_name);
    q.out_image = unsigned(QEngGetImageParts(dst));
    // Four is the number of output slots in work's pointer arrays and in planes. The sum with the
    // extras is bounded because depths below has QENG_HDR_MAX_PARTS entries and is filled up to
    // that sum.
    if (q.out_image < 1 || q.out_image > 4 || q.out_image + q.extras > QENG_HDR_MAX_PARTS)
        return fail(st, msg::input_format, -1, "%s: Image parts does not match photometry.", op_name);

    QEngHeaderStruct* inner_out = nullptr;
    if (q.in_image == 1) {
        if (make_tables(st, q, a, *in, src) != 1)
            return fail(st, msg::processing, 0, "%s: Error in __makeGrayLUT\n", op_name);
        q.mode = Mode::lookup;
        out = opkit::copy_out_header(op.head, in);
    } else {
        if (make_map(st, q, a, *in, src, dst, inner_out) != 1)
            return fail(st, msg::processing, -1, "%s: Error in __makeFastLuts\n", op_name);
        q.mode = Mode::map;
        // The inner output header carries the destination's Photometry section; the
        // geometry is the input's.
        out = opkit::copy_out_header(op.head, inner_out);
        if (out != nullptr) {
            // The inner header describes the grid, one pixel wide and as many lines high as there
            // are nodes, so its size must be replaced by the real image's before the output is
            // laid out.
            std::copy(std::begin(in->dims), std::end(in->dims), out->dims);
            out->dimCount = in->dimCount;
            out->interleave = in->interleave;
            out->alignment = in->alignment;
            out->type = in->type;
        }
    }
    if (out == nullptr) throw std::bad_alloc();
    out->photometry = dst;
    out->imageParts = q.out_image;
    out->maskParts = in->maskParts;
    out->extraParts = in->extraParts;
    unsigned depths[QENG_HDR_MAX_PARTS] = {};
    for (unsigned k = 0; k < q.out_image; ++k) depths[k] = 8;
    for (unsigned k = 0; k < q.extras; ++k) depths[q.out_image + k] = pixel ? 8 : q.in.depths[q.in_image + k];
    // Fills q.out, which the depths, the padding test and the chunk sizes below all read, so it
    // has to come before them.
    if (!opkit::lay_out(*out, depths, q.in.pixels, out->alignment, q.out))
        return fail(st, msg::input_format, -1, "%s: Line of the output is too long", op_name);
    for (unsigned k = 0; k < QENG_HDR_MAX_PARTS; ++k) out->bitsPerSample[k] = k < q.out.parts ? q.out.depths[k] : 0;
    // Compared in bits, because scanline extras can be shallower than a byte. Ten RGB pixels in a
    // 32-byte line use 240 of 256 bits, so the line counts as padded; so does a 1-bit mask of ten
    // pixels held in 2 bytes, with 10 of 16 bits used.
    for (unsigned k = 0; k < q.out.separations; ++k)
        q.padded = q.padded || q.out.line_bytes[k] * 8 > std::size_t(q.out.pixels) * q.out.parts_per_separation *
                                                           q.out.depths[k];
    // At least one pixel is assumed, so the buffer is never empty, even for an image of no width.
    if (q.mode == Mode::map && pixel) q.planes.assign(std::size_t(8) * std::max<std::size_t>(q.in.pixels, 1), 0);
    opkit::size_chunks(*out, *in, q.in.total_bytes, q.out.total_bytes);
    b->workCallback.siso = work;
    return QEBase_SISO(b, in, out, 0);
}

}  // namespace

// The explicit extern is needed: a const object at namespace scope would otherwise be visible in
// this source file only.
extern const QEngFuncDesc quickchangespace_descriptor =
    opkit::Describe("quickchangespace", "QEngQuickChangespace", QEngQuickChangespace)
        .args(quick_args)
        .bit_depths(quick_depths)
        .synchronous(false)
        .interleaves(QENG_DESC_SCANLINE)
        .tests(quick_tests)
        .formats(quick_formats)
        .about("all supported color spaces, faster than changespace, more precise than fastspace",
               "file://${QE_RELEASE}/doc/xml/qeng/quickchangespace.xml")
        .categories(quick_categories);

}  // namespace imgforge::colour_ops

// Leaves creating the operation and its state to run_op, which is given begin_image as a hook and
// init as the step that fills the new operation. The using directive makes QuickOp, begin_image
// and init reachable here, as this function is defined outside their namespace.
extern "C" IMGFORGE_API int QEngQuickChangespace(QEngArgv argv, QEngState** state) {
    using namespace imgforge::colour_ops;
    return imgforge::opkit::run_op<QuickOp>(state, "QEngQuickChangespace", {begin_image},
                                           [&](QuickOp& op) { return init(op, argv); });
}
