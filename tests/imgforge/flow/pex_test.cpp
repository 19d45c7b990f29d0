// The pipeline executor and the information operation: the graph pex builds from its
// syntax (negative values, prefixes, files beside ":", "-noauto"), its runs giving the
// chain runner's bytes, and info's routing to the real dump or header with the destination
// handed on, also when a graph converts "fid".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../codecs/op_runner.h"
#include "optest.h"
#include "flow/graph.h"
#include "flow/qerun.h"
#include "qeng_flowops.h"
#include "testops.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using flowtest::word;

// Keeps the flowtest operations registered with the engine for the length of one test, so that
// commands such as "tsource : tpass" can name them beside the real operations. The handle taken in
// SetUp is what TearDown gives back, and each test gets its own temporary directory, where at()
// places the files it names.
class PexTest : public optest::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_EQ(QEngRegisterFuncDescList(flowtest::detail::descriptor_list(), &test_ops_), 1);
        // The sink's record lives outside the fixture, so a sum left by an earlier test could
        // otherwise answer for this one.
        flowtest::sink_clear();
    }
    void TearDown() override {
        // Undoes SetUp in reverse: the descriptors go while the base class's engine set-up still
        // stands.
        QEngUnregisterFuncDescList(test_ops_);
        EngineTest::TearDown();
    }
    std::string at(const std::string& name) const { return (dir_.path() / name).string(); }
    testsupport::TempDir dir_;

private:
    QEngFuncDescHandle test_ops_ = 0;
};

// The children of the node pex was given, one line each: operation, "auto" when it gets
// automatic formatting, its parameters, and per input the child (by position) and output
// port feeding it.
std::vector<std::string> describe_children(const QFlowNode* parent) {
    std::vector<std::string> lines;
    // Nodes are named by their position among the children, since pointers differ from run to run.
    // The parent itself and a node found nowhere get words of their own, so a wrong link shows up
    // in the compared text.
    auto index_of = [&](const QFlowNode* n) {
        for (std::size_t i = 0; i < parent->children.size(); ++i)
            if (parent->children[i] == n) return std::to_string(i);
        return std::string(n == parent ? "parent" : "?");
    };
    for (const QFlowNode* c : parent->children) {
        std::string line = c->operation;
        if (c->options & QFLOW_OPT_AUTOFORMAT) line += " auto";
        for (int i = 0; i < QFParams_GetCount(&c->params); ++i) {
            const QFParamPair* p = QFParams_Get(&c->params, i);
            // The value is appended as stored, so a switch without a value ends in a bare equals
            // sign, as in "zero=".
            line += std::string(" ") + p->name + "=" + p->value;
        }
        for (std::size_t i = 0; i < c->inputs.size(); ++i) {
            const auto* slot = c->inputs[i].get();
            // An unlinked input is left out, but the ones after it keep their own number because i
            // still counts it.
            if (slot == nullptr || slot->end == nullptr || slot->end->upstream == nullptr) continue;
            const QFlowPortEnd* up = slot->end->upstream;
            // Reads as input, child, port: " <1:2.0" says that input 1 is fed by port 0 of child
            // 2.
            line += " <" + std::to_string(i) + ":" + index_of(up->node) + "." + std::to_string(up->port);
        }
        lines.push_back(line);
    }
    return lines;
}

// Holds copies only, because the engine state and the graph are both gone by the time a test looks
// at the result.
struct Built {
    int init = 0;
    std::string message;
    std::vector<std::string> nodes;
};

// pex nested in a graph of ours, under a node that is never run.
Built build(const std::vector<QEngWord>& entries) {
    Built b;
    QFlow* g = nullptr;
    EXPECT_EQ(QFlow_New(&g), 0);
    QFlowNode* holder = nullptr;
    // The holder gets no inputs and serves only as the parent under which pex places its nodes;
    // describe_children later walks its children.
    EXPECT_EQ(QFlow_DAGAddQEng(g, "holder", "tsplit", nullptr, 0, &holder, 0), 0);
    std::vector<QEngWord> argv = entries;
    // Hands pex the graph and the parent node to build in, then closes the argument list, so
    // callers pass only their own entries without an end mark.
    argv.insert(argv.end(), {word("qflow:v"), word(g), 0, word("qflow_engine:v"), word(holder), 0, QENG_ARGV_END});
    QEngState* st = nullptr;
    b.init = QEngPex(argv.data(), &st);
    // A refused init can still leave a state carrying the error text, so this depends on the
    // pointer and not on b.init. The message is copied before the state that owns it is ended.
    if (st != nullptr) {
        const char* m = QEngGetErrorMsg(st);
        b.message = m != nullptr ? m : "";
        QEngAbsoluteCallEnd(st);
    }
    // The nodes belong to the graph and are still there after pex's state has ended, but they must
    // be described before QFlow_Delete.
    b.nodes = describe_children(holder);
    QFlow_Delete(g);
    return b;
}

// The argument list holds a bare pointer into the command, which is enough because build finishes
// with it before the caller's string goes away.
Built build_command(const std::string& command) { return build({word("command:s"), word(command.c_str()), 0}); }

// First compares operations and parameters over a table of commands, then the links of one longer
// pipeline, and last the list form of the arguments.
TEST_F(PexTest, SyntaxMakesTheGraph) {
    struct Case {
        const char* command;
        std::vector<std::string> nodes;
    };
    // The cases cover values without a name (convert's go to "to"), a name cut short ("-oper",
    // "-by"), a name in capitals ("-ZERO"), and "-5" and a lone "-" taken as values although they
    // start like names. "-noauto" inside a stage takes "auto" from that stage alone.
    const Case list[] = {
        {"convert 16 8", {"convert auto to=16 8"}},
        {"math -oper add -offset -5 -scale - -infile a.int b.int",
         {"math auto operator=add offset=-5 scale=-", "readimage filename=\"a.int\"", "readimage filename=\"b.int\""}},
        // An exact name wins over the longer one it starts.
        {"ccitt -g3", {"ccitt auto g3="}},
        {"pad -by 4 -ZERO", {"pad auto bytes=4 zero="}},
        {"convert -to 16 -infile a.int -outfile b.int c.int : pad -noauto -bytes 4 -outfile d.int",
         {"convert auto to=16", "readimage filename=\"a.int\"", "writeimage filename=\"b.int\"",
          "writeimage filename=\"c.int\"", "pad bytes=4", "writeimage filename=\"d.int\""}},
        {"tsource : tsplit -outfile x.int : tpass", {"tsource auto", "tsplit auto", "writeimage filename=\"x.int\"", "tpass auto"}},
    };
    for (const Case& c : list) {
        SCOPED_TRACE(c.command);
        const Built b = build_command(c.command);
        ASSERT_EQ(b.init, 1) << b.message;
        // Must stop the test on a mismatch, since the loop below indexes b.nodes by the expected
        // count.
        ASSERT_EQ(b.nodes.size(), c.nodes.size());
        // The links are cut off at the first " <"; without one, find gives npos and substr keeps
        // the whole line.
        for (std::size_t i = 0; i < c.nodes.size(); ++i)
            EXPECT_EQ(b.nodes[i].substr(0, b.nodes[i].find(" <")), c.nodes[i]);
    }
    // The links: files after the stage before, outputs after the one piped on.
    const Built linked = build_command("tsource : math -oper max -infile a.int -outfile b.int : tsplit -outfile c.int d.int");
    ASSERT_EQ(linked.init, 1) << linked.message;
    // Children stand in the order of the command, so a file node follows its stage. math (1) reads
    // tsource (0) on input 0 and a.int (2) on input 1. Its port 0 is piped on to tsplit, which
    // leaves port 1 for b.int, while tsplit is the last stage and writes its ports 0 and 1 to
    // c.int and d.int.
    const std::vector<std::string> want = {"tsource auto",
                                           "math auto operator=max <0:0.0 <1:2.0",
                                           "readimage filename=\"a.int\"",
                                           "writeimage filename=\"b.int\" <0:1.1",
                                           "tsplit auto <0:1.0",
                                           "writeimage filename=\"c.int\" <0:4.0",
                                           "writeimage filename=\"d.int\" <0:4.1"};
    EXPECT_EQ(linked.nodes, want);

    // Words given as a list keep their blanks, quoted for the node's parameter reader; the
    // global switch takes every stage's formatting away.
    const char* words[] = {"channel", "-command", "Swap Image 1 Image 3", ":", "pad", "-bytes", "4"};
    const Built listed = build({word("args:#s"), word(words[0]), word(words[1]), word(words[2]), word(words[3]),
                                word(words[4]), word(words[5]), word(words[6]), 0, 0, word("noauto:"), 0});
    ASSERT_EQ(listed.init, 1) << listed.message;
    ASSERT_EQ(listed.nodes.size(), 2u);
    EXPECT_EQ(listed.nodes[0], "channel command=\"Swap Image 1 Image 3\"");
    EXPECT_EQ(listed.nodes[1], "pad bytes=4 <0:0.0");
}

// Each command must fail in init with -1 and exactly the given text, some of which ends in a line
// break and some not.
TEST_F(PexTest, SyntaxRefusals) {
    struct Case {
        const char* command;
        const char* message;
    };
    // "-b" begins both "bytes" and "bits", whereas "-by" in the test above fits only one. The last
    // case expects a refusal without any text, which build also reports as an empty string.
    const Case list[] = {
        {"pad -b 4", "Ambiguous argument <-b> matches <bytes> and <bits>.\n"},
        {"convert -to 8 -zzz", "Argument not found <-zzz>."},
        {"convert -to 8 : nosuch", "QE-10: Error retrieving QEngine function description<nosuch>."},
        {"tsplit 5", ""},  // values, but no argument to take them
    };
    for (const Case& c : list) {
        SCOPED_TRACE(c.command);
        const Built b = build_command(c.command);
        EXPECT_EQ(b.init, -1);
        EXPECT_EQ(b.message, c.message);
    }
}

// Runs every command of the generated case list twice, through QERun and then through pex, and
// compares the two output files byte by byte.
TEST_F(PexTest, RunsGiveTheChainRunnersBytes) {
    const std::string model = (testsupport::source_dir() / "tests/imgforge/flow/qerun_model.py").string();
    ASSERT_EQ(testsupport::run(testsupport::python() + " " + model + " make " + dir_.path().string()), 0);
    int cases = 0;
    for (const optest::Case& c : optest::read_cases(dir_ / "cases")) {
        const std::string& name = c.name();
        SCOPED_TRACE(name);
        std::vector<std::string> words = imgforge::flow::split_run_words(c.at("command"));
        // The commands name their files without a directory, so words containing ".int" or ".got"
        // are moved into the temporary one; the rest stay as they are.
        for (std::string& w : words)
            if (w.find(".int") != std::string::npos || w.find(".got") != std::string::npos) w = at(w);
        // Laid out like a main() argument vector with the program name first. The pointers lead
        // into the strings of words, which must therefore stay unchanged until the runner has
        // ended.
        std::vector<char*> ptrs = {const_cast<char*>("qerun")};
        for (std::string& w : words) ptrs.push_back(w.data());
        int n = static_cast<int>(ptrs.size());
        std::vector<QEngWord> argv = {word("argv:iv"), word(&n), word(ptrs.data()), 0,
                                      word("progname:s"), word("qerun"), 0, QENG_ARGV_END};
        QEngState* runner = nullptr;
        ASSERT_EQ(QERun(argv.data(), &runner), 1) << QEngGetErrorMsg(runner);
        int r = 1;
        while (r == 1) r = QEngCallProcess(runner);
        // 1 asks for another call and ends nothing; the loop stops at any other value, and only 2
        // counts as a finished run.
        EXPECT_EQ(r, 2);
        EXPECT_EQ(QEngAbsoluteCallEnd(runner), 1);
        const std::string got = at(name + ".got");
        // Read after the runner has ended and before pex starts, so the expected bytes are fixed
        // first.
        const auto want = testsupport::read_file(got);

        // The writers choose the format by the file's ending.
        for (std::string& w : words)
            if (w == got) w += ".int";
        // The output word now ends in ".got.int", so pex writes a file of its own beside the
        // runner's.
        std::vector<QEngWord> pargv = {word("args:#s")};
        for (std::string& w : words) pargv.push_back(word(w.c_str()));
        pargv.insert(pargv.end(), {0, 0, QENG_ARGV_END});
        QEngState* pex = nullptr;
        // Without inputs the inline run completes inside the init.
        EXPECT_EQ(QEngPex(pargv.data(), &pex), 1) << QEngGetErrorMsg(pex);
        EXPECT_EQ(QEngAbsoluteCallEnd(pex), 1);
        EXPECT_EQ(testsupport::read_file(got + ".int"), want);
        ++cases;
    }
    // An empty or shortened case list would otherwise let the loop pass without comparing
    // anything.
    EXPECT_EQ(cases, 4);
}

// The first stage makes its own data, so the raster given to pex has no reader; pex must still
// accept its chunk and let the pipeline finish.
TEST_F(PexTest, InputsNoStageReadsAreTaken) {
    flowtest::RasterHeader h(8, 4);
    QEngHeaderStruct* headers[] = {h.h, nullptr};
    const std::string command = "tsource -width 8 -lines 3 : tsink -name p -own 1";
    std::vector<QEngWord> argv = {word("command:s"), word(command.c_str()), 0, word("input:h"), word(headers), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    ASSERT_EQ(QEngPex(argv.data(), &st), 1) << QEngGetErrorMsg(st);
    // Four lines of 8 bytes, the whole input in one chunk marked as the last. The buffer has to
    // outlive the process call that reads it.
    std::vector<unsigned char> rows(8 * 4, 7);
    *st->inChunks[0] = flowtest::chunk_of(rows, 4, QENG_CHUNK_LAST);
    EXPECT_GE(QEngCallProcess(st), 0) << QEngGetErrorMsg(st);
    EXPECT_EQ(QEngAbsoluteCallEnd(st), 1);
    // The sum is that of tsource's 8 by 3 pattern, not of the 8 by 4 input, and is checked after
    // the state has ended.
    ASSERT_NO_FATAL_FAILURE(flowtest::expect_sink_sum("p", flowtest::pattern_sum(8, 3, 0)));
}

// ---- info ----

struct InfoRun {
    int init = 0;
    std::string message;
};

// Runs info once over an 8 by 2 image and returns the init result with the message. The count may
// be 0, 1 or 2: the null written at list[headers] cuts the list there, and 2 passes the same
// header twice.
InfoRun run_info(std::vector<QEngWord> argv, QEngHeaderStruct* header, int headers = 1) {
    QEngHeaderStruct* list[] = {header, header, nullptr};
    list[headers] = nullptr;
    argv.insert(argv.end(), {word("input:h"), word(list), 0, QENG_ARGV_END});
    InfoRun r;
    QEngState* st = nullptr;
    r.init = QEngInfo(argv.data(), &st);
    // Only an accepted init has an input chunk to fill. The 2 rows of 8 bytes are the 16 bytes and
    // 2 lines that header_total expects.
    if (r.init == 1) {
        std::vector<unsigned char> rows(8 * 2, 1);
        *st->inChunks[0] = flowtest::chunk_of(rows, 2, QENG_CHUNK_LAST);
        EXPECT_GE(QEngCallProcess(st), 0);
    }
    const char* m = st != nullptr ? QEngGetErrorMsg(st) : nullptr;
    r.message = m != nullptr ? m : "";
    if (st != nullptr) {
        EXPECT_EQ(QEngAbsoluteCallEnd(st), 1);
    }
    return r;
}

// What header prints at its end for the image run_info feeds.
const char* const header_total = "Total of 1 blob(s) with 16 bytes/2 entry lines\n";
// The dump is recognised by how its text begins, the header listing by how it ends.
const char* const dump_start = "\n\nInfo size: ";

bool ends_with(const std::string& text, const std::string& end) {
    // The size test comes first because the subtraction is unsigned and would wrap for a text
    // shorter than the ending.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}
std::string text_of(const std::vector<unsigned char>& b) { return std::string(b.begin(), b.end()); }

// A file opened for writing whose descriptor a test hands on; the operations leave it open.
struct OpenFile {
    // Must stay declared before fd: members are initialised in this order, and opening fd reads
    // the path after p has been moved into it.
    std::string path;
    int fd = -1;
    explicit OpenFile(std::string p) : path(std::move(p)), fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)) {}
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
    // Reads through the path and not the descriptor, so the text can be checked while the file is
    // still open and without moving its write position.
    std::string text() const { return text_of(testsupport::read_file(path)); }
};

// A raster header must lead to the header listing and an information header to the dump, whether
// the destination is standard output, a named file or a descriptor.
TEST_F(PexTest, InfoRoutesToDumpOrHeader) {
    flowtest::RasterHeader raster(8, 2);
    QEngGenericHeader info{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&info));
    info.type = QENG_HDR_TYPE_INFO;
    QEngHeaderStruct* const info_h = reinterpret_cast<QEngHeaderStruct*>(&info);
    {
        SCOPED_TRACE("raster, default destination");
        testing::internal::CaptureStdout();
        const InfoRun r = run_info({}, raster.h);
        // Pushes out what C stdio still buffers; otherwise the captured text could lack its end,
        // which is the part compared.
        std::fflush(stdout);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(r.init, 1) << r.message;
        EXPECT_TRUE(ends_with(out, header_total)) << out;
    }
    {
        SCOPED_TRACE("info header to a named file: dump");
        // The blank in the name shows that the path reaches the operation in one piece.
        const std::string file = at("my info.txt");
        const InfoRun r = run_info({word("filename:s"), word(file.c_str()), 0}, info_h);
        ASSERT_EQ(r.init, 1) << r.message;
        // rfind with start 0 can match only at the very beginning, so a result of 0 means that the
        // file starts with the dump's text.
        EXPECT_EQ(text_of(testsupport::read_file(file)).rfind(dump_start, 0), 0u);
    }
    {
        SCOPED_TRACE("raster to a named file: header");
        const std::string file = at("my header.txt");
        const InfoRun r = run_info({word("filename:s"), word(file.c_str()), 0}, raster.h);
        ASSERT_EQ(r.init, 1) << r.message;
        const std::string text = text_of(testsupport::read_file(file));
        EXPECT_TRUE(ends_with(text, header_total)) << text;
        EXPECT_NE(text.find("[Raster]"), std::string::npos) << text;
    }
    {
        SCOPED_TRACE("descriptor before handle");
        OpenFile by_fd(at("fd.txt")), by_fid(at("fid.txt")), both_fd(at("both.txt"));
        int fd = by_fd.fd, fid = by_fid.fd, fd2 = both_fd.fd;
        InfoRun r = run_info({word("fid:i"), word(&fid), 0}, raster.h);
        ASSERT_EQ(r.init, 1) << r.message;
        EXPECT_TRUE(ends_with(by_fid.text(), header_total)) << by_fid.text();
        r = run_info({word("fd:i"), word(&fd), 0}, raster.h);
        ASSERT_EQ(r.init, 1) << r.message;
        EXPECT_TRUE(ends_with(by_fd.text(), header_total)) << by_fd.text();
        // Kept so that the next run, given both destinations, can be shown to write to "fd" and to
        // leave the "fid" file as it was.
        const std::string fid_text = by_fid.text();
        r = run_info({word("fd:i"), word(&fd2), 0, word("fid:i"), word(&fid), 0}, info_h);
        ASSERT_EQ(r.init, 1) << r.message;
        EXPECT_EQ(both_fd.text().rfind(dump_start, 0), 0u) << both_fd.text();
        EXPECT_EQ(by_fid.text(), fid_text);
    }
    // No input and two inputs are refused alike, in init and with the same message.
    for (int count : {0, 2}) {
        const InfoRun r = run_info({}, raster.h, count);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, "QE-04: Must have one and only one input.");
    }
}

TEST_F(PexTest, GraphParameterFidReachesInfo) {
    // As a node parameter "fid" converts by the descriptor's integer code.
    OpenFile out(at("fid.txt"));
    // The descriptor travels as decimal text within the command and has to become a number again
    // before info can write to it.
    const std::string command = "tsource -width 8 -lines 3 : info -fid " + std::to_string(out.fd);
    std::vector<QEngWord> argv = {word("command:s"), word(command.c_str()), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    ASSERT_EQ(QEngPex(argv.data(), &st), 1) << QEngGetErrorMsg(st);
    EXPECT_EQ(QEngAbsoluteCallEnd(st), 1);
    // tsource makes 3 lines of 8 bytes, hence 24 bytes. No process call is needed, as a pex
    // without inputs completes its run inside the init.
    EXPECT_TRUE(ends_with(out.text(), "Total of 1 blob(s) with 24 bytes/3 entry lines\n")) << out.text();
}

}  // namespace
