// The bounded printf-style formatter over UTF-16 that CYString::FormatV and
// OrvelUtilities::formatString run on, and the size estimate FormatV takes first.
#ifndef SCANPURGE_FORMAT_H
#define SCANPURGE_FORMAT_H

#include <cstdarg>
#include <cstddef>
#include <string>

#include "briskplat.h"

namespace scanpurge::format {

// The lengths of a format's wide-text arguments, in order, as the estimate found them: the
// formatting pass reuses them, so each text is scanned once.
struct TextLengths {
    size_t count = 0;
    size_t units[16];
};

// The units the format is estimated to need, from the conversions' widths, precisions
// and text lengths; consumes a copy of args, never args itself. lengths (optional)
// receives the wide texts' lengths.
int estimate_units(const WCHAR* format, va_list args, TextLengths* lengths = nullptr);

// Formats into dst (cap units, terminator included, cap > 0): at most cap - 1 units and a
// terminator. Returns the units the whole output needs, so a result >= cap means it was
// cut. lengths (optional) are the estimate's for the same arguments; text_units
// (optional) receives the length of the text written, up to a zero character in it.
size_t format_into(WCHAR* dst, size_t cap, const WCHAR* format, va_list args, const TextLengths* lengths = nullptr,
                   size_t* text_units = nullptr);

// Message formatting as the system's does it from a text: "%1" to "%99" insert the
// arguments, each with an optional printf conversion between '!' ("%2!d!", "%1" alone is
// "%1!s!", a wide text); "%0" ends the text, "%n" is CR LF, "%r" CR, "%t" a tab, and
// "%%", "%.", "%!" and "% " the character. The arguments are read in number order, each
// as its conversion says (those no insert names as pointer-sized words). False for a
// format the system would refuse: an insert past 99, a conversion not closed by '!', a
// '*' width, or one number with two conversions.
bool format_message(const WCHAR* format, va_list args, std::u16string* out);

}  // namespace scanpurge::format

#endif
