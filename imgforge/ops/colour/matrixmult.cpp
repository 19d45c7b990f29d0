// matrixmult: every pixel's image components times a coefficient matrix (rows x columns,
// columns = the input's image parts), by the engine's matrix lookup object, line by line.
// 8- and 16-bit results are rounded and limited, 32-bit (float) results are not. Mask and
// extra parts pass unchanged. Exports the init point QEngmatrixmult.
//
// The lookup object works on planes packed back to back, width samples each. Separations
// whose lines are padded past that are gathered into, and scattered out of, packed work
// planes, so every line steps by each separation's own bytes per scanline.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "ops/colour/scanlines.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_matrix.h"
#include "qeng_state.h"

// Sets up and runs a per-line matrix product over the separations of an image. init checks the
// input header, has the engine build a lookup object from the coefficients, learns the number of
// rows from it, and derives the output header and line strides. process then takes a chunk line by
// line: it points the lookup object at that line's input and output planes, runs it, and places
// the remaining parts behind the result. The two share one MatrixOp, which process recovers from
// the engine's state pointer, so init must have succeeded first.
extern "C" IMGFORGE_API int QEngmatrixmult(QEngArgv argv, QEngState** state);

namespace imgforge::colour_ops {
namespace {

// The object carries its own release function as a pointer, so it is freed through that and not
// with delete.
struct SmobjFree {
    void operator()(QEngSMOBJDataStruct* o) const noexcept {
        if (o != nullptr && o->free != nullptr) o->free(o);
    }
};
using Smobj = opkit::Owned<QEngSMOBJDataStruct, SmobjFree>;

struct MatrixOp {
    // Must stay the first member: op_of turns the address of the engine's state back into a
    // MatrixOp, which works only while the state sits at offset 0.
    opkit::ChunkOp c;
    Smobj obj;
    std::uint32_t pixels;
    unsigned sample_bytes;
    unsigned columns, rows, carried;  // carried: mask + extra parts
    std::size_t in_bytes[QENG_HDR_MAX_PARTS], out_bytes[QENG_HDR_MAX_PARTS];  // per separation
    // Bytes of one whole scanline over all parts, padding included; process steps from line to
    // line by these.
    std::size_t in_line, out_line;
    bool gather_in, scatter_out;      // some image separation is padded
    // One packed line of image planes each, allocated only when the matching flag above is set.
    std::vector<unsigned char> in_planes, out_planes;
    std::uint32_t lines_done;
};

MatrixOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<MatrixOp*>(st)); }

constexpr char op_name[] = "QEngmatrixmult";

// The bindings that init gives to parse_args follow this order: coeff first, then input.
const char* const matrixmult_args[] = {"coeff:s", "input:h", nullptr};
const char* const matrixmult_spaces[] = {"rgbLinear", "qrgbLinear", "cmyklinear", "graylinear", "hwrgb", nullptr};
const int matrixmult_depths[] = {8, 16, 32, -1};
const char* const matrixmult_tests[] = {
    "matrixmult -coeff ' 0.46 0.35 0.14 0.25 0.68 0.06 0.02 0.11 0.7' -infile %data/tests/imagemaskomega.int : crc "
    "-expect 65408 43712 1597 15809 15809 15937",
    "matrixmult -coeff %data/tests/matrix3x3iden.dat -infile %data/tests/imagemaskomega.int : crc -expect 15937 6785",
    nullptr};
const char* const matrixmult_categories[] = {"math", "corrector", nullptr};

// Copies count planes of plane_bytes each between lines laid out by their own strides.
void move_planes(unsigned char* to, const std::size_t* to_stride, const unsigned char* from,
                 const std::size_t* from_stride, unsigned count, std::size_t plane_bytes) {
    // A null stride array means packed planes, stepping by plane_bytes. Gathering three 5-byte
    // planes with strides of 8 reads at 0, 8 and 16 and writes at 0, 5 and 10. Padding is neither
    // read nor written.
    for (unsigned k = 0; k < count; ++k) {
        std::memcpy(to, from, plane_bytes);
        to += to_stride != nullptr ? to_stride[k] : plane_bytes;
        from += from_stride != nullptr ? from_stride[k] : plane_bytes;
    }
}

int process(QEngState* st) {
    return engine_guard(st, [&]() -> int {
        MatrixOp& op = op_of(st);
        const QEngChunk in = op.c.in_chunk;
        // Checked first because the loop below steps through in.data by in_line and does not look
        // at the byte count again.
        if (!chunk_holds(in, op.in_line))
            return fail(st, msg::chunks, 0, "%s: input chunk of %d bytes does not hold %d lines", op_name, in.bytes,
                        in.lines);
        const std::size_t lines = std::size_t(in.lines);
        const std::size_t need = lines * op.out_line;
        // The output byte count has to fit a signed 32-bit integer.
        if (need > 0x7fffffff) return fail(st, msg::allocation, 0, "%s: Cannot allocate space for output buffer", op_name);
        if (need > op.c.capacity) {
            // Twice the need, zeroed, so that later chunks seldom grow it again.
            if (!opkit::reserve(op.c, 2 * need))
                return fail(st, msg::allocation, 0, "%s: Cannot allocate space for output buffer", op_name);
            // Scattering writes only the sample bytes of each plane, so without this the padding
            // of the output lines would hold whatever the new memory contained.
            std::memset(op.c.buffer, 0, op.c.capacity);
        }
        const std::size_t plane = std::size_t(op.pixels) * op.sample_bytes;
        QEngSMOBJDataStruct* obj = op.obj.get();
        for (std::size_t y = 0; y < lines; ++y) {
            const unsigned char* src = in.data + y * op.in_line;
            unsigned char* dst = op.c.buffer + y * op.out_line;
            if (op.gather_in) move_planes(op.in_planes.data(), nullptr, src, op.in_bytes, op.columns, plane);
            // Unpadded planes are used in place, with no copy. The cast is there because inBuffer
            // is not a pointer to const. Both pointers are set again for each line.
            obj->inBuffer = op.gather_in ? op.in_planes.data() : const_cast<unsigned char*>(src);
            obj->outBuffer = op.scatter_out ? op.out_planes.data() : dst;
            // A failed line ends the chunk before deliver, so none of its lines are passed on.
            if (obj->process(obj) != 1) return fail(st, msg::processing, 0, "%s: Error in matrix multiply", op_name);
            if (op.scatter_out) move_planes(dst, op.out_bytes, op.out_planes.data(), nullptr, op.rows, plane);
            // The carried parts start after the rows in the output but after the columns in the
            // input: with 3 columns and 4 rows, input part 3 becomes output part 4.
            copy_carried(dst, op.out_bytes, op.rows, src, op.in_bytes, op.columns, op.carried);
        }
        op.lines_done += std::uint32_t(lines);
        deliver(op.c, need, lines, in.flags);
        return 1;
    });
}

int init(MatrixOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = op_name;
    int has_coeff = 0, has_input = 0;
    opkit::Text coeff;
    void* input = nullptr;
    if (opkit::parse_args(argv, matrixmult_args, {{&has_coeff, &coeff}, {&has_input, &input}}) != 1)
        return fail(st, msg::arguments, -1, "Error parsing argument vector");
    if (!has_input) return fail(st, msg::input_format, 0, "Did not receive an input image");
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    if (headers == nullptr || headers[0] == nullptr) return fail(st, msg::headers, 0, "Received an invalid input header");
    const QEngHeaderStruct& in = *headers[0];
    const unsigned image = in.imageParts, total = in.imageParts + in.maskParts + in.extraParts;
    // The part arrays of the header and of MatrixOp have QENG_HDR_MAX_PARTS entries, so this bound
    // has to come before the loops that index them.
    if (image == 0 || total > QENG_HDR_MAX_PARTS)
        return fail(st, msg::input_format, -1, "Image must have between 1 and %d parts", QENG_HDR_MAX_PARTS);
    unsigned bits = 0;
    // The deepest image part sets the depth. Parts of 8, 16 and 8 bits give 16, which passes the
    // next check and is then refused by the loop after it.
    for (unsigned p = 0; p < image; ++p) bits = std::max(bits, unsigned(in.bitsPerSample[p]));
    if (bits != 8 && bits != 16 && bits != 32) return fail(st, msg::input_format, 0, "Input must be either 8 or 16 or 32 bpp");
    // The lookup object reads every image plane at the one sample size.
    for (unsigned p = 0; p < image; ++p)
        if (in.bitsPerSample[p] != bits) return fail(st, msg::input_format, -1, "Image parts must share one bit depth");
    // The width is handed to the lookup object as an int, hence the upper limit.
    if (in.dims[0] == 0 || in.dims[0] > 0x7fffffffu) return fail(st, msg::input_format, -1, "Expected two-dimensional image");
    int rows = 0;
    if (has_coeff && coeff && bits == 16) {
        // A 16-bit table holds 65,536 products: count the rows on the one-value tables of
        // 32 bits first, so that a matrix of more rows than parts allocates nothing large.
        Smobj probe(QEngMatrixMultCreateSMOBJDataStruct(coeff.get(), 32, int(image), int(in.dims[0]), &rows));
        // A null probe is not reported here; the check after the real creation deals with failure.
        // The probe is released at the end of this block.
        if (probe && unsigned(rows) + in.maskParts + in.extraParts > QENG_HDR_MAX_PARTS)
            return fail(st, msg::input_format, -1, "Output would have more than %d parts", QENG_HDR_MAX_PARTS);
    }
    if (has_coeff && coeff)
        op.obj.reset(QEngMatrixMultCreateSMOBJDataStruct(coeff.get(), int(bits), int(image), int(in.dims[0]), &rows));
    // Also reached when no coefficients were given, since op.obj is then still empty.
    if (!op.obj) return fail(st, msg::allocation, 0, "Problem creating SmartObjectDataStructure");
    if (in.type != QENG_HDR_TYPE_INTERNAL && in.type != QENG_HDR_TYPE_PIXELSTREAM && in.type != 2)
        return fail(st, msg::input_format, -1, "Image is non Qengine type");
    if (in.compression != 0) return fail(st, msg::input_format, -1, "Image is not uncompressed");
    // With a single part, pixel and scanline interleave lay out the samples alike, so both are
    // taken.
    if (in.interleave != QENG_INTERLEAVE_SCANLINE && !(total == 1 && in.interleave == QENG_INTERLEAVE_PIXEL))
        return fail(st, msg::input_format, -1, "Image is not in scanline interleave format");
    // Repeats the limit for 8- and 32-bit input, which skip the probe, and has to precede the
    // writes to the output's part arrays.
    if (unsigned(rows) + in.maskParts + in.extraParts > QENG_HDR_MAX_PARTS)
        return fail(st, msg::input_format, -1, "Output would have more than %d parts", QENG_HDR_MAX_PARTS);

    op.pixels = in.dims[0];
    op.sample_bytes = bits / 8;
    op.columns = image;
    op.rows = unsigned(rows);
    op.carried = in.maskParts + in.extraParts;
    const std::size_t plane = std::size_t(op.pixels) * op.sample_bytes;
    for (unsigned p = 0; p < total; ++p) {
        // Rounded up to whole bytes, as carried parts may have other depths: 10 pixels of 1 bit
        // need (10 + 7) / 8 = 2 bytes. For image parts it guarantees that a plane's worth of bytes
        // can be read from each separation.
        const std::size_t need = (std::size_t(op.pixels) * in.bitsPerSample[p] + 7) / 8;
        if (in.bytesPerLine[p] < need) return fail(st, msg::input_format, -1, "Line bytes of part %u do not hold its pixels", p);
        op.in_bytes[p] = in.bytesPerLine[p];
    }
    op.in_line = static_cast<std::size_t>(opkit::bytes_before(in, total));

    QEngHeaderStruct* out = in.copy != nullptr ? in.copy(&in) : nullptr;
    if (out == nullptr) return fail(st, msg::allocation, -1, "Unable to allocate an output header");
    op.c.headers[0] = out;
    // With as many rows as columns the copied header already fits, and its photometry is kept as
    // well.
    if (op.rows != op.columns) {
        // The output's image parts take the layout of the input's first; the mask and
        // extra parts follow them as they were.
        out->imageParts = op.rows;
        for (unsigned p = 0; p < op.rows; ++p) {
            out->bytesPerLine[p] = in.bytesPerLine[0];
            out->bitsPerSample[p] = in.bitsPerSample[0];
        }
        // Read from in and not from out: with more rows than columns, the loop above has already
        // overwritten the first carried entries of the copy.
        for (unsigned k = 0; k < op.carried; ++k) {
            out->bytesPerLine[op.rows + k] = in.bytesPerLine[image + k];
            out->bitsPerSample[op.rows + k] = in.bitsPerSample[image + k];
        }
        // Clears entries left over from the input when there are fewer rows: 3 columns, 1 row and
        // a mask use parts 0 and 1, so part 2 onwards becomes 0.
        for (unsigned p = op.rows + op.carried; p < QENG_HDR_MAX_PARTS; ++p) out->bytesPerLine[p] = out->bitsPerSample[p] = 0;
        // Row counts other than 3 and 4, such as 2 or 5, are labelled gray.
        out->photometry = op.rows == 3 ? QENG_COLOR_RGB_LINEAR : op.rows == 4 ? QENG_COLOR_CMYK_LINEAR : QENG_COLOR_GRAY_LINEAR;
    }
    for (unsigned p = 0; p < op.rows + op.carried; ++p) op.out_bytes[p] = out->bytesPerLine[p];
    op.out_line = static_cast<std::size_t>(opkit::bytes_before(*out, op.rows + op.carried));
    // These loops only ever turn the flags on, so both must be false on entry. One separation
    // whose stride differs from the packed plane size is enough to send all of them through the
    // work planes.
    for (unsigned p = 0; p < op.columns; ++p) op.gather_in = op.gather_in || op.in_bytes[p] != plane;
    for (unsigned p = 0; p < op.rows; ++p) op.scatter_out = op.scatter_out || op.out_bytes[p] != plane;
    if (op.gather_in) op.in_planes.assign(plane * op.columns, 0);
    if (op.scatter_out) op.out_planes.assign(plane * op.rows, 0);
    opkit::size_chunks(*out, in, op.in_line, op.out_line);
    op.lines_done = 0;
    return 1;
}

}  // namespace

// A const object at namespace scope has internal linkage by default; extern lets the family's
// operation list refer to this one from another source file.
extern const QEngFuncDesc matrixmult_descriptor = opkit::Describe("matrixmult", "QEngmatrixmult", QEngmatrixmult)
                                                      .args(matrixmult_args)
                                                      .color_spaces(matrixmult_spaces)
                                                      .bit_depths(matrixmult_depths)
                                                      .synchronous(false)
                                                      .interleaves(1)
                                                      .tests(matrixmult_tests)
                                                      .about("general matrix operation for color correction", nullptr)
                                                      .categories(matrixmult_categories);

}  // namespace imgforge::colour_ops

extern "C" IMGFORGE_API int QEngmatrixmult(QEngArgv argv, QEngState** state) {
    using namespace imgforge::colour_ops;
    return imgforge::opkit::run_chunk_op<MatrixOp>(state, process, [&](MatrixOp& op) { return init(op, argv); });
}
