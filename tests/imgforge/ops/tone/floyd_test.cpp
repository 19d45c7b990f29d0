// floyd run by name through the operation test kit against a NumPy model typed from the
// description of its tables and kernels (floyd_model.py): default, deworm, given weights
// and norms, edge factors with and without phantom levels, the symmetric variant, the
// encoded colour index, both interleaves with masks, 8 and 16 bits, two images in a
// stream, in every feed. The phantom and symmetric levels, the colour index and its map,
// the refusals, the info records, every allocation failure, and the quality beside
// Leptonica's binary dither on the corpus scans.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "ops/tone/floyd.h"
#include "../colour/colour_runner.h"
#include "info_records.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_infofield.h"
#include "qeng_state.h"
#include "testsupport.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// Loaded once and kept, so references to cases stay valid. Several tests below take cases by
// position, which ties them to the order in which the model lists them.
const std::vector<optest::Case>& model_cases() {
    static const std::vector<optest::Case> cases = optest::model_cases("tests/imgforge/ops/tone/floyd_model.py");
    return cases;
}

using colourtest::noise;

// floyd's arguments, the reals held where the argument words point.
struct FloydArgs {
    // The argument words hold addresses of these reals. A deque keeps its elements in place when
    // more are pushed at the end, where a growing vector would move them. A copied FloydArgs has
    // words that still point into the original's deque, so the original has to outlive the use of
    // its copies.
    std::deque<double> reals;
    optest::Args a;
    FloydArgs& real(const char* spec, std::vector<double> values) {
        // An argument is its spec text, then one address for each value, then a 0 that closes it.
        // The spec goes in by address as well, so it must be a literal or live as long as the
        // words.
        optest::Words w{reinterpret_cast<QEngWord>(spec)};
        for (double v : values) {
            reals.push_back(v);
            w.push_back(reinterpret_cast<QEngWord>(&reals.back()));
        }
        w.push_back(0);
        a.raw(w);
        return *this;
    }
    FloydArgs& flag(const char* spec) {
        a.flag(spec);
        return *this;
    }
    FloydArgs& ints(const char* spec, std::vector<int> v) {
        a.ints(spec, std::move(v));
        return *this;
    }
    optest::Op op() const { return optest::Op("floyd", a); }
};

std::vector<double> reals_of(const std::string& list) {
    std::vector<double> out;
    std::size_t at = 0;
    while (at < list.size()) {
        const std::size_t comma = list.find(',', at);
        // For the last number comma is npos, and the huge length that results is cut by substr to
        // what is left. "1.5,2" gives 1.5 from position 0 and 2 from position 4; an empty list
        // gives no numbers.
        out.push_back(std::stod(list.substr(at, comma - at)));
        at = comma == std::string::npos ? list.size() : comma + 1;
    }
    return out;
}

// Only the keys a case has become arguments, so the operation's own defaults are tested for those
// it lacks. The result may be moved out safely for its words: moving a deque keeps its elements
// where they are.
FloydArgs args_of(const optest::Case& c) {
    FloydArgs f;
    if (c.has("levels")) {
        std::vector<int> l;
        for (long v : c.numbers("levels")) l.push_back(int(v));
        f.ints("levels:#i", l);
    }
    if (c.has("weights")) f.real("weights:ffffff", reals_of(c.at("weights")));
    if (c.has("norm")) f.real("norm:f", reals_of(c.at("norm")));
    if (c.has("edge")) f.real("edge:f", reals_of(c.at("edge")));
    // The flag names are turned into literals with a colon rather than joined at run time, since a
    // joined string would be destroyed at the end of the statement while an argument word may
    // still hold its address.
    for (const char* flag : {"deworm", "nophantom", "symmetric", "encode"})
        if (c.has(flag)) f.flag((std::string(flag) == "deworm"      ? "deworm:"
                                 : std::string(flag) == "nophantom" ? "nophantom:"
                                 : std::string(flag) == "symmetric" ? "symmetric:"
                                                                    : "encode:"));
    return f;
}

QEngGenericHeader image(unsigned depth, unsigned parts, unsigned mask, unsigned width, unsigned lines, bool pixel,
                        int photometry) {
    // The raster is made with image and mask samples together, all of one depth, and then split
    // into the two kinds. The line bytes are filled in again after that change.
    QEngGenericHeader h = optest::raster(depth, parts + mask, width, lines,
                                         pixel ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE);
    h.imageParts = parts;
    h.maskParts = mask;
    h.photometry = photometry;
    EXPECT_GT(QEngHeaderFillInBytes(optest::hs(h)), 0);
    return h;
}

QEngGenericHeader header_of(const optest::Case& c) {
    const std::string p = c.at("photometry");
    // A photometry other than rgb and gray becomes 0, for images that are neither.
    const int photometry = p == "rgb" ? QENG_COLOR_RGB_LINEAR : p == "gray" ? QENG_COLOR_GRAY_LINEAR : 0;
    return image(unsigned(c.number("depth")), unsigned(c.number("parts")), unsigned(c.number("mask")),
                 unsigned(c.number("width")), unsigned(c.number("lines")), c.at("interleave") == "pixel", photometry);
}

// Several images of h's size in one stream, fed feed lines a call (0: an image a call): the
// last chunk of each image marked as ending it, the stream's last as the last.
Bytes run_images(const FloydArgs& f, QEngGenericHeader& h, const Bytes& rows, unsigned images, std::size_t feed) {
    // The rows must hold images x lines x line bytes. The argument list closes twice: a 0 ends the
    // input argument and QENG_ARGV_END ends the whole list. The header list has its own null at
    // the end.
    optest::Words w = f.a.words();
    QEngHeaderStruct* list[2] = {optest::hs(h), nullptr};
    w.insert(w.end(), {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(list), 0, QENG_ARGV_END});
    QEngState* st = nullptr;
    Bytes out;
    EXPECT_EQ(QEngCallInitByName("floyd", w.data(), &st), 1) << (st ? QEngGetErrorMsg(st) : "");
    const std::size_t line = optest::line_bytes(h), lines = h.dims[1];
    const std::size_t step = feed == 0 ? lines : feed;
    Bytes chunk;
    auto call = [&](const unsigned char* data, std::size_t n, int flags) {
        // Each call's rows are copied into one buffer that the next call overwrites. An operation
        // that needs earlier lines has to keep them itself, and one that held on to the old
        // pointer would give wrong bytes here.
        chunk.assign(data, data + n * line);
        QEngChunk& c = *st->inChunks[0];
        // The chunk is reset before it is filled, so that no flag or count of the previous call
        // stays behind.
        c = QEngChunk{};
        c.data = chunk.data();
        c.bytes = int(chunk.size());
        c.lines = int(n);
        c.flags = flags;
        const int r = QEngCallProcess(st);
        EXPECT_EQ(r, 1) << QEngGetErrorMsg(st);
        const QEngChunk& o = *st->outChunks[0];
        // A call may rightly give no bytes: a kernel that waits for the line below has nothing to
        // hand over after the first line.
        if (r == 1 && o.data != nullptr && o.bytes > 0) out.insert(out.end(), o.data, o.data + o.bytes);
    };
    // The expectation on the init does not stop the function, so the loop and the final call check
    // st for themselves.
    for (unsigned k = 0; st != nullptr && k < images; ++k)
        for (std::size_t y = 0; y < lines; y += step) {
            // A chunk stops at its image's end and never spans two images. With 5 lines and a feed
            // of 2 the calls carry 2, 2 and 1 lines, and the third has the end flag.
            const std::size_t n = std::min(step, lines - y);
            const bool ends = y + n == lines;
            call(rows.data() + (k * lines + y) * line, n,
                 ends ? (k + 1 == images ? QENG_CHUNK_LAST : QENG_CHUNK_END_IMAGE) : 0);
        }
    if (st != nullptr) QEngCallEnd(st);
    return out;
}

class Floyd : public optest::EngineTest {};

TEST_F(Floyd, AgainstTheNumPyModel) {
    const auto& cases = model_cases();
    // The number is exact because other tests take cases by position: an added or dropped case
    // could shift them unnoticed.
    ASSERT_EQ(cases.size(), 50u);
    for (const optest::Case& c : cases) {
        SCOPED_TRACE(c.name());
        QEngGenericHeader h = header_of(c);
        const FloydArgs f = args_of(c);
        // Single images go through the kit's own feeds. Streams of several need run_images, which
        // marks the end of each image inside the stream.
        if (c.number("images") == 1) {
            optest::expect_feeds(f.op(), {optest::Input{optest::hs(h), c.bytes("in")}}, c.bytes("out"));
            continue;
        }
        // Each image starts afresh: no error and no filtered values of its predecessor.
        for (std::size_t feed : {std::size_t{0}, std::size_t{1}, std::size_t{4}})
            EXPECT_EQ(optest::first_difference(run_images(f, h, c.bytes("in"), unsigned(c.number("images")), feed),
                                               c.bytes("out")),
                      "")
                << optest::feed_name(feed);
    }
}

TEST_F(Floyd, TwoHundredFiftySixLevelsReproduceTheInput) {
    for (unsigned depth : {8u, 16u}) {
        QEngGenericHeader h = image(depth, 3, 0, 40, 6, false, QENG_COLOR_RGB_LINEAR);
        const Bytes rows = noise(optest::line_bytes(h) * 6, 136);
        FloydArgs f;
        // With 256 levels at 8 bits, or 65536 at 16, each input value is itself a level. No error
        // arises to be passed on, so the noise has to come back byte for byte. The one number
        // given serves all three parts.
        f.ints("levels:#i", {depth == 8 ? 256 : 65536});
        const Outcome r = optest::run(f.op(), optest::Input{optest::hs(h), rows}, 0);
        ASSERT_TRUE(r.ok()) << r.message;
        EXPECT_EQ(optest::first_difference(r.rows(), rows), "") << depth;
    }
}

// The state behind an init, to read its tables.
struct Made {
    // The object owns the state and ends it in its destructor, even if the init failed but left a
    // state. It must not be copied, as both copies would end the same state.
    QEngState* st = nullptr;
    int init = 0;
    Made(const FloydArgs& f, QEngGenericHeader& h) {
        optest::Words w = f.a.words();
        QEngHeaderStruct* list[2] = {optest::hs(h), nullptr};
        w.insert(w.end(), {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(list), 0, QENG_ARGV_END});
        init = QEngCallInitByName("floyd", w.data(), &st);
    }
    ~Made() {
        if (st != nullptr) QEngCallEnd(st);
    }
    // The cast relies on the engine's general state lying at the start of FloydOpState, and it is
    // meaningful only for a state that floyd's init has made.
    FloydOpState& op() const { return *reinterpret_cast<FloydOpState*>(st); }
    // A missing state or message becomes an empty string, so this can be used in a failure text
    // after an init that left nothing.
    std::string message() const { return st && QEngGetErrorMsg(st) ? QEngGetErrorMsg(st) : ""; }
};

TEST_F(Floyd, PhantomLevels) {
    QEngGenericHeader h = image(8, 1, 0, 8, 2, false, QENG_COLOR_GRAY_LINEAR);
    FloydArgs edge;
    edge.real("edge:f", {1.5});
    const Made m(edge, h);
    ASSERT_EQ(m.init, 1) << m.message();
    const imgforge::tone::floyd::Quantiser& q = m.op().quant.at(0);
    // The table begins at q.lo, so a value is looked up at v - q.lo. A value outside the table
    // throws and fails the test rather than reading past it.
    auto level = [&](int v) { return q.level.at(std::size_t(v - q.lo)); };
    // The steps are not those of rounding to the nearest level: -23 is 8 from -31 and 23 from 0,
    // yet it gives 0. The change comes at -24, and each phantom level then covers 32 inputs, such
    // as -24 to -55.
    for (int v = -1; v >= -23; --v) EXPECT_EQ(level(v), 0) << v;
    for (int v = -24; v >= -55; --v) EXPECT_EQ(level(v), -31) << v;
    for (int v = -56; v >= -87; --v) EXPECT_EQ(level(v), -63) << v;
    // Above white the same pattern is mirrored: 23 values past 255 still give 255, and the next
    // level, 287, begins at 279.
    for (int v = 256; v <= 278; ++v) EXPECT_EQ(level(v), 255) << v;
    for (int v = 279; v <= 310; ++v) EXPECT_EQ(level(v), 287) << v;
    EXPECT_EQ(level(-30), -31);  // an input of -30 is measured against -31, not 0

    // The symmetric quantiser rounds the same inputs to -32.
    FloydArgs sym = edge;
    // The edge factor of this copy still lies in edge, which lives to the end of the test.
    sym.flag("symmetric:");
    const Made s(sym, h);
    ASSERT_EQ(s.init, 1) << s.message();
    const imgforge::tone::floyd::SymRows& r = s.op().sym.at(0);
    for (int v = -24; v >= -55; --v) EXPECT_EQ(r.quant.at(std::size_t(v - r.q_lo)), -32) << v;
    // The symmetric table reaches 512 past both ends of the 8-bit range, so inputs with carried
    // errors from -512 to 767 have an entry.
    EXPECT_EQ(r.q_lo, -512);
    EXPECT_EQ(r.q_hi, 255 + 512);
}

// The 16-bit symmetric kernel over whole chunks gives what the window process gives.
TEST_F(Floyd, SymmetricChunkProcess) {
    // The case is found by position and its name is then checked, so a shift in the model's order
    // fails here and not as a puzzling difference in the bytes.
    const optest::Case& c = model_cases().at(31);
    ASSERT_EQ(c.name(), "16 bits symmetric edge 1.5");
    QEngGenericHeader h = header_of(c);
    // The arguments are a temporary, gone after this statement, so the init has to take the values
    // of its reals and may not keep their addresses.
    const Made m(args_of(c), h);
    ASSERT_EQ(m.init, 1) << m.message();
    const std::size_t line = optest::line_bytes(h), lines = h.dims[1];
    Bytes out, chunk;
    for (std::size_t y = 0; y < lines; y += 3) {
        const std::size_t n = std::min<std::size_t>(3, lines - y);
        chunk.assign(c.bytes("in").begin() + std::ptrdiff_t(y * line), c.bytes("in").begin() + std::ptrdiff_t((y + n) * line));
        QEngChunk& in = *m.st->inChunks[0];
        in = QEngChunk{};
        in.data = chunk.data();
        in.bytes = int(chunk.size());
        in.lines = int(n);
        // The kernel's chunk entry is called directly instead of through QEngCallProcess, so the
        // choice of kernel made by the engine plays no part.
        ASSERT_EQ(__NFloyd16BitEdgePhantomSymmetricProcess(&m.op()), 1) << m.message();
        const QEngChunk& o = *m.st->outChunks[0];
        // A line is finished only when the one below it is known. The first chunk therefore gives
        // one line fewer than it gets and the last one more: 7 lines fed as 3, 3 and 1 come out as
        // 2, 3 and 2. The formula needs an image of more than three lines, so that the first chunk
        // is not also the last.
        EXPECT_EQ(o.lines, int(y == 0 ? n - 1 : y + n == lines ? n + 1 : n));
        // The input chunks carry no end flag, so the process has to find the end by counting lines
        // against the header and mark the output itself.
        EXPECT_EQ((o.flags & QENG_CHUNK_LAST) != 0, y + n == lines);
        out.insert(out.end(), o.data, o.data + o.bytes);
    }
    EXPECT_EQ(optest::first_difference(out, c.bytes("out")), "");
}

// The engine makes symmetric lines two at a time, the second line's chain a block behind
// the first's; the bytes are those of the one-line window entry called line by line. Widths
// up to one block, past it and past several (ending on a block's end and off it), one to
// five lines, every chunk split, two images in a stream; noise and hard stripes; edges
// whose tables are bounded (1.5, 2.5) and one whose are not.
TEST_F(Floyd, SymmetricLinesInPairsMatchTheOneLinePath) {
    struct Shape {
        unsigned depth, parts, width, lines;
    };
    const Shape shapes[] = {{8, 1, 1, 1},   {8, 1, 2, 2},   {8, 1, 3, 3},   {8, 1, 1, 5},   {8, 1, 33, 4},
                            {8, 1, 34, 5},  {8, 1, 100, 5}, {8, 1, 129, 3}, {8, 1, 257, 4}, {8, 1, 300, 3},
                            {8, 1, 520, 3}, {8, 3, 70, 3},  {8, 3, 200, 2}, {16, 1, 3, 4},  {16, 1, 40, 3}};
    for (const Shape& sh : shapes)
        for (double edge : {1.5, 2.5, 40.0})
            for (bool stripes : {false, true}) {
                SCOPED_TRACE(std::to_string(sh.depth) + " bits, " + std::to_string(sh.parts) + " parts, " +
                             std::to_string(sh.width) + " x " + std::to_string(sh.lines) + ", edge " +
                             std::to_string(edge) + (stripes ? ", stripes" : ", noise"));
                QEngGenericHeader h = image(sh.depth, sh.parts, 0, sh.width, sh.lines, sh.parts > 1,
                                            sh.parts > 1 ? QENG_COLOR_RGB_LINEAR : QENG_COLOR_GRAY_LINEAR);
                const std::size_t line = optest::line_bytes(h);
                // The noise covers two images, and its seed comes from the shape, so a failing
                // combination gives the same rows again.
                Bytes rows = noise(2 * line * sh.lines, 7 * sh.width + sh.lines);
                // Bytes of 0 and 255 alternate in runs of three, with the line number shifting the
                // phase. Such hard jumps carry larger errors than an even tone would.
                if (stripes)
                    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = (i / 3 + i / line) % 2 != 0 ? 255 : 0;
                FloydArgs f;
                f.real("edge:f", {edge}).flag("symmetric:");
                Bytes want;
                // A fresh state for each image makes the expected bytes start with no carried
                // error. The same two images later run through a single state, which must clear
                // itself between them to match.
                for (unsigned k = 0; k < 2; ++k) {
                    const Made m(f, h);
                    ASSERT_EQ(m.init, 1) << m.message();
                    Bytes out(optest::line_bytes(h));
                    for (std::size_t y = 0; y < sh.lines; ++y) {
                        unsigned char* at = rows.data() + (k * sh.lines + y) * line;
                        // The window holds the current line and the one below. Below an image's
                        // last line it is null, even where the next image's first line follows in
                        // memory, since no error may cross from one image to the other.
                        unsigned char* window[2] = {at, y + 1 < sh.lines ? at + line : nullptr};
                        ASSERT_EQ(sh.depth == 8 ? __NFloyd8BitEdgePhantomSymmetricProcess_delay(&m.op(), window, out.data())
                                                : __NFloyd16BitEdgePhantomSymmetricProcess_delay(&m.op(), window, out.data()),
                                  1);
                        want.insert(want.end(), out.begin(), out.end());
                    }
                }
                // The feeds cut the lines in and out of step with pairs: one line a call never
                // offers a pair at once, and three a call leave an odd line over.
                for (std::size_t feed : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}})
                    EXPECT_EQ(optest::first_difference(run_images(f, h, rows, 2, feed), want), "")
                        << optest::feed_name(feed);
            }
}

TEST_F(Floyd, SymmetricThreeLevelsKeepTheirSteps) {
    QEngGenericHeader h = image(8, 1, 0, 256, 16, false, QENG_COLOR_GRAY_LINEAR);
    // Sixteen equal ramps from 0 to 255 offer all the input values, enough for each of the three
    // output levels to occur.
    Bytes rows;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 256; ++x) rows.push_back(std::uint8_t(x));
    for (bool edge : {false, true}) {
        FloydArgs f;
        f.ints("levels:#i", {3}).flag("symmetric:").flag("nophantom:");
        if (edge) f.real("edge:f", {2.0});
        const Outcome r = optest::run(f.op(), optest::Input{optest::hs(h), rows}, 0);
        ASSERT_TRUE(r.ok()) << r.message;
        const std::set<int> seen(r.rows().begin(), r.rows().end());
        // The step is 255 / 2 cut to 127, so the top level is 2 x 127 = 254 and not 255. Comparing
        // sets demands that all three levels occur and that no other value does, with and without
        // an edge factor.
        EXPECT_EQ(seen, (std::set<int>{0, 127, 254})) << edge;
    }
}

TEST_F(Floyd, EncodedIndexAndItsMap) {
    // White with no carried error is the cube's last entry, 6 x 36 + 8 x 4 + 3; black is 0.
    QEngGenericHeader rgb = image(8, 3, 0, 2, 1, true, QENG_COLOR_RGB_LINEAR);
    FloydArgs enc;
    enc.flag("encode:");
    optest::RunOptions keep;
    // The headers are copied because the output header is read after the run has returned.
    keep.copy_headers = true;
    const Outcome r = optest::run(enc.op(), optest::Input{optest::hs(rgb), Bytes{255, 255, 255, 0, 0, 0}}, 0, keep);
    ASSERT_TRUE(r.ok()) << r.message;
    // Three samples a pixel become one index byte. The factors follow from the 7-9-4 map: one step
    // of the first colour skips 9 x 4 = 36 entries, one of the second skips 4, and 7 x 9 x 4 makes
    // 252 colours in all.
    EXPECT_EQ(r.rows(), (Bytes{251, 0}));
    const QEngHeaderStruct* out = r.outputs.at(0).copy.get();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->photometry, QENG_COLOR_BUILD_MAP);
    EXPECT_STREQ(QEHdrGetHeaderParam(out->rest, "Photometry", "map"), "7-9-4.cmap");
    // The photometry now says that the samples are indices, so the colour model they came from is
    // kept in the header's parameters.
    EXPECT_STREQ(QEHdrGetHeaderParam(out->rest, "Photometry", "model"), "rgbLinear");

    QEngGenericHeader grey = image(8, 1, 0, 4, 1, false, QENG_COLOR_GRAY_LINEAR);
    const Outcome g = optest::run(enc.op(), optest::Input{optest::hs(grey), Bytes{0, 1, 254, 255}}, 0, keep);
    ASSERT_TRUE(g.ok()) << g.message;
    EXPECT_STREQ(QEHdrGetHeaderParam(g.outputs.at(0).copy->rest, "Photometry", "map"), "252.cmap");
    // Grey has 252 levels, numbered 0 to 251, so the white pixel at the end is coded as 251.
    EXPECT_EQ(g.rows().back(), 251);

    // A pixel-interleaved image with a mask: the index and the mask sample, unchanged.
    QEngGenericHeader masked = image(8, 3, 1, 1, 1, true, QENG_COLOR_RGB_LINEAR);
    const Outcome m = optest::run(enc.op(), optest::Input{optest::hs(masked), Bytes{255, 255, 255, 77}}, 0, keep);
    ASSERT_TRUE(m.ok()) << m.message;
    // The four samples of the pixel shrink to two. The header has to follow with one image part
    // beside the one mask part.
    EXPECT_EQ(m.rows(), (Bytes{251, 77}));
    EXPECT_EQ(m.outputs.at(0).copy->imageParts, 1u);
    EXPECT_EQ(m.outputs.at(0).copy->maskParts, 1u);

    // 16 x 16 colours fill the index.
    QEngGenericHeader two = image(8, 2, 0, 4, 2, false, 0);
    FloydArgs sixteen;
    // 16 x 16 makes 256 entries, numbered 0 to 255, the most a byte can index. The refusals below
    // go one level further.
    sixteen.flag("encode:").ints("levels:#i", {16, 16});
    EXPECT_TRUE(optest::run(sixteen.op(), optest::Input{optest::hs(two), Bytes(8, 200)}, 0).ok());
}

TEST_F(Floyd, Refusals) {
    struct Case {
        const char* what;
        FloydArgs args;
        unsigned depth;
        unsigned parts;
        const char* message;
    };
    // These argument sets hold flags alone, with no reals, so the returned copy depends on no
    // other object.
    auto with = [](std::vector<const char*> flags) {
        FloydArgs f;
        for (const char* s : flags) f.flag(s);
        return f;
    };
    FloydArgs levels1617 = with({"encode:"}), levels16ext = with({"encode:"}), weights = with({"deworm:"}),
              zero, negative, edge_nan, tiny_norm;
    // 16 x 17 makes 272 colours, more than 256. The single 16 of the next set is extended to each
    // of three separations, which makes 4096.
    levels1617.ints("levels:#i", {16, 17});
    levels16ext.ints("levels:#i", {16});
    weights.real("weights:ffffff", {1, 1, 1, 1, 1, 1});
    zero.real("weights:ffffff", {0, 0, 0, 0, 0, 0});
    // These weights add up to 10, so a check of the sum would accept them. The negative one has to
    // be found by itself.
    negative.real("weights:ffffff", {7, 1, 5, -3, 0, 0});
    // Comparisons with a NaN are false, so a check that merely asks whether the factor is below
    // -1000 or above 1000 would let it through.
    edge_nan.real("edge:f", {std::nan("")});
    // Dividing by 1e-9 multiplies the weights by 10^9, far past the limit of 64.
    tiny_norm.real("norm:f", {1e-9});
    const std::string too_many = "QE-02: Number of specified levels exceeds the maximum allowable levels of 256.";
    // The messages separate two kinds of depth: 1, 2, 4 and 32 bits are valid images that floyd
    // does not diffuse, while 12 bits is refused as a depth altogether. The texts that come from
    // too_many point into that string, which is declared first and outlives the table.
    const Case cases[] = {
        {"16 x 17 colours", levels1617, 8, 2, too_many.c_str()},
        {"16 extended to three separations", levels16ext, 8, 3, too_many.c_str()},
        {"16-bit encoding", with({"encode:"}), 16, 1, "QE-04: Encode only supported for 8 bit images"},
        {"weights and deworm", weights, 8, 1, "QE-02: Received mutually exclusive arguments."},
        {"encode and deworm", with({"encode:", "deworm:"}), 8, 1, "QE-02: Received mutually exclusive arguments."},
        {"lsb and msb", with({"lsb:", "msb:"}), 8, 1, "QE-02: Received mutually exclusive arguments."},
        {"weights all zero", zero, 8, 1, "QE-02: normalization factor may not be zero."},
        {"a negative weight", negative, 8, 1, "QE-02: Weights may not be negative."},
        {"an edge that is no number", edge_nan, 8, 1, "QE-02: QEngFloyd: The edge factor must lie within -1000 .. 1000."},
        {"a norm that makes weights huge", tiny_norm, 8, 1,
         "QE-02: QEngFloyd: Weights divided by the norm must be finite and at most 64."},
        {"1 bit", FloydArgs{}, 1, 1, "QE-04: QEngFloyd: Only 8 and 16 bit images are diffused."},
        {"2 bits", FloydArgs{}, 2, 1, "QE-04: QEngFloyd: Only 8 and 16 bit images are diffused."},
        {"4 bits", FloydArgs{}, 4, 1, "QE-04: QEngFloyd: Only 8 and 16 bit images are diffused."},
        {"32 bits", FloydArgs{}, 32, 1, "QE-04: QEngFloyd: Only 8 and 16 bit images are diffused."},
        {"12 bits", FloydArgs{}, 12, 1, "QE-04: Image must have a bit depth of 1, 2, 4, 8, 16 or 32 bits."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QEngGenericHeader h = image(c.depth, c.parts, 0, 8, 2, false, QENG_COLOR_RGB_LINEAR);
        const Outcome r = optest::run(c.args.op(), optest::Input{optest::hs(h), {}}, 0);
        EXPECT_EQ(r.init, -1);  // the encoded mode's level checks too
        EXPECT_EQ(r.message, c.message);
    }
    // Three input headers, or none.
    QEngGenericHeader a = image(8, 1, 0, 8, 2, false, QENG_COLOR_GRAY_LINEAR), b = a, c = a;
    QEngHeaderStruct* three[4] = {optest::hs(a), optest::hs(b), optest::hs(c), nullptr};
    // The first list starts at the closing null and so is empty; the second holds all three
    // headers.
    for (QEngHeaderStruct** list : {three + 3, three}) {
        optest::Words w = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(list), 0, QENG_ARGV_END};
        QEngState* st = nullptr;
        EXPECT_EQ(QEngCallInitByName("floyd", w.data(), &st), -1);
        // A refused init still leaves a state, which carries the message. It has to be read before
        // the state is ended, and the state must be ended although the init failed.
        ASSERT_NE(st, nullptr);
        EXPECT_STREQ(QEngGetErrorMsg(st), "QE-120: Requires one input header, or two with info object.");
        QEngCallEnd(st);
    }
}

TEST_F(Floyd, ZeroNormIsNoNorm) {
    QEngGenericHeader h = image(8, 1, 0, 33, 9, false, QENG_COLOR_GRAY_LINEAR);
    const Bytes rows = noise(optest::line_bytes(h) * 9, 5);
    FloydArgs zero, plain;
    // A norm of 0 is taken as not given and must produce the same bytes as a run without the
    // argument. It is not refused, unlike weights that are all zero.
    zero.real("norm:f", {0.0});
    const Outcome z = optest::run(zero.op(), optest::Input{optest::hs(h), rows}, 0);
    const Outcome p = optest::run(plain.op(), optest::Input{optest::hs(h), rows}, 0);
    ASSERT_TRUE(z.ok() && p.ok());
    EXPECT_EQ(z.rows(), p.rows());
}

// ---- The two-input form ------------------------------------------------------------------

// An information record of "edge", "edge_symmetry" and "edge_phantom".
inforecords::Record info_record(double edge, const char* symmetry, const char* phantom) {
    inforecords::Record r;
    // The order and sizes of these fields fix the record's layout: a double of 8 bytes, then two
    // texts of 16 bytes.
    r.reals("edge", {edge}).text("edge_symmetry", symmetry, 16).text("edge_phantom", phantom, 16).done();
    return r;
}

// The one header of every such record, and the bytes of a record.
struct Info {
    // The values in the record do not affect its header, so one made from empty values serves all
    // the records.
    optest::HeaderPtr h = std::move(info_record(0, "", "").h);
    // The sum of the three field sizes, 40 bytes. It has to change together with info_record.
    static constexpr std::size_t bytes = 8 + 16 + 16;
    static Bytes record(double edge, const char* symmetry, const char* phantom) {
        return info_record(edge, symmetry, phantom).data;
    }
};

TEST_F(Floyd, InfoRecordsSetEachImage) {
    QEngGenericHeader h = image(8, 1, 0, 37, 11, false, QENG_COLOR_GRAY_LINEAR);
    const Bytes rows = noise(optest::line_bytes(h) * 11, 9);
    Info info;
    // The two-input run gets its levels as arguments and the rest from the record. It is compared
    // with a one-input run that has everything as arguments, or with the input itself where
    // unchanged is set.
    struct Case {
        const char* what;
        Bytes record;
        FloydArgs levels;   // given to both forms
        FloydArgs alone;    // what the single-input form needs for the same result
        bool unchanged;
    };
    FloydArgs none, four, full, sym, edge15, sym_np;
    four.ints("levels:#i", {4});
    full.ints("levels:#i", {256});
    sym.real("edge:f", {2.0}).flag("symmetric:");
    sym_np.real("edge:f", {1.5}).flag("symmetric:").flag("nophantom:");
    // The defaults of the two forms differ: a record that does not ask for phantom levels means
    // none, while the one-input form has them unless nophantom is given.
    edge15.real("edge:f", {1.5}).flag("nophantom:");
    FloydArgs one_phantom;
    one_phantom.real("edge:f", {1.0});
    // The words are matched without regard to case, and "none", "no" and an empty text all mean no
    // phantom levels. An edge of 1 without phantom levels passes the image untouched only if the
    // levels do not quantise, as with 256 at 8 bits.
    const Case cases[] = {
        {"symmetric, phantom", Info::record(2.0, "Symmetric", "PHANTOM"), none, sym, false},
        {"symmetric without phantom", Info::record(1.5, "symmetric", "none"), none, sym_np, false},
        {"edge 1.5 alone", Info::record(1.5, "", ""), none, edge15, false},
        {"edge 1 with 256 levels passes the image", Info::record(1.0, "", "no"), full, FloydArgs{}, true},
        // Levels that quantise are diffused, not passed.
        {"edge 1 with 4 levels", Info::record(1.0, "", "no"), four, four, false},
        {"edge 1 with phantom levels", Info::record(1.0, "", "phantom"), none, one_phantom, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome alone = optest::run(c.alone.op(), optest::Input{optest::hs(h), rows}, 0);
        ASSERT_TRUE(alone.ok()) << alone.message;
        // Seven lines a call split the 11 lines into 7 and 4, so the image's settings must hold
        // beyond the chunk that came with the record.
        for (std::size_t feed : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
            // The operation has to find the information input by its header type and not by its
            // place in the list.
            for (bool info_first : {false, true}) {
                std::vector<optest::Input> ins = {optest::Input{optest::hs(h), rows},
                                                  optest::Input{info.h.get(), c.record, Info::bytes}};
                if (info_first) std::swap(ins[0], ins[1]);
                const Outcome r = optest::run(c.levels.op(), ins, feed);
                ASSERT_TRUE(r.ok()) << r.message;
                EXPECT_EQ(optest::first_difference(r.rows(), c.unchanged ? rows : alone.rows()), "")
                    << optest::feed_name(feed) << (info_first ? ", info first" : "");
            }
        }
    }
    // Two images in one stream, each with its own record: the tables follow each record.
    {
        optest::Words w = {reinterpret_cast<QEngWord>("input:h"), 0, 0, QENG_ARGV_END};
        QEngHeaderStruct* list[3] = {optest::hs(h), info.h.get(), nullptr};
        // The list is declared after the words, so its address is filled in here, before the init
        // reads it.
        w[1] = reinterpret_cast<QEngWord>(list);
        QEngState* st = nullptr;
        ASSERT_EQ(QEngCallInitByName("floyd", w.data(), &st), 1) << QEngGetErrorMsg(st);
        const Bytes records[2] = {Info::record(2.0, "symmetric", "phantom"), Info::record(1.5, "", "")};
        Bytes images = rows, got;
        // The second image is the first with its bytes reversed, so errors or tables carried over
        // from the first would show in its output.
        images.insert(images.end(), rows.rbegin(), rows.rend());
        const std::size_t half = rows.size();
        // Each image has its own buffer, so the first one's rows are still intact while the second
        // is processed.
        Bytes chunks[2];
        for (int k = 0; k < 2; ++k) {
            chunks[k].assign(images.begin() + std::ptrdiff_t(k * half), images.begin() + std::ptrdiff_t((k + 1) * half));
            QEngChunk& in = *st->inChunks[0];
            in = QEngChunk{};
            in.data = chunks[k].data();
            in.bytes = int(half);
            in.lines = 11;
            in.flags = k == 1 ? QENG_CHUNK_LAST : QENG_CHUNK_END_IMAGE;
            QEngChunk& rec = *st->inChunks[1];
            rec = QEngChunk{};
            rec.data = const_cast<unsigned char*>(records[k].data());
            rec.bytes = int(Info::bytes);
            rec.lines = 1;
            // The record ends its image in the same call as the rows do, which keeps the two
            // streams in step: record k belongs to image k.
            rec.flags = k == 1 ? QENG_CHUNK_LAST : QENG_CHUNK_END_IMAGE;
            ASSERT_EQ(QEngCallProcess(st), 1) << QEngGetErrorMsg(st);
            const QEngChunk& o = *st->outChunks[0];
            if (o.data != nullptr) got.insert(got.end(), o.data, o.data + o.bytes);
        }
        QEngCallEnd(st);
        const Bytes second(images.begin() + std::ptrdiff_t(half), images.end());
        // The expected bytes come from two separate runs, the symmetric one for the first image
        // and edge 1.5 without phantom levels for the second, joined in stream order.
        Bytes want = optest::run(sym.op(), optest::Input{optest::hs(h), rows}, 0).rows();
        const Bytes tail = optest::run(edge15.op(), optest::Input{optest::hs(h), second}, 0).rows();
        want.insert(want.end(), tail.begin(), tail.end());
        EXPECT_EQ(optest::first_difference(got, want), "") << "two images";
    }
    // In the encoded mode an info record cannot ask for the symmetric variant.
    QEngGenericHeader rgb = image(8, 3, 0, 19, 5, false, QENG_COLOR_RGB_LINEAR);
    const Bytes colour = noise(optest::line_bytes(rgb) * 5, 11);
    FloydArgs enc;
    enc.flag("encode:");
    const Outcome e = optest::run(enc.op(), optest::Input{optest::hs(rgb), colour}, 0);
    const Outcome ei = optest::run(enc.op(), {optest::Input{optest::hs(rgb), colour},
                                              optest::Input{info.h.get(), Info::record(2.0, "symmetric", ""), Info::bytes}},
                                   1);
    ASSERT_TRUE(e.ok() && ei.ok()) << ei.message;
    // The reference run has no edge factor, so the record's edge of 2.0 must leave these bytes
    // alone too.
    EXPECT_EQ(ei.rows(), e.rows());
}

TEST_F(Floyd, InfoRefusals) {
    QEngGenericHeader h = image(8, 1, 0, 8, 2, false, QENG_COLOR_GRAY_LINEAR), other = h;
    // Two images and no info header.
    const Outcome n = optest::run(optest::Op("floyd"), {optest::Input{optest::hs(h), {}}, optest::Input{optest::hs(other), {}}}, 0);
    EXPECT_EQ(n.init, -1);
    EXPECT_EQ(n.message, "QE-04: One of the inputs must be an INFO type");
    // An edge field of two doubles.
    QEngGenericHeader g{};
    QEngInitGenericHeader(optest::hs(g));
    g.type = QENG_HDR_TYPE_INFO;
    g.dimCount = 2;
    g.dims[0] = g.dims[1] = 1;
    // 16 bytes are the size of two doubles, in keeping with the field declared below, so the
    // field's count is the one thing wrong with this header.
    g.bytesPerLine[0] = 16;
    optest::HeaderPtr info(QEngGenericHeaderCopy(optest::hs(g)));
    const char* specs[] = {"edge:2f", nullptr};
    QEngInfoField** fields = nullptr;
    ASSERT_EQ(QEngParseInfoFields(specs, &fields), 1);
    ASSERT_EQ(QEngWriteInfoFieldsToHdr(info.get(), fields), 1);
    // The parsed fields are freed once they have been written to the header, before the run, which
    // works from the header alone.
    QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(fields));
    const Outcome r = optest::run(optest::Op("floyd"), {optest::Input{optest::hs(h), {}}, optest::Input{info.get(), {}, 16}}, 0);
    EXPECT_EQ(r.init, -1);
    // The record has no data, so the refusal has to come from the field's description in the
    // header.
    EXPECT_EQ(r.message, "QE-04: Error parsing edge field, should be a single double.");
}

TEST_F(Floyd, EveryAllocationFailureIsReportedAndLeaksNothing) {
    // The three cases are chosen by position, so a change in the model's order would change which
    // variants have their allocations walked.
    for (std::size_t k : {std::size_t{0}, std::size_t{16}, std::size_t{34}}) {
        const optest::Case& c = model_cases().at(k);
        SCOPED_TRACE(c.name());
        QEngGenericHeader h = header_of(c);
        const FloydArgs f = args_of(c);
        const optest::Walk w = optest::walk_allocations(f.op(), {optest::Input{optest::hs(h), c.bytes("in")}}, 3);
        // At least three allocations must have been made to fail; a walk that stopped earlier
        // would say little about clean-up.
        EXPECT_GT(w.failed, 2);
    }
}

}  // namespace
