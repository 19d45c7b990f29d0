// The dialog base, the UI helpers and the tool tips over briskplat's window models.
#include "uiroutines.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Positions windows by their rectangles, turns BMP files into bitmaps, paints owner-drawn buttons
// and keeps the fonts, icons and cursor state that go with them. Placement works in screen
// coordinates; the align and layout-gap helpers go through move_to, which converts to the parent's
// client coordinates at the last step. Buttons are painted in layers, frame and edge lines first
// and text last, so the order of calls matters. InitializeBaseWindow joins the parts for a dialog:
// it centres the window, creates the tool-tip window, lets the derived class set its texts, then
// applies the icons stored earlier with StoreIcons.
constexpr int ok = 0, bad_arguments = 13, move_failed = 5;
constexpr COLORREF black = 0x000000, grey = 0x808080, white = 0xFFFFFF;

// RECT's right and bottom lie just outside the area, so the plain difference is the size: 10 to 30
// is 20 wide, with no 1 added.
LONG width(const RECT& r) { return r.right - r.left; }
LONG height(const RECT& r) { return r.bottom - r.top; }

// The parent's client origin in screen coordinates: the model's windows have no frame, so
// the client area starts at the window's corner.
POINT client_origin(HWND parent) {
    RECT r{0, 0, 0, 0};
    if (parent != nullptr) GetWindowRect(parent, &r);
    return POINT{r.left, r.top};
}

// Takes screen coordinates and subtracts the parent's origin, as a child window is positioned
// relative to its parent: screen x 150 under a parent at 100 becomes 50. With a null parent the
// origin is 0,0 and the coordinates go through unchanged.
bool move_to(HWND window, HWND parent, LONG x, LONG y, LONG cx, LONG cy) {
    const POINT origin = client_origin(parent);
    return SetWindowPos(window, nullptr, x - origin.x, y - origin.y, cx, cy, 0) != 0;
}

// BMP files store little-endian words; the layer's bitmaps are made from a header record.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit. Callers must make sure that four bytes exist from at on.
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t le16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

}  // namespace

// ---- tool tips ----------------------------------------------------------------------------

_TOOLTIPS::~_TOOLTIPS() {
    // The tools are journalled while the tip window still exists; destroying the window comes
    // last.
    for (const auto& tool : m_tools) BpUiJournal("tooltip delete %p", tool.hwnd);
    m_tools.clear();
    if (m_hWnd != nullptr) BpDestroyLocalWindow(m_hWnd);
}

BOOL _TOOLTIPS::Create(HWND owner, HMODULE instance, DWORD flags) {
    // A repeated call replaces the window, so the earlier one is destroyed before its handle is
    // overwritten.
    if (m_hWnd != nullptr) BpDestroyLocalWindow(m_hWnd);
    m_hWnd = BpCreateLocalWindow(owner, nullptr, u"tooltips_class32");
    if (m_hWnd == nullptr) return 0;
    SetWindowPos(m_hWnd, nullptr, 0, 0, 10, 10, 0);
    m_hInstance = instance;
    m_dwFlags = flags;
    // Until this is set, AddTool, RelayEvent and OnGetDispInfo do nothing, so Create has to
    // succeed before tools are added.
    m_bCreated = 1;
    return 1;
}

BOOL _TOOLTIPS::AddTool(HWND owner, HWND control, const WCHAR* text) {
    if (!m_bCreated) return 0;
    UiToolInfo tool;
    tool.hwnd = owner;
    // The control's handle serves as the tool's id, in keeping with the
    // identified-by-window-handle flag in UiToolInfo's defaults.
    tool.uId = reinterpret_cast<uintptr_t>(control);
    tool.hinst = m_hInstance;
    // The string is copied, so the caller's buffer may go afterwards. Null becomes an empty text
    // because a std::u16string can't be built from a null pointer.
    tool.text = text != nullptr ? text : u"";
    m_tools.push_back(tool);
    m_nMaxTipWidth = 200;
    return 1;
}

// Of the event only the message number is used; the position is read from the cursor, not unpacked
// from lParam.
void _TOOLTIPS::RelayEvent(HWND, UINT message, WPARAM, LPARAM) {
    if (!m_bCreated) return;
    POINT at{0, 0};
    GetCursorPos(&at);
    BpUiJournal("tooltip relay 0x%x %ld,%ld", message, long(at.x), long(at.y));
}

void _TOOLTIPS::OnGetDispInfo(NMHDR* notification) {
    // Tools carry their texts, so the window never asks for one; the instance is all there is
    // to give.
    if (!m_bCreated || notification == nullptr || notification->code != TTN_GETDISPINFOW) return;
    // The cast works because NMHDR is the first member of NMTTDISPINFOW, and the code checked
    // above tells that the larger record is behind the pointer.
    reinterpret_cast<NMTTDISPINFOW*>(notification)->hinst = m_hInstance;
}

// ---- UI helpers ---------------------------------------------------------------------------

_UIRoutines::~_UIRoutines() {
    m_pToolTips.reset();
    // Puts the earlier cursor back if a wait was still on; otherwise it does nothing.
    EndWaitCursor();
}

// Moves the window's top left corner to the anchor's, or to the given screen point if there is no
// anchor; when both are passed the anchor wins. The size is kept.
int _UIRoutines::AlignWindowToAnchor(HWND window, HWND parent, HWND anchor, const POINT* point, BOOL alignX,
                                     BOOL alignY, BOOL keepAnchorVisible, BOOL) {
    if (window == nullptr || (!alignX && !alignY) || (anchor == nullptr && point == nullptr)) return bad_arguments;
    RECT own{0, 0, 0, 0};
    if (!GetWindowRect(window, &own)) return bad_arguments;
    POINT to{own.left, own.top};
    if (anchor != nullptr) {
        RECT a{0, 0, 0, 0};
        if (!GetWindowRect(anchor, &a)) return bad_arguments;
        to = POINT{a.left, a.top};
        // The anchor's rectangle has been read by now. The anchor is hidden before the move, so it
        // stays hidden even if the move fails.
        if (!keepAnchorVisible) ShowWindow(anchor, SW_HIDE);
    } else {
        to = *point;
    }
    // An axis that isn't aligned keeps the window's own screen coordinate: a window at 40,60 with
    // an anchor at 200,300 and alignX alone goes to 200,60.
    const LONG x = alignX ? to.x : own.left, y = alignY ? to.y : own.top;
    return move_to(window, parent, x, y, width(own), height(own)) ? ok : move_failed;
}

int _UIRoutines::AlignWindowToAnchorNoHide(HWND window, HWND parent, HWND anchor, const SIZE* size, BOOL sizeX,
                                           BOOL sizeY, BOOL) {
    // With no axis chosen there is nothing to do, which counts as success here even for a null
    // window; AlignWindowToAnchor returns bad_arguments in that case.
    if (!sizeX && !sizeY) return ok;
    if (window == nullptr || (anchor == nullptr && size == nullptr)) return bad_arguments;
    RECT own{0, 0, 0, 0};
    if (!GetWindowRect(window, &own)) return bad_arguments;
    SIZE to{width(own), height(own)};
    if (anchor != nullptr) {
        RECT a{0, 0, 0, 0};
        if (!GetWindowRect(anchor, &a)) return bad_arguments;
        to = SIZE{width(a), height(a)};
    } else {
        to = *size;
    }
    // The position passed is the window's own in screen terms. move_to turns it into the parent's
    // coordinates, so the window stays put only if parent really is the window it is positioned
    // against.
    return move_to(window, parent, own.left, own.top, sizeX ? to.cx : width(own), sizeY ? to.cy : height(own))
               ? ok
               : move_failed;
}

int _UIRoutines::CenterOnDesktop(HWND window, HWND reference, BOOL horizontally, BOOL vertically, BOOL) {
    if (!horizontally && !vertically) return bad_arguments;
    RECT own{0, 0, 0, 0}, ref{0, 0, 0, 0};
    if (window == nullptr || !GetWindowRect(window, &own)) return bad_arguments;
    // A missing reference, or one whose rectangle can't be read, falls back to the desktop.
    if (reference == nullptr || !GetWindowRect(reference, &ref)) BpGetDesktopRect(&ref);
    // Smaller than the reference: centred on it; not smaller: its left or top edge, so the
    // window's own corner stays on the reference.
    auto place = [](LONG own_size, LONG ref_start, LONG ref_size) {
        // A window 200 wide over a reference that starts at 100 and is 800 wide goes to 100 + 600
        // / 2 = 400.
        return own_size < ref_size ? ref_start + (ref_size - own_size) / 2 : ref_start;
    };
    const LONG x = horizontally ? place(width(own), ref.left, width(ref)) : own.left;
    const LONG y = vertically ? place(height(own), ref.top, height(ref)) : own.top;
    // Unlike move_to, this subtracts no parent origin: x and y remain screen coordinates, as a
    // top-level window takes them.
    return SetWindowPos(window, nullptr, x, y, width(own), height(own), 0) ? ok : move_failed;
}

BOOL _UIRoutines::DrawStretchedBitmap(HWND target, HWND drawing, const RECT* rect, HBITMAP bitmap, BOOL stretchX,
                                      BOOL stretchY) {
    if (target == nullptr || rect == nullptr || bitmap == nullptr) return 0;
    BITMAP info{};
    if (GetObjectW(bitmap, int(sizeof info), &info) == 0) return 0;
    // An axis that isn't stretched keeps the bitmap's own size, even if that is larger than the
    // rectangle.
    const int cx = stretchX ? int(width(*rect)) : int(info.bmWidth);
    const int cy = stretchY ? int(height(*rect)) : int(info.bmHeight);
    if (cx <= 0 || cy <= 0) return 0;
    // The scaled bitmap is a separate object, freed below whether or not drawing succeeds; the
    // caller's bitmap is left to the caller.
    HBITMAP sized = BpStretchBitmap(bitmap, cx, cy);
    if (sized == nullptr) return 0;
    // The rectangle is the target's; the drawing window's surface takes it at that place.
    LONG x = rect->left, y = rect->top;
    if (drawing != nullptr && drawing != target) {
        RECT t{0, 0, 0, 0}, d{0, 0, 0, 0};
        GetWindowRect(target, &t);
        GetWindowRect(drawing, &d);
        // Adds the offset between the two windows: with the target at 120, the drawing window at
        // 100 and rect at 5, x becomes 25.
        x += t.left - d.left;
        y += t.top - d.top;
    }
    const BOOL drawn = BpDrawTransparentBitmap(drawing != nullptr ? drawing : target, int(x), int(y), sized, CLR_NONE);
    DeleteObject(sized);
    return drawn;
}

HBITMAP _UIRoutines::LoadBitmapFromFile(HWND, const WCHAR* path) {
    if (path == nullptr) return nullptr;
    void* data = nullptr;
    size_t size = 0;
    if (BpReadWholeFile(path, &data, &size) != ERROR_SUCCESS) return nullptr;
    // Copying into a vector lets the block be freed at once, so the early returns below have
    // nothing to release.
    std::vector<uint8_t> file(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    GlobalFree(data);
    constexpr size_t file_header = 14, info_header = 40;
    // The length test has to come first: it guarantees 54 bytes, which covers the fixed-offset
    // reads below, the last of them at 46 to 49.
    if (file.size() < file_header + info_header || file[0] != 'B' || file[1] != 'M' || le32(file, 2) != file.size())
        return nullptr;
    const uint32_t bits_at = le32(file, 10), header_size = le32(file, 14);
    // Comparing with the remaining size, instead of adding to header_size, keeps a huge
    // header_size from wrapping round.
    if (header_size < info_header || header_size > file.size() - file_header) return nullptr;
    BITMAPINFOHEADER h{};
    // Longer headers are cut to their first 40 bytes. The size is set to match, since the colour
    // table is put right behind those 40 bytes in info.
    h.biSize = uint32_t(info_header);
    h.biWidth = LONG(int32_t(le32(file, 18)));
    h.biHeight = LONG(int32_t(le32(file, 22)));
    h.biPlanes = le16(file, 26);
    h.biBitCount = le16(file, 28);
    h.biCompression = le32(file, 30);
    h.biClrUsed = le32(file, 46);
    // Rows bottom-up only, as the layer's bitmaps take them.
    if (h.biWidth <= 0 || h.biHeight <= 0 || bits_at >= file.size()) return nullptr;
    const uint64_t rows = uint64_t(h.biHeight);
    // Rows are padded to whole 4-byte words: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3
    // words, so 12 bytes.
    const uint64_t stride = (uint64_t(h.biWidth) * h.biBitCount + 31) / 32 * 4;
    if (stride * rows > file.size() - bits_at) return nullptr;
    // The colour table follows the header, whatever that header's length.
    const size_t table_at = file_header + header_size;
    // A count of zero means a full table: 16 entries at 4 bits, 256 at 8. Above 8 bits the pixels
    // hold their colours and no table is copied.
    const uint32_t colours = h.biBitCount <= 8 ? (h.biClrUsed != 0 ? h.biClrUsed : 1u << h.biBitCount) : 0;
    // 256 is the room reserved in info, so the limit protects the copy below. The table must also
    // end before the pixels: a full one after a 40-byte header ends at 14 + 40 + 1024 = 1078.
    if (colours > 256 || table_at + size_t(colours) * 4 > bits_at) return nullptr;
    std::vector<uint8_t> info(sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD));
    std::copy(reinterpret_cast<const uint8_t*>(&h), reinterpret_cast<const uint8_t*>(&h) + sizeof h, info.begin());
    std::copy(file.begin() + long(table_at), file.begin() + long(table_at + size_t(colours) * 4),
              info.begin() + long(sizeof(BITMAPINFOHEADER)));
    // h gives the new bitmap's size, while info describes the format and colours of the source
    // pixels.
    return CreateDIBitmap(nullptr, &h, CBM_INIT, file.data() + bits_at, reinterpret_cast<const BITMAPINFO*>(info.data()),
                          DIB_RGB_COLORS);
}

// Stores the distance from the window's bottom up or down to the anchor's edge, for ApplyLayoutGap
// to restore after the anchor has moved. Anchor bottom 500 and window bottom 460 give 40; a window
// reaching below the edge gives a negative gap. On failure the record is left as it was.
int _UIRoutines::RecordLayoutGap(UiLayoutGap* record, int id, HWND anchor, HWND window, HWND parent,
                                 BOOL fromBottom) {
    if (record == nullptr || anchor == nullptr || window == nullptr) return bad_arguments;
    RECT a{0, 0, 0, 0}, w{0, 0, 0, 0};
    if (!GetWindowRect(anchor, &a) || !GetWindowRect(window, &w)) return bad_arguments;
    *record = UiLayoutGap{id, anchor, window, parent, fromBottom, (fromBottom ? a.bottom : a.top) - w.bottom};
    return ok;
}

// Uses a record once: after the resize it is cleared, whatever the result, so a second call
// returns bad_arguments until RecordLayoutGap fills it again. An early return leaves the record
// intact.
int _UIRoutines::ApplyLayoutGap(UiLayoutGap* record, BOOL repaint) {
    if (record == nullptr || record->window == nullptr || record->anchor == nullptr) return bad_arguments;
    RECT a{0, 0, 0, 0}, w{0, 0, 0, 0};
    if (!GetWindowRect(record->anchor, &a) || !GetWindowRect(record->window, &w)) return bad_arguments;
    // The window's height is what keeps the gap: its bottom goes to the anchor's edge less
    // the gap (slot 1), its top stays.
    const LONG bottom = (record->fromBottom ? a.bottom : a.top) - record->gap;
    // With a gap of 40 and the anchor's edge now at 600, bottom is 560; a window whose top is 100
    // becomes 460 high. If the edge has moved above the top, the height stops at 0 instead of
    // going negative.
    const SIZE size{width(w), std::max<LONG>(0, bottom - w.top)};
    // The anchor is passed as null on purpose, as otherwise its size would be used instead of this
    // one.
    const int rc = AlignWindowToAnchorNoHide(record->window, record->parent, nullptr, &size, 0, 1, repaint);
    *record = UiLayoutGap{};
    return rc;
}

BOOL _UIRoutines::CountChildWindowCallback(HWND, LPARAM counter) {
    // The counter is the address of the caller's int, which must be set to zero beforehand.
    // Returning 1 asks the enumeration to go on.
    if (counter != 0) ++*reinterpret_cast<int*>(counter);
    return 1;
}

BOOL _UIRoutines::CollectChildWindowCallback(HWND window, LPARAM list) {
    // Without a list there is nowhere to collect, so 0 asks the enumeration to stop.
    if (list == 0) return 0;
    auto* l = reinterpret_cast<UiChildList*>(list);
    RECT r{0, 0, 0, 0};
    GetWindowRect(window, &r);
    // The owner must be set in the list before collecting starts; with a null owner the rectangles
    // stay in screen coordinates. Entries are appended to what the list already holds.
    const POINT origin = client_origin(l->owner);
    l->children.emplace_back(window, RECT{r.left - origin.x, r.top - origin.y, r.right - origin.x, r.bottom - origin.y});
    return 1;
}

void _UIRoutines::BeginWaitCursor() {
    HCURSOR previous = SetCursor(LoadCursorW(nullptr, IDC_WAIT));
    // Only the first of several calls saves the cursor. A second would save the wait cursor
    // itself, and EndWaitCursor would then restore that. Calls aren't counted, so a single
    // EndWaitCursor ends the wait.
    if (!m_bWaitCursor) m_hPreviousCursor = previous;
    m_bWaitCursor = true;
}

void _UIRoutines::EndWaitCursor() {
    if (!m_bWaitCursor) return;
    SetCursor(m_hPreviousCursor);
    m_bWaitCursor = false;
}

// Sends both icons even when they are null, and WM_SETICON with null removes the window's icon.
// ApplyStoredIcons skips null ones and so keeps what the window has.
void _UIRoutines::SetWindowIcons(HWND window) {
    SendMessageW(window, WM_SETICON, ICON_SMALL, LPARAM(m_hSmallIcon));
    SendMessageW(window, WM_SETICON, ICON_BIG, LPARAM(m_hLargeIcon));
}

void _UIRoutines::ApplyStoredIcons(HWND window) {
    if (m_hSmallIcon != nullptr) SendMessageW(window, WM_SETICON, ICON_SMALL, LPARAM(m_hSmallIcon));
    if (m_hLargeIcon != nullptr) SendMessageW(window, WM_SETICON, ICON_BIG, LPARAM(m_hLargeIcon));
}

// Just keeps the handles; this class doesn't destroy them, and windows already set up change only
// when the icons are sent again.
void _UIRoutines::StoreIcons(HICON small, HICON large) {
    m_hSmallIcon = small;
    m_hLargeIcon = large;
}

HWND _UIRoutines::CreateStatusBar(HWND parent, int id, const WCHAR* text, DWORD style) {
    HWND bar = BpCreateLocalWindow(parent, nullptr, text);
    // id and style go no further than the journal; the bar itself is made from the parent and the
    // text.
    if (bar != nullptr) BpUiJournal("create msctls_statusbar32 id=%d style=0x%x", id, unsigned(style));
    return bar;
}

HWND _UIRoutines::CreateListView(HWND parent, int id, DWORD style, DWORD extendedStyle) {
    HWND list = BpCreateListView(parent);
    if (list == nullptr) return nullptr;
    BpListViewSetExtendedStyle(list, extendedStyle, extendedStyle);
    BpUiJournal("create SysListView32 id=%d style=0x%x", id, unsigned(style));
    return list;
}

HBRUSH _UIRoutines::SetControlBackground(HDC dc, BOOL useWindowColour, COLORREF colour) {
    if (!useWindowColour) {
        // Null tells the caller that no brush was chosen here; only the text background has been
        // set.
        SetBkColor(dc, colour);
        return nullptr;
    }
    SetBkColor(dc, white);
    // The brush gets the same white as the text background, or the text would stand on a strip of
    // another colour. The brush is a stock object, so the caller doesn't have to delete it.
    SetDCBrushColor(dc, white);
    return HBRUSH(GetStockObject(DC_BRUSH));
}

// Makes the helper without a window, which takes a call to its Create. An earlier helper is
// destroyed together with its window.
void _UIRoutines::CreateToolTips() { m_pToolTips = std::make_unique<_TOOLTIPS>(); }

UiFont _UIRoutines::ControlFont(HWND window) const {
    auto it = m_controlFonts.find(window);
    return it != m_controlFonts.end() ? *it->second : UiFont{};
}

HFONT _UIRoutines::ApplyFont(HWND window, LONG fontHeight, int underline, int italic, int strikeOut, LONG weight) {
    if (window == nullptr) return nullptr;
    const UiFont current = ControlFont(window);
    // Any value other than 0 and 1 keeps the control's present style.
    auto style = [](int flag, uint8_t kept) { return flag == 0 ? uint8_t(1) : flag == 1 ? uint8_t(0) : kept; };
    auto font = std::make_unique<UiFont>();
    font->height = fontHeight;
    font->weight = weight;
    font->underline = style(underline, current.underline);
    font->italic = style(italic, current.italic);
    font->strikeOut = style(strikeOut, current.strikeOut);
    // The map holds the record's address. Moving the unique_ptr into m_fonts doesn't change that
    // address, nor does later growth of the vector.
    m_controlFonts[window] = font.get();
    // Replaced fonts are kept until the helper object goes, because handles returned earlier still
    // point at them.
    m_fonts.push_back(std::move(font));
    return HFONT(m_fonts.back().get());
}

HFONT _UIRoutines::SetControlFontStyle(HWND window, int points, int underline, int italic, int strikeOut,
                                       LONG weight) {
    // Heights are negative (character height) at 96 dots per inch: a point is 4/3 pixel.
    // The height moves by the difference between the asked and the current point size.
    const UiFont current = ControlFont(window);
    // Adding 48, half of 96, rounds to the nearest point: height -11 gives (792 + 48) / 96 = 8.
    const LONG current_points = (-current.height * 72 + 48) / 96;
    // From 8 to 10 points the change is 2 * 96 / 72 = 2 after truncation, so -11 becomes -13.
    // Asking for the current size leaves the height exactly as it was.
    const LONG new_height = current.height - LONG(points - current_points) * 96 / 72;
    return ApplyFont(window, new_height, underline, italic, strikeOut, weight);
}

HFONT _UIRoutines::SetControlFontSize(HWND window, LONG fontHeight, int underline, int italic, int strikeOut,
                                      LONG weight) {
    return ApplyFont(window, fontHeight, underline, italic, strikeOut, weight);
}

void _UIRoutines::DrawButtonText(const DRAWITEMSTRUCT* item, bool transparent) {
    // Holds 259 characters and the terminator; a longer caption is cut.
    WCHAR text[260] = {};
    GetWindowTextW(item->hwndItem, text, 260);
    RECT r{item->left, item->top, item->right, item->bottom};
    // All four edges shift by 2, so the text moves down and right while pressed without its area
    // changing size.
    if ((item->itemState & ODS_SELECTED) != 0) {
        r.left += 2;
        r.top += 2;
        r.right += 2;
        r.bottom += 2;
    }
    SetTextColor(item->hDC, (item->itemState & ODS_DISABLED) != 0 ? grey : black);
    if (transparent) SetBkMode(item->hDC, TRANSPARENT);
    // DT_VCENTER takes effect only together with DT_SINGLELINE.
    DrawTextW(item->hDC, text, -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
}

void _UIRoutines::DrawOwnerDrawButton(const DRAWITEMSTRUCT* item) {
    if (item == nullptr) return;
    const RECT r{item->left, item->top, item->right, item->bottom};
    DrawButtonFrame(item->hDC, &r, (item->itemState & ODS_FOCUS) != 0, (item->itemState & ODS_SELECTED) != 0,
                    (item->itemState & ODS_DEFAULT) != 0);
    // The text goes on after the frame, and false leaves the DC's background mode as it is.
    DrawButtonText(item, false);
}

namespace {

RECT inset(const RECT& r, LONG by) { return RECT{r.left + by, r.top + by, r.right - by, r.bottom - by}; }

// Light top and left lines and dark bottom and right ones along the inside of r, between
// its rounded corners (corner pixels across); swapped while pressed.
void edge_lines(HDC dc, const RECT& r, int corner, bool pressed) {
    const COLORREF first = pressed ? grey : white, second = pressed ? white : grey;
    // The lines start half a corner in, as the curve takes up the rest: corner 7 skips 3 pixels,
    // so on a rectangle from 0 to 80 the top line runs from 3 to 76.
    const LONG skip = corner / 2;
    // On a rectangle this small the start would pass the end, so no lines are drawn.
    if (r.right - r.left <= 2 * skip || r.bottom - r.top <= 2 * skip) return;
    BpDrawLine(dc, int(r.left + skip), int(r.top), int(r.right - 1 - skip), int(r.top), first);
    BpDrawLine(dc, int(r.left), int(r.top + skip), int(r.left), int(r.bottom - 1 - skip), first);
    BpDrawLine(dc, int(r.left + skip), int(r.bottom - 1), int(r.right - 1 - skip), int(r.bottom - 1), second);
    BpDrawLine(dc, int(r.right - 1), int(r.top + skip), int(r.right - 1), int(r.bottom - 1 - skip), second);
}

}  // namespace

void _UIRoutines::DrawRoundedButton(const DRAWITEMSTRUCT* item, HBRUSH brush, BOOL rounded) {
    if (item == nullptr) return;
    const RECT r{item->left, item->top, item->right, item->bottom};
    const bool focused = (item->itemState & ODS_FOCUS) != 0, pressed = (item->itemState & ODS_SELECTED) != 0;
    const int corner = rounded ? 10 : 0;
    // Only the DC brush has a colour in the model; another brush fills nothing.
    const COLORREF fill = brush != nullptr && brush == GetStockObject(DC_BRUSH) ? BpGetDCBrushColor(item->hDC) : CLR_NONE;
    const bool outlined = focused || (item->itemState & ODS_DEFAULT) != 0;
    // When the button isn't outlined, the border takes the fill's colour and doesn't show.
    BpRoundRect(item->hDC, &r, corner, outlined ? black : fill, fill);
    edge_lines(item->hDC, inset(r, 1), rounded ? 7 : 0, pressed);
    if (focused) {
        const RECT frame = inset(r, 3);
        BpRoundRect(item->hDC, &frame, 0, black, CLR_NONE);
    }
    // An enabled button's text is drawn transparently to let the fill show behind the letters; for
    // a disabled one the background mode is left alone.
    DrawButtonText(item, (item->itemState & ODS_DISABLED) == 0);
}

void _UIRoutines::DrawButtonFrame(HDC dc, const RECT* rect, BOOL, BOOL pressed, BOOL isDefault) {
    if (rect == nullptr) return;
    // CLR_NONE as the fill leaves the inside alone, so these outlines nest without covering what
    // is already there. The focus argument has no effect here.
    BpRoundRect(dc, rect, 10, grey, CLR_NONE);
    const RECT inner = inset(*rect, 1);
    BpRoundRect(dc, &inner, 7, pressed ? black : white, CLR_NONE);
    edge_lines(dc, inset(*rect, 2), 4, pressed != 0);
    if (isDefault) {
        const RECT frame = inset(*rect, 3);
        BpRoundRect(dc, &frame, 0, black, CLR_NONE);
    }
}

// ---- dialog base --------------------------------------------------------------------------

_IBASEWindow::~_IBASEWindow() {
    m_pToolTips.reset();
    // The base class owns these two objects but never sets them; a derived class that does must
    // not delete them as well.
    if (m_hObject1 != nullptr) DeleteObject(m_hObject1);
    if (m_hObject2 != nullptr) DeleteObject(m_hObject2);
}

// Calls virtual methods of the derived class, so it must run after construction is complete.
// m_hWnd and m_hParent are set first so that those methods can use them.
void _IBASEWindow::InitializeBaseWindow(HWND window, _IUIRoutines& ui, HMODULE instance) {
    m_hWnd = window;
    m_hParent = GetParent(window);
    // Centres on the parent, or on the desktop when the window has none.
    ui.CenterOnDesktop(window, m_hParent, 1, 1, 0);
    m_pToolTips = std::make_unique<_TOOLTIPS>();
    // Comes before the text methods so that they can already add tools, which AddTool refuses
    // until the tip window exists.
    m_pToolTips->Create(window, instance, 0);
    InitDialogTexts();
    AfterDialogTexts();
    ui.ApplyStoredIcons(window);
    // Blocks the calling thread for about 100 ms at the least if the window never comes to the
    // front, then goes on without reporting it. The check comes first, so a window already in
    // front costs no delay.
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (GetForegroundWindow() == window) break;
        SetForegroundWindow(window);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
