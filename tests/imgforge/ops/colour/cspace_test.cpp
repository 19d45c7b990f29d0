// cspace, the switcher between the colour converters: one table of plans (which operations
// it starts, with which argument vectors, recorded by wrappers registered over the six
// operations it binds by name), each output equal to running the planned operations one
// after another in every feed; several inputs; slicing by the started operations' flags;
// the init and process messages; allocation failures; and the smart writer on the sample
// scans, judged by libtiff, ExifTool, libjpeg's tools and Pillow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>
#include <cstdio>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "../../flow/standins.h"
#include "../../io/writer_runner.h"
#include "colour_runner.h"
#include "init_walk.h"
#include "lcms_sides.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "recording_wrappers.h"

namespace {

using optest::Bytes;

// Wrappers over the engine's own operations that record each argument vector.
enum { w_convert, w_unmap, w_fast, w_quick, w_change, w_floyd, wrapped };
const char* const wrapped_names[wrapped] = {"convert", "unmap", "fastspace", "quickchangespace", "changespace",
                                            "floyd"};

// While a Slicing lives, the states the wrappers start get chosen flags (-1: their own) and
// the lines of every process call that feeds them are recorded; refuse makes them fail.
struct Started {
    int op;
    QEngStateCallback process;
};
struct Slicing;
Slicing* slicing = nullptr;
struct Slicing {
    int flags[wrapped] = {-1, -1, -1, -1, -1, -1};
    bool refuse = false;
    std::map<QEngState*, Started> started;
    std::vector<std::string> fed;  // "op lines"
    Slicing() { slicing = this; }
    ~Slicing() { slicing = nullptr; }
    Slicing(const Slicing&) = delete;
    Slicing& operator=(const Slicing&) = delete;
};

int recording_process(QEngState* st) {
    const Started& s = slicing->started.at(st);
    const QEngChunk* in = st->inChunks != nullptr ? st->inChunks[0] : nullptr;
    if (in != nullptr && in->lines > 0) slicing->fed.push_back(std::string(wrapped_names[s.op]) + " " + std::to_string(in->lines));
    if (slicing->refuse) return QEngSetError(st, 0, "QE-09: the stand-in refuses");
    return s.process(st);
}

void take_over(int k, QEngState* made) {
    if (slicing == nullptr || made == nullptr) return;
    if (slicing->flags[k] >= 0) made->flags = slicing->flags[k];
    slicing->started[made] = Started{k, made->processPoint};
    made->processPoint = recording_process;
}

// The wrappers over the six, whose starts the Slicing takes over. Operations the wrapped
// ones start themselves (quickchangespace runs changespace) are not the switcher's plan.
class Wrappers : public colourtest::RecordingWrappers {
public:
    Wrappers() : RecordingWrappers({wrapped_names, wrapped_names + wrapped}, take_over) {}
};

// One step of a plan: the operation and the arguments it gets besides "input:h".
struct Step {
    std::string op;
    optest::Args args;
};

struct Image {
    int photometry;
    unsigned bits, parts, mask;
    int interleave;
    std::string map;  // a colormapped input: its map specifier (model "rgbLinear")
    Image(int photo = QENG_COLOR_RGB_LINEAR, unsigned b = 8, unsigned p = 3, unsigned m = 0,
          int il = QENG_INTERLEAVE_SCANLINE, std::string spec = "")
        : photometry(photo), bits(b), parts(p), mask(m), interleave(il), map(std::move(spec)) {}
};

struct PlanCase {
    std::string name;
    Image image;
    optest::Args args;
    std::vector<Step> plan;  // empty: the image passes through
};

optest::Args outspace(const char* s) { return optest::Args().text("outspace:s", s); }

const std::vector<PlanCase>& plan_cases() {
    using A = optest::Args;
    static const double half = 0.5;
    const Image rgb8{}, rgb16{QENG_COLOR_RGB_LINEAR, 16, 3}, srgb{QENG_COLOR_SRGB, 8, 3}, pixel{QENG_COLOR_RGB_LINEAR, 8, 3, 1, QENG_INTERLEAVE_PIXEL},
        masked{QENG_COLOR_RGB_LINEAR, 8, 3, 1}, mapped{QENG_COLOR_BUILD_MAP, 8, 1, 0, 0, "4-4-4.cmap"};
    static const std::vector<PlanCase> cases = {
        {"fast pair", rgb8, outspace("cielab"), {{"fastspace", outspace("cielab")}}},
        {"precise", rgb8, outspace("cielab").flag("precise:"),
         {{"changespace", outspace("cielab").flag("precise:")}}},
        {"quick", rgb8, outspace("cielab").flag("quick:"),
         {{"quickchangespace", outspace("cielab").ints("fast:i", {33})}}},
        {"inwhite rules out the fast pair", rgb8, outspace("cielab").texts("inwhite:#s", {"D50"}),
         {{"changespace", outspace("cielab").texts("inwhite:#s", {"D50"})}}},
        {"16 bits take changespace", rgb16, outspace("cielab"), {{"changespace", outspace("cielab")}}},
        {"no fast pair", rgb8, outspace("hsv"), {{"quickchangespace", outspace("hsv")}}},
        {"equal spaces pass", srgb, outspace("sRGB"), {}},
        {"auto entry matches", rgb8, A().texts("auto:#s", {"cielab", "rgbLinear"}), {}},
        {"auto first entry", rgb8, A().texts("auto:#s", {"cielab", "hsv"}), {{"fastspace", outspace("cielab")}}},
        {"undercolor in percent", rgb8, outspace("cmyk").ints("undercolor:i", {50}),
         {{"fastspace", outspace("cmykLinear").raw({reinterpret_cast<QEngWord>("undercolor:F"), reinterpret_cast<QEngWord>(&half), 0})}}},
        {"pixel interleave with a mask", pixel, outspace("sRGB"), {{"fastspace", outspace("sRGB")}}},
        {"mask carried", masked, outspace("yesLinear"), {{"fastspace", outspace("yesLinear")}}},
        {"iccxyz", rgb8, outspace("iccxyz"), {{"changespace", outspace("iccxyz")}}},
        {"16 bits to a cmyk map", rgb16, outspace("buildmap").text("operator:s", "cmyk"),
         {{"convert", A().ints("to:#i", {8})},
          {"floyd", A().flag("encode:")},
          {"changespace", outspace("cmykLinear")}}},
        {"levels text", rgb8, outspace("buildmap").text("levels:s", "4-8-4"),
         {{"floyd", A().ints("levels:#i", {4, 8, 4}).flag("encode:")}}},
        {"bias", rgb8, outspace("buildmap").ints("bias:i", {3}), {{"floyd", A().ints("bias:i", {3}).flag("encode:")}}},
        {"sRGB through the rgb working space", srgb, outspace("buildmap"),
         {{"changespace", outspace("rgbLinear")}, {"floyd", A().flag("encode:")}}},
        {"auto map entry", rgb8, A().texts("auto:#s", {"buildmap.cmyk", "cielab"}),
         {{"floyd", A().flag("encode:")}, {"quickchangespace", outspace("cmykLinear")}}},
        {"map to cielab", mapped, outspace("cielab"), {{"changespace", outspace("cielab")}, {"unmap", A()}}},
        {"map kept", mapped, outspace("buildmap"), {}},
    };
    return cases;
}

std::string rendered(const optest::Args& a) {
    optest::Words w = a.words();
    w.push_back(QENG_ARGV_END);
    return colourtest::argv_text(w.data());
}

// The case's input header; a mapped one gets its map.
struct Input {
    colourtest::Raster r;
    Bytes rows;
    explicit Input(const Image& im, unsigned pixels = 21, unsigned lines = 37)
        : r(im.photometry, im.bits, im.parts, im.mask, im.interleave, pixels, lines) {
        if (!im.map.empty()) {
            r.h.rest = QEHdrSetHeaderParam(r.h.rest, "Photometry", "map", im.map.c_str());
            r.h.rest = QEHdrSetHeaderParam(r.h.rest, "Photometry", "model", "rgbLinear");
        }
        rows = colourtest::noise(optest::line_bytes(*r.get()) * lines, 7);
        if (!im.map.empty())
            for (auto& b : rows) b = static_cast<unsigned char>(b % 64);
    }
};

class CSpaceTest : public optest::EngineTest {};

std::vector<std::string> recorded() {
    std::vector<std::string> out;
    for (const standin::Call& c : standin::take_calls()) {
        std::string args;
        for (const std::string& a : c.args) {
            if (a.rfind("input=", 0) == 0) continue;
            args += (args.empty() ? "" : "; ") + a;
        }
        out.push_back(c.op + ": " + args);
    }
    return out;
}

// The wrappers record "levels=...; bias=...; encode" as the renderer writes them.
std::string expected_text(const Step& s) { return s.op + ": " + rendered(s.args); }

TEST_F(CSpaceTest, PlansAndTheirOutputs) {
    Wrappers wrap;
    ASSERT_TRUE(wrap.ok());
    for (const PlanCase& c : plan_cases()) {
        SCOPED_TRACE(c.name);
        Input in(c.image);
        standin::take_calls();
        optest::RunOptions keep;
        keep.copy_headers = true;
        const optest::Outcome got = optest::run(optest::Op("cspace", c.args), {{in.r.get(), in.rows}}, 0, keep);
        ASSERT_TRUE(got.ok()) << got.message;
        std::vector<std::string> want;
        for (const Step& s : c.plan) want.push_back(expected_text(s));
        EXPECT_EQ(recorded(), want);

        // The planned operations one after another.
        Bytes rows = in.rows;
        std::vector<optest::HeaderPtr> keepers;
        QEngHeaderStruct* h = in.r.get();
        for (const Step& s : c.plan) {
            optest::Outcome one = optest::run(optest::Op(s.op, s.args), {{h, rows}}, 0, keep);
            ASSERT_TRUE(one.ok()) << s.op << ": " << one.message;
            rows = one.rows();
            keepers.push_back(std::move(one.outputs[0].copy));
            h = keepers.back().get();
        }
        standin::take_calls();
        EXPECT_EQ(optest::first_difference(got.rows(), rows), "");
        const QEngHeaderStruct* out = got.outputs[0].copy.get();
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->photometry, h->photometry);
        EXPECT_EQ(out->imageParts + out->maskParts, h->imageParts + h->maskParts);
        EXPECT_EQ(out->bitsPerSample[0], h->bitsPerSample[0]);
        for (const char* field : {"map", "model", "values"}) {
            const char* a = QEHdrGetHeaderParam(out->rest, "Photometry", field);
            const char* b = QEHdrGetHeaderParam(h->rest, "Photometry", field);
            EXPECT_EQ(std::string(a ? a : "-"), std::string(b ? b : "-")) << field;
        }
        // Every feed gives the same.
        optest::expect_feeds(optest::Op("cspace", c.args), {{in.r.get(), in.rows}}, got.rows());
        standin::take_calls();
    }
}

// Grey maps: 2^b evenly spread entries, deeper grey through convert to 8 bits first; a grey
// map in its own colour passes its pixels on.
TEST_F(CSpaceTest, GreyMaps) {
    Wrappers wrap;
    ASSERT_TRUE(wrap.ok());
    struct G {
        unsigned bits;
        const char* oper;
        std::vector<std::string> plan;
        int entries;
    };
    const std::vector<G> table = {
        {1, "gray", {}, 2},
        {4, "gray", {}, 16},
        {8, "gray", {}, 256},
        {16, "gray", {"convert: to=8"}, 256},
        {4, "rgb", {"changespace: outspace=rgbLinear"}, 16},
        {16, "rgb", {"convert: to=8", "changespace: outspace=rgbLinear"}, 256},
    };
    for (const G& g : table) {
        SCOPED_TRACE(std::to_string(g.bits) + " " + g.oper);
        Input in(Image{QENG_COLOR_GRAY_LINEAR, g.bits, 1});
        standin::take_calls();
        optest::RunOptions keep;
        keep.copy_headers = true;
        const optest::Op op("cspace", outspace("buildmap").text("operator:s", g.oper));
        const optest::Outcome got = optest::run(op, {{in.r.get(), in.rows}}, 0, keep);
        ASSERT_TRUE(got.ok()) << got.message;
        EXPECT_EQ(recorded(), g.plan);
        QEngHeaderStruct* out = got.outputs[0].copy.get();
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->photometry, QENG_COLOR_BUILD_MAP);
        QEngColormap* cm = nullptr;
        ASSERT_EQ(QEngLoadColormap(out, &cm), 1);
        int entries = 0, channels = 0;
        const int32_t* values = nullptr;
        QEngGetColormapData(cm, &entries, &channels, nullptr, nullptr, &values, nullptr);
        EXPECT_EQ(entries, g.entries);
        EXPECT_EQ(channels, std::string(g.oper) == "gray" ? 1 : 3);
        if (std::string(g.oper) == "gray") {
            EXPECT_EQ(QEngGetColormapPhotometry(out), QENG_COLOR_GRAY_LINEAR);
            for (int e = 0; e < entries; ++e) EXPECT_EQ(values[e], int(e * 255.0 / (entries - 1) + 0.5)) << e;
            if (g.bits <= 8) {
                EXPECT_EQ(got.rows(), in.rows);  // pixels untouched
            }
        }
        cm->free(cm);
        standin::take_calls();
    }
}

// Colour options reach the final conversion of a map through changespace (quickchangespace
// would convert the map from the destination alone).
TEST_F(CSpaceTest, OptionsOnAMapTakeChangespace) {
    Wrappers wrap;
    ASSERT_TRUE(wrap.ok());
    Input in(Image{});
    standin::take_calls();
    double gamma = 2.2;
    optest::Args args = outspace("buildmap").text("operator:s", "sRGB");
    args.raw({reinterpret_cast<QEngWord>("outgamma:f"), reinterpret_cast<QEngWord>(&gamma), 0});
    const optest::Outcome got = optest::run(optest::Op("cspace", args), {{in.r.get(), in.rows}}, 0);
    ASSERT_TRUE(got.ok()) << got.message;
    EXPECT_EQ(recorded(), (std::vector<std::string>{"floyd: encode", "changespace: outspace=sRGB; outgamma=2.2"}));
}

// Two inputs, each converted on its own; one passes through.
TEST_F(CSpaceTest, TwoInputs) {
    Wrappers wrap;
    ASSERT_TRUE(wrap.ok());
    Input a(Image{}), b(Image{QENG_COLOR_CIELAB, 8, 3});
    standin::take_calls();
    const optest::Outcome got =
        optest::run(optest::Op("cspace", outspace("cielab")), {{a.r.get(), a.rows}, {b.r.get(), b.rows}}, 5);
    ASSERT_TRUE(got.ok()) << got.message;
    EXPECT_EQ(recorded(), std::vector<std::string>{"fastspace: outspace=cielab"});
    ASSERT_EQ(got.outputs.size(), 2u);
    const optest::Outcome alone = optest::run(optest::Op("fastspace", outspace("cielab")), {{a.r.get(), a.rows}}, 0);
    EXPECT_EQ(got.outputs[0].rows, alone.rows());
    EXPECT_EQ(got.outputs[1].rows, b.rows);
    standin::take_calls();
}

TEST_F(CSpaceTest, InitMessages) {
    Input rgb(Image{}), multi(Image{QENG_COLOR_MULTI_PART, 8, 2});
    struct M {
        const char* name;
        optest::Args args;
        QEngHeaderStruct* input;
        int result;
        std::string message;
    };
    const std::vector<M> table = {
        {"no output space", optest::Args(), rgb.r.get(), -1, "QE-02: QEngCSpace: Output colorspace required"},
        {"unknown space", outspace("nonsense"), rgb.r.get(), -1, "QE-04: QEngCSpace: Unknown colorspace given"},
        {"unknown operator", outspace("buildmap").text("operator:s", "nonsense"), rgb.r.get(), -1,
         "QE-04: QEngCSpace: Unknown colorspace given"},
        {"multipart input", outspace("rgb"), multi.r.get(), -1,
         "QE-04: QEngCSpace: Can not convert the multipart colorspace given"},
        {"multipart destination", outspace("MultiPart"), rgb.r.get(), -1,
         "QE-04: QEngCSpace: Can not convert the multipart colorspace given"},
        {"sub-operation refuses", outspace("buildmap").ints("levels:#i", {100, 100, 100}), rgb.r.get(), -1,
         "QEngCSpace: SubState[QE-02: Number of specified levels exceeds the maximum allowable levels of 256.]"},
        {"no input", outspace("rgb"), nullptr, -1, "QE-04: QEngCSpace: No input images were given"},
    };
    for (const M& m : table) {
        SCOPED_TRACE(m.name);
        optest::Words w = m.args.words();
        QEngHeaderStruct* list[2] = {m.input, nullptr};
        w.insert(w.end(), {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(list), 0});
        w.push_back(QENG_ARGV_END);
        QEngState* st = nullptr;
        EXPECT_EQ(QEngCallInitByName("cspace", w.data(), &st), m.result);
        ASSERT_NE(st, nullptr);
        const char* msg = QEngGetErrorMsg(st);
        EXPECT_EQ(std::string(msg ? msg : ""), m.message);
        EXPECT_EQ(QEngCallEnd(st), 1);
    }
    standin::take_calls();
}

// Without floyd to bind the plan that needs it says so.
TEST_F(CSpaceTest, MissingOperation) {
    standin::Hidden hidden({"floyd"});
    ASSERT_TRUE(hidden.ok());
    Input rgb(Image{});
    const optest::Args args = outspace("buildmap");
    optest::Words w = args.words();
    QEngHeaderStruct* list[2] = {rgb.r.get(), nullptr};
    w.insert(w.end(), {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(list), 0, QENG_ARGV_END});
    QEngState* st = nullptr;
    EXPECT_EQ(QEngCallInitByName("cspace", w.data(), &st), -1);
    ASSERT_NE(st, nullptr);
    EXPECT_STREQ(QEngGetErrorMsg(st), "QE-10: Floyd needed but not found");
    QEngCallEnd(st);
}

// Every allocation failure, over chains of the engine's own operations.
TEST_F(CSpaceTest, AllocationFailures) {
    Input g(Image{QENG_COLOR_GRAY_LINEAR, 4, 1});
    optest::walk_allocations(optest::Op("cspace", outspace("buildmap")), {{g.r.get(), g.rows}}, 16);
}

// Chains ending in changespace and quickchangespace after floyd, through every allocation
// failure of their init: a map lost upstream for want of memory is reported as such.
TEST_F(CSpaceTest, MappedChainsUnderAllocationFailure) {
    Input deep(Image{QENG_COLOR_RGB_LINEAR, 16, 3}, 5, 3), rgb(Image{}, 5, 3);
    const auto photometry = [](QEngState* st) {
        return std::to_string(static_cast<QEngHeaderStruct*>(st->outHeaders[0])->photometry) + " " +
               colourtest::map_fields(st);
    };
    {
        SCOPED_TRACE("convert, floyd, changespace");
        EXPECT_GT(colourtest::walk_init("cspace", outspace("buildmap").text("operator:s", "cmyk"), deep.r.get(),
                                        photometry),
                  50);
    }
    {
        SCOPED_TRACE("floyd, quickchangespace");
        EXPECT_GT(colourtest::walk_init("cspace", optest::Args().texts("auto:#s", {"buildmap.cmyk", "cielab"}),
                                        rgb.r.get(), photometry),
                  50);
    }
}

// A cspace started by hand over one input header, ended with it.
struct Started1 {
    optest::Words w;
    QEngHeaderStruct* list[2];
    QEngState* st = nullptr;
    int init = 0;
    Started1(const optest::Args& args, QEngHeaderStruct* h) : w(args.words()), list{h, nullptr} {
        w.insert(w.end(), {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(list), 0, QENG_ARGV_END});
        init = QEngCallInitByName("cspace", w.data(), &st);
    }
    ~Started1() {
        if (st != nullptr) QEngCallEnd(st);
    }
    Started1(const Started1&) = delete;
    Started1& operator=(const Started1&) = delete;
    QEngChunk& in() { return *st->inChunks[0]; }
    QEngChunk& out() { return *st->outChunks[0]; }
};

// The chain is sliced into calls of at most 16 lines exactly when its first operation that
// cannot work in place lacks flag 8, or a later one cannot work in place either; unsliced,
// every operation gets the chunk as it came. The output is the same either way.
TEST_F(CSpaceTest, SlicingFollowsTheStartedOperationsFlags) {
    Wrappers wrap;
    ASSERT_TRUE(wrap.ok());
    const Image rgb8{}, mapped{QENG_COLOR_BUILD_MAP, 8, 1, 0, 0, "4-4-4.cmap"};
    struct S {
        const char* what;
        Image image;
        const char* to;
        std::vector<int> flags;  // of the chain's operations in order
        std::vector<const char*> ops;
        bool sliced;
    };
    const S table[] = {
        {"(1)", rgb8, "cielab", {1}, {"fastspace"}, false},
        {"(8)", rgb8, "cielab", {8}, {"fastspace"}, false},
        {"(0)", rgb8, "cielab", {0}, {"fastspace"}, true},
        {"(8, 1)", mapped, "cielab", {8, 1}, {"changespace", "unmap"}, false},
        {"(0, 1)", mapped, "cielab", {0, 1}, {"changespace", "unmap"}, true},
        {"(8, 0)", mapped, "cielab", {8, 0}, {"changespace", "unmap"}, true},
    };
    const int index[] = {w_fast, w_change, w_unmap};
    const char* const index_names[] = {"fastspace", "changespace", "unmap"};
    for (const S& c : table) {
        SCOPED_TRACE(c.what);
        Input in(c.image, 21, 37);
        const optest::Outcome plain = optest::run(optest::Op("cspace", outspace(c.to)), {{in.r.get(), in.rows}}, 0);
        ASSERT_TRUE(plain.ok()) << plain.message;
        for (std::size_t feed : {std::size_t(0), std::size_t(20)}) {
            SCOPED_TRACE("fed " + std::to_string(feed));
            Slicing sl;
            for (std::size_t k = 0; k < c.ops.size(); ++k)
                for (int j = 0; j < 3; ++j)
                    if (std::string(c.ops[k]) == index_names[j]) sl.flags[index[j]] = c.flags[k];
            const optest::Outcome got = optest::run(optest::Op("cspace", outspace(c.to)), {{in.r.get(), in.rows}}, feed);
            ASSERT_TRUE(got.ok()) << got.message;
            EXPECT_EQ(got.rows(), plain.rows());
            std::vector<std::string> want;
            for (int chunk : feed == 0 ? std::vector<int>{37} : std::vector<int>{20, 17})
                for (int done = 0; done < chunk; done += c.sliced ? 16 : chunk)
                    for (const char* op : c.ops)
                        want.push_back(std::string(op) + " " + std::to_string(std::min(c.sliced ? 16 : chunk, chunk - done)));
            EXPECT_EQ(sl.fed, want);
        }
        standin::take_calls();
    }
}

// A chain that can work in place writes straight into the consumer's buffer, even when that
// buffer is the input's.
TEST_F(CSpaceTest, InPlaceChainWritesIntoTheConsumersBuffer) {
    Wrappers wrap;
    ASSERT_TRUE(wrap.ok());
    Slicing sl;
    sl.flags[w_fast] = 1;
    Input in(Image{}, 21, 5);
    const optest::Outcome alone = optest::run(optest::Op("fastspace", outspace("cielab")), {{in.r.get(), in.rows}}, 0);
    ASSERT_TRUE(alone.ok());
    Started1 cs(outspace("cielab"), in.r.get());
    ASSERT_EQ(cs.init, 1) << QEngGetErrorMsg(cs.st);
    int flags = 0;
    ASSERT_EQ(QEngGetStateFlags(cs.st, &flags), 1);
    EXPECT_EQ(flags & 1, 1);
    Bytes buffer = in.rows;
    cs.in() = QEngChunk{};
    cs.in().data = buffer.data();
    cs.in().bytes = int(buffer.size());
    cs.in().lines = 5;
    cs.in().flags = QENG_CHUNK_LAST;
    cs.out() = QEngChunk{};
    cs.out().data = buffer.data();
    cs.out().capacity = int(buffer.size());
    cs.out().flags = 0x40;
    ASSERT_EQ(QEngCallProcess(cs.st), 1) << QEngGetErrorMsg(cs.st);
    EXPECT_EQ(cs.out().data, buffer.data());
    EXPECT_EQ(cs.out().lines, 5);
    EXPECT_EQ(buffer, alone.rows());
    standin::take_calls();
}

// The chain callback's refusals, each with result 0.
TEST_F(CSpaceTest, ProcessMessages) {
    Wrappers wrap;
    ASSERT_TRUE(wrap.ok());
    Input rgb(Image{}, 21, 3), grey(Image{QENG_COLOR_GRAY_LINEAR, 8, 1}, 21, 3);
    Bytes small(8);
    struct P {
        const char* what;
        QEngHeaderStruct* input;
        const char* to;
        int lines, bytes;
        unsigned char* data;
        bool refuse, no_memory;
        std::string message;
    };
    const P table[] = {
        {"lines without data", rgb.r.get(), "cielab", 3, 189, nullptr, false, false, "QE-121: Error getting input chunk"},
        {"fewer bytes than lines", rgb.r.get(), "cielab", 3, 100, rgb.rows.data(), false, false,
         "QE-121: Error getting input chunk"},
        {"negative lines", rgb.r.get(), "cielab", -1, 0, rgb.rows.data(), false, false, "QE-121: Error getting input chunk"},
        // Grey to RGB triples the bytes: the output would not fit a chunk.
        {"an output too large for a chunk", grey.r.get(), "rgb", 50000000, INT_MAX, small.data(), false, false,
         "QE-121: Error setting output chunk"},
        {"a chain operation fails", rgb.r.get(), "cielab", 3, 189, rgb.rows.data(), true, false,
         "QE-121: Error setting output chunk. SubState[QE-09: the stand-in refuses]"},
        {"the work buffer cannot grow", rgb.r.get(), "cielab", 3, 189, rgb.rows.data(), false, true,
         "QE-06: QEngCSpace: Error allocating internal buffers"},
    };
    for (const P& p : table) {
        SCOPED_TRACE(p.what);
        Slicing sl;
        sl.refuse = p.refuse;
        Started1 cs(outspace(p.to), p.input);
        ASSERT_EQ(cs.init, 1) << QEngGetErrorMsg(cs.st);
        cs.in() = QEngChunk{};
        cs.in().data = p.data;
        cs.in().bytes = p.bytes;
        cs.in().lines = p.lines;
        cs.in().flags = QENG_CHUNK_LAST;
        cs.out() = QEngChunk{};
        if (p.no_memory) imgforge::memory_testing::fail_allocation(1);
        const int r = QEngCallProcess(cs.st);
        imgforge::memory_testing::fail_allocation(0);
        EXPECT_EQ(r, 0);
        const char* m = QEngGetErrorMsg(cs.st);
        EXPECT_EQ(std::string(m ? m : ""), p.message);
    }
    standin::take_calls();
}

}  // namespace
namespace {

using iotest::operator+;

// Samples of a PNM file (one 8-bit maxval; binary P5 or P6), without its header.
Bytes pnm_samples(const Bytes& file) {
    std::size_t at = 0;
    for (int fields = 0; fields < 4 && at < file.size(); ++fields) {
        while (at < file.size() && std::isspace(file[at])) ++at;
        while (at < file.size() && !std::isspace(file[at])) ++at;
    }
    return Bytes(file.begin() + long(std::min(at + 1, file.size())), file.end());
}

// The samples of a TIFF as Pillow decodes them.
Bytes tiff_samples(const std::string& tif, const std::string& raw) {
    testsupport::run(testsupport::python() + " -c \"import sys; from PIL import Image; "
                     "open(sys.argv[2], 'wb').write(Image.open(sys.argv[1]).tobytes())\" " + tif + " " + raw);
    return testsupport::read_file(raw);
}

// ΔE76 under D65 between what Little CMS 2 makes of linear samples (rgbLinear or grayLinear,
// D50, brought to D65 by its Bradford adaptation) and the written sRGB or sLum samples, for
// every 7th pixel.
std::vector<double> delta_e_against_lcms2(const Bytes& linear, const Bytes& written, unsigned parts) {
    const lcmsside::Side from(parts == 3 ? "rgbLinear" : "grayLinear"), to(parts == 3 ? "sRGB" : "sLum");
    std::vector<double> de;
    for (std::size_t i = 0; i + parts <= linear.size(); i += 7 * parts) {
        lcmsside::Triple a{0, 0, 0}, b{0, 0, 0};
        for (unsigned c = 0; c < parts; ++c) {
            a[c] = linear[i + c] / 255.0;
            b[c] = written[i + c] / 255.0;
        }
        const lcmsside::Triple xa = from.to_xyz(a, lcmsside::d50), xb = to.to_xyz(b, lcmsside::d65);
        cmsCIEXYZ want{xa[0], xa[1], xa[2]}, got{xb[0], xb[1], xb[2]};
        if (parts == 1) {  // a grey's colour is its Y under the side's white
            want = {lcmsside::d65.X * xa[1], xa[1], lcmsside::d65.Z * xa[1]};
            got = {lcmsside::d65.X * xb[1], xb[1], lcmsside::d65.Z * xb[1]};
        } else {
            const cmsCIEXYZ under_d50 = want;
            cmsAdaptToIlluminant(&want, &lcmsside::d50, &lcmsside::d65, &under_d50);
        }
        cmsCIELab la, lb;
        cmsXYZ2Lab(&lcmsside::d65, &la, &want);
        cmsXYZ2Lab(&lcmsside::d65, &lb, &got);
        de.push_back(cmsDeltaE(&la, &lb));
    }
    return de;
}

// The smart writer on the sample scans read as linear: it adds cspace by name, whose chain
// makes the TIFF and the JPEG; the judges are libtiff, ExifTool, libjpeg's tools and Pillow.
class CSpaceWriters : public optest::EngineTest {
protected:
    std::string at(const std::string& name) const { return (dir_.path() / name).string(); }
    // The scan read as linear into the writer (the smart one, or a front end with its
    // colour arguments).
    iotest::CopyResult copy(const std::string& scan, const std::string& out, const char* writer = "writeimage",
                            iotest::Words more = {}) {
        const std::string in = (testsupport::corpus_dir() / scan).string();
        return iotest::copy_all("readimage", iotest::entry("filename:s", {in.c_str()}) + iotest::entry("phototype:s", {"linear"}),
                                writer, iotest::entry("filename:s", {out.c_str()}) + more);
    }
    std::string tool(const std::string& command) {
        std::string out;
        testsupport::run(command + " 2>&1", &out);
        return out;
    }
    testsupport::TempDir dir_;
};

TEST_F(CSpaceWriters, CorpusScansThroughTheSmartWriter) {
    IMGF_REQUIRE_CORPUS();
    for (const char* judge : {"tiffinfo", "exiftool", "djpeg", "cjpeg", "identify"}) IMGF_REQUIRE_JUDGE(judge);
    struct Scan {
        const char* file;
        const char* photometric;  // tiffinfo's words
        const char* profile;
        QEngColor linear;
        const char* sampling;  // cjpeg's
    };
    const Scan scans[] = {{"1555.007.jpg", "RGB color", "sRGB", QENG_COLOR_RGB_LINEAR, "2x2"},
                          {"lucasta.047.jpg", "min-is-black", "sLum", QENG_COLOR_GRAY_LINEAR, "1x1"}};
    for (const Scan& sc : scans) {
        SCOPED_TRACE(sc.file);
        if (!std::filesystem::exists(testsupport::corpus_dir() / sc.file)) continue;
        const std::string src = (testsupport::corpus_dir() / sc.file).string();
        const std::string tif = at("page.tif"), jpg = at("page.jpg");
        iotest::CopyResult c = copy(sc.file, tif);
        ASSERT_EQ(c.writer_init, 1) << c.message;
        ASSERT_EQ(c.process, 1) << c.message;
        const std::string info = tool("tiffinfo " + tif);
        EXPECT_NE(info.find(std::string("Photometric Interpretation: ") + sc.photometric), std::string::npos) << info;
        EXPECT_NE(info.find("Bits/Sample: 8"), std::string::npos) << info;
        EXPECT_NE(info.find("ICC Profile: <present>"), std::string::npos) << info;
        EXPECT_NE(tool("exiftool -s3 -ProfileDescription " + tif).find(sc.profile), std::string::npos);

        // The pixels: libjpeg's own decode (without fancy upsampling, as the reader decodes)
        // taken as linear and converted by fastspace alone.
        testsupport::run("djpeg -nosmooth -pnm -outfile " + at("decoded.pnm") + " " + src);
        const Bytes decoded = pnm_samples(testsupport::read_file(at("decoded.pnm")));
        const unsigned parts = sc.linear == QENG_COLOR_RGB_LINEAR ? 3 : 1;
        const std::string dims = tool("exiftool -s3 -ImageWidth -ImageHeight " + src);
        const unsigned width = unsigned(std::stoul(dims)), height = unsigned(std::stoul(dims.substr(dims.find('\n') + 1)));
        ASSERT_EQ(decoded.size(), std::size_t(width) * height * parts);
        colourtest::Raster page(int(sc.linear), 8, parts, 0, QENG_INTERLEAVE_PIXEL, width, height);
        const optest::Outcome model =
            optest::run(optest::Op("fastspace", outspace(sc.profile)), {{page.get(), decoded}}, 0);
        ASSERT_TRUE(model.ok()) << model.message;
        const Bytes written = tiff_samples(tif, at("tif.raw"));
        EXPECT_EQ(optest::first_difference(written, model.rows()), "");
        if (written.size() == decoded.size()) {
            const std::vector<double> de = delta_e_against_lcms2(decoded, written, parts);
            const double mean = std::accumulate(de.begin(), de.end(), 0.0) / double(de.size());
            std::vector<double> sorted = de;
            std::sort(sorted.begin(), sorted.end());
            const double p95 = sorted[sorted.size() * 95 / 100];
            std::printf("%s against lcms2: mean %.3f, 95th percentile %.3f dE76 over %zu pixels\n", sc.file, mean, p95,
                        de.size());
            EXPECT_LE(mean, 1.0);
            // The switcher takes fastspace for this 8-bit pair, whose tables carry the linear
            // light from the matrix to the curve in 8 bits: that step alone lifts the colour
            // scan from 0.89 to 2.09 (changespace: 0.48), so the bound is theirs.
            EXPECT_LE(p95, parts == 3 ? 2.2 : 2.0);
        }

        // "allvalid:" writes the linear samples as they are: nothing converts them.
        c = copy(sc.file, at("valid.tif"), "writetif", iotest::entry("allvalid:", {}));
        ASSERT_EQ(c.process, 1) << c.message;
        EXPECT_EQ(optest::first_difference(tiff_samples(at("valid.tif"), at("valid.raw")), decoded), "");

        // The JPEG: its decode equals that of cjpeg's file of the same page at the same
        // quality and sampling.
        c = copy(sc.file, jpg);
        ASSERT_EQ(c.process, 1) << c.message;
        const std::string quality = tool("identify -format %Q " + jpg);
        {
            const std::string header = std::string(parts == 3 ? "P6" : "P5") + "\n" + std::to_string(width) + " " +
                                       std::to_string(height) + "\n255\n";
            Bytes pnm(header.begin(), header.end());
            pnm.insert(pnm.end(), model.rows().begin(), model.rows().end());
            testsupport::write_file(at("model.pnm"), pnm);
        }
        testsupport::run("cjpeg -quality " + quality + " -sample " + sc.sampling + " -outfile " + at("peer.jpg") + " " +
                         at("model.pnm"));
        testsupport::run("djpeg -pnm -outfile " + at("ours.pnm") + " " + jpg);
        testsupport::run("djpeg -pnm -outfile " + at("peer.pnm") + " " + at("peer.jpg"));
        EXPECT_EQ(optest::first_difference(testsupport::read_file(at("ours.pnm")), testsupport::read_file(at("peer.pnm"))), "")
            << "quality " << quality;
        EXPECT_EQ(tool("exiftool -s3 -ColorComponents " + jpg), std::to_string(parts) + "\n");
    }
}

// A fallback that names a space for device colour: the TIFF is written in it.
TEST_F(CSpaceWriters, FallbackToCielab) {
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("tiffinfo");
    if (!std::filesystem::exists(testsupport::corpus_dir() / "1555.007.jpg")) GTEST_SKIP() << "no colour scan";
    const iotest::CopyResult c = copy("1555.007.jpg", at("lab.tif"), "writetif", iotest::entry("fallback:#s", {"DeviceRGB:cielab"}));
    ASSERT_EQ(c.writer_init, 1) << c.message;
    ASSERT_EQ(c.process, 1) << c.message;
    const std::string info = tool("tiffinfo " + at("lab.tif"));
    EXPECT_NE(info.find("CIE L*a*b*"), std::string::npos) << info;
}

// A palette page with an rgbLinear map: the TIFF keeps the palette, its ColorMap the map in
// sRGB as changespace makes of the entries taken as pixels; the JPEG has three components.
TEST_F(CSpaceWriters, PalettePage) {
    IMGF_REQUIRE_JUDGE("tiffinfo");
    IMGF_REQUIRE_JUDGE("exiftool");
    wtest::Raster page(8, 1, 40, 12, QENG_COLOR_BUILD_MAP);
    for (auto& b : page.data) b = static_cast<unsigned char>(b % 16);
    std::vector<std::int32_t> entries;
    Bytes as_pixels;
    for (int e = 0; e < 16; ++e)
        for (int c = 0; c < 3; ++c) {
            entries.push_back((e * 37 + c * 91) % 256);
            as_pixels.push_back(static_cast<unsigned char>(entries.back()));
        }
    QEngColormap* cm = QEngAllocColormap();
    ASSERT_EQ(QEngSetColormapData(cm, 16, 3, nullptr, "rgbLinear", entries.data(), 1), 1);
    ASSERT_EQ(QEngSaveColormap(page.get(), cm), 1);
    cm->free(cm);
    for (const char* f : {"p.tif", "p.jpg"}) {
        const wtest::WriteResult w = wtest::write("writeimage", wtest::Args("filename:s " + at(f)).words(), page);
        ASSERT_EQ(w.init, 1) << f << ": " << w.message;
        ASSERT_EQ(w.process, 1) << f << ": " << w.message;
    }
    const std::string info = tool("tiffinfo -c " + at("p.tif"));
    EXPECT_NE(info.find("palette color"), std::string::npos) << info;
    colourtest::Raster pixels(QENG_COLOR_RGB_LINEAR, 8, 3, 0, QENG_INTERLEAVE_PIXEL, 16, 1);
    const optest::Outcome srgb = optest::run(optest::Op("changespace", outspace("sRGB")), {{pixels.get(), as_pixels}}, 0);
    ASSERT_TRUE(srgb.ok()) << srgb.message;
    std::string want;
    for (int e = 0; e < 16; ++e) {
        char line[64];
        std::snprintf(line, sizeof line, "%d: %5d %5d %5d", e, srgb.rows()[std::size_t(e) * 3] * 257,
                      srgb.rows()[std::size_t(e) * 3 + 1] * 257, srgb.rows()[std::size_t(e) * 3 + 2] * 257);
        want = line;
        EXPECT_NE(info.find(want), std::string::npos) << want << "\n" << info;
    }
    EXPECT_EQ(tool("exiftool -s3 -ColorComponents " + at("p.jpg")), "3\n");
}

// 16-bit linear pages keep their depth through changespace: the TIFF's codes (as ImageMagick
// reads them) against Little CMS 2 with the colour model's profiles.
TEST_F(CSpaceWriters, SixteenBitPages) {
    IMGF_REQUIRE_JUDGE("convert");
    for (unsigned parts : {1u, 3u}) {
        SCOPED_TRACE(parts == 1 ? "grey" : "colour");
        wtest::Raster page(16, parts, 64, 8, parts == 1 ? QENG_COLOR_GRAY_LINEAR : QENG_COLOR_RGB_LINEAR);
        const wtest::WriteResult w = wtest::write("writeimage", wtest::Args("filename:s " + at("d.tif")).words(), page);
        ASSERT_EQ(w.init, 1) << w.message;
        ASSERT_EQ(w.process, 1) << w.message;
        testsupport::run("convert " + at("d.tif") + " -endian LSB -depth 16 " + (parts == 1 ? "gray:" : "rgb:") + at("d.raw"));
        const Bytes raw = testsupport::read_file(at("d.raw"));
        ASSERT_EQ(raw.size(), page.data.size());
        const lcmsside::Side from(parts == 3 ? "rgbLinear" : "grayLinear"), to(parts == 3 ? "sRGB" : "sLum");
        int worst = 0;
        for (std::size_t i = 0; i + 2 * parts <= raw.size(); i += 2 * parts) {
            lcmsside::Triple v{0, 0, 0};
            for (unsigned c = 0; c < parts; ++c) v[c] = (page.data[i + 2 * c] | page.data[i + 2 * c + 1] << 8) / 65535.0;
            lcmsside::Triple x = from.to_xyz(v, lcmsside::d50);
            if (parts == 1) {
                x = {lcmsside::d65.X * x[1], x[1], lcmsside::d65.Z * x[1]};
            } else {
                const cmsCIEXYZ under_d50{x[0], x[1], x[2]};
                cmsCIEXYZ under_d65;
                cmsAdaptToIlluminant(&under_d65, &lcmsside::d50, &lcmsside::d65, &under_d50);
                x = {under_d65.X, under_d65.Y, under_d65.Z};
            }
            const lcmsside::Triple want = to.from_xyz(x, lcmsside::d65);
            for (unsigned c = 0; c < parts; ++c) {
                const int got = raw[i + 2 * c] | raw[i + 2 * c + 1] << 8;
                worst = std::max(worst, std::abs(got - int(std::lround(std::clamp(want[c], 0.0, 1.0) * 65535))));
            }
        }
        std::printf("16-bit %s against lcms2: at most %d levels apart\n", parts == 1 ? "grey" : "colour", worst);
        EXPECT_LE(worst, 1);
    }
}

}  // namespace
