// The chains the automatic formatting runs, with the real convert, channel, interleave and
// pad: random images come out as the NumPy model of the chosen chain says, whether the
// operation runs as a composite, as a node of an outer graph, or as the formatting of a
// node with automatic formatting; and an output linked to such a node after its wrapper
// exists is fed by the wrapped operation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "autoformat_util.h"
#include "optest.h"
#include "flow/graph.h"
#include "qeng_layout.h"
#include "testsupport.h"

namespace {

using aftest::In;
using flowtest::Sum;

// Nine lines in chunks of four give 4, 4 and 1, so a run also meets a short last chunk. A grey
// 8-bit line of 37 pixels is 37 bytes, which is no multiple of four, so the padding case has bytes
// to add: 40 per line.
constexpr unsigned model_pixels = 37, model_lines = 9;

// The input carries no size here; each test sets it before building headers. The node strings are
// compared with the chain actually built, so a changed choice of chain shows up by itself and not
// only as differing bytes.
struct ChainCase {
    const char* model;  // the model's case name
    In input;
    const char* format;  // the one format line required
    std::vector<std::string> nodes;
};

// Each name must match a case that the model script writes. The order matters too:
// OutputLinkedAfterTheWrapper takes the entry at index 1.
const ChainCase chain_cases[] = {
    {"grey12_to16", In{}.depth(12), "image(8,16)", {"0: convert to=16"}},
    {"rgb8_to16_pixel", In{}.parts(3, 0, 0).depth(8).photo(QENG_COLOR_SRGB), "image(16) interleave(pixel)",
     {"0: convert to=16 16 16", "0: interleave pixel="}},
    {"grey8_pad4", In{}.depth(8), "padding(4)", {"0: pad align=4"}},
    {"rgbo_drop_omega", In{}.parts(3, 0, 1).depth(8).photo(QENG_COLOR_SRGB), "omega(0)",
     {"0: channel command=\"Delete Omega 1\""}},
    {"rgb_pixel_to_scan", In{}.parts(3, 0, 0).depth(8).photo(QENG_COLOR_SRGB).pixel(), "interleave(scanline)",
     {"0: interleave scanline="}},
};

// The input bytes come from the model as well, so both sides of a comparison start from the same
// random image.
struct Model {
    std::vector<unsigned char> in, out;
};

// The model's images of every case, made in one run.
class Models {
public:
    // The model writes its cases below dir_, and they are read back only if the run succeeded.
    // After a failure there are no cases, so a test checks ok() before it calls of().
    explicit Models(int seed) {
        ok_ = optest::run_model(optest::model_path("tests/imgforge/flow/autoformat_model.py"),
                                (dir_ / "cases").string() + " " + std::to_string(seed));
        if (ok_) cases_ = optest::read_cases(dir_ / "cases");
    }
    bool ok() const { return ok_; }
    // An unknown name records a failure but does not stop the test; the caller gets two empty
    // vectors.
    Model of(const char* name) const {
        for (const optest::Case& c : cases_)
            if (c.name() == name) return {c.bytes("in"), c.bytes("out")};
        ADD_FAILURE() << "the model has no case " << name;
        return {};
    }

private:
    testsupport::TempDir dir_;
    std::vector<optest::Case> cases_;
    bool ok_ = false;
};

// The whole image is added in one call, whereas the sink sits behind a source that sends 4-line
// chunks. Comparing the two therefore needs a Sum that does not depend on where chunks are cut.
Sum sum_of(const std::vector<unsigned char>& bytes, std::uint64_t lines) {
    Sum s;
    s.add(bytes.data(), bytes.size(), lines);
    return s;
}

// What a feeding source and a node under test exchange: the input's header and bytes.
struct Feed {
    QEngHeaderStruct* header = nullptr;
    // Borrowed, like the header: both must outlive every graph that runs with this Feed.
    const std::vector<unsigned char>* bytes = nullptr;
    unsigned lines = 0;
    // Must not be zero, or feed_process would hand out empty chunks without ever advancing.
    unsigned chunk_lines = 4;
    // Atomic because the test thread opens it while the running graph may be reading it.
    std::atomic<bool> open{true};  // chunks wait while it is false
};

// "tfeed": no input, one output: the feed's header, then its bytes in chunks of its chunk
// lines, the last flagged 1. "feed:v" (a run argument) points to the Feed.
struct FeedOp {
    // Must stay the first member: the callbacks get a QEngState pointer and cast it to FeedOp.
    QEngState state;
    QEngChunk out;
    QEngChunk* in_list[1];
    QEngChunk* out_list[2];
    QEngHeaderStruct* headers[2];
    int out_flags[1];
    Feed* feed;
    // Next line to send. It lives in the operation and not in the Feed, so one Feed can serve
    // several runs, each starting at the top. feed_init does not set it, so it counts on a zeroed
    // state.
    unsigned y;
};

int feed_process(QEngState* s) {
    auto& op = *reinterpret_cast<FeedOp*>(s);
    // Cleared on every call, so that a waiting or finished call does not show the previous chunk's
    // data and flag again.
    op.out = QEngChunk{};
    if (!op.feed->open.load()) {
        // The short sleep keeps repeated calls from spinning while the feed is closed.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 2;
    }
    // Once all lines are out, further calls succeed with an empty, unflagged chunk, so the last
    // flag is given just once.
    if (op.y >= op.feed->lines) return 1;
    // With 9 lines and chunks of 4, y goes 0, 4, 8 and n is 4, 4, 1.
    const unsigned n = std::min(op.feed->chunk_lines, op.feed->lines - op.y);
    const std::size_t line = op.feed->bytes->size() / op.feed->lines;
    // Points straight into the Feed's vector without a copy, so the vector must not be resized or
    // destroyed during the run.
    op.out.data = const_cast<unsigned char*>(op.feed->bytes->data() + line * op.y);
    op.out.bytes = static_cast<int>(line * n);
    op.out.capacity = op.out.bytes;
    op.out.lines = static_cast<int>(n);
    op.y += n;
    // Tested after y has moved on, so the flag lands on the chunk that reaches the end: the third
    // one for 9 lines.
    op.out.flags = op.y >= op.feed->lines ? QENG_CHUNK_LAST : 0;
    return 1;
}
int feed_end(QEngState* s) {
    // This header is the operation's own copy from feed_init, and it has to go before the state
    // that holds the pointer.
    flowtest::detail::free_header(reinterpret_cast<FeedOp*>(s)->headers[0]);
    return QEngFreeState(s);
}
int feed_init(QEngArgv argv, QEngState** state) {
    void* feed = nullptr;
    // The result is kept and judged only after the state exists, because QEngSetError needs a
    // state to attach the message to.
    const int parsed = QEngParseArgs(argv, "feed:v", nullptr, &feed, QENG_ARGV_END);
    if (QEngAllocState(state, sizeof(FeedOp)) != 1) return 0;
    auto& op = *reinterpret_cast<FeedOp*>(*state);
    flowtest::detail::wire_own_state(op, "tfeed", feed_process, feed_end, nullptr);
    if (parsed != 1 || feed == nullptr) return QEngSetError(*state, -1, "QE-02: tfeed: bad arguments");
    op.feed = static_cast<Feed*>(feed);
    // Copied because feed_end frees it, while the Feed's header belongs to the test and is used
    // again by the next run.
    op.headers[0] = flowtest::detail::copy_header(op.feed->header);
    return op.headers[0] != nullptr ? 1 : QEngSetError(*state, -1, "QE-06: tfeed: out of memory");
}

const char* const feed_specs[] = {"feed:v", nullptr};
const char* const needs_specs[] = {"own:i", "input:h", nullptr};
// The format line of "tneeds", set by each test before its graph runs.
const char* needs_formats[] = {nullptr, nullptr};

class AutoFormatChain : public aftest::FormatTest {
protected:
    void SetUp() override {
        FormatTest::SetUp();
        // Static, so the descriptors outlive the registration and are built once, however many
        // tests register them.
        static const QEngFuncDesc descs[] = {
            [] {
                QEngFuncDesc d = standin::describe("tfeed", feed_init, feed_specs);
                d.numInputs = 0;
                return d;
            }(),
            [] {
                QEngFuncDesc d = standin::describe("tneeds", flowtest::detail::tpass_init, needs_specs);
                // Stores the address of the array, not its present text. A test can thus change
                // the format by writing needs_formats[0], without registering again.
                d.formats = needs_formats;
                return d;
            }(),
        };
        static const QEngFuncDesc* const list[] = {&descs[0], &descs[1], nullptr};
        ASSERT_EQ(QEngRegisterFuncDescList(list, &handle_), 1);
    }
    void TearDown() override {
        QEngUnregisterFuncDescList(handle_);
        FormatTest::TearDown();
    }

    // Runs the composite over the bytes in chunks of 4 lines; the output's bytes.
    std::vector<unsigned char> run_composite(aftest::Headers& headers, const char* format,
                                             const std::vector<unsigned char>& in, unsigned lines) {
        aftest::Args a;
        a.formats = {format};
        // Starts at a value that is not the expected 1, so an init that leaves it untouched fails
        // the check below.
        int required = -1;
        aftest::Argv argv(a, headers.list(), &required, nullptr, nullptr);
        QEngState* st = nullptr;
        std::vector<unsigned char> out;
        const int r = QEngCallInitByName("autoformat", argv.get(), &st);
        EXPECT_EQ(r, 1) << flowtest::state_message(st);
        EXPECT_EQ(required, 1);
        if (r == 1) {
            const std::size_t line = in.size() / lines;
            bool last = false;
            unsigned y = 0;
            // The limit of 100 calls turns a chain that never finishes into a failed test instead
            // of a hang. Nine lines take three calls to feed; the rest are there to drain the
            // output.
            for (int call = 0; call < 100 && !last; ++call) {
                QEngChunk& c = *st->inChunks[0];
                // After the image is used up, the chain keeps getting empty, unflagged chunks,
                // which lets operations that still hold lines deliver them.
                c = QEngChunk{};
                if (y < lines) {
                    const unsigned n = std::min(4u, lines - y);
                    c.data = const_cast<unsigned char*>(in.data() + line * y);
                    c.bytes = static_cast<int>(line * n);
                    c.lines = static_cast<int>(n);
                    y += n;
                    c.flags = y == lines ? QENG_CHUNK_LAST : 0;
                }
                if (QEngCallProcess(st) != 1) {
                    ADD_FAILURE() << flowtest::state_message(st);
                    break;
                }
                // Until the output header is known the output chunk is not looked at; such a call
                // still counts towards the limit.
                if (st->outFlags[0] & QENG_OUTPUT_HEADER_UNKNOWN) continue;
                const QEngChunk& o = *st->outChunks[0];
                if (o.bytes > 0) out.insert(out.end(), o.data, o.data + o.bytes);
                last = o.flags & QENG_CHUNK_LAST;
            }
            EXPECT_TRUE(last);
        }
        // A failed init may still have handed out a state, so it is ended whenever there is one.
        if (st != nullptr) QEngCallEnd(st);
        return out;
    }

    // feed -> <node> -> tsink "chain" in mode; the sink's record.
    std::optional<flowtest::SinkRecord> run_graph(Feed& feed, std::uint32_t mode, bool as_wrapper, const char* format) {
        // Drops earlier records, so the result returned below can only come from this run.
        flowtest::sink_clear();
        QFlow* g = nullptr;
        EXPECT_EQ(QFlow_New(&g), 0);
        QFlowNode *src = nullptr, *mid = nullptr, *sink = nullptr;
        flowtest::NodeParams fp(flowtest::ParamList{{"feed", "%feed"}});
        EXPECT_EQ(QFlow_DAGAddQEng(g, "feed", "tfeed", fp.get(), 0, &src, 0), 0);
        if (as_wrapper) {
            // The two ways differ in where the format comes from: here from the descriptor of
            // tneeds, with the wrapper doing the formatting; below from the "formats" parameter of
            // an explicit autoformat node.
            needs_formats[0] = format;
            flowtest::NodeParams np(flowtest::ParamList{{"own", "1"}});
            EXPECT_EQ(QFlow_DAGAddQEngEx(g, nullptr, "mid", "tneeds", np.get(), QFLOW_OPT_AUTOFORMAT, 0, &mid, 1, src, 0),
                      0);
        } else {
            QFParams p{};
            QFParams_Init(&p);
            EXPECT_EQ(QEBase_ParamsAddCharArray(&p, "formats", 1, &format), 1);
            EXPECT_EQ(QFlow_DAGAddQEng(g, "mid", "autoformat", &p, 0, &mid, 1, src, 0), 0);
            QFParams_Cleanup(&p);
        }
        flowtest::NodeParams sp(flowtest::ParamList{{"name", "chain"}, {"own", "1"}});
        EXPECT_EQ(QFlow_DAGAddQEng(g, "sink", "tsink", sp.get(), 0, &sink, 1, mid, 0), 0);
        auto w = [](const void* p) { return reinterpret_cast<QEngWord>(p); };
        const QEngWord run_args[] = {w("feed:v"), w(&feed), 0, QENG_ARGV_END};
        // Shorter than the 60000 given to the wait below, so a stalled graph is reported by the
        // pipe before the wait runs out.
        EXPECT_EQ(QFlow_PipeSetWDTimeout(g, 20000), 0);
        EXPECT_EQ(QFlow_PipeRun(g, mode, run_args, nullptr), 0) << flowtest::error_text(g);
        std::uint32_t status = 0;
        EXPECT_EQ(QFlow_PipeWaitFor(g, 60000, &status), 0);
        // Masking both bits demands that the run is complete and also not marked as failed.
        EXPECT_EQ(status & (QFLOW_STATUS_COMPLETE | QFLOW_STATUS_FAILED), QFLOW_STATUS_COMPLETE)
            << status << " " << flowtest::error_text(g);
        EXPECT_EQ(QFlow_PipeCleanup(g), 0);
        EXPECT_EQ(flowtest::error_text(g), "");
        QFlow_Delete(g);
        needs_formats[0] = nullptr;
        return flowtest::sink_result("chain");
    }

    QEngFuncDescHandle handle_ = 0;
};

TEST_F(AutoFormatChain, BytesOfTheModel) {
    const Models models(11);
    ASSERT_TRUE(models.ok());
    for (const ChainCase& c : chain_cases) {
        SCOPED_TRACE(c.model);
        const Model m = models.of(c.model);
        const In input = c.input.size(model_pixels, model_lines);
        aftest::Headers headers({input});
        // The feeding code gets its line size by dividing the byte count by the lines, so the
        // model's layout must agree with the header before anything runs.
        ASSERT_EQ(m.in.size(), std::size_t{flowtest::detail::line_bytes_of(headers.at(0))} * model_lines);

        aftest::Args a;
        a.formats = {c.format};
        EXPECT_EQ(aftest::build_nested(headers, a).nodes, c.nodes) << "the chain the model follows";

        EXPECT_EQ(run_composite(headers, c.format, m.in, model_lines), m.out) << "as a composite";

        Feed feed;
        feed.header = headers.at(0);
        feed.bytes = &m.in;
        feed.lines = model_lines;
        const Sum want = sum_of(m.out, model_lines);
        // Each case runs six graphs, two per mode, all from the same Feed.
        for (std::uint32_t mode : {QFLOW_RUN_INLINE, QFLOW_RUN_ONE_WORKER, QFLOW_RUN_SPLIT}) {
            SCOPED_TRACE(flowtest::mode_name(mode));
            const auto outer = run_graph(feed, mode, false, c.format);
            ASSERT_TRUE(outer.has_value()) << "in an outer graph";
            EXPECT_EQ(outer->sum, want) << "in an outer graph";
            EXPECT_TRUE(outer->ended);
            const auto wrapped = run_graph(feed, mode, true, c.format);
            ASSERT_TRUE(wrapped.has_value()) << "as automatic formatting";
            EXPECT_EQ(wrapped->sum, want) << "as automatic formatting";
        }
    }
}

// An output slot that appears on a node with automatic formatting after its wrapper was
// built is fed by the wrapped operation at once.
TEST_F(AutoFormatChain, OutputLinkedAfterTheWrapper) {
    // The case with two operations, convert and then interleave, so the late output hangs behind a
    // chain and not a single step.
    const ChainCase& c = chain_cases[1];
    const Models models(5);
    ASSERT_TRUE(models.ok());
    const Model m = models.of(c.model);
    aftest::Headers headers({c.input.size(model_pixels, model_lines)});
    Feed feed;
    feed.header = headers.at(0);
    feed.bytes = &m.in;
    feed.lines = model_lines;
    // Closed before the run starts, so no line can pass before the sink is linked.
    feed.open = false;
    needs_formats[0] = c.format;
    flowtest::sink_clear();
    QFlow* g = nullptr;
    ASSERT_EQ(QFlow_New(&g), 0);
    QFlowNode *src = nullptr, *mid = nullptr, *sink = nullptr;
    flowtest::NodeParams fp(flowtest::ParamList{{"feed", "%feed"}});
    ASSERT_EQ(QFlow_DAGAddQEng(g, "feed", "tfeed", fp.get(), 0, &src, 0), 0);
    flowtest::NodeParams np(flowtest::ParamList{{"own", "1"}});
    ASSERT_EQ(QFlow_DAGAddQEngEx(g, nullptr, "mid", "tneeds", np.get(), QFLOW_OPT_AUTOFORMAT, 0, &mid, 1, src, 0), 0);
    auto w = [](const void* p) { return reinterpret_cast<QEngWord>(p); };
    const QEngWord run_args[] = {w("feed:v"), w(&feed), 0, QENG_ARGV_END};
    ASSERT_EQ(QFlow_PipeSetWDTimeout(g, 20000), 0);
    // The test goes on to change the graph, so this call has to return while the feed is still
    // closed.
    ASSERT_EQ(QFlow_PipeRun(g, QFLOW_RUN_SPLIT, run_args, nullptr), 0) << flowtest::error_text(g);
    QFlowNode* wrapped = nullptr;
    // At most 5000 waits of 2 ms, about 10 seconds, which stays below the 20000 set on the pipe.
    for (int i = 0; i < 5000 && wrapped == nullptr; ++i) {
        {
            // Held only for the read and released before the sleep, so the threads of the graph
            // can take the lock and build the wrapper.
            imgforge::flow::Section hold(g->structure_lock);
            wrapped = mid->wrapped;
        }
        if (wrapped == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_NE(wrapped, nullptr) << "the wrapper is built at the node's init";
    // The sink and its link come in one structural step, so that no partition sees the
    // sink without its input.
    flowtest::NodeParams sp(flowtest::ParamList{{"name", "late"}, {"own", "1"}});
    ASSERT_EQ(QFlow_DAGAddQEng(g, "sink", "tsink", sp.get(), 0, &sink, 1, mid, 0), 0);
    {
        // Keeps the links from changing while they are followed from the wrapped operation's
        // output to its peer.
        imgforge::flow::Section hold(g->structure_lock);
        ASSERT_EQ(wrapped->outputs.size(), 1u);
        ASSERT_NE(wrapped->outputs[0], nullptr);
        ASSERT_NE(mid->outputs[0], nullptr);
        const QFlowPortEnd* inner = wrapped->outputs[0]->end;
        ASSERT_NE(inner, nullptr);
        // Exactly one peer: the new output must be linked once, neither left out nor linked twice.
        ASSERT_EQ(inner->peers.size(), 1u);
        EXPECT_EQ(inner->peers[0]->node, mid) << "the wrapped operation feeds the node's new output";
    }
    // Opened only after the link has been checked, so the whole image runs through it and the sum
    // below covers every line.
    feed.open = true;
    std::uint32_t status = 0;
    EXPECT_EQ(QFlow_PipeWaitFor(g, 60000, &status), 0);
    EXPECT_EQ(status & (QFLOW_STATUS_COMPLETE | QFLOW_STATUS_FAILED), QFLOW_STATUS_COMPLETE)
        << status << " " << flowtest::error_text(g);
    EXPECT_EQ(QFlow_PipeCleanup(g), 0);
    QFlow_Delete(g);
    needs_formats[0] = nullptr;
    const auto r = flowtest::sink_result("late");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->sum, sum_of(m.out, model_lines));
}

}  // namespace
