// The uninstaller's window kit: the dialog base _IBASEWindow with its start-up sequence, the
// UI helpers _UIRoutines behind _IUIRoutines (placement, bitmaps, icons, fonts, the wait
// cursor, owner-drawn buttons, status bar and list view) and the tool-tip helper _TOOLTIPS.
//
// The windows are briskplat's headless models: placement works on their rectangles, drawing
// goes into the models' surfaces and device contexts, and a tool-tip window is a local window
// that keeps its tool records. Fonts have no system object here; a font is a record the
// helpers own (its handle is the record's address) and the control's current font is kept by
// window.
#ifndef UIROUTINES_H
#define UIROUTINES_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "briskplat.h"
#include "bpcontrols.h"
#include "bpdesk.h"
#include "bpui.h"
#include "sti.h"

typedef void* HICON;
typedef void* HFONT;

// The part of a font the helpers change.
struct UiFont {
    LONG height = -11;  // 8 points at 96 dots per inch
    LONG weight = 400;
    uint8_t underline = 0, italic = 0, strikeOut = 0;
};

// A tool record as the tool-tip window takes it (44 bytes in the 32-bit layout).
struct UiToolInfo {
    UINT cbSize = 44;
    UINT uFlags = 19;  // identified by window handle, centred tip, subclassing
    HWND hwnd = nullptr;
    uintptr_t uId = 0;
    RECT rect{0, 0, 0, 0};
    HMODULE hinst = nullptr;
    std::u16string text;
};

class _ITOOLTIPS {
public:
    virtual BOOL AddTool(HWND owner, HWND control, const WCHAR* text) = 0;
    virtual void RelayEvent(HWND window, UINT message, WPARAM wParam, LPARAM lParam) = 0;
    virtual void OnGetDispInfo(NMHDR* notification) = 0;
    virtual BOOL Create(HWND owner, HMODULE instance, DWORD flags) = 0;

protected:
    ~_ITOOLTIPS() = default;
};

#define TTN_GETDISPINFOW ((UINT)(0 - 530))
// The notification of TTN_GETDISPINFOW, as far as the helper fills it.
struct NMTTDISPINFOW {
    NMHDR hdr;
    WCHAR* lpszText;
    HMODULE hinst;
};

class _TOOLTIPS : public _ITOOLTIPS {
public:
    _TOOLTIPS() = default;
    _TOOLTIPS(const _TOOLTIPS&) = delete;
    _TOOLTIPS& operator=(const _TOOLTIPS&) = delete;
    // Removes every listed tool from the window, then the window.
    virtual ~_TOOLTIPS();

    BOOL AddTool(HWND owner, HWND control, const WCHAR* text) override;
    // Journals "tooltip relay 0xM x,y" (the cursor position) for the tip window to follow.
    void RelayEvent(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnGetDispInfo(NMHDR* notification) override;
    // A "tooltips_class32" pop-up owned by owner, always tipping, no prefix, 10 by 10.
    BOOL Create(HWND owner, HMODULE instance, DWORD flags) override;

    HWND Window() const { return m_hWnd; }
    const std::vector<UiToolInfo>& Tools() const { return m_tools; }
    int MaxTipWidth() const { return m_nMaxTipWidth; }

private:
    HWND m_hWnd = nullptr;
    HMODULE m_hInstance = nullptr;
    DWORD m_dwFlags = 0;
    BOOL m_bCreated = 0;
    std::vector<UiToolInfo> m_tools;  // the Part's singly linked list, in adding order
    int m_nMaxTipWidth = 0;
};

// A recorded gap between a window's bottom and an anchor (slots 5 and 6).
struct UiLayoutGap {
    int id = 0;
    HWND anchor = nullptr;
    HWND window = nullptr;
    HWND parent = nullptr;
    BOOL fromBottom = 0;
    LONG gap = 0;
};

// The child windows collected by slot 8: each with its rectangle in the owner's client
// coordinates.
struct UiChildList {
    HWND owner = nullptr;
    std::vector<std::pair<HWND, RECT>> children;
};

class _IUIRoutines {
public:
    virtual int AlignWindowToAnchor(HWND window, HWND parent, HWND anchor, const POINT* point, BOOL alignX,
                                    BOOL alignY, BOOL keepAnchorVisible, BOOL repaint) = 0;
    virtual int AlignWindowToAnchorNoHide(HWND window, HWND parent, HWND anchor, const SIZE* size, BOOL sizeX,
                                          BOOL sizeY, BOOL repaint) = 0;
    virtual int CenterOnDesktop(HWND window, HWND reference, BOOL horizontally, BOOL vertically, BOOL repaint) = 0;
    virtual BOOL DrawStretchedBitmap(HWND target, HWND drawing, const RECT* rect, HBITMAP bitmap, BOOL stretchX,
                                     BOOL stretchY) = 0;
    virtual HBITMAP LoadBitmapFromFile(HWND window, const WCHAR* path) = 0;
    virtual int RecordLayoutGap(UiLayoutGap* record, int id, HWND anchor, HWND window, HWND parent,
                                BOOL fromBottom) = 0;
    virtual int ApplyLayoutGap(UiLayoutGap* record, BOOL repaint) = 0;
    virtual BOOL CountChildWindowCallback(HWND window, LPARAM counter) = 0;
    virtual BOOL CollectChildWindowCallback(HWND window, LPARAM list) = 0;
    virtual void BeginWaitCursor() = 0;
    virtual void EndWaitCursor() = 0;
    virtual void SetWindowIcons(HWND window) = 0;
    virtual void ApplyStoredIcons(HWND window) = 0;
    virtual void StoreIcons(HICON small, HICON large) = 0;
    virtual HWND CreateStatusBar(HWND parent, int id, const WCHAR* text, DWORD style) = 0;
    virtual HWND CreateListView(HWND parent, int id, DWORD style, DWORD extendedStyle) = 0;
    virtual void StoreSetting(intptr_t value) = 0;
    virtual HBRUSH SetControlBackground(HDC dc, BOOL useWindowColour, COLORREF colour) = 0;
    virtual void CreateToolTips() = 0;
    virtual HFONT SetControlFontStyle(HWND window, int points, int underline, int italic, int strikeOut,
                                      LONG weight) = 0;
    virtual ~_IUIRoutines() = default;
    virtual HFONT SetControlFontSize(HWND window, LONG height, int underline, int italic, int strikeOut,
                                     LONG weight) = 0;
    virtual void DrawOwnerDrawButton(const DRAWITEMSTRUCT* item) = 0;
    virtual void DrawRoundedButton(const DRAWITEMSTRUCT* item, HBRUSH brush, BOOL rounded) = 0;
    virtual void DrawButtonFrame(HDC dc, const RECT* rect, BOOL focused, BOOL pressed, BOOL isDefault) = 0;
};

#define ODS_DISABLED 0x4u
#define ODS_FOCUS 0x10u
#define ODS_DEFAULT 0x20u

class _UIRoutines : public _IUIRoutines {
public:
    explicit _UIRoutines(HMODULE module = nullptr) : m_hModule(module) {}
    _UIRoutines(const _UIRoutines&) = delete;
    _UIRoutines& operator=(const _UIRoutines&) = delete;
    ~_UIRoutines() override;

    int AlignWindowToAnchor(HWND window, HWND parent, HWND anchor, const POINT* point, BOOL alignX, BOOL alignY,
                            BOOL keepAnchorVisible, BOOL repaint) override;
    int AlignWindowToAnchorNoHide(HWND window, HWND parent, HWND anchor, const SIZE* size, BOOL sizeX, BOOL sizeY,
                                  BOOL repaint) override;
    int CenterOnDesktop(HWND window, HWND reference, BOOL horizontally, BOOL vertically, BOOL repaint) override;
    BOOL DrawStretchedBitmap(HWND target, HWND drawing, const RECT* rect, HBITMAP bitmap, BOOL stretchX,
                             BOOL stretchY) override;
    // A new bitmap (DeleteObject), or null unless the file starts with "BM" and its size field
    // is the file's size.
    HBITMAP LoadBitmapFromFile(HWND window, const WCHAR* path) override;
    int RecordLayoutGap(UiLayoutGap* record, int id, HWND anchor, HWND window, HWND parent, BOOL fromBottom) override;
    int ApplyLayoutGap(UiLayoutGap* record, BOOL repaint) override;
    BOOL CountChildWindowCallback(HWND window, LPARAM counter) override;
    BOOL CollectChildWindowCallback(HWND window, LPARAM list) override;
    void BeginWaitCursor() override;
    void EndWaitCursor() override;
    void SetWindowIcons(HWND window) override;
    void ApplyStoredIcons(HWND window) override;
    void StoreIcons(HICON small, HICON large) override;
    HWND CreateStatusBar(HWND parent, int id, const WCHAR* text, DWORD style) override;
    HWND CreateListView(HWND parent, int id, DWORD style, DWORD extendedStyle) override;
    void StoreSetting(intptr_t value) override { m_nSetting = value; }
    HBRUSH SetControlBackground(HDC dc, BOOL useWindowColour, COLORREF colour) override;
    void CreateToolTips() override;
    // Style flags: 0 sets the style, 1 clears it, 2 keeps the control's.
    HFONT SetControlFontStyle(HWND window, int points, int underline, int italic, int strikeOut,
                              LONG weight) override;
    HFONT SetControlFontSize(HWND window, LONG height, int underline, int italic, int strikeOut,
                             LONG weight) override;
    // The frame (slot 24), then the text centred on one line on the DC's background.
    void DrawOwnerDrawButton(const DRAWITEMSTRUCT* item) override;
    // The DC brush's fill (no fill for another brush) in a rectangle with 10-pixel round
    // corners or square ones, outlined black when focused or default; light (white) top and
    // left edge lines and dark (grey) bottom and right ones inside, swapped while pressed; a
    // black focus frame 3 pixels in; the text over it.
    void DrawRoundedButton(const DRAWITEMSTRUCT* item, HBRUSH brush, BOOL rounded) override;
    // A grey outline with 10-pixel round corners; 1 pixel in, one with 7-pixel corners,
    // white (black while pressed); 2 pixels in, the edge lines as above; 3 pixels in, a black
    // frame for the default button.
    void DrawButtonFrame(HDC dc, const RECT* rect, BOOL focused, BOOL pressed, BOOL isDefault) override;

    // The control's current font (a default one until a helper set it).
    UiFont ControlFont(HWND window) const;
    bool WaitCursorShown() const { return m_bWaitCursor; }

private:
    HFONT ApplyFont(HWND window, LONG height, int underline, int italic, int strikeOut, LONG weight);
    void DrawButtonText(const DRAWITEMSTRUCT* item, bool transparent);

    [[maybe_unused]] HMODULE m_hModule;  // the record's layout keeps it; nothing reads it
    HCURSOR m_hPreviousCursor = nullptr;
    bool m_bWaitCursor = false;
    HICON m_hSmallIcon = nullptr;
    HICON m_hLargeIcon = nullptr;
    intptr_t m_nSetting = 0;
    std::unique_ptr<_TOOLTIPS> m_pToolTips;
    std::vector<std::unique_ptr<UiFont>> m_fonts;  // every font made; the handles point here
    std::map<HWND, const UiFont*> m_controlFonts;
};

// The dialog base of both uninstaller dialogs.
class _IBASEWindow {
public:
    _IBASEWindow() = default;
    _IBASEWindow(const _IBASEWindow&) = delete;
    _IBASEWindow& operator=(const _IBASEWindow&) = delete;
    virtual intptr_t DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) = 0;
    virtual void InitDialogTexts() = 0;
    virtual void AfterDialogTexts() {}
    virtual ~_IBASEWindow();

    // The start-up of WM_INITDIALOG: centring, tool tips, texts, icons, the foreground (up
    // to 10 tries 10 ms apart).
    void InitializeBaseWindow(HWND window, _IUIRoutines& ui, HMODULE instance);

protected:
    std::unique_ptr<_TOOLTIPS> m_pToolTips;
    HWND m_hWnd = nullptr;
    HWND m_hParent = nullptr;
    HGDIOBJ m_hObject1 = nullptr;
    HGDIOBJ m_hObject2 = nullptr;
};

#endif
