/* Structuring elements of the bit-level image library: the element record, its cells and
 * centre, derived elements (filled, reflected, split), conversion to and from rasters, the
 * shape classes, the offset-list form used by the grey-level morphology, and the builders
 * of the predefined patterns.
 *
 * An element is a width x height rectangle of 16-bit cells: 0 outside the element, 1 hit,
 * 2 miss; one cell is the centre (origin). Elements, their rows and offset lists come from
 * allocator set 0 of the state. Every routine returns an IPErrorCode (0 for success) and
 * reports each failure through ipwReportError before returning it. Outputs are addresses
 * of pointers; a routine that makes nothing leaves the caller's pointer as it was. */
#ifndef CONVPIPE_STREL_H
#define CONVPIPE_STREL_H

#include <stddef.h>
#include <stdint.h>

#include "ipwstate.h"
#include "pixr.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Predefined number of every element made by a caller. */
#define STREL_USER 75

/* Cell values. */
enum StrelCellValues { STREL_CELL_NONE = 0, STREL_CELL_HIT = 1, STREL_CELL_MISS = 2 };

/* Shape codes of strelGetShape (there is no 5). */
enum StrelShapes {
    STREL_ROW = 1,         /* one row, every cell 1 (also a 1 x 1 hit) */
    STREL_COLUMN = 2,      /* one column of height above 1, every cell 1 */
    STREL_SPARSE_LINE = 3, /* one row or column with a cell other than 1 */
    STREL_SOLID_RECT = 4,  /* two rows and two columns at least, every cell 1 */
    STREL_GENERAL = 6      /* two rows and two columns at least, some cell other than 1 */
};

#define STREL_KERNEL_SLOTS 4

/* The kernel slots and info words of an element. The morphology keeps a kernel record of
 * the element (ipmorph.h) in each slot it builds; the wide slots stay empty. */
enum StrelKernelSlots {
    STREL_DILATE_CODE = 0,
    STREL_ERODE_CODE = 1,
    STREL_DILATE_CODE_WIDE = 2,
    STREL_ERODE_CODE_WIDE = 3
};
enum StrelKernelInfo { STREL_CODE_INFO = 0, STREL_CODE_INFO_WIDE = 1 };

typedef struct Strel {
    int32_t width;
    int32_t height;
    int32_t centerColumn;
    int32_t centerRow;
    int32_t predefinedNumber;       /* 1..74 for an element of the manager, else 75 */
    uint16_t **rows;                /* height rows of width cells; row 0 at the top */
    void *kernels[STREL_KERNEL_SLOTS]; /* kernel blocks (strelAllocCode), or null */
    int32_t generationFlag;         /* 1 when made; cleared when a generator declines the
                                       element, so no kernel is asked for again */
    int32_t kernelResult[2];        /* info words the generators write (StrelKernelInfo) */
} Strel;

/* One offset from the centre. */
typedef struct StrelOffset {
    int16_t x;
    int16_t y;
} StrelOffset;

/* The members of the element whose neighbour in one direction is not a member. */
typedef struct StrelOffsetList {
    int32_t count;
    StrelOffset *offsets;
} StrelOffsetList;

/* Directions of the boundary lists: counter-clockwise from east, y growing downward. */
enum StrelDirections {
    STREL_EAST = 0, STREL_NORTH_EAST = 1, STREL_NORTH = 2, STREL_NORTH_WEST = 3,
    STREL_WEST = 4, STREL_SOUTH_WEST = 5, STREL_SOUTH = 6, STREL_SOUTH_EAST = 7
};

/* Offset-list form of an element. hits holds hitCount offsets in raster order; boundary
 * points to eight lists whose offsets lie in one buffer, list 0 first, each list directly
 * after the previous one. The extents are set only when hitCount > 0. */
typedef struct StrelOffsets {
    int32_t hitCount;
    int16_t minX, minY, maxX, maxY;
    StrelOffset *hits;
    StrelOffsetList *boundary;
} StrelOffsets;

/* ---- Elements ---- */

/* Makes an empty element: every cell 0, centre (0, 0), predefined number 75, no kernels,
 * generation flag 1, stored at *out without looking at what *out held.
 * Returns 118 for a null state or out; 2 when a size is <= 0 or the cells would pass the
 * allocation cap; 1 when memory runs out (nothing stays allocated, *out is set null). */
IPErrorCode strelCreate(IPWState *state, int32_t width, int32_t height, Strel **out);

/* Allocates an array of height row pointers, each to width zeroed cells, into *rows
 * (owned by the caller; freed with the element that takes it). Returns 118 for a null
 * state or rows; 2 for a size <= 0 or too large; 1 when memory runs out (rows made so far
 * are freed, *rows is left unchanged). */
IPErrorCode strelAllocRows(IPWState *state, int32_t width, int32_t height, uint16_t ***rows);

/* Frees the element at *element (rows, kernels, record) and sets *element to null. A
 * null address or a null element is success. */
IPErrorCode strelDestroy(IPWState *state, Strel **element);

/* Releases the element's kernel blocks and clears the slots. 118 for a null element. */
IPErrorCode strelFreeCode(IPWState *state, Strel *element);

/* A block of `size` zero bytes for a kernel slot, in pages of its own that can be read and
 * written but not executed (kernel records are data); the element releases it
 * (strelReleaseCode). Returns the block, or null when it cannot be mapped or size is 0. */
void *strelAllocCode(size_t size);

/* Makes a written block of strelAllocCode read-execute and no longer writable, for native
 * code: pages are never writable and executable at once. Returns 0; 2 for a null block;
 * 1 when the protection cannot be changed (the block stays read-write). */
IPErrorCode strelSealCode(void *block);

/* Releases a block of strelAllocCode whole; null is accepted. */
void strelReleaseCode(void *block);

/* Reads cell (column, row) into *value. 118 for a null element or value; 100 when the
 * column lies outside 0..width-1 or the row outside 0..height-1. */
IPErrorCode strelGetElement(IPWState *state, int32_t column, int32_t row, const Strel *element,
                            int32_t *value);

/* Writes cell (column, row) and releases the element's kernels. 118 for a null element;
 * 100 as strelGetElement; 2 when value is not 0, 1 or 2 (the cell is unchanged). */
IPErrorCode strelSetElement(IPWState *state, int32_t column, int32_t row, int32_t value,
                            Strel *element);

/* Reads the centre. 118 when the element or either output is null. */
IPErrorCode strelGetCenter(IPWState *state, const Strel *element, int32_t *column,
                           int32_t *row);

/* Moves the centre and releases the kernels. 118 for a null element; 100 when the centre
 * would lie outside the element (nothing changes). */
IPErrorCode strelSetCenter(IPWState *state, int32_t column, int32_t row, Strel *element);

/* A new element, every cell 1, with the given centre (taken as given), into *out (owned
 * by the caller). 2 when *out already holds an element, a size is <= 0 or out is null;
 * 1 when memory runs out. */
IPErrorCode strelCreateFilled(IPWState *state, int32_t width, int32_t height,
                              int32_t centerColumn, int32_t centerRow, Strel **out);

/* The element rotated by 180 degrees into *out: cell (x, y) is the source's cell
 * (width-1-x, height-1-y), centre (width-1-cx, height-1-cy), predefined number 75.
 * 2 for a null element, a null out or a non-empty *out; 1 when memory runs out. */
IPErrorCode strelCreateReflected(IPWState *state, const Strel *element, Strel **out);

/* The largest distance from the centre to an edge cell along a row or column:
 * max(|cx|, |width-1-cx|, |cy|, |height-1-cy|). 2 for a null element or distance. */
IPErrorCode strelGetMaxReach(IPWState *state, const Strel *element, int32_t *distance);

/* An 8-bit single-channel raster with a 32-pixel frame, pixel (x, y) = cell (x, y), into
 * *out (owned by the caller; pixrDestroy). 2 for a null element, a null out or a
 * non-empty *out; the raster's creation failures as they come. */
IPErrorCode strelToPixr(IPWState *state, const Strel *element, Pixr **out);

/* A new element of the raster's size with the given centre, cell (x, y) = pixel (x, y),
 * into *out (owned by the caller). The raster must be single-channel, depth 1, 2, 4 or 8,
 * with a 32-pixel frame and byte order 0 (pixrValidate's codes). 2 for a null raster or
 * out or a non-empty *out; 100 when the centre lies outside the raster; 1 when memory
 * runs out. Nothing is kept on failure. */
IPErrorCode strelFromPixr(IPWState *state, Pixr *pixr, int32_t centerColumn, int32_t centerRow,
                          Strel **out);

/* The shape code (StrelShapes) into *shape. 2 for a null element or shape. */
IPErrorCode strelGetShape(IPWState *state, const Strel *element, int32_t *shape);

/* Splits a solid rectangle into a row element (width x 1, centre (cx, 0)) and a column
 * element (1 x height, centre (0, cy)), both owned by the caller. 2 for a null element,
 * null outputs or non-empty outputs; 4002 unless the shape is STREL_SOLID_RECT; 1 when
 * memory runs out (neither output is made). */
IPErrorCode strelSplitRect(IPWState *state, const Strel *element, Strel **rowElement,
                           Strel **columnElement);

/* ---- Offset-list form ---- */

/* Allocates an offset form for hitCount hits and the eight boundary counts (uncleared
 * offsets; the counts are stored) into *out (owned by the caller; strelgDestroy).
 * 2 for a null out or counts, a non-empty *out, or a negative or too large count;
 * 1 when memory runs out (nothing stays allocated). */
IPErrorCode strelgCreate(IPWState *state, int32_t hitCount, const int32_t boundaryCounts[8],
                         StrelOffsets **out);

/* Frees the offset form at *offsets and sets *offsets to null. 2 for a null address;
 * a null *offsets is success. */
IPErrorCode strelgDestroy(IPWState *state, StrelOffsets **offsets);

/* Copies counts, extents and every list into the destination's own lists. 2 when either
 * is null; 11 when the destination was made for other counts (nothing is copied). */
IPErrorCode strelgCopy(IPWState *state, const StrelOffsets *source, StrelOffsets *destination);

/* Reflects the offset form in place: every offset negated, extents swapped and negated,
 * boundary lists k and k+4 exchanged. 2 for null; 11 when lists k and k+4 differ in
 * length (which no element's form does; nothing changes). */
IPErrorCode strelgReflect(IPWState *state, StrelOffsets *offsets);

/* The offset form of the nonzero pixels of a 1-bit single-channel raster with a 32-pixel
 * frame and byte order 0 (pixrValidate's codes), offsets relative to (centerColumn,
 * centerRow), into *out (owned by the caller). 2 for a null out or a non-empty *out, or
 * when an offset would not fit 16 bits; 1 when memory runs out. */
IPErrorCode strelgFromPixr(IPWState *state, Pixr *pixr, int32_t centerColumn,
                           int32_t centerRow, StrelOffsets **out);

/* The offset form of the element's hits (cells of value 1) around its centre, made by
 * rendering the hits into a temporary 1-bit raster for strelgFromPixr; misses and empty
 * cells are not members. 2 for a null element; otherwise as strelgFromPixr. */
IPErrorCode strelgFromStrel(IPWState *state, const Strel *element, StrelOffsets **out);

/* ---- Builders of the predefined patterns ---- */

/* A solid element (every cell 1) centred at ((width-1)/2, (height-1)/2) into *out.
 * 2 when *out already holds an element or a size is <= 0; 1 when memory runs out. */
IPErrorCode strelCreateBrick(IPWState *state, int32_t width, int32_t height, Strel **out);

/* A 5 x (2n+1) element centred at (2, n): hits at columns 0, 2 and 4 of row n, misses at
 * columns 0, 2 and 4 of rows 0 and 2n (for n = 0 the single row holds the hits).
 * 2 when *out already holds an element or n < 0; 1 when memory runs out. */
IPErrorCode strelCreateTallBar(IPWState *state, int32_t n, Strel **out);

/* The transposed pattern, (2n+1) x 5 centred at (n, 2): in rows 0, 2 and 4 a hit at
 * column n and misses at columns 0 and 2n. Codes as strelCreateTallBar. */
IPErrorCode strelCreateWideBar(IPWState *state, int32_t n, Strel **out);

/* Builds predefined element `number` (1..74) into *out, an empty pointer; the predefined
 * number is left at 75 (the manager sets it). 2 for a number outside 1..74 (nothing
 * built); the creation failures as they come. Used by strelGetPredefined. */
IPErrorCode strelBuildPredefined(IPWState *state, int32_t number, Strel **out);

#ifdef __cplusplus
}
#endif

#endif /* CONVPIPE_STREL_H */
