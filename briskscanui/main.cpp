// briskscanui: the quick-scan program. Its arguments become one command line, as Windows
// hands a program its arguments after the program's path.
#include <string>

#include "quickscan.h"

int main(int argc, char** argv) {
    // Before any thread: every thread then holds the requests to end for the message loop.
    BpHoldEndRequests();
    // The program runs as the machine's user, as a program started in a user's session.
    BpTakeMachineUser();
    std::string line;
    for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
    return briskscanui::QuickScanMain(line.c_str());
}
