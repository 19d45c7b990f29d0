/* Engine file-format table: which reader operation reads a file, known by a
 * signature at its start, and which writer operation writes a file, known by
 * its extension.
 *
 * The table is read from the text file "formats.dot" found along the engine's
 * data path, or, when there is none, from a built-in text of the same form.
 * Each line of the text is ext: "signature" reader writer header [anything
 * further is ignored] Leading blanks are skipped; a line that is then empty or
 * starts with '#' is a comment; a line of length 0 (not even blanks) or the end
 * of the text ends the table. Lines hold up to 256 characters (the rest of a
 * longer line is dropped); carriage returns are dropped. The header word "yes"
 * (any case) sets the header flag. A line without all the parts still makes an
 * entry, with empty texts for the parts it lacks. "none" as a reader or writer
 * means the format has no such operation.
 *
 * Signatures are kept as written; matching resolves their escapes, each of
 * which stands for one byte: "\?" any byte, "\\" a backslash, "\n" "\r" "\t"
 * newline, carriage return and tab, a backslash and one to three octal digits
 * the byte of that value (the low 8 bits), a backslash and any other character
 * that character. An empty signature matches nothing. Detection takes the first
 * entry, in table order, whose signature matches. */
#ifndef QENG_FILEFORMAT_H
#define QENG_FILEFORMAT_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"
#include "qeng_io.h"
#include "qeng_memory.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One entry of the table; entries are linked in table order. Every text is
 * owned by the entry. head.copy copies the entry and every entry after it;
 * head.free frees the entry and every entry after it. */
typedef struct QEngFileFormatInfo QEngFileFormatInfo;
struct QEngFileFormatInfo {
    QEngSmartObject head;
    char *extension;          /* without the dot, e.g. "tif" */
    char *signature;          /* as written in the table, escapes unresolved */
    int signatureLength;      /* bytes the signature matches, each escape one */
    char *reader;             /* reader operation name, or "none" */
    char *writer;             /* writer operation name, or "none" */
    int hasHeader;            /* 1 when the format carries a header structure, else 0 */
    QEngFileFormatInfo *next; /* the next entry, or null */
};

/* Reads the table: "formats.dot" found with QEngFindFile along the default data
 * path (QE_DATA_PATH), else the built-in text. table  out  the first entry of a
 * new list (free it with its head.free); null when the text has no entries;
 * null after a failure Returns 1; also when memory runs out while making an
 * entry (the entries made so far are kept). Returns 0 for a null table, when
 * the file found cannot be opened or the text stream cannot be made, or on a
 * read error (what was read so far is freed). */
IMGFORGE_API int QEngReadFileFormats(QEngFileFormatInfo **table);

/* Finds the format of the bytes at the start of a stream.
 *   io     in  read from its current position, which should be the start: only
 * as many bytes as the signatures tried need are read. When no entry matches
 * and the table has a "pcd" entry, 85 bytes at offset 2048 are matched against
 *              the first "pcd" entry (a Photo CD image). The stream is then
 * moved back to offset 0 (a stream that cannot seek stays where reading left
 * it). table  in  the table; not changed Returns a new copy of the list from
 * the matching entry on (the match is its head; free it with head.free), or
 * null when nothing matches, io or table is null, or memory runs out. */
IMGFORGE_API QEngFileFormatInfo *QEngGetFileFormatInfoFromIO(QEngIO *io,
                                                             const QEngFileFormatInfo *table);

/* As QEngGetFileFormatInfoFromIO for the file named (UTF-8), opened for reading
 * and closed again. Null also when the file cannot be opened or name is null.
 */
IMGFORGE_API QEngFileFormatInfo *QEngGetFileFormatInfo(const char *name,
                                                       const QEngFileFormatInfo *table);

/* Finds the format of length bytes held in memory. An entry matches only when
 * its whole signature lies within the bytes, so nothing past bytes + length is
 * read. bytes   in  the start of a file; may be null when length is 0 length in
 * the number of bytes held table   in  the table; not changed Returns a new
 * copy of the list from the first matching entry on (free it with head.free),
 * or null when nothing matches, bytes (with length > 0) or table is null, or
 * memory runs out. */
IMGFORGE_API QEngFileFormatInfo *QEngGetFileFormatFromBuf(const void *bytes, size_t length,
                                                          const QEngFileFormatInfo *table);

/* The reader operation of a file's format, found by its signature.
 *   table   in   the table
 *   name    in   the file (UTF-8)
 *   reader  out  a new copy of the reader name (free it with
 * qeng_internal_free); null on every result 0 Returns 1; 0 when reader or name
 * is null, the file cannot be opened, no entry matches, the matching entry's
 * reader is "none", or memory runs out. */
IMGFORGE_API int QEngGetFileFormatReader(const QEngFileFormatInfo *table, const char *name,
                                         char **reader);

/* The writer operation of the first entry whose extension equals the file
 * name's, without regard to ASCII case. The file name's extension is the text
 * after the last '.' of its last component (after the last '/' or '\'); "int"
 * when that component has no '.' or nothing follows it. The file need not
 * exist. table   in   the table; null is a table without entries name    in the
 * file name writer  out  a new copy of the writer name, as the table gives it
 * ("none" included; free it with qeng_internal_free); null when no entry has
 * the extension and on result 0 Returns 1, also when no entry has the
 * extension; 0 when writer or name is null, or memory runs out. */
IMGFORGE_API int QEngGetFileFormatWriter(const QEngFileFormatInfo *table, const char *name,
                                         char **writer);

/* The built-in table text: constant, owned by the engine, valid for the life of
 * the process. Its symbol is __QEngGetFormatsFile_formats; C++ callers name it
 * QEngGetFormatsFileText. */
#ifdef __cplusplus
IMGFORGE_API const char *QEngGetFormatsFileText(void) __asm__("__QEngGetFormatsFile_formats");
#else
IMGFORGE_API const char *__QEngGetFormatsFile_formats(void);
#endif

#ifdef __cplusplus
}
#endif

#endif
