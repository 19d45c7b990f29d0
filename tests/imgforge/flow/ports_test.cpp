// The graph's own ports: headers and chunks sent into the root and received from it,
// fan-out by reference, peeking, marks, the error state, out of memory on receive, and a
// caller feeding and draining a threaded run through the port events.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/memory.h"
#include "flow/graph.h"
#include "flow/lending.h"
#include "flow/scheduler.h"
#include "qeng_memory.h"
#include "qeng_platform.h"
#include "qflow.h"
#include "flowtest_util.h"
#include "optest.h"
#include "testops.h"

namespace {

using flowtest::chunk_of;
using flowtest::FlowGraphTest;
using flowtest::pattern_sum;
using flowtest::sink_result;
using flowtest::Sum;

constexpr std::uint32_t width = 24;

// Bytes on a 64-byte boundary, as a caller's chunk that may be lent.
struct Aligned {
    unsigned char* p;
    std::size_t n;
    explicit Aligned(const std::vector<unsigned char>& from)
        : p(static_cast<unsigned char*>(qeng_internal_aligned_malloc(from.size() + 64, 64))), n(from.size()) {
        std::memcpy(p, from.data(), n);
    }
    ~Aligned() { qeng_internal_aligned_free(p); }
    Aligned(const Aligned&) = delete;
    Aligned& operator=(const Aligned&) = delete;
    QEngChunk chunk(int flags, std::size_t skip = 0) const {
        QEngChunk c{};
        c.data = p + skip;
        c.bytes = int(n);
        c.lines = int(n / width);
        c.flags = flags;
        return c;
    }
};

// A width-wide raster header in chunks of one line, owned by the test.
struct Header : flowtest::RasterHeader {
    explicit Header(int lines, std::uint32_t alignment = 0)
        : RasterHeader(static_cast<int>(width), lines, 1) {
        if (h != nullptr) h->alignment = alignment;
    }
};

// Lines [first, first + count) of the pattern with seed 0.
std::vector<unsigned char> rows(std::uint32_t first, std::uint32_t count) {
    return flowtest::pattern_rows(width, first, first + count, 0);
}

std::string text_of(QFlow* g) { return flowtest::error_text(g); }

class FlowPorts : public FlowGraphTest {
protected:
    void TearDown() override {
        QFlow_PipeCleanup(g_);
        FlowGraphTest::TearDown();
    }

    // A top-level node fed by graph inputs (source null: the root) in port order.
    QFlowNode* node(const char* name, const char* op, const flowtest::ParamList& params,
                    QFlowNode* from = nullptr, int from_port = -1) {
        return flowtest::add_node(g_, name, op, params, from, from_port);
    }
    // Graph input 0 -> tpass (own chunks, memory passed through) -> graph output 0.
    QFlowNode* pass_graph(std::uint32_t out_threshold = QFLOW_WAIT_FOREVER) {
        QFlowNode* pass = node("pass", "tpass", {{"own", "1"}}, nullptr, 0);
        EXPECT_EQ(QFlow_DAGAddLink(g_, pass, 0, nullptr, 0, out_threshold, 0), 0);
        return pass;
    }
    // Inline runs: watchdog 0 makes each wait return once the graph waits for input.
    void start_inline() {
        ASSERT_EQ(QFlow_PipeSetWDTimeout(g_, 0), 0);
        ASSERT_EQ(QFlow_PipeRun(g_, QFLOW_RUN_INLINE, nullptr, nullptr), 0);
    }
    std::uint32_t drain() {
        EXPECT_EQ(QFlow_PipeResetWD(g_), 0);
        std::uint32_t status = 0;
        EXPECT_EQ(QFlow_PipeWaitFor(g_, QFLOW_WAIT_FOREVER, &status), 0) << text_of(g_);
        return status;
    }
    // Starts an inline run, sends the header and pattern rows 0 and 1 (`bytes`) as the
    // last chunk into graph input 0 and drains. Call under ASSERT_NO_FATAL_FAILURE.
    void send_two_rows(const Header& header, std::vector<unsigned char>& bytes) {
        ASSERT_NO_FATAL_FAILURE(start_inline());
        ASSERT_EQ(QFlow_PortSendHeader(g_, 0, header.h), 0);
        bytes = rows(0, 2);
        QEngChunk c = chunk_of(bytes, 2, QENG_CHUNK_LAST);
        ASSERT_EQ(QFlow_PortSend(g_, 0, &c), 0);
        drain();
    }
    QFlowPortEnd* input_end(int port) { return g_->root->inputs[std::size_t(port)]->end; }
};

}  // namespace

TEST_F(FlowPorts, WithoutRootEveryCallFails) {
    int count = 0;
    std::uint32_t status = 0;
    QEngChunk c{};
    QEngHeaderStruct* h = nullptr;
    Header header(4);
    EXPECT_EQ(QFlow_PortGetInputCount(g_, &count), 1);
    EXPECT_EQ(QFlow_PortGetOutputCount(g_, &count), 1);
    EXPECT_EQ(QFlow_PortSendHeader(g_, 0, header.h), 1);
    EXPECT_EQ(QFlow_PortSend(g_, 0, &c), 1);
    EXPECT_EQ(QFlow_PortGetInputStatus(g_, 0, &status), 1);
    EXPECT_EQ(QFlow_PortRecvHeader(g_, 0, &h), 1);
    EXPECT_EQ(QFlow_PortRecv(g_, 0, &c), 1);
    EXPECT_EQ(QFlow_PortPeek(g_, 0, &c), 1);
    EXPECT_EQ(QFlow_PortGetOutputStatus(g_, 0, &status), 1);
    EXPECT_EQ(QFlow_PortSetInputError(g_), 1);
    EXPECT_EQ(g_->root, nullptr);  // the ports never make the root
    QFlow* stale = reinterpret_cast<QFlow*>(&c);
    EXPECT_EQ(QFlow_PortGetInputCount(stale, &count), 1);
    EXPECT_EQ(QFlow_PortGetInputCount(nullptr, &count), 1);
}

TEST_F(FlowPorts, CountsAreTheRootSlots) {
    // Inputs 0 and 2 linked, output 1 linked: counts are highest linked + 1.
    node("a", "tsink", {{"name", "a"}}, nullptr, 0);
    node("b", "tsink", {{"name", "b"}}, nullptr, 2);
    QFlowNode* src = node("src", "tsource", {});
    ASSERT_EQ(QFlow_DAGAddLink(g_, src, 0, nullptr, 1, 1, 0), 0);
    int in = -1, out = -1;
    EXPECT_EQ(QFlow_PortGetInputCount(g_, &in), 0);
    EXPECT_EQ(QFlow_PortGetOutputCount(g_, &out), 0);
    EXPECT_EQ(in, 3);
    EXPECT_EQ(out, 2);
    EXPECT_EQ(QFlow_PortGetInputCount(g_, nullptr), 1);
    // Unlinked ports below the count and ports past it have no slot.
    std::uint32_t status = 0;
    Header header(4);
    for (int port : {-1, 1, 3, 1000}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(QFlow_PortGetInputStatus(g_, port, &status), 1);
        EXPECT_EQ(QFlow_PortSendHeader(g_, port, header.h), 1);
        EXPECT_EQ(QFlow_PortSetInputEvent(g_, port, nullptr), 1);
    }
    for (int port : {-1, 0, 2}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(QFlow_PortGetOutputStatus(g_, port, &status), 1);
        EXPECT_EQ(QFlow_PortSetOutputEvent(g_, port, nullptr), 1);
    }
}

TEST_F(FlowPorts, HeaderRules) {
    pass_graph();
    Header header(4);
    start_inline();
    std::vector<unsigned char> bytes = rows(0, 1);
    QEngChunk c = chunk_of(bytes, 1, 0);
    std::uint32_t status = 0;
    EXPECT_EQ(QFlow_PortSend(g_, 0, &c), 1) << "a chunk before the header";
    ASSERT_EQ(QFlow_PortGetInputStatus(g_, 0, &status), 0);
    EXPECT_EQ(status & QFLOW_PORT_HEADER_SENT, 0u);
    EXPECT_EQ(QFlow_PortSendHeader(g_, 0, nullptr), 1);
    // A header that cannot be copied cannot be passed on: refused, and the port stays open.
    QEngGenericHeader no_copy{};
    EXPECT_EQ(QFlow_PortSendHeader(g_, 0, reinterpret_cast<QEngHeaderStruct*>(&no_copy)), 1);
    ASSERT_EQ(QFlow_PortGetInputStatus(g_, 0, &status), 0);
    EXPECT_EQ(status & QFLOW_PORT_HEADER_SENT, 0u);

    EXPECT_EQ(QFlow_PortSendHeader(g_, 0, header.h), 0);
    EXPECT_EQ(QFlow_PortSendHeader(g_, 0, header.h), 1) << "a second header";
    ASSERT_EQ(QFlow_PortGetInputStatus(g_, 0, &status), 0);
    EXPECT_EQ(status, std::uint32_t{QFLOW_PORT_HEADER_SENT | QFLOW_PORT_ROOM});
    // The slot holds a copy: the caller's header may go at once.
    EXPECT_NE(g_->root->inputs[0]->sent_header, header.h);
    EXPECT_EQ(g_->root->state, QFLOW_NODE_FORWARDING);  // every input has its header

    drain();
    ASSERT_EQ(QFlow_PortGetOutputStatus(g_, 0, &status), 0);
    EXPECT_EQ(status, std::uint32_t{QFLOW_PORT_HEADER_WAITING | QFLOW_PORT_EMPTY});
    QEngHeaderStruct* got = nullptr;
    ASSERT_EQ(QFlow_PortRecvHeader(g_, 0, &got), 0);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->dims[0], width);
    EXPECT_EQ(got->dims[1], 4u);
    // Each receive is a new copy the caller frees.
    QEngHeaderStruct* again = nullptr;
    ASSERT_EQ(QFlow_PortRecvHeader(g_, 0, &again), 0);
    EXPECT_NE(again, got);
    got->free(got);
    again->free(again);
    EXPECT_EQ(QFlow_PortRecvHeader(g_, 0, nullptr), 1);
}

TEST_F(FlowPorts, RootWaitsForEveryInputHeader) {
    node("a", "tsink", {{"name", "a"}}, nullptr, 0);
    node("b", "tsink", {{"name", "b"}}, nullptr, 1);
    Header header(2);
    ASSERT_EQ(QFlow_PortSendHeader(g_, 1, header.h), 0);
    EXPECT_EQ(g_->root->state, QFLOW_NODE_WAIT_INIT);
    ASSERT_EQ(QFlow_PortSendHeader(g_, 0, header.h), 0);
    EXPECT_EQ(g_->root->state, QFLOW_NODE_FORWARDING);
}

// One send into a port that feeds two nodes delivers one buffer with two references.
TEST_F(FlowPorts, FanOutSharesOneBuffer) {
    node("a", "tsink", {{"name", "a"}, {"own", "1"}}, nullptr, 0);
    node("b", "tsink", {{"name", "b"}}, nullptr, 0);
    Header header(3);
    start_inline();
    ASSERT_EQ(QFlow_PortSendHeader(g_, 0, header.h), 0);
    std::vector<unsigned char> first = rows(0, 2);
    QEngChunk c = chunk_of(first, 2, 0);
    ASSERT_EQ(QFlow_PortSend(g_, 0, &c), 0);
    QFlowPortEnd* end = input_end(0);
    ASSERT_EQ(end->peers.size(), 2u);
    QFBuf* seen[2] = {};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(end->peers[std::size_t(i)]->queue.count, 1);
        seen[i] = static_cast<QFBuf*>(end->peers[std::size_t(i)]->queue.head->item);
    }
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(QFBuf_GetRefCount(seen[0]), 2);
    EXPECT_NE(seen[0]->chunk.data, first.data()) << "the chunk is copied into the graph";
    first.assign(first.size(), 0);  // the caller's bytes are free to change
    std::vector<unsigned char> last = rows(2, 1);
    c = chunk_of(last, 1, QENG_CHUNK_LAST);
    ASSERT_EQ(QFlow_PortSend(g_, 0, &c), 0);
    const std::uint32_t status = drain();
    EXPECT_TRUE(status & QFLOW_STATUS_COMPLETE) << status << " " << text_of(g_);
    for (const char* name : {"a", "b"}) {
        const auto r = sink_result(name);
        ASSERT_TRUE(r.has_value()) << name;
        EXPECT_EQ(r->sum, pattern_sum(width, 3, 0)) << name;
        EXPECT_TRUE(r->ended) << name;
    }
}

// A chunk is lent only where the graph may show the caller's memory as its copy: bytes on
// the copy's alignment, not the caller's lent buffer, not overlapping another loan.
TEST_F(FlowPorts, WhatIsLent) {
    node("a", "tsink", {{"name", "a"}}, nullptr, 0);
    Header header(40, 32);
    start_inline();
    ASSERT_EQ(QFlow_PortSendHeader(g_, 0, header.h), 0);
    Aligned first(rows(0, 2)), second(rows(2, 2));
    struct Case { const char* what; QEngChunk chunk; bool lent; };
    QEngChunk managed = second.chunk(0);
    managed.flags = QENG_CHUNK_MANAGED;
    QEngChunk inside = first.chunk(0);
    inside.bytes = int(width);
    inside.lines = 1;
    const Case cases[] = {
        {"on the alignment", first.chunk(0), true},
        {"past it", second.chunk(0, 16), false},
        {"managed", managed, false},
        {"inside the first loan", inside, false},
        {"apart from it", second.chunk(0), true},
        {"no bytes", QEngChunk{}, false},
    };
    imgforge::flow::Loan loans[std::size(cases)];
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(imgforge::flow::lend_chunk(g_, 0, &cases[i].chunk, loans, i), 0) << text_of(g_);
        EXPECT_EQ(loans[i].buffer != nullptr, cases[i].lent);
    }
    imgforge::flow::end_loans(g_, loans, std::size(cases));
    for (const auto& l : loans) EXPECT_EQ(l.buffer, nullptr);
    drain();
    const auto r = sink_result("a");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->sum.lines, 2u + 2 + 2 + 1 + 2);
}

// What the graph still holds of a loan when it ends shows a copy: a chunk waiting at the
// output and a chunk taken by a node that found no room for its output. The caller's
// memory is overwritten and freed before the graph goes on.
TEST_F(FlowPorts, LoansHeldAtTheirEndShowCopies) {
    QFlowNode* pass = pass_graph(1);
    Header header(4);
    start_inline();
    ASSERT_EQ(QFlow_PortSendHeader(g_, 0, header.h), 0);
    auto first = std::make_unique<Aligned>(rows(0, 2));
    auto second = std::make_unique<Aligned>(rows(2, 2));
    imgforge::flow::Loan loans[2];
    const QEngChunk chunks[2] = {first->chunk(0), second->chunk(QENG_CHUNK_LAST)};
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(imgforge::flow::lend_chunk(g_, 0, &chunks[i], loans, i), 0);
        ASSERT_NE(loans[i].buffer, nullptr);
    }
    drain();
    QEngChunk* taken = pass->op_state->inChunks[0];
    ASSERT_EQ(taken->bufferRef, reinterpret_cast<intptr_t>(loans[1].buffer)) << "the pass waits with it";
    imgforge::flow::end_loans(g_, loans, 2);
    for (auto* a : {first.get(), second.get()}) std::memset(a->p, 0xA5, a->n);
    first.reset();
    second.reset();
    for (std::uint32_t at : {0u, 2u}) {
        SCOPED_TRACE(at);
        QEngChunk c{};
        ASSERT_EQ(QFlow_PortPeek(g_, 0, &c), 0);
        const std::vector<unsigned char> want = rows(at, 2);
        ASSERT_EQ(c.bytes, int(want.size()));
        EXPECT_EQ(std::memcmp(c.data, want.data(), want.size()), 0);
        ASSERT_EQ(QFlow_PortRecv(g_, 0, nullptr), 0);
        drain();
    }
    std::uint32_t status = drain();
    EXPECT_TRUE(status & QFLOW_STATUS_COMPLETE) << status << " " << text_of(g_);
}

// A send that runs out of memory while it fans the chunk out leaves every queued buffer with
// one reference for each queue (and loan) holding it, copied or lent.
TEST_F(FlowPorts, SendOutOfMemoryKeepsTheQueuedReferences) {
    for (bool lend : {false, true})
        for (long n = 1; n <= 8; ++n) {
            SCOPED_TRACE(std::string(lend ? "lent" : "copied") + ", allocation " + std::to_string(n));
            QFlow_PipeCleanup(g_);
            delete_graph();
            ASSERT_EQ(QFlow_New(&g_), 0);
            node("a", "tsink", {{"name", "a"}}, nullptr, 0);
            node("b", "tsink", {{"name", "b"}}, nullptr, 0);
            Header header(2);
            ASSERT_NO_FATAL_FAILURE(start_inline());
            ASSERT_EQ(QFlow_PortSendHeader(g_, 0, header.h), 0);
            Aligned bytes(rows(0, 2));
            const QEngChunk c = bytes.chunk(QENG_CHUNK_LAST);
            imgforge::flow::Loan loan[1];
            imgforge::memory_testing::fail_allocation(n);
            lend ? imgforge::flow::lend_chunk(g_, 0, &c, loan, 0) : QFlow_PortSend(g_, 0, &c);
            imgforge::memory_testing::fail_allocation(0);
            std::map<QFBuf*, int> holders;
            for (QFlowPortEnd* peer : input_end(0)->peers)
                for (QFListCell* cell = peer->queue.head; cell; cell = cell->next)
                    ++holders[static_cast<QFBuf*>(cell->item)];
            if (loan[0].buffer) ++holders[loan[0].buffer];
            for (const auto& [buf, count] : holders) EXPECT_EQ(QFBuf_GetRefCount(buf), count);
            imgforge::flow::end_loans(g_, loan, 1);
        }
}

// Peek borrows the oldest chunk; receive takes it as a fresh aligned copy.
TEST_F(FlowPorts, PeekThenReceive) {
    // Graph input 0 straight to graph output 0: the chunks queue up at the output.
    ASSERT_EQ(QFlow_DAGAddLink(g_, nullptr, 0, nullptr, 0, QFLOW_WAIT_FOREVER, 0), 0);
    Header header(6, 64);
    start_inline();
    ASSERT_EQ(QFlow_PortSendHeader(g_, 0, header.h), 0);
    std::vector<std::vector<unsigned char>> sent = {rows(0, 2), rows(2, 3), rows(5, 1)};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        QEngChunk c = chunk_of(sent[i], std::uint32_t(sent[i].size() / width),
                               i + 1 == sent.size() ? QENG_CHUNK_LAST : 0);
        c.frameWord = 100 + int(i);
        ASSERT_EQ(QFlow_PortSend(g_, 0, &c), 0);
    }
    drain();
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        QEngChunk a{}, b{};
        ASSERT_EQ(QFlow_PortPeek(g_, 0, &a), 0);
        ASSERT_EQ(QFlow_PortPeek(g_, 0, &b), 0);
        EXPECT_EQ(a.data, b.data) << "peeking takes nothing";
        ASSERT_EQ(a.bytes, int(sent[i].size()));
        EXPECT_EQ(std::memcmp(a.data, sent[i].data(), sent[i].size()), 0);
        EXPECT_EQ(a.frameWord, 100 + int(i));
        std::uint32_t status = 0;
        ASSERT_EQ(QFlow_PortGetOutputStatus(g_, 0, &status), 0);
        EXPECT_EQ(status & QFLOW_PORT_EMPTY, 0u);

        QEngChunk got{};
        got.bufferRef = 77;
        ASSERT_EQ(QFlow_PortRecv(g_, 0, &got), 0);
        ASSERT_NE(got.data, nullptr);
        EXPECT_NE(got.data, a.data);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(got.data) % 64, 0u) << "the header's alignment";
        EXPECT_EQ(got.bytes, a.bytes);
        EXPECT_EQ(got.capacity, a.bytes);
        EXPECT_EQ(got.lines, a.lines);
        EXPECT_EQ(got.frameWord, 100 + int(i));
        EXPECT_EQ(got.bufferRef, 0) << "no graph buffer goes with a received chunk";
        EXPECT_EQ(got.flags, i + 1 == sent.size() ? QENG_CHUNK_LAST : 0);
        EXPECT_EQ(std::memcmp(got.data, sent[i].data(), sent[i].size()), 0);
        qeng_internal_aligned_free(got.data);
    }
    QEngChunk none{};
    EXPECT_EQ(QFlow_PortPeek(g_, 0, &none), 1);
    EXPECT_EQ(QFlow_PortRecv(g_, 0, &none), 1);
    EXPECT_EQ(QFlow_PortPeek(g_, 0, nullptr), 1);
    const std::uint32_t status = drain();
    EXPECT_TRUE(status & QFLOW_STATUS_COMPLETE) << status << " " << text_of(g_);
}

// A line alignment that is not a power of two still carries the stream.
TEST_F(FlowPorts, OddLineAlignment) {
    ASSERT_EQ(QFlow_DAGAddLink(g_, nullptr, 0, nullptr, 0, QFLOW_WAIT_FOREVER, 0), 0);
    Header header(2, 12);
    std::vector<unsigned char> bytes;
    ASSERT_NO_FATAL_FAILURE(send_two_rows(header, bytes));
    QEngChunk got{};
    ASSERT_EQ(QFlow_PortRecv(g_, 0, &got), 0);
    ASSERT_EQ(got.bytes, int(bytes.size()));
    EXPECT_EQ(std::memcmp(got.data, bytes.data(), bytes.size()), 0);
    qeng_internal_aligned_free(got.data);
}

TEST_F(FlowPorts, EmptyLastChunkHasNoData) {
    ASSERT_EQ(QFlow_DAGAddLink(g_, nullptr, 0, nullptr, 0, QFLOW_WAIT_FOREVER, 0), 0);
    Header header(2);
    start_inline();
    ASSERT_EQ(QFlow_PortSendHeader(g_, 0, header.h), 0);
    std::vector<unsigned char> bytes = rows(0, 2), none;
    QEngChunk c = chunk_of(bytes, 2, 0);
    ASSERT_EQ(QFlow_PortSend(g_, 0, &c), 0);
    c = chunk_of(none, 0, QENG_CHUNK_LAST);
    ASSERT_EQ(QFlow_PortSend(g_, 0, &c), 0);
    std::uint32_t status = drain();
    EXPECT_FALSE(status & QFLOW_STATUS_COMPLETE) << "the output is not drained yet";
    ASSERT_EQ(QFlow_PortRecv(g_, 0, nullptr), 0);  // dropped unread
    // The pass serves its output again once its chunk in flight is released.
    QEngChunk got{};
    got.data = bytes.data();
    ASSERT_EQ(QFlow_PortRecv(g_, 0, &got), 0);
    EXPECT_EQ(got.data, nullptr);
    EXPECT_EQ(got.bytes, 0);
    EXPECT_EQ(got.flags, QENG_CHUNK_LAST);
    status = drain();
    EXPECT_TRUE(status & QFLOW_STATUS_COMPLETE) << status << " " << text_of(g_);
    EXPECT_EQ(g_->root->state, QFLOW_NODE_COMPLETE);
}

// The end-of-image mark is the graph's own: one the caller sends does not go in, one an
// operation inside produces comes out.
TEST_F(FlowPorts, EndOfImageMark) {
    // Graph input 0 straight to graph output 0.
    ASSERT_EQ(QFlow_DAGAddLink(g_, nullptr, 0, nullptr, 0, QFLOW_WAIT_FOREVER, 0), 0);
    // A shaped source ends its image, and so its stream, with the mark.
    QFlowNode* src = node("src", "tsource", {{"width", "24"}, {"lines", "5"}, {"chunk", "2"}});
    ASSERT_EQ(QFlow_DAGAddLink(g_, src, 0, nullptr, 1, QFLOW_WAIT_FOREVER, 0), 0);
    Header header(1);
    start_inline();
    ASSERT_EQ(QFlow_PortSendHeader(g_, 0, header.h), 0);
    std::vector<unsigned char> bytes = rows(0, 1);
    QEngChunk c = chunk_of(bytes, 1, QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST);
    ASSERT_EQ(QFlow_PortSend(g_, 0, &c), 0);
    drain();
    QEngChunk got{};
    ASSERT_EQ(QFlow_PortPeek(g_, 0, &got), 0);
    EXPECT_EQ(got.flags, QENG_CHUNK_LAST);
    ASSERT_EQ(QFlow_PortRecv(g_, 0, &got), 0);
    EXPECT_EQ(got.flags, QENG_CHUNK_LAST);
    qeng_internal_aligned_free(got.data);

    Sum sum;
    int marked = 0, last = 0;
    for (int guard = 0; guard < 100 && !last; ++guard) {
        if (QFlow_PortRecv(g_, 1, &got) != 0) {
            drain();
            continue;
        }
        sum.hash = flowtest::fnv1a(sum.hash, got.data, std::size_t(got.bytes));
        sum.bytes += std::uint64_t(got.bytes);
        sum.lines += std::uint64_t(got.lines);
        marked += (got.flags & QENG_CHUNK_END_IMAGE) != 0;
        last = got.flags & QENG_CHUNK_LAST;
        EXPECT_TRUE(!(got.flags & QENG_CHUNK_END_IMAGE) || last) << "only the image's end";
        qeng_internal_aligned_free(got.data);
    }
    EXPECT_TRUE(last);
    EXPECT_EQ(marked, 1);
    EXPECT_EQ(sum, pattern_sum(width, 5, 0));
    EXPECT_TRUE(drain() & QFLOW_STATUS_COMPLETE) << text_of(g_);
}

TEST_F(FlowPorts, SetErrorStopsTheExchange) {
    pass_graph();
    Header header(4);
    EXPECT_EQ(QFlow_PortSetInputError(g_), 1) << "only while the graph runs";
    start_inline();
    ASSERT_EQ(QFlow_PortSendHeader(g_, 0, header.h), 0);
    std::vector<unsigned char> bytes = rows(0, 2);
    QEngChunk c = chunk_of(bytes, 2, 0);
    ASSERT_EQ(QFlow_PortSend(g_, 0, &c), 0);
    drain();
    EXPECT_EQ(QFlow_PortSetOutputError(g_), 0);
    std::uint32_t status = 0;
    ASSERT_EQ(QFlow_PipeGetStatus(g_, &status), 0);
    EXPECT_TRUE(status & QFLOW_STATUS_FAILED) << status;
    QEngChunk got{};
    QEngHeaderStruct* h = nullptr;
    EXPECT_EQ(QFlow_PortRecv(g_, 0, &got), 1);
    EXPECT_EQ(QFlow_PortPeek(g_, 0, &got), 1);
    EXPECT_EQ(QFlow_PortRecvHeader(g_, 0, &h), 1);
    EXPECT_EQ(QFlow_PortSend(g_, 0, &c), 1);
    // Status and counts stay readable; the chunk is still there.
    ASSERT_EQ(QFlow_PortGetOutputStatus(g_, 0, &status), 0);
    EXPECT_EQ(status, std::uint32_t{QFLOW_PORT_HEADER_WAITING});
    int count = 0;
    EXPECT_EQ(QFlow_PortGetOutputCount(g_, &count), 0);
    EXPECT_EQ(count, 1);
}

// A receive whose copy cannot be allocated leaves the chunk at the port.
TEST_F(FlowPorts, ReceiveOutOfMemoryKeepsTheChunk) {
    pass_graph();
    Header header(2);
    std::vector<unsigned char> bytes;
    ASSERT_NO_FATAL_FAILURE(send_two_rows(header, bytes));
    QEngChunk got{};
    imgforge::memory_testing::fail_allocation(1);
    EXPECT_EQ(QFlow_PortRecv(g_, 0, &got), 1);
    imgforge::memory_testing::fail_allocation(0);
    EXPECT_EQ(got.data, nullptr);
    std::uint32_t status = 0;
    ASSERT_EQ(QFlow_PortGetOutputStatus(g_, 0, &status), 0);
    EXPECT_EQ(status & QFLOW_PORT_EMPTY, 0u);
    ASSERT_EQ(QFlow_PortRecv(g_, 0, &got), 0);
    ASSERT_EQ(got.bytes, int(bytes.size()));
    EXPECT_EQ(std::memcmp(got.data, bytes.data(), bytes.size()), 0);
    qeng_internal_aligned_free(got.data);
}

// The input event tells of room freed in a full consumer queue, the output event of a
// header or a first chunk arriving.
TEST_F(FlowPorts, EventsAreSignalled) {
    pass_graph(1);
    Header header(4);
    QEngEvent in_ev = nullptr, out_ev = nullptr;
    ASSERT_EQ(QEngInitEvent(&in_ev, 0, 0), 1);
    ASSERT_EQ(QEngInitEvent(&out_ev, 0, 0), 1);
    ASSERT_EQ(QFlow_PortSetInputEvent(g_, 0, in_ev), 0);
    ASSERT_EQ(QFlow_PortSetOutputEvent(g_, 0, out_ev), 0);
    EXPECT_EQ(input_end(0)->event.load(), in_ev);
    EXPECT_EQ(g_->root->outputs[0]->end->event.load(), out_ev);
    start_inline();
    ASSERT_EQ(QFlow_PortSendHeader(g_, 0, header.h), 0);
    drain();
    EXPECT_EQ(QEngWaitSingleEvent(out_ev, 0), 1) << "the header arrived";
    std::vector<unsigned char> bytes = rows(0, 1);
    QEngChunk c = chunk_of(bytes, 1, 0);
    ASSERT_EQ(QFlow_PortSend(g_, 0, &c), 0);
    std::uint32_t status = 0;
    ASSERT_EQ(QFlow_PortGetInputStatus(g_, 0, &status), 0);
    EXPECT_EQ(status & QFLOW_PORT_ROOM, 0u) << "the pass's queue is at its threshold";
    EXPECT_EQ(QEngWaitSingleEvent(in_ev, 0), 2);
    drain();
    EXPECT_EQ(QEngWaitSingleEvent(in_ev, 0), 1) << "the pass took the chunk";
    EXPECT_EQ(QEngWaitSingleEvent(out_ev, 0), 1) << "the chunk arrived";
    ASSERT_EQ(QFlow_PortGetInputStatus(g_, 0, &status), 0);
    EXPECT_TRUE(status & QFLOW_PORT_ROOM);
    // Cleared, the events are no longer the ports'.
    ASSERT_EQ(QFlow_PortSetInputEvent(g_, 0, nullptr), 0);
    ASSERT_EQ(QFlow_PortSetOutputEvent(g_, 0, nullptr), 0);
    EXPECT_EQ(input_end(0)->event.load(), nullptr);
    EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
    QEngFreeEvent(in_ev);
    QEngFreeEvent(out_ev);
}

// A caller feeding and draining a threaded run, paced by the port events: it sends only
// while a consumer has room and receives as chunks arrive.
TEST_F(FlowPorts, ThreadedRunPacedByEvents) {
    for (std::uint32_t mode : {QFLOW_RUN_ONE_WORKER, QFLOW_RUN_SPLIT}) {
        SCOPED_TRACE(mode == QFLOW_RUN_SPLIT ? "split" : "mode 1");
        ASSERT_EQ(QFlow_DAGEmpty(g_), 0);
        QFlowNode* p1 = node("p1", "tpass", {}, nullptr, 0);
        QFlowNode* p2 = node("p2", "tpass", {{"own", "1"}});
        ASSERT_EQ(QFlow_DAGAddLink(g_, p1, 0, p2, 0, 1, 1), 0);
        ASSERT_EQ(QFlow_DAGAddLink(g_, p2, 0, nullptr, 0, 2, 0), 0);
        QEngEvent ev = nullptr;
        ASSERT_EQ(QEngInitEvent(&ev, 0, 0), 1);
        ASSERT_EQ(QFlow_PortSetInputEvent(g_, 0, ev), 0);
        ASSERT_EQ(QFlow_PortSetOutputEvent(g_, 0, ev), 0);
        constexpr std::uint32_t lines = 40;
        Header header(static_cast<int>(lines));
        ASSERT_EQ(QFlow_PipeSetWDTimeout(g_, 20000), 0);
        ASSERT_EQ(QFlow_PipeRun(g_, mode, nullptr, nullptr), 0);
        ASSERT_EQ(QFlow_PortSendHeader(g_, 0, header.h), 0);
        std::uint32_t next = 0;
        Sum sum;
        bool header_seen = false, last = false;
        for (int guard = 0; guard < 20000 && !last; ++guard) {
            std::uint32_t in_status = 0, status = 0;
            ASSERT_EQ(QFlow_PortGetInputStatus(g_, 0, &in_status), 0);
            if (next < lines && (in_status & QFLOW_PORT_ROOM)) {
                std::vector<unsigned char> one = rows(next, 1);
                QEngChunk c = chunk_of(one, 1, next + 1 == lines ? QENG_CHUNK_LAST : 0);
                ASSERT_EQ(QFlow_PortSend(g_, 0, &c), 0);
                ++next;
            }
            ASSERT_EQ(QFlow_PortGetOutputStatus(g_, 0, &status), 0);
            if (!header_seen && (status & QFLOW_PORT_HEADER_WAITING)) {
                QEngHeaderStruct* h = nullptr;
                ASSERT_EQ(QFlow_PortRecvHeader(g_, 0, &h), 0);
                EXPECT_EQ(h->dims[1], lines);
                h->free(h);
                header_seen = true;
            }
            QEngChunk got{};
            if (QFlow_PortRecv(g_, 0, &got) == 0) {
                sum.add(got.data, std::size_t(got.bytes), std::uint64_t(got.lines));
                last = got.flags & QENG_CHUNK_LAST;
                qeng_internal_aligned_free(got.data);
                continue;
            }
            // Nothing to do until a consumer takes a chunk or a chunk arrives; the bound
            // only keeps a lost wake-up from stalling the test.
            if (next >= lines || !(in_status & QFLOW_PORT_ROOM)) QEngWaitSingleEvent(ev, 50);
        }
        EXPECT_TRUE(header_seen);
        EXPECT_TRUE(last);
        EXPECT_EQ(sum, pattern_sum(width, lines, 0));
        std::uint32_t status = 0, failed = 0;
        EXPECT_EQ(QFlow_PipeWaitForComplete(g_, 20000, &status, &failed), 0) << text_of(g_);
        EXPECT_TRUE(status & QFLOW_STATUS_COMPLETE);
        EXPECT_EQ(failed, 0u);
        EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
        EXPECT_EQ(QFlow_PortSetInputEvent(g_, 0, nullptr), 0);
        EXPECT_EQ(QFlow_PortSetOutputEvent(g_, 0, nullptr), 0);
        QEngFreeEvent(ev);
    }
}

// Chunks of an inline run held past the take and let go on another thread while the run
// steps, as a caller or an outer graph's consumer lets go of what a composite handed out:
// each release marks the source whose own chunk it was from that thread, beside the steps
// of a second chain that keep the run busy. Every line arrives within the bound, the run
// completes, and its worker's ready count ends as the ready flags do. A count left one
// high, or a wake-up before the flag it announces is set, has the run look again and
// again instead of sleeping: on one core the releasing thread then rarely gets to mark.
TEST_F(FlowPorts, ChunksLetGoOnAnotherThreadWhileAnInlineRunSteps) {
    constexpr std::uint32_t lines = 300, busy_lines = 3000;
    QFlowNode* src = node("src", "tsource", {{"width", "24"}, {"lines", std::to_string(lines)}, {"chunk", "1"},
                                             {"own", "1"}});
    ASSERT_EQ(QFlow_DAGAddLink(g_, src, 0, nullptr, 0, 1, 0), 0);
    QFlowNode* busy = node("busy", "tsource", {{"width", "24"}, {"lines", std::to_string(busy_lines)}, {"chunk", "1"}});
    QFlowNode* pass = node("pass", "tpass", {}, busy, 0);
    ASSERT_NE(node("sink", "tsink", {{"name", "busy"}}, pass, 0), nullptr);
    ASSERT_EQ(QFlow_PipeSetWDTimeout(g_, 20000), 0);
    ASSERT_EQ(QFlow_PipeRun(g_, QFLOW_RUN_INLINE, nullptr, nullptr), 0);

    std::mutex mutex;
    std::condition_variable cv;
    std::deque<QFBuf*> held;
    bool done = false;
    std::thread releaser([&] {
        std::uint32_t lcg = 1;
        for (;;) {
            QFBuf* b = nullptr;
            {
                std::unique_lock<std::mutex> lk(mutex);
                cv.wait(lk, [&] { return done || !held.empty(); });
                if (held.empty()) return;
                b = held.front();
                held.pop_front();
            }
            // A varying delay, so that releases fall at every point of the steps.
            lcg = lcg * 1103515245u + 12345u;
            for (std::uint32_t k = (lcg >> 16) % 64; k > 0; --k) std::this_thread::yield();
            imgforge::flow::release_output(g_, b);
        }
    });
    Sum sum;
    bool last = false;
    for (int guard = 0; guard < 200000 && !last; ++guard) {
        ASSERT_EQ(QFlow_PipeProcess(g_, 0), 0) << text_of(g_);
        std::uint32_t status = 0;
        QEngChunk c{};
        QFBuf* b = nullptr;
        ASSERT_EQ(imgforge::flow::take_output(g_, 0, &status, &c, &b), 0);
        if (!b) continue;
        sum.add(c.data, std::size_t(c.bytes), std::uint64_t(c.lines));
        last = (c.flags & QENG_CHUNK_LAST) != 0;
        {
            std::lock_guard<std::mutex> hold(mutex);
            held.push_back(b);
        }
        cv.notify_one();
    }
    {
        std::lock_guard<std::mutex> hold(mutex);
        done = true;
    }
    cv.notify_one();
    releaser.join();
    EXPECT_TRUE(last);
    EXPECT_EQ(sum, pattern_sum(width, lines, 0));
    std::uint32_t status = 0;
    EXPECT_EQ(QFlow_PipeWaitFor(g_, 20000, &status), 0);
    EXPECT_EQ(status & (QFLOW_STATUS_COMPLETE | QFLOW_STATUS_WATCHDOG), QFLOW_STATUS_COMPLETE) << text_of(g_);
    ASSERT_NO_FATAL_FAILURE(flowtest::expect_sink_sum("busy", pattern_sum(width, busy_lines, 0)));
    ASSERT_NE(g_->scheduler, nullptr);
    ASSERT_EQ(g_->scheduler->active.size(), 1u);
    int flags = 0;
    for (const auto& n : g_->nodes) flags += n->ready.load();
    EXPECT_EQ(g_->scheduler->active.front()->ready_count.load(), flags);
    EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
}

namespace {

// The real operations, in a graph of the test's own.
class FlowPortsOfRealOps : public optest::EngineTest {
protected:
    void SetUp() override {
        optest::EngineTest::SetUp();
        ASSERT_EQ(QFlow_New(&g_), 0);
    }
    void TearDown() override {
        QFlow_PipeCleanup(g_);
        QFlow_Delete(g_);
        optest::EngineTest::TearDown();
    }
    QFlow* g_ = nullptr;
};

}  // namespace

// A line-for-line join whose second input comes from a tile held whole (replicate, then a
// narrower crop, which copies into buffers of its own) while its first arrives a few lines
// a call: the tile's chain runs only a few chunks ahead of the join's slowest input instead
// of making the whole page at once, and the join still gives every line, as when it is fed
// the page at once.
TEST_F(FlowPortsOfRealOps, AHeldTileRunsOnlyAFewChunksAheadOfALineForLineJoin) {
    constexpr int w = 40, tile_w = 48, tile_h = 4, lines = 2000, step = 16;
    QFlowNode* tiles = flowtest::add_node(g_, "tiles", "replicate", {{"by", "1 500"}}, nullptr, 1);
    QFlowNode* cut = flowtest::add_node(g_, "cut", "crop", {{"window", "0 0 40 2000"}}, tiles, 0);
    flowtest::NodeParams command(flowtest::ParamList{{"command", "\"insert image 1 omega A\""}});
    QFlowNode* join = nullptr;
    ASSERT_EQ(QFlow_DAGAddQEng(g_, "join", "channel", command.get(), 0, &join, 2, nullptr, 0, cut, 0), 0)
        << text_of(g_);
    ASSERT_EQ(QFlow_DAGAddLink(g_, join, 0, nullptr, 0, QFLOW_WAIT_FOREVER, 0), 0);
    flowtest::RasterHeader base(w, lines, step), tile(tile_w, tile_h, tile_h);
    std::vector<unsigned char> page = flowtest::pattern_rows(w, 0, lines, 1);
    std::vector<unsigned char> held = flowtest::pattern_rows(tile_w, 0, tile_h, 2);
    ASSERT_EQ(QFlow_PipeSetWDTimeout(g_, 0), 0);
    ASSERT_EQ(QFlow_PipeRun(g_, QFLOW_RUN_INLINE, nullptr, nullptr), 0);
    ASSERT_EQ(QFlow_PortSendHeader(g_, 0, base.h), 0);
    ASSERT_EQ(QFlow_PortSendHeader(g_, 1, tile.h), 0);
    QEngChunk t = chunk_of(held, tile_h, QENG_CHUNK_LAST);
    ASSERT_EQ(QFlow_PortSend(g_, 1, &t), 0);
    std::vector<unsigned char> out;
    auto receive = [&] {
        QEngHeaderStruct* h = nullptr;
        EXPECT_EQ(QFlow_PortRecvHeader(g_, 0, &h), 0);
        if (h != nullptr && h->free != nullptr) h->free(h);
        for (;;) {
            std::uint32_t status = 0;
            ASSERT_EQ(QFlow_PortGetOutputStatus(g_, 0, &status), 0);
            if (status & QFLOW_PORT_EMPTY) return;
            QEngChunk c{};
            ASSERT_EQ(QFlow_PortRecv(g_, 0, &c), 0);
            if (c.data != nullptr) out.insert(out.end(), c.data, c.data + c.bytes);
            qeng_internal_aligned_free(c.data);
        }
    };
    std::uint32_t most_ahead = 0;
    for (int y = 0; y < lines; y += step) {
        std::vector<unsigned char> rows_in(page.begin() + std::ptrdiff_t(y) * w, page.begin() + std::ptrdiff_t(y + step) * w);
        QEngChunk c = chunk_of(rows_in, step, y + step == lines ? QENG_CHUNK_LAST : 0);
        ASSERT_EQ(QFlow_PortSend(g_, 0, &c), 0);
        ASSERT_EQ(QFlow_PipeResetWD(g_), 0);
        std::uint32_t status = 0;
        ASSERT_EQ(QFlow_PipeWaitFor(g_, QFLOW_WAIT_FOREVER, &status), 0) << text_of(g_);
        ASSERT_NO_FATAL_FAILURE(receive());
        QFlowPerfStats st{};
        ASSERT_EQ(QFlow_DAGGetQEngPerfStats(g_, cut, &st), 0);
        most_ahead = std::max(most_ahead, st.outputs[0].lines - std::uint32_t(y + step));
    }
    EXPECT_LE(most_ahead, 8u * step) << "the tile's chain ran ahead of the join";
    // Each output line: the page's line, then the tile's line under it as the omega part.
    std::vector<unsigned char> want;
    for (int y = 0; y < lines; ++y) {
        want.insert(want.end(), page.begin() + std::ptrdiff_t(y) * w, page.begin() + std::ptrdiff_t(y + 1) * w);
        want.insert(want.end(), held.begin() + std::ptrdiff_t(y % tile_h) * tile_w,
                    held.begin() + std::ptrdiff_t(y % tile_h) * tile_w + w);
    }
    EXPECT_EQ(out, want);
}
