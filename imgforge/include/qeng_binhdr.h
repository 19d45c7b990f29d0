/* Binary header buffers: a header structure in one flat buffer that carries its own byte
 * order, so that it can be written on one machine and read on another.
 *
 * Layout (32-bit words in the order the letter at offset 3 names; counts unsigned):
 *   0 "QBH"   3 'L' little- or 'B' big-endian   4 type   8 dimCount (at most 10)
 *   12 dims, ten words (those past dimCount zero)   52 88 reserved zero bytes
 *   140 image parts   144 mask parts   148 extra parts (together at most 32)
 *   152 bits per sample, 32 words   280 bytes per line, 32 words (past the parts zero)
 *   408 compression   412 interleave   416 photometry   420 alignment
 *   424 minimum chunk   428 preferred chunk   432 R   436 R bytes of rest records
 * The rest records hold the structure's rest: per top-level section a record of a length
 * word (the bytes after it), the padded name, and per field of the section a record of a
 * length word, the padded name, and per value line a length word n and the n bytes padded.
 * A name or value of n bytes is padded with zeros to (n rounded down to a multiple of 4)
 * + 4 bytes, so at least one zero byte follows it. */
#ifndef QENG_BINHDR_H
#define QENG_BINHDR_H

#include "imgforge_api.h"
#include "qeng_hdrmgr.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QENG_BINHDR_FIXED_BYTES 436
#define QENG_BINHDR_MAX_PARTS 32

/* Stores a header structure in a binary header buffer.
 *   structure  in      the header; not changed
 *   buffer     in/out  null: only *size is set (a size query); *buffer null: a new buffer
 *                      of *size bytes from the engine allocator is stored there, which the
 *                      caller frees with qeng_internal_free; otherwise the caller's buffer,
 *                      which must hold *size bytes (as a size query gives them)
 *   size       out     436 plus the bytes of the rest records, counting every top-level
 *                      entry and child of rest as if it were a section, field and value.
 *                      Entries that are not sections, and children of a section that are
 *                      not fields, are not written: R is then smaller and the tail zero
 * The words are written big-endian with the letter 'B' when byteOrder is 1, else
 * little-endian with 'L'.
 * Returns 1 when written (or sized); 0 for a null structure or size, a dimCount above 10,
 * more than 32 parts, a size above 2^31 - 1, or a failed allocation (*buffer unchanged). */
IMGFORGE_API int QEngBinHdrWriteBuf(const QEngHeaderStruct *structure, unsigned char **buffer,
                                    int *size);

/* Makes a generic header structure (QEngGenericHeader: copy and free methods, no manager
 * methods) from a binary header buffer.
 *   buffer     in   length bytes; not kept
 *   structure  out  the new structure, the caller's (free it with its free method); null
 *                   unless the result is 1
 * byteOrder is 1 for 'B', 0 for 'L'. A value line reads back as a quoted string when its
 * bytes hold any of "<>[]:" or a zero byte, else as a data block when a byte is below 0x20
 * or 0x80 and above, else as plain text.
 * Returns 1 with the structure; 2 when length is below 436 or below 436 + R (more bytes
 * are needed; nothing is made); -1 when the magic or the letter is wrong, dimCount is above
 * 10, the parts are more than 32, or a record does not fit its enclosing record or has a
 * name without a zero byte in it (nothing is left allocated); 0 for a null buffer or
 * structure reference, or when memory runs out. */
IMGFORGE_API int QEngBinHdrReadBuf(const unsigned char *buffer, int length,
                                   QEngHeaderStruct **structure);

#ifdef __cplusplus
}
#endif

#endif
