// The bounded printf-style formatter over UTF-16 that CYString::FormatV and
// OrvelUtilities::formatString run on, and the size estimate FormatV takes first.
#ifndef SCANPURGE_FORMAT_H
#define SCANPURGE_FORMAT_H

#include <cstdarg>
#include <cstddef>

#include "briskplat.h"

namespace scanpurge::format {

// The units the format is estimated to need, from the conversions' widths, precisions
// and text lengths; consumes a copy of args, never args itself.
int estimate_units(const WCHAR* format, va_list args);

// Formats into dst (cap units, terminator included, cap > 0): at most cap - 1 units and a
// terminator. Returns the units the whole output needs, so a result >= cap means it was cut.
size_t format_into(WCHAR* dst, size_t cap, const WCHAR* format, va_list args);

}  // namespace scanpurge::format

#endif
