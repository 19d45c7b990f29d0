/*
 * Codes a bilevel page as Group 4 and decodes such a strip with the engine's CCITT coder, all in
 * memory. Both directions zero the coder's struct and pass it to setup; encoding then empties a
 * fixed window through drain, while decoding is given the strip whole or in pieces by supply_step.
 * userData holds the state the installed callback needs, so both are set before QEngCCITTProcess
 * runs.
 */
#include "g4_engine.h"

#include <algorithm>

#include "qeng_ccitt.h"

namespace benchsupport {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The coder writes into a 64 KiB window that the drain empties into the result.
struct Out {
    Bytes bytes;
    Bytes buffer = Bytes(1 << 16);
};
int drain(QEngCCITTFax* f, void* user) {
    auto* o = static_cast<Out*>(user);
    o->bytes.insert(o->bytes.end(), f->bufferStart, f->bufferStart + f->count);
    f->position = f->bufferStart;
    f->count = 0;
    return 1;
}

struct Steps {
    const Bytes* strip;
    std::size_t next = 0, step = 1;
};
// The last piece may be shorter: a 10-byte strip with step 4 gives 4, 4 and 2 bytes, then 0 for
// the end.
int supply_step(QEngCCITTFax* f, void* user) {
    auto* s = static_cast<Steps*>(user);
    if (s->next >= s->strip->size()) return 0;
    const std::size_t n = std::min(s->step, s->strip->size() - s->next);
    f->position = const_cast<std::uint8_t*>(s->strip->data()) + s->next;
    f->count = int(n);
    s->next += n;
    return int(n);
}

void setup(QEngCCITTFax& f, const BilevelPage& p, int flags) {
    f.width = p.width;
    f.height = p.height;
    f.bitsPerSample = 1;
    f.rowBytes = int(p.bytes_per_row);
    f.flags = QENG_CCITT_GROUP4 | flags;
    QEngCCITTFaxInit(&f);
}

}  // namespace

Bytes engine_g4_encode(const BilevelPage& p) {
    QEngCCITTFax f{};
    setup(f, p, 0);
    Out o;
    f.bufferStart = f.position = o.buffer.data();
    f.bufferSize = int(o.buffer.size());
    f.drain = drain;
    f.userData = &o;
    QEngCCITTProcess(&f, const_cast<std::uint8_t*>(p.bits.data()), int(p.bits.size()));
    // Bytes still in the window after the last drain would be lost without this.
    o.bytes.insert(o.bytes.end(), f.bufferStart, f.bufferStart + f.count);
    QEngCCITTClose(&f);
    return o.bytes;
}

Bytes engine_g4_decode(const BilevelPage& p, const Bytes& strip, std::size_t step_bytes) {
    QEngCCITTFax f{};
    setup(f, p, QENG_CCITT_DECODE);
    Steps steps{&strip, 0, step_bytes};
    if (step_bytes == 0) {
        f.position = const_cast<std::uint8_t*>(strip.data());
        f.count = int(strip.size());
    } else {
        f.supply = supply_step;
        f.userData = &steps;
    }
    Bytes out(p.bits.size());
    QEngCCITTProcess(&f, out.data(), int(out.size()));
    QEngCCITTClose(&f);
    return out;
}

}  // namespace benchsupport
