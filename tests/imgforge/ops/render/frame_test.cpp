// The frame operation against its NumPy model (frame_model.py) at 1, 8 and 16 bits in both
// interleaves and every feed: thickness lists (also bottom-up), outside bands that grow
// margins, mattes and their placements, portals (linear, parabolic, inverted sides,
// diagonal corners); ImageMagick judges a border and a placed matte; a colormap's white
// index; the refusals in their own words.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "optest.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "render_testing.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;
using rendertest::held_arg;

// One row of the table of framings: the fields that hold a value become arguments in args_of and
// keys of the model's case, so a new option has to be added in both places.
struct Framing {
    const char* what;
    std::vector<int> thick = {}, window = {}, matte = {}, value = {};
    bool outside = false, bottomup = false;
    // An index into places, also handed to the model as a number; -1 means that no placement flag
    // is given.
    int place = -1;  // upperLeft ... lowerRight
    // Null leaves the portal option out altogether; any other text is passed on as it stands.
    const char* portal = nullptr;
    std::vector<std::string> invert = {};
    std::vector<int> low = {}, high = {};
};

// Ordered row by row, so the index is 3 * row + column: 2 is upperRight, 4 the centre and 8
// lowerRight. The model receives the same index, so the order must not change on one side only.
const char* const places[] = {"upperLeft:",  "upperCenter:",  "upperRight:", "centerLeft:", "centerCenter:",
                              "centerRight:", "lowerLeft:",   "lowerCenter:", "lowerRight:"};

// The sizes suit a 37 by 9 image. A matte of 50 by 14 leaves 13 columns and 5 lines over, both
// odd, so centring cannot split them evenly and the rounding is tested. The window {1, 6, 30, 2}
// leaves one column at its left and one line below it, less than most of the bands around it need.
// Portal rows give no value, because the operation refuses the two together.
const Framing framings[] = {
    {"white by default, masks opaque"},
    {"thick 1 2 3 4", {1, 2, 3, 4}, {}, {}, {1, 2, 3}},
    {"thick 1 2 3 4 bottom-up", {1, 2, 3, 4}, {}, {}, {1, 2, 3}, false, true},
    {"inside a window", {2}, {5, 2, 20, 5}, {}, {3}},
    {"outside the whole image", {3}, {}, {}, {1, 0, 1}, true},
    {"outside a window cut by the edges", {2, 3, 4, 1}, {1, 6, 30, 2}, {}, {2}, true},
    {"outside bottom-up", {2, 3, 4, 1}, {1, 6, 30, 2}, {}, {2}, true, true},
    {"matte centred", {}, {}, {50, 14}, {1}},
    {"matte lowerRight", {}, {}, {50, 14}, {1}, false, false, 8},
    {"matte upperLeft bottom-up", {}, {}, {50, 14}, {1}, false, true, 0},
    {"matte with a window and placement", {2}, {3, 1, 10, 4}, {44, 16}, {3}, false, false, 2},
    {"linear portal", {5}, {}, {}, {}, false, false, -1, "linear"},
    {"parabolic portal", {5}, {}, {}, {}, false, false, -1, ""},
    {"portal, left inverted", {5}, {}, {}, {}, false, false, -1, "lin", {"le", "nothing"}},
    {"portal corners 2 6 3 4, all inverted", {2, 6, 3, 4}, {}, {}, {}, false, false, -1, "parab", {"all"}},
    {"portal colours and a one-pixel band", {1, 4, 2, 3}, {}, {}, {}, false, false, -1, "x", {"bottom"}, {10, 0},
     {200, 40}},
    {"portal outside a window", {3}, {4, 2, 12, 4}, {}, {}, true, false, -1, "linear"},
};

struct Image {
    QEngGenericHeader h{};
    Image(unsigned bits, int interleave, unsigned width, unsigned lines, bool bottomup) {
        // Three colour samples and one mask make the four depths set below. The line sizes are
        // cleared and filled in after the mask is added, so that they include it.
        h = optest::raster(bits, 3, width, lines, interleave);
        h.maskParts = 1;
        h.photometry = QENG_COLOR_RGB_LINEAR;
        for (unsigned p = 0; p < 4; ++p) h.bitsPerSample[p] = bits;
        for (auto& b : h.bytesPerLine) b = 0;
        EXPECT_GT(QEngHeaderFillInBytes(optest::hs(h)), 0);
        if (bottomup) h.rest = QEHdrSetHeaderParam(h.rest, "Raster", "orientation", "LRBT");
    }
    // Frees the parameter list that holds the orientation; copying is deleted so that the list has
    // a single owner.
    ~Image() { QEHdrFree(h.rest); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    QEngHeaderStruct* get() { return optest::hs(h); }
    unsigned separations() const { return h.interleave == QENG_INTERLEAVE_PIXEL ? 1 : 4; }
};

Bytes random_rows(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& v : b) v = static_cast<unsigned char>(rng());
    return b;
}

// An option at its default is not passed at all, so the first table row calls the operation with
// no arguments. The row order is not among them, as it belongs to the image's header.
optest::Args args_of(const Framing& f) {
    optest::Args a;
    if (!f.thick.empty()) a.ints("thick:#i", f.thick);
    if (!f.window.empty()) a.raw(held_arg<int>("window:wi", f.window));
    if (!f.matte.empty()) a.ints("matte:ii", f.matte);
    if (!f.value.empty()) a.ints("value:#i", f.value);
    if (f.outside) a.flag("outside:");
    if (f.place >= 0) a.flag(places[f.place]);
    if (f.portal != nullptr) a.text("portal:s", f.portal);
    if (!f.invert.empty()) a.texts("invert:#s", f.invert);
    if (!f.low.empty()) a.ints("lowcolor:#i", f.low);
    if (!f.high.empty()) a.ints("highcolor:#i", f.high);
    return a;
}

void put_list(optest::Case& c, const char* key, const std::vector<int>& v) {
    if (!v.empty()) c.set(key, std::vector<long>(v.begin(), v.end()));
}

class FrameOp : public optest::EngineTest {};

// The framed image may be larger than its source, so each framing is first run once to learn the
// output's line sizes. The model then works out the rows for that layout, and the results are
// checked in every feed.
TEST_F(FrameOp, AgainstTheNumPyModel) {
    constexpr unsigned width = 37, lines = 9;
    for (int interleave : {QENG_INTERLEAVE_SCANLINE, QENG_INTERLEAVE_PIXEL})
        for (unsigned bits : {1u, 8u, 16u}) {
            std::vector<optest::Case> cases;
            std::vector<std::unique_ptr<Image>> images;
            for (const Framing& f : framings) {
                images.push_back(std::make_unique<Image>(bits, interleave, width, lines, f.bottomup));
                Image& img = *images.back();
                optest::Case c;
                c.set("name", std::string(f.what) + ", " + std::to_string(bits) + " bits, " +
                                  (interleave == QENG_INTERLEAVE_PIXEL ? "pixel" : "scanline"));
                c.set("bits", long(bits));
                c.set("image", 3L);
                c.set("mask", 1L);
                c.set("extra", 0L);
                c.set("width", long(width));
                c.set("lines", long(lines));
                c.set("interleave", long(interleave));
                c.set("bottomup", f.bottomup ? 1L : 0L);
                c.set("outside", f.outside ? 1L : 0L);
                std::vector<long> in_bytes;
                // One line size per separation: a single entry for pixel interleave and four for
                // scanline.
                for (unsigned s = 0; s < img.separations(); ++s) in_bytes.push_back(long(img.h.bytesPerLine[s]));
                c.set("bytes", in_bytes);
                put_list(c, "thick", f.thick);
                put_list(c, "window", f.window);
                put_list(c, "matte", f.matte);
                put_list(c, "value", f.value);
                put_list(c, "lowcolor", f.low);
                put_list(c, "highcolor", f.high);
                if (f.place >= 0) c.set("place", long(f.place));
                if (f.portal != nullptr) c.set("portal", f.portal);
                if (!f.invert.empty()) {
                    std::string words;
                    // The words are joined with commas into one text for the model, so "le" and
                    // "nothing" arrive as "le,nothing"; a word containing a comma would be split
                    // wrongly.
                    for (const auto& w : f.invert) words += (words.empty() ? "" : ",") + w;
                    c.set("invert", words);
                }
                const Bytes rows = random_rows(optest::line_bytes(img.h) * lines, bits * 5 + unsigned(interleave));
                const Outcome r = optest::run(optest::Op("frame", args_of(f)), optest::Input{img.get(), rows}, 0);
                // The output header is read just below, so a run that failed has to end the test
                // here, with the case named in the message because no trace is set yet.
                ASSERT_TRUE(r.ok()) << c.name() << ": " << r.message;
                std::vector<long> out_bytes;
                // These come from the operation's own output header and tell the model how long
                // the rows it returns must be.
                for (unsigned s = 0; s < img.separations(); ++s) out_bytes.push_back(long(r.header().bytesPerLine[s]));
                c.set("outbytes", out_bytes);
                c.put("in", rows);
                cases.push_back(std::move(c));
            }
            cases = rendertest::judged("frame_model.py", cases);
            // Results, images and framings are matched by index below, so their number must agree.
            ASSERT_EQ(cases.size(), std::size(framings));
            for (std::size_t k = 0; k < cases.size(); ++k) {
                SCOPED_TRACE(cases[k].name());
                optest::expect_feeds(optest::Op("frame", args_of(framings[k])),
                                     {optest::Input{images[k]->get(), cases[k].bytes("in")}}, cases[k].bytes("out"));
            }
        }
}

// A matte fed a line at a time: white margins (mask opaque) on every side.
TEST_F(FrameOp, MatteFedLineByLine) {
    Image img(8, QENG_INTERLEAVE_SCANLINE, 6, 4, false);
    const Bytes rows(optest::line_bytes(img.h) * 4, 9);
    // No placement is given: the 6 by 4 image sits in the middle of 8 by 6, with a margin of one
    // pixel on each side.
    const Outcome r = optest::run(optest::Op("frame", optest::Args().ints("matte:ii", {8, 6})),
                                  std::vector<optest::Input>{optest::Input{img.get(), rows}}, 1);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.header().dims[0], 8u);
    EXPECT_EQ(r.header().dims[1], 6u);
    // Each of the six output lines holds four separations of 8 bytes, 32 in all. Offset 33 is
    // therefore the second line's first image sample, 39 the right margin of the same separation,
    // and the final byte belongs to the mask of the last line.
    ASSERT_EQ(r.rows().size(), 4u * 8 * 6);
    EXPECT_EQ(r.rows()[0], 255);
    EXPECT_EQ(r.rows()[4 * 8 * 6 - 1], 255);
    EXPECT_EQ(r.rows()[32 + 1], 9);
    EXPECT_EQ(r.rows()[32 + 7], 255);
}

TEST_F(FrameOp, PaletteTakesTheWhiteIndex) {
    QEngGenericHeader h = optest::raster(8, 1, 5, 2);
    h.photometry = QENG_COLOR_BUILD_MAP;
    QEngColormap* cm = QEngAllocColormap();
    ASSERT_NE(cm, nullptr);
    // Entry 1 is nearly white and entry 2 fully white, so the border must hold index 2. Stopping
    // at the first light entry would give 1.
    const std::vector<std::int32_t> entries = {0, 0, 0, 250, 250, 240, 255, 255, 255, 128, 128, 128};
    ASSERT_EQ(QEngSetColormapData(cm, 4, 3, nullptr, "rgbLinear", entries.data(), 1), 1);
    ASSERT_EQ(QEngSaveColormap(optest::hs(h), cm), 1);
    cm->free(cm);
    // With two lines and a thickness of 1, both lines are border lines, so the whole image takes
    // the index.
    const Outcome r = optest::run(optest::Op("frame", optest::Args().ints("thick:#i", {1})),
                                  optest::Input{optest::hs(h), Bytes(10, 3)}, 0);
    // Released before the checks, because a failing ASSERT returns at once and would skip it.
    QEHdrFree(h.rest);
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(r.rows(), (Bytes{2, 2, 2, 2, 2, 2, 2, 2, 2, 2}));
}

TEST_F(FrameOp, Refusals) {
    struct Refusal {
        optest::Args args;
        const char* message;
    };
    // The matte of 10 by 9 is as wide as the image and taller than its 5 lines, and is refused all
    // the same: being larger in one direction is not enough. The colour rows cover lists of
    // unequal length and a low value above its high one.
    const Refusal refusals[] = {
        {optest::Args().flag("upperLeft:").flag("lowerRight:"), "QE-02: Specified 2 locations for the image"},
        {optest::Args().ints("thick:#i", {1, 2}), "QE-02: Got 2 values for thick instead of 1 or 4"},
        {optest::Args().ints("value:#i", {1}).text("portal:s", "l"),
         "QE-02: Cannot use value to specify color with the portal option."},
        {optest::Args().text("portal:s", "l").ints("lowcolor:#i", {1, 2}).ints("highcolor:#i", {3}),
         "QE-02: For every lowcolor there must be a coresponding highcolor."},
        {optest::Args().text("portal:s", "l").ints("lowcolor:#i", {5}).ints("highcolor:#i", {4}),
         "QE-02: Each lowcolor must be less than the coresponding highcolor."},
        {optest::Args().texts("invert:#s", {"left"}), "QE-02: invert, lowcolor, and highcolor are for portal use only."},
        {optest::Args().ints("matte:ii", {10, 9}), "QE-02: The matte must be larger than the image"},
    };
    for (const Refusal& f : refusals) {
        SCOPED_TRACE(f.message);
        // Each refusal gets a fresh header, so nothing an earlier attempt did to one can affect
        // the next. The expected -1 shows that the arguments are rejected at init, before rows are
        // processed.
        QEngGenericHeader h = optest::raster(8, 1, 10, 5);
        const Outcome r = optest::run(optest::Op("frame", f.args), optest::Input{optest::hs(h), Bytes(50, 0)}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, f.message);
    }
}

// The chain runner's refusals, and a 32-bit image.
TEST(FrameChain, RefusalsOnStandardError) {
    struct Chain {
        const char* chain;
        const char* message;
    };
    // These chains cover the fractional options as the command line spells them, which the
    // refusals above do not use.
    const Chain chains[] = {
        {"pattern -constant 9 -bits 32 -dimensions 4 4 : frame -noauto", "QE-04: Image must have a bit depth of 1,2,4,8 or 16 bits."},
        {"pattern -constant 9 -dimensions 4 4 : frame -window 0 0 1 1 -fwindow 0 0 1 1", "QE-02: Can't specify both window and fwindow."},
        {"pattern -constant 9 -dimensions 4 4 : frame -thick 1 -fthick .1", "QE-02: Can't specify both thick and fthick."},
        {"pattern -constant 9 -dimensions 4 4 : frame -fthick .1 .1 .1", "QE-02: Got 3 values for fthick instead of 1 or 4"},
    };
    for (const Chain& c : chains) {
        std::string err;
        EXPECT_NE(testsupport::run(std::string(QERUN_PATH) + " " + c.chain + " 2>&1", &err), 0);
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

// ImageMagick judges a border around the image and a matte placed at the lower right.
TEST(FrameChain, ImageMagickAgrees) {
    IMGF_REQUIRE_JUDGE("compare");
    testsupport::TempDir dir;
    const std::string d = dir.path().string();
    // Both the plain image and the framed one start from this same chain, so any difference found
    // later comes from the framing alone.
    const std::string q = std::string(QERUN_PATH) + " pattern -constant 10 20 30 -dimensions 500 300 : ";
    struct Judged {
        const char* frame;
        const char* convert;
    };
    // Both pairs end at 600 by 400: a border of 50 adds 100 to each dimension of 500 by 300, and
    // the matte leaves 100 columns at the left and 100 lines above an image placed at the lower
    // right.
    const Judged judged[] = {
        {"frame -value 50 200 200 -thick 50 -outside", "-bordercolor 'rgb(50,200,200)' -border 50"},
        {"frame -matte 600 400 -lowerRight", "-background white -gravity southeast -extent 600x400"},
    };
    std::string err;
    ASSERT_EQ(testsupport::run(q + "writetif -rawcolor -filename " + d + "/p.tif 2>&1", &err), 0) << err;
    for (const Judged& j : judged) {
        SCOPED_TRACE(j.frame);
        ASSERT_EQ(testsupport::run(q + j.frame + " : writetif -rawcolor -filename " + d + "/a.tif 2>&1", &err), 0) << err;
        ASSERT_EQ(testsupport::run("convert " + d + "/p.tif " + j.convert + " " + d + "/b.tif 2>&1", &err), 0) << err;
        std::string ae;
        // The AE metric counts the pixels that differ and compare prints it on standard error,
        // hence the redirection. The exit status is not checked, as the printed count decides: it
        // must be exactly 0.
        testsupport::run("compare -metric AE " + d + "/a.tif " + d + "/b.tif null: 2>&1", &ae);
        EXPECT_EQ(ae, "0");
    }
}

}  // namespace
