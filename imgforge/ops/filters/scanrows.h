// What the scan-correction operations (spot, despeckle, spice, hpf, smartscan) share: the
// raster kinds they take, their input header count and window of rows, the line layout of
// a scanline-interleaved raster, checked input chunks and owned row buffers in engine
// memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_hdrmgr.h"
#include "qeng_types.h"

namespace imgforge::filters::scanrows {

// The engine's raster kinds: its internal raster, the extended image and the framed raster.
inline bool raster_kind(const QEngHeaderStruct& h) {
    return h.type == QENG_HDR_TYPE_INTERNAL || h.type == QENG_HDR_TYPE_IMAGE_EXT || h.type == QENG_HDR_TYPE_PIXR;
}

inline std::uint32_t width_of(const QEngHeaderStruct& h) { return h.dimCount > 0 ? h.dims[0] : 0; }
inline std::uint32_t height_of(const QEngHeaderStruct& h) { return h.dimCount > 1 ? h.dims[1] : 1; }

// Where each part of a scanline-interleaved line starts, and the line's bytes.
struct Planes {
    unsigned parts = 0;
    std::size_t offset[QENG_HDR_MAX_PARTS] = {};
    std::size_t line_bytes = 0;
};

// False when the header has more parts than a header holds or its line passes 31 bits.
inline bool planes_of(const QEngHeaderStruct& h, Planes& p) {
    const std::uint64_t parts = std::uint64_t{h.imageParts} + h.maskParts + h.extraParts;
    if (parts > QENG_HDR_MAX_PARTS) return false;
    p.parts = unsigned(parts);
    for (unsigned k = 0; k < p.parts; ++k) p.offset[k] = std::size_t(opkit::bytes_before(h, k));
    const std::uint64_t at = opkit::bytes_before(h, p.parts);
    if (at > 0x7fffffffu) return false;
    p.line_bytes = std::size_t(at);
    return true;
}

// True when every image part has depth bits a sample and its line holds width samples.
inline bool image_parts_hold(const QEngHeaderStruct& h, unsigned depth) {
    for (unsigned k = 0; k < h.imageParts && k < QENG_HDR_MAX_PARTS; ++k)
        if (h.bitsPerSample[k] != depth || std::uint64_t{h.bytesPerLine[k]} * 8 < std::uint64_t{width_of(h)} * depth)
            return false;
    return true;
}

// The headers of an "input:h" list (0 when there is none).
inline int header_count(int has_input, void* list) {
    auto** headers = static_cast<QEngHeaderStruct**>(list);
    int n = 0;
    while (has_input && headers != nullptr && headers[n] != nullptr) ++n;
    return n;
}

// The window of rows to work on: "window:wi" clipped to the image, else "fwindow:wf"
// converted and clipped, else the whole image.
inline QEngWin rows_window(const opkit::WindowArgs& args, int width, int height, const QEngHeaderStruct& image) {
    opkit::WindowArgs only = args;
    if (only.has_window) only.has_fwindow = 0;  // the pixel window wins
    QEngWin win{0, 0, width, height};
    if (only.has_window || only.has_fwindow)
        (void)opkit::resolve_window(nullptr, "", only, width, height, false, image, win);
    return win;
}

// 1 when the chunk's lines fit its bytes, else the chunk refusal (code 0) under who.
inline int check_chunk(QEngState* st, const char* who, const QEngChunk& in, std::size_t line_bytes) {
    if (in.lines < 0 || in.bytes < 0 || (in.lines > 0 && line_bytes > 0 && in.data == nullptr) ||
        std::uint64_t(in.lines) * line_bytes > std::uint64_t(in.bytes))
        return fail(st, msg::chunks, 0, "%s: Input chunk holds fewer bytes than its lines.", who);
    return 1;
}

// Owned bytes in engine memory.
using Block = engine_ptr<unsigned char[]>;
inline Block new_block(std::size_t bytes) {
    return Block(static_cast<unsigned char*>(qeng_internal_calloc(bytes != 0 ? bytes : 1, 1)));
}

}  // namespace imgforge::filters::scanrows
