// quickchangespace run by name through the operation test kit: one-part sources against
// changespace at every level; three- and four-part sources against the tetrahedral model of
// quickchangespace_model.py over the nodes changespace gives, and equal to those at the
// nodes; the grid sizes it corrects; DeviceCMYK as changespace takes it; mapped sources through the
// inner changespace; its init messages; every allocation failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "colour_runner.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_datamap.h"
#include "qeng_hdr.h"
#include "qeng_memory.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

class QuickChangespace : public optest::EngineTest {};

using colourtest::Raster;
using Image = Raster;

// An 8-bit raster of the space's parts (or image parts given), with mask parts.
Raster image(QEngColor space, unsigned pixels, unsigned lines, int interleave, unsigned mask = 0, unsigned parts = 0) {
    // With parts left at 0 the count comes from the space. A mapped image passes 1 itself, since
    // its pixels are single indices.
    return Raster(space, 8, parts != 0 ? parts : unsigned(QEngGetImageParts(space)), mask, interleave, pixels, lines);
}

// Adds the destination to whatever arguments are given. Without a "fast:i" among them the
// operation uses its default grid size.
optest::Op quick(const std::string& outspace, optest::Args more = {}) {
    more.text("outspace:s", outspace);
    return optest::Op("quickchangespace", more);
}
// The reference the quick operation is measured against, and the source of the grid nodes in
// grid_of.
optest::Op precise(const std::string& outspace) {
    return optest::Op("changespace", optest::Args().text("outspace:s", outspace));
}

// Repeatable noise: the same seed gives the same bytes in each run. The byte is taken from bit 16
// upwards because the low bits of such a generator repeat after short periods. The multiplication
// wraps, as unsigned arithmetic is defined to.
Bytes pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    for (auto& v : b) {
        seed = seed * 1103515245u + 12345u;
        v = static_cast<unsigned char>(seed >> 16);
    }
    return b;
}

// A one-part source gives changespace's result at every level, whatever "fast" says.
TEST_F(QuickChangespace, OnePartSourcesEqualChangespaceAtEveryLevel) {
    // 256 pixels on each of 3 lines, so each line runs through all levels from 0 to 255. With one
    // part the bytes are the same in both interleaves.
    Bytes levels(256 * 3);
    for (std::size_t i = 0; i < levels.size(); ++i) levels[i] = static_cast<unsigned char>(i % 256);
    for (const char* src : {"grayLinear", "sLum"})
        for (const char* dst : {"sRGB", "cielab", "cmykLinear"})
            for (int interleave : {QENG_INTERLEAVE_SCANLINE, QENG_INTERLEAVE_PIXEL}) {
                SCOPED_TRACE(std::string(src) + " to " + dst + (interleave ? ", pixel" : ", scanline"));
                Raster img = image(QEngStr2Clr(src), 256, 3, interleave);
                const Outcome want = optest::run(precise(dst), optest::Input{img.get(), levels}, 0);
                ASSERT_TRUE(want.ok()) << want.message;
                // A coarse size is asked for on purpose. If the source went through a 5-node grid,
                // levels between the nodes would be interpolated and could differ from the precise
                // result.
                const Outcome got = optest::expect_feeds(quick(dst, optest::Args().ints("fast:i", {5})),
                                                         {optest::Input{img.get(), levels}}, want.rows());
                EXPECT_EQ(got.header().photometry, QEngStr2Clr(dst));
            }
}

// The nodes changespace gives for a grid: bytes, first axis slowest.
struct Grid {
    int inputs = 0, outputs = 0, size = 0;
    // Position i of axis a is at a * size + i.
    std::vector<double> positions;  // axis after axis
    // The output bytes of node k start at k * outputs.
    Bytes nodes;
};

// Builds the reference grid: fetches the node positions of each axis, writes out each combination
// of them as one pixel, and runs those pixels through changespace in a single line, so that the
// result rows are the nodes in order.
Grid grid_of(const std::string& src, const std::string& dst, int size) {
    Grid g;
    const QEngColor s = QEngStr2Clr(src.c_str());
    g.inputs = QEngGetImageParts(s);
    g.outputs = QEngGetImageParts(QEngStr2Clr(dst.c_str()));
    g.size = size;
    // The spacing of the nodes depends on the source space. The positions go to the model, whose
    // result is compared with the operation's, so they have to be those of the grid the operation
    // itself uses.
    const int mapping = s == QENG_COLOR_CIELAB ? 0 : s == QENG_COLOR_XYZ ? 3 : 1;
    for (int a = 0; a < g.inputs; ++a) {
        double* p = QEngDatamapGetNodes(mapping, size, a);
        // A fatal assertion cannot be used in a function that returns a value. A null is therefore
        // recorded as a failure and the grid returned without nodes, which the caller stops on.
        EXPECT_NE(p, nullptr);
        if (p == nullptr) return g;
        g.positions.insert(g.positions.end(), p, p + size);
        // The array is engine memory handed to the caller, so it goes back through the engine's
        // own free once copied.
        qeng_internal_free(p);
    }
    // size to the power of inputs: 4913 nodes for three parts at 17, and 65536 for four parts at
    // 16.
    std::size_t count = 1;
    for (int a = 0; a < g.inputs; ++a) count *= std::size_t(size);
    Bytes coords(count * std::size_t(g.inputs));
    for (std::size_t k = 0; k < count; ++k) {
        // The node number is read as digits in base size, the last axis being the lowest digit.
        // With size 4 and three axes, node 27 gives 3, then 2, then 1, which is the node (1, 2,
        // 3).
        std::size_t rest = k;
        for (int a = g.inputs - 1; a >= 0; --a) {
            // The cast cuts the position to a whole code, so a node at 31.875 would be sent as 31.
            // The whole-code check in the model test depends on this.
            coords[k * std::size_t(g.inputs) + std::size_t(a)] =
                static_cast<unsigned char>(g.positions[std::size_t(a * size) + rest % std::size_t(size)]);
            rest /= std::size_t(size);
        }
    }
    // Pixel interleave keeps the outputs of a node together, as the layout of nodes requires.
    Raster img = image(s, unsigned(count), 1, QENG_INTERLEAVE_PIXEL);
    const Outcome r = optest::run(precise(dst), optest::Input{img.get(), coords}, 0);
    EXPECT_TRUE(r.ok()) << r.message;
    g.nodes = r.rows();
    return g;
}

TEST_F(QuickChangespace, ManyPartSourcesFollowTheTetrahedralModel) {
    struct Pair {
        const char* src;
        const char* dst;
        int fast;
    };
    // The sizes are all ones the operation accepts. A size it corrects would give it another grid
    // than the one built here for the model.
    const Pair pairs[] = {{"sRGB", "cielab", 9}, {"rgbLinear", "sRGB", 16}, {"cielab", "sRGB", 17},
                          {"xyz", "rgbLinear", 8}, {"cmykLinear", "rgbLinear", 5}, {"sRGB", "cmykLinear", 4},
                          // The device pages the readers make, at the default grid: their distance
                          // from lcms2 is this rule's, not a fault beside it.
                          {"YCbCr", "sRGB", 16}, {"YCbCr", "cielab", 16}, {"DeviceCMYK", "sRGB", 16},
                          {"DeviceRGB", "cmykLinear", 16}, {"DeviceRGB", "sRGB", 16}};
    testsupport::TempDir dir;
    std::vector<optest::Case> cases;
    std::vector<Grid> grids;
    for (const Pair& p : pairs) {
        Grid g = grid_of(p.src, p.dst, p.fast);
        // Catches a grid that grid_of left unfinished before its data reaches the model.
        ASSERT_FALSE(g.nodes.empty());
        optest::Case c;
        c.set("name", std::string(p.src) + " to " + p.dst + " at " + std::to_string(p.fast));
        c.set("inputs", g.inputs);
        c.set("outputs", g.outputs);
        c.set("size", g.size);
        // The doubles travel as raw bytes, so the model gets the exact positions with no rounding
        // through text.
        Bytes pos(g.positions.size() * sizeof(double));
        std::memcpy(pos.data(), g.positions.data(), pos.size());
        c.put("positions", pos);
        c.put("nodes", g.nodes);
        // 41 x 9 pixels, one byte for each input part, in pixel order. The size doubles as the
        // seed.
        c.put("in", pattern(41 * 9 * std::size_t(g.inputs), unsigned(p.fast)));
        // Cases and grids are filled in the order of pairs, and the loop below uses one index for
        // all three lists.
        cases.push_back(std::move(c));
        grids.push_back(std::move(g));
    }
    const auto in_file = dir / "quick.in", out_file = dir / "quick.cases";
    optest::write_cases(in_file, cases);
    // The model reads the first file and writes the second, so the cases must be written before
    // this call.
    ASSERT_TRUE(optest::run_model(optest::model_path("tests/imgforge/ops/colour/quickchangespace_model.py"),
                                  in_file.string() + " " + out_file.string()));
    const auto modelled = optest::read_cases(out_file);
    // One index runs through modelled, pairs and grids, so the model must return as many cases as
    // it was given.
    ASSERT_EQ(modelled.size(), cases.size());
    for (std::size_t k = 0; k < modelled.size(); ++k) {
        const optest::Case& c = modelled[k];
        const Pair& p = pairs[k];
        SCOPED_TRACE(c.name());
        for (int interleave : {QENG_INTERLEAVE_PIXEL, QENG_INTERLEAVE_SCANLINE}) {
            SCOPED_TRACE(interleave ? "pixel" : "scanline");
            const int n = grids[k].inputs, m = grids[k].outputs;
            Raster img = image(QEngStr2Clr(p.src), 41, 9, interleave);
            // The model's pixels are pixel after pixel; a scanline image has them as planes.
            const auto planar = [](const Bytes& px, int parts, std::size_t width, std::size_t lines) {
                Bytes out(px.size());
                for (std::size_t y = 0; y < lines; ++y)
                    for (int c2 = 0; c2 < parts; ++c2)
                        for (std::size_t x = 0; x < width; ++x)
                            out[(y * std::size_t(parts) + std::size_t(c2)) * width + x] =
                                px[(y * width + x) * std::size_t(parts) + std::size_t(c2)];
                return out;
            };
            const Bytes in = interleave ? c.bytes("in") : planar(c.bytes("in"), n, 41, 9);
            const Bytes want = interleave ? c.bytes("out") : planar(c.bytes("out"), m, 41, 9);
            optest::expect_feeds(quick(p.dst, optest::Args().ints("fast:i", {p.fast})),
                                 {optest::Input{img.get(), in}}, [&](const Outcome& r) {
                                     // Ends the check before the loop below could read past a
                                     // result that is too short.
                                     ASSERT_EQ(r.rows().size(), want.size());
                                     // Keeps only the largest difference, so a failure reports
                                     // once how far off it is. One code is allowed, as the model
                                     // and the operation need not round alike.
                                     int worst = 0;
                                     for (std::size_t i = 0; i < want.size(); ++i)
                                         worst = std::max(worst, std::abs(int(r.rows()[i]) - int(want[i])));
                                     EXPECT_LE(worst, 1);
                                 });
        }
        // At the nodes that lie on whole codes, exactly changespace's values (elsewhere the
        // node holds changespace at the position cut to a whole number, which the pixel of
        // that code reaches only by interpolation).
        const Grid& g = grids[k];
        const std::size_t count = g.nodes.size() / std::size_t(g.outputs);
        Bytes coords, want_nodes;
        for (std::size_t i = 0; i < count; ++i) {
            // The same breakdown into axis digits as in grid_of, so node i here is node i there.
            std::size_t rest = i;
            Bytes c2(std::size_t(g.inputs));
            bool whole = true;
            for (int a = g.inputs - 1; a >= 0; --a) {
                const double v = g.positions[std::size_t(a * g.size) + rest % std::size_t(g.size)];
                // One axis between two codes is enough to leave the node out, because no 8-bit
                // pixel lies exactly on it.
                whole = whole && v == std::floor(v);
                c2[std::size_t(a)] = static_cast<unsigned char>(v);
                rest /= std::size_t(g.size);
            }
            if (!whole) continue;
            coords.insert(coords.end(), c2.begin(), c2.end());
            want_nodes.insert(want_nodes.end(), g.nodes.begin() + long(i) * g.outputs,
                              g.nodes.begin() + long(i + 1) * g.outputs);
        }
        // A grid without whole-code nodes would leave nothing to compare, and the exact check
        // would pass for no reason.
        ASSERT_FALSE(coords.empty());
        const std::size_t whole_nodes = coords.size() / std::size_t(g.inputs);
        Raster nodes = image(QEngStr2Clr(p.src), unsigned(whole_nodes), 1, QENG_INTERLEAVE_PIXEL);
        const Outcome at = optest::run(quick(p.dst, optest::Args().ints("fast:i", {p.fast})),
                                       optest::Input{nodes.get(), coords}, 0);
        ASSERT_TRUE(at.ok()) << at.message;
        // No tolerance here: a pixel on a node needs no interpolation and must get the stored
        // value unchanged.
        EXPECT_EQ(optest::first_difference(at.rows(), want_nodes), "");
    }
}

TEST_F(QuickChangespace, GridSizesOutsideTheListAreCorrected) {
    // Sizes between two accepted ones go up, so 6 becomes 8 although 5 is nearer. A size above the
    // list comes down to its largest, as 40 does to 33.
    const int given[] = {2, 6, 12, 40}, used[] = {4, 8, 16, 33};
    Raster img = image(QENG_COLOR_SRGB, 5, 2, QENG_INTERLEAVE_PIXEL);
    const Bytes rows = pattern(30, 3);
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(given[k]);
        // The correction is told on the error stream only, while the run itself goes on and
        // succeeds. The capture is ended before the first fatal assertion, so a failing case
        // cannot leave the stream captured.
        testing::internal::CaptureStderr();
        const Outcome r = optest::run(quick("cielab", optest::Args().ints("fast:i", {given[k]})),
                                      optest::Input{img.get(), rows}, 0);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_NE(err.find("QEngQuickChangespace:Error lookup table size = " + std::to_string(given[k]) + "\n"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("Lookup Table size must be 4,5,8,9,16,17,32 or 33\n"), std::string::npos) << err;
        EXPECT_NE(err.find("Setting fast table lutsize to " + std::to_string(used[k]) + " and continuing...  \n"),
                  std::string::npos)
            << err;
        // The same as the size it was moved to.
        const Outcome same = optest::run(quick("cielab", optest::Args().ints("fast:i", {used[k]})),
                                         optest::Input{img.get(), rows}, 0);
        EXPECT_EQ(r.rows(), same.rows());
    }
}

// Lines padded to four bytes give the unpadded lines' samples, their pad bytes zero: in
// both interleaves, through the grid and through the one-part tables.
TEST_F(QuickChangespace, PaddedLinesKeepTheirSamplesAndZeroPads) {
    const struct {
        QEngColor src;
        const char* to;
        int interleave;
    } cases[] = {{QENG_COLOR_SRGB, "cielab", QENG_INTERLEAVE_PIXEL},
                 {QENG_COLOR_SRGB, "cielab", QENG_INTERLEAVE_SCANLINE},
                 {QENG_COLOR_GRAY_LINEAR, "sRGB", QENG_INTERLEAVE_SCANLINE}};
    // Width 5 needs padding in both interleaves: a scanline part of 5 bytes grows to 8, and a
    // pixel line of 15 bytes grows to 16.
    constexpr unsigned width = 5, lines = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.to) + (c.interleave == QENG_INTERLEAVE_PIXEL ? " pixel" : " scanline"));
        Raster plain = image(c.src, width, lines, c.interleave);
        Raster aligned = image(c.src, width, lines, c.interleave);
        aligned.h.alignment = 4;
        // Clears the unpadded lengths from the constructor so that the second fill works them out
        // again under the new alignment.
        for (auto& b : aligned.h.bytesPerLine) b = 0;
        ASSERT_GT(QEngHeaderFillInBytes(aligned.get()), 0);
        const unsigned parts = unsigned(QEngGetImageParts(c.src));
        // The unit that gets padded is a whole line under pixel interleave and one part's line
        // under scanline. tight is its length without the pad.
        const unsigned seps = c.interleave == QENG_INTERLEAVE_PIXEL ? 1 : parts;
        const std::size_t tight = c.interleave == QENG_INTERLEAVE_PIXEL ? width * parts : width;
        const Bytes rows = pattern(tight * seps * lines, 17);
        Bytes padded;
        for (std::size_t k = 0; k < seps * lines; ++k) {
            padded.insert(padded.end(), rows.begin() + long(k * tight), rows.begin() + long((k + 1) * tight));
            // The input pads are not zero, so an operation that copied them through would be
            // caught by the check for zero pads. Entry 0 serves for all the separations, because
            // the parts share one depth and width.
            padded.resize(padded.size() + aligned.h.bytesPerLine[0] - tight, 0x5a);
        }
        const Outcome want = optest::run(quick(c.to), optest::Input{plain.get(), rows}, 0);
        // The check passed in is empty because the comparison needs the line lengths of both
        // results; it is made below on the outcome that comes back.
        const Outcome got = optest::expect_feeds(quick(c.to), {optest::Input{aligned.get(), padded}}, [](const Outcome&) {});
        ASSERT_TRUE(want.ok() && got.ok()) << want.message << got.message;
        const std::size_t out_tight = want.header().bytesPerLine[0], out_line = got.header().bytesPerLine[0];
        // The output has to be padded itself, or the test of its pad bytes would check nothing.
        ASSERT_GT(out_line, out_tight);
        // Worked out from the result, since the destination may have more parts than the source:
        // 45 bytes over 5 x 3 give three separations for the grey source, and 45 over 15 x 3 give
        // one in pixel order.
        const std::size_t out_seps = want.rows().size() / (out_tight * lines);
        ASSERT_EQ(got.rows().size(), out_line * out_seps * lines);
        for (std::size_t k = 0; k < out_seps * lines; ++k)
            for (std::size_t i = 0; i < out_line; ++i)
                ASSERT_EQ(got.rows()[k * out_line + i], i < out_tight ? want.rows()[k * out_tight + i] : 0)
                    << "line " << k << " byte " << i;
    }
}

// A DeviceCMYK source converts as changespace converts it, into calibrated and device
// spaces alike, without a warning (taken as cmykLinear it came out darker).
TEST_F(QuickChangespace, DeviceCmykSourcesConvertAsThePreciseConverterDoes) {
    // Three levels a part, each a node of the 16-point grid (every 17th level), so the
    // table holds the precise converter's own values there.
    const std::uint8_t levels[3] = {0, 119, 255};
    // All combinations of three levels over four parts, 3 x 3 x 3 x 3 = 81 pixels. The levels are
    // 0, 7 and 15 times 17, so each pixel falls on a node.
    Bytes rows;
    for (int c = 0; c < 3; ++c)
        for (int m = 0; m < 3; ++m)
            for (int y = 0; y < 3; ++y)
                for (int k = 0; k < 3; ++k)
                    for (int v : {c, m, y, k}) rows.push_back(levels[v]);
    Raster device = image(QENG_COLOR_DEVICE_CMYK, 81, 1, QENG_INTERLEAVE_PIXEL);
    for (const char* to : {"sRGB", "rgbLinear", "cielab", "DeviceRGB", "grayLinear"}) {
        SCOPED_TRACE(to);
        // Only the quick run is captured. The text is taken back before the first fatal assertion,
        // so the stream is restored whatever the run gave.
        testing::internal::CaptureStderr();
        const Outcome got = optest::run(quick(to), optest::Input{device.get(), rows}, 0);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(got.ok()) << got.message;
        EXPECT_EQ(err.find("Warning"), std::string::npos) << err;
        const Outcome want = optest::run(precise(to), optest::Input{device.get(), rows}, 0);
        ASSERT_TRUE(want.ok()) << want.message;
        ASSERT_EQ(got.rows().size(), want.rows().size());
        // Allows one code of difference even on the nodes.
        for (std::size_t i = 0; i < want.rows().size(); ++i)
            EXPECT_NEAR(got.rows()[i], want.rows()[i], 1) << "sample " << i;
    }
}

// A mapped image keeps its indices; the inner changespace converts its colormap, and its
// output header (with the new colormap) is the output header.
TEST_F(QuickChangespace, MappedSourcesGoThroughTheInnerOperation) {
    const std::int32_t entries[] = {0, 0, 0, 255, 255, 255, 200, 30, 90, 10, 220, 40};
    // One 8-bit part that holds indices. The part count is given here and not left to the space.
    Raster img = image(QENG_COLOR_BUILD_MAP, 6, 2, QENG_INTERLEAVE_SCANLINE, 0, 1);
    QEngColormap* cm = QEngAllocColormap();
    ASSERT_EQ(QEngSetColormapData(cm, 4, 3, nullptr, "sRGB", entries, 1), 1);
    // Saving writes the map into the header, so it comes before the free. Once saved, the colormap
    // object is no longer needed.
    ASSERT_EQ(QEngSaveColormap(img.get(), cm), 1);
    cm->free(cm);
    // 6 x 2 indices, each below the four entries of the map. The same bytes are the expected
    // output, as only the map is converted.
    const Bytes indices = {0, 1, 2, 3, 2, 1, 3, 3, 0, 0, 1, 2};
    optest::RunOptions keep;
    // The new map sits in the parameter list of the output header, which is read after the run has
    // ended, so the run is asked to keep copies of its headers.
    keep.copy_headers = true;
    const Outcome q = optest::expect_feeds(quick("cmykLinear"), {optest::Input{img.get(), indices}}, indices);
    const Outcome r = optest::run(quick("cmykLinear"), optest::Input{img.get(), indices}, 0, keep);
    const Outcome c = optest::run(precise("cmykLinear"), optest::Input{img.get(), indices}, 0, keep);
    ASSERT_TRUE(r.ok() && c.ok()) << r.message << c.message;
    EXPECT_EQ(r.header().photometry, QENG_COLOR_BUILD_MAP);
    const char* qv = QEHdrGetHeaderParam(r.outputs[0].copy->rest, "Photometry", "values");
    const char* cv = QEHdrGetHeaderParam(c.outputs[0].copy->rest, "Photometry", "values");
    // Checked before the comparison, because a std::string cannot be made from a null pointer.
    ASSERT_NE(qv, nullptr);
    ASSERT_NE(cv, nullptr);
    EXPECT_EQ(std::string(qv), std::string(cv));
}

TEST_F(QuickChangespace, InitMessages) {
    struct Case {
        const char* what;
        // Edits a valid 4 x 1 pixel-interleaved sRGB header just before the run, so each row
        // states only what differs from a good input.
        std::function<void(Image&)> header;
        optest::Args args;
        // Refusals return 0 or -1 depending on where they arise, so each row states its own.
        int result;
        const char* message;
    };
    const auto none = [](Image&) {};
    const Case cases[] = {
        {"no outspace", none, {}, 0, "QE-09: QEngQuickChangespace: Invalid input color number: 0."},
        {"a multi-part destination", none, optest::Args().text("outspace:s", "MultiPart"), 0,
         "QE-09: QEngQuickChangespace: MULTIPART not-supported"},
        {"compressed", [](Image& i) { i.h.compression = 1; }, optest::Args().text("outspace:s", "cielab"), -1,
         "QE-04: QEngQuickChangespace: Image is not uncompressed"},
        {"an information header", [](Image& i) { i.h.type = QENG_HDR_TYPE_INFO; },
         optest::Args().text("outspace:s", "cielab"), -1, "QE-04: QEngQuickChangespace:Image is non-supported type"},
        {"a multi-part source", [](Image& i) { i.h.photometry = QENG_COLOR_MULTI_PART; },
         optest::Args().text("outspace:s", "cielab"), -1, "QE-04: QEngQuickChangespace:Photometry MULTIPART not-supported"},
        {"a mapped image whose values hold no numbers",
         [](Image& i) {
             i.h.photometry = QENG_COLOR_BUILD_MAP;
             i.h.imageParts = 1;
             // The part count has dropped from three to one, so the line bytes are worked out
             // again to keep the header consistent.
             QEngHeaderFillInBytes(i.get());
             i.h.rest = QEHdrSetHeaderParam(i.h.rest, "Photometry", "values", " ");
         },
         optest::Args().text("outspace:s", "cielab"), -1,
         "QE-09: QEngQuickChangespace: Error in colormap: numberOfEntries is 0 \n"},
        // Every mapped header is made with its map: one without lost it to memory upstream.
        {"a mapped image without its map",
         [](Image& i) {
             i.h.photometry = QENG_COLOR_BUILD_MAP;
             i.h.imageParts = 1;
             QEngHeaderFillInBytes(i.get());
         },
         optest::Args().text("outspace:s", "cielab"), 0, "QE-06: QEngQuickChangespace: Colormap missing from the header\n"},
        {"an invalid destination", none, optest::Args().text("outspace:s", "ciecam97s"), 0,
         "QE-09: QEngQuickChangespace: Invalid input color number: 101."},
        {"frame interleave",
         [](Image& i) {
             // The line bytes are filled in for a layout the operation takes, and only then is the
             // interleave changed, which leaves the interleave as the one thing to refuse.
             i.h.interleave = QENG_INTERLEAVE_SCANLINE;
             QEngHeaderFillInBytes(i.get());
             i.h.interleave = QENG_INTERLEAVE_FRAME;
         },
         optest::Args().text("outspace:s", "cielab"), -1,
         "QE-04: QEngQuickChangespace: Image is not in scanline or pixel interleave format"},
        {"an inner refusal of a grey source",
         [](Image& i) {
             // A one-part source takes the lookup table path, so the inner message arrives in
             // brackets and is followed by that of the table builder. The sRGB source in the last
             // row shows the same nesting for the grid.
             i.h.photometry = QENG_COLOR_GRAY_LINEAR;
             i.h.imageParts = 1;
             QEngHeaderFillInBytes(i.get());
         },
         optest::Args().text("outspace:s", "sRGB").texts("outwhite:#s", {"1", "1", "2"}), 0,
         "QE-09: QEngQuickChangespace: Error in initializing QEngChangespace [QE-02: QEngChangespace: Invalid outwhite "
         "parameters.]\n, QE-09: QEngQuickChangespace: Error in __makeGrayLUT\n"},
        {"an inner refusal of a mapped source",
         [](Image& i) {
             i.h.photometry = QENG_COLOR_BUILD_MAP;
             i.h.imageParts = 1;
             QEngHeaderFillInBytes(i.get());
             // A real two-entry map is needed to get as far as the inner changespace, which then
             // refuses the destination. It is saved into the header before it is freed.
             QEngColormap* cm = QEngAllocColormap();
             const std::int32_t entries[] = {0, 0, 0, 255, 255, 255};
             QEngSetColormapData(cm, 2, 3, nullptr, "sRGB", entries, 1);
             QEngSaveColormap(i.get(), cm);
             cm->free(cm);
         },
         optest::Args().text("outspace:s", "Spectral"), 0,
         "QE-09: __QuickChangespaceColormap: Error in initializing QEngChangespace, QE-09: QEngQuickChangespace: error in  "
         "__QuickChangespaceColormap"},
        {"an inner refusal", none, optest::Args().text("outspace:s", "cielab").texts("inwhite:#s", {"1.95", "1", "1"}),
         -1,
         "QE-09: QEngQuickChangespace: Error in initializing QEngChangespace [QE-02: QEngChangespace: Invalid inwhite "
         "parameters.]\n, QE-09: QEngQuickChangespace: Error in __makeFastLuts\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Raster img = image(QENG_COLOR_SRGB, 4, 1, QENG_INTERLEAVE_PIXEL);
        c.header(img);
        // Made directly and not through quick, because each row brings its own destination and the
        // first one has none.
        const Outcome r = optest::run(optest::Op("quickchangespace", c.args), optest::Input{img.get(), {}}, 0);
        EXPECT_EQ(r.init, c.result);
        // Compares the whole text, so double blanks, line ends and odd spellings in the expected
        // messages are part of what is checked.
        EXPECT_EQ(r.message, c.message);
    }
    // No header argument, and a header list whose first header is null.
    QEngHeaderStruct* list[2] = {nullptr, nullptr};
    const char* outspace = "cielab";
    // Arguments come in threes, name, value and a zero, up to the end mark. The first list leaves
    // out "input:h"; the second has it, but with a null as its first header.
    QEngWord none_given[] = {reinterpret_cast<QEngWord>("outspace:s"), reinterpret_cast<QEngWord>(outspace), 0,
                             QENG_ARGV_END};
    QEngWord null_first[] = {reinterpret_cast<QEngWord>("outspace:s"), reinterpret_cast<QEngWord>(outspace), 0,
                             reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(list), 0, QENG_ARGV_END};
    const struct {
        QEngWord* argv;
        const char* message;
    } missing[] = {{none_given, "QE-120: QEngQuickChangespace:Did not recieve input header"},
                   {null_first, "QE-120: QEngQuickChangespace: Did not recieve input header\n"}};
    for (const auto& m : missing) {
        SCOPED_TRACE(m.message);
        QEngState* st = nullptr;
        EXPECT_EQ(QEngCallInitByName("quickchangespace", m.argv, &st), 0);
        // The set-up returns 0 and still hands back a state, which holds the message and must be
        // ended after that has been read.
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(std::string(QEngGetErrorMsg(st)), m.message);
        QEngCallEnd(st);
    }
}

TEST_F(QuickChangespace, EveryAllocationFailureIsReportedAndLeaksNothing) {
    {
        SCOPED_TRACE("grey lookup");
        // One grey part and one mask part make 2 bytes a pixel, so 9 pixels x 2 x 4 lines are 72
        // bytes of input.
        Raster img = image(QENG_COLOR_GRAY_LINEAR, 9, 4, QENG_INTERLEAVE_PIXEL, 1);
        const optest::Walk w =
            optest::walk_allocations(quick("sRGB"), {optest::Input{img.get(), pattern(9 * 2 * 4, 5)}}, 3);
        // The walk must get past the last allocation and see a run complete, so each earlier one
        // has had its turn to fail.
        EXPECT_TRUE(w.completed);
    }
    {
        SCOPED_TRACE("sRGB to cielab through a 4-node grid");
        Raster img = image(QENG_COLOR_SRGB, 9, 4, QENG_INTERLEAVE_SCANLINE);
        // Four nodes an axis is the smallest grid the operation accepts, 64 nodes here, which
        // keeps each run short when the operation is repeated for one allocation after another.
        const optest::Walk w = optest::walk_allocations(quick("cielab", optest::Args().ints("fast:i", {4})),
                                                        {optest::Input{img.get(), pattern(9 * 3 * 4, 6)}}, 3);
        EXPECT_TRUE(w.completed);
    }
}

}  // namespace
