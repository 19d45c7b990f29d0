// colorize and color2bw: colour edits driven by lightness. Exports the init points
// QEngColorize and QEngColor2BW.
//
// colorize tints an 8-bit image: a pixel's luminance picks a colour on the line from a
// background colour (luminance 0) to a foreground colour (255), inside a window or outside
// it. The luminance comes from crop, interleave and cspace started by name and fed the
// chunk in batches inside the process call; the colour mathematics is done once at init on
// the 256 levels (through cspace), so a pixel then costs one table lookup a part. A mapped
// image has its colormap tinted instead and its indices pass unchanged.
//
// color2bw turns a colour image into one lightness plane in which colours of about the same
// lightness stay apart: each pixel's lightness is pushed away from its neighbourhood's by
// how much its colour differs from the neighbourhood's. The lightness space comes from
// changespace, pad and interleave, the neighbourhood from filter or smartfilter, the
// difference from math (128 + sample - filtered sample); both images are gathered whole in
// smart buffers and the result goes out once, as one chunk of every line.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/colour/colormap.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "ops/colour/chained.h"
#include "flow/inner_chain.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colorenc.h"
#include "qeng_colormap.h"
#include "qeng_hdrmgr.h"
#include "qeng_messages.h"
#include "qeng_sb.h"
#include "qeng_state.h"

namespace imgforge::colour_ops {
namespace {

// Tested in the output chunk's flags by colorize_process: when it is set and the buffer offered is
// large enough, the tinted lines are written there.
constexpr int consumer_buffer = 0x40;
constexpr int flag_in_place = 1;
constexpr int flag_converter = 8;
// The luminance chain is fed at most this many lines a call, so its buffers stay small
// whatever chunk the producer hands over.
constexpr int batch_lines = 8;
// The working colour buffer of a colormap tint.
constexpr int max_map_entries = 256;
// Empty calls the chains get to give up lines they still hold; each gives what it has as
// soon as it can, so this only bounds a stuck one.
constexpr int idle_calls = 4;

using chained::refuse_text;

// Wraps a step's message, as in SubState[text], with "Unspecified" standing in for an empty one so
// that the brackets are not left bare.
std::string sub_state(const QEngState* sub) {
    const std::string m = inner::message_of(sub);
    return "SubState[" + (m.empty() ? std::string("Unspecified") : m) + "]";
}

// A step that did not start: no_state_text when it made no state, else SubState.
int not_started(QEngState* st, const char* name, int started, const QEngState* sub, const std::string& no_state_text) {
    return chained::start_failed(st, name, started, sub, sub != nullptr ? sub_state(sub) : no_state_text);
}

// The failure of a chain's process call: its step's own message, else fallback.
int chain_failed(QEngState* st, int r, const QEngState* step, const std::string& fallback) {
    const std::string m = inner::message_of(step);
    return chained::process_failed(st, r, step, m.empty() ? fallback : m);
}

// Converts n colours of 8-bit samples (colour after colour, parts_of(from) bytes each)
// from space from into space to through "cspace", given them as an image one pixel wide
// and n lines high. 1 with out holding parts_of(to) bytes a colour, or the refusal's code.
int convert_colours(QEngState* st, QEngColor from, QEngColor to, const std::vector<std::uint8_t>& in, int n,
                    std::vector<std::uint8_t>& out) {
    // Both spaces must have a known number of parts, and in must hold n whole colours, because the
    // step is handed the vector's bytes directly with no further length test.
    const int from_parts = QEngGetImageParts(from), to_parts = QEngGetImageParts(to);
    if (from_parts < 1 || to_parts < 1 || in.size() < std::size_t(n) * std::size_t(from_parts))
        return opkit::refuse(st, msg::input_format, "Can not convert colours of this colour space.");
    // The header describes the colours as an image one pixel wide. At that width a
    // scanline-interleaved line is just the colour's bytes in part order, so the vector serves as
    // image data without rearranging.
    QEngGenericHeader h{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
    QEngInitGenericHeader(hs);
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.dimCount = 2;
    h.dims[0] = 1;
    h.dims[1] = std::uint32_t(n);
    h.interleave = QENG_INTERLEAVE_SCANLINE;
    h.compression = 0;
    h.photometry = from;
    h.imageParts = std::uint32_t(from_parts);
    for (int p = 0; p < from_parts; ++p) {
        h.bitsPerSample[p] = 8;
        h.bytesPerLine[p] = 1;
    }
    h.minimumChunk = std::uint32_t(from_parts);
    // The whole list is offered as one chunk: 256 RGB colours make 768 bytes in 256 lines.
    h.preferredChunk = std::uint32_t(from_parts * n);
    QEngHeaderStruct* list[2] = {hs, nullptr};
    const char* space = QEngClr2Str(to);
    inner::ArgList args;
    args.add("input:h", {list}).add("outspace:s", {space});
    // The colours go back into the image's own space; converting into device colour is
    // gated as a caller's choice, which this is not.
    if (to == QENG_COLOR_DEVICE_RGB || to == QENG_COLOR_DEVICE_CMY || to == QENG_COLOR_DEVICE_CMYK) args.add("expert:");
    QEngState* made = nullptr;
    const int started = QEngCallInitByName("cspace", args.argv(), &made);
    // The state gets its owner before the result is looked at, so a start that failed but still
    // made a state releases it on return.
    inner::InnerPtr sub(made);
    if (started != 1) return not_started(st, "cspace", started, made, "Error invoking QEngChangespace");
    const QEngHeaderStruct* oh = made->outHeaders != nullptr ? made->outHeaders[0] : nullptr;
    // More parts than the target space needs are accepted; the copy loop takes the first to_parts
    // of them and ignores the rest.
    if (oh == nullptr || oh->imageParts < std::uint32_t(to_parts))
        return refuse_text(st, "SubState[Unspecified]");
    // The output layout is the step's choice, so each part's place in a line is worked out from
    // its header. With pixel interleave part p is byte p; with scanline interleave it follows the
    // bytes of the parts before it.
    std::size_t offsets[QENG_HDR_MAX_PARTS] = {};
    const unsigned all = std::min<unsigned>(oh->imageParts + oh->maskParts + oh->extraParts, QENG_HDR_MAX_PARTS);
    for (unsigned p = 0; p < all; ++p) {
        if (oh->bitsPerSample[oh->interleave == QENG_INTERLEAVE_PIXEL ? 0 : p] != 8)
            return refuse_text(st, "SubState[Unspecified]");
        offsets[p] = oh->interleave == QENG_INTERLEAVE_PIXEL ? p : static_cast<std::size_t>(opkit::bytes_before(*oh, p));
    }
    // The step's own line length, padding included, which is the stride for walking its output and
    // can be larger than to_parts.
    const std::size_t line = oh->interleave == QENG_INTERLEAVE_PIXEL ? oh->bytesPerLine[0]
                                                                      : static_cast<std::size_t>(opkit::bytes_before(*oh, all));
    // The loop below divides the bytes received by this length.
    if (line == 0) return refuse_text(st, "SubState[Unspecified]");

    out.assign(std::size_t(n) * std::size_t(to_parts), 0);
    int done = 0;
    void* data = const_cast<std::uint8_t*>(in.data());
    int bytes = n * from_parts, lines = n;
    // The first pass hands over the colours and later passes are empty calls that draw out what
    // the step still holds. idle counts passes in a row without a usable line, so four of them end
    // the loop.
    for (int idle = 0; done < n && idle < idle_calls;) {
        void* got = nullptr;
        int got_bytes = 0, got_lines = 0;
        const int r = QEngProcessSISO(made, data, bytes, lines, &got, &got_bytes, &got_lines);
        if (r != 1 && r != 2) {
            // Running out of memory is thrown as bad_alloc, so it is not reported as an ordinary
            // message of the step.
            if (chained::ran_out(r, made)) throw std::bad_alloc();
            return refuse_text(st, sub_state(made));
        }
        data = nullptr;
        bytes = lines = 0;
        // Counts a line only if its bytes are there: four lines announced with 10 bytes of 3-byte
        // lines give three.
        const int usable = std::min(got_lines, line > 0 ? int(std::size_t(std::max(got_bytes, 0)) / line) : 0);
        for (int k = 0; k < usable && done < n; ++k, ++done) {
            const auto* src = static_cast<const std::uint8_t*>(got) + std::size_t(k) * line;
            for (int p = 0; p < to_parts; ++p) out[std::size_t(done) * std::size_t(to_parts) + std::size_t(p)] = src[offsets[p]];
        }
        idle = usable > 0 ? 0 : idle + 1;
    }
    // Callers index out for n colours, so a short result is refused and not left with zeros at its
    // end.
    if (done < n) return refuse_text(st, "SubState[Unspecified]");
    return 1;
}

// d samples of a colour: the given values (the last repeated, limited to a byte), or the
// space's own black or white at 8 bits.
std::vector<std::uint8_t> colour_of(const opkit::List<int>& given, bool has, QEngColor space, int d, bool white) {
    // The fill of 0 or 255 stands if the library has no black or white for the space. The vector
    // has at least one entry even when d is not positive.
    std::vector<std::uint8_t> c(std::size_t(std::max(d, 1)), white ? 255 : 0);
    if (has && !given.empty()) {
        // With three parts, the values 200 and 300 become 200, 255, 255: 300 is limited to 255 and
        // then repeated for the third part.
        for (int k = 0; k < d; ++k) c[std::size_t(k)] = std::uint8_t(std::clamp(given[std::min(k, given.count() - 1)], 0, 255));
    } else {
        std::uint8_t v[QENG_HDR_MAX_PARTS] = {};
        const int got = white ? QEngGetWhiteColor(space, 8, v) : QEngGetBlackColor(space, 8, v);
        if (got != 0)
            for (int k = 0; k < d && k < QENG_HDR_MAX_PARTS; ++k) c[std::size_t(k)] = v[k];
    }
    return c;
}

// ---------------- colorize ----------------

const char* const colorize_args[] = {"background:#i", "foreground:#i", "window:wi", "fwindow:wf",
                                     "outside:",      "debug:",        "input:h",   nullptr};
// Three layouts: mapped images of whatever depth, scanline images whose image parts are 8-bit, and
// pixel-interleaved ones where mask and extra parts must be 8-bit too. colorize_init tests the
// same rules itself.
const char* const colorize_formats[] = {
    "image(*) mask(*) omega(*) photometry(buildmap.*) pad(*)",
    "image(8) mask(*) omega(*) uniform(image) interleave(scanline) photometry(*) pad(*)",
    "image(8) mask(8) omega(8) interleave(pixel) photometry(*) pad(*)", nullptr};
const char* const colorize_categories[] = {"colorizers", nullptr};

// The chunk part must stay the first member, since colorize_of turns the engine's state pointer
// straight into a ColorizeOp. Init fills the geometry, tables and chain; the process calls change
// lum, lum_used and lines_done.
struct ColorizeOp {
    opkit::ChunkOp c;
    inner::Chain chain;
    // Set when the tint went into the colormap: the process call then passes its chunks through,
    // and neither chain nor tables are set up.
    bool mapped;
    bool outside;
    bool pixel;                 // pixel interleave: one separation of every part
    QEngWin win;                // in stored line order
    bool crop;                  // the luminance covers the window only
    bool tint_any;              // some pixel is tinted
    std::uint32_t width, height;
    unsigned d;                 // image parts tinted
    unsigned parts;             // all parts of a pixel (pixel interleave)
    std::size_t line_bytes;
    std::size_t offsets[QENG_HDR_MAX_PARTS];  // scanline: each part's place in a line
    // Entry k * 256 + g is the sample of part k for luminance g, so a tint reads one run of 256
    // bytes per part.
    std::vector<std::uint8_t> tables;          // d tables of 256 entries
    // The width is in pixels of the window or the image; the line length can be larger and is the
    // step through lum.
    std::size_t lum_width, lum_line_bytes;
    // A queue: feed_luminance appends at the end and colorize_process takes lines from lum_used
    // on. What is still unread is lum.size() - lum_used bytes.
    std::vector<std::uint8_t> lum;  // luminance lines come but not yet used
    std::size_t lum_used;           // bytes of lum used
    // Image lines dealt with by earlier calls, and so the row number of the first line of the next
    // chunk.
    std::uint32_t lines_done;
};

ColorizeOp& colorize_of(QEngState* st) { return *std::launder(reinterpret_cast<ColorizeOp*>(st)); }

// The end of the window is summed in 64 bits, so a large offset plus height cannot overflow. An
// empty window contains no row.
bool in_window_rows(const ColorizeOp& op, std::uint32_t y) {
    return op.win.height > 0 && std::int64_t(y) >= op.win.y && std::int64_t(y) < std::int64_t(op.win.y) + op.win.height;
}

// Tints pixels [x0, x1) of the output line dst (a copy of the input line) through the
// tables by the luminance line lum, whose pixel 0 is image pixel lum_x0.
void tint(const ColorizeOp& op, std::uint8_t* dst, const std::uint8_t* lum, std::size_t lum_x0, std::size_t x0,
          std::size_t x1) {
    // An empty span is legal and common: with the window at the left edge, the strip to its left
    // has x0 and x1 both 0.
    if (x1 <= x0) return;
    // The inner loop writes the first d samples of a pixel and steps over the others, so mask and
    // extra samples keep the values copied from the input.
    if (op.pixel) {
        const std::size_t stride = op.parts;
        for (unsigned k = 0; k < op.d; ++k) {
            const std::uint8_t* t = op.tables.data() + std::size_t(k) * 256;
            // The luminance index is shifted by lum_x0: for a crop starting at pixel 100, image
            // pixel 103 uses luminance byte 3.
            for (std::size_t x = x0; x < x1; ++x) dst[x * stride + k] = t[lum[x - lum_x0]];
        }
        return;
    }
    for (unsigned k = 0; k < op.d; ++k) {
        const std::uint8_t* t = op.tables.data() + std::size_t(k) * 256;
        std::uint8_t* out = dst + op.offsets[k];
        const std::uint8_t* l = lum - lum_x0;
        for (std::size_t x = x0; x < x1; ++x) out[x] = t[l[x]];
    }
}

// Feeds lines [0, lines) of the chunk through the luminance chain, batch by batch, and
// keeps what comes out.
int feed_luminance(ColorizeOp& op, const std::uint8_t* data, int lines, int flags) {
    // push replaces the piece it is given with what leaves the last step, so the same variable
    // carries a batch in and its luminance out. The lines that come out need not match those that
    // went in.
    QEngState* st = &op.c.state;
    auto keep = [&](const inner::Piece& p) {
        if (p.data == nullptr || p.lines <= 0) return;
        // Whole lines are kept; a rest shorter than lum_line_bytes is dropped, so the queue stays
        // aligned to lines.
        const std::size_t n = std::min(std::size_t(p.lines), std::size_t(std::max(p.bytes, 0)) / op.lum_line_bytes);
        const auto* s = static_cast<const std::uint8_t*>(p.data);
        op.lum.insert(op.lum.end(), s, s + n * op.lum_line_bytes);
    };
    int k = 0;
    // The body runs once even for zero lines, so an empty call still reaches the chain and can
    // draw out held lines or pass on an end flag.
    do {
        const int n = std::min(batch_lines, lines - k);
        // The caller's flags go with the final batch alone: 20 lines go in as 8, 8 and 4, and the
        // first two carry 0. Sent earlier, an end flag would close the chain before its last
        // lines.
        inner::Piece piece{const_cast<std::uint8_t*>(data) + std::size_t(k) * op.line_bytes,
                           int(std::size_t(n) * op.line_bytes), n, k + n >= lines ? flags & inner::carried_flags : 0};
        if (data == nullptr) piece.data = nullptr;
        std::size_t failed = 0;
        if (const int r = op.chain.push(piece, failed); r != 1)
            return chain_failed(st, r, op.chain.step(failed), msg_text(msg::chunks, "Error getting input chunk."));
        keep(piece);
        k += n;
    } while (k < lines);
    return 1;
}

// The order within a call matters: the chunk goes through the luminance chain first, then each
// line is copied and tinted. The output buffer may be the input buffer, and luminance taken after
// the tint would be that of the tinted colours.
int colorize_process(QEngState* st) {
    return engine_guard(st, [&]() -> int {
        ColorizeOp& op = colorize_of(st);
        const QEngChunk in = op.c.in_chunk;
        QEngChunk& out = op.c.out_chunk;
        // The product is formed in 64 bits before it is compared, so a large line count cannot
        // wrap round and pass the test.
        if (in.lines < 0 || (in.lines > 0 && in.data == nullptr) ||
            std::uint64_t(in.lines) * op.line_bytes > std::uint64_t(std::max(in.bytes, 0)))
            return fail(st, msg::chunks, 0, "Error getting input chunk");
        int lines = in.lines;
        // Lines past the image's height are cut off: with 96 of 100 lines done, a chunk of 8
        // counts as 4.
        if (op.lines_done + std::uint64_t(lines) > op.height) lines = int(op.height - op.lines_done);
        const std::size_t need = std::size_t(lines) * op.line_bytes;
        // The chunk goes out with the input's own data pointer and nothing is copied, because the
        // indices need no change. The call only counts lines and sets the end flag.
        if (op.mapped) {
            out = QEngChunk{};
            out.data = in.data;
            out.bytes = in.bytes;
            out.lines = in.lines;
            op.lines_done += std::uint32_t(std::max(lines, 0));
            out.flags = (in.flags & QENG_CHUNK_LAST) != 0 || op.lines_done >= op.height ? QENG_CHUNK_LAST : 0;
            return 1;
        }
        // The output chunk counts its bytes in an int, so a larger result could not be described.
        if (need > 0x7fffffffu) return fail(st, msg::chunks, 0, "Error setting output chunk");
        std::uint8_t* dst = nullptr;
        int capacity = 0;
        // The consumer's buffer is used if it holds the whole result, otherwise the operation's
        // own. Its address and capacity are read here because out is cleared before it is filled
        // in.
        if ((out.flags & consumer_buffer) != 0 && out.data != nullptr && out.capacity >= 0 &&
            std::size_t(out.capacity) >= need) {
            dst = out.data;
            capacity = out.capacity;
        } else {
            if (!opkit::reserve(op.c, std::max<std::size_t>(need, 1)))
                return fail(st, msg::allocation, 0, "Error setting output chunk.");
            dst = op.c.buffer;
        }
        const auto* src = in.data;
        if (op.tint_any && !op.chain.empty()) {
            if (const int r = feed_luminance(op, src, lines, in.flags); r != 1) return r;
        }
        for (int k = 0; k < lines; ++k) {
            const std::uint32_t y = op.lines_done + std::uint32_t(k);
            const std::uint8_t* s = src + std::size_t(k) * op.line_bytes;
            std::uint8_t* o = dst + std::size_t(k) * op.line_bytes;
            // The whole line is copied first, so padding, masks and pixels that get no tint are
            // already right and tint changes just its span. When both pointers are equal the line
            // is in place, and memcpy must not be given overlapping memory.
            if (o != s) std::memcpy(o, s, op.line_bytes);
            const bool rows = in_window_rows(op, y);
            // With a crop, the chain gives no luminance for rows outside the window, so they must
            // leave the queue alone. Without one, each row has its line and takes it, even if
            // little of the row is tinted.
            if (!op.tint_any || (op.crop && !rows)) continue;
            // The luminance line of this line, drawn out of the chain when it still holds it.
            for (int idle = 0; op.lum.size() - op.lum_used < op.lum_line_bytes && idle < idle_calls; ++idle) {
                // If an empty call brings lines, idle is set to -1 so that the loop's increment
                // makes it 0: four fruitless calls in a row end the wait, not four calls in total.
                const std::size_t before = op.lum.size();
                if (const int r = feed_luminance(op, nullptr, 0, 0); r != 1) return r;
                if (op.lum.size() > before) idle = -1;
            }
            // Going on without a full luminance line would read past the end of the queue.
            if (op.lum.size() - op.lum_used < op.lum_line_bytes)
                return fail(st, msg::chunks, 0, "Error getting input chunk.");
            // Taken after the feeding loop, since appending to lum can move its storage and leave
            // an earlier pointer dangling.
            const std::uint8_t* l = op.lum.data() + op.lum_used;
            op.lum_used += op.lum_line_bytes;
            const std::size_t wx0 = std::size_t(op.win.x), wx1 = wx0 + std::size_t(op.win.width);
            // Tells tint which image pixel the luminance line starts at: the window's left edge
            // after a crop, otherwise pixel 0.
            const std::size_t lx0 = op.crop ? wx0 : 0;
            // Inside mode tints the window's span in its rows. Outside mode tints whole rows above
            // and below the window and two strips beside it: at width 100, a window at 20 of width
            // 30 leaves pixels 0 to 19 and 50 to 99.
            if (!op.outside) {
                if (rows) tint(op, o, l, lx0, wx0, wx1);
            } else if (!rows) {
                tint(op, o, l, 0, 0, op.width);
            } else {
                tint(op, o, l, 0, 0, wx0);
                tint(op, o, l, 0, wx1, op.width);
            }
        }
        // Clearing waits until the queue is fully read, which is cheap because no bytes have to be
        // moved; clear keeps the storage for the next chunk.
        if (op.lum_used > 0 && op.lum_used == op.lum.size()) {
            op.lum.clear();
            op.lum_used = 0;
        }
        // Moved on after the loop, because the row numbers in it are counted from the old value.
        op.lines_done += std::uint32_t(std::max(lines, 0));
        out = QEngChunk{};
        out.data = dst;
        out.bytes = int(need);
        out.lines = lines;
        out.capacity = capacity;
        // The end is marked by the producer's flag or by the last row, whichever comes first, so a
        // producer that does not flag its last chunk still gets a proper end.
        out.flags = (in.flags & QENG_CHUNK_LAST) != 0 || op.lines_done >= op.height ? QENG_CHUNK_LAST : 0;
        return 1;
    });
}

// The chain lives inside the operation, so its steps are ended before end_chunk_op is given the
// state.
int colorize_end(QEngState* st) {
    ColorizeOp& op = colorize_of(st);
    op.chain.end();
    return opkit::end_chunk_op<ColorizeOp>(st);
}

// Tints the output header's colormap: each entry's luminance picks its colour on the line
// from background to foreground.
int tint_colormap(ColorizeOp& op, QEngHeaderStruct* out, const opkit::List<int>& bg, int has_bg,
                  const opkit::List<int>& fg, int has_fg) {
    // Works entry by entry in three conversions: the two end colours to rgbLinear, the map's
    // colours to grey, and the blended colours back to the map's space. The indices of the image
    // are not involved.
    QEngState* st = &op.c.state;
    QEngColormap* loaded = nullptr;
    const int got = colour::load_colormap(out, &loaded);
    struct Free {
        void operator()(QEngColormap* cm) const noexcept {
            if (cm != nullptr && cm->free != nullptr) cm->free(cm);
        }
    };
    // The map is owned from here on, so each later return releases it through its own free
    // function.
    std::unique_ptr<QEngColormap, Free> cm(loaded);
    // A result of -1 is treated as lack of memory; other results besides 1 are refused below as an
    // unreadable map.
    if (got == -1) throw std::bad_alloc();
    int entries = 0, channels = 0;
    const char* model = nullptr;
    if (got != 1 || QEngGetColormapData(cm.get(), &entries, &channels, nullptr, &model, nullptr, nullptr) != 1)
        return opkit::refuse(st, msg::input_format, "Error retrieving colormap.");
    // The working buffer holds 256 colours; a larger map would run past it.
    if (entries > max_map_entries)
        return fail(st, msg::input_format, -1, "Can only tint colormaps of up to %d entries, this one has %d.",
                    max_map_entries, entries);
    // A map that names no colour model is taken as linear RGB.
    const QEngColor space = model != nullptr ? QEngStr2Clr(model) : QENG_COLOR_RGB_LINEAR;
    const int d = QEngGetImageParts(space);
    // The channel count must equal the space's part count: entry is sized by channels, but the
    // loops below index it by d.
    if (entries < 1 || d < 1 || channels != d)
        return opkit::refuse(st, msg::input_format, "Error retrieving colormap.");

    // Background and foreground are joined into one list of two colours so that one conversion
    // does both. In rgb_ends the background is then bytes 0 to 2 and the foreground bytes 3 to 5.
    std::vector<std::uint8_t> ends = colour_of(bg, has_bg != 0, space, d, false);
    const std::vector<std::uint8_t> white = colour_of(fg, has_fg != 0, space, d, true);
    ends.insert(ends.end(), white.begin(), white.end());
    std::vector<std::uint8_t> rgb_ends;
    if (const int r = convert_colours(st, space, QENG_COLOR_RGB_LINEAR, ends, 2, rgb_ends); r != 1) return r;

    std::vector<std::uint8_t> colours(std::size_t(entries) * std::size_t(d));
    std::vector<std::int32_t> entry(static_cast<std::size_t>(channels), 0);
    for (int i = 0; i < entries; ++i) {
        if (QEngGetColormapValue(cm.get(), i, entry.data()) != 1)
            return opkit::refuse(st, msg::input_format, "Error retrieving colormap.");
        // The low byte of each value is kept, which is the sample itself for values from 0 to 255.
        for (int c = 0; c < d; ++c) colours[std::size_t(i) * std::size_t(d) + std::size_t(c)] = std::uint8_t(entry[std::size_t(c)] & 0xff);
    }
    std::vector<std::uint8_t> grey;
    if (const int r = convert_colours(st, space, QENG_COLOR_GRAY_LINEAR, colours, entries, grey); r != 1) return r;
    std::vector<std::uint8_t> tinted(std::size_t(entries) * 3);
    for (int i = 0; i < entries; ++i)
        for (int c = 0; c < 3; ++c) {
            const double b = rgb_ends[std::size_t(c)], f = rgb_ends[3 + std::size_t(c)];
            // Adding 0.5 before the cut rounds to the nearest value: from 20 to 220 at grey 51 the
            // result is 20 + 200 * 51 / 255 = 60. Grey 0 gives the background and 255 the
            // foreground.
            tinted[std::size_t(i) * 3 + std::size_t(c)] = std::uint8_t(std::trunc(b + (f - b) * grey[std::size_t(i)] / 255.0 + 0.5));
        }
    std::vector<std::uint8_t> back;
    if (const int r = convert_colours(st, QENG_COLOR_RGB_LINEAR, space, tinted, entries, back); r != 1) return r;
    for (int i = 0; i < entries; ++i) {
        for (int c = 0; c < d; ++c) entry[std::size_t(c)] = back[std::size_t(i) * std::size_t(d) + std::size_t(c)];
        if (QEngSetColormapValue(cm.get(), i, entry.data()) != 1)
            return opkit::refuse(st, msg::input_format, "Error retrieving colormap.");
    }
    // Written to the output header, the copy made in colorize_init, and not to the caller's input
    // header.
    if (QEngSaveColormap(out, cm.get()) != 1) return opkit::refuse(st, msg::input_format, "Error saving colormap.");
    return 1;
}

// The d tables: the ramp from background to foreground in rgbLinear, in the image's space.
int build_tables(ColorizeOp& op, QEngColor space, const opkit::List<int>& bg, int has_bg, const opkit::List<int>& fg,
                 int has_fg) {
    // Does for the 256 possible luminances what tint_colormap does for map entries. The blend is
    // linear in rgbLinear and is converted afterwards, so the ramp need not be straight in the
    // image's own space.
    QEngState* st = &op.c.state;
    const int d = int(op.d);
    std::vector<std::uint8_t> ends = colour_of(bg, has_bg != 0, space, d, false);
    const std::vector<std::uint8_t> white = colour_of(fg, has_fg != 0, space, d, true);
    ends.insert(ends.end(), white.begin(), white.end());
    std::vector<std::uint8_t> rgb_ends;
    if (const int r = convert_colours(st, space, QENG_COLOR_RGB_LINEAR, ends, 2, rgb_ends); r != 1) return r;
    std::vector<std::uint8_t> ramp(256 * 3);
    for (int g = 0; g < 256; ++g)
        for (int c = 0; c < 3; ++c) {
            const double b = rgb_ends[std::size_t(c)], f = rgb_ends[3 + std::size_t(c)];
            // For level 51, a fifth of the way, a background of 10 and a foreground of 210 give 10
            // + 40 = 50.
            ramp[std::size_t(g) * 3 + std::size_t(c)] = std::uint8_t(std::trunc(b + g * (1.0 / 255) * (f - b) + 0.5));
        }
    std::vector<std::uint8_t> converted;
    if (const int r = convert_colours(st, QENG_COLOR_RGB_LINEAR, space, ramp, 256, converted); r != 1) return r;
    // The conversion gives the parts of one level side by side; this turns them round so that the
    // levels of one part lie together, as tint reads them.
    op.tables.assign(std::size_t(d) * 256, 0);
    for (int g = 0; g < 256; ++g)
        for (int k = 0; k < d; ++k) op.tables[std::size_t(k) * 256 + std::size_t(g)] = converted[std::size_t(g) * std::size_t(d) + std::size_t(k)];
    return 1;
}

// Starts the next luminance step; 1, or the refusal's code.
int start_step(ColorizeOp& op, const char* name, inner::ArgList& args, const std::string& no_state_text) {
    // The chain's size before and after shows whether a failed start left a state behind. If it
    // grew, last() is the failed step and its message is used; if not, no_state_text is.
    std::string message;
    const std::size_t before = op.chain.size();
    const int r = op.chain.start(name, args.argv(), message);
    if (r == 1 && op.chain.last_header() != nullptr) return 1;
    return not_started(&op.c.state, name, r, op.chain.size() > before ? op.chain.last() : nullptr, no_state_text);
}

// Settles the geometry, then either tints the colormap and returns, or checks the sample layout,
// starts the luminance chain and builds the tables. The process call relies on these checks and
// does not repeat them for each line.
int colorize_init(ColorizeOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = "QEngColorize";
    st->endPoint = colorize_end;
    st->flags |= flag_in_place | flag_converter;
    int has_bg = 0, has_fg = 0, outside = 0, debug = 0, has_input = 0;
    opkit::List<int> bg, fg;
    opkit::WindowArgs w;
    void* input = nullptr;
    if (opkit::parse_args(argv, colorize_args,
                          {{&has_bg, &bg},
                           {&has_fg, &fg},
                           {&w.has_window, &w.window},
                           {&w.has_fwindow, &w.fwindow},
                           {&outside},
                           {&debug},
                           {&has_input, &input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return opkit::refuse(st, msg::input_format, "Can only process one input image.");
    // The process call finds row k at k * line_bytes, which holds for uncompressed lines of a
    // two-dimensional image.
    if (!opkit::takes_dimensions({false, false, 0x7fffffffu, 2, true}, *in) || in->compression != 0)
        return fail(st, msg::input_format, -1, "Expected an uncompressed two-dimensional image.");
    op.width = in->dims[0];
    op.height = in->dims[1];
    op.outside = outside != 0;
    if (const int r = opkit::resolve_window(st, "", w, int(op.width), int(op.height), true, *in, op.win); r != 1)
        return r;

    // The output header starts as a copy of the input's, so size, depth and layout stay the same;
    // for a mapped image tint_colormap then changes the copy's map.
    op.c.headers[0] = in->copy != nullptr ? in->copy(in) : nullptr;
    if (op.c.headers[0] == nullptr) return opkit::refuse(st, msg::allocation, "Error allocating headers");
    QEngHeaderStruct* out = op.c.headers[0];

    // A mapped image is finished here, so "window" and "outside" do not limit its tint: an entry
    // of the map can be used by pixels anywhere in the image.
    if (in->photometry == QENG_COLOR_BUILD_MAP) {
        op.mapped = true;
        op.line_bytes = std::size_t(std::max(QEngHeaderGetTotalBytes(in), 0));
        return tint_colormap(op, out, bg, has_bg, fg, has_fg);
    }

    // Samples are read a byte a part: every image part (and, interleaved by pixel, every
    // part) must be 8 bits.
    op.pixel = in->interleave == QENG_INTERLEAVE_PIXEL;
    if (!op.pixel && in->interleave != QENG_INTERLEAVE_SCANLINE)
        return fail(st, msg::input_format, -1, "Image must be scanline or pixel interleaved.");
    const unsigned all = in->imageParts + in->maskParts + in->extraParts;
    if (in->imageParts == 0 || all > QENG_HDR_MAX_PARTS)
        return fail(st, msg::input_format, -1, "Image must have between 1 and %d parts.", QENG_HDR_MAX_PARTS);
    // With pixel interleave, entry 0 speaks for every part; with scanline interleave, each image
    // part has its own. Masks and extra parts of a scanline image are not read as bytes here and
    // may have other depths.
    for (unsigned p = 0; p < (op.pixel ? 1u : in->imageParts); ++p)
        if (in->bitsPerSample[p] != 8) return fail(st, msg::input_format, -1, "Only 8 bit images are supported.");
    const QEngColor space = in->photometry;
    const int d = QEngGetImageParts(space);
    // An image may have more image parts than its colour space defines. Those beyond d are copied
    // and not tinted.
    if (d < 1 || unsigned(d) > in->imageParts)
        return fail(st, msg::input_format, -1, "The image has fewer parts than its colour space.");
    op.d = unsigned(d);
    op.parts = all;
    if (op.pixel) {
        op.line_bytes = in->bytesPerLine[0];
        // At one byte a sample, 100 pixels of 4 parts need 400 bytes; padding may make the line
        // longer but not shorter.
        if (op.line_bytes < std::size_t(op.width) * all)
            return fail(st, msg::input_format, -1, "Image lines are shorter than their samples.");
    } else {
        // Offsets are found for masks and extra parts as well, and line_bytes spans them all, so
        // copying a line carries them along.
        for (unsigned p = 0; p < all; ++p) op.offsets[p] = static_cast<std::size_t>(opkit::bytes_before(*in, p));
        op.line_bytes = static_cast<std::size_t>(opkit::bytes_before(*in, all));
        for (unsigned p = 0; p < op.d; ++p)
            if (in->bytesPerLine[p] < op.width)
                return fail(st, msg::input_format, -1, "Image lines are shorter than their samples.");
    }

    const bool empty = op.win.width <= 0 || op.win.height <= 0;
    const bool whole = !empty && op.win.x == 0 && op.win.y == 0 && std::uint32_t(op.win.width) == op.width &&
                       std::uint32_t(op.win.height) == op.height;
    // Inside mode has nothing to tint in an empty window, and outside mode nothing around a window
    // that covers the image. An empty window in outside mode means that the whole image is tinted.
    op.tint_any = op.outside ? !whole : !empty;
    // Outside mode needs luminance from around the window, so it runs uncropped; inside mode crops
    // so that the chain does no work on pixels that stay as they are.
    op.crop = !op.outside && !empty && !whole;
    if (op.tint_any) {
        // The luminance chain: crop to the window (the lines the tint works on, so counted
        // from the top of a bottom-up image as the window is), scanline interleave, grey.
        QEngHeaderStruct* list[2] = {in, nullptr};
        if (op.crop) {
            const int window[4] = {op.win.x, op.win.y, op.win.width, op.win.height};
            inner::ArgList a;
            a.add("input:h", {list}).add_ints("window:wi", window, window + 4);
            if (const int r = start_step(op, "crop", a, msg_text(msg::inner_operation, "Error invoking QEngCrop"));
                r != 1)
                return r;
            // Each step is started on the header of the step before it, so the order of the starts
            // is the order in which the data flows.
            list[0] = op.chain.last_header();
        }
        // The crop keeps the interleave it was given, and the luminance must be scanline
        // interleaved because tint reads it as one byte after another.
        if (list[0]->interleave == QENG_INTERLEAVE_PIXEL) {
            inner::ArgList a;
            a.add("input:h", {list}).add("scanline:");
            if (const int r = start_step(op, "interleave", a,
                                         msg_text(msg::inner_operation, "Error invoking QEngInterleaveImage"));
                r != 1)
                return r;
            list[0] = op.chain.last_header();
        }
        static const char grey[] = "grayLinear";
        inner::ArgList a;
        a.add("input:h", {list}).add("outspace:s", {grey});
        if (const int r = start_step(op, "cspace", a, msg_text(msg::inner_operation, "Error invoking QEngCSpace"));
            r != 1)
            return r;
        const QEngHeaderStruct& lum = *op.chain.last_header();
        op.lum_width = op.crop ? std::size_t(op.win.width) : op.width;
        op.lum_line_bytes = std::size_t(std::max(QEngHeaderGetTotalBytes(&lum), 0));
        // The tint reads lum_width bytes from the start of each luminance line, so the first part
        // must be 8-bit, as wide as expected and not shorter than its pixels. A zero line length
        // would also be a divisor in feed_luminance.
        if (lum.imageParts < 1 || lum.bitsPerSample[0] != 8 || lum.interleave != QENG_INTERLEAVE_SCANLINE ||
            lum.dims[0] != op.lum_width || lum.bytesPerLine[0] < op.lum_width || op.lum_line_bytes == 0)
            return fail(st, msg::inner_operation, -1, "The luminance image does not match the image.");
        // Built when something is tinted; otherwise the process call just copies lines and does
        // not look at the tables.
        if (const int r = build_tables(op, space, bg, has_bg, fg, has_fg); r != 1) return r;
    }
    (void)debug;
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngColorize(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<ColorizeOp>(state, colorize_process,
                                           [&](ColorizeOp& op) { return colorize_init(op, argv); });
}

extern const QEngFuncDesc colorize_descriptor =
    opkit::Describe("colorize", "QEngColorize", QEngColorize)
        .args(colorize_args)
        .synchronous(false)
        .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
        .formats(colorize_formats)
        .about("colorize image, blending between two colors using the luminance of input image", nullptr)
        .categories(colorize_categories);

// ---------------- color2bw ----------------

namespace {

// The entries match the targets given to parse_args in color2bw_init by position, so a change of
// order here needs the same change there.
const char* const color2bw_args[] = {"debug:",   "mode:s",   "filter:#s", "gain:f",      "break1:i",
                                     "break2:i", "input:h",  "chunksize:i", nullptr};
// The init takes 8-bit image parts only; the line says so, so that automatic formatting
// puts a convert in front of a bilevel or a 16-bit page.
const char* const color2bw_formats[] = {
    "image(8) mask(1,2,3,4,8,16) omega(1,2,3,4,8,16) interleave(scanline,pixel) pad(*)", nullptr};
const int color2bw_depths[] = {8, -1};
const char* const color2bw_categories[] = {"colorizers", "miscellaneous", "quantizers", nullptr};
// A 5 x 5 box of ones, the neighbourhood when no filter text is given.
const char default_filter[] = "5 5 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1";

// As in ColorizeOp, the chunk part must come first for the cast in color2bw_of. Lines flow from
// prep to lab_sb and also through filter and math to diff_sb; compute reads both once they hold
// the full height.
struct Color2BWOp {
    opkit::ChunkOp c;
    inner::Chain prep;    // the lightness space: [changespace], pad, [interleave]
    inner::Chain filter;  // [filter or smartfilter]
    inner::InnerPtr math;
    bool debug;
    // Scales the push; 0 leaves the lightness as it is.
    double gain;
    // Lightness differences below break1 get the full push and those from break2 on get none, with
    // a straight fall between.
    int break1, break2;
    std::uint32_t width, height;
    std::size_t lab_line, diff_line;
    // Where the three parts of a difference line begin: lightness first, then the two colour
    // parts.
    std::size_t diff_offsets[3];
    opkit::Handle<QEngSB, QEngSBFree> lab_sb, diff_sb;
    std::vector<std::uint8_t> lab_copy;  // the math's first input for this call
    // Lines put into each buffer so far. They can differ in the middle of the image, as the filter
    // may give its lines later than prep does.
    std::uint32_t lab_lines, diff_lines;
    bool done;
};

Color2BWOp& color2bw_of(QEngState* st) { return *std::launder(reinterpret_cast<Color2BWOp*>(st)); }

// Appends the whole lines of piece (line bytes each) to sb, at most up to limit lines.
int gather(QEngState* st, QEngSB* sb, const inner::Piece& p, std::size_t line, std::uint32_t& have, std::uint32_t limit) {
    if (p.data == nullptr || p.lines <= 0 || line == 0) return 1;
    std::size_t n = std::min(std::size_t(p.lines), std::size_t(std::max(p.bytes, 0)) / line);
    // have stays at or below limit because of this cut: with 96 of 100 lines held, 8 more count as
    // 4, and the rest is dropped.
    n = std::min<std::size_t>(n, limit - have);
    if (n == 0) return 1;
    const intptr_t bytes = intptr_t(n * line);
    if (QEngSBAppend(sb, p.data, bytes) != bytes) return fail(st, msg::allocation, 0, "QEngColor2BW:  Error processing data.");
    have += std::uint32_t(n);
    return 1;
}

// Passes one piece of lightness-space lines through the filter and the math into the
// difference image.
int difference(Color2BWOp& op, const inner::Piece& lab) {
    QEngState* st = &op.c.state;
    // first must go on describing the unfiltered lines for the math, while push overwrites the
    // piece it is given with the filter's output. That is why filtered is a separate piece.
    inner::Piece first = lab;
    if (lab.data != nullptr && lab.bytes > 0) {
        const auto* s = static_cast<const std::uint8_t*>(lab.data);
        op.lab_copy.assign(s, s + lab.bytes);
        first.data = op.lab_copy.data();
    }
    inner::Piece filtered = first;
    // Without a filter, the math gets the same lines twice: 128 + s - s is 128 everywhere, so
    // compute moves nothing and the result is the plain lightness.
    if (!op.filter.empty()) {
        std::size_t failed = 0;
        if (const int r = op.filter.push(filtered, failed); r != 1)
            return chain_failed(st, r, op.filter.step(failed), "QEngColor2BW:  Error calling QEngCallProcess().");
    }
    inner::Piece d;
    // The two inputs go in the order the math was started with: sample first, neighbourhood
    // second. Swapped, the sign of the difference would turn round and push lightness the wrong
    // way.
    if (const int r = chained::call(op.math.get(), {first, filtered}, &d, 1); r != 1)
        return chain_failed(st, r, op.math.get(), "QEngColor2BW:  Error calling QEngCallProcess().");
    return gather(st, op.diff_sb.get(), d, op.diff_line, op.diff_lines, op.height);
}

// The result, once: every pixel's lightness moved by its colour difference.
int compute(Color2BWOp& op) {
    QEngState* st = &op.c.state;
    if (op.debug) {
        std::fprintf(stderr, "selecting gain <%lf>\n", op.gain);
        std::fprintf(stderr, "selecting break1 <%d>\n", op.break1);
        std::fprintf(stderr, "selecting break2 <%d>\n", op.break2);
    }
    const std::size_t W = op.width;
    if (!opkit::reserve(op.c, std::max<std::size_t>(W * op.height, 1)))
        return fail(st, msg::allocation, 0, "QEngColor2BW:  Error processing data.");
    // One line of each image at a time; the two reads in the loop keep both buffers at the same
    // row.
    std::vector<std::uint8_t> lab(op.lab_line), diff(op.diff_line);
    // Only reached between the breaks, so break2 - break1 is positive there.
    const double span = double(op.break2) - double(op.break1);
    for (std::uint32_t y = 0; y < op.height; ++y) {
        if (QEngSBRead(op.lab_sb.get(), lab.data(), intptr_t(op.lab_line)) != intptr_t(op.lab_line) ||
            QEngSBRead(op.diff_sb.get(), diff.data(), intptr_t(op.diff_line)) != intptr_t(op.diff_line))
            return fail(st, msg::allocation, 0, "QEngColor2BW:  Error processing data.");
        const std::uint8_t* dl = diff.data() + op.diff_offsets[0];
        const std::uint8_t* da = diff.data() + op.diff_offsets[1];
        const std::uint8_t* db = diff.data() + op.diff_offsets[2];
        std::uint8_t* out = op.c.buffer + std::size_t(y) * W;
        for (std::size_t x = 0; x < W; ++x) {
            // The difference image is centred on 128, so a is how far the pixel's lightness lies
            // from its neighbourhood's, without the sign.
            const int a = std::abs(int(dl[x]) - 128);
            // With the default breaks of 15 and 40, a difference of 10 weighs 1, one of 25 weighs
            // 1 - 10 / 25 = 0.6, and one of 40 weighs 0. Pixels that already stand apart in
            // lightness need no push.
            const double w = a < op.break1 ? 1.0 : a >= op.break2 ? 0.0 : 1.0 - (a - op.break1) / span;
            // Pixels lighter than their neighbourhood are pushed up; those darker, or exactly as
            // light, are pushed down.
            const double s = dl[x] > 128 ? w * op.gain : -w * op.gain;
            // The push grows with the colour difference: parts of 138 and 120 give 10 + 8 = 18,
            // and at weight 0.6 and gain 1 that is 10.8, cut to 10.
            const double moved = std::trunc(s * (std::abs(int(da[x]) - 128) + std::abs(int(db[x]) - 128)));
            // lab[x] is the first part of a scanline line, which color2bw_init has made sure is
            // the lightness. A large gain can leave the byte range, hence the clamp.
            out[x] = std::uint8_t(std::clamp(double(lab[x]) + moved, 0.0, 255.0));
        }
    }
    return 1;
}

// Calls collect lines and return an empty chunk until both buffers hold the full height; the call
// that completes them runs compute and hands out the image.
int color2bw_process(QEngState* st) {
    return engine_guard(st, [&]() -> int {
        Color2BWOp& op = color2bw_of(st);
        const QEngChunk in = op.c.in_chunk;
        // The empty output is set first, so the early returns below need do nothing more to say
        // that no lines came.
        if (QEngSetChunk(st->outChunks, 0, nullptr, 0, 0) != 1 || QEngSetChunkFlags(st->outChunks, 0, 0) != 1)
            return fail(st, msg::chunks, 0, "Error setting output chunk.");
        // Calls after the result has gone out succeed with an empty chunk; the smart buffers have
        // been read to their end by then.
        if (op.done) return 1;
        inner::Piece lab = inner::piece_of(in);
        if (!op.prep.empty()) {
            std::size_t failed = 0;
            if (const int r = op.prep.push(lab, failed); r != 1)
                return chain_failed(st, r, op.prep.step(failed), "QEngColor2BW:  Error calling QEngCallProcess().");
        }
        if (const int r = gather(st, op.lab_sb.get(), lab, op.lab_line, op.lab_lines, op.height); r != 1) return r;
        if (const int r = difference(op, lab); r != 1) return r;
        // Having every line counts as the end too, so the filter is emptied even if the producer
        // has not flagged its last chunk.
        const bool ended = (in.flags & QENG_CHUNK_LAST) != 0 || op.lab_lines >= op.height;
        // The filter holds the lines its window reaches past: empty calls draw them out.
        for (int idle = 0; ended && op.diff_lines < op.height && idle < idle_calls; ++idle) {
            // The sum of both counts shows progress in either buffer. While one of them grows the
            // idle count starts again, so a filter with a tall window is drained however many
            // calls it takes.
            const std::uint32_t before = op.diff_lines + op.lab_lines;
            inner::Piece more;
            if (!op.prep.empty()) {
                std::size_t failed = 0;
                // The prep steps are asked first, as lines they still hold must pass through the
                // filter before it can give its own last ones.
                if (const int r = op.prep.push(more, failed); r != 1)
                    return chain_failed(st, r, op.prep.step(failed), "QEngColor2BW:  Error calling QEngCallProcess().");
                if (const int r = gather(st, op.lab_sb.get(), more, op.lab_line, op.lab_lines, op.height); r != 1)
                    return r;
            }
            if (const int r = difference(op, more); r != 1) return r;
            if (op.diff_lines + op.lab_lines > before) idle = -1;
        }
        if (op.diff_lines < op.height) {
            // After the end no more input will come, so a short difference image is an error;
            // before it, the call returns with the empty chunk and waits for more.
            if (ended) return fail(st, msg::allocation, 0, "QEngColor2BW:  Error processing data.");
            return 1;
        }
        // compute reads height lines from both buffers, so the lightness must be complete as well.
        if (op.lab_lines < op.height) return fail(st, msg::allocation, 0, "QEngColor2BW:  Error processing data.");
        if (const int r = compute(op); r != 1) return r;
        op.done = true;
        // Fits the int below, because color2bw_init refuses images of more than 0x7fffffff pixels.
        const std::size_t bytes = std::size_t(op.width) * op.height;
        if (QEngSetChunk(st->outChunks, 0, op.c.buffer, int(bytes), int(op.height)) != 1 ||
            QEngSetChunkFlags(st->outChunks, 0, QENG_CHUNK_LAST) != 1)
            return fail(st, msg::chunks, 0, "Error setting output chunk.");
        return 1;
    });
}

// The stages are released from the last to the first, so none outlives the stage it was started
// on. They sit inside the operation and must go before end_chunk_op gets the state.
int color2bw_end(QEngState* st) {
    Color2BWOp& op = color2bw_of(st);
    op.math.reset();
    op.filter.end();
    op.prep.end();
    return opkit::end_chunk_op<Color2BWOp>(st);
}

// Starts a step of chain; 1, or text (the stage's own words) with -1.
int start_stage(Color2BWOp& op, inner::Chain& chain, const char* name, QEngArgv argv, const std::string& text,
                const char* trace, const char* detail = nullptr) {
    // The number traced is the count of steps started before this one across both chains. trace is
    // a printf format with %d and, when detail is given, a %s after it.
    if (op.debug) {
        const int at = int(op.prep.size() + op.filter.size());
        if (detail != nullptr) std::fprintf(stderr, trace, at, detail);
        else std::fprintf(stderr, trace, at);
    }
    return chained::start(&op.c.state, chain, name, argv, text);
}

// Spaces whose first part compute can take as lightness. Images in other spaces are converted to
// cielab first.
bool lightness_first(QEngColor c) {
    return c == QENG_COLOR_YES_LINEAR || c == QENG_COLOR_CIELAB || c == QENG_COLOR_CIELUV || c == QENG_COLOR_YHS ||
           c == QENG_COLOR_PHOTO_YCC || c == QENG_COLOR_YCBCR;
}

int color2bw_init(Color2BWOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = "QEngColor2BW";
    st->endPoint = color2bw_end;
    st->flags |= flag_in_place | flag_converter;
    int debug = 0, has_mode = 0, has_filter = 0, has_gain = 0, has_b1 = 0, has_b2 = 0, has_input = 0, has_chunk = 0;
    int chunk = 32;
    opkit::Text mode;
    opkit::List<char*> filters;
    void* input = nullptr;
    // The defaults are set before parsing because parse_args is handed these fields themselves,
    // and the has_ flags that go with them are not consulted afterwards.
    op.gain = 1.0;
    op.break1 = 15;
    op.break2 = 40;
    if (opkit::parse_args(argv, color2bw_args,
                          {{&debug},
                           {&has_mode, &mode},
                           {&has_filter, &filters},
                           {&has_gain, &op.gain},
                           {&has_b1, &op.break1},
                           {&has_b2, &op.break2},
                           {&has_input, &input},
                           {&has_chunk, &chunk}}) != 1)
        return refuse_text(st, "QEngColor2BW:  Error parsing arguments.");
    op.debug = debug != 0;
    int count = 0;
    // Counts the headers up to the null that ends the list, so that no image and too many images
    // can be refused with different messages.
    if (has_input && input != nullptr)
        for (auto* const* h = static_cast<QEngHeaderStruct* const*>(input); *h != nullptr; ++h) ++count;
    if (count == 0) return refuse_text(st, "QEngColor2BW:  Requires input headers.");
    if (count != 1) {
        QEngSetError(st, -1, "QEngColor2BW:  Expected 1 headers but got %d.", count);
        return -1;
    }
    QEngHeaderStruct* in = static_cast<QEngHeaderStruct**>(input)[0];
    if (in->bitsPerSample[0] != 8) return refuse_text(st, "QEngColor2BW:  Only 8 bit images are supported.");
    const char* const flat = "QEngColor2BW:  Expected an uncompressed two-dimensional image.";
    const opkit::InputRules rules = opkit::InputRules().dimensions_text(flat).compression_text(flat);
    opkit::Layout layout;
    if (const int r = opkit::accept(st, color2bw_formats, *in, rules, layout); r != 1) return r;
    op.width = in->dims[0];
    op.height = in->dims[1];
    // The result goes out as one chunk of a byte a pixel with an int length: 50000 by 50000 pixels
    // would need 2500000000 bytes, above the limit of 2147483647.
    if (std::uint64_t(op.width) * op.height > 0x7fffffffu)
        return fail(st, msg::input_format, -1, "QEngColor2BW:  The image is too large for one output chunk.");

    // list[0] is replaced by the newest header after each stage, so the next one starts on what
    // the last one gives.
    QEngHeaderStruct* list[2] = {in, nullptr};
    if (!lightness_first(in->photometry)) {
        static const char lab[] = "cielab";
        inner::ArgList a;
        a.add("input:h", {list}).add("outspace:s", {lab});
        if (const int r = start_stage(op, op.prep, "changespace", a.argv(), "QEngColor2BW:  Unable to init QEngChangeSpace.",
                                      "STATE_LIST[%d] == changespace (%s)\n", lab);
            r != 1)
            return r;
        list[0] = op.prep.last_header();
    }
    {
        inner::ArgList a;
        a.add("input:h", {list}).add("strip:");
        if (const int r = start_stage(op, op.prep, "pad", a.argv(),
                                      msg_text(msg::processing, "QEngColor2BW:  Error calling Pad processing()."),
                                      "STATE_LIST[%d] == pad\n");
            r != 1)
            return r;
        list[0] = op.prep.last_header();
    }
    if (list[0]->interleave == QENG_INTERLEAVE_PIXEL) {
        inner::ArgList a;
        a.add("input:h", {list}).add("scanline:");
        if (const int r = start_stage(op, op.prep, "interleave", a.argv(), "QEngColor2BW:  Unable to init QEngInterleave.",
                                      "STATE_LIST[%d] == interleave (scanline)\n");
            r != 1)
            return r;
        list[0] = op.prep.last_header();
    }
    QEngHeaderStruct* lab = list[0];
    // A missing mode means "normal". A mode other than "normal" or "smart" starts no filter at
    // all, and the image is then compared with itself. The comparison minds case.
    const bool normal = !has_mode || !mode || std::strcmp(mode.get(), "normal") == 0;
    const bool smart = has_mode && mode && std::strcmp(mode.get(), "smart") == 0;
    if (normal || smart) {
        // The filter texts are the caller's, each handed on as its own word.
        const auto word = [](const void* p) { return reinterpret_cast<QEngWord>(p); };
        // The argument words are built by hand because the number of filter texts varies: a key,
        // its values, then a 0 to end them, with QENG_ARGV_END after the last group.
        std::vector<QEngWord> w = {word("input:h"), word(list), 0};
        if (has_filter && !filters.empty()) {
            w.push_back(word("filter:#s"));
            for (const char* t : filters) w.push_back(word(t));
        } else {
            // smartfilter takes kernels only as "filter:#s": the default box goes there.
            w.push_back(word(normal ? "file:s" : "filter:#s"));
            w.push_back(word(default_filter));
        }
        w.push_back(0);
        w.push_back(QENG_ARGV_END);
        const int r = normal ? start_stage(op, op.filter, "filter", w.data(), "QEngColor2BW:  Unable to init QEngFilter.",
                                           "STATE_LIST[%d] == filter\n")
                             : start_stage(op, op.filter, "smartfilter", w.data(),
                                           "QEngColor2BW:  Unable to init QEngSmartFilter.",
                                           "STATE_LIST[%d] == smart_filter\n");
        if (r != 1) return r;
    }
    // With no filter, the lightness image stands on both sides of the subtraction.
    QEngHeaderStruct* filtered = op.filter.empty() ? lab : op.filter.last_header();
    {
        // The math gives 128 + sample - neighbourhood, so 140 in surroundings of 120 becomes 148.
        // The offset keeps negative differences in a byte and is the 128 that compute subtracts.
        static const char sub[] = "sub";
        static const int offset = 128;
        QEngHeaderStruct* pair[3] = {lab, filtered, nullptr};
        inner::ArgList a;
        a.add("input:h", {pair}).add("operator:s", {sub}).add("offset:i", {&offset});
        if (op.debug) std::fprintf(stderr, "STATE_LIST[%d] == math\n", int(op.prep.size() + op.filter.size()));
        if (const int r = chained::start(st, "math", a.argv(), op.math, "QEngColor2BW:  Unable to init QEngMath."); r != 1)
            return r;
    }
    const QEngHeaderStruct& diff = *op.math->outHeaders[0];
    // Of the lightness image compute reads the first part alone, but of the difference it reads
    // three, so the tests on the two differ. Both must be as wide as the input, since one x
    // indexes them together.
    if (lab->imageParts < 1 || lab->bitsPerSample[0] != 8 || lab->interleave != QENG_INTERLEAVE_SCANLINE ||
        lab->bytesPerLine[0] < op.width || diff.imageParts < 3 || diff.interleave != QENG_INTERLEAVE_SCANLINE ||
        lab->dims[0] != op.width || diff.dims[0] != op.width)
        return fail(st, msg::input_format, -1, "QEngColor2BW:  The lightness space does not give three 8-bit parts.");
    for (unsigned p = 0; p < 3; ++p) {
        if (diff.bitsPerSample[p] != 8 || diff.bytesPerLine[p] < op.width)
            return fail(st, msg::input_format, -1, "QEngColor2BW:  The lightness space does not give three 8-bit parts.");
        op.diff_offsets[p] = static_cast<std::size_t>(opkit::bytes_before(diff, p));
    }
    // Full line lengths with all parts, because the buffers store the lines as they come and
    // compute picks out the parts by offset.
    op.lab_line = std::size_t(std::max(QEngHeaderGetTotalBytes(lab), 0));
    op.diff_line = std::size_t(std::max(QEngHeaderGetTotalBytes(&diff), 0));

    QEngHeaderStruct* out = in->copy != nullptr ? in->copy(in) : nullptr;
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "Error creating output headers.");
    op.c.headers[0] = out;
    out->imageParts = 1;
    out->maskParts = out->extraParts = 0;
    // Clears the entries of the input's other parts, so the copied header does not go on
    // describing colour, mask or extra samples that the single plane lacks.
    for (unsigned p = 0; p < QENG_HDR_MAX_PARTS; ++p) out->bitsPerSample[p] = out->bytesPerLine[p] = 0;
    out->bitsPerSample[0] = 8;
    out->bytesPerLine[0] = op.width;
    out->photometry = QENG_COLOR_GRAY_LINEAR;
    out->interleave = QENG_INTERLEAVE_SCANLINE;
    out->compression = 0;
    out->minimumChunk = op.width;
    // The preferred chunk is the whole image, matching the single chunk the process call hands
    // out.
    out->preferredChunk = std::uint32_t(std::size_t(op.width) * op.height);

    op.lab_sb.reset(QEngSBInit(0, intptr_t(std::max<std::size_t>(op.lab_line, 1))));
    op.diff_sb.reset(QEngSBInit(0, intptr_t(std::max<std::size_t>(op.diff_line, 1))));
    if (!op.lab_sb || !op.diff_sb)
        return opkit::refuse(st, msg::allocation, "QEngColor2BW:  Error creating smart buffers.");
    // Reserved at init so that an image too large for memory is refused at once and not after its
    // lines have been read; compute asks for the same size.
    if (!opkit::reserve(op.c, std::size_t(op.width) * op.height))
        return opkit::refuse(st, msg::allocation, "QEngColor2BW:  Error creating output chunks.");
    (void)has_gain;
    (void)has_b1;
    (void)has_b2;
    (void)has_chunk;
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngColor2BW(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<Color2BWOp>(state, color2bw_process,
                                           [&](Color2BWOp& op) { return color2bw_init(op, argv); });
}

extern const QEngFuncDesc color2bw_descriptor =
    opkit::Describe("color2bw", "QEngColor2BW", QEngColor2BW)
        .args(color2bw_args)
        .bit_depths(color2bw_depths)
        .synchronous(false)
        .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
        .formats(color2bw_formats)
        .about("intelligent color to black and white conversion to maintain color differences", nullptr)
        .categories(color2bw_categories);

}  // namespace imgforge::colour_ops
