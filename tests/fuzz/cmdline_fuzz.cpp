// Command lines of arbitrary text into argument vectors of the engine's own operations,
// with caller groups beside them: the first line names the operation (a name, not an
// index, so seeds keep their operation as operations are added), the rest is the text. A parse that succeeds must give a vector that ends inside its array, whose entries
// are named by the operation's specifiers; every value block goes with the one list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/descriptors.h"
#include "core/text/argv.h"
#include "qeng_argv.h"
#include "qeng_cmdline.h"
#include "qflow.h"

#include "fuzz_reach.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 14)) return 0;
    const std::string all(reinterpret_cast<const char*>(data), size);
    const std::size_t eol = all.find('\n');
    if (eol == std::string::npos) return 0;
    const QEngFuncDesc* desc = nullptr;
    for (const QEngFuncDesc* const* op = imgforge::builtin_operations(); *op && !desc; ++op)
        if (all.compare(0, eol, (*op)->name) == 0 && std::strlen((*op)->name) == eol) desc = *op;
    if (desc == nullptr) return 0;
    fuzzreach::mark();
    const std::string text = all.substr(eol + 1);
    // 1024 words make at most three vector words each.
    std::vector<QEngWord> argv(4 * 1024 + 8, QEngWord{0x5A5A});
    QFBlockList* list = nullptr;
    int level_p = 0, level = 0, names_p = 0, names_n = 0, gain_p = 0, gain_n = 0;
    char** names = nullptr;
    double* gain = nullptr;
    const QEngWord end = QENG_ARGV_END;
    const int r = QEngStrToArgv(text.c_str(), desc, argv.data(), &list,
                                reinterpret_cast<QEngWord>("level:i"), &level_p, &level,
                                reinterpret_cast<QEngWord>("names:#s"), &names_p, &names_n, &names,
                                reinterpret_cast<QEngWord>("gain:#f"), &gain_p, &gain_n, &gain, end);
    if (r == 1) {
        fuzzreach::mark();
        std::size_t n = 0;
        while (n < argv.size() && argv[n] != end) ++n;
        if (n == argv.size()) std::abort();
        for (int i = 0; i < names_n && names_p; ++i)
            if (!names[i]) std::abort();
        for (int i = 0; i < gain_n && gain_p; ++i) (void)gain[i];
        // Every entry is named by a copy of one of the operation's specifiers and holds the
        // words its codes give: one per value, a null after a list, a null at its end.
        std::size_t i = 0;
        while (i < n) {
            const char* name = reinterpret_cast<const char*>(argv[i++]);
            bool known = false;
            for (const char* const* s = desc->argSpecs; s && *s; ++s)
                known = known || std::strcmp(*s, name) == 0;
            if (!known) std::abort();
            const auto codes = imgforge::arg_code_tokens(name);
            if (!codes) std::abort();
            for (const imgforge::ArgCode& c : *codes) {
                if (c.prefix == '#') {
                    while (i < n && argv[i] != 0) ++i;
                } else if (i >= n || argv[i] == 0) {
                    std::abort();
                }
                ++i;
            }
            if (i >= n || argv[i] != 0) std::abort();
            ++i;
        }
    } else if (list != nullptr) {
        std::abort();
    }
    QFBlockListFree(reinterpret_cast<QEngSmartObject*>(list));
    return 0;
}
