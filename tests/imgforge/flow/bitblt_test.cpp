// The bitblt operation: 8-bit blits against ImageMagick's -composite (clipping included),
// transparent white against -transparent white, a BuildMap transparency field, blits of 1
// to 8 bits in every layout and the doasm runs against a NumPy bit model, the refusals,
// and two images in one stream.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pathops_util.h"
#include "qeng_color.h"
#include "qeng_hdr.h"

namespace {

namespace fs = std::filesystem;
using pathtest::Bytes;
using pathtest::hs;
using pathtest::Input;
using pathtest::w;

class BitBlt : public optest::RegisteredEngineTest {};

// Position is a place in the destination, offset a place in the source, and size the rectangle to
// take. A pair is left out only if both of its values are -1; with one other value both are sent,
// so a size of -1 by 3 does reach the operation and can be refused.
struct Geometry {
    int px, py;
    int ox = -1, oy = -1;  // -1: not given
    int sw = -1, sh = -1;
};

// Stable storage for the argument values of one call.
struct Args {
    // Holds px, py, ox, oy, sw and sh in that order. The words contain addresses into this array
    // and into colour, so a copied Args would still point into the object it was copied from.
    int v[6];
    std::vector<int> colour;
    std::vector<QEngWord> words;
    Args(const Geometry& g, const std::vector<int>& transparent, bool doasm) : colour(transparent) {
        v[0] = g.px, v[1] = g.py, v[2] = g.ox, v[3] = g.oy, v[4] = g.sw, v[5] = g.sh;
        words = {w("position:ii"), w(&v[0]), w(&v[1]), 0};
        if (g.ox != -1 || g.oy != -1) words.insert(words.end(), {w("offset:ii"), w(&v[2]), w(&v[3]), 0});
        if (g.sw != -1 || g.sh != -1) words.insert(words.end(), {w("size:ii"), w(&v[4]), w(&v[5]), 0});
        if (doasm) words.insert(words.end(), {w("doasm:"), 0});
        // An empty list means no transparent colour at all, not a colour of no values. Otherwise
        // the addresses follow the name and a 0 ends them, so the operation sees as many values as
        // the caller gave.
        if (!colour.empty()) {
            words.push_back(w("transparent:#i"));
            for (int& c : colour) words.push_back(w(&c));
            words.push_back(0);
        }
    }
};

// The destination goes in as the first input and the source as the second, and the composed page
// is outs[0] of the result. The local Args lives until drive returns, which the addresses in its
// words need.
pathtest::Run blit(QEngHeaderStruct* dst, const Bytes& dst_image, QEngHeaderStruct* src, const Bytes& src_image,
                   const Geometry& g, const std::vector<int>& transparent = {}, bool doasm = false, unsigned step = 3,
                   unsigned images = 1) {
    Args a(g, transparent, doasm);
    return pathtest::drive("bitblt", a.words, {{dst, dst_image, images}, {src, src_image, images}}, step);
}

// Interleaved samples of an 8-bit pixel-interleaved image as netpbm planes.
std::vector<Bytes> planes_of_pixels(const Bytes& image, unsigned width, unsigned height, unsigned seps, std::size_t row) {
    std::vector<Bytes> planes(seps);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x)
            for (unsigned s = 0; s < seps; ++s) planes[s].push_back(image[y * row + x * seps + s]);
    return planes;
}

// For 8-bit images only. Both layouts end as one vector per separation, so the same writer serves
// them. The line length is taken from the first part, which supposes that all parts have the same.
std::vector<Bytes> planes_of(const QEngGenericHeader& h, const Bytes& image) {
    const unsigned seps = h.imageParts;
    if (h.interleave == QENG_INTERLEAVE_PIXEL) return planes_of_pixels(image, h.dims[0], h.dims[1], seps, h.bytesPerLine[0]);
    return pathtest::planes_of(image, h.dims[0], h.dims[1], seps, h.bytesPerLine[0], 8);
}

// White runs in the source, so transparency has something to skip.
Bytes with_white(Bytes image) {
    // Whitens every third run of 7 bytes: 0 to 6, 21 to 27 and so on. As 7 is no multiple of 3, a
    // run also cuts through RGB pixels: bytes 0 to 6 cover pixels 0 and 1 in full but just the
    // first sample of pixel 2, so samples can be white in pixels that are not.
    for (std::size_t i = 0; i < image.size(); ++i)
        if ((i / 7) % 3 == 0) image[i] = 255;
    return image;
}

TEST_F(BitBlt, EqualsImageMagickComposite) {
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_JUDGE("compare");
    testsupport::TempDir dir;
    struct Case { const char* what; Geometry g; unsigned sw, sh; const char* crop; };
    // The crop text repeats the geometry in ImageMagick's terms and must be changed along with it.
    // Without a size the rest of the source is taken: offset 4, 9 in a 30 x 30 source leaves 26 x
    // 21, hence "26x21+4+9". In the clipped case, position 80, 90 on the 100 x 100 page leaves
    // room for 20 x 10.
    const Case cases[] = {
        {"clipped to 20 x 10", {80, 90}, 30, 30, nullptr},
        {"offset and size", {3, 4, 5, 7, 10, 10}, 20, 20, "10x10+5+7"},
        {"offset only", {60, 0, 4, 9}, 30, 30, "26x21+4+9"},
    };
    struct Layout { const char* what; unsigned seps; int interleave; };
    const Layout layouts[] = {{"grey", 1, QENG_INTERLEAVE_SCANLINE},
                              {"rgb pixels", 3, QENG_INTERLEAVE_PIXEL},
                              {"rgb planes", 3, QENG_INTERLEAVE_SCANLINE}};
    for (const auto& l : layouts)
        for (const auto& c : cases) {
            // The plane path's geometry is the pixel path's: the clipped case shows it.
            if (l.interleave == QENG_INTERLEAVE_SCANLINE && l.seps == 3 && c.crop != nullptr) continue;
            SCOPED_TRACE(std::string(l.what) + ", " + c.what);
            QEngGenericHeader dh = pathtest::raster(8, l.seps, 100, 100, l.interleave, 4);
            QEngGenericHeader sh = pathtest::raster(8, l.seps, c.sw, c.sh, l.interleave, 4);
            const Bytes dst = pathtest::pattern(pathtest::line_bytes(hs(dh)) * 100, 21);
            const Bytes src = with_white(pathtest::pattern(pathtest::line_bytes(hs(sh)) * c.sh, 22));
            const char* ext = l.seps == 1 ? ".pgm" : ".ppm";
            const fs::path d = dir / (std::string("d") + ext), s = dir / (std::string("s") + ext);
            pathtest::write_pnm(d, planes_of(dh, dst), 100, 100, 8);
            pathtest::write_pnm(s, planes_of(sh, src), c.sw, c.sh, 8);
            // A crop keeps its place on the old canvas, and +repage drops that; otherwise the crop
            // offset would be added to the position asked for by -geometry.
            const std::string source = c.crop ? "\\( '" + s.string() + "' -crop " + c.crop + " +repage \\)" : "'" + s.string() + "'";
            const std::string at = " -geometry +" + std::to_string(c.g.px) + "+" + std::to_string(c.g.py) + " -composite ";
            const fs::path theirs = dir / (std::string("theirs") + ext), clear = dir / (std::string("clear") + ext);
            // The same source with its white pixels made transparent, so that composing it leaves
            // the destination there. It is what the runs with a transparent colour are held
            // against.
            const std::string see_through = c.crop ? "\\( '" + s.string() + "' -crop " + c.crop + " +repage -transparent white \\)"
                                                   : "\\( '" + s.string() + "' -transparent white \\)";
            // One run: the plain composite is written from a copy, then the see-through one.
            ASSERT_EQ(pathtest::magick("'" + d.string() + "' \\( +clone " + source + at + "-write '" + theirs.string() +
                                       "' +delete \\) " + see_through + at + "'" + clear.string() + "'"),
                      0);
            // The empty list is the plain blit. The one-value colour is tried on the RGB layouts
            // only and must give the same page as the three values, as both are compared with the
            // see-through composite.
            std::vector<std::vector<int>> colours = {{}, {255, 255, 255}};
            if (l.seps == 3) colours.push_back({255});  // one value repeats to all three
            for (const auto& colour : colours) {
                SCOPED_TRACE("transparent values " + std::to_string(colour.size()));
                const auto r = blit(hs(dh), dst, hs(sh), src, c.g, colour);
                ASSERT_EQ(r.init, 1) << r.message;
                ASSERT_EQ(r.process, 1) << r.message;
                ASSERT_EQ(r.outs[0].size(), dst.size());
                const fs::path ours = dir / (std::string("ours") + ext);
                pathtest::write_pnm(ours, planes_of(dh, r.outs[0]), 100, 100, 8);
                // The difference is a count of unequal pixels, so 0 asks for an exact match.
                EXPECT_EQ(pathtest::compare_ae(ours, colour.empty() ? theirs : clear), 0);
            }
        }
}

// A BuildMap source whose header gives transparency 0: index 0 leaves the destination
// without any argument.
TEST_F(BitBlt, BuildMapTransparencyField) {
    // The destination is 8 x 3 and the source 4 x 2, one byte to a pixel, so at position 2, 1 the
    // source covers columns 2 to 5 of rows 1 and 2.
    QEngGenericHeader dh = pathtest::raster(8, 1, 8, 3), sh = pathtest::raster(8, 1, 4, 2);
    sh.photometry = QENG_COLOR_BUILD_MAP;
    sh.rest = QEHdrSetHeaderParam(sh.rest, "Photometry", "transparency", "0");
    const Bytes dst(24, 9);
    const Bytes src = {0, 1, 0, 2, 3, 0, 0, 4};
    const auto r = blit(hs(dh), dst, hs(sh), src, {2, 1});
    // Freed only after the run, which reads the header, and ahead of the ASSERT, which would leave
    // the test without freeing it.
    QEHdrFree(sh.rest);
    ASSERT_EQ(r.init, 1) << r.message;
    // The first source row 0 1 0 2 lands in row 1 as 9 1 9 2 and the second, 3 0 0 4, in row 2 as
    // 3 9 9 4: wherever the index is 0 the 9 of the destination stays.
    const Bytes want = {9, 9, 9, 9, 9, 9, 9, 9,  //
                        9, 9, 9, 1, 9, 2, 9, 9,  //
                        9, 9, 3, 9, 9, 4, 9, 9};
    EXPECT_EQ(r.outs[0], want);
}

// Every depth and layout, with and without a transparent colour, at column offsets 3 and
// 5 and a rectangle 5 pixels wide, and the doasm runs (copied, or ANDed for a 1-bit
// transparent source): each output equals the NumPy bit model's.
TEST_F(BitBlt, DepthsLayoutsAndRunsEqualTheBitModel) {
    testsupport::TempDir dir;
    struct Layout { const char* what; unsigned seps; int interleave; };
    const Layout layouts[] = {{"one plane", 1, QENG_INTERLEAVE_SCANLINE},
                              {"pixels of 2", 2, QENG_INTERLEAVE_PIXEL},
                              {"pixels of 3", 3, QENG_INTERLEAVE_PIXEL},
                              {"2 planes", 2, QENG_INTERLEAVE_SCANLINE},
                              {"5 planes", 5, QENG_INTERLEAVE_SCANLINE}};
    struct Place { int px, ox; };
    // Pairs of destination and source column. At 1 bit they cover equal places within the byte (3
    // and 3), unequal ones both ways (5 from 0, 3 from 5), a start beyond the first destination
    // byte (9), and, with 5 pixels from column 5, a rectangle that runs over a byte boundary.
    const Place places[] = {{3, 3}, {5, 0}, {3, 5}, {0, 5}, {9, 1}};
    std::vector<optest::Case> cases;
    std::vector<Bytes> ours;
    // Counts the accepted cases and seeds the patterns, so the images change from one case to the
    // next yet are the same in every run.
    int n = 0;
    for (unsigned depth : {1u, 2u, 4u, 8u})
        for (const auto& l : layouts)
            for (const auto& p : places)
                for (int kind = 0; kind < 4; ++kind) {  // 0 copy, 1 transparent, 2 doasm, 3 doasm ANDed
                    const bool doasm = kind >= 2;
                    const bool and_run = kind == 3;
                    // A transparent colour together with doasm is accepted at 1 bit per pixel
                    // only, as the refusals below show for 8 bits, so this kind is run for the
                    // single plane of 1 bit alone.
                    if (and_run && (depth != 1 || l.seps != 1)) continue;
                    // The rectangle is 4 rows high and goes from source row 2 to destination row
                    // 1. Rows 0 and 5 of the destination's 6 lie outside it and must come through
                    // unchanged.
                    const unsigned dw = 37, dhh = 6, sw = 33, shh = 9;
                    QEngGenericHeader dh = pathtest::raster(depth, l.seps, dw, dhh, l.interleave, 4);
                    QEngGenericHeader sh = pathtest::raster(depth, l.seps, sw, shh, l.interleave, 2);
                    const Bytes dst = pathtest::pattern(pathtest::line_bytes(hs(dh)) * dhh, unsigned(n));
                    Bytes src = pathtest::pattern(pathtest::line_bytes(hs(sh)) * shh, unsigned(n) + 1000);
                    if (depth >= 2)  // runs of one value, so transparency applies somewhere
                        for (std::size_t i = 0; i < src.size(); i += 3) src[i] = 0;
                    const Geometry g{p.px, 1, p.ox, 2, 5, 4};
                    // One value stands for all separations here, while the model below is given a
                    // value for each of them.
                    std::vector<int> colour;
                    if (kind == 1 || and_run) colour = {0};
                    const auto r = blit(hs(dh), dst, hs(sh), src, g, colour, doasm, 2);
                    const std::string what = std::to_string(depth) + " bits, " + l.what + ", at " + std::to_string(p.px) +
                                             " from " + std::to_string(p.ox) + ", kind " + std::to_string(kind);
                    EXPECT_EQ(r.init, 1) << what << ": " << r.message;
                    // A refused case is put in neither list, which keeps cases and ours in step
                    // for the comparison by index at the end.
                    if (r.init != 1) continue;
                    const bool pixel = l.interleave == QENG_INTERLEAVE_PIXEL;
                    optest::Case c;
                    c.set("name", what);
                    c.set("depth", long(depth));
                    // The model sees a layout as planes of pixels with some samples each: pixels
                    // of 3 become 3 samples in 1 plane, and 5 planes become 1 sample in 5 planes.
                    c.set("spp", long(pixel ? l.seps : 1));
                    c.set("planes", long(pixel ? 1 : l.seps));
                    c.set("row_bytes_dst", long(dh.bytesPerLine[0]));
                    c.set("row_bytes_src", long(sh.bytesPerLine[0]));
                    // The names dst and src are used twice: set gives the width and height, put
                    // further down gives the bytes.
                    c.set("dst", std::vector<long>{dw, dhh});
                    c.set("src", std::vector<long>{sw, shh});
                    c.set("at", std::vector<long>{g.px, g.py});
                    c.set("from", std::vector<long>{g.ox, g.oy});
                    c.set("size", std::vector<long>{5, 4});
                    // Kinds 0 and 2 are both judged as a copy, so a doasm run has to produce the
                    // very bytes that the copy without it would.
                    c.set("mode", and_run ? "and" : kind == 1 ? "transparent" : "copy");
                    c.set("colour", std::vector<long>(l.seps, 0));
                    c.put("dst", dst);
                    c.put("src", src);
                    cases.push_back(c);
                    ours.push_back(r.outs[0]);
                    ++n;
                }
    // All cases are written first and judged by one run of the model, so the interpreter starts
    // once and not for every case.
    optest::write_cases(dir / "cases", cases);
    ASSERT_TRUE(optest::run_model(optest::model_path("tests/imgforge/flow/bitblt_model.py"),
                                  (dir / "cases").string() + " " + (dir / "judged").string()));
    const std::vector<optest::Case> judged = optest::read_cases(dir / "judged");
    // The results are paired by index, so the counts must agree before the loop reads either list.
    ASSERT_EQ(judged.size(), ours.size());
    for (std::size_t k = 0; k < ours.size(); ++k) {
        SCOPED_TRACE(judged[k].name());
        EXPECT_EQ(optest::first_difference(ours[k], judged[k].bytes("out")), "");
    }
}

// A 1-bit plane: a rectangle 5 pixels wide at column 3 leaves pixels 0-2 and 8 onwards; at
// offset column 3 the first pixel placed is source pixel 3.
TEST_F(BitBlt, OneBitColumns) {
    QEngGenericHeader dh = pathtest::raster(1, 1, 16, 1), sh = pathtest::raster(1, 1, 16, 1);
    const Bytes dst = {0x00, 0x00};
    const Bytes src = {0xF0, 0x0F};  // pixels 0-3 and 12-15 set
    for (int doasm : {0, 1}) {
        SCOPED_TRACE(doasm ? "doasm" : "per pixel");
        // Five set pixels from column 3 fill pixels 3 to 7. Pixel 0 is the high bit, so the byte
        // is 00011111, or 0x1F, and pixel 8 onwards stays 0.
        const auto whole = blit(hs(dh), dst, hs(sh), Bytes{0xFF, 0xFF}, {3, 0, 0, 0, 5, 1}, {}, doasm);
        EXPECT_EQ(whole.outs[0], (Bytes{0x1F, 0x00}));  // 3-7 set only
        // Source pixels 3 to 7 are 1 0 0 0 0 and land on the same columns, which gives 00010000,
        // or 0x10.
        const auto offset = blit(hs(dh), dst, hs(sh), src, {3, 0, 3, 0, 5, 1}, {}, doasm);
        EXPECT_EQ(offset.outs[0], (Bytes{0x10, 0x00}));  // source pixels 3-7: only 3 is set
    }
}

TEST_F(BitBlt, Refusals) {
    // The first of each pair of fields is for the destination, the second for the source. A null
    // message means that the blit must be accepted, and a false two leaves out the source input.
    struct Case { const char* what; unsigned dd, sd, dseps, sseps; int di, si; Geometry g; std::vector<int> colour; bool doasm; bool two; const char* message; };
    const int S = QENG_INTERLEAVE_SCANLINE, P = QENG_INTERLEAVE_PIXEL;
    const Case cases[] = {
        {"room of 7 columns for 10", 8, 8, 1, 1, S, S, {0, 0, 5, 7, 10, 10}, {}, false, true, "QE-09: Invalid dimensions/offsets for blitted image."},
        {"7 columns fit", 8, 8, 1, 1, S, S, {0, 0, 5, 7, 7, 10}, {}, false, true, nullptr},
        {"position at the width", 8, 8, 1, 1, S, S, {40, 0}, {}, false, true, nullptr},
        {"position past the width", 8, 8, 1, 1, S, S, {41, 0}, {}, false, true, "QE-10: Invalid position."},
        {"position past the height", 8, 8, 1, 1, S, S, {0, 31}, {}, false, true, "QE-10: Invalid position."},
        {"negative position", 8, 8, 1, 1, S, S, {-1, 0}, {}, false, true, "QE-10: Invalid position."},
        {"negative offset", 8, 8, 1, 1, S, S, {0, 0, 0, -2}, {}, false, true, "QE-09: Invalid dimensions/offsets for blitted image."},
        {"negative size", 8, 8, 1, 1, S, S, {0, 0, 0, 0, -1, 3}, {}, false, true, "QE-09: Invalid dimensions/offsets for blitted image."},
        {"offset past the source", 8, 8, 1, 1, S, S, {0, 0, 13, 0}, {}, false, true, "QE-09: Invalid dimensions/offsets for blitted image."},
        {"doasm transparent at 8 bits", 8, 8, 1, 1, S, S, {0, 0}, {255}, true, true,
         "QE-10: Cannot do assembly with transparent color with anything other than 1 bit per pixel."},
        {"3 bits", 3, 3, 1, 1, S, S, {0, 0}, {}, false, true, "QE-10: Only 1, 2, 4, 8 bits supported."},
        {"16 bits", 16, 16, 1, 1, S, S, {0, 0}, {}, false, true, "QE-10: Only 1, 2, 4, 8 bits supported."},
        {"shallower source", 8, 4, 1, 1, S, S, {0, 0}, {}, false, true, "QE-08: Bit depths of the images are not the same."},
        {"separations differ", 8, 8, 3, 1, S, S, {0, 0}, {}, false, true, "QE-08: Number of separations in each image are not the same."},
        {"interleaves differ", 8, 8, 3, 3, P, S, {0, 0}, {}, false, true, "QE-08: Image interleaves are not the same."},
        {"one input", 8, 8, 1, 1, S, S, {0, 0}, {}, false, false, "QE-120: Requires two input headers."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The destination is 40 x 30 and the source 12 x 20, and the rows are built on these
        // numbers. Offset 5 leaves 12 - 5 = 7 columns, so a size of 10 is refused and 7 fits.
        // Position 40 is still allowed, 41 is not, and for rows the limit lies between 30 and 31.
        QEngGenericHeader dh = pathtest::raster(c.dd, c.dseps, 40, 30, c.di), sh = pathtest::raster(c.sd, c.sseps, 12, 20, c.si);
        Args a(c.g, c.colour, c.doasm);
        // The destination is filled with 7 and the source with 8, so a source pixel that got into
        // the output would show.
        std::vector<Input> inputs = {{hs(dh), Bytes(pathtest::line_bytes(hs(dh)) * 30, 7)}};
        if (c.two) inputs.push_back({hs(sh), Bytes(pathtest::line_bytes(hs(sh)) * 20, 8)});
        const auto r = pathtest::drive("bitblt", a.words, inputs, 0);
        if (c.message == nullptr) {
            EXPECT_EQ(r.init, 1) << r.message;
            // Column 40 lies just behind the last one, so nothing of the source is placed and the
            // destination must come out byte for byte.
            if (std::string(c.what) == "position at the width") {
                EXPECT_TRUE(r.outs[0] == inputs[0].image);
            }
        } else {
            EXPECT_EQ(r.init, -1);
            EXPECT_EQ(r.message, c.message);
        }
    }
    QEngGenericHeader dh = pathtest::raster(8, 1, 4, 4);
    // No arguments are passed at all. Both inputs have the same header, so depth, separations and
    // interleave agree and the missing position is what remains to refuse.
    EXPECT_EQ(pathtest::refusal("bitblt", {hs(dh), hs(dh)}), "QE-04: Position must be given.");
}

// Two images in each stream: the second gets the same rectangle as the first, because the
// source rows to skip and the row count start again with every image.
TEST_F(BitBlt, TwoImagesInOneStream) {
    // One destination image is 6 x 5 = 30 bytes and one source image 3 x 4 = 12, so the streams of
    // 60 and 24 bytes hold two images each. The values run from 100 to 159 and from 0 to 23, so a
    // wrong byte in the output tells where it came from.
    QEngGenericHeader dh = pathtest::raster(8, 1, 6, 5), sh = pathtest::raster(8, 1, 3, 4);
    Bytes dst(60), src(24);
    for (std::size_t i = 0; i < dst.size(); ++i) dst[i] = static_cast<unsigned char>(100 + i);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i);
    // Source rows 1-2 of each image at row 2, column 1.
    const Geometry g{1, 2, 0, 1, 3, 2};
    // The expected bytes are the same for all steps: the way the streams are cut up must not show
    // in the output.
    for (unsigned step : {0u, 1u, 2u}) {
        SCOPED_TRACE("step " + std::to_string(step));
        const auto r = blit(hs(dh), dst, hs(sh), src, g, {}, false, step, 2);
        ASSERT_EQ(r.init, 1) << r.message;
        ASSERT_EQ(r.process, 1) << r.message;
        // Worked out for both images from the geometry. For the first pixel of the second image,
        // byte 30 + 2 * 6 + 1 = 43 takes source byte 12 + 1 * 3 = 15.
        Bytes want = dst;
        for (std::size_t image = 0; image < 2; ++image)
            for (std::size_t y = 0; y < 2; ++y)
                for (std::size_t x = 0; x < 3; ++x)
                    want[image * 30 + (2 + y) * 6 + 1 + x] = src[image * 12 + (1 + y) * 3 + x];
        EXPECT_EQ(r.outs[0], want);
        EXPECT_TRUE(r.out_marks[0] & QENG_CHUNK_END_IMAGE);
    }
}

}  // namespace

namespace {

// A source stream that ends short of its header's lines: the rows it lacks keep the
// destination, and the output still ends.
TEST_F(BitBlt, ShortSourceLeavesTheDestination) {
    // The source header promises 5 lines of 2 pixels. At position 1, 1 all five would fit into the
    // 6 rows, so rows 3 to 5 keep their 9s only because the data ran out.
    QEngGenericHeader dh = pathtest::raster(8, 1, 4, 6), sh = pathtest::raster(8, 1, 2, 5);
    const Bytes dst(24, 9), src = {1, 2, 3, 4};  // two of the five lines
    for (unsigned step : {0u, 1u}) {
        SCOPED_TRACE("step " + std::to_string(step));
        const auto r = blit(hs(dh), dst, hs(sh), src, {1, 1}, {}, false, step);
        ASSERT_EQ(r.init, 1) << r.message;
        ASSERT_EQ(r.process, 1) << r.message;
        // The two lines that did arrive stand in rows 1 and 2 at columns 1 and 2, which are bytes
        // 5 and 6 and bytes 9 and 10.
        const Bytes want = {9, 9, 9, 9, 9, 1, 2, 9, 9, 3, 4, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
        EXPECT_EQ(r.outs[0], want);
        // Tests the one bit, since the mark may carry others. Without it a reader of the output
        // would go on waiting for the rows the source never gave.
        EXPECT_TRUE(r.out_marks[0] & QENG_CHUNK_LAST);
    }
}

}  // namespace
