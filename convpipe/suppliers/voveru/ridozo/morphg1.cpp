// Grey morphology of whole rasters: dilation and erosion channel by channel, the method
// chosen by the element's shape, and opening and closing through a temporary.
#include "pixr_greymorph.h"

#include "morphg.h"
#include "pixr_holder.h"

#include "ipshared/i_utils.h"

#include <algorithm>

namespace {

using convpipe::ip::RasterHolder;
using namespace convpipe::ip::greymorph;

// Dilates, erodes, opens and closes 8-bit rasters of one or three channels. raster_op checks the
// arguments, makes or reuses the output and hands each pair of channels to channel_op, which picks
// the line, rectangle or free-shape method from the element's shape. open_close runs two of the
// public raster operations through a temporary like the source. *dest is set as the last step,
// after the margins are cleared, so a failure leaves the caller's pointer as it was.
constexpr const char* module = "morphg1";

// Runs before make_output, so refused arguments leave a reused raster untouched. dest itself must
// be non-null; the raster it points at is judged later.
IPErrorCode check_source(IPWState* st, Pixr* source, const Strel* element, Pixr** dest) {
    if (!source || !element || !dest) return IPW_NULL_POINTER;
    if (const IPErrorCode rc = pixrValidate(st, source, PIXR_BYTE_ORDER_0, PIXR_DEPTH_8,
                                            PIXR_CHANNELS_1 | PIXR_CHANNELS_3, PIXR_FRAME_32))
        return rc;
    if (element->width < 1 || element->height < 1 || !element->rows || !within_reach(*element))
        return IPS_BAD_PARAMETER;
    return IPS_OK;
}

// Tries the cheaper methods first: a line takes one pass and a solid rectangle two, while other
// shapes are turned into offsets and scanned with a histogram.
template <Extreme E>
IPErrorCode channel_op(IPWState* st, Pixr* source, const Strel* element, Pixr* dest) {
    if (const IPErrorCode rc = check_channels(st, source, element, dest)) return rc;
    std::int32_t shape = 0;
    if (const IPErrorCode rc = strelGetShape(st, element, &shape)) return rc;
    constexpr bool max = E == Extreme::max;
    if (shape == STREL_ROW || shape == STREL_COLUMN)
        return max ? pixrGrayDilateLine(st, source, element, dest) : pixrGrayErodeLine(st, source, element, dest);
    if (shape == STREL_SOLID_RECT)
        return max ? pixrGrayDilateRect(st, source, element, dest) : pixrGrayErodeRect(st, source, element, dest);
    StrelOffsets* g = nullptr;
    if (const IPErrorCode rc = strelgFromStrel(st, element, &g)) return rc;
    // The code is held back instead of returned at once, so the offsets are destroyed after
    // success and failure alike.
    const IPErrorCode rc =
        max ? pixrGrayDilateShape(st, source, g, dest) : pixrGrayErodeShape(st, source, g, dest);
    strelgDestroy(st, &g);
    return rc;
}

// The output of a raster operation: made like the source or reused, with the margins by
// which a reused one is narrower and lower.
struct Output {
    Pixr* raster = nullptr;
    // A nonzero created means this call owns the raster until it is handed over.
    std::int32_t margin_x = 0, margin_y = 0, created = 0;
};

IPErrorCode make_output(IPWState* st, Pixr* source, Pixr* given, Output* out) {
    out->raster = given;
    return pixrReuseOrCreateLikeClearFrame(st, source, &out->raster, &out->margin_x, &out->margin_y,
                                           &out->created);
}

// The methods wrote the source's size: clear what landed in a smaller output's frame.
IPErrorCode clear_margins(IPWState* st, const Output& out) {
    // A margin of zero or less means the output is large enough on that axis. With margins -3 and
    // 5 the clamp passes 0 and 5; the upper bound is the width of the frame.
    if (out.margin_x <= 0 && out.margin_y <= 0) return IPS_OK;
    return pixrClearFrameMargin(st, out.raster, std::clamp(out.margin_x, 0, max_reach),
                                std::clamp(out.margin_y, 0, max_reach));
}

template <Extreme E>
IPErrorCode raster_op(IPWState* st, Pixr* source, const Strel* element, Pixr** dest) {
    if (const IPErrorCode rc = check_source(st, source, element, dest)) return rc;
    std::int32_t channels = 0;
    if (const IPErrorCode rc = pixrGetChannelCount(st, source, &channels)) return rc;
    Output out;
    if (const IPErrorCode rc = make_output(st, source, *dest, &out)) return rc;
    // Only a raster created here is held for release; a reused one belongs to the caller and must
    // outlive a failure.
    RasterHolder made{st, out.created ? out.raster : nullptr};
    for (std::int32_t c = 0; c < channels; ++c) {
        Pixr* sc = nullptr;
        Pixr* dc = nullptr;
        if (const IPErrorCode rc = pixrGetChannel(st, source, c, &sc)) return rc;
        if (const IPErrorCode rc = pixrGetChannel(st, out.raster, c, &dc)) return rc;
        if (const IPErrorCode rc = channel_op<E>(st, sc, element, dc)) return rc;
    }
    // Has to follow the last channel, since each channel method writes the source's full size.
    if (const IPErrorCode rc = clear_margins(st, out)) return rc;
    // Lets go of the raster before it is handed to the caller, otherwise the holder would take it
    // back on return.
    made.r = nullptr;
    *dest = out.raster;
    return IPS_OK;
}

// With open set the minimum comes first and the maximum second; otherwise the reverse.
IPErrorCode open_close(IPWState* st, Pixr* source, const Strel* element, Pixr** dest, bool open) {
    if (const IPErrorCode rc = check_source(st, source, element, dest)) return rc;
    Output out;
    if (const IPErrorCode rc = make_output(st, source, *dest, &out)) return rc;
    RasterHolder made{st, out.created ? out.raster : nullptr};
    RasterHolder temp{st};
    if (const IPErrorCode rc = pixrCreateLikeClearFrame(st, source, &temp.r)) return rc;
    // This pass writes only the temporary, and the source is not read after it, so the second pass
    // may write over the raster the source came from.
    if (const IPErrorCode rc = open ? pixrGrayErode(st, source, element, &temp.r)
                                    : pixrGrayDilate(st, source, element, &temp.r))
        return rc;
    if (const IPErrorCode rc = open ? pixrGrayDilate(st, temp.r, element, &out.raster)
                                    : pixrGrayErode(st, temp.r, element, &out.raster))
        return rc;
    if (const IPErrorCode rc = clear_margins(st, out)) return rc;
    made.r = nullptr;
    *dest = out.raster;
    return IPS_OK;
}

}  // namespace

extern "C" {

IPErrorCode pixrGrayDilate(IPWState* st, Pixr* source, const Strel* element, Pixr** dest) {
    if (const IPErrorCode rc = raster_op<Extreme::max>(st, source, element, dest))
        return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}

IPErrorCode pixrGrayErode(IPWState* st, Pixr* source, const Strel* element, Pixr** dest) {
    if (const IPErrorCode rc = raster_op<Extreme::min>(st, source, element, dest))
        return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}

// A bright speck too small to hold the whole element is gone after the minimum, so the maximum has
// nothing of it to spread.
IPErrorCode pixrGrayOpen(IPWState* st, Pixr* source, const Strel* element, Pixr** dest) {
    if (const IPErrorCode rc = open_close(st, source, element, dest, true))
        return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}

// The mirror case: a dark gap too small for the element is filled by the maximum before the
// minimum runs.
IPErrorCode pixrGrayClose(IPWState* st, Pixr* source, const Strel* element, Pixr** dest) {
    if (const IPErrorCode rc = open_close(st, source, element, dest, false))
        return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}

// The destination must exist already. Unlike raster_op, this does not clear samples that land in
// the frame of a smaller destination.
IPErrorCode pixrGrayDilateChannel(IPWState* st, Pixr* source, const Strel* element, Pixr* dest) {
    if (const IPErrorCode rc = channel_op<Extreme::max>(st, source, element, dest))
        return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}

IPErrorCode pixrGrayErodeChannel(IPWState* st, Pixr* source, const Strel* element, Pixr* dest) {
    if (const IPErrorCode rc = channel_op<Extreme::min>(st, source, element, dest))
        return IPW_FAIL_IN(st, module, rc);
    return IPS_OK;
}

}  // extern "C"
