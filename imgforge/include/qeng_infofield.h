/* Info fields: the typed result fields that analysis operations publish in the "Info"
 * section of an image header.
 *
 * A field list is a null-ended array of QEngInfoField records (a QEngSmartArray; free it
 * with QEngFreeSmartArray). It describes one result record: a byte block in which each
 * field's values start at its offset, the sum of the sizes of the fields before it.
 * Types: 'i' 32-bit integers (4 bytes each), 'f' doubles (8), 'c' characters (1).
 *
 * Specifier text: "name:" then an optional decimal repeat n (default 1; 0 or less counts as
 * 1), then the type letter repeated k times; the count is n x k ("sum:3f" and "sum:fff"
 * both mean three doubles). In a header, field i of a list is the entry "field-<i>" of the
 * section "Info" with the value "<name>:<count><letter>". */
#ifndef QENG_INFOFIELD_H
#define QENG_INFOFIELD_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"
#include "qeng_hdrmgr.h"
#include "qeng_memory.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct QEngInfoField QEngInfoField;
struct QEngInfoField {
    QEngSmartObject head; /* copy (a new independent field, or null) and free methods */
    char *name;   /* owned */
    char type;    /* 'i', 'f' or 'c' */
    int count;    /* number of values */
    int size;     /* bytes: count x 4, 8 or 1; 0 for any other letter */
    int offset;   /* bytes from the start of the record */
};

/* Splits a specifier.
 *   spec   in   the specifier text, bare ("edge:f") or enclosed in one pair of double
 *               quotes as header values carry it ("\"edge:f\"")
 *   name   out  a new copy of the name (caller frees with qeng_internal_free)
 *   type   out  the type letter (not checked; '\0' when the specifier has none)
 *   count  out  n x k; values above INT_MAX are refused
 * 1; -1 without ':' or for a count that does not fit (nothing stored); 0 for a null
 * argument or no memory. */
IMGFORGE_API int QEngParseInfoField(const char *spec, char **name, char *type, int *count);

/* *fields becomes a new field list with offsets made from a null-ended list of specifiers
 * (an empty list gives an empty field list). 1; 0 on a bad specifier, an unknown type
 * letter, a record larger than INT_MAX bytes, a null argument or no memory (*fields is
 * then null). */
IMGFORGE_API int QEngParseInfoFields(const char *const *specs, QEngInfoField ***fields);

/* The same from the entries "field-0", "field-1", ... of the structure's Info section, up
 * to the first missing one. */
IMGFORGE_API int QEngParseInfoFieldsFromHdr(QEngHeaderStruct *structure,
                                            QEngInfoField ***fields);

/* Replaces the Info section of the structure's rest by one entry per field. 1; 0 for a
 * null argument (the header is unchanged). */
IMGFORGE_API int QEngWriteInfoFieldsToHdr(QEngHeaderStruct *structure,
                                          QEngInfoField *const *fields);

/* Appends a field to *fields (a null list is created) and recomputes the offsets.
 * Returns its index; -1 for null arguments, an unknown type letter, a count below 1, a
 * record beyond INT_MAX bytes or no memory (the list is then unchanged). */
IMGFORGE_API int QEngAddInfoField(QEngInfoField ***fields, const char *name, char type,
                                  int count);

/* The index of the field named name (ASCII case ignored), or -1. */
IMGFORGE_API int QEngFindInfoField(QEngInfoField *const *fields, const char *name);

/* Frees field index, closes the gap and recomputes the offsets. 1; 0 for a null list or
 * an index outside the list. */
IMGFORGE_API int QEngRemoveInfoField(QEngInfoField **fields, int index);

/* The size of the result record: the sum of the sizes (0 for null). */
IMGFORGE_API int QEngGetInfoFieldsTotal(QEngInfoField *const *fields);

/* Value index of a field in record (the result record's bytes, which the caller sizes
 * with QEngGetInfoFieldsTotal; values are unaligned native-order bytes). 1; -1 for a field
 * of another type or an index outside 0..count-1; 0 for null arguments. */
IMGFORGE_API int QEngGetInfoFieldInt(const QEngInfoField *field, const void *record, int index,
                                     int *value);
IMGFORGE_API int QEngSetInfoFieldInt(const QEngInfoField *field, void *record, int index,
                                     int value);
IMGFORGE_API int QEngGetInfoFieldDouble(const QEngInfoField *field, const void *record,
                                        int index, double *value);
IMGFORGE_API int QEngSetInfoFieldDouble(const QEngInfoField *field, void *record, int index,
                                        double value);

/* *text becomes a new text (caller frees with qeng_internal_free) of the 'c' field's count
 * characters and a NUL. 1; -1 for a field of another type; 0 for null arguments or no
 * memory. */
IMGFORGE_API int QEngGetInfoFieldStr(const QEngInfoField *field, const void *record,
                                     char **text);

/* Copies at most count characters of text into the 'c' field, a NUL after them when the
 * text is shorter. 1; -1 for a field of another type; 0 for null arguments. */
IMGFORGE_API int QEngSetInfoFieldStr(const QEngInfoField *field, void *record,
                                     const char *text);

#ifdef __cplusplus
}
#endif

#endif
