// The codec and layout family's operations, as the engine registers them.
#include "codecs/ccittop.h"
#include "codecs/channel.h"
#include "codecs/convert.h"
#include "codecs/deflateop.h"
#include "codecs/endian.h"
#include "codecs/interleave.h"
#include "codecs/jpegop.h"
#include "codecs/lzwop.h"
#include "codecs/modheader.h"
#include "codecs/pad.h"
#include "codecs/pixel.h"
#include "codecs/pixrop.h"

namespace imgforge::codecs {

// One line per operation of the family: &<its descriptor>,
extern const QEngFuncDesc* const operations[] = {
    &convert::descriptor,
    &channel::descriptor,
    &interleave_descriptor,
    &pad_descriptor,
    &endian_descriptor,
    &pixel_descriptor,
    &modheader_descriptor,
    &pixr_descriptor,
    &ccitt_descriptor,
    &deflate_descriptor,
    &lzw_descriptor,
    &jpeg_descriptor,
    nullptr,
};

}  // namespace imgforge::codecs
