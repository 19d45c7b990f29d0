// The codec and layout family's operations, as the engine registers them.
#include "core/opkit.h"

// One line per operation of the family: X(<namespace of its descriptor>, <descriptor>).
#define IMGF_CODECS_OPERATIONS(X) \
    X(imgforge::convert, descriptor) \
    X(imgforge::channel, descriptor) \
    X(imgforge, interleave_descriptor) \
    X(imgforge, pad_descriptor) \
    X(imgforge, endian_descriptor) \
    X(imgforge, pixel_descriptor) \
    X(imgforge, modheader_descriptor) \
    X(imgforge, pixr_descriptor) \
    X(imgforge, ccitt_descriptor) \
    X(imgforge, deflate_descriptor) \
    X(imgforge, lzw_descriptor) \
    X(imgforge, jpeg_descriptor) \
    X(imgforge::textenc, ascii85_descriptor) \
    X(imgforge::textenc, asciiarmor_descriptor)

IMGF_FAMILY_OPERATIONS(imgforge::codecs, IMGF_CODECS_OPERATIONS)
