// CActivityIndicator: a small progress dialog (a title, an optional line of detail, a bar
// that moves by itself or step by step) shown while the caller does a long job. The dialog
// runs its own message loop on a thread of its own, so it keeps working while the caller's
// thread is busy. Templates 173 (with the detail line, text control 1229) and 174 (without)
// belong to the executable; both hold the bar as control 1228.
//
// Copies control one dialog: they share it, and only the last copy destroyed stops it.
// StopActivity on any copy stops the shared dialog for all of them.
#ifndef ACTIVITYINDICATOR_H
#define ACTIVITYINDICATOR_H

#include <memory>

#include "bpthreaddialog.h"
#include "cystring.h"

struct ActivityIndicatorState;

class SCANPURGE_UTIL_API CActivityIndicator {
public:
    // No dialog yet; loads the wait cursor and makes the ready event.
    explicit CActivityIndicator(HWND owner);
    // The same, then starts the dialog at once. intervalMs 0: no timer, the bar moves on
    // NextActivity only.
    CActivityIndicator(HWND owner, CYString title, CYString detail, unsigned int intervalMs, unsigned int range);
    CActivityIndicator(const CActivityIndicator& other);
    CActivityIndicator& operator=(const CActivityIndicator& other);
    // The last copy stops the dialog.
    ~CActivityIndicator();

    // Stops a running dialog, then starts one with these values.
    void StartActivity(CYString title, CYString detail, unsigned int intervalMs, unsigned int range);
    // One manual step: a timer message for timer 7.
    void NextActivity();
    // Waits up to 500 ms for a starting dialog to be up (and, when its thread runs, for as
    // long as it takes), closes it, brings the owner (if any) to the foreground, and
    // returns once the dialog's thread has ended.
    void StopActivity();

    // The dialog procedure: the state the dialog was made for is its user word.
    static intptr_t DialogProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

private:
    std::shared_ptr<ActivityIndicatorState> m_state;
};

#endif
