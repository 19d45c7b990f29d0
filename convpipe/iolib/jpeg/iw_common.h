// What the raster JPEG decoder and encoder share: their size limit, their way of
// reporting a failure once, with the source's name and line, before returning it, and
// their batches of row pointer arrays.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipwstate.h"

namespace convpipe::jpeg {

constexpr std::uint32_t max_raster_side = 32768;

inline IPErrorCode report(IPWState* st, const char* source, long line, IPErrorCode code) {
    ipwReportError(st, source, line, code);
    return code;
}

// Frees up to three arrays of `rows` row pointers, with the rows they point at when they
// own them, and clears them; empty arrays and rows are skipped.
inline void free_row_arrays(IPWState* st, bool buffers, std::uint8_t** arrays[3], std::uint32_t rows) {
    for (int c = 0; c < 3; ++c) {
        if (!arrays[c]) continue;
        if (buffers)
            for (std::uint32_t i = 0; i < rows; ++i)
                if (arrays[c][i]) st->allocFree[0](arrays[c][i], st->allocUserData[0]);
        st->allocFree[0](arrays[c], st->allocUserData[0]);
        arrays[c] = nullptr;
    }
}

// `channels` arrays of `rows` zeroed row pointers from allocator set 0, each pointing at a
// zeroed row of 3 x width bytes rounded up to a word when buffers is set (room for an
// interleaved row of three samples). IPS_NO_MEMORY leaves nothing allocated.
inline IPErrorCode alloc_row_arrays(IPWState* st, int channels, std::uint32_t rows, std::uint32_t width, bool buffers,
                                    std::uint8_t** arrays[3]) {
    const std::size_t row_bytes = (std::size_t(width) * 3 + 3) / 4 * 4;
    for (int c = 0; c < channels; ++c) {
        arrays[c] = static_cast<std::uint8_t**>(st->allocCalloc[0](rows, sizeof(std::uint8_t*), st->allocUserData[0]));
        if (!arrays[c]) {
            free_row_arrays(st, buffers, arrays, rows);
            return IPS_NO_MEMORY;
        }
        for (std::uint32_t i = 0; buffers && i < rows; ++i) {
            arrays[c][i] = static_cast<std::uint8_t*>(st->allocCalloc[0](1, row_bytes, st->allocUserData[0]));
            if (!arrays[c][i]) {
                free_row_arrays(st, buffers, arrays, rows);
                return IPS_NO_MEMORY;
            }
        }
    }
    return IPS_OK;
}

// Row layouts 2 and 3 carry three planes; all others one.
inline int channels_of_layout(std::int32_t layout) { return layout == 2 || layout == 3 ? 3 : 1; }

}  // namespace convpipe::jpeg
