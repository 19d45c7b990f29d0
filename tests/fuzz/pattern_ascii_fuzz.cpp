// Fuzzes the pattern generator's ascii tiles: the input is the tile file (the column and
// row counts, then the values, in decimal), drawn 19 x 7 and, when its first byte is odd,
// with "bits" 12. Init, every line, end.
// Seeds: seeds/pattern_ascii, the tiles of pattern_test.cpp and its refused ones.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_library.h"
#include "qeng_state.h"

#include "fuzz_engine.h"
#include "fuzz_reach.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    if (!fuzzengine::ready()) return 0;
    const std::string path = "/tmp/imgf_pattern_ascii_" + std::to_string(getpid()) + ".txt";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size > 0) std::fwrite(data, 1, size, f);
        std::fclose(f);
    } else {
        return 0;
    }
    static int dims[2] = {19, 7}, bits = 12;
    std::vector<QEngWord> words = {QEngWord("ascii:s"), QEngWord(path.c_str()), 0,
                                   QEngWord("dimensions:ii"), QEngWord(&dims[0]), QEngWord(&dims[1]), 0};
    static int bit_list[1] = {bits};
    static int one = 1;
    if (size > 0 && (data[0] & 1) != 0) words.insert(words.end(), {QEngWord("bits:#i"), QEngWord(&one), QEngWord(bit_list), 0});
    words.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    if (QEngCallInitByName("pattern", words.data(), &st) == 1) {
        fuzzreach::mark();
        for (int call = 0; call < 64; ++call) {
            const int r = QEngCallProcess(st);
            if (r != 1 && r != 2) break;
            const QEngChunk* out = st->outChunks != nullptr ? st->outChunks[0] : nullptr;
            if (out != nullptr && (out->flags & QENG_CHUNK_LAST) != 0) break;
        }
    }
    if (st != nullptr) QEngCallEnd(st);
    std::remove(path.c_str());
    return 0;
}
