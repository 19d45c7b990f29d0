// The writeint operation: writes an image stream as an internal image file (through the
// header manager of the stream's header kind) or as the directory form, one file per
// part, and optionally passes the stream on to its output. Exports the init point
// QEngWriteInt.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/env.h"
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

// Takes the chunks of an image stream and writes them through a header manager into one stream, or
// cuts them line by line into a file per part. write_int_init picks the form, opens the streams
// and writes the headers, so the first chunk finds them ready for image data. write_process runs
// write_chunk and notes a failure in the record; write_int_end turns that note into a discarded
// single file and a failed end. An init refused after opening its file is cleaned up in
// QEngWriteInt instead. The directory form keeps its parts in one order throughout: image, mask,
// extra.
struct PartOut {
    Stream out;
    std::uint64_t bytes = 0;
};

// out is the image file in the single form and the "header" text file in the directory form.
// line_bytes covers one line of all parts together. lines_left is counted down only in the
// directory form, where it limits what goes into the part files.
struct WriteInt : OpRecord {
    QEHdrMethods methods{};
    QEngHeaderStruct* input = nullptr;  // the upstream operation's
    Stream out;
    std::vector<PartOut> parts;
    bool dir = false;
    bool pass = false;
    std::uint64_t line_bytes = 0;
    std::uint64_t lines_left = 0;
    bool failed = false;
    CreatedFile out_file;  // the single file, removed when writing it failed
};

int write_chunk(QEngState* st);

// Stands between the engine and write_chunk so that a result other than 1 is remembered whichever
// return it came from. The mark is not cleared again: a later chunk that goes through does not
// make the file good.
int write_process(QEngState* st) {
    const int r = write_chunk(st);
    if (r != 1) record_of<WriteInt>(st).failed = true;
    return r;
}

// Closes the file; one whose writing failed, or whose last bytes would not go out, is
// removed when this writer made it, and the end fails.
int write_int_end(QEngState* st) {
    if (st == nullptr) return 0;
    auto& op = record_of<WriteInt>(st);
    // Closing comes first because buffered bytes may fail to go out only now, and that has to
    // count before the file is kept or discarded.
    if (!op.out.close()) op.failed = true;
    if (op.failed) op.out_file.discard();
    // Taken before end_record, which gives up the record that op refers to.
    const bool ok = !op.failed;
    const int freed = end_record<WriteInt>(st);
    return ok ? freed : 0;
}

int write_chunk(QEngState* st) {
    auto& op = record_of<WriteInt>(st);
    const QEngChunk in = op.in_chunk;
    // The output chunk points at the input's own bytes, with no copy made, so it is good only as
    // long as they are. It is filled before the writing and hands on the whole chunk; of the
    // flags, just the two named here go through.
    if (op.pass) {
        op.out_chunk = QEngChunk{};
        op.out_chunk.data = in.data;
        op.out_chunk.bytes = in.bytes;
        op.out_chunk.lines = in.lines;
        op.out_chunk.flags = in.flags & (QENG_CHUNK_LAST | QENG_CHUNK_END_IMAGE);
    }
    if (!op.dir) {
        QEngChunk c = in;
        if (QEHdrFromChunk(op.methods, op.input, &c, op.out.get()) != 1)
            return fail(st, msg::file_open, -1, "%s: Error writing the output stream", st->name);
        return 1;
    }
    // A chunk without lines is no error: it may carry nothing but a flag, and its data may be
    // null.
    if (in.lines <= 0) return 1;
    if (in.data == nullptr) return fail(st, msg::input_format, 0, "No input was supplied");
    // The sign is tested first because a negative count would turn into a huge unsigned one and
    // pass. As an example, 3 lines of 400 bytes need 1200, so a chunk of 1000 bytes is refused.
    if (in.bytes < 0 || std::uint64_t(in.lines) * op.line_bytes > std::uint64_t(in.bytes))
        return fail(st, msg::chunks, 0, "%s: Error getting input chunk. (%d lines of %llu bytes in %d bytes)",
                    st->name, in.lines, static_cast<unsigned long long>(op.line_bytes), in.bytes);
    const unsigned char* p = in.data;
    // A scanline-interleaved line holds its parts one after another, so p walks through them in
    // the order of op.parts. With parts of 100 and 50 bytes, two lines go out as 100, 50, 100, 50,
    // alternating between two files. Lines beyond the image's height are left unwritten.
    for (int l = 0; l < in.lines && op.lines_left > 0; ++l, --op.lines_left)
        for (PartOut& part : op.parts) {
            const int n = static_cast<int>(part.bytes);
            if (QEngIOWriteBytes(part.out.get(), p, n) != n)
                return fail(st, msg::file_open, -1, "%s: Error writing a separation file", st->name);
            p += part.bytes;
        }
    return 1;
}

// Makes the folder, opens the "header" file and the part files, then writes the headers. The input
// must be uncompressed, with its parts lying apart within a line, since write_chunk cuts lines by
// byte counts alone. A single part lies the same way in pixel interleave, so that is accepted too.
int open_directory(WriteInt& op, const char* dir) {
    QEngState* st = &op.state;
    const QEngHeaderStruct& in = *op.input;
    if (in.interleave != QENG_INTERLEAVE_SCANLINE && !(in.interleave == QENG_INTERLEAVE_PIXEL &&
                                                       in.imageParts + in.maskParts + in.extraParts == 1))
        return fail(st, msg::input_format, -1, "Unsupported interleave");
    if (in.compression != 0) return fail(st, msg::input_format, -1, "Unsupported interleave");
    if (QEngIndentifyFile(dir) != 1 && !make_folder(dir))
        return fail(st, msg::file_open, -1, "Cannot create directory");
    const unsigned counts[3] = {in.imageParts, in.maskParts, in.extraParts};
    // Without a name set for this colour space and part count, the image parts are named by
    // number.
    const NameSet* set = name_set_for(in.photometry, in.imageParts);
    std::vector<std::string> files;
    std::vector<std::string> fields;
    const char* kinds[3] = {"sep", "mask", "omega"};
    // Builds two lists with matching positions, which also match the header's per-part arrays.
    // Three image parts and one mask without a name set give the fields sep0, sep1, sep2, mask0
    // and the files 0.int, 1.int, 2.int, mask0.int; the mask's line length is then
    // bytesPerLine[3].
    for (int k = 0; k < 3; ++k)
        for (unsigned i = 0; i < counts[k]; ++i) {
            fields.push_back(kinds[k] + std::to_string(i));
            if (k == 0)
                files.push_back(set != nullptr ? set->files[i] : std::to_string(i) + ".int");
            else
                files.push_back(std::string(k == 1 ? "mask" : "omega") + std::to_string(i) + ".int");
        }
    op.out = Stream(QEngIO_FileName(join_path(dir, "header").c_str(), "wb"), true);
    if (!op.out) return fail(st, msg::file_open, -1, "Unable to open a separation file");
    for (std::size_t i = 0; i < files.size(); ++i) {
        PartOut part;
        part.out = Stream(QEngIO_FileName(join_path(dir, files[i].c_str()).c_str(), "wb"), true);
        if (!part.out) return fail(st, msg::file_open, -1, "Unable to open a separation file");
        part.bytes = in.bytesPerLine[i];
        op.parts.push_back(std::move(part));
    }

    // The "header" file: ID, the size, the colour space, scanline interleave, the part
    // files and the stream's other sections.
    QEHdrMethods m{};
    QEHdr* text = nullptr;
    if (!manager_for_kind(QENG_HDR_TYPE_INTERNAL, m) ||
        QEHdrFromHeader(m, const_cast<QEngHeaderStruct*>(&in), &text) != 1 || text == nullptr) {
        QEHdrFree(text);
        return fail(st, msg::io, -1, "%s: Can't write header.", st->name);
    }
    // These fields describe image data lying in the same file, which the "header" file does not
    // have. The sample depth and line length go into the part files' own headers below. The result
    // of each edit replaces text, so it must be assigned back.
    for (const char* f : {"imageParts", "bytes/sl", "bits/sample", "alignment"})
        text = QEHdrDeleteHeaderField(text, "Encoding", f);
    text = QEHdrDeleteHeaderField(text, "ID", "architecture");
    // Set outright, because a single-part input may have come in as pixel interleave.
    text = QEHdrSetHeaderParam(text, "Encoding", "interleave", "scanline");
    // Dropped before the new entries are set, so that no file names carried over from the input
    // stay beside them.
    text = QEHdrDeleteHeaderSection(text, "Files");
    for (std::size_t i = 0; i < files.size(); ++i)
        text = QEHdrSetHeaderParam(text, "Files", fields[i].c_str(), files[i].c_str());
    // Ownership passes to HdrPtr here, after the last edit of the raw pointer, and the returns
    // below free the header through it.
    HdrPtr header(QEHdrArrange(text));
    if (!header || QEHdrWrite(header.get(), op.out.get()) != 1)
        return fail(st, msg::io, -1, "%s: Can't write header.", st->name);
    // Nothing more goes into this file, so it is closed now, and a failure to get its bytes out
    // still refuses the init.
    if (!op.out.close()) return fail(st, msg::io, -1, "%s: Can't write header.", st->name);

    const char* color_name = QEngClr2Str(in.photometry);
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Written to the stream that write_chunk later appends to, so it has to go out before the
        // first line of image data.
        HdrPtr ph = part_file_header(in.dims[0], in.dims[1], in.bitsPerSample[i],
                                     in.bytesPerLine[i], unsigned(i), color_name);
        if (!ph || QEHdrWrite(ph.get(), op.parts[i].out.get()) != 1)
            return fail(st, msg::io, -1, "%s: Can't write header.", st->name);
    }
    op.lines_left = in.dims[1];
    return 1;
}

const char* const writeint_args[] = {"filename:s", "noheader:", "fd:i", "fid:i", "dir:s",
                                     "pass:", "input:h", nullptr};

// Returns 1 with the process point set, otherwise 0 or -1. The record may then already hold an
// open file, which QEngWriteInt takes care of.
int write_int_init(QEngArgv argv, QEngState** state) {
    WriteInt* op = start_op<WriteInt>(state, "QEngWriteInt");
    if (op == nullptr) return 0;
    // Set before anything can be refused: QEngWriteInt knows the record as a WriteInt by this
    // pointer.
    op->state.endPoint = write_int_end;
    QEngState* st = &op->state;
    int has_name = 0, noheader = 0, has_fd = 0, has_fid = 0, has_dir = 0, pass = 0, has_input = 0;
    char* name = nullptr;
    char* dir = nullptr;
    int fd = -1, fid = -1;
    void* input = nullptr;
    // The targets stand in the order of writeint_args, so a change to one list needs the same
    // change in the other.
    const int parsed = opkit::parse_args(argv, writeint_args,
                                         {{&has_name, &name}, {&noheader}, {&has_fd, &fd}, {&has_fid, &fid},
                                          {&has_dir, &dir}, {&pass}, {&has_input, &input}});
    // Takes the strings over before the result is looked at, so they are freed on a failed parse
    // as well.
    engine_ptr<char> name_owner{name}, dir_owner{dir};
    if (parsed != 1) return fail(st, msg::arguments, -1, "Error parsing the argument vector");
    op->input = has_input ? first_header(input) : nullptr;
    if (op->input == nullptr) return fail(st, msg::headers, -1, "No input header supplied");
    const QEngHeaderStruct& in = *op->input;
    // Added in 64 bits so that three large counts cannot wrap round to a small sum. The limit also
    // keeps the per-part indexes of open_directory within the header's arrays.
    const std::uint64_t parts = std::uint64_t(in.imageParts) + in.maskParts + in.extraParts;
    if (parts > QENG_HDR_MAX_PARTS) return fail(st, msg::input_format, -1, "Image has too many separations");
    op->line_bytes = total_line_bytes(in);
    op->lines_left = stream_lines(in);
    op->use_input_chunk();

    // A file name wins over a folder when both are given.
    op->dir = has_dir && dir != nullptr && !(has_name && name != nullptr);
    if (op->dir) {
        if (open_directory(*op, dir) != 1) return -1;
    } else {
        StreamArgs a;
        a.filename = has_name ? name : nullptr;
        a.has_fd = has_fd != 0;
        a.fd = fd;
        a.has_fid = has_fid != 0 && !a.has_fd;
        a.fid = fid;
        // Has to come before the open, which may create the file: afterwards there is no telling
        // whether it was there already, and only a file made here may be removed.
        op->out_file.before_open(a.filename);
        op->out = open_stream(a, Direction::write);
        if (!op->out) return fail(st, msg::file_open, -1, "Error opening the output stream");
        if (!manager_for_kind(in.type, op->methods)) {
            // A kind no manager is registered for is written by its own stored methods.
            op->methods = in.methods;
            if (op->methods.fromHeader == nullptr && op->methods.emitChunk == nullptr)
                return fail(st, msg::processing, -1, "%s: Error getting header manager.", st->name);
        }
        if (!noheader && QEHdrWrite_Header(op->input, op->methods, op->out.get()) != 1)
            return fail(st, msg::io, -1, "%s: Can't write header.", st->name);
    }
    op->pass = pass != 0;
    if (op->pass) {
        // The output is described by the input's own header, since the chunks are passed on
        // unchanged.
        op->use_output_header(op->input);
        op->use_output_chunk();
    }
    op->state.processPoint = write_process;
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngWriteInt(QEngArgv argv, QEngState** state) {
    const int r = opkit::run_init(state, [&](QEngState** made) { return write_int_init(argv, made); });
    // The state is taken for a WriteInt only when its end point says so; run_init may leave none,
    // or one that start_op did not set up. The result r is returned as it was, whatever the
    // cleaning up does.
    if (r != 1 && state != nullptr && *state != nullptr && (*state)->endPoint == write_int_end) {
        // Refused after the file was opened: a header alone is no image file.
        auto& op = record_of<WriteInt>(*state);
        op.out.close();
        op.out_file.discard();
    }
    return r;
}

namespace {
const char* const writeint_formats[] = {
    "type(*) image(*) mask(*) omega(*) photometry(*) interleave(*)", nullptr};
const char* const writeint_categories[] = {"writers", nullptr};
}  // namespace

extern const QEngFuncDesc writeint_descriptor = opkit::Describe("writeint", "QEngWriteInt", QEngWriteInt)
                                             .args(writeint_args)
                                             .synchronous(false)
                                             .formats(writeint_formats)
                                             .about("writes internal format images", nullptr)
                                             .categories(writeint_categories);

}  // namespace imgforge::io
