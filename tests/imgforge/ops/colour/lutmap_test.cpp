// lutmap run by name through the operation test kit, over table files that
// lutmap_model.py writes from the table file format: a 17^3 identity reproduces images
// exactly (tetrahedral and "tri:", both interleaves, an extra part passed unchanged);
// other grids stay within one level of lcms2 evaluating the same grid as a CLUT stage, and
// "tri:" within one level of the NumPy trilinear model; the node positions of mapping codes
// 0 to 8 equal the model's; the refusals in their exact texts; every allocation failure.
#include <gtest/gtest.h>

#include <lcms2.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "colour_runner.h"
#include "ops/colour/lutmap.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

struct Tables {
    testsupport::TempDir dir;
    std::vector<optest::Case> cases;
    Tables() {
        const auto file = dir / "lutmap.cases";
        if (optest::run_model(optest::model_path("tests/imgforge/ops/colour/lutmap_model.py"), file.string()))
            cases = optest::read_cases(file);
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    const optest::Case* find(const std::string& name) const {
        for (const optest::Case& c : cases)
            if (c.name() == name) return &c;
        return nullptr;
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

// An 8-bit three-part image with an extra part.
struct Image {
    QEngGenericHeader h{};
    Image(int photometry, unsigned width, unsigned lines, int interleave, unsigned extra = 1) {
        h = optest::raster(8, 3, width, lines, interleave);
        h.extraParts = extra;
        for (unsigned p = 0; p < 3 + extra; ++p) h.bitsPerSample[p] = 8;
        h.photometry = photometry;
        EXPECT_GT(QEngHeaderFillInBytes(get()), 0);
    }
    ~Image() { QEHdrFree(h.rest); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    QEngHeaderStruct* get() { return optest::hs(h); }
};

optest::Op lutmap(const std::string& file, std::vector<const char*> flags = {}) {
    optest::Args args;
    args.text("table:s", tables().path(file));
    for (const char* f : flags) args.flag(f);
    return optest::Op("lutmap", args);
}

// Pixel-interleaved samples into scanline planes of one line each.
Bytes planar(const Bytes& pixels, unsigned parts, unsigned width) {
    Bytes out(pixels.size());
    const std::size_t lines = pixels.size() / (std::size_t(parts) * width);
    for (std::size_t y = 0; y < lines; ++y)
        for (unsigned x = 0; x < width; ++x)
            for (unsigned k = 0; k < parts; ++k)
                out[(y * parts + k) * width + x] = pixels[(y * width + x) * parts + k];
    return out;
}

class LutMap : public optest::EngineTest {};

TEST_F(LutMap, IdentityTableReproducesTheImage) {
    ASSERT_NE(tables().find("identity 17"), nullptr);
    const unsigned width = 61, lines = 13;
    const Bytes pixels = colourtest::noise(std::size_t(width) * lines * 4, 90);
    for (int il : {QENG_INTERLEAVE_SCANLINE, QENG_INTERLEAVE_PIXEL}) {
        Image in(QENG_COLOR_RGB_LINEAR, width, lines, il);
        const Bytes rows = il == QENG_INTERLEAVE_PIXEL ? pixels : planar(pixels, 4, width);
        for (const auto& flags : std::vector<std::vector<const char*>>{{}, {"tri:"}, {"noDiffs:"}, {"noHash:"}}) {
            SCOPED_TRACE(std::string(il == QENG_INTERLEAVE_PIXEL ? "pixel " : "scanline ") +
                         (flags.empty() ? "" : flags[0]));
            const Outcome r = optest::expect_feeds(lutmap("ident17.lut", flags), {optest::Input{in.get(), rows}}, rows);
            EXPECT_EQ(r.header().imageParts, 3u);
            EXPECT_EQ(r.header().extraParts, 1u);
            EXPECT_EQ(r.header().photometry, QENG_COLOR_RGB_LINEAR);
        }
    }
}

// lcms2's floating-point CLUT of the same grid, at the 8-bit inputs, rounded.
std::vector<int> lcms_clut(const optest::Case& c, const Bytes& pixels) {
    const unsigned nodes = unsigned(c.number("nodes")), entries = unsigned(c.number("entries"));
    const Bytes& raw = c.bytes("values");
    std::vector<cmsFloat32Number> grid(raw.size() / 8);
    for (std::size_t k = 0; k < grid.size(); ++k) {
        double v;
        std::memcpy(&v, raw.data() + 8 * k, 8);
        grid[k] = cmsFloat32Number(v / 255.0);
    }
    std::unique_ptr<cmsPipeline, void (*)(cmsPipeline*)> pipe(cmsPipelineAlloc(nullptr, 3, entries), cmsPipelineFree);
    std::vector<int> out;
    cmsStage* stage = cmsStageAllocCLutFloat(nullptr, nodes, 3, entries, grid.data());
    if (!pipe || stage == nullptr || !cmsPipelineInsertStage(pipe.get(), cmsAT_END, stage)) return out;
    for (std::size_t i = 0; i + 3 <= pixels.size(); i += 3) {
        const cmsFloat32Number in[3] = {pixels[i] / 255.0f, pixels[i + 1] / 255.0f, pixels[i + 2] / 255.0f};
        cmsFloat32Number o[4] = {};
        cmsPipelineEvalFloat(in, o, pipe.get());
        for (unsigned k = 0; k < entries; ++k) out.push_back(int(std::floor(double(o[k]) * 255 + 0.5)));
    }
    return out;
}

TEST_F(LutMap, AgainstLcmsClutAndTrilinearModel) {
    int seen = 0;
    for (const optest::Case& c : tables().cases) {
        if (!c.has("outspace")) continue;
        SCOPED_TRACE(c.name());
        ++seen;
        const Bytes& pixels = c.bytes("in");
        const unsigned width = unsigned(pixels.size() / 3), entries = unsigned(c.number("entries"));
        const std::vector<int> want = lcms_clut(c, pixels);
        ASSERT_EQ(want.size(), std::size_t(width) * entries);
        std::vector<int> tri_want(c.bytes("tri").begin(), c.bytes("tri").end());
        Image in(QENG_COLOR_RGB_LINEAR, width, 1, QENG_INTERLEAVE_PIXEL, 0);
        for (bool tri : {false, true}) {
            SCOPED_TRACE(tri ? "tri" : "tetrahedral");
            const Outcome r = optest::expect_feeds(lutmap(c.at("file"), tri ? std::vector<const char*>{"tri:"}
                                                                             : std::vector<const char*>{}),
                                                   {optest::Input{in.get(), pixels}}, [](const Outcome&) {});
            ASSERT_TRUE(r.ok()) << r.message;
            const unsigned parts = unsigned(QEngGetImageParts(QEngStr2Clr(c.at("outspace").c_str())));
            EXPECT_EQ(r.header().imageParts, parts);
            std::vector<int> got = colourtest::samples(r.header(), r.rows(), 0, parts);
            EXPECT_LE(colourtest::max_difference(got, tri ? tri_want : want), 1);
        }
    }
    EXPECT_EQ(seen, 3);
}

TEST_F(LutMap, NodePositionsOfEveryMappingCode) {
    int seen = 0;
    for (const optest::Case& c : tables().cases) {
        if (!c.has("positions")) continue;
        SCOPED_TRACE(c.name());
        ++seen;
        imgforge::colour_ops::lut::Table t;
        ASSERT_EQ(imgforge::colour_ops::lut::read_table(nullptr, tables().path(c.at("file")).c_str(), "test", t), 1);
        const std::vector<std::string> want = c.list("positions");
        ASSERT_EQ(want.size(), 3 * std::size_t(t.nodes));
        for (int a = 0; a < 3; ++a)
            for (int j = 0; j < t.nodes; ++j) {
                const double w = std::stod(want[std::size_t(a * t.nodes + j)]);
                EXPECT_NEAR(t.positions[a][std::size_t(j)], w, 1e-9 * std::max(1.0, std::fabs(w))) << a << " " << j;
            }
    }
    EXPECT_EQ(seen, 10);
}

TEST_F(LutMap, Refusals) {
    struct Refusal {
        const char* what;
        const char* file;
        std::vector<const char*> flags;
        const char* message;
    };
    const std::string header_failed = ", QE-120: QEnglutmap: Error reading HW lutmap LUT header";
    const Refusal cases[] = {
        {"6 nodes", "six.lut", {},
         "QE-120: qelutmap: Error in lut - 6 nodes per axis; the grid takes 2, 3, 4, 5, 8, 9, 16, 17, 32 or 33 "},
        {"5 entries", "fiveentries.lut", {}, "QE-120: qelutmap: Error in lut - 5 entries per node; the grid takes 1 to 4 "},
        {"a short file", "short.lut", {}, "QE-08: lutmap: read_HWLUT: Error - read 1493 bytes from color lut not 375 \n"},
        {"code 8 without offset", "nooffset.lut", {}, "QE-120: Offset and/or power information missing in lut header "},
        {"two mapping codes", "twocodes.lut", {}, "QE-120: qelutmap: Must have 3 entries for mapping entry in lut header "},
        {"a map of 4 entries on 5 nodes", "shortmap.lut", {}, "QE-120: qelutmap: mapEntries is 4, not the 5 nodes per axis "},
        {"no such file", "missing.lut", {}, "QE-09: Cannot obtain QEngIO block from input LUT file"},
    };
    Image in(QENG_COLOR_RGB_LINEAR, 4, 2, QENG_INTERLEAVE_SCANLINE);
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome r = optest::run(lutmap(c.file, c.flags), optest::Input{in.get(), {}}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, std::string(c.message) + header_failed);
    }
    const Outcome mismatch = optest::run(lutmap("lab.lut"), optest::Input{in.get(), {}}, 0);
    EXPECT_EQ(mismatch.init, -1);
    EXPECT_EQ(mismatch.message, "QE-04: Color space mismatch between LUT and image photometry");
    EXPECT_EQ(optest::run(lutmap("lab.lut", {"overide:"}), optest::Input{in.get(), Bytes(32)}, 0).init, 1);
    const Outcome clip = optest::run(lutmap("ident17.lut", {"clipLUTdata:"}), optest::Input{in.get(), {}}, 0);
    EXPECT_EQ(clip.init, -1);
    EXPECT_EQ(clip.message, "QE-09: QEnglutmap: Error in QEngDatamapInit");
    QEngGenericHeader grey = optest::raster(8, 1, 4, 2, QENG_INTERLEAVE_SCANLINE);
    grey.photometry = QENG_COLOR_RGB_LINEAR;
    const Outcome one = optest::run(lutmap("ident17.lut"), optest::Input{optest::hs(grey), {}}, 0);
    EXPECT_EQ(one.message, "QE-04: QEnglutmap: Image must have 3 image parts not 1");
    QEngGenericHeader wide = optest::raster(16, 3, 4, 2, QENG_INTERLEAVE_SCANLINE);
    wide.photometry = QENG_COLOR_RGB_LINEAR;
    EXPECT_EQ(optest::run(lutmap("ident17.lut"), optest::Input{optest::hs(wide), {}}, 0).message,
              "QE-04: Input must be  8  bpp not 16 \n");
}

TEST_F(LutMap, EveryAllocationFailureIsReportedAndLeaksNothing) {
    Image in(QENG_COLOR_RGB_LINEAR, 9, 5, QENG_INTERLEAVE_PIXEL);
    const Bytes rows = colourtest::noise(9 * 5 * 4, 3);
    // The file stream and the header reader give one result for a file they cannot open or
    // parse and for memory running out, so such a run says the table could not be read.
    const optest::KnownFaults header_reader{{"QE-09: Cannot obtain QEngIO block from input LUT file",
                                             "QE-09: Error using QEHdr to read input Lut table "}};
    const optest::Walk w =
        optest::walk_allocations(lutmap("random_5_nodes_to_gray.lut"), {optest::Input{in.get(), rows}}, 2, header_reader);
    EXPECT_GT(w.failed, 2);
}

}  // namespace
