// Fuzzes the reading of the template service's reply heads, line by line, and the host
// check with the first line taken as a host name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_reach.h"
#include "service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    tmplpub::ReplyHead head;
    size_t at = 0;
    bool first = true;
    while (at <= text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);  // its own block: no read past it
        if (first) tmplpub::IsHostName(line);
        first = false;
        tmplpub::ReadReplyLine(line, &head);
        at = end + 1;
    }
    if (head.status != 0) fuzzreach::mark();
    return head.status < 0 || head.status > 999 || head.content_length < -1 ? 1 : 0;
}
