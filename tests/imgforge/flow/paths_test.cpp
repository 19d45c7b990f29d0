// The data-path operations nbranch, nsplit and devnull: nbranch's pacing rules called on
// its line callback, its outputs drained at different paces in a graph (the smart buffer
// spilling to its file), nsplit's windows judged by ImageMagick's crop, its refusals, and
// devnull draining three streams.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/memory.h"
#include "pathops_util.h"
#include "qeng_color.h"
#include "qeng_env.h"
#include "qeng_shape.h"
#include "qflow.h"

namespace {

namespace fs = std::filesystem;
using pathtest::Bytes;
using pathtest::hs;
using pathtest::Input;
using pathtest::w;

class Paths : public optest::RegisteredEngineTest {};

// ---------------- nbranch ----------------

TEST_F(Paths, NBranchCopiesCountAndHeaders) {
    QEngGenericHeader h = pathtest::raster(8, 1, 10, 6);
    h.preferredChunk = 45;  // 4.5 lines: rounded down to 4
    const Bytes image = pathtest::pattern(60, 1);
    struct Case { const char* what; std::vector<QEngWord> args; int outputs; };
    int zero = 0, three = 3, minus = -2;
    const Case cases[] = {
        {"absent", {}, 1},
        {"copies 0", {w("copies:i"), w(&zero), 0}, 1},
        {"copies -2", {w("copies:i"), w(&minus), 0}, 1},
        {"copies 3", {w("copies:i"), w(&three), 0}, 3},
    };
    for (const auto& c : cases)
        for (unsigned step : {0u, 1u, 4u}) {
            SCOPED_TRACE(std::string(c.what) + ", step " + std::to_string(step));
            const auto r = pathtest::drive("nbranch", c.args, {{hs(h), image}}, step);
            ASSERT_EQ(r.init, 1) << r.message;
            ASSERT_EQ(r.outs.size(), std::size_t(c.outputs));
            for (int k = 0; k < c.outputs; ++k) {
                EXPECT_TRUE(r.outs[std::size_t(k)] == image) << "output " << k;
                EXPECT_TRUE(r.out_marks[std::size_t(k)] & QENG_CHUNK_LAST);
                EXPECT_EQ(r.headers[std::size_t(k)]->minimumChunk, 10u);
                EXPECT_EQ(r.headers[std::size_t(k)]->preferredChunk, 40u);
            }
        }
    h.preferredChunk = 0;  // none: 32 lines
    const auto r = pathtest::drive("nbranch", {}, {{hs(h), image}}, 0);
    ASSERT_EQ(r.init, 1);
    EXPECT_EQ(r.headers[0]->preferredChunk, 320u);
}

// Every engine allocation of a run fails in turn, with and without the smart buffer: each
// failure gives the out-of-memory result and leaks nothing (the record owns its headers,
// counts and buffer), and past the last one the copies are the clean run's.
TEST_F(Paths, NBranchEveryAllocationFailureIsReportedAndLeaksNothing) {
    QEngGenericHeader h = pathtest::raster(8, 1, 10, 9);
    const Bytes image = pathtest::pattern(90, 2);
    for (const bool buffered : {false, true}) {
        SCOPED_TRACE(buffered ? "smart buffer" : "held lines");
        optest::Args args = optest::Args().ints("copies:i", {3});
        if (buffered) args.flag("smbuffer:");
        const optest::Walk walk =
            optest::walk_allocations(optest::Op("nbranch", args), {optest::Input{hs(h), image}}, 2);
        EXPECT_GT(walk.failed, 2);
    }
}

TEST_F(Paths, NBranchRefusals) {
    QEngGenericHeader h = pathtest::raster(8, 1, 10, 6);
    EXPECT_EQ(pathtest::refusal("nbranch", {hs(h), hs(h)}), "QE-120: Requires only one input header.");
    EXPECT_EQ(pathtest::refusal("nbranch", {}), "QE-120: Requires only one input header.");
}

// The line callback itself, with the rooms of the example: two outputs with room for 10
// and 4 lines and 10 lines offered.
struct Callback {
    QEngState* st = nullptr;
    QEBase* base() const { return reinterpret_cast<QEBase*>(st); }
    unsigned char** in_lines[1];
    unsigned char** out_lines[2];
    unsigned in_count[1], in_held[1], in_consumed[1];
    unsigned out_count[2], out_held[2], out_produced[2];
    int call(std::vector<unsigned char*>& in, unsigned offered, std::vector<unsigned char*>* outs,
             const unsigned rooms[2]) {
        in_lines[0] = in.data();
        in_count[0] = offered;
        in_held[0] = in_consumed[0] = 0;
        for (int k = 0; k < 2; ++k) {
            out_lines[k] = outs[k].data();
            out_count[k] = rooms[k];
            out_held[k] = out_produced[k] = 0;
        }
        return base()->workCallback.mvimvo(base(), in_lines, in_count, in_held, in_consumed, out_lines, out_count,
                                           out_held, out_produced);
    }
};

TEST_F(Paths, NBranchHoldsForTheSlowestOrBuffersForTheFastest) {
    const unsigned width = 12;
    QEngGenericHeader h = pathtest::raster(8, 1, width, 10);
    const Bytes image = pathtest::pattern(width * 10, 2);
    for (int smbuffer : {0, 1}) {
        SCOPED_TRACE(smbuffer ? "smbuffer" : "held");
        QEngHeaderStruct* list[2] = {hs(h), nullptr};
        int two = 2;
        std::vector<QEngWord> argv = {w("input:h"), w(list), 0, w("copies:i"), w(&two), 0};
        if (smbuffer) argv.insert(argv.end(), {w("smbuffer:"), 0});
        argv.push_back(QENG_ARGV_END);
        Callback cb;
        ASSERT_EQ(QEngCallInitByName("nbranch", argv.data(), &cb.st), 1);
        Bytes in_copy = image;
        std::vector<unsigned char*> in;
        for (unsigned y = 0; y < 10; ++y) in.push_back(in_copy.data() + y * width);
        std::vector<Bytes> got(2, Bytes(10 * width, 0));
        std::vector<unsigned char*> outs[2];
        for (int k = 0; k < 2; ++k)
            for (unsigned y = 0; y < 10; ++y) outs[k].push_back(got[std::size_t(k)].data() + y * width);

        const unsigned rooms[2] = {10, 4};
        ASSERT_EQ(cb.call(in, 10, outs, rooms), 1);
        EXPECT_EQ(cb.out_produced[0], 10u);
        EXPECT_EQ(cb.out_produced[1], 4u);
        EXPECT_EQ(cb.in_consumed[0], smbuffer ? 10u : 4u);
        EXPECT_EQ(cb.in_held[0], smbuffer ? 0u : 6u);
        EXPECT_TRUE(got[0] == image);
        EXPECT_EQ(std::memcmp(got[1].data(), image.data(), 4 * width), 0);

        // The next call offers what was held (lines 4-9), or nothing when the smart buffer
        // has them; the slow output gets lines 4-9 either way, after its own first four.
        if (smbuffer) std::fill(in_copy.begin(), in_copy.end(), 0xA5);  // the input is gone
        std::vector<unsigned char*> rest(in.begin() + 4, in.end());
        std::vector<unsigned char*> later[2] = {outs[0], {outs[1].begin() + 4, outs[1].end()}};
        const unsigned more[2] = {10, 6};
        ASSERT_EQ(cb.call(rest, smbuffer ? 0 : 6, later, more), 1);
        EXPECT_EQ(cb.out_produced[0], 0u);
        EXPECT_EQ(cb.out_produced[1], 6u);
        EXPECT_EQ(cb.in_consumed[0], smbuffer ? 0u : 6u);
        EXPECT_TRUE(got[1] == image);
        EXPECT_EQ(QEngCallEnd(cb.st), 1);
    }
}

// Three outputs drained every sweep, every third and every seventh sweep through ports that
// hold two chunks, inline and on threads: each gets the input's bytes. With the smart
// buffer and a small memory limit, the lines the slow output still needs spill to a file
// in QENG_TEMP.
TEST_F(Paths, NBranchOutputsAtTheirOwnPaceInAGraph) {
    const unsigned width = 64, lines = 120;
    QEngGenericHeader h = pathtest::raster(8, 1, width, lines);
    const Bytes image = pathtest::pattern(width * lines, 3);
    testsupport::TempDir temp;
    QEngSetenv("QENG_TEMP", temp.path().c_str());
    QEngSetenv("QENG_MEMORY_MAX", "640");
    QEngSetenv("QENG_TEMPFILE_MAX", "100000");
    const std::pair<std::uint32_t, const char*> runs[] = {
        {QFLOW_RUN_INLINE, ""}, {QFLOW_RUN_INLINE, "smbuffer"}, {QFLOW_RUN_SPLIT, ""}, {QFLOW_RUN_SPLIT, "smbuffer"}};
    for (const auto& [run_mode, mode] : runs) {
        SCOPED_TRACE(std::string(*mode ? mode : "held") + (run_mode == QFLOW_RUN_INLINE ? ", inline" : ", threads"));
        QFlow* g = nullptr;
        ASSERT_EQ(QFlow_New(&g), 0);
        QFParams p;
        QFParams_Init(&p);
        QFParams_AddFixed(&p, "copies", "3");
        if (*mode) QFParams_AddFixed(&p, "smbuffer", "");
        QFlowNode* n = nullptr;
        ASSERT_EQ(QFlow_DAGAddQEng(g, "branch", "nbranch", &p, 0, &n, 1, nullptr, 0), 0);
        QFParams_Cleanup(&p);
        for (int k = 0; k < 3; ++k) ASSERT_EQ(QFlow_DAGAddLink(g, n, k, nullptr, k, 2, 0), 0);
        std::size_t most_files = 0;
        std::vector<Bytes> outs;
        const bool ok = pathtest::run_ports(g, {{hs(h), image}}, 4, {1, 3, 7}, outs, [&] {
            std::size_t files = 0;
            for ([[maybe_unused]] const auto& e : fs::directory_iterator(temp.path())) ++files;
            most_files = std::max(most_files, files);
        }, run_mode);
        EXPECT_TRUE(ok) << pathtest::graph_error(g);
        for (int k = 0; k < 3; ++k) EXPECT_TRUE(outs[std::size_t(k)] == image) << "output " << k;
        // On the run's threads the paces are the clock's, so only the inline run is sure to
        // fall behind far enough to spill.
        if (!*mode) {
            EXPECT_EQ(most_files, 0u);
        } else if (run_mode == QFLOW_RUN_INLINE) {
            EXPECT_GE(most_files, 1u);
        }
        EXPECT_TRUE(fs::is_empty(temp.path()));  // spill files go when read back
        QFlow_Delete(g);
    }
    QEngSetenv("QENG_TEMP", nullptr);
    QEngSetenv("QENG_MEMORY_MAX", nullptr);
    QEngSetenv("QENG_TEMPFILE_MAX", nullptr);
}

// ---------------- nsplit ----------------

struct Window { int x, y, w, h; };

// nsplit with the windows (pixel windows, then fractional ones) over one image.
pathtest::Run split(const QEngGenericHeader& h, const Bytes& image, std::vector<int> windows,
                    std::vector<double> fwindows, unsigned step) {
    std::vector<QEngWord> args;
    if (!windows.empty()) {
        args.push_back(w("window:#i"));
        for (int& v : windows) args.push_back(w(&v));
        args.push_back(0);
    }
    if (!fwindows.empty()) {
        args.push_back(w("fwindow:#f"));
        for (double& v : fwindows) args.push_back(w(&v));
        args.push_back(0);
    }
    return pathtest::drive("nsplit", args, {{const_cast<QEngHeaderStruct*>(reinterpret_cast<const QEngHeaderStruct*>(&h)), image}}, step);
}

// The example image (200 x 100) with its two windows, one partly outside, one fractional
// (0.25 0.5 0.5 0.25 is 100 x 25 at 50, 50), out of row order: every output equals
// ImageMagick's crop of the same window, at 8 and 16 bits, grey and three separations.
TEST_F(Paths, NSplitWindowsEqualImageMagickCrops) {
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_JUDGE("compare");
    testsupport::TempDir dir;
    const unsigned width = 200, height = 100;
    const std::vector<int> windows = {50, 25, 10, 10, 0, 0, 100, 50, 180, 90, 40, 30, 7, 60, 1, 1};
    const std::vector<double> fwindows = {0.25, 0.5, 0.5, 0.25};
    const Window want[] = {{50, 25, 10, 10}, {0, 0, 100, 50}, {180, 90, 20, 10}, {7, 60, 1, 1}, {50, 50, 100, 25}};
    for (unsigned depth : {8u, 16u})
        for (unsigned seps : {1u, 3u}) {
            SCOPED_TRACE(std::to_string(depth) + " bits, " + std::to_string(seps) + " separations");
            QEngGenericHeader h = pathtest::raster(depth, seps, width, height, QENG_INTERLEAVE_SCANLINE, 4);
            const std::size_t sep_bytes = h.bytesPerLine[0];
            const Bytes image = pathtest::pattern(pathtest::line_bytes(hs(h)) * height, depth + seps);
            const fs::path whole = dir / ("whole" + std::to_string(depth) + std::to_string(seps) + ".pnm");
            pathtest::write_pnm(whole, pathtest::planes_of(image, width, height, seps, sep_bytes, depth), width, height, depth);
            // One ImageMagick run crops every window.
            std::string crops = "'" + whole.string() + "'";
            for (std::size_t k = 0; k < 5; ++k) {
                const Window& v = want[k];
                crops += " \\( +clone -crop " + std::to_string(v.w) + "x" + std::to_string(v.h) + "+" + std::to_string(v.x) + "+" +
                         std::to_string(v.y) + " +repage -write '" + (dir / ("theirs" + std::to_string(k) + ".pnm")).string() +
                         "' +delete \\)";
            }
            ASSERT_EQ(pathtest::magick(crops + " null:"), 0);
            std::vector<Bytes> first;
            for (unsigned step : {0u, 7u}) {
                SCOPED_TRACE("step " + std::to_string(step));
                const auto r = split(h, image, windows, fwindows, step);
                ASSERT_EQ(r.init, 1) << r.message;
                ASSERT_EQ(r.process, 1) << r.message;
                ASSERT_EQ(r.outs.size(), 5u);
                for (std::size_t k = 0; k < 5; ++k) {
                    SCOPED_TRACE("window " + std::to_string(k));
                    const Window& v = want[k];
                    const QEngHeaderStruct& oh = *r.headers[k];
                    EXPECT_EQ(oh.dims[0], unsigned(v.w));
                    EXPECT_EQ(oh.dims[1], unsigned(v.h));
                    EXPECT_EQ(oh.bytesPerLine[0], unsigned(v.w) * depth / 8);
                    EXPECT_EQ(oh.alignment, 0u);
                    EXPECT_EQ(r.out_lines[k], v.h);
                    EXPECT_TRUE(r.out_marks[k] & QENG_CHUNK_LAST);
                    ASSERT_EQ(r.outs[k].size(), std::size_t(v.w) * v.h * seps * depth / 8);
                }
                if (!first.empty()) {  // chunk boundaries change nothing
                    EXPECT_TRUE(r.outs == first);
                    continue;
                }
                first = r.outs;
                for (std::size_t k = 0; k < 5; ++k) {
                    SCOPED_TRACE("window " + std::to_string(k));
                    const Window& v = want[k];
                    const fs::path ours = dir / ("ours" + std::to_string(k) + ".pnm");
                    pathtest::write_pnm(ours, pathtest::planes_of(r.outs[k], unsigned(v.w), unsigned(v.h), seps, r.headers[k]->bytesPerLine[0], depth),
                                        unsigned(v.w), unsigned(v.h), depth);
                    EXPECT_EQ(pathtest::compare_ae(ours, dir / ("theirs" + std::to_string(k) + ".pnm")), 0);
                }
            }
        }
}

// Without windows the one output is the whole image; rows padded to 4 bytes hold 2 pixels
// of one byte each, so the window at column 1 takes the second byte, not the third.
TEST_F(Paths, NSplitWholeImageAndPaddedRows) {
    QEngGenericHeader h = pathtest::raster(8, 1, 2, 3, QENG_INTERLEAVE_SCANLINE, 4);
    ASSERT_EQ(h.bytesPerLine[0], 4u);
    const Bytes image = {1, 2, 0, 0, 3, 4, 0, 0, 5, 6, 0, 0};
    const auto whole = split(h, image, {}, {}, 1);
    ASSERT_EQ(whole.init, 1) << whole.message;
    ASSERT_EQ(whole.outs.size(), 1u);
    EXPECT_EQ(whole.outs[0], (Bytes{1, 2, 3, 4, 5, 6}));
    const auto column = split(h, image, {1, 0, 1, 3}, {}, 2);
    ASSERT_EQ(column.init, 1) << column.message;
    EXPECT_EQ(column.outs[0], (Bytes{2, 4, 6}));
    // A window wholly outside is an empty image that still ends; the others are not held.
    const auto outside = split(h, image, {5, 5, 2, 2, 0, 1, 2, 2}, {}, 1);
    ASSERT_EQ(outside.init, 1) << outside.message;
    EXPECT_EQ(outside.headers[0]->dims[0], 0u);
    EXPECT_EQ(outside.headers[0]->dims[1], 0u);
    EXPECT_TRUE(outside.outs[0].empty());
    EXPECT_TRUE(outside.out_marks[0] & QENG_CHUNK_LAST);
    EXPECT_EQ(outside.outs[1], (Bytes{3, 4, 5, 6}));
}

TEST_F(Paths, NSplitRefusals) {
    struct Case { const char* what; unsigned depth; int interleave; std::vector<int> windows; std::vector<double> fwindows; const char* message; };
    const Case cases[] = {
        {"7 window values", 8, QENG_INTERLEAVE_SCANLINE, {0, 0, 10, 10, 1, 1, 2}, {}, "QE-02: QEngNSplit:  Error with number of window values."},
        {"5 fwindow values", 8, QENG_INTERLEAVE_SCANLINE, {}, {0, 0, 1, 1, 0}, "QE-02: QEngNSplit:  Error with number of fwindow values."},
        {"1 bit", 1, QENG_INTERLEAVE_SCANLINE, {0, 0, 4, 4}, {}, "QE-04: QEngNSplit:  Only 8 and 16 bits per sample are supported."},
        {"4 bits", 4, QENG_INTERLEAVE_SCANLINE, {0, 0, 4, 4}, {}, "QE-04: QEngNSplit:  Only 8 and 16 bits per sample are supported."},
        {"pixel interleave", 8, QENG_INTERLEAVE_PIXEL, {0, 0, 4, 4}, {}, "QE-04: QEngNSplit:  Input must be scanline interleaved."},
        {"negative fraction", 8, QENG_INTERLEAVE_SCANLINE, {}, {0, 0, -1, 1}, "QE-04: QEngNSplit:  Invalid window."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader h = pathtest::raster(c.depth, 1, 16, 8, c.interleave);
        const auto r = split(h, Bytes(pathtest::line_bytes(hs(h)) * 8, 0), c.windows, c.fwindows, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    QEngGenericHeader h = pathtest::raster(8, 1, 16, 8);
    EXPECT_EQ(pathtest::refusal("nsplit", {hs(h), hs(h)}), "QE-120: QEngNSplit:  Expected 1 headers but got 2.");
    EXPECT_EQ(pathtest::refusal("nsplit", {}), "QE-120: QEngNSplit:  Requires input headers.");
}

// A chunk whose bytes do not cover its lines fails the call instead of reading past it.
TEST_F(Paths, NSplitShortChunkFails) {
    QEngGenericHeader h = pathtest::raster(8, 1, 16, 8);
    QEngHeaderStruct* list[2] = {hs(h), nullptr};
    std::vector<QEngWord> argv = {w("input:h"), w(list), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    ASSERT_EQ(QEngCallInitByName("nsplit", argv.data(), &st), 1);
    Bytes rows(20, 1);
    QEngChunk* c = st->inChunks[0];
    c->data = rows.data();
    c->bytes = 20;
    c->lines = 2;
    EXPECT_EQ(QEngCallProcess(st), 0);
    EXPECT_STREQ(QEngGetErrorMsg(st), "QE-121: Could not perform claim on input queue.");
    *c = QEngChunk{};
    QEngCallEnd(st);
}

// In a graph: two windows to the graph's outputs, drained at different paces, give what
// the direct calls give.
TEST_F(Paths, NSplitInAGraph) {
    const unsigned width = 50, height = 40;
    QEngGenericHeader h = pathtest::raster(8, 2, width, height, QENG_INTERLEAVE_SCANLINE, 4);
    const Bytes image = pathtest::pattern(pathtest::line_bytes(hs(h)) * height, 9);
    const auto direct = split(h, image, {3, 5, 20, 30, 40, 0, 20, 40}, {}, 6);
    ASSERT_EQ(direct.init, 1) << direct.message;
    QFlow* g = nullptr;
    ASSERT_EQ(QFlow_New(&g), 0);
    QFParams p;
    QFParams_Init(&p);
    QFParams_AddFixed(&p, "window", "3 5 20 30 40 0 20 40");
    QFlowNode* n = nullptr;
    ASSERT_EQ(QFlow_DAGAddQEng(g, "split", "nsplit", &p, 0, &n, 1, nullptr, 0), 0);
    QFParams_Cleanup(&p);
    for (int k = 0; k < 2; ++k) ASSERT_EQ(QFlow_DAGAddLink(g, n, k, nullptr, k, 2, 0), 0);
    std::vector<Bytes> outs;
    EXPECT_TRUE(pathtest::run_ports(g, {{hs(h), image}}, 6, {1, 4}, outs)) << pathtest::graph_error(g);
    QFlow_Delete(g);
    ASSERT_EQ(outs.size(), 2u);
    EXPECT_TRUE(outs[0] == direct.outs[0]);
    EXPECT_TRUE(outs[1] == direct.outs[1]);
    EXPECT_EQ(outs[1].size(), 2u * 10 * 40);  // the second window cropped to 10 columns
}

// ---------------- devnull ----------------

// Three streams of different sizes into devnull in a graph: the run completes, so every
// stream was taken to its end.
TEST_F(Paths, DevNullDrainsThreeInputs) {
    QEngGenericHeader a = pathtest::raster(8, 1, 30, 40), b = pathtest::raster(8, 3, 7, 9),
                      c = pathtest::raster(1, 1, 33, 25, QENG_INTERLEAVE_PIXEL);
    const std::vector<Input> inputs = {{hs(a), pathtest::pattern(30 * 40, 4)},
                                       {hs(b), pathtest::pattern(21 * 9, 5)},
                                       {hs(c), pathtest::pattern(5 * 25, 6)}};
    QFlow* g = nullptr;
    ASSERT_EQ(QFlow_New(&g), 0);
    QFParams p;
    QFParams_Init(&p);
    QFlowNode* n = nullptr;
    ASSERT_EQ(QFlow_DAGAddQEng(g, "sink", "devnull", &p, 0, &n, 3, nullptr, 0, nullptr, 1, nullptr, 2), 0);
    QFParams_Cleanup(&p);
    std::vector<Bytes> outs;
    EXPECT_TRUE(pathtest::run_ports(g, inputs, 3, {}, outs)) << pathtest::graph_error(g);
    QFlow_Delete(g);

    // Called directly: nothing comes out and every call succeeds.
    const auto r = pathtest::drive("devnull", {}, inputs, 5);
    EXPECT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.process, 1) << r.message;
    EXPECT_TRUE(r.outs.empty());
}

// A node that hands out its own memory again once every reader gave it back (cspace,
// scale) feeds the graph's output and a devnull, itself or as repliscale's size reference:
// fed whole and in pieces, the output gets what the node alone in the graph gives. A
// reference devnull lost kept the node waiting after its first chunk.
TEST_F(Paths, DevNullGivesBackTheOwnChunksOfASharedOutput) {
    const unsigned width = 24, lines = 40;
    QEngGenericHeader h = pathtest::raster(8, 1, width, lines);
    h.photometry = QENG_COLOR_GRAY_LINEAR;
    const Bytes image = pathtest::pattern(width * lines, 3);
    auto add = [](QFlow* g, const char* op, const std::vector<std::pair<const char*, const char*>>& params,
                  QFlowNode* a, QFlowNode* b = nullptr) {
        QFParams p;
        QFParams_Init(&p);
        for (const auto& [k, v] : params) EXPECT_EQ(QFParams_AddFixed(&p, k, v), 0);
        QFlowNode* n = nullptr;
        const int r = b == nullptr ? QFlow_DAGAddQEng(g, nullptr, op, &p, 0, &n, 1, a, 0)
                                   : QFlow_DAGAddQEng(g, nullptr, op, &p, 0, &n, 2, a, 0, b, 0);
        QFParams_Cleanup(&p);
        EXPECT_EQ(r, 0) << op;
        return n;
    };
    enum class Reader { none, devnull, reference };
    const struct {
        const char* op;
        std::vector<std::pair<const char*, const char*>> params;
    } producers[] = {{"cspace", {{"outspace", "cmykLinear"}, {"expert", ""}}}, {"scale", {{"afactor", "2 2"}}}};
    for (const auto& producer : producers)
        for (unsigned step : {0u, 1u, 5u}) {
            Bytes alone;
            for (Reader reader : {Reader::none, Reader::devnull, Reader::reference}) {
                SCOPED_TRACE(std::string(producer.op) + ", step " + std::to_string(step) + ", " +
                             (reader == Reader::none ? "alone" : reader == Reader::devnull ? "and devnull" : "and repliscale"));
                QFlow* g = nullptr;
                ASSERT_EQ(QFlow_New(&g), 0);
                QFlowNode* n = add(g, producer.op, producer.params, nullptr);
                ASSERT_NE(n, nullptr);
                if (reader == Reader::devnull) {
                    ASSERT_NE(add(g, "devnull", {}, n), nullptr);
                } else if (reader == Reader::reference) {
                    // The graph's input made the size of the node's output, to output 1.
                    QFlowNode* fit = add(g, "repliscale", {}, nullptr, n);
                    ASSERT_NE(fit, nullptr);
                    ASSERT_EQ(QFlow_DAGAddLink(g, fit, 0, nullptr, 1, 2, 0), 0);
                }
                ASSERT_EQ(QFlow_DAGAddLink(g, n, 0, nullptr, 0, 2, 0), 0);
                std::vector<Bytes> outs;
                const std::vector<int> paces(reader == Reader::reference ? 2 : 1, 1);
                EXPECT_TRUE(pathtest::run_ports(g, {{hs(h), image}}, step == 0 ? lines : step, paces, outs))
                    << pathtest::graph_error(g);
                QFlow_Delete(g);
                ASSERT_EQ(outs.size(), paces.size());
                if (reader == Reader::reference) {
                    EXPECT_FALSE(outs[1].empty());
                }
                if (reader == Reader::none) {
                    EXPECT_EQ(outs[0].size(), std::size_t(width) * lines * 4);
                    alone = outs[0];
                } else {
                    EXPECT_TRUE(outs[0] == alone);
                }
            }
        }
}

}  // namespace

namespace {

// Every operation of the family, with each engine allocation of its run failing in turn:
// each failure is reported as a failed init or call and leaks nothing (the leak checker
// judges); past the last allocation the run completes.
TEST_F(Paths, EachAllocationFailureIsReported) {
    QEngGenericHeader g = pathtest::raster(8, 1, 9, 6), p = pathtest::raster(2, 2, 9, 6, QENG_INTERLEAVE_PIXEL),
                      small = pathtest::raster(8, 1, 4, 3);
    const Bytes grey = pathtest::pattern(54, 30), pix = pathtest::pattern(pathtest::line_bytes(hs(p)) * 6, 31),
                little = pathtest::pattern(12, 32);
    int two = 2, window[4] = {1, 1, 4, 3}, position[2] = {2, 1};
    struct Case { const char* name; std::vector<QEngWord> args; std::vector<Input> inputs; };
    const Case cases[] = {
        {"nbranch", {w("copies:i"), w(&two), 0, w("smbuffer:"), 0}, {{hs(g), grey}}},
        {"nsplit", {w("window:#i"), w(&window[0]), w(&window[1]), w(&window[2]), w(&window[3]), 0}, {{hs(g), grey}}},
        {"devnull", {}, {{hs(g), grey}, {hs(p), pix}}},
        {"joinparts", {}, {{hs(p), pix}, {hs(p), pix}}},
        {"bitblt", {w("position:ii"), w(&position[0]), w(&position[1]), 0}, {{hs(g), grey}, {hs(small), little}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool completed = false;
        int failures = 0;
        for (long n = 1; n < 400 && !completed; ++n) {
            SCOPED_TRACE("allocation " + std::to_string(n));
            imgforge::memory_testing::fail_allocation(n);
            const auto r = pathtest::drive(c.name, c.args, c.inputs, 2);
            imgforge::memory_testing::fail_allocation(0);
            completed = r.init == 1 && r.process == 1 && r.headers.size() == r.outs.size();
            if (!completed) {
                ++failures;
                EXPECT_TRUE(r.init == 0 || r.init == -1 || r.process == 0) << r.init << " " << r.process << " " << r.message;
            }
        }
        EXPECT_TRUE(completed);
        EXPECT_GE(failures, 1);  // devnull makes a single allocation
    }
}

}  // namespace

