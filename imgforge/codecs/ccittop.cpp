// The ccitt operation: codes each 1-bit image with CCITT Group 3 (one- or two-dimensional)
// or Group 4, or decodes such an image, on the single-chunk-input single-chunk-output
// shape. Exports the init point QEngCcitt.
//
// The codec suspends at row boundaries: when coded input runs out (decoding) or output room
// runs out (encoding) it keeps its place and the chunk routine returns to wait for the next
// chunk. Its callbacks walk the views of the current call: supply hands over the next
// unread input view whole (the codec copies it), drain books the filled output view and
// moves to the next one with room.
#include "qeng_codecops.h"

#include <algorithm>
#include <climits>

#include "codecs/stream_coder.h"
#include "core/headers/compression_data.h"
#include "core/opkit.h"
#include "qeng_argv.h"
#include "qeng_ccitt.h"
#include "qeng_compdata.h"
#include "qeng_messages.h"
#include "qeng_state.h"

namespace imgforge {
namespace {

using opkit::refuse;

// The stage is kept between chunk calls, so a suspended step is entered again where it waited.
// Encoding passes through all the stages in this order, while decoding goes from rows straight to
// finishing. The workers test the stages in a row of separate ifs, so one call can run through
// several of them.
enum Stage {
    stage_setup = 0,
    stage_rows = 1,
    stage_closing = 2,
    stage_finishing = 3,
    stage_done = 4
};

// The fax coder's state, closed with the record.
struct Fax : QEngCCITTFax {
    ~Fax() { QEngCCITTClose(this); }
};

struct CcittOp {
    opkit::OpHead head;
    codecop::Stack comp;
    Fax fax;
    int decode;
    int stage;
    int rows_done;
    int scanlines;  // 0: not fixed
    // When decoding this is the packed row size; when encoding it is the source's line size, which
    // may include padding.
    int row_bytes;
    std::size_t in_unit;  // bytes per view unit: a row, or 1 for coded data
    std::size_t out_unit;
    // Views of the call in progress, for the callbacks.
    QEBaseChunkView* views;
    // These are the input views when decoding and the output views when encoding. They belong to
    // one work call and are cleared at its end.
    unsigned view_count;
    unsigned view_at;
};

CcittOp& op_of(QEBase* b) {
    return opkit::op_of<CcittOp>(b);
}

int begin_image(QEBase* b) {
    CcittOp& op = op_of(b);
    // Going back to setup makes the worker run preEncode or preDecode again for the new image. The
    // sizes and units found by init are kept.
    op.stage = stage_setup;
    op.rows_done = 0;
    return 1;
}

int supply(QEngCCITTFax* fax, void* user) {
    CcittOp& op = *static_cast<CcittOp*>(user);
    while (op.view_at < op.view_count) {
        QEBaseChunkView& v = op.views[op.view_at];
        if (v.consumed < v.total) {
            // The codec's count is an int, so a larger view is handed over in pieces. The view is
            // left behind once it is fully consumed, so the next call continues with the
            // remainder.
            const std::uint32_t n = std::min<std::uint32_t>(v.total - v.consumed, INT_MAX);
            // Consumed can serve as a byte offset because in_unit is 1 when decoding.
            fax->position = v.data + v.consumed;
            fax->count = static_cast<int>(n);
            v.consumed += n;  // the codec takes it all into its own buffer
            return fax->count;
        }
        ++op.view_at;
    }
    // Zero tells the codec that this call has no more input, and it suspends until the next chunk.
    return 0;
}

// Points the codec's output at the free part of view at, or of the next with room.
bool point_output(CcittOp& op) {
    for (; op.view_at < op.view_count; ++op.view_at) {
        QEBaseChunkView& v = op.views[op.view_at];
        if (v.consumed >= v.total) continue;
        // Encoded output is counted in bytes, out_unit being 1, so consumed is also the offset of
        // the free part.
        op.fax.bufferStart = v.data + v.consumed;
        op.fax.bufferSize =
            static_cast<int>(std::min<std::uint32_t>(v.total - v.consumed, INT_MAX));
        op.fax.position = op.fax.bufferStart;
        op.fax.count = 0;
        return true;
    }
    // With no room left the pointers are null, which also keeps book_output from booking anything.
    op.fax.bufferStart = op.fax.position = nullptr;
    op.fax.bufferSize = op.fax.count = 0;
    return false;
}

// Books what the codec wrote into the current output view.
void book_output(CcittOp& op) {
    if (op.view_at < op.view_count && op.fax.bufferStart != nullptr && op.fax.count > 0)
        op.views[op.view_at].consumed += static_cast<std::uint32_t>(op.fax.count);
    // Clearing the count and the pointers keeps the same bytes from being booked twice, since
    // encode_work books once more after the last drain.
    op.fax.count = 0;
    op.fax.bufferStart = op.fax.position = nullptr;
    op.fax.bufferSize = 0;
}

int drain(QEngCCITTFax*, void* user) {
    CcittOp& op = *static_cast<CcittOp*>(user);
    // Booking must come before the move. If 40 of a view's 100 bytes were used and the codec wrote
    // 60, the view becomes full and point_output goes on to the next.
    book_output(op);
    return point_output(op) ? 1 : 0;
}

bool suspended(const CcittOp& op) {
    return (op.fax.flags & QENG_CCITT_SUSPENDED) != 0;
}

int coding_failure(QEBase* b) {
    return fail(&b->state, msg::processing, 0, "Ccitt error.");
}

bool input_ended(QEBase* b) {
    int ended = 0;
    // Without the callback the input counts as not ended, so the operation keeps waiting and does
    // not report a short image.
    if (b->inputImageEnded != nullptr) b->inputImageEnded(b, 0, &ended);
    return ended != 0;
}

int encode_work(QEBase* b, QEBaseChunkView* in, unsigned ni, QEBaseChunkView* out, unsigned no) {
    CcittOp& op = op_of(b);
    QEngCCITTFax& f = op.fax;
    op.views = out;
    op.view_count = no;
    op.view_at = 0;
    point_output(op);
    int result = 1;
    if (op.stage == stage_setup) {
        if (f.preEncode(&f) != 1) {
            // A suspension leaves the stage at setup, so the next call tries preEncode again with
            // fresh output views. Any other result is an error.
            if (!suspended(op)) result = coding_failure(b);
        } else {
            op.stage = stage_rows;
        }
    }
    if (result == 1 && op.stage == stage_rows) {
        for (unsigned k = 0; k < ni && !suspended(op); ++k) {
            QEBaseChunkView& v = in[k];
            if (v.consumed >= v.total) continue;
            const std::size_t bytes = std::size_t{v.total - v.consumed} * op.in_unit;
            // Input views count rows while the codec takes bytes and answers in rows. With
            // 216-byte rows and 4 of 10 consumed, it gets 1296 bytes starting at offset 864.
            const int n = f.encodeRows(&f, v.data + std::size_t{v.consumed} * op.in_unit,
                                       static_cast<int>(std::min<std::size_t>(bytes, INT_MAX / 2)));
            // A negative answer is an error code and has to be caught before the unsigned cast
            // below would turn it into a huge row count.
            if (n < 0) {
                result = fail(&b->state, msg::processing, 0, "Ccitt error code %d.", n);
                break;
            }
            v.consumed += static_cast<std::uint32_t>(n);
            op.rows_done += n;
            if (op.scanlines != 0 && op.rows_done >= op.scanlines) break;
        }
        // While suspended the codec still waits for output room, so the end of the image is not
        // decided yet.
        if (result == 1 && !suspended(op)) {
            bool all_used = true;
            for (unsigned k = 0; k < ni; ++k) all_used = all_used && in[k].consumed >= in[k].total;
            if (op.scanlines != 0 && op.rows_done >= op.scanlines) {
                // The header's height was reached, so coding can close without asking whether the
                // input has ended.
                op.stage = stage_closing;
            } else if (all_used && input_ended(b)) {
                // An ended input is too short when the height is fixed. With an open height, the
                // end of the input is what sets the end of the image.
                if (op.scanlines != 0)
                    result = fail(&b->state, msg::processing, 0,
                                  "Ccitt error: the input image ended at row %d of %d.",
                                  op.rows_done, op.scanlines);
                else
                    op.stage = stage_closing;
            }
        }
    }
    if (result == 1 && op.stage == stage_closing) {
        if (f.postEncode(&f) != 1) {
            // The closing codes can run out of room as well; the stage then stays at closing and
            // the next call goes on with them.
            if (!suspended(op)) result = coding_failure(b);
        } else {
            op.stage = stage_finishing;
        }
    }
    // The last bytes have to be counted in the view before finishOutputImage is called. This also
    // runs after a suspension or an error, so what was written is always booked.
    book_output(op);
    if (result == 1 && op.stage == stage_finishing) {
        if (b->finishOutputImage != nullptr) b->finishOutputImage(b, 0);
        op.stage = stage_done;
    }
    op.views = nullptr;
    op.view_count = 0;
    return result;
}

int decode_work(QEBase* b, QEBaseChunkView* in, unsigned ni, QEBaseChunkView* out, unsigned no) {
    CcittOp& op = op_of(b);
    QEngCCITTFax& f = op.fax;
    if (op.stage == stage_done) {
        // Bytes after the last row belong to nothing.
        for (unsigned k = 0; k < ni; ++k) in[k].consumed = in[k].total;
        return 1;
    }
    op.views = in;
    op.view_count = ni;
    op.view_at = 0;
    // Pointers from the last call refer to views that are gone. Nothing is lost by clearing them,
    // because the codec copied that input, and a zero count makes it ask supply again.
    f.position = nullptr;
    f.count = 0;
    int result = 1;
    // A suspension is a wait only while more input can come.
    auto stalled = [&] {
        bool all_used = true;
        for (unsigned k = 0; k < ni; ++k) all_used = all_used && in[k].consumed >= in[k].total;
        return all_used && input_ended(b);
    };
    if (op.stage == stage_setup) {
        if (f.preDecode(&f) != 1) {
            // A suspension with input still to come leaves the stage at setup for another try.
            // Once the input is used up and ended, no coded row can follow, so it becomes an
            // error.
            if (!suspended(op) || stalled())
                result = fail(&b->state, msg::processing, 0, "Ccitt error: no coded rows found.");
        } else {
            op.stage = stage_rows;
        }
    }
    if (result == 1 && op.stage == stage_rows) {
        for (unsigned k = 0; k < no; ++k) {
            QEBaseChunkView& v = out[k];
            if (v.consumed >= v.total) continue;
            const std::size_t room = std::size_t{v.total - v.consumed} * op.out_unit;
            // Whole rows alone are decoded. With 216-byte rows and 1000 bytes of room, 4 rows fit
            // and 136 bytes stay free. The second limit keeps the byte count passed to the codec
            // within an int.
            const std::size_t rows =
                std::min<std::size_t>(room / std::size_t(op.row_bytes), std::size_t(INT_MAX / op.row_bytes));
            if (rows == 0) break;
            const int n = f.decodeRows(&f, v.data + std::size_t{v.consumed} * op.out_unit,
                                       static_cast<int>(rows * std::size_t(op.row_bytes)));
            // Rows are turned into view units: 4 rows of 216 bytes count as 4 when the unit is a
            // row and as 864 when it is a byte.
            v.consumed += static_cast<std::uint32_t>(std::size_t(n) * std::size_t(op.row_bytes) /
                                                     op.out_unit);
            op.rows_done += n;
            // The rows decoded before the failure are already booked, so the message names the row
            // actually reached.
            if (f.flags & QENG_CCITT_FAILED) {
                result =
                    fail(&b->state, msg::processing, 0, "Ccitt error at row %d.", op.rows_done);
                break;
            }
            if (suspended(op)) {
                if (stalled())
                    result = fail(&b->state, msg::processing, 0,
                                  "Ccitt error: the coded data ended at row %d of %d.",
                                  op.rows_done, op.scanlines);
                break;
            }
            // This test stands before the one for a short answer, so a complete image is not taken
            // for coded data that ended early.
            if (op.scanlines != 0 && op.rows_done >= op.scanlines) break;
            if (std::size_t(n) < rows) {
                // Neither waiting nor failed: the codec met the end of the coded data
                // (an EOFB, or its height) before the rows the header promises.
                if (op.scanlines == 0 || op.rows_done < op.scanlines)
                    result = fail(&b->state, msg::processing, 0,
                                  "Ccitt error: the coded data ended at row %d of %d.",
                                  op.rows_done, op.scanlines);
                break;
            }
        }
        if (result == 1 && op.scanlines != 0 && op.rows_done >= op.scanlines)
            op.stage = stage_finishing;
    }
    if (result == 1 && op.stage == stage_finishing) {
        // Coded bytes left after the last row are marked as used, since nothing will read them.
        for (unsigned k = 0; k < ni; ++k) in[k].consumed = in[k].total;
        if (b->finishOutputImage != nullptr) b->finishOutputImage(b, 0);
        op.stage = stage_done;
    }
    op.views = nullptr;
    op.view_count = 0;
    return result;
}

int work(QEBase* b, QEBaseChunkView* in, unsigned ni, QEBaseChunkView* out, unsigned no) {
    CcittOp& op = op_of(b);
    // The workers read this flag as the outcome of the present call. Left over from the last one,
    // it would keep encode_work from coding any rows.
    op.fax.flags &= ~QENG_CCITT_SUSPENDED;
    return op.decode ? decode_work(b, in, ni, out, no) : encode_work(b, in, ni, out, no);
}

// The order must match the list of targets given to parse_args in init, which pairs the two by
// position.
const char* const ccitt_args[] = {"input:h", "g3:",       "g32d:", "g4:",
                                  "decode:",  "fillbits:", "stats:", nullptr};
const char* const ccitt_colour_spaces[] = {"graylinear", "multipart", nullptr};
const int ccitt_depths[] = {1, -1};
const char* const ccitt_categories[] = {"codec", nullptr};

int init(CcittOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    b->workCallback.scisco = work;

    int has_input = 0, stats = 0, g3 = 0, g32d = 0, g4 = 0, fillbits = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, ccitt_args,
                          {{&has_input, &input}, {&g3}, {&g32d}, {&g4}, {&op.decode}, {&fillbits},
                           {&stats}}) != 1)
        return refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return refuse(st, msg::headers, "Requires only one input header.");
    if (const int r = codecop::load_stack(st, in, op.comp.slot()); r != 1) return r;
    // The sample layout is checked for uncompressed input alone. The sum is made in 64 bits so
    // that large counts cannot wrap around to 1.
    if (in->compression == 0) {
        if (std::uint64_t{in->imageParts} + in->maskParts + in->extraParts != 1)
            return refuse(st, msg::input_format, "Error image must only have one separation.");
        if (in->bitsPerSample[0] != 1)
            return refuse(st, msg::input_format, "Error image must 1 bit per separation.");
    }
    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return refuse(st, msg::allocation, "Error copying input header.");

    if (op.decode) {
        int code = 0;
        // Decoding takes the method from the compression record removed here, and the three flags
        // below replace whatever the caller passed for them.
        if (QEngPopCompressionData(op.comp.get(), &code, nullptr) != 1)
            return refuse(st, msg::input_format, "Error removing compression information.");
        g3 = code == QENG_COMP_CCITT_G3;
        g4 = code == QENG_COMP_CCITT_G4;
        g32d = code == QENG_COMP_CCITT_G3_2D;
        if (!g3 && !g4 && !g32d)
            return refuse(st, msg::input_format, "Input is not compressed with CCITT.");
    } else {
        if (in->compression != 0)
            return refuse(st, msg::input_format,
                          "CCITT compression requires an uncompressed input.");
        // Two-dimensional Group 3 wins over plain Group 3, and Group 4 is used when neither is
        // asked for.
        const int code = g32d ? QENG_COMP_CCITT_G3_2D
                         : g3 ? QENG_COMP_CCITT_G3
                              : QENG_COMP_CCITT_G4;
        if (QEngPushCompressionData(op.comp.get(), code, nullptr) != 1)
            return imgforge::compdata::push_failed(st);
    }
    // The stack is saved after the pop or push, because the test of the output's compression
    // further down depends on what is left on it.
    if (QEngSaveCompressionData(out, op.comp.get()) != 1)
        return imgforge::compdata::save_failed(st);

    const std::uint32_t pixels = in->dims[0];
    const std::uint32_t scanlines = opkit::dimension(*in, 1);
    // The limit keeps pixels + 7 from wrapping and lets both sizes fit the codec's int fields.
    if (pixels == 0 || pixels > 0x7ffffff0u || scanlines > INT_MAX)
        return refuse(st, msg::input_format, "Error image size is out of range.");
    // Rounds up to whole bytes: 1728 pixels take 216 bytes and 1729 take 217.
    const std::uint32_t packed = (pixels + 7) / 8;
    op.scanlines = static_cast<int>(scanlines);
    if (op.decode) {
        op.row_bytes = static_cast<int>(packed);
        op.in_unit = 1;
    } else {
        op.row_bytes = static_cast<int>(in->bytesPerLine[0]);
        if (in->bytesPerLine[0] < packed || in->bytesPerLine[0] > INT_MAX)
            return refuse(st, msg::input_format,
                          "Error line bytes do not hold the image's pixels.");
        // One unit is one source line with its padding. A 1728-pixel line stored in 220 bytes
        // advances by 220, although 216 hold pixels.
        op.in_unit = in->bytesPerLine[0];
    }
    if (out->compression != 0) {
        // Output that is still compressed is a byte stream without rows, so its views count single
        // bytes.
        op.out_unit = 1;
        out->minimumChunk = static_cast<std::uint32_t>(op.in_unit);
        out->preferredChunk = 32768;
    } else {
        // The output is no longer compressed, so it cannot keep the interleave value that marks
        // compressed data.
        if (out->interleave == QENG_INTERLEAVE_COMPRESSION) out->interleave = QENG_INTERLEAVE_PIXEL;
        out->bytesPerLine[0] = packed;
        out->bitsPerSample[0] = 1;
        op.out_unit = packed;
        out->minimumChunk = packed;
        // The preferred chunk is 32 rows. Above 134217727 bytes per row the product would wrap in
        // 32 bits, so the largest value is used instead.
        out->preferredChunk = packed > 0xffffffffu / 32 ? 0xffffffffu : 32 * packed;
    }

    QEngCCITTFax& f = op.fax;
    f.width = static_cast<int>(pixels);
    // With an open height the codec gets the largest int, so that its own row limit does not end
    // the image.
    f.height = op.scanlines != 0 ? op.scanlines : INT_MAX;
    f.bitsPerSample = 1;
    f.rowBytes = op.row_bytes;
    // Two-dimensional coding is a variant of Group 3 and is switched on by an option below, not by
    // a group of its own.
    f.flags = g32d || g3 ? QENG_CCITT_GROUP3 : QENG_CCITT_GROUP4;
    if (op.decode) f.flags |= QENG_CCITT_DECODE;
    if (fillbits && !op.decode) f.groupOptions |= QENG_CCITT_FILLBITS;
    if (g32d) {
        f.groupOptions |= QENG_CCITT_2D;
        f.resolution = 300;
        f.resolutionUnit = 2;
    }
    // The callbacks cast this pointer back to CcittOp, so the record must stay at its address
    // while the codec is in use.
    f.userData = &op;
    if (op.decode)
        f.supply = supply;
    else
        f.drain = drain;
    if (QEngCCITTFaxInit(&f) != 1)
        return refuse(st, msg::processing, "Failed to initialize CCITTFaxInit.");
    // The size, group and callback fields have to be filled in before the codec is initialised,
    // and the setup for the chosen direction follows that.
    const int set_up = op.decode ? f.setupDecode(&f) : f.setupEncode(&f);
    if (set_up != 1) return refuse(st, msg::processing, "Failed to initialize CCITTFaxInit.");
    return QEBase_SCISCO(b, in, out, 0);
}

}  // namespace

extern "C" IMGFORGE_API int QEngCcitt(QEngArgv argv, QEngState** state) {
    return opkit::run_op<CcittOp>(state, "ccitt", {begin_image},
                                  [&](CcittOp& op) { return init(op, argv); });
}

// A const object at namespace scope is private to its source file by default; extern lets the
// family's operation list refer to it.
extern const QEngFuncDesc ccitt_descriptor =
    opkit::Describe("ccitt", "QEngCcitt", QEngCcitt)
        .args(ccitt_args)
        .color_spaces(ccitt_colour_spaces)
        .bit_depths(ccitt_depths)
        .synchronous(false)
        .about("CCITT G3 and G4 compression/decompression",
               "file://${QE_RELEASE}/doc/xml/qeng/ccitt.xml")
        .categories(ccitt_categories);

}  // namespace imgforge
