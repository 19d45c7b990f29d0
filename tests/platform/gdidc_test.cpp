// The layer's memory device contexts: fills with the DC brush, bitmap copies and image-list
// drawing clipped to the picture, the quarter and half blends with the highlight, texts
// recorded with the colours, mode and format they were drawn with, and the handles, brushes,
// modes and raster operations it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bpcontrols.h"
#include "bpui.h"

namespace {

// A 24-bit bitmap of one colour (0xBBGGRR as COLORREF).
HBITMAP solid(int w, int h, COLORREF c) {
    const size_t row = size_t((w * 24 + 31) / 32 * 4);
    std::vector<uint8_t> px(row * size_t(h), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = px.data() + size_t(y) * row + size_t(x) * 3;
            p[0] = uint8_t(c >> 16), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c);
        }
    return CreateBitmap(w, h, 1, 24, px.data());
}

// The DC's picture as rows of COLORREF, top row first.
std::vector<std::vector<COLORREF>> read(HDC dc) {
    HBITMAP b = BpCopyDcSurface(dc);
    BITMAP bm{};
    EXPECT_EQ(GetObjectW(b, sizeof bm, &bm), int(sizeof bm));
    std::vector<uint8_t> px(size_t(bm.bmWidthBytes) * size_t(bm.bmHeight));
    GetBitmapBits(b, LONG(px.size()), px.data());
    DeleteObject(b);
    std::vector<std::vector<COLORREF>> out(size_t(bm.bmHeight), std::vector<COLORREF>(size_t(bm.bmWidth)));
    for (int y = 0; y < bm.bmHeight; ++y)
        for (int x = 0; x < bm.bmWidth; ++x) {
            const uint8_t* p = px.data() + size_t(bm.bmHeight - 1 - y) * size_t(bm.bmWidthBytes) + size_t(x) * 3;
            out[size_t(y)][size_t(x)] = RGB(p[2], p[1], p[0]);
        }
    return out;
}

}  // namespace

// Each painting step on a 6 x 4 picture against the pixels it must leave: the fill clipped
// at the edges, a bitmap copied from another DC and cut at both pictures' edges, and an
// image drawn plain, blended a quarter and a half with the highlight (0, 120, 215).
TEST(DeviceContext, FillsCopiesAndImagesLandWhereTheyAreDrawn) {
    const COLORREF W = 0xFFFFFF, G = 0x7F7F7F, R = 0x0000FF, B = 0xFF0000;
    HBITMAP white = solid(6, 4, W);
    HDC dc = CreateCompatibleDC(nullptr);
    ASSERT_EQ(SelectObject(dc, white), nullptr);
    EXPECT_EQ(SetDCBrushColor(dc, G), W);
    RECT fill{-3, 1, 2, 9};
    EXPECT_EQ(FillRect(dc, &fill, static_cast<HBRUSH>(GetStockObject(DC_BRUSH))), 1);
    using Rows = std::vector<std::vector<COLORREF>>;
    EXPECT_EQ(read(dc), (Rows{{W, W, W, W, W, W}, {G, G, W, W, W, W}, {G, G, W, W, W, W}, {G, G, W, W, W, W}}));

    // A red 3 x 3 source whose top-left pixel is blue, copied from its (1, 0) to (4, 2).
    HBITMAP red = solid(3, 3, R);
    HDC src = CreateCompatibleDC(nullptr);
    SelectObject(src, red);
    SetDCBrushColor(src, B);
    RECT corner{0, 0, 1, 1};
    FillRect(src, &corner, static_cast<HBRUSH>(GetStockObject(DC_BRUSH)));
    EXPECT_TRUE(BitBlt(dc, 4, 2, 5, 5, src, 1, 0, SRCCOPY));
    EXPECT_TRUE(BitBlt(dc, 0, 0, 2, 1, src, -1, 0, SRCCOPY));  // only source column 0 exists
    EXPECT_EQ(read(dc), (Rows{{W, B, W, W, W, W}, {G, G, W, W, W, W}, {G, G, W, W, R, R}, {G, G, W, W, R, R}}));
    // The source DC's bitmap itself is unchanged: the drawing is the DC's.
    std::vector<uint8_t> px(36);
    ASSERT_EQ(GetBitmapBits(red, 36, px.data()), 36);
    EXPECT_EQ(px[24], 0x00);  // the top row (stored last), first pixel: still red, no blue

    HIMAGELIST images = ImageList_Create(2, 1, ILC_COLOR24, 1, 1);
    HBITMAP pair = solid(2, 1, R);
    ASSERT_EQ(ImageList_Add(images, pair, nullptr), 0);
    struct Case {
        UINT style;
        COLORREF expected;
    };
    // Each byte (k * highlight + (4 - k) * image + 2) / 4 for k quarters: red 255 with
    // highlight red 0 gives 191 at a quarter, 128 at a half.
    for (const Case c : {Case{ILD_TRANSPARENT, R}, Case{ILD_BLEND25, RGB(191, 30, 54)},
                         Case{ILD_TRANSPARENT | ILD_BLEND50, RGB(128, 60, 108)}}) {
        SCOPED_TRACE(c.style);
        EXPECT_TRUE(ImageList_Draw(images, 0, dc, 5, 0, c.style));  // the second pixel falls off
        const Rows rows = read(dc);
        EXPECT_EQ(rows[0][5], c.expected);
        EXPECT_EQ(rows[0][4], W);
    }
    EXPECT_FALSE(ImageList_Draw(images, 1, dc, 0, 0, ILD_NORMAL));
    ImageList_Destroy(images);
    DeleteObject(pair);
    DeleteDC(src);
    DeleteObject(red);
    DeleteDC(dc);
    DeleteObject(white);
}

// Texts are kept as drawn, each with the DC's colours, mode and format at that moment; the
// answer is the lines' height.
TEST(DeviceContext, TextsAreRecordedWithTheirColoursAndFormat) {
    HBITMAP b = solid(8, 8, 0);
    HDC dc = CreateCompatibleDC(nullptr);
    SelectObject(dc, b);
    EXPECT_EQ(SetTextColor(dc, 0xFFFFFF), 0u);
    EXPECT_EQ(SetBkColor(dc, 0x7F7F7F), 0xFFFFFFu);
    RECT r{95, 10, 310, 70};
    EXPECT_EQ(DrawTextW(dc, u"a.jpg\r\nResolution: 72x72\r\nSize: 3K\r\n ", -1, &r, DT_LEFT | DT_TOP),
              4 * BP_DC_LINE_HEIGHT);
    EXPECT_EQ(SetBkMode(dc, TRANSPARENT), OPAQUE);
    RECT s{0, 0, 5, 5};
    EXPECT_EQ(DrawTextW(dc, u"one\r\ntwo", 3, &s, DT_SINGLELINE | DT_NOPREFIX), BP_DC_LINE_HEIGHT);
    ASSERT_EQ(BpDcTextCount(dc), 2);
    struct Want {
        std::u16string text;
        RECT rect;
        COLORREF fore, back;
        int mode;
        UINT format;
    };
    const Want want[] = {{u"a.jpg\r\nResolution: 72x72\r\nSize: 3K\r\n ", r, 0xFFFFFF, 0x7F7F7F, OPAQUE, 0},
                         {u"one", s, 0xFFFFFF, 0x7F7F7F, TRANSPARENT, DT_SINGLELINE | DT_NOPREFIX}};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        WCHAR text[64] = {};
        RECT got{};
        COLORREF fore = 1, back = 1;
        int mode = 0;
        UINT format = 99;
        ASSERT_TRUE(BpDcText(dc, i, text, 64, &got, &fore, &back, &mode, &format));
        EXPECT_EQ(std::u16string(text), want[i].text);
        EXPECT_EQ(got.left, want[i].rect.left);
        EXPECT_EQ(got.top, want[i].rect.top);
        EXPECT_EQ(got.right, want[i].rect.right);
        EXPECT_EQ(got.bottom, want[i].rect.bottom);
        EXPECT_EQ(fore, want[i].fore);
        EXPECT_EQ(back, want[i].back);
        EXPECT_EQ(mode, want[i].mode);
        EXPECT_EQ(format, want[i].format);
    }
    WCHAR cut[3] = {};
    ASSERT_TRUE(BpDcText(dc, 0, cut, 3, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(std::u16string(cut), u"a.");
    EXPECT_FALSE(BpDcText(dc, 2, cut, 3, nullptr, nullptr, nullptr, nullptr, nullptr));
    DeleteDC(dc);
    DeleteObject(b);
}

// What the model refuses: a DC without picture, a stale DC, a bitmap of another depth, a
// brush it does not know, a mode or raster operation outside its set.
TEST(DeviceContext, RefusesWhatItCannotDrawOn) {
    HDC empty = CreateCompatibleDC(nullptr);
    RECT r{0, 0, 2, 2};
    HBRUSH brush = static_cast<HBRUSH>(GetStockObject(DC_BRUSH));
    EXPECT_EQ(FillRect(empty, &r, brush), 0);
    EXPECT_EQ(DrawTextW(empty, u"x", -1, &r, 0), 0);
    EXPECT_EQ(BpCopyDcSurface(empty), nullptr);
    HBITMAP mono = CreateBitmap(8, 8, 1, 1, nullptr);
    EXPECT_EQ(SelectObject(empty, mono), nullptr);
    EXPECT_EQ(FillRect(empty, &r, brush), 0);
    EXPECT_EQ(GetStockObject(0), nullptr);

    HBITMAP b = solid(2, 2, 0);
    HBITMAP c = solid(2, 2, 0);
    ASSERT_EQ(SelectObject(empty, b), nullptr);
    EXPECT_EQ(SelectObject(empty, c), b);
    EXPECT_EQ(FillRect(empty, &r, static_cast<HBRUSH>(b)), 0);
    EXPECT_EQ(FillRect(empty, nullptr, brush), 0);
    EXPECT_EQ(SetBkMode(empty, 3), 0);
    EXPECT_FALSE(BitBlt(empty, 0, 0, 1, 1, empty, 0, 0, 0x00EE0086u));
    EXPECT_EQ(DrawTextW(empty, nullptr, -1, &r, 0), 0);
    EXPECT_TRUE(DeleteDC(empty));
    EXPECT_FALSE(DeleteDC(empty));
    EXPECT_EQ(SetTextColor(empty, 0), CLR_INVALID);
    EXPECT_EQ(FillRect(empty, &r, brush), 0);
    EXPECT_EQ(BpDcTextCount(empty), 0);
    EXPECT_FALSE(DeleteDC(nullptr));
    DeleteObject(mono);
    DeleteObject(b);
    DeleteObject(c);
}
