// Rectangles: the documented geometry of centring, scaling, clipping and union, list
// removal, and the output and argument rules.
#include "rect.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Checks rectangle calls by feeding them small boxes and comparing the position and size that come
// back. Each test builds its own State, whose constructor hands collect and the address of lines
// to the library, so that reported errors can be counted; for this reason a State must stay where
// it was built. Calls that create a rectangle want an output pointer that is null on entry, so the
// tests destroy a result, which also nulls the pointer, before they use the variable again.
struct State {
    IPWState* st = nullptr;
    std::vector<std::string> lines;
    State() {
        EXPECT_EQ(ipwCreateState(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, collect, &lines, 0, nullptr,
                                 nullptr, nullptr, &st),
                  0);
    }
    ~State() { ipwDestroyState(&st); }
    // Static, so that it can be passed as a plain function pointer; the list to append to comes in
    // as u.
    static void collect(void* u, const char* text) {
        static_cast<std::vector<std::string>*>(u)->push_back(text);
    }
};

struct Box { int32_t x, y, w, h; };
// The ASSERT only leaves this helper: after a null r the calling test goes on.
void expect_box(const Rect* r, Box b) {
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->x, b.x);
    EXPECT_EQ(r->y, b.y);
    EXPECT_EQ(r->width, b.w);
    EXPECT_EQ(r->height, b.h);
}

TEST(Rect, CreateAndOutputRules) {
    State s;
    Rect* r = nullptr;
    // A negative position and a width of 0 are both accepted; only a negative size is refused, as
    // the height of -1 below shows.
    EXPECT_EQ(rectCreate(s.st, -5, 0, 0, 3, &r), 0);
    expect_box(r, {-5, 0, 0, 3});
    EXPECT_EQ(r->next, nullptr);
    EXPECT_EQ(r->reserved[0] | r->reserved[3], 0);
    // Remembers the pointer, to show that a refused call leaves a held output as it was.
    Rect* held = r;
    EXPECT_EQ(rectCreate(s.st, 1, 1, 1, 1, &r), IPW_EXPECTED_NULL);
    EXPECT_EQ(r, held);
    EXPECT_EQ(rectCopy(s.st, r, &r), IPW_EXPECTED_NULL);
    Rect* bad = nullptr;
    EXPECT_EQ(rectCreate(s.st, 0, 0, 1, -1, &bad), IPS_BAD_PARAMETER);
    EXPECT_EQ(rectCreate(nullptr, 0, 0, 1, 1, &bad), IPS_NO_MEMORY);
    EXPECT_EQ(rectCreate(s.st, 0, 0, 1, 1, nullptr), IPW_NULL_POINTER);
    EXPECT_EQ(bad, nullptr);
    // The four are the two non-null outputs, the height of -1 and the null output.
    EXPECT_EQ(s.lines.size(), 4u);  // each failure once; without a state none can be
    EXPECT_EQ(rectDestroy(s.st, &r), 0);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(rectDestroy(s.st, &r), 0);
}

TEST(Rect, DerivedRectangles) {
    State s;
    Rect* src = nullptr;
    ASSERT_EQ(rectCreate(s.st, 10, 10, 5, 5, &src), 0);
    Rect* out = nullptr;
    // The centre is 10 + 5 / 2 = 12. Growing 5 by -10 would go below zero, and the size stops at
    // 1.
    ASSERT_EQ(rectCreateAroundCenter(s.st, src, -10, -10, &out), 0);
    expect_box(out, {12, 12, 1, 1});
    rectDestroy(s.st, &out);
    // 5 + 4 = 9 wide and 5 + 2 = 7 high around 12, 12: x = 12 - 4 = 8, y = 12 - 3 = 9.
    ASSERT_EQ(rectCreateAroundCenter(s.st, src, 4, 2, &out), 0);
    expect_box(out, {8, 9, 9, 7});
    rectDestroy(s.st, &out);

    src->x = 3, src->width = 1;
    // 3 * 0.5 = 1.5 becomes 2, and the width of 0.5 becomes 1.
    ASSERT_EQ(rectCopyScaled(s.st, src, 0, 0, 0.5f, 1.0f, &out), 0);
    expect_box(out, {2, 10, 1, 5});
    rectDestroy(s.st, &out);
    src->x = -3;
    // The offset goes in before the scale: (10 + 1) * 2 = 22.
    ASSERT_EQ(rectCopyScaled(s.st, src, 0, 1, 0.5f, 2.0f, &out), 0);
    expect_box(out, {-2, 22, 1, 10});  // -1.5 rounds away from zero
    rectDestroy(s.st, &out);
    EXPECT_EQ(rectCopyScaled(s.st, src, 0, 0, -1.0f, 1.0f, &out), IPS_BAD_PARAMETER);
    EXPECT_EQ(rectOffsetScale(s.st, 0, 0, 1.0f, -0.5f, src), IPS_BAD_PARAMETER);

    struct ClipCase { Box in; Box expect; };
    // Columns -5 to 4 keep 0 to 4, a width of 5. A box past the right edge ends at column 99 with
    // no size, and in the last case x + width exceeds 32 bits signed.
    const ClipCase clips[] = {
        {{-10, -10, 5, 5}, {0, 0, 0, 0}},
        {{90, 90, 20, 20}, {90, 90, 10, 10}},
        {{-5, 50, 10, 1}, {0, 50, 5, 1}},
        {{200, 5, 3, 3}, {99, 5, 0, 0}},
        {{2147483600, 0, 2147483600, 1}, {99, 0, 0, 0}},
    };
    for (const auto& c : clips) {
        Rect in{nullptr, nullptr, c.in.x, c.in.y, c.in.w, c.in.h, {0, 0, 0, 0}};
        Rect* got = nullptr;
        ASSERT_EQ(rectCopyClipped(s.st, &in, 100, 100, &got), 0);
        SCOPED_TRACE(c.in.x);
        expect_box(got, c.expect);
        rectDestroy(s.st, &got);
    }
    EXPECT_EQ(rectCopyClipped(s.st, src, 0, 10, &out), IPS_BAD_PARAMETER);

    Rect r{nullptr, nullptr, 5, 5, 10, 10, {0, 0, 0, 0}};
    // Columns 5 to 14 meet 8 to 11, leaving x = 8 and width 4; the rows lie within the clip and
    // stay.
    ASSERT_EQ(rectClip(s.st, 8, 0, 4, 100, &r), 0);
    expect_box(&r, {8, 5, 4, 10});
    Rect far{nullptr, nullptr, 50, 5, 10, 10, {0, 0, 0, 0}};
    ASSERT_EQ(rectClip(s.st, 0, 0, 20, 20, &far), 0);
    EXPECT_EQ(far.width, 0);
    EXPECT_EQ(rectClip(s.st, 0, 0, 0, 20, &far), IPS_BAD_PARAMETER);

    Rect a{nullptr, nullptr, 0, 5, 3, 3, {0, 0, 0, 0}}, b{nullptr, nullptr, 10, -2, 2, 4, {0, 0, 0, 0}};
    Rect u{&a, &b, 0, 0, 0, 0, {0, 0, 0, 0}};
    // Columns run from 0 to 10 + 2 = 12 and rows from -2 to 5 + 3 = 8, so the height is 10.
    ASSERT_EQ(rectUnion(s.st, &a, &b, &u), 0);
    expect_box(&u, {0, -2, 12, 10});
    EXPECT_EQ(u.next, &a);  // links untouched
    rectDestroy(s.st, &src);
}

TEST(Rect, ListRemovalAndDestruction) {
    State s;
    Rect* n[3] = {};
    for (auto& p : n) ASSERT_EQ(rectCreate(s.st, 0, 0, 1, 1, &p), 0);
    n[0]->next = n[1], n[1]->prev = n[0], n[1]->next = n[2], n[2]->prev = n[1];
    Rect* first = n[0];
    // Never linked into the list, so its removal has to be refused.
    Rect stray{nullptr, nullptr, 0, 0, 1, 1, {0, 0, 0, 0}};
    EXPECT_EQ(rectListRemove(s.st, &stray, &first), IPS_BAD_PARAMETER);
    ASSERT_EQ(rectListRemove(s.st, n[1], &first), 0);
    EXPECT_EQ(n[0]->next, n[2]);
    EXPECT_EQ(n[2]->prev, n[0]);
    // Removing the head must also move first and clear the new head's prev.
    ASSERT_EQ(rectListRemove(s.st, n[0], &first), 0);
    EXPECT_EQ(first, n[2]);
    EXPECT_EQ(n[2]->prev, nullptr);
    ASSERT_EQ(rectListRemove(s.st, n[2], &first), 0);
    EXPECT_EQ(first, nullptr);

    Rect* list = nullptr;
    for (int i = 0; i < 3; ++i) {
        Rect* r = nullptr;
        ASSERT_EQ(rectCreate(s.st, i, 0, 2, 2, &r), 0);
        // Each new node goes to the front, so the list reads x = 2, 1, 0 and the scaled ends are
        // (2 + 1) * 2 = 6 and (0 + 1) * 2 = 2.
        r->next = list;
        if (list) list->prev = r;
        list = r;
    }
    ASSERT_EQ(rectListOffsetScale(s.st, 1, 1, 2.0f, 2.0f, list), 0);
    EXPECT_EQ(list->x, 6);
    EXPECT_EQ(list->next->next->x, 2);
    ASSERT_EQ(rectListDestroy(s.st, &list), 0);
    EXPECT_EQ(list, nullptr);
}

TEST(Rect, InsideAndClippedToRaster) {
    State s;
    Pixr* p = nullptr;
    ASSERT_EQ(pixrCreateSimple(s.st, 40, 20, 1, 300 << 16, 300 << 16, 32, &p), 0);
    // Neither 0 nor 1, so an answer that was not written shows.
    uint8_t inside = 9;
    Rect whole{nullptr, nullptr, 0, 0, 40, 20, {0, 0, 0, 0}};
    ASSERT_EQ(rectIsInsidePixr(s.st, p, &whole, &inside), 0);
    EXPECT_EQ(inside, 1);
    // 1 + 40 = 41 passes the width of 40; clipping then leaves 39 columns.
    whole.x = 1;
    ASSERT_EQ(rectIsInsidePixr(s.st, p, &whole, &inside), 0);
    EXPECT_EQ(inside, 0);
    Rect* c = nullptr;
    ASSERT_EQ(rectCopyClippedToPixr(s.st, p, &whole, &c), 0);
    expect_box(c, {1, 0, 39, 20});
    rectDestroy(s.st, &c);
    EXPECT_EQ(rectIsInsidePixr(s.st, nullptr, &whole, &inside), PIXR_NULL);
    pixrDestroy(s.st, &p);
}

}  // namespace
