// Colour-space keywords and queries: keyword text to code, code to canonical name,
// validity, channel counts and the numbered class queries. Exports QEngStr2Clr,
// QEngClr2Str, QEngValidColor, QEngGetDefaultColor, QEngGetImageParts, QEngCompareColor
// and QEngColorQuery.
//
// Keywords are tried in a fixed order and the first match decides; most match as a prefix
// of the text, so the order carries meaning ("cmyk" before "cmy", "xyzicc" before "xyz").
// The canonical names are chosen so that the same rules lead each back to its own code.
#include "core/headers/colorspace.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace imgforge {
namespace {

// Translates keyword text into colour-space codes, and codes into names, channel counts and class
// membership. The named_spaces table serves the name and channel lookups and must stay in
// ascending code order, because find_space searches it by halving. The keywords table is scanned
// from top to bottom for text lookups. Validity and the class queries use code lists of their own,
// so a new code has to be entered in several places. All tables are constant and no call changes
// state.
constexpr ColourSpaceInfo named_spaces[] = {
    {1, "grayLinear", 1},   {2, "rgbLinear", 3},   {3, "yesLinear", 3},
    {4, "cielab", 3},       {5, "cieluv", 3},      {6, "cmykLinear", 4},
    {7, "xyz", 3},          {8, "yhs", 3},         {9, "PhotoYCC", 3},
    {10, "BGR", 3},         {11, "BuildMap", 1},   {12, "Map", 3},
    {13, "sBGR", 3},        {14, "MultiPart", -1}, {15, "YCbCr", 3},
    {16, "faxlab", 3},      {17, "itul", 1},       {18, "DeviceRGB", 3},
    {19, "ROMMRGB", 3},     {20, "itulab", 3},     {21, "klinear", 1},
    {22, "sLum", 1},        {23, "DeviceGray", 1}, {100, "hwRGB", 3},
    {101, "ciecam97s", 3},  {102, "cielch", 3},    {103, "cmyLinear", 3},
    {104, "hclab", 3},      {105, "GenRGB", 3},    {106, "DeviceCMY", 3},
    {107, "DeviceCMYK", 4}, {108, "GenGRAY", 1},   {109, "hsv", 3},
    {110, "RLAB", 3},       {111, "sRGB", 3},      {112, "xyY", 3},
    {113, "iccxyz", 3},     {114, "lms", 3},       {115, "PhotometricYCbCr", 3},
    {116, "Spectral", 3},
};

// Stands in for codes without a row, 0 included.
constexpr const char* unknown_name = "UnknownColor";
// Codes without a row count as three channels, so code 0 compares equal to RGB in
// QEngCompareColor.
constexpr int unknown_channels = 3;

// One matching rule. Only the caller's text is lowered during matching, so a capital letter in a
// row's text could never match.
struct Keyword {
    const char* text;  // lower case
    // Needed for short words: as a prefix, "k" would catch "kodakycbcr" long before that keyword's
    // own row is reached.
    bool whole;        // true: the text must equal it; false: the text must begin with it
    QEngColor code;
};

// In matching order; see the file head.
constexpr Keyword keywords[] = {
    {"graylinear", false, 1},       {"gray", false, 1},
    {"grey", false, 1},             {"sgray", false, 22},
    {"slum", false, 22},            {"klinear", true, 21},
    {"k", true, 21},                {"rgblinear", false, 2},
    {"orvelrgb", false, 2},         {"qrgb", false, 2},
    {"rgb", false, 2},              {"huewardrgb", false, 100},
    {"hwrgb", false, 100},          {"srgb", false, 111},
    {"sbgr", false, 13},            {"bgr", false, 10},
    {"genrgb", false, 105},         {"devicegray", false, 23},
    {"devicegrey", false, 23},      {"devicergb", false, 18},
    {"rommrgb", false, 19},         {"romm", false, 19},
    {"prophotorgb", false, 19},     {"prophoto", false, 19},
    {"cmyk", false, 6},             {"cmyklinear", false, 6},
    {"cmy", false, 103},            {"cmylinear", false, 103},
    {"gencmyk", false, 107},        {"devicecmyk", false, 107},
    {"gencmy", false, 106},         {"devicecmy", false, 106},
    {"gengray", false, 108},        {"gengrey", false, 108},
    {"yeslinear", false, 3},        {"yes", false, 3},
    {"yhs", false, 8},              {"xyzicc", false, 113},
    {"iccxyz", false, 113},         {"xyz", false, 7},
    {"xyy", false, 112},            {"cielab", false, 4},
    {"lab", false, 4},              {"cielch", false, 102},
    {"lch", false, 102},            {"cieluv", false, 5},
    {"luv", false, 5},              {"faxlab", false, 16},
    {"itulab", false, 20},          {"lstar", false, 17},
    {"itul", false, 17},            {"hlab", false, 104},
    {"hclab", false, 104},          {"rlab", false, 110},
    {"ciecam97s", false, 101},      {"ciecam97", false, 101},
    {"ciecam", false, 101},         {"photoycc", false, 9},
    {"ycc", false, 9},              {"ycbcr", false, 15},
    {"jpegycbcr", false, 15},       {"jpgycbcr", false, 15},
    {"unknownycbcr", false, 15},    {"kodakycbcr", false, 115},
    {"photoycbcr", false, 115},     {"photometricycbcr", false, 115},
    {"hsv", false, 109},            {"hsb", false, 109},
    {"multipart", false, 14},       {"map", false, 12},
    {"buildmap", false, 11},        {"lms", false, 114},
    {"spectral", false, 116},
};

// Works on A to Z only and ignores the locale; other bytes pass through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether text begins with the lower-case keyword, ignoring the case of text.
bool begins_with(std::string_view text, std::string_view keyword) {
    // Keeps the loop below inside text.
    if (text.size() < keyword.size()) return false;
    for (std::size_t i = 0; i < keyword.size(); ++i)
        if (ascii_lower(text[i]) != keyword[i]) return false;
    return true;
}

// Returns null for a code without a row. The search yields the first row not below the code, so 50
// lands on the row for 100 and the equality test turns it down, while 200 runs off the end.
const ColourSpaceInfo* find_space(QEngColor code) {
    const auto* end = std::end(named_spaces);
    const auto* it = std::lower_bound(
        std::begin(named_spaces), end, code,
        [](const ColourSpaceInfo& e, QEngColor c) { return e.code < c; });
    return (it != end && it->code == code) ? it : nullptr;
}

bool one_of(QEngColor code, std::initializer_list<QEngColor> codes) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

// The span views the static table, so nothing needs freeing. Code 0 has no row and does not
// appear.
span<const ColourSpaceInfo> colour_spaces() {
    return {named_spaces, std::size(named_spaces)};
}

}  // namespace imgforge

using namespace imgforge;

extern "C" {

// Null and unmatched texts both give 0. Leading blanks are not skipped, so " rgb" is unmatched
// too. "CMYKLinear" already stops at "cmyk" and gives 6, and "grayscale" gives 1 through "gray".
QEngColor QEngStr2Clr(const char* text) {
    if (!text) return 0;
    const std::string_view t(text);
    for (const auto& k : keywords) {
        const std::string_view kw(k.text);
        if (!begins_with(t, kw)) continue;
        // Moves on instead of giving up, since a later row may still fit: "KodakYCbCr" fails the
        // whole-word "k" here and later reaches 115.
        if (k.whole && t.size() != kw.size()) continue;
        return k.code;
    }
    return 0;
}

// The result is a constant string that the caller must not free.
const char* QEngClr2Str(QEngColor code) {
    const auto* s = find_space(code);
    return s ? s->name : unknown_name;
}

// The ranges are written out rather than read from the table: 0 passes without having a row, and
// 24 to 99 fail.
int QEngValidColor(QEngColor code) {
    return ((code >= 0 && code <= 23) || code == 100 || (code >= 102 && code <= 116)) ? 1 : 0;
}

// Covers one, three and four channels; any other count, such as 2, gives the unknown code.
QEngColor QEngGetDefaultColor(int channels) {
    switch (channels) {
        case 1: return QENG_COLOR_GRAY_LINEAR;
        case 3: return QENG_COLOR_RGB_LINEAR;
        case 4: return QENG_COLOR_CMYK_LINEAR;
        default: return QENG_COLOR_UNKNOWN;
    }
}

// Can return -1, as for code 14, so a caller must not use the result as a size unchecked.
int QEngGetImageParts(QEngColor code) {
    const auto* s = find_space(code);
    return s ? s->channels : unknown_channels;
}

// Compares channel counts, not identity: 2 against 4 gives 3 - 3 = 0, 6 against 1 gives 4 - 1 = 3,
// and 14 against 1 gives -1 - 1 = -2.
int QEngCompareColor(QEngColor a, QEngColor b) {
    return QEngGetImageParts(a) - QEngGetImageParts(b);
}

// Returns 1 when the code belongs to the queried class, otherwise 0; an unknown query number also
// gives 0.
int QEngColorQuery(QEngColor code, int query) {
    bool in = false;
    switch (query) {
        case QENG_CLASS_NONE: in = code == 0; break;
        case QENG_CLASS_RGB: in = one_of(code, {2, 10, 13, 18, 19, 100, 105, 111}); break;
        case QENG_CLASS_GRAY: in = one_of(code, {1, 17, 21, 22, 23, 108}); break;
        // Defined by exclusion, so a code without a row, such as 500, belongs. It is not the exact
        // opposite of the hue class: 0, 11 and 12 are in neither.
        case QENG_CLASS_NOT_HUE: in = !one_of(code, {0, 8, 11, 12, 101, 102, 109}); break;
        case QENG_CLASS_HUE: in = one_of(code, {8, 101, 102, 109}); break;
        case QENG_CLASS_DEVICE: in = one_of(code, {6, 18, 23, 103, 106, 107}); break;
        // Also by exclusion; 0, 11, 12 and 14 are in neither this class nor the device class.
        case QENG_CLASS_NOT_DEVICE:
            in = !one_of(code, {0, 6, 11, 12, 14, 18, 23, 103, 106, 107});
            break;
        case QENG_CLASS_PALETTE: in = one_of(code, {11, 12}); break;
        default: break;
    }
    return in ? 1 : 0;
}

}  // extern "C"
