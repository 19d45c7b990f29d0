// Binary morphology on an element and a page taken from the input: the kernel records and
// the raster-operation path must give the same pixels, in place and into a new raster, and
// nothing may reach a frame. Bytes: 0 element width - 1 (to 40), 1 height - 1, 2 centre
// column + 8, 3 centre row + 8 (so some centres lie outside the element), 4 operation
// (dilate, erode, open, close), 5-6 page width - 1 (to 200), 7 page height - 1 (to 100),
// then the element's values (each byte mod 3) and the page's bits, most significant first;
// missing bytes are 0. Seeds: seeds/morph, written by make_morph_seeds.py.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ipwstate.h"
#include "pixr.h"
#include "pixr_morph.h"
#include "strel.h"

#include "fuzz_reach.h"
#include "raster_state.h"

namespace {

using Op = IPErrorCode (*)(IPWState*, Pixr*, Strel*, Pixr**);

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t next() { return at < size ? data[at++] : 0; }
};

// Every pixel of the framed area (the image and its frame; not the row padding past it).
std::vector<uint8_t> framed_pixels(const Pixr* p) {
    const PixrBody& b = p->u.body;
    std::vector<uint8_t> out;
    for (int32_t y = 0; y < b.height + 64; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(b.framedOrigin + int64_t{y} * b.stride);
        for (int32_t x = 0; x < b.width + 64; ++x) out.push_back((row[x / 32] >> (31 - x % 32)) & 1u);
    }
    return out;
}

Strel* element(IPWState* st, int32_t w, int32_t h, int32_t cx, int32_t cy, const std::vector<uint8_t>& v,
               int flag) {
    Strel* e = nullptr;
    if (strelCreate(st, w, h, &e)) return nullptr;
    for (int32_t r = 0; r < h; ++r)
        for (int32_t c = 0; c < w; ++c) e->rows[r][c] = v[static_cast<size_t>(r * w + c)];
    e->centerColumn = cx;
    e->centerRow = cy;
    e->generationFlag = flag;
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8 || size > (1u << 16)) return 0;
    Input in{data, size};
    const int32_t ew = 1 + in.next() % 40, eh = 1 + in.next() % 40;
    const int32_t cx = in.next() % 56 - 8, cy = in.next() % 56 - 8;
    const Op ops[] = {pixrDilate, pixrErode, pixrOpen, pixrClose};
    const Op op = ops[in.next() % 4];
    const int32_t w = 1 + (in.next() | in.next() << 8) % 200;
    const int32_t h = 1 + in.next() % 100;
    std::vector<uint8_t> values(static_cast<size_t>(ew * eh));
    for (auto& v : values) v = in.next() % 3;

    IPWState* st = fuzzraster::new_state();
    if (st == nullptr) return 0;
    Pixr* src = nullptr;
    if (pixrCreateSimple(st, w, h, 1, 300 << 16, 300 << 16, 32, &src) == 0) {
        const PixrBody& b = src->u.body;
        uint8_t bits = 0;
        for (int32_t y = 0; y < h; ++y) {
            auto* row = reinterpret_cast<uint32_t*>(b.framedOrigin + int64_t{y + 32} * b.stride) + 1;
            for (int32_t x = 0; x < w; ++x) {
                if (x % 8 == 0) bits = in.next();
                if (bits & (0x80 >> (x % 8))) row[x / 32] |= 0x80000000u >> (x % 32);
            }
        }
        Strel* fast = element(st, ew, eh, cx, cy, values, 1);
        Strel* plain = element(st, ew, eh, cx, cy, values, 0);
        Pixr* a = nullptr;
        Pixr* c = nullptr;
        Pixr* in_place = nullptr;
        if (fast && plain && op(st, src, fast, &a) == 0 && op(st, src, plain, &c) == 0 &&
            pixrCreateSimple(st, w, h, 1, 300 << 16, 300 << 16, 32, &in_place) == 0) {
            fuzzreach::mark();
            std::memcpy(in_place->u.body.framedOrigin, b.framedOrigin,
                        static_cast<size_t>(b.stride) * static_cast<size_t>(h + 64));
            const std::vector<uint8_t> ra = framed_pixels(a);
            if (ra != framed_pixels(c)) __builtin_trap();
            // A 1 x 1 element that writes nothing leaves its destination as it was: a new
            // raster cleared, the page itself when worked in place.
            const bool may_write_nothing = ew == 1 && eh == 1 && values[0] != 1;
            const std::vector<uint8_t> page = framed_pixels(src);
            if (op(st, in_place, fast, &in_place) == 0) {
                const std::vector<uint8_t> got = framed_pixels(in_place);
                if (got != ra && !(may_write_nothing && got == page)) __builtin_trap();
            }
        }
        pixrDestroy(st, &a);
        pixrDestroy(st, &c);
        pixrDestroy(st, &in_place);
        strelDestroy(st, &fast);
        strelDestroy(st, &plain);
    }
    pixrDestroy(st, &src);
    ipwDestroyState(&st);
    return 0;
}
