// aicinfo and aicinfo_binary run through qerun on Pillow pages and the sample scans made
// 512 × 512 (and 1-bit) by ImageMagick: the window writeint writes, read by intfile.py,
// equals the NumPy model (aicinfo_model.py) to 1e-12, with one entry, "field-0"
// "window:ffff", the border example and clipping at 1; then in the operation kit: the
// header it declares, every feed giving one line, every allocation failure, the window of
// packed 1-bit lines, and each refusal in its own words.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "analysis_support.h"
#include "optest.h"
#include "qeng_hdr.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

const std::string qerun = QERUN_PATH;

const char* const model = "tests/imgforge/toolkit/analysis/aicinfo_model.py";

// The model script is used twice: first it writes the cases with their pages and wanted windows,
// then it reads the files the chains wrote and returns their content as text. The test itself only
// runs the chains and compares the two answers.
TEST(AicinfoChain, AgainstNumPyModel) {
    IMGF_REQUIRE_JUDGE("convert");
    testsupport::TempDir dir;
    const std::string corpus = testsupport::corpus_dir().empty() ? "" : testsupport::corpus_dir().string();
    ASSERT_TRUE(optest::run_model(optest::model_path(model), "cases " + (dir / "runs.cases").string() + " " + corpus));
    const std::vector<optest::Case> lines = optest::read_cases(dir / "runs.cases");
    std::vector<std::string> chains;
    for (const optest::Case& f : lines) {
        // The count before the push is the index of this case, so out, log and rc files numbered k
        // belong to lines[k].
        const std::string k = std::to_string(chains.size());
        const std::string page = (dir / f.at("file")).string();
        // Cases may name the same page file; it is written once and later cases read it as it is.
        if (!std::filesystem::exists(page)) testsupport::write_file(page, f.bytes("page"));
        const std::string out = (dir / ("out" + k + ".int")).string();
        // The readers call a page DeviceGray or DeviceRGB; the analysis takes it as linear.
        std::string chain = qerun + " readimage -filename " + page;
        if (!f.at("photometry").empty()) chain += " : modheader -modify Photometry:name:" + f.at("photometry");
        chain += " : " + f.at("operation") + " " + f.at("arguments") + " : writeint -filename " + out;
        // The exit status goes to a file of its own because the chain runs in the background,
        // where the shell that waits does not report it for each chain.
        chains.push_back(chain + " > " + (dir / ("log" + k)).string() + " 2>&1; echo $? > " + (dir / ("rc" + k)).string());
    }
    // Four chains at a time; each leaves its status and messages beside its output.
    for (std::size_t c = 0; c < chains.size(); c += 4) {
        std::string group;
        // The parentheses give each chain a subshell, so that its "; echo" belongs to it alone and
        // the whole sequence goes to the background. "wait" holds the next group back until this
        // one has ended. With 17 chains the last group has just one.
        for (std::size_t k = c; k < std::min(chains.size(), c + 4); ++k) group += "(" + chains[k] + ") & ";
        testsupport::run(group + "wait");
    }
    for (std::size_t k = 0; k < chains.size(); ++k) {
        const auto rc = testsupport::read_file(dir / ("rc" + std::to_string(k)));
        const auto log = testsupport::read_file(dir / ("log" + std::to_string(k)));
        // The newline comes from echo. Stopping at the first failed chain keeps the code below
        // from reading outputs that may not be there, and the log tells why it failed.
        ASSERT_EQ(std::string(rc.begin(), rc.end()), "0\n")
            << chains[k] << "\n" << std::string(log.begin(), log.end());
    }
    // The outputs are handed over in the order of lines, because the answers are matched to the
    // cases by position alone. The size check after the call guards that pairing.
    std::vector<optest::Case> written;
    for (std::size_t k = 0; k < chains.size(); ++k) {
        optest::Case c;
        c.set("name", lines[k].name());
        c.put("int", testsupport::read_file(dir / ("out" + std::to_string(k) + ".int")));
        written.push_back(std::move(c));
    }
    const std::vector<optest::Case> results = optest::model_answers(model, written);
    ASSERT_EQ(results.size(), lines.size());
    int runs = 0, binary = 0;
    for (std::size_t c = 0; c < lines.size(); ++c) {
        const auto& f = lines[c];
        const std::string& name = f.name();
        SCOPED_TRACE(name + " " + f.at("operation") + " " + f.at("arguments"));
        EXPECT_EQ(results[c].at("entries"), "1");           // one entry
        EXPECT_EQ(results[c].at("field0"), "window:ffff");  // its field
        const auto got = results[c].list("window"), want = f.list("window");
        ASSERT_EQ(got.size(), 4u);
        ASSERT_EQ(want.size(), 4u);
        std::vector<double> window;
        for (const std::string& v : got) window.push_back(std::stod(v));
        for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(window[k], std::stod(want[k]), 1e-12) << k;
        const double x = window[0], y = window[1], w = window[2], h = window[3];
        // Adding two rounded values can land a hair above 1, hence the small allowance.
        EXPECT_LE(x + w, 1.0 + 1e-15);
        EXPECT_LE(y + h, 1.0 + 1e-15);
        if (name == "grey 256 border example") {
            // (0.25, 0.5, 0.5, 0.25) widened by 0.1 of its larger side.
            const double example[] = {0.2, 0.45, 0.6, 0.35};
            // The larger side is 0.5, so the margin is 0.05: the corner moves to 0.2 and 0.45, and
            // the sides grow by twice the margin to 0.6 and 0.35.
            for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(window[k], example[k], 1e-12);
        }
        // A page without content gets the whole page as its window. 0 and 1 have exact doubles, so
        // no tolerance is needed.
        if (name.find("uniform") != std::string::npos) {
            EXPECT_EQ(x, 0.0);
            EXPECT_EQ(y, 0.0);
            EXPECT_EQ(w, 1.0);
            EXPECT_EQ(h, 1.0);
        }
        // A full-width window starts at 0 and is left out. 4 / 512 is one block on the larger page
        // and less than a block on a 256 page, so the bound serves both sizes.
        if (f.at("arguments") == "-tight" && w < 1) {
            EXPECT_GE(x, 4.0 / 512);  // the edge ring never stays
        }
        if (f.at("operation") == "aicinfo_binary") ++binary;
        ++runs;
    }
    EXPECT_GE(runs, 17);  // the generated pages, with the corpus there are more
    // Makes sure the model's list still covers the second operation; otherwise the loop would pass
    // without testing it.
    EXPECT_GE(binary, 3);
}

class Aicinfo : public optest::EngineTest {};

// A page of plain 200 with a textured rectangle; depths and size as given.
analysis_test::Image page(unsigned size, std::vector<unsigned> depths) {
    const unsigned parts = unsigned(depths.size());
    // Samples are 32-bit values in scanline order, the channels of a row following one another.
    // With three channels and size 256, row 1 of channel 2 starts at (1 * 3 + 2) * 256 = 1280.
    std::vector<std::int32_t> s(std::size_t(size) * size * parts, 200);
    std::uint32_t seed = 7;
    for (unsigned y = size / 4; y < size / 2; ++y)
        for (unsigned p = 0; p < parts; ++p)
            for (unsigned x = size / 8; x < size / 2; ++x) {
                seed = seed * 1103515245u + 12345u;
                // The texture stays within 0 to 119, so none of its samples equals the paper's
                // 200. The fixed seed makes the page the same in each run.
                s[(std::size_t(y) * parts + p) * size + x] = std::int32_t((seed >> 16) % 120u);
            }
    Bytes bytes(s.size() * 4);
    std::memcpy(bytes.data(), s.data(), bytes.size());
    return analysis_test::Image(depths, parts, 0, size, size, 0, false, bytes);
}

std::vector<double> window_of(const Outcome& r) {
    // A result that is not exactly four doubles leaves -1 in all places, which matches no wanted
    // window, so callers need no size check of their own.
    std::vector<double> w(4, -1);
    if (r.rows().size() == 32) std::memcpy(w.data(), r.rows().data(), 32);
    return w;
}

TEST_F(Aicinfo, OneLineInEveryFeedAndItsHeader) {
    analysis_test::Image im = page(256, {8, 8, 8});
    const Outcome r = optest::expect_feeds(optest::Op("aicinfo", optest::Args().flag("tight:")), {im.input()},
                                           [](const Outcome& o) {
                                               EXPECT_EQ(o.outputs[0].lines, 1);
                                               EXPECT_EQ(o.rows().size(), 32u);
                                           });
    // Rows 64..127 and columns 32..127: blocks 16..31 and 8..31.
    const std::vector<double> want = {8 * 4 / 256.0, 16 * 4 / 256.0, 24 * 4 / 256.0, 16 * 4 / 256.0};
    // Exact comparison works here: the values are whole numbers over 256, which doubles hold
    // without rounding. The tight flag keeps the margin out.
    EXPECT_EQ(window_of(r), want);
    optest::RunOptions o;
    o.copy_headers = true;
    const Outcome h = optest::run(optest::Op("aicinfo"), im.input(), 0, o);
    ASSERT_TRUE(h.ok()) << h.message;
    // The copy belongs to h, so h must outlive the checks made through this pointer.
    const QEngHeaderStruct* out = h.outputs[0].copy.get();
    EXPECT_EQ(out->type, QENG_HDR_TYPE_INFO);
    EXPECT_EQ(out->dimCount, 2u);
    EXPECT_EQ(out->dims[0], 1u);
    EXPECT_EQ(out->dims[1], 1u);
    // Line and chunk sizes are all 32 bytes, the four doubles of one window, so a chunk never
    // holds part of one.
    EXPECT_EQ(out->bytesPerLine[0], 32u);
    EXPECT_EQ(out->minimumChunk, 32u);
    EXPECT_EQ(out->preferredChunk, 32u);
    const char* field = QEHdrGetHeaderParam(out->rest, "Info", "field-0");
    ASSERT_NE(field, nullptr);
    EXPECT_STREQ(field, "window:ffff");
}

TEST_F(Aicinfo, EveryAllocationFailure) {
    analysis_test::Image im = page(256, {8});
    // The analysis reports its block map that could not be had as a processing failure.
    const optest::KnownFaults analysis{{"QE-09: Error analyzing image."}};
    const optest::Walk w = optest::walk_allocations(optest::Op("aicinfo"), {im.input()}, 0, analysis);
    EXPECT_TRUE(w.completed);
    // At least one failure must end in the message listed above, or the exception would cover
    // nothing.
    EXPECT_GT(w.known, 0);
    analysis_test::Image bits = page(256, {1});
    EXPECT_TRUE(optest::walk_allocations(optest::Op("aicinfo_binary"), {bits.input()}, 0, analysis).completed);
}

TEST_F(Aicinfo, BinaryCountsPackedPixels) {
    // Content only in the right half of 1-bit lines: read as a byte a pixel, the blocks
    // would lie past the 64 bytes of each line. The density changes along x, so that the
    // blocks' measures spread out and have a knee.
    std::vector<std::int32_t> s(512 * 512, 0);
    std::uint32_t seed = 7;
    for (unsigned y = 100; y < 300; ++y)
        for (unsigned x = 300; x < 480; ++x) {
            seed = seed * 1103515245u + 12345u;
            // The chance of a set pixel is (x % 16) / 16: none at x = 304, 15 in 16 at x = 303.
            s[std::size_t(y) * 512 + x] = (seed >> 16) % 16u < x % 16u ? 1 : 0;
        }
    Bytes bytes(s.size() * 4);
    std::memcpy(bytes.data(), s.data(), bytes.size());
    analysis_test::Image im({1}, 1, 0, 512, 512, 0, false, bytes);
    const Outcome r = optest::expect_feeds(optest::Op("aicinfo_binary", optest::Args().flag("tight:")), {im.input()},
                                           [](const Outcome&) {});
    // The rectangle's edges are multiples of 4, so they fall on block edges (300 is block 75, 100
    // is block 25) and the window fits the content exactly.
    const std::vector<double> want = {300 / 512.0, 100 / 512.0, 180 / 512.0, 200 / 512.0};
    EXPECT_EQ(window_of(r), want);
    // "mapped" is taken and changes nothing.
    const Outcome m = optest::run(optest::Op("aicinfo_binary", optest::Args().flag("tight:").flag("mapped:")), im.input(), 0);
    EXPECT_EQ(window_of(m), want);
    analysis_test::Image blank({1}, 1, 0, 256, 256, 0, false, Bytes(256 * 256 * 4, 0));
    const Outcome b = optest::run(optest::Op("aicinfo_binary"), blank.input(), 0);
    // With no pixel set there is nothing to enclose, and the whole page comes back.
    EXPECT_EQ(window_of(b), (std::vector<double>{0, 0, 1, 1}));
}

TEST_F(Aicinfo, BorderTightAndClipping) {
    analysis_test::Image im = page(256, {8});
    struct Case {
        const char* what;
        bool tight;
        double border;  // given when above 0
        double b;       // the border's share of the window's larger side
    };
    // b is the share expected to take effect, which differs from the argument in two ways: without
    // one it is 0.1, and tight makes it 0 even beside a border.
    const Case cases[] = {
        {"no border argument", false, 0, 0.1},
        {"border 0.25", false, 0.25, 0.25},
        {"tight", true, 0, 0},
        {"tight beside a border", true, 0.7, 0},
        {"border 1.5 clipped at 1", false, 1.5, 1.5},
    };
    // The textured rectangle of page(256): columns 32 to 127, rows 64 to 127.
    const double x = 32 / 256.0, y = 64 / 256.0, w = 96 / 256.0, h = 64 / 256.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        optest::Args args;
        if (c.tight) args.flag("tight:");
        // Passes the address of the value, which must stay in place until the run is over; the
        // array of cases sees to that. A border of 0 means the argument is left out.
        if (c.border > 0) args.raw({reinterpret_cast<QEngWord>("border:f"), reinterpret_cast<QEngWord>(&c.border), 0});
        const Outcome r = optest::run(optest::Op("aicinfo", args), im.input(), 0);
        ASSERT_TRUE(r.ok()) << r.message;
        const double b = c.b * std::max(w, h);
        // The corner is clipped first because the room left for the sides depends on it. Border
        // 0.25: b = 0.25 * 0.375 = 0.09375, corner 0.03125 and 0.15625, sides 0.5625 and 0.4375.
        // Border 1.5: b = 0.5625, so the corner stops at 0 and both sides at 1.
        const double wx = std::max(0.0, x - b), wy = std::max(0.0, y - b);
        const double ww = std::min(w + 2 * b, 1 - wx), wh = std::min(h + 2 * b, 1 - wy);
        const std::vector<double> got = window_of(r);
        EXPECT_NEAR(got[0], wx, 1e-15);
        EXPECT_NEAR(got[1], wy, 1e-15);
        EXPECT_NEAR(got[2], ww, 1e-15);
        EXPECT_NEAR(got[3], wh, 1e-15);
    }
}

TEST_F(Aicinfo, Refusals) {
    struct Case {
        const char* op;
        std::vector<unsigned> depths;
        unsigned width, height;
        int interleave, compression;
        const char* message;
    };
    const Case cases[] = {
        {"aicinfo", {8}, 300, 300, 0, 0, "QE-04: Image must be sized either 256x256 or 512x512."},
        {"aicinfo", {8}, 256, 512, 0, 0, "QE-04: Image must be sized either 256x256 or 512x512."},
        {"aicinfo", {16}, 256, 256, 0, 0, "QE-04: Image must have a bit depth of 8 bits."},
        {"aicinfo_binary", {8}, 256, 256, 0, 0, "QE-04: Image must have a bit depth of 1 bit."},
        {"aicinfo", {8, 8, 16}, 256, 256, 0, 0, "QE-04: All image channels must contain the same bit depth."},
        {"aicinfo_binary", {1, 8}, 256, 256, 0, 0, "QE-04: All image channels must contain the same bit depth."},
        {"aicinfo", {8, 8, 8}, 256, 256, 1, 0, "QE-04: Input image must be scanline interleaved."},
        {"aicinfo", {8}, 256, 256, 0, 6, "QE-04: Input image must be uncompressed."},
        {"aicinfo", {8}, 256, 0, 0, 0, "QE-04: Expected two-dimensional image."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        QEngGenericHeader h = optest::raster(c.depths[0], unsigned(c.depths.size()), c.width, c.height, c.interleave);
        // raster() takes one depth for all channels, so mixed depths such as 8, 8, 16 are put in
        // here, ahead of the call that fills in the byte sizes.
        for (std::size_t k = 0; k < c.depths.size(); ++k) h.bitsPerSample[k] = c.depths[k];
        EXPECT_GE(QEngHeaderFillInBytes(optest::hs(h)), 0);
        h.compression = c.compression;
        // No samples are needed, since the refusal comes from the start of the operation, as the
        // -1 in init shows.
        const Outcome r = optest::run(optest::Op(c.op), optest::Input{optest::hs(h), Bytes()}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
        // Freed only after the run, which is given this header.
        if (h.rest != nullptr) QEHdrFree(h.rest);
    }
    // Line bytes that do not hold the pixels would be read past.
    QEngGenericHeader short_lines = optest::raster(8, 1, 256, 256);
    // 256 pixels of 8 bits need 256 bytes. The rest of the header stays valid, so only this field
    // can cause the refusal.
    short_lines.bytesPerLine[0] = 100;
    const Outcome r = optest::run(optest::Op("aicinfo"), optest::Input{optest::hs(short_lines), Bytes(), 100}, 0);
    EXPECT_EQ(r.message, "QE-04: Line bytes of the input do not hold its pixels.");
    if (short_lines.rest != nullptr) QEHdrFree(short_lines.rest);
    // Two inputs.
    analysis_test::Image a = page(256, {8}), b = page(256, {8});
    // Either page would be accepted alone, so it is their number that is refused.
    const Outcome two = optest::run(optest::Op("aicinfo"), {a.input(), b.input()}, 0);
    EXPECT_EQ(two.message, "QE-120: Requires only one input header.");
}

}  // namespace
