// The layer's control models: the colour stretch by nearest sample (rows bottom-up, padded),
// the image list's size rule, the list view's rows, selection and stable sort, stale
// handles refused, the message box's unscripted answers, the sorted combo box whose
// selection stays on its entry, accelerators matched on key and Ctrl, and class cursors.
#include <gtest/gtest.h>

#include <vector>

#include "bpcontrols.h"
#include "bpui.h"

namespace {

// A 24-bit bitmap whose pixel (x, y) has blue x, green y, red 7 (rows padded to 4 bytes).
HBITMAP coordinates(int w, int h) {
    // Rounds a row up to whole 32-bit units: for w = 3, (72 + 31) / 32 is 3 units, so 12 bytes
    // hold 9 bytes of pixels.
    const size_t row = size_t((w * 24 + 31) / 32 * 4);
    std::vector<uint8_t> px(row * size_t(h), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = px.data() + size_t(y) * row + size_t(x) * 3;
            p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = 7;
        }
    // CreateBitmap copies the bits, so px may go out of scope here. The caller owns the bitmap and
    // must delete it.
    return CreateBitmap(w, h, 1, 24, px.data());
}

int by_value(LPARAM a, LPARAM b, LPARAM) { return a < b ? -1 : a > b ? 1 : 0; }
// Makes ties on purpose: 31, 35 and 30 all compare as 3, so a sort with it shows whether equal
// rows keep their order.
int by_tens(LPARAM a, LPARAM b, LPARAM) { return by_value(a / 10, b / 10, 0); }

}  // namespace

TEST(Controls, StretchSamplesTheNearestPixel) {
    struct Case {
        int sw, sh, dw, dh;
    };
    // The sizes cover enlarging, shrinking, a single source pixel, and a single row that is made
    // narrower but taller.
    for (const Case c : {Case{3, 2, 70, 90}, Case{200, 300, 70, 90}, Case{1, 1, 5, 3}, Case{33, 1, 7, 2}}) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh) + " to " + std::to_string(c.dw) + "x" +
                     std::to_string(c.dh));
        HBITMAP src = coordinates(c.sw, c.sh);
        HBITMAP out = BpStretchBitmap(src, c.dw, c.dh);
        ASSERT_NE(out, nullptr);
        BITMAP bm{};
        ASSERT_EQ(GetObjectW(out, sizeof bm, &bm), int(sizeof bm));
        EXPECT_EQ(bm.bmWidth, c.dw);
        EXPECT_EQ(bm.bmHeight, c.dh);
        // Uses the result's own row length, so padding in the stretched bitmap is stepped over
        // when pixels are located.
        std::vector<uint8_t> px(size_t(bm.bmWidthBytes) * size_t(c.dh));
        ASSERT_EQ(GetBitmapBits(out, LONG(px.size()), px.data()), LONG(px.size()));
        for (int y = 0; y < c.dh; ++y)
            for (int x = 0; x < c.dw; ++x) {
                const uint8_t* p = px.data() + size_t(y) * size_t(bm.bmWidthBytes) + size_t(x) * 3;
                // The source pixel under the target pixel's centre.
                ASSERT_EQ(p[0], uint8_t((2 * x + 1) * c.sw / (2 * c.dw))) << x << "," << y;
                // The cast matters for the 300-row source, whose green values wrap at 256: for y =
                // 89 the sampled row is 179 * 300 / 180 = 298, stored as 42.
                ASSERT_EQ(p[1], uint8_t((2 * y + 1) * c.sh / (2 * c.dh))) << x << "," << y;
                ASSERT_EQ(p[2], 7);
            }
        DeleteObject(out);
        DeleteObject(src);
    }
    EXPECT_EQ(BpStretchBitmap(nullptr, 70, 90), nullptr);
    HBITMAP one_bit = CreateBitmap(8, 8, 1, 1, nullptr);
    EXPECT_EQ(BpStretchBitmap(one_bit, 70, 90), nullptr);
    DeleteObject(one_bit);
    // A zero count needs both bitmaps of every round, and the one-bit one, to have been deleted.
    EXPECT_EQ(BpGdiLiveObjects(), 0);
}

TEST(Controls, ImageListTakesOnlyItsSize) {
    HIMAGELIST il = ImageList_Create(70, 90, ILC_COLOR24, 20, 1);
    ASSERT_NE(il, nullptr);
    HBITMAP fits = coordinates(70, 90), other = coordinates(71, 90);
    // A refused bitmap uses up no index: the three calls return 0, -1 and 1. Adding leaves the
    // caller's bitmap usable, since the same one is added twice.
    EXPECT_EQ(ImageList_Add(il, fits, nullptr), 0);
    EXPECT_EQ(ImageList_Add(il, other, nullptr), -1);
    EXPECT_EQ(ImageList_Add(il, fits, nullptr), 1);
    EXPECT_EQ(ImageList_GetImageCount(il), 2);
    // The copy is a bitmap of its own, deleted by the test at the end, after the list is gone.
    HBITMAP copy = BpImageListCopyImage(il, 1);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(BpImageListCopyImage(il, 2), nullptr);
    EXPECT_TRUE(ImageList_SetIconSize(il, 71, 90));  // empties the list, as Windows does
    EXPECT_EQ(ImageList_GetImageCount(il), 0);
    // Numbering starts again at 0 in the emptied list, and the bitmap refused before now matches
    // the size.
    EXPECT_EQ(ImageList_Add(il, other, nullptr), 0);
    EXPECT_TRUE(ImageList_Destroy(il));
    EXPECT_FALSE(ImageList_Destroy(il));  // a stale handle is refused
    EXPECT_EQ(ImageList_Add(il, fits, nullptr), -1);
    for (HBITMAP b : {fits, other, copy}) DeleteObject(b);
    EXPECT_EQ(ImageList_Create(0, 90, ILC_COLOR24, 1, 1), nullptr);
}

TEST(Controls, ListRowsSelectionAndStableSort) {
    HWND lv = BpCreateListView(nullptr);
    ASSERT_NE(lv, nullptr);
    // By tens these are 3, 1, 3, 1, 3. A stable sort gives 12, 18, 31, 35, 30, whereas ordering by
    // full value would put 30 ahead of 31.
    const LPARAM values[] = {31, 12, 35, 18, 30};
    // Position 99 is past the end, so each row is appended and the call returns the index it
    // really got.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(BpListViewInsertRow(lv, 99, u"r", 0, values[i]), i);
    EXPECT_EQ(BpListViewRowCount(lv), 5);
    ASSERT_TRUE(BpListViewSortRows(lv, by_tens, 0));
    std::vector<LPARAM> order;
    for (int r = 0; r < 5; ++r) {
        LPARAM p = 0;
        ASSERT_TRUE(BpListViewGetRow(lv, r, nullptr, 0, nullptr, &p, nullptr));
        order.push_back(p);
    }
    // Equal keys keep their order of insertion.
    EXPECT_EQ(order, (std::vector<LPARAM>{12, 18, 31, 35, 30}));
    EXPECT_EQ(BpListViewSortCount(lv), 1);
    EXPECT_TRUE(BpListViewSelect(lv, 1, 1));
    EXPECT_TRUE(BpListViewSelect(lv, 3, 1));
    EXPECT_EQ(BpListViewSelectedCount(lv), 2);
    // The search begins after the given row, so -1 starts at the top and each result can be passed
    // back in to find the next one.
    EXPECT_EQ(BpListViewNextSelected(lv, -1), 1);
    EXPECT_EQ(BpListViewNextSelected(lv, 1), 3);
    EXPECT_EQ(BpListViewNextSelected(lv, 3), -1);
    EXPECT_FALSE(BpListViewSelect(lv, 5, 1));
    EXPECT_TRUE(BpListViewDeleteRow(lv, 1));
    // Deleting selected row 1 shifts the other selected row from 3 to 2, and the selection moves
    // with it.
    EXPECT_EQ(BpListViewNextSelected(lv, -1), 2);
    const std::u16string long_text(400, u'x');
    const int at = BpListViewInsertRow(lv, 0, long_text.c_str(), 0, 1);
    // The buffer is larger than the 259 characters expected back, so the cut comes from the list
    // and not from this read.
    WCHAR text[300] = {};
    ASSERT_TRUE(BpListViewGetRow(lv, at, text, 300, nullptr, nullptr, nullptr));
    EXPECT_EQ(std::u16string(text).size(), 259u);
    BpDestroyListView(lv);
    EXPECT_EQ(BpListViewRowCount(lv), 0);
    EXPECT_EQ(BpListViewInsertRow(lv, 0, u"gone", 0, 0), -1);
}

// Colours and the extended style are the list's own; one list at most holds the focus, and
// a destroyed list gives it up; scrolling into view moves the top row as little as it must,
// and deleting rows keeps the top within them.
TEST(Controls, ListColoursFocusAndScrolling) {
    HWND a = BpCreateListView(nullptr), b = BpCreateListView(nullptr);
    ASSERT_TRUE(a != nullptr && b != nullptr);
    COLORREF bk = 0, fg = 0, text_bk = 0;
    ASSERT_TRUE(BpListViewGetColors(a, &bk, &fg, &text_bk));
    EXPECT_EQ(bk, RGB(255, 255, 255));
    EXPECT_EQ(fg, RGB(0, 0, 0));
    ASSERT_TRUE(BpListViewSetColors(a, RGB(127, 127, 127), RGB(255, 255, 255), CLR_NONE));
    ASSERT_TRUE(BpListViewGetColors(a, &bk, &fg, &text_bk));
    EXPECT_EQ(bk, RGB(127, 127, 127));
    EXPECT_EQ(fg, RGB(255, 255, 255));
    EXPECT_EQ(text_bk, CLR_NONE);
    ASSERT_TRUE(BpListViewGetColors(b, &bk, nullptr, nullptr));
    EXPECT_EQ(bk, RGB(255, 255, 255)) << "the other list keeps its own";

    // A mask of 0 means that all bits are replaced. The call returns the style before the change,
    // here 0.
    EXPECT_EQ(BpListViewSetExtendedStyle(a, 0, 0x21u), 0u);
    EXPECT_EQ(BpListViewSetExtendedStyle(a, LVS_EX_INFOTIP, LVS_EX_INFOTIP), 0x21u);
    EXPECT_EQ(BpListViewGetExtendedStyle(a), 0x21u | LVS_EX_INFOTIP) << "bits outside the mask stay";
    // Mask 0x1 with value 0 clears that one bit, turning 0x21 into 0x20 and leaving the info tip
    // bit set.
    EXPECT_EQ(BpListViewSetExtendedStyle(a, 0x1u, 0), 0x21u | LVS_EX_INFOTIP);
    EXPECT_EQ(BpListViewGetExtendedStyle(a), 0x20u | LVS_EX_INFOTIP);

    EXPECT_FALSE(BpListViewHasFocus(a));
    ASSERT_TRUE(BpListViewSetFocus(a));
    EXPECT_TRUE(BpListViewHasFocus(a));
    ASSERT_TRUE(BpListViewSetFocus(b));
    EXPECT_FALSE(BpListViewHasFocus(a));
    EXPECT_TRUE(BpListViewHasFocus(b));
    // A null list is a valid argument: it takes the focus away from whichever list has it.
    ASSERT_TRUE(BpListViewSetFocus(nullptr));
    EXPECT_FALSE(BpListViewHasFocus(b));
    // The focus goes back to b first, so that destroying the list has a focus to give up.
    BpListViewSetFocus(b);
    BpDestroyListView(b);
    EXPECT_FALSE(BpListViewHasFocus(b));
    EXPECT_FALSE(BpListViewSetFocus(b)) << "a destroyed list takes no focus";

    for (int i = 0; i < 10; ++i) BpListViewInsertRow(a, 99, u"r", 0, i);
    // With three rows to a page, the rows shown are the top row and the two after it.
    ASSERT_TRUE(BpListViewSetPageRows(a, 3));
    EXPECT_FALSE(BpListViewSetPageRows(a, 0));
    struct Case {
        int row, top;
        long scrolls;
    };
    // Rows 0-2 shown; each case ensures a row and reads the top and the moves so far.
    const Case cases[] = {{2, 0, 0}, {5, 3, 1}, {4, 3, 1}, {1, 1, 2}, {9, 7, 3}, {7, 7, 3}};
    // Row 5 lies below 0-2, so the top becomes 5 - 3 + 1 = 3. Row 4 is then in view, row 1 lies
    // above and becomes the top itself, and row 9 gives 9 - 3 + 1 = 7. Row 7 is already shown, so
    // the count stays at three moves.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        EXPECT_TRUE(BpListViewEnsureVisible(a, c.row));
        EXPECT_EQ(BpListViewTopRow(a), c.top);
        EXPECT_EQ(BpListViewScrollCount(a), c.scrolls);
    }
    EXPECT_FALSE(BpListViewEnsureVisible(a, 10));
    EXPECT_FALSE(BpListViewEnsureVisible(a, -1));
    EXPECT_EQ(BpListViewTopRow(a), 7);
    // Ten rows less six leaves four, so the highest top that still fills the page is 4 - 3 = 1,
    // and the old top of 7 must come down to it.
    for (int i = 0; i < 6; ++i) BpListViewDeleteRow(a, 0);
    EXPECT_EQ(BpListViewTopRow(a), 1) << "four rows left, three shown";
    BpListViewDeleteAll(a);
    EXPECT_EQ(BpListViewTopRow(a), 0);
    BpDestroyListView(a);
}

TEST(Controls, MessageBoxAnswersAndJournal) {
    // The queue of answers and the journal are shared by the whole process, so leftovers from
    // another test would upset the count and indexes below.
    BpResetMessageBoxes();
    // Unscripted: only OK is ever said yes to.
    EXPECT_EQ(MessageBoxW(nullptr, u"a", u"c", MB_OK), IDOK);
    EXPECT_EQ(MessageBoxW(nullptr, u"b", u"c", MB_YESNO | MB_ICONQUESTION), IDNO);
    EXPECT_EQ(MessageBoxW(nullptr, u"c", u"c", MB_OKCANCEL), IDCANCEL);
    // The queued answer goes to the next box shown, in place of the IDNO an unscripted yes/no box
    // gives.
    BpQueueMessageBoxAnswer(IDYES);
    EXPECT_EQ(MessageBoxW(nullptr, u"d", u"caption", MB_YESNO), IDYES);
    ASSERT_EQ(BpMessageBoxCount(), 4);
    WCHAR text[4] = {}, caption[4] = {};
    UINT type = 0;
    // Journal indexes count from 0 in the order shown, so 3 is the fourth box. A buffer of 4 holds
    // three characters and the terminator.
    ASSERT_TRUE(BpMessageBoxShown(3, text, 4, caption, 4, &type));
    EXPECT_EQ(std::u16string(text), u"d");
    EXPECT_EQ(std::u16string(caption), u"cap");  // cut to its buffer
    EXPECT_EQ(type, unsigned(MB_YESNO));
    EXPECT_FALSE(BpMessageBoxShown(4, text, 4, nullptr, 0, nullptr));
    BpResetMessageBoxes();
    EXPECT_EQ(BpMessageBoxCount(), 0);
}

namespace {

std::u16string entry_text(HWND combo, int i) {
    WCHAR t[260] = {};
    return BpComboGetLBText(combo, i, t, 260) >= 0 ? std::u16string(t) : u"<none>";
}

std::u16string edit_text(HWND combo) {
    WCHAR t[260] = {};
    BpComboGetText(combo, t, 260);
    return t;
}

}  // namespace

TEST(Controls, ComboSortsEntriesAndKeepsTheSelectionOnItsEntry) {
    // A made-up handle: for the combo box functions used here the page serves as half of the
    // lookup key, so no window has to be created.
    HWND page = reinterpret_cast<HWND>(uintptr_t(0x5150));
    // The last argument asks for sorting; the unsorted box further down passes 0.
    HWND cb = BpCreateComboBox(page, 1003, 1);
    ASSERT_NE(cb, nullptr);
    EXPECT_EQ(BpCreateComboBox(page, 1003, 1), nullptr);  // one box per page and id
    EXPECT_EQ(BpGetComboBox(page, 1003), cb);
    EXPECT_EQ(BpGetComboBox(page, 1004), nullptr);
    // Sorted ignoring case, an equal text after the one there.
    EXPECT_EQ(BpComboAddString(cb, u"memo"), 0);
    EXPECT_EQ(BpComboAddString(cb, u"Alpha"), 0);
    // Ties the number 11 to "Alpha" while it is at index 0, so the later read at index 1 shows
    // that the data moved with its entry.
    EXPECT_EQ(BpComboSetItemData(cb, 0, 11), 1);
    EXPECT_EQ(BpComboSetCurSel(cb, 0), 0);
    EXPECT_EQ(BpComboAddString(cb, u"Memo"), 2);
    EXPECT_EQ(BpComboAddString(cb, u"0day"), 0);
    const char16_t* order[] = {u"0day", u"Alpha", u"memo", u"Memo"};
    ASSERT_EQ(BpComboGetCount(cb), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(entry_text(cb, i), order[i]) << i;
    // The selection followed "Alpha" when an entry sorted before it.
    EXPECT_EQ(BpComboGetCurSel(cb), 1);
    EXPECT_EQ(BpComboGetItemData(cb, 1), 11);
    EXPECT_EQ(edit_text(cb), u"Alpha");
    // Removing an entry before it moves it up; removing it leaves none.
    EXPECT_EQ(BpComboDeleteString(cb, 0), 3);
    EXPECT_EQ(BpComboGetCurSel(cb), 0);
    EXPECT_EQ(BpComboDeleteString(cb, 0), 2);
    EXPECT_EQ(BpComboGetCurSel(cb), -1);
    // Two entries remain, at 0 and 1, so index 2 is the first one out of range.
    EXPECT_EQ(BpComboDeleteString(cb, 2), CB_ERR);
    EXPECT_EQ(BpComboGetItemData(cb, 5), CB_ERR);
    EXPECT_EQ(BpComboSetCurSel(cb, 7), CB_ERR);
    EXPECT_EQ(edit_text(cb), u"");
    // The program's text keeps the selection; the user's typing, cut to the limit, drops it.
    EXPECT_EQ(BpComboSetCurSel(cb, 1), 1);
    EXPECT_EQ(BpComboSetText(cb, u"Other"), 1);
    EXPECT_EQ(BpComboGetCurSel(cb), 1);
    EXPECT_EQ(BpComboLimitText(cb, 20), 1);
    // The limit of 20 counts characters with spaces, so the typed text ends at the "t" of "than".
    EXPECT_EQ(BpComboTypeText(cb, u"a name much longer than twenty"), 1);
    EXPECT_EQ(edit_text(cb), u"a name much longer t");
    EXPECT_EQ(BpComboGetCurSel(cb), -1);
    EXPECT_EQ(BpComboSetDroppedWidth(cb, 135), 1);
    EXPECT_EQ(BpComboGetDroppedWidth(cb), 135);
    // An unsorted box appends; a destroyed box is refused.
    HWND plain = BpCreateComboBox(page, 7, 0);
    EXPECT_EQ(BpComboAddString(plain, u"b"), 0);
    EXPECT_EQ(BpComboAddString(plain, u"a"), 1);
    BpDestroyComboBox(plain);
    BpDestroyComboBox(cb);
    BpDestroyComboBox(nullptr);
    EXPECT_EQ(BpComboGetCount(cb), CB_ERR);
    EXPECT_EQ(BpComboAddString(cb, u"x"), CB_ERR);
    // Destroying the box also frees its page and id pair, so the lookup finds nothing.
    EXPECT_EQ(BpGetComboBox(page, 1003), nullptr);
}

namespace {

struct Commands {
    std::vector<WPARAM> got;
};
// A window procedure is a plain function with no room for a test's own data, so this pointer leads
// it to the running test's record.
Commands* commands_seen = nullptr;

LRESULT record_commands(HWND, UINT message, WPARAM wparam, LPARAM) {
    if (message == WM_COMMAND && commands_seen != nullptr) commands_seen->got.push_back(wparam);
    return 0;
}

}  // namespace

TEST(Controls, AcceleratorsMatchKeyAndCtrlExactly) {
    Commands seen;
    commands_seen = &seen;
    // The window must be real here, since a translated key reaches record_commands through it.
    HWND page = BpCreateLocalWindow(nullptr, record_commands, u"page");
    ASSERT_NE(page, nullptr);
    const ACCEL entries[] = {{FVIRTKEY | FCONTROL, 'A', 40001}, {FVIRTKEY, VK_DELETE, 40008}};
    HACCEL table = CreateAcceleratorTableW(entries, 2);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(CreateAcceleratorTableW(entries, 0), nullptr);
    struct Case {
        const char* what;
        UINT message;
        WPARAM key;
        LPARAM lparam;
        int translated;
    };
    const Case cases[] = {
        {"Ctrl+A", WM_KEYDOWN, 'A', BP_KEY_CONTROL_DOWN, 1},
        {"A alone", WM_KEYDOWN, 'A', 0, 0},
        {"Delete", WM_KEYDOWN, VK_DELETE, 0, 1},
        {"Ctrl+Delete", WM_KEYDOWN, VK_DELETE, BP_KEY_CONTROL_DOWN, 0},
        {"key up", WM_KEYUP, 'A', BP_KEY_CONTROL_DOWN, 0},
        {"another key", WM_KEYDOWN, 'B', BP_KEY_CONTROL_DOWN, 0},
    };
    std::vector<WPARAM> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MSG m{page, c.message, c.key, c.lparam, 0, 0, 0};
        EXPECT_EQ(TranslateAcceleratorW(page, table, &m), c.translated);
        // WM_COMMAND carries the command in the low word and 1 in the high word to mark an
        // accelerator: 40001 becomes 65536 + 40001 = 105537.
        if (c.translated) expected.push_back(WPARAM(c.key == 'A' ? 40001 : 40008) | (WPARAM(1) << 16));
    }
    // Compares the whole sequence, so a command sent for a key that was not translated would show
    // up as an extra entry. No message loop runs, so the commands must arrive during the translate
    // calls.
    EXPECT_EQ(seen.got, expected);
    EXPECT_TRUE(DestroyAcceleratorTable(table));
    // The same Ctrl+A was translated earlier, so the refusal below comes from the destroyed table.
    MSG m{page, WM_KEYDOWN, 'A', BP_KEY_CONTROL_DOWN, 0, 0, 0};
    EXPECT_EQ(TranslateAcceleratorW(page, table, &m), 0);  // a stale table is refused
    EXPECT_FALSE(DestroyAcceleratorTable(table));
    BpDestroyLocalWindow(page);
    // The record is a local of this test, so the pointer must not outlive it. It is cleared after
    // the window is gone, while messages to the procedure could still use it.
    commands_seen = nullptr;
}

TEST(Controls, ClassCursorsAndTheMousePosition) {
    // Class cursors are looked up by handle value here, so a made-up window handle is enough.
    HWND w = reinterpret_cast<HWND>(uintptr_t(0x7711));
    const HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW), wait = LoadCursorW(nullptr, IDC_WAIT),
                  starting = LoadCursorW(nullptr, IDC_APPSTARTING);
    ASSERT_NE(arrow, nullptr);
    EXPECT_NE(arrow, wait);
    EXPECT_NE(wait, starting);
    EXPECT_EQ(LoadCursorW(nullptr, reinterpret_cast<const WCHAR*>(uintptr_t(1))), nullptr);
    EXPECT_EQ(BpGetClassCursor(w), arrow);  // never set
    // Setting returns the cursor that was there before, the arrow for a window never set, so a
    // caller can restore it later.
    EXPECT_EQ(BpSetClassCursor(w, wait), arrow);
    EXPECT_EQ(BpGetClassCursor(w), wait);
    EXPECT_EQ(BpSetClassCursor(w, arrow), wait);
    // The counter runs for the whole process, so the test measures its growth and does not expect
    // a fixed total.
    const long moves = BpCursorMoves();
    ASSERT_TRUE(SetCursorPos(40, 50));
    POINT p{};
    ASSERT_TRUE(GetCursorPos(&p));
    EXPECT_EQ(p.x, 40);
    EXPECT_EQ(p.y, 50);
    EXPECT_EQ(BpCursorMoves(), moves + 1);
    LONG width = 0, height = 0;
    ASSERT_TRUE(BpGetDialogFontMetrics(nullptr, &width, &height));
    EXPECT_GT(width, 0);
    EXPECT_GT(height, 0);
    // Both outputs are required: a null width is refused even though the height pointer is good.
    // The null window, by contrast, is accepted above.
    EXPECT_FALSE(BpGetDialogFontMetrics(nullptr, nullptr, &height));
}
