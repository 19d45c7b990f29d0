// Sampling context of the nearest-neighbour rescale: column and row tables (and, for
// pixels narrower than a byte, shift tables) computed once per rescale.
#include "iprescale.h"

#include "ipshared/i_utils.h"

#include <cstring>

namespace {

constexpr int64_t header_bytes = 24;

int64_t context_bytes(int32_t depth, int32_t w, int32_t h) {
    return header_bytes + 4 * int64_t{w} + 4 * int64_t{h} + ((depth == 2 || depth == 4) ? w : 0);
}

bool depth_ok(int32_t d) { return d == 1 || d == 2 || d == 4 || d == 8; }

}  // namespace

extern "C" {

IPErrorCode ipRescaleContextSize(IPWState* st, int32_t depth, int32_t w, int32_t h,
                                 int32_t* size) {
    if (!size || w < 1 || h < 1) return IP_FAIL(st, IPS_BAD_PARAMETER);
    if (!depth_ok(depth)) return IP_FAIL(st, IPS_BAD_DEPTH);
    const int64_t bytes = context_bytes(depth, w, h);
    if (bytes > INT32_MAX) return IP_FAIL(st, IPS_BAD_PARAMETER);
    *size = static_cast<int32_t>(bytes);
    return IPS_OK;
}

IPErrorCode ipRescaleInit(IPWState* st, int32_t sw, int32_t sh, int32_t ss, int32_t depth,
                          int32_t w, int32_t h, int32_t bytes, void* context) {
    if (!context || reinterpret_cast<uintptr_t>(context) % 4 != 0 || !depth_ok(depth) ||
        w < 1 || h < 1 || bytes < context_bytes(depth, w, h))
        return IP_FAIL(st, IPS_BAD_PARAMETER);
    // The 16.16 steps hold source sizes below 32768; row offsets must fit their words.
    if (sw < 1 || sh < 1 || sw > 32767 || sh > 32767 || (int64_t{sh} - 1) * ss > INT32_MAX ||
        (int64_t{sh} - 1) * ss < INT32_MIN)
        return IP_FAIL(st, IPS_BAD_PARAMETER);
    const int32_t shift_bytes = (depth == 2 || depth == 4) ? w : 0;
    auto* words = static_cast<int32_t*>(context);
    words[0] = w;
    words[1] = 4 * w;
    words[2] = h;
    words[3] = 4 * h;
    words[4] = shift_bytes;
    words[5] = shift_bytes;
    int32_t* columns = words + 6;
    int32_t* rows = columns + w;
    auto* shifts = reinterpret_cast<uint8_t*>(rows + h);
    const uint32_t col_step = static_cast<uint32_t>((sw * 65536) / w);
    const uint32_t row_step = static_cast<uint32_t>((sh * 65536) / h);
    uint32_t sum = 0;
    for (int32_t i = 0; i < w; ++i, sum += col_step) {
        const auto col = static_cast<int32_t>(sum >> 16);
        switch (depth) {
            case 4:
                columns[i] = col >> 1;
                shifts[i] = static_cast<uint8_t>(col % 2 ? 0 : 4);
                break;
            case 2:
                columns[i] = col >> 2;
                shifts[i] = static_cast<uint8_t>((3 - col % 4) * 2);
                break;
            default: columns[i] = col; break;
        }
    }
    sum = 0;
    for (int32_t j = 0; j < h; ++j, sum += row_step)
        rows[j] = static_cast<int32_t>(sum >> 16) * ss;
    return IPS_OK;
}

}  // extern "C"
