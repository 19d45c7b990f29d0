// Fuzzes item references as clients pass them: whatever the text, a reference that
// resolves joins the filing folder to plain components only, so the path stays under the
// folder (and under the user's folder when one is required).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "items.h"

#include "fuzz_reach.h"

namespace {

const std::u16string kRoot = u"\\srv\\filing";

// Every component after the root's: not empty (but for the one leading separator of a
// top-level file), not "." or "..", no ':' or '/'.
void check_under_root(const std::u16string& path, const std::u16string& within) {
    if (path.compare(0, kRoot.size() + 1, kRoot + u"\\") != 0) std::abort();
    std::u16string rest = path.substr(kRoot.size() + 1);
    if (!rest.empty() && rest[0] == u'\\') rest.erase(0, 1);
    size_t start = 0;
    bool first = true;
    for (;;) {
        const size_t end = rest.find(u'\\', start);
        const std::u16string part = rest.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
        if (part.empty() || part == u"." || part == u".." || part.find_first_of(u":/") != std::u16string::npos) std::abort();
        if (first && !within.empty() && part != within) std::abort();
        first = false;
        if (end == std::u16string::npos) break;
        start = end + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 2048) return 0;
    std::u16string text(size / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = char16_t(data[2 * i] | (data[2 * i + 1] << 8));
    text = text.c_str();  // clients pass terminated texts
    if (text.empty()) return 0;
    fuzzreach::mark();  // refusals are the point: every text reaches the checks
    for (const char16_t* within_text : {u"", u"alice_OrvelPC"}) {
        const std::u16string within = within_text;
        std::u16string path;
        if (devlink::JoinItemReference(kRoot, text.c_str(), within, &path) == S_OK) check_under_root(path, within);
    }
    return 0;
}
