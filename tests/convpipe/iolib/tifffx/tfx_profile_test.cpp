// Profile rules: fitting an image's parameters to a file class, and the classification of
// files opened for reading.
#include <gtest/gtest.h>

#include "iolib/tifffx/tfx_internal.h"
#include "tfx_fixture.h"

using namespace tfxtest;

namespace {

// One row of the fitting table: file_class is set on the file before the call, in is the request,
// and the fields after expect are what the fitted values must be. An rps of 0 means the strip
// height is not compared.
struct FitCase {
    const char* what;
    uint8_t file_class;
    TfxFitValues in;
    TfxResult expect;
    uint32_t xres, yres, width, rps, compression, colour_space;
};

// Builds a request in which type 1 goes to layer 2 and other types to layer 1. Rows per strip
// stays 0 on input, and the height is fixed at 500.
TfxFitValues values(uint32_t type, uint32_t xres, uint32_t yres, uint32_t width, uint32_t compression,
                    uint32_t cs) {
    TfxFitValues v{};
    v.layer = type == 1 ? 2 : 1;
    v.type = type;
    v.xRes = xres;
    v.yRes = yres;
    v.width = width;
    v.height = 500;
    v.compression = compression;
    v.colourSpace = cs;
    return v;
}

// In the first row 203 by 97 snaps to 204 by 98 and width 999 grows to 1728. The CCITT RLE row
// asks for compression 2 and gets 16, with one strip of 500 rows, the full height.
const FitCase fit_cases[] = {
    {"class 1 (203, 97)", 1, values(1, 203, 97, 999, 4, 1), 0, 204, 98, 1728, 303, 4, 1},
    {"class 2 1200 dpi width 10000", 2, values(1, 1200, 1200, 10000, 16, 1), 0, 1200, 1200, 10368, 0, 16, 1},
    {"class 4 grey colour space 2", 4, values(3, 300, 300, 2592, 32, 2), 0, 300, 300, 2592, 0, 32, 8},
    {"class 4 grey colour space 6", 4, values(3, 300, 300, 2592, 32, 6), 10001, 300, 300, 2592, 0, 32, 6},
    {"class 14 CCITT RLE", 14, values(1, 300, 300, 1728, 2, 1), 0, 300, 300, 1728, 500, 16, 1},
    {"no class rule, 1728 wide", 3, values(1, 200, 200, 1728, 16, 1), 0, 200, 200, 1728, 303, 16, 1},
    {"class 1 grey", 1, values(3, 200, 200, 1728, 1, 2), 10000, 0, 0, 0, 0, 0, 0},
};

// A page whose first image is the first directory of a small file, loaded.
struct PageFixture {
    Opened o;
    TfxPage* page = nullptr;
    // A constructor cannot use ASSERT macros, so a failed load is recorded but does not stop the
    // test, and page may then still be null.
    PageFixture(uint32_t first_yres = 200, uint32_t layer_yres = 0)
        : o(make_file(first_yres, layer_yres)) {
        EXPECT_EQ(o.doc(), 0);
        EXPECT_EQ(o.page(0, &page), 0);
    }
    static std::vector<unsigned char> make_file(uint32_t first_yres, uint32_t layer_yres) {
        TiffBuilder b;
        const int d = b.dir();
        b.longs(d, 256, {1000});
        b.longs(d, 257, {1000});
        b.shorts(d, 258, {8});
        b.rational(d, 282, first_yres, 1);
        b.rational(d, 283, first_yres, 1);
        b.longs(d, 273, {8});
        b.longs(d, 279, {1});
        // A nonzero layer_yres adds a second directory, linked through tag 330, whose tag 34732
        // puts it in layer 2. No test here reads strip data, so the strip tags just have to be
        // present.
        if (layer_yres) {
            const int l = bilevel_dir(b, 100, 100, 8, 1);
            b.longs(l, 254, {16});
            b.longs(l, 34732, {2, 1});
            b.rational(l, 282, layer_yres, 1);
            b.rational(l, 283, layer_yres, 1);
            b.link(d, 330, l);
        }
        b.chain({d});
        return b.build();
    }
};

TEST(TfxProfile, FittingByClass) {
    for (const FitCase& c : fit_cases) {
        SCOPED_TRACE(c.what);
        PageFixture f;
        // The values stand for a new page's first image: a page without one yet.
        TfxPage probe = *f.page;
        // The copy still holds the original page's address in self, so it must be pointed at
        // itself. Its file pointer is shared with the fixture, which is why each case builds a
        // fresh one before changing file_class.
        probe.head.self = &probe;
        probe.first = nullptr;
        probe.file->file_class = c.file_class;
        TfxFitValues v = c.in;
        EXPECT_EQ(tfxFitImageParams(&probe, &v), c.expect);
        probe.head.self = nullptr;
        if (c.expect == 10000) continue;
        EXPECT_EQ(v.xRes, c.xres);
        EXPECT_EQ(v.yRes, c.yres);
        EXPECT_EQ(v.width, c.width);
        if (c.rps) {
            EXPECT_EQ(v.rowsPerStrip, c.rps);
        }
        EXPECT_EQ(v.compression, c.compression);
        EXPECT_EQ(v.colourSpace, c.colour_space);
    }
}

TEST(TfxProfile, LayerImageRatio) {
    struct Case {
        uint32_t layer_dpi;
        // The first image is at 200 dpi. A layer at 100 divides it evenly, 150 does not and gives
        // 10001, and 400 exceeds it and gives 23.
        TfxResult expect;
    } cases[] = {{100, 0}, {150, 10001}, {400, 23}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layer_dpi);
        PageFixture f(200, c.layer_dpi);
        const Info i = image_info(f.page, 2, 0);
        EXPECT_EQ(i.result, c.expect);
    }
}

TEST(TfxProfile, FileTypes) {
    {
        // A bare eight-byte header whose first directory offset is 0, so the file has no pages. It
        // still gets a type, and its class becomes 6.
        Opened empty({'I', 'I', 42, 0, 0, 0, 0, 0});
        TfxFileType t{};
        EXPECT_EQ(tfxReadGetFileType(empty.file, &t), 0);
        EXPECT_EQ(t.type, 6u);
        EXPECT_EQ(empty.file->file_class, 6);
    }
    struct Case {
        const char* what;
        uint32_t fax_profile, xres;
        TfxResult expect;
    } cases[] = {
        {"plain bilevel at 300", 0, 300, 0},
        {"profile S at 204", 1, 204, 0},   // 204 counts as 200
        {"profile S at 250", 1, 250, 12},
        {"profile F at 408", 2, 408, 0},   // 408 counts as 400
        {"profile-less at 150", 0, 150, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TiffBuilder b;
        const int d = bilevel_dir(b, 1728, 2, 8, 2);
        b.rational(d, 282, c.xres, 1);
        // Profile 0 writes no tag 400 at all, so those rows test a file without a profile. That is
        // why 150 passes there while 250 under profile 1 is refused with 12.
        if (c.fax_profile) {
            const int g = b.dir();
            b.longs(g, 402, {c.fax_profile}, 1);
            b.link(d, 400, g);
        }
        b.chain({d});
        Opened o(b.build());
        TfxFileType t{};
        EXPECT_EQ(tfxReadGetFileType(o.file, &t), c.expect);
        if (c.expect == 0) {
            EXPECT_EQ(t.type, 6u);
            EXPECT_EQ(o.file->file_class, 14);
        }
    }
}

}  // namespace
