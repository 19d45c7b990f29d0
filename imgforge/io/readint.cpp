// The readint operation: reads an internal image file (or any file whose header names a
// registered header manager) or the directory form, one file per part, and produces an
// image stream. Exports the init point QEngReadInt.
//
// Stream form: the header manager reads the header and cuts the data into chunks; the
// operation only chooses the lines of each chunk and checks that an uncompressed internal
// file delivers every scanline its header announces (the manager ends a cut file with an
// early last chunk). Directory form: each part file is opened at its data and each chunk
// is assembled line by line, part by part, into the operation's buffer.
#include <algorithm>
#include <cstring>
#include <vector>

#include "codecs/endian.h"
#include "core/opkit.h"
#include "io/intfile.h"
#include "qeng_imageio.h"
#include "io/rw_pattern.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_env.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"

namespace imgforge::io {
namespace {

// Used when no count is given, and also in place of a count of zero or less.
constexpr int default_lines = 32;
constexpr const char* short_input = "Expected more input than was received";  // msg::input_format

// One opened separation. Its stream moves forward only, one scanline of bytes for each image line
// that process_directory assembles.
struct PartFile {
    Stream in;
    std::uint64_t bytes = 0;  // per scanline
    // Picks the unit for byte swapping: 8-bit samples are left alone, 16-bit ones swap in pairs
    // and 32-bit ones in fours.
    unsigned bits = 0;
    bool swap = false;        // the file's byte order is not the machine's
};

// Serves both forms. The stream form works through in, methods and header; the directory form
// works through parts, lines_left and buffer.
struct ReadInt : OpRecord {
    Stream in;
    QEHdrMethods methods{};
    HeaderPtr header;
    // Filled only by open_directory, so an empty list marks the stream form; read_int_init relies
    // on this.
    std::vector<PartFile> parts;
    // Lines wanted for each successive chunk. The last entry repeats, and init puts at least one
    // entry here.
    std::vector<std::uint64_t> chunk_lines;
    std::size_t chunk_index = 0;
    // Bytes of one scanline over all the parts together.
    std::uint64_t line_bytes = 0;
    std::uint64_t lines_left = 0;     // directory form
    std::uint64_t lines_expected = 0; // stream form, when the check applies
    std::uint64_t lines_seen = 0;
    bool check_short = false;
    // Once set, the process functions touch no input and hand out empty last chunks.
    bool ended = false;
    engine_ptr<unsigned char> buffer;
    // Size requested for the buffer. It can be 0 while buffer is not null, because at least one
    // byte is allocated.
    std::size_t buffer_size = 0;
};

// The index stops at the final entry instead of running past it: the list 10, 20 gives 10, 20, 20,
// 20 and so on. The list must not be empty.
std::uint64_t next_chunk_lines(ReadInt& op) {
    const std::uint64_t lines = op.chunk_lines[op.chunk_index];
    if (op.chunk_index + 1 < op.chunk_lines.size()) ++op.chunk_index;
    return lines;
}

// An image already ended hands out an empty last chunk.
int end_of_image(ReadInt& op) {
    op.out_chunk = QEngChunk{};
    op.out_chunk.flags = QENG_CHUNK_LAST;
    return 1;
}

int process_stream(QEngState* st) {
    auto& op = record_of<ReadInt>(st);
    if (op.ended) return end_of_image(op);
    // Each entry comes from a positive int, so the cast back loses nothing.
    const int lines = static_cast<int>(next_chunk_lines(op));
    op.out_chunk = QEngChunk{};
    if (QEHdrToChunkLines(op.methods, op.header.get(), op.in.get(), &op.out_chunk, lines) != 1) {
        op.out_chunk = QEngChunk{};
        return fail(st, msg::input_format, 0, "%s", short_input);
    }
    // A negative line count adds nothing, where a plain cast would make it a huge unsigned number.
    op.lines_seen += static_cast<std::uint64_t>(std::max(op.out_chunk.lines, 0));
    // The end is recorded before the length check, so a call after a failed check gets an empty
    // last chunk and does not read on.
    if ((op.out_chunk.flags & QENG_CHUNK_LAST) != 0) {
        op.ended = true;
        // A cut file must fail rather than pass a short image on as a whole one.
        if (op.check_short && op.lines_seen < op.lines_expected) {
            // The chunk was already filled, so it is emptied before the failure is returned.
            op.out_chunk = QEngChunk{};
            return fail(st, msg::input_format, 0, "%s", short_input);
        }
    }
    return 1;
}

// Builds one chunk from all the parts. A line of the chunk is the line of part 0, then of part 1
// and so on, which is the scanline interleave that open_directory announces in the header.
int process_directory(QEngState* st) {
    auto& op = record_of<ReadInt>(st);
    if (op.ended) return end_of_image(op);
    const std::uint64_t entry = next_chunk_lines(op);
    // The final chunk is cut to what remains: 70 lines in chunks of 32 come out as 32, 32 and 6.
    const std::uint64_t lines = std::min(entry, op.lines_left);
    // Sized for the full entry and not for the cut count. Init has already held this product to
    // max_chunk_bytes.
    const std::size_t bytes = static_cast<std::size_t>(entry * op.line_bytes);
    // The buffer only grows, so chunks of equal size reuse it. The null test matters for lines of
    // zero bytes, where no size comparison would ever cause an allocation.
    if (bytes > op.buffer_size || !op.buffer) {
        // The old block is released first so that both are never held together, and the size is
        // zeroed so that a failed allocation leaves the two fields in agreement.
        op.buffer.reset();
        op.buffer_size = 0;
        op.buffer.reset(static_cast<unsigned char*>(qeng_internal_malloc(std::max<std::size_t>(bytes, 1))));
        if (!op.buffer) return fail(st, msg::allocation, -1, "Memory allocation failed");
        op.buffer_size = bytes;
    }
    unsigned char* p = op.buffer.get();
    for (std::uint64_t l = 0; l < lines; ++l)
        for (PartFile& part : op.parts) {
            const int n = static_cast<int>(part.bytes);
            // Each part has its own stream, so reading in turn keeps them all at the same image
            // line. A short read abandons the whole chunk, including lines already assembled, and
            // ends the image.
            if (QEngIOReadBytes(part.in.get(), p, n) != n) {
                op.out_chunk = QEngChunk{};
                op.ended = true;
                return fail(st, msg::input_format, 0, "%s", short_input);
            }
            // Done in place right after the read, so the chunk leaves in the machine's byte order;
            // the header's swap field is cleared to match.
            if (part.swap && part.bits > 8) swap_units(p, part.bytes, part.bits <= 16 ? 2 : 4);
            p += part.bytes;
        }
    op.out_chunk = QEngChunk{};
    op.out_chunk.data = op.buffer.get();
    op.out_chunk.bytes = static_cast<int>(lines * op.line_bytes);
    op.out_chunk.lines = static_cast<int>(lines);
    op.out_chunk.capacity = static_cast<int>(op.buffer_size);
    op.lines_left -= lines;
    // An image of zero lines gets here on the first call and delivers a single empty last chunk.
    if (op.lines_left == 0) {
        op.out_chunk.flags = QENG_CHUNK_LAST;
        op.ended = true;
    }
    return 1;
}

// The part file paths of a directory without a "header" file, found by name set.
int find_parts_by_name(QEngState* st, const char* dir, std::vector<std::string>& paths,
                       int& color, unsigned& image_parts) {
    // A result of 0 stands for an existing plain file; read_int_init reads the same call as a
    // directory above 0 and as nothing there below 0.
    auto exists = [&](const std::string& name) {
        return QEngIndentifyFile(join_path(dir, name.c_str()).c_str()) == 0;
    };
    // The first set in table order with every file present wins. A set with one file missing adds
    // no path, since paths are appended only after the whole set has been checked.
    for (const NameSet& s : name_sets) {
        bool all = true;
        for (unsigned i = 0; i < s.count && all; ++i) all = exists(s.files[i]);
        if (!all) continue;
        color = s.color;
        image_parts = s.count;
        for (unsigned i = 0; i < s.count; ++i) paths.push_back(join_path(dir, s.files[i]));
        return 1;
    }
    // With no complete set, the files 0.int, 1.int and so on are taken up to the first gap: 0.int,
    // 1.int and 3.int count as two parts.
    color = QENG_COLOR_MULTI_PART;
    image_parts = 0;
    // One past the limit is enough to know the limit is passed.
    for (unsigned i = 0; i <= max_part_files && exists(std::to_string(i) + ".int"); ++i) {
        paths.push_back(join_path(dir, (std::to_string(i) + ".int").c_str()));
        ++image_parts;
    }
    if (image_parts == 0)
        return fail(st, msg::file_open, -1, "No image separations present in the directory");
    return 1;
}

// Appends the numbered files prefix%d.int while they exist; their count.
unsigned find_numbered(const char* dir, const char* prefix, std::vector<std::string>& paths) {
    unsigned n = 0;
    // The limit is on the shared list, so image, mask and omega files count together. The list may
    // end one past the limit, which open_directory then refuses.
    while (paths.size() <= max_part_files) {
        const std::string name = prefix + std::to_string(n) + ".int";
        const std::string path = join_path(dir, name.c_str());
        if (QEngIndentifyFile(path.c_str()) != 0) break;
        paths.push_back(path);
        ++n;
    }
    return n;
}

// Appends the "Files" values prefix%d of a header while they exist; their count, or -1
// with a message for a value that is no plain file name.
int find_listed(QEngState* st, QEHdr* hdr, const char* dir, const char* prefix,
                std::vector<std::string>& paths) {
    // Numbering starts at 0 and ends at the first missing field, so fields after a gap are not
    // looked at.
    int n = 0;
    while (paths.size() <= max_part_files) {
        const std::string field = prefix + std::to_string(n);
        const char* value = QEHdrGetHeaderParam(hdr, "Files", field.c_str());
        if (value == nullptr) break;
        // A listed name is joined to the directory: only a plain name stays inside it.
        if (!plain_file_name(value))
            return fail(st, msg::file_open, -1, "Separation file name is not a plain file name: %s", value);
        paths.push_back(join_path(dir, value));
        ++n;
    }
    return n;
}

// Collects the part paths and an output header, either from the "header" file or from file names,
// then opens each part and fills the per-part fields. The position in paths is the part's index in
// the output header and its place in each assembled line. Returns 1, or -1 with the message set.
int open_directory(ReadInt& op, const char* dir) {
    QEngState* st = &op.state;
    std::vector<std::string> paths;
    // Image, mask and omega counts, in the order in which their paths are appended.
    unsigned counts[3] = {0, 0, 0};
    int color = 0;
    const std::string header_path = join_path(dir, "header");
    const bool has_header = QEngIndentifyFile(header_path.c_str()) == 0;
    if (has_header) {
        Stream hs(QEngIO_FileName(header_path.c_str(), "rb"), true);
        if (!hs) return fail(st, msg::file_open, -1, "Error opening the header file");
        QEHdr* text = nullptr;
        if (QEHdrRead(hs.get(), &text) != 1)
            return fail(st, msg::io, -1, "Unable to read the internal header");
        HdrPtr hdr(text);
        QEHdrMethods m{};
        if (QEHdrGetManager(hdr.get(), &m) != 1)
            return fail(st, msg::processing, -1, "Unable to get the header manager");
        // This order has to match the meaning of counts, which become imageParts, maskParts and
        // extraParts below.
        const char* prefixes[3] = {"sep", "mask", "omega"};
        for (int k = 0; k < 3; ++k) {
            const int n = find_listed(st, hdr.get(), dir, prefixes[k], paths);
            if (n < 0) return -1;
            counts[k] = unsigned(n);
        }
        QEngHeaderStruct* h = nullptr;
        if (QEHdrToHeader(m, hdr.get(), &h) != 1 || h == nullptr)
            return fail(st, msg::processing, -1, "Unable to convert between header types");
        // The record owns the header from here on; h stays usable as a plain pointer to it.
        op.header.reset(h);
        op.methods = m;
        // The output is one stream, so the list of separate files no longer describes it.
        h->rest = QEHdrDeleteHeaderSection(h->rest, "Files");
    } else {
        if (find_parts_by_name(st, dir, paths, color, counts[0]) != 1) return -1;
        counts[1] = find_numbered(dir, "mask", paths);
        counts[2] = find_numbered(dir, "omega", paths);
        QEHdrMethods m{};
        QEngHeaderStruct* h = nullptr;
        if (!manager_for_kind(QENG_HDR_TYPE_INTERNAL, m) || QEHdrCreateHeader(m, &h) != 1 || h == nullptr)
            return fail(st, msg::allocation, -1, "Unable to allocate a generic output buffer");
        op.header.reset(h);
        op.methods = m;
        h->photometry = color;
    }
    // Checked before the loop, which uses the position in paths to index the header's per-part
    // arrays.
    if (paths.size() > max_part_files)
        return fail(st, msg::input_format, -1, "Image has too many separations");
    // Reached when a "header" file lists no separations; the search by name has already failed by
    // itself in that case.
    if (paths.empty()) return fail(st, msg::file_open, -1, "No image separations present in the directory");
    QEngHeaderStruct& out = *op.header;
    // A "header" file fixes the dimensions and every part must match them. Without one the first
    // part sets them and the rest must agree: 640 x 480 followed by 640 x 479 fails.
    bool sized = has_header;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        if (QEngIndentifyFile(path.c_str()) != 0)
            return fail(st, msg::file_open, -1, "Unable to open a separation file");
        PartFile part;
        part.in = Stream(QEngIO_FileName(path.c_str(), "rb"), true);
        if (!part.in) return fail(st, msg::file_open, -1, "Missing separation file in the directory");
        QEHdrMethods m{};
        QEngHeaderStruct* ph = nullptr;
        if (QEHdrRead_Header(part.in.get(), &m, &ph) != 1 || ph == nullptr)
            return fail(st, msg::io, -1, "Unable to read the internal separation header %s", path.c_str());
        HeaderPtr part_header(ph);
        if (sized) {
            if (ph->dims[0] != out.dims[0] || ph->dims[1] != out.dims[1])
                return fail(st, msg::input_format, -1, "Separation dimensions are not consistent");
        } else {
            out.dims[0] = ph->dims[0];
            out.dims[1] = ph->dims[1];
            out.dimCount = 2;
            sized = true;
        }
        // One part per file: a pixel-interleaved file of one sample is laid out the same.
        const std::uint64_t samples = std::uint64_t(ph->imageParts) + ph->maskParts + ph->extraParts;
        const bool one_run = ph->interleave == QENG_INTERLEAVE_SCANLINE ||
                             (ph->interleave == QENG_INTERLEAVE_PIXEL && samples == 1);
        if (!one_run || ph->compression != 0)
            return fail(st, msg::input_format, -1, "Unsupported interleave");
        // A part with width but no bytes per line would add nothing to the chunk while still being
        // counted, so it is refused.
        if (ph->bytesPerLine[0] == 0 && ph->dims[0] != 0)
            return fail(st, msg::io, -1, "Unable to read the internal separation header %s", path.c_str());
        part.bits = ph->bitsPerSample[0];
        part.bytes = ph->bytesPerLine[0];
        // The cast is valid only for the internal header type, so the type is tested first and the
        // short circuit protects the access.
        part.swap = ph->type == QENG_HDR_TYPE_INTERNAL && reinterpret_cast<QEngImageHeader*>(ph)->swap != 0;
        out.bitsPerSample[i] = ph->bitsPerSample[0];
        out.bytesPerLine[i] = ph->bytesPerLine[0];
        // Three parts of 640 bytes a line add up to 1920.
        op.line_bytes += part.bytes;
        op.parts.push_back(std::move(part));
    }
    out.imageParts = counts[0];
    out.maskParts = counts[1];
    out.extraParts = counts[2];
    // From here the header describes the assembled chunks and not the part files.
    out.interleave = QENG_INTERLEAVE_SCANLINE;
    out.compression = 0;
    out.alignment = 0;
    if (out.type == QENG_HDR_TYPE_INTERNAL) {
        auto& ih = *reinterpret_cast<QEngImageHeader*>(&out);
        ih.swap = 0;
        // The field holds 32 bits, so a larger sum is capped and does not wrap.
        ih.lineBytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(op.line_bytes, UINT32_MAX));
        ih.separations = static_cast<std::uint32_t>(op.parts.size());
    }
    op.lines_left = out.dims[1];
    op.state.processPoint = process_directory;
    return 1;
}

// Entries carry no link to their variables other than position, so the destination list in
// read_int_init keeps this same order.
const char* const readint_args[] = {"filename:s", "fid:i", "dir:s", "linesin:i", "chunksizes:#i", nullptr};

// Settles the chunk sizes, opens one source, reads its header and sets the process function. If
// several sources are given, filename comes before dir, dir before fid, and standard input is used
// when there is none.
int read_int_init(QEngArgv argv, QEngState** state) {
    ReadInt* op = start_op<ReadInt>(state, "QEngReadInt");
    if (op == nullptr) return 0;
    QEngState* st = &op->state;
    int has_name = 0, has_fid = 0, has_dir = 0, has_lines = 0, has_sizes = 0;
    char* name = nullptr;
    char* dir = nullptr;
    int fid = -1, lines_in = default_lines, size_count = 0;
    int* sizes = nullptr;
    const int parsed = opkit::parse_args(argv, readint_args,
                                         {{&has_name, &name}, {&has_fid, &fid}, {&has_dir, &dir},
                                          {&has_lines, &lines_in}, {&has_sizes, &size_count, &sizes}});
    // Ownership is taken before the parse result is looked at, so strings from a parse that failed
    // halfway are freed too.
    engine_ptr<char> name_owner{name}, dir_owner{dir};
    engine_ptr<int> sizes_owner{sizes};
    if (parsed != 1) return fail(st, msg::arguments, -1, "Error parsing argument vector");
    if (has_lines && has_sizes)
        return fail(st, msg::arguments, -1, "QEngReadInt: Please specify only linesin OR chunksizes.");
    // A count of 0 (or less) lines per chunk is taken as the default.
    auto lines_of = [](int v) { return static_cast<std::uint64_t>(v > 0 ? v : default_lines); };
    // An empty size list falls through to the default count.
    if (has_sizes && size_count > 0 && sizes != nullptr) {
        for (int i = 0; i < size_count; ++i) op->chunk_lines.push_back(lines_of(sizes[i]));
    } else {
        op->chunk_lines.push_back(lines_of(has_lines ? lines_in : default_lines));
    }

    if (has_name && name != nullptr) {
        op->in = Stream(QEngIO_FileName(name, "rb"), true);
        if (!op->in) return fail(st, msg::file_open, -1, "Unable to open the file %s", name);
    } else if (has_dir && dir != nullptr) {
        const int kind = QEngIndentifyFile(dir);
        if (kind < 0) return fail(st, msg::file_open, -1, "Directory does not exist");
        if (kind == 0) return fail(st, msg::file_open, -1, "Not a directory: %s", dir);
    } else if (has_fid) {
        // A negative handle becomes a null stream and fails on the next line.
        op->in = Stream(fid >= 0 ? QEngIO_HANDLE(fid) : nullptr, true);
        if (!op->in) return fail(st, msg::file_open, -1, "Unable to read the file handle %d", fid);
    } else {
        op->in = Stream(QEngIO_FP(stdin), true);
        if (!op->in) return fail(st, msg::file_open, -1, "Error configuring standard-input.\n");
    }
    // Only the directory source leaves op->in empty, so this test separates the two forms, and dir
    // is not null in the other branch.
    if (op->in) {
        QEngHeaderStruct* h = nullptr;
        if (QEHdrRead_Header(op->in.get(), &op->methods, &h) != 1 || h == nullptr)
            return fail(st, msg::io, -1, "Unable to read the internal header");
        op->header.reset(h);
        op->state.processPoint = process_stream;
    } else if (open_directory(*op, dir) != 1) {
        return -1;
    }
    op->use_output_chunk();
    op->use_output_header(op->header.get());

    QEngHeaderStruct& h = *op->header;
    // Added in 64 bits, because the counts come from a file and a 32-bit sum could wrap to a small
    // number.
    const std::uint64_t parts = std::uint64_t(h.imageParts) + h.maskParts + h.extraParts;
    if (parts > QENG_HDR_MAX_PARTS) return fail(st, msg::input_format, -1, "Image has too many separations");
    // The directory form has already summed its lines while opening the parts.
    if (op->parts.empty()) op->line_bytes = total_line_bytes(h);
    const std::uint64_t b = op->line_bytes;
    // Every entry is tested now, since the process functions later narrow line and byte counts to
    // int.
    for (std::uint64_t lines : op->chunk_lines)
        if (lines * b > max_chunk_bytes)
            return fail(st, msg::input_format, -1,
                        "A chunk of %llu lines of %llu bytes is larger than a chunk can be",
                        static_cast<unsigned long long>(lines), static_cast<unsigned long long>(b));
    // Compressed data has no fixed scanline size, so the chunk hints are plain byte counts.
    if (h.compression != 0) {
        h.minimumChunk = 1024;
        h.preferredChunk = 32768;
    } else {
        // At least one scanline, preferably 32: lines of 1920 bytes give 1920 and 61440, unless
        // max_chunk_bytes is lower.
        h.minimumChunk = static_cast<std::uint32_t>(b);
        h.preferredChunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(32 * b, max_chunk_bytes));
    }
    if (op->parts.empty()) {
        // Only bare scanlines show how many lines the data hold; other managers frame them.
        const bool bare = h.type == QENG_HDR_TYPE_INTERNAL && h.compression == 0 && b > 0;
        // A header with a height of zero gives nothing to compare with, so the check stays off.
        op->check_short = bare && h.dims[1] > 0;
        op->lines_expected = stream_lines(h);
    }
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngReadInt(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) { return read_int_init(argv, made); });
}

namespace {
const int readint_depths[] = {1, 8, 16, 32, 64, -1};
const char* const readint_categories[] = {"readers", nullptr};
}  // namespace

// Uses the same argument table as the parser, so the description and the accepted arguments cannot
// drift apart.
extern const QEngFuncDesc readint_descriptor = opkit::Describe("readint", "QEngReadInt", QEngReadInt)
                                            .args(readint_args)
                                            .bit_depths(readint_depths)
                                            .inputs(0)
                                            .synchronous(false)
                                            .about("reads internal file format", nullptr)
                                            .categories(readint_categories);

}  // namespace imgforge::io
