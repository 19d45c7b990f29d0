// The qerun runner of the layered TIFF reader, writer and job description, over a test
// stage that passes its rows on, fails where it is told to (init, process or end), or never
// finishes. Rows go through whole, by 1 and by 7 lines, by feed and by run; a failing step's
// message comes back; the end is asked again while the runner reports on closing (the leak
// checker sees the runner freed); and a chain that never finishes stops after 1000 calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../codecs/op_runner.h"
#include "../flow/standins.h"
#include "io/tifql_chain.h"
#include "qeng_argv.h"
#include "qeng_desc.h"
#include "qeng_hdrmgr.h"
#include "qeng_messages.h"
#include "qeng_state.h"

namespace {

using imgforge::io::tiffql::Chain;
using imgforge::io::tiffql::ChainInput;
using imgforge::io::tiffql::ChainStep;
using imgforge::io::tiffql::max_drain_calls;

// What the stages did, over all of them.
struct Counts {
    int process = 0, end = 0;
};
Counts counts;

struct StageData {
    QEngChunk in{}, out{};
    QEngChunk* ins[2] = {&in, nullptr};
    QEngChunk* outs[2] = {&out, nullptr};
    QEngHeaderStruct* headers[2] = {nullptr, nullptr};
    int flags[2] = {};
    std::string at;
    bool endless = false;
    bool end_refused = false;
    std::vector<unsigned char> rows;
};
struct Stage {
    QEngState state;  // as QEngAllocState made it
    StageData* d;
};

int stage_process(QEngState* st) {
    StageData& s = *reinterpret_cast<Stage*>(st)->d;
    ++counts.process;
    if (s.at == "process") return QEngSetError(st, -1, "QE-09: teststage: refused at process");
    s.out = QEngChunk{};
    if (s.endless) {
        // A byte on every call and never a line: the chain is never done.
        s.rows.assign(1, 0x5A);
        s.out.data = s.rows.data();
        s.out.bytes = s.out.capacity = 1;
        return 1;
    }
    s.rows.assign(s.in.data, s.in.data + std::max(s.in.bytes, 0));
    s.out.data = s.rows.data();
    s.out.bytes = s.out.capacity = s.in.bytes;
    s.out.lines = s.in.lines;
    s.out.flags = s.in.flags & QENG_CHUNK_LAST;
    return 1;
}

int stage_end(QEngState* st) {
    auto* holder = reinterpret_cast<Stage*>(st);
    ++counts.end;
    if (holder->d != nullptr && holder->d->at == "end" && !holder->d->end_refused) {
        holder->d->end_refused = true;
        return QEngSetError(st, -1, "QE-09: teststage: refused at end");
    }
    if (holder->d != nullptr && holder->d->headers[0] != nullptr) holder->d->headers[0]->free(holder->d->headers[0]);
    delete holder->d;
    holder->d = nullptr;
    return QEngFreeState(st);
}

int stage_init(QEngArgv argv, QEngState** state) {
    int has_at = 0, endless = 0, has_input = 0;
    char* at = nullptr;
    void* input = nullptr;
    const int r = QEngParseArgs(argv, "at:s", &has_at, &at, "endless:", &endless, "input:h", &has_input, &input,
                                QENG_ARGV_END);
    const std::string where = at != nullptr ? at : "";
    qeng_internal_free(at);
    if (QEngAllocState(state, sizeof(Stage)) != 1) return 0;
    auto* holder = reinterpret_cast<Stage*>(*state);
    holder->d = new StageData;
    StageData& s = *holder->d;
    holder->state.processPoint = stage_process;
    holder->state.endPoint = stage_end;
    auto** list = static_cast<QEngHeaderStruct**>(input);
    if (r != 1 || list == nullptr || list[0] == nullptr) return QEngSetError(*state, -1, "QE-02: teststage: no input");
    if (where == "init") return QEngSetError(*state, -1, "QE-04: teststage: refused at init");
    s.at = where;
    s.endless = endless != 0;
    s.headers[0] = list[0]->copy(list[0]);
    holder->state.inChunks = s.ins;
    holder->state.outChunks = s.outs;
    holder->state.outHeaders = s.headers;
    holder->state.outFlags = s.flags;
    holder->state.numOutputs = 1;
    return 1;
}

const char* const stage_args[] = {"at:s", "endless:", "input:h", nullptr};

class TifqlChain : public optest::EngineTest {
protected:
    void SetUp() override {
        optest::EngineTest::SetUp();
        static const QEngFuncDesc d = standin::describe("teststage", stage_init, stage_args);
        static const QEngFuncDesc* const list[] = {&d, nullptr};
        ASSERT_EQ(QEngRegisterFuncDescList(list, &handle_), 1);
        counts = Counts{};
        for (std::size_t i = 0; i < rows_.size(); ++i) rows_[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    void TearDown() override {
        if (handle_ != 0) QEngUnregisterFuncDescList(handle_);
        optest::EngineTest::TearDown();
    }
    // 5 pixels of 8 bits by 23 lines.
    QEngGenericHeader h_ = optest::raster(8, 1, 5, 23);
    QEngHeaderStruct* header() { return reinterpret_cast<QEngHeaderStruct*>(&h_); }
    std::vector<unsigned char> rows_ = std::vector<unsigned char>(5 * 23);
    QEngFuncDescHandle handle_ = 0;
};

TEST_F(TifqlChain, RowsGoThroughByFeedAndByRun) {
    for (std::uint32_t step : {23u, 1u, 7u}) {
        SCOPED_TRACE("step " + std::to_string(step));
        {
            Chain c;
            std::string why;
            ASSERT_EQ(c.start({"teststage"}, header(), why), 1) << why;
            EXPECT_EQ(c.header()->dims[1], 23u);
            for (std::uint32_t at = 0; at < 23; at += step) {
                const std::uint32_t n = std::min(step, 23 - at);
                ASSERT_EQ(c.feed(rows_.data() + at * 5, n * 5, n, at + n >= 23, why), 1) << why;
            }
            EXPECT_EQ(c.out(), rows_);
        }
        Chain c;
        ASSERT_EQ(c.open({"teststage"}, {header()}, true), 1) << c.message("");
        ASSERT_TRUE(c.run({ChainInput{header(), rows_.data(), 5, 23}}, step)) << c.message("");
        EXPECT_EQ(c.failed(), ChainStep::none);
        EXPECT_EQ(c.out(), rows_);
    }
}

// The failing stage's own message comes back through the runner, whichever step it fails.
TEST_F(TifqlChain, FailingStepsReportTheirStage) {
    {
        Chain c;
        std::string why;
        EXPECT_NE(c.start({"teststage", "-at", "init"}, header(), why), 1);
        EXPECT_EQ(c.failed(), ChainStep::start);
        EXPECT_NE(why.find("QE-04: teststage: refused at init"), std::string::npos) << why;
    }
    for (bool by_run : {false, true}) {
        SCOPED_TRACE(by_run ? "run" : "feed");
        counts = Counts{};
        Chain c;
        std::string why;
        ASSERT_EQ(c.start({"teststage", "-at", "process"}, header(), why), 1) << why;
        if (by_run) {
            EXPECT_FALSE(c.run({ChainInput{header(), rows_.data(), 5, 23}}, 7));
            why = c.message("none");
        } else {
            EXPECT_EQ(c.feed(rows_.data(), rows_.size(), 23, true, why), -1);
        }
        EXPECT_EQ(c.failed(), ChainStep::process);
        EXPECT_NE(why.find("QE-09: teststage: refused at process"), std::string::npos) << why;
        EXPECT_EQ(counts.process, 1);
    }
    counts = Counts{};
    {
        // A stage that refuses its first end: the rows stand, the stage is asked again
        // until it ends, and the runner, which reports the refusal on its own first end,
        // is ended again and freed (the leak checker would see it otherwise).
        Chain c;
        std::string why;
        ASSERT_EQ(c.start({"teststage", "-at", "end"}, header(), why), 1) << why;
        ASSERT_EQ(c.feed(rows_.data(), rows_.size(), 23, true, why), 1) << why;
        EXPECT_EQ(c.out(), rows_);
    }
    EXPECT_EQ(counts.end, 2);
    Chain c;
    std::string why;
    ASSERT_EQ(c.start({"teststage"}, header(), why), 1) << why;
    EXPECT_EQ(c.feed(rows_.data(), 0x80000000ull, 1, true, why), -1);
    EXPECT_EQ(c.failed(), ChainStep::chunk);
    EXPECT_EQ(why, "QE-04: Too many bytes for one chunk.");
}

// A chain that never says it is done gets 1000 calls after its last rows, then fails
// rather than hand on a part of its image as all of it.
TEST_F(TifqlChain, DrainStopsAfterItsBound) {
    const char* const text = "QE-09: The chain did not finish within 1000 calls after its last rows.";
    {
        Chain c;
        std::string why;
        ASSERT_EQ(c.start({"teststage", "-endless"}, header(), why), 1) << why;
        EXPECT_EQ(c.feed(rows_.data(), rows_.size(), 23, true, why), -1);
        EXPECT_EQ(c.failed(), ChainStep::drain);
        EXPECT_EQ(why, text);
        EXPECT_EQ(counts.process, 1 + max_drain_calls);
    }
    counts = Counts{};
    Chain c;
    ASSERT_EQ(c.open({"teststage", "-endless"}, {header()}, true), 1);
    EXPECT_FALSE(c.run({ChainInput{header(), rows_.data(), 5, 23}}, 7));
    EXPECT_EQ(c.failed(), ChainStep::drain);
    EXPECT_EQ(c.message(""), text);
    EXPECT_EQ(counts.process, 4 + max_drain_calls);  // 23 rows by 7: four calls with rows
}

}  // namespace
