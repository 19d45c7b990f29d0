// The image checksum: a 16-bit check over the significant bytes of every line of an image,
// or over the bytes of a file, printed, stored in a caller's variable or checked against
// expected values. The engine's self-test pipelines end in it, so the value is fixed:
// C = ((C << 8) & 0xFFFF) ^ T[(C >> 8) ^ b] for every byte b, T the reflected table of
// CRC-16/ARC, no final XOR; image mode then feeds in the four bytes of an additive sum S
// of the same bytes (mod 2^28), least significant first. Bits of a line's last byte past
// its samples are left out. Exports the init point QEngCrc.
//
// The update is linear over GF(2) (T[a ^ b] = T[a] ^ T[b]), so a run of bytes is taken
// sixteen at a time: C after the run is A^16(C) xor the contribution of each byte, both
// from tables.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_hdrmgr.h"
#include "qeng_io.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "toolkit/analysis/byte_stats.h"
#include "toolkit/analysis/crc.h"
#include "toolkit/analysis/sink_inputs.h"

namespace imgforge::toolkit::analysis {
namespace crc {

namespace {

// T[i]: the CRC-16/ARC of the single byte i (bit by bit, reflected polynomial 0xA001).
constexpr std::array<std::uint16_t, 256> make_byte_table() {
    std::array<std::uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? (c >> 1) ^ 0xA001u : c >> 1;
        t[i] = std::uint16_t(c);
    }
    return t;
}
constexpr std::array<std::uint16_t, 256> byte_table = make_byte_table();

constexpr std::uint16_t step(std::uint16_t c, unsigned b) {
    return std::uint16_t(((c << 8) & 0xFFFFu) ^ byte_table[((c >> 8) ^ b) & 0xFFu]);
}

// The checksum's own move without a byte: A(C) = (C << 8) ^ T[C >> 8].
constexpr std::uint16_t advance(std::uint16_t c) { return step(c, 0); }

constexpr int slice = 16;

struct SliceTables {
    // contribution[k][b]: A^k(T[b]), what byte b adds when k bytes follow it in the run.
    std::uint16_t contribution[slice][256];
    // A^16 of the checksum, split by its low and its high byte.
    std::uint16_t low[256], high[256];
};

constexpr SliceTables make_slice_tables() {
    SliceTables s{};
    for (unsigned b = 0; b < 256; ++b) {
        std::uint16_t v = byte_table[b];
        for (int k = 0; k < slice; ++k) {
            s.contribution[k][b] = v;
            v = advance(v);
        }
        std::uint16_t lo = std::uint16_t(b), hi = std::uint16_t(b << 8);
        for (int k = 0; k < slice; ++k) {
            lo = advance(lo);
            hi = advance(hi);
        }
        s.low[b] = lo;
        s.high[b] = hi;
    }
    return s;
}
constexpr SliceTables slice_tables = make_slice_tables();

}  // namespace

std::uint16_t byte_table_entry(unsigned i) { return byte_table[i & 0xFFu]; }

std::uint16_t update(std::uint16_t c, const unsigned char* bytes, std::size_t n) {
    const SliceTables& s = slice_tables;
    std::size_t i = 0;
    for (; i + slice <= n; i += slice) {
        const unsigned char* b = bytes + i;
        unsigned v = s.low[c & 0xFFu] ^ s.high[c >> 8];
        for (int k = 0; k < slice; ++k) v ^= s.contribution[slice - 1 - k][b[k]];
        c = std::uint16_t(v);
    }
    for (; i < n; ++i) c = step(c, bytes[i]);
    return c;
}

void Sums::add(const unsigned char* bytes, std::size_t n) {
    c = update(c, bytes, n);
    s = std::uint32_t((s + byte_stats(bytes, n).sum) & 0x0FFFFFFFu);
}

void Sums::add_segment(const unsigned char* bytes, std::uint64_t bits) {
    const std::size_t whole = std::size_t(bits / 8);
    add(bytes, whole);
    if (bits % 8 == 0) return;
    // The samples end inside this byte: its low bits past them never count. Only the value
    // is masked, so the caller's chunk stays as it came.
    const unsigned char last = static_cast<unsigned char>(bytes[whole] & (0xFFu << (8 - bits % 8)));
    add(&last, 1);
}

void Sums::finish_with_sum() {
    unsigned char le[4];
    for (int k = 0; k < 4; ++k) le[k] = static_cast<unsigned char>(s >> (8 * k));
    c = update(c, le, 4);
}

namespace {

struct CrcOp {
    QEngState state;
    SinkInputs<1> inputs;
    int has_filename, has_expected, has_result, has_input, ignorecr;
    opkit::Text filename;
    opkit::List<int> expected;
    void* result;
    void* input;
    Sums sums;
    unsigned parts;
    bool pixel;
    std::uint32_t width;
    std::uint32_t bits[QENG_HDR_MAX_PARTS];
    std::uint32_t line_bytes[QENG_HDR_MAX_PARTS];
    std::size_t offsets[QENG_HDR_MAX_PARTS];  // where each separation starts in a line, from the Layout
    std::size_t scanline_bytes;
    // Each is done by the first end call only: a later one, after a failure, reports the
    // same checksum.
    bool file_done, sum_done, check_done;
};

// The input's shape, checked where the operation first reads it.
const opkit::InputRules crc_shape =
    opkit::InputRules().dimensions_text("QEngCrc:  Expected two-dimensional image", {true, false, 0});

const char* const crc_args[] = {"filename:s", "expected:#i", "result:v", "input:h", "ignorecr:", nullptr};
const char* const crc_formats[] = {"image(*) mask(*) omega(*) interleave(scanline,pixel)", nullptr};
const char* const crc_categories[] = {"analyzers", nullptr};

CrcOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<CrcOp*>(st)); }

int process(QEngState* st) {
    CrcOp& op = op_of(st);
    if (op.has_filename) return 1;
    void* data = nullptr;
    int bytes = 0, lines = 0;
    if (QEngGetChunk(st->inChunks, 0, &data, &bytes, &lines) != 1)
        return fail(st, msg::chunks, 0, "QEngCrc:  Error getting input chunk.");
    if (data == nullptr || bytes <= 0 || lines <= 0) return 1;
    // Only lines the chunk's bytes hold whole are read.
    const std::size_t n = std::min(std::size_t(lines), std::size_t(bytes) / op.scanline_bytes);
    const auto* line = static_cast<const unsigned char*>(data);
    for (std::size_t y = 0; y < n; ++y, line += op.scanline_bytes) {
        if (op.pixel) {
            op.sums.add_segment(line, std::uint64_t(op.bits[0]) * op.parts * op.width);
            continue;
        }
        for (unsigned k = 0; k < op.parts; ++k)
            op.sums.add_segment(line + op.offsets[k], std::uint64_t(op.bits[k]) * op.width);
    }
    return 1;
}

void close_stream(QEngIO* io) noexcept { io->close(io); }
using Stream = opkit::Handle<QEngIO, close_stream>;

// A failure of the end call: recorded on the state, and printed at once, since the
// repeated end call frees the state's message before a caller may have read it.
int end_failure(QEngState* st, msg m, const std::string& text) {
    print_error(m, "%s\n", text.c_str());
    return fail(st, m, -1, "%s", text.c_str());
}

int read_file(CrcOp& op) {
    Stream io;
    io.reset(QEngIO_FileName(op.filename.get(), "rb"));
    if (!io) return end_failure(&op.state, msg::file_open, std::string("QEngCrc:  Cannot open <") + op.filename.get() + ">.");
    unsigned char block[512];
    for (int n; (n = io->read(io.get(), block, int(sizeof block))) > 0;) {
        if (!op.ignorecr) {
            op.sums.c = update(op.sums.c, block, std::size_t(n));
            continue;
        }
        // Carriage returns are left out: the same text with LF and with CRLF line ends agrees.
        unsigned char kept[sizeof block];
        std::size_t m = 0;
        for (int k = 0; k < n; ++k)
            if (block[k] != 13) kept[m++] = block[k];
        op.sums.c = update(op.sums.c, kept, m);
    }
    return 1;
}

std::string listed(const opkit::List<int>& values) {
    std::string text;
    for (int v : values) {
        if (!text.empty()) text += ", ";
        text += std::to_string(v);
    }
    return text;
}

int end(QEngState* st) {
    CrcOp& op = op_of(st);
    if (op.has_filename && !op.file_done) {
        op.file_done = true;
        if (read_file(op) != 1) return -1;
    }
    // The four bytes of the sum end the checksum in both modes; a file adds nothing to the
    // sum, so four zero bytes end a file's (the descriptors' file self-tests hold so). The
    // checksum of the three bytes "abc" alone is 33472.
    if (!op.sum_done) {
        op.sum_done = true;
        op.sums.finish_with_sum();
    }
    const int c = op.sums.c;
    if (op.has_expected && !op.check_done) {
        op.check_done = true;
        if (std::find(op.expected.begin(), op.expected.end(), c) == op.expected.end())
            return end_failure(st, msg::processing,
                               "QEngCrc: ERROR - Expected CRC of " + listed(op.expected) + " but got " + std::to_string(c));
        QEngPrintf("Got expected CRC of %d\n", c);
    }
    if (op.has_result && op.result != nullptr) {
        const std::int32_t v = c;
        std::memcpy(op.result, &v, sizeof v);
    }
    if (!op.has_expected && !op.has_result) QEngPrintf("%d\n", c);
    return opkit::end_plain_op<CrcOp>(st);
}

int init(CrcOp& op, QEngArgv argv) {
    QEngState* st = &op.state;
    if (opkit::parse_args(argv, crc_args,
                          {{&op.has_filename, &op.filename}, {&op.has_expected, &op.expected}, {&op.has_result, &op.result},
                           {&op.has_input, &op.input}, {&op.ignorecr}}) != 1)
        return opkit::refuse(st, msg::arguments, "QEngCrc:  Error parsing arguments.");
    if (op.has_filename) {
        if (!op.filename) return opkit::refuse(st, msg::arguments, "QEngCrc:  Error parsing arguments.");
        op.inputs.attach(*st, 0);
        st->endPoint = end;
        return 1;
    }
    if (!op.has_input || op.input == nullptr) return opkit::refuse(st, msg::headers, "QEngCrc:  Requires input headers.");
    const int count = count_headers(op.input);
    if (count != 1) return fail(st, msg::headers, -1, "QEngCrc:  Expected 1 headers but got %d.", count);
    const QEngHeaderStruct& in = **static_cast<QEngHeaderStruct**>(op.input);
    opkit::Layout lay;  // the line's bytes (filled once the parts are 1 to 36)
    if (const int r = opkit::accept(st, crc_formats, in, crc_shape, lay); r != 1) return r;
    const std::uint64_t parts = std::uint64_t(in.imageParts) + in.maskParts + in.extraParts;
    if (parts == 0 || parts > QENG_HDR_MAX_PARTS)
        return fail(st, msg::input_format, -1, "QEngCrc:  Image has %llu parts; at most %d can be read.",
                    static_cast<unsigned long long>(parts), QENG_HDR_MAX_PARTS);
    op.parts = unsigned(parts);
    op.width = in.dims[0];
    op.pixel = in.interleave == QENG_INTERLEAVE_PIXEL;
    op.scanline_bytes = lay.total_bytes;
    const unsigned separations = op.pixel ? 1 : op.parts;
    for (unsigned k = 0; k < op.parts; ++k) {
        op.bits[k] = in.bitsPerSample[k];
        op.line_bytes[k] = in.bytesPerLine[k];
        op.offsets[k] = lay.offsets[k];
    }
    for (unsigned k = 0; k < separations; ++k) {
        const std::uint64_t bits = std::uint64_t(op.bits[op.pixel ? 0 : k]) * (op.pixel ? op.parts : 1) * op.width;
        // A segment longer than its line would be read into the next line, or past the chunk.
        if ((bits + 7) / 8 > op.line_bytes[k])
            return opkit::refuse(st, msg::input_format, "QEngCrc:  Line bytes of the input do not hold its pixels.");
    }
    if (op.scanline_bytes == 0)
        return opkit::refuse(st, msg::input_format, "QEngCrc:  Line bytes of the input do not hold its pixels.");
    op.inputs.attach(*st, 1);
    // Until here a failed init leaves the plain end, which reports nothing.
    st->endPoint = end;
    return 1;
}

}  // namespace
}  // namespace crc

extern "C" IMGFORGE_API int QEngCrc(QEngArgv argv, QEngState** state) {
    return opkit::run_plain_op<crc::CrcOp>(state, "QEngCrc", crc::process,
                                           [&](crc::CrcOp& op) { return crc::init(op, argv); });
}

namespace crc {
extern const QEngFuncDesc descriptor =
    opkit::Describe("crc", "QEngCrc", QEngCrc)
        .args(crc_args)
        .inputs(-1)
        .outputs(0)
        .synchronous(false)
        .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
        .formats(crc_formats)
        .about("does Cyclic Redundancy Check on image, quick test to see if anything changes",
               "file://${QE_RELEASE}/doc/xml/qeng/crc.xml")
        .categories(crc_categories);
}  // namespace crc

}  // namespace imgforge::toolkit::analysis
