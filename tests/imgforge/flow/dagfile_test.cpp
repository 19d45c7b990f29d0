// Graph files: the standard and compact examples as lxml reads them, save-load-save
// round trips in both forms, each load message, and serials kept unique by compact loads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flow/pdata.h"
#include "flowtest_util.h"
#include "qeng_desc.h"
#include "testsupport.h"
#include "xmltest_util.h"

namespace {

using flowtest::NodeParams;

// The null entry ends the list. The spec names one argument, "gamma", of type f, and that type
// shows up later as SIGNATURE=f or g:f when a graph argument feeds it.
const char* const gamma_specs[] = {"gamma:f", nullptr};

// The graph tests' fixture with one more operation, "gamma", whose double argument lets
// a parameter reference a graph argument.
class DagFileTest : public flowtest::FlowGraphTest {
protected:
    void SetUp() override {
        FlowGraphTest::SetUp();
        // Both the descriptor and the list are static because the registration lasts beyond SetUp,
        // until TearDown gives the handle back. They are built once and registered again for each
        // test.
        static const QEngFuncDesc gamma =
            flowtest::detail::describe("gamma", flowtest::detail::tpass_init, gamma_specs, 1, 1);
        static const QEngFuncDesc* const list[] = {&gamma, nullptr};
        ASSERT_EQ(QEngRegisterFuncDescList(list, &gamma_handle_), 1);
    }
    void TearDown() override {
        // Teardown undoes SetUp in reverse: the extra operation goes first, then whatever the base
        // fixture set up.
        QEngUnregisterFuncDescList(gamma_handle_);
        FlowGraphTest::TearDown();
    }

    // The example graph: graph input 0 -> gamma1 -> graph output 0.
    void make_example(QFlow* g) {
        // A value starting with a percent sign refers to a graph argument, so "%g" makes the graph
        // need an argument g, whose type comes from the parameter it feeds.
        NodeParams p(flowtest::ParamList{{"gamma", "%g"}});
        QFlowNode* n = nullptr;
        // The trailing 1, nullptr, 0 describe one input, fed by port 0 of the graph itself; a null
        // node stands for the graph. That is the first link in the expected listings.
        ASSERT_EQ(QFlow_DAGAddQEng(g, "gamma1", "gamma", p.get(), 0, &n, 1, nullptr, 0), 0);
        // Here the null node is the destination, so output 0 of gamma1 goes to graph output 0,
        // with threshold 1 and no thread break.
        ASSERT_EQ(QFlow_DAGAddLink(g, n, 0, nullptr, 0, 1, 0), 0);
    }

    QEngFuncDescHandle gamma_handle_ = 0;
};

// Flags 0 writes the standard form and 1 the compact one. The result code is handed out through
// the optional pointer, so a caller can also look at a save that failed.
std::string save(QFlow* g, unsigned flags, int* result = nullptr) {
    std::string s;
    QEngIO* out = xmltest::string_out(s);
    const int r = QFlow_DAGSaveEx(g, out, flags);
    // The stream writes into the local string, so it is closed while that string is still alive
    // and before its text is returned.
    out->close(out);
    if (result != nullptr) *result = r;
    return s;
}

// The file after its notice line, which carries the year.
std::string body(const std::string& file) {
    std::size_t at = 0;
    // Each pass moves to just after the next newline. The skipped lines are the XML declaration,
    // the DOCTYPE and the notice, so two saves made in different years still compare equal.
    for (int line = 0; line < 3 && at != std::string::npos; ++line) at = file.find('\n', at) + 1;
    return file.substr(at);
}

// What QFlow_DAGLoad printed.
int load(QFlow* g, const std::string& text, std::string* messages = nullptr) {
    // The capture is always collected, even when the caller wants no messages, because GoogleTest
    // allows one stderr capture at a time and the next load would otherwise abort.
    testing::internal::CaptureStderr();
    const int r = QFlow_DAGLoad(g, text.c_str());
    const std::string m = testing::internal::GetCapturedStderr();
    if (messages != nullptr) *messages = m;
    return r;
}

// The file as the lxml judge prints it, after xmllint has checked it.
std::string judged(const std::string& file) {
    testsupport::TempDir dir;
    const auto name = dir / "graph.xml";
    testsupport::write_file(name, std::vector<unsigned char>(file.begin(), file.end()));
    std::string out;
    // With --noout a well-formed file prints nothing, and 2>&1 brings the complaints into the
    // string shown when the check fails.
    EXPECT_EQ(testsupport::run("xmllint --noout " + name.string() + " 2>&1", &out), 0) << out;
    const std::string script =
        (testsupport::source_dir() / "tests/imgforge/flow/dagfile_lxml.py").string();
    EXPECT_EQ(testsupport::run(testsupport::python() + " " + script + " " + name.string(), &out),
              0);
    return out;
}

TEST_F(DagFileTest, StandardExample) {
    ASSERT_TRUE(testsupport::have_tool("xmllint"));
    make_example(g_);
    // Starting from 1 means the 0 asserted below must have come from the save.
    int r = 1;
    const std::string file = save(g_, 0, &r);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(
        file.substr(0, 75),
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<!DOCTYPE DAG>\n<!--");
    // Links are grouped by source. An end on the graph itself is named by PORT, an end on a node
    // by IDENT with INPUT or OUTPUT. make_example sets no position, so X and Y are the writer's
    // own.
    EXPECT_EQ(judged(file),
              "DAG FORMAT=STANDARD\n"
              " PARAMETERS\n"
              "  ARG LABEL=g SIGNATURE=f\n"
              " NODES\n"
              "  NODE IDENT=gamma1 ENGINE=gamma X=100 Y=40\n"
              "   PARAM NAME=gamma VALUE=%g\n"
              " LINKS\n"
              "  SRC PORT=0\n"
              "   DST IDENT=gamma1 INPUT=0 THRESHOLD=1 THREADBREAK=false\n"
              "  SRC IDENT=gamma1 OUTPUT=0\n"
              "   DST PORT=0 THRESHOLD=1 THREADBREAK=false\n");
    // loading it and saving again gives the same elements and attributes
    QFlow* again = nullptr;
    ASSERT_EQ(QFlow_New(&again), 0);
    EXPECT_EQ(load(again, file), 0);
    // Comparing text rather than the judge's listing also pins the order and layout of the
    // elements.
    EXPECT_EQ(body(save(again, 0)), body(file));
    QFlow_Delete(again);
}

TEST_F(DagFileTest, CompactExample) {
    ASSERT_TRUE(testsupport::have_tool("xmllint"));
    make_example(g_);
    const std::string file = save(g_, 1);
    // The four fields are name, operation, options and serial, the last two as eight hex digits.
    // The judge's listing below shows the same node as 'gamma1' 'gamma' 0 1.
    EXPECT_NE(file.find("ENG=\"Z2FtbWEx====-Z2FtbWE=-00000000-00000001\""), std::string::npos);
    // A compact link reads source serial, output, destination serial, input, threshold, thread
    // break. This one runs from the root, serial 0, to input 0 of serial 1 with threshold 1.
    EXPECT_NE(file.find(">00000000-00000000-00000001-00000000-00000001-00000000<"),
              std::string::npos);
    EXPECT_EQ(judged(file),
              "DAG FORMAT=COMPACT\n"
              " ARG 'g:f'\n"
              " ROOT 0\n"
              " NODE ENG='gamma1' 'gamma' 0 1\n"
              "  PARAM 'gamma' '%g'\n"
              " LINK 0 0 1 0 1 0\n"
              " LINK 1 0 0 0 1 0\n");
}

TEST_F(DagFileTest, SaveLoadSaveKeepsEveryField) {
    // thresholds, a thread break, fan-out, a pass-through, port names, automatic
    // formatting and parameters the writer must escape
    NodeParams gp(flowtest::ParamList{{"gamma", "%g"}});
    QFlowNode* gamma = nullptr;
    ASSERT_EQ(QFlow_DAGAddQEngEx(g_, nullptr, "gamma1", "gamma", gp.get(), QFLOW_OPT_AUTOFORMAT, 0,
                                 &gamma, 1, nullptr, 0),
              0);
    // The value mixes markup characters, both quotes, a CDATA end and a two-byte UTF-8 letter. The
    // empty value and the second "text" check that neither blanks nor repeated names are dropped
    // or merged.
    NodeParams op(flowtest::ParamList{
        {"text", "a&b<c>\"d'e ]]> caf\xc3\xa9"}, {"empty", ""}, {"text", "again"}});
    QFlowNode* odd = nullptr;
    // The operation is not registered, yet adding the node succeeds, so a graph can be built,
    // saved and loaded without knowing its operations.
    ASSERT_EQ(QFlow_DAGAddQEng(g_, "odd one", "unregistered", op.get(), 0, &odd, 0), 0);
    ASSERT_EQ(QFlow_DAGAddLink(g_, gamma, 0, odd, 0, 5, 1), 0);
    // This is the second link from the same output, and its threshold is the largest that fits the
    // eight hex digits of a compact field.
    ASSERT_EQ(QFlow_DAGAddLink(g_, gamma, 0, nullptr, 1, 0xFFFFFFFFu, 0), 0);
    ASSERT_EQ(QFlow_DAGAddLink(g_, odd, 0, nullptr, 0, 2, 0), 0);
    ASSERT_EQ(QFlow_DAGAddLink(g_, nullptr, 1, nullptr, 2, 3, 1), 0);
    ASSERT_EQ(QFlow_DAGSetInputName(g_, nullptr, 0, "in"), 0);
    // The name needs escaping inside an attribute. It is looked up again after loading to tell the
    // two forms apart.
    ASSERT_EQ(QFlow_DAGSetOutputName(g_, gamma, 0, "g<out>"), 0);
    ASSERT_EQ(QFlow_DAGSetInputName(g_, odd, 0, "oin"), 0);
    ASSERT_EQ(QFlow_DAGSetOutputName(g_, nullptr, 0, "result"), 0);

    const std::string standard = save(g_, 0);
    const std::string compact = save(g_, 1);
    // The loop holds pointers so that comparing addresses tells which form is being tested, and
    // with it the flag for saving again.
    for (const std::string* file : {&standard, &compact}) {
        SCOPED_TRACE(file == &standard ? "standard" : "compact");
        QFlow* again = nullptr;
        ASSERT_EQ(QFlow_New(&again), 0);
        std::string messages;
        ASSERT_EQ(load(again, *file, &messages), 0) << messages;
        EXPECT_EQ(body(save(again, file == &standard ? 0 : 1)), body(*file));
        // the standard form carries all the compact one holds
        if (file == &standard) {
            EXPECT_EQ(body(save(again, 1)), body(compact));
        }
        int port = -1;
        EXPECT_EQ(
            QFlow_DAGFindOutput(again, QFlow_DAGGetQEngInst(again, "gamma1"), &port, "g<out>"),
            file == &standard ? 0 : 1);  // the compact form has no port names
        QFlow_Delete(again);
    }
}

TEST_F(DagFileTest, FormatsAndEmptyGraphs) {
    int r = 0;
    save(g_, 0, &r);
    EXPECT_EQ(r, 1);  // no node, not even a root
    // Asking for the root creates it, which is why the same save that returned 1 now succeeds with
    // an empty NODES element.
    ASSERT_NE(QFlow_DAGGetRootInst(g_), nullptr);
    const std::string root_only = save(g_, 0, &r);
    EXPECT_EQ(r, 0);
    EXPECT_NE(root_only.find("<NODES/>"), std::string::npos);
    EXPECT_EQ(root_only.find("<NODE "), std::string::npos);
    EXPECT_EQ(QFlow_DAGSave(g_, nullptr), 1);

    const std::string node = "<NODES><NODE IDENT='a' ENGINE='tpass'/></NODES>";
    // Format names match in either case, and a compact file with neither ROOT nor nodes still
    // loads.
    EXPECT_EQ(load(g_, "<DAG FORMAT='Compact'/>"), 0);
    EXPECT_EQ(load(g_, "<DAG FORMAT='standard'>" + node + "</DAG>"), 0);
    EXPECT_NE(QFlow_DAGGetQEngInst(g_, "a"), nullptr);
    std::string messages;
    // This relies on the load before it having put node "a" into the graph: the unknown format is
    // refused, but only after the old content is gone.
    EXPECT_EQ(load(g_, "<DAG FORMAT='XML'>" + node + "</DAG>", &messages), 1);
    EXPECT_EQ(QFlow_DAGGetQEngInst(g_, "a"), nullptr);  // emptied first
    // Without a FORMAT attribute the file is read as standard, as the accepted NODES element
    // shows.
    EXPECT_EQ(load(g_, "<DAG><PARAM NAME='x' VALUE='1'/>" + node + "</DAG>"),
              0);  // stray PARAM skipped
    EXPECT_EQ(load(g_, "<DAG>", &messages), 1);
    EXPECT_EQ(messages, "Error, line 1: Syntax error\n");
    EXPECT_EQ(QFlow_DAGLoad(g_, nullptr), 1);
}

std::string eng(const char* name, const char* op, unsigned options, unsigned serial) {
    using imgforge::pdata::Value;
    // Each Value holds a text and a number; %s takes the first and %i the second, so the other
    // member is just a filler. The fields follow the ENG layout checked in CompactExample.
    return *imgforge::pdata::encode(
        "%s-%s-%i-%i", {Value{name, 0}, Value{op, 0}, Value{"", options}, Value{"", serial}});
}

// Builds one %i per number, joined by dashes. For example {0, 0, 9, 0, 1, 0} gives a link from the
// root to serial 9.
std::string hexes(std::vector<unsigned> v) {
    std::vector<imgforge::pdata::Value> values;
    std::string tmpl;
    for (unsigned n : v) {
        values.push_back(imgforge::pdata::Value{"", n});
        tmpl += tmpl.empty() ? "%i" : "-%i";
    }
    return *imgforge::pdata::encode(tmpl, values);
}

// The message is the whole expected stderr text, not a part of it, so a second message from the
// same load would fail the case.
struct LoadCase {
    const char* what;
    std::string text;
    const char* message;
};

// This string and compact_head must stay above load_cases: globals in one source file are
// initialised in order, and the table is built from both.
const std::string std_nodes = "<NODES><NODE IDENT='a' ENGINE='tpass'/></NODES>";
// Leaves the DAG element open so that each case can append its faulty element and close it. It
// defines root serial 0 and node "a" with serial 1.
const std::string compact_head =
    "<DAG FORMAT='COMPACT'><ROOT>00000000</ROOT><NODE ENG='" + eng("a", "tpass", 0, 1) + "'/>";
// These are macros because adjacent string literals join at compile time, which puts the prefix
// and the rest into one const char pointer.
#define CB "\n** QFlow_XML_Load:__Internal_DAG_Callback. "
#define CL "\n** QFlow_XML_Load: "

// Most texts are valid up to the one element under test. In "LINK not added" both links decode,
// but the second also targets input 0 of serial 1, which is already taken. "NODE not added" spells
// its message out because it lacks the space CB ends with.
const LoadCase load_cases[] = {
    {"node without operation", "<DAG><NODES><NODE IDENT='a'/></NODES></DAG>",
     CB "QFlow_DAGAddQEng failed.\n"},
    {"node name twice", "<DAG>" + std_nodes + std_nodes + "</DAG>",
     CB "QFlow_DAGAddQEng failed.\n"},
    {"DST outside SRC", "<DAG><LINKS><DST PORT='0'/></LINKS></DAG>",
     CB "pLinkSrc->qflow invalid.\n"},
    {"DST without node or port",
     "<DAG>" + std_nodes + "<LINKS><SRC PORT='0'><DST/></SRC></LINKS></DAG>",
     CB "dest_node_ID invalid and no PORT.\n"},
    {"DST without INPUT",
     "<DAG>" + std_nodes + "<LINKS><SRC PORT='0'><DST IDENT='a'/></SRC></LINKS></DAG>",
     CB "dest_node_INPUT invalid.\n"},
    {"DST of no node",
     "<DAG>" + std_nodes + "<LINKS><SRC PORT='0'><DST IDENT='z' INPUT='0'/></SRC></LINKS></DAG>",
     CB "destInst invalid.\n"},
    {"input linked twice",
     "<DAG>" + std_nodes +
         "<LINKS><SRC PORT='0'><DST IDENT='a' INPUT='0'/><DST IDENT='a' "
         "INPUT='0'/></SRC></LINKS></DAG>",
     CB "QFlow_DAGAddLink failed.\n"},
    {"SRC without node or port", "<DAG><LINKS><SRC IDENT=''/></LINKS></DAG>",
     CB "src_node_ID invalid and no PORT.\n"},
    {"SRC without OUTPUT", "<DAG>" + std_nodes + "<LINKS><SRC IDENT='a'/></LINKS></DAG>",
     CB "src_node_OUTPUT invalid.\n"},
    {"SRC of no node", "<DAG><LINKS><SRC IDENT='z' OUTPUT='0'/></LINKS></DAG>",
     CB "linkSrc.srcInst invalid.\n"},
    {"ROOT without text", "<DAG FORMAT='COMPACT'><ROOT/></DAG>", CL "Malformed ROOT element.\n"},
    {"NODE without ENG", "<DAG FORMAT='COMPACT'><NODE/></DAG>",
     CL "Malformed NODE element, no text.\n"},
    {"NODE undecodable", "<DAG FORMAT='COMPACT'><NODE ENG='YQ==-00000001'/></DAG>",
     CL "Malformed NODE element.\n"},
    {"NODE repeating a serial",
     compact_head + "<NODE ENG='" + eng("b", "tpass", 0, 1) + "'/></DAG>",
     CL "Malformed NODE element.\n"},
    {"NODE with the root's serial",
     compact_head + "<NODE ENG='" + eng("b", "tpass", 0, 0) + "'/></DAG>",
     CL "Malformed NODE element.\n"},
    {"PARAM without text",
     "<DAG FORMAT='COMPACT'><NODE ENG='" + eng("a", "tpass", 0, 1) + "'><PARAM/></NODE></DAG>",
     CL "Malformed PARAM element, no text.\n"},
    {"PARAM undecodable",
     "<DAG FORMAT='COMPACT'><NODE ENG='" + eng("a", "tpass", 0, 1) +
         "'><PARAM>b3du</PARAM></NODE></DAG>",
     CL "Malformed PARAM element.\n"},
    {"NODE not added", "<DAG FORMAT='COMPACT'><NODE ENG='" + eng("a", "", 0, 1) + "'/></DAG>",
     "\n** QFlow_XML_Load:__Internal_DAG_Callback.QFlow_DAGAddQEng failed.\n"},
    {"LINK without text", compact_head + "<LINK/></DAG>", CL "Malformed LINK element, no text.\n"},
    {"LINK undecodable", compact_head + "<LINK>00000000-0</LINK></DAG>",
     CL "Malformed LINK element.\n"},
    {"LINK to no node", compact_head + "<LINK>" + hexes({0, 0, 9, 0, 1, 0}) + "</LINK></DAG>",
     CL "Malformed LINK element.\n"},
    {"LINK not added",
     compact_head + "<LINK>" + hexes({0, 0, 1, 0, 1, 0}) + "</LINK><LINK>" +
         hexes({0, 1, 1, 0, 1, 0}) + "</LINK></DAG>",
     CL "QFlow_DAGAddLink failed.\n"},
};

TEST_F(DagFileTest, EachLoadMessage) {
    for (const auto& c : load_cases) {
        SCOPED_TRACE(c.what);
        std::string messages;
        // All cases share one graph. That works because a load empties it first; otherwise the
        // node "a" left by one case would clash with the next.
        EXPECT_EQ(load(g_, c.text, &messages), 1);
        EXPECT_EQ(messages, c.message);
    }
}

TEST_F(DagFileTest, CompactLoadsKeepSerialsUnique) {
    // A graph whose counter ran past the file's serials, and a file whose root serial is
    // not 0: the loaded root takes it, later nodes come after every serial loaded.
    for (int i = 0; i < 12; ++i) flowtest::add_node(g_, nullptr, "tpass", {});
    ASSERT_EQ(QFlow_DAGEmpty(g_), 0);
    // The serials are deliberately out of order: root 5, "a" 7, "b" 2. The links run root to "a",
    // "a" to "b" with a thread break, and "b" back to the root with threshold 4.
    const std::string file = "<DAG FORMAT='COMPACT'><ROOT>00000005</ROOT><NODE ENG='" +
                             eng("a", "tpass", 0, 7) + "'/><NODE ENG='" + eng("b", "tpass", 0, 2) +
                             "'/><LINK>" + hexes({5, 0, 7, 0, 1, 0}) + "</LINK><LINK>" +
                             hexes({7, 0, 2, 0, 1, 1}) + "</LINK><LINK>" +
                             hexes({2, 0, 5, 0, 4, 0}) + "</LINK></DAG>";
    ASSERT_EQ(load(g_, file), 0);
    const std::string saved = save(g_, 1);
    EXPECT_NE(saved.find("<ROOT>00000005</ROOT>"), std::string::npos);
    QFlowNode* late = nullptr;
    ASSERT_EQ(QFlow_DAGAddQEng(g_, "late", "tpass", nullptr, 0, &late, 0), 0);
    // Emptying and loading did not set the counter back, so the new node's serial lies beyond the
    // twelve made earlier.
    EXPECT_GT(late->serial, 12u);
    ASSERT_EQ(QFlow_DAGAddLink(g_, late, 0, nullptr, 1, 1, 0), 0);

    QFlow* fresh = nullptr;
    ASSERT_EQ(QFlow_New(&fresh), 0);
    ASSERT_EQ(load(fresh, file), 0);
    QFlowNode* l2 = nullptr;
    ASSERT_EQ(QFlow_DAGAddQEng(fresh, "late", "tpass", nullptr, 0, &l2, 0), 0);
    // The serials loaded are 5, 7 and 2, so in a new graph the next one is 7 + 1 = 8.
    EXPECT_EQ(l2->serial, 8u);  // past the largest serial loaded
    ASSERT_EQ(QFlow_DAGAddLink(fresh, l2, 0, nullptr, 1, 1, 0), 0);
    // both graphs describe the same links, whatever the serials
    EXPECT_EQ(body(save(fresh, 0)), body(save(g_, 0)));
    // This file now holds the late node with its high serial, and loading it checks that mixed old
    // and new serials still resolve to the same links.
    const std::string compact = save(g_, 1);
    QFlow_DAGEmpty(fresh);
    ASSERT_EQ(load(fresh, compact), 0);
    EXPECT_EQ(body(save(fresh, 0)), body(save(g_, 0)));
    QFlow_Delete(fresh);
}

// Names made for unnamed nodes of a long operation name stay within the bytes a saved name
// keeps: cut there on saving, two of them would load as one name given twice.
TEST_F(DagFileTest, MadeNamesOfLongOperationsLoadAgain) {
    const std::string operation(300, 'x');
    for (int i = 0; i < 2; ++i) {
        QFlowNode* n = nullptr;
        // A null name makes the graph invent one. Both nodes share the 300-character operation, so
        // their names must differ within the part that is saved.
        ASSERT_EQ(QFlow_DAGAddQEng(g_, nullptr, operation.c_str(), nullptr, 0, &n, 0), 0);
    }
    // Both forms are tried, since each stores the name in its own way: IDENT in one, the first ENG
    // field in the other.
    for (unsigned flags : {0u, 1u}) {
        const std::string file = save(g_, flags);
        QFlow* again = nullptr;
        ASSERT_EQ(QFlow_New(&again), 0);
        EXPECT_EQ(load(again, file), 0) << "flags " << flags;
        EXPECT_EQ(body(save(again, flags)), body(file)) << "flags " << flags;
        QFlow_Delete(again);
    }
}

}  // namespace
