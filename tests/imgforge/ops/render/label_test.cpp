// label: whole runs of its own graph judged against the text operation's own raster placed
// where the label says (created images, an input, fill, a string holding a quote and a
// blank), the nodes it adds under its node of a caller's graph, its refusals, and labels
// on corpus scans judged by NumPy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "../../flow/autoformat_util.h"
#include "optest.h"
#include "qeng_color.h"
#include "qflow.h"
#include "testsupport.h"

namespace {

using optest::Args;
using optest::Bytes;
using optest::Op;
using optest::Outcome;

class Label : public optest::EngineTest {};

double zero = 0;

// The text node's raster for a label of that string, these extra text arguments and size.
Outcome text_raster(const std::string& s, const char* space, Args extra = {}, double points = 24) {
    Args a = extra;
    a.text("string:s", s).flag("crop:").ints("aresolution:ii", {100, 100}).text("space:s", space);
    double size[2] = {points, points};
    a.raw({reinterpret_cast<QEngWord>("fontasize:ff"), reinterpret_cast<QEngWord>(&size[0]),
           reinterpret_cast<QEngWord>(&size[1]), 0});
    return optest::run(Op("text", a), std::vector<optest::Input>{}, 0);
}

// The coverage of a text raster of parts image parts.
Bytes coverage_of(const Outcome& t, unsigned parts) {
    const std::size_t w = t.header().dims[0];
    Bytes cov;
    for (std::size_t at = 0; at < t.rows().size(); at += w * (parts + 1))
        cov.insert(cov.end(), t.rows().begin() + long(at + parts * w), t.rows().begin() + long(at + (parts + 1) * w));
    return cov;
}

// The largest difference between a label's image part p and base blended toward ink by the
// coverage placed with its upper-left corner at (x0, y0).
int worst(const Outcome& o, unsigned parts, unsigned p, int base, int ink, const Bytes& cov, int cw, int ch, int x0, int y0,
          const Bytes* base_rows = nullptr) {
    const int w = int(o.header().dims[0]), h = int(o.header().dims[1]);
    const std::size_t line = std::size_t(w) * (parts + o.header().maskParts);
    int most = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int cx = x - x0, cy = y - y0;
            const int m = cx >= 0 && cy >= 0 && cx < cw && cy < ch ? cov[std::size_t(cy * cw + cx)] : 0;
            const int b = base_rows != nullptr ? (*base_rows)[std::size_t(y * w + x)] : base;
            const int want = (b * (255 - m) + ink * m) / 255;
            const int got = o.rows()[std::size_t(y) * line + std::size_t(p) * std::size_t(w) + std::size_t(x)];
            most = std::max(most, std::abs(got - want));
        }
    return most;
}

TEST_F(Label, CreatedImages) {
    // White RGB with "Hi" centred on (150, 90): the text raster's centre lands there.
    const Outcome o = optest::run(Op("label", Args().ints("create:#i", {300, 100}).ints("bgcolors:#i", {255, 255, 255}).text("string:s", "Hi")),
                                  std::vector<optest::Input>{}, 0);
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(o.header().dims[0], 300u);
    EXPECT_EQ(o.header().dims[1], 100u);
    EXPECT_EQ(o.header().imageParts, 3u);
    EXPECT_EQ(o.header().photometry, QENG_COLOR_RGB_LINEAR);
    const Outcome t = text_raster("Hi", "rgbLinear");
    ASSERT_TRUE(t.ok()) << t.message;
    const int cw = int(t.header().dims[0]), ch = int(t.header().dims[1]);
    const Bytes cov = coverage_of(t, 3);
    int best = 255;
    for (int dx : {0, 1})
        for (int dy : {0, 1}) {
            int m = 0;
            for (unsigned p = 0; p < 3; ++p) m = std::max(m, worst(o, 3, p, 255, 0, cov, cw, ch, 150 - cw / 2 - dx, 90 - ch / 2 - dy));
            best = std::min(best, m);
        }
    EXPECT_LE(best, 1);

    // create 64 alone: a grey square, black on black.
    const Outcome g = optest::run(Op("label", Args().ints("create:#i", {64}).text("string:s", "Hi")), std::vector<optest::Input>{}, 0);
    ASSERT_TRUE(g.ok()) << g.message;
    EXPECT_EQ(g.header().dims[0], 64u);
    EXPECT_EQ(g.header().dims[1], 64u);
    EXPECT_EQ(g.header().photometry, QENG_COLOR_GRAY_LINEAR);
    const std::size_t line = 64u * (1 + g.header().maskParts);
    for (std::size_t y = 0; y < 64; ++y)
        EXPECT_EQ(Bytes(g.rows().begin() + long(y * line), g.rows().begin() + long(y * line + 64)), Bytes(64, 0)) << y;

    // fill: the text fills the whole image (its abox), centred.
    const Outcome f = optest::run(Op("label", Args().ints("create:#i", {200, 60}).ints("bgcolors:#i", {255}).flag("fill:").text("string:s", "Fill")),
                                  std::vector<optest::Input>{}, 0);
    ASSERT_TRUE(f.ok()) << f.message;
    const Outcome ft = text_raster("Fill", "grayLinear", Args().ints("abox:ii", {200, 60}));
    ASSERT_TRUE(ft.ok()) << ft.message;
    EXPECT_EQ(ft.header().dims[0], 200u);
    EXPECT_EQ(ft.header().dims[1], 60u);
    EXPECT_LE(worst(f, 1, 0, 255, 0, coverage_of(ft, 1), 200, 60, 0, 0), 1);
}

TEST_F(Label, OnAnInput) {
    QEngGenericHeader h = optest::raster(8, 1, 160, 60);
    h.photometry = QENG_COLOR_GRAY_LINEAR;
    Bytes rows(160 * 60);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<unsigned char>(100 + i % 100);
    const std::string quoted = "say \"a b\"";
    const Outcome o = optest::run(Op("label", Args().text("string:s", quoted).raw({reinterpret_cast<QEngWord>("fposition:ff"),
                                                                                   reinterpret_cast<QEngWord>(&zero), reinterpret_cast<QEngWord>(&zero), 0})
                                                  .ints("fgcolors:#i", {20})),
                                  optest::Input{optest::hs(h), rows}, 0);
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(o.header().dims[0], 160u);
    EXPECT_EQ(o.header().dims[1], 60u);
    // The quote and the blank reach the text node as one string: the raster "text" makes of it.
    const Outcome t = text_raster(quoted, "grayLinear");
    ASSERT_TRUE(t.ok()) << t.message;
    EXPECT_LE(worst(o, 1, 0, 0, 20, coverage_of(t, 1), int(t.header().dims[0]), int(t.header().dims[1]), 0, 0, &rows), 1);

    // Two inputs, an input with create, no string, create without a size.
    QEngGenericHeader h2 = h;
    struct Refusal {
        const char* what;
        Args args;
        std::vector<optest::Input> inputs;
        std::string message;
    };
    const std::vector<Refusal> refusals = {
        {"two inputs", Args().text("string:s", "x"), {{optest::hs(h), rows}, {optest::hs(h2), rows}},
         "QE-04: Can only process one input image."},
        {"input and create", Args().text("string:s", "x").ints("create:#i", {10}), {{optest::hs(h), rows}},
         "QE-04: The create option needs to have no input images."},
        {"nothing to write on", Args().text("string:s", "x"), {}, "QE-04: Can only process one input image."},
        {"no string", Args().ints("create:#i", {10}), {}, "QE-02: No string given."},
        {"create without a size", Args().text("string:s", "x").ints("create:#i", {}), {}, "QE-02: Error parsing arguments."},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        const Outcome bad = optest::run(Op("label", r.args), r.inputs, 0);
        EXPECT_EQ(bad.init, -1);
        EXPECT_EQ(bad.message, r.message);
    }
}

// Every allocation of a label on an input failing in turn: each failure reported, nothing
// leaked, and past the last one the clean run's lines. The graph calls say no more than
// that a node could not be added or run, so memory running out inside them surfaces as the
// graph's "QE-09" or a node's "QE-10"; results and leaks are still judged.
TEST_F(Label, AllocationWalk) {
    QEngGenericHeader h = optest::raster(8, 1, 40, 20);
    h.photometry = QENG_COLOR_GRAY_LINEAR;
    const Bytes rows(40 * 20, 200);
    const optest::KnownFaults composite = {{"QE-09: ", "QE-10: "}};
    const optest::Walk w = optest::walk_allocations(Op("label", Args().text("string:s", "Hi").ints("bgcolors:#i", {255})),
                                                    {optest::Input{optest::hs(h), rows}}, 7, composite);
    EXPECT_TRUE(w.completed);
    EXPECT_GT(w.failed, 0);
}

// The nodes label adds under its node "lb" of a caller's graph, read back by operation.
std::vector<std::string> nodes_of(QEngGenericHeader* in, const Args& args) {
    QFlow* g = nullptr;
    EXPECT_EQ(QFlow_New(&g), 0);
    QFlowNode* lb = nullptr;
    EXPECT_EQ(QFlow_DAGAddQEng(g, "lb", "label", nullptr, 0, &lb, 0), 0);
    QEngHeaderStruct* headers[2] = {in != nullptr ? optest::hs(*in) : nullptr, nullptr};
    optest::Words argv = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(headers), 0};
    const optest::Words entries = args.words();
    argv.insert(argv.end(), entries.begin(), entries.end());
    argv.insert(argv.end(), {reinterpret_cast<QEngWord>("qflow:v"), reinterpret_cast<QEngWord>(g), 0,
                             reinterpret_cast<QEngWord>("qflow_engine:v"), reinterpret_cast<QEngWord>(lb), 0, 1});
    QEngState* st = nullptr;
    EXPECT_EQ(QEngCallInitByName("label", argv.data(), &st), 1);
    std::vector<std::string> ops;
    for (const QFlowNode* c : lb->children) {
        const std::string d = aftest::describe(c, lb);
        const std::size_t at = d.find(": ") + 2;
        ops.push_back(d.substr(at, d.find(' ', at) - at));
    }
    if (st != nullptr) QEngCallEnd(st);
    QFlow_Delete(g);
    return ops;
}

TEST_F(Label, GraphNodes) {
    QEngGenericHeader h = optest::raster(8, 1, 40, 20);
    h.photometry = QENG_COLOR_GRAY_LINEAR;
    EXPECT_EQ(nodes_of(&h, Args().text("string:s", "x")), (std::vector<std::string>{"text", "nmerge"}));
    EXPECT_EQ(nodes_of(&h, Args().text("string:s", "x").ints("bgcolors:#i", {0})),
              (std::vector<std::string>{"text", "paper", "nmerge"}));
    EXPECT_EQ(nodes_of(nullptr, Args().text("string:s", "x").ints("create:#i", {8, 8}).ints("bgcolors:#i", {0})),
              (std::vector<std::string>{"pattern", "text", "nmerge"}));
}

// Labels on corpus scans through a qerun chain, judged by a NumPy model: the page blended
// toward black by the text operation's coverage with its corner at a tenth of the page, and
// kept elsewhere. The grey page is one part its reader calls pixel interleaved.
TEST_F(Label, CorpusScansThroughAChain) {
    const std::string string = "Scanned 2026";
    for (const auto& [name, parts] : {std::pair{"1555.007.jpg", 3u}, std::pair{"lucasta.047.jpg", 1u}}) {
        SCOPED_TRACE(name);
        const std::filesystem::path src = std::filesystem::path("/work/shared/corpus") / name;
        if (!std::filesystem::exists(src)) GTEST_SKIP() << "no " << src;
        testsupport::TempDir dir;
        const std::string out = (dir / "o.tif").string(), plain = (dir / "p.tif").string(), cov = (dir / "c.raw").string();
        std::string err;
        ASSERT_EQ(testsupport::run(std::string(QERUN_PATH) + " readjpg -filename " + src.string() + " : label -string \"" + string +
                                       "\" -fontsize 48 -fposition 0.1 0.1 : writetif -rawcolor -filename " + out + " 2>&1",
                                   &err),
                  0)
            << err;
        ASSERT_EQ(testsupport::run(std::string(QERUN_PATH) + " readjpg -filename " + src.string() + " : writetif -rawcolor -filename " + plain + " 2>&1", &err), 0)
            << err;
        const Outcome t = text_raster(string, parts == 3 ? "rgbLinear" : "grayLinear", {}, 48);
        ASSERT_TRUE(t.ok()) << t.message;
        testsupport::write_file(cov, coverage_of(t, parts));
        std::string verdict;
        EXPECT_EQ(testsupport::run(testsupport::python() + " -c \"import sys, numpy as np, tifffile\n"
                                                           "a = tifffile.imread('" + out + "').astype(int); b = tifffile.imread('" + plain + "').astype(int)\n"
                                                           "a = a.reshape(a.shape[0], a.shape[1], -1); b = b.reshape(b.shape[0], b.shape[1], -1)\n"
                                                           "h, w = b.shape[:2]\n"
                                                           "m = np.zeros((h, w), int)\n"
                                                           "c = np.fromfile('" + cov + "', np.uint8).reshape(" + std::to_string(t.header().dims[1]) + ", " + std::to_string(t.header().dims[0]) + ")\n"
                                                           "y0, x0 = int(0.1 * h), int(0.1 * w)\n"
                                                           "m[y0:y0 + c.shape[0], x0:x0 + c.shape[1]] = c[:h - y0, :w - x0]\n"
                                                           "want = (b * (255 - m[:, :, None]) + 127) // 255\n"
                                                           "ok = a.shape == b.shape == (h, w, " + std::to_string(parts) + ") and (m > 0).sum() > 1000 and (a == want).all()\n"
                                                           "print(a.shape, (m > 0).sum(), np.abs(a - want).max() if a.shape == want.shape else -1); sys.exit(0 if ok else 1)\" 2>&1",
                                   &verdict),
                  0)
            << verdict;
    }
}

}  // namespace
