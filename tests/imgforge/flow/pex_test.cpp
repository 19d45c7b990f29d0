// The pipeline executor and the information operation: the graph pex builds from its
// syntax (negative values, prefixes, files beside ":", "-noauto"), its runs giving the
// chain runner's bytes, and info's routing to dump or header with the destination handed
// on, also when a graph converts "fid".
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../codecs/op_runner.h"
#include "flow/graph.h"
#include "flow/qerun.h"
#include "qeng_flowops.h"
#include "testops.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using flowtest::word;

// ---- stand-ins for the writers' dump and header: they record what they were given ----

struct Seen {
    std::string op;
    int kind = -1;
    std::string args;  // "filename=... fd=... fid=..." for those given
    bool ended = false;
};
std::mutex seen_lock;
std::vector<Seen> seen;

struct Recorder {
    QEngState state;
    QEngChunk in;
    QEngChunk* in_list[2];
    QEngChunk* out_list[1];
    std::size_t index;
};

int recorder_process(QEngState* st) {
    auto& op = *reinterpret_cast<Recorder*>(st);
    if (op.in.flags & QENG_CHUNK_LAST) {
        std::lock_guard<std::mutex> hold(seen_lock);
        seen[op.index].ended = true;
    }
    return 1;
}

int recorder_init(const char* name, QEngArgv argv, QEngState** state) {
    if (QEngAllocState(state, sizeof(Recorder)) != 1) return 0;
    auto& op = *reinterpret_cast<Recorder*>(*state);
    op.state.name = name;
    op.state.processPoint = recorder_process;
    op.in_list[0] = &op.in;
    op.state.inChunks = op.in_list;
    op.state.outChunks = op.out_list;
    int has_name = 0, has_fd = 0, has_fid = 0, has_input = 0, fd = 0, fid = 0;
    char* filename = nullptr;
    void* input = nullptr;
    const int parsed = QEngParseArgs(argv, "filename:s", &has_name, &filename, "fd:i", &has_fd, &fd, "fid:i", &has_fid, &fid,
                                     "input:h", &has_input, &input, QENG_ARGV_END);
    Seen s;
    s.op = name;
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    if (has_input && headers != nullptr && headers[0] != nullptr) s.kind = headers[0]->type;
    if (has_name) s.args += std::string("filename=") + (filename != nullptr ? filename : "") + " ";
    if (has_fd) s.args += "fd=" + std::to_string(fd) + " ";
    if (has_fid) s.args += "fid=" + std::to_string(fid) + " ";
    qeng_internal_free(filename);
    std::lock_guard<std::mutex> hold(seen_lock);
    op.index = seen.size();
    seen.push_back(s);
    return parsed == 1 ? 1 : QEngSetError(*state, -1, "QE-02: %s: bad arguments", name);
}

int dump_init(QEngArgv argv, QEngState** state) { return recorder_init("dump", argv, state); }
int header_init(QEngArgv argv, QEngState** state) { return recorder_init("header", argv, state); }

const char* const writer_specs[] = {"filename:s", "fd:i", "fid:i", nullptr};
const QEngFuncDesc* const* standins() {
    static const QEngFuncDesc descs[] = {
        flowtest::detail::describe("dump", dump_init, writer_specs, 1, 0),
        flowtest::detail::describe("header", header_init, writer_specs, 1, 0),
    };
    static const QEngFuncDesc* const list[] = {&descs[0], &descs[1], nullptr};
    return list;
}

std::vector<Seen> take_seen() {
    std::lock_guard<std::mutex> hold(seen_lock);
    std::vector<Seen> s;
    s.swap(seen);
    return s;
}

class PexTest : public optest::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_EQ(QEngRegisterFuncDescList(flowtest::detail::descriptor_list(), &test_ops_), 1);
        ASSERT_EQ(QEngRegisterFuncDescList(standins(), &standins_), 1);
        flowtest::sink_clear();
        take_seen();
    }
    void TearDown() override {
        QEngUnregisterFuncDescList(standins_);
        QEngUnregisterFuncDescList(test_ops_);
        EngineTest::TearDown();
    }
    std::string at(const std::string& name) const { return (dir_.path() / name).string(); }
    testsupport::TempDir dir_;

private:
    QEngFuncDescHandle test_ops_ = 0, standins_ = 0;
};

// The children of the node pex was given, one line each: operation, "auto" when it gets
// automatic formatting, its parameters, and per input the child (by position) and output
// port feeding it.
std::vector<std::string> describe_children(const QFlowNode* parent) {
    std::vector<std::string> lines;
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
            line += std::string(" ") + p->name + "=" + p->value;
        }
        for (std::size_t i = 0; i < c->inputs.size(); ++i) {
            const auto* slot = c->inputs[i].get();
            if (slot == nullptr || slot->end == nullptr || slot->end->upstream == nullptr) continue;
            const QFlowPortEnd* up = slot->end->upstream;
            line += " <" + std::to_string(i) + ":" + index_of(up->node) + "." + std::to_string(up->port);
        }
        lines.push_back(line);
    }
    return lines;
}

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
    EXPECT_EQ(QFlow_DAGAddQEng(g, "holder", "tsplit", nullptr, 0, &holder, 0), 0);
    std::vector<QEngWord> argv = entries;
    argv.insert(argv.end(), {word("qflow:v"), word(g), 0, word("qflow_engine:v"), word(holder), 0, QENG_ARGV_END});
    QEngState* st = nullptr;
    b.init = QEngPex(argv.data(), &st);
    if (st != nullptr) {
        const char* m = QEngGetErrorMsg(st);
        b.message = m != nullptr ? m : "";
        QEngAbsoluteCallEnd(st);
    }
    b.nodes = describe_children(holder);
    QFlow_Delete(g);
    return b;
}

Built build_command(const std::string& command) { return build({word("command:s"), word(command.c_str()), 0}); }

TEST_F(PexTest, SyntaxMakesTheGraph) {
    struct Case {
        const char* command;
        std::vector<std::string> nodes;
    };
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
        ASSERT_EQ(b.nodes.size(), c.nodes.size());
        for (std::size_t i = 0; i < c.nodes.size(); ++i)
            EXPECT_EQ(b.nodes[i].substr(0, b.nodes[i].find(" <")), c.nodes[i]);
    }
    // The links: files after the stage before, outputs after the one piped on.
    const Built linked = build_command("tsource : math -oper max -infile a.int -outfile b.int : tsplit -outfile c.int d.int");
    ASSERT_EQ(linked.init, 1) << linked.message;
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

TEST_F(PexTest, SyntaxRefusals) {
    struct Case {
        const char* command;
        const char* message;
    };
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

TEST_F(PexTest, RunsGiveTheChainRunnersBytes) {
    const std::string model = (testsupport::source_dir() / "tests/imgforge/flow/qerun_model.py").string();
    ASSERT_EQ(testsupport::run(testsupport::python() + " " + model + " make " + dir_.path().string()), 0);
    std::ifstream in(dir_.path() / "cases.txt");
    std::string line;
    int cases = 0;
    while (std::getline(in, line)) {
        const std::string name = line.substr(0, line.find('\t'));
        SCOPED_TRACE(name);
        std::vector<std::string> words = imgforge::flow::split_run_words(line.substr(line.find('\t') + 1));
        for (std::string& w : words)
            if (w.find(".int") != std::string::npos || w.find(".got") != std::string::npos) w = at(w);
        std::vector<char*> ptrs = {const_cast<char*>("qerun")};
        for (std::string& w : words) ptrs.push_back(w.data());
        int n = static_cast<int>(ptrs.size());
        std::vector<QEngWord> argv = {word("argv:iv"), word(&n), word(ptrs.data()), 0,
                                      word("progname:s"), word("qerun"), 0, QENG_ARGV_END};
        QEngState* runner = nullptr;
        ASSERT_EQ(QERun(argv.data(), &runner), 1) << QEngGetErrorMsg(runner);
        int r = 1;
        while (r == 1) r = QEngCallProcess(runner);
        EXPECT_EQ(r, 2);
        EXPECT_EQ(QEngAbsoluteCallEnd(runner), 1);
        const std::string got = at(name + ".got");
        const auto want = testsupport::read_file(got);

        // The writers choose the format by the file's ending.
        for (std::string& w : words)
            if (w == got) w += ".int";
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
    EXPECT_EQ(cases, 4);
}

TEST_F(PexTest, InputsNoStageReadsAreTaken) {
    flowtest::RasterHeader h(8, 4);
    QEngHeaderStruct* headers[] = {h.h, nullptr};
    const std::string command = "tsource -width 8 -lines 3 : tsink -name p -own 1";
    std::vector<QEngWord> argv = {word("command:s"), word(command.c_str()), 0, word("input:h"), word(headers), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    ASSERT_EQ(QEngPex(argv.data(), &st), 1) << QEngGetErrorMsg(st);
    std::vector<unsigned char> rows(8 * 4, 7);
    *st->inChunks[0] = flowtest::chunk_of(rows, 4, QENG_CHUNK_LAST);
    EXPECT_GE(QEngCallProcess(st), 0) << QEngGetErrorMsg(st);
    EXPECT_EQ(QEngAbsoluteCallEnd(st), 1);
    ASSERT_NO_FATAL_FAILURE(flowtest::expect_sink_sum("p", flowtest::pattern_sum(8, 3, 0)));
}

// ---- info ----

struct InfoRun {
    int init = 0;
    std::string message;
};

InfoRun run_info(std::vector<QEngWord> argv, QEngHeaderStruct* header, int headers = 1) {
    QEngHeaderStruct* list[] = {header, header, nullptr};
    list[headers] = nullptr;
    argv.insert(argv.end(), {word("input:h"), word(list), 0, QENG_ARGV_END});
    InfoRun r;
    QEngState* st = nullptr;
    r.init = QEngInfo(argv.data(), &st);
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

TEST_F(PexTest, InfoRoutesToDumpOrHeader) {
    flowtest::RasterHeader raster(8, 2);
    QEngGenericHeader info{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&info));
    info.type = QENG_HDR_TYPE_INFO;
    struct Case {
        const char* what;
        QEngHeaderStruct* header;
        std::vector<QEngWord> args;
        const char* op;
        const char* seen;
    };
    int fd = 3, fid = 9;
    const Case list[] = {
        {"raster, default destination", raster.h, {}, "header", ""},
        {"info header", reinterpret_cast<QEngHeaderStruct*>(&info), {}, "dump", ""},
        {"file name", raster.h, {word("filename:s"), word("my info.txt"), 0}, "header", "filename=my info.txt "},
        {"descriptors", raster.h, {word("fd:i"), word(&fd), 0, word("fid:i"), word(&fid), 0}, "header", "fd=3 fid=9 "},
    };
    for (const Case& c : list) {
        SCOPED_TRACE(c.what);
        const InfoRun r = run_info(c.args, c.header);
        ASSERT_EQ(r.init, 1) << r.message;
        const std::vector<Seen> s = take_seen();
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].op, c.op);
        EXPECT_EQ(s[0].kind, c.header->type);
        EXPECT_EQ(s[0].args, c.seen);
        EXPECT_TRUE(s[0].ended);
    }
    for (int count : {0, 2}) {
        const InfoRun r = run_info({}, raster.h, count);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, "QE-04: Must have one and only one input.");
        EXPECT_TRUE(take_seen().empty());
    }
}

TEST_F(PexTest, GraphParameterFidReachesInfo) {
    // As a node parameter "fid" converts by the descriptor's integer code.
    const std::string command = "tsource -width 8 -lines 3 : info -fid 7";
    std::vector<QEngWord> argv = {word("command:s"), word(command.c_str()), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    ASSERT_EQ(QEngPex(argv.data(), &st), 1) << QEngGetErrorMsg(st);
    EXPECT_EQ(QEngAbsoluteCallEnd(st), 1);
    const std::vector<Seen> s = take_seen();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].op, "header");
    EXPECT_EQ(s[0].args, "fid=7 ");
}

}  // namespace
