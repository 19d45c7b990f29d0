// Shared by the colour edits that read their samples as 0 to 255 (keycolor, hlc): the check
// of an 8-bit scanline-interleaved RGB input and where each of its separations lies in a line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"

namespace imgforge::colour_ops {

struct Rgb8Lines {
    unsigned image = 0, parts = 0;  // image parts (3), and with the mask and extra parts
    std::uint32_t pixels = 0;
    std::size_t offsets[QENG_HDR_MAX_PARTS] = {};  // each separation's bytes in a line
    std::size_t line_bytes = 0;
};

// 1 with lines filled in; else the refusal's -1 (msg::input_format) recorded on st.
inline int accept_rgb8(QEngState* st, const QEngHeaderStruct& in, Rgb8Lines& lines) {
    lines.image = in.imageParts;
    lines.parts = in.imageParts + in.maskParts + in.extraParts;
    if (lines.image != 3 || lines.parts > QENG_HDR_MAX_PARTS || !opkit::takes_dimensions({false, true}, in))
        return fail(st, msg::input_format, -1, "Image must have three image parts (red, green and blue)");
    // Samples are taken as 0 to 255: other depths would be clipped.
    for (unsigned p = 0; p < lines.image; ++p)
        if (in.bitsPerSample[p] != 8) return fail(st, msg::input_format, -1, "Image parts must be 8 bits per sample");
    if (in.compression != 0) return fail(st, msg::input_format, -1, "Needs uncompressed image");
    if (in.interleave != QENG_INTERLEAVE_SCANLINE)
        return fail(st, msg::input_format, -1, "Image is not in scanline interleave format");
    lines.pixels = in.dims[0];
    for (unsigned p = 0; p < lines.parts; ++p) {
        if (p < lines.image && in.bytesPerLine[p] < lines.pixels)
            return fail(st, msg::input_format, -1, "Line bytes of the input do not hold its pixels");
        lines.offsets[p] = static_cast<std::size_t>(opkit::bytes_before(in, p));
    }
    lines.line_bytes = static_cast<std::size_t>(opkit::bytes_before(in, lines.parts));
    return 1;
}

}  // namespace imgforge::colour_ops
