// Node execution driven step by step outside any run (no worker, no scheduler): chains
// giving the right bytes with shape-based and self-chunking operations, buffers
// pre-allocated, wrapped, fanned out and given back, thresholds, the failure messages of
// init, process, binding and end, automatic formatting, root port ends, and statistics.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "flow/buffers.h"
#include "flow/exec.h"
#include "flow/graph.h"
#include "flow/run.h"
#include "flowtest_util.h"
#include "testops.h"

namespace {

using namespace imgforge::flow;
using flowtest::detail::free_header;
using flowtest::detail::make_raster;

// ---- Operations of this file's own ----

// A self-chunking operation with up to two inputs and two outputs; what it does is chosen
// by its descriptor's name.
struct LocalOp {
    // Must stay the first member: local() casts the engine's state pointer straight to LocalOp.
    QEngState state;
    QEngChunk ins[2];
    QEngChunk outs[2];
    // Two entries and a terminating null, since the lists are handed over without a count of their
    // own.
    QEngChunk* in_list[3];
    QEngChunk* out_list[3];
    // Freed by local_end unless borrowed. A header may also wait here before its output is
    // described, as "tlate" does with entry 1.
    QEngHeaderStruct* headers[3];
    int out_flags[2];
    // The memory that chunks point into. The next process call may write it again, so a chunk has
    // to be released before the operation is served once more.
    unsigned char data[16];
    int calls;
    // The call on which "tminus" marks its chunk as the last.
    int limit;
    int inputs;
    bool borrowed;  // the headers are the caller's
};

// Valid only for states made by make_local, which allocates room for the whole LocalOp.
LocalOp& local(QEngState* s) { return *reinterpret_cast<LocalOp*>(s); }

// Headers go first, because they are reached through the state that the last line frees. Borrowed
// ones belong to an input or to the test and are left alone.
int local_end(QEngState* s) {
    LocalOp& op = local(s);
    if (!op.borrowed)
        for (auto*& h : op.headers) free_header(h);
    return QEngFreeState(s);
}

// Allocates the state and wires its lists to the members. Headers, calls, limit and the borrowed
// mark are not set here, so the operations rely on the state memory arriving zeroed. On null there
// is no state to attach a message to, and the init points just return 0.
LocalOp* make_local(QEngState** state, const char* name, int inputs, int outputs) {
    if (QEngAllocState(state, sizeof(LocalOp)) != 1) return nullptr;
    LocalOp& op = local(*state);
    // Only the pointer is kept, so the name must outlive the state; the callers pass literals.
    op.state.name = name;
    op.state.endPoint = local_end;
    for (int i = 0; i < 2; ++i) {
        op.in_list[i] = i < inputs ? &op.ins[i] : nullptr;
        op.out_list[i] = i < outputs ? &op.outs[i] : nullptr;
    }
    op.in_list[2] = op.out_list[2] = nullptr;
    op.inputs = inputs;
    op.state.inChunks = op.in_list;
    op.state.outChunks = op.out_list;
    op.state.outHeaders = op.headers;
    op.state.outFlags = op.out_flags;
    op.state.numOutputs = outputs;
    // Fills the memory with 0 to 15, each byte taking its own offset as value.
    for (auto& b : op.data) b = static_cast<unsigned char>(&b - op.data);
    return &op;
}

// The caller owns the result and gives it up either through free_header or by placing it in an
// operation's headers.
QEngHeaderStruct* raster(int width, int lines) { return make_raster(width, lines); }

// "tdual": 16 bytes on each of two outputs per call, the last after three calls.
int dual_process(QEngState* s) {
    LocalOp& op = local(s);
    ++op.calls;
    for (int u = 0; u < 2; ++u) {
        op.outs[u] = QEngChunk{};
        // Both outputs show the same 16 bytes, so neither may be written through by a consumer.
        op.outs[u].data = op.data;
        op.outs[u].bytes = 16;
        op.outs[u].lines = 1;
        op.outs[u].flags = op.calls >= 3 ? QENG_CHUNK_LAST : 0;
    }
    return 1;
}
int dual_init(QEngArgv, QEngState** state) {
    LocalOp* op = make_local(state, "tdual", 0, 2);
    if (!op) return 0;
    op->state.processPoint = dual_process;
    // Three lines of 16 bytes on each output, matching the three calls after which the last chunk
    // is marked.
    op->headers[0] = raster(16, 3);
    op->headers[1] = raster(16, 3);
    return 1;
}

// "tminus": a source that answers -1 from every process call while producing its lines.
int minus_process(QEngState* s) {
    LocalOp& op = local(s);
    op.outs[0] = QEngChunk{};
    op.outs[0].data = op.data;
    op.outs[0].bytes = 16;
    op.outs[0].lines = 1;
    // With a limit of 4, calls one to three carry no mark and the fourth ends the stream, which
    // agrees with the four lines of the header.
    if (++op.calls >= op.limit) op.outs[0].flags = QENG_CHUNK_LAST;
    // A message is set along with the -1 so that the test can prove it does not reach the graph's
    // error text.
    QEngSetError(s, -1, "QE-09: tminus: not taken over");
    return -1;
}
int minus_init(QEngArgv, QEngState** state) {
    LocalOp* op = make_local(state, "tminus", 0, 1);
    if (!op) return 0;
    op->state.processPoint = minus_process;
    op->limit = 4;
    op->headers[0] = raster(16, 4);
    return 1;
}

// "autoformat" stand-in: every input passed through to the output of the same number.
int format_process(QEngState* s) {
    LocalOp& op = local(s);
    for (int i = 0; i < op.inputs; ++i) {
        op.outs[i] = QEngChunk{};
        // Skips an input that brought nothing. A chunk with flags but no data still goes through,
        // or a bare end-of-stream mark would be lost.
        if (!op.ins[i].data && !op.ins[i].flags) continue;
        op.outs[i] = op.ins[i];
        // The output describes the memory alone and does not repeat the buffer reference the input
        // chunk carries.
        op.outs[i].bufferRef = 0;
    }
    return 1;
}
struct FormatSeen {
    std::string qengine, args;
    int inits = 0;
};
FormatSeen& format_seen() {
    static FormatSeen f;
    return f;
}
// Collects the arguments for the tests and builds one output for each input header. The parse
// result is checked only at the end, because the error message needs a state to be attached to.
int format_init(QEngArgv argv, QEngState** state) {
    int has_input = 0;
    void* input = nullptr;
    char* qengine = nullptr;
    char* args = nullptr;
    const int parsed = QEngParseArgs(argv, "qengine:s", nullptr, &qengine, "args:s", nullptr, &args,
                                     "input:h", &has_input, &input, QENG_ARGV_END);
    format_seen().qengine = qengine ? qengine : "";
    format_seen().args = args ? args : "";
    format_seen().inits += 1;
    // The strings were handed to this function by the parser and have been copied into the record
    // above, so they are released here on every path.
    qeng_internal_free(qengine);
    qeng_internal_free(args);
    // The input argument is a null-terminated array of header pointers. At most two are counted,
    // the number of slots a LocalOp has.
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    int n = 0;
    while (headers && n < 2 && headers[n]) ++n;
    LocalOp* op = make_local(state, "autoformat", n, n);
    if (!op) return 0;
    op->state.processPoint = format_process;
    // The outputs reuse the headers of the inputs, so ending this state must not free them.
    op->borrowed = true;
    for (int i = 0; i < n; ++i) op->headers[i] = headers[i];
    return parsed == 1 && n > 0 ? 1 : QEngSetError(*state, -1, "QE-02: autoformat: bad arguments");
}

// "thdr": one empty last chunk under the header given as the pointer "hdr".
int hdr_process(QEngState* s) {
    LocalOp& op = local(s);
    op.outs[0] = QEngChunk{};
    op.outs[0].flags = QENG_CHUNK_LAST;
    return 1;
}
int hdr_init(QEngArgv argv, QEngState** state) {
    void* h = nullptr;
    const int parsed = QEngParseArgs(argv, "hdr:v", nullptr, &h, QENG_ARGV_END);
    LocalOp* op = make_local(state, "thdr", 0, 1);
    if (!op) return 0;
    op->state.processPoint = hdr_process;
    // The header lives in the test that passes the pointer, so it has to outlive this state.
    op->borrowed = true;
    op->headers[0] = static_cast<QEngHeaderStruct*>(h);
    return parsed == 1 && h ? 1 : QEngSetError(*state, -1, "QE-02: thdr: no header");
}

// "tskip": passes each input chunk on without its first line, by pointing into the input.
int skip_process(QEngState* s) {
    LocalOp& op = local(s);
    op.outs[0] = QEngChunk{};
    const QEngChunk& in = op.ins[0];
    if (!in.data && !in.flags) return 1;
    const int line = static_cast<int>(op.headers[0]->bytesPerLine[0]);
    // Taken over before the line count is looked at: a last chunk of a single line yields no data,
    // yet the end of the stream must still be passed on.
    op.outs[0].flags = in.flags & QENG_CHUNK_LAST;
    if (in.lines > 1) {
        op.outs[0].data = in.data + line;
        op.outs[0].bytes = in.bytes - line;
        op.outs[0].lines = in.lines - 1;
        // The start moved forward by a line, so the room behind it shrinks by as much; the old
        // capacity would reach past the buffer's end.
        op.outs[0].capacity = in.capacity - line;
    }
    return 1;
}
int skip_init(QEngArgv argv, QEngState** state) {
    int has_input = 0;
    void* input = nullptr;
    // The result is not looked at: without an input there is no header to copy, and the return
    // below reports that.
    QEngParseArgs(argv, "input:h", &has_input, &input, QENG_ARGV_END);
    QEngHeaderStruct* in = flowtest::detail::first_input(input);
    LocalOp* op = make_local(state, "tskip", 1, 1);
    if (!op) return 0;
    op->state.processPoint = skip_process;
    op->headers[0] = flowtest::detail::copy_header(in);
    return op->headers[0] ? 1 : QEngSetError(*state, -1, "QE-04: tskip: needs an input");
}

// "tplain": an 8 x 8 pattern in chunks of two lines from its own memory, under a header
// that asks for no chunk size.
int plain_process(QEngState* s) {
    LocalOp& op = local(s);
    op.outs[0] = QEngChunk{};
    // After the fourth chunk the operation has nothing more to give and answers with an empty
    // output.
    if (op.calls >= 4) return 1;
    for (std::uint32_t y = 0; y < 2; ++y)
        for (std::uint32_t x = 0; x < 8; ++x)
            op.data[y * 8 + x] =
                flowtest::pattern_byte(x, static_cast<std::uint32_t>(op.calls) * 2 + y, 0);
    ++op.calls;
    op.outs[0].data = op.data;
    op.outs[0].bytes = 16;
    op.outs[0].lines = 2;
    op.outs[0].flags = op.calls == 4 ? QENG_CHUNK_LAST : 0;
    return 1;
}
int plain_init(QEngArgv, QEngState** state) {
    LocalOp* op = make_local(state, "tplain", 0, 1);
    if (!op) return 0;
    op->state.processPoint = plain_process;
    op->headers[0] = raster(8, 8);
    if (!op->headers[0]) return QEngSetError(*state, -1, "QE-06: tplain: out of memory");
    op->headers[0]->minimumChunk = 0;
    op->headers[0]->preferredChunk = 0;
    return 1;
}

// "tlate": describes its output only after its first input chunk (which it drops), then
// passes the input memory through.
int late_process(QEngState* s) {
    LocalOp& op = local(s);
    op.outs[0] = QEngChunk{};
    const QEngChunk& in = op.ins[0];
    if (!in.data && !in.flags) return 1;
    // The first chunk that arrives opens the output: the copied header moves into place, both
    // marks are cleared, and the call returns with an empty output, which drops that chunk.
    if (s->flags & QENG_STATE_OUTPUTS_OPEN) {
        op.headers[0] = op.headers[1];
        // Ownership moves with the pointer. Left in both entries, the header would be freed twice
        // by local_end.
        op.headers[1] = nullptr;
        op.out_flags[0] = 0;
        s->flags &= ~QENG_STATE_OUTPUTS_OPEN;
        return 1;
    }
    op.outs[0] = in;
    op.outs[0].bufferRef = 0;
    return 1;
}
int late_init(QEngArgv argv, QEngState** state) {
    int has_input = 0;
    void* input = nullptr;
    QEngParseArgs(argv, "input:h", &has_input, &input, QENG_ARGV_END);
    LocalOp* op = make_local(state, "tlate", 1, 1);
    if (!op) return 0;
    op->state.processPoint = late_process;
    op->state.flags |= QENG_STATE_OUTPUTS_OPEN;
    // Entry 0 stays null under this mark until the header is known; the copy waits in entry 1,
    // where it is still freed if no chunk ever comes.
    op->out_flags[0] = QENG_OUTPUT_HEADER_UNKNOWN;
    op->headers[1] = flowtest::detail::copy_header(flowtest::detail::first_input(input));
    return op->headers[1] ? 1 : QEngSetError(*state, -1, "QE-04: tlate: needs an input");
}

// Lists of the parameters an operation accepts, each ended by null. The "input:h" that some init
// points parse is not a parameter of the node and is not listed.
const char* const no_specs[] = {nullptr};
const char* const format_specs[] = {"qengine:s", "args:s", nullptr};
const char* const hdr_specs[] = {"hdr:v", nullptr};

// ---- The fixture ----

class FlowExec : public flowtest::FlowGraphTest {
protected:
    void SetUp() override {
        FlowGraphTest::SetUp();
        // Static, as is the list below, so the descriptors keep their addresses from one test to
        // the next.
        static const QEngFuncDesc descs[] = {
            flowtest::detail::describe("tdual", dual_init, no_specs, 0, 2),
            flowtest::detail::describe("tminus", minus_init, no_specs, 0, 1),
            flowtest::detail::describe("autoformat", format_init, format_specs, -1, -1),
            flowtest::detail::describe("thdr", hdr_init, hdr_specs, 0, 1),
            flowtest::detail::describe("tskip", skip_init, no_specs, 1, 1),
            flowtest::detail::describe("tplain", plain_init, no_specs, 0, 1),
            flowtest::detail::describe("tlate", late_init, no_specs, 1, 1),
        };
        // Ended by null; a further operation needs an entry in both arrays.
        static const QEngFuncDesc* const list[] = {&descs[0], &descs[1], &descs[2], &descs[3],
                                                   &descs[4], &descs[5], &descs[6], nullptr};
        ASSERT_EQ(QEngRegisterFuncDescList(list, &local_), 1);
        // The record is shared by the whole program, so what an earlier test left in it is wiped
        // here.
        format_seen() = FormatSeen{};
    }
    void TearDown() override {
        // The graph's nodes go before the operations they were made from.
        delete_graph();
        QEngUnregisterFuncDescList(local_);
        FlowGraphTest::TearDown();
    }

    // Adds a node and, when src is given, links its input 0 to that node's output. The two calls
    // differ in the number of inputs, which is followed by one source and port for each. An
    // unexpected result is only noted, so callers have to check for null.
    QFlowNode* add(const char* name, const char* op, const flowtest::ParamList& params = {},
                   QFlowNode* src = nullptr, int port = 0, std::uint32_t options = 0) {
        flowtest::NodeParams p(params);
        QFlowNode* n = nullptr;
        const int r =
            src ? QFlow_DAGAddQEngEx(g_, nullptr, name, op, p.get(), options, 0, &n, 1, src, port)
                : QFlow_DAGAddQEngEx(g_, nullptr, name, op, p.get(), options, 0, &n, 0);
        EXPECT_EQ(r, 0) << name;
        return n;
    }

    // What the scheduler does when it takes a node into a run.
    void take_in(QFlowNode* n) {
        // A node already in the run keeps its state, which lets drive() call this in every round.
        if (n->state != QFLOW_NODE_IDLE) return;
        QFlowNodeSetState(n, QFLOW_NODE_WAIT_INIT);
        QFlowNodeSetReady(n, 1);
    }
    void take_all() {
        for (std::size_t i = 0; i < g_->nodes.size(); ++i) take_in(g_->nodes[i].get());
    }

    // Steps every ready node until none is ready; nodes made meanwhile are taken in.
    // Returns the number of failed steps.
    int drive(int rounds = 10000) {
        // The limit turns a graph whose nodes wake each other without end into a test failure
        // instead of a hang.
        int failed = 0;
        for (int r = 0; r < rounds; ++r) {
            take_all();
            bool any = false;
            // Goes by index and asks for the size each time, because a step may add nodes to the
            // graph and an iterator would not survive that.
            for (std::size_t i = 0; i < g_->nodes.size(); ++i) {
                QFlowNode* n = g_->nodes[i].get();
                if (!n->ready) continue;
                // Set before the step, so a further round always follows and sees whatever this
                // step woke.
                any = true;
                failed += QFlowNodeStep(n);
            }
            if (!any) return failed;
        }
        ADD_FAILURE() << "the graph did not settle";
        return failed;
    }

    // Ends the nodes through the root while holding the structure lock. The graph and its links
    // remain, so the same nodes can be driven again.
    void end_all() {
        QEngEnterCriticalSection(g_->structure_lock);
        if (g_->root) QFlowNodeEnd(g_->root);
        QEngLeaveCriticalSection(g_->structure_lock);
    }

    // Null for a port that does not exist or was never linked, so tests can ask about absent ports
    // too.
    static QFlowPortEnd* in_end(QFlowNode* n, std::size_t port) {
        return port < n->inputs.size() && n->inputs[port] ? n->inputs[port]->end : nullptr;
    }
    static QFlowPortEnd* out_end(QFlowNode* n, std::size_t port) {
        return port < n->outputs.size() && n->outputs[port] ? n->outputs[port]->end : nullptr;
    }
    // Gives -1 when there is no end, which keeps "not linked" apart from an empty queue.
    static int queued(QFlowPortEnd* e) { return e ? e->queue.count : -1; }
    // Looks at the oldest buffer without taking it; the queue keeps its reference.
    static QFBuf* head(QFlowPortEnd* e) {
        return e && e->queue.head ? static_cast<QFBuf*>(e->queue.head->item) : nullptr;
    }
    // Zero after end_all means that every buffer found its way back to the manager.
    int buffers_in_use() const { return g_->buffers->used_buffers.count; }
    int buffers_free() const { return g_->buffers->free_buffers.count; }

    QEngFuncDescHandle local_ = 0;
};

// ---- Chains ----

struct ChainCase {
    const char* what;
    // Text, not a flag, because it is passed on as the value of the "own" parameter. "0" selects
    // the shape-based form and "1" the self-chunking one.
    const char* source_own;
    const char* pass_own;
    const char* sink_own;
};
const ChainCase chain_cases[] = {
    {"shapes throughout", "0", "0", "0"},
    {"own chunks throughout, memory passed through", "1", "1", "1"},
    {"shape source, pass-through, shape sink", "0", "1", "0"},
    {"own source into shapes", "1", "0", "0"},
};

TEST_F(FlowExec, ChainDeliversThePatternAndGivesEveryBufferBack) {
    for (const auto& c : chain_cases) {
        SCOPED_TRACE(c.what);
        flowtest::sink_clear();
        ASSERT_EQ(QFlow_DAGEmpty(g_), 0);
        // Eleven lines do not divide into chunks of three, so the stream ends with a shorter
        // chunk, and the odd width of 37 keeps lines off round addresses.
        QFlowNode* src = add("src", "tsource",
                             {{"width", "37"},
                              {"lines", "11"},
                              {"chunk", "3"},
                              {"seed", "5"},
                              {"own", c.source_own}});
        QFlowNode* pass = add("pass", "tpass", {{"own", c.pass_own}}, src, 0);
        QFlowNode* sink = add("sink", "tsink", {{"name", "chain"}, {"own", c.sink_own}}, pass, 0);
        ASSERT_TRUE(src && pass && sink);
        EXPECT_EQ(drive(), 0) << g_->error_text;
        EXPECT_EQ(g_->error_text, "");
        for (QFlowNode* n : {src, pass, sink, g_->root})
            EXPECT_EQ(n->state, QFLOW_NODE_COMPLETE) << n->name;
        auto seen = flowtest::sink_result("chain");
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->sum, flowtest::pattern_sum(37, 11, 5));
        EXPECT_TRUE(seen->ended);

        // A reference into the node, not a copy. Ending the nodes resets these numbers, so they
        // are checked before end_all.
        const QFlowPortStats& out = src->stats.outputs[0];
        EXPECT_EQ(src->stats.numOutputs, 1u);
        EXPECT_EQ(out.lines, 11u);
        EXPECT_EQ(out.bytes, 37u * 11u);
        EXPECT_EQ(out.expectedLines, 11u);
        EXPECT_EQ(out.expectedBytes, 37u * 11u);
        EXPECT_EQ(out.pixels, 37u * 11u);
        EXPECT_EQ(sink->stats.numInputs, 1u);
        EXPECT_EQ(sink->stats.inputs[0].lines, 11u);
        EXPECT_EQ(sink->stats.inputs[0].expectedBytes, 37u * 11u);

        end_all();
        EXPECT_EQ(buffers_in_use(), 0);
        for (QFlowNode* n : {src, pass, sink}) {
            EXPECT_EQ(n->state, QFLOW_NODE_IDLE);
            EXPECT_EQ(n->op_state, nullptr);
            EXPECT_EQ(n->stats.outputs[0].lines, 0u);
        }
        // Ending must clear the port ends as well: a header or an end mark left behind would make
        // the second run start in the middle of the first.
        EXPECT_EQ(in_end(sink, 0)->header, nullptr);
        EXPECT_EQ(in_end(sink, 0)->complete, 0);
        EXPECT_EQ(out_end(src, 0)->started, 0);

        // Ended nodes run again from the start.
        flowtest::sink_clear();
        // Nothing is linked anew here. drive() takes the idle nodes in again, and the same sum
        // must come out.
        EXPECT_EQ(drive(), 0) << g_->error_text;
        seen = flowtest::sink_result("chain");
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->sum, flowtest::pattern_sum(37, 11, 5));
        end_all();
    }
}

// Many lines through two nodes stepped on two threads, as two workers would.
TEST_F(FlowExec, ProducerAndConsumerOnTwoThreads) {
    QFlowNode* src = add("src", "tsource", {{"width", "64"}, {"lines", "3000"}, {"chunk", "1"}});
    QFlowNode* pass = add("pass", "tpass", {{"own", "1"}}, src, 0);
    QFlowNode* sink = add("sink", "tsink", {{"name", "threads"}}, pass, 0);
    ASSERT_TRUE(src && pass && sink);
    // Done before the threads start, so that the workers only step nodes and never take them in.
    take_all();
    std::atomic<int> failed{0};
    // Only a guard against a hang: a loaded machine may need many idle rounds.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto worker = [&](std::vector<QFlowNode*> nodes) {
        // Nodes are stepped whether ready or not. A failed node counts as done, so an error ends
        // the loop at once instead of waiting for the time limit.
        while (std::chrono::steady_clock::now() < give_up) {
            bool all_done = true;
            for (QFlowNode* n : nodes) {
                failed += QFlowNodeStep(n);
                const int state = flowtest::node_state(n);
                if (state != QFLOW_NODE_COMPLETE && state != QFLOW_NODE_FAILED) all_done = false;
            }
            if (all_done) return;
            std::this_thread::yield();
        }
    };
    // The split puts the two sides of the link from src to pass on different threads, so
    // delivering and taking really overlap on its queue.
    std::thread a(worker, std::vector<QFlowNode*>{g_->root, src});
    std::thread b(worker, std::vector<QFlowNode*>{pass, sink});
    a.join();
    b.join();
    EXPECT_EQ(failed.load(), 0) << g_->error_text;
    ASSERT_NO_FATAL_FAILURE(
        flowtest::expect_sink_sum("threads", flowtest::pattern_sum(64, 3000, 0)));
    end_all();
    EXPECT_EQ(buffers_in_use(), 0);
}

// ---- Buffers ----

TEST_F(FlowExec, ShapeOperationWritesIntoPreAllocatedBuffers) {
    QFlowNode* src = add("src", "tsource", {{"width", "16"}, {"lines", "8"}, {"chunk", "4"}});
    QFlowNode* sink = add("sink", "tsink", {{"name", "pre"}}, src, 0);
    ASSERT_TRUE(src && sink);
    // The link add() made is replaced by one with a threshold of 8, so a full queue cannot be what
    // stops the second chunk below.
    ASSERT_EQ(QFlow_DAGDeleteLink(g_, sink, 0, 1), 0);
    ASSERT_EQ(QFlow_DAGAddLink(g_, src, 0, sink, 0, 8, 0), 0);
    take_all();
    ASSERT_EQ(QFlowNodeStep(src), 0);  // init
    EXPECT_EQ(src->state, QFLOW_NODE_RUNNING);
    ASSERT_EQ(QFlowNodeStep(src), 0);
    QFBuf* b = head(in_end(sink, 0));
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b->block, nullptr);  // the manager's own memory
    EXPECT_EQ(b->foreign, 0);
    EXPECT_GE(b->chunk.capacity, 16 * 4);  // the preferred chunk size
    EXPECT_EQ(b->chunk.bytes, 16 * 4);
    EXPECT_EQ(b->chunk.data[17], flowtest::pattern_byte(1, 1, 0));
    // The producer tracks a buffer in flight only when the memory is its operation's own; this one
    // belongs to the manager.
    EXPECT_EQ(src->outputs[0]->in_flight.load(), nullptr);
    // Not held back by the first buffer: pre-allocated buffers are not in flight.
    ASSERT_EQ(QFlowNodeStep(src), 0);
    EXPECT_EQ(queued(in_end(sink, 0)), 2);
    EXPECT_TRUE(in_end(sink, 0)->queue.tail->item != b);
}

// The operation reuses one piece of memory, so its next chunk would overwrite the last. The output
// remembers the buffer in flight, and the node is not served again until that buffer is released,
// whatever room the queue has.
TEST_F(FlowExec, OwnChunksAreWrappedAndServedAgainOnlyAfterRelease) {
    QFlowNode* src =
        add("src", "tsource", {{"width", "16"}, {"lines", "8"}, {"chunk", "2"}, {"own", "1"}});
    QFlowNode* sink = add("sink", "tsink", {{"name", "own"}}, src, 0);
    ASSERT_TRUE(src && sink);
    ASSERT_EQ(QFlow_DAGDeleteLink(g_, sink, 0, 1), 0);
    ASSERT_EQ(QFlow_DAGAddLink(g_, src, 0, sink, 0, 8, 0), 0);  // room is not what stops it
    take_all();
    ASSERT_EQ(QFlowNodeStep(src), 0);
    ASSERT_EQ(QFlowNodeStep(src), 0);
    QFBuf* b = head(in_end(sink, 0));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->foreign, 1);  // wrapped around the operation's memory
    EXPECT_EQ(src->outputs[0]->in_flight.load(), b);
    EXPECT_EQ(src->ready, 1);  // it made progress
    // This step finds the first chunk still out. It serves nothing and clears the ready flag, so
    // from here only the release can wake the node.
    ASSERT_EQ(QFlowNodeStep(src), 0);
    EXPECT_EQ(queued(in_end(sink, 0)), 1) << "served again while its chunk was in flight";
    EXPECT_EQ(src->ready, 0);

    QFBuf* taken = nullptr;
    ASSERT_EQ(QFlowPortEndTake(in_end(sink, 0), &taken), 0);
    EXPECT_EQ(src->outputs[0]->in_flight.load(), b) << "taking is not releasing";
    // Drops the last reference, which clears the mark on the output and makes the producer ready
    // again.
    QFBuf_Done(taken);
    EXPECT_EQ(src->outputs[0]->in_flight.load(), nullptr);
    EXPECT_EQ(src->ready, 1) << "the release wakes the producer";
    ASSERT_EQ(QFlowNodeStep(src), 0);
    EXPECT_EQ(queued(in_end(sink, 0)), 1);
    EXPECT_EQ(head(in_end(sink, 0))->chunk.data[16], flowtest::pattern_byte(0, 3, 0));
}

// A pointer into the input's memory keeps the input's buffer alive: the consumer is stepped
// after the producer has allocated again, which would reuse released memory.
TEST_F(FlowExec, MemoryPassedThroughInPartTravelsWithItsBuffer) {
    QFlowNode* src = add("src", "tsource", {{"width", "16"}, {"lines", "8"}, {"chunk", "2"}});
    // Added before skip and linked afterwards, so that drive(), going through the nodes in order,
    // reaches the sink only in the round after skip emitted, with src stepped in between.
    QFlowNode* sink = add("sink", "tsink", {{"name", "skip"}, {"own", "1"}});
    QFlowNode* skip = add("skip", "tskip");
    ASSERT_TRUE(src && sink && skip);
    ASSERT_EQ(QFlow_DAGAddLink(g_, src, 0, skip, 0, 1, 0), 0);
    ASSERT_EQ(QFlow_DAGAddLink(g_, skip, 0, sink, 0, 1, 0), 0);
    EXPECT_EQ(drive(), 0) << g_->error_text;
    // Every second row, from row 1.
    const flowtest::Sum want = flowtest::pattern_rows_sum(16, 1, 8, 0, 2);
    ASSERT_EQ(want.bytes, 64u);
    ASSERT_EQ(want.lines, 4u);
    ASSERT_NO_FATAL_FAILURE(flowtest::expect_sink_sum("skip", want));
    // An overrun would mean that a chunk described more memory than its buffer has.
    EXPECT_EQ(g_->buffers->overruns, 0u);
    end_all();
    EXPECT_EQ(buffers_in_use(), 0);
}

// A pass-through showing part of a buffer another branch also reads gets a view of its
// own: the fanned-out branch still sees the whole chunk, and the buffer lives as long as
// either reader holds it.
TEST_F(FlowExec, PartialPassThroughLeavesTheSharedBufferWhole) {
    // Chunks of 2 make the pass-through drop rows 0, 2, 4 and 6. The chunk of 8 holds the whole
    // picture, so only row 0 goes and the shared buffer is a single one.
    for (const char* chunk : {"2", "8"}) {
        SCOPED_TRACE(std::string("chunks of ") + chunk);
        flowtest::sink_clear();
        ASSERT_EQ(QFlow_DAGEmpty(g_), 0);
        QFlowNode* src = add("src", "tsource", {{"width", "16"}, {"lines", "8"}, {"chunk", chunk}});
        QFlowNode* skip = add("skip", "tskip", {}, src, 0);
        QFlowNode* part = add("part", "tsink", {{"name", "part"}, {"own", "1"}}, skip, 0);
        QFlowNode* whole = add("whole", "tsink", {{"name", "whole"}, {"own", "1"}}, src, 0);
        ASSERT_TRUE(src && skip && part && whole);
        EXPECT_EQ(drive(), 0) << g_->error_text;
        ASSERT_NO_FATAL_FAILURE(flowtest::expect_sink_sum("whole", flowtest::pattern_sum(16, 8, 0)));
        // Every chunk but its first line.
        const auto step = static_cast<std::uint32_t>(std::atoi(chunk));
        // Built row by row because the rows left out depend on the chunk size: a row whose number
        // divides by it is the first of its chunk.
        flowtest::Sum want;
        for (std::uint32_t y = 0; y < 8; ++y) {
            if (y % step == 0) continue;
            const std::vector<unsigned char> row = flowtest::pattern_rows(16, y, y + 1, 0);
            want.add(row.data(), row.size(), 1);
        }
        ASSERT_NO_FATAL_FAILURE(flowtest::expect_sink_sum("part", want));
        EXPECT_EQ(g_->buffers->overruns, 0u);
        end_all();
        EXPECT_EQ(buffers_in_use(), 0);
    }
}

// Shapes working in place write into their input's buffer and emit its record: the
// buffer travels on with the output, once. Fed by 1, 5 and all lines, every sink sees the
// pattern's lines exactly once, a branch reading the first pass's output beside the second
// pass included, and every buffer comes back.
TEST_F(FlowExec, InPlaceShapesPassEveryLineOnceInEveryFeed) {
    // One line at a time, five at a time with a single line left over, and all eleven at once.
    for (const char* chunk : {"1", "5", "11"}) {
        for (const char* sink_own : {"0", "1"}) {
            SCOPED_TRACE(std::string("chunks of ") + chunk + ", sink own " + sink_own);
            flowtest::sink_clear();
            ASSERT_EQ(QFlow_DAGEmpty(g_), 0);
            QFlowNode* src = add("src", "tsource", {{"width", "37"}, {"lines", "11"}, {"chunk", chunk}, {"seed", "3"}});
            QFlowNode* first = add("first", "tpass", {{"inplace", "1"}}, src, 0);
            QFlowNode* second = add("second", "tpass", {{"inplace", "1"}}, first, 0);
            QFlowNode* end = add("end", "tsink", {{"name", "end"}, {"own", sink_own}}, second, 0);
            // Reads the buffer that second is about to work on in place, so the two readers of
            // first's output must not disturb each other.
            QFlowNode* side = add("side", "tsink", {{"name", "side"}, {"own", sink_own}}, first, 0);
            ASSERT_TRUE(src && first && second && end && side);
            EXPECT_EQ(drive(), 0) << g_->error_text;
            for (QFlowNode* n : {src, first, second, end, side})
                EXPECT_EQ(n->state, QFLOW_NODE_COMPLETE) << n->name;
            for (const char* name : {"end", "side"}) {
                ASSERT_NO_FATAL_FAILURE(flowtest::expect_sink_sum(name, flowtest::pattern_sum(37, 11, 3)));
            }
            EXPECT_EQ(g_->buffers->overruns, 0u);
            end_all();
            EXPECT_EQ(buffers_in_use(), 0);
        }
    }
}

// A shape with two outputs emitting from its own memory: while one output's chunk is in
// flight at a slow consumer, serving the other output must not overwrite it.
TEST_F(FlowExec, ShapeOutputInFlightIsNotOverwritten) {
    QFlowNode* src = add("src", "tplain");
    QFlowNode* split = add("split", "tsplit", {}, src, 0);
    QFlowNode* slow = add("slow", "tsink", {{"name", "slow"}, {"own", "1"}}, split, 0);
    QFlowNode* fast = add("fast", "tsink", {{"name", "fast"}, {"own", "1"}}, split, 1);
    ASSERT_TRUE(src && split && slow && fast);
    take_all();
    int failed = 0;
    // drive() would step every ready node, so the rounds are written out to keep the slow sink
    // behind. It gets a step in every fourth round, 50 in all, while the others get 200.
    for (int round = 0; round < 200; ++round) {
        for (QFlowNode* n : {g_->root, src, split, fast}) failed += QFlowNodeStep(n);
        if (round % 4 == 3) failed += QFlowNodeStep(slow);
    }
    EXPECT_EQ(failed, 0) << g_->error_text;
    for (const char* name : {"slow", "fast"}) {
        ASSERT_NO_FATAL_FAILURE(flowtest::expect_sink_sum(name, flowtest::pattern_sum(8, 8, 0)));
    }
    end_all();
    EXPECT_EQ(buffers_in_use(), 0);
}

TEST_F(FlowExec, FanOutSharesOneBufferUntilTheThirdConsumerIsDone) {
    // Four lines in chunks of four make a single buffer, so the counts below are about that one
    // alone.
    QFlowNode* src = add("src", "tsource", {{"width", "16"}, {"lines", "4"}, {"chunk", "4"}});
    QFlowNode* sinks[3];
    for (int i = 0; i < 3; ++i) {
        const std::string name = "sink" + std::to_string(i);
        sinks[i] = add(name.c_str(), "tsink", {{"name", name.c_str()}}, src, 0);
        ASSERT_NE(sinks[i], nullptr);
    }
    take_all();
    ASSERT_EQ(QFlowNodeStep(src), 0);
    ASSERT_EQ(QFlowNodeStep(src), 0);
    QFBuf* b = head(in_end(sinks[0], 0));
    ASSERT_NE(b, nullptr);
    for (QFlowNode* s : sinks) EXPECT_EQ(head(in_end(s, 0)), b);
    EXPECT_EQ(QFBuf_GetRefCount(b), 3);
    // Taken while all three consumers hold the buffer, to see exactly when it returns.
    const int free_before = buffers_free();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(QFlowNodeStep(sinks[i]), 0);  // init
        ASSERT_EQ(QFlowNodeStep(sinks[i]), 0);  // takes and consumes the chunk
        EXPECT_EQ(queued(in_end(sinks[i], 0)), 0);
        if (i < 2) {
            // One reference goes with each sink: 2 remain after the first and 1 after the second.
            // The buffer may return to the free list only with the third.
            EXPECT_EQ(QFBuf_GetRefCount(b), 2 - i);
            EXPECT_EQ(buffers_free(), free_before);
        }
    }
    EXPECT_EQ(buffers_free(), free_before + 1) << "the memory is back with the manager";
    EXPECT_EQ(drive(), 0) << g_->error_text;
    for (int i = 0; i < 3; ++i) {
        ASSERT_NO_FATAL_FAILURE(flowtest::expect_sink_sum("sink" + std::to_string(i),
                                                          flowtest::pattern_sum(16, 4, 0)));
    }
}

// An output that gains a second consumer, or loses one of two, delivers to the consumers
// it has then: every chunk to each, none to a consumer whose link is gone.
TEST_F(FlowExec, OutputsDeliverToTheConsumersLeftAfterRelinking) {
    struct RelinkCase {
        const char* what;
        bool start_fanned;  // two consumers linked at first, else one
    };
    for (const RelinkCase& c : {RelinkCase{"one consumer, then two", false}, RelinkCase{"two, then one", true}}) {
        SCOPED_TRACE(c.what);
        flowtest::sink_clear();
        ASSERT_EQ(QFlow_DAGEmpty(g_), 0);
        QFlowNode* src = add("src", "tsource", {{"width", "12"}, {"lines", "9"}, {"chunk", "2"}});
        QFlowNode* kept = add("kept", "tsink", {{"name", "kept"}}, src, 0);
        // In the first case the node starts without a link and gets its own below, which turns a
        // single consumer into a fan-out.
        QFlowNode* other = add("other", "tsink", {{"name", "other"}}, c.start_fanned ? src : nullptr, 0);
        ASSERT_TRUE(src && kept && other);
        if (c.start_fanned) {
            // The link is removed first, then the node. After that src has to deliver to kept
            // alone and must not wait for room at the consumer that is gone.
            ASSERT_EQ(QFlow_DAGDeleteLink(g_, other, 0, 1), 0);
            ASSERT_EQ(QFlow_DAGDeleteQEng(g_, other), 0);
        } else {
            ASSERT_EQ(QFlow_DAGAddLink(g_, src, 0, other, 0, 1, 0), 0);
        }
        EXPECT_EQ(drive(), 0) << g_->error_text;
        ASSERT_NO_FATAL_FAILURE(flowtest::expect_sink_sum("kept", flowtest::pattern_sum(12, 9, 0)));
        // In the other case this sink was deleted and has no result to compare.
        if (!c.start_fanned) {
            ASSERT_NO_FATAL_FAILURE(flowtest::expect_sink_sum("other", flowtest::pattern_sum(12, 9, 0)));
        }
        EXPECT_EQ(kept->state, QFLOW_NODE_COMPLETE);
        end_all();
        EXPECT_EQ(buffers_in_use(), 0);
    }
}

TEST_F(FlowExec, ProducerWaitsWhileTheConsumerQueueIsFull) {
    QFlowNode* src = add("src", "tsource", {{"width", "8"}, {"lines", "10"}, {"chunk", "1"}});
    QFlowNode* sink = add("sink", "tsink", {{"name", "full"}}, src, 0);
    ASSERT_TRUE(src && sink);
    ASSERT_EQ(QFlow_DAGDeleteLink(g_, sink, 0, 1), 0);
    ASSERT_EQ(QFlow_DAGAddLink(g_, src, 0, sink, 0, 2, 0), 0);
    take_all();
    for (int i = 0; i < 6; ++i) {
        // The node is made ready by hand, so each step really tries to produce even after it went
        // to sleep. Of the six steps one is the init and two produce; the other three find the
        // queue full.
        QFlowNodeSetReady(src, 1);
        ASSERT_EQ(QFlowNodeStep(src), 0);
    }
    EXPECT_EQ(queued(in_end(sink, 0)), 2);
    EXPECT_EQ(src->stats.outputs[0].chunks, 2u);
    EXPECT_EQ(src->ready, 0) << "a producer without room waits to be woken";
    ASSERT_EQ(QFlowNodeStep(sink), 0);  // init
    // With a threshold of 2 the first take already leaves room enough to wake the producer.
    ASSERT_EQ(QFlowNodeStep(sink), 0);  // takes from a full queue
    EXPECT_EQ(src->ready, 1);
    ASSERT_EQ(QFlowNodeStep(src), 0);
    EXPECT_EQ(queued(in_end(sink, 0)), 2);
    EXPECT_EQ(drive(), 0) << g_->error_text;
    EXPECT_EQ(src->state, QFLOW_NODE_COMPLETE);
    EXPECT_EQ(sink->state, QFLOW_NODE_COMPLETE);
    EXPECT_EQ(queued(in_end(sink, 0)), 0);
    EXPECT_EQ(src->stats.outputs[0].chunks, 10u);
    EXPECT_EQ(sink->stats.inputs[0].chunks, 10u);
    ASSERT_NO_FATAL_FAILURE(flowtest::expect_sink_sum("full", flowtest::pattern_sum(8, 10, 0)));
}

// A producer stopped by a deeper queue is woken once the queue has drained to half its
// threshold (up to 2: at the first take), and then refills it to the end of the stream.
TEST_F(FlowExec, ProducerStoppedByAFullQueueIsWokenAtHalf) {
    struct DepthCase {
        std::uint32_t threshold;
        int takes_before_wake;  // takes from the full queue that leave the producer asleep
    };
    // For a threshold of 5, half is 2: takes leave 4, then 3, and the producer sleeps on; the
    // third leaves 2 and wakes it, so two takes pass without effect. For 3, half rounds down to 1,
    // so one take passes.
    const DepthCase cases[] = {{1, 0}, {2, 0}, {3, 1}, {5, 2}, {8, 3}};
    for (const DepthCase& c : cases) {
        SCOPED_TRACE("threshold " + std::to_string(c.threshold));
        flowtest::sink_clear();
        ASSERT_EQ(QFlow_DAGEmpty(g_), 0);
        QFlowNode* src = add("src", "tsource", {{"width", "8"}, {"lines", "30"}, {"chunk", "1"}});
        QFlowNode* sink = add("sink", "tsink", {{"name", "half"}});
        ASSERT_TRUE(src && sink);
        ASSERT_EQ(QFlow_DAGAddLink(g_, src, 0, sink, 0, c.threshold, 0), 0);
        take_all();
        // One step for the init, one for each chunk that fits, and two more that find the queue
        // full and must leave the producer asleep.
        for (std::uint32_t i = 0; i < c.threshold + 3; ++i) {
            QFlowNodeSetReady(src, 1);
            ASSERT_EQ(QFlowNodeStep(src), 0);
        }
        ASSERT_EQ(queued(in_end(sink, 0)), int(c.threshold));
        ASSERT_EQ(src->ready, 0);
        // Runs once more than the number of takes without effect; the extra one is the take that
        // must wake the producer.
        for (int k = 0; k <= c.takes_before_wake; ++k) {
            QFBuf* b = nullptr;
            ASSERT_EQ(QFlowPortEndTake(in_end(sink, 0), &b), 0);
            QFBuf_Done(b);  // taken here, so the sink misses it
            if (k < c.takes_before_wake) {
                EXPECT_EQ(src->ready, 0) << "woken after " << k + 1 << " takes";
            }
        }
        EXPECT_EQ(src->ready, 1);
        EXPECT_EQ(drive(), 0) << g_->error_text;
        EXPECT_EQ(sink->state, QFLOW_NODE_COMPLETE);
        EXPECT_EQ(src->stats.outputs[0].chunks, 30u);
        // The sink gets what this test did not take away. For a threshold of 8 four chunks were
        // taken here, so 26 of the 30 remain.
        EXPECT_EQ(sink->stats.inputs[0].chunks, 30u - unsigned(c.takes_before_wake + 1));
        end_all();
    }
}

// ---- Ports and completion ----

TEST_F(FlowExec, NodeWithInputZeroUnlinkedNeverInitialises) {
    QFlowNode* src = add("src", "tsource");
    QFlowNode* pass = add("pass", "tpass");
    ASSERT_TRUE(src && pass);
    // Only input 1 is linked. Its header does arrive, as the last check shows, but a node waits
    // for input 0 before its init point is called.
    ASSERT_EQ(QFlow_DAGAddLink(g_, src, 0, pass, 1, 1, 0), 0);
    ASSERT_EQ(QFlow_DAGAddLink(g_, pass, 0, nullptr, 0, 1, 0), 0);
    drive();
    EXPECT_EQ(pass->state, QFLOW_NODE_WAIT_INIT);
    EXPECT_EQ(pass->op_state, nullptr);
    EXPECT_NE(in_end(pass, 1)->header, nullptr);
}

// Both outputs produce in the first call but only output 0 has a link. Dropping the bytes of the
// other silently would lose data, so the node fails instead.
TEST_F(FlowExec, UnlinkedOutputProducingBytesFailsTheNode) {
    QFlowNode* dual = add("dual", "tdual");
    QFlowNode* sink = add("sink", "tsink", {{"name", "dual"}, {"own", "1"}}, dual, 0);
    ASSERT_TRUE(dual && sink);
    EXPECT_GE(drive(), 1);
    EXPECT_EQ(dual->state, QFLOW_NODE_FAILED);
    EXPECT_NE(g_->error_text.find("QE-09: dual produced data on unlinked output 1."),
              std::string::npos)
        << g_->error_text;
    // The failure came with the very first call. The state can still be looked at here because a
    // failed node keeps it until it is ended.
    EXPECT_EQ(local(dual->op_state).calls, 1);
    end_all();
    EXPECT_EQ(buffers_in_use(), 0);
}

// The init point of the sink succeeds; the node fails afterwards, when its linked output port
// finds no output of the operation to bind to.
TEST_F(FlowExec, BindingFailsWithAMessageWhenOutputsAreMissing) {
    QFlowNode* src = add("src", "tsource");
    QFlowNode* sink = add("sink", "tsink", {{"name", "few"}}, src, 0);
    QFlowNode* after = add("after", "tsink", {{"name", "after"}}, sink, 0);  // tsink has no output
    ASSERT_TRUE(src && sink && after);
    EXPECT_GE(drive(), 1);
    EXPECT_EQ(sink->state, QFLOW_NODE_FAILED);
    EXPECT_NE(g_->error_text.find("QE-09: sink has fewer outputs than linked output ports."),
              std::string::npos)
        << g_->error_text;
}

TEST_F(FlowExec, OutputsDescribedLateMoveTheNodeFromInitialisedToRunning) {
    QFlowNode* src = add("src", "tsource", {{"width", "8"}, {"lines", "8"}, {"chunk", "2"}});
    QFlowNode* late = add("late", "tlate", {}, src, 0);
    QFlowNode* sink = add("sink", "tsink", {{"name", "late"}, {"own", "1"}}, late, 0);
    ASSERT_TRUE(src && late && sink);
    take_all();
    // This step initialises src, which puts the header on late's input. Without that, late's own
    // init could not run in the next line.
    ASSERT_EQ(QFlowNodeStep(src), 0);
    ASSERT_EQ(QFlowNodeStep(late), 0);
    // The init point left its outputs open, so the node stops at this intermediate state instead
    // of going on to running.
    EXPECT_EQ(late->state, QFLOW_NODE_INIT);
    EXPECT_EQ(late->stats.numOutputs, 0u) << "not bound before the outputs are described";
    EXPECT_EQ(in_end(sink, 0)->header, nullptr);
    ASSERT_EQ(QFlowNodeStep(late), 0);  // nothing queued yet: stays
    EXPECT_EQ(late->state, QFLOW_NODE_INIT);
    ASSERT_EQ(QFlowNodeStep(src), 0);
    ASSERT_EQ(QFlowNodeStep(late), 0);  // the first chunk describes the output
    EXPECT_EQ(late->state, QFLOW_NODE_RUNNING);
    EXPECT_EQ(late->ready, 1);
    EXPECT_NE(in_end(sink, 0)->header, nullptr);
    EXPECT_EQ(drive(), 0) << g_->error_text;
    const flowtest::Sum want = flowtest::pattern_rows_sum(8, 2, 8, 0);
    ASSERT_EQ(want.bytes, 48u);
    ASSERT_EQ(want.lines, 6u);
    ASSERT_NO_FATAL_FAILURE(flowtest::expect_sink_sum("late", want));
    EXPECT_EQ(late->state, QFLOW_NODE_COMPLETE);
}

// ---- Events of a run ----

struct DataEvent {
    QFlowNode* node;
    // Direction 0 is an output of the node and 1 an input; the port number counts within that
    // direction.
    int direction, port;
    // Bytes and lines are totals since the start of the run, not the size of the latest chunk.
    std::uint32_t bytes, expected_bytes, lines, expected_lines, marked;
};
struct Events {
    std::vector<DataEvent> data;
    // Each state change in the order it was reported, with the node it belongs to.
    std::vector<std::pair<QFlowNode*, int>> states;
};
// The user pointer is the Events given at registration. Events are appended without a lock, which
// holds only because the run is inline and uses no second thread.
void record_data(void* user, std::uint32_t, QFlowNode* node, int direction, int port,
                 std::uint32_t bytes, std::uint32_t expected_bytes, std::uint32_t lines,
                 std::uint32_t expected_lines, std::uint32_t marked) {
    static_cast<Events*>(user)->data.push_back(
        {node, direction, port, bytes, expected_bytes, lines, expected_lines, marked});
}
void record_state(void* user, std::uint32_t, QFlowNode* node, int state) {
    static_cast<Events*>(user)->states.emplace_back(node, state);
}

// Inline, every event reaches the callbacks at once, in the order things happened.
TEST_F(FlowExec, RunReportsPortGrowthAndStateChanges) {
    QFlowNode* src = add("src", "tsource", {{"width", "16"}, {"lines", "8"}, {"chunk", "2"}});
    QFlowNode* pass = add("pass", "tpass", {}, src, 0);
    QFlowNode* sink = add("sink", "tsink", {{"name", "events"}}, pass, 0);
    ASSERT_TRUE(src && pass && sink);
    Events ev;
    // Both callbacks are set before the run starts, so the first change, to waiting for init, is
    // recorded too.
    ASSERT_EQ(QFlow_DAGSetDataEventCallback(g_, record_data, &ev), 0);
    ASSERT_EQ(QFlow_DAGSetStateEventCallback(g_, record_state, &ev), 0);
    ASSERT_EQ(QFlow_PipeRun(g_, QFLOW_RUN_INLINE, nullptr, nullptr), 0);
    std::uint32_t status = 0;
    ASSERT_EQ(QFlow_PipeWaitFor(g_, 10000, &status), 0) << g_->error_text;
    EXPECT_TRUE(status & QFLOW_STATUS_COMPLETE) << status;

    // Picks the events of one node and direction, keeping their order.
    auto of = [&](QFlowNode* n, int direction) {
        std::vector<DataEvent> out;
        for (const auto& e : ev.data)
            if (e.node == n && e.direction == direction) out.push_back(e);
        return out;
    };
    const auto produced = of(src, 0);
    ASSERT_FALSE(produced.empty());
    // The totals must grow strictly, so no event may repeat the one before it.
    for (std::size_t i = 1; i < produced.size(); ++i)
        EXPECT_GT(produced[i].bytes, produced[i - 1].bytes);
    EXPECT_EQ(produced.back().port, 0);
    // 8 lines of 16 bytes. The last event has to carry the full totals, whatever was reported on
    // the way.
    EXPECT_EQ(produced.back().bytes, 128u);
    EXPECT_EQ(produced.back().lines, 8u);
    EXPECT_EQ(produced.back().expected_bytes, 128u);
    EXPECT_EQ(produced.back().expected_lines, 8u);
    const auto consumed = of(sink, 1);
    ASSERT_FALSE(consumed.empty());
    EXPECT_EQ(consumed.back().bytes, 128u);
    EXPECT_EQ(consumed.back().expected_lines, 8u);
    // A source has no input and the sink has no output, so neither may report growth on that side.
    EXPECT_TRUE(of(src, 1).empty());
    EXPECT_TRUE(of(sink, 0).empty());

    std::vector<int> src_states;
    for (const auto& s : ev.states)
        if (s.first == src) src_states.push_back(s.second);
    // The source knows its outputs when its init point returns, so the state for outputs described
    // late does not appear.
    EXPECT_EQ(src_states,
              (std::vector<int>{QFLOW_NODE_WAIT_INIT, QFLOW_NODE_RUNNING, QFLOW_NODE_COMPLETE}));
    ASSERT_EQ(QFlow_PipeCleanup(g_), 0);
    EXPECT_EQ(src->state, QFLOW_NODE_IDLE);
    EXPECT_EQ(buffers_in_use(), 0);
}

// ---- Failure messages ----

struct InitFailCase {
    const char* what;
    const char* op;
    // Passed to the node unchecked; a parameter the operation does not know is detected only when
    // the node is initialised.
    flowtest::ParamList params;
    const char* message;
};

TEST_F(FlowExec, InitFailuresFailTheNodeWithTheirMessage) {
    const InitFailCase cases[] = {
        {"init point refuses",
         "tfail",
         {{"at", "init"}},
         "node Init Failure: QE-09: tfail: failing at init as asked"},
        {"parameter without specifier",
         "tpass",
         {{"bogus", "1"}},
         "QE-02: Error while processing the parameters."},
        {"no descriptor",
         "nosuchop",
         {},
         "QE-10: Unable to find and read QEngFuncDesc for 'nosuchop'."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(QFlow_DAGEmpty(g_), 0);
        g_->error_text.clear();
        QFlowNode* src = add("src", "tsource");
        QFlowNode* n = add("node", c.op, c.params, src, 0);
        // Holds for the unknown operation as well: creating such a node succeeds, with a message,
        // and the failure comes with the run.
        ASSERT_TRUE(src && n);
        g_->error_text.clear();  // creation's own descriptor message
        EXPECT_GE(drive(), 1);
        EXPECT_EQ(n->state, QFLOW_NODE_FAILED);
        // A failed init leaves no state behind, unlike a failed process point, whose state stays
        // until the node is ended.
        EXPECT_EQ(n->op_state, nullptr);
        // Searched for, not compared, because the text may hold more than this one message.
        EXPECT_NE(g_->error_text.find(c.message), std::string::npos) << g_->error_text;
        end_all();
        EXPECT_EQ(buffers_in_use(), 0);
    }
}

TEST_F(FlowExec, ProcessFailureFailsTheNodeWithItsMessage) {
    QFlowNode* src = add("src", "tsource", {{"lines", "16"}, {"chunk", "4"}});
    // One chunk is let through before the failure, so the message names chunk 2 and the sink
    // already has data when its producer fails.
    QFlowNode* fail = add("fail", "tfail", {{"at", "process"}, {"after", "1"}}, src, 0);
    QFlowNode* sink = add("sink", "tsink", {{"name", "fail"}}, fail, 0);
    ASSERT_TRUE(src && fail && sink);
    EXPECT_GE(drive(), 1);
    EXPECT_EQ(fail->state, QFLOW_NODE_FAILED);
    EXPECT_NE(
        g_->error_text.find("fail Processing failure: QE-09: tfail: failing at chunk 2 as asked"),
        std::string::npos)
        << g_->error_text;
    EXPECT_NE(fail->op_state, nullptr) << "a failing process point is ended at clean-up only";
    end_all();
    EXPECT_EQ(buffers_in_use(), 0);
}

// A return of -1 is not a failure as such: the output filled during the call is delivered, and the
// node runs to its end.
TEST_F(FlowExec, ProcessAnsweringMinusOneKeepsRunning) {
    QFlowNode* src = add("src", "tminus");
    QFlowNode* sink = add("sink", "tsink", {{"name", "minus"}, {"own", "1"}}, src, 0);
    ASSERT_TRUE(src && sink);
    EXPECT_EQ(drive(), 0);
    EXPECT_EQ(src->state, QFLOW_NODE_COMPLETE);
    EXPECT_EQ(g_->error_text, "") << "the operation's message is not taken over";
    auto seen = flowtest::sink_result("minus");
    ASSERT_TRUE(seen);
    // Four chunks of 16 bytes, so no call that answered -1 lost its line.
    EXPECT_EQ(seen->sum.bytes, 64u);
}

TEST_F(FlowExec, EndPointAskingAgainTwiceIsCalledThreeTimes) {
    QFlowNode* src = add("src", "tsource");
    QFlowNode* fail = add("fail", "tfail", {{"at", "end"}, {"times", "2"}}, src, 0);
    QFlowNode* sink = add("sink", "tsink", {{"name", "end"}}, fail, 0);
    ASSERT_TRUE(src && fail && sink);
    // The run itself stays clean, since the end point is called only when the nodes are ended.
    EXPECT_EQ(drive(), 0);
    EXPECT_EQ(g_->error_text, "");
    end_all();
    // The end point refuses twice, and each refusal adds its message, joined by a comma. The third
    // call succeeds and adds nothing, so two messages stand for three calls.
    EXPECT_EQ(g_->error_text,
              "fail End Failure: QE-09: tfail: end not finished (1 more), "
              "fail End Failure: QE-09: tfail: end not finished (0 more)");
    EXPECT_EQ(fail->op_state, nullptr);
    EXPECT_EQ(buffers_in_use(), 0);
}

// ---- Automatic formatting ----

TEST_F(FlowExec, AutomaticFormattingWrapsAnOperationWithInputs) {
    QFlowNode* src = add("src", "tsource", {{"width", "20"}, {"lines", "6"}, {"chunk", "2"}});
    QFlowNode* n = add("fmt", "tpass", {{"own", "1"}}, src, 0, QFLOW_OPT_AUTOFORMAT);
    QFlowNode* sink = add("sink", "tsink", {{"name", "auto"}}, n, 0);
    QFlowNode* extra = add("extra", "tsink", {{"name", "extra"}});
    ASSERT_TRUE(src && n && sink && extra);
    take_all();
    // The wrapping happens inside a step of the node, once its input has a header, so src has to
    // be stepped first. Three tries are enough, and the assertion below reports it if they are
    // not.
    for (int i = 0; i < 3 && !n->wrapped; ++i) {
        QFlowNodeStep(src);
        QFlowNodeStep(n);
    }
    ASSERT_NE(n->wrapped, nullptr);
    ASSERT_NE(n->format_wrapper, nullptr);
    // The node runs no operation of its own from here on. Its two children do the work and it only
    // forwards, which is why its state pointer is null.
    EXPECT_EQ(n->state, QFLOW_NODE_FORWARDING);
    EXPECT_EQ(n->op_state, nullptr);
    EXPECT_EQ(n->format_wrapper->operation, "autoformat");
    EXPECT_EQ(n->wrapped->operation, "tpass");
    EXPECT_EQ(n->children.size(), 2u);
    // An output linked now is fed by the wrapped operation at once.
    ASSERT_EQ(QFlow_DAGAddLink(g_, n, 1, extra, 0, 1, 0), 0);
    ASSERT_NE(out_end(n->wrapped, 1), nullptr);
    EXPECT_EQ(out_end(n->wrapped, 1)->peers.size(), 1u);
    EXPECT_EQ(out_end(n->wrapped, 1)->peers[0], out_end(n, 1));
    // tpass has one output: take the second away again, both of its links.
    ASSERT_EQ(QFlow_DAGDeleteLink(g_, extra, 0, 1), 0);
    ASSERT_EQ(QFlow_DAGDeleteLink(g_, n, 1, 0), 0);
    EXPECT_EQ(out_end(n->wrapped, 1), nullptr);
    ASSERT_EQ(QFlow_DAGDeleteQEng(g_, extra), 0);

    EXPECT_EQ(drive(), 0) << g_->error_text;
    EXPECT_EQ(format_seen().qengine, "tpass");
    // The wrapper is told the names of the parameters, without their values.
    EXPECT_EQ(format_seen().args, "own");
    ASSERT_NO_FATAL_FAILURE(flowtest::expect_sink_sum("auto", flowtest::pattern_sum(20, 6, 0)));
    EXPECT_EQ(n->state, QFLOW_NODE_COMPLETE);

    // Counted while both children exist. Ending the node removes them from the graph, hence two
    // fewer below.
    const std::size_t nodes = g_->nodes.size();
    end_all();
    EXPECT_TRUE(n->children.empty());
    EXPECT_EQ(n->wrapped, nullptr);
    EXPECT_EQ(n->format_wrapper, nullptr);
    EXPECT_EQ(g_->nodes.size(), nodes - 2);
    EXPECT_EQ(buffers_in_use(), 0);
}

// There is nothing to format without an input, so the option has no effect and the node keeps its
// own operation.
TEST_F(FlowExec, AutomaticFormattingWithoutInputsRunsTheOperationItself) {
    QFlowNode* src = add("src", "tsource", {{"lines", "5"}}, nullptr, 0, QFLOW_OPT_AUTOFORMAT);
    QFlowNode* sink = add("sink", "tsink", {{"name", "direct"}}, src, 0);
    ASSERT_TRUE(src && sink);
    EXPECT_EQ(drive(), 0) << g_->error_text;
    EXPECT_TRUE(src->children.empty());
    EXPECT_EQ(format_seen().inits, 0);
    ASSERT_NO_FATAL_FAILURE(flowtest::expect_sink_sum("direct", flowtest::pattern_sum(64, 5, 0)));
}

// ---- The root's ends ----

TEST_F(FlowExec, StreamThroughTheRootPortEnds) {
    QFlowNode* pass = add("pass", "tpass", {{"own", "1"}});
    ASSERT_NE(pass, nullptr);
    // A null node stands for the root: as source it makes an input of the graph, as target in the
    // next line an output.
    ASSERT_EQ(QFlow_DAGAddLink(g_, nullptr, 0, pass, 0, 1, 0), 0);
    ASSERT_EQ(QFlow_DAGAddLink(g_, pass, 0, nullptr, 0, 4, 0), 0);
    QFlowNode* root = g_->root;
    take_all();
    QEngHeaderStruct* h = raster(4, 2);
    ASSERT_NE(h, nullptr);
    QFlowPortEnd* in = in_end(root, 0);
    QFlowPortEnd* out = out_end(root, 0);
    ASSERT_TRUE(in && out);
    EXPECT_EQ(QFlowPortEndSetHeader(in, h), 0);
    // The root's input end only stands in front of the consumer, so the header is stored at the
    // consumer's end.
    EXPECT_EQ(in->header, nullptr) << "an end with peers passes the header on";
    EXPECT_EQ(in_end(pass, 0)->header, h);
    EXPECT_EQ(pass->ready, 1) << "a header arriving wakes its consumer";
    QFlowNodeSetState(root, QFLOW_NODE_FORWARDING);  // as the graph input port does
    QFlowNodeSetReady(root, 1);

    const unsigned char rows[2][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
    for (int y = 0; y < 2; ++y) {
        QEngChunk c{};
        c.data = const_cast<unsigned char*>(rows[y]);
        c.bytes = 4;
        c.lines = 1;
        c.flags = y == 1 ? QENG_CHUNK_LAST : 0;
        QFBuf* b = nullptr;
        ASSERT_EQ(QFBufMgr_Dup(g_->buffers, &c, 0, &b), 0);
        // The link has a threshold of 1, yet the second delivery succeeds too: delivering does not
        // refuse a full queue, and holding back is up to the caller.
        ASSERT_EQ(QFlowPortEndDeliver(in, b), 0);
    }
    // Set by the chunk marked as the last when it is delivered, before any consumer has taken it.
    EXPECT_EQ(in->complete, 1);
    EXPECT_EQ(drive(), 0) << g_->error_text;
    EXPECT_EQ(pass->state, QFLOW_NODE_COMPLETE);
    // The run has settled with two buffers still waiting at the graph's output. The root may not
    // be complete until they are taken.
    EXPECT_NE(out->header, nullptr);
    EXPECT_EQ(queued(out), 2);
    std::vector<unsigned char> got;
    for (int y = 0; y < 2; ++y) {
        QFBuf* b = nullptr;
        ASSERT_EQ(QFlowPortEndTake(out, &b), 0);
        got.insert(got.end(), b->chunk.data, b->chunk.data + b->chunk.bytes);
        QFBuf_Done(b);
    }
    EXPECT_EQ(got, (std::vector<unsigned char>{1, 2, 3, 4, 5, 6, 7, 8}));
    // Starts as a pointer that is not null, to show that taking from an empty queue sets it to
    // null and answers 1.
    QFBuf* none = reinterpret_cast<QFBuf*>(1);
    EXPECT_EQ(QFlowPortEndTake(out, &none), 1);
    EXPECT_EQ(none, nullptr);
    // No node is left to wake the root, so it is made ready by hand to notice that its output has
    // been emptied.
    QFlowNodeSetReady(root, 1);
    drive();
    EXPECT_EQ(root->state, QFLOW_NODE_COMPLETE) << "complete once the caller took the last chunk";

    end_all();
    EXPECT_EQ(root->state, QFLOW_NODE_IDLE);
    EXPECT_EQ(out->header, nullptr);
    EXPECT_EQ(buffers_in_use(), 0);
    // The header was lent to the graph, not given: ending the nodes only drops the pointers to it,
    // so the test frees it, and only afterwards.
    free_header(h);
}

// Root port ends with events: the event stands in for waking the root.
TEST_F(FlowExec, RootPortEventsInPlaceOfReadyFlags) {
    QFlowNode* pass = add("pass", "tpass", {{"own", "1"}});
    ASSERT_NE(pass, nullptr);
    ASSERT_EQ(QFlow_DAGAddLink(g_, nullptr, 0, pass, 0, 1, 0), 0);
    ASSERT_EQ(QFlow_DAGAddLink(g_, pass, 0, nullptr, 0, 4, 0), 0);
    QFlowNode* root = g_->root;
    QFlowPortEnd* in = in_end(root, 0);
    QFlowPortEnd* out = out_end(root, 0);
    QEngEvent in_event = nullptr, out_event = nullptr;
    ASSERT_EQ(QEngInitEvent(&in_event, 0, 0), 1);
    ASSERT_EQ(QEngInitEvent(&out_event, 0, 0), 1);
    // An end with an event signals that instead of making the root ready, which suits a caller who
    // waits outside the graph.
    in->event = in_event;
    out->event = out_event;
    take_all();
    QFlowNodeSetState(root, QFLOW_NODE_FORWARDING);
    QEngHeaderStruct* h = raster(4, 2);
    ASSERT_EQ(QFlowPortEndSetHeader(in, h), 0);
    ASSERT_EQ(QFlowNodeStep(pass), 0);  // init: the header reaches the output port
    // A wait with no time only looks: 1 means signalled, 2 means not. A successful look uses the
    // signal up, so each later check sees only what happened after it.
    EXPECT_EQ(QEngWaitSingleEvent(out_event, 0), 1) << "a header arrived";

    const unsigned char bytes[4] = {9, 8, 7, 6};
    QEngChunk c{};
    c.data = const_cast<unsigned char*>(bytes);
    c.bytes = 4;
    c.lines = 1;
    for (int i = 0; i < 2; ++i) {
        if (i == 1) c.flags = QENG_CHUNK_LAST;
        QFBuf* b = nullptr;
        ASSERT_EQ(QFBufMgr_Dup(g_->buffers, &c, 0, &b), 0);
        ASSERT_EQ(QFlowPortEndDeliver(in, b), 0);
    }
    // Cleared by hand, so that the check further down can tell whether any step made the root
    // ready.
    QFlowNodeSetReady(root, 0);
    ASSERT_EQ(QFlowNodeStep(pass), 0);  // takes from a queue past its threshold of 1
    // Two chunks were queued against a threshold of 1. This take leaves one, still at the
    // threshold, so the caller has no room yet and is not told.
    EXPECT_EQ(QEngWaitSingleEvent(in_event, 0), 2);
    EXPECT_EQ(QEngWaitSingleEvent(out_event, 0), 1) << "a first chunk arrived";
    ASSERT_EQ(QFlowNodeStep(pass), 0);  // takes at the threshold: room for the caller
    // The second take leaves the queue empty, below the threshold, and the caller is told that it
    // may deliver again.
    EXPECT_EQ(QEngWaitSingleEvent(in_event, 0), 1);
    // The output event marks the change from empty to not empty. The first chunk is still waiting,
    // so the second one gives no signal.
    EXPECT_EQ(QEngWaitSingleEvent(out_event, 0), 2) << "the queue was not empty";
    EXPECT_EQ(root->ready, 0) << "events are signalled instead";
    EXPECT_EQ(queued(out), 2);
    end_all();
    // The ends live on with the graph, so they must forget the events before these are freed.
    in->event = nullptr;
    out->event = nullptr;
    QEngFreeEvent(in_event);
    QEngFreeEvent(out_event);
    free_header(h);
}

// ---- Expected sizes ----

struct SizeCase {
    const char* what;
    int type, dims, interleave;
    // Written to dims[1] and dims[2]. The line count is d1 for a raster and d1 times d2 for framed
    // and information headers; a header with too few dimensions for its kind gives 0 lines and 0
    // bytes.
    std::uint32_t d1, d2;
    std::uint32_t parts[3];  // image, mask, extra
    // The expected results. With four parts by scanline a line takes 10 + 11 + 12 + 13 = 46 bytes,
    // so nine lines take 414. With pixel interleave only the first part counts: nine lines of 10
    // bytes.
    std::uint32_t lines, bytes;
};
constexpr int plain_raster = QENG_HDR_TYPE_INTERNAL;
constexpr int framed = QENG_HDR_TYPE_IMAGE_EXT;
constexpr int info = QENG_HDR_TYPE_INFO;
constexpr int pixr = QENG_HDR_TYPE_PIXR;
constexpr int by_line = QENG_INTERLEAVE_SCANLINE;
constexpr int by_pixel = QENG_INTERLEAVE_PIXEL;
// The largest part count a header can state. Adding 7 to it in 32 bits would wrap round to 6, so a
// plain sum would give 6 bytes where the last case expects 36.
constexpr std::uint32_t huge = 0xFFFFFFFFu;
// Bytes per line of part p are 10 + p (1 each in the last case).
const SizeCase size_cases[] = {
    {"raster, parts summed", plain_raster, 2, by_line, 9, 0, {2, 1, 1}, 9, 9 * (10 + 11 + 12 + 13)},
    {"raster, pixel interleave", plain_raster, 2, by_pixel, 9, 0, {3, 0, 0}, 9, 9 * 10},
    {"raster of one dimension", plain_raster, 1, by_line, 9, 0, {1, 0, 0}, 0, 0},
    {"framed, lines times blobs", framed, 3, by_line, 4, 3, {1, 0, 0}, 12, 120},
    {"framed of two dimensions", framed, 2, by_line, 4, 3, {1, 0, 0}, 0, 0},
    {"information", info, 3, by_line, 5, 2, {2, 0, 0}, 10, 100},
    {"another kind", pixr, 3, by_line, 5, 2, {1, 0, 0}, 0, 0},
    {"part counts past the table", plain_raster, 2, by_line, 1, 0, {huge, 7, 0}, 1, 36},
};

TEST_F(FlowExec, ExpectedSizesFollowTheHeaderKind) {
    for (const auto& c : size_cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(QFlow_DAGEmpty(g_), 0);
        // Lives for one round of the loop. The operation borrows it, so the nodes are ended before
        // the round is over.
        QEngGenericHeader h{};
        QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
        h.type = c.type;
        h.dimCount = static_cast<std::uint32_t>(c.dims);
        h.dims[0] = 3;
        h.dims[1] = c.d1;
        h.dims[2] = c.d2;
        h.interleave = c.interleave;
        h.imageParts = c.parts[0];
        h.maskParts = c.parts[1];
        h.extraParts = c.parts[2];
        // With one byte for each part, the expected byte count of the last case is the number of
        // table entries read, which shows that the sum stops at the table's end.
        for (std::uint32_t p = 0; p < QENG_HDR_MAX_PARTS; ++p)
            h.bytesPerLine[p] = c.parts[0] == huge ? 1 : 10 + p;
        // The header reaches the operation as a pointer argument of the run.
        const char* hdr_spec = "hdr:v";
        const QEngWord argv[] = {reinterpret_cast<QEngWord>(hdr_spec),
                                 reinterpret_cast<QEngWord>(&h), 0, QENG_ARGV_END};
        auto store = QFlowArgStoreFromArgv(argv);
        ASSERT_TRUE(store);
        // The store moves into the graph, where the node's "%hdr" value is looked up by name when
        // the run initialises it.
        g_->run_args = std::move(*store);
        QFlowNode* src = add("src", "thdr", {{"hdr", "%hdr"}});
        QFlowNode* sink = add("sink", "tsink", {{"name", "sizes"}, {"own", "1"}}, src, 0);
        ASSERT_TRUE(src && sink);
        drive();
        // The same numbers are expected on both sides of the link, since the sink learns them from
        // the header its producer passed on.
        EXPECT_EQ(src->stats.outputs[0].expectedLines, c.lines);
        EXPECT_EQ(src->stats.outputs[0].expectedBytes, c.bytes);
        EXPECT_EQ(sink->stats.inputs[0].expectedLines, c.lines);
        EXPECT_EQ(sink->stats.inputs[0].expectedBytes, c.bytes);
        end_all();
        // Freed after the nodes are ended and before the next round fills the graph with a store
        // of its own.
        QFlowArgStoreFree(g_->run_args);
    }
}

}  // namespace

namespace {

// Every engine allocation of a run failing in turn: the failing node says why, nothing
// leaks, and every buffer is back once the nodes are ended.
TEST_F(FlowExec, OutOfMemoryAnywhereFailsCleanly) {
    for (const char* own : {"0", "1"}) {
        bool reached_end = false;
        // Each round builds the graph anew and lets a later allocation fail, until a run needs
        // fewer than nth. If a run made 40 allocations, round 41 would be the first to go through
        // untouched.
        for (long nth = 1; nth < 2000 && !reached_end; ++nth) {
            SCOPED_TRACE(std::string("own ") + own + ", allocation " + std::to_string(nth));
            ASSERT_EQ(QFlow_DAGEmpty(g_), 0);
            g_->error_text.clear();
            flowtest::sink_clear();
            QFlowNode* src = add("src", "tsource",
                                 {{"width", "16"}, {"lines", "6"}, {"chunk", "2"}, {"own", own}});
            QFlowNode* pass = add("pass", "tpass", {{"own", own}}, src, 0);
            QFlowNode* a = add("a", "tsink", {{"name", "a"}}, pass, 0);
            // One sink of each form behind the same output, so the walk also passes through
            // fan-out and through both ways of consuming.
            QFlowNode* b = add("b", "tsink", {{"name", "b"}, {"own", "1"}}, pass, 0);
            ASSERT_TRUE(src && pass && a && b);
            const long before = imgforge::memory_testing::allocation_count();
            // Armed only once the graph stands, so that the allocations of building it are neither
            // counted nor made to fail.
            imgforge::memory_testing::fail_allocation(nth);
            const int failed = drive();
            const long made = imgforge::memory_testing::allocation_count() - before;
            // Disarmed before anything is checked or ended, or the failure could strike in the
            // clean-up.
            imgforge::memory_testing::fail_allocation(0);
            bool any_failed = false;
            for (QFlowNode* n : {src, pass, a, b}) any_failed |= n->state == QFLOW_NODE_FAILED;
            // A failed step must show in both places: some node is marked as failed and the graph
            // has a message.
            if (failed > 0) {
                EXPECT_TRUE(any_failed);
                EXPECT_NE(g_->error_text, "");
            }
            // The run needed fewer allocations: it must have gone through untouched.
            if (made < nth) {
                reached_end = true;
                EXPECT_EQ(failed, 0) << g_->error_text;
            }
            // An allocation may fail without stopping a node. In that case the run has to be
            // complete, with every line at both sinks.
            if (!any_failed) {
                // A failure that was absorbed must not have cost data.
                for (QFlowNode* n : {src, pass, a, b})
                    EXPECT_EQ(n->state, QFLOW_NODE_COMPLETE) << n->name;
                for (const char* name : {"a", "b"}) {
                    ASSERT_NO_FATAL_FAILURE(
                        flowtest::expect_sink_sum(name, flowtest::pattern_sum(16, 6, 0)));
                }
            }
            end_all();
            // Checked in every round, whichever allocation failed, so a buffer dropped on a rarely
            // used error path shows up with the number of that allocation.
            EXPECT_EQ(buffers_in_use(), 0);
        }
        // Guards the limit of the loop: if the run ever needs 2000 allocations or more, the later
        // ones would go untested without notice.
        EXPECT_TRUE(reached_end) << "the walk never got past the last allocation";
    }
}

}  // namespace
