// The automatic formatting operation: the decision over tables of input headers, read
// from the graph it builds and from its debug lines; its refusals; and, with the real
// formatting operations, the bytes of the chains it runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "autoformat_util.h"
#include "flow/graph.h"
#include "qeng_messages.h"
#include "testsupport.h"

namespace {

using aftest::In;

// One row is filled by position, so a new field has to go into every row of the table. A null
// qengine or target and an empty args or levels leave that argument out of the call. A row whose
// error is set is checked for its message and for adding no node; its nodes and inserts are not
// compared.
struct DecisionCase {
    const char* what;
    std::vector<In> inputs;
    std::vector<std::string> formats;  // empty: no "formats" argument
    const char* qengine;
    std::vector<std::string> args;
    const char* target;
    // The levels words mix values with names: a value followed by a name belongs to that name, and
    // one without a name stands alone. With "16", "rgb", "4" the rows expect a map of rgb to take
    // 16 and a map of grey to take 4, while "16", "gray" gives an sRGB map no level at all.
    std::vector<std::string> levels;
    // An index into inputs, handed on without a check, so that rows can hold 2 with two inputs, or
    // -1, and expect the refusal.
    int primary;
    // Compared as whole strings in the order the graph holds the nodes, so a row fixes the order
    // of the steps as well as their arguments. A parameter without a value still shows its equals
    // sign, as in "interleave pixel=".
    std::vector<std::string> nodes;    // "<origin input>: <operation> <name>=<value> ..."
    // Only the debug test reads these. They need not pair up with nodes: a pixel input that goes
    // to scanline before a convert has two nodes but a single line, for the convert. The three
    // brackets of a convert line hold the image, mask and omega depths in that order.
    std::vector<std::string> inserts;  // the "Insert: " debug lines
    const char* error;                 // the state's message, or null
};

// The photometry stays at the default of In, grey linear. A row that needs device grey adds
// photo() to the result.
In grey(unsigned depth) { return In{}.parts(1, 0, 0).depth(depth); }
// The single depth is repeated over the three image parts when Headers fills the header, so rgb(8)
// stands for depths 8 8 8.
In rgb(unsigned depth) { return In{}.parts(3, 0, 0).depth(depth).photo(QENG_COLOR_SRGB); }

// Both tests read this table: CaseTable runs the rows, and the debug test matches the child's
// output to them by name. The names therefore have to be unique, since two rows of one name would
// have their Insert lines collected into one list, and a name must stay on one line because the
// output is split at line ends.
const std::vector<DecisionCase>& decision_cases() {
    // Built at the first call and kept for the whole process, so the pointers and strings that the
    // tests borrow from a row stay valid while its nodes are built.
    static const std::vector<DecisionCase> cases = {
        {"no requirement links every input straight through", {grey(12), rgb(8)}, {}, nullptr, {}, nullptr, {}, 0,
         {}, {}, nullptr},
        {"12-bit grey against 8 and 16 rises to 16", {grey(12)}, {"image(8,16)"}, nullptr, {}, nullptr, {}, 0,
         {"0: convert to=16"}, {"Insert: convert [ 16 ][ ][ ]"}, nullptr},
        {"compressed and info inputs pass untouched",
         {grey(12), grey(12).compressed(), grey(12).info()}, {"image(8,16)"}, nullptr, {}, nullptr, {}, 0,
         {"0: convert to=16"}, {"Insert: convert [ 16 ][ ][ ]"}, nullptr},
        {"skipped primary passes to the next input", {grey(12).info(), grey(4)}, {"image(8)"}, nullptr, {},
         nullptr, {}, 0, {"1: convert to=8"}, {"Insert: convert [ 8 ][ ][ ]"}, nullptr},
        {"negated arg with another name given", {grey(8)}, {"arg(!fast) image(16)"}, nullptr, {"quality:i"},
         nullptr, {}, 0, {"0: convert to=16"}, {"Insert: convert [ 16 ][ ][ ]"}, nullptr},
        {"negated arg without names", {grey(8)}, {"arg(!fast) image(16)"}, nullptr, {}, nullptr, {}, 0, {}, {},
         "QE-04: QEngAutoformat: No target colorspace found"},
        {"negated arg with its own name", {grey(8)}, {"arg(!fast) image(16)"}, nullptr, {"fast"}, nullptr, {}, 0,
         {}, {}, "QE-04: QEngAutoformat: No target colorspace found"},
        {"plain arg selects its line", {grey(8)}, {"arg(fast) image(1)", "arg(!fast) image(16)"}, nullptr, {"FAST"}, nullptr,
         {}, 0, {"0: convert to=1"}, {"Insert: convert [ 1 ][ ][ ]"}, nullptr},
        {"lists of 0 delete image and omega parts, reversed",
         {In{}.parts(3, 0, 2).depth(8).photo(QENG_COLOR_SRGB)}, {"image(0) omega(0)"}, nullptr, {}, nullptr, {}, 0,
         {"0: channel command=\"Delete Omega 2\" \"Delete Omega 1\" \"Delete Image 3\" \"Delete Image 2\" \"Delete "
          "Image 1\""},
         {"Insert: channel [ 0 0 0 ][ ][ 0 0 ]"}, nullptr},
        {"mask of 0 takes paper", {In{}.parts(1, 1, 0).depths({8, 1})}, {"mask(0)"}, nullptr, {}, nullptr, {}, 0,
         {"0: paper"}, {"Insert: paper"}, nullptr},
        {"paper after a convert to shared depths", {In{}.parts(2, 1, 1).depths({4, 8, 4, 8})}, {"mask(0) image(8)"},
         nullptr, {}, nullptr, {}, 0, {"0: convert to=8 8 8 8", "0: paper"},
         {"Insert: convert [ 8 8 ][ 8 ][ 8 ]", "Insert: paper"}, nullptr},
        {"pixel interleave alone forces one depth", {In{}.parts(3, 1, 0).depths({8, 8, 8, 1}).photo(QENG_COLOR_SRGB)},
         {"interleave(pixel)"}, nullptr, {}, nullptr, {}, 0, {"0: convert to=8 8 8 8", "0: interleave pixel="},
         {"Insert: convert [ 8 8 8 ][ 8 ][ ]", "Insert: interleave 1"}, nullptr},
        {"pixel input goes to scanline before a convert",
         {In{}.parts(3, 0, 0).depth(8).photo(QENG_COLOR_SRGB).pixel()}, {"image(16) interleave(pixel,scanline)"},
         nullptr, {}, nullptr, {}, 0, {"0: interleave scanline=", "0: convert to=16 16 16"},
         {"Insert: convert [ 16 16 16 ][ ][ ]"}, nullptr},
        {"map target of grey takes the lone levels value",
         {rgb(8)}, {"photometry(map.gray)"}, nullptr, {}, nullptr, {"16", "rgb", "4"}, 0,
         {"0: cspace outspace=\"buildmap\" operator=\"grayLinear\" levels=\"4\"", "0: maps combine="},
         {"Insert: cspace BuildMap.grayLinear", "Insert: maps"}, nullptr},
        {"map target of rgb takes the paired levels value",
         {grey(8)}, {"photometry(buildmap)"}, nullptr, {}, nullptr, {"16", "rgb", "4"}, 0,
         {"0: cspace outspace=\"buildmap\" operator=\"rgbLinear\" levels=\"16\"", "0: maps combine="},
         {"Insert: cspace BuildMap.rgbLinear", "Insert: maps"}, nullptr},
        {"map target without levels", {grey(8)}, {"photometry(BuildMap.sRGB)"}, nullptr, {}, nullptr, {"16", "gray"},
         0, {"0: cspace outspace=\"buildmap\" operator=\"sRGB\"", "0: maps combine="},
         {"Insert: cspace BuildMap.sRGB", "Insert: maps"}, nullptr},
        {"grey class chosen for a grey input", {grey(8).photo(QENG_COLOR_DEVICE_GRAY)},
         {"photometry(sRGB, ClassGray)"}, nullptr, {}, nullptr, {}, 0, {}, {}, nullptr},
        {"class entry chosen for a grey input", {grey(12).photo(QENG_COLOR_DEVICE_GRAY)},
         {"photometry(sRGB) image(8)", "photometry(grayLinear) image(16)"}, nullptr, {}, nullptr, {}, 0,
         {"0: convert to=16", "0: cspace outspace=\"grayLinear\""},
         {"Insert: convert [ 16 ][ ][ ]", "Insert: cspace grayLinear"}, nullptr},
        {"fallback when nothing matches", {grey(8)}, {"photometry(cielab, sRGB)"}, nullptr, {}, nullptr, {}, 0,
         {"0: cspace outspace=\"cielab\""}, {"Insert: cspace cielab"}, nullptr},
        {"RGB target changes a grey primary", {grey(8)}, {"image(8)"}, nullptr, {}, "photometry(rgb)", {}, 0,
         {"0: cspace outspace=\"rgbLinear\""}, {"Insert: cspace rgbLinear"}, nullptr},
        {"RGB target keeps an RGB primary", {rgb(8)}, {"image(8)"}, nullptr, {}, "photometry(rgb)", {}, 0, {}, {},
         nullptr},
        {"target depth raises the first image position", {rgb(8)}, {"image(*)"}, nullptr, {}, "image(16)", {}, 0,
         {"0: convert to=16 8 8"}, {"Insert: convert [ 16 8 8 ][ ][ ]"}, nullptr},
        {"primary sets the colour of the others", {grey(8), rgb(8)}, {"photometry(*) image(8)"}, nullptr, {},
         nullptr, {}, 1, {"0: cspace outspace=\"sRGB\""}, {"Insert: cspace sRGB"}, nullptr},
        {"deepest input sets the wanted depth", {grey(4), grey(12)}, {"image(1-16)"}, nullptr, {}, nullptr, {}, 0,
         {"0: convert to=12"}, {"Insert: convert [ 12 ][ ][ ]"}, nullptr},
        {"padding falls back to the first listed", {grey(8).aligned(4)}, {"padding(0)"}, nullptr, {}, nullptr, {}, 0,
         {"0: pad strip="}, {"Insert: pad 0"}, nullptr},
        {"padding to the primary's alignment", {grey(8).aligned(4), grey(8)}, {"padding(*)"}, nullptr, {}, nullptr,
         {}, 0, {"1: pad align=4"}, {"Insert: pad 4"}, nullptr},
        {"interleave to the primary's", {rgb(8), rgb(8).pixel()}, {"interleave(*)"}, nullptr, {}, nullptr, {}, 0,
         {"1: interleave scanline="}, {"Insert: interleave 0"}, nullptr},
        {"one-part pixel page takes scanline where the lines allow it", {grey(8).pixel()}, {"interleave(*)"},
         nullptr, {}, nullptr, {}, 0, {"0: interleave scanline="}, {"Insert: interleave 0"}, nullptr},
        {"one-part pixel page for a descriptor of any interleave", {grey(8).pixel()}, {}, "median", {}, nullptr, {},
         0, {"0: interleave scanline="}, {"Insert: interleave 0"}, nullptr},
        {"one-part pixel page stays pixel where only pixel is listed", {grey(8).pixel()}, {"interleave(pixel)"},
         nullptr, {}, nullptr, {}, 0, {}, {}, nullptr},
        {"three-part pixel page stays pixel", {rgb(8).pixel()}, {"interleave(*)"}, nullptr, {}, nullptr, {}, 0, {},
         {}, nullptr},
        {"a line for compressed input takes no page", {grey(4)}, {"compression(jpeg)", "image(8) compression(uncompressed)"},
         nullptr, {}, nullptr, {}, 0, {"0: convert to=8"}, {"Insert: convert [ 8 ][ ][ ]"}, nullptr},
        {"a line for compressed input alone leaves no line", {grey(4)}, {"compression(jpeg) image(8)"}, nullptr, {},
         nullptr, {}, 0, {}, {}, "QE-04: QEngAutoformat: No target colorspace found"},
        {"a page becomes pixr last for lines that take pixr only", {grey(8)}, {"type(pixr) image(1) padding(4)"},
         nullptr, {}, nullptr, {}, 0, {"0: convert to=1", "0: pad align=4", "0: pixr"},
         {"Insert: convert [ 1 ][ ][ ]", "Insert: pad 4", "Insert: pixr"}, nullptr},
        {"pixr becomes an internal raster for lines that name no kind", {grey(1).pixr()}, {"image(1)"}, nullptr, {},
         nullptr, {}, 0, {"0: pixr scanline="}, {"Insert: pixr scanline"}, nullptr},
        {"pixr stays where the lines take it", {grey(1).pixr()}, {"type(pixr) image(1)", "image(1)"}, nullptr, {},
         nullptr, {}, 0, {}, {}, nullptr},
        {"pixr that a step converts leaves pixr first and comes back last", {grey(8).pixr()},
         {"type(pixr) image(1)"}, nullptr, {}, nullptr, {}, 0, {"0: pixr scanline=", "0: convert to=1", "0: pixr"},
         {"Insert: pixr scanline", "Insert: convert [ 1 ][ ][ ]", "Insert: pixr"}, nullptr},
        {"type(*) takes pixr", {grey(1).pixr()}, {"type(*) image(1)"}, nullptr, {}, nullptr, {}, 0, {}, {}, nullptr},
        {"descriptor default of an operation", {grey(4)}, {}, "pixel", {}, nullptr, {}, 0, {"0: convert to=8"},
         {"Insert: convert [ 8 ][ ][ ]"}, nullptr},
        {"descriptor's own format lines", {grey(12)}, {}, "convert", {}, nullptr, {}, 0, {}, {}, nullptr},
        {"frame interleave is not made", {grey(8)}, {"interleave(frame)"}, nullptr, {}, nullptr, {}, 0, {}, {},
         "QE-04: QEngAutoFormat: Unsupported target interleave"},
        {"uniform group leaving no line", {In{}.parts(1, 1, 0).depths({8, 1})},
         {"image(8) mask(1) uniform(image+mask) interleave(scanline)"}, nullptr, {}, nullptr, {}, 0, {}, {},
         "QE-04: QEngAutoformat: No target interleave found"},
        {"bad format line", {grey(8)}, {"image(8) image(4)"}, nullptr, {}, nullptr, {}, 0, {}, {},
         "QE-02: QEngAutoFormat: Error parsing format line"},
        {"empty formats", {grey(8)}, {""}, nullptr, {}, nullptr, {}, 0, {}, {}, nullptr},
        {"unknown operation", {grey(8)}, {}, "nosuchop", {}, nullptr, {}, 0, {}, {},
         "QE-10: QEngAutoFormat: Error in reading description of nosuchop."},
        {"target without parenthesis", {grey(8)}, {"image(8)"}, nullptr, {}, "photometry", {}, 0, {}, {},
         "QE-02: autoformat: Malformed target list."},
        {"target item twice", {grey(8)}, {"image(8)"}, nullptr, {}, "image(8) image(16)", {}, 0, {}, {},
         "QE-02: autoformat: Malformed target list."},
        {"no input", {}, {"image(8)"}, nullptr, {}, nullptr, {}, 0, {}, {},
         "QE-04: QEngAutoFormat: No input images were given"},
        {"primary past the inputs", {grey(8), grey(8)}, {"image(8)"}, nullptr, {}, nullptr, {}, 2, {}, {},
         "QE-02: QEngAutoFormat: Primary input 2 is not one of the 2 inputs."},
        {"negative primary", {grey(8)}, {"image(8)"}, nullptr, {}, nullptr, {}, -1, {}, {},
         "QE-02: QEngAutoFormat: Primary input -1 is not one of the 1 inputs."},
        {"more than 36 positions", {In{}.parts(30, 0, 0).depth(8).photo(QENG_COLOR_MULTI_PART),
                                    In{}.parts(1, 0, 10).depth(8).photo(QENG_COLOR_MULTI_PART)},
         {"image(16)"}, nullptr, {}, nullptr, {}, 0, {}, {}, "QE-04: QEngAutoFormat: More than 36 part positions"},
        {"more than 36 target depths", {grey(8)}, {"image(8)"}, nullptr, {},
         "image(8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8,8)", {}, 0, {}, {},
         "QE-04: QEngAutoFormat: More than 36 target depths."},
        {"no part positions", {In{}.parts(0, 0, 0)}, {"image(8)"}, nullptr, {}, nullptr, {}, 0, {}, {},
         "QE-06: QEngAutoformat: Error allocating temp bit buffer"},
    };
    return cases;
}

// Only the presence of the variable counts, not its value. The debug test sets it for its child,
// so an ordinary run of the table asks for no ROW lines.
bool rows_in_debug() { return std::getenv("IMGF_AUTOFORMAT_ROWS") != nullptr; }

// The fixture adds nothing of its own, but its name is part of the filter with which the debug
// test starts its child. Renaming it, or the CaseTable test, means changing that string too.
class AutoFormatDecision : public aftest::FormatTest {};

// For each row the headers, the arguments and the graph are made anew, so no row sees nodes of an
// earlier one. The checks then split three ways: the empty formats row, the refusals, and the rows
// that must build.
TEST_F(AutoFormatDecision, CaseTable) {
    for (const DecisionCase& c : decision_cases()) {
        SCOPED_TRACE(c.what);
        // This has to come before build_nested: the child's output is read in order, and an Insert
        // line is credited to the last ROW line before it.
        if (rows_in_debug()) QEngDebug("ROW %s\n", c.what);
        aftest::Headers headers(c.inputs);
        aftest::Args a;
        a.formats = c.formats;
        // In a row an empty list already means that the argument is left out, so a list of one
        // empty string stands for the argument given with no line in it. The flag makes Argv write
        // the name and the closing 0 with nothing between.
        if (c.formats.size() == 1 && c.formats[0].empty()) a.formats_empty = true;
        a.qengine = c.qengine;
        a.args = c.args;
        a.target = c.target;
        a.levels = c.levels;
        a.primary = c.primary;
        // Asked for in every run, so that the child started for the debug lines passes the same
        // arguments as the plain test does.
        a.debug = true;
        const aftest::Built built = aftest::build_nested(headers, a);
        // The row holds a null error although it is refused, so it has to be caught before the
        // checks below, which would expect it to build. Making a std::string compares the text;
        // two plain char pointers would compare addresses.
        if (c.what == std::string("empty formats")) {
            EXPECT_EQ(built.message, "QE-06: QEngAutoFormat: Error allocating format buffer");
            continue;
        }
        // The message must match in full, with its code and its exact spelling, so a row also
        // tells apart refusals that differ only in the writing of the operation's name.
        if (c.error != nullptr) {
            EXPECT_EQ(built.init, -1);
            EXPECT_EQ(built.message, c.error);
            EXPECT_TRUE(built.nodes.empty()) << "a refusal adds no node";
            continue;
        }
        // ASSERT leaves the whole test, so the rows after a failing one do not run; the
        // SCOPED_TRACE above names the row at fault.
        ASSERT_EQ(built.init, 1) << built.message;
        EXPECT_EQ(built.nodes, c.nodes);
        // The operation reports through this value whether formatting was needed: 1 when it added
        // nodes, 0 when it added none. Built starts it at -1, so a value never written fails for
        // both kinds of row.
        EXPECT_EQ(built.required, c.nodes.empty() ? 0 : 1);
        EXPECT_TRUE(built.outputs_linked) << "every input reaches its output port";
        // With nodes in the graph at least one output comes from a chain, so the straight check is
        // made only for rows that expect none.
        if (c.nodes.empty()) {
            EXPECT_TRUE(built.all_straight) << "unformatted inputs are linked straight through";
        }
    }
}

// Debug output is switched once per process, so the lines come from a child run of the
// table with QE_DEBUG set, each row's behind its "ROW" line.
TEST(AutoFormatDebug, InsertLines) {
    // The two variables stand in front of the command and so apply to the child alone. The
    // redirection puts its standard error into the same captured text as its standard output.
    const std::string cmd = "QE_DEBUG=1 IMGF_AUTOFORMAT_ROWS=1 " +
                            testsupport::self_command("AutoFormatDecision.CaseTable") + " 2>&1";
    std::string out;
    // The child must pass the table itself, so a failing row also fails here, with the child's
    // whole output as the message.
    ASSERT_EQ(testsupport::run(cmd, &out), 0) << out;
    std::map<std::string, std::vector<std::string>> seen;
    std::string row;
    std::istringstream lines(out);
    // rfind with position 0 can match only at the start of the line, so text that merely contains
    // "ROW " or "Insert: " is passed over. "ROW " is 4 characters long, and what follows is the
    // row's name: "ROW bad format line" makes "bad format line" the current row.
    for (std::string l; std::getline(lines, l);) {
        if (l.rfind("ROW ", 0) == 0) row = l.substr(4);
        else if (l.rfind("Insert: ", 0) == 0) seen[row].push_back(l);
    }
    for (const DecisionCase& c : decision_cases()) {
        // Rows that end in a refusal have no Insert lines written down in the table, so whatever
        // the child printed for them is not compared.
        if (c.error != nullptr) continue;
        // Indexing the map makes an empty list for a row that printed no Insert line, which equals
        // the empty inserts of the rows that need no formatting.
        EXPECT_EQ(seen[c.what], c.inserts) << c.what;
    }
    // This line comes from the rows that give "image(8,16)": the two depths fill the Image group
    // and the other groups stay empty. The blank before the line end is part of the text looked
    // for.
    EXPECT_NE(out.find("Format: Arg( ) Photo( ) Image( 8 16 ) Mask( ) Omega( ) Uniform( ) Inter( ) Padding( ) \n"),
              std::string::npos)
        << "selected lines are printed";
    // Printed for the row that names the operation pixel in place of format lines.
    EXPECT_NE(out.find("QEngine: pixel\n"), std::string::npos);
}

// The wanted format is read here from a descriptor file named by path, not from format lines or
// from an operation's name.
TEST_F(AutoFormatDecision, DescriptorFile) {
    testsupport::TempDir dir;
    const std::string path = (dir.path() / "needs16.dot").string();
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the operation opens it.
    std::ofstream(path) << "[needs16]\nbit: 16\ninterleave: scanline\n";
    aftest::Headers headers({grey(8)});
    aftest::Args a;
    // Args keeps the bare pointer, so path has to live until the build is done.
    a.dotfile = path.c_str();
    const aftest::Built built = aftest::build_nested(headers, a);
    ASSERT_EQ(built.init, 1) << built.message;
    // The descriptor also asks for scanline interleave, but grey(8) has that already, so the
    // convert from 8 to 16 bits is the only node.
    EXPECT_EQ(built.nodes, std::vector<std::string>{"0: convert to=16"});

    // The same headers and arguments serve again with only the path changed, so the new result can
    // come from nothing but the file that cannot be opened.
    a.dotfile = "/nonexistent/needs16.dot";
    const aftest::Built missing = aftest::build_nested(headers, a);
    EXPECT_EQ(missing.message, "QE-05: QEngAutoFormat: Error opening given dot file");
}

}  // namespace
