// Fuzzes lutdump over its three input files. Input: one mode byte, then the lookup-table
// file, then optionally "@@@@" and a DEFG table text, then "@@@@" and an output mapping
// text. Mode bits: 0-1 the style ("ascii:", "ps:", "nhedra:", none), 2 "verbose:",
// 3 "defgtable:s" with "csd:s", 4 "outmap:s", 5 "showmap:", 6 "scale:", 7 "crdlabel:s" and
// "crddef:s". The options are given whatever the style, so their refusals run too. Each file
// is handed over by path through an in-memory file; the dump and the colour space go to
// /dev/null. Seeds: make_lutdump_seeds.py.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_library.h"
#include "qeng_state.h"

#include "fuzz_engine.h"
#include "fuzz_reach.h"
#include "memfd_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 18)) return 0;
    if (!fuzzengine::ready()) return 0;
    const unsigned mode = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string_view parts[3];
    std::size_t at = 0;
    for (int k = 0; k < 3; ++k) {
        const std::size_t mark = k < 2 ? rest.find("@@@@", at) : std::string_view::npos;
        parts[k] = rest.substr(std::min(at, rest.size()), mark == std::string_view::npos ? std::string_view::npos : mark - at);
        if (mark == std::string_view::npos) break;
        at = mark + 4;
    }
    const fuzzmemfd::MemFile table(parts[0]), defg(parts[1]), outmap(parts[2]);
    if (table.fd < 0 || defg.fd < 0 || outmap.fd < 0) return 0;

    const char* styles[] = {"ascii:", "ps:", "nhedra:", nullptr};
    std::vector<QEngWord> argv = {QEngWord("table:s"), QEngWord(table.path.c_str()), 0,
                                  QEngWord("fileout:s"), QEngWord("/dev/null"), 0};
    if (styles[mode & 3] != nullptr) argv.insert(argv.end(), {QEngWord(styles[mode & 3]), 0});
    if (mode & 4) argv.insert(argv.end(), {QEngWord("verbose:"), 0});
    if (mode & 8)
        argv.insert(argv.end(), {QEngWord("defgtable:s"), QEngWord(defg.path.c_str()), 0, QEngWord("csd:s"),
                                 QEngWord("/dev/null"), 0});
    if (mode & 16) argv.insert(argv.end(), {QEngWord("outmap:s"), QEngWord(outmap.path.c_str()), 0});
    if (mode & 32) argv.insert(argv.end(), {QEngWord("showmap:"), 0});
    if (mode & 64) argv.insert(argv.end(), {QEngWord("scale:"), 0});
    if (mode & 128)
        argv.insert(argv.end(), {QEngWord("crdlabel:s"), QEngWord("Fuzz_CRD"), 0, QEngWord("crddef:s"), QEngWord("pop"), 0});
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    if (QEngCallInitByName("lutdump", argv.data(), &st) == 1) {
        fuzzreach::mark();
        // Each call writes the whole dump again.
        if (QEngCallProcess(st) == 1) QEngCallProcess(st);
    }
    if (st != nullptr) QEngCallEnd(st);
    return 0;
}
