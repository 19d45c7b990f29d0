// Pair tables of the 4-bit resolution expansions and the table-size check of the ratios.
// An entry turns one source byte (two 4-bit pixels h, l) into the nibbles it becomes: the
// doubling table rounds the inserted mean up, the three-halves table rounds it down.
#include "ipresconv.h"

#include "ipshared/i_utils.h"

namespace {

constexpr int32_t pair_table_bytes = 256 * 4;

}  // namespace

extern "C" {

IPErrorCode ipResConvTableSize(IPWState* st, int32_t from_res, int32_t to_res, int32_t depth,
                               int32_t* table_size) {
    if (!table_size) return IP_FAIL(st, IPS_BAD_PARAMETER);
    const int64_t a = from_res, b = to_res;
    if (2 * a != b && 3 * a != 2 * b) return IP_FAIL(st, IPS_BAD_PARAMETER);
    *table_size = depth == 8 ? 0 : pair_table_bytes;
    return IPS_OK;
}

IPErrorCode ipBuildNibblePairTableA(IPWState* st, uint32_t* table, int32_t depth) {
    if (depth == 8) return IPS_OK;
    if (!table) return IP_FAIL(st, IPW_NULL_POINTER);
    for (uint32_t v = 0; v < 256; ++v) {
        const uint32_t h = v >> 4, l = v & 15u;
        table[v] = h << 12 | ((h + l + 1) >> 1) << 8 | l << 4;
    }
    return IPS_OK;
}

IPErrorCode ipBuildNibblePairTableB(IPWState* st, uint32_t* table, int32_t depth) {
    if (depth == 8) return IPS_OK;
    if (!table) return IP_FAIL(st, IPW_NULL_POINTER);
    for (uint32_t v = 0; v < 256; ++v) {
        const uint32_t h = v >> 4, l = v & 15u;
        table[v] = h << 8 | ((h + l) >> 1) << 4 | l;
    }
    return IPS_OK;
}

}  // extern "C"
