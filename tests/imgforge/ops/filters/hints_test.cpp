// hints: dictionaries against texts written from the dictionary rules, hint planes against
// a NumPy model (hints_model.py), the inner operations it runs (the contract of "fill" kept
// by a stand-in that records what it is given), and its refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "../../flow/standins.h"
#include "optest.h"
#include "qeng_hdr.h"
#include "qeng_tags.h"

namespace {

using optest::Bytes;
using optest::Outcome;

// Runs the hints operation on small seeded images and checks the two things it can change: the
// rows and the dictionary kept in the header. Plane builds an input, Steps lists the plane edits
// expected of a case, and modelled() hands both to the Python model, whose rows are the wanted
// ones; dictionary_of() reads the text back from a copied output header. The last test registers
// its own "fill", which adds each call it gets to the shared list fill_calls(), so that list is
// cleared before a run and read after it.
class Hints : public optest::EngineTest {
protected:
    void TearDown() override {
        QEngReleaseTagDefinitions();
        optest::EngineTest::TearDown();
    }
};

// Adds double quotes and escapes nothing inside. Wanted dictionaries go through it because the
// operation stores them quoted, even where the input text was bare, as in "set without a plane".
std::string q(const std::string& t) { return "\"" + t + "\""; }

// A grey image of width x lines, with an 8-bit hint plane whose value at (x, y) is
// values[(x + y) % n] when values are given, and its dictionary text (stored as given).
struct Plane {
    QEngGenericHeader h{};
    Bytes rows;
    unsigned width, lines;
    Plane(unsigned w, unsigned l, std::vector<unsigned char> values, const char* dictionary, unsigned seed = 1)
        : width(w), lines(l) {
        const bool omega = !values.empty();
        // raster() is asked for two channels when there is a plane. The part counts below split
        // them into one image part and one extra part, and the byte counts are filled in only
        // after that split.
        h = optest::raster(8, omega ? 2 : 1, w, l);
        h.imageParts = 1;
        h.extraParts = omega ? 1 : 0;
        EXPECT_GE(QEngHeaderFillInBytes(optest::hs(h)), 0);
        if (dictionary != nullptr) h.rest = QEHdrSetHeaderParam(h.rest, "QLBHints", "dictionary", dictionary);
        // A fixed seed gives the same grey bytes on every run. The hint values draw nothing from
        // the generator, so the grey bytes are also the same with and without a plane.
        std::mt19937 g(seed);
        for (unsigned y = 0; y < l; ++y) {
            for (unsigned x = 0; x < w; ++x) rows.push_back(static_cast<unsigned char>(g()));
            for (unsigned x = 0; omega && x < w; ++x) rows.push_back(values[(x + y) % values.size()]);
        }
    }
    ~Plane() { QEHdrFree(h.rest); }
    // A copy would hold the same h.rest, and both destructors would free it.
    Plane(const Plane&) = delete;
    Plane& operator=(const Plane&) = delete;
    optest::Input input() { return optest::Input{optest::hs(h), rows}; }
};

std::string dictionary_of(const optest::Output& o) {
    const char* d = o.copy ? QEHdrGetHeaderParam(o.copy->rest, "QLBHints", "dictionary") : nullptr;
    return d != nullptr ? d : "<none>";
}

optest::RunOptions with_headers() {
    optest::RunOptions o;
    o.copy_headers = true;
    return o;
}

// The plane a case's steps make, from the model.
struct Steps {
    // All arguments have defaults, so {} means the plane is left as it is, and {{"fill"}, 2} means
    // one fill with 2.
    Steps(std::vector<std::string> s = {}, int f = 0, int a = 0, std::vector<long> o = {}, std::vector<long> n = {})
        : steps(std::move(s)), fill(f), assign(a), old_values(std::move(o)), new_values(std::move(n)) {}
    std::vector<std::string> steps;
    // fill is the value written by a "fill" step, assign the value a "new" plane starts with.
    // Setting 5 in a window of an image without a plane is therefore "new" with 0, then "fill"
    // with 5.
    int fill, assign;
    // The lists pair up by position for a "map" step: {3, 7, 9} and {1, 2, 0} turn 3 into 1, 7
    // into 2 and 9 into 0.
    std::vector<long> old_values, new_values;
};

Bytes modelled(const Plane& p, const Steps& s, const std::vector<int>& window, const std::string& what) {
    optest::Case c;
    c.set("name", what);
    c.set("width", long(p.width));
    c.set("lines", long(p.lines));
    c.set("image", long(p.width));
    c.set("omega", long(p.h.extraParts));
    std::string steps;
    for (const std::string& w : s.steps) steps += (steps.empty() ? "" : ",") + w;
    c.set("steps", steps);
    c.set("fill", long(s.fill));
    c.set("assign", long(s.assign));
    c.set("old", s.old_values);
    c.set("new", s.new_values);
    if (!window.empty()) c.set("window", std::vector<long>(window.begin(), window.end()));
    c.put("in", p.rows);
    testsupport::TempDir dir;
    optest::write_cases(dir / "in.cases", {c});
    EXPECT_TRUE(optest::run_model(optest::model_path("tests/imgforge/ops/filters/hints_model.py"),
                                  (dir / "in.cases").string() + " " + (dir / "out.cases").string()));
    const std::vector<optest::Case> out = optest::read_cases(dir / "out.cases");
    // An answer that does not hold exactly one case gives empty rows, so the caller's comparison
    // fails instead of this line reading past the end.
    return out.size() == 1 ? out[0].bytes("out") : Bytes{};
}

const char* const two_pages = "[1; Function.Text][2; Function.Picture]";

struct HintsCase {
    const char* what;
    optest::Args args;
    std::vector<unsigned char> plane;  // values the input plane cycles through; none: no plane
    const char* dictionary;            // as stored in the input header
    std::vector<int> window;           // given to hints as "window:wi"
    Steps steps;
    std::string want_dictionary;       // as stored in the output header
};

std::vector<HintsCase> hints_cases() {
    using A = optest::Args;
    // It must be static: the table keeps only c_str() pointers, which are read after this function
    // has returned.
    static const std::string both = q(two_pages);  // the cases point into it
    // The wanted values follow from which page numbers are free. Setting Function.Text where 1 is
    // Function.Picture takes 2; setting Function.Picture as page 4 reuses page 2, which already
    // holds it. Changing Text to LineArt everywhere rewrites only the dictionary, but in a window
    // the pixels outside still need page 1, so the new tag gets page 3 and the window is mapped 1
    // to 3. Stripping in a window keeps the dictionary for the same reason. Compacting numbers
    // pages from 1 and drops the page without tags, whose pixels become 0.
    return {
        {"strip", A().flag("strip:"), {0, 1, 2}, both.c_str(), {}, {{"fill"}, 0}, "<none>"},
        {"strip, hintpreserve", A().flag("strip:").flag("hintpreserve:"), {0, 1, 2}, both.c_str(), {}, {{"fill"}, 0}, both},
        {"strip in a window", A().flag("strip:").ints("window:wi", {2, 1, 5, 3}), {0, 1, 2}, both.c_str(), {2, 1, 5, 3},
         {{"fill"}, 0}, both},
        {"strip, omegadelete", A().flag("strip:").flag("omegadelete:"), {0, 1, 2}, both.c_str(), {}, {{"delete"}}, "<none>"},
        {"strip without a plane", A().flag("strip:"), {}, both.c_str(), {}, {}, "<none>"},
        {"set without a plane", A().flag("set:").text("hint:s", "[5; Function.Text]"), {}, "[1; Function.Picture]", {},
         {{"new"}, 0, 5}, q("[1; Function.Picture][5; Function.Text]")},
        {"set without a plane, in a window", A().flag("set:").text("hint:s", "[5; Function.Text]").ints("window:wi", {1, 2, 4, 2}),
         {}, "[1; Function.Picture]", {1, 2, 4, 2}, {{"new", "fill"}, 5, 0}, q("[1; Function.Picture][5; Function.Text]")},
        {"set over a taken value", A().flag("set:").text("hint:s", "[1; Function.Text]"), {0, 1}, "[1; Function.Picture]", {},
         {{"fill"}, 2}, q("[1; Function.Picture][2; Function.Text]")},
        {"set of a page present", A().flag("set:").text("hint:s", "[4; Function.Picture]"), {0, 1, 2}, both.c_str(), {},
         {{"fill"}, 2}, both},
        {"remove of an absent tag", A().text("remove:s", "Color.Black"), {0, 1, 2}, both.c_str(), {}, {}, both},
        {"remove into a present page", A().text("remove:s", "Color.Black"), {0, 1, 2},
         "[1; Function.Text Color.Black][2; Function.Text]", {}, {{"map"}, 0, 0, {1}, {2}}, q("[2; Function.Text]")},
        {"change", A().raw(optest::join({{reinterpret_cast<QEngWord>("change:ss"), reinterpret_cast<QEngWord>("Function.Text"),
                                          reinterpret_cast<QEngWord>("Function.LineArt"), 0}})),
         {0, 1, 2}, both.c_str(), {}, {}, q("[1; Function.LineArt][2; Function.Picture]")},
        {"change in a window",
         A().raw(optest::join({{reinterpret_cast<QEngWord>("change:ss"), reinterpret_cast<QEngWord>("Function.Text"),
                                reinterpret_cast<QEngWord>("Function.LineArt"), 0}}))
             .ints("window:wi", {0, 0, 3, 2}),
         {0, 1, 2}, both.c_str(), {0, 0, 3, 2}, {{"map"}, 0, 0, {1}, {3}},
         q("[1; Function.Text][2; Function.Picture][3; Function.LineArt]")},
        {"compact", A().flag("compact:"), {3, 7, 9, 0}, "[3; Function.Text][7; Function.Picture][9;]", {},
         {{"map"}, 0, 0, {3, 7, 9}, {1, 2, 0}}, q("[1; Function.Text][2; Function.Picture]")},
        {"compact of a quoted dictionary", A().flag("compact:"), {0, 4}, "\"[4; Function.Text(1,2) Color.Black]\"", {},
         {{"map"}, 0, 0, {4}, {1}}, q("[1; Function.Text(1,2) Color.Black]")},
        {"replace", A().flag("replace:").text("hint:s", "[1; Function.Graphics]"), {0, 1, 2}, both.c_str(), {}, {},
         q("[1; Function.Graphics][2; Function.Picture]")},
        {"no operation", A(), {0, 1, 2}, both.c_str(), {}, {}, both},
        {"attach", A().texts("attach:#s", {"[1; Function.Text]"}), {0, 1}, nullptr, {}, {}, q("[1; Function.Text]")},
    };
}

TEST_F(Hints, DictionariesAndPlanes) {
    for (const HintsCase& c : hints_cases()) {
        SCOPED_TRACE(c.what);
        Plane p(11, 6, c.plane, c.dictionary);
        const optest::Op op("hints", c.args);
        const Bytes want = modelled(p, c.steps, c.window, c.what);
        optest::expect_feeds(op, {p.input()}, want);
        const Outcome o = optest::run(op, p.input(), 4, with_headers());
        ASSERT_TRUE(o.ok()) << o.message;
        ASSERT_EQ(o.outputs.size(), 1u);
        EXPECT_EQ(dictionary_of(o.outputs[0]), c.want_dictionary);
        // An image that came with a plane loses it only when the steps are exactly "delete". One
        // without a plane gains it only when the first step is "new", whether or not a fill
        // follows.
        const bool plane_after = !c.plane.empty() ? c.steps.steps != std::vector<std::string>{"delete"}
                                                  : !c.steps.steps.empty() && c.steps.steps[0] == "new";
        EXPECT_EQ(o.header().extraParts, plane_after ? 1u : 0u);
    }
}

// Where nothing of the plane changes no inner operation is made: with them all hidden, the
// run still succeeds; strip needs fill.
TEST_F(Hints, InnerOperationsOnlyWhereThePlaneChanges) {
    standin::Hidden hidden({"channel", "fill", "xyzzy"});
    ASSERT_TRUE(hidden.ok());
    Plane p(9, 4, {0, 1, 2}, q(two_pages).c_str());
    const Outcome absent = optest::run(optest::Op("hints", optest::Args().text("remove:s", "Color.Black")), p.input(), 0);
    ASSERT_TRUE(absent.ok()) << absent.message;
    EXPECT_EQ(absent.rows(), p.rows);
    const Outcome strip = optest::run(optest::Op("hints", optest::Args().flag("strip:")), p.input(), 0);
    EXPECT_EQ(strip.init, -1);
    EXPECT_EQ(strip.message, "QEngHints: Error invoking QEngFill");
    // Without a plane, set has to make one first, so the operation it fails on is channel and not
    // fill.
    Plane bare(9, 4, {}, nullptr);
    const Outcome set = optest::run(optest::Op("hints", optest::Args().flag("set:").text("hint:s", "[1; Edge.Yes]")),
                                    bare.input(), 0);
    EXPECT_EQ(set.init, -1);
    EXPECT_EQ(set.message, "QEngHints: Error invoking QEngChannel");
}

TEST_F(Hints, CombineAndExtract) {
    struct CombineCase {
        const char* what;
        optest::Args args;
        std::string want;
        Steps first, second;
    };
    // Both dictionaries use page 1. The primary image keeps its number and the other moves to 2:
    // the first image is primary by default, the second with "primary:i" 1. A hint goes ahead of
    // both and takes page 1, so the first image's 1 becomes 2 and the second's becomes 3.
    const CombineCase cases[] = {
        {"clashing pages", optest::Args().flag("combine:"), q("[1; Function.Text][2; Function.Picture]"), {},
         {{"map"}, 0, 0, {1}, {2}}},
        {"primary 1", optest::Args().flag("combine:").ints("primary:i", {1}), q("[1; Function.Picture][2; Function.Text]"),
         {{"map"}, 0, 0, {1}, {2}}, {}},
        {"with a hint", optest::Args().flag("combine:").text("hint:s", "[1; Color.Black]"),
         q("[1; Color.Black][2; Function.Text][3; Function.Picture]"), {{"map"}, 0, 0, {1}, {2}}, {{"map"}, 0, 0, {1}, {3}}},
    };
    for (const CombineCase& c : cases) {
        SCOPED_TRACE(c.what);
        Plane a(13, 5, {0, 1}, "[1; Function.Text]", 1), b(13, 5, {1, 0, 0}, q("[1; Function.Picture]").c_str(), 2);
        const Bytes want_a = modelled(a, c.first, {}, c.what), want_b = modelled(b, c.second, {}, c.what);
        const optest::Op op("hints", c.args);
        optest::expect_feeds(op, {a.input(), b.input()}, [&](const Outcome& o) {
            ASSERT_EQ(o.outputs.size(), 2u);
            EXPECT_EQ(o.outputs[0].rows, want_a);
            EXPECT_EQ(o.outputs[1].rows, want_b);
        });
        const Outcome o = optest::run(op, {a.input(), b.input()}, 2, with_headers());
        ASSERT_TRUE(o.ok()) << o.message;
        EXPECT_EQ(dictionary_of(o.outputs[0]), c.want);
        EXPECT_EQ(dictionary_of(o.outputs[1]), c.want);
    }
    // Fewer names than images: only the first image's dictionary is written.
    testsupport::TempDir dir;
    const std::string first = (dir / "first.txt").string();
    Plane a(6, 3, {0, 3}, "[3; Function.Text]"), b(6, 3, {0, 1}, "[1; Function.Picture]");
    const Outcome o = optest::run(optest::Op("hints", optest::Args().flag("compact:").texts("extract:#s", {first})),
                                  {a.input(), b.input()}, 0);
    ASSERT_TRUE(o.ok()) << o.message;
    std::ifstream f(first);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "[1; Function.Text]");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

// The two walks cover different inner work: compacting remaps an existing plane, while setting in
// a window of a bare image makes a plane and then fills part of it.
TEST_F(Hints, EveryAllocationFailure) {
    Plane p(17, 9, {3, 7, 9, 0}, "[3; Function.Text][7; Function.Picture][9;]");
    optest::walk_allocations(optest::Op("hints", optest::Args().flag("compact:")), {p.input()}, 7);
    Plane bare(17, 9, {}, nullptr);
    optest::walk_allocations(
        optest::Op("hints", optest::Args().flag("set:").text("hint:s", "[1; Edge.Yes]").ints("window:wi", {1, 1, 3, 3})),
        {bare.input()}, 7);
}

TEST_F(Hints, Refusals) {
    Plane p(8, 2, {0, 1}, q(two_pages).c_str());
    struct Refusal {
        const char* what;
        optest::Args args;
        std::size_t inputs;
        const char* message;
    };
    // With two images the valid primary indexes are 0 and 1, so 2 is the first one past them, and
    // -1 gets the same message.
    const Refusal refusals[] = {
        {"two operations", optest::Args().flag("strip:").flag("compact:"), 1, "QE-02: QEngHints: Only one operation can be given"},
        {"omegadelete in a window", optest::Args().flag("strip:").flag("omegadelete:").ints("window:wi", {0, 0, 1, 1}), 1,
         "QE-02: QEngHints: Omegadelete cannot be used with windows"},
        {"no inputs", optest::Args().flag("compact:"), 0, "QE-04: QEngHints: No input images were given"},
        {"primary past the inputs", optest::Args().flag("combine:").ints("primary:i", {2}), 2,
         "QE-02: QEngHints: Primary image selected is greater than number of images given"},
        {"negative primary", optest::Args().flag("combine:").ints("primary:i", {-1}), 2,
         "QE-02: QEngHints: Primary image selected is greater than number of images given"},
        {"set without a hint", optest::Args().flag("set:"), 1, "QE-09: QEngHints: No hint or dictionary given."},
        {"replace with a bad hint", optest::Args().flag("replace:").text("hint:s", "no pages"), 1,
         "QE-09: QEngHints: Error parsing hint or dictionary."},
        {"combine with a bad hint", optest::Args().flag("combine:").text("hint:s", "]"), 1,
         "QE-09: QEngHints: Error parsing hint or dictionary."},
        {"attach of an empty text", optest::Args().texts("attach:#s", {""}), 1, "QE-09: QEngHints: Error parsing hint or dictionary."},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        std::vector<optest::Input> inputs(r.inputs, p.input());
        const Outcome o = optest::run(optest::Op("hints", r.args), inputs, 0);
        EXPECT_EQ(o.init, -1);
        EXPECT_EQ(o.message, r.message);
    }
}

// ---- The contract hints relies on in "fill": a stand-in that keeps it and records what
// it is given.

struct FillCall {
    std::vector<int> values;
    // Stays empty when the argument was not given, which tells that apart from a window of four
    // zeros; otherwise x, y, width, height.
    std::vector<int> window;
    std::vector<double> fwindow;
};
// The init callback takes only arguments and a state pointer, so the record is kept in one list
// shared by the whole process. A run's calls are those added since the last clear().
std::vector<FillCall>& fill_calls() {
    static std::vector<FillCall> c;
    return c;
}

// base must stay the first member, because the callbacks cast the QEBase pointer to this type.
// QEBase_New() is told only a size and runs no constructor of this type, so the members have to be
// plain data.
struct FillStandin {
    QEBase base;
    QEngHeaderStruct* header;
    std::size_t line_bytes, omega_at;
    int value;
    QEngWin win;
    int y;
};

int fill_line(QEBase* b, unsigned char* in, unsigned char* out) {
    auto& op = *reinterpret_cast<FillStandin*>(b);
    std::memcpy(out, in, op.line_bytes);
    if (op.y >= op.win.y && op.y < op.win.y + op.win.height)
        for (int x = op.win.x; x < op.win.x + op.win.width; ++x) out[op.omega_at + std::size_t(x)] = static_cast<unsigned char>(op.value);
    ++op.y;
    return 1;
}
int fill_destroy(QEBase* b) {
    flowtest::detail::free_header(reinterpret_cast<FillStandin*>(b)->header);
    return 1;
}
// The line count starts again with each image; otherwise the lines of a second image would be
// counted on from the first and miss the window.
int fill_begin(QEBase* b) {
    reinterpret_cast<FillStandin*>(b)->y = 0;
    return 1;
}
int fill_end(QEBase*, int) { return 1; }

int fill_init(QEngArgv argv, QEngState** state) {
    int has_values = 0, n = 0, has_win = 0, has_fwin = 0, has_input = 0;
    int* values = nullptr;
    QEngWin win{};
    QEngFWin fwin{};
    void* input = nullptr;
    const int r = QEngParseArgs(argv, "omegavalues:#i", &has_values, &n, &values, "window:wi", &has_win, &win,
                                "fwindow:wf", &has_fwin, &fwin, "input:h", &has_input, &input, QENG_ARGV_END);
    // The call is recorded before its arguments are judged, so even one that is refused further
    // down shows up in the list.
    FillCall call;
    for (int k = 0; k < n; ++k) call.values.push_back(values[k]);
    qeng_internal_free(values);
    if (has_win) call.window = {win.x, win.y, win.width, win.height};
    if (has_fwin) call.fwindow = {fwin.x, fwin.y, fwin.width, fwin.height};
    fill_calls().push_back(call);
    QEBase* b = nullptr;
    // The state is made even if parsing failed, because the error message below needs a state to
    // be attached to.
    if (QEBase_New(&b, sizeof(FillStandin), "fill") != 1) return 0;
    *state = &b->state;
    auto& op = *reinterpret_cast<FillStandin*>(b);
    b->destroyHook = fill_destroy;
    b->beginImageHook = fill_begin;
    b->endImageHook = fill_end;
    b->workCallback.siso = fill_line;
    QEngHeaderStruct* in = flowtest::detail::first_input(input);
    // The offsets below hold only for one 8-bit hint plane at the end of the line, so anything
    // else is refused. Parts are ordered image, mask, extra, which puts the plane's bit depth at
    // index 1 when there is one image part and no mask.
    if (r != 1 || in == nullptr || in->extraParts != 1 || in->bitsPerSample[in->imageParts + in->maskParts] != 8 ||
        call.values.size() != 1)
        return QEngSetError(*state, -1, "QE-02: fill stand-in: arguments it cannot follow");
    op.header = flowtest::detail::copy_header(in);
    op.line_bytes = flowtest::detail::line_bytes_of(in);
    op.omega_at = op.line_bytes - in->dims[0];
    op.value = call.values[0];
    op.win = has_win ? win : QEngWin{0, 0, int(in->dims[0]), int(in->dims[1])};
    // Fractions are of the image's width and height: {0.5, 0.25, 0.5, 0.5} on 8 by 8 gives {4, 2,
    // 4, 4}. The cast cuts off any remainder, and a fractional window replaces a plain one when
    // both are given.
    if (has_fwin)
        op.win = QEngWin{int(fwin.x * in->dims[0]), int(fwin.y * in->dims[1]), int(fwin.width * in->dims[0]),
                         int(fwin.height * in->dims[1])};
    return QEBase_SISO(b, in, op.header, 0);
}

TEST_F(Hints, FillIsGivenTheValueAndTheWindow) {
    static const char* const fill_args[] = {"omegavalues:#i", "window:wi", "fwindow:wf", "input:h", nullptr};
    static const QEngFuncDesc desc = standin::describe("fill", fill_init, fill_args);
    const QEngFuncDesc* list[] = {&desc, nullptr};
    QEngFuncDescHandle handle = 0;
    ASSERT_EQ(QEngRegisterFuncDescList(list, &handle), 1);
    fill_calls().clear();
    // The argument list carries the address of these numbers, not their values, so they must live
    // as long as the cases do.
    static const double fractions[4] = {0.5, 0.25, 0.5, 0.5};
    struct ContractCase {
        const char* what;
        optest::Args args;
        FillCall want;
        std::vector<int> model_window;
        Steps steps;
    };
    // Function.Graphics is on neither page, so it gets page 3 and the fill is given 3; both strips
    // fill with 0.
    const ContractCase cases[] = {
        {"strip in a window", optest::Args().flag("strip:").ints("window:wi", {2, 1, 5, 3}), {{0}, {2, 1, 5, 3}, {}},
         {2, 1, 5, 3}, {{"fill"}, 0}},
        {"set in a fractional window",
         optest::Args().flag("set:").text("hint:s", "[1; Function.Graphics]").raw(
             {reinterpret_cast<QEngWord>("fwindow:wf"), reinterpret_cast<QEngWord>(fractions), 0}),
         {{3}, {}, {0.5, 0.25, 0.5, 0.5}}, {4, 2, 4, 4}, {{"fill"}, 3}},
        {"strip everywhere", optest::Args().flag("strip:"), {{0}, {}, {}}, {}, {{"fill"}, 0}},
    };
    for (const ContractCase& c : cases) {
        SCOPED_TRACE(c.what);
        Plane p(8, 8, {0, 1, 2}, q(two_pages).c_str());
        fill_calls().clear();
        const Outcome o = optest::run(optest::Op("hints", c.args), p.input(), 3);
        ASSERT_TRUE(o.ok()) << o.message;
        ASSERT_EQ(fill_calls().size(), 1u);
        EXPECT_EQ(fill_calls()[0].values, c.want.values);
        EXPECT_EQ(fill_calls()[0].window, c.want.window);
        EXPECT_EQ(fill_calls()[0].fwindow, c.want.fwindow);
        EXPECT_EQ(o.rows(), modelled(p, c.steps, c.model_window, c.what));
    }
    QEngUnregisterFuncDescList(handle);
}

}  // namespace
