/*
 * Checks the colour-space functions against tables of expected results: text to code, code to
 * name, channel count, validity and class membership. One table lists accepted keywords and drives
 * the parsing tests; the other pairs a code with its printed name and channel count and drives the
 * round trip from code to name and back. The second table also supplies names for the failure
 * messages of the class queries. The tables are constant and the tests share no other state, so
 * the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <string>
#include <vector>

#include "qeng_color.h"

namespace {

// With whole set, the keyword counts only when the text ends right after it; otherwise it matches
// as a prefix.
struct KeywordCase { const char* keyword; bool whole; QEngColor code; };

// Every keyword the engine reads, with its code.
const KeywordCase keyword_cases[] = {
    {"graylinear", false, 1}, {"gray", false, 1}, {"grey", false, 1},
    {"sgray", false, 22}, {"slum", false, 22},
    {"klinear", true, 21}, {"k", true, 21},
    {"rgblinear", false, 2}, {"orvelrgb", false, 2}, {"qrgb", false, 2}, {"rgb", false, 2},
    {"huewardrgb", false, 100}, {"hwrgb", false, 100},
    {"srgb", false, 111}, {"sbgr", false, 13}, {"bgr", false, 10}, {"genrgb", false, 105},
    {"devicegray", false, 23}, {"devicegrey", false, 23}, {"devicergb", false, 18},
    {"rommrgb", false, 19}, {"romm", false, 19}, {"prophotorgb", false, 19},
    {"prophoto", false, 19},
    {"cmyk", false, 6}, {"cmykLinear", false, 6}, {"cmy", false, 103},
    {"cmyLinear", false, 103},
    {"gencmyk", false, 107}, {"devicecmyk", false, 107},
    {"gencmy", false, 106}, {"devicecmy", false, 106},
    {"gengray", false, 108}, {"gengrey", false, 108},
    {"yeslinear", false, 3}, {"yes", false, 3}, {"yhs", false, 8},
    {"xyzicc", false, 113}, {"iccxyz", false, 113}, {"xyz", false, 7}, {"xyy", false, 112},
    {"cielab", false, 4}, {"lab", false, 4}, {"cielch", false, 102}, {"lch", false, 102},
    {"cieluv", false, 5}, {"luv", false, 5}, {"faxlab", false, 16}, {"itulab", false, 20},
    {"lstar", false, 17}, {"itul", false, 17}, {"hlab", false, 104}, {"hclab", false, 104},
    {"rlab", false, 110},
    {"ciecam97s", false, 101}, {"ciecam97", false, 101}, {"ciecam", false, 101},
    {"photoycc", false, 9}, {"ycc", false, 9},
    {"ycbcr", false, 15}, {"jpegycbcr", false, 15}, {"jpgycbcr", false, 15},
    {"unknownycbcr", false, 15},
    {"kodakycbcr", false, 115}, {"photoycbcr", false, 115}, {"photometricycbcr", false, 115},
    {"hsv", false, 109}, {"hsb", false, 109}, {"multipart", false, 14}, {"map", false, 12},
    {"buildmap", false, 11}, {"lms", false, 114}, {"spectral", false, 116},
};

// The cast to unsigned char is required: toupper is undefined for negative values other than EOF,
// and plain char may be signed.
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(ColourKeywords, EveryKeywordInEveryCase) {
    for (const auto& k : keyword_cases) {
        SCOPED_TRACE(k.keyword);
        EXPECT_EQ(QEngStr2Clr(k.keyword), k.code);
        // Matching ignores case. The temporary string lives until the end of the full expression,
        // so its c_str() stays valid during the call.
        EXPECT_EQ(QEngStr2Clr(upper(k.keyword).c_str()), k.code);
        // A prefix keyword takes any text after it; a whole-word keyword takes none.
        EXPECT_EQ(QEngStr2Clr((std::string(k.keyword) + "Zq9").c_str()), k.whole ? 0 : k.code);
    }
}

// Several keywords are prefixes of others, so the longer one has to win: "cmykLinear" must give 6
// although it starts with "cmy" (103), and "itulab" must give 20, not the 17 of "itul".
// "kodakycbcr" reaches 115 because "k" matches only as a whole word.
TEST(ColourKeywords, OrderOfTheRules) {
    struct Case { const char* text; QEngColor code; };
    const Case cases[] = {
        {"K", 21}, {"kLinear", 21}, {"kx", 0}, {"klinear2", 0}, {"kodakycbcr", 115},
        {"rgbLinear", 2}, {"RGB", 2}, {"rgb anything", 2}, {"srgb", 111},
        {"xyY", 112}, {"xyz", 7}, {"XYZICC", 113},
        {"cmykLinear", 6}, {"cmyLinear", 103}, {"DeviceCMYK", 107}, {"DeviceCMY", 106},
        {"buildmap", 11}, {"Map", 12}, {"itulab", 20}, {"itul", 17},
        {"UnknownColor", 0}, {"", 0}, {"r", 0}, {"device", 0}, {"\xff\xfe", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(QEngStr2Clr(c.text), c.code) << c.text;
    // A null text gives 0, the same answer as a text that matches no keyword.
    EXPECT_EQ(QEngStr2Clr(nullptr), 0);
}

// The channels field is the result expected from QEngGetImageParts, including the -1 of code 14.
struct NamedCode { QEngColor code; const char* name; int channels; };
const NamedCode named_codes[] = {
    {1, "grayLinear", 1}, {2, "rgbLinear", 3}, {3, "yesLinear", 3}, {4, "cielab", 3},
    {5, "cieluv", 3}, {6, "cmykLinear", 4}, {7, "xyz", 3}, {8, "yhs", 3},
    {9, "PhotoYCC", 3}, {10, "BGR", 3}, {11, "BuildMap", 1}, {12, "Map", 3},
    {13, "sBGR", 3}, {14, "MultiPart", -1}, {15, "YCbCr", 3}, {16, "faxlab", 3},
    {17, "itul", 1}, {18, "DeviceRGB", 3}, {19, "ROMMRGB", 3}, {20, "itulab", 3},
    {21, "klinear", 1}, {22, "sLum", 1}, {23, "DeviceGray", 1}, {100, "hwRGB", 3},
    {101, "ciecam97s", 3}, {102, "cielch", 3}, {103, "cmyLinear", 3}, {104, "hclab", 3},
    {105, "GenRGB", 3}, {106, "DeviceCMY", 3}, {107, "DeviceCMYK", 4}, {108, "GenGRAY", 1},
    {109, "hsv", 3}, {110, "RLAB", 3}, {111, "sRGB", 3}, {112, "xyY", 3},
    {113, "iccxyz", 3}, {114, "lms", 3}, {115, "PhotometricYCbCr", 3}, {116, "Spectral", 3},
};

// Returns a pointer into the constant table, or null for a code without an entry such as 0, so
// callers test it before use.
const NamedCode* named(QEngColor code) {
    for (const auto& n : named_codes)
        if (n.code == code) return &n;
    return nullptr;
}

// Several keywords may share a code, but a code prints as one name: "prophoto" reads as 19, and 19
// prints as "ROMMRGB".
TEST(ColourNames, EveryNameReadsBackAsItsCode) {
    for (const auto& n : named_codes) {
        SCOPED_TRACE(n.name);
        EXPECT_STREQ(QEngClr2Str(n.code), n.name);
        EXPECT_EQ(QEngStr2Clr(QEngClr2Str(n.code)), n.code);
        EXPECT_EQ(QEngGetImageParts(n.code), n.channels);
    }
    // 24, 99 and 117 sit right beside the used ranges. Their name "UnknownColor" reads back as 0,
    // not as the code that was asked for.
    for (QEngColor code : {0, 24, 50, 99, 117, -1, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(code);
        EXPECT_STREQ(QEngClr2Str(code), "UnknownColor");
        EXPECT_EQ(QEngGetImageParts(code), 3);
    }
}

TEST(ColourQueries, ValidityDefaultsAndCounts) {
    for (QEngColor code = -3; code <= 130; ++code) {
        // Having a name and being valid differ: 0 is valid though it prints as unknown, while 101
        // has a name and is expected to be invalid.
        const bool valid = (code >= 0 && code <= 23) || code == 100 || (code >= 102 && code <= 116);
        EXPECT_EQ(QEngValidColor(code), valid ? 1 : 0) << code;
    }
    EXPECT_EQ(QEngValidColor(INT_MIN), 0);
    // Each pair is a channel count and its default code; counts other than 1, 3 and 4 give 0.
    const int defaults[][2] = {{1, 1}, {3, 2}, {4, 6}, {0, 0}, {2, 0}, {5, 0}, {-1, 0}};
    for (const auto& d : defaults) EXPECT_EQ(QEngGetDefaultColor(d[0]), d[1]) << d[0];
    // The result is the first channel count minus the second: code 6 has 4 and code 1 has 1, so 3.
    EXPECT_EQ(QEngCompareColor(6, 1), 3);
    EXPECT_EQ(QEngCompareColor(1, 6), -3);
    EXPECT_EQ(QEngCompareColor(14, 0), -4);  // MultiPart -1 against the unknown 3
    // Zero means equal channel counts, not equal colours.
    EXPECT_EQ(QEngCompareColor(2, 12), 0);
}

TEST(ColourQueries, ClassMembership) {
    // With complement set, listed holds the exceptions. Query 3 thus gives 0 for code 8 and 1 for
    // code 2, and also 1 for codes outside the valid range such as 130.
    struct Query { int number; bool complement; std::vector<QEngColor> listed; };
    const Query queries[] = {
        {0, false, {0}},
        {1, false, {2, 10, 13, 18, 19, 100, 105, 111}},
        {2, false, {1, 17, 21, 22, 23, 108}},
        {3, true, {0, 8, 11, 12, 101, 102, 109}},
        {4, false, {8, 101, 102, 109}},
        {5, false, {6, 18, 23, 103, 106, 107}},
        {6, true, {0, 6, 11, 12, 14, 18, 23, 103, 106, 107}},
        {7, false, {11, 12}},
        {8, false, {}},
        {-1, false, {}},
    };
    for (const auto& q : queries)
        for (QEngColor code = -2; code <= 130; ++code) {
            const bool listed = std::count(q.listed.begin(), q.listed.end(), code) != 0;
            // The comparison binds before the conditional, so this reads as (listed != complement)
            // ? 1 : 0.
            EXPECT_EQ(QEngColorQuery(code, q.number), listed != q.complement ? 1 : 0)
                << "query " << q.number << ", code " << code
                << (named(code) ? std::string(" ") + named(code)->name : std::string());
        }
}

}  // namespace
