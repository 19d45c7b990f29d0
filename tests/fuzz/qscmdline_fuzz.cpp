// Fuzzes the quick-scan program's command line and the still-image monitor's launch
// arguments: the start mode of any text, the two keys making a walk-up start whatever digits
// they hold, and the launch arguments split from the same text filling their buffers
// within their room, both empty or both set.
//
// Input: the command line as bytes (a zero byte ends it). The seeds are the start-mode
// table of the program's tests, written by hand.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_reach.h"
#include "wide_text.h"
#include "quickscan.h"
#include "sti.h"

using fuzzwide::wide;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    std::string line(reinterpret_cast<const char*>(data), size);
    line = line.substr(0, line.find('\0'));
    const int mode = briskscanui::StartModeOf(line.c_str());
    if (mode < 0 || mode > 4) __builtin_trap();
    const bool sti = line.find("StiDevice") != std::string::npos || line.find("StiEvent") != std::string::npos;
    if (sti && mode != 2) __builtin_trap();
    if (mode != 0) fuzzreach::mark();

    // The same text split at blanks, as the service hands a program its arguments.
    std::vector<std::u16string> words;
    size_t at = 0;
    while (at < line.size()) {
        const size_t end = line.find(' ', at);
        const std::string w = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!w.empty()) words.push_back(wide(w));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    std::vector<const WCHAR*> args;
    for (const auto& w : words) args.push_back(w.c_str());
    for (size_t cap : {size_t(1), size_t(8), size_t(260)}) {
        std::vector<WCHAR> device(cap + 1, 0x7777), event(cap + 1, 0x7777);
        const BOOL got = BpStiParseLaunchArguments(args.data(), args.size(), device.data(), event.data(), cap);
        // Nothing written past the room; both set or both empty.
        if (device[cap] != 0x7777 || event[cap] != 0x7777) __builtin_trap();
        const size_t dn = BpWcsLen(device.data()), en = BpWcsLen(event.data());
        if (dn >= cap || en >= cap) __builtin_trap();
        if (got ? dn == 0 || en == 0 : dn != 0 || en != 0) __builtin_trap();
    }
    return 0;
}
