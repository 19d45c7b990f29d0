// Hints dictionary texts on arbitrary bytes: what parses writes out as a text that parses to
// the same text again, every query mode runs with the bytes as its tag list, and the
// dictionary is edited, renumbered and merged with itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qeng_memory.h"
#include "qeng_qlbdict.h"

#include "fuzz_reach.h"

namespace {

std::string written(const QLBDict* d) {
    char* t = QEngCollapseQLBDict(d);
    std::string s = t != nullptr ? t : "";
    qeng_internal_free(t);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    QLBDict* dict = QEngParseQLBDict(text.c_str());
    if (dict == nullptr) return 0;
    fuzzreach::mark();
    const std::string once = written(dict);
    QLBDict* again = QEngParseQLBDict(once.c_str());
    if (written(again) != once) __builtin_trap();
    for (int mode = 0; mode < 4; ++mode) QEngFindQLBDictPage(dict, mode, text.c_str());
    QEngModifyQLBDictPage(dict, 1, text.c_str());
    QEngModifyQLBDictPage(dict, 0, text.c_str());
    std::vector<QLBDictMapEntry> map(static_cast<std::size_t>(QEngSizeOfQLBDict(dict)));
    if (QEngCombineQLBDict(&again, dict, map.data()) != 1 && again != nullptr) __builtin_trap();
    if (QEngReplaceQLBDict(&again, dict, map.data()) != 1 && again != nullptr) __builtin_trap();
    QEngCompactQLBDict(&dict, map.data());
    if (QEngFindFreeQLBDictPage(again) < 1) __builtin_trap();
    QLBDictFreePages(again);
    QLBDictFreePages(dict);
    return 0;
}
