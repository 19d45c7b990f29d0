// CActivityIndicator: the busy dialog on a thread of its own.
//
// Everything the dialog thread reads or writes lives in one state record shared by the
// copies of an indicator, and the dialog is made with that record, never with one copy, as
// its parameter: a copy that goes away leaves the dialog and the other copies intact. The
// caller's thread changes the texts and values only while no dialog thread runs; the
// dialog thread writes the dialog window (read through an atomic), the step and the last
// position.
#include "activityindicator.h"

#include <atomic>


struct ActivityIndicatorState {
    CYString title, detail;
    int32_t step = 0;           // the increment of the next timer tick
    int32_t last_position = 0;  // the bar position before the last move
    HANDLE thread = nullptr;
    std::atomic<HWND> dialog{nullptr};
    HANDLE ready = nullptr;  // auto-reset: set once the dialog is set up
    HCURSOR wait_cursor = nullptr;
    unsigned interval_ms = 0;
    unsigned range = 0;
    HWND owner = nullptr;

    ~ActivityIndicatorState() {
        if (ready != nullptr) CloseHandle(ready);
    }
    intptr_t handle(HWND window, UINT message, WPARAM wparam);
};

namespace {

constexpr int template_with_detail = 173, template_without_detail = 174;
constexpr int bar_id = 1228, detail_id = 1229;
constexpr UINT_PTR timer_id = 7;
constexpr DWORD ready_wait_ms = 500;
constexpr DWORD wrap_pause_ms = 100;  // the full bar stays in view this long before it restarts

DWORD dialog_thread(void* parameter) {
    auto* state = static_cast<ActivityIndicatorState*>(parameter);
    const int dialog = state->detail.IsEmpty() ? template_without_detail : template_with_detail;
    IsolationAwareDialogBoxParamW(nullptr, MAKEINTRESOURCEW(dialog), nullptr, &CActivityIndicator::DialogProc,
                                  LPARAM(state));
    return 0;
}

// The dialog's place: centred over the owner (the desktop when there is none) where it is
// narrower or lower than it, else at the owner's edge; its size kept.
void centre(HWND window, HWND owner) {
    RECT d{}, o{};
    GetWindowRect(window, &d);
    if (owner == nullptr || !GetWindowRect(owner, &o)) BpGetDesktopRect(&o);
    const LONG dw = d.right - d.left, dh = d.bottom - d.top, ow = o.right - o.left, oh = o.bottom - o.top;
    const LONG x = dw < ow ? o.left + (ow - dw) / 2 : o.left;
    const LONG y = dh < oh ? o.top + (oh - dh) / 2 : o.top;
    SetWindowPos(window, nullptr, int(x), int(y), 0, 0, SWP_NOSIZE);
}

}  // namespace

intptr_t ActivityIndicatorState::handle(HWND window, UINT message, WPARAM) {
    switch (message) {
    case WM_INITDIALOG:
        dialog = window;
        centre(window, owner);
        SendDlgItemMessageW(window, bar_id, PBM_SETRANGE32, 0, LPARAM(range));
        SendDlgItemMessageW(window, bar_id, PBM_SETPOS, 0, 0);
        if (interval_ms != 0) SetTimer(window, timer_id, interval_ms, nullptr);
        SetWindowTextW(window, title);
        if (!detail.IsEmpty()) SetDlgItemTextW(window, detail_id, detail);
        SetEvent(ready);
        return 1;
    case WM_TIMER: {
        int32_t increment = 1;
        if (interval_ms != 0) increment = ++step;  // the bar accelerates
        last_position = int32_t(SendDlgItemMessageW(window, bar_id, PBM_DELTAPOS, WPARAM(increment), 0));
        if (int64_t(last_position) >= int64_t(range)) {
            SendDlgItemMessageW(window, bar_id, PBM_SETPOS, WPARAM(int64_t(range) - 1), 0);
            Sleep(wrap_pause_ms);
            SendDlgItemMessageW(window, bar_id, PBM_SETPOS, 0, 0);
            step = 0;
        }
        return 1;
    }
    case WM_SETCURSOR:
        SetCursor(wait_cursor);
        return 1;
    case WM_CLOSE:
        if (interval_ms != 0) KillTimer(window, timer_id);
        EndDialog(window, 0);
        return 1;
    default:
        return 0;
    }
}

intptr_t CActivityIndicator::DialogProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_INITDIALOG) SetWindowLongPtrW(window, GWLP_USERDATA, LONG_PTR(lparam));
    auto* state = reinterpret_cast<ActivityIndicatorState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    return state == nullptr ? 0 : state->handle(window, message, wparam);
}

CActivityIndicator::CActivityIndicator(HWND owner) : m_state(std::make_shared<ActivityIndicatorState>()) {
    m_state->owner = owner;
    m_state->wait_cursor = LoadCursorW(nullptr, IDC_WAIT);
    m_state->ready = CreateEventW(nullptr, 0, 0, nullptr);
}

CActivityIndicator::CActivityIndicator(HWND owner, CYString title, CYString detail, unsigned int intervalMs,
                                       unsigned int range)
    : CActivityIndicator(owner) {
    StartActivity(title, detail, intervalMs, range);
}

CActivityIndicator::CActivityIndicator(const CActivityIndicator& other) = default;

CActivityIndicator& CActivityIndicator::operator=(const CActivityIndicator& other) {
    if (m_state != other.m_state) {
        if (m_state.use_count() == 1) StopActivity();
        m_state = other.m_state;
    }
    return *this;
}

CActivityIndicator::~CActivityIndicator() {
    if (m_state.use_count() == 1) StopActivity();
}

void CActivityIndicator::StartActivity(CYString title, CYString detail, unsigned int intervalMs, unsigned int range) {
    StopActivity();
    ActivityIndicatorState& s = *m_state;
    s.title = title;
    s.detail = detail;
    s.interval_ms = intervalMs;
    s.range = range;
    s.step = 0;
    s.last_position = 0;
    s.thread = CreateThread(nullptr, 0, dialog_thread, &s, 0, nullptr);
}

void CActivityIndicator::NextActivity() {
    if (const HWND dialog = m_state->dialog.load()) SendMessageW(dialog, WM_TIMER, timer_id, 0);
}

void CActivityIndicator::StopActivity() {
    ActivityIndicatorState& s = *m_state;
    if (s.ready != nullptr && WaitForSingleObject(s.ready, ready_wait_ms) == WAIT_TIMEOUT && s.thread != nullptr) {
        // A dialog slower to come up than the wait would never see its close and its
        // thread never end: wait for it to be up, or for its thread to give up.
        const HANDLE either[2] = {s.ready, s.thread};
        WaitForMultipleObjects(2, either, 0, INFINITE);
    }
    if (const HWND dialog = s.dialog.load()) SendMessageW(dialog, WM_CLOSE, 0, 0);
    if (s.owner != nullptr) SetForegroundWindow(s.owner);
    if (s.thread != nullptr) {
        WaitForSingleObject(s.thread, INFINITE);
        CloseHandle(s.thread);
        s.thread = nullptr;
    }
    s.dialog = nullptr;
}
