// lutmap run by name through the operation test kit, over table files that
// lutmap_model.py writes from the table file format: a 17^3 identity reproduces images
// exactly (tetrahedral and "tri:", both interleaves, an extra part passed unchanged);
// other grids stay within one level of lcms2 evaluating the same grid as a CLUT stage, and
// "tri:" within one level of the NumPy trilinear model; the node positions of mapping codes
// 0 to 8 equal the model's; the refusals in their exact texts; every allocation failure.
// lutdump over the same script's version 3 tables: the plain listing ("showmap:"), the
// ketch layout ("scale:"), the PostScript dictionary (36 bytes a hexadecimal line, tone
// curves, one output curve serving four) loaded by Ghostscript; the refusals.
#include <gtest/gtest.h>

#include <lcms2.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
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

// ---- lutdump ---------------------------------------------------------------------------

struct Dump {
    int init = 0, process = 0;
    std::string message, text;
};

// lutdump over a table of the script, its text read back from "fileout:s".
Dump lutdump(const std::string& file, std::vector<const char*> flags, std::vector<std::pair<const char*, std::string>> texts = {}) {
    testsupport::TempDir dir;
    const std::string out = (dir / "dump.txt").string(), table = tables().path(file);
    optest::Words argv = {QEngWord("table:s"), QEngWord(table.c_str()), 0, QEngWord("fileout:s"), QEngWord(out.c_str()), 0};
    for (const char* f : flags) argv.insert(argv.end(), {QEngWord(f), 0});
    for (const auto& t : texts) argv.insert(argv.end(), {QEngWord(t.first), QEngWord(t.second.c_str()), 0});
    argv.push_back(QENG_ARGV_END);
    Dump d;
    QEngState* st = nullptr;
    d.init = QEngCallInitByName("lutdump", argv.data(), &st);
    if (d.init == 1) d.process = QEngCallProcess(st);
    if (st != nullptr) {
        const char* m = QEngGetErrorMsg(st);
        d.message = m != nullptr ? m : "";
        QEngCallEnd(st);
    }
    std::ifstream in(out, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    d.text = all.str();
    return d;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class LutDump : public optest::EngineTest {};

TEST_F(LutDump, PlainListing) {
    const Dump d = lutdump("dump_code3.lut", {"ascii:", "showmap:"});
    ASSERT_EQ(d.init, 1) << d.message;
    EXPECT_EQ(d.process, 1);
    const auto lines = lines_of(d.text);
    ASSERT_EQ(lines.size(), 1u + 27u);
    EXPECT_EQ(lines[0], "3 3 3");
    // Node (0, 1, 2): positions 255 t^3 of 0, 1/2 and 1; values as the table holds them.
    EXPECT_EQ(lines[1 + 5], "    0.00    31.88   255.00      0.00   127.50   255.00");
}

TEST_F(LutDump, KetchLayoutScalesLab) {
    const Dump d = lutdump("dump_lab.lut", {"nhedra:", "scale:"});
    ASSERT_EQ(d.init, 1) << d.message;
    const auto lines = lines_of(d.text);
    ASSERT_EQ(lines.size(), 3u + 1u + 8u);
    EXPECT_EQ(lines[0], "   0.0000  255.0000 ");
    EXPECT_EQ(lines[3], "no index");
    EXPECT_EQ(lines[4], " 100.0000  127.0000  127.0000 ");
}

TEST_F(LutDump, PostScriptDictionaryLoadsInGhostscript) {
    const Dump d = lutdump("dump_cmyk17.lut", {"ps:"});
    ASSERT_EQ(d.init, 1) << d.message;
    ASSERT_EQ(d.process, 1) << d.message;
    const auto lines = lines_of(d.text);
    int strings = 0;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == "<") {
            ++strings;
            // 17 x 17 nodes of four bytes: 1156 bytes, 36 to a line.
            std::size_t bytes = 0, k = i + 1;
            for (; k < lines.size() && lines[k] != ">"; ++k) {
                EXPECT_LE(lines[k].size(), 1 + 72u) << k;
                bytes += (lines[k].size() - 1) / 2;
            }
            EXPECT_EQ(bytes, 1156u);
        }
    EXPECT_EQ(strings, 17);
    EXPECT_NE(d.text.find("            4 {} {} {} {}\n"), std::string::npos);
    EXPECT_EQ(d.text.find("%%"), std::string::npos);
    testsupport::TempDir dir;
    const std::string ps = (dir / "crd.ps").string();
    std::ofstream(ps, std::ios::binary) << d.text;
    std::string out;
    const int rc = testsupport::run("gs -q -dSAFER -dNODISPLAY -dBATCH -dNOPAUSE " + ps +
                                        " -c \"Hueward_ColorRenderingDictionary setcolorrendering (ok) print quit\" 2>&1",
                                    &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("ok"), std::string::npos) << out;

    // Input maps and code 8 become 256-byte tables; one output curve serves all four.
    const Dump m = lutdump("dump_maps.lut", {"ps:"});
    ASSERT_EQ(m.init, 1) << m.message;
    EXPECT_NE(m.text.find("  /WhitePoint [0.9505 1.0000 1.0889]\n"), std::string::npos);
    const Dump c = lutdump("dump_cmyk17.lut", {"ps:"}, {{"outmap:s", tables().path("one.map")}});
    ASSERT_EQ(c.init, 1) << c.message;
    std::size_t curves = 0;
    for (std::size_t at = 0; (at = c.text.find("       255 mul cvi \n       <\n", at)) != std::string::npos; ++at) ++curves;
    EXPECT_EQ(curves, 4u);
    EXPECT_NE(c.text.find("     4\n"), std::string::npos);
}

TEST_F(LutDump, PostScriptEqualsTheRenderer) {
    // lutdump_model.py renders the dictionary from its lines, for CIELAB and RGB tables.
    for (const char* file : {"dump_cmyk17.lut", "dump_code3.lut"}) {
        SCOPED_TRACE(file);
        const Dump d = lutdump(file, {"ps:"});
        ASSERT_EQ(d.process, 1) << d.message;
        testsupport::TempDir dir;
        const std::string want = (dir / "want.ps").string();
        ASSERT_TRUE(optest::run_model(optest::model_path("tests/imgforge/ops/colour/lutdump_model.py"),
                                      tables().path(file) + " " + want));
        std::ifstream in(want, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        const std::string rendered = all.str();
        EXPECT_EQ(optest::first_difference(Bytes(d.text.begin(), d.text.end()), Bytes(rendered.begin(), rendered.end())),
                  "");
    }
}

TEST_F(LutDump, DefgColourSpaceLoadsInGhostscript) {
    testsupport::TempDir dir;
    const std::string defg = (dir / "defg.txt").string(), csd = (dir / "csd.ps").string();
    {
        std::ofstream f(defg);
        f << "4 3 3\n";
        for (int a = 0; a < 4; ++a) f << "0 100 255\n";
        for (int k = 0; k < 81; ++k) f << (k * 3) % 256 << " " << (k * 7) % 256 << " " << (k * 11) % 256 << "\n";
    }
    const Dump d = lutdump("dump_cmyk17.lut", {"ps:"}, {{"defgtable:s", defg}, {"csd:s", csd}});
    ASSERT_EQ(d.init, 1) << d.message;
    ASSERT_EQ(d.process, 1) << d.message;
    EXPECT_NE(d.text.find("% DEFG to ABC LUT built from ascii table file.  *\n"), std::string::npos);
    std::ifstream in(csd);
    std::stringstream space;
    space << in.rdbuf();
    EXPECT_NE(space.str().find("     [  3  3  3  3\n"), std::string::npos);
    const std::string crd = (dir / "crd.ps").string();
    std::ofstream(crd, std::ios::binary) << d.text;
    std::string out;
    const int rc = testsupport::run("gs -q -dSAFER -dNODISPLAY -dBATCH -dNOPAUSE " + crd + " " + csd +
                                        " -c \"Hueward_ColorRenderingDictionary setcolorrendering currentcolorspace 0 get "
                                        "== quit\" 2>&1",
                                    &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("/CIEBasedDEFG"), std::string::npos) << out;
    const Dump missing = lutdump("dump_cmyk17.lut", {"ps:"}, {{"defgtable:s", defg}});
    EXPECT_EQ(missing.message, "QE-02: Error must specify a CSD file for this PS option");
}

TEST_F(LutDump, Refusals) {
    const Dump v2 = lutdump("dump_v2.lut", {});
    EXPECT_EQ(v2.init, 0);
    EXPECT_EQ(v2.message, "QE-09: lutdump table is in wrong format or version of 2 is unknown or not supported\n, "
                          "QE-05: Error opening/reading LUT input table");
    const Dump rgb = lutdump("dump_devrgb.lut", {"ps:"});
    EXPECT_EQ(rgb.init, 0);
    EXPECT_EQ(rgb.message, "QE-09: lutdump: Error cannot make CRD from DeviceRGB colorspace\n, "
                           "QE-05: Error opening/reading LUT input table");
    EXPECT_EQ(lutdump("dump_code3.lut", {}, {{"crdlabel:s", "x"}}).message,
              "QE-02: Error cannot use -crdlabel without -ps option");
    EXPECT_EQ(lutdump("dump_code3.lut", {}, {{"outmap:s", tables().path("one.map")}}).message,
              "QE-02: Error cannot use -outmap option without -ps option");
}

TEST_F(LutDump, EveryAllocationFailureIsReportedAndLeaksNothing) {
    testsupport::TempDir dir;
    optest::Args args;
    args.text("table:s", tables().path("dump_maps.lut")).text("fileout:s", (dir / "out.ps").string()).flag("ps:");
    args.text("outmap:s", tables().path("one.map"));
    const optest::KnownFaults reader{{"Error using QEHdr to read input Lut table", "Cannot open output file",
                                      "Error opening/reading outmap file", "Cannot open LUT"}};
    EXPECT_GT(optest::walk_allocations(optest::Op("lutdump", args), {}, 0, reader).failed, 2);
}

}  // namespace
