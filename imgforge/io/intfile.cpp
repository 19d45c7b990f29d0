// Shared pieces of the internal image file operations (see intfile.h).
#include "io/intfile.h"

#include <cstdio>
#include <cstring>

#include "core/opkit.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"

namespace imgforge::io {

// Ties colour codes to part file names and builds the small headers those files carry.
// name_set_for searches the table by colour and part count, while manager_for_kind turns a
// structure type into the methods that handle it. part_file_header chains field setters into one
// owned header, and the last functions measure a stream in lines and bytes. Nothing here keeps
// state between calls.
const NameSet name_sets[9] = {
    {QENG_COLOR_RGB_LINEAR, 3, {"r.int", "g.int", "b.int"}},
    {QENG_COLOR_YES_LINEAR, 3, {"y.int", "e.int", "s.int"}},
    {QENG_COLOR_CIELAB, 3, {"l.int", "a.int", "b.int"}},
    {QENG_COLOR_CIELUV, 3, {"l.int", "u.int", "v.int"}},
    {QENG_COLOR_XYZ, 3, {"x.int", "y.int", "z.int"}},
    {QENG_COLOR_YHS, 3, {"y.int", "h.int", "s.int"}},
    {QENG_COLOR_YCBCR, 3, {"y.int", "c1.int", "c2.int"}},
    {QENG_COLOR_CMYK_LINEAR, 4, {"c.int", "m.int", "y.int", "k.int"}},
    {QENG_COLOR_GRAY_LINEAR, 1, {"y.int"}},
};

// Each colour occurs once in the table, so the first match decides: linear CMYK with 4 parts gets
// its set, with 5 it gets null.
const NameSet* name_set_for(int color, unsigned image_parts) {
    for (const NameSet& s : name_sets)
        if (s.color == color) return s.count == image_parts ? &s : nullptr;
    return nullptr;
}

// Also false when the kind is listed but its manager cannot be obtained, so methods may be used
// only after true.
bool manager_for_kind(int kind, QEHdrMethods& methods) {
    struct Kind {
        int kind;
        const char* format;
        const char* version;
    };
    static constexpr Kind kinds[] = {
        {QENG_HDR_TYPE_INTERNAL, "internal", "2.1"},
        {QENG_HDR_TYPE_PIXELSTREAM, "pixelstream", "1.0-ascii"},
        {QENG_HDR_TYPE_INFO, "info", "1.0"},
        {QENG_HDR_TYPE_IMAGE_EXT, "image-ext", "1.0"},
        {QENG_HDR_TYPE_PIXR, "pixr", "1.0"},
    };
    for (const Kind& k : kinds)
        if (k.kind == kind) return QEHdrGetManager_Str(k.format, k.version, &methods) == 1;
    return false;
}

// Both slash forms are refused on every platform. Dots inside a longer name are fine: "a..b"
// passes, ".." does not.
bool plain_file_name(const char* name) {
    if (name == nullptr || *name == '\0') return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    return std::strpbrk(name, "/\\") == nullptr;
}

HdrPtr part_file_header(unsigned pixels, unsigned scanlines, unsigned bits, unsigned bytes,
                        unsigned index, const char* color_name) {
    static constexpr char zeros[4] = {0, 0, 0, 0};
    const int parts[3] = {1, 0, 0};
    // The header setter takes signed ints, so sizes must fit in an int to be stored as given.
    const int bytes_value = static_cast<int>(bytes), bits_value = static_cast<int>(bits);
    const int px = static_cast<int>(pixels), sl = static_cast<int>(scanlines);
    // A long colour name is cut to fit, still with a closing null; for index 0 and "rgbLinear" the
    // text is "sep 0 of rgbLinear image."
    char comment[96];
    std::snprintf(comment, sizeof comment, "sep %u of %s image.", index,
                  color_name != nullptr ? color_name : "UnknownColor");
    // Passing null starts a new header; each later call gets the pointer the previous one
    // returned, so h must be reassigned every time.
    QEHdr* h = QEHdrSetHeaderParam(nullptr, "ID", "format", "internal");
    h = QEHdrSetHeaderField(h, "ID", "binary", zeros, 4);
    h = QEHdrSetHeaderParam(h, "ID", "version", "2.1");
    h = QEHdrSetHeaderInts(h, "Raster", "pixels", &px, 1, 1);
    h = QEHdrSetHeaderInts(h, "Raster", "scanlines", &sl, 1, 1);
    h = QEHdrSetHeaderInts(h, "Encoding", "imageParts", parts, 3, 3);
    h = QEHdrSetHeaderInts(h, "Encoding", "bytes/sl", &bytes_value, 1, 1);
    h = QEHdrSetHeaderInts(h, "Encoding", "bits/sample", &bits_value, 1, 1);
    h = QEHdrSetHeaderParam(h, "Encoding", "interleave", "scanline");
    h = QEHdrSetHeaderParam(h, "Photometry", "name", "grayLinear");
    h = QEHdrSetHeaderParam(h, "Comment", "comment", comment);
    h = QEHdrSetHeaderParam(h, "End", nullptr, nullptr);
    HdrPtr out(h);
    // Each step keeps the header it was given when memory runs out; the last field shows
    // whether every one was added.
    if (!out || QEHdrCheckHeaderParam(h, "Comment", "comment") != 1) return nullptr;
    return out;
}

std::uint64_t stream_lines(const QEngHeaderStruct& h) {
    std::uint64_t lines = h.dims[1];
    // The dimCount test makes sure the fifth dimension is in use. 1000 scanlines and 50 blobs give
    // 1100 lines, computed in 64 bits so the doubling cannot wrap.
    if (h.type == QENG_HDR_TYPE_PIXR && h.dimCount > 4) lines += 2 * std::uint64_t(h.dims[4]);
    return lines;
}

std::uint64_t total_line_bytes(const QEngHeaderStruct& h) {
    return opkit::line_bytes_of(h);
}

}  // namespace imgforge::io
