// A stand-in of the quick-scan program's resident instance: it owns a hidden window of the
// program's class and title and appends each message posted to it to the file named by
// its argument ("message=0x404 wparam=0 lparam=0"), until it is asked to end.
#include <cstdio>

#include "winpost.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: quickscan_standin RECORD-FILE\n");
        return 2;
    }
    BpHoldEndRequests();
    HWND window = BpCreateHiddenWindow(u"Orvel Brisk Scan BG Daemon", u"Brisk Scan BG Task");
    if (window == nullptr) {
        std::fprintf(stderr, "quickscan_standin: no window (%u)\n", unsigned(GetLastError()));
        return 1;
    }
    // The record file is made once the window exists, so that its presence says so.
    if (std::FILE* f = std::fopen(argv[1], "a")) std::fclose(f);
    while (BpWaitEndRequest(20) != WAIT_OBJECT_0) {
        MSG got[16];
        const size_t n = BpTakeWindowMessages(got, 16);
        if (n == 0) continue;
        std::FILE* f = std::fopen(argv[1], "a");
        if (f == nullptr) continue;
        for (size_t i = 0; i < n; ++i)
            std::fprintf(f, "message=0x%x wparam=%lu lparam=%ld\n", unsigned(got[i].message),
                         static_cast<unsigned long>(got[i].wParam), static_cast<long>(got[i].lParam));
        std::fclose(f);
    }
    DestroyWindow(window);
    return 0;
}
