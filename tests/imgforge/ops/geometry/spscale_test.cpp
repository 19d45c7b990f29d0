// spscale through the operation test kit: 8 and 16 bits, every interpolator, each axis
// enlarged and reduced, reductions past the bin count, against the NumPy model of the scale
// library (spscale_model.py), each fed whole, by 1, 7 and odd line counts; linear
// enlargement against SciPy; the description's cases; a 16-bit page past 8191 pixels;
// chunks whose buffers are spoilt after each call; user weight files; refusals and the
// allocation walk.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "optest.h"
#include "qeng_color.h"
#include "scale_testing.h"
#include "testsupport.h"

namespace {

using namespace optest;
using scaletest::reals;

// One sample arrangement of the test image. For the scanline layouts the part counts must add up
// to channels, as 1 + 1 + 1 = 3 does in the last one. The index of a channel then tells which part
// it is, and the sizes test relies on that when it treats channel 2 as the extra part.
struct Layout {
    const char* what;
    unsigned channels;
    bool pixel;
    unsigned image, mask, extra;  // scanline part counts
    unsigned align;
};
const Layout layouts[] = {
    {"grey", 1, false, 1, 0, 0, 0},
    {"three samples a pixel", 3, true, 3, 0, 0, 0},
    {"image + mask + extra, aligned to 4", 3, false, 1, 1, 1, 4},
};

// An interpolation option of the operation beside the number that names the same method to the
// model. The two must stay paired, since the flag drives the engine and the code drives the
// reference.
struct Interp {
    const char* flag;  // null: none
    int code;
};
// The wizard entry is not a plain flag: its option takes a file path, so the sizes test handles
// code 7 before it looks at flag.
const Interp interps[] = {{nullptr, 0}, {"sharp:", 1}, {"cosine:", 2}, {"linear:", 3},
                          {"soft:", 4}, {"average:", 6}, {"wizard:s", 7}};

// One way to ask for an output size. The mode decides which fields count: 0 reads fx, 1 reads fx
// and fy, 2 and 3 read a and b, and the unused ones stay zero.
struct Request {
    const char* what;
    int mode;  // 0 factor, 1 two factors, 2 window, 3 exact size
    double fx, fy;
    int a, b;
    bool less, greater;
};
// The page scaled by these is 41 x 23. "past the bins" takes 1 / 0.02 = 50 columns and 1 / 0.03 =
// 33 rows to one output sample, more than the 32 bins of the largest table used here. Its sides
// come to 0.82 and 0.69 before rounding, so it covers a result of less than a pixel too.
const Request requests[] = {
    {"enlarge both", 1, 2.5, 1.75, 0, 0, false, false},
    {"reduce both", 1, 0.4, 0.3, 0, 0, false, false},
    {"x grows, y shrinks", 1, 3, 0.5, 0, 0, false, false},
    {"x shrinks, y grows", 1, 0.6, 2, 0, 0, false, false},
    {"same width", 1, 1, 0.7, 0, 0, false, false},
    {"past the bins", 1, 0.02, 0.03, 0, 0, false, false},
    {"factor", 0, 1.3, 0, 0, 0, false, false},
    {"window 30 30", 2, 0, 0, 30, 30, false, false},
    {"window 200 0 lessthan", 2, 0, 0, 200, 0, true, false},
    {"awindow 7 90", 3, 0, 0, 7, 90, false, false},
};

// A weight file of e values for bins 0 .. e - 1: bin r leaves 1 - r / e to the left sample,
// bent a little, so it differs from the linear shape.
std::string weight_file(const testsupport::TempDir& dir, unsigned e, std::vector<long>& weights) {
    const std::string path = (dir / ("weights" + std::to_string(e))).string();
    std::ofstream f(path);
    weights.clear();
    for (unsigned r = 0; r < e; ++r) {
        // With e = 8, bin 4 gets 1024 * 0.5^1.3 = 416 where the linear shape would have 512. An
        // engine that ignored the file and fell back on linear weights would therefore differ from
        // the model.
        const long v = std::lround(1024.0 * std::pow(1.0 - double(r) / e, 1.3));
        // Values are parted by spaces and, after every fifth, by a line end, so the reader has to
        // carry on across lines.
        f << v << (r % 5 == 4 ? "\n" : " ");
        // Bin 0 is left out of the list for the model although the file holds it: weights has e -
        // 1 entries, the file e. Bin 0 is 1024, the whole weight on the left sample.
        if (r > 0) weights.push_back(v);
    }
    // The stream closes as f leaves scope, so the values are on disk before a caller can open the
    // path.
    return path;
}

QEngGenericHeader header_of(unsigned bits, const Layout& l, unsigned width, unsigned height) {
    QEngGenericHeader h = l.pixel ? raster(bits, l.channels, width, height, QENG_INTERLEAVE_PIXEL, l.align)
                                  : raster(bits, l.channels, width, height, QENG_INTERLEAVE_SCANLINE, l.align);
    // The part counts are set after raster() has built the header, so they replace whatever it put
    // there.
    h.imageParts = l.image;
    h.maskParts = l.mask;
    h.extraParts = l.extra;
    return h;
}

// Turns a request into the engine's options, while case_of hands the same request to the model as
// numbers. A new mode has to be added here and in the model alike, or the two sides will scale to
// different sizes.
Args request_args(const Request& r) {
    Args a;
    switch (r.mode) {
        case 0: a.raw(reals("factor:f", {r.fx})); break;
        case 1: a.raw(reals("afactor:ff", {r.fx, r.fy})); break;
        case 2: a.ints("window:ii", {r.a, r.b}); break;
        default: a.ints("awindow:ii", {r.a, r.b}); break;
    }
    if (r.less) a.flag("lessthan:");
    if (r.greater) a.flag("greaterthan:");
    return a;
}

// The engine's half of a case. The header is held by value because the one it is copied from is
// local to the loop that builds the cases, and the runs start only after that loop has ended.
struct ScaleRun {
    QEngGenericHeader header;
    Args args;
};

// Writes down all the model needs to repeat the engine's run. The nearest list has an entry for
// each channel and marks those to be sampled whatever interp says.
Case case_of(const std::string& name, unsigned bits, const Layout& l, const QEngGenericHeader& h, const Request& r,
             int interp, unsigned bins, const std::vector<bool>& nearest, const std::vector<long>& weights,
             const Bytes& in) {
    Case c;
    c.set("name", name);
    c.set("bits", long(bits));
    c.set("channels", long(l.channels));
    c.set("pixel", long(l.pixel));
    c.set("width", long(h.dims[0]));
    c.set("height", long(h.dims[1]));
    c.set("align", long(l.align));
    std::vector<long> bpl;
    // Pixel interleave has a single line length for all channels together; scanline interleave has
    // one for each channel.
    for (unsigned p = 0; p < (l.pixel ? 1 : l.channels); ++p) bpl.push_back(long(h.bytesPerLine[p]));
    c.set("in_bpl", bpl);
    std::vector<long> near;
    for (bool b : nearest) near.push_back(b);
    c.set("nearest", near);
    c.set("interp", long(interp));
    c.set("bins", long(bins));
    // Without user weights a single 0 stands in, so the list is never empty.
    c.set("weights", weights.empty() ? std::vector<long>{0} : weights);
    c.set("mode", long(r.mode));
    // std::to_string keeps six decimals: 0.02 goes out as 0.020000. A factor with more decimals
    // would reach the model rounded, and the comparison would then be between two different
    // scales.
    c.set("fx", std::to_string(r.fx));
    c.set("fy", std::to_string(r.fy));
    c.set("a", long(r.a));
    c.set("b", long(r.b));
    c.set("less", long(r.less));
    c.set("greater", long(r.greater));
    c.put("in", in);
    return c;
}

// Judges all cases in one run of the script. Callers pair results with their own lists by index,
// so the script must keep the order, and they check the count before indexing.
std::vector<Case> run_model_on(const std::vector<Case>& cases) {
    testsupport::TempDir dir;
    write_cases(dir / "cases", cases);
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed script is only
    // recorded here; the callers' check of the result count stops the test.
    EXPECT_TRUE(run_model(model_path("tests/imgforge/ops/geometry/spscale_model.py"),
                          (dir / "cases").string() + " " + (dir / "out").string()));
    return read_cases(dir / "out");
}

class SPScale : public EngineTest {};

// Works in two passes: the first builds every case along with its engine arguments, the second
// runs the engine on each and compares it with the model's answer. Adding or removing a request,
// interpolator or layout shifts seed for all later cases, and with it their data, their omega flag
// and which pairings run.
TEST_F(SPScale, InterpolatorsAndSizesAgainstTheLibraryModel) {
    testsupport::TempDir dir;
    std::vector<Case> cases;
    std::vector<ScaleRun> runs;
    unsigned seed = 0;
    for (unsigned bits : {8u, 16u})
        for (const Layout& l : layouts)
            for (const Interp& ip : interps)
                for (const Request& r : requests) {
                    // Not every pairing: each interpolator meets every request on grey, the
                    // other layouts meet every request with linear and a rotating other one.
                    if (l.channels > 1 && ip.code != 3 && (seed % 7) != unsigned(ip.code)) {
                        // The seed advances for skipped pairings too, which keeps the rotation
                        // moving. On 8 bits grey uses up seeds 0 to 69, so the nearest
                        // interpolator meets the second layout at 70 to 79 and runs at 70 and 77,
                        // the multiples of 7: the first and the eighth request.
                        ++seed;
                        continue;
                    }
                    ++seed;
                    // 16-bit tables are 128 KB a bin: fewer bins keep the runs short.
                    const unsigned bins = (ip.code == 3 && r.mode == 1 ? 16u : 32u) / (bits == 16 ? 4 : 1);
                    // The odd width matters for the aligned layout: neither 41 bytes nor 82 fill a
                    // multiple of 4, so its lines need padding.
                    QEngGenericHeader h = header_of(bits, l, 41, 23);
                    Args a = request_args(r);
                    std::vector<long> weights;
                    // Cases with equal bins rewrite the same file, which does no harm as the
                    // content depends on bins alone. The files are read in the second pass, so dir
                    // has to outlive both loops.
                    if (ip.code == 7) a.text("wizard:s", weight_file(dir, bins, weights));
                    else if (ip.flag != nullptr) a.flag(ip.flag);
                    // At 32 the option is left out, so these cases also hold the engine's default
                    // bin count to the model's 32.
                    if (bins != 32) a.ints("bins:i", {int(bins)});
                    const bool omega = (seed % 2) == 0;
                    if (omega) a.flag("omega:");
                    std::vector<bool> nearest;
                    // Channel 2 exists outside pixel interleave only in the layout with an extra
                    // part. That part is sampled unless omega asks for it to be interpolated like
                    // the others.
                    for (unsigned ch = 0; ch < l.channels; ++ch)
                        nearest.push_back(l.pixel ? false : ch == 2 && !omega);
                    const Bytes in = scaletest::random_bytes(line_bytes(h) * 23, seed);
                    cases.push_back(case_of(std::to_string(bits) + " bits, " + l.what + ", " +
                                                (ip.flag ? ip.flag : "nearest") + ", " + r.what +
                                                (omega ? ", omega" : ""),
                                            bits, l, h, r, ip.code, bins, nearest, weights, in));
                    runs.push_back(ScaleRun{h, a});
                }
    const std::vector<Case> judged = run_model_on(cases);
    ASSERT_EQ(judged.size(), cases.size());
    for (std::size_t k = 0; k < judged.size(); ++k) {
        const Case& c = judged[k];
        SCOPED_TRACE(c.name());
        // The input comes from the model's reply rather than from a list kept here, so the script
        // has to hand "in" back beside "out".
        const Outcome o = expect_feeds(Op("spscale", runs[k].args), {Input{hs(runs[k].header), c.bytes("in")}},
                                       c.bytes("out"));
        ASSERT_TRUE(o.ok()) << o.message;
        EXPECT_EQ(long(o.header().dims[0]), c.number("out_w"));
        EXPECT_EQ(long(o.header().dims[1]), c.number("out_h"));
        const std::vector<long> bpl = c.numbers("out_bpl");
        for (std::size_t s = 0; s < bpl.size(); ++s) EXPECT_EQ(long(o.header().bytesPerLine[s]), bpl[s]);
        EXPECT_TRUE(o.outputs[0].ended);
    }
}

// Build-map images are sampled, never interpolated.
TEST_F(SPScale, BuildMapImagesAreSampled) {
    QEngGenericHeader h = raster(8, 1, 33, 17);
    h.photometry = QENG_COLOR_BUILD_MAP;
    const Bytes in = scaletest::random_bytes(33 * 17, 4);
    const Request r = {"", 1, 2.2, 1.6, 0, 0, false, false};
    // The model is told to sample the channel while the engine gets "linear:", so they agree only
    // if the photometry outweighs the flag.
    std::vector<Case> cases = {case_of("build map, linear", 8, layouts[0], h, r, 3, 32, {true}, {}, in)};
    const std::vector<Case> judged = run_model_on(cases);
    ASSERT_EQ(judged.size(), 1u);
    Args a = request_args(r);
    a.flag("linear:");
    const Outcome o = expect_feeds(Op("spscale", a), {Input{hs(h), in}}, judged[0].bytes("out"));
    EXPECT_TRUE(o.ok()) << o.message;
}

// Linear enlargement of a smooth 8-bit page stays within 255/64 of SciPy's order-1 zoom
// at the same sample positions.
TEST_F(SPScale, LinearEnlargementMatchesSciPy) {
    struct Grow {
        unsigned width, height;
        double fx, fy;
    } grows[] = {{40, 30, 2, 2}, {37, 23, 3, 1.5}, {64, 16, 1.25, 4}};
    std::vector<Case> cases;
    std::vector<QEngGenericHeader> headers;
    for (const Grow& g : grows) {
        QEngGenericHeader h = raster(8, 1, g.width, g.height);
        Bytes in(std::size_t{g.width} * g.height);
        // The values stay between 7.5 and 247.5, so the cast to a byte cannot wrap and put a false
        // edge into the smooth page.
        for (unsigned y = 0; y < g.height; ++y)
            for (unsigned x = 0; x < g.width; ++x)
                in[std::size_t{y} * g.width + x] =
                    static_cast<unsigned char>(127.5 + 120 * std::sin(x * 0.35 + y * 0.2) * std::cos(y * 0.27));
        Case c = case_of("linear", 8, layouts[0], h, {"", 1, g.fx, g.fy, 0, 0, false, false}, 3, 32, {false}, {}, in);
        // Asks the model for SciPy's result as well, which comes back as "scipy" next to its own
        // "out".
        c.set("scipy", 1L);
        cases.push_back(c);
        headers.push_back(h);
    }
    const std::vector<Case> judged = run_model_on(cases);
    ASSERT_EQ(judged.size(), cases.size());
    for (std::size_t k = 0; k < judged.size(); ++k) {
        SCOPED_TRACE(std::to_string(grows[k].fx) + " x " + std::to_string(grows[k].fy));
        Args a;
        a.raw(reals("afactor:ff", {grows[k].fx, grows[k].fy}));
        a.flag("linear:");
        const Outcome o = run(Op("spscale", a), Input{hs(headers[k]), judged[k].bytes("in")}, 5);
        ASSERT_TRUE(o.ok()) << o.message;
        const Bytes& ref = judged[k].bytes("scipy");
        ASSERT_EQ(o.rows().size(), ref.size());
        int worst = 0;
        for (std::size_t i = 0; i < ref.size(); ++i) worst = std::max(worst, std::abs(int(o.rows()[i]) - int(ref[i])));
        // The limit is 3 in integer division; 1/64 is half the width of one of the 32 bins. The
        // check below is stricter: it wants the model's bytes exactly.
        EXPECT_LE(worst, 255 / 64) << "largest difference from SciPy";
        EXPECT_EQ(first_difference(o.rows(), judged[k].bytes("out")), "");
    }
}

// Packs the values as 16-bit samples in the machine's own byte order. Anything above 65535 would
// wrap.
Bytes words16(std::vector<unsigned> v) {
    Bytes b;
    for (unsigned x : v) {
        const auto s = static_cast<std::uint16_t>(x);
        b.insert(b.end(), reinterpret_cast<const unsigned char*>(&s), reinterpret_cast<const unsigned char*>(&s) + 2);
    }
    return b;
}

TEST_F(SPScale, DescriptionsCases) {
    // 16 bits, no interpolator: the centred nearest stepping.
    QEngGenericHeader four = raster(16, 1, 4, 1), two = raster(16, 1, 2, 1);
    Args halve, twice;
    halve.ints("awindow:ii", {2, 1});
    twice.ints("awindow:ii", {4, 1});
    Outcome o = run(Op("spscale", halve), Input{hs(four), words16({100, 200, 300, 400})}, 0);
    ASSERT_TRUE(o.ok()) << o.message;
    // Column x is centred on (x + 0.5) * 4 / 2 - 0.5, that is 0.5 and 2.5. Both are ties and go to
    // the left sample, columns 0 and 2.
    EXPECT_EQ(o.rows(), words16({100, 300}));
    o = run(Op("spscale", twice), Input{hs(two), words16({1000, 2000})}, 0);
    ASSERT_TRUE(o.ok()) << o.message;
    // Enlarging, the centres fall at -0.25, 0.25, 0.75 and 1.25, whose nearest columns are 0, 0, 1
    // and 1.
    EXPECT_EQ(o.rows(), words16({1000, 1000, 2000, 2000}));
    // Linear enlargement by 2 of 0, 100: column 1 lies a quarter of the way.
    QEngGenericHeader pair = raster(8, 1, 2, 1);
    Args lin;
    lin.raw(reals("afactor:ff", {2, 1}));
    lin.flag("linear:");
    o = run(Op("spscale", lin), Input{hs(pair), Bytes{0, 100}}, 0);
    ASSERT_TRUE(o.ok()) << o.message;
    ASSERT_EQ(o.rows().size(), 4u);
    // A quarter is exactly 8 of 32 bins, so no rounding to a bin disturbs the 25.
    EXPECT_EQ(o.rows()[1], 25);
    // 64 columns to 1, past the bins: the nearest column even with "linear:".
    QEngGenericHeader wide = raster(8, 1, 64, 1);
    Bytes ramp(64);
    for (unsigned x = 0; x < 64; ++x) ramp[x] = static_cast<unsigned char>(x);
    Args one;
    one.ints("awindow:ii", {1, 1});
    one.flag("linear:");
    o = run(Op("spscale", one), Input{hs(wide), ramp}, 0);
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(o.rows(), Bytes{31});  // the centred rule: (64 - 1) / 2
    // "near:" and "rescon:" alone are the nearest interpolator; no size passes through.
    QEngGenericHeader g = raster(8, 1, 19, 11);
    const Bytes in = scaletest::random_bytes(19 * 11, 8);
    Args plain;
    plain.raw(reals("afactor:ff", {1.7, 0.6}));
    const Bytes want = run(Op("spscale", plain), Input{hs(g), in}, 0).rows();
    for (const char* flag : {"near:", "rescon:"}) {
        Args a = plain;
        a.flag(flag);
        EXPECT_EQ(run(Op("spscale", a), Input{hs(g), in}, 3).rows(), want) << flag;
    }
    o = run(Op("spscale"), Input{hs(g), in}, 4);
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(o.rows(), in);
    EXPECT_EQ(o.header().dims[0], 19u);
}

// 16-bit positions: unit x width passes 32 bits past 8191 pixels.
TEST_F(SPScale, SixteenBitPagePast8191Pixels) {
    QEngGenericHeader h = raster(16, 1, 9920, 3);
    std::vector<unsigned> ramp;
    // The largest sample is 9919 * 6 + 2 = 59516, which fits 16 bits, so a value still tells the
    // column it came from.
    for (unsigned y = 0; y < 3; ++y)
        for (unsigned x = 0; x < 9920; ++x) ramp.push_back(x * 6 + y);
    const Bytes in = words16(ramp);
    const Request r = {"", 1, 0.5, 1, 0, 0, false, false};
    std::vector<Case> cases = {case_of("9920 pixels, nearest", 16, layouts[0], h, r, 0, 32, {false}, {}, in),
                               case_of("9920 pixels, linear", 16, layouts[0], h, r, 3, 32, {false}, {}, in)};
    const std::vector<Case> judged = run_model_on(cases);
    ASSERT_EQ(judged.size(), 2u);
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(judged[k].name());
        Args a = request_args(r);
        if (k == 1) a.flag("linear:");
        const Outcome o = run(Op("spscale", a), Input{hs(h), in}, 1);
        ASSERT_TRUE(o.ok()) << o.message;
        EXPECT_EQ(first_difference(o.rows(), judged[k].bytes("out")), "");
        // The last output column comes from the end of the row, not from a wrapped position.
        std::uint16_t last = 0;
        // Half of 9920 is 4960 columns, so the last is 4959. It is centred on 9918.5, where the
        // ramp holds about 59510; a position wrapped at 8192 columns would land near column 1726
        // and read about 10356.
        std::memcpy(&last, o.rows().data() + 2 * 4959, 2);
        EXPECT_GT(last, 9900 * 6);
    }
}

// The kit spoils every input chunk after its call; a reduction that keeps rows for later
// calls must have copied them. Odd feeds leave rows pending at every boundary.
TEST_F(SPScale, PendingRowsAreCopies) {
    QEngGenericHeader h = raster(8, 1, 50, 90);
    const Bytes in = scaletest::random_bytes(50 * 90, 12);
    Args a;
    // Each output row draws on about 1 / 0.09 = 11 input rows, fewer than 32 bins, so rows are
    // blended. Feeds of 1 to 7 lines spread those 11 over several calls.
    a.raw(reals("afactor:ff", {0.9, 0.09}));
    a.flag("linear:");
    const Bytes whole = run(Op("spscale", a), Input{hs(h), in}, 0).rows();
    for (std::size_t feed : {1, 2, 3, 7, 13}) {
        const Outcome o = run(Op("spscale", a), Input{hs(h), in}, feed);
        ASSERT_TRUE(o.ok()) << o.message;
        EXPECT_EQ(first_difference(o.rows(), whole), "") << feed_name(feed);
    }
}

TEST_F(SPScale, WeightFiles) {
    testsupport::TempDir dir;
    QEngGenericHeader g = raster(8, 1, 10, 10);
    // The temporary stream is destroyed at the end of its statement, so the file is complete
    // before its path is returned.
    const auto write = [&](const char* name, const std::string& text) {
        std::ofstream(dir / name) << text;
        return (dir / name).string();
    };
    std::string eight;
    for (int k = 0; k < 8; ++k) eight += std::to_string(1024 - 128 * k) + " ";
    const std::string good = write("good", eight);
    const std::string short_file = write("short", "1024 900 800");
    const std::string negative = write("negative", "1024 900 800 -1 600 500 400 300");
    // The fourth value does not fit 32 bits. It has to be refused for its range, neither cut down
    // to a smaller number nor taken for a missing word.
    const std::string huge = write("huge", "1024 900 800 99999999999999 600 500 400 300");
    const std::string stops = write("stops", "1024 900 800 700 x 500 400 300");
    struct FileCase {
        const char* what;
        std::string path;
        const char* message;  // null: accepted
    } cases[] = {
        {"eight weights", good, nullptr},
        {"missing file", (dir / "none").string(), nullptr},
        {"three values", short_file, "QE-02: requires <8> values, got <3> from use r_table\n"},
        {"a negative weight", negative, nullptr},
        {"a huge weight", huge, nullptr},
        {"a word that is no number", stops, "QE-02: requires <8> values, got <4> from use r_table\n"},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.what);
        Args a;
        a.raw(reals("factor:f", {1.5}));
        a.ints("bins:i", {8});
        a.text("wizard:s", c.path);
        const Outcome o = run(Op("spscale", a), Input{hs(g), Bytes(100, 50)}, 0);
        // The branch taken, not a null message alone, decides what is expected. Messages that
        // contain the path are put together here, and "missing file" has to be caught before the
        // last branch, which expects the range message for the negative and the huge weight.
        if (c.path == good) {
            ASSERT_TRUE(o.ok()) << o.message;
            // The shares of the left and right sample add up to the whole weight, so blending 50
            // with 50 gives 50 at every bin.
            EXPECT_EQ(o.rows(), Bytes(15 * 15, 50));  // a flat area stays flat
        } else if (std::string(c.what) == "missing file") {
            EXPECT_EQ(o.init, -1);
            EXPECT_EQ(o.message, "QE-05: unable to open " + c.path + "\n");
        } else if (c.message != nullptr) {
            EXPECT_EQ(o.init, -1);
            EXPECT_EQ(o.message, c.message);
        } else {
            EXPECT_EQ(o.init, -1);
            EXPECT_EQ(o.message, "QE-02: user weights must lie within 0 to 1024 in " + c.path + "\n");
        }
    }
}

// Each case must fail at init with its exact message, before any rows are needed, so the inputs
// carry only a header.
TEST_F(SPScale, Refusals) {
    QEngGenericHeader g8 = raster(8, 1, 10, 10), g1 = raster(1, 1, 10, 10), g4 = raster(4, 1, 10, 10);
    QEngGenericHeader packed = raster(8, 1, 10, 10);
    packed.compression = 1;
    QEngGenericHeader wide = raster(16, 1, 100000, 10);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Refusal {
        const char* what;
        QEngGenericHeader* h;
        Args args;
        const char* message;
    };
    // Takes the Args by value and returns the changed copy, so a case can be written in one
    // expression.
    const auto with = [](Args a, const char* spec, int v) {
        a.ints(spec, {v});
        return a;
    };
    Args nan_factor;
    // NaN fails every ordered comparison, so a plain test for a factor that is too large would let
    // it through.
    nan_factor.raw(reals("afactor:ff", {nan, 1}));
    Args too_long;
    // 100000 * 20000 is 2 * 10^9 columns, still below the limit of 2^31 - 1 for a side; only the
    // two bytes a sample push the line past 2^31 bytes. The case thus reaches the byte limit and
    // not the one for sides.
    too_long.raw(reals("afactor:ff", {20000, 1}));
    // 442 million columns of one byte: the scanline fits a chunk, its tables would not.
    Args huge;
    // 10 * 44278013.3 gives 442780133 columns, and 1 GiB shared among them leaves less than 3
    // bytes for each.
    huge.raw(reals("afactor:ff", {44278013.3, 1}));
    // Bins of 0 have their own case because the usual test n & (n - 1) == 0 accepts 0 along with
    // the powers of two.
    const Refusal cases[] = {
        {"no header", nullptr, Args(), "QE-120: could not find input header"},
        {"1 bit", &g1, Args(), "QE-04: can only support 8 and 16 bit images"},
        {"4 bits", &g4, Args(), "QE-04: can only support 8 and 16 bit images"},
        {"compressed", &packed, Args(), "QE-04: can only support uncompressed images"},
        {"bins not a power of two", &g8, with(Args(), "bins:i", 24), "QE-02: bins must be a power of two from 2 to 1024, got 24"},
        {"bins past 1024", &g8, with(Args(), "bins:i", 2048), "QE-02: bins must be a power of two from 2 to 1024, got 2048"},
        {"bins 0", &g8, with(Args(), "bins:i", 0), "QE-02: bins must be a power of two from 2 to 1024, got 0"},
        {"factor not a number", &g8, nan_factor, "QE-02: Scale factors must be finite, sides at most 2^31 - 1"},
        {"scanline past 2^31 bytes", &wide, too_long, "QE-02: Output scanline passes 2^31 bytes"},
        {"column tables past 1 GiB", &g8, huge, "QE-02: Output size needs working tables past 1 GiB"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        // A null header stands for a run with no input at all.
        const Outcome o = c.h != nullptr ? run(Op("spscale", c.args), Input{hs(*c.h), {}}, 0)
                                         : run(Op("spscale", c.args), std::vector<Input>{}, 0);
        EXPECT_EQ(o.init, -1);
        EXPECT_EQ(o.message, c.message);
    }
}

// Walks the blending and the sampling path in turn. The vertical step of 1 / 0.45 = 2.2 rows stays
// within the 4 bins, so "linear:" really blends, and 15 rows fed by 7 arrive as 7, 7 and 1, which
// brings failures during later calls into reach.
TEST_F(SPScale, AllocationWalk) {
    QEngGenericHeader h = raster(16, 3, 21, 15, QENG_INTERLEAVE_PIXEL);
    const Bytes in = scaletest::random_bytes(line_bytes(h) * 15, 5);
    for (const char* interp : {"linear:", "near:"}) {
        SCOPED_TRACE(interp);
        Args a;
        a.raw(reals("afactor:ff", {1.6, 0.45}));
        a.flag(interp);
        a.ints("bins:i", {4});
        const Walk w = walk_allocations(Op("spscale", a), {Input{hs(h), in}}, 7);
        EXPECT_TRUE(w.completed);
        // Guards against a walk that passes without a single allocation having been made to fail.
        EXPECT_GT(w.failed, 0);
    }
}

}  // namespace
