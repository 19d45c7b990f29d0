// Banded error diffusion: the grey band calls pixrFloydDitherBegin,
// pixrFloydDitherBand, pixrFloydDitherRow and pixrFloydDitherEnd over a
// FloydState.
//
// The state's row buffer carries the working values of the next row from call
// to call, so a strip pipeline can dither a page band by band with the result
// of one call over the page. Every call checks that its rows lie inside both
// rasters: the kernels read the source row after the last one diffused and
// write whole destination words.
#include "ipfloyddiff.h"
#include "pixr_floyd.h"

#include "ipshared/i_utils.h"

#include <cstdint>

namespace {

using namespace convpipe::ip;

constexpr const char *module_name =
    "pipeline/suppliers/voveru/ridozo/src/floyd4";
#define FLOYD4_FAIL(st, code) IPW_FAIL_IN((st), module_name, (code))

IPErrorCode validate_grey(IPWState *st, const Pixr *grey) {
  return pixrValidate(st, grey, PIXR_BYTE_ORDER_0, PIXR_DEPTH_4 | PIXR_DEPTH_8,
                      PIXR_CHANNELS_1, PIXR_FRAME_32);
}

// [first, first + count) inside [0, size).
bool span_inside(std::int64_t first, std::int64_t count, std::int64_t size) {
  return first >= 0 && count >= 1 && first + count <= size;
}

IPErrorCode grey_band(IPWState *st, std::int32_t dest_row, Pixr *grey,
                      std::int32_t x, std::int32_t y, FloydState *floyd,
                      Pixr *dest, bool one_row) {
  if (!grey || !floyd || !dest)
    return FLOYD4_FAIL(st, IPW_NULL_POINTER);
  if (const IPErrorCode rc = validate_grey(st, grey))
    return FLOYD4_FAIL(st, rc);
  if (const IPErrorCode rc =
          pixrValidate(st, dest, PIXR_BYTE_ORDER_0, PIXR_DEPTH_1,
                       PIXR_CHANNELS_1, PIXR_FRAME_32))
    return FLOYD4_FAIL(st, rc);
  const PixrBody &g = grey->u.body;
  const PixrBody &d = dest->u.body;
  const std::int64_t rows = one_row ? 1 : floyd->callsPerBand;
  if (floyd->inputDepth != g.depth || !span_inside(x, floyd->width, g.width) ||
      !span_inside(y, rows, g.height) ||
      !span_inside(dest_row, rows, d.height) || d.width < floyd->width)
    return FLOYD4_FAIL(st, IPS_BAD_PARAMETER);
  unsigned char *dst = d.framedOrigin + std::intptr_t{dest_row} * d.stride;
  const IPErrorCode rc =
      one_row ? ipFloydDiffuseRow(st, g.framedOrigin, g.stride, x + 32, y + 32,
                                  dst, d.stride, floyd)
              : ipFloydDiffuseBand(st, g.framedOrigin, g.stride, x + 32, y + 32,
                                   dst, d.stride, floyd);
  if (rc != IPS_OK)
    return FLOYD4_FAIL(st, rc);
  return IPS_OK;
}

} // namespace

extern "C" {

IPErrorCode pixrFloydDitherBegin(IPWState *state, Pixr *grey, int32_t x,
                                 int32_t y, int32_t width, const uint8_t *tone,
                                 const int32_t *bandHeight, FloydState **out) {
  if (!grey || !tone || !bandHeight || !out)
    return FLOYD4_FAIL(state, IPW_NULL_POINTER);
  if (const IPErrorCode rc = validate_grey(state, grey))
    return FLOYD4_FAIL(state, rc);
  const PixrBody &g = grey->u.body;
  if (!span_inside(x, width, g.width) || !span_inside(y, 1, g.height) ||
      *bandHeight < 1)
    return FLOYD4_FAIL(state, IPS_BAD_PARAMETER);
  const bool four = g.depth == 4;
  std::size_t size = 0;
  if (const IPErrorCode rc =
          four ? ipFloydStateSize4(state, g.stride, width, &size)
               : ipFloydStateSize8(state, g.stride, width, &size))
    return FLOYD4_FAIL(state, rc);
  state_ptr<FloydState> floyd(static_cast<FloydState *>(state_calloc(
                                  state, AllocSet::general, 1, size)),
                              StateFree{state, AllocSet::general});
  if (!floyd)
    return FLOYD4_FAIL(state, IPS_NO_MEMORY);
  const IPErrorCode rc =
      four ? ipFloydInit4(state, g.framedOrigin, g.stride, x + 32, y + 32,
                          width, tone, *bandHeight, floyd.get(), size)
           : ipFloydInit8(state, g.framedOrigin, g.stride, x + 32, y + 32,
                          width, tone, *bandHeight, floyd.get(), size);
  if (rc != IPS_OK)
    return FLOYD4_FAIL(state, rc);
  *out = floyd.release();
  return IPS_OK;
}

IPErrorCode pixrFloydDitherBand(IPWState *state, int32_t destRow, Pixr *grey,
                                int32_t x, int32_t y, FloydState *floyd,
                                Pixr *dest) {
  return grey_band(state, destRow, grey, x, y, floyd, dest, false);
}

IPErrorCode pixrFloydDitherRow(IPWState *state, int32_t destRow, Pixr *grey,
                               int32_t x, int32_t y, FloydState *floyd,
                               Pixr *dest) {
  return grey_band(state, destRow, grey, x, y, floyd, dest, true);
}

IPErrorCode pixrFloydDitherEnd(IPWState *state, int32_t, int32_t,
                               FloydState **floyd, Pixr *raster) {
  if (!raster || !floyd || !*floyd)
    return FLOYD4_FAIL(state, IPW_NULL_POINTER);
  void *origin = nullptr;
  int32_t stride = 0;
  IPErrorCode rc = pixrGetFrameOrigin(state, raster, &origin);
  if (rc == IPS_OK)
    rc = pixrGetStride(state, raster, &stride);
  if (rc == IPS_OK)
    rc = ipFloydFlush(state, origin, stride, *floyd);
  // The state goes whatever the hook said: nothing is left to flush.
  state_free(state, AllocSet::general, *floyd);
  *floyd = nullptr;
  if (rc != IPS_OK)
    return FLOYD4_FAIL(state, rc);
  return IPS_OK;
}

} // extern "C"
