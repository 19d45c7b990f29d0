// The readpcx operation: reads a PCX file (run-length coded rows of one to four planes,
// with the optional 256-colour palette after the data) into 8-bit scanline-interleaved
// parts, or RGB through the palette with "rgb:". Exports the init point QEngReadPCX.
//
// The whole image is decoded at init into an unnamed temporary file (made exclusively and
// unlinked at once, so nothing is left behind and no other user can reach it), because
// the runs cross rows and planes and the palette follows the data; rows are then read back
// as the window asks. Planes of fewer than 8 bits are combined into one index a pixel
// (plane 0 giving the low bits), as the EGA layouts store colours.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/byteorder.h"
#include "core/checked.h"
#include "core/opkit.h"
#include "io/rw_pattern.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_env.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "qeng_simplefiles.h"

namespace imgforge::io {
namespace {

constexpr int chunk_rows = 16;
constexpr std::size_t header_bytes = 128;

struct ReadPcx : OpRecord {
    Stream temp;                  // the decoded rows, at the window's first row
    InputBuffer rows_in;
    HeaderPtr header;
    bool rgb = false;
    bool by_planes = false;       // 8-bit planes copied as they are (else one index a pixel)
    unsigned bits = 0, planes = 0, bytes_per_line = 0;
    std::uint64_t width = 0, height = 0;
    QEngWin win{};
    unsigned out_parts = 1;
    std::uint64_t row_bytes = 0;  // of a decoded row, all planes
    unsigned char palette[256 * 3] = {};
    std::vector<unsigned char> row, index, out;
    std::uint64_t delivered = 0;
};

// Decodes the run-length data of the whole image into the temporary file and returns the
// largest value decoded, or -1 with the message recorded when the data end early or a
// write fails.
[[gnu::noinline]] int decode_image(ReadPcx& op, InputBuffer& in) {
    QEngState* st = &op.state;
    const std::uint64_t total = op.row_bytes * op.height;
    // A run holds at most 63 bytes and is stored a word at a time, past its end into the
    // block's spare bytes (a memset of a run's few bytes compiles to a slow string store);
    // the block is written once it holds `full` bytes.
    constexpr std::size_t full = std::size_t(1) << 16, spare = 64;
    std::vector<unsigned char> block(full + spare);
    unsigned char* const b = block.data();
    std::size_t fill = 0;
    std::uint64_t produced = 0;
    unsigned largest = 0;
    const auto run = [&](unsigned escape, unsigned v) {
        const std::size_t count = std::size_t(std::min<std::uint64_t>(escape & 0x3F, total - produced));
        if (count == 0) return;
        largest = std::max(largest, v);
        const std::uint64_t word = std::uint64_t(v) * 0x0101010101010101u;
        for (std::size_t i = 0; i < count; i += 8) std::memcpy(b + fill + i, &word, 8);
        fill += count;
        produced += count;
    };
    const auto write_full = [&] {
        if (fill < full) return true;
        if (!write_all(op.temp.get(), b, full)) return false;
        std::memcpy(b, b + full, fill - full);
        fill -= full;
        return true;
    };
    // The read-ahead bytes are walked in place, the state in locals: most of a scan's
    // codes are one- and two-byte runs, and a call a byte cost more than their decoding.
    while (produced < total) {
        const auto [p, n] = in.window();
        if (n == 0) break;
        std::size_t k = 0;
        unsigned split = 0;  // an escape whose value opens the next read
        while (k < n && produced < total) {
            const unsigned c = p[k];
            if ((c & 0xC0) != 0xC0) {
                largest = std::max(largest, c);
                b[fill++] = static_cast<unsigned char>(c);
                ++produced;
                ++k;
            } else if (k + 1 == n) {
                split = c;
                ++k;
                break;
            } else {
                run(c, p[k + 1]);
                k += 2;
            }
            if (!write_full()) return fail(st, msg::io, -1, "Can't write temp file.");
        }
        in.consume(k);
        if (split != 0) {
            const int v = in.get();
            if (v < 0) break;
            run(split, unsigned(v));
            if (!write_full()) return fail(st, msg::io, -1, "Can't write temp file.");
        }
    }
    if (produced < total)
        return fail(st, msg::io, -1, "The PCX data end after %llu of %llu bytes.", static_cast<unsigned long long>(produced),
                    static_cast<unsigned long long>(total));
    if (!write_all(op.temp.get(), b, fill)) return fail(st, msg::io, -1, "Can't write temp file.");
    return int(largest);
}

// The pixel's value in plane p of a decoded row: bits-wide, leftmost in the high bits.
inline unsigned plane_value(const unsigned char* plane, std::uint64_t x, unsigned bits) {
    const std::uint64_t bit = x * bits;
    return (unsigned(plane[bit / 8]) >> (8 - bits - unsigned(bit % 8))) & ((1u << bits) - 1);
}

void convert_row(ReadPcx& op, unsigned char* dst) {
    const unsigned char* row = op.row.data();
    const std::uint64_t x0 = std::uint64_t(op.win.x), ww = std::uint64_t(op.win.width);
    if (op.by_planes) {
        for (unsigned p = 0; p < op.out_parts; ++p) std::memcpy(dst + p * ww, row + std::uint64_t(p) * op.bytes_per_line + x0, ww);
        return;
    }
    const unsigned char* idx = row + x0;
    if (op.bits < 8) {
        unsigned char* ix = op.index.data();
        for (std::uint64_t i = 0; i < ww; ++i) {
            unsigned v = 0;
            for (unsigned p = 0; p < op.planes; ++p)
                v |= plane_value(row + std::uint64_t(p) * op.bytes_per_line, x0 + i, op.bits) << (p * op.bits);
            ix[i] = static_cast<unsigned char>(v);
        }
        idx = ix;
    }
    if (!op.rgb) {
        std::memcpy(dst, idx, ww);
        return;
    }
    for (std::uint64_t i = 0; i < ww; ++i) {
        const unsigned char* e = op.palette + 3 * idx[i];
        dst[i] = e[0];
        dst[ww + i] = e[1];
        dst[2 * ww + i] = e[2];
    }
}

int read_pcx_process(QEngState* st) {
    auto& op = record_of<ReadPcx>(st);
    op.out_chunk = QEngChunk{};  // a failed call hands out nothing
    const std::uint64_t wh = std::uint64_t(op.win.height), line = std::uint64_t(op.win.width) * op.out_parts;
    int lines = 0;
    while (op.delivered < wh && lines < chunk_rows) {
        if (op.rows_in.read(op.row.data(), op.row_bytes) != op.row_bytes) {
            op.delivered = wh;
            return fail(st, msg::io, 0, "Can't read temp file.");
        }
        convert_row(op, op.out.data() + std::uint64_t(lines) * line);
        ++op.delivered;
        ++lines;
    }
    return op.deliver(op.out.data(), std::uint64_t(lines), std::uint64_t(lines) * line, op.out.size(), op.delivered >= wh);
}

// The window: a pixel window as given, else the fractional one (each edge rounded, the
// extent cut at the image's end), else the whole image; it must lie in the image.
bool choose_window(ReadPcx& op, bool has_win, const QEngWin& win, bool has_fwin, const QEngFWin& f) {
    const double W = double(op.width), H = double(op.height);
    if (has_win) {
        op.win = win;
    } else if (has_fwin) {
        const double v[4] = {W * f.x + 0.5, H * f.y + 0.5, W * f.width + 0.5, H * f.height + 0.5};
        for (double d : v)
            if (!std::isfinite(d) || d < -2147483648.0 || d >= 2147483648.0) return false;
        op.win = {int(v[0]), int(v[1]), int(v[2]), int(v[3])};
        op.win.width = int(std::min<std::int64_t>(op.win.width, std::int64_t(op.width) - op.win.x));
        op.win.height = int(std::min<std::int64_t>(op.win.height, std::int64_t(op.height) - op.win.y));
    } else {
        op.win = {0, 0, int(op.width), int(op.height)};
    }
    const QEngWin& w = op.win;
    return w.x >= 0 && w.y >= 0 && w.width >= 1 && w.height >= 1 && std::uint64_t(w.x) + std::uint64_t(w.width) <= op.width &&
           std::uint64_t(w.y) + std::uint64_t(w.height) <= op.height;
}

const char* const readpcx_args[] = {"file:s", "rgb:", "hints:", "window:wi", "fwindow:wf", nullptr};
const char* const readpcx_init_args[] = {"file:s", "rgb:", "hints:", "window:wi", "fwindow:wf", "input:h", nullptr};

int read_pcx_init(QEngArgv argv, QEngState** state) {
    ReadPcx* op = start_op<ReadPcx>(state, "readpcx");
    if (op == nullptr) return 0;
    QEngState* st = &op->state;
    int has_file = 0, rgb = 0, hints = 0, has_win = 0, has_fwin = 0, has_input = 0;
    char* file = nullptr;
    QEngWin win{};
    QEngFWin fwin{};
    void* input = nullptr;
    const int parsed = opkit::parse_args(argv, readpcx_init_args,
                                         {{&has_file, &file}, {&rgb}, {&hints}, {&has_win, &win}, {&has_fwin, &fwin}, {&has_input, &input}});
    engine_ptr<char> own_file{file};
    if (parsed != 1) return fail(st, msg::arguments, -1, "Error parsing arguments.");
    op->rgb = rgb != 0;
    QEHdrMethods m{};
    if (QEHdrGetManager_Str("internal", "2.1", &m) != 1) return fail(st, msg::allocation, -1, "Error getting header manager.");
    QEngHeaderStruct* made = nullptr;
    // Making an empty header fails only when memory runs out.
    if (QEHdrCreateHeader(m, &made) != 1 || made == nullptr) return fail(st, msg::allocation, -1, "Error creating header.");
    op->header.reset(made);
    if (!has_file || file == nullptr) return fail(st, msg::file_open, -1, "Unable to open PCX file.");
    Stream pcx;
    StreamArgs s;
    s.filename = file;
    if (const int rc = open_or_fail(st, pcx, s, Direction::read, "Unable to open PCX file."); rc != 1) return rc;
    InputBuffer in;
    in.attach(pcx.get());

    unsigned char h[header_bytes];
    if (in.read(h, header_bytes) != header_bytes) return fail(st, msg::io, -1, "Can't read the PCX header.");
    const unsigned manufacturer = h[0], version = h[1], encoding = h[2];
    op->bits = h[3];
    const int xmin = load_le16(h + 4), ymin = load_le16(h + 6), xmax = load_le16(h + 8), ymax = load_le16(h + 10);
    const int hres = load_le16(h + 12), vres = load_le16(h + 14);
    const unsigned reserved = h[64];
    op->planes = h[65];
    op->bytes_per_line = load_le16(h + 66);
    const int palette_info = load_le16(h + 68);
    const int w = xmax - xmin + 1, ht = ymax - ymin + 1;
    if (manufacturer != 10 || (version != 0 && version != 2 && version != 3 && version != 5) || w <= 0 || ht <= 0)
        return fail(st, msg::input_format, -1, "This is not a pcx file.\n\tManufacturer=%u version=%u hres=%d vres=%d\n\twith (%d,%d)\n",
                    manufacturer, version, hres, vres, w, ht);
    op->width = std::uint64_t(w);
    op->height = std::uint64_t(ht);
    if (op->planes < 1 || op->planes > 4)
        return fail(st, msg::input_format, -1, "The PCX file has %u planes (1 to 4 are read).", op->planes);
    if ((op->bits != 1 && op->bits != 2 && op->bits != 4 && op->bits != 8) || (op->bits < 8 && op->bits * op->planes > 8))
        return fail(st, msg::input_format, -1, " Can't unmap %u bits per pixel.", op->bits * op->planes);
    if (std::uint64_t(op->bytes_per_line) * 8 < op->width * op->bits)
        return fail(st, msg::input_format, -1, "The PCX file's %u bytes per line cannot hold %llu pixels of %u bits.", op->bytes_per_line,
                    static_cast<unsigned long long>(op->width), op->bits);
    std::memcpy(op->palette, h + 16, 48);
    // Every product is bounded by the 16-bit fields: at most 2^34 bytes of rows.
    op->row_bytes = std::uint64_t(op->bytes_per_line) * op->planes;

    char* temp_name = QEngMktemp("readpcx");
    if (temp_name == nullptr) return fail(st, errno == ENOMEM ? msg::allocation : msg::file_open, -1, "Can't open temp file.");
    errno = 0;
    op->temp = Stream(QEngIO_FileName(temp_name, "r+b"), true);
    const int open_errno = errno;
    QEngDeleteFile(temp_name);
    qeng_internal_free(temp_name);
    if (!op->temp) return fail(st, open_errno == ENOMEM ? msg::allocation : msg::file_open, -1, "Can't open temp file.");
    // The file was made empty a moment ago; anything else under its name is not ours to write.
    if (op->temp.get()->seek(op->temp.get(), 0, QENG_SEEK_END) != 0) return fail(st, msg::file_open, -1, "Can't open temp file.");
    const int largest = decode_image(*op, in);
    if (largest < 0) return -1;
    // The 256-colour palette: the byte 12 after the data, then 768 bytes; used only by an
    // image whose values pass the 16 entries of the header's palette (packed planes of
    // fewer bits hold such values only when their index has 8 bits).
    int c = 0;
    while ((c = in.get()) >= 0 && c != 12) {
    }
    unsigned char big[768];
    const bool past_16 = op->bits == 8 ? largest >= 16 : op->bits * op->planes == 8;
    if (c == 12 && past_16 && in.read(big, sizeof big) == sizeof big) std::memcpy(op->palette, big, sizeof big);
    pcx.close();

    if (!choose_window(*op, has_win, win, has_fwin, fwin)) return fail(st, msg::arguments, -1, "Specified cropping window is out of range.");
    const unsigned in_parts = op->bits == 8 ? std::min(op->planes, 3u) : 1;
    op->by_planes = op->bits == 8 && (!op->rgb || in_parts == 3);
    op->out_parts = op->rgb ? 3 : in_parts;
    const std::uint64_t ww = std::uint64_t(op->win.width), wh = std::uint64_t(op->win.height);
    QEngHeaderStruct& hd = *made;
    hd.photometry = op->out_parts == 3 ? QENG_COLOR_RGB_LINEAR : op->out_parts == 1 ? QENG_COLOR_GRAY_LINEAR : QENG_COLOR_MULTI_PART;
    hd.imageParts = op->out_parts;
    hd.dimCount = 2;
    hd.dims[0] = std::uint32_t(ww);
    hd.dims[1] = std::uint32_t(wh);
    for (unsigned p = 0; p < op->out_parts; ++p) {
        hd.bitsPerSample[p] = 8;
        hd.bytesPerLine[p] = std::uint32_t(ww);
    }
    hd.interleave = QENG_INTERLEAVE_SCANLINE;
    hd.compression = 0;
    hd.minimumChunk = std::uint32_t(ww * op->out_parts);
    hd.preferredChunk = std::uint32_t(ww * op->out_parts * chunk_rows);
    if (hints) {
        const double fw[4] = {has_fwin ? fwin.x : 0, has_fwin ? fwin.y : 0, has_fwin ? fwin.width : 0, has_fwin ? fwin.height : 0};
        const char* names[4] = {"fx", "fy", "fwidth", "fheight"};
        for (int k = 0; k < 4; ++k) hd.rest = QEHdrSetHeaderDoubles(hd.rest, "Hints", names[k], &fw[k], 1, 1);
    }
    hd.rest = QEHdrSetHeaderParam(hd.rest, "Origin", "comment", "This was a PCX file");
    const int origin[7] = {int(version), int(encoding), hres, vres, int(reserved), int(op->planes), palette_info};
    const char* fields[7] = {"pcxVersion", "encoding", "hres", "vres", "reserved", "num_planes", "color_or_gray"};
    for (int k = 0; k < 7; ++k) hd.rest = QEHdrSetHeaderInts(hd.rest, "Origin", fields[k], &origin[k], 1, 1);

    const auto out_bytes = checked_size(ww * op->out_parts, chunk_rows, 0, max_chunk_bytes);
    if (!out_bytes) return fail(st, msg::allocation, -1, "Can't allocate the line buffer.");
    op->row.assign(op->row_bytes, 0);
    if (op->bits < 8) op->index.assign(op->width, 0);
    op->out.assign(*out_bytes, 0);
    const std::uint64_t skip = std::uint64_t(op->win.y) * op->row_bytes;
    if (op->temp.get()->seek(op->temp.get(), intptr_t(skip), QENG_SEEK_SET) != intptr_t(skip))
        return fail(st, msg::io, -1, "Can't read temp file.");
    op->rows_in.attach(op->temp.get());
    op->use_output_chunk();
    op->use_output_header(made);
    op->state.processPoint = read_pcx_process;
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngReadPCX(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) { return read_pcx_init(argv, made); });
}

namespace {
const char* const readpcx_categories[] = {"readers", nullptr};
}  // namespace

extern const QEngFuncDesc readpcx_descriptor = opkit::Describe("readpcx", "QEngReadPCX", QEngReadPCX)
                                            .args(readpcx_args)
                                            .inputs(0)
                                            .synchronous(false)
                                            .about("A simple reader for PCX images", "file://${QE_RELEASE}/doc/xml/readpcx.xml")
                                            .categories(readpcx_categories);

}  // namespace imgforge::io
