// lutmap run by name through the operation test kit, over table files that
// lutmap_model.py writes from the table file format: a 17^3 identity reproduces images
// exactly (tetrahedral and "tri:", both interleaves, an extra part passed unchanged);
// other grids stay within one level of lcms2 evaluating the same grid as a CLUT stage, and
// "tri:" within one level of the NumPy trilinear model; the node positions of mapping codes
// 0 to 8 equal the model's; the refusals in their exact texts; every allocation failure.
// lutdump over the same script's version 3 tables: the plain listing ("showmap:"), the
// ketch layout ("scale:"), the PostScript dictionary (36 bytes a hexadecimal line, tone
// curves, one output curve serving four) loaded by Ghostscript, every axis procedure run
// there, and Lab colours rendered through it by Ghostscript as lutmap maps them; the DEFG
// colour space; the "verbose:" header echo; the refusals.
#include <gtest/gtest.h>

#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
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

// Runs the model script once and keeps its table files and cases together. The directory has to
// live as long as the tests do, because the operations open the tables by path.
struct Tables {
    testsupport::TempDir dir;
    std::vector<optest::Case> cases;
    Tables() {
        const auto file = dir / "lutmap.cases";
        // If the script fails, the case list stays empty. The tests then fail on their find() or
        // on their counts of cases seen, not by skipping silently.
        if (optest::run_model(optest::model_path("tests/imgforge/ops/colour/lutmap_model.py"), file.string()))
            cases = optest::read_cases(file);
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    // Returns nullptr for an unknown name. The pointer goes into the cases vector, which does not
    // change after construction.
    const optest::Case* find(const std::string& name) const {
        for (const optest::Case& c : cases)
            if (c.name() == name) return &c;
        return nullptr;
    }
};

// The first caller triggers the model run, and later tests of both operations share its directory.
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
        // The extra parts need a depth of their own behind the three image parts, so with one
        // extra part four entries are set.
        for (unsigned p = 0; p < 3 + extra; ++p) h.bitsPerSample[p] = 8;
        h.photometry = photometry;
        EXPECT_GT(QEngHeaderFillInBytes(get()), 0);
    }
    // Frees the list hung on the header; the deleted copy operations keep two objects from freeing
    // it twice.
    ~Image() { QEHdrFree(h.rest); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    QEngHeaderStruct* get() { return optest::hs(h); }
};

// The table name is resolved through tables(), so building the first operation also makes sure
// that the model's files have been written.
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
    // Stops here with a plain failure if the model did not run; otherwise each combination below
    // would report an unreadable table.
    ASSERT_NE(tables().find("identity 17"), nullptr);
    const unsigned width = 61, lines = 13;
    // Four samples a pixel: three image parts and the extra part, which has to come through
    // untouched as well.
    const Bytes pixels = colourtest::noise(std::size_t(width) * lines * 4, 90);
    for (int il : {QENG_INTERLEAVE_SCANLINE, QENG_INTERLEAVE_PIXEL}) {
        Image in(QENG_COLOR_RGB_LINEAR, width, lines, il);
        const Bytes rows = il == QENG_INTERLEAVE_PIXEL ? pixels : planar(pixels, 4, width);
        // Each flag is tried alone against the same expected rows, and the empty list is the
        // default path. On an identity grid the interpolation scheme makes no difference to the
        // result.
        for (const auto& flags : std::vector<std::vector<const char*>>{{}, {"tri:"}, {"noDiffs:"}, {"noHash:"}}) {
            SCOPED_TRACE(std::string(il == QENG_INTERLEAVE_PIXEL ? "pixel " : "scanline ") +
                         (flags.empty() ? "" : flags[0]));
            // The same rows serve as input and as expected output, so any changed sample fails,
            // the extra part's included.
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
    // The case holds the grid as raw 8-byte doubles, so the number of values is the byte count
    // divided by 8.
    std::vector<cmsFloat32Number> grid(raw.size() / 8);
    for (std::size_t k = 0; k < grid.size(); ++k) {
        double v;
        // Copied byte by byte because a byte buffer need not be aligned for a double.
        std::memcpy(&v, raw.data() + 8 * k, 8);
        // The table's values run from 0 to 255 while lcms2's float stages work from 0 to 1; the
        // factor is taken back after the evaluation.
        grid[k] = cmsFloat32Number(v / 255.0);
    }
    std::unique_ptr<cmsPipeline, void (*)(cmsPipeline*)> pipe(cmsPipelineAlloc(nullptr, 3, entries), cmsPipelineFree);
    std::vector<int> out;
    cmsStage* stage = cmsStageAllocCLutFloat(nullptr, nodes, 3, entries, grid.data());
    // Once inserted, the stage belongs to the pipeline and goes with it. On a failure the empty
    // result trips the caller's size assertion.
    if (!pipe || stage == nullptr || !cmsPipelineInsertStage(pipe.get(), cmsAT_END, stage)) return out;
    for (std::size_t i = 0; i + 3 <= pixels.size(); i += 3) {
        const cmsFloat32Number in[3] = {pixels[i] / 255.0f, pixels[i + 1] / 255.0f, pixels[i + 2] / 255.0f};
        cmsFloat32Number o[4] = {};
        cmsPipelineEvalFloat(in, o, pipe.get());
        // Rounds halves upwards: 0.5 gives 127.5 and then 128.
        for (unsigned k = 0; k < entries; ++k) out.push_back(int(std::floor(double(o[k]) * 255 + 0.5)));
    }
    return out;
}

TEST_F(LutMap, AgainstLcmsClutAndTrilinearModel) {
    int seen = 0;
    for (const optest::Case& c : tables().cases) {
        // The script's list also holds cases for other tests; those with an output space are the
        // ones to interpolate.
        if (!c.has("outspace")) continue;
        SCOPED_TRACE(c.name());
        ++seen;
        const Bytes& pixels = c.bytes("in");
        const unsigned width = unsigned(pixels.size() / 3), entries = unsigned(c.number("entries"));
        const std::vector<int> want = lcms_clut(c, pixels);
        // Checks the lcms2 side first, so that a CLUT stage that could not be built is not taken
        // for a wrong result of lutmap.
        ASSERT_EQ(want.size(), std::size_t(width) * entries);
        std::vector<int> tri_want(c.bytes("tri").begin(), c.bytes("tri").end());
        Image in(QENG_COLOR_RGB_LINEAR, width, 1, QENG_INTERLEAVE_PIXEL, 0);
        for (bool tri : {false, true}) {
            SCOPED_TRACE(tri ? "tri" : "tetrahedral");
            // The callback is empty because no exact bytes are demanded here. The rows are
            // compared below with a tolerance.
            const Outcome r = optest::expect_feeds(lutmap(c.at("file"), tri ? std::vector<const char*>{"tri:"}
                                                                             : std::vector<const char*>{}),
                                                   {optest::Input{in.get(), pixels}}, [](const Outcome&) {});
            ASSERT_TRUE(r.ok()) << r.message;
            // The expected part count comes from the name of the output space and not from the
            // table's entries, which makes it a separate check on the output header.
            const unsigned parts = unsigned(QEngGetImageParts(QEngStr2Clr(c.at("outspace").c_str())));
            EXPECT_EQ(r.header().imageParts, parts);
            std::vector<int> got = colourtest::samples(r.header(), r.rows(), 0, parts);
            // One level of slack covers a value close to a half that the two calculations round to
            // different sides.
            EXPECT_LE(colourtest::max_difference(got, tri ? tri_want : want), 1);
        }
    }
    // Without this count, a script that wrote none of these cases would let the loop pass without
    // a comparison.
    EXPECT_EQ(seen, 3);
}

TEST_F(LutMap, NodePositionsOfEveryMappingCode) {
    int seen = 0;
    for (const optest::Case& c : tables().cases) {
        if (!c.has("positions")) continue;
        SCOPED_TRACE(c.name());
        ++seen;
        imgforge::colour_ops::lut::Table t;
        // Calls the table reader directly, since the node positions do not show in an image. The
        // assertion keeps a failed read from reaching the positions below.
        ASSERT_EQ(imgforge::colour_ops::lut::read_table(nullptr, tables().path(c.at("file")).c_str(), "test", t), 1);
        const std::vector<std::string> want = c.list("positions");
        // The expected positions of the three axes follow one another, nodes at a time: with 5
        // nodes, node 1 of axis 2 is entry 2 * 5 + 1 = 11.
        ASSERT_EQ(want.size(), 3 * std::size_t(t.nodes));
        for (int a = 0; a < 3; ++a)
            for (int j = 0; j < t.nodes; ++j) {
                const double w = std::stod(want[std::size_t(a * t.nodes + j)]);
                // The tolerance is relative above 1 and absolute below it: 2.55e-7 at position
                // 255, but 1e-9 at 0.5, where a purely relative one would shrink to nothing near
                // 0.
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
    // The table reader reports its own error and the caller adds this one behind it, so the cases
    // below list just the first half of the message.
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
    // This table is read without error and refused for its colour space, so the message comes
    // without the header suffix used above.
    const Outcome mismatch = optest::run(lutmap("lab.lut"), optest::Input{in.get(), {}}, 0);
    EXPECT_EQ(mismatch.init, -1);
    EXPECT_EQ(mismatch.message, "QE-04: Color space mismatch between LUT and image photometry");
    // The same table and image are accepted with this flag, spelled as the operation takes it. The
    // 32 zero bytes are 4 pixels by 2 lines by 4 parts.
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
    // Four parts of 9 by 5 samples, 180 bytes in all, matching the noise made below.
    Image in(QENG_COLOR_RGB_LINEAR, 9, 5, QENG_INTERLEAVE_PIXEL);
    const Bytes rows = colourtest::noise(9 * 5 * 4, 3);
    // The file stream and the header reader give one result for a file they cannot open or
    // parse and for memory running out, so such a run says the table could not be read.
    const optest::KnownFaults header_reader{{"QE-09: Cannot obtain QEngIO block from input LUT file",
                                             "QE-09: Error using QEHdr to read input Lut table "}};
    const optest::Walk w =
        optest::walk_allocations(lutmap("random_5_nodes_to_gray.lut"), {optest::Input{in.get(), rows}}, 2, header_reader);
    // Requires that several allocations really did fail; a walk that provoked no failure would
    // prove nothing.
    EXPECT_GT(w.failed, 2);
}

// ---- lutdump ---------------------------------------------------------------------------

struct Dump {
    // Both results start at 0, so process stays 0 when init refuses. The text is empty if the
    // operation wrote no file.
    int init = 0, process = 0;
    std::string message, text;
};

// lutdump over a table of the script, its text read back from "fileout:s".
Dump lutdump(const std::string& file, std::vector<const char*> flags, std::vector<std::pair<const char*, std::string>> texts = {}) {
    // The directory lives just for this call, so the output has to be read back before returning.
    testsupport::TempDir dir;
    // Named strings and not temporaries, because the argument words below hold raw pointers to
    // their characters until the operation has ended.
    const std::string out = (dir / "dump.txt").string(), table = tables().path(file);
    // An argument is its name, its values and a 0. Flags without a value are a name and a 0, and
    // QENG_ARGV_END closes the whole list.
    optest::Words argv = {QEngWord("table:s"), QEngWord(table.c_str()), 0, QEngWord("fileout:s"), QEngWord(out.c_str()), 0};
    for (const char* f : flags) argv.insert(argv.end(), {QEngWord(f), 0});
    for (const auto& t : texts) argv.insert(argv.end(), {QEngWord(t.first), QEngWord(t.second.c_str()), 0});
    argv.push_back(QENG_ARGV_END);
    Dump d;
    QEngState* st = nullptr;
    d.init = QEngCallInitByName("lutdump", argv.data(), &st);
    // Processing goes ahead on 1 alone. The refusals of this operation come back as 0.
    if (d.init == 1) d.process = QEngCallProcess(st);
    // The state is needed for the message as well as for the clean-up, so both are skipped if init
    // handed none back.
    if (st != nullptr) {
        const char* m = QEngGetErrorMsg(st);
        // The text is copied out before QEngCallEnd, because it was obtained from the state that
        // this call ends.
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
    // A final newline adds no empty line, so "a\nb\n" counts as two lines. The line counts in the
    // tests rely on this.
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
    // Three lines of axis positions, the "no index" line and the 2 x 2 x 2 nodes.
    ASSERT_EQ(lines.size(), 3u + 1u + 8u);
    EXPECT_EQ(lines[0], "   0.0000  255.0000 ");
    EXPECT_EQ(lines[3], "no index");
    // The first node is printed in Lab units, L* up to 100 and a* and b* around zero, and not in
    // the 0 to 255 scale of the axis lines.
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
                // One leading character comes off before the digits are paired, so a full line of
                // 73 characters is 36 bytes. The string takes 32 full lines and a last one of 4
                // bytes, 1156 in all.
                bytes += (lines[k].size() - 1) / 2;
            }
            EXPECT_EQ(bytes, 1156u);
        }
    // One string for each node of the first axis.
    EXPECT_EQ(strings, 17);
    // Without an output mapping the four output parts get empty procedures, which pass their
    // values on unchanged.
    EXPECT_NE(d.text.find("            4 {} {} {} {}\n"), std::string::npos);
    EXPECT_EQ(d.text.find("%%"), std::string::npos);
    testsupport::TempDir dir;
    const std::string ps = (dir / "crd.ps").string();
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before Ghostscript opens it.
    std::ofstream(ps, std::ios::binary) << d.text;
    std::string out;
    // "ok" is printed after setcolorrendering has accepted the dictionary. Standard error is
    // merged into the output so that a PostScript error shows in the failure text.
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
    // Counts the curves by their common opening text, stepping one character past each hit to look
    // for the next. Four are expected although the mapping file holds a single curve, since it is
    // written out once for each output part.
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
        optest::Case c;
        c.set("name", file);
        // The model gets the bytes of the table file itself, so it works from the same data as
        // lutdump and not from lutdump's reading of it.
        c.put("table", testsupport::read_file(tables().path(file)));
        const std::vector<optest::Case> model = optest::model_answers("tests/imgforge/ops/colour/lutdump_model.py", {c});
        ASSERT_EQ(model.size(), 1u);
        // first_difference gives an empty string for equal data, so the whole dictionary has to
        // agree byte for byte.
        EXPECT_EQ(optest::first_difference(Bytes(d.text.begin(), d.text.end()), model[0].bytes("ps")), "");
    }
}

TEST_F(LutDump, DefgColourSpaceLoadsInGhostscript) {
    testsupport::TempDir dir;
    const std::string defg = (dir / "defg.txt").string(), csd = (dir / "csd.ps").string();
    {
        // The inner block closes the file before lutdump reads it.
        std::ofstream f(defg);
        f << "4 3 3\n";
        for (int a = 0; a < 4; ++a) f << "0 100 255\n";
        // Three positions on each of four axes make 3^4 = 81 nodes, with three values each,
        // wrapped to stay below 256.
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
    // The first DecodeDEFG table: the grid fraction of each value by the positions 0, 100
    // and 255 (taken on the 0 .. 255 scale), times 255, rounded.
    const std::string& csd_text = space.str();
    const std::size_t from = csd_text.find("       [\n");
    ASSERT_NE(from, std::string::npos);
    // The opening text is 9 characters long, hence the offset; the numbers run from there to the
    // closing bracket. The assertion above has to come first, since the offset means nothing if
    // the text was not found.
    std::istringstream entries(csd_text.substr(from + 9, csd_text.find("       ]", from) - from - 9));
    std::vector<int> decode;
    for (int e; entries >> e;) decode.push_back(e);
    ASSERT_EQ(decode.size(), 256u);
    for (int i = 0; i < 256; ++i) {
        // Linear between the positions, with the middle node at 0.5: entry 50 has the fraction
        // 0.25 and gives 63.75, which rounds to 64. Entry 100 gives 127.5, a tie for which 127 and
        // 128 both pass.
        const double g = i <= 100 ? 0.5 * i / 100 : 0.5 + 0.5 * (i - 100) / 155.0;
        EXPECT_NEAR(decode[std::size_t(i)], 255 * g, 0.5 + 1e-9) << i;  // ties round either way
    }
    const std::string crd = (dir / "crd.ps").string();
    std::ofstream(crd, std::ios::binary) << d.text;
    std::string out;
    // The order of the files matters: the first defines the dictionary, the second sets the colour
    // space. The program then prints the name of the space in force, which shows that the CSD file
    // really installed it.
    const int rc = testsupport::run("gs -q -dSAFER -dNODISPLAY -dBATCH -dNOPAUSE " + crd + " " + csd +
                                        " -c \"Hueward_ColorRenderingDictionary setcolorrendering currentcolorspace 0 get "
                                        "== quit\" 2>&1",
                                    &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("/CIEBasedDEFG"), std::string::npos) << out;
    const Dump missing = lutdump("dump_cmyk17.lut", {"ps:"}, {{"defgtable:s", defg}});
    EXPECT_EQ(missing.message, "QE-02: Error must specify a CSD file for this PS option");
}

// A version 3 table file laid out as the model's: nodes^3 x entries values, first axis
// slowest; fields are the "LUT" section's lines after "entries".
void write_table(const std::string& path, int nodes, int entries, const std::vector<float>& values,
                 const std::string& fields) {
    std::ostringstream head;
    // The length is given because the four zero bytes would end a C string: 8 characters of
    // "binary: " and 4 zeros make 12.
    head << "[ID]\nformat: internal\n" << std::string("binary: \0\0\0\0", 12)
         << "\nversion: 2.1\narchitecture: type 2\n\n[Raster]\npixels: " << nodes << "\nscanlines: " << nodes
         << "\n\n[Encoding]\nimageParts: " << nodes << "\nbits/sample: 32\n\n[LUT]\nentries: " << entries << "\n"
         << fields << "version: 3\ndiffs_on_file: 0\ncrange: 0 255\nmrange: 0 255\nyrange: 0 255\nkrange: 0 255\n\n[End]"
         << "\x0c\n";
    std::ofstream out(path, std::ios::binary);
    out << head.str();
    for (float v : values) {
        unsigned char le[4];
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        // Writes the lowest byte first on any host: 1.0 is 0x3F800000 and goes out as 00 00 80 3F.
        for (int k = 0; k < 4; ++k) le[k] = static_cast<unsigned char>(bits >> (8 * k));
        out.write(reinterpret_cast<const char*>(le), 4);
    }
}

// A render-table lookup of trilinear interpolation in place of docie.ps's nearest node:
// rtable a b c (each 0 .. 1) -> rtable bytes, the values rounded.
const char trilinear_lookup3[] = R"(
/lookup3 { 20 dict begin
  /c exch def /b exch def /a exch def /rt exch def /m rt 4 get def /out m string def
  /at { 1 index 1 sub dup 3 1 roll mul dup floor cvi dup 4 -1 roll 1 sub ge { pop 1 index 2 sub } if
        exch 1 index sub exch 3 -1 roll pop } def
  rt 0 get a at /ia exch def /da exch def
  rt 1 get b at /ib exch def /db exch def
  rt 2 get c at /ic exch def /dc exch def
  0 1 m 1 sub { /k exch def 0
    0 1 1 { /x exch def 0 1 1 { /y exch def 0 1 1 { /z exch def
      rt 3 get ia x add get ib y add rt 2 get mul ic z add add m mul k add get
      x 0 eq { 1 da sub } { da } ifelse mul y 0 eq { 1 db sub } { db } ifelse mul
      z 0 eq { 1 dc sub } { dc } ifelse mul add } for } for } for
    round cvi dup 0 lt { pop 0 } if dup 255 gt { pop 255 } if out exch k exch put } for
  rt out end } def
)";

TEST_F(LutDump, GhostscriptRendersLabThroughTheDictionaryAsLutmapDoes) {
    // A 16-node linear-mapped CIELAB table: its nodes lie at the 8-bit values 17 j.
    // Ghostscript 10 renders through ICC profiles and ignores a CRD, so the dictionary runs
    // through its own PostScript emulation of CIE rendering (lib/docie.ps, `mapcie`): XYZ,
    // PQR, LMN, ABC and the render table. Its lookup takes the nearest node, which serves the
    // colours on the nodes; between them (17 j + 8) a trilinear lookup replaces it, against
    // lutmap's "tri:".
    testsupport::TempDir dir;
    // 255 / 15 = 17, which puts the nodes on whole 8-bit codes, so the first pass needs no
    // interpolation.
    const int n = 16;
    std::vector<float> values;
    for (int x = 0; x < n; ++x)
        for (int y = 0; y < n; ++y)
            for (int z = 0; z < n; ++z)
                for (int c = 0; c < 3; ++c)
                    values.push_back(float(std::fmod(37.1 * x + 11.3 * y * (c + 1) + 5.7 * z * (3 - c) + 50 * c, 256.0)));
    const std::string table = (dir / "lab16.lut").string();
    write_table(table, n, 3, values,
                "xscale: 1\nyscale: 1\nzscale: 1\nmapping: 1 1 1\ninput_space: cielab\noutput_space: rgbLinear\n");
    // An absolute path stands for itself among the model's tables.
    const Dump d = lutdump(table, {"ps:"});
    ASSERT_EQ(d.process, 1) << d.message;
    std::ofstream(dir / "crd.ps", std::ios::binary) << d.text;

    for (const bool between : {false, true}) {
        SCOPED_TRACE(between ? "between the nodes, trilinear" : "on the nodes");
        // The colours whose L*a*b* encodings stay inside the dictionary's LMN range.
        Bytes pixels;
        std::ostringstream ps;
        // The replacement lookup must follow docie.ps, whose procedure of the same name it
        // overrides. The colour space then undoes Lab: DecodeABC and the matrix give fy + a / 500,
        // fy and fy - b / 200, and DecodeLMN cubes them, with the straight part below 6 / 29, and
        // scales them by the white.
        ps << "/DOCIEDEBUG false def (docie.ps) runlibfile\n" << (between ? trilinear_lookup3 : "") << "("
           << (dir / "crd.ps").string()
           << ") run\n"
              "Hueward_ColorRenderingDictionary setcolorrendering\n"
              "[/CIEBasedABC << /RangeABC [0 100 -128 127 -128 127]\n"
              "  /DecodeABC [{16 add 116 div} bind {500 div} bind {200 div} bind]\n"
              "  /MatrixABC [1 1 1 1 0 0 0 0 -1]\n"
              "  /DecodeLMN [{dup 6 29 div ge {dup dup mul mul} {4 29 div sub 108 841 div mul} ifelse 0.9639 mul} bind\n"
              "              {dup 6 29 div ge {dup dup mul mul} {4 29 div sub 108 841 div mul} ifelse} bind\n"
              "              {dup 6 29 div ge {dup dup mul mul} {4 29 div sub 108 841 div mul} ifelse 0.8247 mul} bind]\n"
              "  /WhitePoint [0.9639 1.0000 0.8247] >>] setcolorspace\n"
              "/c { mapcie 3 array astore { 255 mul round cvi =only ( ) print } forall (\\n) print } def\n";
        // The default of six digits would move the colours slightly: code 17 is L* 6.66666667.
        ps.precision(9);
        // Between the nodes there is one step fewer on each axis, since the points lie inside the
        // cells: from 8 to 17 * 14 + 8 = 246. On the nodes the codes go from 0 to 255.
        const int steps = between ? n - 1 : n, shift = between ? 8 : 0;
        for (int i = 0; i < steps; ++i)
            for (int j = 0; j < steps; ++j)
                for (int k = 0; k < steps; ++k) {
                    const int v[3] = {17 * i + shift, 17 * j + shift, 17 * k + shift};
                    // Decodes the 8-bit Lab codes as lutmap's input is meant: 255 is L* 100 on the
                    // first part and 127 on the others.
                    const double L = v[0] * 100.0 / 255, a = v[1] - 128, b = v[2] - 128, fy = (L + 16) / 116;
                    const double f[3] = {fy + a / 500, fy, fy - b / 200};
                    // The same three sums as in the PostScript above. Code 255 for L* gives fy = 1
                    // and is left out, while code 0 gives 16 / 116 = 0.138 and stays if the other
                    // two are in range.
                    if (std::any_of(f, f + 3, [](double e) { return e < 0.002 || e > 0.998; })) continue;
                    // The pixel and its PostScript line are added together, so both results come
                    // out in the same order and can be compared by index.
                    pixels.insert(pixels.end(), {std::uint8_t(v[0]), std::uint8_t(v[1]), std::uint8_t(v[2])});
                    ps << L << " " << a << " " << b << " c\n";
                }
        ps << "quit\n";
        const unsigned width = unsigned(pixels.size() / 3);
        // Makes sure that the filter has left a fair share of the 4096 or 3375 candidates.
        ASSERT_GT(width, 1500u);
        const std::string program = (dir / "render.ps").string();
        std::ofstream(program, std::ios::binary) << ps.str();
        std::string out;
        ASSERT_EQ(testsupport::run("gs -q -dSAFER -dNODISPLAY -dBATCH -dNOPAUSE " + program + " 2>&1", &out), 0) << out;
        std::vector<int> rendered;
        std::istringstream words(out);
        // Reading stops at the first word that is not a number, such as an error message; the size
        // check below then fails and shows the start of the output.
        for (int e; words >> e;) rendered.push_back(e);
        ASSERT_EQ(rendered.size(), pixels.size()) << out.substr(0, 2000);

        Image in(QENG_COLOR_CIELAB, width, 1, QENG_INTERLEAVE_PIXEL, 0);
        optest::Args args;
        args.text("table:s", table);
        // On the nodes the default interpolation is run, since both schemes return the node's own
        // value there.
        if (between) args.flag("tri:");
        const Outcome r = optest::expect_feeds(optest::Op("lutmap", args), {optest::Input{in.get(), pixels}},
                                               [](const Outcome&) {});
        ASSERT_TRUE(r.ok()) << r.message;
        const std::vector<int> mapped = colourtest::samples(r.header(), r.rows(), 0, 3);
        // Allows a few levels for the different arithmetic of the two ways, one of which goes
        // through XYZ and back.
        EXPECT_LE(colourtest::max_difference(rendered, mapped), 3);
    }
}

TEST_F(LutDump, EveryAxisProcedureRunsInGhostscript) {
    // Codes 4 to 7 write procedures of their own (0, 8 and 1 to 3 are run above): each
    // dictionary renders RGB colours through docie.ps's mapcie.
    testsupport::TempDir dir;
    // The two triples together cover codes 4 to 7, with 5 and 6 each tried on two axes.
    for (const char* codes : {"4 5 6", "7 6 5"}) {
        SCOPED_TRACE(codes);
        const std::string table = (dir / "codes.lut").string();
        std::vector<float> values;
        for (int k = 0; k < 27 * 3; ++k) values.push_back(float((k * 29) % 256));
        write_table(table, 3, 3, values,
                    std::string("xscale: 1\nyscale: 1\nzscale: 1\nmapping: ") + codes +
                        "\ninput_space: rgbLinear\noutput_space: rgbLinear\n");
        const Dump d = lutdump(table, {"ps:"});
        ASSERT_EQ(d.process, 1) << d.message;
        const std::string crd = (dir / "crd.ps").string(), program = (dir / "render.ps").string();
        std::ofstream(crd, std::ios::binary) << d.text;
        // Four colours are pushed at once and taken off the stack from the last one back. The
        // order does not matter, because just the range and the number of results are checked;
        // 0.001 and 0.999 probe the procedures close to their ends.
        std::ofstream(program) << "/DOCIEDEBUG false def (docie.ps) runlibfile (" << crd
                               << ") run Hueward_ColorRenderingDictionary setcolorrendering /DeviceRGB setcolorspace\n"
                                  "[0 0 0 0.2 0.5 0.8 1 1 1 0.001 0.999 0.5] aload pop 4 { mapcie 3 { = } repeat } repeat\n"
                                  "quit\n";
        std::string out;
        ASSERT_EQ(testsupport::run("gs -q -dSAFER -dNODISPLAY -dBATCH -dNOPAUSE " + program + " 2>&1", &out), 0) << out;
        std::istringstream words(out);
        int seen = 0;
        for (double v; words >> v; ++seen) EXPECT_TRUE(v >= 0 && v <= 1) << v;
        // Four colours with three results each. An error text among the output would stop the loop
        // early and leave the count short.
        EXPECT_EQ(seen, 12) << out;
    }
}

TEST_F(LutDump, VerboseEchoesTheHeader) {
    testsupport::TempDir dir;
    const std::string table = (dir / "scales.lut").string();
    // Just the header matters here, so the 32 values are all alike. The offsets 51 and 102 are
    // printed as fractions of 255: 0.2 and 0.4.
    write_table(table, 2, 4, std::vector<float>(2 * 2 * 2 * 4, 7.0f),
                "xscale: 2\nyscale: 3\nzscale: 5\nmapping: 1 2 3\ninput_space: sRGB\noutput_space: cmykLinear\n"
                "offset: 51 102 0\npower: 1.5 2 0.25\n");
    const std::string map = tables().path("one.map");
    struct Case {
        std::vector<const char*> flags;
        std::vector<std::pair<const char*, std::string>> texts;
        std::string printed;
    };
    // The part of the echo that the three output styles share. The line on the mapping file comes
    // before it, the style's own lines after it.
    const std::string head = "LUT Header data:\nnx ny nz:   2   2   2\nmapping x y z: 1 2 3\nentries: 4\n"
                             "scales x y z: 2 3 5\ntransform: sRGB to cmykLinear\n";
    const Case cases[] = {
        {{"ps:"}, {{"outmap:s", map}},
         "opened output mapping " + map + " o.k.\n" + head + "output mapping sizes c m y k: 256 256 256 256 (" + map +
             ")\nwriting with PS2 style\n"},
        {{"ascii:"}, {},
         head + "output mapping sizes c m y k: 0 0 0 0 (NONE)\nwriting with ascii style\nmapping x y z: 1 2 3\n"
                "table sizes: 2 2 2\noffsets: 0.200000 0.400000 0.000000\npowers: 1.500000 2.000000 0.250000\n"},
        {{"nhedra:"}, {}, head + "output mapping sizes c m y k: 0 0 0 0 (NONE)\nwriting with ketch style\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags[0]);
        std::vector<const char*> flags = c.flags;
        flags.push_back("verbose:");
        ::testing::internal::CaptureStderr();
        const Dump d = lutdump(table, flags, c.texts);
        // Ends the capture before the checks, so that their own failure messages are not
        // swallowed.
        const std::string printed = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(d.process, 1) << d.message;
        EXPECT_EQ(printed, c.printed);
    }
}

TEST_F(LutDump, Refusals) {
    const Dump v2 = lutdump("dump_v2.lut", {});
    // The reason and the caller's general message are joined into one text, and both halves are
    // compared.
    EXPECT_EQ(v2.init, 0);
    EXPECT_EQ(v2.message, "QE-09: lutdump table is in wrong format or version of 2 is unknown or not supported\n, "
                          "QE-05: Error opening/reading LUT input table");
    const Dump rgb = lutdump("dump_devrgb.lut", {"ps:"});
    EXPECT_EQ(rgb.init, 0);
    EXPECT_EQ(rgb.message, "QE-09: lutdump: Error cannot make CRD from DeviceRGB colorspace\n, "
                           "QE-05: Error opening/reading LUT input table");
    // The four options tried from here on need "ps:", and each is refused by name without it.
    EXPECT_EQ(lutdump("dump_code3.lut", {}, {{"crdlabel:s", "x"}}).message,
              "QE-02: Error cannot use -crdlabel without -ps option");
    EXPECT_EQ(lutdump("dump_code3.lut", {}, {{"outmap:s", tables().path("one.map")}}).message,
              "QE-02: Error cannot use -outmap option without -ps option");
    EXPECT_EQ(lutdump("dump_code3.lut", {"nhedra:"}, {{"crddef:s", "x"}}).message,
              "QE-02: Error cannot use -crddef without -ps option");
    EXPECT_EQ(lutdump("dump_code3.lut", {}, {{"defgtable:s", tables().path("one.map")}}).message,
              "QE-02: Error cannot invoke -defgtable option without -ps option");
    // Output mappings: a bad count or sizes fails the header, a bad row the tables.
    testsupport::TempDir dir;
    const std::string header = ", QE-05: Error opening/reading LUT input table";
    const std::string rows = "QE-09: Fatal error in __initialize_data_structures1 module";
    // The expected text tells how far the reader got. "Entries: 255" has the one number that one
    // mapping needs, so it passes the header and fails later; "Entries: 256" for three mappings
    // fails in the header, with the numbers not given reported as 0.
    const struct {
        const char* text;
        std::string message;
    } maps[] = {
        {"Mappings: 1\n", "QE-08: lutdump: Error reading output mappings from file - number of entries should be 1 not 0 \n" + header},
        {"Mappings: 3\nEntries: 256\n",
         "QE-08: lutdump: Error reading number of entries in from output mapping file - number should be 3 3 3 not "
         "256 0 0 \n" + header},
        {"Mappings: 4\nEntries: 256 256 17\n",
         "QE-08: lutdump: Error reading number of entries in from output mapping file - number should be 4 4 4 4 not "
         "256 256 17 0 \n" + header},
        {"Mappings: 2\n", "QE-09: lutdump: Error  2  number of maps in output mapping file is not allowed\n" + header},
        {"Mappings: 1\nEntries: 255\n", rows},
        {"Mappings: 3\nEntries: 256 256 256\n1 2 3\n4 5\n", rows},
    };
    for (const auto& m : maps) {
        const std::string path = (dir / "short.map").string();
        // The same file is overwritten on each turn, and the temporary stream closes it before
        // lutdump opens it.
        std::ofstream(path) << m.text;
        EXPECT_EQ(lutdump("dump_code3.lut", {"ps:"}, {{"outmap:s", path}}).message, m.message) << m.text;
    }
}

TEST_F(LutDump, EveryAllocationFailureIsReportedAndLeaksNothing) {
    testsupport::TempDir dir;
    optest::Args args;
    args.text("table:s", tables().path("dump_maps.lut")).text("fileout:s", (dir / "out.ps").string()).flag("ps:");
    // The output mapping is included so that the allocations made for reading it are part of the
    // walk too.
    args.text("outmap:s", tables().path("one.map"));
    // Messages that stand for an unreadable file as well as for memory running out, accepted here
    // as reports of a failed allocation.
    const optest::KnownFaults reader{{"Error using QEHdr to read input Lut table", "Cannot open output file",
                                      "Error opening/reading outmap file", "Cannot open LUT"}};
    EXPECT_GT(optest::walk_allocations(optest::Op("lutdump", args), {}, 0, reader).failed, 2);
}

}  // namespace
