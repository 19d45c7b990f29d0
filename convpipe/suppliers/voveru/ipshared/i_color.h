// Unchecked routines of the colour family: white-point records and single-colour L*u*v*
// and L*a*b* conversions, the table-driven L*a*b* plane transforms, and the row work of
// the chroma mask and the 4-bit palette expansion. They report nothing (failures pass the
// inner hook) and return an IPErrorCode; the checked forms are in pixr_color.h.
//
// Planes are given by their first image pixel (word-aligned) and stride; pixel x of an
// 8-bit row is byte x XOR 3 of the row, as in every raster of the library.
#pragma once

#include "ipwstate.h"
#include "pixr_color.h"
#include "i_vector.h"

#include <cstddef>
#include <cstdint>

extern "C" {

// The size of a white-point record (LuvWhite and LabWhite share it). 118 for a null size.
IPErrorCode ipColorRecordSize(IPWState* state, size_t* size);
IPErrorCode ipLuvRecordSize(IPWState* state, size_t* size);

// As ipwLuvSetWhitePoint and friends, without reports. The free routines do nothing for
// a null record or state.
IPErrorCode ipLuvSetWhitePoint(IPWState* state, double x, double y, double z, LuvWhite* record);
IPErrorCode ipRGBToLuv(IPWState* state, int32_t r, int32_t g, int32_t b, const LuvWhite* record,
                       double* l, double* u, double* v);
IPErrorCode ipLuvFree(IPWState* state, LuvWhite* record);
IPErrorCode ipLabSetWhitePoint(IPWState* state, double x, double y, double z, LabWhite* record);
IPErrorCode ipRGBToLab(IPWState* state, int32_t r, int32_t g, int32_t b, const LabWhite* record,
                       double* l, double* a, double* bStar);
IPErrorCode ipLabFree(IPWState* state, LabWhite* record);

// One colour of L*a*b* code bytes back to RGB, as pixrLabToRGB computes it but in floating
// point. 118 for a null output.
IPErrorCode ipLabToRGB(IPWState* state, uint8_t lc, uint8_t ac, uint8_t bc, uint8_t* r,
                       uint8_t* g, uint8_t* b);

// Build the forward (RGB to codes) or inverse tables from the general allocator, convert
// width x height pixels of the three source planes into the three destination planes
// (which may be the source planes: each pixel is read before it is written) and free the
// tables. Returns 0 (nothing done for an empty image); 2 for a null plane; 1 for a null
// state or when a table cannot be allocated.
IPErrorCode ipLabBuildForwardTables(IPWState* state, const uint8_t* src0, const uint8_t* src1,
                                    const uint8_t* src2, int32_t srcStride, int32_t dstStride,
                                    int32_t width, int32_t height, uint8_t* dst0, uint8_t* dst1,
                                    uint8_t* dst2);
IPErrorCode ipLabBuildInverseTables(IPWState* state, const uint8_t* src0, const uint8_t* src1,
                                    const uint8_t* src2, int32_t srcStride, int32_t dstStride,
                                    int32_t width, int32_t height, uint8_t* dst0, uint8_t* dst1,
                                    uint8_t* dst2);

}  // extern "C"

namespace convpipe::ip {

// The cell of a colour in a chroma table.
inline unsigned chroma_cell(unsigned r, unsigned g, unsigned b) {
    return (r >> 4) << 8 | (g >> 4) << 4 | b >> 4;
}

// Mask rows of a chroma table: each row of width pixels becomes (width + 31) / 32 words,
// pixel 0 in the most significant bit, the bits past the width 0. On `unit` avx512 the whole
// 64-pixel blocks of each row run as table lookups of 64 bytes at a time, on avx2 the whole
// 32-pixel blocks as plain loads from a table of pixel pairs the call fills in `pairs`
// (chroma_pair_entries words), or without it as gathers of table words (the processor must
// have the unit); every unit gives the same words.
constexpr std::size_t chroma_pair_entries = 65536;
void chroma_mask_rows(const ChromaTable& table, const uint8_t* r, const uint8_t* g,
                      const uint8_t* b, int32_t plane_stride, uint32_t* mask,
                      int32_t mask_stride, int32_t width, int32_t height, KernelUnit unit,
                      uint32_t* pairs = nullptr);

// Expands width x rows 4-bit indexes from pixel (x, y) of the index image (its first
// image pixel `src`, stride src_stride) through the colormap's entries into the three
// planes from their first image pixel, whatever the parity of x.
void palette4_to_planes(const uint8_t* src, int32_t src_stride, int32_t x, int32_t y,
                        int32_t width, int32_t rows, const uint8_t* entries, uint8_t* p0,
                        uint8_t* p1, uint8_t* p2, int32_t plane_stride);

}  // namespace convpipe::ip
