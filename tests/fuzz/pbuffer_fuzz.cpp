// Fuzzes the line-window buffers and the operations over tag planes that keep lines
// between chunks:
//   byte 0 % 4  0: a QEngPB call sequence; 1: smartseg; 2: htprotect; 3: htprotect2
// Buffer sequences: byte 1 the kind (1 to 3), byte 2 the slots, byte 3 the storage in lines
// (0: the default), byte 4 the line bytes less one, byte 5 growable; then pairs (n, keep):
// get n % 9 lines, write them, update keeping keep (a keep past the rule must be refused),
// with n = 255 a reset. Every window slot and kept line must hold the line written there.
// Operations: byte 1 the width less one (% 40), byte 2 the height less one (% 24), byte 3
// the plane flags (smartseg) or the first size, bytes 4-6 the other sizes, byte 7 the tag
// layout (channel keys and image parts), byte 8 the lines a call (% 6); the rest is the
// lines' bytes, repeated.
// Seeds: seeds/pbuffer (one of each).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_engine.h"
#include "fuzz_reach.h"
#include "op_feed.h"
#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_pbuffer.h"
#include "qeng_state.h"
#include "qeng_tags.h"

namespace {

unsigned char line_byte(int line, int k) { return static_cast<unsigned char>(line * 31 + k * 7 + 1); }

bool holds(const unsigned char* at, int b, int line) {
    for (int k = 0; at != nullptr && k < b; ++k)
        if (at[k] != line_byte(line, k)) return false;
    return at != nullptr || b == 0;
}

void buffers(const uint8_t* data, size_t size) {
    if (size < 6) return;
    const int kind = 1 + data[1] % 3, slots = data[2] % 10, b = 1 + data[4] % 16, growable = data[5] & 1;
    const int storage = data[3] % 24 * b;
    QEngPB pb{};
    const int made = kind == 1   ? QEngInitSlidePB(&pb, nullptr, storage, slots, growable)
                     : kind == 2 ? QEngInitStepPB(&pb, nullptr, storage, growable)
                                 : QEngInitHybridPB(&pb, nullptr, storage, slots, growable);
    if (made != 1) {
        QEngFreePB(&pb);
        return;
    }
    fuzzreach::mark();
    int fed = 0;
    for (size_t at = 6; at + 1 < size; at += 2) {
        if (data[at] == 255) {
            pb.reset(&pb);
            fed = 0;  // nothing is held: lines count afresh
            continue;
        }
        const int n = data[at] % 9;
        if (pb.get(&pb, b, n) != 1) continue;
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < b; ++k) pb.writePos[i * b + k] = line_byte(fed + i, k);
        const int most = kind == 1 ? n : kind == 2 ? pb.keptCount + n : std::max(pb.validCount, pb.keptCount) + n;
        const int keep = kind == 1 ? n : data[at + 1] % (most + 2);
        const int r = pb.update(&pb, b, keep);
        if (keep > most) {
            if (r != 0) __builtin_trap();
            continue;
        }
        if (r != 1) __builtin_trap();
        fed += n;
        for (int i = 0; kind != 2 && i < pb.slotCount; ++i)
            if (fed - pb.slotCount + i >= 0 && !holds(pb.lines[i], b, fed - pb.slotCount + i)) __builtin_trap();
        for (int i = 0; kind != 1 && i < pb.keptCount; ++i)
            if (!holds(pb.keptStart + i * b, b, fed - pb.keptCount + i)) __builtin_trap();
    }
    QEngFreePB(&pb);
}

// Tag layouts: where nonBackgnd.yes and awBldWin.yes lie, and the channels and image parts.
struct Layout {
    const char* nb;
    const char* aw;
    unsigned channels, images;
};
const Layout layouts[] = {
    {"ch0.bit0", "ch0.bit1", 1, 3}, {"ch0.bit0", "ch1.bit0", 2, 3}, {"ch0..val1", "ch0..val3", 1, 3},
    {"ch0.bit0", "ch0.bit1", 1, 1}, {"ch1.bit2", "ch0.bit5-6.val2", 2, 4}, {"ch3.bit0", "ch0.bit1", 1, 3},
    {"", "ch0.bit1", 1, 3},         {"ch0.bit0", "", 1, 3},
};

void operation(int which, const uint8_t* data, size_t size) {
    if (size < 9) return;
    if (!fuzzengine::ready()) return;
    const unsigned width = 1 + data[1] % 40, lines = 1 + data[2] % 24, step = data[8] % 6;
    const Layout& l = layouts[data[7] % (sizeof layouts / sizeof layouts[0])];
    QEngGenericHeader h{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
    QEngInitGenericHeader(hs);
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = l.images;
    h.extraParts = l.channels;
    const unsigned parts = l.images + l.channels;
    for (unsigned p = 0; p < parts; ++p) {
        h.bitsPerSample[p] = 8;
        h.bytesPerLine[p] = width;
    }
    h.dimCount = 2;
    h.dims[0] = width;
    h.dims[1] = lines;
    h.interleave = QENG_INTERLEAVE_SCANLINE;
    if (*l.nb != '\0') {
        h.rest = QEngSetHeaderTagDefs(h.rest, "nonBackgnd", 1, "yes", static_cast<const char*>(nullptr));
        h.rest = QEHdrSetHeaderParam(h.rest, "OmegaSegmentation", l.nb, "nonBackgnd.yes");
    }
    if (*l.aw != '\0') {
        h.rest = QEngSetHeaderTagDefs(h.rest, "awBldWin", 1, "yes", static_cast<const char*>(nullptr));
        h.rest = QEHdrSetHeaderParam(h.rest, "OmegaSegmentation", l.aw, "awBldWin.yes");
    }
    const std::size_t line_bytes = std::size_t(width) * parts;
    std::vector<unsigned char> rows(line_bytes * lines);
    for (std::size_t k = 0; size > 9 && k < rows.size(); ++k) rows[k] = data[9 + k % (size - 9)];
    QEngHeaderStruct* inputs[2] = {hs, nullptr};
    std::vector<QEngWord> words = {QEngWord("input:h"), QEngWord(inputs), 0};
    int sizes[4] = {data[3], data[4], data[5], data[6]};
    const char* name = "smartseg";
    if (which == 1) {
        if (data[3] & 1) words.insert(words.end(), {QEngWord("selector:"), 0});
        if (data[3] & 2) words.insert(words.end(), {QEngWord("upper:"), 0});
        if (data[3] & 4) words.insert(words.end(), {QEngWord("lower:"), 0});
    } else {
        name = which == 2 ? "htprotect" : "htprotect2";
        // Mostly small elements, now and then a refused or an image-sized one.
        for (int& s : sizes) s = s < 240 ? s % 9 : s - 200;
        const char* specs[] = {"seh:i", "sev:i", "seclose:i", "seopen:i"};
        for (int k = 0; k < 4; ++k) words.insert(words.end(), {QEngWord(specs[k]), QEngWord(&sizes[k]), 0});
    }
    words.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    if (QEngCallInitByName(name, words.data(), &st) == 1) {
        fuzzreach::mark();
        fuzzfeed::feed(st, rows.data(), line_bytes, lines, step);
    }
    if (st != nullptr) QEngCallEnd(st);
    if (h.rest != nullptr) QEHdrFree(h.rest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 8192) return 0;
    const int which = data[0] % 4;
    if (which == 0)
        buffers(data, size);
    else
        operation(which, data, size);
    return 0;
}
