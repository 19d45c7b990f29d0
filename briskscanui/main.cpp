// briskscanui: the quick-scan program. Its arguments become one command line, as Windows
// hands a program its arguments after the program's path.
#include <cstdio>
#include <string>

#include "quickscan.h"

int main(int argc, char** argv) {
    static const BpProgramUsage usage = {
        "briskscanui", "[1 | 2 | 3 | 4 | STILL-IMAGE EVENT]",
        "The quick-scan program. Without an argument it opens the settings sheet of the user's\n"
        "scan profiles; 1 starts it resident in the tray, 2 or a still-image event's command line\n"
        "(StiDevice:... StiEvent:...) takes a walk-up scan, 3 ends the running instance for an\n"
        "uninstall, 4 registers the user with the devices and ends.\n",
        "briskscanui 1"};
    if (const int done = BpProgramStart(&usage, argc, argv); done >= 0) return done;
    // Before any thread: every thread then holds the requests to end for the message loop.
    BpHoldEndRequests();
    // The program runs as the machine's user, as a program started in a user's session.
    if (!BpTakeMachineUser()) {
        std::fprintf(stderr, "briskscanui: the machine names no user to run as (error %u)\n", unsigned(GetLastError()));
        return 1;
    }
    std::string line;
    for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
    return briskscanui::QuickScanMain(line.c_str());
}
