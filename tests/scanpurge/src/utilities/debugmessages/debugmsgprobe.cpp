// The debug messages' other programs:
//   debugmsgprobe pad OUT          holds a window of the debug pad's class, prints "ready",
//                                  and appends each line it takes (UTF-8, one a line) to OUT,
//                                  deleting its atom, until asked to close
//   debugmsgprobe log FILE N TAG   writes N messages "TAG <i>" through a manager whose only
//                                  output is the log file FILE (a backslash path)
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "bpinput.h"
#include "bpui.h"
#include "debugmessages.h"

namespace {

std::u16string wide(const char* text) {
    std::u16string out(BpUtf8ToWide(text, nullptr, 0), u'\0');
    BpUtf8ToWide(text, out.data(), out.size() + 1);
    return out;
}

int pad(const char* out) {
    BpHoldEndRequests();
    if (BpCreateHiddenWindow(u"MfxTraceWindow", u"Debug Pad") == nullptr) return 2;
    const UINT id = RegisterWindowMessageW(u"*WM_TRACE_MSG_2_RECEIVER_FREES_ATOM");
    std::printf("ready\n");
    std::fflush(stdout);
    std::ofstream lines(out, std::ios::binary);
    const auto take = [&](const MSG& msg) {
        if (msg.message != id) return;
        WCHAR name[256];
        const UINT n = GlobalGetAtomNameW(ATOM(msg.wParam), name, 256);
        GlobalDeleteAtom(ATOM(msg.wParam));  // the receiver frees the atom
        std::string utf8(BpWideToUtf8(name, nullptr, 0), '\0');
        BpWideToUtf8(name, utf8.data(), utf8.size() + 1);
        lines << n << ' ' << utf8 << '\n' << std::flush;
    };
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0 && msg.message != WM_CLOSE) take(msg);
    // The request to close may overtake lines posted before it: those are taken first.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) take(msg);
    return 0;
}

int log(const char* file, int count, const char* tag) {
    DebugMessageConfiguration c(u"Debug");
    c.SetUseLogFile(true);
    c.SetLogFileName(wide(file).c_str());
    DebugMessageManager m;
    for (int i = 0; i < count; ++i) {
        const std::u16string text = wide(tag) + u" " + wide(std::to_string(i).c_str());
        m.AddMessage(c, DebugMessageCategories(uint64_t(1) << 35), DebugMessageCategories(),
                     OrvelDebugMessage(text.c_str(), u"", 0, u""));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "pad") == 0) return pad(argv[2]);
    if (argc == 5 && std::strcmp(argv[1], "log") == 0) return log(argv[2], std::atoi(argv[3]), argv[4]);
    std::fprintf(stderr, "usage: debugmsgprobe pad OUT | log FILE N TAG\n");
    return 1;
}
