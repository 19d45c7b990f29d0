// The readgif operation: reads the first image of a GIF87a or GIF89a file into an image
// stream of chunks of up to 10 lines: palette indices with the colour table as an sRGB
// colormap, or red, green and blue planes ("rgb:"), and a 1-bit mask plane when a graphic
// control extension names a transparent colour. Comment and plain-text extensions are
// printed to the standard error stream. Exports the init point QEngReadGif.
//
// The pixels go through the engine's LZW decoder in its GIF variant (sub-blocks, codes
// from the least significant bit, no early change), a chunk's rows at a time; rows below
// the window are never decoded. An interlaced image stores its rows in four passes, so it
// is decoded whole into a frame on the first process call. The end call reads the rest of
// the file up to the trailer, printing later comments too.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/byteorder.h"
#include "core/checked.h"
#include "core/opkit.h"
#include "io/rw_pattern.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "qeng_lzw.h"
#include "qeng_png_gif.h"

namespace imgforge::io {
namespace {

constexpr int chunk_lines = 10;
// Rows are decoded in batches of at least this many bytes: within one call of the decoder
// each string is copied from where it was last written, while strings made in an earlier
// call are walked down their prefix chains byte by byte.
constexpr std::uint64_t batch_bytes = std::uint64_t{1} << 18;
// The decoder's input: code bytes of whole sub-blocks, taken apart here.
constexpr int code_bytes = 1 << 16;

struct LzwFree {
    void operator()(LZWCodec* c) const noexcept { LZWFree(c); }
};

struct ReadGif : OpRecord {
    Stream in;
    InputBuffer file;  // every read of the stream goes through it
    HeaderPtr header;
    bool rgb = false, nocomment = false;
    unsigned width = 0, height = 0;
    QEngWin win{};
    std::array<unsigned char, 256 * 3> table{};  // the colour table in use; entries past its count black
    unsigned table_count = 0;
    bool transparent = false;
    unsigned transparent_index = 0;
    bool interlaced = false;
    std::unique_ptr<LZWCodec, LzwFree> codec;
    std::vector<unsigned char> frame;  // a batch of file rows, or the whole image when interlaced
    std::uint64_t batch_rows = chunk_lines;
    std::vector<unsigned char> scratch;  // interlaced: a batch of rows in the data's order
    std::uint64_t frame_first = 0;     // the file row at the frame's start
    std::vector<unsigned char> out;    // ten output lines
    std::uint64_t out_line = 0, mask_bytes = 0;
    std::uint64_t decoded = 0;         // file rows decoded
    std::uint64_t delivered = 0;
    bool data_ended = false;           // the image data stopped before the image's end
    bool terminator_read = false;      // the data's zero-length block (or the stream's end) was read
};

bool read_exact(ReadGif& op, void* p, int n) {
    return n == 0 || op.file.read(static_cast<unsigned char*>(p), std::uint64_t(n)) == std::uint64_t(n);
}

// One byte, or -1 at the stream's end.
int read_byte(ReadGif& op) { return op.file.get(); }

// Skips n bytes; false when the stream ends first.
bool skip(ReadGif& op, unsigned n) {
    unsigned char buf[256];
    while (n > 0) {
        const unsigned step = std::min<unsigned>(n, sizeof buf);
        if (!read_exact(op, buf, int(step))) return false;
        n -= step;
    }
    return true;
}

// Skips sub-blocks up to and including the zero length byte, or the stream's end.
void skip_blocks(ReadGif& op) {
    for (int len = read_byte(op); len > 0; len = read_byte(op))
        if (!skip(op, unsigned(len))) return;
}

// After the 0x21 introducer: the label and its sub-blocks. A graphic control extension
// names the transparent colour; comment and plain-text bytes go to standard error.
void read_extension(ReadGif& op) {
    const int label = read_byte(op);
    int len = read_byte(op);
    if (label < 0 || len < 0) return;
    if (label == 0xF9 && len == 4) {
        unsigned char b[4];
        if (!read_exact(op, b, 4)) return;
        if (b[0] & 1) {
            op.transparent = true;
            op.transparent_index = b[3];
        }
        len = read_byte(op);
    } else if (label == 0x01) {
        // The plain-text header block (12 bytes in a well-formed file) is not text.
        if (!skip(op, unsigned(len))) return;
        len = read_byte(op);
    }
    const bool text = (label == 0xFE || label == 0x01) && !op.nocomment;
    while (len > 0) {
        unsigned char b[256];
        if (!read_exact(op, b, len)) return;
        if (text) {
            std::fwrite(b, 1, std::size_t(len), stderr);
            std::fputc('\n', stderr);
        }
        len = read_byte(op);
    }
}

// Fills the decoder's input with the code bytes of whole sub-blocks, up to the zero-length
// block or the stream's end; a sub-block cut short by the end asserts the end of the data.
void gather_blocks(ReadGif& op) {
    LZWCodec* c = op.codec.get();
    int fill = 0;
    while (!op.terminator_read && c->inputCapacity - fill >= 255) {
        const int len = op.file.get();
        if (len <= 0) {
            op.terminator_read = true;
            break;
        }
        const int got = int(op.file.read(c->inputData + fill, std::uint64_t(len)));
        fill += got;
        if (got < len) {
            op.terminator_read = true;
            LZWAssertEndOfData(c);
        }
    }
    LZWUpdateInputBuffer(c, nullptr, 0, 0, fill);
}

// Decodes the next count file rows into dst. Once the data have stopped, rows are index 0:
// the decoder is not asked again, since past the data's end lie other blocks.
void decode_rows(ReadGif& op, unsigned char* dst, std::uint64_t count) {
    const std::uint64_t want = count * op.width;  // within a chunk's bytes
    std::uint64_t got = 0;
    if (!op.data_ended) {
        LZWCodec* c = op.codec.get();
        if (LZWUpdateOutputBuffer(c, dst, int(want), 0, 0)) {
            while (!c->endOfData && std::uint64_t(c->outputFill) < want) {
                if (c->inputPosition == c->inputFill) {
                    if (op.terminator_read && !c->endOfInput) break;
                    gather_blocks(op);
                }
                const int position = c->inputPosition, produced = c->outputFill;
                if (!c->process(c)) break;
                // The decoder stops only with its input used up, its output full or the
                // stream ended; a round that consumed and produced nothing would repeat.
                if (c->inputPosition == position && c->outputFill == produced && !c->endOfData) break;
            }
            got = std::uint64_t(std::max(c->outputFill, 0));
        }
        if (got < want) {
            op.data_ended = true;
            QEngError("QEngReadGif: The image data end at row %llu of %u; the rest is index 0.\n",
                      static_cast<unsigned long long>(op.decoded + got / op.width), op.height);
        }
    }
    std::memset(dst + got, 0, std::size_t(want - got));
    op.decoded += count;
}

// The output line of one file row: from the window's x, indices or the three planes, then
// the mask bits.
void output_row(const ReadGif& op, const unsigned char* row, unsigned char* dst) {
    const std::uint64_t ww = std::uint64_t(op.win.width);
    const unsigned char* src = row + op.win.x;
    if (op.rgb) {
        for (unsigned c = 0; c < 3; ++c, dst += ww)
            for (std::uint64_t k = 0; k < ww; ++k) dst[k] = op.table[3 * src[k] + c];
    } else {
        std::memcpy(dst, src, ww);
        dst += ww;
    }
    if (!op.transparent) return;
    std::memset(dst, 0, op.mask_bytes);
    for (std::uint64_t k = 0; k < ww; ++k)
        if (src[k] != op.transparent_index) dst[k / 8] |= static_cast<unsigned char>(0x80u >> (k % 8));
}

int read_gif_process(QEngState* st) {
    auto& op = record_of<ReadGif>(st);
    QEngChunk& c = op.out_chunk;
    c = QEngChunk{};
    const std::uint64_t wh = std::uint64_t(op.win.height), y = std::uint64_t(op.win.y);
    if (op.interlaced && op.decoded == 0) {
        // GIF89a, appendix E: rows of pass 1 every 8th from 0, pass 2 every 8th from 4,
        // pass 3 every 4th from 2, pass 4 every 2nd from 1.
        static const unsigned start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
        // The rows come in batches, as in a plain image, and go to their places after.
        unsigned pass = 0;
        std::uint64_t r = start[0];
        while (op.decoded < op.height) {
            const std::uint64_t n = std::min(op.batch_rows, op.height - op.decoded);
            decode_rows(op, op.scratch.data(), n);
            for (std::uint64_t k = 0; k < n; ++k, r += step[pass]) {
                while (r >= op.height) r = start[++pass];  // the passes hold height rows in all
                std::memcpy(op.frame.data() + r * op.width, op.scratch.data() + k * op.width, op.width);
            }
        }
    }
    int lines = 0;
    while (op.delivered < wh && lines < chunk_lines) {
        const std::uint64_t file_row = y + op.delivered;
        if (!op.interlaced && file_row >= op.decoded) {
            // The next batch, never past the window's last row; rows above the window are
            // decoded and dropped.
            while (op.decoded < file_row)
                decode_rows(op, op.frame.data(), std::min(op.batch_rows, file_row - op.decoded));
            op.frame_first = op.decoded;
            decode_rows(op, op.frame.data(), std::min(op.batch_rows, y + wh - op.decoded));
        }
        const unsigned char* row = op.interlaced ? op.frame.data() + file_row * op.width
                                                 : op.frame.data() + (file_row - op.frame_first) * op.width;
        output_row(op, row, op.out.data() + std::uint64_t(lines) * op.out_line);
        ++op.delivered;
        ++lines;
    }
    c.data = op.out.data();
    c.lines = lines;
    c.bytes = static_cast<int>(std::uint64_t(lines) * op.out_line);
    c.capacity = static_cast<int>(op.out.size());
    // Consumers that wait for the last chunk rather than count the header's lines stop too.
    if (op.delivered >= wh) c.flags = QENG_CHUNK_LAST;
    return 1;
}

// Reads the rest of the file up to the trailer, so that later comments are printed too.
void scan_rest(ReadGif& op) {
    if (!op.terminator_read) skip_blocks(op);
    for (;;) {
        const int b = read_byte(op);
        if (b < 0 || b == 0x3B) return;
        if (b == 0x21) {
            read_extension(op);
        } else if (b == 0x2C) {
            unsigned char d[9];
            if (!read_exact(op, d, 9)) return;
            if ((d[8] & 0x80) && !skip(op, 3u << ((d[8] & 7) + 1))) return;
            if (read_byte(op) < 0) return;
            skip_blocks(op);
        } else if (!op.nocomment) {
            QEngError("Don't recognize GIF block type of 0x%0x\n", unsigned(b));
            return;
        }
    }
}

int read_gif_end(QEngState* st) {
    if (st == nullptr) return 0;
    auto& op = record_of<ReadGif>(st);
    if (op.codec) {
        op.codec.reset();
        if (op.in) scan_rest(op);
    }
    op.~ReadGif();
    QEngFreeState(st);
    return 1;
}

const char* const readgif_args[] = {"filename:s", "fd:i", "fid:i", "nocomment:", "rgb:", "mapped:",
                                    "window:wi", "fwindow:wf", nullptr};

// Records the step's own message followed by the conversion failure; returns -1.
int convert_fail(QEngState* st, msg m, const char* text) {
    return fail(st, m, -1, "%s\n%s", text,
                msg_text(msg::processing, "QEngReadGif: Error converting incoming image.\n").c_str());
}

// Signature, screen descriptor, tables and extensions up to the image data. 1, or -1 with
// the message recorded.
int read_to_image(ReadGif& op, unsigned& code_size) {
    QEngState* st = &op.state;
    unsigned char head[13];
    if (!read_exact(op, head, 13)) return convert_fail(st, msg::input_format, "QEngReadGif: The file ends in its header.");
    if (head[10] & 0x80) {
        op.table_count = 2u << (head[10] & 7);
        if (!read_exact(op, op.table.data(), int(3 * op.table_count)))
            return convert_fail(st, msg::input_format, "QEngReadGif: The file ends in its colour table.");
    }
    for (;;) {
        const int b = read_byte(op);
        if (b == 0x2C) break;
        if (b == 0x21) {
            read_extension(op);
            continue;
        }
        if (b == 0x3B) return convert_fail(st, msg::input_format, "Found GIF trailer before image");
        if (b < 0) return convert_fail(st, msg::input_format, "QEngReadGif: The file ends before its image.");
        char text[64];
        std::snprintf(text, sizeof text, "Don't recognize GIF block type of 0x%0x", unsigned(b));
        return convert_fail(st, msg::input_format, text);
    }
    unsigned char d[9];
    if (!read_exact(op, d, 9)) return convert_fail(st, msg::input_format, "QEngReadGif: The file ends in its image descriptor.");
    op.width = load_le16(d + 4);
    op.height = load_le16(d + 6);
    op.interlaced = (d[8] & 0x40) != 0;
    unsigned exponent = (head[10] & 7) + 1;
    if (d[8] & 0x80) {
        exponent = (d[8] & 7) + 1;
        op.table.fill(0);
        op.table_count = 1u << exponent;
        if (!read_exact(op, op.table.data(), int(3 * op.table_count)))
            return convert_fail(st, msg::input_format, "QEngReadGif: The file ends in its colour table.");
    }
    const int size = read_byte(op);
    if (size < 0) return convert_fail(st, msg::input_format, "QEngReadGif: The file ends before its image data.");
    code_size = size == 0 ? exponent : unsigned(size);
    // Pixels are bytes; with a code size of 12 or more the clear code would lie at or past
    // the 4096-code table's end.
    if (code_size > 8) {
        char text[80];
        std::snprintf(text, sizeof text, "QEngReadGif: LZW minimum code size %u is not 1 to 8.", code_size);
        return convert_fail(st, msg::input_format, text);
    }
    if (op.width == 0 || op.height == 0) return convert_fail(st, msg::input_format, "QEngReadGif: The image has no pixels.");
    return 1;
}

// The output header: photometry, parts and the colormap. 1, or -1 with the message.
int describe(ReadGif& op) {
    QEngHeaderStruct& h = *op.header;
    const std::uint64_t ww = std::uint64_t(op.win.width);
    const unsigned parts = op.rgb ? 3 : 1;
    h.photometry = op.rgb ? QENG_COLOR_SRGB : QENG_COLOR_BUILD_MAP;
    h.imageParts = parts;
    h.maskParts = op.transparent ? 1 : 0;
    for (unsigned k = 0; k < parts; ++k) {
        h.bitsPerSample[k] = 8;
        h.bytesPerLine[k] = std::uint32_t(ww);
    }
    op.mask_bytes = op.transparent ? (ww + 7) / 8 : 0;
    if (op.transparent) {
        h.bitsPerSample[parts] = 1;
        h.bytesPerLine[parts] = std::uint32_t(op.mask_bytes);
    }
    op.out_line = parts * ww + op.mask_bytes;
    h.dimCount = 2;
    h.dims[0] = std::uint32_t(op.win.width);
    h.dims[1] = std::uint32_t(op.win.height);
    h.interleave = QENG_INTERLEAVE_SCANLINE;
    h.compression = 0;
    h.minimumChunk = std::uint32_t(op.out_line);
    h.preferredChunk = std::uint32_t(op.out_line * chunk_lines);
    if (op.rgb) return 1;
    // A file without any colour table still has indices; their colours are black.
    const unsigned n = op.table_count != 0 ? op.table_count : 256;
    struct Free {
        void operator()(QEngColormap* cm) const noexcept { cm->free(cm); }
    };
    std::unique_ptr<QEngColormap, Free> cm(QEngAllocColormap());
    std::int32_t values[256 * 3];
    for (unsigned i = 0; i < 3 * n; ++i) values[i] = op.table[i];
    if (!cm || QEngSetColormapData(cm.get(), int(n), 3, nullptr, "sRGB", values, 1) != 1 ||
        QEngSaveColormap(op.header.get(), cm.get()) != 1)
        return fail(&op.state, msg::allocation, 0, "QEngReadGif:  Error creating output headers.");
    return 1;
}

int read_gif_init(QEngArgv argv, QEngState** state) {
    ReadGif* op = start_op<ReadGif>(state, "QEngReadGif");
    if (op == nullptr) return 0;
    op->state.endPoint = read_gif_end;
    QEngState* st = &op->state;
    int has_name = 0, has_fd = 0, has_fid = 0, nocomment = 0, rgb = 0, mapped = 0, has_win = 0, has_fwin = 0;
    char* name = nullptr;
    int fd = -1, fid = -1;
    QEngWin win{};
    QEngFWin fwin{};
    const int parsed = opkit::parse_args(argv, readgif_args,
                                         {{&has_name, &name}, {&has_fd, &fd}, {&has_fid, &fid}, {&nocomment}, {&rgb},
                                          {&mapped}, {&has_win, &win}, {&has_fwin, &fwin}});
    engine_ptr<char> own_name{name};
    if (parsed != 1) return fail(st, msg::arguments, -1, "QEngReadGif:  Error parsing arguments.");
    op->nocomment = nocomment != 0;
    op->rgb = rgb != 0 && mapped == 0;
    StreamArgs s;
    s.filename = has_name ? name : nullptr;
    s.has_fid = has_fid != 0;
    s.fid = fid;
    s.has_fd = has_fd != 0;
    s.fd = fd;
    if (const int rc = open_or_fail(st, op->in, s, Direction::read, "QEngReadGif: Error configuring input.\n"); rc != 1) return rc;
    op->file.attach(op->in.get());
    QEHdrMethods m{};
    QEngHeaderStruct* made = nullptr;
    if (QEHdrGetManager_Str("internal", "2.1", &m) != 1 || QEHdrCreateHeader(m, &made) != 1 || made == nullptr)
        return fail(st, msg::allocation, 0, "QEngReadGif:  Error creating output headers.");
    op->header.reset(made);

    unsigned code_size = 8;
    if (read_to_image(*op, code_size) != 1) return -1;
    // Unblocked: the sub-blocks are taken apart here.
    op->codec.reset(LZWInit(0, int(code_size), nullptr, code_bytes, nullptr, 0, 0, 0, 1));
    if (!op->codec) return fail(st, msg::allocation, 0, "QEngReadGif:  Error creating output chunks.");

    // The pixel window wins over the fractional one; either is cropped to the image.
    const bool use_fwin = has_fwin && !has_win;
    auto w = resolve_window(st, msg_text(msg::arguments, "QEngReadGif: ").c_str(), has_win, win, use_fwin, fwin,
                            int(op->width), int(op->height));
    if (!w) return convert_fail(st, msg::arguments, "QEngReadGif: Bad fwindow given.");
    op->win = w->win;
    if (op->win.width <= 0 || op->win.height <= 0)
        return convert_fail(st, msg::arguments, "QEngReadGif: The window lies outside the image.");
    if (describe(*op) != 1) return -1;
    op->batch_rows = std::min<std::uint64_t>(op->height, std::max<std::uint64_t>(chunk_lines, (batch_bytes + op->width - 1) / op->width));
    // The whole frame of an interlaced image: at most 65535 x 65535 bytes, which must fit
    // what a chunk may carry.
    const auto frame = checked_size(op->width, op->interlaced ? op->height : op->batch_rows, 0, max_chunk_bytes);
    const auto out = checked_size(op->out_line, chunk_lines, 0, max_chunk_bytes);
    if (!frame || !out) return fail(st, msg::allocation, -1, "QEngReadGif:  Error creating output chunks.");
    op->frame.assign(*frame, 0);
    if (op->interlaced) op->scratch.assign(std::size_t(op->batch_rows * op->width), 0);
    op->out.assign(*out, 0);
    op->use_output_chunk();
    op->use_output_header(op->header.get());
    op->state.processPoint = read_gif_process;
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngReadGif(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) { return read_gif_init(argv, made); });
}

namespace {
const char* const readgif_categories[] = {"readers", nullptr};
}  // namespace

extern const QEngFuncDesc readgif_descriptor = opkit::Describe("readgif", "QEngReadGif", QEngReadGif)
                                            .args(readgif_args)
                                            .inputs(0)
                                            .interleaves(15)
                                            .about("reads CompuServe GIF format", nullptr)
                                            .categories(readgif_categories);

}  // namespace imgforge::io
