// The JPEG quality estimator against the NumPy model in jpgestimator_model.py: its
// activities (plain, subsampled, fast; RGB to Y, B - Y and R - Y), its ratio and what it
// prints, in every feed (uniform grey at 75 gives 15.0, "compression 15" answers 75, too
// few lines print nothing); every kernel set's ranges and colour conversion; the init
// refusals; the stand-in tables (every known value kept, L rising along its rows, both
// falling with the quality factor, the committed file as its generator writes it); and its
// error against cjpeg's sizes, reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "optest.h"
#include "testsupport.h"
#include "toolkit/analysis/jpgestimator.h"

namespace {

using optest::Bytes;
using optest::Outcome;
namespace je = imgforge::toolkit::analysis::jpgestimator;

// Fixture for the tests that run the whole operation through the engine. The kernel, conversion
// and table tests call the je functions directly and use plain TEST instead.
class JPGEstimator : public optest::EngineTest {};

// What a run prints.
std::string printed(const optest::Op& op, const optest::Input& in, std::size_t feed, Outcome* out = nullptr) {
    // The capture ends before r is checked, because gtest writes its failures to stdout too and a
    // message issued during the capture would land in the returned text.
    testing::internal::CaptureStdout();
    Outcome r = optest::run(op, in, feed);
    const std::string text = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(r.ok()) << r.message;
    // r is moved from here, so this has to stay after the check above.
    if (out != nullptr) *out = std::move(r);
    return text;
}

// The word list holds the address of the caller's variable, not its value, followed by a closing
// 0. The variable must outlive every run that uses the list, and its type must match the name's
// suffix: int for ":i", double for ":f".
optest::Words visual_words(int* v) { return {reinterpret_cast<QEngWord>("visual:i"), reinterpret_cast<QEngWord>(v), 0}; }
optest::Words compression_words(double* c) {
    return {reinterpret_cast<QEngWord>("compression:f"), reinterpret_cast<QEngWord>(c), 0};
}

TEST_F(JPGEstimator, AgainstNumPyModel) {
    const auto cases = optest::model_cases("tests/imgforge/toolkit/analysis/jpgestimator_model.py");
    // An exact count, so that a model that stops early or loses a case fails here instead of
    // passing with fewer comparisons.
    ASSERT_EQ(cases.size(), 16u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        const unsigned parts = unsigned(c.number("parts")), width = unsigned(c.number("width")),
                       lines = unsigned(c.number("lines"));
        // The measure and the ratio on their own.
        je::Coding coding;
        // These settings come from what the model says the coding amounts to (coded_fast,
        // coded_subsampled), not from the flags given to the operation further down. The two are
        // separate fields of the case. Only chrominance is read from the flags themselves.
        coding.image_parts = parts;
        coding.fast = c.number("coded_fast") != 0;
        coding.subsampled = c.number("coded_subsampled") != 0;
        coding.rgb = c.number("rgb") != 0;
        coding.luma_chroma = c.number("luma_chroma") != 0;
        for (const std::string& f : c.list("args")) coding.chrominance |= f == "chrominance";
        je::Meter meter;
        meter.setup(coding, parts, width);
        // The meter takes one group of block rows at a time, each line holding its parts one after
        // another. With 8 block rows, 3 parts and a width of 40 a group is 8 * 3 * 40 = 960 bytes.
        const std::size_t row = std::size_t(je::block_rows(coding)) * parts * width;
        const Bytes& samples = c.bytes("samples");
        Bytes scratch(row);
        // Only full groups are measured: lines left over at the bottom are dropped, and a page
        // shorter than one group is never measured at all.
        for (std::size_t at = 0; at + row <= samples.size(); at += row) meter.measure(samples.data() + at, scratch.data());
        const std::vector<long> want = c.numbers("activities");
        int got[4];
        // All four slots are compared whatever the number of parts, so a part that is not measured
        // must read as the model's value for it as well.
        for (unsigned k = 0; k < 4; ++k) {
            got[k] = meter.activity(k);
            EXPECT_EQ(got[k], want[k]) << "part " << k;
        }
        // A visual of 0 marks a case that does not give the argument. The ratio is then asked for
        // at 10, the lowest factor the init accepts.
        const int q = c.number("visual") != 0 ? int(c.number("visual")) : 10;
        EXPECT_DOUBLE_EQ(je::JPGEstimateRatio(coding, got, q), std::stod(c.at("ratio")));

        // The operation, in every feed.
        QEngGenericHeader h = optest::raster(8, parts, width, lines);
        h.photometry = int(c.number("photometry"));
        // Both variables are declared outside the feed loop because args keeps their addresses and
        // is used again for each feed.
        int visual = int(c.number("visual"));
        double compression = c.at("compression").empty() ? 0 : std::stod(c.at("compression"));
        optest::Args args;
        if (visual != 0) args.raw(visual_words(&visual));
        if (!c.at("compression").empty()) args.raw(compression_words(&compression));
        // Any flag that is neither fast nor subsampling is passed as chrominance, so a new flag in
        // the model needs its own branch here.
        for (const std::string& f : c.list("args"))
            args.flag(f == "fast" ? "fast:" : f == "subsampling" ? "subsampling:" : "chrominance:");
        const std::string want_text(c.bytes("text").begin(), c.bytes("text").end());
        // How the lines are split between calls must not show in the result: every feed is held to
        // the same text.
        for (std::size_t feed : optest::feeds(lines)) {
            SCOPED_TRACE(optest::feed_name(feed));
            EXPECT_EQ(printed(optest::Op("jpgestimator", args), optest::Input{optest::hs(h), c.bytes("samples")}, feed),
                      want_text);
        }
        // These pins test the model's text, to which the operation has just been held. Without
        // them a mistake made alike in the model and in the operation would go unseen.
        if (c.name() == "uniform grey") {
            EXPECT_EQ(want_text, "Estimated Compression Ratio: 15.0\n");
        } else if (c.name() == "uniform grey, compression 15") {
            EXPECT_EQ(want_text, "Visual Quality Factor: 75\n");
        } else if (c.name() == "fewer than 8 lines") {
            EXPECT_EQ(want_text, "");
        } else if (c.name() == "CMYK fast") {
            // Of the four CMYK parts only the first has an activity in this case; the other three
            // must stay 0.
            EXPECT_EQ(c.numbers("activities"), (std::vector<long>{234, 0, 0, 0}));
        }
    }
}

// Every RGB triple, against the formulas in doubles (the conversion decides in integers
// where it can), by every kernel set this processor runs.
TEST(JPGEstimatorConversion, EveryColourAsTheFormulasRoundIt) {
    // The cast cuts towards zero, so negative values do not go to the nearest integer: for RGB 10,
    // 0, 0 the blue difference is -3.0, which becomes -2.5 and then -2. The kernels must reproduce
    // this, not ordinary rounding.
    const auto rounded = [](double v) { return int(v + 0.5); };
    Bytes r(4096), g(4096), b(4096), y(4096), cb(4096), cr(4096), fy(4096);
    for (const je::Kernels* set : je::usable_kernels()) {
        SCOPED_TRACE(set == &je::plain_kernels() ? "plain kernels" : "vector kernels");
        long wrong = 0;
        // Each pass covers 16 successive red and green pairs with all 256 blues, so 4096 passes of
        // 4096 pixels reach all 16,777,216 colours once. For rg 0x1230 and k 0x345 the pair is
        // 0x1233, giving red 0x12, green 0x33 and blue 0x45.
        for (int rg = 0; rg < 65536; rg += 16) {
            for (int k = 0; k < 4096; ++k) {
                r[std::size_t(k)] = static_cast<unsigned char>((rg + k / 256) >> 8);
                g[std::size_t(k)] = static_cast<unsigned char>((rg + k / 256) & 0xFF);
                b[std::size_t(k)] = static_cast<unsigned char>(k & 0xFF);
            }
            // In two calls, 4093 and 3 pixels, so that pixels take a line's tail path too.
            for (std::size_t at : {std::size_t(0), std::size_t(4093)}) {
                const std::size_t n = at == 0 ? 4093 : 3;
                // The first call makes all three outputs; the second asks for luma alone and
                // passes null for the others. Both must give the same luma, which is why fy is
                // kept apart from y.
                set->luma_chroma(&r[at], &g[at], &b[at], &y[at], &cb[at], &cr[at], n, false);
                set->luma_chroma(&r[at], &g[at], &b[at], &fy[at], nullptr, nullptr, n, true);
            }
            for (std::size_t k = 0; k < 4096; ++k) {
                const double R = r[k], G = g[k], B = b[k];
                const int want_y = rounded(0.3 * R + 0.586 * G + 0.114 * B);
                // The differences run from about -226 to 226, more than a byte holds, so they are
                // kept modulo 256: -2 is stored as 254, and 226 and -30 share a byte.
                const int want_cb = rounded(0.886 * B - 0.586 * G - 0.3 * R) & 0xFF;
                const int want_cr = rounded(0.7 * R - 0.586 * G - 0.114 * B) & 0xFF;
                if (y[k] != want_y || fy[k] != want_y || cb[k] != want_cb || cr[k] != want_cr) {
                    // Every wrong colour is counted but only the first five are printed, since a
                    // broken kernel could otherwise report millions.
                    if (++wrong <= 5)
                        ADD_FAILURE() << "RGB " << R << " " << G << " " << B << ": " << int(y[k]) << " " << int(cb[k]) << " "
                                      << int(cr[k]) << " against " << want_y << " " << want_cb << " " << want_cr;
                }
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

// Every kernel set this processor runs, on block counts around each vector step and past
// a plain group, against the ranges as defined (and so against the plain set). Samples
// are random with some blocks flat and some spanning 0 .. 255; the halved flat ones are four
// 255s to a sample.
TEST(JPGEstimatorKernels, EveryPathGivesTheDefinedRanges) {
    // A fixed seed, so that a failing block count fails again with the same samples.
    std::mt19937 random(7);
    for (std::size_t blocks : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(4), std::size_t(5),
                               std::size_t(7), std::size_t(9), std::size_t(33), std::size_t(70)}) {
        for (bool halved : {false, true}) {
            SCOPED_TRACE(std::to_string(blocks) + (halved ? " halved blocks" : " blocks"));
            // The stride is three bytes wider than the blocks, so a kernel that steps by the
            // width, or reads the padding as samples, gets other ranges.
            const std::size_t width = (halved ? 16 : 8) * blocks, stride = width + 3, lines = halved ? 16 : 8;
            Bytes s(lines * stride);
            for (auto& v : s) v = static_cast<unsigned char>(random());
            for (std::size_t y = 0; y < lines; ++y)
                for (std::size_t x = 0; x < width; ++x) {
                    const std::size_t block = x / (halved ? 16 : 8);
                    // In the halved case four 255s add up to 1020, and 1022 with the rounding
                    // term, which does not fit in 8 bits; the sample must still come out as 255
                    // and the range as 0.
                    if (block % 3 == 1) s[y * stride + x] = 255;                       // flat
                    const std::size_t f = halved ? 2 : 1;  // lines to a sample
                    // The first sample row is 0 and the second 255. Halved blocks need two lines
                    // for each, so that averaging cannot mix the two values and shrink the span.
                    if (block % 3 == 2 && y < 2 * f) s[y * stride + x] = y < f ? 0 : 255;  // full span
                }
            // The reference sample: a halved one is the mean of a 2 x 2 square with halves rounded
            // up, so 0, 0, 1, 1 gives (2 + 2) / 4 = 1.
            const auto sample = [&](std::size_t y, std::size_t x) -> int {
                if (!halved) return s[y * stride + x];
                const unsigned char* a = &s[2 * y * stride + 2 * x];
                return (a[0] + a[1] + a[stride] + a[stride + 1] + 2) / 4;
            };
            Bytes want(blocks);
            for (std::size_t c = 0; c < blocks; ++c) {
                int lo = 255, hi = 0;
                for (std::size_t y = 0; y < 8; ++y)
                    for (std::size_t x = 8 * c; x < 8 * c + 8; ++x) {
                        lo = std::min(lo, sample(y, x));
                        hi = std::max(hi, sample(y, x));
                    }
                want[c] = static_cast<unsigned char>(hi - lo);
            }
            // Checks the reference itself on the flat and the full-span block. Block 2 exists only
            // from three blocks up, so smaller counts would index past the end.
            if (blocks > 2) {
                EXPECT_EQ(std::vector<int>({want[1], want[2]}), std::vector<int>({0, 255}));
            }
            const auto& sets = je::usable_kernels();
            ASSERT_EQ(sets.front(), &je::plain_kernels());
            for (std::size_t k = 0; k < sets.size(); ++k) {
                SCOPED_TRACE("kernel set " + std::to_string(k));
                // One extra byte holds a marker that must survive, which catches a vector store
                // running over the end of the output.
                Bytes got(blocks + 1, 0xEE);
                (halved ? sets[k]->halved_ranges : sets[k]->ranges)(s.data(), stride, blocks, got.data());
                EXPECT_EQ(Bytes(got.begin(), got.begin() + std::ptrdiff_t(blocks)), want);
                EXPECT_EQ(got[blocks], 0xEE) << "written past the blocks";
            }
        }
    }
}

TEST_F(JPGEstimator, InitRefusals) {
    struct Refusal {
        const char* what;
        unsigned parts, depth;
        // 0 leaves the visual argument out, and a negative compression leaves that one out. A
        // compression of 0 is passed on, since it is itself a refused value.
        int visual;
        double compression;
        // Bad argument values end the init with 0, unsuitable input headers with -1.
        int result;
        const char* message;
    };
    const Refusal cases[] = {
        {"visual 5", 1, 8, 5, -1, 0, "QE-02: Quality factor must be between 10 and 100"},
        {"visual 101", 1, 8, 101, -1, 0, "QE-02: Quality factor must be between 10 and 100"},
        {"compression 0", 1, 8, 0, 0, 0, "QE-02: Compression factor must not equal zero"},
        {"two parts", 2, 8, 0, -1, -1, "QE-04: QEngJPGEstimator:  unknown color space."},
        {"five parts", 5, 8, 0, -1, -1, "QE-04: QEngJPGEstimator:  unknown color space."},
        {"16 bits", 1, 16, 0, -1, -1, "QE-04: QEngJPGEstimator: Input must be 8 bpp."},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader h = optest::raster(c.depth, c.parts, 16, 8);
        int visual = c.visual;
        double compression = c.compression;
        optest::Args args;
        if (visual != 0) args.raw(visual_words(&visual));
        if (compression >= 0) args.raw(compression_words(&compression));
        // No rows are supplied: each case is expected to end in the init, before any samples are
        // needed.
        const Outcome r = optest::run(optest::Op("jpgestimator", args), optest::Input{optest::hs(h), Bytes()}, 0);
        EXPECT_EQ(r.init, c.result);
        EXPECT_EQ(r.message, c.message);
    }
    const Outcome none = optest::run(optest::Op("jpgestimator"), std::vector<optest::Input>{}, 0);
    EXPECT_EQ(none.message, "QE-120: QEngJPGEstimator:  Expected 1 headers but got 0.");
}

TEST(JPGEstimatorTables, HoldTheKnownRowsAndTheirOrder) {
    struct Known {
        bool luminance;
        int q;
        // The opening and closing entries of one row; the columns between them are not pinned
        // here.
        std::vector<int> first, last;
    };
    const Known known[] = {
        {true, 10, {87, 88, 89, 90, 91, 92, 92, 93, 94, 95}, {230, 233, 235, 237, 240, 242}},
        {true, 50, {39, 39, 40, 40, 41, 41, 42, 43, 43, 44}, {145, 147, 149, 151, 152, 154}},
        {true, 75, {16, 17, 17, 17, 18, 18, 19, 19, 19, 20}, {85, 86, 88, 89, 90}},
        {true, 100, {5, 5, 5, 5, 5, 6, 6, 6, 6, 6}, {15, 16, 16, 16, 16, 16, 16}},
        {false, 10, {233, 229, 225, 221, 217, 213, 210, 207, 205, 202}, {234, 239, 244, 250, 255}},
        {false, 75, {138, 135, 132, 129, 127, 125, 123, 122, 121, 120}, {198, 205, 213, 220, 228}},
        {false, 100, {5, 5, 5, 5, 6, 6, 6, 6, 6, 6}, {19, 20, 21, 22, 22}},
    };
    for (const Known& k : known) {
        SCOPED_TRACE(std::string(k.luminance ? "L" : "C") + " q " + std::to_string(k.q));
        const int first = k.luminance ? je::luminance_first : je::chrominance_first;
        const int columns = k.luminance ? je::luminance_columns : je::chrominance_columns;
        // Takes a column counted from 0 and adds the table's first activity, because the lookup
        // functions are indexed by activity and not by column.
        const auto entry = [&](int col) {
            return k.luminance ? je::luminance_entry(k.q, first + col) : je::chrominance_entry(k.q, first + col);
        };
        for (std::size_t c = 0; c < k.first.size(); ++c) EXPECT_EQ(entry(int(c)), k.first[c]) << "column " << c;
        for (std::size_t c = 0; c < k.last.size(); ++c)
            EXPECT_EQ(entry(columns - int(k.last.size()) + int(c)), k.last[c]) << "column from the end " << c;
    }
    // Only q 75 ends its luminance row in 90: "compression 15" on a flat page answers 75.
    for (int q = 10; q <= 100; ++q) EXPECT_EQ(je::luminance_entry(q, 256) == 90, q == 75) << q;
    for (int q = 10; q <= 100; ++q) {
        // Only luminance is checked along its row. Chrominance does not rise throughout: at q 10
        // it starts at 233, falls to 202 and ends at 255.
        for (int a = 141; a < 240; ++a) EXPECT_LE(je::luminance_entry(q, a - 1), je::luminance_entry(q, a)) << q << " " << a;
        // 10 is the lowest factor, so it has no row before it to compare with.
        if (q == 10) continue;
        for (int a = 140; a < 240; ++a) EXPECT_LE(je::luminance_entry(q, a), je::luminance_entry(q - 1, a)) << q << " " << a;
        for (int a = 220; a < 260; ++a) EXPECT_LE(je::chrominance_entry(q, a), je::chrominance_entry(q - 1, a)) << q << " " << a;
    }
    // Limited to the columns: below the first and past the last.
    EXPECT_EQ(je::luminance_entry(75, 0), 16);
    // 22 is the last entry of the q 100 chrominance row, as 16 above is the first of the q 75
    // luminance row: an activity outside the columns takes the nearest end.
    EXPECT_EQ(je::chrominance_entry(100, 999), 22);
}

TEST(JPGEstimatorTables, CommittedFileIsWhatItsGeneratorWrites) {
    testsupport::TempDir dir;
    const auto src = testsupport::source_dir() / "imgforge/toolkit/analysis";
    const std::string out = (dir / "tables.inc").string();
    // The generator writes to a temporary directory, so the committed file is left alone. A change
    // to the generator must be committed together with its new output, and a hand edit of the
    // table fails the comparison.
    ASSERT_EQ(testsupport::run(testsupport::python() + " " + (src / "jpgestimator_tables.py").string() + " " + out), 0);
    EXPECT_EQ(testsupport::read_file(out), testsupport::read_file(src / "jpgestimator_tables.inc"));
}

TEST_F(JPGEstimator, AllocationFailures) {
    QEngGenericHeader h = optest::raster(8, 3, 40, 20);
    h.photometry = 2;
    Bytes rows(optest::line_bytes(h) * 20);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<unsigned char>(i * 37);
    // Runs that get through print their estimate; the capture keeps that out of the test log, and
    // the text is thrown away.
    testing::internal::CaptureStdout();
    const optest::Walk w =
        optest::walk_allocations(optest::Op("jpgestimator", optest::Args().flag("subsampling:")), {optest::Input{optest::hs(h), rows}}, 7);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(w.completed);
}

// ---- against cjpeg ----

struct Page {
    std::string name;
    int width = 0, height = 0, channels = 0;
    Bytes pixels;  // pixel interleaved
};

bool read_pnm(const std::string& file, Page& p) {
    std::ifstream in(file, std::ios::binary);
    std::string magic;
    int maxval = 0;
    in >> magic >> p.width >> p.height >> maxval;
    // Takes the single whitespace byte that ends the header. Left in place, it would become the
    // first sample and shift the whole page by one byte.
    in.get();
    // Only binary grey or RGB with one byte per sample is accepted. A comment in the header makes
    // a number fail to parse and is refused here too.
    if (!in || (magic != "P5" && magic != "P6") || maxval != 255) return false;
    p.channels = magic == "P5" ? 1 : 3;
    p.pixels.resize(std::size_t(p.width) * p.height * p.channels);
    in.read(reinterpret_cast<char*>(p.pixels.data()), std::streamsize(p.pixels.size()));
    // A file with too few samples makes the read fail, so a truncated page returns false although
    // p has already been changed.
    return bool(in);
}

void write_pnm(const std::string& file, const Page& p) {
    std::ofstream out(file, std::ios::binary);
    out << (p.channels == 1 ? "P5" : "P6") << "\n" << p.width << " " << p.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(p.pixels.data()), std::streamsize(p.pixels.size()));
}

// A page of text-like strokes on white and one of smooth shading with noise.
std::vector<Page> generated_pages() {
    std::vector<Page> pages(2);
    std::uint32_t seed = 211;
    // Arithmetic modulo 2^32 with a fixed start gives the same pages on every run. Callers use the
    // top bits, as the low bits of such a generator repeat quickly. Both pages draw from one
    // sequence, so changing the text page also changes the noise of the shading page.
    const auto next = [&]() { return seed = seed * 1664525u + 1013904223u; };
    for (int k = 0; k < 2; ++k) {
        Page& p = pages[std::size_t(k)];
        p.name = k == 0 ? "generated text" : "generated shading";
        p.width = 800;
        p.height = 600;
        p.channels = 1;
        p.pixels.assign(800 * 600, 255);
        for (int y = 0; y < 600; ++y)
            for (int x = 0; x < 800; ++x) {
                unsigned char& v = p.pixels[std::size_t(y) * 800 + std::size_t(x)];
                if (k == 0) {
                    // Each 24-line row has 14 lines of ink, in cells 7 pixels wide with every
                    // fifth left blank; the blank moves one cell per row.
                    const bool line = (y % 24) < 14 && (x / 7 + y / 24) % 5 != 0;
                    // The top byte is below 90 in about 35 of 100 draws, and a number is drawn
                    // only inside a text line.
                    if (line && (next() >> 24) < 90) v = 20;
                } else {
                    // The shading lies between 38 and 218 and the noise between -4 and 3, so
                    // values stay within 34 to 221; the clamp matters only if either is made
                    // larger.
                    v = static_cast<unsigned char>(std::clamp(int(128 + 90 * std::sin(x / 60.0) * std::cos(y / 45.0)) +
                                                                  int(next() >> 29) - 4,
                                                              0, 255));
                }
            }
    }
    return pages;
}

// The operation's estimate for a page at quality q.
double estimate(const Page& p, int q) {
    const unsigned parts = unsigned(p.channels);
    QEngGenericHeader h = optest::raster(8, parts, unsigned(p.width), unsigned(p.height));
    h.photometry = parts == 3 ? 2 : 1;
    Bytes rows(p.pixels.size());
    for (int y = 0; y < p.height; ++y)
        for (unsigned k = 0; k < parts; ++k)
            for (int x = 0; x < p.width; ++x)
                rows[(std::size_t(y) * parts + k) * std::size_t(p.width) + std::size_t(x)] =
                    p.pixels[(std::size_t(y) * std::size_t(p.width) + std::size_t(x)) * parts + k];
    int visual = q;
    optest::Args args(visual_words(&visual));
    // cjpeg halves both chroma parts of a colour page.
    if (parts == 3) args.flag("subsampling:");
    const std::string text = printed(optest::Op("jpgestimator", args), optest::Input{optest::hs(h), rows}, 0);
    double ratio = 0;
    // The ratio is read back from the printed text, so it has only the decimals printed. 0 stands
    // for text that does not parse, and the caller asserts against it.
    return std::sscanf(text.c_str(), "Estimated Compression Ratio: %lf", &ratio) == 1 ? ratio : 0;
}

TEST_F(JPGEstimator, ErrorAgainstCjpegIsReported) {
    IMGF_REQUIRE_JUDGE("cjpeg");
    IMGF_REQUIRE_JUDGE("djpeg");
    testsupport::TempDir dir;
    std::vector<Page> pages = generated_pages();
    if (!testsupport::corpus_dir().empty())
        for (const char* name : {"w91frag.jpg", "lucasta.047.jpg", "1555.007.jpg"}) {
            // One file name serves all corpus pages in turn; each is read into memory before the
            // next overwrites it.
            const std::string pnm = (dir / "corpus.pnm").string();
            ASSERT_EQ(testsupport::run("djpeg -pnm -outfile " + pnm + " " + (testsupport::corpus_dir() / name).string()), 0);
            Page p;
            p.name = name;
            ASSERT_TRUE(read_pnm(pnm, p)) << name;
            pages.push_back(std::move(p));
        }
    double all = 0;
    int count = 0;
    std::ostringstream table;
    for (const Page& p : pages) {
        const std::string pnm = (dir / "page.pnm").string(), jpg = (dir / "page.jpg").string();
        write_pnm(pnm, p);
        table << p.name << ":";
        for (int q : {25, 50, 75, 90}) {
            ASSERT_EQ(testsupport::run("cjpeg -quality " + std::to_string(q) + " -outfile " + jpg + " " + pnm), 0);
            // The size of the whole file, with its headers and tables, so the actual ratio is a
            // little lower than that of the coded data alone.
            const double coded = double(testsupport::read_file(jpg).size());
            ASSERT_GT(coded, 0);
            // Raw sample bytes over file bytes: a generated page has 480000, so a 32000-byte file
            // would give 15.
            const double actual = double(p.pixels.size()) / coded, est = estimate(p, q);
            ASSERT_GT(est, 0) << p.name << " q " << q;
            // Relative to cjpeg's ratio, so an estimate of 15 against an actual 12 counts as 0.25,
            // whichever direction it errs in.
            const double err = std::fabs(est - actual) / actual;
            all += err;
            ++count;
            table << " q" << q << " " << est << "/" << actual;
        }
        table << "\n";
    }
    // The two generated pages at four qualities give at least 8 codings, so count is not 0 even
    // without a corpus.
    const double mean = all / count;
    RecordProperty("mean_relative_error", std::to_string(mean));
    std::cout << "jpgestimator against cjpeg (estimated/actual ratio):\n"
              << table.str() << "mean relative error " << mean << " over " << count << " codings\n";
    // No limit is set on the error: a poor estimate shows in the printed table and the recorded
    // property but does not fail the test.
    EXPECT_TRUE(std::isfinite(mean));
}

}  // namespace
