// The writeps operation: writes one image stream as a one-page PostScript document, or
// with "eps:" an Encapsulated PostScript file, that prints the image. Exports the init
// point QEngWritePs.
//
// Init lays the image out on the page (fit, size, scale, rotation, position), builds the
// whole document head (DSC comments, prolog, page set-up, the image dictionary and colour
// space) as text and only then opens the output, so an image it cannot describe leaves no
// file behind. Each process call packs the window's rows (crop, CMY widened to CMYK, the
// mask sample moved in front of the colour) and encodes them inline after the image
// operator: hexadecimal, ASCII base-85, LZW, Flate or binary; "jpeg" hands whole chunks to
// the engine's "jpeg" operation instead. Text is gathered in one buffer and written in large
// blocks; every write is checked. The last row closes the data and writes the trailer.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <strings.h>
#include <tuple>
#include <utility>
#include <vector>

#include "core/opkit.h"
#include "core/rows.h"
#include "io/rw_pattern.h"
#include "io/writepdf.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colorenc.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "qeng_lzw.h"
#include "qeng_matrix.h"
#include "qeng_printwriters.h"
#include "qeng_memory.h"
#include "qeng_state.h"

namespace imgforge::io {
namespace {

constexpr const char* who = "QEngWritePs";
// Text gathered past 65536 bytes is sent by write_row; shorter leftovers go out at the end of a
// process call or in finish.
constexpr std::size_t flush_bytes = 1 << 16;
constexpr int flate_block = 2048;

enum class Enc { hex, a85, lzw, flate, jpeg, binary };

// Lets a unique_ptr own the codec, so the record's destructor releases it on whichever path ends
// the operation.
struct LzwFree {
    void operator()(LZWCodec* c) const noexcept { LZWFree(c); }
};
// Ends the inner JPEG operation through its own end call when the owning pointer is reset or
// destroyed.
struct SubEnd {
    void operator()(QEngState* s) const noexcept { QEngCallEnd(s); }
};

// The ASCII85Decode encoding of PostScript: four bytes make five characters ("z" for
// zero), a line ends once it holds 64 characters or more.
struct A85 {
    // Bytes of a group not yet complete. Between calls kept stays within 0 to 3, because put codes
    // the group and clears the count as soon as a fourth byte arrives.
    unsigned char carry[4] = {};
    int kept = 0;
    int column = 0;

    // Reads the bytes as one big-endian number, padding missing ones with zero, and writes its
    // base-85 digits from '!' up. A short group of n bytes gives n + 1 characters: one zero byte
    // becomes "!!". The "z" form is kept for full groups, as a decoder takes it for four bytes.
    void group(std::string& out, const unsigned char* b, int n) {
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) v = v << 8 | (k < n ? b[k] : 0u);
        if (n == 4 && v == 0) {
            out += 'z';
            column += 1;
        } else {
            char c[5];
            for (int k = 4; k >= 0; --k, v /= 85) c[k] = char('!' + v % 85);
            out.append(c, std::size_t(n) + 1);
            column += n + 1;
        }
        // A group is not split over two lines, so a line can run past 64: one at 63 characters
        // takes five more and ends at 68.
        if (column >= 64) {
            out += '\n';
            column = 0;
        }
    }
    void put(std::string& out, const unsigned char* p, std::size_t n) {
        // Fills up a group left by the previous call first, so rows whose length is no multiple of
        // four still form one unbroken stream. If the input runs out here, n is 0 and both loops
        // below do nothing.
        while (n > 0 && kept > 0 && kept < 4) {
            carry[kept++] = *p++;
            --n;
            if (kept == 4) {
                group(out, carry, 4);
                kept = 0;
            }
        }
        for (; n >= 4; n -= 4, p += 4) group(out, p, 4);
        for (; n > 0; --n) carry[kept++] = *p++;
    }
    // Codes the one to three leftover bytes as a short group and writes the end mark that makes
    // the decoding filter stop. Nothing may be put after it in the same stream.
    void finish(std::string& out) {
        if (kept > 0) group(out, carry, kept);
        kept = 0;
        out += "~>\n";
    }
};

// An option of two numbers, with a flag telling whether it was given; the numbers count only when
// the flag is set.
struct Pair {
    int has = 0;
    double v[2] = {0, 0};
};

// Lives from init to end. Init fills in the arguments and the layout, process moves the row
// counters and the encoder state on, and the end call reports, closes and destroys it. The address
// of nearly every argument field is handed to the parser, so the types here must agree with the
// descriptor strings.
struct WritePs : OpRecord {
    // Arguments, in the descriptor's order.
    opkit::Text filename;
    int has_filename = 0, has_fd = 0, fd = -1, has_io = 0;
    void* io = nullptr;
    int has_win = 0, has_fwin = 0;
    QEngWin win{};
    QEngFWin fwin{};
    int debug = 0;
    int has_res = 0;
    double res = 0;
    Pair ares, mediasize;
    int has_media = 0;
    opkit::Text media;
    int has_margins = 0;
    double margins[4] = {36, 36, 36, 36};  // left, right, top, bottom
    int has_units = 0;
    opkit::Text units;
    int has_rotate = 0;
    double angle = 0;
    Pair translate;
    int image = 0;
    int has_imagedict = 0, has_insert = 0;
    opkit::List<char*> imagedict, insert;
    Pair fit, size, asize, ascale, center, position;
    int has_scale = 0;
    double scale = 0;
    int box = 0, frame = 0, timestamp = 0, has_title = 0;
    opkit::Text title;
    int has_level = 0, level = 2;
    int ciebased = 0;
    int has_encode = 0;
    opkit::Text encode;
    int has_copies = 0, copies = 1;
    int has_fiery = 0;
    opkit::Text fiery;
    int eps = 0;
    int has_quality = 0, quality = 75;
    int has_input = 0;
    void* input_list = nullptr;

    // The image and its layout.
    QEngHeaderStruct* input = nullptr;
    Stream out;
    std::string text;  // written, not yet sent
    // After failed is set, process calls return 0 at once and the end call does not report missing
    // rows a second time. After finished is set, further rows are accepted and ignored.
    bool failed = false, finished = false;
    // One flag per element of insert. Only the flags at even positions, those of the section
    // names, are used.
    std::vector<bool> insert_used;
    Enc enc = Enc::hex;
    unsigned width = 0, height = 0;  // of the input
    std::uint64_t row_stride = 0;    // bytes/sl of the input
    unsigned parts = 0;              // colour samples a pixel, as written before the black
    unsigned in_parts = 0;           // colour samples a pixel of the input
    unsigned bits = 0;
    bool mask = false, add_black = false, mapped = false, cie = false;
    QEngColor colour = QENG_COLOR_UNKNOWN;
    QEngWin w{};  // the window, clipped
    // Length in bytes of one row as handed to the encoder, the last partial byte included. It also
    // sizes picstr in the level 1 prolog, so head and data must use the same value.
    std::uint64_t packed_bytes = 0;
    bool pack = false;
    std::vector<unsigned char> row;
    // rows_read counts input rows, wanted or not; rows_written counts rows that reached the
    // encoder. They drift apart by the rows above the window.
    std::uint64_t rows_written = 0, rows_read = 0;
    // units_factor is points per unit, xres and yres are pixels per point, and the page size is in
    // points. The default page is 612 x 792 points.
    double units_factor = 72, xres = 0, yres = 0, page_w = 612, page_h = 792;
    ColormapPtr colormap;
    engine_ptr<QEngWhitePoint> white;

    std::unique_ptr<LZWCodec, LzwFree> lzw;
    // Zeroed at creation, so zlib finds null allocator pointers and uses its own allocation.
    z_stream z{};
    bool z_open = false;
    unsigned char z_block[flate_block];
    A85 a85;
    std::unique_ptr<QEngState, SubEnd> jpeg;
    QEngHeaderStruct* jpeg_inputs[2] = {nullptr, nullptr};

    // Covers a record destroyed with the deflate stream still open. The end call closes the stream
    // itself and clears z_open first, so the stream is not ended twice.
    ~WritePs() {
        if (z_open) deflateEnd(&z);
    }
};

// The attribute is attached to a separate declaration so that the compiler checks the arguments
// against the format at each call.
void put(std::string& s, const char* format, ...) __attribute__((format(printf, 2, 3)));
void put(std::string& s, const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    // The return value is the length the whole text would need, not what was stored, hence the
    // limit when appending: a text of 600 characters adds its first 511. A negative value means a
    // formatting error and adds nothing.
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n > 0) s.append(buf, std::min<std::size_t>(std::size_t(n), sizeof buf - 1));
}

// Sends what is gathered; false when the stream takes less.
bool flush(WritePs& op) {
    if (op.text.empty()) return true;
    const bool ok = write_all(op.out.get(), reinterpret_cast<const unsigned char*>(op.text.data()), op.text.size());
    // The text is dropped even when the write failed, so a failed block is not sent again by a
    // later call.
    op.text.clear();
    return ok;
}

// Marks the operation as failed before reporting, which makes later process calls stop and keeps
// the end call from adding an unfinished-image message.
int write_failed(WritePs& op) {
    op.failed = true;
    return fail(&op.state, msg::io, 0, "QEngWritePs: Error writing data.");
}

// A PostScript string's body: the delimiters and backslash escaped, other bytes outside
// printable ASCII as octal escapes, so no text ends the string or runs as code.
std::string ps_string(const char* s) {
    std::string out;
    for (; s != nullptr && *s != '\0'; ++s) {
        const auto c = static_cast<unsigned char>(*s);
        if (c == '(' || c == ')' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 32 || c > 126) {
            char o[8];
            // The octal form has a fixed three digits, so a digit that follows in the text is not
            // read as part of the escape: byte 7 before a "1" becomes \0071.
            std::snprintf(o, sizeof o, "\\%03o", c);
            out += o;
        } else {
            out += char(c);
        }
    }
    return out;
}

// A DSC comment's value on one line.
std::string one_line(const char* s) {
    // A line break inside the value would start a line without the leading percent signs, which an
    // interpreter would then run as code. A null value gives an empty text.
    std::string out;
    for (; s != nullptr && *s != '\0'; ++s)
        if (*s != '\n' && *s != '\r') out += *s;
    return out;
}

// The C library's text of the local time without its newline.
std::string now_text() {
    const std::time_t t = std::time(nullptr);
    // ctime_r needs 26 bytes, newline and end mark included; one_line then strips the newline.
    char buf[64] = {};
    if (ctime_r(&t, buf) == nullptr) return "";
    return one_line(buf);
}

// Copies the caller's lines for one section into the document. The list holds pairs of section
// name and text, and a name without a partner at the end is skipped. Names match in either case,
// several pairs for one section come out in list order, and a null text leaves a blank line.
void inserts(WritePs& op, const char* section) {
    for (int k = 0; k + 1 < op.insert.count(); k += 2) {
        if (op.insert_used[std::size_t(k)] || strcasecmp(op.insert[k], section) != 0) continue;
        op.insert_used[std::size_t(k)] = true;
        op.text += op.insert[k + 1] != nullptr ? op.insert[k + 1] : "";
        op.text += '\n';
    }
}

// ---- placement

struct Matrix {
    double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
    // this = m x this: the operator applied to the current transform, as PostScript does.
    void pre(const Matrix& m) {
        // Works from a copy, because the later lines still need the old values of members already
        // overwritten.
        const Matrix t = *this;
        a = m.a * t.a + m.b * t.c;
        b = m.a * t.b + m.b * t.d;
        c = m.c * t.a + m.d * t.c;
        d = m.c * t.b + m.d * t.d;
        e = m.e * t.a + m.f * t.c + t.e;
        f = m.e * t.b + m.f * t.d + t.f;
    }
    void translate(double x, double y) { pre({1, 0, 0, 1, x, y}); }
    void scale(double x, double y) { pre({x, 0, 0, y, 0, 0}); }
    void rotate(double deg) {
        const double r = deg * M_PI / 180, cs = std::cos(r), sn = std::sin(r);
        pre({cs, sn, -sn, cs, 0, 0});
    }
};

// The transform takes the unit square to the image's place on the page. The box around it is in
// whole points and serves the BoundingBox comment, the frame marks and the outline.
struct Placement {
    Matrix m;
    int llx = 0, lly = 0, urx = 0, ury = 0;
};

// The width and height of the box holding a w x h rectangle turned by deg degrees.
std::pair<double, double> turned(double w, double h, double deg) {
    // Absolute values make the sum hold in all four quadrants. A 200 x 100 rectangle turned by 90
    // degrees gives 100 x 200, and so does one turned by -90.
    const double r = deg * M_PI / 180, cs = std::fabs(std::cos(r)), sn = std::fabs(std::sin(r));
    return {w * cs + h * sn, w * sn + h * cs};
}

// First finds the printed size in points before rotation (sx, sy), then the anchor point (cx, cy),
// then chains the transforms and measures the result. It needs the clipped window to hold pixels,
// since W and H are divisors, and the resolution, page size and unit conversion to be settled
// already.
Placement place(const WritePs& op) {
    const double W = op.w.width, H = op.w.height;
    const double angle = op.has_rotate ? op.angle : 0;
    const double left = op.margins[0], right = op.margins[1], top = op.margins[2], bottom = op.margins[3];
    double sx = 0, sy = 0;
    // Whether the size was asked for outright. It changes what position means below: with a size
    // it is the image's own corner, without one the corner of the box around the turned image.
    const bool explicit_size = op.image || op.ascale.has || op.asize.has || op.size.has;
    if (op.image) {
        sx = W / op.xres;
        sy = H / op.yres;
    } else if (op.ascale.has) {
        sx = W * op.ascale.v[0];
        sy = H * op.ascale.v[1];
    } else if (op.asize.has) {
        sx = op.asize.v[0];
        sy = op.asize.v[1];
    } else if (op.size.has) {
        const double w = op.size.v[0], h = op.size.v[1];
        // Fits the image inside the box and keeps its proportions. A 400 x 300 image in a 200 x
        // 100 box has H / W = 0.75 against a ratio of 0.5, so the height rules: sy = 100 and sx =
        // 133.33. A box of zero width takes ratio 0 instead of dividing by it.
        const double ratio = w == 0 ? 0 : h / w;
        if (H / W > ratio) {
            sy = h;
            sx = h / H * W;
        } else {
            sx = w;
            sy = w / W * H;
        }
    } else {
        // The turned image must fit, but sx and sy are sizes before turning. With the default page
        // and margins the box is 540 x 720; a 1000 x 500 image gets s = 0.54 and becomes 540 x
        // 270, while turned by 90 degrees it gets s = 0.72 and becomes 720 x 360.
        const double bw = op.fit.has ? op.fit.v[0] : op.page_w - left - right;
        const double bh = op.fit.has ? op.fit.v[1] : op.page_h - top - bottom;
        const auto [tw, th] = turned(W, H, angle);
        const double s = std::min(bw / tw, bh / th);
        sx = W * s;
        sy = H * s;
    }
    double cx = 0, cy = 0;
    if (op.position.has) {
        cx = op.position.v[0];
        cy = op.position.v[1];
        if (!explicit_size) {
            // Moves the anchor from the corner of the turned box to its middle, because without an
            // outright size the image is later centred on the anchor.
            const auto [tw, th] = turned(sx, sy, angle);
            cx += tw / 2;
            cy += th / 2;
        }
    } else if (op.center.has) {
        cx = op.center.v[0];
        cy = op.center.v[1];
    } else {
        cx = left + (op.page_w - left - right) / 2;
        cy = bottom + (op.page_h - top - bottom) / 2;
    }
    Placement p;
    // The order matters. Read from the last call back, the unit square is shifted by half its
    // size, moved by the translate option, stretched to its size, turned about the anchor and
    // carried to its place. Scaling before turning would skew an image that is not square.
    p.m.translate(cx, cy);
    if (op.has_rotate) p.m.rotate(op.angle);
    p.m.scale(sx, sy);
    // At this stage one unit is the whole image, so dividing by W and H makes the option a shift
    // in pixels.
    if (op.translate.has) p.m.translate(op.translate.v[0] / W, op.translate.v[1] / H);
    // Centres the image on the anchor. It is left out for a position with an outright size, where
    // the image's lower left corner sits on the anchor and is the point it turns about.
    if (!(op.position.has && explicit_size)) p.m.translate(-0.5, -0.5);
    // All four corners are tried, since after a rotation the extremes can fall on different ones.
    double minx = HUGE_VAL, miny = HUGE_VAL, maxx = -HUGE_VAL, maxy = -HUGE_VAL;
    for (const auto& [u, v] : {std::pair{0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}, {1.0, 1.0}}) {
        const double x = p.m.a * u + p.m.c * v + p.m.e, y = p.m.b * u + p.m.d * v + p.m.f;
        minx = std::min(minx, x);
        maxx = std::max(maxx, x);
        miny = std::min(miny, y);
        maxy = std::max(maxy, y);
    }
    // Rounds to whole points, and measures the upper corner from the rounded lower one. An extent
    // from 10.4 to 20.6 gives 10 and 10 + trunc(11.1) = 21. The 540 x 270 image on the default
    // page gives 36 261 576 531.
    p.llx = int(std::trunc(minx + 0.5));
    p.lly = int(std::trunc(miny + 0.5));
    p.urx = p.llx + int(std::trunc(maxx - p.llx + 0.5));
    p.ury = p.lly + int(std::trunc(maxy - p.lly + 0.5));
    return p;
}

// ---- colour spaces

bool grey_like(QEngColor c) {
    return c == QENG_COLOR_ITUL || c == QENG_COLOR_K_LINEAR || c == QENG_COLOR_SLUM ||
           c == QENG_COLOR_DEVICE_GRAY || c == QENG_COLOR_GEN_GRAY;
}

// The colour space's text, ending in a space, before "setcolorspace"; 1 or -1 refused.
int colour_space(WritePs& op, std::string& s) {
    QEngState* st = &op.state;
    // Opens the Indexed array. The base space comes next, then the highest index and the table,
    // and the closing bracket is added at the end of the function.
    if (op.mapped) s += "[/Indexed ";
    const QEngColor c = op.colour;
    if (!op.cie) {
        if (c == QENG_COLOR_GRAY_LINEAR || c == QENG_COLOR_SLUM || c == QENG_COLOR_GEN_GRAY)
            s += "/DeviceGray ";
        else if (c == QENG_COLOR_RGB_LINEAR || c == QENG_COLOR_DEVICE_RGB)
            s += "/DeviceRGB ";
        else if (c == QENG_COLOR_CMYK_LINEAR || c == QENG_COLOR_DEVICE_CMYK)
            s += "/DeviceCMYK ";
        else
            return fail(st, msg::input_format, -1,
                        "QEngWritePs: Input image must be grayscale, rgb, cmyk, or buildmap. - current colorspace = %s",
                        QEngClr2Str(c));
    } else {
        // Init loads the white point whenever cie is set, and must do so before the head is built.
        const QEngWhitePoint& wp = *op.white;
        if (c == QENG_COLOR_GRAY_LINEAR || c == QENG_COLOR_SLUM) {
            s += "[/CIEBasedA <<\n";
            // One grey component times the white point, so that a full sample gives the white
            // point and zero gives black.
            put(s, "  /MatrixA [%.4f %.4f %.4f]\n", wp.X, wp.Y, wp.Z);
        } else if (c == QENG_COLOR_RGB_LINEAR || c == QENG_COLOR_SRGB) {
            QEngMatrix* to_xyz = nullptr;
            // The matrix belongs to this function: it is freed here on refusal and below after
            // printing.
            if (QEngAssignToXYZ3x3(&to_xyz, c) != 1 || to_xyz == nullptr || to_xyz->rows != 3 || to_xyz->columns != 3) {
                QEngFreeMatrix(&to_xyz);
                return fail(st, msg::processing, -1, "QEngWritePs: Can't get the colour matrix of %s.", QEngClr2Str(c));
            }
            s += "[/CIEBasedABC <<\n  /MatrixABC [\n";
            // MatrixABC lists the X, Y and Z parts of the first component, then of the second,
            // then of the third. The engine's matrix is therefore written column by column.
            for (int j = 0; j < 3; ++j)
                put(s, "     %.6f  %.6f  %.6f%s\n", to_xyz->data[0][j], to_xyz->data[1][j], to_xyz->data[2][j],
                    j == 2 ? "]" : "");
            QEngFreeMatrix(&to_xyz);
        } else if (c == QENG_COLOR_CIELAB) {
            // DecodeABC turns samples of 0 to 1 into (L + 16) / 116, a / 500 and b / 200, and
            // MatrixABC combines them into L + a, L and L - b. A full lightness sample gives (100
            // + 16) / 116 = 1.
            s += "[/CIEBasedABC <<\n"
                 "  /RangeABC [0 100 -128 127 -128 127]\n"
                 "  /DecodeABC [{100 mul 16 add 116 div} bind\n"
                 "    {255 mul 128 sub 500 div} bind\n"
                 "    {255 mul 128 sub 200 div} bind]\n"
                 "  /MatrixABC [1 1 1 1 0 0 0 0 -1]\n"
                 "  /DecodeLMN [\n";
            // The inverse of the Lab curve for X, Y and Z in turn: a cube from 6/29 up, a straight
            // line below. Both branches give 216/24389, about 0.00886, at 6/29, so there is no
            // step. X and Z carry a scale factor and Y none.
            for (const char* end : {" 0.9639 mul} bind", " } bind", " 0.8247 mul} bind"}) {
                s += "    {dup 6 29 div ge {dup dup mul mul}\n";
                s += "    {4 29 div sub 108 841 div mul} ifelse";
                s += end;
                s += '\n';
            }
            s += "    ]\n  /MatrixLMN [1 0 0 0 1 0 0 0 1]\n";
        } else if (c == QENG_COLOR_XYZ) {
            // No matrix or decode procedure is given, so PostScript's identity defaults apply and
            // the samples are taken as X, Y and Z themselves.
            s += "[/CIEBasedABC <<\n";
        } else {
            return fail(st, msg::input_format, -1,
                        "QEngWritePs: Input image must be grayscale, rgb, xyz, lab, or buildmap.");
        }
        put(s, "  /WhitePoint [%.4f %.4f %.4f]\n", wp.X, wp.Y, wp.Z);
        s += ">>] ";
    }
    if (op.mapped) {
        int entries = 0, channels = 0;
        const std::int32_t* values = nullptr;
        QEngGetColormapData(op.colormap.get(), &entries, &channels, nullptr, nullptr, &values, nullptr);
        // Indexed wants the highest index, not the count: 256 entries are written as 255.
        put(s, "%d <\n", entries - 1);
        for (int e = 0; e < entries; ++e) {
            // The limit to 0..255 keeps a value at two digits; a third digit would shift the rest
            // of the table.
            for (int k = 0; k < channels; ++k) put(s, "%02X", unsigned(std::clamp(values[e * channels + k], 0, 255)));
            s += '\n';
        }
        s += ">] ";
    }
    return 1;
}

// ---- the document head

const char* filter_of(Enc e) {
    switch (e) {
    case Enc::lzw: return " /LZWDecode filter";
    case Enc::flate: return " /FlateDecode filter";
    case Enc::jpeg: return " /DCTDecode filter";
    case Enc::hex: return " /ASCIIHexDecode filter";
    case Enc::a85: return " /ASCII85Decode filter";
    case Enc::binary: break;
    }
    return "";
}

// Samples a pixel has as written: colour (the added black included), without the mask.
unsigned written_components(const WritePs& op) { return op.mapped ? 1 : op.parts + (op.add_black ? 1 : 0); }

void fiery_block(WritePs& op) {
    std::string& s = op.text;
    const char* mode = op.fiery.get() != nullptr ? op.fiery.get() : "";
    // Stays null when the mode matches none of these names. Apart from "null", which has its own
    // branch, such a mode leaves just a bare comment line in the prolog.
    const char* vurdo = nullptr;
    if (strcasecmp(mode, "photo") == 0) vurdo = "/$$vurdo {} def";
    if (strcasecmp(mode, "mixed") == 0) vurdo = "/$$vurdo {dup mul} def";
    if (strcasecmp(mode, "graphics") == 0) vurdo = "/$$vurdo {dup dup mul mul} def";
    s += "%\n";
    if (vurdo != nullptr) {
        put(s, "%% Transfer functions for %s mode of the Fiery controller\n", one_line(mode).c_str());
        s += vurdo;
        s += "\n/$$cxfer load /$$mxfer load /$$yxfer load\n /$$kxfer load setcolortransfer\n%\n";
    } else if (strcasecmp(mode, "null") == 0) {
        s += "%Set the transfer function to a null operator\n{} {} {} {} setcolortransfer\n%\n";
    }
}

// The five entries shared by the plain image dictionary and by the data and mask dictionaries. The
// dictionary sizes in document_head count them, so an entry added here means raising those sizes
// as well.
void image_dict_entries(WritePs& op, const char* image_matrix) {
    std::string& s = op.text;
    put(s, "  /ImageType 1 def\n  /Width %d def\n  /Height %d def\n  /BitsPerComponent %u def\n", op.w.width,
        op.w.height, op.bits);
    s += "  /ImageMatrix ";
    s += image_matrix;
    s += " def\n";
}

// Writes everything up to the start of the image data into op.text. At level 1 the image is
// described by a procedure and operands, from level 2 on by dictionaries and a colour space.
// Returns 1, or -1 when colour_space has refused and reported the colour. The encoder, the level
// and the white point must be final by now.
int document_head(WritePs& op, const Placement& p) {
    std::string& s = op.text;
    const unsigned comps = written_components(op);
    s += op.eps ? "%!PS-Adobe-3.0 EPSF-3.0\n" : "%!PS-Adobe-3.0\n";
    s += op.eps ? "%%Creator: writeeps $Revision: 1.48 $\n" : "%%Creator: writeps $Revision: 1.48 $\n";
    s += "%%CreationDate: " + now_text() + "\n";
    if (const char* user = std::getenv("USER")) s += "%%For: " + one_line(user) + "\n";
    s += "%%Pages: 1\n";
    // put formats its text, so four percent signs come out as two. Lines added with += are taken
    // literally and carry two.
    if (op.has_copies) put(s, "%%%%Requirements: numcopies(%d)\n", op.copies);
    put(s, "%%%%LanguageLevel: %d\n", op.level);
    s += op.enc == Enc::hex || op.enc == Enc::a85 ? "%%DocumentData: Clean7Bit\n" : "%%DocumentData: Binary\n";
    put(s, "%%%%BoundingBox: %d %d %d %d\n", p.llx, p.lly, p.urx, p.ury);
    inserts(op, "Comments");
    s += "%%EndComments\n%%BeginProlog\n";
    put(s, "%% Image Statistics: %d x %d by %u bits - %s\n", op.w.width, op.w.height, op.bits, QEngClr2Str(op.colour));
    if (op.has_fiery) fiery_block(op);
    s += "/crosshair {\n  newpath 2 copy moveto 10 0 360 arc -20 0 rlineto\n"
         "  10 0 rlineto 0 10 rlineto 0 -20 rlineto\n  closepath stroke\n} def\n"
         "/outline {\n  dup gsave 1 setgray 3 setlinewidth true charpath\n  stroke grestore\n} def\n"
         "/centershow {\n  dup stringwidth pop 2 div neg 0 rmoveto\n  outline show\n} def\n";
    put(s, "/printfooter {\n  gsave /Times-Bold findfont 12 scalefont setfont\n"
           "  %.4f 2 div %.4f moveto centershow grestore\n} def\n",
        op.page_w, op.margins[3]);
    put(s, "/printheader {\n  gsave /Times-Bold findfont 12 scalefont setfont\n"
           "  %.4f 2 div %.4f moveto centershow grestore\n} def\n",
        op.page_w, op.page_h - op.margins[2] - 12);
    // The level 1 procedure reads the file itself, so the hexadecimal form must be decoded by the
    // reading operator instead of a filter.
    const char* read = op.enc == Enc::hex ? " readhexstring" : " readstring";
    if (op.level == 1) {
        if (op.mapped) {
            int entries = 0, channels = 0;
            const std::int32_t* values = nullptr;
            QEngGetColormapData(op.colormap.get(), &entries, &channels, nullptr, nullptr, &values, nullptr);
            // For a level 1 map the procedure reads one index at a time and returns the colour
            // string stored under it. picstr is therefore one byte long, and tempstr holds the
            // components of one entry.
            put(s, "/picstr 1 string def\n/tempstr %d string def\n/colormap %d array def\n", channels, entries);
            s += std::string("/readproc { colormap currentfile picstr") + read + " pop 0 get get } bind def\n";
            // This loop reads its entries from the document itself, so the hexadecimal lines must
            // follow it directly. Each entry is copied to a fresh string, because tempstr is
            // overwritten by the next read and all array elements would otherwise share it.
            put(s, "0 1 %d {\n colormap exch currentfile tempstr readhexstring pop %d string copy put\n } for\n",
                entries - 1, channels);
            for (int e = 0; e < entries; ++e) {
                for (int k = 0; k < channels; ++k) put(s, "%02X", unsigned(std::clamp(values[e * channels + k], 0, 255)));
                s += '\n';
            }
        } else {
            // One call of the procedure returns one packed row, so the string must be exactly
            // packed_bytes long for the data to stay in step.
            put(s, "/picstr %llu string def\n\n", static_cast<unsigned long long>(op.packed_bytes));
            s += std::string("/readproc { currentfile picstr") + read + " pop } def\n";
        }
    }
    inserts(op, "Prolog");
    s += "%%EndProlog\n";
    // An encapsulated file is placed inside another page, so it must not set the page size or the
    // number of copies.
    if (!op.eps) {
        s += "%%BeginSetup\n";
        // Runs under "stopped", so a device that rejects the page size still prints. The pop
        // removes the flag that "stopped" leaves behind.
        if (op.level >= 2) put(s, "{ <<\n  /PageSize [%d %d]\n>> setpagedevice } stopped pop\n", int(op.page_w), int(op.page_h));
        if (op.has_copies) put(s, op.level == 1 ? "/#copies %d def\n" : "<</NumCopies %d>> setpagedevice\n", op.copies);
        inserts(op, "Setup");
        s += "%%EndSetup\n";
    }
    s += "%%Page: image 1\n%%BeginPageSetup\n";
    // Paired with the "grestore" or "restore" that finish writes; the two places must change
    // together.
    s += op.eps ? "gsave\n" : "save\n";
    inserts(op, "PageSetup");
    s += "%%EndPageSetup\n";
    // The corner marks and the outline use page points, so they are drawn before the transform
    // below makes the image one unit wide.
    if (op.frame)
        for (const auto& [x, y] : {std::pair{p.llx, p.lly}, {p.llx, p.ury}, {p.urx, p.lly}, {p.urx, p.ury}})
            put(s, "%d %d crosshair\n", x, y);
    if (op.box) {
        put(s, "newpath %d %d moveto %d 0 rlineto\n", p.llx, p.lly, p.urx - p.llx);
        put(s, "0 %d rlineto %d 0 rlineto\n", p.ury - p.lly, p.llx - p.urx);
        s += "closepath stroke\n";
    }
    put(s, "[%.4f %.4f %.4f %.4f %.4f %.4f] concat\n", p.m.a, p.m.b, p.m.c, p.m.d, p.m.e, p.m.f);
    char image_matrix[160];
    // Image rows run from the top down while PostScript's y runs upward, hence the negative
    // height. For a height of 50 the top edge of the unit square, y = 1, maps to row -50 + 50 = 0.
    std::snprintf(image_matrix, sizeof image_matrix, "[%.4f %.4f %.4f %.4f %.4f %.4f]", double(op.w.width), 0.0, 0.0,
                  -double(op.w.height), 0.0, double(op.w.height));
    if (op.level == 1) {
        // A mapped image's procedure returns an entry's colour, 8 bits a component.
        const unsigned out_comps = op.mapped ? unsigned(op.parts) : comps;
        put(s, "%d %d %u ", op.w.width, op.w.height, op.mapped ? 8u : op.bits);
        s += image_matrix;
        s += " {readproc}";
        if (out_comps == 1)
            s += " image\n";
        else
            put(s, " false %u colorimage\n", out_comps);
        return 1;
    }
    // Ordinary components decode to 0..1. An index must keep its own value, so its range ends at
    // the highest sample: 4 bits give "0 15".
    std::string decode = "  /Decode [ ";
    if (op.mapped)
        put(decode, "0 %u ", (1u << op.bits) - 1);
    else
        for (unsigned k = 0; k < comps; ++k) decode += "0 1 ";
    decode += "] def\n";
    const std::string source = std::string("  /DataSource currentfile") + filter_of(op.enc) + " def\n";
    std::string space;
    if (colour_space(op, space) != 1) return -1;
    if (!op.mask) {
        // The eight are the five shared entries plus the data source, MultipleDataSources and
        // Decode; the caller's extra lines are counted at one entry a line.
        put(s, "/ImageDict %d dict def\nImageDict begin\n", op.imagedict.count() + 8);
        image_dict_entries(op, image_matrix);
        s += source + "  /MultipleDataSources false def\n" + decode;
        for (const char* line : op.imagedict) put(s, "  %s\n", line != nullptr ? line : "");
        // The operator's line must be the last text before the data, since the data source starts
        // reading right behind it.
        s += "end\n" + space + "setcolorspace\nImageDict image\n";
        return 1;
    }
    // A masked image takes three dictionaries. The data dictionary owns the one data source; the
    // mask dictionary has none, because the mask samples travel in the same stream.
    s += "/ImageDataDict 8 dict def\nImageDataDict begin\n";
    image_dict_entries(op, image_matrix);
    s += source + "  /MultipleDataSources false def\n" + decode + "end\n";
    s += "/ImageMaskDict 7 dict def\nImageMaskDict begin\n";
    image_dict_entries(op, image_matrix);
    // The reversed range makes a full mask sample paint the pixel and a zero sample leave the page
    // untouched.
    s += "  /MultipleDataSources false def\n  /Decode [ 1 0 ] def \nend\n";
    s += space + "setcolorspace\n";
    put(s, "/ImageDict %d dict def\nImageDict begin\n", op.imagedict.count() + 8);
    // InterleaveType 1 means the mask sample comes first in each pixel at the same depth as the
    // colour. pack_row writes the rows in that order.
    s += "  /ImageType 3 def\n  /InterleaveType 1 def\n  /MaskDict ImageMaskDict def\n  /DataDict ImageDataDict def\n";
    for (const char* line : op.imagedict) put(s, "  %s\n", line != nullptr ? line : "");
    s += "end\nImageDict image\n";
    return 1;
}

// ---- rows

// The window's row: the mask sample first, the colour samples, then a zero black, each
// pixel from x on, packed from the most significant bit.
void pack_row(WritePs& op, const unsigned char* src) {
    const unsigned b = op.bits;
    const unsigned in_spp = op.in_parts + (op.mask ? 1 : 0);
    unsigned char* dst = op.row.data();
    // Needed for depths below 8 bits, where set ORs samples into place: bits of the previous row
    // would remain. It also leaves the padding at the row's end zero.
    std::fill(op.row.begin(), op.row.end(), 0);
    // With no sample to move or add, the window's part of the row is one run of bits and is copied
    // as such, even when it starts inside a byte.
    if (!op.mask && !op.add_black) {
        copy_bit_run_to_row(src, std::uint64_t(op.w.x) * in_spp * b, dst, std::uint64_t(op.w.width) * in_spp * b);
        return;
    }
    const unsigned mask_bits = (1u << b) - 1;
    auto get = [&](std::uint64_t i) -> unsigned {
        if (b == 8) return src[i];
        // Finds sample i in a packed row. With 2 bits a sample, sample 5 starts at bit 10: byte 1,
        // shifted right by 8 - 2 - 2 = 4. Samples of 1, 2 or 4 bits do not cross a byte boundary,
        // so one byte is enough.
        const std::uint64_t bit = i * b;
        return (src[bit >> 3] >> (8 - b - (bit & 7))) & mask_bits;
    };
    std::uint64_t o = 0;
    auto set = [&](unsigned v) {
        if (b == 8) {
            dst[o++] = static_cast<unsigned char>(v);
            return;
        }
        const std::uint64_t bit = o++ * b;
        dst[bit >> 3] |= static_cast<unsigned char>(v << (8 - b - (bit & 7)));
    };
    for (std::uint64_t x = std::uint64_t(op.w.x); x < std::uint64_t(op.w.x) + std::uint64_t(op.w.width); ++x) {
        const std::uint64_t first = x * in_spp;
        // In the input the mask sample follows the colour samples, so its offset within the pixel
        // is in_parts.
        if (op.mask) set(get(first + op.in_parts));
        for (unsigned k = 0; k < op.in_parts; ++k) set(get(first + k));
        if (op.add_black) set(0);
    }
}

// Feeds n bytes to deflate and gathers what comes out, one block at a time. With Z_NO_FLUSH it
// returns once the input is used up, though deflate may hold part of it back; with Z_FINISH it
// goes on until the stream ends.
bool deflate_some(WritePs& op, const unsigned char* p, std::size_t n, int mode) {
    op.z.next_in = const_cast<unsigned char*>(p);
    op.z.avail_in = unsigned(n);
    for (;;) {
        op.z.next_out = op.z_block;
        op.z.avail_out = flate_block;
        const int r = deflate(&op.z, mode);
        // Z_BUF_ERROR says that no progress was possible in this round, which is normal when input
        // and pending output have run out together.
        if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) return false;
        op.text.append(reinterpret_cast<const char*>(op.z_block), std::size_t(flate_block) - op.z.avail_out);
        if (r == Z_STREAM_END) return true;
        // A completely filled block may mean that more output is waiting, so the loop goes round
        // again; room left in the block with no input left means it is done.
        if (mode == Z_NO_FLUSH && op.z.avail_in == 0 && op.z.avail_out != 0) return true;
        if (r == Z_BUF_ERROR && op.z.avail_in == 0 && mode == Z_NO_FLUSH) return true;
    }
}

bool write_row(WritePs& op, const unsigned char* p, std::size_t n) {
    std::string& s = op.text;
    switch (op.enc) {
    case Enc::binary: s.append(reinterpret_cast<const char*>(p), n); break;
    case Enc::hex: {
        static constexpr char digits[] = "0123456789ABCDEF";
        for (std::size_t i = 0; i < n; ++i) {
            // 32 bytes make 64 digits a line. A row of 70 bytes gives lines of 64, 64 and 12
            // digits, and the row's end breaks the line too.
            if (i > 0 && i % 32 == 0) s += '\n';
            s += digits[p[i] >> 4];
            s += digits[p[i] & 15];
        }
        s += '\n';
        break;
    }
    case Enc::a85: op.a85.put(s, p, n); break;
    case Enc::lzw:
        // The codec writes to the stream directly, so the gathered text has to go out first or it
        // would land behind the data.
        if (!flush(op) || LZWWrite(op.lzw.get(), op.out.get(), p, int(n), 0) != 1) return false;
        break;
    case Enc::flate:
        if (!deflate_some(op, p, n, Z_NO_FLUSH)) return false;
        break;
    // Not reached by JPEG data: the process call hands those chunks to feed_jpeg and returns
    // before this function is used.
    case Enc::jpeg: break;
    }
    return op.text.size() < flush_bytes || flush(op);
}

// The end of the data and of the document.
int finish(WritePs& op) {
    if (op.debug) std::fputs("QEngWritePs: Entered Finish process\n", stderr);
    std::string& s = op.text;
    // The ">" ends the data for the decoding filter. At level 1 there is no filter: the procedure
    // reads a known number of digits, and a stray mark would be run as code.
    if (op.enc == Enc::hex && op.level >= 2) {
        s += ">\n";
    } else if (op.enc == Enc::a85) {
        op.a85.finish(s);
    } else if (op.enc == Enc::lzw) {
        // The call without data and with the last flag set makes the codec write what it still
        // holds. The text is flushed first for the same reason as in write_row.
        if (!flush(op) || LZWWrite(op.lzw.get(), op.out.get(), nullptr, 0, 1) != 1) return write_failed(op);
        s += '\n';
    } else if (op.enc == Enc::flate) {
        if (!deflate_some(op, nullptr, 0, Z_FINISH)) return write_failed(op);
        s += '\n';
    } else {
        s += '\n';
    }
    if (op.eps) {
        s += "grestore\n";
    } else {
        s += "restore\n";
        // Title and time are printed after "restore", so the image's transform no longer applies
        // and the positions in printheader and printfooter are page points.
        if (op.has_title || op.timestamp) {
            s += "save\n";
            if (op.has_title) s += "(" + ps_string(op.title.get()) + ") printheader\n";
            if (op.timestamp) s += "(" + ps_string(now_text().c_str()) + ") printfooter\n";
            s += "restore\n";
        }
        s += "showpage\n";
    }
    s += "%%PageTrailer\n";
    inserts(op, "PageTrailer");
    s += "%%Trailer\n";
    inserts(op, "Trailer");
    s += "%%EOF\n";
    if (!flush(op)) return write_failed(op);
    // Set only after the last block has been sent, so a document whose trailer could not be
    // written does not count as finished.
    op.finished = true;
    return 1;
}

// Hands rows to the JPEG operation and writes what it codes; with last, drains it.
int feed_jpeg(WritePs& op, unsigned char* data, int bytes, int lines, bool last) {
    QEngState* j = op.jpeg.get();
    if (QEngSetChunk(j->inChunks, 0, data, bytes, lines) != 1)
        return fail(&op.state, msg::io, 0, "QEngWritePs: Error compressing to JPEG.");
    QEngSetChunkFlags(j->inChunks, 0, last ? QENG_CHUNK_LAST : 0);
    // One chunk of rows can take several calls of the inner operation. Return values 1 and 2 carry
    // on to the output step; after rows that are not the last, only 2 asks for another round.
    for (bool first = true;; first = false) {
        // Later rounds pass an empty chunk, so the same rows are not coded again while output is
        // collected.
        if (!first) QEngSetChunk(j->inChunks, 0, nullptr, 0, 0);
        const int p = QEngCallProcess(j);
        if (p != 1 && p != 2) {
            // A zero without a message, after the first round, is taken as nothing left to deliver
            // and not as an error.
            if (p == 0 && !first && j->errorMsg == nullptr) break;
            op.failed = true;
            if (j->errorMsg != nullptr && std::strstr(j->errorMsg, "QE-06") != nullptr)
                return fail(&op.state, msg::allocation, 0, "QEngWritePs: Out of memory compressing to JPEG.");
            return fail(&op.state, msg::io, 0, "QEngWritePs: Error compressing to JPEG. (%s)",
                        j->errorMsg != nullptr ? j->errorMsg : "no reason given");
        }
        void* o = nullptr;
        int n = 0, got_lines = 0, flags = 0;
        const bool got = QEngGetChunk(j->outChunks, 0, &o, &n, &got_lines) == 1 && o != nullptr && n > 0;
        QEngGetChunkFlags(j->outChunks, 0, &flags);
        if (got) {
            op.text.append(static_cast<const char*>(o), std::size_t(n));
            if (!flush(op)) {
                op.failed = true;
                return fail(&op.state, msg::io, 0, "QEngWritePs: Error writing JPEG data.");
            }
        }
        // Stops at the inner operation's last flag, at a later round that brought no output, or
        // when more rows are still to come and no further round was asked for. The middle test
        // keeps the final drain from looping forever.
        if ((flags & QENG_CHUNK_LAST) != 0 || (!got && !first) || (!last && p != 2)) break;
    }
    return 1;
}

// Takes rows from the top of the image down, in chunks of whatever height. It returns 1 when the
// rows were taken, also when they were not needed, and 0 after a failure. The row counters carry
// over, so a chunk may begin or end anywhere in relation to the window.
int write_ps_process(QEngState* st) {
    auto& op = record_of<WritePs>(st);
    if (op.failed) return 0;
    const QEngChunk in = op.in_chunk;
    if (in.lines <= 0 || op.finished) return 1;
    // The product is taken in 64 bits, because lines times stride can exceed an int. A chunk
    // shorter than its line count claims is refused before a row is read.
    if (in.data == nullptr || in.bytes < 0 || std::uint64_t(in.lines) * op.row_stride > std::uint64_t(in.bytes))
        return fail(st, msg::chunks, 0, "QEngWritePs:  Error getting input chunk.");
    if (op.enc == Enc::jpeg) {
        const std::uint64_t left = op.height - op.rows_written;
        // Rows beyond the image's height are cut off: with 10 rows left, a chunk of 16 lines hands
        // over 10 and counts as the last.
        const int lines = int(std::min<std::uint64_t>(std::uint64_t(in.lines), left));
        const bool last = std::uint64_t(lines) >= left;
        if (feed_jpeg(op, in.data, int(std::uint64_t(lines) * op.row_stride), lines, last) != 1) return 0;
        op.rows_written += std::uint64_t(lines);
        op.rows_read += std::uint64_t(lines);
        if (last) {
            op.text += '\n';
            return finish(op) == 1 ? 1 : 0;
        }
        return 1;
    }
    const unsigned char* p = in.data;
    for (int l = 0; l < in.lines; ++l, p += op.row_stride, ++op.rows_read) {
        // Rows above the window and rows after its last one are counted but not encoded. For y = 5
        // and a height of 10, rows 5 to 14 are written.
        if (op.rows_read < std::uint64_t(op.w.y) || op.rows_written >= std::uint64_t(op.w.height)) continue;
        const unsigned char* row = p;
        if (op.pack) {
            pack_row(op, p);
            row = op.row.data();
        }
        if (!write_row(op, row, op.packed_bytes)) return write_failed(op);
        // Closes the document inside the loop as soon as the window is full; the test above then
        // skips what is left of the chunk.
        if (++op.rows_written == std::uint64_t(op.w.height) && finish(op) != 1) return 0;
    }
    if (!op.finished && !flush(op)) return write_failed(op);
    return 1;
}

// Reports missing rows, releases the encoders, closes the output and destroys the record. Returns
// 1 for a complete document; a problem found on the way changes that result.
int write_ps_end(QEngState* st) {
    if (st == nullptr) return 0;
    auto& op = record_of<WritePs>(st);
    if (op.debug) std::fputs("QEngWritePs: Entered End process\n", stderr);
    int rc = 1;
    // The process point is set as the last step of init, so an init that stopped early is not
    // reported as an unfinished image.
    if (op.state.processPoint == write_ps_process && !op.failed && !op.finished)
        rc = report_unfinished(who, std::uint64_t(op.w.height) - op.rows_written);
    op.jpeg.reset();
    if (op.z_open) {
        op.z_open = false;
        const int z = deflateEnd(&op.z);
        // A stream ended before its data is complete says so; the short document is
        // reported above already.
        if (z != Z_OK && op.finished) {
            print_error(msg::processing, "QEngDeflate: Deflate Error code: %d.\n", z);
            rc = 0;
        }
    }
    // The result so far is passed through the closing call, so trouble on closing can still turn
    // success into failure.
    rc = close_output(who, op.out, rc);
    // The destructor is called by hand to release the C++ members, and this has to happen before
    // the engine takes the state back. The record must not be touched afterwards.
    op.~WritePs();
    QEngFreeState(st);
    return rc;
}

// The input's shape, checked where the operation first reads it.
const opkit::InputRules writeps_shape =
    opkit::InputRules().dimensions_text("QEngWritePs: Expected two-dimensional image.", {true, false, 0x7fffffffu});

// The order is a contract: parse_args in init receives its list of targets in this same sequence,
// so a new argument goes into both lists at the same place.
const char* const writeps_args[] = {
    "filename:s", "fd:i",      "io:v",       "window:wi",    "fwindow:wf",   "debug:",    "resolution:f",
    "aresolution:ff", "mediasize:ff", "media:s", "margins:ffff", "units:s",  "rotate:f",  "translate:ff",
    "image:",     "imagedict:#s", "insertcmd:#s", "fit:ff",    "size:ff",      "asize:ff",  "scale:f",
    "ascale:ff",  "center:ff", "position:ff", "box:",        "frame:",       "timestamp:", "title:s",
    "level:i",    "ciebased:", "encode:s",   "copies:i",     "fiery:s",      "eps:",      "quality:i",
    "input:h",    nullptr};

// Step by step as the document needs it: arguments, the input, the colour, the encoder.
int write_ps_init(QEngArgv argv, QEngState** state) {
    WritePs* made = start_op<WritePs>(state, who);
    if (made == nullptr) return 0;
    // Set before the first check that can refuse, so that the record already has its end call when
    // init returns early.
    made->state.endPoint = write_ps_end;
    WritePs& o = *made;
    QEngState* st = &o.state;
    const int parsed = opkit::parse_args(
        argv, writeps_args,
        {{&o.has_filename, &o.filename}, {&o.has_fd, &o.fd}, {&o.has_io, &o.io}, {&o.has_win, &o.win},
         {&o.has_fwin, &o.fwin}, {&o.debug}, {&o.has_res, &o.res}, {&o.ares.has, &o.ares.v[0], &o.ares.v[1]},
         {&o.mediasize.has, &o.mediasize.v[0], &o.mediasize.v[1]}, {&o.has_media, &o.media},
         {&o.has_margins, &o.margins[0], &o.margins[1], &o.margins[2], &o.margins[3]}, {&o.has_units, &o.units},
         {&o.has_rotate, &o.angle}, {&o.translate.has, &o.translate.v[0], &o.translate.v[1]}, {&o.image},
         {&o.has_imagedict, &o.imagedict}, {&o.has_insert, &o.insert}, {&o.fit.has, &o.fit.v[0], &o.fit.v[1]},
         {&o.size.has, &o.size.v[0], &o.size.v[1]}, {&o.asize.has, &o.asize.v[0], &o.asize.v[1]},
         {&o.has_scale, &o.scale}, {&o.ascale.has, &o.ascale.v[0], &o.ascale.v[1]},
         {&o.center.has, &o.center.v[0], &o.center.v[1]}, {&o.position.has, &o.position.v[0], &o.position.v[1]},
         {&o.box}, {&o.frame}, {&o.timestamp}, {&o.has_title, &o.title}, {&o.has_level, &o.level},
         {&o.ciebased}, {&o.has_encode, &o.encode}, {&o.has_copies, &o.copies}, {&o.has_fiery, &o.fiery},
         {&o.eps}, {&o.has_quality, &o.quality}, {&o.has_input, &o.input_list}});
    if (parsed != 1) return fail(st, msg::arguments, -1, "QEngWritePs:  Error parsing arguments.");
    if (!o.has_margins) std::fill(std::begin(o.margins), std::end(o.margins), 36.0);
    o.insert_used.assign(std::size_t(std::max(o.insert.count(), 0)), false);
    // A single scale becomes an equal pair, so the rest of the code knows only ascale. If both are
    // given, the pair wins. Doing this before the check below makes scale count as one of the
    // sizing options.
    if (o.has_scale && !o.ascale.has) {
        o.ascale.has = 1;
        o.ascale.v[0] = o.ascale.v[1] = o.scale;
    }
    if (o.position.has && o.center.has)
        return fail(st, msg::arguments, -1,
                    "QEngWritePs: Only one of the positional(position or center) options may be given.");
    if (int(o.asize.has != 0) + int(o.ascale.has != 0) + int(o.size.has != 0) + int(o.fit.has != 0) +
            int(o.image != 0) > 1)
        return fail(st, msg::arguments, -1,
                    "QEngWritePs: Only on of the scaling(fit, image, size, asize, or scale) options may be given.");
    // Settles the starting level before raise is used, since raise can increase the level but not
    // lower it.
    if (!o.has_level) o.level = 2;
    if (o.has_res && !o.ares.has) {
        o.ares.has = 1;
        o.ares.v[0] = o.ares.v[1] = o.res;
    }
    auto raise = [&](int level) { o.level = std::max(o.level, level); };
    if (o.has_encode) {
        // An encoding that needs a filter raises the level to the one that has it: 2 for LZW,
        // base-85 and JPEG, 3 for Flate. Hexadecimal leaves the level alone, because level 1 can
        // read it without a filter.
        const char* e = o.encode.get() != nullptr ? o.encode.get() : "";
        if (strcasecmp(e, "lzw") == 0) o.enc = Enc::lzw, raise(2);
        else if (strcasecmp(e, "flate") == 0) o.enc = Enc::flate, raise(3);
        else if (strcasecmp(e, "85") == 0) o.enc = Enc::a85, raise(2);
        else if (strcasecmp(e, "jpeg") == 0) o.enc = Enc::jpeg, raise(2);
        else if (strcasecmp(e, "g3") == 0 || strcasecmp(e, "g4") == 0) o.enc = Enc::binary, raise(2);
        else if (strcasecmp(e, "hex") == 0) o.enc = Enc::hex;
        else if (strcasecmp(e, "pack") == 0) o.enc = Enc::binary;
        else return fail(st, msg::arguments, -1, "QEngWritePs: Unknown encoding method.");
    }
    if (o.has_units) {
        o.units_factor = pdfwrite::unit_points(o.units.get());
        if (o.units_factor == 0) return fail(st, msg::arguments, -1, "QEngWritePs: Unknown units.");
    }
    const double u = o.units_factor;
    if (o.mediasize.has) {
        o.page_w = o.mediasize.v[0] * u;
        o.page_h = o.mediasize.v[1] * u;
    } else if (o.has_media) {
        const pdfwrite::Media* m = pdfwrite::find_media(o.media.get() != nullptr ? o.media.get() : "");
        if (m == nullptr) return fail(st, msg::arguments, -1, "QEngWritePs: Unknown media size.");
        // A named medium is already in points, so it is not multiplied by the unit factor as
        // mediasize is.
        o.page_w = m->width;
        o.page_h = m->height;
    }
    // From here on these lengths are in points. translate is left out as it counts pixels, and
    // ascale because it is points per pixel.
    for (Pair* p : {&o.position, &o.center, &o.fit, &o.size, &o.asize}) p->v[0] *= u, p->v[1] *= u;
    // The default margins are 36 points whatever the units.
    if (o.has_margins)
        for (double& m : o.margins) m *= u;
    // Written as a negated "less than" so that a NaN is refused too. The head later converts both
    // sizes to int.
    if (!(std::fabs(o.page_w) < 2147483647.0 && std::fabs(o.page_h) < 2147483647.0))
        return fail(st, msg::arguments, -1, "QEngWritePs: Media size out of range.");

    // The input.
    if (!o.has_input || first_header(o.input_list) == nullptr)
        return fail(st, msg::headers, -1, "QEngWritePs:  Requires input headers.");
    int count = 0;
    // The header list ends with a null pointer; the empty loop just counts up to it.
    for (auto** l = static_cast<QEngHeaderStruct**>(o.input_list); l[count] != nullptr; ++count) {
    }
    if (count != 1) return fail(st, msg::headers, -1, "QEngWritePs:  Expected 1 headers but got %d.", count);
    QEngHeaderStruct& in = *first_header(o.input_list);
    o.input = &in;
    opkit::Layout seen;
    if (const int r = opkit::accept(st, nullptr, in, writeps_shape, seen); r != 1) return r;
    if (in.compression != 0) return fail(st, msg::input_format, -1, "QEngWritePs: Input image must be uncompressed.");
    if (in.maskParts > 1) return fail(st, msg::input_format, -1, "QEngWritePs: Only one mask channel is supported.");
    // A mask needs the masked image dictionary, which exists from level 3 on.
    if (in.maskParts == 1) {
        o.mask = true;
        raise(3);
    }
    if (in.extraParts != 0) return fail(st, msg::input_format, -1, "QEngWritePs: Omega channels are not supported.");
    if (in.imageParts == 0) return fail(st, msg::input_format, -1, "QEngWritePs: Requires an input image.");
    // The order of samples matters only when a pixel has more than one, so a single grey channel
    // passes with any interleave.
    if (in.imageParts + in.maskParts > 1 && in.interleave != QENG_INTERLEAVE_PIXEL)
        return fail(st, msg::input_format, -1, "QEngWritePs: Input image must be pixel interleaved.");
    o.use_input_chunk();
    o.width = in.dims[0];
    o.height = in.dims[1];
    o.row_stride = in.bytesPerLine[0];
    o.in_parts = o.parts = in.imageParts;
    o.bits = in.bitsPerSample[0];
    if (o.bits != 1 && o.bits != 2 && o.bits != 4 && o.bits != 8)
        return fail(st, msg::input_format, -1, "QEngWritePs: Input image must be 1, 2, 4, or 8 bits/pixel.");
    const std::uint64_t in_spp = std::uint64_t(o.in_parts) + (o.mask ? 1 : 0);
    // Rows must be long enough for their pixels, or packing would read past the end: 10 pixels of
    // 3 samples at 4 bits need (120 + 7) / 8 = 15 bytes.
    if (o.row_stride < (std::uint64_t(o.width) * in_spp * o.bits + 7) / 8 || o.row_stride > max_chunk_bytes)
        return fail(st, msg::input_format, -1, "QEngWritePs: Scanlines of %llu bytes cannot hold %u pixels.",
                    static_cast<unsigned long long>(o.row_stride), o.width);

    // Resolution: pixels per point; none usable is 300 pixels per inch.
    if (o.ares.has && o.ares.v[0] > 0 && o.ares.v[1] > 0 && std::isfinite(o.ares.v[0]) && std::isfinite(o.ares.v[1])) {
        // Pixels per unit divided by points per unit gives pixels per point. At 300 with the
        // default factor of 72 this is 4.1667, so with the image option 1250 pixels print 300
        // points wide.
        o.xres = o.ares.v[0] / u;
        o.yres = o.ares.v[1] / u;
    } else if (o.ares.has) {
        o.xres = o.yres = 300.0 / 72.0;
    } else {
        std::tie(o.xres, o.yres) = pdfwrite::header_pixels_per_point(&in);
    }

    auto w = resolve_window(st, msg_text(msg::arguments, "QEngWritePs: ").c_str(), o.has_win, o.win, o.has_fwin, o.fwin,
                            int(o.width), int(o.height));
    if (!w) return -1;
    o.w = w->win;
    if (o.w.width <= 0 || o.w.height <= 0)
        return fail(st, msg::arguments, -1, "QEngWritePs: The window holds no pixels of the image.");
    if (o.debug) {
        std::fprintf(stderr, "QEngWritePs: nBits: %u\n", o.bits);
        std::fprintf(stderr, "QEngWritePs: Window %dx%dx%dx%d\n", o.w.x, o.w.y, o.w.width, o.w.height);
    }

    // Colour.
    o.colour = static_cast<QEngColor>(in.photometry);
    if (in.photometry == QENG_COLOR_BUILD_MAP) {
        QEngColormap* cm = nullptr;
        if (QEngLoadColormap(&in, &cm) != 1 || cm == nullptr)
            return fail(st, msg::processing, -1, "QEngWritePs: Can't get colormap table.");
        o.colormap.reset(cm);
        int entries = 0, channels = 0;
        const char* model = nullptr;
        const std::int32_t* values = nullptr;
        QEngGetColormapData(cm, &entries, &channels, nullptr, &model, &values, nullptr);
        // The table must fit what the head can write: at most 256 entries, no more than the sample
        // depth can address, one to four components, and one index sample a pixel.
        if (entries < 1 || entries > 256 || channels < 1 || channels > 4 || values == nullptr || o.in_parts != 1 ||
            entries > (1 << o.bits))
            return fail(st, msg::processing, -1, "QEngWritePs: Can't get colormap table.");
        o.mapped = true;
        o.colour = model != nullptr ? QEngStr2Clr(model) : QENG_COLOR_RGB_LINEAR;
        if (o.colour == QENG_COLOR_UNKNOWN) o.colour = QENG_COLOR_RGB_LINEAR;
        o.parts = unsigned(channels);
        // The level 1 procedure reads one index a byte.
        if (o.bits != 8) raise(2);
    } else if (o.colour == QENG_COLOR_CMY_LINEAR || o.colour == QENG_COLOR_DEVICE_CMY) {
        // PostScript has no three-colour CMY space here, so the image is declared as CMYK and
        // pack_row appends a zero black to each pixel.
        o.colour = o.colour == QENG_COLOR_CMY_LINEAR ? QENG_COLOR_CMYK_LINEAR : QENG_COLOR_DEVICE_CMYK;
        o.add_black = true;
    }
    const QEngColor c = o.colour;
    if (c == QENG_COLOR_CMYK_LINEAR || c == QENG_COLOR_DEVICE_RGB || c == QENG_COLOR_DEVICE_CMYK)
        o.cie = false;
    else if (c == QENG_COLOR_GRAY_LINEAR || c == QENG_COLOR_RGB_LINEAR || (o.bits == 1 && grey_like(c)))
        o.cie = o.ciebased != 0;
    else
        o.cie = true;
    // The level 1 branch of the head writes no colour space at all, so a CIE-based image has to
    // move to level 2.
    if (o.cie) raise(2);
    // Comes after the last change of level on purpose. Level 1 asked for with a 4-bit colour map
    // has become level 2 by now and gets base-85.
    if (!o.has_encode) o.enc = o.level == 1 ? Enc::hex : Enc::a85;

    // Rows as written.
    const std::uint64_t row_bits = (std::uint64_t(o.in_parts) + (o.add_black ? 1 : 0) + (o.mask ? 1 : 0)) * o.bits *
                                   std::uint64_t(o.w.width);
    o.packed_bytes = (row_bits + 7) / 8;
    // Rows go out whole only when they hold nothing but the image's samples: padding
    // written with them would shift every later row of the image.
    o.pack = o.mask || o.add_black || o.w.x != 0 || std::uint64_t(o.w.width) != o.width || o.row_stride != o.packed_bytes;
    if (o.pack) o.row.assign(o.packed_bytes, 0);

    if (o.enc == Enc::jpeg) {
        // The DCT data are the input's rows as they stand: a window, a mask or an added
        // black would make them disagree with the image dictionary, and an index image
        // does not survive lossy coding.
        if (o.mask || o.add_black || o.mapped || o.w.x != 0 || o.w.y != 0 || std::uint64_t(o.w.width) != o.width ||
            std::uint64_t(o.w.height) != o.height)
            return fail(st, msg::arguments, -1, "QEngWritePs: JPEG encoding takes no window, mask, CMY or mapped image.");
        // The list is kept in the record and its second slot stays null, which ends the list for
        // the inner operation.
        o.jpeg_inputs[0] = &in;
        QEngWord q = reinterpret_cast<QEngWord>(&o.quality);
        std::vector<QEngWord> args = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(o.jpeg_inputs), 0};
        if (o.has_quality) args.insert(args.end(), {reinterpret_cast<QEngWord>("quality:i"), q, 0});
        args.push_back(QENG_ARGV_END);
        QEngState* j = nullptr;
        const int r = QEngCallInitByName("jpeg", args.data(), &j);
        // Ownership is taken before the result is checked, so a state left by a failed start is
        // ended as well.
        o.jpeg.reset(j);
        if (r == 0 || (j != nullptr && j->errorMsg != nullptr && std::strstr(j->errorMsg, "QE-06") != nullptr))
            return fail(st, msg::allocation, 0, "QEngWritePs: Out of memory starting the JPEG compression.");
        if (r != 1 || j == nullptr || j->inChunks == nullptr || j->inChunks[0] == nullptr)
            return fail(st, msg::inner_operation, -1, "QEngWritePs: Can't init JPEG compression state. (%s)",
                        j != nullptr && j->errorMsg != nullptr ? j->errorMsg : "no reason given");
    } else if (o.enc == Enc::lzw) {
        o.lzw.reset(LZWInit(1, 8, nullptr, 0, nullptr, 8192, 0, 1, 0));
        if (!o.lzw) return fail(st, msg::allocation, -1, "QEngWritePs: Can't allocate LZW compression state.");
    } else if (o.enc == Enc::flate) {
        if (deflateInit(&o.z, Z_DEFAULT_COMPRESSION) != Z_OK)
            return fail(st, msg::allocation, -1, "QEngWritePs: Can't allocate Flate compression state.");
        o.z_open = true;
    }

    if (o.cie) {
        QEngWhitePoint* wp = nullptr;
        // Without a white point in the input, the one the engine assigns to this colour is used
        // instead.
        if (QEngLoadWhitePoint(&in, &wp) != 1 || wp == nullptr) wp = QEngAssignWhitePoint(c, nullptr);
        o.white.reset(wp);
        if (!o.white) return fail(st, msg::processing, -1, "QEngWritePs: Can't get whitepoint.");
    }

    if (document_head(o, place(o)) != 1) return -1;

    StreamArgs s;
    // The first destination given wins, in the order filename, descriptor, stream object; with
    // none of them the document goes to standard output.
    if (o.has_filename && o.filename)
        s.filename = o.filename.get();
    else if (o.has_fd) {
        s.has_fd = true;
        s.fd = o.fd;
    } else if (o.has_io && o.io != nullptr)
        s.io = static_cast<QEngIO*>(o.io);
    else
        s.fp = stdout;
    if (const int r = open_or_fail(st, o.out, s, Direction::write, "QEngWritePs: Can't open output file."); r != 1) return r;
    // Sends the head at once, so an output that cannot be written to is reported by init and not
    // by the first rows.
    if (!flush(o)) {
        o.failed = true;
        return fail(st, msg::io, -1, "QEngWritePs: Error writing data.");
    }
    o.state.processPoint = write_ps_process;
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngWritePs(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) { return write_ps_init(argv, made); });
}

namespace {
const char* const writeps_spaces[] = {"rgb",          "devicergb",     "cmy",           "cmyk",
                                      "devicecmy",    "devicecmyk",    "gray",          "xyz",
                                      "cielab",       "buildmap.rgb",  "buildmap.cmyk", "buildmap.xyz",
                                      nullptr};
// The list ends with -1; the depths are those that the check on bits in init accepts.
const int writeps_depths[] = {1, 2, 4, 8, -1};
const char* const writeps_categories[] = {"writers", nullptr};
}  // namespace

// Uses the same argument table as the parser, so the published arguments and the parsed ones stay
// in step.
extern const QEngFuncDesc writeps_descriptor = opkit::Describe("writeps", "QEngWritePs", QEngWritePs)
                                                   .args(writeps_args)
                                                   .color_spaces(writeps_spaces)
                                                   .bit_depths(writeps_depths)
                                                   .inputs(1)
                                                   .outputs(0)
                                                   .synchronous(false)
                                                   .interleaves(QENG_DESC_PIXEL)
                                                   .about("write a PostScript file", nullptr)
                                                   .categories(writeps_categories);

}  // namespace imgforge::io
