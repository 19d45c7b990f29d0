// Graph files on arbitrary bytes: QFlow_DAGLoad builds a graph or fails with one message,
// in bounded memory and time. A graph that loads is saved in both forms and loaded again;
// the compact form must carry it whole (the second compact save equals the first).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/lock.h"
#include "qeng_io.h"
#include "qflow.h"

#include "fuzz_reach.h"

namespace {

struct StringOut {
    QEngIO io{};
    std::string text;
};

// The saved file after its notice line; empty when the save fails.
std::string save(QFlow* g, unsigned flags) {
    StringOut s;
    s.io.write = [](QEngIO* io, const void* b, int n) {
        reinterpret_cast<StringOut*>(io)->text.append(static_cast<const char*>(b), std::size_t(n));
        return n;
    };
    if (QFlow_DAGSaveEx(g, &s.io, flags) != 0) return {};
    std::size_t at = 0;
    for (int line = 0; line < 3; ++line) at = s.text.find('\n', at) + 1;
    return s.text.substr(at);
}

// A head for the saved body, so it loads as a file would.
std::string file(const std::string& body) { return "<?xml version=\"1.0\"?>\n" + body; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        setenv("QE_SILENT", "1", 0);
        return imgforge::lock_sections_create();
    }();
    (void)ready;
    if (size > (1u << 20)) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);  // stops at a NUL
    QFlow* g = nullptr;
    QFlow* again = nullptr;
    if (QFlow_New(&g) != 0 || QFlow_New(&again) != 0) __builtin_trap();
    if (QFlow_DAGLoad(g, text.c_str()) == 0) {
        fuzzreach::mark();
        const std::string standard = save(g, 0);
        if (!standard.empty()) (void)QFlow_DAGLoad(again, file(standard).c_str());
        const std::string compact = save(g, 1);
        if (!compact.empty()) {
            if (QFlow_DAGLoad(again, file(compact).c_str()) != 0) __builtin_trap();
            if (save(again, 1) != compact) __builtin_trap();
        }
    }
    QFlow_Delete(again);
    QFlow_Delete(g);
    return 0;
}
