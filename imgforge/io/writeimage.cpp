// The smart writer writeimage: finds the writer of a file name's extension (or of a format
// name) in the engine's file-format table and runs it in a graph, or with "sequence:s"
// writes each image of a stream to its own numbered file in a folder. Exports
// QEngWriteImage.
//
// The sequence form runs on the single-chunk-input shape: an image's first lines start a
// writer by name over a copy of the input header made to describe one image, each run of
// lines goes to it as one chunk, and the image's end ends it.
#include <cstring>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/opkit.h"
#include "io/front.h"
#include "qeng_argv.h"
#include "qeng_writers.h"
#include "qeng_env.h"
#include "qeng_fileformat.h"
#include "qeng_hdrmgr.h"
#include "qeng_memory.h"
#include "qeng_messages.h"
#include "qeng_state.h"

namespace imgforge::io {
namespace {

using opkit::refuse;

// Picks a writer by extension and hands it the input in one of two ways. init binds the arguments
// and looks the writer's name up in the format table. Without a sequence it adds that writer as a
// node to the operation's own graph, which the composite base then runs. With one, sequence_header
// prepares a single-image header and the hooks do the work: begin_image starts a writer as
// op.inner, lines feeds it chunks, and end_image ends it and moves the count on. That count names
// the files, so it must change between images.
constexpr std::size_t max_format_chars = 30;

// A writer's state, ended with the record when no image's end ended it.
void end_state(QEngState* st) { QEngCallEnd(st); }

// One record serves both forms: the graph form works through graph, the sequence form through the
// fields from directory down. args and writer are kept here because begin_image reads them again
// for each image.
struct WriteImageOp {
    opkit::OpHead head;
    GraphUse graph;
    std::vector<ArgValue> args;
    std::string writer;
    std::string directory;
    // Declared before inner and so destroyed after it: a writer such as writeint keeps the header
    // pointer it was given, and the header has to outlast it.
    opkit::OwnedHeader sequence_header;
    QEngHeaderStruct* sequence_list[2];
    opkit::Handle<QEngState, end_state> inner;  // the current image's writer
    int images;
    // Turns the line counts of a view into bytes. It is 1 for compressed input, whose views are
    // then counted in bytes.
    std::uint64_t bytes_per_line;
    int compressed;
};

WriteImageOp& op_of(QEBase* b) { return opkit::op_of<WriteImageOp>(b); }

// The handle lets go of the writer before the call, so the record's destructor cannot end it a
// second time. The result is the writer's own, and it matters because a file that could not be
// completed may show up only at the end. With no writer running it returns 1, so a repeated call
// does no harm.
int end_inner(WriteImageOp& op) {
    QEngState* inner = op.inner.release();
    return inner != nullptr ? QEngCallEnd(inner) : 1;
}

// The finish hook: the last writer ended (as when the next image comes), then the own
// graph closed, its message the operation's.
int finish(QEBase* base) {
    WriteImageOp& op = op_of(base);
    end_inner(op);
    return close_graph(&base->state, op.graph);
}

// The lookup is dereferenced unchecked, so name must be one of writeimage_args without its type
// suffix. An argument that was not given still has an entry, with present false.
const ArgValue& arg(const WriteImageOp& op, const char* name) { return *find_arg(op.args, name); }

// The file of image n: the folder, the file name's stem, the count and its extension.
std::string sequence_name(const WriteImageOp& op) {
    std::string path = op.directory;
    // An empty folder text gets no slash, which would make the path start at the root.
    if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
    const std::string& name = arg(op, "filename").text;
    // The count goes in before the last dot: folder "out", name "page.tif" and count 3 give
    // "out/page3.tif". A name without a dot gets the count at its end, as in "page3".
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return path + name + std::to_string(op.images);
    return path + name.substr(0, dot) + std::to_string(op.images) + name.substr(dot);
}

// Returns 1 with op.inner running, or 0 with the error set on this operation's state and no writer
// left behind.
int begin_image(QEBase* b) {
    WriteImageOp& op = op_of(b);
    QEngState* st = &b->state;
    end_inner(op);
    const std::string file = sequence_name(op);
    std::vector<QEngWord> argv;
    auto word = [](const void* p) { return reinterpret_cast<QEngWord>(p); };
    // An entry is its name, its value and a closing 0. The words are bare pointers, so what they
    // point to must live through the init call: sequence_list belongs to the record, and file is a
    // local of this function.
    argv.insert(argv.end(), {word("input:h"), word(op.sequence_list), 0});
    for (const char* name : {"debug", "window", "fwindow"}) append_entry(argv, arg(op, name));
    argv.insert(argv.end(), {word("filename:s"), word(file.c_str()), 0, QENG_ARGV_END});
    QEngInitPoint init = nullptr;
    if (QEngLoadInitPointByName(op.writer.c_str(), &init) != 1 || init == nullptr)
        return fail(st, msg::inner_operation, 0, "Error retrieving function <%s>.", op.writer.c_str());
    QEngState* made = nullptr;
    const int r = QEngCallInit(init, argv.data(), &made);
    if (r != 1) {
        // The text is fetched before QEngCallEnd because it comes from the state that call gives
        // up. made may still be null if the init failed before making a state.
        const char* m = made != nullptr ? QEngGetErrorMsg(made) : nullptr;
        QEngSetError(st, 0, "SubProcess: %s", m != nullptr && *m != '\0' ? m : "No message.");
        if (made != nullptr) QEngCallEnd(made);
        return 0;
    }
    op.inner.reset(made);
    return 1;
}

int lines(QEBase* b, QEBaseChunkView* views, unsigned count) {
    WriteImageOp& op = op_of(b);
    QEngState* st = &b->state;
    // Stays 0 when the base has no inputImageEnded, and then no chunk is marked as the last.
    int ended = 0;
    if (b->inputImageEnded != nullptr) b->inputImageEnded(b, 0, &ended);
    for (unsigned i = 0; i < count; ++i) {
        QEBaseChunkView& v = views[i];
        // The end of the image can fall only on the final view of the batch. That view goes
        // through even when nothing is left in it, as a chunk of no lines whose flag tells the
        // writer that the image is over. Other used-up views are skipped.
        const bool last = ended && i + 1 == count;
        if (v.consumed >= v.total && !last) continue;
        if (!op.inner || op.inner->inChunks == nullptr || op.inner->inChunks[0] == nullptr)
            return fail(st, msg::chunks, 0, "Could not get input chunk");
        QEngChunk& c = *op.inner->inChunks[0];
        // Cleared first so that nothing of the previous chunk stays in the fields not set below.
        c = QEngChunk{};
        // Work starts after the lines already used: with total 10, consumed 4 and 300 bytes per
        // line, the data begins 1200 bytes in and the chunk holds 6 lines in 1800 bytes.
        const std::uint64_t n = v.total - v.consumed;
        c.data = v.data != nullptr ? v.data + v.consumed * op.bytes_per_line : nullptr;
        c.bytes = int(n * op.bytes_per_line);
        c.lines = op.compressed ? 0 : int(n);
        c.flags = last ? QENG_CHUNK_LAST : 0;
        if (QEngCallProcess(op.inner.get()) != 1) {
            const char* m = QEngGetErrorMsg(op.inner.get());
            return QEngSetError(st, 0, "SubProcess: %s", m != nullptr && *m != '\0' ? m : "No message."), 0;
        }
        // Marked as used only after the writer took the chunk; a failure returns above with the
        // view unchanged.
        v.consumed = v.total;
        v.held = 0;
    }
    return 1;
}

int end_image(QEBase* b, int) {
    WriteImageOp& op = op_of(b);
    // Counted before the end result is checked, so the next image gets a new number either way.
    ++op.images;
    // end_inner has already given the writer up, so there is no state left to ask for a message.
    if (end_inner(op) != 1) return QEngSetError(&b->state, 0, "SubProcess: %s", "No message."), 0;
    return 1;
}

// The input header made to describe one image of the sequence.
int sequence_header(WriteImageOp& op, QEngHeaderStruct* in) {
    QEngState* st = &op.head.base.state;
    if (in->type != QENG_HDR_TYPE_IMAGE_EXT && in->type != QENG_HDR_TYPE_INFO)
        return refuse(st, msg::input_format, "Given header type currently not supported with sequence option.");
    if (in->copy != nullptr) op.sequence_header.reset(in->copy(in));
    if (!op.sequence_header)
        return refuse(st, msg::allocation, "Error copying input header.");
    QEngHeaderStruct& h = *op.sequence_header;
    h.methods = QEHdrMethods{};
    // A second dimension of 0 gives a one-dimensional header. The same choice picks the type
    // below, INTERNAL for two dimensions and PIXELSTREAM for one, while an INFO header keeps its
    // type.
    h.dimCount = opkit::dimension(*in, 1) != 0 ? 2 : 1;
    if (in->type == QENG_HDR_TYPE_IMAGE_EXT) h.type = h.dimCount == 2 ? QENG_HDR_TYPE_INTERNAL : QENG_HDR_TYPE_PIXELSTREAM;
    if (in->type == QENG_HDR_TYPE_IMAGE_EXT && in->interleave != QENG_INTERLEAVE_PIXEL) {
        const unsigned parts = in->imageParts + in->maskParts + in->extraParts;
        op.bytes_per_line += opkit::bytes_before(*in, parts);
    } else {
        op.bytes_per_line = in->bytesPerLine[0];
    }
    op.compressed = in->compression != 0;
    if (op.compressed) op.bytes_per_line = 1;
    // The list is closed by a null pointer, the form in which init itself reads "input:h".
    op.sequence_list[0] = op.sequence_header.get();
    op.sequence_list[1] = nullptr;
    return 1;
}

const char* const writeimage_args[] = {"filename:s", "sequence:s", "format:s", "window:wi", "fwindow:wf",
                                       "debug:",     "input:h",    nullptr};

int init(WriteImageOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    auto bound = bind_args(argv, writeimage_args);
    if (!bound) return refuse(st, msg::arguments, "Error parsing arguments.");
    op.args = std::move(*bound);
    const ArgValue& input = arg(op, "input");
    auto** list = static_cast<QEngHeaderStruct**>(input.pointer);
    // A null second entry marks the end of the list, so this accepts exactly one header.
    if (!input.present || list == nullptr || list[0] == nullptr || list[1] != nullptr)
        return refuse(st, msg::headers, "Requires only one input header.");
    const ArgValue& filename = arg(op, "filename");
    if (!filename.present) return refuse(st, msg::arguments, "No filename given.");
    QEngFileFormatInfo* table = nullptr;
    if (QEngReadFileFormats(&table) != 1) return refuse(st, msg::file_open, "Error reading file formats description file.");
    // Frees the table on each way out of init, through the free function the table itself carries.
    struct FreeTable {
        QEngFileFormatInfo* t;
        ~FreeTable() {
            if (t != nullptr) t->head.free(&t->head);
        }
    } table_owner{table};
    const ArgValue& format = arg(op, "format");
    if (format.present && format.text.size() > max_format_chars) return refuse(st, msg::input_format, "Unknown file format.");
    // The lookup works on file names, so a format "tiff" is passed as ".tiff" and found by the
    // same extension rule. A given format wins over the extension of the file name.
    const std::string by = format.present ? "." + format.text : filename.text;
    char* writer = nullptr;
    if (QEngGetFileFormatWriter(table, by.c_str(), &writer) != 1) return refuse(st, msg::processing, "Error finding file format.");
    if (writer == nullptr) return refuse(st, msg::input_format, "Unknown file format.");
    // Copied, because the engine's buffer is freed right after.
    op.writer = writer;
    qeng_internal_free(writer);

    const ArgValue& sequence = arg(op, "sequence");
    if (!sequence.present) {
        if (open_graph(st, argv, op.graph) != 1) return -1;
        Params p;
        bool ok = true;
        // After a first failure no further argument is added. ok is tested only later, so the more
        // exact messages about a missing writer come first.
        for (const char* name : {"debug", "window", "fwindow", "filename"}) ok = ok && add_param(p.p, arg(op, name));
        if (op.writer == "none")
            return fail(st, msg::inner_operation, -1, "Error adding none (the file format has no writer)");
        if (!operation_known(op.writer.c_str()))
            return fail(st, msg::inner_operation, -1,
                        "Error adding %s (writeimage needs the operation %s, which is not registered)",
                        op.writer.c_str(), op.writer.c_str());
        if (!ok || add_node(op.graph, op.writer.c_str(), &p.p, op.graph.parent, QFLOW_OPT_AUTOFORMAT) == nullptr)
            return fail(st, msg::inner_operation, -1, "Error adding %s", op.writer.c_str());
        return QEBase_COMPOSITE(b, list, 1, op.graph.graph, op.graph.parent);
    }
    // Comes before the folder is made, so an input of an unsupported kind leaves no new folder
    // behind.
    if (sequence_header(op, list[0]) != 1) return -1;
    op.directory = sequence.text;
    if (QEngIndentifyFile(sequence.text.c_str()) != 1 && !make_folder(sequence.text.c_str()))
        return refuse(st, msg::file_open, "Cannot create directory");
    b->workCallback.sci = lines;
    return QEBase_SCI(b, list[0]);
}

const char* const writeimage_formats[] = {"image(*) mask(*) omega(*)", nullptr};
const char* const writeimage_categories[] = {"writers", nullptr};

}  // namespace

extern "C" IMGFORGE_API int QEngWriteImage(QEngArgv argv, QEngState** state) {
    // The hooks are handed over before init has chosen a form. finish suits both, since end_inner
    // has nothing to do when no sequence writer was started.
    return opkit::run_op<WriteImageOp>(state, "writeimage", opkit::Hooks{begin_image, end_image}.finishing(finish),
                                       [&](WriteImageOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc writeimage_descriptor = opkit::Describe("writeimage", "QEngWriteImage", QEngWriteImage)
                                               .args(writeimage_args)
                                               .outputs(0)
                                               .formats(writeimage_formats)
                                               .about("starts up the proper writer for any supported file format", nullptr)
                                               .categories(writeimage_categories);

}  // namespace imgforge::io
