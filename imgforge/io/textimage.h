// What the text image reader and writer share: their window, resolved and clipped with the
// operation's own texts, and the per-part scale and offset between stored samples and the
// colour space's nominal units.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/messages.h"
#include "qeng_colorenc.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_state.h"

namespace imgforge::io::textimage {

// The window over a width x height image: the pixel window, else the fractional one, else
// the whole image. A negative value or fraction is refused before any size is made of it;
// a window past the right or bottom edge is clipped with a warning. 1, or -1 with the text
// recorded under "QE-02: <who>: ".
inline int resolve(QEngState* st, const char* who, bool has_win, const QEngWin& win, bool has_fwin,
                   const QEngFWin& fwin, int width, int height, QEngWin& out) {
    if (has_win) {
        out = win;
    } else if (has_fwin) {
        if (!(fwin.x >= 0 && fwin.y >= 0 && fwin.width >= 0 && fwin.height >= 0))  // NaN too
            return fail(st, msg::arguments, -1, "%s: Window values must not be negative.", who);
        // Fractions past 1 make pixels past the image; held within an int they clip as any.
        const auto pixels = [](double extent, double f) { return int(std::min(std::trunc(extent * f + 0.5), 2147483647.0)); };
        out = QEngWin{pixels(width, fwin.x), pixels(height, fwin.y), pixels(width, fwin.width), pixels(height, fwin.height)};
    } else {
        out = QEngWin{0, 0, width, height};
    }
    if (out.x < 0 || out.y < 0 || out.width < 0 || out.height < 0)
        return fail(st, msg::arguments, -1, "%s: Window values must not be negative.", who);
    if (out.width == 0 || out.height == 0)
        return fail(st, msg::arguments, -1, "%s: Window width and height must be larger than 0.", who);
    if (out.x >= width || out.y >= height)
        return fail(st, msg::arguments, -1, "%s: Window position lies outside of image.", who);
    if (std::int64_t(out.x) + out.width > width) {
        QEngError("%s: Warning - the specified ", who);
        QEngError("window is too wide so we must clip.\n");
        out.width = width - out.x;
    }
    if (std::int64_t(out.y) + out.height > height) {
        QEngError("%s: Warning - the specified ", who);
        QEngError("window is too long so we must clip.\n");
        out.height = height - out.y;
    }
    return 1;
}

// The scale (or offset) of each of image_parts parts: from the given list (count values,
// the last repeating), else the space's standard encoding at bits. 1; -2 for a list of
// the wrong length; -3 when the space has no encoding for the parts; 0 when memory runs out.
inline int part_encoding(bool scale, const double* given, int count, int image_parts, QEngColor space, int bits,
                         std::vector<double>& out) {
    out.assign(std::size_t(image_parts), 0.0);
    if (given != nullptr) {
        if (count < 1 || count > image_parts) return -2;
        for (int p = 0; p < image_parts; ++p) out[std::size_t(p)] = given[std::min(p, count - 1)];
        return 1;
    }
    QEngEncodeParams* enc = QEngAllocEncodeParams(image_parts);
    if (enc == nullptr) return 0;
    const std::vector<int> depths(std::size_t(image_parts), bits);
    const int r = scale ? QEngCreateEncodingScale(enc, space, depths.data())
                        : QEngCreateEncodingOffset(enc, space, depths.data());
    if (r == 1)
        for (int p = 0; p < image_parts; ++p) out[std::size_t(p)] = scale ? enc->scale[p] : enc->offset[p];
    enc->free(enc);
    return r == 1 ? 1 : -3;
}

}  // namespace imgforge::io::textimage
