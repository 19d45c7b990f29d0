/* The PDF library's base: the object model, strings and names, the stream codec driver
 * with the simple filters, and the image dictionary getters. The writer, the reader and
 * the page layer build on it.
 *
 * Objects. Every PDF value is one PDFObject: a common head (type, object number,
 * generation, file offset, flags, attached record) and a tail chosen by the type.
 * Containers (arrays, dictionaries, streams) own their direct values; an indirect value
 * (object number 1 and up) is owned by the document's indirect-object table and reached
 * through the table's holder for its number, a one-pointer cell. Containers store that
 * holder, so when the table replaces the object under a number (a placeholder by the
 * loaded object, say), every reference sees the new one. A direct object belongs to
 * exactly one container or to its creator; never put one object into two containers.
 * Objects are freed with PDFFreeObject, which frees direct values and never indirect ones.
 *
 * Dictionaries are open-addressing hash tables (linear probing) that also keep their
 * entries in a doubly linked insertion chain, so iteration yields keys in the order they
 * were added. Lookups resolve values through PDFLoadObject: callers use the object a
 * getter returns, never the one they stored.
 *
 * Strings and names hold their written form: the exact text the writer copies into the
 * file ("(...)" or "<...>" for strings, "/..." with "#" escapes for names).
 * PDFStringToCString gives the bytes back.
 *
 * Errors. Functions return 1 (or an object) for success and 0 (or null) for failure. The
 * first failure of a document is kept in its error record (PDFDocument.error) and never
 * overwritten: code 1 memory (no message), 5 data that cannot be decoded or is not
 * supported, 6 invalid structure or call, 7 JBIG2 coder; with the reporting module
 * ("pdf", "pdf_array", "pdf_codec", "pdf_asciihex", "pdf_ascii85", "pdf_runlength",
 * "pdf_lzw", ...), the line in that module, and the message. Plain "not found" results
 * leave the record alone.
 *
 * Numbers and lengths: object numbers, generations and integer values are 32-bit; file
 * offsets and byte totals are intptr_t. Text the library reads or writes uses the C locale.
 * A handle and everything reached from it serve one thread at a time.
 *
 * Codecs. Every stream filter is a PDFCodec: a head of common fields followed by its own
 * state. PDFProcessCodecSB runs a codec over its stream's whole data buffer in 16384-byte
 * chunks, reading the front of the buffer and appending the result at its back, so that
 * the buffer ends up holding only the result. PDFProcessCodecChunk lets a caller feed a
 * codec its own chunks and output buffer. See the codec section below. */
#ifndef QENG_PDF_H
#define QENG_PDF_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"
#include "qeng_io.h"
#include "qeng_sb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Objects ------------------------------------------------------------------------ */

/* Object type codes (PDFObject.type). 1 is no type; the page layer marks records of its
 * own with 11 (page image item), 12 (font) and 13 (graphics state), which PDFFreeObject
 * and PDFCopyObject leave alone. */
typedef enum PDFObjectType {
    PDF_OBJ_GENERIC = 0, /* placeholder of an indirect object not read yet */
    PDF_OBJ_BOOLEAN = 2,
    PDF_OBJ_INTEGER = 3,
    PDF_OBJ_REAL = 4,
    PDF_OBJ_STRING = 5,
    PDF_OBJ_NAME = 6,
    PDF_OBJ_ARRAY = 7,
    PDF_OBJ_DICTIONARY = 8,
    PDF_OBJ_STREAM = 9,
    PDF_OBJ_NULL = 10,
    PDF_OBJ_PAGE_IMAGE = 11,
    PDF_OBJ_FONT = 12,
    PDF_OBJ_GSTATE = 13
} PDFObjectType;

typedef struct PDFObject PDFObject;
typedef struct PDFDocument PDFDocument;

/* One element of an array or an object list. */
typedef struct PDFArrayNode PDFArrayNode;
struct PDFArrayNode {
    PDFObject **value;  /* holder: the element's own one (direct) or the table's (indirect) */
    PDFArrayNode *next;
};

/* One key of a dictionary. */
typedef struct PDFDictEntry PDFDictEntry;
struct PDFDictEntry {
    PDFObject *key;      /* name object, owned */
    PDFObject **value;   /* holder: own one for a direct value, the table's for an indirect */
    uint32_t hash;       /* PDFHashKey of the key string given to PDFAddDictEntry */
    PDFDictEntry *next;  /* insertion order */
    PDFDictEntry *prev;
};

struct PDFObject {
    int32_t type;        /* PDFObjectType */
    int32_t objNum;      /* -1 direct; 1 and up indirect */
    int32_t generation;  /* -1 direct; 0 numbered here; the file's for objects read */
    intptr_t fileOffset; /* placeholder: offset of its "n g obj" line from the
                          * cross-reference table; written object: where that line was
                          * written; stream read from a file: its first data byte; else 0 */
    int32_t written;     /* 1 once written to the file */
    int32_t loaded;      /* 1 once read from the file */
    int32_t decoded;     /* streams: 1 once the data buffer holds decoded data */
    void *attached;      /* record cached by the page layer; owned, freed with
                          * qeng_internal_free when the object is freed */
    union {
        int32_t boolean; /* 1 true, 0 false */
        int32_t integer;
        double real;
        char *text;      /* strings and names: written form, owned */
        struct {
            PDFArrayNode *first;
            int32_t count;
        } array;
        struct {
            PDFDictEntry **slots; /* capacity slots, null when empty */
            PDFDictEntry *first;  /* insertion chain */
            PDFDictEntry *last;
            uint32_t count;
            uint32_t capacity;
        } dict;
        struct {
            PDFObject *dict;       /* dictionary, owned */
            int32_t precompressed; /* the data is already coded for its /Filter */
            QEngSB *data;          /* owned; may be null */
            int32_t rawDataRead;   /* the raw data has been read from the file */
        } stream;
    } u;
};

/* The indirect-object table: holders[n] is the holder of object number n. */
typedef struct PDFIndObjTable {
    PDFObject ***holders; /* capacity entries; null where no holder exists */
    int32_t count;        /* one more than the highest number in use; starts at 1 */
    int32_t capacity;
} PDFIndObjTable;

/* An object list: nodes shaped like array nodes, each with a holder of its own. A new list
 * is one node whose holder is empty (holds null). Lists collect objects without owning
 * them unless freed with PDFFreeObjectList. */
typedef PDFArrayNode PDFObjectList;

/* The first-error record of a document. */
typedef struct PDFErrorRecord {
    int32_t code;        /* 0 none, 1 memory, 5 undecodable or unsupported, 6 invalid
                          * structure or call, 7 JBIG2 coder */
    const char *module;  /* static text, or null */
    int32_t line;        /* line of the reporting site in that module */
    const char *message; /* static text, or null (always null for code 1) */
} PDFErrorRecord;

/* One content-parser callback slot of the page layer. */
typedef struct PDFCallbackSlot {
    void (*function)(void); /* cast to the slot's own type by the page layer */
    void *userData;
} PDFCallbackSlot;

/* Reads the indirect object whose "n g obj" line starts at offset (the reader installs
 * its PDFReadIndirectObject here). Returns a new object owned by the caller, with its
 * number, generation and loaded flag 1, or null with the error recorded. */
typedef PDFObject *(*PDFReadIndirectFn)(PDFDocument *doc, intptr_t offset);

/* The document handle. Made by PDFCreateHandle (or the open functions of the writer and
 * reader), freed by PDFFreeHandle. */
struct PDFDocument {
    QEngIO *io;              /* owned; closed through its close method by PDFFreeHandle */
    PDFObject *catalog;      /* /Root; owned through the table */
    PDFObject *info;         /* /Info; owned through the table; made on demand */
    PDFIndObjTable *table;   /* owned */
    int32_t mode;            /* 1 writing (or appending), 0 reading */
    char *fileName;          /* owned copy, or null for a handle or C stream */
    int32_t headerWritten;
    PDFCallbackSlot callbacks[9]; /* content-parser callbacks of the page layer */
    void *pageState;         /* the page layer's font counter, as the word's value */
    PDFErrorRecord error;
    int32_t version;         /* 12, 13, 14 for PDF 1.2 to 1.4; 0 for any other */
    void *jbig2Coder;        /* JBIG2 section state of the page layer */
    void *jbig2Section;
    PDFReadIndirectFn readIndirect; /* set by the reader; null: nothing is read */
    PDFCallbackSlot lexerCallbacks[13];    /* content lexer callbacks by token type */
    PDFCallbackSlot operatorCallbacks[78]; /* content operator callbacks by index */
};

/* Sets obj's head to the defaults: type 0, object number and generation -1, file offset
 * and the three flags 0, attached record null. Null obj does nothing. Returns obj. */
IMGFORGE_API PDFObject *PDFSetObjectDefaults(PDFDocument *doc, PDFObject *obj);

/* Constructors. Each returns a new direct object owned by the caller (free it with
 * PDFFreeObject, or hand it to a container), or null with code 1 recorded when memory
 * runs out.
 *   PDFCreateGeneric  a type-0 placeholder
 *   PDFCreateBool     true exactly when value is 1 (2 gives false)
 *   PDFCreateDict     an empty dictionary of capacity 32
 *   PDFCreateArray    an empty array */
IMGFORGE_API PDFObject *PDFCreateGeneric(PDFDocument *doc);
IMGFORGE_API PDFObject *PDFCreateBool(PDFDocument *doc, int value);
IMGFORGE_API PDFObject *PDFCreateNull(PDFDocument *doc);
IMGFORGE_API PDFObject *PDFCreateInteger(PDFDocument *doc, int32_t value);
IMGFORGE_API PDFObject *PDFCreateReal(PDFDocument *doc, double value);
IMGFORGE_API PDFObject *PDFCreateDict(PDFDocument *doc);
IMGFORGE_API PDFObject *PDFCreateArray(PDFDocument *doc);

/* Makes a stream: a dictionary holding /Length 0 and an empty data buffer (2000-byte
 * blocks, spilling to temporary files beyond the engine's memory limit), both flags 0.
 * Returns a new direct object owned by the caller, or null with code 1
 * recorded. */
IMGFORGE_API PDFObject *PDFCreateStream(PDFDocument *doc);

/* Frees obj and everything it owns: the attached record, a string's or name's text, an
 * array's direct elements, a dictionary's keys and direct values, a stream's dictionary
 * and data buffer. Indirect values reached through a container stay in the table.
 * Records of type 1 or above 10 are left alone. Null is accepted. Do not free an object
 * the table holds (free the table or the handle instead). Freeing and copying recurse
 * through direct values, so whoever builds objects from input bounds their nesting. */
IMGFORGE_API void PDFFreeObject(PDFDocument *doc, PDFObject *obj);

/* A new direct copy of obj, owned by the caller: strings and names copy their text,
 * arrays and dictionaries copy their direct values and refer to the same indirect ones
 * (so copying never follows a reference, and a cycle through references is safe), streams
 * copy their dictionary and the bytes of their data buffer (without consuming them). The
 * copy has object number and generation -1, the source's written, loaded and decoded
 * flags and no attached record. Null for a null obj, a type the copy does not know, or
 * when memory runs out (code 1; nothing stays allocated). */
IMGFORGE_API PDFObject *PDFCopyObject(PDFDocument *doc, PDFObject *obj);

/* ---- Dictionaries ------------------------------------------------------------------- */

/* The key hash: h = 0; for each byte c (unsigned): h += c; h *= 0xFFF1; h ^= h >> 16
 * (32-bit unsigned arithmetic). The home slot of a key is hash mod capacity. Null gives 0. */
IMGFORGE_API uint32_t PDFHashKey(const char *key);

/* Adds an entry for the C string key with value, without looking for an existing entry of
 * that key (PDFModifyDictEntry replaces). The slot array grows to capacity * 3 / 2 when
 * the entries, the new one included, would fill more than half of it (capacity 32 becomes
 * 48 at the 17th key, 72 at the 25th).
 *   dict   in/out  a dictionary
 *   key    in      copied into a name object
 *   value  in      a direct value is owned by the dictionary from here on; an indirect one
 *                  is referred to through the table's holder for its number
 * Returns 1; 0 when dict is not a dictionary, key or value is null, memory runs out (code
 * 1), or an indirect value's number has no holder in the table (no record). On failure
 * the dictionary and value are unchanged and the value stays the caller's. */
IMGFORGE_API int PDFAddDictEntry(PDFDocument *doc, PDFObject *dict, const char *key,
                                 PDFObject *value);

/* The value of key resolved through PDFLoadObject (borrowed: the dictionary or the table
 * owns it), or null when dict is not a dictionary, the key is absent or a stored key
 * cannot be decoded. With a key entered twice, the entry found first by probing. */
IMGFORGE_API PDFObject *PDFGetDictEntry(PDFDocument *doc, PDFObject *dict, const char *key);

/* Replaces, removes or adds the entry of key.
 *   value  null: removes the entry (its direct value is freed; an indirect one stays in
 *          the table); an absent key then changes nothing.
 *          the stored value: nothing changes.
 *          direct: replaces the stored value (a direct one is freed) and is owned by the
 *          dictionary from here on.
 *          indirect: the entry refers to the table's holder of that number.
 *          for an absent key the value is added as by PDFAddDictEntry.
 * Returns 1; 0 when a stored key cannot be decoded, dict is not a dictionary, key is
 * null, or the addition fails (see PDFAddDictEntry). */
IMGFORGE_API int PDFModifyDictEntry(PDFDocument *doc, PDFObject *dict, const char *key,
                                    PDFObject *value);

/* Walk the entries in insertion order. PDFGetFirstDictEntry sets *cursor to the first
 * entry (cursor may be null: only the value is wanted); PDFGetNextDictEntry moves it on.
 * Each returns that entry's value resolved through PDFLoadObject, or null at the end
 * (*cursor is then null and stays at the end: a null cursor gives null). Do not change
 * the dictionary while walking it. */
IMGFORGE_API PDFObject *PDFGetFirstDictEntry(PDFDocument *doc, PDFObject *dict,
                                             PDFDictEntry **cursor);
IMGFORGE_API PDFObject *PDFGetNextDictEntry(PDFDocument *doc, PDFObject *dict,
                                            PDFDictEntry **cursor);

/* The key name object of the cursor's entry (borrowed), or null for a null cursor. */
IMGFORGE_API PDFObject *PDFGetCurrentDictKey(PDFDocument *doc, PDFObject *dict,
                                             PDFDictEntry **cursor);

/* Adds every value of dict as stored (not resolved) to list with PDFAddObjToList; list
 * null makes a new one. Returns the list, or null when dict is not a dictionary or an
 * addition does not return 1 (a duplicate included); a list made here is then freed, the
 * caller's is left with what was added. */
IMGFORGE_API PDFObjectList *PDFAddDictValuesToObjectList(PDFDocument *doc, PDFObjectList *list,
                                                         PDFObject *dict);

/* ---- Arrays ------------------------------------------------------------------------- */

/* Append and prepend obj. A direct element is owned by the array from here on; an
 * indirect one is referred to through the table's holder. Returns 1; 0 when array is not
 * an array or obj is null, when memory runs out (code 1), or when the handle has no table
 * (no record) or the table holds nothing under an indirect element's number (code 6,
 * "Corrupt data structure -- Indirect object found not in table"). */
IMGFORGE_API int PDFAddArrayObject(PDFDocument *doc, PDFObject *array, PDFObject *obj);
IMGFORGE_API int PDFAddArrayObjectFront(PDFDocument *doc, PDFObject *array, PDFObject *obj);

/* Element n (from 0) resolved through PDFLoadObject, or null when n is negative or not
 * below the length. */
IMGFORGE_API PDFObject *PDFGetArrayObject(PDFDocument *doc, PDFObject *array, int32_t n);

/* Replaces element n by obj (owned as by PDFAddArrayObject); a direct old element is freed.
 * Returns 1; 0 for a null obj (no record), n out of range or an array shorter than its
 * count (code 6, "Index out of bounds"), an indirect obj the table does not hold (code 6,
 * "Corrupt data structures -- Indirect object not found in table"), or no memory. */
IMGFORGE_API int PDFModifyArrayObject(PDFDocument *doc, PDFObject *array, int32_t n,
                                      PDFObject *obj);

/* The element count; -1 for null or a non-array. */
IMGFORGE_API int32_t PDFGetArrayLength(PDFDocument *doc, PDFObject *array);

/* Walk the elements in order, as the dictionary walk does (same cursor rules). */
IMGFORGE_API PDFObject *PDFGetFirstArrayEntry(PDFDocument *doc, PDFObject *array,
                                              PDFArrayNode **cursor);
IMGFORGE_API PDFObject *PDFGetNextArrayEntry(PDFDocument *doc, PDFObject *array,
                                             PDFArrayNode **cursor);

/* New arrays owned by the caller: [a b c d] of integers, n integers, n reals (values may
 * be null when n is 0). Null when n is negative, values is null with n > 0, or on any
 * failure (the partial array is freed; code 1 for memory). */
IMGFORGE_API PDFObject *PDFCreateRectangle(PDFDocument *doc, int32_t a, int32_t b, int32_t c,
                                           int32_t d);
IMGFORGE_API PDFObject *PDFCreateIntegerArray(PDFDocument *doc, const int32_t *values,
                                              int32_t n);
IMGFORGE_API PDFObject *PDFCreateRealArray(PDFDocument *doc, const double *values, int32_t n);

/* ---- Indirect-object table ---------------------------------------------------------- */

/* A new table of n holders (16 when n is 1 or less), count 1, owned by the caller (free it
 * with PDFFreeIndObjTable). Null with code 1 when memory runs out or n is too large. */
IMGFORGE_API PDFIndObjTable *PDFCreateIndObjTable(PDFDocument *doc, int32_t n);

/* Sets the capacity to n, keeping the holders and clearing the new ones. Returns 1; 0 for
 * a null table, n below count (code 6, "Indirect object table cannot shrink below its
 * count") or no memory (code 1). */
IMGFORGE_API int PDFResizeIndObjTable(PDFDocument *doc, PDFIndObjTable *table, int32_t n);

/* Enters obj under its own object number n: the table grows to n * 3 / 2 holders when n is
 * not below the capacity, and count becomes n + 1 when n is not below it. An existing
 * holder's object is freed (unless it is obj) and obj stored in it, so every reference
 * sees obj; else a new holder is made. The table owns obj from here on.
 * Returns 1; 0 for a null table or obj, a number below 1 or too large to hold (code 6,
 * "Object number out of range"), or no memory (code 1; obj stays the caller's). */
IMGFORGE_API int PDFAddObjToTable(PDFDocument *doc, PDFIndObjTable *table, PDFObject *obj);

/* Gives a direct obj the next free number and generation 0 and enters it in the
 * document's table (which grows to capacity * 3 / 2 when full: 24 holders at the 16th
 * object of a new handle). Call it once per object. Returns 1; 0 for a null obj, an obj
 * that is already indirect (code 6, "Object is already indirect"), no table, or no memory
 * (code 1; obj is direct again and stays the caller's). */
IMGFORGE_API int PDFMakeObjectIndirect(PDFDocument *doc, PDFObject *obj);

/* The holder of number when 1 <= number < count and a holder exists, else null; the
 * generation is not compared. */
IMGFORGE_API PDFObject **PDFFindIndirectObject(PDFDocument *doc, int32_t number,
                                               int32_t generation);

/* Resolves obj for use. A direct object is returned unchanged. For an indirect one, while
 * reading (mode 0) with a reader installed and obj's loaded flag 0, the object is read
 * (doc->readIndirect at obj's file offset) and entered in the table, which frees the placeholder; otherwise
 * the object the table holds under obj's number is returned. Null when obj is null, the
 * table holds nothing under that number, or the read or entry fails (the error is
 * recorded). Always use the returned object: obj may be freed by the call. */
IMGFORGE_API PDFObject *PDFLoadObject(PDFDocument *doc, PDFObject *obj);

/* Frees every object held, every holder and the table. Null is accepted. */
IMGFORGE_API void PDFFreeIndObjTable(PDFDocument *doc, PDFIndObjTable *table);

/* ---- Object lists ------------------------------------------------------------------- */

/* A new list of one empty node, owned by the caller; null with code 1 on no memory. */
IMGFORGE_API PDFObjectList *PDFCreateObjectList(PDFDocument *doc);

/* Adds obj (not owned) to list. Returns 1 when obj was stored in the empty first node,
 * appended, or replaced a type-0 placeholder of the same number and generation (which is
 * freed); -1 when the list holds another object of that number and generation (all
 * direct objects share -1, -1, so a list holds at most one direct object); 0 for a null
 * list or obj, or no memory (code 1). */
IMGFORGE_API int PDFAddObjToList(PDFDocument *doc, PDFObjectList *list, PDFObject *obj);

/* The number of nodes before the first empty holder; 0 for a new or null list. */
IMGFORGE_API int32_t PDFGetNumOfObjects(PDFDocument *doc, PDFObjectList *list);

/* Frees the objects in the list, then its nodes and holders. Objects the document's table
 * holds are left to the table. Null is accepted. */
IMGFORGE_API void PDFFreeObjectList(PDFDocument *doc, PDFObjectList *list);

/* Free the nodes and holders only (one operation under two names). Null is accepted. */
IMGFORGE_API void PDFFreeListPreserveObjects(PDFDocument *doc, PDFObjectList *list);
IMGFORGE_API void PDFFreeImageList(PDFDocument *doc, PDFObjectList *list);

/* ---- Document handle ---------------------------------------------------------------- */

/* A new zeroed handle (reading mode, version 0, no stream) with an empty table of 16
 * holders, owned by the caller (free it with PDFFreeHandle); null when memory runs out. */
IMGFORGE_API PDFDocument *PDFCreateHandle(void);

/* Closes the stream through its close method, frees the file name, the table with every
 * object in it, and the handle. Null is accepted. */
IMGFORGE_API void PDFFreeHandle(PDFDocument *doc);

/* Sets the version to v, only while writing and only for 13, 14 or 15 (the header line
 * "%PDF-1.v"). Returns 1, else 0 with nothing changed (no record). */
IMGFORGE_API int PDFSetVersion(PDFDocument *doc, int32_t v);

/* The version field; 0 for a null handle. */
IMGFORGE_API int32_t PDFGetVersion(PDFDocument *doc);

/* ---- Strings, names and rendering intents ------------------------------------------- */

/* Rendering intents. */
typedef enum PDFIntent {
    PDF_INTENT_ABSOLUTE_COLORIMETRIC = 0,
    PDF_INTENT_RELATIVE_COLORIMETRIC = 1,
    PDF_INTENT_SATURATION = 2,
    PDF_INTENT_PERCEPTUAL = 3
} PDFIntent;

/* New string and name objects owned by the caller, or null when memory runs out (nothing
 * is recorded in the document, which only gives the defaults).
 *   PDFCreateString       "(" text ")": TAB, LF, FF, CR as \t \n \f \r; "(", ")" and "\"
 *                         escaped with "\"; other bytes below 0x20 or above 0x7E as "\"
 *                         and three octal digits of the unsigned value (0xE9 is \351,
 *                         0x80 is \200); a null text gives "()"
 *   PDFCreateHexString    "<" two lower-case hexadecimal digits per byte of text ">"
 *   PDFCreateLenHexString the same for length bytes (NUL allowed); null for a negative
 *                         length, null bytes with a length, or a length too large
 *   PDFCreateName         "/" name: letters and digits copied; bytes 0x00-0x20, 0x7F-0xFF
 *                         and # % ( ) / < > [ ] { } as "#" and two upper-case hexadecimal
 *                         digits (a blank is #20); other printable bytes copied; a null
 *                         text gives "/" */
IMGFORGE_API PDFObject *PDFCreateString(PDFDocument *doc, const char *text);
IMGFORGE_API PDFObject *PDFCreateHexString(PDFDocument *doc, const char *text);
IMGFORGE_API PDFObject *PDFCreateLenHexString(PDFDocument *doc, const uint8_t *bytes,
                                              intptr_t length);
IMGFORGE_API PDFObject *PDFCreateName(PDFDocument *doc, const char *text);

/* The decoded bytes of a string (type 5) or name (type 6) as a new NUL-ended buffer owned
 * by the caller (free it with qeng_internal_free). Literal strings: \t \r \n \f \b,
 * one to three octal digits (modulo 256), a backslash before a line end (LF, CR or CR LF)
 * joins the lines, any other escaped character stands for itself; unescaped parentheses
 * nest and stay; the text may end before the closing one. Hex strings: digit pairs of
 * either case, other characters skipped, a lone last digit is the high half of a last
 * byte. Names: "#" and two hexadecimal digits give one byte. Null for a null object, a
 * text shorter than 2 characters (strings), any other type or first character, a "#"
 * without two hexadecimal digits, or no memory (no record). */
IMGFORGE_API char *PDFStringToCString(PDFDocument *doc, PDFObject *obj);

/* The static name of a PDFIntent code ("AbsoluteColorimetric", ...); fallback for any
 * other code. */
IMGFORGE_API const char *PDFIntentToCString(PDFDocument *doc, int code, const char *fallback);

/* The PDFIntent code of a name compared without regard to case: 1, 0 or 2 for
 * RelativeColorimetric, AbsoluteColorimetric, Saturation; 3 (Perceptual) for any other
 * text and for null. */
IMGFORGE_API int PDFCStringToIntent(PDFDocument *doc, const char *text);

/* ---- Codecs ------------------------------------------------------------------------- */

/* Size of the chunks PDFProcessCodecSB reads and of its output area. */
#define PDF_CODEC_CHUNK_BYTES 16384

/* The input chunk a codec reads. */
typedef struct PDFCodecInput {
    uint8_t *data;
    int32_t size;     /* capacity of data */
    int32_t position; /* next byte to read */
    int32_t count;    /* bytes left: end - position */
    int32_t end;      /* offset after the last valid byte */
    int32_t last;     /* 1 when no input follows this chunk */
} PDFCodecInput;

typedef struct PDFCodec PDFCodec;

/* The head of every codec. Codec-specific state follows it in the same record.
 *
 * A process step reads input from input->position towards input->end and writes output
 * from outputEnd towards outputSize; then position, count, outputEnd and outputCount
 * (= outputEnd - outputStart) are updated and the bytes moved are added to totalIn and
 * totalOut. A codec that fills its output in the middle of a unit saves its place and
 * continues on the next call; it keeps producing on later calls while output is pending,
 * writes its trailing bytes once the chunk marked last is used up, and then sets
 * endOfData. Once endOfData is set a step produces nothing. */
struct PDFCodec {
    int (*process)(PDFDocument *doc, PDFCodec *codec); /* one step: 1 success, 0 failure */
    void (*free)(PDFDocument *doc, PDFCodec *codec);   /* releases the codec; null doc ok */
    PDFObject *stream;    /* the stream coded or decoded (borrowed) */
    PDFCodecInput *input; /* the current input chunk (borrowed) */
    uint8_t *output;      /* where the codec writes */
    int32_t outputSize;
    int32_t outputStart;  /* first byte not yet handed on */
    int32_t outputCount;  /* bytes produced and not handed on */
    int32_t outputEnd;    /* offset after the last byte written */
    int32_t endOfData;    /* 1 once the codec has met (decode) or written (encode) its end */
    int32_t ownsOutput;   /* the free method releases output */
    intptr_t totalIn;     /* input bytes consumed so far */
    intptr_t totalOut;    /* output bytes produced so far */
    int32_t chunkwise;    /* 1: works on chunks; 0: one process call takes the whole
                           * stream's data buffer (and leaves the result in it) */
    int32_t encode;       /* 1 encoder (writing), 0 decoder (reading) */
};

/* Runs codec over its stream's whole data buffer: the bytes present at the start are read
 * from the front in chunks of 16384 (the last marked last) and the output is appended at
 * the back, so the buffer ends up holding only the result. An encoder given an empty
 * buffer gets one empty last chunk (and writes its end marker); a decoder given one
 * produces nothing and succeeds. Bytes after a decoder's end marker are discarded. A
 * whole-stream codec (chunkwise 0) is simply run once.
 * Returns 1; 0 with the record filled: code 6 "PDFProcessCodecSB called with NULL codec",
 * code 6 "NULL SmartBuffer in pdfProcessCodecSB\n" (no stream or no data buffer), code 1
 * for memory (the work areas or a spill file), code 6 "Codec made no progress in
 * pdfProcessCodecSB" (an internal fault of a codec), or the codec's own failure. After a
 * failure the buffer holds the bytes not yet fed followed by the output appended so far. */
IMGFORGE_API int PDFProcessCodecSB(PDFDocument *doc, PDFCodec *codec);

/* One step for a caller that supplies the input chunks (codec->input) and the output
 * buffer (codec->output, outputSize, outputStart, outputEnd) itself. A chunkwise codec is
 * simply called. A whole-stream codec gathers the chunks into a new stream data buffer
 * until a chunk marked last has come, runs once, and then hands the result out as room
 * allows, setting endOfData when all is out.
 * Returns 1; 0 with code 6 "PDFProcessCodecChunk called with NULL codec", code 1 for
 * memory, or the codec's failure. */
IMGFORGE_API int PDFProcessCodecChunk(PDFDocument *doc, PDFCodec *codec);

/* Make the four simple codecs (all chunkwise). Each takes the stream (borrowed; used by the
 * driver for its data buffer), the decode parameters dictionary or null, and the direction
 * (1 encode for writing, 0 decode for reading), and returns a new codec that the caller
 * releases with codec->free(doc, codec), or null when memory runs out (code 1).
 *
 * ASCIIHexDecode: encodes two upper-case digits per byte, then ">". Decodes digit pairs of
 * either case, skipping white space (NUL, TAB, LF, FF, CR, space); ">" ends the data (a
 * lone digit is the high half of a last byte). Errors, code 5, module "pdf_asciihex":
 * "Invalid Character in AsciiHex stream", "Premature end of AsciiHex stream".
 *
 * ASCII85Decode: encodes groups of 4 bytes as 5 characters from "!" ("z" for four zero
 * bytes; a final group of n bytes as n + 1 characters), lines of at most 80 characters,
 * then "~>". Decodes skipping the same white space; a final group of n digits (2 to 4)
 * gives n - 1 bytes. Errors, code 5, module "pdf_ascii85": "Invalid character in ASCII85
 * stream" ("z" inside a group included), "'~' found not as part of EOD token in ASCII85
 * stream", "ASCII85 stream terminates with single-character block", "Premature end of
 * ASCII85 stream", "ASCII85 group exceeds 32 bits".
 *
 * RunLengthDecode: length byte L 0-127 copies L + 1 bytes, 129-255 repeats the next byte
 * 257 - L times, 128 ends. The encoder makes runs of 2 to 128 equal bytes (2 only at the
 * start of a block) and literal blocks of at most 128. Error, code 5, module
 * "pdf_runlength": "Premature end of RunLength stream".
 *
 * LZWDecode: the engine LZW codec, 8-bit roots, most significant bit first, codes grow one
 * code early unless the parameters hold /EarlyChange 0 (default 1), in both directions.
 * Error, code 5, module "pdf_lzw": "Corrupt LZW stream" (also a stream that ends without
 * its end code). */
IMGFORGE_API PDFCodec *PDFInitAsciiHexCodec(PDFDocument *doc, PDFObject *stream,
                                            PDFObject *parms, int encode);
IMGFORGE_API PDFCodec *PDFInitAscii85Codec(PDFDocument *doc, PDFObject *stream,
                                           PDFObject *parms, int encode);
IMGFORGE_API PDFCodec *PDFInitRunlengthCodec(PDFDocument *doc, PDFObject *stream,
                                             PDFObject *parms, int encode);
IMGFORGE_API PDFCodec *PDFInitLZWCodec(PDFDocument *doc, PDFObject *stream, PDFObject *parms,
                                       int encode);

/* ---- Image dictionary getters ------------------------------------------------------- */

/* Colour-space codes. */
typedef enum PDFCSpace {
    PDF_CS_UNKNOWN = -1,
    PDF_CS_DEVICE_GRAY = 0,
    PDF_CS_DEVICE_RGB = 1,
    PDF_CS_DEVICE_CMYK = 2,
    PDF_CS_CAL_GRAY = 3,
    PDF_CS_CAL_RGB = 4,
    PDF_CS_LAB = 5,
    PDF_CS_ICC_BASED = 6,
    PDF_CS_INDEXED = 7,
    PDF_CS_PATTERN = 8,
    PDF_CS_SEPARATION = 9,
    PDF_CS_DEVICE_N = 10,
    PDF_CS_STENCIL_MASK = 11 /* /ImageMask true and no /ColorSpace */
} PDFCSpace;

/* Getters over an image XObject: image is the image stream (or its dictionary). They
 * never record an error. The colour-space target of an image is its /ColorSpace when a
 * name, the base (second element) of an [/Indexed ...] array (Indexed compared without
 * regard to case), any other /ColorSpace array itself, or none.
 *   PDFGetImageWidth, PDFGetImageHeight  the integer, -1 when missing
 *   PDFGetImageBits        /BitsPerComponent; else 1 for an image mask, else -1
 *   PDFGetImageColorspace  code of the /ColorSpace name or of its array's first element;
 *                          11 for an image mask without one; -1 otherwise
 *   PDFGetMapBase          for an array colour space, the code of its second element (a
 *                          name, or an array's first element); -1 otherwise
 *   PDFGetImageGamma       1.0 for ICCBased; -1.0 without a target (or a null one); 1.0
 *                          for a name target or a dictionary without /Gamma; else /Gamma,
 *                          or its first element when it is an array
 *   PDFGetImageSeps        components of PDFGetImageColorspace: 1 for Gray, CalGray,
 *                          Indexed and masks, 3 for RGB, CalRGB and Lab, 4 for CMYK, /N
 *                          of the profile for ICCBased; -1 otherwise
 *   PDFGetIndexSeps        the same for the target's family
 *   PDFGetICCAltColorspace for a target array's profile stream: the code of /Alternate,
 *                          else 0, 1 or 2 for /N 1, 3 or 4; -1 otherwise
 *   PDFGetICCInfo          the profile stream's dictionary of an ICCBased target (borrowed)
 *   PDFGetImageMask        /Mask when not an array (borrowed), else null
 *   PDFIsMaskedImage       1 when /Mask is present; PDFImageIsImageMask 1 when /ImageMask
 *                          is true
 *   PDFGetImageJBIG2Globals the /JBIG2Globals stream of the decode parameters that belong
 *                          to the JBIG2Decode filter (a single /Filter name: /DecodeParms
 *                          itself; a /Filter array: the /DecodeParms array element at the
 *                          filter's position); null otherwise (borrowed) */
IMGFORGE_API int32_t PDFGetImageWidth(PDFDocument *doc, PDFObject *image);
IMGFORGE_API int32_t PDFGetImageHeight(PDFDocument *doc, PDFObject *image);
IMGFORGE_API int32_t PDFGetImageBits(PDFDocument *doc, PDFObject *image);
IMGFORGE_API int PDFGetImageColorspace(PDFDocument *doc, PDFObject *image);
IMGFORGE_API int PDFGetMapBase(PDFDocument *doc, PDFObject *image);
IMGFORGE_API double PDFGetImageGamma(PDFDocument *doc, PDFObject *image);
IMGFORGE_API int32_t PDFGetImageSeps(PDFDocument *doc, PDFObject *image);
IMGFORGE_API int32_t PDFGetIndexSeps(PDFDocument *doc, PDFObject *image);
IMGFORGE_API int PDFGetICCAltColorspace(PDFDocument *doc, PDFObject *image);
IMGFORGE_API PDFObject *PDFGetICCInfo(PDFDocument *doc, PDFObject *image);
IMGFORGE_API PDFObject *PDFGetImageMask(PDFDocument *doc, PDFObject *image);
IMGFORGE_API int PDFIsMaskedImage(PDFDocument *doc, PDFObject *image);
IMGFORGE_API int PDFImageIsImageMask(PDFDocument *doc, PDFObject *image);
IMGFORGE_API PDFObject *PDFGetImageJBIG2Globals(PDFDocument *doc, PDFObject *image);

/* Most /Decode elements PDFImageGetDecode copies: two for each of at most 32 components. */
#define PDF_DECODE_MAX 64

/* Copies the /Decode numbers of image into values (room for PDF_DECODE_MAX) and sets
 * *count; without /Decode, or with more than PDF_DECODE_MAX elements, *count is 0.
 * Elements that are not numbers are skipped. Always 1 (0 only for null values or count). */
IMGFORGE_API int PDFImageGetDecode(PDFDocument *doc, PDFObject *image, double *values,
                                   int32_t *count);

/* A new array of the /Matrix numbers of the colour-space dictionary (second element of the
 * /ColorSpace array), owned by the caller (qeng_internal_free), with *count; null and
 * *count 0 when there is no such matrix or memory runs out. */
IMGFORGE_API double *PDFGetImageColorMatrix(PDFDocument *doc, PDFObject *image,
                                            int32_t *count);

/* A new copy (qeng_internal_free) of the family name of codes 0 to 10 ("DeviceGray" ...
 * "DeviceN"); null for other codes or no memory. */
IMGFORGE_API char *PDFCSpaceToString(PDFDocument *doc, int code);

/* The code of a family name (compared exactly), -1 for any other text or null. */
IMGFORGE_API int PDFStringToCSpace(PDFDocument *doc, const char *name);

/* ---- Pages: colour-space records, image items, content parsing ---------------------- */

/* A parsed colour space. Zero-filled at creation; a record parsed from an array is cached
 * in the array's attached word (so parsing it again gives the same record) and freed with
 * the array. The record and its Indexed lookup are one engine block. */
typedef struct PDFColorSpace PDFColorSpace;
struct PDFColorSpace {
    int32_t family;        /* PDFCSpace */
    int32_t components;    /* 1, 3, 4, ICC /N; 1 Indexed and Separation; -1 Pattern, DeviceN */
    double whitePoint[3];  /* CalGray, CalRGB, Lab */
    double blackPoint[3];  /* 0 0 0 by default */
    double gamma[4];       /* CalGray [0] (1); CalRGB [0..2] (1 1 1); Lab a-min a-max b-min
                            * b-max (-100 100 -100 100) */
    double matrix[9];      /* CalRGB /Matrix (identity) */
    double range[8];       /* ICCBased /Range pairs, min then max per component (0 1) */
    PDFColorSpace *base;   /* Indexed base, ICCBased /Alternate (null without one) */
    PDFObject *profile;    /* ICCBased profile stream */
    PDFObject *metadata;   /* ICCBased /Metadata stream, or null */
    uint8_t *lookup;       /* Indexed table: lookupLength bytes, inside the record's block */
    int32_t lookupLength;  /* (hival + 1) x base components */
    int32_t hival;         /* Indexed: 0-255 */
    PDFObject *source;     /* the array parsed */
};

/* The shared Device records (family and components set, all else zero): never freed. */
IMGFORGE_API extern PDFColorSpace PDFDefaultColorSpaces[3];
IMGFORGE_API extern PDFColorSpace *const PDFDeviceGray;
IMGFORGE_API extern PDFColorSpace *const PDFDeviceRGB;
IMGFORGE_API extern PDFColorSpace *const PDFDeviceCMYK;

/* The record of a colour-space value: the names DeviceGray, DeviceRGB, DeviceCMYK give
 * the shared records, an array goes to PDFArrayToColorSpace. Null, with code 6 "Error:
 * PDFObjectToColorSpace passed NULL object" for a null object or code 5 "Bad data --
 * object does not describe a colorspace" for anything else (module "pdf_colorspace"). */
IMGFORGE_API PDFColorSpace *PDFObjectToColorSpace(PDFDocument *doc, PDFObject *obj);

/* The record of a colour-space array: CalGray, CalRGB, Lab, ICCBased (/N 1-4) and Indexed
 * (hival 0-255, a base of 1 to 4 components, a lookup string or stream of at least
 * (hival + 1) x components bytes, cut to that) read their parameters; Pattern (8, -1
 * components), Separation (9, 1) and DeviceN (10, -1) read nothing more. Null for a null
 * array (no record) or on failure (code 5 with the family's message, code 1 memory). */
IMGFORGE_API PDFColorSpace *PDFArrayToColorSpace(PDFDocument *doc, PDFObject *array);

/* Content text that items emit: a growing NUL-ended buffer. */
typedef struct PDFContentText {
    char *text;        /* engine memory, NUL-ended; null while empty */
    size_t length;
    size_t capacity;
} PDFContentText;

/* Appends the item's operators to text; 1, or 0 when memory runs out. */
typedef int (*PDFEmitFn)(PDFDocument *doc, void *item, PDFContentText *text);

/* The page image item (object type 11). */
typedef struct PDFImage PDFImage;
struct PDFImage {
    int32_t type;          /* PDF_OBJ_PAGE_IMAGE */
    int32_t objNum;        /* the image stream's for an item read, 0 for one made */
    int32_t generation;
    PDFEmitFn emit;        /* "      /<name> Do\n" */
    void *link;            /* null */
    int32_t page;          /* page object number; -1 for an image read from a file */
    char name[128];        /* resource name under /XObject, NUL-ended */
    int32_t width, height, bitsPerComponent;
    int32_t colorSpace;    /* PDFCSpace */
    PDFColorSpace *colorSpaceRecord; /* of an image read (borrowed); null for one made */
    int32_t stencil;       /* 1 once made a stencil mask */
    PDFObject *stream;     /* the image XObject (the table's) */
    int (*appendRaw)(PDFDocument *doc, PDFImage *item, const uint8_t *bytes, intptr_t count);
    int (*appendCoded)(PDFDocument *doc, PDFImage *item, const uint8_t *bytes, intptr_t count);
    PDFObject *jbig2Globals; /* /JBIG2Globals of a JBIG2 image read, else null */
};

/* The PDFImage of an image XObject stream, made on first use and cached in the stream's
 * attached word (freed with the stream). /Subtype must be the name Image; a /Type, when
 * present, the name XObject or Xobject. Null otherwise or when memory runs out. */
IMGFORGE_API PDFImage *PDFStreamToImage(PDFDocument *doc, PDFObject *stream);

/* The parsed /ColorSpace of an image (borrowed), null without one or when it does not
 * parse (error recorded). */
IMGFORGE_API PDFColorSpace *PDFGetImageColorSpaceStruct(PDFDocument *doc, PDFObject *image);

/* For an Indexed /ColorSpace whose lookup parses (see PDFArrayToColorSpace): a new array
 * (qeng_internal_free) of (hival + 1) x components integers, the lookup's bytes, with
 * *entries = hival + 1. A /ColorSpace array that is not Indexed sets *entries to -1;
 * it and every other case give null. */
IMGFORGE_API int32_t *PDFGetImageMap(PDFDocument *doc, PDFObject *image, int32_t *entries);

/* Image stream setters. PDFCreateImage makes a new indirect stream with /Type /XObject
 * /Subtype /Image. The setters replace a key already present. 1, or 0 for a null image
 * or when memory runs out. */
IMGFORGE_API PDFObject *PDFCreateImage(PDFDocument *doc);
IMGFORGE_API int PDFSetImageHeightWidth(PDFDocument *doc, PDFObject *image, int32_t width,
                                        int32_t height);
IMGFORGE_API int PDFSetImageBitDepth(PDFDocument *doc, PDFObject *image, int32_t bits);
IMGFORGE_API int PDFSetImageDecode(PDFDocument *doc, PDFObject *image, int32_t a, int32_t b);

/* Sets the colour space of code 0-6 (0-2 Device names; 3-5 [/CalGray <<>>], [/CalRGB
 * <<>>], [/Lab <<>>]; 6 [/ICCBased]): added as /ColorSpace when there is none, or as the
 * base of an existing Indexed array; 0 for any other code or existing /ColorSpace. The
 * page argument is not used. */
IMGFORGE_API int PDFSetImageColorSpace(PDFDocument *doc, int32_t page, PDFObject *image,
                                       int code);

/* Replaces /ColorSpace by [/Indexed base hival lookup]: base a copy of the current
 * /ColorSpace (null object without one), hival entries - 1, the lookup a new indirect
 * stream of the low bytes of values (entries x components). entries 1-256, components
 * 1-4; 0 otherwise or on failure. */
IMGFORGE_API int PDFAddImageMap(PDFDocument *doc, PDFObject *image, int32_t entries,
                                int32_t components, const int32_t *values);

/* Content parsing. Token types. */
typedef enum PDFTokenType {
    PDF_TOK_END = 0,
    PDF_TOK_CHAR = 2,
    PDF_TOK_NAME = 3,
    PDF_TOK_STRING = 4,
    PDF_TOK_BOOLEAN = 5,
    PDF_TOK_INTEGER = 6,
    PDF_TOK_REAL = 7,
    PDF_TOK_ARRAY_OPEN = 8,
    PDF_TOK_ARRAY_CLOSE = 9,
    PDF_TOK_DICT_OPEN = 10,
    PDF_TOK_DICT_CLOSE = 11,
    PDF_TOK_KEYWORD = 12
} PDFTokenType;

/* Operator index of keywords not in PDFContentOperators. */
#define PDF_OP_UNKNOWN 77

/* The operator table: 76 entries, sorted byte-wise from 1; 0 is the any-operator slot and
 * 76 an empty entry. */
IMGFORGE_API extern const char *const PDFContentOperators[77];

typedef struct PDFToken {
    char *text;        /* owned copy of the token's bytes; freed when the next is read */
    int32_t length;
    int32_t type;      /* PDFTokenType */
    int32_t op;        /* keywords: operator index */
} PDFToken;

/* The graphics state the default handlers keep. */
typedef struct PDFGraphicsState PDFGraphicsState;
struct PDFGraphicsState {
    double a, b, c, d, e, f;     /* CTM */
    double x, y;                 /* current point */
    PDFColorSpace *strokeSpace;  /* borrowed */
    double stroke[8];
    PDFColorSpace *fillSpace;    /* borrowed */
    double fill[8];
    int32_t reserved;            /* 1 */
    PDFGraphicsState *link;      /* saved copy: the next older one */
    int32_t clipSet;             /* 1 once a form's box has been applied */
    double clipX0, clipY0, clipX1, clipY1; /* device space, lower-left and upper-right */
};

/* One operand. */
typedef struct PDFOperand {
    int32_t type;       /* PDFObjectType: 2 boolean, 3 integer, 4 real, 5 string, 6 name */
    int32_t integer;    /* integer and boolean */
    double real;
    char *text;         /* string and name bytes, NUL-ended, owned */
    int32_t length;
} PDFOperand;

#define PDF_OPERAND_SLOTS 10

typedef struct PDFContentParser PDFContentParser;
struct PDFContentParser {
    PDFOperand operands[PDF_OPERAND_SLOTS]; /* at most 9 held */
    int32_t paintMode;
    int32_t count;
    PDFGraphicsState *saved;     /* most recent saved copy */
    PDFGraphicsState state;
    PDFToken token;
    int32_t arrayDepth, dictDepth;
    PDFObject *colorSpaces;      /* /ColorSpace resources (borrowed), may be null */
    PDFObject *xobjects;         /* /XObject resources (borrowed), may be null */
    void *userValue;             /* (void *)-1 inside a form */
    int32_t formDepth;           /* forms entered around this context */
};

/* What item callbacks receive. */
typedef struct PDFContentItem {
    int32_t kind;                /* 1 image, 2 move-to, 3 line-to, 4 curve, 5 close, 7 paint */
    PDFGraphicsState state;
    const char *op;
    PDFImage *image;             /* kind 1 */
    double x0, y0, x1, y1, x2, y2, x3, y3; /* move-to x0 y0; line-to and curve from x0 y0 */
    int32_t close, stroke, fillFlag, fillRule; /* paint: rule 0 none, 1 nonzero, 2 even-odd */
} PDFContentItem;

typedef int (*PDFItemCallback)(PDFDocument *doc, void *user, PDFContentItem *item);
typedef int (*PDFLexerCallback)(PDFDocument *doc, PDFContentParser *ctx, void *user);
typedef int (*PDFOperatorCallback)(PDFDocument *doc, void *user, PDFContentParser *ctx);

/* Set one slot of the item (0-8), lexer (0-12) or operator (0-77) table; anything out of
 * range, or a null document, changes nothing. */
IMGFORGE_API void PDFRegisterCallback(PDFDocument *doc, int slot, PDFItemCallback fn,
                                      void *user);
IMGFORGE_API void PDFRegisterLexerCallback(PDFDocument *doc, int slot, PDFLexerCallback fn,
                                           void *user);
IMGFORGE_API void PDFRegisterOperatorCallback(PDFDocument *doc, int slot,
                                              PDFOperatorCallback fn, void *user);

/* Operand pops (module "pdf_content", code 5 "PDF too few operands" and the type
 * messages); each sets *result to 0 on failure and leaves it otherwise. */
IMGFORGE_API int PDFPopOperandStack(PDFDocument *doc, PDFContentParser *ctx, int *result);
IMGFORGE_API double PDFPopRealOperand(PDFDocument *doc, PDFContentParser *ctx, int *result);
IMGFORGE_API char *PDFPopNameOperand(PDFDocument *doc, PDFContentParser *ctx, int *result);

/* The next token of buf from *position (moved past it) into token (its old text freed). */
IMGFORGE_API int PDFLex(PDFDocument *doc, intptr_t *position, QEngSB *buf, PDFToken *token);

/* Parses count decoded content buffers as one stream. A null ctx makes (and frees) a
 * context of its own with the initial state. Returns 1, the callback or handler result
 * that ended the parse, or 0 on error. */
IMGFORGE_API int PDFParseContent(PDFContentParser *ctx, PDFDocument *doc, QEngSB **buffers,
                                 void *user, int32_t count, PDFObject *xobjects,
                                 PDFObject *colorSpaces);

/* Initial graphics state and a context's release (operands and saved states). */
IMGFORGE_API void PDFInitGraphicsState(PDFGraphicsState *state);
IMGFORGE_API void PDFClearContentParser(PDFDocument *doc, PDFContentParser *ctx);

/* Default operator handlers (operator-callback form) and the operand remover, which pops
 * *count operands. */
IMGFORGE_API int PDF_Ignore_Operator(PDFDocument *doc, int *count, PDFContentParser *ctx);
#define PDF_DECLARE_HANDLER(op) \
    IMGFORGE_API int PDF_Default_Operator_##op(PDFDocument *doc, void *user, PDFContentParser *ctx);
PDF_DECLARE_HANDLER(q) PDF_DECLARE_HANDLER(Q) PDF_DECLARE_HANDLER(cm)
PDF_DECLARE_HANDLER(CS) PDF_DECLARE_HANDLER(cs) PDF_DECLARE_HANDLER(RG)
PDF_DECLARE_HANDLER(rg) PDF_DECLARE_HANDLER(G) PDF_DECLARE_HANDLER(g)
PDF_DECLARE_HANDLER(K) PDF_DECLARE_HANDLER(k) PDF_DECLARE_HANDLER(Do)
PDF_DECLARE_HANDLER(m) PDF_DECLARE_HANDLER(l) PDF_DECLARE_HANDLER(c)
PDF_DECLARE_HANDLER(v) PDF_DECLARE_HANDLER(y) PDF_DECLARE_HANDLER(h)
PDF_DECLARE_HANDLER(Paint)
#undef PDF_DECLARE_HANDLER

/* Forms nest at most this deep; deeper, or a form drawing itself, is code 5. */
#define PDF_MAX_FORM_DEPTH 32

/* Parses a form XObject inside ctx's parse; ctx's state is left as it was. */
IMGFORGE_API int PDFExtractFormItems(PDFDocument *doc, PDFObject *form, PDFContentParser *ctx);

/* Parses a page's contents with the default handlers and the document's callbacks. */
IMGFORGE_API int PDFExtractPageItems(PDFDocument *doc, void *user, PDFObject *page);

/* A new array (qeng_internal_free) of the page dictionaries in page-tree order, with the
 * count of pages stored (at most /Count, one per object; a /Kids cycle is code 5). */
IMGFORGE_API PDFObject **PDFGetPageList(PDFDocument *doc, int32_t *count);

/* ---- Pages and the content writer ------------------------------------------------- */

/* Pages are named by their page dictionary's object number (PDFAddPage). A page is open
 * until PDFPageClose writes it; afterwards every call that would change it (resources,
 * content text, properties, fonts) returns 0 and changes nothing, since the change could
 * no longer reach the file. Functions that need a page return 0 (or null) when it is not
 * found or closed and record nothing, except for a /Kids cycle (below).
 *
 * Content text is built from items that render themselves: each has a head (type, object
 * number, generation, emit hook) of the same layout as PDFImage's, and the emit hook
 * appends the item's operators to a PDFContentText. Content buffers grow as needed.
 * Numbers in content text are written in the C locale. Items are allocated with the
 * engine allocator. */

/* Record types of the content writer (PDFImage is 11, PDFFont 12, PDFGState 13). */
enum {
    PDF_OBJ_PATH = 40,
    PDF_OBJ_TEXT = 60
};

/* Operator codes of PDFOperatorToType. */
typedef enum PDFOpType {
    PDF_OPT_UNKNOWN = -1,
    PDF_OPT_CM = 21, PDF_OPT_W = 22, PDF_OPT_RI = 23, PDF_OPT_G_STROKE = 24,
    PDF_OPT_RG_STROKE = 25, PDF_OPT_G = 26, PDF_OPT_RG = 27, PDF_OPT_CLIP = 28,
    PDF_OPT_OBJ = 29, PDF_OPT_CUS = 30, PDF_OPT_SAVE = 31, PDF_OPT_RESTORE = 32,
    PDF_OPT_MOVE = 41, PDF_OPT_LINE = 42, PDF_OPT_RECT = 43, PDF_OPT_CLOSE = 44,
    PDF_OPT_STROKE = 45, PDF_OPT_FILL_OLD = 46, PDF_OPT_FILL_STROKE = 47,
    PDF_OPT_CLOSE_STROKE = 48, PDF_OPT_FILL = 49, PDF_OPT_CLOSE_FILL_STROKE = 50,
    PDF_OPT_PTH = 51, PDF_OPT_BT = 61, PDF_OPT_ET = 62
} PDFOpType;

/* The code of an operator name compared exactly: cm 21, w 22, ri 23, G 24, RG 25, g 26,
 * rg 27, W 28, OBJ 29, CUS 30, q 31, Q 32, m 41, l 42, re 43, h 44, S 45, F 46, B 47,
 * s 48, f 49, b 50, PTH 51, BT 61, ET 62; -1 for any other name or null. */
IMGFORGE_API int PDFOperatorToType(PDFDocument *doc, const char *name);

typedef struct PDFContentOp PDFContentOp;

/* Appends one step's text; 1, or 0 when memory runs out. */
typedef int (*PDFOpEmitFn)(PDFDocument *doc, const PDFContentOp *op, PDFContentText *text);

/* One step of a graphics-state list or a path. A step owns nothing it points to. */
struct PDFContentOp {
    int32_t op;          /* PDFOpType */
    PDFOpEmitFn emit;
    PDFContentOp *next;
    union {
        double matrix[6];    /* cm */
        int32_t values[4];   /* w, g, G, ri (the intent code): 1; rg, RG: 3; m, l: 2; re: 4 */
        const void *pointer; /* OBJ (a PDFText or PDFPath), CUS and PTH (C strings) */
    } u;
};

/* A graphics-state list (type 13) or, under its other name, a path (type 40). */
typedef struct PDFGState {
    int32_t type;
    int32_t objNum;      /* 0 */
    int32_t generation;  /* 0 */
    PDFEmitFn emit;      /* the steps' text in order */
    PDFContentOp *first;
    PDFContentOp *last;
} PDFGState;
typedef PDFGState PDFPath;

/* A text item (type 60). */
typedef struct PDFText {
    int32_t type;
    int32_t objNum;
    int32_t generation;
    PDFEmitFn emit;
    PDFObject *text;     /* string object (PDFCreateString), owned */
    char *fontName;      /* base font name, owned copy */
    int32_t size;
    double x, y;
    int32_t mode;        /* text rendering mode */
    char *resourceName;  /* the font's resource name, owned copy */
} PDFText;

/* A font record (type 12). */
typedef struct PDFFont {
    int32_t type;
    char baseName[256];     /* NUL-ended */
    char resourceName[16];  /* "F" and the document's font counter */
    PDFObject *dict;        /* the indirect font dictionary (the table's) */
} PDFFont;

/* The page dictionary numbered page, searched depth-first in /Kids order from the
 * catalog's /Pages (a kid whose /Type is Pages is searched through its own /Kids); null
 * when there is none. A /Kids walk that meets a Pages node a second time stops with code
 * 5 "Page tree /Kids revisit a node" (module "pdf_page") and gives null. */
IMGFORGE_API PDFObject *PDFFindPage(PDFDocument *doc, int32_t page);

/* Enters object in the page's resources, by its type:
 *   a name object (type 6)  appended to /Resources /ProcSet (made when missing); a direct
 *                           name is owned by the array from here on (on success only)
 *   a PDFImage (11)         /Resources /XObject /<item name> = the item's image stream
 *   a PDFFont (12)          /Resources /Font /<resource name> = the font dictionary
 * /Resources, /XObject and /Font are made when missing; a name already present is
 * replaced. Other types are ignored (1). Returns 1; 0 when the page is not found or
 * closed, object is null, or memory runs out. */
IMGFORGE_API int PDFPageAddResources(PDFDocument *doc, int32_t page, void *object);

/* Sets /MediaBox [a b c d] (integers), replacing an earlier box. PDFAddPgMediaBox is the
 * same operation. 1; 0 when the page is not found or closed or memory runs out. */
IMGFORGE_API int PDFPageAddMediaBox(PDFDocument *doc, int32_t page, int32_t a, int32_t b,
                                    int32_t c, int32_t d);
IMGFORGE_API int PDFAddPgMediaBox(PDFDocument *doc, int32_t page, int32_t a, int32_t b,
                                  int32_t c, int32_t d);

/* Sets page properties from a null-ended list of keys (const char *, compared without
 * regard to case), each followed by its values:
 *   "MediaBox", "CropBox", "BleedBox", "TrimBox"  four int: that box
 *   "Rotate"  one int, a multiple of 90: /Rotate
 *   "Thumb"   a PDFImage * of colour-space code 0, 1 or 7: its image stream as /Thumb
 * A key set again replaces the earlier value. An unlisted key is skipped alone (the next
 * argument is read as a key). A rotation that is not a multiple of 90, a thumbnail of any
 * other colour space (or a null one) stops the list with 0; what was set before stays.
 * Returns 1 at the end of the list; 0 when the page is not found or closed, or memory
 * runs out. PDFPageSetProperties is the same operation. */
IMGFORGE_API int PDFSetPageProperties(PDFDocument *doc, int32_t page, ...);
IMGFORGE_API int PDFPageSetProperties(PDFDocument *doc, int32_t page, ...);

/* A new object list (free it with PDFFreeImageList, which keeps the objects) of the page
 * dictionary, its /Resources dictionary, every value of /Resources /XObject and /Font,
 * and its /Contents (each stream of a /Contents array, after the array). Null when the
 * page is not found or memory runs out. */
IMGFORGE_API PDFObjectList *pdfFindPageObjects(PDFDocument *doc, int32_t page);

/* Writes the page now: the file header first when it has not been written, then each
 * object of pdfFindPageObjects not yet written, as an indirect object; a stream's data
 * buffer is freed as soon as it is written. The objects are marked written, so that
 * PDFCloseWriteFile skips them; objects the page reaches only through these (masks,
 * lookups, profiles) wait for PDFCloseWriteFile. Closing a page again writes nothing.
 * Returns 1; 0 when the page is not found, the document is not being written (code 6
 * "Page closed in a document not open for writing", module "pdf_page") or a write
 * fails (the writer's record). */
IMGFORGE_API int PDFPageClose(PDFDocument *doc, int32_t page);

/* Appends text (without its NUL) to the page's content stream; a page without /Contents
 * first gets a new indirect stream as /Contents, and with a /Contents array the text goes
 * to its last stream. Returns the result of PDFAppendStream; 0 when the page is not found
 * or closed, text is null, or /Contents is not a stream. */
IMGFORGE_API int PDFPageAddContentString(PDFDocument *doc, int32_t page, const char *text);

/* Append "    q\n" and "    Q\n". Results as PDFPageAddContentString. */
IMGFORGE_API int PDFPageAddGSave(PDFDocument *doc, int32_t page);
IMGFORGE_API int PDFPageAddGRestore(PDFDocument *doc, int32_t page);

/* Appends, as one piece, "    q\n", the operators of the graphics-state list that follows
 * item (names and operands as for PDFGStateCreate, ended by a null), the item's own
 * operators (a PDFImage, PDFGState, PDFPath or PDFText; item may be null), and "    Q\n".
 * A list that does not parse contributes nothing (the rest is still written). The
 * NoGSave form leaves out the "    q\n" and "    Q\n". Results as
 * PDFPageAddContentString (0 also when memory runs out). Example: an image item Im1 with
 * "cm", 100.0, 0.0, 0.0, 50.0, 10.0, 20.0, "g", 128, NULL gives
 * "    q\n      100.000000 0.000000 0.000000 50.000000 10.000000 20.000000 cm\n"
 * "      0.5020 g\n      /Im1 Do\n    Q\n". */
IMGFORGE_API int PDFPageAddContents(PDFDocument *doc, int32_t page, void *item, ...);
IMGFORGE_API int PDFPageAddContentsNoGSave(PDFDocument *doc, int32_t page, void *item, ...);

/* Appends "    q\n       a b c d e f cm\n       /<name> Do\n    Q" (six decimals each,
 * no newline after Q). matrix holds a to f. PDFAddImageToPageContents is the same
 * operation. 0 when the page is not found or closed or an argument is null. */
IMGFORGE_API int PDFAddPgContents(PDFDocument *doc, int32_t page, const double *matrix,
                                  const char *name);
IMGFORGE_API int PDFAddImageToPageContents(PDFDocument *doc, int32_t page,
                                           const double *matrix, const char *name);

/* Graphics-state lists. The list is a null-ended run of operator names (const char *),
 * each followed by its operands:
 *   "cm" six double; "w" one int; "ri" one intent name (const char *, PDFCStringToIntent);
 *   "g", "G" one int level 0-255; "rg", "RG" three int levels; "W" none;
 *   "OBJ" a PDFText * or PDFPath * (other records emit nothing); "CUS" a const char *
 *   emitted unchanged (kept alive by the caller until the text is built).
 * Each step emits six blanks, its operands and the operator, then a newline ("%f" for
 * cm, "%1.4f" of level / 255 for grey and colour levels).
 * pdfParseGraphicsState (exported as _parse_graphics_state) appends the steps to state,
 * or to a new list when state is null, and returns the list; null when the list holds a
 * name outside the table above (or memory runs out): state is then unchanged, and a list
 * made here is freed. PDFGStateCreate takes the list as its trailing arguments. */
#if defined(__GNUC__)
IMGFORGE_API PDFGState *pdfParseGraphicsState(PDFDocument *doc, PDFGState *state,
                                              va_list list) __asm__("_parse_graphics_state");
#endif
IMGFORGE_API PDFGState *PDFGStateCreate(PDFDocument *doc, PDFGState *state, ...);

/* Free the steps and the record; null is accepted. The same operation under two names. */
IMGFORGE_API void PDFGStateRelease(PDFDocument *doc, PDFGState *state);
IMGFORGE_API void PDFPathRelease(PDFDocument *doc, PDFPath *path);

/* Paths: a null-ended run of path operators:
 *   "m", "l" two int (x, y): "      x y m\n"; "re" four int (x, y, width, height);
 *   "h" none: "       h\n" (seven blanks); "S", "s", "F", "f", "B", "b" none;
 *   "PTH" a const char * emitted unchanged.
 * PDFPathCreate makes a new path, PDFPathAppend adds to path; both return the path, or
 * null for a name outside this table (PDFPathAppend then leaves path unchanged). The
 * second argument is not used. */
IMGFORGE_API PDFPath *PDFPathCreate(PDFDocument *doc, intptr_t unused, ...);
IMGFORGE_API PDFPath *PDFPathAppend(PDFDocument *doc, intptr_t unused, PDFPath *path, ...);

/* A new text item showing text in the base font fontName (a new PDFFont for the page,
 * PDFFontCreate) at size, position x y and rendering mode: it emits
 * "      BT\n         /F<n> <size> Tf\n         <x> <y> Td\n         <mode> Tr\n"
 * "         (<text>) Tj\n      ET\n". Null when the page is not found or closed, an
 * argument is null or memory runs out. */
IMGFORGE_API PDFText *PDFTextCreate(PDFDocument *doc, int32_t page, const char *text,
                                    const char *fontName, int32_t size, double x, double y,
                                    int32_t mode);

/* Frees the text item with its string object; null does nothing. */
IMGFORGE_API void PDFTextRelease(PDFDocument *doc, PDFText *text);

/* A new font record with the next resource name (F0, F1, ... in creation order over the
 * document) and a new indirect dictionary /Type /Font /Subtype /Type1 /Name /F<n>
 * /BaseFont /<baseName>, entered in the page's /Font resources. Free the record with
 * PDFFontRelease (the dictionary stays with the document). Null when the page is not
 * found or closed, baseName is null or longer than 255 bytes, or memory runs out. */
IMGFORGE_API PDFFont *PDFFontCreate(PDFDocument *doc, int32_t page, const char *baseName);
IMGFORGE_API void PDFFontRelease(PDFDocument *doc, PDFFont *font);

/* The font's resource name ("F0" ...), or null for a null font. */
IMGFORGE_API const char *PDFFontGetReference(PDFDocument *doc, PDFFont *font);

/* ---- Image items, masks, calibration and ICC profiles ------------------------------- */

/* Adds the image stream under name (copied, at most 127 characters) to the page's
 * /Resources /XObject dictionary, which is made when missing; a name already there is
 * replaced. 1; 0 when the page is not found or closed, name or image is null, the name is
 * too long, or memory runs out. */
IMGFORGE_API int PDFAddImage(PDFDocument *doc, const char *name, PDFObject *image,
                             int32_t page);

/* Append plain or already coded bytes to an image stream (PDFAppendStream and
 * PDFAppendPrecompressedStream). */
IMGFORGE_API int PDFAppendImageData(PDFDocument *doc, PDFObject *image, const void *bytes,
                                    intptr_t count);
IMGFORGE_API int PDFAppendPrecompressedImageData(PDFDocument *doc, PDFObject *image,
                                                 const void *bytes, intptr_t count);

/* Makes image a masked image: /Mask = mask (a stream, made indirect when it is not yet,
 * which gets /ImageMask true; or an array of colour-key ranges, owned by the image from
 * here on when direct). A /Mask already there is replaced. 1; 0 for a null image or mask,
 * a mask of another type, or no memory. */
IMGFORGE_API int PDFAddImageMask(PDFDocument *doc, PDFObject *image, PDFObject *mask);

/* A new image item for the page: a new image stream (PDFCreateImage) with
 * /BitsPerComponent, /Width and /Height, entered in the page's resources under name (1 to
 * 127 characters). The item is kept in the stream's attached word and freed with it.
 * Null when the page is not found or closed, the name is null, empty or too long, or
 * memory runs out. */
IMGFORGE_API PDFImage *PDFImageCreate(PDFDocument *doc, int32_t page, const char *name,
                                      int32_t width, int32_t height, int32_t bits);

/* The item's image stream; null when item is not a PDFImage. */
IMGFORGE_API PDFObject *PDFImageGetStream(PDFDocument *doc, PDFImage *item);

/* PDFSetImageColorSpace on the item's stream; on success the item's colorSpace becomes
 * code. Its result. */
IMGFORGE_API int PDFImageSetColorSpace(PDFDocument *doc, PDFImage *item, int code);

/* mask a PDFImage (standing for its stream) or an array: PDFAddImageMask on the item's
 * stream. mask null: an item of 1 bit per component becomes a stencil mask (/ImageMask
 * true, stencil 1); 0 for any other depth. Any other kind of mask gives 0. */
IMGFORGE_API int PDFImageSetMask(PDFDocument *doc, PDFImage *item, void *mask);

/* Calibration setters on the dictionary of the colour-space target (the /ColorSpace
 * array, or the base array of an Indexed space): /WhitePoint [x y z], /Matrix of the nine
 * numbers in argument order, /Gamma g, /Gamma [r g b], /Range [a b c d], written as reals;
 * a key already there is replaced. 0 without /ColorSpace, for a target that is a name or a
 * null object, for a target array whose second element is not a dictionary, or no
 * memory. */
IMGFORGE_API int PDFSetImageWhitePoint(PDFDocument *doc, PDFObject *image, double x,
                                       double y, double z);
IMGFORGE_API int PDFSetImageMatrix(PDFDocument *doc, PDFObject *image, double m0, double m1,
                                   double m2, double m3, double m4, double m5, double m6,
                                   double m7, double m8);
IMGFORGE_API int PDFSetGrayImageGamma(PDFDocument *doc, PDFObject *image, double g);
IMGFORGE_API int PDFSetImageGamma(PDFDocument *doc, PDFObject *image, double r, double g,
                                  double b);
IMGFORGE_API int PDFSetImageRange(PDFDocument *doc, PDFObject *image, double a, double b,
                                  double c, double d);

/* Sets the profile stream of an ICCBased target ([/ICCBased] as PDFSetImageColorSpace code
 * 6 makes it; a profile already there is replaced). With objNum and generation both given
 * and neither -1 the indirect stream of that number is used, so images share one profile
 * (0 when the table holds no stream under it); otherwise a new indirect stream is made and
 * its number and generation stored through the pointers given. 0 for any other target or
 * no memory. */
IMGFORGE_API int PDFAddICCProfile(PDFDocument *doc, PDFObject *image, int32_t *objNum,
                                  int32_t *generation);

/* Appends profile bytes to the profile stream of an ICCBased target; 0 for any other
 * target, a target without a profile stream, or no memory. */
IMGFORGE_API int PDFAppendICCData(PDFDocument *doc, PDFObject *image, const void *bytes,
                                  intptr_t count);

/* Sets /N (1 to 4) and /Alternate (the name of the PDFCSpace code; an empty name for a
 * code without one) on the profile stream of an ICCBased target; 0 for any other target,
 * another component count, or no memory. */
IMGFORGE_API int PDFSetICCInfo(PDFDocument *doc, PDFObject *image, int alternate,
                               int32_t components);

/* Gives the item the PDF colour space of an engine colour code (QEngColor):
 *   1 grayLinear  [/CalGray << /WhitePoint D50 >>], item code 3
 *   2 rgbLinear   [/CalRGB << /WhitePoint D50 /Matrix (rgbLinear to XYZ) >>], 4
 *   4 cielab      [/Lab << /WhitePoint D50 /Range [-127 127 -127 127] >>], 5
 *   6 cmykLinear  /DeviceCMYK, 2
 *   111 sRGB      [/CalRGB << /WhitePoint D65 /Matrix (sRGB) /Gamma [2.4 2.4 2.4] >>], 4
 *   11 BuildMap   colormap (qeng_colormap.h) written by PDFAddImageMap, its model keyword
 *                 (rgbLinear without one) one of the codes above, of as many channels,
 *                 as the Indexed base; the item code is the base's.
 * 1 on success; 0 for any other code, a colormap that does not fit, an image that already
 * has a colour space other than an Indexed one, or no memory (the item's code is then
 * unchanged). */
IMGFORGE_API int PDFImageSetQEColorSpace(PDFDocument *doc, PDFImage *item, int32_t code,
                                         const struct QEngColormap *colormap);

/* The stream of object number and generation, loaded, once its raw data could be read
 * (PDFReadStreamData); null otherwise. */
IMGFORGE_API PDFObject *PDFGetImage(PDFDocument *doc, int32_t objNum, int32_t generation);

/* A new list (free it with PDFFreeImageList: the objects stay the document's) of every
 * image XObject reachable from the page tree, depth-first in /Kids order: each value of a
 * page's /Resources /XObject whose /Subtype is Image, and those of the forms among them,
 * nested; each image once. An empty list (PDFGetNumOfObjects 0) when there are none. Null
 * without a page tree, when memory runs out, or with code 5 (module "pdf_image") for a
 * /Kids or form cycle or forms nested deeper than PDF_MAX_FORM_DEPTH. */
IMGFORGE_API PDFObjectList *PDFFindImages(PDFDocument *doc);

#ifdef __cplusplus
}
#endif

#endif
