/* The engine's compressed-domain JPEG toolkit: a small baseline JPEG library of its own,
 * separate from libjpeg.
 *
 * It parses a baseline (SOF0, 8-bit, Huffman, one interleaved scan of all components)
 * header, decodes the entropy-coded data into quantised coefficient blocks and codes blocks
 * back, so that its tools can rotate, crop, merge, requantise, embed data in and otherwise
 * rewrite JPEG files without an inverse and forward transform. Files go through C standard
 * I/O streams (the input must be seekable for the tools that read a scan twice);
 * quantisation-table texts go through engine byte streams.
 *
 * Blocks are 64 signed 16-bit coefficients in zigzag order (ITU-T T.81 figure A.6); entry 0
 * is the DC difference against the previous block of the same component.
 *
 * Errors: every function that can fail returns a failure result (-1 unless said); its
 * message is printed on the standard error stream and kept in the state's message field,
 * and the state's failed flag is set. Nothing here ends the process.
 *
 * A state is large (it holds its decoder tables); allocate it zeroed on the heap
 * (calloc), set its streams and tool parameters, and free it with JPLIB_free_state. */
#ifndef QENG_JPEGTK_H
#define QENG_JPEGTK_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "imgforge_api.h"
#include "qeng_io.h"

#ifdef __cplusplus
extern "C" {
#endif

#define JP_MAX_COMPONENTS 4
#define JP_MAX_MCU_BLOCKS 10

/* A bit stream over a C file. Output streams use only file, nbits and bits. */
typedef struct JPBitStream {
    FILE *file;
    int lookahead;  /* the byte read after an 0xFF (0 for stuffing, else a marker code) */
    int nbits;      /* bits held */
    uint64_t bits;  /* the bits held, right-aligned (bits above nbits are stale) */
    int marker;     /* block decoder: marker code met in the scan data, 0 when none */
    int phantom;    /* block decoder: zero bits fed past the end of the scan data */
} JPBitStream;

/* Table indices of the decoder and frequency arrays. */
#define JP_TBL_DC_LUM 0
#define JP_TBL_DC_CHR 1
#define JP_TBL_AC_LUM 2
#define JP_TBL_AC_CHR 3

typedef struct JPState {
    FILE *infile, *outfile;
    /* frame */
    int components, lines, samples, precision, restart_interval;
    /* components when every MCU holds one block per component; 0 for 3 components in
     * 6-block MCUs with a JFIF or G3FAX marker; -1 otherwise */
    int layout;
    int jfif, g3fax;
    int mcus;
    int hsamp[JP_MAX_COMPONENTS], vsamp[JP_MAX_COMPONENTS];
    int mcu_rows, mcu_cols, mcu_width, mcu_height, mcu_blocks, mcu_coefs;
    /* per MCU block: component, table number, DC and AC selector (0 lum, 1 chrom) */
    int block_comp[JP_MAX_MCU_BLOCKS], block_qt[JP_MAX_MCU_BLOCKS];
    int block_dc[JP_MAX_MCU_BLOCKS], block_ac[JP_MAX_MCU_BLOCKS];
    /* quantisation tables in zigzag order: after the header entry i is component i's;
     * qtables_read holds them as read (for requantisation) */
    uint8_t qtables[4][64];
    uint8_t qtables_read[4][64];
    int qtable_count;
    int comp_qt[JP_MAX_COMPONENTS];
    /* Huffman table specifications */
    uint8_t ac_lum_bits[16], ac_lum_val[256], dc_lum_bits[16], dc_lum_val[16];
    uint8_t ac_chr_bits[16], ac_chr_val[256], dc_chr_bits[16], dc_chr_val[16];
    int comp_dc[JP_MAX_COMPONENTS], comp_ac[JP_MAX_COMPONENTS];
    int dnl;
    /* kept markers, whole (FF xx, length, data); owned, freed by JPLIB_free_state */
    uint8_t *com_markers;
    int com_length;
    uint8_t *app_markers;
    int app_length;
    int block_size, block_coefs;
    /* tool parameters (borrowed texts) */
    const char *lum_qtable, *chr_qtable;
    int flip_h, flip_v, transpose, drop_col, drop_row, requantize;
    float qscale;
    float threshold;
    unsigned window; /* decoder: the next 16 bits of the scan */
    /* entropy tables: [0] luminance, [1] chrominance */
    uint16_t dc_code[2][16];
    uint8_t dc_len[2][16];
    uint16_t ac_code[2][256];
    uint8_t ac_len[2][256];
    uint8_t dec_sym[4][65536]; /* JP_TBL_*: symbol of the code prefixing each 16 bits */
    uint8_t dec_len[4][65536]; /* its length; 0 where no code prefixes them */
    uint16_t dec_fast[4][1024]; /* codes of up to 10 bits by their next 10 bits:
                                 * length << 8 | symbol, 0 for longer codes */
    int ac_cost[2][64][16];
    uint8_t size_cat[4096];
    int freq_ac_lum[257], freq_dc_lum[17], freq_ac_chr[257], freq_dc_chr[17];
    /* header-reading flags */
    int seen_scan, seen_frame, seen_dqt, huff_complete, seen_app, seen_com;
    int have_dc_lum, have_dc_chr, have_ac_lum, have_ac_chr;
    int qt_defined[4];
    /* frame-marker data and scan component list */
    int frame_id[JP_MAX_COMPONENTS], frame_hv[JP_MAX_COMPONENTS], frame_tq[JP_MAX_COMPONENTS];
    int scan_id[JP_MAX_COMPONENTS], scan_td[JP_MAX_COMPONENTS], scan_ta[JP_MAX_COMPONENTS];
    JPBitStream out, in;
    long scan_start; /* input file position of the first scan byte */
    int failed;
    char message[256]; /* the last error's text */
} JPState;

/* Optional parameters of JP_HVSqtable; each replaces its default only when non-zero. */
typedef struct JP_HVSparams {
    float near_distance, far_distance;
    float low_knee, high_knee;
    float level_q100, level_high_knee, level_low_knee, level_q0;
    float offset, gain;
    float density, size;
} JP_HVSparams;

/* --- Byte and bit I/O ---------------------------------------------------------------
 * IO_outbyte writes one byte; IO_inbyte reads one (-1 at the end of the file).
 * IO_outbyte_jpeg writes one byte and a 0x00 after an 0xFF. IO_inbyte_jpeg reads one byte;
 * after an 0xFF the next byte goes into the stream's look-ahead; the end of the file reads
 * as 0. IO_initoutbits, IO_initinbits and IO_flushinbitbuffer empty the bit buffer.
 * IO_outbit(s)[_jpeg] append the n (0-24) low bits of value, most significant first, each
 * full byte written (the _jpeg forms stuff 0x00 after 0xFF). IO_inbit(s)[_jpeg] read the
 * next n (0-24) bits; the _jpeg forms skip the byte after an 0xFF and read the end of the
 * file as 0 bits (plain forms read it as 1 bits). IO_flushoutbitbuffer pads a partial byte
 * with 0 bits, writes it without stuffing and empties the buffer. */
IMGFORGE_API void IO_outbyte(int byte, JPBitStream *stream);
IMGFORGE_API int IO_inbyte(JPBitStream *stream);
IMGFORGE_API void IO_outbyte_jpeg(int byte, JPBitStream *stream);
IMGFORGE_API int IO_inbyte_jpeg(JPBitStream *stream);
IMGFORGE_API void IO_initoutbits(JPBitStream *stream);
IMGFORGE_API void IO_initinbits(JPBitStream *stream);
IMGFORGE_API void IO_flushinbitbuffer(JPBitStream *stream);
IMGFORGE_API void IO_outbit_jpeg(int bit, JPBitStream *stream);
IMGFORGE_API void IO_outbit(int bit, JPBitStream *stream);
IMGFORGE_API void IO_outbits_jpeg(uint32_t value, int n, JPBitStream *stream);
IMGFORGE_API void IO_outbits(uint32_t value, int n, JPBitStream *stream);
IMGFORGE_API int IO_inbit_jpeg(JPBitStream *stream);
IMGFORGE_API int IO_inbit(JPBitStream *stream);
IMGFORGE_API uint32_t IO_inbits_jpeg(int n, JPBitStream *stream);
IMGFORGE_API uint32_t IO_inbits(int n, JPBitStream *stream);
IMGFORGE_API void IO_flushoutbitbuffer(JPBitStream *stream);

/* --- Support ------------------------------------------------------------------------ */

/* Prints a message on the standard error stream. */
IMGFORGE_API void JPLIB_message(const char *format, ...);
/* Prints an error on the standard error stream and, when state is given, keeps its text
 * in state->message and sets state->failed. Always returns -1. */
IMGFORGE_API int JPLIB_error(JPState *state, const char *format, ...);
/* Zero-filled allocation of count x size bytes (engine allocator; free with
 * qeng_internal_free); null with "Not enough memory\n" printed on failure or overflow. */
IMGFORGE_API void *JPLIB_alloc(size_t count, size_t size);
/* Clears the four table-presence flags. */
IMGFORGE_API void JPLIB_init_variables(JPState *state);
/* Frees the kept marker bytes of a state (not the state, not its files). Accepts null. */
IMGFORGE_API void JPLIB_free_state(JPState *state);
/* Reads a quantisation-table text: everything up to the first '*' is skipped (with no
 * '*' the whole text counts); numbers are runs of digits, at most 64 taken in natural
 * order, each 1-255; with fewer the last repeats (a message says so).
 *   stream  in   the text (seekable); table  out  64 entries in zigzag order
 * Returns 0, or -1 for a null argument, a failed seek, a number longer than 30 digits or
 * outside 1-255, or a text with no number (the table is then left unchanged). */
IMGFORGE_API int JPLIB_read_qtable(QEngIO *stream, uint8_t *table);
/* Writes the 64 entries of a zigzag-order table in natural order, each as "%d ".
 * Returns 0, or -1 for a null argument or a failed write. */
IMGFORGE_API int JPLIB_write_qtable(QEngIO *stream, const uint8_t *table);

/* --- Header -------------------------------------------------------------------------
 * JP_readheader reads state->infile up to and including the scan header and lays out the
 * MCU. It refuses non-baseline files, more than 4 components, sampling factors outside
 * 1-4, scan components not in the frame, tables used but never defined, Huffman tables
 * that break the Kraft inequality or hold non-baseline symbols, and files that end before
 * the scan header. Returns 0 or -1.
 * JP_writeheader writes SOI, the kept APPn and COM markers, SOF0, DHT, DQT, DRI (for a
 * non-zero restart interval) and SOS to state->outfile. Returns 0, or -1 when a write
 * fails or the state's counts are out of range.
 * JP_printinfo prints the header summary on the standard error stream. */
IMGFORGE_API int JP_readheader(JPState *state);
IMGFORGE_API int JP_writeheader(JPState *state);
IMGFORGE_API void JP_printinfo(JPState *state);

/* --- Block coding -------------------------------------------------------------------
 * JP_set_huff_tbls: direction 1 builds the encoder tables (codes, the size-category and
 * the AC bit-cost tables), 0 the decoder tables, then empties the input bit buffer and
 * reads the first 16 bits. Chrominance tables only when some MCU block uses them. The
 * allocate flag is accepted for compatibility (tables live in the state). Returns 0, or
 * -1 for another direction or invalid table specifications.
 * The coders return the block's bits, or -1 when a value is outside baseline range
 * (AC magnitude above 1023, DC difference above 2047) or its symbol has no code.
 * JP_decode_block returns the bits read, or -1 for an invalid code, a run past
 * coefficient 63, or a read past the end of the scan data. */
IMGFORGE_API int JP_set_huff_tbls(int direction, JPState *state, int allocate);
IMGFORGE_API int JP_encode_block(const int16_t *block, int dc_sel, int ac_sel, JPState *state);
IMGFORGE_API int JP_encode_DC(const int16_t *block, int dc_sel, JPState *state);
IMGFORGE_API int JP_encode_AC(const int16_t *block, int ac_sel, JPState *state);
IMGFORGE_API int JP_decode_block(int16_t *block, int dc_sel, int ac_sel, JPState *state);
/* Codes a block while dropping AC coefficients whose bit saving per unit of distortion
 * (|c| x step) exceeds threshold. qtable: zigzag order. */
IMGFORGE_API int JP_encode_block_threshold(const int16_t *block, int dc_sel, int ac_sel,
                                           const uint8_t *qtable, float threshold,
                                           JPState *state);
/* As above with the distortion (2u - qc) x w x qc (0 counts as 1); unquantised and
 * weights: 64 values in zigzag order. */
IMGFORGE_API int JP_encode_adaptive_thresholding(const int16_t *block, int dc_sel, int ac_sel,
                                                 const uint8_t *qtable,
                                                 const float *unquantised, float threshold,
                                                 const float *weights, JPState *state);
/* Counts the symbols of the whole input scan with the current decoder tables, replaces
 * the state's Huffman specifications by optimal ones (ITU-T T.81 K.2, every symbol
 * coded), rebuilds the encoder tables and rewinds the input to the first scan byte (the
 * decoder tables stay those of the input). Returns 0 or -1. */
IMGFORGE_API int JP_design_opt_huff_tables(JPState *state);

/* --- Tools ----------------------------------------------------------------------------
 * All return 0 or -1 (with a message). */

/* Designs a quantisation table from a visual model.
 *   result  out 64 entries 1-255 in natural order
 *   quality 0-100 (clamped); aspect  pixel aspect; chrominance  0 luminance, 1 chroma
 *   params  optional overrides */
IMGFORGE_API void JP_HVSqtable(int *result, int quality, float aspect, int chrominance,
                               const JP_HVSparams *params);
/* Replaces the tables from state->lum_qtable / chr_qtable (a table text when its leading
 * integer is 1-255, else a file name) and scales them by state->qscale when non-zero;
 * components left with equal tables share one table number. */
IMGFORGE_API int JP_change_qtables(JPState *state);
/* Re-codes every MCU of state->infile (header read, decoder set up) to state->outfile
 * with the state's encoder tables (the caller has written the header with them),
 * requantising from qtables_read to qtables when state->requantize, and with the
 * thresholded coder when state->threshold is non-zero. Restart markers are read and
 * written at state->restart_interval. The last byte is padded; the caller writes EOI.
 * The tables must hold a code for every symbol the re-coded blocks use. */
IMGFORGE_API int JP_recompress(JPState *state);
/* Pastes the overlay into the base at the given fractions (0-1) of its MCU rows/columns. */
IMGFORGE_API int merge_jpeg_data(double row_fraction, double col_fraction, FILE *base,
                                 FILE *overlay, FILE *output);
/* Keeps the rectangle of whole MCUs between the fractions (0-1, top < bottom, left <
 * right); a rectangle reaching the right or bottom edge keeps the source's lines and
 * samples there. */
IMGFORGE_API int crop_jpeg_data(double top, double bottom, double left, double right,
                                FILE *input, FILE *output);
/* Writes the input (header read, decoder set up) to state->outfile mirrored and/or
 * transposed by the state's flip_v, flip_h and transpose flags (in that order), leaving
 * out the last MCU column / row with drop_col / drop_row: the whole file, its header with
 * the kept and swapped dimensions and transposed tables, and EOI. Refuses images other
 * than one block per component or JFIF/G3FAX 2x2 MCUs. */
IMGFORGE_API int JP_rotate(JPState *state);
/* Writes the coding-cost map of state->infile (header read, decoder set up) to
 * state->outfile as an engine raster, one 8-bit pixel per block; for grey images with one
 * block per MCU and 3-component JFIF/G3FAX images in 2x2 MCUs (colour: with chrominance
 * planes). */
IMGFORGE_API int JP_write_ecm(JPState *state, int colour);
/* Prints every block's coefficients of state->infile (header read, decoder set up) to
 * state->outfile. */
IMGFORGE_API int JP_print_blocks(JPState *state);
/* Rewrites the markers of a JPEG file; restart_interval >= 0 re-codes the scan with that
 * interval, below 0 copies it. COM and APPn files are file names. */
IMGFORGE_API int modify_jpeg_header(int drop_app, int drop_com, int add_jfif, int add_g3fax,
                                    int com_count, const char *const *com_files,
                                    int app_count, const int *app_numbers,
                                    const char *const *app_files, int restart_interval,
                                    FILE *input, FILE *output);
/* kind 1 embeds the payload file, 2 extracts to the result file, 3 writes the capacity
 * text to the result file. threshold: at least 1. */
IMGFORGE_API int process_embedding(int kind, int threshold, FILE *payload, FILE *result,
                                   FILE *input, FILE *output);
/* Accumulates the capacity statistics of one block (absolute DC in block[0]). sums: 3. */
IMGFORGE_API void get_CRCdata(const int16_t *block, int *sums, int threshold, int *count);

/* The signature that marks data embedded by process_embedding. */
#define JP_EMBED_SIGNATURE 0x5145

#ifdef __cplusplus
}
#endif

#endif
