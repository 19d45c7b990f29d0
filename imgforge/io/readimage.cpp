// The readimage operation, the smart reader: finds the reader of a file by its leading
// bytes in the engine's file-format table and runs it in a graph; with "sequence:s" it
// reads every file of a directory (sorted by name) in turn and delivers those that match
// the first one's layout as one stream of images. Exports QEngReadImage.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/opkit.h"
#include "io/front.h"
#include "io/rw_pattern.h"
#include "qeng_argv.h"
#include "qeng_env.h"
#include "qeng_fileformat.h"
#include "qeng_messages.h"
#include "qeng_state.h"
#include "qeng_strings.h"

namespace imgforge::io {
namespace {

using opkit::refuse;

// There are two ways through init. A filename leads to a graph of one reader node, run by
// finish_composite. A directory leads to init_sequence, which keeps the arguments, the format
// table and the sorted names in a Sequence and starts the first reader directly through its init
// point. supply then pulls chunks from that reader and recuts them into the output's lines; when a
// file is complete, end_file ends its reader and starts the next one whose Layout matches, or
// finishes the stream. finish ends a reader still open and closes the graph.
const char* const readimage_args[] = {"filename:s",  "sequence:s", "window:wi",   "fwindow:wf", "debug:",
                                      "rawcolor:",   "allowpcs:",  "applyicc:",   "saveicc:s",  "phototype:s",
                                      "fallback:#s", "override:#s", "dirnum:i",   nullptr};

// Passed to the colour-aware readers only (single-file form).
constexpr const char* colour_args[] = {"rawcolor", "allowpcs", "applyicc", "saveicc", "phototype", "fallback", "override"};
// Passed to every reader of a sequence, before "filename:s".
constexpr const char* sequence_args[] = {"debug",   "rawcolor", "dirnum",    "allowpcs", "applyicc",
                                         "saveicc", "phototype", "fallback", "override"};

// Serves both the whole table and the single entry that a lookup returns; each is freed by the
// function stored in its own head.
struct TableFree {
    void operator()(QEngFileFormatInfo* t) const noexcept {
        if (t != nullptr) t->head.free(&t->head);
    }
};
using Table = std::unique_ptr<QEngFileFormatInfo, TableFree>;

// What a later file's first header must share with the first file's.
struct Layout {
    int kind = 0;
    std::uint32_t pixels = 0, scanlines = 0;
    int interleave = 0, photometry = 0;
    std::uint32_t parts[3] = {0, 0, 0};
    std::vector<std::uint32_t> bits, bytes;

    static Layout of(const QEngHeaderStruct& h) {
        Layout l;
        l.kind = h.type;
        l.pixels = h.dims[0];
        l.scanlines = opkit::dimension(h, 1);
        l.interleave = h.interleave;
        l.photometry = h.photometry;
        l.parts[0] = h.imageParts;
        l.parts[1] = h.maskParts;
        l.parts[2] = h.extraParts;
        // Added in 64 bits so that large part counts cannot wrap round to a small sum.
        const std::uint64_t total = std::uint64_t{h.imageParts} + h.maskParts + h.extraParts;
        // Pixel interleave has one entry for all parts together, the others one per part: three
        // colour planes and a mask give 4 entries, or 1 when pixel-interleaved. The cap keeps the
        // copies below within the header's arrays.
        const std::size_t entries =
            h.interleave == QENG_INTERLEAVE_PIXEL ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(total, QENG_HDR_MAX_PARTS));
        l.bits.assign(h.bitsPerSample, h.bitsPerSample + entries);
        l.bytes.assign(h.bytesPerLine, h.bytesPerLine + entries);
        return l;
    }

    // How much must agree depends on the kind. Both sides come from the readers' own headers, not
    // from the output header, whose type init_sequence changes.
    bool matches(const Layout& o) const {
        if (kind != o.kind) return false;
        const bool parts_same = std::equal(parts, parts + 3, o.parts);
        switch (kind) {
            case QENG_HDR_TYPE_INTERNAL:
                // The stream's header gives one line count for every image, so a file of
                // another height would shift the images after it.
                return pixels == o.pixels && scanlines == o.scanlines && interleave == o.interleave &&
                       photometry == o.photometry && parts_same && bits == o.bits && bytes == o.bytes;
            // Size is left out, because the end of such a file is told by the last-chunk flag and
            // not by a line count. An empty list, from a header without parts, matches nothing.
            case QENG_HDR_TYPE_PIXELSTREAM:
                return photometry == o.photometry && parts_same && !bits.empty() && !o.bits.empty() &&
                       bits[0] == o.bits[0];
            // This entry is the unit in which supply cuts the data, so it has to agree.
            case QENG_HDR_TYPE_INFO: return !bytes.empty() && !o.bytes.empty() && bytes[0] == o.bytes[0];
            default: return false;
        }
    }
};

// Holds what must outlive init: end_file starts each later reader from args, dir and table long
// after init has returned.
struct Sequence {
    std::vector<ArgValue> args;
    std::string dir;
    std::vector<std::string> files;
    std::size_t next = 0;  // the file to open after the current one
    Table table;
    QEngState* inner = nullptr;
    int files_done = 0;
    // Taken from the first file's header; it holds for later files because matches compares their
    // scanlines.
    std::uint64_t expected = 0;  // lines per file, 0 unknown
    std::uint64_t received = 0;
    std::uint32_t unit = 1;  // bytes per line of the stream
    Layout first;
    // Borrowed from the current reader's output chunk and moved forward as lines are copied. It is
    // not to be used after the reader's next process call or its end.
    const unsigned char* pending = nullptr;
    std::uint64_t pending_bytes = 0;
    int pending_flags = 0;

    // Ends a reader that is still open when the record goes; after an earlier end_inner it does
    // nothing.
    ~Sequence() { end_inner(); }

    int end_inner() {
        if (inner == nullptr) return 1;
        QEngState* st = inner;
        // Cleared before the end call, so that a second call, from finish or the destructor,
        // returns 1 and cannot end the same state twice. pending is dropped too, as it points into
        // that reader's chunk.
        inner = nullptr;
        pending = nullptr;
        pending_bytes = 0;
        return QEngCallEnd(st);
    }
};

// Just one of the two is put to use: init opens graph for a filename, init_sequence fills seq for
// a directory.
struct ReadImageOp {
    opkit::OpHead head;
    GraphUse graph;
    opkit::Owned<Sequence> seq;  // null in the single-file form
};

// The finish hook: the current file's reader ended and the own graph closed, each
// failure the operation's message.
int finish(QEBase* base) {
    auto& op = opkit::op_of<ReadImageOp>(base);
    QEngState* st = &base->state;
    int result = 1;
    if (op.seq) {
        // A failure is noted and not returned at once, so that the graph below is closed in either
        // case; the result is 0 if one of the two failed.
        if (op.seq->end_inner() != 1) {
            QEngSetError(st, -1, "SubProcess: %s", "Error ending the reader.");
            result = 0;
        }
    }
    return close_graph(st, op.graph) == 1 ? result : 0;
}

// Returns a copy, so a caller can end inner and still use the text.
std::string subprocess_text(QEngState* inner) {
    const char* m = inner != nullptr ? QEngGetErrorMsg(inner) : nullptr;
    return m != nullptr && *m != '\0' ? m : "No message.";
}

bool same_name(const char* a, const char* b) { return QEngStrCaseCmp(a, b) == 0; }

// Starts the reader of path with the sequence's arguments: 1, or -1 with a message on st
// (which may be null, for later files that are only skipped).
int start_inner(QEngState* st, Sequence& s, const std::string& path, QEngState** inner) {
    *inner = nullptr;
    QEngFileFormatInfo* found = QEngGetFileFormatInfo(path.c_str(), s.table.get());
    if (found == nullptr) return fail(st, msg::processing, -1, "Error finding file format.");
    // Takes over the found entry, so every return below frees it.
    const Table owned(found);
    // A format can be known and still have no reader: the entry's name is then null, empty or
    // "none".
    if (found->reader == nullptr || *found->reader == '\0' || std::strcmp(found->reader, "none") == 0)
        return fail(st, msg::input_format, -1, "Unknown file format.");
    const std::string reader = found->reader;
    QEngInitPoint init = nullptr;
    if (QEngLoadInitPointByName(reader.c_str(), &init) != 1 || init == nullptr)
        return fail(st, msg::inner_operation, -1, "Error retrieving function<%s>.", reader.c_str());
    std::vector<QEngWord> argv;
    for (const char* name : sequence_args) append_entry(argv, *find_arg(s.args, name));
    // path often is a temporary of the caller and argv is local, so these words are good for the
    // init call below and not beyond it.
    argv.insert(argv.end(), {reinterpret_cast<QEngWord>("filename:s"), reinterpret_cast<QEngWord>(path.c_str()), 0,
                             QENG_ARGV_END});
    QEngState* made = nullptr;
    const int r = QEngCallInit(init, argv.data(), &made);
    if (r != 1) {
        // The text is copied before the state is ended, because it is read from that state. A
        // failed init may still have made a state, which has to be ended here.
        const std::string text = subprocess_text(made);
        if (made != nullptr) QEngCallEnd(made);
        if (st != nullptr) QEngSetError(st, -1, "SubProcess: %s", text.c_str());
        return -1;
    }
    *inner = made;
    return 1;
}

const QEngHeaderStruct* first_header(QEngState* inner) {
    return inner->outHeaders != nullptr ? inner->outHeaders[0] : nullptr;
}

std::string path_in(const std::string& dir, const std::string& name) {
    // Adds a slash only where dir does not end in a separator: "scans" and "scans/" both give
    // "scans/a.tif".
    if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) return dir + name;
    return dir + "/" + name;
}

// Copies the current file's lines into the shape's buffers.
int supply(QEBase* b, QEBaseChunkView* views, unsigned count) {
    // Views count in lines of unit bytes. A reader's chunk need not fit a view, so what is left of
    // it stays in pending for the next view or the next call.
    auto& op = opkit::op_of<ReadImageOp>(b);
    Sequence& s = *op.seq;
    QEngState* st = &b->state;
    if (s.inner == nullptr) return 1;
    for (unsigned k = 0; k < count; ++k) {
        QEBaseChunkView& v = views[k];
        // The limit on turns keeps a reader that delivers tiny chunks from holding this call
        // without end; consumed tells how far the view was filled.
        for (int turn = 0; v.consumed < v.total && turn < 1024; ++turn) {
            if (s.pending_bytes == 0) {
                // Tested before asking for more: once the flag or the count says the file is over,
                // the reader must not be called again.
                if ((s.pending_flags & QENG_CHUNK_LAST) || (s.expected != 0 && s.received >= s.expected)) break;
                const int r = QEngCallProcess(s.inner);
                if (r != 1) return QEngSetError(st, 0, "SubProcess: %s", subprocess_text(s.inner).c_str());
                const QEngChunk* c = s.inner->outChunks != nullptr ? s.inner->outChunks[0] : nullptr;
                if (c == nullptr) return fail(st, msg::chunks, 0, "Could not get the subprocess output chunk");
                s.pending = c->data;
                s.pending_bytes = c->bytes > 0 && c->data != nullptr ? std::uint64_t(c->bytes) : 0;
                s.pending_flags = c->flags;
                if (s.pending_bytes == 0 && !(c->flags & QENG_CHUNK_LAST)) return 1;  // nothing yet
            }
            // Whole lines only. With unit 300, 3000 pending bytes and a view at 10 of 16 lines,
            // min(6, 10) = 6 lines are copied and 1200 bytes stay pending.
            std::uint64_t lines = std::min<std::uint64_t>(v.total - v.consumed, s.pending_bytes / s.unit);
            // The subtraction cannot wrap: pending_bytes is set to 0 as soon as received reaches
            // expected, and the test above then leaves the loop. At 97 of 100 lines, at most 3
            // more are taken.
            if (s.expected != 0) lines = std::min(lines, s.expected - s.received);
            if (lines > 0) {
                std::memcpy(v.data + std::uint64_t(v.consumed) * s.unit, s.pending, lines * s.unit);
                s.pending += lines * s.unit;
                s.pending_bytes -= lines * s.unit;
                s.received += lines;
                v.consumed += static_cast<std::uint32_t>(lines);
            }
            // Lines past the header's count, or a part of a line, belong to no image.
            if ((s.expected != 0 && s.received >= s.expected) || s.pending_bytes < s.unit) s.pending_bytes = 0;
        }
    }
    // Lines left over mean the views filled up before the file was used up, so the image is not
    // finished yet.
    if (s.pending_bytes != 0) return 1;
    const bool counted = s.expected != 0 && s.received >= s.expected;
    if (!counted && !(s.pending_flags & QENG_CHUNK_LAST)) return 1;
    // The last chunk came before the count was met, say at 80 of 100 lines. The output header has
    // promised that count, so this is an error. next already points past the current file, hence
    // next - 1.
    if (!counted && s.expected != 0)
        return QEngSetError(st, 0, "SubProcess: %s: %s ended after %llu of %llu scanlines", st->name,
                            s.files[s.next - 1].c_str(), static_cast<unsigned long long>(s.received),
                            static_cast<unsigned long long>(s.expected));
    // Reached when the count is met, even without a last-chunk flag, or on the flag alone when the
    // count is unknown.
    b->finishOutputImage(b, 0);
    return 1;
}

int begin_file(QEBase* b) {
    Sequence* s = opkit::op_of<ReadImageOp>(b).seq.get();
    if (s != nullptr) s->received = 0;
    return 1;
}

// After each file: the next one whose layout matches the first, or the end of the stream.
int end_file(QEBase* b, int last_image) {
    Sequence* s = opkit::op_of<ReadImageOp>(b).seq.get();
    // After the last image wanted, no further file is opened; the current reader is left for
    // finish to end.
    if (s == nullptr || s->inner == nullptr || last_image) return 1;
    ++s->files_done;
    if (s->end_inner() != 1) return QEngSetError(&b->state, 0, "SubProcess: %s", "Error ending the reader.");
    // end_inner leaves the flags alone. A last-chunk flag kept from the old file would make supply
    // take the new one for finished before its first chunk.
    s->pending_flags = 0;
    while (s->next < s->files.size()) {
        QEngState* inner = nullptr;
        // A null state keeps failures silent: a file that cannot be read is passed over. next
        // moves on before the attempt, so each file is tried once and the loop ends.
        if (start_inner(nullptr, *s, path_in(s->dir, s->files[s->next++]), &inner) != 1) continue;
        const QEngHeaderStruct* h = first_header(inner);
        if (h != nullptr && Layout::of(*h).matches(s->first)) {
            s->inner = inner;
            s->received = 0;
            return 1;
        }
        // A reader with another layout is ended here, since s.inner never took it over.
        QEngCallEnd(inner);
    }
    // Running out of files is the normal end of the stream, not an error.
    b->finishOutputStream(b, 0);
    return 1;
}

int init_sequence(ReadImageOp& op, std::vector<ArgValue> args, const std::string& dir, Table table) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    op.seq = std::make_unique<Sequence>();
    Sequence& s = *op.seq;
    // Moving the vector hands over its elements where they lie, so dir, which refers to the text
    // of one of them, stays valid below.
    s.args = std::move(args);
    s.dir = dir;
    s.table = std::move(table);
    int count = 0;
    QEngSmartArray entries = nullptr;
    if (QEngIndentifyFile(dir.c_str()) != 1 || QEngListDir(dir.c_str(), &count, &entries) != 1)
        return fail(st, msg::file_open, -1, "Could not search directory.");
    for (int i = 0; entries != nullptr && entries[i] != nullptr; ++i) {
        const auto* e = reinterpret_cast<const QEngDirEntry*>(entries[i]);
        // Folders and entries without a name are left out. The names are copied, because the
        // listing is freed right after.
        if (!e->isFolder && e->name != nullptr) s.files.emplace_back(e->name);
    }
    QEngFreeSmartArray(entries);
    if (s.files.empty()) return fail(st, msg::file_open, -1, "Could not find any files to read.");
    // Compares characters, not numbers: "img10.tif" comes before "img2.tif", while "img02.tif"
    // comes before "img10.tif".
    std::sort(s.files.begin(), s.files.end());

    // Unlike later files, the first must open: it sets the layout of the stream, so its failure is
    // recorded on st and ends the operation.
    if (start_inner(st, s, path_in(dir, s.files[s.next++]), &s.inner) != 1) return -1;
    const QEngHeaderStruct* h = first_header(s.inner);
    if (h == nullptr) return fail(st, msg::input_format, -1, "Error retrieving output header.");
    // Read from h, as the type in the copy is changed below and would no longer match the headers
    // of later readers.
    s.first = Layout::of(*h);
    QEngHeaderStruct* out = opkit::copy_out_header(op.head, h);
    if (out == nullptr) return fail(st, msg::allocation, -1, "Error copying the output header.");
    const std::uint32_t parts = std::min<std::uint32_t>(out->imageParts + out->maskParts + out->extraParts, QENG_HDR_MAX_PARTS);
    switch (h->type) {
        case QENG_HDR_TYPE_INTERNAL: {
            out->type = QENG_HDR_TYPE_IMAGE_EXT;
            out->methods = QEHdrMethods{};
            out->dimCount = 2;
            // Compressed data are copied byte by byte with a unit of 1, so a count of scanlines
            // would cut the file off after that many bytes; 0 leaves the end to the last-chunk
            // flag.
            s.expected = out->compression != 0 ? 0 : h->dims[1];
            // Outside pixel interleave, a line's bytes are spread over one entry per part; with
            // it, entry 0 stands for the whole line.
            const std::uint64_t bpl =
                opkit::bytes_before(*out, out->interleave != QENG_INTERLEAVE_PIXEL ? std::max<std::uint32_t>(parts, 1) : 1);
            // Clamped before the cast, so that a large 64-bit sum is not cut down to a small wrong
            // unit.
            s.unit = static_cast<std::uint32_t>(std::min<std::uint64_t>(bpl, max_chunk_bytes));
            break;
        }
        case QENG_HDR_TYPE_PIXELSTREAM:
            out->type = QENG_HDR_TYPE_IMAGE_EXT;
            out->methods = QEHdrMethods{};
            out->dimCount = 1;
            s.unit = out->bytesPerLine[0];
            break;
        case QENG_HDR_TYPE_INFO:
            out->dimCount = 1;
            s.unit = out->bytesPerLine[0];
            break;
        default: return fail(st, msg::input_format, -1, "First header type currently not supported with sequence option.");
    }
    // supply divides by unit, so it must not be 0.
    if (out->compression != 0 || s.unit == 0) s.unit = 1;
    b->workCallback.sco = supply;
    return QEBase_SCO(b, out);
}

int init(ReadImageOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    auto args = bind_args(argv, readimage_args);
    if (!args) return refuse(st, msg::arguments, "Error parsing arguments.");
    // Both names are in readimage_args, so find_arg finds them and the results need no null check.
    const ArgValue& filename = *find_arg(*args, "filename");
    const ArgValue& sequence = *find_arg(*args, "sequence");
    if (!filename.present && !sequence.present)
        return refuse(st, msg::arguments, "No filename or sequence directory given.");
    QEngFileFormatInfo* table_raw = nullptr;
    if (QEngReadFileFormats(&table_raw) != 1)
        return refuse(st, msg::processing, "Error reading file formats description file.");
    Table table(table_raw);
    // A filename wins when both are given. sequence_args has no "window" or "fwindow", so those
    // two reach the reader in the single-file form only.
    if (!filename.present) return init_sequence(op, std::move(*args), sequence.text, std::move(table));

    if (open_graph(st, argv, op.graph) != 1) return -1;
    QEngFileFormatInfo* found = QEngGetFileFormatInfo(filename.text.c_str(), table.get());
    if (found == nullptr) return refuse(st, msg::input_format, "Error opening file or identifying file format.");
    const Table found_owned(found);
    if (found->reader == nullptr || *found->reader == '\0' || std::strcmp(found->reader, "none") == 0)
        return refuse(st, msg::input_format, "Unknown file format.");
    // Points into the entry held by found_owned, which lives until init returns and so covers the
    // error message below.
    const char* reader = found->reader;

    Params p;
    // Once one argument fails, the && skips the rest and no node is added, so all these failures
    // end in the one message below.
    bool ok = true;
    for (const char* name : {"debug", "window", "fwindow"}) ok = ok && add_param(p.p, *find_arg(*args, name));
    if (same_name(reader, "readtif") || same_name(reader, "readjpg") || same_name(reader, "readjp2"))
        for (const char* name : colour_args) ok = ok && add_param(p.p, *find_arg(*args, name));
    // Kept apart from the colour arguments because readjpg's list has no "dirnum".
    if (same_name(reader, "readtif")) ok = ok && add_param(p.p, *find_arg(*args, "dirnum"));
    ok = ok && add_param(p.p, filename);
    // The name comes from the format table, so it is checked to be a known operation before a node
    // is made of it.
    QFlowNode* node = ok && operation_known(reader) ? add_node(op.graph, reader, &p.p) : nullptr;
    if (node == nullptr) return fail(st, msg::inner_operation, -1, "Error adding %s", reader);
    return finish_composite(b, op.graph, node, nullptr, 0);
}

const char* const readimage_categories[] = {"readers", nullptr};

}  // namespace

extern "C" IMGFORGE_API int QEngReadImage(QEngArgv argv, QEngState** state) {
    // The first two hooks act only on a Sequence and return 1 at once in the single-file form;
    // finish serves both forms.
    return opkit::run_op<ReadImageOp>(state, "readimage", opkit::Hooks{begin_file, end_file}.finishing(finish),
                                      [&](ReadImageOp& op) { return init(op, argv); });
}

// Publishes the same list that init binds, so the two cannot drift apart.
extern const QEngFuncDesc readimage_descriptor =
    opkit::Describe("readimage", "QEngReadImage", QEngReadImage)
        .args(readimage_args)
        .inputs(0)
        .about("smart reader, starts proper reader for format being read", nullptr)
        .categories(readimage_categories);

}  // namespace imgforge::io
