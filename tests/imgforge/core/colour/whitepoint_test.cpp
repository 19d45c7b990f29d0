// White points, primaries and RLab viewing conditions: every primaries and white point
// matrix, von Kries and RLab matrices and chromaticity matching judged by NumPy from the
// built-in tables; names, texts, files and header round trips by table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "colour_header.h"
#include "judge.h"
#include "qeng_colorenc.h"
#include "qeng_memory.h"
#include "testsupport.h"

namespace {

using colour_test::Header;
using colour_test::Json;

// Writes the matrix as an array of rows and frees it, so a caller can pass a freshly made matrix
// straight in and must not use it afterwards. A null matrix becomes an empty array, which the
// judge can tell from a real one.
void matrix_json(Json& j, QEngMatrix* m) {
    j.open('[');
    if (m != nullptr)
        for (int i = 0; i < m->rows; ++i) j.nums(m->data[i], m->data[i] + m->columns);
    j.close(']');
    QEngFreeMatrix(&m);
}

TEST(WhitePoint, ColourScienceAgainstNumPy) {
    Json j;
    j.open('{').key("prim").open('[');
    // Seven primaries codes with twelve white points give 84 matrices.
    for (int p = 0; p <= 6; ++p)
        for (int w = 0; w <= 11; ++w) {
            QEngPrimInfo prim{};
            const int32_t code = p;
            // The value's type follows from the form named before it: one int32_t for a code, six
            // doubles for QENG_PRIM_BY_XY, a string for QENG_PRIM_BY_NAME.
            ASSERT_EQ(QEngSetPrimInfo(&prim, QENG_PRIM_BY_CODE, &code), 1);
            QEngWhitePoint wp{};
            QEngGetWhitePoint(w, &wp);
            j.open('{').key("p").num(p).key("w").num(w).key("m");
            matrix_json(j, QEngPrimInfo2Matrix(&prim, &wp));
            j.close('}');
        }
    j.close(']').key("vonkries").open('[');
    // All twelve sources are paired with destinations 0, 3, 6 and 9, which gives 48 pairs and
    // includes the equal ones such as 3 and 3.
    for (int a = 0; a <= 11; a += 1)
        for (int b = 0; b <= 11; b += 3) {
            QEngWhitePoint wa{}, wb{};
            QEngGetWhitePoint(a, &wa);
            QEngGetWhitePoint(b, &wb);
            j.open('{').key("a").num(a).key("b").num(b).key("m");
            matrix_json(j, QEngAssignVonKries(&wa, &wb));
            j.close('}');
        }
    j.close(']').key("rlab").open('[');
    // A row packs the device and the surround as device * 3 + surround, so row 7 is device 2 with
    // surround 1. Twelve rows cover four devices with three surrounds each.
    for (int row = 0; row < 12; ++row)
        for (int w : {0, 2, 5}) {
            QEngRLabParams* r = QEngAssignRLabParams(row / 3, row % 3);
            QEngWhitePoint wp{};
            QEngGetWhitePoint(w, &wp);
            j.open('{').key("row").num(row).key("w").num(w).key("m");
            matrix_json(j, QEngCreateRLabMatrix(r, &wp));
            j.close('}');
            qeng_internal_free(r);
        }
    j.close(']').key("named").open('[');
    for (int code : {1, 2, 3, 4, 9, 19, 100, 114, 24}) {
        QEngMatrix* from = nullptr;
        QEngMatrix* to = nullptr;
        const int rf = QEngAssignFromXYZ3x3(&from, code);
        const int rt = QEngAssignToXYZ3x3(&to, code);
        j.open('{').key("code").num(code).key("rf").num(rf).key("rt").num(rt);
        // The description belongs to the matrix, so it is written before matrix_json frees from.
        j.key("desc").str(from->description != nullptr ? from->description : "");
        j.key("from");
        matrix_json(j, from);
        j.key("to");
        matrix_json(j, to);
        j.close('}');
    }
    // Chromaticity matching: the first built-in record within 0.001, else "unknown".
    j.close(']').key("xy").open('[');
    // The second pair is 0.0008 and 0.0005 away from the first, inside the tolerance on both
    // coordinates. The last pair has y = 0, where the usual X = x / y has no finite value.
    const double xys[][2] = {{0.3127, 0.329}, {0.3135, 0.3295}, {0.3457, 0.3585}, {0.28, 0.3},
                             {0.3333, 0.3333}, {0.5, 0}};
    for (const auto& xy : xys) {
        QEngWhitePoint wp{};
        QEngSetWhitePoint(&wp, QENG_WP_XY, xy);
        j.open('{').key("in").nums(xy).key("code").num(wp.illuminant);
        const double out[5] = {wp.x, wp.y, wp.X, wp.Y, wp.Z};
        j.key("out").nums(out).close('}');
    }
    j.close(']').key("xyz").open('[');
    const double xyzs[][3] = {{0.95, 1.0, 1.09}, {0.9504, 1, 1.0889}, {0.9641, 1.0005, 0.825}, {1, 2, 3}};
    for (const auto& v : xyzs) {
        QEngWhitePoint wp{};
        QEngSetWhitePoint(&wp, QENG_WP_XYZ, v);
        j.open('{').key("in").nums(v).key("code").num(wp.illuminant);
        const double out[5] = {wp.x, wp.y, wp.X, wp.Y, wp.Z};
        j.key("out").nums(out).close('}');
    }
    j.close(']').key("primxy").open('[');
    // The second set differs from the first by at most 0.01 in each coordinate, which probes the
    // tolerance for primaries. The third is the set that HeaderRoundTrips loads back as code 5.
    const double pxy[][6] = {{0.64, 0.33, 0.3, 0.6, 0.15, 0.06}, {0.6305, 0.34, 0.31, 0.595, 0.155, 0.07},
                             {0.7, 0.3, 0.2, 0.7, 0.1, 0.05}};
    for (const auto& v : pxy) {
        QEngPrimInfo p{};
        QEngSetPrimInfo(&p, QENG_PRIM_BY_XY, v);
        const double out[6] = {p.xr, p.yr, p.xg, p.yg, p.xb, p.yb};
        j.open('{').key("in").nums(v).key("code").num(p.code).key("out").nums(out).close('}');
    }
    j.close(']').close('}');
    // Nothing above compares the numbers; the whole document is judged here in one go, so each
    // section has to be closed and its inputs recorded beside its outputs.
    colour_test::expect_judged("whitepoint", j);
}

TEST(WhitePoint, NamesAndTexts) {
    // Names match without regard to case, and a name that is not known, like a null one, gives 11,
    // the code of "unknown".
    EXPECT_EQ(QEngStr2Illum("d65"), 2);
    EXPECT_EQ(QEngStr2Illum("Unknown"), 11);
    EXPECT_EQ(QEngStr2Illum("D66"), 11);
    EXPECT_EQ(QEngStr2Illum(nullptr), 11);
    EXPECT_STREQ(QEngIllum2Str(4), "9300");
    EXPECT_STREQ(QEngIllum2Str(11), "unknown");
    EXPECT_STREQ(QEngIllum2Str(-3), "unknown");
    QEngWhitePoint wp{};
    // 12 is one past the last code. The call then returns 2 instead of failing, and still fills
    // the record, with the unknown white point.
    EXPECT_EQ(QEngGetWhitePoint(12, &wp), 2);
    EXPECT_STREQ(wp.name, "unknown");
    const int32_t big = 17;
    // Setting behaves differently from getting: a code out of range or an unknown name still
    // returns 1 and falls back to D50. Only an unknown form, such as 7, gives -1.
    EXPECT_EQ(QEngSetWhitePoint(&wp, QENG_WP_CODE, &big), 1);
    EXPECT_STREQ(wp.name, "D50");
    EXPECT_EQ(QEngSetWhitePoint(&wp, QENG_WP_NAME, "nonsense"), 1);
    EXPECT_STREQ(wp.name, "D50");
    EXPECT_EQ(QEngSetWhitePoint(&wp, 7, "x"), -1);

    struct Case { const char* what; const char* text; int code; };
    // Here -1 stands for a null result. Two numbers are read as a chromaticity and three as X, Y
    // and Z; one, four or trailing words are refused. The chromaticity of 0.95 1.0 1.09 is about
    // 0.3125 0.3289, close to the pair that gives 2, yet it gives 11, so the two forms are not
    // matched alike.
    const Case cases[] = {
        {"name", "D65", 2},
        {"leading blanks", "  f7", 8},
        {"chromaticity", "0.3127 0.329", 2},
        {"tristimulus of no record", "0.95 1.0 1.09", 11},
        {"word after the numbers", "0.3127 0.329 x", -1},
        {"four numbers", "1 1 1 1", -1},
        {"one number", ".5", -1},
        {"unknown name", "D66", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QEngWhitePoint* w = QEngStr2WhitePoint(c.text);
        EXPECT_EQ(w != nullptr ? w->illuminant : -1, c.code);
        qeng_internal_free(w);
    }

    // The text "unknown" is refused with -1, while a null text gives 5.
    EXPECT_EQ(QEngStr2Prim("unknown"), -1);
    EXPECT_EQ(QEngStr2Prim(nullptr), 5);
    EXPECT_EQ(QEngStr2Prim("ntsc"), 4);
    EXPECT_STREQ(QEngPrim2Str(9), "unknown");
    QEngPrimInfo p{};
    EXPECT_EQ(QEngSetPrimInfo(&p, QENG_PRIM_BY_NAME, "nothing"), 1);
    EXPECT_STREQ(p.name, "ORVEL");
    EXPECT_EQ(QEngSetPrimInfo(&p, 2, "x"), -1);

    QEngRLabParams* a = QEngStr2RLabParams("print avg");
    QEngRLabParams* b = QEngStr2RLabParams("1.0 2.3 200");
    QEngRLabParams* c = QEngStr2RLabParams("0.5 3.5 100");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    // The comparison covers every byte of the record, so the named form and the three numbers must
    // yield the same names and codes, not just equal parameters.
    EXPECT_EQ(std::memcmp(a, b, sizeof *a), 0);
    EXPECT_STREQ(c->deviceName, "transp");
    EXPECT_STREQ(c->surroundName, "dark");
    QEngRLabParams* crt = QEngStr2RLabParams("CRT dim");
    ASSERT_NE(crt, nullptr);
    EXPECT_EQ(crt->device, 3);
    // Both refusals write to stderr, and each has its own message: one lists the device names, the
    // other says that the number triple is not a built-in one. The capture ends before the lone
    // "print" is tried, so only the first two calls feed the report.
    testing::internal::CaptureStderr();
    EXPECT_EQ(QEngStr2RLabParams("paper avg"), nullptr);
    EXPECT_EQ(QEngStr2RLabParams("0.7 2.3 200"), nullptr);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("print, transp, slide, or CRT"), std::string::npos);
    EXPECT_NE(report.find("No other numbers are allowed!"), std::string::npos);
    EXPECT_EQ(QEngStr2RLabParams("print"), nullptr);
    for (QEngRLabParams* r : {a, b, c, crt}) qeng_internal_free(r);
}

TEST(WhitePoint, FilesOnlyFromCallers) {
    testsupport::TempDir dir;
    const std::string wp_file = (dir / "white.txt").string();
    const std::string prim_file = (dir / "prim.txt").string();
    const std::string bad_file = (dir / "bad.txt").string();
    // write_file takes bytes, so the text is spelled out as characters.
    testsupport::write_file(wp_file, {'0', '.', '3', '1', '2', '7', ' ', '0', '.', '3', '2', '9', '\n'});
    const std::string prim = "0.64 0.33 0.3 0.6 0.15 0.06\n";
    testsupport::write_file(prim_file, std::vector<unsigned char>(prim.begin(), prim.end()));
    testsupport::write_file(bad_file, {'1', ' ', 'x'});
    const char* wp_texts[] = {wp_file.c_str()};
    // With the name form, a text that names no white point is taken as the path of a file holding
    // the value. Here the file holds 0.3127 0.329, which gives record 2.
    QEngWhitePoint* w = QEngStrs2WhitePoint(QENG_WP_NAME, wp_texts);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->illuminant, 2);
    qeng_internal_free(w);
    const char* prim_texts[] = {prim_file.c_str()};
    QEngPrimInfo* p = QEngStrs2PrimInfo(QENG_PRIM_BY_NAME, prim_texts);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->code, 2);
    qeng_internal_free(p);
    testing::internal::CaptureStderr();
    const char* bad[] = {bad_file.c_str()};
    EXPECT_EQ(QEngStrs2WhitePoint(QENG_WP_NAME, bad), nullptr);
    const char* missing[] = {"no-such-white-point"};
    EXPECT_EQ(QEngStrs2WhitePoint(QENG_WP_NAME, missing), nullptr);
    // The chromaticity form takes two texts, one for each coordinate, and fails if either is not a
    // number.
    const char* xy_bad[] = {"0.3", "y"};
    EXPECT_EQ(QEngStrs2WhitePoint(QENG_WP_XY, xy_bad), nullptr);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("Invalid white point value in file"), std::string::npos);
    // The line break in the pattern matters: without it, the message about a bad file, which goes
    // on with "in file", would satisfy this check too.
    EXPECT_NE(report.find("Invalid white point value\n"), std::string::npos);
    EXPECT_NE(report.find("Invalid white point chromaticity coordinates"), std::string::npos);

    // A header's primaries that are no number list name primaries; they never open a file.
    Header h(QENG_COLOR_RGB_LINEAR, {8, 8, 8});
    // The same path has just loaded through QEngStrs2PrimInfo, so the file is readable and valid.
    // Getting 0 and null here therefore shows that the header route did not open it.
    h.set("primaries", prim_file.c_str());
    QEngPrimInfo* loaded = nullptr;
    EXPECT_EQ(QEngLoadPrimInfo(h.get(), &loaded), 0);
    EXPECT_EQ(loaded, nullptr);
}

TEST(WhitePoint, HeaderRoundTrips) {
    {
        Header h(QENG_COLOR_SRGB, {8, 8, 8});
        QEngWhitePoint* w = nullptr;
        // With no whitePoint entry, the white point follows from the colour space: record 2 for
        // sRGB.
        ASSERT_EQ(QEngLoadWhitePoint(h.get(), &w), 1);
        EXPECT_EQ(w->illuminant, 2);
        EXPECT_EQ(QEngSaveWhitePoint(h.get(), w), 1);
        EXPECT_EQ(h.get("whitePoint"), "(none)");  // the default writes nothing
        QEngSetWhitePoint(w, QENG_WP_NAME, "D50");
        QEngSaveWhitePoint(h.get(), w);
        EXPECT_EQ(h.get("whitePoint"), "D50");
        // These values match no record, so saving them must keep the numbers. Loading them back
        // gives code 11 with Z intact, where a saved name would have lost it.
        const double xyz[3] = {0.95, 1.0, 1.09};
        QEngSetWhitePoint(w, QENG_WP_XYZ, xyz);
        QEngSaveWhitePoint(h.get(), w);
        qeng_internal_free(w);
        ASSERT_EQ(QEngLoadWhitePoint(h.get(), &w), 1);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->illuminant, 11);
        EXPECT_NEAR(w->Z, 1.09, 1e-9);
        qeng_internal_free(w);
        h.set("whitePoint", "nonsense 1");
        // The pointer still holds the address freed above, so the null check shows that loading
        // clears it. Text that can't be read counts as 1 with no white point, not as a failure.
        EXPECT_EQ(QEngLoadWhitePoint(h.get(), &w), 1);
        EXPECT_EQ(w, nullptr);
    }
    {
        Header h(QENG_COLOR_RGB_LINEAR, {8, 8, 8});
        QEngPrimInfo* p = nullptr;
        ASSERT_EQ(QEngLoadPrimInfo(h.get(), &p), 1);
        EXPECT_STREQ(p->name, "ORVEL");
        QEngSavePrimInfo(h.get(), p);
        EXPECT_EQ(h.get("primaries"), "(none)");
        const double v[6] = {0.7, 0.3, 0.2, 0.7, 0.1, 0.05};
        QEngSetPrimInfo(p, QENG_PRIM_BY_XY, v);
        QEngSavePrimInfo(h.get(), p);
        // Primaries without a name are written as six numbers with six decimals, in the order red,
        // green, blue, with x before y. They load back as code 5.
        EXPECT_EQ(h.get("primaries"), "0.700000 0.300000 0.200000 0.700000 0.100000 0.050000");
        qeng_internal_free(p);
        ASSERT_EQ(QEngLoadPrimInfo(h.get(), &p), 1);
        EXPECT_EQ(p->code, 5);
        EXPECT_DOUBLE_EQ(p->yb, 0.05);
        QEngSetPrimInfo(p, QENG_PRIM_BY_NAME, "ntsc");
        QEngSavePrimInfo(h.get(), p);
        // A name is written in the spelling of its record, not in the one it was set with.
        EXPECT_EQ(h.get("primaries"), "NTSC");
        qeng_internal_free(p);
    }
    {
        Header h(QENG_COLOR_RLAB, {8, 8, 8});
        QEngRLabParams* r = nullptr;
        // Neither device nor surround is set, which is a valid state: the result is 1 with a null
        // pointer. Setting only one of the two is an error.
        EXPECT_EQ(QEngLoadRLabParams(h.get(), &r), 1);
        EXPECT_EQ(r, nullptr);
        h.set("device", "slide");
        EXPECT_EQ(QEngLoadRLabParams(h.get(), &r), 0);  // no surround
        h.set("surround", "dim");
        ASSERT_EQ(QEngLoadRLabParams(h.get(), &r), 1);
        // slide is device 2 and dim is surround 1, so 2 * 3 + 1 = 7.
        EXPECT_EQ(r->device * 3 + r->surround, 7);
        QEngSaveRLabParams(h.get(), r);
        EXPECT_EQ(h.get("device"), "slide");
        qeng_internal_free(r);
        // Device 0 with surround 2 is the default. Saving it must remove the "slide" already in
        // the header, since leaving that in place would make the next load return the old device.
        r = QEngAssignRLabParams(0, 2);
        QEngSaveRLabParams(h.get(), r);
        EXPECT_EQ(h.get("device"), "(none)");
        qeng_internal_free(r);
        // The numeric form needs d, sigma and ln together. 0.0, 2.9 and 75 are the numbers of a
        // built-in crt record.
        h.set("d", "0.0");
        h.set("sigma", "2.9");
        EXPECT_EQ(QEngLoadRLabParams(h.get(), &r), 0);  // no ln
        h.set("ln", "75");
        ASSERT_EQ(QEngLoadRLabParams(h.get(), &r), 1);
        EXPECT_STREQ(r->deviceName, "crt");
        qeng_internal_free(r);
    }
    {
        // A palette header's space is the keyword of its entries.
        Header h(QENG_COLOR_BUILD_MAP, {8});
        EXPECT_EQ(__getHeaderPhoto(h.get()), QENG_COLOR_RGB_LINEAR);
        h.set("operator", "sRGB");
        EXPECT_EQ(__getHeaderPhoto(h.get()), QENG_COLOR_SRGB);
        // The operator is still sRGB here, so this also shows that model takes precedence over it.
        h.set("model", "cmyk");
        EXPECT_EQ(__getHeaderPhoto(h.get()), QENG_COLOR_CMYK_LINEAR);
    }
}

}  // namespace
