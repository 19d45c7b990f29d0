// What the readers and writers rely on of the engine core and the data-flow graph, pinned:
// the line size rule, window rounding and clipping, the arguments a graph appends to every
// node, the graph buffers of a shaped operation; and qfreadmem inside a graph (the caller's
// memory handed on uncopied, or rows cut into the graph's buffers) with the address text
// refused there.
#include <gtest/gtest.h>

#include "io_runner.h"
#include "qeng_color.h"
#include "qeng_desc.h"
#include "qeng_layout.h"
#include "qflow.h"

namespace {

using namespace iotest;

// bits and bytes run in parallel: one entry per separately stored part of a line, with the size
// expected for it.
struct LineCase {
    std::vector<int> bits;
    int pixels;
    std::vector<int> bytes;
};
// The widest entry sets the unit that the other lines are rounded to: three 8-bit pixels take 3
// bytes, but 4 beside a 16-bit or a 32-bit entry, in either order. Thirteen 1-bit pixels beside
// 8-bit parts take 2 bytes.
const LineCase line_cases[] = {
    {{8}, 5, {5}},         {{1}, 37, {5}},        {{16}, 3, {6}},      {{12}, 3, {6}},
    {{24}, 1, {4}},        {{8, 16}, 3, {4, 6}},  {{8, 32}, 3, {4, 12}},
    {{16, 8}, 3, {6, 4}},  {{32, 8}, 1, {4, 4}},  {{8, 8, 8, 1}, 13, {13, 13, 13, 2}},
};

TEST(IoContract, LineSizesFollowTheUnitRules) {
    for (const LineCase& c : line_cases) {
        // Prefilled with -1 so that an entry the call leaves unwritten cannot pass for a size.
        std::vector<int> out(c.bits.size(), -1);
        int total = 0;
        for (int b : c.bytes) total += b;
        EXPECT_EQ(QEngCalcBytesArray(out.data(), int(c.bits.size()), c.bits.data(), c.pixels), total);
        EXPECT_EQ(out, c.bytes) << c.bits.size() << " entries, " << c.pixels << " pixels";
    }
}

TEST(IoContract, FractionalWindowsRoundAndPixelWindowsClip) {
    struct F {
        QEngFWin f;
        int ok;
        QEngWin w;
    };
    // On 100 by 50 the first window runs from 12.5 to 62.5 across and is widened to whole pixels
    // 12 to 63, width 51; down, 12.5 to 37.5 becomes 12 to 38, height 26. A negative origin is
    // kept rather than clipped. A negative width is refused.
    const F fractions[] = {
        {{0.125, 0.25, 0.5, 0.5}, 1, {12, 12, 51, 26}},
        {{-0.1, 0, 0.5, 1}, 1, {-10, 0, 50, 50}},
        {{0, 0, -0.5, 1}, 0, {7, 7, 7, 7}},
    };
    for (const F& c : fractions) {
        // The sevens are a marker: the refused case expects them back, which proves the window was
        // left untouched.
        QEngWin w{7, 7, 7, 7};
        EXPECT_EQ(QEngFWinToWin(100, 50, &c.f, &w), c.ok);
        EXPECT_EQ(std::vector<int>({w.x, w.y, w.width, w.height}),
                  std::vector<int>({c.w.x, c.w.y, c.w.width, c.w.height}));
    }
    struct C {
        QEngWin in;
        int result;
        QEngWin out;
    };
    // Result 1 means the window already fitted, 2 that it was changed. Clipping keeps the far
    // edge: -5 with width 20 ends at 15, so 0 with width 15 remains. A window wholly outside is no
    // error; it shrinks to width 0 at the border.
    const C clips[] = {
        {{1, 1, 2, 2}, 1, {1, 1, 2, 2}},
        {{-5, -5, 20, 20}, 2, {0, 0, 15, 15}},
        {{90, 40, 20, 20}, 2, {90, 40, 10, 10}},
        {{200, 10, 5, 5}, 2, {100, 10, 0, 5}},
    };
    for (const C& c : clips) {
        QEngWin w = c.in;
        EXPECT_EQ(QEngCropWin(100, 50, &w), c.result);
        EXPECT_EQ(std::vector<int>({w.x, w.y, w.width, w.height}),
                  std::vector<int>({c.out.x, c.out.y, c.out.width, c.out.height}));
    }
}

// Two test operations: a shaped source that fills the graph's buffers in place, and a
// sink that records what reaches it.
struct Seen {
    // The booleans tell which arguments the graph passed at init; the vectors grow with each
    // process call.
    bool input = false, qflow = false, engine = false, bufmgr = false;
    std::vector<int> out_flags;
    std::vector<int> out_capacity;
    std::vector<const unsigned char*> in_data;
    Bytes received;
};
// Kept at file scope because the engine creates the operations itself and a test has no handle on
// their states.
Seen probe_seen, sink_seen;

// Overwrites the whole record, so it must run at init, before any process call adds to it. A
// second run of a graph therefore starts from an empty record without help from the test.
void record_args(QEngArgv argv, Seen& s) {
    int a = 0, b = 0, c = 0, d = 0;
    void *x = nullptr, *y = nullptr, *z = nullptr, *h = nullptr;
    // Each keyword fills a found marker and a value. The three graph pointers count only when they
    // are also non-null; for the input, presence is enough.
    QEngParseArgs(argv, "input:h", &a, &h, "qflow:v", &b, &x, "qflow_engine:v", &c, &y, "qflow_bufmgr:v", &d, &z,
                  QENG_ARGV_END);
    s = Seen{a != 0, b != 0 && x != nullptr, c != 0 && y != nullptr, d != 0 && z != nullptr, {}, {}, {}, {}};
}

// The QEngState must stay the first member, because the engine's pointer to it is cast back to
// Probe. Chunk, header and pointer arrays live in the same block, so they last as long as the
// state. Nothing here sets calls before its first use: it relies on QEngAllocState returning
// zeroed memory.
struct Probe {
    QEngState state;
    QEngChunk out;
    QEngChunk* outs[2];
    QEngHeaderStruct* headers[2];
    QEngGenericHeader header;
    int calls;
};

// Flags and capacity are noted before anything is written, so they show what the graph prepared
// rather than what this function left behind.
int probe_process(QEngState* st) {
    auto& p = *reinterpret_cast<Probe*>(st);
    probe_seen.out_flags.push_back(p.out.flags);
    probe_seen.out_capacity.push_back(p.out.capacity);
    // A call without a buffer produces nothing and does not advance calls; the rows come on a
    // later call that has one.
    if (p.out.data == nullptr) return 1;
    // Call 0 writes 0 to 29 and call 1 writes 30 to 59, so a lost, repeated or swapped chunk shows
    // up in the values.
    for (int i = 0; i < 30; ++i) p.out.data[i] = static_cast<unsigned char>(p.calls * 30 + i);
    p.out.bytes = 30;
    p.out.lines = 3;
    // Added with |= so that the flags the graph set on the chunk survive.
    p.out.flags |= QENG_CHUNK_GRAPH_REF;
    // Two chunks of three lines make up the six lines the header announces.
    if (++p.calls == 2) p.out.flags |= QENG_CHUNK_LAST;
    return 1;
}

int probe_init(QEngArgv argv, QEngState** state) {
    record_args(argv, probe_seen);
    if (QEngAllocState(state, sizeof(Probe)) != 1) return 0;
    auto& p = *reinterpret_cast<Probe*>(*state);
    p.outs[0] = &p.out;
    p.headers[0] = reinterpret_cast<QEngHeaderStruct*>(&p.header);
    QEngInitGenericHeader(p.headers[0]);
    p.header.imageParts = 1;
    p.header.bitsPerSample[0] = 8;
    p.header.bytesPerLine[0] = 10;
    p.header.dimCount = 2;
    p.header.dims[0] = 10;
    p.header.dims[1] = 6;
    // The two sizes differ so the test can tell which one decides the buffer's capacity. Both
    // exceed the 30 bytes written per call.
    p.header.minimumChunk = 100;
    p.header.preferredChunk = 300;
    p.state.outChunks = p.outs;
    p.state.outHeaders = p.headers;
    p.state.flags |= QENG_STATE_SHAPED;
    p.state.processPoint = probe_process;
    return 1;
}

// As in Probe, the state has to come first for the cast in sink_process to hold.
struct Sink {
    QEngState state;
    QEngChunk in;
    QEngChunk* ins[2];
};

// Empty chunks are passed over. The address is kept along with the bytes, since only the address
// can tell whether data was copied on the way.
int sink_process(QEngState* st) {
    auto& s = *reinterpret_cast<Sink*>(st);
    if (s.in.bytes > 0 && s.in.data != nullptr) {
        sink_seen.in_data.push_back(s.in.data);
        sink_seen.received.insert(sink_seen.received.end(), s.in.data, s.in.data + s.in.bytes);
    }
    return 1;
}

int sink_init(QEngArgv argv, QEngState** state) {
    record_args(argv, sink_seen);
    if (QEngAllocState(state, sizeof(Sink)) != 1) return 0;
    auto& s = *reinterpret_cast<Sink*>(*state);
    s.ins[0] = &s.in;
    s.state.inChunks = s.ins;
    s.state.processPoint = sink_process;
    return 1;
}

// The source does not list "input:h" and the sink does; the first graph test checks that each gets
// just that.
const char* const probe_args[] = {"qflow:v", "qflow_engine:v", "qflow_bufmgr:v", nullptr};
const char* const sink_args[] = {"input:h", "qflow:v", "qflow_engine:v", "qflow_bufmgr:v", nullptr};
const QEngFuncDesc probe_desc = {{}, "tioprobe", nullptr, probe_init, probe_args, nullptr, nullptr, 0, 1, 0,
                                 QENG_DESC_ANY_INTERLEAVE, nullptr, nullptr, "test source", nullptr, nullptr};
const QEngFuncDesc sink_desc = {{}, "tiosink", nullptr, sink_init, sink_args, nullptr, nullptr, 1, 0, 0,
                                QENG_DESC_ANY_INTERLEAVE, nullptr, nullptr, "test sink", nullptr, nullptr};
const QEngFuncDesc* const test_descs[] = {&probe_desc, &sink_desc, nullptr};

class IoGraph : public optest::EngineTest {
protected:
    // The operations are registered before the graph exists, so nodes can be added by name.
    // TearDown goes the other way round: the graph is deleted before the descriptions its nodes
    // were made from are withdrawn.
    void SetUp() override {
        optest::EngineTest::SetUp();
        probe_seen = Seen{};
        sink_seen = Seen{};
        ASSERT_EQ(QEngRegisterFuncDescList(test_descs, &handle_), 1);
        ASSERT_EQ(QFlow_New(&g_), 0);
    }
    void TearDown() override {
        QFlow_Delete(g_);
        QEngUnregisterFuncDescList(handle_);
        optest::EngineTest::TearDown();
    }
    // Without from the node is added with no dependency; with it, the count 1 is followed by the
    // pair of source node and its output 0. The parameter set is released here on success and
    // failure alike.
    QFlowNode* add(const char* name, const char* op, std::vector<std::pair<const char*, std::string>> params,
                   QFlowNode* from = nullptr) {
        QFParams p{};
        QFParams_Init(&p);
        for (const auto& [k, v] : params) EXPECT_EQ(QFParams_AddFixed(&p, k, v.c_str()), 0);
        QFlowNode* n = nullptr;
        const int r = from != nullptr ? QFlow_DAGAddQEng(g_, name, op, &p, 0, &n, 1, from, 0)
                                      : QFlow_DAGAddQEng(g_, name, op, &p, 0, &n, 0);
        QFParams_Cleanup(&p);
        EXPECT_EQ(r, 0) << name;
        return n;
    }
    // Runs with the pointer "mem:v" in scope; the error text, empty when every node completed.
    std::string run(const void* mem) {
        // Gives "mem:v" a valid address when the test has no memory to pass.
        static const int unused = 0;
        const QEngWord argv[] = {w("mem:v"), w(mem != nullptr ? mem : &unused), 0, QENG_ARGV_END};
        EXPECT_EQ(QFlow_PipeSetWDTimeout(g_, 20000), 0);
        if (QFlow_PipeRun(g_, QFLOW_RUN_INLINE, argv, nullptr) != 0) return "run refused";
        std::uint32_t status = 0;
        QFlow_PipeWaitFor(g_, 60000, &status);
        char* text = nullptr;
        QFlow_PipeGetErrorMsg(g_, &text);
        std::string out = text != nullptr ? text : "";
        qeng_internal_free(text);
        // A run that stopped without leaving a message must not look like success, because callers
        // take an empty string as completion.
        if (out.empty() && !(status & QFLOW_STATUS_COMPLETE)) out = "incomplete";
        // Done after each run that started, so that the same graph can be emptied, refilled and
        // run again.
        EXPECT_EQ(QFlow_PipeCleanup(g_), 0);
        return out;
    }
    QFlow* g_ = nullptr;
    QEngFuncDescHandle handle_ = 0;
};

TEST_F(IoGraph, NodesGetTheGraphArgumentsAndShapedOutputsGetGraphBuffers) {
    QFlowNode* src = add("src", "tioprobe", {});
    add("sink", "tiosink", {}, src);
    EXPECT_EQ(run(nullptr), "");
    EXPECT_TRUE(probe_seen.qflow && probe_seen.engine && probe_seen.bufmgr);
    EXPECT_FALSE(probe_seen.input);
    EXPECT_TRUE(sink_seen.input && sink_seen.qflow && sink_seen.engine && sink_seen.bufmgr);
    ASSERT_GE(probe_seen.out_flags.size(), 2u);
    for (std::size_t k = 0; k < probe_seen.out_flags.size(); ++k) {
        // A call made before a buffer was attached carries this flag, and its capacity says
        // nothing about the graph's buffers.
        if (probe_seen.out_flags[k] & QENG_CHUNK_NO_BUFFER) continue;
        EXPECT_TRUE(probe_seen.out_flags[k] & QENG_CHUNK_MANAGED);
        EXPECT_GE(probe_seen.out_capacity[k], 300);  // the larger of the two chunk sizes
    }
    ASSERT_EQ(sink_seen.received.size(), 60u);
    for (int i = 0; i < 60; ++i) EXPECT_EQ(sink_seen.received[std::size_t(i)], i);
}

// "%mem" refers to the "mem:v" argument that run puts in scope. Keep this pair first: the address
// text test removes it by position. bytes equals pixels because 8-bit rows are unpadded.
std::vector<std::pair<const char*, std::string>> grey_params(int pixels, int scanlines) {
    return {{"memhandle", "%mem"},     {"pixels", std::to_string(pixels)},
            {"scanlines", std::to_string(scanlines)}, {"interleave", "0"},
            {"photometry", "1"},       {"bits", "8"},
            {"bytes", std::to_string(pixels)},        {"parts", "1 0 0"}};
}

TEST_F(IoGraph, QfreadmemHandsOnTheCallersMemoryOrCutsRowsIntoGraphBuffers) {
    Bytes image(9 * 70);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 3 + 1);
    auto params = grey_params(9, 70);
    params.push_back({"chunksize", "16"});
    QFlowNode* src = add("src", "qfreadmem", params);
    add("sink", "tiosink", {}, src);
    EXPECT_EQ(run(image.data()), "");
    EXPECT_EQ(sink_seen.received, image);
    // 70 rows in chunks of 16 make four full chunks and one of 6.
    ASSERT_EQ(sink_seen.in_data.size(), 5u);
    for (std::size_t k = 0; k < sink_seen.in_data.size(); ++k)
        EXPECT_EQ(sink_seen.in_data[k], image.data() + k * 16 * 9);  // nothing copied

    // Emptied first so that the same node names can be added again.
    ASSERT_EQ(QFlow_DAGEmpty(g_), 0);
    // Window x 2, y 3, 5 wide, 60 high: bytes 2 to 6 of rows 3 to 62. These rows are no longer
    // contiguous in the caller's memory, so they have to be gathered elsewhere, and the address
    // check below expects no chunk to point into the image.
    params.push_back({"window", "2 3 5 60"});
    src = add("src", "qfreadmem", params);
    add("sink", "tiosink", {}, src);
    EXPECT_EQ(run(image.data()), "");
    Bytes want;
    for (int row = 3; row < 63; ++row) want.insert(want.end(), image.begin() + row * 9 + 2, image.begin() + row * 9 + 7);
    EXPECT_EQ(sink_seen.received, want);
    for (const unsigned char* p : sink_seen.in_data)
        EXPECT_FALSE(p >= image.data() && p < image.data() + image.size());
}

TEST_F(IoGraph, AddressTextIsNotTakenFromNodeParameters) {
    Bytes image(4 * 2, 7);
    char text[64];
    // The text is a real, readable address, so the refusal comes from where the text was given and
    // not from a bad pointer.
    std::snprintf(text, sizeof text, "%p", static_cast<void*>(image.data()));
    auto params = grey_params(4, 2);
    // Drops "memhandle", the first pair of grey_params, leaving the address text as the only
    // source of memory.
    params.erase(params.begin());
    params.push_back({"memhandlestr", text});
    QFlowNode* src = add("src", "readmem", params);
    add("sink", "tiosink", {}, src);
    const std::string error = run(nullptr);
    EXPECT_NE(error.find("QE-02: QEngReadMem: A memory handle text is not taken from graph parameters"),
              std::string::npos)
        << error;
    // The refusal must come before any row is passed on.
    EXPECT_TRUE(sink_seen.received.empty());
}

}  // namespace
