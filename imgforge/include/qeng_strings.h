/* Engine strings: byte strings, ASCII character classes, UTF-8 and UTF-16, the token
 * parser, and the multibyte code-page helpers.
 *
 * Engine texts are zero-terminated UTF-8 and behave the same whatever the C runtime's
 * locale. They become UTF-16 only where they meet the platform. Every new text handed out
 * here is freed by the caller with qeng_internal_free (qeng_memory.h). */
#ifndef QENG_STRINGS_H
#define QENG_STRINGS_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One UTF-16 code unit (char16_t in C++). */
#ifdef __cplusplus
typedef char16_t QEngUTF16Char;
#else
typedef uint_least16_t QEngUTF16Char;
#endif

/* ---- Byte strings. A null text counts as empty where it is read. ---- */

/* The length of text in bytes; QEngStrNLen stops counting at n. 0 for null. */
IMGFORGE_API size_t QEngStrLen(const char *text);
IMGFORGE_API size_t QEngStrNLen(const char *text, size_t n);

/* A new terminated copy of text (of at most its first n bytes), owned by the caller.
 * Null for a null text or when memory runs out. */
IMGFORGE_API char *QEngStrDup(const char *text);
IMGFORGE_API char *QEngStrNDup(const char *text, size_t n);

/* Copies src with its terminator to dst. Returns dst (null when dst is null). */
IMGFORGE_API char *QEngStrCpy(char *dst, const char *src);

/* Copies at most n bytes of src to dst. When src ends within them its terminator is
 * copied and the copy stops (no padding); when n bytes were copied no terminator is
 * added. Returns dst. */
IMGFORGE_API char *QEngStrNCpy(char *dst, const char *src, size_t n);

/* Appends src with its terminator to the text in dst. Returns dst. */
IMGFORGE_API char *QEngStrCat(char *dst, const char *src);

/* Appends at most n bytes of src to the text in dst; a terminator is written only when
 * src ended within them. Returns dst. */
IMGFORGE_API char *QEngStrNCat(char *dst, const char *src, size_t n);

/* 0 when a and b are equal (in their first n bytes; n 0 gives 0); otherwise the
 * difference of the first differing bytes taken as signed 8-bit values. */
IMGFORGE_API int QEngStrCmp(const char *a, const char *b);
IMGFORGE_API int QEngStrNCmp(const char *a, const char *b, size_t n);

/* As QEngStrCmp and QEngStrNCmp, ignoring ASCII case: 0 when equal so, otherwise the
 * signed difference of the two bytes as they stand at the first position where they
 * differ ignoring case. */
IMGFORGE_API int QEngStrCaseCmp(const char *a, const char *b);
IMGFORGE_API int QEngStrNCaseCmp(const char *a, const char *b, size_t n);

/* The first (last) byte of text equal to c (taken as an unsigned byte), or null when
 * there is none, for c 0, or for a null text. */
IMGFORGE_API char *QEngStrChr(const char *text, int c);
IMGFORGE_API char *QEngStrRChr(const char *text, int c);

/* Remove ASCII white space from the start (end) of text in place. Return text. */
IMGFORGE_API char *QEngStripLeadingSpaces(char *text);
IMGFORGE_API char *QEngStripTrailingSpaces(char *text);

/* ---- ASCII characters. c is a byte value 0 to 255; other values give 0 (and are returned
 * unchanged by the case mappings). ---- */

IMGFORGE_API int QEngIsAsciiChar(int c);     /* below 0x80 */
IMGFORGE_API int QEngIsAsciiPrint(int c);    /* 32 to 126 */
IMGFORGE_API int QEngIsAsciiSpace(int c);    /* 9 to 13 and 32 */
IMGFORGE_API int QEngIsAsciiAlpha(int c);    /* A-Z, a-z */
IMGFORGE_API int QEngIsAsciiDigit(int c);    /* 0-9 */
IMGFORGE_API int QEngIsAsciiHexDigit(int c); /* 0-9, A-F, a-f */
/* c with a-z (A-Z) mapped to A-Z (a-z); every other byte is returned as it is. */
IMGFORGE_API int QEngAsciiToUpper(int c);
IMGFORGE_API int QEngAsciiToLower(int c);

/* ---- UTF-8. A valid character is the shortest 1- to 4-byte form of a Unicode scalar
 * value: surrogates (U+D800 to U+DFFF), values above U+10FFFF, overlong forms, stray
 * continuation bytes and texts ending inside a character are invalid. ---- */

/* The number of characters of text; -1 for a null text or an invalid sequence. */
IMGFORGE_API int QEngUTF8StrLen(const char *text);

/* The number of characters in the first n bytes of text (it also stops at the
 * terminator); 0 when n is 0; -1 for a null text or an invalid sequence, also one that the
 * limit cuts. */
IMGFORGE_API int QEngUTF8StrNLen(const char *text, size_t n);

/* The position just after the first (last) character of text equal to codePoint; null
 * when there is none, for codePoint 0 (the terminator is not searched), for a null text,
 * or when an invalid sequence comes first (for QEngUTF8StrRChr: anywhere in the text). */
IMGFORGE_API char *QEngUTF8StrChr(const char *text, uint32_t codePoint);
IMGFORGE_API char *QEngUTF8StrRChr(const char *text, uint32_t codePoint);

/* The code point of the first character; 0 at the terminator, when invalid or for null. */
IMGFORGE_API uint32_t QEngUTF8NextChar(const char *text);

/* 1 when the first character is valid (the terminator counts as valid), else 0. */
IMGFORGE_API int QEngUTF8IsNextCharValid(const char *text);

/* The byte length of the first character (1 for the terminator); 0 when invalid or null. */
IMGFORGE_API int QEngUTF8NextCharLen(const char *text);

/* The position after the first character; null when it is invalid or text is null. At
 * the terminator the position after it is returned: do not step past the end. */
IMGFORGE_API char *QEngUTF8Inc(const char *text);

/* A new zero-terminated UTF-16 copy of text, owned by the caller. Null for a null text,
 * an invalid sequence or when memory runs out; never a partial text. */
IMGFORGE_API QEngUTF16Char *QEngUTF8ConvertToUTF16(const char *text);

/* A new UTF-8 copy of the zero-terminated UTF-16 text, owned by the caller. A leading
 * 0xFEFF is skipped; a leading 0xFFFE is skipped and makes every following unit read
 * byte-swapped. Null for a null text, an unpaired surrogate or when memory runs out. */
IMGFORGE_API char *QEngUTF8ConvertFromUTF16(const QEngUTF16Char *text);

/* File names are UTF-8 on both sides here: a new copy, owned by the caller; null for null
 * or when memory runs out. */
IMGFORGE_API char *QEngUTF8ConvertFromFilename(const char *text);
IMGFORGE_API char *QEngUTF8ConvertToFilename(const char *text);

/* ---- Tokens ---- */

/* Flag bits of the token parser. */
#define QENG_TOKEN_SKIP_DELIMITERS 1 /* skip delimiters before the token */
#define QENG_TOKEN_SINGLE_QUOTES 2   /* a text in single quotes is one token part */
#define QENG_TOKEN_DOUBLE_QUOTES 4   /* a text in double quotes is one token part */
#define QENG_TOKEN_ESCAPES 8         /* a backslash inside quotes makes the next byte literal */

/* Returns the next token of text, or null when none is left.
 *   text    in/out  the whole text; changed in place: the delimiter that ends a token is
 *                   overwritten with a terminator, and with quote flags the token is
 *                   rewritten without its quotes (with QENG_TOKEN_ESCAPES, inside quotes
 *                   \n, \r and \t become line feed, carriage return and tab and a
 *                   backslash before any other byte is dropped)
 *   delims  in      the delimiter bytes (null: none)
 *   flags   in      QENG_TOKEN_* bits
 *   cursor  in/out  null before the first call; afterwards the parser's place. When the
 *                   text is finished the cursor is set to text (the finished mark).
 * The token may be empty (two delimiters in a row without QENG_TOKEN_SKIP_DELIMITERS).
 * Null also for a null text or cursor reference. */
IMGFORGE_API char *QEngTokenParseEx(char *text, const char *delims, int flags, char **cursor);

/* As QEngTokenParseEx with the text left unchanged: returns a new copy of the next token
 * (unquoted as above), owned by the caller; null when none is left or memory runs out. */
IMGFORGE_API char *QEngDupTokenParseEx(const char *text, const char *delims, int flags,
                                       const char **cursor);

/* QEngTokenParseEx and QEngDupTokenParseEx with flags 0. */
IMGFORGE_API char *QEngTokenParse(char *text, const char *delims, char **cursor);
IMGFORGE_API char *QEngDupTokenParse(const char *text, const char *delims,
                                     const char **cursor);

/* ---- The platform's multibyte code page, which here is UTF-8: a character of several
 * bytes is compared whole. ---- */

/* Reentrant tokenizer. With a text, starts there; else continues at *save (null: returns
 * null). Skips delimiter characters; the token runs to the next delimiter character,
 * which is overwritten with a terminator and *save moved after it (or set to null when the
 * token reached the end). Null when nothing but delimiters is left, or for a null save. */
IMGFORGE_API char *Qtcstok_r(char *text, const char *delims, char **save);

/* Copy at most size bytes of text into buffer and always terminate it in its last byte
 * (so at most size - 1 bytes of text remain). Nothing is written for size 0; a null text
 * gives an empty buffer. Return buffer. */
IMGFORGE_API char *QtcscpyCharStr(char *buffer, size_t size, const char *text);
IMGFORGE_API char *QtcscpyToCharStr(char *buffer, size_t size, const char *text);

/* A C-runtime copy of text (free it with qeng_internal_free or free); null for null or
 * when memory runs out. */
IMGFORGE_API char *QtcsdupCharStr(const char *text);

#ifdef __cplusplus
}
#endif

#endif
