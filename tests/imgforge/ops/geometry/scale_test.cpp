// The scale front end: a table of requests and the state each hands back (the real nnscale
// and spscale, recording stand-ins for the scalers the engine does not have), the
// forwarding table checked by recorders under all six names, the texts of missing and
// failing scalers, the pipeline's call on sample scans against the NumPy models, and the
// allocation walk.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "../../flow/standins.h"
#include "optest.h"
#include "qeng_color.h"
#include "qeng_desc.h"
#include "qeng_messages.h"
#include "scale_testing.h"
#include "testsupport.h"

namespace {

using namespace optest;
using scaletest::reals;
namespace fs = std::filesystem;

// ---------------- Recording stand-ins ----------------

struct Recorded {
    std::string op;
    std::vector<std::string> entries;  // "spec value value", in order
};
// One function-local log is shared by every instantiation of record_init. It is emptied only when
// a Recorders object is built, so two starts inside one object's life both stay in it.
std::vector<Recorded>& recorded() {
    static std::vector<Recorded> r;
    return r;
}
// 0: start; 1: fail with a message; 2: fail without one.
int& stand_in_mode() {
    // Handed out by reference so a test can assign to it. Recorders sets it back to 0 at both ends
    // of its life, so a test must choose a mode after building the Recorders, not before.
    static int m = 0;
    return m;
}

// Turns one argument entry into text and moves at to the start of the next one. The spec
// "afactor:ff" followed by pointers to 0.5 and 0.25 becomes "afactor:ff 0.5 0.25", which the
// tables compare as a plain string.
std::string entry_text(QEngArgv argv, std::size_t& at) {
    const std::string spec = reinterpret_cast<const char*>(argv[at++]);
    std::string text = spec;
    // The letters after the colon say how many value words follow. "near:" leaves an empty string,
    // so no word is consumed. A spec must have its colon: without one, npos + 1 wraps to 0 and the
    // name itself would be read as codes.
    const std::string codes = spec.substr(spec.find(':') + 1);
    for (char code : codes) {
        // Each code takes exactly one word, whatever its type; skipping one here would shift every
        // later entry.
        const QEngWord v = argv[at++];
        char number[64];
        switch (code) {
            // The word is a pointer to a double, not the number itself. %g drops trailing zeros,
            // so the expected strings read 0.5 and not 0.500000.
            case 'f': std::snprintf(number, sizeof number, " %g", *reinterpret_cast<const double*>(v)); break;
            case 'i': std::snprintf(number, sizeof number, " %d", *reinterpret_cast<const int*>(v)); break;
            case 's': std::snprintf(number, sizeof number, " %s", reinterpret_cast<const char*>(v)); break;
            // Codes such as the h of "input:h" carry an address that differs between runs, so a
            // fixed word is printed in its place.
            default: std::snprintf(number, sizeof number, " <list>"); break;
        }
        text += number;
    }
    while (argv[at] == 0) ++at;  // the entry's end
    // By now the zero words that close the entry have been skipped, so at rests on the next spec
    // or on the end mark that stops the loop in record_init.
    return text;
}

// An init point receives only the arguments and the state slot, so it cannot tell under which name
// it was started. The two template arguments give each scaler its own function with the names
// built in.
template <const char* Op, const char* State>
int record_init(QEngArgv argv, QEngState** state) {
    Recorded r{Op, {}};
    for (std::size_t at = 0; argv[at] != QENG_ARGV_END;) r.entries.push_back(entry_text(argv, at));
    // Logged before the state is allocated and before the mode is looked at, so a start that is
    // going to fail is recorded too.
    recorded().push_back(r);
    if (QEngAllocState(state, sizeof(QEngState)) != 1) return 0;
    (*state)->name = State;
    // The message goes into the scaler's own state, from which the front end has to fetch it;
    // FailingScalers checks the text that results.
    if (stand_in_mode() == 1) return QEngSetError(*state, -1, "QE-04: %s: cannot scale this", State);
    // Mode 2 returns failure with no message set, which forces the front end to supply a text of
    // its own.
    return stand_in_mode() == 2 ? -1 : 1;
}

// These are named arrays because a string literal cannot be a template argument. The n_ array is
// the name a scaler is looked up by, the s_ array the name its state carries.
constexpr char n_sub[] = "subsample", s_sub[] = "QEngSubsample";
constexpr char n_bl[] = "blscale", s_bl[] = "QEngBLScale";
constexpr char n_bq[] = "bqscale", s_bq[] = "QEngBQScale";
constexpr char n_simd[] = "simdscale", s_simd[] = "QEngSimdScale";
constexpr char n_nn[] = "nnscale", s_nn[] = "QEngNNScale";
constexpr char n_sp[] = "spscale", s_sp[] = "QEngSPScale";
const char* const no_specs[] = {nullptr};
QEngFuncDesc describe(const char* name, QEngInitPoint init) { return standin::describe(name, init, no_specs); }

// Registers recorders under the names given while it lives (newest first, so a recorder
// named "nnscale" stands before the real one).
class Recorders {
public:
    // An empty list is allowed and leaves the engine's own scalers in place. A name that matches
    // none of the six is ignored without an error.
    explicit Recorders(const std::vector<std::string>& names) {
        // Static, because list_ and the registration hold pointers to these descriptors, which
        // must outlive each Recorders object.
        static const QEngFuncDesc all[] = {
            describe(n_sub, record_init<n_sub, s_sub>), describe(n_bl, record_init<n_bl, s_bl>),
            describe(n_bq, record_init<n_bq, s_bq>),    describe(n_simd, record_init<n_simd, s_simd>),
            describe(n_nn, record_init<n_nn, s_nn>),    describe(n_sp, record_init<n_sp, s_sp>)};
        for (const QEngFuncDesc& d : all)
            for (const std::string& n : names)
                if (n == d.name) list_.push_back(&d);
        // The registration call gets no count, so the list must end with a null.
        list_.push_back(nullptr);
        // A size of 1 means that only the closing null is present: nothing is registered, handle_
        // stays 0 and the object still counts as ok.
        ok_ = list_.size() == 1 || QEngRegisterFuncDescList(list_.data(), &handle_) == 1;
        recorded().clear();
        stand_in_mode() = 0;
    }
    // Unregistering here lets the next table row, or the next test, reach the real scalers again.
    // A handle of 0 means there is nothing to take back.
    ~Recorders() {
        if (handle_ != 0) QEngUnregisterFuncDescList(handle_);
        stand_in_mode() = 0;
    }
    // A copy would hold the same handle and unregister it a second time.
    Recorders(const Recorders&) = delete;
    Recorders& operator=(const Recorders&) = delete;
    bool ok() const { return ok_; }

private:
    // A member rather than a local, so the array handed to the registration lasts until the
    // destructor body has unregistered it.
    std::vector<const QEngFuncDesc*> list_;
    QEngFuncDescHandle handle_ = 0;
    bool ok_ = false;
};

// ---------------- Starting the front end ----------------

struct Started {
    int result = 0;
    std::string state_name;
    std::string message;
};

// Runs only the init of "scale", without feeding any rows, and reports which state came back.
// Failure is returned in result rather than asserted, since several tests expect it.
Started start(const std::vector<QEngHeaderStruct*>& headers, const Args& args) {
    // Copied so that the closing null can be added. With no headers the list is just that null,
    // which is how HeaderRefusals gets its "no header" case.
    std::vector<QEngHeaderStruct*> list = headers;
    list.push_back(nullptr);
    // The argument words hold the address of list's storage, so list must not grow after this
    // line. The 0 closes the input entry before the caller's entries follow.
    Words argv = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(list.data()), 0};
    const Words entries = args.words();
    argv.insert(argv.end(), entries.begin(), entries.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    Started s;
    s.result = QEngCallInitByName("scale", argv.data(), &st);
    // A failed start can hand back a state as well, and its message is what the refusal tests
    // read, so this does not depend on result.
    if (st != nullptr) {
        s.state_name = st->name != nullptr ? st->name : "";
        const char* m = QEngGetErrorMsg(st);
        s.message = m != nullptr ? m : "";
        // Name and message belong to the state, so they are copied into strings before it is
        // ended.
        QEngCallEnd(st);
    }
    return s;
}

// Takes the arguments by value, so the caller's set is left alone; the flags are appended after
// the sizes in the order given.
Args with(Args a, std::vector<const char*> flags) {
    for (const char* f : flags) a.flag(f);
    return a;
}
Args afactor(double x, double y) {
    Args a;
    a.raw(reals("afactor:ff", {x, y}));
    return a;
}

class Scale : public EngineTest {};

TEST_F(Scale, RequestsAndTheStateHandedBack) {
    QEngGenericHeader g8 = raster(8, 1, 40, 30), g16 = raster(16, 1, 40, 30), g1 = raster(1, 1, 40, 30);
    QEngGenericHeader g4 = raster(4, 1, 40, 30), g2 = raster(2, 1, 40, 30);
    // Both headers have two 1-bit samples, one with pixel interleave and one with the default.
    // Each is expected to keep a subsample request away from the subsample scaler.
    QEngGenericHeader b1pixel = raster(1, 2, 40, 30, QENG_INTERLEAVE_PIXEL), b1two = raster(1, 2, 40, 30);
    QEngGenericHeader map8 = raster(8, 1, 40, 30);
    map8.photometry = QENG_COLOR_BUILD_MAP;
    const auto method = [](Args a, const char* m) {
        a.text("method:s", m);
        return a;
    };
    struct Request {
        const char* what;
        QEngGenericHeader* h;
        Args args;
        // Names to cover with recorders for this row; an empty list exercises the engine's own
        // scalers.
        std::vector<std::string> stand_ins;
        const char* state;    // the state handed back, or null
        const char* message;  // the refusal, when state is null
    };
    // nnscale and spscale are left out on purpose, so rows expecting those states start the real
    // ones even while these three are recorded.
    const std::vector<std::string> missing3 = {"subsample", "blscale", "bqscale"};
    // Several rows sit on either side of a rule. For subsample, 0.49 and 0.49 both give trunc(1 /
    // f) = 2, but 0.49 and 0.3 give 2 and 3, so the request falls to QEngNNScale. For simdscale,
    // 1/30 with 30 is accepted while 31 goes to QEngBLScale.
    const Request requests[] = {
        {"0.25 near, 8 bits", &g8, with(afactor(0.25, 0.25), {"near:"}), {}, "QEngNNScale", nullptr},
        {"0.25 near, 16 bits", &g16, with(afactor(0.25, 0.25), {"near:"}), {}, "QEngSPScale", nullptr},
        {"input alone, 1 bit", &g1, Args(), {}, "QEngNNScale", nullptr},
        {"subsample 0.49 0.49", &g1, with(afactor(0.49, 0.49), {"subsample:"}), missing3, "QEngSubsample", nullptr},
        {"subsample 0.49 0.49, the engine's subsample", &g1, with(afactor(0.49, 0.49), {"subsample:"}), {},
         "QEngSubsample", nullptr},
        {"subsample 0.49 0.3", &g1, with(afactor(0.49, 0.3), {"subsample:"}), missing3, "QEngNNScale", nullptr},
        {"subsample, pixel interleave", &b1pixel, with(afactor(0.5, 0.5), {"subsample:"}), missing3, "QEngNNScale",
         nullptr},
        {"subsample, two parts", &b1two, with(afactor(0.5, 0.5), {"subsample:"}), missing3, "QEngNNScale", nullptr},
        {"build map, linear", &map8, with(afactor(0.5, 0.5), {"linear:"}), missing3, "QEngNNScale", nullptr},
        {"cosine, 4 bits", &g4, with(afactor(0.5, 0.5), {"cosine:"}), missing3, "QEngBLScale", nullptr},
        {"cosine, 4 bits, method mmx", &g4, method(with(afactor(0.5, 0.5), {"cosine:"}), "mmx"), missing3, nullptr,
         "QEngScale: QE-04: can only support 8 and 16 bit images"},
        {"cosine, 4 bits, the engine's blscale", &g4, with(afactor(0.5, 0.5), {"cosine:"}), {}, "QEngBLScale",
         nullptr},
        {"bicubic, 8 bits", &g8, with(afactor(0.5, 0.5), {"bicubic:"}), missing3, "QEngBQScale", nullptr},
        {"bicubic, 8 bits, the engine's bqscale", &g8, with(afactor(0.5, 0.5), {"bicubic:"}), {}, "QEngBQScale",
         nullptr},
        {"bicubic, 2 bits", &g2, with(afactor(0.5, 0.5), {"bicubic:"}), missing3, "QEngBLScale", nullptr},
        {"linear, mmx-fast", &g8, method(with(afactor(0.5, 0.5), {"linear:"}), "mmx-fast"), missing3, "QEngBLScale",
         nullptr},
        {"linear, MMX-FAST, simdscale", &g8, method(with(afactor(0.5, 0.5), {"linear:"}), "MMX-FAST"),
         {"blscale", "simdscale"}, "QEngSimdScale", nullptr},
        {"linear, factor 31, simdscale", &g8, method(with(afactor(31, 0.5), {"linear:"}), "mmx-fast"),
         {"blscale", "simdscale"}, "QEngBLScale", nullptr},
        {"linear, 1/30, simdscale", &g8, method(with(afactor(1.0 / 30, 30), {"linear:"}), "mmx-fast"),
         {"blscale", "simdscale"}, "QEngSimdScale", nullptr},
        {"average alone, 8 bits", &g8, with(afactor(0.5, 0.5), {"average:"}), missing3, "QEngSPScale", nullptr},
        {"linear, 8 bits, the engine's blscale", &g8, with(afactor(0.5, 0.5), {"linear:"}), {}, "QEngBLScale",
         nullptr},
        {"linear, 8 bits, method mmx", &g8, method(with(afactor(0.5, 0.5), {"linear:"}), "mmx"), {}, "QEngSPScale",
         nullptr},
    };
    for (const Request& r : requests) {
        SCOPED_TRACE(r.what);
        // Built inside the loop so that each row's recorders are gone before the next row
        // registers its own.
        Recorders stand_ins(r.stand_ins);
        ASSERT_TRUE(stand_ins.ok());
        const Started s = start({hs(*r.h)}, r.args);
        if (r.state != nullptr) {
            EXPECT_EQ(s.result, 1) << s.message;
            EXPECT_EQ(s.state_name, r.state);
        } else {
            // On refusal the state is the front end's own, whereas on success it is the chosen
            // scaler's. The name therefore shows who answered.
            EXPECT_EQ(s.result, -1);
            EXPECT_EQ(s.state_name, "QEngScale");
            EXPECT_EQ(s.message, r.message);
        }
    }
    // The subsample reduction is passed on.
    Recorders stand_ins(missing3);
    // 1 / 0.24 is about 4.17 and 1 / 0.249 about 4.02; both truncate to 4, so different factors
    // still share one reduction.
    ASSERT_EQ(start({hs(g1)}, with(afactor(0.24, 0.249), {"subsample:"})).result, 1);
    ASSERT_EQ(recorded().size(), 1u);
    // The afactor entry must not appear: subsample receives the reduction in place of the sizes.
    EXPECT_EQ(recorded()[0].entries, (std::vector<std::string>{"input:h <list>", "reduce:i 4"}));
}

TEST_F(Scale, HeaderRefusals) {
    QEngGenericHeader g8 = raster(8, 1, 40, 30), g3 = raster(3, 1, 40, 30), flat = raster(8, 1, 40, 30);
    flat.dims[0] = 0;
    QEngGenericHeader mixed = raster(8, 2, 40, 30);
    mixed.bitsPerSample[1] = 4;
    struct Refusal {
        const char* what;
        std::vector<QEngHeaderStruct*> headers;
        const char* message;
    } cases[] = {
        {"two headers", {hs(g8), hs(g8)}, "QE-04: Can only process one input image."},
        {"no header", {}, "QE-04: Can only process one input image."},
        {"no pixels", {hs(flat)}, "QE-04: Expected two-dimensional image."},
        {"3 bits", {hs(g3)}, "QE-04: Image must be 1, 2, 4, 8 or 16 bpp"},
        {"mixed depths", {hs(mixed)}, "QE-04: All bit depths must be the same"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        const Started s = start(c.headers, afactor(0.5, 0.5));
        EXPECT_EQ(s.result, -1);
        // Compared whole: these texts carry no "QEngScale: " prefix, unlike the depth refusal in
        // the request table.
        EXPECT_EQ(s.message, c.message);
    }
}

// Recorders under all six names: each scaler, reached by its rule, gets exactly the
// entries of its column of the forwarding table, in the table's order.
TEST_F(Scale, ForwardingTable) {
    QEngGenericHeader g8 = raster(8, 1, 40, 30), g16 = raster(16, 1, 40, 30), g1 = raster(1, 1, 40, 30);
    // Builds a request holding nearly every entry at once, so that whatever a scaler does not
    // receive was dropped by the front end and not merely absent. The shapes and the method vary
    // because they steer the choice of scaler.
    const auto everything = [](std::vector<const char*> shapes, const char* method) {
        Args a;
        a.raw(reals("factor:f", {0.5}));
        a.raw(reals("afactor:ff", {0.5, 0.25}));
        // The two window entries differ by one in each number, so a mix-up between them would show
        // in the recorded text.
        a.ints("window:ii", {20, 10});
        a.ints("awindow:ii", {21, 11});
        a.flag("greaterthan:");
        a.flag("lessthan:");
        for (const char* s : shapes) a.flag(s);
        a.flag("omega:");
        a.raw(reals("ed:f", {0.75}));
        a.ints("bins:i", {16});
        a.text("wizard:s", "weights.txt");
        // This flag, "debug:" and "method:s" occur in no expected list: they are meant for the
        // front end and must not be passed on.
        a.flag("subsample:");
        a.flag("debug:");
        if (method != nullptr) a.text("method:s", method);
        return a;
    };
    // The size entries reach the interpolating and nearest scalers unchanged and in this order;
    // for nnscale they are the whole list.
    const std::vector<std::string> sizes = {"input:h <list>", "factor:f 0.5", "afactor:ff 0.5 0.25",
                                            "window:ii 20 10", "awindow:ii 21 11", "greaterthan:", "lessthan:"};
    const auto plus = [&](std::vector<std::string> more) {
        std::vector<std::string> all = sizes;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    const std::vector<const char*> shapes = {"linear:", "average:", "cosine:", "rescon:", "sharp:", "soft:"};
    // Adding "near:" sends the 8-bit image to nnscale despite the other shapes, while the 16-bit
    // image with the same flags goes to spscale.
    std::vector<const char*> near_shapes = shapes;
    near_shapes.push_back("near:");
    struct Forward {
        const char* what;
        QEngGenericHeader* h;
        Args args;
        const char* op;
        std::vector<std::string> entries;
    };
    // Order matters here: the request puts "omega:" after "soft:", yet spscale must see it right
    // after "linear:". The subsample row expects 2, which is trunc(1 / 0.5) for factor; afactor
    // alone would give 2 and 4. The last row names no shape, and "near:" must be added for it.
    const Forward cases[] = {
        {"subsample", &g1, everything({"near:"}, nullptr), "subsample", {"input:h <list>", "reduce:i 2"}},
        {"nnscale", &g8, everything(near_shapes, nullptr), "nnscale", sizes},
        {"simdscale", &g16, everything(shapes, "mmx-fast"), "simdscale", plus({"linear:", "omega:"})},
        {"blscale", &g8, everything(shapes, "fast"), "blscale",
         plus({"average:", "cosine:", "rescon:", "sharp:", "soft:", "bins:i 16", "wizard:s weights.txt"})},
        {"bqscale", &g8, everything({"bicubic:"}, "mmx"), "bqscale", plus({"bins:i 16"})},
        {"spscale", &g16, everything(near_shapes, "sse2"), "spscale",
         plus({"linear:", "omega:", "average:", "cosine:", "rescon:", "sharp:", "soft:", "near:", "bins:i 16",
               "wizard:s weights.txt", "ed:f 0.75"})},
        {"spscale, wizard without a shape", &g16, everything({}, nullptr), "spscale",
         plus({"omega:", "bins:i 16", "wizard:s weights.txt", "ed:f 0.75"})},
        {"spscale, near by default", &g16, afactor(0.5, 0.25), "spscale",
         {"input:h <list>", "afactor:ff 0.5 0.25", "near:"}},
    };
    for (const Forward& c : cases) {
        SCOPED_TRACE(c.what);
        Recorders all({"subsample", "blscale", "bqscale", "simdscale", "nnscale", "spscale"});
        ASSERT_TRUE(all.ok());
        const Started s = start({hs(*c.h)}, c.args);
        EXPECT_EQ(s.result, 1) << s.message;
        // Exactly one scaler may be started per request; a second attempt would leave another
        // record. The check also guards the indexing below.
        ASSERT_EQ(recorded().size(), 1u);
        EXPECT_EQ(recorded()[0].op, c.op);
        EXPECT_EQ(recorded()[0].entries, c.entries);
    }
}

// The engine's own interpolating scalers and subsample, started by the front end, run with exactly the
// arguments it forwards: their output equals a direct run with those arguments, and the
// forwarded bins and weights change it.
TEST_F(Scale, RealScalersGetTheForwardedArguments) {
    testsupport::TempDir dir;
    const std::string weights = (dir / "weights.txt").string();
    {
        std::FILE* f = std::fopen(weights.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // One weight for each of the 32 bins requested below. The values run 0, 389, 778, 142 and
        // so on within 0 to 1024, uneven enough to differ from a regular shape.
        for (int i = 0; i < 32; ++i) std::fprintf(f, "%d\n", (i * 389) % 1025);
        // Closed before any scaler runs, so the buffered lines are in the file when it is read.
        std::fclose(f);
    }
    QEngGenericHeader g8 = raster(8, 3, 41, 33, QENG_INTERLEAVE_PIXEL), g4 = raster(4, 1, 41, 33);
    const Bytes in8 = scaletest::random_bytes(line_bytes(g8) * 33, 11), in4 = scaletest::random_bytes(line_bytes(g4) * 33, 12);
    const auto request = [&](std::vector<const char*> flags, bool bins, bool wizard) {
        // One factor shrinks and the other enlarges, so both directions of scaling are covered in
        // a single run.
        Args a = with(afactor(0.6, 1.3), flags);
        if (bins) a.ints("bins:i", {32});
        if (wizard) a.text("wizard:s", weights);
        return a;
    };
    struct Forwarded {
        const char* what;
        QEngGenericHeader* h;
        const Bytes* in;
        Args front;
        const char* op;
        // For bqscale the direct arguments leave out "bicubic:", because the front end uses that
        // flag to choose the scaler and does not forward it.
        Args direct, plain;  // what it forwards, and the same without bins and weights
    } cases[] = {
        {"blscale, soft", &g8, &in8, request({"soft:"}, true, false), "blscale", request({"soft:"}, true, false),
         request({"soft:"}, false, false)},
        {"blscale, user weights, 4 bits", &g4, &in4, request({}, true, true), "blscale", request({}, true, true),
         request({}, false, false)},
        {"bqscale", &g8, &in8, request({"bicubic:"}, true, false), "bqscale", request({}, true, false),
         request({}, false, false)},
    };
    for (const Forwarded& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome front = run(Op("scale", c.front), Input{hs(*c.h), *c.in}, 7);
        const Outcome direct = run(Op(c.op, c.direct), Input{hs(*c.h), *c.in}, 0);
        const Outcome plain = run(Op(c.op, c.plain), Input{hs(*c.h), *c.in}, 0);
        ASSERT_TRUE(front.ok()) << front.message;
        ASSERT_TRUE(direct.ok()) << direct.message;
        EXPECT_EQ(first_difference(front.rows(), direct.rows()), "");
        // Shows that the comparison above means something: if bins and weights had no effect on
        // this input, a front end that lost them would pass unnoticed.
        EXPECT_NE(front.rows(), plain.rows());
    }
    // The subsample reduction of rule a: trunc(1 / 0.24) = 4 in both directions.
    QEngGenericHeader g1 = raster(1, 1, 64, 48);
    const Bytes in1 = scaletest::random_bytes(line_bytes(g1) * 48, 13);
    const Outcome front = run(Op("scale", with(afactor(0.24, 0.249), {"subsample:"})), Input{hs(g1), in1}, 5);
    const Outcome direct = run(Op("subsample", Args().ints("reduce:i", {4})), Input{hs(g1), in1}, 0);
    ASSERT_TRUE(front.ok()) << front.message;
    // 64 pixels reduced by 4 leave 16.
    EXPECT_EQ(front.header().dims[0], 16u);
    EXPECT_EQ(first_difference(front.rows(), direct.rows()), "");
}

TEST_F(Scale, FailingScalers) {
    QEngGenericHeader g8 = raster(8, 1, 40, 30);
    Recorders stand_ins({"blscale"});
    // Set after the Recorders above, whose constructor puts the mode back to 0.
    stand_in_mode() = 1;
    Started s = start({hs(g8)}, with(afactor(0.5, 0.5), {"cosine:"}));
    EXPECT_EQ(s.result, -1);
    // The scaler's own text is kept whole, with the front end's name put before it.
    EXPECT_EQ(s.message, "QEngScale: QE-04: QEngBLScale: cannot scale this");
    stand_in_mode() = 2;
    s = start({hs(g8)}, with(afactor(0.5, 0.5), {"cosine:"}));
    EXPECT_EQ(s.result, -1);
    // With no text to pass on, the front end names the scaler that failed and uses a code of its
    // own.
    EXPECT_EQ(s.message, "QE-10: QEngScale: Error invoking BLScale");
}

// ---------------- The pipeline's call on sample scans ----------------

// A PNM file's raster: width, height, maximum and rows (as the file stores them).
struct Pnm {
    unsigned width = 0, height = 0, max = 0;
    Bytes rows;
};
Pnm read_pnm(const fs::path& file) {
    const Bytes b = testsupport::read_file(file);
    Pnm p;
    // Starts behind the two-byte magic number.
    std::size_t at = 2;
    const auto number = [&]() {
        // A comment is skipped up to its newline, which the next turn then takes as white space.
        // At the end of the data the loop stops and number gives 0.
        while (at < b.size() && (std::isspace(b[at]) || b[at] == '#')) {
            if (b[at] == '#')
                while (at < b.size() && b[at] != '\n') ++at;
            else
                ++at;
        }
        unsigned v = 0;
        while (at < b.size() && std::isdigit(b[at])) v = v * 10 + unsigned(b[at++] - '0');
        return v;
    };
    // A P4 bitmap has no maximum in its header; trying to read one would eat into the packed
    // pixels.
    const bool bitmap = b.size() > 1 && b[1] == '4';
    p.width = number();
    p.height = number();
    p.max = bitmap ? 1 : number();
    // Just one white-space byte parts the header from the pixels. Skipping more could swallow
    // pixels that happen to have a white-space value.
    ++at;
    p.rows.assign(b.begin() + long(at), b.end());
    return p;
}

// Drives "scale" as the pipeline does: "input:h", "afactor:ff" and "near:", then output
// header 0 of the state handed back and its chunks.
TEST_F(Scale, PipelineCallOnSampleScans) {
    const fs::path corpus = testsupport::corpus_dir();
    IMGF_REQUIRE_CORPUS();
    IMGF_REQUIRE_JUDGE("djpeg");
    IMGF_REQUIRE_JUDGE("tifftopnm");
    testsupport::TempDir dir;
    ASSERT_EQ(testsupport::run("djpeg -grayscale -pnm -outfile " + (dir / "grey.pgm").string() + " " +
                               (corpus / "lucasta.047.jpg").string()),
              0);
    ASSERT_EQ(testsupport::run("tifftopnm -quiet " + (corpus / "feyn.tif").string() + " > " + (dir / "bilevel.pbm").string()), 0);
    const Pnm grey = read_pnm(dir / "grey.pgm"), bilevel = read_pnm(dir / "bilevel.pbm");
    // One byte per pixel: this catches a misread header or a page that did not come out as 8-bit
    // grey.
    ASSERT_EQ(grey.rows.size(), std::size_t{grey.width} * grey.height);
    // A 16-bit page made of the grey one.
    Bytes deep;
    for (unsigned char v : grey.rows) {
        // Multiplying by 257 repeats the byte in both halves, so 0 stays 0, 0x12 becomes 0x1212
        // and 255 becomes 65535, the full 16-bit range.
        const std::uint16_t s = static_cast<std::uint16_t>(v * 257);
        // Appended in the host's byte order, as the sample lies in memory.
        deep.insert(deep.end(), reinterpret_cast<const unsigned char*>(&s), reinterpret_cast<const unsigned char*>(&s) + 2);
    }
    QEngGenericHeader h8 = raster(8, 1, grey.width, grey.height), h16 = raster(16, 1, grey.width, grey.height);
    QEngGenericHeader h1 = raster(1, 1, bilevel.width, bilevel.height);
    // PBM rows are packed to whole bytes. This confirms that the header's line length agrees, so
    // the rows can be fed in unchanged.
    ASSERT_EQ(bilevel.rows.size(), line_bytes(h1) * bilevel.height);
    struct Page {
        const char* what;
        QEngGenericHeader* h;
        const Bytes* rows;
        double fx, fy;
        const char* state;
    } pages[] = {
        {"grey page at 0.25", &h8, &grey.rows, 0.25, 0.25, "QEngNNScale"},
        {"bilevel page at 0.12 0.1", &h1, &bilevel.rows, 0.12, 0.1, "QEngNNScale"},
        {"16-bit page at 0.25", &h16, &deep, 0.25, 0.25, "QEngSPScale"},
    };
    std::vector<Case> nn, sp;
    for (const Page& p : pages) {
        Case c;
        // The name is the key by which the model's answer is found again below, so each page needs
        // its own.
        c.set("name", p.what);
        c.set("bits", long(p.h->bitsPerSample[0]));
        c.set("width", long(p.h->dims[0]));
        c.set("height", long(p.h->dims[1]));
        c.set("align", 0L);
        c.set("in_bpl", std::vector<long>{long(p.h->bytesPerLine[0])});
        c.put("in", *p.rows);
        // The 16-bit page is judged by the spscale model and the others by the nnscale model, and
        // the two read different fields.
        if (p.h->bitsPerSample[0] == 16) {
            c.set("channels", 1L);
            c.set("pixel", 0L);
            c.set("nearest", std::vector<long>{0});
            c.set("interp", 0L);
            c.set("bins", 32L);
            c.set("weights", std::vector<long>{0});
            c.set("mode", 1L);
            // to_string keeps six decimals, which is exact for 0.25, the one factor that reaches
            // this branch.
            c.set("fx", std::to_string(p.fx));
            c.set("fy", std::to_string(p.fy));
            for (const char* k : {"a", "b", "less", "greater"}) c.set(k, 0L);
            sp.push_back(c);
        } else {
            c.set("samples", 1L);
            c.set("separations", 1L);
            c.set("preferred", 0L);
            scaletest::put_size(c, {"", "afactor", p.fx, p.fy, false, false});
            nn.push_back(c);
        }
    }
    write_cases(dir / "nn", nn);
    write_cases(dir / "sp", sp);
    ASSERT_TRUE(run_model(model_path("tests/imgforge/ops/geometry/nnscale_model.py"),
                          (dir / "nn").string() + " " + (dir / "nn.out").string()));
    ASSERT_TRUE(run_model(model_path("tests/imgforge/ops/geometry/spscale_model.py"),
                          (dir / "sp").string() + " " + (dir / "sp.out").string()));
    std::vector<Case> judged = read_cases(dir / "nn.out");
    const std::vector<Case> judged_sp = read_cases(dir / "sp.out");
    // Merged so that the loop below can look a page up without knowing which model judged it.
    judged.insert(judged.end(), judged_sp.begin(), judged_sp.end());
    for (const Page& p : pages) {
        SCOPED_TRACE(p.what);
        const Case* c = nullptr;
        for (const Case& k : judged)
            if (k.name() == p.what) c = &k;
        ASSERT_NE(c, nullptr);
        const Args args = with(afactor(p.fx, p.fy), {"near:"});
        // A separate start, because run reports the output but not which scaler's state was handed
        // back.
        EXPECT_EQ(start({hs(*p.h)}, args).state_name, p.state);
        const Outcome o = run(Op("scale", args), Input{hs(*p.h), *p.rows}, 64);
        ASSERT_TRUE(o.ok()) << o.message;
        // The expected size comes from the model, so the rounding of the scaled width and height
        // is checked too.
        EXPECT_EQ(long(o.header().dims[0]), c->number("out_w"));
        EXPECT_EQ(long(o.header().dims[1]), c->number("out_h"));
        EXPECT_EQ(first_difference(o.rows(), c->bytes("out")), "");
        EXPECT_TRUE(o.outputs[0].ended);
    }
}

TEST_F(Scale, AllocationWalk) {
    QEngGenericHeader g8 = raster(8, 1, 30, 20), g16 = raster(16, 1, 30, 20);
    // 30 by 20 pixels take 600 bytes at 8 bits and 1200 at 16.
    const Bytes in8 = scaletest::random_bytes(600, 1), in16 = scaletest::random_bytes(1200, 2);
    // With "near:", the 8-bit image leads to nnscale and the 16-bit one to spscale, so allocation
    // failures are walked through both real scalers.
    for (auto* c : {&g8, &g16}) {
        SCOPED_TRACE(c->bitsPerSample[0]);
        const Walk w = walk_allocations(Op("scale", with(afactor(0.6, 1.7), {"near:"})),
                                        {Input{hs(*c), c == &g8 ? in8 : in16}}, 7);
        EXPECT_TRUE(w.completed);
        // Without this, a walk in which no allocation was ever made to fail would also pass.
        EXPECT_GT(w.failed, 0);
    }
}

}  // namespace
