// The layer's modeless dialogs and the timers a host's loop runs (due only after their
// period on the model clock, once however late, none after a kill or the dialog's end),
// progress bars, the cursor, and transparent drawing clipped to a window's surface.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bpcontrols.h"

namespace {

struct Seen {
    std::vector<UINT> messages;
    std::vector<WPARAM> timers;
    LPARAM init = 0;
    bool kill_two_on_one = false;
};
Seen seen;

intptr_t record(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    seen.messages.push_back(message);
    if (message == WM_INITDIALOG) {
        seen.init = lparam;
        SetDlgItemTextW(window, 7, u"made in init");
    }
    if (message == WM_TIMER) {
        seen.timers.push_back(wparam);
        if (wparam == 1 && seen.kill_two_on_one) BpKillDialogTimer(window, 2);
    }
    return 1;
}

// Pixel (x, y) from the top of a bottom-up 24-bit bitmap, as B, G, R.
std::vector<uint8_t> pixels_of(HBITMAP b, BITMAP* bm) {
    EXPECT_EQ(GetObjectW(b, sizeof *bm, bm), int(sizeof *bm));
    std::vector<uint8_t> px(size_t(bm->bmWidthBytes) * size_t(bm->bmHeight));
    EXPECT_EQ(GetBitmapBits(b, LONG(px.size()), px.data()), LONG(px.size()));
    return px;
}
const uint8_t* at(const std::vector<uint8_t>& px, const BITMAP& bm, int x, int y) {
    return px.data() + size_t(bm.bmHeight - 1 - y) * size_t(bm.bmWidthBytes) + size_t(x) * 3;
}

}  // namespace

TEST(ModelessDialog, InitTimersAndEnd) {
    seen = Seen{};
    HWND d = CreateDialogParamW(nullptr, 101, nullptr, record, 42);
    ASSERT_NE(d, nullptr);
    // WM_INITDIALOG came before the call returned, and its controls are the window model's.
    ASSERT_EQ(seen.messages, std::vector<UINT>{WM_INITDIALOG});
    EXPECT_EQ(seen.init, 42);
    WCHAR t[32] = {};
    EXPECT_EQ(GetDlgItemTextW(d, 7, t, 32), 12u);
    EXPECT_EQ(BpDialogTemplateId(d), 101);
    EXPECT_EQ(CreateDialogParamW(nullptr, 101, nullptr, nullptr, 0), nullptr);

    BpAdvanceDialogClock(0);  // the clock stands still from here on
    ASSERT_EQ(BpSetDialogTimer(d, 1, 500), 1u);
    EXPECT_EQ(BpDialogTimerPeriod(d, 1), 500u);
    EXPECT_EQ(BpRunDialogTimers(d), 0);
    BpAdvanceDialogClock(499);
    EXPECT_EQ(BpRunDialogTimers(d), 0) << "a timer is due a whole period after it starts";
    BpAdvanceDialogClock(1);
    EXPECT_EQ(BpRunDialogTimers(d), 1);
    EXPECT_EQ(BpRunDialogTimers(d), 0) << "the next is a period after the tick";
    BpAdvanceDialogClock(1700);
    EXPECT_EQ(BpRunDialogTimers(d), 1) << "a late timer ticks once";
    EXPECT_EQ(seen.timers, (std::vector<WPARAM>{1, 1}));

    // A tick that stops another timer of the same turn: that one is not sent.
    seen.timers.clear();
    seen.kill_two_on_one = true;
    ASSERT_EQ(BpSetDialogTimer(d, 1, 100), 1u);
    ASSERT_EQ(BpSetDialogTimer(d, 2, 100), 2u);
    BpAdvanceDialogClock(100);
    EXPECT_EQ(BpRunDialogTimers(d), 1);
    EXPECT_EQ(seen.timers, std::vector<WPARAM>{1});
    EXPECT_EQ(BpDialogTimerPeriod(d, 2), 0u);
    EXPECT_TRUE(BpKillDialogTimer(d, 1));
    EXPECT_FALSE(BpKillDialogTimer(d, 1));
    BpAdvanceDialogClock(1000);
    EXPECT_EQ(BpRunDialogTimers(d), 0);

    // Its end: WM_DESTROY, its timers gone, its handle refused from then on.
    ASSERT_EQ(BpSetDialogTimer(d, 3, 10), 3u);
    seen.messages.clear();
    EXPECT_TRUE(BpDestroyDialog(d));
    EXPECT_EQ(seen.messages, std::vector<UINT>{WM_DESTROY});
    EXPECT_FALSE(IsWindow(d));
    EXPECT_FALSE(BpDestroyDialog(d));
    EXPECT_EQ(BpDialogTimerPeriod(d, 3), 0u);
    EXPECT_EQ(BpSetDialogTimer(d, 1, 10), 0u);
    EXPECT_EQ(BpDialogTemplateId(d), 0);
    // A window that is no modeless dialog has no dialog timers.
    HWND plain = BpCreateLocalWindow(nullptr, nullptr, u"plain");
    EXPECT_EQ(BpSetDialogTimer(plain, 1, 10), 0u);
    BpDestroyLocalWindow(plain);
}

TEST(ProgressBar, RangeStepAndPosition) {
    HWND w = BpCreateLocalWindow(nullptr, nullptr, u"bar");
    int low = 0, high = 0, pos = 0;
    long steps = 0;
    EXPECT_FALSE(BpProgressGet(w, 8, &low, &high, &pos, &steps)) << "a bar never used";
    struct Step {
        const char* what;
        int low, high, step, start, steps, expect;  // expect: position after steps
    } cases[] = {
        {"default step", 0, 100, 10, 0, 3, 30},
        {"one a step", 0, 5, 1, 0, 5, 5},
        {"past the top starts again", 0, 5, 1, 0, 6, 0},
        {"a large step wraps", 10, 20, 7, 10, 2, 10},
        {"a negative step stops at the bottom", 0, 10, -4, 6, 2, 0},
    };
    for (const Step& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(BpProgressSetRange(w, 8, c.low, c.high));
        ASSERT_TRUE(BpProgressSetStep(w, 8, c.step));
        ASSERT_TRUE(BpProgressSetPos(w, 8, c.start));
        for (int i = 0; i < c.steps; ++i) BpProgressStepIt(w, 8);
        ASSERT_TRUE(BpProgressGet(w, 8, &low, &high, &pos, &steps));
        EXPECT_EQ(pos, c.expect);
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(low, c.low);
        EXPECT_EQ(high, c.high);
    }
    BpProgressSetRange(w, 8, 0, 10);
    BpProgressSetPos(w, 8, 99);
    BpProgressGet(w, 8, nullptr, nullptr, &pos, nullptr);
    EXPECT_EQ(pos, 10) << "a position is kept in the range";
    EXPECT_FALSE(BpProgressSetRange(w, 8, 5, 5));
    BpDestroyLocalWindow(w);
    EXPECT_FALSE(BpProgressSetRange(w, 8, 0, 10)) << "no bar on a window that is gone";
    EXPECT_EQ(BpProgressStepIt(w, 8), -1);
}

TEST(Cursor, SystemCursorsAndCounts) {
    HCURSOR wait = LoadCursorW(nullptr, IDC_WAIT), arrow = LoadCursorW(nullptr, IDC_ARROW);
    ASSERT_NE(wait, nullptr);
    ASSERT_NE(arrow, nullptr);
    EXPECT_NE(wait, arrow);
    EXPECT_EQ(LoadCursorW(nullptr, MAKEINTRESOURCEW(32513)), nullptr);
    EXPECT_EQ(BpCurrentCursor(), arrow);
    const long waits = BpCursorSetCount(wait);
    EXPECT_EQ(SetCursor(wait), arrow);
    EXPECT_EQ(SetCursor(arrow), wait);
    EXPECT_EQ(BpCursorSetCount(wait), waits + 1);
    EXPECT_EQ(BpCurrentCursor(), arrow);
}

// A 4 x 3 picture whose pixel (x, y) from the top is B=x, G=y, R=9, but (1, 1) and (3, 0)
// are the key colour, drawn partly outside a 6 x 5 window: the surface takes the
// picture's pixels that land inside it and are not the key, and keeps its own elsewhere.
TEST(Drawing, TransparentAndClipped) {
    const COLORREF key = RGB(0, 128, 0);
    const size_t row = 12;
    std::vector<uint8_t> px(row * 3, 0);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) {
            uint8_t* p = px.data() + size_t(2 - y) * row + size_t(x) * 3;  // bottom-up
            const bool is_key = (x == 1 && y == 1) || (x == 3 && y == 0);
            p[0] = is_key ? 0 : uint8_t(x), p[1] = is_key ? 128 : uint8_t(y), p[2] = is_key ? 0 : 9;
        }
    HBITMAP picture = CreateBitmap(4, 3, 1, 24, px.data());
    HWND w = BpCreateLocalWindow(nullptr, nullptr, u"surface");
    EXPECT_FALSE(BpDrawTransparentBitmap(w, 0, 0, picture, key)) << "a window without a size";
    ASSERT_TRUE(SetWindowPos(w, nullptr, 100, 50, 6, 5, 0));
    EXPECT_EQ(BpCopyWindowSurface(w), nullptr);
    HBITMAP one_bit = CreateBitmap(8, 8, 1, 1, nullptr);
    EXPECT_FALSE(BpDrawTransparentBitmap(w, 0, 0, one_bit, key));
    DeleteObject(one_bit);
    struct Place {
        int x, y;
    };
    for (const Place p : {Place{-1, 3}, Place{4, -2}}) {
        SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
        HWND fresh = BpCreateLocalWindow(nullptr, nullptr, u"surface");
        SetWindowPos(fresh, nullptr, 0, 0, 6, 5, 0);
        ASSERT_TRUE(BpDrawTransparentBitmap(fresh, p.x, p.y, picture, key));
        HBITMAP out = BpCopyWindowSurface(fresh);
        ASSERT_NE(out, nullptr);
        BITMAP bm{};
        const auto got = pixels_of(out, &bm);
        ASSERT_EQ(bm.bmWidth, 6);
        ASSERT_EQ(bm.bmHeight, 5);
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 6; ++x) {
                const int sx = x - p.x, sy = y - p.y;
                const bool inside = sx >= 0 && sx < 4 && sy >= 0 && sy < 3;
                const bool is_key = (sx == 1 && sy == 1) || (sx == 3 && sy == 0);
                const uint8_t* q = at(got, bm, x, y);
                if (inside && !is_key) {
                    EXPECT_EQ(q[0], sx) << x << "," << y;
                    EXPECT_EQ(q[1], sy) << x << "," << y;
                    EXPECT_EQ(q[2], 9) << x << "," << y;
                } else {
                    EXPECT_TRUE(q[0] == 240 && q[1] == 240 && q[2] == 240) << x << "," << y;
                }
            }
        DeleteObject(out);
        BpDestroyLocalWindow(fresh);
    }
    DeleteObject(picture);
    BpDestroyLocalWindow(w);
}

TEST(Desktop, RectangleSetAndRead) {
    RECT r{};
    ASSERT_TRUE(BpGetDesktopRect(&r));
    const RECT was = r;
    BpSetDesktopRect(RECT{100, 20, 1380, 1044});
    ASSERT_TRUE(BpGetDesktopRect(&r));
    EXPECT_EQ(r.left, 100);
    EXPECT_EQ(r.bottom, 1044);
    EXPECT_FALSE(BpGetDesktopRect(nullptr));
    BpSetDesktopRect(was);
}
