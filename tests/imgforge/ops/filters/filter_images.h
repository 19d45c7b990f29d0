// The images the convolution family's tests run on: rasters of one depth with optional
// mask and extra parts (extra parts at 8 bits on scanline lines), bottom-up or carrying the
// tag fields below, made from arguments or from a model's case.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "optest.h"
#include "qeng_hdr.h"
#include "qeng_io.h"

namespace filterimages {

inline std::vector<int> ints(const std::vector<long>& v) { return std::vector<int>(v.begin(), v.end()); }

// A rest-of-header read from the text of its sections.
inline QEHdr* header_text(const std::string& sections) {
    std::string text = "[ID]\nformat: internal\n\n" + sections + "\n[End]\n";
    QEngIO* io = QEngIO_Str(text.data(), static_cast<intptr_t>(text.size()));
    QEHdr* h = nullptr;
    EXPECT_EQ(QEHdrRead(io, &h), 1) << text;
    io->close(io);
    return h;
}

// Tag values 1 and 2 of the first extra part are Function.Picture and Function.Text.
inline const char* const tag_fields =
    "[OmegaSegmentation]\nch0..val1: Function.Picture\nch0..val2: Function.Text\n";

struct Image {
    QEngGenericHeader h{};
    Image(unsigned depth, unsigned parts, unsigned width, unsigned lines, int interleave = QENG_INTERLEAVE_SCANLINE,
          unsigned mask = 0, unsigned extra = 0, bool bottom_up = false, bool tags = false) {
        h = optest::raster(depth, parts, width, lines, interleave);
        h.maskParts = mask;
        h.extraParts = extra;
        for (unsigned k = parts; k < parts + mask; ++k) h.bitsPerSample[k] = depth;
        for (unsigned k = parts + mask; k < parts + mask + extra; ++k)
            h.bitsPerSample[k] = interleave == QENG_INTERLEAVE_PIXEL ? depth : 8;
        EXPECT_GT(QEngHeaderFillInBytes(get()), 0);
        std::string sections;
        if (bottom_up) sections += "[Raster]\norientation: BT\n\n";
        if (tags) sections += tag_fields;
        if (!sections.empty()) h.rest = header_text(sections);
    }
    // A case's depth, parts, width and lines, and where present interleave, mask, extra,
    // bottomup and omegatag (tag fields in the header).
    explicit Image(const optest::Case& c)
        : Image(unsigned(c.number("depth")), unsigned(c.number("parts")), unsigned(c.number("width")),
                unsigned(c.number("lines")), c.has("interleave") ? int(c.number("interleave")) : 0,
                c.has("mask") ? unsigned(c.number("mask")) : 0, c.has("extra") ? unsigned(c.number("extra")) : 0,
                c.has("bottomup"), c.has("omegatag")) {}
    ~Image() { QEHdrFree(h.rest); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    QEngHeaderStruct* get() { return optest::hs(h); }
    std::size_t line() const { return optest::line_bytes(h); }
};

}  // namespace filterimages
