// The raw and fixed-layout binary operations: readraw (uncoded samples whose layout the
// arguments describe, or an internal image header at the front of the file with "mod:"),
// readbin and writebin (records of a 16-bit little-endian length and one line of 8-bit
// samples, one file, or one file per separation in a directory: "r.bin", "g.bin", "b.bin";
// "c.bin", "m.bin", "y.bin", "k.bin"; "k.bin"). Exports the init points QEngReadRaw,
// QEngReadBin and QEngWriteBin.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/byteorder.h"
#include "core/checked.h"
#include "core/env.h"
#include "core/opkit.h"
#include "io/rw_pattern.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_env.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_simplefiles.h"

namespace imgforge::io {
namespace {

// Reads exactly n bytes of a stream; false when it ends first.
bool read_exact(QEngIO* io, unsigned char* p, std::uint64_t n) {
    // Large reads go in steps of at most 2^30 bytes, because the step is an int and a 64-bit count
    // might not fit one. A step that comes back short counts as the end of the stream, and the
    // bytes it did deliver are already consumed.
    while (n > 0) {
        const int step = int(std::min<std::uint64_t>(n, 1 << 30));
        if (QEngIOReadBytes(io, p, step) != step) return false;
        p += step;
        n -= std::uint64_t(step);
    }
    return true;
}

// ---------------------------------------------------------------- readraw

struct ReadRaw : OpRecord {
    // The stream is declared before the buffer attached to it, so the buffer is destroyed first.
    Stream in;
    InputBuffer buf;
    HeaderPtr header;
    // line_bytes covers one output line with all its parts; lines_left counts down to 0, which is
    // how read_raw_process knows the end.
    std::uint64_t line_bytes = 0, lines_left = 0;
    // Lines for each successive chunk. read_raw_init leaves at least one entry here and each entry
    // is 1 or more, so read_raw_process indexes it unchecked and takes a count of 0 to mean the
    // end of the image.
    std::vector<std::uint64_t> chunk_lines;
    // Moves forward one entry a chunk and stays on the last one. With sizes 4 and 2 and an image
    // of 10 lines, the chunks hold 4, 2, 2 and 2 lines.
    std::size_t chunk_at = 0;
    std::vector<unsigned char> chunk;
};

// Delivers the next chunk from the operation's own buffer, which the following call overwrites.
// Once no line is left, a call delivers an empty chunk marked last.
int read_raw_process(QEngState* st) {
    auto& op = record_of<ReadRaw>(st);
    op.out_chunk = QEngChunk{};  // a failed call hands out nothing
    const std::uint64_t n = std::min(op.lines_left, op.chunk_lines[op.chunk_at]);
    if (n == 0) return op.deliver(nullptr, 0, 0, 0, true);
    if (op.buf.read(op.chunk.data(), n * op.line_bytes) != n * op.line_bytes) {
        // Clearing the count ends the image here: a further call gives the empty last chunk
        // instead of reading on from the middle of a line.
        op.lines_left = 0;
        return fail(st, msg::input_format, 0, "Expected more input than was received");
    }
    op.lines_left -= n;
    // The index stops at the last entry, so that size serves for the rest of the image.
    if (op.chunk_at + 1 < op.chunk_lines.size()) ++op.chunk_at;
    return op.deliver(op.chunk.data(), n, n * op.line_bytes, op.chunk.size(), op.lines_left == 0);
}

// The entries stand in the same order as the bindings in read_raw_init's parse_args call. An entry
// added, removed or moved here needs the same change there, or values land in the wrong variables.
const char* const readraw_args[] = {"filename:s",  "mod:",          "colorspace:s", "bits:#i",     "bytes:#i",
                                    "pixels:i",    "scanlines:i",   "skipbytes:i",  "imageparts:i", "maskparts:i",
                                    "omegaparts:i", "interleave:s", "fid:i",        "linesin:i",   "chunksizes:#i",
                                    nullptr};

// The parsed arguments of readraw. Each has_ field tells whether its argument was given, which
// describe_raw needs to tell a given value from one to be defaulted or kept from the header.
struct RawArgs {
    int has_name = 0, mod = 0, has_space = 0, has_bits = 0, has_bytes = 0, has_pixels = 0, has_lines = 0, has_skip = 0;
    int has_image = 0, has_mask = 0, has_omega = 0, has_interleave = 0, has_fid = 0, has_linesin = 0, has_sizes = 0;
    // These strings are only borrowed here; read_raw_init hands them to owning pointers right
    // after parsing.
    char *name = nullptr, *space = nullptr, *interleave = nullptr;
    opkit::List<int> bits, bytes, sizes;
    int pixels = 0, scanlines = 0, skip = 0, image = 0, mask = 0, omega = 0, fid = -1, linesin = 1;
};

// Fills the output header from the arguments over the defaults (or the header read with
// "mod:"). 1, or -1 with the message recorded.
int describe_raw(QEngState* st, QEngHeaderStruct& h, const RawArgs& a) {
    // The same precedence holds for most fields below: a given argument wins; without one, a
    // header read with "mod:" keeps its own value, and a fresh header gets the default.
    const bool mod = a.mod != 0;
    if (a.has_pixels) {
        if (a.pixels < 1) return fail(st, msg::arguments, -1, "readraw needs a value for pixels");
        h.dims[0] = std::uint32_t(a.pixels);
    } else if (!mod) {
        return fail(st, msg::arguments, -1, "readraw needs a value for pixels");
    }
    if (a.has_lines) {
        if (a.scanlines < 1) return fail(st, msg::arguments, -1, "readraw needs a value for scanlines");
        h.dims[1] = std::uint32_t(a.scanlines);
    } else if (!mod) {
        return fail(st, msg::arguments, -1, "readraw needs a value for scanlines");
    }
    // A header read with "mod:" keeps a larger dimension count, but one with fewer than two is
    // raised to two, since width and height are both used.
    if (h.dimCount < 2 || !mod) h.dimCount = 2;
    // 0 stands for no colour space given, and the part count and photometry then come from the
    // other rules.
    const int space = a.has_space && a.space != nullptr ? QEngStr2Clr(a.space) : 0;
    // The part count comes from imageparts, then from the colour space, then from the header read
    // with "mod:", and last from the default of 3. It must be settled before the photometry, which
    // may be derived from it.
    if (a.has_image) {
        if (a.image < 1) return fail(st, msg::arguments, -1, "readraw needs at least one image part");
        h.imageParts = std::uint32_t(a.image);
    } else if (space != 0 && QEngGetImageParts(QEngColor(space)) > 0) {
        h.imageParts = std::uint32_t(QEngGetImageParts(QEngColor(space)));
    } else if (!mod) {
        h.imageParts = 3;
    }
    // Without a colour space the part count picks one: imageparts 1 gives linear gray, 3 linear
    // RGB, 4 linear CMYK, and another count, such as 2, gives 0.
    if (space != 0)
        h.photometry = space;
    else if (!mod)
        h.photometry = h.imageParts == 1 ? QENG_COLOR_GRAY_LINEAR : h.imageParts == 3 ? QENG_COLOR_RGB_LINEAR
                                                                   : h.imageParts == 4 ? QENG_COLOR_CMYK_LINEAR
                                                                                       : 0;
    // A negative count is taken as 0, so the conversion to unsigned cannot turn it into a huge
    // one.
    if (a.has_mask || !mod) h.maskParts = a.has_mask ? std::uint32_t(std::max(a.mask, 0)) : 0;
    if (a.has_omega || !mod) h.extraParts = a.has_omega ? std::uint32_t(std::max(a.omega, 0)) : 0;
    // Only the first letter counts: "p" or "P" selects pixel interleave, and other text or a null
    // string selects scanline.
    if (a.has_interleave)
        h.interleave = a.interleave != nullptr && (a.interleave[0] == 'p' || a.interleave[0] == 'P') ? QENG_INTERLEAVE_PIXEL
                                                                                                     : QENG_INTERLEAVE_SCANLINE;
    else if (!mod)
        h.interleave = QENG_INTERLEAVE_SCANLINE;
    // The sum is taken in 64 bits, so three large 32-bit counts cannot wrap round to a small
    // total. The limit has to be checked before the loops below, which use the part number as an
    // index into the header's arrays.
    const std::uint64_t parts = std::uint64_t(h.imageParts) + h.maskParts + h.extraParts;
    if (parts < 1 || parts > QENG_HDR_MAX_PARTS) return fail(st, msg::arguments, -1, "Image must have 1 to 36 parts (%llu given).",
                                                         static_cast<unsigned long long>(parts));
    // Only a header read with "mod:" can bring another value here, because the arguments and the
    // default give one of these two.
    if (h.interleave != QENG_INTERLEAVE_PIXEL && h.interleave != QENG_INTERLEAVE_SCANLINE)
        return fail(st, msg::input_format, -1, "Unsupported interleave");
    if (mod && h.compression != 0) return fail(st, msg::input_format, -1, "Unsupported interleave");
    // A list shorter than the part count repeats its last value: depths 8 and 16 for four parts
    // give 8, 16, 16, 16.
    for (std::uint64_t p = 0; p < parts; ++p) {
        if (a.has_bits && a.bits.count() > 0)
            h.bitsPerSample[p] = std::uint32_t(a.bits[int(std::min<std::uint64_t>(p, std::uint64_t(a.bits.count() - 1)))]);
        else if (!mod)
            h.bitsPerSample[p] = 8;
        else if (p > 0 && h.bitsPerSample[p] == 0 && h.interleave == QENG_INTERLEAVE_PIXEL)
            h.bitsPerSample[p] = h.bitsPerSample[0];  // a pixel-interleaved header lists one depth
        // The check covers depths from the header as well as from the arguments. A negative
        // argument has become a very large unsigned number by now and is refused by the upper
        // limit.
        if (h.bitsPerSample[p] < 1 || h.bitsPerSample[p] > 32)
            return fail(st, msg::arguments, -1, "Part %llu has %u bits per sample.", static_cast<unsigned long long>(p), h.bitsPerSample[p]);
    }
    // A pixel-interleaved line is a single run of bytes described by entry 0 of bytesPerLine; a
    // scanline-interleaved one has an entry for each part.
    const bool pixel = h.interleave == QENG_INTERLEAVE_PIXEL;
    const std::uint64_t entries = pixel ? 1 : parts, w = h.dims[0];
    for (std::uint64_t e = 0; e < entries; ++e) {
        // What the entry's pixels need: all parts' samples (pixel interleave), or its own.
        std::uint64_t bits_per_pixel = 0;
        for (std::uint64_t p = pixel ? 0 : e; p < (pixel ? parts : e + 1); ++p) bits_per_pixel += h.bitsPerSample[p];
        // Rounds up to whole bytes. Ten pixels of three 1-bit parts need 30 bits, so 4 bytes, when
        // pixel-interleaved; scanline-interleaved, each part needs 10 bits, so 2 bytes.
        const std::uint64_t need = (w * bits_per_pixel + 7) / 8;
        // A given length may exceed the need, which allows for padded lines, but may not fall
        // below it. As with the depths, the last value serves the remaining entries. The sign is
        // tested before the conversion to unsigned, which would make a negative length look large
        // enough.
        if (a.has_bytes && a.bytes.count() > 0) {
            const int v = a.bytes[int(std::min<std::uint64_t>(e, std::uint64_t(a.bytes.count() - 1)))];
            if (v < 0 || std::uint64_t(v) < need)
                return fail(st, msg::arguments, -1, "%d bytes per scanline cannot hold %llu pixels of %llu bits.", v,
                            static_cast<unsigned long long>(w), static_cast<unsigned long long>(bits_per_pixel));
            h.bytesPerLine[e] = std::uint32_t(v);
        } else if (!mod || h.bytesPerLine[e] < need) {
            if (need > UINT32_MAX) return fail(st, msg::arguments, -1, "The scanlines are too long.");
            h.bytesPerLine[e] = std::uint32_t(need);
        }
    }
    return 1;
}

// Parses the arguments, opens the stream, obtains a header, skips bytes, completes the header and
// sizes the chunk buffer. The header is read before the skip, so with "mod:" skipbytes counts from
// where the header reader left the stream.
int read_raw_init(QEngArgv argv, QEngState** state) {
    ReadRaw* op = start_op<ReadRaw>(state, "QEngReadRaw");
    if (op == nullptr) return 0;
    QEngState* st = &op->state;
    RawArgs a;
    const int parsed = opkit::parse_args(
        argv, readraw_args,
        {{&a.has_name, &a.name}, {&a.mod}, {&a.has_space, &a.space}, {&a.has_bits, &a.bits}, {&a.has_bytes, &a.bytes},
         {&a.has_pixels, &a.pixels}, {&a.has_lines, &a.scanlines}, {&a.has_skip, &a.skip}, {&a.has_image, &a.image},
         {&a.has_mask, &a.mask}, {&a.has_omega, &a.omega}, {&a.has_interleave, &a.interleave}, {&a.has_fid, &a.fid},
         {&a.has_linesin, &a.linesin}, {&a.has_sizes, &a.sizes}});
    // Ownership is taken before the parse result is looked at, so the strings are released on each
    // way out. They live to the end of this function, long enough for the open and for
    // describe_raw.
    engine_ptr<char> own_name{a.name}, own_space{a.space}, own_interleave{a.interleave};
    if (parsed != 1) return fail(st, msg::arguments, -1, "Error parsing argument vector");
    if (a.has_linesin && a.has_sizes) return fail(st, msg::arguments, -1, "QEngReadRaw: Please specify only linesin OR chunksizes.");
    if (a.has_skip && a.skip < 0) return fail(st, msg::arguments, -1, "QEngReadRaw: skipbytes must not be negative (%d).", a.skip);
    // Both branches leave at least one positive entry in chunk_lines, as read_raw_process
    // requires.
    if (a.has_sizes) {
        if (a.sizes.count() < 1) return fail(st, msg::arguments, -1, "QEngReadRaw: chunksizes needs at least one value.");
        for (int v : a.sizes) {
            if (v < 1) return fail(st, msg::arguments, -1, "QEngReadRaw: Chunk sizes must be 1 or more (%d given).", v);
            op->chunk_lines.push_back(std::uint64_t(v));
        }
    } else {
        if (a.has_linesin && a.linesin < 1) return fail(st, msg::arguments, -1, "QEngReadRaw: linesin must be 1 or more (%d given).", a.linesin);
        op->chunk_lines.push_back(std::uint64_t(a.has_linesin ? a.linesin : 1));
    }

    StreamArgs s;
    s.filename = a.has_name ? a.name : nullptr;
    s.has_fid = a.has_fid != 0;
    s.fid = a.fid;
    if (const int rc = open_or_fail(st, op->in, s, Direction::read, s.filename != nullptr ? "Error opening input file" : "Error configuring standard-input.\n");
        rc != 1)
        return rc;
    QEngHeaderStruct* made = nullptr;
    if (a.mod) {
        QEHdrMethods m{};
        if (QEHdrRead_Header(op->in.get(), &m, &made) != 1 || made == nullptr) {
            // A failed read may still have left a header behind; this owner frees it on return.
            HeaderPtr drop(made);
            return fail(st, msg::input_format, -1, "Unable to read the internal header");
        }
    } else {
        QEHdrMethods m{};
        if (QEHdrGetManager_Str("internal", "2.1", &m) != 1 || QEHdrCreateHeader(m, &made) != 1 || made == nullptr)
            return fail(st, msg::allocation, 0, "Unable to allocate the output header");
    }
    // The operation owns the header from here on. The plain pointer stays in use below and must
    // not be freed.
    op->header.reset(made);
    op->buf.attach(op->in.get());
    if (a.has_skip && a.skip > 0) {
        QEngIO* io = op->in.get();
        // The seek moves the stream itself, so it has to come before the first read through the
        // buffer, which reads ahead. Where the stream cannot seek, as with a pipe, the bytes are
        // read and thrown away: 10000 bytes go as 4096, 4096 and 1808.
        if (io->seek(io, intptr_t(a.skip), QENG_SEEK_CUR) < 0) {
            unsigned char drop[4096];
            for (std::uint64_t left = std::uint64_t(a.skip); left > 0;) {
                const std::uint64_t n = std::min<std::uint64_t>(left, sizeof drop);
                if (op->buf.read(drop, n) != n) break;  // the first read finds the shortfall
                left -= n;
            }
        }
    }
    QEngHeaderStruct& h = *made;
    if (describe_raw(st, h, a) != 1) return -1;
    const bool pixel = h.interleave == QENG_INTERLEAVE_PIXEL;
    // The number of entries to add up follows the interleave: one for pixel, one for each part for
    // scanline.
    op->line_bytes = opkit::bytes_before(h, pixel ? 1u : h.imageParts + h.maskParts + h.extraParts);
    // The buffer is made once, for the largest chunk that can occur. Sizes are capped at the image
    // height, so a chunk size of 1000 for an image of 20 lines takes room for 20.
    std::uint64_t most = 0;
    for (std::uint64_t n : op->chunk_lines) most = std::max(most, std::min<std::uint64_t>(n, h.dims[1]));
    const auto chunk = checked_size(op->line_bytes, most, 0, max_chunk_bytes);
    if (!chunk || op->line_bytes == 0) return fail(st, msg::arguments, -1, "Chunks of %llu lines of %llu bytes are too large.",
                                                   static_cast<unsigned long long>(most), static_cast<unsigned long long>(op->line_bytes));
    op->chunk.assign(*chunk, 0);
    h.minimumChunk = std::uint32_t(op->line_bytes);
    op->lines_left = h.dims[1];
    op->use_output_chunk();
    op->use_output_header(made);
    // Set last, when the buffer, the line count and the chunk sizes that read_raw_process relies
    // on are all in place.
    op->state.processPoint = read_raw_process;
    return 1;
}

// ---------------------------------------------------------------- readbin and writebin

struct SeparationSet {
    int photometry;
    // The files stand in the order of the image's parts: names[k] holds part k.
    std::vector<const char*> names;
};
// The order matters to read_bin_init, which takes the first set whose files are all present.
// "k.bin" belongs to both CMYK and gray, so CMYK must come before gray, or a CMYK directory would
// be read as its black separation alone.
const SeparationSet separation_sets[] = {
    {QENG_COLOR_RGB_LINEAR, {"r.bin", "g.bin", "b.bin"}},
    {QENG_COLOR_CMYK_LINEAR, {"c.bin", "m.bin", "y.bin", "k.bin"}},
    {QENG_COLOR_GRAY_LINEAR, {"k.bin"}},
};
constexpr int bin_chunk_lines = 10;

struct ReadBin : OpRecord {
    // Each buffer holds a plain pointer to the stream of the same index. The streams are declared
    // first and so are destroyed after the buffers.
    std::vector<Stream> files;
    std::vector<InputBuffer> bufs;  // one a file
    HeaderPtr header;
    std::uint64_t record = 0;  // L, the line width
    std::uint64_t lines_left = 0;
    std::vector<unsigned char> chunk;
};

// Expects each file to stand just past a record's length, where read_bin_init leaves it. It reads
// the samples and then the following length, which restores that position for the next line. An
// image of 25 lines comes out as chunks of 10, 10 and 5.
int read_bin_process(QEngState* st) {
    auto& op = record_of<ReadBin>(st);
    op.out_chunk = QEngChunk{};  // a failed call hands out nothing
    const std::uint64_t n = std::min<std::uint64_t>(op.lines_left, bin_chunk_lines);
    if (n == 0) return op.deliver(nullptr, 0, 0, 0, true);
    unsigned char* d = op.chunk.data();
    for (std::uint64_t l = 0; l < n; ++l)
        for (InputBuffer& f : op.bufs) {
            if (f.read(d, op.record) != op.record) {
                // As in readraw, a later call then gives an empty last chunk and does not read
                // from files that are out of step.
                op.lines_left = 0;
                return fail(st, msg::input_format, 0, "Expected more input than was received");
            }
            d += op.record;
            // The next record's length, the same for every record; the last line has none.
            unsigned char length[2];
            (void)f.read(length, 2);
        }
    op.lines_left -= n;
    return op.deliver(op.chunk.data(), n, n * op.record * op.files.size(), op.chunk.size(), op.lines_left == 0);
}

const char* const readbin_args[] = {"read:s", nullptr};

// Works out which files make up the image, opens them, checks that their records have one length,
// and derives the height from the first file's size. The header is filled only after that.
int read_bin_init(QEngArgv argv, QEngState** state) {
    ReadBin* op = start_op<ReadBin>(state, "QEngReadBin");
    if (op == nullptr) return 0;
    QEngState* st = &op->state;
    int has_path = 0;
    char* path = nullptr;
    const int parsed = opkit::parse_args(argv, readbin_args, {{&has_path, &path}});
    engine_ptr<char> own_path{path};
    if (parsed != 1) return fail(st, msg::arguments, -1, "QEngReadBin:  Error parsing arguments.");
    QEHdrMethods m{};
    QEngHeaderStruct* made = nullptr;
    if (QEHdrGetManager_Str("internal", "2.1", &m) != 1 || QEHdrCreateHeader(m, &made) != 1 || made == nullptr)
        return fail(st, msg::allocation, 0, "QEngReadBin:  Error creating output headers.");
    op->header.reset(made);
    // Below, 1 is handled as a directory of separations and 0 as a file; a negative result ends
    // the operation.
    const int kind = has_path && path != nullptr ? QEngIndentifyFile(path) : -1;
    if (kind < 0) return fail(st, msg::file_open, -1, "Error opening input file");
    std::vector<std::string> names;
    int photometry = QENG_COLOR_GRAY_LINEAR;
    if (kind == 1) {
        for (const SeparationSet& set : separation_sets) {
            // A set counts only when complete. A directory with "r.bin", "g.bin" and "k.bin" is no
            // RGB image and is read as gray.
            bool all = true;
            for (const char* n : set.names) all = all && QEngIndentifyFile(join_path(path, n).c_str()) == 0;
            if (!all) continue;
            for (const char* n : set.names) names.push_back(join_path(path, n));
            photometry = set.photometry;
            break;
        }
        if (names.empty()) return fail(st, msg::file_open, -1, "Unable to open a separation file(1)");
    } else {
        names.emplace_back(path);
    }
    for (std::size_t k = 0; k < names.size(); ++k) {
        StreamArgs s;
        s.filename = names[k].c_str();
        Stream f;
        if (const int rc = open_or_fail(st, f, s, Direction::read, k == 0 ? "Error opening input file" : "Missing separation file in the directory");
            rc != 1)
            return rc;
        op->files.push_back(std::move(f));
    }
    // Every file starts with the record length; the first file's size gives the lines.
    for (std::size_t k = 0; k < op->files.size(); ++k) {
        unsigned char length[2];
        if (!read_exact(op->files[k].get(), length, 2))
            return fail(st, msg::input_format, -1, "The binary file %s holds no record.", names[k].c_str());
        // The low byte comes first: the bytes 0x80 0x02 give 0x0280, a width of 640.
        const std::uint64_t L = load_le16(length);
        if (L == 0) return fail(st, msg::input_format, -1, "The binary file %s has records of length 0.", names[k].c_str());
        // The first file sets the width, and the others must match it, because all separations
        // share one header width and one record size.
        if (k == 0) op->record = L;
        if (L != op->record)
            return fail(st, msg::input_format, -1, "The separation files have records of %llu and %llu bytes.",
                        static_cast<unsigned long long>(op->record), static_cast<unsigned long long>(L));
    }
    QEngIO* first = op->files[0].get();
    // Seeking to the end gives the size, so the first file must be seekable. The second seek
    // returns to offset 2, just past the first length, where read_bin_process has to start; the
    // other files already stand there.
    const intptr_t size = first->seek(first, 0, QENG_SEEK_END);
    if (size < 0 || first->seek(first, 2, QENG_SEEK_SET) != 2) return fail(st, msg::file_open, -1, "Error opening input file");
    // A record takes its samples plus 2 bytes, and the division drops an incomplete one at the
    // end. A file of 1000 bytes with records of 100 samples gives 1000 / 102 = 9 lines.
    const std::uint64_t lines = std::uint64_t(size) / (op->record + 2);
    if (lines == 0 || lines > INT32_MAX) return fail(st, msg::input_format, -1, "The binary file holds no whole record.");
    const unsigned seps = unsigned(op->files.size());
    // A quarter mebibyte read ahead a file: a fifth less time than 64 KiB blocks, and the
    // blocks of four files still fit the second-level cache the records are copied from.
    op->bufs.assign(seps, InputBuffer(std::size_t{1} << 18));
    // The buffers are attached only after the direct reads and seeks above, since from here on the
    // streams are read ahead and their own positions no longer mark the next record.
    for (unsigned k = 0; k < seps; ++k) op->bufs[k].attach(op->files[k].get());
    QEngHeaderStruct& h = *made;
    h.photometry = photometry;
    h.imageParts = seps;
    h.dimCount = 2;
    h.dims[0] = std::uint32_t(op->record);
    h.dims[1] = std::uint32_t(lines);
    for (unsigned p = 0; p < seps; ++p) {
        h.bitsPerSample[p] = 8;
        h.bytesPerLine[p] = std::uint32_t(op->record);
    }
    h.interleave = QENG_INTERLEAVE_SCANLINE;
    h.compression = 0;
    h.minimumChunk = std::uint32_t(op->record * seps);
    // Room for ten lines of all separations. The 16-bit length keeps this small: four files of the
    // widest records take 65535 * 4 * 10 = 2621400 bytes.
    op->chunk.assign(op->record * seps * bin_chunk_lines, 0);
    op->lines_left = lines;
    op->use_output_chunk();
    op->use_output_header(made);
    op->state.processPoint = read_bin_process;
    return 1;
}

struct WriteBin : OpRecord {
    // files[f] receives part first_part + f.
    std::vector<Stream> files;
    unsigned first_part = 0;  // the part the first file gets
    // record is the line width in samples, which is also its size in bytes at 8 bits, without the
    // 2 bytes of length.
    std::uint64_t record = 0, lines_left = 0;
    std::uint64_t offset[QENG_HDR_MAX_PARTS] = {};  // of each part in an input line
    // Bytes of one input line over all parts, padding included.
    std::uint64_t in_line = 0;
    std::vector<unsigned char> out;
    // Set when a write fails. Later chunks are then refused, and write_bin_end does not report the
    // lines that are missing as a second error.
    bool failed = false;
};

// Turns each input chunk into one block of records per file, so a file gets a single write per
// chunk and not one per line. Empty chunks, and lines beyond the image's height, are accepted and
// ignored.
int write_bin_process(QEngState* st) {
    auto& op = record_of<WriteBin>(st);
    const QEngChunk in = op.in_chunk;
    if (op.failed) return 0;
    if (in.lines <= 0 || op.lines_left == 0) return 1;
    const std::uint64_t n = std::min<std::uint64_t>(op.lines_left, std::uint64_t(in.lines));
    // A negative byte count is taken as 0 before the conversion to unsigned, so it fails the test.
    // The check guards the copies below, which read n whole input lines.
    if (in.data == nullptr || std::uint64_t(std::max(in.bytes, 0)) < n * op.in_line)
        return fail(st, msg::chunks, 0, "QEngWriteBin:  Error getting input chunk.");
    const std::uint64_t rec = op.record + 2;
    // The buffer only grows, and it is reused for each file and for later chunks.
    if (op.out.size() < n * rec) op.out.resize(n * rec);
    for (std::size_t f = 0; f < op.files.size(); ++f) {
        const unsigned part = op.first_part + unsigned(f);
        unsigned char* d = op.out.data();
        for (std::uint64_t l = 0; l < n; ++l, d += rec) {
            store_le16(d, static_cast<std::uint16_t>(op.record));
            std::memcpy(d + 2, in.data + l * op.in_line + op.offset[part], op.record);
        }
        if (!write_all(op.files[f].get(), op.out.data(), n * rec)) {
            op.failed = true;
            return fail(st, msg::io, 0, "QEngWriteBin:  Error writing the output stream.");
        }
    }
    op.lines_left -= n;
    return 1;
}

// Closes the files and frees the operation, also when write_bin_init stopped half-way.
int write_bin_end(QEngState* st) {
    if (st == nullptr) return 0;
    auto& op = record_of<WriteBin>(st);
    // The process point is set at the very end of write_bin_init, so it shows whether the
    // operation ever started. Missing lines are reported only if it did and no write failed.
    int rc = op.state.processPoint == write_bin_process && !op.failed ? report_unfinished("QEngWriteBin", op.lines_left) : 1;
    // The result is passed through each close, so every file gets closed whatever the earlier
    // outcome.
    for (Stream& f : op.files) rc = close_output("QEngWriteBin", f, rc);
    // The destructor must run before the state is freed, because the record's members live in the
    // memory that goes with it. rc is a local and outlasts both.
    op.~WriteBin();
    QEngFreeState(st);
    return rc;
}

// The input's shape, checked where the operation first reads it.
const opkit::InputRules writebin_shape =
    opkit::InputRules().dimensions_text("QEngWriteBin: Expected two-dimensional image.", {true, false, 0});

const char* const writebin_args[] = {"write:s", "sep:i", "input:h", nullptr};

// Checks the input header and the separation number before it creates a directory or opens a file,
// so input refused by those checks leaves nothing on disk.
int write_bin_init(QEngArgv argv, QEngState** state) {
    WriteBin* op = start_op<WriteBin>(state, "QEngWriteBin");
    if (op == nullptr) return 0;
    // Installed before the first check that can fail, so that ending a half-made operation also
    // goes through write_bin_end.
    op->state.endPoint = write_bin_end;
    QEngState* st = &op->state;
    int has_path = 0, has_sep = 0, sep = 0, has_input = 0;
    char* path = nullptr;
    void* input = nullptr;
    const int parsed = opkit::parse_args(argv, writebin_args, {{&has_path, &path}, {&has_sep, &sep}, {&has_input, &input}});
    engine_ptr<char> own_path{path};
    if (parsed != 1) return fail(st, msg::arguments, -1, "QEngWriteBin:  Error parsing arguments.");
    auto** list = static_cast<QEngHeaderStruct**>(has_input ? input : nullptr);
    if (list == nullptr || list[0] == nullptr) return fail(st, msg::headers, -1, "QEngWriteBin:  Requires input headers.");
    // The list ends with a null pointer. The count stops one past the part limit, so a list
    // without an end is not followed further.
    int count = 0;
    while (count <= QENG_HDR_MAX_PARTS && list[count] != nullptr) ++count;
    if (count != 1) return fail(st, msg::headers, -1, "QEngWriteBin:  Expected 1 headers but got %d.", count);
    const QEngHeaderStruct& h = *list[0];
    opkit::Layout seen;
    if (const int r = opkit::accept(st, nullptr, h, writebin_shape, seen); r != 1) return r;
    const unsigned parts = h.imageParts;
    // With a single part the two interleaves give the same bytes, so either is accepted.
    if (h.interleave != QENG_INTERLEAVE_SCANLINE && parts + h.maskParts + h.extraParts > 1)
        return fail(st, msg::input_format, -1, "QEngWriteBin: Input image must be scanline interleaved.");
    if (h.compression != 0) return fail(st, msg::input_format, -1, "QEngWriteBin: Input image must be uncompressed.");
    if (h.maskParts != 0) return fail(st, msg::input_format, -1, "QEngWriteBin: Mask channels are not supported.");
    if (h.extraParts != 0) return fail(st, msg::input_format, -1, "QEngWriteBin: Omage channels are not supported.");
    // The upper limit also protects the offset array, which has one slot for each possible part.
    if (parts == 0 || parts > QENG_HDR_MAX_PARTS) return fail(st, msg::input_format, -1, "QEngWriteBin: Requires an input image.");
    for (unsigned p = 0; p < parts; ++p)
        if (h.bitsPerSample[p] != 8) return fail(st, msg::input_format, -1, "QEngWriteBin: Requires an 8 bit input image.");
    // The record length is 16 bits: a longer line would be read back as another width.
    if (h.dims[0] > 65535) return fail(st, msg::input_format, -1, "QEngWriteBin: Lines of %u pixels do not fit a record (65535 at most).", h.dims[0]);
    op->record = h.dims[0];
    for (unsigned p = 0; p < parts; ++p) {
        // A length of 0 in the header means unpadded lines. For 100 pixels in lines of 104 bytes,
        // three parts start at 0, 104 and 208 and a line takes 312; only 100 bytes of each are
        // written, so the padding stays out of the files.
        const std::uint64_t b = h.bytesPerLine[p] != 0 ? h.bytesPerLine[p] : op->record;
        if (b < op->record) return fail(st, msg::input_format, -1, "QEngWriteBin: %llu bytes a scanline cannot hold %llu pixels.",
                                        static_cast<unsigned long long>(b), static_cast<unsigned long long>(op->record));
        op->offset[p] = op->in_line;
        op->in_line += b;
    }
    op->lines_left = h.dims[1];
    if (!has_path || path == nullptr) return fail(st, msg::file_open, -1, "Error opening the output stream");

    std::vector<std::string> names;
    // One file suffices for a chosen separation or a one-part image, and the path then names that
    // file. sep counts from 1, so sep 2 selects part 1; the test for less than 1 comes before the
    // conversion to unsigned.
    if (has_sep || parts == 1) {
        if (has_sep && (sep < 1 || unsigned(sep) > parts))
            return fail(st, msg::arguments, -1, "QEngWriteBin: Separation %d is not one of the image's %u.", sep, parts);
        op->first_part = has_sep ? unsigned(sep - 1) : 0;
        names.emplace_back(path);
    } else {
        const SeparationSet* set = nullptr;
        for (const SeparationSet& s : separation_sets)
            if (s.photometry == h.photometry) set = &s;
        if (set == nullptr) return fail(st, msg::input_format, -1, "QEngWriteBin: Unsupported input image color space.");
        // The file's index doubles as the part's index in write_bin_process, so the counts must
        // agree.
        if (set->names.size() != parts)
            return fail(st, msg::input_format, -1, "QEngWriteBin: %u parts do not match the %zu files of the color space.", parts, set->names.size());
        // A directory that is already there is used as it is.
        if (QEngIndentifyFile(path) != 1 && !make_folder(path)) return fail(st, msg::file_open, -1, "Cannot create directory");
        for (const char* n : set->names) names.push_back(join_path(path, n));
    }
    for (std::size_t k = 0; k < names.size(); ++k) {
        StreamArgs s;
        s.filename = names[k].c_str();
        Stream f;
        if (const int rc = open_or_fail(st, f, s, Direction::write, names.size() == 1 ? "Error opening the output stream" : "Unable to open a separation file");
            rc != 1)
            return rc;
        op->files.push_back(std::move(f));
    }
    op->use_input_chunk();
    // Comes after the last step that can fail, because write_bin_end takes this value as the sign
    // of a completed init.
    op->state.processPoint = write_bin_process;
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngReadRaw(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) { return read_raw_init(argv, made); });
}
extern "C" IMGFORGE_API int QEngReadBin(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) { return read_bin_init(argv, made); });
}
extern "C" IMGFORGE_API int QEngWriteBin(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) { return write_bin_init(argv, made); });
}

namespace {
const char* const readers[] = {"readers", nullptr};
const char* const writers[] = {"writers", nullptr};
const int raw_depths[] = {1, 8, -1};
// The one depth that write_bin_init accepts; -1 ends the list.
const int bin_depths[] = {8, -1};
const char* const writebin_spaces[] = {"rgblinear", "gray", "cmyk", nullptr};
}  // namespace

// A const object at namespace scope is local to its source file by default; extern makes the
// descriptor visible to others. It carries the same argument array that read_raw_init parses with,
// so the two cannot drift apart.
extern const QEngFuncDesc readraw_descriptor = opkit::Describe("readraw", "QEngReadRaw", QEngReadRaw)
                                            .args(readraw_args)
                                            .bit_depths(raw_depths)
                                            .inputs(0)
                                            .synchronous(false)
                                            .about("reads raw image (you supply size, etc parameters)", nullptr)
                                            .categories(readers);
extern const QEngFuncDesc readbin_descriptor = opkit::Describe("readbin", "QEngReadBin", QEngReadBin)
                                            .args(readbin_args)
                                            .inputs(0)
                                            .synchronous(false)
                                            .about("reads binary files of length-prefixed lines, one file or a directory of separations",
                                                   nullptr)
                                            .categories(readers);
extern const QEngFuncDesc writebin_descriptor = opkit::Describe("writebin", "QEngWriteBin", QEngWriteBin)
                                             .args(writebin_args)
                                             .color_spaces(writebin_spaces)
                                             .bit_depths(bin_depths)
                                             .outputs(0)
                                             .synchronous(false)
                                             .about("writes binary files of length-prefixed lines, one file or a directory of separations",
                                                    nullptr)
                                             .categories(writers);

}  // namespace imgforge::io
