// The Security Settings page (the user's PIN), the Walk-Up Scanning page with its
// instructions dialog, and the About page.
#include "bpcontrols.h"
#include "clientfns.h"
#include "progstrings.h"
#include "quickscan.h"

namespace briskscanui {

namespace {

constexpr int chk_require = 1020, lbl_pin = 1043, edit_pin = 1044, lbl_confirm = 1045, edit_confirm = 1003,
              btn_save = 1046;
constexpr int lbl_walkup = 1066, btn_walkup = 1041;
constexpr int walkup_dialog = 138, btn_finished = 1102;
constexpr char16_t version_text[] = u"1.0.0.1";

// Created when the walk-up dialog opens, then signalled and closed once by EndWalkup. A null means
// no dialog is waiting to be announced as closed.
HNAMEDEVENT walkup_closed = nullptr;
bool walkup_closing = false;

void set_text(HWND w, int id, UINT string) { SetDlgItemTextW(w, id, LoadProgramString(string).c_str()); }

// Setting an edit's text sends EN_CHANGE, which SecurityPageProc answers by enabling Save. Callers
// that fill the fields themselves must therefore disable Save afterwards.
void set_edits(HWND page, bool enable, const WCHAR* text) {
    for (int id : {edit_pin, edit_confirm}) {
        BpEnableItem(page, id, enable);
        SetDlgItemTextW(page, id, text);
    }
}

// Returns 0 when there is no connection to work with. Without a suitable device the page still
// gets its texts and returns 1, but each control is greyed and the stored PIN is not read.
int InitSecurityPage(HWND page) {
    DeviceConnection* c = DeviceConnection::Existing();
    if (c == nullptr) return 0;
    if (!c->IsConnected() && FAILED(c->Connect())) return 0;
    set_text(page, chk_require, 13);
    set_text(page, lbl_pin, 15);
    set_text(page, lbl_confirm, 16);
    set_text(page, btn_save, 17);
    const int all[] = {chk_require, lbl_pin, edit_pin, lbl_confirm, edit_confirm, btn_save};
    if (!c->HasLantorDevice()) {
        for (int id : all) BpEnableItem(page, id, 0);
        return 1;
    }
    for (int id : all) BpEnableItem(page, id, 1);
    // Four characters is also the exact length ValidateAndSetPin demands, so the fields can be too
    // short but not too long.
    BpLimitItemText(page, edit_pin, 4);
    BpLimitItemText(page, edit_confirm, 4);
    WCHAR pin[sticlient::name_chars] = {};
    BOOL found = 0;
    sticlient::ReadUserPin(pin, &found);
    if (found) {
        CheckDlgButton(page, chk_require, 1);
        set_edits(page, true, pin);
    } else {
        CheckDlgButton(page, chk_require, 0);
        set_edits(page, false, u"");
    }
    // Must stay last: filling the fields above has just enabled Save through EN_CHANGE, though the
    // user has changed nothing.
    BpEnableItem(page, btn_save, 0);
    return 1;
}

// The walk-up dialog's end, once, whether by Finished, the close box or its system menu.
void EndWalkup(HWND dialog) {
    EndDialog(dialog, 0);
    // Ending the dialog destroys it, and its WM_DESTROY leads here again. The flag lets the steps
    // below run once for each opening, so the event is not signalled twice; WM_INITDIALOG clears
    // it.
    if (walkup_closing) return;
    walkup_closing = true;
    SelectFirstPage();
    if (DeviceConnection* c = DeviceConnection::Existing()) c->SetWalkupActive(0);
    if (QuickScanUi* ui = QuickScanUi::Existing()) ui->walkup_dialog_open = 0;
    if (walkup_closed != nullptr) {
        BpSetNamedEvent(walkup_closed);
        BpCloseNamedEvent(walkup_closed);
        walkup_closed = nullptr;
    }
}

}  // namespace

// Passes the PIN to the device but does not store it; the Save branch of SecurityPageProc does
// that after a true result. "1234" with "1243" gets the mismatch message, "123" twice gets the
// length message. A refusal by the device returns false without a message.
bool ValidateAndSetPin(HWND page) {
    DeviceConnection* c = DeviceConnection::Existing();
    if (c == nullptr) return false;
    // Four characters and the terminating zero.
    WCHAR a[5] = {}, b[5] = {};
    GetDlgItemTextW(page, edit_pin, a, 5);
    GetDlgItemTextW(page, edit_confirm, b, 5);
    const bool four = BpWcsLen(a) == 4 && BpWcsLen(b) == 4;
    if (four && BpWcsCmp(a, b) == 0) {
        if (FAILED(c->SetUserPin(a))) return false;
        BpEnableItem(page, btn_save, 0);
        return true;
    }
    if (four) MessageBoxW(page, LoadProgramString(111).c_str(), LoadProgramString(112).c_str(), 0);
    else MessageBoxW(page, LoadProgramString(15).c_str(), LoadProgramString(89).c_str(), 0);
    return false;
}

intptr_t SecurityPageProc(HWND page, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_INITDIALOG: {
        if (QuickScanUi* ui = QuickScanUi::Existing()) ui->security_page = page;
        const int answer = InitSecurityPage(page);
        DeviceConnection* c = DeviceConnection::Existing();
        if (c == nullptr || FAILED(c->GetUserProperties())) return 0;
        return answer;
    }
    case WM_COMMAND: {
        const int id = int(wparam & 0xFFFF), code = int(wparam >> 16);
        if ((id == edit_pin || id == edit_confirm) && code == int(EN_CHANGE)) {
            BpEnableItem(page, btn_save, 1);
            return 1;
        }
        // Ticking only opens the empty fields; nothing is stored until Save. Unticking takes
        // effect at once: the device gets an empty PIN and the stored one is deleted. The answer
        // is 0 if the device could not be told.
        if (id == chk_require) {
            intptr_t answer = 1;
            const bool ticked = IsDlgButtonChecked(page, chk_require) != 0;
            if (!ticked) {
                DeviceConnection* c = DeviceConnection::Existing();
                if (c == nullptr || FAILED(c->SetUserPin(u""))) answer = 0;
                sticlient::DeleteUserPin();
            }
            set_edits(page, ticked, u"");
            // Comes after set_edits because emptying the fields has enabled Save.
            BpEnableItem(page, btn_save, 0);
            return answer;
        }
        if (id == btn_save) {
            // The device must accept the PIN before it is written to the store, so a refused one
            // does not come back at the next start. After a refusal both fields are emptied for a
            // fresh entry.
            if (ValidateAndSetPin(page)) {
                WCHAR pin[5] = {};
                GetDlgItemTextW(page, edit_pin, pin, 5);
                sticlient::WriteUserPin(pin);
                BpEnableItem(page, btn_save, 0);
            } else {
                SetDlgItemTextW(page, edit_pin, u"");
                SetDlgItemTextW(page, edit_confirm, u"");
                BpEnableItem(page, btn_save, 0);
            }
            return 1;
        }
        return 0;
    }
    case WM_NOTIFY: return HandlePageNotify(lparam, 89, 56000);
    case WM_DESTROY: return EndPageSession();
    default: return 0;
    }
}

intptr_t WalkupPageProc(HWND page, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_INITDIALOG: {
        if (QuickScanUi* ui = QuickScanUi::Existing()) ui->walkup_page = page;
        DeviceConnection* c = DeviceConnection::Existing();
        // Returning here leaves the label and the button with the texts and states of the dialog
        // template.
        if (c == nullptr) return 1;
        if (!c->IsConnected() && FAILED(c->Connect())) return 1;
        set_text(page, lbl_walkup, 12);
        set_text(page, btn_walkup, 11);
        const BOOL on = c->HasLantorDevice();
        BpEnableItem(page, lbl_walkup, on);
        BpEnableItem(page, btn_walkup, on);
        return FAILED(c->GetUserProperties()) ? 0 : 1;
    }
    case WM_COMMAND:
        if (int(wparam & 0xFFFF) != btn_walkup) return 0;
        // DialogBoxParamW returns only when the dialog has ended, so the walk-up scan setting
        // spans its whole life. The connection's active state and walkup_dialog_open, set here
        // too, are put back by EndWalkup and not by this branch.
        SetWalkupScan(1);
        if (DeviceConnection* c = DeviceConnection::Existing()) c->SetWalkupActive(1);
        if (QuickScanUi* ui = QuickScanUi::Existing()) ui->walkup_dialog_open = 1;
        DialogBoxParamW(ResourceModule(), walkup_dialog, page, WalkupDlgProc, 0);
        SetWalkupScan(0);
        return 1;
    case WM_NOTIFY: return HandlePageNotify(lparam, 90, 57000);
    case WM_DESTROY: return EndPageSession();
    default: return 0;
    }
}

intptr_t WalkupDlgProc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG: {
        // Rearms EndWalkup, which the previous opening left marked as done.
        walkup_closing = false;
        const std::u16string title = LoadProgramString(127) + u" - " + LoadProgramString(90);
        SetWindowTextW(dialog, title.c_str());
        set_text(dialog, 1137, 34);
        set_text(dialog, 1138, 36);
        set_text(dialog, 1139, 37);
        set_text(dialog, 1140, 48);
        set_text(dialog, btn_finished, 154);
        set_text(dialog, 1142, 168);
        if (QuickScanUi* ui = QuickScanUi::Existing()) CenterWindowOver(ui->walkup_page, dialog);
        // A handle still held from an earlier opening is closed before it is overwritten, or it
        // would leak.
        if (walkup_closed != nullptr) BpCloseNamedEvent(walkup_closed);
        walkup_closed = BpCreateNamedEvent(u"WalkupClosed", 0, 0);
        return 1;
    }
    case WM_COMMAND:
        if (int(wparam & 0xFFFF) == btn_finished) EndWalkup(dialog);
        return 1;
    case WM_CLOSE:
    case WM_DESTROY: EndWalkup(dialog); return 1;
    default: return 0;
    }
}

intptr_t AboutPageProc(HWND page, UINT message, WPARAM, LPARAM lparam) {
    switch (message) {
    case WM_INITDIALOG:
        set_text(page, 1133, 127);
        SetDlgItemTextW(page, 1134, (LoadProgramString(134) + u" " + version_text).c_str());
        set_text(page, 1135, 135);
        BpSetItemRect(page, 1136, RECT{148, 24, 212, 64});
        return 1;
    // The picture is drawn by a posted message, so it comes after the page's own painting, which
    // the answer 0 leaves to the default handling. Drawn here, it would be painted over.
    case WM_PAINT: BpPostMessage(page, WM_USER + 3, 0, 0); return 0;
    case WM_USER + 3: {
        // The bitmap is loaded for each drawing and deleted right after it, so no handle outlives
        // the message.
        HBITMAP picture = LoadProgramBitmap(141);
        DrawMaskedBitmap(page, picture, 1136, 0xFFFFFF);
        DeleteObject(picture);
        return 1;
    }
    case WM_NOTIFY: {
        // The shared handler's answer is kept and returned; the paint sent for PSN_SETACTIVE does
        // not change it.
        const int r = HandlePageNotify(lparam, 122, 58000);
        // The page is shown: it paints.
        if (const auto* n = reinterpret_cast<const NMHDR*>(lparam); n != nullptr && n->code == PSN_SETACTIVE)
            SendMessageW(page, WM_PAINT, 0, 0);
        return r;
    }
    case WM_DESTROY: return EndPageSession();
    default: return 0;
    }
}

}  // namespace briskscanui
