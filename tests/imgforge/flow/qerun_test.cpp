// The chain runner: chains of the real convert, channel, interleave and pad over internal
// files give what the format and NumPy models say, in any chunking; an 8-bit page coded by
// ccitt after automatic formatting decodes in libtiff to the model's page; the runner's own
// inputs and outputs, stage hand-over, name lookup, help texts, word splitting and every
// refusal of the set-up.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../codecs/op_runner.h"
#include "optest.h"
#include "flow/qerun.h"
#include "flowtest_util.h"
#include "qeng_flowops.h"
#include "testops.h"
#include "testsupport.h"

namespace {

namespace fs = std::filesystem;
using flowtest::word;
using Bytes = std::vector<unsigned char>;

// ---- test operations the real ones cannot stand for ----

// "tdelay": one input, taken and dropped, and one output whose header never comes.
// "tstream": no input, one pixel-stream output (a header kind with no default manager).
struct Plain {
    QEngState state;
    QEngChunk in;
    QEngChunk* in_list[2];
    QEngChunk out;
    QEngChunk* out_list[2];
    QEngHeaderStruct* headers[2];
    int flags[2];
};

int plain_end(QEngState* st) {
    auto& op = *reinterpret_cast<Plain*>(st);
    if (op.headers[0] != nullptr) op.headers[0]->free(op.headers[0]);
    return QEngFreeState(st);
}

int make_plain(QEngState** state, int kind, bool delayed) {
    if (QEngAllocState(state, sizeof(Plain)) != 1) return 0;
    auto& op = *reinterpret_cast<Plain*>(*state);
    op.state.endPoint = plain_end;
    op.state.processPoint = [](QEngState*) { return 1; };
    op.in_list[0] = &op.in;
    op.state.inChunks = op.in_list;
    op.out_list[0] = &op.out;
    op.state.outChunks = op.out_list;
    QEngHeaderStruct** made = nullptr;
    if (QEngAllocHeaders(&made, 1, sizeof(QEngGenericHeader)) != 1) return -1;
    op.headers[0] = made[0];
    qeng_internal_free(made);
    op.headers[0]->type = kind;
    op.state.outHeaders = op.headers;
    op.state.outFlags = op.flags;
    op.state.numOutputs = 1;
    if (delayed) op.flags[0] = QENG_OUTPUT_HEADER_UNKNOWN;
    return 1;
}

int delay_init(QEngArgv, QEngState** state) { return make_plain(state, QENG_HDR_TYPE_INTERNAL, true); }
int stream_init(QEngArgv, QEngState** state) { return make_plain(state, QENG_HDR_TYPE_PIXELSTREAM, false); }

const QEngFuncDesc* const* extra_ops() {
    static const QEngFuncDesc descs[] = {
        flowtest::detail::describe("tdelay", delay_init, nullptr, 1, 1),
        flowtest::detail::describe("tstream", stream_init, nullptr, 0, 1),
        flowtest::detail::describe("scale", flowtest::detail::tpass_init, flowtest::detail::pass_specs, 1, 1),
    };
    static const QEngFuncDesc* const list[] = {&descs[0], &descs[1], &descs[2], nullptr};
    return list;
}

// ---- running the runner ----

struct Result {
    int init = 0;
    int process = 0;  // the last result
    int end = 0;
    std::string message;      // of the init or the failing process call
    std::string end_message;  // of an end call that asked to be repeated
    std::vector<Bytes> out;   // what each runner output gave
    std::vector<int> out_flags;
    int outputs = 0;
};

struct Feed {
    QEngHeaderStruct* header;
    Bytes bytes;
    int lines;
    int chunk_lines;
};

std::string message_of(QEngState* st) {
    const char* m = st != nullptr ? QEngGetErrorMsg(st) : nullptr;
    return m != nullptr ? m : "";
}

// Inits qerun with the entries, feeds the inputs chunk by chunk and pumps until it
// finishes, then ends it.
Result run_runner(std::vector<QEngWord> entries, const std::vector<Feed>& feeds = {}) {
    Result r;
    std::vector<QEngHeaderStruct*> headers;
    for (const Feed& f : feeds) headers.push_back(f.header);
    headers.push_back(nullptr);
    if (!feeds.empty()) entries.insert(entries.end(), {word("input:h"), word(headers.data()), 0});
    entries.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    r.init = QERun(entries.data(), &st);
    if (r.init != 1) {
        r.message = message_of(st);
        if (st != nullptr) QEngAbsoluteCallEnd(st);
        return r;
    }
    r.outputs = st->numOutputs;
    r.out.resize(static_cast<std::size_t>(r.outputs));
    r.out_flags.resize(static_cast<std::size_t>(r.outputs));
    std::vector<int> fed(feeds.size(), 0);
    for (int calls = 0; calls < 100000; ++calls) {
        for (std::size_t i = 0; i < feeds.size(); ++i) {
            const Feed& f = feeds[i];
            const std::size_t line = f.bytes.size() / static_cast<std::size_t>(f.lines);
            const int n = std::min(f.chunk_lines, f.lines - fed[i]);
            QEngChunk c{};
            if (n > 0) {
                c.data = const_cast<unsigned char*>(f.bytes.data()) + line * static_cast<std::size_t>(fed[i]);
                c.lines = n;
                c.bytes = static_cast<int>(line) * n;
                fed[i] += n;
            }
            if (fed[i] == f.lines) c.flags = QENG_CHUNK_LAST;
            *st->inChunks[i] = c;
        }
        r.process = QEngCallProcess(st);
        if (r.process != 1) break;
        for (int o = 0; o < r.outputs; ++o) {
            const QEngChunk& c = *st->outChunks[o];
            if (c.bytes > 0) r.out[o].insert(r.out[o].end(), c.data, c.data + c.bytes);
            r.out_flags[o] |= c.flags;
        }
    }
    if (r.process != 2) r.message = message_of(st);
    r.end = QEngCallEnd(st);
    if (r.end == -1) {
        r.end_message = message_of(st);
        for (int k = 0; k < 8 && r.end == -1; ++k) r.end = QEngCallEnd(st);
    }
    return r;
}

Result run_command(const std::string& command, const std::vector<Feed>& feeds = {}) {
    return run_runner({word("command:s"), word(command.c_str()), 0}, feeds);
}

Result run_words(std::vector<std::string> words, const char* progname = "qerun") {
    std::vector<char*> ptrs;
    for (std::string& w : words) ptrs.push_back(w.data());
    int count = static_cast<int>(ptrs.size());
    return run_runner(
        {word("argv:iv"), word(&count), word(ptrs.data()), 0, word("progname:s"), word(progname), 0});
}

class QERunTest : public optest::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_EQ(QEngRegisterFuncDescList(flowtest::detail::descriptor_list(), &test_ops_), 1);
        ASSERT_EQ(QEngRegisterFuncDescList(extra_ops(), &extra_), 1);
        flowtest::sink_clear();
        ASSERT_EQ(testsupport::run(testsupport::python() + " " + model() + " make " + dir_.path().string()), 0);
    }
    void TearDown() override {
        QEngUnregisterFuncDescList(extra_);
        QEngUnregisterFuncDescList(test_ops_);
        EngineTest::TearDown();
    }
    static std::string model() { return (testsupport::source_dir() / "tests/imgforge/flow/qerun_model.py").string(); }
    std::string at(const std::string& name) const { return (dir_.path() / name).string(); }
    // The command with its file names made absolute.
    std::string in_dir(const std::string& command) const {
        std::string out;
        for (const std::string& w : imgforge::flow::split_run_words(command)) {
            const bool file = w.size() > 4 && (w.find(".int") != std::string::npos || w.find(".got") != std::string::npos);
            out += (out.empty() ? "" : " ") + (file ? at(w) : (w.find(' ') != std::string::npos ? "\"" + w + "\"" : w));
        }
        return out;
    }
    bool same(const std::string& want, const std::string& got) const {
        return testsupport::run(testsupport::python() + " " + model() + " same " + at(want) + " " + got) == 0;
    }
    std::vector<std::pair<std::string, std::string>> cases() const {
        std::vector<std::pair<std::string, std::string>> list;
        for (const optest::Case& c : optest::read_cases(dir_ / "cases")) list.emplace_back(c.name(), c.at("command"));
        return list;
    }

    testsupport::TempDir dir_;

private:
    QEngFuncDescHandle test_ops_ = 0, extra_ = 0;
};

// Inserts the option after the first word of the first stage.
std::string with_option(const std::string& command, const std::string& option) {
    const std::size_t space = command.find(' ');
    return command.substr(0, space) + " " + option + command.substr(space);
}

TEST_F(QERunTest, ChainsGiveTheModelInAnyChunking) {
    const auto list = cases();
    ASSERT_EQ(list.size(), 4u);
    for (const auto& [name, command] : list) {
        SCOPED_TRACE(name);
        const std::string got = at(name + ".got");
        const Result r = run_command(in_dir(command));
        ASSERT_EQ(r.init, 1) << r.message;
        ASSERT_EQ(r.process, 2) << r.message;
        EXPECT_EQ(r.end, 1);
        EXPECT_EQ(r.outputs, 0);
        ASSERT_TRUE(same(name + ".want", got));
        const Bytes whole = testsupport::read_file(got);
        for (const char* lines : {"1", "3", "7", "1 9", "0 4"}) {
            SCOPED_TRACE(std::string("-chunklines ") + lines);
            fs::remove(got);
            const Result c = run_command(in_dir(with_option(command, std::string("-chunklines ") + lines)));
            ASSERT_EQ(c.process, 2) << c.message;
            EXPECT_EQ(testsupport::read_file(got), whole);
        }
    }
}

TEST_F(QERunTest, AutoformattedPageCodedByCcittDecodesInLibtiff) {
    IMGF_REQUIRE_JUDGE("tiffcp");
    IMGF_REQUIRE_JUDGE("tiffcmp");
    for (const char* lines : {"", " -chunklines 5"}) {
        SCOPED_TRACE(lines);
        const Result r = run_command("ccitt -g4 -infile " + at("g8.int") + " -outfile " + at("g4.int") + lines);
        ASSERT_EQ(r.process, 2) << r.message;
        const std::string py = testsupport::python() + " " + model();
        ASSERT_EQ(testsupport::run(py + " g4tiff " + at("g4.int") + " " + at("g4.tif")), 0);
        ASSERT_EQ(testsupport::run("tiffcp -c none " + at("g4.tif") + " " + at("plain.tif")), 0);
        EXPECT_EQ(testsupport::run("tiffcmp " + at("plain.tif") + " " + at("g4_want.tif") + " >/dev/null"), 0);
    }
    // Without the formatting the coder refuses the 8-bit page.
    const Result r = run_command("ccitt -g4 -noauto -infile " + at("g8.int") + " -outfile " + at("x.int"));
    EXPECT_EQ(r.init, -1);
    EXPECT_NE(r.message.find("QE-09: Error invoking init function <QEngCcitt> = QE-04"), std::string::npos) << r.message;
}

// The bytes of an internal file's scanlines, as the engine's reader gives them.
Bytes data_of(const std::string& path, QEngHeaderStruct** header) {
    QEngIO* in = QEngIO_FileName(path.c_str(), "rb");
    QEHdrMethods m{};
    EXPECT_EQ(QEHdrRead_Header(in, &m, header), 1);
    Bytes all;
    for (;;) {
        QEngChunk c{};
        if (QEHdrToChunkLines(m, *header, in, &c, 0) != 1) break;
        all.insert(all.end(), c.data, c.data + c.bytes);
        if (c.flags & QENG_CHUNK_LAST || c.lines == 0) break;
    }
    in->close(in);
    return all;
}

TEST_F(QERunTest, RunnerInputsAndOutputsCarryTheChain) {
    // The runner fed in memory gives the bytes the file chain wrote.
    QEngHeaderStruct* in = nullptr;
    const Bytes rgb = data_of(at("rgb8.int"), &in);
    optest::HeaderPtr hold(in);
    ASSERT_EQ(run_command(in_dir("convert -to 16 -infile rgb8.int : interleave -pixel -outfile rgb_to16_pixel.got")).process, 2);
    QEngHeaderStruct* want_header = nullptr;
    const Bytes want = data_of(at("rgb_to16_pixel.got"), &want_header);
    optest::HeaderPtr hold2(want_header);
    for (int chunk : {1, 4, 23}) {
        SCOPED_TRACE(chunk);
        const Result r = run_command("convert -to 16 : interleave -pixel", {{in, rgb, 23, chunk}});
        ASSERT_EQ(r.init, 1) << r.message;
        EXPECT_EQ(r.process, 2) << r.message;
        ASSERT_EQ(r.outputs, 1);
        EXPECT_EQ(r.out[0], want);
        EXPECT_TRUE(r.out_flags[0] & QENG_CHUNK_LAST);
    }
}

TEST_F(QERunTest, WriterGetsTheLinesItsFormattingStillHolds) {
    // The rotation's last chunk is larger than the pixel interleave in front of the writer
    // hands on in one call: the chain once ended when the rotation had given its last
    // lines, before the writer had its own, and left no file while reporting success.
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_JUDGE("identify");
    ASSERT_EQ(testsupport::run("convert -size 283x442 gradient:red-blue " + at("page.jpg")), 0);
    for (const char* how : {"", " -incore"}) {
        SCOPED_TRACE(how);
        const std::string out = at("turned.tif");
        fs::remove(out);
        const Result r = run_command("readimage -filename " + at("page.jpg") + " : rotate -fangle 3" + how +
                                     " : writetif -filename " + out);
        ASSERT_EQ(r.init, 1) << r.message;
        EXPECT_EQ(r.process, 2) << r.message;
        EXPECT_EQ(r.end, 1) << r.end_message;
        std::string seen;
        ASSERT_EQ(testsupport::run("identify -format '%w %h %[channels]' " + out, &seen), 0);
        EXPECT_EQ(seen, "305 455 srgba");  // the turned page and its mask of covered pixels
    }
}

// The engine's own operations alone (QERunTest stands in for some of them).
class QERunRealOps : public optest::EngineTest {
protected:
    std::string at(const std::string& name) const { return (dir_.path() / name).string(); }
    testsupport::TempDir dir_;
};

TEST_F(QERunRealOps, StagesAfterADelayedHeaderAreBuiltWhenItComes) {
    // aic knows the size of its crop only when the analysis has seen the whole page: the
    // writer behind it is built once the header has come.
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_JUDGE("identify");
    ASSERT_EQ(testsupport::run("convert -size 96x120 xc:white -fill black -draw 'rectangle 20,30 70,90' -monochrome " +
                               at("page.png")),
              0);
    for (const char* lines : {"", " -chunklines 7"}) {
        SCOPED_TRACE(lines);
        const std::string out = at("crop.tif");
        fs::remove(out);
        const Result r = run_command("readimage -filename " + at("page.png") + lines + " : aic : convert -to 8 : writetif -filename " + out);
        ASSERT_EQ(r.init, 1) << r.message;
        EXPECT_EQ(r.process, 2) << r.message;
        EXPECT_EQ(r.end, 1) << r.end_message;
        std::string seen;
        ASSERT_EQ(testsupport::run("identify -format '%w %h %z' " + out, &seen), 0);
        int w = 0, h = 0, depth = 0;
        ASSERT_EQ(std::sscanf(seen.c_str(), "%d %d %d", &w, &h, &depth), 3) << seen;
        EXPECT_GT(w, 0);
        EXPECT_LT(w, 96);  // cropped to the black rectangle and its border
        EXPECT_GT(h, 0);
        EXPECT_LT(h, 120);
        EXPECT_EQ(depth, 8);
    }
    // The runner's own outputs are told at init: a chain read from files runs on there until
    // the delayed header has come, whether aic is the last stage or one before it.
    std::string seen;
    ASSERT_EQ(testsupport::run("identify -format '%w %h' " + at("crop.tif"), &seen), 0);
    int w = 0, h = 0;
    ASSERT_EQ(std::sscanf(seen.c_str(), "%d %d", &w, &h), 2) << seen;
    for (const char* tail : {" : aic", " : aic : convert -to 8"}) {
        SCOPED_TRACE(tail);
        const Result passed = run_command("readimage -filename " + at("page.png") + tail);
        ASSERT_EQ(passed.init, 1) << passed.message;
        ASSERT_EQ(passed.outputs, 1);
        EXPECT_EQ(passed.process, 2) << passed.message;
        EXPECT_EQ(passed.end, 1) << passed.end_message;
        EXPECT_NE(passed.out_flags[0] & QENG_CHUNK_LAST, 0);
        if (std::strstr(tail, "convert") != nullptr) EXPECT_EQ(passed.out[0].size(), std::size_t(w) * std::size_t(h));
        else EXPECT_FALSE(passed.out[0].empty());
    }
}

TEST_F(QERunRealOps, AGraphFedChainCountsItsOutputsWhenTheDelayedHeaderComes) {
    // Fed by the graph, the runner reaches aic's crop header only in a process call: its
    // outputs are counted there, and what that call already gave reaches the writer.
    IMGF_REQUIRE_JUDGE("convert");
    IMGF_REQUIRE_JUDGE("identify");
    IMGF_REQUIRE_JUDGE("compare");
    ASSERT_EQ(testsupport::run("convert -size 96x120 xc:white -fill black -draw 'rectangle 20,30 70,90' -monochrome " +
                               at("page.png")),
              0);
    const auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
    const auto size_of = [](const std::string& file) {
        std::string seen;
        EXPECT_EQ(testsupport::run("identify -format '%w %h %z' " + file, &seen), 0);
        return seen;
    };
    const std::string direct = at("direct.tif");
    ASSERT_EQ(run_command("readimage -filename " + at("page.png") + " : aic : convert -to 8 : writetif -filename " + direct)
                  .process,
              2);
    const std::string want = size_of(direct);
    const std::string inner = at("inner.tif");
    const char* const chains[] = {"aic : convert -to 8", "aic", "convert -to 8 : aic : convert -to 8"};
    for (std::uint32_t mode : {std::uint32_t{QFLOW_RUN_INLINE}, std::uint32_t{QFLOW_RUN_ONE_WORKER}, 2u}) {
        for (const char* command : chains) {
            SCOPED_TRACE(flowtest::mode_name(mode) + ": " + command);
            const std::string out = at("graph.tif");
            fs::remove(out);
            QFlow* g = nullptr;
            ASSERT_EQ(QFlow_New(&g), 0);
            QFlowNode* read = flowtest::add_node(g, "read", "readimage", {{"filename", at("page.png")}});
            // A parameter's value holding blanks is quoted, or only its first word is taken.
            QFlowNode* run = flowtest::add_node(g, "run", "qerun", {{"command", quoted(command)}}, read, 0);
            flowtest::add_node(g, "write", "writetif", {{"filename", out}}, run, 0);
            EXPECT_EQ(QFlow_PipeSetWDTimeout(g, 20000), 0);
            EXPECT_EQ(QFlow_PipeRun(g, mode, nullptr, nullptr), 0) << flowtest::error_text(g);
            std::uint32_t status = 0;
            EXPECT_EQ(QFlow_PipeWaitFor(g, 60000, &status), 0);
            EXPECT_EQ(status & (QFLOW_STATUS_COMPLETE | QFLOW_STATUS_FAILED), QFLOW_STATUS_COMPLETE)
                << status << " " << flowtest::error_text(g);
            EXPECT_EQ(QFlow_PipeCleanup(g), 0);
            EXPECT_EQ(flowtest::error_text(g), "");
            QFlow_Delete(g);
            const std::string got = size_of(out);
            if (std::strcmp(command, "aic") == 0) {
                // aic's crop at the page's own depth: the same size.
                EXPECT_EQ(got.substr(0, got.rfind(' ')), want.substr(0, want.rfind(' ')));
            } else {
                EXPECT_EQ(got, want);
            }
            // Every line, those of the call that counted the outputs too: the crop's pixels.
            std::string differ;
            testsupport::run("compare -metric AE " + direct + " " + out + " null: 2>&1", &differ);
            EXPECT_EQ(differ, "0");
        }
        // A chain that writes its own file passes nothing out: no output is counted.
        SCOPED_TRACE(flowtest::mode_name(mode) + ": writer inside");
        fs::remove(inner);
        QFlow* g = nullptr;
        ASSERT_EQ(QFlow_New(&g), 0);
        QFlowNode* read = flowtest::add_node(g, "read", "readimage", {{"filename", at("page.png")}});
        flowtest::add_node(g, "run", "qerun", {{"command", quoted("aic : convert -to 8 : writetif -filename " + inner)}},
                           read, 0);
        EXPECT_EQ(QFlow_PipeRun(g, mode, nullptr, nullptr), 0) << flowtest::error_text(g);
        std::uint32_t status = 0;
        EXPECT_EQ(QFlow_PipeWaitFor(g, 60000, &status), 0);
        EXPECT_EQ(status & (QFLOW_STATUS_COMPLETE | QFLOW_STATUS_FAILED), QFLOW_STATUS_COMPLETE)
            << status << " " << flowtest::error_text(g);
        EXPECT_EQ(QFlow_PipeCleanup(g), 0);
        QFlow_Delete(g);
        EXPECT_EQ(size_of(inner), want);
    }
}

TEST_F(QERunTest, AHeaderThatNeverComesStopsTheChain) {
    // A header that never comes stops the chain with the stage's name.
    const Result never = run_command("tsource -width 8 -lines 9 : tdelay -noauto : tsink");
    ASSERT_EQ(never.init, 1) << never.message;
    EXPECT_EQ(never.process, -1);
    EXPECT_EQ(never.message, "QE-09: qeRun(QEngine): tdelay gave no output header for the chain to go on with.\n");
}

TEST_F(QERunTest, StagesHandOnInOrder) {
    // Without inputs or outputs one call runs the chain; the sink takes the first of the
    // split's two outputs, and an output file takes the output after those passed on.
    const Result r = run_command("tsource -width 37 -lines 9 -chunk 2 : tsplit : tpass : tsink -name s1");
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.process, 2) << r.message;
    ASSERT_NO_FATAL_FAILURE(flowtest::expect_sink_sum("s1", flowtest::pattern_sum(37, 9, 0)));

    const Result two = run_command("tsource -width 37 -lines 9 : tsplit -outfile " + at("second.int"));
    ASSERT_EQ(two.init, 1) << two.message;
    ASSERT_EQ(two.outputs, 1);
    EXPECT_EQ(two.process, 2) << two.message;
    const Bytes pattern = flowtest::pattern_rows(37, 0, 9, 0);
    EXPECT_EQ(two.out[0], pattern);
    QEngHeaderStruct* h = nullptr;
    EXPECT_EQ(data_of(at("second.int"), &h), pattern);
    optest::HeaderPtr hold(h);

    // A fixed count of two takes both outputs of the stage before it.
    const Result both = run_command("tsource -width 37 -lines 9 : tsplit : math -operator max -outfile " + at("max.int"));
    ASSERT_EQ(both.process, 2) << both.message;
    QEngHeaderStruct* hm = nullptr;
    EXPECT_EQ(data_of(at("max.int"), &hm), pattern);
    optest::HeaderPtr hold3(hm);
}

TEST_F(QERunTest, FramedFilesAndTwoInputsInAnyChunking) {
    // A pixr file counts its frame rows too: read back in any chunking it gives what the
    // chain gave without a file between.
    ASSERT_EQ(run_command("convert -to 1 -infile " + at("g8.int") + " : pixr -outfile " + at("p.px")).process, 2);
    ASSERT_EQ(run_command("convert -to 1 -infile " + at("g8.int") + " : pixr : pixr -scanline -outfile " + at("direct.int")).process, 2);
    const Bytes direct = testsupport::read_file(at("direct.int"));
    // Two files into one operation, in random chunks.
    ASSERT_EQ(run_command("math -operator max -infile " + at("g8.int") + " " + at("g8b.int") + " -outfile " + at("max.int")).process, 2);
    const Bytes max = testsupport::read_file(at("max.int"));
    for (const char* lines : {"", " -chunklines 1", " -chunklines 7", " -chunklines 1 9"}) {
        SCOPED_TRACE(lines);
        const Result r = run_command("pixr -scanline -infile " + at("p.px") + " -outfile " + at("back.int") + lines);
        ASSERT_EQ(r.process, 2) << r.message;
        EXPECT_EQ(testsupport::read_file(at("back.int")), direct);
        const Result m = run_command("math -operator max -infile " + at("g8.int") + " " + at("g8b.int") + " -outfile " +
                                     at("m.int") + lines);
        ASSERT_EQ(m.process, 2) << m.message;
        EXPECT_EQ(testsupport::read_file(at("m.int")), max);
    }
}

TEST_F(QERunTest, ProgramWordsAndNameLookup) {
    const std::string in = at("g12.int");
    const Bytes want = [&] {
        EXPECT_EQ(run_command("convert -to 16 -infile " + in + " -outfile " + at("ref.int")).process, 2);
        return testsupport::read_file(at("ref.int"));
    }();
    struct Case {
        const char* what;
        std::vector<std::string> words;
    };
    const std::string out = at("o.int");
    const Case list[] = {
        {"runner's own name, then the operation", {"/usr/bin/qerun", "convert", "-to", "16", "-infile", in, "-outfile", out}},
        {"prefix before run", {"qeconvert", "-to", "16", "-infile", in, "-outfile", out}},
        {"suffix of a registered name", {"qerun", "myconvert", "-to", "16", "-infile", in, "-outfile", out}},
        {"case ignored in the program name", {"QERUN", "convert", "-to", "16", "-infile", in, "-outfile", out}},
    };
    for (const Case& c : list) {
        SCOPED_TRACE(c.what);
        fs::remove(out);
        const Result r = run_words(c.words);
        ASSERT_EQ(r.init, 1) << r.message;
        EXPECT_EQ(r.process, 2) << r.message;
        EXPECT_EQ(testsupport::read_file(out), want);
    }
    // "qescale" under "qerun" runs "scale" (here a stand-in that passes the image on).
    fs::remove(out);
    const Result scaled = run_words({"qescale", "-infile", at("ref.int"), "-outfile", out});
    EXPECT_EQ(scaled.process, 2) << scaled.message;
    EXPECT_EQ(testsupport::read_file(out), want);

    // The command form takes the name as written; the default program name's prefix is "qe".
    fs::remove(out);
    EXPECT_EQ(run_command("qeconvert -to 16 -infile " + in + " -outfile " + out).process, 2);
    EXPECT_EQ(testsupport::read_file(out), want);
}

TEST_F(QERunTest, HelpTexts) {
    testing::internal::CaptureStderr();
    const Result general = run_words({"qerun"});
    const std::string listing = testing::internal::GetCapturedStderr();
    EXPECT_EQ(general.init, -1);
    EXPECT_EQ(general.message, "");
    EXPECT_EQ(listing.rfind("Try:  qerun funcName -help\nwhere funcName is one of the following:\n", 0), 0u) << listing;
    // Sorted by name.
    const std::size_t autoformat = listing.find("\tautoformat\n"), bitblt = listing.find("\tbitblt\n");
    ASSERT_NE(autoformat, std::string::npos);
    ASSERT_NE(bitblt, std::string::npos);
    EXPECT_LT(autoformat, bitblt);
    EXPECT_NE(listing.find("\tqerun\n"), std::string::npos);

    struct Case {
        const char* command;
        const char* message;
        const char* usage;
    };
    const Case list[] = {
        {"-list", "", "Try:  qeRun(QEngine) funcName -help\n"},
        {"convert -help", "",
         "convert:\n\t[-to list of integer]\n\t[-domask]\n\t[-doomega]\n\t[-debug]\n\t[-infile infile]\n"
         "\t[-noauto]\n\t[-chunklines minLines [maxLines]]\n\t[-outfile outfile]\n"
         "called by qeRun(QEngine) using (QEngConvert)\n"},
        {"math -nosuch 1", "Printed usage for single ipo\n", "\t[-window x y w h]\n\t[-fwindow fx fy fw fh]\n"},
        {"math -help", "", "\t[-infile infile1 infile2]\n"},
        {"channel -help", "", "\t[-command list of string]\n\t[-parts string]\n"},
        {"channel -help", "", "\t[-infile infile1 infile2 ...]\n"},
        {"tsource -help", "", "tsource:\n\t[-width integer]\n\t[-lines integer]\n\t[-chunk integer]\n\t[-seed integer]\n"
                              "\t[-own integer]\n\t[-outfile outfile]\ncalled by"},
        {"tsplit -help", "", "\t[-outfile outfile1 outfile2]\n"},
    };
    for (const Case& c : list) {
        SCOPED_TRACE(c.command);
        testing::internal::CaptureStderr();
        const Result r = run_command(c.command);
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
        EXPECT_NE(printed.find(c.usage), std::string::npos) << printed;
    }
}

TEST_F(QERunTest, SetUpRefusals) {
    const std::string g8 = at("g8.int");
    std::ofstream(at("bad.int")) << "not a header";
    struct Case {
        const char* what;
        std::string command;
        std::string message;
    };
    const Case list[] = {
        {"no words", "", "QE-10: \n\tQEngRun: can't figure out what QEngine to run.\n"},
        {"empty last stage", "convert -to 8 -infile " + g8 + " :", "QE-10: \n\tQEngRun: can't figure out what QEngine to run.\n"},
        {"unknown operation", "nosuchop -x", "QE-05: Error in reading description of nosuchop.\n"},
        {"maximum below minimum", "convert -to 8 -chunklines 5 3 -infile " + g8, "QE-09: qeRun(QEngine): Illegal values for chunkLines\n"},
        {"three values", "convert -to 8 -chunklines 1 2 3 -infile " + g8, "QE-09: qeRun(QEngine): Illegal values for chunkLines\n"},
        {"zero maximum", "convert -to 8 -chunklines 0 -infile " + g8, "QE-09: qeRun(QEngine): Illegal values for chunkLines\n"},
        {"missing file", "convert -to 8 -infile " + at("none.int"), "QE-05: Error opening " + at("none.int") + "\n"},
        {"not a header", "convert -to 8 -infile " + at("bad.int"), "QE-08: Failed to read header from <" + at("bad.int") + ">\n"},
        {"too few inputs", "math -operator max -infile " + g8, "QE-04: math: Not enough input images.  Needs 2\n"},
        {"no input at all", "convert -to 8", "QE-04: convert: Not enough input images.  Needs 1\n"},
        {"operation refuses", "convert -infile " + g8,
         "QE-09: Error invoking init function <QEngConvert> = QE-02: QEngConvert: The '-to' option must be specified."},
        {"output file unwritable", "convert -to 8 -infile " + g8 + " -outfile " + at("no/such/dir.int"),
         "QE-05: convert: Error opening " + at("no/such/dir.int") + "\n"},
        // A pixel stream made from nothing has no input whose manager could write it.
        {"no manager for the output", "tstream -outfile " + at("s.txt"), "QE-09: Can't get default header manager\n"},
    };
    for (const Case& c : list) {
        SCOPED_TRACE(c.what);
        const Result r = run_command(c.command);
        EXPECT_EQ(r.init, -1);
        EXPECT_EQ(r.message, c.message);
    }
    int count = 1;
    const char* words[] = {"convert", nullptr};
    const Result both = run_runner({word("command:s"), word("convert"), 0, word("argv:iv"), word(&count), word(words), 0});
    EXPECT_EQ(both.message, "QE-02: QERun:  Can't take both command and argv.");
}

TEST_F(QERunTest, ProcessAndEndFailuresNameTheImage) {
    // A file cut inside its data cannot give its lines.
    Bytes cut = testsupport::read_file(at("g8.int"));
    cut.resize(cut.size() - 100);
    testsupport::write_file(at("cut.int"), cut);
    const Result r = run_command("convert -to 16 -chunklines 4 -infile " + at("cut.int") + " -outfile " + at("o.int"));
    ASSERT_EQ(r.init, 1) << r.message;
    EXPECT_EQ(r.process, -1);
    EXPECT_EQ(r.message, "QE-09: convert: Can't get lines for 1st image\n");

    const Result p = run_command("tsource -width 8 -lines 9 : tfail -at process -after 1 : tsink");
    EXPECT_EQ(p.process, -1);
    EXPECT_EQ(p.message.rfind("tfail (Error in Processing): QE-09: tfail", 0), 0u) << p.message;

    const Result e = run_command("tsource -width 8 -lines 9 : tfail -at end -times 1 : tsink");
    EXPECT_EQ(e.process, 2) << e.message;
    EXPECT_EQ(e.end, 1);
    EXPECT_EQ(e.end_message.rfind("tfail: QE-09: tfail", 0), 0u) << e.end_message;
}

TEST(QERunWords, SplitLikeAShell) {
    struct Case {
        const char* text;
        std::vector<std::string> words;
    };
    const Case list[] = {
        {"  convert\t-to 8\n", {"convert", "-to", "8"}},
        {"channel -command \"Swap Image 1 Image 3\"", {"channel", "-command", "Swap Image 1 Image 3"}},
        {"a 'b \"c\" d' e", {"a", "b \"c\" d", "e"}},
        {"file\" name\".int", {"file name.int"}},  // after word characters: the same word
        {"\"one\"two", {"one", "two"}},              // at the start: a word of its own
        {"a \"\" b", {"a", "", "b"}},                // an empty quoted word is kept
        {"a b\"", {"a", "b"}},                       // a lone quote is dropped
        {"\"lone rest", {"lone", "rest"}},
        {"", {}},
    };
    for (const Case& c : list) EXPECT_EQ(imgforge::flow::split_run_words(c.text), c.words) << c.text;
}

TEST(QERunWords, ImageNumbersFollowThePosition) {
    const std::pair<int, const char*> list[] = {{1, "st"}, {2, "nd"}, {3, "rd"}, {4, "th"}, {11, "th"}, {21, "th"}, {22, "th"}};
    for (const auto& [n, s] : list) EXPECT_STREQ(imgforge::flow::image_suffix(n), s) << n;
}

}  // namespace
