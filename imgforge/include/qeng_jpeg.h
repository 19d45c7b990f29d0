/* The engine's additions to the system JPEG library (IJG release-6 interface), and the
 * "jpeg" operation.
 *
 * The library stays as it is. The engine keeps its own colour-space and DCT codes, and
 * the fields it adds live in a record that begins with the library's own record, so a
 * j_compress_ptr or j_decompress_ptr of one of these records leads back to it. Writers
 * (the JPEG and TIFF writer operations) use the calls below in place of the library's
 * jpeg_set_defaults / jpeg_set_colorspace / jpeg_start_compress; readers call
 * QEngJpegCreateDecompress, QEngJpegDefaultColorspace after jpeg_read_header and
 * QEngJpegStartDecompress in place of jpeg_start_decompress. Everything else is the
 * library's own call.
 *
 * Errors: the library's error exit stays the caller's (the engine's operations jump
 * back only over library frames); QEngJpegStdError routes messages to QEngError. */
#ifndef QENG_JPEG_H
#define QENG_JPEG_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h> /* jpeglib.h needs FILE */

#include <jpeglib.h>

#include "imgforge_api.h"
#include "qeng_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Engine colour-space codes: the library's 0 to 5 and CIELAB (L*, a*, b*, coded without
 * colour conversion; the library sees it as JCS_UNKNOWN with three components). */
enum {
    QENG_JCS_UNKNOWN = 0,
    QENG_JCS_GRAYSCALE = 1,
    QENG_JCS_RGB = 2,
    QENG_JCS_YCbCr = 3,
    QENG_JCS_CMYK = 4,
    QENG_JCS_YCCK = 5,
    QENG_JCS_CIELAB = 6
};

/* Engine DCT codes. 1 to 3 are reduced forward transforms (4x4, 2x2 and DC-only
 * low-frequency coefficients); the inverse transform refuses them. */
enum {
    QENG_JDCT_ISLOW = 0,
    QENG_JDCT_INT4 = 1,
    QENG_JDCT_INT2 = 2,
    QENG_JDCT_INT1 = 3,
    QENG_JDCT_IFAST = 4,
    QENG_JDCT_FLOAT = 5
};

/* The compressor: the library's record, then the engine's fields (all zero after
 * QEngJpegCreateCompress). */
typedef struct QEngJpegCompress {
    struct jpeg_compress_struct lib;
    int32_t in_color_space;   /* engine code of the input samples */
    int32_t jpeg_color_space; /* engine code of the stream */
    int32_t dct_method;       /* engine DCT code */
    boolean write_G3FAX_marker;
    boolean write_ICC_marker;
    const JOCTET *icc_profile_data; /* the caller's */
    int32_t icc_profile_length;
    /* How many coefficients in zigzag order the DCT method can make non-zero: 64, or 26,
     * 6, 1 for the reduced methods (set when coding starts). */
    int32_t coef_limit;
    boolean write_Adobe_marker; /* taken over from the library so it follows the APPn ones */
} QEngJpegCompress;

/* The decompressor: the library's record, then the engine's fields (zero after
 * QEngJpegCreateDecompress; the Exif and ICC data come from the image-lifetime pool). */
typedef struct QEngJpegDecompress {
    struct jpeg_decompress_struct lib;
    int32_t jpeg_color_space; /* engine code, set by QEngJpegDefaultColorspace */
    int32_t out_color_space;  /* engine code asked for */
    int32_t dct_method;       /* engine DCT code: 0, 4 or 5 */
    boolean saw_G3FAX_marker, saw_Exif_marker, saw_ICC_marker;
    JOCTET *exif_data; /* the first Exif block, after its "Exif\0\0" */
    int32_t exif_length;
    int32_t icc_chunk_count; /* the count byte of the first ICC marker */
    JOCTET **icc_chunk_data; /* per chunk, null = free slot */
    int32_t *icc_chunk_length;
    uint8_t *icc_chunk_seq;
    int32_t smart_idct;       /* non-zero: the artifact-reduction filter runs */
    int32_t smart_iterations; /* its smoothing rounds */
    void *engine_private;     /* the engine's marker-reading progress (permanent pool) */
} QEngJpegDecompress;

/* jpeg_std_error with output_message routed to QEngError ("%s\n"). */
IMGFORGE_API struct jpeg_error_mgr *QEngJpegStdError(struct jpeg_error_mgr *err);

/* jpeg_create_compress and zeroed engine fields; err must be set on c->lib first. */
IMGFORGE_API void QEngJpegCreateCompress(QEngJpegCompress *c);
/* Sets c->lib's input colour space from the engine code in c->in_color_space (CIELAB:
 * JCS_UNKNOWN with 3 components, which must be in input_components), then
 * jpeg_set_defaults and the engine's default stream space; coef_limit 64. */
IMGFORGE_API void QEngJpegSetDefaults(QEngJpegCompress *c);
/* jpeg_set_colorspace with an engine code. CIELAB: components 1, 2, 3 sampled 2x2, 1x1,
 * 1x1, tables 0, 1, 1; JFIF and Adobe off, G3FAX on. CIELAB with another input space, or
 * another space with CIELAB input: "Unsupported color conversion request". */
IMGFORGE_API void QEngJpegSetColorspace(QEngJpegCompress *c, int code);
/* The engine DCT code for coding (0 to 5); another code stops with the library's
 * "Requested feature was omitted at compile time". */
IMGFORGE_API void QEngJpegSetDCT(QEngJpegCompress *c, int code);
/* jpeg_start_compress, then the G3FAX APP1 and ICC APP2 markers (as switched on) and the
 * Adobe marker after them, through jpeg_write_marker; the reduced forward transform of
 * the DCT code replaces the library's. The markers need an output that does not
 * suspend. */
IMGFORGE_API void QEngJpegStartCompress(QEngJpegCompress *c, boolean write_all_tables);

/* jpeg_create_decompress, zeroed engine fields, and the APP1 (G3FAX, Exif) and APP2 (ICC)
 * readers installed with jpeg_set_marker_processor. */
IMGFORGE_API void QEngJpegCreateDecompress(QEngJpegDecompress *d);
/* After jpeg_read_header: a 3-component image with a G3FAX marker and neither JFIF nor
 * Adobe marker is CIELAB (stream and output JCS_UNKNOWN, out_color_space RGB in engine
 * terms); otherwise the library's spaces in engine codes. */
IMGFORGE_API void QEngJpegDefaultColorspace(QEngJpegDecompress *d);
/* Maps d->dct_method (0, 4, 5; 1 to 3 or another code stop with "Requested feature was
 * omitted at compile time") and calls jpeg_start_decompress; with smart_idct the
 * artifact-reduction filter follows each full-size inverse transform of a single-scan
 * image (its thresholds and limits use the quantisation steps whatever the method). Its
 * result. */
IMGFORGE_API boolean QEngJpegStartDecompress(QEngJpegDecompress *d);
/* The kept ICC chunks joined in ascending sequence order, in a new buffer (free with
 * qeng_internal_free), when the chunks' sequence numbers are exactly 1..count; else null. */
IMGFORGE_API JOCTET *QEngJpegICCProfile(const QEngJpegDecompress *d, int32_t *length);

/* What libtiff's JPEG codec cannot take as pseudo-tags (65533 "JPEGVisualQuality", 65534
 * "JPEGSmoothing"): applied by the TIFF writer to the compressor of its own JPEG strips
 * after its quality is set. smoothing -1 leaves the smoothing factor; visual_quality -1
 * leaves the tables, else tables 0 and 1 become the visual-model tables for that quality,
 * scaled by jpeg_quality_scaling(quality) without forcing baseline. */
IMGFORGE_API void QEngJpegTiffTables(j_compress_ptr c, int visual_quality, int smoothing,
                                     int quality);

/* "jpeg": codes 8-bit pixel-interleaved images (grey, RGB, YCbCr, CMYK, CIELAB "faxlab")
 * into a JPEG stream without APPn markers, or with "decode:" back into lines. Options:
 * "dct:s" ("int", "int4", "int2", "int1", "fast", "float"), "quality:i", "baseline:",
 * "optimize:", "smoothing:i", "restartR:i", "restartB:i", "sample:#i" (h, v pairs per
 * component), "visual:i", "loadQ:#s", "saveQ:s", "noycc:", "fancy_upsampling:",
 * "smart_idct:", "smart_iterations:i", "debug:", "stats:" and "linearquality:i" (no
 * effect). Coding pushes "jpeg" with the text "subsample;HxV..." (",ycc_transform" for RGB
 * coded as YCbCr); decoding pops it. Coded output is bytes, minimumChunk 4096.
 * Init messages: "QE-02: Error parsing arguments.", "QE-120: Requires only one input
 * header.", "QE-04: ..." for an input it cannot take, "QE-05"/"QE-08"/"QE-09" for the
 * table files, "QE-09: Too many Q-Table files.". A library error fails the process call
 * (0) with the library's message; a stream that ends before its last line fails with
 * "QE-09: The JPEG stream ended before line %u of %u.". */
IMGFORGE_API int QEngJpeg(QEngArgv argv, QEngState **state);

#ifdef __cplusplus
}
#endif

#endif
