// One-colour tests of rasters and rectangles: empty, full, all black and all white. Each
// works on whole 32-bit words and stops at the first row that decides the answer.
#include "pixr_logic.h"

#include "ipshared/i_utils.h"

#include <cstdint>

namespace {

constexpr const char* module = "intops1";

IPErrorCode check(IPWState* st, Pixr* r) {
    return pixrValidate(st, r, PIXR_BYTE_ORDER_0,
                        PIXR_DEPTH_1 | PIXR_DEPTH_2 | PIXR_DEPTH_4 | PIXR_DEPTH_8, PIXR_CHANNELS_1,
                        PIXR_FRAME_32);
}

const uint32_t* image_row(const PixrBody& b, int32_t y) {
    return reinterpret_cast<const uint32_t*>(b.framedOrigin + (int64_t{b.frame} + y) * b.stride +
                                             int64_t{b.frame} * b.depth / 8);
}

// The masked words of one row span: bits [s, s + n) of a row, n > 0.
struct Span {
    int64_t first_word;  // word index of bit s
    int64_t words;       // words from first_word through the last touched
    uint32_t first_mask, last_mask;
};

Span span_of(int64_t s, int64_t n) {
    Span sp;
    sp.first_word = s / 32;
    const int64_t end = s + n;  // one past the last bit
    sp.words = (end + 31) / 32 - sp.first_word;
    sp.first_mask = 0xFFFFFFFFu >> (s % 32);
    sp.last_mask = (end % 32) ? ~(0xFFFFFFFFu >> (end % 32)) : 0xFFFFFFFFu;
    if (sp.words == 1) sp.last_mask = sp.first_mask &= sp.last_mask;
    return sp;
}

bool row_empty(const uint32_t* row, const Span& sp) {
    const uint32_t* w = row + sp.first_word;
    uint32_t acc = (w[0] & sp.first_mask) | (w[sp.words - 1] & sp.last_mask);
    for (int64_t i = 1; i + 1 < sp.words; ++i) acc |= w[i];
    return acc == 0;
}

bool row_full(const uint32_t* row, const Span& sp) {
    const uint32_t* w = row + sp.first_word;
    if ((w[0] & sp.first_mask) != sp.first_mask) return false;
    if ((w[sp.words - 1] & sp.last_mask) != sp.last_mask) return false;
    uint32_t acc = 0xFFFFFFFFu;
    for (int64_t i = 1; i + 1 < sp.words; ++i) acc &= w[i];
    return acc == 0xFFFFFFFFu;
}

enum class Test { empty, full };

// The test over rows [y, y + h) and pixels [x, x + w) of a checked raster.
int32_t run_test(const PixrBody& b, int32_t x, int32_t y, int32_t w, int32_t h, Test t,
                 bool whole_last_word) {
    if (w <= 0 || h <= 0) return 1;
    Span sp = span_of(int64_t{x} * b.depth, int64_t{w} * b.depth);
    // The whole-image emptiness test reads the last word whole: a stray bit past the
    // width is a fault the caller should hear of.
    if (whole_last_word && sp.words > 1) sp.last_mask = 0xFFFFFFFFu;
    if (whole_last_word && sp.words == 1) sp.first_mask = sp.last_mask = 0xFFFFFFFFu;
    for (int32_t r = y; r < y + h; ++r) {
        const uint32_t* row = image_row(b, r);
        if (t == Test::empty ? !row_empty(row, sp) : !row_full(row, sp)) return 0;
    }
    return 1;
}

IPErrorCode whole(IPWState* st, Pixr* raster, int32_t* answer, Test t) {
    if (!raster || !answer) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    if (const IPErrorCode rc = check(st, raster)) return IPW_FAIL_IN(st, module, rc);
    const PixrBody& b = raster->u.body;
    *answer = run_test(b, 0, 0, b.width, b.height, t, t == Test::empty);
    return IPS_OK;
}

IPErrorCode rect(IPWState* st, Pixr* raster, int32_t x, int32_t y, int32_t w, int32_t h,
                 int32_t* answer, Test t) {
    if (!raster || !answer) return IPW_FAIL_IN(st, module, IPW_NULL_POINTER);
    if (const IPErrorCode rc = check(st, raster)) return IPW_FAIL_IN(st, module, rc);
    const PixrBody& b = raster->u.body;
    if (x < 0 || y < 0) return IPW_FAIL_IN(st, module, IPW_OUT_OF_BOUNDS);
    if (int64_t{x} + w > b.width || int64_t{y} + h > b.height)
        return IPW_FAIL_IN(st, module, IPW_OUT_OF_BOUNDS);
    *answer = run_test(b, x, y, w, h, t, false);
    return IPS_OK;
}

// Black is a set bit at depth 1 and an all-clear sample deeper.
Test black_test(const Pixr* r) { return r->u.body.depth == 1 ? Test::full : Test::empty; }
Test white_test(const Pixr* r) { return r->u.body.depth == 1 ? Test::empty : Test::full; }

}  // namespace

extern "C" {

IPErrorCode pixrIsEmpty(IPWState* st, Pixr* raster, int32_t* answer) {
    return whole(st, raster, answer, Test::empty);
}

IPErrorCode pixrIsFull(IPWState* st, Pixr* raster, int32_t* answer) {
    return whole(st, raster, answer, Test::full);
}

IPErrorCode pixrIsAllBlack(IPWState* st, Pixr* raster, int32_t* answer) {
    if (const IPErrorCode rc = check(st, raster)) return IPW_FAIL_IN(st, module, rc);
    if (const IPErrorCode rc = whole(st, raster, answer, black_test(raster)))
        return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}

IPErrorCode pixrIsAllWhite(IPWState* st, Pixr* raster, int32_t* answer) {
    if (const IPErrorCode rc = check(st, raster)) return IPW_FAIL_IN(st, module, rc);
    if (const IPErrorCode rc = whole(st, raster, answer, white_test(raster)))
        return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}

IPErrorCode pixrIsRectEmpty(IPWState* st, Pixr* raster, int32_t x, int32_t y, int32_t width,
                            int32_t height, int32_t* answer) {
    return rect(st, raster, x, y, width, height, answer, Test::empty);
}

IPErrorCode pixrIsRectFull(IPWState* st, Pixr* raster, int32_t x, int32_t y, int32_t width,
                           int32_t height, int32_t* answer) {
    return rect(st, raster, x, y, width, height, answer, Test::full);
}

IPErrorCode pixrIsRectAllBlack(IPWState* st, Pixr* raster, int32_t x, int32_t y,
                               int32_t width, int32_t height, int32_t* answer) {
    if (const IPErrorCode rc = check(st, raster)) return IPW_FAIL_IN(st, module, rc);
    if (const IPErrorCode rc = rect(st, raster, x, y, width, height, answer, black_test(raster)))
        return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}

IPErrorCode pixrIsRectAllWhite(IPWState* st, Pixr* raster, int32_t x, int32_t y,
                               int32_t width, int32_t height, int32_t* answer) {
    if (const IPErrorCode rc = check(st, raster)) return IPW_FAIL_IN(st, module, rc);
    if (const IPErrorCode rc = rect(st, raster, x, y, width, height, answer, white_test(raster)))
        return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}

}  // extern "C"
