/* Colour-space codes, their keywords and names, and the queries over them.
 *
 * Every function here is pure over constant tables: none allocates, none keeps state, all
 * may be called from any thread. Names returned are static text owned by the engine and
 * are never freed. */
#ifndef QENG_COLOR_H
#define QENG_COLOR_H

#include <stdint.h>

#include "imgforge_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A colour-space code. 0 means no colour space is known; codes 24 to 99 are unassigned. */
typedef int32_t QEngColor;

enum {
    QENG_COLOR_UNKNOWN = 0,
    QENG_COLOR_GRAY_LINEAR = 1,     /* "grayLinear", 1 channel */
    QENG_COLOR_RGB_LINEAR = 2,      /* "rgbLinear" */
    QENG_COLOR_YES_LINEAR = 3,      /* "yesLinear" */
    QENG_COLOR_CIELAB = 4,          /* "cielab" */
    QENG_COLOR_CIELUV = 5,          /* "cieluv" */
    QENG_COLOR_CMYK_LINEAR = 6,     /* "cmykLinear", 4 channels */
    QENG_COLOR_XYZ = 7,             /* "xyz" */
    QENG_COLOR_YHS = 8,             /* "yhs" */
    QENG_COLOR_PHOTO_YCC = 9,       /* "PhotoYCC" */
    QENG_COLOR_BGR = 10,            /* "BGR" */
    QENG_COLOR_BUILD_MAP = 11,      /* "BuildMap": palette indices, 1 channel */
    QENG_COLOR_MAP = 12,            /* "Map" */
    QENG_COLOR_SBGR = 13,           /* "sBGR" */
    QENG_COLOR_MULTI_PART = 14,     /* "MultiPart": channel count not fixed */
    QENG_COLOR_YCBCR = 15,          /* "YCbCr" */
    QENG_COLOR_FAXLAB = 16,         /* "faxlab" */
    QENG_COLOR_ITUL = 17,           /* "itul", 1 channel */
    QENG_COLOR_DEVICE_RGB = 18,     /* "DeviceRGB" */
    QENG_COLOR_ROMM_RGB = 19,       /* "ROMMRGB" */
    QENG_COLOR_ITULAB = 20,         /* "itulab" */
    QENG_COLOR_K_LINEAR = 21,       /* "klinear", 1 channel */
    QENG_COLOR_SLUM = 22,           /* "sLum", 1 channel */
    QENG_COLOR_DEVICE_GRAY = 23,    /* "DeviceGray", 1 channel */
    QENG_COLOR_HW_RGB = 100,        /* "hwRGB" */
    QENG_COLOR_CIECAM97S = 101,     /* "ciecam97s" (not a valid code) */
    QENG_COLOR_CIELCH = 102,        /* "cielch" */
    QENG_COLOR_CMY_LINEAR = 103,    /* "cmyLinear" */
    QENG_COLOR_HCLAB = 104,         /* "hclab" */
    QENG_COLOR_GEN_RGB = 105,       /* "GenRGB" */
    QENG_COLOR_DEVICE_CMY = 106,    /* "DeviceCMY" */
    QENG_COLOR_DEVICE_CMYK = 107,   /* "DeviceCMYK", 4 channels */
    QENG_COLOR_GEN_GRAY = 108,      /* "GenGRAY", 1 channel */
    QENG_COLOR_HSV = 109,           /* "hsv" */
    QENG_COLOR_RLAB = 110,          /* "RLAB" */
    QENG_COLOR_SRGB = 111,          /* "sRGB" */
    QENG_COLOR_XYY = 112,           /* "xyY" */
    QENG_COLOR_ICC_XYZ = 113,       /* "iccxyz" */
    QENG_COLOR_LMS = 114,           /* "lms" */
    QENG_COLOR_PHOTOMETRIC_YCBCR = 115, /* "PhotometricYCbCr" */
    QENG_COLOR_SPECTRAL = 116       /* "Spectral" */
};

/* Class numbers of QEngColorQuery. */
enum {
    QENG_CLASS_NONE = 0,      /* code 0 only */
    QENG_CLASS_RGB = 1,       /* 2, 10, 13, 18, 19, 100, 105, 111 */
    QENG_CLASS_GRAY = 2,      /* 1, 17, 21, 22, 23, 108 */
    QENG_CLASS_NOT_HUE = 3,   /* all but 0, the hue-angle spaces and the palette codes */
    QENG_CLASS_HUE = 4,       /* 8, 101, 102, 109 */
    QENG_CLASS_DEVICE = 5,    /* 6, 18, 23, 103, 106, 107 */
    QENG_CLASS_NOT_DEVICE = 6,/* all but 0, 6, 11, 12, 14, 18, 23, 103, 106, 107 */
    QENG_CLASS_PALETTE = 7    /* 11, 12 */
};

/* The colour-space code a keyword names.
 *   text  in, optional  a keyword such as "rgb", "DeviceCMYK" or "cielab"; letter case is
 *                       ignored; most keywords match any text that begins with them, "k"
 *                       and "klinear" only the whole text
 * Returns the code, or 0 for null or unrecognised text. Every canonical name of
 * QEngClr2Str reads back as its own code. */
IMGFORGE_API QEngColor QEngStr2Clr(const char *text);

/* The canonical name of a code ("grayLinear", "sRGB", ...); "UnknownColor" for 0 and every
 * code without a name. Static text, never freed. */
IMGFORGE_API const char *QEngClr2Str(QEngColor code);

/* 1 for the codes 0 to 23, 100 and 102 to 116; 0 for every other code (101 included). */
IMGFORGE_API int QEngValidColor(QEngColor code);

/* The default colour space for a number of channels: 1 for 1, 2 for 3, 6 for 4; 0 for any
 * other count. */
IMGFORGE_API QEngColor QEngGetDefaultColor(int channels);

/* The channel count of a code: 1, 3 or 4, -1 for 14 (MultiPart); 3 for codes without a
 * name (0 included). */
IMGFORGE_API int QEngGetImageParts(QEngColor code);

/* The channel count of a minus that of b. */
IMGFORGE_API int QEngCompareColor(QEngColor a, QEngColor b);

/* 1 when code belongs to the class that query names (QENG_CLASS_*), else 0; 0 for every
 * code under an unknown query number. Codes without a name answer 1 to queries 3 and 6
 * only. */
IMGFORGE_API int QEngColorQuery(QEngColor code, int query);

#ifdef __cplusplus
}
#endif

#endif
