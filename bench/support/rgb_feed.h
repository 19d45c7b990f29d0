// A pixel-interleaved RGB page (rgb_pages.h) handed to an operation run by name: the 8-bit
// linear RGB image header that describes it, and its lines set as the state's input chunk
// a few at a time, as a pipeline feeds them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "qeng_color.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_state.h"
#include "rgb_pages.h"

namespace benchsupport {

// The page's image header; get() is what an operation's "input:h" list holds.
class RgbHeader {
public:
    explicit RgbHeader(const RgbPage& page) {
        QEngInitGenericHeader(get());
        h_.type = QENG_HDR_TYPE_INTERNAL;
        h_.imageParts = 3;
        for (int k = 0; k < 3; ++k) h_.bitsPerSample[k] = 8;
        h_.dimCount = 2;
        h_.dims[0] = unsigned(page.width);
        h_.dims[1] = unsigned(page.height);
        h_.interleave = QENG_INTERLEAVE_PIXEL;
        h_.photometry = QENG_COLOR_RGB_LINEAR;
        QEngHeaderFillInBytes(get());
    }
    QEngHeaderStruct* get() { return reinterpret_cast<QEngHeaderStruct*>(&h_); }

private:
    QEngGenericHeader h_{};
};

// Sets the state's input chunk to the page's next lines from y on (at most lines of them,
// the last chunk flagged) and moves y past them. Past the foot the chunk is empty and last.
inline void feed_lines(QEngState* st, const RgbPage& page, int& y, int lines = 32) {
    const std::size_t line = 3 * std::size_t(page.width);
    const int n = std::max(0, std::min(lines, page.height - y));
    QEngChunk* in = st->inChunks[0];
    *in = QEngChunk{};
    in->data = n > 0 ? const_cast<std::uint8_t*>(page.rgb.data()) + std::size_t(y) * line : nullptr;
    in->lines = n;
    in->bytes = int(std::size_t(n) * line);
    in->flags = y + n >= page.height ? QENG_CHUNK_LAST : 0;
    y += n;
}

}  // namespace benchsupport
