// What the expansion drivers share: the row walk of every factor, storing or ANDing each
// output word into out_rows rows, and a call holding the factor's table for a depth.
#pragma once

#include "ipexptable.h"
#include "ipwstate.h"

#include "ipshared/i_utils.h"

#include <cstddef>
#include <cstdint>

namespace convpipe::ip::expand {

template <int Factor, bool And>
void rows(const void* src, int32_t src_stride, void* dst, int32_t dst_stride, int64_t bits,
          int32_t rows, int32_t out_rows, const void* table);

// Builds the table of factor 2, 4, 8 or 16 for the depth (set 0), runs `run` on it, frees
// it. 1 when it cannot be allocated; 8 for a bad depth; 2 for a bad factor.
template <class Run>
IPErrorCode with_table(IPWState* st, int32_t factor, int32_t depth, Run run) {
    int32_t size = 0;
    if (const IPErrorCode rc = ipExpTableSize(st, factor, depth, &size)) return rc;
    state_ptr<uint32_t> table(
        static_cast<uint32_t*>(state_malloc(st, AllocSet::general, static_cast<std::size_t>(size))),
        StateFree{st, AllocSet::general});
    if (!table) return IP_FAIL(st, IPS_NO_MEMORY);
    IPErrorCode rc = IPS_OK;
    switch (factor) {
        case 2: rc = ipExpTableBuild2(st, depth, reinterpret_cast<uint16_t*>(table.get())); break;
        case 4: rc = ipExpTableBuild4(st, depth, table.get()); break;
        case 8: rc = ipExpTableBuild8(st, depth, table.get()); break;
        default: rc = ipExpTableBuild16(st, depth, table.get()); break;
    }
    if (rc) return rc;
    run(static_cast<const void*>(table.get()));
    return IPS_OK;
}

// The first image pixel of a framed raster (32 rows down, 32 pixels across).
unsigned char* image_start(const void* framed, int32_t stride, int32_t depth);

}  // namespace convpipe::ip::expand
