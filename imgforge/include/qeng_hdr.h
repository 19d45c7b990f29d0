/* The text image header that travels ahead of every image stream.
 *
 * A header is a keyed data set of the engine's text data format (qeng_textdata.h) whose
 * top level holds sections ("[name]"); a section holds fields ("key: value"); a field holds
 * one or more value lines, the first of which is "the value". The section "ID" comes first
 * and names the header format (ID.format, ID.version, ID.architecture); the section "End"
 * comes last. A header is referred to by its root node, an empty header is null, and every
 * function that changes a header returns the (possibly new) root that the caller goes on
 * with. Section and field names match without regard to ASCII case.
 *
 * On a stream a header is its text as the data-set writer makes it ("[ID]" first, one empty
 * line before every further section, "[End]" last with no line end after it), then the
 * end-of-header mark, the two bytes 0x0C 0x0A; the image data follow the mark at once.
 * Readers accept any bytes between "[End]" and the form feed and between the form feed and
 * the next line feed.
 *
 * Ownership: a header and all its texts belong to whoever holds the root. Texts returned by
 * the getters point into the header and stay valid until that field is changed or the
 * header freed. Lists and number arrays that getters hand out are new engine memory that
 * the caller frees (QEHdrFreeList for text lists, qeng_internal_free for numbers). */
#ifndef QENG_HDR_H
#define QENG_HDR_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"
#include "qeng_io.h"
#include "qeng_textdata.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The header: its root node (a QEngUserCMData chain of sections). */
typedef QEngUserCMData QEHdr;

/* Bytes of the end-of-header mark. */
#define QEHDR_MARK_FORM_FEED 0x0C
#define QEHDR_MARK_LINE_FEED 0x0A

/* ---- Reading and writing ------------------------------------------------------------ */

/* Reads a header from in: a data set whose first section must be "ID", up to and including
 * the section "End"; then skips the bytes up to and including the first form feed and then
 * up to and including the next line feed, so that the next byte read is the first byte of
 * the image data. A stream that ends before the form feed or that line feed still gives
 * the header. Bytes are taken one at a time, so nothing past the mark is consumed.
 *   in   in   the stream
 *   hdr  out  the new header, owned by the caller (QEHdrFree); null unless the result is 1
 * Returns 1 with the header; 0 when the text does not begin with a section "ID", on a token
 * error, or for a null in or hdr; -1 when the text is malformed, when memory ran out, or
 * when the stream ended before the section "End" (a cut header is not a whole one). On 0
 * and -1 nothing past the header text is consumed. */
IMGFORGE_API int QEHdrRead(QEngIO *in, QEHdr **hdr);

/* Writes the header text, then, only when all of it was written, the end-of-header mark,
 * and in every case calls the stream's flush method. Writing stops at the top-level
 * section "End"; entries after it are never written (QEHdrArrange moves End last). A header
 * with no End section gets "[End]" written after its last section (the header itself is not
 * changed), so that a reader can always find where the image data begin.
 *   hdr  in  the header; null writes only the mark
 *   out  in  the stream
 * Returns 1 when written; -1 when a write failed or a value could not be written so that it
 * reads back (the rest is still written, the mark is not); 0 for a null stream. */
IMGFORGE_API int QEHdrWrite(QEHdr *hdr, QEngIO *out);

/* Reads a header as QEHdrRead does, keeping a copy of every byte consumed from in (header
 * text, skipped bytes and the mark) so that the caller can pass the unchanged bytes on.
 *   in      in   the stream
 *   hdr     out  as QEHdrRead; cleared first
 *   bytes   out  a new buffer with the consumed bytes, owned by the caller
 *                (qeng_internal_free); null when no byte was consumed; cleared first
 *   length  out  the number of those bytes; cleared first
 * Returns QEHdrRead's result; -1 when no byte was consumed (an empty stream), or when the
 * copy could not be allocated (the header is then freed); 0 for a null in or output. */
IMGFORGE_API int QEHdrNonDestructiveRead(QEngIO *in, QEHdr **hdr, unsigned char **bytes,
                                         int *length);

/* Frees the whole header. Null accepted. Returns 1. */
IMGFORGE_API int QEHdrFree(QEHdr *hdr);

/* Frees a list made by QEHdrGetHeaderList and stores null in *list. Null accepted.
 * Returns 1. */
IMGFORGE_API int QEHdrFreeList(char ***list);

/* Moves the top-level entry "ID" to the front and every top-level entry "End" to the end;
 * all other entries keep their order. Returns the new root (null for null). */
IMGFORGE_API QEHdr *QEHdrArrange(QEHdr *hdr);

/* ---- Getters (none changes the header; a null header, section or field is "missing") -- */

/* The text of the field's first value line, borrowed from the header; null when the
 * section, the field or a value is missing. */
IMGFORGE_API const char *QEHdrGetHeaderParam(QEHdr *hdr, const char *section,
                                             const char *field);

/* 1 when QEHdrGetHeaderParam would return a text, else 0. */
IMGFORGE_API int QEHdrCheckHeaderParam(QEHdr *hdr, const char *section, const char *field);

/* When the field's first value is a binary data block: *data its bytes (borrowed from the
 * header), *length their count, and 1. Otherwise null and 0 are stored and 0 returned.
 * data and length may each be null. */
IMGFORGE_API int QEHdrGetHeaderData(QEHdr *hdr, const char *section, const char *field,
                                    const unsigned char **data, int *length);

/* The number of value lines of the field, and in *list a new null-ended list of copies of
 * them, owned by the caller (QEHdrFreeList). 0 and a null list when the field or its value
 * is missing, list is null, or memory runs out. */
IMGFORGE_API int QEHdrGetHeaderList(QEHdr *hdr, const char *section, const char *field,
                                    char ***list);

/* Integers from the field's first value line.
 *   values  out     slot i receives token i when it is a decimal integer; a token that is
 *                   not one leaves its slot unchanged but is counted
 *   count   in/out  in: slots in values (at most that many tokens are walked);
 *                   out: the number of tokens walked (unchanged when the result is 0)
 * Tokens are runs of non-blank characters. Returns 1; 0 when the field or its value is
 * missing, or count is null (or values is null with *count > 0). */
IMGFORGE_API int QEHdrGetHeaderInts(QEHdr *hdr, const char *section, const char *field,
                                    int *values, int *count);

/* As QEHdrGetHeaderInts for 64-bit floating-point numbers, except that *count is never
 * changed: all *count steps are taken, and steps past the end of the line leave their
 * slots unchanged. Numbers are read without regard to the user's locale. */
IMGFORGE_API int QEHdrGetHeaderDoubles(QEHdr *hdr, const char *section, const char *field,
                                       double *values, int *count);

/* As QEHdrGetHeaderDoubles for 32-bit floating-point numbers. */
IMGFORGE_API int QEHdrGetHeaderFloats(QEHdr *hdr, const char *section, const char *field,
                                      float *values, int *count);

/* A matrix: every value line of the field is a row.
 *   values      out  a new array of rows x row length numbers, row after row, owned by the
 *                    caller (qeng_internal_free); null when there are none
 *   rowLength  out  tokens of the first line (for floating-point numbers: those tokens
 *                    whose first character is a digit, "." or "-")
 * Each row takes the first row-length tokens of its line; a token that is not a number, or
 * a line with fewer tokens, leaves zeros. Returns the number of rows; 0 with a null array
 * and row length 0 when the field is missing, an output is null, or memory runs out. */
IMGFORGE_API int QEHdrGetHeaderIntsList(QEHdr *hdr, const char *section, const char *field,
                                        int **values, int *rowLength);
IMGFORGE_API int QEHdrGetHeaderDoublesList(QEHdr *hdr, const char *section,
                                           const char *field, double **values,
                                           int *rowLength);
IMGFORGE_API int QEHdrGetHeaderFloatsList(QEHdr *hdr, const char *section, const char *field,
                                          float **values, int *rowLength);

/* ---- Setters (each returns the new root; on a null section or no memory the header is
 * returned unchanged) ----------------------------------------------------------------- */

/* Removes the first field of that name in the section, then adds the section when it is
 * missing (after all others) and the field as its last field, with the text as its one
 * value. The text is stored as it is, never parsed as header text: whatever it holds (line
 * feeds, "#", quotes, brackets, colons) it reads back, also after a trip through a stream,
 * as the one value it was. A text that header text would give back unchanged as a bare
 * value is written bare ("key: text"), any other as a quoted string, and one that a quoted
 * string cannot carry (a carriage return) as a binary data block.
 *   field  in  optional: null adds only the (empty) section, which is how "End" is added
 *   text   in  optional: null leaves the field without a value */
IMGFORGE_API QEHdr *QEHdrSetHeaderParam(QEHdr *hdr, const char *section, const char *field,
                                        const char *text);

/* As QEHdrSetHeaderParam with a value of length bytes that may hold any bytes, zero bytes
 * included (ID.binary holds four). Zero bytes stay as they are in a bare value; a value
 * that needs quoting and holds a zero byte is stored as a binary data block. length < 0
 * counts up to the first zero. */
IMGFORGE_API QEHdr *QEHdrSetHeaderField(QEHdr *hdr, const char *section, const char *field,
                                        const void *bytes, int length);

/* Appends a field whose value is a quoted string holding a copy of the text; an existing
 * field of that name stays (QEHdrGetHeaderParam then finds the earlier one). A text that a
 * quoted string cannot carry so that it reads back (a carriage return) is stored as a
 * binary data block instead, which QEHdrGetHeaderParam returns all the same. Nothing is
 * done for a null field or text. */
IMGFORGE_API QEHdr *QEHdrSetHeaderString(QEHdr *hdr, const char *section, const char *field,
                                         const char *text);

/* Appends a field whose value is a binary data block (written in base64) holding a copy of
 * length bytes; an existing field of that name stays. Nothing is done for a null field,
 * null bytes with length > 0, or length < 0. */
IMGFORGE_API QEHdr *QEHdrSetHeaderData(QEHdr *hdr, const char *section, const char *field,
                                       const void *bytes, int length);

/* Writes count numbers as text ("%d"; "%f" with six decimals for the floating-point forms,
 * without regard to the user's locale), one blank after each and a line feed instead after
 * every perLine-th, and sets them as QEHdrSetHeaderParam does, each line of the text one
 * value line of the field (perLine equal to count: one line; perLine 1: one number a line;
 * perLine < 1 counts as count). count < 0 or null values with count > 0 change nothing. */
IMGFORGE_API QEHdr *QEHdrSetHeaderInts(QEHdr *hdr, const char *section, const char *field,
                                       const int *values, int count, int perLine);
IMGFORGE_API QEHdr *QEHdrSetHeaderDoubles(QEHdr *hdr, const char *section, const char *field,
                                          const double *values, int count, int perLine);
IMGFORGE_API QEHdr *QEHdrSetHeaderFloats(QEHdr *hdr, const char *section, const char *field,
                                         const float *values, int count, int perLine);

/* Removes the first field of that name in the section, if any. */
IMGFORGE_API QEHdr *QEHdrDeleteHeaderField(QEHdr *hdr, const char *section,
                                           const char *field);

/* Removes the first section of that name with all its fields, if any. */
IMGFORGE_API QEHdr *QEHdrDeleteHeaderSection(QEHdr *hdr, const char *section);

#ifdef __cplusplus
}
#endif

#endif
