// tvcolor run by name through the operation test kit against its float64 NumPy model
// (tvcolor_model.py: the matrix, offset, grey table and sRGB tables with their own
// constants), in every feed: defaults, chroma 0, contrast 0, brightness 300, hue, sRGB and
// sBGR with and without "nogamma", sLum, 16 bits, both interleaves, windows; colormaps
// converted with their pixels kept; the controls from an information record, each field
// and the pass-through only when all four are neutral; every refusal; every allocation
// failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "info_records.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_memory.h"
#include "qeng_state.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// The function-local static builds the list on first use and keeps it for the rest of the run, so
// the references that named() returns stay valid after the call.
const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases = optest::model_cases("tests/imgforge/ops/tone/tvcolor_model.py");
    return cases;
}

// Looks a case up by its exact name and returns a reference into the shared list. An unknown name
// records a failure and falls back to the first case, so the caller still has a valid object to
// work on; that fallback needs a list that is not empty.
const optest::Case& named(const std::string& name) {
    for (const optest::Case& c : model_cases())
        if (c.name() == name) return c;
    ADD_FAILURE() << "no case " << name;
    return model_cases()[0];
}

// The last return catches what the four comparisons let through, so a space string that matches
// none of them is treated as linear RGB.
int photometry_of(const std::string& space) {
    if (space == "grey") return QENG_COLOR_GRAY_LINEAR;
    if (space == "srgb") return QENG_COLOR_SRGB;
    if (space == "sbgr") return QENG_COLOR_SBGR;
    if (space == "slum") return QENG_COLOR_SLUM;
    return QENG_COLOR_RGB_LINEAR;
}

// A raster header that owns its h.rest list and frees it when it goes out of scope. Copying is
// deleted because two copies would free the same list. The pointer from get() points into the
// object, so the Image has to outlive the operation or Input it is handed to.
struct Image {
    QEngGenericHeader h{};
    Image(unsigned depth, unsigned parts, unsigned width, unsigned lines, int photometry,
          int interleave = QENG_INTERLEAVE_SCANLINE, unsigned extra = 0) {
        h = optest::raster(depth, parts, width, lines, interleave);
        // Extra parts sit behind the colour parts and take the same depth: with 3 parts and 1
        // extra the loop fills bitsPerSample[3]. The byte counts are filled in last because they
        // depend on the parts and depths set here.
        h.extraParts = extra;
        for (unsigned k = parts; k < parts + extra; ++k) h.bitsPerSample[k] = depth;
        h.photometry = photometry;
        // EXPECT and not ASSERT, since a fatal assertion returns from the function and gtest does
        // not allow that in a constructor.
        EXPECT_GT(QEngHeaderFillInBytes(get()), 0);
    }
    explicit Image(const optest::Case& c)
        : Image(unsigned(c.number("depth")), unsigned(c.number("parts")), unsigned(c.number("width")),
                unsigned(c.number("lines")), photometry_of(c.at("space")), int(c.number("interleave")),
                unsigned(c.number("extra"))) {}
    ~Image() { QEHdrFree(h.rest); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    QEngHeaderStruct* get() { return optest::hs(h); }
};

// Doubles held for the "f" arguments of a case.
struct Controls {
    double hue = 0, chroma = 1, brightness = 0, contrast = 1;
    // Marks the controls the case really names. words() passes just those, so a case without a
    // control also tests the operation's own default for it.
    bool has[4] = {};
    explicit Controls(const optest::Case& c) {
        const char* keys[4] = {"hue", "chroma", "brightness", "contrast"};
        // The order of these pointers has to match keys here and specs in words(); the index k is
        // all that ties a name, its flag and its value together.
        double* v[4] = {&hue, &chroma, &brightness, &contrast};
        for (int k = 0; k < 4; ++k)
            if (c.has(keys[k])) {
                *v[k] = std::stod(c.at(keys[k]));
                has[k] = true;
            }
    }
    Controls(const Controls&) = delete;
    Controls& operator=(const Controls&) = delete;
    // Each control becomes three words: the spec string, the address of the double and a closing
    // 0. The addresses point into this object, which is why it cannot be copied and must live
    // until the operation has run.
    optest::Words words() const {
        const char* specs[4] = {"hue:f", "chroma:f", "brightness:f", "bwcontrast:f"};
        const double* v[4] = {&hue, &chroma, &brightness, &contrast};
        optest::Words w;
        for (int k = 0; k < 4; ++k)
            if (has[k]) w.insert(w.end(), {reinterpret_cast<QEngWord>(specs[k]), reinterpret_cast<QEngWord>(v[k]), 0});
        return w;
    }
};

// The returned arguments still point at the doubles inside ctl, so callers keep ctl in a named
// variable next to them. A window in the case must hold four numbers, as all four are indexed
// without a check.
optest::Args case_args(const optest::Case& c, const Controls& ctl) {
    optest::Args a(ctl.words());
    if (c.has("nogamma")) a.flag("nogamma:");
    if (c.has("window")) {
        const std::vector<long> w = c.numbers("window");
        a.ints("window:wi", {int(w[0]), int(w[1]), int(w[2]), int(w[3])});
    }
    return a;
}

class TvColor : public optest::EngineTest {};

TEST_F(TvColor, AgainstTheNumPyModel) {
    int run = 0;
    for (const optest::Case& c : model_cases()) {
        // Skips names that start with "colormap": rfind with position 0 can match just at the
        // front. Those cases describe map entries, not pixels, and have a test of their own below.
        if (c.name().rfind("colormap", 0) == 0) continue;
        SCOPED_TRACE(c.name());
        Image in(c);
        const Controls ctl(c);
        optest::expect_feeds(optest::Op("tvcolor", case_args(c, ctl)), {optest::Input{in.get(), c.bytes("in")}},
                             c.bytes("out"));
        ++run;
    }
    // Without this count a model that produced no cases would pass, as the loop would have nothing
    // to compare. Adding or removing a model case means changing the number.
    EXPECT_EQ(run, 20);
}

// The Part's own edges, read off the model's output rather than trusted to it.
TEST_F(TvColor, EdgesByHand) {
    auto rows_of = [](const optest::Case& c) {
        Image in(c);
        const Controls ctl(c);
        const Outcome o = optest::run(optest::Op("tvcolor", case_args(c, ctl)), optest::Input{in.get(), c.bytes("in")}, 0);
        EXPECT_TRUE(o.ok()) << o.message;
        return o.rows();
    };
    {
        const optest::Case& c = named("defaults, rgbLinear");
        const Bytes got = rows_of(c), in = c.bytes("in");
        // One step of difference is allowed because the neutral matrix is not quite the identity
        // and its sums are truncated. In the Formula below, the pixel 100, 255, 0 gives red 100 *
        // 1.00025 - 255 * 0.00075 = 99.83, which is cut to 99.
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_LE(std::abs(int(got[i]) - int(in[i])), 1) << i;
    }
    {
        const optest::Case& c = named("chroma 0");
        const Bytes got = rows_of(c);
        const std::size_t w = std::size_t(c.number("width"));
        for (std::size_t l = 0; l < std::size_t(c.number("lines")); ++l)
            for (std::size_t x = 0; x < w; ++x) {
                // Each line holds three planes of w bytes, so the same pixel's other channels lie
                // w and 2 * w further on. At chroma 0 the hue and chroma terms vanish and the
                // three matrix rows become equal, hence three equal outputs.
                const std::size_t at = l * 3 * w + x;
                ASSERT_EQ(got[at], got[at + w]);
                ASSERT_EQ(got[at], got[at + 2 * w]);
            }
    }
    // Contrast 0 removes the pixel's own share and leaves the offset 127 * (1 - 0) = 127. In the
    // next check, brightness 300 lifts even a 0 past the top, so the whole image is held at 255.
    EXPECT_EQ(rows_of(named("contrast 0, grey")), Bytes(named("contrast 0, grey").bytes("in").size(), 127));
    EXPECT_EQ(rows_of(named("brightness 300, grey")), Bytes(named("brightness 300, grey").bytes("in").size(), 255));
    // With nogamma an sBGR image is converted in stored order, as rgbLinear would be.
    const optest::Case& sbgr = named("sBGR, nogamma");
    // The same bytes as the sBGR case under a linear RGB header. The run below leaves out
    // "nogamma:", so equal rows show that the flag drops both the sRGB tables and the exchange of
    // red and blue.
    Image linear(8, 3, unsigned(sbgr.number("width")), unsigned(sbgr.number("lines")), QENG_COLOR_RGB_LINEAR);
    const Controls ctl(sbgr);
    const Outcome o =
        optest::run(optest::Op("tvcolor", optest::Args(ctl.words())), optest::Input{linear.get(), sbgr.bytes("in")}, 0);
    EXPECT_EQ(o.rows(), rows_of(sbgr));
}

// A colormapped image: the indices pass, the entries (their low 8 bits) convert as pixels.
TEST_F(TvColor, ColormapsAreConvertedAndPixelsKept) {
    for (const char* name : {"colormap, rgbLinear", "colormap, sRGB", "colormap, grey"}) {
        SCOPED_TRACE(name);
        const optest::Case& c = named(name);
        // For a colormap case the model's width is the number of map entries and its parts are the
        // channels of each entry.
        const int channels = int(c.number("parts")), entries = int(c.number("width"));
        std::vector<int> values(std::size_t(channels * entries));
        // Every fifth value, from the first on, gets 256 added. The low 8 bits stay as the model
        // had them, so the expected output stays the same, and an operation that used the whole
        // int would be caught.
        for (std::size_t k = 0; k < values.size(); ++k) values[k] = c.bytes("in")[k] + (k % 5 == 0 ? 256 : 0);
        // Nine 4-bit indices take 36 bits, so a line ends in the middle of a byte.
        QEngGenericHeader h = optest::raster(4, 1, 9, 2);
        h.photometry = QENG_COLOR_BUILD_MAP;
        h.rest = QEHdrSetHeaderInts(h.rest, "Photometry", "values", values.data(), int(values.size()), channels);
        const char* model = c.at("space") == "grey" ? "grayLinear" : c.at("space") == "srgb" ? "sRGB" : "rgbLinear";
        h.rest = QEHdrSetHeaderParam(h.rest, "Photometry", "model", model);
        Bytes rows(optest::line_bytes(h) * 2);
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::uint8_t(i * 37);
        const Controls ctl(c);
        optest::RunOptions keep;
        // The converted map is in the output header, which is read after the run has finished, so
        // the run is asked to keep a copy.
        keep.copy_headers = true;
        const Outcome r =
            optest::run(optest::Op("tvcolor", optest::Args(ctl.words())), optest::Input{optest::hs(h), rows}, 0, keep);
        // Freed before the assertions, as a failing ASSERT leaves the test at once and would skip
        // a later call.
        QEHdrFree(h.rest);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(r.rows(), rows);
        int* got = nullptr;
        int row = 0;
        // The call returns the number of entries and puts the values per entry in row, while the
        // setter above took the total count. The list it hands out belongs to the caller and is
        // released with qeng_internal_free.
        ASSERT_EQ(QEHdrGetHeaderIntsList(r.outputs[0].copy->rest, "Photometry", "values", &got, &row), entries);
        ASSERT_EQ(row, channels);
        for (std::size_t k = 0; k < values.size(); ++k) EXPECT_EQ(got[k], int(c.bytes("out")[k])) << k;
        qeng_internal_free(got);
    }
}

// An information record of the given fields over the given doubles.
inforecords::Record record_of(const std::vector<const char*>& specs, const std::vector<double>& values) {
    // Eight bytes per double, whatever the specs say. The fields are laid over these bytes in
    // order, which lets the refusal test describe the same data with a wrong type or count.
    Bytes data(8 * values.size());
    std::memcpy(data.data(), values.data(), data.size());
    return inforecords::Record::raw(std::vector<std::string>(specs.begin(), specs.end()), std::move(data));
}

// Passes on the addresses, not the values, so the doubles have to stay in place until the
// operation has run.
optest::Words double_args(const std::vector<std::pair<const char*, const double*>>& entries) {
    optest::Words w;
    for (const auto& e : entries) w.insert(w.end(), {reinterpret_cast<QEngWord>(e.first), reinterpret_cast<QEngWord>(e.second), 0});
    return w;
}

// 8-bit colours against the double-precision formula evaluated pixel by pixel: the
// matrix of the controls, each output o + m0 a + m1 b + m2 c summed in that order, limited
// and truncated, with the sRGB tables around it. Grey pixels land exactly on integers,
// where any change of rounding shows.
struct Formula {
    // Row-major, one row per output channel: m[3 * j + i] is the weight of input i in output j.
    double m[9], o;
    int decode[256], encode[256];
    Formula(double hue, double chroma, double brightness, double k) {
        // The constant turns degrees into radians. Chroma scales both the cosine and the sine
        // part, so chroma 0 also makes the hue irrelevant.
        const double t = hue * 0.017453292519943295, cs = chroma * std::cos(t), sn = chroma * std::sin(t);
        // In each row the factors of k add up to 1 and those of cs and sn to 0. A grey pixel g
        // therefore comes out as k * g + o whatever the hue and chroma; with k = 1 and a whole
        // offset that is a whole number, where the smallest rounding error decides which way
        // truncation falls.
        const double rows[9] = {0.253 * k + 0.74725 * cs - 0.2955 * sn, 0.684 * k - 0.68475 * cs - 0.4205 * sn,
                                0.063 * k - 0.0625 * cs + 0.716 * sn,   0.253 * k - 0.25275 * cs + 0.2045 * sn,
                                0.684 * k + 0.31525 * cs + 0.0795 * sn, 0.063 * k - 0.0625 * cs - 0.284 * sn,
                                0.253 * k - 0.25275 * cs - 1.0455 * sn, 0.684 * k - 0.68475 * cs + 0.8295 * sn,
                                0.063 * k + 0.9375 * cs + 0.216 * sn};
        std::copy(std::begin(rows), std::end(rows), m);
        // Contrast turns about 127: an input grey of 127 gives 127 * k + 127 * (1 - k) = 127 for
        // any k. Brightness is added afterwards and is not scaled by it.
        o = 127 * (1 - k) + brightness;
        for (int i = 0; i < 256; ++i) {
            const double x = i / 255.0;
            // Adding 0.5 before the cut in limit() rounds to nearest. The straight branch is
            // reached just by i = 0, since 1 / 255 = 0.0039 is already above the threshold;
            // encode[1] comes from the power branch as 13.
            encode[i] = limit(x > 0.00304 ? 255 * (1.055 * std::pow(x, 0.4166666666666667) - 0.055) + 0.5
                                          : 255 * x * 12.9232 + 0.5);
            // The straight branch covers i up to 10. There 6 gives 0.46 + 0.5, cut to 0, and 7
            // gives 0.54 + 0.5, cut to 1, so the seven lowest codes all decode to 0.
            decode[i] = limit(x > 0.03928 ? 255 * std::pow((x + 0.055) * 0.9478672985781991, 2.4) + 0.5
                                          : 255 * x * 0.07738021542651975 + 0.5);
        }
    }
    // The order of the tests matters. A NaN fails v > 0 and gives 0, and values from 255 up are
    // caught before the conversion to int, which is undefined for a double outside int's range.
    static int limit(double v) { return v > 0 ? (v >= 255 ? 255 : int(v)) : 0; }
    // A fused multiply-add would round once where these steps round twice. That is enough to turn
    // 100 into 99.99999999999999, which truncates to 99.
    int out(int j, int a, int b, int c) const {
        volatile double v = o + m[3 * j] * a;  // each step rounded to double, none fused
        v = v + m[3 * j + 1] * b;
        v = v + m[3 * j + 2] * c;
        return limit(v);
    }
};

TEST_F(TvColor, EveryColourMatchesTheFormula) {
    struct Setting { const char* what; double hue, chroma, brightness, contrast; int space, interleave; };
    const Setting settings[] = {
        {"hue 10, chroma 1.2, sRGB, pixels", 10, 1.2, 0, 1, QENG_COLOR_SRGB, QENG_INTERLEAVE_PIXEL},
        {"hue -37.5, chroma 0.7, contrast 1.3, brightness -20, planes", -37.5, 0.7, -20, 1.3, QENG_COLOR_RGB_LINEAR,
         QENG_INTERLEAVE_SCANLINE},
        {"hue 200, chroma 1.5, contrast 0.8, brightness 15, sBGR, pixels", 200, 1.5, 15, 0.8, QENG_COLOR_SBGR,
         QENG_INTERLEAVE_PIXEL},
        // Sums on whole numbers: rows of one, a whole offset; a zero matrix puts every sum on
        // one; contrast 0 leaves the offset 127.
        {"hue 0, chroma 1, brightness 5, sRGB, pixels", 0, 1, 5, 1, QENG_COLOR_SRGB, QENG_INTERLEAVE_PIXEL},
        {"chroma 0, contrast 0, brightness 3, sBGR, pixels", 0, 0, 3, 0, QENG_COLOR_SBGR, QENG_INTERLEAVE_PIXEL},
        {"hue 45, chroma 0.5, contrast 0, sRGB, pixels", 45, 0.5, 0, 0, QENG_COLOR_SRGB, QENG_INTERLEAVE_PIXEL},
        // Controls no fixed-point sum holds: a NaN gives 0 throughout, huge ones the limits.
        {"hue NaN, sRGB, pixels", NAN, 1.2, 0, 1, QENG_COLOR_SRGB, QENG_INTERLEAVE_PIXEL},
        {"chroma 1e6, sRGB, pixels", 10, 1e6, 0, 1, QENG_COLOR_SRGB, QENG_INTERLEAVE_PIXEL},
        {"brightness -1e300, contrast 1e300, sRGB, pixels", 10, 1.2, -1e300, 1e300, QENG_COLOR_SRGB,
         QENG_INTERLEAVE_PIXEL},
    };
    // Pixels 0 .. 255 the greys, then two million colours spread over the cube (pixel i is
    // colour i times an odd number, modulo 2^24: no colour twice); lines of an odd width end
    // off any vector's step.
    constexpr unsigned width = 4093, lines = 512;
    // Multiplying by 0x010101 puts i into all three channels. The image has 4093 * 512 = 2,095,616
    // pixels, fewer than 2^24, so the odd multiplier does not come round to a colour it has
    // already given.
    auto colour_of = [](std::size_t i) { return i < 256 ? i * 0x010101u : (i * 0x9E3779u) & 0xFFFFFFu; };
    for (const Setting& s : settings) {
        SCOPED_TRACE(s.what);
        const bool pixel = s.interleave == QENG_INTERLEAVE_PIXEL;
        Image in(8, 3, width, lines, s.space, s.interleave);
        Bytes rows(std::size_t(width) * lines * 3);
        auto at = [&](std::size_t i, int c) {
            const std::size_t y = i / width, x = i % width;
            return pixel ? i * 3 + std::size_t(c) : (y * 3 + std::size_t(c)) * width + x;
        };
        for (std::size_t i = 0; i < std::size_t(width) * lines; ++i)
            for (int c = 0; c < 3; ++c) rows[at(i, c)] = std::uint8_t(colour_of(i) >> (16 - 8 * c));
        // The argument words point into this array, so it must stay in scope until the run below
        // is done.
        const double values[4] = {s.hue, s.chroma, s.brightness, s.contrast};
        const optest::Words w = double_args(
            {{"hue:f", &values[0]}, {"chroma:f", &values[1]}, {"brightness:f", &values[2]}, {"bwcontrast:f", &values[3]}});
        const Outcome r = optest::run(optest::Op("tvcolor", optest::Args(w)), optest::Input{in.get(), rows}, 0);
        ASSERT_TRUE(r.ok()) << r.message;
        const Bytes& got = r.rows();
        ASSERT_EQ(got.size(), rows.size());
        const Formula f(s.hue, s.chroma, s.brightness, s.contrast);
        const bool gamma = s.space != QENG_COLOR_RGB_LINEAR, bgr = s.space == QENG_COLOR_SBGR;
        // Stops a broken setting from reporting millions of pixels. The limit is tested once per
        // pixel, so the count can end a little above ten.
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < std::size_t(width) * lines && wrong < 10; ++i) {
            int v[3] = {rows[at(i, 0)], rows[at(i, 1)], rows[at(i, 2)]};
            if (gamma)
                for (int& x : v) x = f.decode[x];
            // The matrix expects red first. The results are swapped back after it, so that want[j]
            // again belongs to the stored channel j that it is compared with.
            if (bgr) std::swap(v[0], v[2]);
            int want[3];
            for (int j = 0; j < 3; ++j) want[j] = f.out(j, v[0], v[1], v[2]);
            if (bgr) std::swap(want[0], want[2]);
            for (int j = 0; j < 3; ++j) {
                // want[j] has been through limit(), so it lies in 0 .. 255 and is a valid index
                // into the table.
                const int expect = gamma ? f.encode[want[j]] : want[j];
                if (got[at(i, j)] != expect) {
                    ADD_FAILURE() << "colour " << int(rows[at(i, 0)]) << " " << int(rows[at(i, 1)]) << " "
                                  << int(rows[at(i, 2)]) << " channel " << j << ": " << int(got[at(i, j)]) << ", formula " << expect;
                    ++wrong;
                }
            }
        }
    }
}

TEST_F(TvColor, ControlsFromAnInfoRecord) {
    // Each way of giving the controls below has to reach this one case's output, so a value taken
    // from the wrong place shows as a difference in bytes.
    const optest::Case& c = named("hue 10, chroma 1.2, brightness -20, contrast 1.3");
    Image in(c);
    const Controls ctl(c);
    static const double other_hue = 50, other_chroma = 0.3;
    struct RecordCase {
        const char* what;
        std::vector<const char*> specs;
        std::vector<double> values;
        optest::Args args;
    };
    // The second case passes hue 50 and chroma 0.3 as arguments, which must lose to the record.
    // The last renames the fields and adds one called "hue" holding 99, which must be ignored once
    // fieldname_hue says "h".
    const RecordCase cases[] = {
        {"every field", {"hue:f", "chroma:f", "brightness:f", "bwcontrast:f"}, {10, 1.2, -20, 1.3}, {}},
        {"every field over other arguments", {"bwcontrast:f", "brightness:f", "chroma:f", "hue:f"}, {1.3, -20, 1.2, 10},
         optest::Args(double_args({{"hue:f", &other_hue}, {"chroma:f", &other_chroma}}))},
        {"no field: the arguments", {"other:f"}, {3}, optest::Args(ctl.words())},
        {"hue and chroma from the record, the rest from arguments", {"hue:f", "chroma:f"}, {10, 1.2},
         optest::Args(double_args({{"brightness:f", &ctl.brightness}, {"bwcontrast:f", &ctl.contrast}}))},
        {"names of the caller's", {"h:f", "c:f", "b:f", "k:f", "hue:f"}, {10, 1.2, -20, 1.3, 99},
         optest::Args()
             .text("fieldname_hue:s", "h")
             .text("fieldname_chroma:s", "c")
             .text("fieldname_brightness:s", "b")
             .text("fieldname_bwcontrast:s", "k")},
    };
    for (const RecordCase& rc : cases) {
        SCOPED_TRACE(rc.what);
        const inforecords::Record r = record_of(rc.specs, rc.values);
        optest::expect_feeds(optest::Op("tvcolor", rc.args), {optest::Input{in.get(), c.bytes("in")}, r.input()},
                             c.bytes("out"));
    }
    // A record chroma of exactly 1 still applies the other controls...
    static const double hue = 10, brightness = -20, contrast = 1.3;
    const optest::Words rest = double_args({{"hue:f", &hue}, {"brightness:f", &brightness}, {"bwcontrast:f", &contrast}});
    const Outcome alone = optest::run(optest::Op("tvcolor", optest::Args(rest)), optest::Input{in.get(), c.bytes("in")}, 0);
    ASSERT_TRUE(alone.ok()) << alone.message;
    // Makes sure these arguments change the image at all; otherwise the comparison with the record
    // of chroma 1 would also hold for an operation that did nothing.
    ASSERT_NE(alone.rows(), c.bytes("in"));
    const inforecords::Record one = record_of({"chroma:f"}, {1.0});
    optest::expect_feeds(optest::Op("tvcolor", optest::Args(rest)), {optest::Input{in.get(), c.bytes("in")}, one.input()},
                         alone.rows());
    // ...and only a record that leaves all four neutral passes the image through unchanged.
    const inforecords::Record neutral = record_of({"hue:f", "chroma:f", "brightness:f", "bwcontrast:f"}, {0, 1.0, 0, 1.0});
    // The arguments here are far from neutral, so an unchanged image shows that the record
    // replaced all four. The record also comes first in the list, so the inputs are told apart by
    // kind and not by place.
    optest::expect_feeds(optest::Op("tvcolor", optest::Args(ctl.words())),
                         {neutral.input(), optest::Input{in.get(), c.bytes("in")}}, c.bytes("in"));
}

TEST_F(TvColor, ColormapFromAnInfoRecord) {
    const optest::Case& c = named("colormap, rgbLinear");
    const int entries = int(c.number("width"));
    std::vector<int> values(c.bytes("in").begin(), c.bytes("in").end());
    QEngGenericHeader h = optest::raster(8, 1, 5, 3);
    h.photometry = QENG_COLOR_BUILD_MAP;
    h.rest = QEHdrSetHeaderInts(h.rest, "Photometry", "values", values.data(), int(values.size()), 3);
    Bytes rows(15);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::uint8_t(i);
    const inforecords::Record r = record_of({"hue:f", "chroma:f"}, {std::stod(c.at("hue")), std::stod(c.at("chroma"))});
    // The output header comes with the record, so the state is driven by hand to read it.
    QEngHeaderStruct* headers[] = {optest::hs(h), r.h.get(), nullptr};
    // "input:h" takes the header array, which ends with a null pointer. Its order, image then
    // record, is the order of inChunks below.
    optest::Words w = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(headers), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    ASSERT_EQ(QEngCallInitByName("tvcolor", w.data(), &st), 1);
    // The chunks point at these copies and do not own them, so both must live while the state is
    // being processed.
    Bytes image = rows, rec = r.data;
    QEngChunk& in = *st->inChunks[0];
    in = QEngChunk{};
    in.data = image.data();
    in.bytes = int(image.size());
    in.lines = 3;
    in.flags = QENG_CHUNK_LAST;
    QEngChunk& info = *st->inChunks[1];
    info = QEngChunk{};
    info.data = rec.data();
    info.bytes = int(rec.size());
    info.lines = 1;
    info.flags = QENG_CHUNK_LAST;
    Bytes got_rows;
    // The input is offered once: both chunks are cleared after the first call so that it is not
    // fed again, while later calls collect what is still to come. Four calls bound the loop if the
    // output never fills up.
    for (int call = 0; call < 4 && got_rows.size() < rows.size(); ++call) {
        ASSERT_EQ(QEngCallProcess(st), 1) << QEngGetErrorMsg(st);
        const QEngChunk& o = *st->outChunks[0];
        if (o.data != nullptr) got_rows.insert(got_rows.end(), o.data, o.data + o.bytes);
        in = QEngChunk{};
        info = QEngChunk{};
    }
    EXPECT_EQ(got_rows, rows);
    // The output header belongs to the state, so it is read before QEngCallEnd. The input header's
    // list is freed after that, once the state is done with it.
    ASSERT_NE(st->outHeaders[0], nullptr);
    int* got = nullptr;
    int row = 0;
    ASSERT_EQ(QEHdrGetHeaderIntsList(st->outHeaders[0]->rest, "Photometry", "values", &got, &row), entries);
    for (std::size_t k = 0; k < values.size(); ++k) EXPECT_EQ(got[k], int(c.bytes("out")[k])) << k;
    qeng_internal_free(got);
    QEngCallEnd(st);
    QEHdrFree(h.rest);
}

TEST_F(TvColor, Refusals) {
    Image rgb(8, 3, 8, 4, QENG_COLOR_RGB_LINEAR), cmyk(8, 4, 8, 4, QENG_COLOR_CMYK_LINEAR);
    Image deep(32, 3, 8, 4, QENG_COLOR_RGB_LINEAR), packed(8, 3, 8, 4, QENG_COLOR_RGB_LINEAR);
    packed.h.compression = 1;
    Image mixed(8, 3, 8, 4, QENG_COLOR_RGB_LINEAR);
    mixed.h.bitsPerSample[1] = 16;
    // Fills in the byte counts again after the depth was changed, so that the header agrees with
    // itself and the mixed depths are the one thing wrong with it.
    QEngHeaderFillInBytes(mixed.get());
    Image flat(8, 3, 8, 4, QENG_COLOR_RGB_LINEAR);
    flat.h.dimCount = 1;
    Image two(8, 2, 8, 4, QENG_COLOR_RGB_LINEAR, QENG_INTERLEAVE_PIXEL);
    Image one(8, 1, 8, 4, QENG_COLOR_SRGB);
    QEngGenericHeader grey_map = optest::raster(8, 1, 8, 4);
    grey_map.photometry = QENG_COLOR_BUILD_MAP;
    const int two_channels[] = {0, 0, 9, 9};
    grey_map.rest = QEHdrSetHeaderInts(grey_map.rest, "Photometry", "values", two_channels, 4, 2);
    // These four records use the right field names with a wrong type or count, so each must fail
    // at its own field and name it in the message.
    const inforecords::Record ints_hue = record_of({"hue:i", "x:i"}, {0});
    const inforecords::Record two_chroma = record_of({"chroma:2f"}, {1, 2});
    const inforecords::Record long_brightness = record_of({"brightness:2f"}, {1, 2});
    const inforecords::Record float_contrast = record_of({"bwcontrast:c"}, {0});
    static const int window[4] = {0, 0, 2, 2};
    static const double fwindow[4] = {0, 0, 0.5, 0.5};
    const optest::Words both = {reinterpret_cast<QEngWord>("window:wi"), reinterpret_cast<QEngWord>(window), 0,
                                reinterpret_cast<QEngWord>("fwindow:wf"), reinterpret_cast<QEngWord>(fwindow), 0};
    struct Refusal {
        const char* what;
        std::vector<QEngHeaderStruct*> headers;
        optest::Args args;
        const char* message;
    };
    const Refusal cases[] = {
        {"cmykLinear", {cmyk.get()}, {}, "QE-04: Only RGBLinear, GrayLinear, sRGB, sBGR, sGray are supported."},
        {"32 bits", {deep.get()}, {}, "QE-04: Image must have a bit depth of 8 or 16 bits, or be mapped"},
        {"compressed", {packed.get()}, {}, "QE-04: Needs uncompressed image"},
        {"one dimension", {flat.get()}, {}, "QE-04: Expected two-dimensional image"},
        {"image parts of two depths", {mixed.get()}, {}, "QE-04: Image must uniform bit depths."},
        {"window and fwindow", {rgb.get()}, optest::Args(both), "QE-02: Can't specify both window and fwindow."},
        {"two channels, pixel interleave", {two.get()}, {}, "QE-04: QEngTVColor: A colour image needs three channels."},
        {"one sRGB plane", {one.get()}, {}, "QE-04: QEngTVColor: A colour image needs three channels."},
        {"a colormap of two channels", {optest::hs(grey_map)}, {},
         "QE-04: QEngTVColor: A colour image needs three channels."},
        {"three inputs", {rgb.get(), rgb.get(), rgb.get()}, {},
         "QE-120: Requires one input header, or two with info object."},
        {"two images", {rgb.get(), rgb.get()}, {}, "QE-04: One of the inputs must be an INFO type"},
        {"a hue of ints", {rgb.get(), ints_hue.h.get()}, {}, "QE-04: Error parsing hue field, should be a single double."},
        {"two chromas", {rgb.get(), two_chroma.h.get()}, {},
         "QE-04: Error parsing chroma field, should be a single double."},
        {"two brightnesses", {rgb.get(), long_brightness.h.get()}, {},
         "QE-04: Error parsing brightness field, should be a single double."},
        {"a contrast of characters", {rgb.get(), float_contrast.h.get()}, {},
         "QE-04: Error parsing bwcontrast field, should be a single double."},
    };
    for (const Refusal& r : cases) {
        SCOPED_TRACE(r.what);
        std::vector<optest::Input> in;
        // No pixel data is supplied, since each refusal has to come at init, from the headers and
        // arguments alone.
        for (QEngHeaderStruct* h : r.headers) in.push_back(optest::Input{h, {}});
        const Outcome o = optest::run(optest::Op("tvcolor", r.args), in, 0);
        EXPECT_EQ(o.init, -1);
        // The whole message is compared, so a change of wording in the operation has to be made in
        // this table too.
        EXPECT_EQ(o.message, r.message);
    }
    // Freed after the loop because the colormap case points at this header.
    QEHdrFree(grey_map.rest);
}

TEST_F(TvColor, EveryAllocationFailure) {
    const optest::Case& c = named("sRGB");
    Image in(c);
    const Controls ctl(c);
    optest::walk_allocations(optest::Op("tvcolor", case_args(c, ctl)), {optest::Input{in.get(), c.bytes("in")}}, 3);
    // Walks the path with a record as well. Hue 25 is not neutral, so the image is really
    // converted here and not passed through.
    const inforecords::Record r = record_of({"hue:f"}, {25});
    optest::walk_allocations(optest::Op("tvcolor"), {optest::Input{in.get(), c.bytes("in")}, r.input()}, 3);
}

}  // namespace
