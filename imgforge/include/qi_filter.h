/* The image toolkit's filters: small kernels held as real images (a Laplacian and a sampled
 * Gaussian), dense and sparse correlation, the Gaussian blur object in its finite and
 * recursive forms, full convolution of vectors, the piecewise-linear bilateral filter, and
 * local contrast enhancement, which scores an image on an 8 × 8 grid of blocks, decides
 * whether brightening its dark regions is safe, and expresses the correction as a tiled tone
 * curve.
 *
 * Results and status follow qi_toolkit.h and qi_image.h: 0 or a status code, recorded in the
 * calling thread's status; constructors return null with the code recorded. A result slot
 * (QiRealImage **) is never null; when *slot is null a new plane owned by the caller is made
 * there. Records and their field orders are part of the interface: the automatic
 * enhancement sets the features flag of QiLocalContrastEnhancement and reads its decision
 * and values directly. */
#ifndef QI_FILTER_H
#define QI_FILTER_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "imgforge_api.h"
#include "qi_curves.h"
#include "qi_image.h"
#include "qi_toolkit.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ======== Kernels and convolution ========
 * A kernel of width w and height h is a w × h plane; its centre is column w / 2, row h / 2.
 * A vector is a plane one sample wide (a column) or one sample high (a row). */

/* A Gaussian blur: a separable finite kernel (form below 1) or the third-order recursive
 * filter of Young, van Vliet and van Ginkel with the boundary of Triggs and Sdika (form 1
 * or more), whose cost does not grow with sigma. */
typedef struct QiKernelGaussian {
    float sigma;
    uint32_t width;     /* finite taps, 2 × radius + 1; 0 for the recursive form */
    float *weightsRaw;  /* the weight block as allocated (owned), or null */
    float *weights;     /* weightsRaw's first 16-byte boundary: width taps, then 8 zeros */
    int32_t form;
    double recursive[7]; /* b3, b2, b1, B, then b1, b2, b3 of the backward pass */
    double boundary[9];  /* the Triggs–Sdika matrix M, row by row */
} QiKernelGaussian;

/* A new 3 × 3 Laplacian: corners alpha / (alpha + 1), edge centres (1 - alpha) /
 * (alpha + 1), centre -4 / (alpha + 1). Null with 10 for an alpha that makes them infinite
 * or not a number, 21 "RealImage" when memory runs out. */
IMGFORGE_API QiRealImage *QiKernelNewLaplacian(float alpha);
/* A new width × height sampled Gaussian exp(-(dx² + dy²) / (2 sigma²)) around the centre,
 * normalised to sum 1. Null with 10 for an even or zero width or height or a sigma that is
 * not above 0 (the kernel must be symmetric about its centre sample), 21 as above. */
IMGFORGE_API QiRealImage *QiKernelNewGaussian(uint32_t width, uint32_t height, float sigma);

/* result(x, y) = sum over kernel rows r and columns k of kernel(k, r) × image(x + k - w/2,
 * y + r - h/2), samples outside the image counting as 0 (the kernel is not mirrored). An
 * image narrower or lower than the kernel gives an all-zero result. The result has the
 * image's size; an existing one must be at least that large. 0; 10 for a null kernel or
 * image or a smaller result; the failed creation's status (the slot then holds null). */
IMGFORGE_API int QiKernelNewRealImage(const QiRealImage *kernel, const QiRealImage *image,
                                      QiRealImage **slot);
/* Correlation with count taps (dx[t], dy[t]) relative to the centre of a kernel_width ×
 * kernel_height kernel: result(x, y) = sum of weights[t] × image(x + dx[t], y + dy[t]),
 * summed in double, for kernel_width/2 <= x < width - kernel_width/2 and the same rows;
 * pixels outside that band are not written. An empty slot receives a cleared plane of the
 * image's size. 0; 10 for null arguments, a negative count, a kernel size below 1, a tap
 * reaching beyond the kernel, or an existing result of another size (nothing is written);
 * the failed creation's status. */
IMGFORGE_API int QiSparseKernelNewRealImage(int kernel_width, int kernel_height, int count,
                                            const int *dx, const int *dy,
                                            const float *weights, const QiRealImage *image,
                                            QiRealImage **slot);

/* A new finite Gaussian of radius ceil(cutoff × sigma); owned by the caller (free with
 * QiKernelGaussianDelete). Null with 21 "KernelGaussian" on any failure (10 is recorded
 * first for a sigma not above 0, a negative cutoff, or a radius above 2^20). */
IMGFORGE_API QiKernelGaussian *QiKernelGaussianNew(float sigma, float cutoff);
/* The same; form 1 or more gives the recursive filter (the cutoff plays no part). */
IMGFORGE_API QiKernelGaussian *QiKernelGaussianNewTune(float sigma, float cutoff, int form);
/* Sets up a record of the caller's (free with QiKernelGaussianFree). 0; 10 as above; 20. On
 * failure the record holds no weights. */
IMGFORGE_API int QiKernelGaussianInit(QiKernelGaussian *gaussian, float sigma, float cutoff,
                                      int form);
/* Free releases the weights, Delete the weights and the record (null allowed); both 0. */
IMGFORGE_API int QiKernelGaussianFree(QiKernelGaussian *gaussian);
IMGFORGE_API int QiKernelGaussianDelete(QiKernelGaussian *gaussian);
IMGFORGE_API float QiKernelGaussianGetSigma(const QiKernelGaussian *gaussian);
IMGFORGE_API uint32_t QiKernelGaussianGetWidth(const QiKernelGaussian *gaussian);
/* The square of the sum of the finite taps (the two-dimensional kernel's total weight, 1
 * up to rounding); 0 for the recursive form. */
IMGFORGE_API float QiKernelGaussianGetWeight(const QiKernelGaussian *gaussian);
/* Prints the taps as a table: a line of tap numbers, a rule, a line of weights with three
 * decimals, a rule. 0; 10 for a null Gaussian or stream. */
IMGFORGE_API int QiKernelGaussianPrint(const QiKernelGaussian *gaussian, FILE *stream);
/* Blurs the image into the result (the image's size; an existing one must be at least that
 * large). The finite form runs the taps along rows and then columns, samples beyond the
 * image counting as 0 (so borders darken), and a row or column shorter than the taps gives
 * zeros; the recursive form replicates the image beyond its borders in effect, so a
 * constant image stays constant. 0; 10 for null arguments, a finite Gaussian without taps
 * or a smaller result; the failed creation's status; 21 "QiKernelGaussianConvolution" when
 * the recursive form's line state cannot be had. */
IMGFORGE_API int QiKernelGaussianConvolution(const QiKernelGaussian *gaussian,
                                             const QiRealImage *image, QiRealImage **slot);

/* Full convolution: (*result)[k] = sum of x[i] × y[k - i] over the indices where both exist,
 * for k = 0 to nx + ny - 2, summed in double. An empty *result receives a new array of nx +
 * ny - 1 floats (free with QiFree); otherwise the caller's must hold that many. 0; 10 for
 * null arguments or a count below 1; 20. */
IMGFORGE_API int QiConvolutionVector(const float *x, int nx, const float *y, int ny,
                                     float **result);
/* Full convolution of two vector planes: a column when p is one sample wide, else a row,
 * of p's length plus q's minus 1 (an existing result must have exactly that shape). 0; 10,
 * returned without recording it, when either plane is null or not a vector; 10 for a null
 * slot or a result of another shape; the failed creation's status. */
IMGFORGE_API int QiConvolutionRealImageVector(const QiRealImage *p, const QiRealImage *q,
                                              QiRealImage **slot);

/* ======== Bilateral filter ======== */

/* The piecewise-linear bilateral filter of Durand and Dorsey over levels + 1 value levels
 * between the image's minimum m and maximum M: each level's range weights and weighted
 * values are blurred by a recursive Gaussian of sigma 0.02 × the smaller side, and every
 * pixel interpolates between the two levels nearest its value; results lie in [m, M]. A
 * constant image is copied. The result has the image's size (an existing one must be at
 * least that large). 0; 10 for a null or empty image or a level count of 0; the first
 * failing status (a result already made stays in the slot). */
IMGFORGE_API int QiFilterBLFApplyToRealImage(const QiRealImage *image, QiRealImage **slot,
                                             uint32_t levels);

/* ======== Local contrast enhancement ======== */

/* Decision modes, as the caller logs them: "Disabled", "Conservative", "Default", "Risky",
 * "Always". */
enum {
    QI_LCE_DISABLED = 0,
    QI_LCE_CONSERVATIVE = 1,
    QI_LCE_DEFAULT = 2,
    QI_LCE_RISKY = 3,
    QI_LCE_ALWAYS = 4
};

/* The measured values of the decision mechanism: counts are all bits set (-1) until
 * measured, the jpegness -1.0 when not given. */
typedef struct QiLocalContrastEnhancementDMValues {
    float jpegness;
    uint32_t noisy;
    uint32_t noDetail;
    uint32_t flat;
} QiLocalContrastEnhancementDMValues;

/* A mode's thresholds, laid out as the values; the counts are compared as unsigned. */
typedef struct QiLocalContrastEnhancementDMThreshold {
    float jpegness;
    int32_t noisy;
    int32_t noDetail;
    int32_t flat;
} QiLocalContrastEnhancementDMThreshold;

/* One object serves one image. */
typedef struct QiLocalContrastEnhancement {
    uint32_t size;     /* entries of the produced curves */
    uint32_t blocksX;  /* tile grid of the produced curves */
    uint32_t blocksY;
    QiColorImage *yiq;        /* YIQ copy of an RGB input (owned), or null */
    QiRealImage *luminance;   /* borrowed: the grey input's plane, a YIQ input's or the copy's Y */
    QiRealImage *enhanced;    /* owned, or null */
    QiRealImage *chroma;      /* borrowed: a YIQ input's or the copy's Q, or null */
    QiRealImage *background;  /* owned, or null */
    float slope;     /* B */
    float maxGain;   /* A */
    float upper;     /* U */
    float lower;     /* Lo */
    float offset;    /* E */
    float detailThreshold;   /* 5.6 */
    float noiseThreshold;    /* 1.0 */
    float entropyThreshold;  /* 2.45 */
    float *detailScores;   /* 64 values row by row (owned, free with QiFree), or null */
    float *noiseScores;
    float *entropyScores;
    QiLocalContrastEnhancementDMValues values;
    int32_t features;  /* set by the caller: measure every score whatever the decision */
    int32_t decision;  /* 1: perform the correction */
    QiLocalContrastEnhancementDMThreshold thresholds[3]; /* modes 1, 2 and 3 */
} QiLocalContrastEnhancement;

/* A new object with the default thresholds (Conservative 0.19, 37, 62, 23; Default 0.35,
 * 23, 63, 20; Risky 0.64, 26, 63, 6) and block thresholds, no images, decision 0. Reads the
 * environment variable "QILCEFLAGS": the first of "BACKGROUND:BLF" (bilateral background
 * for the decision), "BACKGROUND:GaussFast" (Gaussian background, recursive) and
 * "BACKGROUND:GaussBest" (Gaussian background, finite kernel) found in it sets the
 * process-wide selection; without a match the previous one stays (initially GaussFast).
 * Null with 21 "LocalContrastEnhancementImageFeatures". */
IMGFORGE_API QiLocalContrastEnhancement *QiLocalContrastEnhancementNew(uint32_t size,
                                                                       uint32_t blocks_x,
                                                                       uint32_t blocks_y);
/* The same on a record of the caller's; 0; 10 for a null record. */
IMGFORGE_API int QiLocalContrastEnhancementInit(QiLocalContrastEnhancement *lce, uint32_t size,
                                                uint32_t blocks_x, uint32_t blocks_y);
/* Free releases the YIQ copy, the enhanced luminance, the background and the grids;
 * Delete those and the record (null allowed). Both 0. */
IMGFORGE_API int QiLocalContrastEnhancementFree(QiLocalContrastEnhancement *lce);
IMGFORGE_API int QiLocalContrastEnhancementDelete(QiLocalContrastEnhancement *lce);
IMGFORGE_API uint32_t QiLocalContrastEnhancementGetNumBlocksX(const QiLocalContrastEnhancement *lce);
IMGFORGE_API uint32_t QiLocalContrastEnhancementGetNumBlocksY(const QiLocalContrastEnhancement *lce);
/* Copies the record into mode's thresholds. 0; 11 (mode, 1, 3) at the internal-error level
 * for a mode outside 1..3; 10 for a null record. */
IMGFORGE_API int QiLocalContrastEnhancementSetDecisionMechanismThreshold(
    QiLocalContrastEnhancement *lce, int mode,
    const QiLocalContrastEnhancementDMThreshold *threshold);
/* Borrowed: mode's thresholds; null with 11 as above. */
IMGFORGE_API QiLocalContrastEnhancementDMThreshold *QiLocalContrastEnhancementGetDMThreshold(
    QiLocalContrastEnhancement *lce, int mode);
/* Borrowed: the measured values. */
IMGFORGE_API QiLocalContrastEnhancementDMValues *QiLocalContrastEnhancementGetDMValues(
    QiLocalContrastEnhancement *lce);
/* Decides on the image (three planes, or one of colour space GRAY; an RGB one is taken to
 * YIQ, a YIQ one used as it is) and, when the decision
 * is 1, fits one curve per tile mapping the luminance onto the luminance brightened by the
 * gain curve of max_gain A, slope B and upper level 255 × upper_fraction over a bilateral
 * background of levels levels, into *grid (a new grid of size × blocksX × blocksY when it
 * holds null; an existing one must have that shape). Mode 0 returns at once with decision
 * 0; mode 4 decides 1 without measuring; modes 1 to 3 measure detail, flatness and (colour
 * only) noise on the 8 × 8 blocks and keep the correction while the thresholds of one of
 * modes 1 up to the mode pass. A second call first frees what the previous one left. 0; 10
 * for a null object, image or grid slot, a mode outside 0..4, levels below 1, gains that
 * are not finite, an image of modes 1 to 3 narrower or lower than 16 pixels (its blocks
 * would hold one pixel or none), tiles of no pixels, or a grid of another shape; 21 when
 * the grid cannot be made; the failing measurement's or fit's status (the decision is then
 * 0, or the tiles not yet fitted stay zero). */
IMGFORGE_API int QiLocalContrastEnhancementGetNewTRCsTune(QiLocalContrastEnhancement *lce,
                                                          const QiColorImage *image,
                                                          float max_gain, float slope,
                                                          float upper_fraction, int levels,
                                                          float jpegness, int mode,
                                                          QiTileTRC **grid);
/* The same with A 3.0, B 40.0, x 0.6275, 5 levels, jpegness 0.4 and mode 2: that jpegness
 * is above the thresholds of modes 1 and 2, so it never corrects (callers use the Tune
 * form). */
IMGFORGE_API int QiLocalContrastEnhancementGetNewTRCs(QiLocalContrastEnhancement *lce,
                                                       const QiColorImage *image,
                                                       QiTileTRC **grid);
/* Writes three lines (detail, noise, entropy), each the grid's 64 values with "%f"
 * separated by ","; an unmeasured grid gives an empty line. 0; 38 when overwrite is 0 and
 * the file exists; 31 when it cannot be opened; 35 when writing fails; 10 for null
 * arguments. */
IMGFORGE_API int QiLocalContrastEnhancementSaveScores(const QiLocalContrastEnhancement *lce,
                                                      const char *file_name, int overwrite);
/* Prints the grids as a table: per block row a line of 0.0 and the detail score, and a line
 * of the noise and the entropy score for each block (an unmeasured grid shows 0.00). 0; 10
 * for a null object or stream. */
IMGFORGE_API int QiLocalContrastEnhancementPrintScores(const QiLocalContrastEnhancement *lce,
                                                       FILE *stream);

#ifdef __cplusplus
}
#endif

#endif
