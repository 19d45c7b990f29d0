// trc run by name through the operation test kit: knots texts and table texts at depths
// 1, 2, 4, 8, 16 and 32, windows (clipped, bottom-up), separations, both interleaves and
// resampled tables against the NumPy model in trc_model.py (8-bit tables applied by
// OpenCV's LUT), in every feed; the caller's vectors; colormaps; the pass-through without a
// curve; every refusal of a curve text or an image; every allocation failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "info_records.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "qeng_infofield.h"
#include "qeng_io.h"
#include "qeng_memory.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;
using optest::Words;

// The function-local static is filled on the first call and kept until the program ends, so the
// model's cases are loaded once and the references the tests take into the vector stay valid.
const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases = optest::model_cases("tests/imgforge/ops/tone/trc_model.py");
    return cases;
}

// The image a case (or a test) describes; "BT" orientation when bottom-up.
struct Image {
    // The image owns the chain hung on h.rest. The destructor frees it, and copying is deleted
    // because two copies would free the same chain.
    QEngGenericHeader h{};
    // Mask parts follow the image parts, so their depths go into bitsPerSample from index parts
    // on: 3 image parts and 1 mask part fill indices 0 to 3. Both the count and the depths must be
    // set before QEngHeaderFillInBytes runs, or the sizes it fills in would not cover the mask.
    Image(unsigned depth, unsigned parts, unsigned width, unsigned lines, int interleave = QENG_INTERLEAVE_SCANLINE,
          unsigned mask = 0, bool bottom_up = false) {
        h = optest::raster(depth, parts, width, lines, interleave);
        h.maskParts = mask;
        for (unsigned k = parts; k < parts + mask; ++k) h.bitsPerSample[k] = depth;
        EXPECT_GT(QEngHeaderFillInBytes(get()), 0);
        if (bottom_up) h.rest = QEHdrSetHeaderParam(h.rest, "Raster", "orientation", "BT");
    }
    // Bottom-up is chosen by the mere presence of the "bottomup" key; its value is not read. The
    // other keys are read without a check, so each case has to supply them.
    explicit Image(const optest::Case& c)
        : Image(unsigned(c.number("depth")), unsigned(c.number("parts")), unsigned(c.number("width")),
                unsigned(c.number("lines")), int(c.number("interleave")), unsigned(c.number("maskparts")),
                c.has("bottomup")) {}
    ~Image() { QEHdrFree(h.rest); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    QEngHeaderStruct* get() { return optest::hs(h); }
    // Worked out from h on each call, so it follows changes a test makes to the header after
    // construction.
    std::size_t line() const { return optest::line_bytes(h); }
};

std::vector<int> ints(const std::vector<long>& v) { return std::vector<int>(v.begin(), v.end()); }

// Only the keys a case has become arguments, so one helper serves knots cases, table cases and
// windowed cases alike. The "trc0" text is passed as a list of one, because the argument takes
// several texts.
optest::Args case_args(const optest::Case& c) {
    optest::Args a;
    if (c.has("knots")) a.text("knots:s", c.at("knots"));
    if (c.has("trc0")) a.texts("trc:#s", {c.at("trc0")});
    if (c.has("seps")) a.ints("seps:#i", ints(c.numbers("seps")));
    if (c.has("window")) a.ints("window:wi", ints(c.numbers("window")));
    return a;
}

class Trc : public optest::EngineTest {};

TEST_F(Trc, AgainstNumPyModel) {
    const auto& cases = model_cases();
    // A fixed count stops the test here if the model yields fewer cases, which the loop below
    // would otherwise accept in silence. It has to change when a case is added to or taken from
    // the model.
    ASSERT_EQ(cases.size(), 24u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        // The input refers to this header by pointer, so the image has to live until the run has
        // returned.
        Image in(c);
        const Outcome r = optest::expect_feeds(optest::Op("trc", case_args(c)), {optest::Input{in.get(), c.bytes("in")}},
                                               c.bytes("out"));
        EXPECT_EQ(r.header().bitsPerSample[0], unsigned(c.number("depth")));
    }
}

TEST_F(Trc, TableEntriesOfThePartsCases) {
    // The ramp's output is the table itself.
    for (const optest::Case& c : model_cases()) {
        if (c.name() != "knots 0 50, 100 200 on a ramp") continue;
        const Bytes& out = c.bytes("out");
        // The knots are (0, 50) and (100, 200), a slope of 1.5. Input 50 therefore gives 50 + 75 =
        // 125, and input 100 gives the second knot's 200 exactly.
        EXPECT_EQ(out[0], 50);
        EXPECT_EQ(out[50], 125);
        EXPECT_EQ(out[100], 200);
        EXPECT_EQ(out[255], 255);
    }
}

TEST_F(Trc, WithoutACurveTheImagePassesUnchanged) {
    Image in(8, 3, 17, 5);
    Bytes rows(in.line() * 5);
    // The multiplier 7 is odd, so the bytes go through all 256 values before one repeats, and a
    // shifted or swapped byte would show.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::uint8_t(i * 7);
    optest::expect_feeds(optest::Op("trc"), {optest::Input{in.get(), rows}}, rows);
}

// The caller's vectors are used as they stand: tables without resampling, knots without
// end points.
TEST_F(Trc, CallerVectors) {
    std::vector<std::uint16_t> up(256), down(256);
    for (unsigned k = 0; k < 256; ++k) {
        up[k] = std::uint16_t(k / 2);
        down[k] = std::uint16_t(255 - k);
    }
    const std::uint16_t* tables[] = {up.data(), down.data()};
    // Counts the tables in the vector, not the channels: two tables serve three channels here. The
    // argument words hold the address of this variable, as they do of the tables, so all of them
    // must outlive the run.
    static int width = 2;
    Image in(8, 3, 256, 1);
    Bytes rows(in.line());
    // The line is 256 samples wide and channels follow one another, so each channel holds 0 to 255
    // in order and its output spells out the table applied to it.
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::uint8_t(i);
    Bytes want(rows.size());
    for (unsigned k = 0; k < 256; ++k) {
        want[k] = std::uint8_t(k / 2);
        // The third channel has no table of its own and takes the last one given, so channels 2
        // and 3 are both inverted.
        want[256 + k] = want[512 + k] = std::uint8_t(255 - k);
    }
    // Each argument is three words: the name with its type, the address of the value and a 0.
    const Words tv = {reinterpret_cast<QEngWord>("trcdata:v"), reinterpret_cast<QEngWord>(tables), 0,
                      reinterpret_cast<QEngWord>("width:i"), reinterpret_cast<QEngWord>(&width), 0};
    optest::expect_feeds(optest::Op("trc", optest::Args(tv)), {optest::Input{in.get(), rows}}, want);

    // Floats: x 0..2 with y 2x + 0.5, evaluated at 0.25 and extended past 2.
    double xs[] = {0, 2}, ys[] = {0.5, 4.5};
    // The x column comes first and the y columns after it. The width passed below counts only the
    // y columns, hence 1 for two pointers, and length counts the points.
    double* cols[] = {xs, ys};
    static int one = 1, points = 2;
    const Words kv = {reinterpret_cast<QEngWord>("knotsdata:v"), reinterpret_cast<QEngWord>(cols), 0,
                      reinterpret_cast<QEngWord>("width:i"), reinterpret_cast<QEngWord>(&one), 0,
                      reinterpret_cast<QEngWord>("length:i"), reinterpret_cast<QEngWord>(&points), 0};
    Image f(32, 1, 2, 1);
    // At 3.0 the last segment goes on: 2 * 3 + 0.5 = 6.5, with no clamp at the last y of 4.5. All
    // four values are exact in binary floating point, so the results can be compared byte for
    // byte.
    const float samples[] = {0.25f, 3.0f}, expect[] = {1.0f, 6.5f};
    Bytes frows(8), fwant(8);
    std::memcpy(frows.data(), samples, 8);
    std::memcpy(fwant.data(), expect, 8);
    optest::expect_feeds(optest::Op("trc", optest::Args(kv)), {optest::Input{f.get(), frows}}, fwant);
}

TEST_F(Trc, ColormapIsTransformedAndIndicesPass) {
    QEngGenericHeader h = optest::raster(4, 1, 9, 2);
    h.photometry = QENG_COLOR_BUILD_MAP;
    const int values[] = {0, 10, 20, 250, 300, -5};  // two entries of three channels
    h.rest = QEHdrSetHeaderInts(h.rest, "Photometry", "values", values, 6, 3);
    h.rest = QEHdrSetHeaderParam(h.rest, "Photometry", "model", "rgbLinear");
    Bytes rows(optest::line_bytes(h) * 2);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::uint8_t(i * 17);
    optest::Args a;
    a.text("knots:s", "0 255, 255 0");
    // Separations are numbered from 1, so channels 1 and 3 of each colormap entry get the
    // inverting curve and channel 2 is left alone.
    a.ints("seps:#i", {1, 3});
    optest::RunOptions keep;
    // The colormap is checked after the run, so the outcome has to keep its own copy of the output
    // header. That also allows h.rest to be freed before the checks.
    keep.copy_headers = true;
    const Outcome r = optest::run(optest::Op("trc", a), optest::Input{optest::hs(h), rows}, 0, keep);
    QEHdrFree(h.rest);
    ASSERT_TRUE(r.ok()) << r.message;
    // The samples are indices into the colormap, not colours. Putting the curve on them as well
    // would select other entries.
    EXPECT_EQ(r.rows(), rows);
    int* got = nullptr;
    int row = 0;
    // The return value is the number of colormap entries and row receives the number of values in
    // each.
    ASSERT_EQ(QEHdrGetHeaderIntsList(r.outputs[0].copy->rest, "Photometry", "values", &got, &row), 2);
    ASSERT_EQ(row, 3);
    // Channels 1 and 3 inverted; values outside 0..255 held at the edge before the look-up.
    const int want[] = {255, 10, 235, 5, 300, 255};
    // In entry 1, 0 becomes 255, 10 stays and 20 becomes 235. In entry 2, 250 becomes 5, 300 stays
    // because channel 2 is not selected and so is not clamped either, and -5 is first held at 0
    // and then becomes 255.
    for (int k = 0; k < 6; ++k) EXPECT_EQ(got[k], want[k]) << k;
    // The list was allocated by the call that returned it and belongs to the caller.
    qeng_internal_free(got);
}

// One curve text and the exact message it must produce. An empty trc or a null knots means that
// argument is not passed at all, so each case exercises one kind of text.
struct Refusal {
    const char* what;
    unsigned depth;
    std::vector<std::string> trc;
    const char* knots;
    const char* message;
};

TEST_F(Trc, CurveTextRefusals) {
    // An 8-bit table needs 256 rows; this one ends at 254 and so has 255.
    std::string short_table = "bits 8";
    for (int k = 0; k < 255; ++k) short_table += "," + std::to_string(k);
    // The bits cases sit just outside the accepted range, at 0 and 17. The table for 32 bits is
    // well formed, two rows for 1 bit, so the image depth alone causes the refusal. In knots texts
    // a double comma starts a new section, and a fault after the first section is reported with
    // the section's number.
    const Refusal cases[] = {
        {"255 rows of an 8-bit table", 8, {short_table}, nullptr, "QE-09: QEngTRC: Error parsing the TRC table info"},
        {"bits 0", 8, {"bits 0,0,1"}, nullptr, "QE-09: QEngTRC: Error parsing the TRC table info"},
        {"bits 17", 8, {"bits 17,0,1"}, nullptr, "QE-09: QEngTRC: Error parsing the TRC table info"},
        {"a name not followed by bits or a row", 8, {"curve, name again, 1"}, nullptr,
         "QE-09: QEngTRC: Error parsing the TRC table info"},
        {"a table file that is not there", 8, {"/nonexistent/trc.table"}, nullptr,
         "QE-05: QEngTRC: Error opening the TRC table info"},
        {"tables on 32 bits", 32, {"bits 1,0,1"}, nullptr, "QE-02: QEngTRC: 32 bit images require the use of knots"},
        {"a short row in the first section", 8, {}, "0 0 0, 255 255", "QE-09: QEngTRC: Error parsing the TRC knots info"},
        {"a short row in the second section", 8, {}, "0 0, 255 255,,0 0 0, 255 255",
         "QE-09: Error parsing the TRC knots info from section 2"},
        {"x values that fall", 8, {}, "0 0, 100 50, 90 60", "QE-09: QEngTRC: Error parsing the TRC knots info"},
        {"x values repeated", 8, {}, "0 0, 100 50, 100 60", "QE-09: QEngTRC: Error parsing the TRC knots info"},
        {"no y values", 8, {}, "0, 255", "QE-02: QEngTRC: No Y values given for knots"},
        {"a knots file that is not there", 8, {}, "/nonexistent/trc.knots",
         "QE-05: QEngTRC: Error opening the TRC knots info"},
        {"an empty knots text", 8, {}, " ", "QE-09: QEngTRC: Error parsing the TRC knots info"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        Image in(c.depth, 1, 4, 1);
        optest::Args a;
        if (!c.trc.empty()) a.texts("trc:#s", c.trc);
        if (c.knots != nullptr) a.text("knots:s", c.knots);
        const Outcome r = optest::run(optest::Op("trc", a), optest::Input{in.get(), Bytes(in.line())}, 0);
        // The curve text is parsed during init, so a bad one has to be refused there, before any
        // image row is handled.
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
}

TEST_F(Trc, ImageAndArgumentRefusals) {
    // The argument words keep only addresses, so the values are static and outlast every run made
    // from the table of cases.
    static int width = 1;
    static const std::uint16_t table[65536] = {};
    static const std::uint16_t* tables[] = {table};
    const Words trcdata = {reinterpret_cast<QEngWord>("trcdata:v"), reinterpret_cast<QEngWord>(tables), 0};
    const Words with_width = {reinterpret_cast<QEngWord>("width:i"), reinterpret_cast<QEngWord>(&width), 0};
    static std::array<int, 4> win = {0, 0, 1, 1};
    // The two differ only in the third value, so the -1 is what makes the second window bad.
    static std::array<double, 4> fwin = {0, 0, 1, 1}, bad = {0, 0, -1, 1};
    const Words window = {reinterpret_cast<QEngWord>("window:wi"), reinterpret_cast<QEngWord>(win.data()), 0};
    const Words fwindow = {reinterpret_cast<QEngWord>("fwindow:wf"), reinterpret_cast<QEngWord>(fwin.data()), 0};
    const Words bad_fwindow = {reinterpret_cast<QEngWord>("fwindow:wf"), reinterpret_cast<QEngWord>(bad.data()), 0};
    struct Case {
        const char* what;
        unsigned depth, parts;
        int type;
        Words args;
        const char* message;
    };
    // Each case is wrong in one respect only. For example, trcdata on 32 bits comes with its
    // width, since otherwise the message about the missing width could appear instead.
    const Case cases[] = {
        {"3 bits", 3, 1, QENG_HDR_TYPE_INTERNAL, {}, "QE-04: Image must have a bit depth of 1, 2, 4, 8, 16 or 32 bits."},
        {"trcdata on 32 bits", 32, 1, QENG_HDR_TYPE_INTERNAL, optest::join({trcdata, with_width}),
         "QE-02: 32 bit images require the use of knots"},
        {"trcdata without width", 8, 1, QENG_HDR_TYPE_INTERNAL, trcdata,
         "QE-02: Width must be specified when using Trcdata"},
        {"window and fwindow", 8, 1, QENG_HDR_TYPE_INTERNAL, optest::join({window, fwindow}),
         "QE-02: Can't specify both window and fwindow."},
        {"a bad fwindow", 8, 1, QENG_HDR_TYPE_INTERNAL, bad_fwindow, "QE-02: Bad fwindow given."},
        {"a window on a pixel stream", 8, 1, QENG_HDR_TYPE_PIXELSTREAM, window,
         "QE-02: QEngTRC: Can't window non-image types"},
        {"an extended image", 8, 1, QENG_HDR_TYPE_IMAGE_EXT, {}, "QE-04: QEngTRC: Image is non-QEngine type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Image in(c.depth, c.parts, 4, 1);
        // The type is changed after the constructor has filled in the sizes for an ordinary image,
        // so the header is otherwise consistent and only its type can be refused.
        in.h.type = c.type;
        const Outcome r = optest::run(optest::Op("trc", optest::Args(c.args)), optest::Input{in.get(), Bytes(in.line())}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    // Mixed depths among the image parts of a scanline image.
    Image mixed(8, 2, 4, 1);
    // The sizes were filled in for two 8-bit parts. They have to be computed again after this
    // change, so that the buffer passed below matches the header.
    mixed.h.bitsPerSample[1] = 16;
    ASSERT_GT(QEngHeaderFillInBytes(mixed.get()), 0);
    const Outcome r = optest::run(optest::Op("trc"), optest::Input{mixed.get(), Bytes(mixed.line())}, 0);
    EXPECT_EQ(r.message, "QE-04: All input image channels must have the same bit depths.");
}

TEST_F(Trc, EveryAllocationFailureIsReportedAndLeaksNothing) {
    for (const optest::Case& c : model_cases()) {
        // Two cases stand for the rest: one with a window and one at 16 bits whose curve comes
        // from knots.
        if (c.name() != "window of width 10 at x 5" && c.name() != "16 bits from knots") continue;
        SCOPED_TRACE(c.name());
        Image in(c);
        const optest::Walk w =
            optest::walk_allocations(optest::Op("trc", case_args(c)), {optest::Input{in.get(), c.bytes("in")}}, 3);
        // Shows that the walk really made allocations fail; without it a walk that failed none
        // would pass.
        EXPECT_GT(w.failed, 2);
    }
}

}  // namespace

namespace {

// An information header whose record holds the fields of specs.
TEST_F(Trc, TablesFromAnInfoRecord) {
    // Field "up" doubles, "down" inverts; entry 0 is always 0. At 4 bits the tables are
    // resampled to the image's 8 (nearest lower entry, scaled by 255 / 15).
    for (int length : {8, 4}) {
        SCOPED_TRACE("length " + std::to_string(length));
        // A table of length bits has n entries, 256 or 16, and top is its largest value, 255 or
        // 15.
        const int n = 1 << length, top = n - 1;
        std::vector<std::int32_t> up(static_cast<std::size_t>(n)), down(static_cast<std::size_t>(n));
        for (int k = 0; k < n; ++k) {
            up[std::size_t(k)] = std::min(2 * k, top);
            // At 8 bits entry 1 is 0x100FE, whose low 16 bits are 254, the inverse of 1.
            down[std::size_t(k)] = top - k + 0x10000;  // only the low 16 bits count
        }
        inforecords::Record info;
        // A field that is not asked for comes first, so the tables have to be found by their names
        // and not by their place in the record.
        info.field("id", {7}).field("up", up).field("down", down).done();
        Image in(8, 3, 256, 3);
        Bytes rows(in.line() * 3);
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::uint8_t(i);
        // Gives the expected output for sample v. With 16 entries, v = 100 takes entry 100 * 16 /
        // 256 = 6; "up" holds 12 there, which scales to 12 * 17 = 204. Samples 0 to 15 all take
        // entry 0 and give 0, even for "down", whose entry 0 holds 15. With 256 entries j equals v
        // and nothing is scaled.
        auto table = [&](const std::vector<std::int32_t>& f, int v) {
            const int j = v * n / 256;
            const int e = j == 0 ? 0 : (f[std::size_t(j)] & 0xffff);
            return length == 8 ? e : int(std::trunc(e * 255.0 / 15.0 + 0.5));
        };
        Bytes want(rows.size());
        for (std::size_t l = 0; l < 3; ++l)
            for (std::size_t s = 0; s < 3; ++s)
                for (std::size_t x = 0; x < 256; ++x) {
                    const std::size_t at = l * in.line() + s * 256 + x;
                    // Two names serve three channels: the first takes "up", and the other two
                    // share "down", the last table.
                    want[at] = std::uint8_t(table(s == 0 ? up : down, rows[at]));
                }
        optest::Args a;
        a.texts("fieldname_trc:#s", {"up", "down"});
        // At 8 bits the argument is left out to cover the default, under which an 8-bit image
        // takes tables of 256 entries.
        if (length != 8) a.ints("length:i", {length});
        for (std::size_t feed : {std::size_t{0}, std::size_t{1}}) {
            const Outcome r = optest::run(optest::Op("trc", a),
                                          {optest::Input{in.get(), rows}, info.input()}, feed);
            ASSERT_TRUE(r.ok()) << r.message;
            EXPECT_EQ(optest::first_difference(r.rows(), want), "");
        }
    }
}

// An entry is the low 16 bits of its 32-bit value, and a sample of 8 bits or fewer takes
// the low bits of its entry: entries past the sample range are not held at the top.
TEST_F(Trc, InfoRecordEntriesGiveTheirLowBits) {
    // The members are plain function pointers, so the lambdas in the cases must not capture
    // anything. sample gives 0 for v = 0 whatever entry 0 holds.
    struct Case {
        unsigned depth;
        std::int32_t (*value)(int k);  // of entry k
        int (*sample)(int v);          // what sample v becomes
    };
    // Entry 1 traced through each case: 0x301FE keeps 0x01FE and then 0xFE, or 254; -1 keeps
    // 0xFFFF and then 255; 5 keeps its low 2 bits, or 1; 0xFE keeps its low 4 bits, or 14.
    // Clamping would give the top value instead, for example 3 for the 5 at 2 bits.
    const Case cases[] = {
        {8, [](int k) { return std::int32_t(0x30000 + 0x100 * k + 255 - k); }, [](int v) { return v ? 255 - v : 0; }},
        {8, [](int k) { return std::int32_t(-k); }, [](int v) { return (0x10000 - v) & 0xff; }},
        {2, [](int k) { return std::int32_t(4 + k); }, [](int v) { return v; }},
        {4, [](int k) { return std::int32_t(0xF0 | (15 - k)); }, [](int v) { return v ? 15 - v : 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("depth " + std::to_string(c.depth) + ", entry 1 = " + std::to_string(c.value(1)));
        const int n = 1 << c.depth;
        std::vector<std::int32_t> f(static_cast<std::size_t>(n));
        for (int k = 0; k < n; ++k) f[std::size_t(k)] = c.value(k);
        inforecords::Record info;
        info.field("f", f).done();
        // One line holding every value, as whole bytes of depth-bit samples.
        const unsigned width = 8 / c.depth * unsigned(n);
        // The widths come to 256 samples at 8 bits, 32 at 4 bits and 16 at 2 bits. Each fills its
        // bytes exactly, so no pad bits enter the comparison.
        Image in(c.depth, 1, width, 1);
        Bytes rows(in.line(), 0), want(in.line(), 0);
        for (unsigned x = 0; x < width; ++x) {
            const int v = int(x) % n, bit = int(x * c.depth);
            // Samples are packed from the high bits down. At 2 bits, x = 5 has v = 1 and bit = 10,
            // so it lands in byte 1 shifted left by 8 - 2 - 2 = 4.
            rows[std::size_t(bit / 8)] |= std::uint8_t(v << (8 - int(c.depth) - bit % 8));
            want[std::size_t(bit / 8)] |= std::uint8_t(c.sample(v) << (8 - int(c.depth) - bit % 8));
        }
        optest::Args a;
        a.texts("fieldname_trc:#s", {"f"});
        // The table length equals the image depth, so no resampling or scaling hides the low bits
        // under test.
        a.ints("length:i", {int(c.depth)});
        const Outcome r = optest::run(optest::Op("trc", a), {optest::Input{in.get(), rows}, info.input()}, 0);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(optest::first_difference(r.rows(), want), "");
    }
}

TEST_F(Trc, InfoRecordRefusals) {
    inforecords::Record mixed;
    // An 8-bit image needs 256 entries: "a" fits, "b" is one short, and "c" added below has the
    // right count but the wrong type.
    mixed.field("a", std::vector<std::int32_t>(256)).field("b", std::vector<std::int32_t>(255));
    mixed.reals("c", std::vector<double>(256)).done();
    struct Case {
        const char* what;
        std::vector<std::string> names;
        const char* message;
    };
    const Case cases[] = {
        {"no field names", {}, "QE-02: QEngTRC: An info object needs fieldname_trc"},
        {"a field shorter than the table", {"a", "b"},
         "QE-04: Error parsing trc field, each trc must contain the same count and same type."},
        {"a field of doubles", {"c"}, "QE-04: Error parsing trc field, each trc must contain the same count and same type."},
    };
    Image in(8, 1, 4, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        optest::Args a;
        if (!c.names.empty()) a.texts("fieldname_trc:#s", c.names);
        const Outcome r = optest::run(optest::Op("trc", a),
                                      {optest::Input{in.get(), Bytes(4)}, mixed.input()}, 0);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    // A name the record lacks fails when the record arrives.
    optest::Args a;
    a.texts("fieldname_trc:#s", {"a", "nothere"});
    const Outcome r = optest::run(optest::Op("trc", a),
                                  {optest::Input{in.get(), Bytes(4)}, mixed.input()}, 0);
    // Init accepts the arguments, and the failure then shows in the result of processing, unlike
    // the refusals above, which come from init.
    EXPECT_EQ(r.init, 1);
    EXPECT_NE(r.process, 1);
    EXPECT_EQ(r.message, "QE-04: QEngTRC: The info record has no field nothere");
    // Two images and no info object.
    const Outcome n = optest::run(optest::Op("trc", a), {optest::Input{in.get(), Bytes(4)}, optest::Input{in.get(), Bytes(4)}}, 0);
    EXPECT_EQ(n.message, "QE-04: One of the inputs must be an INFO type");
}

}  // namespace

namespace {

// Builds a header chain by parsing text, with the given sections set between an ID section and the
// end mark. The caller owns the result and must free it with QEHdrFree.
QEHdr* header_text(const std::string& sections) {
    std::string text = "[ID]\nformat: internal\n\n" + sections + "\n[End]\n";
    QEngIO* io = QEngIO_Str(text.data(), static_cast<intptr_t>(text.size()));
    QEHdr* h = nullptr;
    EXPECT_EQ(QEHdrRead(io, &h), 1) << text;
    // The stream was opened on the characters of text, so it is closed while that string still
    // exists.
    io->close(io);
    return h;
}

// Tag bytes 1 and 2 of the omega part are Function.Picture and Function.Text.
const char* const omega_fields = "[OmegaSegmentation]\nch0..val1: Function.Picture\nch0..val2: Function.Text\n";

TEST_F(Trc, OmegaMapChoosesTheCurveSetByTag) {
    const unsigned width = 29, lines = 4;
    std::string invert, seven;
    for (int k = 0; k < 256; ++k) {
        // Each row has two columns, one for each of the two image parts, and the 256 rows cover
        // every 8-bit sample.
        invert += (k ? "," : "") + std::to_string(255 - k) + " " + std::to_string(255 - k);
        seven += (k ? "," : "") + std::string("7 7");
    }
    for (int il : {QENG_INTERLEAVE_SCANLINE, QENG_INTERLEAVE_PIXEL}) {
        SCOPED_TRACE(il == QENG_INTERLEAVE_PIXEL ? "pixel" : "scanline");
        QEngGenericHeader h = optest::raster(8, 2, width, lines, il);
        // The omega tags travel as one extra part after the two image parts, hence its depth at
        // index 2. The sizes are filled in again so that a line includes it.
        h.extraParts = 1;
        h.bitsPerSample[2] = 8;
        ASSERT_GT(QEngHeaderFillInBytes(optest::hs(h)), 0);
        h.rest = header_text(omega_fields);
        const std::size_t line = optest::line_bytes(h);
        Bytes rows(line * lines);
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::uint8_t(i * 29 + 3);
        Bytes want = rows;
        // Finds the byte of one sample in either layout. With x = 5 in part 2, the offset within
        // the line is 5 * 3 + 2 = 17 for pixel and 2 * 29 + 5 = 63 for scanline interleave.
        auto sample = [&](std::size_t l, unsigned part, std::size_t x) -> std::size_t {
            return l * line + (il == QENG_INTERLEAVE_PIXEL ? x * 3 + part : part * width + x);
        };
        for (std::size_t l = 0; l < lines; ++l)
            for (std::size_t x = 0; x < width; ++x) {
                // The tag changes at every pixel and the pattern moves by one from line to line,
                // so a curve set chosen once for a run of pixels or for a whole line would fail.
                const std::uint8_t tag = std::uint8_t((x + l) % 3);  // 0: no tag, 1: picture, 2: text
                // This replaces the fill pattern in the tag part. The same tag goes into want,
                // because the tags themselves must come out unchanged.
                rows[sample(l, 2, x)] = want[sample(l, 2, x)] = tag;
                for (unsigned s = 0; s < 2; ++s) {
                    const std::uint8_t v = rows[sample(l, s, x)];
                    // An untagged pixel keeps its value, a picture pixel of 200 becomes 55 and a
                    // text pixel becomes 7 whatever it was.
                    want[sample(l, s, x)] = tag == 1 ? std::uint8_t(255 - v) : tag == 2 ? 7 : v;
                }
            }
        optest::Args a;
        a.texts("trc:#s", {invert, seven});
        // The number before each name is the index, from 0, of the text in trc. The header's
        // fields link the name to a tag byte, so tag 1 selects invert and tag 2 selects seven.
        a.text("omegatag:s", "0: Function.Picture, 1: Function.Text");
        optest::expect_feeds(optest::Op("trc", a), {optest::Input{optest::hs(h), rows}}, want);

        // No tag of the image is mapped: the image passes.
        optest::Args none;
        none.texts("trc:#s", {invert});
        // The header's fields do not list this name, so no tag byte leads to the table and even
        // the inverting curve changes nothing.
        none.text("map:s", "Color.Black");
        optest::expect_feeds(optest::Op("trc", none), {optest::Input{optest::hs(h), rows}}, rows);

        // Three mappings, two tables.
        optest::Args more;
        more.texts("trc:#s", {invert, seven});
        // Index 2 calls for a third curve set although just two names are listed, so the highest
        // index counts and not the number of names.
        more.text("map:s", "0: Function.Picture, 2: Function.Text");
        const Outcome r = optest::run(optest::Op("trc", more), optest::Input{optest::hs(h), rows}, 0);
        EXPECT_EQ(r.message, "QE-02: QEngTRC: More mappings are defined then tables  are given");
        // All three runs in this pass use the chain, so it is freed only after the last of them.
        QEHdrFree(h.rest);
    }
}

}  // namespace
