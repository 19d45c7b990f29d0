// Fuzzes the classic enhancement analysis's files: the input holds a defaults text and a
// sharp data file, split at a line "%%". The defaults text is the "config" of
// "aieinfoClassic" (its own line reader) and of every analyzer it chains (the keyed reader),
// and names the sharp file. The first byte picks a grey or colour page of 40 x 30 (with a
// mask for the lone analyzers when it is odd) made from the input's bytes; the page is fed
// in chunks of a size the second byte picks. Each analyzer then runs alone on the page with
// the same configuration.
// Seeds: seeds/aieclassic, the built-in text and cases of aieclassic_test.cpp written by hand.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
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
#include "scratch.h"

namespace {

const std::string& folder() {
    static const fuzzscratch::Folder dir("/tmp/aieclassic-fuzz-XXXXXX", "/tmp");
    return dir.path;
}

using fuzzscratch::put;

QEngWord w(const void* p) { return reinterpret_cast<QEngWord>(p); }

// Feeds rows in chunks of step lines (the last one marked) while the operation takes them.
void feed(QEngState* st, std::vector<unsigned char>& rows, int line, int lines, int step) {
    QEngChunk* in = st->inChunks[0];
    for (int y = 0; y < lines; y += step) {
        *in = QEngChunk{};
        in->data = rows.data() + std::size_t(y) * std::size_t(line);
        in->lines = std::min(step, lines - y);
        in->bytes = in->lines * line;
        if (y + step >= lines) in->flags = QENG_CHUNK_LAST;
        const int r = QEngCallProcess(st);
        if (r != 1 && r != 2) return;
    }
}

void run(const char* op, std::vector<QEngWord> argv, std::vector<unsigned char>& rows, int line, int lines, int step) {
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    if (QEngCallInitByName(op, argv.data(), &st) == 1) {
        fuzzreach::mark();
        feed(st, rows, line, lines, step);
    }
    if (st != nullptr) QEngAbsoluteCallEnd(st);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return 0;
    if (!fuzzengine::ready()) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t split = text.find("\n%%\n");
    const std::string defaults = text.substr(0, split), sharp_text = split == std::string::npos ? "" : text.substr(split + 4);
    const std::string config = folder() + "/aieClassic.dat", sharp = folder() + "/sharp.dat";
    put(config, defaults + "\nsharp_table: " + sharp + "\n");
    put(sharp, sharp_text);

    const bool colour = size > 0 && (data[0] & 2) != 0, mask = size > 0 && (data[0] & 1) != 0;
    const int step = size > 1 ? 1 + data[1] % 31 : 30;
    QEngGenericHeader h{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
    QEngInitGenericHeader(hs);
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = colour ? 3 : 1;
    for (unsigned p = 0; p < 4; ++p) h.bitsPerSample[p] = 8;
    h.dimCount = 2;
    h.dims[0] = 40;
    h.dims[1] = 30;
    h.interleave = QENG_INTERLEAVE_PIXEL;
    h.photometry = colour ? QENG_COLOR_RGB_LINEAR : QENG_COLOR_GRAY_LINEAR;
    int line = QEngHeaderFillInBytes(hs);
    if (line <= 0) return 0;
    std::vector<unsigned char> rows(std::size_t(line) * 30);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = size ? static_cast<unsigned char>(data[i % size] * 3 + i / 41) : 0;
    QEngHeaderStruct* inputs[2] = {hs, nullptr};
    run("aieinfoClassic", {w("config:s"), w(config.c_str()), 0, w("input:h"), w(inputs), 0}, rows, line, 30, step);

    // The analyzers alone, with a mask when asked.
    if (mask) {
        h.maskParts = 1;
        line = QEngHeaderFillInBytes(hs);
        if (line <= 0) return 0;
        rows.assign(std::size_t(line) * 30, 0);
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<unsigned char>(data[i % size] + i / 7);
        for (std::size_t i = h.imageParts; i < rows.size(); i += h.imageParts + 1) rows[i] = rows[i] & 1 ? 255 : 0;
    }
    std::vector<int> trc(8192), trc2(8192), trc3(8192);
    for (std::size_t i = 0; i < trc.size(); ++i) trc[i] = trc2[i] = trc3[i] = int(i) - (size > 2 ? data[2] : 0);
    double d[8] = {};
    int n[8] = {};
    const int table = 256 << (size > 3 ? data[3] % 6 : 0);
    run("jpegdetect", {w("config:s"), w(config.c_str()), 0, w("confidence:v"), w(&d[0]), 0, w("weight:v"), w(&n[0]), 0,
                       w(size > 4 && (data[4] & 1) ? "pass:" : "info:"), 0, w("input:h"), w(inputs), 0},
        rows, line, 30, step);
    run("colorbalance", {w("config:s"), w(config.c_str()), 0, w("table_size:i"), w(&table), 0, w("trc_r:v"),
                         w(trc.data()), 0, w("trc_g:v"), w(trc2.data()), 0, w("trc_b:v"), w(trc3.data()), 0,
                         w("saturation:"), 0, w("colorbalance:"), 0, w("saturation_value:v"), w(&d[1]), 0,
                         w("white_off:v"), w(&d[2]), 0, w("input:h"), w(inputs), 0},
        rows, line, 30, step);
    if (colour) return 0;  // the others read grey pages only
    run("sharp", {w("config:s"), w(config.c_str()), 0, w("edge_factor:v"), w(&d[3]), 0, w("edge_factor_index:v"),
                  w(&n[1]), 0, w("input:h"), w(inputs), 0},
        rows, line, 30, step);
    run("exposure", {w("config:s"), w(config.c_str()), 0, w("table_size:i"), w(&table), 0, w("trc:v"), w(trc.data()), 0,
                     w("gamma_trc:v"), w(trc2.data()), 0, w("gamma_suggest:v"), w(&d[4]), 0, w("input:h"), w(inputs), 0},
        rows, line, 30, step);
    return 0;
}
