// nnscale through the operation test kit: every depth and interleave and a table of size
// requests against the NumPy model (nnscale_model.py), each fed whole, by 1, 7 and odd
// line counts; the lines each chunk delivers against the model's lines-available table;
// the description's edge cases, offered buffers, refusals and the allocation walk; every
// unit this processor has against the portable loops.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ops/geometry/nnscale_units.h"
#include "optest.h"
#include "scale_testing.h"
#include "testsupport.h"

namespace {

using namespace optest;
using scaletest::SizeCase;

// One way to lay out the samples of a test image. header_of reads it: samples above 1 choose pixel
// interleave and parts is then not used, otherwise the image has parts scanline separations of one
// sample each.
struct Shape {
    const char* what;
    unsigned samples;  // > 1: pixel interleave
    unsigned parts;    // scanline parts: image, mask, extra
    unsigned align;
};
// Each layout is run at every depth and with each size request, so a shape added here adds a case
// for every pair of those in the NumPy test and more runs in the unit test.
// ChunksDeliverTheTablesLines uses the first entry by its index, so the plain one-part shape has
// to stay in front.
const Shape shapes[] = {
    {"one part", 1, 1, 0},
    {"image + mask + extra", 1, 3, 0},
    {"three samples a pixel", 3, 1, 0},
    {"one part, lines of 4-byte words", 1, 1, 4},
};

// The two numbers are the request's across and down values, the two flags are lessthan and
// greaterthan. The requests are applied to an image of 37 x 29 pixels, so "awindow 5 40" reduces
// across and enlarges down at once, and "factor 0.001" asks for less than one pixel on both sides.
const SizeCase sizes[] = {
    {"none", "none", 0, 0, false, false},
    {"factor 0.5", "factor", 0.5, 0, false, false},
    {"factor 2", "factor", 2, 0, false, false},
    {"afactor 0.25 0.25", "afactor", 0.25, 0.25, false, false},
    {"afactor 1.5 0.75", "afactor", 1.5, 0.75, false, false},
    {"afactor 0.33 3", "afactor", 0.33, 3, false, false},
    {"afactor 3 0.33", "afactor", 3, 0.33, false, false},
    {"afactor 0.999 1.001", "afactor", 0.999, 1.001, false, false},
    {"afactor 0.125 1", "afactor", 0.125, 1, false, false},
    {"afactor 1 7", "afactor", 1, 7, false, false},
    {"afactor 0.1 0.9", "afactor", 0.1, 0.9, false, false},
    {"awindow 5 40", "awindow", 5, 40, false, false},
    {"window 0 20", "window", 0, 20, false, false},
    {"window 60 60", "window", 60, 60, false, false},
    {"window 60 60 lessthan", "window", 60, 60, true, false},
    {"window 10 10 greaterthan", "window", 10, 10, false, true},
    {"window 10 10 lessthan", "window", 10, 10, true, false},
    {"factor 0.001", "factor", 0.001, 0, false, false},
};

// Pixel interleave hands raster the samples of a pixel, scanline interleave the number of
// separations; both take the shape's line alignment.
QEngGenericHeader header_of(unsigned bits, const Shape& s, unsigned width, unsigned height) {
    QEngGenericHeader h = s.samples > 1 ? raster(bits, s.samples, width, height, QENG_INTERLEAVE_PIXEL, s.align)
                                        : raster(bits, s.parts, width, height, QENG_INTERLEAVE_SCANLINE, s.align);
    // raster is given only a count of separations, so the split into kinds is set here: one image,
    // one mask and one extra part, which add up to the shape's three.
    if (s.samples == 1 && s.parts == 3) {
        h.imageParts = 1;
        h.maskParts = 1;
        h.extraParts = 1;
    }
    return h;
}

// The arguments come from the same SizeCase that put_size writes into the model's case, so
// operation and model answer one request.
Op nnscale(const SizeCase& s) { return Op("nnscale", scaletest::size_args(s)); }

// Writes down for the model what the engine learns from the header. Sides, line lengths and
// preferred chunk are read from h and not from the shape, so a test must finish changing its
// header before it calls this.
Case case_of(const std::string& name, unsigned bits, const Shape& s, const QEngGenericHeader& h, const SizeCase& size,
             const Bytes& in) {
    Case c;
    c.set("name", name);
    c.set("bits", long(bits));
    c.set("samples", long(s.samples));
    // Samples interleaved by pixel share one line, so three samples a pixel count as one
    // separation here, while image, mask and extra count as three.
    c.set("separations", long(s.samples > 1 ? 1 : s.parts));
    c.set("width", long(h.dims[0]));
    c.set("height", long(h.dims[1]));
    c.set("align", long(s.align));
    std::vector<long> bpl;
    // One line length for each separation, with the same count as "separations" above; the
    // pixel-interleaved shape has a single entry that covers all its samples.
    for (unsigned p = 0; p < (s.samples > 1 ? 1 : s.parts); ++p) bpl.push_back(long(h.bytesPerLine[p]));
    c.set("in_bpl", bpl);
    c.set("preferred", long(h.preferredChunk));
    scaletest::put_size(c, size);
    c.put("in", in);
    return c;
}

// Runs the model once over all cases, which saves a process start for each. The answers are read
// back while dir still exists. A failure is only noted with EXPECT, because a fatal assertion
// cannot stand in a function that returns a value; callers therefore check the number of cases
// they get back.
std::vector<Case> run_cases(const std::vector<Case>& cases) {
    testsupport::TempDir dir;
    write_cases(dir / "cases", cases);
    EXPECT_TRUE(run_model(model_path("tests/imgforge/ops/geometry/nnscale_model.py"),
                          (dir / "cases").string() + " " + (dir / "out").string()));
    return read_cases(dir / "out");
}

// Compares the output header with the model's: sides, the bytes per line of each separation the
// model lists, and both chunk sizes.
void expect_header(const Outcome& o, const Case& c) {
    const QEngGenericHeader& h = o.header();
    EXPECT_EQ(long(h.dims[0]), c.number("out_w"));
    EXPECT_EQ(long(h.dims[1]), c.number("out_h"));
    const std::vector<long> bpl = c.numbers("out_bpl");
    for (std::size_t s = 0; s < bpl.size(); ++s) EXPECT_EQ(long(h.bytesPerLine[s]), bpl[s]) << "separation " << s;
    EXPECT_EQ(long(h.minimumChunk), c.number("min_chunk"));
    EXPECT_EQ(long(h.preferredChunk), c.number("pref_chunk"));
}

class NNScale : public EngineTest {};

TEST_F(NNScale, DepthsInterleavesAndSizesAgainstNumPy) {
    // The three vectors grow together, and index k later ties a judged case to its header and its
    // request. This relies on the model giving its cases back in the order they were written.
    std::vector<Case> cases;
    std::vector<QEngGenericHeader> headers;
    // The pointers lead into the arrays at the top of the file, which outlive the test.
    std::vector<std::pair<const Shape*, const SizeCase*>> what;
    unsigned seed = 0;
    for (unsigned bits : {1u, 2u, 4u, 8u, 16u})
        for (const Shape& s : shapes)
            for (const SizeCase& size : sizes) {
                QEngGenericHeader h = header_of(bits, s, 37, 29);
                // Ten lines, set before case_of so that the model can work out the output's
                // preferred chunk from it. The height of 29 is no multiple of ten.
                h.preferredChunk = static_cast<std::uint32_t>(10 * line_bytes(h));
                // Each case has its own seed, counted up from 1, so the images differ between
                // cases and are the same on each run of the test.
                const Bytes in = scaletest::random_bytes(line_bytes(h) * 29, ++seed);
                cases.push_back(case_of(std::to_string(bits) + " bits, " + s.what + ", " + size.what, bits, s, h, size, in));
                headers.push_back(h);
                what.emplace_back(&s, &size);
            }
    const std::vector<Case> judged = run_cases(cases);
    // The loop below indexes headers and what by the position in judged, so a short or overlong
    // answer must stop the test here.
    ASSERT_EQ(judged.size(), cases.size());
    for (std::size_t k = 0; k < judged.size(); ++k) {
        const Case& c = judged[k];
        SCOPED_TRACE(c.name());
        // The expected rows come from the model's case. The outcome that is returned serves the
        // header check below, which needs to be done only once for a case.
        const Outcome o = expect_feeds(nnscale(*what[k].second), {Input{hs(headers[k]), c.bytes("in")}}, c.bytes("out"));
        ASSERT_TRUE(o.ok()) << o.message;
        expect_header(o, c);
        EXPECT_TRUE(o.outputs[0].ended);
    }
}

// Each call delivers the output rows that the lines received so far make, as the model's
// lines-available table counts them, and the chunk that completes the image is marked last.
TEST_F(NNScale, ChunksDeliverTheTablesLines) {
    // Three courses of the lines-available table: fewer rows than lines at an even pace, more rows
    // than lines, and factors that are no simple fraction, where the rows come at uneven steps.
    const SizeCase halve = {"afactor 0.5 0.5", "afactor", 0.5, 0.5, false, false};
    const SizeCase grow = {"afactor 1.5 2.5", "afactor", 1.5, 2.5, false, false};
    const SizeCase odd = {"afactor 0.7 0.3", "afactor", 0.7, 0.3, false, false};
    struct Run {
        const SizeCase* size;
        unsigned width, height;
    } runs[] = {{&halve, 40, 1000}, {&grow, 13, 77}, {&odd, 21, 301}};
    std::vector<Case> cases;
    std::vector<QEngGenericHeader> headers;
    for (const Run& r : runs) {
        QEngGenericHeader h = header_of(8, shapes[0], r.width, r.height);
        // The 8-bit one-part shape asks for no line alignment, so a line has as many bytes as
        // pixels and width times height is the whole image.
        cases.push_back(case_of(r.size->what, 8, shapes[0], h, *r.size, scaletest::random_bytes(r.width * r.height, r.height)));
        headers.push_back(h);
    }
    const std::vector<Case> judged = run_cases(cases);
    ASSERT_EQ(judged.size(), cases.size());
    for (std::size_t k = 0; k < judged.size(); ++k) {
        const Case& c = judged[k];
        // Entry n is the number of output rows that the first n input lines make, so the table is
        // read from index 0 up to and including the height.
        const std::vector<long> table = c.numbers("available");
        const std::size_t height = headers[k].dims[1];
        // With a single 8-bit separation the smallest output chunk is one output line, so the
        // model's min_chunk serves as the line length in bytes.
        const std::size_t out_bpl = std::size_t(c.number("min_chunk"));
        for (std::size_t feed : {std::size_t{1}, std::size_t{32}, height}) {
            SCOPED_TRACE(c.name() + ", " + feed_name(feed));
            std::vector<std::size_t> want;
            for (std::size_t top = 0; top < height;) {
                const std::size_t next = std::min(height, top + feed);
                // An input chunk that completes no output row delivers nothing, so it must leave
                // no entry either. This is common when a reduction is fed line by line.
                if (table[next] != table[top]) want.push_back(std::size_t(table[next] - table[top]) * out_bpl);
                top = next;
            }
            const Outcome o = run(nnscale(*runs[k].size), Input{hs(headers[k]), c.bytes("in")}, feed);
            ASSERT_TRUE(o.ok()) << o.message;
            EXPECT_EQ(o.outputs[0].chunk_bytes, want);
            EXPECT_EQ(first_difference(o.rows(), c.bytes("out")), "");
            EXPECT_TRUE(o.outputs[0].ended);
            EXPECT_NE(o.outputs[0].last_flags & QENG_CHUNK_LAST, 0);
        }
    }
    // 1000 lines halved in 32-line chunks: 16 output lines a chunk.
    EXPECT_EQ(judged[0].numbers("available")[32], 16);
}

// Source columns of an 8-bit row whose samples are their own column numbers.
TEST_F(NNScale, ColumnRule) {
    QEngGenericHeader h = raster(8, 1, 100, 1);
    Bytes row(100);
    for (unsigned x = 0; x < 100; ++x) row[x] = static_cast<unsigned char>(x);
    Bytes half, twice;
    // The expected columns are written out by hand, apart from the model. Halving takes column 0
    // first and then the odd columns: i = 1 gives 3, i = 2 gives 5 and i = 49 gives 99, the last
    // one.
    for (unsigned i = 0; i < 50; ++i) half.push_back(static_cast<unsigned char>(i == 0 ? 0 : 2 * i + 1));
    // Doubling shows each column twice: i = 0 and 1 give column 0, i = 198 and 199 give column 99.
    for (unsigned i = 0; i < 200; ++i) twice.push_back(static_cast<unsigned char>(i / 2));
    const Outcome a = run(nnscale({"", "awindow", 50, 1, false, false}), Input{hs(h), row}, 0);
    ASSERT_TRUE(a.ok()) << a.message;
    EXPECT_EQ(a.rows(), half);
    const Outcome b = run(nnscale({"", "afactor", 2, 1, false, false}), Input{hs(h), row}, 0);
    ASSERT_TRUE(b.ok()) << b.message;
    EXPECT_EQ(b.rows(), twice);
}

TEST_F(NNScale, OutputSizes) {
    struct Sized {
        SizeCase size;
        unsigned width, height, out_w, out_h;
    };
    // A zero window side leaves the other to decide: height 100 of 200 halves the width of 400 to
    // 200. A 600 x 600 window takes the smaller of 1.5 and 3, which gives 600 x 300, while with
    // lessthan the image keeps its size because it would have to grow. A factor ignores lessthan,
    // and a negative factor ends at one pixel a side.
    const Sized cases[] = {
        {{"window 0 100", "window", 0, 100, false, false}, 400, 200, 200, 100},
        {{"window 600 600 lessthan", "window", 600, 600, true, false}, 400, 200, 400, 200},
        {{"window 600 600", "window", 600, 600, false, false}, 400, 200, 600, 300},
        {{"factor 0.001", "factor", 0.001, 0, false, false}, 100, 100, 1, 1},
        {{"lessthan with factor", "factor", 2, 0, true, false}, 10, 10, 20, 20},
        {{"negative factor", "factor", -2, 0, false, false}, 10, 10, 1, 1},
    };
    for (const Sized& c : cases) {
        SCOPED_TRACE(c.size.what);
        QEngGenericHeader h = raster(8, 1, c.width, c.height);
        // Every input sample is 7, so whichever pixels are picked, the output must be all sevens.
        // The byte comparison below therefore checks the length of the output and that each byte
        // of it was filled.
        const Outcome o = run(nnscale(c.size), Input{hs(h), Bytes(std::size_t{c.width} * c.height, 7)}, 0);
        ASSERT_TRUE(o.ok()) << o.message;
        EXPECT_EQ(o.header().dims[0], c.out_w);
        EXPECT_EQ(o.header().dims[1], c.out_h);
        EXPECT_EQ(o.rows(), Bytes(std::size_t{c.out_w} * c.out_h, 7));
    }
}

TEST_F(NNScale, PartialByteEndsInZeroBits) {
    QEngGenericHeader h = raster(1, 1, 26, 2);
    // A line of 26 one-bit pixels takes 4 bytes, and all their bits are set, the 6 unused ones
    // too. Halved to 13 pixels, a line is one full byte and then 5 ones with 3 zeros, 0xf8.
    const Outcome o = run(nnscale({"", "afactor", 0.5, 1, false, false}), Input{hs(h), Bytes(8, 0xff)}, 0);
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(o.rows(), (Bytes{0xff, 0xf8, 0xff, 0xf8}));
}

TEST_F(NNScale, OfferedBuffers) {
    QEngGenericHeader h = raster(8, 1, 30, 20);
    const Bytes in = scaletest::random_bytes(600, 3);
    const SizeCase halve = {"", "afactor", 0.5, 0.5, false, false};
    const SizeCase grow = {"", "afactor", 2, 2, false, false};
    const SizeCase same = {"", "none", 0, 0, false, false};
    // The rows to match come from runs fed whole and without an offer.
    const Bytes want_half = run(nnscale(halve), Input{hs(h), in}, 0).rows();
    const Bytes want_grown = run(nnscale(grow), Input{hs(h), in}, 0).rows();
    // Large enough: used. Too small: ignored. The input's own buffer: used only when
    // writing over the input is safe, which it is not for growth.
    scaletest::OfferRun r = scaletest::run_offering("nnscale", halve, h, in, 5 * 15, false, 10);
    // The 20 lines come in chunks of 10, so two deliveries are listed: 1 stands for the offered
    // buffer, 2 for the input's own and 0 for neither. A halved chunk is 5 lines of 15 bytes, and
    // the offer of 75 bytes holds exactly that.
    EXPECT_EQ(r.rows, want_half);
    EXPECT_EQ(r.delivered_into, (std::vector<int>{1, 1}));
    // One byte less than a single output line of 15.
    r = scaletest::run_offering("nnscale", halve, h, in, 14, false, 10);
    EXPECT_EQ(r.rows, want_half);
    EXPECT_EQ(r.delivered_into, (std::vector<int>{0, 0}));
    r = scaletest::run_offering("nnscale", halve, h, in, 300, true, 10);
    EXPECT_EQ(r.rows, want_half);
    EXPECT_EQ(r.delivered_into, (std::vector<int>{2, 2}));
    // A doubled chunk is 20 lines of 60 bytes, 1200 in all, so 4000 bytes are plenty and the
    // input's buffer is turned down for the overlap alone.
    r = scaletest::run_offering("nnscale", grow, h, in, 4000, true, 10);
    EXPECT_EQ(r.rows, want_grown);
    EXPECT_EQ(r.delivered_into, (std::vector<int>{0, 0}));
    // Passed through: copied into an offer that holds it, else the input passes on.
    r = scaletest::run_offering("nnscale", same, h, in, 300, false, 10);
    EXPECT_EQ(r.rows, in);
    EXPECT_EQ(r.delivered_into, (std::vector<int>{1, 1}));
    // A chunk that passes through is 10 lines of 30 bytes, so 300 bytes above just hold it and 299
    // here do not.
    r = scaletest::run_offering("nnscale", same, h, in, 299, false, 10);
    EXPECT_EQ(r.rows, in);
    EXPECT_EQ(r.delivered_into, (std::vector<int>{2, 2}));
}

TEST_F(NNScale, Refusals) {
    QEngGenericHeader g8 = raster(8, 1, 10, 10);
    QEngGenericHeader g3 = raster(3, 1, 10, 10);
    QEngGenericHeader mixed = raster(8, 2, 10, 10);
    // Only the second separation differs, so the check has to look past the first one.
    mixed.bitsPerSample[1] = 16;
    QEngGenericHeader flat = raster(8, 1, 10, 10);
    flat.dims[1] = 0;
    // Lines of 200000 bytes. Enlarged 20000 times they have 2000000000 pixels, still under the
    // limit for a side, but 4000000000 bytes, so the request gets as far as the scanline check.
    QEngGenericHeader wide = raster(16, 1, 100000, 10);
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Refusal {
        const char* what;
        QEngGenericHeader* h;
        SizeCase size;
        const char* message;
    } cases[] = {
        {"no header", nullptr, {"", "none", 0, 0, false, false}, "QE-120: Requires input headers"},
        {"no lines", &flat, {"", "none", 0, 0, false, false}, "QE-04: Expected two-dimensional image"},
        {"3 bits", &g3, {"", "none", 0, 0, false, false}, "QE-04: Image must be 1,2,4,8 or 16 bpp"},
        {"mixed depths", &mixed, {"", "none", 0, 0, false, false}, "QE-04: All bit depths must be the same"},
        {"factor not a number", &g8, {"", "factor", nan, 0, false, false},
         "QE-02: Scale factors must be finite, sides at most 2^31 - 1"},
        {"infinite factor", &g8, {"", "afactor", 1, inf, false, false},
         "QE-02: Scale factors must be finite, sides at most 2^31 - 1"},
        {"side past 2^31", &g8, {"", "factor", 3e8, 0, false, false},
         "QE-02: Scale factors must be finite, sides at most 2^31 - 1"},
        {"scanline past 2^31 bytes", &wide, {"", "afactor", 20000, 1, false, false},
         "QE-02: Output scanline passes 2^31 bytes"},
        {"index table past 2^31 bytes", &g8, {"", "afactor", 60000000, 1, false, false},
         "QE-02: Output size needs index tables past 2^31 bytes"},
    };
    // The images carry no data, since each refusal has to come at init. The whole message is
    // compared, which also shows which check spoke: 60000000 times 10 pixels is 600000000, within
    // the limits for sides and scanlines, so only the index tables are left to refuse it.
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = c.h != nullptr ? run(nnscale(c.size), Input{hs(*c.h), {}}, 0)
                                         : run(nnscale(c.size), std::vector<Input>{}, 0);
        EXPECT_EQ(o.init, -1);
        EXPECT_EQ(o.message, c.message);
    }
}

TEST_F(NNScale, ShortChunkIsRefused) {
    QEngGenericHeader h = raster(8, 1, 10, 10);
    // The header itself is in order, so init has nothing to refuse and the error shows up in
    // process, once the chunk is fetched. The 95 bytes cover the ten lines of 9 bytes that are
    // claimed.
    Input in{hs(h), Bytes(95, 1)};
    in.line_bytes = 9;  // ten lines claimed, each a byte short
    const Outcome o = run(nnscale({"", "factor", 0.5, 0, false, false}), in, 0);
    EXPECT_EQ(o.process, 0);
    EXPECT_EQ(o.message, "QE-121: Error getting input chunk");
}

// Each unit's lines equal the portable loops' on lines wide enough for whole stretches and
// their ends: odd widths, factors whose stretches need one to eight windows and more
// (sampled unit by unit), and the ends of source lines that a window may not pass.
TEST_F(NNScale, EveryUnitGivesThePortableLines) {
    using imgforge::nnscale::Unit;
    // use_unit changes a setting that outlasts the test. The destructor puts the processor's own
    // choice back even when a fatal assertion leaves the loops early, so later tests do not run on
    // the unit set last.
    struct Restore {
        ~Restore() { imgforge::nnscale::use_unit(imgforge::nnscale::chosen_unit()); }
    } restore;
    const double factors[] = {0.06, 0.1, 0.125, 0.19, 0.25, 0.5, 0.77, 1.0, 1.3, 2.0, 3.7};
    unsigned seed = 100;
    for (Unit unit : {Unit::byte_permute, Unit::byte_shuffle}) {
        // On a processor that has neither unit the test compares nothing and passes.
        if (!imgforge::nnscale::usable(unit)) continue;
        for (unsigned bits : {1u, 8u, 16u})
            for (const Shape& s : shapes)
                for (unsigned width : {1u, 63u, 65u, 129u, 200u, 1031u})
                    for (double f : factors) {
                        SCOPED_TRACE(std::to_string(bits) + " bits, " + s.what + ", width " + std::to_string(width) +
                                     ", factor " + std::to_string(f));
                        QEngGenericHeader h = header_of(bits, s, width, 6);
                        const Bytes in = scaletest::random_bytes(line_bytes(h) * 6, ++seed);
                        // Enlarging down by 1.4 makes more rows than the 6 input lines, so source
                        // lines are used more than once.
                        const SizeCase size = {"", "afactor", f, 1.4, false, false};
                        imgforge::nnscale::use_unit(Unit::portable);
                        const Outcome want = run(nnscale(size), Input{hs(h), in}, 0);
                        imgforge::nnscale::use_unit(unit);
                        // Fed by 4 lines and then the last 2, while the portable run gets the
                        // image whole, so the unit's lines must not depend on the chunks either.
                        const Outcome got = run(nnscale(size), Input{hs(h), in}, 4);
                        ASSERT_TRUE(want.ok() && got.ok()) << want.message << got.message;
                        ASSERT_EQ(first_difference(got.rows(), want.rows()), "");
                        // Lines that grow cannot be written over their input. A factor of exactly
                        // 1 goes on, and 0.7 down keeps that case from being a plain pass-through.
                        if (f > 1) continue;
                        // Written over the input, as reductions may be: the windows of a
                        // stretch may hold bytes that earlier stretches wrote, never use them.
                        const SizeCase shrink = {"", "afactor", f, 0.7, false, false};
                        imgforge::nnscale::use_unit(Unit::portable);
                        const Bytes want_shrunk = run(nnscale(shrink), Input{hs(h), in}, 0).rows();
                        imgforge::nnscale::use_unit(unit);
                        const scaletest::OfferRun over =
                            scaletest::run_offering("nnscale", shrink, h, in, in.size(), true, 6);
                        // The image is fed as one chunk of 6 lines, so there is one delivery. It
                        // must land in the input's buffer, or the comparison below would say
                        // nothing about writing over the input.
                        ASSERT_EQ(over.delivered_into, std::vector<int>{2});
                        ASSERT_EQ(first_difference(over.rows, want_shrunk), "");
                    }
    }
}

TEST_F(NNScale, AllocationWalk) {
    // 4 bits: the portable loops; 1 and 8 bits: the stretch or window tables too, where the
    // processor has them.
    for (QEngGenericHeader h : {raster(4, 3, 23, 17, QENG_INTERLEAVE_PIXEL), raster(1, 1, 300, 17),
                                 raster(8, 1, 300, 17)}) {
        // 17 lines fed by 7 leave a short last chunk of 3.
        const Bytes in = scaletest::random_bytes(line_bytes(h) * 17, 9);
        for (const SizeCase& s : {SizeCase{"reduce", "afactor", 0.4, 0.6, false, false},
                                  SizeCase{"enlarge", "factor", 2.5, 0, false, false},
                                  SizeCase{"same size", "none", 0, 0, false, false}}) {
            SCOPED_TRACE(std::to_string(h.bitsPerSample[0]) + " bits, " + s.what);
            const Walk w = walk_allocations(nnscale(s), {Input{hs(h), in}}, 7);
            EXPECT_TRUE(w.completed);
            // A walk in which no allocation failed would have tested nothing. This holds for the
            // same size too, where the image is passed through.
            EXPECT_GT(w.failed, 0);
        }
    }
}

}  // namespace
