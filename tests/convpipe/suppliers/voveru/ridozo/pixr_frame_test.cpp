// Destination reuse and the frame, fill, invert, crop and copy operations. Crops,
// inversions and fills of PBM and PGM fixtures are judged by ImageMagick (compare -metric
// AE must report 0 differing pixels), rectangles partly and wholly outside included; the
// rest checks the fit rules, frames left alone, and rasters created by failing calls.
#include "ipw_state.h"
#include "pixr_ops.h"

#include "pixr_rasterop.h"
#include "testsupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using State = testsupport::IpwState;

// Resolutions are passed as 16.16 fixed point: 300 dpi is 300 in the upper half, with a zero
// fraction below.
constexpr int32_t res = 300 << 16;

// Reads one pixel in image coordinates, so frame pixels are out of its reach. A failed read is
// reported without ending the test, and -1, which no raster value used here equals, comes back
// unless the call stored something.
int32_t px(IPWState* st, Pixr* p, int32_t x, int32_t y) {
    int32_t v = -1;
    EXPECT_EQ(pixrGetPixel(st, p, x, y, &v), 0);
    return v;
}

// A 37 x 23 fixture (crosses a word boundary at 1 bit): a diagonal grey ramp with a
// pattern that differs on neighbouring pixels.
Pixr* fixture(IPWState* st, int32_t depth) {
    Pixr* p = nullptr;
    // EXPECT rather than ASSERT, because gtest's fatal assertions return void and cannot stand in
    // a helper that returns a pointer. The caller owns the raster and has to destroy it.
    EXPECT_EQ(pixrCreate(st, 37, 23, depth, res, res, 32, 1, 5, nullptr, &p), 0);
    for (int32_t y = 0; y < 23; ++y)
        for (int32_t x = 0; x < 37; ++x) {
            // At 1 bit, row 0 begins 1, 0, 0, 1, since 0, 3, 6 and 9 % 7 = 2 are tested against 3.
            // The xor term breaks up the 8-bit ramp, so a shift by a pixel or a row shows up as a
            // difference.
            const int32_t v = depth == 1 ? ((x * 3 + y * 5) % 7 < 3) : (x * 7 + y * 11 + (x ^ y)) % 256;
            pixrSetPixel(st, p, x, y, v);
        }
    return p;
}

// PGM (8-bit) or PBM (1-bit, 1 = black) of the image.
void write_netpbm(IPWState* st, Pixr* p, const std::filesystem::path& file) {
    const PixrBody& b = p->u.body;
    // P4 has no maximum value line, while P5 needs the 255. Both formats take raw bytes right
    // after the header's last newline, so nothing more may be added there.
    std::string head = (b.depth == 1 ? "P4\n" : "P5\n") + std::to_string(b.width) + " " +
                       std::to_string(b.height) + "\n" + (b.depth == 1 ? "" : "255\n");
    std::vector<unsigned char> out(head.begin(), head.end());
    for (int32_t y = 0; y < b.height; ++y) {
        if (b.depth == 1) {
            // PBM rows are padded to whole bytes, so 37 pixels take (37 + 7) / 8 = 5 bytes. The
            // leftmost pixel is the top bit: x = 9 sets 0x40 in row[1].
            std::vector<unsigned char> row((b.width + 7) / 8, 0);
            for (int32_t x = 0; x < b.width; ++x)
                if (px(st, p, x, y)) row[x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
            out.insert(out.end(), row.begin(), row.end());
        } else {
            for (int32_t x = 0; x < b.width; ++x) out.push_back(static_cast<unsigned char>(px(st, p, x, y)));
        }
    }
    testsupport::write_file(file, out);
}

// Differing pixels between two images as ImageMagick counts them, or -1.
long magick_ae(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::string out;
    // compare prints the metric on stderr, hence the redirection into the captured text; "null:"
    // discards the difference image.
    const int rc = testsupport::run("compare -metric AE " + a.string() + " " + b.string() +
                                        " null: 2>&1",
                                    &out);
    // compare exits with 1 when the images differ, which is a valid measurement; as a raw wait
    // status that is 1 << 8 = 256. Other codes mean that no count can be relied on.
    if (rc != 0 && rc != 256) return -1;
    try {
        // stol reads the leading number and throws when there is none, for example on an error
        // message. The resulting -1 fails the callers' check for 0.
        return std::stol(out);
    } catch (...) {
        return -1;
    }
}

struct MagickCase {
    const char* what;
    int32_t x, y, w, h;  // the rectangle
};
// Each rectangle overlaps the 37 x 23 fixture in part at least. The second leaves 7 x 6 visible
// pixels (columns 0 to 6, rows 0 to 5), the third 7 x 5 at the opposite corner, and the last runs
// from column 28 to the right edge, over the boundary between columns 31 and 32.
const MagickCase rect_cases[] = {
    {"inside", 3, 2, 20, 9},
    {"partly left and above", -5, -4, 12, 10},
    {"partly right and below", 30, 18, 20, 20},
    {"across the word boundary", 28, 0, 9, 23},
};

// Runs each operation twice, once through the library and once through convert on the same input
// file, and compares the two results pixel by pixel. The fixture is written once per depth and
// must stay unmodified, as the raster and its file serve all the rectangles.
TEST(PixrFrameMagick, CropInvertAndFillAgreeWithImageMagick) {
    if (!testsupport::have_tool("convert") || !testsupport::have_tool("compare"))
        GTEST_SKIP() << "ImageMagick not installed";
    State s;
    testsupport::TempDir dir;
    for (int32_t depth : {1, 8}) {
        const std::string ext = depth == 1 ? ".pbm" : ".pgm";
        Pixr* src = fixture(s.st, depth);
        const auto in = dir / ("in" + ext);
        write_netpbm(s.st, src, in);

        Pixr* inv = nullptr;
        ASSERT_EQ(pixrInvert(s.st, src, &inv), 0);
        write_netpbm(s.st, inv, dir / ("inv_ours" + ext));
        ASSERT_EQ(testsupport::run("convert " + in.string() + " -negate " +
                                   (dir / ("inv_im" + ext)).string()), 0);
        EXPECT_EQ(magick_ae(dir / ("inv_ours" + ext), dir / ("inv_im" + ext)), 0) << "invert " << depth;
        pixrDestroy(s.st, &inv);

        for (const auto& c : rect_cases) {
            SCOPED_TRACE(std::string(c.what) + ", depth " + std::to_string(depth));
            Rect r{nullptr, nullptr, c.x, c.y, c.w, c.h, {0, 0, 0, 0}};
            Pixr* crop = nullptr;
            ASSERT_EQ(pixrCropToRect(s.st, src, &r, &crop), 0);
            write_netpbm(s.st, crop, dir / ("crop_ours" + ext));
            char geometry[64];
            // %+d always writes the sign, as the geometry syntax needs: the second case becomes
            // 12x10-5-4, the first 20x9+3+2.
            std::snprintf(geometry, sizeof geometry, "%dx%d%+d%+d", c.w, c.h, c.x, c.y);
            // +repage drops the canvas offset that -crop leaves behind, so that only the cropped
            // pixels are compared.
            ASSERT_EQ(testsupport::run("convert " + in.string() + " -crop " + geometry +
                                       " +repage " + (dir / ("crop_im" + ext)).string()), 0);
            EXPECT_EQ(magick_ae(dir / ("crop_ours" + ext), dir / ("crop_im" + ext)), 0);
            pixrDestroy(s.st, &crop);

            Pixr* filled = nullptr;
            // The fill goes into a copy, since filling src would carry one rectangle over into the
            // next case.
            ASSERT_EQ(pixrCopyAddFrame(s.st, src, &filled), 0);
            // Has to match the colour given to convert below: 200 is 0xC8, and a set bit is black
            // in PBM.
            const uint8_t value = depth == 1 ? 1 : 200;
            ASSERT_EQ(pixrFillRect(s.st, filled, &r, &value), 0);
            write_netpbm(s.st, filled, dir / ("fill_ours" + ext));
            // The quotes keep the shell from taking # as the start of a comment.
            const std::string colour = depth == 1 ? "black" : "'#C8C8C8'";
            // The draw primitive takes two inclusive corners, hence the - 1: the first case
            // becomes 3,2 22,10 for a width of 20 and a height of 9.
            const std::string draw = "'rectangle " + std::to_string(c.x) + "," + std::to_string(c.y) +
                                     " " + std::to_string(c.x + c.w - 1) + "," +
                                     std::to_string(c.y + c.h - 1) + "'";
            // Without +antialias the drawn edges could be blended, giving grey values that a plain
            // fill never writes.
            ASSERT_EQ(testsupport::run("convert " + in.string() + " +antialias -fill " + colour +
                                       " -stroke none -draw " + draw + " " +
                                       (dir / ("fill_im" + ext)).string()), 0);
            EXPECT_EQ(magick_ae(dir / ("fill_ours" + ext), dir / ("fill_im" + ext)), 0);
            pixrDestroy(s.st, &filled);
        }
        pixrDestroy(s.st, &src);
    }
}

TEST(PixrFrame, CropWhollyOutsideGivesAnEmptyRaster) {
    State s;
    Pixr* src = fixture(s.st, 8);
    // Column 100 lies beyond the 37-pixel width while row 5 is inside, so the overlap is empty in
    // x alone. The call still succeeds, and both dimensions come out as 0.
    Rect r{nullptr, nullptr, 100, 5, 4, 4, {0, 0, 0, 0}};
    Pixr* crop = nullptr;
    ASSERT_EQ(pixrCropToRect(s.st, src, &r, &crop), 0);
    ASSERT_NE(crop, nullptr);
    EXPECT_EQ(crop->u.body.width, 0);
    EXPECT_EQ(crop->u.body.height, 0);
    EXPECT_EQ(crop->u.body.frame, 32);
    // A held output is refused and kept.
    EXPECT_EQ(pixrCropToRect(s.st, src, &r, &crop), IPW_EXPECTED_NULL);
    pixrDestroy(s.st, &crop);
    pixrDestroy(s.st, &src);
}

// Every frame pixel of a one-channel raster is zero (the pad bits past the framed width
// are not the frame's).
bool frame_clear(Pixr* p) {
    const PixrBody& b = p->u.body;
    // The 64 is two frames of 32 pixels; the function is only valid for rasters with that frame
    // width. Coordinates here count from the framed corner, so the image starts at 32, 32.
    for (int64_t y = 0; y < b.height + 64; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(b.framedOrigin + y * b.stride);
        for (int64_t x = 0; x < b.width + 64; ++x) {
            const bool image = y >= 32 && y < 32 + b.height && x >= 32 && x < 32 + b.width;
            const int64_t bit = x * b.depth;
            // Pixels are packed from the high end of each 32-bit word. At depth 2, x = 33 gives
            // bit 66, thus word 2 with a shift of 32 - 2 - 2 = 28. The depth must divide 32 and be
            // below it, otherwise a pixel would straddle words or the mask shift would be
            // undefined.
            if (!image && ((row[bit / 32] >> (32 - b.depth - bit % 32)) & ((1u << b.depth) - 1)))
                return false;
        }
    }
    return true;
}

TEST(PixrFrame, FillRectClipsAtEveryDepthAndLeavesTheFrame) {
    State s;
    for (int32_t depth : {1, 2, 4, 8}) {
        SCOPED_TRACE(depth);
        Pixr* p = nullptr;
        ASSERT_EQ(pixrCreate(s.st, 20, 10, depth, res, res, 32, 1, 5, nullptr, &p), 0);
        // The largest value of the depth (1, 3, 15 or 255) sets all bits of a pixel, so a stray
        // write of any bit into the frame is seen.
        const uint8_t v = static_cast<uint8_t>(depth == 1 ? 1 : (1 << depth) - 1);
        // Partly outside on every side: the first row used to be written unclipped.
        Rect r{nullptr, nullptr, -3, 8, 40, 5, {0, 0, 0, 0}};
        ASSERT_EQ(pixrFillRect(s.st, p, &r, &v), 0);
        EXPECT_TRUE(frame_clear(p));
        int32_t on = 0;
        for (int32_t y = 0; y < 10; ++y)
            for (int32_t x = 0; x < 20; ++x) on += px(s.st, p, x, y) == v;
        // Columns -3 to 36 clip to 0 to 19 and rows 8 to 12 to 8 and 9, which leaves 20 x 2 = 40
        // pixels.
        EXPECT_EQ(on, 40);
        // A rectangle of a single row: the row right below it must stay 0.
        Rect one{nullptr, nullptr, 2, 3, 4, 1, {0, 0, 0, 0}};
        ASSERT_EQ(pixrClear(s.st, p), 0);
        ASSERT_EQ(pixrFillRect(s.st, p, &one, &v), 0);
        EXPECT_EQ(px(s.st, p, 2, 3), v);
        EXPECT_EQ(px(s.st, p, 2, 4), 0);
        pixrDestroy(s.st, &p);
    }
}

TEST(PixrFrame, FillRectPerChannelValues) {
    State s;
    Pixr* p = nullptr;
    ASSERT_EQ(pixrCreate(s.st, 10, 10, 8, res, res, 32, 3, 2, nullptr, &p), 0);
    // One byte per channel, in channel order. The three values differ, so swapped channels or one
    // value used for all would fail the count of 4 x 5 = 20.
    const uint8_t values[3] = {200, 10, 77};
    Rect r{nullptr, nullptr, 2, 3, 4, 5, {0, 0, 0, 0}};
    ASSERT_EQ(pixrFillRect(s.st, p, &r, values), 0);
    for (int c = 0; c < 3; ++c) {
        int32_t n = 0;
        for (int32_t y = 0; y < 10; ++y)
            for (int32_t x = 0; x < 10; ++x) n += px(s.st, p->u.channels[c], x, y) == values[c];
        EXPECT_EQ(n, 20) << c;
    }
    pixrDestroy(s.st, &p);
}

TEST(PixrReuse, FitRules) {
    State s;
    Pixr* p = nullptr;
    ASSERT_EQ(pixrCreate(s.st, 100, 100, 1, res, res, 32, 1, 5, nullptr, &p), 0);
    struct FitCase { const char* what; int32_t w, h, xres, expect, gx, gy; };
    // Against the 100 x 100 raster with its 32-pixel frame, growth is reported per axis and a
    // smaller request gives 0, not a negative number. 132 uses up the frame exactly and 133 is one
    // pixel too many. On refusal both outputs are expected to read -1 still.
    const FitCase cases[] = {
        {"wider, lower", 120, 90, res, 0, 20, 0},
        {"frame each way", 132, 132, res, 0, 32, 32},
        {"too wide", 133, 100, res, IPW_BAD_DIMENSIONS, -1, -1},
        {"smaller by the frame", 68, 68, res, 0, 0, 0},
        {"301 dpi", 100, 100, 301 << 16, 0, 0, 0},
        {"302 dpi", 100, 100, 302 << 16, IPW_BAD_DIMENSIONS, -1, -1},
    };
    for (const auto& c : cases) {
        int32_t gx = -1, gy = -1;
        EXPECT_EQ(pixrCheckReuse(s.st, c.w, c.h, 1, c.xres, res, 32, 1, 5, nullptr, p, &gx, &gy), c.expect) << c.what;
        EXPECT_EQ(gx, c.gx) << c.what;
        EXPECT_EQ(gy, c.gy) << c.what;
    }
    int32_t gx = 0, gy = 0;
    PixrColormap* map = nullptr;
    ASSERT_EQ(pixrCreateColormap(s.st, 2, &map), 0);
    // The same size fits without a colormap, so the map alone causes this refusal: p was created
    // without one.
    EXPECT_EQ(pixrCheckReuse(s.st, 100, 100, 1, res, res, 32, 1, 5, map, p, &gx, &gy), IPW_BAD_DIMENSIONS);
    pixrDestroyColormap(s.st, &map);
    Pixr* bare = nullptr;
    ASSERT_EQ(pixrCreate(s.st, 50, 50, 8, res, res, 0, 1, 5, nullptr, &bare), 0);
    EXPECT_EQ(pixrCheckReuse(s.st, 50, 50, 8, res, res, 0, 1, 5, nullptr, bare, &gx, &gy), 0);
    // With no frame to grow into, a single extra column is already too much.
    EXPECT_EQ(pixrCheckReuse(s.st, 51, 50, 8, res, res, 0, 1, 5, nullptr, bare, &gx, &gy), IPW_BAD_DIMENSIONS);

    // Reuse keeps the caller's raster; created 0, and a null created flag is accepted.
    Pixr* held = p;
    // 7 is neither of the flag's results, so the 0 checked below must have been written by the
    // call.
    int32_t created = 7;
    ASSERT_EQ(pixrReuseOrCreateSimple(s.st, 100, 100, 1, res, res, 32, &p, &gx, &gy, &created), 0);
    EXPECT_EQ(p, held);
    EXPECT_EQ(created, 0);
    EXPECT_EQ(pixrReuseOrCreateSimple(s.st, 200, 100, 1, res, res, 32, &p, &gx, &gy, nullptr), IPW_BAD_DIMENSIONS);
    EXPECT_EQ(p, held);
    Pixr* fresh = nullptr;
    ASSERT_EQ(pixrReuseOrCreate(s.st, 10, 10, 8, res, res, 32, 1, 5, nullptr, &fresh, &gx, &gy, &created), 0);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(pixrReuseOrCreate(s.st, 10, 10, 8, res, res, 32, 1, 9, nullptr, &fresh, &gx, &gy, &created), IPS_BAD_PARAMETER);
    // A missing growth output is a bad parameter, whereas a missing destination in the next call
    // is a null pointer error.
    EXPECT_EQ(pixrReuseOrCreateSimple(s.st, 10, 10, 8, res, res, 32, &fresh, nullptr, &gy, nullptr), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrReuseOrCreateSimple(s.st, 10, 10, 8, res, res, 32, nullptr, &gx, &gy, nullptr), IPW_NULL_POINTER);

    // clearImage zeroes the reused image and leaves its frame alone.
    ASSERT_EQ(pixrSetFrameBits(s.st, fresh, 1), 0);
    ASSERT_EQ(pixrRasterOp(s.st, 0, 0, nullptr, RASTEROP_SET, 0, 0, 10, 10, fresh), 0);
    PixrReuseArgs args{s.st, 10, 10, 8, res, res, 32, 1, &fresh, &gx, &gy, &created};
    ASSERT_EQ(pixrReuseOrCreateArgs(&args), 0);
    EXPECT_EQ(px(s.st, fresh, 9, 9), 0);
    EXPECT_EQ(fresh->u.body.framedOrigin[0], 0xFF);

    EXPECT_EQ(pixrClearFrameMargin(s.st, nullptr, 0, 0), 0);
    // One more than the 32-pixel frame, so the margin asked for cannot exist.
    EXPECT_EQ(pixrClearFrameMargin(s.st, fresh, 33, 0), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrSetFrameBits(s.st, bare, 1), PIXR_FRAME_REQUIRED);
    pixrDestroy(s.st, &fresh);
    pixrDestroy(s.st, &bare);
    pixrDestroy(s.st, &p);
}

TEST(PixrFrame, InvertInPlaceIntoEmptyAndIntoMismatch) {
    State s;
    Pixr* src = fixture(s.st, 1);
    Pixr* copy = nullptr;
    ASSERT_EQ(pixrCopyAddFrame(s.st, src, &copy), 0);
    // Passing the source itself as the output selects inversion in place. src stays unmodified and
    // supplies the expected values.
    Pixr* same = copy;
    ASSERT_EQ(pixrInvert(s.st, copy, &same), 0);
    // The columns are both ends of the row and both sides of the word boundary. In row 4 the
    // fixture holds 0, 1, 0, 1 there, so both directions of the flip are checked.
    for (int32_t x : {0, 31, 32, 36}) EXPECT_EQ(px(s.st, copy, x, 4), 1 - px(s.st, src, x, 4));
    Pixr* fresh = nullptr;
    ASSERT_EQ(pixrInvert(s.st, src, &fresh), 0);
    EXPECT_TRUE(frame_clear(fresh));
    Pixr* wrong = nullptr;
    ASSERT_EQ(pixrCreate(s.st, 5, 5, 8, res, res, 32, 1, 5, nullptr, &wrong), 0);
    Pixr* held = wrong;
    EXPECT_EQ(pixrInvert(s.st, src, &wrong), IPW_BAD_DIMENSIONS);
    EXPECT_EQ(wrong, held);  // the caller's raster is neither replaced nor freed
    Pixr* deep = nullptr;
    ASSERT_EQ(pixrCreate(s.st, 5, 5, 16, res, res, 0, 1, 5, nullptr, &deep), 0);
    Pixr* out = nullptr;
    EXPECT_EQ(pixrCopyAddFrame(s.st, deep, &out), PIXR_BAD_DEPTH);
    EXPECT_EQ(out, nullptr);
    // same and held are left out because they alias copy and wrong, which would otherwise be
    // destroyed twice.
    for (Pixr** p : {&src, &copy, &fresh, &wrong, &deep}) pixrDestroy(s.st, p);
}

TEST(PixrFrame, CopyCenteredAndBorders) {
    State s;
    Pixr* src = nullptr;
    Pixr* dst = nullptr;
    ASSERT_EQ(pixrCreate(s.st, 10, 10, 8, res, res, 32, 1, 5, nullptr, &src), 0);
    ASSERT_EQ(pixrCreate(s.st, 20, 6, 8, res, res, 32, 1, 5, nullptr, &dst), 0);
    // Values run from 1 to 100, so a 0 in the destination means that no source pixel landed there.
    for (int32_t y = 0; y < 10; ++y)
        for (int32_t x = 0; x < 10; ++x) pixrSetPixel(s.st, src, x, y, 10 * y + x + 1);
    // The offsets are (20 - 10) / 2 = 5 across and (6 - 10) / 2 = -2 down: the source is narrower
    // than the destination but taller, so its top two and bottom two rows are cut off.
    ASSERT_EQ(pixrCopyCentered(s.st, src, dst), 0);
    EXPECT_EQ(px(s.st, dst, 5, 0), 21);   // source row 2, column 0
    EXPECT_EQ(px(s.st, dst, 14, 5), 80);  // source row 7, column 9
    EXPECT_EQ(px(s.st, dst, 4, 0), 0);
    EXPECT_EQ(px(s.st, dst, 15, 0), 0);

    Pixr* b = nullptr;
    ASSERT_EQ(pixrCreate(s.st, 30, 30, 8, res, res, 32, 1, 5, nullptr, &b), 0);
    Rect flat{nullptr, nullptr, 1, 1, 10, 4, {0, 0, 0, 0}};
    // The value is wider than the raster's 8 bits, and only its low byte, 0xAB, is expected in the
    // pixel.
    ASSERT_EQ(pixrDrawRectBorder(s.st, b, &flat, 3, 0x1AB), 0);
    EXPECT_EQ(px(s.st, b, 5, 2), 0xAB);  // 4 / 2 < 3: filled whole
    ASSERT_EQ(pixrClear(s.st, b), 0);
    Rect square{nullptr, nullptr, 5, 5, 10, 10, {0, 0, 0, 0}};
    // The square covers 5 to 14 on each axis, so a border of 3 takes 5 to 7 and 12 to 14. Pixel 7,
    // 7 is the last of the border, 8, 8 the first inside it, and column 12 the start of the right
    // side.
    ASSERT_EQ(pixrDrawRectBorder(s.st, b, &square, 3, 9), 0);
    EXPECT_EQ(px(s.st, b, 7, 7), 9);
    EXPECT_EQ(px(s.st, b, 8, 8), 0);
    EXPECT_EQ(px(s.st, b, 12, 10), 9);
    EXPECT_EQ(pixrDrawRectBorder(s.st, b, &square, 0, 9), IPS_BAD_PARAMETER);
    EXPECT_EQ(pixrDrawRectBorder(s.st, b, nullptr, 1, 9), IPW_NULL_POINTER);
    for (Pixr** p : {&src, &dst, &b}) pixrDestroy(s.st, p);
}

TEST(PixrFrame, FillFrameBytes) {
    State s;
    // 8-bit buffer: 4 x 2 image in a 4-byte frame; stride 12 bytes.
    std::vector<uint32_t> buf(3 * 10, 0);
    // 12 x 10 bytes with a frame of 4 leave an image of 4 x 2. Row 4, the first image row, starts
    // at byte 48, so its image bytes are 52 to 55 and its right frame begins at 56.
    ASSERT_EQ(pixrFillFrameBytes(s.st, buf.data(), 12, 10, 12, 4, 0x5A), 0);
    auto* b = reinterpret_cast<const uint8_t*>(buf.data());
    EXPECT_EQ(b[0], 0x5A);
    EXPECT_EQ(b[4 * 12 + 4], 0);      // first image byte
    EXPECT_EQ(b[4 * 12 + 3], 0x5A);   // left frame
    EXPECT_EQ(b[4 * 12 + 8], 0x5A);   // right frame
    EXPECT_EQ(pixrFillFrameBytes(s.st, nullptr, 12, 10, 12, 4, 0), IPW_NULL_POINTER);
}

}  // namespace
