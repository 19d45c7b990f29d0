// Fuzzes the error-diffusion operation floyd and the level reduction levels with a header,
// arguments and an info record read from the input, a text of "key value" lines:
//   op floyd|levels    bits 1..32    pixel 0|1    width 1..16    parts 1..4    mask 0..2
//   levels <n> ...     weights <6 reals>    norm <real>    edge <real>
//   flag symmetric|nophantom|deworm|encode|lsb|msb|threshold|poster|debug
//   info <edge> <symmetry text> <phantom text>   (floyd's two-input form)
// Init, two chunks of a small image made from the input's bytes (and the record), end.
// Seeds: seeds/floydop, the modes of floyd_test.cpp and levels_test.cpp.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_infofield.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_memory.h"
#include "qeng_state.h"

#include "fuzz_engine.h"
#include "fuzz_reach.h"

// Works in three steps: the text lines become a word list and header settings, the settings become
// one or two input headers, and the chosen operation then runs from init to end. Parsing has no
// error path of its own. Lines with an unknown key are skipped, and a repeated setting such as
// bits keeps its last value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    if (!fuzzengine::ready()) return 0;
    std::istringstream lines(std::string(reinterpret_cast<const char*>(data), size));
    std::string op = "floyd";
    unsigned bits = 8, width = 7, parts = 1, mask = 0;
    bool pixel = false, info = false;
    double info_edge = 1.0;
    std::string info_sym, info_phantom;
    // The word list holds raw pointers into these containers. They are deques because push_back on
    // a deque leaves references to existing elements valid, where a growing vector would move
    // them.
    std::deque<std::string> texts;
    std::deque<int> ints;
    std::deque<double> reals;
    std::vector<QEngWord> words;
    auto text = [&](const std::string& t) {
        texts.push_back(t);
        return QEngWord(texts.back().c_str());
    };
    auto real = [&](double v) {
        reals.push_back(v);
        return QEngWord(&reals.back());
    };
    std::string l;
    while (std::getline(lines, l)) {
        std::istringstream w(l);
        std::string key;
        w >> key;
        if (key == "op") w >> op;
        else if (key == "bits") w >> bits;
        else if (key == "pixel") w >> pixel;
        else if (key == "width") w >> width;
        else if (key == "parts") w >> parts;
        else if (key == "mask") w >> mask;
        else if (key == "levels") {
            // An entry is a name with its type, then the values, then a 0 word. "levels 2 4" gives
            // the name, two int pointers and 0. Reading stops at the first non-number or after
            // eight values.
            words.push_back(QEngWord("levels:#i"));
            int v;
            for (int n = 0; n < 8 && (w >> v); ++n) {
                ints.push_back(v);
                words.push_back(QEngWord(&ints.back()));
            }
            words.push_back(0);
        } else if (key == "weights") {
            // Six values always go in, as the type string has six f's; missing numbers become 0.
            words.push_back(QEngWord("weights:ffffff"));
            for (int n = 0; n < 6; ++n) {
                double v = 0;
                w >> v;
                words.push_back(real(v));
            }
            words.push_back(0);
        } else if (key == "norm" || key == "edge") {
            double v = 0;
            w >> v;
            words.insert(words.end(), {text(key + ":f"), real(v), 0});
        } else if (key == "flag") {
            std::string f;
            w >> f;
            // Only names from this list reach the operation, as a word with no value before the
            // closing 0.
            for (const char* known : {"symmetric", "nophantom", "deworm", "encode", "lsb", "msb", "threshold", "poster", "debug"})
                if (f == known) words.insert(words.end(), {text(f + ":"), 0});
        } else if (key == "info") {
            info = true;
            w >> info_edge >> info_sym >> info_phantom;
        }
    }
    // Checked once all lines are read, so the last value counts. "bits x" stores 0 and is refused
    // here. The limits also keep parts + mask at 6 or below for the bitsPerSample loop.
    if (bits < 1 || bits > 32 || width < 1 || width > 16 || parts < 1 || parts > 4 || mask > 2) return 0;
    QEngGenericHeader h{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
    QEngInitGenericHeader(hs);
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.photometry = parts == 3 ? QENG_COLOR_RGB_LINEAR : parts == 1 ? QENG_COLOR_GRAY_LINEAR : 0;
    h.imageParts = parts;
    h.maskParts = mask;
    for (unsigned p = 0; p < parts + mask; ++p) h.bitsPerSample[p] = bits;
    h.dimCount = 2;
    h.dims[0] = width;
    h.dims[1] = 6;
    h.interleave = pixel ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE;
    const int line = QEngHeaderFillInBytes(hs);
    if (line <= 0) return 0;

    // The info record: an edge factor and two 16-character switches.
    QEngGenericHeader ig{};
    auto* is = reinterpret_cast<QEngHeaderStruct*>(&ig);
    // The layout must match the field specs below: 8 bytes for the edge, then 16 and 16 for the
    // switches, 40 in all, which is also bytesPerLine.
    std::vector<unsigned char> record(40, 0);
    if (info) {
        QEngInitGenericHeader(is);
        ig.type = QENG_HDR_TYPE_INFO;
        ig.dimCount = 2;
        ig.dims[0] = ig.dims[1] = 1;
        ig.bytesPerLine[0] = 40;
        const char* specs[] = {"edge:f", "edge_symmetry:16c", "edge_phantom:16c", nullptr};
        QEngInfoField** fields = nullptr;
        if (QEngParseInfoFields(specs, &fields) == 1) {
            QEngWriteInfoFieldsToHdr(is, fields);
            QEngFreeSmartArray(reinterpret_cast<QEngSmartArray>(fields));
        }
        std::memcpy(record.data(), &info_edge, 8);
        // Longer text is cut to 16 bytes; shorter text leaves the zeros that the record was filled
        // with.
        std::memcpy(record.data() + 8, info_sym.data(), std::min<std::size_t>(16, info_sym.size()));
        std::memcpy(record.data() + 24, info_phantom.data(), std::min<std::size_t>(16, info_phantom.size()));
    }
    // The list ends at the first null, so without a record the operation sees one input.
    QEngHeaderStruct* inputs[3] = {hs, info ? is : nullptr, nullptr};
    // Added last, since the end word must close the list, and data() is taken only after the
    // vector has stopped growing.
    words.insert(words.end(), {QEngWord("input:h"), QEngWord(inputs), 0, QENG_ARGV_END});
    QEngState* st = nullptr;
    if (QEngCallInitByName(op == "levels" ? "levels" : "floyd", words.data(), &st) == 1) {
        fuzzreach::mark();
        std::vector<unsigned char> image(std::size_t(line) * 6);
        // The input's bytes repeat to fill six lines; the size test avoids a modulo by zero on
        // empty input.
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = size ? data[i % size] : 0;
        for (int half = 0; half < 2; ++half) {
            // Each pass copies its own three lines: with 7 bytes a line, bytes 0 to 20, then 21 to
            // 41.
            std::vector<unsigned char> rows(image.begin() + half * 3 * line, image.begin() + (half + 1) * 3 * line);
            QEngChunk* in = st->inChunks[0];
            *in = QEngChunk{};
            in->data = rows.data();
            in->bytes = int(rows.size());
            in->lines = 3;
            in->flags = half == 1 ? QENG_CHUNK_LAST : 0;
            // The record goes in whole on the first pass; on the second this input is empty but
            // still flagged as last.
            if (info && st->inChunks[1] != nullptr) {
                QEngChunk* r = st->inChunks[1];
                *r = QEngChunk{};
                if (half == 0) {
                    r->data = record.data();
                    r->bytes = int(record.size());
                    r->lines = 1;
                }
                r->flags = QENG_CHUNK_LAST;
            }
            if (QEngCallProcess(st) != 1) break;
        }
    }
    // Runs after a failed init or process call too, whenever a state was handed back.
    if (st != nullptr) QEngCallEnd(st);
    QEHdrFree(h.rest);
    if (info) QEHdrFree(ig.rest);
    return 0;
}
