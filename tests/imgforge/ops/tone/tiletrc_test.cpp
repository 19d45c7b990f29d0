// tiletrc run by name through the operation test kit against its model (tiletrc_model.py:
// knot runs and the simple look-up in NumPy, the tiled and single-curve paths through the
// toolkit's own NumPy applier model fed the same grid, alpha and colour curves), in every
// feed: simple mode at 8 and 10 bits on one and three parts with an extra plane, tile curves
// and knot runs on grey and colour images with mask, extra and padded planes; knot runs read
// back through a one-tile grid; the pass-through without "fieldname_trc"; every refusal at
// init and when the record arrives; the toolkit calls the operation makes; every allocation
// failure.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "info_records.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_state.h"
#include "qi_curves.h"
#include "qi_image.h"
#include "qi_toolkit.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// The cases are loaded once and shared. Some tests below pick them by position (2, 5 and 15), so
// reordering the model's list changes what those tests exercise.
const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases = optest::model_cases("tests/imgforge/ops/tone/tiletrc_model.py");
    return cases;
}

// An Image owns the list hanging from h.rest and frees it when it goes out of scope. Copying is
// disabled because two copies would free the same list. get() points into the object, so the Image
// must outlive the runs that use it.
struct Image {
    QEngGenericHeader h{};
    Image(unsigned parts, unsigned width, unsigned lines, int photometry, unsigned mask = 0, unsigned extra = 0,
          unsigned align = 0, unsigned depth = 8, int interleave = QENG_INTERLEAVE_SCANLINE) {
        h = optest::raster(depth, parts, width, lines, interleave, align);
        h.maskParts = mask;
        h.extraParts = extra;
        // Planes are ordered image, mask, extra, and all get the same depth here. A header with
        // mixed depths has to be changed after construction and its byte counts filled in again.
        for (unsigned k = parts; k < parts + mask + extra; ++k) h.bitsPerSample[k] = depth;
        h.photometry = photometry;
        EXPECT_GT(QEngHeaderFillInBytes(get()), 0);
    }
    // Depth and interleave keep their defaults, so each model case is an 8-bit image in scanline
    // interleave. A "grey" value other than 1 gives a linear RGB header.
    explicit Image(const optest::Case& c)
        : Image(unsigned(c.number("parts")), unsigned(c.number("width")), unsigned(c.number("lines")),
                c.number("grey") == 1 ? QENG_COLOR_GRAY_LINEAR : QENG_COLOR_RGB_LINEAR, unsigned(c.number("mask")),
                unsigned(c.number("extra")), unsigned(c.number("align"))) {}
    ~Image() { QEHdrFree(h.rest); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    QEngHeaderStruct* get() { return optest::hs(h); }
};

using inforecords::Record;

// Entry i holds i, so a colour curve made this way leaves 8-bit samples alone. Lengths other than
// 256 are used below to get the entry count wrong on purpose.
std::vector<std::int32_t> identity(int n) {
    std::vector<std::int32_t> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[std::size_t(i)] = i;
    return v;
}

// The record of a model case: grid, depth, three colour curves, tile curves or knots.
Record record_of(const optest::Case& c) {
    // Fields are added in a fixed order: grid, depth, r, g, b, then the tile curves or knots.
    // TheNextImageReadsItsRecordAgain finds the tile curves by byte offset, so a change of order
    // here breaks that test.
    Record r;
    if (c.has("strips")) {
        const std::vector<long> s = c.numbers("strips");
        r.field("strips", {std::int32_t(s[0]), std::int32_t(s[1])});
    }
    r.field("bits", {std::int32_t(c.number("bits"))});
    const Bytes& colour = c.bytes("colour");
    // The model writes the three colour curves one after the other in a single block. Curve k is
    // the bytes from k * one up to (k + 1) * one, and becomes the field "r", "g" or "b".
    const std::size_t one = colour.size() / 3;
    for (int k = 0; k < 3; ++k)
        r.bytes_field(std::string(1, "rgb"[k]), Bytes(colour.begin() + long(k * one), colour.begin() + long((k + 1) * one)));
    if (c.data.count("tiles") != 0) r.bytes_field("tile_trc", c.bytes("tiles"));
    if (c.data.count("knots") != 0) r.bytes_field("tile_trc_knots", c.bytes("knots"));
    // done() comes after the last field. Its result is moved out, since returning it directly
    // would ask for a copy of the record.
    return std::move(r.done());
}

// Alpha comes in by reference because its address goes into the argument list. The caller's
// variable must live until the run is over; a by-value parameter would leave a dangling pointer as
// soon as this function returned.
optest::Args case_args(const optest::Case& c, const double& alpha) {
    optest::Args a;
    a.texts("fieldname_trc:#s", {"r", "g", "b"});
    if (c.has("simple")) a.flag("simple:");
    if (c.has("alpha")) a.raw({reinterpret_cast<QEngWord>("alpha:f"), reinterpret_cast<QEngWord>(&alpha), 0});
    return a;
}

class TileTrc : public optest::EngineTest {};

TEST_F(TileTrc, AgainstTheModel) {
    const auto& cases = model_cases();
    ASSERT_EQ(cases.size(), 18u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        Image in(c);
        const Record r = record_of(c);
        // The fallback just gives the variable a value: case_args leaves "alpha:f" out when the
        // case has no alpha, so 0.65 is not passed on.
        const double alpha = c.has("alpha") ? std::stod(c.at("alpha")) : 0.65;
        optest::expect_feeds(optest::Op("tiletrc", case_args(c, alpha)), {optest::Input{in.get(), c.bytes("in")}, r.input()},
                             c.bytes("out"));
        // The record may come first.
        optest::expect_feeds(optest::Op("tiletrc", case_args(c, alpha)), {r.input(), optest::Input{in.get(), c.bytes("in")}},
                             c.bytes("out"));
    }
}

// A one-tile grid on a grey image maps each sample v to its tile curve's entry v, so the
// expansion of a knot run can be read back.
TEST_F(TileTrc, KnotRunsReadBackThroughOneTile) {
    // With 512 bytes over two lines of 256, the narrowing to 8 bits makes each line run from 0 to
    // 255. Every curve entry is therefore read once per line.
    Image in(1, 256, 2, QENG_COLOR_GRAY_LINEAR);
    Bytes rows(512);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::uint8_t(i);
    struct Run {
        const char* what;
        std::vector<std::int32_t> knots;
        std::vector<int> curve;
    };
    std::vector<int> identity_curve(256), bent(256);
    for (int v = 0; v < 256; ++v) {
        identity_curve[std::size_t(v)] = v;
        // Entries 0 to 10 hold 20; the second knot at 10 is passed over; then a straight rise to 255.
        bent[std::size_t(v)] = v <= 10 ? 20 : v == 255 ? 255 : int(std::trunc(20 + (v - 10) * 235.0 / 245.0 + 0.5));
    }
    const Run runs[] = {
        {"(0, 0), (255, 255)", {0, 0, 255, 255}, identity_curve},
        {"(10, 20), (10, 99), (255, 255)", {10, 20, 10, 99, 255, 255}, bent},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.what);
        Record r;
        // One tile covers the whole image and the colour curve "y" is the identity, so what comes
        // out is the expanded knot run and nothing else.
        r.field("strips", {1, 1}).field("bits", {8}).field("y", identity(256)).field("tile_trc_knots", run.knots).done();
        optest::Args a;
        a.texts("fieldname_trc:#s", {"y"});
        Bytes want(rows.size());
        // The expected output is the curve looked up with each input sample, so a wrong entry
        // shows at the sample of the same value.
        for (std::size_t i = 0; i < rows.size(); ++i) want[i] = std::uint8_t(run.curve[rows[i]]);
        optest::expect_feeds(optest::Op("tiletrc", a), {optest::Input{in.get(), rows}, r.input()}, want);
    }
}

TEST_F(TileTrc, WithoutFieldnameTrcTheImagePasses) {
    const optest::Case& c = model_cases()[5];
    Image in(c);
    const Record r = record_of(c);
    optest::expect_feeds(optest::Op("tiletrc"), {optest::Input{in.get(), c.bytes("in")}, r.input()}, c.bytes("in"));
    // Without curves to apply, the record itself is optional: the image alone gives the same
    // result.
    optest::expect_feeds(optest::Op("tiletrc"), {optest::Input{in.get(), c.bytes("in")}}, c.bytes("in"));
    // Without a grid field the record asks for nothing either.
    Record no_grid;
    // This record has a depth and a colour curve but no "strips", and the call does name the
    // curve. The missing grid alone is what makes the image pass.
    no_grid.field("bits", {8}).field("r", identity(256)).done();
    optest::Args a;
    a.texts("fieldname_trc:#s", {"r"});
    optest::expect_feeds(optest::Op("tiletrc", a), {optest::Input{in.get(), c.bytes("in")}, no_grid.input()}, c.bytes("in"));
    // Pixel-interleaved lines pass unchanged, curves or not.
    Image pixel(3, 40, 24, QENG_COLOR_RGB_LINEAR, 0, 0, 0, 8, QENG_INTERLEAVE_PIXEL);
    // case_args stores the address of this variable, so it needs a name and a life longer than the
    // call.
    const double alpha = 0.65;
    // The rows of the model case are reused under another header, so that case must supply 3 x 40
    // x 24 = 2880 bytes.
    optest::expect_feeds(optest::Op("tiletrc", case_args(c, alpha)), {optest::Input{pixel.get(), c.bytes("in")}, r.input()},
                         c.bytes("in"));
    // 16-bit samples without curves pass too.
    Image deep(3, 5, 3, QENG_COLOR_RGB_LINEAR, 0, 0, 0, 16);
    // 5 pixels x 3 lines x 3 parts x 2 bytes = 90.
    const Bytes rows(90, 7);
    optest::expect_feeds(optest::Op("tiletrc"), {optest::Input{deep.get(), rows}}, rows);
}

struct Refusal {
    const char* what;
    int init;
    const char* message;
};

TEST_F(TileTrc, RefusalsAtInit) {
    // Each image below departs from a valid one in the one respect its case names, so that the
    // message can be put down to a single check.
    Image rgb(3, 8, 4, QENG_COLOR_RGB_LINEAR), grey(1, 8, 4, QENG_COLOR_GRAY_LINEAR);
    Image two(2, 8, 4, QENG_COLOR_GRAY_LINEAR), deep(3, 8, 4, QENG_COLOR_RGB_LINEAR, 0, 0, 0, 16);
    Image odd(3, 8, 4, QENG_COLOR_RGB_LINEAR, 0, 0, 0, 3), one_rgb(1, 8, 4, QENG_COLOR_RGB_LINEAR);
    Image packed(1, 8, 4, QENG_COLOR_GRAY_LINEAR), flat(1, 8, 4, QENG_COLOR_GRAY_LINEAR), stream(1, 8, 4, 1);
    Image mixed(3, 8, 4, QENG_COLOR_RGB_LINEAR), mapped(1, 8, 4, QENG_COLOR_BUILD_MAP);
    packed.h.compression = 1;
    flat.h.dimCount = 1;
    stream.h.type = QENG_HDR_TYPE_PIXELSTREAM;
    // The constructor gives all parts one depth, so the odd one is set afterwards, and the byte
    // counts are worked out again to match it.
    mixed.h.bitsPerSample[1] = 4;
    QEngHeaderFillInBytes(mixed.get());
    Record ok, three_strips, two_bits, unlike, bad_spec;
    ok.field("strips", {2, 2}).field("bits", {8}).field("r", identity(256)).done();
    three_strips.field("strips", {2, 2, 2}).field("bits", {8}).done();
    two_bits.field("strips", {2, 2}).field("bits", {8, 8}).done();
    // Both fields are valid by themselves, but one has 256 entries and the other 255.
    unlike.field("r", identity(256)).field("g", identity(255)).done();
    bad_spec.field("x", {1}).done();
    // The record is finished with a valid field first. Its description in the header is then
    // replaced by one whose type letter cannot be parsed.
    bad_spec.h->rest = QEHdrSetHeaderParam(bad_spec.h->rest, "Info", "field-1", "y:3q");
    struct Case {
        const char* what;
        // Bare pointers let one header appear twice in a case, as with the two images. The images
        // and records above own them and must outlive the loop.
        std::vector<QEngHeaderStruct*> headers;
        optest::Args args;
        int init;
        const char* message;
    };
    // This names r, g and b although the record "ok" holds r alone. Init does not object to that:
    // a missing field is reported when the record arrives, as the next test shows.
    optest::Args trc;
    trc.texts("fieldname_trc:#s", {"r", "g", "b"});
    optest::Args simple;
    simple.texts("fieldname_trc:#s", {"r"}).flag("simple:");
    const Case cases[] = {
        {"three inputs", {rgb.get(), ok.h.get(), ok.h.get()}, trc, -1,
         "QE-120: Requires one input header, or two with info object."},
        {"two images", {rgb.get(), rgb.get()}, trc, -1, "QE-04: One of the inputs must be an INFO type"},
        {"a pixel stream", {stream.get()}, {}, -1, "QE-04: QEngTileTRC: Image is non-QEngine type"},
        {"one dimension", {flat.get()}, {}, -1, "QE-04: QEngTileTRC:  Expected two-dimensional image"},
        {"compressed", {packed.get()}, {}, -1, "QE-04: QEngTileTRC:  Needs uncompressed image"},
        {"3 bits", {odd.get()}, {}, -1, "QE-04: Image must have a bit depth of 1, 2, 4, 8, 16 or 32 bits."},
        {"image parts of two depths", {mixed.get()}, {}, -1, "QE-04: All input image channels must have the same bit depths."},
        {"a colormap without values", {mapped.get()}, {}, -1, "QE-04: Error retrieving colormap."},
        {"a grid of 3 integers", {rgb.get(), three_strips.h.get()}, trc, -1,
         "QE-04: Error parsing strips field, should be two integers."},
        {"a depth of 2 integers", {rgb.get(), two_bits.h.get()}, trc, -1,
         "QE-04: Error parsing bits field, should be one integer."},
        {"colour fields of two counts", {rgb.get(), unlike.h.get()}, trc, 0,
         "QE-04: Error parsing trc field, each trc must contain the same count and same type."},
        {"a bad field description", {rgb.get(), bad_spec.h.get()}, trc, -1,
         "QE-04: Error parsing info field descriptions."},
        {"curves on 16-bit samples", {deep.get(), ok.h.get()}, trc, -1,
         "QE-04: QEngTileTRC: Curves apply to 8-bit samples only."},
        {"simple mode on two parts", {two.get(), ok.h.get()}, simple, -1,
         "QE-04: QEngTileTRC: Simple mode needs one or three image parts."},
        {"tiled curves on one colour part", {one_rgb.get(), ok.h.get()}, trc, -1,
         "QE-04: QEngTileTRC: A colour image needs three image parts."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<optest::Input> in;
        // Headers go in without rows, because every one of these cases must stop at init.
        for (QEngHeaderStruct* h : c.headers) in.push_back(optest::Input{h, {}});
        const Outcome o = optest::run(optest::Op("tiletrc", c.args), in, 0);
        // The expected value comes from the table because it differs: colour fields of two counts
        // end init with 0, the other cases with -1.
        EXPECT_EQ(o.init, c.init);
        EXPECT_EQ(o.message, c.message);
    }
}

// What a record can hold that no curve or grid can be made of: each stops the run when the
// record arrives, before anything is sized by it.
TEST_F(TileTrc, RefusalsWhenTheRecordArrives) {
    Image rgb(3, 40, 6, QENG_COLOR_RGB_LINEAR), grey(1, 40, 6, QENG_COLOR_GRAY_LINEAR);
    const std::vector<std::int32_t> curve = identity(256);
    // One entry out of 256 is past the 8-bit range. The count is right, so the operation's own
    // length checks pass and the single applier has to refuse it.
    std::vector<std::int32_t> too_high = curve;
    too_high[255] = 300;
    // Starts a record with its grid and, unless the list is empty, its depth. The record is left
    // open so that each case can append the field it is about.
    auto base = [&](std::vector<std::int32_t> strips, std::vector<std::int32_t> bits) {
        Record r;
        r.field("strips", strips);
        if (!bits.empty()) r.field("bits", bits);
        return r;
    };
    struct Case {
        const char* what;
        Record record;
        bool greyscale;
        const char* message;
    };
    std::vector<Case> cases;
    // Finishes the record and moves it into the list. Cases must not call done() themselves, and
    // their last field has to be in place before this call.
    auto add = [&](const char* what, Record r, const char* message, bool g = false) {
        r.done();
        cases.push_back(Case{what, std::move(r), g, message});
    };
    add("a grid without a depth", std::move(base({2, 2}, {}).field("r", curve)),
        "QE-04: QEngTileTRC: The tile grid has no bits field.");
    // The curve has 2^7 = 128 entries, the right number for this depth, so the depth alone is at
    // fault.
    add("depth 7", std::move(base({2, 2}, {7}).field("r", identity(128))),
        "QE-04: QEngTileTRC: Curve depth 7 is outside 8 to 16 bits.");
    add("depth 17", std::move(base({2, 2}, {17}).field("r", curve)),
        "QE-04: QEngTileTRC: Curve depth 17 is outside 8 to 16 bits.");
    // A table for this depth would need 2^30 entries per curve, so the range must be checked
    // before the depth is used as a size.
    add("depth 2^30", std::move(base({2, 2}, {1 << 30}).field("r", curve)),
        "QE-04: QEngTileTRC: Curve depth 1073741824 is outside 8 to 16 bits.");
    add("a negative grid", std::move(base({-2, 2}, {8}).field("r", curve)),
        "QE-04: QEngTileTRC: A grid of -2 x 2 tiles is no grid.");
    // Depth 9 needs 2^9 = 512 entries and the curve has 256. The 0 x 0 grid leaves tile curves out
    // of the case.
    add("colour curves shorter than the depth", std::move(base({0, 0}, {9}).field("r", curve)),
        "QE-04: QEngTileTRC: Colour curve field r holds fewer than 512 integers.");
    add("a colour field the record lacks", std::move(base({0, 0}, {8}).field("g", curve)),
        "QE-04: QEngTileTRC: The info record has no field r.");
    // Four tiles of 256 entries need 1024 values, and the field is one short.
    add("tile curves shorter than the grid", std::move(base({2, 2}, {8}).field("r", curve).field("tile_trc", identity(1023))),
        "QE-04: QEngTileTRC: The tile curve field holds 1023 values; a grid of 2 x 2 needs 1024.");
    // 41 tiles cannot fit across 40 pixels. The curve field is too short for 41 tiles as well, so
    // the expected message also fixes the order: the fit is checked before the count.
    add("a grid past the image", std::move(base({41, 1}, {8}).field("r", curve).field("tile_trc", identity(256))),
        "QE-04: QEngTileTRC: A grid of 41 x 1 tiles does not fit a 40 x 6 image.");
    add("a knot past 255", std::move(base({1, 1}, {8}).field("r", curve).field("tile_trc_knots", {0, 0, 256, 255})),
        "QE-04: QEngTileTRC: Knot x 256 of tile 0 is outside 0 to 255.");
    add("a negative knot", std::move(base({1, 1}, {8}).field("r", curve).field("tile_trc_knots", {-1, 0, 255, 255})),
        "QE-04: QEngTileTRC: Knot x -1 of tile 0 is outside 0 to 255.");
    // Runs are stored back to back, and each ends at the knot with x = 255. Tile 0 takes the first
    // two knots; tile 1 then goes from 50 back to 40, which is refused.
    add("a falling knot", std::move(base({1, 2}, {8}).field("r", curve).field("tile_trc_knots", {0, 0, 255, 255, 50, 1, 40, 2, 255, 9})),
        "QE-04: QEngTileTRC: Knot x 40 of tile 1 falls below 50.");
    // Tile 1 has the knots at 0 and 100, and the data stops before one at 255.
    add("a run without its end", std::move(base({1, 2}, {8}).field("r", curve).field("tile_trc_knots", {0, 0, 255, 255, 0, 5, 100, 200})),
        "QE-04: QEngTileTRC: The knot run of tile 1 has no end at 255.");
    std::vector<std::int32_t> long_run;
    // All 257 knots sit at x = 0. Repeating an x is allowed, so neither the order check nor the
    // end at 255 stops this run, and the limit of 256 knots has to.
    for (int k = 0; k < 257; ++k) long_run.insert(long_run.end(), {0, k});
    add("a run of more knots than entries", std::move(base({1, 1}, {8}).field("r", curve).field("tile_trc_knots", long_run)),
        "QE-04: QEngTileTRC: The knot run of tile 0 holds more than 256 knots.");
    // 40 tiles across 40 pixels pass the operation's own fit check, as each tile still has a
    // pixel. The toolkit's applier is the one that turns them down.
    add("tiles of one pixel: the applier's refusal",
        std::move(base({40, 1}, {8}).field("r", curve).field("tile_trc", std::vector<std::int32_t>(40 * 256, 0))),
        "tiletrc: QE-06: Error allocating memory for s->trc_apply: ");
    add("a colour curve past 255: the single applier's refusal", std::move(base({0, 0}, {8}).field("r", too_high)),
        "tiletrc: QE-06: Error allocating memory for s->single_trc_apply: ");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        optest::Args a;
        a.texts("fieldname_trc:#s", {"r"});
        Image& in = c.greyscale ? grey : rgb;
        const Outcome o = optest::run(optest::Op("tiletrc", a), {optest::Input{in.get(), Bytes(40 * 6 * 3, 9)}, c.record.input()}, 0);
        // Init must succeed, since a record's contents come with the data and not with the header.
        // The failure belongs to the processing call.
        EXPECT_EQ(o.init, 1) << o.message;
        EXPECT_EQ(o.process, 0);
        // The applier's refusals carry the toolkit's reason after the text.
        EXPECT_EQ(o.message.substr(0, std::strlen(c.message)), c.message);
    }
}

// Two images through one state: each has its own record and a new applier.
TEST_F(TileTrc, TheNextImageReadsItsRecordAgain) {
    // The case used here must have tile curves as its last field, an alpha and colour curves of
    // 256 entries; the offset and the stod call below rely on that.
    const optest::Case& c = model_cases()[5];
    Image in(c);
    const Record rc = record_of(c);
    // The second record: the same fields, its tile curves (the last field) turned over.
    Record rd;
    // Field descriptions and data are copied, but the header is not. done() is called again below,
    // once the data is final, so that rd has a header of its own.
    rd.specs = rc.specs;
    rd.data = rc.data;
    // Skips the grid (2 x 4 bytes), the depth (4 bytes) and three colour curves of 256 four-byte
    // integers: 8 + 4 + 3072 = 3084.
    const std::size_t tiles_at = 8 + 4 + 3 * 256 * 4;
    for (std::size_t at = tiles_at; at + 4 <= rd.data.size(); at += 4) {
        // The data is a byte buffer, so each integer is copied out and back instead of being read
        // through a cast pointer.
        std::int32_t v;
        std::memcpy(&v, rd.data.data() + at, 4);
        // Turns the curve over within its range: 0 becomes 255 and 200 becomes 55, so the values
        // stay valid for 8 bits.
        v = 255 - v;
        std::memcpy(rd.data.data() + at, &v, 4);
    }
    rd.done();
    const double alpha_c = std::stod(c.at("alpha"));
    const Outcome second = optest::run(optest::Op("tiletrc", case_args(c, alpha_c)),
                                       {optest::Input{in.get(), c.bytes("in")}, rd.input()}, 0);
    ASSERT_TRUE(second.ok()) << second.message;
    // If both records gave the same output, a state that kept the first record would go unnoticed
    // and the test would prove nothing.
    ASSERT_NE(second.rows(), c.bytes("out"));
    // The call is built by hand because one state has to take two images. Init sees the header of
    // rc alone; the data of rd is fed later and must match the same field descriptions.
    QEngHeaderStruct* headers[] = {in.get(), rc.h.get(), nullptr};
    optest::Words w = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(headers), 0};
    const optest::Args a = case_args(c, alpha_c);
    const optest::Words entries = a.words();
    w.insert(w.end(), entries.begin(), entries.end());
    // The end marker goes after the operation's own parameters, which are appended to the
    // "input:h" triple.
    w.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    ASSERT_EQ(QEngCallInitByName("tiletrc", w.data(), &st), 1) << QEngGetErrorMsg(st);
    const Bytes got =
        optest::feed_images_with_records(st, c.bytes("in"), std::size_t(c.number("lines")), rc.data, rd.data);
    // The first half is the model's output and the second half is what a separate run with rd
    // gave. An applier kept from the first image would make the second half differ.
    Bytes both = c.bytes("out");
    both.insert(both.end(), second.rows().begin(), second.rows().end());
    EXPECT_EQ(optest::first_difference(got, both), "");
}

TEST_F(TileTrc, EveryAllocationFailure) {
    // Three different cases are walked, so that failures are tried under more than one combination
    // of parameters and record fields.
    for (const std::size_t k : {std::size_t{5}, std::size_t{15}, std::size_t{2}}) {
        const optest::Case& c = model_cases()[k];
        SCOPED_TRACE(c.name());
        Image in(c);
        const Record r = record_of(c);
        // Declared in the loop body and outside the call, so its address stays valid through every
        // repetition of the walk.
        const double alpha = c.has("alpha") ? std::stod(c.at("alpha")) : 0.65;
        optest::walk_allocations(optest::Op("tiletrc", case_args(c, alpha)), {optest::Input{in.get(), c.bytes("in")}, r.input()}, 7);
    }
}

// The toolkit as the operation uses it: curve objects zeroed, no array for a zero tile
// count, the applier's null with its last message, a chunk call that returns 0 and moves
// its line, and a start the operation undoes when it ends.
// One start of the toolkit for a test, undone however the test ends.
struct Started {
    Started() { QiInit(0, 0); }
    ~Started() { QiRelease(); }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
};

TEST(TileTrcToolkit, TheCallsTheOperationMakes) {
    // Declared first, so it is destroyed after the other locals and the toolkit stays started for
    // all the calls in between.
    const Started started;
    struct Grid {
        const char* what;
        std::uint32_t entries, across, down;
        bool values;
    };
    // A zero in either direction makes the number of values zero. The object must still exist and
    // report its entry count, but without an array.
    const Grid grids[] = {{"2 x 3 of 256", 256, 2, 3, true}, {"zero across", 256, 0, 3, false}, {"zero down", 1024, 4, 0, false}};
    for (const Grid& g : grids) {
        SCOPED_TRACE(g.what);
        QiTileTRC* t = QiTileTRCNew(g.entries, g.across, g.down);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(QiTileTRCGetSize(t), g.entries);
        // This has to be fatal: the loop below indexes the array and would read through a null
        // pointer if the array were missing.
        ASSERT_EQ(t->values != nullptr, g.values);
        for (std::size_t i = 0; g.values && i < std::size_t(g.entries) * g.across * g.down; ++i) ASSERT_EQ(t->values[i], 0);
        QiTileTRCDelete(t);
    }
    // 1024 entries match a depth of 10 bits. With three channels the valid indices are 0 to 2, so
    // asking for channel 3 must give null.
    QiColorTRC* colour = QiColorTRCNew(1024, 3);
    ASSERT_NE(colour, nullptr);
    EXPECT_EQ(QiColorTRCGetSize(colour), 1024u);
    // The operation fills every entry of its colour curves, so no zeroing is asked of them.
    for (std::uint32_t ch = 0; ch < 3; ++ch) EXPECT_NE(QiColorTRCGetArray(colour, ch), nullptr);
    EXPECT_EQ(QiColorTRCGetArray(colour, 3), nullptr);
    QiColorTRCDelete(colour);

    struct Applier {
        const char* what;
        std::uint32_t across, width;
        bool made;
    };
    // At a width of 40, 4 tiles are 10 pixels wide each and 40 tiles are 1 pixel wide. The second
    // grid is the one the applier must refuse.
    const Applier appliers[] = {{"tiles of 10 pixels", 4, 40, true}, {"tiles of 1 pixel", 40, 40, false}};
    for (const Applier& ap : appliers) {
        SCOPED_TRACE(ap.what);
        // Clears what earlier calls left behind, so that the message looked at below belongs to
        // this applier.
        QiStatusClear();
        QiTileTRC* t = QiTileTRCNew(256, ap.across, 2);
        // Each run of 256 values counts from 0 to 255, so all values are in range and the tile
        // width is the one thing that can be refused.
        for (std::size_t i = 0; i < std::size_t(256) * ap.across * 2; ++i) t->values[i] = std::int32_t(i % 256);
        QiColorTRC* pre = QiColorTRCNew(256, 3);
        for (std::uint32_t ch = 0; ch < 3; ++ch)
            for (int i = 0; i < 256; ++i) QiColorTRCGetArray(pre, ch)[i] = i;
        QiTileTRCApply* a = QiTileTRCApplyNew(t, 0.65f, pre, ap.width, 6, QI_LAYOUT_LINE, QI_COLORSPACE_RGB);
        ASSERT_EQ(a != nullptr, ap.made);
        if (a == nullptr) {
            EXPECT_NE(std::string(QiErrorGetLastErrorMessage()).find("TileTRCApplyNew"), std::string::npos)
                << QiErrorGetLastErrorMessage();
        } else {
            // A line holds three planes of 40 samples, 120 bytes, laid out plane after plane as
            // QI_LAYOUT_LINE asks.
            Bytes line(3 * ap.width, 100), out(line.size());
            // Each call takes one line and moves a->row on by one. After the six lines the applier
            // was made for, row is 6 and a further call must report an error.
            for (std::uint32_t y = 0; y < 6; ++y) {
                EXPECT_EQ(a->row, y);
                EXPECT_EQ(QiTileTRCApplyToByteChunk(a, 1, line.data(), out.data()), 0);
            }
            EXPECT_EQ(a->row, 6u);
            EXPECT_NE(QiTileTRCApplyToByteChunk(a, 1, line.data(), out.data()), 0);  // past the image
        }
        // Reached for the refused applier too, with a null pointer. The applier goes before the
        // curves it was made from.
        QiTileTRCApplyDelete(a);
        QiColorTRCDelete(pre);
        QiTileTRCDelete(t);
    }
}

// The state holds the toolkit started for its life and releases it when it ends.
class TileTrcState : public optest::EngineTest {};

TEST_F(TileTrcState, StartsAndReleasesTheToolkit) {
    // The load function serves as a probe: it is null while the toolkit is not started. Another
    // start still open at this point would make the checks below meaningless, so the test stops
    // here.
    ASSERT_EQ(QiRealImageGetLoadFunction(QI_FORMAT_TEXT), nullptr) << "the toolkit is started already";
    QEngGenericHeader h = optest::raster(8, 1, 4, 2);
    QEngHeaderStruct* headers[] = {optest::hs(h), nullptr};
    optest::Words w = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(headers), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    ASSERT_EQ(QEngCallInitByName("tiletrc", w.data(), &st), 1);
    EXPECT_NE(QiRealImageGetLoadFunction(QI_FORMAT_TEXT), nullptr);
    // Ending the state must undo the start made by init, which the probe shows by going back to
    // null.
    QEngCallEnd(st);
    EXPECT_EQ(QiRealImageGetLoadFunction(QI_FORMAT_TEXT), nullptr);
    // A refused init releases it too.
    QEngHeaderStruct* none[] = {nullptr};
    // A list holding nothing but its terminator gives the operation no input header, so init
    // refuses.
    optest::Words empty = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(none), 0, QENG_ARGV_END};
    st = nullptr;
    EXPECT_EQ(QEngCallInitByName("tiletrc", empty.data(), &st), -1);
    // A refused init may or may not hand back a state, so st is reset before the call and ended
    // only if it was set.
    if (st != nullptr) QEngCallEnd(st);
    EXPECT_EQ(QiRealImageGetLoadFunction(QI_FORMAT_TEXT), nullptr);
}

}  // namespace
