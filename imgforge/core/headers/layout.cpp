// Image layout rules, windows and code names: bytes per separation line for each depth,
// padding and interleave; fractional and pixel windows and their clipping; the name tables
// of the compression, interleave, orientation and scan-direction codes. Exports
// QEngCalcBytesPerSep, QEngCalcBytesArray, QEngCalcInterleaveBytesArray,
// QEngCalcAlignedBytesArray, QEngCalcAlignedInterleaveBytesArray, QEngFWinToWin,
// QEngWinToFWin, QEngCropWin and the *2Str / Str2* pairs.
#include "core/headers/layout.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <iterator>

#include "core/checked.h"

namespace imgforge {
namespace {

constexpr int max_depth = 64;

struct CodeName {
    int code;
    const char* name;
};

constexpr CodeName compression_names[] = {
    {0, "uncompressed"}, {1, "jpeg"},     {2, "ccitt-g3"}, {3, "ccitt-g4"},
    {4, "ccitt-g3-2d"},  {5, "fg"},       {6, "deflate"},  {9, "qlz"},
    {10, "lzw"},         {11, "ascii85"}, {12, "base64"},  {13, "base32"},
    {14, "base16"},      {14, "hex"},     // "hex" is read, never written
};

constexpr CodeName scan_direction_names[] = {
    {0, "LRTB"}, {1, "LRBT"}, {2, "RLTB"}, {3, "RLBT"},
    {4, "TBRL"}, {5, "TBLR"}, {6, "BTRL"}, {7, "BTLR"},
};

constexpr const char* unknown_name = "unknown";

template <std::size_t N>
const char* name_of(const CodeName (&table)[N], int code) {
    for (const auto& e : table)
        if (e.code == code) return e.name;
    return unknown_name;
}

template <std::size_t N>
int code_of(const CodeName (&table)[N], const char* name) {
    for (const auto& e : table)
        if (ascii_iequal(name, e.name)) return e.code;
    return -1;
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::optional<int> to_int(std::uint64_t v) {
    if (v > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
    return static_cast<int>(v);
}

std::uint64_t round_up(std::uint64_t v, std::uint64_t unit) { return (v + unit - 1) / unit * unit; }

// Scanline interleave: each separation's bytes with the padding the next one needs; the
// total line bytes, or nothing on bad input or overflow. bytes may be written on failure.
std::optional<int> scanline_bytes(int* bytes, int count, const int* depths, int pixels) {
    if (count < 0) return std::nullopt;
    if (count == 0) return 0;
    if (!bytes || !depths) return std::nullopt;
    // Each element stays below INT_MAX and at most 3 pad bytes join it, so the offset of
    // up to INT_MAX separations cannot leave 64 bits.
    std::uint64_t offset = 0;
    for (int i = 0; i < count; ++i) {
        auto sep = bytes_per_sep(depths[i], pixels);
        if (!sep) return std::nullopt;
        const std::uint64_t unit = static_cast<std::uint64_t>(line_unit_bytes(depths[i]));
        const std::uint64_t pad = round_up(offset, unit) - offset;
        if (pad != 0) {  // only possible for i > 0: the offset starts at 0
            auto grown = to_int(static_cast<std::uint64_t>(bytes[i - 1]) + pad);
            if (!grown) return std::nullopt;
            bytes[i - 1] = *grown;
            offset += pad;
        }
        bytes[i] = *sep;
        offset += static_cast<std::uint64_t>(*sep);
    }
    const std::uint64_t unit = static_cast<std::uint64_t>(line_unit_bytes(depths[0]));
    const std::uint64_t pad = round_up(offset, unit) - offset;
    auto last = to_int(static_cast<std::uint64_t>(bytes[count - 1]) + pad);
    if (!last) return std::nullopt;
    bytes[count - 1] = *last;
    return to_int(offset + pad);
}

// Pixel interleave: all samples of the line packed at the first separation's depth in
// element 0. Taken as one separation of count * pixels samples, so 9- to 16-bit samples
// fill whole 16-bit units and deeper ones whole 32-bit units like every other line.
std::optional<int> pixel_bytes(int* bytes, int count, const int* depths, int pixels) {
    if (count < 0 || pixels < 0) return std::nullopt;
    if (count == 0) return 0;
    if (!bytes || !depths) return std::nullopt;
    for (int i = 0; i < count; ++i)
        if (depths[i] < 1 || depths[i] > max_depth) return std::nullopt;
    auto line = bytes_per_sep(depths[0], std::int64_t{count} * pixels);
    if (!line) return std::nullopt;
    bytes[0] = *line;
    for (int i = 1; i < count; ++i) bytes[i] = 0;
    return line;
}

std::optional<int> interleave_bytes(int interleave, int* bytes, int count, const int* depths,
                                    int pixels) {
    if (interleave == QENG_INTERLEAVE_SCANLINE) return scanline_bytes(bytes, count, depths, pixels);
    if (interleave == QENG_INTERLEAVE_PIXEL) return pixel_bytes(bytes, count, depths, pixels);
    if (count < 0 || (count > 0 && !bytes)) return std::nullopt;
    for (int i = 0; i < count; ++i) bytes[i] = 0;
    return 0;
}

bool valid_alignment(int alignment) {
    return alignment >= 0 && (alignment & (alignment - 1)) == 0;
}

// Rounds every element up to the alignment and sums them.
std::optional<int> align_elements(int* bytes, int count, int alignment) {
    std::uint64_t sum = 0;
    for (int i = 0; i < count; ++i) {
        std::uint64_t v = static_cast<std::uint64_t>(bytes[i]);
        if (alignment > 0) v = round_up(v, static_cast<std::uint64_t>(alignment));
        auto e = to_int(v);
        if (!e) return std::nullopt;
        bytes[i] = *e;
        sum += v;
    }
    return to_int(sum);
}

// trunc(v) as an int, or nothing when v is not a number or does not fit.
std::optional<int> trunc_to_int(double v) {
    if (!(v > static_cast<double>(INT_MIN) - 1.0 && v < static_cast<double>(INT_MAX) + 1.0))
        return std::nullopt;
    return static_cast<int>(v);
}

// One axis of a fractional window: near edge and extent in pixels.
bool fraction_axis(double f, double extent, int size, int& pos, int& length) {
    const double s = static_cast<double>(size);
    auto near = trunc_to_int(f >= 0 ? f * s + 0.4999 : f * s - 0.4999);
    auto far = trunc_to_int((f + extent) * s + 0.5);
    if (!near || !far) return false;
    auto len = checked_cast<int>(std::int64_t{*far} - *near);
    if (!len) return false;
    pos = *near;
    length = *len;
    return true;
}

// Clamps one axis into 0..size; true when anything changed.
bool crop_axis(int& pos, int& length, int size) {
    std::int64_t a = pos;
    std::int64_t b = std::int64_t{pos} + length;
    const std::int64_t a0 = a, b0 = b;
    a = a < 0 ? 0 : (a > size ? size : a);
    b = b < 0 ? 0 : (b > size ? size : b);
    if (b < a) b = a;
    pos = static_cast<int>(a);
    length = static_cast<int>(b - a);
    return a != a0 || b != b0;
}

}  // namespace

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

int line_unit_bytes(int depth) { return depth <= 8 ? 1 : (depth <= 16 ? 2 : 4); }

std::optional<int> bytes_per_sep(int depth, std::int64_t pixels) {
    if (depth < 1 || depth > max_depth || pixels < 0) return std::nullopt;
    // depth <= 64 and pixels < 2^63 / 64 keep the product inside 64 bits.
    auto bits = checked_mul(static_cast<std::uint64_t>(depth), static_cast<std::uint64_t>(pixels));
    if (!bits) return std::nullopt;
    const std::uint64_t unit_bits = 8 * static_cast<std::uint64_t>(line_unit_bytes(depth));
    const std::uint64_t units = *bits / unit_bits + (*bits % unit_bits != 0 ? 1 : 0);
    return to_int(units * (unit_bits / 8));
}

}  // namespace imgforge

using namespace imgforge;

extern "C" {

const char* QEngComp2Str(int code) { return name_of(compression_names, code); }

int QEngStr2Comp(const char* name) {
    return name ? code_of(compression_names, name) : -1;
}

const char* QEngInterleave2Str(int code) {
    switch (code) {
        case QENG_INTERLEAVE_PIXEL: return "pixel";
        case QENG_INTERLEAVE_FRAME: return "frame";
        case QENG_INTERLEAVE_COMPRESSION: return "compression";
        default: return "scanline";
    }
}

int QEngStr2Interleave(const char* name) {
    if (!name) return QENG_INTERLEAVE_SCANLINE;
    if (ascii_iequal(name, "pixel")) return QENG_INTERLEAVE_PIXEL;
    if (ascii_iequal(name, "frame")) return QENG_INTERLEAVE_FRAME;
    if (ascii_iequal(name, "compression")) return QENG_INTERLEAVE_COMPRESSION;
    return QENG_INTERLEAVE_SCANLINE;
}

const char* QEngOrient2Str(int code) {
    if (code == QENG_ORIENT_TB) return "TB";
    if (code == QENG_ORIENT_BT) return "BT";
    return unknown_name;
}

int QEngStr2Orient(const char* name) {
    if (!name || ascii_iequal(name, "TB") || ascii_iequal(name, "LRTB")) return QENG_ORIENT_TB;
    if (ascii_iequal(name, "BT") || ascii_iequal(name, "LRBT")) return QENG_ORIENT_BT;
    return -1;
}

const char* QEngScanDir2Str(int code) { return name_of(scan_direction_names, code); }

int QEngStr2ScanDir(const char* name) {
    return name ? code_of(scan_direction_names, name) : 0;
}

int QEngCalcBytesPerSep(int depth, int pixels) {
    return bytes_per_sep(depth, pixels).value_or(-1);
}

int QEngCalcBytesArray(int* bytes, int count, const int* depths, int pixels) {
    return scanline_bytes(bytes, count, depths, pixels).value_or(-1);
}

int QEngCalcInterleaveBytesArray(int interleave, int* bytes, int count, const int* depths,
                                 int pixels) {
    return interleave_bytes(interleave, bytes, count, depths, pixels).value_or(-1);
}

int QEngCalcAlignedBytesArray(int* bytes, int alignment, int count, const int* depths,
                              int pixels) {
    if (!valid_alignment(alignment)) return -1;
    if (!scanline_bytes(bytes, count, depths, pixels)) return -1;
    return align_elements(bytes, count, alignment).value_or(-1);
}

int QEngCalcAlignedInterleaveBytesArray(int interleave, int* bytes, int alignment, int count,
                                        const int* depths, int pixels) {
    if (!valid_alignment(alignment)) return -1;
    if (!interleave_bytes(interleave, bytes, count, depths, pixels)) return -1;
    return align_elements(bytes, count, alignment).value_or(-1);
}

int QEngFWinToWin(int width, int height, const QEngFWin* fwin, QEngWin* win) {
    if (!fwin || !win || width < 0 || height < 0) return 0;
    if (!(fwin->width >= 0) || !(fwin->height >= 0)) return 0;  // negative or not a number
    QEngWin w{};
    if (!fraction_axis(fwin->x, fwin->width, width, w.x, w.width)) return 0;
    if (!fraction_axis(fwin->y, fwin->height, height, w.y, w.height)) return 0;
    *win = w;
    return 1;
}

int QEngWinToFWin(int width, int height, const QEngWin* win, QEngFWin* fwin) {
    if (!win || !fwin || width <= 0 || height <= 0) return 0;
    const double w = width, h = height;
    *fwin = QEngFWin{win->x / w, win->y / h, win->width / w, win->height / h};
    return 1;
}

int QEngCropWin(int width, int height, QEngWin* win) {
    if (!win || width <= 0 || height <= 0) return 0;
    const bool cx = crop_axis(win->x, win->width, width);
    const bool cy = crop_axis(win->y, win->height, height);
    return (cx || cy) ? 2 : 1;
}

}  // extern "C"
