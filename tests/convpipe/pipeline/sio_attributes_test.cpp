// Rendition attribute sets: the format table, explicit and default sets, the compression
// compatibility table cell by cell, and the layered TIFF resolution rule.
#include <gtest/gtest.h>

#include <string>

#include "pipeline/sio_attributes.h"

namespace {

// Formats 0 to 13 and 1000 are the accepted codes. Several share a type and differ in subtype: 1,
// 2 and 3 give type 2 with subtypes 3, 4 and 5, the subtypes the layered TIFF rule below depends
// on.
TEST(SioAttributeSets, FormatTable) {
    const struct {
        int32_t format, type, subtype;
    } cases[] = {{0, 1, 0},  {1, 2, 3},  {2, 2, 4},  {3, 2, 5},  {4, 2, 0},
                 {5, 2, 0},  {6, 2, 0},  {7, 3, 1},  {8, 3, 2},  {9, 0, 0},
                 {10, 4, 0}, {11, 6, 0}, {12, 5, 6}, {13, 5, 7}, {1000, 9, 0}};
    for (const auto& c : cases) {
        // Start at -1 because 0 is a legitimate answer, as for format 9, so an output left
        // unwritten would show.
        int32_t type = -1, subtype = -1;
        ASSERT_EQ(SioFormatDocumentType(c.format, &type, &subtype), 0) << c.format;
        EXPECT_EQ(type, c.type) << c.format;
        EXPECT_EQ(subtype, c.subtype) << c.format;
    }
    // The refused codes lie just outside 0 to 13 and on either side of 1000. Both outputs are
    // null, so the refusal must not write through them.
    for (int32_t bad : {-1, 14, 999, 1001}) EXPECT_EQ(SioFormatDocumentType(bad, nullptr, nullptr), 1);
}

// Builds a set with orientation 1 and quality 60. The compression arguments are codes, not the
// values stored: contone code 5 becomes 32 and binary code 9 becomes 2048. A failure is reported
// with EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
SioAttributes build(int32_t format, int32_t binary_res, int32_t contone_res = 0,
                    int32_t depth = 24, int32_t mrc = 0, int32_t contone_comp = 5,
                    int32_t binary_comp = 4, int32_t single = 0) {
    SioAttributes a{};
    EXPECT_EQ(SioBuildAttributes(format, 1, binary_res, contone_res, depth, mrc, contone_comp,
                                 binary_comp, 60, single, &a),
              0);
    return a;
}

TEST(SioAttributeSets, ExplicitValues) {
    // The arguments map to words of another numbering: mrc 1 gives layer 2, single 1 gives
    // pageFileMode 1, and a binary resolution of 150 becomes 200 x 100.
    SioAttributes a = build(7, 150, 300, 8, 1, 5, 9, 1);
    EXPECT_EQ(a.documentType, 3);
    EXPECT_EQ(a.subtype, 1);
    EXPECT_EQ(a.orientation, 1);
    EXPECT_EQ(a.pageFileMode, 1);
    EXPECT_EQ(a.layer, 2);
    EXPECT_EQ(a.binary.depth, 1);
    EXPECT_EQ(a.binary.compression, 2048);
    EXPECT_EQ(a.binary.reserved, 1);
    EXPECT_EQ(a.binary.xResolution, 200);
    EXPECT_EQ(a.binary.yResolution, 100);
    EXPECT_EQ(a.contone.depth, 8);
    EXPECT_EQ(a.contone.compression, 32);
    EXPECT_EQ(a.contone.quality, 60);
    EXPECT_EQ(a.contone.xResolution, 300);

    // Here mrc 2 gives layer 1, single 0 gives pageFileMode 2, and a depth argument of 0 yields a
    // 24-bit contone part.
    SioAttributes j = build(10, 0, 0, 0, 2, 8, 0, 0);
    EXPECT_EQ(j.binary.depth, 0) << "a JPEG has no binary part";
    EXPECT_EQ(j.contone.depth, 24);
    EXPECT_EQ(j.contone.compression, 16416);
    EXPECT_EQ(j.layer, 1);
    EXPECT_EQ(j.pageFileMode, 2);
    EXPECT_EQ(build(0, 0, 0, 1).contone.depth, 0) << "bilevel output has no contone part";
    EXPECT_EQ(build(0, 0, 0, 24, 0, 0, 7).binary.compression, 0x4000);
    EXPECT_EQ(build(0, 0, 0, 24, 0, 0, 7).contone.compression, 0x40000);

    // The rows start from the same values, zeros with depth 24, and put one argument out of range,
    // so a row that passes points to the check for that argument.
    const struct {
        const char* what;
        int32_t format, orientation, bres, cres, depth, mrc, ccomp, bcomp;
    } bad[] = {{"format", 14, 0, 0, 0, 24, 0, 0, 0},   {"orientation", 0, 3, 0, 0, 24, 0, 0, 0},
               {"binary res", 0, 0, 250, 0, 24, 0, 0, 0}, {"contone res", 0, 0, 0, 75, 24, 0, 0, 0},
               {"depth", 0, 0, 0, 0, 16, 0, 0, 0},     {"mrc", 0, 0, 0, 0, 24, 3, 0, 0},
               {"contone comp", 0, 0, 0, 0, 24, 0, 11, 0}, {"binary comp", 0, 0, 0, 0, 24, 0, 0, -1}};
    for (const auto& c : bad) {
        SioAttributes out{};
        EXPECT_EQ(SioBuildAttributes(c.format, c.orientation, c.bres, c.cres, c.depth, c.mrc,
                                     c.ccomp, c.bcomp, 50, 0, &out),
                  1)
            << c.what;
    }
}

TEST(SioAttributeSets, Defaults) {
    const struct {
        int32_t format, layer, mode;
    } cases[] = {{0, 1, 2},  {1, 1, 2},  {3, 1, 2},  {11, 1, 2}, {7, 0, 2},
                 {8, 0, 2},  {10, 1, 1}, {12, 1, 1}, {13, 1, 1}, {1000, 0, 0}};
    for (const auto& c : cases) {
        SioAttributes a{};
        ASSERT_EQ(SioDefaultAttributes(c.format, &a), 0) << c.format;
        EXPECT_EQ(a.layer, c.layer) << c.format;
        EXPECT_EQ(a.pageFileMode, c.mode) << c.format;
        EXPECT_EQ(a.orientation, 0);
        EXPECT_EQ(a.binary.depth, 1);
        EXPECT_EQ(a.contone.depth, 24);
        EXPECT_EQ(a.binary.compression, 0x40000);
        EXPECT_EQ(a.contone.compression, 0x40000);
        EXPECT_EQ(a.binary.xResolution, 65000);
    }
    SioAttributes a{};
    // Formats 4, 5, 6 and 9 have a document type in the format table but no default set; 14 is
    // unknown altogether.
    for (int32_t f : {4, 5, 6, 9, 14}) EXPECT_EQ(SioDefaultAttributes(f, &a), 1) << f;
}

// The families' rows and the codes' columns of the compatibility table.
struct Family {
    const char* what;
    int32_t type, subtype;
    const char* allowed;  // one character per column: 1 none, 0x4000, 4, 8, 16, 2048, 32, 16416, 0x40000
};
const Family families[] = {
    {"type 1", 1, 0, "101110101"},          {"type 2 subtype 3", 2, 3, "101000001"},
    {"type 2 subtype 4", 2, 4, "101110001"}, {"type 2 subtype 5", 2, 5, "101110101"},
    {"type 3 subtype 1", 3, 1, "111110111"}, {"type 3 subtype 2", 3, 2, "111111111"},
    {"type 4", 4, 0, "100000101"},          {"type 5", 5, 6, "100000001"},
    {"type 6", 6, 0, "101110101"},          {"type 9", 9, 0, "111111111"},
};
// The order must match the characters of Family::allowed, since one index reads both. For type 4,
// "100000101" admits columns 0, 6 and 8, that is 1, 32 and 0x40000.
const int32_t columns[] = {1, 0x4000, 4, 8, 16, 2048, 32, 16416, 0x40000};

TEST(SioAttributeSets, CompatibilityTableEveryCell) {
    int cells = 0;
    for (const auto& f : families)
        for (int col = 0; col < 9; ++col) {
            SCOPED_TRACE(std::string(f.what) + ", code " + std::to_string(columns[col]));
            SioAttributes a{};
            SioResetAttributes(&a);
            a.documentType = f.type;
            a.subtype = f.subtype;
            // Layer 1 and pageFileMode 1 suit every family here. Mode 2 would make type 4 fail
            // even with code 32, which its row allows, as ValidationRules shows.
            a.layer = 1;
            a.pageFileMode = 1;
            // Each code on a part of a depth it suits; the other part absent.
            const bool contone_code = columns[col] == 32 || columns[col] == 16416;
            // These are references into a, so the settings below change the set being validated.
            SioPart& on = contone_code ? a.contone : a.binary;
            SioPart& off = contone_code ? a.binary : a.contone;
            on.depth = contone_code ? 8 : 1;
            on.compression = columns[col];
            off.depth = 0;
            // For type 4, code 32 is column 6 and holds '1', so 0 is expected; code 4 is column 2
            // and holds '0', so 2 is expected.
            EXPECT_EQ(validSIOAttributes(&a), f.allowed[col] == '1' ? 0 : 2);
            ++cells;
        }
    // Ten families by nine codes; a new row or column must change this count, and a new column the
    // loop bound too.
    EXPECT_EQ(cells, 90);
}

TEST(SioAttributeSets, ValidationRules) {
    SioAttributes a = build(10, 0, 0, 24, 0, 2);  // JPEG with contone code 4
    EXPECT_EQ(a.contone.compression, 4);
    EXPECT_EQ(validSIOAttributes(&a), 2);
    a = build(10, 0, 0, 24, 1, 5);
    EXPECT_EQ(validSIOAttributes(&a), 2) << "layer word 2 with type 4";
    a = build(7, 300, 300, 24, 1, 5, 4);
    EXPECT_EQ(validSIOAttributes(&a), 0) << "layered PDF";
    a.contone.depth = 0;
    EXPECT_EQ(validSIOAttributes(&a), 2) << "layered without a contone part";
    a = build(10, 0, 0, 24, 0, 5, 0, 0);
    EXPECT_EQ(validSIOAttributes(&a), 2) << "all pages in one JPEG";
    // The set is valid first, so the refusal after the next change can come only from the depth of
    // 4.
    a = build(12, 0, 0, 24, 0, 1, 0, 1);
    EXPECT_EQ(validSIOAttributes(&a), 0);
    a.contone.depth = 4;
    EXPECT_EQ(validSIOAttributes(&a), 2) << "depth 4";
    // Code 2 stores compression 4, which the table allows type 1 on a 1-bit part; on this 8-bit
    // part it is refused.
    a = build(0, 0, 0, 8, 0, 2, 4, 0);
    EXPECT_EQ(validSIOAttributes(&a), 2) << "G3 on an 8-bit part";
    a = build(0, 0, 0, 24, 0, 0, 5, 0);
    EXPECT_EQ(validSIOAttributes(&a), 2) << "JPEG on the binary part";
    a.documentType = 7;
    EXPECT_EQ(validSIOAttributes(&a), 2) << "GIF is an input only";
}

TEST(SioAttributeSets, LayeredTiffResolutions) {
    int32_t changed = -1;
    SioAttributes a = build(1, 150);
    ASSERT_EQ(adjustTFXResolution(&a, &changed), 0);
    EXPECT_EQ(a.binary.xResolution, 200);
    EXPECT_EQ(a.binary.yResolution, 100);
    EXPECT_EQ(a.contone.depth, 0) << "subtype 3 has no contone part";
    // Depth 1 leaves no contone part to drop, so changed reflects the binary resolution alone,
    // here 300 brought down to 200.
    a = build(1, 300, 0, 1);
    ASSERT_EQ(adjustTFXResolution(&a, &changed), 0);
    EXPECT_EQ(a.binary.xResolution, 200);
    EXPECT_EQ(a.binary.yResolution, 200);
    EXPECT_EQ(changed, 1);
    a = build(1, 200, 0, 1);
    ASSERT_EQ(adjustTFXResolution(&a, &changed), 0);
    EXPECT_EQ(changed, 0) << "already on the profile";

    // Dropping the contone part counts as a change too: format 2 at 400 keeps its binary
    // resolution yet reports 1. Format 3 at 150 reports 0 because building the set had already
    // made it 200 x 100. With no contone resolution given, format 3 at 1200 ends with both parts
    // at 400.
    const struct {
        int32_t format, bres, cres, bx, by, cx, cdepth, changed;
    } cases[] = {
        {3, 300, 150, 300, 300, 200, 24, 1}, {3, 600, 100, 400, 400, 100, 24, 1},
        {3, 1200, 0, 400, 400, 400, 24, 1},  {3, 150, 300, 200, 100, 300, 24, 0},
        {2, 400, 300, 400, 400, 300, 0, 1},  {2, 100, 0, 200, 100, 65000, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.format) + " bres " + std::to_string(c.bres));
        a = build(c.format, c.bres, c.cres, 24, 0, 5, 4);
        ASSERT_EQ(adjustTFXResolution(&a, &changed), 0);
        EXPECT_EQ(a.binary.xResolution, c.bx);
        EXPECT_EQ(a.binary.yResolution, c.by);
        EXPECT_EQ(a.contone.depth, c.cdepth);
        // The format 2 rows lose their contone part, so their cx is not compared.
        if (c.cdepth) {
            EXPECT_EQ(a.contone.xResolution, c.cx);
        }
        EXPECT_EQ(changed, c.changed);
    }
    for (int32_t f : {4, 5, 6}) {
        a = build(f, 200);
        // Copied before the call so that a refused set can be compared with what went in.
        const SioAttributes before = a;
        EXPECT_EQ(adjustTFXResolution(&a, &changed), 2) << f;
        EXPECT_EQ(a.contone.depth, before.contone.depth) << "left as it came";
    }
    // Subtypes 3 and 4 have their contone part removed, but subtype 5 cannot do without one, so
    // depth 1 is refused.
    a = build(3, 200, 200, 1);  // no contone part at subtype 5
    EXPECT_EQ(adjustTFXResolution(&a, &changed), 2);
    a = build(8, 300);
    ASSERT_EQ(adjustTFXResolution(&a, &changed), 0);
    EXPECT_EQ(a.binary.xResolution, 300) << "PDF is left alone";
    EXPECT_EQ(changed, 0);
}

}  // namespace
