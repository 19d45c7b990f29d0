// The readpnm operation: reads the portable bitmap, grey map and pixel map formats (P1 to
// P6, text and binary) in chunks of up to 8 rows. Exports the init point QEngReadPnm.
//
// Samples come out as 8-bit grey or RGB scaled to 0..255 through a table of the file's
// maximum; bitmaps as text (P1) become 8-bit grey, as binary (P4) 1-bit grey with the bits
// inverted (PBM's 1 is black, the engine's 0).
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/checked.h"
#include "core/opkit.h"
#include "io/rw_pattern.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_layout.h"
#include "qeng_simplefiles.h"

namespace imgforge::io {
namespace {

constexpr int chunk_rows = 8;
constexpr int max_digits = 31;

struct ReadPnm : OpRecord {
    Stream in;
    InputBuffer buf;
    HeaderPtr header;
    int type = 0;                 // the digit after "P"
    int maximum = 255;
    bool binary = false;
    bool table = false;           // samples go through lut
    unsigned char lut[256] = {};
    std::uint64_t width = 0, height = 0;
    std::uint64_t row_bytes = 0;  // of one output row
    std::uint64_t samples = 0;    // per row, in the text forms
    std::uint64_t rows_left = 0;
    std::vector<unsigned char> rows;
};

// One header token: whitespace separates tokens, "#" starts a comment to the end of its
// line (a token goes on after it), a byte 255 counts as the end of the file. The byte
// after the token is consumed with it: the single whitespace byte before binary data.
bool next_token(ReadPnm& op, std::string& token) {
    token.clear();
    int c = op.buf.get();
    for (;;) {
        if (c < 0 || c == 255) return !token.empty();
        if (c == '#') {
            do c = op.buf.get();
            while (c >= 0 && c != 255 && c != '\n' && c != '\r');
            if (c < 0 || c == 255) return !token.empty();
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            if (!token.empty()) return true;
        } else {
            if (token.size() > 64) return true;  // longer than any number the header takes
            token += char(c);
        }
        c = op.buf.get();
    }
}

// A header number: the value, or 0 when the token is not a positive decimal number that
// fits an int.
int number_of(const std::string& t) {
    int v = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size() || v < 0) return 0;
    return v;
}

int read_header(ReadPnm& op) {
    QEngState* st = &op.state;
    std::string t;
    if (!next_token(op, t)) return fail(st, msg::io, -1, "Can't read PNM type");
    if (t[0] != 'P') return fail(st, msg::input_format, -1, "Token before P-header (%c)", t[0]);
    if (t.size() != 2 || t[1] < '1' || t[1] > '6') return fail(st, msg::input_format, -1, "Unknown type of PNM (%s)", t.c_str());
    op.type = t[1] - '0';
    op.binary = op.type >= 4;
    if (!next_token(op, t)) return fail(st, msg::io, -1, "Can't read PNM width");
    const int w = number_of(t);
    if (w <= 0) return fail(st, msg::input_format, -1, "Invalid PNM width (%d)", w);
    if (!next_token(op, t)) return fail(st, msg::io, -1, "Can't read PNM height");
    const int h = number_of(t);
    if (h <= 0) return fail(st, msg::input_format, -1, "Invalid PNM height (%d)", h);
    op.width = std::uint64_t(w);
    op.height = std::uint64_t(h);
    if (op.type != 1 && op.type != 4) {
        if (!next_token(op, t)) return fail(st, msg::io, -1, "Can't read PNM maxSample");
        op.maximum = number_of(t);
        if (op.maximum < 1 || op.maximum > 255) return fail(st, msg::input_format, -1, "Invalid PNM maxSample (%d)", op.maximum);
    } else {
        op.maximum = 1;
    }
    return 1;
}

void make_table(ReadPnm& op) {
    const unsigned m = unsigned(op.maximum);
    if (op.type == 1) {
        op.table = true;
        op.lut[0] = 255;
        op.lut[1] = 0;
    } else if (op.type != 4 && m < 255) {
        op.table = true;
        for (unsigned v = 0; v <= m; ++v) op.lut[v] = static_cast<unsigned char>((m / 2 + v * 255) / m);
    }
}

// Reads the text samples of n rows into the row buffer: false when the file ends first or
// holds a number that is no sample.
bool read_text_rows(ReadPnm& op, std::uint64_t n) {
    unsigned char* out = op.rows.data();
    const std::uint64_t want = n * op.samples;
    const unsigned top = op.type == 1 ? 1u : unsigned(op.maximum);
    std::uint64_t got = 0;
    int c = op.buf.get();
    while (got < want) {
        while (c >= 0 && (c < '0' || c > '9')) {
            if (c == '#') {
                do c = op.buf.get();
                while (c >= 0 && c != '\n' && c != '\r');
            } else {
                c = op.buf.get();
            }
        }
        if (c < 0) return false;
        unsigned v = 0;
        int digits = 0;
        if (op.type == 1) {
            v = unsigned(c - '0');
            digits = 1;
            c = op.buf.get();
        } else {
            while (c >= '0' && c <= '9') {
                if (++digits > max_digits) return false;
                if (v <= 255) v = v * 10 + unsigned(c - '0');
                c = op.buf.get();
            }
        }
        // A sample past the maximum has no table entry and no meaning.
        if (v > top) return false;
        out[got++] = static_cast<unsigned char>(v);
    }
    return true;
}

int read_pnm_process(QEngState* st) {
    auto& op = record_of<ReadPnm>(st);
    op.out_chunk = QEngChunk{};  // a failed call hands out nothing
    const std::uint64_t n = std::min<std::uint64_t>(op.rows_left, chunk_rows);
    if (n == 0) return op.deliver(nullptr, 0, 0, 0, true);
    const std::uint64_t bytes = n * op.row_bytes;
    unsigned char* p = op.rows.data();
    bool ok;
    if (op.binary) {
        ok = op.buf.read(p, bytes) == bytes;
        if (ok && op.table) {
            const unsigned top = unsigned(op.maximum);
            for (std::uint64_t i = 0; i < bytes && ok; ++i) ok = p[i] <= top;
        }
    } else {
        ok = read_text_rows(op, n);
    }
    if (!ok) {
        op.rows_left = 0;
        return fail(st, msg::chunks, 0, "Failed to read incoming chunk");
    }
    if (op.type == 4) {
        // Inverted, the pad bits after the last pixel of each row zero.
        const unsigned pad = unsigned(op.row_bytes * 8 - op.width);
        const unsigned char keep = static_cast<unsigned char>(0xFFu << pad);
        complement_bytes(p, p, bytes);
        for (std::uint64_t r = 0; r < n; ++r) p[(r + 1) * op.row_bytes - 1] &= keep;
    } else if (op.table) {
        for (std::uint64_t i = 0; i < bytes; ++i) p[i] = op.lut[p[i]];
    }
    op.rows_left -= n;
    return op.deliver(p, n, bytes, op.rows.size(), op.rows_left == 0);
}

const char* const readpnm_args[] = {"filename:s", "fid:i", "fd:i", "fp:v", nullptr};

int read_pnm_init(QEngArgv argv, QEngState** state) {
    ReadPnm* op = start_op<ReadPnm>(state, "QEngReadPnm");
    if (op == nullptr) return 0;
    QEngState* st = &op->state;
    int has_name = 0, has_fid = 0, has_fd = 0, has_fp = 0;
    char* name = nullptr;
    int fid = -1, fd = -1;
    void* fp = nullptr;
    const int parsed = opkit::parse_args(argv, readpnm_args, {{&has_name, &name}, {&has_fid, &fid}, {&has_fd, &fd}, {&has_fp, &fp}});
    engine_ptr<char> own_name{name};
    if (parsed != 1) return fail(st, msg::arguments, -1, "Error parsing arguments.");
    const StreamArgs s = read_args(has_name, name, has_fid, fid, has_fd, fd, has_fp, fp);
    if (const int rc = open_or_fail(st, op->in, s, Direction::read, "Can't open PNM file."); rc != 1) return rc;
    op->buf.attach(op->in.get());
    if (read_header(*op) != 1) return -1;
    make_table(*op);

    const unsigned parts = op->type == 3 || op->type == 6 ? 3 : 1;
    op->samples = op->width * parts;
    op->row_bytes = op->type == 4 ? (op->width + 7) / 8 : op->samples;
    const auto chunk = checked_size(op->row_bytes, chunk_rows, 0, max_chunk_bytes);
    if (!chunk) return fail(st, msg::input_format, -1, "Invalid PNM width (%llu)", static_cast<unsigned long long>(op->width));
    QEHdrMethods m{};
    QEngHeaderStruct* made = nullptr;
    if (QEHdrGetManager_Str("internal", "2.1", &m) != 1 || QEHdrCreateHeader(m, &made) != 1 || made == nullptr)
        return fail(st, msg::allocation, -1, "Can't allocate output header");
    op->header.reset(made);
    QEngHeaderStruct& h = *made;
    h.photometry = parts == 3 ? QENG_COLOR_RGB_LINEAR : QENG_COLOR_GRAY_LINEAR;
    h.imageParts = parts;
    h.dimCount = 2;
    h.dims[0] = std::uint32_t(op->width);
    h.dims[1] = std::uint32_t(op->height);
    for (unsigned i = 0; i < parts; ++i) h.bitsPerSample[i] = op->type == 4 ? 1 : 8;
    h.bytesPerLine[0] = std::uint32_t(op->row_bytes);
    h.interleave = QENG_INTERLEAVE_PIXEL;
    h.compression = 0;
    h.minimumChunk = std::uint32_t(op->row_bytes);
    h.preferredChunk = std::uint32_t(*chunk);
    op->rows.assign(*chunk, 0);
    op->rows_left = op->height;
    op->use_output_chunk();
    op->use_output_header(made);
    op->state.processPoint = read_pnm_process;
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngReadPnm(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) { return read_pnm_init(argv, made); });
}

namespace {
const char* const readpnm_spaces[] = {"rgbLinear", "grayLinear", nullptr};
const int readpnm_depths[] = {1, 8, -1};
const char* const readpnm_categories[] = {"readers", nullptr};
}  // namespace

extern const QEngFuncDesc readpnm_descriptor = opkit::Describe("readpnm", "QEngReadPnm", QEngReadPnm)
                                            .args(readpnm_args)
                                            .color_spaces(readpnm_spaces)
                                            .bit_depths(readpnm_depths)
                                            .inputs(0)
                                            .synchronous(false)
                                            .about("reads public domain formats PBM, PGM, PPM", nullptr)
                                            .categories(readpnm_categories);

}  // namespace imgforge::io
