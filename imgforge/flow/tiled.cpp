// The tiled operation (QEngTiled): converts between line-by-line images and the tiled
// layout, in which the image is cut into tw x th tiles stored one after another as a tall
// image tw pixels wide (band by band, tile by tile within a band, line by line within a
// tile). A header whose "Raster" "tiles" holds two integers is untiled, any other tiled.
//
// Both directions work band by band: a band is th image lines when tiling and the th x nx
// tile lines that make them when untiling. Lines are stored into a buffer of whole bands;
// each call gives out the bands it completed, and the partial band left over moves to the
// buffer's front on the next call, once the consumer is done with the last output. The
// buffer starts every band zeroed, so tile edges past the image and pad bits stay zero.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "core/memory.h"
#include "core/opkit.h"
#include "core/rows.h"
#include "qeng_argv.h"
#include "qeng_flowops.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_memory.h"
#include "qeng_messages.h"
#include "qeng_state.h"

namespace imgforge::flow {
namespace {

constexpr const char* op_name = "QEngTiled";
constexpr int default_tile = 256;

struct Plane {
    std::uint64_t bits_per_pixel;  // samples x depth
    std::uint64_t in_at, out_at;   // byte offset of the plane in an input and an output line
};

struct TiledOp {
    opkit::ChunkOp c;  // c.buffer holds the bands, c.capacity its bytes
    bool untile;
    std::uint64_t tw, th, nx, ny;
    std::uint64_t width, height;  // of the untiled image (clipped output when untiling)
    std::uint64_t in_line_bytes, out_line_bytes;
    std::uint64_t unit_in_lines;   // input lines of one band
    std::uint64_t unit_out_lines;  // output lines of one band, before clipping
    std::uint64_t unit_bytes;      // output bytes of one band
    std::uint64_t in_total;        // input lines of one image
    std::uint64_t taken;           // input lines of this image so far
    std::uint64_t band0;           // band held at the buffer's front
    std::uint64_t given_bands;     // bands given out by the last call, to drop next call
    unsigned planes;
    Plane plane[QENG_HDR_MAX_PARTS];
};

TiledOp& op_of(QEngState* st) { return *reinterpret_cast<TiledOp*>(st); }

// Room for bands bands at the buffer's front; what it held stays.
bool hold_bands(TiledOp& op, std::uint64_t bands) {
    const std::uint64_t need = bands * op.unit_bytes;
    if (need <= op.c.capacity) return true;
    // Whole bands at least doubling, so a stream of small chunks reallocates rarely.
    const std::uint64_t want = std::max(need, std::uint64_t(op.c.capacity) * 2);
    if (want > SIZE_MAX / 2) return false;
    auto* p = static_cast<unsigned char*>(qeng_internal_malloc(std::size_t(want)));
    if (p == nullptr) return false;
    if (op.c.capacity != 0) std::memcpy(p, op.c.buffer, op.c.capacity);
    qeng_internal_free(op.c.buffer);
    op.c.buffer = p;
    op.c.capacity = std::size_t(want);
    return true;
}

// Where input line i of the image lands: for each plane, the output byte line and the
// pixel at which its tw (tiling: up to tw) pixels go, and which source pixel they start at.
void place_line(TiledOp& op, const unsigned char* src, std::uint64_t i) {
    unsigned char* base = op.c.buffer;
    if (!op.untile) {
        const std::uint64_t band = i / op.th - op.band0, row = i % op.th;
        for (std::uint64_t t = 0; t < op.nx; ++t) {
            const std::uint64_t x0 = t * op.tw;
            const std::uint64_t n = std::min(op.tw, op.width - x0);
            unsigned char* line = base + band * op.unit_bytes + ((t * op.th) + row) * op.out_line_bytes;
            for (unsigned p = 0; p < op.planes; ++p) {
                const Plane& pl = op.plane[p];
                copy_bit_run(src + pl.in_at, std::size_t(x0 * pl.bits_per_pixel), line + pl.out_at, 0,
                             std::size_t(n * pl.bits_per_pixel));
            }
        }
        return;
    }
    const std::uint64_t per_band = op.th * op.nx;
    const std::uint64_t band = i / per_band, tile = (i % per_band) / op.th, row = i % op.th;
    const std::uint64_t y = band * op.th + row, x0 = tile * op.tw;
    if (y >= op.height || x0 >= op.width) return;
    const std::uint64_t n = std::min(op.tw, op.width - x0);
    unsigned char* line = base + (band - op.band0) * op.unit_bytes + row * op.out_line_bytes;
    for (unsigned p = 0; p < op.planes; ++p) {
        const Plane& pl = op.plane[p];
        copy_bit_run(src + pl.in_at, 0, line + pl.out_at, std::size_t(x0 * pl.bits_per_pixel),
                     std::size_t(n * pl.bits_per_pixel));
    }
}

// Output lines of band b (untiling clips the last bands to the output height).
std::uint64_t band_lines(const TiledOp& op, std::uint64_t b) {
    if (!op.untile) return op.unit_out_lines;
    const std::uint64_t top = b * op.th;
    return top >= op.height ? 0 : std::min(op.th, op.height - top);
}

int tiled_process(QEngState* st) {
    TiledOp& op = op_of(st);
    const QEngChunk in = op.c.in_chunk;
    QEngChunk& out = op.c.out_chunk;
    out = QEngChunk{};
    if (in.lines < 0 || in.bytes < 0 || (in.lines > 0 && in.data == nullptr) ||
        std::uint64_t(in.lines) * op.in_line_bytes > std::uint64_t(in.bytes))
        return fail(st, msg::chunks, 0, "%s: Error getting input chunk", op_name);

    // The consumer is done with the bands given out last time: the partial band moves up.
    if (op.given_bands != 0) {
        if (op.taken % op.unit_in_lines != 0)
            std::memmove(op.c.buffer, op.c.buffer + op.given_bands * op.unit_bytes, std::size_t(op.unit_bytes));
        op.band0 += op.given_bands;
        op.given_bands = 0;
    }
    const std::uint64_t lines = std::min<std::uint64_t>(std::uint64_t(in.lines), op.in_total - op.taken);
    if (lines > 0) {
        const std::uint64_t held_before = op.taken / op.unit_in_lines - op.band0 + (op.taken % op.unit_in_lines != 0);
        const std::uint64_t last_band = (op.taken + lines - 1) / op.unit_in_lines;
        const std::uint64_t bands = last_band - op.band0 + 1;
        if (!hold_bands(op, bands))
            return fail(st, msg::allocation, 0, "%s: Error allocating memory.", op_name);
        if (bands > held_before)
            std::memset(op.c.buffer + held_before * op.unit_bytes, 0, std::size_t((bands - held_before) * op.unit_bytes));
        for (std::uint64_t k = 0; k < lines; ++k)
            place_line(op, in.data + k * op.in_line_bytes, op.taken + k);
        op.taken += lines;
    }

    const bool image_done = op.taken == op.in_total;
    if ((in.flags & (QENG_CHUNK_LAST | QENG_CHUNK_END_IMAGE)) != 0 && !image_done)
        return fail(st, msg::chunks, 0, "%s: Image ended after %llu of %llu input lines", op_name,
                    static_cast<unsigned long long>(op.taken), static_cast<unsigned long long>(op.in_total));
    const std::uint64_t complete = op.taken / op.unit_in_lines;
    const std::uint64_t give = (image_done ? (op.taken + op.unit_in_lines - 1) / op.unit_in_lines : complete) - op.band0;
    // Only the last bands of an untiled image are clipped, so the lines given stay
    // contiguous: a short band is followed by empty ones alone.
    std::uint64_t out_lines = 0;
    for (std::uint64_t b = 0; b < give; ++b) out_lines += band_lines(op, op.band0 + b);
    if (out_lines > 0) {
        if (out_lines * op.out_line_bytes > INT_MAX)
            return fail(st, msg::chunks, 0, "%s: Error setting output chunk", op_name);
        out.data = op.c.buffer;
        out.lines = static_cast<int>(out_lines);
        out.bytes = static_cast<int>(out_lines * op.out_line_bytes);
    }
    out.flags = in.flags & (QENG_CHUNK_LAST | QENG_CHUNK_END_IMAGE);
    if (image_done) {
        // The next image of the stream starts afresh; the buffer is free from the next call.
        op.taken = 0;
        op.band0 = 0;
        op.given_bands = 0;
    } else {
        op.given_bands = give;
    }
    return 1;
}

// An uncompressed engine image on at least two dimensions; whatever fails is refused alike.
constexpr const char* tiled_image_only = "QEngTiled: Expected either an image";
const opkit::InputRules tiled_input = opkit::InputRules()
                                          .type_text(opkit::header_type(QENG_HDR_TYPE_INTERNAL), tiled_image_only)
                                          .dimensions_text(tiled_image_only, {false, true, 0})
                                          .compression_text(tiled_image_only);

const char* const tiled_args[] = {"size:ii", "input:h", nullptr};
const char* const tiled_categories[] = {"formatter", nullptr};

using opkit::refuse;

// "Raster" "tiles" as nx, ny when it holds exactly two integers.
bool tile_counts(QEHdr* rest, int* nx, int* ny) {
    int v[3] = {INT_MIN, INT_MIN, INT_MIN};
    int count = 3;
    if (QEHdrGetHeaderInts(rest, "Raster", "tiles", v, &count) != 1 || count != 2) return false;
    if (v[0] == INT_MIN || v[1] == INT_MIN) return false;
    *nx = v[0];
    *ny = v[1];
    return true;
}

bool origin_size(QEHdr* rest, const char* field, std::uint64_t* value) {
    int v = INT_MIN, count = 1;
    if (QEHdrGetHeaderInts(rest, "Origin", field, &v, &count) != 1 || v == INT_MIN || v < 1) return false;
    *value = std::uint64_t(v);
    return true;
}

int tiled_init(TiledOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = op_name;
    int has_size = 0, has_input = 0, size_w = 0, size_h = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, tiled_args, {{&has_size, &size_w, &size_h}, {&has_input, &input}}) != 1)
        return fail(st, msg::arguments, -1, "%s: Error parsing the argument vector", op_name);
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    if (!has_input || headers == nullptr || headers[0] == nullptr)
        return fail(st, msg::headers, -1, "%s: Requires input headers", op_name);
    QEngHeaderStruct* in = headers[0];
    opkit::Layout lay;  // where each input separation starts (its parts are 1 to 36 once checked below)
    if (const int r = opkit::accept(st, nullptr, *in, tiled_input, lay); r != 1) return r;
    if (in->interleave != QENG_INTERLEAVE_SCANLINE && in->interleave != QENG_INTERLEAVE_PIXEL)
        return refuse(st, msg::input_format, "Expected scanline or pixel interleaved image");
    // A size of 0 would divide the image into no tiles at all.
    if (has_size && (size_w < 1 || size_h < 1))
        return fail(st, msg::arguments, -1, "%s: Tile size must be at least 1 x 1", op_name);
    const std::uint64_t parts = std::uint64_t(in->imageParts) + in->maskParts + in->extraParts;
    if (parts == 0 || parts > QENG_HDR_MAX_PARTS || in->dims[0] == 0 || in->dims[1] == 0)
        return fail(st, msg::input_format, -1, "%s: Expected either an image", op_name);

    const bool pixel = in->interleave == QENG_INTERLEAVE_PIXEL;
    op.planes = pixel ? 1u : unsigned(parts);
    int nx = 0, ny = 0;
    op.untile = tile_counts(in->rest, &nx, &ny);
    if (op.untile) {
        op.tw = in->dims[0];
        if (nx < 1 || ny < 1 || in->dims[1] % (std::uint64_t(nx) * std::uint64_t(ny)) != 0)
            return fail(st, msg::input_format, -1,
                        "%s: Tiles %d x %d do not divide %u tile lines", op_name, nx, ny,
                        in->dims[1]);
        op.nx = std::uint64_t(nx);
        op.ny = std::uint64_t(ny);
        op.th = in->dims[1] / (op.nx * op.ny);
        // The tiled area bounds the output: sizes past it would read beyond the bands.
        op.width = op.tw * op.nx;
        op.height = op.th * op.ny;
        std::uint64_t w = 0, h = 0;
        if (has_size) {
            op.width = std::min(op.width, std::uint64_t(size_w));
            op.height = std::min(op.height, std::uint64_t(size_h));
        } else if (origin_size(in->rest, "imagePixels", &w) && origin_size(in->rest, "imageScanlines", &h)) {
            op.width = std::min(op.width, w);
            op.height = std::min(op.height, h);
        }
        op.unit_in_lines = op.th * op.nx;
        op.unit_out_lines = op.th;
        op.in_total = op.th * op.nx * op.ny;
    } else {
        op.tw = has_size ? std::uint64_t(size_w) : default_tile;
        op.th = has_size ? std::uint64_t(size_h) : default_tile;
        op.width = in->dims[0];
        op.height = in->dims[1];
        op.nx = (op.width + op.tw - 1) / op.tw;
        op.ny = (op.height + op.th - 1) / op.th;
        op.unit_in_lines = op.th;
        op.unit_out_lines = op.th * op.nx;
        op.in_total = op.height;
    }
    // Each factor is bounded before the products, so none of them wraps.
    const std::uint64_t out_w = op.untile ? op.width : op.tw;
    const bool fits = op.nx <= INT_MAX && op.th * op.ny <= INT_MAX;
    const std::uint64_t out_h = !fits ? UINT64_MAX : op.untile ? op.height : op.th * op.nx * op.ny;
    if (out_w > INT_MAX || out_h > INT_MAX || op.unit_in_lines > INT_MAX || op.unit_out_lines > INT_MAX)
        return fail(st, msg::input_format, -1, "%s: Output of %llu x %llu pixels is too large", op_name,
                    static_cast<unsigned long long>(out_w), static_cast<unsigned long long>(out_h));

    QEngHeaderStruct* out = in->copy != nullptr ? in->copy(in) : nullptr;
    if (out == nullptr) return fail(st, msg::allocation, -1, "%s: Error creating output headers.", op_name);
    op.c.headers[0] = out;  // the kit's end frees it
    out->dims[0] = std::uint32_t(out_w);
    out->dims[1] = std::uint32_t(out_h);
    if (QEngHeaderFillInBytes(out) < 0)
        return fail(st, msg::input_format, -1, "%s: Output of %llu x %llu pixels is too large", op_name,
                    static_cast<unsigned long long>(out_w), static_cast<unsigned long long>(out_h));
    if (op.untile) {
        for (const char* f : {"imagePixels", "imageScanlines"}) out->rest = QEHdrDeleteHeaderField(out->rest, "Origin", f);
        out->rest = QEHdrDeleteHeaderField(out->rest, "Raster", "tiles");
    } else {
        const int origin[2] = {int(op.width), int(op.height)};
        const int tiles[2] = {int(op.nx), int(op.ny)};
        out->rest = QEHdrSetHeaderInts(out->rest, "Origin", "imagePixels", &origin[0], 1, 1);
        out->rest = QEHdrSetHeaderInts(out->rest, "Origin", "imageScanlines", &origin[1], 1, 1);
        out->rest = QEHdrSetHeaderInts(out->rest, "Raster", "tiles", tiles, 2, 2);
    }

    // Plane layout of both sides; an input line must hold the bits its width needs.
    const std::uint64_t in_w = in->dims[0];
    for (unsigned p = 0; p < op.planes; ++p) {
        Plane& pl = op.plane[p];
        const std::uint64_t depth = pixel ? in->bitsPerSample[0] : in->bitsPerSample[p];
        if (depth < 1 || depth > 64)
            return fail(st, msg::input_format, -1, "%s: Expected either an image", op_name);
        pl.bits_per_pixel = depth * (pixel ? parts : 1);
        if (std::uint64_t(in->bytesPerLine[p]) * 8 < in_w * pl.bits_per_pixel)
            return fail(st, msg::input_format, -1,
                        "%s: Part %u lines of %u bytes cannot hold %llu pixels", op_name, p,
                        in->bytesPerLine[p], static_cast<unsigned long long>(in_w));
        pl.in_at = lay.offsets[p];
        pl.out_at = opkit::bytes_before(*out, p);
    }
    op.out_line_bytes = opkit::bytes_before(*out, op.planes);
    op.in_line_bytes = lay.total_bytes;
    op.unit_bytes = op.unit_out_lines * op.out_line_bytes;
    if (op.unit_bytes == 0 || op.unit_bytes > INT_MAX)
        return fail(st, msg::input_format, -1, "%s: Bands of %llu bytes are too large", op_name,
                    static_cast<unsigned long long>(op.unit_bytes));
    return 1;
}

}  // namespace

extern const QEngFuncDesc tiled_descriptor =
    opkit::Describe("tiled", "QEngTiled", QEngTiled)
        .args(tiled_args)
        .synchronous(false)
        .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
        .about("converts between tiled and non-tiled images", "file://${QE_RELEASE}/doc/xml/qeng/tiled.xml")
        .categories(tiled_categories);

}  // namespace imgforge::flow

using namespace imgforge;

extern "C" IMGFORGE_API int QEngTiled(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<flow::TiledOp>(state, flow::tiled_process,
                                              [&](flow::TiledOp& op) { return flow::tiled_init(op, argv); });
}
