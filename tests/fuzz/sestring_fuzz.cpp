// Fuzzes the structuring element texts of bindilate, binerode, graydilate and grayerode.
// The input's first line says how the rest is given and on what image:
//   <operation> <width 1..64> <lines 1..16> string|file [klinear] [center <x> <y>]
// and the rest is the element text, handed over as the argument itself ("sestring",
// "file") or written to a file whose name is the argument ("sefile", "file"). Init, two
// chunks of a small 1-bit (binary) or 8-bit (grey) image made from the input's bytes, end.
// Seeds: seeds/sestring, the element forms of binmorph_test.cpp and graymorph_test.cpp.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"

#include "fuzz_engine.h"
#include "fuzz_reach.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    if (!fuzzengine::ready()) return 0;
    const std::string all(reinterpret_cast<const char*>(data), size);
    const std::size_t eol = all.find('\n');
    if (eol == std::string::npos) return 0;
    std::istringstream head(all.substr(0, eol));
    const std::string text = all.substr(eol + 1);
    std::string op, form, word;
    unsigned width = 0, lines = 0;
    bool klinear = false, centred = false;
    int centre[2] = {0, 0};
    head >> op >> width >> lines >> form;
    while (head >> word) {
        if (word == "klinear") klinear = true;
        if (word == "center") centred = static_cast<bool>(head >> centre[0] >> centre[1]);
    }
    const bool binary = op == "bindilate" || op == "binerode";
    if ((!binary && op != "graydilate" && op != "grayerode") || width < 1 || width > 64 || lines < 1 || lines > 16)
        return 0;
    const bool in_file = form == "file";

    QEngGenericHeader h{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
    QEngInitGenericHeader(hs);
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.photometry = klinear && binary ? QENG_COLOR_K_LINEAR : QENG_COLOR_GRAY_LINEAR;
    h.imageParts = 1;
    h.bitsPerSample[0] = binary ? 1 : 8;
    h.dimCount = 2;
    h.dims[0] = width;
    h.dims[1] = lines;
    h.interleave = QENG_INTERLEAVE_SCANLINE;
    const int line = QEngHeaderFillInBytes(hs);
    if (line <= 0) return 0;

    std::string path;
    if (in_file) {
        char name[] = "/tmp/sestring_fuzz_XXXXXX";
        const int fd = mkstemp(name);
        if (fd < 0) return 0;
        path = name;
        const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        if (!written) {
            unlink(path.c_str());
            return 0;
        }
    }
    const std::string& arg = in_file ? path : text;
    const char* spec = binary ? (in_file ? "sefile:s" : "sestring:s") : "file:s";
    QEngHeaderStruct* inputs[2] = {hs, nullptr};
    std::vector<QEngWord> words = {QEngWord(spec), QEngWord(arg.c_str()), 0};
    if (centred) words.insert(words.end(), {QEngWord(binary ? "secenter:ii" : "center:ii"), QEngWord(&centre[0]),
                                             QEngWord(&centre[1]), 0});
    words.insert(words.end(), {QEngWord("input:h"), QEngWord(inputs), 0, QENG_ARGV_END});
    QEngState* st = nullptr;
    if (QEngCallInitByName(op.c_str(), words.data(), &st) == 1) {
        fuzzreach::mark();
        std::vector<unsigned char> image(std::size_t(line) * lines);
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = data[(i * 7) % size];
        const unsigned first = lines / 2;
        for (int half = 0; half < 2; ++half) {
            const unsigned from = half == 0 ? 0 : first, count = half == 0 ? first : lines - first;
            std::vector<unsigned char> rows(image.begin() + std::ptrdiff_t(from) * line,
                                            image.begin() + std::ptrdiff_t(from + count) * line);
            QEngChunk* in = st->inChunks[0];
            *in = QEngChunk{};
            in->data = rows.data();
            in->bytes = int(rows.size());
            in->lines = int(count);
            in->flags = half == 1 ? QENG_CHUNK_LAST : 0;
            if (QEngCallProcess(st) != 1) break;
        }
    }
    if (st != nullptr) QEngCallEnd(st);
    if (in_file) unlink(path.c_str());
    QEHdrFree(h.rest);
    return 0;
}
