// Fuzzes the text operation: font bytes through its FreeType stream layer, UTF-8 strings,
// sizes and sizing modes. The input is
//   byte 0   mode: low 3 bits 0 plain, 1 box, 2 abox, 3 fit, 4 afit, 5 height, 6 theight,
//            7 plain; bit 3 crop, bit 4 kerning, bit 5 fborder 0.1, bit 6 chunksize 3
//   byte 1   the size: points (1 to 64) in plain mode, else the box's side in pixels
//   then     the string, up to a zero byte (at most 64 bytes), then the font file's bytes;
//            none: the built-in face
// written to a file the operation opens by name. Init, every band, end.
// Seeds: seeds/text, DejaVu Sans, Sans Mono and Serif of fonts-dejavu-core cut down to a
// few glyphs with fontTools' subsetter, and strings for the built-in face.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_library.h"
#include "qeng_state.h"

#include "fuzz_engine.h"
#include "fuzz_reach.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 20)) return 0;
    if (!fuzzengine::ready()) return 0;
    const unsigned mode = data[0] & 7u;
    const int side = 1 + data[1] % 64;
    std::size_t at = 2;
    std::string text;
    while (at < size && data[at] != 0 && text.size() < 64) text += char(data[at++]);
    if (at < size && data[at] == 0) ++at;
    const std::string path = "/tmp/imgf_text_fuzz_" + std::to_string(getpid()) + ".ttf";
    const bool font = at < size;
    if (font) {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) return 0;
        std::fwrite(data + at, 1, size - at, f);
        std::fclose(f);
    }
    static double points, fborder = 0.1;
    static int box[2], height, chunk = 3;
    points = side;
    box[0] = side * 5;
    box[1] = side;
    height = side;
    std::vector<QEngWord> words = {QEngWord("string:s"), QEngWord(text.c_str()), 0};
    static const char* const boxes[] = {nullptr, "box:ii", "abox:ii", "fit:ii", "afit:ii"};
    if (mode >= 1 && mode <= 4) words.insert(words.end(), {QEngWord(boxes[mode]), QEngWord(&box[0]), QEngWord(&box[1]), 0});
    else if (mode == 5) words.insert(words.end(), {QEngWord("height:i"), QEngWord(&height), 0});
    else if (mode == 6) words.insert(words.end(), {QEngWord("theight:i"), QEngWord(&height), 0});
    else words.insert(words.end(), {QEngWord("fontsize:f"), QEngWord(&points), 0});
    if (data[0] & 8u) words.insert(words.end(), {QEngWord("crop:"), 0});
    if (data[0] & 16u) words.insert(words.end(), {QEngWord("kerning:"), 0});
    if (data[0] & 32u) words.insert(words.end(), {QEngWord("fborder:f"), QEngWord(&fborder), 0});
    if (data[0] & 64u) words.insert(words.end(), {QEngWord("chunksize:i"), QEngWord(&chunk), 0});
    if (font) words.insert(words.end(), {QEngWord("font:s"), QEngWord(path.c_str()), 0});
    words.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    if (QEngCallInitByName("text", words.data(), &st) == 1) {
        fuzzreach::mark();
        const std::uint32_t lines = st->outHeaders != nullptr && st->outHeaders[0] != nullptr ? st->outHeaders[0]->dims[1] : 0;
        std::uint32_t got = 0;
        for (int call = 0; call < 4096 && got < lines; ++call) {
            if (QEngCallProcess(st) != 1) break;
            const QEngChunk* out = st->outChunks != nullptr ? st->outChunks[0] : nullptr;
            if (out == nullptr || out->lines <= 0) break;
            got += std::uint32_t(out->lines);
        }
    }
    if (st != nullptr) QEngCallEnd(st);
    if (font) std::remove(path.c_str());
    return 0;
}
