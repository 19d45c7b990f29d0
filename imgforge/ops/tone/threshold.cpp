// The threshold operation: every sample of the chosen separations becomes the sample's
// maximum where it lies above the separation's level and 0 elsewhere, inside a window,
// keeping the depth. A plain state that takes whole input chunks. Exports the init point
// QEngThreshold.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "ops/tone/pointrows.h"
#include "qeng_argv.h"
#include "qeng_layout.h"

namespace imgforge::tone {
namespace {

// Set-up turns the header into a byte layout, a half-open window and one level per chosen part.
// The chunk callback then applies these to each chunk, writing its result into a buffer the state
// owns. Both work on the same ThresholdOp, and the running line number in it ties a chunk's lines
// to the window's lines. Parts that are not listed, and samples outside the window, come out as
// they went in.
constexpr unsigned max_parts = QENG_HDR_MAX_PARTS;

// The chunk callback casts its state pointer back to this type, so c has to stay the first member.
struct ThresholdOp {
    opkit::ChunkOp c;
    int has_input;
    void* input;
    int has_levels;
    opkit::List<int> levels;
    int has_separations;
    opkit::List<int> separations;
    opkit::WindowArgs window_args;

    bool pass;       // no parts: chunks go through
    unsigned parts;
    unsigned depth[max_parts];
    // Where part p's row starts within a line, and how long it is, padding included. Three 8-bit
    // parts of 100 pixels padded to 104 bytes give offsets 0, 104 and 208, and line_bytes 312.
    std::size_t offset[max_parts], bytes[max_parts];
    std::size_t line_bytes;
    bool listed[max_parts];
    int level[max_parts];
    bool windowed;
    std::size_t col_first, col_end;    // window columns [first, end)
    std::int64_t line_first, line_end;  // window lines [first, end)
    bool covers;  // a line in the window is written whole: it needs no copy first
    // Counts on from chunk to chunk, so a window that spans a chunk boundary still meets the right
    // lines.
    std::int64_t line;
};

// One line's listed separations, columns first .. end.
void threshold_line(const ThresholdOp& op, const unsigned char* in, unsigned char* out, std::size_t first,
                    std::size_t end) {
    for (unsigned p = 0; p < op.parts; ++p) {
        if (!op.listed[p]) continue;
        const unsigned char* s = in + op.offset[p];
        unsigned char* d = out + op.offset[p];
        // Columns are counted in samples, so a 16-bit part doubles them into bytes: column 10
        // starts at byte 20.
        if (op.depth[p] == 8)
            threshold_bytes(s + first, d + first, end - first, op.level[p]);
        else if (op.depth[p] == 16)
            threshold_words(s + 2 * first, d + 2 * first, end - first, op.level[p]);
    }
}

int threshold_process(QEngState* st) {
    auto& op = *reinterpret_cast<ThresholdOp*>(st);
    const QEngChunk in = op.c.in_chunk;
    QEngChunk& out = op.c.out_chunk;
    // Cleared before the checks, so a refused chunk leaves an empty output behind and not the
    // previous one.
    out = QEngChunk{};
    // The input's own data pointer is handed on; nothing is copied or counted.
    if (op.pass) {
        out = in;
        return 1;
    }
    if (in.bytes > 0 && in.lines <= 0) return fail(st, msg::chunks, -1, "Input chunk has bytes but no lines");
    // The signs are tested first, since the casts below would turn a negative count into a huge
    // one. Four lines of 312 bytes need 1248; surplus bytes are accepted but not passed on. A
    // chunk with no lines and no bytes gets through, flags included.
    if (in.lines < 0 || in.bytes < 0 || (in.lines > 0 && in.data == nullptr) ||
        std::uint64_t(in.lines) * op.line_bytes > std::uint64_t(in.bytes))
        return fail(st, msg::chunks, -1, "Input chunk holds fewer bytes than its lines");
    const std::size_t bytes = std::size_t(in.lines) * op.line_bytes;
    // The output chunk holds its size in an int, so a larger one could not be described.
    if (bytes > 0x7fffffffu || !opkit::reserve(op.c, bytes))
        return fail(st, msg::allocation, 0, "Unable to allocate the output buffer");
    // This copy supplies whatever thresholding leaves alone: unlisted parts, padding, and columns
    // and lines outside the window.
    if (bytes > 0 && !op.covers) std::memcpy(op.c.buffer, in.data, bytes);
    for (int l = 0; l < in.lines; ++l, ++op.line) {
        unsigned char* line = op.c.buffer + std::size_t(l) * op.line_bytes;
        const unsigned char* src = in.data + std::size_t(l) * op.line_bytes;
        // Without a window the line number is not consulted, so the height in the header does not
        // limit which lines are changed.
        const bool inside = !op.windowed || (op.line >= op.line_first && op.line < op.line_end);
        if (inside) threshold_line(op, src, line, op.col_first, op.col_end);
        else if (op.covers) std::memcpy(line, src, op.line_bytes);
    }
    out.data = op.c.buffer;
    out.bytes = int(bytes);
    out.lines = in.lines;
    out.flags = in.flags & (QENG_CHUNK_LAST | QENG_CHUNK_END_IMAGE);
    return 1;
}

// The order must match the list of targets given to parse_args in threshold_init, which pairs them
// by position.
const char* const threshold_args[] = {"input:h", "levels:#i", "separations:#i", "window:wi", "fwindow:wf", nullptr};
const char* const threshold_categories[] = {"quantizers", nullptr};
const int threshold_depths[] = {1, 8, 16, -1};

// Needs op to arrive zeroed: line_bytes is added to without being set first, and listed is written
// only for the chosen parts.
int threshold_init(ThresholdOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = "QEngThreshold";
    using opkit::refuse;
    auto& w = op.window_args;
    if (opkit::parse_args(argv, threshold_args,
                          {{&op.has_input, &op.input},
                           {&op.has_levels, &op.levels},
                           {&op.has_separations, &op.separations},
                           {&w.has_window, &w.window},
                           {&w.has_fwindow, &w.fwindow}}) != 1)
        return refuse(st, msg::arguments, "Error parsing argument vector");
    auto** headers = static_cast<QEngHeaderStruct**>(op.input);
    if (!op.has_input || headers == nullptr) return refuse(st, msg::headers, "Did not receive an input header");
    if (headers[0] == nullptr) return refuse(st, msg::headers, "Received an invalid input header");
    QEngHeaderStruct* in = headers[0];
    // Summed in 64 bits so that large counts cannot wrap round and slip under the limit on parts.
    const std::uint64_t parts = std::uint64_t{in->imageParts} + in->maskParts + in->extraParts;

    QEngHeaderStruct* out = in->copy != nullptr ? in->copy(in) : nullptr;
    if (out == nullptr) return refuse(st, msg::allocation, "Unable to allocate an output header");
    op.c.headers[0] = out;  // the kit's end callback frees it
    if (parts == 0) {
        op.pass = true;
        return 1;
    }

    // Every check that fails adds its message; the set-up fails when any did.
    bool failed = false;
    auto check = [&](bool ok, const char* text) {
        if (!ok) {
            fail(st, msg::input_format, -1, "%s", text);
            failed = true;
        }
    };
    if (in->type != QENG_HDR_TYPE_INTERNAL) return refuse(st, msg::input_format, "Image is not a raster image");
    check(in->compression == 0, "Image is not uncompressed");
    check(in->interleave == QENG_INTERLEAVE_SCANLINE, "Image is not in scanline interleave format");
    check(parts <= max_parts, "Image has more than 36 parts");
    // Must come before the per-part loops: past this point parts fits the fixed arrays that they
    // index.
    if (failed) return -1;
    op.parts = unsigned(parts);
    // Separations count from 1 and must rise strictly. With three parts, 1 3 is accepted, while 3
    // 1, 2 2, 0 and 4 are refused.
    if (op.has_separations) {
        bool known = true;
        int before = -1;
        for (int v : op.separations) {
            known = known && v - 1 > before && v - 1 < int(op.parts);
            before = v - 1;
        }
        check(known, "Unknown separation");
        bool wide = true;
        // An unknown separation has not ended the set-up yet, so the range is tested again before
        // v indexes the depths.
        for (int v : op.separations)
            if (v >= 1 && v <= int(op.parts)) wide = wide && (in->bitsPerSample[v - 1] == 8 || in->bitsPerSample[v - 1] == 16);
        check(wide, "Image must be 8 or 16 bpp");
    } else {
        // Mask and extra parts must pass too, although by default only the image parts are
        // thresholded.
        bool ok = true;
        for (unsigned p = 0; p < op.parts; ++p)
            ok = ok && (in->bitsPerSample[p] == 1 || in->bitsPerSample[p] == 8 || in->bitsPerSample[p] == 16);
        check(ok, "Image must be 1, 8 or 16 bpp");
    }
    if (failed) return -1;
    for (unsigned p = 0; p < op.parts; ++p) {
        op.depth[p] = in->bitsPerSample[p];
        op.offset[p] = op.line_bytes;
        op.bytes[p] = out->bytesPerLine[p];
        op.line_bytes += op.bytes[p];
        // A line must hold its samples, or the loops would read past it.
        const std::uint64_t need = (std::uint64_t{in->dims[0]} * op.depth[p] + 7) / 8;
        // The need is rounded up to whole bytes: 101 samples of 1 bit take 13 bytes, 100 samples
        // of 16 bits take 200.
        if (op.bytes[p] < need) return refuse(st, msg::input_format, "Line bytes of the input do not hold its pixels");
    }

    const int width = int(in->dims[0]), height = int(opkit::dimension(*in, 1, 1));
    QEngWin win{0, 0, width, height};
    op.windowed = w.has_window || w.has_fwindow;
    if (op.windowed) (void)opkit::resolve_window(nullptr, "", w, width, height, false, *in, win);
    op.col_first = std::size_t(win.x);
    op.col_end = std::size_t(win.x) + std::size_t(win.width);
    op.line_first = win.y;
    op.line_end = std::int64_t(win.y) + win.height;
    if (!op.windowed) op.col_end = in->dims[0];

    // From here on parts count from 0. The list ends up empty for an empty separations argument,
    // or when there are only mask or extra parts, and both are refused.
    std::vector<int> seps;
    if (op.has_separations)
        for (int v : op.separations) seps.push_back(v - 1);
    else
        for (unsigned p = 0; p < in->imageParts; ++p) seps.push_back(int(p));
    if (seps.empty()) return refuse(st, msg::arguments, "Separations array is null");
    for (std::size_t k = 0; k < seps.size(); ++k) {
        const unsigned p = unsigned(seps[k]);
        int level = 0;
        // Levels pair with positions in the chosen list, not with part numbers, and the last one
        // serves the rest. Levels 50 200 over four parts give 50, 200, 200, 200.
        if (op.has_levels && !op.levels.empty()) {
            level = k < std::size_t(op.levels.count()) ? op.levels[int(k)] : op.levels.back();
        } else if (op.depth[p] == 1 || op.depth[p] == 8 || op.depth[p] == 16) {
            // The default sits at mid-range: an 8-bit sample of 127 becomes 0 and 128 becomes 255.
            level = op.depth[p] == 1 ? 0 : op.depth[p] == 8 ? 127 : 32767;
        } else {
            return refuse(st, msg::processing, "Internal error with bpp, please report");
        }
        // The level is compared as it stands: one past the maximum leaves every sample 0
        // rather than acting by its low bits.
        op.level[p] = level;
        // A 1-bit part stays unlisted and so passes through unchanged.
        op.listed[p] = op.depth[p] == 8 || op.depth[p] == 16;
    }
    // One padded row or unlisted part is enough to clear this, because its bytes would otherwise
    // never be written to the output buffer. At 100 samples of 16 bits, a 200-byte row qualifies
    // and a 204-byte row does not.
    op.covers = op.col_first == 0 && op.col_end == in->dims[0];
    for (unsigned p = 0; p < op.parts; ++p)
        op.covers = op.covers && op.listed[p] && op.bytes[p] == std::size_t(in->dims[0]) * op.depth[p] / 8;
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngThreshold(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<ThresholdOp>(state, threshold_process,
                                            [&](ThresholdOp& op) { return threshold_init(op, argv); });
}

// A const at namespace scope is local to its source file by default; extern lets other files link
// to the descriptor.
extern const QEngFuncDesc threshold_descriptor =
    opkit::Describe("threshold", "QEngThreshold", QEngThreshold)
        .args(threshold_args)
        .bit_depths(threshold_depths)
        .interleaves(QENG_DESC_SCANLINE)
        .about("applies a threshold at a given value to an image", "file://${QE_RELEASE}/doc/xml/qeng/threshold.xml")
        .categories(threshold_categories);

}  // namespace imgforge::tone
