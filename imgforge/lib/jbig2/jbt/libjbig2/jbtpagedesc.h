// The page descriptor and the moves of 1-bit pages between packed rows (the PDF image
// data: ceil(width / 8) bytes a row, first pixel in the top bit) and the framed raster of
// the pixel-raster library (depth 1, 32 pixels of frame on every side, its stride; the
// first image pixel is bit 31 of the word at byte 4 of row 32) that the JBIG2 library
// works on. These stay inside the engine: the pipeline has forms of its own.
#pragma once

#include <cstdint>

#include "jbt_api.h"

namespace imgforge::jbt {

using JbtPageDesc = ::JbtPageDesc;

// Each returns 1 for success, 0 for failure (out values untouched then).
// A zeroed framed raster of width x height (qeng_internal_calloc) and its stride in bytes.
int getSimPixrBuff(void** out, int32_t width, int32_t height, int32_t* stride);
// A framed raster holding the packed source rows (srcRowBytes each, at most
// ceil(width / 8)), described by desc.
int convertBuffToJbtPageDesc(JbtPageDesc* desc, int32_t width, int32_t height,
                             int32_t srcRowBytes, const uint8_t* src);
// Turns the framed raster *buffer into packed rows: the raster is freed and *buffer
// names the rows, *size their bytes and *rowBytes one row's. reserved: not used.
int stripAndFlip(void** buffer, int32_t width, int32_t height, int32_t reserved,
                 int32_t stride, int32_t* size, int32_t* rowBytes);

}  // namespace imgforge::jbt
