// White points, primaries and RLab viewing conditions: built-in records, text and header
// forms, and the colour science on them (primaries to an RGB-to-XYZ matrix, the named
// XYZ matrices, von Kries and RLab adaptation).
//
// Exports QEngStr2Illum, QEngIllum2Str, QEngGetWhitePoint, QEngCopyWhitePoint,
// QEngAssignWhitePoint, QEngSetWhitePoint, QEngStr2WhitePoint, QEngStrs2WhitePoint,
// QEngLoadWhitePoint, QEngSaveWhitePoint, QEngAssignVonKries, QEngStr2Prim, QEngPrim2Str,
// QEngAssignPrimInfo, QEngSetPrimInfo, QEngStrs2PrimInfo, QEngLoadPrimInfo,
// QEngSavePrimInfo, QEngPrimInfo2Matrix, QEngAssignFromXYZ3x3, QEngAssignToXYZ3x3,
// QEngCreateRLabMatrix, QEngStr2RLabParams, QEngStrs2RLabParams, QEngLoadRLabParams,
// QEngSaveRLabParams, QEngAssignRLabParams, QEngCopyRLabParams, __getHeaderPhoto,
// __compareDoubles, __QEngEqualDblArrays, __QEngXYZ2xy.
#include <cctype>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/colour/matrix.h"
#include "core/colour/photometry.h"
#include "core/colour/whitepoint.h"
#include "core/memory.h"
#include "qeng_colorenc.h"
#include "qeng_env.h"
#include "qeng_messages.h"

namespace imgforge::colour {
namespace {

// A row's position equals its illuminant code, and the code is used directly as an index, so rows
// must not be reordered. Searches take the first match. Row 11 carries the numbers of D50, so
// numbers alone always find row 0 before it.
const QEngWhitePoint white_points[12] = {
    {0, "D50", 0.3457, 0.3585, 0.9642, 1.0, 0.8249},
    {1, "D55", 0.3324, 0.3474, 0.9568, 1.0, 0.9214},
    {2, "D65", 0.3127, 0.329, 0.9504, 1.0, 1.0889},
    {3, "D75", 0.299, 0.3149, 0.9496, 1.0, 1.2261},
    {4, "9300", 0.2848, 0.2932, 0.97135061391542, 1.0, 1.43929058663029},
    {5, "A", 0.4476, 0.4074, 1.0985, 1.0, 0.3558},
    {6, "C", 0.3101, 0.3162, 0.9807, 1.0, 1.1823},
    {7, "F2", 0.3721, 0.3751, 0.992, 1.0, 0.674},
    {8, "F7", 0.3129, 0.3292, 0.9505, 1.0, 1.0872},
    {9, "F11", 0.3805, 0.3769, 1.0096, 1.0, 0.6437},
    {10, "E", 0.3333, 0.3333, 1.0, 1.0, 1.0},
    {11, "unknown", 0.3457, 0.3585, 0.9642, 1.0, 0.8249},
};

// Indexed by code in the same way. ORVEL and SMPTE hold the same numbers, so a search by
// coordinates gives ORVEL; only the name or the code selects SMPTE. Row 5 stands for primaries
// that match no record.
const QEngPrimInfo primaries[7] = {
    {0, "ORVEL", 0.63, 0.34, 0.31, 0.595, 0.155, 0.07},
    {1, "HUEW", 0.6869, 0.3363, 0.2, 0.8, 0.1169, 0.0123},
    {2, "KODAK", 0.64, 0.33, 0.3, 0.6, 0.15, 0.06},
    {3, "SMPTE", 0.63, 0.34, 0.31, 0.595, 0.155, 0.07},
    {4, "NTSC", 0.67, 0.33, 0.21, 0.71, 0.14, 0.08},
    {5, "unknown", 0, 0, 0, 0, 0, 0},
    {6, "ROMM", 0.7347, 0.2653, 0.1596, 0.8404, 0.0366, 0.0001},
};

// The device arrays share one index and the surround arrays another; a new entry must be added to
// each array of its group, and to the loops and range checks that use 4, 3 and 12.
const char* const device_names[4] = {"print", "transp", "slide", "crt"};
const char* const surround_names[3] = {"dark", "dim", "avg"};
constexpr double device_d[4] = {1.0, 0.5, 0.5, 0.0};
constexpr double device_ln[4] = {200, 100, 100, 75};
constexpr double surround_sigma[3] = {3.5, 2.9, 2.3};

// Builds a record from the two indices without checking them: device must be 0 to 3 and surround 0
// to 2. Device 3 with surround 0, for example, gives crt and dark with D 0, Ln 75 and sigma 3.5.
QEngRLabParams rlab_row(int device, int surround) {
    QEngRLabParams r{};
    r.device = device;
    std::strcpy(r.deviceName, device_names[device]);
    r.surround = surround;
    std::strcpy(r.surroundName, surround_names[surround]);
    r.D = device_d[device];
    r.Ln = device_ln[device];
    r.sigma = surround_sigma[surround];
    return r;
}

// A 3x3 matrix stored row by row, with the name that make_named can attach as its description.
struct NamedMatrix {
    const char* name;
    double v[9];
};
const NamedMatrix named_identity = {"QENG_3x3_IDENTITY", {1, 0, 0, 0, 1, 0, 0, 0, 1}};
const NamedMatrix named_qrgb = {"QENG_3x3_XYZ_TO_QRGB",
    {2.9438, -1.4608, -0.4568, -1.095, 2.0257, 0.036, 0.0779, -0.2724, 1.4518}};
const NamedMatrix named_yes = {"QENG_3x3_XYZ_TO_YES",
    {0, 1, 0, 2.0194, -1.7433, -0.2464, 0.4233, 0.2774, -0.8311}};
const NamedMatrix named_lab = {"QENG_3x3_XYZ_TO_CIELAB",
    {0, 1, 0, 4.310344827586207, -4.310344827586207, 0, 0, 1.7241379310344829,
     -1.7241379310344829}};
const NamedMatrix named_srgb = {"QENG_3x3_XYZ_TO_SRGB",
    {3.241, -1.5374, -0.4986, -0.9692, 1.876, 0.0416, 0.0556, -0.204, 1.057}};
const NamedMatrix named_romm = {"QENG_3x3_XYZ_TO_ROMM",
    {1.346, -0.2556, -0.0511, -0.5446, 1.5082, 0.0205, 0, 0, 1.2123}};
const NamedMatrix named_hwrgb = {"QENG_3x3_XYZ_TO_HWRGB",
    {1.649145, -0.412286, -0.215565, -0.852922, 1.748307, 0.089805, 0.04515, -0.011288,
     1.173177}};
const NamedMatrix named_lms = {"QENG_3x3_XYZ_TO_LMS",
    {0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296}};

// Many colour codes share one matrix. Null for an unlisted code is a real answer:
// QEngAssignFromXYZ3x3 turns it into an identity, while QEngAssignToXYZ3x3 leaves its slot alone.
const NamedMatrix* named_matrix(QEngColor c) {
    switch (c) {
        case 0: case 1: case 5: case 7: case 11: case 12: case 14: case 17: case 20: case 21:
        case 101: case 110: case 112: case 113: return &named_identity;
        case 2: case 6: case 10: case 18: case 103: case 106: case 107: return &named_qrgb;
        case 3: case 8: return &named_yes;
        case 4: case 16: case 102: case 104: return &named_lab;
        case 9: case 13: case 15: case 22: case 23: case 105: case 108: case 109: case 111:
        case 115: return &named_srgb;
        case 19: return &named_romm;
        case 100: return &named_hwrgb;
        case 114: return &named_lms;
        default: return nullptr;
    }
}

QEngMatrix* make_named(const NamedMatrix& n, bool describe) {
    MatrixPtr m(new_matrix(3, 3));
    if (!m) return nullptr;
    // Entry 5, for example, goes to row 1, column 2.
    for (int i = 0; i < 9; ++i) m->data[i / 3][i % 3] = n.v[i];
    if (describe) {
        // The matrix gets a copy of its own, as the name in the table is a constant and must not
        // be freed with the matrix.
        m->description = engine_strdup(n.name);
        if (m->description == nullptr) return nullptr;
    }
    return m.release();
}

// Gives a row of white_points: D50, D65, or row 11 for codes not listed. Loading uses it when the
// header has no white point and saving uses it to leave the default out, so a change here alters
// what existing headers mean.
int default_illuminant(QEngColor c) {
    switch (c) {
        case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 10: case 16:
        case 17: case 19: case 21: case 100: case 102: case 103: case 104: case 106: case 107:
        case 110: case 112: case 113: return 0;
        case 9: case 13: case 15: case 18: case 22: case 23: case 105: case 108: case 109:
        case 111: case 115: return 2;
        default: return 11;
    }
}

// Gives a row of primaries, with the same tie between loading and saving as default_illuminant.
// Unlisted codes get row 5, whose coordinates are all zero.
int default_primaries(QEngColor c) {
    switch (c) {
        case 2: case 3: case 6: case 8: case 10: case 15: case 103: return 0;
        case 9: case 13: case 18: case 21: case 22: case 23: case 105: case 106: case 107:
        case 108: case 109: case 111: case 115: return 2;
        case 19: return 6;
        case 100: return 1;
        default: return 5;
    }
}

template <class T>
T* new_copy(const T& v) {
    // Lives in engine memory, so the caller releases it through the engine and not with delete.
    engine_ptr<T> p = engine_calloc<T>();
    if (!p) return nullptr;
    *p = v;
    return p.release();
}

// The same, throwing std::bad_alloc where new_copy gives null: for the readers of texts,
// whose null means a value they cannot read.
template <class T>
T* must_copy(const T& v) {
    T* p = new_copy(v);
    // Keeps the two failures apart: the C functions further down catch this and turn it into their
    // own failure value.
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

// Tries to recognise a built-in white from its chromaticity and otherwise builds an unknown one
// with Y = 1. On a match the whole record is taken, so its stored numbers replace the ones given.
void wp_from_xy(QEngWhitePoint& wp, double x, double y) {
    for (const QEngWhitePoint& w : white_points) {
        double xy[2];
        const double XYZ[3] = {w.X, w.Y, w.Z};
        // The comparison uses x and y worked out from the row's X, Y, Z, not its x and y columns.
        // D65 and F7 lie within the tolerance of each other, so 0.3129 0.3292 gives D65, the
        // earlier row.
        __QEngXYZ2xy(XYZ, xy);
        const double given[2] = {x, y};
        if (__QEngEqualDblArrays(xy, given, 2)) {
            wp = w;
            return;
        }
    }
    // Brings in the code and the name of the unknown white; its numbers are overwritten below.
    wp = white_points[11];
    wp.x = x;
    wp.y = y;
    wp.Y = 1;
    // y is the divisor, so a zero leaves X and Z at 0.
    if (y == 0) {
        wp.X = wp.Z = 0;
    } else {
        wp.X = x / y;
        // This is (1 - x - y) / y. For x = 0.3 and y = 0.4, X is 0.75 and Z is 2.5 - 1 - 0.75 =
        // 0.75.
        wp.Z = 1 / y - 1 - wp.X;
    }
}

// Compares the three values as they are, without scaling, so a white given on a scale of 100
// matches no record. Unmatched values are kept unchanged, Y included, and only x and y are
// derived.
void wp_from_xyz(QEngWhitePoint& wp, const double* XYZ) {
    for (const QEngWhitePoint& w : white_points) {
        const double v[3] = {w.X, w.Y, w.Z};
        if (__QEngEqualDblArrays(v, XYZ, 3)) {
            wp = w;
            return;
        }
    }
    wp = white_points[11];
    wp.X = XYZ[0];
    wp.Y = XYZ[1];
    wp.Z = XYZ[2];
    double xy[2];
    __QEngXYZ2xy(XYZ, xy);
    wp.x = xy[0];
    wp.y = xy[1];
}

// A white point from a list of numbers: two are x y, three X Y Z.
QEngWhitePoint* wp_from_numbers(const std::vector<double>& v) {
    QEngWhitePoint wp{};
    if (v.size() == 2)
        wp_from_xy(wp, v[0], v[1]);
    else if (v.size() == 3)
        wp_from_xyz(wp, v.data());
    else
        return nullptr;
    return must_copy(wp);
}

// Returns the code, which also serves as the row, or -1. The name "unknown" is a match and gives
// 11, so callers can tell it from a name that is not in the table.
int find_illuminant(const char* name) {
    if (name == nullptr) return -1;
    for (const QEngWhitePoint& w : white_points)
        if (iequal(name, w.name)) return w.illuminant;
    return -1;
}

// Up to limit characters of a file, or nothing when it cannot be opened.
std::optional<std::string> read_head(const char* name, int limit) {
    QEngIO* io = QEngIO_FileName(name, "r");
    if (io == nullptr) return std::nullopt;
    std::string buf(std::size_t(limit), '\0');
    const int n = QEngIOReadBytes(io, buf.data(), limit);
    io->close(io);
    // A failed or empty read leaves an empty text, not nothing: the file did open, and the caller
    // then reports a bad value in it.
    buf.resize(std::size_t(n > 0 ? n : 0));
    return buf;
}

// The leading numbers of a text, as many as there are (up to limit), skipping nothing
// else: a file of numbers with a trailing word still gives its numbers.
std::vector<double> leading_numbers(const std::string& text, std::size_t limit) {
    std::vector<double> out;
    std::size_t i = 0;
    // The limit counts numbers, so anything after the last one wanted is ignored. "0.31 0.33
    // office" gives two numbers and stops at the word.
    while (out.size() < limit && i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t j = i;
        while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        // Only white space was left, so there is no further token.
        if (j == i) break;
        const auto v = parse_number(std::string_view(text).substr(i, j - i));
        if (!v) break;
        out.push_back(*v);
        i = j;
    }
    return out;
}

// Takes xr yr xg yg xb yb in that order. All six must be within 0.001 of one record to take it
// over whole; otherwise the record keeps code 5 and holds the given coordinates.
void prim_from_xy(QEngPrimInfo& p, const double* v) {
    for (const QEngPrimInfo& q : primaries) {
        const double w[6] = {q.xr, q.yr, q.xg, q.yg, q.xb, q.yb};
        if (__QEngEqualDblArrays(w, v, 6)) {
            p = q;
            return;
        }
    }
    p = primaries[5];
    p.xr = v[0]; p.yr = v[1]; p.xg = v[2]; p.yg = v[3]; p.xb = v[4]; p.yb = v[5];
}

void prim_from_xyz(QEngPrimInfo& p, const double* v) {
    double xy[6];
    // Each XYZ triple becomes an xy pair: for i = 1, v[3] to v[5] give xy[2] and xy[3], the green
    // primary.
    for (int i = 0; i < 3; ++i) __QEngXYZ2xy(v + 3 * i, xy + 2 * i);
    prim_from_xy(p, xy);
}

// The count decides the meaning: six numbers are xy pairs, nine are XYZ triples, both in the order
// red, green, blue. Any other count gives null; lack of memory throws.
QEngPrimInfo* prim_from_numbers(const std::vector<double>& v) {
    QEngPrimInfo p{};
    if (v.size() == 6)
        prim_from_xy(p, v.data());
    else if (v.size() == 9)
        prim_from_xyz(p, v.data());
    else
        return nullptr;
    return must_copy(p);
}

// Only the space separates words. A tab or a line end stays part of its word and will make a name
// or number fail to match.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> w;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ') ++i;
        std::size_t j = i;
        while (j < text.size() && text[j] != ' ') ++j;
        if (j > i) w.emplace_back(text.substr(i, j - i));
        i = j;
    }
    return w;
}

// Two words are read as names and three as numbers, and both must lead to one of the 12 rows that
// rlab_row can build. Other counts give null without a message.
QEngRLabParams* rlab_from_words(const std::vector<std::string>& w) {
    if (w.size() == 2) {
        int dev = -1, sur = -1;
        for (int i = 0; i < 4; ++i)
            if (iequal(w[0], device_names[i])) dev = i;
        for (int i = 0; i < 3; ++i)
            if (iequal(w[1], surround_names[i])) sur = i;
        if (dev < 0 || sur < 0) {
            QEngError("QEngStrs2RLab: Invalid RLab parameter values of %s and %s. \n"
                      "String for devicetype must be either print, transp, slide, or CRT. \n"
                      "String for surround must be either dark, dim, or avg. \n"
                      "RLAB parameters must be specified in the following order: "
                      "devicetype surround \n",
                      w[0].c_str(), w[1].c_str());
            return nullptr;
        }
        return must_copy(rlab_row(dev, sur));
    }
    if (w.size() == 3) {
        // The order is D, sigma, Ln, as in the comparison below.
        const auto d = parse_number(w[0]), s = parse_number(w[1]), l = parse_number(w[2]);
        if (d && s && l)
            for (int row = 0; row < 12; ++row) {
                // Row 5, for example, is device 1 with surround 2. The transp and slide rows have
                // equal numbers, so 0.5 2.3 100 always gives transp, which comes first.
                const QEngRLabParams r = rlab_row(row / 3, row % 3);
                const double a[3] = {r.D, r.sigma, r.Ln}, b[3] = {*d, *s, *l};
                if (__QEngEqualDblArrays(a, b, 3)) return must_copy(r);
            }
        QEngError("QEngStrs2RLab: Invalid RLab parameter values of %s %s %s.\n"
                  "Three RLAB number parameters must be specified in the following order: "
                  "devicetype, sigma, surround\nDevicetype must be 1.0, 0.5, or 0.0.\n"
                  "Sigma must be 3.5, 2.9, or 2.3.\nSurround must be 75, 100, or 200.\n"
                  "No other numbers are allowed!\n",
                  w[0].c_str(), w[1].c_str(), w[2].c_str());
        return nullptr;
    }
    return nullptr;
}

// Only the presence of the variable counts, so setting it to an empty text also turns the printing
// on.
bool show_process() { return QEngGetenv("SHOW_CSPACE_PROCESS") != nullptr; }

}  // namespace

// Reads a text that holds either numbers or a name. It never opens a file, unlike white_of_texts,
// which makes it the reader for header values.
QEngWhitePoint* white_of_text(const char* text) {
    if (text == nullptr) return nullptr;
    std::string_view t(text);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    if (t.empty()) return nullptr;
    const char c0 = t.front();
    QEngWhitePoint wp{};
    // The first character alone decides: a digit, a point or a minus sign means numbers, and then
    // there must be exactly two or three of them with nothing else.
    if (std::isdigit(static_cast<unsigned char>(c0)) || c0 == '.' || c0 == '-') {
        const auto v = parse_numbers(t);
        if (!v || (v->size() != 2 && v->size() != 3)) return nullptr;
        if (v->size() == 2)
            wp_from_xy(wp, (*v)[0], (*v)[1]);
        else
            wp_from_xyz(wp, v->data());
    } else {
        const int c = find_illuminant(std::string(t).c_str());
        if (c < 0) return nullptr;
        wp = white_points[c];
    }
    return must_copy(wp);
}

// Finds the matrix that takes RGB to XYZ and sends RGB 1, 1, 1 to the white point. Null means the
// primaries have no inverse, as with the all-zero row 5; lack of memory throws, so a C++ caller
// can tell the two apart.
QEngMatrix* primaries_to_xyz(const QEngPrimInfo& prim, const QEngWhitePoint& wp) {
    const double xs[3] = {prim.xr, prim.xg, prim.xb}, ys[3] = {prim.yr, prim.yg, prim.yb};
    MatrixPtr c(new_matrix(3, 3));
    if (!c) throw std::bad_alloc();
    for (int j = 0; j < 3; ++j) {
        c->data[0][j] = xs[j];
        c->data[1][j] = ys[j];
        // The three chromaticity coordinates of a primary add up to 1. Column j holds primary j.
        c->data[2][j] = 1 - xs[j] - ys[j];
    }
    MatrixPtr ci(inverse_of(*c));
    if (!ci) return nullptr;
    const double w[3] = {wp.X, wp.Y, wp.Z};
    for (int j = 0; j < 3; ++j) {
        double s = 0;
        // s is the amount of primary j needed so that the three primaries together make the white.
        for (int k = 0; k < 3; ++k) s += ci->data[j][k] * w[k];
        // Scaling the column at once is fine, because the remaining amounts are computed from the
        // inverse, a separate matrix.
        for (int i = 0; i < 3; ++i) c->data[i][j] *= s;
    }
    return c.release();
}

// Reads a white point from separate texts, for example words of a command line. A name is looked
// up in the table first and taken as a file name only when it is not there, so a built-in name
// hides a file of the same name.
QEngWhitePoint* white_of_texts(int kind, const char* const* texts) {
    if (texts == nullptr) return nullptr;
    if (kind == QENG_WP_NAME) {
        if (texts[0] == nullptr) return nullptr;
        const int c = find_illuminant(texts[0]);
        if (c >= 0) return must_copy(white_points[c]);
        const auto head = read_head(texts[0], 128);
        if (!head) {
            QEngError("Invalid white point value\n");
            return nullptr;
        }
        // Three numbers at most are used, so a file with more is read as X Y Z from its first
        // three.
        QEngWhitePoint* wp = wp_from_numbers(leading_numbers(*head, 3));
        if (wp == nullptr) QEngError("Invalid white point value in file %s\n", texts[0]);
        return wp;
    }
    if (kind == QENG_WP_XY || kind == QENG_WP_XYZ) {
        std::vector<double> v;
        // kind is used as the number of texts too, so the array must hold at least that many
        // entries.
        for (int i = 0; i < kind; ++i) {
            const auto n = texts[i] != nullptr ? parse_number(texts[i]) : std::nullopt;
            if (!n) {
                QEngError(kind == QENG_WP_XY
                              ? "Invalid white point chromaticity coordinates\n"
                              : "Invalid white point tristimulus values\n");
                return nullptr;
            }
            v.push_back(*n);
        }
        return wp_from_numbers(v);
    }
    return nullptr;
}

// The counterpart of white_of_texts for primaries, with the same order of name before file and the
// same use of kind as a count.
QEngPrimInfo* primaries_of_texts(int kind, const char* const* texts) {
    if (texts == nullptr) return nullptr;
    if (kind == QENG_PRIM_BY_NAME) {
        if (texts[0] == nullptr) return nullptr;
        // "unknown" also gives -1 here and is therefore tried as a file name.
        const int c = QEngStr2Prim(texts[0]);
        if (c >= 0) return must_copy(primaries[c]);
        const auto head = read_head(texts[0], 256);
        if (!head) {
            QEngError("Invalid primaries value\n");
            return nullptr;
        }
        // The file must yield exactly six or nine leading numbers; seven or eight are refused by
        // prim_from_numbers.
        QEngPrimInfo* p = prim_from_numbers(leading_numbers(*head, 9));
        if (p == nullptr) QEngError("Invalid primaries value in file %s\n", texts[0]);
        return p;
    }
    if (kind == QENG_PRIM_TEXTS_XY || kind == QENG_PRIM_TEXTS_XYZ) {
        std::vector<double> v;
        for (int i = 0; i < kind; ++i) {
            const auto n = texts[i] != nullptr ? parse_number(texts[i]) : std::nullopt;
            if (!n) {
                QEngError(kind == QENG_PRIM_TEXTS_XY
                              ? "Invalid primaries chromaticity coordinates\n"
                              : "Invalid primaries tristimulus values\n");
                return nullptr;
            }
            v.push_back(*n);
        }
        return prim_from_numbers(v);
    }
    return nullptr;
}

QEngRLabParams* rlab_of_texts(int count, const char* const* words) {
    if (words == nullptr || count < 0) return nullptr;
    std::vector<std::string> w;
    for (int i = 0; i < count; ++i) {
        // A null word refuses the whole list, since std::string cannot be built from a null
        // pointer.
        if (words[i] == nullptr) return nullptr;
        w.emplace_back(words[i]);
    }
    return rlab_from_words(w);
}

}  // namespace imgforge::colour

using namespace imgforge;
using namespace imgforge::colour;

extern "C" {

// An unrecognised or null name becomes 11, so the result is always a usable code; find_illuminant
// keeps the two cases apart.
int QEngStr2Illum(const char* name) {
    const int c = find_illuminant(name);
    return c < 0 ? 11 : c;
}

// The returned name belongs to the table and must not be freed.
const char* QEngIllum2Str(int code) {
    return (code >= 0 && code <= 10) ? white_points[code].name : white_points[11].name;
}

// Returns 1 for a real illuminant and 2 when the unknown white was stored instead, which includes
// code 11 itself; 0 means there was no destination.
int QEngGetWhitePoint(int code, QEngWhitePoint* dst) {
    if (dst == nullptr) return 0;
    if (code >= 0 && code <= 10) {
        *dst = white_points[code];
        return 1;
    }
    *dst = white_points[11];
    return 2;
}

QEngWhitePoint* QEngCopyWhitePoint(const QEngWhitePoint* wp) {
    return wp == nullptr ? nullptr : new_copy(*wp);
}

// A given white is used only for the four spaces listed; for the others it is ignored and the
// space's own default is copied. The caller owns the result, and null means no memory.
QEngWhitePoint* QEngAssignWhitePoint(QEngColor space, const QEngWhitePoint* given) {
    if (given != nullptr && (space == 4 || space == 5 || space == 7 || space == 102))
        return new_copy(*given);
    return new_copy(white_points[default_illuminant(space)]);
}

// kind tells what value points to: a 32-bit code, a name, two doubles or three doubles. A wrong
// kind would read the memory as the wrong type. An unlisted kind gives -1 and leaves wp as it was.
int QEngSetWhitePoint(QEngWhitePoint* wp, int kind, const void* value) {
    if (wp == nullptr || value == nullptr) return 0;
    switch (kind) {
        case QENG_WP_CODE: {
            const int c = *static_cast<const int32_t*>(value);
            *wp = white_points[(c >= 0 && c <= 10) ? c : 0];
            return 1;
        }
        case QENG_WP_NAME: {
            const int c = find_illuminant(static_cast<const char*>(value));
            *wp = white_points[c < 0 ? 0 : c];
            return 1;
        }
        case QENG_WP_XY: {
            const auto* v = static_cast<const double*>(value);
            wp_from_xy(*wp, v[0], v[1]);
            return 1;
        }
        case QENG_WP_XYZ:
            wp_from_xyz(*wp, static_cast<const double*>(value));
            return 1;
        default: return -1;
    }
}

// The exception has to stop here, as it must not pass into C callers. They see null both for an
// unreadable text and for lack of memory.
QEngWhitePoint* QEngStr2WhitePoint(const char* text) {
    try {
        return white_of_text(text);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

QEngWhitePoint* QEngStrs2WhitePoint(int kind, const char* const* texts) {
    try {
        return white_of_texts(kind, texts);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Takes the white point from the header, or the default of the header's colour space when the key
// is missing. The 1 says that the arguments were usable; an unreadable text still leaves *result
// null, so the caller has to test the pointer.
int QEngLoadWhitePoint(QEngHeaderStruct* header, QEngWhitePoint** result) {
    if (header == nullptr || result == nullptr) return 0;
    const char* text = photo_get(header, "whitePoint");
    *result = text != nullptr ? QEngStr2WhitePoint(text)
                              : QEngAssignWhitePoint(__getHeaderPhoto(header), nullptr);
    return 1;
}

// Writes the white point only when it differs from the default of the header's colour space. The
// colour space must be in the header first, since the decision depends on it.
int QEngSaveWhitePoint(QEngHeaderStruct* header, const QEngWhitePoint* wp) {
    if (header == nullptr) return 0;
    // Done before anything else, so that a null or default white point also removes an older
    // value.
    photo_delete(header, "whitePoint");
    if (wp == nullptr) return 1;
    const QEngWhitePoint& def = white_points[default_illuminant(__getHeaderPhoto(header))];
    const double a[3] = {wp->X, wp->Y, wp->Z}, b[3] = {def.X, def.Y, def.Z};
    if (__compareDoubles(a, b, 3)) return 1;
    // An unknown white has no name to look up later, so its X, Y, Z are written instead.
    if (iequal(wp->name, "unknown"))
        photo_set_doubles(header, "whitePoint", a, 3);
    else
        photo_set(header, "whitePoint", wp->name);
    return 1;
}

// Builds the adaptation from one white to another as fromLMS * D * toLMS, where D scales each cone
// response by the ratio of destination to source.
QEngMatrix* QEngAssignVonKries(const QEngWhitePoint* src, const QEngWhitePoint* dst) {
    if (src == nullptr || dst == nullptr) return nullptr;
    const double ws[3] = {src->X, src->Y, src->Z}, wd[3] = {dst->X, dst->Y, dst->Z};
    // Equal codes settle it without arithmetic, except for 11: two unknown whites can have
    // different numbers and must be compared.
    if ((src->illuminant == dst->illuminant && src->illuminant != 11) ||
        __QEngEqualDblArrays(ws, wd, 3))
        return QEngCreateMatrix3x3(1, 0, 0, 0, 1, 0, 0, 0, 1);
    MatrixPtr t(make_named(named_lms, false));
    if (!t) return nullptr;
    MatrixPtr f(QEngInvertMatrix(t.get()));
    MatrixPtr d(new_matrix(3, 3));
    if (!f || !d) return nullptr;
    for (int i = 0; i < 3; ++i) {
        double ls = 0, ld = 0;
        for (int k = 0; k < 3; ++k) {
            ls += t->data[i][k] * ws[k];
            ld += t->data[i][k] * wd[k];
        }
        // A source response of 0.8 and a destination of 1.0 give a gain of 1.25. A zero source
        // response has no ratio and gets 0. The entries off the diagonal stay zero from
        // new_matrix.
        d->data[i][i] = ls != 0 ? ld / ls : 0;
    }
    // The order of the factors matters: the vector meets toLMS first, then the gains, then the
    // inverse.
    MatrixPtr dt(QEngMultMatrix(d.get(), t.get()));
    if (!dt) return nullptr;
    QEngMatrix* result = QEngMultMatrix(f.get(), dt.get());
    // Printing happens after the result exists and does not change it.
    if (result != nullptr && show_process()) {
        QEngFPrintf(stderr, "QEngAssignVonKries:\ntoLMS\n");
        __writeMatrix(t.get(), nullptr);
        QEngFPrintf(stderr, "fromLMS\n");
        __writeMatrix(f.get(), nullptr);
        QEngFPrintf(stderr, "outLMS/inLMS ratio\n");
        __writeMatrix(d.get(), nullptr);
        QEngFPrintf(stderr, " Final vonKries Matrix;\n");
        __writeMatrix(result, nullptr);
    }
    return result;
}

// Three kinds of answer: a code for a known name, 5 for a null pointer and -1 for a name not
// found. "unknown" is skipped on purpose by the loop and counts as not found.
int QEngStr2Prim(const char* name) {
    if (name == nullptr) return 5;
    for (const QEngPrimInfo& p : primaries)
        if (p.code != 5 && iequal(name, p.name)) return p.code;
    return -1;
}

const char* QEngPrim2Str(int code) {
    return (code >= 0 && code <= 6) ? primaries[code].name : primaries[5].name;
}

QEngPrimInfo* QEngAssignPrimInfo(QEngColor space) {
    return new_copy(primaries[default_primaries(space)]);
}

// Works like QEngSetWhitePoint: kind fixes the type behind value, with six doubles for xy and nine
// for XYZ, and -1 means an unlisted kind.
int QEngSetPrimInfo(QEngPrimInfo* prim, int kind, const void* value) {
    if (prim == nullptr || value == nullptr) return 0;
    switch (kind) {
        case QENG_PRIM_BY_CODE: {
            const int c = *static_cast<const int32_t*>(value);
            *prim = primaries[(c >= 0 && c <= 6) ? c : 0];
            return 1;
        }
        case QENG_PRIM_BY_NAME: {
            const int c = QEngStr2Prim(static_cast<const char*>(value));
            *prim = primaries[c < 0 ? 0 : c];
            return 1;
        }
        case QENG_PRIM_BY_XY: prim_from_xy(*prim, static_cast<const double*>(value)); return 1;
        case QENG_PRIM_BY_XYZ: prim_from_xyz(*prim, static_cast<const double*>(value)); return 1;
        default: return -1;
    }
}

QEngPrimInfo* QEngStrs2PrimInfo(int kind, const char* const* texts) {
    try {
        return primaries_of_texts(kind, texts);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// A missing key gives the default of the colour space, six or nine numbers give primaries by
// value, and anything else must be a known name. Unlike QEngLoadWhitePoint, a text it cannot read
// makes it return 0.
int QEngLoadPrimInfo(QEngHeaderStruct* header, QEngPrimInfo** result) {
    // Cleared before the checks and the parsing, so a failure cannot leave an old pointer for the
    // caller to use.
    if (result != nullptr) *result = nullptr;
    if (header == nullptr || result == nullptr) return 0;
    try {
        const char* text = photo_get(header, "primaries");
        if (text == nullptr) {
            *result = QEngAssignPrimInfo(__getHeaderPhoto(header));
        } else if (const auto v = parse_numbers(text); v && (v->size() == 6 || v->size() == 9)) {
            *result = prim_from_numbers(*v);
        } else {
            // A header value names primaries; it never names a file to open.
            const int c = QEngStr2Prim(text);
            if (c >= 0) *result = new_copy(primaries[c]);
        }
        return *result != nullptr ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

// Follows the pattern of QEngSaveWhitePoint: delete the old value, leave out the default of the
// colour space, then write a name or numbers.
int QEngSavePrimInfo(QEngHeaderStruct* header, const QEngPrimInfo* prim) {
    if (header == nullptr) return 0;
    photo_delete(header, "primaries");
    if (prim == nullptr) return 1;
    const QEngPrimInfo& def = primaries[default_primaries(__getHeaderPhoto(header))];
    const double a[6] = {prim->xr, prim->yr, prim->xg, prim->yg, prim->xb, prim->yb};
    const double b[6] = {def.xr, def.yr, def.xg, def.yg, def.xb, def.yb};
    if (__compareDoubles(a, b, 6)) return 1;
    if (prim->code == 5) {
        std::string s;
        // Six decimals with a separating space, so 0.34 is written as 0.340000. The reader finds
        // six tokens and takes them as xy pairs again.
        for (int i = 0; i < 6; ++i) s += (i ? " " : "") + fixed(a[i], 8, 6);
        photo_set(header, "primaries", s);
    } else {
        photo_set(header, "primaries", prim->name);
    }
    return 1;
}

// The C form of primaries_to_xyz; null covers both primaries without an inverse and lack of
// memory.
QEngMatrix* QEngPrimInfo2Matrix(const QEngPrimInfo* prim, const QEngWhitePoint* wp) {
    if (prim == nullptr || wp == nullptr) return nullptr;
    try {
        return primaries_to_xyz(*prim, *wp);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Replaces the matrix in the slot, freeing the old one first. It returns 1 for a listed space, 2
// when an identity without a description was put in for an unlisted one, and 0 on failure.
int QEngAssignFromXYZ3x3(QEngMatrix** slot, QEngColor space) {
    if (slot == nullptr) return 0;
    QEngFreeMatrix(slot);
    const NamedMatrix* n = named_matrix(space);
    *slot = make_named(n != nullptr ? *n : named_identity, n != nullptr);
    if (*slot == nullptr) return 0;
    return n != nullptr ? 1 : 2;
}

// Gives the inverse of the matrix QEngAssignFromXYZ3x3 would give.
int QEngAssignToXYZ3x3(QEngMatrix** slot, QEngColor space) {
    if (slot == nullptr) return 0;
    const NamedMatrix* n = named_matrix(space);
    // This return comes before the free, so an unlisted space leaves the slot's matrix in place.
    if (n == nullptr) return 2;
    QEngFreeMatrix(slot);
    MatrixPtr m(make_named(*n, true));
    if (!m) return 0;
    *slot = QEngInvertMatrix(m.get());
    return *slot != nullptr ? 1 : -1;
}

// Builds R * A * M: M takes XYZ to cone responses, the diagonal A adapts them to the white point
// and the viewing conditions, and R takes the adapted responses to the output axes.
QEngMatrix* QEngCreateRLabMatrix(const QEngRLabParams* rlab, const QEngWhitePoint* wp) {
    if (rlab == nullptr || wp == nullptr) return nullptr;
    MatrixPtr m(QEngCreateMatrix3x3(0.3897, 0.689, -0.0787, -0.2298, 1.1834, 0.0464, 0, 0, 1));
    MatrixPtr r(QEngCreateMatrix3x3(1.9569, -1.1882, 0.2313, 0.3612, 0.6388, 0, 0, 0, 1));
    MatrixPtr a(new_matrix(3, 3));
    if (!m || !r || !a) return nullptr;
    const double w[3] = {wp->X, wp->Y, wp->Z};
    double lms[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) lms[i] += m->data[i][k] * w[k];
    const double sum = lms[0] + lms[1] + lms[2];
    const double c = std::cbrt(rlab->Ln);
    for (int i = 0; i < 3; ++i) {
        const double v = lms[i];
        if (v == 0 || sum == 0) continue;  // no cone response: no adaptation factor
        // The response relative to the mean of the three; a white with equal responses has l = 1
        // in each.
        const double l = 3 * v / sum;
        // With l = 1 the numerator and denominator are equal, so p is 1 whatever Ln is. The test
        // above keeps 1 / l from dividing by zero.
        const double p = (1 + c + l) / (1 + c + 1 / l);
        // D blends between partial and full adaptation: D = 1 gives 1 / v, which scales the
        // white's response to exactly 1, and D = 0 gives p / v.
        a->data[i][i] = (p + rlab->D * (1 - p)) / v;
    }
    MatrixPtr am(QEngMultMatrix(a.get(), m.get()));
    if (!am) return nullptr;
    return QEngMultMatrix(r.get(), am.get());
}

QEngRLabParams* QEngStr2RLabParams(const char* text) {
    if (text == nullptr) return nullptr;
    try {
        return rlab_from_words(words_of(text));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

QEngRLabParams* QEngStrs2RLabParams(int count, const char* const* words) {
    try {
        return rlab_of_texts(count, words);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Prefers the names in "device" and "surround" and otherwise reads "d", "sigma" and "ln". A set
// with a member missing gives 0.
int QEngLoadRLabParams(QEngHeaderStruct* header, QEngRLabParams** result) {
    if (result != nullptr) *result = nullptr;
    if (header == nullptr || result == nullptr) return 0;
    try {
        std::string text;
        if (const char* dev = photo_get(header, "device")) {
            const char* sur = photo_get(header, "surround");
            if (sur == nullptr) return 0;
            text = std::string(dev) + " " + sur;
        } else if (const char* d = photo_get(header, "d")) {
            const char* s = photo_get(header, "sigma");
            const char* l = photo_get(header, "ln");
            if (s == nullptr || l == nullptr) return 0;
            // Joined in the order rlab_from_words expects. The header's texts are copied into the
            // string here, so nothing borrowed is kept.
            text = std::string(d) + " " + s + " " + l;
        } else {
            // No viewing conditions in the header is a success with a null result, so the caller
            // must test the pointer even after a 1.
            return 1;
        }
        *result = QEngStr2RLabParams(text.c_str());
        return *result != nullptr ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

int QEngSaveRLabParams(QEngHeaderStruct* header, const QEngRLabParams* rlab) {
    if (header == nullptr) return 0;
    // Both forms are removed, so that numbers from an earlier save cannot stay beside the new
    // names.
    for (const char* k : {"device", "surround", "d", "sigma", "ln"}) photo_delete(header, k);
    if (rlab == nullptr) return 1;
    // This pair is left out as the default; loading such a header then reports success with a null
    // result.
    if (iequal(rlab->deviceName, "print") && iequal(rlab->surroundName, "avg")) return 1;
    // Only the names are stored. Loading rebuilds D, sigma and Ln from them, so changes made to
    // those numbers in the record are not kept.
    photo_set(header, "device", rlab->deviceName);
    photo_set(header, "surround", rlab->surroundName);
    return 1;
}

QEngRLabParams* QEngAssignRLabParams(int device, int surround) {
    // rlab_row indexes its arrays without a check, so the range is enforced here.
    if (device < 0 || device > 3 || surround < 0 || surround > 2) return nullptr;
    return new_copy(rlab_row(device, surround));
}

QEngRLabParams* QEngCopyRLabParams(const QEngRLabParams* rlab) {
    return rlab == nullptr ? nullptr : new_copy(*rlab);
}

// Finds the colour space that the defaults for white point and primaries depend on. The photometry
// field decides unless it is QENG_COLOR_BUILD_MAP; then "model" is asked before "operator", and
// linear RGB is used when neither key exists.
QEngColor __getHeaderPhoto(QEngHeaderStruct* header) {
    if (header == nullptr) return 0;
    if (header->photometry != QENG_COLOR_BUILD_MAP) return header->photometry;
    if (const char* m = photo_get(header, "model")) return QEngStr2Clr(m);
    if (const char* o = photo_get(header, "operator")) return QEngStr2Clr(o);
    return QENG_COLOR_RGB_LINEAR;
}

// The tight comparison, used by the save functions to decide whether a value is the default.
// 0.3457 and 0.3460 differ here but are equal for __QEngEqualDblArrays.
int __compareDoubles(const double* a, const double* b, int n) {
    if (a == nullptr || b == nullptr) return 0;
    for (int i = 0; i < n; ++i)
        if (std::fabs(a[i] - b[i]) > 1e-6) return 0;
    return 1;
}

// The loose comparison, used to recognise built-in records from rounded numbers. Each pair must
// differ by less than 0.001, and a NaN on either side counts as different.
int __QEngEqualDblArrays(const double* a, const double* b, int n) {
    if (a == nullptr || b == nullptr) return 0;
    for (int i = 0; i < n; ++i)
        if (!(a[i] - 0.001 < b[i] && b[i] < a[i] + 0.001)) return 0;
    return 1;
}

// Divides X and Y by the sum of the three: 0.9642, 1.0, 0.8249 add up to 2.7891 and give about
// 0.3457 and 0.3585. A zero sum has no chromaticity, so xy becomes 0, 0 and the return value is 2.
int __QEngXYZ2xy(const double XYZ[3], double xy[2]) {
    if (XYZ == nullptr || xy == nullptr) return 0;
    const double s = XYZ[0] + XYZ[1] + XYZ[2];
    if (s == 0) {
        xy[0] = xy[1] = 0;
        return 2;
    }
    xy[0] = XYZ[0] / s;
    xy[1] = XYZ[1] / s;
    return 1;
}

}  // extern "C"
