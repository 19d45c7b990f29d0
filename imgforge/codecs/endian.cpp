// The endian operation: byte-swaps 16- and 32-bit samples of every chunk to a requested
// byte order, on the plain state record. Exports the init point QEngEndian; also holds the
// chunk bookkeeping it shares with the pixel operation.
#include "codecs/endian.h"

#include <cstdint>
#include <cstring>
#include <strings.h>

#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_argv.h"
#include "qeng_layout.h"
#include "qeng_memory.h"
#include "qeng_messages.h"
#include "qeng_state.h"

namespace imgforge {

// Byte order is settled once at set-up and then applied to each chunk. The init step parses the
// requested order, decides whether swapping is needed, records the geometry of a line, and
// publishes a copied header carrying the target order. The process step relies on that record: it
// either passes the input chunk's data through or copies it line by line into its own buffer and
// swaps the copy, so input bytes are never modified. Order words may be abbreviated and in any
// case: "b" gives 1, "LITTLE" gives 0, while null, empty or unknown words give -1.
int parse_endian(const char* word) {
    if (word == nullptr || *word == '\0') return -1;
    const std::size_t n = std::strlen(word);
    if (strcasecmp(word, "type1") == 0 || (n <= 10 && strncasecmp(word, "big-endian", n) == 0)) return 1;
    if (strcasecmp(word, "type2") == 0 || (n <= 13 && strncasecmp(word, "little-endian", n) == 0))
        return 0;
    return -1;
}

// Swaps in place; any unit other than 2 is handled as 4. An incomplete trailing unit is left
// alone, so 5 bytes with unit 2 swap as two pairs and the fifth stays put.
void swap_units(unsigned char* p, std::size_t n, unsigned unit) {
    if (unit == 2) {
        for (std::size_t k = 0; k + 1 < n; k += 2) std::swap(p[k], p[k + 1]);
    } else {
        for (std::size_t k = 0; k + 3 < n; k += 4) {
            std::swap(p[k], p[k + 3]);
            std::swap(p[k + 1], p[k + 2]);
        }
    }
}

namespace {

// Written by endian_init and only read per chunk, apart from c. Array entries from seps upwards
// are not filled.
struct EndianOp {
    opkit::ChunkOp c;
    bool swap;
    unsigned seps;
    unsigned depths[QENG_HDR_MAX_PARTS];
    std::size_t line_bytes[QENG_HDR_MAX_PARTS];
    std::size_t offsets[QENG_HDR_MAX_PARTS];  // where each separation starts in a line, from the Layout
    std::size_t line_total;
};

// Checks input chunk 0 against the line size; the message carries code 0.
bool chunk_fits(QEngState* st, const QEngChunk& in, std::size_t line_total) {
    // Negative values are rejected first because the casts would turn them into huge unsigned
    // numbers. The 64-bit product bounded by in.bytes also lets endian_process narrow its byte
    // count back to int. Zero lines with null data pass.
    if (in.lines < 0 || in.bytes < 0 || (in.lines > 0 && in.data == nullptr) ||
        static_cast<std::uint64_t>(in.lines) * line_total > static_cast<std::uint64_t>(in.bytes)) {
        fail(st, msg::chunks, 0, "Error setting input chunk (%d lines of %zu bytes in %d bytes)",
             in.lines, line_total, in.bytes);
        return false;
    }
    return true;
}

int endian_process(QEngState* st) {
    // The cast needs the state record at the very start of EndianOp, so c must remain the first
    // member.
    auto& op = *reinterpret_cast<EndianOp*>(st);
    const QEngChunk in = op.c.in_chunk;
    if (!chunk_fits(st, in, op.line_total)) return 0;
    QEngChunk& out = op.c.out_chunk;
    // With no swap to do, this copy is the result and its data still points at the input's bytes.
    out = in;
    out.bufferRef = 0;
    if (!op.swap || in.lines == 0) return 1;
    const std::size_t bytes = static_cast<std::size_t>(in.lines) * op.line_total;
    if (!opkit::reserve(op.c, bytes)) {
        // Clears the fields copied from the input, so a failed call leaves no pointer to its data
        // in the output chunk.
        out = QEngChunk{};
        return fail(st, msg::allocation, 0, "Error allocating output buffer(%zu)", bytes);
    }
    for (int l = 0; l < in.lines; ++l) {
        const unsigned char* src = in.data + static_cast<std::size_t>(l) * op.line_total;
        unsigned char* dst = op.c.buffer + static_cast<std::size_t>(l) * op.line_total;
        for (unsigned s = 0; s < op.seps; ++s) {
            unsigned char* to = dst + op.offsets[s];
            std::memcpy(to, src + op.offsets[s], op.line_bytes[s]);
            const unsigned d = op.depths[s];
            // Samples up to 8 bits have no byte order. A 10-bit sample swaps as 2 bytes, a 32-bit
            // one as 4, and a 64-bit one as two separate 4-byte halves, which keep their order.
            if (d > 8) swap_units(to, op.line_bytes[s], d <= 16 ? 2 : 4);
        }
    }
    out.data = op.c.buffer;
    out.bytes = static_cast<int>(bytes);
    out.capacity = 0;
    out.flags = in.flags & (QENG_CHUNK_LAST | QENG_CHUNK_END_IMAGE);
    return 1;
}

using opkit::refuse;

// The input's dimensions, whatever its sizes.
const opkit::InputRules endian_shape =
    opkit::InputRules().dimensions_text("Expected two-dimensional image", {false, true, 0});

const char* const endian_args[] = {"endian:s", "force:", "input:h", nullptr};
const char* const endian_categories[] = {"formatter", nullptr};

int endian_init(EndianOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = "QEngEndian";

    int has_endian = 0, force = 0, has_input = 0;
    char* word = nullptr;
    void* input = nullptr;
    const int parsed = opkit::parse_args(argv, endian_args,
                                         {{&has_endian, &word}, {&force}, {&has_input, &input}});
    // Takes ownership before the parse result is checked, so the early returns release the word
    // too.
    engine_ptr<char> word_owner{word};
    if (parsed != 1) return refuse(st, msg::arguments, "Error parsing the argument vector");
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    if (!has_input || headers == nullptr || headers[0] == nullptr)
        return refuse(st, msg::input_format, "Requires input headers");
    QEngHeaderStruct* in = headers[0];
    opkit::Layout lay;  // the line's bytes (all zero for an image of no parts)
    if (const int r = opkit::accept(st, nullptr, *in, endian_shape, lay); r != 1) return r;
    const int target = has_endian ? parse_endian(word) : 0;
    if (target < 0) return refuse(st, msg::arguments, "Invalid endian type given");
    // An input order of -1 is swapped only when forced. For a known order, force suppresses the
    // swap: input 1 with target 0 normally swaps, but with force only the header changes.
    op.swap = in->byteOrder == -1 ? force != 0 : (in->byteOrder != target && !force);

    const bool pixel_il = in->interleave == QENG_INTERLEAVE_PIXEL;
    const std::uint64_t parts = std::uint64_t{in->imageParts} + in->maskParts + in->extraParts;
    if (parts > QENG_HDR_MAX_PARTS) return refuse(st, msg::input_format, "Image must have at most 36 parts.");
    // Pixel interleave is handled as a single run using the depth and line size at index 0;
    // otherwise each part is its own run.
    op.seps = pixel_il ? (parts != 0 ? 1 : 0) : static_cast<unsigned>(parts);
    for (unsigned s = 0; s < op.seps; ++s) {
        op.depths[s] = in->bitsPerSample[s];
        op.line_bytes[s] = in->bytesPerLine[s];
        op.offsets[s] = lay.offsets[s];
    }
    op.line_total = lay.total_bytes;
    QEngHeaderStruct* out = in->copy != nullptr ? in->copy(in) : nullptr;
    if (out == nullptr) return refuse(st, msg::allocation, "Error copying input header.");
    op.c.headers[0] = out;  // the kit's end callback frees it
    out->byteOrder = target;
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngEndian(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<EndianOp>(state, endian_process, [&](EndianOp& op) { return endian_init(op, argv); });
}

extern const QEngFuncDesc endian_descriptor =
    opkit::Describe("endian", "QEngEndian", QEngEndian)
        .args(endian_args)
        .synchronous(false)
        .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
        .about("changes the endian-ness of the image  data (Intel/rest of world)",
               "file://${QE_RELEASE}/doc/xml/qeng/endian.xml")
        .categories(endian_categories);

}  // namespace imgforge
