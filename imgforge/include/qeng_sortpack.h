/* Sorting, sample packing and printable data: an in-place quicksort with a comparison that
 * receives caller data, packing of integer samples by bit depth, and a formatter and parser
 * that write numbers as fixed-width hexadecimal and byte strings as Base64 inside a text
 * template (the data-flow graph keeps binary values in text files this way). */
#ifndef QENG_SORTPACK_H
#define QENG_SORTPACK_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The comparison of QEngQSort: element against pivot, with the caller's data; negative,
 * 0 or positive. It must be consistent (an element compares equal to itself). */
typedef int (*QEngQSortCompare)(const void *element, const void *pivot, void *userData);

/* Sorts count elements of size bytes each in place; the order of equal elements is not
 * kept. Recursion goes into the smaller part only, so the stack stays O(log count) deep.
 *   base      in/out  the array (may be null when count < 2)
 *   compare   in      the comparison; null leaves the array as it is
 * A size of 0 or a count below 2 leave the array unchanged. When the one temporary
 * element cannot be allocated the array is left unchanged too, and "QE-06: QEngQSort: no
 * memory for a <size>-byte element; <count> elements left unsorted" is written as
 * QEngError writes. */
IMGFORGE_API void QEngQSort(void *base, size_t count, size_t size, void *userData, QEngQSortCompare compare);

/* Packs count 32-bit samples at bits per sample into dst:
 *   1-7    a bit stream of bytes, most significant bit first (the low bits of each sample)
 *   8      one byte per sample
 *   9-15   a bit stream of 16-bit words stored least significant byte first, each word
 *          filled from its most significant bit
 *   16     one 16-bit word per sample, least significant byte first
 *   32     one 32-bit word per sample, least significant byte first
 *   64     two 32-bit words per sample: the sample, then 0
 * The last partial byte or word is completed with zero bits. dst must hold the packed
 * size. Returns the position after the last byte written (dst itself for count 0), or
 * null for any other depth or a null pointer (nothing written). */
IMGFORGE_API unsigned char *QEngPackBits(const int32_t *src, unsigned char *dst, int bits, size_t count);

/* Unpacks count samples of the packed forms above into 32-bit values (unsigned values of
 * the depth; 32 bits copies the words, 64 bits takes the first word of each pair). Returns
 * the position after the last source byte read, or null for other depths or null pointers
 * (nothing written). */
IMGFORGE_API const unsigned char *QEngUnpackBits(const unsigned char *src, int32_t *dst, int bits, size_t count);

/* Writes the template into dst with its fields replaced, then a terminating zero:
 *   "%%"  a percent sign
 *   "%c"  the next argument (int) as 2 lowercase hexadecimal digits
 *   "%h"  the next argument (int) as 4 digits
 *   "%i"  the next argument (int) as 8 digits
 *   "%s"  the next argument, a zero-terminated byte string, as Base64 (RFC 4648); a string
 *         whose length is a multiple of 3 (also the empty one) is followed by "====", so
 *         every Base64 field ends with "="
 *   dst   out  must hold the result (Base64 takes 4 characters per 3 bytes, plus 4)
 * Returns the number of characters written without the zero, or -1 for another field
 * character or a null pointer (dst then holds what was written so far, terminated). */
IMGFORGE_API int QEngPDataEncode(char *dst, const char *templ, ...);

/* Matches src against the template and stores the fields: "%c" exactly 2 hexadecimal
 * characters into an unsigned char*, "%h" 4 into a uint16_t*, "%i" 8 into a uint32_t*,
 * "%s" Base64 groups up to the group ending in "=" into a char* buffer followed by its
 * capacity (size_t, bytes, including the terminating zero); other characters must match.
 * Characters outside the Base64 alphabet count as 0.
 * Returns -1 on a mismatch, a short source, a field that does not fit its capacity or an
 * unknown field character; otherwise the number of source characters matched plus one for
 * each "%c", "%h", "%i" and "%s" field. Fields stored before a failure keep their values. */
IMGFORGE_API int QEngPDataDecode(const char *src, const char *templ, ...);

#ifdef __cplusplus
}
#endif

#endif
