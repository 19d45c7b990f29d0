// The header operation: prints its input's header in text form, or chosen fields of it,
// and counts the blobs, bytes and lines that pass; with "info:" it turns the header into a
// one-record info stream instead. Exports the init point QEngHeader.
//
// It works on the plain state: the data-flow graph hands back the buffers of the chunks it
// is given, so the operation only counts them.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/opkit.h"
#include "io/dump.h"
#include "io/rw_pattern.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_dump.h"
#include "qeng_hdr.h"
#include "qeng_infofield.h"

namespace imgforge::io {
namespace {

// Does its printing while it is being set up: header_init parses the arguments, opens the output,
// and either writes the header text at once or, in info mode, builds the record and the header
// that describes it. After that header_process adds up the chunks it is handed and, in info mode,
// sends the record once and then an end marker. header_end writes the grand total, closes the
// output and frees the state. All three share one HeaderOp, whose failed flag, set when print
// cannot write, stops further processing and the closing total.
struct FieldsFree {
    void operator()(QEngInfoField** f) const noexcept { QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(f)); }
};
using FieldsPtr = std::unique_ptr<QEngInfoField*, FieldsFree>;

// blob_lines and blob_bytes cover the blob still open and are folded into all_lines and all_bytes
// when it ends. blob_index counts the blobs ended so far, so it also numbers the open one, from 0.
// info_header and record are made in header_init but must last until header_process has sent the
// record.
struct HeaderOp : OpRecord {
    Stream out;
    bool info = false;
    bool verbose = false;
    bool listing = false;  // "entry:#s" given
    bool failed = false;
    HeaderPtr info_header;
    std::vector<unsigned char> record;
    bool record_sent = false, input_ended = false, end_sent = false;
    long long blob_index = 0;
    long long blob_lines = 0, blob_bytes = 0;
    long long all_lines = 0, all_bytes = 0;
};

// Remembers a failed write in op.failed, so that header_process refuses later chunks and
// header_end does not try its total on the same output.
bool print(HeaderOp& op, const std::string& text) {
    if (write_all(op.out.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size())) return true;
    op.failed = true;
    return false;
}

const char* kind_name(int type) {
    switch (type) {
        case QENG_HDR_TYPE_INTERNAL: return "image";
        case QENG_HDR_TYPE_PIXELSTREAM: return "pixelstream";
        case QENG_HDR_TYPE_INFO: return "info";
        case QENG_HDR_TYPE_IMAGE_EXT: return "image-ext";
        case QENG_HDR_TYPE_PIXR: return "pixr";
        default: return "unknown";
    }
}

// fill_record addresses these fields by position, f[0] for the type up to f[8] for the
// compression, and header_init looks for "field-8" in the finished header. Adding, removing or
// reordering an entry means changing both places.
const char* const info_specs[] = {"type:32c", "dimensions:i", "size:32i", "parts:iii", "interleave:32c",
                                  "bits:32i", "bytes:32i", "photometry:48c", "compression:32c", nullptr};

// The one-record account of in, laid out by fields.
void fill_record(QEngInfoField* const* f, unsigned char* rec, QEngHeaderStruct& in) {
    // The caller passes a zeroed record, so array entries that are not set below, such as unused
    // dimensions, stay 0.
    QEngSetInfoFieldStr(f[0], rec, kind_name(in.type));
    QEngSetInfoFieldInt(f[1], rec, 0, int(in.dimCount));
    for (unsigned k = 0; k < std::min<unsigned>(in.dimCount, QENG_HDR_MAX_DIMS); ++k)
        QEngSetInfoFieldInt(f[2], rec, int(k), int(in.dims[k]));
    QEngSetInfoFieldInt(f[3], rec, 0, int(in.imageParts));
    QEngSetInfoFieldInt(f[3], rec, 1, int(in.maskParts));
    QEngSetInfoFieldInt(f[3], rec, 2, int(in.extraParts));
    const char* interleave = QEngInterleave2Str(in.interleave);
    QEngSetInfoFieldStr(f[4], rec, interleave != nullptr ? interleave : "");
    // Widening the first count makes the whole sum 64-bit, so large part counts cannot wrap to a
    // small number.
    const std::uint64_t parts = std::uint64_t(in.imageParts) + in.maskParts + in.extraParts;
    // Pixel interleave keeps its sizes in a single entry; otherwise there is one per part, cut to
    // the 32 places of the "bits" and "bytes" fields. Three image parts and one mask part give 4
    // entries, or 1 when pixel interleaved.
    const unsigned entries = in.interleave == QENG_INTERLEAVE_PIXEL ? 1 : unsigned(std::min<std::uint64_t>(parts, 32));
    for (unsigned k = 0; k < entries; ++k) {
        QEngSetInfoFieldInt(f[5], rec, int(k), int(in.bitsPerSample[k]));
        QEngSetInfoFieldInt(f[6], rec, int(k), int(in.bytesPerLine[k]));
    }
    const char* colour = QEngClr2Str(QEngColor(in.photometry));
    std::string photometry = colour != nullptr ? colour : "";
    // This colour name says nothing about the model behind it, so the model from the "Photometry"
    // section is appended; without one the field reads "BuildMap.rgbLinear".
    if (strcasecmp(photometry.c_str(), "BuildMap") == 0) {
        const char* model = QEHdrGetHeaderParam(in.rest, "Photometry", "model");
        photometry = std::string("BuildMap.") + (model != nullptr ? model : "rgbLinear");
    }
    QEngSetInfoFieldStr(f[7], rec, photometry.c_str());
    const char* comp = QEngComp2Str(in.compression);
    QEngSetInfoFieldStr(f[8], rec, comp != nullptr ? comp : "");
}

int header_process(QEngState* st) {
    auto& op = record_of<HeaderOp>(st);
    if (op.failed) return 0;
    const QEngChunk in = op.in_chunk;
    // A negative count in a chunk is taken as 0, so it cannot lower the totals.
    op.blob_lines += std::max(in.lines, 0);
    op.blob_bytes += std::max(in.bytes, 0);
    // Either flag closes the blob, so data before a last chunk that lacks the end-of-image flag
    // still reaches the totals.
    if (in.flags & (QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST)) {
        if (op.verbose && !op.listing && !op.info) {
            // The fixed text takes 36 characters and three 64-bit numbers at most 20 each, so 160
            // is enough.
            char line[160];
            std::snprintf(line, sizeof line, "Blob %lld: Total of %lld bytes/%lld entry lines\n", op.blob_index, op.blob_bytes,
                          op.blob_lines);
            if (!print(op, line)) return fail(st, msg::io, 0, "Can't write header.");
        }
        op.all_lines += op.blob_lines;
        op.all_bytes += op.blob_bytes;
        op.blob_lines = op.blob_bytes = 0;
        ++op.blob_index;
    }
    // Kept across calls because the end marker may have to wait: when the first chunk is also the
    // last, this call sends the record and the next one sends the marker.
    if (in.flags & QENG_CHUNK_LAST) op.input_ended = true;
    if (!op.info) return 1;
    if (!op.record_sent) {
        op.record_sent = true;
        return op.deliver(op.record.data(), 1, op.record.size(), op.record.size(), false);
    }
    // Clears the output chunk so that the record is not offered again; calls between the record
    // and the end marker yield an empty chunk.
    op.out_chunk = QEngChunk{};
    if (op.input_ended && !op.end_sent) {
        op.end_sent = true;
        op.out_chunk.flags = QENG_CHUNK_LAST | QENG_CHUNK_END_IMAGE;
    }
    return 1;
}

int header_end(QEngState* st) {
    if (st == nullptr) return 0;
    auto& op = record_of<HeaderOp>(st);
    int rc = 1;
    // op.out is tested because this end point is installed before the output is opened. The total
    // is left out for a field listing, whose output is then just the requested values.
    if (!op.info && !op.listing && op.out && !op.failed) {
        char line[200];
        std::snprintf(line, sizeof line, "Total of %lld blob(s) with %lld bytes/%lld entry lines\n", op.blob_index,
                      op.all_bytes, op.all_lines);
        if (!print(op, line)) rc = 0;
    }
    rc = close_output("QEngHeader", op.out, rc);
    // The destructor runs by hand, and before QEngFreeState, because the record holds the state
    // that call releases; rc is already a local copy by then.
    op.~HeaderOp();
    QEngFreeState(st);
    return rc;
}

// The order must match the list of destinations given to parse_args in header_init, which pairs
// them by position.
const char* const header_args[] = {"entry:#s", "info:", "filename:s", "fd:i", "fid:i", "verbose:", "input:h", nullptr};

int header_init(QEngArgv argv, QEngState** state) {
    HeaderOp* op = start_op<HeaderOp>(state, "header");
    if (op == nullptr) return 0;
    // Set before the first step that can fail, so the state already has its matching clean-up.
    op->state.endPoint = header_end;
    QEngState* st = &op->state;
    int has_entries = 0, info = 0, has_name = 0, has_fd = 0, fd = 0, has_fid = 0, fid = 0, verbose = 0, has_input = 0;
    opkit::List<char*> entries;
    opkit::Text name;
    void* input = nullptr;
    const int parsed = opkit::parse_args(argv, header_args,
                                         {{&has_entries, &entries}, {&info}, {&has_name, &name}, {&has_fd, &fd},
                                          {&has_fid, &fid}, {&verbose}, {&has_input, &input}});
    if (parsed != 1) return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return opkit::refuse(st, msg::headers, "Requires only one input header.");
    op->use_input_chunk();
    op->info = info != 0;
    op->verbose = verbose != 0;
    // "info:" wins over "entry:"; an entry list that came out empty counts as none, and the full
    // header is printed.
    op->listing = !op->info && has_entries && !entries.empty();

    const StreamArgs s = dump_output(has_name, name.get(), has_fd, fd, has_fid, fid);
    if (const int rc = open_or_fail(st, op->out, s, Direction::write, "header: Unable to open the output."); rc != 1) return rc;

    // The manager that writes the header's text, by its kind.
    struct Kind {
        int type;
        const char* format;
        const char* version;
    };
    static const Kind kinds[] = {{QENG_HDR_TYPE_INTERNAL, "internal", "2.1"},
                                 {QENG_HDR_TYPE_PIXELSTREAM, "pixelstream", "1.0-ascii"},
                                 {QENG_HDR_TYPE_INFO, "info", "1.0"},
                                 {QENG_HDR_TYPE_IMAGE_EXT, "image-ext", "1.0"},
                                 {QENG_HDR_TYPE_PIXR, "pixr", "1.0"}};
    // Starts out empty and stays so for a header type not in the table; the text branch below then
    // accepts the header without a merge.
    QEHdrMethods methods{};
    for (const Kind& k : kinds)
        if (k.type == in->type) {
            if (QEHdrGetManager_Str(k.format, k.version, &methods) != 1) {
                // The message has the "header: " prefix except for the pixelstream and pixr kinds.
                const bool named = k.type != QENG_HDR_TYPE_PIXELSTREAM && k.type != QENG_HDR_TYPE_PIXR;
                return named ? fail(st, msg::processing, -1, "header: Error getting header manager.")
                             : fail(st, msg::processing, -1, "Error getting header manager.");
            }
        }

    if (op->info) {
        QEHdrMethods info_methods{};
        if (QEHdrGetManager_Str("info", "1.0", &info_methods) != 1)
            return fail(st, msg::processing, -1, "Error getting header manager.");
        // With the manager found and fixed field texts, these fail only when memory runs out.
        QEngHeaderStruct* made = nullptr;
        if (QEHdrCreateHeader(info_methods, &made) != 1) return fail(st, msg::allocation, 0, "Error creating header.");
        // The operation owns the new header from here on, so the early returns below do not leak
        // it; made stays usable as a plain pointer.
        op->info_header.reset(made);
        QEngInfoField** raw = nullptr;
        if (QEngParseInfoFields(info_specs, &raw) != 1)
            return fail(st, msg::allocation, 0, "Error creating info field descriptions");
        const FieldsPtr fields(raw);
        const int size = QEngGetInfoFieldsTotal(raw);
        op->record.assign(std::size_t(size), 0);
        fill_record(raw, op->record.data(), *in);
        QEngHeaderStruct& h = *made;
        h.dimCount = 3;
        h.type = QENG_HDR_TYPE_INFO;
        // One record forms one line of one blob, so each dimension is 1 and the line length equals
        // the record size.
        h.dims[0] = h.dims[1] = h.dims[2] = 1;
        h.bytesPerLine[0] = std::uint32_t(size);
        h.minimumChunk = h.preferredChunk = std::uint32_t(size);
        // The writer drops a field whose entry it could not store: the last one tells.
        if (QEngWriteInfoFieldsToHdr(made, raw) != 1 || QEHdrGetHeaderParam(made->rest, "Info", "field-8") == nullptr)
            return fail(st, msg::allocation, 0, "Error saving info field descriptions to header");
        op->use_output_header(made);
        op->use_output_chunk();
    } else {
        // The text form: the manager merges the structure's fields into a copy of its rest
        // (without a manager the rest stands as it is).
        QEHdr* raw = nullptr;
        const int merged = QEHdrFromHeader(methods, in, &raw);
        // Takes ownership before the checks, so a text that came back with a failed merge is still
        // released.
        const HdrPtr text(raw);
        // The merge result counts only if the manager has a fromHeader method; without one, a
        // non-null text is enough.
        if (raw == nullptr || (methods.fromHeader != nullptr && merged != 1))
            return fail(st, msg::allocation, 0, "header: Error allocating the header text.");
        if (!op->listing) {
            if (QEHdrWrite(raw, op->out.get()) != 1) return fail(st, msg::io, -1, "Can't write header.");
        } else {
            // The lines are gathered first and written in one go, so a failed lookup or null entry
            // never leaves a partly written list.
            std::string out;
            for (const char* entry : entries) {
                const std::string e = entry != nullptr ? entry : "";
                // An entry is written field first: "pixels:Raster" looks up pixels in section
                // Raster, and verbose prints it the other way round as "Raster:pixels:  ". Without
                // a colon the whole entry is the field and the section is empty.
                const std::size_t colon = e.find(':');
                const std::string field = e.substr(0, colon);
                const std::string section = colon == std::string::npos ? "" : e.substr(colon + 1);
                if (op->verbose) out += section + ":" + field + ":  ";
                // A field the header lacks prints as the C run time prints a null text.
                const char* value = QEHdrGetHeaderParam(raw, section.c_str(), field.c_str());
                out += value != nullptr ? value : "(null)";
                out += '\n';
            }
            if (!print(*op, out)) return fail(st, msg::io, -1, "Can't write header.");
        }
    }
    // Installed last, so chunks are only taken once the header text is written or the record is
    // ready.
    op->state.processPoint = header_process;
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngHeader(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) { return header_init(argv, made); });
}

namespace {
const char* const header_formats[] = {"interleave(*) pad(*)", nullptr};
const char* const header_categories[] = {"writers", "miscellaneous", nullptr};
}  // namespace

extern const QEngFuncDesc header_descriptor = opkit::Describe("header", "QEngHeader", QEngHeader)
                                                  .args(header_args)
                                                  .outputs(-1)
                                                  .synchronous(false)
                                                  .formats(header_formats)
                                                  .about("dumps the contents of the header to the console", nullptr)
                                                  .categories(header_categories);

}  // namespace imgforge::io
