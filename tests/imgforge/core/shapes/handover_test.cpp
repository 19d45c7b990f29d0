// Chunk ownership seen from both sides: a shape keeps, releases or leaves a caller's
// managed input, and the caller's settling and collecting drop each lent buffer exactly
// once, at the call after which the shape no longer needs it.
#include <gtest/gtest.h>

#include <vector>

#include "core/shapes/handover.h"
#include "shape_harness.h"

namespace {

using namespace shapetest;
namespace handover = imgforge::handover;

constexpr std::intptr_t lent = 0x5150;  // the caller's reference to its buffer

// Per call: how much of its one view the chunk callback consumes and holds.
struct Use {
    unsigned consumed, held;
};
std::vector<Use>& uses() {
    static std::vector<Use> u;
    return u;
}
int use_view(QEBase* b, QEBaseChunkView* v, unsigned n) {
    const auto call = static_cast<std::size_t>(rec_of(b).works++);
    if (n > 0 && call < uses().size()) {
        v[0].consumed = uses()[call].consumed;
        v[0].held = uses()[call].held;
    }
    return 1;
}

struct Case {
    const char* what;
    std::vector<Use> calls;
    // After each call: the input record still lends the buffer (offered again), and the
    // number of references dropped by settling and collecting.
    std::vector<bool> stays;
    std::vector<int> dropped;
};
const Case cases[] = {
    {"used at once", {{3, 0}}, {false}, {1}},
    {"held over a call, then used", {{0, 3}, {3, 0}}, {false, false}, {0, 1}},
    {"untouched, offered again, then used", {{0, 0}, {3, 0}}, {true, false}, {0, 1}},
    {"partly used, the rest held", {{1, 2}, {3, 0}}, {false, false}, {0, 1}},
};

TEST(Handover, LentInputIsDroppedOnceWhenTheShapeIsDone) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uses() = c.calls;
        Driver d;
        auto h = raster_header(QENG_HDR_TYPE_IMAGE_EXT, 2, 0);
        h.dimCount = 1;
        d.base()->workCallback.sci = use_view;
        ASSERT_EQ(QEBase_SCI(d.base(), hs(h)), 1);
        QEngState* st = &d.base()->state;
        unsigned char lines[6] = {0, 0, 1, 1, 2, 2};
        *st->inChunks[0] = QEngChunk{0, 0, 0, 0, QENG_CHUNK_MANAGED, 0, 3, 6, 6, lent, lines};
        for (std::size_t call = 0; call < c.calls.size(); ++call) {
            SCOPED_TRACE(call);
            ASSERT_EQ(QEngCallProcess(st), 1);
            int dropped = 0;
            QEngChunk& in = *st->inChunks[0];
            if (in.bufferRef != 0 && handover::settle_input(in) == lent) ++dropped;
            EXPECT_EQ(in.bufferRef == lent, c.stays[call]);
            handover::collect_released(st, [&](std::intptr_t ref) { dropped += ref == lent ? 1 : 100; });
            EXPECT_EQ(dropped, c.dropped[call]);
            EXPECT_FALSE(handover::queue_holds(st, lent) && call + 1 == c.calls.size());
        }
    }
}

int count_views(QEBase* b, QEBaseChunkView*, unsigned n) {
    rec_of(b).log.push_back(std::to_string(n));
    return 1;
}

TEST(Handover, NoBufferOfferMakesNoOutputClaim) {
    Driver d;
    auto h = raster_header(QENG_HDR_TYPE_IMAGE_EXT, 2, 0);
    h.dimCount = 1;
    d.base()->workCallback.sco = count_views;
    ASSERT_EQ(QEBase_SCO(d.base(), hs(h)), 1);
    QEngChunk& out = *d.base()->state.outChunks[0];
    handover::offer_no_buffer(out);
    ASSERT_EQ(d.call(), 1);
    EXPECT_EQ(d.out().lines, 0);
    out = QEngChunk{};  // no offer: the shape makes its own buffer
    ASSERT_EQ(d.call(), 1);
    EXPECT_EQ(d.take_log(), "begin, 0, 1");
    // Nothing the shape allocated went to the caller's side.
    EXPECT_FALSE(handover::queue_holds(&d.base()->state, lent));
}

}  // namespace
