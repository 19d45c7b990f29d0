// The composite shape: an operation over a graph of the test operations, driven by its
// caller like any operation, gives the bytes the chain gives; late headers, no outputs,
// empty chunks, failing nodes, setup failures, the parent form inside an outer graph, and
// the array parameter texts read back by the node parameter reader. A graph of one node
// alone runs that node directly: its bytes, marks and failure texts are the graph's run's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/descriptors.h"
#include "core/memory.h"
#include "core/shapes/composite.h"
#include "flow/params.h"
#include "flow/run.h"
#include "flow/scheduler.h"
#include "qeng_argv.h"
#include "qeng_desc.h"
#include "qeng_memory.h"
#include "qeng_messages.h"
#include "qeng_shape.h"
#include "qeng_state.h"
#include "qflow.h"
#include "flowtest_util.h"
#include "testops.h"
#include "testsupport.h"

namespace {

using flowtest::pattern_sum;
using flowtest::sink_result;
using flowtest::Sum;

QEngWord w(const void* p) { return flowtest::word(p); }

// The graph the newest "tchain" built, for tests that look inside it.
QFlow* last_graph = nullptr;
QFlowNode* first_node = nullptr;

// ---- "tlate": one input, one output, whose header is known only once data came. It
// hands each chunk on one call late, from a copy of its own. "tswallow" is tlate that
// hands nothing on: its output never ends. ----

struct Late {
    QEngState state;
    QEngChunk in, out;
    QEngChunk* in_list[2];
    QEngChunk* out_list[2];
    QEngHeaderStruct* headers[2];
    int out_flags[1];
    const QEngHeaderStruct* input;
    unsigned char* held;  // the copy to hand on next call
    QEngChunk held_chunk;
    unsigned char* emitted;  // handed on; valid until the next call
    int swallow;
};

int late_process(QEngState* s) {
    auto& op = *reinterpret_cast<Late*>(s);
    qeng_internal_free(op.emitted);
    op.emitted = nullptr;
    op.out = QEngChunk{};
    if (op.held_chunk.bytes > 0 || op.held_chunk.flags != 0) {
        op.out = op.held_chunk;
        op.emitted = op.held;
        op.held = nullptr;
        op.held_chunk = QEngChunk{};
    }
    if (op.in.bytes > 0 || (op.in.flags & QENG_CHUNK_LAST)) {
        if (op.headers[0] == nullptr) {
            op.headers[0] = op.input->copy(op.input);
            if (op.headers[0] == nullptr) return QEngSetError(s, 0, "QE-06: tlate: no header");
            s->flags &= ~QENG_STATE_OUTPUTS_OPEN;
            op.out_flags[0] &= ~QENG_OUTPUT_HEADER_UNKNOWN;
        }
        if (op.swallow) return 1;
        if (op.in.bytes > 0) {
            op.held = static_cast<unsigned char*>(qeng_internal_malloc(std::size_t(op.in.bytes)));
            if (op.held == nullptr) return QEngSetError(s, 0, "QE-06: tlate: no memory");
            std::memcpy(op.held, op.in.data, std::size_t(op.in.bytes));
        }
        op.held_chunk.data = op.held;
        op.held_chunk.bytes = op.in.bytes;
        op.held_chunk.capacity = op.in.bytes;
        op.held_chunk.lines = op.in.lines;
        op.held_chunk.flags = op.in.flags & QENG_CHUNK_LAST;
    }
    const bool holding = op.held_chunk.bytes > 0 || op.held_chunk.flags != 0;
    return holding ? 2 : 1;
}

int late_end(QEngState* s) {
    auto& op = *reinterpret_cast<Late*>(s);
    qeng_internal_free(op.held);
    qeng_internal_free(op.emitted);
    if (op.headers[0] != nullptr) op.headers[0]->free(op.headers[0]);
    return QEngFreeState(s);
}

int late_init(QEngArgv argv, QEngState** state) {
    void* input = nullptr;
    int has_input = 0;
    const int parsed = QEngParseArgs(argv, "input:h", &has_input, &input, QENG_ARGV_END);
    if (QEngAllocState(state, sizeof(Late)) != 1) return 0;
    auto& op = *reinterpret_cast<Late*>(*state);
    flowtest::detail::wire_own_state(op, "tlate", late_process, late_end, &op.in);
    op.state.flags |= QENG_STATE_OUTPUTS_OPEN;
    op.out_flags[0] = QENG_OUTPUT_HEADER_UNKNOWN;
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    if (parsed != 1 || headers == nullptr || headers[0] == nullptr)
        return QEngSetError(*state, -1, "QE-120: tlate: needs one input");
    op.input = headers[0];
    return 1;
}

// ---- "tchain": a composite over root input 0 -> [tlate] -> tpass x stages -> [tfail]
// -> root output 0, or into an inner tsink "inner" with no graph output. ownfirst: the
// first tpass passes its input's memory on, whatever own says; inplace: the passes work in
// place; window: a blur of that size after the passes; failinit: a tfail that fails its
// init last. ----

struct Chain {
    QEBase base;
    QFlow* graph;
};

int chain_destroy(QEBase* b) {
    auto& op = *reinterpret_cast<Chain*>(b);
    if (op.graph != nullptr) {
        QFlow_PipeCleanup(op.graph);
        QFlow_Delete(op.graph);
        op.graph = nullptr;
    }
    return 1;
}

int chain_init(QEngArgv argv, QEngState** state) {
    int stages = 1, own = 0, own_first = 0, window = 0, late = 0, swallow = 0, sink = 0, fail_after = -1, fan = 0;
    int in_place = 0, fail_init = 0;
    int has_input = 0;
    void* input = nullptr;
    const int parsed = QEngParseArgs(argv, "stages:i", nullptr, &stages, "own:i", nullptr, &own,
                                     "ownfirst:i", nullptr, &own_first, "window:i", nullptr, &window,
                                     "late:i", nullptr, &late, "swallow:i", nullptr, &swallow, "sink:i", nullptr, &sink,
                                     "failafter:i", nullptr, &fail_after, "fan:i", nullptr, &fan,
                                     "inplace:i", nullptr, &in_place, "failinit:i", nullptr, &fail_init,
                                     "input:h", &has_input,
                                     &input, QENG_ARGV_END);
    QEBase* b = nullptr;
    if (QEBase_New(&b, sizeof(Chain), "tchain") != 1) return 0;
    *state = &b->state;
    auto& op = *reinterpret_cast<Chain*>(b);
    b->destroyHook = chain_destroy;
    if (parsed != 1 || stages < 0 || stages > 8)
        return QEngSetError(*state, -1, "QE-02: tchain: bad arguments");
    if (QFlow_New(&op.graph) != 0) return QEngSetError(*state, -1, "QE-06: tchain: no graph");
    last_graph = op.graph;
    first_node = nullptr;
    QFlowNode* prev = nullptr;  // the root: graph input 0
    bool ok = true;
    auto add = [&](const char* operation, const QFParams* params) {
        QFlowNode* n = nullptr;
        ok = ok && QFlow_DAGAddQEng(op.graph, nullptr, operation, params, 0, &n, 1, prev, 0) == 0;
        if (first_node == nullptr) first_node = n;
        prev = n;
    };
    QFParams p{};
    if (late) add("tlate", nullptr);
    if (swallow) add("tswallow", nullptr);
    for (int i = 0; i < stages; ++i) {
        QFParams_Init(&p);
        ok = ok && QEBase_ParamsAddIntArray(&p, "own", 1, i == 0 && own_first ? &own_first : &own) == 1 &&
             QEBase_ParamsAddIntArray(&p, "inplace", 1, &in_place) == 1;
        add("tpass", &p);
        QFParams_Cleanup(&p);
    }
    if (window > 0) {
        QFParams_Init(&p);
        ok = ok && QEBase_ParamsAddIntArray(&p, "ssize", 1, &window) == 1;
        add("blur", &p);
        QFParams_Cleanup(&p);
    }
    if (fan) {
        // Two passes of the graph's input that meet again in math's "and" (the pattern
        // anded with itself is the pattern).
        QFlowNode* a = nullptr;
        QFlowNode* c = nullptr;
        QFlowNode* m = nullptr;
        const char* op_and[] = {"and"};
        QFParams_Init(&p);
        ok = ok && QEBase_ParamsAddIntArray(&p, "own", 1, &own) == 1 &&
             QFlow_DAGAddQEng(op.graph, "left", "tpass", &p, 0, &a, 1, prev, 0) == 0 &&
             QFlow_DAGAddQEng(op.graph, "right", "tpass", &p, 0, &c, 1, prev, 0) == 0;
        QFParams_Cleanup(&p);
        QFParams_Init(&p);
        ok = ok && QEBase_ParamsAddCharArray(&p, "operator", 1, op_and) == 1 &&
             QFlow_DAGAddQEng(op.graph, "meet", "math", &p, 0, &m, 2, a, 0, c, 0) == 0;
        QFParams_Cleanup(&p);
        prev = m;
    }
    if (fail_after >= 0 || fail_init) {
        const char* at[] = {fail_init ? "init" : "process"};
        QFParams_Init(&p);
        ok = ok && QEBase_ParamsAddCharArray(&p, "at", 1, at) == 1 &&
             QEBase_ParamsAddIntArray(&p, "after", 1, fail_init ? &fail_init : &fail_after) == 1;
        QFlowNode* n = nullptr;
        ok = ok && QFlow_DAGAddQEng(op.graph, "bad", "tfail", &p, 0, &n, 1, prev, 0) == 0;
        prev = n;
        QFParams_Cleanup(&p);
    }
    if (sink) {
        const char* name[] = {"inner"};
        QFParams_Init(&p);
        ok = ok && QEBase_ParamsAddCharArray(&p, "name", 1, name) == 1;
        add("tsink", &p);
        QFParams_Cleanup(&p);
    } else {
        ok = ok && QFlow_DAGAddLink(op.graph, prev, 0, nullptr, 0, 1, 0) == 0;
    }
    if (!ok) return QEngSetError(*state, -1, "QE-10: tchain: could not build the graph");
    const imgforge::shape::DirectTry direct(true);
    return QEBase_COMPOSITE(b, static_cast<QEngHeaderStruct**>(input), 1, op.graph, nullptr);
}

// ---- "tnest": adds two tpass children under its node of the graph that runs it, as a
// parent composite. ----

int nest_init(QEngArgv argv, QEngState** state) {
    flowtest::ParentOp op;
    if (const int begun = flowtest::parent_op_begin(argv, state, "tnest", op); begun != 1) return begun;
    QFlow* g = op.graph;
    QFlowNode* node = op.node;
    QFlowNode* a = nullptr;
    QFlowNode* c = nullptr;
    if (QFlow_DAGAddQEngEx(g, node, "inner1", "tpass", nullptr, 0, 0, &a, 0) != 0 ||
        QFlow_DAGAddQEngEx(g, node, "inner2", "tpass", nullptr, 0, 0, &c, 1, a, 0) != 0 ||
        QFlow_DAGAddLink(g, node, 0, a, 0, 1, 0) != 0 ||
        QFlow_DAGAddLink(g, c, 0, node, 0, 1, 0) != 0)
        return QEngSetError(*state, -1, "QE-10: tnest: could not add its nodes");
    return QEBase_COMPOSITE(op.base, op.inputs, 1, g, node);
}

int swallow_init(QEngArgv argv, QEngState** state) {
    const int r = late_init(argv, state);
    if (*state != nullptr) reinterpret_cast<Late*>(*state)->swallow = 1;
    return r;
}

// ---- "tlone": a composite whose graph is one tfail alone (at:s, after:i, times:i are its
// parameters), called without that graph where it can be; the graph, built at init or
// later for the messages, is its own, and its text when it goes is kept in lone_told. ----

std::string lone_told;
bool lone_built = false;  // the newest tlone built its graph

struct Lone {
    QEBase base;
    QFlow* graph;
    QFParams params;
};

int lone_graph(QEBase* b, QFlow** graph) {
    auto& op = *reinterpret_cast<Lone*>(b);
    QFlowNode* n = nullptr;
    if (QFlow_New(&op.graph) != 0 || QFlow_DAGAddQEng(op.graph, nullptr, "tfail", &op.params, 0, &n, 1, nullptr, 0) != 0 ||
        QFlow_DAGAddLink(op.graph, n, 0, nullptr, 0, 1, 0) != 0)
        return -1;
    lone_built = true;
    *graph = op.graph;
    return 1;
}

int lone_destroy(QEBase* b) {
    auto& op = *reinterpret_cast<Lone*>(b);
    if (op.graph != nullptr) {
        QFlow_PipeCleanup(op.graph);
        lone_told = flowtest::error_text(op.graph);
        QFlow_Delete(op.graph);
        op.graph = nullptr;
    }
    QFParams_Cleanup(&op.params);
    return 1;
}

int lone_init(QEngArgv argv, QEngState** state) {
    char* at = nullptr;
    int after = 0, times = 0, has_at = 0, has_input = 0;
    void* input = nullptr;
    const int parsed = QEngParseArgs(argv, "at:s", &has_at, &at, "after:i", nullptr, &after, "times:i", nullptr, &times,
                                     "input:h", &has_input, &input, QENG_ARGV_END);
    const imgforge::engine_ptr<char> owned(at);
    QEBase* b = nullptr;
    if (QEBase_New(&b, sizeof(Lone), "tlone") != 1) return 0;
    *state = &b->state;
    auto& op = *reinterpret_cast<Lone*>(b);
    b->destroyHook = lone_destroy;
    QFParams_Init(&op.params);
    lone_built = false;
    lone_told.clear();
    const char* steps[] = {at};
    if (parsed != 1 || (has_at && QEBase_ParamsAddCharArray(&op.params, "at", 1, steps) != 1) ||
        QEBase_ParamsAddIntArray(&op.params, "after", 1, &after) != 1 ||
        QEBase_ParamsAddIntArray(&op.params, "times", 1, &times) != 1)
        return QEngSetError(*state, -1, "QE-02: tlone: bad arguments");
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    if (const int r = imgforge::shape::composite_direct(b, "tfail", &op.params, headers, 1, 1, lone_graph); r != 0)
        return r;
    QFlow* g = nullptr;
    if (lone_graph(b, &g) != 1) return QEngSetError(*state, -1, "QE-10: tlone: could not build the graph");
    return QEBase_COMPOSITE(b, headers, 1, g, nullptr);
}

const char* const lone_specs[] = {"at:s", "after:i", "times:i", nullptr};

const char* const chain_specs[] = {"stages:i", "own:i", "ownfirst:i", "window:i", "late:i", "sink:i",
                                   "failafter:i", "fan:i", "swallow:i", "inplace:i", "failinit:i", nullptr};

const QEngFuncDesc* const* local_descriptors() {
    static const QEngFuncDesc descs[] = {
        flowtest::detail::describe("tlate", late_init, nullptr, 1, 1),
        flowtest::detail::describe("tchain", chain_init, chain_specs, 1, 1),
        flowtest::detail::describe("tnest", nest_init, nullptr, 1, 1),
        flowtest::detail::describe("tswallow", swallow_init, nullptr, 1, 1),
        flowtest::detail::describe("tlone", lone_init, lone_specs, 1, 1),
    };
    static const QEngFuncDesc* const list[] = {&descs[0], &descs[1], &descs[2], &descs[3], &descs[4], nullptr};
    return list;
}

class FlowComposite : public flowtest::FlowOpsTest {
protected:
    void SetUp() override {
        FlowOpsTest::SetUp();
        ASSERT_EQ(QEngRegisterFuncDescList(local_descriptors(), &handle_), 1);
        last_graph = nullptr;
        first_node = nullptr;
    }
    void TearDown() override {
        end();
        QEngUnregisterFuncDescList(handle_);
        flowtest::detail::free_header(header_);
        FlowOpsTest::TearDown();
    }

    // Makes the composite over an input of width x lines in chunks of `chunk` lines.
    int init(std::vector<QEngWord> args, int width, int lines, int chunk) {
        header_ = flowtest::detail::make_raster(width, lines, chunk);
        headers_[0] = header_;
        args.insert(args.end(), {w("input:h"), w(headers_), 0, QENG_ARGV_END});
        return QEngCallInitByName("tchain", args.data(), &st_);
    }
    void end() {
        if (st_ != nullptr) QEngAbsoluteCallEnd(st_);
        st_ = nullptr;
    }

    // What the caller saw of output 0.
    struct Seen {
        Sum sum;
        int chunks = 0;
        bool last = false;
        int header_call = -1;  // the call in which the output header became known
        std::vector<int> marks;  // the marks of the chunks that carried any, in order
    };

    // Feeds the pattern in chunks of `chunk` lines (then empty calls) until the output's
    // last chunk, as a host drives any operation. scrub: the caller overwrites its chunk as
    // soon as each call returns, before it looks at the output. marks: the flags of every
    // chunk sent, last: those of the last one.
    Seen drive(int width, int lines, int chunk, bool scrub = false, int marks = 0, int last = QENG_CHUNK_LAST) {
        Seen seen;
        if (!(st_->outFlags[0] & QENG_OUTPUT_HEADER_UNKNOWN)) seen.header_call = 0;
        int y = 0;
        for (int call = 1; call < 1000 && !seen.last; ++call) {
            std::vector<unsigned char> bytes;
            QEngChunk& in = *st_->inChunks[0];
            in = QEngChunk{};
            if (y < lines) {
                const int n = std::min(chunk, lines - y);
                bytes = flowtest::pattern_rows(std::uint32_t(width), std::uint32_t(y),
                                               std::uint32_t(y + n), 0);
                y += n;
                in.data = bytes.data();
                in.bytes = int(bytes.size());
                in.lines = n;
                in.flags = marks | (y == lines ? last : 0);
            }
            const bool unknown = st_->outFlags[0] & QENG_OUTPUT_HEADER_UNKNOWN;
            const QEngChunk before = *st_->outChunks[0];
            const int r = QEngCallProcess(st_);
            if (scrub) std::fill(bytes.begin(), bytes.end(), static_cast<unsigned char>(0xA5));
            EXPECT_EQ(r, 1) << "call " << call << ": " << flowtest::state_message(st_);
            if (r != 1) break;
            const QEngChunk& out = *st_->outChunks[0];
            if (unknown) {
                if (!(st_->outFlags[0] & QENG_OUTPUT_HEADER_UNKNOWN)) {
                    seen.header_call = call;
                    EXPECT_NE(st_->outHeaders[0], nullptr);
                }
                // Until its header is known, an output's chunk record is not touched.
                EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0) << "call " << call;
                continue;
            }
            if (out.bytes > 0) {
                seen.sum.add(out.data, std::size_t(out.bytes), std::uint64_t(out.lines));
                ++seen.chunks;
            }
            seen.last = out.flags & QENG_CHUNK_LAST;
            if (const int m = out.flags & (QENG_CHUNK_LAST | QENG_CHUNK_END_IMAGE)) seen.marks.push_back(m);
        }
        return seen;
    }

    QEngHeaderStruct* header_ = nullptr;
    QEngHeaderStruct* headers_[2] = {};
    QEngState* st_ = nullptr;
    QEngFuncDescHandle handle_ = 0;
};

// Whether the newest tchain's graph was started (a direct run never starts it).
bool graph_started() { return last_graph != nullptr && last_graph->run_state != 0; }

}  // namespace

// Seen from its caller the composite is the chain: the same bytes, one output, state flag
// 2 cleared, headers known at setup.
TEST_F(FlowComposite, GivesTheChainsBytes) {
    // feed: lines a call when not the header's chunk. Fed more, the shaped pass gives its
    // chunks over several calls, each waiting until the caller took the one before.
    struct Case { const char* what; int stages, own, width, lines, chunk, feed; };
    const Case cases[] = {
        {"one shaped pass", 1, 0, 33, 17, 4, 0},
        {"three own-chunk passes", 3, 1, 31, 9, 2, 0},
        {"no node but the link", 0, 0, 8, 5, 1, 0},
        {"one chunk", 2, 0, 64, 7, 7, 0},
        {"fed 7 lines a call, a node of 2-line chunks", 1, 0, 33, 23, 2, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int stages = c.stages, own = c.own;
        const int r = init({w("stages:i"), w(&stages), 0, w("own:i"), w(&own), 0}, c.width,
                           c.lines, c.chunk);
        ASSERT_EQ(r, 1) << flowtest::state_message(st_);
        EXPECT_EQ(st_->numOutputs, 1);
        EXPECT_EQ(st_->flags & QENG_STATE_SHAPED, 0);
        EXPECT_EQ(st_->outFlags[0] & QENG_OUTPUT_HEADER_UNKNOWN, 0);
        ASSERT_NE(st_->outHeaders[0], nullptr);
        EXPECT_EQ(st_->outHeaders[0]->dims[0], std::uint32_t(c.width));
        const Seen seen = drive(c.width, c.lines, c.feed > 0 ? c.feed : c.chunk);
        EXPECT_TRUE(seen.last);
        EXPECT_EQ(seen.sum, pattern_sum(std::uint32_t(c.width), std::uint32_t(c.lines), 0));
        end();
        flowtest::detail::free_header(header_);
    }
}

// The caller's chunk is free for reuse once the call returns, whatever the graph still
// holds of it (a chunk whose memory is passed on to the graph's output waits there): every
// chunk of the caller is overwritten, then freed, after its call.
TEST_F(FlowComposite, CallersChunkIsFreeOnceTheCallReturns) {
    QEngFuncDescHandle builtin = 0;
    ASSERT_EQ(QEngRegisterFuncDescList(imgforge::builtin_operations(), &builtin), 1);  // math
    struct Case { const char* what; int stages, own, own_first, fan, header_chunk, feed; };
    const Case cases[] = {
        {"passed on to the output", 1, 1, 1, 0, 2, 3},
        {"two passes of its memory", 2, 1, 1, 0, 2, 5},
        {"its memory passed to a shaped pass of smaller chunks", 2, 0, 1, 0, 2, 7},
        {"then three shaped passes of single lines", 4, 0, 1, 0, 1, 9},
        {"shaped passes only", 2, 0, 0, 0, 2, 7},
        {"fanned out to passes of its memory that meet", 0, 1, 0, 1, 2, 5},
        {"passed on, then fanned out", 1, 1, 1, 1, 1, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int stages = c.stages, own = c.own, own_first = c.own_first, fan = c.fan;
        ASSERT_EQ(init({w("stages:i"), w(&stages), 0, w("own:i"), w(&own), 0, w("ownfirst:i"), w(&own_first), 0,
                        w("fan:i"), w(&fan), 0},
                       29, 31, c.header_chunk),
                  1)
            << flowtest::state_message(st_);
        const Seen seen = drive(29, 31, c.feed, true);
        EXPECT_TRUE(seen.last);
        EXPECT_EQ(seen.sum, pattern_sum(29, 31, 0));
        end();
        flowtest::detail::free_header(header_);
        header_ = nullptr;
    }
    QEngUnregisterFuncDescList(builtin);
}

// A node that keeps input lines across its calls (blur's window) keeps what it needs of a
// caller's chunk by itself: the composite overwritten and fed as blur alone is gives
// blur's bytes.
TEST_F(FlowComposite, WindowAcrossCallsGivesTheNodesBytes) {
    QEngFuncDescHandle builtin = 0;
    ASSERT_EQ(QEngRegisterFuncDescList(imgforge::builtin_operations(), &builtin), 1);  // blur
    for (int window : {3, 7})
        for (int feed : {1, 4, 9}) {
            SCOPED_TRACE("blur " + std::to_string(window) + ", chunks of " + std::to_string(feed));
            int stages = 0, win = window;
            ASSERT_EQ(init({w("stages:i"), w(&stages), 0, w("window:i"), w(&win), 0}, 23, 19, 2), 1)
                << flowtest::state_message(st_);
            const Seen seen = drive(23, 19, feed, true);
            QEngState* composite = st_;
            Seen want;
            {
                flowtest::Direct alone("blur", {w("ssize:i"), w(&win), 0, w("input:h"), w(headers_), 0});
                ASSERT_EQ(alone.init, 1) << alone.message();
                st_ = alone.st;
                want = drive(23, 19, feed, true);
                st_ = composite;
            }
            EXPECT_TRUE(seen.last);
            EXPECT_TRUE(want.last);
            EXPECT_EQ(seen.sum, want.sum);
            end();
            flowtest::detail::free_header(header_);
            header_ = nullptr;
        }
    QEngUnregisterFuncDescList(builtin);
}

TEST_F(FlowComposite, BranchesThatMeetAgainGiveEveryLineInEveryFeed) {
    QEngFuncDescHandle builtin = 0;
    ASSERT_EQ(QEngRegisterFuncDescList(imgforge::builtin_operations(), &builtin), 1);  // math
    for (int own : {0, 1}) {
        for (int chunk : {1, 5, 11}) {
            SCOPED_TRACE("own " + std::to_string(own) + ", chunks of " + std::to_string(chunk));
            int stages = 0, fan = 1, o = own;
            const int r = init({w("stages:i"), w(&stages), 0, w("own:i"), w(&o), 0, w("fan:i"), w(&fan), 0}, 37, 11,
                               chunk);
            ASSERT_EQ(r, 1) << flowtest::state_message(st_);
            const Seen seen = drive(37, 11, chunk);
            EXPECT_TRUE(seen.last);
            EXPECT_EQ(seen.sum, pattern_sum(37, 11, 0));
            end();
            flowtest::detail::free_header(header_);
            header_ = nullptr;
        }
    }
    QEngUnregisterFuncDescList(builtin);
}

// A graph that takes all its input and stops short of its output's end fails the call
// that finds it so, instead of answering success while the lines never come.
TEST_F(FlowComposite, GraphStoppedWithLinesMissingFailsTheCall) {
    for (int chunk : {1, 5, 11}) {
        SCOPED_TRACE("chunks of " + std::to_string(chunk));
        int swallow = 1;
        ASSERT_EQ(init({w("swallow:i"), w(&swallow), 0}, 37, 11, chunk), 1) << flowtest::state_message(st_);
        int r = 1, calls = 0;
        for (int y = 0; r == 1 && calls < 100; ++calls) {
            std::vector<unsigned char> bytes;
            QEngChunk& in = *st_->inChunks[0];
            in = QEngChunk{};
            if (y < 11) {
                const int n = std::min(chunk, 11 - y);
                bytes = flowtest::pattern_rows(37, std::uint32_t(y), std::uint32_t(y + n), 0);
                y += n;
                in.data = bytes.data();
                in.bytes = int(bytes.size());
                in.lines = n;
                in.flags = y == 11 ? QENG_CHUNK_LAST : 0;
            }
            r = QEngCallProcess(st_);
            if (y < 11) {
                EXPECT_EQ(r, 1) << "before the input ended: " << flowtest::state_message(st_);
            }
        }
        EXPECT_EQ(r, 0);
        EXPECT_NE(flowtest::state_message(st_).find("before output 0 ended"), std::string::npos)
            << flowtest::state_message(st_);
        // The call that sent the last chunk fails, or the one after when that call brought
        // the output's header.
        const int sends = (11 + chunk - 1) / chunk;
        EXPECT_GE(calls, sends);
        EXPECT_LE(calls, sends + 1);
        end();
        flowtest::detail::free_header(header_);
        header_ = nullptr;
    }
}

TEST_F(FlowComposite, LateHeaderArrivesInAProcessCall) {
    int late = 1;
    ASSERT_EQ(init({w("late:i"), w(&late), 0}, 20, 6, 2), 1) << flowtest::state_message(st_);
    ASSERT_EQ(st_->numOutputs, 1);
    EXPECT_TRUE(st_->outFlags[0] & QENG_OUTPUT_HEADER_UNKNOWN);
    EXPECT_EQ(st_->outHeaders[0], nullptr);
    // A record the caller left must survive the call in which the header arrives.
    st_->outChunks[0]->lines = 12345;
    const Seen seen = drive(20, 6, 2);
    EXPECT_EQ(seen.header_call, 1);
    EXPECT_TRUE(seen.last);
    EXPECT_EQ(seen.sum, pattern_sum(20, 6, 0));
    EXPECT_EQ(st_->outHeaders[0]->dims[1], 6u);
}

TEST_F(FlowComposite, NoOutputsFeedsTheInnerSink) {
    int sink = 1, stages = 2;
    ASSERT_EQ(init({w("sink:i"), w(&sink), 0, w("stages:i"), w(&stages), 0}, 16, 10, 3), 1)
        << flowtest::state_message(st_);
    EXPECT_EQ(st_->numOutputs, 0);
    for (int y = 0; y < 10; y += 3) {
        const int n = std::min(3, 10 - y);
        std::vector<unsigned char> bytes =
            flowtest::pattern_rows(16, std::uint32_t(y), std::uint32_t(y + n), 0);
        QEngChunk& in = *st_->inChunks[0];
        in = QEngChunk{};
        in.data = bytes.data();
        in.bytes = int(bytes.size());
        in.lines = n;
        in.flags = y + n == 10 ? QENG_CHUNK_LAST : 0;
        ASSERT_EQ(QEngCallProcess(st_), 1) << flowtest::state_message(st_);
    }
    const auto r = sink_result("inner");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->sum, pattern_sum(16, 10, 0));
    EXPECT_TRUE(r->ended);
    std::uint32_t status = 0;
    ASSERT_EQ(QFlow_PipeGetStatus(last_graph, &status), 0);
    EXPECT_TRUE(status & QFLOW_STATUS_COMPLETE) << status;
}

// An input chunk with no bytes and no marks is not sent; one with a mark is.
TEST_F(FlowComposite, EmptyChunkWithoutMarksIsNotSent) {
    const imgforge::shape::DirectRuns graph(false);  // the graph's node counts what it was sent
    ASSERT_EQ(init({}, 8, 4, 2), 1) << flowtest::state_message(st_);
    auto chunks_in = [] {
        QFlowPerfStats stats{};
        EXPECT_EQ(QFlow_DAGGetQEngPerfStats(last_graph, first_node, &stats), 0);
        return stats.inputs[0].chunks;
    };
    *st_->inChunks[0] = QEngChunk{};
    ASSERT_EQ(QEngCallProcess(st_), 1) << flowtest::state_message(st_);
    EXPECT_EQ(chunks_in(), 0u);
    st_->inChunks[0]->flags = QENG_CHUNK_END_IMAGE;
    ASSERT_EQ(QEngCallProcess(st_), 1) << flowtest::state_message(st_);
    EXPECT_EQ(chunks_in(), 1u);
}

TEST_F(FlowComposite, FailingNodeFailsTheCall) {
    int after = 1;
    ASSERT_EQ(init({w("failafter:i"), w(&after), 0}, 8, 6, 2), 1) << flowtest::state_message(st_);
    std::vector<unsigned char> bytes(16, 7);
    int r = 1;
    for (int call = 0; call < 3 && r == 1; ++call) {
        QEngChunk& in = *st_->inChunks[0];
        in = QEngChunk{};
        in.data = bytes.data();
        in.bytes = 16;
        in.lines = 2;
        r = QEngCallProcess(st_);
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(flowtest::state_message(st_),
              "bad Processing failure: QE-09: tfail: failing at chunk 2 as asked");
}

// A graph of one node alone calls the node directly unless its run could make any
// difference: the bytes and marks its caller sees are the graph's, and the caller's chunks
// are free once each call returns.
TEST_F(FlowComposite, DirectRunGivesWhatTheGraphGives) {
    QEngFuncDescHandle builtin = 0;
    ASSERT_EQ(QEngRegisterFuncDescList(imgforge::builtin_operations(), &builtin), 1);  // blur
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, int>> args;
        int feed;
        bool direct;
        int marks = 0, last = QENG_CHUNK_LAST;  // as drive's
    };
    const Case cases[] = {
        {"a shaped pass", {{"stages:i", 1}}, 2, true},
        {"the caller's end-of-image mark", {{"stages:i", 1}}, 3, true, 0, QENG_CHUNK_LAST | QENG_CHUNK_END_IMAGE},
        {"the caller's managed chunks", {{"stages:i", 0}, {"window:i", 5}}, 3, true, QENG_CHUNK_MANAGED},
        {"a shaped pass fed more than its chunks", {{"stages:i", 1}}, 9, true},
        {"blur 7 across calls", {{"stages:i", 0}, {"window:i", 7}}, 4, true},
        {"blur 3 a line a call", {{"stages:i", 0}, {"window:i", 3}}, 1, true},
        {"a pass of its input's memory: not a shape", {{"stages:i", 1}, {"own:i", 1}}, 3, false},
        {"a pass in place", {{"stages:i", 1}, {"inplace:i", 1}}, 3, false},
        {"an output header known late", {{"stages:i", 0}, {"late:i", 1}}, 3, false},
        {"two nodes", {{"stages:i", 2}}, 3, false},
    };
    for (const auto& c : cases) {
        Seen seen[2];
        for (const bool direct : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (direct ? ", direct runs" : ", graph runs"));
            const imgforge::shape::DirectRuns runs(direct);
            std::vector<int> values;
            values.reserve(c.args.size());
            std::vector<QEngWord> args;
            for (const auto& [name, value] : c.args) {
                values.push_back(value);
                args.insert(args.end(), {w(name), w(&values.back()), 0});
            }
            ASSERT_EQ(init(args, 21, 17, 2), 1) << flowtest::state_message(st_);
            EXPECT_EQ(graph_started(), !(direct && c.direct));
            seen[direct] = drive(21, 17, c.feed, true, c.marks, c.last);
            end();
            flowtest::detail::free_header(header_);
            header_ = nullptr;
        }
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(seen[1].last);
        EXPECT_EQ(seen[1].sum, seen[0].sum);
        EXPECT_EQ(seen[1].marks, seen[0].marks);
        EXPECT_EQ(seen[1].header_call, seen[0].header_call);
    }
    QEngUnregisterFuncDescList(builtin);
}

// A direct run's failures are the graph's, text for text: a process call that fails and
// the call after it; an init that fails falls back to the graph's run, which fails it.
TEST_F(FlowComposite, DirectRunFailsAsTheGraphDoes) {
    struct Case { const char* what; const char* spec; bool direct; std::vector<std::string> told; };
    const Case cases[] = {
        {"a failing process", "failafter:i", true,
         {"init 1 ", "call 1 ", "call 0 bad Processing failure: QE-09: tfail: failing at chunk 2 as asked",
          "call 0 bad Processing failure: QE-09: tfail: failing at chunk 2 as asked, QE-09: Error running QFlow "
          "composite."}},
        {"a failing init", "failinit:i", false, {"init -1 bad Init Failure: QE-09: tfail: failing at init as asked"}},
    };
    for (const auto& c : cases) {
        for (const bool direct : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (direct ? ", direct runs" : ", graph runs"));
            const imgforge::shape::DirectRuns runs(direct);
            int stages = 0, one = 1;
            const int r = init({w("stages:i"), w(&stages), 0, w(c.spec), w(&one), 0}, 8, 6, 2);
            std::vector<std::string> told = {"init " + std::to_string(r) + " " + flowtest::state_message(st_)};
            EXPECT_EQ(graph_started(), !(direct && c.direct));
            std::vector<unsigned char> bytes(16, 7);
            for (int call = 0; r == 1 && call < 3; ++call) {
                QEngChunk& in = *st_->inChunks[0];
                in = QEngChunk{};
                in.data = bytes.data();
                in.bytes = 16;
                in.lines = 2;
                const int p = QEngCallProcess(st_);
                told.push_back("call " + std::to_string(p) + " " + flowtest::state_message(st_));
            }
            EXPECT_EQ(told, c.told);
            end();
            flowtest::detail::free_header(header_);
            header_ = nullptr;
        }
    }
}

// The node's parameters resolve in the run's arguments as they would in the run: a
// source's data given as a run argument is what comes out. A composite that does not ask
// runs its graph.
TEST_F(FlowComposite, DirectRunResolvesRunArguments) {
    std::vector<unsigned char> data(9 * 5);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 37 + 11);
    const std::vector<QEngWord> run_args = {w("data:v"), w(data.data()), 0, QENG_ARGV_END};
    struct Setting { const char* what; bool asked, made; };
    for (const Setting& setting : {Setting{"asked", true, true}, Setting{"asked, direct runs off", true, false},
                                   Setting{"not asked", false, true}}) {
        SCOPED_TRACE(setting.what);
        const bool direct = setting.asked && setting.made;
        const imgforge::shape::DirectRuns runs(setting.made);
        QFlow* g = nullptr;
        ASSERT_EQ(QFlow_New(&g), 0);
        QFlowNode* src =
            flowtest::add_node(g, "src", "tsource", {{"width", "9"}, {"lines", "5"}, {"chunk", "2"}, {"data", "%data"}});
        ASSERT_NE(src, nullptr);
        ASSERT_EQ(QFlow_DAGAddLink(g, src, 0, nullptr, 0, 1, 0), 0);
        QEBase* b = nullptr;
        ASSERT_EQ(QEBase_New(&b, sizeof(QEBase), "tcomposite"), 1);
        {
            const imgforge::shape::DirectTry ask(setting.asked);
            ASSERT_EQ(imgforge::shape::composite_with_args(b, nullptr, 0, g, run_args.data()), 1)
                << flowtest::state_message(&b->state);
        }
        EXPECT_EQ(g->run_state != 0, !direct);
        std::vector<unsigned char> got;
        bool last = false;
        for (int call = 0; call < 20 && !last; ++call) {
            ASSERT_EQ(QEngCallProcess(&b->state), 1) << flowtest::state_message(&b->state);
            const QEngChunk& out = *b->state.outChunks[0];
            got.insert(got.end(), out.data, out.data + out.bytes);
            last = out.flags & QENG_CHUNK_LAST;
        }
        EXPECT_TRUE(last);
        EXPECT_EQ(got, data);
        EXPECT_EQ(QEngCallEnd(&b->state), 1);
        EXPECT_EQ(QFlow_PipeCleanup(g), 0);
        QFlow_Delete(g);
    }
}

// A direct run's operation ends as its node's end ends it: an end that asks to be called
// again leaves the graph's end messages.
TEST_F(FlowComposite, DirectRunEndsAsItsNodeWould) {
    std::string told[2];
    for (const bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "direct runs" : "graph runs");
        const imgforge::shape::DirectRuns runs(direct);
        QFlow* g = nullptr;
        ASSERT_EQ(QFlow_New(&g), 0);
        QFlowNode* bad = flowtest::add_node(g, "bad", "tfail", {{"at", "end"}, {"times", "2"}}, nullptr, 0);
        ASSERT_NE(bad, nullptr);
        ASSERT_EQ(QFlow_DAGAddLink(g, bad, 0, nullptr, 0, 1, 0), 0);
        header_ = flowtest::detail::make_raster(8, 2, 2);
        QEBase* b = nullptr;
        ASSERT_EQ(QEBase_New(&b, sizeof(QEBase), "tcomposite"), 1);
        {
            const imgforge::shape::DirectTry ask(true);
            ASSERT_EQ(QEBase_COMPOSITE(b, &header_, 1, g, nullptr), 1) << flowtest::state_message(&b->state);
        }
        EXPECT_EQ(g->run_state != 0, !direct);
        std::vector<unsigned char> bytes(16, 3);
        QEngChunk& in = *b->state.inChunks[0];
        in.data = bytes.data();
        in.bytes = 16;
        in.lines = 2;
        in.flags = QENG_CHUNK_LAST;
        EXPECT_EQ(QEngCallProcess(&b->state), 1) << flowtest::state_message(&b->state);
        EXPECT_TRUE(b->state.outChunks[0]->flags & QENG_CHUNK_LAST);
        EXPECT_EQ(QEngCallEnd(&b->state), 1);
        EXPECT_EQ(QFlow_PipeCleanup(g), 0);
        told[direct] = flowtest::error_text(g);
        QFlow_Delete(g);
        flowtest::detail::free_header(header_);
        header_ = nullptr;
    }
    EXPECT_EQ(told[1], told[0]);
    EXPECT_EQ(told[1], "bad End Failure: QE-09: tfail: end not finished (1 more), "
                       "bad End Failure: QE-09: tfail: end not finished (0 more)");
}

// Called without its graph, a lone node's operation is what it is in the graph's run: its
// bytes, and text for text its failures and end messages, for which the graph is built
// only when they come; an init that fails builds the graph, which runs and fails it.
TEST_F(FlowComposite, DirectRunWithoutAGraphBuildsItForItsMessages) {
    const std::string failed = "call 0 tfail1 Processing failure: QE-09: tfail: failing at chunk 2 as asked";
    struct Case {
        const char* what;
        std::vector<QEngWord> args;
        bool direct;  // set up without its graph
        std::vector<std::string> told;
        std::string told_at_end;
    };
    int one = 1, two = 2;
    const Case cases[] = {
        {"a pass", {}, true, {"init 1 ", "call 1 ", "call 1 ", "call 1 "}, ""},
        {"a failing process",
         {w("at:s"), w("process"), 0, w("after:i"), w(&one), 0},
         true,
         {"init 1 ", "call 1 ", failed, failed + ", QE-09: Error running QFlow composite."},
         ""},
        {"a failing init",
         {w("at:s"), w("init"), 0, w("after:i"), w(&one), 0},
         false,
         {"init -1 tfail1 Init Failure: QE-09: tfail: failing at init as asked"},
         ""},
        {"an end that asks to be called again twice",
         {w("at:s"), w("end"), 0, w("times:i"), w(&two), 0},
         true,
         {"init 1 ", "call 1 ", "call 1 ", "call 1 "},
         "tfail1 End Failure: QE-09: tfail: end not finished (1 more), "
         "tfail1 End Failure: QE-09: tfail: end not finished (0 more)"},
    };
    for (const auto& c : cases) {
        Sum sums[2];
        for (const bool direct : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (direct ? ", direct runs" : ", graph runs"));
            const imgforge::shape::DirectRuns runs(direct);
            header_ = flowtest::detail::make_raster(8, 6, 2);
            headers_[0] = header_;
            std::vector<QEngWord> args = c.args;
            args.insert(args.end(), {w("input:h"), w(headers_), 0, QENG_ARGV_END});
            const int r = QEngCallInitByName("tlone", args.data(), &st_);
            std::vector<std::string> told = {"init " + std::to_string(r) + " " + flowtest::state_message(st_)};
            EXPECT_EQ(lone_built, !(direct && c.direct));
            for (int call = 0; r == 1 && call < 3; ++call) {
                std::vector<unsigned char> bytes = flowtest::pattern_rows(8, std::uint32_t(2 * call),
                                                                          std::uint32_t(2 * call + 2), 0);
                QEngChunk& in = *st_->inChunks[0];
                in = QEngChunk{};
                in.data = bytes.data();
                in.bytes = int(bytes.size());
                in.lines = 2;
                in.flags = call == 2 ? QENG_CHUNK_LAST : 0;
                const int p = QEngCallProcess(st_);
                told.push_back("call " + std::to_string(p) + " " + flowtest::state_message(st_));
                const QEngChunk& out = *st_->outChunks[0];
                if (p == 1 && out.bytes > 0) sums[direct].add(out.data, std::size_t(out.bytes), std::uint64_t(out.lines));
            }
            EXPECT_EQ(told, c.told);
            end();
            EXPECT_EQ(lone_told, c.told_at_end);
            flowtest::detail::free_header(header_);
            header_ = nullptr;
        }
        EXPECT_EQ(sums[1], sums[0]) << c.what;
    }
}

TEST_F(FlowComposite, SetupFailures) {
    QEBase* b = nullptr;
    QFlow* g = nullptr;
    ASSERT_EQ(QFlow_New(&g), 0);
    auto fresh = [&] {
        if (b != nullptr) QEngCallEnd(&b->state);
        EXPECT_EQ(QEBase_New(&b, sizeof(QEBase), "tcomposite"), 1);
    };
    fresh();
    EXPECT_EQ(QEBase_COMPOSITE(b, nullptr, 0, nullptr, nullptr), -1);
    EXPECT_EQ(flowtest::state_message(&b->state), "QE-09: Error setting QFlow watchdog timeout");
    fresh();
    EXPECT_EQ(QEBase_COMPOSITE(b, nullptr, 0, g, nullptr), -1) << "a graph without nodes";
    EXPECT_EQ(flowtest::state_message(&b->state), "QE-09: Error starting QFlow");
    // A graph input with no header to send.
    QFlowNode* n = nullptr;
    ASSERT_EQ(QFlow_DAGAddQEng(g, "pass", "tpass", nullptr, 0, &n, 1, nullptr, 0), 0);
    ASSERT_EQ(QFlow_DAGAddLink(g, n, 0, nullptr, 0, 1, 0), 0);
    fresh();
    QEngHeaderStruct* none[1] = {nullptr};
    EXPECT_EQ(QEBase_COMPOSITE(b, none, 1, g, nullptr), -1);
    EXPECT_EQ(flowtest::state_message(&b->state), "QE-09: Error sending input header into QFlow");
    std::uint32_t status = 0;
    ASSERT_EQ(QFlow_PipeGetStatus(g, &status), 0);
    EXPECT_TRUE(status & QFLOW_STATUS_FAILED) << "the graph was put into error";
    QEngCallEnd(&b->state);
    b = nullptr;
    EXPECT_EQ(QFlow_PipeCleanup(g), 0);
    QFlow_Delete(g);
    EXPECT_EQ(QEBase_COMPOSITE(nullptr, nullptr, 0, nullptr, nullptr), -1);
}

// Every allocation of a composite's setup and run may fail: the failure is reported and
// nothing leaks (the leak checker confirms). One node runs directly, and an allocation that
// fails in its try leaves the graph to run.
TEST_F(FlowComposite, OutOfMemoryAnywhere) {
    for (int stages : {1, 2}) {
        SCOPED_TRACE(std::to_string(stages) + " stages");
        const long before = imgforge::memory_testing::allocation_count();
        ASSERT_EQ(init({w("stages:i"), w(&stages), 0}, 12, 4, 2), 1);
        EXPECT_TRUE(drive(12, 4, 2).last);
        end();
        flowtest::detail::free_header(header_);
        const long total = imgforge::memory_testing::allocation_count() - before;
        for (long n = 1; n <= total; ++n) {
            SCOPED_TRACE(n);
            header_ = flowtest::detail::make_raster(12, 4, 2);
            headers_[0] = header_;
            std::vector<QEngWord> args = {w("stages:i"), w(&stages), 0, w("input:h"), w(headers_), 0,
                                          QENG_ARGV_END};
            imgforge::memory_testing::fail_allocation(n);
            const int r = QEngCallInitByName("tchain", args.data(), &st_);
            if (r == 1) {
                std::vector<unsigned char> bytes(24, 1);
                for (int call = 0; call < 4; ++call) {
                    QEngChunk& in = *st_->inChunks[0];
                    in = QEngChunk{};
                    in.data = bytes.data();
                    in.bytes = call < 2 ? 24 : 0;
                    in.lines = call < 2 ? 2 : 0;
                    in.flags = call == 1 ? QENG_CHUNK_LAST : 0;
                    if (QEngCallProcess(st_) == 0) break;
                }
            } else if (st_ == nullptr) {
                EXPECT_EQ(r, 0) << "a failure without a state";
            }
            imgforge::memory_testing::fail_allocation(0);
            end();
            flowtest::detail::free_header(header_);
        }
        header_ = nullptr;
    }
}

// A parent composite: the outer graph runs its children and its own process refuses.
TEST_F(FlowComposite, ParentNodeInAnOuterGraph) {
    QFlow* g = nullptr;
    ASSERT_EQ(QFlow_New(&g), 0);
    QFParams p{};
    QFParams_Init(&p);
    ASSERT_EQ(QFParams_AddFixed(&p, "width", "27"), 0);
    ASSERT_EQ(QFParams_AddFixed(&p, "lines", "11"), 0);
    ASSERT_EQ(QFParams_AddFixed(&p, "chunk", "3"), 0);
    QFlowNode *src = nullptr, *nest = nullptr, *sink = nullptr;
    ASSERT_EQ(QFlow_DAGAddQEng(g, "src", "tsource", &p, 0, &src, 0), 0);
    QFParams_Cleanup(&p);
    ASSERT_EQ(QFlow_DAGAddQEng(g, "nest", "tnest", nullptr, 0, &nest, 1, src, 0), 0);
    QFParams_Init(&p);
    const char* name[] = {"outer"};
    ASSERT_EQ(QEBase_ParamsAddCharArray(&p, "name", 1, name), 1);
    ASSERT_EQ(QFlow_DAGAddQEng(g, "sink", "tsink", &p, 0, &sink, 1, nest, 0), 0);
    QFParams_Cleanup(&p);
    ASSERT_EQ(QFlow_PipeSetWDTimeout(g, 10000), 0);
    ASSERT_EQ(QFlow_PipeRun(g, QFLOW_RUN_INLINE, nullptr, nullptr), 0);
    std::uint32_t status = 0;
    EXPECT_EQ(QFlow_PipeWaitFor(g, 60000, &status), 0);
    EXPECT_TRUE(status & QFLOW_STATUS_COMPLETE) << status;
    QFlowNodeInfo info{};
    ASSERT_EQ(QFlow_DAGGetQEngInfo(g, nest, &info), 0);
    EXPECT_TRUE(info.opState.flags & QENG_STATE_COMPOSITE);
    EXPECT_EQ(info.opState.flags & QENG_STATE_SHAPED, 0);
    EXPECT_NE(QFlow_DAGGetQEngInstEx(g, nest, "inner2"), nullptr);
    ASSERT_NO_FATAL_FAILURE(flowtest::expect_sink_sum("outer", pattern_sum(27, 11, 0)));
    EXPECT_EQ(QFlow_PipeCleanup(g), 0);
    QFlow_Delete(g);

    // Called directly, a parent composite sets up without touching the graph and refuses
    // to process.
    QEBase* b = nullptr;
    ASSERT_EQ(QEBase_New(&b, sizeof(QEBase), "tcomposite"), 1);
    auto* fake_parent = reinterpret_cast<QFlowNode*>(&info);  // never read by the shape
    EXPECT_EQ(QEBase_COMPOSITE(b, nullptr, 0, nullptr, fake_parent), 1);
    EXPECT_TRUE(b->state.flags & QENG_STATE_COMPOSITE);
    EXPECT_EQ(b->state.flags & QENG_STATE_SHAPED, 0);
    EXPECT_EQ(QEngCallProcess(&b->state), 0);
    EXPECT_EQ(flowtest::state_message(&b->state),
              "QE-09: Process called on a parent node in QFlow");
    EXPECT_EQ(QEngCallEnd(&b->state), 1);
}

namespace {

// Runs g inline until it ends, tracing into the file `trace` unless that is empty; the
// status.
std::uint32_t run_inline(QFlow* g, const std::string& trace) {
    EXPECT_EQ(QFlow_PipeSetWDTimeout(g, 10000), 0);
    EXPECT_EQ(QFlow_PipeRun(g, QFLOW_RUN_INLINE, nullptr, trace.empty() ? nullptr : trace.c_str()), 0);
    std::uint32_t status = 0;
    EXPECT_EQ(QFlow_PipeWaitFor(g, 60000, &status), 0);
    return status;
}

}  // namespace

// A sweep steps a parent composite after its children and before the nodes it feeds, so
// that what the children make crosses the parent in the sweep it was made in (walked
// first, the parent forwards each buffer a sweep late and every node around it takes an
// idle step a buffer). A run that traces keeps the walk's order, and with it its lines.
TEST_F(FlowComposite, ParentStepsAfterItsChildrenUnlessTraced) {
    for (const bool traced : {false, true}) {
        SCOPED_TRACE(traced ? "traced" : "untraced");
        flowtest::sink_clear();
        QFlow* g = nullptr;
        ASSERT_EQ(QFlow_New(&g), 0);
        QFlowNode* src = flowtest::add_node(g, "src", "tsource", {{"width", "23"}, {"lines", "40"}, {"chunk", "3"}});
        ASSERT_NE(src, nullptr);
        QFlowNode *nest = nullptr, *sink = nullptr;
        ASSERT_EQ(QFlow_DAGAddQEng(g, "nest", "tnest", nullptr, 0, &nest, 1, src, 0), 0);
        QFParams p{};
        QFParams_Init(&p);
        ASSERT_EQ(QFParams_AddFixed(&p, "name", "outer"), 0);
        ASSERT_EQ(QFlow_DAGAddQEng(g, "sink", "tsink", &p, 0, &sink, 1, nest, 0), 0);
        QFParams_Cleanup(&p);
        testsupport::TempDir dir;
        const std::uint32_t status = run_inline(g, traced ? (dir.path() / "run").string() : "");
        EXPECT_EQ(status & (QFLOW_STATUS_COMPLETE | QFLOW_STATUS_FAILED), QFLOW_STATUS_COMPLETE) << status;
        std::vector<std::string> order;
        {
            ASSERT_NE(g->scheduler, nullptr);
            std::lock_guard<std::mutex> hold(g->scheduler->mutex);
            ASSERT_EQ(g->scheduler->active.size(), 1u);
            for (const QFlowNode* n : g->scheduler->active.front()->nodes) order.push_back(n->name);
        }
        const std::vector<std::string> walked =
            traced ? std::vector<std::string>{"root", "src", "nest", "inner1", "sink", "inner2"}
                   : std::vector<std::string>{"root", "src", "inner1", "inner2", "nest", "sink"};
        EXPECT_EQ(order, walked);
        ASSERT_NO_FATAL_FAILURE(flowtest::expect_sink_sum("outer", pattern_sum(23, 40, 0)));
        EXPECT_EQ(QFlow_PipeCleanup(g), 0);
        QFlow_Delete(g);
    }
}

// In an inline run a buffer crosses a parent's port straight to the child behind it while
// that child has room, and waits in the port's queue while it has none: links around the
// parent of any depth give the source's lines in order and end the run, traced (every
// buffer through the port's queue) or not.
TEST_F(FlowComposite, ParentPortsPassBuffersOnInOrder) {
    struct DepthCase {
        std::uint32_t threshold;
        const char* chunk;
    };
    const DepthCase cases[] = {{1, "1"}, {2, "3"}, {5, "2"}};
    for (const DepthCase& c : cases)
        for (const bool traced : {false, true}) {
            SCOPED_TRACE("threshold " + std::to_string(c.threshold) + ", chunk " + c.chunk +
                         (traced ? ", traced" : ""));
            flowtest::sink_clear();
            QFlow* g = nullptr;
            ASSERT_EQ(QFlow_New(&g), 0);
            QFlowNode* src = flowtest::add_node(g, "src", "tsource", {{"width", "17"}, {"lines", "29"}, {"chunk", c.chunk}});
            QFlowNode* nest = flowtest::add_node(g, "nest", "tnest", {});
            QFlowNode* sink = flowtest::add_node(g, "sink", "tsink", {{"name", "outer"}});
            ASSERT_TRUE(src && nest && sink);
            ASSERT_EQ(QFlow_DAGAddLink(g, src, 0, nest, 0, c.threshold, 0), 0);
            ASSERT_EQ(QFlow_DAGAddLink(g, nest, 0, sink, 0, c.threshold, 0), 0);
            testsupport::TempDir dir;
            const std::uint32_t status = run_inline(g, traced ? (dir.path() / "run").string() : "");
            EXPECT_EQ(status & (QFLOW_STATUS_COMPLETE | QFLOW_STATUS_FAILED), QFLOW_STATUS_COMPLETE) << status;
            ASSERT_NO_FATAL_FAILURE(flowtest::expect_sink_sum("outer", pattern_sum(17, 29, 0)));
            EXPECT_EQ(QFlow_PipeCleanup(g), 0);
            EXPECT_EQ(flowtest::error_text(g), "");
            QFlow_Delete(g);
        }
}

TEST_F(FlowComposite, ArrayParameterTexts) {
    QFParams p{};
    QFParams_Init(&p);
    const char* two[] = {"a b", "c d"};
    const int ints[] = {1, -2, 30};
    ASSERT_EQ(QEBase_ParamsAddCharArray(&p, "names", 2, two), 1);
    ASSERT_EQ(QEBase_ParamsAddIntArray(&p, "values", 3, ints), 1);
    ASSERT_EQ(QEBase_ParamsAddCharArray(&p, "none", 0, nullptr), 1);
    ASSERT_EQ(QEBase_ParamsAddIntArray(&p, "zero", 0, nullptr), 1);
    ASSERT_EQ(QFParams_GetCount(&p), 4);
    EXPECT_STREQ(QFParams_Get(&p, 0)->value, "\"a b\" \"c d\"");
    EXPECT_EQ(std::strlen(QFParams_Get(&p, 0)->value), 11u);
    EXPECT_STREQ(QFParams_Get(&p, 1)->value, "1 -2 30");
    EXPECT_STREQ(QFParams_Get(&p, 2)->value, "");
    EXPECT_STREQ(QFParams_Get(&p, 3)->value, "");
    // Refused without adding anything.
    const char* holey[] = {"x", nullptr};
    EXPECT_EQ(QEBase_ParamsAddCharArray(&p, "h", 2, holey), 0);
    EXPECT_EQ(QEBase_ParamsAddCharArray(nullptr, "h", 1, two), 0);
    EXPECT_EQ(QEBase_ParamsAddCharArray(&p, nullptr, 1, two), 0);
    EXPECT_EQ(QEBase_ParamsAddIntArray(&p, "h", -1, ints), 0);
    EXPECT_EQ(QEBase_ParamsAddIntArray(&p, "h", 2, nullptr), 0);
    EXPECT_EQ(QFParams_GetCount(&p), 4);
    QFParams_Cleanup(&p);
}

// The node parameter reader gives back exactly the strings given, quotes, the escape
// character and reference-like texts included, and a list longer than a formatted
// parameter may be.
TEST_F(FlowComposite, ArrayTextsReadBackExactly) {
    const std::string long_one(9000, 'z');
    const std::vector<const char*> given = {"plain", "a b", "say \"hi\"", "50%", "%name",
                                            "", "%\"", long_one.c_str()};
    QFParams p{};
    QFParams_Init(&p);
    ASSERT_EQ(QEBase_ParamsAddCharArray(&p, "names", int(given.size()), given.data()), 1);
    const char* specs[] = {"names:#s", nullptr};
    QEngFuncDesc desc{};
    desc.name = "reader";
    desc.argSpecs = specs;
    auto built = imgforge::flow::QFlowParamsToArgv(&p, nullptr, &desc);
    ASSERT_TRUE(built.has_value());
    int count = 0;
    char** texts = nullptr;
    ASSERT_EQ(QEngParseArgs(built->argv.data(), "names:#s", nullptr, &count, &texts, QENG_ARGV_END),
              1);
    ASSERT_EQ(count, int(given.size()));
    for (int i = 0; i < count; ++i) {
        EXPECT_STREQ(texts[i], given[std::size_t(i)]) << i;
        qeng_internal_free(texts[i]);
    }
    qeng_internal_free(texts);
    QFParams_Cleanup(&p);
}

// A composite is also an operation like any other for a graph that runs it as a node: its
// inner graph runs inside the outer node's steps, in every run mode of the outer graph.
TEST_F(FlowComposite, RunsAsANodeOfAnOuterGraph) {
    for (std::uint32_t mode : {QFLOW_RUN_INLINE, QFLOW_RUN_ONE_WORKER, QFLOW_RUN_SPLIT}) {
        SCOPED_TRACE(mode);
        flowtest::sink_clear();
        QFlow* g = nullptr;
        ASSERT_EQ(QFlow_New(&g), 0);
        QFParams p{};
        QFParams_Init(&p);
        const int size[] = {19, 13, 4};
        ASSERT_EQ(QEBase_ParamsAddIntArray(&p, "width", 1, &size[0]), 1);
        ASSERT_EQ(QEBase_ParamsAddIntArray(&p, "lines", 1, &size[1]), 1);
        ASSERT_EQ(QEBase_ParamsAddIntArray(&p, "chunk", 1, &size[2]), 1);
        QFlowNode *src = nullptr, *comp = nullptr, *sink = nullptr;
        ASSERT_EQ(QFlow_DAGAddQEng(g, "src", "tsource", &p, 0, &src, 0), 0);
        QFParams_Cleanup(&p);
        QFParams_Init(&p);
        ASSERT_EQ(QFParams_AddFixed(&p, "stages", "2"), 0);
        ASSERT_EQ(QFlow_DAGAddQEng(g, "comp", "tchain", &p, 0, &comp, 1, src, 0), 0);
        QFParams_Cleanup(&p);
        QFParams_Init(&p);
        ASSERT_EQ(QFParams_AddFixed(&p, "name", "outer"), 0);
        ASSERT_EQ(QFlow_DAGAddQEng(g, "sink", "tsink", &p, 0, &sink, 1, comp, 0), 0);
        QFParams_Cleanup(&p);
        ASSERT_EQ(QFlow_PipeSetWDTimeout(g, 10000), 0);
        ASSERT_EQ(QFlow_PipeRun(g, mode, nullptr, nullptr), 0);
        std::uint32_t status = 0;
        EXPECT_EQ(QFlow_PipeWaitFor(g, 60000, &status), 0);
        EXPECT_EQ(status & (QFLOW_STATUS_COMPLETE | QFLOW_STATUS_FAILED), QFLOW_STATUS_COMPLETE)
            << status;
        const auto r = sink_result("outer");
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->sum, pattern_sum(19, 13, 0));
        EXPECT_TRUE(r->ended);
        EXPECT_EQ(QFlow_PipeCleanup(g), 0);
        char* text = nullptr;
        EXPECT_EQ(QFlow_PipeGetErrorMsg(g, &text), 0);
        EXPECT_EQ(text, nullptr) << text;
        qeng_internal_free(text);
        QFlow_Delete(g);
    }
}
