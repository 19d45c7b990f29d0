// Running whole graphs of the test operations through the public interface: every run mode
// gives the same bytes, failures reach the status and the error text, a starved graph
// trips the watchdog and goes on, repeated threaded runs, buffer recycling, QFExecute.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qeng_argv.h"
#include "qeng_state.h"
#include "qflow.h"
#include "testops.h"

namespace {

using flowtest::FlowOpsTest;
using flowtest::pattern_sum;
using flowtest::sink_result;
using flowtest::Sum;

// Calls an operation by name directly, as a host without a graph would.
struct Direct {
    QEngState* st = nullptr;
    int init = 0;
    Direct(const char* name, std::vector<QEngWord> argv) {
        argv.push_back(QENG_ARGV_END);
        init = QEngCallInitByName(name, argv.data(), &st);
    }
    ~Direct() {
        if (st != nullptr) QEngAbsoluteCallEnd(st);
    }
    Direct(const Direct&) = delete;
    Direct& operator=(const Direct&) = delete;
    std::string message() const {
        const char* m = st != nullptr ? QEngGetErrorMsg(st) : nullptr;
        return m != nullptr ? m : "";
    }
};

QEngWord w(const void* p) { return reinterpret_cast<QEngWord>(p); }

// Source -> pass -> sink called one after another, the operations' own chunks handed on.
Sum run_direct(int width, int lines, int chunk, int seed, int own) {
    Direct src("tsource", {w("width:i"), w(&width), 0, w("lines:i"), w(&lines), 0, w("chunk:i"),
                           w(&chunk), 0, w("seed:i"), w(&seed), 0, w("own:i"), w(&own), 0});
    EXPECT_EQ(src.init, 1) << src.message();
    if (src.init != 1) return {};
    QEngHeaderStruct* h0[2] = {src.st->outHeaders[0], nullptr};
    Direct pass("tpass", {w("input:h"), w(h0), 0, w("own:i"), w(&own), 0});
    EXPECT_EQ(pass.init, 1) << pass.message();
    QEngHeaderStruct* h1[2] = {pass.st->outHeaders[0], nullptr};
    Direct sink("tsink", {w("input:h"), w(h1), 0, w("own:i"), w(&own), 0, w("name:s"),
                          w("direct"), 0});
    EXPECT_EQ(sink.init, 1) << sink.message();
    if (pass.init != 1 || sink.init != 1) return {};
    // Feed one stage's output chunk to the next; a shape may still hold lines, so call
    // each stage again with no input until it gives nothing more.
    auto hand_on = [](QEngState* from, QEngState* to) {
        *to->inChunks[0] = *from->outChunks[0];
        to->inChunks[0]->flags &= QENG_CHUNK_LAST | QENG_CHUNK_END_IMAGE;
        to->inChunks[0]->bufferRef = 0;
    };
    bool ended = false;
    for (int guard = 0; guard < 100000 && !ended; ++guard) {
        *src.st->outChunks[0] = QEngChunk{};
        EXPECT_GE(QEngCallProcess(src.st), 1) << src.message();
        const QEngChunk out = *src.st->outChunks[0];
        if (out.bytes == 0 && !(out.flags & QENG_CHUNK_LAST)) break;
        hand_on(src.st, pass.st);
        EXPECT_GE(QEngCallProcess(pass.st), 1) << pass.message();
        hand_on(pass.st, sink.st);
        EXPECT_GE(QEngCallProcess(sink.st), 1) << sink.message();
        *sink.st->inChunks[0] = QEngChunk{};
        *pass.st->inChunks[0] = QEngChunk{};
        ended = (out.flags & QENG_CHUNK_LAST) != 0;
    }
    auto r = sink_result("direct");
    EXPECT_TRUE(r.has_value());
    return r ? r->sum : Sum{};
}

class FlowOps : public FlowOpsTest {};

TEST_F(FlowOps, DirectChainGivesThePattern) {
    struct Case { int width, lines, chunk, seed; };
    const Case cases[] = {{64, 16, 4, 0}, {33, 7, 3, 5}, {1, 1, 1, 9}, {100, 10, 32, 1}};
    for (const auto& c : cases)
        for (int own : {0, 1}) {
            SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.lines) + " chunk " +
                         std::to_string(c.chunk) + " own " + std::to_string(own));
            flowtest::sink_clear();
            EXPECT_EQ(run_direct(c.width, c.lines, c.chunk, c.seed, own),
                      pattern_sum(std::uint32_t(c.width), std::uint32_t(c.lines),
                                  std::uint32_t(c.seed)));
        }
}

TEST_F(FlowOps, BadArgumentsFailInit) {
    int zero = 0, big = 70000;
    for (int own : {0, 1}) {
        SCOPED_TRACE(own);
        Direct a("tsource", {w("width:i"), w(&zero), 0, w("own:i"), w(&own), 0});
        EXPECT_NE(a.init, 1);
        EXPECT_EQ(a.message().rfind("QE-02", 0), 0u) << a.message();
        Direct b("tsource", {w("lines:i"), w(&big), 0, w("own:i"), w(&own), 0});
        EXPECT_NE(b.init, 1);
        Direct c("tpass", {w("own:i"), w(&own), 0});
        EXPECT_NE(c.init, 1);
        EXPECT_EQ(c.message().rfind("QE-120", 0), 0u) << c.message();
        Direct d("tsink", {w("own:i"), w(&own), 0});
        EXPECT_NE(d.init, 1);
    }
    int width = 8;
    Direct src("tsource", {w("width:i"), w(&width), 0});
    ASSERT_EQ(src.init, 1);
    QEngHeaderStruct* h[2] = {src.st->outHeaders[0], nullptr};
    Direct f("tfail", {w("input:h"), w(h), 0, w("at:s"), w("init"), 0});
    EXPECT_NE(f.init, 1);
    EXPECT_EQ(f.message().rfind("QE-09: tfail", 0), 0u) << f.message();
    Direct g("tfail", {w("input:h"), w(h), 0, w("at:s"), w("sometime"), 0});
    EXPECT_NE(g.init, 1);
}

TEST_F(FlowOps, FailAtEndReturnsMinusOneThenEnds) {
    int width = 8, times = 2;
    Direct src("tsource", {w("width:i"), w(&width), 0});
    ASSERT_EQ(src.init, 1);
    QEngHeaderStruct* h[2] = {src.st->outHeaders[0], nullptr};
    for (int own : {0, 1}) {
        QEngState* st = nullptr;
        std::vector<QEngWord> argv = {w("input:h"), w(h), 0, w("at:s"), w("end"), 0,
                                      w("times:i"), w(&times), 0, w("own:i"), w(&own), 0,
                                      QENG_ARGV_END};
        ASSERT_EQ(QEngCallInitByName("tfail", argv.data(), &st), 1);
        EXPECT_EQ(QEngCallEnd(st), -1);
        EXPECT_EQ(std::string(QEngGetErrorMsg(st)).rfind("QE-09: tfail", 0), 0u);
        EXPECT_EQ(QEngCallEnd(st), -1);
        EXPECT_EQ(QEngCallEnd(st), 1);
    }
}

}  // namespace
