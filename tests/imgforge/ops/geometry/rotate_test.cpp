// rotate: the node table it adds under a caller's node (right angles, the shear chain with
// its tangents, the right-angle part and its buffer, masking or filling, lock, incore), the
// output sizes against the crop-window formula (rotate_model.py), a right angle
// against pamflip, where a dot lands and that a flat image stays flat, the same bytes as a
// node of a caller's graph in every run mode, a failing node's text as its own, and the
// refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "flow/graph.h"
#include "../../flow/standins.h"
#include "graph_testing.h"
#include "optest.h"
#include "pnm_testing.h"
#include "qeng_engine.h"
#include "qeng_env.h"
#include "qflow.h"
#include "scale_testing.h"
#include "testsupport.h"

namespace {

using namespace optest;

constexpr double degree = 0.017453292519943295;

class Rotate : public EngineTest {};

// "op name=value name=value" for each node rotate added under the caller's node.
std::vector<std::string> node_table(const Args& args, QEngHeaderStruct* in, std::string* message = nullptr,
                                    int* init = nullptr) {
    // An outer node is made to stand for the caller's, rotate is initialized with the graph and
    // that node among its arguments, and the node's children are then read. No rows are fed, so
    // the table shows what init alone decides.
    QFlow* g = nullptr;
    EXPECT_EQ(QFlow_New(&g), 0);
    QFlowNode* outer = nullptr;
    EXPECT_EQ(QFlow_DAGAddQEng(g, "outer", "rotate", nullptr, 0, &outer, 0), 0);
    // The header list is closed by a null pointer, hence two entries for one input.
    QEngHeaderStruct* headers[2] = {in, nullptr};
    // The entries of the case come first, then the graph, the outer node and the input, each
    // closed by a 0. QENG_ARGV_END has to be the very last word.
    Words argv = args.words();
    for (QEngWord w : {QEngWord(reinterpret_cast<QEngWord>("qflow:v")), QEngWord(reinterpret_cast<QEngWord>(g)),
                       QEngWord(0), QEngWord(reinterpret_cast<QEngWord>("qflow_engine:v")),
                       QEngWord(reinterpret_cast<QEngWord>(outer)), QEngWord(0),
                       QEngWord(reinterpret_cast<QEngWord>("input:h")), QEngWord(reinterpret_cast<QEngWord>(headers)),
                       QEngWord(0), QEngWord(QENG_ARGV_END)})
        argv.push_back(w);
    QEngState* st = nullptr;
    const int r = QEngCallInitByName("rotate", argv.data(), &st);
    if (init != nullptr) *init = r;
    // The text is copied while the state is still there, since the state is ended below. Both the
    // state and its message may be null, and then the text is empty.
    if (message != nullptr) *message = st != nullptr && QEngGetErrorMsg(st) != nullptr ? QEngGetErrorMsg(st) : "";
    std::vector<std::string> table;
    // Children are read in list order, and that order is part of what the tests compare.
    for (QFlowNode* n : outer->children) {
        std::string row = n->operation;
        for (int k = 0; k < QFParams_GetCount(&n->params); ++k) {
            const QFParamPair* p = QFParams_Get(&n->params, k);
            // A flag has an empty value, so it reads as a bare "mask=" in the row.
            row += std::string(" ") + p->name + "=" + p->value;
        }
        table.push_back(row);
    }
    // The state was given pointers to the graph and its node, so it is ended before the graph is
    // deleted.
    if (st != nullptr) QEngCallEnd(st);
    QFlow_Delete(g);
    return table;
}

std::string tangent(double v) {
    char t[64];
    // The rows are compared as text, so the digits have to match exactly: half of 30 degrees gives
    // 0.267949192431.
    std::snprintf(t, sizeof t, "%12.12f", v);
    return t;
}

// A turn is made of three shears, along x, y and x again, with the tangent of half the angle, the
// sine of the whole and the first value once more. For 30 degrees these are 0.267949192431,
// 0.500000000000 and 0.267949192431. The fill text starts with its own space, and 32 is the count
// of bins expected where a case asks for none.
std::vector<std::string> shears(double residual, const std::string& fill, int bins = 32) {
    const double th = residual * degree;
    const std::string b = " bins=" + std::to_string(bins) + fill;
    return {"shear tangent=" + tangent(std::tan(th / 2)) + b, "sheary tangent=" + tangent(std::sin(th)) + b,
            "shear tangent=" + tangent(std::tan(th / 2)) + b};
}

// The left list is taken by value, so the caller's stays unchanged and a chain can be summed from
// left to right: convert, shears, crop, then the right angle or the resize.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Args reals(const char* spec, double v) { return Args(scaletest::reals(spec, {v})); }

TEST_F(Rotate, NodeTable) {
    QEngGenericHeader grey = raster(8, 1, 120, 80), bilevel = raster(1, 1, 120, 80);
    auto iangle = [](int v) {
        Args a;
        a.ints("iangle:i", {v});
        return a;
    };
    // The buffer shows whether rotatebase works alone. Alone it gets the full 4096 or the size
    // asked for; after the shears it gets a third, 4096 / 3 = 1365, and at least 1, as with a
    // buffer of 2. Its positive quarter turn is written "90" alone and "+90" after the shears.
    auto rb = [](const char* word, int kb, const char* extra = "") {
        return std::string("rotatebase angle=\"") + word + "\"" + extra + " buffer=" + std::to_string(kb);
    };
    // The window rotate_model.py computes for 120 x 80 at the residual, as the crop node's text.
    auto crop = [](double residual) {
        // Halving the angle, taking the tangent and going back through atan drops whole turns: a
        // residual of -350 gives T = 0.0875 and A = 5 degrees, the same as a residual of 10.
        const double T = std::tan(residual * degree / 2), A = std::atan(T);
        // The absolute values make a turn to either side give the same window.
        const double c = std::fabs(std::cos(2 * A)), s = std::fabs(std::sin(2 * A)), t = std::fabs(T);
        const double d = 1 - c, E = 2 - c, F = (3 - c) * t;
        // The sizes after each shear, cut to whole pixels every time because each node works on
        // the size the one before it gave. For 30 degrees on 120 x 80 the width grows to 141, the
        // height to 150 and the width again to 181.
        const double v = std::trunc(120 + t * 80), w = std::trunc(80 + s * v), B = std::trunc(t * w + v);
        const double r = E * E - s * F, o = (E * w - s * B) / r;
        // Both margins are rounded to the nearest pixel. In the 30 degree example y is 11.16 cut
        // to 11 and x is 19.36 cut to 19.
        const int y = int(std::trunc(d * o + 0.5)), x = int(std::trunc(d * ((E * B - F * w) / r + t * o) + 0.5));
        // The same margin goes from both sides, so the example ends as "crop window=19 11 143
        // 128".
        return "crop window=" + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(int(B) - 2 * x) +
               " " + std::to_string(int(w) - 2 * y);
    };
    struct Case {
        const char* what;
        Args args;
        QEngHeaderStruct* in;
        // The rows in the order the nodes have to be added.
        std::vector<std::string> want;
    };
    // Masking is the default, and it also wins where a case gives both background and mask.
    const std::string masked = " mask=";
    // An angle is split into a right angle and a residual for the shears: 100 is 10 and +90, -100
    // is -10 and -90, and -170 is -350 and 180. An exact right angle needs no shear or crop, while
    // 90.0001 already brings the whole chain. With lock a resize to the input's 120 x 80 comes
    // last, whichever way the image was turned.
    const Case cases[] = {
        {"iangle 0", iangle(0), hs(grey), {rb("0", 4096)}},
        {"iangle 90", iangle(90), hs(grey), {rb("90", 4096)}},
        {"iangle 180", iangle(180), hs(grey), {rb("180", 4096)}},
        {"iangle 270", iangle(270), hs(grey), {rb("-90", 4096)}},
        {"iangle -450", iangle(-450), hs(grey), {rb("-90", 4096)}},
        {"no angle", {}, hs(grey), {rb("90", 4096)}},
        {"word mirx", Args().text("angle:s", "mirx"), hs(grey), {rb("mirx", 4096)}},
        {"word Portrait", Args().text("angle:s", "Portrait"), hs(grey), {rb("Portrait", 4096)}},
        {"word m90, incore, buffer", Args().text("angle:s", "m90").flag("incore:").ints("buffer:i", {300}),
         hs(grey), {rb("m90", 300, " incore=")}},
        {"30 degrees", iangle(30), hs(grey), shears(30, masked) + std::vector<std::string>{crop(30)}},
        {"30 degrees as text", Args().text("angle:s", "30"), hs(grey),
         shears(30, masked) + std::vector<std::string>{crop(30)}},
        {"30 degrees, 1 bit", iangle(30), hs(bilevel),
         std::vector<std::string>{"convert to=8"} + shears(30, masked) + std::vector<std::string>{crop(30)}},
        {"100 degrees", iangle(100), hs(grey),
         shears(10, masked) + std::vector<std::string>{crop(10), rb("+90", 1365)}},
        {"100 degrees, buffer 2", iangle(100).ints("buffer:i", {2}), hs(grey),
         shears(10, masked) + std::vector<std::string>{crop(10), rb("+90", 1)}},
        {"-170 degrees", iangle(-170), hs(grey),
         shears(-350, masked) + std::vector<std::string>{crop(-350), rb("180", 1365)}},
        {"-100 degrees, fast, debug", iangle(-100).flag("fast:").flag("debug:"), hs(grey),
         shears(-10, masked) + std::vector<std::string>{crop(-10), rb("-90", 1365, " incore= debug=")}},
        {"fangle 90.0", reals("fangle:f", 90.0), hs(grey), {rb("90", 4096)}},
        {"fangle 90.0001", reals("fangle:f", 90.0001), hs(grey),
         shears(90.0001 - 90, masked) + std::vector<std::string>{crop(90.0001 - 90), rb("+90", 1365)}},
        {"background 0", iangle(30).ints("background:i", {0}), hs(grey),
         shears(30, " background=0") + std::vector<std::string>{crop(30)}},
        {"background and mask", iangle(30).ints("background:i", {7}).flag("mask:"), hs(grey),
         shears(30, masked) + std::vector<std::string>{crop(30)}},
        {"bgcolor", iangle(30).ints("bgcolor:#i", {1, 2}), hs(grey),
         shears(30, " bgcolor=1 2") + std::vector<std::string>{crop(30)}},
        {"nomask 8 bits", iangle(30).flag("nomask:"), hs(grey),
         shears(30, " background=255") + std::vector<std::string>{crop(30)}},
        // The fill is the working image's white, not the 1-bit input's largest sample.
        {"nomask 1 bit", iangle(30).flag("nomask:"), hs(bilevel),
         std::vector<std::string>{"convert to=8"} + shears(30, " background=255") +
             std::vector<std::string>{crop(30)}},
        {"bins 16, lock", iangle(20).ints("bins:i", {16}).flag("lock:"), hs(grey),
         shears(20, masked, 16) + std::vector<std::string>{crop(20), "resize dimensions=120 80"}},
        {"right angle with lock", iangle(90).flag("lock:"), hs(grey),
         {rb("90", 4096), "resize dimensions=120 80"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int init = 0;
        std::string message;
        const std::vector<std::string> table = node_table(c.args, c.in, &message, &init);
        // The init result is checked apart from the table, so that a refusal shows its message and
        // not just a missing row.
        EXPECT_EQ(init, 1) << message;
        EXPECT_EQ(table, c.want);
    }
}

TEST_F(Rotate, BufferFromTheEnvironment) {
    QEngGenericHeader grey = raster(8, 1, 120, 80);
    QEngSetenv("QE_ROTATE_BUFFSIZE", "900");
    const auto table = node_table(Args().ints("iangle:i", {-60}), hs(grey));
    // This call stands before the first assertion because a failed ASSERT returns at once and
    // would skip it, leaving 900 in place for later tests.
    QEngSetenv("QE_ROTATE_BUFFSIZE", nullptr);
    ASSERT_FALSE(table.empty());
    // The value from the environment is shared out like the default: 900 / 3 = 300.
    EXPECT_EQ(table.back(), "rotatebase angle=\"-90\" buffer=300");
}

// Output sizes: the crop window of rotate_model.py, its sides exchanged for a quarter turn.
TEST_F(Rotate, OutputSizesFollowTheCropWindow) {
    struct Size {
        unsigned w, h;
        double angle;
    };
    const Size sizes[] = {{120, 80, 1},  {120, 80, 15},  {120, 80, 44.9},  {120, 80, 100}, {61, 97, -30},
                          {61, 97, 135}, {61, 97, -170}, {200, 31, 0.25}, {200, 31, 60},  {33, 33, 45}};
    std::vector<optest::Case> asked;
    for (const Size& s : sizes) {
        char t[40];
        // Seventeen significant digits bring a double through text unchanged, so the model works
        // on exactly the angle that rotate is given.
        std::snprintf(t, sizeof t, "%.17g", s.angle);
        optest::Case c;
        c.set("name", std::to_string(s.w) + " x " + std::to_string(s.h) + " by " + t);
        c.set("w", long(s.w));
        c.set("h", long(s.h));
        c.set("angle", t);
        asked.push_back(std::move(c));
    }
    const std::vector<optest::Case> judged = optest::model_answers("tests/imgforge/ops/geometry/rotate_model.py", asked);
    // Answers are matched to sizes by position below, so the counts have to agree before the loop
    // starts.
    ASSERT_EQ(judged.size(), asked.size());
    for (std::size_t k = 0; k < judged.size(); ++k) {
        const Size& s = sizes[k];
        SCOPED_TRACE(judged[k].name());
        const auto w = unsigned(judged[k].number("width")), h = unsigned(judged[k].number("height"));
        QEngGenericHeader hd = raster(8, 1, s.w, s.h);
        const Outcome o =
            run(Op("rotate", reals("fangle:f", s.angle)), Input{hs(hd), scaletest::random_bytes(s.w * s.h, 3)}, 16);
        ASSERT_TRUE(o.ok()) << o.message;
        EXPECT_EQ(o.header().dims[0], w);
        EXPECT_EQ(o.header().dims[1], h);
        EXPECT_EQ(o.header().maskParts, 1u);
        // With a mask part each line holds w bytes of image and then w bytes of mask, which
        // doubles the total.
        EXPECT_EQ(o.rows().size(), std::size_t(w) * h * 2);
    }
}

// With lock the result is resized back to the input's size, whatever the angle.
TEST_F(Rotate, LockKeepsTheInputSize) {
    QEngGenericHeader hd = raster(8, 1, 90, 50);
    const Bytes in = scaletest::random_bytes(90 * 50, 6);
    for (double angle : {7.0, 30.0, 90.0, 100.0, -150.0}) {
        SCOPED_TRACE("angle " + std::to_string(angle));
        Args a(scaletest::reals("fangle:f", {angle}));
        // Without masking the output has no mask part, so the byte count below is plain width
        // times height.
        a.flag("lock:").flag("nomask:");
        const Outcome o = run(Op("rotate", a), Input{hs(hd), in}, 9);
        ASSERT_TRUE(o.ok()) << o.message;
        EXPECT_EQ(o.header().dims[0], 90u);
        EXPECT_EQ(o.header().dims[1], 50u);
        EXPECT_EQ(o.rows().size(), std::size_t(90) * 50);
    }
}

TEST_F(Rotate, QuarterTurnEqualsPamflip) {
    IMGF_REQUIRE_JUDGE("pamflip");
    testsupport::TempDir dir;
    const pnmtest::Depth d{8, 1, "P5"};
    const unsigned w = 45, h = 27;
    QEngGenericHeader hd = raster(8, 1, w, h);
    const Bytes in = scaletest::random_bytes(w * h, 11);
    testsupport::write_file(dir / "in.pnm", pnmtest::pnm_of(d, w, h, in));
    ASSERT_EQ(testsupport::run("pamflip -cw " + (dir / "in.pnm").string() + " > " + (dir / "out.pnm").string()), 0);
    const Bytes want = pnmtest::raster_of(d, testsupport::read_file(dir / "out.pnm"), w * h);
    // 270 degrees counter-clockwise is a quarter turn clockwise, which is what -cw asks of
    // pamflip. The 45 x 27 image becomes 27 x 45, so a result with its sides not exchanged cannot
    // pass.
    expect_feeds(Op("rotate", Args().ints("iangle:i", {270})), {Input{hs(hd), in}}, want);
}

// The output pixel where input pixel (x, y) lands: turned counter-clockwise about the
// input's centre, placed about the output's.
void landing(double angle, double x, double y, unsigned W, unsigned H, unsigned w, unsigned h, double& ox,
             double& oy) {
    // Positions are pixel centres, so the middle of 90 columns is 44.5, between columns 44 and 45.
    const double a = angle * degree, dx = x - (W - 1) / 2.0, dy = y - (H - 1) / 2.0;
    ox = (w - 1) / 2.0 + dx * std::cos(a) + dy * std::sin(a);
    // Rows count downwards, which sets the signs of the sines: at 90 degrees a point 10 to the
    // right of the centre, with dx = 10 and dy = 0, lands 10 rows above it.
    oy = (h - 1) / 2.0 - dx * std::sin(a) + dy * std::cos(a);
}

TEST_F(Rotate, DotLandsAndFlatStaysFlat) {
    const unsigned W = 90, H = 64;
    for (double angle : {1.0, 15.0, 44.9, 100.0}) {
        SCOPED_TRACE("angle " + std::to_string(angle));
        QEngGenericHeader hd = raster(8, 1, W, H);
        // A dark 2 x 2 dot on a flat field: its darkness centroid is where it landed.
        Bytes in(W * H, 180);
        // The dot covers columns 60 and 61 and rows 20 and 21, so its centre is at 60.5 and 20.5,
        // the 0.5 added further down.
        const unsigned x0 = 60, y0 = 20;
        for (unsigned y = y0; y < y0 + 2; ++y)
            for (unsigned x = x0; x < x0 + 2; ++x) in[y * W + x] = 20;
        const Outcome o = run(Op("rotate", reals("fangle:f", angle)), Input{hs(hd), in}, 7);
        ASSERT_TRUE(o.ok()) << o.message;
        const unsigned w = o.header().dims[0], h = o.header().dims[1];
        const Bytes& rows = o.rows();
        ASSERT_EQ(rows.size(), std::size_t(w) * h * 2);
        double sum = 0, sx = 0, sy = 0;
        int flat_worst = 0;
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x) {
                // A line is 2 * w bytes long, image first and mask after, so the mask of a pixel
                // lies w bytes behind it.
                const int v = rows[std::size_t(y) * 2 * w + x], m = rows[std::size_t(y) * 2 * w + w + x];
                if (m != 255) continue;  // outside the turned image or on its blended edge
                // Darkness counts from 170, not from the field's 180, so small deviations in the
                // field weigh nothing and cannot pull the centroid. An untouched dot pixel of 20
                // weighs 150.
                const double dark = std::max(0, 170 - v);
                sum += dark;
                sx += dark * x;
                sy += dark * y;
                double ix = 0, iy = 0;
                // The way back to the input is the same formula with the angle negated and the two
                // sizes exchanged. It tells which output pixels lie more than 4 pixels from the
                // dot, where the shears' blending of it should no longer reach.
                landing(-angle, x, y, w, h, W, H, ix, iy);
                if (std::hypot(ix - (x0 + 0.5), iy - (y0 + 0.5)) > 4) flat_worst = std::max(flat_worst, std::abs(v - 180));
            }
        // The sum divides the centroid below, so a dot that vanished has to stop the test here.
        ASSERT_GT(sum, 0);
        double ox = 0, oy = 0;
        landing(angle, x0 + 0.5, y0 + 0.5, W, H, w, h, ox, oy);
        // The position may be off by one pixel, since the shears and the crop window work with
        // whole sizes.
        EXPECT_LE(std::hypot(sx / sum - ox, sy / sum - oy), 1.0) << sx / sum << "," << sy / sum << " for " << ox << ","
                                                                 << oy;
        // Away from the dot a level may differ from 180 by at most 1.
        EXPECT_LE(flat_worst, 1);
    }
}

// tsource -> rotate -> tsink in every run mode: the sink sees the standalone run's bytes.
TEST_F(Rotate, InACallersGraph) {
    flowtest::Registration ops;
    ASSERT_TRUE(ops.ok());
    for (const char* angle : {"-90", "33", "-120"}) {
        SCOPED_TRACE(std::string("angle ") + angle);
        // The angle is given twice, as an argument entry and as the parameter text of a node, so
        // both ways of asking have to give the same bytes.
        graphtest::expect_same_in_a_graph("rotate", Args().text("angle:s", angle), {{"angle", angle}}, 70, 40);
    }
}

// A node whose end fails leaves its text in the own graph as rotate ends: the end gives -1
// so that the text is read, and the next end frees everything, which the leak check sees.
TEST_F(Rotate, FailingNodeEndTextIsReadBeforeTheStateGoes) {
    static const QEngFuncDesc d = standin::describe("crop", standin::end_breaker_init, standin::breaker_args);
    auto breaker = std::make_unique<standin::StandInRegistration>(d);
    ASSERT_TRUE(breaker->ok());
    QEngGenericHeader hd = raster(8, 1, 40, 30);
    QEngHeaderStruct* headers[2] = {hs(hd), nullptr};
    const Args args = Args().ints("iangle:i", {30});
    const Words entries = args.words();
    Words argv = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(headers), 0};
    argv.insert(argv.end(), entries.begin(), entries.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    ASSERT_EQ(QEngCallInitByName("rotate", argv.data(), &st), 1);
    // Only a result of -1 leaves the state in place, so the lines below may use it on no other
    // result.
    ASSERT_EQ(QEngCallEnd(st), -1) << "the state went with the text unread";
    const std::string text = QEngGetErrorMsg(st) != nullptr ? QEngGetErrorMsg(st) : "";
    EXPECT_NE(text.find("QE-09: breaker: its end fails once"), std::string::npos) << text;
    EXPECT_EQ(QEngCallEnd(st), 1);
}

// A node that fails while the graph runs stops it, and its text becomes rotate's.
TEST_F(Rotate, FailingNodeTextBecomesTheOperations) {
    static const QEngFuncDesc d = standin::describe("crop", standin::breaker_init, standin::breaker_args);
    auto breaker = std::make_unique<standin::StandInRegistration>(d);
    ASSERT_TRUE(breaker->ok());
    QEngGenericHeader hd = raster(8, 1, 40, 30);
    const Outcome o = run(Op("rotate", Args().ints("iangle:i", {30})), Input{hs(hd), Bytes(1200, 9)}, 10);
    breaker.reset();
    EXPECT_EQ(o.init, 1) << o.message;
    // The failure comes from the first chunk and not from the start, so init has succeeded and it
    // is processing that gives 0.
    EXPECT_EQ(o.process, 0);
    EXPECT_NE(o.message.find("QE-09: breaker: fails at its first chunk"), std::string::npos) << o.message;
    // A node the graph cannot start refuses the operation at once, with that node's text.
    QEngGenericHeader two = raster(2, 1, 40, 10);
    // For 90 degrees the node table holds rotatebase alone, so the text is that node's, already at
    // init. Forty pixels of 2 bits make 10 bytes a line, hence 100 bytes for 10 lines.
    const Outcome refused = run(Op("rotate", Args().ints("iangle:i", {90})), Input{hs(two), Bytes(100)}, 0);
    EXPECT_EQ(refused.init, -1);
    EXPECT_NE(refused.message.find("QE-04: Image must be 1, 8, 16, 32 or 64 bpp"), std::string::npos) << refused.message;
}

TEST_F(Rotate, Refusals) {
    QEngGenericHeader hd = raster(8, 1, 40, 30);
    struct Refusal {
        const char* what;
        Args args;
        const char* message;
    };
    // Text is taken as a known word, such as mirx in the node table, or as a number that fills the
    // whole string; 12deg starts as a number and is still refused. NaN and infinity are checked
    // through the fangle entry.
    const Refusal refusals[] = {
        {"not a number", Args().text("angle:s", "twelve"), "QE-02: Angle is out of range."},
        {"number and text", Args().text("angle:s", "12deg"), "QE-02: Angle is out of range."},
        {"not finite", reals("fangle:f", std::nan("")), "QE-02: Angle is out of range."},
        {"infinite", reals("fangle:f", HUGE_VAL), "QE-02: Angle is out of range."},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        const Outcome o = run(Op("rotate", r.args), Input{hs(hd), Bytes(1200)}, 0);
        EXPECT_EQ(o.init, -1);
        EXPECT_EQ(o.message, r.message);
    }
    // No angle is given here, which is valid by itself, so the refusal can only come from the
    // second input.
    const Outcome two = run(Op("rotate"), {Input{hs(hd), Bytes(1200)}, Input{hs(hd), Bytes(1200)}}, 0);
    EXPECT_EQ(two.init, -1);
    EXPECT_EQ(two.message, "QE-04: Requires one and only one input..");
}

}  // namespace
