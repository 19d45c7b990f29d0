// The multi-stream line shape and the vector shapes: what each work call is offered, and
// the output chunks that leave, for inputs of different lengths and late outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/memory.h"
#include "shape_harness.h"

namespace {

using namespace shapetest;

std::string names(unsigned char** lines, unsigned count) {
    std::string s;
    for (unsigned k = 0; k < count; ++k) s += (k ? " " : "") + line_name(lines[k]);
    return s;
}

// SVI: the callback's consumed and held counts come from a script, one pair per call.
struct SviScript {
    static std::vector<std::pair<unsigned, unsigned>>& steps() {
        static std::vector<std::pair<unsigned, unsigned>> s;
        return s;
    }
    static int work(QEBase* b, unsigned char** lines, unsigned count, unsigned* held, unsigned* consumed) {
        Recorder& r = rec_of(b);
        r.log.push_back("[" + names(lines, count) + "]");
        const auto step = static_cast<std::size_t>(r.works++);
        if (step < steps().size()) {
            *consumed = steps()[step].first;
            *held = steps()[step].second;
        } else {
            *consumed = count;
        }
        return 1;
    }
};

TEST(ShapeSVI, HeldLinesAreOfferedAgainFirst) {
    SviScript::steps() = {{2, 1}, {5, 0}};
    Driver d;
    auto h = raster_header(QENG_HDR_TYPE_IMAGE_EXT, 2, 0);
    h.dimCount = 1;
    d.base()->workCallback.svi = SviScript::work;
    ASSERT_EQ(QEBase_SVI(d.base(), hs(h)), 1);
    ASSERT_EQ(d.feed(5, 0, 2), 1);
    ASSERT_EQ(d.feed(2, 0, 2), 1);
    ASSERT_EQ(d.feed(0, QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST, 2), 1);
    EXPECT_EQ(d.take_log(), "begin, [L0 L1 L2 L3 L4], [L2 L3 L4 L5 L6], [], end 1");
    // The stream is over: nothing more is offered.
    ASSERT_EQ(d.feed(1, 0, 2), 1);
    EXPECT_EQ(d.take_log(), "");
}

// Lines stay offered from the first one not consumed, whatever mix of new chunks, calls
// without input and partial consumption comes; a line whose chunk was copied or dropped is
// never read at an old address (the driver overwrites its buffers after each call).
TEST(ShapeSVI, WaitingLinesAcrossCallsKeepTheirOrderAndData) {
    struct Step { unsigned fed, consumed; };
    const std::vector<Step> script = {{6, 1}, {0, 0}, {0, 2}, {3, 0}, {0, 4}, {1, 1}, {0, 0}, {5, 3}, {0, 5}, {2, 0}, {0, 3}};
    SviScript::steps().clear();
    for (const Step& s : script) SviScript::steps().push_back({s.consumed, 1});
    Driver d;
    auto h = raster_header(QENG_HDR_TYPE_IMAGE_EXT, 3, 0);
    h.dimCount = 1;
    d.base()->workCallback.svi = SviScript::work;
    ASSERT_EQ(QEBase_SVI(d.base(), hs(h)), 1);
    std::string expected = "begin";
    unsigned first = 0, next = 0;
    for (const Step& s : script) {
        ASSERT_EQ(d.feed(s.fed, 0, 3), 1);
        next += s.fed;
        std::string offered;
        for (unsigned k = first; k < next; ++k) offered += (k > first ? " L" : "L") + std::to_string(k);
        expected += ", [" + offered + "]";
        first += std::min(s.consumed, next - first);
    }
    EXPECT_EQ(d.take_log(), expected);
}

TEST(ShapeSVI, LastOnlyEndsWithoutHooks) {
    Driver d;
    auto h = raster_header(QENG_HDR_TYPE_INTERNAL, 2, 4);
    d.base()->workCallback.svi = SviScript::work;
    ASSERT_EQ(QEBase_SVI(d.base(), hs(h)), 1);
    ASSERT_EQ(d.feed(0, QENG_CHUNK_LAST, 2), 1);
    EXPECT_EQ(d.take_log(), "");
}

// SVO: produces one line per call and ends the image; the stream only on request.
int svo_one_line(QEBase* b, unsigned char** lines, unsigned count, unsigned*, unsigned* produced) {
    Recorder& r = rec_of(b);
    r.log.push_back("[" + std::to_string(count) + "]");
    if (count > 0) {
        lines[0][0] = static_cast<unsigned char>(100 + r.works);
        *produced = 1;
    }
    if (++r.works == 3)
        b->finishOutputStream(b, 0);
    else
        b->finishOutputImage(b, 0);
    return 1;
}

TEST(ShapeSVO, ImagesFollowUntilTheStreamIsFinished) {
    Driver d;
    auto h = raster_header(QENG_HDR_TYPE_IMAGE_EXT, 4, 0);
    h.dimCount = 1;
    d.base()->workCallback.svo = svo_one_line;
    ASSERT_EQ(QEBase_SVO(d.base(), hs(h)), 1);
    const int flags[] = {QENG_CHUNK_END_IMAGE, QENG_CHUNK_END_IMAGE,
                         QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST};
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(d.call(), 1);
        const Out o = d.out(0, 4);
        EXPECT_EQ(o.first_bytes, "L" + std::to_string(100 + k));
        EXPECT_EQ(o.flags, flags[k]);
    }
    EXPECT_EQ(d.take_log(), "begin, [32], end 0, begin, [32], end 0, begin, [32], end 1");
}

TEST(ShapeSVO, UnknownHeaderMakesNoClaimsUntilSet) {
    Driver d;
    d.base()->workCallback.svo = svo_one_line;
    ASSERT_EQ(QEBase_SVO(d.base(), nullptr), 1);
    EXPECT_EQ(QEngGetOutputFlags(&d.base()->state, 0) & QENG_OUTPUT_HEADER_UNKNOWN,
              QENG_OUTPUT_HEADER_UNKNOWN);
    d.rec.works = 5;  // never finish the stream here
    ASSERT_EQ(d.call(), 1);
    EXPECT_EQ(d.out().lines, 0);
    auto h = raster_header(QENG_HDR_TYPE_IMAGE_EXT, 4, 0);
    h.dimCount = 1;
    EXPECT_EQ(d.base()->setOutputHeader(d.base(), 1, hs(h)), -1);
    ASSERT_EQ(d.base()->setOutputHeader(d.base(), 0, hs(h)), 1);
    EXPECT_EQ(QEngGetOutputFlags(&d.base()->state, 0) & QENG_OUTPUT_HEADER_UNKNOWN, 0);
    ASSERT_EQ(d.call(), 1);
    EXPECT_EQ(d.out().lines, 1);
    EXPECT_EQ(d.take_log(), "begin, [0], end 0, begin, [32], end 0");
}

// SVISVO: the callback ends the output image early; the rest of the input image is drained.
int svisvo_early(QEBase* b, unsigned char** in, unsigned ni, unsigned*, unsigned* consumed,
                 unsigned char** out, unsigned no, unsigned*, unsigned* produced) {
    Recorder& r = rec_of(b);
    r.log.push_back("[" + names(in, ni) + " -> " + std::to_string(no) + "]");
    if (ni > 0 && no > 0) {
        out[0][0] = in[0][0];
        *consumed = 1;
        *produced = 1;
        b->finishOutputImage(b, 0);
    }
    return 1;
}

TEST(ShapeSVISVO, FinishingTheOutputEarlyDrainsTheInputImage) {
    Driver d;
    auto h = raster_header(QENG_HDR_TYPE_IMAGE_EXT, 4, 0);
    h.dimCount = 1;
    auto o = h;
    d.base()->workCallback.svisvo = svisvo_early;
    ASSERT_EQ(QEBase_SVISVO(d.base(), hs(h), hs(o), 0), 1);
    ASSERT_EQ(d.feed(3, 0, 4), 1);
    EXPECT_EQ(d.take_log(), "begin, [L0 L1 L2 -> 32]");
    EXPECT_EQ(d.out(0, 4).first_bytes, "L0");
    ASSERT_EQ(d.feed(2, QENG_CHUNK_END_IMAGE, 4), 1);
    EXPECT_EQ(d.take_log(), "end 0");  // no work call: the image's rest is drained
    // The next image starts with the next chunk.
    ASSERT_EQ(d.feed(1, QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST, 4), 1);
    EXPECT_EQ(d.take_log(), "begin, [L5 -> 32], end 1");
    EXPECT_EQ(d.out(0, 4).first_bytes, "L5");
    EXPECT_EQ(d.out().flags, QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST);
}

// SVISVO keeping every copy_step-th line of what both sides offer; the output image ends
// with the input's.
unsigned copy_step = 1;
int svisvo_copy(QEBase* b, unsigned char** in, unsigned ni, unsigned*, unsigned* consumed, unsigned char** out,
                unsigned no, unsigned*, unsigned* produced) {
    const unsigned n = std::min(ni / copy_step, no);
    for (unsigned k = 0; k < n; ++k) std::memcpy(out[k], in[k * copy_step], 4);
    *consumed = n * copy_step;
    *produced = n;
    int ended = 0;
    if (n * copy_step == ni && b->inputImageEnded(b, 0, &ended) == 1 && ended) b->finishOutputStream(b, 0);
    return 1;
}

// A chunk larger than the output buffers leaves as chunks of the buffer's lines, in order,
// one a call, the marks on the last chunk with lines, whether the image's height is given,
// open or longer than what came; a call after the last one leaves nothing.
TEST(ShapeSVISVO, ALargeChunkLeavesInBufferSizedChunksWithTheMarksOnTheLast) {
    struct Case { unsigned lines, height, step; const char* sizes; };
    for (const Case& t : {Case{100, 100, 1, "32 32 32 4"}, Case{100, 0, 1, "32 32 32 4"}, Case{70, 100, 1, "32 32 6"},
                          Case{64, 64, 1, "32 32"}, Case{5, 0, 1, "5"}, Case{200, 0, 2, "32 32 32 4"},
                          Case{200, 200, 2, "32 32 32 4"}}) {
        SCOPED_TRACE(std::to_string(t.lines) + " lines, height " + std::to_string(t.height) + ", step " +
                     std::to_string(t.step));
        copy_step = t.step;
        Driver d;
        auto h = raster_header(QENG_HDR_TYPE_IMAGE_EXT, 4, t.height);
        if (t.height == 0) h.dimCount = 1;
        auto o = raster_header(QENG_HDR_TYPE_IMAGE_EXT, 4, t.height / t.step);
        o.dimCount = h.dimCount;
        d.base()->workCallback.svisvo = svisvo_copy;
        ASSERT_EQ(QEBase_SVISVO(d.base(), hs(h), hs(o), 0), 1);
        std::string sizes, lines, want;
        for (unsigned k = 0; k < t.lines; k += t.step) want += (k ? " L" : "L") + std::to_string(k % 256);
        int flags = 0, empty_calls = 0;
        ASSERT_EQ(d.feed(t.lines, QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST, 4), 1);
        for (int calls = 0; calls < 20 && (flags & QENG_CHUNK_LAST) == 0; ++calls) {
            if (calls > 0) {
                ASSERT_EQ(d.feed(0, 0, 4), 1);
            }
            const Out out = d.out(0, 4);
            if (out.lines == 0 && out.flags == 0) {
                ++empty_calls;
                continue;
            }
            EXPECT_EQ(flags, 0) << "marks before the last chunk";
            flags = out.flags;
            sizes += (sizes.empty() ? "" : " ") + std::to_string(out.lines);
            lines += (lines.empty() ? "" : " ") + out.first_bytes;
        }
        EXPECT_EQ(sizes, t.sizes);
        EXPECT_EQ(lines, want);
        EXPECT_EQ(flags, QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST);
        EXPECT_EQ(empty_calls, 0);
        EXPECT_EQ(d.feed(0, 0, 4), 1);
        const Out after = d.out(0, 4);
        EXPECT_EQ(after.lines, 0);
        EXPECT_EQ(after.flags, 0);
    }
}

// SVISVO copying what both sides offer; the output image ends by its height.
int svisvo_copy_lines(QEBase*, unsigned char** in, unsigned ni, unsigned*, unsigned* consumed, unsigned char** out,
                      unsigned no, unsigned*, unsigned* produced) {
    const unsigned n = std::min(ni, no);
    for (unsigned k = 0; k < n; ++k) std::memcpy(out[k], in[k], 4);
    *consumed = *produced = n;
    return 1;
}

// The buffers claimed ahead for a large chunk stay until each has left: the next image's
// chunk comes while they wait, and its lines follow in buffers of their own. Each chunk's
// lines are read after its call, so a buffer freed early is caught.
TEST(ShapeSVISVO, AnImageFedWhileChunksOfTheLastWaitFollowsThem) {
    Driver d;
    auto h = raster_header(QENG_HDR_TYPE_IMAGE_EXT, 4, 100);
    auto o = h;
    d.base()->workCallback.svisvo = svisvo_copy_lines;
    ASSERT_EQ(QEBase_SVISVO(d.base(), hs(h), hs(o), 0), 1);
    std::string sizes, lines, marks, want;
    for (unsigned k = 0; k < 200; ++k) want += (k ? " L" : "L") + std::to_string(k % 256);
    const int feeds[] = {QENG_CHUNK_END_IMAGE, QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST};
    int flags = 0;
    for (int calls = 0; calls < 20 && (flags & QENG_CHUNK_LAST) == 0; ++calls) {
        ASSERT_EQ(calls < 2 ? d.feed(100, feeds[calls], 4) : d.feed(0, 0, 4), 1);
        const Out out = d.out(0, 4);
        flags = out.flags;
        sizes += (sizes.empty() ? "" : " ") + std::to_string(out.lines);
        lines += (lines.empty() ? "" : " ") + out.first_bytes;
        marks += (marks.empty() ? "" : " ") + std::to_string(out.flags);
    }
    EXPECT_EQ(sizes, "32 32 32 4 32 32 32 4");
    EXPECT_EQ(lines, want);
    const std::string e = std::to_string(QENG_CHUNK_END_IMAGE), el = std::to_string(QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST);
    EXPECT_EQ(marks, "0 0 0 " + e + " 0 0 0 " + el);
}

// SVISVO copying whole lines of line_bytes bytes.
std::size_t line_bytes = 4;
int svisvo_copy_wide(QEBase*, unsigned char** in, unsigned ni, unsigned*, unsigned* consumed, unsigned char** out,
                     unsigned no, unsigned*, unsigned* produced) {
    const unsigned n = std::min(ni, no);
    for (unsigned k = 0; k < n; ++k) std::memcpy(out[k], in[k], line_bytes);
    *consumed = *produced = n;
    return 1;
}

// The buffers claimed ahead for a large chunk, made a few at a time, are each held by one
// chunk until it has left: no two chunks of the run share memory, and each chunk's bytes,
// read after its call, are the input's. Lines of 4, 1500 and 5000 bytes make groups of
// four, two and one buffer.
TEST(ShapeSVISVO, BuffersClaimedAheadAreNeverSharedWhileHeld) {
    for (std::size_t width : {4u, 1500u, 5000u}) {
        SCOPED_TRACE(std::to_string(width) + " bytes a line");
        line_bytes = width;
        const unsigned lines = 230;
        std::vector<unsigned char> in(width * lines);  // as the driver fills its lines
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i / width);
        Driver d;
        auto h = raster_header(QENG_HDR_TYPE_IMAGE_EXT, unsigned(width), lines);
        auto o = h;
        d.base()->workCallback.svisvo = svisvo_copy_wide;
        ASSERT_EQ(QEBase_SVISVO(d.base(), hs(h), hs(o), 0), 1);
        std::vector<std::pair<const unsigned char*, std::size_t>> seen;
        std::size_t at = 0;
        int flags = 0;
        for (int calls = 0; calls < 20 && (flags & QENG_CHUNK_LAST) == 0; ++calls) {
            ASSERT_EQ(d.feed(calls == 0 ? lines : 0, calls == 0 ? QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST : 0,
                             unsigned(width)),
                      1);
            const Out out = d.out();
            flags = out.flags;
            const std::size_t bytes = std::size_t(out.lines) * width;
            ASSERT_LE(at + bytes, in.size());
            EXPECT_EQ(std::memcmp(out.data, in.data() + at, bytes), 0) << "chunk " << seen.size();
            for (const auto& [p, n] : seen)
                EXPECT_FALSE(out.data < p + n && p < out.data + bytes) << "chunk " << seen.size() << " shares memory";
            seen.emplace_back(out.data, bytes);
            at += bytes;
        }
        EXPECT_EQ(at, in.size());
        EXPECT_EQ(seen.size(), 8u);
    }
}

// Memory running out anywhere while a large chunk is worked ahead: a call fails with the
// out-of-memory message, or the chunks that leave are those of the run without failure.
// The leak checker confirms the end call frees every buffer.
TEST(ShapeSVISVO, OutOfMemoryWhileWorkingAheadFailsCleanlyOrChangesNothing) {
    bool failed = true;
    for (long n = 1; failed && n < 500; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        Driver d;
        auto h = raster_header(QENG_HDR_TYPE_IMAGE_EXT, 4, 100);
        auto o = h;
        d.base()->workCallback.svisvo = svisvo_copy_lines;
        const long before = imgforge::memory_testing::allocation_count();
        imgforge::memory_testing::fail_allocation(n);
        int r = QEBase_SVISVO(d.base(), hs(h), hs(o), 0);
        std::string sizes, lines;
        for (int calls = 0; r == 1 && calls < 10 && (d.out().flags & QENG_CHUNK_LAST) == 0; ++calls) {
            r = calls == 0 ? d.feed(100, QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST, 4) : d.feed(0, 0, 4);
            if (r != 1) break;
            const Out out = d.out(0, 4);
            sizes += (sizes.empty() ? "" : " ") + std::to_string(out.lines);
            lines += (lines.empty() ? "" : " ") + out.first_bytes;
        }
        imgforge::memory_testing::fail_allocation(0);
        failed = imgforge::memory_testing::allocation_count() - before >= n;  // else past the last
        if (r != 1) {
            EXPECT_TRUE(r == 0 || r == -1) << r;
            EXPECT_EQ(d.message().rfind("QE-06: ", 0), 0u) << d.message();
            continue;
        }
        std::string want;
        for (unsigned k = 0; k < 100; ++k) want += (k ? " L" : "L") + std::to_string(k);
        EXPECT_EQ(sizes, "32 32 32 4");
        EXPECT_EQ(lines, want);
    }
}

int mimo_work(QEBase* b, unsigned char** in, unsigned char** out) {
    rec_of(b).log.push_back(line_name(in[0]) + "+" + line_name(in[1]));
    out[0][0] = static_cast<unsigned char>(in[0][0] + in[1][0]);
    return 1;
}

TEST(ShapeMIMO, InputsOfDifferentLengthsStayInLineStep) {
    Driver d;
    auto h = raster_header(QENG_HDR_TYPE_IMAGE_EXT, 2, 0);
    h.dimCount = 1;
    QEngHeaderStruct* ins[] = {hs(h), hs(h)};
    auto o = h;
    QEngHeaderStruct* outs[] = {hs(o)};
    d.base()->workCallback.mimo = mimo_work;
    ASSERT_EQ(QEBase_MIMO(d.base(), ins, 2, outs, 1), 1);
    d.load(0, 5, 0, 2);   // L0..L4
    d.load(1, 3, 0, 2);   // L5..L7
    ASSERT_EQ(d.call(), 1);
    EXPECT_EQ(d.take_log(), "begin, L0+L5, L1+L6, L2+L7");
    EXPECT_EQ(d.out().lines, 3);
    const int marks = QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST;
    d.load(0, 0, marks, 2);
    d.load(1, 2, marks, 2);  // L8, L9 meet the two lines input 0 still holds
    ASSERT_EQ(d.call(), 1);
    EXPECT_EQ(d.take_log(), "L3+L8, L4+L9, end 1");
    EXPECT_EQ(d.out().lines, 2);
    EXPECT_EQ(d.out().flags, marks);
}

TEST(ShapeMIMO, LastOnlyOnOneInputEndsEverything) {
    Driver d;
    auto h = raster_header(QENG_HDR_TYPE_INTERNAL, 2, 3);
    QEngHeaderStruct* ins[] = {hs(h), hs(h)};
    QEngHeaderStruct* outs[] = {hs(h)};
    d.base()->workCallback.mimo = mimo_work;
    ASSERT_EQ(QEBase_MIMO(d.base(), ins, 2, outs, 1), 1);
    d.load(0, 0, QENG_CHUNK_LAST, 2);
    ASSERT_EQ(d.call(), 1);
    EXPECT_EQ(d.take_log(), "");
    EXPECT_EQ(d.out().flags, QENG_CHUNK_LAST);
    int ended = 0;
    ASSERT_EQ(d.base()->inputStreamEnded(d.base(), 1, &ended), 1);
    EXPECT_EQ(d.base()->inputStreamEnded(d.base(), 2, &ended), 0);
}

TEST(ShapeMIMO, NeedsInputsAndOutputs) {
    Driver d;
    auto h = raster_header(QENG_HDR_TYPE_INTERNAL, 2, 3);
    QEngHeaderStruct* ins[] = {hs(h)};
    EXPECT_EQ(QEBase_MIMO(d.base(), ins, 1, nullptr, 0), -1);
    EXPECT_EQ(d.message(), "QE-06: Error allocating private structure");
}

int mvimvo_work(QEBase* b, unsigned char*** in, unsigned* ic, unsigned*, unsigned* consumed,
                unsigned char*** out, unsigned* oc, unsigned*, unsigned* produced) {
    Recorder& r = rec_of(b);
    std::string s = "[" + names(in[0], ic[0]);
    unsigned n = ic[0];
    if (oc != nullptr) {
        for (unsigned k = 0; b->state.numOutputs > 0 && k < static_cast<unsigned>(b->state.numOutputs); ++k) {
            s += " | " + std::to_string(oc[k]);
            if (oc[k] > 0) n = std::min(n, oc[k]);  // an output without a header offers none
        }
        for (unsigned k = 0; k < static_cast<unsigned>(b->state.numOutputs); ++k) {
            for (unsigned l = 0; l < n && oc[k] > 0; ++l) out[k][l][0] = in[0][l][0];
            produced[k] = oc[k] > 0 ? n : 0;
        }
        consumed[0] = n;
    }
    r.log.push_back(s + "]");
    return 1;
}

TEST(ShapeMVIMVO, OutputsDeclaredLater) {
    Driver d;
    auto h = raster_header(QENG_HDR_TYPE_IMAGE_EXT, 2, 0);
    h.dimCount = 1;
    QEngHeaderStruct* ins[] = {hs(h)};
    d.base()->workCallback.mvimvo = mvimvo_work;
    ASSERT_EQ(QEBase_MVIMVO(d.base(), ins, 1, nullptr, 0), 1);
    EXPECT_EQ(d.base()->state.flags & QENG_STATE_OUTPUTS_OPEN, QENG_STATE_OUTPUTS_OPEN);
    ASSERT_EQ(d.feed(2, 0, 2), 1);
    EXPECT_EQ(d.take_log(), "begin, [L0 L1]");
    ASSERT_EQ(d.base()->setOutputCount(d.base(), 2), 1);
    EXPECT_EQ(d.base()->state.flags & QENG_STATE_OUTPUTS_OPEN, 0);
    EXPECT_EQ(d.base()->setOutputCount(d.base(), 2), 0);
    auto o = h;
    EXPECT_EQ(d.base()->setOutputHeader(d.base(), 2, hs(o)), -1);
    ASSERT_EQ(d.base()->setOutputHeader(d.base(), 0, hs(o)), 1);
    ASSERT_EQ(d.feed(1, 0, 2), 1);
    // Output 1 has no header: no claim, no room; output 0 takes the lines.
    EXPECT_EQ(d.take_log(), "[L0 L1 L2 | 32 | 0]");
    EXPECT_EQ(d.out(0, 2).first_bytes, "L0 L1 L2");
    EXPECT_EQ(d.out(1).lines, 0);
    EXPECT_EQ(d.out(1).data, nullptr);
}

int mwiso_work(QEBase* b, unsigned char*** windows, unsigned char* out) {
    std::string s;
    for (unsigned k : {0u, 2u})
        s += "(" + line_name(windows[k][0]) + " " + line_name(windows[k][1]) + " " + line_name(windows[k][2]) + ")";
    rec_of(b).log.push_back(s);
    out[0] = windows[1][1][0];
    return 1;
}

TEST(ShapeMWISO, EachInputBehavesAsAWindow) {
    for (unsigned step : {0u, 1u}) {  // 0: the whole image in one call
        SCOPED_TRACE(step);
        Driver d;
        auto h = raster_header(QENG_HDR_TYPE_INTERNAL, 2, 2);
        QEngHeaderStruct* ins[] = {hs(h), hs(h), hs(h)};
        d.base()->workCallback.mwiso = mwiso_work;
        ASSERT_EQ(QEBase_MWISO(d.base(), ins, 3, hs(h), 3, 1), 1);
        const int marks = QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST;
        // Input k's lines are numbered 10k, 10k + 1.
        if (step == 0) {
            for (unsigned k = 0; k < 3; ++k) {
                d.number_from(static_cast<unsigned char>(10 * k));
                d.load(k, 2, marks, 2);
            }
            ASSERT_EQ(d.call(), 1);
        } else {
            for (unsigned line = 0; line < 2; ++line) {
                for (unsigned k = 0; k < 3; ++k) {
                    d.number_from(static_cast<unsigned char>(10 * k + line));
                    d.load(k, 1, line == 1 ? marks : 0, 2);
                }
                ASSERT_EQ(d.call(), 1);
            }
        }
        EXPECT_EQ(d.take_log(), "begin, (- L0 L1)(- L20 L21), (L0 L1 -)(L20 L21 -), end 1");
        EXPECT_EQ(d.out().flags, marks);
    }
}

}  // namespace
