/* The TIFF IFD toolkit: the engine's own reader and writer of classic TIFF files at the
 * level of image file directories, with what layered (TIFF-FX) pages need: the Global
 * Parameters IFD (tag 400), SubIFD chains (330), a hints IFD per image (34694 or 445),
 * StripRowCounts (559), a shared data table hung off the GP IFD (34689), and patching of
 * offsets into a file written piece by piece.
 *
 * Conventions: functions return 0 for success and -1 for failure unless said otherwise;
 * pointers are null on failure. Records and value arrays are zero-filled C run-time memory:
 * free what a function hands out with free(). Numbers in the tree are kept in the file's
 * byte order where said; TIFF7File.swap tells whether the file is big-endian. Every offset
 * is a classic 32-bit TIFF offset: a write that would pass 4 GiB fails instead of wrapping.
 *
 * Reading trusts nothing: IFD chains and SubIFD or hints links keep a set of the offsets
 * already visited, recursion is at most TIFF7_MAX_DEPTH levels deep and a tree holds at
 * most TIFF7_MAX_IFDS directories; an offset, a value or a strip that passes the end of
 * the file is refused.
 *
 * All file access goes through a TIFFFileIO table; InitDefaultIO fills it over C run-time
 * descriptors, InitDefaultWinIO over the engine's handle streams (QEngIO_HANDLE), which the
 * engine uses. A handle, its tree and its table belong to one thread at a time. */
#ifndef QENG_TIFF7_H
#define QENG_TIFF7_H

#include <stddef.h>
#include <stdint.h>

#include "imgforge_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Field types the toolkit handles; others are dropped while reading. */
#define TIFF7_BYTE 1
#define TIFF7_ASCII 2
#define TIFF7_SHORT 3
#define TIFF7_LONG 4
#define TIFF7_RATIONAL 5
#define TIFF7_UNDEFINED 7
#define TIFF7_SRATIONAL 10
#define TIFF7_IFD 13

#define TIFF7_MAX_DEPTH 16       /* nesting of SubIFD and hints chains below a page */
#define TIFF7_MAX_IFDS 1000000   /* directories in one tree */

typedef struct TIFFFileIO TIFFFileIO;

/* The I/O table. Each slot takes the table first and returns 0 or -1. */
struct TIFFFileIO {
    /* mode: first character "r" read, "w" write (create, truncate), "a" read and write
     * (create, keep), "b" read and write (create, truncate); stores the handle */
    int (*open)(TIFFFileIO *io, const char *path, const char *mode);
    /* origin 0 start, 1 current, 2 end; pos (optional) receives the new position; -1 when
     * the position would leave 0..2^32-1 or lands elsewhere than asked */
    int (*seek)(TIFFFileIO *io, int64_t offset, int origin, uint32_t *pos);
    int (*tell)(TIFFFileIO *io, uint32_t *pos);
    /* a short read is no failure: *count receives the number of bytes read */
    int (*read)(TIFFFileIO *io, void *buffer, int32_t *count);
    /* all bytes or -1; -1 too when the file would pass 4 GiB */
    int (*write)(TIFFFileIO *io, const void *buffer, int32_t count);
    int (*close)(TIFFFileIO *io); /* 0; the handle becomes -1 */
    int32_t byteOrder;            /* for new files: 0x4D4D asks for "MM", else "II" */
    int32_t handle;               /* descriptor, -1 when closed */
    void *stream;                 /* the handle back end's QEngIO (owned by the table) */
};

typedef struct TIFF7IfdEntry TIFF7IfdEntry;
struct TIFF7IfdEntry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    /* Built for writing: the value itself in file byte order when it takes at most 4
     * bytes, else the value data's file offset once written (host order). Read from a
     * file: the file offset (host order) where the value lies, also inside the entry. */
    uint32_t value;
    TIFF7IfdEntry *next;
    uint8_t *data;     /* owned: values of more than 4 bytes, file byte order */
    uint32_t dataSize; /* bytes of data; 0 when the value lives in value */
    int32_t inMemory;  /* 1 once a value was stored in memory (TIFF7SetIfdEntryValue) */
    uint32_t fileBytes; /* bytes the value takes in the file (read or written); 0 = none */
};

/* The head shared by TIFF7Ifd and TIFF7GPIfd, so lookups take either. */
typedef struct TIFF7EntryList {
    int32_t count;
    TIFF7IfdEntry *first; /* ascending tags, at most one entry per tag */
} TIFF7EntryList;

typedef struct TIFF7SharedItem {
    uint32_t first;
    uint32_t second;
    uint16_t kind;
    uint16_t length;
    uint32_t value;
} TIFF7SharedItem;

typedef struct TIFF7SharedRecord TIFF7SharedRecord;
struct TIFF7SharedRecord {
    uint16_t itemCount;
    TIFF7SharedItem *items; /* owned */
    uint32_t offset;
    uint32_t nextOffset;    /* as read; 0 = last */
    uint32_t patchLocation; /* field that receives offset when written; 0 = none */
    TIFF7SharedRecord *next;
};

typedef struct TIFF7GPIfd {
    TIFF7EntryList list;
    TIFF7SharedRecord *shared; /* owned */
    uint32_t offset;
} TIFF7GPIfd;

typedef struct TIFF7Ifd TIFF7Ifd;
struct TIFF7Ifd {
    TIFF7EntryList list;
    int32_t listLevel;      /* 1 page chain, 0 SubIFD or hints chain */
    int32_t subIfdCount;
    TIFF7Ifd *next;
    TIFF7Ifd **subIfds;     /* owned chain heads, grown by three */
    int32_t subIfdCapacity;
    TIFF7Ifd *hints;        /* owned chain head */
    TIFF7GPIfd *gp;         /* owned */
    uint32_t offset;        /* 0 until written; when read, the offset of the entry count */
    uint32_t patchLocation; /* field that receives offset when written; 0 = none */
    uint32_t nextLocation;  /* file offset of the next-IFD field, once known */
    int32_t fromFile;       /* 1 for a directory read from the file */
};

typedef struct TIFF7Header {
    uint16_t byteOrder;      /* 0x4949 "II" or 0x4D4D "MM" */
    uint16_t magic;          /* 42, as stored */
    uint32_t firstIfdOffset;
} TIFF7Header;

typedef struct TIFF7File {
    TIFF7Header header;
    TIFFFileIO *io;     /* not owned */
    TIFF7Ifd *firstIfd; /* owned page chain */
    int32_t swap;       /* 1 for "MM" */
    uint32_t fileSize;  /* size when opened for reading or appending; 0xFFFFFFFF (no bound)
                         * for a file opened for writing */
    void *guard;        /* owned: the visited offsets of a tree being read */
} TIFF7File;

typedef struct TIFF7StripHeader {
    uint8_t kind;
    uint16_t count;
    uint32_t *values; /* owned */
    uint32_t last;
} TIFF7StripHeader;

typedef struct TIFF7StripReader {
    TIFF7File *file;
    TIFF7Ifd *ifd;
    uint32_t *offsets, *byteCounts, *rowCounts; /* owned; rowCounts may be null */
    uint32_t rowsPerStrip;
    uint32_t stripCount;
    uint32_t next;
    uint32_t largest;
    uint8_t *buffer; /* owned, largest bytes, made on first use */
    int32_t withHeaders;
    TIFF7StripHeader header;
    uint32_t imageLength;
    int32_t hasLength;
} TIFF7StripReader;

typedef struct TIFF7TileReader {
    TIFF7File *file;
    TIFF7Ifd *ifd;
    uint32_t tileCount;
    uint32_t *offsets, *byteCounts; /* owned */
    uint32_t tileWidth, tileLength, across, down;
    uint32_t largest;
    uint32_t next;
    uint8_t *buffer; /* owned */
} TIFF7TileReader;

typedef struct TIFF7StripWriter {
    TIFF7File *file;
    TIFF7Ifd *ifd;
    uint32_t *offsets, *byteCounts, *rowCounts; /* owned */
    uint32_t capacity;
    uint32_t written;
    int32_t reserved; /* 1 when the entries were reserved at their final sizes */
} TIFF7StripWriter;

typedef struct TIFF7TileWriter {
    TIFF7File *file;
    TIFF7Ifd *ifd;
    uint32_t tileCount;
    uint32_t *offsets, *byteCounts; /* owned */
    uint32_t tileWidth, tileLength, across, down;
    uint32_t next;
} TIFF7TileWriter;

/* ---- Opening and closing ---- */

/* Opens path with the table's open and mode ("r", "a": the header is read and checked;
 * else a new header is written from io->byteOrder). Returns the handle (not owning io), or
 * null with "%s is not a TIFF file" for a foreign file. */
IMGFORGE_API TIFF7File *TIFF7Open(const char *path, const char *mode, TIFFFileIO *io);
/* As TIFF7Open over the open descriptor or handle fd (no open call); null for no table. */
IMGFORGE_API TIFF7File *TIFF7OpenFID(int fd, const char *mode, TIFFFileIO *io);
/* Reads the page chain (level 1) into file->firstIfd; the result of TIFF7ReadIfdList. */
IMGFORGE_API int TIFF7Read(TIFF7File *file);
/* Destroys the first IFD's GP IFD and the page chain, closes the table's file and frees
 * the handle (not the table). Null is ignored. Returns 0. */
IMGFORGE_API int TIFF7Close(TIFF7File *file);

/* ---- Reading directories ---- */

/* At the current position reads an offset and the chain of IFDs it starts, appending
 * them to *head with listLevel level. A chain ends at offset 0 or 0xFFFFFFFF, at an offset
 * visited before or past the file, or at a directory that cannot be read. 0 when at least
 * one IFD was read, else -1. */
IMGFORGE_API int TIFF7ReadIfdList(TIFF7File *file, TIFF7Ifd **head, int level);
/* Reads the IFD at the current position with its SubIFD and hints chains; leaves the
 * position at its next-IFD field. 0, or -1 (*ifd null). */
IMGFORGE_API int TIFF7ReadIfd(TIFF7File *file, TIFF7Ifd **ifd);
/* Reads one 12-byte entry at the current position and moves 12 bytes on. 0 (*entry
 * made), 1 (unsupported type: dropped), -1 (read failure or no memory). */
IMGFORGE_API int TIFF7ReadIfdEntries(TIFF7File *file, TIFF7IfdEntry **entry);
/* Reads the SubIFD chains (330) and the hints chain (445 or 34694) of an IFD just read. */
IMGFORGE_API int TIFF7ReadSubIFD(TIFF7File *file, TIFF7Ifd *ifd);
/* Reads the GP IFD that tag 400 of the first page IFD having it names, with its shared
 * data table; *gp is new (destroy it with TIFF7DestroyGPIfd). -1 when there is none. */
IMGFORGE_API int TIFF7ReadGPIFD(TIFF7File *file, TIFF7GPIfd **gp);

/* ---- Looking up and reading values (ifd: a TIFF7Ifd or a TIFF7GPIfd) ---- */

IMGFORGE_API TIFF7IfdEntry *TIFF7GetEntryByTag(const void *ifd, uint16_t tag);
/* The 0-based place of the tag's entry, -1 when absent. */
IMGFORGE_API int TIFF7GetEntryNumberByTag(const void *ifd, uint16_t tag);
/* 0 when present, -1 when absent (the first argument is ignored). */
IMGFORGE_API int TIFF7DoesTagExist(const void *ignored, const void *ifd, uint16_t tag);
/* A new array of the entry's count values in host order: bytes (count + 1, at least 4,
 * zero-terminated) for BYTE, ASCII and UNDEFINED, uint16_t for SHORT, uint32_t for LONG
 * and IFD, pairs of uint32_t for RATIONAL and SRATIONAL. Null for another type, a value
 * that does not lie inside the file, or a failed read. */
IMGFORGE_API void *TIFF7ReadIfdEntryValue(TIFF7File *file, const TIFF7IfdEntry *entry);
/* The values, count and type of a tag (free the values); -1 when absent or unreadable. */
IMGFORGE_API int TIFF7FindTagValues(TIFF7File *file, const void *ifd, uint16_t tag, void **values,
                                    uint32_t *count, uint16_t *type);
/* BYTE, ASCII or UNDEFINED values (terminated at [count]); other types fail. */
IMGFORGE_API int TIFF7GetByteValuesByTag(TIFF7File *file, const void *ifd, uint16_t tag, uint32_t *count,
                                         uint8_t **bytes);
/* One value of type LONG, IFD or SHORT (widened); another type or count fails. */
IMGFORGE_API int TIFF7GetLongValueByTag(TIFF7File *file, const void *ifd, uint16_t tag, uint32_t *value);
/* LONG or IFD arrays, SHORT arrays widened; a new array (free it). */
IMGFORGE_API int TIFF7GetLongValueArrayByTag(TIFF7File *file, const void *ifd, uint16_t tag, uint32_t *count,
                                             uint32_t **array);
/* One RATIONAL into pair (numerator, denominator); for tags 286 and 287 a single SHORT is
 * taken too and sets the numerator only. */
IMGFORGE_API int TIFF7GetRationalValueByTag(TIFF7File *file, const void *ifd, uint16_t tag, uint32_t pair[2]);

/* Typed getters: one tag each (a debug line when debugging is on); -1 when absent. */
IMGFORGE_API int TIFF7GetImageSize(TIFF7File *file, const void *ifd, uint32_t *width, uint32_t *length);
IMGFORGE_API int TIFF7GetTileSize(TIFF7File *file, const void *ifd, uint32_t *width, uint32_t *length);
IMGFORGE_API int TIFF7GetCompression(TIFF7File *file, const void *ifd, uint16_t *value);
IMGFORGE_API int TIFF7GetPhotometric(TIFF7File *file, const void *ifd, uint16_t *value);
IMGFORGE_API int TIFF7GetRowsPerStrip(TIFF7File *file, const void *ifd, uint32_t *value);
IMGFORGE_API int TIFF7GetStripOffsets(TIFF7File *file, const void *ifd, uint32_t *count, uint32_t **array);
IMGFORGE_API int TIFF7GetStripByteCounts(TIFF7File *file, const void *ifd, uint32_t *count, uint32_t **array);
IMGFORGE_API int TIFF7GetStripRowCounts(TIFF7File *file, const void *ifd, uint32_t *count, uint32_t **array);
IMGFORGE_API int TIFF7GetResolutions(TIFF7File *file, const void *ifd, uint32_t x[2], uint32_t y[2]);
IMGFORGE_API int TIFF7GetResolutionUnit(TIFF7File *file, const void *ifd, uint16_t *value);
IMGFORGE_API int TIFF7GetFillOrder(TIFF7File *file, const void *ifd, uint16_t *value);
IMGFORGE_API int TIFF7GetPlanarConfig(TIFF7File *file, const void *ifd, uint16_t *value);
IMGFORGE_API int TIFF7GetSamplesPerPixel(TIFF7File *file, const void *ifd, uint16_t *value);
/* A new array of 16-bit values (free it). */
IMGFORGE_API int TIFF7GetBitsPerSample(TIFF7File *file, const void *ifd, uint32_t *count, uint16_t **bits);
IMGFORGE_API int TIFF7GetOrientation(TIFF7File *file, const void *ifd, uint16_t *value);
/* XPosition and YPosition pairs; the caller presets the denominators. */
IMGFORGE_API int TIFF7GetPositions(TIFF7File *file, const void *ifd, uint32_t x[2], uint32_t y[2]);
/* Texts: a new zero-terminated text (free it). */
IMGFORGE_API int TIFF7GetRenderingHints(TIFF7File *file, const void *ifd, char **text); /* 444, else 34693 */
IMGFORGE_API int TIFF7GetImageDescription(TIFF7File *file, const void *ifd, char **text);
IMGFORGE_API int TIFF7GetDateTime(TIFF7File *file, const void *ifd, char **text);
IMGFORGE_API int TIFF7GetArtist(TIFF7File *file, const void *ifd, char **text);
IMGFORGE_API int TIFF7GetMake(TIFF7File *file, const void *ifd, char **text);
IMGFORGE_API int TIFF7GetModel(TIFF7File *file, const void *ifd, char **text);
IMGFORGE_API int TIFF7GetTarget(TIFF7File *file, const void *ifd, char **text);
IMGFORGE_API int TIFF7GetHostComputer(TIFF7File *file, const void *ifd, char **text);
IMGFORGE_API int TIFF7GetCopyright(TIFF7File *file, const void *ifd, char **text);
IMGFORGE_API int TIFF7GetDocumentName(TIFF7File *file, const void *ifd, char **text);

/* ---- Building directories for writing ---- */

IMGFORGE_API TIFF7Ifd *TIFF7CreateNewIfd(void);
IMGFORGE_API TIFF7GPIfd *TIFF7CreateGPIfd(void);
/* The tag's entry, or a new empty one (type 0, count 0) at its place; null on no memory. */
IMGFORGE_API TIFF7IfdEntry *TIFF7AddIFDEntry(void *ifd, uint16_t tag);
/* Stores entry->count values of entry->type from host-order values (layout as
 * TIFF7ReadIfdEntryValue), in file order, in value or in data. -1 for another type. */
IMGFORGE_API int TIFF7SetIfdEntryValue(TIFF7File *file, TIFF7IfdEntry *entry, const void *values);
IMGFORGE_API int TIFF7SetTagValues(TIFF7File *file, void *ifd, uint16_t tag, uint32_t count, const void *values,
                                   uint16_t type);
IMGFORGE_API int TIFF7SetShortValueByTag(TIFF7File *file, void *ifd, uint16_t tag, uint16_t value);
IMGFORGE_API int TIFF7SetLongValueByTag(TIFF7File *file, void *ifd, uint16_t tag, uint32_t value);
IMGFORGE_API int TIFF7SetRationalValueByTag(TIFF7File *file, void *ifd, uint16_t tag, uint32_t numerator,
                                            uint32_t denominator);
/* Makes ifd the first of the page chain (patched into the header's offset 4). */
IMGFORGE_API int TIFF7SetFirstPrimaryIfd(TIFF7File *file, TIFF7Ifd *ifd);
/* Appends ifd to the chain; when the chain's last IFD is in the file, ifd will patch its
 * next-IFD field. -1 for null arguments. */
IMGFORGE_API int TIFF7LinkNextIfd(TIFF7Ifd *chain, TIFF7Ifd *ifd);
IMGFORGE_API int TIFF7LinkSubIfd(TIFF7Ifd *ifd, TIFF7Ifd *sub);
IMGFORGE_API int TIFF7AddNewSubIfd(TIFF7Ifd *ifd, TIFF7Ifd **sub);
IMGFORGE_API int TIFF7LinkHintsIfd(TIFF7Ifd *ifd, TIFF7Ifd *hints);
/* Rewrites in the file the value field of entry 403 of a GP IFD read from it. */
IMGFORGE_API int TIFF7UpdateGPIFD(TIFF7File *file, TIFF7GPIfd *gp);
/* Sets the total of PageNumber in every page IFD (and SubIFD head) of the chain that has
 * one, in memory and in the file. */
IMGFORGE_API int TIFF7UpdateNumOfPages(TIFF7File *file, uint16_t total);
/* Rewrites one entry of an IFD already in the file (count and value, or its data). */
IMGFORGE_API int TIFF7RewriteEntry(TIFF7File *file, TIFF7Ifd *ifd, uint16_t tag);

/* ---- Writing ---- */

/* Writes the IFD at the 4-aligned end of the file, its value data after it, patches its
 * own offset into its patch location and reserves slots for its SubIFD and hints heads. */
IMGFORGE_API int TIFF7WriteIfd(TIFF7File *file, TIFF7Ifd *ifd);
IMGFORGE_API int TIFF7WriteGPIFD(TIFF7File *file, TIFF7GPIfd *gp);
IMGFORGE_API int TIFF7WriteSharedTable(TIFF7File *file, TIFF7GPIfd *gp);
IMGFORGE_API int TIFF7WriteIfdList(TIFF7File *file, TIFF7Ifd *chain);
IMGFORGE_API int TIFF7WriteIfdAndChildren(TIFF7File *file, TIFF7Ifd *ifd);
IMGFORGE_API int TIFF7WriteAllIfd(TIFF7File *file);
/* Writes length bytes and zero bytes up to a multiple of 4 (of length + extra). */
IMGFORGE_API int TIFF7WriteBytes(TIFF7File *file, const void *data, uint32_t length);
IMGFORGE_API int TIFF7WriteBytes2(TIFF7File *file, const void *data, uint32_t length, uint32_t extra);

IMGFORGE_API TIFF7StripWriter *TIFF7StartWriteStripData(TIFF7File *file, TIFF7Ifd *ifd);
/* Strip count and row counts known in advance: the entries are reserved at their final
 * sizes so that the IFD can be written before its strips. */
IMGFORGE_API TIFF7StripWriter *TIFF7StartWriteStripDataMRC(TIFF7File *file, TIFF7Ifd *ifd, uint32_t count,
                                                           const uint32_t *rowCounts);
/* Writes one strip at the current position (the caller is at the end of the file). */
IMGFORGE_API int TIFF7WriteNextStripData(TIFF7StripWriter *writer, const void *data, uint32_t length,
                                         uint32_t rows);
/* Sets StripOffsets, StripByteCounts and RowsPerStrip or StripRowCounts, rewrites them in
 * the file when the IFD is there, and frees the writer. */
IMGFORGE_API int TIFF7EndWriteStripData(TIFF7StripWriter *writer);
IMGFORGE_API TIFF7TileWriter *TIFF7StartWriteTileData(TIFF7File *file, TIFF7Ifd *ifd, uint32_t width,
                                                      uint32_t length, uint32_t tileWidth, uint32_t tileLength);
/* -1 when all tiles are written. */
IMGFORGE_API int TIFF7WriteNextTileData(TIFF7TileWriter *writer, const void *data, uint32_t length);
IMGFORGE_API int TIFF7EndWriteTileData(TIFF7TileWriter *writer);

/* ---- Reading strips and tiles ---- */

/* Null when the strip tags are missing, disagree or name data outside the file. */
IMGFORGE_API TIFF7StripReader *TIFF7StartReadStripData(TIFF7File *file, TIFF7Ifd *ifd, int withHeaders);
/* Reads the next strip: into *buffer when it is not null (capacity bytes; a larger strip
 * fails), else into the reader's buffer, whose address *buffer receives. *bytes and *rows
 * receive its size and row count. 0; -1 when all strips are read or reading failed. */
IMGFORGE_API int TIFF7ReadNextStripData(TIFF7StripReader *reader, uint8_t **buffer, uint32_t capacity,
                                        uint32_t *bytes, uint32_t *rows);
IMGFORGE_API int TIFF7EndReadStripData(TIFF7StripReader *reader);
IMGFORGE_API TIFF7TileReader *TIFF7StartReadTileData(TIFF7File *file, TIFF7Ifd *ifd, uint32_t imageWidth,
                                                     uint32_t imageLength);
/* The next tile into the reader's buffer; -1 when none is left or its byte count is 0. */
IMGFORGE_API int TIFF7ReadNextTileData(TIFF7TileReader *reader, uint8_t **buffer, uint32_t *bytes);
IMGFORGE_API int TIFF7EndReadTileData(TIFF7TileReader *reader);
/* across x down, or 0 when a tile size is 0, or smaller than the image and not a multiple
 * of 16. */
IMGFORGE_API uint32_t TIFF7CalculateTileTotal(uint32_t width, uint32_t length, uint32_t tileWidth,
                                              uint32_t tileLength, uint32_t *across, uint32_t *down);

/* ---- Destroying ---- */

/* Frees the entries, every SubIFD chain, the hints chain and the IFD; not its next IFD
 * nor its GP IFD. */
IMGFORGE_API void TIFF7DestroyIfd(TIFF7Ifd *ifd);
IMGFORGE_API void TIFF7DestroyAllIfds(TIFF7Ifd *chain);
IMGFORGE_API void TIFF7DestroyGPIfd(TIFF7GPIfd *gp);

/* ---- Diagnostics ---- */

/* To the standard error stream when TIFF_DEBUG or DUVEDOD_DEBUG is set (decided on the
 * first call). Returns 0. */
IMGFORGE_API int TIFF7Debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* To the standard error stream, always. Returns -1. */
IMGFORGE_API int TIFF7Error(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* One debug line for an entry (tag, type, count, values). */
IMGFORGE_API void TIFF7DumpData(TIFF7File *file, const TIFF7IfdEntry *entry);

#ifdef __cplusplus
}
#endif

#endif
