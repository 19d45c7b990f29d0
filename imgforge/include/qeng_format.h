/* The engine's formatted output and input over texts, bounded buffers and streams.
 *
 * The engine formats with a core of its own, so results never depend on the process
 * locale: numbers are written and read with the decimal point of a locale record
 * (qeng_locale.h). The forms whose names end in "l" take that record as their first
 * argument (null: the engine's fixed record "."); the others use the engine's record.
 *
 * Directives: "%", any sequence of modifiers, a conversion letter; "%%" is a percent
 * sign. Other bytes are copied (output) or must match (input); a blank, tab or line end in
 * an input format skips any white space.
 *   modifier   output                                     input
 *   blank      blank before non-negative signed numbers   -
 *   +          plus sign before them                      -
 *   -          left-justify (cancels 0)                   -
 *   #          "0x"/"0X" before non-zero hexadecimal,     the prefix is required ("0",
 *              "0" before octal, "0b" in base 2; floats   "0x", "0b"); c and s decode
 *              always have a point, g keeps zeros; c and  the escapes below, and
 *              s write non-printable bytes as escapes     "\ooo", "\xhh"
 *              ("\a \b \t \n \v \f \r", "\\", "\xhh")
 *   0          pad numbers with zeros (only before a      -
 *              width)
 *   digits     minimum width                              maximum width
 *   *          width from the next int argument (a        assign nothing
 *              negative one means "-")
 *   .n  .*     precision (from an int argument; a         -
 *              negative one means none)
 *   second .n  base 2..36 of i, u and the floating        the same
 *   or .*      conversions (base 16 floats use "p"
 *              exponents counted in powers of two)
 *   h hh       short argument                             short target
 *   l ll       long / long long argument                  long / long long target
 *   L          long double argument, taken as double      -
 * Conversions: d i (signed; i in the base given), u (unsigned, base given), o, x, X,
 * e E f F g G, c, s (precision limits the bytes taken, the width counts them before
 * escaping; a null text is "(nil)" unpadded), p ("0x" and a word's hexadecimal digits;
 * null is "(nil)"), n (stores the count so far into an int, or the size given),
 * [ (input only: a scan set, "^" first inverts, "]" first and "-" at either end are
 * literal, "a-z" is a range).
 * Floating input takes an optional sign, "inf", "infinite", "nan" (any case), or decimal
 * digits with the locale's decimal point and an "e" exponent, or "0x", hexadecimal digits
 * and a "p" exponent (power of two). Every floating input target is a double, whatever
 * the size modifier.
 *
 * A format is invalid with an unknown modifier or conversion, "hhh" or "lll", more than 64
 * parameter slots (each directive and each "*" is one), a base outside 2..36, a width,
 * precision or base above 16777216, a bad scan set (unterminated, or a range whose end is
 * below its start), or "[" on output. An invalid format runs no directive and gives -1.
 *
 * Each family comes in three argument forms: variable arguments (plain name), a va_list
 * ("V"), and an array of references ("L"). In the "L" output forms numbers are passed by
 * reference (int, short, long, long long, double or long double as the modifiers say;
 * widths, precisions, bases and c by int reference), texts, pointers and n targets
 * directly; in the "L" input forms every entry is the target address (a "*" base as an
 * int reference). A null entry where a number is needed makes the call fail with -1.
 * A va_list passed in is copied; the caller's list is left where it was. */
#ifndef QENG_FORMAT_H
#define QENG_FORMAT_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"
#include "qeng_io.h"
#include "qeng_locale.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Formats into a stream with one-byte writes.
 *   locale  in  decimal point source, or null for the engine's
 *   io      in  the stream; not closed
 * Returns the number of characters produced; 8 when any byte could not be written (the
 * rest is still produced); -1 for a null stream or an invalid format (nothing written). */
IMGFORGE_API int QEngIOPrintf(QEngIO *io, const char *format, ...);
IMGFORGE_API int QEngIOVPrintf(QEngIO *io, const char *format, va_list args);
IMGFORGE_API int QEngIOLPrintf(QEngIO *io, const char *format, void **args);
IMGFORGE_API int QEngIOPrintfl(const QEngLocale *locale, QEngIO *io, const char *format, ...);
IMGFORGE_API int QEngIOVPrintfl(const QEngLocale *locale, QEngIO *io, const char *format,
                                va_list args);
IMGFORGE_API int QEngIOLPrintfl(const QEngLocale *locale, QEngIO *io, const char *format,
                                void **args);

/* Formats into buffer, which must hold the whole output and its terminator.
 * Returns the number of characters stored before the terminator; -1 for a null buffer, or
 * for an invalid format (an empty text is stored). */
IMGFORGE_API int QEngSPrintf(char *buffer, const char *format, ...);
IMGFORGE_API int QEngVSPrintf(char *buffer, const char *format, va_list args);
IMGFORGE_API int QEngLSPrintf(char *buffer, const char *format, void **args);
IMGFORGE_API int QEngSPrintfl(const QEngLocale *locale, char *buffer, const char *format, ...);
IMGFORGE_API int QEngVSPrintfl(const QEngLocale *locale, char *buffer, const char *format,
                               va_list args);
IMGFORGE_API int QEngLSPrintfl(const QEngLocale *locale, char *buffer, const char *format,
                               void **args);

/* Formats into buffer of size bytes: at most size - 1 characters are stored and, when size
 * is not 0, a terminator after them (buffer may be null when size is 0).
 * Returns the number of characters the whole output needs; -1 for a null buffer with a
 * size, or an invalid format (an empty text is stored when size is not 0). */
IMGFORGE_API int QEngSNPrintf(char *buffer, size_t size, const char *format, ...);
IMGFORGE_API int QEngVSNPrintf(char *buffer, size_t size, const char *format, va_list args);
IMGFORGE_API int QEngLSNPrintf(char *buffer, size_t size, const char *format, void **args);
IMGFORGE_API int QEngSNPrintfl(const QEngLocale *locale, char *buffer, size_t size,
                               const char *format, ...);
IMGFORGE_API int QEngVSNPrintfl(const QEngLocale *locale, char *buffer, size_t size,
                                const char *format, va_list args);
IMGFORGE_API int QEngLSNPrintfl(const QEngLocale *locale, char *buffer, size_t size,
                                const char *format, void **args);

/* Scans a stream with one-byte reads. The byte read past the last one consumed is given
 * back with a seek of -1 where the stream can seek, and is lost where it cannot.
 * Returns the number of assignments made (a mismatch or failed conversion ends the call);
 * -1 when the input ends before the first assignment, for a null stream or an invalid
 * format. */
IMGFORGE_API int QEngIOScanf(QEngIO *io, const char *format, ...);
IMGFORGE_API int QEngIOVScanf(QEngIO *io, const char *format, va_list args);
IMGFORGE_API int QEngIOLScanf(QEngIO *io, const char *format, void **targets);
IMGFORGE_API int QEngIOScanfl(const QEngLocale *locale, QEngIO *io, const char *format, ...);
IMGFORGE_API int QEngIOVScanfl(const QEngLocale *locale, QEngIO *io, const char *format,
                               va_list args);
IMGFORGE_API int QEngIOLScanfl(const QEngLocale *locale, QEngIO *io, const char *format,
                               void **targets);

/* Scans a terminated text. Results as QEngIOScanf (-1 also for a null text). */
IMGFORGE_API int QEngSScanf(const char *text, const char *format, ...);
IMGFORGE_API int QEngVSScanf(const char *text, const char *format, va_list args);
IMGFORGE_API int QEngLSScanf(const char *text, const char *format, void **targets);
IMGFORGE_API int QEngSScanfl(const QEngLocale *locale, const char *text, const char *format, ...);
IMGFORGE_API int QEngVSScanfl(const QEngLocale *locale, const char *text, const char *format,
                              va_list args);
IMGFORGE_API int QEngLSScanfl(const QEngLocale *locale, const char *text, const char *format,
                              void **targets);

/* Formats with the C library's own formatting (and so the process locale) into a
 * 4096-byte buffer and hands the text to io->write in one call.
 * Returns that call's result; a formatting result below 1 unchanged (nothing written),
 * -1 when the output would not fit the buffer, for a null stream or format. */
IMGFORGE_API int Qioprintf(QEngIO *io, const char *format, ...);

#ifdef __cplusplus
}
#endif

#endif
