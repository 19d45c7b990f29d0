// The chunk shapes and the frame shape: views handed out per claim, marks acted on only
// when the claims before them are used, chunks moved by the operation itself, whole frames.
#include <gtest/gtest.h>

#include "shape_harness.h"

namespace {

using namespace shapetest;

// Drives the chunk and frame shapes with small callbacks and compares what the callbacks were
// handed with what left the output. A test fills a header, installs a work callback and calls the
// shape's setup; later Driver calls then run that callback. The callbacks log their views here as
// total/consumed pairs, and the joined log shows how claims carry over from one call to the next.
// Scripts live in function-local statics that outlast a test, so a test has to set its script
// before its first call.
std::string views_text(const QEBaseChunkView* v, unsigned n) {
    std::string s = "[";
    for (unsigned k = 0; k < n; ++k)
        s += (k ? " " : "") + std::to_string(v[k].total) + "/" + std::to_string(v[k].consumed);
    return s + "]";
}

// SCI: per call, the consumed count to set on each view (missing: leave it).
struct SciScript {
    static std::vector<std::vector<unsigned>>& steps() {
        static std::vector<std::vector<unsigned>> s;
        return s;
    }
    // Logs the views before changing them, so the text shows the counts as the shape handed them
    // over. Recorder::works picks the step: call 0 uses steps()[0], and once the script has run
    // out the views are left alone.
    static int work(QEBase* b, QEBaseChunkView* v, unsigned n) {
        Recorder& r = rec_of(b);
        r.log.push_back(views_text(v, n));
        const auto step = static_cast<std::size_t>(r.works++);
        for (unsigned k = 0; step < steps().size() && k < n && k < steps()[step].size(); ++k)
            v[k].consumed = steps()[step][k];
        return 1;
    }
};

// Call 1 uses nothing of 4 lines. Call 2 uses 2 of those 4 and all 2 lines of the marked claim,
// yet no end hook runs because the first claim still has 2 lines open. Call 3 brings no input,
// sets the first claim to 4 of 4, and only then does "end 0" follow; the 0 is there because the
// mark came without QENG_CHUNK_LAST.
TEST(ShapeSCI, EndOfImageWaitsForTheClaimsBeforeIt) {
    SciScript::steps() = {{}, {2, 2}, {4}};
    Driver d;
    auto h = raster_header(QENG_HDR_TYPE_IMAGE_EXT, 3, 0);
    h.dimCount = 1;
    d.base()->workCallback.sci = SciScript::work;
    ASSERT_EQ(QEBase_SCI(d.base(), hs(h)), 1);
    ASSERT_EQ(d.feed(4, 0, 3), 1);
    ASSERT_EQ(d.feed(2, QENG_CHUNK_END_IMAGE, 3), 1);  // all of it used, half of the first
    // The used part of a kept claim is dropped from its copy: 2 lines used of 2 leave 0/0.
    ASSERT_EQ(d.call(), 1);
    EXPECT_EQ(d.take_log(), "begin, [4/0], [4/0 2/0], [4/2 0/0], end 0");
    int ended = 0;
    ASSERT_EQ(d.base()->inputImageEnded(d.base(), 0, &ended), 1);
}

int scisco_finisher(QEBase* b, QEBaseChunkView* in, unsigned ni, QEBaseChunkView* out, unsigned no) {
    Recorder& r = rec_of(b);
    r.log.push_back(views_text(in, ni) + views_text(out, no));
    for (unsigned k = 0; k < ni; ++k) in[k].consumed = in[k].total;
    int ended = 0;
    b->inputImageEnded(b, 0, &ended);
    // The && stops the count from rising until the input has ended, so here works counts reports
    // of the end and not work calls.
    if (ended && ++r.works == 2) b->finishOutputImage(b, 0);  // the second time it is told
    return 1;
}

// The first call uses both input lines and is told of the end, which brings the count to 1. The
// second call has no input views left, but the output image is still open, so the callback runs
// once more, reaches 2 and finishes the output. The marks leave although no output line was ever
// filled.
TEST(ShapeSCISCO, ZeroViewCallAfterTheInputEndedCanFinishTheOutput) {
    Driver d;
    auto h = raster_header(QENG_HDR_TYPE_IMAGE_EXT, 3, 0);
    h.dimCount = 1;
    auto o = h;
    d.base()->workCallback.scisco = scisco_finisher;
    ASSERT_EQ(QEBase_SCISCO(d.base(), hs(h), hs(o), 0), 1);
    ASSERT_EQ(d.feed(2, QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST, 3), 1);
    ASSERT_EQ(d.call(), 1);
    EXPECT_EQ(d.take_log(), "begin, [2/0][32/0], [][32/0], end 1");
    EXPECT_EQ(d.out().flags, QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST);
}

// MCSIMCSO: a script of chunk calls run inside the callback.
struct McsScript {
    // The bodies set here capture test locals by reference, so a test must reset this to nullptr
    // before those locals go away. A failed ASSERT inside a body leaves only that body; work still
    // returns 1 and the test carries on.
    static std::function<void(QEBase*)>& body() {
        static std::function<void(QEBase*)> f;
        return f;
    }
    static int work(QEBase* b) {
        if (body()) body()(b);
        return 1;
    }
};

// Two chunks are requested in the order first, second and sent in the order second, first. They
// leave in the order sent, one per call: L2 in call 2, then L1 in call 3, although the callback
// does nothing by then.
TEST(ShapeMCSIMCSO, ChunksLeaveInTheOrderSent) {
    Driver d;
    auto h = raster_header(QENG_HDR_TYPE_IMAGE_EXT, 2, 0);
    h.dimCount = 1;
    QEngHeaderStruct* ins[] = {hs(h)};
    QEngHeaderStruct* outs[] = {hs(h)};
    d.base()->workCallback.mcsimcso = McsScript::work;
    ASSERT_EQ(QEBase_MCSIMCSO(d.base(), ins, 1, outs, 1), 1);
    QEBaseChunkView first{}, second{}, in{};
    McsScript::body() = [&](QEBase* b) {
        // A non-null dummy, so that the nullptr check below proves the receive call cleared the
        // field itself.
        in.data = reinterpret_cast<unsigned char*>(1);
        EXPECT_EQ(QEBase_MCSIMCSORecvInputChunk(b, 0, &in), 2);  // nothing came in
        EXPECT_EQ(in.data, nullptr);
        EXPECT_EQ(QEBase_MCSIMCSORecvInputChunk(b, 1, &in), 0);
        ASSERT_EQ(QEBase_MCSIMCSORequestOutputChunk(b, 0, &first), 1);
        first.data[0] = 1;
    };
    ASSERT_EQ(d.call(), 1);
    EXPECT_EQ(d.out().lines, 0);  // handed out, not sent: kept
    McsScript::body() = [&](QEBase* b) {
        ASSERT_EQ(QEBase_MCSIMCSORequestOutputChunk(b, 0, &second), 1);
        // The first chunk is still in the callback's hands, so a new request has to yield a
        // different buffer.
        EXPECT_NE(second.data, first.data);
        second.data[0] = 2;
        QEBaseChunkView stray{};
        unsigned char other = 0;
        stray.data = &other;
        // A pointer that was never handed out is turned down with 2, and the call goes on
        // normally.
        EXPECT_EQ(QEBase_MCSIMCSOSendOutputChunk(b, 0, &stray), 2);
        second.consumed = 1;
        first.consumed = 1;
        // The mark belongs to this chunk and not to the call: the output of call 2 shows no flags,
        // and QENG_CHUNK_LAST appears when the chunk itself leaves in call 3.
        first.last = 1;
        ASSERT_EQ(QEBase_MCSIMCSOSendOutputChunk(b, 0, &second), 1);
        ASSERT_EQ(QEBase_MCSIMCSOSendOutputChunk(b, 0, &first), 1);
    };
    ASSERT_EQ(d.call(), 1);
    EXPECT_EQ(d.out(0, 2).first_bytes, "L2");
    EXPECT_EQ(d.out().flags, 0);
    McsScript::body() = nullptr;
    ASSERT_EQ(d.call(), 1);
    EXPECT_EQ(d.out(0, 2).first_bytes, "L1");
    EXPECT_EQ(d.out().flags, QENG_CHUNK_LAST);
}

TEST(ShapeMCSIMCSO, ReceivesLinesAndMarks) {
    Driver d;
    auto h = raster_header(QENG_HDR_TYPE_IMAGE_EXT, 2, 0);
    h.dimCount = 1;
    QEngHeaderStruct* ins[] = {hs(h)};
    d.base()->workCallback.mcsimcso = McsScript::work;
    ASSERT_EQ(QEBase_MCSIMCSO(d.base(), ins, 1, nullptr, 0), 1);
    // Declared outside both bodies because the second call reads through the pointer that the
    // first one received.
    unsigned char* kept = nullptr;
    McsScript::body() = [&](QEBase* b) {
        QEBaseChunkView v{};
        ASSERT_EQ(QEBase_MCSIMCSORecvInputChunk(b, 0, &v), 1);
        EXPECT_EQ(v.total, 3u);
        kept = v.data;  // kept by the shape across the call
    };
    ASSERT_EQ(d.feed(3, 0, 2), 1);
    McsScript::body() = [&](QEBase* b) {
        EXPECT_EQ(kept[0], 0);
        EXPECT_EQ(kept[4], 2);  // a copy: the caller's buffer was overwritten since
        // An empty chunk that carries only the last mark is still received with result 1: it has a
        // total of 0 and last set.
        QEBaseChunkView v{};
        ASSERT_EQ(QEBase_MCSIMCSORecvInputChunk(b, 0, &v), 1);
        EXPECT_EQ(v.total, 0u);
        EXPECT_EQ(v.last, 1);
        unsigned char* none = nullptr;
        // Returning a null pointer counts as success, while a pointer the shape did not hand out
        // gives 2.
        EXPECT_EQ(QEBase_MCSIMCSOReturnInputChunk(b, 0, &none), 1);
        unsigned char other = 0;
        unsigned char* wrong = &other;
        EXPECT_EQ(QEBase_MCSIMCSOReturnInputChunk(b, 0, &wrong), 2);
        EXPECT_EQ(QEBase_MCSIMCSOReturnInputChunk(b, 0, &kept), 1);
    };
    ASSERT_EQ(d.feed(0, QENG_CHUNK_LAST, 2), 1);
    McsScript::body() = nullptr;
    // Not an MCSIMCSO state: refused without a message.
    QEBaseChunkView v{};
    QEBase* other = nullptr;
    ASSERT_EQ(QEBase_New(&other, sizeof(TestOp), "other"), 1);
    EXPECT_EQ(QEBase_MCSIMCSORecvInputChunk(other, 0, &v), 0);
    // The Driver ends only its own state, so this one has to be ended here.
    QEngCallEnd(&other->state);
}

// Fixed to frames of 3 lines with 2 bytes each, 6 bytes in all; a test using it needs a header of
// that size. The field works_window_size serves as a flag here: 1 when the frame was read straight
// from the caller's buffer.
int frame_copy(QEBase* b, unsigned char* in, unsigned char* out) {
    Recorder& r = rec_of(b);
    std::string s = "frame";
    for (int k = 0; k < 3; ++k) s += " " + line_name(in + 2 * k);
    r.log.push_back(s);
    r.works_window_size = in == r.caller_data ? 1 : 0;
    if (out != nullptr) std::memcpy(out, in, 6);
    return 1;
}

// With chunks of 2 and 1 lines the frame has to be gathered in another buffer, so the callback
// sees a foreign pointer; with all 3 lines in the first claim it reads the caller's data in place.
// Either way it runs once.
TEST(ShapeSFBCT, FramesWholeOrGathered) {
    struct Case { const char* what; std::vector<unsigned> chunks; bool in_place_read; };
    const Case cases[] = {
        {"image in two calls", {2, 1}, false},
        {"whole image in the first claim", {3}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Driver d;
        auto h = raster_header(QENG_HDR_TYPE_INTERNAL, 2, 3);
        auto o = h;
        d.base()->workCallback.sfbct = frame_copy;
        ASSERT_EQ(QEBase_SFBCT(d.base(), hs(h), hs(o), 0), 1);
        std::string outputs;
        for (std::size_t k = 0; k < c.chunks.size(); ++k) {
            const bool last = k + 1 == c.chunks.size();
            d.load(0, c.chunks[k], last ? QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST : 0, 2);
            // Taken between load and call, because call() clears the input chunk again.
            d.rec.caller_data = d.base()->state.inChunks[0]->data;
            const int r = d.call();
            EXPECT_TRUE(r == 1 || r == 2);
            // Joined without a separator, so the expected "L0 L1 L2" also shows that the frame
            // left in a single call; a split after L1 would read "L0 L1L2".
            outputs += d.out(0, 2).first_bytes;
        }
        EXPECT_EQ(d.take_log(), "begin, frame L0 L1 L2, end 1");
        EXPECT_EQ(outputs, "L0 L1 L2");
        EXPECT_EQ(d.rec.works_window_size, c.in_place_read ? 1u : 0u);
        EXPECT_EQ(d.out().flags, QENG_CHUNK_END_IMAGE | QENG_CHUNK_LAST);
    }
}

TEST(ShapeSFBCT, NeedsFixedLineCounts) {
    Driver d;
    auto h = raster_header(QENG_HDR_TYPE_IMAGE_EXT, 2, 0);
    // With a single dimension the header gives no line count, so the frame size is unknown and
    // setup fails.
    h.dimCount = 1;
    EXPECT_EQ(QEBase_SFBCT(d.base(), hs(h), nullptr, 0), -1);
    EXPECT_EQ(d.message(), "QE-04: Input header must have a fixed number of lines.");
}

}  // namespace

namespace {

using namespace shapetest;

// SCO: per call, (consumed, held) to set on each view.
struct ScoScript {
    static std::vector<std::vector<std::pair<unsigned, unsigned>>>& steps() {
        static std::vector<std::vector<std::pair<unsigned, unsigned>>> s;
        return s;
    }
    // Holds the data pointer of the newest view of each call. It only grows, so a test clears it
    // first.
    static std::vector<const unsigned char*>& seen() {
        static std::vector<const unsigned char*> s;
        return s;
    }
    static int work(QEBase* b, QEBaseChunkView* v, unsigned n) {
        Recorder& r = rec_of(b);
        r.log.push_back(views_text(v, n));
        const auto step = static_cast<std::size_t>(r.works++);
        seen().push_back(n > 0 ? v[n - 1].data : nullptr);
        for (unsigned k = 0; step < steps().size() && k < n && k < steps()[step].size(); ++k) {
            v[k].consumed = steps()[step][k].first;
            v[k].held = steps()[step][k].second;
            // The value encodes the view's position in this call and the line: view 0 gets 10, 11
            // and view 1 gets 20. The step of 2 matches 2-byte lines.
            for (unsigned l = 0; l < v[k].consumed; ++l) v[k].data[l * 2] = static_cast<unsigned char>(10 * (k + 1) + l);
        }
        return 1;
    }
};

// Call 1 fills one line but holds it. Call 2 raises that claim to 2 lines with none held and puts
// 1 line in a second claim, so the older one leaves. In call 3 the second claim has moved to the
// front as 32/1 and leaves in turn.
TEST(ShapeSCO, OneChunkLeavesPerCallAndBuffersAreReused) {
    ScoScript::steps() = {{{1, 1}}, {{2, 0}, {1, 0}}, {}, {}};
    ScoScript::seen().clear();
    Driver d;
    auto h = raster_header(QENG_HDR_TYPE_IMAGE_EXT, 2, 0);
    h.dimCount = 1;
    d.base()->workCallback.sco = ScoScript::work;
    ASSERT_EQ(QEBase_SCO(d.base(), hs(h)), 1);
    ASSERT_EQ(d.call(), 1);
    EXPECT_EQ(d.out().lines, 0);  // held lines keep the claim from leaving
    ASSERT_EQ(d.call(), 1);
    EXPECT_EQ(d.out(0, 2).first_bytes, "L10 L11");  // two claims filled: the oldest leaves
    ASSERT_EQ(d.call(), 1);
    EXPECT_EQ(d.out(0, 2).first_bytes, "L20");      // the second, one call later
    const unsigned char* emitted = d.out().data;
    ASSERT_EQ(d.call(), 1);
    EXPECT_EQ(d.out().lines, 0);
    EXPECT_EQ(d.take_log(), "begin, [32/0], [32/1 32/0], [32/1 32/0], [32/0]");
    // The empty claim of call 3 was dropped; call 4's buffer is the one emitted in call 3.
    EXPECT_EQ(ScoScript::seen().back(), emitted);
}

}  // namespace
