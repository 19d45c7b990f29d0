// The stream-coder kit: the work routine and output sizing shared by the operations that
// run a byte-stream codec (LZW, deflate, CCITT) on the single-chunk shape.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/headers/compression_data.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_compdata.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_shape.h"

namespace imgforge::codecop {

// Where a byte-stream coder stands between the views of one image. A raster side counts
// its views in lines of line_bytes, a coded side in bytes (line_bytes 1); partial is the
// part of a line already moved, kept (held) until the rest follows.
struct Sides {
    std::size_t in_line_bytes = 1;
    std::size_t out_line_bytes = 1;
    std::size_t in_partial = 0;
    std::size_t out_partial = 0;
    bool ended = false;  // the coded stream of this image is complete
    // Decoding to a raster of a fixed line count: the lines it must have, and those made.
    std::uint64_t out_lines_expected = 0;
    std::uint64_t out_lines_done = 0;
};

// Forgets the image that ended, so the next image starts a fresh stream.
inline void restart(Sides& s) {
    s.in_partial = s.out_partial = 0;
    s.ended = false;
    s.out_lines_done = 0;
}

// Frees a coder's copy of the header's compression stack and leaves it null.
inline void free_stack(QEngCompressionData*& comp) {
    if (comp != nullptr) comp->free(comp);
    comp = nullptr;
}

inline void free_compression_data(QEngCompressionData* comp) { comp->free(comp); }
// A coder's copy of the header's compression stack, owned by its record.
using Stack = opkit::Handle<QEngCompressionData, free_compression_data>;

struct Step {
    std::size_t used = 0;      // input bytes taken
    std::size_t produced = 0;  // output bytes written
    int status = 0;            // 0 more to come, 1 end of the stream, -1 failed (message set)
};

// Books bytes moved on one view; returns nothing, the view's counts say it all.
inline void book(QEBaseChunkView& v, std::size_t& partial, std::size_t line_bytes,
                 std::size_t moved) {
    const std::size_t all = partial + moved;
    v.consumed += static_cast<std::uint32_t>(all / line_bytes);
    partial = all % line_bytes;
    v.held = partial != 0 ? 1u : 0u;
}

// The work routine shared by the stream coders on the single-chunk shape: hands the coder
// the first unused input and the first free output, books what moved, and ends the output
// image when the coder reports the end of its stream. Each round moves bytes or returns,
// so the loop ends; a coder that moves nothing on the image's last input has stalled.
template <class Coder>
int move_stream(QEBase* b, Sides& s, QEBaseChunkView* in, unsigned ni, QEBaseChunkView* out,
                unsigned no, const char* stall_text, Coder&& code) {
    if (s.ended) {
        // Bytes behind the end of the coded stream belong to nothing.
        for (unsigned k = 0; k < ni; ++k) in[k].consumed = in[k].total, in[k].held = 0;
        return 1;
    }
    for (;;) {
        unsigned i = 0, o = 0;
        while (i < ni && in[i].consumed >= in[i].total) ++i;
        while (o < no && out[o].consumed >= out[o].total) ++o;
        int image_ended = 0;
        if (b->inputImageEnded != nullptr) b->inputImageEnded(b, 0, &image_ended);
        const bool last = image_ended != 0 && (i + 1 >= ni);
        const std::uint8_t* src = nullptr;
        std::size_t src_n = 0;
        if (i < ni) {
            const std::size_t start = std::size_t{in[i].consumed} * s.in_line_bytes + s.in_partial;
            src = in[i].data + start;
            src_n = std::size_t{in[i].total} * s.in_line_bytes - start;
        }
        if ((!last && src_n == 0) || o >= no) return 1;
        const std::size_t start = std::size_t{out[o].consumed} * s.out_line_bytes + s.out_partial;
        std::uint8_t* dst = out[o].data + start;
        std::size_t dst_n = std::size_t{out[o].total} * s.out_line_bytes - start;
        bool raster_full = false;
        if (s.out_lines_expected != 0) {
            // Room past the raster's last line is no room: what a coder would decode there
            // belongs to no line.
            const std::uint64_t made = s.out_lines_done * s.out_line_bytes + s.out_partial;
            const std::uint64_t raster = s.out_lines_expected * s.out_line_bytes;
            raster_full = made >= raster;
            dst_n = static_cast<std::size_t>(std::min<std::uint64_t>(dst_n, raster_full ? 0 : raster - made));
        }
        const Step r = code(src, src_n, dst, dst_n, last);
        if (r.status < 0) return 0;
        // A coder that needs room once the raster is whole holds more lines than the image.
        if (raster_full && r.status == 0 && src_n > 0 && r.used == 0 && r.produced == 0)
            return fail(&b->state, msg::processing, 0, "The coded stream continues past the image's end.");
        if (i < ni) book(in[i], s.in_partial, s.in_line_bytes, r.used);
        const std::uint32_t lines_before = out[o].consumed;
        book(out[o], s.out_partial, s.out_line_bytes, r.produced);
        s.out_lines_done += out[o].consumed - lines_before;
        if (r.status == 0 && s.out_lines_expected != 0 && s.out_lines_done == s.out_lines_expected &&
            out[o].consumed > lines_before) {
            // The raster is complete, but what ends the coded stream (the deflate checksum,
            // the LZW end code) is still to be read: a shape that saw the image's last line
            // would end the image without it, and a wrong or missing end would pass. The
            // last line stays held, written but not given, until the stream ends; the coder
            // is then called with no room, where nothing it decodes can be written.
            --out[o].consumed;
            --s.out_lines_done;
            s.out_partial = s.out_line_bytes;
            out[o].held = 1;
        }
        if (r.status == 1) {
            s.ended = true;
            // A stream that ends short of the image, or inside a line, has lost data.
            if (s.out_partial != 0 ||
                (s.out_lines_expected != 0 && s.out_lines_done < s.out_lines_expected))
                return fail(&b->state, msg::processing, 0,
                            "The coded stream ended at line %llu of %llu (%zu bytes over).",
                            static_cast<unsigned long long>(s.out_lines_done),
                            static_cast<unsigned long long>(s.out_lines_expected), s.out_partial);
            if (b->finishOutputImage != nullptr) b->finishOutputImage(b, 0);
            return 1;
        }
        if (r.used == 0 && r.produced == 0)
            return last ? fail(&b->state, msg::processing, 0, "%s", stall_text) : 1;
    }
}

// Bytes per line of a header's raster: 1 for coded data; the first separation's line for
// pixel interleave, else the lines of every part together.
inline std::size_t line_bytes_of(const QEngHeaderStruct* h) {
    if (h->compression != 0) return 1;
    return static_cast<std::size_t>(opkit::line_bytes_of(*h));
}

// Sets the output side of a coder and the output header's chunk sizes: bytes for coded
// output (sized after the input's chunks), whole lines for a raster, whose line count a
// decoder must then deliver when its format names one. False when the raster's lines hold
// no bytes or too many.
inline bool size_output(Sides& s, const QEngHeaderStruct* in, QEngHeaderStruct* out) {
    if (out->compression != 0) {
        s.out_line_bytes = 1;
        out->minimumChunk = 1024;
        std::uint64_t pref = in->preferredChunk;
        if (pref == 0) pref = in->compression != 0 ? 32768 : 32 * std::uint64_t{s.in_line_bytes};
        out->preferredChunk = pref > 0x7fffffffu ? 0x7fffffffu : static_cast<std::uint32_t>(pref);
        return true;
    }
    s.out_line_bytes = line_bytes_of(out);
    if (s.out_line_bytes == 0 || s.out_line_bytes > 0x7fffffffu / 32) return false;
    out->minimumChunk = static_cast<std::uint32_t>(s.out_line_bytes);
    if ((out->type == QENG_HDR_TYPE_INTERNAL || out->type == QENG_HDR_TYPE_IMAGE_EXT ||
         out->type == QENG_HDR_TYPE_INFO) &&
        out->dimCount >= 2)
        s.out_lines_expected = out->dims[1];
    out->preferredChunk = static_cast<std::uint32_t>(32 * s.out_line_bytes);
    return true;
}

// Loads the compression stack of in into *comp: 1, or the refusal every coder gives, under
// QE-06 with the out-of-memory result when memory ran out, else under QE-04 (code -1).
inline int load_stack(QEngState* st, QEngHeaderStruct* in, QEngCompressionData** comp) {
    constexpr const char* text = "Error loading compression information from header.";
    const int r = compdata::load(in, comp);
    if (r < 0) return fail(st, msg::allocation, 0, "%s", text);
    return r == 1 ? 1 : opkit::refuse(st, msg::input_format, text);
}

// The first half of a coder's init, once its arguments are checked: loads the input's
// compression stack into *comp, sizes the input side and copies the input as the output
// header. 1, or the refusal (code -1).
inline int open_coder(QEngState* st, opkit::OpHead& head, QEngCompressionData** comp, Sides& s,
                      QEngHeaderStruct* in) {
    if (const int r = load_stack(st, in, comp); r != 1) return r;
    s.in_line_bytes = line_bytes_of(in);
    if (s.in_line_bytes == 0) return opkit::refuse(st, msg::input_format, "Input lines hold no bytes.");
    if (opkit::copy_out_header(head, in) == nullptr)
        return opkit::refuse(st, msg::allocation, "Error copying input header.");
    return 1;
}

// The second half, once the stack has been pushed or popped: saves it to the output
// header, sizes the output side and sets up the single-chunk shape. The init's result.
inline int start_coder(opkit::OpHead& head, QEngCompressionData* comp, Sides& s,
                       QEngHeaderStruct* in) {
    QEngState* st = &head.base.state;
    QEngHeaderStruct* out = head.out_header;
    if (QEngSaveCompressionData(out, comp) != 1)
        return imgforge::compdata::save_failed(st);
    if (!size_output(s, in, out))
        return opkit::refuse(st, msg::input_format, "Output lines hold no bytes or too many.");
    const int r = QEBase_SCISCO(&head.base, in, out, 0);
    return r == 1 ? 1 : r;
}

}  // namespace imgforge::codecop
