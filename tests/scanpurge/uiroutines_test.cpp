// The window kit over briskplat's models: centring rows, the dialog base's foreground tries,
// BMP files written by ImageMagick (read back pixel for pixel against ImageMagick's own
// text dump) with right and wrong size fields, font styles kept or changed, tool tips, and
// the program's banner and icon resources as ImageMagick reads them.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "bpcom.h"
#include "scanpurge_machine.h"
#include "testsupport.h"
#include "orvelutilities.h"
#include "uiroutines.h"
#include "workdir.h"

namespace fs = std::filesystem;
using scanpurge_test::bs;

namespace {

// Makes a window and places it by its edges; SetWindowPos wants width and height, hence the
// subtractions. The caller destroys the window.
HWND window_at(RECT r, HWND parent = nullptr) {
    HWND w = BpCreateLocalWindow(parent, nullptr, u"w");
    SetWindowPos(w, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, 0);
    return w;
}

// The rectangle starts zeroed, so a failed GetWindowRect reads as an empty one and not as stray
// values.
RECT rect_of(HWND w) {
    RECT r{};
    GetWindowRect(w, &r);
    return r;
}

TEST(UiRoutines, CenterOnDesktopRows) {
    struct Row {
        const char* what;
        RECT window, reference;  // reference {0,0,0,0}: the desktop (0, 0, 1024, 768)
        BOOL horizontally, vertically;
        int expect;
        LONG left, top;
    };
    // On the desktop, left is (1024 - 200) / 2 = 412 and top (768 - 100) / 2 = 334. On the
    // reference, left is 100 + (400 - 100) / 2 = 250 and top 200 + (200 - 50) / 2 = 275. A window
    // 600 wide would start at 100 + (400 - 600) / 2 = 0, left of the reference, and is held at its
    // edge, 100. An axis that was not asked for keeps its place.
    const Row rows[] = {
        {"both axes on the desktop", {5, 5, 205, 105}, {}, 1, 1, 0, 412, 334},
        {"only across", {5, 7, 205, 107}, {}, 1, 0, 0, 412, 7},
        {"only down", {5, 7, 205, 107}, {}, 0, 1, 0, 5, 334},
        {"on a reference window", {0, 0, 100, 50}, {100, 200, 500, 400}, 1, 1, 0, 250, 275},
        {"wider than the reference: its left edge", {0, 0, 600, 50}, {100, 200, 500, 400}, 1, 1, 0, 100, 275},
        {"as tall as the reference: its top edge", {0, 0, 100, 200}, {100, 200, 500, 400}, 1, 1, 0, 250, 200},
        {"no axis asked", {5, 7, 205, 107}, {}, 0, 0, 13, 5, 7},
    };
    _UIRoutines ui;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        HWND w = window_at(r.window);
        // A row without a reference has it zeroed, so a right edge of 0 means none and null is
        // passed for the desktop.
        HWND ref = r.reference.right != 0 ? window_at(r.reference) : nullptr;
        EXPECT_EQ(ui.CenterOnDesktop(w, ref, r.horizontally, r.vertically, 0), r.expect);
        const RECT got = rect_of(w);
        EXPECT_EQ(got.left, r.left);
        EXPECT_EQ(got.top, r.top);
        // Centring moves the window and must not resize it.
        EXPECT_EQ(got.right - got.left, r.window.right - r.window.left);
        EXPECT_EQ(got.bottom - got.top, r.window.bottom - r.window.top);
        BpDestroyLocalWindow(w);
        if (ref != nullptr) BpDestroyLocalWindow(ref);
    }
    // Without a window the answer is 13, the same as when no axis is asked for.
    EXPECT_EQ(ui.CenterOnDesktop(nullptr, nullptr, 1, 1, 0), 13);
}

TEST(UiRoutines, AlignToAnchorInParentCoordinates) {
    _UIRoutines ui;
    HWND parent = window_at({100, 100, 600, 500});
    HWND w = window_at({0, 0, 50, 20}, parent);
    HWND anchor = window_at({130, 170, 230, 190}, parent);
    // The anchor is made visible first, so that the check further down can tell that the call hid
    // it.
    ShowWindow(anchor, 1);
    EXPECT_EQ(ui.AlignWindowToAnchor(w, parent, anchor, nullptr, 1, 1, 0, 0), 0);
    // 130 - 100 = 30 across and 170 - 100 = 70 down. The numbers read back are relative to the
    // parent.
    EXPECT_EQ(rect_of(w).left, 30);  // the anchor's left edge less the parent's origin
    EXPECT_EQ(rect_of(w).top, 70);
    EXPECT_EQ(rect_of(w).right - rect_of(w).left, 50);
    // ShowWindow returns whether the window was visible before the call, so false here means that
    // the alignment had hidden it.
    EXPECT_FALSE(ShowWindow(anchor, 1)) << "the anchor is hidden unless kept";
    // A point stands in for the anchor window: 150 - 100 = 50. Just the horizontal axis is asked
    // for.
    const POINT at{150, 120};
    EXPECT_EQ(ui.AlignWindowToAnchor(w, parent, nullptr, &at, 1, 0, 0, 0), 0);
    EXPECT_EQ(rect_of(w).left, 50);
    // With neither an anchor nor a point, or with neither axis, nothing can be aligned and the
    // answer is 13.
    EXPECT_EQ(ui.AlignWindowToAnchor(w, parent, nullptr, nullptr, 1, 1, 0, 0), 13);
    EXPECT_EQ(ui.AlignWindowToAnchor(w, parent, anchor, nullptr, 0, 0, 0, 0), 13);
    const SIZE size{77, 33};
    // The size has 77 and 33, but just the width is asked for, so the height stays at 20.
    EXPECT_EQ(ui.AlignWindowToAnchorNoHide(w, nullptr, nullptr, &size, 1, 0, 0), 0);
    EXPECT_EQ(rect_of(w).right - rect_of(w).left, 77);
    EXPECT_EQ(rect_of(w).bottom - rect_of(w).top, 20);
    // Here a call that asks for nothing succeeds with 0, unlike AlignWindowToAnchor above, which
    // answers 13.
    EXPECT_EQ(ui.AlignWindowToAnchorNoHide(w, nullptr, nullptr, nullptr, 0, 0, 0), 0);
    for (HWND h : {w, anchor, parent}) BpDestroyLocalWindow(h);
}

// A dialog whose start-up counts what the base calls.
class CountingDialog : public _IBASEWindow {
public:
    intptr_t DialogProc(HWND, UINT, WPARAM, LPARAM) override { return 0; }
    // Counted because start-up is to call this exactly once, whether or not the foreground was
    // granted.
    void InitDialogTexts() override { ++texts; }
    int texts = 0;
    // Lets the test reach the base's tool tips. The dialog still owns them, so the pointer is good
    // for the dialog's life.
    _TOOLTIPS* tips() { return m_pToolTips.get(); }
};

// InitializeBaseWindow asks for the foreground until it is granted, and gives up after ten
// requests. The same start-up also fills in the texts, centres the window and creates the tool
// tips, which is checked in both cases.
TEST(DialogBase, ForegroundTriesStopAtTenOrAtSuccess) {
    _UIRoutines ui;
    ui.StoreIcons(reinterpret_cast<HICON>(uintptr_t(0x11)), nullptr);
    for (const bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "refused" : "granted");
        HWND w = window_at({0, 0, 200, 100});
        CountingDialog dialog;
        BpRefuseForeground(refused);
        // The request counter runs on from case to case, so the difference is what counts.
        const long before = BpForegroundRequests();
        dialog.InitializeBaseWindow(w, ui, nullptr);
        // The refusal is not tied to this window. It is lifted before the checks, so that an
        // assertion leaving the test early cannot leave it on for later tests.
        BpRefuseForeground(0);
        EXPECT_EQ(BpForegroundRequests() - before, refused ? 10 : 1);
        EXPECT_EQ(dialog.texts, 1);
        // The window is 200 wide: (1024 - 200) / 2 = 412.
        EXPECT_EQ(rect_of(w).left, 412) << "centred on the desktop";
        ASSERT_NE(dialog.tips(), nullptr);
        EXPECT_TRUE(dialog.tips()->AddTool(w, w, u"Remove the selected scanners"));
        EXPECT_EQ(dialog.tips()->MaxTipWidth(), 200);
        BpDestroyLocalWindow(w);
    }
}

// Until Create has run, adding a tool fails and a request for display information leaves the
// module handle empty. Afterwards both work, and the handle given out is the one Create was given.
TEST(ToolTips, NothingBeforeCreate) {
    _TOOLTIPS tips;
    EXPECT_FALSE(tips.AddTool(nullptr, nullptr, u"x"));
    NMTTDISPINFOW info{};
    info.hdr.code = TTN_GETDISPINFOW;
    tips.OnGetDispInfo(&info.hdr);
    EXPECT_EQ(info.hinst, nullptr);
    // A made-up handle; the test just compares its value.
    HMODULE instance = reinterpret_cast<HMODULE>(uintptr_t(0x4000));
    ASSERT_TRUE(tips.Create(nullptr, instance, 0));
    tips.OnGetDispInfo(&info.hdr);
    EXPECT_EQ(info.hinst, instance);
    EXPECT_TRUE(tips.AddTool(nullptr, nullptr, u"x"));
    // One tool and not two: the attempt before Create left nothing behind.
    ASSERT_EQ(tips.Tools().size(), 1u);
    EXPECT_EQ(tips.Tools()[0].cbSize, 44u);
    EXPECT_EQ(tips.Tools()[0].uFlags, 19u);
}

// Gives each test an empty directory named after it. It is cleared before the test and not after,
// so files of an earlier run cannot pass for this run's and those of the last run stay for
// inspection.
class BitmapFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testsupport::work_dir() / "uiroutines" /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    fs::path dir_;
};

TEST_F(BitmapFiles, ImageMagickBmpsLoadWithTheirPixels) {
    // A missing judge fails the test and does not skip it.
    if (!testsupport::have_tool("convert")) FAIL() << testsupport::missing_judge("convert");
    struct Row {
        const char* what;
        const char* options;
    };
    // Each option text ends in ImageMagick's format prefix, and the file name is joined straight
    // onto it, so no blank may follow the colon.
    const Row rows[] = {
        {"24-bit BMP3", "-type TrueColor BMP3:"},
        {"8-bit palette BMP3", "-type Palette -colors 4 BMP3:"},
        {"24-bit BMP4 (124-byte header)", "-type TrueColor BMP:"},
    };
    _UIRoutines ui;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const fs::path file = dir_ / "banner.bmp";
        // Removed first, so that the picture of the row before cannot stand in for one that was
        // not written.
        fs::remove(file);
        // 7 x 3 (rows padded to 4 bytes): red, green and blue columns over a white one.
        ASSERT_EQ(testsupport::run("convert -size 7x3 xc:white -fill red -draw 'point 0,0' -fill '#00ff00' "
                                   "-draw 'point 3,1' -fill blue -draw 'point 6,2' " +
                                   std::string(r.options) + file.string()),
                  0);
        HBITMAP b = ui.LoadBitmapFromFile(nullptr, bs(file));
        ASSERT_NE(b, nullptr);
        BITMAP info{};
        ASSERT_NE(GetObjectW(b, int(sizeof info), &info), 0);
        EXPECT_EQ(info.bmWidth, 7);
        EXPECT_EQ(info.bmHeight, 3);
        // The row length is taken from the bitmap, padding included: 7 pixels of 3 bytes are 21,
        // padded to 24. The palette file is read as 3 bytes a pixel too, so it must come out of
        // the loader as 24-bit.
        std::vector<uint8_t> rows_bgr(size_t(info.bmWidthBytes) * 3);
        ASSERT_GT(GetBitmapBits(b, LONG(rows_bgr.size()), rows_bgr.data()), 0);
        // ImageMagick's own dump of the file judges the pixels.
        std::string dump;
        // tail drops the header line of the text dump, leaving one line for each pixel.
        ASSERT_EQ(testsupport::run("convert " + file.string() + " -depth 8 txt:- | tail -n +2", &dump), 0);
        std::istringstream lines(dump);
        std::string line;
        int checked = 0;
        while (std::getline(lines, line)) {
            int x = 0, y = 0, red = 0, green = 0, blue = 0;
            if (std::sscanf(line.c_str(), "%d,%d: (%d,%d,%d", &x, &y, &red, &green, &blue) != 5) continue;
            // The layer's rows are bottom-up, as the file's are.
            const uint8_t* px = rows_bgr.data() + size_t(info.bmWidthBytes) * size_t(2 - y) + size_t(x) * 3;
            // The bytes of a pixel lie in the order blue, green, red. The row index 2 - y turns
            // the dump's top row 0 into the last of the three stored rows.
            EXPECT_EQ(px[2], red) << x << "," << y;
            EXPECT_EQ(px[1], green) << x << "," << y;
            EXPECT_EQ(px[0], blue) << x << "," << y;
            ++checked;
        }
        // 7 x 3 pixels. Lines that do not parse are skipped, so without this count a dump in
        // another form would pass with nothing compared.
        EXPECT_EQ(checked, 21);
        DeleteObject(b);
    }
}

// The loader wants the BM signature and a size field equal to the file's real length. Each row
// breaks one of these in an otherwise good file, save the last, which is empty.
TEST_F(BitmapFiles, WrongSizeFieldOrSignatureGivesNone) {
    if (!testsupport::have_tool("convert")) FAIL() << testsupport::missing_judge("convert");
    const fs::path file = dir_ / "good.bmp";
    ASSERT_EQ(testsupport::run("convert -size 5x2 xc:gray BMP3:" + file.string()), 0);
    const std::vector<unsigned char> good = testsupport::read_file(file);
    // More than the 14 and 40 bytes of the two headers, so there are pixels behind them and the
    // offsets changed below exist.
    ASSERT_GT(good.size(), 54u);
    _UIRoutines ui;
    struct Row {
        const char* what;
        std::vector<unsigned char> bytes;
    };
    // Copies the good file and changes one byte of the copy. Offset 2 holds the lowest byte of the
    // size field; a value of 255 would wrap to 0, which is still a wrong size.
    auto with = [&](size_t at, unsigned char v) {
        auto b = good;
        b[at] = v;
        return b;
    };
    // One byte more while the size field stays, so the field is now too small by one.
    std::vector<unsigned char> longer = good;
    longer.push_back(0);
    const Row rows[] = {
        {"size field one more", with(2, uint8_t(good[2] + 1))},
        {"a byte past the size field", longer},
        {"cut short", std::vector<unsigned char>(good.begin(), good.end() - 1)},
        {"no BM", with(0, 'X')},
        {"empty", {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const fs::path bad = dir_ / "bad.bmp";
        // Opening the file truncates it, so nothing of the row before remains, and the temporary
        // stream is closed before the loader reads. The empty row leaves a file of no bytes.
        std::ofstream(bad, std::ios::binary).write(reinterpret_cast<const char*>(r.bytes.data()),
                                                   std::streamsize(r.bytes.size()));
        EXPECT_EQ(ui.LoadBitmapFromFile(nullptr, bs(bad)), nullptr);
    }
    // The unchanged file loads, which shows that the refusals above come from the changes and not
    // from the picture.
    HBITMAP b = ui.LoadBitmapFromFile(nullptr, bs(file));
    EXPECT_NE(b, nullptr);
    DeleteObject(b);
    EXPECT_EQ(ui.LoadBitmapFromFile(nullptr, bs(dir_ / "missing.bmp")), nullptr);
}

TEST(UiRoutines, FontStylesKeptOrChanged) {
    _UIRoutines ui;
    HWND w = window_at({0, 0, 10, 10});
    // The three style arguments are underline, italic and strike-out, and they read the unexpected
    // way round: 0 turns the style on, 1 turns it off and 2 keeps it. So 0, 0, 1 gives underlined
    // and italic without strike-out.
    ASSERT_NE(ui.SetControlFontStyle(w, 8, 0, 0, 1, 700), nullptr);
    UiFont f = ui.ControlFont(w);
    EXPECT_EQ(f.underline, 1);
    EXPECT_EQ(f.italic, 1);
    EXPECT_EQ(f.strikeOut, 0);
    EXPECT_EQ(f.weight, 700);
    EXPECT_EQ(f.height, -11) << "8 points asked over 8 points: the height stays";
    ui.SetControlFontStyle(w, 12, 2, 2, 2, 400);
    f = ui.ControlFont(w);
    EXPECT_EQ(f.underline, 1) << "2 keeps the control's underline";
    EXPECT_EQ(f.italic, 1);
    EXPECT_EQ(f.strikeOut, 0);
    EXPECT_EQ(f.height, -16);
    // This call takes the font height itself, -20, where SetControlFontStyle takes points. The
    // styles read as before: 1 removes the underline, 2 keeps italic and 0 adds strike-out.
    ui.SetControlFontSize(w, -20, 1, 2, 0, 400);
    f = ui.ControlFont(w);
    EXPECT_EQ(f.height, -20);
    EXPECT_EQ(f.underline, 0);
    EXPECT_EQ(f.italic, 1);
    EXPECT_EQ(f.strikeOut, 1);
    BpDestroyLocalWindow(w);
}

TEST(UiRoutines, WaitCursorRestoresThePrevious) {
    _UIRoutines ui;
    HCURSOR arrow = LoadCursorW(nullptr, IDC_ARROW);
    SetCursor(arrow);
    ui.BeginWaitCursor();
    // The second call finds the wait cursor already showing and must not save it over the arrow.
    // One EndWaitCursor then brings the arrow back, so the calls are not counted in pairs.
    ui.BeginWaitCursor();
    EXPECT_EQ(BpCurrentCursor(), LoadCursorW(nullptr, IDC_WAIT));
    ui.EndWaitCursor();
    EXPECT_EQ(BpCurrentCursor(), arrow) << "the cursor of before the first wait";
}

}  // namespace

namespace {

// A 24-bit bitmap of w x h in one colour (bytes blue, green, red; rows padded to 4 bytes).
HBITMAP solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    // Rounds the row up to a multiple of 4: 7 pixels are 21 bytes and become 24, while 4 pixels
    // are 12 and stay 12.
    const int stride = (w * 3 + 3) / 4 * 4;
    std::vector<uint8_t> rows(size_t(stride) * size_t(h), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = rows.data() + size_t(y) * size_t(stride) + size_t(x) * 3;
            p[0] = b, p[1] = g, p[2] = r;
        }
    // CreateBitmap copies the bytes, so the buffer may go when the function returns. The caller
    // deletes the bitmap.
    return CreateBitmap(w, h, 1, 24, rows.data());
}

// A surface's pixels (24-bit, rows bottom-up), read by their place from the top; the
// bitmap is deleted.
struct Pixels {
    BITMAP info{};
    std::vector<uint8_t> px;
    // Takes the bitmap over. Its dimensions are read first because they size the buffer, then the
    // bits are copied, and after that the bitmap can be deleted. Callers check for null
    // beforehand.
    explicit Pixels(HBITMAP surface) {
        GetObjectW(surface, int(sizeof info), &info);
        px.resize(size_t(info.bmWidthBytes) * size_t(info.bmHeight));
        GetBitmapBits(surface, LONG(px.size()), px.data());
        DeleteObject(surface);
    }
    // Rows are stored from the bottom: in a surface 30 high, y = 5 is stored row 24. The place is
    // not checked against the size, so it must lie within the surface.
    bool is(int x, int y, uint8_t r, uint8_t g, uint8_t b) const {
        const uint8_t* p = px.data() + size_t(info.bmWidthBytes) * size_t(info.bmHeight - 1 - y) + size_t(x) * 3;
        return p[2] == r && p[1] == g && p[0] == b;
    }
};

// The place starts at 110, 105 on the screen and the window at 100, 100, so the picture belongs at
// 10, 5 inside the window. The bitmap has no green in it, so the key colour hides none of its
// pixels.
TEST(DrawTransparentBmp, AtThePlaceInTheClientArea) {
    HWND window = window_at({100, 100, 140, 130});
    HWND place = window_at({110, 105, 130, 125}, window);
    HBITMAP red = solid(4, 3, 255, 0, 0);
    // The unstretched pass has to come first. Nothing here clears the window in between, and red
    // left by a stretched picture would spoil the check that 25, 20 is not red.
    for (const int stretch : {0, 1}) {
        SCOPED_TRACE(stretch);
        ASSERT_TRUE(OrvelUtilities::DrawTransparentBmp(window, red, place, RGB(0, 255, 0), stretch));
        HBITMAP surface = BpCopyWindowSurface(window);
        ASSERT_NE(surface, nullptr);
        const Pixels px(surface);
        EXPECT_TRUE(px.is(10, 5, 255, 0, 0)) << "the place's corner, relative to the window";
        EXPECT_FALSE(px.is(9, 5, 255, 0, 0));
        // Stretched, the picture covers columns 10 to 29 and rows 5 to 24, which takes in 25, 20.
        // At its own size it ends at column 13 and row 7.
        EXPECT_EQ(px.is(25, 20, 255, 0, 0), stretch != 0) << "stretched to the place's 20 x 20, else 4 x 3";
    }
    EXPECT_FALSE(OrvelUtilities::DrawTransparentBmp(nullptr, red, place, 0, 0));
    DeleteObject(red);
    BpDestroyLocalWindow(place);
    BpDestroyLocalWindow(window);
}

// ImageMagick's reading of a bitmap the layer saved as a BMP file: each pixel's colour.
std::map<std::pair<int, int>, COLORREF> magick_pixels(HBITMAP bitmap, const fs::path& file) {
    std::map<std::pair<int, int>, COLORREF> pixels;
    // When the bitmap cannot be saved, or ImageMagick cannot read it, the map comes back empty.
    // Callers therefore check the number of pixels before looking any up.
    if (BpGdiSaveBitmap(bitmap, bs(file)) != 0) return pixels;
    std::string dump;
    if (testsupport::run("convert " + file.string() + " -depth 8 txt:- | tail -n +2", &dump) != 0) return pixels;
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);) {
        int x = 0, y = 0, red = 0, green = 0, blue = 0;
        if (std::sscanf(line.c_str(), "%d,%d: (%d,%d,%d", &x, &y, &red, &green, &blue) == 5)
            pixels[{x, y}] = RGB(red, green, blue);
    }
    return pixels;
}

constexpr COLORREF white_px = RGB(255, 255, 255), grey_px = RGB(128, 128, 128), black_px = RGB(0, 0, 0),
                   face_px = RGB(192, 192, 192);

// A pixel, counted from the top left corner, and the colour it must have.
struct Probe {
    int x, y;
    COLORREF colour;
};

// A 60 x 24 white picture on a memory DC, for one button.
struct ButtonCanvas {
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP picture = solid(60, 24, 255, 255, 255);
    HWND button = BpCreateLocalWindow(nullptr, nullptr, u"Remove");
    // Drawing on the DC lands in the picture from here on. The DC and the picture already exist,
    // as members are set up before the constructor's body runs.
    ButtonCanvas() { SelectObject(dc, picture); }
    // The DC goes first, since a bitmap should not be deleted while it is selected into one.
    ~ButtonCanvas() {
        DeleteDC(dc);
        DeleteObject(picture);
        BpDestroyLocalWindow(button);
    }
    // What the system would pass for an owner-drawn button covering the whole picture. Just the
    // state varies; the fields not set here, the left and top edges among them, stay 0.
    DRAWITEMSTRUCT item(UINT state) const {
        DRAWITEMSTRUCT d{};
        d.itemState = state;
        d.hwndItem = button;
        d.hDC = dc;
        d.right = 60, d.bottom = 24;
        return d;
    }
    // Copies what has been drawn so far and compares chosen pixels as ImageMagick reads them from
    // the saved file. A failed ASSERT ends this helper alone, and the calling test goes on.
    void expect(const std::vector<Probe>& probes, const fs::path& file) const {
        HBITMAP drawn = BpCopyDcSurface(dc);
        const auto pixels = magick_pixels(drawn, file);
        DeleteObject(drawn);
        ASSERT_EQ(pixels.size(), 60u * 24u) << "ImageMagick reads the whole picture";
        for (const auto& p : probes) {
            const auto it = pixels.find({p.x, p.y});
            ASSERT_NE(it, pixels.end());
            EXPECT_EQ(it->second, p.colour) << "at " << p.x << "," << p.y;
        }
    }
};

TEST_F(BitmapFiles, ButtonFramesDrawTheirOutlines) {
    IMGF_REQUIRE_JUDGE("convert");
    struct Row {
        const char* what;
        BOOL pressed, isDefault;
        COLORREF inner, light, dark, frame;
    };
    // The frame is made of nested rings. Ring 0 is the grey outline with its corners left out,
    // ring 1 the inner outline, ring 2 the light and dark edges, and ring 3 the default button's
    // frame. Counted from the far side of a 60 x 24 picture, ring 2 is column 57 and row 21, and
    // ring 3 column 56 and row 20. The middle stays white, as the frame does not fill.
    const Row rows[] = {
        {"up", 0, 0, white_px, white_px, grey_px, white_px},
        {"pressed: the inner outline black, the edges swapped", 1, 0, black_px, grey_px, white_px, white_px},
        {"default: a black frame inside", 0, 1, white_px, white_px, grey_px, black_px},
        {"pressed default", 1, 1, black_px, grey_px, white_px, black_px},
    };
    _UIRoutines ui;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ButtonCanvas canvas;
        const RECT all{0, 0, 60, 24};
        ui.DrawButtonFrame(canvas.dc, &all, 0, r.pressed, r.isDefault);
        canvas.expect({{0, 0, white_px},    {2, 0, white_px},  {3, 0, grey_px},     {30, 0, grey_px},
                       {59, 12, grey_px},   {0, 12, grey_px},  {57, 23, white_px},  {30, 23, grey_px},
                       {30, 1, r.inner},    {1, 12, r.inner},  {3, 1, r.inner},     {30, 2, r.light},
                       {2, 12, r.light},    {30, 21, r.dark},  {57, 12, r.dark},    {3, 12, r.frame},
                       {30, 3, r.frame},    {56, 20, r.frame}, {30, 12, white_px},  {4, 4, white_px}},
                      dir_ / "frame.bmp");
        // The owner-drawn button is that frame with its text on top.
        ButtonCanvas owner;
        // The same row, expressed as the state flags of an owner-drawn button. It gets a canvas of
        // its own, so the frame drawn before cannot satisfy these probes.
        const DRAWITEMSTRUCT item = owner.item((r.pressed ? ODS_SELECTED : 0u) | (r.isDefault ? ODS_DEFAULT : 0u));
        ui.DrawOwnerDrawButton(&item);
        owner.expect({{30, 0, grey_px}, {30, 1, r.inner}, {3, 12, r.frame}}, dir_ / "owner.bmp");
        ASSERT_EQ(BpDcTextCount(owner.dc), 1);
        WCHAR text[16];
        RECT at{};
        COLORREF colour = 0;
        BpDcText(owner.dc, 0, text, 16, &at, &colour, nullptr, nullptr, nullptr);
        EXPECT_EQ(scanpurge_test::u8(text), "Remove");
        // The text of a pressed button moves 2 pixels to the right.
        EXPECT_EQ(at.left, r.pressed ? 2 : 0);
    }
}

TEST_F(BitmapFiles, RoundedButtonsFillOutlineAndFrame) {
    IMGF_REQUIRE_JUDGE("convert");
    struct Row {
        const char* what;
        UINT state;
        BOOL rounded;
        COLORREF corner, outline, light, dark, focus, text;
        int back_mode;
    };
    // A rounded button leaves the corner pixel white, a square one fills it. The outline is black
    // with the focus or as default button, and has the face colour otherwise. The light and dark
    // edges swap when pressed, the ring at 3 turns black with the focus, and the disabled row has
    // grey text on an opaque background.
    const Row rows[] = {
        {"rounded", 0, 1, white_px, face_px, white_px, grey_px, face_px, black_px, TRANSPARENT},
        {"focused: outlined and framed", ODS_FOCUS, 1, white_px, black_px, white_px, grey_px, black_px, black_px,
         TRANSPARENT},
        {"pressed square", ODS_SELECTED, 0, face_px, face_px, grey_px, white_px, face_px, black_px, TRANSPARENT},
        {"disabled default", ODS_DEFAULT | ODS_DISABLED, 1, white_px, black_px, white_px, grey_px, face_px, grey_px,
         OPAQUE},
    };
    _UIRoutines ui;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ButtonCanvas canvas;
        // The fill is the stock DC brush, whose colour belongs to the DC. Drawing that changes
        // this colour for its own lines would change the fill as well, so it has to be put back,
        // as the check below the probes asks.
        SetDCBrushColor(canvas.dc, face_px);
        const DRAWITEMSTRUCT item = canvas.item(r.state);
        ui.DrawRoundedButton(&item, HBRUSH(GetStockObject(DC_BRUSH)), r.rounded);
        // Here the light and dark edges lie on ring 1, so the far ones are row 22 and column 58,
        // one pixel further out than in DrawButtonFrame.
        canvas.expect({{0, 0, r.corner},
                       {30, 0, r.outline},
                       {0, 12, r.outline},
                       {30, 23, r.outline},
                       {30, 1, r.light},
                       {1, 12, r.light},
                       {30, 22, r.dark},
                       {58, 12, r.dark},
                       {30, 3, r.focus},
                       {3, 12, r.focus},
                       {30, 12, face_px}},
                      dir_ / "rounded.bmp");
        EXPECT_EQ(BpGetDCBrushColor(canvas.dc), face_px) << "the DC brush is left as it was";
        ASSERT_EQ(BpDcTextCount(canvas.dc), 1);
        COLORREF colour = 0;
        int mode = 0;
        BpDcText(canvas.dc, 0, nullptr, 0, nullptr, &colour, nullptr, &mode, nullptr);
        EXPECT_EQ(colour, r.text);
        EXPECT_EQ(mode, r.back_mode);
    }
    ButtonCanvas canvas;
    const DRAWITEMSTRUCT item = canvas.item(0);
    // Without a brush the inside is not filled, so the middle keeps the white of the canvas.
    ui.DrawRoundedButton(&item, nullptr, 1);
    canvas.expect({{30, 12, white_px}}, dir_ / "nofill.bmp");
}

TEST_F(BitmapFiles, BannerIsTheProgramsBitmap105) {
    IMGF_REQUIRE_JUDGE("convert");
    HBITMAP banner = LoadBitmapW(nullptr, MAKEINTRESOURCEW(105));
    ASSERT_NE(banner, nullptr) << "the program's own resource";
    BITMAP info{};
    ASSERT_NE(GetObjectW(banner, int(sizeof info), &info), 0);
    EXPECT_EQ(info.bmWidth, 200);
    EXPECT_EQ(info.bmHeight, 37);
    // The resource with a BMP file's header before it is a file ImageMagick reads; the
    // bitmap loaded from it, saved by the layer, has the very same pixels.
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(105), RT_BITMAP);
    ASSERT_NE(found, nullptr);
    // The pointer leads into the loaded module's resource data, so there is nothing to free.
    const auto* bytes = static_cast<const uint8_t*>(LockResource(LoadResource(nullptr, found)));
    const uint32_t size = SizeofResource(nullptr, found);
    std::vector<uint8_t> file = {'B', 'M'};
    // The rest of the file header after BM: the file's length, the reserved field, and the offset
    // of the pixels, 14 + 40 = 54. That offset holds for a 40-byte info header without a palette.
    // The values are written lowest byte first.
    for (uint32_t v : {size + 14, 0u, 14u + 40u})
        for (int i = 0; i < 4; ++i) file.push_back(uint8_t(v >> (8 * i)));
    file.insert(file.end(), bytes, bytes + size);
    std::ofstream(dir_ / "resource.bmp", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    std::string facts;
    ASSERT_EQ(testsupport::run("identify -format '%m %w %h %[type]' " + (dir_ / "resource.bmp").string(), &facts), 0);
    // Twelve characters cover the format, width and height. The type that follows is left
    // unjudged.
    EXPECT_EQ(facts.substr(0, 12), "BMP3 200 37 ");
    const auto pixels = magick_pixels(banner, dir_ / "loaded.bmp");
    ASSERT_EQ(pixels.size(), 200u * 37u);
    std::string diff;
    // The metric AE counts the pixels that differ, and compare prints it on the error stream. The
    // printed text is judged and not the exit status: a count other than zero does not begin with
    // 0, and neither does an error message.
    testsupport::run("compare -metric AE " + (dir_ / "resource.bmp").string() + " " + (dir_ / "loaded.bmp").string() +
                         " null: 2>&1",
                     &diff);
    EXPECT_EQ(diff.substr(0, 1), "0") << diff;
    // The background runs from one blue in row 0 to another in row 33, and rows 34 and 36 are
    // orange. Row 12 is worked out in whole numbers: red 16 + 32 * 12 / 33 = 27, green 58 + 54 *
    // 12 / 33 = 77, blue 128 + 64 * 12 / 33 = 151.
    const Probe probes[] = {{0, 0, RGB(0x10, 0x3A, 0x80)},   {199, 33, RGB(0x30, 0x70, 0xC0)},
                            {100, 34, RGB(0xF0, 0x90, 0x20)}, {0, 36, RGB(0xF0, 0x90, 0x20)},
                            {8, 5, white_px},                 {27, 30, white_px},
                            {15, 10, grey_px},                {15, 26, grey_px},
                            {15, 11, white_px},               {28, 12, RGB(0x10 + 0x20 * 12 / 33, 0x3A + 0x36 * 12 / 33,
                                                                            0x80 + 0x40 * 12 / 33)}};
    for (const auto& p : probes) EXPECT_EQ(pixels.at({p.x, p.y}), p.colour) << "at " << p.x << "," << p.y;
    DeleteObject(banner);
    // There is no bitmap 106, so the load gives null and sets the error for a missing name.
    EXPECT_EQ(LoadBitmapW(nullptr, MAKEINTRESOURCEW(106)), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_RESOURCE_NAME_NOT_FOUND));
}

// The program's icon group 105 with its images as an ICO file: each directory entry's last
// field, the image's resource, becomes the image's offset in the file.
std::vector<uint8_t> icon_file_of_resources() {
    // Copies one resource of the program, or gives an empty vector when it is not there.
    auto bytes_of = [](const WCHAR* name, const WCHAR* type) {
        HRSRC found = FindResourceW(nullptr, name, type);
        const auto* b = static_cast<const uint8_t*>(LockResource(LoadResource(nullptr, found)));
        return found == nullptr ? std::vector<uint8_t>{} : std::vector<uint8_t>(b, b + SizeofResource(nullptr, found));
    };
    const std::vector<uint8_t> group = bytes_of(MAKEINTRESOURCEW(105), RT_GROUP_ICON);
    // The group starts with a 6-byte header whose last two bytes count the images. The low byte is
    // read, which is enough for up to 255.
    if (group.size() < 6) return {};
    const size_t count = group[4];
    // The header is the same in the resource and in a file, so it is taken over as it is. The
    // images are gathered apart, because they must follow the complete directory.
    std::vector<uint8_t> file(group.begin(), group.begin() + 6), images;
    // Stops early when the group is too short for the number of entries it announces, so no read
    // goes past its end.
    for (size_t i = 0; i < count && group.size() >= 6 + 14 * (i + 1); ++i) {
        const uint8_t* e = group.data() + 6 + 14 * i;
        // Bytes 12 and 13 of an entry, low byte first, are the id of the icon resource holding the
        // image.
        const std::vector<uint8_t> image = bytes_of(MAKEINTRESOURCEW(e[12] | e[13] << 8), RT_ICON);
        // Where this image will lie: the header, the full directory at 16 bytes an entry, and the
        // images gathered so far. With two images the first starts at 6 + 32 = 38.
        const uint32_t at = uint32_t(6 + 16 * count + images.size());
        // The first 12 bytes are common to both forms. The 4-byte offset then takes the place of
        // the 2-byte id, which turns an entry of 14 bytes into one of 16.
        file.insert(file.end(), e, e + 12);
        for (int b = 0; b < 4; ++b) file.push_back(uint8_t(at >> (8 * b)));
        images.insert(images.end(), image.begin(), image.end());
    }
    file.insert(file.end(), images.begin(), images.end());
    return file;
}

TEST_F(BitmapFiles, IconIsTheProgramsIcon105AtTheSizesStartUpLoads) {
    IMGF_REQUIRE_JUDGE("convert");
    const auto file = icon_file_of_resources();
    const fs::path ico = dir_ / "icon.ico";
    std::ofstream(ico, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
    std::string facts;
    ASSERT_EQ(testsupport::run("identify -format '%m %w %h %z;' " + ico.string(), &facts), 0);
    // The order matters too: the frame numbers in the rows below count the images as listed here,
    // 0 for 16 pixels and 1 for 32.
    EXPECT_EQ(facts, "ICO 16 16 8;ICO 32 32 8;") << "ImageMagick reads both images of the resource";

    // Each size as the layer scales it, against ImageMagick's point-filter resize (the
    // nearest pixel centre) of the image the layer is to choose: the colours with the alpha
    // set aside, and the mask.
    struct Row {
        const char* what;
        // The size asked for and the image it should be scaled from. By nearest pixel centre,
        // column 17 at width 24 comes from (17 + 0.5) * 32 / 24 = 23.3, so column 23 of the
        // 32-pixel image.
        int cx, cy, frame;
        std::vector<Probe> colours;
        std::vector<std::pair<int, int>> see_through;
    };
    const COLORREF red = RGB(0xD0, 0x20, 0x20), edge = RGB(0x40, 0x40, 0x40);
    const Row rows[] = {
        {"small, as start-up loads it: the 16-pixel image", 11, 12, 0, {{8, 9, red}, {1, 0, black_px}},
         {{0, 0}, {10, 0}}},
        {"large, as start-up loads it", 32, 32, 1,
         {{23, 18, red}, {20, 22, white_px}, {6, 2, edge}, {12, 8, grey_px}, {12, 10, white_px}, {0, 0, black_px}},
         {{0, 0}, {31, 0}, {5, 20}}},
        {"16 exactly", 16, 16, 0, {{11, 9, red}, {10, 11, white_px}, {3, 1, edge}, {6, 4, grey_px}}, {{0, 0}}},
        {"24: the larger image of the two as near", 24, 24, 1, {{17, 14, red}}, {{0, 0}}},
    };
    const long live = BpIconLiveCount();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        HICON icon = HICON(LoadImageW(nullptr, MAKEINTRESOURCEW(105), IMAGE_ICON, r.cx, r.cy, LR_SHARED));
        ASSERT_NE(icon, nullptr);
        // Asking again for the same shared size gives the same handle and not a second icon.
        EXPECT_EQ(LoadImageW(nullptr, MAKEINTRESOURCEW(105), IMAGE_ICON, r.cx, r.cy, LR_SHARED), icon) << "shared";
        int cx = 0, cy = 0;
        ASSERT_TRUE(BpIconSize(icon, &cx, &cy));
        EXPECT_EQ(cx, r.cx);
        EXPECT_EQ(cy, r.cy);
        ICONINFO info{};
        // GetIconInfo makes two new bitmaps, which the caller has to delete; this is done once
        // both have been read.
        ASSERT_TRUE(GetIconInfo(icon, &info));
        // The exclamation mark makes ImageMagick ignore the proportions. Otherwise a square image
        // asked for at 11 x 12 would come out smaller than that.
        const std::string size = std::to_string(r.cx) + "x" + std::to_string(r.cy) + "!";
        const std::string frame = ico.string() + "[" + std::to_string(r.frame) + "]";
        const fs::path colour = dir_ / "colour.bmp", mask = dir_ / "mask.bmp";
        const auto colours = magick_pixels(info.hbmColor, colour);
        const auto masks = magick_pixels(info.hbmMask, mask);
        DeleteObject(info.hbmColor);
        DeleteObject(info.hbmMask);
        // Also guards the lookups with at() further down, which throw for a pixel that is absent.
        ASSERT_EQ(colours.size(), size_t(r.cx * r.cy));
        ASSERT_EQ(masks.size(), size_t(r.cx * r.cy));
        // Each bitmap is compared with ImageMagick's own scaling of the chosen image. Alpha is 0
        // where the icon is see-through while the mask is white there, so the extracted alpha is
        // negated first.
        for (const auto& [what, ours, magick] :
             {std::tuple{"colours", colour, "-alpha off"}, std::tuple{"mask", mask, "-alpha extract -negate"}}) {
            const fs::path theirs = dir_ / (std::string(what) + "_magick.bmp");
            ASSERT_EQ(testsupport::run("convert '" + frame + "' -filter point -resize " + size + " " + magick +
                                       " -type TrueColor " + theirs.string()),
                      0);
            std::string diff;
            testsupport::run("compare -metric AE " + ours.string() + " " + theirs.string() + " null: 2>&1", &diff);
            EXPECT_EQ(diff.substr(0, 1), "0") << what << ": " << diff;
        }
        for (const auto& p : r.colours) EXPECT_EQ(colours.at({p.x, p.y}), p.colour) << "at " << p.x << "," << p.y;
        for (const auto& p : r.see_through) EXPECT_EQ(masks.at(p), white_px) << "at " << p.first << "," << p.second;
        // Destroying a shared icon reports success but leaves it in place, so its size can still
        // be asked for.
        EXPECT_TRUE(DestroyIcon(icon));
        EXPECT_TRUE(BpIconSize(icon, nullptr, nullptr)) << "a shared icon outlives DestroyIcon";
    }
    EXPECT_EQ(BpIconLiveCount(), live) << "shared icons are the system's";
    EXPECT_EQ(LoadImageW(nullptr, MAKEINTRESOURCEW(106), IMAGE_ICON, 32, 32, LR_SHARED), nullptr);
}

TEST(DrawTransparentBmp, IntoADeviceContextTheKeyColourShowsThrough) {
    HWND window = window_at({100, 100, 140, 130});
    HWND place = window_at({110, 105, 130, 125}, window);
    // 4 x 3 red, its top left pixel the see-through green (rows bottom-up: the last row).
    std::vector<uint8_t> rows(12 * 3, 0);
    // 4 pixels of 3 bytes make a row of 12, so there is no padding to step over. The third byte of
    // each pixel is red.
    for (size_t i = 0; i < rows.size(); i += 3) rows[i + 2] = 255;
    // The third stored row is the top one. Its first pixel gets green and loses red, which makes
    // it exactly the key colour.
    rows[2 * 12 + 1] = 255, rows[2 * 12 + 2] = 0;
    HBITMAP keyed = CreateBitmap(4, 3, 1, 24, rows.data());
    HBITMAP grey = solid(40, 30, 240, 240, 240);
    // Unstretched, the picture covers columns 10 to 13 and rows 5 to 7, and 10, 5 is the key
    // pixel. Stretched, a column becomes 20 / 4 = 5 wide and a row 20 / 3, about 6.7, high. Target
    // row 6 still falls in source row 0 (6.5 * 3 / 20 = 0.98) and row 7 in source row 1 (1.1), so
    // the key covers columns 10 to 14 and rows 5 to 11.
    struct Row {
        int stretch, x, y;
        bool red;
    } cases[] = {
        {0, 10, 5, false}, {0, 11, 5, true}, {0, 13, 7, true}, {0, 14, 5, false}, {0, 10, 8, false},
        // 20 x 20 by nearest pixel: the key pixel covers 5 columns and 7 rows.
        {1, 14, 11, false}, {1, 15, 5, true}, {1, 10, 12, true}, {1, 29, 24, true}, {1, 30, 24, false},
    };
    for (const int stretch : {0, 1}) {
        HDC dc = CreateCompatibleDC(nullptr);
        // Both passes draw on the same grey bitmap, so red from the first is still there in the
        // second. The stretched key probe at 14, 11 lies outside that earlier red, and a new probe
        // for the key has to do so too.
        SelectObject(dc, grey);
        ASSERT_TRUE(OrvelUtilities::DrawTransparentBmp(dc, window, keyed, place, RGB(0, 255, 0), stretch));
        HBITMAP surface = BpCopyDcSurface(dc);
        ASSERT_NE(surface, nullptr);
        const Pixels px(surface);
        for (const Row& r : cases) {
            if (r.stretch != stretch) continue;
            // A pixel is either pure red or still the background's 240, so a mixture at the edges
            // would fail as well.
            EXPECT_TRUE(r.red ? px.is(r.x, r.y, 255, 0, 0) : px.is(r.x, r.y, 240, 240, 240))
                << "stretch " << stretch << " at " << r.x << "," << r.y;
        }
        DeleteDC(dc);
    }
    HDC bare = CreateCompatibleDC(nullptr);  // no picture selected
    EXPECT_FALSE(OrvelUtilities::DrawTransparentBmp(bare, window, keyed, place, 0, 0));
    EXPECT_FALSE(OrvelUtilities::DrawTransparentBmp(HDC(nullptr), window, keyed, place, 0, 0));
    DeleteDC(bare);
    DeleteObject(keyed);
    DeleteObject(grey);
    BpDestroyLocalWindow(place);
    BpDestroyLocalWindow(window);
}

}  // namespace
