// What the raster JPEG decoder and encoder share: their size limit and their way of
// reporting a failure once, with the source's name and line, before returning it.
#pragma once

#include <cstdint>

#include "ipwstate.h"

namespace convpipe::jpeg {

constexpr std::uint32_t max_raster_side = 32768;

inline IPErrorCode report(IPWState* st, const char* source, long line, IPErrorCode code) {
    ipwReportError(st, source, line, code);
    return code;
}

}  // namespace convpipe::jpeg
