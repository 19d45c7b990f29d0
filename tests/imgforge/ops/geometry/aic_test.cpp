// aic: the nodes it adds under its node of a caller's graph for each kind of image and
// analyser, read back as node lists with their parameter texts; its refusals; and whole
// runs through the real scale, cspace and crop with an analysis stand-in that answers a
// window the test chooses, (0.25, 0.25, 0.5, 0.5), whose output equals pamcut of the
// centre half, run alone and as a node of a caller's graph.
//
// The stand-in, in the form of tests/imgforge/flow/standins.h, shadows "aicinfo",
// "aicinfo_binary" and "aicinfo_cluster" while it is registered: it records its arguments
// and the size it was given, takes every line and gives one Info record "window:ffff".
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "composite_testing.h"
#include "core/descriptors.h"
#include "core/opkit.h"
#include "graph_testing.h"
#include "../../flow/flowtest_util.h"
#include "../../flow/standins.h"
#include "io/front.h"
#include "optest.h"
#include "pnm_testing.h"
#include "qeng_color.h"
#include "qeng_infofield.h"
#include "qeng_shape.h"
#include "scale_testing.h"
#include "testsupport.h"
#include "toolkit/analysis/info_output.h"

namespace {

using namespace optest;
using comptest::build_nested;

namespace aicstandin {

struct Call {
    std::string op;
    std::vector<std::string> args;  // "name=value" of the arguments given, in the list's order
    std::uint32_t width = 0, height = 0, depth = 0;
};

// Guards calls, which init appends to and take_calls empties. work reads window without the lock,
// so a test that changes it has to do so while no graph runs.
std::mutex lock;
std::vector<Call> calls;
// The two quarters and two halves are the fractions that pamcut_centre turns into w / 4, h / 4, w
// / 2 and h / 2; a change here needs the matching change there.
double window[4] = {0.25, 0.25, 0.5, 0.5};

std::vector<Call> take_calls() {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<Call> c;
    // Swapping under the lock empties the shared list in the same step, so the next take sees only
    // calls made after this one.
    c.swap(calls);
    return c;
}

struct Op {
    imgforge::opkit::OpHead head;
    imgforge::toolkit::analysis::InfoFields fields;
    std::uint32_t height;
    // False until the record is out. begin_image clears it, so an Op that meets a further image
    // answers again.
    bool written;
};

int begin_image(QEBase* base) {
    imgforge::opkit::op_of<Op>(base).written = false;
    return 1;
}

int work(QEBase* base, unsigned char**, unsigned in_count, unsigned* in_held, unsigned* in_consumed,
         unsigned char** out_lines, unsigned out_count, unsigned*, unsigned* out_produced) {
    Op& op = imgforge::opkit::op_of<Op>(base);
    // Until the whole image is on hand, the lines given are reported as held and none as consumed,
    // which lets in_count grow to op.height: with 256 lines due, 100 on hand give held 100 and
    // consumed 0.
    if (!op.written && in_count < op.height) {
        *in_held = in_count;
        *in_consumed = 0;
        return 1;
    }
    *in_consumed = in_count;
    if (out_count > 0 && !op.written) {
        // The record is the four doubles as they lie in memory, one for each f of "window:ffff";
        // this copy and the layout declared in init have to agree.
        std::memcpy(out_lines[0], window, sizeof window);
        op.written = true;
        *out_produced = 1;
    }
    return 1;
}

// Each entry is a name, a colon and a type code, with nothing after the colon for a flag. init
// converts only i and f, so an argument of another type would be noted with an empty value.
const char* const plain_args[] = {"border:f", "tight:", "mapped:", "input:h", nullptr};
// This list has no "mapped:" and plain_args has none of the cluster settings, the same split that
// GraphsOfTheCases expects in the node texts.
const char* const cluster_args[] = {"iterations:i",     "num_clusters:i",  "merge_threshold:f", "cluster_radius:f",
                                    "select_threshold:f", "distance_tuning:f", "variance_tuning:f", "mean_tuning:f",
                                    "entropy_weight:f", "area_weight:f",   "center_weight:f",   "border:f",
                                    "tight:",           "input:h",         nullptr};

int init(QEngArgv argv, QEngState** state, const char* name, const char* const* specs) {
    return imgforge::opkit::run_op<Op>(state, name, {begin_image, imgforge::do_nothing_hook}, [&](Op& op) {
        QEBase* b = &op.head.base;
        QEngState* st = &b->state;
        const auto bound = imgforge::io::bind_args(argv, specs);
        if (!bound) return QEngSetError(st, -1, "QE-02: %s: bad arguments", name);
        Call call;
        call.op = name;
        QEngHeaderStruct* in = nullptr;
        for (const imgforge::io::ArgValue& a : *bound) {
            if (!a.present) continue;
            if (a.name() == "input") {
                // "input:h" points to a list of headers, of which the first is taken. A null list
                // leaves in null, which is refused after the loop.
                auto** list = static_cast<QEngHeaderStruct**>(a.pointer);
                in = list != nullptr ? list[0] : nullptr;
                continue;
            }
            std::string v;
            // The part after the colon picks the conversion: "border:f" gives "f", while "tight:"
            // gives an empty string and is noted as the bare name, without an equals sign.
            const std::string codes = a.spec.substr(a.spec.find(':') + 1);
            if (codes == "i") v = std::to_string(a.ints[0]);
            if (codes == "f") {
                char t[32];
                std::snprintf(t, sizeof t, "%.2f", a.reals[0]);
                v = t;
            }
            call.args.push_back(std::string(a.name()) + (codes.empty() ? "" : "=" + v));
        }
        if (in == nullptr) return QEngSetError(st, -1, "QE-120: %s: needs one input", name);
        call.width = in->dims[0];
        call.height = in->dims[1];
        call.depth = in->bitsPerSample[0];
        {
            // The inner block drops the lock before the engine calls that follow, so it is held
            // for the push alone.
            std::lock_guard<std::mutex> hold(lock);
            calls.push_back(call);
        }
        op.height = in->dims[1];
        QEngInfoField** raw = nullptr;
        static const char* const fields[] = {"window:ffff", nullptr};
        if (QEngParseInfoFields(fields, &raw) != 1) return QEngSetError(st, 0, "QE-06: %s: no fields", name);
        // The parsed fields go to op.fields at once, so the returns below need no release of their
        // own.
        op.fields.reset(raw);
        QEngHeaderStruct* out = nullptr;
        if (const int r = imgforge::toolkit::analysis::make_info_header(st, "", op.fields.get(), 1, &out,
                                                                          imgforge::msg::allocation);
            r != 1)
            return r;
        op.head.out_header = out;
        out->rest = QEHdrSetHeaderParam(out->rest, "Info", "field-0", "window:ffff");
        b->workCallback.svisvo = work;
        return QEBase_SVISVO(b, in, out, 0);
    });
}

// An init function receives no operation name, so each shadowed name needs a function of its own
// to pass the name and the matching argument list to init.
int plain_init(QEngArgv argv, QEngState** state) { return init(argv, state, "aicinfo", plain_args); }
int binary_init(QEngArgv argv, QEngState** state) { return init(argv, state, "aicinfo_binary", plain_args); }
int cluster_init(QEngArgv argv, QEngState** state) { return init(argv, state, "aicinfo_cluster", cluster_args); }

class Registration {
public:
    Registration() {
        // Static, so the descriptions stay in place after the constructor returns, while the
        // operations are still registered.
        static const QEngFuncDesc all[] = {standin::describe("aicinfo", plain_init, plain_args),
                                           standin::describe("aicinfo_binary", binary_init, plain_args),
                                           standin::describe("aicinfo_cluster", cluster_init, cluster_args)};
        const QEngFuncDesc* list[] = {&all[0], &all[1], &all[2], nullptr};
        ok_ = QEngRegisterFuncDescList(list, &handle_) == 1;
        // Drops what an earlier test may have left in calls, so the counts start from nothing.
        take_calls();
    }
    ~Registration() {
        if (handle_ != 0) QEngUnregisterFuncDescList(handle_);
    }
    // A copy would hold the same handle, and the two destructors would unregister it twice.
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    bool ok() const { return ok_; }

private:
    QEngFuncDescHandle handle_ = 0;
    bool ok_ = false;
};

}  // namespace aicstandin

class Aic : public EngineTest {};

// Stores the addresses of the names and values, not the values themselves, so both have to outlive
// the Args. That is why the callers' doubles are static.
Args reals(std::initializer_list<std::pair<const char*, const double*>> entries) {
    Words w;
    for (const auto& e : entries) w.insert(w.end(), {reinterpret_cast<QEngWord>(e.first), reinterpret_cast<QEngWord>(e.second), 0});
    return Args(w);
}

TEST_F(Aic, GraphsOfTheCases) {
    // The sizes sit around a limit of 3000 on a side: wide passes it with 4000 and is expected at
    // 512, square stands exactly on it and stays at 256.
    QEngGenericHeader wide = raster(8, 1, 4000, 2000), square = raster(8, 1, 3000, 3000), rgb = raster(8, 3, 600, 400);
    QEngGenericHeader bilevel = raster(1, 1, 2400, 3300), mapped = raster(8, 1, 300, 200);
    mapped.photometry = QENG_COLOR_MAP;
    static const double border = 0.1, merge = 0.25, radius = 3, weight = 0.333;
    // The order given here differs from the one expected in the node text, where iterations and
    // num_clusters come first and border and tight last, so the test also shows that the order is
    // not the caller's.
    const Args cluster_params = reals({{"merge_threshold:f", &merge},
                                       {"cluster_radius:f", &radius},
                                       {"center_weight:f", &weight},
                                       {"border:f", &border}})
                                    .ints("iterations:i", {5})
                                    .ints("num_clusters:i", {3})
                                    .flag("tight:");
    struct GraphCase {
        const char* what;
        QEngGenericHeader* h;
        Args args;
        std::vector<std::string> nodes;
    } cases[] = {
        {"4000 x 2000 at 512",
         &wide,
         Args(),
         {"0: scale awindow=512 512", "0: cspace outspace=gray", "0: aicinfo", "*: crop"}},
        {"3000 x 3000 at 256",
         &square,
         Args(),
         {"0: scale awindow=256 256", "0: cspace outspace=gray", "0: aicinfo", "*: crop"}},
        {"alternate: linear RGB",
         &rgb,
         Args().flag("alternate:"),
         {"0: scale awindow=256 256", "0: cspace outspace=rgbLinear", "0: aicinfo", "*: crop"}},
        {"1 bit: aicinfo_binary, no cspace",
         &bilevel,
         Args(),
         {"0: scale awindow=512 512", "0: aicinfo_binary", "*: crop"}},
        {"cluster: its parameters, border, then tight",
         &rgb,
         Args(cluster_params).text("use_aicinfo_type:s", "aicinfo_cluster"),
         {"0: scale awindow=256 256", "0: cspace outspace=gray",
          "0: aicinfo_cluster iterations=5 num_clusters=3 merge_threshold=0.25 cluster_radius=3.00 "
          "center_weight=0.33 border=0.10 tight=",
          "*: crop"}},
        {"aicinfo never gets the cluster parameters",
         &rgb,
         cluster_params,
         {"0: scale awindow=256 256", "0: cspace outspace=gray", "0: aicinfo border=0.10 tight=", "*: crop"}},
        {"colour-mapped: mapped",
         &mapped,
         Args(),
         {"0: scale awindow=256 256", "0: cspace outspace=gray", "0: aicinfo mapped=", "*: crop"}},
        {"colour-mapped, cluster: no mapped",
         &mapped,
         Args().text("use_aicinfo_type:s", "aicinfo_cluster"),
         {"0: scale awindow=256 256", "0: cspace outspace=gray", "0: aicinfo_cluster", "*: crop"}},
    };
    for (const GraphCase& c : cases) {
        SCOPED_TRACE(c.what);
        const comptest::Built b = build_nested("aic", {hs(*c.h)}, c.args);
        EXPECT_EQ(b.init, 1) << b.message;
        EXPECT_EQ(b.nodes, c.nodes);
        EXPECT_EQ(b.output, "crop.0");
        // The crop takes the full image and the analyser's record.
        ASSERT_FALSE(b.sources.empty());
        // The last source list belongs to the crop, the last node expected in each case. Its size
        // is asserted before the two entries are read by index.
        ASSERT_EQ(b.sources.back().size(), 2u);
        EXPECT_EQ(b.sources.back()[0], "input.0");
        // rfind from position 0 is a prefix test, so aicinfo_binary and aicinfo_cluster pass as
        // well as aicinfo.
        EXPECT_EQ(b.sources.back()[1].rfind("aicinfo", 0), 0u) << b.sources.back()[1];
    }
}

TEST_F(Aic, Refusals) {
    QEngGenericHeader g8 = raster(8, 1, 300, 200);
    struct Refusal {
        const char* what;
        std::vector<QEngHeaderStruct*> headers;
        Args args;
        const char* message;
    } cases[] = {
        {"unknown analyser", {hs(g8)}, Args().text("use_aicinfo_type:s", "aicinfo_magic"),
         "QE-10: Error adding an aicinfo qengine"},
        {"no input header", {}, Args(), "QE-120: Requires an input header."},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        const comptest::Built b = build_nested("aic", c.headers, c.args);
        EXPECT_EQ(b.init, -1);
        EXPECT_EQ(b.message, c.message);
    }
}

// A node that fails inside the graph gives the operation its text: the real 1-bit analyser
// refuses the grey copy of an 8-bit image.
TEST_F(Aic, AnInnerNodesFailureIsTheOperations) {
    QEngGenericHeader h = raster(8, 1, 300, 200);
    h.photometry = QENG_COLOR_GRAY_LINEAR;
    const Outcome o = run(Op("aic", Args().text("use_aicinfo_type:s", "aicinfo_binary")),
                          Input{hs(h), scaletest::random_bytes(300 * 200, 4)}, 0);
    EXPECT_FALSE(o.ok());
    EXPECT_NE(o.message.find("Image must have a bit depth of 1 bit."), std::string::npos) << o.message;
}

std::string n(unsigned v) { return std::to_string(v); }

// The centre half by pamcut, at 8 bits grey and on three-sample pixels made grey by
// cspace only in the analysis copy.
Bytes pamcut_centre(const pnmtest::Depth& d, unsigned w, unsigned h, const Bytes& rows) {
    testsupport::TempDir dir;
    testsupport::write_file(dir / "in.pnm", pnmtest::pnm_of(d, w, h, rows));
    // The divisions are whole-number ones, so sizes should be multiples of 4 to agree with the
    // fractions in window: 200 x 120 gives left 50, top 30, width 100 and height 60.
    EXPECT_EQ(testsupport::run("pamcut -left " + n(w / 4) + " -top " + n(h / 4) + " -width " + n(w / 2) + " -height " +
                               n(h / 2) + " " + (dir / "in.pnm").string() + " > " + (dir / "out.pnm").string()),
              0);
    return pnmtest::raster_of(d, testsupport::read_file(dir / "out.pnm"), std::size_t(w / 2) * d.samples * (h / 2));
}

TEST_F(Aic, CropsTheChosenWindowAsPamcutDoes) {
    IMGF_REQUIRE_JUDGE("pamcut");
    aicstandin::Registration standin;
    ASSERT_TRUE(standin.ok());
    const pnmtest::Depth grey{8, 1, "P5"};
    struct Size {
        unsigned w, h;
    };
    // One width on each side of 3000, so both analysis sizes, 256 and 512, are run through the
    // real scale.
    for (const Size s : {Size{200, 120}, Size{3200, 40}}) {
        SCOPED_TRACE(n(s.w) + " x " + n(s.h));
        QEngGenericHeader h = raster(8, 1, s.w, s.h);
        h.photometry = QENG_COLOR_GRAY_LINEAR;
        const Bytes in = scaletest::random_bytes(std::size_t(s.w) * s.h, s.w);
        const Bytes want = pamcut_centre(grey, s.w, s.h, in);
        // The crop announces its header only once the record has come; the rows tell.
        expect_feeds(Op("aic"), {Input{hs(h), in}}, want);
        // Each run's analyser saw the square grey copy.
        const std::vector<aicstandin::Call> calls = aicstandin::take_calls();
        // Without this check the loop below would pass unnoticed if no analyser had been started.
        ASSERT_FALSE(calls.empty());
        // Looking at the width is enough here, since both heights, 120 and 40, are far below 3000.
        const std::uint32_t S = s.w > 3000 ? 512 : 256;
        for (const aicstandin::Call& c : calls) {
            EXPECT_EQ(c.op, "aicinfo");
            EXPECT_EQ(c.width, S);
            EXPECT_EQ(c.height, S);
            EXPECT_EQ(c.depth, 8u);
        }
    }
}

// As a node of a caller's graph (readpnm, aic, writepnm), aic hangs its nodes under its
// node, and in every run mode the file written holds what pamcut cuts.
TEST_F(Aic, InACallersGraph) {
    IMGF_REQUIRE_JUDGE("pamcut");
    aicstandin::Registration standin;
    ASSERT_TRUE(standin.ok());
    const pnmtest::Depth grey{8, 1, "P5"};
    const unsigned W = 160, H = 96;
    const Bytes in = scaletest::random_bytes(std::size_t(W) * H, 11);
    const Bytes want = pamcut_centre(grey, W, H, in);
    testsupport::TempDir dir;
    const std::string in_file = (dir / "in.pgm").string(), out_file = (dir / "out.pgm").string();
    testsupport::write_file(dir / "in.pgm", pnmtest::pnm_of(grey, W, H, in));
    for (std::uint32_t mode : flowtest::all_modes) {
        SCOPED_TRACE(flowtest::mode_name(mode));
        QFlow* g = nullptr;
        ASSERT_EQ(QFlow_New(&g), 0);
        QFlowNode *src = nullptr, *mid = nullptr, *sink = nullptr;
        flowtest::NodeParams sp(flowtest::ParamList{{"filename", in_file}});
        // The number after the node pointer counts the sources; each source then follows as a node
        // and its output number. The reader has 0, the two nodes after it have 1.
        ASSERT_EQ(QFlow_DAGAddQEng(g, "src", "readpnm", sp.get(), 0, &src, 0), 0);
        ASSERT_EQ(QFlow_DAGAddQEng(g, "node", "aic", nullptr, 0, &mid, 1, src, 0), 0);
        flowtest::NodeParams kp(flowtest::ParamList{{"filename", out_file}});
        ASSERT_EQ(QFlow_DAGAddQEng(g, "sink", "writepnm", kp.get(), 0, &sink, 1, mid, 0), 0);
        // The graph is gone after this call, so each mode builds a new one from QFlow_New on.
        ASSERT_NO_FATAL_FAILURE(graphtest::run_and_delete(g, mode));
        const Bytes got = pnmtest::raster_of(grey, testsupport::read_file(dir / "out.pgm"), want.size());
        EXPECT_EQ(first_difference(got, want), "");
        // Removed so that a mode which writes nothing cannot pass on the file of the mode before.
        std::filesystem::remove(dir / "out.pgm");
    }
}

}  // namespace
